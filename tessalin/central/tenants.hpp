#pragma once
// The tenant registry of the central server: one private vault per user under one data root, the
// account registry (users, tokens, pending desktop codes), one cached request context per tenant,
// password sign-in with its throttle, and the issuing and checking of bearer tokens.
//
// Data root layout: root / "accounts.sqlite3" (the embedded registry, SqliteRegistry), root /
// "users" / uid (a tenant's home, 0700) with home / "vault" (an ordinary Store whose remote_user
// flag is set) and home / "exchange" / "inbox", "outbox", "restores" (0700, made whenever the
// tenant context is built); "inbox" / "migrated" holds reference files copied by import_user.
//
// Threads: one Tenants serves every connection thread of the central server. The re-entrant
// registry lock guards the map of tenant contexts (lookup-or-build is atomic); the throttle maps
// have a mutex of their own. Lock order, everywhere: the registry lock, then a vault's file locks,
// then a write transaction of the registry storage; no transaction is ever open while the
// registry lock is awaited, and tenant contexts are built before the transaction that needs them.
// Password hashes (sign-in, registration, the dummy hash of unknown names) take one of a few hash
// slots (a counting semaphore), so a flood of sign-ins or registrations cannot take every core;
// the registry lock is never held while a password is hashed.
//
// Failures: InvalidRequest, AlreadyExists and PermissionDenied with the fixed sentences below;
// DatabaseError (registry.hpp) passes through.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessalin/central/registry.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/web/remote_auth.hpp"
#include "tessalin/web/web.hpp"

namespace tessalin {

class Store;

// The clocks the registry reads. Empty functions mean the system clocks: `monotonic` the steady
// clock (throttle blocks), `wall` Unix time in seconds (token and code expiries). Tests pass their
// own so that nothing waits for real time.
struct TenantClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<double()> wall;
};

// The default bound of the cache of tenant contexts: a context of a 100-record vault takes about
// 0.45 MiB, so 256 keep about 115 MiB.
inline constexpr std::size_t DEFAULT_MAX_TENANTS_CACHED = 256;

struct TenantsOptions {
  TenantClock clock;
  // Password hashes that may run at once; 0 picks half the cores, at least 2.
  std::size_t hash_slots = 0;
  // The registry storage; empty means the SQLite file root / "accounts.sqlite3".
  std::unique_ptr<Registry> registry;
  // Tenant contexts start their search snapshot at once (a server about to serve); the command
  // line's one-shot operations pass false.
  bool warm = true;
  // Tenant contexts kept at most (at least 1); the least recently used idle one goes first.
  std::size_t max_cached = DEFAULT_MAX_TENANTS_CACHED;
  // Test seam: called with "copy" after the first file of a migration is copied, with
  // "insert_user" just before a registration's or migration's users row is inserted, and with
  // "place_home" just after it, before the home is moved into place.
  std::function<void(std::string_view stage)> hook;
};

// The request context of one tenant plus its uid and home. The store outlives the services that
// the context holds over it.
struct TenantContext {
  std::string uid;
  std::filesystem::path home;
  std::unique_ptr<Store> store;
  std::shared_ptr<RequestContext> request;

  RequestContext& context() { return *request; }
};

// What the start-up check of the data root found (Tenants::check_storage).
struct StorageFinding {
  enum class Kind {
    placed,            // a row whose home waited in "pending": the home was moved into "users"
    home_without_row,  // users / uid without a users row: left in place
    row_without_home,  // a users row without users / uid (and nothing in "pending")
    unfinished,        // pending / uid without a row: a registration or migration cut off
  };
  Kind kind;
  std::string uid;       // the folder's name (a uid unless someone put something else there)
  std::string username;  // for the kinds with a row
  std::filesystem::path path;
  // One plain sentence for the operator, naming the folder.
  std::string describe() const;
};

// What authenticate finds for a valid token.
struct Authenticated {
  std::shared_ptr<TenantContext> tenant;
  Json claims;  // the token's row: hash, user_id, epoch, expires, kind, label, tools
  Json user;    // the public account view
};

// A counting semaphore for password hashes; `Slot` holds one place while it lives.
class HashSlots {
 public:
  explicit HashSlots(std::size_t count);
  class Slot {
   public:
    explicit Slot(HashSlots& slots);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    HashSlots& slots_;
  };
  std::size_t count() const { return count_; }
  std::size_t busiest() const;  // the most slots ever held at once (tests)

 private:
  const std::size_t count_;
  mutable std::mutex lock_;
  std::condition_variable freed_;
  std::size_t used_ = 0;
  std::size_t busiest_ = 0;
};

class Tenants {
 public:
  static constexpr double TOKEN_SECONDS = 2592000;      // 30 days
  static constexpr double MCP_TOKEN_SECONDS = 7776000;  // 90 days
  static constexpr std::size_t MAX_TOKENS = 100;
  static constexpr int FAILURES_BEFORE_BLOCK = 5;
  static constexpr std::chrono::seconds BLOCK{30};
  static constexpr std::size_t MAX_FAILURE_KEYS = 10000;
  // Open registration: a peer's attempts are counted like sign-in failures (every attempt counts,
  // a success too); from the fifth on each blocks the peer for 30 s. Ten minutes without an
  // attempt forget the peer.
  static constexpr int REGISTRATIONS_BEFORE_BLOCK = 5;
  static constexpr std::chrono::seconds REGISTRATION_MEMORY{600};

  // Resolves the data root (links resolved, created with parents, mode 0700), ensures the schema
  // (journal mode WAL; the file and its side files 0600).
  explicit Tenants(const std::filesystem::path& data_root, TenantsOptions options = {});
  // Closes (see close).
  ~Tenants();
  Tenants(const Tenants&) = delete;
  Tenants& operator=(const Tenants&) = delete;

  const std::filesystem::path& root() const { return root_; }

  // The registry storage. Each of its operations is one scoped connection and transaction of its
  // own (registry.hpp); it is safe from every thread.
  Registry& db() { return *registry_; }

  // root / "users" / uid, not created. PermissionDenied "Invalid user" unless the uid is exactly
  // 32 characters from [a-f0-9]; "Unsafe user storage" when that path is a symbolic link.
  std::filesystem::path home(const std::string& uid) const;

  // The tenant context, built on first use under the registry lock (the vault Store with
  // remote_user set, its request context, the three exchange folders). The uid is not looked up
  // in the registry: callers pass uids read from it or just made.
  //
  // The cache is bounded: once it holds more than `max_cached` contexts, the least recently used
  // idle one is evicted: its secrets are ended as a sign-out ends them (the credential vault
  // locked and its keys wiped, agent grants ended, the chat's keys and unapproved pending actions
  // forgotten), it leaves the map and is destroyed; its next request builds it again from the
  // vault on disk, which holds everything the tenant stored. A context is in use, and never
  // evicted, while anything besides the cache holds its shared_ptr: a running request (through
  // Authenticated), and an open tunnel or a brokered command, which keep the shared_ptr (their
  // pin) for as long as they run. When every context is in use the cache grows past the bound; the
  // builds that follow shrink it again as contexts are let go.
  std::shared_ptr<TenantContext> context(const std::string& uid);

  // Test hook: the uid the next eviction would take (the least recently used idle context other
  // than `keep`), or nullopt when none is idle.
  std::optional<std::string> eviction_choice(const std::string& keep = "") const;
  // Contexts evicted so far.
  std::size_t evictions() const;

  // root / "pending" / uid: where a registration or migration builds the new home before its
  // users row exists; the home is moved to `home(uid)` once the row is in.
  std::filesystem::path pending(const std::string& uid) const;

  // The start-up check of the data root against the registry, which never deletes anything: a
  // users row whose home still waits in "pending" gets it moved into place (the kill came between
  // the row and the move); a home without a row and a pending home without a row are left where
  // they are; a row without any home is only reported. Every finding, in that order.
  std::vector<StorageFinding> check_storage();

  // Registers a user: name [A-Za-z0-9_.-]{1,64} (else InvalidRequest "Invalid username"); a taken
  // case-folded name fails InvalidRequest "Account cannot be created". The new home with its
  // vault and owner account is made first in pending(uid) (the password checked by the account
  // service), then the users row is inserted in one short transaction, then the home is renamed
  // to home(uid) and its context built. If the name was taken meanwhile, or anything before the
  // row fails, the pending home is removed, so a failed registration leaves neither a home folder
  // nor a row; a kill leaves at most a pending home without a row, or a row whose home is still
  // pending, both of which check_storage reports (and the second of which it finishes). Returns
  // the public account view.
  Json create_user(const Json& username, const Json& password);

  // Open registration from a network peer: the per-peer registration throttle (PermissionDenied
  // "Too many attempts; wait 30 seconds" while blocked; nothing else is done), then create_user.
  Json register_user(const Json& username, const Json& password, const std::string& peer);

  // Imports a local vault as a new user (the offline copy behind migrate-user). The source is
  // resolved and opened, its owner account read; a symbolic link anywhere under it fails
  // InvalidRequest "Remove symlinks before migration"; a name already registered fails
  // AlreadyExists "Username already exists on server"; a source that holds the data root or lies
  // inside it fails InvalidRequest "The source vault and the data root must be separate folders".
  // The tree is copied into a new home in pending(uid) under
  // the source's ".write.lock" without any transaction open, leaving out ".auth/sessions.json",
  // ".bot-runtimes.json" and ".provider-credentials.json"; references are copied to
  // "inbox/migrated" when asked; then the users row is inserted in one short transaction (a name
  // taken meanwhile removes the copy and fails "Username already exists on server") and the home
  // renamed into place, as create_user does. A killed migration leaves its copy in "pending",
  // which check_storage reports. Returns
  // {user_id, username, records, source_retained, external_references_copied,
  // skipped_operator_files} (the last: the relative names left out, in that order, that the
  // source had).
  Json import_user(const std::filesystem::path& source, bool include_references = false);

  // Issues a token for the tenant: kind "session" or "mcp"; the label's text form cut to 100
  // characters; `tools` null for every registry tool in registry order, else a list of registry
  // tool names (InvalidRequest "Unknown token tool scope"); `seconds` of life; the epoch given or
  // the account's current auth_epoch. One write transaction purges every expired token, counts the
  // tenant's rows and inserts; at 100 rows a session token first evicts the tenant's oldest session
  // token, while any other kind (and a session when none can be evicted) fails InvalidRequest
  // "Revoke an existing token first" and stores nothing. Returns the token (43 characters).
  std::string issue(TenantContext& tenant, const std::string& kind = "session",
                    const Json& label = "Desktop", const Json& tools = nullptr,
                    double seconds = TOKEN_SECONDS,
                    const std::optional<std::string>& epoch = std::nullopt);

  // Password sign-in. Non-text values: PermissionDenied "Sign in failed" (not counted). A blocked
  // (peer, case-folded name) key: PermissionDenied "Too many attempts; wait 30 seconds" without
  // looking at the password. An unknown name costs one dummy hash; a known one is checked by the
  // tenant vault's account service without its own owner throttle and without leaving a local
  // session. Failures count per key only; from the fifth on each blocks the key for 30 s on the
  // monotonic clock; all report "Sign in failed". Success clears the key and returns (a session
  // token issued with every default, the public account view).
  std::pair<std::string, Json> login(const Json& username, const Json& password,
                                     const std::string& peer = "local");

  // The tenant, token row and account of a token. A token not of the token shape is refused
  // without touching the database; unknown and expired tokens and an epoch that no longer matches
  // the account (compared in constant time) fail PermissionDenied "Authentication required".
  Authenticated authenticate(std::string_view token);

  // Locks the credential vault of every cached tenant context (wiping its keys, ending grants).
  // The contexts stay usable; a later secure request needs the passphrase again.
  void close();

  // Unix time now, from the wall clock of the options.
  double wall_now() const;
  // The password-hash semaphore (tests and the registration route see its bound).
  HashSlots& hash_slots() { return hash_slots_; }
  // Password hashes run by login for unknown names (tests: every refusal costs a hash).
  std::size_t dummy_hashes() const;
  // Tenant contexts cached now.
  std::size_t cached_contexts() const;

 private:
  struct Throttle {
    int count = 0;
    std::chrono::steady_clock::time_point blocked_until =
        std::chrono::steady_clock::time_point::min();  // min: not blocked
    std::chrono::steady_clock::time_point last{};
  };

  std::chrono::steady_clock::time_point _monotonic() const;
  std::shared_ptr<TenantContext> _build(const std::string& uid);
  // Moves pending(uid) to home(uid) when the first exists and the second does not; true when
  // this call moved it.
  bool _place(const std::string& uid);
  void _drop(const std::string& uid) noexcept;
  void _fail(const std::pair<std::string, std::string>& key);

  std::filesystem::path root_;
  TenantClock clock_;
  std::unique_ptr<Registry> registry_;
  HashSlots hash_slots_;
  bool warm_;
  std::function<void(std::string_view)> hook_;

  struct Cached {
    std::shared_ptr<TenantContext> tenant;
    std::uint64_t used = 0;  // the use tick of its last lookup
  };
  void _evict_over_bound(const std::string& keep,
                         std::vector<std::shared_ptr<TenantContext>>& evicted);

  std::size_t max_cached_;
  mutable std::recursive_mutex lock_;  // the registry lock: contexts_, tick_, evictions_
  std::map<std::string, Cached> contexts_;
  std::uint64_t tick_ = 0;
  std::size_t evictions_ = 0;

  mutable std::mutex throttle_lock_;  // failures_, registrations_
  std::map<std::pair<std::string, std::string>, Throttle> failures_;
  std::map<std::string, Throttle> registrations_;
  std::size_t dummy_hashes_ = 0;
};

}  // namespace tessalin
