#pragma once
// The desktop's client of the central server, and the private files it keeps.
//
// `Remote` sends JSON requests to one server origin, with a bearer token when it has one, over
// the program's outbound HTTP client (platform/http.hpp): a connection of its own per
// request, no proxy, no redirect followed, verified TLS (SSL_CERT_FILE names the trusted
// authorities when set). Every transport problem becomes a `RemoteError` with an HTTP status, so
// callers that answer HTTP themselves can pass the status on. A Remote keeps no connection and no
// lock; it is cheap, and each thread uses its own.
//
// `atomic_json` writes small private state files (the MCP token file among them);
// `read_token_file` reads a token file back with its permission and origin checks.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tessalin/errors.hpp"
#include "tessalin/platform/http.hpp"
#include "tessalin/platform/json.hpp"

namespace tessalin {

// The largest answer a Remote holds.
inline constexpr std::size_t MAX_REMOTE_RESPONSE = 268435456;  // 256 MiB

// A failure of a request to the central server, with the HTTP status that describes it.
class RemoteError : public InvalidRequest {
 public:
  RemoteError(int status, const std::string& message) : InvalidRequest(message), status(status) {}
  int status;
};

// How long a Remote waits: for the connection (TLS included), and for each read or write of it,
// that is until a byte moves again, not for the whole answer. Tests shorten them. When `whole` is
// set it bounds the whole exchange, connection included, instead: for a short check whose answer
// is small, which a server that trickles bytes must not keep waiting.
struct RemoteLimits {
  std::chrono::seconds connect{90};
  std::chrono::seconds operation{90};
  std::optional<std::chrono::seconds> whole;
  std::size_t max_response = MAX_REMOTE_RESPONSE;
};

class Remote {
 public:
  // What `request` gives back: the status, the parsed JSON (an empty body is an empty object) or,
  // with the raw flag, the bytes as they came, and the answer's headers (the last of a repeated
  // one).
  struct Answer {
    long status = 0;
    Json result;
    std::string raw;
    platform::http::Headers headers;
  };

  // Throws InvalidRequest from validate_url for an origin that is not a plain server origin.
  explicit Remote(const std::string& origin, std::string token = "");
  ~Remote();
  Remote(const Remote&) = default;
  Remote& operator=(const Remote&) = default;

  // The normalised origin; requests go there and carry it as their "Origin".
  const std::string& origin() const { return origin_; }
  // The bearer token ("" for anonymous requests); callers may replace it.
  std::string token;
  RemoteLimits limits;
  // Where requests go: the outbound HTTP client (platform::http::send) unless set. Fuzz targets
  // set it to answer with their own bytes; nothing else does.
  std::function<platform::http::Response(const platform::http::Request&)> transport;

  // One request to `path` (with its query, sent as given). The method defaults to POST with a body
  // and GET without. An HTTP error status is returned, not thrown. Throws RemoteError 413 "Server
  // response exceeds the client limit" for an answer over the limit and 503 "Cannot reach the
  // configured server" for any transport, TLS, time-out or protocol failure and for a body that is
  // not JSON when JSON is expected.
  Answer request(const std::string& path, const std::optional<Json>& body = std::nullopt,
                 const std::optional<std::string>& method = std::nullopt, bool raw = false) const;

  // A GET of `path` whose body, when the status is 200 to 299, goes to `sink` as it arrives, in
  // pieces of at most 1 MiB (platform::http::Request::sink), rather than into memory; the answer's
  // `raw` holds the body of any other status. The limit on the answer's size holds all the same.
  // Throws as `request` does (413 past the limit, 503 for a cut or failed exchange, the last piece
  // of a cut answer never handed on), and passes on what the sink throws. `head`, when set, gets
  // the status and headers of such an answer as its first body byte arrives, before the sink's
  // first piece (platform::http::Request::head), and may throw as the sink may.
  Answer download(const std::string& path, const std::function<void(std::string_view)>& sink,
                  const std::function<void(long, const platform::http::Headers&)>& head = {}) const;

  // The JSON result of a request; a status of 400 or more throws RemoteError with that status and
  // the answer's "error" text ("Server rejected this operation" when it has none).
  Json json(const std::string& path, const std::optional<Json>& body = std::nullopt,
            const std::optional<std::string>& method = std::nullopt) const;

  // The signed-in user's public account view; RemoteError 401 "Sign in to the server first" when
  // the token signs nobody in.
  Json user() const;

  // One JSON-RPC request to the server's MCP endpoint; its JSON-RPC response.
  Json rpc(const Json& request) const;

  // A tools/call of the tool; its structured result (a list comes back as {"records": list}).
  // A failed tool throws RemoteError 400 with the tool error's message ("Tool failed" when the
  // result carries none).
  Json tool(const std::string& name, const Json& arguments) const;

 private:
  platform::http::Response send(const std::string& path, const std::optional<Json>& body,
                                const std::string& method,
                                const std::function<void(std::string_view)>* sink,
                                const std::function<void(long, const platform::http::Headers&)>*
                                    head = nullptr) const;

  std::string origin_;
  std::string host_;  // the "Host" header: the port only when it is not the scheme's default
};

// A string member of a JSON answer from the server: `fallback` when the answer is not an object or
// the member is missing or not a string. Nothing the server sends makes a read of it throw.
std::string text_member(const Json& object, const char* name, std::string fallback = {});

// Writes `value` as JSON to `path` so that readers see the old file or the whole new one: the
// folder is made when missing (its last level 0700), a temporary beside the target is made with
// mode 0600 before anything is written, synced, renamed over the target, and the folder synced.
// Throws the file layer's failures.
void atomic_json(const std::filesystem::path& path, const Json& value);

// Reads an MCP token file: the path must pass the local path rule (absolute after "~" is
// expanded, no symbolic link on the way, an existing file); PermissionDenied "MCP token file must
// have permissions 0600" when group or others have any permission on it; InvalidRequest when it
// is not a JSON object; with `expected_origin`, PermissionDenied "Token file belongs to a
// different server" unless its "server" names that origin (both normalised).
Json read_token_file(const std::filesystem::path& path,
                     const std::optional<std::string>& expected_origin = std::nullopt);

}  // namespace tessalin
