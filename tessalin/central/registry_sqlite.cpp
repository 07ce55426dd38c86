// The embedded account registry: one SQLite file in the data root, a connection per operation.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tessalin/central/registry.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/sqlite.hpp"

namespace tessalin {

namespace {

namespace sql = platform::sqlite;

// Stores users, tokens and desktop codes in a SQLite file, with a fresh connection for each
// operation, so threads share no statement or transaction. The constructor must finish first: it
// refuses a symbolic link, tightens file modes, creates the tables and then opens keeper_, which
// stays open for the object's lifetime. Writes group their checks and changes in one
// sql::Transaction, and a path that returns or throws before commit leaves the stored data as it
// was. The column lists fix the order in which token_row and code_row read and the inserts bind.
const char* const TOKEN_COLUMNS = "hash,user_id,epoch,expires,kind,label,tools";
const char* const CODE_COLUMNS = "hash,user_id,epoch,challenge,redirect,expires";

constexpr std::chrono::milliseconds BUSY{SqliteRegistry::BUSY_TIMEOUT_MS};

// Reads the statement's current row, so it may only be called after step() has returned true.
TokenRow token_row(const sql::Statement& row) {
  return {row.text(0), row.text(1), row.text(2), row.real(3),
          row.text(4), row.text(5), row.text(6)};
}

DesktopCodeRow code_row(const sql::Statement& row) {
  return {row.text(0), row.text(1), row.text(2), row.text(3), row.text(4), row.real(5)};
}

// Mode 0600 on a file that exists and is not a symbolic link.
void make_private(const std::filesystem::path& file) {
  struct stat st {};
  // lstat looks at the link itself, where stat would follow it to its target. A missing file is
  // fine, because the side files exist only at times.
  if (::lstat(file.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw_system_error(errno, file.string());
  }
  if (S_ISLNK(st.st_mode)) throw IoFailure("Unsafe account database");
  // The mask includes the setuid, setgid and sticky bits, so 0644 and 04600 are both reset, while
  // a file already at exactly 0600 is not touched.
  if ((st.st_mode & 07777) != 0600 && ::chmod(file.c_str(), 0600) != 0)
    throw_system_error(errno, file.string());
}

// The file itself, and the side files SQLite makes in WAL mode: SQLite gives those the mode of
// the database file, which is 0600 from its creation on.
void make_all_private(const std::filesystem::path& file) {
  make_private(file);
  // The suffix is appended to the whole name, as SQLite does: accounts.db gives accounts.db-wal,
  // not accounts.wal.
  make_private(file.string() + "-wal");
  make_private(file.string() + "-shm");
}

}  // namespace

// Writes every column, the hash included, so the caller decides who may see the result. The field
// tools goes out as it is stored, without being parsed.
Json TokenRow::to_json() const {
  Json row = Json::object();
  row["hash"] = hash;
  row["user_id"] = user_id;
  row["epoch"] = epoch;
  row["expires"] = expires;
  row["kind"] = kind;
  row["label"] = label;
  row["tools"] = tools;
  return row;
}

const std::vector<std::string>& SqliteRegistry::SCHEMA() {
  // Run at every start, which is why each CREATE has IF NOT EXISTS. A table that already exists
  // keeps its columns, so editing a definition here does not change existing files. The journal
  // mode cannot be switched to WAL inside a transaction, so the script must not be wrapped in one.
  static const std::vector<std::string> script = {
      "PRAGMA journal_mode=WAL;",
      "CREATE TABLE IF NOT EXISTS users(id TEXT PRIMARY KEY,username TEXT UNIQUE NOT NULL);",
      "CREATE TABLE IF NOT EXISTS tokens(hash TEXT PRIMARY KEY,user_id TEXT NOT NULL,epoch TEXT "
      "NOT NULL,expires REAL NOT NULL,kind TEXT NOT NULL,label TEXT NOT NULL,tools TEXT NOT "
      "NULL);",
      "CREATE INDEX IF NOT EXISTS token_user ON tokens(user_id);",
      "CREATE TABLE IF NOT EXISTS desktop_codes(hash TEXT PRIMARY KEY,user_id TEXT NOT NULL,epoch "
      "TEXT NOT NULL,challenge TEXT NOT NULL,redirect TEXT NOT NULL,expires REAL NOT NULL);",
  };
  return script;
}

SqliteRegistry::SqliteRegistry(std::filesystem::path file) : file_(std::move(file)) {
  {
    // Never through a link. The connection below makes a missing file 0600 before SQLite opens it
    // (and never closes a descriptor of a file in use, which would drop this process's locks).
    struct stat st {};
    if (::lstat(file_.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      throw IoFailure("Unsafe account database");
  }
  // Done before SQLite opens anything, because a database and side files left from an earlier run
  // may have wider modes.
  make_all_private(file_);
  {
    // The inner scope closes this connection before the modes are checked again and keeper_ is
    // opened.
    sql::Database connection(file_, BUSY);
    for (const std::string& statement : SCHEMA()) connection.exec(statement.c_str());
  }
  make_all_private(file_);
  // SQLite checkpoints and removes the WAL files when the last connection closes. With one
  // connection held open, the short-lived ones of the operations do not cause that each time.
  keeper_ = std::make_unique<sql::Database>(file_, BUSY);
  // The first statement maps the WAL index; it reads nothing and keeps no transaction open.
  sql::Statement(*keeper_, "SELECT 1 FROM users LIMIT 1").step();
}

SqliteRegistry::~SqliteRegistry() = default;

std::optional<UserRow> SqliteRegistry::find_user(const std::string& username) {
  sql::Database connection(file_, BUSY);
  // Declared after the connection and so destroyed before it: the statement is finalized while its
  // database is still open. The other methods depend on the same order.
  sql::Statement select(connection, "SELECT id,username FROM users WHERE username=?");
  select.bind(1, username);
  if (!select.step()) return std::nullopt;
  return UserRow{select.text(0), select.text(1)};
}

std::optional<UserRow> SqliteRegistry::find_user_id(const std::string& uid) {
  sql::Database connection(file_, BUSY);
  sql::Statement select(connection, "SELECT id,username FROM users WHERE id=?");
  select.bind(1, uid);
  if (!select.step()) return std::nullopt;
  return UserRow{select.text(0), select.text(1)};
}

std::vector<UserRow> SqliteRegistry::list_users() {
  sql::Database connection(file_, BUSY);
  // The order of the rows is unspecified, as there is no ORDER BY.
  sql::Statement select(connection, "SELECT id,username FROM users");
  std::vector<UserRow> rows;
  while (select.step()) rows.push_back(UserRow{select.text(0), select.text(1)});
  return rows;
}

bool SqliteRegistry::insert_user(const UserRow& user) {
  sql::Database connection(file_, BUSY);
  sql::Transaction transaction(connection);
  {
    // A taken name is an ordinary false rather than a constraint error. A repeated id is not
    // looked for and fails on the primary key at the insert. The scope finalizes the select before
    // the insert and commit.
    sql::Statement select(connection, "SELECT 1 FROM users WHERE username=?");
    select.bind(1, user.username);
    if (select.step()) return false;
  }
  // The temporary statement lives until the end of the full expression, so the chained binds and
  // the step all act on the same one.
  sql::Statement(connection, "INSERT INTO users(id,username) VALUES(?,?)")
      .bind(1, user.id)
      .bind(2, user.username)
      .step();
  transaction.commit();
  return true;
}

Registry::Issued SqliteRegistry::insert_token(const TokenRow& row, double now, std::size_t cap,
                                              bool evict_session) {
  sql::Database connection(file_, BUSY);
  sql::Transaction transaction(connection);
  // Purges the expired tokens of all users so that they do not count towards the cap. A token
  // whose expires equals now is kept and counted, though find_token treats it as expired.
  sql::Statement(connection, "DELETE FROM tokens WHERE expires<?").bind(1, now).step();
  auto count = [&] {
    sql::Statement select(connection, "SELECT COUNT(*) FROM tokens WHERE user_id=?");
    select.bind(1, row.user_id);
    select.step();
    return static_cast<std::size_t>(select.integer(0));
  };
  std::size_t stored = count();
  // With cap 3 and 3 stored, the limit is 1, so the session that expires soonest makes way. The
  // condition keeps the limit at 1 or more; that matters because SQLite reads a negative LIMIT as
  // no limit at all.
  if (stored >= cap && evict_session) {
    sql::Statement(connection, 
            "DELETE FROM tokens WHERE hash IN (SELECT hash FROM tokens WHERE user_id=? AND "
            "kind='session' ORDER BY expires LIMIT ?)")
        .bind(1, row.user_id)
        .bind(2, static_cast<std::int64_t>(stored - cap + 1))
        .step();
    // Other kinds of token are not evicted, so there may have been too few sessions to remove and
    // the cap can still be reached.
    stored = count();
  }
  // Without the commit, any sessions evicted above stay in the table.
  if (stored >= cap) return Issued::at_cap;
  sql::Statement(connection, std::string("INSERT INTO tokens(") + TOKEN_COLUMNS + ") VALUES(?,?,?,?,?,?,?)")
      .bind(1, row.hash)
      .bind(2, row.user_id)
      .bind(3, row.epoch)
      .bind(4, row.expires)
      .bind(5, row.kind)
      .bind(6, row.label)
      .bind(7, row.tools)
      .step();
  transaction.commit();
  return Issued::issued;
}

std::optional<TokenRow> SqliteRegistry::find_token(const std::string& hash, double now) {
  sql::Database connection(file_, BUSY);
  sql::Statement select(connection, std::string("SELECT ") + TOKEN_COLUMNS +
                                   " FROM tokens WHERE hash=? AND expires>?");
  select.bind(1, hash).bind(2, now);
  if (!select.step()) return std::nullopt;
  return token_row(select);
}

std::vector<TokenRow> SqliteRegistry::list_tokens(const std::string& uid) {
  sql::Database connection(file_, BUSY);
  // Takes no time argument, so expired tokens that no insert_token has purged yet appear as well.
  sql::Statement select(connection, std::string("SELECT ") + TOKEN_COLUMNS + " FROM tokens WHERE user_id=?");
  select.bind(1, uid);
  std::vector<TokenRow> rows;
  while (select.step()) rows.push_back(token_row(select));
  return rows;
}

bool SqliteRegistry::delete_token(const std::string& uid, const std::string& hash) {
  sql::Database connection(file_, BUSY);
  sql::Transaction transaction(connection);
  sql::Statement(connection, "DELETE FROM tokens WHERE hash=? AND user_id=?")
      .bind(1, hash)
      .bind(2, uid)
      .step();
  // changes() reports on the latest write of this connection, so it has to be read before another
  // statement changes it. It is 0 when the hash is unknown or belongs to another user.
  const bool deleted = connection.changes() > 0;
  transaction.commit();
  return deleted;
}

std::size_t SqliteRegistry::count_tokens(const std::string& uid) {
  sql::Database connection(file_, BUSY);
  sql::Statement select(connection, "SELECT COUNT(*) FROM tokens WHERE user_id=?");
  select.bind(1, uid);
  // An aggregate without GROUP BY yields exactly one row, 0 for an unknown user, so the result of
  // step() needs no test.
  select.step();
  return static_cast<std::size_t>(select.integer(0));
}

bool SqliteRegistry::insert_code(const DesktopCodeRow& row, double now, std::size_t max_pending) {
  sql::Database connection(file_, BUSY);
  sql::Transaction transaction(connection);
  sql::Statement(connection, "DELETE FROM desktop_codes WHERE expires<?").bind(1, now).step();
  {
    sql::Statement select(connection, "SELECT COUNT(*) FROM desktop_codes WHERE user_id=?");
    select.bind(1, row.user_id);
    select.step();
    // Refuses once the limit is reached: with max_pending 2, the third unexpired code gets false.
    // The purge above is then not committed.
    if (static_cast<std::size_t>(select.integer(0)) >= max_pending) return false;
  }
  sql::Statement(connection, std::string("INSERT INTO desktop_codes(") + CODE_COLUMNS + ") VALUES(?,?,?,?,?,?)")
      .bind(1, row.hash)
      .bind(2, row.user_id)
      .bind(3, row.epoch)
      .bind(4, row.challenge)
      .bind(5, row.redirect)
      .bind(6, row.expires)
      .step();
  transaction.commit();
  return true;
}

std::optional<DesktopCodeRow> SqliteRegistry::find_code(const std::string& hash, double now) {
  sql::Database connection(file_, BUSY);
  sql::Statement select(connection, std::string("SELECT ") + CODE_COLUMNS +
                                   " FROM desktop_codes WHERE hash=? AND expires>?");
  select.bind(1, hash).bind(2, now);
  if (!select.step()) return std::nullopt;
  return code_row(select);
}

std::optional<DesktopCodeRow> SqliteRegistry::take_code(
    const std::string& hash, double now,
    const std::function<void(const DesktopCodeRow&)>& check) {
  sql::Database connection(file_, BUSY);
  sql::Transaction transaction(connection);
  // Held outside the block so that the row outlives the select, which is finalized before the
  // check and the delete run.
  std::optional<DesktopCodeRow> row;
  {
    sql::Statement select(connection, std::string("SELECT ") + CODE_COLUMNS +
                                     " FROM desktop_codes WHERE hash=? AND expires>?");
    select.bind(1, hash).bind(2, now);
    if (!select.step()) return std::nullopt;
    row = code_row(select);
  }
  // An exception from the check leaves before the delete and the commit, so the code can still be
  // redeemed later. An empty function means no check.
  if (check) check(*row);
  sql::Statement(connection, "DELETE FROM desktop_codes WHERE hash=?").bind(1, hash).step();
  transaction.commit();
  // Reached only after the commit, so a caller that gets the row knows the code is gone from the
  // table.
  return row;
}

}  // namespace tessalin
