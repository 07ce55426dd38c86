#include "tessalin/cli/mcp_stdio.hpp"

#include <iostream>
#include <optional>
#include <string>

#include "tessalin/api/api.hpp"
#include "tessalin/errors.hpp"

namespace tessalin {

namespace {

constexpr int PARSE_ERROR = MCP_PARSE_ERROR;
constexpr int INVALID_REQUEST = MCP_INVALID_REQUEST;
constexpr int METHOD_NOT_FOUND = MCP_METHOD_NOT_FOUND;
constexpr int INVALID_PARAMS = MCP_INVALID_PARAMS;
constexpr int NOT_INITIALIZED = MCP_NOT_INITIALIZED;

// A response before its id: the members that follow "jsonrpc" and "id".
struct Answer {
  std::string id;  // the request's id as the client wrote it, or "null"
  Json body;       // {"result": ...} or {"error": ...}
};

Answer _result(std::string id, Json result) {
  return Answer{std::move(id), Json{{"result", std::move(result)}}};
}

Answer _error(std::string id, int code, const char* message) {
  return Answer{std::move(id), Json{{"error", {{"code", code}, {"message", message}}}}};
}

// The response line: the id is written back exactly as the client wrote it, so the client can
// match it whatever its JSON reader does.
std::string _line(const Answer& answer) { return mcp_response_text(answer.id, answer.body); }

struct Session {
  API api;
  bool initialized = false;
  bool ready = false;

  explicit Session(Store& store, bool warm = false) : api(store, warm) {}

  // The response to one input line, or nothing for a notification.
  std::optional<Answer> answer(const std::string& line) {
    Json message;
    std::string id_text;
    try {
      message = platform::json::parse_message(line, id_text);
    } catch (const Failure&) {
      return _error("null", PARSE_ERROR, "Parse error");
    }
    if (!message.is_object()) return _error("null", INVALID_REQUEST, "Invalid request");
    auto jsonrpc = message.find("jsonrpc");
    auto method_member = message.find("method");
    if (jsonrpc == message.end() || *jsonrpc != "2.0" || method_member == message.end() ||
        !method_member->is_string())
      return _error("null", INVALID_REQUEST, "Invalid request");

    const std::string method = method_member->get<std::string>();
    const bool has_id = message.contains("id");
    const std::string id = has_id ? id_text : "null";
    auto params_member = message.find("params");
    static const Json NO_PARAMS = Json::object();
    const Json& params = params_member == message.end() ? NO_PARAMS : *params_member;
    if (!params.is_object()) return _error(id, INVALID_PARAMS, "Invalid params");

    if (method == "notifications/initialized") {
      ready = initialized;
      return std::nullopt;
    }
    // Whatever the method, a message without an id is a notification and changes nothing.
    if (!has_id) return std::nullopt;
    if (method == "initialize") {
      initialized = true;
      return _result(id, mcp_initialize_result());
    }
    if (method == "ping") return _result(id, Json::object());
    if (!ready) return _error(id, NOT_INITIALIZED, "Initialize first");
    if (method == "tools/list") return _result(id, {{"tools", definitions()}});
    if (method == "tools/call") return _result(id, mcp_call_tool(api, params));
    return _error(id, METHOD_NOT_FOUND, "Method not found");
  }
};

enum class Read { line, too_long, end };

// One line without its line feed; the last line may lack one. Past `max_line` bytes the rest of
// the line is read and dropped, so an endless line costs no memory.
Read _read_line(std::istream& in, std::string& line, std::size_t max_line) {
  line.clear();
  char chunk[1 << 16];
  bool any = false;
  bool too_long = false;
  for (;;) {
    in.getline(chunk, sizeof chunk);
    const auto taken = static_cast<std::size_t>(in.gcount());
    const bool ended = !in.fail() && !in.eof();  // the line feed was taken (and counted)
    const std::size_t stored = ended ? taken - 1 : taken;
    if (taken > 0) any = true;
    if (!too_long) {
      if (line.size() + stored > max_line) {
        too_long = true;
        std::string().swap(line);
      } else {
        line.append(chunk, stored);
      }
    }
    if (ended) break;
    if (in.eof()) {
      if (!any) return Read::end;
      break;
    }
    // The chunk filled up before the line ended.
    in.clear();
  }
  in.clear(in.rdstate() & ~std::ios::failbit);
  return too_long ? Read::too_long : Read::line;
}

}  // namespace

void serve(Store& store, std::istream& in, std::ostream& out, std::size_t max_line) {
  Session session(store, /*warm=*/true);
  std::string line;
  for (;;) {
    const Read read = _read_line(in, line, max_line);
    if (read == Read::end) return;
    std::optional<Answer> response =
        read == Read::too_long ? _error("null", PARSE_ERROR, "Parse error") : session.answer(line);
    if (!response) continue;
    out << _line(*response) << '\n';
    out.flush();
    if (!out) return;
  }
}

}  // namespace tessalin
