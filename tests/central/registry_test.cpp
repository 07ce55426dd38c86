// The account registry's storage against both backends (one list of tests, two fixtures): the
// embedded SQLite file and a throw-away PostgreSQL server started for the test. Each operation's
// stated guarantee, the tenant registry over it, and the races of many threads: registrations of
// one name, token issues at the cap, exchanges of one code. PostgreSQL alone: its schema version,
// column types, refusals, a server that is down or restarted.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/central/registry_pg.hpp"
#include "tessalin/central/tenants.hpp"
#include "tessalin/platform/pg.hpp"
#include "tessalin/web/remote_auth.hpp"
#include "tests/support/pg_cluster.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

namespace pg = platform::pg;
const std::string PASSWORD = "correct horse";
const double NOW = 1800000000.0;

// One PostgreSQL server for the whole test program; each test gets a database of its own.
testing::PgCluster* server() {
  static std::unique_ptr<testing::PgCluster> cluster = [] {
    return testing::PgCluster::bin_dir().empty() ? nullptr
                                                 : std::make_unique<testing::PgCluster>();
  }();
  return cluster.get();
}

std::string fresh_database() {
  static std::atomic<int> next{0};
  const std::string name = "registry_" + std::to_string(::getpid()) + "_" + std::to_string(++next);
  server()->create_database(name);
  return server()->url(name);
}

TokenRow token(const std::string& hash, const std::string& uid, double expires,
               const std::string& kind = "session") {
  return {hash, uid, "epoch-1", expires, kind, "label", "[\"search\"]"};
}

DesktopCodeRow code(const std::string& hash, const std::string& uid, double expires) {
  return {hash, uid, "epoch-1", "challenge", "http://127.0.0.1:4000/callback", expires};
}

class RegistryTest : public ::testing::TestWithParam<std::string> {
 protected:
  testing::TempDir dir;
  std::filesystem::path root = dir / "root";
  std::string url;  // the PostgreSQL database of this test

  void SetUp() override {
    if (GetParam() == "postgresql") {
      if (!server()) GTEST_SKIP() << testing::PgCluster::MISSING;
      url = fresh_database();
    }
  }

  std::unique_ptr<Registry> storage() {
    if (GetParam() == "postgresql") return std::make_unique<PgRegistry>(url);
    std::filesystem::create_directories(root);
    return std::make_unique<SqliteRegistry>(root / "accounts.sqlite3");
  }

  std::unique_ptr<Tenants> tenants() {
    TenantsOptions options;
    options.warm = false;
    if (GetParam() == "postgresql") options.registry = storage();
    return std::make_unique<Tenants>(root, std::move(options));
  }
};

INSTANTIATE_TEST_SUITE_P(Backends, RegistryTest, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

// ---- Each operation ----

TEST_P(RegistryTest, RowsComeBackExactlyAsStoredWhateverTheirText) {
  auto db = storage();
  // An expiry with a fraction that a 4-byte float would move by minutes, and texts that would
  // break SQL built by hand.
  const double expires = 1800000123.456789;
  TokenRow row{"h'; DROP TABLE tokens; --", "u1", "ep\"och", expires, "mcp",
               "برچسب 'quoted' \\ $1", "[\"search\", \"read\"]"};
  ASSERT_EQ(db->insert_token(row, NOW, 100, false), Registry::Issued::issued);
  const std::optional<TokenRow> found = db->find_token(row.hash, NOW);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->to_json(), row.to_json());
  EXPECT_EQ(found->expires, expires);  // bit for bit
  EXPECT_FALSE(db->find_token("h", NOW));
  EXPECT_FALSE(db->find_token(row.hash, expires));  // expired at its expiry
  EXPECT_EQ(db->count_tokens("u1"), 1u);
}

TEST_P(RegistryTest, OneRowPerName) {
  auto db = storage();
  EXPECT_TRUE(db->insert_user({"a1", "alice"}));
  EXPECT_FALSE(db->insert_user({"a2", "alice"}));
  EXPECT_TRUE(db->insert_user({"b1", "bob"}));
  ASSERT_TRUE(db->find_user("alice"));
  EXPECT_EQ(db->find_user("alice")->id, "a1");
  EXPECT_EQ(db->find_user_id("b1")->username, "bob");
  EXPECT_FALSE(db->find_user("carol"));
  EXPECT_FALSE(db->find_user_id("a2"));
  // Every row, for the start-up check of the homes.
  std::vector<std::pair<std::string, std::string>> listed;
  for (const UserRow& user : db->list_users()) listed.emplace_back(user.id, user.username);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{"a1", "alice"},
                                                                       {"b1", "bob"}}));
}

TEST_P(RegistryTest, TheCapRefusesOrEvictsTheOldestSession) {
  auto db = storage();
  ASSERT_EQ(db->insert_token(token("s-late", "u", NOW + 300), NOW, 3, true),
            Registry::Issued::issued);
  ASSERT_EQ(db->insert_token(token("s-early", "u", NOW + 100), NOW, 3, true),
            Registry::Issued::issued);
  ASSERT_EQ(db->insert_token(token("m", "u", NOW + 50, "mcp"), NOW, 3, true),
            Registry::Issued::issued);
  // At the cap: without eviction nothing is written.
  EXPECT_EQ(db->insert_token(token("m2", "u", NOW + 900, "mcp"), NOW, 3, false),
            Registry::Issued::at_cap);
  EXPECT_FALSE(db->find_token("m2", NOW));
  // A session evicts the session that expires first, never the mcp token.
  EXPECT_EQ(db->insert_token(token("s-new", "u", NOW + 900), NOW, 3, true),
            Registry::Issued::issued);
  std::set<std::string> hashes;
  for (const TokenRow& row : db->list_tokens("u")) hashes.insert(row.hash);
  EXPECT_EQ(hashes, (std::set<std::string>{"s-late", "m", "s-new"}));
  // Another tenant's rows neither count nor go.
  EXPECT_EQ(db->insert_token(token("other", "v", NOW + 900, "mcp"), NOW, 1, false),
            Registry::Issued::issued);
  EXPECT_EQ(db->count_tokens("u"), 3u);
}

TEST_P(RegistryTest, AnIssueOfAnyTenantPurgesEveryExpiredRow) {
  auto db = storage();
  db->insert_token(token("old", "u", NOW + 10), NOW, 100, false);
  db->insert_token(token("live", "u", NOW + 1000), NOW, 100, false);
  // Listing and counting see the expired row until an issue purges it.
  EXPECT_EQ(db->list_tokens("u").size(), 2u);
  EXPECT_FALSE(db->find_token("old", NOW + 20));
  EXPECT_EQ(db->count_tokens("u"), 2u);
  db->insert_token(token("v1", "v", NOW + 1000), NOW + 20, 100, false);
  EXPECT_EQ(db->count_tokens("u"), 1u);
  EXPECT_TRUE(db->find_token("live", NOW + 20));
}

TEST_P(RegistryTest, ATokenIsDeletedOnlyByItsTenant) {
  auto db = storage();
  db->insert_token(token("t", "u", NOW + 100), NOW, 100, false);
  EXPECT_FALSE(db->delete_token("v", "t"));
  EXPECT_TRUE(db->find_token("t", NOW));
  EXPECT_TRUE(db->delete_token("u", "t"));
  EXPECT_FALSE(db->delete_token("u", "t"));
  EXPECT_EQ(db->count_tokens("u"), 0u);
}

TEST_P(RegistryTest, ACodeIsTakenOnceAndAFailedCheckLeavesIt) {
  auto db = storage();
  EXPECT_TRUE(db->insert_code(code("c1", "u", NOW + 120), NOW, 2));
  EXPECT_TRUE(db->insert_code(code("c2", "u", NOW + 120), NOW, 2));
  EXPECT_FALSE(db->insert_code(code("c3", "u", NOW + 120), NOW, 2));  // two pending at most
  EXPECT_TRUE(db->insert_code(code("d1", "v", NOW + 120), NOW, 2));
  ASSERT_TRUE(db->find_code("c1", NOW));
  EXPECT_EQ(db->find_code("c1", NOW)->redirect, "http://127.0.0.1:4000/callback");

  EXPECT_THROW_KIND(db->take_code("c1", NOW, [](const DesktopCodeRow&) {
    throw PermissionDenied("Invalid code verifier");
  }),
                    PermissionDenied, "Invalid code verifier");
  EXPECT_TRUE(db->find_code("c1", NOW));
  std::optional<DesktopCodeRow> taken = db->take_code("c1", NOW, [](const DesktopCodeRow& row) {
    EXPECT_EQ(row.challenge, "challenge");
  });
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->user_id, "u");
  EXPECT_FALSE(db->take_code("c1", NOW, {}));
  EXPECT_FALSE(db->find_code("c1", NOW));
  // An expired code is neither found nor taken, and the next insert purges it.
  EXPECT_FALSE(db->take_code("c2", NOW + 121, {}));
  EXPECT_TRUE(db->insert_code(code("c4", "u", NOW + 300), NOW + 121, 1));
}

// ---- The tenant registry over each backend ----

TEST_P(RegistryTest, RegistrationSignInAndTokensWorkTheSame) {
  auto registry = tenants();
  registry->create_user("Alice", PASSWORD);
  EXPECT_THROW_KIND(registry->create_user("alice", PASSWORD), InvalidRequest,
                    "Account cannot be created");
  auto [token, user] = registry->login("ALICE", PASSWORD, "10.0.0.1");
  EXPECT_EQ(user["username"], "alice");
  const Authenticated found = registry->authenticate(token);
  EXPECT_EQ(found.claims["kind"], "session");
  EXPECT_EQ(found.tenant->uid, registry->db().find_user("alice")->id);
  EXPECT_THROW_KIND(registry->login("alice", "wrong password", "10.0.0.1"), PermissionDenied,
                    "Sign in failed");
  // The hundred-token cap.
  for (int i = 1; i < 100; ++i) registry->issue(*found.tenant, "mcp", "t");
  EXPECT_THROW_KIND(registry->issue(*found.tenant, "mcp", "t"), InvalidRequest,
                    "Revoke an existing token first");
  EXPECT_TRUE(registry->db().delete_token(found.tenant->uid, digest(token)));
  EXPECT_THROW_KIND(registry->authenticate(token), PermissionDenied, "Authentication required");
  registry->close();
}

// ---- Races ----

TEST_P(RegistryTest, FiftyRegistrationsOfOneNameMakeOneRowAndOneHome) {
  auto registry = tenants();
  std::atomic<int> made{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i)
    threads.emplace_back([&] {
      try {
        registry->create_user("race", PASSWORD);
        ++made;
      } catch (const InvalidRequest& refusal) {
        EXPECT_EQ(std::string(refusal.what()), "Account cannot be created");
        ++refused;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(made.load(), 1);
  EXPECT_EQ(refused.load(), 49);
  const std::optional<UserRow> row = registry->db().find_user("race");
  ASSERT_TRUE(row);
  EXPECT_EQ(testing::entries(root / "users"), std::vector<std::string>{row->id});
  // The 49 refused ones took their pending homes away again.
  EXPECT_TRUE(testing::entries(root / "pending").empty());
  EXPECT_TRUE(registry->check_storage().empty());
  registry->close();
}

TEST_P(RegistryTest, TwoHundredIssuesAtNinetyStoredGiveExactlyTen) {
  auto registry = tenants();
  registry->create_user("alice", PASSWORD);
  auto tenant = registry->context(registry->db().find_user("alice")->id);
  for (int i = 0; i < 90; ++i) registry->issue(*tenant, "mcp", "stored");
  std::atomic<int> issued{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 200; ++i)
    threads.emplace_back([&] {
      try {
        registry->issue(*tenant, "mcp", "race");
        ++issued;
      } catch (const InvalidRequest& refusal) {
        EXPECT_EQ(std::string(refusal.what()), "Revoke an existing token first");
        ++refused;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(issued.load(), 10);
  EXPECT_EQ(refused.load(), 190);
  EXPECT_EQ(registry->db().count_tokens(tenant->uid), 100u);
  registry->close();
}

TEST_P(RegistryTest, TwentyExchangesOfOneCodeGiveOne) {
  auto db = storage();
  ASSERT_TRUE(db->insert_code(code("once", "u", NOW + 120), NOW, 5));
  std::atomic<int> taken{0};
  std::atomic<int> checks{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      if (db->take_code("once", NOW, [&](const DesktopCodeRow&) { ++checks; })) ++taken;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_EQ(checks.load(), 1);
  EXPECT_FALSE(db->find_code("once", NOW));
}

// ---- PostgreSQL alone ----

class PostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server()) GTEST_SKIP() << testing::PgCluster::MISSING;
    url = fresh_database();
  }
  std::string url;
};

TEST_F(PostgresTest, TheSchemaHasItsVersionAndTheColumnTypesOfTheEmbeddedFile) {
  PgRegistry db(url);
  pg::Connection connection(url, std::chrono::milliseconds(15000));
  EXPECT_EQ(connection.exec("SELECT version FROM tessalin_schema").text(0, 0), "1");
  const pg::Result columns = connection.exec(
      "SELECT table_name||'.'||column_name||' '||data_type FROM information_schema.columns "
      "WHERE table_name IN ('users','tokens','desktop_codes') ORDER BY table_name, "
      "ordinal_position");
  std::vector<std::string> found;
  for (int i = 0; i < columns.rows(); ++i) found.push_back(columns.text(i, 0));
  const std::vector<std::string> expected = {
      "desktop_codes.hash text",   "desktop_codes.user_id text",
      "desktop_codes.epoch text",  "desktop_codes.challenge text",
      "desktop_codes.redirect text", "desktop_codes.expires double precision",
      "tokens.hash text",          "tokens.user_id text",
      "tokens.epoch text",         "tokens.expires double precision",
      "tokens.kind text",          "tokens.label text",
      "tokens.tools text",         "users.id text",
      "users.username text"};
  EXPECT_EQ(found, expected);
  // Each session runs with the 15-second statement time-out.
  EXPECT_EQ(connection.exec("SHOW statement_timeout").text(0, 0), "15s");
  // A second registry over the same database keeps what is there.
  ASSERT_TRUE(db.insert_user({"a1", "alice"}));
  PgRegistry again(url);
  EXPECT_EQ(again.find_user("alice")->id, "a1");
}

TEST_F(PostgresTest, ANewerOrUnversionedSchemaIsRefusedNotRead) {
  { PgRegistry db(url); }
  pg::Connection connection(url, std::chrono::milliseconds(15000));
  connection.exec("UPDATE tessalin_schema SET version=2");
  EXPECT_THROW_KIND(PgRegistry{url}, DatabaseError,
                    "The account database has schema version 2, newer than this program's 1; "
                    "run a newer tessalin");
  connection.exec("DELETE FROM tessalin_schema");
  EXPECT_THROW_KIND(
      PgRegistry{url}, DatabaseError,
      "The account database holds registry tables without a schema version; use an empty "
      "database");
}

TEST_F(PostgresTest, APasswordInTheUrlIsRefused) {
  const std::string message =
      "The registry URL must not contain a password; put it in a password file (PGPASSFILE) or "
      "PGPASSWORD";
  for (const std::string& bad :
       {std::string("postgresql://tessalin:secret@127.0.0.1:1/db"),
        std::string("postgresql://tessalin@127.0.0.1:1/db?password=secret"),
        std::string("postgresql://tessalin:secret@h1:1,h2:2/db?target_session_attrs=read-write")}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW_KIND(open_registry(bad), InvalidRequest, message);
  }
  EXPECT_THROW_KIND(open_registry("mysql://h/db"), InvalidRequest,
                    "Use a postgresql:// registry URL");
}

TEST_F(PostgresTest, ADatabaseThatIsDownAnswersUnavailableAndIsFoundOnceUp) {
  // Nobody listens on the port of a stopped server.
  testing::PgCluster other;
  const std::string down_url = other.url();
  other.stop();
  PgRegistry db(down_url);
  EXPECT_FALSE(db.available());
  EXPECT_THROW_KIND(db.find_user("alice"), RegistryUnavailable, "Account database unavailable");
  EXPECT_THROW_KIND(db.insert_user({"a1", "alice"}), RegistryUnavailable,
                    "Account database unavailable");
  // The tenant registry starts over it and fails only what needs the database.
  {
    testing::TempDir dir;
    TenantsOptions options;
    options.warm = false;
    options.registry = std::make_unique<PgRegistry>(down_url);
    Tenants tenants(dir / "root", std::move(options));
    EXPECT_THROW_KIND(tenants.login("alice", PASSWORD), RegistryUnavailable,
                      "Account database unavailable");
    EXPECT_THROW_KIND(tenants.authenticate(std::string(43, 'a')), RegistryUnavailable,
                      "Account database unavailable");
  }
  other.start();
  EXPECT_TRUE(db.available());
  EXPECT_TRUE(db.insert_user({"a1", "alice"}));
  EXPECT_EQ(db.find_user("alice")->id, "a1");
}

TEST_F(PostgresTest, ARestartedServerIsReachedAgainWithoutAFailure) {
  testing::PgCluster own;
  PgRegistry db(own.url());
  // Sessions in the pool, all of which the restart cuts.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { db.insert_user({"u" + std::to_string(i), "n" + std::to_string(i)}); });
  for (auto& thread : threads) thread.join();
  const std::size_t before = db.sessions_opened();
  own.stop();
  own.start();
  // The first read and the first write each meet a cut session and run once more on a new one.
  EXPECT_EQ(db.find_user("n3")->id, "u3");
  EXPECT_EQ(db.insert_token(token("t", "u3", NOW + 100), NOW, 100, false),
            Registry::Issued::issued);
  EXPECT_GT(db.sessions_opened(), before);
}

TEST_F(PostgresTest, ThePasswordComesFromAPasswordFile) {
  testing::PgCluster own;
  own.require_password("pass:word");
  testing::TempDir dir;
  const std::filesystem::path file = dir / "pgpass";
  testing::write_bytes(file, "127.0.0.1:" + std::to_string(own.port()) +
                                 ":*:tessalin:pass\\:word\n");
  std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_write);
  // Without it the server refuses the session: unavailable, and nothing is said of the password.
  ::setenv("PGPASSFILE", (dir / "missing").c_str(), 1);
  {
    PgRegistry db(own.url());
    EXPECT_FALSE(db.available());
    EXPECT_THROW_KIND(db.find_user("alice"), RegistryUnavailable, "Account database unavailable");
  }
  ::setenv("PGPASSFILE", file.c_str(), 1);
  {
    PgRegistry db(own.url());
    EXPECT_TRUE(db.available());
    EXPECT_TRUE(db.insert_user({"a1", "alice"}));
    EXPECT_EQ(db.find_user("alice")->id, "a1");
  }
  ::unsetenv("PGPASSFILE");
}

TEST_F(PostgresTest, ServerUserAndMigrateUserTakeTheRegistry) {
  testing::TempDir dir;
  const std::string root = (dir / "root").string();
  testing::Outcome made = testing::run_tessalin(
      {"server-user", "Alice", "--data-root", root, "--registry", url, "--password-stdin"},
      "\"" + PASSWORD + "\"");
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_EQ(Json::parse(made.out)["username"], "alice");
  PgRegistry db(url);
  const std::optional<UserRow> row = db.find_user("alice");
  ASSERT_TRUE(row);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "root" / "users" / row->id));
  // The embedded file is not made when the registry is elsewhere.
  EXPECT_FALSE(std::filesystem::exists(dir / "root" / "accounts.sqlite3"));
  testing::Outcome again = testing::run_tessalin(
      {"server-user", "alice", "--data-root", root, "--registry", url, "--password-stdin"},
      "\"" + PASSWORD + "\"");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Account cannot be created\n");

  const std::string with_password =
      "postgresql://tessalin:secret@127.0.0.1:" + std::to_string(server()->port()) + "/postgres";
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"server-user", "bob", "--data-root", root, "--registry",
                                 with_password, "--password-stdin"},
        std::vector<std::string>{"migrate-user", "--source", (dir / "none").string(),
                                 "--data-root", root, "--registry", with_password}}) {
    testing::Outcome refused = testing::run_tessalin(command, "\"" + PASSWORD + "\"");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err,
              "The registry URL must not contain a password; put it in a password file "
              "(PGPASSFILE) or PGPASSWORD\n");
    // The password is never echoed.
    EXPECT_EQ(refused.err.find("secret"), std::string::npos);
  }
  EXPECT_FALSE(db.find_user("bob"));
}

}  // namespace
}  // namespace tessalin
