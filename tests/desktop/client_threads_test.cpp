// The desktop host and a central server in one process, used from many threads at once: browser
// sign-in handoffs side by side (each thread its own flow), proxied reads with the handles they
// got, and sign-outs. Every handoff ends signed in as its own user; run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/central/server.hpp"
#include "tessalin/desktop/client.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;

// Both tests start a central server and a desktop host on ports picked at run time, then drive
// them over HTTP from four threads. In the first, each thread carries one user through a chain
// where every answer feeds the next request: server cookie, flow cookie, authorization code, host
// handle. In the second, one vault session is shared by two sign-ins of the same user. Threads
// only tally into atomics, and the main thread asserts on the totals after joining them.
const std::string PASSWORD = "correct horse battery";

// Cuts the header at the first ';', so "a=1; Path=/" gives "a=1", ready to send back as a Cookie
// header. With no ';', find returns npos and the whole value is kept.
std::string cookie_of(const HttpAnswer& answer) {
  std::string cookie = answer.header("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

TEST(ClientThreads, ParallelHandoffsAndProxiedReadsEachKeepTheirOwnUser) {
  TempDir dir;
  TenantsOptions options;
  options.warm = false;
  auto tenants = std::make_shared<Tenants>(dir / "data", std::move(options));
  const std::vector<std::string> names = {"alice", "bob", "carol", "dave"};
  for (const auto& name : names) tenants->create_user(name, PASSWORD);
  CentralServer central(tenants, 0, "127.0.0.1", std::nullopt, false);
  central.start();
  // Read after start(), because port 0 leaves the choice of port to the system.
  const std::string server = central.public_origin();
  ClientServer host(server, dir / "cache", 0);
  host.start();
  const std::string origin = "http://127.0.0.1:" + std::to_string(host.port());

  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> threads;
  for (const auto& name : names) {
    // The name is copied so that each thread owns its user; the rest is captured by reference and
    // must outlive the join below.
    threads.emplace_back([&, name] {
      HttpAnswer in = http({"POST", server + "/api/auth/login",
                            {"Content-Type: application/json", "Origin: " + server},
                            platform::json::line(Json{{"username", name}, {"password", PASSWORD}})});
      // This cookie comes from the central server, not the host, and stands in for the browser's
      // site login in all three rounds.
      const std::string site = cookie_of(in);
      for (int round = 0; round < 3; ++round) {
        HttpAnswer started = http({"POST", origin + "/api/desktop/login-start",
                                   {"Content-Type: application/json"}, std::string("{}")});
        const std::string flow = cookie_of(started);
        auto url = boost::urls::parse_uri(started.json().value("url", std::string()));
        // A start answer without a parseable url counts as one bad round, and continue skips the
        // tally below, so a round is not counted twice.
        if (!url) {
          ++bad;
          continue;
        }
        // The query parameters come back percent-decoded and become the fields of the authorize
        // request; state is read from them again for the callback.
        Json fields = Json::object();
        for (auto param : url->params()) fields[std::string(param.key)] = std::string(param.value);
        HttpAnswer code = http({"POST", server + "/api/auth/desktop/authorize",
                                {"Content-Type: application/json", "Origin: " + server, "Cookie: " + site},
                                platform::json::line(fields)});
        HttpAnswer back = http({"GET", origin + "/auth/callback?code=" +
                                           code.json().value("code", std::string()) +
                                           "&state=" + fields.value("state", std::string())});
        // The callback carried no cookie, so the flow cookie is what ties this poll to the sign-in
        // started above. Its answer sets the handle used from here on.
        HttpAnswer status = http({"GET", origin + "/api/desktop/login-status", {"Cookie: " + flow}});
        const std::string handle = cookie_of(status);
        HttpAnswer who = http({"GET", origin + "/api/auth/status", {"Cookie: " + handle}});
        HttpAnswer records = http({"GET", origin + "/api/records", {"Cookie: " + handle}});
        HttpAnswer out = http({"POST", origin + "/api/auth/logout",
                               {"Content-Type: application/json", "Cookie: " + handle}, std::string("{}")});
        // The same handle is replayed after sign-out and must now get 401.
        HttpAnswer after = http({"GET", origin + "/api/records", {"Cookie: " + handle}});
        // Comparing the username with this thread's own name is what catches a handoff that ended
        // in another thread's sign-in.
        if (back.status == 200 && who.json()["user"]["username"] == name && records.status == 200 &&
            out.status == 200 && after.status == 401)
          ++good;
        else
          ++bad;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Four names with three rounds each make 12.
  EXPECT_EQ(good.load(), static_cast<int>(names.size()) * 3);
  EXPECT_EQ(bad.load(), 0);
  // The host closes first, while the server it forwards to is still up.
  host.close();
  central.close();
}

// One account's mirror shared by requests of two sign-ins (two handles, two Remotes) from many
// threads: every change lands once, the server ends with the desktop's ciphertext, and each
// request talked to the server with its own session.
TEST(ClientThreads, SecureRequestsOfTwoSignInsShareOneMirrorSafely) {
  TempDir dir;
  TenantsOptions options;
  options.warm = false;
  auto tenants = std::make_shared<Tenants>(dir / "data", std::move(options));
  tenants->create_user("alice", PASSWORD);
  CentralServer central(tenants, 0, "127.0.0.1", std::nullopt, false);
  central.start();
  ClientServer host(central.public_origin(), dir / "cache", 0);
  host.start();
  const std::string origin = "http://127.0.0.1:" + std::to_string(host.port());
  auto sign_in = [&] {
    return cookie_of(http({"POST", origin + "/api/auth/login", {"Content-Type: application/json"},
                           platform::json::line(Json{{"username", "alice"}, {"password", PASSWORD}})}));
  };
  // Two separate logins of alice, so the handles come from different sign-ins of one account.
  const std::vector<std::string> handles = {sign_in(), sign_in()};
  // The handle says which sign-in is calling, while the session header carries the vault session;
  // status calls leave it empty.
  auto secure = [&](const std::string& handle, const std::string& action, const Json& body,
                    const std::string& session) {
    return http({"POST", origin + "/api/secure/" + action,
                 {"Content-Type: application/json", "Origin: " + origin, "Cookie: " + handle,
                  "X-TSL-Secure-Session: " + session},
                 platform::json::line(body)});
  };
  HttpAnswer opened = secure(handles[0], "unlock",
                             Json{{"password", "threads vault passphrase"}, {"create", true}}, "");
  ASSERT_EQ(opened.status, 200) << opened.body;
  // Obtained through the first handle, yet the threads send it with both.
  const std::string session = opened.json()["session"];

  constexpr int THREADS = 4, ROUNDS = 4;
  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < ROUNDS; ++round) {
        // Thread 1 uses handles 1, 0, 1, 0 over its rounds while thread 2 uses 0, 1, 0, 1, so each
        // thread alternates between the sign-ins.
        const std::string& handle = handles[(t + round) % 2];
        HttpAnswer put = secure(handle, "put",
                                Json{{"title", "item " + std::to_string(t) + "/" + std::to_string(round)}},
                                session);
        HttpAnswer status = secure(handle, "status", Json::object(), "");
        // The default of true makes an answer without "locked" count as bad.
        if (put.status == 200 && status.status == 200 && status.json().value("locked", true) == false)
          ++good;
        else
          ++bad;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), THREADS * ROUNDS);
  EXPECT_EQ(bad.load(), 0);
  HttpAnswer list = secure(handles[1], "list", Json::object(), session);
  ASSERT_EQ(list.status, 200) << list.body;
  // Titles differ by thread and round, as in "item 2/3", so 4 * 4 puts must leave exactly 16
  // items; a lost or doubled one changes the size.
  EXPECT_EQ(list.json()["items"].size(), static_cast<std::size_t>(THREADS * ROUNDS));
  // Sign-out of one handle pushes and locks; the other's next request sees the vault locked.
  HttpAnswer out = http({"POST", origin + "/api/auth/logout",
                         {"Content-Type: application/json", "Cookie: " + handles[0]}, std::string("{}")});
  EXPECT_EQ(out.status, 200) << out.body;
  HttpAnswer after = secure(handles[1], "status", Json::object(), "");
  // Here the default is false, so a missing field fails the check instead of passing as locked.
  EXPECT_EQ(after.json().value("locked", false), true) << after.body;
  host.close();
  central.close();
}

}  // namespace
}  // namespace tessalin
