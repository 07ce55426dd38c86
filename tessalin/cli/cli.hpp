#pragma once
// The command line: one program, whose first positional word chooses the mode.
//
// Usage errors (no or unknown subcommand, a missing required option or positional, a value that is
// not an integer where one is needed) print the usage to standard error and give status 2. A
// failure of the chosen mode prints its message to standard error and gives status 1. In the stdio
// modes nothing but protocol lines is ever written to standard output.

#include <string>

#include "tessalin/platform/json.hpp"

namespace tessalin {

// Runs the command line and returns the exit status.
int run_command_line(int argc, char** argv);

// Reads a password given as JSON on a file descriptor: everything up to its end or the first
// 65,536 characters, whichever comes first, parsed as one JSON value (any type; the account service
// refuses what is not a string). Text that is not JSON throws InvalidRequest.
Json read_password_json(int fd);

// Prompts on the terminal with echo turned off and returns the line typed (without its line end).
// Without a terminal it reads one line from standard input.
std::string prompt_password(const std::string& prompt);

struct RemoteLoginOptions {
  std::string server;
  std::string token_file;
  std::string username;
  bool readonly = false;
  bool password_stdin = false;
};

// `remote-login`: reads the password, signs in to the server, has it issue an MCP token (read-only
// when asked), writes {"server", "token"} privately to the token file and signs the session out,
// also when a step after the sign-in failed (a failure to sign out is reported after the first
// failure). A refused sign-in prints "Sign in failed." to standard error and gives status 1; the
// token is never printed. Failures before the sign-in (password input, origin, transport) throw.
int remote_login(const RemoteLoginOptions& options);

}  // namespace tessalin
