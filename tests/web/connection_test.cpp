/*
 * Checks the page that tells a user how to connect an MCP client, the quoting and escaping behind
 * it, and the script that tries such a connection. The page tests share a fixture that lays out a
 * small installation in a temporary folder, and they compare the output of connection_page with
 * text put together here. One test reads the inputs from the real package and environment,
 * changing TSL_DESKTOP_COMMAND for the whole process and unsetting it at the end. The last tests
 * run the script through a shell against the built program and against one that quits at once.
 */
#include "tessalin/web/connection.hpp"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tessalin/platform/json.hpp"
#include "tessalin/platform/package.hpp"
#include "tessalin/store/store.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

namespace json = platform::json;
using testing::TempDir;

// The same message is expected for a value that does not parse, has the wrong shape or holds the
// wrong types.
constexpr const char* BAD_DESKTOP =
    "TSL_DESKTOP_COMMAND must be a JSON object with text command and a list of text args";
// page_of inserts this text without escaping it, which works only while it has none of the
// characters that html_escape changes.
constexpr const char* PROMPT =
    "Search TSL and name one existing project with its source. Do not create or change anything.";

// Words made only of characters that mean nothing to a shell stay bare, and others go inside
// single quotes. A single quote cannot stand inside those, so it closes the quoted part, adds the
// quote in double quotes and opens a new part: it's becomes 'it'"'"'s'. Letters outside ASCII are
// quoted too.
TEST(ShellQuote, FollowsThePosixRules) {
  struct Case {
    std::string word;
    std::string quoted;
  };
  const std::vector<Case> cases = {
      {"serve", "serve"},
      {"/usr/bin/tessalin", "/usr/bin/tessalin"},
      {"@%+=:,./-_09azAZ", "@%+=:,./-_09azAZ"},
      {"", "''"},
      {"/my vault", "'/my vault'"},
      {"a&b", "'a&b'"},
      {"it's", "'it'\"'\"'s'"},
      {"''", "''\"'\"''\"'\"''"},
      {"$HOME", "'$HOME'"},
      {"a\nb", "'a\nb'"},
      {"کتاب", "'کتاب'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(shell_quote(c.word), c.quoted);
  }
}

TEST(HtmlEscape, EscapesTheFiveCharacters) {
  EXPECT_EQ(html_escape("a & b < c > d \" e ' f"), "a &amp; b &lt; c &gt; d &quot; e &#x27; f");
  // Text that already looks escaped is escaped again, so a value must pass through html_escape
  // exactly once.
  EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
  EXPECT_EQ(html_escape("کتاب {{X}}"), "کتاب {{X}}");
}

// STATUS stands here twice because each occurrence must be filled. The unknown name and the lone
// opening braces must come through unchanged, and the braces must not swallow the STATUS that
// follows them.
constexpr const char* TEMPLATE =
    "<p>{{INSTALL}}</p>\n<pre>{{CODEX}}</pre>\n<pre>{{JSON}}</pre>\n<pre>{{VSCODE}}</pre>\n"
    "<pre>{{TEST}}</pre>\n<p>{{PROMPT}}</p>\n<b>{{STATUS}}</b> {{UNKNOWN}} {{ {{STATUS}}";

// Spells out the filled template by hand, so a change to the text of TEMPLATE needs the same
// change here. The status goes in unescaped because the two statuses in use hold nothing to
// escape.
std::string page_of(const std::string& install, const std::string& codex, const std::string& json,
                    const std::string& vscode, const std::string& test, const std::string& status) {
  return "<p>" + html_escape(install) + "</p>\n<pre>" + html_escape(codex) + "</pre>\n<pre>" +
         html_escape(json) + "</pre>\n<pre>" + html_escape(vscode) + "</pre>\n<pre>" +
         html_escape(test) + "</pre>\n<p>" + PROMPT + "</p>\n<b>" + status +
         "</b> {{UNKNOWN}} {{ " + status;
}

class ConnectionPage : public ::testing::Test {
 protected:
  // Must stay the first member: installation and shell are initialised from it, in order of
  // declaration.
  TempDir dir;
  // An installation folder and a vault folder whose names need quoting and escaping.
  std::filesystem::path installation = dir / "Tools & Co" / "tessalin install";
  std::filesystem::path shell = dir / "bin" / "bash";
  ConnectionInputs inputs;

  // Lays out a setup that counts as ready, with launcher script, shell and photo renderer all
  // present, so that a test can take one of them away. The scripts are only files to be found; the
  // page tests do not run them.
  void SetUp() override {
    std::filesystem::create_directories(installation / "scripts");
    std::filesystem::create_directories(installation / "tessalin" / "static");
    std::filesystem::create_directories(shell.parent_path());
    testing::write_bytes(installation / "scripts" / "mcp_server", "#!/bin/sh\n");
    testing::write_bytes(installation / "Makefile", "run:\n");
    testing::write_bytes(shell, "#!/bin/sh\n");
    testing::write_bytes(installation / "tessalin" / "static" / "connect.html", TEMPLATE);
    inputs.installation = installation;
    inputs.template_file = installation / "tessalin" / "static" / "connect.html";
    inputs.shell = shell;
    inputs.images = true;
  }

  // A store opened with a relative path, from inside `dir`.
  std::unique_ptr<Store> relative_store(const std::string& name) {
    const auto before = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is put back once the store is
    // open. The store must therefore have turned the relative name into an absolute root by then.
    std::filesystem::current_path(dir.path());
    auto store = std::make_unique<Store>(name);
    std::filesystem::current_path(before);
    return store;
  }
};

TEST_F(ConnectionPage, SourceInstallationPathsComeOutQuotedEscapedAndAbsolute) {
  const auto store = relative_store("my vault & <notes>");
  // The system's temporary folder may be reached through a symbolic link, while a path taken from
  // the working directory has its links resolved, so the expected root is made canonical.
  const std::string vault = (std::filesystem::canonical(dir.path()) / "my vault & <notes>").string();
  ASSERT_EQ(store->root().string(), vault);
  const std::string install = installation.string();
  const std::string server = install + "/scripts/mcp_server";

  const std::string page = connection_page(*store, inputs);

  Json entry = Json::object();
  entry["command"] = shell.string();
  // The vault option belongs to the program itself and comes before the serve command. Each
  // argument is its own list element, so the paths need no shell quotes here.
  entry["args"] = Json::array({server, "--vault", vault, "serve"});
  Json vscode_entry = Json::object();
  vscode_entry["type"] = "stdio";
  vscode_entry["command"] = entry["command"];
  vscode_entry["args"] = entry["args"];
  // The installation and vault paths hold spaces and an ampersand and are expected in quotes. The
  // shell path is expected bare, which relies on the temporary folder's own path needing no
  // quotes.
  const std::string expected = page_of(
      "cd '" + install + "'\nscripts/install-deps\nmake build",
      "codex mcp add tessalin -- " + shell.string() + " '" + server + "' --vault '" + vault +
          "' serve",
      json::vault(Json{{"mcpServers", {{"tessalin", entry}}}}),
      json::vault(Json{{"servers", {{"tessalin", vscode_entry}}}}),
      shell.string() + " '" + install + "/scripts/check_codex_mcp' --vault '" + vault + "'",
      "Ready to connect");
  EXPECT_EQ(page, expected);

  // Inside the JSON snippets the paths stand unquoted; the page holds no raw "&" or "<" of them.
  EXPECT_NE(page.find("&quot;" + html_escape(vault) + "&quot;"), std::string::npos);
  EXPECT_EQ(page.find("& <notes>"), std::string::npos);
  EXPECT_NE(page.find("my vault &amp; &lt;notes&gt;"), std::string::npos);
}

TEST_F(ConnectionPage, ValuesAreNeverReadAsPlaceholders) {
  // The vault is named like a placeholder. If filled-in text were scanned again, this name would
  // itself be replaced by the codex command.
  const auto store = relative_store("{{CODEX}}");
  const std::string page = connection_page(*store, inputs);
  const std::string codex = "codex mcp add tessalin -- " + shell.string() + " '" +
                            installation.string() + "/scripts/mcp_server' --vault '" +
                            store->root().string() + "' serve";
  EXPECT_NE(page.find(html_escape(codex)), std::string::npos) << page;
  std::size_t count = 0;
  for (auto at = page.find("codex mcp add"); at != std::string::npos;
       at = page.find("codex mcp add", at + 1))
    ++count;
  // The vault path also appears in the JSON, VSCODE and TEST parts, so a second scan would raise
  // this count above one.
  EXPECT_EQ(count, 1u);
}

TEST_F(ConnectionPage, StatusNeedsTheLauncherAndThePhotoRenderer) {
  const auto store = relative_store("vault");
  struct Case {
    std::string name;
    bool images;
    bool shell_present;
    bool script_present;
    std::string status;
  };
  // The first case is the complete setup, and each of the others removes a single requirement, so
  // a wrong status points to the check that failed.
  const std::vector<Case> cases = {
      {"everything there", true, true, true, "Ready to connect"},
      {"no photo renderer", false, true, true, "Dependencies required"},
      {"no shell", true, false, true, "Dependencies required"},
      {"no launcher script", true, true, false, "Dependencies required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionInputs given = inputs;
    given.images = c.images;
    if (!c.shell_present) given.shell = dir / "no-such-shell";
    if (!c.script_present) given.installation = dir / "empty install";
    // The folder exists but has no scripts in it, so this case tests the missing launcher and not
    // a missing installation folder.
    std::filesystem::create_directories(dir / "empty install");
    const std::string page = connection_page(*store, given);
    EXPECT_NE(page.find("<b>" + c.status + "</b>"), std::string::npos) << page;
  }
}

TEST_F(ConnectionPage, DesktopModeUsesTheApplicationsCommand) {
  const auto store = relative_store("vault");
  const std::string vault = store->root().string();
  const std::string app = (dir / "TSL App" / "tsl").string();
  Json variable = Json::object();
  variable["command"] = app;
  // The apostrophe makes the shell commands and the JSON differ: the commands need the quoted
  // form, while the JSON lists carry the plain word.
  variable["args"] = Json::array({"--bundle", "it's"});
  inputs.desktop_command = json::line(variable);

  Json entry = Json::object();
  entry["command"] = app;
  // The application's own arguments keep their place in front, and the page adds the vault option
  // and serve after them.
  entry["args"] = Json::array({"--bundle", "it's", "--vault", vault, "serve"});
  Json vscode_entry = Json::object();
  vscode_entry["type"] = "stdio";
  vscode_entry["command"] = app;
  vscode_entry["args"] = entry["args"];
  const auto expected = [&](const std::string& status) {
    return page_of(
        "Server and MCP are bundled with the app. No separate installation is needed.",
        "codex mcp add tessalin -- '" + app + "' --bundle 'it'\"'\"'s' --vault " + vault + " serve",
        json::vault(Json{{"mcpServers", {{"tessalin", entry}}}}),
        json::vault(Json{{"servers", {{"tessalin", vscode_entry}}}}),
        "'" + app + "' --bundle 'it'\"'\"'s' --vault " + vault + " search ''", status);
  };
  // The application file does not exist yet. Creating it must change the status and nothing else,
  // so both calls are compared with the whole page.
  EXPECT_EQ(connection_page(*store, inputs), expected("Dependencies required"));
  std::filesystem::create_directories(dir / "TSL App");
  testing::write_bytes(app, "#!/bin/sh\n");
  EXPECT_EQ(connection_page(*store, inputs), expected("Ready to connect"));
}

TEST_F(ConnectionPage, AnUnusableDesktopCommandIsAnInvalidRequest) {
  const auto store = relative_store("vault");
  // The values fail in turn at parsing, at being an object, at having both members, and at the
  // types of the command, the list and the list's elements.
  for (const std::string variable :
       {"not json", "[]", "{}", "{\"command\": \"x\"}", "{\"args\": []}",
        "{\"command\": 1, \"args\": []}", "{\"command\": \"x\", \"args\": \"y\"}",
        "{\"command\": \"x\", \"args\": [1]}"}) {
    SCOPED_TRACE(variable);
    inputs.desktop_command = variable;
    EXPECT_THROW_KIND(connection_page(*store, inputs), InvalidRequest, BAD_DESKTOP);
  }
}

TEST_F(ConnectionPage, AMissingTemplateIsNotFound) {
  const auto store = relative_store("vault");
  inputs.template_file = dir / "nowhere" / "connect.html";
  // The message must name the path that was tried, so it is built from the same input.
  EXPECT_THROW_KIND(connection_page(*store, inputs), NotFound,
                    testing::missing_file(inputs.template_file));
}

TEST(ConnectionInputsOfTheProgram, ComeFromThePackageAndTheEnvironment) {
  const auto package = platform::package::folder();
  ::unsetenv("TSL_DESKTOP_COMMAND");
  // Read after the variable is unset, so a value inherited from the surrounding environment cannot
  // decide the result.
  ConnectionInputs inputs = connection_inputs();
  EXPECT_EQ(inputs.installation, package.parent_path());
  EXPECT_EQ(inputs.template_file, package / "static" / "connect.html");
  EXPECT_FALSE(inputs.desktop_command.has_value());
  EXPECT_TRUE(inputs.shell.is_absolute());
  EXPECT_EQ(inputs.shell.filename(), "bash");
  EXPECT_TRUE(inputs.images) << "the photo renderer built beside the tests does not render";

  ::setenv("TSL_DESKTOP_COMMAND", "", 1);
  EXPECT_FALSE(connection_inputs().desktop_command.has_value());
  ::setenv("TSL_DESKTOP_COMMAND", "{\"command\": \"x\", \"args\": []}", 1);
  // The text arrives here exactly as it was set; its content is judged later, in connection_page.
  EXPECT_EQ(connection_inputs().desktop_command, "{\"command\": \"x\", \"args\": []}");
  ::unsetenv("TSL_DESKTOP_COMMAND");
}

// ---- the connection check script, against a real vault and the built program ----

struct ShellRun {
  // Stays -1 when popen itself fails, which no exit status can equal.
  int status = -1;
  std::string out;
};

// popen hands the command to a shell, so callers must quote the words in it. Reading goes on until
// the output ends, before pclose waits for the exit status.
ShellRun run_shell(const std::string& command) {
  ShellRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
  const int status = ::pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The assignment in front sets TESSALIN_BIN for this one command only. Error output is dropped, so
// the tests compare just the line on standard output.
std::string check_command(const std::string& program, const std::filesystem::path& vault) {
  const std::string script = std::string(TSL_SOURCE_DIR) + "/scripts/check_codex_mcp";
  return "TESSALIN_BIN=" + shell_quote(program) + " bash " + shell_quote(script) + " --vault " +
         shell_quote(vault.string()) + " 2>/dev/null";
}

TEST(CheckCodexMcp, ReportsAWorkingConnectionInOneLine) {
  TempDir dir;
  const auto vault = dir / "a vault & more";
  {
    // The inner block closes this store before the script starts another process on the same
    // vault.
    Store store(vault);
    store.ingest("Project Alpha", "The first project.", "notebook");
  }
  const ShellRun run = run_shell(check_command(TSL_BINARY, vault));
  EXPECT_EQ(run.status, 0);
  // The number of tools is part of the expected line, so adding or removing a tool means updating
  // it here.
  EXPECT_EQ(run.out, "TSL MCP connection works on " + vault.string() +
                         ": 56 tools listed and a search answered\n");
}

TEST(CheckCodexMcp, ReportsAFailedConnectionInOneLine) {
  TempDir dir;
  const auto vault = dir / "vault";
  std::filesystem::create_directories(vault);
  // This program exits at once without a word, which is how a server that dies before its first
  // answer looks to the script.
  const ShellRun run = run_shell(check_command("/bin/false", vault));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "TSL MCP connection failed on " + vault.string() +
                         ": the server ended before answering initialize\n");
}

}  // namespace
}  // namespace tessalin
