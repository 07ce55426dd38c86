// The tenant registry on a real data root: schema and modes, registration, sign-in and its
// throttle on a fake clock, the token cap, authentication, migration of a real local vault, and
// the orders that keep a live server serving while users are made and vaults migrated.

#include "tessalin/central/tenants.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tessalin/accounts/accounts.hpp"
#include "tessalin/api/api.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/sqlite.hpp"
#include "tessalin/secure/secure_vault.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/child.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

namespace sql = platform::sqlite;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
// Thirteen characters, so it passes the eight-character minimum that registration checks. The
// command-line tests put it between double quotes before sending it to standard input, so it must
// hold nothing that needs escaping there.
const std::string PASSWORD = "correct horse";

// Looks at the path itself, because lstat does not follow links. A missing path gives 0, which no
// expected mode here equals, so an absent file fails the comparison. The mask 07777 keeps the
// setuid, setgid and sticky bits too, so an exact comparison with 0700 also fails if one of those
// is set.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A clock the test moves by hand.
struct FakeClock {
  // Wall time decides when tokens expire; the throttle must ignore it. Both counters are atomic
  // because a registry may read them on other threads while a test moves them.
  std::atomic<double> wall{1800000000.0};
  std::atomic<long long> steady_seconds{1000};
  // Both functions capture this object by pointer, so it must outlive each registry that uses
  // them. In the fixture it is a member and the registries are locals of the test body, which are
  // destroyed first.
  TenantClock clock() {
    return {[this] { return Clock::time_point(seconds(steady_seconds.load())); },
            [this] { return wall.load(); }};
  }
};

// A registry storage that counts the operations that reach it.
class CountingRegistry : public Registry {
 public:
  // Opening the storage is not counted, as only the overridden operations add to the counter. Each
  // of them adds before it forwards, so a call that throws is counted as well.
  explicit CountingRegistry(std::filesystem::path file) : inner_(std::move(file)) {}
  std::atomic<int> calls{0};
  std::optional<UserRow> find_user(const std::string& name) override {
    ++calls;
    return inner_.find_user(name);
  }
  std::optional<UserRow> find_user_id(const std::string& uid) override {
    ++calls;
    return inner_.find_user_id(uid);
  }
  std::vector<UserRow> list_users() override {
    ++calls;
    return inner_.list_users();
  }
  bool insert_user(const UserRow& user) override {
    ++calls;
    return inner_.insert_user(user);
  }
  Issued insert_token(const TokenRow& row, double now, std::size_t cap, bool evict) override {
    ++calls;
    return inner_.insert_token(row, now, cap, evict);
  }
  std::optional<TokenRow> find_token(const std::string& hash, double now) override {
    ++calls;
    return inner_.find_token(hash, now);
  }
  std::vector<TokenRow> list_tokens(const std::string& uid) override {
    ++calls;
    return inner_.list_tokens(uid);
  }
  bool delete_token(const std::string& uid, const std::string& hash) override {
    ++calls;
    return inner_.delete_token(uid, hash);
  }
  std::size_t count_tokens(const std::string& uid) override {
    ++calls;
    return inner_.count_tokens(uid);
  }
  bool insert_code(const DesktopCodeRow& row, double now, std::size_t max) override {
    ++calls;
    return inner_.insert_code(row, now, max);
  }
  std::optional<DesktopCodeRow> find_code(const std::string& hash, double now) override {
    ++calls;
    return inner_.find_code(hash, now);
  }
  // The check goes through untouched and is run by the inner storage, which decides whether the
  // row is deleted afterwards.
  std::optional<DesktopCodeRow> take_code(
      const std::string& hash, double now,
      const std::function<void(const DesktopCodeRow&)>& check) override {
    ++calls;
    return inner_.take_code(hash, now, check);
  }

 private:
  SqliteRegistry inner_;
};

class TenantsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Built from the temporary folder, so it must stay declared after it: members are initialised in
  // declaration order. Neither the root nor its parent folder exists yet when a test begins.
  std::filesystem::path root = dir / "data" / "root";
  FakeClock fake;

  // Each call makes a new registry over the same root, with the same fake clock. Two registries
  // from here therefore share the files and the time but no cached contexts, which some tests use
  // to start from a registry that knows its users only from disk. The hook is called with the name
  // of a stage, such as insert_user or copy, and lets a test act in the middle of an operation.
  std::unique_ptr<Tenants> open(std::function<void(std::string_view)> hook = {}) {
    TenantsOptions options;
    options.clock = fake.clock();
    options.warm = false;
    options.hook = std::move(hook);
    return std::make_unique<Tenants>(root, std::move(options));
  }

  // Reads through a connection of its own and not through the registry under test, so it sees only
  // rows that were committed. The rows come sorted by name, which makes the first one predictable
  // when a test has several users.
  std::vector<UserRow> users() {
    sql::Database connection(root / "accounts.sqlite3", std::chrono::milliseconds(15000));
    sql::Statement select(connection, "SELECT id,username FROM users ORDER BY username");
    std::vector<UserRow> rows;
    while (select.step()) rows.push_back({select.text(0), select.text(1)});
    return rows;
  }

  // The users folder need not exist when no registration got far enough to make it, and that
  // counts as no homes.
  std::vector<std::string> homes() {
    if (!std::filesystem::exists(root / "users")) return {};
    return testing::entries(root / "users");
  }
};

// ---- The data root and the database ----

TEST_F(TenantsTest, TheSchemaIsExactlyTheScriptInWalMode) {
  auto tenants = open();
  sql::Database connection(root / "accounts.sqlite3", std::chrono::milliseconds(15000));
  sql::Statement mode(connection, "PRAGMA journal_mode");
  ASSERT_TRUE(mode.step());
  EXPECT_EQ(mode.text(0), "wal");
  std::vector<std::string> stored;
  // SQLite makes indexes of its own for PRIMARY KEY and UNIQUE columns and stores no text for
  // them, so the NULL filter leaves only what the script created. Ordering by rowid gives the
  // order of creation.
  sql::Statement select(connection, 
      "SELECT sql FROM sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
  while (select.step()) stored.push_back(select.text(0));
  const std::vector<std::string> expected = {
      "CREATE TABLE users(id TEXT PRIMARY KEY,username TEXT UNIQUE NOT NULL)",
      "CREATE TABLE tokens(hash TEXT PRIMARY KEY,user_id TEXT NOT NULL,epoch TEXT NOT "
      "NULL,expires REAL NOT NULL,kind TEXT NOT NULL,label TEXT NOT NULL,tools TEXT NOT NULL)",
      "CREATE INDEX token_user ON tokens(user_id)",
      "CREATE TABLE desktop_codes(hash TEXT PRIMARY KEY,user_id TEXT NOT NULL,epoch TEXT NOT "
      "NULL,challenge TEXT NOT NULL,redirect TEXT NOT NULL,expires REAL NOT NULL)"};
  EXPECT_EQ(stored, expected);
  // The script as run: the pragma, then the same statements with IF NOT EXISTS.
  ASSERT_EQ(SqliteRegistry::SCHEMA().size(), 5u);
  EXPECT_EQ(SqliteRegistry::SCHEMA()[0], "PRAGMA journal_mode=WAL;");
  for (std::size_t i = 0; i < expected.size(); ++i) {
    std::string statement = SqliteRegistry::SCHEMA()[i + 1];
    // The phrase with its trailing blank is 14 characters long. If a statement lacked it, find
    // would return npos and erase would throw, so the test would fail and not pass by accident.
    statement.erase(statement.find("IF NOT EXISTS "), 14);
    EXPECT_EQ(statement, expected[i] + ";");
  }
  // A second registry over the same root keeps what is there.
  tenants->create_user("alice", PASSWORD);
  // The first registry is still open here, so the script runs again on a live database that holds
  // a row.
  auto again = open();
  EXPECT_EQ(users().size(), 1u);
}

TEST_F(TenantsTest, TheRootFoldersAndDatabaseFilesArePrivate) {
  // The root is made beforehand with mode 0755 to show that opening a registry tightens a folder
  // that already exists, and does not only set the mode on one it makes.
  std::filesystem::create_directories(root);
  std::filesystem::permissions(root, std::filesystem::perms(0755));
  auto tenants = open();
  EXPECT_EQ(tenants->root(), std::filesystem::canonical(root));
  EXPECT_EQ(mode_of(root), 0700u);
  EXPECT_EQ(mode_of(root / "accounts.sqlite3"), 0600u);
  // While a connection is open the WAL side files exist; SQLite made them 0600 as well.
  sql::Database held(root / "accounts.sqlite3", std::chrono::milliseconds(15000));
  // The transaction stays open and uncommitted while the modes are read, so the side files cannot
  // be cleaned away in between.
  sql::Transaction write(held);
  held.exec("INSERT INTO users(id,username) VALUES('x','side-files')");
  EXPECT_EQ(mode_of(root / "accounts.sqlite3-wal"), 0600u);
  EXPECT_EQ(mode_of(root / "accounts.sqlite3-shm"), 0600u);

  // A new data root is made with its parents.
  TenantsOptions options;
  options.warm = false;
  Tenants deep(dir / "a" / "b" / "c", std::move(options));
  EXPECT_EQ(mode_of(dir / "a" / "b" / "c"), 0700u);
}

TEST_F(TenantsTest, TheDatabaseFileMustNotBeALink) {
  std::filesystem::create_directories(root);
  // The target is an empty file, which SQLite would accept as a new database. The refusal must
  // therefore come from the link and not from what it points to.
  testing::write_bytes(dir / "elsewhere", "");
  std::filesystem::create_symlink(dir / "elsewhere", root / "accounts.sqlite3");
  EXPECT_THROW_KIND(open(), IoFailure, "Unsafe account database");
}

TEST_F(TenantsTest, HomeChecksTheUid) {
  auto tenants = open();
  const std::string good(32, 'a');
  EXPECT_EQ(tenants->home(good), tenants->root() / "users" / good);
  // Asking for a home only works out its path; nothing is created until a context is built.
  EXPECT_FALSE(std::filesystem::exists(tenants->home(good)));
  // A uid is 32 lowercase hexadecimal digits. The two path cases are padded to that length, 30 + 2
  // and 3 + 29, so a length check alone would let them through and only the check of each
  // character stops them. The case ending in g does the same for a letter just past f.
  for (const std::string& bad : {std::string(31, 'a'), std::string(33, 'a'), std::string(32, 'A'),
                                 std::string(30, 'a') + "..", std::string("../") + std::string(29, 'a'),
                                 std::string(31, 'a') + "g", std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW_KIND(tenants->home(bad), PermissionDenied, "Invalid user");
    EXPECT_THROW_KIND(tenants->context(bad), PermissionDenied, "Invalid user");
  }
  std::filesystem::create_directories(root / "users");
  // The same uid was accepted a few lines earlier, so the storage is examined on each call and not
  // only the first time. The link leads to a real folder, which shows that a usable target does
  // not make it acceptable.
  std::filesystem::create_directory_symlink(dir.path(), root / "users" / good);
  EXPECT_THROW_KIND(tenants->home(good), PermissionDenied, "Unsafe user storage");
}

TEST_F(TenantsTest, AContextIsBuiltOnceWithItsPrivateExchangeFolders) {
  auto tenants = open();
  Json user = tenants->create_user("alice", PASSWORD);
  const std::string uid = users().at(0).id;
  auto tenant = tenants->context(uid);
  // The same pointer comes back, so callers share one context, and with it one store, for a
  // tenant.
  EXPECT_EQ(tenants->context(uid).get(), tenant.get());
  EXPECT_EQ(tenant->uid, uid);
  EXPECT_EQ(tenant->home, tenants->root() / "users" / uid);
  EXPECT_TRUE(tenant->store->remote_user);
  EXPECT_EQ(tenant->store->root(), tenant->home / "vault");
  EXPECT_EQ(mode_of(root / "users"), 0700u);
  EXPECT_EQ(mode_of(tenant->home), 0700u);
  for (const char* name : {"inbox", "outbox", "restores"})
    EXPECT_EQ(mode_of(tenant->home / "exchange" / name), 0700u) << name;
  EXPECT_EQ(tenant->context().accounts._read()["username"], "alice");
  // What create_user returns is compared with the account record in the tenant's own vault, while
  // the uid used for the folder is the id of the row in the central database.
  EXPECT_EQ(user["id"], tenant->context().accounts._read()["id"]);
}

// ---- Registration ----

TEST_F(TenantsTest, RegistrationRefusalsLeaveNothing) {
  auto tenants = open();
  // Name and password are JSON values and not strings, so the table can also hold a value of the
  // wrong type, such as the number 42.
  struct Case {
    const char* what;
    Json name;
    Json password;
    const char* message;
  };
  const std::vector<Case> invalid = {
      {"empty name", "", PASSWORD, "Invalid username"},
      {"blank inside", "al ice", PASSWORD, "Invalid username"},
      {"65 characters", std::string(65, 'a'), PASSWORD, "Invalid username"},
      {"not text", 42, PASSWORD, "Invalid username"},
      {"non-ASCII", "alicé", PASSWORD, "Invalid username"},
      {"slash", "a/b", PASSWORD, "Invalid username"},
      {"short password", "bob", "short", "Use at least eight characters for the account password"},
  };
  // The state is checked after each refusal and not once at the end, so a leftover is reported
  // under the case that caused it. The cached contexts count as well: one left behind would point
  // to a home that is gone.
  for (const Case& c : invalid) {
    SCOPED_TRACE(c.what);
    EXPECT_THROW_KIND(tenants->create_user(c.name, c.password), InvalidRequest, c.message);
    EXPECT_TRUE(users().empty());
    EXPECT_TRUE(homes().empty());
    EXPECT_EQ(tenants->cached_contexts(), 0u);
  }
  // 64 characters and every permitted character pass.
  EXPECT_EQ(tenants->create_user(std::string(64, 'z'), PASSWORD)["username"], std::string(64, 'z'));
  // Letters, digits, a dot, an underscore and a hyphen are accepted, and the name is stored in
  // lower case.
  EXPECT_EQ(tenants->create_user("A.b_c-9", PASSWORD)["username"], "a.b_c-9");
  EXPECT_EQ(users().size(), 2u);
  EXPECT_EQ(homes().size(), 2u);
}

TEST_F(TenantsTest, ANameIsTakenWhateverItsCase) {
  auto tenants = open();
  Json alice = tenants->create_user("Alice", PASSWORD);
  EXPECT_EQ(alice["username"], "alice");
  for (const char* name : {"alice", "ALICE"}) {
    SCOPED_TRACE(name);
    // The message does not say that the name is taken, and the refusal adds neither a row nor a
    // home.
    EXPECT_THROW_KIND(tenants->create_user(name, PASSWORD), InvalidRequest,
                      "Account cannot be created");
  }
  EXPECT_EQ(users().size(), 1u);
  EXPECT_EQ(homes().size(), 1u);
  // Signing in in upper case reaches the same tenant.
  auto [token, view] = tenants->login("ALICE", PASSWORD, "10.0.0.1");
  EXPECT_EQ(view["id"], alice["id"]);
  EXPECT_EQ(tenants->authenticate(token).tenant->uid, users()[0].id);
}

TEST_F(TenantsTest, ANameTakenWhileTheAccountWasMadeRemovesTheNewHome) {
  // Declared before it is assigned because the hook refers to it. The hook first runs inside
  // create_user, when the pointer is already set.
  std::unique_ptr<Tenants> tenants;
  // The hook writes the row straight through db() and does not call create_user, which would reach
  // the same stage again. The competing row therefore has no home of its own, and that is why the
  // test can expect no homes at all afterwards.
  tenants = open([&](std::string_view stage) {
    // Another process registers the name between the check and the insert.
    if (stage == "insert_user") tenants->db().insert_user({std::string(32, 'f'), "carol"});
  });
  EXPECT_THROW_KIND(tenants->create_user("carol", PASSWORD), InvalidRequest,
                    "Account cannot be created");
  ASSERT_EQ(users().size(), 1u);
  EXPECT_EQ(users()[0].id, std::string(32, 'f'));
  EXPECT_TRUE(homes().empty());
  EXPECT_EQ(tenants->cached_contexts(), 0u);
}

TEST_F(TenantsTest, OpenRegistrationIsThrottledPerPeer) {
  auto tenants = open();
  // Refused attempts count too: they cost a vault and a hash just the same.
  for (int i = 0; i < Tenants::REGISTRATIONS_BEFORE_BLOCK; ++i) {
    SCOPED_TRACE(i);
    EXPECT_THROW_KIND(tenants->register_user("bad name", PASSWORD, "10.0.0.9"), InvalidRequest,
                      "Invalid username");
  }
  // The name is valid this time, so the refusal can only come from the throttle. A block is
  // checked before the account is made, as the empty user list confirms.
  EXPECT_THROW_KIND(tenants->register_user("dave", PASSWORD, "10.0.0.9"), PermissionDenied,
                    "Too many attempts; wait 30 seconds");
  EXPECT_TRUE(users().empty());
  // Another peer is not held back.
  EXPECT_EQ(tenants->register_user("erin", PASSWORD, "10.0.0.8")["username"], "erin");
  // One second more than the 30 in the message, so the block is over but the count of attempts is
  // still remembered.
  fake.steady_seconds += 31;
  EXPECT_EQ(tenants->register_user("dave", PASSWORD, "10.0.0.9")["username"], "dave");
  // Still counted: the next one within 30 seconds is refused again.
  EXPECT_THROW_KIND(tenants->register_user("frank", PASSWORD, "10.0.0.9"), PermissionDenied,
                    "Too many attempts; wait 30 seconds");
  // Ten quiet minutes forget the peer.
  fake.steady_seconds += 601;
  // Two registrations in a row must pass. Had the count survived, the first would be let through
  // because the block had run out, and the second would be refused, as frank was above.
  for (const char* name : {"frank", "grace"})
    EXPECT_EQ(tenants->register_user(name, PASSWORD, "10.0.0.9")["username"], name);
}

TEST_F(TenantsTest, HashSlotsBoundConcurrentHashes) {
  HashSlots slots(2);
  std::vector<std::thread> threads;
  std::atomic<int> inside{0}, most{0};
  // Eight threads compete for two slots, so six have to wait at first and the limit is really put
  // to the test.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      HashSlots::Slot slot(slots);
      const int now = ++inside;
      int seen = most.load();
      // Raises the recorded maximum without a lock. When another thread changed it first, the
      // exchange fails and loads the new value into seen, and the loop goes on only while this
      // thread's count is still larger. The weak form may also fail for no reason, which the loop
      // absorbs.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Holding the slot for a while makes the threads overlap. Without the pause they could run
      // one after another and the maximum might stay at 1.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // The count must go down before the slot is given back, which happens when the lambda ends.
      // In the other order the next thread could enter and be counted as a third.
      --inside;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(slots.busiest(), 2u);
}

// ---- Sign-in ----

TEST_F(TenantsTest, SignInRefusalsSayOnlySignInFailed) {
  auto tenants = open();
  tenants->create_user("alice", PASSWORD);
  // A baseline, since the test compares the growth of the counter. Of the three refusals that
  // follow, only the two for the unknown name add to it; the wrong password for alice is checked
  // against her real account.
  const std::size_t dummies = tenants->dummy_hashes();
  EXPECT_THROW_KIND(tenants->login("alice", "wrong password", "p1"), PermissionDenied,
                    "Sign in failed");
  // Each group of attempts uses a peer of its own, so failures of one group cannot block another.
  EXPECT_THROW_KIND(tenants->login("nobody", PASSWORD, "p2"), PermissionDenied, "Sign in failed");
  EXPECT_THROW_KIND(tenants->login("nobody", "", "p2"), PermissionDenied, "Sign in failed");
  // An unknown name costs a hash like a wrong password.
  EXPECT_EQ(tenants->dummy_hashes(), dummies + 2);
  // Values that are not text are refused without counting.
  for (int i = 0; i < 6; ++i) {
    EXPECT_THROW_KIND(tenants->login(nullptr, PASSWORD, "p3"), PermissionDenied,
                      "Sign in failed");
    EXPECT_THROW_KIND(tenants->login("alice", 12345678, "p3"), PermissionDenied,
                      "Sign in failed");
  }
  auto [token, view] = tenants->login("alice", PASSWORD, "p3");
  // Well-formed tokens have exactly this length; the test of malformed ones shows 42 and 44
  // characters being refused.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(view["username"], "alice");
  EXPECT_EQ(testing::keys(view), (std::vector<std::string>{"id", "username", "profile_record_id",
                                                           "created_at", "ownership"}));
  // The tenant vault keeps no session of a central sign-in.
  auto tenant = tenants->context(users()[0].id);
  // Two outcomes are fine: the file was never written, or it holds an empty object. Either way a
  // central sign-in left no session in the vault.
  const auto sessions = tenant->home / "vault" / ".auth" / "sessions.json";
  if (std::filesystem::exists(sessions)) {
    EXPECT_EQ(platform::json::parse(testing::read_bytes(sessions)), Json::object());
  }
}

TEST_F(TenantsTest, FiveFailuresBlockOnePeerAndNameForThirtySeconds) {
  auto tenants = open();
  tenants->create_user("alice", PASSWORD);
  for (int i = 0; i < 5; ++i)
    EXPECT_THROW_KIND(tenants->login("alice", "wrong password", "10.0.0.1"), PermissionDenied,
                      "Sign in failed");
  // The sixth attempt is refused even with the right password, and does not reach the hash.
  const std::size_t dummies = tenants->dummy_hashes();
  // The upper-case name meets the block earned by the lower-case one, so the throttle folds the
  // case before it looks up its record. Otherwise each spelling would give a peer five more
  // guesses.
  EXPECT_THROW_KIND(tenants->login("ALICE", PASSWORD, "10.0.0.1"), PermissionDenied,
                    "Too many attempts; wait 30 seconds");
  EXPECT_THROW_KIND(tenants->login("nobody", PASSWORD, "10.0.0.1"), PermissionDenied,
                    "Sign in failed");
  // The single added hash belongs to the unknown name, which was let through to the password
  // check. So the block covers this peer together with this name, and not the peer as a whole.
  EXPECT_EQ(tenants->dummy_hashes(), dummies + 1);
  // Others are not locked out: the same name from another peer, the tenant vault's own throttle
  // (five failures from any peer) does not count central sign-ins.
  EXPECT_NO_THROW(tenants->login("alice", PASSWORD, "10.0.0.2"));
  // The block runs on the monotonic clock: a wall clock set back or forward changes nothing.
  fake.wall = fake.wall + 3600;
  EXPECT_THROW_KIND(tenants->login("alice", PASSWORD, "10.0.0.1"), PermissionDenied,
                    "Too many attempts; wait 30 seconds");
  // The wall clock is now 3600 seconds behind where it began, after having been 3600 ahead.
  fake.wall = fake.wall - 7200;
  // Steady time is 29 seconds after the block began, still inside it. The next step adds 2, which
  // makes 31. The attempt refused at 29 seconds does not start the block anew, or the one at 31
  // seconds would be told to wait and not that the sign-in failed.
  fake.steady_seconds += 29;
  EXPECT_THROW_KIND(tenants->login("alice", PASSWORD, "10.0.0.1"), PermissionDenied,
                    "Too many attempts; wait 30 seconds");
  fake.steady_seconds += 2;
  // After 30 seconds a wrong password blocks again at once (the count stays).
  EXPECT_THROW_KIND(tenants->login("alice", "wrong password", "10.0.0.1"), PermissionDenied,
                    "Sign in failed");
  EXPECT_THROW_KIND(tenants->login("alice", PASSWORD, "10.0.0.1"), PermissionDenied,
                    "Too many attempts; wait 30 seconds");
  fake.steady_seconds += 31;
  // A right one succeeds and clears the record: the next failure does not block.
  EXPECT_NO_THROW(tenants->login("alice", PASSWORD, "10.0.0.1"));
  EXPECT_THROW_KIND(tenants->login("alice", "wrong password", "10.0.0.1"), PermissionDenied,
                    "Sign in failed");
  // Only one failure lies between the two successes. It would have blocked at once if the earlier
  // count had been kept, as it did after the first block ran out.
  EXPECT_NO_THROW(tenants->login("alice", PASSWORD, "10.0.0.1"));
}

// The same block on the real monotonic clock, once: 30 seconds of waiting, so only in the long
// form (TSL_LONG=1, ctest -L long).
TEST_F(TenantsTest, TheBlockLastsThirtyRealSeconds) {
  // Only the presence of the variable matters, so setting it to an empty string or to 0 also
  // selects the long form.
  if (std::getenv("TSL_LONG") == nullptr) GTEST_SKIP() << "the long form waits 30 seconds";
  // No clock is put into the options, so the registry runs on its default one.
  TenantsOptions options;
  options.warm = false;
  Tenants tenants(root, std::move(options));
  tenants.create_user("alice", PASSWORD);
  for (int i = 0; i < 5; ++i)
    EXPECT_THROW_KIND(tenants.login("alice", "wrong password", "10.0.0.1"), PermissionDenied,
                      "Sign in failed");
  // Taken after the fifth failure, so the block began no later than this moment. Waiting until 31
  // seconds after it is then sure to be past the end of the block.
  const auto blocked = std::chrono::steady_clock::now();
  // Leaves about two seconds for the refused sign-in to reach the throttle while the block still
  // holds, even on a slow machine.
  std::this_thread::sleep_for(seconds(28));
  EXPECT_THROW_KIND(tenants.login("alice", PASSWORD, "10.0.0.1"), PermissionDenied,
                    "Too many attempts; wait 30 seconds");
  // Waits until a fixed moment and does not sleep for a further three seconds, so the time spent
  // in the refused call is not added.
  std::this_thread::sleep_until(blocked + seconds(31));
  EXPECT_NO_THROW(tenants.login("alice", PASSWORD, "10.0.0.1"));
}

// ---- Tokens ----

TEST_F(TenantsTest, IssueStoresTheDigestAndTheScope) {
  auto tenants = open();
  tenants->create_user("alice", PASSWORD);
  auto tenant = tenants->context(users()[0].id);
  // Called with the tenant alone to pin down the defaults: a session labelled Desktop, open to
  // every tool and valid for 30 days.
  const std::string token = tenants->issue(*tenant);
  EXPECT_TRUE(well_formed_token(token));
  std::vector<TokenRow> rows = tenants->db().list_tokens(tenant->uid);
  ASSERT_EQ(rows.size(), 1u);
  // Only the digest is stored, so the token itself cannot be read back from the database. The
  // caller holds the one copy.
  EXPECT_EQ(rows[0].hash, digest(token));
  EXPECT_EQ(rows[0].kind, "session");
  EXPECT_EQ(rows[0].label, "Desktop");
  // 2592000 seconds are 30 days. The fake wall clock stands still during the test, so the sum is
  // exact.
  EXPECT_DOUBLE_EQ(rows[0].expires, fake.wall.load() + 2592000);
  // Without an explicit epoch the row takes the current one from the account record. The epoch e1
  // passed further down is stored as given.
  EXPECT_EQ(rows[0].epoch, tenant->context().accounts._read()["auth_epoch"]);
  // Every tool in registry order, written with ", " between the elements.
  std::string every = "[";
  // Builds the expected text by hand so that the spacing is checked too. With two tools named a
  // and b the string grows from [ to ["a" to ["a", "b", and the bracket is closed in the
  // comparison.
  for (const auto& [name, row] : TOOLS().items()) every += (every == "[" ? "\"" : ", \"") + name + "\"";
  EXPECT_EQ(rows[0].tools, every + "]");

  // Longer than the limit on purpose: of the 120 characters only the first 100 are stored.
  const std::string label(120, 'x');
  // The first five letters take two bytes each in UTF-8, which separates counting characters from
  // counting bytes. Cut to 100 characters, 95 of the y letters remain; a cut at 100 bytes would
  // leave 90.
  const std::string persian = "برچسب" + std::string(100, 'y');
  tenants->issue(*tenant, "mcp", label, Json::array({"search", "read"}), 7776000, "e1");
  tenants->issue(*tenant, "mcp", persian, Json::array(), 60);
  // Looking rows up by label avoids relying on the order in which they are listed. The three
  // labels in use are different, so no row hides another.
  std::map<std::string, TokenRow> by_label;
  for (const TokenRow& row : tenants->db().list_tokens(tenant->uid)) by_label[row.label] = row;
  ASSERT_TRUE(by_label.contains(std::string(100, 'x')));
  EXPECT_EQ(by_label[std::string(100, 'x')].tools, "[\"search\", \"read\"]");
  EXPECT_EQ(by_label[std::string(100, 'x')].epoch, "e1");
  const std::string cut_persian = "برچسب" + std::string(95, 'y');
  ASSERT_TRUE(by_label.contains(cut_persian));
  EXPECT_EQ(by_label[cut_persian].tools, "[]");

  // One unknown tool spoils the whole list, even beside a valid one. A bare string, a list holding
  // a number and an empty object are refused with the same message.
  for (const Json& scope : {Json::array({"search", "no_such_tool"}), Json("search"),
                            Json::array({1}), Json::object()}) {
    SCOPED_TRACE(scope.dump());
    EXPECT_THROW_KIND(tenants->issue(*tenant, "mcp", "x", scope), InvalidRequest,
                      "Unknown token tool scope");
  }
  // One default session and two MCP tokens; the four refused scopes stored nothing.
  EXPECT_EQ(tenants->db().count_tokens(tenant->uid), 3u);
}

TEST_F(TenantsTest, TheHundredTokenCapEvictsOnlySessionsAtSignIn) {
  auto tenants = open();
  tenants->create_user("alice", PASSWORD);
  tenants->create_user("bob", PASSWORD);
  auto alice = tenants->context(tenants->db().find_user("alice")->id);
  auto bob = tenants->context(tenants->db().find_user("bob")->id);
  // 98 MCP tokens, the first of which dies in 10 seconds, and two sessions.
  std::vector<std::string> mcp;
  mcp.push_back(tenants->issue(*alice, "mcp", "short", nullptr, 10));
  // Starts at 1 because the short-lived token above is the first of the 98.
  for (int i = 1; i < 98; ++i) mcp.push_back(tenants->issue(*alice, "mcp", "m", nullptr, 7776000));
  const std::string oldest_session = tenants->issue(*alice, "session", "s1");
  // Both sessions have the same lifetime, so without this second they would expire at the same
  // moment and neither would be the older one.
  fake.wall = fake.wall + 1;
  const std::string newer_session = tenants->issue(*alice, "session", "s2");
  EXPECT_EQ(tenants->db().count_tokens(alice->uid), 100u);
  // Another tenant's tokens do not count.
  EXPECT_NO_THROW(tenants->issue(*bob, "mcp"));

  // At the cap an MCP token is refused and nothing is stored.
  EXPECT_THROW_KIND(tenants->issue(*alice, "mcp"), InvalidRequest,
                    "Revoke an existing token first");
  EXPECT_EQ(tenants->db().count_tokens(alice->uid), 100u);
  // A sign-in ends the oldest session instead of locking the user out.
  auto [token, view] = tenants->login("alice", PASSWORD, "10.0.0.1");
  // One session was removed and one added, so the number stays at the cap.
  EXPECT_EQ(tenants->db().count_tokens(alice->uid), 100u);
  EXPECT_THROW_KIND(tenants->authenticate(oldest_session), PermissionDenied,
                    "Authentication required");
  EXPECT_NO_THROW(tenants->authenticate(newer_session));
  EXPECT_NO_THROW(tenants->authenticate(token));
  // One second has passed, so the token that lives for ten is still valid here and must have
  // survived the sign-in as well.
  for (const std::string& kept : mcp) EXPECT_NO_THROW(tenants->authenticate(kept));

  // Once one token has expired, the next issue purges it and succeeds.
  fake.wall = fake.wall + 10;
  // Eleven seconds have gone by in all, one more than this token's lifetime.
  EXPECT_THROW_KIND(tenants->authenticate(mcp[0]), PermissionDenied, "Authentication required");
  // Expired rows are not deleted by a lookup: still 100 stored.
  EXPECT_EQ(tenants->db().count_tokens(alice->uid), 100u);
  EXPECT_NO_THROW(tenants->issue(*alice, "mcp"));
  // The expired row went and the new one took its place: 100 - 1 + 1.
  EXPECT_EQ(tenants->db().count_tokens(alice->uid), 100u);

  // A tenant at the cap with MCP tokens only cannot sign in until one is revoked.
  for (const TokenRow& row : tenants->db().list_tokens(alice->uid))
    if (row.kind == "session") tenants->db().delete_token(alice->uid, row.hash);
  while (tenants->db().count_tokens(alice->uid) < 100) tenants->issue(*alice, "mcp");
  // The password is right, so the answer names the real obstacle and not a failed sign-in. No
  // session is left that could be evicted, and MCP tokens are not given up for a sign-in.
  EXPECT_THROW_KIND(tenants->login("alice", PASSWORD, "10.0.0.1"), InvalidRequest,
                    "Revoke an existing token first");
  // The second token is used because the first had expired and was purged by an earlier issue.
  // Revoking it leaves 99 rows, which makes room for the session.
  tenants->db().delete_token(alice->uid, digest(mcp[1]));
  EXPECT_NO_THROW(tenants->login("alice", PASSWORD, "10.0.0.1"));
}

TEST_F(TenantsTest, AMalformedTokenNeverReachesTheDatabase) {
  TenantsOptions options;
  options.clock = fake.clock();
  options.warm = false;
  // The counting storage opens its file before the registry is built, so the root must already be
  // there.
  std::filesystem::create_directories(root);
  auto counting = std::make_unique<CountingRegistry>(root / "accounts.sqlite3");
  // The reference is taken before ownership moves into the options. Moving the pointer does not
  // move the object, so the counter can be read for as long as the registry that owns it lives.
  CountingRegistry& registry = *counting;
  options.registry = std::move(counting);
  Tenants tenants(root, std::move(options));
  const std::string good(43, 'A');
  // The bad characters stand in strings of the right length, so that length is not what gives them
  // away. The last case is the subtle one: its first letter takes two bytes, and with 41 more it
  // has 43 bytes but only 42 characters.
  for (const std::string& token :
       {std::string(), std::string(42, 'A'), std::string(44, 'A'), good.substr(0, 42) + "=",
        good.substr(0, 42) + "+", good.substr(0, 42) + "/", good.substr(0, 42) + " ",
        std::string("é") + good.substr(0, 41)}) {
    SCOPED_TRACE(token);
    EXPECT_THROW_KIND(tenants.authenticate(token), PermissionDenied, "Authentication required");
  }
  // Counted from the construction of the storage, so building the registry made no call either.
  EXPECT_EQ(registry.calls.load(), 0);
  // A well-formed unknown token is looked up once.
  EXPECT_THROW_KIND(tenants.authenticate(good), PermissionDenied, "Authentication required");
  // One call and no more: when the token is not found, no lookup of a user follows.
  EXPECT_EQ(registry.calls.load(), 1);
}

TEST_F(TenantsTest, AuthenticateGivesTenantClaimsAndUserUntilExpiryOrPasswordChange) {
  auto tenants = open();
  tenants->create_user("alice", PASSWORD);
  auto [session, view] = tenants->login("alice", PASSWORD, "10.0.0.1");
  auto alice = tenants->context(tenants->db().find_user("alice")->id);
  const std::string mcp = tenants->issue(*alice, "mcp", "agent", Json::array({"search"}), 100);

  Authenticated found = tenants->authenticate(mcp);
  EXPECT_EQ(found.tenant.get(), alice.get());
  // The claims are the stored row under its column names, in the order of the table.
  EXPECT_EQ(testing::keys(found.claims), (std::vector<std::string>{"hash", "user_id", "epoch",
                                                                   "expires", "kind", "label",
                                                                   "tools"}));
  EXPECT_EQ(found.claims["hash"], digest(mcp));
  EXPECT_EQ(found.claims["kind"], "mcp");
  EXPECT_EQ(found.claims["label"], "agent");
  // The scope stays the stored JSON text here. It is a string, and whoever needs the list has to
  // parse it.
  EXPECT_EQ(found.claims["tools"], "[\"search\"]");
  EXPECT_EQ(found.user, view);

  // Expired: refused, and the row stays until the next issue.
  fake.wall = fake.wall + 101;
  EXPECT_THROW_KIND(tenants->authenticate(mcp), PermissionDenied, "Authentication required");
  // The session and the expired MCP token are both still stored.
  EXPECT_EQ(tenants->db().count_tokens(alice->uid), 2u);

  // A password change kills every token of the tenant at once.
  const std::string another = tenants->issue(*alice, "mcp");
  // Checked right before the password changes, with the clock standing still afterwards. The
  // refusals that follow can then only come from the change and not from expiry.
  EXPECT_NO_THROW(tenants->authenticate(session));
  // The change is made on the tenant's own account, and no token row is deleted here. Tokens carry
  // the account's epoch from the time of issue, so old ones can be refused without touching the
  // central database.
  alice->context().accounts.change_password(PASSWORD, "a new password");
  for (const std::string& token : {session, another}) {
    EXPECT_THROW_KIND(tenants->authenticate(token), PermissionDenied, "Authentication required");
  }
  EXPECT_THROW_KIND(tenants->login("alice", PASSWORD, "10.0.0.1"), PermissionDenied,
                    "Sign in failed");
  auto [fresh, again] = tenants->login("alice", "a new password", "10.0.0.1");
  EXPECT_NO_THROW(tenants->authenticate(fresh));
}

TEST_F(TenantsTest, ADesktopCodeIsExchangedOnceAndPendingCodesAreBounded) {
  auto tenants = open();
  Registry& db = tenants->db();
  const double now = fake.wall.load();
  // Neither id is a registered user. The schema has no foreign keys, so the code table can be
  // tried on its own.
  const std::string alice(32, 'a'), bob(32, 'b');
  for (int i = 0; i < 10; ++i)
    EXPECT_TRUE(db.insert_code({"code" + std::to_string(i), alice, "e", "c", "r", now + 120}, now,
                               10));
  // The eleventh pending code of a tenant is refused; another tenant's are not counted.
  EXPECT_FALSE(db.insert_code({"code-x", alice, "e", "c", "r", now + 120}, now, 10));
  EXPECT_TRUE(db.insert_code({"code-b", bob, "e", "c", "r", now + 120}, now, 10));
  // Expired codes of any tenant are purged by the next insert.
  EXPECT_FALSE(db.find_code("code0", now + 121));
  // At this time the ten codes, which expire after 120 seconds, are one second too old. They have
  // to go before the pending ones are counted, or the limit of ten would refuse this one.
  EXPECT_TRUE(db.insert_code({"code-y", alice, "e", "c", "r", now + 300}, now + 121, 10));
  // Asks with the earlier time on purpose. At that time the code had not expired, so it would be
  // found if the row were still there; its absence proves that it was deleted and not merely
  // filtered out.
  EXPECT_FALSE(db.find_code("code0", now));

  // A check that throws keeps the row; one that passes deletes it.
  EXPECT_THROW_KIND(db.take_code("code-y", now + 122,
                                 [](const DesktopCodeRow&) { throw PermissionDenied("no"); }),
                    PermissionDenied, "no");
  // Still valid, as it expires at now + 300, so the failed check cost the user nothing and the
  // exchange can be tried again.
  ASSERT_TRUE(db.find_code("code-y", now + 122));
  // Twenty parallel exchanges of one code: exactly one gets the row.
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      // The losers must get an empty result and not an exception, because one that escaped a
      // thread would end the whole test program.
      if (db.take_code("code-y", now + 122, [](const DesktopCodeRow& row) {
            if (row.redirect != "r") throw PermissionDenied("redirect");
          }))
        ++taken;
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(taken.load(), 1);
  EXPECT_FALSE(db.find_code("code-y", now + 122));
}

TEST_F(TenantsTest, CloseLocksEveryTenantsCredentialVault) {
  auto tenants = open();
  tenants->create_user("alice", PASSWORD);
  tenants->create_user("bob", PASSWORD);
  // The test keeps its own references to the contexts, so their vaults can still be asked for
  // their state after the registry is closed.
  std::vector<std::shared_ptr<TenantContext>> contexts;
  for (const char* name : {"alice", "bob"}) {
    auto tenant = tenants->context(tenants->db().find_user(name)->id);
    tenant->context().secure->unlock("a long vault passphrase", true);
    // Makes sure the vault really was open. Without this check the final expectation would also
    // hold for a vault that had never been unlocked.
    ASSERT_FALSE(tenant->context().secure->status()["locked"].get<bool>()) << name;
    contexts.push_back(tenant);
  }
  tenants->close();
  for (const auto& tenant : contexts)
    EXPECT_TRUE(tenant->context().secure->status()["locked"].get<bool>());
}

// ---- The orders that keep the server serving ----

TEST_F(TenantsTest, ARegistrationWaitingForTheDatabaseDoesNotHoldTheRegistryLock) {
  {
    // Closed again before the real test begins, so that alice exists on disk only. The second
    // registry then has no context for her and must build one, which is the step that needs the
    // lock.
    auto first = open();
    first->create_user("alice", PASSWORD);
  }
  const std::string alice = users().at(0).id;
  std::promise<void> waiting;
  // A promise can be fulfilled only once and a second attempt throws, so the flag lets just the
  // first arrival signal.
  std::atomic<bool> signalled{false};
  auto tenants = open([&](std::string_view stage) {
    if (stage == "insert_user" && !signalled.exchange(true)) waiting.set_value();
  });
  // Another writer holds the database's write lock.
  auto held = std::make_unique<sql::Database>(root / "accounts.sqlite3",
                                             std::chrono::milliseconds(15000));
  // Held until it is reset below. As long as it lives, the insert of bob cannot go through.
  auto write = std::make_unique<sql::Transaction>(*held);

  auto registration = std::async(std::launch::async, [&] {
    return tenants->create_user("bob", PASSWORD);
  });
  waiting.get_future().wait();
  // The hook fires just before the insert, so the signal alone does not mean that bob is already
  // waiting. The pause gives him time to get there.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // bob now waits on the database
  // Building another tenant's context needs the registry lock: it must not wait for bob.
  auto lookup = std::async(std::launch::async, [&] { return tenants->context(alice); });
  EXPECT_EQ(lookup.wait_for(seconds(10)), std::future_status::ready);
  // Bob must still be unfinished. If he were done, the lookup would have proved nothing about
  // working beside a blocked registration.
  EXPECT_EQ(registration.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The transaction has to end before its connection is closed, and both before bob's result is
  // asked for. Otherwise this thread would wait for a registration that waits for this thread's
  // lock.
  write.reset();
  held.reset();
  EXPECT_EQ(registration.get()["username"], "bob");
  EXPECT_EQ(lookup.get()->uid, alice);
  EXPECT_EQ(users().size(), 2u);
}

// ---- Migration ----

class MigrationTest : public TenantsTest {
 protected:
  std::filesystem::path source = dir / "local vault";
  std::filesystem::path outside = dir / "outside";
  std::string record_id, history_record_id, attachment_id, reference_id;

  // A real local vault: an owner, records, one of them changed (history), a copied attachment, a
  // reference to a file outside the vault, a session of the local owner and the operator files.
  void make_source() {
    Store store(source);
    Accounts accounts(store);
    accounts.bootstrap_owner("Dana", PASSWORD);
    accounts.login("dana", PASSWORD);
    Json note = store.ingest("Tea notes", "Green tea wants cooler water.", "conversation");
    // The ids are kept because the tests look the same records up again on the server: a migration
    // must not give them new ones.
    record_id = note["id"];
    // With the note above and the five in the loop this makes seven notes. The owner's profile is
    // the eighth record in the summary.
    Json changed = store.ingest("Coffee", "Dark roast.", "conversation");
    history_record_id = changed["id"];
    store.update(changed["id"], changed["revision"], "Coffee", "Light roast now.");
    for (int i = 0; i < 5; ++i) store.ingest("Note " + std::to_string(i), "Body " + std::to_string(i), "test");
    std::filesystem::create_directories(outside);
    testing::write_bytes(outside / "copied.txt", "copied bytes");
    testing::write_bytes(outside / "referenced.pdf", "%PDF-1.4 referenced bytes");
    Files files(store);
    // The revision is read afresh for each attachment, since an earlier change to the record may
    // have made a remembered one outdated.
    Json added = files.attachment_add(record_id, store.read(record_id)["revision"],
                                      (outside / "copied.txt").string());
    attachment_id = added["attachment"]["id"];
    Json referenced = files.attachment_add(record_id, store.read(record_id)["revision"],
                                           (outside / "referenced.pdf").string(), nullptr,
                                           nullptr, "reference");
    reference_id = referenced["attachment"]["id"];
    testing::write_bytes(source / ".bot-runtimes.json", R"({"runtimes": []})");
    testing::write_bytes(source / ".provider-credentials.json", R"({"deepseek": "k"})");
    // Guards the later check that sessions are left behind, which would mean nothing if the source
    // had none. In a helper like this one a failed ASSERT leaves only the helper and not the test
    // that called it.
    ASSERT_TRUE(std::filesystem::exists(source / ".auth" / "sessions.json"));
  }

  // Every regular file of the tree with its bytes, lock files aside.
  std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().lexically_relative(folder).string();
      // Lock files can appear just from opening the vault, so they are no sign of a changed
      // source. The size is tested first so that the subtraction cannot wrap around for a short
      // name.
      if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) continue;
      files[name] = testing::read_bytes(entry.path());
    }
    return files;
  }
};

TEST_F(MigrationTest, AMigratedUserFindsEverythingAndTheSourceIsUnchanged) {
  make_source();
  const auto before = snapshot(source);
  auto tenants = open();
  Json summary = tenants->import_user(source);
  EXPECT_EQ(testing::keys(summary),
            (std::vector<std::string>{"user_id", "username", "records", "source_retained",
                                      "external_references_copied", "skipped_operator_files"}));
  EXPECT_EQ(summary["username"], "dana");
  EXPECT_EQ(summary["records"], 8);  // 7 notes and the owner's profile
  EXPECT_EQ(summary["source_retained"], true);
  EXPECT_EQ(summary["external_references_copied"], false);
  // The list is in a fixed order, and the session file is given with its path inside the vault.
  EXPECT_EQ(summary["skipped_operator_files"],
            Json::array({".bot-runtimes.json", ".provider-credentials.json", ".auth/sessions.json"}));
  // Names and bytes of the files are compared, so a file that was added, removed or rewritten in
  // the source would show.
  EXPECT_EQ(snapshot(source), before);

  // The owner signs in on the server with the local password and finds everything.
  auto [token, view] = tenants->login("Dana", PASSWORD, "10.0.0.1");
  Authenticated found = tenants->authenticate(token);
  EXPECT_EQ(found.tenant->uid, summary["user_id"]);
  const std::filesystem::path vault = found.tenant->home / "vault";
  API& api = *found.tenant->context().api;
  EXPECT_EQ(api.call("read", {{"identifier", record_id}})["title"], "Tea notes");
  EXPECT_EQ(api.call("read", {{"identifier", history_record_id}})["body"], "Light roast now.");
  Json history = api.call("history_list", {{"identifier", history_record_id}});
  // The present version comes first and the one before the update second.
  ASSERT_EQ(history.size(), 2u) << history.dump();
  EXPECT_EQ(history[1]["current"], false);
  Json attachments = api.call("attachment_list", {{"identifier", record_id}});
  EXPECT_EQ(attachments.size(), 2u) << attachments.dump();
  Json copied = api.call("attachment_read", {{"attachment_id", attachment_id}});
  // The length of the text copied bytes, so the content came along and not only its description.
  EXPECT_EQ(copied["size"], 12);
  EXPECT_EQ(copied["health"], "available") << copied.dump();
  // Without --include-references the reference keeps its old path.
  Json reference = platform::json::parse(
      testing::read_bytes(vault / "attachments" / (reference_id + ".json")));
  // The path still leads outside the tenant's home: the reference was carried over as it stood and
  // its file was not copied.
  EXPECT_EQ(reference["path"], (outside / "referenced.pdf").string());
  EXPECT_TRUE(testing::entries(found.tenant->home / "exchange" / "inbox" / "migrated").empty());
  // Operator files and local sessions were not copied; the owner file was.
  EXPECT_FALSE(std::filesystem::exists(vault / ".bot-runtimes.json"));
  EXPECT_FALSE(std::filesystem::exists(vault / ".provider-credentials.json"));
  EXPECT_FALSE(std::filesystem::exists(vault / ".auth" / "sessions.json"));
  EXPECT_TRUE(std::filesystem::exists(vault / ".auth" / "owner.json") ||
              !testing::entries(vault / ".auth").empty());

  // A second migration of the same account is refused and leaves nothing.
  const auto homes_before = homes();
  // Registration answers a taken name with a vague refusal. A migration, which is run by the
  // operator, says plainly that the name exists and uses a different error type.
  EXPECT_THROW_KIND(tenants->import_user(source), AlreadyExists,
                    "Username already exists on server");
  EXPECT_EQ(homes(), homes_before);
  EXPECT_EQ(users().size(), 1u);
}

TEST_F(MigrationTest, ReferencesAreCopiedOnlyWhenAskedAndOnlyRealFiles) {
  make_source();
  // A second reference whose file has gone.
  {
    // The store lives only inside this block, so it is closed before the snapshot and the
    // migration.
    Store store(source);
    Files files(store);
    testing::write_bytes(outside / "gone.txt", "soon gone");
    files.attachment_add(record_id, store.read(record_id)["revision"],
                         (outside / "gone.txt").string(), nullptr, nullptr, "reference");
    // The file has to exist while the reference is added and is removed only then, which leaves a
    // reference that leads nowhere.
    std::filesystem::remove(outside / "gone.txt");
  }
  const auto before = snapshot(source);
  auto tenants = open();
  Json summary = tenants->import_user(source, true);
  EXPECT_EQ(summary["external_references_copied"], true);
  EXPECT_EQ(snapshot(source), before);
  auto tenant = tenants->context(summary["user_id"]);
  const std::filesystem::path migrated = tenant->home / "exchange" / "inbox" / "migrated";
  const std::string sha = platform::crypto::sha256_hex("%PDF-1.4 referenced bytes");
  // Copies are named after the hash of their content and keep the extension. Exactly one entry is
  // expected: the missing file is passed over without stopping the migration, and the ordinary
  // attachment does not belong here.
  ASSERT_EQ(testing::entries(migrated), std::vector<std::string>{sha + ".pdf"});
  EXPECT_EQ(testing::read_bytes(migrated / (sha + ".pdf")), "%PDF-1.4 referenced bytes");
  const std::string meta_text = testing::read_bytes(tenant->home / "vault" / "attachments" /
                                                    (reference_id + ".json"));
  EXPECT_EQ(meta_text.find('\n'), std::string::npos);
  Json meta = platform::json::parse(meta_text);
  // The description in the tenant's vault now leads to the copy. With the old path the tenant
  // would still depend on a file outside his home.
  EXPECT_EQ(meta["path"], (migrated / (sha + ".pdf")).string());
  // The tenant reads the copied reference through the attachment service.
  Json read = tenant->context().api->call("attachment_read", {{"attachment_id", reference_id}});
  EXPECT_EQ(read["id"], reference_id);
  EXPECT_EQ(read["health"], "available") << read.dump();
}

TEST_F(MigrationTest, ASymlinkAnywhereIsRefused) {
  make_source();
  std::filesystem::create_directories(source / "deep" / "er");
  // Two folders down and leading to a real file, so neither a look at the top level alone nor a
  // test for broken links would be enough to find it.
  std::filesystem::create_symlink(outside / "copied.txt", source / "deep" / "er" / "link");
  auto tenants = open();
  EXPECT_THROW_KIND(tenants->import_user(source), InvalidRequest,
                    "Remove symlinks before migration");
  EXPECT_TRUE(users().empty());
  EXPECT_TRUE(homes().empty());
}

TEST_F(MigrationTest, TheSourceAndTheDataRootMustBeSeparate) {
  make_source();
  const auto before = snapshot(source);
  // The data root lies inside the source, is the source itself, or lies below a folder of the
  // source that is not there yet. In each case the copy would end up inside what is being copied.
  for (const std::filesystem::path& data_root :
       {source / "server", source, source / "records" / "deeper"}) {
    SCOPED_TRACE(data_root);
    TenantsOptions options;
    options.warm = false;
    Tenants tenants(data_root, std::move(options));
    EXPECT_THROW_KIND(tenants.import_user(source), InvalidRequest,
                      "The source vault and the data root must be separate folders");
    EXPECT_FALSE(std::filesystem::exists(data_root / "users"));
  }
  // A vault inside the data root (a tenant's own vault) is refused too.
  auto tenants = open();
  tenants->create_user("erin", PASSWORD);
  auto erin = tenants->context(tenants->db().find_user("erin")->id);
  EXPECT_THROW_KIND(tenants->import_user(erin->home / "vault"), InvalidRequest,
                    "The source vault and the data root must be separate folders");
  // A data root beside the source whose name begins like the source's is not inside it.
  {
    TenantsOptions options;
    options.warm = false;
    // The text of this path starts with the whole path of the source, so a plain comparison of
    // strings would call it a folder inside. Only a comparison by path elements tells the two
    // apart.
    Tenants beside(dir / "local vault2", std::move(options));
    EXPECT_EQ(beside.import_user(source)["username"], "dana");
  }
  // Files that the refused attempts added to the source were only its data roots' own.
  for (const char* name : {"server", "records/deeper"})
    std::filesystem::remove_all(source / name);
  // The second data root was the source itself, so its database was made right there. The side
  // files may already be gone, and removing a missing file is not an error.
  for (const char* name : {"accounts.sqlite3", "accounts.sqlite3-wal", "accounts.sqlite3-shm"})
    std::filesystem::remove(source / name);
  EXPECT_EQ(snapshot(source), before);
}

TEST_F(MigrationTest, ASourceWithoutOwnerFailsBeforeAnythingIsMade) {
  { Store store(source); }
  auto tenants = open();
  EXPECT_THROW(tenants->import_user(source), Failure);
  EXPECT_TRUE(users().empty());
  EXPECT_TRUE(homes().empty());
}

TEST_F(MigrationTest, ANameRegisteredDuringTheCopyRemovesTheCopy) {
  make_source();
  std::unique_ptr<Tenants> tenants;
  tenants = open([&](std::string_view stage) {
    // A complete registration runs while the import is in progress, on the thread that called the
    // hook. It reaches the insert_user stage of the same hook, which is ignored here. An import
    // that held a lock needed for registering would get stuck at this point.
    if (stage == "copy") tenants->create_user("dana", "another password");
  });
  EXPECT_THROW_KIND(tenants->import_user(source), AlreadyExists,
                    "Username already exists on server");
  ASSERT_EQ(users().size(), 1u);
  // The one home left belongs to the user who registered, so the clean-up removed the import's own
  // copy and nothing else.
  EXPECT_EQ(homes(), std::vector<std::string>{users()[0].id});
}

TEST_F(MigrationTest, ALongMigrationLetsSignInsAndTokenIssuesGoOn) {
  make_source();
  {
    // A large vault: a few thousand record files.
    const std::string body(4000, 'x');
    // Written straight into the records folder, which is much quicker than adding them one by one
    // through the store. Together they make 12 million bytes.
    for (int i = 0; i < 3000; ++i)
      testing::write_bytes(source / "records" / ("bulk-" + std::to_string(i) + ".md"), body);
  }
  // Erin is registered through a separate registry that is then dropped, so the live one has to
  // build her context in the middle of the copy.
  auto setup = open();
  setup->create_user("erin", PASSWORD);
  setup.reset();
  std::unique_ptr<Tenants> tenants;
  std::atomic<int> done{0};
  std::string failure;
  tenants = open([&](std::string_view stage) {
    if (stage != "copy") return;
    // Mid-copy, another thread of the live server signs in, issues and checks tokens and signs
    // out; none of it may wait for the migration.
    auto work = std::async(std::launch::async, [&] {
      auto [token, view] = tenants->login("erin", PASSWORD, "10.0.0.5");
      auto found = tenants->authenticate(token);
      for (int i = 0; i < 5; ++i) tenants->issue(*found.tenant, "mcp", "m" + std::to_string(i));
      tenants->db().delete_token(found.tenant->uid, digest(token));
      done = 1;
    });
    // A limit that a working server stays far below. When it is passed, the failure is noted and
    // the work is still waited for, because it uses variables of this scope.
    if (work.wait_for(seconds(10)) != std::future_status::ready) {
      failure = "sign-in waited for the migration";
      work.wait();
    }
    try {
      // Passes on an exception from the other thread. It is caught here and kept as text, so that
      // it does not travel through the import and get mistaken for a fault of the copy.
      work.get();
    } catch (const std::exception& error) {
      failure = error.what();
    }
  });
  Json summary = tenants->import_user(source);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(done.load(), 1);
  // The 3000 bulk files and the 8 records that the source holds in the other tests.
  EXPECT_EQ(summary["records"], 3008);
}

// ---- The command line ----

TEST_F(TenantsTest, TwoProcessesRegisteringOneNameMakeOneRowAndOneHome) {
  std::filesystem::create_directories(root);
  for (const char* name : {"zoe", "Yan", "xi"}) {
    SCOPED_TRACE(name);
    std::vector<std::unique_ptr<testing::Child>> children;
    for (int i = 0; i < 2; ++i) {
      children.push_back(std::make_unique<testing::Child>(
          std::vector<std::string>{"server-user", name, "--data-root", root.string(),
                                   "--password-stdin"},
          TSL_BINARY));
      children.back()->send("\"" + PASSWORD + "\"");
    }
    // Both read their password at the same moment and race from there.
    for (auto& child : children) child->start();
    // Which of the two wins is left to chance, so the exit codes are collected without regard to
    // order. The expected pair says that exactly one succeeded.
    std::multiset<int> statuses;
    for (auto& child : children) {
      // The output is read before the process is waited for. The loser prints nothing there, so
      // its line is empty.
      const std::string line = child->line();
      const int status = child->wait();
      statuses.insert(status);
      if (status == 0)
        EXPECT_EQ(platform::json::parse(line)["username"], Accounts::_casefold(name));
      else
        EXPECT_EQ(line, "");
    }
    EXPECT_EQ(statuses, (std::multiset<int>{0, 1}));
  }
  // Exactly one row per name, and one home per row: no orphan folder.
  std::set<std::string> row_ids, home_names;
  for (const UserRow& row : users()) row_ids.insert(row.id);
  for (const std::string& name : homes()) home_names.insert(name);
  EXPECT_EQ(users().size(), 3u);
  // Home folders carry the id of their row. Equal sets therefore rule out both a folder without a
  // row and a row without a folder.
  EXPECT_EQ(row_ids, home_names);
}

TEST_F(TenantsTest, ServerUserRefusalsExitOneAndLeaveNothing) {
  testing::Outcome short_password = testing::run_tessalin(
      {"server-user", "bob", "--data-root", root.string(), "--password-stdin"}, "\"short\"");
  EXPECT_EQ(short_password.status, 1);
  EXPECT_EQ(short_password.out, "");
  // The message goes to standard error and standard output stays empty, so a script that reads the
  // result never takes a refusal for one.
  EXPECT_EQ(short_password.err, "Use at least eight characters for the account password\n");
  testing::Outcome bad_name = testing::run_tessalin(
      {"server-user", "bad name", "--data-root", root.string(), "--password-stdin"},
      "\"" + PASSWORD + "\"");
  EXPECT_EQ(bad_name.status, 1);
  EXPECT_EQ(bad_name.err, "Invalid username\n");
  EXPECT_TRUE(users().empty());
  EXPECT_TRUE(homes().empty());
}

TEST_F(MigrationTest, MigrateUserPrintsItsSummaryOnOneLine) {
  make_source();
  testing::Outcome run = testing::run_tessalin({"migrate-user", "--source", source.string(),
                                                "--data-root", root.string(),
                                                "--include-references"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The first line break must also be the last character, which makes the output a single complete
  // line.
  ASSERT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  Json summary = platform::json::parse(run.out);
  EXPECT_EQ(summary["username"], "dana");
  EXPECT_EQ(summary["records"], 8);
  EXPECT_EQ(summary["external_references_copied"], true);
  EXPECT_EQ(summary["skipped_operator_files"].size(), 3u);
  EXPECT_EQ(users().size(), 1u);
  // The name alone decides, so leaving out the option for references this time makes no difference
  // to the refusal.
  testing::Outcome again = testing::run_tessalin(
      {"migrate-user", "--source", source.string(), "--data-root", root.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Username already exists on server\n");
}

}  // namespace
}  // namespace tessalin
