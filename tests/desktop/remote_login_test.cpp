// `tessalin remote-login` against a scripted stand-in for the central server's sign-in, token and
// sign-out routes (the live server is driven by the end-to-end tests): what is sent, what is
// written, and that a session signed in is signed out on every way out.

#include "tessalin/desktop/remote.hpp"

#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>

#include "tessalin/web/remote_auth.hpp"
#include "tests/desktop/raw_server.hpp"
#include "tests/support/https_rig.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using testing::RawRequest;
using testing::RawServer;
using testing::TempDir;

const std::string SESSION = "SessionTokenSessionTokenSessionTokenSessio";  // 43 characters
// The session and the issued token differ, so a check on a header or on output can tell which of
// the two it found.
const std::string ISSUED = "McpTokenMcpTokenMcpTokenMcpTokenMcpTokenMcp";
const char* const SAVED = "MCP credentials saved privately. Token value was not printed.\n";

// Answers per route ("POST /api/auth/login" …); unlisted routes get 404.
struct FakeCentral {
  // Declared before the server because the handler reads it from the connection threads: members
  // are destroyed in reverse order, so the server has joined its threads before the map goes away.
  std::map<std::string, std::string> answers;
  RawServer server;

  explicit FakeCentral(std::map<std::string, std::string> routes)
      : answers(std::move(routes)), server([this](RawServer&, int fd, const RawRequest& request) {
          const std::string line = request.request_line();
          // Cutting at the last space drops the protocol version: "POST /api/auth/login HTTP/1.1"
          // becomes "POST /api/auth/login", the form of the map's keys.
          const std::string route = line.substr(0, line.rfind(' '));
          const auto found = answers.find(route);
          RawServer::write_all(fd, found != answers.end()
                                       ? found->second
                                       : RawServer::answer(404, R"({"error": "Not found"})"));
        }) {}

  // Gives the routes in the order the server recorded them, repeats included, so tests can compare
  // the whole conversation and not just whether a route was called.
  std::vector<std::string> routes() {
    std::vector<std::string> seen;
    for (const RawRequest& request : server.requests()) {
      const std::string line = request.request_line();
      seen.push_back(line.substr(0, line.rfind(' ')));
    }
    return seen;
  }
  // Gives a copy of the first request on the route. The space added to the prefix keeps a longer
  // path that starts the same way from matching.
  std::optional<RawRequest> find(const std::string& route) {
    for (const RawRequest& request : server.requests())
      if (request.request_line().starts_with(route + " ")) return request;
    return std::nullopt;
  }
};

// The session token travels in the Set-Cookie header alone; the JSON body has no copy of it, so
// the client has to take it from the cookie.
std::string signed_in() {
  return RawServer::answer(
      200, R"({"user": {"id": "u", "username": "ada"}})",
      "Set-Cookie: tsl_remote_session=" + SESSION + "; Path=/; HttpOnly; SameSite=Strict\r\n");
}

// The token is pasted into the JSON text without escaping, so callers must pass one that needs
// none.
std::string issued(const std::string& token = ISSUED) {
  return RawServer::answer(201, R"({"token": ")" + token + R"(", "expires_in": 7776000, "tools": []})");
}

std::string signed_out() { return RawServer::answer(200, R"({"signed_out": true})"); }

// Runs the command against the fake server with the password on standard input. The input is a
// JSON string, which is why the quotes are part of it; extra arguments go after the fixed ones.
testing::Outcome login(FakeCentral& central, const std::filesystem::path& file,
                       std::vector<std::string> extra = {}) {
  std::vector<std::string> arguments{"remote-login",   "--server",   central.server.origin(),
                                     "--token-file",   file.string(), "--username",
                                     "ada",            "--password-stdin"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return testing::run_tessalin(arguments, "\"correct horse\"");
}

// Looks for both secrets in both output streams, since an error message could leak a token as
// easily as the normal output.
void expect_no_token_in(const testing::Outcome& run) {
  for (const std::string& secret : {SESSION, ISSUED}) {
    EXPECT_EQ(run.out.find(secret), std::string::npos);
    EXPECT_EQ(run.err.find(secret), std::string::npos);
  }
}

// Runs the whole sign-in, token and sign-out sequence twice, with and without --readonly. The flag
// should change nothing but the "readonly" member of the token request.
TEST(RemoteLogin, SavesTheTokenPrivatelyAndSignsOut) {
  for (const bool readonly : {false, true}) {
    SCOPED_TRACE(readonly);
    TempDir dir;
    FakeCentral central({{"POST /api/auth/login", signed_in()},
                         {"POST /api/auth/tokens", issued()},
                         {"POST /api/auth/logout", signed_out()}});
    // The "private" folder does not exist yet, so the command has to make it.
    const auto file = dir / "private" / "mcp-token.json";
    const auto run = login(central, file, readonly ? std::vector<std::string>{"--readonly"}
                                                   : std::vector<std::string>{});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, SAVED);
    EXPECT_EQ(run.err, "");
    expect_no_token_in(run);

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask keeps the set-id and sticky bits as well as the permissions, so any extra bit fails
    // the comparison.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(read_token_file(file, central.server.origin()),
              Json({{"server", central.server.origin()}, {"token", ISSUED}}));

    EXPECT_EQ(central.routes(), (std::vector<std::string>{"POST /api/auth/login",
                                                          "POST /api/auth/tokens",
                                                          "POST /api/auth/logout"}));
    const RawRequest sign_in = *central.find("POST /api/auth/login");
    EXPECT_EQ(sign_in.body, R"({"username": "ada", "password": "correct horse"})");
    // No session exists at this point. header() gives "" for a missing header, so this expects no
    // credentials on the sign-in itself.
    EXPECT_EQ(sign_in.header("Authorization"), "");
    const RawRequest tokens = *central.find("POST /api/auth/tokens");
    EXPECT_EQ(tokens.header("Authorization"), "Bearer " + SESSION);
    EXPECT_EQ(tokens.body, std::string(R"({"label": "MCP CLI", "readonly": )") +
                               (readonly ? "true" : "false") + "}");
    const RawRequest sign_out = *central.find("POST /api/auth/logout");
    EXPECT_EQ(sign_out.header("Authorization"), "Bearer " + SESSION);
    EXPECT_EQ(sign_out.body, "{}");
  }
}

// Whatever reason the server gives, the user sees the same one-line message. A 200 answer without
// a session cookie counts as a refusal too. With no session there is nothing to sign out, so the
// sign-in is the one request expected.
TEST(RemoteLogin, ARefusedSignInWritesNothing) {
  struct Case {
    std::string name;
    std::string answer;
  };
  const Case cases[] = {
      {"wrong password", RawServer::answer(401, R"({"error": "Sign in failed"})")},
      {"throttled", RawServer::answer(401, R"({"error": "Too many attempts; wait 30 seconds"})")},
      {"bad request", RawServer::answer(400, R"({"error": "Unable to sign in or create account"})")},
      {"no cookie", RawServer::answer(200, R"({"user": {}})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir / "mcp-token.json";
    // Earlier content in the file shows that a failed run neither empties nor replaces it.
    testing::write_bytes(file, "previous");
    FakeCentral central({{"POST /api/auth/login", c.answer}});
    const auto run = login(central, file);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Sign in failed.\n");
    EXPECT_EQ(testing::read_bytes(file), "previous");
    EXPECT_EQ(central.routes(), std::vector<std::string>{"POST /api/auth/login"});
  }
}

// Once the sign-in has succeeded a session exists on the server, so each case expects a sign-out
// as the last request. The exit status is 1 even where the token was saved and just the sign-out
// failed, and two failures are reported on two lines in the order they happened.
TEST(RemoteLogin, AFailureAfterSignInStillSignsOut) {
  struct Case {
    std::string name;
    std::string tokens;             // the answer to the token request
    bool unwritable;                // the token file's folder cannot be made
    std::string logout;             // the answer to the sign-out
    // Left empty for the unwritable folder, where the test looks for the blocked path in the
    // message instead of comparing the whole text.
    std::string err;                // standard error, exactly
    bool file_written;
  };
  const Case cases[] = {
      {"token limit", RawServer::answer(400, R"({"error": "Revoke an existing token first"})"),
       false, signed_out(), "Revoke an existing token first\n", false},
      {"no token in the answer", RawServer::answer(201, R"({"expires_in": 1})"), false,
       signed_out(), "Server did not issue a token\n", false},
      {"unwritable folder", issued(), true, signed_out(), "", false},
      {"sign-out refused", issued(), false, RawServer::answer(500, "{}"),
       "Signing the session out failed: Server rejected this operation\n", true},
      {"token limit and sign-out refused",
       RawServer::answer(400, R"({"error": "Revoke an existing token first"})"), false,
       RawServer::answer(403, R"({"error": "Use MCP"})"),
       "Revoke an existing token first\nSigning the session out failed: Use MCP\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeCentral central({{"POST /api/auth/login", signed_in()},
                         {"POST /api/auth/tokens", c.tokens},
                         {"POST /api/auth/logout", c.logout}});
    std::filesystem::path file = dir / "mcp-token.json";
    if (c.unwritable) {
      // A plain file where the token file's folder belongs.
      testing::write_bytes(dir / "blocked", "x");
      file = dir / "blocked" / "mcp-token.json";
    }
    const auto run = login(central, file);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    if (c.unwritable)
      EXPECT_NE(run.err.find("blocked"), std::string::npos) << run.err;
    else
      EXPECT_EQ(run.err, c.err);
    expect_no_token_in(run);
    // For the blocked path exists() gives false without throwing, because a path that leads
    // through a plain file counts as not found.
    EXPECT_EQ(std::filesystem::exists(file), c.file_written);
    // A token issued but not saved is revoked before the sign-out.
    std::vector<std::string> routes{"POST /api/auth/login", "POST /api/auth/tokens"};
    // Issuing and revoking share one route and differ in their body, so the revocation shows up as
    // a second POST to the same path.
    if (c.unwritable) routes.push_back("POST /api/auth/tokens");
    routes.push_back("POST /api/auth/logout");
    EXPECT_EQ(central.routes(), routes);
    if (c.unwritable) {
      // Index 2 follows the sign-in at 0 and the issue at 1. The request names the token by its
      // digest, not by its value.
      EXPECT_EQ(central.server.requests()[2].body, R"({"revoke": ")" + digest(ISSUED) + "\"}");
    }
    // The sign-out carries the session token, not the newly issued one.
    EXPECT_EQ(central.find("POST /api/auth/logout")->header("Authorization"), "Bearer " + SESSION);
  }
}

TEST(RemoteLogin, RefusesBadOriginsAndUnreachableServers) {
  TempDir dir;
  const auto file = dir / "mcp-token.json";
  struct Case {
    std::string server;
    std::string err;
  };
  // The first two origins are refused for their form. The third is well formed but has a port from
  // free_port() where no server was started, so it fails on connecting.
  const Case cases[] = {
      {"http://tsl.example", "HTTPS is required except for loopback development\n"},
      {"https://tsl.example/path", "Use a server origin without credentials, paths or query strings\n"},
      {"http://127.0.0.1:" + std::to_string(testing::free_port()),
       "Cannot reach the configured server\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    // The cases share one file path, which works because none of them may create it.
    const auto run = testing::run_tessalin({"remote-login", "--server", c.server, "--token-file",
                                            file.string(), "--username", "ada",
                                            "--password-stdin"},
                                           "\"pw\"");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.err);
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // Password input that is not JSON.
  const auto run = testing::run_tessalin({"remote-login", "--server", "http://127.0.0.1:1",
                                          "--token-file", file.string(), "--username", "ada",
                                          "--password-stdin"},
                                         "pw");
  EXPECT_EQ(run.status, 1);
  // The message is about the password although no server was started for this origin, so the input
  // has to be parsed before a connection can fail.
  EXPECT_EQ(run.err, "Password input must be JSON\n");
}

}  // namespace
}  // namespace tessalin
