#include "tessalin/files/files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace fs = platform::fs;
using Path = std::filesystem::path;

namespace {

// A metadata file holds a few members plus the sources and names seen; this bound only keeps a
// hand-made giant from being read into memory.
constexpr std::size_t MAX_METADATA = 4194304;

thread_local std::optional<Path> _scope;

const char* const NUL_IN_PATH = "Paths with NUL characters are not accepted";

std::string _home() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return entry->pw_dir;
  return "/";
}

// "~" and "~/…" name the user's home folder.
Path _expand_home(const Path& path) {
  const std::string& text = path.native();
  if (text == "~") return _home();
  if (text.starts_with("~/")) return Path(_home()) / text.substr(2);
  return path;
}

// The absolute form against the working folder with "." and empty segments dropped; ".." and links
// stay as written, so the link check below still sees every folder the name passes through.
Path _absolute(const Path& path) {
  Path absolute;
  try {
    absolute = std::filesystem::absolute(path.empty() ? Path(".") : path);
  } catch (const std::filesystem::filesystem_error& failure) {
    throw_system_error(failure.code().value(), path.string());
  }
  Path clean;
  for (const Path& part : absolute)
    if (!part.empty() && part != ".") clean /= part;
  return clean;
}

// True when `inner` is `outer` or lies below it, compared by whole segments.
bool _within(const Path& inner, const Path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the empty element after a trailing "/"
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// On some systems /tmp or /var is a link into a private folder; a path under it is named through
// the link's target, so the top folder is not held against the caller.
Path _untop(const Path& absolute) {
  std::vector<Path> parts(absolute.begin(), absolute.end());
  if (parts.size() < 3 || parts[0] != "/") return absolute;
  for (const char* top : {"tmp", "var"}) {
    if (parts[1] != top) continue;
    const Path folder = Path("/") / top;
    if (!fs::is_symlink(folder)) return absolute;
    Path replaced = fs::resolve(folder);
    for (std::size_t i = 2; i < parts.size(); ++i) replaced /= parts[i];
    return replaced;
  }
  return absolute;
}

}  // namespace

const std::optional<Path>& PATH_SCOPE() { return _scope; }

PathScopeGuard::PathScopeGuard(std::optional<Path> scope) : previous_(std::move(_scope)) {
  _scope = std::move(scope);
}

PathScopeGuard::~PathScopeGuard() { _scope = std::move(previous_); }

std::string _hash(std::string_view data) { return platform::crypto::sha256_hex(data); }

Path _local(const Path& path, bool directory, bool exists) {
  // The system would read such a name only up to the NUL and act on another file than the one
  // named.
  if (path.native().find('\0') != std::string::npos) throw InvalidRequest(NUL_IN_PATH);
  const Path absolute = _absolute(_expand_home(path));

  if (const auto& scope = PATH_SCOPE()) {
    // Resolved, so that neither a link nor ".." can lead out, even for a name still to be made.
    if (!_within(fs::resolve(absolute), fs::resolve(*scope)))
      throw PermissionDenied("Path is outside this user workspace");
  }

  const Path checked = _untop(absolute);
  for (Path part = checked;; part = part.parent_path()) {
    if (fs::is_symlink(part)) throw InvalidRequest("Symlink paths are not accepted");
    if (part == part.parent_path()) break;
  }

  if (exists) {
    struct stat st {};
    const bool found = ::stat(checked.c_str(), &st) == 0;
    if (directory && !(found && S_ISDIR(st.st_mode)))
      throw InvalidRequest("Expected a local directory");
    if (!directory && !(found && !S_ISDIR(st.st_mode)))
      throw InvalidRequest("Expected a local file");
  }
  return checked;
}

std::string _bytes(const Path& path, std::size_t limit) {
  // O_NONBLOCK: a FIFO opens at once (and is refused below) instead of waiting for a writer. No
  // link is followed at any level, so a folder swapped for a link since the path was checked
  // cannot lead the read to another file.
  fs::Fd fd = fs::open_strict(path, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_system_error(errno, path.string());
  if (!S_ISREG(st.st_mode)) throw InvalidRequest("Expected a regular file");
  // The declared size refuses a large file before any byte is read; the bounded read below still
  // catches one that grows meanwhile.
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    throw InvalidRequest("File exceeds local size limit");

  const std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  std::string data = fs::read_up_to(fd.get(), cap, static_cast<std::size_t>(st.st_size), path);
  if (data.size() > limit) throw InvalidRequest("File exceeds local size limit");
  return data;
}

void _atomic(const Path& path, const Json& value) {
  // A temporary beside the file, synced, renamed over it; the temporary goes on any failure.
  fs::replace_atomic(path, platform::json::vault(value), 0600);
}

bool _attachment_id(const Json& attachment_id) {
  if (!attachment_id.is_string()) return false;
  const std::string& text = attachment_id.get_ref<const std::string&>();
  return text.size() == 68 && (text.starts_with("att-") || text.starts_with("ref-")) &&
         std::all_of(text.begin() + 4, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Json _attachment_metadata(const Path& root, const Json& attachment_id) {
  if (!_attachment_id(attachment_id)) throw InvalidRequest("Invalid attachment ID");
  const Path file = _local(root / "attachments" / (attachment_id.get<std::string>() + ".json"));
  Json metadata = platform::json::parse(_bytes(file, MAX_METADATA));
  if (!metadata.is_object()) throw InvalidRequest("Invalid attachment metadata");
  return metadata;
}

// The store's profile-image check reads attachment metadata through this service. Registered as
// the program starts, so that every store of a program built with the files service has it.
const bool ATTACHMENT_READER_REGISTERED =
    (set_attachment_metadata_reader(&_attachment_metadata), true);

Files::Files(Store& store) : store(store), root(store.root()) {}

Path Files::_dir(const std::string& relative) {
  const Path folder = root / relative;
  // Checked before and after: nothing is made through a link, and a link swapped in meanwhile
  // is still caught before the caller writes into the folder.
  const auto check = [&folder] {
    for (Path part = folder;; part = part.parent_path()) {
      if (fs::is_symlink(part)) throw InvalidRequest("Unsafe storage directory");
      if (part == part.parent_path()) break;
    }
  };
  check();
  fs::make_dirs(folder);
  check();
  return folder;
}

FileLock Files::_lock(const std::string& name) { return store._file_lock(name); }

Json Files::_metadata(const Json& attachment_id) {
  return _attachment_metadata(root, attachment_id);
}

}  // namespace tessalin
