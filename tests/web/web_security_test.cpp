// The running `tessalin web` tried the way a hostile web page or another program of the machine
// would try it: Host names of a rebinding attack, foreign origins and forged forms on every route
// family, cookies replayed after they ended or chosen by the client, stale credential-vault
// tokens, paths that climb out of the static folder, links planted in it, and attachments that
// would open as pages. Each refusal is checked for its status and message, and for leaving the
// state as it was.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/package.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;
namespace fs = std::filesystem;

const std::string PASSWORD = "correct horse battery";
const std::string MASTER = "a long master passphrase";
const std::string INVALID_HOST = "Invalid host";
const std::string CROSS_SITE = "Cross-site request rejected";
const std::string CROSS_ORIGIN = "Cross-origin request rejected";
const std::string SECURE_ORIGIN = "Secure vault requests require the local app origin.";
const std::string UNLOCK_FIRST = "Unlock the secure vault in this browser first.";
const Json SIGN_IN_FIRST = {{"error", "Sign in to access this workspace"},
                            {"code", "authentication_required"}};
const Json NOT_FOUND = {{"error", "Not found"}};

// The routes of the static table, the pages and the guide.
const std::vector<std::string> STATIC_ROUTES = {
    "/",
    "/login",
    "/connect",
    "/login.js",
    "/app.js",
    "/app.js.map",
    "/app.js.LEGAL.txt",
    "/style.css",
    "/graph-worker.js",
    "/graph-worker.js.LEGAL.txt",
    "/bot-viewer.js",
    "/bot-viewer.js.LEGAL.txt",
    "/connect.js",
    "/brand-icon.png",
    "/brand-mono.png",
    "/favicon.ico",
    "/favicon-32.png",
    "/apple-touch-icon.png",
    "/fonts/Vazir.ttf",
    "/fonts/Vazir-Medium.ttf",
    "/fonts/Vazir-Bold.ttf",
};

// One request of a route family: how a client that means well would send it.
struct Route {
  std::string name;
  std::string method;
  std::string path;
  std::vector<std::string> headers;  // besides Host, Origin and Cookie
  std::string body;
};

std::vector<Route> route_families(const std::string& record_id) {
  const std::string json = "Content-Type: application/json";
  return {
      {"page", "GET", "/", {}, ""},
      {"static file", "GET", "/app.js", {}, ""},
      {"graph", "GET", "/api/vault", {}, ""},
      {"record read", "GET", "/api/record/" + record_id, {}, ""},
      {"form sign-in",
       "POST",
       "/auth/login",
       {"Content-Type: application/x-www-form-urlencoded"},
       "username=owner&password=correct+horse+battery"},
      {"JSON sign-in",
       "POST",
       "/api/auth/login",
       {json},
       R"({"username": "owner", "password": "correct horse battery"})"},
      {"sign-out", "POST", "/api/auth/logout", {}, ""},
      {"record creation",
       "POST",
       "/api/records",
       {json},
       R"({"title": "Planted", "body": "planted", "source": "attacker"})"},
      {"tool call",
       "POST",
       "/api/tools/ingest",
       {json},
       R"({"title": "Planted", "body": "planted", "source": "attacker"})"},
      {"record edit",
       "PUT",
       "/api/record/" + record_id,
       {json},
       R"({"title": "Planted", "body": "planted", "revision": "x"})"},
      {"password change",
       "POST",
       "/api/account/password",
       {json},
       R"({"current_password": "correct horse battery", "new_password": "planted password"})"},
      {"chat history", "POST", "/api/chat/threads", {json}, R"({"revision": 0, "threads": []})"},
      {"secure vault", "POST", "/api/secure/unlock", {json},
       R"({"password": "a planted passphrase", "create": true})"},
  };
}

std::vector<std::string> with(std::vector<std::string> headers,
                              const std::vector<std::string>& more) {
  headers.insert(headers.end(), more.begin(), more.end());
  return headers;
}

// One server with an owner and one record, shared by the tests that leave no lasting change.
class WebSecurity : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    create_owner(*dir_ / "vault", "owner", PASSWORD);
    web_ = new WebProcess(*dir_ / "vault", *dir_ / "access.log");
    cookie_ = sign_in(*web_, "owner", PASSWORD);
    HttpAnswer created = call("POST", "/api/records",
                              {"Content-Type: application/json", "Cookie: " + cookie_},
                              R"({"title": "Harbour", "body": "soundings", "source": "test"})");
    record_ = created.json();
    records_ = ids(get("/api/records").json()["records"]);
  }
  static void TearDownTestSuite() {
    delete web_;
    delete dir_;
  }

  static HttpAnswer call(const std::string& method, const std::string& path,
                         std::vector<std::string> headers,
                         std::optional<std::string> body = std::nullopt) {
    return http({method, web_->url(path), std::move(headers), std::move(body)});
  }
  static HttpAnswer get(const std::string& path, std::vector<std::string> headers = {}) {
    headers.push_back("Cookie: " + cookie_);
    return call("GET", path, headers);
  }

  // What a refused request could have changed: the records, the owner's session, the vault.
  static void expect_nothing_changed() {
    HttpAnswer records = get("/api/records");
    ASSERT_EQ(records.status, 200) << "the owner's session ended: " << records.body;
    EXPECT_EQ(ids(records.json()["records"]), records_) << records.body;
    HttpAnswer record = get("/api/record/" + record_["id"].get<std::string>());
    EXPECT_EQ(record.json()["revision"], record_["revision"]);
    EXPECT_FALSE(fs::exists(*dir_ / "vault" / ".secure-vault.enc"));
    EXPECT_FALSE(fs::exists(*dir_ / "vault" / ".chat-history"));
  }

  static std::vector<std::string> ids(const Json& records) {
    std::vector<std::string> found;
    for (const Json& record : records) found.push_back(record["id"].get<std::string>());
    return found;
  }

  static TempDir* dir_;
  static WebProcess* web_;
  static std::string cookie_;
  static Json record_;
  static std::vector<std::string> records_;  // the records' identifiers after set-up
};

TempDir* WebSecurity::dir_ = nullptr;
WebProcess* WebSecurity::web_ = nullptr;
std::string WebSecurity::cookie_;
Json WebSecurity::record_;
std::vector<std::string> WebSecurity::records_;

// A rebinding page reaches the server under a name of its own; so does a client that names the
// loopback address in another spelling. Only the exact "127.0.0.1:<port>" passes, on every route.
TEST_F(WebSecurity, EveryRouteRefusesEveryOtherHost) {
  const std::string port = std::to_string(web_->port());
  const std::string other_port = std::to_string(web_->port() == 65535 ? 1 : web_->port() + 1);
  const std::vector<std::pair<std::string, std::string>> hosts = {
      {"localhost", "Host: localhost:" + port},
      {"localhost in capitals", "Host: LOCALHOST:" + port},
      {"a rebinding name", "Host: rebind.attacker.example:" + port},
      {"a rebinding name in capitals", "Host: REBIND.ATTACKER.EXAMPLE:" + port},
      {"another port", "Host: 127.0.0.1:" + other_port},
      {"no port", "Host: 127.0.0.1"},
      {"port with a leading zero", "Host: 127.0.0.1:0" + port},
      {"short loopback form", "Host: 127.1:" + port},
      {"decimal loopback", "Host: 2130706433:" + port},
      {"hexadecimal loopback", "Host: 0x7f.0.0.1:" + port},
      {"IPv6 loopback", "Host: [::1]:" + port},
      {"trailing dot", "Host: 127.0.0.1.:" + port},
      {"user part", "Host: attacker@127.0.0.1:" + port},
      {"empty", "Host;"},
      {"absent", "Host:"},
  };
  for (const Route& route : route_families(record_["id"].get<std::string>())) {
    for (const auto& [name, host] : hosts) {
      SCOPED_TRACE(route.name + " with " + name);
      // The page's own origin, as the browser of a rebinding attack would send it.
      std::string origin = host.size() > 6 ? "Origin: http://" + host.substr(6) : "Origin:";
      HttpAnswer answer =
          call(route.method, route.path,
               with(route.headers, {host, origin, "Cookie: " + cookie_}),
               route.body.empty() && route.method == "GET" ? std::nullopt
                                                            : std::optional(route.body));
      EXPECT_EQ(answer.status, 403);
      EXPECT_EQ(answer.json(), (Json{{"error", INVALID_HOST}}));
      EXPECT_EQ(answer.header("Set-Cookie"), "<absent>");
    }
  }
  expect_nothing_changed();
}

// A page of another origin that sends the owner's cookie along (as a lax browser might) is refused
// before anything is read, on every route family; so is any request a browser marks cross-site.
TEST_F(WebSecurity, ForeignOriginsAndCrossSiteFetchesChangeNothing) {
  const std::string port = std::to_string(web_->port());
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"Origin null (sandboxed frame, data: page)", {"Origin: null"}, CROSS_ORIGIN},
      {"another site", {"Origin: http://attacker.example"}, CROSS_ORIGIN},
      {"localhost on the same port", {"Origin: http://localhost:" + port}, CROSS_ORIGIN},
      {"another loopback port", {"Origin: http://127.0.0.1:1"}, CROSS_ORIGIN},
      {"https", {"Origin: https://127.0.0.1:" + port}, CROSS_ORIGIN},
      {"scheme in capitals", {"Origin: HTTP://127.0.0.1:" + port}, CROSS_ORIGIN},
      {"trailing slash", {"Origin: http://127.0.0.1:" + port + "/"}, CROSS_ORIGIN},
      {"two origins", {"Origin: " + web_->origin() + " http://attacker.example"}, CROSS_ORIGIN},
      {"cross-site fetch", {"Sec-Fetch-Site: cross-site"}, CROSS_SITE},
      {"cross-site fetch with the right origin",
       {"Sec-Fetch-Site: cross-site", "Origin: " + web_->origin()},
       CROSS_SITE},
  };
  for (const Route& route : route_families(record_["id"].get<std::string>())) {
    for (const Case& c : cases) {
      SCOPED_TRACE(route.name + " from " + c.name);
      HttpAnswer answer =
          call(route.method, route.path, with(with(route.headers, c.headers), {"Cookie: " + cookie_}),
               route.body.empty() && route.method == "GET" ? std::nullopt
                                                            : std::optional(route.body));
      EXPECT_EQ(answer.status, 403);
      EXPECT_EQ(answer.json(), (Json{{"error", c.error}}));
      EXPECT_EQ(answer.header("Set-Cookie"), "<absent>");
      EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), "<absent>");
    }
  }
  // No preflight is ever granted: the server knows no CORS and answers OPTIONS as unsupported.
  HttpAnswer preflight = call("OPTIONS", "/api/records",
                              {"Origin: http://attacker.example", "Access-Control-Request-Method: POST",
                               "Access-Control-Request-Headers: content-type"});
  EXPECT_EQ(preflight.status, 501);
  EXPECT_EQ(preflight.json(), (Json{{"error", "Unsupported method"}}));
  for (const auto& [name, value] : preflight.headers) {
    EXPECT_FALSE(name.starts_with("Access-Control-")) << name << ": " << value;
  }
  expect_nothing_changed();
}

// A plain HTML form can post only URL-encoded, multipart or text bodies. Sent with the owner's
// cookie and no Origin at all (a browser that omits it), none of them acts: the JSON routes want
// JSON, the form sign-in and the vault want the exact origin.
TEST_F(WebSecurity, FormPostsWithoutAnOriginNeverAct) {
  struct Case {
    std::string name;
    std::string path;
    std::string type;
    std::string body;
    long status;
    Json answer;
  };
  const std::string ingest = R"({"title": "Planted", "body": "planted", "source": "attacker"})";
  const Json json_required = {{"error", "JSON required"}};
  const std::vector<Case> cases = {
      {"record creation, URL-encoded", "/api/records", "application/x-www-form-urlencoded",
       "title=Planted&body=planted&source=attacker", 415, json_required},
      {"record creation, text", "/api/records", "text/plain", ingest, 415, json_required},
      {"record creation, multipart", "/api/records", "multipart/form-data; boundary=x",
       "--x\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nPlanted\r\n--x--\r\n", 415,
       json_required},
      {"tool call, text", "/api/tools/ingest", "text/plain", ingest, 400,
       Json{{"error", "JSON required"},
            {"detail",
             {{"code", "invalid_request"},
              {"message", "JSON required"},
              {"action", "Check capabilities and correct the supplied arguments."}}}}},
      {"chat history, text", "/api/chat/threads", "text/plain",
       R"({"revision": 0, "threads": [], "tabs": [], "active": null})", 400, json_required},
      {"password change, URL-encoded", "/api/account/password",
       "application/x-www-form-urlencoded", "current_password=x&new_password=planted+password",
       400, json_required},
      {"vault creation, text", "/api/secure/unlock", "text/plain",
       R"({"password": "a planted passphrase", "create": true})", 403,
       Json{{"error", SECURE_ORIGIN}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer answer =
        call("POST", c.path, {"Content-Type: " + c.type, "Cookie: " + cookie_}, c.body);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json(), c.answer);
  }
  // The form sign-in answers the login page with its one sentence, and no cookie.
  HttpAnswer login = call("POST", "/auth/login", {"Content-Type: application/x-www-form-urlencoded"},
                          "username=owner&password=correct+horse+battery");
  EXPECT_EQ(login.status, 401);
  EXPECT_EQ(login.header("Set-Cookie"), "<absent>");
  expect_nothing_changed();
}

// Session fixation: the server only ever accepts tokens it issued itself, whatever a client (or
// another program on 127.0.0.1, where cookies are shared by every port) planted under the name.
TEST_F(WebSecurity, ACookieValueChosenByTheClientIsNeverAccepted) {
  const std::string name = cookie_.substr(0, cookie_.find('='));
  const std::string token = cookie_.substr(name.size() + 1);
  ASSERT_EQ(token.size(), 43u);
  const std::string chosen = name + "=" + std::string(43, 'A');
  std::string flipped = token;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  std::string other_case = token;
  for (char& c : other_case) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);
  struct Case {
    std::string name;
    std::string cookie;
  };
  const std::vector<Case> cases = {
      {"a chosen value", chosen},
      {"the chosen value beside the real one", chosen + "; " + cookie_},
      {"the real one beside a chosen value", cookie_ + "; " + chosen},
      {"one character changed", name + "=" + flipped},
      {"letters in the other case", name + "=" + other_case},
      {"one character more", cookie_ + "A"},
      {"one character less", cookie_.substr(0, cookie_.size() - 1)},
      {"the real token under another vault's name", "tsl_session_000000000000=" + token},
      {"the token's stored digest",
       name + "=" + platform::crypto::sha256_hex(token)},
      {"empty", name + "="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer vault = call("GET", "/api/vault", {"Cookie: " + c.cookie});
    EXPECT_EQ(vault.status, 401);
    EXPECT_EQ(vault.json(), SIGN_IN_FIRST);
    EXPECT_EQ(call("GET", "/api/auth/status", {"Cookie: " + c.cookie}).json()["authenticated"],
              false);
  }
  // Signing in while the chosen value is set issues a new value; the chosen one stays refused.
  HttpAnswer signed_in =
      call("POST", "/api/auth/login", {"Content-Type: application/json", "Cookie: " + chosen},
           R"({"username": "owner", "password": "correct horse battery"})");
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  const std::string issued = signed_in.header("Set-Cookie");
  EXPECT_TRUE(issued.starts_with(name + "=")) << issued;
  EXPECT_EQ(issued.find(std::string(43, 'A')), std::string::npos);
  EXPECT_EQ(issued.find("Domain="), std::string::npos) << "a cookie for other hosts: " << issued;
  EXPECT_EQ(call("GET", "/api/vault", {"Cookie: " + chosen}).status, 401);
  EXPECT_EQ(call("GET", "/api/vault", {"Cookie: " + issued.substr(0, issued.find(';'))}).status,
            200);
  // A token in the address instead of the cookie is no sign-in either.
  EXPECT_EQ(call("GET", "/api/vault?" + cookie_, {}).status, 401);
}

// Static routes answer their one file each; nothing in a path climbs out of the folder, whether
// it is written plainly, percent-encoded or cut short with an encoded NUL.
TEST_F(WebSecurity, NoStaticPathClimbsOutOfTheFolder) {
  struct Case {
    std::string path;
    bool malformed;  // refused before any route
  };
  std::vector<Case> cases;
  for (const std::string& route : STATIC_ROUTES) {
    cases.push_back({"/.." + route, false});
    cases.push_back({"/fonts/.." + route, false});
    cases.push_back({route + "/..", false});
    cases.push_back({"/%2e%2e" + route, false});
    cases.push_back({"/%2E%2E" + route, false});
    cases.push_back({"/fonts/%2e%2e" + route, false});
    cases.push_back({"/.%2e" + route, false});
    cases.push_back({"/%2e%2e%2f" + route.substr(1), false});
    cases.push_back({route + "%00", true});
    cases.push_back({route + "%00.png", true});
    cases.push_back({"/%00" + route, true});
    cases.push_back({route + "%2500", false});
  }
  for (const char* escape :
       {"/../../../../etc/passwd", "/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/passwd",
        "/..%2f..%2f..%2f..%2fetc%2fpasswd", "/fonts/..%2f..%2fweb%2fweb.hpp", "/static/app.js",
        "/index.html", "/login.html", "/connect.html", "/fonts/", "/fonts", "/.", "/..",
        "/%2e", "//etc/passwd", "/app.js%2f..%2f..%2fweb%2fweb.hpp"}) {
    cases.push_back({escape, false});
  }
  const std::string host = "Host: " + web_->host() + "\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Raw requests: a client library would tidy the dot segments away before sending.
    const std::string anonymous = raw_exchange(web_->port(), "GET " + c.path + " HTTP/1.1\r\n" + host + "\r\n");
    const std::string signed_in =
        raw_exchange(web_->port(), "GET " + c.path + " HTTP/1.1\r\n" + host + "Cookie: " + cookie_ + "\r\n\r\n");
    if (c.malformed) {
      for (const std::string* answer : {&anonymous, &signed_in}) {
        EXPECT_EQ(raw_status(*answer), 400);
        EXPECT_EQ(platform::json::parse(raw_body(*answer)),
                  (Json{{"error", "Malformed HTTP request"}}));
      }
      continue;
    }
    EXPECT_EQ(raw_status(anonymous), 401);
    EXPECT_EQ(platform::json::parse(raw_body(anonymous)), SIGN_IN_FIRST);
    EXPECT_EQ(raw_status(signed_in), 404);
    EXPECT_EQ(platform::json::parse(raw_body(signed_in)), NOT_FOUND);
  }
}

// Attachments of any type a browser would run as a page (HTML, XHTML, SVG, XML, scripts) are
// downloaded, never shown; a page disguised with an image name is downloaded too, because the
// type comes from the bytes. Only real images and PDF files show in place, always with nosniff.
TEST_F(WebSecurity, AnAttachmentNeverOpensAsAPage) {
  const std::string html = "<html><body><script>parent.postMessage(document.cookie)</script>";
  struct Case {
    std::string name;
    std::string content;
    std::string type;
    std::string disposition;
  };
  const std::vector<Case> cases = {
      {"page.html", html, "application/octet-stream", "attachment"},
      {"page.htm", html, "application/octet-stream", "attachment"},
      {"PAGE.HTML", html, "application/octet-stream", "attachment"},
      {"page.xhtml", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><script>1</script></html>",
       "application/octet-stream", "attachment"},
      {"drawing.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>1</script></svg>",
       "application/octet-stream", "attachment"},
      {"data.xml", "<?xml version=\"1.0\"?><x/>", "application/octet-stream", "attachment"},
      {"tool.js", "alert(1)", "application/octet-stream", "attachment"},
      {"page.mht", html, "application/octet-stream", "attachment"},
      {"page.png", html, "application/octet-stream", "attachment"},
      {"page.pdf", html, "application/octet-stream", "attachment"},
      {"page.png.html", std::string("\x89PNG\r\n\x1a\n", 8) + html, "image/png", "<absent>"},
      {"paper.html", "%PDF-1.4 " + html, "application/pdf", "<absent>"},
  };
  const std::string id = record_["id"].get<std::string>();
  std::string attachment_id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json record = get("/api/record/" + id).json();
    // Each content once: equal bytes would be one attachment under two names.
    const std::string content = c.content + "<!-- " + c.name + " -->";
    HttpAnswer added = call(
        "POST", "/api/tools/attachment_add", {"Content-Type: application/json", "Cookie: " + cookie_},
        platform::json::line(Json{{"identifier", id},
                                  {"revision", record["revision"]},
                                  {"data_base64", platform::crypto::base64_encode(content)},
                                  {"name", c.name}}));
    ASSERT_EQ(added.status, 200) << added.body;
    attachment_id = added.json()["attachment"]["id"].get<std::string>();
    HttpAnswer file = get("/api/attachment/" + attachment_id);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, content);
    EXPECT_EQ(file.header("Content-Type"), c.type);
    EXPECT_EQ(file.header("Content-Disposition"), c.disposition);
    EXPECT_EQ(file.header("X-Content-Type-Options"), "nosniff");
  }
  record_ = get("/api/record/" + id).json();

  // Metadata edited outside the program (by hand, or in a restored backup) cannot make one show.
  const fs::path metadata = *dir_ / "vault" / "attachments" / (attachment_id + ".json");
  ASSERT_TRUE(fs::exists(metadata));
  const Json original = platform::json::parse(read_bytes(metadata));
  struct Edit {
    std::string name;
    Json mime;       // null: removed
    Json mime_type;  // null: removed
  };
  const std::vector<Edit> edits = {
      {"text/html", "text/html", nullptr},
      {"text/html with a charset", "text/html; charset=utf-8", nullptr},
      {"SVG", "image/svg+xml", nullptr},
      {"an image type in capitals", "IMAGE/PNG", nullptr},
      {"an image type with a parameter", "image/png; x=1", nullptr},
      {"only the old member", nullptr, "text/html"},
  };
  for (const Edit& edit : edits) {
    SCOPED_TRACE(edit.name);
    Json changed = original;
    changed.erase("mime");
    if (!edit.mime.is_null()) changed["mime"] = edit.mime;
    if (!edit.mime_type.is_null()) changed["mime_type"] = edit.mime_type;
    write_bytes(metadata, platform::json::line(changed));
    HttpAnswer file = get("/api/attachment/" + attachment_id);
    EXPECT_EQ(file.status, 200) << file.body;
    EXPECT_EQ(file.header("Content-Type"), "application/octet-stream");
    EXPECT_EQ(file.header("Content-Disposition"), "attachment");
  }
  write_bytes(metadata, platform::json::line(original));
}

// ---- Servers of their own: these change sessions, passwords or the program's folder ----

HttpAnswer json_post(const WebProcess& web, const std::string& path, const std::string& cookie,
                     const Json& body, std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: application/json");
  headers.push_back("Cookie: " + cookie);
  return http({"POST", web.url(path), headers, platform::json::line(body)});
}

long vault_status(const WebProcess& web, const std::string& cookie) {
  return http({"GET", web.url("/api/vault"), {"Cookie: " + cookie}}).status;
}

// A cookie taken from the browser (a copied profile, a shared machine) stops working when its
// session ends, and every cookie stops working when the password changes, also after a restart.
TEST(WebSecuritySessions, ReplayedCookiesDieWithSignOutAndPasswordChange) {
  TempDir dir;
  create_owner(dir / "vault", "owner", PASSWORD);
  std::string signed_out;
  std::string first;
  std::string second;
  {
    WebProcess web(dir / "vault", dir / "access.log");
    signed_out = sign_in(web, "owner", PASSWORD);
    first = sign_in(web, "owner", PASSWORD);
    second = sign_in(web, "owner", PASSWORD);
    HttpAnswer out = http({"POST", web.url("/api/auth/logout"), {"Cookie: " + signed_out}});
    ASSERT_EQ(out.status, 200);
    EXPECT_EQ(vault_status(web, signed_out), 401);
    EXPECT_EQ(json_post(web, "/api/records", signed_out,
                        Json{{"title", "t"}, {"body", "b"}, {"source", "s"}})
                  .status,
              401);
    EXPECT_EQ(vault_status(web, first), 200);
  }
  // Sessions outlive a restart; the ended one stays ended.
  WebProcess web(dir / "vault", dir / "access.log");
  EXPECT_EQ(vault_status(web, signed_out), 401);
  ASSERT_EQ(vault_status(web, first), 200);

  HttpAnswer changed =
      json_post(web, "/api/account/password", first,
                Json{{"current_password", PASSWORD}, {"new_password", "a new password"}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  for (const std::string& cookie : {first, second}) {
    HttpAnswer replayed = http({"GET", web.url("/api/vault"), {"Cookie: " + cookie}});
    EXPECT_EQ(replayed.status, 401);
    EXPECT_EQ(replayed.json(), SIGN_IN_FIRST);
  }
  HttpAnswer old_password = http({"POST",
                                  web.url("/api/auth/login"),
                                  {"Content-Type: application/json"},
                                  platform::json::line(Json{{"username", "owner"}, {"password", PASSWORD}})});
  EXPECT_EQ(old_password.status, 401);
  EXPECT_EQ(vault_status(web, sign_in(web, "owner", "a new password")), 200);
}

// The credential vault's token is the browser's proof of the passphrase: it is refused from any
// other origin, outside its header, and once the vault locked, was unlocked again, or changed its
// passphrase; signing out ends it with the vault.
TEST(WebSecuritySessions, VaultTokensEndAndStayInTheirOrigin) {
  TempDir dir;
  create_owner(dir / "vault", "owner", PASSWORD);
  WebProcess web(dir / "vault", dir / "access.log");
  std::string cookie = sign_in(web, "owner", PASSWORD);
  const std::string origin = "Origin: " + web.origin();
  auto secure = [&](const std::string& action, const Json& body, const std::string& token,
                    std::vector<std::string> headers) {
    if (!token.empty()) headers.push_back("X-TSL-Secure-Session: " + token);
    return json_post(web, "/api/secure/" + action, cookie, body, headers);
  };
  auto token_of = [](const HttpAnswer& answer) {
    EXPECT_EQ(answer.status, 200) << answer.body;
    return answer.json()["session"].get<std::string>();
  };
  const std::string first =
      token_of(secure("unlock", Json{{"password", MASTER}, {"create", true}}, "", {origin}));
  HttpAnswer put = secure("put", Json{{"title", "Mail"}, {"secret", "s3cr3t"}}, first, {origin});
  ASSERT_EQ(put.status, 200) << put.body;
  const Json read = Json{{"identifier", put.json()["id"]}};

  struct Case {
    std::string name;
    std::vector<std::string> headers;
    long status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no origin", {"X-TSL-Secure-Session: " + first}, 403, SECURE_ORIGIN},
      {"empty origin", {"Origin;", "X-TSL-Secure-Session: " + first}, 403, SECURE_ORIGIN},
      {"origin null", {"Origin: null", "X-TSL-Secure-Session: " + first}, 403, CROSS_ORIGIN},
      {"another site",
       {"Origin: http://attacker.example", "X-TSL-Secure-Session: " + first},
       403,
       CROSS_ORIGIN},
      {"cross-site fetch",
       {origin, "Sec-Fetch-Site: cross-site", "X-TSL-Secure-Session: " + first},
       403,
       CROSS_SITE},
      {"no header", {origin}, 403, UNLOCK_FIRST},
      {"the token with a scheme", {origin, "X-TSL-Secure-Session: Bearer " + first}, 403,
       UNLOCK_FIRST},
      {"the token with a character more", {origin, "X-TSL-Secure-Session: " + first + "A"}, 403,
       UNLOCK_FIRST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer answer = secure("read", read, "", c.headers);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    EXPECT_EQ(answer.json(), (Json{{"error", c.error}}));
    EXPECT_EQ(answer.body.find("s3cr3t"), std::string::npos);
  }
  // The token in the cookie header, beside the account's cookie, is not the header either.
  HttpAnswer as_cookie = http({"POST",
                               web.url("/api/secure/read"),
                               {"Content-Type: application/json", origin,
                                "Cookie: " + cookie + "; tsl_vault=" + first},
                               platform::json::line(read)});
  EXPECT_EQ(as_cookie.status, 403);
  EXPECT_EQ(as_cookie.json(), (Json{{"error", UNLOCK_FIRST}}));
  ASSERT_EQ(secure("read", read, first, {origin}).status, 200);

  // Old tokens: after a lock, after another unlock, after a passphrase change.
  auto refused = [&](const std::string& token) {
    HttpAnswer answer = secure("read", read, token, {origin});
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.json(), (Json{{"error", UNLOCK_FIRST}}));
  };
  ASSERT_EQ(secure("lock", Json::object(), "", {origin}).status, 200);
  refused(first);
  const std::string second = token_of(secure("unlock", Json{{"password", MASTER}}, "", {origin}));
  refused(first);
  const std::string third = token_of(secure("unlock", Json{{"password", MASTER}}, "", {origin}));
  refused(second);
  const std::string fourth = token_of(secure(
      "change-password", Json{{"current_password", MASTER}, {"new_password", "another master passphrase"}},
      third, {origin}));
  refused(third);
  ASSERT_EQ(secure("read", read, fourth, {origin}).status, 200);

  // Signing out locks the vault: signed in again, the last token is refused too.
  ASSERT_EQ(http({"POST", web.url("/api/auth/logout"), {"Cookie: " + cookie}}).status, 200);
  HttpAnswer signed_out = secure("read", read, fourth, {origin});
  EXPECT_EQ(signed_out.status, 401);
  cookie = sign_in(web, "owner", PASSWORD);
  refused(fourth);
}

// The static folder belongs to the installation: whoever can write it can already change the
// application. Still, a link planted there under any name the server does not list is never
// reached, however the path is spelled. The server runs from an installation layout of its own
// (bin/tessalin beside share/tessalin/static) so the test can plant links in its folder.
TEST(WebSecurityStatic, LinksPlantedInTheStaticFolderAreNeverReached) {
  TempDir dir;
  const fs::path bin = dir / "install" / "bin";
  const fs::path statics = dir / "install" / "share" / "tessalin" / "static";
  fs::create_directories(bin);
  fs::create_directories(statics.parent_path());
  fs::copy(platform::package::folder() / "static", statics, fs::copy_options::recursive);
  fs::copy_file(TSL_BINARY, bin / "tessalin");
  fs::permissions(bin / "tessalin", fs::perms::owner_all);
  // A marker proves the server reads this folder and not the source tree's.
  write_bytes(statics / "bot-viewer.js.LEGAL.txt", "installation copy\n");

  const std::string secret = "planted-secret-" + std::string(16, 'x');
  write_bytes(dir / "secret.txt", secret);
  create_owner(dir / "vault", "owner", PASSWORD);
  write_bytes(dir / "vault" / "private.md", secret);
  fs::create_symlink(dir / "secret.txt", statics / "leak.txt");
  fs::create_symlink(dir / "secret.txt", statics / "fonts" / "Leak.ttf");
  fs::create_symlink(dir / "secret.txt", statics / ".hidden");
  fs::create_symlink(dir.path(), statics / "outside");
  fs::create_symlink(dir / "vault", statics / "vault");

  WebProcess web(dir / "vault", dir / "access.log", bin / "tessalin");
  const std::string cookie = sign_in(web, "owner", PASSWORD);
  HttpAnswer marker = http({"GET", web.url("/bot-viewer.js.LEGAL.txt")});
  ASSERT_EQ(marker.status, 200);
  ASSERT_EQ(marker.body, "installation copy\n");

  const std::string host = "Host: " + web.host() + "\r\n";
  for (const std::string path :
       {"/leak.txt", "/fonts/Leak.ttf", "/.hidden", "/outside/secret.txt", "/vault/private.md",
        "/vault/.auth/owner.json", "/fonts/../leak.txt", "/fonts/%2e%2e/leak.txt",
        "/%6ceak.txt", "/leak.txt/", "/outside/vault/private.md"}) {
    SCOPED_TRACE(path);
    const std::string anonymous = raw_exchange(web.port(), "GET " + path + " HTTP/1.1\r\n" + host + "\r\n");
    const std::string signed_in = raw_exchange(
        web.port(), "GET " + path + " HTTP/1.1\r\n" + host + "Cookie: " + cookie + "\r\n\r\n");
    EXPECT_EQ(raw_status(anonymous), 401);
    EXPECT_EQ(raw_status(signed_in), 404);
    EXPECT_EQ(platform::json::parse(raw_body(signed_in)), NOT_FOUND);
    EXPECT_EQ(anonymous.find(secret), std::string::npos);
    EXPECT_EQ(signed_in.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace tessalin
