// The running `tessalin server --registry postgresql://…` against a PostgreSQL server the test
// starts: users made by `server-user` with the same option sign in; with the database stopped the
// site pages are still served, /healthz says it is not ready and whatever needs the database
// answers 503 "Account database unavailable"; once the database is back everything works again,
// the tokens issued before included.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/pg_cluster.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;

const std::string PASSWORD = "correct horse battery";
const std::string START = "TSL central API: ";
const Json UNAVAILABLE = {{"error", "Account database unavailable"}};

HttpAnswer json_post(const WebProcess& server, const std::string& path, const Json& body,
                     std::vector<std::string> headers = {}) {
  headers.push_back("Content-Type: application/json");
  return http({"POST", server.url(path), headers, platform::json::line(body)});
}

TEST(CentralOnPostgres, ADatabaseThatGoesAwayIsAnswered503AndFoundAgain) {
  if (PgCluster::bin_dir().empty()) GTEST_SKIP() << PgCluster::MISSING;
  PgCluster database;
  TempDir dir;
  const auto root = dir / "data";
  const std::string url = database.url();
  Outcome made = run_tessalin(
      {"server-user", "alice", "--data-root", root.string(), "--registry", url, "--password-stdin"},
      platform::json::line(Json(PASSWORD)));
  ASSERT_EQ(made.status, 0) << made.err;

  WebProcess server({"server", "--data-root", root.string(), "--port", "0", "--registry", url,
                     "--max-tenants-cached", "2"},
                    dir / "server.log", START + "http://127.0.0.1:");
  HttpAnswer health = http({"GET", server.url("/healthz")});
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json(),
            (Json{{"service", "tessalin"}, {"mode", "central-api"}, {"ready", true}}));
  HttpAnswer signed_in =
      json_post(server, "/api/auth/login", {{"username", "alice"}, {"password", PASSWORD}});
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  std::string cookie = signed_in.header("Set-Cookie");
  cookie = cookie.substr(0, cookie.find(';'));
  ASSERT_EQ(json_post(server, "/api/records", {{"title", "plans"}, {"body", "b"}, {"source", "t"}},
                      {"Cookie: " + cookie})
                .status,
            201);

  database.stop();
  health = http({"GET", server.url("/healthz")});
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.json(),
            (Json{{"service", "tessalin"}, {"mode", "central-api"}, {"ready", false}}));
  EXPECT_EQ(http({"GET", server.url("/")}).status, 200);
  EXPECT_EQ(http({"GET", server.url("/login")}).status, 200);
  for (const HttpAnswer& answer :
       {json_post(server, "/api/auth/login", {{"username", "alice"}, {"password", PASSWORD}}),
        http({"GET", server.url("/api/records"), {"Cookie: " + cookie}}),
        http({"GET", server.url("/api/auth/status"), {"Cookie: " + cookie}}),
        json_post(server, "/api/records", {{"title", "lost"}, {"body", "b"}, {"source", "t"}},
                  {"Cookie: " + cookie})}) {
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.json(), UNAVAILABLE);
  }

  database.start();
  EXPECT_EQ(http({"GET", server.url("/healthz")}).json()["ready"], true);
  HttpAnswer listed = http({"GET", server.url("/api/records"), {"Cookie: " + cookie}});
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The owner's profile and the record made before; nothing of the refused write.
  std::set<std::string> titles;
  const Json records = listed.json()["records"];
  for (const Json& record : records) titles.insert(record["title"].get<std::string>());
  EXPECT_EQ(titles, (std::set<std::string>{"alice", "plans"}));
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(CentralOnPostgres, AServerStartedWhileTheDatabaseIsDownSaysItsCheckDidNotRunAndServesLater) {
  if (PgCluster::bin_dir().empty()) GTEST_SKIP() << PgCluster::MISSING;
  PgCluster database;
  TempDir dir;
  const auto root = dir / "data";
  const std::string url = database.url();
  Outcome made = run_tessalin(
      {"server-user", "alice", "--data-root", root.string(), "--registry", url, "--password-stdin"},
      platform::json::line(Json(PASSWORD)));
  ASSERT_EQ(made.status, 0) << made.err;
  database.stop();
  WebProcess server({"server", "--data-root", root.string(), "--port", "0", "--registry", url},
                    dir / "server.log", START + "http://127.0.0.1:");
  // After the registry's own line saying why the database cannot be reached.
  const std::string log = testing::read_bytes(dir / "server.log");
  EXPECT_TRUE(log.starts_with("TSL registry: the account database cannot be reached: ")) << log;
  EXPECT_TRUE(log.ends_with("\nTSL central: the homes were not checked against the account rows: "
                            "Account database unavailable\n"))
      << log;
  EXPECT_EQ(http({"GET", server.url("/healthz")}).status, 503);
  database.start();
  HttpAnswer signed_in =
      json_post(server, "/api/auth/login", {{"username", "alice"}, {"password", PASSWORD}});
  EXPECT_EQ(signed_in.status, 200) << signed_in.body;
  EXPECT_EQ(server.stop(SIGTERM), 0);
}

TEST(CentralOnPostgres, TheServerRefusesABadRegistryOrBound) {
  TempDir dir;
  Outcome password = run_tessalin({"server", "--data-root", (dir / "d").string(), "--port", "0",
                                   "--registry", "postgresql://u:secret@127.0.0.1:1/db"});
  EXPECT_EQ(password.status, 1);
  EXPECT_EQ(password.err,
            "The registry URL must not contain a password; put it in a password file "
            "(PGPASSFILE) or PGPASSWORD\n");
  Outcome zero = run_tessalin({"server", "--data-root", (dir / "d").string(), "--port", "0",
                               "--max-tenants-cached", "0"});
  EXPECT_EQ(zero.status, 2);
  EXPECT_NE(zero.err.find("--max-tenants-cached"), std::string::npos) << zero.err;
}

}  // namespace
}  // namespace tessalin
