// Security matrices against a running `tessalin server` over real sockets, as tables: the "Host"
// header (rebinding names, other ports, case, IPv6 and numeric spellings of loopback, absent), the
// "Origin" and "Sec-Fetch-Site" headers on the sign-in and token routes (the site's CSRF defence),
// and every kind of token (none, malformed, unknown, expired, revoked, of an old epoch, MCP, read
// only, session by cookie and by bearer) on every route family. Each request is written byte for
// byte, so the headers are exactly those of the row.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/central/tenants.hpp"
#include "tessalin/web/remote_auth.hpp"
#include "tests/support/https_rig.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;

const std::string PASSWORD = "correct horse battery";
const std::string START = "TSL central API: ";
const Json BAD_HOST = {{"error", "Invalid host or cross-site request"}};
const Json BAD_ORIGIN = {{"error", "Cross-origin request rejected"}};
const Json UNAUTHENTICATED = {{"error", "Authentication required"},
                              {"code", "authentication_required"}};
const Json MCP_REFUSED = {{"error",
                           "MCP tokens are restricted to the MCP endpoint and scoped transfers"}};
const Json USE_MCP = {{"error", "Use MCP"}};

struct Raw {
  int status = 0;
  std::string body;
  std::string whole;
  Json json() const { return platform::json::parse(body); }
};

// One request written as given: the request line, the headers of the row, a Content-Length for a
// body, and nothing else (no Host unless the row has one).
Raw ask(unsigned short port, const std::string& method, const std::string& target,
        const std::vector<std::string>& headers, const std::optional<std::string>& body = {}) {
  std::string bytes = method + " " + target + " HTTP/1.1\r\n";
  for (const std::string& header : headers) bytes += header + "\r\n";
  if (body) bytes += "Content-Type: application/json\r\nContent-Length: " +
                     std::to_string(body->size()) + "\r\n";
  bytes += "Connection: close\r\n\r\n";
  if (body) bytes += *body;
  Raw answer;
  answer.whole = raw_exchange(port, bytes);
  answer.status = raw_status(answer.whole);
  answer.body = raw_body(answer.whole);
  return answer;
}

Outcome server_user(const std::filesystem::path& root, const std::string& name) {
  return run_tessalin({"server-user", name, "--data-root", root.string(), "--password-stdin"},
                      platform::json::line(Json(PASSWORD)));
}

// A running server on a free port with the public origin given (the port filled in), and its users.
class LiveServer {
 public:
  LiveServer(const TempDir& dir, const std::string& origin_host, std::vector<std::string> users) {
    root = dir / "data";
    for (const std::string& name : users) {
      Outcome made = server_user(root, name);
      EXPECT_EQ(made.status, 0) << made.err;
    }
    port = free_port();
    host = origin_host + ":" + std::to_string(port);
    origin = "http://" + host;
    process = std::make_unique<WebProcess>(
        std::vector<std::string>{"server", "--data-root", root.string(), "--port",
                                 std::to_string(port), "--public-origin", origin},
        dir / "server.log", START + "http://", std::vector<std::string>{}, port);
  }

  // A session token of the user, from the JSON sign-in.
  std::string sign_in(const std::string& name) {
    Raw signed_in = ask(port, "POST", "/api/auth/login", {"Host: " + host},
                        platform::json::line(Json{{"username", name}, {"password", PASSWORD}}));
    EXPECT_EQ(signed_in.status, 200) << signed_in.whole;
    const std::size_t at = signed_in.whole.find(std::string(COOKIE) + "=");
    EXPECT_NE(at, std::string::npos);
    const std::size_t start = at + std::string(COOKIE).size() + 1;
    return signed_in.whole.substr(start, TOKEN_CHARS);
  }

  std::string mcp_token(const std::string& session, bool readonly) {
    Raw issued = ask(port, "POST", "/api/auth/tokens",
                     {"Host: " + host, "Authorization: Bearer " + session},
                     readonly ? R"({"readonly": true})" : "{}");
    EXPECT_EQ(issued.status, 201) << issued.whole;
    return issued.json().at("token").get<std::string>();
  }

  std::filesystem::path root;
  unsigned short port = 0;
  std::string host;
  std::string origin;
  std::unique_ptr<WebProcess> process;
};

// A URL-encoded sign-in form with one more header.
Raw raw_answer_of_form(const LiveServer& server, const std::string& header,
                       const std::string& form) {
  const std::string bytes = "POST /auth/login HTTP/1.1\r\nHost: " + server.host + "\r\n" + header +
                            "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: " + std::to_string(form.size()) +
                            "\r\nConnection: close\r\n\r\n" + form;
  Raw answer;
  answer.whole = raw_exchange(server.port, bytes);
  answer.status = raw_status(answer.whole);
  answer.body = raw_body(answer.whole);
  return answer;
}

// ---- Host ----

struct HostRow {
  std::string label;
  std::optional<std::string> host;  // absent when nullopt
  bool passes;
};

TEST(CentralSecurity, OnlyTheExactHostOfThePublicOriginIsServedOnEveryRouteFamily) {
  TempDir dir;
  LiveServer server(dir, "localhost", {"alice"});
  const std::string port = std::to_string(server.port);
  const std::string other = std::to_string(server.port == 65535 ? 65534 : server.port + 1);
  const std::string session = server.sign_in("alice");

  const std::vector<HostRow> rows = {
      {"exact", "localhost:" + port, true},
      {"absent", std::nullopt, false},
      {"empty", "", false},
      {"upper case", "LOCALHOST:" + port, false},
      {"mixed case", "LocalHost:" + port, false},
      {"no port", "localhost", false},
      {"other port", "localhost:" + other, false},
      {"leading zero port", "localhost:0" + port, false},
      {"trailing dot", "localhost.:" + port, false},
      {"rebinding name", "attacker.example:" + port, false},
      {"rebinding subdomain", "localhost.attacker.example:" + port, false},
      {"name under localhost", "evil.localhost:" + port, false},
      {"loopback IPv4", "127.0.0.1:" + port, false},
      {"short IPv4", "127.1:" + port, false},
      {"decimal IPv4", "2130706433:" + port, false},
      {"hex IPv4", "0x7f000001:" + port, false},
      {"IPv6 loopback", "[::1]:" + port, false},
      {"IPv6 long loopback", "[0:0:0:0:0:0:0:1]:" + port, false},
      {"IPv4-mapped IPv6", "[::ffff:127.0.0.1]:" + port, false},
      {"user info", "alice@localhost:" + port, false},
      {"scheme", "http://localhost:" + port, false},
      {"path", "localhost:" + port + "/", false},
  };
  // The route families: an anonymous page, the health check, the status, the sign-in, a signed-in
  // API read and write, the token list and MCP.
  struct Route {
    std::string method, target;
    bool signed_in;
    std::optional<std::string> body;
  };
  const std::vector<Route> routes = {
      {"GET", "/", false, std::nullopt},
      {"GET", "/healthz", false, std::nullopt},
      {"GET", "/api/auth/status", false, std::nullopt},
      {"POST", "/api/auth/login", false, R"({"username": "nobody", "password": "x"})"},
      {"GET", "/api/records", true, std::nullopt},
      {"POST", "/api/records", true, R"({"title": "From a row", "body": "b", "source": "t"})"},
      {"GET", "/api/auth/tokens", true, std::nullopt},
      {"POST", "/mcp", true, R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})"},
  };
  int checked = 0;
  for (const HostRow& row : rows) {
    for (const Route& route : routes) {
      std::vector<std::string> headers;
      if (row.host) headers.push_back("Host: " + *row.host);
      if (route.signed_in) headers.push_back("Authorization: Bearer " + session);
      const Raw answer = ask(server.port, route.method, route.target, headers, route.body);
      SCOPED_TRACE(row.label + ": " + route.method + " " + route.target);
      if (row.passes) {
        EXPECT_NE(answer.status, 403) << answer.whole;
        EXPECT_NE(answer.status, 0) << answer.whole;
      } else {
        ASSERT_EQ(answer.status, 403) << answer.whole;
        EXPECT_EQ(answer.json(), BAD_HOST);
      }
      ++checked;
    }
  }
  EXPECT_EQ(checked, 176);
  // The refused writes wrote nothing: only the exact host's record is there.
  const Raw listed = ask(server.port, "GET", "/api/records",
                         {"Host: " + server.host, "Authorization: Bearer " + session});
  ASSERT_EQ(listed.status, 200);
  int written = 0;
  const Json records = listed.json().at("records");
  for (const Json& record : records)
    if (record.value("title", std::string()) == "From a row") ++written;
  EXPECT_EQ(written, 1) << listed.body;
  EXPECT_EQ(server.process->stop(SIGTERM), 0);
}

// ---- Origin and Sec-Fetch-Site (CSRF) ----

struct OriginRow {
  std::string label;
  std::vector<std::string> headers;  // besides Host
  std::optional<Json> refusal;        // nullopt: the request passes the check
};

TEST(CentralSecurity, CrossSiteAndForeignOriginsCannotSignInIssueOrRevokeTokens) {
  TempDir dir;
  LiveServer server(dir, "127.0.0.1", {"alice"});
  const std::string session = server.sign_in("alice");
  const std::string other = "http://127.0.0.1:" + std::to_string(server.port + 1);

  const std::vector<OriginRow> rows = {
      {"no origin, no fetch metadata", {}, std::nullopt},
      {"same origin", {"Origin: " + server.origin, "Sec-Fetch-Site: same-origin"}, std::nullopt},
      {"typed address", {"Sec-Fetch-Site: none"}, std::nullopt},
      {"origin \"null\"", {"Origin: null"}, BAD_ORIGIN},
      {"foreign origin", {"Origin: https://attacker.example"}, BAD_ORIGIN},
      {"other port", {"Origin: " + other}, BAD_ORIGIN},
      {"other scheme", {"Origin: https://" + server.host}, BAD_ORIGIN},
      {"localhost for 127.0.0.1", {"Origin: http://localhost:" + std::to_string(server.port)},
       BAD_ORIGIN},
      {"trailing slash", {"Origin: " + server.origin + "/"}, BAD_ORIGIN},
      {"upper-case scheme", {"Origin: HTTP://" + server.host}, BAD_ORIGIN},
      {"cross-site fetch", {"Sec-Fetch-Site: cross-site"}, BAD_HOST},
      {"cross-site with the right origin",
       {"Origin: " + server.origin, "Sec-Fetch-Site: cross-site"}, BAD_HOST},
      {"same-site sibling", {"Origin: http://a.127.0.0.1:" + std::to_string(server.port),
                             "Sec-Fetch-Site: same-site"}, BAD_ORIGIN},
  };
  struct Route {
    std::string label, method, target;
    bool cookie;
    std::string body;
    int passes;  // the status of a request that passes the check
  };
  const std::string form_login = R"({"username": "alice", "password": "wrong"})";
  const std::vector<Route> routes = {
      {"sign-in", "POST", "/api/auth/login", false, form_login, 401},
      {"registration", "POST", "/api/auth/register", false, form_login, 401},
      {"token issue", "POST", "/api/auth/tokens", true, R"({"label": "csrf"})", 201},
      {"token revoke", "POST", "/api/auth/tokens", true, R"({"revoke": "0000"})", 200},
      {"token list", "GET", "/api/auth/tokens", true, "", 200},
      {"record write", "POST", "/api/records", true,
       R"({"title": "csrf", "body": "b", "source": "t"})", 201},
      // The desktop handoff: a page that got the user's browser to authorize would receive a
      // code for its own callback.
      {"desktop authorize", "POST", "/api/auth/desktop/authorize", true,
       R"({"redirect_uri": "http://127.0.0.1:9/auth/callback", "state": ")" +
           std::string(43, 's') + R"(", "code_challenge": ")" + std::string(43, 'c') + R"("})",
       200},
      {"desktop exchange", "POST", "/api/auth/desktop/exchange", false,
       R"({"code": ")" + std::string(43, 'k') + R"(", "code_verifier": ")" +
           std::string(64, 'v') + R"(", "redirect_uri": "http://127.0.0.1:9/auth/callback"})",
       400},
  };
  int issued = 0;
  for (const OriginRow& row : rows) {
    for (const Route& route : routes) {
      SCOPED_TRACE(row.label + ": " + route.label);
      std::vector<std::string> headers = {"Host: " + server.host};
      headers.insert(headers.end(), row.headers.begin(), row.headers.end());
      if (route.cookie) headers.push_back("Cookie: " + std::string(COOKIE) + "=" + session);
      const Raw answer =
          ask(server.port, route.method, route.target, headers,
              route.method == "POST" ? std::optional<std::string>(route.body) : std::nullopt);
      if (row.refusal) {
        ASSERT_EQ(answer.status, 403) << answer.whole;
        EXPECT_EQ(answer.json(), *row.refusal);
      } else {
        EXPECT_EQ(answer.status, route.passes) << answer.whole;
        if (route.label == "token issue") ++issued;
      }
    }
  }
  // The form sign-in route too: a cross-site form post never signs anybody in.
  const std::string form = "username=alice&password=correct+horse+battery";
  for (const std::string& header : {std::string("Origin: null"),
                                    std::string("Origin: https://attacker.example"),
                                    std::string("Sec-Fetch-Site: cross-site")}) {
    SCOPED_TRACE(header);
    const Raw answer = raw_answer_of_form(server, header, form);
    EXPECT_EQ(answer.status, 403) << answer.whole;
    EXPECT_EQ(answer.whole.find("Set-Cookie"), std::string::npos);
  }
  // Exactly the issues that passed the check made tokens: the session and those.
  const Raw tokens = ask(server.port, "GET", "/api/auth/tokens",
                         {"Host: " + server.host, "Authorization: Bearer " + session});
  ASSERT_EQ(tokens.status, 200);
  EXPECT_EQ(tokens.json().at("tokens").size(), static_cast<std::size_t>(1 + issued));
  EXPECT_EQ(server.process->stop(SIGTERM), 0);
}

// ---- Token kinds on every route family ----

enum class Gate { refused, browser, mcp_gated, any };

TEST(CentralSecurity, EveryTokenKindMeetsTheRightGateOnEveryRouteFamily) {
  TempDir dir;
  LiveServer server(dir, "127.0.0.1", {"alice"});
  const std::string session = server.sign_in("alice");
  const std::string mcp = server.mcp_token(session, false);
  const std::string readonly = server.mcp_token(session, true);
  const std::string revoked = server.mcp_token(session, false);
  ASSERT_EQ(ask(server.port, "POST", "/api/auth/tokens",
                {"Host: " + server.host, "Authorization: Bearer " + session},
                platform::json::line(Json{{"revoke", digest(revoked)}}))
                .status,
            200);
  // An expired token and one of an earlier password epoch, written into the same registry by a
  // second process's view of the data root, as another server node would.
  std::string expired, stale;
  {
    TenantsOptions options;
    options.warm = false;
    Tenants tenants(server.root, std::move(options));
    const std::string uid = tenants.db().find_user("alice")->id;
    auto context = tenants.context(uid);
    expired = tenants.issue(*context, "session", "expired", nullptr, 1);
    stale = tenants.issue(*context, "session", "stale", nullptr, Tenants::TOKEN_SECONDS,
                          std::string("not-the-current-epoch"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const std::string good_shape = std::string(TOKEN_CHARS, 'A');

  struct Kind {
    std::string label;
    std::string header;  // "" for none
    Gate gate;
  };
  const std::vector<Kind> kinds = {
      {"none", "", Gate::refused},
      {"empty bearer", "Authorization: Bearer ", Gate::refused},
      {"42 characters", "Authorization: Bearer " + session.substr(0, 42), Gate::refused},
      {"44 characters", "Authorization: Bearer " + session + "A", Gate::refused},
      {"43 with a '+'", "Authorization: Bearer " + session.substr(0, 42) + "+", Gate::refused},
      {"unknown 43", "Authorization: Bearer " + good_shape, Gate::refused},
      {"lower-case scheme", "Authorization: bearer " + session, Gate::refused},
      {"two blanks", "Authorization: Bearer  " + session, Gate::refused},
      {"basic", "Authorization: Basic " + session, Gate::refused},
      {"digest as token", "Authorization: Bearer " + digest(session), Gate::refused},
      {"expired", "Authorization: Bearer " + expired, Gate::refused},
      {"revoked", "Authorization: Bearer " + revoked, Gate::refused},
      {"old epoch", "Authorization: Bearer " + stale, Gate::refused},
      {"cookie twice", "Cookie: " + std::string(COOKIE) + "=" + session + "; " + COOKIE + "=" +
                           session, Gate::refused},
      {"cookie of another name", "Cookie: tsl_session=" + session, Gate::refused},
      {"MCP", "Authorization: Bearer " + mcp, Gate::mcp_gated},
      {"read-only MCP", "Authorization: Bearer " + readonly, Gate::mcp_gated},
      {"MCP as cookie", "Cookie: " + std::string(COOKIE) + "=" + mcp, Gate::mcp_gated},
      {"session bearer", "Authorization: Bearer " + session, Gate::browser},
      {"session cookie", "Cookie: " + std::string(COOKIE) + "=" + session, Gate::browser},
  };
  struct Route {
    std::string method, target;
    std::optional<std::string> body;
    // What an MCP token meets here: the GET gate, the POST or PUT gate, or nothing (its own routes).
    std::optional<Json> mcp_refusal;
  };
  const std::vector<Route> routes = {
      {"GET", "/api/records", std::nullopt, MCP_REFUSED},
      {"GET", "/api/auth/tokens", std::nullopt, MCP_REFUSED},
      {"GET", "/api/chat/threads", std::nullopt, MCP_REFUSED},
      {"GET", "/api/bots", std::nullopt, MCP_REFUSED},
      {"GET", "/api/secure/status", std::nullopt, MCP_REFUSED},
      {"POST", "/api/records", R"({"title": "t", "body": "b", "source": "s"})", USE_MCP},
      {"POST", "/api/tools/search", R"({"query": "t"})", USE_MCP},
      {"POST", "/api/auth/tokens", R"({"label": "x"})", USE_MCP},
      {"POST", "/api/auth/logout", "{}", USE_MCP},
      {"POST", "/api/secure/unlock", R"({"passphrase": "x"})", USE_MCP},
      {"PUT", "/api/records/anything", R"({"body": "b"})", USE_MCP},
      {"POST", "/mcp", R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})", std::nullopt},
      {"GET", "/api/secure-blob", std::nullopt, std::nullopt},
      {"GET", "/api/transfer/download?path=a.txt", std::nullopt, std::nullopt},
      {"POST", "/api/transfer/upload", R"({"path": "a.txt"})", std::nullopt},
  };
  int rows = 0;
  for (const Kind& kind : kinds) {
    for (const Route& route : routes) {
      // Signing the session out would end the rows after it; its own row comes last below.
      if (route.target == "/api/auth/logout" && kind.gate == Gate::browser) continue;
      SCOPED_TRACE(kind.label + ": " + route.method + " " + route.target);
      std::vector<std::string> headers = {"Host: " + server.host};
      if (!kind.header.empty()) headers.push_back(kind.header);
      const Raw answer = ask(server.port, route.method, route.target, headers, route.body);
      ++rows;
      ASSERT_NE(answer.status, 0) << "no answer";
      if (kind.gate == Gate::refused) {
        EXPECT_EQ(answer.status, 401) << answer.whole;
        EXPECT_EQ(answer.json(), UNAUTHENTICATED);
      } else if (kind.gate == Gate::mcp_gated && route.mcp_refusal) {
        EXPECT_EQ(answer.status, 403) << answer.whole;
        EXPECT_EQ(answer.json(), *route.mcp_refusal);
      } else if (kind.label == "read-only MCP" && route.target == "/api/transfer/upload") {
        // A read-only token reaches its transfer routes but writes nothing.
        EXPECT_EQ(answer.status, 403) << answer.whole;
        EXPECT_EQ(answer.json(), (Json{{"error", "Read-only token"}}));
      } else {
        // Past every gate: the route itself answers.
        EXPECT_NE(answer.status, 401) << answer.whole;
        EXPECT_NE(answer.status, 403) << answer.whole;
      }
    }
  }
  EXPECT_EQ(rows, 298);
  // The status route takes any token and says only whether it signs in.
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.label);
    std::vector<std::string> headers = {"Host: " + server.host};
    if (!kind.header.empty()) headers.push_back(kind.header);
    const Raw status = ask(server.port, "GET", "/api/auth/status", headers);
    ASSERT_EQ(status.status, 200);
    EXPECT_EQ(status.json().at("authenticated"), kind.gate != Gate::refused);
  }
  // No answer and no byte of the log holds a token.
  EXPECT_EQ(server.process->stop(SIGTERM), 0);
  EXPECT_EQ(read_bytes(dir / "server.log"), "");
}

// ---- The bot model broker's private endpoint ----

// A runtime on the server's machine calls the broker at the loopback address and port; a request
// by any other Host, or carrying what a proxy adds, is refused before its credential is looked at.
TEST(CentralSecurity, TheModelBrokerAnswersOnlyTheLoopbackHostAndNoForwardedRequest) {
  TempDir dir;
  LiveServer server(dir, "localhost", {"alice"});
  const std::string uid = entries(server.root / "users").at(0);
  const std::string port = std::to_string(server.port);
  const std::string other = std::to_string(server.port == 65535 ? 65534 : server.port + 1);
  const std::string loopback = "127.0.0.1:" + port;
  const std::string target = "/internal/bot-model/" + uid + "/helper/v1/chat/completions";
  const Json PRIVATE = {{"error", "Private runtime endpoint"}};
  // Past the private check an unknown bot's credential is refused.
  const Json REFUSED = {{"error", "Runtime credential refused"}};
  struct BrokerRow {
    std::string label;
    std::vector<std::string> headers;
    Json answer;
  };
  std::vector<BrokerRow> rows = {
      {"the loopback host", {"Host: " + loopback}, REFUSED},
      {"the public host", {"Host: " + server.host}, PRIVATE},
      {"absent host", {}, PRIVATE},
      {"no port", {"Host: 127.0.0.1"}, PRIVATE},
      {"other port", {"Host: 127.0.0.1:" + other}, PRIVATE},
      {"IPv6 loopback", {"Host: [::1]:" + port}, PRIVATE},
      {"127.0.0.2", {"Host: 127.0.0.2:" + port}, PRIVATE},
      {"numeric spelling", {"Host: 2130706433:" + port}, PRIVATE},
      {"trailing dot", {"Host: 127.0.0.1.:" + port}, PRIVATE},
      {"leading zero port", {"Host: 127.0.0.1:0" + port}, PRIVATE},
      {"the public host forwarded as loopback",
       {"Host: " + server.host, "X-Forwarded-Host: " + loopback}, PRIVATE},
      {"the public host forwarded from loopback",
       {"Host: " + server.host, "X-Forwarded-For: 127.0.0.1"}, PRIVATE},
  };
  for (const std::string& header : std::vector<std::string>{
           "X-Forwarded-For: 127.0.0.1", "X-Forwarded-For: 203.0.113.9", "Forwarded: for=127.0.0.1",
        "Forwarded: for=\"[::1]\";host=" + loopback, "X-Forwarded-Host: " + loopback,
        "X-Real-IP: 127.0.0.1"})
    rows.push_back({"the loopback host with " + header, {"Host: " + loopback, header}, PRIVATE});
  const std::string body = R"({"messages": [{"role": "user", "content": "hello"}]})";
  for (const BrokerRow& row : rows) {
    SCOPED_TRACE(row.label);
    std::vector<std::string> headers = row.headers;
    headers.push_back("Authorization: Bearer some-runtime-key");
    const Raw answer = ask(server.port, "POST", target, headers, body);
    EXPECT_EQ(answer.status, 403) << answer.whole;
    EXPECT_EQ(answer.json(), row.answer);
    // Another path under the broker's prefix: the private check still comes first.
    const Raw elsewhere =
        ask(server.port, "POST", "/internal/bot-model/" + uid + "/helper/v1/models", headers, body);
    if (row.answer == PRIVATE) {
      EXPECT_EQ(elsewhere.status, 403) << elsewhere.whole;
      EXPECT_EQ(elsewhere.json(), PRIVATE);
    } else {
      EXPECT_EQ(elsewhere.status, 404) << elsewhere.whole;
    }
  }
  EXPECT_EQ(server.process->stop(SIGTERM), 0);
}

}  // namespace
}  // namespace tessalin
