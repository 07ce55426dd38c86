#pragma once
// A fake language-model provider for tests: a loopback HTTP server (or HTTPS, with a certificate
// made by a test authority) that answers each request with the next scripted reply and records
// what it received. Every connection is answered on a thread of its own; delays wait on a
// condition the destructor wakes, so nothing outlives the server and every test ends by itself.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tessalin/platform/json.hpp"

namespace tessalin::testing {

// A certificate authority and a server certificate it signed, in PEM, made fresh with OpenSSL.
struct TestCertificates {
  std::string authority;       // the CA certificate clients may trust
  std::string certificate;     // the server's, for `hosts`
  std::string key;             // the server's private key
};
// `hosts` are subject alternative names such as "IP:127.0.0.1" or "DNS:localhost".
TestCertificates make_certificates(const std::string& hosts = "IP:127.0.0.1,DNS:localhost");

struct Reply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // before the answer is written
  bool hang_up = false;                // close the connection without answering
  bool hold = false;                   // wait for release() (at most 30 seconds) before answering
};

// A reply whose body is the provider response {"choices": [{"message": message}]}.
Reply answer(const Json& message);
// An assistant message with text only.
Json text_message(const std::string& content);
// An assistant message asking for tool calls: each {id, name, arguments as JSON text}.
struct Call {
  std::string id;
  std::string name;
  Json arguments;  // written as JSON text; a string is sent as it is
};
Json calls_message(const std::vector<Call>& calls, const Json& content = nullptr);

struct Received {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  // When the request had been read, and when the answer had been written (or dropped).
  std::chrono::steady_clock::time_point arrived, answered;
};

class FakeProvider {
 public:
  // Plain HTTP, or HTTPS with the given certificate and key.
  explicit FakeProvider(std::optional<TestCertificates> tls = std::nullopt);
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  // Replies are used in order; once they run out every request gets 500.
  void push(Reply reply);
  void push(std::vector<Reply> replies);

  // "http(s)://127.0.0.1:<port>/chat/completions".
  std::string url() const;
  unsigned short port() const;

  // Lets every held reply go.
  void release();

  std::vector<Received> requests();
  // Requests received so far.
  std::size_t count();

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread acceptor_;
};

// Sets an environment variable for the life of the guard and restores the earlier value.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::optional<std::string>& value);
  ~EnvGuard();
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace tessalin::testing
