// Security matrices against a running desktop host (`tessalin client`) and the `tessalin server`
// behind it, all real processes over real sockets, as tables: the "Host", "Origin" and
// "Sec-Fetch-Site" headers on every route family of the host; CSRF against the host's password
// form; cookies tossed between hosts on other loopback ports (a browser sends a cookie of
// 127.0.0.1 to every port); and the host's cookie handle, which is no credential on the server.
// Each request is written byte for byte, so the headers are exactly those of the row.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessalin/web/remote_auth.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;

const std::string PASSWORD = "correct horse battery";
const Json INVALID_HOST = {{"error", "Invalid host"}};
const Json CROSS_SITE = {{"error", "Cross-site request rejected"}};
const Json CROSS_ORIGIN = {{"error", "Cross-origin request rejected"}};
const Json FORM_ELSEWHERE = {{"error", "Sign in from the desktop app"}};

struct Raw {
  int status = 0;
  std::string body;
  std::string whole;
  Json json() const { return platform::json::parse(body); }
  // The value the answer's "Set-Cookie" gives the cookie `name`, "" when it sets none.
  std::string cookie(const std::string& name) const {
    const std::string start = "\r\nSet-Cookie: " + name + "=";
    const std::size_t at = whole.find(start);
    if (at == std::string::npos) return {};
    const std::size_t value = at + start.size();
    return whole.substr(value, whole.find_first_of(";\r", value) - value);
  }
};

// One request written as given: the request line, the row's headers, a Content-Length for a body.
Raw ask(unsigned short port, const std::string& method, const std::string& target,
        const std::vector<std::string>& headers, const std::optional<std::string>& body = {},
        const std::string& type = "application/json") {
  std::string bytes = method + " " + target + " HTTP/1.1\r\n";
  for (const std::string& header : headers) bytes += header + "\r\n";
  if (body)
    bytes +=
        "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body->size()) + "\r\n";
  bytes += "Connection: close\r\n\r\n";
  if (body) bytes += *body;
  Raw answer;
  answer.whole = raw_exchange(port, bytes);
  answer.status = raw_status(answer.whole);
  answer.body = raw_body(answer.whole);
  return answer;
}

// A central server with its users, on a free port.
struct Server {
  Server(const std::filesystem::path& dir, const std::vector<std::string>& users) {
    root = dir / "data";
    for (const std::string& name : users) {
      Outcome made =
          run_tessalin({"server-user", name, "--data-root", root.string(), "--password-stdin"},
                       platform::json::line(Json(PASSWORD)));
      EXPECT_EQ(made.status, 0) << made.err;
    }
    process = std::make_unique<WebProcess>(
        std::vector<std::string>{"server", "--data-root", root.string(), "--port", "0"},
        dir / "server.log", "TSL central API: http://127.0.0.1:");
  }
  unsigned short port() const { return process->port(); }
  std::string host() const { return process->host(); }
  // A session token of the user from the server's JSON sign-in.
  std::string session(const std::string& name) const {
    Raw in = ask(port(), "POST", "/api/auth/login", {"Host: " + host()},
                 platform::json::line(Json{{"username", name}, {"password", PASSWORD}}));
    EXPECT_EQ(in.status, 200) << in.whole;
    return in.cookie(COOKIE);
  }
  // How many tokens (sessions included) the user holds.
  std::size_t tokens(const std::string& session) const {
    Raw listed = ask(port(), "GET", "/api/auth/tokens",
                     {"Host: " + host(), "Authorization: Bearer " + session});
    EXPECT_EQ(listed.status, 200) << listed.whole;
    return listed.status == 200 ? listed.json().at("tokens").size() : 0;
  }
  std::filesystem::path root;
  std::unique_ptr<WebProcess> process;
};

// A desktop host for the server, with a cache of its own.
struct Host {
  Host(const std::filesystem::path& dir, const Server& server, const std::string& name) {
    const std::filesystem::path cache = dir / name;
    process = std::make_unique<WebProcess>(
        std::vector<std::string>{"client", "--server", server.process->origin(), "--cache",
                                 cache.string(), "--port", "0"},
        dir / (name + ".log"), "TSL interface: http://127.0.0.1:");
    // The cookie name is the host's; learn it from a sign-in's answer.
  }
  unsigned short port() const { return process->port(); }
  std::string host() const { return process->host(); }
  std::string origin() const { return process->origin(); }

  // The password form as the desktop window posts it; the answer.
  Raw form(const std::string& name, const std::vector<std::string>& headers) const {
    std::vector<std::string> all = {"Host: " + host()};
    all.insert(all.end(), headers.begin(), headers.end());
    return ask(port(), "POST", "/auth/login", all,
               "username=" + name + "&password=correct+horse+battery",
               "application/x-www-form-urlencoded");
  }
  // Signs the user in with the form; the cookie ("name=handle") it sets.
  std::string sign_in(const std::string& name) {
    Raw in = form(name, {"Origin: " + origin()});
    EXPECT_EQ(in.status, 303) << in.whole;
    const std::size_t at = in.whole.find("\r\nSet-Cookie: tsl_remote_");
    EXPECT_NE(at, std::string::npos) << in.whole;
    if (at == std::string::npos) return {};
    const std::size_t start = at + std::string("\r\nSet-Cookie: ").size();
    const std::string cookie = in.whole.substr(start, in.whole.find(';', start) - start);
    cookie_name = cookie.substr(0, cookie.find('='));
    return cookie;
  }
  // Who the server says the host's request acts for ("" for nobody), with these cookies.
  std::string who(const std::vector<std::string>& cookies) const {
    std::vector<std::string> headers = {"Host: " + host(), "Origin: " + origin()};
    for (const std::string& cookie : cookies) headers.push_back("Cookie: " + cookie);
    Raw status = ask(port(), "GET", "/api/auth/status", headers);
    EXPECT_EQ(status.status, 200) << status.whole;
    if (status.status != 200) return "?";
    const Json answer = status.json();
    if (answer.value("authenticated", false) != true) return "";
    return answer.at("user").value("username", std::string("?"));
  }

  std::string cookie_name;
  std::unique_ptr<WebProcess> process;
};

class HostSecurity : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<Server>(dir_ / "one", std::vector<std::string>{"alice", "bob"});
    host_ = std::make_unique<Host>(dir_.path(), *server_, "host");
    cookie_ = host_->sign_in("alice");
    ASSERT_FALSE(cookie_.empty());
  }
  TempDir dir_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Host> host_;
  std::string cookie_;  // alice's on the host
};

// ---- Host, Origin and Sec-Fetch-Site on every route family of the host ----

struct HeaderRow {
  std::string label;
  std::vector<std::string> headers;  // in place of the exact Host (when the row has a Host)
  bool replaces_host;
  std::optional<Json> refusal;  // nullopt: the request passes the check
};

TEST_F(HostSecurity, OnlyTheHostsOwnLoopbackHostAndOriginReachItsRoutes) {
  const std::string port = std::to_string(host_->port());
  const std::string other = std::to_string(host_->port() == 65535 ? 65534 : host_->port() + 1);
  const std::vector<HeaderRow> rows = {
      {"exact host", {}, false, std::nullopt},
      {"exact host and origin", {"Origin: " + host_->origin()}, false, std::nullopt},
      {"same-origin fetch", {"Sec-Fetch-Site: same-origin"}, false, std::nullopt},
      {"typed address", {"Sec-Fetch-Site: none"}, false, std::nullopt},
      {"absent host", {}, true, INVALID_HOST},
      {"empty host", {"Host: "}, true, INVALID_HOST},
      {"localhost", {"Host: localhost:" + port}, true, INVALID_HOST},
      {"no port", {"Host: 127.0.0.1"}, true, INVALID_HOST},
      {"other port", {"Host: 127.0.0.1:" + other}, true, INVALID_HOST},
      {"the server's host", {"Host: " + server_->host()}, true, INVALID_HOST},
      {"IPv6 loopback", {"Host: [::1]:" + port}, true, INVALID_HOST},
      {"IPv4-mapped IPv6", {"Host: [::ffff:127.0.0.1]:" + port}, true, INVALID_HOST},
      {"127.0.0.2", {"Host: 127.0.0.2:" + port}, true, INVALID_HOST},
      {"numeric spelling", {"Host: 2130706433:" + port}, true, INVALID_HOST},
      {"leading zero port", {"Host: 127.0.0.1:0" + port}, true, INVALID_HOST},
      {"trailing dot", {"Host: 127.0.0.1.:" + port}, true, INVALID_HOST},
      {"rebinding name", {"Host: attacker.example:" + port}, true, INVALID_HOST},
      {"cross-site fetch", {"Sec-Fetch-Site: cross-site"}, false, CROSS_SITE},
      // A page of another loopback port: browsers send it the host's cookie, and what it loads
      // from here (an image, a script) carries no Origin.
      {"same-site fetch", {"Sec-Fetch-Site: same-site"}, false, CROSS_SITE},
      {"same-site with the right origin",
       {"Origin: " + host_->origin(), "Sec-Fetch-Site: same-site"},
       false,
       CROSS_SITE},
      {"cross-site with the right origin",
       {"Origin: " + host_->origin(), "Sec-Fetch-Site: cross-site"},
       false,
       CROSS_SITE},
      {"origin \"null\"", {"Origin: null"}, false, CROSS_ORIGIN},
      {"another host's origin", {"Origin: http://127.0.0.1:" + other}, false, CROSS_ORIGIN},
      {"the server's origin", {"Origin: " + server_->process->origin()}, false, CROSS_ORIGIN},
      {"localhost origin", {"Origin: http://localhost:" + port}, false, CROSS_ORIGIN},
      {"https origin", {"Origin: https://127.0.0.1:" + port}, false, CROSS_ORIGIN},
      {"trailing slash", {"Origin: " + host_->origin() + "/"}, false, CROSS_ORIGIN},
      {"foreign origin", {"Origin: https://attacker.example"}, false, CROSS_ORIGIN},
  };
  struct Route {
    std::string label, method, target;
    std::optional<std::string> body;
    int passes;  // the status of a request that passes the check
  };
  const std::vector<Route> routes = {
      {"start page", "GET", "/", std::nullopt, 200},
      {"connection guide", "GET", "/connect", std::nullopt, 200},
      {"connection state", "GET", "/api/desktop/connection", std::nullopt, 200},
      {"proxied read", "GET", "/api/records", std::nullopt, 200},
      {"proxied write", "POST", "/api/records",
       R"({"title": "Matrix", "body": "b", "source": "test:host"})", 201},
      {"proxied replace", "PUT", "/api/records/entry-missing",
       R"({"title": "x", "body": "b", "expected_revision": "r"})", 404},
      {"tool call", "POST", "/api/tools/search", R"({"query": "Matrix"})", 200},
      {"MCP token file", "POST", "/api/desktop/mcp-token", R"({"readonly": true})", 200},
      {"sign-in start", "POST", "/api/desktop/login-start", "{}", 200},
      {"sign-in poll", "GET", "/api/desktop/login-status", std::nullopt, 410},
      {"screen tunnel", "GET", "/api/bots/helper/screen/ws?ticket=x", std::nullopt, 400},
      {"proxied JSON sign-in", "POST", "/api/auth/login",
       R"({"username": "alice", "password": "wrong"})", 401},
  };
  for (const HeaderRow& row : rows) {
    for (const Route& route : routes) {
      SCOPED_TRACE(row.label + ": " + route.label);
      std::vector<std::string> headers;
      if (!row.replaces_host) headers.push_back("Host: " + host_->host());
      headers.insert(headers.end(), row.headers.begin(), row.headers.end());
      headers.push_back("Cookie: " + cookie_);
      const Raw answer = ask(host_->port(), route.method, route.target, headers, route.body);
      if (row.refusal) {
        ASSERT_EQ(answer.status, 403) << answer.whole;
        EXPECT_EQ(answer.json(), *row.refusal);
      } else {
        EXPECT_EQ(answer.status, route.passes) << answer.whole;
      }
    }
  }
  // The browser's callback comes from the site: any origin or fetch passes, only the Host counts.
  for (const HeaderRow& row : rows) {
    SCOPED_TRACE(row.label + ": callback");
    std::vector<std::string> headers;
    if (!row.replaces_host) headers.push_back("Host: " + host_->host());
    headers.insert(headers.end(), row.headers.begin(), row.headers.end());
    const Raw answer = ask(host_->port(), "GET", "/auth/callback?code=c&state=s", headers);
    if (row.replaces_host) {
      EXPECT_EQ(answer.status, 403) << answer.whole;
      EXPECT_EQ(answer.json(), INVALID_HOST);
    } else {
      EXPECT_EQ(answer.status, 400) << answer.whole;
      EXPECT_NE(answer.body.find("Login expired or already completed"), std::string::npos)
          << answer.body;
    }
  }
}

// ---- CSRF against the host's password form ----

TEST_F(HostSecurity, OnlyTheDesktopWindowsOwnFormSignsIn) {
  const std::string port = std::to_string(host_->port());
  const std::string other = std::to_string(host_->port() == 65535 ? 65534 : host_->port() + 1);
  const std::string alice = server_->session("alice");
  const std::size_t before = server_->tokens(alice);
  struct FormRow {
    std::string label;
    std::vector<std::string> headers;
    Json refusal;
  };
  const std::vector<FormRow> rows = {
      {"no origin", {}, FORM_ELSEWHERE},
      {"empty origin", {"Origin: "}, FORM_ELSEWHERE},
      {"origin \"null\"", {"Origin: null"}, CROSS_ORIGIN},
      {"another host's origin", {"Origin: http://127.0.0.1:" + other}, CROSS_ORIGIN},
      {"the server's origin", {"Origin: " + server_->process->origin()}, CROSS_ORIGIN},
      {"localhost origin", {"Origin: http://localhost:" + port}, CROSS_ORIGIN},
      {"foreign origin", {"Origin: https://attacker.example"}, CROSS_ORIGIN},
      {"cross-site with the right origin",
       {"Origin: " + host_->origin(), "Sec-Fetch-Site: cross-site"},
       CROSS_SITE},
  };
  for (const FormRow& row : rows) {
    SCOPED_TRACE(row.label);
    const Raw answer = host_->form("bob", row.headers);
    ASSERT_EQ(answer.status, 403) << answer.whole;
    EXPECT_EQ(answer.json(), row.refusal);
    EXPECT_EQ(answer.whole.find("Set-Cookie"), std::string::npos) << answer.whole;
  }
  // The refused forms never reached the server: bob holds no session, alice's list is unchanged.
  const std::string bob = server_->session("bob");
  EXPECT_EQ(server_->tokens(bob), 1u);
  EXPECT_EQ(server_->tokens(alice), before);
  // The window's own form does sign in.
  const std::string signed_in = host_->sign_in("bob");
  EXPECT_EQ(host_->who({signed_in}), "bob");
  EXPECT_EQ(server_->tokens(bob), 2u);
}

// ---- Cookies between hosts, and the handle against the server ----

TEST_F(HostSecurity, ACookieTossedFromAnotherLoopbackPortSignsNobodyIn) {
  // A second server with its own user and host, and a second host of the first server.
  Server second(dir_ / "two", {"carol"});
  Host other(dir_.path(), second, "other-host");
  const std::string carol = other.sign_in("carol");
  Host sibling(dir_.path(), *server_, "sibling-host");
  const std::string bob = sibling.sign_in("bob");
  ASSERT_FALSE(carol.empty());
  ASSERT_FALSE(bob.empty());
  EXPECT_NE(other.cookie_name, host_->cookie_name);
  EXPECT_EQ(sibling.cookie_name, host_->cookie_name);
  const std::string name = host_->cookie_name;
  const std::string alice_session = server_->session("alice");

  struct CookieRow {
    std::string label;
    const Host* host;
    std::vector<std::string> cookies;  // each sent as a Cookie header line
    std::string acts_for;              // "" for nobody
  };
  const std::vector<CookieRow> rows = {
      {"its own cookie", host_.get(), {cookie_}, "alice"},
      {"its own among another server's host's", host_.get(), {carol + "; " + cookie_}, "alice"},
      {"the other server's host with both", &other, {cookie_ + "; " + carol}, "carol"},
      {"only the other server's host's cookie", host_.get(), {carol}, ""},
      {"a sibling host's handle under the same name", host_.get(), {bob}, ""},
      {"its own and a tossed one of the same name", host_.get(), {cookie_ + "; " + bob}, ""},
      {"a tossed one before its own", host_.get(), {bob + "; " + cookie_}, ""},
      {"the two in two header lines", host_.get(), {cookie_, bob}, ""},
      {"the server's session token in its place", host_.get(), {name + "=" + alice_session}, ""},
      {"the server's own cookie", host_.get(), {std::string(COOKIE) + "=" + alice_session}, ""},
      {"an empty value", host_.get(), {name + "="}, ""},
  };
  for (const CookieRow& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(row.host->who(row.cookies), row.acts_for);
  }

  // The host's handle is no credential on the server, under any name or as a bearer.
  const std::string handle = cookie_.substr(cookie_.find('=') + 1);
  const Json unauthenticated = {{"error", "Authentication required"},
                                {"code", "authentication_required"}};
  for (const std::string& header : {"Cookie: " + std::string(COOKIE) + "=" + handle,
                                    "Cookie: " + cookie_, "Authorization: Bearer " + handle}) {
    SCOPED_TRACE(header);
    const Raw answer =
        ask(server_->port(), "GET", "/api/records", {"Host: " + server_->host(), header});
    EXPECT_EQ(answer.status, 401) << answer.whole;
    EXPECT_EQ(answer.json(), unauthenticated);
    const Raw mcp = ask(server_->port(), "POST", "/mcp", {"Host: " + server_->host(), header},
                        R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})");
    EXPECT_EQ(mcp.status, 401) << mcp.whole;
  }
  EXPECT_EQ(server_->process->stop(SIGTERM), 0);
}

}  // namespace
}  // namespace tessalin
