#pragma once
// SecureVault: the owner's credential vault, one encrypted file ".secure-vault.enc" in the vault
// root, unlocked only by the owner's master passphrase and locked again when idle.
//
// The file is one line of JSON, {"version": 1, "salt": …, "nonce": …, "ciphertext": …}, with the
// values in standard Base64. The key is scrypt (N = 131072, r = 8, p = 1, 32 bytes) of the
// passphrase and the salt; the ciphertext is AES-256-GCM of the vault data's JSON with the tag
// appended, authenticated together with AAD followed by the raw salt. The same file is kept by the
// central server as an opaque blob and opened by the desktop client, so the format is fixed.
//
// What the vault owns: the derived key (in a page of its own that is locked in memory and left out
// of core dumps where the system allows it, wiped on lock), the browser session token, the idle
// timer, the unlock throttle and its agent broker. Nothing of the unlocked state is ever written
// to disk. The first unlock marks the process non-dumpable with no core file. Passphrases,
// decrypted plaintext and the decrypted data are wiped as soon as the vault is done with them,
// failures included; copies a caller keeps (the request body holding a passphrase, the result of
// read_item) are the caller's to wipe.
//
// Locks: one re-entrant mutex (`_mutex()`), shared with the broker, guards the key, the token,
// the timer, the throttle and every decrypt-modify-encrypt sequence; every public operation takes
// it. File replacement takes the store's `.write.lock` and then `.secure.lock` (callers must not
// hold `.write.lock`) and is a compare-and-set on the file revision. The idle timer is one thread
// per vault that never holds the mutex while it waits and never keeps the process alive: the
// destructor stops it at once.
//
// Failures: InvalidRequest (RevisionConflict for a stale file or item revision), NotFound for a
// missing file or item, AlreadyExists when creating over a file, PermissionDenied for refused
// passphrases, tokens and a file that no longer authenticates (which locks the vault), and the file
// layer's failures. A failure of the cryptographic library itself is an InvalidRequest whose
// message begins "Secure vault dependency missing.".
//
// The broker seam: the vault talks to its broker only through BrokerLink (status, revoke, whether
// a grant is active), always with the mutex held. The constructor builds the broker with
// make_agent_broker(*this), which the broker module defines (AgentBroker derives from BrokerLink).
// Tests pass their own through SecureVaultOptions::broker.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tessalin/platform/json.hpp"

namespace tessalin {

class Store;
class SecureVault;

// Overwrites the bytes a string holds (its whole capacity) and empties it.
void wipe_secret(std::string& bytes) noexcept;
// Wipes every text of a JSON value, member names included, and makes it null.
void wipe_secret(Json& value) noexcept;

// A secret handed out of the vault (a credential for a brokered command's environment): the
// bytes are wiped when the holder lets go of them, also after a move.
class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string value) : value_(std::move(value)) {}
  SecretText(SecretText&& other) noexcept;
  SecretText& operator=(SecretText&& other) noexcept;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText() { wipe_secret(value_); }
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// What the vault asks of its agent broker. Every call comes with the vault's mutex held.
class BrokerLink {
 public:
  virtual ~BrokerLink() = default;
  // The broker's status object, shown as `agent_access` in the vault's status.
  virtual Json status() = 0;
  // Ends the grant, kills running brokered commands and removes the socket; {"enabled": false}.
  virtual Json revoke() = 0;
  // True while an agent grant is active; the idle timer then re-arms instead of locking.
  virtual bool grant_active() = 0;
};

// Builds a vault's broker; called once by the SecureVault constructor. Defined by the broker
// module, or by the stand-in until it exists.
std::unique_ptr<BrokerLink> make_agent_broker(SecureVault& vault);

// The parts of ".secure-vault.enc" (raw bytes) and the revision of the file they came from.
struct Envelope {
  std::string salt;        // 32 bytes
  std::string nonce;       // 12 bytes
  std::string ciphertext;  // encrypted data followed by the 16-byte tag
  std::string revision;    // SHA-256 of the file's bytes, 64 lower-case hex digits
};

// Checks the bytes of a vault file and splits them: JSON object with exactly the keys version (the
// integer 1), salt, nonce and ciphertext, strict standard Base64, a 32-byte salt and a 12-byte
// nonce. Refuses with the vault's messages (InvalidRequest): "Encrypted vault exceeds size limit",
// "Unsupported encrypted vault format", "Invalid encrypted vault format", and for text that is
// not JSON or values that are not Base64 "Encrypted vault file is not valid JSON" and
// "Encrypted vault holds invalid Base64".
Envelope parse_envelope(std::string_view bytes);

// The file text for the parts: one line, keys in order, a space after every colon and comma.
std::string envelope_text(std::string_view salt, std::string_view nonce,
                          std::string_view ciphertext);

// The revision of a vault file: SHA-256 of its bytes in lower-case hex.
std::string file_revision(std::string_view bytes);

// The settings of one vault. The product passes nothing but, where the server is configured so,
// an idle period; the rest exists for tests.
struct SecureVaultOptions {
  // The monotonic clock of the throttle and the idle timer; empty means the steady clock.
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  // How long after the last session check the vault locks itself.
  std::chrono::milliseconds idle{std::chrono::seconds(300)};
  // Builds the broker instead of make_agent_broker.
  std::function<std::unique_ptr<BrokerLink>(SecureVault&)> broker;
  // scrypt's N for keys this instance derives. Tests only, to stay fast: a file written with
  // another N opens nowhere else. The product never sets it.
  std::uint64_t scrypt_n = 131072;
};

// The decrypted vault as _load gives it. The data is wiped when this goes.
struct VaultData {
  VaultData() = default;
  VaultData(VaultData&&) = default;
  VaultData& operator=(VaultData&&) = default;
  VaultData(const VaultData&) = delete;
  VaultData& operator=(const VaultData&) = delete;
  ~VaultData() { wipe_secret(data); }

  Json data;             // {"items": [...]} and, once stored, "actions"
  std::string salt;      // raw 32 bytes
  std::string revision;  // the file revision it was read at
};

class SecureVault {
 public:
  static constexpr std::string_view AAD = "TSL secure vault v1 / scrypt-131072-8-1 / AES-256-GCM";
  static constexpr std::size_t MAX_BYTES = 33554432;  // largest encrypted file
  static constexpr std::size_t FILE_BYTES = 10485760;  // largest file in one item
  static constexpr std::size_t MAX_ITEMS = 1000;
  static constexpr const char* FILE_NAME = ".secure-vault.enc";
  static constexpr const char* LOCK_NAME = ".secure.lock";
  static constexpr std::uint64_t SCRYPT_N = 131072;
  static constexpr std::uint32_t SCRYPT_R = 8;
  static constexpr std::uint32_t SCRYPT_P = 1;

  // Builds the broker; touches no file. The vault starts locked.
  explicit SecureVault(Store& store, SecureVaultOptions options = {});
  // Stops the idle timer without waiting for it, locks (revoking the broker) and wipes the key.
  ~SecureVault();

  SecureVault(const SecureVault&) = delete;
  SecureVault& operator=(const SecureVault&) = delete;

  Store& store;
  const std::filesystem::path path;  // the encrypted file in the vault root

  // {"initialized", "locked", "idle_seconds", "agent_access", "file_limit_bytes"}.
  Json status();

  // Creates (create true) or opens the vault and starts a new browser session, ending any earlier
  // session and agent grant: {"session": token, then the status members}. From the fifth
  // consecutive wrong passphrase on, every failure blocks unlocking for 30 seconds; a passphrase of
  // the wrong length is refused before any work and does not count. Creating over an existing file
  // refuses and leaves the vault locked.
  Json unlock(const Json& password, const Json& create = false);

  // Cancels the timer, revokes the broker, forgets key and token: {"locked": true}.
  Json lock();

  // Items without their secret parts, in order: id, title, username, kind, archived, revision.
  Json list_items(const Json& token);

  // A copy of the whole item, secret, note, file and history included.
  Json read_item(const Json& token, const Json& identifier);

  // Creates an item, or with `identifier` replaces every field of one (compare-and-set on its
  // `revision`; the earlier version goes to its history). Returns {"id", "revision"}.
  Json put_item(const Json& token, const Json& title, const Json& username = "",
                const Json& secret = "", const Json& note = "", const Json& file_name = "",
                const Json& file_base64 = "", const Json& identifier = nullptr,
                const Json& revision = nullptr);

  // Sets an item's archived flag (compare-and-set on its revision): {"archived": the flag}.
  Json archive_item(const Json& token, const Json& identifier, const Json& revision,
                    const Json& archived = true);

  // Re-encrypts the vault under a new passphrase and salt, ends agent grants and returns
  // {"session": new token}; the old token stops working.
  Json change_password(const Json& token, const Json& current_password,
                       const Json& new_password);

  // ---- For the broker and the secure-vault routes ----

  // The session check: unlocked and `token` equal to the current token (constant time), else
  // PermissionDenied "Unlock the secure vault in this browser first."; restarts the idle timer.
  void _require(const Json& token);

  // Restarts the idle timer with a new generation.
  void _touch();

  // Decrypts the file with the in-memory key. An authentication failure locks the vault and
  // refuses with PermissionDenied "Vault changed or authentication failed. Unlock again.".
  // Caller should hold _mutex() across a load-modify-save.
  VaultData _load();

  // Encrypts `data` under the in-memory key and `salt` with a fresh nonce and replaces the file,
  // under `.write.lock` then `.secure.lock`, if its revision is still `revision` (absent: the file
  // must not exist yet). Returns the new file revision. A failure leaves the previous file whole.
  std::string _save(const Json& data, std::string_view salt,
                    const std::optional<std::string>& revision);

  // The re-entrant mutex of the vault and its broker.
  std::recursive_mutex& _mutex() { return mutex_; }

  // True while no key is held. Caller holds _mutex() when the answer must stay true.
  bool _locked() const { return key_ == nullptr; }

  // The current browser session token, for the broker's calls on the vault's behalf; nullopt
  // while locked. Caller holds _mutex().
  std::optional<std::string> _token() const { return token_; }

  // The current file revision, or nullopt when there is no file.
  std::optional<std::string> _file_revision() const;

  // The secrets of the given items, in the same order, from one decrypt: nullopt for an item that
  // does not exist, is archived or has an empty secret. Requires an unlocked vault
  // (PermissionDenied otherwise); caller holds _mutex().
  std::vector<std::optional<SecretText>> _secrets(const std::vector<std::string>& item_ids);

  // The broker (AgentBroker once the broker module is built).
  BrokerLink& agents() { return *agents_; }

  // Whole seconds of the idle period.
  long long idle_seconds() const;

  // Runs the idle timer's check now in the calling thread: if the armed deadline has passed on the
  // vault's clock, the timer fires as it would on its own thread. For tests with their own clock.
  void _check_timer();

  // Where the key lives, so tests can see that the page is locked and left out of dumps.
  const void* _key_memory() const;

 private:
  using Instant = std::chrono::steady_clock::time_point;

  // 32 key bytes in a page of their own, locked in memory and left out of core dumps where the
  // system allows it; wiped and released when it goes.
  class KeyRoom {
   public:
    KeyRoom();
    ~KeyRoom();
    KeyRoom(const KeyRoom&) = delete;
    KeyRoom& operator=(const KeyRoom&) = delete;
    unsigned char* bytes() { return static_cast<unsigned char*>(page_); }
    const unsigned char* bytes() const { return static_cast<const unsigned char*>(page_); }

   private:
    void* page_ = nullptr;
    std::size_t size_ = 0;
    bool locked_ = false;
  };

  Instant _now() const;
  // The key of a passphrase (text of 1 to 1024 characters, else "Invalid master password
  // length") and a salt.
  std::unique_ptr<KeyRoom> _derive(const Json& password, std::string_view salt) const;
  // Reads and checks the file (regular, not a link, within MAX_BYTES).
  Envelope _read() const;
  // The decrypted plaintext, or nullopt when the key does not authenticate the envelope.
  std::optional<std::string> _decrypt(const KeyRoom& key, const Envelope& envelope) const;
  // Parses plaintext into vault data (checking its shape) and wipes the plaintext.
  static Json _parse_data(std::string& plaintext);
  // The envelope text of `data` encrypted under the in-memory key, `salt` and a fresh nonce.
  std::string _seal(const Json& data, std::string_view salt) const;
  // The compare-and-set replacement of the file by `envelope`; `renamed` tells a caller whose
  // write failed whether the new file was already in place (only the folder sync was left).
  std::string _replace(const std::string& envelope, const std::optional<std::string>& revision,
                       bool& renamed);
  // Random bytes; a failing random source is a missing dependency.
  static std::string _random(std::size_t count);
  // Forgets key and token, cancels the timer, revokes the broker. Caller holds the mutex.
  void _lock_state();
  void _timer_loop();
  void _fire(const std::string& generation);

  SecureVaultOptions options_;
  std::recursive_mutex mutex_;
  std::unique_ptr<KeyRoom> key_;
  std::optional<std::string> token_;
  std::string generation_;  // of the armed timer; empty when none is armed
  int failures_ = 0;
  Instant retry_at_ = Instant::min();

  // The timer thread's own state, under timer_lock_ (never taken before mutex_ is released by the
  // timer thread, so the two cannot deadlock).
  std::mutex timer_lock_;
  std::condition_variable timer_wake_;
  std::thread timer_thread_;
  bool timer_stop_ = false;
  std::string timer_generation_;  // empty: nothing armed
  Instant timer_deadline_{};

  std::unique_ptr<BrokerLink> agents_;
};

}  // namespace tessalin
