// SIGKILL of a running `tessalin server` at a random moment while clients issue and revoke MCP
// tokens, register users, write records over the browser API and the tool route, append upload
// chunks, replace the encrypted blob and submit bot tasks (to the fake runtime), while a
// `migrate-user` of a local vault runs beside it and is killed at the same moment. After each
// kill: accounts.sqlite3 and the bot task database pass PRAGMA integrity_check; every home in
// "users" has its row and every row its home (a row whose home still waits in "pending" is moved
// into place, and every pending home without a row reported, by the restarted server on its
// standard error); every record of every home reads, and every acknowledged write is there; the
// blob is a whole envelope that was sent, no older than the last acknowledged one, and so is the
// previous one kept beside it; every upload target is whole and no partial file became one; the
// restarted server serves every tenant, an acknowledged token issue signs in while an
// acknowledged revoke does not, and every acknowledged task is found. A few rounds by default;
// TSL_CRASH_ROUNDS sets more (the long form runs 200).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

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

#include "tessalin/accounts/accounts.hpp"
#include "tessalin/bots/bots.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/sqlite.hpp"
#include "tessalin/store/store.hpp"
#include "tessalin/web/remote_auth.hpp"
#include "tests/bots/fake_runtime.hpp"
#include "tests/support/https_rig.hpp"
#include "tests/support/support.hpp"
#include "tests/web/web_client.hpp"

namespace tessalin {
namespace {

using namespace testing;

const std::string PASSWORD = "correct horse battery";
const std::string START = "TSL central API: ";
const std::string NAMESPACE(32, 'c');
constexpr std::size_t CHUNK = 8192;
constexpr int CHUNKS = 3;
const std::string RUNTIME_KEY = "crash-runtime-key-0123456789";
namespace crypto = platform::crypto;

struct Tenant {
  std::string name;
  std::string session;           // empty for a migrated user until it signs in
  std::set<std::string> titles;  // acknowledged record writes
  int registered = -1;           // the round of its registration; -1 for the first three
  std::size_t migrated_records = 0;  // for a migrated user: the records its summary counted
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
  std::vector<std::string> revoked;       // acknowledged as revoked, in order
  std::set<std::string> tasks;            // bob's bot tasks acknowledged as submitted
  std::map<std::string, std::string> uploads;  // carol's upload names -> their whole bytes
  std::set<std::string> uploaded;         // of those, the ones whose last chunk was acknowledged
  std::vector<std::string> blobs;         // carol's blobs in the order they were sent
  std::size_t blob_acknowledged = 0;      // how many of them: the last acknowledged one + 1
  std::size_t migrations = 0, kills_mid_migration = 0, placed = 0;
  std::set<std::string> unfinished;       // pending homes without a row that a restart reported
};

// A blob of the credential vault file's shape whose ciphertext names it.
std::string envelope(const std::string& tag) {
  return platform::json::line(Json{{"version", 1},
                                   {"salt", crypto::base64_encode(std::string(32, 's'))},
                                   {"nonce", crypto::base64_encode(std::string(12, 'n'))},
                                   {"ciphertext", crypto::base64_encode("ciphertext of the blob " + tag)}});
}

// The bytes of one upload: CHUNKS chunks, different for every name.
std::string upload_bytes(const std::string& name) {
  std::string bytes;
  std::string seed = crypto::sha256_hex(name);
  while (bytes.size() < CHUNK * CHUNKS) {
    seed = crypto::sha256_hex(seed);
    bytes += seed;
  }
  bytes.resize(CHUNK * CHUNKS);
  return bytes;
}

std::string uid_of_name(const std::filesystem::path& root, const std::string& name) {
  platform::sqlite::Database db(root / "accounts.sqlite3", std::chrono::milliseconds(5000));
  platform::sqlite::Statement row(db, "SELECT id FROM users WHERE username=?");
  row.bind(1, name);
  return row.step() ? row.text(0) : "";
}

// `tessalin migrate-user` of one source; killed at `deadline` when it still runs. The exit code,
// or 128 + the signal.
int migrate(const std::filesystem::path& source, const std::filesystem::path& root,
            std::chrono::steady_clock::time_point deadline) {
  std::vector<std::string> words = {TSL_BINARY, "migrate-user", "--source", source.string(),
                                    "--data-root", root.string()};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, TSL_BINARY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);  // not reaped yet, so the pid is still this child's
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// One request; a connection the killed server dropped is status 0.
HttpAnswer attempt(const HttpCall& call) {
  try {
    return http(call);
  } catch (const std::runtime_error&) {
    return HttpAnswer{};
  }
}

HttpAnswer post(unsigned short port, const std::string& path, const Json& body,
                const std::string& session = "", const std::string& method = "POST") {
  std::vector<std::string> headers = {"Content-Type: application/json"};
  if (!session.empty()) headers.push_back("Authorization: Bearer " + session);
  return attempt({method, "http://127.0.0.1:" + std::to_string(port) + path, headers,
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

// What a restart must report: the pending homes with a row (moved into place) and without.
struct Pending {
  std::set<std::string> with_row, without_row;
};

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(folder)) return names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  return names;
}

void integrity(const std::filesystem::path& file) {
  platform::sqlite::Database db(file, std::chrono::milliseconds(5000));
  platform::sqlite::Statement check(db, "PRAGMA integrity_check");
  ASSERT_TRUE(check.step());
  EXPECT_EQ(check.text(0), "ok") << file;
}

// The database, the homes, the records, the blob, the uploads and the task database after a kill.
Pending check_at_rest(const std::filesystem::path& root, Ledger& ledger, int round,
                      bool every_tenant) {
  SCOPED_TRACE("after kill " + std::to_string(round));
  Pending pending;
  std::map<std::string, std::string> users;  // uid -> name
  integrity(root / "accounts.sqlite3");
  {
    platform::sqlite::Database db(root / "accounts.sqlite3", std::chrono::milliseconds(5000));
    platform::sqlite::Statement rows(db, "SELECT id, username FROM users");
    while (rows.step()) users[rows.text(0)] = rows.text(1);
  }
  const std::vector<std::string> listed = names_in(root / "users");
  const std::set<std::string> homes(listed.begin(), listed.end());
  for (const std::string& name : names_in(root / "pending"))
    (users.count(name) ? pending.with_row : pending.without_row).insert(name);
  std::map<std::string, std::string> uid_of;
  for (const auto& [uid, name] : users) {
    // A row's home is in "users", or still in "pending" when the kill came between the two.
    EXPECT_TRUE(homes.count(uid) == 1 || pending.with_row.count(uid) == 1)
        << "no home for " << name;
    EXPECT_FALSE(homes.count(uid) == 1 && pending.with_row.count(uid) == 1) << name;
    uid_of[name] = uid;
  }
  for (const std::string& home : homes)
    EXPECT_EQ(users.count(home), 1U) << "a home without a row: " << home;

  std::lock_guard<std::mutex> guard(ledger.lock);
  for (const auto& [name, tenant] : ledger.tenants) {
    if (uid_of.count(name) != 1) {
      ADD_FAILURE() << "acknowledged registration of " << name << " lost";
      continue;
    }
    if (!every_tenant && !checked_now(tenant, round)) continue;
    const std::string uid = uid_of[name];
    const auto home = homes.count(uid) ? root / "users" / uid : root / "pending" / uid;
    Store store(home / "vault");
    std::set<std::string> titles;
    std::size_t records = 0;
    for (const Json& record : store.all_records()) {
      const Json again = store.read(record.at("id"));
      EXPECT_EQ(again.at("revision"), record.at("revision"));
      titles.insert(record.value("title", std::string()));
      ++records;
    }
    for (const std::string& title : tenant.titles)
      EXPECT_EQ(titles.count(title), 1U) << name << " lost the acknowledged record " << title;
    if (tenant.migrated_records > 0) {
      EXPECT_GE(records, tenant.migrated_records) << name << " lost migrated records";
    }
  }

  // Carol's blob and the previous one kept beside it: whole envelopes that were sent, the current
  // one no older than the last acknowledged.
  const auto carol = root / "users" / uid_of.at("carol") / "vault";
  auto index_of = [&](const std::filesystem::path& file) -> long {
    if (!std::filesystem::exists(file)) return -1;
    const std::string bytes = testing::read_bytes(file);
    for (std::size_t i = 0; i < ledger.blobs.size(); ++i)
      if (ledger.blobs[i] == bytes) return static_cast<long>(i);
    ADD_FAILURE() << file << " is not a blob that was sent: " << bytes.substr(0, 200);
    return -2;
  };
  const long current = index_of(carol / ".secure-vault.enc");
  if (ledger.blob_acknowledged > 0) {
    EXPECT_GE(current + 1, static_cast<long>(ledger.blob_acknowledged));
  }
  // The previous generation is taken before the rename, so a kill between the two leaves it
  // equal to the current blob; it is never newer.
  const long previous = index_of(carol / ".secure-vault.previous");
  if (previous >= 0) {
    EXPECT_LE(previous, current);
  }

  // Carol's uploads: every target is whole, and every acknowledged one is there.
  const auto inbox = root / "users" / uid_of.at("carol") / "exchange" / "inbox" / NAMESPACE;
  std::set<std::string> targets;
  for (const std::string& name : names_in(inbox)) {
    if (name.ends_with(".upload") || name.starts_with(".tmp-")) continue;  // partial files
    targets.insert(name);
    auto known = ledger.uploads.find(name);
    if (known == ledger.uploads.end()) {
      ADD_FAILURE() << "an unknown file in the inbox: " << name;
      continue;
    }
    EXPECT_EQ(testing::read_bytes(inbox / name), known->second) << name << " is not whole";
  }
  for (const std::string& name : ledger.uploaded)
    EXPECT_EQ(targets.count(name), 1U) << "the acknowledged upload " << name << " is missing";

  const auto tasks = root / "users" / uid_of.at("bob") / "vault" / ".bots" / "tasks.sqlite3";
  if (std::filesystem::exists(tasks)) integrity(tasks);
  return pending;
}

TEST(CentralCrash, KilledServersLeaveASoundDatabaseEveryAcknowledgedWriteAndServeEveryTenant) {
  const char* configured = std::getenv("TSL_CRASH_ROUNDS");
  const int rounds = configured ? std::atoi(configured) : 3;
  const unsigned seed = std::random_device{}();
  std::printf("seed %u, %d rounds\n", seed, rounds);
  std::mt19937 random(seed);

  TempDir dir;
  const auto root = dir / "data";
  const auto log = dir / "server.log";
  testing::FakeRuntime runtime;
  Ledger ledger;
  for (const std::string name : {"alice", "bob", "carol"}) {
    Outcome made = run_tessalin({"server-user", name, "--data-root", root.string(),
                                 "--password-stdin"},
                                platform::json::line(Json(PASSWORD)));
    ASSERT_EQ(made.status, 0) << made.err;
  }
  // Bob's bot, on the fake runtime, as an operator configures it.
  const auto bob_vault = root / "users" / uid_of_name(root, "bob") / "vault";
  testing::write_private(bob_vault / "runtime.key", RUNTIME_KEY + "\n");
  testing::write_private(bob_vault / BOT_RUNTIMES_FILE,
                         platform::json::line(Json::array({Json{{"id", "crash-bot"},
                                                                {"name", "Crash bot"},
                                                                {"url", runtime.url()},
                                                                {"key_file", "runtime.key"}}})));
  // The local vault that each round migrates under a new owner name.
  const auto model_vault = dir / "model vault";
  std::size_t model_records = 0;
  {
    Store store(model_vault);
    Accounts(store).bootstrap_owner("model", PASSWORD);
    for (int i = 0; i < 30; ++i)
      store.ingest("Local note " + std::to_string(i), std::string(2000, 'x'), "local");
    model_records = store.all_records().size();
  }
  const unsigned short port = free_port();
  {
    auto server = start(root, port, log);
    for (const std::string name : {"alice", "bob", "carol"}) {
      HttpAnswer signed_in = post(port, "/api/auth/login", {{"username", name},
                                                            {"password", PASSWORD}});
      ASSERT_EQ(signed_in.status, 200) << signed_in.body;
      ledger.tenants[name] = Tenant{name, session_of(signed_in), {}};
    }
    EXPECT_EQ(server->stop(SIGTERM), 0);
  }

  std::size_t acknowledged = 0;
  Pending pending;
  for (int round = 0; round < rounds; ++round) {
    auto server = start(root, port, log);
    SCOPED_TRACE("round " + std::to_string(round));
    // Before serving, the server reported what the last kill left: a pending home with its row
    // moved into place, every pending home without a row left and named.
    {
      const std::string report = testing::read_bytes(log);
      for (const std::string& uid : pending.with_row) {
        EXPECT_NE(report.find("(" + uid + ") had stopped after its account row was written; its "
                              "home was moved into place: " + (root / "users" / uid).string()),
                  std::string::npos) << report;
        EXPECT_TRUE(std::filesystem::is_directory(root / "users" / uid));
        ++ledger.placed;
      }
      for (const std::string& uid : pending.without_row) {
        EXPECT_NE(report.find("an unfinished registration or migration without an account row, "
                              "left in place: " + (root / "pending" / uid).string()),
                  std::string::npos) << report;
        ledger.unfinished.insert(uid);
      }
      EXPECT_EQ(report.find("has no home folder"), std::string::npos) << report;
      EXPECT_EQ(report.find("without an account row, left in place (nobody"), std::string::npos)
          << report;
    }
    // The restarted server serves every tenant it was told of, and knows its tokens and tasks.
    {
      std::lock_guard<std::mutex> guard(ledger.lock);
      for (auto& [name, tenant] : ledger.tenants) {
        if (!checked_now(tenant, round)) continue;
        if (tenant.session.empty()) {
          HttpAnswer signed_in = post(port, "/api/auth/login", {{"username", name},
                                                                {"password", PASSWORD}});
          ASSERT_EQ(signed_in.status, 200) << name << ": " << signed_in.body;
          tenant.session = session_of(signed_in);
        }
        HttpAnswer listed = get(port, "/api/records", tenant.session);
        ASSERT_EQ(listed.status, 200) << name << ": " << listed.body;
      }
      for (const std::string& token : ledger.issued)
        EXPECT_EQ(get(port, "/api/auth/status", token).json().at("authenticated"), true);
      // The revokes of the last rounds (the first ones were checked when they were recent).
      const std::size_t from = ledger.revoked.size() > 60 ? ledger.revoked.size() - 60 : 0;
      for (std::size_t i = from; i < ledger.revoked.size(); ++i)
        EXPECT_EQ(get(port, "/api/auth/status", ledger.revoked[i]).json().at("authenticated"),
                  false);
      for (const std::string& task : ledger.tasks) {
        if (round % 20 != 0 && round + 1 != rounds && ledger.tasks.size() > 20) break;
        const HttpAnswer found = get(port, "/api/bots/tasks/" + task,
                                     ledger.tenants.at("bob").session);
        EXPECT_EQ(found.status, 200) << task << ": " << found.body;
      }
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
    std::string blob_revision;
    {
      const HttpAnswer blob = get(port, "/api/secure-blob", ledger.tenants.at("carol").session);
      ASSERT_EQ(blob.status, 200) << blob.body;
      blob_revision = blob.json().at("revision").get<std::string>();
    }

    const int delay = std::uniform_int_distribution<int>(50, 1500)(random);
    const auto kill_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
    const int migration_start = std::uniform_int_distribution<int>(0, delay)(random);
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    // Records over the browser API and the tool route, one writer per tenant.
    for (const std::string name : {"alice", "bob", "carol"}) {
      clients.emplace_back([&, name] {
        const std::string session = ledger.tenants.at(name).session;
        // Paced, so that a long run's vaults (read whole after every kill) stay small.
        for (int i = 0; !stop && i < 1000; ++i) {
          if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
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
          ledger.revoked.push_back(token);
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
    // Bob's bot tasks.
    clients.emplace_back([&] {
      const std::string session = ledger.tenants.at("bob").session;
      for (int i = 0; !stop && i < 200; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string id = crypto::uuid4();
        HttpAnswer made = post(port, "/api/bots/crash-bot/tasks",
                               {{"id", id}, {"input", "task " + std::to_string(i)}}, session);
        if (made.status == 200) {
          std::lock_guard<std::mutex> guard(ledger.lock);
          ledger.tasks.insert(id);
        } else if (made.status != 0) {
          ADD_FAILURE() << "task: " << made.status << " " << made.body;
        }
      }
    });
    // Carol's blob, replaced by compare-and-set one after the other.
    clients.emplace_back([&, revision = blob_revision]() mutable {
      const std::string session = ledger.tenants.at("carol").session;
      for (int i = 0; !stop && i < 1000; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::string blob = envelope("r" + std::to_string(round) + "-" + std::to_string(i));
        std::size_t index = 0;
        {
          std::lock_guard<std::mutex> guard(ledger.lock);
          index = ledger.blobs.size();
          ledger.blobs.push_back(blob);
        }
        HttpAnswer put = post(port, "/api/secure-blob",
                              {{"revision", revision}, {"data_base64", crypto::base64_encode(blob)}},
                              session, "PUT");
        if (put.status == 0) break;  // the kill: the next round reads the revision again
        ASSERT_EQ(put.status, 200) << put.body;
        revision = put.json().at("revision").get<std::string>();
        EXPECT_EQ(revision, crypto::sha256_hex(blob));
        std::lock_guard<std::mutex> guard(ledger.lock);
        ledger.blob_acknowledged = index + 1;
      }
    });
    // Carol's chunked uploads, each of its own name.
    clients.emplace_back([&] {
      const std::string session = ledger.tenants.at("carol").session;
      // At most ten a round, so that a long run keeps its data root small.
      for (int i = 0; !stop && i < 10; ++i) {
        const std::string name = "f" + std::to_string(round) + "-" + std::to_string(i) + ".bin";
        const std::string bytes = upload_bytes(name);
        {
          std::lock_guard<std::mutex> guard(ledger.lock);
          ledger.uploads[name] = bytes;
        }
        const std::string id = crypto::hex(crypto::random_bytes(16));
        bool whole = true;
        for (int c = 0; c < CHUNKS && whole; ++c) {
          HttpAnswer sent = post(
              port, "/api/transfer/upload",
              {{"namespace", NAMESPACE}, {"name", name}, {"upload_id", id},
               {"offset", c * CHUNK}, {"total", bytes.size()},
               {"sha256", crypto::sha256_hex(bytes)},
               {"data_base64", crypto::base64_encode(bytes.substr(c * CHUNK, CHUNK))}},
              session);
          if (sent.status != 200) {
            if (sent.status != 0) ADD_FAILURE() << name << ": " << sent.status << " " << sent.body;
            whole = false;
          }
        }
        if (!whole) break;
        std::lock_guard<std::mutex> guard(ledger.lock);
        ledger.uploaded.insert(name);
      }
    });
    // A migration of a local vault beside the server, killed with it when it still runs.
    clients.emplace_back([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(migration_start));
      const std::string name = "mig" + std::to_string(round);
      const auto source = dir / "sources" / name;
      std::filesystem::create_directories(source.parent_path());
      std::filesystem::copy(model_vault, source, std::filesystem::copy_options::recursive);
      Json owner = platform::json::parse(testing::read_bytes(source / ".auth" / "owner.json"));
      owner["username"] = name;
      testing::write_bytes(source / ".auth" / "owner.json", platform::json::line(owner));
      const int status = migrate(source, root, kill_at);
      std::lock_guard<std::mutex> guard(ledger.lock);
      if (status == 0) {
        ledger.tenants[name] = Tenant{name, "", {}, round, model_records};
        ++ledger.migrations;
      } else {
        EXPECT_EQ(status, 128 + SIGKILL);
        ++ledger.kills_mid_migration;
      }
      std::filesystem::remove_all(source);
    });

    std::this_thread::sleep_until(kill_at);
    EXPECT_EQ(server->stop(SIGKILL), 128 + SIGKILL);
    stop = true;
    for (std::thread& client : clients) client.join();
    server.reset();
    pending = check_at_rest(root, ledger, round, round + 1 == rounds);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // A last restart reports what the last kill left and serves every tenant again.
  auto server = start(root, port, log);
  for (const std::string& uid : pending.with_row)
    EXPECT_TRUE(std::filesystem::is_directory(root / "users" / uid));
  for (auto& [name, tenant] : ledger.tenants) {
    if (tenant.session.empty()) {
      HttpAnswer signed_in = post(port, "/api/auth/login", {{"username", name},
                                                            {"password", PASSWORD}});
      ASSERT_EQ(signed_in.status, 200) << name << ": " << signed_in.body;
      tenant.session = session_of(signed_in);
    }
    EXPECT_EQ(get(port, "/api/records", tenant.session).status, 200) << name;
  }
  for (const std::string& task : ledger.tasks)
    EXPECT_EQ(get(port, "/api/bots/tasks/" + task, ledger.tenants.at("bob").session).status, 200);
  EXPECT_EQ(server->stop(SIGTERM), 0);
  std::printf("%d kills, %zu tenants (%zu migrated, %zu migrations killed), %zu acknowledged "
              "record writes, %zu live and %zu revoked tokens, %zu tasks, %zu blobs (%zu "
              "acknowledged), %zu uploads (%zu whole), %zu pending homes with a row placed and %zu "
              "without one reported\n",
              rounds, ledger.tenants.size(), ledger.migrations, ledger.kills_mid_migration,
              acknowledged, ledger.issued.size(), ledger.revoked.size(), ledger.tasks.size(),
              ledger.blobs.size(), ledger.blob_acknowledged, ledger.uploads.size(),
              ledger.uploaded.size(), ledger.placed, ledger.unfinished.size());
}

}  // namespace
}  // namespace tessalin
