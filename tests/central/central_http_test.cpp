// The running `tessalin server` driven over real connections, its users made with `server-user`:
// the start line and its origin, sign-in over HTTP, the tenant's records, tokens, and what the
// server refuses on the wire.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/https_rig.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;

const std::string PASSWORD = "correct horse battery";
const std::string START = "TSL central API: ";

// `tessalin server-user <name> --data-root <root> --password-stdin`.
Outcome server_user(const std::filesystem::path& root, const std::string& name,
                    const std::string& password = PASSWORD) {
  return run_tessalin({"server-user", name, "--data-root", root.string(), "--password-stdin"},
                      platform::json::line(Json(password)));
}

std::vector<std::string> server_arguments(const std::filesystem::path& root,
                                          std::vector<std::string> more = {}) {
  std::vector<std::string> words = {"server", "--data-root", root.string(), "--port", "0"};
  words.insert(words.end(), more.begin(), more.end());
  return words;
}

std::string cookie_of(const HttpAnswer& answer) {
  std::string cookie = answer.header("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

HttpAnswer json_post(const WebProcess& server, const std::string& path, const Json& body,
                     std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: application/json");
  return http({"POST", server.url(path), headers, platform::json::line(body)});
}

TEST(CentralHttp, UsersMadeByServerUserSignInOverHttpAndSeeOnlyTheirOwnRecords) {
  TempDir dir;
  const auto root = dir / "data";
  for (const std::string name : {"alice", "bob"}) {
    Outcome made = server_user(root, name);
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(platform::json::parse(made.out)["username"], name);
  }
  WebProcess server(server_arguments(root), dir / "server.log",
                    START + "http://127.0.0.1:");
  EXPECT_EQ(server.start_line(), START + server.origin());

  HttpAnswer health = http({"GET", server.url("/healthz")});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json(), (Json{{"service", "tessalin"}, {"mode", "central-api"}, {"ready", true}}));
  EXPECT_EQ(http({"GET", server.url("/healthz"), {"Host: localhost:" + std::to_string(server.port())}})
                .status,
            403);

  HttpAnswer wrong = json_post(server, "/api/auth/login",
                               {{"username", "alice"}, {"password", "not the password"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json(), (Json{{"error", "Sign in failed"}}));

  std::string cookies[2];
  const std::string names[2] = {"alice", "bob"};
  for (int i = 0; i < 2; ++i) {
    HttpAnswer signed_in =
        json_post(server, "/api/auth/login", {{"username", names[i]}, {"password", PASSWORD}});
    ASSERT_EQ(signed_in.status, 200) << signed_in.body;
    EXPECT_EQ(signed_in.json()["user"]["username"], names[i]);
    cookies[i] = cookie_of(signed_in);
    ASSERT_TRUE(cookies[i].starts_with("tsl_remote_session="));
    HttpAnswer made = json_post(server, "/api/records",
                                {{"title", names[i] + " plans"}, {"body", "b"}, {"source", "test"}},
                                {"Cookie: " + cookies[i]});
    EXPECT_EQ(made.status, 201) << made.body;
  }
  for (int i = 0; i < 2; ++i) {
    HttpAnswer listed = http({"GET", server.url("/api/records?q=plans"), {"Cookie: " + cookies[i]}});
    ASSERT_EQ(listed.status, 200);
    Json records = listed.json()["records"];
    ASSERT_EQ(records.size(), 1U) << listed.body;
    EXPECT_EQ(records[0]["title"], names[i] + " plans");
  }

  // An MCP token of Alice's: refused by the browser API, shown by hash in her list.
  HttpAnswer issued = json_post(server, "/api/auth/tokens", {{"readonly", true}},
                                {"Cookie: " + cookies[0]});
  ASSERT_EQ(issued.status, 201);
  const std::string mcp = issued.json()["token"].get<std::string>();
  HttpAnswer refused = http({"GET", server.url("/api/records"), {"Authorization: Bearer " + mcp}});
  EXPECT_EQ(refused.status, 403);
  HttpAnswer pinged = http({"POST", server.url("/mcp"), {"Authorization: Bearer " + mcp,
                                                         "Content-Type: application/json"},
                            R"({"jsonrpc": "2.0", "id": 1, "method": "ping"})"});
  EXPECT_EQ(pinged.status, 200);
  EXPECT_EQ(pinged.body, R"({"jsonrpc": "2.0", "id": 1, "result": {}})");
  HttpAnswer tokens = http({"GET", server.url("/api/auth/tokens"), {"Cookie: " + cookies[0]}});
  EXPECT_EQ(tokens.json()["tokens"].size(), 2U);
  EXPECT_EQ(tokens.body.find(mcp), std::string::npos);

  HttpAnswer out = json_post(server, "/api/auth/logout", Json::object(), {"Cookie: " + cookies[0]});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(http({"GET", server.url("/api/records"), {"Cookie: " + cookies[0]}}).status, 401);
  EXPECT_EQ(http({"GET", server.url("/api/records"), {"Cookie: " + cookies[1]}}).status, 200);

  // Malformed HTTP, then a good request: the server goes on.
  EXPECT_EQ(raw_status(raw_exchange(server.port(), "GET nowhere HTTP/1.1\r\n\r\n")), 400);
  EXPECT_EQ(http({"GET", server.url("/healthz")}).status, 200);

  EXPECT_EQ(server.stop(SIGTERM), 0);
  // No access log: nothing was written about any request, and no token anywhere.
  EXPECT_EQ(read_bytes(dir / "server.log"), "");
}

TEST(CentralHttp, OpenRegistrationCreatesAUserThatSignsInAtOnce) {
  TempDir dir;
  WebProcess closed(server_arguments(dir / "closed"), dir / "closed.log",
                    START + "http://127.0.0.1:");
  HttpAnswer refused = json_post(closed, "/api/auth/register",
                                 {{"username", "carol"}, {"password", PASSWORD}});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json(), (Json{{"error", "Ask the server administrator to create an account"}}));

  WebProcess open(server_arguments(dir / "open", {"--allow-registration"}), dir / "open.log",
                  START + "http://127.0.0.1:");
  HttpAnswer status = http({"GET", open.url("/api/auth/status")});
  EXPECT_EQ(status.json()["registration"], true);
  HttpAnswer made = json_post(open, "/api/auth/register",
                              {{"username", "Carol"}, {"password", PASSWORD}});
  ASSERT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.json()["user"]["username"], "carol");
  HttpAnswer mine = http({"GET", open.url("/api/auth/status"), {"Cookie: " + cookie_of(made)}});
  EXPECT_EQ(mine.json()["authenticated"], true);
  // The user exists for the command line too.
  Outcome again = server_user(dir / "open", "carol");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(open.stop(SIGINT), 0);
}

TEST(CentralHttp, ThePublicOriginComesFromTheOptionOrTheEnvironment) {
  TempDir dir;
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::vector<std::string> environment;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"option", {"--public-origin", "https://memory.example.org/"}, {}, "https://memory.example.org"},
      {"environment", {}, {"TSL_PUBLIC_ORIGIN=https://env.example.org:8443"},
       "https://env.example.org:8443"},
      {"option over environment",
       {"--public-origin", "https://memory.example.org"},
       {"TSL_PUBLIC_ORIGIN=https://env.example.org"},
       "https://memory.example.org"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const unsigned short port = free_port();
    std::vector<std::string> words = {"server", "--data-root", (dir / c.name).string(), "--port",
                                      std::to_string(port)};
    words.insert(words.end(), c.options.begin(), c.options.end());
    WebProcess server(words, dir / (c.name + ".log"), START, c.environment, port);
    EXPECT_EQ(server.start_line(), START + c.origin);
    const std::string host = c.origin.substr(std::string("https://").size());
    EXPECT_EQ(http({"GET", server.url("/healthz"), {"Host: " + host}}).status, 200);
    EXPECT_EQ(http({"GET", server.url("/healthz")}).status, 403);
    HttpAnswer cross = http({"GET", server.url("/healthz"),
                             {"Host: " + host, "Origin: http://" + host}});
    EXPECT_EQ(cross.json(), (Json{{"error", "Cross-origin request rejected"}}));
  }
  // A bad origin ends the command before anything is served.
  Outcome plain = run_tessalin({"server", "--data-root", (dir / "bad").string(), "--port", "0",
                                "--public-origin", "http://memory.example.org"});
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err, "HTTPS is required except for loopback development\n");
  EXPECT_EQ(plain.out, "");
  Outcome registry = run_tessalin({"server", "--data-root", (dir / "bad").string(), "--port", "0",
                                   "--registry", "mysql://db.example.org/tessalin"});
  EXPECT_EQ(registry.status, 1);
  EXPECT_EQ(registry.err, "Use a postgresql:// registry URL\n");
  Outcome usage = run_tessalin({"server", "--port", "0"});
  EXPECT_EQ(usage.status, 2);
}

}  // namespace
}  // namespace tessalin
