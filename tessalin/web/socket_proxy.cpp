// The WebSocket tunnel: the caller's checks, the process-wide slots, the upstream connection (TCP,
// or TLS through OpenSSL with the host verified), the opening handshake, and the relay.

#include "tessalin/web/socket_proxy.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/web/web.hpp"

namespace tessalin {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using platform::crypto::base64_decode;
using platform::crypto::base64_encode;
using platform::crypto::sha1;

constexpr int SLOTS = 8;
constexpr milliseconds CONNECT_TIME{10000};
constexpr milliseconds BLOCKED_TIME{10000};
constexpr milliseconds READY_WAIT{1000};
constexpr std::size_t HEAD_PIECE = 4096;
constexpr std::size_t MAX_HEAD = 20000;
constexpr std::size_t RELAY_READ = 65536;
constexpr milliseconds DEFAULT_LIFETIME{1800 * 1000};
constexpr milliseconds DEFAULT_RECHECK{5000};
// The longest one permission check may take; one that has not answered by then counts as false.
constexpr milliseconds CHECK_LIMIT{5000};
// How often the relay looks whether a running check has answered.
constexpr milliseconds CHECK_TICK{10};
constexpr const char* HANDSHAKE = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::atomic<int> open_slots{0};
std::atomic<long long> lifetime_ms{DEFAULT_LIFETIME.count()};
std::atomic<long long> recheck_ms{DEFAULT_RECHECK.count()};

// A failure of the upstream connection before or after the switch; its text stays inside.
struct Broken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One of the process's tunnel slots, taken without waiting and given back on every way out.
class Slot {
 public:
  Slot() {
    int now = open_slots.load();
    while (now < SLOTS && !open_slots.compare_exchange_weak(now, now + 1)) {
    }
    held_ = now < SLOTS;
  }
  ~Slot() {
    if (held_) --open_slots;
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

int remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

// Waits until the descriptor is ready for `events` or the deadline passes (Broken).
void wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const int left = remaining(deadline);
    if (left == 0) throw Broken("timed out");
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, left);
    if (ready > 0) return;
    if (ready < 0 && errno != EINTR) throw Broken("poll failed");
  }
}

// Writes all of `data` to a plain socket, each blocked wait at most BLOCKED_TIME.
void send_plain(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      wait_for(fd, POLLOUT, Clock::now() + BLOCKED_TIME);
      continue;
    }
    throw Broken("send failed");
  }
}

// The upstream connection: a TCP socket, with TLS over it for "https". Non-blocking throughout;
// every wait is bounded.
class Upstream {
 public:
  Upstream() = default;
  ~Upstream() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  Upstream(const Upstream&) = delete;
  Upstream& operator=(const Upstream&) = delete;

  int fd() const { return fd_; }
  // Decrypted bytes are waiting inside TLS: ready without the socket being readable.
  bool buffered() const { return ssl_ && SSL_pending(ssl_) > 0; }

  void connect(const std::string& host, const std::string& port, bool tls,
               Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found)
      throw Broken("unknown host");
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, ::freeaddrinfo);
    for (addrinfo* entry = found; entry && fd_ < 0; entry = entry->ai_next) {
      int fd = ::socket(entry->ai_family, entry->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                        entry->ai_protocol);
      if (fd < 0) continue;
      if (::connect(fd, entry->ai_addr, entry->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
          ::close(fd);
          continue;
        }
        try {
          wait_for(fd, POLLOUT, deadline);
        } catch (const Broken&) {
          ::close(fd);
          throw;
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
          ::close(fd);
          continue;
        }
      }
      fd_ = fd;
    }
    if (fd_ < 0) throw Broken("connect failed");
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (tls) start_tls(host, deadline);
  }

  // Reads what is there, up to `size` bytes, without waiting: nullopt when nothing is ready yet,
  // 0 when the upstream closed.
  std::optional<std::size_t> try_read(char* data, std::size_t size) {
    if (!ssl_) {
      const ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return 0;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
      throw Broken("receive failed");
    }
    ERR_clear_error();
    const int n = SSL_read(ssl_, data, static_cast<int>(size));
    if (n > 0) return static_cast<std::size_t>(n);
    const int error = SSL_get_error(ssl_, n);
    if (error == SSL_ERROR_WANT_READ) return std::nullopt;
    if (error == SSL_ERROR_WANT_WRITE) {
      wait_for(fd_, POLLOUT, Clock::now() + BLOCKED_TIME);
      return std::nullopt;
    }
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    throw Broken("TLS receive failed");
  }

  // Reads up to `size` bytes, waiting at most until the deadline; 0 when the upstream closed.
  std::size_t read(char* data, std::size_t size, Clock::time_point deadline) {
    while (true) {
      if (auto n = try_read(data, size)) return *n;
      wait_for(fd_, POLLIN, deadline);
    }
  }

  // Writes what the connection takes now, without waiting: the bytes written (0 when it takes
  // none yet). `want_read` tells that TLS needs the socket readable before it can go on.
  std::size_t try_write(std::string_view data, bool& want_read) {
    want_read = false;
    if (!ssl_) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
      throw Broken("send failed");
    }
    ERR_clear_error();
    const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
    if (n > 0) return static_cast<std::size_t>(n);
    const int error = SSL_get_error(ssl_, n);
    if (error == SSL_ERROR_WANT_WRITE) return 0;
    if (error == SSL_ERROR_WANT_READ) {
      want_read = true;
      return 0;
    }
    throw Broken("TLS send failed");
  }

  void write(std::string_view data) {
    if (!ssl_) return send_plain(fd_, data);
    while (!data.empty()) {
      ERR_clear_error();
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const int error = SSL_get_error(ssl_, n);
      if (error == SSL_ERROR_WANT_WRITE) {
        wait_for(fd_, POLLOUT, Clock::now() + BLOCKED_TIME);
      } else if (error == SSL_ERROR_WANT_READ) {
        wait_for(fd_, POLLIN, Clock::now() + BLOCKED_TIME);
      } else {
        throw Broken("TLS send failed");
      }
    }
  }

 private:
  void start_tls(const std::string& host, Clock::time_point deadline) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) throw Broken("TLS unavailable");
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // SSL_CERT_FILE names the trusted authorities when set, as for every other client here.
    const char* authorities = std::getenv("SSL_CERT_FILE");
    const int loaded = authorities && *authorities
                           ? SSL_CTX_load_verify_locations(ctx_, authorities, nullptr)
                           : SSL_CTX_set_default_verify_paths(ctx_);
    if (loaded != 1) throw Broken("no trusted authorities");
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) throw Broken("TLS unavailable");
    in6_addr v6{};
    in_addr v4{};
    const bool literal = ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
                         ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
    if (literal) {
      if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) != 1)
        throw Broken("TLS unavailable");
    } else {
      SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl_, host.c_str()) != 1 ||
          SSL_set_tlsext_host_name(ssl_, host.c_str()) != 1)
        throw Broken("TLS unavailable");
    }
    while (true) {
      ERR_clear_error();
      const int done = SSL_connect(ssl_);
      if (done == 1) break;
      const int error = SSL_get_error(ssl_, done);
      if (error == SSL_ERROR_WANT_READ) {
        wait_for(fd_, POLLIN, deadline);
      } else if (error == SSL_ERROR_WANT_WRITE) {
        wait_for(fd_, POLLOUT, deadline);
      } else {
        throw Broken("TLS handshake failed");
      }
    }
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Latin-1 bytes as UTF-8 text, so every byte of the head stands for one character.
std::string latin1(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    if (c < 0x80) {
      out += byte;
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

struct Head {
  std::string status;  // the status line's second word, "" when it has none
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, later wins

  std::optional<std::string> header(std::string_view name) const {
    std::optional<std::string> found;
    for (const auto& [key, value] : headers)
      if (key == name) found = value;
    return found;
  }
};

Head parse_head(std::string_view raw) {
  const std::string text = latin1(raw);
  Head head;
  std::string_view rest(text);
  bool first = true;
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    if (first) {
      first = false;
      std::string_view words = line;
      while (!words.empty() && words.front() == ' ') words.remove_prefix(1);
      const std::size_t gap = words.find(' ');
      if (gap != std::string_view::npos) {
        std::string_view second = words.substr(gap);
        while (!second.empty() && second.front() == ' ') second.remove_prefix(1);
        head.status = std::string(second.substr(0, second.find(' ')));
      }
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    head.headers.emplace_back(lower(trim(line.substr(0, colon))),
                              std::string(trim(line.substr(colon + 1))));
  }
  return head;
}

// The upstream's answer read so far: nullopt while its head has not ended, the bytes behind the
// head for a 101 with the expected accept value; Broken for anything else.
std::optional<std::string> judge_head(std::string_view data, std::string_view accept) {
  const std::size_t end = data.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    if (data.size() > MAX_HEAD) throw Broken("Invalid screen upgrade");
    return std::nullopt;
  }
  if (end > MAX_HEAD) throw Broken("Invalid screen upgrade");
  const Head head = parse_head(data.substr(0, end));
  if (head.status != "101" || head.header("sec-websocket-accept") != accept)
    throw Broken("Screen upgrade refused");
  return std::string(data.substr(end + 4));
}

// Strict Base64 of exactly 16 bytes.
bool valid_key(std::string_view key) {
  if (key.size() != 24) return false;
  const auto bytes = base64_decode(key);
  return bytes && bytes->size() == 16;
}

// One permission check at a time, run on a thread of its own so that a slow check (a server
// asked over the network) never holds the relay up. The relay asks `answer` as it goes; the
// destructor waits for a running check to end, so the check may use whatever its caller owns
// until the tunnel returns.
class Recheck {
 public:
  explicit Recheck(const std::function<bool()>& check) : check_(check) {}
  ~Recheck() {
    if (worker_.joinable()) worker_.join();
  }
  Recheck(const Recheck&) = delete;
  Recheck& operator=(const Recheck&) = delete;

  bool running() const { return worker_.joinable(); }
  Clock::time_point started() const { return started_; }

  // False when no thread could be started: the check counts as failed.
  bool start() {
    state_ = PENDING;
    started_ = Clock::now();
    try {
      worker_ = std::thread([this] {
        bool allowed = false;
        try {
          allowed = check_();
        } catch (...) {
          allowed = false;
        }
        state_ = allowed ? ALLOWED : REFUSED;
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // nullopt while the running check has not answered; once it has, its answer (the thread is
  // joined and the next check may start).
  std::optional<bool> answer() {
    const int state = state_.load();
    if (state == PENDING) return std::nullopt;
    worker_.join();
    return state == ALLOWED;
  }

 private:
  static constexpr int PENDING = 0, ALLOWED = 1, REFUSED = 2;
  const std::function<bool()>& check_;
  std::atomic<int> state_{PENDING};
  Clock::time_point started_{};
  std::thread worker_;
};

// The relay. Each direction holds at most one read (64 KiB) that its destination has not taken
// yet; while it does, that source is not read, so neither side can make the tunnel buffer more,
// and a destination that takes nothing for 10 seconds ends the tunnel. Writes never block, so a
// peer that only writes while it is read (an echo behind TLS) cannot lock the two directions.
void relay(Upstream& upstream, int caller, const std::function<bool()>& still_allowed,
           Clock::time_point started) {
  const milliseconds lifetime{lifetime_ms.load()};
  const milliseconds period{recheck_ms.load()};
  const Clock::time_point end = started + lifetime;
  Clock::time_point next_check;
  std::string up(RELAY_READ, '\0'), down(RELAY_READ, '\0');  // caller->upstream, upstream->caller
  std::string_view up_left, down_left;  // bytes read and not yet written
  Clock::time_point up_since{}, down_since{};
  bool up_wants_read = false;
  Recheck check(still_allowed);
  // Declared after the check, so it runs first: when the tunnel ends while a check still runs,
  // both peers see the end at once rather than when the check returns.
  struct Hangup {
    Recheck& check;
    int caller, upstream;
    ~Hangup() {
      if (!check.running()) return;
      ::shutdown(caller, SHUT_RDWR);
      ::shutdown(upstream, SHUT_RDWR);
    }
  } hangup{check, caller, upstream.fd()};
  // The first check comes at once, and nothing is relayed before it has said yes.
  if (!check.start()) return;
  next_check = check.started() + period;
  while (true) {
    if (const auto allowed = check.answer()) {
      if (!*allowed) return;
      break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= end || now - check.started() >= CHECK_LIMIT) return;
    std::this_thread::sleep_for(milliseconds(1));
  }
  while (true) {
    const Clock::time_point now = Clock::now();
    if (now >= end) return;
    if (check.running()) {
      if (const auto allowed = check.answer()) {
        if (!*allowed) return;
      } else if (now - check.started() >= CHECK_LIMIT) {
        return;
      }
    }
    if (!check.running() && now >= next_check) {
      if (!check.start()) return;
      next_check = now + period;
    }
    // What is waiting goes out as far as each side takes it.
    if (!down_left.empty()) {
      const ssize_t n = ::send(caller, down_left.data(), down_left.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      if (n > 0) {
        down_left.remove_prefix(static_cast<std::size_t>(n));
        down_since = Clock::now();
      }
    }
    if (!up_left.empty()) {
      const std::size_t n = upstream.try_write(up_left, up_wants_read);
      if (n > 0) {
        up_left.remove_prefix(n);
        up_since = Clock::now();
      }
    }
    const Clock::time_point stalled = Clock::now() - BLOCKED_TIME;
    if ((!down_left.empty() && down_since < stalled) || (!up_left.empty() && up_since < stalled))
      return;

    bool upstream_ready = down_left.empty() && upstream.buffered();
    bool caller_ready = false;
    if (!upstream_ready) {
      // While a check runs its answer is looked for every few milliseconds; otherwise the wait
      // ends at the next check.
      const Clock::time_point wake = check.running()
                                         ? Clock::now() + CHECK_TICK
                                         : std::min(Clock::now() + READY_WAIT, next_check);
      const Clock::time_point until = std::min(wake, end);
      const short up_events = static_cast<short>((down_left.empty() || up_wants_read ? POLLIN : 0) |
                                                 (up_left.empty() ? 0 : POLLOUT));
      const short caller_events = static_cast<short>((up_left.empty() ? POLLIN : 0) |
                                                     (down_left.empty() ? 0 : POLLOUT));
      pollfd entries[2] = {{upstream.fd(), up_events, 0}, {caller, caller_events, 0}};
      const int ready = ::poll(entries, 2, remaining(until));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if ((entries[0].revents | entries[1].revents) & (POLLERR | POLLNVAL)) return;
      // A side that hung up while it is not read from is gone for good.
      if ((entries[1].revents & POLLHUP) && !(caller_events & POLLIN)) return;
      if ((entries[0].revents & POLLHUP) && !(up_events & POLLIN)) return;
      upstream_ready = down_left.empty() && (entries[0].revents & (POLLIN | POLLHUP));
      caller_ready = up_left.empty() && (entries[1].revents & (POLLIN | POLLHUP));
    }
    if (caller_ready) {
      const ssize_t n = ::recv(caller, up.data(), up.size(), MSG_DONTWAIT);
      if (n == 0) return;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
      if (n > 0) {
        up_left = std::string_view(up.data(), static_cast<std::size_t>(n));
        up_since = Clock::now();
      }
    }
    if (upstream_ready) {
      const auto n = upstream.try_read(down.data(), down.size());
      if (n && *n == 0) return;
      if (n) {
        down_left = std::string_view(down.data(), *n);
        down_since = Clock::now();
      }
    }
  }
}

}  // namespace

int open_tunnels() { return open_slots.load(); }

UpstreamHead _judge_upstream_head(std::string_view data, std::string_view accept) {
  UpstreamHead judged;
  try {
    auto tail = judge_head(data, accept);
    if (tail) {
      judged.outcome = UpstreamHead::switched;
      judged.tail = std::move(*tail);
    }
  } catch (const Broken&) {
    judged.outcome = UpstreamHead::refused;
  }
  return judged;
}

void _set_tunnel_lifetime(milliseconds lifetime) {
  lifetime_ms = lifetime.count() > 0 ? lifetime.count() : DEFAULT_LIFETIME.count();
}

void _set_tunnel_recheck(milliseconds period) {
  recheck_ms = period.count() > 0 ? period.count() : DEFAULT_RECHECK.count();
}

void tunnel(Handler& handler, std::string_view origin, std::string_view path,
            std::string_view bearer, const std::function<bool()>& still_allowed) {
  Request& request = handler.request;
  const std::string upgrade = lower(request.header("Upgrade").value_or(""));
  if (upgrade != "websocket" || request.header("Sec-WebSocket-Version").value_or("") != "13")
    throw InvalidRequest("WebSocket upgrade required");
  const std::string key(request.header("Sec-WebSocket-Key").value_or(""));
  if (!valid_key(key)) throw InvalidRequest("Invalid WebSocket key");

  Slot slot;
  if (!slot.held()) {
    handler.send(429, Json{{"error", "Screen viewer limit"}});
    return;
  }
  const Clock::time_point started = Clock::now();
  const std::string accept = base64_encode(sha1(key + HANDSHAKE));
  Upstream upstream;
  try {
    if (request.socket < 0) throw Broken("no connection to take over");
    auto url = boost::urls::parse_absolute_uri(origin);
    if (!url || (url->scheme() != "http" && url->scheme() != "https") || url->host().empty())
      throw Broken("invalid origin");
    const bool tls = url->scheme() == "https";
    const std::string host = url->host_address();
    const std::string port = url->has_port() ? std::string(url->port()) : (tls ? "443" : "80");
    const std::string host_and_port(url->encoded_host_and_port());
    upstream.connect(host, port, tls, started + CONNECT_TIME);

    std::string lines;
    lines.append("GET ").append(path).append(" HTTP/1.1\r\n");
    lines.append("Host: ").append(host_and_port).append("\r\n");
    lines.append("Origin: ").append(origin).append("\r\n");
    lines.append("Authorization: Bearer ").append(bearer).append("\r\n");
    lines.append("Upgrade: websocket\r\n");
    lines.append("Connection: Upgrade\r\n");
    lines.append("Sec-WebSocket-Key: ").append(key).append("\r\n");
    lines.append("Sec-WebSocket-Version: 13\r\n\r\n");
    upstream.write(lines);
    OPENSSL_cleanse(lines.data(), lines.size());

    std::string data;
    std::optional<std::string> judged;
    char piece[HEAD_PIECE];
    while (!(judged = judge_head(data, accept))) {
      const std::size_t n = upstream.read(piece, sizeof piece, Clock::now() + BLOCKED_TIME);
      if (n == 0) throw Broken("Screen connection ended");
      data.append(piece, n);
    }
    const std::string tail = std::move(*judged);

    // The switch: the answer goes out raw, as HTTP/1.1, and the connection is the tunnel's now.
    const int caller = request.socket;
    request.taken = true;
    handler.response.status = 101;
    try {
      send_plain(caller, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                             accept + "\r\n\r\n");
      if (!tail.empty()) send_plain(caller, tail);
      // What the caller sent right behind its upgrade request goes upstream first.
      if (request.take_unread) {
        std::string early = request.take_unread();
        if (!early.empty()) upstream.write(early);
      }
      relay(upstream, caller, still_allowed, started);
    } catch (const Broken&) {
      // After the switch a failure simply ends the tunnel.
    }
  } catch (const Broken&) {
    if (!request.taken) handler.send(502, Json{{"error", "Screen connection unavailable"}});
  }
}

}  // namespace tessalin
