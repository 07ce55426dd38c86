// The local connection guide page.

#include "tessalin/web/connection.hpp"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "tessalin/contacts/contacts.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/json.hpp"
#include "tessalin/platform/package.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace fs = platform::fs;
namespace json = platform::json;
using namespace std::string_view_literals;

namespace {

constexpr const char* DESKTOP_INSTALL =
    "Server and MCP are bundled with the app. No separate installation is needed.";
constexpr const char* PROMPT =
    "Search TSL and name one existing project with its source. Do not create or change anything.";
constexpr const char* READY = "Ready to connect";
constexpr const char* NOT_READY = "Dependencies required";
constexpr const char* BAD_DESKTOP_COMMAND =
    "TSL_DESKTOP_COMMAND must be a JSON object with text command and a list of text args";

// A 1x1 transparent PNG: rendering it proves the photo renderer loads and works.
constexpr std::string_view PROBE_PNG =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00"
    "\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0b\x49\x44\x41\x54\x78\x9c\x63"
    "\x60\x00\x02\x00\x00\x05\x00\x01\x7a\x5e\xab\x3f\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42"
    "\x60\x82"sv;

// Plain range tests do not depend on the locale. Bytes of non-ASCII UTF-8 characters fall outside
// them, so a word that has any gets quoted.
bool bare_shell_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
}

// The words a, "b c" and an empty one give: a 'b c' ''. An empty word still shows as a pair of
// quotes, so no argument is lost.
std::string joined_words(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words) {
    if (!line.empty()) line += ' ';
    line += shell_quote(word);
  }
  return line;
}

// The error_code overload makes a missing or unreachable path answer false instead of throwing.
bool regular_file(const std::filesystem::path& path) {
  std::error_code error;
  return !path.empty() && std::filesystem::is_regular_file(path, error);
}

// The desktop application's {command, args}.
LaunchEntry desktop_entry(const std::string& variable) {
  Json parsed;
  try {
    parsed = json::parse(variable);
  } catch (const Failure&) {
    throw InvalidRequest(BAD_DESKTOP_COMMAND);
  }
  // For anything but an object both iterators are mere placeholders. The condition below tests
  // is_object first, so they are not used in that case.
  const auto command = parsed.is_object() ? parsed.find("command") : parsed.end();
  const auto args = parsed.is_object() ? parsed.find("args") : parsed.end();
  if (!parsed.is_object() || command == parsed.end() || !command->is_string() ||
      args == parsed.end() || !args->is_array())
    throw InvalidRequest(BAD_DESKTOP_COMMAND);
  LaunchEntry entry{command->get<std::string>(), {}};
  // An empty args list is accepted; a single element that is not text refuses the whole setting.
  for (const auto& arg : *args) {
    if (!arg.is_string()) throw InvalidRequest(BAD_DESKTOP_COMMAND);
    entry.args.push_back(arg.get<std::string>());
  }
  return entry;
}

// The flag adds the "type" member, which the VSCODE snippet carries and the JSON snippet does not.
Json entry_json(const LaunchEntry& entry, bool stdio_type) {
  Json server = Json::object();
  if (stdio_type) server["type"] = "stdio";
  server["command"] = entry.command;
  server["args"] = entry.args;
  return server;
}

// Where the launcher scripts are: scripts/ of a source tree, or of the installed package folder.
std::filesystem::path scripts_folder(const ConnectionInputs& inputs) {
  return inputs.scripts.empty() ? inputs.installation / "scripts" : inputs.scripts;
}

// A Failure is caught inside the call, so it counts as done and false stays the answer for the
// life of the process. Another kind of exception would leave call_once unfinished, and the next
// request would try again.
bool photos_render() {
  static std::once_flag once;
  static bool works = false;
  std::call_once(once, [] {
    try {
      photo_thumbnail(PROBE_PNG, 128, "cover");
      works = true;
    } catch (const Failure&) {
      works = false;
    }
  });
  return works;
}

// Takes the first match in PATH order. With "bin:/usr/bin" the relative "bin" is skipped and
// /usr/bin/bash is tested.
std::filesystem::path find_shell() {
  const char* path = std::getenv("PATH");
  std::string_view folders = path ? path : "";
  while (!folders.empty()) {
    const std::size_t colon = folders.find(':');
    const std::string_view folder = folders.substr(0, colon);
    // Without a colon the substr above took the whole rest, so the view is emptied to end the
    // loop.
    folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
    if (folder.empty() || folder[0] != '/') continue;  // only absolute folders name a program
    const std::filesystem::path candidate = std::filesystem::path(folder) / "bash";
    if (regular_file(candidate)) return candidate;
  }
  return "/bin/bash";
}

}  // namespace

// One character outside the bare set puts the whole word in quotes. The word it's becomes
// 'it'"'"'s': the quote is closed, a double-quoted single quote follows, and the quoting opens
// again.
std::string shell_quote(std::string_view word) {
  bool bare = !word.empty();
  for (const char c : word) bare = bare && bare_shell_character(c);
  if (bare) return std::string(word);
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'')
      quoted += "'\"'\"'";
    else
      quoted += c;
  }
  quoted += '\'';
  return quoted;
}

// Each input character is looked at once, so the ampersand of an entity written here is not
// escaped again. Bytes of UTF-8 text pass through unchanged.
std::string html_escape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#x27;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

ConnectionInputs connection_inputs() {
  ConnectionInputs inputs;
  const std::filesystem::path package = platform::package::folder();
  inputs.installation = package.parent_path();
  // A launcher script beside the package folder marks a source tree. Otherwise the package's own
  // scripts folder is used, without a test whether it exists.
  inputs.scripts = regular_file(inputs.installation / "scripts" / "mcp_server")
                       ? inputs.installation / "scripts"
                       : package / "scripts";
  inputs.template_file = package / "static" / "connect.html";
  // A variable that is set but empty counts as not set.
  if (const char* desktop = std::getenv("TSL_DESKTOP_COMMAND"); desktop && *desktop)
    inputs.desktop_command = desktop;
  inputs.shell = find_shell();
  inputs.images = photos_render();
  return inputs;
}

// The desktop command's own arguments stay in front: command x with args ["y"] and vault /v gives
// x y --vault /v serve.
LaunchEntry launch_entry(const std::filesystem::path& vault, const ConnectionInputs& inputs) {
  LaunchEntry entry;
  if (inputs.desktop_command) {
    entry = desktop_entry(*inputs.desktop_command);
  } else {
    entry.command = inputs.shell.string();
    entry.args.push_back((scripts_folder(inputs) / "mcp_server").string());
  }
  entry.args.insert(entry.args.end(), {"--vault", vault.string(), "serve"});
  return entry;
}

std::string connection_page(const Store& store) {
  return connection_page(store, connection_inputs());
}

// First collects a value for each placeholder name, all based on one launch entry so that the
// snippets agree, then fills the template.
std::string connection_page(const Store& store, const ConnectionInputs& inputs) {
  // The store's root is absolute with every link resolved, however the vault was named.
  const std::filesystem::path vault = store.root();
  const LaunchEntry entry = launch_entry(vault, inputs);
  const bool desktop = inputs.desktop_command.has_value();
  const std::filesystem::path scripts = scripts_folder(inputs);

  std::vector<std::pair<std::string_view, std::string>> values;
  if (desktop) {
    values.emplace_back("INSTALL", DESKTOP_INSTALL);
  } else if (regular_file(inputs.installation / "Makefile")) {
    values.emplace_back("INSTALL", "cd " + shell_quote(inputs.installation.string()) +
                                       "\nscripts/install-deps\nmake build");
  } else {
    // An installed package: its scripts folder installs what the program needs to run.
    values.emplace_back("INSTALL",
                        "cd " + shell_quote(scripts.parent_path().string()) + "\nscripts/install-deps");
  }
  // The "--" ends the options of codex itself, so --vault goes to the server command.
  std::vector<std::string> codex = {"codex", "mcp", "add", "tessalin", "--", entry.command};
  codex.insert(codex.end(), entry.args.begin(), entry.args.end());
  values.emplace_back("CODEX", joined_words(codex));
  Json common = Json::object();
  common["mcpServers"]["tessalin"] = entry_json(entry, false);
  values.emplace_back("JSON", json::vault(common));
  Json vscode = Json::object();
  vscode["servers"]["tessalin"] = entry_json(entry, true);
  values.emplace_back("VSCODE", json::vault(vscode));
  if (desktop) {
    std::vector<std::string> test = {entry.command};
    // The setting is parsed again because entry already ends in "serve", while the test must run
    // "search" on the same vault.
    const LaunchEntry bare = desktop_entry(*inputs.desktop_command);
    test.insert(test.end(), bare.args.begin(), bare.args.end());
    test.insert(test.end(), {"--vault", vault.string(), "search", ""});
    values.emplace_back("TEST", joined_words(test));
  } else {
    // The check names the vault, so that it tests the vault this page is about, not the default.
    values.emplace_back("TEST", joined_words({inputs.shell.string(),
                                              (scripts / "check_codex_mcp").string(), "--vault",
                                              vault.string()}));
  }
  values.emplace_back("PROMPT", PROMPT);
  // A source installation also needs its launcher script where the entry names it.
  const bool launcher = regular_file(entry.command) &&
                        (desktop || regular_file(scripts / "mcp_server"));
  // A missing launcher or a photo renderer that does not work changes just this text; the commands
  // are still shown.
  values.emplace_back("STATUS", launcher && inputs.images ? READY : NOT_READY);

  // Links are followed here, so the template may be a symbolic link.
  const std::string page = fs::read_file(inputs.template_file, /*no_follow=*/false);
  // One pass over the template: a value that happens to hold "{{NAME}}" stays as it is.
  std::string out;
  out.reserve(page.size() + 4096);
  std::size_t at = 0;
  while (at < page.size()) {
    const std::size_t open = page.find("{{", at);
    if (open == std::string::npos) break;
    out.append(page, at, open - at);
    const std::size_t close = page.find("}}", open + 2);
    bool replaced = false;
    if (close != std::string::npos) {
      // A view into page, valid because page is not changed while the output is built.
      const std::string_view name(page.data() + open + 2, close - open - 2);
      for (const auto& [placeholder, value] : values) {
        if (placeholder != name) continue;
        out += html_escape(value);
        at = close + 2;
        replaced = true;
        break;
      }
    }
    // An unknown name or an opening without a close is copied as text, and the search resumes
    // right behind the two braces. In "{{X {{PROMPT}}" the first try reads the name "X {{PROMPT"
    // and fails, and the second finds PROMPT.
    if (!replaced) {
      out += "{{";
      at = open + 2;
    }
  }
  // Copies what follows the last placeholder. When the template ends with one, at equals the size
  // and nothing is added.
  out.append(page, at, std::string::npos);
  return out;
}

}  // namespace tessalin
