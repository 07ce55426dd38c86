// SIGKILL of a running `tessalin server` at a random moment while clients issue and revoke MCP
// tokens, register users, and write records over the browser API and the tool route. After each
// kill: accounts.sqlite3 passes PRAGMA integrity_check, every users row has its home, every record
// of every home reads, and every acknowledged write is there; the restarted server serves every
// tenant, and an acknowledged token issue signs in while an acknowledged revoke does not. A few
// rounds by default; TSL_CRASH_ROUNDS sets more (the long form runs 200).

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/platform/sqlite.hpp"
#include "tessalin/store/store.hpp"
#include "tessalin/web/remote_auth.hpp"
#include "tests/support/https_rig.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;

const std::string PASSWORD = "correct horse battery";
const std::string START = "TSL central API: ";

struct Tenant {
  std::string name;
  std::string session;
  std::set<std::string> titles;  // acknowledged record writes
  int registered = -1;           // the round of its registration; -1 for the first three
};

// Every tenant is checked at the first kills, every twentieth and the last; in between the
// first three and the ones registered that round, so that a long run does not slow with
// every tenant it made.
bool checked_now(const Tenant& tenant, int round) {
  return round < 3 || round % 20 == 0 || tenant.registered < 0 || tenant.registered == round;
}

// What the clients saw acknowledged, across rounds.
struct Ledger {
  std::mutex lock;
  std::map<std::string, Tenant> tenants;  // by name
  std::set<std::string> issued;           // MCP tokens acknowledged as issued, not revoked
  std::set<std::string> revoked;          // acknowledged as revoked
};

// One request; a connection the killed server dropped is status 0.
HttpAnswer attempt(const HttpCall& call) {
  try {
    return http(call);
  } catch (const std::runtime_error&) {
    return HttpAnswer{};
  }
}

HttpAnswer post(unsigned short port, const std::string& path, const Json& body,
                const std::string& session = "") {
  std::vector<std::string> headers = {"Content-Type: application/json"};
  if (!session.empty()) headers.push_back("Authorization: Bearer " + session);
  return attempt({"POST", "http://127.0.0.1:" + std::to_string(port) + path, headers,
                  platform::json::line(body), 3000});
}

// The checks after a restart wait longer: the first request of a tenant builds its context.
HttpAnswer get(unsigned short port, const std::string& path, const std::string& token) {
  return attempt({"GET", "http://127.0.0.1:" + std::to_string(port) + path,
                  {"Authorization: Bearer " + token}, std::nullopt, 30000});
}

std::string session_of(const HttpAnswer& answer) {
  const std::string cookie = answer.header("Set-Cookie");
  const std::string prefix = std::string(COOKIE) + "=";
  if (!cookie.starts_with(prefix)) return "";
  return cookie.substr(prefix.size(), TOKEN_CHARS);
}

std::unique_ptr<WebProcess> start(const std::filesystem::path& root, unsigned short port,
                                  const std::filesystem::path& log) {
  return std::make_unique<WebProcess>(
      std::vector<std::string>{"server", "--data-root", root.string(), "--port",
                               std::to_string(port), "--allow-registration"},
      log, START + "http://127.0.0.1:", std::vector<std::string>{}, port);
}

// The database, the homes and the records after a kill.
void check_at_rest(const std::filesystem::path& root, Ledger& ledger, int round,
                   std::size_t& orphans, bool every_tenant) {
  SCOPED_TRACE("after kill " + std::to_string(round));
  std::map<std::string, std::string> users;  // uid -> name
  {
    platform::sqlite::Database db(root / "accounts.sqlite3", std::chrono::milliseconds(5000));
    platform::sqlite::Statement check(db, "PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.text(0), "ok");
    platform::sqlite::Statement rows(db, "SELECT id, username FROM users");
    while (rows.step()) users[rows.text(0)] = rows.text(1);
  }
  std::set<std::string> homes;
  for (const auto& entry : std::filesystem::directory_iterator(root / "users"))
    homes.insert(entry.path().filename().string());
  std::map<std::string, std::string> uid_of;
  for (const auto& [uid, name] : users) {
    EXPECT_EQ(homes.count(uid), 1U) << "no home for " << name;
    uid_of[name] = uid;
  }
  // A registration killed between its home and its row leaves a home without a row; it holds
  // nothing anybody was told was written.
  for (const std::string& home : homes)
    if (users.count(home) == 0) ++orphans;

  std::lock_guard<std::mutex> guard(ledger.lock);
  for (const auto& [name, tenant] : ledger.tenants) {
    ASSERT_EQ(uid_of.count(name), 1U) << "acknowledged registration of " << name << " lost";
    if (!every_tenant && !checked_now(tenant, round)) continue;
    Store store(root / "users" / uid_of[name] / "vault");
    std::set<std::string> titles;
    for (const Json& record : store.all_records()) {
      const Json again = store.read(record.at("id"));
      EXPECT_EQ(again.at("revision"), record.at("revision"));
      titles.insert(record.value("title", std::string()));
    }
    for (const std::string& title : tenant.titles)
      EXPECT_EQ(titles.count(title), 1U) << name << " lost the acknowledged record " << title;
  }
}

TEST(CentralCrash, KilledServersLeaveASoundDatabaseEveryAcknowledgedWriteAndServeEveryTenant) {
  const char* configured = std::getenv("TSL_CRASH_ROUNDS");
  const int rounds = configured ? std::atoi(configured) : 3;
  const unsigned seed = std::random_device{}();
  std::printf("seed %u, %d rounds\n", seed, rounds);
  std::mt19937 random(seed);

  TempDir dir;
  const auto root = dir / "data";
  Ledger ledger;
  for (const std::string name : {"alice", "bob", "carol"}) {
    Outcome made = run_tessalin({"server-user", name, "--data-root", root.string(),
                                 "--password-stdin"},
                                platform::json::line(Json(PASSWORD)));
    ASSERT_EQ(made.status, 0) << made.err;
  }
  const unsigned short port = free_port();
  {
    auto server = start(root, port, dir / "server.log");
    for (const std::string name : {"alice", "bob", "carol"}) {
      HttpAnswer signed_in = post(port, "/api/auth/login", {{"username", name},
                                                            {"password", PASSWORD}});
      ASSERT_EQ(signed_in.status, 200) << signed_in.body;
      ledger.tenants[name] = Tenant{name, session_of(signed_in), {}};
    }
    EXPECT_EQ(server->stop(SIGTERM), 0);
  }

  std::size_t orphans = 0, acknowledged = 0;
  for (int round = 0; round < rounds; ++round) {
    auto server = start(root, port, dir / "server.log");
    SCOPED_TRACE("round " + std::to_string(round));
    // The restarted server serves every tenant it was told of, and knows its tokens.
    {
      std::lock_guard<std::mutex> guard(ledger.lock);
      for (const auto& [name, tenant] : ledger.tenants) {
        if (!checked_now(tenant, round)) continue;
        HttpAnswer listed = get(port, "/api/records", tenant.session);
        ASSERT_EQ(listed.status, 200) << name << ": " << listed.body;
      }
      for (const std::string& token : ledger.issued)
        EXPECT_EQ(get(port, "/api/auth/status", token).json().at("authenticated"), true);
      for (const std::string& token : ledger.revoked)
        EXPECT_EQ(get(port, "/api/auth/status", token).json().at("authenticated"), false);
      // A token whose issue or revoke the kill cut off was never acknowledged either way; it
      // is revoked now, or such tokens would fill alice's hundred over a long run.
      std::set<std::string> kept;
      for (const std::string& token : ledger.issued) kept.insert(digest(token));
      const HttpAnswer listed = get(port, "/api/auth/tokens", ledger.tenants.at("alice").session);
      ASSERT_EQ(listed.status, 200) << listed.body;
      const Json rows = listed.json();
      for (const Json& row : rows.at("tokens")) {
        const std::string hash = row.at("hash").get<std::string>();
        if (row.at("kind") != "mcp" || kept.count(hash) != 0) continue;
        const HttpAnswer revoked = post(port, "/api/auth/tokens", {{"revoke", hash}},
                                        ledger.tenants.at("alice").session);
        EXPECT_EQ(revoked.status, 200) << revoked.body;
      }
    }

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    // Records over the browser API and the tool route, one writer per tenant.
    for (const std::string name : {"alice", "bob", "carol"}) {
      clients.emplace_back([&, name] {
        const std::string session = ledger.tenants.at(name).session;
        for (int i = 0; !stop && i < 1000; ++i) {
          const std::string title = name + " r" + std::to_string(round) + "-" + std::to_string(i);
          HttpAnswer made =
              i % 2 == 0 ? post(port, "/api/records",
                                {{"title", title}, {"body", "body of " + title}, {"source", "t"}},
                                session)
                         : post(port, "/api/tools/ingest",
                                {{"title", title}, {"body", "body of " + title}, {"source", "t"}},
                                session);
          if (made.status == 200 || made.status == 201) {
            std::lock_guard<std::mutex> guard(ledger.lock);
            ledger.tenants.at(name).titles.insert(title);
            ++acknowledged;
          } else if (made.status != 0) {
            ADD_FAILURE() << title << ": " << made.status << " " << made.body;
          }
        }
      });
    }
    // MCP tokens issued and nearly all revoked again.
    clients.emplace_back([&] {
      const std::string session = ledger.tenants.at("alice").session;
      for (int i = 0; !stop && i < 1000; ++i) {
        HttpAnswer issued = post(port, "/api/auth/tokens", {{"label", "crash"}}, session);
        if (issued.status != 201) {
          if (issued.status != 0) ADD_FAILURE() << issued.status << " " << issued.body;
          continue;
        }
        const std::string token = issued.json().at("token").get<std::string>();
        std::size_t kept = 0;
        {
          std::lock_guard<std::mutex> guard(ledger.lock);
          ledger.issued.insert(token);
          kept = ledger.issued.size();
        }
        // One in ten is kept (at most 40), so the tenant stays under its hundred tokens.
        if (i % 10 == 9 && kept <= 40) continue;
        // Until the revoke is acknowledged the token may or may not still sign in.
        {
          std::lock_guard<std::mutex> guard(ledger.lock);
          ledger.issued.erase(token);
        }
        HttpAnswer revoked = post(port, "/api/auth/tokens", {{"revoke", digest(token)}}, session);
        if (revoked.status == 200) {
          std::lock_guard<std::mutex> guard(ledger.lock);
          ledger.revoked.insert(token);
        }
      }
    });
    // Registrations (four a round: the fifth from one peer would be throttled).
    clients.emplace_back([&] {
      for (int i = 0; !stop && i < 4; ++i) {
        const std::string name = "user" + std::to_string(round) + "x" + std::to_string(i);
        HttpAnswer made =
            post(port, "/api/auth/register", {{"username", name}, {"password", PASSWORD}});
        if (made.status == 200) {
          std::lock_guard<std::mutex> guard(ledger.lock);
          ledger.tenants[name] = Tenant{name, session_of(made), {}, round};
        } else if (made.status != 0) {
          ADD_FAILURE() << name << ": " << made.status << " " << made.body;
        }
      }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(
        std::uniform_int_distribution<int>(50, 1500)(random)));
    EXPECT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
    stop = true;
    for (std::thread& client : clients) client.join();
    server.reset();
    check_at_rest(root, ledger, round, orphans, round + 1 == rounds);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // A last restart serves every tenant again.
  auto server = start(root, port, dir / "server.log");
  for (const auto& [name, tenant] : ledger.tenants)
    EXPECT_EQ(get(port, "/api/records", tenant.session).status, 200) << name;
  EXPECT_EQ(server->stop(SIGTERM), 0);
  std::printf("%d kills, %zu tenants, %zu acknowledged record writes, %zu live and %zu revoked "
              "tokens checked, %zu homes without a row\n",
              rounds, ledger.tenants.size(), acknowledged, ledger.issued.size(),
              ledger.revoked.size(), orphans);
}

}  // namespace
}  // namespace tessalin
