#pragma once
// The command-line modes that administer a central server's data root without a running server:
// `server-user` and `migrate-user`. Each opens the tenant registry, runs its one operation,
// writes the result as one line of JSON (non-ASCII as itself) to standard output and closes the
// registry (every tenant's credential vault locked) whether or not the operation failed. Failures
// are thrown for the caller to report. `registry` is the --registry value: a postgresql:// URL, or
// empty for the SQLite file in the data root.

#include <string>

namespace tessalin {

// Creates one user; the password comes from standard input as one JSON value when
// `password_stdin`, else from the prompt "Server account password: ".
int run_server_user(const std::string& data_root, const std::string& registry,
                    const std::string& username, bool password_stdin);

// Imports a local vault as a new user.
int run_migrate_user(const std::string& source, const std::string& data_root,
                     const std::string& registry, bool include_references);

}  // namespace tessalin
