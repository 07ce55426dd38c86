#pragma once
// A small RAII layer over SQLite: a connection, prepared statements with bound parameters (SQL
// text never carries a value), and a transaction that rolls back unless committed.
//
// One Database is one connection, used by one thread at a time. Failures of the library throw
// DatabaseError (an IoFailure) with SQLite's text and the database's path (a busy database after the busy time-out
// included).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tessalin::platform::sqlite {

class Database {
 public:
  // Opens the database file for reading and writing, creating it (mode 0600) when missing; a
  // symbolic link at the final name is refused. Waits up to `busy_timeout` for another
  // connection's lock.
  Database(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs statements without parameters or results (schema, pragmas).
  void exec(const char* sql);
  // Rows changed by the last INSERT, UPDATE or DELETE of this connection.
  int changes() const;

  sqlite3* handle() const { return db_; }
  const std::string& path() const { return path_; }
  // Throws IoFailure with the connection's last error.
  [[noreturn]] void fail() const;

 private:
  sqlite3* db_ = nullptr;
  std::string path_;
};

class Statement {
 public:
  Statement(Database& database, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, double value);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);

  // Runs to the next row: true while there is one, false once done.
  bool step();
  // Columns of the current row, numbered from 0. A NULL reads as "" or 0.
  std::string text(int column) const;
  double real(int column) const;
  std::int64_t integer(int column) const;
  bool is_null(int column) const;
  // Ready to run again with new parameters.
  void reset();

 private:
  Database& database_;
  sqlite3_stmt* statement_ = nullptr;
};

// BEGIN IMMEDIATE at construction, so that the write lock is taken before anything is read and a
// read-then-write cannot be overtaken; ROLLBACK at destruction unless commit() ran.
class Transaction {
 public:
  explicit Transaction(Database& database);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  Database& database_;
  bool done_ = false;
};

}  // namespace tessalin::platform::sqlite
