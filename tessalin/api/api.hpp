#pragma once
// The tool API: the fixed registry of tools with their argument schemas, argument validation, the
// dispatcher every front end calls, and the one error shape they all return.
//
// One API serves every thread of a server and keeps no per-call state; the request-local path
// scope (files.hpp) is per thread. Locking is the services' business.
// Failures: a call fails with the failure of the operation it runs; unknown tools and schema
// violations are InvalidRequest; credential tools inside a tenant request are PermissionDenied.

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tessalin/platform/json.hpp"

namespace tessalin {

class Store;
class Files;
class Retrieval;
class AgentClient;
class Accounts;

// The registry: tool name → {service, description, inputSchema, annotations}, in registry order.
const Json& TOOLS();

// The photo guidance text: the end of the MCP instructions, part of the people and photo tool
// descriptions and of `capabilities`. Not the photo list's hint (PHOTO_HINT, contacts).
extern const char* const PHOTO_GUIDANCE;

// Builds one registry row from its parts.
Json tool(const std::string& service, const std::string& description,
          const Json& properties = nullptr, const Json& required = Json::array(),
          bool readonly = false);

// The tool definitions as listed to clients: {name, description, inputSchema, annotations}.
Json definitions();

// Checks a JSON value against an argument schema; a violation throws InvalidRequest.
void validate(const Json& value, const Json& schema, const std::string& path = "arguments");

class API {
 public:
  static constexpr const char* version = "1.3.0";

  // With `warm` (a server about to take requests), the search snapshot starts being built at
  // once on a thread of its own, while the other services are set up; the thread is stopped and
  // joined when the API goes.
  explicit API(Store& store, bool warm = false);
  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  // Runs one tool: registry check, argument copy, path-scope rewrite, validation, dispatch.
  Json call(const std::string& name, const Json& arguments = nullptr);

  // The capability description behind the `capabilities` tool.
  Json capabilities() const;

  Store& store;
  std::unique_ptr<Files> files;
  std::unique_ptr<Retrieval> retrieval;
  std::unique_ptr<AgentClient> agent;
  std::unique_ptr<Accounts> accounts;

  // A tool's operation: takes the validated arguments object.
  using Handler = std::function<Json(const Json& arguments)>;

 private:
  class Warming;
  std::map<std::string, Handler> handlers_;
  std::unique_ptr<Warming> warming_;  // last, so the first to go
};

// The error shape {code, message, action} of any failure.
Json error_info(const std::exception& error);

}  // namespace tessalin
