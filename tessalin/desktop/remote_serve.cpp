// The stdio bridge: its line loop and handshake state, and the tool executor that runs each tool
// on the server, through the transfers, or on this desktop's broker over the mirror.

#include "tessalin/desktop/remote_serve.hpp"

#include <iostream>
#include <set>

#include "tessalin/api/api.hpp"
#include "tessalin/api/mcp.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/secure/secure_agent.hpp"

namespace tessalin {

namespace {

// Joined straight onto the server's refusal text, hence the leading space. The caller gets an
// error although the tool itself succeeded, so the sentence must stop it from repeating the
// change.
const char* const KEPT_LOCALLY =
    " The change is kept on this desktop and not yet synchronised; do not repeat it. Lock the "
    "credential vault on this desktop and reopen it to synchronise.";

std::string error_message(const Json& error) { return text_member(error, "message", "Tool failed"); }

// A member of the server's answer, or `fallback` whatever the answer holds.
Json member(const Json& object, const char* name, Json fallback) {
  if (!object.is_object()) return fallback;
  auto found = object.find(name);
  return found == object.end() ? fallback : *found;
}

// The id can stay 1 because the answer is returned by the same rpc call, not matched by id. Null
// params are left out of the request altogether.
Json rpc_request(const std::string& method, const Json& params) {
  Json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", method}};
  if (!params.is_null()) request["params"] = params;
  return request;
}

}  // namespace

// The base class is initialised before the member, so error_message reads error_ before it is
// moved from.
ServerToolError::ServerToolError(Json error_)
    : RemoteError(400, error_message(error_)), error(std::move(error_)) {}

// Members are initialised in declaration order, so transfers is built from the member remote, not
// from the moved-from parameter. Keep remote declared ahead of transfers.
RemoteTools::RemoteTools(Remote remote_, std::filesystem::path cache_root_)
    : remote(std::move(remote_)), cache_root(std::move(cache_root_)), transfers(remote) {}

Json RemoteTools::call(const std::string& name, const Json& arguments) {
  Json listed = remote.rpc(rpc_request("tools/list", nullptr));
  bool found = false;
  const Json* tools = nullptr;
  if (listed.is_object() && listed.contains("result") && listed["result"].is_object() &&
      listed["result"].contains("tools") && listed["result"]["tools"].is_array())
    tools = &listed["result"]["tools"];
  // A missing or malformed list is reported as a failure of its own, so it is not mistaken for a
  // token without tools.
  if (!tools) {
    throw RemoteError(400, text_member(member(listed, "error", Json::object()), "message",
                                       "Tool list unavailable"));
  }
  for (const Json& tool : *tools)
    if (text_member(tool, "name") == name) found = true;
  // Comes before the secure_ branch and before any upload, so a tool run by the local broker needs
  // to be on the token's list too.
  if (!found) throw PermissionDenied("Tool outside this token scope");

  if (name.starts_with("secure_")) return secure_call(name, arguments);

  // The rewritten copy goes to the server, while the caller's own arguments are kept because
  // finish needs the local path from them.
  const Json sent = transfers.arguments(name, arguments);
  Json response = remote.rpc(rpc_request("tools/call", Json{{"name", name}, {"arguments", sent}}));
  auto result = response.is_object() ? response.find("result") : response.end();
  if (result == response.end() || !result->is_object()) {
    throw RemoteError(400, text_member(member(response, "error", Json()), "message", "Tool failed"));
  }
  auto structured = result->find("structuredContent");
  // The flag has to equal JSON true; a missing one counts as false. An error object under
  // structuredContent is passed on whole, otherwise only a general message is left.
  if (member(*result, "isError", false) == Json(true)) {
    if (structured != result->end() && structured->is_object() && structured->contains("error"))
      throw ServerToolError((*structured)["error"]);
    throw RemoteError(400, "Tool failed");
  }
  // A result without structured content becomes an empty object. The size test below keeps other
  // members: {"records": [1, 2]} becomes [1, 2], but an object holding a second member beside
  // "records" is handed on whole.
  Json value = structured == result->end() ? Json::object() : *structured;
  // A list came back under "records": hand the list itself on, as a local call would.
  if (value.is_object() && value.size() == 1 && value.contains("records") &&
      value["records"].is_array())
    value = value["records"];
  return transfers.finish(name, arguments, value);
}

// Asks the broker for its status first. When it is not enabled, the call goes straight to the
// broker; otherwise the call runs between mirror.incoming and mirror.out under one transaction.
Json RemoteTools::secure_call(const std::string& name, const Json& arguments) {
  Mirror mirror(remote, cache_root, remote.user());
  AgentClient client(mirror.store());
  client.socket_base = socket_base;
  Json status = client.call("secure_agent_status", Json::object());
  const bool enabled = member(status, "enabled", false) == Json(true);
  if (!enabled) {
    // The status was fetched a moment ago, so it is returned without a second broker call.
    if (name == "secure_agent_status") return status;
    return client.call(name, arguments);
  }
  // Held until the function returns, so the incoming step, the tool call and the outgoing step all
  // fall within one transaction.
  auto guard = mirror.transaction();
  mirror.incoming(false);
  Json answer = client.call(name, arguments);
  // By now the broker has carried out the call. A RemoteError here loses the answer, keeps its
  // status and gains the note that the change remains on this desktop.
  try {
    mirror.out();
  } catch (const RemoteError& refused) {
    throw RemoteError(refused.status, std::string(refused.what()) + KEPT_LOCALLY);
  }
  return answer;
}

// Requests other than initialize are answered here with an error until two steps have happened in
// order: an initialize that the server answered with a result, then the initialized notification.
void serve_lines(RemoteTools& tools, std::istream& in, std::ostream& out) {
  bool initialized = false, ready = false;
  std::string line;
  auto write = [&out](const std::string& text) {
    out << text << '\n';
    // The client waits for its response line, so the text must not linger in the stream's buffer.
    out.flush();
  };
  auto local_error = [&](const std::string& id_text, const std::string& message) {
    write(mcp_response_text(
        id_text, Json{{"error", {{"code", MCP_NOT_INITIALIZED}, {"message", message}}}}));
  };
  while (std::getline(in, line)) {
    // Declared outside the try so that the handler at the bottom can answer under the request's
    // own id, and reset for each line so that no earlier id is reused.
    std::string id_text = "null";
    try {
      Json message;
      try {
        message = platform::json::parse_message(line, id_text);
        if (id_text.empty()) id_text = "null";
      } catch (const Failure&) {
        // Parsing may have failed after the id text was touched, so the error is answered under
        // null.
        id_text = "null";
        throw;
      }
      if (!message.is_object()) throw InvalidRequest("Invalid JSON-RPC request");
      const bool has_id = message.contains("id");
      const Json method = message.value("method", Json());
      const Json params = message.contains("params") ? message["params"] : Json::object();
      // Runs before the check for an id, so a malformed message without one still gets an error
      // response, with a null id.
      if (message.value("jsonrpc", Json()) != Json("2.0") || !params.is_object())
        throw InvalidRequest("Invalid JSON-RPC request");
      const std::string name = method.is_string() ? method.get<std::string>() : std::string();
      if (name == "notifications/initialized") {
        // A notification that arrives before a successful initialize leaves ready false.
        ready = initialized;
        continue;
      }
      // JSON-RPC notifications get no response, so the remaining messages without an id are
      // dropped here and not forwarded.
      if (!has_id) continue;
      if (name == "initialize") {
        Json response = tools.remote.rpc(message);
        initialized = response.is_object() && response.contains("result");
        write(platform::json::line(response));
        continue;
      }
      if (!ready) {
        local_error(id_text, "Initialize first");
        continue;
      }
      if (name == "tools/call") {
        const Json tool = params.value("name", Json());
        const Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
        Json result;
        try {
          // Thrown inside the inner try, so a bad tool name comes back as a failed tool result,
          // not as a protocol error.
          if (!tool.is_string()) throw TypeFailure("Tool name must be a string");
          result = mcp_tool_result(tools.call(tool.get<std::string>(), arguments));
        } catch (const ServerToolError& failed) {
          result = mcp_tool_error(failed.error);
        } catch (const Failure& failure) {
          result = mcp_tool_error(error_info(failure));
        }
        // Success and tool failure both travel under "result"; the "error" member is left to
        // protocol failures.
        write(mcp_response_text(id_text, Json{{"result", std::move(result)}}));
        continue;
      }
      // Other methods, including a non-string one read as an empty name, go to the server, and its
      // answer is written back.
      write(platform::json::line(tools.remote.rpc(message)));
    } catch (const Failure& failure) {
      // One failed request does not end the loop; the next line is read as usual.
      local_error(id_text, failure.what());
    }
  }
}

int serve_remote(const std::string& server, const std::filesystem::path& token_file,
                 const std::filesystem::path& cache) {
  Json file = read_token_file(token_file, server);
  Remote remote(server, file.value("token", std::string()));
  RemoteTools tools(std::move(remote), cache);
  // Must come before the first use of the standard streams. Afterwards C stdio output must not be
  // mixed with std::cout, as their order would no longer be kept.
  std::ios::sync_with_stdio(false);
  serve_lines(tools, std::cin, std::cout);
  return 0;
}

}  // namespace tessalin
