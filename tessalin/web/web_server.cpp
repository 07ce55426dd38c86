// The loopback server: accepting, the per-connection thread with its time limits, the checks of
// the request head, and writing the answer.

#include "tessalin/web/web_server.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <set>

#include "tessalin/errors.hpp"
#include "tessalin/store/store.hpp"
#include "tessalin/web/web_server_internal.hpp"

namespace tessalin {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int LISTEN_BACKLOG = 1024;
// File descriptors kept free for the routes' own files when the connection cap is sized.
constexpr std::size_t RESERVED_DESCRIPTORS = 64;
constexpr std::size_t MAX_LINGER_BYTES = 64 * 1024 * 1024;
constexpr std::chrono::seconds CLOSE_WAIT{5};
// How long a connection thread waits for another connection before it ends.
constexpr std::chrono::seconds THREAD_KEEP{5};
// Bodies above this size are read and handled a few at a time: each costs about three times its
// size while it is parsed, so many large uploads at once neither exhaust memory nor starve the
// other requests of the processor.
constexpr std::uint64_t LARGE_BODY = 1024 * 1024;
constexpr std::size_t MAX_LARGE_BODIES = 4;

// A connected socket read and written through poll with an absolute deadline, as the synchronous
// stream Beast's parser reads from. A read or write past the deadline fails with
// beast::error::timeout; a shut socket reads as the end of the stream.
class DeadlineSocket {
 public:
  explicit DeadlineSocket(int fd) : fd_(fd) {}

  void expires_at(Clock::time_point deadline) { deadline_ = deadline; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      return receive(buffer.data(), buffer.size(), ec);
    }
    ec = {};
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  std::size_t receive(void* data, std::size_t size, beast::error_code& ec) {
    while (true) {
      if (!wait(POLLIN, ec)) return 0;
      ssize_t n = ::recv(fd_, data, size, 0);
      if (n > 0) {
        ec = {};
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        ec = boost::asio::error::eof;
        return 0;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      ec = beast::error_code(errno, boost::system::system_category());
      return 0;
    }
  }

  // Writes all of `data` or fails.
  // Writes all of `first` and then all of `second`, in one call while the socket takes them.
  bool write_all(std::string_view first, std::string_view second = {}) {
    beast::error_code ec;
    while (!first.empty() || !second.empty()) {
      if (!wait(POLLOUT, ec)) return false;
      iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                        {const_cast<char*>(second.data()), second.size()}};
      msghdr message{};
      message.msg_iov = first.empty() ? parts + 1 : parts;
      message.msg_iovlen = first.empty() ? 1 : 2;
      ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      auto sent = static_cast<std::size_t>(n);
      std::size_t from_first = std::min(sent, first.size());
      first.remove_prefix(from_first);
      second.remove_prefix(sent - from_first);
    }
    return true;
  }

 private:
  bool wait(short events, beast::error_code& ec) {
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = beast::error::timeout;
        return false;
      }
      pollfd entry{fd_, events, 0};
      int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) {
        ec = beast::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  int fd_;
  Clock::time_point deadline_ = Clock::now();
};

void write_log(const std::string& client, const std::string& message) {
  Request request;
  request.client = client;
  Handler logger(nullptr, request, Site{});
  logger.log_message(message);
}

// The peer's address as text; an IPv4 peer of a dual-stack socket shows as its IPv4 form.
std::string peer_address(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = "";
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      ::inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
  }
  return text;
}

// A listening socket on the host and port: the first address the name gives that binds.
int listen_on(const std::string& host, unsigned short port) {
  const std::string where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                            std::to_string(port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  int status = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) throw IoFailure(where + ": " + ::gai_strerror(status));
  int error = EADDRNOTAVAIL;
  int fd = -1;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC, entry->ai_protocol);
    if (fd < 0) {
      error = errno;
      continue;
    }
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (entry->ai_family == AF_INET6) {
      // "::" takes IPv4 peers too, as an operator binding every address expects.
      int no = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
    }
    if (::bind(fd, entry->ai_addr, entry->ai_addrlen) == 0 && ::listen(fd, LISTEN_BACKLOG) == 0)
      break;
    error = errno;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) throw_system_error(error, where);
  return fd;
}

unsigned short bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

// Takes in what the client still sends, for a short while, so that closing does not reset a
// connection whose answer the client has yet to read.
void linger(int fd, std::chrono::milliseconds time) {
  ::shutdown(fd, SHUT_WR);
  DeadlineSocket socket(fd);
  socket.expires_at(Clock::now() + time);
  char sink[16384];
  std::size_t taken = 0;
  beast::error_code ec;
  while (taken < MAX_LINGER_BYTES) {
    std::size_t n = socket.receive(sink, sizeof sink, ec);
    if (ec || n == 0) break;
    taken += n;
  }
}

// Refuses a connection beyond the cap without reading it: a short answer, then close.
void refuse_busy(int fd, const std::string& client, bool log) {
  Response busy = make_response(503, Json{{"error", "Too many connections; try again shortly"}});
  std::string bytes = serialize_head(busy) + busy.body;
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  char sink[16384];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
  if (log) write_log(client, "- 503 " + std::to_string(bytes.size()));
}

// Memory that held request bytes is wiped before it goes back.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const {
    return true;
  }
};

}  // namespace

// The answer's head: the status line and the headers in order. A value holding a line break or
// NUL (which only a hand-edited metadata file could bring) loses those characters, so an answer
// never grows a header nobody wrote.
std::string serialize_head(const Response& response) {
  std::string out = "HTTP/1.0 " + std::to_string(response.status) + " ";
  out += std::string_view(http::obsolete_reason(static_cast<http::status>(response.status)));
  out += "\r\n";
  for (const auto& [name, value] : response.headers) {
    out += name;
    out += ": ";
    for (char c : value) {
      if (c != '\r' && c != '\n' && c != '\0') out += c;
    }
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

// The checks Beast's parser leaves to us: one Content-Length and one Host at most, no
// Transfer-Encoding (every body here is sent with its length), a target that is an absolute path
// with sound percent-encoding and no NUL once decoded.
HeadProblem _check_head(const http::request_parser<http::empty_body>& parser) {
  const auto& head = parser.get();
  if (head.count(http::field::content_length) > 1 || head.count(http::field::host) > 1 ||
      head.count(http::field::transfer_encoding) > 0)
    return HeadProblem::Malformed;
  std::string_view target(head.target().data(), head.target().size());
  if (target.empty() || target.front() != '/') return HeadProblem::Malformed;
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) return HeadProblem::Malformed;
  std::string path = parsed->path();  // decoded
  if (path.find('\0') != std::string::npos) return HeadProblem::Malformed;
  return HeadProblem::None;
}

Request _request_from_head(const http::request_parser<http::empty_body>& parser,
                           std::string client) {
  const auto& head = parser.get();
  Request request;
  request.method = std::string(head.method_string());
  request.target = std::string(head.target());
  request.version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& field : head)
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  request.client = std::move(client);
  return request;
}

struct Server::Shared {
  std::shared_ptr<RequestContext> context;
  Site site;
  ServerLimits limits;
  HandlerFactory factory;
  int listen_fd = -1;
  int wake[2] = {-1, -1};

  std::mutex mutex;
  std::condition_variable idle;  // open connections ended
  std::set<int> open;
  bool closing = false;

  // Connection threads outlive their connection for a while and take the next one, so that a busy
  // server does not pay for a new thread (its stack, its memory maps) per request. Each connection
  // still has one thread to itself from accept to close.
  struct Pending {
    int fd;
    std::string client;
  };
  std::deque<Pending> queue;
  std::condition_variable work;
  std::size_t waiting = 0;       // threads ready for the next connection
  std::size_t threads = 0;       // connection threads alive
  std::size_t large_bodies = 0;  // requests with a body over LARGE_BODY being read or handled
  std::condition_variable large_free;

  void run_thread(Pending first);
  void serve(int fd, std::string client);
  void answer(DeadlineSocket& socket, const std::string& client, const std::string& line,
              Response& response, Handler* handler);
  void finish(int fd);
};

void Server::Shared::run_thread(Pending job) {
  while (true) {
    serve(job.fd, std::move(job.client));
    std::unique_lock<std::mutex> lock(mutex);
    ++waiting;
    work.wait_for(lock, THREAD_KEEP, [&] { return !queue.empty() || closing; });
    --waiting;
    if (queue.empty()) break;
    job = std::move(queue.front());
    queue.pop_front();
  }
  // OpenSSL keeps state per thread (its random generator) that it frees as a thread ends. Freed
  // here, before `close` learns that the thread is done, so that a process ending right after
  // `close` leaves nothing of a connection thread behind.
  OPENSSL_thread_stop();
  std::lock_guard<std::mutex> guard(mutex);
  --threads;
  idle.notify_all();
}

void Server::Shared::finish(int fd) {
  std::lock_guard<std::mutex> guard(mutex);
  open.erase(fd);
  // Closed under the lock, so that `close` never shuts a number the system has handed out again.
  ::close(fd);
  idle.notify_all();
}

void Server::Shared::answer(DeadlineSocket& socket, const std::string& client,
                            const std::string& line, Response& response, Handler* handler) {
  socket.expires_at(Clock::now() + limits.write_time);
  // The body goes out from where it lies: a large answer is never copied on its way.
  if (response.file) {
    // A streamed file: the head, then the file a piece at a time, each piece with its own time.
    std::string piece(1048576, '\0');
    bool open = socket.write_all(serialize_head(response));
    std::uint64_t sent = 0;
    while (open && sent < response.file_size) {
      ssize_t n = ::pread(response.file->get(), piece.data(),
                          std::min<std::uint64_t>(piece.size(), response.file_size - sent),
                          static_cast<off_t>(sent));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the file shrank: the client sees a short body and fails
      socket.expires_at(Clock::now() + limits.write_time);
      open = socket.write_all(std::string_view(piece.data(), static_cast<std::size_t>(n)));
      sent += static_cast<std::uint64_t>(n);
    }
    response.file.reset();
  } else {
    socket.write_all(serialize_head(response), response.content());
  }
  if (response.secret) OPENSSL_cleanse(response.body.data(), response.body.size());
  if (!limits.access_log) return;
  std::string message = "\"" + line + "\" " + std::to_string(response.status) + " " +
                        std::to_string(response.content().size());
  if (handler) {
    handler->log_message(message);
  } else {
    write_log(client, message);
  }
}

void Server::Shared::serve(int fd, std::string client) {
  DeadlineSocket socket(fd);
  try {
    socket.expires_at(Clock::now() + limits.head_time);
    // Heads carry cookies and a body's first bytes may carry a passphrase.
    beast::basic_flat_buffer<WipingAllocator<char>> buffer;
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits.max_head_bytes));
    // The body is never read by the parser: each route bounds it before reading it itself.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    http::read_header(socket, buffer, parser, ec);

    bool unread_input = true;
    if (ec == http::error::header_limit) {
      Response refusal = make_response(431, Json{{"error", "Request header fields too large"}});
      answer(socket, client, "-", refusal, nullptr);
    } else if (ec && (ec == beast::error::timeout || ec == http::error::end_of_stream ||
                      ec == http::error::partial_message || ec == boost::asio::error::eof ||
                      ec.category() == boost::system::system_category())) {
      // Silent, slow or gone: nothing to answer.
      unread_input = false;
    } else if (ec || _check_head(parser) != HeadProblem::None) {
      Response refusal = make_response(400, Json{{"error", "Malformed HTTP request"}});
      answer(socket, client, "-", refusal, nullptr);
    } else {
      const auto& head = parser.get();
      Request request = _request_from_head(parser, client);

      const std::uint64_t declared = parser.content_length().value_or(0);
      std::uint64_t consumed = 0;
      bool body_started = false;
      const bool expects_continue =
          head.version() == 11 && beast::iequals(head[http::field::expect], "100-continue");
      bool large_slot = false;
      auto release_slot = [&] {
        if (!large_slot) return;
        std::lock_guard<std::mutex> guard(mutex);
        --large_bodies;
        large_slot = false;
        large_free.notify_one();
      };
      struct Release {
        std::function<void()> release;
        ~Release() { release(); }
      } release_at_end{release_slot};
      request.read_body = [&](std::size_t size) {
        if (size > declared - consumed) throw InvalidRequest("Invalid payload size");
        if (!body_started) {
          body_started = true;
          auto body_time = limits.body_time + std::chrono::seconds(declared / limits.body_rate);
          if (declared > LARGE_BODY) {
            std::unique_lock<std::mutex> lock(mutex);
            if (!large_free.wait_for(lock, body_time,
                                     [&] { return large_bodies < MAX_LARGE_BODIES || closing; }) ||
                closing)
              throw IoFailure("The server is busy with other large requests");
            ++large_bodies;
            large_slot = true;
          }
          socket.expires_at(Clock::now() + body_time);
          if (expects_continue && !socket.write_all("HTTP/1.1 100 Continue\r\n\r\n"))
            throw IoFailure("The client went away");
        }
        std::string body(size, '\0');
        // Bytes that arrived with the head come first.
        std::size_t filled = std::min(size, buffer.size());
        std::memcpy(body.data(), buffer.data().data(), filled);
        buffer.consume(filled);
        while (filled < size) {
          beast::error_code read_error;
          filled += socket.receive(body.data() + filled, size - filled, read_error);
          if (read_error) {
            OPENSSL_cleanse(body.data(), body.size());
            throw IoFailure("The request body was not received in time");
          }
        }
        consumed += size;
        return body;
      };

      request.socket = fd;
      request.write = [&](std::string_view bytes) {
        request.taken = true;
        socket.expires_at(Clock::now() + limits.write_time);
        return socket.write_all(bytes);
      };
      request.take_unread = [&] {
        std::string early = beast::buffers_to_string(buffer.data());
        buffer.consume(buffer.size());
        return early;
      };
      std::unique_ptr<Handler> handler =
          factory ? factory(context.get(), request, site)
                  : std::make_unique<Handler>(context.get(), request, site);
      handler->handle();
      release_slot();
      const std::string line = request.method + " " + request.target + " " + request.version;
      if (request.taken) {
        // The route wrote on the connection itself (a tunnel that switched protocols and has
        // ended, an answer passed on as it came; both logged as 101): nothing more is written or
        // read.
        if (limits.access_log) handler->log_message("\"" + line + "\" 101 -");
        unread_input = false;
      } else {
        answer(socket, client, line, handler->response, handler.get());
        unread_input = consumed < declared || buffer.size() > 0;
      }
    }
    if (unread_input) linger(fd, limits.linger_time);
  } catch (const std::exception& failure) {
    // Nothing may leave a connection thread; the connection simply ends.
    if (limits.access_log) write_log(client, std::string("Connection failed: ") + failure.what());
  }
  finish(fd);
}

Server::Server(std::shared_ptr<RequestContext> context, unsigned short port, ServerLimits limits,
               HandlerFactory factory, std::filesystem::path static_folder,
               const std::string& host)
    : context(std::move(context)), shared_(std::make_shared<Shared>()) {
  shared_->context = this->context;
  shared_->limits = limits;
  shared_->factory = std::move(factory);
  shared_->site.static_folder = std::move(static_folder);

  // The cap leaves room for the routes' own files under the process's descriptor limit.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
      files.rlim_cur > RESERVED_DESCRIPTORS * 2) {
    shared_->limits.max_connections = std::min<std::size_t>(shared_->limits.max_connections,
                                                            files.rlim_cur - RESERVED_DESCRIPTORS);
  }

  const int fd = listen_on(host, port);
  shared_->listen_fd = fd;
  shared_->site.port = bound_port(fd);
  if (::pipe2(shared_->wake, O_CLOEXEC) != 0) {
    int error = errno;
    ::close(fd);
    throw_system_error(error, "pipe");
  }
}

Server::~Server() { close(); }

unsigned short Server::port() const { return shared_->site.port; }

std::size_t Server::connections() const {
  std::lock_guard<std::mutex> guard(shared_->mutex);
  return shared_->open.size();
}

void Server::start() {
  if (acceptor_.joinable() || closed_) return;
  std::shared_ptr<Shared> shared = shared_;
  acceptor_ = std::thread([shared] {
    while (true) {
      pollfd entries[2] = {{shared->listen_fd, POLLIN, 0}, {shared->wake[0], POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (entries[1].revents) return;
      sockaddr_storage address{};
      socklen_t length = sizeof address;
      int fd = ::accept4(shared->listen_fd, reinterpret_cast<sockaddr*>(&address), &length,
                         SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: give the open connections a moment to end instead of spinning.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      std::string client = peer_address(address);
      bool refused = false, handed = false;
      {
        std::lock_guard<std::mutex> guard(shared->mutex);
        if (shared->closing || shared->open.size() >= shared->limits.max_connections) {
          refused = true;
        } else {
          shared->open.insert(fd);
          if (shared->waiting > shared->queue.size()) {
            shared->queue.push_back({fd, client});
            shared->work.notify_one();
            handed = true;
          } else {
            ++shared->threads;
          }
        }
      }
      if (refused) {
        refuse_busy(fd, client, shared->limits.access_log);
        continue;
      }
      if (handed) continue;
      try {
        std::thread([shared, fd, client] { shared->run_thread({fd, client}); }).detach();
      } catch (const std::system_error&) {
        {
          std::lock_guard<std::mutex> guard(shared->mutex);
          shared->open.erase(fd);
          --shared->threads;
        }
        refuse_busy(fd, client, shared->limits.access_log);
      }
    }
  });
}

void Server::close() {
  if (closed_) return;
  closed_ = true;
  // The owner's secrets end first, whatever happens to the sockets after.
  try {
    if (context) end_secrets(*context);
  } catch (const std::exception& failure) {
    write_log("-", std::string("Locking the secure vault failed: ") + failure.what());
  }
  if (acceptor_.joinable()) {
    char byte = 1;
    if (::write(shared_->wake[1], &byte, 1) < 0) {
      // The pipe cannot be full: one byte is ever written.
    }
    acceptor_.join();
  }
  ::close(shared_->listen_fd);
  ::close(shared_->wake[0]);
  ::close(shared_->wake[1]);
  std::unique_lock<std::mutex> lock(shared_->mutex);
  shared_->closing = true;
  shared_->work.notify_all();
  shared_->large_free.notify_all();
  for (int fd : shared_->open) ::shutdown(fd, SHUT_RDWR);
  shared_->idle.wait_for(lock, CLOSE_WAIT,
                         [&] { return shared_->open.empty() && shared_->threads == 0; });
}

std::unique_ptr<Server> create_server(Store& store, unsigned short port) {
  return std::make_unique<Server>(create_context(store), port);
}

void _prepare_serving() {
  // The signals wait for the main thread; every thread started from here on inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // Room for many connections: the soft descriptor limit goes up to the hard one.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur =
        files.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(files.rlim_max, 65536);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

void _wait_for_stop() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  int received = 0;
  while (sigwait(&stop, &received) != 0) {
  }
}

int run(Store& store, unsigned short port) {
  _prepare_serving();
  auto server = create_server(store, port);
  std::string line = "TSL interface: http://127.0.0.1:" + std::to_string(server->port()) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  server->start();
  _wait_for_stop();
  server->close();
  return 0;
}

}  // namespace tessalin
