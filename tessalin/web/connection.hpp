#pragma once
// The local connection guide: the page GET "/connect" answers, telling the owner how to connect
// MCP clients to the vault being served. It is made at each request from the template
// "connect.html" of the package's static folder, the actual installation and the vault's resolved
// path: the commands and configuration snippets that start `serve` on exactly this vault, a test
// command, a test prompt and a readiness status.
//
// Every value is HTML-escaped where it is put into the page, and shell words are quoted by the
// POSIX rules, so no path can change the page's markup or a command's words. Placeholders are
// replaced in one pass over the template: text that a value brings in is never read as a
// placeholder.
//
// Threads: the functions keep no state but the once-made answer whether photos can be rendered.
// Failures: NotFound (with the system's text) when the template is missing; InvalidRequest
// "TSL_DESKTOP_COMMAND must be a JSON object with text command and a list of text args" for an
// unusable TSL_DESKTOP_COMMAND. A missing launcher never fails: the page says "Dependencies
// required".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalin {

class Store;

// The shell word of a text: bare when made only of letters, digits and @ % + = : , . / - _;
// otherwise wrapped in single quotes, each single quote written '"'"' (the empty word is '').
std::string shell_quote(std::string_view word);

// The text with & < > " ' written as &amp; &lt; &gt; &quot; &#x27;.
std::string html_escape(std::string_view text);

// What the page is made from. connection_inputs() describes the running program.
struct ConnectionInputs {
  std::filesystem::path installation;  // the folder that contains the package folder
  // The folder of the launcher scripts mcp_server and check_codex_mcp: scripts/ of a source tree
  // or of an installed package folder (empty: installation/scripts).
  std::filesystem::path scripts;
  std::filesystem::path template_file;  // the page template, connect.html
  // TSL_DESKTOP_COMMAND when set and not empty: the program runs inside the desktop application.
  std::optional<std::string> desktop_command;
  // The shell that runs the launcher script of a source installation.
  std::filesystem::path shell;
  bool images = false;  // thumbnails of photos can be rendered
};

// The inputs of the running program: the package folder's parent, the scripts folder, the
// package's static/connect.html, the environment variable, the first "bash" on PATH (else
// /bin/bash), and whether the photo renderer renders (tried once per process).
ConnectionInputs connection_inputs();

// The finished guide page (UTF-8) for the store's vault.
std::string connection_page(const Store& store);
std::string connection_page(const Store& store, const ConnectionInputs& inputs);

// The launch entry {command, args} of an MCP client for a vault, by the rules of the page.
struct LaunchEntry {
  std::string command;
  std::vector<std::string> args;
};
LaunchEntry launch_entry(const std::filesystem::path& vault, const ConnectionInputs& inputs);

}  // namespace tessalin
