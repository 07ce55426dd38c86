/*
 * Accepts loopback connections, reads one HTTP request from each and lets the test's handler write
 * raw bytes back. The acceptor thread polls the listener and starts a thread per connection; that
 * thread reads the request, records it, runs the handler without the lock, then closes the socket.
 * mutex_ guards the recorded requests and the list of open sockets, and changed_ wakes handlers
 * parked in wait_released() on release() or destruction.
 */
#include "tests/desktop/raw_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace tessalin::testing {

namespace {

// The request head ends at the first blank line; the body is Content-Length bytes after it.
bool _read_request(int fd, RawRequest& request) {
  std::string data;
  char chunk[65536];
  std::size_t head_end = std::string::npos;
  std::size_t wanted = 0;
  for (;;) {
    // The search runs over all bytes so far, so a blank line split between two reads is still
    // found.
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        request.head = data.substr(0, head_end);
        const std::string length = request.header("Content-Length");
        wanted = length.empty() ? 0 : std::stoul(length);
      }
    }
    // With the blank line at offset 60 and a Content-Length of 5, this waits for 60 + 4 + 5 = 69
    // bytes.
    if (head_end != std::string::npos && data.size() - head_end - 4 >= wanted) {
      request.body = data.substr(head_end + 4, wanted);
      return true;
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string RawRequest::header(const std::string& name) const {
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? end : end - start);
    const std::size_t colon = line.find(':');
    // Comparing the colon's position with the name's length rules out prefixes, and a line without
    // a colon, whose position is npos.
    if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), colon) == 0) {
      std::size_t value = colon + 1;
      while (value < line.size() && line[value] == ' ') ++value;
      return line.substr(value);
    }
    at = end;
  }
  return {};
}

std::vector<std::string> RawRequest::header_names() const {
  std::vector<std::string> names;
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    const std::size_t start = at + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? end : end - start);
    names.push_back(line.substr(0, line.find(':')));
    at = end;
  }
  return names;
}

RawServer::RawServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  // The port stays 0, so the kernel picks a free one, and getsockname() reads it back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    throw std::runtime_error("cannot listen on loopback");
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  stopping_ = true;
  {
    std::lock_guard lock(mutex_);
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  // The acceptor is joined first because it alone appends to threads_; after that the list can be
  // walked without the lock.
  acceptor_.join();
  for (std::thread& thread : threads_) thread.join();
  ::close(listener_);
}

void RawServer::accept_loop() {
  while (!stopping_) {
    // The 50 ms timeout lets the loop notice stopping_ when nobody connects.
    pollfd ready{listener_, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    open_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawServer::serve(int fd) {
  RawRequest request;
  if (_read_request(fd, request)) {
    {
      // Recording comes before the handler, so a client that has its answer finds its request in
      // requests(). The lock ends here because a handler may call methods that take it.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    handler_(*this, fd, request);
  }
  // Closing and erasing under one lock keeps the destructor from shutting down a descriptor number
  // that has already been reused.
  std::lock_guard lock(mutex_);
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  open_.erase(std::find(open_.begin(), open_.end(), fd));
}

std::vector<RawRequest> RawServer::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool RawServer::wait_released() {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(10),
                           [this] { return stopping_ || released_; });
}

void RawServer::release() {
  {
    // Setting the flag under the lock keeps a waiter from missing the wake-up between its check
    // and its sleep.
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

bool RawServer::write_all(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawServer::answer(int status, const std::string& body,
                              const std::string& extra_headers) {
  // Each extra header must bring its own line end, since the blank line follows directly.
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

}  // namespace tessalin::testing
