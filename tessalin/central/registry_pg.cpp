// The account registry on PostgreSQL: a pool of sessions, one transaction per write.

#include "tessalin/central/registry_pg.hpp"

#include <cstdio>

#include "tessalin/platform/pg.hpp"

namespace tessalin {

namespace {

namespace pg = platform::pg;

// Runs each registry operation as a lambda handed to _run, which borrows a session through _take,
// gives it back through _give and decides from the exception type whether to run the lambda again.
// A lambda may therefore execute several times for one call, so its database effects must all sit
// in one transaction that ends with commit. A session opened while schema_ready_ is still false
// goes through _ensure_schema before anyone else can use it. The mutex lock_ guards idle_ and
// open_, while the flags and the opened-session counter are atomics.
const char* const TOKEN_COLUMNS = "hash,user_id,epoch,expires,kind,label,tools";
// The column order is a contract: code_row reads by position and insert_code binds its values in
// the same order, so a change here must be made in all three places. The same holds for
// TOKEN_COLUMNS with token_row and insert_token.
const char* const CODE_COLUMNS = "hash,user_id,epoch,challenge,redirect,expires";
// The first key of every advisory lock this program takes ("TSL1"); the second is 0 for the
// schema and the tenant's hashtext for its tokens and codes.
const char* const SCHEMA_LOCK = "SELECT pg_advisory_xact_lock(1414745137,0)";
// Two tenants whose hashtext values collide share a lock, which only makes them wait for each
// other. The lock belongs to the transaction, so there is no unlock statement: commit or rollback
// releases it.
const char* const TENANT_LOCK = "SELECT pg_advisory_xact_lock(1414745137,hashtext($1))";
// How often a transaction the server gave up for a deadlock is run again.
constexpr int CONFLICT_RETRIES = 5;

// The steps from each schema version to the next; step i makes version i + 1.
const std::vector<std::vector<const char*>>& upgrades() {
  // SCHEMA_VERSION must equal the number of steps here, because _ensure_schema indexes this list
  // with every version below it. The statements have no IF NOT EXISTS; the check for unversioned
  // tables in _ensure_schema keeps step 0 away from a database that already has them.
  static const std::vector<std::vector<const char*>> steps = {
      {
          "CREATE TABLE users(id text PRIMARY KEY,username text UNIQUE NOT NULL)",
          "CREATE TABLE tokens(hash text PRIMARY KEY,user_id text NOT NULL,epoch text NOT "
          "NULL,expires double precision NOT NULL,kind text NOT NULL,label text NOT NULL,tools "
          "text NOT NULL)",
          "CREATE INDEX token_user ON tokens(user_id)",
          "CREATE INDEX token_expires ON tokens(expires)",
          "CREATE TABLE desktop_codes(hash text PRIMARY KEY,user_id text NOT NULL,epoch text NOT "
          "NULL,challenge text NOT NULL,redirect text NOT NULL,expires double precision NOT "
          "NULL)",
          "CREATE INDEX desktop_code_user ON desktop_codes(user_id)",
      },
  };
  return steps;
}

// Column 3 is the only one read as a number; the positions follow TOKEN_COLUMNS. The caller must
// have checked that the row exists.
TokenRow token_row(const pg::Result& result, int row) {
  return {result.text(row, 0), result.text(row, 1), result.text(row, 2), result.real(row, 3),
          result.text(row, 4), result.text(row, 5), result.text(row, 6)};
}

DesktopCodeRow code_row(const pg::Result& result, int row) {
  return {result.text(row, 0), result.text(row, 1), result.text(row, 2),
          result.text(row, 3), result.text(row, 4), result.real(row, 5)};
}

}  // namespace

PgRegistry::PgRegistry(std::string conninfo) : conninfo_(std::move(conninfo)) {
  // Checked before the first connection attempt, so a refused string is never used to connect.
  if (pg::has_password(conninfo_))
    throw InvalidRequest(
        "The registry URL must not contain a password; put it in a password file (PGPASSFILE) "
        "or PGPASSWORD");
  try {
    // Opens one session, which ensures the schema, and parks it in the pool for the first
    // operation. Only a lost connection is swallowed: a DatabaseError about the schema version
    // leaves the constructor, and no registry object comes to exist.
    _give(_take());
  } catch (const pg::ConnectionLost&) {
    // Down now: the first operation that reaches the server ensures the schema.
  }
}

// Defined here because the header only forward-declares Connection, and destroying the unique_ptrs
// in idle_ needs the complete type.
PgRegistry::~PgRegistry() = default;

// Hands out an idle session if there is one, otherwise reserves a slot and opens a new one.
// Whoever receives the session must return it through _give, or its slot stays counted in open_
// and the pool shrinks for good.
std::unique_ptr<pg::Connection> PgRegistry::_take() {
  {
    std::unique_lock<std::mutex> hold(lock_);
    // The predicate is checked under the lock, so a wake-up that another thread used first just
    // waits on. With 32 sessions all in use the thread sleeps until _give or _forget_idle signals,
    // or until the time-out expires with the predicate still false.
    if (!freed_.wait_for(hold, STATEMENT_TIMEOUT,
                         [&] { return !idle_.empty() || open_ < MAX_SESSIONS; }))
      throw RegistryUnavailable();
    if (!idle_.empty()) {
      // The session returned last is reused first. open_ does not change, since it counts idle and
      // busy sessions alike.
      std::unique_ptr<pg::Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
    // The slot is taken before connecting, while the lock is held, so threads arriving together
    // cannot exceed MAX_SESSIONS. The connecting itself happens after the lock is released and
    // does not hold up other threads.
    ++open_;
  }
  try {
    auto connection = std::make_unique<pg::Connection>(conninfo_, STATEMENT_TIMEOUT);
    ++opened_;
    // Two first sessions may both see false and both call _ensure_schema; the advisory lock there
    // puts them in order, and the second finds the version already current.
    if (!schema_ready_.load()) _ensure_schema(*connection);
    return connection;
  } catch (...) {
    // Connecting or the schema step failed: the reserved slot is given back and one waiter woken,
    // otherwise each failure would cost the pool a slot permanently.
    std::lock_guard<std::mutex> hold(lock_);
    --open_;
    freed_.notify_one();
    throw;
  }
}

void PgRegistry::_give(std::unique_ptr<pg::Connection> connection) {
  // _run calls this from its catch blocks even when _take threw and there is no session. In that
  // case _take has already corrected open_.
  if (!connection) return;
  // Declared before the lock guard so that it is destroyed after it: a broken session is closed
  // once the mutex is free.
  std::unique_ptr<pg::Connection> closing;
  std::lock_guard<std::mutex> hold(lock_);
  if (connection->healthy()) {
    idle_.push_back(std::move(connection));
  } else {
    closing = std::move(connection);
    --open_;
  }
  // Either branch makes room for one waiter: an idle session to reuse, or a free slot to open a
  // new one.
  freed_.notify_one();
}

// Drops the idle sessions only. Those in use by other threads stay counted until their own _give
// finds them healthy or not.
void PgRegistry::_forget_idle() {
  // Outlives the lock guard below, so the sessions are closed after the mutex is released.
  std::vector<std::unique_ptr<pg::Connection>> gone;
  std::lock_guard<std::mutex> hold(lock_);
  gone.swap(idle_);
  // With 5 sessions open and 3 of them idle, open_ becomes 2, the ones still in use. Several slots
  // may come free at once, hence notify_all.
  open_ -= gone.size();
  freed_.notify_all();
}

// Brings the database to SCHEMA_VERSION in a single transaction. PostgreSQL's DDL is
// transactional, so a failure part way leaves neither half an upgrade nor a wrong version number.
void PgRegistry::_ensure_schema(pg::Connection& connection) {
  pg::Transaction transaction(connection);
  // Must come before the CREATE TABLE: even with IF NOT EXISTS, two sessions creating the same
  // table at once can make one of them fail.
  connection.exec(SCHEMA_LOCK);
  connection.exec(
      "CREATE TABLE IF NOT EXISTS tessalin_schema(id integer PRIMARY KEY CHECK (id=1),version "
      "integer NOT NULL)");
  const pg::Result stored = connection.exec("SELECT version FROM tessalin_schema WHERE id=1");
  int version = 0;
  if (stored.rows() == 0) {
    // No version row means either a new database or tables of unknown origin. A single one of the
    // three names in the current schema is enough to refuse.
    const pg::Result tables = connection.exec(
        "SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname=current_schema() AND "
        "tablename IN ('users','tokens','desktop_codes')");
    if (tables.integer(0, 0) > 0)
      throw DatabaseError(
          "The account database holds registry tables without a schema version; use an empty "
          "database");
    // Version 0 exists only inside this transaction: the loop below raises it before the commit.
    connection.exec("INSERT INTO tessalin_schema(id,version) VALUES(1,0)");
  } else {
    version = static_cast<int>(stored.integer(0, 0));
  }
  if (version > SCHEMA_VERSION)
    throw DatabaseError("The account database has schema version " + std::to_string(version) +
                        ", newer than this program's " + std::to_string(SCHEMA_VERSION) +
                        "; run a newer tessalin");
  if (version < 0)
    throw DatabaseError("The account database has an unknown schema version " +
                        std::to_string(version));
  // From version 0 with SCHEMA_VERSION 1 the loop runs once, executes upgrades()[0] and stores 1.
  // From version 1 it does not run at all.
  for (int next = version; next < SCHEMA_VERSION; ++next) {
    for (const char* statement : upgrades()[static_cast<std::size_t>(next)])
      connection.exec(statement);
    connection.exec("UPDATE tessalin_schema SET version=$1 WHERE id=1",
                    {static_cast<std::int64_t>(next + 1)});
  }
  transaction.commit();
  // Set only after the commit, so if anything above throws, the next new session tries the schema
  // again.
  schema_ready_ = true;
}

// Runs work on a pooled session and returns its result, repeating it after a lost connection or a
// conflict. The return type is deduced from the body, so this definition has to stay above the
// methods that call it.
template <typename Work>
auto PgRegistry::_run(Work&& work) {
  // The two counters are separate: a lost connection allows one more try, conflicts allow
  // CONFLICT_RETRIES more. The sixth conflict is therefore the one that reaches the caller.
  int lost = 0;
  int conflicts = 0;
  for (;;) {
    // Lives outside the try block so that each handler can return the session. It is null when
    // _take threw.
    std::unique_ptr<pg::Connection> connection;
    try {
      connection = _take();
      auto result = work(*connection);
      _give(std::move(connection));
      if (down_.exchange(false)) std::fputs("TSL registry: the account database answers again\n", stderr);
      return result;
    } catch (const pg::ConnectionLost& failure) {
      // Every idle session went to the same server: a new one is opened for the second try.
      _give(std::move(connection));
      _forget_idle();
      if (++lost > 1) {
        _report_down(failure.message());
        throw RegistryUnavailable();
      }
    } catch (const pg::CommitUnknown&) {
      _give(std::move(connection));
      _forget_idle();
      throw RegistryUnavailable();
    } catch (const pg::Conflict&) {
      _give(std::move(connection));
      if (++conflicts > CONFLICT_RETRIES) throw;
    } catch (...) {
      // Anything else, such as an exception from take_code's check or a full pool, is passed on
      // without a second try, but the session goes back first.
      _give(std::move(connection));
      throw;
    }
  }
}

void PgRegistry::_report_down(const std::string& reason) {
  // The exchange lets exactly one of several failing threads print. _run clears the flag at the
  // next success, which arms the message for the next outage.
  if (down_.exchange(true)) return;
  // Once per outage, for the operator: libpq's reason (host, port, user; never a password).
  std::string line = "TSL registry: the account database cannot be reached: " + reason + "\n";
  // Stops before the last character to keep the closing newline, so a reason of several lines
  // becomes one log line. The cast matters: where char is signed, UTF-8 bytes from 0x80 up would
  // be negative and be blanked as well.
  for (std::size_t i = 0; i + 1 < line.size(); ++i)
    if (static_cast<unsigned char>(line[i]) < 0x20) line[i] = ' ';
  std::fputs(line.c_str(), stderr);
}

bool PgRegistry::available() {
  try {
    // Uses the same path as real operations, so a probe may reconnect once, report an outage or
    // announce its end. It can also wait for a free session when the pool is busy.
    return _run([](pg::Connection& connection) {
      connection.exec("SELECT 1");
      return true;
    });
  } catch (...) {
    return false;
  }
}

std::optional<UserRow> PgRegistry::find_user(const std::string& username) {
  return _run([&](pg::Connection& connection) -> std::optional<UserRow> {
    const pg::Result result =
        connection.exec("SELECT id,username FROM users WHERE username=$1", {username});
    if (result.rows() == 0) return std::nullopt;
    return UserRow{result.text(0, 0), result.text(0, 1)};
  });
}

std::optional<UserRow> PgRegistry::find_user_id(const std::string& uid) {
  return _run([&](pg::Connection& connection) -> std::optional<UserRow> {
    const pg::Result result =
        connection.exec("SELECT id,username FROM users WHERE id=$1", {uid});
    if (result.rows() == 0) return std::nullopt;
    return UserRow{result.text(0, 0), result.text(0, 1)};
  });
}

std::vector<UserRow> PgRegistry::list_users() {
  return _run([&](pg::Connection& connection) {
    // There is no ORDER BY, so callers must not rely on the order of the rows.
    const pg::Result result = connection.exec("SELECT id,username FROM users", {});
    std::vector<UserRow> rows;
    for (int i = 0; i < result.rows(); ++i)
      rows.push_back(UserRow{result.text(i, 0), result.text(i, 1)});
    return rows;
  });
}

bool PgRegistry::insert_user(const UserRow& user) {
  return _run([&](pg::Connection& connection) {
    pg::Transaction transaction(connection);
    // The conflict clause covers username only; a repeated id still fails as a primary key
    // violation.
    const pg::Result result = connection.exec(
        "INSERT INTO users(id,username) VALUES($1,$2) ON CONFLICT (username) DO NOTHING",
        {user.id, user.username});
    const bool inserted = result.affected() == 1;
    transaction.commit();
    return inserted;
  });
}

Registry::Issued PgRegistry::insert_token(const TokenRow& row, double now, std::size_t cap,
                                          bool evict_session) {
  return _run([&](pg::Connection& connection) {
    pg::Transaction transaction(connection);
    connection.exec(TENANT_LOCK, {row.user_id});
    // Removes expired rows of every tenant, not just this one, before counting. A row whose
    // expires equals now survives the purge and still counts, although find_token no longer
    // returns it.
    connection.exec("DELETE FROM tokens WHERE expires<$1", {now});
    auto count = [&] {
      return static_cast<std::size_t>(
          connection.exec("SELECT count(*) FROM tokens WHERE user_id=$1", {row.user_id})
              .integer(0, 0));
    };
    std::size_t stored = count();
    // With cap 5 and 7 stored, the limit is 3, which leaves 4 and room for the new token. The test
    // stored >= cap also keeps the unsigned subtraction from wrapping.
    if (stored >= cap && evict_session) {
      connection.exec(
          "DELETE FROM tokens WHERE hash IN (SELECT hash FROM tokens WHERE user_id=$1 AND "
          "kind='session' ORDER BY expires LIMIT $2)",
          {row.user_id, static_cast<std::int64_t>(stored - cap + 1)});
      // Counted again because only rows of kind 'session' can go: if just one of the 7 is a
      // session, 6 remain and the call ends at the cap.
      stored = count();
    }
    // Leaves before the commit, so neither the purge nor an insufficient eviction takes effect.
    if (stored >= cap) return Issued::at_cap;
    connection.exec(std::string("INSERT INTO tokens(") + TOKEN_COLUMNS +
                        ") VALUES($1,$2,$3,$4,$5,$6,$7)",
                    {row.hash, row.user_id, row.epoch, row.expires, row.kind, row.label,
                     row.tools});
    transaction.commit();
    return Issued::issued;
  });
}

std::optional<TokenRow> PgRegistry::find_token(const std::string& hash, double now) {
  return _run([&](pg::Connection& connection) -> std::optional<TokenRow> {
    const pg::Result result =
        connection.exec(std::string("SELECT ") + TOKEN_COLUMNS +
                            " FROM tokens WHERE hash=$1 AND expires>$2",
                        {hash, now});
    if (result.rows() == 0) return std::nullopt;
    return token_row(result, 0);
  });
}

std::vector<TokenRow> PgRegistry::list_tokens(const std::string& uid) {
  return _run([&](pg::Connection& connection) {
    // Has no expiry condition, so expired tokens not yet purged are listed too; count_tokens
    // counts them likewise.
    const pg::Result result = connection.exec(
        std::string("SELECT ") + TOKEN_COLUMNS + " FROM tokens WHERE user_id=$1", {uid});
    std::vector<TokenRow> rows;
    for (int i = 0; i < result.rows(); ++i) rows.push_back(token_row(result, i));
    return rows;
  });
}

bool PgRegistry::delete_token(const std::string& uid, const std::string& hash) {
  return _run([&](pg::Connection& connection) {
    pg::Transaction transaction(connection);
    // The owner is part of the condition: a hash belonging to another user deletes nothing and
    // gives false.
    const pg::Result result =
        connection.exec("DELETE FROM tokens WHERE hash=$1 AND user_id=$2", {hash, uid});
    const bool deleted = result.affected() > 0;
    transaction.commit();
    return deleted;
  });
}

std::size_t PgRegistry::count_tokens(const std::string& uid) {
  return _run([&](pg::Connection& connection) {
    return static_cast<std::size_t>(
        connection.exec("SELECT count(*) FROM tokens WHERE user_id=$1", {uid}).integer(0, 0));
  });
}

bool PgRegistry::insert_code(const DesktopCodeRow& row, double now, std::size_t max_pending) {
  return _run([&](pg::Connection& connection) {
    pg::Transaction transaction(connection);
    connection.exec(TENANT_LOCK, {row.user_id});
    connection.exec("DELETE FROM desktop_codes WHERE expires<$1", {now});
    const std::size_t pending = static_cast<std::size_t>(
        connection.exec("SELECT count(*) FROM desktop_codes WHERE user_id=$1", {row.user_id})
            .integer(0, 0));
    // A max_pending of 0 refuses every code. The refusal skips the commit, so the purge above is
    // not kept either.
    if (pending >= max_pending) return false;
    connection.exec(std::string("INSERT INTO desktop_codes(") + CODE_COLUMNS +
                        ") VALUES($1,$2,$3,$4,$5,$6)",
                    {row.hash, row.user_id, row.epoch, row.challenge, row.redirect, row.expires});
    transaction.commit();
    return true;
  });
}

std::optional<DesktopCodeRow> PgRegistry::find_code(const std::string& hash, double now) {
  return _run([&](pg::Connection& connection) -> std::optional<DesktopCodeRow> {
    const pg::Result result =
        connection.exec(std::string("SELECT ") + CODE_COLUMNS +
                            " FROM desktop_codes WHERE hash=$1 AND expires>$2",
                        {hash, now});
    if (result.rows() == 0) return std::nullopt;
    return code_row(result, 0);
  });
}

std::optional<DesktopCodeRow> PgRegistry::take_code(
    const std::string& hash, double now,
    const std::function<void(const DesktopCodeRow&)>& check) {
  return _run([&](pg::Connection& connection) -> std::optional<DesktopCodeRow> {
    pg::Transaction transaction(connection);
    const pg::Result result =
        connection.exec(std::string("SELECT ") + CODE_COLUMNS +
                            " FROM desktop_codes WHERE hash=$1 AND expires>$2 FOR UPDATE",
                        {hash, now});
    if (result.rows() == 0) return std::nullopt;
    DesktopCodeRow row = code_row(result, 0);
    // Runs while the row is locked and before it is deleted. If it throws, nothing is committed
    // and the code stays redeemable. After a conflict or a lost session _run calls it again, so it
    // must tolerate repetition.
    if (check) check(row);
    connection.exec("DELETE FROM desktop_codes WHERE hash=$1", {hash});
    transaction.commit();
    return row;
  });
}

std::unique_ptr<Registry> open_registry(const std::string& url) {
  // rfind with position 0 tests for a prefix, and it is case-sensitive. The key=value form that
  // the constructor accepts is refused here.
  if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0)
    return std::make_unique<PgRegistry>(url);
  throw InvalidRequest("Use a postgresql:// registry URL");
}

}  // namespace tessalin
