// The account's private storage (owner file, sessions file) and browser sessions: sign-in with its
// throttle, the cookie, the session check and sign-out.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>

#include "tessalin/accounts/accounts.hpp"
#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/platform/text.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace {

namespace crypto = platform::crypto;
namespace fs = platform::fs;
namespace text = platform::text;
using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Limits count characters, not bytes. The owner file's byte cap is derived from this: 4 * (16384 +
// 1) = 65540 bytes.
constexpr std::size_t MAX_OWNER_CHARS = 16384;
constexpr std::size_t MAX_SESSIONS_CHARS = 65536;
constexpr std::size_t MAX_UTF8 = 4;  // bytes per code point
constexpr int FAILURES_BEFORE_BLOCK = 5;
constexpr seconds BLOCK{30};
constexpr std::size_t TOKEN_LENGTH = 43;
constexpr std::size_t MAX_PASSWORD = 1024;

const char* const UNSAFE = "Unsafe account storage";
// One text covers both a wrong name and a wrong password, so the reply does not tell which of the
// two was wrong.
const char* const INCORRECT = "Incorrect username or password";

// A text member of a stored map, or empty text when it is missing or of another type.
std::string text_of(const Json& map, const char* name) {
  auto found = map.find(name);
  return found != map.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The mode is the whole st_mode, file type bits included, so callers mask out the permission bits
// they need.
struct PrivateFile {
  std::string data;
  mode_t mode = 0;
};

// Opens a regular file without following a final link (and without waiting on a special file) and
// reads at most `max_bytes` of it. The mode comes from the same open file that was read.
PrivateFile read_private(const fs::Path& path, std::size_t max_bytes) {
  fs::Fd fd = fs::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_system_error(errno, path.string());
  // The type is checked on the open descriptor, so swapping the path afterwards cannot change what
  // is read.
  if (!S_ISREG(st.st_mode)) throw IoFailure("Not a regular file: '" + path.string() + "'");
  PrivateFile file;
  file.mode = st.st_mode;
  char buffer[65536];
  // Stops at the end of the file or at the cap. A result of exactly max_bytes may therefore be a
  // cut file, and _read treats that size as too large.
  while (file.data.size() < max_bytes) {
    const ssize_t n =
        ::read(fd.get(), buffer, std::min(sizeof buffer, max_bytes - file.data.size()));
    if (n < 0) {
      // A signal interrupted the call before any byte arrived, so the read is simply repeated.
      if (errno == EINTR) continue;
      throw_system_error(errno, path.string());
    }
    if (n == 0) break;
    file.data.append(buffer, static_cast<std::size_t>(n));
  }
  return file;
}

// The first `count` code points of a text (invalid bytes count one each).
std::string first_chars(const std::string& value, std::size_t count) {
  // Each step moves pos past one code point, so the cut never falls inside a character, and a
  // shorter text comes back whole.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < value.size(); ++i) text::next_code_point(value, pos);
  return value.substr(0, pos);
}

bool token_shaped(std::string_view value) {
  return value.size() == TOKEN_LENGTH && std::all_of(value.begin(), value.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '-';
         });
}

// Session keys are SHA-256 digests in hex: 32 bytes give 64 digits. Upper-case digits are refused.
bool session_key_shaped(std::string_view key) {
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= 'a' && c <= 'f') || (c >= '0' && c <= '9');
         });
}

void make_private_folder(const fs::Path& folder) {
  fs::make_dirs(folder, 0700);
  // Sets the mode even when the folder already existed with wider permissions.
  if (::chmod(folder.c_str(), 0700) != 0) throw_system_error(errno, folder.string());
}

}  // namespace

// Session expiry and the sign-in block are measured on this monotonic clock, so a change of the
// system time does not move them. A clock supplied in clock_ takes precedence, here and in _wall.
Accounts::Instant Accounts::_now() const {
  return clock_.monotonic ? clock_.monotonic() : steady_clock::now();
}

double Accounts::_wall() const {
  if (clock_.wall) return clock_.wall();
  return duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ---- The owner file ----

Json Accounts::_read() const {
  const fs::Path folder = store.root() / ".auth";
  const fs::Path path = folder / "owner.json";
  // O_NOFOLLOW in read_private guards only the last path component, so the folder needs a check of
  // its own.
  if (fs::is_symlink(folder) || fs::is_symlink(path)) throw InvalidRequest(UNSAFE);
  // Any file of this many bytes holds more characters than allowed, so nothing past it is read.
  const std::size_t cap = MAX_UTF8 * (MAX_OWNER_CHARS + 1);
  const PrivateFile file = read_private(path, cap);
  if (file.data.size() >= cap || text::length(file.data) > MAX_OWNER_CHARS)
    throw InvalidRequest("Invalid account storage");
  Json owner = platform::json::parse(file.data);
  // The null default makes a missing member compare unequal, so it ends in the same refusal as a
  // wrong value.
  if (!owner.is_object() || owner.value("version", Json()) != 1 ||
      owner.value("algorithm", Json()) != "pbkdf2-sha256" ||
      owner.value("iterations", Json()) != PBKDF2_ITERATIONS)
    throw InvalidRequest("Unsupported account format");
  return owner;
}

void Accounts::_write(const Json& owner) {
  const fs::Path folder = store.root() / ".auth";
  const fs::Path path = folder / "owner.json";
  if (fs::is_symlink(folder) || fs::is_symlink(path)) throw InvalidRequest(UNSAFE);
  make_private_folder(folder);
  fs::replace_atomic(path, platform::json::vault(owner), 0600);
}

// ---- The sessions file ----

void Accounts::_load_sessions() {
  const fs::Path folder = store.root() / ".auth";
  if (fs::is_symlink(folder)) throw InvalidRequest(UNSAFE);
  // Cleared before reading, so every early return below leaves nobody signed in. The new list is
  // built aside and moved in only once the whole file has been accepted.
  sessions_.clear();
  std::vector<Session> loaded;
  try {
    const PrivateFile file = read_private(folder / "sessions.json", MAX_UTF8 * MAX_SESSIONS_CHARS);
    // Anyone else who may read the file may have copied a session key out of it.
    if ((file.mode & 077) != 0) return;
    const Json data = platform::json::parse(first_chars(file.data, MAX_SESSIONS_CHARS));
    if (!data.is_object()) return;
    const Instant now = _now();
    const double wall = _wall();
    for (const auto& [key, entry] : data.items()) {
      // A badly shaped key skips just that entry, while a badly formed entry under a good key
      // rejects the whole file.
      if (!session_key_shaped(key)) continue;
      if (!entry.is_object() || !entry.contains("id") || !entry.contains("epoch") ||
          !entry.contains("expires"))
        return;
      const Json& id = entry["id"];
      const Json& epoch = entry["epoch"];
      const Json& expires = entry["expires"];
      if (!id.is_string() || !epoch.is_string() || !expires.is_number()) return;
      // The file holds wall-clock times because monotonic ones mean nothing after a restart. An
      // entry that expires at 1600 and is loaded at wall time 1100 has 500 seconds left, counted
      // from now on the monotonic clock.
      const double remaining = expires.get<double>() - wall;
      if (!(remaining > 0)) continue;
      // A far-off expiry in the file, or a system clock set back, cannot stretch a session beyond
      // its normal full length.
      const double kept = std::min(remaining, static_cast<double>(SESSION_SECONDS));
      loaded.push_back({key, id.get<std::string>(), epoch.get<std::string>(),
                        now + duration_cast<steady_clock::duration>(duration<double>(kept))});
    }
  } catch (const Failure&) {
    // A missing, unreadable or malformed file signs nobody in; the next save rewrites it.
    return;
  }
  sessions_ = std::move(loaded);
}

void Accounts::_save_sessions() {
  const fs::Path folder = store.root() / ".auth";
  if (fs::is_symlink(folder)) throw InvalidRequest(UNSAFE);
  fs::make_dirs(folder, 0700);
  // Both clocks are read once, so all entries are converted from the same pair: a session with 600
  // seconds left at wall time 1000 is stored as 1600.
  const Instant now = _now();
  const double wall = _wall();
  Json data = Json::object();
  for (const Session& session : sessions_) {
    if (session.expires <= now) continue;
    data[session.key] = {{"id", session.id},
                         {"epoch", session.epoch},
                         {"expires", wall + duration<double>(session.expires - now).count()}};
  }
  fs::replace_atomic(folder / "sessions.json", platform::json::vault(data), 0600);
}

void Accounts::_drop_expired(Instant now) {
  std::erase_if(sessions_, [now](const Session& session) { return session.expires <= now; });
}

// ---- Sign-in and sessions ----

bool Accounts::_matches(const Json& owner, const Json& username, const Json& password) {
  // The hash comes first, so a wrong name costs the same work as a wrong password.
  // A password the hash would refuse (not text, empty, too long) is simply a mismatch.
  bool matches = password.is_string() && !password.get_ref<const std::string&>().empty() &&
                 text::length(password.get_ref<const std::string&>()) <= MAX_PASSWORD;
  if (matches) {
    const std::string given = _hash_with(password, text_of(owner, "salt"));
    matches = crypto::equal_constant_time(given, text_of(owner, "password_hash"));
  }
  if (matches) {
    // Only the given name is trimmed and case-folded, so the stored one must already be in that
    // form to match.
    matches =
        username.is_string() &&
        _casefold(text::trim(username.get_ref<const std::string&>())) == text_of(owner, "username");
  }
  return matches;
}

// Checks the credentials alone: it opens no session and neither consults nor changes the failure
// count that login keeps.
Json Accounts::verify(const Json& username, const Json& password) {
  if (!configured()) throw PermissionDenied("Account setup is required on this machine");
  const Json owner = _read();
  if (!_matches(owner, username, password)) throw PermissionDenied(INCORRECT);
  return public_view(owner);
}

std::pair<std::string, Json> Accounts::login(const Json& username, const Json& password) {
  std::lock_guard guard(lock_);
  // Tested before the owner file is read, so an attempt during the block costs no hashing and does
  // not count as a failure.
  if (_now() < retry_at_) throw PermissionDenied("Too many attempts. Try again in 30 seconds.");
  if (!configured()) throw PermissionDenied("Account setup is required on this machine");

  const Json owner = _read();
  if (!_matches(owner, username, password)) {
    ++failures_;
    // A fifth failure at second 100 blocks until second 130. The count is not reset when the block
    // ends, so one more failure starts a new block at once; only a successful sign-in sets it back
    // to zero.
    if (failures_ >= FAILURES_BEFORE_BLOCK) retry_at_ = _now() + BLOCK;
    throw PermissionDenied(INCORRECT);
  }

  failures_ = 0;
  const std::string token = crypto::token();
  const Instant now = _now();
  // Expired entries go first, so a live session is dropped only when the list is still full
  // without them.
  _drop_expired(now);
  if (sessions_.size() >= MAX_SESSIONS) sessions_.erase(sessions_.begin());
  // Only the token's hash is kept, in memory and on disk; the token itself goes to the caller. The
  // id and epoch are copied so that authenticated can compare them with the owner file later.
  sessions_.push_back({crypto::sha256_hex(token), text_of(owner, "id"),
                       text_of(owner, "auth_epoch"), now + seconds(SESSION_SECONDS)});
  _save_sessions();
  return {token, public_view(owner)};
}

std::optional<std::string> Accounts::_session_key(std::string_view cookie_header) const {
  std::optional<std::string> found;
  int matches = 0;
  std::size_t start = 0;
  // For "a=1; b=2" the parts end at 3 and 8. The start then becomes 9, past the length of 8, which
  // ends the loop.
  while (start <= cookie_header.size()) {
    std::size_t end = cookie_header.find(';', start);
    if (end == std::string_view::npos) end = cookie_header.size();
    const std::string part = text::trim(cookie_header.substr(start, end - start));
    start = end + 1;
    const std::size_t equals = part.find('=');
    if (equals == std::string::npos || part.compare(0, equals, cookie_name) != 0 ||
        equals != cookie_name.size())
      continue;
    std::string_view value = std::string_view(part).substr(equals + 1);
    // A cookie value may arrive in double quotes, which are not part of the token.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    // One malformed copy spoils the header: the browser's cookie jar is not what it seems.
    if (!token_shaped(value)) return std::nullopt;
    ++matches;
    found = crypto::sha256_hex(value);
  }
  // Two well-formed copies are refused as well, since nothing tells which of them is the right
  // one.
  if (matches != 1) return std::nullopt;
  return found;
}

std::optional<Json> Accounts::authenticated(std::string_view cookie_header) {
  std::lock_guard guard(lock_);
  const std::optional<std::string> key = _session_key(cookie_header);
  if (!key) return std::nullopt;
  auto session = std::find_if(sessions_.begin(), sessions_.end(),
                              [&](const Session& s) { return s.key == *key; });
  if (session == sessions_.end()) return std::nullopt;
  if (session->expires <= _now()) {
    sessions_.erase(session);
    return std::nullopt;
  }
  // Read anew at each check, so a changed id or auth_epoch in the owner file ends older sessions
  // at their next use, without a restart.
  const Json owner = _read();
  if (text_of(owner, "auth_epoch") != session->epoch || text_of(owner, "id") != session->id) {
    sessions_.erase(session);
    return std::nullopt;
  }
  return public_view(owner);
}

void Accounts::logout(std::string_view cookie_header) {
  std::lock_guard guard(lock_);
  // Without a usable cookie no session is removed, but the file is still rewritten, which also
  // leaves out expired entries.
  if (const std::optional<std::string> key = _session_key(cookie_header))
    std::erase_if(sessions_, [&](const Session& s) { return s.key == *key; });
  _save_sessions();
}

// With clear set the token is ignored, and Max-Age=0 makes the browser delete its cookie. The
// name, path and attributes stay the same so that it replaces the one set at sign-in.
std::string Accounts::cookie(std::string_view token, bool clear) const {
  const std::string value = clear ? std::string() : std::string(token);
  return cookie_name + "=" + value + "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
         (clear ? "0" : std::to_string(SESSION_SECONDS));
}

}  // namespace tessalin
