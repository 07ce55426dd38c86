#pragma once
// The screen tests' helpers: the fake screen service (tests/e2e/fake-screen.mjs, node with npm ws)
// as a child process, and a WebSocket caller on a raw socket.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/platform/http.hpp"
#include "tessalin/platform/json.hpp"
#include "tests/support/child.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin::testing {

using std::chrono::milliseconds;

inline const std::string SCREEN_KEY = "dGhlIHNhbXBsZSBub25jZQ==";  // 16 bytes
inline const std::string SCREEN_ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// The fake screen service as a child process.
class FakeScreen {
 public:
  // A fixed port may be held for a moment by another test program on this machine (the lock of
  // ctest covers one run only): the start is tried again for up to a minute.
  explicit FakeScreen(unsigned short port = 0) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (true) {
      child_ = std::make_unique<Child>(
          std::vector<std::string>{"node", TSL_FAKE_SCREEN, "--port", std::to_string(port)},
          TSL_WITH_MODULES);
      const std::string line = child_->line();
      if (line.starts_with("ready ")) {
        port_ = static_cast<unsigned short>(std::stoi(line.substr(6)));
        return;
      }
      child_->wait();
      if (port == 0 || std::chrono::steady_clock::now() > end)
        throw std::runtime_error("the fake screen did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  ~FakeScreen() {
    child_->start();
    child_->wait();
  }
  unsigned short port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Json get(const std::string& path) const {
    platform::http::Request call;
    call.url = origin() + path;
    call.timeout = std::chrono::seconds(10);
    call.limit = 10000000;
    return platform::json::parse(platform::http::send(call).body);
  }
  Json requests() const { return get("/__fake/requests")["requests"]; }

 private:
  std::unique_ptr<Child> child_;
  unsigned short port_ = 0;
};

// A caller on a raw socket.
class Caller {
 public:
  Caller(unsigned short port, const std::string& target, const std::string& after_head = "",
         const std::string& key = SCREEN_KEY, const std::string& version = "13",
         const std::string& upgrade = "websocket", const std::string& extra_headers = "") {
    fd_ = connect_to(port);
    if (fd_ < 0) throw std::runtime_error("cannot connect");
    std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nUpgrade: " + upgrade + "\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                       key + "\r\nSec-WebSocket-Version: " + version + "\r\n" + extra_headers + "\r\n" +
                       after_head;
    send(head);
  }
  ~Caller() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Reads until the buffer holds `size` bytes or the peer closes or the wait ends.
  bool fill(std::size_t size, milliseconds wait = std::chrono::milliseconds(10000)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    char piece[65536];
    while (buffer_.size() < size) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
      const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      buffer_.append(piece, static_cast<std::size_t>(n));
    }
    return true;
  }

  // The answer's head (up to the blank line), taken off the buffer.
  std::string head(std::chrono::milliseconds wait = std::chrono::milliseconds(15000)) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (buffer_.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < end && !closed_)
      fill(buffer_.size() + 1, std::chrono::milliseconds(200));
    const std::size_t at = buffer_.find("\r\n\r\n");
    if (at == std::string::npos) return "";
    std::string head = buffer_.substr(0, at + 4);
    buffer_.erase(0, at + 4);
    return head;
  }

  // The whole answer of a refusal: head and body until the server closes.
  std::string answer() {
    fill(std::string::npos, std::chrono::milliseconds(15000));
    return buffer_;
  }

  std::string take(std::size_t size) {
    fill(size);
    std::string out = buffer_.substr(0, size);
    buffer_.erase(0, out.size());
    return out;
  }

  // Whether the peer closes within the wait (bytes still arriving are taken in).
  bool closes_within(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (!closed_ && std::chrono::steady_clock::now() < end) {
      fill(buffer_.size() + 1, std::chrono::milliseconds(100));
      buffer_.clear();
    }
    return closed_;
  }

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string buffer_;
  bool closed_ = false;
};

// A WebSocket frame from the client: masked, as RFC 6455 demands.
inline std::string client_frame(const std::string& payload, unsigned char opcode = 1) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  frame += static_cast<char>(0x80 | payload.size());
  const char mask[4] = {1, 2, 3, 4};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}


}  // namespace tessalin::testing
