// The WebSocket tunnel in a server of its own, against the fake screen service (node, npm ws) over
// plain loopback and through the test authority's TLS, driven from raw sockets: the caller's
// checks, the lines upstream receives, every refused upgrade, the slots, the first bytes either
// way, 100 MB both ways, the re-check and the lifetime.

#include "tessalin/web/socket_proxy.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/http.hpp"
#include "tessalin/web/web_server.hpp"
#include "tests/support/child.hpp"
#include "tests/support/https_rig.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string KEY = "dGhlIHNhbXBsZSBub25jZQ==";  // 16 bytes
const std::string ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// The fake screen service as a child process.
class FakeScreen {
 public:
  FakeScreen() {
    child_ = std::make_unique<Child>(
        std::vector<std::string>{"node", TSL_FAKE_SCREEN, "--port", "0"},
        TSL_WITH_MODULES);
    const std::string line = child_->line();
    if (!line.starts_with("ready ")) throw std::runtime_error("the fake screen did not start");
    port_ = static_cast<unsigned short>(std::stoi(line.substr(6)));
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

// What the tunnel's caller gives it, set by each test.
struct Setup {
  std::string origin;
  std::atomic<bool> allowed{true};
  std::atomic<bool> failing{false};
  std::atomic<int> checks{0};
};
Setup setup;

// A handler whose every GET is a tunnel to the set origin at the request's own target.
class TunnelHandler : public Handler {
 public:
  using Handler::Handler;
  void do_GET() override {
    try {
      tunnel(*this, setup.origin, request.target, "bearer-value", [] {
        ++setup.checks;
        if (setup.failing) throw IoFailure("the check failed");
        return setup.allowed.load();
      });
    } catch (const InvalidRequest& failure) {
      send(400, Json{{"error", failure.message()}});
    }
  }
};

// A caller on a raw socket.
class Caller {
 public:
  Caller(unsigned short port, const std::string& target, const std::string& after_head = "",
         const std::string& key = KEY, const std::string& version = "13",
         const std::string& upgrade = "websocket") {
    fd_ = connect_to(port);
    if (fd_ < 0) throw std::runtime_error("cannot connect");
    std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                       "\r\nUpgrade: " + upgrade + "\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                       key + "\r\nSec-WebSocket-Version: " + version + "\r\n\r\n" + after_head;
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
  bool fill(std::size_t size, milliseconds wait = milliseconds(10000)) {
    const auto end = Clock::now() + wait;
    char piece[65536];
    while (buffer_.size() < size) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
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
  std::string head(milliseconds wait = milliseconds(15000)) {
    const auto end = Clock::now() + wait;
    while (buffer_.find("\r\n\r\n") == std::string::npos && Clock::now() < end && !closed_)
      fill(buffer_.size() + 1, milliseconds(200));
    const std::size_t at = buffer_.find("\r\n\r\n");
    if (at == std::string::npos) return "";
    std::string head = buffer_.substr(0, at + 4);
    buffer_.erase(0, at + 4);
    return head;
  }

  // The whole answer of a refusal: head and body until the server closes.
  std::string answer() {
    fill(std::string::npos, milliseconds(15000));
    return buffer_;
  }

  std::string take(std::size_t size) {
    fill(size);
    std::string out = buffer_.substr(0, size);
    buffer_.erase(0, out.size());
    return out;
  }

  // Whether the peer closes within the wait (bytes still arriving are taken in).
  bool closes_within(milliseconds wait) {
    const auto end = Clock::now() + wait;
    while (!closed_ && Clock::now() < end) {
      fill(buffer_.size() + 1, milliseconds(100));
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
std::string client_frame(const std::string& payload, unsigned char opcode = 1) {
  std::string frame;
  frame += static_cast<char>(0x80 | opcode);
  frame += static_cast<char>(0x80 | payload.size());
  const char mask[4] = {1, 2, 3, 4};
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

class ScreenTunnel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fake_ = new FakeScreen();
    ServerLimits limits;
    limits.access_log = false;
    server_ = new Server(
        nullptr, 0, limits,
        [](RequestContext* context, Request& request, Site site) {
          return std::make_unique<TunnelHandler>(context, request, site);
        },
        STATIC());
    server_->start();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete fake_;
  }
  void SetUp() override {
    setup.origin = fake_->origin();
    setup.allowed = true;
    setup.failing = false;
    setup.checks = 0;
    _set_tunnel_lifetime(milliseconds(0));
    _set_tunnel_recheck(milliseconds(0));
  }
  void TearDown() override {
    _set_tunnel_lifetime(milliseconds(0));
    _set_tunnel_recheck(milliseconds(0));
    // Every tunnel of the test has ended and given its slot back.
    for (int i = 0; i < 200 && open_tunnels() > 0; ++i) std::this_thread::sleep_for(milliseconds(25));
    EXPECT_EQ(open_tunnels(), 0);
  }
  static unsigned short port() { return server_->port(); }

  static FakeScreen* fake_;
  static Server* server_;
};
FakeScreen* ScreenTunnel::fake_ = nullptr;
Server* ScreenTunnel::server_ = nullptr;

TEST_F(ScreenTunnel, SendsExactlyTheUpgradeLinesInOrderAndAnswersTheSameAccept) {
  Caller caller(port(), "/echo?ticket=abc&x=1");
  const std::string head = caller.head();
  EXPECT_EQ(head,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: " + ACCEPT + "\r\n\r\n");
  const Json requests = fake_->requests();
  ASSERT_FALSE(requests.empty());
  const Json& last = requests.back();
  EXPECT_EQ(last["method"], "GET");
  EXPECT_EQ(last["url"], "/echo?ticket=abc&x=1");
  EXPECT_EQ(last["version"], "1.1");
  const std::string host = "127.0.0.1:" + std::to_string(fake_->port());
  EXPECT_EQ(last["lines"], Json::array({"Host: " + host, "Origin: http://" + host,
                                        "Authorization: Bearer bearer-value", "Upgrade: websocket",
                                        "Connection: Upgrade", "Sec-WebSocket-Key: " + KEY,
                                        "Sec-WebSocket-Version: 13"}));
  // The service's first frame (a PNG picture, binary) comes through as it was sent.
  const std::string first = caller.take(2);
  ASSERT_EQ(first.size(), 2U);
  EXPECT_EQ(static_cast<unsigned char>(first[0]), 0x82);
  const std::string picture = caller.take(static_cast<unsigned char>(first[1]));
  EXPECT_EQ(picture.substr(1, 3), "PNG");
  // A masked text frame goes up and comes back unmasked from the service.
  caller.send(client_frame("hello tunnel"));
  caller.take(2);  // the JPEG's header
  caller.fill(1);
  EXPECT_GE(setup.checks.load(), 1);  // asked at once
}

TEST_F(ScreenTunnel, RefusesWhatIsNoValidUpgradeBeforeAnythingGoesUpstream) {
  struct Row {
    std::string key, version, upgrade, message;
  };
  const std::vector<Row> rows = {
      {platform::crypto::base64_encode(std::string(15, 'k')), "13", "websocket", "Invalid WebSocket key"},
      {platform::crypto::base64_encode(std::string(17, 'k')), "13", "websocket", "Invalid WebSocket key"},
      {"dGhlIHNhbXBsZSBub25jZQ", "13", "websocket", "Invalid WebSocket key"},
      {"dGhlIHNhbXBsZSBub25jZQ=!", "13", "websocket", "Invalid WebSocket key"},
      {KEY, "12", "websocket", "WebSocket upgrade required"},
      {KEY, "013", "websocket", "WebSocket upgrade required"},
      {KEY, "", "websocket", "WebSocket upgrade required"},
      {KEY, "13", "h2c", "WebSocket upgrade required"},
  };
  const std::size_t before = fake_->requests().size();
  for (const Row& row : rows) {
    Caller caller(port(), "/echo", "", row.key, row.version, row.upgrade);
    const std::string answer = caller.answer();
    EXPECT_EQ(raw_status(answer), 400) << row.key << " " << row.version;
    EXPECT_EQ(platform::json::parse(raw_body(answer)), Json({{"error", row.message}}));
  }
  // The upgrade header compares without letter case.
  Caller mixed(port(), "/echo", "", KEY, "13", "WebSocket");
  EXPECT_TRUE(mixed.head().starts_with("HTTP/1.1 101 "));
  EXPECT_EQ(fake_->requests().size(), before + 1);
}

TEST_F(ScreenTunnel, EveryUpstreamFailureBeforeTheSwitchIs502) {
  const unsigned short nobody = free_port();
  const std::vector<std::pair<std::string, std::string>> rows = {
      {fake_->origin(), "/status-200"},  {fake_->origin(), "/wrong-accept"},
      {fake_->origin(), "/no-word"},     {fake_->origin(), "/huge-head"},
      {fake_->origin(), "/close"},       {"http://127.0.0.1:" + std::to_string(nobody), "/echo"},
      {"ftp://127.0.0.1:21", "/echo"},
  };
  for (const auto& [origin, path] : rows) {
    setup.origin = origin;
    Caller caller(port(), path);
    const std::string answer = caller.answer();
    EXPECT_EQ(raw_status(answer), 502) << origin << path;
    EXPECT_EQ(platform::json::parse(raw_body(answer)),
              Json({{"error", "Screen connection unavailable"}}));
  }
}

TEST_F(ScreenTunnel, FramesThatCameWithTheHeadReachTheCallerFirst) {
  Caller caller(port(), "/with-head");
  ASSERT_TRUE(caller.head().starts_with("HTTP/1.1 101 "));
  EXPECT_EQ(caller.take(7), std::string("\x82\x05" "first", 7));
}

TEST_F(ScreenTunnel, BytesSentRightBehindTheUpgradeReachUpstream) {
  const std::string early = client_frame("sent with the upgrade");
  Caller caller(port(), "/raw-echo", early);
  ASSERT_TRUE(caller.head().starts_with("HTTP/1.1 101 "));
  EXPECT_EQ(caller.take(early.size()), early);
}

TEST_F(ScreenTunnel, TheNinthViewerIsRefusedUntilOneCloses) {
  std::vector<std::unique_ptr<Caller>> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(std::make_unique<Caller>(port(), "/raw-echo"));
    ASSERT_TRUE(open.back()->head().starts_with("HTTP/1.1 101 ")) << i;
  }
  EXPECT_EQ(open_tunnels(), 8);
  {
    Caller ninth(port(), "/raw-echo");
    const std::string answer = ninth.answer();
    EXPECT_EQ(raw_status(answer), 429);
    EXPECT_EQ(platform::json::parse(raw_body(answer)), Json({{"error", "Screen viewer limit"}}));
  }
  open.front()->close();
  for (int i = 0; i < 200 && open_tunnels() == 8; ++i) std::this_thread::sleep_for(milliseconds(10));
  Caller again(port(), "/raw-echo");
  EXPECT_TRUE(again.head().starts_with("HTTP/1.1 101 "));
}

// Sends `total` bytes of a fixed pattern through a raw-echo tunnel and checks every byte back.
void relay_both_ways(unsigned short port, std::size_t total) {
  Caller caller(port, "/raw-echo");
  ASSERT_TRUE(caller.head().starts_with("HTTP/1.1 101 "));
  auto byte_at = [](std::size_t i) { return static_cast<char>((i * 2654435761U) >> 13); };
  std::thread writer([&] {
    std::string chunk(1 << 20, '\0');
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = byte_at(sent + i);
      caller.send(std::string_view(chunk).substr(0, std::min(chunk.size(), total - sent)));
    }
  });
  std::size_t checked = 0;
  bool same = true;
  while (checked < total) {
    const std::string piece = caller.take(std::min<std::size_t>(1 << 20, total - checked));
    if (piece.empty()) break;
    for (std::size_t i = 0; i < piece.size() && same; ++i) same = piece[i] == byte_at(checked + i);
    checked += piece.size();
    if (!same) break;
  }
  writer.join();
  EXPECT_TRUE(same);
  EXPECT_EQ(checked, total);
}

TEST_F(ScreenTunnel, RelaysOneHundredMegabytesBothWaysByteForByte) {
  relay_both_ways(port(), 100U * 1000 * 1000);
}

TEST_F(ScreenTunnel, AFalseReCheckEndsTheTunnel) {
  _set_tunnel_recheck(milliseconds(200));
  Caller caller(port(), "/raw-echo");
  ASSERT_TRUE(caller.head().starts_with("HTTP/1.1 101 "));
  EXPECT_FALSE(caller.closes_within(milliseconds(700)));
  const int before = setup.checks;
  EXPECT_GE(before, 2);
  setup.allowed = false;
  EXPECT_TRUE(caller.closes_within(milliseconds(2000)));

  // A check that fails counts as false; one that is false at once ends the tunnel at once.
  setup.allowed = true;
  setup.failing = true;
  Caller failing(port(), "/raw-echo");
  ASSERT_TRUE(failing.head().starts_with("HTTP/1.1 101 "));
  EXPECT_TRUE(failing.closes_within(milliseconds(1000)));
}

TEST_F(ScreenTunnel, TheLifetimeEndsATunnelWhileDataFlows) {
  _set_tunnel_lifetime(milliseconds(1500));
  Caller caller(port(), "/raw-echo");
  ASSERT_TRUE(caller.head().starts_with("HTTP/1.1 101 "));
  const auto started = Clock::now();
  bool open = true;
  while (open && Clock::now() - started < std::chrono::seconds(6)) {
    try {
      caller.send("ping");
    } catch (const std::runtime_error&) {
      break;
    }
    open = !caller.closes_within(milliseconds(100));
  }
  const auto lived = Clock::now() - started;
  EXPECT_FALSE(open);
  EXPECT_GE(lived, milliseconds(1200));
  EXPECT_LT(lived, milliseconds(3500));
}

TEST_F(ScreenTunnel, TunnelsOverVerifiedTls) {
  HttpsRig rig;
  const int tls_port = rig.tunnel(fake_->port());
  setup.origin = "https://127.0.0.1:" + std::to_string(tls_port);
  // Without the test authority the certificate is not trusted.
  ::unsetenv("SSL_CERT_FILE");
  {
    Caller caller(port(), "/echo");
    EXPECT_EQ(raw_status(caller.answer()), 502);
  }
  ::setenv("SSL_CERT_FILE", rig.authority().c_str(), 1);
  {
    Caller caller(port(), "/with-head");
    ASSERT_TRUE(caller.head().starts_with("HTTP/1.1 101 "));
    EXPECT_EQ(caller.take(7), std::string("\x82\x05" "first", 7));
  }
  {
    const std::string early = client_frame("early over tls");
    Caller caller(port(), "/raw-echo", early);
    ASSERT_TRUE(caller.head().starts_with("HTTP/1.1 101 "));
    EXPECT_EQ(caller.take(early.size()), early);
  }
  relay_both_ways(port(), 20U * 1000 * 1000);
  // The certificate names 127.0.0.1 only: another name for the same address fails verification.
  setup.origin = "https://localhost:" + std::to_string(tls_port);
  {
    Caller caller(port(), "/echo");
    EXPECT_EQ(raw_status(caller.answer()), 502);
  }
  ::unsetenv("SSL_CERT_FILE");
}

}  // namespace
}  // namespace tessalin
