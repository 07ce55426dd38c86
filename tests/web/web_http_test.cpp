// The running `tessalin web` driven over real connections: a libcurl client for what browsers and
// scripts send, raw sockets for what they never would.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tessalin/platform/crypto.hpp"
#include "tessalin/secure/secure_agent.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;

// The sign-in forms further down spell this password out as `correct+horse+battery`, so a change
// here has to be made there as well.
const std::string PASSWORD = "correct horse battery";
// Compared character for character, as a whole header value, so a change to the server's policy
// needs the same change here, down to the order of the directives and the spaces.
const std::string CSP =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; worker-src 'self' "
    "blob:; img-src 'self' data: blob:; object-src 'self'; frame-ancestors 'none'; base-uri "
    "'none'; form-action 'self'";

// A file that cannot be opened gives an empty string, not an error, so a caller that expects text
// must check for it.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One server with an owner for the whole suite: signing in costs a real password hash.
class WebHttp : public ::testing::Test {
 protected:
  // The order matters: the sign-in needs both the owner and a running server. The tests of this
  // suite share the vault, the log and the cookie, so what one test stores is still there for the
  // next.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    create_owner(*dir_ / "vault", "owner", PASSWORD);
    web_ = new WebProcess(*dir_ / "vault", *dir_ / "access.log");
    cookie_ = sign_in(*web_, "owner", PASSWORD);
  }
  // The server goes first: its destructor waits for the process to end, so nothing still uses the
  // vault or the log when the directory object is deleted.
  static void TearDownTestSuite() {
    delete web_;
    delete dir_;
  }

  // With `signed_in` false the request carries just the headers given, which lets a test bring a
  // cookie of its own.
  static HttpAnswer get(const std::string& path, std::vector<std::string> headers = {},
                        bool signed_in = true) {
    if (signed_in) headers.push_back("Cookie: " + cookie_);
    return http({"GET", web_->url(path), headers});
  }
  // A `headers` argument replaces the default list, so a test that adds an Origin must repeat the
  // Content-Type. The suite's cookie comes on top unless `signed_in` is false.
  static HttpAnswer post(const std::string& path, const std::string& body,
                         std::vector<std::string> headers = {"Content-Type: application/json"},
                         bool signed_in = true) {
    if (signed_in) headers.push_back("Cookie: " + cookie_);
    return http({"POST", web_->url(path), headers, body});
  }
  // Sends the bytes as they are: Host, cookie and the blank line after the head must all be in
  // `request`.
  static std::string raw(const std::string& request) { return raw_exchange(web_->port(), request); }

  // Static because GoogleTest builds a new fixture object for every test, while the server and its
  // sign-in have to outlast them.
  static TempDir* dir_;
  static WebProcess* web_;
  static std::string cookie_;
};

TempDir* WebHttp::dir_ = nullptr;
WebProcess* WebHttp::web_ = nullptr;
std::string WebHttp::cookie_;

TEST_F(WebHttp, TheStartLineNamesThePortTheSystemChose) {
  EXPECT_NE(web_->port(), 0);
  // The port was itself read from this line, so the comparison is about the rest: the exact words
  // before the number and nothing after it.
  EXPECT_EQ(web_->start_line(), "TSL interface: http://127.0.0.1:" + std::to_string(web_->port()));
}

// `get` sends the suite's valid cookie with every case, so a 403 here means that being signed in
// does not make up for a wrong host or origin.
TEST_F(WebHttp, RefusesOtherHostsAndOrigins) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    long status;
    std::string error;
  };
  const std::string port = std::to_string(web_->port());
  // Each row changes one header. `localhost` with the right port is refused too, so the host must
  // match as text, not by the address it leads to. The error text tells which of the three checks
  // answered.
  std::vector<Case> cases = {
      {"DNS rebinding name", {"Host: rebind.attacker.example:" + port}, 403, "Invalid host"},
      {"localhost", {"Host: localhost:" + port}, 403, "Invalid host"},
      {"another port", {"Host: 127.0.0.1:1"}, 403, "Invalid host"},
      {"cross-site fetch", {"Sec-Fetch-Site: cross-site"}, 403, "Cross-site request rejected"},
      {"null origin", {"Origin: null"}, 403, "Cross-origin request rejected"},
      {"other origin", {"Origin: http://attacker.example"}, 403, "Cross-origin request rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer answer = get("/api/auth/status", c.headers);
    EXPECT_EQ(answer.status, c.status);
    // The whole object is compared, so an extra field fails as well. The parentheses around
    // `Json{...}` keep the preprocessor from splitting the macro's arguments at the commas inside
    // the braces.
    EXPECT_EQ(answer.json(), (Json{{"error", c.error}}));
    EXPECT_EQ(answer.header("Content-Security-Policy"), CSP);
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
  }
  // The counterpart of the cases above: an Origin header is accepted when it names the server
  // itself, so it is the value that gets refused, not the header's presence.
  HttpAnswer passing = get("/api/auth/status", {"Origin: " + web_->origin()});
  EXPECT_EQ(passing.status, 200);
  EXPECT_EQ(passing.json()["authenticated"], true);
}

// No request here carries a cookie, yet the answers are 400 or 431 and not 401: the form of the
// request is judged before the sign-in.
TEST_F(WebHttp, MalformedHttpIsRefusedBeforeAnyRoute) {
  // This already ends its own line, so the "\r\n" that follows it in the requests is the blank
  // line that closes the head.
  const std::string host = "Host: " + web_->host() + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string error;
  };
  const std::string malformed = "Malformed HTTP request";
  // Apart from its defect a request should be sound, so that the refusal has one cause. In "two
  // Content-Length" both say 2 and the body `{}` has 2 bytes: the repetition alone is refused. The
  // chunked body is correctly framed, with a chunk of 2 bytes and the closing 0. The filler of
  // 17000 bytes is by itself more than 16 KiB, which is 16384.
  std::vector<Case> cases = {
      {"no version", "GET /api/auth/status\r\n" + host + "\r\n", 400, malformed},
      {"space in target", "GET /api/auth status HTTP/1.1\r\n" + host + "\r\n", 400, malformed},
      {"absolute-form target", "GET http://127.0.0.1/api/auth/status HTTP/1.1\r\n" + host + "\r\n",
       400, malformed},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n" + host + "\r\n", 400, malformed},
      {"broken percent-encoding", "GET /api/record/%zz HTTP/1.1\r\n" + host + "\r\n", 400,
       malformed},
      {"NUL in the path", "GET /api/record/a%00b HTTP/1.1\r\n" + host + "\r\n", 400, malformed},
      {"two Content-Length",
       "POST /api/auth/login HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       400, malformed},
      {"differing Content-Length",
       "POST /api/auth/login HTTP/1.1\r\n" + host +
           "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       400, malformed},
      {"chunked body",
       "POST /api/auth/login HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nTransfer-Encoding: "
           "chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400, malformed},
      {"two hosts", "GET /api/auth/status HTTP/1.1\r\n" + host + host + "\r\n", 400, malformed},
      {"header without colon", "GET /api/auth/status HTTP/1.1\r\n" + host + "Broken\r\n\r\n", 400,
       malformed},
      {"head over 16 KiB",
       "GET /api/auth/status HTTP/1.1\r\n" + host + "X-Filler: " + std::string(17000, 'a') +
           "\r\n\r\n",
       431, "Request header fields too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = raw(c.request);
    EXPECT_EQ(raw_status(answer), c.status) << answer.substr(0, 200);
    EXPECT_EQ(platform::json::parse(raw_body(answer)), (Json{{"error", c.error}}));
    // The line breaks on both sides make this match a complete header line, so a policy with
    // something added at its end fails too.
    EXPECT_NE(answer.find("\r\nContent-Security-Policy: " + CSP + "\r\n"), std::string::npos);
  }
  // A well-formed raw request passes, and its answer is HTTP/1.0 with the headers in order.
  std::string fine = raw("GET /api/auth/status HTTP/1.1\r\n" + host + "\r\n");
  EXPECT_EQ(raw_status(fine), 200);
  const auto type = fine.find("\r\nContent-Type: ");
  const auto length = fine.find("\r\nContent-Length: ");
  const auto cache = fine.find("\r\nCache-Control: no-store\r\n");
  // `find` returns `npos`, the largest value of its type, for a missing header. A missing
  // Content-Type or Content-Length therefore fails one of these two comparisons, and the last
  // check covers Cache-Control, so the three together prove both presence and order.
  EXPECT_LT(type, length);
  EXPECT_LT(length, cache);
  EXPECT_NE(cache, std::string::npos);
}

TEST_F(WebHttp, ABodyOverTheLimitIsRefusedBeforeItIsSent) {
  // Only the head goes out; the answer must come without the body ever being sent.
  const std::string head = "POST /api/records HTTP/1.1\r\nHost: " + web_->host() +
                           "\r\nCookie: " + cookie_ +
                           "\r\nContent-Type: application/json\r\nContent-Length: 24000001\r\n\r\n";
  // The announced length is one byte over the limit of 24,000,000. A server that waited for the
  // body would send nothing within the three seconds; the answer would be empty and its status 0.
  std::string answer = raw_exchange(web_->port(), head, std::chrono::milliseconds(3000));
  EXPECT_EQ(raw_status(answer), 400);
  EXPECT_EQ(platform::json::parse(raw_body(answer)), (Json{{"error", "Invalid payload size"}}));
  // The same without a cookie is refused for the sign-in, before any size is looked at.
  const std::string anonymous = "POST /api/records HTTP/1.1\r\nHost: " + web_->host() +
                                "\r\nContent-Type: application/json\r\nContent-Length: "
                                "24000001\r\n\r\n";
  EXPECT_EQ(raw_status(raw_exchange(web_->port(), anonymous, std::chrono::milliseconds(3000))),
            401);

  // A client that sends the whole body anyway gets the same answer, not a reset.
  HttpAnswer whole = post("/api/records", std::string(24000001, ' '));
  // The body is nothing but spaces, which is not valid JSON. An error about the size therefore
  // shows that the length is judged before the content is parsed.
  EXPECT_EQ(whole.status, 400);
  EXPECT_EQ(whole.json(), (Json{{"error", "Invalid payload size"}}));
  // A 24,000,000-byte body is read and parsed.
  std::string padded = R"({"title": "Big", "body": "b", "source": "test:big"})";
  // JSON allows white space after the value, so spaces bring the text to exactly 24,000,000 bytes
  // without changing the record. The number of spaces is worked out from the size before the
  // append.
  padded += std::string(24000000 - padded.size(), ' ');
  HttpAnswer accepted = post("/api/records", padded);
  EXPECT_EQ(accepted.status, 201) << accepted.body;
}

TEST_F(WebHttp, RecordCreationAnswers415Or201) {
  const std::string body = R"({"title": "Gamma", "body": "about gamma", "source": "test:http"})";
  // The body is the same valid JSON that is accepted below, so the content type alone causes the
  // 415.
  HttpAnswer form = post("/api/records", body, {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(form.status, 415);
  EXPECT_EQ(form.json(), (Json{{"error", "JSON required"}}));
  HttpAnswer created = post("/api/records", body);
  ASSERT_EQ(created.status, 201) << created.body;
  // Posting the same title, body and source again is not an error: it answers 201 with the id of
  // the first record.
  HttpAnswer again = post("/api/records", body);
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.json()["id"], created.json()["id"]);
  HttpAnswer read = get("/api/record/" + created.json()["id"].get<std::string>());
  EXPECT_EQ(read.status, 200);
  // The comparison covers every field, so it also shows that the second post left the record as it
  // was first answered.
  EXPECT_EQ(read.json(), created.json());
  EXPECT_EQ(post("/api/records", body, {"Content-Type: application/json"}, false).status, 401);
}

// The PDF and the GIF come with their own types and no disposition. The HTML page and the text
// come as plain bytes to download, so a browser does not run the page's script under the app's
// origin.
TEST_F(WebHttp, AttachmentsComeWithTheirSafeContentTypes) {
  HttpAnswer created =
      post("/api/records", R"({"title": "Files", "body": "holder", "source": "test:files"})");
  ASSERT_EQ(created.status, 201);
  const Json id = created.json()["id"];
  struct Case {
    std::string name;
    std::string content;
    std::string type;
    std::string disposition;
  };
  // The contents of the first two begin with the signatures of their formats, so name and content
  // agree. "<absent>" is what `header` returns when the answer has no such header.
  std::vector<Case> cases = {
      {"paper.pdf", "%PDF-1.4 a tiny paper", "application/pdf", "<absent>"},
      {"gif.gif", "GIF89a tiny", "image/gif", "<absent>"},
      {"page.html", "<html><script>alert(1)</script></html>", "application/octet-stream",
       "attachment"},
      {"notes.txt", "words", "application/octet-stream", "attachment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Read anew for each case, so that the add names the record's current revision and not the one
    // from before the previous attachment.
    Json record = get("/api/record/" + id.get<std::string>()).json();
    HttpAnswer added =
        post("/api/tools/attachment_add",
             platform::json::line(Json{{"identifier", id},
                                       {"revision", record["revision"]},
                                       {"data_base64", platform::crypto::base64_encode(c.content)},
                                       {"name", c.name}}));
    ASSERT_EQ(added.status, 200) << added.body;
    const std::string attachment = added.json()["attachment"]["id"].get<std::string>();
    HttpAnswer file = get("/api/attachment/" + attachment);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, c.content);
    EXPECT_EQ(file.header("Content-Type"), c.type);
    EXPECT_EQ(file.header("Content-Disposition"), c.disposition);
    // Tells browsers to keep to the declared type; without it one could guess HTML from the bytes
    // of `page.html`.
    EXPECT_EQ(file.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(WebHttp, TheVaultGraphAnswersUnchangedForTheCurrentVersion) {
  HttpAnswer whole = get("/api/vault");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.header("Content-Type"), "application/json; charset=utf-8");
  const Json graph = whole.json();
  const std::string version = graph["version"].get<std::string>();
  EXPECT_EQ(version.size(), 64u);
  EXPECT_EQ(graph["vault_id"].get<std::string>().size(), 16u);

  // A client that already holds the current version gets these two fields and no graph.
  HttpAnswer same = get("/api/vault?version=" + version);
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.json(), (Json{{"unchanged", true}, {"version", version}}));
  // This version has the right length but is not the current one, so the full answer comes again.
  // Comparing the bodies byte for byte relies on nothing writing to the vault between the
  // requests.
  HttpAnswer old = get("/api/vault?version=" + std::string(64, '0'));
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.json()["version"], version);
  EXPECT_EQ(old.body, whole.body);

  EXPECT_EQ(get("/api/vault", {}, false).status, 401);
}

// `post` adds the suite's cookie to every request here, so the refusals come from the Origin, the
// session header or the fields, not from a missing sign-in.
TEST_F(WebHttp, SecureRoutesNeedTheAppOriginAndTheSessionHeader) {
  const std::string origin = "Origin: " + web_->origin();
  const std::vector<std::string> json = {"Content-Type: application/json", origin};
  HttpAnswer no_origin = post("/api/secure/status", "{}");
  EXPECT_EQ(no_origin.status, 403);
  EXPECT_EQ(no_origin.json(),
            (Json{{"error", "Secure vault requests require the local app origin."}}));
  // This origin differs from the app's in its port alone, and that is enough for a refusal.
  HttpAnswer other = post("/api/secure/unlock", R"({"password": "x"})",
                          {"Content-Type: application/json", "Origin: http://127.0.0.1:1"});
  EXPECT_EQ(other.status, 403);
  HttpAnswer status = post("/api/secure/status", "{}", json);
  ASSERT_EQ(status.status, 200) << status.body;
  // Holds because no other test of this suite unlocks the credential vault on the shared server.
  EXPECT_EQ(status.json()["locked"], true);

  HttpAnswer unlocked = post("/api/secure/unlock",
                             R"({"password": "a long master passphrase", "create": true})", json);
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  const std::string session = unlocked.json()["session"].get<std::string>();
  EXPECT_EQ(session.size(), 43u);

  // The vault is unlocked at this point and the cookie is the one that unlocked it; without the
  // session header the request is still refused.
  HttpAnswer without = post("/api/secure/list", "{}", json);
  EXPECT_EQ(without.status, 403);
  EXPECT_EQ(without.json(), (Json{{"error", "Unlock the secure vault in this browser first."}}));
  std::vector<std::string> with = json;
  with.push_back("X-TSL-Secure-Session: " + session);
  HttpAnswer put = post("/api/secure/put", R"({"title": "Mail", "secret": "s3cr3t-value"})", with);
  ASSERT_EQ(put.status, 200) << put.body;
  HttpAnswer read =
      post("/api/secure/read", platform::json::line(Json{{"identifier", put.json()["id"]}}), with);
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.json()["secret"], "s3cr3t-value");
  // `kind` is a field the route does not take. It is refused with 400 instead of being ignored.
  HttpAnswer extra = post("/api/secure/put", R"({"title": "t", "kind": "file"})", with);
  EXPECT_EQ(extra.status, 400);
  EXPECT_EQ(extra.json(), (Json{{"error", "Unsupported secure vault fields"}}));

  // Signing out of another browser session locks the vault for every browser.
  const std::string other_cookie = sign_in(*web_, "owner", PASSWORD);
  // Calls `http` directly because `post` would add the suite's cookie, and the tests that follow
  // still need that session signed in.
  HttpAnswer out = http({"POST", web_->url("/api/auth/logout"), {"Cookie: " + other_cookie}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(post("/api/secure/status", "{}", json).json()["locked"], true);
  // `with` still holds the token that worked above, so locking has ended that session too.
  EXPECT_EQ(post("/api/secure/list", "{}", with).status, 403);
}

TEST_F(WebHttp, FormSignInNeedsTheOrigin) {
  const std::string form = "username=owner&password=correct+horse+battery";
  const std::string type = "Content-Type: application/x-www-form-urlencoded";
  // The username and password are right; the missing Origin alone leads to the 401, and the page
  // does not say so.
  HttpAnswer no_origin = post("/auth/login", form, {type}, false);
  EXPECT_EQ(no_origin.status, 401);
  EXPECT_NE(no_origin.body.find(
                "Sign in failed. Check your details or wait 30 seconds after repeated attempts."),
            std::string::npos);
  EXPECT_EQ(no_origin.header("Set-Cookie"), "<absent>");
  // The client follows no redirects, so the 303 and its Location can be seen here. A browser would
  // go on to load "/" with a GET.
  HttpAnswer signed_in = post("/auth/login", form, {type, "Origin: " + web_->origin()}, false);
  EXPECT_EQ(signed_in.status, 303);
  EXPECT_EQ(signed_in.header("Location"), "/");
  const std::string cookie = signed_in.header("Set-Cookie");
  // HttpOnly hides the cookie from page scripts, and SameSite=Strict keeps browsers from sending
  // it with requests that come from other sites.
  EXPECT_NE(cookie.find("; HttpOnly; SameSite=Strict"), std::string::npos);
  // The text before the first semicolon is the `name=value` pair that goes back to the server.
  // `signed_in` is false so that this cookie, and not the suite's, has to prove the sign-in.
  HttpAnswer status =
      get("/api/auth/status", {"Cookie: " + cookie.substr(0, cookie.find(';'))}, false);
  EXPECT_EQ(status.json()["authenticated"], true);
}

TEST_F(WebHttp, ScreenTicketsNeverReachTheLog) {
  const std::string ticket = "SECRETticket_" + std::string(30, 'x');
  // The ticket travels in the query, which is part of the request line that the access log
  // records, so it has to be replaced there even when the request fails.
  HttpAnswer answer = get("/api/bots/b/screen/ws?ticket=" + ticket);
  EXPECT_EQ(answer.status, 404);  // no bot "b" in this vault
  EXPECT_EQ(answer.json(), (Json{{"error", "Bot or task not found"}}));
  std::string log;
  // The line is written once the answer is out; give it a moment.
  for (int i = 0; i < 50 && log.find("screen/ws") == std::string::npos; ++i) {
    // Fifty rounds of 20 ms make about one second at most. The log is shared by the whole suite,
    // so the loop looks for this route and not just for any text.
    usleep(20000);
    log = read_text(*dir_ / "access.log");
  }
  // Finding the redacted line first gives the next check its meaning: the ticket would also be
  // absent from an empty log.
  EXPECT_NE(log.find("\"GET /api/bots/b/screen/ws?ticket=[redacted] HTTP/1.0\" 404"),
            std::string::npos);
  EXPECT_EQ(log.find(ticket), std::string::npos);
}

// A server of its own, because the sign-in block lasts 30 seconds.
TEST(WebHttpBlock, TheFifthWrongPasswordBlocksEvenTheRightOne) {
  TempDir dir;
  create_owner(dir / "vault", "owner", PASSWORD);
  WebProcess web(dir / "vault", dir / "access.log");
  auto login = [&](const std::string& password) {
    return http({"POST",
                 web.url("/api/auth/login"),
                 {"Content-Type: application/json"},
                 platform::json::line(Json{{"username", "owner"}, {"password", password}})});
  };
  // The fifth wrong password still gets the ordinary 401; the block first shows in the request
  // after it.
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    HttpAnswer wrong = login("wrong password");
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.json(), (Json{{"error", "Incorrect username or password"}}));
  }
  // The right password is refused now. This request and the form below must reach the server
  // before the 30 seconds are over, or they would sign in.
  HttpAnswer blocked = login(PASSWORD);
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.json(), (Json{{"error", "Too many attempts. Try again in 30 seconds."}}));
  // The form sign-in says no more than its one sentence during the block.
  HttpAnswer form =
      http({"POST",
            web.url("/auth/login"),
            {"Content-Type: application/x-www-form-urlencoded", "Origin: " + web.origin()},
            "username=owner&password=correct+horse+battery"});
  // Origin and password are both right, so the block is what refuses the form. It answers 401
  // here, where the JSON route answers 429.
  EXPECT_EQ(form.status, 401);
  EXPECT_EQ(form.body.find("Too many"), std::string::npos);
}

// No owner is created: the server starts without one and answers the status request to a client
// that is not signed in.
TEST(WebHttpStop, AnInterruptEndsServingQuietly) {
  TempDir dir;
  WebProcess web(dir / "vault", dir / "error.log");
  const unsigned short port = web.port();
  EXPECT_EQ(http({"GET", web.url("/api/auth/status")}).status, 200);
  // An exit code of 0 means the server ended by itself; dying from the signal would give 128 + 2 =
  // 130. `stop` also waits for the exit, so the log can be read at once, without polling.
  EXPECT_EQ(web.stop(SIGINT), 0);
  std::string log = read_text(dir / "error.log");
  // One access line, nothing else: no trace, no message about the interruption.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("\"GET /api/auth/status HTTP/1.0\" 200"), std::string::npos);
  // Nothing listens on the port any more, which is why it was saved before the stop.
  EXPECT_EQ(connect_to(port), -1);
}

TEST(WebHttpStop, StoppingLocksTheVaultAndEndsAgentAccessFirst) {
  TempDir dir;
  create_owner(dir / "vault", "owner", PASSWORD);
  WebProcess web(dir / "vault", dir / "error.log");
  const std::string cookie = sign_in(web, "owner", PASSWORD);
  const std::vector<std::string> headers = {"Content-Type: application/json",
                                            "Origin: " + web.origin(), "Cookie: " + cookie};
  // An empty `session` leaves the header out, so the same helper serves the unlock, which has no
  // token yet, and the calls after it.
  auto secure = [&](const std::string& action, const Json& body, const std::string& session) {
    std::vector<std::string> with = headers;
    if (!session.empty()) with.push_back("X-TSL-Secure-Session: " + session);
    return http({"POST", web.url("/api/secure/" + action), with, platform::json::line(body)});
  };
  HttpAnswer unlocked =
      secure("unlock", Json{{"password", "a long master passphrase"}, {"create", true}}, "");
  ASSERT_EQ(unlocked.status, 200) << unlocked.body;
  const std::string session = unlocked.json()["session"].get<std::string>();
  HttpAnswer item = secure("put", Json{{"title", "Key"}, {"secret", "abc"}}, session);
  ASSERT_EQ(item.status, 200) << item.body;
  // The grant names the item by its id, so the item has to be stored first.
  HttpAnswer granted =
      secure("agent-enable", Json{{"item_ids", Json::array({item.json()["id"]})}}, session);
  ASSERT_EQ(granted.status, 200) << granted.body;
  // `canonical` resolves symbolic links and fails for a path that does not exist, so it is called
  // while the server runs and the vault is there. The result is kept for the check after the stop.
  const std::filesystem::path socket = socket_path(std::filesystem::canonical(dir / "vault"));
  // Without this check the last one could pass simply because the path was wrong and never held a
  // socket.
  ASSERT_TRUE(std::filesystem::exists(socket));

  // The exit code 0 shows an orderly end, where dying from SIGTERM would give 128 + 15 = 143. As
  // `stop` returns after the exit, the socket is looked for when the server can no longer remove
  // it.
  EXPECT_EQ(web.stop(SIGTERM), 0) << read_text(dir / "error.log");
  // The grant ended with the vault: its socket is gone.
  EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace tessalin
