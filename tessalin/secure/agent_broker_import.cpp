// Importing a credential from an allowlisted source file, and the helpers the broker's files share.

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/secure/agent_broker.hpp"
#include "tessalin/secure/agent_broker_internal.hpp"

namespace tessalin {

namespace {

namespace fs = platform::fs;
namespace text = platform::text;

// Takes one credential out of a file on disk and stores it in the vault, answering with the item's
// ID and revision but not the value. import_file matches the resolved path against the grant,
// reads the file within a size bound, has _import_value extract the value by format, then creates
// or updates an item and adds its ID to the grant. The whole import runs under the vault's mutex.
// The helpers between them turn loosely typed JSON arguments into checked values.
constexpr const char* SOURCE_OUTSIDE = "Import source outside this grant";
constexpr const char* REGULAR_SOURCE = "Expected a regular source file";
constexpr const char* SOURCE_TOO_LARGE = "Source exceeds 64 KiB";
constexpr const char* SOURCE_NOT_UTF8 = "Source must be UTF-8 text";
constexpr const char* SOURCE_NOT_JSON = "Source is not valid JSON";
constexpr const char* EXACT_KEY = "Provide an exact environment key";
constexpr const char* ONE_KEY = "Expected one matching source key";
constexpr const char* UNSUPPORTED_FORMAT = "Unsupported import format";
constexpr const char* TEXT_CREDENTIAL = "Source key must contain a nonempty text credential";
constexpr const char* CREDENTIAL_DESTINATION = "Import destination must be a credential";

// Bounds the extracted value, while MAX_SOURCE_BYTES bounds the whole file. A text file of 65000
// ASCII characters can therefore pass the file limit and still be refused here.
constexpr std::size_t MAX_SECRET = 64000;

// A digit may follow but not lead: DB_2 passes, while 2DB, A-B and the empty key fail.
bool _environment_key(const std::string& key) {
  if (key.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  return letter(key[0]) && std::all_of(key.begin() + 1, key.end(), [&](char c) {
           return letter(c) || (c >= '0' && c <= '9');
         });
}

// The value of the one line that assigns `key`: "export " allowed before the name, a double-quoted
// value read as a JSON string, a single-quoted one taken between its quotes, and an unquoted one
// cut before a " #" comment.
std::string _env_value(std::string_view source, const std::string& key) {
  // Every match is collected instead of stopping at the first, so that a key assigned twice is
  // refused rather than settled by line order.
  std::vector<std::string> found;
  for (const std::string_view raw : text::lines(source)) {
    std::string line = text::trim(raw);
    if (line.starts_with("export ")) line = text::trim(std::string_view(line).substr(7));
    // Only the first '=' splits the line, so A=b=c yields b=c. A commented-out #A=1 has the name
    // #A and does not match A.
    const auto equals = line.find('=');
    if (equals != std::string::npos && text::trim(std::string_view(line).substr(0, equals)) == key)
      found.push_back(text::trim(std::string_view(line).substr(equals + 1)));
    wipe_secret(line);
  }
  if (found.size() != 1) {
    for (auto& value : found) wipe_secret(value);
    throw InvalidRequest(ONE_KEY);
  }
  std::string value = std::move(found[0]);
  // Quotes are settled before comments, so '#' survives inside them: 'a #b' gives a #b, while the
  // same text unquoted gives a.
  if (value.starts_with('"')) {
    Json decoded;
    try {
      decoded = platform::json::parse(value);
    } catch (const Failure&) {
      wipe_secret(value);
      throw InvalidRequest(TEXT_CREDENTIAL);
    }
    wipe_secret(value);
    if (!decoded.is_string()) {
      wipe_secret(decoded);
      throw InvalidRequest(TEXT_CREDENTIAL);
    }
    value = decoded.get<std::string>();
    wipe_secret(decoded);
  } else if (value.starts_with('\'') && value.ends_with('\'')) {
    // A lone quote matches both the start and the end test. The size check keeps size() - 2 from
    // wrapping and yields an empty value, which _import_value refuses.
    value = value.size() >= 2 ? value.substr(1, value.size() - 2) : std::string();
  } else if (const auto comment = value.find(" #"); comment != std::string::npos) {
    // The space is part of the marker: abc#1 stays whole, abc #1 becomes abc.
    value = text::trim(std::string_view(value).substr(0, comment));
  }
  return value;
}

}  // namespace

// Returns a copy. A member that is present but null comes back as null, not as the fallback.
Json _member(const Json& arguments, const char* name, const Json& fallback) {
  if (!arguments.is_object()) return fallback;
  const auto found = arguments.find(name);
  return found == arguments.end() ? fallback : *found;
}

std::string _id_of(const Json& value, const char* refusal) {
  if (!value.is_string()) throw PermissionDenied(refusal);
  return value.get<std::string>();
}

// With home /h, "~/a" becomes /h/a, since substr(1) keeps the slash. "~name" is left alone, and so
// is any path when no home can be found.
std::filesystem::path _expand_home(const std::string& path) {
  if (path != "~" && !path.starts_with("~/")) return path;
  std::string home;
  if (const char* variable = std::getenv("HOME"); variable != nullptr && *variable != '\0') {
    home = variable;
  } else {
    passwd entry{};
    passwd* result = nullptr;
    // The entry's strings point into this buffer, so the folder is copied into home before the
    // block ends.
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof(buffer), &result) == 0 && result)
      home = result->pw_dir;
  }
  if (home.empty()) return path;
  return home + path.substr(1);
}

std::string _uuid_hex() {
  std::string id = platform::crypto::uuid4();
  id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
  return id;
}

Json _new_secret() {
  std::string bytes = platform::crypto::random_bytes(32);
  Json secret = platform::crypto::base64url_encode(bytes);
  wipe_secret(bytes);
  return secret;
}

// The empty list is static because a reference is returned; otherwise the result refers into data
// and lives only as long as that does.
const Json& _actions_of(const Json& data) {
  static const Json none = Json::array();
  const auto found = data.find("actions");
  return found != data.end() && found->is_array() ? *found : none;
}

// The pointer refers into profiles, so it must not be used after that list changes.
const Json* _find_action(const Json& profiles, const std::string& id) {
  for (const auto& action : profiles)
    if (action.value("id", std::string()) == id) return &action;
  return nullptr;
}

std::string _import_value(std::string_view source, const Json& format, const Json& key) {
  std::string value;
  const std::string kind = format.is_string() ? format.get<std::string>() : "";
  if (kind == "json") {
    Json parsed;
    try {
      parsed = platform::json::parse(source);
    } catch (const Failure&) {
      // The parser's reason quotes the text, which may hold secrets.
      throw InvalidRequest(SOURCE_NOT_JSON);
    }
    // Tested once and kept, so that parsed can be wiped before either outcome. The contains test
    // also matters because operator[] would insert a missing key.
    const bool found = parsed.is_object() && key.is_string() && parsed.contains(key.get<std::string>()) &&
                       parsed[key.get<std::string>()].is_string();
    if (found) value = parsed[key.get<std::string>()].get<std::string>();
    wipe_secret(parsed);
    if (!found) throw InvalidRequest(TEXT_CREDENTIAL);
  } else if (kind == "env") {
    if (!key.is_string() || !_environment_key(key.get<std::string>())) throw InvalidRequest(EXACT_KEY);
    value = _env_value(source, key.get<std::string>());
  } else if (kind == "text") {
    // The whole file is the value; only trailing line ends go, so "abc \r\n" keeps its space.
    value = std::string(source);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
  } else {
    throw InvalidRequest(UNSUPPORTED_FORMAT);
  }
  if (value.empty() || value.find('\0') != std::string::npos || text::length(value) > MAX_SECRET) {
    wipe_secret(value);
    throw InvalidRequest(TEXT_CREDENTIAL);
  }
  return value;
}

Json AgentBroker::import_file(const Json& path, const Json& title, const Json& format,
                              const Json& key, const Json& username, const Json& identifier,
                              const Json& revision) {
  std::lock_guard<std::recursive_mutex> hold(vault._mutex());
  if (!path.is_string()) throw PermissionDenied(SOURCE_OUTSIDE);
  const std::filesystem::path given = _expand_home(path.get<std::string>());
  struct stat info {};
  if (::stat(given.c_str(), &info) != 0) throw_system_error(errno, given.string());
  // The grant is matched on the resolved path, and that same string is opened below, so a link
  // counts as the file it leads to.
  const std::string source_path = fs::resolve(given).string();
  if (!grant_ || !grant_->import_paths.count(source_path)) throw PermissionDenied(SOURCE_OUTSIDE);

  // O_NOFOLLOW refuses a link put in the file's place after resolving; O_NONBLOCK keeps a FIFO
  // from hanging the open until the type check rejects it.
  fs::Fd fd(::open(source_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) throw InvalidRequest(REGULAR_SOURCE);
    throw_system_error(errno, source_path);
  }
  if (::fstat(fd.get(), &info) != 0) throw_system_error(errno, source_path);
  if (!S_ISREG(info.st_mode)) throw InvalidRequest(REGULAR_SOURCE);
  // One byte past the limit is asked for, so an oversized file shows itself while one exactly at
  // the limit passes.
  std::string source = fs::read_up_to(fd.get(), MAX_SOURCE_BYTES + 1,
                                      static_cast<std::size_t>(info.st_size), source_path);
  fd = fs::Fd();
  const WipeOnExit<std::string> wipe_source{source};
  if (source.size() > MAX_SOURCE_BYTES) throw InvalidRequest(SOURCE_TOO_LARGE);
  if (!text::valid_utf8(source)) throw InvalidRequest(SOURCE_NOT_UTF8);

  Json value = _import_value(source, format, key);
  const WipeOnExit<Json> wipe_value{value};
  const std::string session = _session();
  const Json name = username.is_null() ? Json("") : username;
  Json stored;
  if (!identifier.is_null()) {
    const std::string id = _id_of(identifier, "Secure item outside this grant");
    _check(id, true);
    Json item = vault.read_item(session, identifier);
    const WipeOnExit<Json> wipe_item{item};
    if (item.value("kind", std::string()) != "credential")
      throw InvalidRequest(CREDENTIAL_DESTINATION);
    // The existing note is handed back so that replacing the credential does not lose it.
    stored = vault.put_item(session, title, name, value, item.at("note"), "", "", identifier,
                            revision);
  } else {
    stored = vault.put_item(session, title, name, value);
  }
  // Brings a newly created item inside the grant; for an ID already there the insert changes
  // nothing.
  grant_->item_ids.insert(stored.at("id").get<std::string>());
  Json result = Json::object();
  result["id"] = stored.at("id");
  result["revision"] = stored.at("revision");
  result["status"] = "imported_and_encrypted";
  result["value_returned"] = false;
  result["source_unchanged"] = true;
  return result;
}

}  // namespace tessalin
