/*
 * Turns a command line into one run of one mode. run_command_line binds every option to a shared
 * Options, lets CLI11 fill it, then finds the subcommand that was given and runs its function
 * inside guarded, which makes a thrown failure a message on standard error and status 1. Usage
 * errors end earlier, with status 2. The modes that work on the local vault open a Store of their
 * own; the server, client and remote modes pass the parsed values to functions of other modules.
 * Passwords come as JSON from a descriptor or from the terminal with echo off.
 */
#include "tessalin/cli/cli.hpp"
#include "tessalin/desktop/remote_serve.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "tessalin/accounts/accounts.hpp"
#include "tessalin/central/server.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/cli/cli_central.hpp"
#include "tessalin/cli/mcp_stdio.hpp"
#include "tessalin/desktop/client.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/memory.hpp"
#include "tessalin/platform/package.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"
#include "tessalin/web/web_server.hpp"

namespace tessalin {

namespace {

// Bounds the whole JSON text in code points, quotes and escapes included. A password of 65,534
// plain letters just fits with its two quotes; one letter more loses the closing quote and is
// refused as not JSON.
constexpr std::size_t MAX_PASSWORD_CHARACTERS = 65536;

// Written by hand for usage errors, so a subcommand added in run_command_line must be added to
// this list too.
const char* const USAGE =
    "usage: tessalin [-h] [--vault VAULT]\n"
    "                {serve,create-account,web,server,server-user,migrate-user,client,"
    "remote-serve,remote-login,search,read,ingest} ...\n";

// Filled through references that CLI11 holds to the members, so the object must live until parsing
// is done. Several subcommands bind the same member, username for example; that works because
// exactly one subcommand is accepted per run.
struct Options {
  std::string vault;
  std::string username;
  bool password_stdin = false;
  int port = 0;
  // host starts at the loopback address, so the central server is bound to another one only when
  // --host names it.
  std::string data_root, host = "127.0.0.1", public_origin, source, server, cache, token_file;
  std::string registry;  // empty: the SQLite file in the data root
  std::size_t max_tenants_cached = DEFAULT_MAX_TENANTS_CACHED;
  bool allow_registration = false, include_references = false, readonly = false;
  std::string query, identifier, file;
};

const char* const REGISTRY_HELP =
    "Account registry: a postgresql:// URL (password from PGPASSFILE or PGPASSWORD); default "
    "the SQLite file in the data root";

void print_json(const Json& value) {
  std::string out = platform::json::vault(value);
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// Gives back 1 so that a mode can end with "return fail(...)". The message is an argument and not
// the format, so a percent sign in it prints as it stands.
int fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

int run_search(const Options& options) {
  Store store(options.vault);
  // The query argument is optional on the command line; left out, it arrives here as an empty
  // string.
  print_json(store.search(options.query, 10));
  return 0;
}

int run_read(const Options& options) {
  Store store(options.vault);
  print_json(store.read(options.identifier));
  return 0;
}

// Standard output carries protocol lines only; every diagnostic goes to standard error.
int run_serve(const Options& options) {
  Store store(options.vault);
  // A person who started it by hand learns what it waits for; an MCP client, whose standard
  // input is a pipe, gets nothing it did not ask for.
  if (::isatty(STDIN_FILENO)) {
    const std::string banner = "TSL MCP server on the vault " + store.root().string() +
                               ": waiting for an MCP client on standard input (Ctrl-D ends; "
                               "MCP clients start it themselves, see the README)\n";
    std::fwrite(banner.data(), 1, banner.size(), stderr);
    std::fflush(stderr);
  }
  // Buffered streams of their own instead of the character-at-a-time stdio ones; a client that
  // goes away ends the loop through a failed write rather than a signal.
  std::ios_base::sync_with_stdio(false);
  ::signal(SIGPIPE, SIG_IGN);
  // After sync_with_stdio(false) std::cout has a buffer of its own, so nothing in this mode may
  // print through stdio's stdout: the two outputs could mix out of order.
  serve(store, std::cin, std::cout);
  // With SIGPIPE ignored, a departed reader shows only as a failed stream. This check tells that
  // end, status 1, from the plain end of input, status 0.
  if (!std::cout) return fail("Standard output was closed");
  return 0;
}

// The named arguments of ingest that an ingest file may carry.
constexpr std::array<const char*, 14> INGEST_ARGUMENTS = {
    "title",      "body",       "source", "kind",     "tags",      "links", "certainty",
    "collection", "properties", "status", "evidence", "relations", "actor", "contact"};
// A generous bound on the file read: far above any real record, far below a mistake.
constexpr std::size_t MAX_INGEST_FILE = 20 * 1024 * 1024;

// Each check relies on the one before: valid UTF-8, then JSON, then an object, then no unknown
// member, then the three required ones. Nothing is ingested until all have passed. The types of
// the members are not checked here; the values go on as JSON.
int run_ingest(const Options& options) {
  Store store(options.vault);
  // A symbolic link is followed here, since the path is the one the caller typed.
  std::string content = platform::fs::read_file(options.file, /*no_follow=*/false, MAX_INGEST_FILE);
  if (!platform::text::valid_utf8(content))
    throw InvalidRequest("Ingest file is not valid UTF-8 text");
  Json input = platform::json::parse(content);
  if (!input.is_object()) throw TypeFailure("Ingest file must hold a JSON object");
  // Without this check a misspelt optional member would be dropped silently: "tag" instead of
  // "tags" would store the record with the default null for its tags.
  for (const auto& item : input.items()) {
    const std::string& key = item.key();
    if (std::find_if(INGEST_ARGUMENTS.begin(), INGEST_ARGUMENTS.end(),
                     [&](const char* name) { return key == name; }) == INGEST_ARGUMENTS.end())
      throw TypeFailure("Unexpected ingest argument: " + key);
  }
  // Only presence counts: a "title" that is null passes this loop and goes on to the store.
  for (const char* required : {"title", "body", "source"}) {
    if (!input.contains(required))
      throw TypeFailure(std::string("Ingest file lacks required member: ") + required);
  }
  // The fallback stands in for an absent member only. No "kind" gives "research", while "kind":
  // null passes null on. The result is a copy, so a fallback built just for the call is no
  // problem.
  auto given = [&](const char* name, const Json& fallback) {
    auto found = input.find(name);
    return found == input.end() ? fallback : *found;
  };
  // The arguments go by position, so their order matters and the names do not help. A name added
  // to INGEST_ARGUMENTS must be passed here as well, or it would be accepted and then ignored.
  // Indexing input directly relies on the loop above, because operator[] would insert a null for
  // an absent member.
  print_json(store.ingest(input["title"], input["body"], input["source"], given("kind", "research"),
                          given("tags", nullptr), given("links", nullptr),
                          given("certainty", "reported"), given("collection", nullptr),
                          given("properties", nullptr), given("status", "active"),
                          given("evidence", nullptr), given("relations", nullptr),
                          given("actor", "local"), given("contact", nullptr)));
  return 0;
}

int run_web(const Options& options) {
  // The web server may hold an unlocked credential vault: nobody may look into it from its
  // first moment on, long before the first unlock.
  platform::memory::keep_secrets_out_of_reach();
  Store store(options.vault);
  // The cast loses nothing because the parser has limited the port to 0 to 65535; without that
  // limit 65536 would become 0, which asks for a free port.
  return run(store, static_cast<unsigned short>(options.port));
}

// The public origin: --public-origin, else TSL_PUBLIC_ORIGIN, else none (the server then uses its
// loopback address and bound port). An empty value counts as none.
std::optional<std::string> public_origin(const Options& options) {
  if (!options.public_origin.empty()) return options.public_origin;
  const char* given = std::getenv("TSL_PUBLIC_ORIGIN");
  if (given != nullptr && *given != '\0') return std::string(given);
  return std::nullopt;
}

// The port comes as its own argument because options.port belongs to the web mode and holds that
// mode's default.
int run_server(const Options& options, int port) {
  return run_central(options.data_root, static_cast<unsigned short>(port), options.host,
                     public_origin(options), options.allow_registration, options.registry,
                     options.max_tenants_cached);
}

int run_create_account(const Options& options) {
  // Opened before any prompt, so a failure to open the vault ends the mode before a password is
  // typed.
  Store store(options.vault);
  Json password;
  if (options.password_stdin) {
    // This may be any JSON value, not only a string; it is handed to bootstrap_owner as it was
    // parsed.
    password = read_password_json(STDIN_FILENO);
  } else {
    std::string first = prompt_password("Password: ");
    std::string second = prompt_password("Confirm password: ");
    // Echo is off, so a typing slip would go unseen; a mismatch ends the mode before the account
    // service is created.
    if (first != second) return fail("Passwords do not match.");
    password = first;
  }
  Accounts accounts(store);
  Json owner = accounts.bootstrap_owner(options.username, password);
  std::string line = "Local owner account created: " + owner["username"].get<std::string>() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// Runs one mode and turns its failures into a message and status 1.
template <typename Mode>
int guarded(Mode mode) {
  // A status the mode returns passes through unchanged; only a throw becomes 1 here. The mode's
  // own objects, its Store among them, are destroyed before the message is printed.
  try {
    return mode();
  } catch (const Failure& failure) {
    return fail(failure.what());
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

}  // namespace

// Reads until end of input or the character limit, then parses everything taken as one JSON text.
// The quotes are therefore needed: "abc" in quotes is the password abc, a bare abc is refused.
// JSON can also carry a line feed inside a password, as an escape.
Json read_password_json(int fd) {
  std::string input;
  std::size_t characters = 0;
  char buffer[4096];
  // Count code points as they arrive so that no more than the allowed characters are taken.
  while (characters < MAX_PASSWORD_CHARACTERS) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no end of input, so the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_system_error(errno, "<stdin>");
    if (n == 0) break;
    for (ssize_t i = 0; i < n && characters < MAX_PASSWORD_CHARACTERS; ++i) {
      auto byte = static_cast<unsigned char>(buffer[i]);
      // Continuation bytes have the form 10xxxxxx and do not count. For é, the bytes C3 A9, C3
      // adds one and A9 adds none, as A9 & C0 is 80.
      if ((byte & 0xC0) != 0x80) {
        ++characters;
      }
      input.push_back(buffer[i]);
      // Keep the continuation bytes of the last character taken.
      while (characters == MAX_PASSWORD_CHARACTERS && i + 1 < n &&
             (static_cast<unsigned char>(buffer[i + 1]) & 0xC0) == 0x80)
        input.push_back(buffer[++i]);
    }
  }
  // The parser's own message is replaced by a fixed one, so nothing it may say about the input is
  // shown.
  try {
    return platform::json::parse(input);
  } catch (const InvalidRequest&) {
    throw InvalidRequest("Password input must be JSON");
  }
}

// Talks to the controlling terminal itself, so the prompt works while standard input or output is
// redirected; without a terminal it reads standard input and prompts on standard error. Returns
// the line without its line feed. End of input or a read error also ends the line, giving what was
// read so far, possibly nothing.
std::string prompt_password(const std::string& prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  int in = fd >= 0 ? fd : STDIN_FILENO;
  int out = fd >= 0 ? fd : STDERR_FILENO;
  if (::write(out, prompt.data(), prompt.size()) < 0) {
    // Nothing useful to do: the prompt is a courtesy.
  }
  termios saved{};
  // Fails when the input is not a terminal, a pipe for example; then no setting is changed and
  // none is put back.
  bool restore = tcgetattr(in, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    // Only echo is switched off. Line mode stays as it was, so the terminal still handles
    // backspace before the line is delivered.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed before the prompt, so stray earlier keys do not become
    // part of the password.
    tcsetattr(in, TCSAFLUSH, &quiet);
  }
  std::string line;
  char c;
  while (true) {
    // One byte at a time, so nothing after the line feed is consumed: with two lines piped in, the
    // second call still finds the confirmation.
    ssize_t n = ::read(in, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // The count is tested first because c holds no new byte when the read gave none.
    if (n <= 0 || c == '\n') break;
    line.push_back(c);
  }
  if (restore) {
    tcsetattr(in, TCSAFLUSH, &saved);
    // The Enter key was not echoed either, so the cursor still stands behind the prompt.
    if (::write(out, "\n", 1) < 0) {
    }
  }
  if (fd >= 0) ::close(fd);
  // A line ending in CR LF would otherwise leave the CR in the password; one CR is dropped.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Returns the exit status of the process: 0 for success or help, 2 for a usage error, otherwise
// what the mode gives. Parsing only fills variables; no mode starts until all of it has succeeded.
int run_command_line(int argc, char** argv) {
  CLI::App app{"Portable shared memory", "tessalin"};
  app.require_subcommand(1);
  Options options;
  options.vault = platform::package::default_vault().string();
  app.add_option("--vault", options.vault, "Vault root used by the local modes")
      ->capture_default_str();

  auto* serve = app.add_subcommand("serve", "MCP server on standard input/output over the vault");
  auto* create_account =
      app.add_subcommand("create-account", "Create the vault's single local owner account");
  create_account->add_option("username", options.username, "User name")->required();
  create_account->add_flag("--password-stdin", options.password_stdin,
                           "Read a JSON password string from stdin for native setup");
  auto* web = app.add_subcommand("web", "Loopback web interface over the vault");
  // Must precede the binding below: capture_default_str takes the default shown in the help from
  // the variable's value at that moment, and Options starts port at 0.
  options.port = 8765;
  web->add_option("--port", options.port, "Port on 127.0.0.1 (0 chooses one)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));

  auto* server = app.add_subcommand("server", "Central multi-tenant server");
  // A variable of its own, since web, server and client have different default ports: 8765, 8080
  // and 0.
  int server_port = 8080;
  server->add_option("--data-root", options.data_root, "Data root")->required();
  server->add_option("--host", options.host, "Address to bind")->capture_default_str();
  server->add_option("--port", server_port, "Port (0 chooses one)")
      ->capture_default_str()
      ->check(CLI::Range(0, 65535));
  server->add_option("--public-origin", options.public_origin, "Public origin of the server");
  server->add_flag("--allow-registration", options.allow_registration, "Allow self-registration");
  server->add_option("--registry", options.registry, REGISTRY_HELP);
  server->add_option("--max-tenants-cached", options.max_tenants_cached,
                     "Tenant contexts kept ready at most; the user idle longest is let go first")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000));

  auto* server_user = app.add_subcommand("server-user", "Create one user of the central server");
  server_user->add_option("username", options.username, "User name")->required();
  server_user->add_option("--data-root", options.data_root, "Data root")->required();
  server_user->add_option("--registry", options.registry, REGISTRY_HELP);
  server_user->add_flag("--password-stdin", options.password_stdin,
                        "Read a JSON password string from stdin for native setup");

  auto* migrate_user =
      app.add_subcommand("migrate-user", "Import a local vault as a new central server user");
  migrate_user->add_option("--source", options.source, "Local vault to import")->required();
  migrate_user->add_option("--data-root", options.data_root, "Data root")->required();
  migrate_user->add_option("--registry", options.registry, REGISTRY_HELP);
  migrate_user->add_flag("--include-references", options.include_references,
                         "Copy referenced attachment files too");

  auto* client = app.add_subcommand("client", "Desktop client host for a central server");
  int client_port = 0;
  client->add_option("--server", options.server, "Central server origin")->required();
  client->add_option("--cache", options.cache, "Local cache folder")->required();
  client->add_option("--port", client_port, "Port on 127.0.0.1 (0 chooses one)")
      ->capture_default_str();

  auto* remote_serve = app.add_subcommand(
      "remote-serve", "MCP on standard input/output bridged to a central server");
  remote_serve->add_option("--server", options.server, "Central server origin")->required();
  remote_serve->add_option("--token-file", options.token_file, "MCP token file")->required();
  remote_serve->add_option("--cache", options.cache, "Local cache folder")->required();

  auto* remote_login =
      app.add_subcommand("remote-login", "Sign in to a central server once and store an MCP token");
  remote_login->add_option("--server", options.server, "Central server origin")->required();
  remote_login->add_option("--token-file", options.token_file, "MCP token file")->required();
  remote_login->add_option("--username", options.username, "User name")->required();
  remote_login->add_flag("--readonly", options.readonly, "Ask for a read-only token");
  remote_login->add_flag("--password-stdin", options.password_stdin,
                         "Read a JSON password string from stdin for native setup");

  auto* search = app.add_subcommand("search", "One local search; prints the result");
  search->add_option("query", options.query, "Search text (empty lists the first records)");
  auto* read = app.add_subcommand("read", "Read one record; prints it");
  read->add_option("identifier", options.identifier, "Record identifier")->required();
  auto* ingest = app.add_subcommand("ingest", "Ingest one record described by a JSON file");
  ingest
      ->add_option("file", options.file,
                   "JSON with title, body, source and optional kind/tags/links/certainty")
      ->required();

  // The two help exceptions derive from ParseError, so they must be caught before it; in the other
  // order a request for help would be reported as a usage error with status 2.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& help) {
    return app.exit(help);
  } catch (const CLI::CallForAllHelp& help) {
    return app.exit(help);
  } catch (const CLI::ParseError& error) {
    std::cerr << USAGE << "tessalin: error: " << error.what() << "\n";
    return 2;
  }

  // The modes run outside the try block above, so their failures are handled by guarded and are
  // not taken for usage errors.
  if (search->parsed()) return guarded([&] { return run_search(options); });
  if (read->parsed()) return guarded([&] { return run_read(options); });
  if (ingest->parsed()) return guarded([&] { return run_ingest(options); });
  if (serve->parsed()) return guarded([&] { return run_serve(options); });
  if (create_account->parsed()) return guarded([&] { return run_create_account(options); });
  if (web->parsed()) return guarded([&] { return run_web(options); });
  if (server->parsed()) return guarded([&] { return run_server(options, server_port); });
  if (server_user->parsed())
    return guarded([&] {
      return run_server_user(options.data_root, options.registry, options.username,
                             options.password_stdin);
    });
  if (migrate_user->parsed())
    return guarded([&] {
      return run_migrate_user(options.source, options.data_root, options.registry,
                              options.include_references);
    });
  if (client->parsed())
    return guarded([&] {
      // The client's --port has no range check in the parser, so the check is made here, before
      // the cast. A port of 70000 thus ends with "Invalid port" and status 1, where web and server
      // print the usage and return 2.
      if (client_port < 0 || client_port > 65535) throw InvalidRequest("Invalid port");
      return run_client(options.server, options.cache, static_cast<unsigned short>(client_port));
    });
  if (remote_serve->parsed())
    return guarded([&] { return serve_remote(options.server, options.token_file, options.cache); });
  if (remote_login->parsed())
    return guarded([&] {
      // The name is qualified because the local subcommand pointer remote_login hides the
      // function.
      return tessalin::remote_login({options.server, options.token_file, options.username, options.readonly,
                           options.password_stdin});
    });
  // A run without a subcommand does not get this far, since parsing already refuses it. A
  // subcommand added above without a branch here would end at this point.
  std::cerr << USAGE;
  return 2;
}

}  // namespace tessalin
