#pragma once
// A small loopback HTTP server of the tests' own that can misbehave: each connection is read up
// to the end of its request (head and Content-Length body), recorded, and handed to the test's
// handler, which writes whatever bytes it likes (or none) to the socket. Connections run on
// threads of their own; the destructor stops accepting, shuts every open connection down and
// joins the threads, so nothing outlives a test.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessalin::testing {

struct RawRequest {
  std::string head;  // request line and header lines, up to and without the blank line
  std::string body;
  // The value of the first header of that name (case-insensitive), or "" when absent.
  std::string header(const std::string& name) const;
  // The names of the header lines, in the order sent.
  std::vector<std::string> header_names() const;
  std::string request_line() const { return head.substr(0, head.find("\r\n")); }
};

class RawServer;

class RawServer {
 public:
  // The handler gets the server, the connection's socket and the request read from it.
  using Handler = std::function<void(RawServer& server, int fd, const RawRequest& request)>;

  explicit RawServer(Handler handler);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RawRequest> requests();
  // Waits (at most ten seconds) until the server is told to stop or a handler calls release().
  bool wait_released();
  void release();
  bool stopping() const { return stopping_; }

  // Writes all bytes; false once the peer is gone.
  static bool write_all(int fd, const std::string& bytes);
  // An answer with a status line, Content-Length and the body.
  static std::string answer(int status, const std::string& body,
                            const std::string& extra_headers = "");

 private:
  void accept_loop();
  void serve(int fd);

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> released_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RawRequest> requests_;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tessalin::testing
