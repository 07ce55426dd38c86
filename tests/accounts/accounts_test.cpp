/*
 * Exercises the account service end to end: profile validation, password hashing, owner setup,
 * sign-in, session cookies, password change, and the profile as the user edits it and as a chat
 * may see it. The service runs on a real store in a temporary folder, and the tests compare its
 * answers with the files it leaves under `.auth`. Those files are what separate instances have in
 * common, so a test imitates a restart by opening a second instance over the same vault. Time
 * comes from two variables that tests move by hand, so thirty-day lifetimes pass without waiting.
 * Apart from tests of an unconfigured vault, an owner must be set up before anything signs in or
 * edits the profile.
 */
#include "tessalin/accounts/accounts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

// The count is of pieces, not bytes: `repeat("é", 500)` is 500 characters in 1000 bytes. Tests use
// such pieces to tell a limit on characters from a limit on bytes.
std::string repeat(const std::string& piece, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += piece;
  return out;
}

Json strings(std::size_t count, const std::string& value) {
  Json list = Json::array();
  for (std::size_t i = 0; i < count; ++i) list.push_back(value);
  return list;
}

// The second profile holds 40 interests of 500 characters and the third a biography of 8000, all
// in two-byte letters. A validator that counted bytes would see 1000 and 16000 and refuse both.
// The empty object, the empty list and the empty location show that fields may be missing or
// blank.
TEST(ValidateProfile, AcceptsEveryFieldAtItsBounds) {
  std::vector<Json> valid = {
      Json::object(),
      Json{{"goals", Json::array()}, {"interests", strings(40, repeat("é", 500))}},
      Json{{"biography", repeat("ش", 8000)},
           {"language", "fa"},
           {"location", ""},
           {"timezone", "Asia/Tehran"},
           {"preferences", "short answers"}},
  };
  for (const auto& profile : valid) {
    // The trace is cut to 120 bytes because the longest profile would otherwise fill the output
    // with thousands of letters.
    SCOPED_TRACE(platform::json::line(profile).substr(0, 120));
    EXPECT_NO_THROW(validate_profile(profile));
  }
}

// Cases sit one step past the bounds accepted above (41 interests, 501 characters, 8001
// characters) or use a wrong type. The two messages tell which kind of field failed first. The
// last two cases rely on Json keeping insertion order: with sorted keys `interests` would come
// before `location` in both, and "text first" would report the list message.
TEST(ValidateProfile, RefusesWithTheFirstBrokenRule) {
  struct Case {
    std::string name;
    Json profile;
    std::string message;
  };
  const std::string lists = "Interests and goals must be bounded text lists";
  const std::string texts = "Profile fields must be bounded text";
  std::vector<Case> cases = {
      {"not an object", Json::array(), "Unsupported profile fields"},
      {"unknown member", Json{{"biography", "x"}, {"age", 40}}, "Unsupported profile fields"},
      // The key check comes before any value check.
      {"unknown after bad value", Json{{"goals", 3}, {"age", 40}}, "Unsupported profile fields"},
      {"41 interests", Json{{"interests", strings(41, "x")}}, lists},
      {"interest of 501", Json{{"interests", Json::array({repeat("a", 501)})}}, lists},
      {"goal not text", Json{{"goals", Json::array({"ok", 7})}}, lists},
      {"goals as text", Json{{"goals", "travel"}}, lists},
      {"biography of 8001", Json{{"biography", repeat("a", 8001)}}, texts},
      {"language as list", Json{{"language", Json::array({"en"})}}, texts},
      {"timezone null", Json{{"timezone", nullptr}}, texts},
      // Members are checked in the object's order.
      {"text first", Json{{"location", 1}, {"interests", 2}}, texts},
      {"list first", Json{{"interests", 2}, {"location", 1}}, lists},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_KIND(validate_profile(c.profile), InvalidRequest, c.message);
  }
}

// ---- The account service ----

using namespace std::chrono_literals;
using platform::crypto::sha256_hex;
using testing::keys;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;
namespace stdfs = std::filesystem;

// Tests hash with a tiny work factor; one test below proves the product's default.
constexpr int FAST = 2;
const std::string PASSWORD = "correct horse battery";
// The one answer for an unknown name and for a wrong password, so that a refusal does not reveal
// whether the name exists.
const std::string INCORRECT = "Incorrect username or password";
// The number in this text is fixed and does not count down: the block test expects the same words
// 29 seconds into the block.
const std::string BLOCKED = "Too many attempts. Try again in 30 seconds.";
const std::string UNSAFE = "Unsafe account storage";
const std::string SETUP_PASSWORD = "Use at least eight characters for the account password";

// `lstat` reports on the path itself, so a link in place of the file would show the link's own
// mode. The mask drops the file type and keeps the permission and special bits, which lets callers
// compare with plain values such as 0600. If the call fails, the expectation reports it and the
// zeroed struct gives mode 0.
mode_t mode_of(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Gives each test its own folder, store, clocks and one open instance with no owner yet. Tests
// reach the state on disk through `owner_file`, `sessions_file` and `write_sessions`, and take
// further instances from `open`.
class AccountsTest : public ::testing::Test {
 protected:
  AccountsTest() : store(dir.path()), accounts(open()) {}

  // A fresh instance over the same vault, as after a restart, on the fixture's clocks.
  std::unique_ptr<Accounts> open() {
    // The lambdas read the fixture's variables at call time instead of copying them, so `advance`
    // moves time for instances that are already open. They hold `this`, so an instance made here
    // must not outlive the fixture.
    AccountClock clock{[this] { return mono; }, [this] { return wall; }};
    return std::make_unique<Accounts>(store, clock, FAST);
  }

  // Must run before `sign_in`, which is otherwise refused for want of an owner. The name is given
  // as "Alice" and stored as "alice", the form `sign_in` uses.
  Json setup() { return accounts->bootstrap_owner("Alice", PASSWORD, "Alice Example"); }

  std::string sign_in(Accounts& instance) { return instance.login("alice", PASSWORD).first; }

  // The cookie name is derived from the store's root, so a token issued by one instance can be
  // presented to another over the same vault.
  static bool signed_in(Accounts& instance, const std::string& token) {
    return instance.authenticated(instance.cookie_name + "=" + token).has_value();
  }

  // Both clocks move by the same amount, as when time really passes. Moving one alone would
  // imitate a changed system clock, and results would then depend on which clock a rule reads.
  void advance(std::chrono::seconds by) {
    mono += by;
    wall += static_cast<double>(by.count());
  }

  stdfs::path auth() const { return store.root() / ".auth"; }
  // Parsed from disk on each call, so a test can keep one copy as "before" and take another as
  // "after".
  Json owner_file() const { return platform::json::parse(read_bytes(auth() / "owner.json")); }
  Json sessions_file() const { return platform::json::parse(read_bytes(auth() / "sessions.json")); }
  void write_sessions(const Json& sessions) const {
    write_bytes(auth() / "sessions.json", platform::json::vault(sessions));
    // The service ignores a sessions file that group or others may access. Without this step the
    // process's umask could decide whether a rewritten file is read at all.
    stdfs::permissions(auth() / "sessions.json",
                       stdfs::perms::owner_read | stdfs::perms::owner_write);
  }

  // The order of these members matters. They are built from top to bottom and `accounts` comes
  // from `open`, which needs the store and hands out the clocks, so it stays last. It is also
  // destroyed first, while what it refers to still exists.
  TempDir dir;
  Store store;
  std::chrono::steady_clock::time_point mono = std::chrono::steady_clock::time_point(1000h);
  // Wall time in seconds. A sign-in at this starting value is stored with an expiry of 1800000000
  // + 2592000 = 1802592000.
  double wall = 1.8e9;
  std::unique_ptr<Accounts> accounts;
};

// Fixes the digest as well as the constant. A change in how the salt is decoded, how the password
// is encoded or how many rounds run would leave existing owner files unable to verify their
// passwords, and it shows here first.
TEST(AccountsHash, MatchesKnownVectorsAtTheDefaultWorkFactor) {
  // PBKDF2-HMAC-SHA-256, 600000 iterations, 32 zero bytes of salt, as the central server calls it.
  EXPECT_EQ(Accounts::_hash(PASSWORD, std::string(64, '0')),
            "6c24244808a5e80ba9b03a1cec9f3ae240fce0b4b89a24b6d2756216fde6ebb4");
  EXPECT_EQ(PBKDF2_ITERATIONS, 600000);
}

// Covers both ends of the range and two values that are not text. The number 12345678 would pass
// as eight characters if it were turned into a string, so its refusal shows that the type is
// checked.
TEST(AccountsHash, RefusesPasswordsOutsideOneTo1024Characters) {
  const std::string salt(64, '0');
  for (const Json& password : {Json(""), Json(std::string(1025, 'a')), Json(12345678), Json()}) {
    SCOPED_TRACE(platform::json::line(password).substr(0, 40));
    EXPECT_THROW_KIND(Accounts::_hash(password, salt), InvalidRequest, "Invalid password length");
  }
}

// Passes neither a clock nor a work factor, unlike the fixture. The stored hash is compared with
// one computed again from the salt in the file, so the full 600000 rounds run more than once and
// this test is slower than its neighbours.
TEST(AccountsHash, AnInstanceUsesTheDefaultWorkFactorUnlessTold) {
  TempDir dir;
  Store store(dir.path());
  Accounts accounts(store);
  accounts.bootstrap_owner("bob", PASSWORD);
  const Json owner = platform::json::parse(read_bytes(store.root() / ".auth" / "owner.json"));
  EXPECT_EQ(owner["iterations"], 600000);
  EXPECT_EQ(owner["password_hash"], Accounts::_hash(PASSWORD, owner["salt"].get<std::string>()));
}

TEST_F(AccountsTest, AnInstanceHashesWithItsSaltAsRfc7914Does) {
  // RFC 7914's PBKDF2-HMAC-SHA-256 vector (P "passwd", S "salt", c 1), written as an owner file.
  Accounts one(store, {}, 1);
  // Setup supplies a complete owner file, of which only the salt and hash are then replaced. `one`
  // was opened before the file existed, so it must read the owner at sign-in. It also runs at
  // factor 1 on a file written by an instance at factor 2, so the format check cannot be comparing
  // `iterations` with the instance's own factor. The six-character password shows that the
  // eight-character minimum belongs to setup and not to sign-in.
  setup();
  Json owner = owner_file();
  owner["salt"] = "73616c74";
  owner["password_hash"] = "55a1fa4ae808556f7f2768adb58865222bdc39ffaea92a38ec66276b6d81d7a5";
  write_bytes(auth() / "owner.json", platform::json::vault(owner));
  EXPECT_EQ(one.login("alice", "passwd").second["username"], "alice");
  EXPECT_THROW_KIND(one.login("alice", "passwd!"), PermissionDenied, INCORRECT);
}

TEST_F(AccountsTest, SetupWritesAPrivateOwnerFileAndTheProfileRecord) {
  EXPECT_FALSE(accounts->configured());
  // The name carries the first 12 hex digits of the hash of the vault's path. Browsers do not
  // separate cookies by port, so two vaults served on one host need different names. Moving a
  // vault to another path changes its cookie name.
  EXPECT_EQ(accounts->cookie_name,
            "tsl_session_" + sha256_hex(store.root().string()).substr(0, 12));

  const Json view = accounts->bootstrap_owner("Alice.Smith-2", PASSWORD, "Alice Example");
  EXPECT_TRUE(accounts->configured());
  // `keys` is compared in order, so this fixes the member order as well as the set. The view
  // leaves out the salt, the password hash and the epoch, which stay in the owner file.
  EXPECT_EQ(keys(view), (std::vector<std::string>{"id", "username", "profile_record_id",
                                                  "created_at", "ownership"}));
  EXPECT_EQ(view["username"], "alice.smith-2");

  const Json owner = owner_file();
  EXPECT_EQ(keys(owner),
            (std::vector<std::string>{"version", "id", "username", "algorithm", "iterations",
                                      "salt", "password_hash", "auth_epoch", "created_at",
                                      "profile_record_id", "use_profile_in_chat", "ownership"}));
  EXPECT_EQ(owner["id"].get<std::string>().size(), 5u + 32u);
  EXPECT_TRUE(owner["id"].get<std::string>().starts_with("user-"));
  EXPECT_EQ(owner["salt"].get<std::string>().size(), 64u);
  EXPECT_EQ(owner["auth_epoch"].get<std::string>().size(), 32u);
  EXPECT_EQ(owner["use_profile_in_chat"], false);
  EXPECT_EQ(owner["ownership"]["includes"],
            Json::array({"existing-and-future-records", "collections", "archive", "history",
                         "proposals", "attachments", "encrypted-vault"}));
  EXPECT_EQ(view["ownership"], owner["ownership"]);
  // Parsing the file and writing it again must give the same bytes, which holds the file to the
  // vault's own JSON layout and not just to equal content.
  EXPECT_EQ(read_bytes(auth() / "owner.json"), platform::json::vault(owner));
  EXPECT_EQ(mode_of(auth()), 0700u);
  EXPECT_EQ(mode_of(auth() / "owner.json"), 0600u);

  // Setup writes in two places that must agree: the owner file names the record through
  // `profile_record_id`, and the record names the owner through `account_user_id` and its source.
  const Json record = store.read(owner["profile_record_id"]);
  EXPECT_EQ(record["kind"], "person");
  EXPECT_EQ(record["title"], "Alice Example");
  EXPECT_EQ(record["body"], "");
  EXPECT_EQ(record["source"], "user:account-setup:" + owner["id"].get<std::string>());
  EXPECT_EQ(record["tags"], Json::array({"user-profile", "owner"}));
  EXPECT_EQ(record["contact"], Json::object());
  EXPECT_EQ(record["account_user_id"], owner["id"]);
  EXPECT_EQ(record["updated_by"], "account-setup");
  EXPECT_EQ(keys(record["user_profile"]),
            (std::vector<std::string>{"biography", "interests", "goals", "preferences", "location",
                                      "timezone", "language"}));
  EXPECT_EQ(record["user_profile"]["goals"], Json::array());
  EXPECT_EQ(record["user_profile"]["language"], "");
}

// The title keeps the capital letter as typed, although the stored username is folded to lower
// case.
TEST_F(AccountsTest, SetupNamesTheProfileAfterTheUserWithoutADisplayName) {
  const Json view = accounts->bootstrap_owner("Bob", PASSWORD);
  EXPECT_EQ(store.read(view["profile_record_id"])["title"], "Bob");
}

TEST_F(AccountsTest, SetupRefusesBadNamesAndPasswords) {
  struct Case {
    std::string name;
    Json username;
    Json password;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"empty name", "", PASSWORD, "Invalid username"},
      {"space", "al ice", PASSWORD, "Invalid username"},
      {"at sign", "al@ce", PASSWORD, "Invalid username"},
      {"non-ASCII", "älice", PASSWORD, "Invalid username"},
      {"65 characters", std::string(65, 'a'), PASSWORD, "Invalid username"},
      {"name not text", 42, PASSWORD, "Invalid username"},
      {"seven characters", "alice", "1234567", SETUP_PASSWORD},
      // Seven characters in fourteen bytes: the rule counts characters.
      {"seven wide characters", "alice", "ééééééé", SETUP_PASSWORD},
      {"1025 characters", "alice", std::string(1025, 'p'), SETUP_PASSWORD},
      {"password a number", "alice", 12345678, SETUP_PASSWORD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_KIND(accounts->bootstrap_owner(c.username, c.password), InvalidRequest, c.message);
  }
  // The refusals must come before anything is written: neither an owner file nor a profile record
  // may remain. The accepted call after this is the other side of the bounds, with 64 characters
  // of name and eight two-byte characters of password. It has to come last, since it gives the
  // vault its owner.
  EXPECT_FALSE(accounts->configured());
  EXPECT_TRUE(store.all_records().empty());
  EXPECT_EQ(accounts->bootstrap_owner(std::string(64, 'a'), "éééééééé")["username"],
            std::string(64, 'a'));
}

TEST_F(AccountsTest, SecondSetupFailsAndLeavesTheFirstAccountAlone) {
  setup();
  const std::string before = read_bytes(auth() / "owner.json");
  // The record count is taken so that a refused setup cannot leave a second profile record behind.
  // Checking the owner file alone would miss that.
  const std::size_t records = store.all_records().size();
  auto other = open();
  EXPECT_THROW_KIND(other->bootstrap_owner("mallory", "another password"), AlreadyExists,
                    "This vault already has an owner");
  EXPECT_EQ(read_bytes(auth() / "owner.json"), before);
  EXPECT_EQ(store.all_records().size(), records);
  EXPECT_EQ(sign_in(*other).size(), 43u);
  EXPECT_THROW_KIND(other->login("mallory", "another password"), PermissionDenied, INCORRECT);
}

// Tries two obstacles in turn: a plain file where the folder belongs, then a link in place of the
// owner file. The link's target does not exist, so a check that followed links would find no owner
// and the write could create the target. The last line shows that it was not created.
TEST_F(AccountsTest, SetupRefusesUnsafeStorage) {
  write_bytes(store.root() / ".auth", "not a folder");
  EXPECT_THROW_KIND(setup(), InvalidRequest, UNSAFE);
  stdfs::remove(store.root() / ".auth");
  stdfs::create_directory(auth());
  stdfs::create_symlink(dir.path() / "elsewhere.json", auth() / "owner.json");
  EXPECT_THROW_KIND(setup(), InvalidRequest, UNSAFE);
  EXPECT_FALSE(stdfs::exists(dir.path() / "elsewhere.json"));
}

// Here the refusal comes from opening the service, before any method is called. The test above
// differs because its instance was already open when the obstacle appeared.
TEST_F(AccountsTest, ALinkedAccountFolderRefusesTheService) {
  stdfs::create_directory(dir.path() / "elsewhere");
  stdfs::create_directory_symlink(dir.path() / "elsewhere", auth());
  EXPECT_THROW_KIND(open(), InvalidRequest, UNSAFE);
}

TEST_F(AccountsTest, OwnerFileReadChecksSizeFormatAndLinks) {
  setup();
  const Json owner = owner_file();
  // Padding that is two bytes per character: the limit counts characters, not bytes.
  auto padded = [&](std::size_t characters) {
    // Builds a file of exactly the wanted length. `base` is the length with empty padding, and
    // each added letter makes the text one character longer, so 16384 is met exactly while the
    // byte count is well above it. This needs the vault's JSON to write the letter unescaped. The
    // member `padding` is unknown to the format, and reading tolerates it.
    Json copy = owner;
    copy["padding"] = "";
    const std::size_t base = platform::text::length(platform::json::vault(copy));
    std::string pad;
    for (std::size_t i = base; i < characters; ++i) pad += "é";
    copy["padding"] = pad;
    return platform::json::vault(copy);
  };
  write_bytes(auth() / "owner.json", padded(16384));
  EXPECT_EQ(accounts->_read()["id"], owner["id"]);
  write_bytes(auth() / "owner.json", padded(16385));
  EXPECT_THROW_KIND(accounts->_read(), InvalidRequest, "Invalid account storage");

  struct Case {
    const char* key;
    Json value;
  };
  // Changes one member at a time in an otherwise good file. The last case holds the right number
  // as text, so the type counts as well as the value. Sign-in must report the format error too,
  // not a wrong password.
  for (const Case& c : std::vector<Case>{{"version", 2},
                                         {"algorithm", "pbkdf2-sha512"},
                                         {"iterations", 1000},
                                         {"iterations", "600000"}}) {
    SCOPED_TRACE(c.key);
    Json changed = owner;
    changed[c.key] = c.value;
    write_bytes(auth() / "owner.json", platform::json::vault(changed));
    EXPECT_THROW_KIND(accounts->_read(), InvalidRequest, "Unsupported account format");
    EXPECT_THROW_KIND(sign_in(*accounts), InvalidRequest, "Unsupported account format");
  }

  // The link leads to a sound copy of the owner file, so the refusal can come only from the link
  // and not from the content.
  write_bytes(dir.path() / "copy.json", platform::json::vault(owner));
  stdfs::remove(auth() / "owner.json");
  stdfs::create_symlink(dir.path() / "copy.json", auth() / "owner.json");
  EXPECT_THROW_KIND(accounts->_read(), InvalidRequest, UNSAFE);
  EXPECT_THROW_KIND(accounts->dismiss_onboarding(), InvalidRequest, UNSAFE);
}

// ---- Sign-in ----

TEST_F(AccountsTest, SignInRequiresAnOwner) {
  EXPECT_THROW_KIND(sign_in(*accounts), PermissionDenied,
                    "Account setup is required on this machine");
}

TEST_F(AccountsTest, SignInIssuesAPrivateSessionCookie) {
  const Json view = setup();
  const auto [token, user] = accounts->login("alice", PASSWORD);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(user, view);
  EXPECT_EQ(accounts->authenticated(accounts->cookie_name + "=" + token), view);

  const Json sessions = sessions_file();
  ASSERT_EQ(sessions.size(), 1u);
  // Sessions are filed under the SHA-256 of the token. The token itself must not appear in the
  // file, as checked below, so reading the file does not yield a usable cookie.
  const Json& entry = sessions[sha256_hex(token)];
  EXPECT_EQ(entry["id"], view["id"]);
  EXPECT_EQ(entry["epoch"], owner_file()["auth_epoch"]);
  // 2592000 seconds are 30 days of 86400. The expiry is in wall time, which still has a meaning
  // after a restart.
  EXPECT_DOUBLE_EQ(entry["expires"].get<double>(), wall + 2592000);
  EXPECT_EQ(read_bytes(auth() / "sessions.json").find(token), std::string::npos);
  EXPECT_EQ(mode_of(auth() / "sessions.json"), 0600u);
}

// Lower-casing ASCII letters alone would miss the Kelvin sign, so sign-in needs Unicode folding
// even though setup accepts ASCII names only. Trimming affects the ends of the name: the inner
// space in "kat e" is kept and makes the name wrong.
TEST_F(AccountsTest, SignInFoldsTheNameAndTrimsIt) {
  accounts->bootstrap_owner("Kate", PASSWORD);
  EXPECT_EQ(owner_file()["username"], "kate");
  // U+212A KELVIN SIGN folds to "k".
  for (const std::string name : {"kate", "KATE", "  Kate\t", "\u212Aate"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(accounts->login(name, PASSWORD).second["username"], "kate");
  }
  EXPECT_THROW_KIND(accounts->login("kat e", PASSWORD), PermissionDenied, INCORRECT);
}

// An unknown name must cost as much work as a wrong password, or the time taken would tell them
// apart. The table has four cases, fewer than the five failures that start a block; a longer table
// could run into the block, which spends no hash.
TEST_F(AccountsTest, EveryRefusedSignInCostsOneHash) {
  setup();
  struct Case {
    std::string name;
    Json username;
    Json password;
  };
  const std::vector<Case> cases = {
      {"wrong password", "alice", "wrong password"},
      {"unknown name, right password", "bob", PASSWORD},
      {"unknown name, wrong password", "bob", "wrong password"},
      {"name not text", 7, PASSWORD},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = accounts->hash_count();
    EXPECT_THROW_KIND(accounts->login(c.username, c.password), PermissionDenied, INCORRECT);
    EXPECT_EQ(accounts->hash_count(), before + 1);
  }
}

TEST_F(AccountsTest, FifthFailureBlocksAndEachLaterFailureBlocksAgain) {
  setup();
  for (int i = 1; i <= 4; ++i)
    EXPECT_THROW_KIND(accounts->login("alice", "wrong password"), PermissionDenied, INCORRECT);
  // This success also clears the count. Otherwise the first failure of the next loop would be the
  // fifth in total, and the second would already meet the block message.
  EXPECT_EQ(sign_in(*accounts).size(), 43u) << "four failures do not block";

  for (int i = 1; i <= 5; ++i)
    EXPECT_THROW_KIND(accounts->login("alice", "wrong password"), PermissionDenied, INCORRECT);
  // Blocked even with the right password, and without spending a hash on it.
  const std::size_t hashes = accounts->hash_count();
  EXPECT_THROW_KIND(sign_in(*accounts), PermissionDenied, BLOCKED);
  advance(29s);
  EXPECT_THROW_KIND(sign_in(*accounts), PermissionDenied, BLOCKED);
  EXPECT_EQ(accounts->hash_count(), hashes);

  // The block ends at exactly 30 seconds. The count is still standing then, so a single wrong
  // password is answered as incorrect and starts a new block at once, with no fresh allowance of
  // five.
  advance(1s);
  EXPECT_THROW_KIND(accounts->login("alice", "wrong password"), PermissionDenied, INCORRECT);
  EXPECT_THROW_KIND(sign_in(*accounts), PermissionDenied, BLOCKED);

  advance(30s);
  EXPECT_EQ(sign_in(*accounts).size(), 43u);
  // The success reset the count: four more failures do not block.
  for (int i = 1; i <= 4; ++i)
    EXPECT_THROW_KIND(accounts->login("alice", "wrong password"), PermissionDenied, INCORRECT);
  EXPECT_EQ(sign_in(*accounts).size(), 43u);
}

TEST_F(AccountsTest, TheBlockLivesOnlyInMemory) {
  setup();
  for (int i = 1; i <= 5; ++i)
    EXPECT_THROW_KIND(accounts->login("alice", "x"), PermissionDenied, INCORRECT);
  EXPECT_THROW_KIND(sign_in(*accounts), PermissionDenied, BLOCKED);
  // The new instance accepts the right password at once, so restarting clears a block. Sessions
  // differ: they are read back from their file.
  EXPECT_EQ(sign_in(*open()).size(), 43u);
}

// With S as the lifetime, the first session starts at 0 and ends at S. Nineteen more start at S -
// 100, which makes twenty. At S + 100 the first has expired, so the next sign-in finds nineteen
// live ones and fills the table without evicting. One more exceeds twenty and removes
// `tokens.front()`. The nineteen share one sign-in time, so among them the order of issue decides.
TEST_F(AccountsTest, TheTwentyFirstSessionEvictsTheOldestLiveOne) {
  setup();
  const std::string doomed = sign_in(*accounts);
  advance(std::chrono::seconds(Accounts::SESSION_SECONDS - 100));
  std::vector<std::string> tokens;
  for (int i = 0; i < 19; ++i) tokens.push_back(sign_in(*accounts));
  advance(200s);
  // The expired session is dropped first, so this one evicts nobody.
  tokens.push_back(sign_in(*accounts));
  for (const auto& token : tokens) EXPECT_TRUE(signed_in(*accounts, token));
  EXPECT_FALSE(signed_in(*accounts, doomed));
  EXPECT_EQ(sessions_file().size(), 20u);

  const std::string newest = sign_in(*accounts);
  EXPECT_FALSE(signed_in(*accounts, tokens.front()));
  EXPECT_TRUE(signed_in(*accounts, tokens[1]));
  EXPECT_TRUE(signed_in(*accounts, newest));
  EXPECT_EQ(sessions_file().size(), 20u);
}

// The check one second before the end must not extend the session. At exactly 30 days it is
// already over.
TEST_F(AccountsTest, SessionsLastThirtyDaysFromSignInWhateverTheUse) {
  setup();
  const std::string token = sign_in(*accounts);
  advance(std::chrono::seconds(Accounts::SESSION_SECONDS - 1));
  EXPECT_TRUE(signed_in(*accounts, token));
  advance(1s);
  EXPECT_FALSE(signed_in(*accounts, token));
}

// ---- Cookies ----

TEST_F(AccountsTest, CookieHeaderValues) {
  EXPECT_EQ(accounts->cookie("abc"),
            accounts->cookie_name + "=abc; Path=/; HttpOnly; SameSite=Strict; Max-Age=2592000");
  EXPECT_EQ(accounts->cookie("abc", true),
            accounts->cookie_name + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
}

// Both tokens belong to live sessions, so the headers with two copies are refused for the
// repetition itself, even when the copies are equal. The other refusals vary one thing at a time:
// a wrong length, a character outside the token's alphabet, a lone quote, a space before the
// equals sign. `name.substr(12)` skips the 12 characters of `tsl_session_`, so that case changes
// the prefix's letter case and keeps the digits.
TEST_F(AccountsTest, OnlyOneWellFormedCopyOfTheCookieSignsIn) {
  setup();
  const std::string token = sign_in(*accounts);
  const std::string other = sign_in(*accounts);
  const std::string name = accounts->cookie_name;
  struct Case {
    std::string header;
    bool signed_in;
  };
  const std::vector<Case> cases = {
      {name + "=" + token, true},
      {"theme=dark; " + name + "=" + token + "; lang=fa", true},
      {"  " + name + "=" + token + "  ;", true},
      {name + "=\"" + token + "\"", true},
      {accounts->cookie(token), true},
      {name + "=" + token + "; " + name + "=" + token, false},
      {name + "=" + token + "; " + name + "=" + other, false},
      {name + "=" + token + "; " + name + "=short", false},
      {name + "=short; " + name + "=" + token, false},
      {name + "=" + token + "=", false},
      {name + "=\"" + token, false},
      {name + "=" + token.substr(1), false},
      {name + "=" + token.substr(0, 42) + "+", false},
      {name + " =" + token, false},
      {"TSL_SESSION_" + name.substr(12) + "=" + token, false},
      {"tsl_session_000000000000=" + token, false},
      {name, false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(accounts->authenticated(c.header).has_value(), c.signed_in);
  }
  EXPECT_FALSE(accounts->authenticated().has_value());
}

TEST_F(AccountsTest, SignOutEndsTheSessionForEveryLaterInstance) {
  setup();
  const std::string token = sign_in(*accounts);
  const std::string kept = sign_in(*accounts);
  // The Set-Cookie value names the same session when handed back as a Cookie header.
  accounts->logout(accounts->cookie(token));
  EXPECT_FALSE(signed_in(*accounts, token));
  EXPECT_TRUE(signed_in(*accounts, kept));
  // The new instance knows only what the file says, so sign-out must have written the removal to
  // disk and left the other session in place.
  auto restarted = open();
  EXPECT_FALSE(signed_in(*restarted, token));
  EXPECT_TRUE(signed_in(*restarted, kept));
}

// ---- The sessions file ----

TEST_F(AccountsTest, SessionsSurviveARestartWithTheirRemainingLifetime) {
  setup();
  const std::string token = sign_in(*accounts);
  advance(10 * 24h);
  auto restarted = open();
  EXPECT_TRUE(signed_in(*restarted, token));
  // After 10 days, 2592000 - 864000 = 1728000 seconds remain. Advancing by exactly that ends the
  // session, so a restart must not begin a new thirty days.
  advance(std::chrono::seconds(Accounts::SESSION_SECONDS) - 10 * 24h);
  EXPECT_FALSE(signed_in(*restarted, token));
}

TEST_F(AccountsTest, ARestoredSessionNeverOutlivesThirtyDays) {
  setup();
  const std::string token = sign_in(*accounts);
  Json sessions = sessions_file();
  // The file now claims 300 days. The restored session must be cut to 30 days from the moment it
  // is read, so an edited or damaged expiry cannot keep it alive longer.
  sessions[sha256_hex(token)]["expires"] = wall + 10.0 * Accounts::SESSION_SECONDS;
  write_sessions(sessions);
  auto restarted = open();
  EXPECT_TRUE(signed_in(*restarted, token));
  advance(std::chrono::seconds(Accounts::SESSION_SECONDS));
  EXPECT_FALSE(signed_in(*restarted, token));
}

TEST_F(AccountsTest, ASessionsFileOthersMayAccessIsIgnored) {
  setup();
  const std::string token = sign_in(*accounts);
  // Each mode adds one bit beyond the owner's: group read, others read, group write, others
  // execute. The trace prints them in decimal, so 0640 appears as 416.
  for (const auto mode : {0640, 0604, 0620, 0601}) {
    SCOPED_TRACE(mode);
    ::chmod((auth() / "sessions.json").c_str(), mode);
    EXPECT_FALSE(signed_in(*open(), token));
  }
  ::chmod((auth() / "sessions.json").c_str(), 0600);
  // The same file works again once its mode is 0600, so the refused openings neither deleted nor
  // emptied it.
  EXPECT_TRUE(signed_in(*open(), token));
}

// Separates two degrees of damage. A malformed key or an expired entry costs that entry alone, and
// the second session survives. A missing member, a member of the wrong type or a file that is not
// a JSON object costs every session in the file.
TEST_F(AccountsTest, DamagedSessionsFilesLoseWhatTheyMust) {
  setup();
  const std::string first = sign_in(*accounts);
  const std::string second = sign_in(*accounts);
  const Json sessions = sessions_file();
  const std::string first_key = sha256_hex(first);
  struct Case {
    std::string name;
    std::function<std::string()> file;
    bool first_kept;
    bool second_kept;
  };
  auto with = [&](const std::function<void(Json&)>& change) {
    // The returned function copies what it uses, since it runs later from the table, when the
    // `change` argument of this call is gone. Each call starts from the intact sessions, so no
    // case sees the damage of another.
    return [=] {
      Json copy = sessions;
      change(copy);
      return platform::json::vault(copy);
    };
  };
  const std::vector<Case> cases = {
      {"intact", with([](Json&) {}), true, true},
      {"malformed key", with([](Json& s) { s["NOT-A-KEY"] = s.begin().value(); }), true, true},
      {"upper-case key", with([&](Json& s) {
         std::string upper = first_key;
         // The key is replaced by its upper-case form and the original erased, so the first
         // session could be found only if keys were compared without regard to case.
         for (auto& c : upper) c = static_cast<char>(std::toupper(c));
         s[upper] = s[first_key];
         s.erase(first_key);
       }),
       false, true},
      {"expired entry", with([&](Json& s) { s[first_key]["expires"] = wall - 1; }), false, true},
      {"missing epoch", with([&](Json& s) { s[first_key].erase("epoch"); }), false, false},
      {"expires as text", with([&](Json& s) { s[first_key]["expires"] = "soon"; }), false, false},
      {"not an object", [] { return std::string("[]"); }, false, false},
      {"not JSON", [] { return std::string("{\"a\": "); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(auth() / "sessions.json", c.file());
    ::chmod((auth() / "sessions.json").c_str(), 0600);
    auto restarted = open();
    EXPECT_EQ(signed_in(*restarted, first), c.first_kept);
    EXPECT_EQ(signed_in(*restarted, second), c.second_kept);
  }
}

TEST_F(AccountsTest, ALinkedSessionsFileIsNotFollowed) {
  setup();
  const std::string token = sign_in(*accounts);
  // Renaming keeps the content and the mode, so the link is the one difference from a file that
  // would be accepted.
  stdfs::rename(auth() / "sessions.json", dir.path() / "sessions.json");
  stdfs::create_symlink(dir.path() / "sessions.json", auth() / "sessions.json");
  EXPECT_FALSE(signed_in(*open(), token));
}

// ---- Password change ----

TEST_F(AccountsTest, PasswordChangeRefusals) {
  setup();
  EXPECT_THROW_KIND(accounts->change_password(PASSWORD, "short"), InvalidRequest,
                    "Use at least eight characters");
  EXPECT_THROW_KIND(accounts->change_password(PASSWORD, 12345678), InvalidRequest,
                    "Use at least eight characters");
  EXPECT_THROW_KIND(accounts->change_password("wrong password", "new password"), PermissionDenied,
                    "Incorrect current password");
  EXPECT_THROW_KIND(accounts->change_password("", "new password"), InvalidRequest,
                    "Invalid password length");
  // After four refusals the old password still signs in, so none of them changed the owner file.
  EXPECT_EQ(sign_in(*accounts).size(), 43u);
}

TEST_F(AccountsTest, PasswordChangeEndsEverySessionIncludingRestoredOnes) {
  setup();
  const std::string here = sign_in(*accounts);
  const std::string restored = sign_in(*accounts);
  // This instance is not told of the change below. It must learn from the files under `.auth` that
  // its sessions have ended, and the new `auth_epoch` is the mark that sets old sessions apart.
  auto other = open();  // holds both sessions, read from the file
  const Json before = owner_file();

  EXPECT_EQ(accounts->change_password(PASSWORD, "a new password"),
            (Json{{"changed", true}, {"sign_in_required", true}}));
  const Json after = owner_file();
  EXPECT_NE(after["salt"], before["salt"]);
  EXPECT_NE(after["auth_epoch"], before["auth_epoch"]);
  EXPECT_EQ(after["id"], before["id"]);

  EXPECT_FALSE(signed_in(*accounts, here));
  EXPECT_FALSE(signed_in(*other, restored));
  EXPECT_FALSE(signed_in(*open(), here));
  // The file is left as an empty object. The check has to stand before the last line, whose
  // sign-in writes a new session.
  EXPECT_EQ(sessions_file(), Json::object());
  EXPECT_THROW_KIND(sign_in(*accounts), PermissionDenied, INCORRECT);
  EXPECT_TRUE(signed_in(*accounts, accounts->login("alice", "a new password").first));
}

// ---- Profile ----

TEST_F(AccountsTest, ProfileViewWithoutAndWithAnOwner) {
  EXPECT_EQ(accounts->user_profile_get(), (Json{{"configured", false}}));
  EXPECT_FALSE(accounts->chat_context().has_value());

  const Json user = setup();
  const Json view = accounts->user_profile_get();
  EXPECT_EQ(keys(view), (std::vector<std::string>{
                            "configured", "onboarding_needed", "user", "record_id", "revision",
                            "display_name", "contact", "details", "notes", "source", "evidence"}));
  const Json record = store.read(user["profile_record_id"]);
  EXPECT_EQ(view["onboarding_needed"], true);
  EXPECT_EQ(view["user"], user);
  EXPECT_EQ(view["record_id"], record["id"]);
  EXPECT_EQ(view["revision"], record["revision"]);
  EXPECT_EQ(view["display_name"], "Alice Example");
  EXPECT_EQ(view["contact"], Json::object());
  Json details = record["user_profile"];
  // The profile record has no such member. The view adds it from the owner file, where the consent
  // is kept as `use_profile_in_chat`.
  details["use_in_chat"] = false;
  EXPECT_EQ(view["details"], details);
  EXPECT_EQ(view["notes"], "");
  EXPECT_EQ(view["source"], record["source"]);
  EXPECT_EQ(view["evidence"], record.value("evidence", Json::array()));

  EXPECT_EQ(accounts->dismiss_onboarding(), (Json{{"completed", true}}));
  EXPECT_EQ(accounts->user_profile_get()["onboarding_needed"], false);
  EXPECT_EQ(owner_file()["profile_onboarding_done"], true);
}

// Each update needs the current revision, so the view returned by one call feeds the next. A null
// argument leaves its part alone, and details given are laid over the stored ones: the biography
// of the first update survives the second, which sends only goals.
TEST_F(AccountsTest, ProfileUpdateLaysDetailsOverTheStoredProfile) {
  setup();
  Json view = accounts->user_profile_get();
  view = accounts->user_profile_update(view["revision"], nullptr, nullptr,
                                       Json{{"biography", "Builds things"}, {"language", "fa"}});
  view = accounts->user_profile_update(view["revision"], "Alice E.",
                                       Json{{"emails", Json::array({"alice@example.org"})}},
                                       Json{{"goals", Json::array({"learn Persian"})}},
                                       "Prefers mornings.", "user:settings", "  human:alice  ");

  EXPECT_EQ(view["display_name"], "Alice E.");
  EXPECT_EQ(view["notes"], "Prefers mornings.");
  EXPECT_EQ(view["contact"]["emails"], Json::array({"alice@example.org"}));
  const Json& details = view["details"];
  EXPECT_EQ(details["goals"], Json::array({"learn Persian"}));
  EXPECT_EQ(details["biography"], "Builds things");
  EXPECT_EQ(details["language"], "fa");
  EXPECT_EQ(details["interests"], Json::array());
  EXPECT_EQ(keys(details),
            (std::vector<std::string>{"biography", "interests", "goals", "preferences", "location",
                                      "timezone", "language", "use_in_chat"}));
  const Json& entry = view["evidence"].back();
  EXPECT_EQ(entry["source"], "user:settings");
  EXPECT_EQ(entry["interpretation"],
            "User-provided profile information; not independently inferred.");
  // One evidence entry for each of the two updates; setup adds none.
  EXPECT_EQ(view["evidence"].size(), 2u);
  EXPECT_EQ(store.read(view["record_id"])["updated_by"], "human:alice");

  // Title, body and contact stay when not given.
  view = accounts->user_profile_update(view["revision"]);
  EXPECT_EQ(view["display_name"], "Alice E.");
  EXPECT_EQ(view["notes"], "Prefers mornings.");
  EXPECT_EQ(view["contact"]["emails"], Json::array({"alice@example.org"}));
  // An update that changes nothing still adds an evidence entry, under the default source. The
  // actor also falls back to its default and replaces "human:alice" instead of keeping it.
  EXPECT_EQ(view["evidence"].back()["source"], "user:profile-editor");
  EXPECT_EQ(store.read(view["record_id"])["updated_by"], "local");
}

TEST_F(AccountsTest, ProfileUpdateRefusals) {
  setup();
  const Json view = accounts->user_profile_get();
  const Json revision = view["revision"];
  const std::string lists = "Interests and goals must be bounded text lists";
  const std::string no_source = "Provide the source of user-supplied information";
  struct Case {
    std::string name;
    std::function<Json()> call;
    std::string message;
  };
  // Returns a call to be made later, so that the exception arises inside the expectation and not
  // while the table is built. The arguments are captured by copy because they are gone by the time
  // it runs.
  auto update = [&](Json rev, Json details, Json notes, Json source) {
    return [=, this] {
      return accounts->user_profile_update(rev, nullptr, nullptr, details, notes, source);
    };
  };
  const std::vector<Case> cases = {
      {"blank source", update(revision, nullptr, nullptr, "  "), no_source},
      {"source not text", update(revision, nullptr, nullptr, 5), no_source},
      {"2001-character source", update(revision, nullptr, nullptr, std::string(2001, 's')),
       no_source},
      {"unknown detail", update(revision, Json{{"age", "40"}}, nullptr, "user:x"),
       "Only editable personal profile fields are accepted"},
      {"details not an object", update(revision, Json::array(), nullptr, "user:x"),
       "Only editable personal profile fields are accepted"},
      {"41 goals", update(revision, Json{{"goals", strings(41, "g")}}, nullptr, "user:x"), lists},
      {"501-character goal",
       update(revision, Json{{"goals", strings(1, repeat("g", 501))}}, nullptr, "user:x"), lists},
      {"notes too long", update(revision, nullptr, repeat("n", 16001), "user:x"),
       "Profile notes are too long"},
      {"notes not text", update(revision, nullptr, 3, "user:x"), "Profile notes are too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_KIND(c.call(), InvalidRequest, c.message);
  }
  // Two things are wrong here, the revision and the length of the notes. The conflict must win, so
  // that a user with an outdated page is told to reload before anything else.
  EXPECT_THROW_KIND(update(std::string(64, '0'), nullptr, repeat("n", 16001), "user:x")(),
                    RevisionConflict, "Your profile changed. Reload before saving.");
  EXPECT_THROW_KIND(
      accounts->user_profile_update(revision, nullptr, nullptr, nullptr, nullptr, "user:x", " "),
      InvalidRequest, "actor must be nonempty text, at most 200 characters");
  // The unchanged revision shows that no refused call wrote to the record. The line after it
  // accepts 16000 characters, one fewer than the refused case.
  EXPECT_EQ(accounts->user_profile_get()["revision"], revision);
  EXPECT_NO_THROW(update(revision, nullptr, repeat("n", 16000), "user:x")());
}

// The store is written to directly, to plant 120 entries without 120 updates. Keeping the newest
// 98 drops the first 120 - 98 = 22, so index 0 is note-22 and index 97 is note-119. The update's
// own entry follows at index 98, which makes 99.
TEST_F(AccountsTest, ProfileEvidenceKeepsTheNewest98AndAppendsOne) {
  setup();
  Json view = accounts->user_profile_get();
  Json evidence = Json::array();
  for (int i = 0; i < 120; ++i) evidence.push_back({{"source", "note-" + std::to_string(i)}});
  const Json record = store.update(view["record_id"], view["revision"], view["display_name"], "",
                                   Json{{"evidence", evidence}});
  view = accounts->user_profile_update(record["revision"], nullptr, nullptr, nullptr, nullptr,
                                       "user:latest");
  ASSERT_EQ(view["evidence"].size(), 99u);
  EXPECT_EQ(view["evidence"][0]["source"], "note-22");
  EXPECT_EQ(view["evidence"][97]["source"], "note-119");
  EXPECT_EQ(view["evidence"][98]["source"], "user:latest");
}

TEST_F(AccountsTest, ChatConsentAndChatContext) {
  setup();
  Json view = accounts->user_profile_get();
  const Json revision = view["revision"];
  // A number, a text and a null: consent takes a real boolean, and values that merely look true
  // are refused, not converted.
  for (const Json& enabled : {Json(1), Json("true"), Json()}) {
    SCOPED_TRACE(platform::json::line(enabled));
    EXPECT_THROW_KIND(accounts->profile_chat_setting(revision, enabled), InvalidRequest,
                      "enabled must be boolean");
  }
  EXPECT_THROW_KIND(accounts->profile_chat_setting(std::string(64, '0'), true), RevisionConflict,
                    "Profile changed; reload first");
  EXPECT_FALSE(accounts->chat_context().has_value());

  std::string notes;
  for (int i = 0; i < 9000; ++i) notes += "ش";
  view = accounts->user_profile_update(revision, nullptr, Json{{"role", "engineer"}},
                                       Json{{"timezone", "Asia/Tehran"}}, notes);
  EXPECT_FALSE(accounts->chat_context().has_value()) << "consent is off";

  view = accounts->profile_chat_setting(view["revision"], true);
  EXPECT_EQ(view["details"]["use_in_chat"], true);
  // The returned view must carry the record's current revision, because the caller passes it to
  // the next change, as the last call of this test does.
  EXPECT_EQ(view["revision"], store.read(view["record_id"])["revision"]);
  EXPECT_TRUE(owner_file().contains("profile_chat_setting_at"));

  const std::optional<Json> context = accounts->chat_context();
  ASSERT_TRUE(context.has_value());
  EXPECT_EQ(keys(*context),
            (std::vector<std::string>{"id", "title", "source", "profile", "contact", "notes"}));
  EXPECT_EQ((*context)["id"], view["record_id"]);
  EXPECT_EQ((*context)["title"], "Alice Example");
  EXPECT_EQ((*context)["source"], view["source"]);
  EXPECT_EQ((*context)["contact"], (Json{{"role", "engineer"}}));
  EXPECT_EQ((*context)["profile"]["timezone"], "Asia/Tehran");
  EXPECT_FALSE((*context)["profile"].contains("use_in_chat"));
  // The notes are cut at 8000 characters. The letter takes two bytes, so the expected text is the
  // first 16000 bytes; a cut at 8000 bytes would keep just 4000 letters.
  EXPECT_EQ((*context)["notes"], notes.substr(0, 8000 * std::string("ش").size()));

  accounts->profile_chat_setting(view["revision"], false);
  EXPECT_FALSE(accounts->chat_context().has_value());
}

}  // namespace
}  // namespace tessalin
