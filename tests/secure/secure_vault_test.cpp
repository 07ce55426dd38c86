/*
 * Exercises an encrypted, passphrase-locked item store against real files in a temporary folder,
 * with the clock, the scrypt cost and the broker replaced by ones the tests control. The fixture
 * builds a store on the folder and a vault on the store, and keeps the latest session token, so
 * create() has to run before the helpers that use items. Tests go back and forth between calls on
 * the vault and the raw bytes of its file, which shows whether a refused call wrote anything. The
 * failure tests break the first, second, third file operation and so on until a run gets through.
 * The last tests derive the key themselves and seal texts of their own choosing, so the vault
 * meets layouts and damage its own writer would not produce.
 */
#include "tessalin/secure/secure_vault.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {
namespace {

namespace crypto = platform::crypto;
namespace fault = platform::fs::fault;
using Path = std::filesystem::path;
using testing::MLOCK_WORKS;
using testing::keys;
using testing::read_bytes;
using testing::write_bytes;
using namespace std::chrono_literals;

// Both passphrases, of 28 and 23 characters, are above the 12 character minimum for a new vault,
// so either can create, open or re-key one.
const std::string PASS = "correct horse battery staple";
const std::string OTHER_PASS = "another long passphrase";
// A wrong token and a locked vault get this same answer, so a caller cannot tell the two apart.
const char* UNLOCK_FIRST = "Unlock the secure vault in this browser first.";
// One message covers a wrong passphrase and an altered file, because a failed authentication tag
// does not tell which of them happened.
const char* INCORRECT = "Incorrect master password or damaged vault.";
// Given when a vault that is already unlocked meets a file its key no longer opens; the same call
// locks the vault.
const char* CHANGED = "Vault changed or authentication failed. Unlock again.";
const char* TOO_MANY = "Too many unlock attempts. Wait 30 seconds.";
const char* LENGTH = "Invalid master password length";

// scrypt's N for most tests: the format and interop tests use the real one.
constexpr std::uint64_t FAST_N = 1024;

// The piece may be longer than one byte, which the fill constructor of std::string cannot repeat:
// repeat("ж", 251) is 251 characters but 502 bytes. The limit tests use that difference.
std::string repeat(const std::string& piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += piece;
  return out;
}

// What the vault asked of its broker, seen from the test.
struct BrokerLog {
  // Atomic because the vault's timer thread can ask for the grant while a test switches it.
  std::atomic<bool> active{false};
  // Tests check that this grew, not by how much, so locking is free to revoke more than once.
  std::atomic<int> revokes{0};
  // When false, a grant survives the revocation that unlocking performs. A test can then have a
  // grant in place before the first idle timer is armed.
  std::atomic<bool> revoke_ends_grant{true};
};

// The vault owns this object, while the log is shared with the fixture. That is why a test can
// still read the revocation count after the vault has been destroyed.
class FakeBroker : public BrokerLink {
 public:
  explicit FakeBroker(std::shared_ptr<BrokerLog> log) : log_(std::move(log)) {}
  Json status() override { return Json{{"enabled", log_->active.load()}}; }
  // Answers "enabled": false even when the log keeps the grant alive; status() and grant_active()
  // go on reporting what the log holds.
  Json revoke() override {
    ++log_->revokes;
    if (log_->revoke_ends_grant) log_->active = false;
    return Json{{"enabled", false}};
  }
  bool grant_active() override { return log_->active; }

 private:
  std::shared_ptr<BrokerLog> log_;
};

// Members are destroyed in reverse order of declaration, so the vault goes before the broker log,
// the clock, the store and the folder it works with. Keep the vault declared after them: its timer
// thread reads the clock until the vault is gone.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fault::reset();
    store = std::make_unique<Store>(tmp.path());
    vault = make_vault();
  }
  // Runs before the members are destroyed, so a failure still armed by a test that stopped at an
  // ASSERT cannot hit the vault's shutdown or the next test.
  void TearDown() override { fault::reset(); }

  // `adjust` runs last and can override each default set here, including the clock. Vaults made by
  // one test share the store, the clock and the broker log, so a second vault acts as another
  // holder of the same file, and its unlock also revokes the first one's grant. The clock function
  // captures the fixture, so the vault must not outlive it.
  std::unique_ptr<SecureVault> make_vault(std::function<void(SecureVaultOptions&)> adjust = {}) {
    SecureVaultOptions options;
    options.monotonic = [this] { return now.get(); };
    options.scrypt_n = FAST_N;
    options.broker = [log = broker](SecureVault&) { return std::make_unique<FakeBroker>(log); };
    if (adjust) adjust(options);
    return std::make_unique<SecureVault>(*store, std::move(options));
  }

  // The second argument of unlock asks for a new vault, so this throws if the file already exists.
  // The token goes back to the caller and the fixture's own stays as it was, which suits a second
  // vault.
  std::string create(SecureVault& v, const std::string& password = PASS) {
    return v.unlock(password, true)["session"].get<std::string>();
  }
  // Remembers the session for put() and titles(). Unlocking again, changing the passphrase or
  // replacing the vault makes it stale, and the test then has to assign the new one.
  std::string create() { return token = create(*vault); }

  // Returns the identifier and revision of the new item, which a later edit or archive call must
  // hand back.
  Json put(const std::string& title, const std::string& secret = "s3cret") {
    return vault->put_item(token, title, "user", secret, "note");
  }

  std::vector<std::string> titles() {
    std::vector<std::string> out;
    // The listing is held in a variable because a loop over a member of a temporary would be left
    // with a dangling reference. An invalid token throws here, so titles() also proves that the
    // session still works.
    const Json listed = vault->list_items(token);
    for (const Json& item : listed["items"]) out.push_back(item["title"]);
    return out;
  }

  Path file() const { return tmp.path() / ".secure-vault.enc"; }
  std::string bytes() const { return read_bytes(file()); }
  // Looks for names that start with the prefix, not names that merely contain it. After an
  // injected failure it tells whether an interrupted write cleaned up after itself.
  bool has_temporary() const {
    for (const auto& name : testing::entries(tmp.path()))
      if (name.rfind(".tmp-", 0) == 0) return true;
    return false;
  }

  testing::TempDir tmp;
  std::unique_ptr<Store> store;
  // The injected monotonic clock: the vault's timer thread reads it while a test moves it on.
  struct Clock {
    // Time stands still unless a test adds to it, so limits can be hit to the second: now += 29s
    // adds 29,000,000,000 here in one atomic step. Only differences from the starting value
    // matter.
    std::atomic<long long> nanoseconds{std::chrono::nanoseconds(1000s).count()};
    void operator+=(std::chrono::nanoseconds by) { nanoseconds += by.count(); }
    std::chrono::steady_clock::time_point get() const {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanoseconds.load()));
    }
  } now;
  // Shared with every vault from make_vault(), which copies the pointer, so it has to exist before
  // SetUp makes the first one.
  std::shared_ptr<BrokerLog> broker = std::make_shared<BrokerLog>();
  std::unique_ptr<SecureVault> vault;
  std::string token;
};

// ---- The envelope ----

TEST_F(VaultTest, ANewVaultIsOneLineOfFourKeysAroundThePlaintextAndItsTag) {
  // The product's own parameters: nothing adjusted but the broker.
  vault = std::make_unique<SecureVault>(*store);
  create();
  const std::string text = bytes();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  const Json envelope = platform::json::parse(text);
  EXPECT_EQ(keys(envelope), (std::vector<std::string>{"version", "salt", "nonce", "ciphertext"}));
  // Compares the whole text, which fixes the key order, the single space after each colon and
  // comma, and the absence of anything after the closing brace.
  EXPECT_EQ(text, "{\"version\": 1, \"salt\": \"" + envelope["salt"].get<std::string>() +
                      "\", \"nonce\": \"" + envelope["nonce"].get<std::string>() +
                      "\", \"ciphertext\": \"" + envelope["ciphertext"].get<std::string>() +
                      "\"}");
  const auto salt = crypto::base64_decode(envelope["salt"].get<std::string>());
  const auto nonce = crypto::base64_decode(envelope["nonce"].get<std::string>());
  const auto ciphertext = crypto::base64_decode(envelope["ciphertext"].get<std::string>());
  // Decoding yields an empty optional for bad Base64, so this has to stop the test before the
  // sizes below are read.
  ASSERT_TRUE(salt && nonce && ciphertext);
  EXPECT_EQ(salt->size(), 32u);
  EXPECT_EQ(nonce->size(), 12u);
  // GCM adds no padding: the empty vault's text is 13 bytes and the tag 16, so 29 bytes are
  // expected.
  EXPECT_EQ(ciphertext->size(), std::string("{\"items\": []}").size() + 16);

  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits along with the permissions,
  // so anything beyond read and write for the owner fails.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The revision is the hash of the encrypted file text. A save that stores the same items again
  // therefore still gets a new revision, because its nonce differs.
  EXPECT_EQ(vault->_file_revision(), crypto::sha256_hex(text));

  // Every write has a new nonce; the salt stays with the passphrase.
  vault->put_item(token, "one");
  const Json next = platform::json::parse(bytes());
  // The salt has to stay because the key is derived from it and an ordinary save has no passphrase
  // at hand to derive another. The nonce has to change because GCM loses its protection when one
  // key uses a nonce twice.
  EXPECT_EQ(next["salt"], envelope["salt"]);
  EXPECT_NE(next["nonce"], envelope["nonce"]);
}

TEST_F(VaultTest, StatusAndUnlockAnswerInTheirOrder) {
  Json status = vault->status();
  // The order of the keys is part of the expected answer, so a member that is added or moved fails
  // here.
  EXPECT_EQ(keys(status), (std::vector<std::string>{"initialized", "locked", "idle_seconds",
                                                    "agent_access", "file_limit_bytes"}));
  EXPECT_EQ(status["initialized"], false);
  EXPECT_EQ(status["locked"], true);
  EXPECT_EQ(status["idle_seconds"], 300);
  EXPECT_EQ(status["agent_access"], (Json{{"enabled", false}}));
  // 10 MiB: 10 * 1024 * 1024 = 10,485,760, the size of the attached file itself and not of its
  // Base64 text.
  EXPECT_EQ(status["file_limit_bytes"], 10485760);

  const Json unlocked = vault->unlock(PASS, true);
  EXPECT_EQ(keys(unlocked), (std::vector<std::string>{"session", "initialized", "locked",
                                                      "idle_seconds", "agent_access",
                                                      "file_limit_bytes"}));
  EXPECT_EQ(unlocked["session"].get<std::string>().size(), 43u);
  EXPECT_EQ(unlocked["initialized"], true);
  EXPECT_EQ(unlocked["locked"], false);
  // Locking takes no token, so a caller whose session is already stale can still lock.
  EXPECT_EQ(vault->lock(), (Json{{"locked", true}}));
  EXPECT_EQ(vault->status()["locked"], true);
}

TEST_F(VaultTest, ANewVaultHasNoItemsAndOpensAgainAfterARestart) {
  create();
  EXPECT_EQ(vault->list_items(token), (Json{{"items", Json::array()}}));
  put("Mail");
  vault = make_vault();  // a restart: nothing of the unlocked state survives
  EXPECT_EQ(vault->status()["locked"], true);
  // The token came from the vault just replaced. Sessions live in memory, so the new vault refuses
  // it although the file is the same.
  EXPECT_THROW_KIND(vault->list_items(token), PermissionDenied, UNLOCK_FIRST);
  token = vault->unlock(PASS)["session"];
  EXPECT_EQ(titles(), (std::vector<std::string>{"Mail"}));
}

// ---- Unlocking ----

TEST_F(VaultTest, UnlockRefusesWithTheRightMessage) {
  // The password and the create flag are untyped JSON, so the vault has to check their types
  // itself. The exception type is written into the check macro, so a case carries a function that
  // makes the call inside the right check.
  struct Case {
    std::string name;
    Json password;
    Json create;
    bool existing;
    std::function<void(const std::function<void()>&)> expect;
  };
  // Builds the check for the most frequent outcome, an InvalidRequest with the given message.
  const auto invalid = [](const char* message) {
    return [message](const std::function<void()>& call) {
      EXPECT_THROW_KIND(call(), InvalidRequest, message);
    };
  };
  // "elevenchars" is 11 characters, one short of the minimum for a new vault. That minimum has its
  // own message, while empty and overlong input gets the general one.
  const Case cases[] = {
      {"password not text", 42, false, true, invalid(LENGTH)},
      {"empty password", "", false, true, invalid(LENGTH)},
      {"2000 characters", std::string(2000, 'a'), false, true, invalid(LENGTH)},
      {"1025 letters of two bytes", repeat("ж", 1025), false, true, invalid(LENGTH)},
      {"create not boolean", PASS, "yes", false, invalid("create must be boolean")},
      {"create with 11 characters", "elevenchars", true, false,
       invalid("Use a master passphrase with at least 12 characters.")},
      {"create with 1025 characters", std::string(1025, 'a'), true, false, invalid(LENGTH)},
      {"create over an existing file", PASS, true, true,
       [](const std::function<void()>& call) {
         EXPECT_THROW_KIND(call(), AlreadyExists, "Secure vault already exists");
       }},
      {"no file", PASS, false, false,
       [](const std::function<void()>& call) {
         EXPECT_THROW_KIND(call(), NotFound,
                           "No secure vault exists yet. Create one with a master passphrase.");
       }},
      {"wrong passphrase", OTHER_PASS, false, true,
       [](const std::function<void()>& call) {
         EXPECT_THROW_KIND(call(), PermissionDenied, INCORRECT);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the case without a file; create() below would otherwise be refused because of the one
    // left by the case before.
    std::filesystem::remove(file());
    if (c.existing) {
      create();
      vault->lock();
    }
    const std::string before = c.existing ? bytes() : "";
    // The call is passed on as a function so that it runs inside the case's own check and not
    // before it.
    c.expect([&] { vault->unlock(c.password, c.create); });
    EXPECT_EQ(vault->status()["locked"], true);
    // Covers both kinds of case at once: a refusal neither creates a file where there was none nor
    // touches one that exists.
    EXPECT_EQ(std::filesystem::exists(file()) ? bytes() : "", before);
  }
}

TEST_F(VaultTest, AfterFiveFailuresEveryFailureBlocksFor30Seconds) {
  create();
  // Four failures still answer with the ordinary message. The block starts with the fifth, which
  // is why the overlong password that follows must not be counted.
  for (int i = 0; i < 4; ++i) EXPECT_THROW_KIND(vault->unlock(OTHER_PASS), PermissionDenied, INCORRECT);
  // A refused length does not count.
  EXPECT_THROW_KIND(vault->unlock(std::string(2000, 'x')), InvalidRequest, LENGTH);
  EXPECT_THROW_KIND(vault->unlock(OTHER_PASS), PermissionDenied, INCORRECT);  // the fifth
  // The right passphrase and creating are refused alike while blocked, and a failed unlock does
  // not end the current session.
  EXPECT_THROW_KIND(vault->unlock(PASS), PermissionDenied, TOO_MANY);
  // The file exists, so creating would normally answer "already exists". Getting the waiting
  // message instead shows that the block is checked before the file, and that the current session
  // is not ended on this path.
  EXPECT_THROW_KIND(vault->unlock(PASS, true), PermissionDenied, TOO_MANY);
  EXPECT_NO_THROW(vault->list_items(token));
  // The block runs from the fifth failure. After 29 seconds it still holds, and after 29 + 1 = 30
  // it is over, so the last second is not included.
  now += 29s;
  EXPECT_THROW_KIND(vault->unlock(PASS), PermissionDenied, TOO_MANY);
  now += 1s;
  // The counter is not reset by waiting: the sixth failure blocks at once.
  EXPECT_THROW_KIND(vault->unlock(OTHER_PASS), PermissionDenied, INCORRECT);
  EXPECT_THROW_KIND(vault->unlock(PASS), PermissionDenied, TOO_MANY);
  now += 30s;
  token = vault->unlock(PASS)["session"];
  // A success resets it: four failures are free again.
  for (int i = 0; i < 4; ++i) EXPECT_THROW_KIND(vault->unlock(OTHER_PASS), PermissionDenied, INCORRECT);
  // Works only because the success before it cleared the counter; otherwise the first of these
  // four new failures would have started a block.
  token = vault->unlock(PASS)["session"];
  EXPECT_NO_THROW(vault->list_items(token));
}

TEST_F(VaultTest, CreatingOverAnExistingFileLeavesTheVaultLocked) {
  create();
  put("Kept");
  const std::string before = bytes();
  const int revokes = broker->revokes;
  EXPECT_THROW_KIND(vault->unlock(OTHER_PASS, true), AlreadyExists, "Secure vault already exists");
  // Unlike a wrong passphrase, an attempt to create ends the running session even though it fails:
  // the old state is dropped and the grant revoked before the existing file is reported.
  EXPECT_EQ(vault->status()["locked"], true);
  EXPECT_GT(broker->revokes, revokes);
  EXPECT_THROW_KIND(vault->list_items(token), PermissionDenied, UNLOCK_FIRST);
  // Equal bytes mean that nothing was written at all, since a save of identical items would still
  // change the nonce.
  EXPECT_EQ(bytes(), before);
  token = vault->unlock(PASS)["session"];
  EXPECT_EQ(titles(), (std::vector<std::string>{"Kept"}));
}

TEST_F(VaultTest, ASecondUnlockEndsTheFirstSessionAndTheGrant) {
  const std::string first = create();
  // Set after create(), because unlocking revokes whatever grant it finds.
  broker->active = true;
  const int revokes = broker->revokes;
  const std::string second = vault->unlock(PASS)["session"];
  EXPECT_NE(first, second);
  EXPECT_GT(broker->revokes, revokes);
  EXPECT_FALSE(broker->active);
  // A vault has one session at a time: the new token replaces the old one, and the old one gets
  // the same answer as a made-up one.
  EXPECT_THROW_KIND(vault->list_items(first), PermissionDenied, UNLOCK_FIRST);
  EXPECT_NO_THROW(vault->list_items(second));
}

TEST_F(VaultTest, TheSessionCheckRefusesEveryWrongToken) {
  create();
  // Covers the wrong types, the empty text, the right token with one character too many or too
  // few, and a text of the right length with other contents. Null and a number must give the
  // ordinary refusal, not a type error.
  const Json wrong[] = {nullptr, 42, "", token + "x", token.substr(1), std::string(43, 'A')};
  for (const Json& candidate : wrong) {
    SCOPED_TRACE(candidate.dump());
    EXPECT_THROW_KIND(vault->_require(candidate), PermissionDenied, UNLOCK_FIRST);
  }
  EXPECT_NO_THROW(vault->_require(token));
  vault->lock();
  EXPECT_THROW_KIND(vault->_require(token), PermissionDenied, UNLOCK_FIRST);
}

// ---- Damaged, replaced and unsafe files ----

// Rewrites the vault file with one member of its envelope changed.
std::string with_member(const std::string& text, const std::string& name, const Json& value) {
  // The value may be of another type than the member it replaces, which is how the format tests
  // make a numeric salt. An existing member keeps its place, and the text is written in the
  // vault's own one-line style.
  Json envelope = platform::json::parse(text);
  envelope[name] = value;
  return platform::json::line(envelope);
}

// Works on the decoded bytes, so the result is valid Base64 of the same length and the test
// reaches authentication, not the format checks. The input must be valid Base64 and `at` must lie
// inside its decoded bytes.
std::string flip_byte(const std::string& base64, std::size_t at) {
  std::string raw = *crypto::base64_decode(base64);
  raw[at] = static_cast<char>(raw[at] ^ 0x01);
  return crypto::base64_encode(raw);
}

TEST_F(VaultTest, AFileThatDoesNotAuthenticateIsRefusedAndLeftAlone) {
  create();
  put("Mail");
  vault->lock();
  const std::string good = bytes();
  const Json envelope = platform::json::parse(good);
  const std::string salt = envelope["salt"], nonce = envelope["nonce"],
                    ciphertext = envelope["ciphertext"];
  // Counts the ciphertext with its tag. The tag comes last, so size - 1 is a byte of the tag,
  // while offset 3 below is a byte of the encrypted text.
  const std::size_t size = crypto::base64_decode(ciphertext)->size();
  struct Case {
    std::string name;
    std::string text;
  };
  // A changed salt byte alters both the derived key and the associated data. The last two cases
  // are about length: 16 bytes are a tag with no text before it, and 3 bytes are less than a tag,
  // where taking 16 from the size would wrap round.
  const Case cases[] = {
      {"salt byte", with_member(good, "salt", flip_byte(salt, 7))},
      {"nonce byte", with_member(good, "nonce", flip_byte(nonce, 0))},
      {"ciphertext byte", with_member(good, "ciphertext", flip_byte(ciphertext, 3))},
      {"tag byte", with_member(good, "ciphertext", flip_byte(ciphertext, size - 1))},
      {"tag only", with_member(good, "ciphertext", crypto::base64_encode(std::string(16, 'x')))},
      {"shorter than a tag", with_member(good, "ciphertext", crypto::base64_encode("abc"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file(), c.text);
    EXPECT_THROW_KIND(vault->unlock(PASS), PermissionDenied, INCORRECT);
    // The vault neither repairs nor removes a file it cannot open, so a good copy can still be put
    // back, as happens after the loop.
    EXPECT_EQ(bytes(), c.text);
    // The fifth failure in a row starts a 30 second block. Without this step the sixth case would
    // be told to wait and its file would never be tried.
    now += 31s;  // past any block the failures set
  }
  write_bytes(file(), good);
  EXPECT_NO_THROW(vault->unlock(PASS));
}

TEST_F(VaultTest, ABrokenEnvelopeIsRefusedBeforeAnyDecryption) {
  create();
  vault->lock();
  const std::string good = bytes();
  const std::string salt = platform::json::parse(good)["salt"];
  std::string padded = good;
  // Trailing spaces leave the JSON valid, so the size, one byte over 32 MiB, is the only reason to
  // refuse this text.
  padded.resize(SecureVault::MAX_BYTES + 1, ' ');
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // The messages follow the stages of the check: the text must parse, then have the right keys and
  // version, then hold valid Base64, then decode to the right lengths. The size limit has a
  // message of its own.
  const std::string not_json = "Encrypted vault file is not valid JSON";
  const std::string unsupported = "Unsupported encrypted vault format";
  const std::string invalid = "Invalid encrypted vault format";
  const std::string base64 = "Encrypted vault holds invalid Base64";
  // The key set must match exactly, so an unknown member is refused as firmly as a missing one.
  Json extra = platform::json::parse(good);
  extra["extra"] = 1;
  Json missing = platform::json::parse(good);
  missing.erase("nonce");
  // Each text fails at one stage. Version 1.0 equals 1 as a number and is refused for its type.
  // "!!!!" has a proper Base64 length but foreign characters, the 32-byte salt loses its closing
  // "=", and "-_-_" is valid only in the URL-safe alphabet.
  const Case cases[] = {
      {"empty", "", not_json},
      {"not JSON", "not json", not_json},
      {"truncated", good.substr(0, good.size() / 2), not_json},
      {"a list", "[1, 2]", unsupported},
      {"extra key", platform::json::line(extra), unsupported},
      {"missing key", platform::json::line(missing), unsupported},
      {"version 2", with_member(good, "version", 2), unsupported},
      {"version as text", with_member(good, "version", "1"), unsupported},
      {"version 1.0", with_member(good, "version", 1.0), unsupported},
      {"salt not text", with_member(good, "salt", 5), base64},
      {"salt outside the alphabet", with_member(good, "salt", "!!!!"), base64},
      {"salt without padding", with_member(good, "salt", salt.substr(0, salt.size() - 1)), base64},
      {"URL-safe ciphertext", with_member(good, "ciphertext", "-_-_"), base64},
      {"salt of 31 bytes",
       with_member(good, "salt", crypto::base64_encode(std::string(31, 's'))), invalid},
      {"nonce of 16 bytes",
       with_member(good, "nonce", crypto::base64_encode(std::string(16, 'n'))), invalid},
      {"over 32 MiB", padded, "Encrypted vault exceeds size limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(file(), c.text);
    // A broken format is an InvalidRequest, not the PermissionDenied that a wrong passphrase gets,
    // which is what keeps it out of the count of failed attempts.
    EXPECT_THROW_KIND(vault->unlock(PASS), InvalidRequest, c.message);
    EXPECT_EQ(bytes(), c.text);
  }
  // None of them counted as a failed passphrase.
  write_bytes(file(), good);
  // The clock has not moved since the sixteen refusals above. Had even five of them counted, this
  // unlock would be told to wait.
  EXPECT_NO_THROW(vault->unlock(PASS));

  // Another program may spell the same object otherwise: other spacing, other key order.
  const std::string spelled[] = {platform::json::vault(platform::json::parse(good)),
                                 platform::json::canonical(platform::json::parse(good))};
  for (const std::string& text : spelled) {
    SCOPED_TRACE(text);
    write_bytes(file(), text);
    EXPECT_NO_THROW(vault->unlock(PASS));
  }

  // Exactly 32 MiB is within the limit.
  padded.resize(SecureVault::MAX_BYTES);
  write_bytes(file(), padded);
  EXPECT_NO_THROW(vault->unlock(PASS));
}

TEST_F(VaultTest, ANonRegularFileIsRefused) {
  create();
  vault->lock();
  const std::string good = bytes();
  // A good copy for the link to point at: following the link would open the vault, so the refusal
  // has to come from the link itself.
  write_bytes(tmp / "elsewhere.enc", good);
  struct Case {
    std::string name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"symbolic link", [&] { std::filesystem::create_symlink(tmp / "elsewhere.enc", file()); }},
      {"folder", [&] { std::filesystem::create_directory(file()); }},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes a link and not its target, and works for the empty folder and the FIFO as well, so
    // one line clears whatever the case before planted.
    std::filesystem::remove(file());
    c.plant();
    // An ordinary open of a FIFO for reading waits until somebody writes to it. That this call
    // returns at all is therefore part of what is tested.
    EXPECT_THROW_KIND(vault->unlock(PASS), InvalidRequest, "Unsafe secure vault file");
  }
  EXPECT_EQ(read_bytes(tmp / "elsewhere.enc"), good);
}

TEST_F(VaultTest, AFileChangedUnderAnUnlockedVaultLocksIt) {
  create();
  put("Mine");
  const std::string mine = bytes();
  // The same folder opened elsewhere with another passphrase: a re-keyed file.
  testing::TempDir other_root;
  Store other_store(other_root.path());
  SecureVaultOptions options;
  options.scrypt_n = FAST_N;
  // Built without the fixture's options except for the cheaper scrypt, so unlocking it leaves the
  // shared broker log alone.
  SecureVault other(other_store, options);
  other.unlock(OTHER_PASS, true);
  const std::string rekeyed = read_bytes(other_root.path() / ".secure-vault.enc");

  struct Case {
    std::string name;
    std::string text;
  };
  // The re-keyed file is sound but belongs to another key. In the other case the nonce and
  // ciphertext are those of the good file, and only the salt, which is also associated data, no
  // longer fits.
  const Case cases[] = {
      {"re-keyed", rekeyed},
      {"salt altered", with_member(mine, "salt", flip_byte(platform::json::parse(mine)["salt"], 0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the good file back first, because the case before left one that this passphrase cannot
    // open.
    write_bytes(file(), mine);
    token = vault->unlock(PASS)["session"];
    broker->active = true;
    write_bytes(file(), c.text);
    EXPECT_THROW_KIND(vault->list_items(token), PermissionDenied, CHANGED);
    EXPECT_EQ(vault->status()["locked"], true);
    EXPECT_FALSE(broker->active);
    // The reason for the lock is given once, by the call that found it. After that the vault is
    // simply locked.
    EXPECT_THROW_KIND(vault->list_items(token), PermissionDenied, UNLOCK_FIRST);
    // Finding a foreign file must not lead to overwriting it with what the vault had in memory.
    EXPECT_EQ(bytes(), c.text);
  }
}

TEST_F(VaultTest, ASaveComparesTheFileRevision) {
  create();
  put("First");
  // A second holder of the same vault (another process or device) saves first.
  auto second = make_vault();
  const std::string other_token = second->unlock(PASS)["session"];
  // Takes the contents, salt and file revision as they are now. The other holder's save below
  // makes this revision outdated while the data still looks usable.
  VaultData stale = vault->_load();
  second->put_item(other_token, "Theirs");
  const std::string theirs = bytes();
  // A save names the revision it started from and is refused if the file has another one. Without
  // that comparison the item "Theirs" would be lost silently.
  EXPECT_THROW_KIND(vault->_save(stale.data, stale.salt, stale.revision), RevisionConflict,
                    "Secure vault changed. Reload and retry.");
  // No revision means that no file is expected, as when a vault is created, so an existing file is
  // a different error from an outdated one.
  EXPECT_THROW_KIND(vault->_save(stale.data, stale.salt, std::nullopt), AlreadyExists,
                    "Secure vault already exists");
  EXPECT_EQ(bytes(), theirs);
  // The refused save changed nothing in memory either: the vault reloads and goes on.
  EXPECT_EQ(titles(), (std::vector<std::string>{"First", "Theirs"}));
}

TEST_F(VaultTest, ASymbolicLinkPlantedBeforeTheWriteIsRefused) {
  create();
  VaultData loaded = vault->_load();
  const std::string before = bytes();
  // Moves the real file away and links back to it. Reading through the link would give the
  // expected revision, so the comparison alone would not stop this save.
  std::filesystem::rename(file(), tmp / "moved.enc");
  std::filesystem::create_symlink(tmp / "moved.enc", file());
  EXPECT_THROW_KIND(vault->_save(loaded.data, loaded.salt, loaded.revision), InvalidRequest,
                    "Unsafe secure vault path");
  // The link is still there, so it was not replaced by a new file, and the next check shows that
  // nothing was written through it.
  EXPECT_TRUE(std::filesystem::is_symlink(file()));
  EXPECT_EQ(read_bytes(tmp / "moved.enc"), before);
}

// ---- Items ----

TEST_F(VaultTest, AnItemKeepsItsFieldsInOrderAndListingShowsNoSecretPart) {
  create();
  // The spaces around the title are trimmed before it is stored, as the comparison with "Mail"
  // below shows.
  const Json stored = vault->put_item(token, "  Mail  ", "me@example.org", "hunter2", "a note");
  EXPECT_EQ(keys(stored), (std::vector<std::string>{"id", "revision"}));
  EXPECT_EQ(stored["id"].get<std::string>().size(), 32u);
  const Json file_item = vault->put_item(token, "Key file", "", "", "", "id_ed25519",
                                         crypto::base64_encode("private key bytes"));
  const Json item = vault->read_item(token, stored["id"]);
  EXPECT_EQ(keys(item), (std::vector<std::string>{"id", "title", "username", "secret", "note",
                                                  "file_name", "file_base64", "kind",
                                                  "archived", "revision", "history"}));
  EXPECT_EQ(item["title"], "Mail");
  EXPECT_EQ(item["secret"], "hunter2");
  // The kind is not passed in by the caller: an item without a file becomes a "credential", one
  // with a file name and contents a "file".
  EXPECT_EQ(item["kind"], "credential");
  EXPECT_EQ(item["archived"], false);
  EXPECT_EQ(item["revision"], stored["revision"]);
  EXPECT_EQ(item["history"], Json::array());
  EXPECT_EQ(vault->read_item(token, file_item["id"])["kind"], "file");

  const Json listed = vault->list_items(token);
  ASSERT_EQ(listed["items"].size(), 2u);
  for (const Json& entry : listed["items"]) {
    EXPECT_EQ(keys(entry), (std::vector<std::string>{"id", "title", "username", "kind",
                                                     "archived", "revision"}));
  }
  // Searches the listing as text, so the names of the hidden members are caught as well as their
  // values, at whatever depth they might appear.
  const std::string text = platform::json::line(listed);
  for (const char* hidden : {"hunter2", "a note", "id_ed25519", "secret", "note", "file_name",
                             "file_base64", "history"})
    EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
  EXPECT_THROW_KIND(vault->read_item(token, "0123"), NotFound, "Secure item not found");
  // An identifier of the wrong type is treated as one that no item has.
  EXPECT_THROW_KIND(vault->read_item(token, 7), NotFound, "Secure item not found");
}

TEST_F(VaultTest, AnEditKeepsTheEarlierVersionAndASecondEditWithTheSameRevisionFails) {
  create();
  const Json first = put("Bank", "old-secret");
  // Passing an identifier turns the call into an edit, and the revision says which version the
  // caller has seen. The identifier stays the same while the revision is replaced.
  const Json second = vault->put_item(token, "Bank", "user", "new-secret", "", "", "",
                                      first["id"], first["revision"]);
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_NE(second["revision"], first["revision"]);
  const std::string before = bytes();
  EXPECT_THROW_KIND(vault->put_item(token, "Bank", "user", "newer", "", "", "", first["id"],
                                    first["revision"]),
                    RevisionConflict, "Secure item changed. Read it again before editing.");
  // An edit without a revision is refused like one with an outdated revision, so leaving it out is
  // no way to force an overwrite.
  EXPECT_THROW_KIND(vault->put_item(token, "Bank", "user", "newer", "", "", "", first["id"]),
                    RevisionConflict, "Secure item changed. Read it again before editing.");
  EXPECT_THROW_KIND(vault->put_item(token, "Bank", "user", "x", "", "", "", "f" + std::string(31, '0'),
                                    second["revision"]),
                    NotFound, "Secure item not found");
  EXPECT_EQ(bytes(), before);

  // The revision from the second edit is still accepted, so the refused edits in between did not
  // change the item.
  const Json third = vault->put_item(token, "Bank 2", "user", "newest", "", "", "", first["id"],
                                     second["revision"]);
  const Json item = vault->read_item(token, first["id"]);
  EXPECT_EQ(item["secret"], "newest");
  // Three stored versions make two history entries, oldest first; the current version is not among
  // them.
  ASSERT_EQ(item["history"].size(), 2u);
  EXPECT_EQ(item["history"][0]["secret"], "old-secret");
  EXPECT_EQ(item["history"][0]["revision"], first["revision"]);
  EXPECT_EQ(item["history"][1]["secret"], "new-secret");
  // An earlier version carries no history of its own. If it did, each edit would copy all the
  // older ones again inside the new entry.
  EXPECT_EQ(keys(item["history"][1]),
            (std::vector<std::string>{"id", "title", "username", "secret", "note", "file_name",
                                      "file_base64", "kind", "archived", "revision"}));
  EXPECT_EQ(third["revision"], item["revision"]);
}

TEST_F(VaultTest, StoringAnItemRefusesBadFieldsBeforeAnyWrite) {
  create();
  const Json existing = put("Existing");
  const std::string before = bytes();
  const std::string field = "Invalid secure item field";
  const std::string rule = "File must have a name and be at most 10 MiB";
  struct Case {
    std::string name;
    Json title, username, secret, note, file_name, file_base64;
    std::string message;
  };
  // 251 characters in 502 bytes. The accepted title of 250 such letters further down is 500 bytes,
  // so a limit counted in bytes would wrongly refuse that one.
  const std::string cyrillic = repeat("ж", 251);
  // Most rows exceed a limit by exactly one. The blank title is text of allowed length and fails
  // only once trimmed, "abc" fails because Base64 comes in groups of four characters, and a file
  // name and its contents are accepted only together.
  const Case cases[] = {
      {"title not text", 5, "", "", "", "", "", field},
      {"title of 251 characters", std::string(251, 't'), "", "", "", "", "", field},
      {"title of 251 two-byte characters", cyrillic, "", "", "", "", "", field},
      {"username of 1001", "t", std::string(1001, 'u'), "", "", "", "", field},
      {"username not text", "t", nullptr, "", "", "", "", field},
      {"secret of 64001", "t", "", std::string(64001, 's'), "", "", "", field},
      {"note of 64001", "t", "", "", std::string(64001, 'n'), "", "", field},
      {"file name of 251", "t", "", "", "", std::string(251, 'f'), "", field},
      {"blank title", " \t\n", "", "", "", "", "", "Title is required"},
      {"payload not text", "t", "", "", "", "a.bin", 12, "Invalid file payload"},
      {"payload not Base64", "t", "", "", "", "a.bin", "abc", "Invalid file payload"},
      {"name without file", "t", "", "", "", "a.bin", "", rule},
      {"file without name", "t", "", "", "", "", crypto::base64_encode("data"), rule},
      {"file one byte over", "t", "", "", "", "big.bin",
       crypto::base64_encode(std::string(SecureVault::FILE_BYTES + 1, 'x')), rule},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THROW_KIND(
        vault->put_item(token, c.title, c.username, c.secret, c.note, c.file_name, c.file_base64),
        InvalidRequest, c.message);
    EXPECT_EQ(bytes(), before);
  }
  // The limits themselves are accepted, counted in characters.
  EXPECT_NO_THROW(vault->put_item(token, repeat("ж", 250), std::string(1000, 'u'),
                                  std::string(64000, 's'), std::string(64000, 'n')));
  // Exactly 10 MiB passes, while one more byte was refused above. The check has to use the decoded
  // size, since the Base64 text of this file is already 13,981,016 characters long.
  const Json big = vault->put_item(token, "Big file", "", "", "", std::string(250, 'f'),
                                   crypto::base64_encode(std::string(SecureVault::FILE_BYTES, 'x')));
  EXPECT_EQ(vault->read_item(token, big["id"])["kind"], "file");
}

TEST_F(VaultTest, TheItemLimitRefusesTheThousandAndFirst) {
  create();
  // Adds the items to the loaded data and saves once; a thousand calls to put_item would encrypt
  // and write the growing file a thousand times.
  VaultData loaded = vault->_load();
  for (int i = 0; i < 1000; ++i) {
    // The item is complete, with all eleven members, because item operations refuse the whole
    // vault as damaged when one is missing.
    loaded.data["items"].push_back(Json{{"id", crypto::hex(crypto::random_bytes(16))},
                                        {"title", "item " + std::to_string(i)},
                                        {"username", ""},
                                        {"secret", "s"},
                                        {"note", ""},
                                        {"file_name", ""},
                                        {"file_base64", ""},
                                        {"kind", "credential"},
                                        {"archived", false},
                                        {"revision", crypto::hex(crypto::random_bytes(16))},
                                        {"history", Json::array()}});
  }
  vault->_save(loaded.data, loaded.salt, loaded.revision);
  const std::string before = bytes();
  EXPECT_THROW_KIND(put("One too many"), InvalidRequest, "Secure vault item limit reached");
  EXPECT_EQ(bytes(), before);
  // Editing one of the thousand is still allowed.
  const Json first = loaded.data["items"][0];
  // An edit does not raise the number of items, so the limit must be checked for new items only.
  // Otherwise a full vault could no longer be changed.
  EXPECT_NO_THROW(vault->put_item(token, "Edited", "", "", "", "", "", first["id"],
                                  first["revision"]));
}

TEST_F(VaultTest, AVaultOverThirtyTwoMebibytesIsRefused) {
  create();
  // The file is Base64 inside the JSON, and the ciphertext is Base64 again. One file is 13,981,016
  // characters, or about 18.6 million after the second encoding. Two come to about 37.3 million,
  // more than the limit of 33,554,432.
  const std::string file = crypto::base64_encode(std::string(SecureVault::FILE_BYTES, 'x'));
  vault->put_item(token, "One", "", "", "", "one.bin", file);
  const std::string before = bytes();
  EXPECT_THROW_KIND(vault->put_item(token, "Two", "", "", "", "two.bin", file), InvalidRequest,
                    "Secure vault is full (32 MiB encrypted limit)");
  EXPECT_EQ(bytes(), before);
  // The refused item must not linger in memory either, and the vault stays usable after the
  // refusal.
  EXPECT_EQ(titles(), (std::vector<std::string>{"One"}));
}

TEST_F(VaultTest, ArchivingSetsTheFlagWithANewRevisionAndNoHistory) {
  create();
  const Json stored = put("Old account");
  const std::string before = bytes();
  struct Case {
    std::string name;
    Json identifier, revision, archived;
    std::function<void(const std::function<void()>&)> expect;
  };
  // The first row is wrong twice, with an unknown identifier and a flag that is not boolean, and
  // the answer is "not found". So the item is looked up before the flag is checked.
  const Case cases[] = {
      {"unknown item", "nope", stored["revision"], "yes",
       [](const std::function<void()>& call) {
         EXPECT_THROW_KIND(call(), NotFound, "Secure item not found");
       }},
      {"archived not boolean", stored["id"], stored["revision"], 1,
       [](const std::function<void()>& call) {
         EXPECT_THROW_KIND(call(), InvalidRequest, "archived must be boolean");
       }},
      {"stale revision", stored["id"], "0", true,
       [](const std::function<void()>& call) {
         EXPECT_THROW_KIND(call(), RevisionConflict, "Secure item changed. Read it again.");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.expect([&] { vault->archive_item(token, c.identifier, c.revision, c.archived); });
    EXPECT_EQ(bytes(), before);
  }
  // The flag is left out here: archiving is the default, and bringing an item back takes an
  // explicit false.
  EXPECT_EQ(vault->archive_item(token, stored["id"], stored["revision"]),
            (Json{{"archived", true}}));
  Json item = vault->read_item(token, stored["id"]);
  EXPECT_EQ(item["archived"], true);
  EXPECT_NE(item["revision"], stored["revision"]);
  // Archiving changes the flag and revision in place. Since no contents are lost, it adds no
  // earlier version, unlike an edit.
  EXPECT_EQ(item["history"], Json::array());
  EXPECT_EQ(vault->list_items(token)["items"][0]["archived"], true);
  // Storing an archived item un-archives it.
  vault->put_item(token, "Old account", "", "", "", "", "", stored["id"], item["revision"]);
  EXPECT_EQ(vault->read_item(token, stored["id"])["archived"], false);
}

TEST_F(VaultTest, SecretsForTheBrokerComeOnlyFromLiveItems) {
  create();
  const Json live = put("Live", "live-secret");
  const Json archived = put("Archived", "gone");
  vault->archive_item(token, archived["id"], archived["revision"]);
  const Json empty = put("Empty", "");
  // Takes no token, only an unlocked vault. The answers have the same order and number as the
  // identifiers, with an empty optional where there is nothing to give, so the caller can match
  // them by position.
  const auto secrets =
      vault->_secrets({live["id"], archived["id"], empty["id"], "missing"});
  ASSERT_EQ(secrets.size(), 4u);
  ASSERT_TRUE(secrets[0].has_value());
  EXPECT_EQ(secrets[0]->value(), "live-secret");
  // The archived item still has its secret "gone" in the file; it is withheld because of the flag.
  // An empty secret and an unknown identifier end the same way.
  EXPECT_FALSE(secrets[1].has_value());
  EXPECT_FALSE(secrets[2].has_value());
  EXPECT_FALSE(secrets[3].has_value());
  vault->lock();
  // A locked vault throws instead of answering with empty values, which could be mistaken for
  // items without secrets.
  EXPECT_THROW_KIND(vault->_secrets({live["id"]}), PermissionDenied, UNLOCK_FIRST);
}

// ---- Changing the passphrase ----

TEST_F(VaultTest, ChangingThePassphraseRefusesTheOldTokenAndTheOldPassphrase) {
  const std::string old_token = create();
  put("Kept");
  const Json old_salt = platform::json::parse(bytes())["salt"];
  struct Case {
    std::string name;
    Json token, current, next;
    std::function<void(const std::function<void()>&)> expect;
  };
  // Each row is wrong in one respect. The new passphrase has to meet the rules for creating a
  // vault, and the current one is asked for again even though the session is valid.
  const Case cases[] = {
      {"wrong token", "nope", PASS, OTHER_PASS,
       [](const std::function<void()>& call) {
         EXPECT_THROW_KIND(call(), PermissionDenied, UNLOCK_FIRST);
       }},
      {"short new", old_token, PASS, "short",
       [](const std::function<void()>& call) {
         EXPECT_THROW_KIND(call(), InvalidRequest,
                           "Use at least 12 characters for the new master passphrase.");
       }},
      {"new too long", old_token, PASS, std::string(1025, 'n'),
       [](const std::function<void()>& call) {
         EXPECT_THROW_KIND(call(), InvalidRequest, LENGTH);
       }},
      {"current too long", old_token, std::string(1025, 'c'), OTHER_PASS,
       [](const std::function<void()>& call) {
         EXPECT_THROW_KIND(call(), InvalidRequest, LENGTH);
       }},
      {"wrong current", old_token, "not the passphrase", OTHER_PASS,
       [](const std::function<void()>& call) {
         EXPECT_THROW_KIND(call(), PermissionDenied, "Incorrect current master password");
       }},
  };
  const std::string before = bytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.expect([&] { vault->change_password(c.token, c.current, c.next); });
    EXPECT_EQ(bytes(), before);
    // Refused attempts, even one with a wrong current passphrase, leave the session valid and the
    // file as it was.
    EXPECT_NO_THROW(vault->_require(old_token));
  }

  broker->active = true;
  const Json changed = vault->change_password(old_token, PASS, OTHER_PASS);
  EXPECT_EQ(keys(changed), (std::vector<std::string>{"session"}));
  EXPECT_FALSE(broker->active);
  // The change ends the old session and the grant, so the caller must go on with the token it
  // returns.
  EXPECT_THROW_KIND(vault->list_items(old_token), PermissionDenied, UNLOCK_FIRST);
  token = changed["session"];
  EXPECT_EQ(titles(), (std::vector<std::string>{"Kept"}));
  // A new passphrase brings a new salt, and with it a new key.
  EXPECT_NE(platform::json::parse(bytes())["salt"], old_salt);

  // Up to here the items came from the session the change returned. Locking and opening again
  // shows that the file itself follows the new passphrase.
  vault->lock();
  EXPECT_THROW_KIND(vault->unlock(PASS), PermissionDenied, INCORRECT);
  token = vault->unlock(OTHER_PASS)["session"];
  EXPECT_EQ(titles(), (std::vector<std::string>{"Kept"}));
}

TEST_F(VaultTest, AnotherHolderSeesARekeyedFileAndLocks) {
  create();
  auto second = make_vault();
  const std::string second_token = second->unlock(PASS)["session"];
  vault->change_password(token, PASS, OTHER_PASS);
  // The second vault still holds the key made from the old passphrase and salt. It reads the file
  // again for this call, cannot authenticate it, and locks.
  EXPECT_THROW_KIND(second->list_items(second_token), PermissionDenied, CHANGED);
  EXPECT_EQ(second->status()["locked"], true);
}

// ---- The idle timer ----

TEST_F(VaultTest, TheVaultLocksAfterTheIdlePeriodCountedFromTheLastSessionCheck) {
  create();
  now += 299s;
  // Runs the expiry check on the test's own thread, so the test need not wait for the timer thread
  // to wake up.
  vault->_check_timer();
  EXPECT_EQ(vault->status()["locked"], false);
  vault->_require(token);  // re-arms: the first timer's moment passes harmlessly
  now += 299s;
  vault->_check_timer();
  EXPECT_EQ(vault->status()["locked"], false);
  const int revokes = broker->revokes;
  // Created at 0 and checked at 299 seconds, the session is due at 299 + 300 = 599. It was still
  // open at 598 and closes with this second. The status calls in between did not postpone it.
  now += 1s;
  vault->_check_timer();
  EXPECT_EQ(vault->status()["locked"], true);
  EXPECT_GT(broker->revokes, revokes);
  EXPECT_THROW_KIND(vault->_require(token), PermissionDenied, UNLOCK_FIRST);
}

TEST_F(VaultTest, AnActiveGrantKeepsTheVaultUnlockedUntilItEnds) {
  create();
  broker->active = true;
  for (int i = 0; i < 3; ++i) {
    // Each step exceeds the whole idle period of 300 seconds, so without the grant the first one
    // would already lock the vault.
    now += 301s;
    vault->_check_timer();
    EXPECT_EQ(vault->status()["locked"], false);
  }
  broker->active = false;
  // Allows a full period after the grant has ended, so the lock is due whether or not the last
  // check started a new period.
  now += 301s;
  vault->_check_timer();
  // The vault's own timer thread may have seen the new time first and be locking at this moment;
  // either of the two locks it, so the check waits a little for whichever does.
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (vault->status()["locked"] == false && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(vault->status()["locked"], true);
}

TEST_F(VaultTest, TheTimerThreadLocksOnItsOwn) {
  vault = make_vault([](SecureVaultOptions& options) {
    // An empty function leaves the vault on real time. That is needed here, because nothing calls
    // _check_timer and the thread has to notice the passing of 50 ms by itself.
    options.monotonic = {};
    options.idle = 50ms;
  });
  // The grant is there before the first timer is armed and outlives the unlock's revocation.
  broker->revoke_ends_grant = false;
  broker->active = true;
  create();
  // Six idle periods pass while the grant is active, so the timer has come due several times
  // without locking.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(vault->status()["locked"], false);
  broker->active = false;
  // The wait ends as soon as the vault locks; the 20 seconds only keep a slow machine from failing
  // the test.
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (vault->status()["locked"] == false && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(vault->status()["locked"], true);
}

TEST_F(VaultTest, DestroyingAnUnlockedVaultDoesNotWaitForItsTimer) {
  // On real time and with the default idle period the timer is 300 seconds away. Destruction has
  // to wake the thread, or the time limit of 5 seconds below would be missed by far.
  vault = make_vault([](SecureVaultOptions& options) { options.monotonic = {}; });
  create();
  const auto started = std::chrono::steady_clock::now();
  const int revokes = broker->revokes;
  vault.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Destroying an unlocked vault must end the grant as locking does. The log outlives the vault,
  // so the count can still be read.
  EXPECT_GT(broker->revokes, revokes);
}

// ---- Secrets in memory ----

TEST_F(VaultTest, AnUnlockedVaultKeepsItsKeyOutOfDumpsAndTheProcessUndumpable) {
  create();
  // Zero means that the process leaves no core dump and that unprivileged processes cannot attach
  // to it. This and the core size limit below are settings of the whole process, not of the vault
  // object.
  EXPECT_EQ(::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 0);
  struct rlimit core {};
  ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core), 0);
  EXPECT_EQ(core.rlim_cur, 0u);

  // Kept as a number so that it can be compared with the address ranges in the memory map.
  const auto key = reinterpret_cast<std::uintptr_t>(vault->_key_memory());
  ASSERT_NE(key, 0u);
  std::ifstream maps("/proc/self/smaps");
  std::string line, flags;
  bool inside = false;
  // The map gives a header line with an address range for every region, followed by lines of
  // attributes. `inside` remembers whether the last header contained the key, so the flags kept
  // are those of the key's own region.
  while (std::getline(maps, line)) {
    std::uintptr_t low = 0, high = 0;
    char dash = 0;
    std::istringstream head(line);
    // Only a header reads as a hexadecimal number, a dash and another number; an attribute line
    // such as "Size:" fails to parse and falls through to the flag check.
    if (head >> std::hex >> low >> dash >> high && dash == '-') {
      // The upper address is the first one after the region, hence the strict comparison.
      inside = low <= key && key < high;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) flags = line;
  }
  // "dd" is the kernel's mark for memory left out of core dumps; "lo", looked for further down,
  // marks memory locked against swapping.
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
  // A process may be allowed to lock less than one page. Locking the key then fails for lack of
  // permission, so the "lo" mark is expected only if the limit covers a page.
  struct rlimit memlock {};
  ASSERT_EQ(::getrlimit(RLIMIT_MEMLOCK, &memlock), 0);
  // The sanitizers turn mlock into a call that does nothing, so only a plain build can see it.
  if (MLOCK_WORKS && memlock.rlim_cur >= static_cast<rlim_t>(::sysconf(_SC_PAGESIZE))) {
    EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;
  }
  vault->lock();
  EXPECT_EQ(vault->_key_memory(), nullptr);
}

TEST(SecretWipe, OverwritesTheWholeBufferAndEveryTextOfAValue) {
  // A hundred characters do not fit inside the string object, so they live in an allocation that
  // stays where it is when the string is shortened.
  std::string secret(100, 'x');
  const char* buffer = secret.data();
  secret.resize(10);  // the tail still holds bytes of the longer value
  wipe_secret(secret);
  EXPECT_TRUE(secret.empty());
  // Reads all 100 bytes of the original allocation, not just the 10 in use. This relies on
  // wipe_secret emptying the string without giving its memory back.
  EXPECT_EQ(std::string(buffer, 100), std::string(100, '\0'));

  // One secret sits in an item and another in that item's history, so the wipe has to go down
  // through nested lists and objects.
  Json data = {{"items", {{{"secret", "abc"}, {"history", {{{"secret", "def"}}}}}}}};
  wipe_secret(data);
  EXPECT_TRUE(data.is_null());

  SecretText moved_from(std::string("short"));
  // A text this short is kept inside the string object. Moving it copies the characters, and the
  // old ones would stay behind unless the move wipes its source, which is still alive here and can
  // be inspected.
  const char* small = moved_from.value().data();
  SecretText target(std::move(moved_from));
  EXPECT_EQ(target.value(), "short");
  EXPECT_EQ(std::string(small, 5), std::string(5, '\0'));
}

// ---- Failures while saving ----

TEST_F(VaultTest, AFailureAtAnyFileOperationOfAnEditLeavesTheFileWhole) {
  create();
  const Json item = put("Before", "before");
  // Each round lets a later file operation fail, starting with the first. The loop ends once n is
  // larger than the number of operations an edit needs and nothing fails any more.
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    // Stops the test if no round ever succeeds, since the loop has no other upper bound.
    ASSERT_LT(n, 100u);
    const std::string before = bytes();
    // Read again in every round, because a failure after the rename leaves the new version in
    // place and the previous revision would then be refused.
    const Json current = vault->read_item(token, item["id"]);
    // Armed only after the reads above, so the failure falls into the edit and not into the
    // preparation.
    fault::fail_at(n);
    bool failed = false;
    try {
      vault->put_item(token, "After", "user", "after-" + std::to_string(n), "", "", "",
                      item["id"], current["revision"]);
    } catch (const Failure&) {
      failed = true;
    }
    // Tells whether the edit got as far as operation n. It has to be taken before the reset that
    // follows.
    const bool fired = fault::operations() >= n;
    fault::reset();
    // The edit must report a failure exactly when one was injected: no error may be swallowed and
    // none may appear from elsewhere.
    EXPECT_EQ(failed, fired);
    EXPECT_FALSE(has_temporary());
    const Json now_item = vault->read_item(token, item["id"]);
    // The same bytes mean the old file is still in place. The vault must then say that it failed
    // and go on showing the old revision, not the one it could not store.
    if (bytes() == before) {
      ASSERT_TRUE(failed);
      EXPECT_EQ(now_item["revision"], current["revision"]);
      continue;
    }
    // Only the folder sync after the rename can fail with the new file in place.
    EXPECT_EQ(now_item["secret"], "after-" + std::to_string(n));
    if (!failed) break;
  }
}

TEST_F(VaultTest, AFailureWhileCreatingLeavesNoFileOrAWholeOne) {
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 100u);
    // Removes what a round that failed late may have left, so that this one really creates a
    // vault.
    std::filesystem::remove(file());
    fault::fail_at(n);
    bool failed = false;
    try {
      create();
    } catch (const Failure&) {
      failed = true;
    }
    fault::reset();
    EXPECT_FALSE(has_temporary());
    if (failed) {
      EXPECT_EQ(vault->status()["locked"], true);
      // Without a file the failure came early and there is nothing to open. With one, the code
      // goes on and requires it to be complete, although creating it was reported as failed.
      if (!std::filesystem::exists(file())) continue;
    }
    vault->lock();
    // Opens without the create flag, so what is checked comes from the file and not from memory
    // left over by create().
    token = vault->unlock(PASS)["session"];
    EXPECT_EQ(vault->list_items(token), (Json{{"items", Json::array()}}));
    vault->lock();
    if (!failed) break;
  }
}

TEST_F(VaultTest, AFailureWhileChangingThePassphraseKeepsOneWorkingPassphrase) {
  create();
  put("Kept");
  // Follows whichever passphrase the file has now. A round can fail and still have changed it.
  std::string current_pass = PASS;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 100u);
    // The number makes the passphrase different in every round, so one that works proves which
    // change took effect. Even the shortest, "next passphrase 1", has 17 characters.
    const std::string next_pass = "next passphrase " + std::to_string(n);
    fault::fail_at(n);
    bool failed = false;
    std::string new_token;
    try {
      new_token = vault->change_password(token, current_pass, next_pass)["session"];
    } catch (const Failure&) {
      failed = true;
    }
    fault::reset();
    EXPECT_FALSE(has_temporary());
    // Whether the vault is still unlocked tells which side of the rename the failure was on, and
    // with it which passphrase the file must accept now.
    if (failed && vault->status()["locked"] == false) {
      // Failed before the rename: the old passphrase and session go on.
      EXPECT_EQ(titles(), (std::vector<std::string>{"Kept"}));
      continue;
    }
    // Done, or failed only after the rename (the vault locked): the new passphrase opens it.
    vault->lock();
    token = vault->unlock(next_pass)["session"];
    EXPECT_EQ(titles(), (std::vector<std::string>{"Kept"}));
    current_pass = next_pass;
    if (!failed) break;
  }
}

// ---- Texts written by other writers ----

const char* DAMAGED = "Secure vault data is damaged. Restore the file from a backup.";

// The vault's text as another writer of the file would seal it: the key derived from PASS with
// OpenSSL directly, AES-256-GCM over the text with the vault's associated data.
class OtherWriterTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    create();
    // parse_envelope gives the decoded salt, the raw bytes that go into both the key and the
    // associated data.
    salt = parse_envelope(bytes()).salt;
    key = std::string(32, '\0');
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
    ASSERT_NE(kdf, nullptr);
    EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
    // These have to be variables that live until the derivation: the parameter list stores their
    // addresses, not their values. N must be the one make_vault sets, because another cost gives
    // another key.
    std::uint64_t n = FAST_N;
    std::uint32_t r = SecureVault::SCRYPT_R, p = SecureVault::SCRYPT_P;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                          const_cast<char*>(PASS.data()), PASS.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p), OSSL_PARAM_construct_end()};
    const int derived = EVP_KDF_derive(context, _u(key.data()), key.size(), params);
    EVP_KDF_CTX_free(context);
    EVP_KDF_free(kdf);
    // Checked after both objects have been freed, since a failed ASSERT leaves the function at
    // once.
    ASSERT_EQ(derived, 1);
    // The key is the vault's: its own new file opens to its own text.
    ASSERT_EQ(plain(), "{\"items\": []}");
  }

  // OpenSSL takes unsigned bytes while the texts here are std::string; these two overloads keep
  // the casts in one place.
  static unsigned char* _u(char* at) { return reinterpret_cast<unsigned char*>(at); }
  static const unsigned char* _u(const char* at) {
    return reinterpret_cast<const unsigned char*>(at);
  }

  // Replaces the vault file with `text` sealed under the vault's key and salt.
  void write_plain(const std::string& text) {
    const std::string nonce = crypto::random_bytes(12);
    // The associated data is a fixed prefix followed by the salt. It must match the vault's byte
    // for byte, or the tag fails even with the right key.
    const std::string aad = std::string(SecureVault::AAD) + salt;
    std::string out(text.size() + 16, '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, total = 0;
    bool ok = EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, _u(key.data()),
                                 _u(nonce.data())) == 1 &&
              EVP_EncryptUpdate(c, nullptr, &n, _u(aad.data()), static_cast<int>(aad.size())) ==
                  1 &&
              EVP_EncryptUpdate(c, _u(out.data()), &n, _u(text.data()),
                                static_cast<int>(text.size())) == 1;
    // `n` was first set by the call for the associated data and then overwritten by the one for
    // the text, so only the length of the text counts here.
    total = n;
    ok = ok && EVP_EncryptFinal_ex(c, _u(out.data()) + total, &n) == 1;
    total += n;
    // The tag exists only after the final step and goes directly behind the text, in the last 16
    // bytes of the buffer.
    ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + total) == 1;
    EVP_CIPHER_CTX_free(c);
    ASSERT_TRUE(ok);
    // Writes past the vault, which may be unlocked at the time. The salt is unchanged, so the key
    // it holds still opens the file and the session goes on.
    write_bytes(file(), envelope_text(salt, nonce, out));
  }

  // The decrypted text of the vault file now.
  std::string plain() {
    const Envelope envelope = parse_envelope(bytes());
    // An edit must not change the salt; with another one the key derived in SetUp would not fit.
    EXPECT_EQ(envelope.salt, salt);
    // The last 16 bytes are the tag. A 29-byte ciphertext, for example, splits into 13 bytes of
    // text and the tag.
    const std::size_t size = envelope.ciphertext.size() - 16;
    std::string out(size, '\0'), tag = envelope.ciphertext.substr(size);
    const std::string aad = std::string(SecureVault::AAD) + salt;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    // The text is decrypted before the final step compares the tag, so the output means something
    // only when the whole chain has succeeded.
    bool ok = EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, _u(key.data()),
                                 _u(envelope.nonce.data())) == 1 &&
              EVP_DecryptUpdate(c, nullptr, &n, _u(aad.data()), static_cast<int>(aad.size())) ==
                  1 &&
              EVP_DecryptUpdate(c, _u(out.data()), &n, _u(envelope.ciphertext.data()),
                                static_cast<int>(size)) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(c, _u(out.data()) + n, &n) == 1;
    EVP_CIPHER_CTX_free(c);
    EXPECT_TRUE(ok);
    return out;
  }

  std::string salt, key;
};

// The listing a full parse of `text` gives.
Json listing_of(const std::string& text) {
  // Builds the expected answer from an ordinary parse of the whole text, independently of how the
  // vault finds its items. Where a member is repeated, the parse keeps the last value.
  const Json doc = platform::json::parse(text);
  Json items = Json::array();
  for (const Json& item : doc["items"])
    items.push_back(Json{{"id", item["id"]},
                         {"title", item["title"]},
                         {"username", item["username"]},
                         {"kind", item["kind"]},
                         {"archived", item["archived"]},
                         {"revision", item["revision"]}});
  return Json{{"items", items}};
}

// What an edit stores: the given fields, a new revision and the earlier version in the history.
Json edited(const Json& previous, const std::string& title, const std::string& secret,
            const Json& revision) {
  // The earlier version is the previous item as it was, unknown members included, without its
  // history. The new version has the standard members only, so something like "x-meta" lives on in
  // the history alone. The user name is fixed, so edits compared with this must pass "u2".
  Json earlier = previous;
  earlier.erase("history");
  Json history = previous["history"];
  history.push_back(earlier);
  return Json{{"id", previous["id"]},      {"title", title},          {"username", "u2"},
              {"secret", secret},          {"note", ""},              {"file_name", ""},
              {"file_base64", ""},         {"kind", "credential"},    {"archived", false},
              {"revision", revision},      {"history", history}};
}

TEST_F(OtherWriterTest, AnotherWritersLayoutIsReadAndEditedInPlace) {
  struct Case {
    std::string name;
    // Kept in five pieces so that a test can tell which bytes belong to which item and require all
    // the others to stay the same.
    std::string before, a, between, b, after;  // the text: before a between b after
  };
  // A history entry with a title and revision of its own and an unknown member that even contains
  // a "history". A search for member names in the raw text would stumble over it.
  const std::string earlier_a =
      R"({"title": "A0", "id": "a1", "username": "", "secret": "old", "note": "", )"
      R"("file_name": "", "file_base64": "", "kind": "credential", "archived": false, )"
      R"("revision": "r0", "extra": [true, {"history": []}]})";
  // Titles and values contain quotes, brackets and braces, and unknown members contain "items" and
  // "id", so matching characters instead of reading the JSON structure goes wrong. The members
  // also come in different orders, with "items" first, last or in the middle.
  const Case cases[] = {
      {"indented with tabs and CRLF, members reordered, unknown members and actions",
       "{\r\n\t\"history\": [1, {\"items\": []}],\r\n\t\"items\": [\r\n\t\t",
       R"({"revision": "ra", "archived": false, "kind": "credential", "history": [)" +
           earlier_a +
           R"(], "file_base64": "", "file_name": "", "note": "n\u00e9 \/", "secret": "sa", )"
           R"("username": "ua", "title": "A \"quoted\" }{ ] [", "id": "a1", )"
           R"("x-meta": {"id": "not-this", "items": [], "title": 5, "revision": null}})",
       ",\r\n\t\t",
       "{\r\n\t\t\t\"id\" : \"b2\" ,\r\n\t\t\t\"title\" : \"B\",\r\n\t\t\t\"username\" : \"ub\",\r\n"
       "\t\t\t\"secret\" : \"sb\",\r\n\t\t\t\"note\" : \"\",\r\n\t\t\t\"file_name\" : \"k.bin\",\r\n"
       "\t\t\t\"file_base64\" : \"AAEC\",\r\n\t\t\t\"kind\" : \"file\",\r\n\t\t\t\"archived\" : true,"
       "\r\n\t\t\t\"revision\" : \"rb\",\r\n\t\t\t\"history\" : [ ],\r\n\t\t\t\"n\" : -1.5e3\r\n\t\t}",
       "\r\n\t],\r\n\t\"actions\": [{\"id\": \"act\", \"item_ids\": [\"a1\"], \"items\": 1}],"
       "\r\n\t\"version\": 7\r\n}\r\n"},
      {"compact, items last",
       R"({"actions":[],"z":{"a":[[[{"id":"zz","items":[]}]]]},"items":[)",
       R"({"id":"a1","title":"A","username":"ua","secret":"sa","note":"","file_name":"",)"
       R"("file_base64":"","kind":"credential","archived":false,"revision":"ra","history":[]})",
       ",",
       R"({"history":[],"revision":"rb","archived":false,"kind":"credential","file_base64":"",)"
       R"("file_name":"","note":"nb","secret":"","username":"","title":"B","id":"b2","n":0})",
       "]}"},
      {"a byte order mark and spaces everywhere", "\xEF\xBB\xBF  {  \"items\"  :  [  ",
       R"({ "id" : "a1" , "title" : "Ж" , "username" : "" , "secret" : "sa" , "note" : "" ,)"
       R"( "file_name" : "" , "file_base64" : "" , "kind" : "credential" , "archived" : false ,)"
       R"( "revision" : "ra" , "history" : [ ] })",
       "  ,\n\n  ",
       R"({ "id" : "b2" , "title" : "B" , "username" : "" , "secret" : "" , "note" : "" ,)"
       R"( "file_name" : "" , "file_base64" : "" , "kind" : "credential" , "archived" : true ,)"
       R"( "revision" : "rb" , "history" : [ )" + earlier_a + R"( ] , "other": null })",
       "  ]  ,  \"tail\"  :  \"]}\"  }  \n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.before + c.a + c.between + c.b + c.after;
    // Replaces the file under the unlocked vault; the session from SetUp serves for all the cases.
    write_plain(text);
    const Json doc = platform::json::parse(text);
    const Json a = doc["items"][0], b = doc["items"][1];
    ASSERT_EQ(a["id"], "a1");
    ASSERT_EQ(b["id"], "b2");

    EXPECT_EQ(vault->list_items(token), listing_of(text));
    EXPECT_EQ(vault->read_item(token, "a1"), a);
    EXPECT_EQ(vault->read_item(token, "b2"), b);
    // Identifiers inside unknown members and histories are no items.
    for (const char* missing : {"not-this", "zz", "act", "A0"})
      EXPECT_THROW_KIND(vault->read_item(token, missing), NotFound, "Secure item not found");

    // Failed edits leave the file as it was.
    const std::string unchanged = bytes();
    // "r0" is the revision of an entry in the item's history, so this also shows that only the
    // current revision allows an edit.
    EXPECT_THROW_KIND(vault->put_item(token, "X", "", "", "", "", "", "a1", "r0"),
                      RevisionConflict, "Secure item changed. Read it again before editing.");
    EXPECT_THROW_KIND(vault->put_item(token, "X", "", "", "", "", "", "zz", "ra"), NotFound,
                      "Secure item not found");
    EXPECT_THROW_KIND(vault->archive_item(token, "b2", "ra", true), RevisionConflict,
                      "Secure item changed. Read it again.");
    EXPECT_THROW_KIND(vault->archive_item(token, "a1", "ra", "yes"), InvalidRequest,
                      "archived must be boolean");
    EXPECT_EQ(bytes(), unchanged);

    // An edit rewrites its own item only.
    const Json put_a = vault->put_item(token, "A2", "u2", "sa2", "", "", "", "a1", "ra");
    EXPECT_EQ(put_a["id"], "a1");
    const Json a2 = edited(a, "A2", "sa2", put_a["revision"]);
    std::string now_text = plain();
    // Everything before and after the edited item has to be the same bytes as before, including
    // line ends, tabs and unknown members. Comparing parsed values would not notice a rewritten
    // layout.
    ASSERT_TRUE(now_text.starts_with(c.before));
    ASSERT_TRUE(now_text.ends_with(c.between + c.b + c.after));
    // Cuts out the item by taking the known lengths from both ends: with 20 bytes before, 300
    // after and 500 in all, the item is the 180 bytes starting at offset 20.
    const std::string a2_text = now_text.substr(
        c.before.size(), now_text.size() - c.before.size() - (c.between + c.b + c.after).size());
    EXPECT_EQ(platform::json::parse(a2_text), a2);
    EXPECT_EQ(vault->read_item(token, "a1"), a2);

    // Archiving: the flag and revision change, every other member stays in its place.
    EXPECT_EQ(vault->archive_item(token, "b2", "rb", !b["archived"].get<bool>()),
              (Json{{"archived", !b["archived"].get<bool>()}}));
    Json b2 = b;
    b2["archived"] = !b["archived"].get<bool>();
    // The new revision cannot be predicted, so it is read back and then only required to differ
    // from the old one.
    b2["revision"] = vault->read_item(token, "b2")["revision"];
    EXPECT_NE(b2["revision"], "rb");
    now_text = plain();
    // Contains the first item as the edit above left it, so this also shows that archiving the
    // second does not touch the first.
    const std::string head = c.before + a2_text + c.between;
    ASSERT_TRUE(now_text.starts_with(head));
    ASSERT_TRUE(now_text.ends_with(c.after));
    const std::string b2_text =
        now_text.substr(head.size(), now_text.size() - head.size() - c.after.size());
    EXPECT_EQ(platform::json::parse(b2_text), b2);

    // A new item goes after the last one.
    const Json added = vault->put_item(token, "New", "u2", "sn", "", "", "");
    const Json fresh = vault->read_item(token, added["id"]);
    EXPECT_EQ(fresh, (Json{{"id", added["id"]},
                           {"title", "New"},
                           {"username", "u2"},
                           {"secret", "sn"},
                           {"note", ""},
                           {"file_name", ""},
                           {"file_base64", ""},
                           {"kind", "credential"},
                           {"archived", false},
                           {"revision", added["revision"]},
                           {"history", Json::array()}}));
    now_text = plain();
    // The new item is written in the vault's own one-line style, whatever the layout around it.
    // The white space before the closing bracket is part of `after` and so comes behind the new
    // item.
    EXPECT_EQ(now_text, head + b2_text + ", " + platform::json::line(fresh) + c.after);
    Json expected = doc;
    expected["items"] = Json::array({a2, b2, fresh});
    EXPECT_EQ(platform::json::parse(now_text), expected);
    EXPECT_EQ(vault->list_items(token), listing_of(now_text));
  }
}

// A standard item's text with `title` as written and `extra` members appended.
std::string item_text(const std::string& id, const std::string& title,
                      const std::string& revision, const std::string& extra = "") {
  // The title is inserted as raw JSON, so it can also be a number. `extra` must start with a
  // comma; it stands after the regular members, so a name repeated there is the later of the two.
  return R"({"id": ")" + id + R"(", "title": )" + title +
         R"(, "username": "u", "secret": "s", "note": "", "file_name": "", "file_base64": "", )"
         R"("kind": "credential", "archived": false, "revision": ")" +
         revision + R"(", "history": [])" + extra + "}";
}

TEST_F(OtherWriterTest, ARepeatedMemberTakesItsLastValueAtItsFirstPlace) {
  struct Case {
    std::string name;
    std::string text;
    Json listing;        // id and title of each item
    std::string edit;    // the item edited (the first with that id)
    std::string absent;  // an identifier no item has
  };
  const std::string a = item_text("a1", R"("A")", "ra");
  const std::string b = item_text("b2", R"("B")", "rb");
  // The last value counts, as in the parser. An item whose "id" is first "a1" and then "a9" can be
  // found only as "a9", and of two "items" lists the second is the vault's. Two items sharing an
  // identifier are not a repeated member: both are listed, and the first is the one found.
  const Case cases[] = {
      {"id repeated in an item",
       R"({"items": [)" + item_text("a1", R"("A")", "ra", R"(, "id": "a9")") + ", " + b + "]}",
       Json::array({Json::array({"a9", "A"}), Json::array({"b2", "B"})}), "a9", "a1"},
      {"title repeated, the first not text",
       R"({"items": [)" + item_text("a1", "5", "ra", R"(, "title": "Later")") + "]}",
       Json::array({Json::array({"a1", "Later"})}), "a1", "b2"},
      {"archived repeated", R"({"items": [)" + b + ", " +
                                item_text("a1", R"("A")", "ra", R"(, "archived": true)") + "]}",
       Json::array({Json::array({"b2", "B"}), Json::array({"a1", "A"})}), "a1", "a9"},
      {"items repeated at the top", R"({"items": [)" + a + R"(], "x": 1, "items": [)" + b + "]}",
       Json::array({Json::array({"b2", "B"})}), "b2", "a1"},
      {"items repeated, the first not a list", R"({"items": 3, "items": [)" + a + "]}",
       Json::array({Json::array({"a1", "A"})}), "a1", "b2"},
      {"actions repeated, the first not a list",
       R"({"actions": {}, "items": [)" + a + R"(], "actions": [1])" + "}",
       Json::array({Json::array({"a1", "A"})}), "a1", "b2"},
      {"two items with one id: the first is the one",
       R"({"items": [)" + item_text("a1", R"("First")", "ra") + ", " +
           item_text("a1", R"("Second")", "rs") + "]}",
       Json::array({Json::array({"a1", "First"}), Json::array({"a1", "Second"})}), "a1", "b2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_plain(c.text);
    const Json doc = platform::json::parse(c.text);
    const Json listed = vault->list_items(token);
    EXPECT_EQ(listed, listing_of(c.text));
    ASSERT_EQ(listed["items"].size(), c.listing.size());
    for (std::size_t i = 0; i < c.listing.size(); ++i) {
      EXPECT_EQ(listed["items"][i]["id"], c.listing[i][0]);
      EXPECT_EQ(listed["items"][i]["title"], c.listing[i][1]);
    }
    // Only the case that repeats "archived" ends with true, and it concerns the last item there.
    EXPECT_EQ(listed["items"].back()["archived"], c.name == "archived repeated");
    // Finds the first item with the identifier, which must be the one the vault reads and edits
    // when two share it.
    std::size_t at = 0;
    while (doc["items"][at]["id"] != c.edit) ++at;
    const Json before = doc["items"][at];
    EXPECT_EQ(vault->read_item(token, c.edit), before);
    EXPECT_THROW_KIND(vault->read_item(token, c.absent), NotFound, "Secure item not found");

    const Json stored =
        vault->put_item(token, "Edited", "u2", "s2", "", "", "", c.edit, before["revision"]);
    Json expected = doc;
    expected["items"][at] = edited(before, "Edited", "s2", stored["revision"]);
    // Compares the whole document, so an edit that landed in the ignored list or in the second
    // item of the same identifier would show.
    EXPECT_EQ(platform::json::parse(plain()), expected);
    vault->archive_item(token, c.edit, stored["revision"], true);
    expected["items"][at]["archived"] = true;
    expected["items"][at]["revision"] = vault->read_item(token, c.edit)["revision"];
    EXPECT_EQ(platform::json::parse(plain()), expected);
    EXPECT_EQ(vault->list_items(token), listing_of(plain()));
  }
}

TEST_F(OtherWriterTest, DamagedDataIsRefusedByEveryItemOperationAndLeftAlone) {
  // Returns a fresh and valid item on each call, so a case can spoil one member without affecting
  // the others.
  auto item = [] {
    return Json{{"id", "a1"},       {"title", "A"},         {"username", "u"},
                {"secret", "s"},    {"note", ""},           {"file_name", ""},
                {"file_base64", ""}, {"kind", "credential"}, {"archived", false},
                {"revision", "ra"}, {"history", Json::array()}};
  };
  auto vault_with = [](const Json& one) {
    return platform::json::line(Json{{"items", Json::array({one})}});
  };
  auto without = [&](const char* name) {
    Json one = item();
    one.erase(name);
    return vault_with(one);
  };
  auto with = [&](const char* name, const Json& value) {
    Json one = item();
    one[name] = value;
    return vault_with(one);
  };
  // A valid history entry is an item without "history". The two variants below break that rule in
  // opposite ways: one lacks its revision, the other still has a history.
  Json earlier = item();
  earlier.erase("history");
  Json earlier_without_revision = earlier;
  earlier_without_revision.erase("revision");
  Json earlier_with_history = item();
  const std::string good = vault_with(item());
  struct Case {
    std::string name;
    std::string text;
  };
  // Some of the damage lies where a single operation need not look, such as in a history, in
  // "actions" or behind the closing brace. Each operation is expected to find it all the same.
  const Case cases[] = {
      {"empty", ""},
      {"not JSON", "items"},
      {"truncated in the middle", good.substr(0, good.size() / 2)},
      {"truncated before the last brace", good.substr(0, good.size() - 1)},
      {"a list at the top", "[" + platform::json::line(item()) + "]"},
      {"no items", R"({"actions": []})"},
      {"items not a list", R"({"items": {"a1": )" + platform::json::line(item()) + "}}"},
      {"items null", R"({"items": null})"},
      {"an item not an object", R"({"items": [)" + platform::json::line(item()) + R"(, "b2"]})"},
      {"an item missing its id", without("id")},
      {"an item missing its history", without("history")},
      {"an item missing archived", without("archived")},
      {"a title not text", with("title", 5)},
      {"an id not text", with("id", 1)},
      {"a secret null", with("secret", nullptr)},
      {"archived not boolean", with("archived", "false")},
      {"a history not a list", with("history", Json::object())},
      {"an earlier version not an object", with("history", Json::array({"x"}))},
      {"an earlier version without revision",
       with("history", Json::array({earlier_without_revision}))},
      {"an earlier version with its own history",
       with("history", Json::array({earlier_with_history}))},
      {"actions not a list", R"({"items": [], "actions": {}})"},
      {"a title repeated, the last not text",
       R"({"items": [)" + item_text("a1", R"("A")", "ra", R"(, "title": 5)") + "]}"},
      {"items repeated, the last not a list",
       R"({"items": [)" + platform::json::line(item()) + R"(], "items": {}})"},
      {"text after the object", good + " x"},
      {"two objects", good + good},
      {"invalid UTF-8 in a title",
       [&] {
         // The byte 0xFF occurs nowhere in valid UTF-8. Searching for the letter with its quotes
         // and stepping one ahead replaces the title's only character and leaves the JSON
         // structure intact.
         std::string text = good;
         text.replace(text.find("\"A\"") + 1, 1, "\xff");
         return text;
       }()},
      {"nesting past 1000 levels in an unknown member",
       R"({"items": [], "x": )" + std::string(1000, '[') + std::string(1000, ']') + "}"},
      {"invalid UTF-8 after a NUL", good + std::string(1, '\0') + "\xff"},
      {"nesting past 1000 levels after a NUL", good + std::string(1, '\0') + std::string(1001, '[')},
  };
  // In the last two cases sound text is followed by a NUL. A check that treats the text as a C
  // string would stop there and miss what comes after.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_plain(c.text);
    const std::string before = bytes();
    EXPECT_THROW_KIND(vault->list_items(token), InvalidRequest, DAMAGED);
    EXPECT_THROW_KIND(vault->read_item(token, "a1"), InvalidRequest, DAMAGED);
    // No item has this identifier, yet the answer is damage and not "not found": the data has to
    // be judged as a whole before the search result counts.
    EXPECT_THROW_KIND(vault->read_item(token, "zz"), InvalidRequest, DAMAGED);
    EXPECT_THROW_KIND(vault->put_item(token, "E", "", "", "", "", "", "a1", "ra"),
                      InvalidRequest, DAMAGED);
    EXPECT_THROW_KIND(vault->put_item(token, "New"), InvalidRequest, DAMAGED);
    EXPECT_THROW_KIND(vault->archive_item(token, "a1", "ra", true), InvalidRequest, DAMAGED);
    EXPECT_EQ(bytes(), before);
    // The file did authenticate, so the key is still the right one and the session stays open. A
    // file that fails authentication locks the vault instead.
    EXPECT_EQ(vault->status()["locked"], false);
  }
  // The same file without the damage works.
  write_plain(good);
  // Uses the same session after all the refusals, which shows that no damaged contents were kept
  // in memory.
  EXPECT_EQ(vault->read_item(token, "a1"), item());
}

}  // namespace
}  // namespace tessalin
