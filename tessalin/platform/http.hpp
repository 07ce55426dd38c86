#pragma once
// The one HTTP and HTTPS client of Tessalin, over libcurl, for every outbound call (the chat
// provider, bot runtimes). Each request uses a connection of its own, asks only the address it is
// given (no proxy, whatever the environment says; no redirect followed: a redirect comes back as
// its status), verifies TLS certificates and host names (`SSL_CERT_FILE` names the authorities
// to trust when set), and keeps at most `limit` bytes of the answer's body, stopping the transfer
// once more arrive. A request with a `sink` hands a successful answer's body on as it arrives
// instead, so that a large answer never sits in memory whole.
//
// Nothing is thrown for what the other side does: the caller judges the Response. Only a client
// that cannot start throws IoFailure "The HTTP client failed to start".

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalin::platform::http {

// Header names compare without regard to letter case.
struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::map<std::string, std::string, NameLess>;

struct Request {
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  // Header lines may carry a credential: they are wiped when the request goes.
  ~Request();

  std::string method = "GET";  // "GET", "POST", "DELETE", ...
  std::string url;             // "http" or "https" only; the scheme decides which is allowed
  std::vector<std::string> headers;  // "Name: value" lines, sent in order
  std::optional<std::string> body;   // sent as it is; nullopt sends none
  std::chrono::milliseconds timeout{15000};  // for the connection and for the whole exchange
  std::size_t limit = 2000000;               // body bytes kept
  // When set, `timeout` bounds only the connection (TLS included), and the exchange ends once no
  // byte has moved either way for this long: a limit on each read and write rather than on the
  // whole answer, for answers that may be large.
  std::optional<std::chrono::seconds> idle;
  // When set, the body of an answer with a status from 200 to 299 goes to `sink` instead of
  // `body`, gathered into pieces of at most SINK_PIECE bytes (the last one shorter), so that at
  // most one piece is held at a time. `limit` still counts every body byte: past it the transfer
  // stops with `over`, and the bytes beyond are never handed on. The last piece is handed on only
  // when the exchange ended well (not `failed`, not `over`), so a cut answer's sink never sees
  // its end. Other answers' bodies land in `body` as without a sink. A sink that throws ends the
  // transfer, and `send` throws that exception.
  std::function<void(std::string_view)> sink;
  // With a sink: called once with the status and headers of an answer whose body goes to the
  // sink, as its first body byte arrives (before any piece reaches the sink); not called for an
  // empty body. What it throws ends the transfer as the sink's does.
  std::function<void(long status, const Headers& headers)> head;
};

inline constexpr std::size_t SINK_PIECE = 1048576;

struct Response {
  long status = 0;    // 0 when no status line arrived
  std::string body;   // at most `limit` bytes
  bool over = false;  // more than `limit` bytes came; the transfer was stopped there
  // The exchange ended early (connection refused or dropped, time-out, TLS failure) other than by
  // the limit; `status` may still hold the status line that arrived before.
  bool failed = false;
  // Body bytes handed to the request's sink.
  std::size_t sunk = 0;
  // The final answer's headers (after an interim "100 Continue"); a repeated one keeps its last
  // value.
  Headers headers;
};

Response send(const Request& request);

}  // namespace tessalin::platform::http
