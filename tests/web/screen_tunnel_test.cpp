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
#include "tests/web/screen_support.hpp"

namespace tessalin {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// RFC 6455 derives this accept value from this key, so a tunnel's answer can be compared with a
// fixed string.
const std::string& KEY = SCREEN_KEY;
const std::string& ACCEPT = SCREEN_ACCEPT;

// What the tunnel's caller gives it, set by each test.
struct Setup {
  // A plain string that the handler reads while it opens a tunnel, so a test sets it before its
  // caller connects. The fields below are atomic because a test changes or reads them while a
  // running tunnel may call the check.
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
      // The count goes up before the check can throw, so failed checks are counted too. Only
      // InvalidRequest becomes an answer in this handler; the 502 and 429 that tests expect are
      // not made here.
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

class ScreenTunnel : public ::testing::Test {
 protected:
  // One service and one server are shared by the suite. The service's list of requests therefore
  // grows from test to test, and tests look at its last entry or at the difference between two
  // counts.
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
    // The server goes first, so the service upstream outlives it.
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
  // The callers are locals of the test body, so their sockets are closed by now, but the server
  // needs a moment to notice. The wait is up to 200 * 25 ms = 5 s; a slot still held would count
  // against the next test's eight.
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
  // Comparing the whole array checks order, spelling and that no line is added. The caller sent
  // its own Host with the server's port and neither Origin nor Authorization, so the first three
  // lines must come from the tunnel.
  EXPECT_EQ(last["lines"], Json::array({"Host: " + host, "Origin: http://" + host,
                                        "Authorization: Bearer bearer-value", "Upgrade: websocket",
                                        "Connection: Upgrade", "Sec-WebSocket-Key: " + KEY,
                                        "Sec-WebSocket-Version: 13"}));
  // The service's first frame (a PNG picture, binary) comes through as it was sent.
  const std::string first = caller.take(2);
  ASSERT_EQ(first.size(), 2U);
  EXPECT_EQ(static_cast<unsigned char>(first[0]), 0x82);
  // A server's frame has no mask bit, so for a payload below 126 bytes the second byte is the
  // length itself.
  const std::string picture = caller.take(static_cast<unsigned char>(first[1]));
  // A PNG file starts with the byte 0x89, hence the offset of 1.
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
  // A right key is 16 bytes, 24 characters in base64. 15 bytes give 20 characters, but 17 give 24
  // as well, so that row passes a test of text length and fails only on the decoded size. The next
  // two lack the padding or end in a character outside the alphabet. "013" shows that the version
  // is compared as text, not as a number.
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
    // raw_status knows only HTTP/1.0 answers and gives 0 for the tunnel's "HTTP/1.1 101", so an
    // accepted upgrade cannot pass for a refusal.
    EXPECT_EQ(raw_status(answer), 400) << row.key << " " << row.version;
    EXPECT_EQ(platform::json::parse(raw_body(answer)), Json({{"error", row.message}}));
  }
  // The upgrade header compares without letter case.
  Caller mixed(port(), "/echo", "", KEY, "13", "WebSocket");
  EXPECT_TRUE(mixed.head().starts_with("HTTP/1.1 101 "));
  // Eight refusals and one accepted upgrade may add just one request upstream.
  EXPECT_EQ(fake_->requests().size(), before + 1);
}

TEST_F(ScreenTunnel, EveryUpstreamFailureBeforeTheSwitchIs502) {
  const unsigned short nobody = free_port();
  // Five rows reach the service and differ by path, one names a port picked to have no listener,
  // and one has a scheme other than http and https. The caller gets the same message for each, so
  // the cause stays hidden from it.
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
  // 0x82 is a final binary frame and 0x05 its length: 2 + 5 = 7 bytes. The literal is split
  // because the f of "first" is a hex digit and would be read into the \x05 escape.
  EXPECT_EQ(caller.take(7), std::string("\x82\x05" "first", 7));
}

TEST_F(ScreenTunnel, BytesSentRightBehindTheUpgradeReachUpstream) {
  const std::string early = client_frame("sent with the upgrade");
  // The constructor sends head and frame as one piece, so the server may read the frame along with
  // the head and must still pass it on. This path echoes raw bytes, so the frame returns with its
  // mask.
  Caller caller(port(), "/raw-echo", early);
  ASSERT_TRUE(caller.head().starts_with("HTTP/1.1 101 "));
  EXPECT_EQ(caller.take(early.size()), early);
}

TEST_F(ScreenTunnel, TheNinthViewerIsRefusedUntilOneCloses) {
  // Keeps the callers alive, since a destroyed caller closes its socket and gives up its slot.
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
  // The slot is freed only once the server sees the close, so this polls for up to 200 * 10 ms = 2
  // s.
  for (int i = 0; i < 200 && open_tunnels() == 8; ++i) std::this_thread::sleep_for(milliseconds(10));
  Caller again(port(), "/raw-echo");
  EXPECT_TRUE(again.head().starts_with("HTTP/1.1 101 "));
}

// Sends `total` bytes of a fixed pattern through a raw-echo tunnel and checks every byte back.
void relay_both_ways(unsigned short port, std::size_t total) {
  Caller caller(port, "/raw-echo");
  ASSERT_TRUE(caller.head().starts_with("HTTP/1.1 101 "));
  // Each byte depends on its position (0, 187, 119 for the first three), so lost, repeated or
  // swapped stretches show up as a mismatch.
  auto byte_at = [](std::size_t i) { return static_cast<char>((i * 2654435761U) >> 13); };
  // Sending needs its own thread: without a reader the echoed bytes would fill the socket buffers
  // and block the sends. It holds the caller by reference, so it is joined before the function
  // returns.
  std::thread writer([&] {
    std::string chunk(1 << 20, '\0');
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = byte_at(sent + i);
      // Cuts the last chunk: of 100,000,000 bytes, 95 full chunks leave 385,280 for the 96th.
      caller.send(std::string_view(chunk).substr(0, std::min(chunk.size(), total - sent)));
    }
  });
  std::size_t checked = 0;
  bool same = true;
  while (checked < total) {
    // May return less than asked when the wait ends or the peer closes; an empty piece ends the
    // loop.
    const std::string piece = caller.take(std::min<std::size_t>(1 << 20, total - checked));
    if (piece.empty()) break;
    for (std::size_t i = 0; i < piece.size() && same; ++i) same = piece[i] == byte_at(checked + i);
    checked += piece.size();
    if (!same) break;
  }
  writer.join();
  EXPECT_TRUE(same);
  // A stream that stops early leaves `same` true, so the count is needed too.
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
  // One check at the start and one each 200 ms would make about four in 700 ms; asking for two
  // leaves room for a slow machine.
  EXPECT_GE(before, 2);
  setup.allowed = false;
  EXPECT_TRUE(caller.closes_within(milliseconds(2000)));

  // A check that fails counts as false; one that is false at once ends the tunnel at once.
  setup.allowed = true;
  // With `allowed` true again, only the thrown failure can end this tunnel. The caller still gets
  // its 101 first.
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
  // The limit of 6 s turns a tunnel that never ends into a failed test instead of a hang.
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
  // The clock starts only after the head has arrived, when part of the 1500 ms may be gone, so the
  // lower bound is below the lifetime.
  EXPECT_GE(lived, milliseconds(1200));
  EXPECT_LT(lived, milliseconds(3500));
}

TEST_F(ScreenTunnel, TunnelsOverVerifiedTls) {
  HttpsRig rig;
  // Puts a TLS port in front of the same service, so the paths used over plain loopback work here
  // too. SSL_CERT_FILE is switched between callers in one process; the expected 502 and then 101
  // need the trust to be looked up again for a new connection.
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
