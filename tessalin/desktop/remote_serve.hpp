#pragma once
// The stdio bridge of `remote-serve`: an MCP server on standard input and output whose tools run
// on the central server (local paths carried by `Transfers`), except the credential vault's,
// which run against this desktop's own broker over the mirror of the server's ciphertext.
//
// One request at a time, in input order; nothing is kept between calls (the token's tool list is
// asked for again at every call, a mirror and broker client are built for every secure call).
// Standard output carries protocol lines only.

#include <filesystem>
#include <iosfwd>
#include <string>

#include "tessalin/desktop/mirror.hpp"
#include "tessalin/desktop/remote.hpp"
#include "tessalin/platform/json.hpp"

namespace tessalin {

// A tool that failed on the server: the server's error object ({"code", "message", "action"})
// travels unchanged to the agent.
class ServerToolError : public RemoteError {
 public:
  explicit ServerToolError(Json error);
  Json error;
};

class RemoteTools {
 public:
  RemoteTools(Remote remote, std::filesystem::path cache_root);

  // The tool's value. Throws PermissionDenied "Tool outside this token scope" for a tool the
  // token's list does not hold, ServerToolError for a tool the server refused, and the local
  // failures of transfers, the mirror and the broker client.
  Json call(const std::string& name, const Json& arguments);

  Remote remote;
  const std::filesystem::path cache_root;
  Transfers transfers;
  // The broker's socket folder base (tests point it elsewhere).
  std::filesystem::path socket_base = "/tmp";

 private:
  Json secure_call(const std::string& name, const Json& arguments);
};

// Serves lines of `in` until it ends, writing one response line per request to `out`.
void serve_lines(RemoteTools& tools, std::istream& in, std::ostream& out);

// The `remote-serve` command: reads the token file for `server` (any failure ends the command
// before a line is read) and serves standard input. Returns the exit status.
int serve_remote(const std::string& server, const std::filesystem::path& token_file,
                 const std::filesystem::path& cache);

}  // namespace tessalin
