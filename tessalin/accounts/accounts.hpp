#pragma once
// The local owner account: the vault's single owner, its browser sessions, sign-in throttling and
// the personal profile the owner edits about themselves.
//
// The shape check of a profile object, validate_profile, belongs to the record store
// (store/contact_checks.hpp); the account operations run it on the owner's edits.
//
// Accounts keeps the owner file and the persisted sessions in the private folder ".auth" of the
// vault root (0700, files 0600, symbolic links refused); the profile itself is an ordinary `person`
// record whose revision guards every profile change.
//
// Threads: one Accounts may be shared by every thread of a server. Its re-entrant mutex guards the
// session table, the failure counter and the sign-in block, and is held across each
// read-modify-write of the owner file; writers of the owner file also take `.account.lock`
// (always after the mutex, and before the store's `.write.lock`). Reads of the owner file take no
// lock. Sessions made by another Accounts over the same vault after construction are not seen.
//
// Failures: InvalidRequest (RevisionConflict for a stale profile revision), AlreadyExists for a
// second setup, PermissionDenied for refused sign-ins and passwords, and the store's and the file
// layer's failures passed on.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessalin/platform/json.hpp"
#include "tessalin/store/contact_checks.hpp"

namespace tessalin {


// The PBKDF2-HMAC-SHA-256 work factor of the account password; the owner file records it and a
// file with any other count is refused.
inline constexpr int PBKDF2_ITERATIONS = 600000;

class Store;

// The clocks an Accounts reads. An empty function means the system clock: `monotonic` the steady
// clock (session expiry and the sign-in block), `wall` seconds since the Unix epoch (the expiry
// written to the sessions file). Tests pass their own so that nothing waits for real time.
struct AccountClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<double()> wall;
};

class Accounts {
 public:
  // Sets the cookie name from the vault root and loads the persisted sessions. A sessions file that
  // group or others may access, or that cannot be read or parsed, is ignored; a symbolic link in
  // place of ".auth" refuses with "Unsafe account storage". `iterations` is the PBKDF2 work of this
  // instance's password hashes and exists only so tests can stay fast; the product never passes it.
  explicit Accounts(Store& store, AccountClock clock = {}, int iterations = PBKDF2_ITERATIONS);

  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  Store& store;

  // "tsl_session_" + the first 12 hex digits of the SHA-256 of the vault root path.
  const std::string cookie_name;

  static constexpr long long SESSION_SECONDS = 2592000;  // 30 days
  static constexpr std::size_t MAX_SESSIONS = 20;

  // True when the owner file exists.
  bool configured() const;

  // Creates the single owner: checks the name ([a-zA-Z0-9_.-]{1,64}) and the password (8 to 1024
  // characters), then, holding the mutex and `.account.lock`, creates the profile record (ingest,
  // then update with its profile metadata) and writes the owner file. Returns the public view.
  // A second setup throws AlreadyExists "This vault already has an owner" and changes nothing.
  Json bootstrap_owner(const Json& username, const Json& password,
                       const Json& display_name = nullptr);

  // The public view of an owner-file map: exactly id, username, profile_record_id, created_at and
  // ownership. Salt, hash and epoch never leave this class.
  static Json public_view(const Json& owner);

  // Signs in: refused while blocked, without an owner, or on a wrong name or password (the hash is
  // computed before the name is looked at). From the fifth consecutive failure on, every failure
  // blocks sign-in for 30 seconds. On success returns the new cookie token (43 characters; only its
  // SHA-256 is kept) and the public view; the 21st live session evicts the oldest.
  std::pair<std::string, Json> login(const Json& username, const Json& password);

  // Checks a name and password as login does (the hash first, so a wrong name costs the same
  // work), but outside this vault's own throttle and without making a session: for a caller that
  // throttles attempts itself, per peer and name (the central server). Returns the public view;
  // a mismatch throws PermissionDenied "Incorrect username or password", a vault without owner
  // "Account setup is required on this machine". Holds no mutex while it hashes.
  Json verify(const Json& username, const Json& password);

  // The signed-in owner's public view for a raw Cookie header (empty when absent), or nullopt.
  // Exactly one well-formed copy of this vault's cookie must be present.
  std::optional<Json> authenticated(std::string_view cookie_header = {});

  // Ends the session the header names (if any) and saves the sessions.
  void logout(std::string_view cookie_header);

  // The Set-Cookie value for a token, or the one that clears the cookie. Handed back to logout as
  // a Cookie header it names the same session.
  std::string cookie(std::string_view token = {}, bool clear = false) const;

  // Checks the current password, writes a new salt, hash and epoch under the mutex and
  // `.account.lock`, and ends every session. Returns {"changed": true, "sign_in_required": true}.
  Json change_password(const Json& current_password, const Json& new_password);

  // The profile view ({"configured": false} without an owner).
  Json user_profile_get();

  // Compare-and-set on the profile record's revision: lays `details` over the stored profile,
  // appends one evidence entry (keeping at most 99), replaces title, body and contact only where
  // given. Takes no account lock; the record revision is its only guard.
  Json user_profile_update(const Json& revision, const Json& display_name = nullptr,
                           const Json& contact = nullptr, const Json& details = nullptr,
                           const Json& notes = nullptr, const Json& source = "user:profile-editor",
                           const Json& actor = "local");

  // Sets the owner's consent to share the profile with the chat agent. `enabled` must be a JSON
  // boolean; `revision` proves the owner saw the current profile (the record is not changed).
  Json profile_chat_setting(const Json& revision, const Json& enabled);

  // Records that the owner dismissed the onboarding prompt. Returns {"completed": true}.
  Json dismiss_onboarding();

  // The profile the chat agent may see, only when an owner exists and has consented.
  std::optional<Json> chat_context();

  // PBKDF2-HMAC-SHA-256 of the password's UTF-8 with the bytes of the hex salt, 600000 iterations,
  // as 64 hex digits. The password must be text of 1 to 1024 characters, else InvalidRequest
  // "Invalid password length". The central server calls it with 64 zero digits as the salt to
  // spend the same work on unknown user names.
  static std::string _hash(const Json& password, std::string_view salt);

  // The owner-file map, checked: no symbolic links, at most 16384 characters, version 1,
  // "pbkdf2-sha256", 600000 iterations.
  Json _read() const;

  // Full Unicode case folding, the form in which user names are stored and compared.
  static std::string _casefold(std::string_view text);

  // How many password hashes this instance has computed; lets tests see that every refused
  // sign-in costs the same work.
  std::size_t hash_count() const;

 private:
  using Instant = std::chrono::steady_clock::time_point;
  struct Session {
    std::string key;  // SHA-256 hex of the cookie token
    std::string id;
    std::string epoch;
    Instant expires;
  };

  std::string _hash_with(const Json& password, std::string_view salt);
  bool _matches(const Json& owner, const Json& username, const Json& password);
  std::optional<std::string> _session_key(std::string_view cookie_header) const;
  void _write(const Json& owner);
  void _load_sessions();
  void _save_sessions();
  void _drop_expired(Instant now);
  Json _profile_view(const Json& owner, const Json& record) const;
  Instant _now() const;
  double _wall() const;

  AccountClock clock_;
  int iterations_;
  std::recursive_mutex lock_;
  std::vector<Session> sessions_;  // oldest first
  int failures_ = 0;
  Instant retry_at_ = Instant::min();
  std::atomic<std::size_t> hash_count_{0};
};

}  // namespace tessalin
