#pragma once
// Helpers of the HTTP-level web tests: a running `tessalin web` over a vault of the test's own,
// a libcurl client for well-formed requests and a raw socket for the ones no client would send.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessalin/platform/json.hpp"

namespace tessalin::testing {

// `tessalin --vault <vault> web --port 0`, started at construction: the constructor waits for the
// start line and reads the port from it. Its standard error (the access log) goes to a file.
// `program` is the built tessalin unless a test runs a copy of it (in an installation layout of
// its own, for example). The destructor ends it with SIGTERM and reaps it.
class WebProcess {
 public:
  WebProcess(const std::filesystem::path& vault, const std::filesystem::path& log_file,
             const std::filesystem::path& program = TSL_BINARY);
  // `tessalin <arguments>` with `environment` ("NAME=value") added to the test's own, whose first
  // line of output must begin with `start_prefix`; the port is the number that follows it, or
  // `port` when given (for a start line that names another origin).
  WebProcess(const std::vector<std::string>& arguments, const std::filesystem::path& log_file,
             const std::string& start_prefix, const std::vector<std::string>& environment = {},
             unsigned short port = 0);
  ~WebProcess();
  WebProcess(const WebProcess&) = delete;
  WebProcess& operator=(const WebProcess&) = delete;

  unsigned short port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& start_line() const { return start_line_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string origin() const { return "http://" + host(); }
  std::string url(const std::string& path) const { return origin() + path; }

  // Sends the signal and waits (at most ten seconds) for the exit; the exit code, or 128 + the
  // signal that ended it.
  int stop(int signal_number);

 private:
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::string start_line_;

  void _start(std::vector<std::string> words, const std::filesystem::path& log_file,
              const std::string& start_prefix, const std::vector<std::string>& environment,
              unsigned short port);
};


// Creates the vault's owner through the command line.
void create_owner(const std::filesystem::path& vault, const std::string& username,
                  const std::string& password);

struct HttpAnswer {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  double seconds = 0;  // from start to the end of the answer

  // The first header of that name (exact letters), or "<absent>".
  std::string header(const std::string& name) const;
  Json json() const { return platform::json::parse(body); }
};

struct HttpCall {
  HttpCall(std::string method, std::string url, std::vector<std::string> headers = {},
           std::optional<std::string> body = std::nullopt, long timeout_ms = 30000)
      : method(std::move(method)),
        url(std::move(url)),
        headers(std::move(headers)),
        body(std::move(body)),
        timeout_ms(timeout_ms) {}
  std::string method;
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; "Name:" removes one curl would add
  std::optional<std::string> body;
  long timeout_ms;  // a guard against a hang, long enough for 24 MB under ThreadSanitizer
};

// One request with libcurl: no proxy, no redirects, HTTP/1.0.
HttpAnswer http(const HttpCall& call);

// Writes `bytes` on a new connection to the port, then reads until the server closes (at most
// `wait`). The raw answer, or what arrived before the wait ended.
std::string raw_exchange(unsigned short port, const std::string& bytes,
                         std::chrono::milliseconds wait = std::chrono::milliseconds(5000));

// The status of a raw answer ("HTTP/1.0 400 Bad Request\r\n..." gives 400), 0 when none.
int raw_status(const std::string& answer);
// The body of a raw answer (after the blank line).
std::string raw_body(const std::string& answer);

// A connected socket to 127.0.0.1:port; -1 on failure.
int connect_to(unsigned short port);

// The signed-in owner's cookie ("name=value") from a JSON sign-in.
std::string sign_in(const WebProcess& web, const std::string& username,
                    const std::string& password);

}  // namespace tessalin::testing
