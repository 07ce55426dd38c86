// The operator file, the key files, runtime calls, routines and the screen service.
#include "tessalin/bots/bots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cctype>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <set>

#include "tessalin/bots/bots_internal.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/http.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace json = platform::json;
namespace text = platform::text;

namespace {

constexpr std::size_t MAX_OPERATOR_FILE = 1000000;
// MAX_KEY counts characters of the trimmed key, while MAX_KEY_FILE counts the bytes read, blanks
// included.
constexpr std::size_t MAX_KEY = 4096;
constexpr std::size_t MAX_KEY_FILE = 65536;

const char* const NOT_PRIVATE_CONFIG =
    "Bot runtime configuration must be a private regular file (0600)";
const char* const INVALID_CONFIG = "Invalid bot runtime configuration";
const char* const BAD_ID = "Invalid or duplicate bot ID";
const char* const BAD_URL = "Runtime requires HTTPS or loopback HTTP without a path";
const char* const BAD_NAME = "Invalid bot name";
const char* const NOT_PRIVATE_KEY = "Runtime key file must be private (0600)";
const char* const BAD_KEY = "Invalid runtime key file";
const char* const UNAVAILABLE = "Runtime is unavailable; the task may still be running";

// Opens a file the operator wrote: no link followed at the final name, and O_NONBLOCK so that a
// FIFO or a device opens at once (and is refused as not regular) instead of waiting. -1 with
// errno set when the open fails.
int _open_private(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor out of programs this process starts, and O_NOCTTY keeps a
  // terminal device from becoming its controlling terminal.
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// Judges the open descriptor, not the path, so the file checked is the file read even if the name
// is replaced in between. The mask covers all group and other bits: 0600 and 0400 pass, 0640 does
// not.
bool _private_regular(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw_system_error(errno, path);
  return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0;
}

// Accepts an origin only: scheme, host and optional port. Plain HTTP is limited to loopback
// because request sends the runtime key as a header on each call.
bool _valid_url(const Json& value) {
  if (!value.is_string()) return false;
  const auto parsed = boost::urls::parse_absolute_uri(value.get_ref<const std::string&>());
  if (!parsed) return false;
  const auto& url = *parsed;
  if (!url.has_authority() || url.encoded_host().empty()) return false;
  if (url.has_userinfo() || url.has_query() || url.has_fragment()) return false;
  // A lone slash is allowed here because _base strips it before a path is appended.
  if (!url.encoded_path().empty() && url.encoded_path() != "/") return false;
  if (url.scheme_id() == boost::urls::scheme::https) return true;
  if (url.scheme_id() != boost::urls::scheme::http) return false;
  switch (url.host_type()) {
    case boost::urls::host_type::ipv4:
      return url.host_address() == "127.0.0.1";
    case boost::urls::host_type::ipv6:
      return url.host_ipv6_address().is_loopback();
    case boost::urls::host_type::name: {
      std::string host = url.host_name();
      // Host names ignore case, so "LocalHost" has to match as well.
      for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return host == "localhost";
    }
    default:
      return false;
  }
}

bool _valid_name(const Json& value) {
  if (!value.is_string()) return false;
  const std::string& name = value.get_ref<const std::string&>();
  if (!text::valid_utf8(name)) return false;
  const std::size_t length = text::length(name);
  return length >= 1 && length <= 100;
}

// Without the trimming, a configured URL ending in a slash would give a double slash before paths
// such as /v1/runs.
std::string _base(const Json& entry) {
  std::string url = entry.at("url").get<std::string>();
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// Slash, dot, percent sign and blank are all refused, so jobs can put an accepted routine ID into
// a URL path without encoding it.
bool _token_text(const Json& value, std::size_t longest) {
  if (!value.is_string()) return false;
  const std::string& token = value.get_ref<const std::string&>();
  if (token.empty() || token.size() > longest) return false;
  // The cast matters: std::isalnum is undefined for a negative char, which bytes above 127 can be.
  for (const char c : token)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

// Text is judged by emptiness alone, so the strings "false" and "0" both count as true.
bool _truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// Only a reference is kept, so the Store must outlive this object.
Bots::Bots(Store& store) : store_(store) {}

// Opens, checks, reads within a bound, parses, then validates each entry. One bad entry fails the
// whole call, and with it every operation that looks up a bot. Callers rely on id, url and name
// being checked here; key_file and the opt-in members are checked where they are used.
Json Bots::configs() {
  const std::filesystem::path file = store_.root() / BOT_RUNTIMES_FILE;
  const int fd = _open_private(file);
  if (fd < 0) {
    // Saved at once, since later calls may change errno.
    const int error = errno;
    if (error == ENOENT) return Json::array();
    // O_NOFOLLOW reports a link at the final name as ELOOP, so this is the answer for a linked
    // file.
    if (error == ELOOP) throw InvalidRequest(NOT_PRIVATE_CONFIG);
    throw_system_error(error, file.string());
  }
  const platform::fs::Fd owned(fd);
  if (!_private_regular(fd, file.string())) throw InvalidRequest(NOT_PRIVATE_CONFIG);
  // Reading one byte past the limit tells a file of exactly 1000000 bytes, which is accepted, from
  // a longer one, which is refused.
  const std::string content = platform::fs::read_up_to(fd, MAX_OPERATOR_FILE + 1, 4096, file);
  if (content.size() > MAX_OPERATOR_FILE) throw InvalidRequest(INVALID_CONFIG);
  Json entries;
  try {
    entries = json::parse(content);
  } catch (const InvalidRequest&) {
    throw InvalidRequest(INVALID_CONFIG);
  }
  if (!entries.is_array() || entries.size() > MAX_BOTS) throw InvalidRequest(INVALID_CONFIG);
  std::set<std::string> seen;
  for (const Json& entry : entries) {
    if (!entry.is_object()) throw InvalidRequest(BAD_ID);
    const auto id = entry.find("id");
    // The order matters: the ID is read as text only after _token_text has shown that it is text.
    // The insert reports false for an ID seen earlier, which catches duplicates.
    if (id == entry.end() || !_token_text(*id, 80) ||
        !seen.insert(id->get<std::string>()).second)
      throw InvalidRequest(BAD_ID);
    const auto url = entry.find("url");
    if (url == entry.end() || !_valid_url(*url)) throw InvalidRequest(BAD_URL);
    const auto name = entry.find("name");
    if (name == entry.end() || !_valid_name(*name)) throw InvalidRequest(BAD_NAME);
  }
  return entries;
}

// Reads the operator file again on each call, so an operation that needs one consistent entry
// should look it up once and pass it on, as jobs does. IDs are unique after configs, so the first
// match is the only one.
Json Bots::config(std::string_view bot) {
  for (Json& entry : configs())
    if (entry.at("id").get_ref<const std::string&>() == bot) return std::move(entry);
  throw NotFound("Bot is unavailable for this account");
}

std::string Bots::runtime_key(const Json& entry) {
  const auto named = entry.find("key_file");
  if (named == entry.end()) throw TypeFailure("Missing required argument: key_file");
  // A NUL inside the name would end the path early at open, and a different file from the one
  // named would be read.
  if (!named->is_string() || named->get_ref<const std::string&>().empty() ||
      named->get_ref<const std::string&>().find('\0') != std::string::npos)
    throw TypeFailure("Invalid argument: key_file");
  std::filesystem::path file(named->get<std::string>());
  // Relative names start from the vault folder, not from the process's working directory; absolute
  // names are used as they are.
  if (file.is_relative()) file = store_.root() / file;
  const int fd = _open_private(file);
  if (fd < 0) {
    const int error = errno;
    if (error == ELOOP) throw InvalidRequest(NOT_PRIVATE_KEY);
    // A missing key file is the operator's configuration failing, not a missing bot or task.
    if (error == ENOENT) throw IoFailure(std::string(std::strerror(error)) + ": '" + file.string() + "'");
    throw_system_error(error, file.string());
  }
  const platform::fs::Fd owned(fd);
  if (!_private_regular(fd, file.string())) throw InvalidRequest(NOT_PRIVATE_KEY);
  // The whole file up to a bound, then trimmed: blanks around a key of 4096 characters do not
  // cut it short, and a longer key is refused rather than cut.
  std::string content = platform::fs::read_up_to(fd, MAX_KEY_FILE + 1, 4096, file);
  // Declared after content, so it is destroyed first and clears the bytes while the string still
  // exists, also when a check below throws.
  const _Wipe wiped(content);
  if (content.size() > MAX_KEY_FILE || !text::valid_utf8(content)) throw InvalidRequest(BAD_KEY);
  std::string key = text::trim(content);
  const _Wipe trimmed(key);
  // The key becomes part of a header line, where a line break would start another header. The
  // explicit length 3 is needed because the set itself contains a NUL.
  if (key.empty() || text::length(key) > MAX_KEY ||
      key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    throw InvalidRequest(BAD_KEY);
  // The copy is needed: with a plain return of key, the compiler may build key directly in the
  // caller's result, and the wipe at scope end would then clear the returned text.
  return std::string(key);
}

Json Bots::request(const Json& entry, std::string_view path, const std::optional<Json>& body,
                   std::string_view method, std::string_view idempotency_key) {
  platform::http::Request call;
  call.method = std::string(method);
  call.url = _base(entry) + std::string(path);
  {
    // The key is read before anything is sent, so a bad key file fails the call without the
    // runtime having seen it.
    std::string key = runtime_key(entry);
    const _Wipe wiped(key);
    call.headers.push_back("Authorization: Bearer " + key);
  }
  call.headers.push_back("Content-Type: application/json");
  if (!idempotency_key.empty())
    call.headers.push_back("Idempotency-Key: " + std::string(idempotency_key));
  // No body and an empty object differ: the first sends nothing, the second sends "{}".
  if (body) call.body = json::line(*body);
  call.timeout = request_timeout;
  call.limit = MAX_RUNTIME_BODY;

  return _runtime_answer(platform::http::send(call));
}

// Turns every outcome except a 2xx answer holding a JSON object into RuntimeUnavailable. A 404
// with an oversized body is therefore reported as HTTP 404, not as exceeding the limit.
Json _runtime_answer(const platform::http::Response& answer) {
  // The status is judged first: a refusal says so whatever its body holds.
  if (answer.status == 0) throw RuntimeUnavailable(UNAVAILABLE);
  if (answer.status < 200 || answer.status > 299)
    throw RuntimeUnavailable("Runtime refused request (HTTP " + std::to_string(answer.status) + ")");
  // A transfer can break after a good status has arrived; whether the runtime acted on the request
  // is then unknown, hence the wording of the message.
  if (answer.failed) throw RuntimeUnavailable(UNAVAILABLE);
  if (answer.over) throw RuntimeUnavailable("Runtime response exceeds limit");
  Json parsed;
  try {
    parsed = json::parse(answer.body);
  } catch (const InvalidRequest&) {
    throw RuntimeUnavailable(UNAVAILABLE);
  }
  // Callers look members up by name, so a valid JSON list or number is refused too.
  if (!parsed.is_object()) throw RuntimeUnavailable("Runtime returned an invalid response");
  return parsed;
}

// Copies only id and name, which keeps the URL and the key file's name out of the answer.
Json Bots::list() {
  Json bots = Json::array();
  for (const Json& entry : configs())
    bots.push_back(Json::object({{"id", entry.at("id")}, {"name", entry.at("name")}}));
  return Json::object({{"bots", std::move(bots)}});
}

Json Bots::capabilities(std::string_view bot) { return request(config(bot), "/v1/capabilities"); }

// Checks the opt-in, then the routine ID, then the action, and makes one runtime call at the end.
// For example, routine "r1" with "pause" posts an empty object to /api/jobs/r1/pause, and neither
// routine nor action lists all routines, disabled ones included.
Json Bots::jobs(std::string_view bot, const std::optional<std::string>& routine,
                const std::optional<std::string>& action, const std::optional<Json>& fields) {
  const Json entry = config(bot);
  if (!_truthy(entry.value("routines_enabled", Json())))
    throw InvalidRequest("Routines have not been enabled for this bot");
  std::string path = "/api/jobs";
  if (routine) {
    if (!_token_text(Json(*routine), 200)) throw InvalidRequest("Invalid routine ID");
    path += "/" + *routine;
  }
  if (!action) return request(entry, path + "?include_disabled=true");
  if (*action == "pause" || *action == "resume" || *action == "run" || *action == "delete") {
    // Without this check, "delete" with no routine would send DELETE to /api/jobs itself.
    if (!routine) throw InvalidRequest("Routine ID required");
    if (*action == "delete") return request(entry, path, std::nullopt, "DELETE");
    return request(entry, path + "/" + *action, Json::object(), "POST");
  }
  if (*action != "create") throw InvalidRequest("Unknown routine action");
  // Exactly three members, with all three names present, leaves no room for an extra one.
  if (!fields || !fields->is_object() || fields->size() != 3 || !fields->contains("name") ||
      !fields->contains("prompt") || !fields->contains("schedule"))
    throw InvalidRequest("Routine needs name, prompt and schedule");
  Json sent = Json::object();
  for (const char* name : {"name", "prompt", "schedule"}) {
    const Json& value = fields->at(name);
    if (!value.is_string() || !text::valid_utf8(value.get_ref<const std::string&>()))
      throw InvalidRequest("Invalid routine fields");
    const std::size_t length = text::length(value.get_ref<const std::string&>());
    if (length < 1 || length > 16000) throw InvalidRequest("Invalid routine fields");
    sent[name] = value;
  }
  return request(entry, path, sent, "POST");
}

// Stricter than the routines opt-in: only a JSON true enables the screen, not 1 or text. The
// returned entry keeps its key_file, so the screen service is called with the same key as the
// runtime.
Json Bots::screen_config(std::string_view bot) {
  Json entry = config(bot);
  const auto enabled = entry.find("screen_enabled");
  if (enabled == entry.end() || !enabled->is_boolean() || !enabled->get<bool>() ||
      _base(entry) != SCREEN_RUNTIME_URL)
    throw InvalidRequest("Screen is not configured for this bot");
  entry["url"] = SCREEN_SERVICE_URL;
  return entry;
}

Json Bots::screen(std::string_view bot, std::string_view action,
                  const std::optional<Json>& fields) {
  const Json entry = screen_config(bot);
  if (action == "status") return request(entry, "/screen/status");
  // The action becomes part of the path, so only these four words get that far. "status" was
  // handled above as a GET, which ignores fields.
  if (action != "start" && action != "observe" && action != "take" && action != "release")
    throw InvalidRequest("Unknown screen action");
  return request(entry, "/screen/" + std::string(action), fields ? *fields : Json::object(),
                 "POST");
}

}  // namespace tessalin
