#pragma once
// A small RAII layer over libpq: a connection, statements with parameters passed apart from the SQL
// text (a value never becomes part of a statement), results, and a transaction that rolls back
// unless committed.
//
// One Connection is one server session, used by one thread at a time. Failures throw
// DatabaseError (an IoFailure) with the server's message; three kinds are told apart, because what
// a caller may do next differs:
// - ConnectionLost: the session could not be opened or was lost before any COMMIT was sent, so
//   nothing of an open transaction took effect; the work may be run again on a new connection.
// - CommitUnknown: the session was lost while COMMIT was on its way; the transaction may or may
//   not have committed, and running it again could do it twice.
// - Conflict: the server gave up a transaction for a serialization failure or a deadlock and
//   rolled it back; it may be run again.
// A statement that runs longer than the statement time-out is cancelled by the server and throws
// DatabaseError.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tessalin/errors.hpp"

struct pg_conn;
struct pg_result;

namespace tessalin::platform::pg {

class ConnectionLost : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

class CommitUnknown : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

class Conflict : public DatabaseError {
 public:
  using DatabaseError::DatabaseError;
};

// A parameter in libpq's text form; doubles are written with 17 significant digits so that the
// server's double precision column keeps the exact value.
class Param {
 public:
  Param(std::string_view text) : text_(text) {}  // NOLINT: implicit on purpose
  Param(const std::string& text) : text_(text) {}  // NOLINT
  Param(const char* text) : text_(text) {}  // NOLINT
  Param(double value);                      // NOLINT
  Param(std::int64_t value);                // NOLINT
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The rows of one statement, in text form.
class Result {
 public:
  explicit Result(pg_result* result) : result_(result) {}
  ~Result();
  Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  Result& operator=(Result&&) = delete;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  int rows() const;
  // Rows changed by an INSERT, UPDATE or DELETE.
  std::int64_t affected() const;
  std::string text(int row, int column) const;
  double real(int row, int column) const;
  std::int64_t integer(int row, int column) const;
  bool is_null(int row, int column) const;

 private:
  pg_result* result_;
};

class Connection {
 public:
  // Opens a session with a connection string or URL as libpq reads it (multi-host lists and
  // target_session_attrs included; a password from the libpq environment or password file).
  // `connect_timeout` applies unless the string sets its own. The session's statement_timeout is
  // set to `statement_timeout`. ConnectionLost when no server accepts.
  Connection(const std::string& conninfo, std::chrono::milliseconds statement_timeout,
             std::chrono::seconds connect_timeout = std::chrono::seconds(5));
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with its parameters ($1, $2, … in the SQL text).
  Result exec(std::string_view sql, const std::vector<Param>& params = {});
  // Whether the session is still usable (not lost, not inside a failed transaction).
  bool healthy() const;
  // The server's host and port of this session ("host:port"), for logs and tests.
  std::string server() const;

 private:
  friend class Transaction;
  Result run(std::string_view sql, const std::vector<Param>& params, bool committing);
  pg_conn* conn_ = nullptr;
};

// BEGIN at construction (with the given isolation, READ COMMITTED by default); ROLLBACK at
// destruction unless commit() ran. commit() throws CommitUnknown when the session is lost while
// committing.
class Transaction {
 public:
  explicit Transaction(Connection& connection, std::string_view begin = "BEGIN");
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Connection& connection_;
  bool done_ = false;
};

// Whether a connection string or URL carries a password (a "password" key, or a password in the
// user-information part of a URL).
bool has_password(const std::string& conninfo);

}  // namespace tessalin::platform::pg
