#pragma once
// The account registry's storage: users, tokens and pending desktop authorization codes, behind
// one interface of operations (not SQL), so that the embedded SQLite file in the data root and a
// replicated database can serve the same `Tenants`.
//
// Every operation is one short transaction of its own and states its guarantee here; no operation
// calls back into the tenant registry, and none is ever called while the caller holds a write
// transaction of its own. Lock order, everywhere: the tenant registry's lock (and any vault file
// lock) first, then a write transaction; a transaction never waits for the registry lock. Tenant
// contexts are therefore built before the transaction that needs them begins.
//
// Failures: a database that cannot be opened, is busy past the busy timeout (15 s) or fails a
// statement throws DatabaseError (errors.hpp, an IoFailure); nothing is half-written, since every operation
// either commits whole or rolls back. A database server that cannot be reached, or whose session
// was lost and could not be replaced, throws RegistryUnavailable (a DatabaseError), which the
// central server answers with 503 "Account database unavailable".

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/platform/json.hpp"

namespace tessalin {

namespace platform::sqlite {
class Database;
}

// The registry's database cannot be reached now; nothing of the operation was acknowledged.
class RegistryUnavailable : public DatabaseUnavailable {
 public:
  RegistryUnavailable() : DatabaseUnavailable("Account database unavailable") {}
};

// One row of the users table.
struct UserRow {
  std::string id;        // the tenant uid: 32 lower-case hex digits
  std::string username;  // case-folded sign-in name
};

// One row of the tokens table.
struct TokenRow {
  std::string hash;     // digest of the token
  std::string user_id;  // tenant uid
  std::string epoch;    // the account's auth_epoch at issue
  double expires = 0;   // Unix time in seconds, with fraction
  std::string kind;     // "session" or "mcp"
  std::string label;    // at most 100 characters
  std::string tools;    // the scope as JSON text, elements separated by ", "

  // The seven columns as a map, in table order.
  Json to_json() const;
};

// One row of the desktop_codes table.
struct DesktopCodeRow {
  std::string hash;
  std::string user_id;
  std::string epoch;
  std::string challenge;
  std::string redirect;
  double expires = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Whether the database answers now (the readiness check); never throws.
  virtual bool available() { return true; }

  // ---- users ----

  // The user row of a case-folded name. One read; no transaction.
  virtual std::optional<UserRow> find_user(const std::string& username) = 0;
  // The user row of a uid. One read; no transaction.
  virtual std::optional<UserRow> find_user_id(const std::string& uid) = 0;
  // Every user row, in no promised order (the start-up check of the homes). One read; no
  // transaction.
  virtual std::vector<UserRow> list_users() = 0;
  // Adds a user when the name is free. One write transaction: the check and the insert are atomic,
  // so of any number of concurrent calls for one name (threads or processes) exactly one returns
  // true and the table holds one row per name. False when the name is taken; nothing written.
  virtual bool insert_user(const UserRow& user) = 0;

  // ---- tokens ----

  enum class Issued { issued, at_cap };
  // One write transaction: delete every token row of any tenant whose expiry is earlier than
  // `now`; count the tenant's remaining rows; at `cap` or more, when `evict_session` is set and
  // the tenant has a session token, delete that tenant's oldest session token (the one that
  // expires first) and go on, else answer at_cap and write nothing; insert the row. Two
  // concurrent inserts for one tenant cannot both pass at cap - 1: the tenant never holds more
  // than `cap` rows.
  virtual Issued insert_token(const TokenRow& row, double now, std::size_t cap,
                              bool evict_session) = 0;
  // The row with this hash whose expiry is later than `now`. One read by primary key; expired rows
  // are not deleted here.
  virtual std::optional<TokenRow> find_token(const std::string& hash, double now) = 0;
  // Every stored row of the tenant, expired ones not yet purged included; no order promised.
  // One read by the user index.
  virtual std::vector<TokenRow> list_tokens(const std::string& uid) = 0;
  // Deletes the tenant's row with this hash, if any (sign-out, revocation). One write
  // transaction; true when a row was deleted. A row of another tenant is never touched.
  virtual bool delete_token(const std::string& uid, const std::string& hash) = 0;
  // How many rows the tenant holds, expired ones included. One read by the user index.
  virtual std::size_t count_tokens(const std::string& uid) = 0;

  // ---- desktop authorization codes ----

  // One write transaction: delete every code of any tenant whose expiry is earlier than `now`;
  // with `max_pending` or more codes of this tenant remaining answer false and write nothing;
  // else insert the row and answer true.
  virtual bool insert_code(const DesktopCodeRow& row, double now, std::size_t max_pending) = 0;
  // The unexpired code row with this hash, read without a transaction (to learn whose tenant
  // context to build before `take_code`).
  virtual std::optional<DesktopCodeRow> find_code(const std::string& hash, double now) = 0;
  // One immediate write transaction: find the unexpired row with this hash; none: nullopt. Else
  // run `check` on it (it may throw, which rolls back and passes the failure on, leaving the row;
  // it must not take the tenant registry's lock nor open a transaction); then delete the row,
  // commit and return it. Of concurrent calls for one code at most one returns a row: one
  // exchange per code.
  virtual std::optional<DesktopCodeRow> take_code(
      const std::string& hash, double now,
      const std::function<void(const DesktopCodeRow&)>& check) = 0;
};

// The embedded registry: root / "accounts.sqlite3". The constructor runs the schema script
// (journal mode WAL, the users, tokens and desktop_codes tables and the token_user index, exactly
// as written in `SCHEMA`) in one connection and then makes the file and its "-wal" and "-shm"
// side files mode 0600 (the side files are created 0600 before the first connection opens them).
// Every operation opens a connection of its own (15-second busy timeout), commits when it ends
// normally and rolls back on any failure; connections are never shared or pooled, so one
// SqliteRegistry may serve every thread, and several processes may share the file.
class SqliteRegistry : public Registry {
 public:
  // The schema script, statement by statement.
  static const std::vector<std::string>& SCHEMA();
  static constexpr int BUSY_TIMEOUT_MS = 15000;

  explicit SqliteRegistry(std::filesystem::path file);
  ~SqliteRegistry() override;
  const std::filesystem::path& file() const { return file_; }

  std::optional<UserRow> find_user(const std::string& username) override;
  std::optional<UserRow> find_user_id(const std::string& uid) override;
  std::vector<UserRow> list_users() override;
  bool insert_user(const UserRow& user) override;
  Issued insert_token(const TokenRow& row, double now, std::size_t cap,
                      bool evict_session) override;
  std::optional<TokenRow> find_token(const std::string& hash, double now) override;
  std::vector<TokenRow> list_tokens(const std::string& uid) override;
  bool delete_token(const std::string& uid, const std::string& hash) override;
  std::size_t count_tokens(const std::string& uid) override;
  bool insert_code(const DesktopCodeRow& row, double now, std::size_t max_pending) override;
  std::optional<DesktopCodeRow> find_code(const std::string& hash, double now) override;
  std::optional<DesktopCodeRow> take_code(
      const std::string& hash, double now,
      const std::function<void(const DesktopCodeRow&)>& check) override;

 private:
  std::filesystem::path file_;
  // Held open, and never used for an operation, for the registry's life: while one connection to
  // a WAL database stays open, the others neither rebuild its shared-memory index when they open
  // nor checkpoint and remove the WAL when they close, which would otherwise cost every token
  // check three times the lookup itself.
  std::unique_ptr<platform::sqlite::Database> keeper_;
};

}  // namespace tessalin
