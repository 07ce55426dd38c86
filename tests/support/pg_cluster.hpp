#pragma once
// A throw-away PostgreSQL server for tests: initdb and pg_ctl (the Debian binaries under
// /usr/lib/postgresql/<version>/bin) on a free loopback port in a temporary folder of its own,
// stopped and removed at the end. Run as root, the server's programs run as the "postgres" user
// (initdb refuses root) and the folder is handed to that user. Authentication is "trust" on
// loopback for the superuser "tessalin"; the socket lives in the folder.

#include <filesystem>
#include <string>
#include <vector>

namespace tessalin::testing {

class PgCluster {
 public:
  // Where initdb lives, or "" when PostgreSQL is not installed.
  static std::string bin_dir();
  // Skip text for tests when bin_dir() is "".
  static constexpr const char* MISSING =
      "PostgreSQL server programs not found (Debian package postgresql; scripts/install-deps)";

  // A new primary: initdb, then started. Throws std::runtime_error with the log on failure.
  PgCluster();
  // A standby streaming from `primary` (pg_basebackup), started and caught up; the primary
  // commits synchronously to it from then on (synchronous_standby_names, synchronous_commit on).
  explicit PgCluster(PgCluster& primary);
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  int port() const { return port_; }
  // "postgresql://tessalin@127.0.0.1:<port>/<database>".
  std::string url(const std::string& database = "postgres") const;
  // Runs SQL through psql as the superuser and returns its unaligned output.
  std::string psql(const std::string& sql, const std::string& database = "postgres") const;
  void create_database(const std::string& name) const;

  // pg_ctl stop -m fast.
  void stop();
  void start();
  // SIGKILL to the postmaster and every process it started; returns once they are gone.
  void kill();
  // pg_ctl promote, waiting until the server accepts writes.
  void promote();
  // Gives the superuser `password` and makes loopback TCP sign-ins check it (scram-sha-256).
  void require_password(const std::string& password);
  const std::filesystem::path& folder() const { return folder_; }

 private:
  void _init_folder();
  void _make_standby(PgCluster& primary);
  // Stops the server if it runs and removes the folder.
  void _discard() noexcept;
  void _write_conf(const std::string& extra);
  void _first_start();
  int _run(const std::vector<std::string>& arguments) const;

  std::filesystem::path folder_;  // data in folder_/"data", log in folder_/"log"
  int port_ = 0;
  bool running_ = false;
};

}  // namespace tessalin::testing
