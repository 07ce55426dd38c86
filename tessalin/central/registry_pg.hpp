#pragma once
// The account registry on a PostgreSQL server (or a replicated cluster of them) through libpq.
//
// Tables: users(id text PRIMARY KEY, username text UNIQUE NOT NULL), tokens(hash text PRIMARY
// KEY, user_id, epoch, expires double precision, kind, label, tools; index token_user on user_id,
// token_expires on expires), desktop_codes(hash text PRIMARY KEY, user_id, epoch, challenge,
// redirect, expires double precision; index desktop_code_user on user_id), and
// tessalin_schema(id 1, version): the schema version this program wrote. Construction ensures the
// schema under a database-wide advisory lock: an empty database gets every table and version 1;
// an older version is upgraded step by step; a newer version, an unknown one, or tables of the
// same names without a version row are refused (DatabaseError), never read.
//
// Guarantees per operation (READ COMMITTED sessions; each write is one explicit transaction):
// - insert_user: INSERT … ON CONFLICT (username) DO NOTHING; the unique index makes one row of
//   any number of concurrent registrations of one name, from any number of processes or nodes.
// - insert_token, insert_code: the tenant's transaction-scoped advisory lock is taken first, so
//   the purge, count and insert of two concurrent calls for one tenant run one after the other;
//   the second counts the first's row and the tenant never holds more than the cap. A deadlock
//   between two purges of the same expired rows is given up by the server and the transaction
//   run again (nothing of it was written).
// - take_code: SELECT … FOR UPDATE locks the code's row, the check runs, the row is deleted and
//   the transaction committed; a concurrent call waits for the lock and then finds no row.
// - Every statement runs with statement_timeout 15 s (the embedded registry's busy time-out);
//   past it the statement is cancelled, its transaction rolled back and DatabaseError thrown.
// Every value goes as a statement parameter, never into SQL text.
//
// Connections: a pool of at most MAX_SESSIONS sessions, each used by one thread at a time. A session lost before COMMIT was sent (a failover, a restart, an idle session cut)
// empties the pool and the operation runs once more on a new session: nothing of it had taken
// effect, so reads and writes alike are safe to repeat. A session lost while COMMIT was on its
// way is never repeated: the outcome is unknown, so it throws RegistryUnavailable and the caller
// acknowledges nothing (a token whose issue is not answered is never handed out; a revocation
// not answered is asked again). A server that cannot be reached throws RegistryUnavailable; the
// first such failure of an outage writes libpq's reason to standard error, and the first success
// after it says so.
//
// Failover: with libpq's multi-host form ("postgresql://h1:5432,h2:5432/db?
// target_session_attrs=read-write") a new session goes to whichever host accepts writes, so
// after a standby is promoted the next operation finds it. No acknowledged write is lost when
// the primary commits synchronously to that standby (synchronous_commit on,
// synchronous_standby_names naming it).

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessalin/central/registry.hpp"

namespace tessalin {

namespace platform::pg {
class Connection;
}

class PgRegistry : public Registry {
 public:
  static constexpr int SCHEMA_VERSION = 1;
  static constexpr std::chrono::milliseconds STATEMENT_TIMEOUT{15000};
  // Sessions open at once; a thread that finds every one busy waits for one (at most the
  // statement time-out, then RegistryUnavailable).
  static constexpr std::size_t MAX_SESSIONS = 32;

  // `conninfo`: a postgresql:// URL or a libpq key=value string. One that carries a password is
  // refused (InvalidRequest); the password comes from a password file (PGPASSFILE, ~/.pgpass) or
  // PGPASSWORD. Ensures the schema when the server answers; a server that is down now is not an
  // error here (the schema is ensured by the first operation that reaches it).
  explicit PgRegistry(std::string conninfo);
  ~PgRegistry() override;

  bool available() override;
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

  // Sessions opened so far (tests: a failover opens new ones).
  std::size_t sessions_opened() const { return opened_.load(); }

 private:
  template <typename Work>
  auto _run(Work&& work);
  std::unique_ptr<platform::pg::Connection> _take();
  void _give(std::unique_ptr<platform::pg::Connection> connection);
  void _forget_idle();
  void _ensure_schema(platform::pg::Connection& connection);
  void _report_down(const std::string& reason);

  std::string conninfo_;
  std::atomic<bool> schema_ready_{false};
  std::atomic<bool> down_{false};  // the last operation found the server out of reach
  std::atomic<std::size_t> opened_{0};
  std::mutex lock_;  // idle_, open_
  std::condition_variable freed_;
  std::vector<std::unique_ptr<platform::pg::Connection>> idle_;
  std::size_t open_ = 0;  // sessions idle or in use
};

// The registry a --registry value names: a postgresql:// (or postgres://) URL gives a PgRegistry;
// anything else fails InvalidRequest "Use a postgresql:// registry URL".
std::unique_ptr<Registry> open_registry(const std::string& url);

}  // namespace tessalin
