// The libpq connection, result and transaction wrappers.
#include "tessalin/platform/pg.hpp"

#include <libpq-fe.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tessalin::platform::pg {

namespace {

// The server's message without its trailing line break.
std::string message_of(pg_conn* conn, pg_result* result) {
  const char* text = result ? PQresultErrorMessage(result) : nullptr;
  // A null result means libpq could not even allocate one, so the text comes from the connection.
  // With neither result nor connection, memory ran out.
  if (!text || !*text) text = conn ? PQerrorMessage(conn) : "out of memory";
  std::string message = text;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
    message.pop_back();
  if (message.empty()) message = "database connection lost";
  return message;
}

// SQLSTATE classes that mean the session is gone: 08 (connection exception), 57P01..57P03
// (administrator or crash shutdown, cannot connect now).
bool lost_state(const char* state) {
  // The state is null when libpq itself raised the error or returned no result. run() then judges
  // by the connection's status alone.
  if (!state) return false;
  // Class 08 is matched by prefix, the 57P codes in full, so a statement timeout (57014) does not
  // count as a lost session.
  return std::strncmp(state, "08", 2) == 0 || std::strcmp(state, "57P01") == 0 ||
         std::strcmp(state, "57P02") == 0 || std::strcmp(state, "57P03") == 0;
}

}  // namespace

Param::Param(double value) {
  char buffer[40];
  // Seventeen significant digits read back to the same double. The longest form, such as
  // "-2.2250738585072014e-308", takes 24 characters and fits the buffer.
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  text_ = buffer;
}

Param::Param(std::int64_t value) : text_(std::to_string(value)) {}

Result::~Result() { PQclear(result_); }

int Result::rows() const { return PQntuples(result_); }

std::int64_t Result::affected() const {
  const char* text = PQcmdTuples(result_);
  // Commands that report no row count, such as CREATE TABLE, give an empty string and so 0.
  return text && *text ? std::strtoll(text, nullptr, 10) : 0;
}

std::string Result::text(int row, int column) const {
  // A NULL value gives an empty string here and 0 in real() and integer(). Only is_null() tells
  // them apart.
  return std::string(PQgetvalue(result_, row, column),
                     static_cast<std::size_t>(PQgetlength(result_, row, column)));
}

double Result::real(int row, int column) const {
  return std::strtod(PQgetvalue(result_, row, column), nullptr);
}

std::int64_t Result::integer(int row, int column) const {
  return std::strtoll(PQgetvalue(result_, row, column), nullptr, 10);
}

bool Result::is_null(int row, int column) const {
  return PQgetisnull(result_, row, column) != 0;
}

Connection::Connection(const std::string& conninfo, std::chrono::milliseconds statement_timeout,
                       std::chrono::seconds connect_timeout) {
  // Later keywords win, so the string's own connect_timeout overrides the default given first.
  const std::string timeout = std::to_string(connect_timeout.count());
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "tessalin", conninfo.c_str(), nullptr};
  // The final 1 makes libpq expand dbname as a whole connection string or URI.
  conn_ = PQconnectdbParams(keys, values, 1);
  if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
    // Copied before PQfinish, which frees the connection's message. A throwing constructor never
    // runs the destructor, so the connection is closed here.
    const std::string message = message_of(conn_, nullptr);
    PQfinish(conn_);
    conn_ = nullptr;
    throw ConnectionLost(message);
  }
  // The server's notices (a table that already exists, …) are not for the user's terminal.
  PQsetNoticeProcessor(conn_, [](void*, const char*) {}, nullptr);
  // SET takes no bound parameters, hence set_config. The false makes the setting last for the
  // session, not just one transaction.
  exec("SELECT set_config('statement_timeout', $1, false)",
       {std::to_string(statement_timeout.count())});
}

Connection::~Connection() { PQfinish(conn_); }

// Every statement passes through here, and failures become exception types. `committing` only
// changes what a lost session throws.
Result Connection::run(std::string_view sql, const std::vector<Param>& params, bool committing) {
  if (!conn_) throw ConnectionLost("database connection lost");
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& param : params) values.push_back(param.text().c_str());
  const std::string text(sql);
  // Null types let the server infer them, and the last 0 asks for text results, which real() and
  // integer() parse.
  pg_result* raw = PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr,
                                values.data(), nullptr, nullptr, 0);
  const ExecStatusType status = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return Result(raw);
  const std::string message = message_of(conn_, raw);
  // This points into `raw`, so it must be used before PQclear.
  const char* state = raw ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
  const bool lost = PQstatus(conn_) != CONNECTION_OK || lost_state(state);
  // 40001 is a serialization failure and 40P01 a deadlock.
  const bool conflict =
      state && (std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0);
  PQclear(raw);
  // The server may have committed before the session broke, so the outcome is unknown.
  if (lost && committing) throw CommitUnknown(message);
  if (lost) throw ConnectionLost(message);
  if (conflict) throw Conflict(message);
  throw DatabaseError(message);
}

Result Connection::exec(std::string_view sql, const std::vector<Param>& params) {
  return run(sql, params, false);
}

bool Connection::healthy() const {
  // Uses libpq's local state without asking the server. An open or failed transaction counts as
  // unhealthy.
  return conn_ && PQstatus(conn_) == CONNECTION_OK && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

std::string Connection::server() const {
  if (!conn_) return "";
  return std::string(PQhost(conn_)) + ":" + PQport(conn_);
}

Transaction::Transaction(Connection& connection, std::string_view begin)
    : connection_(connection) {
  connection_.exec(begin);
}

Transaction::~Transaction() {
  if (done_) return;
  try {
    if (PQstatus(connection_.conn_) == CONNECTION_OK) connection_.exec("ROLLBACK");
  } catch (...) {
  }
}

void Transaction::commit() {
  // Set before sending, so that a failing COMMIT is not followed by a ROLLBACK from the
  // destructor.
  done_ = true;
  connection_.run("COMMIT", {}, true);
}

bool has_password(const std::string& conninfo) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (!options) {
    PQfreemem(error);
    return false;
  }
  bool found = false;
  // The array ends at a null keyword. An empty "password=" counts as none.
  for (PQconninfoOption* option = options; option->keyword; ++option)
    if (std::strcmp(option->keyword, "password") == 0 && option->val && *option->val) found = true;
  PQconninfoFree(options);
  return found;
}

}  // namespace tessalin::platform::pg
