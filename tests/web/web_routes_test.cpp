/*
 * Sends requests straight to the web handler, with no socket, and compares the status, headers and
 * body that come back. Each fixture test starts with a fresh vault in a temporary folder; a call
 * is turned into a request, run through a new handler, and returned with a count of the body bytes
 * the routes took. Sessions, records and the test clock live in the fixture, so one call sees what
 * earlier ones did, and an owner must exist before a signed-in call can succeed. The secure vault
 * tests extend the same fixture, and the last tests check context wiring, log redaction and query
 * parsing without it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessalin/accounts/accounts.hpp"
#include "tessalin/api/api.hpp"
#include "tessalin/contacts/contacts.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/store/index.hpp"
#include "tessalin/store/store.hpp"
#include "tessalin/web/web.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using testing::TempDir;
using testing::write_bytes;

// The handler is told this port through Site, and HOST and ORIGIN repeat it as text. The three
// must change together: a Host header with another port is answered 403 "Invalid host", which
// would fail nearly every test here.
constexpr unsigned short PORT = 8765;
const std::string HOST = "127.0.0.1:8765";
const std::string ORIGIN = "http://127.0.0.1:8765";
const std::string PASSWORD = "correct horse battery";
// The empty login-error paragraph matters. The form sign-in test expects a failure page equal to
// this one with just that paragraph replaced by LOGIN_FAILED, so the two constants have to stay in
// step with the markup the route looks for.
const std::string LOGIN_PAGE =
    "<html><body><form><p id=\"login-error\" role=\"alert\"></p></form></body></html>";
const std::string LOGIN_FAILED =
    "<p id=\"login-error\" role=\"alert\">Sign in failed. Check your details or wait 30 seconds "
    "after repeated attempts.</p>";

// A one-pixel PNG.
const std::string PIXEL_PNG_BASE64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJg"
    "gg==";

// One request in short form. The constructor supplies the defaults, so a test can write {"GET",
// "/app.js"} for an anonymous request without a body and name the later arguments, in this order,
// when it needs them.
struct Call {
  Call(std::string method, std::string target, bool signed_in = false,
       std::optional<std::string> body = std::nullopt, Headers headers = {}, bool host = true)
      : method(std::move(method)),
        target(std::move(target)),
        signed_in(signed_in),
        body(std::move(body)),
        headers(std::move(headers)),
        host(host) {}
  std::string method;
  std::string target;
  bool signed_in;
  // nullopt and "" differ: without a body the request gets no read_body function and no default
  // Content-Type or Content-Length, while an empty string still counts as a body.
  std::optional<std::string> body;  // sent with its Content-Length
  Headers headers;                  // after Host (and Cookie); a Content-Type here wins
  // False leaves out the default Host header, so that a test can send none at all, or put its own
  // in headers without two of them standing in the request.
  bool host;
};

struct Answer {
  Response response;
  // Tests compare this with 0 to show that a request was refused from its headers alone, before
  // any of its body was taken in.
  std::size_t body_read = 0;  // bytes the routes took from the body

  // Returns the first header with exactly this name, capitals included. A missing header gives the
  // text "<absent>" instead of an error, so tests can compare for absence with the same EXPECT_EQ
  // they use for values.
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : response.headers)
      if (key == name) return value;
    return "<absent>";
  }
  Json json() const { return platform::json::parse(response.content()); }
};

// GoogleTest builds a new fixture object for each test, so the vault, accounts, sessions and clock
// of one test never reach another. Tests that need a signed-in user call make_owner first; those
// about a vault with no owner simply leave it out.
class WebRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_unique<Store>(dir_ / "vault");
    auto api = std::make_shared<API>(*store_, false);
    // A light password hash and a clock of our own, so that sign-ins are quick and the sign-in
    // block ends without waiting.
    AccountClock clock{[this] { return now_; }, {}};
    // Has to be in place before the RequestContext is built from api. The context's accounts is
    // the API's own object, reached by reference, so replacing it afterwards would leave the
    // context tied to the earlier one. The clock reads now_ through this, which lets a test pass
    // time by adding to now_.
    api->accounts = std::make_unique<Accounts>(*store_, clock, 1000);
    context_ = std::make_shared<RequestContext>(*store_, api);
    context_->contacts = std::make_shared<Contacts>(*store_);
    context_->index = std::make_shared<Index>(*store_);
    SecureVaultOptions secure;
    secure.scrypt_n = 1024;  // a light key derivation: only the routes are under test here
    context_->secure = std::make_shared<SecureVault>(*store_, secure);

    // Creates static and fonts in one step, before the files below are written into them. The
    // handler gets this folder through Site, so the pages under test are these small known texts
    // and not the real front end.
    std::filesystem::create_directories(dir_ / "static" / "fonts");
    write_bytes(dir_ / "static" / "login.html", LOGIN_PAGE);
    write_bytes(dir_ / "static" / "index.html", "<html><body>app</body></html>");
    write_bytes(dir_ / "static" / "app.js", "console.log('app');");
    // The length 4 is needed because the literal starts with a zero byte; built from the pointer
    // alone, the string would be empty.
    write_bytes(dir_ / "static" / "fonts" / "Vazir.ttf", std::string("\0\1\0\0", 4));
  }

  // Creates the one owner and signs in at once, so cookie_ and user_id_ are set on return. Before
  // this, cookie_ is empty and a call with signed_in true carries an empty Cookie header.
  void make_owner() {
    context_->accounts.bootstrap_owner("owner", PASSWORD);
    sign_in_again();
  }

  // Starts a new session and replaces cookie_ with it. Needed on its own after a test has signed
  // out, because the cookie kept from before no longer names a live session.
  void sign_in_again() {
    auto [token, view] = context_->accounts.login("owner", PASSWORD);
    cookie_ = context_->accounts.cookie_name + "=" + token;
    user_id_ = view["id"].get<std::string>();
  }

  // Builds the request in a fixed order: Host, Cookie, the caller's headers, then the default body
  // headers. The Handler lives for one call, but context_ outlives it, so a session, record or
  // lock made by one call holds for the next.
  Answer call(const Call& c) {
    Request request;
    request.method = c.method;
    request.target = c.target;
    if (c.host) request.headers.emplace_back("Host", HOST);
    if (c.signed_in) request.headers.emplace_back("Cookie", cookie_);
    // Either of the two body headers given by the caller turns off both defaults. That is how a
    // test sends a body with one missing: with just Content-Type in headers, no Content-Length is
    // added and the route sees a request without a length.
    bool typed = false;
    for (const auto& header : c.headers) {
      request.headers.push_back(header);
      if (header.first == "Content-Type" || header.first == "Content-Length") typed = true;
    }
    // Shared with the read_body function below, which keeps its own reference and counts into this
    // object. The copy is returned after handle() has ended, so it holds the final count.
    auto answer = std::make_shared<Answer>();
    if (c.body) {
      if (!typed) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.headers.emplace_back("Content-Length", std::to_string(c.body->size()));
      }
      std::string bytes = *c.body;
      // Hands out the body in consecutive pieces and throws when asked for more than is left, like
      // a client that sent less than it declared. For a body of 10 bytes, reads of 4 and 6 succeed
      // and bring body_read to 10; one more byte throws. The check comes before the count moves,
      // so a failed read adds nothing.
      request.read_body = [bytes, answer](std::size_t size) {
        if (answer->body_read + size > bytes.size()) throw IoFailure("short body");
        std::string part = bytes.substr(answer->body_read, size);
        answer->body_read += size;
        return part;
      };
    }
    Handler handler(context_.get(), request, Site{PORT, dir_ / "static"});
    handler.handle();
    answer->response = handler.response;
    return *answer;
  }

  // Stores a record past the routes, directly in the store. The returned JSON holds the id and the
  // revision, which later edits must quote.
  Json record(const std::string& title, const std::string& body = "text") {
    return store_->ingest(title, body, "test:routes");
  }

  // Declared before the store and the context on purpose: members are destroyed in reverse order,
  // so the context goes first, then the store it refers to, and the folder they work in goes last.
  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::shared_ptr<RequestContext> context_;
  // Starts at the real time but then stands still until a test adds to it, so nothing in the
  // accounts expires because a test ran slowly.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::string cookie_;
  std::string user_id_;
};

// ---- The response writer ----

TEST_F(WebRoutes, EveryAnswerCarriesTheFixedHeadersAfterTheRoutesOwnInOrder) {
  // Three headers of the route's own are passed in, to show that they keep their order between the
  // length and the fixed ones. The argument true asks for a download, which is what puts
  // Content-Disposition in the list.
  Response response = make_response(303, Json::object(), JSON_TYPE, true,
                                    {{"Set-Cookie", "a=b"}, {"Location", "/"}, {"X-Z", "1"}});
  std::vector<std::string> names;
  for (const auto& header : response.headers) names.push_back(header.first);
  EXPECT_EQ(names,
            (std::vector<std::string>{"Content-Type", "Content-Length", "Set-Cookie", "Location",
                                      "X-Z", "Content-Disposition", "Cache-Control",
                                      "X-Content-Type-Options", "Content-Security-Policy"}));
  // The empty object is written as "{}", hence two bytes. The positions used from here on follow
  // from the order compared above: 0 and 1 for type and length, 2 to 4 for the route's own, 5
  // onwards for the fixed ones.
  EXPECT_EQ(response.headers[1].second, "2");
  EXPECT_EQ(response.headers[5].second, "attachment");
  EXPECT_EQ(response.headers[6].second, "no-store");
  EXPECT_EQ(response.headers[7].second, "nosniff");
  // Compared as one whole string, so any edit of the policy, even a new order of its directives,
  // has to be made here as well.
  EXPECT_EQ(response.headers[8].second,
            "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; "
            "worker-src 'self' blob:; img-src 'self' data: blob:; object-src 'self'; "
            "frame-ancestors 'none'; base-uri 'none'; form-action 'self'");
}

TEST_F(WebRoutes, JsonBodiesKeepNonAsciiAndBytesGoAsTheyAre) {
  Response json = make_response(200, Json{{"title", "سلام"}, {"n", 1}});
  EXPECT_EQ(json.body, "{\"title\": \"سلام\", \"n\": 1}");
  EXPECT_EQ(json.headers[0].second, "application/json; charset=utf-8");
  Response bytes = make_response(200, Bytes{std::string("\0\xff", 2)}, "image/png");
  EXPECT_EQ(bytes.body, std::string("\0\xff", 2));
  // Both bytes count, including the leading zero byte: the length comes from the size of the data
  // and not from a search for its end.
  EXPECT_EQ(bytes.headers[1].second, "2");
}

// ---- Host and origin ----

TEST_F(WebRoutes, HostAndOriginAreCheckedBeforeAnyRoute) {
  struct Case {
    std::string name;
    std::string method;
    Headers headers;
    bool host;
    int status;
    std::string error;
  };
  // The host must match to the letter: localhost is refused although it commonly names the same
  // machine, and so is the right address without its port. Rows with their own Host set host to
  // false, so the default one is not sent beside it.
  std::vector<Case> cases = {
      {"no host", "GET", {}, false, 403, "Invalid host"},
      {"localhost", "GET", {{"Host", "localhost:8765"}}, false, 403, "Invalid host"},
      {"rebinding name", "GET", {{"Host", "attacker.example:8765"}}, false, 403, "Invalid host"},
      {"other port", "GET", {{"Host", "127.0.0.1:8766"}}, false, 403, "Invalid host"},
      {"no port", "GET", {{"Host", "127.0.0.1"}}, false, 403, "Invalid host"},
      {"cross-site fetch",
       "GET",
       {{"Sec-Fetch-Site", "cross-site"}},
       true,
       403,
       "Cross-site request rejected"},
      {"origin null", "GET", {{"Origin", "null"}}, true, 403, "Cross-origin request rejected"},
      {"origin of another port",
       "POST",
       {{"Origin", "http://127.0.0.1:9999"}},
       true,
       403,
       "Cross-origin request rejected"},
      {"origin with https",
       "PUT",
       {{"Origin", "https://127.0.0.1:8765"}},
       true,
       403,
       "Cross-origin request rejected"},
      {"host checked on PUT", "PUT", {{"Host", "LOCALHOST:8765"}}, false, 403, "Invalid host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The target answers 200 to an anonymous GET with acceptable headers, as the loop at the end
    // shows, so for the GET rows the 403 can come from nothing but the header under test. For PUT
    // and POST, 403 instead of 401 shows that these checks come before the sign-in check.
    Answer answer = call({c.method, "/api/auth/status", false, std::nullopt, c.headers, c.host});
    EXPECT_EQ(answer.response.status, c.status);
    EXPECT_EQ(answer.json(), (Json{{"error", c.error}}));
  }
  // Passing: the exact host, with no origin, an empty one, the same one, same-site fetches.
  for (const Headers& headers : std::vector<Headers>{
           {}, {{"Origin", ""}}, {{"Origin", ORIGIN}}, {{"Sec-Fetch-Site", "same-origin"}}}) {
    EXPECT_EQ(call({"GET", "/api/auth/status", false, std::nullopt, headers}).response.status, 200);
  }
}

// ---- The route table ----

TEST_F(WebRoutes, EveryRouteAnswersByPathMethodAndSignIn) {
  make_owner();
  Json alpha = record("Alpha");
  const std::string id = alpha["id"].get<std::string>();
  const Json unauthenticated = {{"error", "Sign in to access this workspace"},
                                {"code", "authentication_required"}};
  const Json not_found = {{"error", "Not found"}};
  const Json no_bots = {{"bots", Json::array()}};
  const Json chat = {{"error", "Chat is not available in this build"}};
  // An ID of the right shape for which nothing is stored. It gets past the format check that stops
  // "not-an-id", so the photo row reaches the check of the size and the attachment row reaches the
  // lookup of the file.
  const std::string att = "att-" + std::string(64, 'a');

  struct Case {
    std::string method;
    std::string target;
    bool signed_in;
    // In the rows, a bare {} means no body at all, while "{}" in quotes sends an empty JSON
    // object.
    std::optional<std::string> body;
    int status;
    Json expected;  // null: only the status is compared here
  };
  // Expected answers such as alpha, the schema and the collections are worked out while this table
  // is built, before the first request. A row added here must therefore not change the store, and
  // every write in the table is one that gets refused. The /fonts/../../ rows lead out of the
  // static folder towards the vault's records and must give 404 even when signed in. POST paths
  // are matched with their query, so "/api/records?with=query" is not found, although GET ignores
  // the same query on a record.
  std::vector<Case> cases = {
      // Public paths answer without sign-in.
      {"GET", "/app.js", false, {}, 200, nullptr},
      {"GET", "/fonts/Vazir.ttf", false, {}, 200, nullptr},
      {"GET", "/login.js", false, {}, 404, {{"error", "Record not found"}}},
      // Every other GET path needs sign-in, existing or not.
      {"GET", "/api/vault", false, {}, 401, unauthenticated},
      {"GET",
       "/connect?x=1",
       false,
       {},
       std::filesystem::exists(STATIC() / "connect.html") ? 200 : 404,
       nullptr},
      {"GET", "/api/record/" + id, false, {}, 401, unauthenticated},
      {"GET", "/api/nothing", false, {}, 401, unauthenticated},
      {"GET", "/index.html", false, {}, 401, unauthenticated},
      {"GET", "/fonts/../../vault/records/" + id + ".md", false, {}, 401, unauthenticated},
      {"GET", "/api/bots", false, {}, 401, unauthenticated},
      {"GET", "/api/account/profile", false, {}, 401, unauthenticated},
      // Signed in.
      {"GET", "/api/nothing", true, {}, 404, not_found},
      {"GET", "/index.html", true, {}, 404, not_found},
      {"GET", "/fonts/../../vault/records/" + id + ".md", true, {}, 404, not_found},
      {"GET", "/api/bots", true, {}, 200, no_bots},
      {"GET", "/api/bots/alpha/screen/ws?ticket=abc", true, {}, 400,
       {{"error", "Invalid screen ticket"}}},
      {"GET", "/api/bots/alpha/screen/ws?ticket=" + std::string(43, 'a'), true, {}, 404,
       {{"error", "Bot or task not found"}}},
      {"GET", "/api/chat/status", true, {}, 503, chat},
      {"GET", "/api/chat/threads", true, {}, 503, chat},
      {"GET", "/api/record/" + id, true, {}, 200, alpha},
      {"GET", "/api/record/" + id + "?with=query", true, {}, 200, alpha},
      {"GET", "/api/record/missing-one", true, {}, 404, {{"error", "Record not found"}}},
      {"GET", "/api/records?q=alpha", true, {}, 200, {{"records", {alpha}}, {"limit", 50}}},
      {"GET",
       "/api/records?q=nothing+like+it",
       true,
       {},
       200,
       {{"records", Json::array()}, {"limit", 50}}},
      {"GET", "/api/archive", true, {}, 200, {{"records", Json::array()}}},
      {"GET", "/api/proposals", true, {}, 200, {{"records", Json::array()}}},
      {"GET", "/api/schema", true, {}, 200, store_->schema_get()},
      {"GET", "/api/collections", true, {}, 200, store_->collections_list()},
      {"GET", "/api/capabilities", true, {}, 200, context_->api->capabilities()},
      {"GET",
       "/api/photo/" + att + ".png?size=64",
       true,
       {},
       400,
       {{"error", "Thumbnail size must be 128 or 256"}}},
      {"GET", "/api/attachment/not-an-id", true, {}, 400, {{"error", "Invalid attachment ID"}}},
      {"GET", "/api/attachment/" + att, true, {}, 400, {{"error", "Expected a local file"}}},
      // PUT: sign-in first, then the one route.
      {"PUT", "/api/record/" + id, false, "{}", 401, unauthenticated},
      {"PUT", "/api/elsewhere", true, "{}", 404, not_found},
      {"PUT",
       "/api/record/missing-one",
       true,
       R"({"revision": "x", "title": "t", "body": "b"})",
       404,
       {{"error", "Note not found"}}},
      {"PUT",
       "/api/record/" + id,
       true,
       R"({"revision": "x", "title": "t", "body": "b", "tags": []})",
       400,
       {{"error",
         "Only revision, title and body may be updated here; use organize for metadata."}}},
      {"PUT",
       "/api/record/" + id,
       true,
       R"({"title": "t", "body": "b"})",
       400,
       {{"error", "Missing required argument: revision"}}},
      {"PUT", "/api/record/" + id, true, "[]", 400, {{"error", "Expected an object"}}},
      // POST: the two sign-ins are public, the rest needs sign-in.
      {"POST", "/api/records", false, R"({"title": "x"})", 401, unauthenticated},
      {"POST", "/api/tools/search", false, "{}", 401, unauthenticated},
      {"POST", "/api/nothing", true, "{}", 404, not_found},
      {"POST", "/api/records?with=query", true, R"({"title": "x"})", 404, not_found},
      {"POST", "/api/bots/alpha/tasks", true, "{}", 400,
       {{"error", "Task ID must be a canonical UUID"}}},
      {"POST", "/api/bots/alpha/tasks", true,
       "{\"id\": \"6c1d2e3f-4a5b-4c6d-8e7f-0123456789ab\", \"input\": \"x\"}", 404,
       {{"error", "Bot or task not found"}}},
      {"POST", "/api/chat/complete", true, "{}", 503, chat},
      {"POST", "/api/chat/action", true, "{}", 503, chat},
      {"POST", "/api/chat/threads", true, "{}", 503, chat},
      {"POST",
       "/api/account/profile",
       true,
       R"({"actor": "someone"})",
       400,
       {{"error", "Unsupported account fields"}}},
      {"POST",
       "/api/account/chat-context",
       true,
       R"({"enabled": true})",
       400,
       {{"error", "Missing required argument: revision"}}},
      {"POST",
       "/api/account/password",
       true,
       R"({"current_password": "wrong password", "new_password": "another password"})",
       403,
       {{"error", "Incorrect current password"}}},
      {"POST",
       "/api/account/password",
       true,
       R"({"current_password": "x", "extra": 1})",
       400,
       {{"error", "Unsupported account fields"}}},
      {"POST", "/api/archive", true, R"({"identifier": ")" + id + R"(", "revision": "stale"})", 409,
       nullptr},
      {"POST",
       "/api/organize",
       true,
       R"({"identifier": ")" + id + R"(", "revision": "x", "x": 1})",
       400,
       {{"error", "Unexpected argument: x"}}},
      {"POST", "/api/restore", true, R"({"identifier": "missing-one", "revision": "x"})", 400,
       nullptr},
      {"DELETE", "/api/record/" + id, true, {}, 501, {{"error", "Unsupported method"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.signed_in ? " signed in" : " anonymous"));
    Answer answer = call({c.method, c.target, c.signed_in, c.body});
    EXPECT_EQ(answer.response.status, c.status) << answer.response.body;
    // A null expectation also covers answers that are not JSON, such as app.js, which json() could
    // not parse.
    if (!c.expected.is_null()) {
      EXPECT_EQ(answer.json(), c.expected);
    }
  }
}

// Walks through three states: no owner yet, an owner but no session, and a session. The route
// stays public throughout, because the login page has to ask before anyone can be signed in.
TEST_F(WebRoutes, AuthStatusTellsWhetherAnOwnerExistsAndWhoIsSignedIn) {
  EXPECT_EQ(call({"GET", "/api/auth/status"}).json(),
            (Json{{"configured", false}, {"authenticated", false}, {"user", nullptr}}));
  make_owner();
  EXPECT_EQ(call({"GET", "/api/auth/status"}).json(),
            (Json{{"configured", true}, {"authenticated", false}, {"user", nullptr}}));
  Json signed_status = call({"GET", "/api/auth/status", true}).json();
  EXPECT_EQ(signed_status["authenticated"], true);
  EXPECT_EQ(signed_status["user"]["id"], user_id_);
  EXPECT_EQ(signed_status["user"]["username"], "owner");
  // The user object goes to the browser, so the stored hash must not travel with it.
  EXPECT_FALSE(signed_status["user"].contains("password_hash"));
}

// The same path "/" answers with two different pages, the login page or the app, depending on the
// cookie. "/login" with a session sends the browser on to "/" by a 303 with an empty body.
TEST_F(WebRoutes, TheFirstPageDependsOnSignIn) {
  make_owner();
  struct Case {
    std::string target;
    bool signed_in;
    int status;
    std::string body;
    std::string type;
  };
  std::vector<Case> cases = {
      {"/", false, 200, LOGIN_PAGE, "text/html; charset=utf-8"},
      {"/login", false, 200, LOGIN_PAGE, "text/html; charset=utf-8"},
      {"/", true, 200, "<html><body>app</body></html>", "text/html; charset=utf-8"},
      {"/login", true, 303, "", "text/plain"},
      {"/app.js", false, 200, "console.log('app');", "text/javascript; charset=utf-8"},
      {"/fonts/Vazir.ttf", true, 200, std::string("\0\1\0\0", 4), "font/ttf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.signed_in ? " signed in" : ""));
    Answer answer = call({"GET", c.target, c.signed_in});
    EXPECT_EQ(answer.response.status, c.status);
    EXPECT_EQ(answer.response.body, c.body);
    EXPECT_EQ(answer.header("Content-Type"), c.type);
    EXPECT_EQ(answer.header("Location"), c.status == 303 ? "/" : "<absent>");
    // Since "/" depends on the session, a copy kept by the browser could show the app after
    // signing out, or the login page after signing in.
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  }
}

TEST_F(WebRoutes, TheVaultGraphIsSentWholeUnlessTheCallerHasTheCurrentVersion) {
  make_owner();
  Json alpha = record("Alpha", "see [[Beta]]");
  Json beta = record("Beta", "plain");
  Answer whole = call({"GET", "/api/vault", true});
  ASSERT_EQ(whole.response.status, 200) << whole.response.body;
  Json graph = whole.json();
  EXPECT_EQ(testing::keys(graph),
            (std::vector<std::string>{"records", "edges", "unresolved", "version", "vault_id"}));
  // The [[Beta]] in Alpha's text makes the single edge, from Alpha to Beta. Alpha is stored before
  // Beta exists, so the link has to be resolved when the graph is made and not when the record is
  // taken in.
  EXPECT_EQ(graph["edges"], (Json::array({Json{{"source", alpha["id"]}, {"target", beta["id"]}}})));
  const std::string version = graph["version"].get<std::string>();

  // A caller that sends the version it already holds gets two fields back instead of the whole
  // graph.
  Answer same = call({"GET", "/api/vault?version=" + version, true});
  EXPECT_EQ(same.response.status, 200);
  EXPECT_EQ(same.json(), (Json{{"unchanged", true}, {"version", version}}));

  // Changing one text is enough for a new version. The old version then no longer matches, so the
  // full graph comes again, with the same number of records because Beta was edited and not added.
  store_->update(beta["id"], beta["revision"], "Beta", "changed");
  Answer changed = call({"GET", "/api/vault?version=" + version, true});
  EXPECT_EQ(changed.response.status, 200);
  EXPECT_NE(changed.json()["version"], version);
  EXPECT_EQ(changed.json()["records"].size(), graph["records"].size());
  // Knowing a version does not replace signing in: the session is checked before the version is
  // compared.
  EXPECT_EQ(call({"GET", "/api/vault?version=" + version}).response.status, 401);
}

TEST_F(WebRoutes, TheConnectionGuideNeedsNoSignIn) {
  Answer guide = call({"GET", "/connect"});
  // Asks for the template in STATIC(), the program's own front-end folder, and not in the
  // fixture's static folder, which has no connect.html. The expected answer therefore depends on
  // the tree the test runs from.
  if (std::filesystem::exists(STATIC() / "connect.html")) {
    EXPECT_EQ(guide.response.status, 200);
    EXPECT_EQ(guide.header("Content-Type"), "text/html; charset=utf-8");
    // The page is filled in when it is served: it has to contain the path of this test's own
    // vault.
    EXPECT_NE(guide.response.body.find(store_->root().string()), std::string::npos);
  } else {
    // A tree whose front end was not built has no template.
    EXPECT_EQ(guide.response.status, 404);
    EXPECT_EQ(guide.json(), (Json{{"error", "Record not found"}}));
  }
}

// ---- JSON bodies ----

TEST_F(WebRoutes, JsonBodiesNeedTheExactMediaTypeAndABoundedLength) {
  make_owner();
  struct Case {
    std::string name;
    Headers headers;
    std::string body;
    std::string error;  // empty: accepted
  };
  const std::string object = R"({"title": "T", "body": "B", "source": "test:json"})";
  const std::string size = std::to_string(object.size());
  // The type must be exactly "application/json" up to an optional semicolon, so a charset passes,
  // but capital letters or a space before the semicolon do not. The row with 24000001 bytes
  // carries a short body, so the declared number alone decides. In the last row the body is 5
  // bytes long, which is why the parser reports the missing value at column 6, just past the end.
  std::vector<Case> cases = {
      {"charset parameter",
       {{"Content-Type", "application/json; charset=utf-8"}, {"Content-Length", size}},
       object,
       ""},
      {"capital letters",
       {{"Content-Type", "Application/JSON"}, {"Content-Length", size}},
       object,
       "JSON required"},
      {"space before the semicolon",
       {{"Content-Type", "application/json ; charset=utf-8"}, {"Content-Length", size}},
       object,
       "JSON required"},
      {"no type", {{"Content-Length", size}}, object, "JSON required"},
      {"empty body",
       {{"Content-Type", "application/json"}, {"Content-Length", "0"}},
       "",
       "Invalid payload size"},
      {"no length", {{"Content-Type", "application/json"}}, object, "Invalid payload size"},
      {"length not a number",
       {{"Content-Type", "application/json"}, {"Content-Length", "12a"}},
       object,
       "Invalid payload size"},
      {"24000001 bytes",
       {{"Content-Type", "application/json"}, {"Content-Length", "24000001"}},
       object,
       "Invalid payload size"},
      {"array",
       {{"Content-Type", "application/json"}, {"Content-Length", "2"}},
       "[]",
       "Expected an object"},
      {"broken JSON",
       {{"Content-Type", "application/json"}, {"Content-Length", "5"}},
       "{\"a\":",
       "Invalid JSON: parse error at line 1, column 6: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = call({"POST", "/api/tools/ingest", true, c.body, c.headers});
    if (c.error.empty()) {
      EXPECT_EQ(answer.response.status, 200) << answer.response.body;
      continue;
    }
    EXPECT_EQ(answer.response.status, 400);
    EXPECT_EQ(answer.json()["error"], c.error);
    EXPECT_EQ(answer.json()["detail"]["code"], "invalid_request");
    // Two of the errors can be found only by reading and parsing the body. The others must be
    // raised from the headers, so not a single byte may have been taken.
    if (c.error != "Expected an object" && !c.error.starts_with("Invalid JSON")) {
      EXPECT_EQ(answer.body_read, 0u) << "the body was read before its size was checked";
    }
  }
}

// ---- Sign-in ----

TEST_F(WebRoutes, FormSignInNeedsTheOriginAndExactlyTheTwoFields) {
  make_owner();
  const std::string form_type = "application/x-www-form-urlencoded";
  // Sends a form sign-in with correct headers, changed by extra. A name in extra replaces the
  // value of one of the three headers listed here; any other name is ignored, so a test cannot add
  // a new header this way. For example, {"Content-Length", "4097"} takes the place of the true
  // length, 45 for the good form.
  auto form = [&](const std::string& body, Headers extra = {}) {
    Headers headers = {{"Origin", ORIGIN},
                       {"Content-Type", form_type},
                       {"Content-Length", std::to_string(body.size())}};
    for (auto& header : extra) {
      for (auto& existing : headers)
        if (existing.first == header.first) existing.second = header.second;
    }
    // "<drop>" marks a header to leave out. It is removed after the replacements, because an empty
    // value means something else: the header is sent, but blank.
    std::erase_if(headers, [](const auto& header) { return header.second == "<drop>"; });
    return call({"POST", "/auth/login", false, body, headers});
  };
  struct Case {
    std::string name;
    std::string body;
    Headers changes;
  };
  const std::string good = "username=owner&password=correct+horse+battery";
  // These eleven refusals come before the good sign-in, while the clock stands still. Five wrong
  // passwords make a block, as the JSON sign-in test shows, so refusals over headers or fields
  // must not all count as attempts, or the good form at the end would be refused too.
  std::vector<Case> failures = {
      {"no origin", good, {{"Origin", "<drop>"}}},
      {"empty origin", good, {{"Origin", ""}}},
      {"JSON type", good, {{"Content-Type", "application/json"}}},
      {"no length", good, {{"Content-Length", "<drop>"}}},
      {"length over 4096", good, {{"Content-Length", "4097"}}},
      {"wrong password", "username=owner&password=wrong+password", {}},
      {"repeated username", "username=owner&username=owner&password=correct+horse+battery", {}},
      {"fourth field", good + "&a=1&b=2", {}},
      {"third unknown field", good + "&remember=1", {}},
      {"missing password", "username=owner", {}},
      {"broken percent-encoding", "username=owner&password=%zz", {}},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    Answer answer = form(c.body, c.changes);
    EXPECT_EQ(answer.response.status, 401);
    EXPECT_EQ(answer.header("Content-Type"), "text/html; charset=utf-8");
    // Each failure gives the same page and status, so the answer does not tell whether the name,
    // the password or the form itself was at fault.
    EXPECT_EQ(answer.response.body, "<html><body><form>" + LOGIN_FAILED + "</form></body></html>");
    EXPECT_EQ(answer.header("Set-Cookie"), "<absent>");
  }
  Answer signed_in = form(good);
  EXPECT_EQ(signed_in.response.status, 303);
  EXPECT_EQ(signed_in.response.body, "{}");
  EXPECT_EQ(signed_in.header("Location"), "/");
  const std::string set_cookie = signed_in.header("Set-Cookie");
  EXPECT_TRUE(set_cookie.starts_with(context_->accounts.cookie_name + "="));
  // Max-Age is 30 days in seconds: 30 * 86400 = 2592000. HttpOnly keeps scripts from reading the
  // cookie, and SameSite=Strict keeps it off requests that start from other sites.
  EXPECT_TRUE(set_cookie.ends_with("; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000"));
  // The cookie it set names a live session.
  const std::string token = set_cookie.substr(0, set_cookie.find(';'));
  // authenticated takes the text of a Cookie header, so the piece before the first semicolon is
  // passed whole, name and equals sign included.
  EXPECT_TRUE(context_->accounts.authenticated(token).has_value());
}

TEST_F(WebRoutes, JsonSignInAnswersTheBlockWith429) {
  make_owner();
  auto login = [&](const std::string& body) {
    return call({"POST", "/api/auth/login", false, body});
  };
  const std::string generic = "Unable to sign in. Check the request and local account setup.";
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;
  };
  // A request of the wrong shape gets 400 with one general text. A password of the wrong type has
  // the right keys, so it goes on to the password check and fails there with 401, like any wrong
  // password.
  std::vector<Case> cases = {
      {"extra key", R"({"username": "owner", "password": "x", "remember": true})", 400, generic},
      {"missing key", R"({"username": "owner"})", 400, generic},
      {"not JSON", "username=owner", 400, generic},
      {"password not text", R"({"username": "owner", "password": 12345678})", 401,
       "Incorrect username or password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = login(c.body);
    EXPECT_EQ(answer.response.status, c.status);
    EXPECT_EQ(answer.json(), (Json{{"error", c.error}}));
  }
  // One byte over 4096. The declared length is enough to refuse it, so the body is left unread.
  Answer too_large = call({"POST", "/api/auth/login", false, std::string(4097, ' ')});
  EXPECT_EQ(too_large.response.status, 400);
  EXPECT_EQ(too_large.body_read, 0u);

  // The password that is not text counted as the first failure; four more make the block.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(login(R"({"username": "owner", "password": "wrong one"})").response.status, 401);
  }
  // Spaces and capitals around the user name must not matter: this has to reach the same account,
  // and so the same block, as the plain "owner" of the failed attempts.
  const std::string right = R"({"username": " OWNER ", "password": ")" + PASSWORD + "\"}";
  // The password is correct here; during the block even that is refused, with 429 instead of 401.
  Answer blocked = login(right);
  EXPECT_EQ(blocked.response.status, 429);
  EXPECT_EQ(blocked.json(), (Json{{"error", "Too many attempts. Try again in 30 seconds."}}));
  // One second past the 30-second block. Only the test clock moves, so the test does not wait.
  now_ += std::chrono::seconds(31);
  Answer signed_in = login(right);
  EXPECT_EQ(signed_in.response.status, 200);
  EXPECT_EQ(signed_in.json()["user"]["id"], user_id_);
  EXPECT_TRUE(signed_in.header("Set-Cookie").starts_with(context_->accounts.cookie_name + "="));
}

TEST_F(WebRoutes, SignOutEndsTheSessionAndClearsTheCookie) {
  make_owner();
  bool forgot = false;
  // Stands in for the chat's own cleanup, so the test can see that signing out calls it without
  // having a chat in the build.
  context_->chat_hooks.forget = [&] { forgot = true; };
  Answer answer = call({"POST", "/api/auth/logout", true});
  EXPECT_EQ(answer.response.status, 200);
  EXPECT_EQ(answer.json(), (Json{{"signed_out", true}}));
  EXPECT_EQ(answer.header("Set-Cookie"), context_->accounts.cookie("", true));
  EXPECT_TRUE(forgot);
  // cookie_ still holds the old token and is sent again here. A 401 shows that the server has
  // ended the session and does not rely on the browser to drop its cookie; a live session would
  // have got 404 for this unknown record.
  EXPECT_EQ(call({"GET", "/api/record/x", true}).response.status, 401);
}

// A password change has the same effects as signing out: the chat hook runs, the clearing cookie
// is sent, and the session that made the change stops working as well, so the user has to sign in
// with the new password.
TEST_F(WebRoutes, PasswordChangeSignsEveryBrowserOutAndEndsSecrets) {
  make_owner();
  bool forgot = false;
  context_->chat_hooks.forget = [&] { forgot = true; };
  Answer answer =
      call({"POST", "/api/account/password", true,
            R"({"current_password": ")" + PASSWORD + R"(", "new_password": "a new password"})"});
  EXPECT_EQ(answer.response.status, 200);
  EXPECT_EQ(answer.json(), (Json{{"changed", true}, {"sign_in_required", true}}));
  EXPECT_EQ(answer.header("Set-Cookie"), context_->accounts.cookie("", true));
  EXPECT_TRUE(forgot);
  EXPECT_EQ(call({"GET", "/api/account/profile", true}).response.status, 401);
}

// ---- Account routes ----

TEST_F(WebRoutes, ProfileEditsCarryTheOwnersActorAndTheirRevision) {
  make_owner();
  Json profile = call({"GET", "/api/account/profile", true}).json();
  const std::string revision = profile["revision"].get<std::string>();
  // The revision says which version of the profile the edit was based on. One that does not match
  // is refused with 409, so an edit from an outdated page cannot overwrite a newer one.
  Answer stale =
      call({"POST", "/api/account/profile", true, R"({"revision": "0000", "notes": "x"})"});
  EXPECT_EQ(stale.response.status, 409);
  EXPECT_EQ(stale.json(), (Json{{"error", "Your profile changed. Reload before saving."}}));
  Answer saved = call({"POST", "/api/account/profile", true,
                       R"({"revision": ")" + revision + R"(", "notes": "likes tea"})"});
  ASSERT_EQ(saved.response.status, 200) << saved.response.body;
  EXPECT_EQ(saved.json()["notes"], "likes tea");
  Json stored = store_->read(profile["record_id"]);
  // The actor is built by the server from the signed-in user's ID. The route table shows the other
  // half: a request that names its own actor is refused.
  EXPECT_EQ(stored["updated_by"], "human:" + user_id_);
  // One byte over 100,000, refused by its declared length before anything is read.
  Answer too_large = call({"POST", "/api/account/profile", true, std::string(100001, ' ')});
  EXPECT_EQ(too_large.response.status, 400);
  EXPECT_EQ(too_large.json(), (Json{{"error", "Account request is too large"}}));
  EXPECT_EQ(too_large.body_read, 0u);
  // Sent with no body and no length, which this account route accepts, unlike a profile edit.
  Answer onboarding = call({"POST", "/api/account/onboarding", true});
  EXPECT_EQ(onboarding.response.status, 200);
  EXPECT_EQ(onboarding.json(), (Json{{"completed", true}}));
}

// ---- Records, tools and the store's operations ----

TEST_F(WebRoutes, RecordCreationNeedsJsonAndAnswers201EvenForTheSameContent) {
  make_owner();
  const std::string body = R"({"title": "Beta", "body": "about beta", "source": "test:web"})";
  Answer form = call({"POST",
                      "/api/records",
                      true,
                      body,
                      {{"Content-Type", "application/x-www-form-urlencoded"},
                       {"Content-Length", std::to_string(body.size())}}});
  // This route answers a wrong media type with 415, while the tools route gives 400 for the same
  // message. Clients can tell the two apart, so the difference has to be kept.
  EXPECT_EQ(form.response.status, 415);
  EXPECT_EQ(form.json(), (Json{{"error", "JSON required"}}));
  EXPECT_EQ(form.body_read, 0u);

  Answer first = call({"POST", "/api/records", true, body});
  ASSERT_EQ(first.response.status, 201) << first.response.body;
  // Sending the same content twice yields the first record's ID again and not a second record. The
  // status is still 201, so the status alone does not show whether something new was stored.
  Answer again = call({"POST", "/api/records", true, body});
  EXPECT_EQ(again.response.status, 201);
  EXPECT_EQ(again.json()["id"], first.json()["id"]);
  EXPECT_EQ(store_->read(first.json()["id"])["title"], "Beta");

  struct Case {
    std::string body;
    std::string error;
  };
  std::vector<Case> refusals = {
      {R"({"title": "Beta"})", "Missing required argument: body"},
      {R"({"title": "T", "body": "b", "source": "s", "owner": "me"})",
       "Unexpected argument: owner"},
      {"[1]", "Expected an object"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.body);
    Answer answer = call({"POST", "/api/records", true, c.body});
    EXPECT_EQ(answer.response.status, 400);
    EXPECT_EQ(answer.json(), (Json{{"error", c.error}}));
  }
}

TEST_F(WebRoutes, ToolCallsMapTheirFailuresWithDetail) {
  make_owner();
  Json alpha = record("Alpha");
  const std::string id = alpha["id"].get<std::string>();
  Answer found = call({"POST", "/api/tools/read", true, R"({"identifier": ")" + id + "\"}"});
  EXPECT_EQ(found.response.status, 200) << found.response.body;

  struct Case {
    std::string name;
    std::string tool;
    std::string body;
    int status;
    std::string code;
  };
  // Each kind of failure has its own status and a code that programs can act on: 409 for a
  // revision that is not the current one, 404 for a missing record, and 400 for an unknown tool or
  // an argument of the wrong type.
  std::vector<Case> cases = {
      {"stale revision", "organize",
       R"({"identifier": ")" + id + R"(", "revision": ")" + std::string(64, '0') +
           R"(", "tags": ["x"]})",
       409, "revision_conflict"},
      {"unknown tool", "no_such_tool", "{}", 400, "invalid_request"},
      {"missing record", "read", R"({"identifier": "missing-one"})", 404, "not_found"},
      {"bad arguments", "read", R"({"identifier": 5})", 400, "invalid_request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer = call({"POST", "/api/tools/" + c.tool, true, c.body});
    EXPECT_EQ(answer.response.status, c.status) << answer.response.body;
    Json body = answer.json();
    EXPECT_EQ(body["detail"]["code"], c.code);
    // The message stands in both places, so a client that reads only "error", as it does for the
    // other routes, sees the same text as one that reads the detail.
    EXPECT_EQ(body["error"], body["detail"]["message"]);
    EXPECT_TRUE(body["detail"].contains("action"));
  }
}

TEST_F(WebRoutes, ArchiveAndRestoreTakeTheRevision) {
  make_owner();
  Json alpha = record("Alpha");
  const std::string id = alpha["id"].get<std::string>();
  // Quotes the current revision, so the archive goes through; the route table sends "stale" for
  // the same kind of request and gets 409.
  Answer archived = call({"POST", "/api/archive", true,
                          R"({"identifier": ")" + id + R"(", "revision": ")" +
                              alpha["revision"].get<std::string>() + "\"}"});
  ASSERT_EQ(archived.response.status, 200) << archived.response.body;
  Json listed = call({"GET", "/api/archive", true}).json();
  ASSERT_EQ(listed["records"].size(), 1u);
  EXPECT_EQ(listed["records"][0]["id"], id);
  // An archived record leaves the ordinary read route at once and is found through the archive
  // list instead.
  EXPECT_EQ(call({"GET", "/api/record/" + id, true}).response.status, 404);
}

TEST_F(WebRoutes, RecordEditIsACompareAndSet) {
  make_owner();
  Json alpha = record("Alpha");
  const std::string id = alpha["id"].get<std::string>();
  // The same text is sent twice. The first write gives the record a new revision, so the second
  // one quotes an old revision and gets 409, even though it asks for the content that is already
  // there.
  const std::string edit = R"({"revision": ")" + alpha["revision"].get<std::string>() +
                           R"(", "title": "Alpha", "body": "changed"})";
  Answer first = call({"PUT", "/api/record/" + id, true, edit});
  ASSERT_EQ(first.response.status, 200) << first.response.body;
  EXPECT_EQ(first.json()["body"], "changed");
  Answer second = call({"PUT", "/api/record/" + id, true, edit});
  EXPECT_EQ(second.response.status, 409);
  EXPECT_EQ(store_->read(id)["body"], "changed");
}

TEST_F(WebRoutes, ProposalsAreListedByFileName) {
  make_owner();
  Json alpha = record("Alpha");
  Json first = store_->propose_update(alpha["id"], "new body one", "reason", "test:one");
  Json second = store_->propose_update(alpha["id"], "new body two", "reason", "test:two");
  Json listed = call({"GET", "/api/proposals", true}).json();
  ASSERT_EQ(listed["records"].size(), 2u);
  std::vector<std::string> ids = {listed["records"][0]["id"], listed["records"][1]["id"]};
  // Only the order of the two IDs is checked, since the store chooses the IDs itself and the test
  // cannot know them beforehand.
  EXPECT_LT(ids[0], ids[1]);
  // The list has to carry each proposal complete, just as the store reads it, and not a shortened
  // form.
  for (const auto& shown : listed["records"])
    EXPECT_EQ(shown, store_->read(shown["id"], "proposals"));
}

// ---- Attachments and photos ----

TEST_F(WebRoutes, AttachmentsShowInlineOnlyTheFiveSafeTypes) {
  make_owner();
  Json alpha = record("Alpha");
  Files& files = *context_->api->files;
  struct Case {
    std::string name;
    std::string content;
    std::string type;
    bool download;
  };
  const std::string png = *platform::crypto::base64_decode(PIXEL_PNG_BASE64);
  // PNG and PDF are shown in the browser under their own types. HTML and SVG can carry scripts
  // that would run with the app's origin, so they go out as plain bytes to download, and text gets
  // the same treatment.
  std::vector<Case> cases = {
      {"pixel.png", png, "image/png", false},
      {"paper.pdf", "%PDF-1.4 tiny", "application/pdf", false},
      {"page.html", "<html><script>alert(1)</script></html>", "application/octet-stream", true},
      {"drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>", "application/octet-stream",
       true},
      {"notes.txt", "plain words", "application/octet-stream", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read again in every round, because adding an attachment changes the record's revision. With
    // the revision from before the loop, the second file would be refused as stale.
    Json current = store_->read(alpha["id"]);
    Json added = files.attachment_add(alpha["id"], current["revision"], nullptr,
                                      platform::crypto::base64_encode(c.content), c.name);
    const std::string attachment = added["attachment"]["id"].get<std::string>();
    Answer answer = call({"GET", "/api/attachment/" + attachment, true});
    EXPECT_EQ(answer.response.status, 200) << answer.response.body;
    EXPECT_EQ(answer.response.body, c.content);
    EXPECT_EQ(answer.header("Content-Type"), c.type);
    EXPECT_EQ(answer.header("Content-Disposition"), c.download ? "attachment" : "<absent>");
    EXPECT_EQ(answer.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(WebRoutes, AChangedAttachmentIsRefused) {
  make_owner();
  Json alpha = record("Alpha");
  Json added =
      context_->api->files->attachment_add(alpha["id"], alpha["revision"], nullptr,
                                           platform::crypto::base64_encode("original"), "a.txt");
  const std::string attachment = added["attachment"]["id"].get<std::string>();
  // Skips the four characters of "att-"; what follows is the name of the file under blobs.
  const std::string digest = attachment.substr(4);
  // "tampered" and "original" are both 8 bytes long, so a check of the size could not notice the
  // change; the content itself has to be compared with the digest.
  write_bytes(dir_ / "vault" / "attachments" / "blobs" / digest, "tampered");
  Answer answer = call({"GET", "/api/attachment/" + attachment, true});
  EXPECT_EQ(answer.response.status, 400);
  EXPECT_NE(answer.response.body.find("\"error\""), std::string::npos);
  // The refusal must not leak the changed content in its message.
  EXPECT_EQ(answer.response.body.find("tampered"), std::string::npos);
}

TEST_F(WebRoutes, PhotoThumbnailsArePngsOfTheAskedSize) {
  make_owner();
  Json person = store_->ingest("Sara", "", "test:photo", "person");
  Json added = context_->contacts->photo_add(person["id"], person["revision"], nullptr,
                                             PIXEL_PNG_BASE64, "sara.png");
  const std::string photo = added["attachment"]["id"].get<std::string>();
  // Covers the default size, a size given alone, and a size with a mode. These requests put .png
  // after the ID, while the ones below leave it out, so both forms of the path are used.
  for (const std::string query : {"", "?size=256", "?size=128&mode=contain"}) {
    SCOPED_TRACE(query);
    Answer answer = call({"GET", "/api/photo/" + photo + ".png" + query, true});
    ASSERT_EQ(answer.response.status, 200) << answer.response.body;
    EXPECT_EQ(answer.header("Content-Type"), "image/png");
    // Compares the first four bytes of the PNG signature. The escape \x89 ends where it should
    // because P is not a hexadecimal digit.
    EXPECT_TRUE(answer.response.body.starts_with("\x89PNG"));
  }
  Answer bad_mode = call({"GET", "/api/photo/" + photo + "?mode=stretch", true});
  EXPECT_EQ(bad_mode.response.status, 400);
  EXPECT_EQ(bad_mode.json(), (Json{{"error", "Invalid thumbnail mode"}}));
  // A size that is not a number gets the same answer as a number that is not offered, such as 64
  // in the route table.
  Answer word = call({"GET", "/api/photo/" + photo + "?size=big", true});
  EXPECT_EQ(word.json(), (Json{{"error", "Thumbnail size must be 128 or 256"}}));
}

// ---- The secure vault ----

class SecureRoutes : public WebRoutes {
 protected:
  // The base SetUp must run first, since it creates the context in which make_owner then creates
  // the owner and the session.
  void SetUp() override {
    WebRoutes::SetUp();
    make_owner();
  }

  // Posts one secure vault action as the signed-in owner, from the app's own origin unless other
  // headers are given. An empty session sends no session header, which is how tests ask for an
  // action without having unlocked the vault.
  Answer secure(const std::string& action, const Json& body, const std::string& session = "",
                Headers headers = {{"Origin", ORIGIN}}) {
    if (!session.empty()) headers.emplace_back("X-TSL-Secure-Session", session);
    return call({"POST", "/api/secure/" + action, true, platform::json::line(body), headers});
  }

  // Creates the secure vault and returns the session that later actions must send. The create flag
  // is needed because each test begins without a vault, and an unlock without it gets 400. The
  // status is checked with EXPECT, since the ASSERT macros return without a value and cannot stand
  // in a function that returns one.
  std::string unlock_new() {
    Answer unlocked =
        secure("unlock", Json{{"password", "a long master passphrase"}, {"create", true}});
    EXPECT_EQ(unlocked.response.status, 200) << unlocked.response.body;
    return unlocked.json()["session"].get<std::string>();
  }
};

TEST_F(SecureRoutes, OriginActionKeysAndSessionAreCheckedInOrder) {
  const std::string wrong_session = std::string(43, 'A');
  struct Case {
    std::string name;
    std::string action;
    Json body;
    Headers headers;
    int status;
    std::string error;
  };
  const std::string origin = "Secure vault requests require the local app origin.";
  const std::string unlock_first = "Unlock the secure vault in this browser first.";
  // The rows show which check wins. An extra key on put gives 400 although no session is sent, so
  // keys are checked before the session; "export" is refused as unknown even though its body is
  // empty. Keys are allowed per action: password is fine for unlock but not for status. An origin
  // from another port gets the general message, because that check runs for all routes, while a
  // blank origin passes it and is stopped by the secure vault's own rule.
  std::vector<Case> cases = {
      {"no origin", "unlock", Json{{"password", "x"}}, {}, 403, origin},
      {"empty origin", "status", Json::object(), {{"Origin", ""}}, 403, origin},
      {"origin of another port",
       "unlock",
       Json{{"password", "x"}},
       {{"Origin", "http://127.0.0.1:1"}},
       403,
       "Cross-origin request rejected"},
      {"unknown action",
       "export",
       Json::object(),
       {{"Origin", ORIGIN}},
       400,
       "Unknown secure vault action"},
      {"extra key",
       "put",
       Json{{"title", "t"}, {"kind", "credential"}},
       {{"Origin", ORIGIN}},
       400,
       "Unsupported secure vault fields"},
      {"key of another action",
       "status",
       Json{{"password", "x"}},
       {{"Origin", ORIGIN}},
       400,
       "Unsupported secure vault fields"},
      {"list without session", "list", Json::object(), {{"Origin", ORIGIN}}, 403, unlock_first},
      {"read with a wrong session",
       "read",
       Json{{"identifier", "x"}},
       {{"Origin", ORIGIN}, {"X-TSL-Secure-Session", wrong_session}},
       403,
       unlock_first},
      {"revoke without session",
       "agent-revoke",
       Json::object(),
       {{"Origin", ORIGIN}},
       403,
       unlock_first},
      {"unlock without a vault",
       "unlock",
       Json{{"password", "a long master passphrase"}},
       {{"Origin", ORIGIN}},
       400,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer answer =
        call({"POST", "/api/secure/" + c.action, true, platform::json::line(c.body), c.headers});
    EXPECT_EQ(answer.response.status, c.status) << answer.response.body;
    // For an unlock where no vault exists, only the status is checked, not the wording.
    if (!c.error.empty()) {
      EXPECT_EQ(answer.json(), (Json{{"error", c.error}}));
    }
  }
  // Nobody signed in: the sign-in check comes first.
  Answer anonymous = call({"POST", "/api/secure/status", false, "{}", {{"Origin", ORIGIN}}});
  EXPECT_EQ(anonymous.response.status, 401);
}

// One session runs through the whole life of the vault, and the order matters: status is asked
// before the vault exists, the item stored by put supplies the ID used later, and the lock comes
// last because it ends the session.
TEST_F(SecureRoutes, TheOwnersFlowFromUnlockToLock) {
  Answer status = secure("status", Json::object());
  ASSERT_EQ(status.response.status, 200);
  EXPECT_EQ(testing::keys(status.json()),
            (std::vector<std::string>{"initialized", "locked", "idle_seconds", "agent_access",
                                      "file_limit_bytes"}));
  EXPECT_EQ(status.json()["initialized"], false);

  const std::string session = unlock_new();
  Answer put =
      secure("put", Json{{"title", "Mail"}, {"username", "me"}, {"secret", "hunter2"}}, session);
  ASSERT_EQ(put.response.status, 200) << put.response.body;
  const Json id = put.json()["id"];
  const Json revision = put.json()["revision"];

  Answer listed = secure("list", Json::object(), session);
  ASSERT_EQ(listed.response.status, 200);
  // The list is searched as raw text, so the secret may not show up in any field, known or new.
  // Only read gives it out.
  EXPECT_EQ(listed.response.body.find("hunter2"), std::string::npos);
  EXPECT_EQ(listed.json()["items"][0]["id"], id);

  Answer read = secure("read", Json{{"identifier", id}}, session);
  ASSERT_EQ(read.response.status, 200);
  EXPECT_EQ(read.json()["secret"], "hunter2");
  EXPECT_TRUE(read.response.secret);

  // Revision "0" is not the item's current one, so the edit is refused with 409 and must first
  // read the item again, as for ordinary records.
  Answer stale =
      secure("put", Json{{"title", "Mail"}, {"identifier", id}, {"revision", "0"}}, session);
  EXPECT_EQ(stale.response.status, 409);
  EXPECT_EQ(stale.json(), (Json{{"error", "Secure item changed. Read it again before editing."}}));

  Answer missing = secure("archive", Json{{"identifier", "nope"}, {"revision", revision}}, session);
  // A missing secure item gives 400, where a missing ordinary record gives 404.
  EXPECT_EQ(missing.response.status, 400);
  EXPECT_EQ(missing.json(), (Json{{"error", "Secure item not found"}}));

  Answer state = secure("agent-state", Json::object(), session);
  ASSERT_EQ(state.response.status, 200);
  EXPECT_EQ(testing::keys(state.json()),
            (std::vector<std::string>{"actions", "agent_access", "audit"}));

  // Access for agents is granted for a list of named items and a number of minutes, and not for
  // the vault as a whole. The revoke below takes it back before that time has run out.
  Answer granted =
      secure("agent-enable", Json{{"item_ids", Json::array({id})}, {"minutes", 5}}, session);
  ASSERT_EQ(granted.response.status, 200) << granted.response.body;
  EXPECT_EQ(granted.json()["enabled"], true);
  Answer revoked = secure("agent-revoke", Json::object(), session);
  EXPECT_EQ(revoked.json(), (Json{{"enabled", false}}));

  // Sent without a session on purpose: locking works without one, so the owner can lock the vault
  // even after the browser has lost its session.
  Answer locked = secure("lock", Json::object());
  EXPECT_EQ(locked.json(), (Json{{"locked", true}}));
  // The session was valid a moment ago; after the lock it is treated just like one that never
  // existed.
  Answer after = secure("read", Json{{"identifier", id}}, session);
  EXPECT_EQ(after.response.status, 403);
  EXPECT_EQ(after.json(), (Json{{"error", "Unlock the secure vault in this browser first."}}));
}

TEST_F(SecureRoutes, SignOutLocksTheVault) {
  const std::string session = unlock_new();
  EXPECT_EQ(secure("status", Json::object()).json()["locked"], false);
  EXPECT_EQ(call({"POST", "/api/auth/logout", true}).response.status, 200);
  EXPECT_TRUE(context_->secure->_locked());
  // Without a new sign-in the request below would stop at 401. With one, the 403 can come only
  // from the vault session, which a fresh sign-in does not bring back.
  sign_in_again();
  Answer list = secure("list", Json::object(), session);
  EXPECT_EQ(list.response.status, 403);
}

TEST_F(SecureRoutes, PasswordChangeLocksTheVault) {
  unlock_new();
  Answer changed =
      call({"POST", "/api/account/password", true,
            R"({"current_password": ")" + PASSWORD + R"(", "new_password": "a new password"})"});
  ASSERT_EQ(changed.response.status, 200);
  // Asks the vault itself, because the password change has also ended the web session and a status
  // request would get 401.
  EXPECT_TRUE(context_->secure->_locked());
}

// ---- The request context and the log ----

TEST(WebContext, TheApiAndTheRoutesShareOneAccounts) {
  TempDir dir;
  Store store(dir / "vault");
  auto context = create_context(store, false);
  // Compares addresses and not contents, so a second Accounts object with equal data would fail.
  // Sessions and failed attempts have to be the same ones, whichever side is asked.
  EXPECT_EQ(&context->accounts, context->api->accounts.get());
  EXPECT_EQ(&context->store, &store);
  EXPECT_EQ(&context->api->store, &store);
  ASSERT_NE(context->contacts, nullptr);
}

TEST(WebLog, TicketsAreRedactedWhereverTheyStand) {
  struct Case {
    std::string line;
    std::string logged;
  };
  // What is replaced is a run of letters, digits, _ and - right after "ticket=", in every place it
  // occurs; it ends at & or a space, so the rest of the line stays readable. With nothing after
  // the equals sign, or with a percent sign there, no such run begins and the line is left as it
  // was.
  std::vector<Case> cases = {
      {"GET /api/bots/b/screen/ws?ticket=abc_DEF-123 HTTP/1.1",
       "GET /api/bots/b/screen/ws?ticket=[redacted] HTTP/1.1"},
      {"a?x=1&ticket=t1&ticket=t2&y=2", "a?x=1&ticket=[redacted]&ticket=[redacted]&y=2"},
      {"ticket=", "ticket="},
      {"no tickets here", "no tickets here"},
      {"ticket=%41bc", "ticket=%41bc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(redact_tickets(c.line), c.logged);
  }
}

TEST(WebRequest, QueryParametersAreDecodedAndBlankOnesAbsent) {
  Request request;
  // Decoding turns + into a space and %21 into an exclamation mark. "empty=" and the bare "flag"
  // both read as absent, so a route cannot tell them from a parameter that was not sent. Of the
  // two sizes the first one counts, 256.
  request.target = "/api/records?q=two+words%21&empty=&size=256&size=128&flag";
  EXPECT_EQ(request.path(), "/api/records");
  EXPECT_EQ(request.query("q"), "two words!");
  EXPECT_EQ(request.query("empty"), std::nullopt);
  EXPECT_EQ(request.query("flag"), std::nullopt);
  EXPECT_EQ(request.query("size"), "256");
  EXPECT_EQ(request.query("missing"), std::nullopt);
}

}  // namespace
}  // namespace tessalin
