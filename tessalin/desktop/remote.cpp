/*
 * Turns each call into one HTTP exchange with a single server origin, and also reads and writes
 * small private JSON files. Requests pass through send, which builds the headers, applies the
 * limits and turns transport failures into RemoteError. Above it, request parses the answer and
 * download streams it, and both hand HTTP error statuses back to the caller. The json method
 * throws on those statuses instead, and user, rpc and tool rest on it. The file functions at the
 * end use no Remote.
 */
#include "tessalin/desktop/remote.hpp"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <utility>

#include "tessalin/files/files.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/web/remote_auth.hpp"

namespace tessalin {

namespace fs = platform::fs;

namespace {

const char* const UNREACHABLE = "Cannot reach the configured server";
const char* const TOO_LARGE = "Server response exceeds the client limit";

// A token file holds 43 characters and an origin; anything near this size is not one.
constexpr std::size_t MAX_TOKEN_FILE = 65536;

}  // namespace

// The fallback covers a missing member and one of the wrong type, but not an empty string:
// {"revision": 5} gives the fallback, {"revision": ""} gives "".
std::string text_member(const Json& object, const char* name, std::string fallback) {
  if (!object.is_object()) return fallback;
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

Remote::Remote(const std::string& origin, std::string token_value)
    : token(std::move(token_value)), origin_(validate_url(origin)) {
  const auto parsed = boost::urls::parse_uri(origin_);
  if (!parsed) throw InvalidRequest("Use a server origin without credentials, paths or query strings");
  const bool https = parsed->scheme_id() == boost::urls::scheme::https;
  const std::uint16_t default_port = https ? 443 : 80;
  host_ = parsed->encoded_host();
  // The port is kept only when it differs from the scheme's default: https with 8443 gives
  // "host:8443", https with 443 gives "host", while http with 443 keeps ":443".
  if (parsed->has_port() && !parsed->port().empty() && parsed->port_number() != default_port)
    host_.append(":").append(parsed->port());
}

// A plain overwrite just before destruction may be optimised away; OPENSSL_cleanse is not. Copies
// of a Remote hold their own token, and each wipes its own.
Remote::~Remote() { OPENSSL_cleanse(token.data(), token.size()); }

platform::http::Response Remote::send(const std::string& path, const std::optional<Json>& body,
                                      const std::string& method,
                                      const std::function<void(std::string_view)>* sink,
                                      const std::function<void(long, const platform::http::Headers&)>*
                                          head) const {
  // The request wipes its header lines, the token's among them, when it goes.
  platform::http::Request outgoing;
  // Joined without a separator, so the path must begin with "/".
  outgoing.url = origin_ + path;
  outgoing.method = method;
  outgoing.headers.push_back("Host: " + host_);
  outgoing.headers.push_back("Origin: " + origin_);
  outgoing.headers.push_back("Content-Type: application/json");
  if (!token.empty()) outgoing.headers.push_back("Authorization: Bearer " + token);
  // Only the headers above (and the body's length) go out.
  outgoing.headers.push_back("Accept:");
  if (body) outgoing.body = platform::json::line(*body, /*ascii_only=*/true);
  // With `whole` set, it is the only time limit given and `idle` stays untouched. Otherwise the
  // defaults allow 90 seconds to connect and 90 seconds without a byte, so a long answer passes as
  // long as it keeps moving.
  outgoing.timeout = limits.whole ? *limits.whole : limits.connect;
  if (!limits.whole) outgoing.idle = limits.operation;
  outgoing.limit = limits.max_response;
  if (sink) outgoing.sink = *sink;
  // download passes the address of its `head` even when that function is empty, so the pointer
  // test alone is not enough.
  if (head && *head) outgoing.head = *head;

  platform::http::Response response =
      transport ? transport(outgoing) : platform::http::send(outgoing);
  // Tested before the general failure, so an answer marked both over and failed is reported as
  // 413, not 503.
  if (response.over) throw RemoteError(413, TOO_LARGE);
  if (response.failed || response.status == 0) throw RemoteError(503, UNREACHABLE);
  return response;
}

Remote::Answer Remote::download(
    const std::string& path, const std::function<void(std::string_view)>& sink,
    const std::function<void(long, const platform::http::Headers&)>& head) const {
  platform::http::Response response = send(path, std::nullopt, "GET", &sink, &head);
  Answer answer;
  // The status is not judged here: a caller must check it before treating what the sink received
  // as a complete success.
  answer.status = response.status;
  answer.headers = std::move(response.headers);
  answer.raw = std::move(response.body);
  return answer;
}

Remote::Answer Remote::request(const std::string& path, const std::optional<Json>& body,
                               const std::optional<std::string>& method, bool raw) const {
  platform::http::Response response =
      send(path, body, method ? *method : (body ? "POST" : "GET"), nullptr);

  Answer answer;
  answer.status = response.status;
  answer.headers = std::move(response.headers);
  if (raw) {
    answer.raw = std::move(response.body);
    return answer;
  }
  // An empty body is not valid JSON, so without this case a 204 answer would end as a 503.
  if (response.body.empty()) {
    answer.result = Json::object();
    return answer;
  }
  try {
    answer.result = platform::json::parse(response.body);
  } catch (const InvalidRequest&) {
    // Parsing comes before json looks at the status, so an HTML error page sent with status 500
    // surfaces as 503.
    throw RemoteError(503, UNREACHABLE);
  }
  return answer;
}

Json Remote::json(const std::string& path, const std::optional<Json>& body,
                  const std::optional<std::string>& method) const {
  Answer answer = request(path, body, method);
  if (answer.status >= 400) {
    const std::string error = text_member(answer.result, "error");
    // The server's status is kept because callers branch on it: Mirror::push_pending handles 409
    // and rethrows the rest.
    throw RemoteError(static_cast<int>(answer.status),
                      error.empty() ? "Server rejected this operation" : error);
  }
  // A member of a local is not moved implicitly; without the move a large vault blob would be
  // copied.
  return std::move(answer.result);
}

Json Remote::user() const {
  Json status = json("/api/auth/status");
  // Only the JSON value true counts as signed in. The object test comes first because `value`
  // throws on other types.
  if (!status.is_object() || status.value("authenticated", Json()) != Json(true))
    throw RemoteError(401, "Sign in to the server first");
  // A missing "user" comes back as null.
  return status.value("user", Json());
}

Json Remote::rpc(const Json& request) const { return json("/mcp", request, "POST"); }

Json Remote::tool(const std::string& name, const Json& arguments) const {
  const Json response = rpc(Json{{"jsonrpc", "2.0"},
                                 {"id", 1},
                                 {"method", "tools/call"},
                                 {"params", {{"name", name}, {"arguments", arguments}}}});
  const auto result = response.is_object() ? response.find("result") : response.end();
  // Past this point `result` is an object, which the `value` call below needs.
  if (!response.is_object() || result == response.end() || !result->is_object()) {
    // A JSON-RPC error instead of a result: its message, when it has one.
    const auto error = response.is_object() ? response.find("error") : response.end();
    const std::string message =
        error != response.end() ? text_member(*error, "message") : std::string();
    throw RemoteError(400, message.empty() ? "Tool failed" : message);
  }
  // A failed tool still arrives as a result. With structuredContent {"error": {"message": "No such
  // record"}} this throws RemoteError 400 "No such record"; a missing isError counts as success.
  if (result->value("isError", Json()) == Json(true)) {
    std::string message;
    const auto structured = result->find("structuredContent");
    if (structured != result->end() && structured->is_object()) {
      const auto error = structured->find("error");
      if (error != structured->end()) message = text_member(*error, "message");
    }
    throw RemoteError(400, message.empty() ? "Tool failed" : message);
  }
  const auto structured = result->find("structuredContent");
  return structured == result->end() ? Json::object() : *structured;
}

void atomic_json(const std::filesystem::path& path, const Json& value) {
  // Made absolute first so that a bare file name also has a parent folder to check and create.
  const std::filesystem::path absolute = std::filesystem::absolute(path);
  const std::filesystem::path folder = absolute.parent_path();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) throw_system_error(errno, folder.string());
    if (folder.has_parent_path()) fs::make_dirs(folder.parent_path());
    // EEXIST is accepted because another process may create the folder between the lstat and this
    // call.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
      throw_system_error(errno, folder.string());
  }
  // The temporary is made 0600 before the first byte, synced, renamed, and the folder synced.
  fs::replace_atomic(absolute, platform::json::line(value, /*ascii_only=*/true) + "\n", 0600);
}

Json read_token_file(const std::filesystem::path& path,
                     const std::optional<std::string>& expected_origin) {
  const std::filesystem::path checked = _local(path);
  struct stat st {};
  if (::stat(checked.c_str(), &st) != 0) throw_system_error(errno, checked.string());
  // Tests the group and other bits only: 0640 leaves 040 and is refused, while 0600 and 0400 leave
  // 0 and pass.
  if ((st.st_mode & 077) != 0)
    throw PermissionDenied("MCP token file must have permissions 0600");
  Json file = platform::json::parse(_bytes(checked, MAX_TOKEN_FILE));
  if (!file.is_object()) throw InvalidRequest("MCP token file must hold a JSON object");
  if (expected_origin) {
    // Outside the try block, so a malformed expected origin stays the caller's InvalidRequest,
    // while a malformed "server" in the file becomes PermissionDenied.
    const std::string expected = validate_url(*expected_origin);
    const std::string server = text_member(file, "server");
    std::string named;
    try {
      named = validate_url(server);
    } catch (const InvalidRequest&) {
      throw PermissionDenied("Token file belongs to a different server");
    }
    if (named != expected) throw PermissionDenied("Token file belongs to a different server");
  }
  return file;
}

}  // namespace tessalin
