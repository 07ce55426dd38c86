/*
 * Drives the central site's request handling as a client would and checks status, headers and JSON
 * for the pages, sign-in, tokens and tenant routes. The fixture builds one tenant registry and one
 * site in a temporary folder; a test describes a request as a Call, call() runs it through a new
 * handler on the calling thread, and an Answer holds the result. Users, tokens and the throttle's
 * counts live in the shared registry and site, so within a test the order of calls matters. Time
 * for the throttle moves only through advance(). The last tests start a real server and speak to
 * it over a loopback socket.
 */
#include "tessalin/central/server.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/accounts/accounts.hpp"
#include "tessalin/api/api.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/store/store.hpp"
#include "tessalin/web/remote_auth.hpp"
#include "tests/support/request_body.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using testing::TempDir;
using testing::write_bytes;
using Steady = std::chrono::steady_clock;

// Passed to each handler as the site's port. HOST and ORIGIN spell the same number out, so the
// three have to change together.
constexpr unsigned short PORT = 8080;
// call() sends this as the Host header, and it has to equal the host that set_origin() takes from
// ORIGIN. If the two drift apart, ordinary calls get a 403 before reaching their route.
const std::string HOST = "127.0.0.1:8080";
const std::string ORIGIN = "http://127.0.0.1:8080";
const std::string PASSWORD = "correct horse battery";
// Holds the landing title once and the placeholder twice, so the page test can tell that the title
// is swapped and that both placeholders are filled, not just the first.
const std::string TEMPLATE =
    "<!doctype html><html><head><title>TSL — Your knowledge, connected</title></head>"
    "<body data-page=\"__PAGE__\"><main id=\"__PAGE__\"></main></body></html>";

// These refusals are compared as whole JSON objects, so an added or missing key fails a test just
// as a changed message does.
const Json UNAUTHENTICATED = {{"error", "Authentication required"},
                              {"code", "authentication_required"}};
// The refusal an MCP token gets on GET routes. PUT and POST answer with USE_MCP instead, so the
// two are not interchangeable in the tables.
const Json MCP_REFUSED = {{"error",
                           "MCP tokens are restricted to the MCP endpoint and scoped transfers"}};
const Json USE_MCP = {{"error", "Use MCP"}};
// Goes with 401: the request was well formed but the name and password did not match.
const Json SIGN_IN_FAILED = {{"error", "Sign in failed"}};
// Goes with 400: the request was malformed, or registration was refused. It gives no reason, so a
// taken name reads the same as a short password.
const Json SIGN_IN_REFUSED = {{"error", "Unable to sign in or create account"}};

// How a call presents its token.
enum class Via { none, bearer, cookie };

// The constructor's defaults let a test write a short brace list and leave off the tail. The
// fields via and client are not constructor arguments, so a test that needs them builds a named
// Call and sets them before passing it on.
struct Call {
  Call(std::string method, std::string target, std::string token = "",
       std::optional<std::string> body = std::nullopt, Headers headers = {}, bool host = true)
      : method(std::move(method)),
        target(std::move(target)),
        token(std::move(token)),
        body(std::move(body)),
        headers(std::move(headers)),
        host(host) {}
  std::string method;
  std::string target;
  std::string token;  // sent as a bearer unless `via` says otherwise
  // No value and an empty string are different inputs: GET calls leave it unset, while the sign-in
  // row named "no length" passes an empty string together with a Content-Length of 0.
  std::optional<std::string> body;
  Headers headers;
  // Set to false when a case brings its own Host header or wants none; otherwise call() adds HOST
  // as the first header.
  bool host;
  Via via = Via::bearer;
  // The peer address the handler sees. The throttle test changes it to show that failures are
  // counted for each peer separately.
  std::string client = "127.0.0.1";
};

// Holds its own copy of the response, so it stays usable after the handler that made it is gone.
struct Answer {
  Response response;
  int status() const { return response.status; }
  // Returns the first header whose name matches exactly, letter case included.
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : response.headers)
      if (key == name) return value;
    // A marker rather than an empty string, so that a header sent with an empty value can be told
    // from one that was not sent.
    return "<absent>";
  }
  std::string text() const { return std::string(response.content()); }
  Json json() const { return platform::json::parse(response.content()); }
};

// The tenant registry and the central site, with routes called without a socket. The throttle's
// clock is the test's own.
class CentralRoutes : public ::testing::Test {
 protected:
  // Builds the registry first because the site shares it, then sets the origin that Host and
  // Origin headers are measured against. The template is written last, once its folder exists.
  void SetUp() override {
    TenantsOptions options;
    // The lambda reads now_ through the fixture pointer. That is sound because now_ is declared
    // before tenants_ and is therefore destroyed after it.
    options.clock.monotonic = [this] { return now_.load(); };
    options.warm = false;
    tenants_ = std::make_shared<Tenants>(dir_ / "data", std::move(options));
    central_ = std::make_shared<CentralSite>();
    central_->tenants = tenants_;
    central_->public_folder = dir_ / "public";
    central_->set_origin(ORIGIN);
    std::filesystem::create_directories(dir_ / "public");
    write_bytes(dir_ / "public" / "site.html", TEMPLATE);
  }

  // A user, made through the registry, with a session token of its own.
  struct User {
    // The user as create_user() returned it. The status, profile and sign-in tests compare whole
    // objects with this.
    Json view;
    std::string uid;
    std::string session;
  };
  // Skips the HTTP routes, so it works while registration is closed and leaves the throttle alone.
  // The id comes from looking the name up again, which needs the spelling that is stored: pass
  // lower-case names, since registering "Carol" yields "carol".
  User make_user(const std::string& name) {
    Json view = tenants_->create_user(name, PASSWORD);
    auto found = tenants_->db().find_user(name);
    User user{view, found->id, ""};
    // This is the tenant's first token, hence its oldest session, which the test of the
    // hundred-token limit relies on.
    user.session = tenants_->issue(*tenants_->context(user.uid));
    return user;
  }

  // Issues the token over the route, so the user's session must still be valid. A failed issue is
  // reported but does not stop the test; the result is then an empty string, which call() would
  // send as an anonymous request.
  std::string mcp_token(const User& user, bool readonly) {
    Answer issued = call({"POST", "/api/auth/tokens", user.session,
                          readonly ? R"({"label": "agent", "readonly": true})" : R"({})"});
    EXPECT_EQ(issued.status(), 201) << issued.text();
    return issued.json().value("token", std::string());
  }

  // Turns a Call into a Request, runs one handler over it and returns the response. Each call gets
  // a new handler but shares central_, so tokens, blocks and records made by one call are seen by
  // the next.
  Answer call(const Call& c) {
    Request request;
    request.method = c.method;
    request.target = c.target;
    request.client = c.client;
    if (c.host) request.headers.emplace_back("Host", HOST);
    // An empty token adds no header at all, which is how a test makes an anonymous request. Bearer
    // and cookie exclude each other here; a test that wants both writes the headers itself.
    if (!c.token.empty() && c.via == Via::bearer)
      request.headers.emplace_back("Authorization", "Bearer " + c.token);
    if (!c.token.empty() && c.via == Via::cookie)
      request.headers.emplace_back("Cookie", std::string(COOKIE) + "=" + c.token);
    testing::give_body(request, c.headers, c.body);
    CentralHandler handler(central_, request, Site{PORT, STATIC()});
    handler.handle();
    // Nothing of a tenant survives the request on this thread.
    EXPECT_FALSE(PATH_SCOPE().has_value());
    // The handler ran on this very thread, so a tenant left set would be visible here and would
    // leak into the next request served by the thread. Since this sits in call(), all tests that
    // use it check this too.
    EXPECT_EQ(current_tenant(), nullptr);
    return Answer{handler.response};
  }

  // The load and the store are two separate steps, so two threads calling this at once could lose
  // a step. The tests call it from the test body, with no request running.
  void advance(std::chrono::seconds seconds) { now_.store(now_.load() + seconds); }

  // Declared first and so destroyed last: the registry and the site, which work with files below
  // this folder, are gone before it.
  TempDir dir_;
  // Atomic because the registry's clock may be read from several request threads at once. It
  // starts at the real time and then stands still, so a slow machine cannot run out a throttle
  // block by accident.
  std::atomic<Steady::time_point> now_{Steady::now()};
  std::shared_ptr<Tenants> tenants_;
  std::shared_ptr<CentralSite> central_;
};

// ---- Host, origin and fetch site ----

TEST_F(CentralRoutes, HostOriginAndFetchSiteAreCheckedBeforeEveryRouteHealthIncluded) {
  // Alice's session goes with each refused request. With a valid token, a 403 can only come from
  // the header checks, not from a missing sign-in.
  User alice = make_user("alice");
  const Json bad_host = {{"error", "Invalid host or cross-site request"}};
  const Json bad_origin = {{"error", "Cross-origin request rejected"}};
  struct Case {
    std::string name;
    Headers headers;
    bool host;
    Json error;
  };
  // The rows with false supply their own Host header or none. The six rows with true keep the
  // right host, so the one header they add is the only thing wrong with the request.
  const std::vector<Case> cases = {
      {"no host", {}, false, bad_host},
      {"localhost", {{"Host", "localhost:8080"}}, false, bad_host},
      {"another port", {{"Host", "127.0.0.1:8081"}}, false, bad_host},
      {"no port", {{"Host", "127.0.0.1"}}, false, bad_host},
      {"other case", {{"Host", "127.0.0.1:8080 "}}, false, bad_host},
      {"cross-site", {{"Sec-Fetch-Site", "cross-site"}}, true, bad_host},
      {"origin null", {{"Origin", "null"}}, true, bad_origin},
      {"origin empty", {{"Origin", ""}}, true, bad_origin},
      {"origin with a slash", {{"Origin", ORIGIN + "/"}}, true, bad_origin},
      {"origin of https", {{"Origin", "https://127.0.0.1:8080"}}, true, bad_origin},
      {"origin of another port", {{"Origin", "http://127.0.0.1:9999"}}, true, bad_origin},
  };
  // A mix of open, token-protected and sign-in routes over three methods. With 8 routes and 11
  // header cases, the loop below sends 88 requests.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/healthz"},      {"GET", "/"},           {"GET", "/api/records"},
      {"PUT", "/api/record/x"}, {"POST", "/api/auth/login"}, {"POST", "/api/records"},
      {"POST", "/mcp"},         {"POST", "/api/auth/desktop/exchange"}};
  // The expected body depends on the header case alone, not on the route, which is what shows that
  // the check runs ahead of routing.
  for (const auto& [method, target] : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(method + " " + target + ": " + c.name);
      // GET requests carry no body; the others send an empty object so that a missing body cannot
      // be the cause of the refusal.
      Answer answer = call({method, target, alice.session,
                            method == "GET" ? std::nullopt : std::optional<std::string>("{}"),
                            c.headers, c.host});
      EXPECT_EQ(answer.status(), 403);
      EXPECT_EQ(answer.json(), c.error);
    }
  }
  // Passing: the exact host, no origin or the exact one, same-site and same-origin fetches.
  for (const Headers& headers :
       std::vector<Headers>{{}, {{"Origin", ORIGIN}}, {{"Sec-Fetch-Site", "same-origin"}},
                            {{"Sec-Fetch-Site", "same-site"}, {"Origin", ORIGIN}}}) {
    // Sent without a token, so these rows also show that the health route needs none once the
    // headers pass.
    Answer health = call({"GET", "/healthz", "", std::nullopt, headers});
    EXPECT_EQ(health.status(), 200);
    EXPECT_EQ(health.json(),
              (Json{{"service", "tessalin"}, {"mode", "central-api"}, {"ready", true}}));
  }
  // The bot model broker's runtimes are not browsers: their route comes before the host check and
  // makes its own, to the loopback address alone.
  Answer broker = call({"POST", "/internal/bot-model/chat", "", "{}", {}, false});
  // The status is the same 403 as for a bad host, so only the message below shows which of the two
  // checks answered. The call sends no Host header at all.
  EXPECT_EQ(broker.status(), 403);
  EXPECT_EQ(broker.json(), (Json{{"error", "Private runtime endpoint"}}));
}

TEST_F(CentralRoutes, AnHttpsPublicOriginIsTheOneHostAndOrigin) {
  // The trailing slash is accepted and dropped: the stored origin ends at "org", and the host has
  // no port because the address names none.
  central_->set_origin("https://memory.example.org/");
  EXPECT_EQ(central_->public_origin, "https://memory.example.org");
  EXPECT_EQ(central_->public_host, "memory.example.org");
  Headers right = {{"Host", "memory.example.org"}, {"Origin", "https://memory.example.org"}};
  // The last argument is false because the list already carries a Host header; true would add the
  // loopback host in front of it.
  EXPECT_EQ(call({"GET", "/healthz", "", std::nullopt, right, false}).status(), 200);
  // Sends the fixture's loopback host, which passed before set_origin() and is refused now: the
  // new origin replaces the old one and is not added to it.
  EXPECT_EQ(call({"GET", "/healthz", "", std::nullopt, {}, true}).status(), 403);
  // The host is right and only the scheme of the origin differs, so the refusal has to come from
  // the origin check.
  Headers plain = {{"Host", "memory.example.org"}, {"Origin", "http://memory.example.org"}};
  EXPECT_EQ(call({"GET", "/healthz", "", std::nullopt, plain, false}).json(),
            (Json{{"error", "Cross-origin request rejected"}}));
  // Plain http is accepted for the loopback address in SetUp() but not for a public name.
  EXPECT_THROW_KIND(central_->set_origin("http://memory.example.org"), InvalidRequest,
                    "HTTPS is required except for loopback development");
  EXPECT_THROW_KIND(central_->set_origin("https://memory.example.org/app"), InvalidRequest,
                    "Use a server origin without credentials, paths or query strings");
}

// ---- GET ----

TEST_F(CentralRoutes, SitePagesAndAssetsAnswerWithoutAToken) {
  struct Page {
    std::string route, name, title;
  };
  // The first title is the one already in TEMPLATE; the other three have to be swapped in by the
  // server.
  const std::vector<Page> pages = {{"/", "landing", "TSL — Your knowledge, connected"},
                                   {"/login", "login", "Log in — TSL"},
                                   {"/account", "account", "Your account — TSL"},
                                   {"/auth/desktop", "authorize", "Connect desktop — TSL"}};
  for (const auto& p : pages) {
    SCOPED_TRACE(p.route);
    // The added query string shows that routes are matched on the path alone.
    Answer answer = call({"GET", p.route + "?from=somewhere", ""});
    EXPECT_EQ(answer.status(), 200);
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
    // Compares the whole page, so both places that name the page and the title must be right, and
    // nothing else of the template may change.
    EXPECT_EQ(answer.text(), "<!doctype html><html><head><title>" + p.title +
                                 "</title></head><body data-page=\"" + p.name + "\"><main id=\"" +
                                 p.name + "\"></main></body></html>");
    // Keeps a browser or proxy from storing the page.
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  }
  struct Asset {
    std::string route, file, type;
  };
  const std::vector<Asset> assets = {
      {"/assets/tsl-workspace-fictional-v2.png", "tsl-workspace-fictional-v2.png", "image/png"},
      {"/assets/site.css", "site.css", "text/css"},
      {"/assets/site.js", "site.js", "text/javascript"},
      {"/assets/Vazir.ttf", "Vazir.ttf", "font/ttf"},
      {"/assets/Vazir-Bold.ttf", "Vazir-Bold.ttf", "font/ttf"},
      {"/assets/tsl-logo-mono.png", "tsl-logo-mono.png", "image/png"},
      {"/assets/tsl-favicon-mono.png", "tsl-favicon-mono.png", "image/png"}};
  for (const auto& a : assets) {
    SCOPED_TRACE(a.route);
    // Asked for before the file exists. The message differs from the one for an unknown route, so
    // it shows that the route is known and only its file is absent.
    EXPECT_EQ(call({"GET", a.route, ""}).json(), (Json{{"error", "Site file not found"}}));
    // The explicit length 2 is needed: without it the string would end at the zero byte. A zero
    // byte and a byte that is not valid UTF-8 show that assets pass through as raw bytes.
    write_bytes(dir_ / "public" / a.file, a.file + std::string("\0\xff", 2));
    // The same route that just failed now succeeds, so the earlier miss must not be remembered.
    Answer answer = call({"GET", a.route, ""});
    EXPECT_EQ(answer.status(), 200);
    EXPECT_EQ(answer.header("Content-Type"), a.type);
    EXPECT_EQ(answer.text(), a.file + std::string("\0\xff", 2));
  }
  // Nothing else of the folder is reachable, and a missing template is a plain 404.
  EXPECT_EQ(call({"GET", "/assets/site.html", ""}).json(),
            (Json{{"error", "API-only server. Open the desktop app."}}));
  // The pages were served from this file moments ago. A 404 after its removal shows that no
  // earlier copy of the template is used.
  std::filesystem::remove(dir_ / "public" / "site.html");
  EXPECT_EQ(call({"GET", "/login", ""}).status(), 404);
}

TEST_F(CentralRoutes, TheShippedSiteTemplateCarriesTheLandingTitle) {
  // Reads the folder that PUBLIC() names, not the fixture's temporary one, so it checks the real
  // template. Where that file is absent the test is skipped and does not fail.
  if (!std::filesystem::exists(PUBLIC() / "site.html")) GTEST_SKIP() << "no site files yet";
  std::string login = page("login");
  EXPECT_NE(login.find("<title>Log in — TSL</title>"), std::string::npos);
  // A placeholder left behind would mean that the shipped file spells it in a way the replacement
  // does not cover.
  EXPECT_EQ(login.find("__PAGE__"), std::string::npos);
}

TEST_F(CentralRoutes, EveryGetRowAnswersByPathAndTokenKind) {
  // The table crosses paths with four kinds of caller: anonymous, full MCP token, read-only MCP
  // token and session. The answer must follow from both, so one path can appear several times with
  // different results.
  User alice = make_user("alice");
  const std::string mcp = mcp_token(alice, false);
  const std::string readonly = mcp_token(alice, true);
  // The created record is kept whole, since the list and the single-record rows below expect
  // exactly this object back.
  Json record = call({"POST", "/api/records", alice.session,
                      R"({"title": "Alpha", "body": "text", "source": "test:central"})"})
                    .json();
  const std::string id = record.value("id", std::string());
  const Json not_api = {{"error", "API-only server. Open the desktop app."}};
  // Has the length of a real token, 43 characters, but was not issued. The table also tries 42
  // characters; both get the same 401, so the answer does not tell a malformed token from an
  // unknown one.
  const std::string bad_token(43, 'A');

  struct Case {
    std::string target;
    std::string token;
    int status;
    Json expected;  // null: only the status here
  };
  // The rows only read, so they can be reordered or extended freely. Unknown "/api/" paths show
  // the order of checks: 401 without a token, 403 with an MCP token, and 404 only for a session.
  const std::vector<Case> cases = {
      {"/healthz", "", 200, {{"service", "tessalin"}, {"mode", "central-api"}, {"ready", true}}},
      // The MCP endpoint offers no event stream: 405 whoever asks.
      {"/mcp", "", 405, {{"error", "Method not allowed"}}},
      {"/mcp", mcp, 405, {{"error", "Method not allowed"}}},
      // Outside "/api/": 404 whoever asks, the local app's files included.
      {"/app.js", alice.session, 404, not_api},
      {"/index.html", "", 404, not_api},
      {"/connect", "", 404, not_api},
      {"/internal/bot-model/x", "", 404, not_api},
      // Every other "/api/" path needs a token.
      {"/api/records", "", 401, UNAUTHENTICATED},
      {"/api/records", bad_token, 401, UNAUTHENTICATED},
      {"/api/records", std::string(42, 'A'), 401, UNAUTHENTICATED},
      {"/api/nothing", "", 401, UNAUTHENTICATED},
      {"/api/secure-blob", "", 401, UNAUTHENTICATED},
      {"/api/transfer/download?path=x", "", 401, UNAUTHENTICATED},
      {"/api/auth/tokens", "", 401, UNAUTHENTICATED},
      // MCP tokens: only the blob and the download.
      {"/api/records", mcp, 403, MCP_REFUSED},
      {"/api/records", readonly, 403, MCP_REFUSED},
      {"/api/auth/tokens", mcp, 403, MCP_REFUSED},
      {"/api/record/" + id, readonly, 403, MCP_REFUSED},
      {"/api/secure/status", mcp, 403, MCP_REFUSED},
      {"/api/nothing", mcp, 403, MCP_REFUSED},
      {"/api/secure-blob", mcp, 200, {{"data_base64", ""}, {"revision", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}},
      {"/api/secure-blob", readonly, 200, {{"data_base64", ""}, {"revision", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}},
      {"/api/transfer/download?path=x", mcp, 400, {{"error", "Download unavailable"}}},
      // Sessions.
      {"/api/secure-blob", alice.session, 200, {{"data_base64", ""}, {"revision", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}}},
      {"/api/transfer/download?path=x", alice.session, 400, {{"error", "Download unavailable"}}},
      {"/api/secure/status",
       alice.session,
       409,
       {{"error", "Use the desktop secure vault; the server stores ciphertext only"}}},
      {"/api/secure/anything", alice.session, 409, nullptr},
      {"/api/records?q=alpha", alice.session, 200, {{"records", {record}}, {"limit", 50}}},
      {"/api/record/" + id, alice.session, 200, record},
      {"/api/record/missing", alice.session, 404, {{"error", "Record not found"}}},
      {"/api/nothing", alice.session, 404, {{"error", "Not found"}}},
      // The tenant's vault has no operator file: no bots.
      {"/api/bots", alice.session, 200, {{"bots", Json::array()}}},
      {"/api/capabilities", alice.session, 200, nullptr},
      {"/api/account/profile", alice.session, 200, nullptr},
      {"/api/vault", alice.session, 200, nullptr},
      {"/api/chat/threads", alice.session, 200, nullptr},
      {"/api/schema", alice.session, 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.token.empty() ? " anonymous" : " with a token"));
    Answer answer = call({"GET", c.target, c.token});
    EXPECT_EQ(answer.status(), c.status) << answer.text();
    if (!c.expected.is_null()) {
      EXPECT_EQ(answer.json(), c.expected);
    }
  }
  // The reused routes saw the tenant's vault: its mode is the multi-user one.
  Json capabilities = call({"GET", "/api/capabilities", alice.session}).json();
  // Compares the route's answer with the one from the tenant's own API object, reached without
  // HTTP. A route that used some other vault could differ here.
  EXPECT_EQ(capabilities, tenants_->context(alice.uid)->context().api->capabilities());
  EXPECT_EQ(call({"GET", "/api/account/profile", alice.session}).json()["user"], alice.view);
}

TEST_F(CentralRoutes, StatusNamesTheUserOfAValidTokenOfAnyKindAndNobodyElse) {
  User alice = make_user("alice");
  const std::string mcp = mcp_token(alice, true);
  // Returns only the JSON body. It builds a named Call because via cannot be given through the
  // constructor.
  auto status = [&](const std::string& token, Via via = Via::bearer) {
    Call c{"GET", "/api/auth/status", token};
    c.via = via;
    return call(c).json();
  };
  // The exact answer for a caller who is not signed in. An unknown token and a malformed one get
  // the same object as no token: this route reports the state and does not refuse.
  const Json nobody = {{"configured", true},
                       {"authenticated", false},
                       {"user", nullptr},
                       {"mode", "remote-multiuser"},
                       {"registration", false}};
  EXPECT_EQ(status(""), nobody);
  EXPECT_EQ(status(std::string(43, 'x')), nobody);
  EXPECT_EQ(status("not a token"), nobody);
  // Copies the anonymous answer and changes two fields, so the comparison also demands that the
  // other three stay as they were.
  Json signed_in = nobody;
  signed_in["authenticated"] = true;
  signed_in["user"] = alice.view;
  EXPECT_EQ(status(alice.session), signed_in);
  EXPECT_EQ(status(alice.session, Via::cookie), signed_in);
  // A read-only MCP token counts as signed in here, although most other "/api/" routes refuse it.
  EXPECT_EQ(status(mcp), signed_in);
  // Set on the shared site after several requests, and the next one reports it: the flag is read
  // when a request is served.
  central_->registration = true;
  EXPECT_EQ(status("")["registration"], true);
}

TEST_F(CentralRoutes, TheTokenComesFromTheBearerOrTheOneSessionCookie) {
  User alice = make_user("alice");
  // Passes an empty token, so call() adds no credential of its own and the given headers are the
  // only source.
  auto records = [&](Headers headers) {
    return call({"GET", "/api/records", "", std::nullopt, std::move(headers)}).status();
  };
  const std::string cookie = std::string(COOKIE) + "=" + alice.session;
  EXPECT_EQ(records({{"Cookie", cookie}}), 200);
  // The session cookie is found between two foreign ones, so it need not come first or stand
  // alone.
  EXPECT_EQ(records({{"Cookie", "other=1; " + cookie + "; more=2"}}), 200);
  EXPECT_EQ(records({{"Authorization", "Bearer " + alice.session}}), 200);
  // Two session cookies present no token, even with one value twice.
  EXPECT_EQ(records({{"Cookie", cookie + "; " + cookie}}), 401);
  // A lower-case scheme word is no bearer: the cookie counts instead.
  EXPECT_EQ(records({{"Authorization", "bearer " + alice.session}}), 401);
  // Both headers are present and the cookie wins, because the malformed bearer is ignored and does
  // not count as a failed sign-in.
  EXPECT_EQ(records({{"Authorization", "bearer " + alice.session}, {"Cookie", cookie}}), 200);
  // A quoted cookie value is not unquoted.
  EXPECT_EQ(records({{"Cookie", std::string(COOKIE) + "=\"" + alice.session + "\""}}), 401);
}

// ---- PUT ----

TEST_F(CentralRoutes, EveryPutRowAnswersByPathAndTokenKind) {
  User alice = make_user("alice");
  const std::string mcp = mcp_token(alice, false);
  Json record = call({"POST", "/api/records", alice.session,
                      R"({"title": "Alpha", "body": "one", "source": "test:central"})"})
                    .json();
  const std::string id = record.value("id", std::string());
  // Carries the revision the record has now. The server accepts an edit only against the current
  // revision, so this text can succeed once.
  const std::string edit = platform::json::line(
      Json{{"revision", record["revision"]}, {"title", "Alpha"}, {"body", "two"}});
  struct Case {
    std::string target;
    std::string token;
    std::string body;
    int status;
    Json expected;
  };
  // The rows that send the edit must all be refused before anything is written. If one got
  // through, the revision would move on and the successful update after the loop would answer 409.
  const std::vector<Case> cases = {
      {"/api/record/" + id, "", edit, 401, UNAUTHENTICATED},
      {"/api/secure-blob", "", "{}", 401, UNAUTHENTICATED},
      {"/api/secure-blob", mcp, "{}", 400, {{"error", "Missing required argument: data_base64"}}},
      {"/api/secure-blob",
       alice.session,
       "{}",
       400,
       {{"error", "Missing required argument: data_base64"}}},
      {"/api/record/" + id, mcp, edit, 403, USE_MCP},
      {"/api/elsewhere", mcp, "{}", 403, USE_MCP},
      {"/api/elsewhere", alice.session, "{}", 404, {{"error", "Not found"}}},
      {"/api/record/missing",
       alice.session,
       R"({"revision": "x", "title": "t", "body": "b"})",
       404,
       {{"error", "Note not found"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer answer = call({"PUT", c.target, c.token, c.body});
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_EQ(answer.json(), c.expected);
  }
  // Same path and body as the refused rows, now with a session, so the kind of token is the only
  // difference.
  Answer updated = call({"PUT", "/api/record/" + id, alice.session, edit});
  EXPECT_EQ(updated.status(), 200);
  EXPECT_EQ(updated.json()["body"], "two");
  // Repeats the identical request. The first one changed the revision, so this one refers to an
  // outdated state and gets a conflict instead of overwriting.
  Answer stale = call({"PUT", "/api/record/" + id, alice.session, edit});
  EXPECT_EQ(stale.status(), 409);
}

// ---- POST ----

TEST_F(CentralRoutes, EveryPostRowAnswersByPathAndTokenKind) {
  // Covers the same four kinds of caller as the GET table, but for routes that change things.
  User alice = make_user("alice");
  const std::string mcp = mcp_token(alice, false);
  const std::string readonly = mcp_token(alice, true);
  struct Case {
    std::string target;
    std::string token;
    std::string body;
    int status;
    Json expected;  // null: only the status here
  };
  // One session serves the whole table, so no row may succeed in signing Alice out or changing her
  // password: such a row would turn the later session rows into 401. Many bodies are empty objects
  // on purpose, so that a 400 with the route's own message proves the route was reached.
  const std::vector<Case> cases = {
      {"/internal/bot-model/complete", "", "{}", 404, {{"error", "Not found"}}},  // not the broker's pattern
      {"/api/auth/desktop/exchange", "", "{}", 400, {{"error", "Invalid desktop callback"}}},
      {"/mcp", "", "{}", 401, UNAUTHENTICATED},
      {"/mcp", mcp, R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})", 200, nullptr},
      {"/mcp", readonly, R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})", 200, nullptr},
      {"/mcp", alice.session, R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})", 200, nullptr},
      {"/api/records", "", "{}", 401, UNAUTHENTICATED},
      {"/api/auth/logout", "", "{}", 401, UNAUTHENTICATED},
      {"/api/auth/tokens", "", "{}", 401, UNAUTHENTICATED},
      {"/api/transfer/upload", "", "{}", 401, UNAUTHENTICATED},
      // MCP tokens: "/mcp" and the upload only.
      {"/api/tools/search", mcp, "{}", 403, USE_MCP},
      {"/api/tools/search", readonly, "{}", 403, USE_MCP},
      {"/api/auth/logout", mcp, "{}", 403, USE_MCP},
      {"/api/auth/tokens", mcp, "{}", 403, USE_MCP},
      {"/api/auth/desktop/authorize", mcp, "{}", 403, USE_MCP},
      {"/api/secure/unlock", mcp, "{}", 403, USE_MCP},
      {"/api/account/password", mcp, "{}", 403, USE_MCP},
      {"/api/transfer/upload", mcp, "{}", 400, {{"error", "Invalid upload namespace"}}},
      {"/api/transfer/upload", readonly, "{}", 403, {{"error", "Read-only token"}}},
      // Sessions.
      {"/api/transfer/upload", alice.session, "{}", 400, {{"error", "Invalid upload namespace"}}},
      {"/api/auth/desktop/authorize",
       alice.session,
       "{}",
       400,
       {{"error", "Invalid desktop callback"}}},
      {"/api/secure/unlock",
       alice.session,
       R"({"password": "x"})",
       409,
       {{"error", "Secure vault operations belong to the desktop agent"}}},
      {"/api/secure/status", alice.session, "{}", 409, nullptr},
      {"/api/nothing", alice.session, "{}", 404, {{"error", "Not found"}}},
      {"/api/tools/search", alice.session, R"({"query": "nothing here"})", 200, nullptr},
      {"/api/tools/no_such_tool", alice.session, "{}", 400, nullptr},
      {"/api/bots/x/tasks",
       alice.session,
       "{}",
       400,
       {{"error", "Task ID must be a canonical UUID"}}},
      {"/api/records",
       alice.session,
       R"({"title": "Beta", "body": "b", "source": "test:central"})",
       201,
       nullptr},
      {"/api/account/onboarding", alice.session, "{}", 200, {{"completed", true}}},
      {"/api/account/profile",
       alice.session,
       R"({"actor": "x"})",
       400,
       {{"error", "Unsupported account fields"}}},
  };
  for (const auto& c : cases) {
    // Adds the kind of token to the trace, since the same target appears with several of them.
    SCOPED_TRACE(c.target + (c.token == mcp ? " mcp" : c.token == readonly ? " read-only" : ""));
    Answer answer = call({"POST", c.target, c.token, c.body});
    EXPECT_EQ(answer.status(), c.status) << answer.text();
    if (!c.expected.is_null()) {
      EXPECT_EQ(answer.json(), c.expected);
    }
  }
  // Secure agent tools are refused inside a tenant request.
  Answer secure = call({"POST", "/api/tools/secure_items", alice.session, "{}"});
  // A refusal inside a tool is a 400, while the "/api/secure/" paths in the table above answer
  // 409.
  EXPECT_EQ(secure.status(), 400);
  EXPECT_EQ(secure.json()["error"],
            "Secure agent operations run through the desktop client, never on the shared server");
}

// ---- Tokens ----

TEST_F(CentralRoutes, McpTokensCarryTheFullOrTheReadOnlyScopeInRegistryOrder) {
  User alice = make_user("alice");
  // The expected scopes are built from the tool registry, not written out, so a new tool needs no
  // change here. They are arrays, so the comparison includes the order.
  Json all = Json::array(), reading = Json::array();
  for (const auto& [name, row] : TOOLS().items()) {
    all.push_back(name);
    if (row["annotations"]["readOnlyHint"] == true) reading.push_back(name);
  }
  // Stops the test if each tool were marked read-only: the two scopes would then be equal and the
  // cases could not tell them apart.
  ASSERT_LT(reading.size(), all.size());
  struct Case {
    std::string body;
    Json scope;
    std::string label;
  };
  // The readonly value counts by truthiness, not by type: null, 0, an empty string, list or object
  // give the full scope, while 1, 0.5, a list holding 0 and even the text "no" give the read-only
  // one. A missing label becomes "MCP", and one of 150 characters is cut to 100.
  const std::vector<Case> cases = {
      {"{}", all, "MCP"},
      {R"({"readonly": false, "label": "full"})", all, "full"},
      {R"({"readonly": null})", all, "MCP"},
      {R"({"readonly": 0})", all, "MCP"},
      {R"({"readonly": ""})", all, "MCP"},
      {R"({"readonly": []})", all, "MCP"},
      {R"({"readonly": {}})", all, "MCP"},
      {R"({"readonly": true})", reading, "MCP"},
      {R"({"readonly": 1, "label": "one"})", reading, "one"},
      {R"({"readonly": "no"})", reading, "MCP"},
      {R"({"readonly": [0]})", reading, "MCP"},
      {R"({"readonly": 0.5})", reading, "MCP"},
      {R"({"label": ")" + std::string(150, 'l') + R"("})", all, std::string(100, 'l')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Answer issued = call({"POST", "/api/auth/tokens", alice.session, c.body});
    // An assertion, because the lines below read the token out of the body and would be
    // meaningless after a refusal.
    ASSERT_EQ(issued.status(), 201);
    Json body = issued.json();
    EXPECT_EQ(testing::keys(body), (std::vector<std::string>{"token", "expires_in", "tools"}));
    EXPECT_TRUE(well_formed_token(body["token"].get<std::string>()));
    // Ninety days in seconds: 90 times 86400.
    EXPECT_EQ(body["expires_in"], 7776000);
    EXPECT_EQ(body["tools"], c.scope);
    // The list shows it by hash, never by token.
    Answer listed = call({"GET", "/api/auth/tokens", alice.session});
    // The list grows with each case, since earlier tokens are not revoked, and it also holds the
    // session. The loop therefore looks for the new row by its hash.
    const Json rows = listed.json()["tokens"];
    bool seen = false;
    for (const Json& row : rows) {
      EXPECT_EQ(testing::keys(row), (std::vector<std::string>{"hash", "label", "expires", "kind", "tools"}));
      EXPECT_NE(row["hash"], body["token"]);
      // The key and hash checks above apply to all rows; those below only to the token just
      // issued.
      if (row["hash"] != digest(body["token"].get<std::string>())) continue;
      seen = true;
      EXPECT_EQ(row["kind"], "mcp");
      EXPECT_EQ(row["label"], c.label);
      // The row keeps the scope as JSON text inside a string, so it is parsed before it is
      // compared.
      EXPECT_EQ(platform::json::parse(row["tools"].get<std::string>()), c.scope);
      // Measured against the registry's wall clock, which advance() does not move. The 60 seconds
      // allow for the time between issuing and checking.
      EXPECT_NEAR(row["expires"].get<double>(), tenants_->wall_now() + 7776000, 60);
    }
    EXPECT_TRUE(seen);
    // Searches the raw text, so the token may not turn up under any key, not just the known ones.
    EXPECT_EQ(listed.text().find(body["token"].get<std::string>()), std::string::npos);
  }
}

TEST_F(CentralRoutes, ARevocationDeletesOnlyTheTenantsOwnRowByHash) {
  User alice = make_user("alice");
  User bob = make_user("bob");
  const std::string alice_mcp = mcp_token(alice, false);
  const std::string bob_mcp = mcp_token(bob, false);
  // The user comes first, so one helper can send the same value on behalf of either tenant.
  auto revoke = [&](const User& by, const Json& value) {
    return call({"POST", "/api/auth/tokens", by.session,
                 platform::json::line(Json{{"revoke", value}})});
  };
  // Bob cannot revoke Alice's token, whatever he sends; each answer is the same.
  for (const Json& value : {Json(digest(alice_mcp)), Json(alice_mcp), Json(42), Json(nullptr)}) {
    Answer answer = revoke(bob, value);
    EXPECT_EQ(answer.status(), 200);
    // The answer is the same whether or not a row was deleted, so Bob cannot learn from it that
    // the hash exists.
    EXPECT_EQ(answer.json(), (Json{{"revoked", true}}));
  }
  // The real proof that nothing was revoked: Alice's token still opens a route.
  EXPECT_EQ(call({"GET", "/api/secure-blob", alice_mcp}).status(), 200);
  // The same hash that did nothing for Bob works for its owner.
  EXPECT_EQ(revoke(alice, digest(alice_mcp)).json(), (Json{{"revoked", true}}));
  EXPECT_EQ(call({"GET", "/api/secure-blob", alice_mcp}).json(), UNAUTHENTICATED);
  EXPECT_EQ(call({"GET", "/api/secure-blob", bob_mcp}).status(), 200);
  // Failures of the route are 400 with the message.
  Answer not_json = call({"POST", "/api/auth/tokens", alice.session, "[1]"});
  EXPECT_EQ(not_json.status(), 400);
  EXPECT_EQ(not_json.json(), (Json{{"error", "Expected an object"}}));
}

TEST_F(CentralRoutes, AtOneHundredTokensAnMcpTokenIsRefusedAndASessionEvictsTheOldestSession) {
  User alice = make_user("alice");
  auto tenant = tenants_->context(alice.uid);
  // Issued straight through the registry, which is quicker than 98 requests. With the first
  // session that makes 99 tokens, and the one issued next is the hundredth.
  for (int i = 0; i < 98; ++i) tenants_->issue(*tenant, "mcp", "filler");
  // 98 MCP tokens and the first session: one more fills the tenant.
  const std::string last = mcp_token(alice, false);
  Answer refused = call({"POST", "/api/auth/tokens", alice.session, "{}"});
  // A refusal, not an eviction: an MCP token does not push out another token to make room for
  // itself.
  EXPECT_EQ(refused.status(), 400);
  EXPECT_EQ(refused.json(), (Json{{"error", "Revoke an existing token first"}}));
  // A sign-in still works; it evicts the oldest session, which was the one in use.
  Answer signed_in = call({"POST", "/api/auth/login", "",
                           R"({"username": "alice", "password": ")" + PASSWORD + R"("})"});
  EXPECT_EQ(signed_in.status(), 200);
  EXPECT_EQ(call({"GET", "/api/records", alice.session}).json(), UNAUTHENTICATED);
  // The newest MCP token survives the sign-in, because room was made by dropping a session.
  EXPECT_EQ(call({"GET", "/api/secure-blob", last}).status(), 200);
  // One token came and one went, so the tenant stays at exactly one hundred.
  EXPECT_EQ(tenants_->db().count_tokens(alice.uid), 100U);
}

// ---- Sign-in, registration, sign-out ----

TEST_F(CentralRoutes, SignInAnswersByRouteBodyAndOutcome) {
  // Runs the refusals first and the successful sign-ins after them, all for the same peer and
  // name, so the throttle has to be let out in between.
  User alice = make_user("alice");
  const std::string right = R"({"username": "alice", "password": ")" + PASSWORD + R"("})";
  // In a form body a plus sign stands for a space, so this is the same password as in the JSON
  // body.
  const std::string form_right = "username=alice&password=" + std::string("correct+horse+battery");
  const Headers form_type = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // Declares the given length whatever the body's real size is, so a test can claim more bytes
  // than it sends.
  auto sized = [](const std::string& body, std::size_t length) {
    return Headers{{"Content-Type", "application/json"},
                   {"Content-Length", std::to_string(length)}};
  };
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    Headers headers;
    int status;
    Json expected;
  };
  std::string padded = R"({"username": "alice", "password": ")" + PASSWORD + R"(", "x": ")";
  // Fills the body up to exactly 8192 bytes. The 2 leaves room for the closing quote and brace, so
  // the number of filler characters depends on the length of the prefix.
  padded += std::string(8192 - padded.size() - 2, 'p') + "\"}";
  // Guards the arithmetic above: a changed password or prefix must not quietly move the body away
  // from the intended size.
  ASSERT_EQ(padded.size(), 8192U);
  // The rule behind the statuses: exactly the two expected fields give 401 when they do not match
  // an account, even if the name is a number or the password is blank. Anything wrong with the
  // shape, such as a missing, extra or repeated field, a bad length or broken encoding, gives 400.
  const std::vector<Case> cases = {
      {"wrong password", "/api/auth/login",
       R"({"username": "alice", "password": "wrong password"})", {}, 401, SIGN_IN_FAILED},
      {"unknown name", "/api/auth/login",
       R"({"username": "nobody", "password": "wrong password"})", {}, 401, SIGN_IN_FAILED},
      {"a number as name", "/api/auth/login", R"({"username": 7, "password": "x"})", {}, 401,
       SIGN_IN_FAILED},
      {"third key", "/api/auth/login",
       R"({"username": "alice", "password": "x", "remember": true})", {}, 400, SIGN_IN_REFUSED},
      {"one key", "/api/auth/login", R"({"username": "alice"})", {}, 400, SIGN_IN_REFUSED},
      {"8192 bytes with a third key", "/api/auth/login", padded, {}, 400, SIGN_IN_REFUSED},
      {"8193 bytes", "/api/auth/login", padded + " ", {}, 400, SIGN_IN_REFUSED},
      {"no length", "/api/auth/login", "", {{"Content-Length", "0"}}, 400, SIGN_IN_REFUSED},
      {"a length that is no number", "/api/auth/login", right, {{"Content-Length", "12a"}}, 400,
       SIGN_IN_REFUSED},
      {"not JSON", "/api/auth/login", "{username", {}, 400, SIGN_IN_REFUSED},
      {"a form to the JSON route", "/api/auth/login", form_right, form_type, 400,
       SIGN_IN_REFUSED},
      {"length beyond the bound", "/api/auth/login", right, sized(right, 9000), 400,
       SIGN_IN_REFUSED},
      {"form with a third field", "/auth/login", form_right + "&next=%2F", form_type, 400,
       SIGN_IN_REFUSED},
      {"form with a trailing separator", "/auth/login", form_right + "&", form_type, 400,
       SIGN_IN_REFUSED},
      {"form with a repeated name", "/auth/login", "username=alice&username=alice", form_type,
       400, SIGN_IN_REFUSED},
      {"form with a wrong password", "/auth/login", "username=alice&password=nope", form_type,
       401, SIGN_IN_FAILED},
      {"form with a blank password", "/auth/login", "username=alice&password=", form_type, 401,
       SIGN_IN_FAILED},
      {"form with broken encoding", "/auth/login", "username=%zz&password=x", form_type, 400,
       SIGN_IN_REFUSED},
      {"form without UTF-8", "/auth/login", "username=%ff&password=x", form_type, 400,
       SIGN_IN_REFUSED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = call({"POST", c.target, "", c.body, c.headers});
    EXPECT_EQ(answer.status(), c.status) << answer.text();
    EXPECT_EQ(answer.json(), c.expected);
    // No refusal may set or clear a cookie.
    EXPECT_EQ(answer.header("Set-Cookie"), "<absent>");
  }
  advance(std::chrono::seconds(31));  // the failures above blocked the key

  Answer json = call({"POST", "/api/auth/login", "", right});
  EXPECT_EQ(json.status(), 200);
  EXPECT_EQ(json.json(), (Json{{"user", alice.view}}));
  std::string set_cookie = json.header("Set-Cookie");
  ASSERT_TRUE(set_cookie.starts_with(std::string(COOKIE) + "="));
  // Cuts out the 43 characters after the cookie name and the equals sign; the next comparison then
  // fixes all that follows the token.
  const std::string token = set_cookie.substr(std::string(COOKIE).size() + 1, 43);
  // Max-Age is thirty days in seconds, 30 times 86400. There is no Secure attribute because the
  // fixture's origin is http.
  EXPECT_EQ(set_cookie, std::string(COOKIE) + "=" + token +
                            "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000");
  // Uses the token the way a browser would, which shows that the cookie holds a working session.
  Call with_cookie{"GET", "/api/records", token};
  with_cookie.via = Via::cookie;
  EXPECT_EQ(call(with_cookie).status(), 200);

  // The form route: its content type is not looked at; the name's letter case does not matter.
  Answer form = call({"POST", "/auth/login", "", "username=ALICE&password=correct+horse+battery",
                      {{"Content-Type", "text/plain"}}});
  // A browser form needs a redirect to land on a page, so this route answers 303 where the JSON
  // route answers 200. Body and cookie are otherwise alike.
  EXPECT_EQ(form.status(), 303);
  EXPECT_EQ(form.header("Location"), "/");
  EXPECT_EQ(form.json(), (Json{{"user", alice.view}}));
  EXPECT_NE(form.header("Set-Cookie"), "<absent>");
  // The tenant vault keeps no session of a central sign-in.
  auto tenant = tenants_->context(alice.uid);
  // Passes when the file is absent or holds just an empty object. The existence check comes first,
  // so a missing file is not read.
  EXPECT_FALSE(std::filesystem::exists(tenant->home / "vault" / ".auth" / "sessions.json") &&
               testing::read_bytes(tenant->home / "vault" / ".auth" / "sessions.json") != "{}");
}

TEST_F(CentralRoutes, TheFifthFailureBlocksThatPeerAndNameForThirtySeconds) {
  make_user("alice");
  const std::string wrong = R"({"username": "alice", "password": "wrong password"})";
  // Spells the name with a capital although the failures use lower case. It is blocked all the
  // same, so changing the letter case does not give a fresh count.
  const std::string right = R"({"username": "Alice", "password": ")" + PASSWORD + R"("})";
  // Peers are set per attempt because the block belongs to the pair of address and name.
  auto attempt = [&](const std::string& body, const std::string& peer = "10.0.0.1") {
    Call c{"POST", "/api/auth/login", "", body};
    c.client = peer;
    return call(c);
  };
  // All five get the ordinary failure, including the fifth: the block is first seen by the attempt
  // after it.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt(wrong).json(), SIGN_IN_FAILED);
  const Json blocked = {{"error", "Too many attempts; wait 30 seconds"}};
  Answer refused = attempt(right);
  // The password is right here and still refused, so the block is checked ahead of the password.
  // The status stays 401; only the message differs.
  EXPECT_EQ(refused.status(), 401);
  EXPECT_EQ(refused.json(), blocked);
  // Another peer, and another name from the same peer, are not blocked.
  EXPECT_EQ(attempt(right, "10.0.0.2").status(), 200);
  EXPECT_EQ(attempt(R"({"username": "bob", "password": "x"})").json(), SIGN_IN_FAILED);
  // Stops one second short of the block's end. The step of two seconds below brings the total to
  // 31, past the 30.
  advance(std::chrono::seconds(29));
  // This attempt falls within the block and does not prolong it: two seconds later a new attempt
  // is judged on its password again.
  EXPECT_EQ(attempt(right).json(), blocked);
  advance(std::chrono::seconds(2));
  EXPECT_EQ(attempt(wrong).json(), SIGN_IN_FAILED);  // the sixth failure blocks again at once
  EXPECT_EQ(attempt(right).json(), blocked);
  advance(std::chrono::seconds(31));
  // A successful sign-in clears the count, which the next two lines rely on: one more failure no
  // longer blocks.
  EXPECT_EQ(attempt(right).status(), 200);
  EXPECT_EQ(attempt(wrong).json(), SIGN_IN_FAILED);  // the count started over
  EXPECT_EQ(attempt(right).status(), 200);
}

TEST_F(CentralRoutes, RegistrationIsRefusedUnlessOpenAndThenCreatesAndSignsIn) {
  // Written with a capital letter, to show further down that the name is stored and compared in
  // lower case.
  const std::string body = R"({"username": "Carol", "password": ")" + PASSWORD + R"("})";
  Answer closed = call({"POST", "/api/auth/register", "", body});
  EXPECT_EQ(closed.status(), 401);
  EXPECT_EQ(closed.json(), (Json{{"error", "Ask the server administrator to create an account"}}));
  // The refusal must come before anything is created, so the lookup uses the lower-case name that
  // would have been stored.
  EXPECT_FALSE(tenants_->db().find_user("carol"));

  // Opens registration for the same site, so the identical body is now accepted.
  central_->registration = true;
  Answer made = call({"POST", "/api/auth/register", "", body});
  ASSERT_EQ(made.status(), 200) << made.text();
  EXPECT_EQ(made.json()["user"]["username"], "carol");
  ASSERT_NE(made.header("Set-Cookie"), "<absent>");
  // Registration signs the new user in at once; the token is cut from the cookie as in the sign-in
  // test.
  const std::string token = made.header("Set-Cookie").substr(std::string(COOKIE).size() + 1, 43);
  EXPECT_EQ(call({"GET", "/api/records", token}).status(), 200);

  // The same name in other letters, a bad name, a short password: one generic refusal.
  const std::vector<std::string> refused = {
      R"({"username": "carol", "password": ")" + PASSWORD + R"("})",
      R"({"username": "no spaces", "password": ")" + PASSWORD + R"("})",
      R"({"username": "dave", "password": "short"})",
      R"({"username": "dave"})"};
  for (const std::string& attempt : refused) {
    SCOPED_TRACE(attempt);
    // Moves the clock before each attempt, so the throttle's message cannot take the place of the
    // refusal under test.
    advance(std::chrono::seconds(31));  // past the registration throttle
    Answer answer = call({"POST", "/api/auth/register", "", attempt});
    EXPECT_EQ(answer.status(), 400);
    EXPECT_EQ(answer.json(), SIGN_IN_REFUSED);
  }
  EXPECT_FALSE(tenants_->db().find_user("dave"));
  // The one folder is Carol's. A refused registration must leave none behind.
  EXPECT_EQ(testing::entries(tenants_->root() / "users").size(), 1U);
}

TEST_F(CentralRoutes, SignOutDeletesOnlyThePresentedTokenAndClearsTheCookie) {
  User alice = make_user("alice");
  // A second session for the same user, there to show that signing out ends one session and not
  // the whole account.
  const std::string second = tenants_->issue(*tenants_->context(alice.uid));
  const std::string mcp = mcp_token(alice, false);
  Answer out = call({"POST", "/api/auth/logout", alice.session, "{}"});
  EXPECT_EQ(out.status(), 200);
  EXPECT_EQ(out.json(), (Json{{"signed_out", true}}));
  // An empty value with Max-Age=0 makes the browser drop the cookie. The other attributes match
  // those set at sign-in.
  EXPECT_EQ(out.header("Set-Cookie"),
            std::string(COOKIE) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(call({"GET", "/api/records", alice.session}).json(), UNAUTHENTICATED);
  EXPECT_EQ(call({"GET", "/api/records", second}).status(), 200);
  EXPECT_EQ(call({"GET", "/api/secure-blob", mcp}).status(), 200);
  // No body is needed.
  EXPECT_EQ(call({"POST", "/api/auth/logout", second}).status(), 200);
  // The sign-out without a body really did delete the token.
  EXPECT_EQ(call({"GET", "/api/records", second}).status(), 401);
}

TEST_F(CentralRoutes, TheCookieCarriesSecureExactlyForAnHttpsOrigin) {
  // An empty request is enough here, because the cookie text depends on the site's origin and the
  // arguments alone.
  Request request;
  CentralHandler handler(central_, request, Site{PORT, STATIC()});
  const std::string token(43, 't');
  // The cookie's name is written out and not taken from COOKIE, so renaming the constant fails
  // here. A new name would sign out browsers that hold the old cookie.
  EXPECT_EQ(handler.cookie(token),
            "tsl_remote_session=" + token + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000");
  EXPECT_EQ(handler.cookie("", true),
            "tsl_remote_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  // The clearing flag wins over a token passed along with it: the value is empty and Max-Age is 0.
  EXPECT_EQ(handler.cookie(token, true),
            "tsl_remote_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  central_->set_origin("https://memory.example.org");
  // The handler was made before the origin changed and now adds Secure, so the attribute is
  // decided anew on each call.
  EXPECT_EQ(handler.cookie(token), "tsl_remote_session=" + token +
                                       "; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000; Secure");
  EXPECT_EQ(handler.cookie("", true),
            "tsl_remote_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0; Secure");
  // Over the route: sign-in under an https origin sets a Secure cookie.
  make_user("alice");
  // The Host must now be the public name, so the header is given by hand and call() is told not to
  // add the loopback one.
  Answer answer =
      call({"POST", "/api/auth/login", "",
            R"({"username": "alice", "password": ")" + PASSWORD + R"("})",
            {{"Host", "memory.example.org"}}, false});
  EXPECT_EQ(answer.status(), 200);
  EXPECT_TRUE(answer.header("Set-Cookie").ends_with("; Max-Age=2592000; Secure"));
}

TEST_F(CentralRoutes, APasswordChangeEndsEveryTokenOfTheTenantAndClearsTheServersCookie) {
  User alice = make_user("alice");
  User bob = make_user("bob");
  // With this one Alice holds four tokens: two sessions, a full MCP token and a read-only one.
  // Each is tried again after the change.
  const std::string other_session = tenants_->issue(*tenants_->context(alice.uid));
  const std::string mcp = mcp_token(alice, false);
  const std::string readonly = mcp_token(alice, true);
  Answer wrong = call({"POST", "/api/account/password", alice.session,
                       R"({"current_password": "not it", "new_password": "a new password"})"});
  // A wrong current password ends nothing: the next request uses the same session and is accepted.
  EXPECT_EQ(wrong.status(), 403);
  EXPECT_EQ(wrong.json(), (Json{{"error", "Incorrect current password"}}));
  Answer changed =
      call({"POST", "/api/account/password", alice.session,
            R"({"current_password": ")" + PASSWORD + R"(", "new_password": "a new password"})"});
  EXPECT_EQ(changed.status(), 200);
  EXPECT_EQ(changed.json(), (Json{{"changed", true}, {"sign_in_required", true}}));
  // The cookie is cleared although this request presented its token as a bearer.
  EXPECT_EQ(changed.header("Set-Cookie"),
            "tsl_remote_session=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  EXPECT_EQ(call({"GET", "/api/records", alice.session}).json(), UNAUTHENTICATED);
  EXPECT_EQ(call({"GET", "/api/records", other_session}).json(), UNAUTHENTICATED);
  EXPECT_EQ(call({"GET", "/api/secure-blob", mcp}).json(), UNAUTHENTICATED);
  EXPECT_EQ(call({"GET", "/api/secure-blob", readonly}).json(), UNAUTHENTICATED);
  // Bob's session shows that the deletion is limited to the tenant whose password changed.
  EXPECT_EQ(call({"GET", "/api/records", bob.session}).status(), 200);
  // The old tokens are gone but the account is not: the new password opens a new session.
  Answer again = call({"POST", "/api/auth/login", "",
                       R"({"username": "alice", "password": "a new password"})"});
  EXPECT_EQ(again.status(), 200);
}

// ---- Failures no route expects ----

TEST_F(CentralRoutes, AnUnexpectedFailureAnswersAnInternalErrorAndTheNextRequestIsServed) {
  User alice = make_user("alice");
  // The registry's database file. The name beside it is only a parking place in the same folder,
  // so the rename moves no data.
  const auto database = tenants_->root() / "accounts.sqlite3";
  const auto aside = tenants_->root() / "aside.sqlite3";
  // The file is moved, not deleted, because the last request needs Alice's session to be in it
  // still.
  std::filesystem::rename(database, aside);
  std::filesystem::create_directory(database);  // no database can be opened here now
  Answer broken = call({"GET", "/api/records", alice.session});
  // The failure has to become an ordinary response. An exception escaping the handler would end
  // the test here, and the client learns no detail beyond the generic message.
  EXPECT_EQ(broken.status(), 500);
  EXPECT_EQ(broken.json(), (Json{{"error", "Internal server error"}}));
  // This removes a directory only while it is empty, so the failed request must not have created
  // anything inside.
  std::filesystem::remove(database);
  std::filesystem::rename(aside, database);
  // The same session works again without rebuilding the registry, so nothing of the failure is
  // kept.
  EXPECT_EQ(call({"GET", "/api/records", alice.session}).status(), 200);
}

// ---- Tenants side by side ----

// Two tenants hammered from many threads at once: records, tool calls with relative paths and
// chat history. No answer ever carries the other tenant's data, and each tool call resolves its
// relative path below its own tenant's exchange folder.
TEST_F(CentralRoutes, ConcurrentRequestsOfTwoTenantsNeverSeeEachOthersDataOrScope) {
  // Prepared on one thread before the others start; the worker threads only read these arrays.
  User users[2] = {make_user("alice"), make_user("bob")};
  const std::string names[2] = {"alice", "bob"};
  for (int t = 0; t < 2; ++t) {
    auto tenant = tenants_->context(users[t].uid);
    // Both tenants get a file under the same relative path, and the text names its owner. A path
    // resolved in the wrong scope would therefore succeed but show the wrong name.
    write_bytes(tenant->home / "exchange" / "inbox" / "notes.md",
                "# " + names[t] + " import note\n\nonly for " + names[t] + "\n");
    // Stores one chat thread per tenant with the tenant's name in its id, for the history check in
    // the loop.
    const std::string state = R"({"revision": 0, "threads": [{"id": ")" + names[t] +
                              R"(-thread", "title": ")" + names[t] +
                              R"(", "messages": []}], "tabs": [], "active": null})";
    ASSERT_EQ(call({"POST", "/api/chat/threads", users[t].session, state}).status(), 200);
  }
  // Twelve threads in all. With 12 rounds of 6 requests each, that makes 864 requests, or 288 with
  // the 4 rounds used under the thread sanitizer.
  constexpr int THREADS_PER_TENANT = 6;
  const int rounds = testing::THREAD_SANITIZED ? 4 : 12;
  std::atomic<int> failures{0};
  // Counts each failure but prints only the first ten, so that one broken rule does not flood the
  // log. The final check uses the count.
  auto fail = [&](const std::string& what) {
    if (failures.fetch_add(1) < 10) ADD_FAILURE() << what;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    for (int n = 0; n < THREADS_PER_TENANT; ++n) {
      // The loop variables t and n are copied because they change while the thread runs. The rest
      // is captured by reference and stays alive until the join below.
      threads.emplace_back([&, t, n] {
        const std::string& me = names[t];
        const std::string& other = names[1 - t];
        const std::string& token = users[t].session;
        for (int i = 0; i < rounds; ++i) {
          const std::string title = me + " note " + std::to_string(n) + "-" + std::to_string(i);
          Answer made = call({"POST", "/api/records", token,
                              platform::json::line(Json{
                                  {"title", title}, {"body", "by " + me}, {"source", "test:" + me}})});
          if (made.status() != 201) fail("create: " + made.text());
          // Each tenant ends up with 72 notes, more than the 50 a list returns by default. The
          // loop therefore checks whom the listed notes belong to, not whether the newest one is
          // among them.
          const Json listed = call({"GET", "/api/records?q=note", token}).json()["records"];
          for (const Json& record : listed) {
            if (!record["title"].get<std::string>().starts_with(me))
              fail(me + " saw " + record["title"].get<std::string>());
          }
          // Each body reads "by" and its owner's name, so one query matches the notes of both
          // tenants and would reveal a search that crosses over.
          Answer found = call({"POST", "/api/tools/search", token, R"({"query": "by", "limit": 50})"});
          if (found.text().find(other) != std::string::npos) fail(me + " searched into " + other);
          Answer preview =
              call({"POST", "/api/tools/import_preview", token, R"({"path": "inbox/notes.md"})"});
          // Needs both halves: the own name must be there, so an empty answer does not pass, and
          // the other name must not.
          if (preview.status() != 200 || preview.text().find(me + " import note") == std::string::npos ||
              preview.text().find(other) != std::string::npos)
            fail(me + " preview: " + preview.text());
          Answer history = call({"GET", "/api/chat/threads", token});
          // The first entry is the only one, since each tenant stored a single thread and no
          // request in the loop writes to the history.
          if (history.json()["threads"][0]["id"] != me + "-thread")
            fail(me + " history: " + history.text());
          Answer profile = call({"GET", "/api/account/profile", token});
          if (profile.json()["user"]["username"] != me) fail(me + " profile: " + profile.text());
        }
      });
    }
  }
  // Joining comes before the count is read and before the captured arrays go out of scope.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // The other tenant's files are outside this tenant's scope, named absolutely or relatively.
  auto bob_home = tenants_->context(users[1].uid)->home;
  // Names Bob's real file by its absolute path, so the refusal is about whose file it is and not
  // about a missing one.
  Answer outside = call({"POST", "/api/tools/import_preview", users[0].session,
                         platform::json::line(Json{
                             {"path", (bob_home / "exchange" / "inbox" / "notes.md").string()}})});
  EXPECT_EQ(outside.status(), 400);
  EXPECT_EQ(outside.json()["error"], "Path is outside this user workspace");
  // From Alice's exchange folder, the first step up reaches her home and the second the folder
  // above it; Bob's id then leads down on the other side.
  Answer climbing =
      call({"POST", "/api/tools/import_preview", users[0].session,
            R"({"path": "../../)" + users[1].uid + R"(/exchange/inbox/notes.md"})"});
  EXPECT_EQ(climbing.status(), 400);
  EXPECT_EQ(climbing.json()["error"], "Path is outside this user workspace");
}

// ---- The server ----

// One request over a real socket: what the server answers, or "" when nothing came.
std::string exchange(unsigned short port, const std::string& bytes) {
  // A plain blocking client that knows nothing of HTTP: it sends the bytes as given, so a test can
  // also send malformed requests.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  std::string answer;
  // The send must take all bytes in one call, which is enough for these short requests.
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that would
  // end the test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    // The limit holds for each receive, not for the whole answer. A server that keeps the
    // connection open costs ten seconds; after that the loop ends and what had arrived is
    // returned.
    timeval wait{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    char buffer[4096];
    // Reading goes on until the server closes the connection, as no length header is looked at.
    ssize_t n = 0;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  }
  ::close(fd);
  // Still empty when the connection was refused, which the test below uses to see that the server
  // is gone.
  return answer;
}

TEST_F(CentralRoutes, TheServerAnswersOnItsPortAndClosingLocksEveryTenantsCredentialVault) {
  // Uses the fixture's registry but not its site: the server under test brings its own.
  User alice = make_user("alice");
  // Held across the whole test, so the state of this tenant's vault can still be asked for after
  // the server has closed.
  auto tenant = tenants_->context(alice.uid);
  // The vault must be open before the server starts; otherwise finding it locked at the end would
  // prove nothing.
  ASSERT_EQ(tenant->context().secure->unlock("a vault passphrase", true)["locked"], false);
  // Port 0 lets the system choose a free port, so parallel test runs do not collide.
  CentralServer server(tenants_, 0, "127.0.0.1", std::nullopt, false, dir_ / "public");
  // No origin was given, so it is made from the address and the chosen port. The port is known
  // here although the server has not started yet.
  EXPECT_EQ(server.public_origin(), "http://127.0.0.1:" + std::to_string(server.port()));
  server.start();
  // The host check covers the port as well, so this must be built from the port actually in use.
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  std::string health = exchange(server.port(), "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  EXPECT_TRUE(health.starts_with("HTTP/1.0 200 OK\r\n")) << health;
  // Compares the text itself and not the parsed JSON, so the order of the keys and the spacing
  // count too.
  EXPECT_TRUE(health.ends_with(R"({"service": "tessalin", "mode": "central-api", "ready": true})"));
  // The session was issued through the registry before the server existed, and works because both
  // share that registry.
  std::string records = exchange(server.port(), "GET /api/records HTTP/1.1\r\nHost: " + host +
                                                    "\r\nAuthorization: Bearer " + alice.session +
                                                    "\r\n\r\n");
  EXPECT_TRUE(records.starts_with("HTTP/1.0 200 OK\r\n")) << records;
  // Malformed HTTP is refused before any route, and the server goes on.
  EXPECT_TRUE(exchange(server.port(), "GET nowhere\r\n\r\n").starts_with("HTTP/1.0 400"));
  // The host check holds over a real socket too: a name without the port is not enough.
  EXPECT_TRUE(exchange(server.port(), "GET /healthz HTTP/1.1\r\nHost: localhost\r\n\r\n")
                  .starts_with("HTTP/1.0 403"));
  server.close();
  // The unlock happened outside the server, so closing locks the vaults of the registry's tenants
  // and not just those opened by a request.
  EXPECT_EQ(tenant->context().secure->status()["locked"], true);
  // Nothing listens on the port any more, so the connection fails and the helper returns an empty
  // string.
  EXPECT_EQ(exchange(server.port(), "GET /healthz HTTP/1.1\r\nHost: " + host + "\r\n\r\n"), "");
}

TEST_F(CentralRoutes, ABadPublicOriginIsRefusedBeforeAnythingIsBound) {
  // The exception comes from the constructor, so no server object exists afterwards. The same
  // registry is used again below.
  EXPECT_THROW_KIND(CentralServer(tenants_, 0, "127.0.0.1", "http://example.org", false),
                    InvalidRequest, "HTTPS is required except for loopback development");
  EXPECT_THROW_KIND(CentralServer(tenants_, 0, "127.0.0.1", "https://example.org/?x=1", false),
                    InvalidRequest,
                    "Use a server origin without credentials, paths or query strings");
  // An empty origin is no origin.
  CentralServer server(tenants_, 0, "127.0.0.1", "", false);
  // An empty string gives the same result as no value in the test above. This server is not
  // started, so it must also be destructible straight after construction.
  EXPECT_EQ(server.public_origin(), "http://127.0.0.1:" + std::to_string(server.port()));
}

}  // namespace
}  // namespace tessalin
