// The screen route of a running `tessalin web`: the owner's viewer reaches the fake screen service
// on its fixed port (8650) through the tunnel with the runtime key, and the stream ends at the
// next re-check once the owner signs out or the screen is no longer configured.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/bots/fake_runtime.hpp"
#include "tests/support/support.hpp"
#include "tests/web/screen_support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;
using std::chrono::milliseconds;

const std::string PASSWORD = "correct horse battery";
const std::string KEY = "screen-route-key-0123456789";
// The route takes a ticket of this length; the refusal test sends 42 of the same letter and gets a
// 400.
const std::string TICKET(43, 'T');

// One fake screen service, one folder and one web process serve every test here, so records such
// as the service's request list carry over from test to test. The process is stopped first at the
// end, while the folder and the service it uses still exist.
class BotsScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    screen_ = new FakeScreen(8650);
    dir_ = new TempDir();
    create_owner(*dir_ / "vault", "owner", PASSWORD);
    write_private(*dir_ / "vault" / "bot.key", KEY);
    configure(true);
    web_ = new WebProcess(*dir_ / "vault", *dir_ / "access.log");
  }
  static void TearDownTestSuite() {
    delete web_;
    delete dir_;
    delete screen_;
  }
  // Rewrites the runtime file under the running web process, which is expected to act on the
  // change without a restart. The entry names port 8642, yet the screen is reached on 8650.
  static void configure(bool screen) {
    const Json entry{{"id", "alpha"},
                     {"name", "Bot alpha"},
                     {"url", "http://127.0.0.1:8642"},
                     {"key_file", (*dir_ / "vault" / "bot.key").string()},
                     {"screen_enabled", screen}};
    write_private(*dir_ / "vault" / ".bot-runtimes.json", platform::json::line(Json::array({entry})));
  }
  // Some tests leave the screen turned off, so each test starts by turning it on again.
  void SetUp() override { configure(true); }

  // A viewer's upgrade request with the owner's cookie.
  static std::unique_ptr<Caller> viewer(const std::string& cookie, const std::string& ticket = TICKET) {
    return std::make_unique<Caller>(web_->port(), "/api/bots/alpha/screen/ws?ticket=" + ticket, "",
                                    SCREEN_KEY, "13", "websocket", "Cookie: " + cookie + "\r\n");
  }

  static FakeScreen* screen_;
  static TempDir* dir_;
  static WebProcess* web_;
};
FakeScreen* BotsScreen::screen_ = nullptr;
TempDir* BotsScreen::dir_ = nullptr;
WebProcess* BotsScreen::web_ = nullptr;

TEST_F(BotsScreen, TheOwnersViewerReachesTheScreenServiceWithTheRuntimeKey) {
  const std::string cookie = sign_in(*web_, "owner", PASSWORD);
  auto caller = viewer(cookie);
  EXPECT_EQ(caller->head(), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                            "Connection: Upgrade\r\nSec-WebSocket-Accept: " + SCREEN_ACCEPT + "\r\n\r\n");
  // The first byte, 0x82, is 0x80 for a final frame plus opcode 2 for binary data. It is cast
  // before comparing because a signed char would hold it as -126.
  const std::string first = caller->take(2);
  ASSERT_EQ(first.size(), 2U);
  EXPECT_EQ(static_cast<unsigned char>(first[0]), 0x82);  // the first picture, binary
  const Json last = screen_->requests().back();
  EXPECT_EQ(last["url"], "/screen/ws?ticket=" + TICKET);
  EXPECT_EQ(last["lines"][2], "Authorization: Bearer " + KEY);
  EXPECT_EQ(last["lines"][1], "Origin: http://127.0.0.1:8650");
  caller->close();

  // Once the tunnel has ended the access log shows the route with its ticket redacted.
  std::string log;
  // The log is written by another process, so it is read again every 50 ms, for about 5 seconds at
  // most. Running out of tries fails nothing here; the last check does that and prints the log.
  for (int i = 0; i < 100 && log.find("ticket=[redacted] HTTP/1.1\" 101") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    std::ifstream file(*dir_ / "access.log");
    std::stringstream text;
    text << file.rdbuf();
    log = text.str();
  }
  // An empty log would pass this check too, so it counts only together with the next one, which
  // needs the redacted entry.
  EXPECT_EQ(log.find(TICKET), std::string::npos);
  EXPECT_NE(log.find("GET /api/bots/alpha/screen/ws?ticket=[redacted] HTTP/1.1\" 101"), std::string::npos)
      << log;
}

TEST_F(BotsScreen, RefusalsComeBeforeTheTunnel) {
  const std::string cookie = sign_in(*web_, "owner", PASSWORD);
  // The service's list may already hold requests from earlier tests, so the refusals are judged by
  // the count not growing.
  const std::size_t before = screen_->requests().size();
  {
    auto caller = std::make_unique<Caller>(web_->port(), "/api/bots/alpha/screen/ws?ticket=" + TICKET);
    EXPECT_EQ(raw_status(caller->answer()), 401);  // no cookie
  }
  {
    auto caller = viewer(cookie, std::string(42, 'T'));
    const std::string answer = caller->answer();
    EXPECT_EQ(raw_status(answer), 400);
    EXPECT_EQ(platform::json::parse(raw_body(answer)), Json({{"error", "Invalid screen ticket"}}));
  }
  {
    // Cookie and ticket are both good here; only the WebSocket version differs, 12 instead of 13.
    auto caller = std::make_unique<Caller>(web_->port(), "/api/bots/alpha/screen/ws?ticket=" + TICKET,
                                           "", SCREEN_KEY, "12", "websocket",
                                           "Cookie: " + cookie + "\r\n");
    const std::string answer = caller->answer();
    EXPECT_EQ(raw_status(answer), 400);
    EXPECT_EQ(platform::json::parse(raw_body(answer)), Json({{"error", "WebSocket upgrade required"}}));
  }
  configure(false);
  {
    auto caller = viewer(cookie);
    const std::string answer = caller->answer();
    EXPECT_EQ(raw_status(answer), 400);
    EXPECT_EQ(platform::json::parse(raw_body(answer)),
              Json({{"error", "Screen is not configured for this bot"}}));
  }
  EXPECT_EQ(screen_->requests().size(), before);
}

TEST_F(BotsScreen, SigningOutEndsTheStreamAtTheNextReCheck) {
  const std::string cookie = sign_in(*web_, "owner", PASSWORD);
  auto caller = viewer(cookie);
  ASSERT_TRUE(caller->head().starts_with("HTTP/1.1 101 "));
  // The stream must stay open for 1.5 seconds while the owner is signed in; otherwise a later
  // close would prove nothing about signing out.
  EXPECT_FALSE(caller->closes_within(milliseconds(1500)));
  const HttpAnswer out = http({"POST", web_->url("/api/auth/logout"), {"Cookie: " + cookie}});
  ASSERT_EQ(out.status, 200);
  EXPECT_TRUE(caller->closes_within(milliseconds(7000)));
}

TEST_F(BotsScreen, TurningTheScreenOffEndsTheStreamAtTheNextReCheck) {
  const std::string cookie = sign_in(*web_, "owner", PASSWORD);
  auto caller = viewer(cookie);
  ASSERT_TRUE(caller->head().starts_with("HTTP/1.1 101 "));
  // The cookie stays valid, so only the changed configuration can end this stream.
  configure(false);
  EXPECT_TRUE(caller->closes_within(milliseconds(7000)));
}

}  // namespace
}  // namespace tessalin
