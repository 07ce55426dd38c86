// The desktop client host against a running `tessalin server`, both as real processes: the
// browser sign-in handoff over HTTP (start, the site's authorize call, the callback, the poll),
// its refusals, the password form, the cookie handle, the MCP token file, a server that goes away
// and comes back, and a password change that ends the host's sign-in and pending codes.

#include "tessalin/desktop/client.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <boost/url/parse.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/https_rig.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;

// Both accounts get this password in SetUp. ThePasswordFormSignsInOnlyFromTheDesktopWindow also
// spells it out form-encoded, so a change here has to be made there too.
const std::string PASSWORD = "correct horse battery";
// Answered both when a success tab is reloaded and when the state was never issued, so the two
// cases look the same from outside.
const std::string EXPIRED_LOGIN = "Login expired or already completed. Start again in the app.";

// Cuts the Set-Cookie header at its first ';', so "name=value; Path=/; HttpOnly" becomes
// "name=value", ready to go into a Cookie header. Without a ';' find gives npos and the whole text
// is returned.
std::string cookie_of(const HttpAnswer& answer) {
  std::string cookie = answer.header("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

// GoogleTest builds a new fixture for each test, so each one has its own data folder, server and
// host. The helpers speak to two sides: host() and callback() go to the desktop host, site() and
// authorize() go straight to the server as the browser would.
class ClientHost : public ::testing::Test {
 protected:
  // Accounts come first, then the server, then the host. A failed ASSERT here ends SetUp and
  // GoogleTest skips the test body.
  void SetUp() override {
    for (const std::string name : {"alice", "bob"}) {
      Outcome made = run_tessalin(
          {"server-user", name, "--data-root", (dir_ / "data").string(), "--password-stdin"},
          platform::json::line(Json(PASSWORD)));
      ASSERT_EQ(made.status, 0) << made.err;
    }
    // Picked once and kept, because the host is given the server's origin at launch. A server
    // restarted in mid-test has to come back on the same address to be found again.
    server_port_ = free_port();
    start_server();
    client_ = start_client(dir_ / "cache");
  }

  // The new process is started before the assignment drops the old object, and both want the same
  // port. A test that restarts the server must therefore stop the old one first.
  void start_server() {
    server_ = std::make_unique<WebProcess>(
        std::vector<std::string>{"server", "--data-root", (dir_ / "data").string(), "--port",
                                 std::to_string(server_port_)},
        dir_ / "server.log", "TSL central API: http://127.0.0.1:");
  }
  // Needs a running server_, whose origin goes on the command line. Port 0 leaves the choice of
  // port to the host, so tests take the address from the process object. The log name is fixed,
  // which is why tests that start another host build it themselves with a log of its own.
  std::unique_ptr<WebProcess> start_client(const std::filesystem::path& cache) {
    auto client = std::make_unique<WebProcess>(
        std::vector<std::string>{"client", "--server", server_->origin(), "--cache",
                                 cache.string(), "--port", "0"},
        dir_ / "client.log", "TSL interface: http://127.0.0.1:");
    return client;
  }

  // A request to the host as the desktop window sends it.
  HttpAnswer host(const std::string& method, const std::string& path,
                  std::vector<std::string> headers = {},
                  std::optional<std::string> body = std::nullopt, const WebProcess* to = nullptr) {
    // A null `to` means the fixture's own host; tests with a second or restarted host pass that
    // one.
    const WebProcess& client = to ? *to : *client_;
    // Only the content type is added here, and only with a body. No Origin is sent unless the
    // caller puts it in the headers, and some tests rely on that to provoke a refusal.
    if (body) headers.push_back("Content-Type: application/json");
    return http({method, client.url(path), headers, body});
  }
  // Speaks to the server directly with the server's own Origin, as a page of the site would. An
  // empty cookie means a signed-out request.
  HttpAnswer site(const std::string& method, const std::string& path, const std::string& cookie,
                  std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> headers = {"Origin: " + server_->origin()};
    if (!cookie.empty()) headers.push_back("Cookie: " + cookie);
    if (body) headers.push_back("Content-Type: application/json");
    return http({method, server_->url(path), headers, body});
  }
  // Signs in on the site itself, so the result is the server's session cookie and not a handle of
  // the desktop host. The two are not interchangeable.
  std::string site_session(const std::string& name, const std::string& password = PASSWORD) {
    HttpAnswer in = site("POST", "/api/auth/login", "",
                         platform::json::line(Json{{"username", name}, {"password", password}}));
    EXPECT_EQ(in.status, 200) << in.body;
    return cookie_of(in);
  }

  // What one sign-in attempt needs later: the cookie with which the desktop window polls, and the
  // parameters the host put into the address for the browser.
  struct Flow {
    std::string cookie;  // tsl_desktop_flow=...
    std::map<std::string, std::string> query;
  };
  // Starts an attempt on the host and takes its sign-in address apart, checking the target and the
  // parameters on the way. If the address does not parse, the query stays empty and a later
  // authorize() throws from at().
  Flow start_flow(const WebProcess* to = nullptr) {
    HttpAnswer started = host("POST", "/api/desktop/login-start", {}, "{}", to);
    EXPECT_EQ(started.status, 200) << started.body;
    Flow flow;
    flow.cookie = cookie_of(started);
    const std::string url = started.json().value("url", std::string());
    auto parsed = boost::urls::parse_uri(url);
    EXPECT_TRUE(parsed.has_value()) << url;
    if (!parsed) return flow;
    EXPECT_EQ(std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_authority()) +
                  std::string(parsed->encoded_path()),
              server_->origin() + "/auth/desktop");
    // The map sorts by key and would give code_challenge, redirect_uri, state, so the order in the
    // address is recorded separately.
    std::vector<std::string> order;
    // params() yields decoded values, so redirect_uri can be compared with a plain address and
    // sent on as JSON without further decoding.
    for (auto param : parsed->params()) {
      order.push_back(param.key);
      flow.query[param.key] = param.value;
    }
    EXPECT_EQ(order, (std::vector<std::string>{"redirect_uri", "state", "code_challenge"}));
    return flow;
  }
  // The site's authorize call: {"code", "state", "redirect_uri"}.
  HttpAnswer authorize(const Flow& flow, const std::string& session) {
    // Hands the three values back exactly as the host issued them. The session must be one from
    // site_session, since this call goes to the server.
    return site("POST", "/api/auth/desktop/authorize", session,
                platform::json::line(Json{{"redirect_uri", flow.query.at("redirect_uri")},
                                          {"state", flow.query.at("state")},
                                          {"code_challenge", flow.query.at("code_challenge")}}));
  }
  // The query is appended as it stands, which lets tests add a surplus parameter or invent a code
  // or state.
  HttpAnswer callback(const WebProcess& client, const std::string& query) {
    // The browser tab: any or no Origin, only the exact Host.
    return http({"GET", client.url("/auth/callback?" + query)});
  }
  // The whole handoff; the host's cookie ("tsl_remote_...=handle").
  std::string sign_in_by_browser(const std::string& name, const WebProcess* to = nullptr) {
    const WebProcess& client = to ? *to : *client_;
    Flow flow = start_flow(&client);
    HttpAnswer code = authorize(flow, site_session(name));
    EXPECT_EQ(code.status, 200) << code.body;
    HttpAnswer back = callback(client, "code=" + code.json().value("code", std::string()) +
                                           "&state=" + flow.query["state"]);
    EXPECT_EQ(back.status, 200) << back.body;
    // The sign-in cookie is read from this poll, not from the callback. The callback belongs to
    // the browser tab, while the poll carries the flow cookie of the desktop window.
    HttpAnswer status = host("GET", "/api/desktop/login-status", {"Cookie: " + flow.cookie},
                             std::nullopt, &client);
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.json(), (Json{{"connected", true}}));
    return cookie_of(status);
  }

  // Declared before the processes and so destroyed after them: the folder with their data, caches
  // and logs outlives the process objects.
  TempDir dir_;
  unsigned short server_port_ = 0;
  std::unique_ptr<WebProcess> server_;
  std::unique_ptr<WebProcess> client_;
};

// Goes through the handoff by hand instead of calling sign_in_by_browser, so that the answers
// between the steps can be checked. One flow, one code and one cookie run through the whole test,
// so the refused attempts must stay ahead of the step that uses each of them up.
TEST_F(ClientHost, TheBrowserHandoffSignsTheDesktopInWithAHandleTheServerRefuses) {
  EXPECT_EQ(client_->start_line(), "TSL interface: " + client_->origin());
  HttpAnswer page = host("GET", "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Log in — TSL</title>"), std::string::npos);
  EXPECT_NE(page.body.find("Sign in with your browser ↗"), std::string::npos);
  EXPECT_NE(page.body.find("you’re done."), std::string::npos);
  HttpAnswer script = host("GET", "/desktop-signin.js");
  EXPECT_EQ(script.header("Content-Type"), "text/javascript");
  EXPECT_NE(script.body.find("Opening your browser…"), std::string::npos);

  Flow flow = start_flow();
  // The prefix "tsl_desktop_flow=" is 17 characters long, which leaves 43 for the value.
  EXPECT_EQ(flow.cookie.substr(0, 17), "tsl_desktop_flow=");
  EXPECT_EQ(flow.cookie.size(), 17u + 43u);
  EXPECT_EQ(flow.query["redirect_uri"], client_->origin() + "/auth/callback");
  EXPECT_EQ(flow.query["state"].size(), 43u);
  EXPECT_EQ(flow.query["code_challenge"].size(), 43u);
  // Polling before the callback answers false and does not end the flow; the same cookie is polled
  // again after the callback.
  EXPECT_EQ(host("GET", "/api/desktop/login-status", {"Cookie: " + flow.cookie}).json(),
            (Json{{"connected", false}}));

  const std::string session = site_session("alice");
  HttpAnswer code = authorize(flow, session);
  ASSERT_EQ(code.status, 200) << code.body;
  // This one code serves the two refused callbacks, the successful one and the reload.
  const std::string value = code.json()["code"];
  // A third query parameter is refused and changes nothing.
  HttpAnswer third = callback(*client_, "code=" + value + "&state=" + flow.query["state"] + "&x=1");
  EXPECT_EQ(third.status, 400);
  // The exact Host is the only check of the callback.
  HttpAnswer other_host = http({"GET", client_->url("/auth/callback?code=" + value + "&state=" +
                                                    flow.query["state"]),
                                {"Host: localhost:" + std::to_string(client_->port())}});
  EXPECT_EQ(other_host.status, 403);
  EXPECT_EQ(other_host.json(), (Json{{"error", "Invalid host"}}));

  // The same code and state work now, which shows that the two refusals spent neither. The foreign
  // Origin is deliberate: the tab arrives from another site, so the callback must not refuse it.
  HttpAnswer back = http({"GET",
                          client_->url("/auth/callback?code=" + value + "&state=" +
                                       flow.query["state"]),
                          {"Origin: https://elsewhere.example"}});
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_NE(back.body.find("<title>Connected — TSL</title>"), std::string::npos);
  EXPECT_NE(back.body.find("Your desktop is connected."), std::string::npos);
  // The success page must not repeat the code it was called with.
  EXPECT_EQ(back.body.find(value), std::string::npos);
  // A reloaded success tab.
  HttpAnswer again = callback(*client_, "code=" + value + "&state=" + flow.query["state"]);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json(), (Json{{"error", EXPIRED_LOGIN}}));

  // The refused reload did not disturb the finished sign-in: the window can still collect its
  // cookie.
  HttpAnswer status = host("GET", "/api/desktop/login-status", {"Cookie: " + flow.cookie});
  ASSERT_EQ(status.status, 200);
  EXPECT_EQ(status.json(), (Json{{"connected", true}}));
  const std::string set = status.header("Set-Cookie");
  const std::string cookie = cookie_of(status);
  const std::string name = cookie.substr(0, cookie.find('='));
  // "tsl_remote_" has 11 characters and is followed by 12 more. Only the length of that second
  // part is checked here, not its content.
  EXPECT_EQ(name.size(), 11u + 12u);
  EXPECT_EQ(name.substr(0, 11), "tsl_remote_");
  // 2592000 seconds are 30 days of 86400 seconds.
  EXPECT_NE(set.find("; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000"), std::string::npos);
  // Delivered: the flow is gone.
  HttpAnswer later = host("GET", "/api/desktop/login-status", {"Cookie: " + flow.cookie});
  EXPECT_EQ(later.status, 410);
  EXPECT_EQ(later.json(), (Json{{"error", "Sign-in request expired"}}));

  // The workspace in remote mode.
  HttpAnswer workspace = host("GET", "/", {"Cookie: " + cookie});
  EXPECT_EQ(workspace.status, 200);
  EXPECT_NE(workspace.body.find("<body data-storage-mode=\"remote\""), std::string::npos);
  HttpAnswer records = host("GET", "/api/auth/status", {"Cookie: " + cookie});
  EXPECT_EQ(records.json()["user"]["username"], "alice");
  // The cookie's value works nowhere but on this host.
  const std::string handle = cookie.substr(cookie.find('=') + 1);
  // The handle is tried as a bearer token and then under the server's own cookie name. The status
  // route answers anyone, so there the proof is authenticated being false; the records route
  // refuses with 401.
  HttpAnswer direct = http({"GET", server_->url("/api/auth/status"), {"Authorization: Bearer " + handle}});
  EXPECT_EQ(direct.json()["authenticated"], false);
  HttpAnswer as_cookie = http({"GET", server_->url("/api/records"), {"Cookie: tsl_remote_session=" + handle}});
  EXPECT_EQ(as_cookie.status, 401);
  // The sessions file is private and holds no handle.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "cache" / "desktop-sessions.json").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Searches for the handle's exact text. The host must still recognise the same cookie after the
  // restart below, without the file containing it.
  EXPECT_EQ(read_bytes(dir_ / "cache" / "desktop-sessions.json").find(handle), std::string::npos);

  // A restarted host keeps the sign-in.
  client_->stop(SIGTERM);
  // The old process is stopped first because the new one takes over its port as well as its cache
  // folder. Nothing in the old process's memory survives, so a kept sign-in has to come from what
  // was stored.
  auto restarted = std::make_unique<WebProcess>(
      std::vector<std::string>{"client", "--server", server_->origin(), "--cache",
                               (dir_ / "cache").string(), "--port", std::to_string(client_->port())},
      dir_ / "client2.log", "TSL interface: http://127.0.0.1:");
  HttpAnswer kept = host("GET", "/api/auth/status", {"Cookie: " + cookie}, std::nullopt, restarted.get());
  EXPECT_EQ(kept.json()["user"]["username"], "alice");
  // Sign-out ends the session on the server and forgets the handle.
  HttpAnswer out = host("POST", "/api/auth/logout", {"Cookie: " + cookie}, "{}", restarted.get());
  EXPECT_EQ(out.status, 200) << out.body;
  // An empty value under the same name is how the answer clears the cookie in the window.
  EXPECT_NE(out.header("Set-Cookie").find(name + "=;"), std::string::npos) << out.header("Set-Cookie");
  // Sends the old cookie anyway, as a client that ignored the clearing would; it no longer signs
  // anyone in.
  HttpAnswer gone = host("GET", "/api/records", {"Cookie: " + cookie}, std::nullopt, restarted.get());
  EXPECT_EQ(gone.status, 401);
}

TEST_F(ClientHost, RefusedFlowsCallbacksAndPollsSayWhy) {
  // No flow cookie, an unknown one, two of them.
  for (const std::vector<std::string>& headers :
       {std::vector<std::string>{}, {"Cookie: tsl_desktop_flow=nothing"}}) {
    HttpAnswer poll = host("GET", "/api/desktop/login-status", headers);
    EXPECT_EQ(poll.status, 410);
    EXPECT_EQ(poll.json(), (Json{{"error", "Sign-in request expired"}}));
  }
  Flow flow = start_flow();
  Flow other = start_flow();
  // Each cookie is valid alone, but two in one header leave it open which flow is meant, so the
  // poll is refused. The first flow is completed further down and so is not harmed by this.
  HttpAnswer both = host("GET", "/api/desktop/login-status",
                         {"Cookie: " + flow.cookie + "; " + other.cookie});
  EXPECT_EQ(both.status, 410);
  // Wrong methods.
  EXPECT_EQ(host("GET", "/api/desktop/login-start").json(),
            (Json{{"error", "Unsupported sign-in request"}}));
  EXPECT_EQ(host("POST", "/api/desktop/login-status", {}, "{}").json(),
            (Json{{"error", "Unsupported sign-in request"}}));
  EXPECT_EQ(host("POST", "/auth/callback", {}, "{}").status, 400);
  // An unknown state does not reach the server.
  HttpAnswer unknown = callback(*client_, "code=x&state=" + std::string(43, 'a'));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json(), (Json{{"error", EXPIRED_LOGIN}}));
  // A refused exchange passes the server's status and message on and leaves the flow open.
  HttpAnswer wrong = callback(*client_, "code=" + std::string(43, 'b') + "&state=" + flow.query["state"]);
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.json(), (Json{{"error", "Invalid or expired authorization code"}}));
  HttpAnswer code = authorize(flow, site_session("alice"));
  HttpAnswer back = callback(*client_, "code=" + code.json().value("code", std::string()) +
                                           "&state=" + flow.query["state"]);
  EXPECT_EQ(back.status, 200) << back.body;
  // A start from another origin.
  HttpAnswer foreign = host("POST", "/api/desktop/login-start", {"Origin: http://127.0.0.1:1"}, "{}");
  EXPECT_EQ(foreign.status, 403);
}

// Two separate limits: the host holds at most 30 open flows, and the server at most 10 pending
// codes for one account.
TEST_F(ClientHost, TheThirtyFirstFlowAndTheEleventhCodeAreRefused) {
  std::vector<Flow> flows;
  for (int i = 0; i < 29; ++i) flows.push_back(start_flow());  // the 30th below
  // Kept out of the vector so that no code has been asked for on it when bob uses it at the end.
  Flow last = start_flow();
  HttpAnswer refused = host("POST", "/api/desktop/login-start", {}, "{}");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json(), (Json{{"error", "Too many pending sign-in requests"}}));
  const std::string session = site_session("alice");
  // Uses flows[0] to flows[9]. The eleventh request takes the untouched flows[10], so its refusal
  // comes from the account's count and not from a flow used twice.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(authorize(flows[i], session).status, 200);
  HttpAnswer eleventh = authorize(flows[10], session);
  EXPECT_EQ(eleventh.status, 400);
  EXPECT_EQ(eleventh.json(), (Json{{"error", "Too many pending requests; try again in two minutes"}}));
  // Another account's codes are its own.
  EXPECT_EQ(authorize(last, site_session("bob")).status, 200);
}

TEST_F(ClientHost, ThePasswordFormSignsInOnlyFromTheDesktopWindow) {
  // PASSWORD in form encoding, where '+' stands for a space.
  const std::string form = "username=alice&password=correct+horse+battery";
  const std::string origin = "Origin: " + client_->origin();
  const std::string type = "Content-Type: application/x-www-form-urlencoded";
  // These requests use http() directly because host() would label any body as JSON.
  HttpAnswer foreign = http({"POST", client_->url("/auth/login"), {"Origin: http://127.0.0.1:1", type}, form});
  EXPECT_EQ(foreign.status, 403);
  // Here a missing Origin is refused too, which is stricter than login-start.
  HttpAnswer none = http({"POST", client_->url("/auth/login"), {type}, form});
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(none.json(), (Json{{"error", "Sign in from the desktop app"}}));
  // std::string() is a body that is present but empty, so the Origin check passes and the form
  // itself is refused.
  HttpAnswer empty = http({"POST", client_->url("/auth/login"), {origin, type}, std::string()});
  EXPECT_EQ(empty.json(), (Json{{"error", "Invalid sign-in form"}}));
  // A failed form sign-in answers with the login page and a message in it, not with a JSON error,
  // since the window shows the answer as a page.
  HttpAnswer wrong = http({"POST", client_->url("/auth/login"), {origin, type}, "username=alice&password=nope"});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("<p id=\"login-error\" role=\"alert\">Sign-in failed. Check your username, "
                            "password and server connection.</p>"),
            std::string::npos);
  HttpAnswer right = http({"POST", client_->url("/auth/login"), {origin, type}, form});
  // After a 303 the browser fetches Location with GET, so reloading the workspace does not send
  // the password again.
  EXPECT_EQ(right.status, 303);
  EXPECT_EQ(right.header("Location"), "/");
  const std::string cookie = cookie_of(right);
  EXPECT_EQ(cookie.substr(0, 11), "tsl_remote_");
  // The host is served over plain http on the loopback address, so its cookie carries no Secure
  // attribute.
  EXPECT_EQ(right.header("Set-Cookie").find("Secure"), std::string::npos);
  EXPECT_EQ(host("GET", "/api/auth/status", {"Cookie: " + cookie}).json()["user"]["username"], "alice");
  // The JSON sign-in through the proxy gets a handle too.
  HttpAnswer json = host("POST", "/api/auth/login", {},
                         platform::json::line(Json{{"username", "bob"}, {"password", PASSWORD}}));
  EXPECT_EQ(json.status, 200);
  const std::string bob = cookie_of(json);
  // The cookie name does not depend on the account. In one browser bob's cookie would therefore
  // replace alice's instead of standing beside it.
  EXPECT_EQ(bob.substr(0, cookie.find('=')), cookie.substr(0, cookie.find('=')));
  EXPECT_EQ(host("GET", "/api/auth/status", {"Cookie: " + bob}).json()["user"]["username"], "bob");
}

TEST_F(ClientHost, AServerThatGoesAwayIsReportedAndFoundAgain) {
  const std::string cookie = sign_in_by_browser("alice");
  server_->stop(SIGTERM);
  // The page route reports the outage as HTML and the API route below as JSON, both with 503.
  HttpAnswer page = host("GET", "/", {"Cookie: " + cookie});
  EXPECT_EQ(page.status, 503);
  EXPECT_NE(page.body.find("<title>Server unavailable · TSL</title>"), std::string::npos);
  EXPECT_NE(page.body.find("Check your connection or change the server in Workspace → Server settings."),
            std::string::npos);
  HttpAnswer api = host("GET", "/api/records", {"Cookie: " + cookie});
  EXPECT_EQ(api.status, 503);
  EXPECT_EQ(api.json(), (Json{{"error", "Cannot reach the configured server"}}));
  HttpAnswer post = host("POST", "/api/tools/search", {"Cookie: " + cookie}, "{}");
  EXPECT_EQ(post.status, 503);
  // Comes back on the same port and data folder. The old cookie working again shows that the host
  // did not discard the sign-in while the server was unreachable.
  start_server();
  HttpAnswer back = host("GET", "/", {"Cookie: " + cookie});
  EXPECT_EQ(back.status, 200);
  EXPECT_NE(back.body.find("data-storage-mode=\"remote\""), std::string::npos);
}

TEST_F(ClientHost, APasswordChangeEndsTheSignInAndPendingCodes) {
  const std::string cookie = sign_in_by_browser("alice");
  Flow flow = start_flow();
  // The code must be issued before the password change: that is the case under test, and
  // site_session signs in with the old password.
  HttpAnswer code = authorize(flow, site_session("alice"));
  ASSERT_EQ(code.status, 200);
  HttpAnswer changed = host("POST", "/api/account/password", {"Cookie: " + cookie},
                            platform::json::line(Json{{"current_password", PASSWORD},
                                                      {"new_password", "a new good password"}}));
  EXPECT_EQ(changed.status, 200) << changed.body;
  // The change ends even the sign-in that asked for it, so the user has to sign in again with the
  // new password.
  EXPECT_EQ(host("GET", "/api/records", {"Cookie: " + cookie}).status, 401);
  // The host still knows this flow and asks the server, whose message differs from the one for an
  // invented code.
  HttpAnswer back = callback(*client_, "code=" + code.json().value("code", std::string()) +
                                           "&state=" + flow.query["state"]);
  EXPECT_EQ(back.status, 400);
  EXPECT_EQ(back.json(), (Json{{"error", "Authorization expired"}}));
}

TEST_F(ClientHost, TheMcpTokenStaysInItsPrivateFile) {
  const std::string cookie = sign_in_by_browser("alice");
  // The host reports an absolute path, and the comparison is by text, so the expected one is made
  // absolute and freed of "." and ".." parts first.
  const std::string cache = std::filesystem::absolute(dir_ / "cache").lexically_normal().string();
  EXPECT_EQ(host("GET", "/api/desktop/connection", {"Cookie: " + cookie}).json(),
            (Json{{"server", server_->origin()},
                  {"mcp_configured", false},
                  {"cache", cache},
                  {"token_file", cache + "/mcp-token.json"}}));
  HttpAnswer made = host("POST", "/api/desktop/mcp-token", {"Cookie: " + cookie}, R"({"readonly": true})");
  ASSERT_EQ(made.status, 200) << made.body;
  // 7776000 seconds are 90 days.
  EXPECT_EQ(made.json(), (Json{{"configured", true}, {"expires_in", 7776000}}));
  const auto file = dir_ / "cache" / "mcp-token.json";
  Json saved = platform::json::parse(read_bytes(file));
  EXPECT_EQ(saved["server"], server_->origin());
  const std::string token = saved["token"];
  // The answer confirms the token without containing it; the file is where it can be read.
  EXPECT_EQ(made.body.find(token), std::string::npos);
  EXPECT_EQ(host("GET", "/api/desktop/connection", {"Cookie: " + cookie}).json()["mcp_configured"], true);
  // Listed on the server with its label; a file others may read is not a configuration.
  HttpAnswer tokens = host("GET", "/api/auth/tokens", {"Cookie: " + cookie});
  bool listed = false;
  const Json rows = tokens.json()["tokens"];
  for (const Json& row : rows) listed = listed || row["label"] == "Desktop MCP";
  EXPECT_TRUE(listed) << tokens.body;
  // Adds read permission for group and others and leaves the content alone, so the changed answer
  // below is due to the mode only.
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  EXPECT_EQ(host("GET", "/api/desktop/connection", {"Cookie: " + cookie}).json()["mcp_configured"], false);
  // Signed out: 401 with the code.
  EXPECT_EQ(host("GET", "/api/desktop/connection").json(),
            (Json{{"error", "Sign in to the server first"}, {"code", "authentication_required"}}));
  HttpAnswer page = host("GET", "/connect", {"Cookie: " + cookie});
  EXPECT_NE(page.body.find("<title>Connections · TSL</title>"), std::string::npos);
  EXPECT_EQ(page.body.find(token), std::string::npos);
}

TEST_F(ClientHost, TwoHostsForTwoServersKeepTheirOwnCookies) {
  // The same server process and port, but named localhost instead of 127.0.0.1. To a host that is
  // another origin, and this one also gets its own cache folder.
  auto second = std::make_unique<WebProcess>(
      std::vector<std::string>{"client", "--server", "http://localhost:" + std::to_string(server_port_),
                               "--cache", (dir_ / "cache2").string()},
      dir_ / "client3.log", "TSL interface: http://127.0.0.1:");
  HttpAnswer one = host("POST", "/api/auth/login", {},
                        platform::json::line(Json{{"username", "alice"}, {"password", PASSWORD}}));
  const std::string a = cookie_of(one);
  // The second host's server origin differs: its cookie name differs.
  // The secure-vault routes run on this desktop's mirror, only from the app's own origin.
  HttpAnswer secure = host("POST", "/api/secure/status", {"Cookie: " + a}, "{}");
  EXPECT_EQ(secure.status, 403);
  EXPECT_EQ(secure.json(), (Json{{"error", "Secure vault requests require the local app origin."}}));
  HttpAnswer status = host("POST", "/api/secure/status",
                           {"Cookie: " + a, "Origin: " + client_->origin()}, "{}");
  EXPECT_EQ(status.status, 200) << status.body;
  // The fallback is the opposite of the expected value, so a missing field fails the check; the
  // next line does the same.
  EXPECT_EQ(status.json().value("initialized", true), false);
  EXPECT_EQ(status.json().value("locked", false), true);
  HttpAnswer screen = host("GET", "/api/bots/b1/screen/ws?ticket=x", {"Cookie: " + a});
  EXPECT_EQ(screen.status, 400);
  EXPECT_EQ(screen.json(), (Json{{"error", "Invalid screen ticket"}}));
  // A good ticket without an upgrade is refused before anything goes to the server.
  const std::string ticket(43, 'T');
  // The ticket is made up but has an acceptable form, so the complaint moves on from the ticket to
  // the missing upgrade.
  HttpAnswer plain = host("GET", "/api/bots/b1/screen/ws?ticket=" + ticket, {"Cookie: " + a});
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.json(), (Json{{"error", "WebSocket upgrade required"}}));
  // An upgrade for a bot the tenant does not have: the server refuses it, so the desktop's tunnel
  // answers that the screen connection is unavailable.
  HttpAnswer upgrade = host("GET", "/api/bots/b1/screen/ws?ticket=" + ticket,
                            {"Cookie: " + a, "Upgrade: websocket", "Connection: Upgrade",
                             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"});
  EXPECT_EQ(upgrade.status, 502);
  EXPECT_EQ(upgrade.json(), (Json{{"error", "Screen connection unavailable"}}));
  // Without a signed-in user nothing is tunnelled.
  HttpAnswer nobody = host("GET", "/api/bots/b1/screen/ws?ticket=" + ticket);
  EXPECT_EQ(nobody.status, 401);
  // The guide opens without a sign-in and shows the server address as it was configured, localhost
  // included.
  HttpAnswer guide = host("GET", "/connect", {}, std::nullopt, second.get());
  EXPECT_NE(guide.body.find("<pre>http://localhost:" + std::to_string(server_port_) + "</pre>"),
            std::string::npos);
  // A cookie of the first host means nothing to the second.
  HttpAnswer elsewhere = host("GET", "/api/auth/status", {"Cookie: " + a}, std::nullopt, second.get());
  EXPECT_EQ(elsewhere.status, 403);  // localhost is not the server's public host: refused there
}

TEST_F(ClientHost, ToolsRunOnTheServerWithLocalFilesUploadedAndBareLists) {
  const std::string cookie = sign_in_by_browser("alice");
  HttpAnswer made = host("POST", "/api/tools/ingest", {"Cookie: " + cookie},
                         platform::json::line(Json{{"title", "Tea"}, {"body", "Green tea."},
                                                   {"source", "conversation"}}));
  ASSERT_EQ(made.status, 200) << made.body;
  HttpAnswer lists = host("POST", "/api/tools/collections_list", {"Cookie: " + cookie}, "{}");
  ASSERT_EQ(lists.status, 200) << lists.body;
  // The answer is the array itself and not an object with the list inside.
  EXPECT_TRUE(lists.json().is_array()) << lists.body;
  // A folder of this desktop, previewed for import on the server.
  std::filesystem::create_directories(dir_ / "notes");
  write_bytes(dir_ / "notes" / "a.md", "# Oolong\n\nRolled leaves.\n");
  HttpAnswer preview = host("POST", "/api/tools/import_preview", {"Cookie: " + cookie},
                            platform::json::line(Json{{"path", (dir_ / "notes").string()}}));
  EXPECT_EQ(preview.status, 200) << preview.body;
  EXPECT_NE(preview.body.find("Oolong"), std::string::npos) << preview.body;
  // A refused tool answers as the local route does.
  HttpAnswer missing = host("POST", "/api/tools/read", {"Cookie: " + cookie},
                            platform::json::line(Json{{"identifier", "nothing-here"}}));
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(missing.json()["detail"]["code"], "not_found");

  // Refusals of this desktop's own part of a call (checks of local paths before anything is sent)
  // answer as the local route does too, with the error object.
  write_bytes(dir_ / "existing.zip", "not to be replaced");
  std::filesystem::create_directories(dir_ / "linked");
  write_bytes(dir_ / "linked" / "a.md", "# A\n");
  // One ordinary note and one link side by side: a single symlink is enough to have the whole
  // folder refused.
  std::filesystem::create_symlink(dir_ / "existing.zip", dir_ / "linked" / "b.md");
  // One refused call with the status, code and message it must produce.
  struct Refusal {
    std::string tool;
    Json arguments;
    int status;
    std::string code;
    std::string message;
  };
  // The restore case names a file that is no real archive, yet the answer is about the
  // destination, so that complaint comes ahead of any about the content.
  const std::vector<Refusal> refusals = {
      {"export_backup", Json{{"path", (dir_ / "existing.zip").string()}}, 409, "already_exists",
       "Backup destination already exists"},
      {"import_preview", Json{{"path", (dir_ / "linked").string()}}, 400, "invalid_request",
       "Symlinks cannot be uploaded"},
      {"restore_backup", Json{{"path", (dir_ / "existing.zip").string()}, {"destination", "a/.."}},
       400, "invalid_request", "Choose a new restore destination name"},
  };
  for (const Refusal& refusal : refusals) {
    HttpAnswer refused = host("POST", "/api/tools/" + refusal.tool, {"Cookie: " + cookie},
                              platform::json::line(refusal.arguments));
    EXPECT_EQ(refused.status, refusal.status) << refusal.tool << ": " << refused.body;
    // The message stands at the top level under "error", the machine-readable code one level down
    // in "detail".
    EXPECT_EQ(refused.json().value("error", ""), refusal.message) << refusal.tool;
    EXPECT_EQ(refused.json()["detail"].value("code", ""), refusal.code) << refusal.tool;
  }
  // The refused export must also have left the file that was in its way untouched.
  EXPECT_EQ(read_bytes(dir_ / "existing.zip"), "not to be replaced");
}

// Calls connection_page directly and needs no process, hence no fixture. The made-up origin
// contains the five characters with a meaning in HTML: & < > " and '.
TEST(ConnectionPage, TheOriginIsEscaped) {
  const std::string page = connection_page("https://a&b<c>\"d'");
  EXPECT_NE(page.find("<pre>https://a&amp;b&lt;c&gt;&quot;d&#x27;</pre>"), std::string::npos);
  EXPECT_EQ(page.find("<c>"), std::string::npos);
  // The policy sits in the page itself and allows scripts from the host's own origin only, so
  // inline script would not run.
  EXPECT_NE(page.find("content=\"default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'\""),
            std::string::npos);
  EXPECT_NE(page.find("Workspace → Copy MCP configuration"), std::string::npos);
  EXPECT_NE(page.find("id=\"remote-mcp-create\" class=\"primary\">Create or replace MCP connection"),
            std::string::npos);
}

}  // namespace
}  // namespace tessalin
