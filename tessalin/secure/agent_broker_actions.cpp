// Action profiles: fingerprints and pins, proposing, approving, and running an approved action.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/secure/agent_broker.hpp"
#include "tessalin/secure/agent_broker_internal.hpp"
#include "tessalin/secure/broker_runner.hpp"

namespace tessalin {

namespace {

namespace fs = platform::fs;
namespace text = platform::text;
using Path = std::filesystem::path;

// Raised with the message below by the checks in this unit, while a failed system call goes
// through throw_system_error with the path instead.
constexpr const char* RESOLVED_PATH = "Use an absolute, resolved file path";
constexpr const char* REGULAR_PROGRAM = "Expected a regular executable or program file";
constexpr const char* TITLE_REQUIRED = "Action title required";
constexpr const char* FIXED_ARGUMENTS = "Arguments must be a fixed list of strings";
constexpr const char* ENV_MAP = "Map environment variable names to secure item IDs";
constexpr const char* RESERVED_BINDING = "Invalid or reserved environment binding";
constexpr const char* ABSOLUTE_CWD = "Use an absolute working directory";
constexpr const char* NOT_EXECUTABLE = "Executable is not executable";
constexpr const char* PIN_FILES = "Invalid program-file pins";
constexpr const char* INACTIVE_BINDINGS = "Action bindings need active credential items";
constexpr const char* PROFILE_LIMIT = "Action profile limit reached";
constexpr const char* APPROVE_BOOLEAN = "approve must be boolean";
constexpr const char* UNKNOWN_ACTION = "Unknown action";
// Two texts for a changed file: approve raises this one as InvalidRequest, whereas run raises
// APPROVED_CHANGED as PermissionDenied.
constexpr const char* PROGRAM_CHANGED = "Program changed; propose a fresh action";
constexpr const char* NOT_APPROVED = "Action not approved";
constexpr const char* APPROVED_CHANGED = "Approved program changed";
constexpr const char* TWO_RUNNING = "Two secure commands are already running";
constexpr const char* CREDENTIAL_UNAVAILABLE = "Required credential unavailable";

constexpr std::size_t MAX_TITLE = 250;
constexpr std::size_t MAX_ARGUMENTS = 100;
constexpr std::size_t MAX_ARGUMENT = 2048;
constexpr std::size_t MAX_BINDINGS = 20;
constexpr std::size_t MAX_NAME = 100;
constexpr std::size_t MAX_PIN_FILES = 30;

// SHA-256 of everything an open file holds, read from its start.
std::string _hash(int fd, const Path& path) {
  platform::crypto::Sha256 digest;
  char chunk[65536];
  // pread takes its own offset and leaves the descriptor's position alone, so the descriptor that
  // run hashes and then starts is still at its beginning. A 70000-byte file may arrive as 65536
  // bytes at 0, then 4464 at 65536, then 0 to end the loop; shorter reads work too, since the
  // offset moves by what was got.
  off_t at = 0;
  for (;;) {
    const ssize_t got = ::pread(fd, chunk, sizeof(chunk), at);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw_system_error(errno, path.string());
    if (got == 0) break;
    digest.update(std::string_view(chunk, static_cast<std::size_t>(got)));
    at += got;
  }
  return digest.hex_digest();
}

// Opens a pinned file the way its fingerprint is taken: absolute, no link at its own name,
// regular. Non-blocking, so that a FIFO in its place cannot stall the broker.
fs::Fd _open_pinned(const std::string& path) {
  if (!Path(path).is_absolute() || fs::is_symlink(path)) throw InvalidRequest(RESOLVED_PATH);
  // O_NOFOLLOW repeats the link check inside the open itself, so a link put at this name after the
  // line above fails with ELOOP and gets the same message.
  fs::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) throw InvalidRequest(RESOLVED_PATH);
    throw_system_error(errno, path);
  }
  struct stat info {};
  // Asked of the open descriptor, not the path, so the type belongs to the very file that will be
  // hashed.
  if (::fstat(fd.get(), &info) != 0) throw_system_error(errno, path);
  if (!S_ISREG(info.st_mode)) throw InvalidRequest(REGULAR_PROGRAM);
  return fd;
}

// Pins are compared as whole objects, in _pin_holds and in the duplicate search of propose, so
// adding a key here would make stored pins stop matching.
Json _pin(const std::string& path, const std::string& sha256) {
  Json pin = Json::object();
  pin["path"] = path;
  pin["sha256"] = sha256;
  return pin;
}

// True when the file a pin names still has the pinned content; a file that is gone, unreadable
// or no longer regular has changed.
bool _pin_holds(const Json& pin) {
  // The catch also covers a pin that lacks its path or holds something other than text there: at
  // and get throw, and the pin counts as changed.
  try {
    return fingerprint(pin.at("path").get<std::string>()) == pin;
  } catch (const std::exception&) {
    return false;
  }
}

// The path with every symbolic link resolved, or nothing when it does not exist (in full).
std::optional<std::string> _real(const Path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// What a command argument names as the command will see it: relative ones inside its working
// folder. Empty arguments name nothing.
std::optional<Path> _named_file(const std::string& given, const Path& folder) {
  if (given.empty()) return std::nullopt;
  const Path candidate = Path(given).is_absolute() ? Path(given) : folder / given;
  struct stat info {};
  if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return candidate;
}

// Whether an action still sees what was approved, looked at as its command will: the working
// folder is a directory that resolves to itself; every pin is a path that resolves to itself and
// whose file still has the pinned content; and every argument that names a regular file (now, not
// only at the proposal) resolves to one of the pins. A link on the way that was repointed, or a
// file that appeared where an argument named none, fails.
bool _action_holds(const Json& action) {
  try {
    const std::string& cwd = action.at("cwd").get_ref<const std::string&>();
    struct stat info {};
    if (::stat(cwd.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || _real(cwd) != cwd)
      return false;
    std::set<std::string> pinned;
    for (const auto& pin : action.at("pins")) {
      const std::string& path = pin.at("path").get_ref<const std::string&>();
      if (_real(path) != path || !_pin_holds(pin)) return false;
      pinned.insert(path);
    }
    for (const auto& argument : action.at("argv")) {
      const auto named = _named_file(argument.get_ref<const std::string&>(), cwd);
      if (!named) continue;
      const auto real = _real(*named);
      if (!real || !pinned.contains(*real)) return false;
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Null is not an array and is refused, so propose turns absent pin_files into an empty list first.
// The get_ref calls in propose rely on this check having passed.
bool _texts_within(const Json& list, std::size_t count) {
  return list.is_array() && list.size() <= count &&
         std::all_of(list.begin(), list.end(), [](const Json& entry) { return entry.is_string(); });
}

// The result points into data and holds only while its items are left unmodified; nullptr means no
// match or no item list.
const Json* _find_item(const Json& data, const std::string& id) {
  const auto items = data.find("items");
  if (items == data.end() || !items->is_array()) return nullptr;
  for (const auto& item : *items)
    if (item.value("id", std::string()) == id) return &item;
  return nullptr;
}

}  // namespace

// Checks and hash share one descriptor, so replacing the path midway cannot mix one file's checks
// with another's content.
Json fingerprint(const std::string& path) {
  const fs::Fd fd = _open_pinned(path);
  return _pin(path, _hash(fd.get(), path));
}

// LANG and API_KEY2 pass; Lang, 2KEY and _KEY fail on their characters, LD_PRELOAD on its prefix,
// and PATH because it is listed in BLOCKED_ENV.
bool bindable_name(std::string_view name) {
  if (name.empty() || name.size() > MAX_NAME || name[0] < 'A' || name[0] > 'Z') return false;
  for (const char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  if (name.starts_with("LD_") || name.starts_with("DYLD_")) return false;
  return std::find(BLOCKED_ENV.begin(), BLOCKED_ENV.end(), name) == BLOCKED_ENV.end();
}

Json AgentBroker::propose(const Json& title, const Json& executable, const Json& argv,
                          const Json& cwd, const Json& env, const Json& pin_files) {
  std::lock_guard<std::recursive_mutex> hold(vault._mutex());
  const std::string trimmed = title.is_string() ? text::trim(title.get<std::string>()) : "";
  if (trimmed.empty() || text::length(trimmed) > MAX_TITLE) throw InvalidRequest(TITLE_REQUIRED);

  if (!_texts_within(argv, MAX_ARGUMENTS)) throw InvalidRequest(FIXED_ARGUMENTS);
  for (const auto& argument : argv) {
    const std::string& value = argument.get_ref<const std::string&>();
    if (text::length(value) > MAX_ARGUMENT || value.find('\0') != std::string::npos)
      throw InvalidRequest(FIXED_ARGUMENTS);
  }

  if (!env.is_object() || env.empty() || env.size() > MAX_BINDINGS) throw InvalidRequest(ENV_MAP);
  for (const auto& [name, item] : env.items())
    if (!bindable_name(name) || !item.is_string()) throw InvalidRequest(RESERVED_BINDING);

  struct stat info {};
  if (!cwd.is_string() || !Path(cwd.get<std::string>()).is_absolute() ||
      ::lstat(cwd.get_ref<const std::string&>().c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw InvalidRequest(ABSOLUTE_CWD);
  // Kept with every link on the way resolved: the command runs in the folder the owner approves,
  // whatever a linked parent folder points to later.
  const auto resolved_cwd = _real(cwd.get<std::string>());
  if (!resolved_cwd) throw InvalidRequest(ABSOLUTE_CWD);
  const Path folder(*resolved_cwd);

  if (!executable.is_string()) throw InvalidRequest(REGULAR_PROGRAM);
  const Path program = fs::resolve(executable.get<std::string>());
  if (::stat(program.c_str(), &info) != 0) throw_system_error(errno, executable.get<std::string>());
  if (::faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) != 0)
    throw InvalidRequest(NOT_EXECUTABLE);
  Json pins = Json::array({fingerprint(program.string())});

  const Json extra = pin_files.is_null() ? Json::array() : pin_files;
  if (!_texts_within(extra, MAX_PIN_FILES)) throw InvalidRequest(PIN_FILES);
  // Arguments and pin files that name regular files are pinned by content; other arguments are
  // plain words.
  for (const Json* list : {&argv, &extra}) {
    for (const auto& entry : *list) {
      const auto named = _named_file(entry.get_ref<const std::string&>(), folder);
      if (!named) continue;
      const Json pin = fingerprint(fs::resolve(*named).string());
      if (std::find(pins.begin(), pins.end(), pin) == pins.end()) pins.push_back(pin);
    }
  }

  VaultData loaded = vault._load();
  for (const auto& [name, id] : env.items()) {
    const Json* item = _find_item(loaded.data, id.get<std::string>());
    if (item == nullptr || item->value("kind", std::string()) != "credential" ||
        item->value("archived", true))
      throw InvalidRequest(INACTIVE_BINDINGS);
  }
  if (!loaded.data.contains("actions")) loaded.data["actions"] = Json::array();
  if (loaded.data["actions"].size() >= MAX_ACTIONS) throw InvalidRequest(PROFILE_LIMIT);

  Json action = Json::object();
  action["id"] = _uuid_hex();
  action["title"] = trimmed;
  action["executable"] = program.string();
  action["argv"] = argv;
  action["cwd"] = folder.string();
  action["env"] = env;
  action["pins"] = pins;
  action["approved"] = false;
  const std::string id = action["id"];
  loaded.data["actions"].push_back(std::move(action));
  vault._save(loaded.data, loaded.salt, loaded.revision);
  return Json{{"id", id}, {"status", "pending_human_approval"}};
}

Json AgentBroker::approve(const Json& token, const Json& action_id, const Json& approve) {
  std::lock_guard<std::recursive_mutex> hold(vault._mutex());
  vault._require(token);
  if (!approve.is_boolean()) throw InvalidRequest(APPROVE_BOOLEAN);
  VaultData loaded = vault._load();
  Json* action = nullptr;
  if (action_id.is_string() && loaded.data.contains("actions"))
    for (auto& profile : loaded.data["actions"])
      if (profile.value("id", std::string()) == action_id.get<std::string>()) action = &profile;
  if (action == nullptr) throw InvalidRequest(UNKNOWN_ACTION);
  const bool approved = approve.get<bool>();
  if (approved && !_action_holds(*action)) throw InvalidRequest(PROGRAM_CHANGED);
  (*action)["approved"] = approved;
  vault._save(loaded.data, loaded.salt, loaded.revision);
  // A grant names approved actions only; withdrawing one ends the grant as a whole.
  if (!approved && grant_) revoke();
  return Json{{"approved", approved}};
}

Json AgentBroker::profiles(const Json& token) {
  std::lock_guard<std::recursive_mutex> hold(vault._mutex());
  vault._require(token);
  const VaultData loaded = vault._load();
  Json result = Json::object();
  result["actions"] = _actions_of(loaded.data);
  // status expects the vault's mutex to be held, which it is here.
  result["agent_access"] = status();
  result["audit"] = audit_;
  return result;
}

Json AgentBroker::run(const Json& action_id) {
  std::unique_lock<std::recursive_mutex> hold(vault._mutex());
  const std::string id = _id_of(action_id, "Action outside this grant");
  _check(std::nullopt, false, false, id);

  Command command;
  std::vector<std::string> bound_ids;
  std::vector<std::string> names;
  {
    const VaultData loaded = vault._load();
    const Json* action = _find_action(_actions_of(loaded.data), id);
    if (action == nullptr || !action->value("approved", false))
      throw PermissionDenied(NOT_APPROVED);
    const Json& pins = action->at("pins");
    command.executable = action->at("executable").get<std::string>();
    // The program is opened once: the descriptor whose content is checked is the one started.
    try {
      if (pins.empty() || pins[0].at("path") != command.executable)
        throw InvalidRequest(APPROVED_CHANGED);
      command.program = _open_pinned(command.executable);
      if (_hash(command.program.get(), command.executable) != pins[0].at("sha256"))
        throw InvalidRequest(APPROVED_CHANGED);
    } catch (const std::exception&) {
      throw PermissionDenied(APPROVED_CHANGED);
    }
    if (!_action_holds(*action)) throw PermissionDenied(APPROVED_CHANGED);
    for (const auto& argument : action->at("argv")) command.arguments.push_back(argument);
    command.cwd = action->at("cwd").get<std::string>();
    // The command starts in the folder just checked, entered through this descriptor: opened
    // first, then the path looked at again, so that a link put on the way meanwhile shows.
    command.directory =
        fs::Fd(::open(command.cwd.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat opened {}, named {};
    if (!command.directory || ::fstat(command.directory.get(), &opened) != 0 ||
        _real(command.cwd) != command.cwd || ::stat(command.cwd.c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
      throw PermissionDenied(APPROVED_CHANGED);
    for (const auto& [name, item] : action->at("env").items()) {
      names.push_back(name);
      bound_ids.push_back(item.get<std::string>());
    }
  }

  if (running_.size() >= MAX_RUNNING) throw InvalidRequest(TWO_RUNNING);

  const std::string run_id = _uuid_hex();
  const std::string lease_id = grant_->lease_id;
  // The environment starts from nothing: nothing of this process's own reaches the command. From
  // here on only the start can fail, and it wipes the environment however it ends.
  for (const auto& item : bound_ids) _check(item);
  std::vector<std::optional<SecretText>> secrets = vault._secrets(bound_ids);
  for (const auto& secret : secrets)
    if (!secret) throw PermissionDenied(CREDENTIAL_UNAVAILABLE);
  // Room for every variable first: a vector that grows would leave copies of secrets behind.
  command.environment.reserve(2 + names.size());
  command.environment = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string variable = names[i] + "=" + secrets[i]->value();
    if (names[i] == "LANG") {
      command.environment[1] = std::move(variable);
    } else {
      command.environment.push_back(std::move(variable));
    }
    wipe_secret(variable);  // a short text is copied, not moved
  }
  secrets.clear();
  auto started = std::make_shared<CommandRun>(std::move(command));
  running_[run_id] = started;
  hold.unlock();

  const CommandRun::Outcome outcome = started->wait(options_.run_limit);

  hold.lock();
  running_.erase(run_id);
  std::string status = outcome.timed_out ? "timed_out" : "completed";
  if (!grant_ || grant_->lease_id != lease_id || _now() >= grant_->deadline) status = "revoked";
  Json result = Json::object();
  result["run_id"] = run_id;
  result["action_id"] = id;
  result["status"] = status;
  result["exit_code"] = outcome.exit_code;
  result["output_returned"] = false;
  audit_.push_back(result);
  if (audit_.size() > AUDIT_RUNS) audit_.erase(audit_.begin());
  return result;
}

}  // namespace tessalin
