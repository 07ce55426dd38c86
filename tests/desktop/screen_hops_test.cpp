// The live screen through both hops, with the desktop host and a central server in this process
// and the fake screen service (node, npm ws) on the screen service's fixed port: a viewer on the
// desktop reaches the screen through the host's tunnel and the server's, and one on the server
// through the server's alone; WebSocket frames go both ways byte for byte; revoking the session
// on the server, or signing out on the desktop, ends the viewer at the next re-check; the
// lifetime ends a stream while data flows. Against a server of the test's own whose status route
// is slow, hangs or trickles, the desktop's re-check never holds the stream up and a check that
// runs out ends it.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/central/server.hpp"
#include "tessalin/desktop/client.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/web/socket_proxy.hpp"
#include "tests/bots/fake_runtime.hpp"
#include "tests/desktop/raw_server.hpp"
#include "tests/support/support.hpp"
#include "tests/web/screen_support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string PASSWORD = "correct horse battery";
const std::string RUNTIME_KEY = "screen-hops-runtime-key-0123456789";
const std::string TICKET = "Tkt_" + std::string(39, 'h');
const std::string TARGET = "/api/bots/alpha/screen/ws?ticket=" + TICKET;

// What the fake screen sends first on every stream (tests/e2e/fake-screen.mjs).
const std::string PNG_1X1 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
const std::string TEXT_MESSAGE = "<img src=x onerror=\"window.__pwned = 1\">";

std::string cookie_of(const HttpAnswer& answer) {
  std::string cookie = answer.header("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

// The length field of a frame: 7 bits, or 126 + 16 bits, or 127 + 64 bits (RFC 6455).
std::string frame_length(std::size_t size, unsigned char mask_bit) {
  std::string out;
  if (size < 126) {
    out += static_cast<char>(mask_bit | size);
  } else if (size < 65536) {
    out += static_cast<char>(mask_bit | 126);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(size & 0xFF);
  } else {
    out += static_cast<char>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  }
  return out;
}

// A binary frame from the viewer: masked, as a client's must be.
std::string masked_frame(const std::string& payload, const char mask[4]) {
  std::string frame(1, static_cast<char>(0x82));
  frame += frame_length(payload.size(), 0x80);
  frame.append(mask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
  return frame;
}

// The same message as the screen service frames it: unmasked, in one final frame.
std::string server_frame(const std::string& payload, unsigned char opcode = 2) {
  return std::string(1, static_cast<char>(0x80 | opcode)) + frame_length(payload.size(), 0) + payload;
}

// The next frame from the service, whole, as it arrived; "" when the stream ended first.
std::string next_frame(Caller& viewer) {
  std::string frame = viewer.take(2);
  if (frame.size() < 2) return "";
  std::size_t size = static_cast<unsigned char>(frame[1]) & 0x7F;
  if (size >= 126) {
    const std::string extended = viewer.take(size == 126 ? 2 : 8);
    frame += extended;
    size = 0;
    for (const char byte : extended) size = (size << 8) | static_cast<unsigned char>(byte);
  }
  const std::string payload = viewer.take(size);
  if (payload.size() != size) return "";
  return frame + payload;
}

std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  for (char& byte : out) byte = static_cast<char>(random() & 0xFF);
  return out;
}

// A stream from the fake screen service: its first five messages exactly, then every message the
// viewer sends comes back as the same bytes in the service's own framing, many in flight at once.
void expect_screen_stream(Caller& viewer) {
  const auto png = platform::crypto::base64_decode(PNG_1X1);
  ASSERT_TRUE(png);
  EXPECT_EQ(next_frame(viewer), server_frame(std::string(png->begin(), png->end())));
  const std::string jpeg = next_frame(viewer);
  EXPECT_EQ(jpeg.substr(0, 1), "\x82");
  EXPECT_EQ(jpeg.substr(2, 2), "\xFF\xD8");
  const std::string screen = next_frame(viewer);  // over 64 KiB: 127 and 64 bits of length
  EXPECT_EQ(screen.substr(0, 2), "\x82\x7F");
  EXPECT_EQ(screen.substr(10, 4), "\x89PNG");
  EXPECT_EQ(next_frame(viewer), server_frame(std::string("\x00\x01no picture", 12)));
  EXPECT_EQ(next_frame(viewer), server_frame(TEXT_MESSAGE, 1));

  std::vector<std::size_t> sizes = {0, 1, 125, 126, 65535, 65536, 65537, 200000, 4 << 20};
  for (int i = 0; i < 16; ++i) sizes.push_back(1 << 20);
  std::atomic<bool> sent{true};
  std::thread writer([&] {
    try {
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        const char mask[4] = {static_cast<char>(i), 0x5A, static_cast<char>(0xA5), 0x3C};
        viewer.send(masked_frame(noise(sizes[i], static_cast<unsigned>(i)), mask));
      }
    } catch (const std::exception&) {
      sent = false;
    }
  });
  std::size_t same = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (next_frame(viewer) != server_frame(noise(sizes[i], static_cast<unsigned>(i)))) break;
    ++same;
  }
  writer.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(same, sizes.size());
}

// Waits until the viewer's stream ends (at most `limit`); how long that took.
milliseconds time_to_close(Caller& viewer, milliseconds limit) {
  const auto started = Clock::now();
  viewer.closes_within(limit);
  return std::chrono::duration_cast<milliseconds>(Clock::now() - started);
}

class ScreenHops : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    screen_ = new FakeScreen(8650);
    dir_ = new TempDir();
    TenantsOptions options;
    options.warm = false;
    tenants_ = std::make_shared<Tenants>(*dir_ / "data", std::move(options));
    for (const char* name : {"alice", "bob", "carol", "dave", "erin"}) {
      tenants_->create_user(name, PASSWORD);
      auto [token, view] = tenants_->login(name, PASSWORD);
      const std::filesystem::path vault = tenants_->authenticate(token).tenant->home / "vault";
      write_private(vault / "screen.key", RUNTIME_KEY);
      const Json entry{{"id", "alpha"},
                       {"name", "Bot alpha"},
                       {"url", "http://127.0.0.1:8642"},
                       {"key_file", "screen.key"},
                       {"screen_enabled", true}};
      write_private(vault / ".bot-runtimes.json", platform::json::line(Json::array({entry})));
    }
    central_ = new CentralServer(tenants_, 0, "127.0.0.1", std::nullopt, false);
    central_->start();
    host_ = new ClientServer(central_->public_origin(), *dir_ / "cache", 0);
    host_->start();
  }
  static void TearDownTestSuite() {
    host_->close();
    central_->close();
    delete host_;
    delete central_;
    tenants_.reset();
    delete dir_;
    delete screen_;
  }
  void SetUp() override {
    _set_tunnel_lifetime(milliseconds(0));
    _set_tunnel_recheck(milliseconds(0));
  }
  void TearDown() override {
    _set_tunnel_lifetime(milliseconds(0));
    _set_tunnel_recheck(milliseconds(0));
    for (int i = 0; i < 400 && open_tunnels() > 0; ++i) std::this_thread::sleep_for(milliseconds(25));
    EXPECT_EQ(open_tunnels(), 0);
  }

  static std::string server() { return central_->public_origin(); }
  static std::string desktop() { return "http://127.0.0.1:" + std::to_string(host_->port()); }
  static unsigned short server_port() { return central_->port(); }

  // A session token of the server, as a browser or the desktop host holds one.
  static std::string server_token(const std::string& name) {
    HttpAnswer in = http({"POST", server() + "/api/auth/login",
                          {"Content-Type: application/json", "Origin: " + server()},
                          platform::json::line(Json{{"username", name}, {"password", PASSWORD}})});
    const std::string cookie = cookie_of(in);
    return cookie.substr(cookie.find('=') + 1);
  }
  // The desktop host's cookie after a sign-in through it.
  static std::string desktop_cookie(const std::string& name) {
    HttpAnswer in = http({"POST", desktop() + "/api/auth/login", {"Content-Type: application/json"},
                          platform::json::line(Json{{"username", name}, {"password", PASSWORD}})});
    EXPECT_EQ(in.status, 200) << in.body;
    return cookie_of(in);
  }
  static std::unique_ptr<Caller> desktop_viewer(const std::string& cookie) {
    return std::make_unique<Caller>(host_->port(), TARGET, "", SCREEN_KEY, "13", "websocket",
                                    "Cookie: " + cookie + "\r\n");
  }
  static std::unique_ptr<Caller> server_viewer(const std::string& token) {
    return std::make_unique<Caller>(server_port(), TARGET, "", SCREEN_KEY, "13", "websocket",
                                    "Authorization: Bearer " + token + "\r\n");
  }

  static std::string switched() {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " + SCREEN_ACCEPT + "\r\n\r\n";
  }

  static FakeScreen* screen_;
  static TempDir* dir_;
  static std::shared_ptr<Tenants> tenants_;
  static CentralServer* central_;
  static ClientServer* host_;
};
FakeScreen* ScreenHops::screen_ = nullptr;
TempDir* ScreenHops::dir_ = nullptr;
std::shared_ptr<Tenants> ScreenHops::tenants_;
CentralServer* ScreenHops::central_ = nullptr;
ClientServer* ScreenHops::host_ = nullptr;

TEST_F(ScreenHops, ADesktopViewerPassesBothHopsFramesByteForByte) {
  const std::string cookie = desktop_cookie("alice");
  auto viewer = desktop_viewer(cookie);
  EXPECT_EQ(viewer->head(), switched());
  // The screen service sees the server's hop: the runtime key as bearer, never the user's token.
  const Json upgrade = screen_->requests().back();
  EXPECT_EQ(upgrade["url"], "/screen/ws?ticket=" + TICKET);
  EXPECT_EQ(upgrade["lines"][1], "Origin: http://127.0.0.1:8650");
  EXPECT_EQ(upgrade["lines"][2], "Authorization: Bearer " + RUNTIME_KEY);
  expect_screen_stream(*viewer);
  EXPECT_EQ(open_tunnels(), 2);  // the desktop's hop and the server's
}

TEST_F(ScreenHops, AViewerOnTheServerPassesItsHopAlone) {
  auto viewer = server_viewer(server_token("bob"));
  EXPECT_EQ(viewer->head(), switched());
  EXPECT_EQ(screen_->requests().back()["lines"][2], "Authorization: Bearer " + RUNTIME_KEY);
  expect_screen_stream(*viewer);
  EXPECT_EQ(open_tunnels(), 1);
}

TEST_F(ScreenHops, ChangingThePasswordOnTheServerEndsTheDesktopViewerAtTheNextReCheck) {
  auto viewer = desktop_viewer(desktop_cookie("carol"));
  ASSERT_EQ(viewer->head(), switched());
  auto other = desktop_viewer(desktop_cookie("dave"));  // another user's viewer stays open
  ASSERT_EQ(other->head(), switched());
  EXPECT_FALSE(viewer->closes_within(milliseconds(1000)));

  // Signed in on the server's site elsewhere, carol changes her password: every token of hers,
  // the desktop host's among them, stops working.
  const std::string site = server_token("carol");
  HttpAnswer changed = http({"POST", server() + "/api/account/password",
                             {"Content-Type: application/json", "Origin: " + server(),
                              "Cookie: tsl_remote_session=" + site},
                             platform::json::line(Json{{"current_password", PASSWORD},
                                                       {"new_password", "a new password"}})});
  ASSERT_EQ(changed.status, 200) << changed.body;
  const milliseconds took = time_to_close(*viewer, milliseconds(9000));
  std::printf("desktop viewer ended %lld ms after the password change\n",
              static_cast<long long>(took.count()));
  EXPECT_LT(took, milliseconds(7000));
  // The other user's stream still flows: its opening messages, then an echo.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(next_frame(*other).empty());
  const char mask[4] = {1, 2, 3, 4};
  other->send(masked_frame("still here", mask));
  EXPECT_EQ(next_frame(*other), server_frame("still here"));
}

TEST_F(ScreenHops, SigningOutOnTheDesktopEndsItsViewerAtTheNextReCheck) {
  const std::string cookie = desktop_cookie("erin");
  auto viewer = desktop_viewer(cookie);
  ASSERT_EQ(viewer->head(), switched());
  EXPECT_FALSE(viewer->closes_within(milliseconds(1000)));
  HttpAnswer out = http({"POST", desktop() + "/api/auth/logout",
                         {"Content-Type: application/json", "Cookie: " + cookie}, std::string("{}")});
  ASSERT_EQ(out.status, 200) << out.body;
  const milliseconds took = time_to_close(*viewer, milliseconds(9000));
  std::printf("desktop viewer ended %lld ms after the sign-out\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, milliseconds(7000));
}

TEST_F(ScreenHops, SigningOutOnTheServerEndsAViewerThere) {
  const std::string token = server_token("bob");
  auto viewer = server_viewer(token);
  ASSERT_EQ(viewer->head(), switched());
  EXPECT_FALSE(viewer->closes_within(milliseconds(1000)));
  HttpAnswer out = http({"POST", server() + "/api/auth/logout",
                         {"Content-Type: application/json", "Origin: " + server(),
                          "Authorization: Bearer " + token},
                         std::string("{}")});
  ASSERT_EQ(out.status, 200) << out.body;
  const milliseconds took = time_to_close(*viewer, milliseconds(9000));
  std::printf("server viewer ended %lld ms after the sign-out\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, milliseconds(7000));
}

TEST_F(ScreenHops, TheLifetimeEndsATwoHopStreamWhileDataFlows) {
  _set_tunnel_lifetime(milliseconds(1500));
  auto viewer = desktop_viewer(desktop_cookie("alice"));
  ASSERT_EQ(viewer->head(), switched());
  const auto started = Clock::now();
  const char mask[4] = {9, 8, 7, 6};
  bool open = true;
  while (open && Clock::now() - started < std::chrono::seconds(6)) {
    try {
      viewer->send(masked_frame("ping", mask));
    } catch (const std::runtime_error&) {
      break;
    }
    open = !viewer->closes_within(milliseconds(100));
  }
  const auto lived = Clock::now() - started;
  EXPECT_FALSE(open);
  EXPECT_GE(lived, milliseconds(1200));
  EXPECT_LT(lived, milliseconds(3500));
}

// The desktop host in front of a server of the test's own: its status route answers as the test
// says, and its screen route switches to a raw echo.
class SlowServer : public ::testing::Test {
 protected:
  enum Mode { FAST, SLOW, HANG, TRICKLE, REFUSE };

  void SetUp() override {
    _set_tunnel_recheck(milliseconds(1000));
    raw_ = std::make_unique<RawServer>([this](RawServer& server, int fd, const RawRequest& request) {
      serve(server, fd, request);
    });
    host_ = std::make_unique<ClientServer>(raw_->origin(), dir_ / "cache", 0);
    host_->start();
    cookie_ = host_->host()->cookie_name + "=" + host_->host()->remember(std::string(43, 's'));
  }
  void TearDown() override {
    host_->close();
    host_.reset();
    raw_.reset();
    _set_tunnel_recheck(milliseconds(0));
    for (int i = 0; i < 400 && open_tunnels() > 0; ++i) std::this_thread::sleep_for(milliseconds(25));
    EXPECT_EQ(open_tunnels(), 0);
  }

  void serve(RawServer& server, int fd, const RawRequest& request) {
    const std::string line = request.request_line();
    if (line.starts_with("GET /api/auth/status ")) {
      const Mode mode = mode_;
      {
        std::lock_guard lock(mutex_);
        checks_.push_back({mode, Clock::now()});
      }
      const std::string signed_in = platform::json::line(
          Json{{"authenticated", true}, {"user", {{"id", "u1"}, {"username", "alice"}}}});
      auto wait = [&server](milliseconds span) {
        const auto until = Clock::now() + span;
        while (!server.stopping() && Clock::now() < until) std::this_thread::sleep_for(milliseconds(20));
      };
      if (mode == SLOW) wait(milliseconds(3000));
      if (mode == HANG) wait(std::chrono::seconds(30));
      if (mode == TRICKLE) {
        // A head, then a blank every quarter second of a body that never completes.
        RawServer::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                 "Content-Length: 100000\r\n\r\n");
        const auto until = Clock::now() + std::chrono::seconds(30);
        while (!server.stopping() && Clock::now() < until && RawServer::write_all(fd, " "))
          std::this_thread::sleep_for(milliseconds(250));
        return;
      }
      if (mode == REFUSE) {
        RawServer::write_all(fd, RawServer::answer(200, R"({"authenticated": false})",
                                                   "Content-Type: application/json\r\n"));
        return;
      }
      RawServer::write_all(fd, RawServer::answer(200, signed_in, "Content-Type: application/json\r\n"));
      if (mode == SLOW) ++slow_answered_;
      return;
    }
    if (line.starts_with("GET /api/bots/alpha/screen/ws?")) {
      const std::string accept = platform::crypto::base64_encode(
          platform::crypto::sha1(request.header("Sec-WebSocket-Key") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"));
      RawServer::write_all(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n");
      char piece[65536];
      while (!server.stopping()) {
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n <= 0 || !RawServer::write_all(fd, std::string(piece, static_cast<std::size_t>(n)))) break;
      }
      return;
    }
    RawServer::write_all(fd, RawServer::answer(404, R"({"error": "Not found"})"));
  }

  std::unique_ptr<Caller> viewer() {
    return std::make_unique<Caller>(host_->port(), TARGET, "", SCREEN_KEY, "13", "websocket",
                                    "Cookie: " + cookie_ + "\r\n");
  }

  // Sends a numbered ping through the echo and waits for it; the round trip, or nullopt when it
  // did not come back within three seconds.
  std::optional<milliseconds> ping(Caller& viewer, int number) {
    const std::string payload = "ping " + std::to_string(number) + ";";
    const auto sent = Clock::now();
    try {
      viewer.send(payload);
    } catch (const std::runtime_error&) {
      return std::nullopt;
    }
    if (!viewer.fill(payload.size(), milliseconds(3000))) return std::nullopt;
    if (viewer.take(payload.size()) != payload) return std::nullopt;
    return std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
  }

  // When the first status request in that mode arrived.
  std::optional<Clock::time_point> first_check(Mode mode) {
    std::lock_guard lock(mutex_);
    for (const auto& [seen, at] : checks_)
      if (seen == mode) return at;
    return std::nullopt;
  }

  TempDir dir_;
  std::unique_ptr<RawServer> raw_;
  std::unique_ptr<ClientServer> host_;
  std::string cookie_;
  std::atomic<Mode> mode_{FAST};
  std::atomic<int> slow_answered_{0};
  std::mutex mutex_;
  std::vector<std::pair<Mode, Clock::time_point>> checks_;
};

TEST_F(SlowServer, BytesKeepMovingWhileAReCheckTakesThreeSeconds) {
  auto stream = viewer();
  ASSERT_TRUE(stream->head().starts_with("HTTP/1.1 101 "));
  ASSERT_TRUE(ping(*stream, -1));  // the first check, which comes before any byte, has passed
  mode_ = SLOW;
  // Pings every 100 ms for 5 s: each re-check in that time takes 3 s, and none holds a ping up.
  milliseconds slowest{0};
  int answered = 0;
  const auto started = Clock::now();
  for (int i = 0; Clock::now() - started < milliseconds(5000); ++i) {
    const auto trip = ping(*stream, i);
    ASSERT_TRUE(trip) << "ping " << i << " did not come back";
    slowest = std::max(slowest, *trip);
    ++answered;
    std::this_thread::sleep_for(milliseconds(100));
  }
  std::printf("%d pings during slow re-checks, the slowest took %lld ms\n", answered,
              static_cast<long long>(slowest.count()));
  EXPECT_GE(slow_answered_.load(), 1);  // a slow check began and answered within the pings
  EXPECT_LT(slowest, milliseconds(1000));
  // A slow check that says yes keeps the stream; once the server says no it ends.
  mode_ = REFUSE;
  const milliseconds took = time_to_close(*stream, milliseconds(8000));
  EXPECT_LT(took, milliseconds(6000));
}

TEST_F(SlowServer, AReCheckThatNeverFinishesEndsTheStreamAfterFiveSecondsWithoutHoldingItUp) {
  const struct {
    Mode mode;
    const char* what;
  } cases[] = {{HANG, "a status route that never answers"},
               {TRICKLE, "a status route that trickles a byte every quarter second"}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.what);
    mode_ = FAST;
    auto stream = viewer();
    ASSERT_TRUE(stream->head().starts_with("HTTP/1.1 101 "));
    ASSERT_TRUE(ping(*stream, -1));
    mode_ = each.mode;
    std::optional<Clock::time_point> began;
    for (int i = 0; i < 100 && !(began = first_check(each.mode)); ++i) std::this_thread::sleep_for(milliseconds(20));
    ASSERT_TRUE(began);
    // The relay goes on while the check waits.
    milliseconds slowest{0};
    for (int i = 0; Clock::now() - *began < milliseconds(3500); ++i) {
      const auto trip = ping(*stream, i);
      ASSERT_TRUE(trip) << "ping " << i << " did not come back";
      slowest = std::max(slowest, *trip);
      std::this_thread::sleep_for(milliseconds(100));
    }
    EXPECT_LT(slowest, milliseconds(1000));
    stream->closes_within(milliseconds(6000));
    const auto ended = Clock::now() - *began;
    std::printf("%s: the stream ended %lld ms after the check began\n", each.what,
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(ended).count()));
    EXPECT_GE(ended, milliseconds(4500));
    EXPECT_LT(ended, milliseconds(7000));
    // The check itself gave up within its limit: the tunnel's slot (which it holds until its
    // check has returned) is free again soon after.
    const auto closed = Clock::now();
    for (int i = 0; i < 200 && open_tunnels() > 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_EQ(open_tunnels(), 0);
    EXPECT_LT(Clock::now() - closed, milliseconds(1500));
    std::lock_guard lock(mutex_);
    checks_.clear();
  }
}

}  // namespace
}  // namespace tessalin
