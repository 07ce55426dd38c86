#include "tessalin/secure/broker_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "tessalin/errors.hpp"
#include "tessalin/secure/secure_agent.hpp"

namespace tessalin {

namespace {

using platform::fs::Fd;
using platform::fs::Path;
using std::chrono::milliseconds;

constexpr const char* UNSAFE_SOCKET = "Unsafe broker socket path";
constexpr const char* ANOTHER_BROKER = "Another vault broker is active; use its app window";
constexpr int BACKLOG = 64;

// Waits until `fd` is ready for `events` or `timeout` has passed (ETIMEDOUT). A signal does not
// restart the wait from the beginning.
void _wait(int fd, short events, milliseconds timeout, const Path& path) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    const int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, INT_MAX));
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, wait_ms);
    if (ready > 0) return;  // ready, or an error that the next call on the socket reports
    if (ready == 0) throw_system_error(ETIMEDOUT, path.string());
    if (errno != EINTR) throw_system_error(errno, path.string());
  }
}

bool _address(const Path& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// What lies at the path before binding: nothing, a leftover socket of a process that ended (it is
// removed), or a refusal.
void _probe(const Path& path, milliseconds timeout) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return;
    throw_system_error(errno, path.string());
  }
  if (!S_ISSOCK(info.st_mode)) throw PermissionDenied(UNSAFE_SOCKET);  // a link is no socket
  Fd probe;
  const int error = _connect_unix(path, timeout, probe);
  if (error == 0) throw InvalidRequest(ANOTHER_BROKER);
  if (error == ENOENT) return;  // went away meanwhile
  if (error != ECONNREFUSED)
    throw IoFailure(std::string(std::strerror(error)) + ": '" + path.string() + "'");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_system_error(errno, path.string());
}

std::string _answer(const Json& answer) { return platform::json::line(answer, true) + "\n"; }

}  // namespace

int _connect_unix(const Path& path, milliseconds timeout, Fd& connected) {
  sockaddr_un address;
  if (!_address(path, address)) return ENAMETOOLONG;
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return errno;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // An interrupted non-blocking connect goes on in the background, like one in progress.
    if (errno != EINPROGRESS && errno != EINTR && errno != EAGAIN) return errno;
    try {
      _wait(fd.get(), POLLOUT, timeout, path);
    } catch (const Failure&) {
      return ETIMEDOUT;
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    if (error != 0) return error;
  }
  connected = std::move(fd);
  return 0;
}

void _send_all(int fd, std::string_view data, milliseconds timeout, const Path& path) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that went away must not kill this process with SIGPIPE.
    const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      data.remove_prefix(static_cast<std::size_t>(sent));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      _wait(fd, POLLOUT, timeout, path);
    } else if (errno != EINTR) {
      throw_system_error(errno, path.string());
    }
  }
}

std::string _read_line(int fd, milliseconds timeout, const Path& path) {
  std::string line;
  char chunk[65536];
  while (line.size() <= MAX_MESSAGE) {
    const std::size_t room = std::min(sizeof(chunk), MAX_MESSAGE + 1 - line.size());
    const ssize_t got = ::recv(fd, chunk, room, 0);
    if (got > 0) {
      const std::string_view piece(chunk, static_cast<std::size_t>(got));
      const auto end = piece.find('\n');
      if (end != std::string_view::npos) {
        line.append(piece.substr(0, end + 1));
        break;
      }
      line.append(piece);
    } else if (got == 0) {
      break;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      _wait(fd, POLLIN, timeout, path);
    } else if (errno != EINTR) {
      throw_system_error(errno, path.string());
    }
  }
  if (line.size() > MAX_MESSAGE) throw InvalidRequest("Broker line too large");
  return line;
}

std::optional<Json> CallGate::pass(const std::string& name, const Json& arguments) {
  {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return std::nullopt;
    ++inside_;
  }
  struct Leave {
    CallGate& gate;
    ~Leave() {
      std::lock_guard<std::mutex> hold(gate.lock_);
      if (--gate.inside_ == 0) gate.idle_.notify_all();
    }
  } leave{*this};
  return handler_(name, arguments);
}

void CallGate::close() {
  std::unique_lock<std::mutex> hold(lock_);
  closed_ = true;
  idle_.wait(hold, [this] { return inside_ == 0; });
}

void _serve_connection(Fd connection, const std::shared_ptr<CallGate>& gate,
                       milliseconds io_timeout) {
  // Not a static: detached connection threads may still run while the program's statics end.
  const Path LABEL("broker connection");
  std::string answer;
  try {
    const std::string line = _read_line(connection.get(), io_timeout, LABEL);
    // A line must end with its line feed: one cut short by a closing or silent peer is refused.
    if (line.empty() || line.back() != '\n') throw InvalidRequest("Broker request incomplete");
    const Json request = platform::json::parse(line);
    if (!request.is_object() || request.size() != 2 || !request.contains("name") ||
        !request.contains("arguments") || !request["name"].is_string())
      throw InvalidRequest("Broker request malformed");
    const std::optional<Json> result =
        gate->pass(request["name"].get<std::string>(), request["arguments"]);
    if (!result) throw InvalidRequest("Broker closed");
    answer = _answer(Json{{"result", *result}});
    if (answer.size() > MAX_MESSAGE) throw InvalidRequest("Broker answer too large");
  } catch (const std::exception&) {
    // Every failure looks the same from outside: the reason stays with the broker.
    answer = _answer(Json{{"error", AGENT_DENIED}});
  }
  try {
    _send_all(connection.get(), answer, io_timeout, LABEL);
  } catch (const Failure&) {
    // The peer went away or stopped reading: nobody is left to tell.
  }
}

BrokerServer::BrokerServer(Path path, std::shared_ptr<CallGate> gate, BrokerServerLimits limits)
    : path_(std::move(path)), gate_(std::move(gate)), limits_(limits) {
  _probe(path_, limits_.probe);
  sockaddr_un address;
  if (!_address(path_, address)) throw_system_error(ENAMETOOLONG, path_.string());
  listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener_) throw_system_error(errno, path_.string());
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    if (errno == EADDRINUSE) throw InvalidRequest(ANOTHER_BROKER);  // bound by another meanwhile
    throw_system_error(errno, path_.string());
  }
  // From here the file is this server's; any failure removes it again.
  try {
    if (::chmod(path_.c_str(), 0600) != 0) throw_system_error(errno, path_.string());
    struct stat info {};
    if (::lstat(path_.c_str(), &info) != 0) throw_system_error(errno, path_.string());
    device_ = info.st_dev;
    inode_ = info.st_ino;
    if (::listen(listener_.get(), BACKLOG) != 0) throw_system_error(errno, path_.string());
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) throw_system_error(errno, path_.string());
    wake_read_ = Fd(wake[0]);
    wake_write_ = Fd(wake[1]);
    loop_ = std::thread([this] { _serve(); });
  } catch (...) {
    ::unlink(path_.c_str());
    throw;
  }
}

BrokerServer::~BrokerServer() { stop(); }

void BrokerServer::stop() {
  if (!loop_.joinable()) return;
  stopping_ = true;
  (void)!::write(wake_write_.get(), "x", 1);
  loop_.join();
  listener_ = Fd();
  // Only the file this server bound: a socket another broker made since stays.
  struct stat info {};
  if (::lstat(path_.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_dev == device_ &&
      info.st_ino == inode_)
    ::unlink(path_.c_str());
}

void BrokerServer::_serve() {
  const auto tick = static_cast<int>(limits_.tick.count());
  while (!stopping_) {
    pollfd waits[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    if (::poll(waits, 2, tick) <= 0) continue;
    if (waits[1].revents != 0) break;
    for (;;) {
      Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!connection) {
        // Out of descriptors or memory: wait a tick instead of spinning on a ready listener.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
          ::poll(&waits[1], 1, tick);
        break;
      }
      try {
        std::thread([connection = std::move(connection), gate = gate_,
                     io = limits_.io]() mutable {
          _serve_connection(std::move(connection), gate, io);
        }).detach();
      } catch (const std::system_error&) {
        // No thread to be had: this connection is closed unanswered, the next may fare better.
      }
    }
  }
}

}  // namespace tessalin
