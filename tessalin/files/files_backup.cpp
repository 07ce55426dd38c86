#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "tessalin/errors.hpp"
#include "tessalin/files/files.hpp"
#include "tessalin/platform/crypto.hpp"
#include "tessalin/platform/fs.hpp"
#include "tessalin/store/store.hpp"

namespace tessalin {

namespace fs = platform::fs;
namespace json = platform::json;
using Path = std::filesystem::path;

namespace {

constexpr const char* MANIFEST = "manifest.json";
constexpr const char* FORMAT = "tessalin-backup";
constexpr std::size_t MAX_MEMBERS = MAX_FILES + 1;  // the files and the manifest
constexpr int DEFLATE_LEVEL = 6;
constexpr const char* EXPORTED_REFERENCES =
    "Referenced external files are metadata only; their bytes are not copied.";
constexpr const char* RESTORED_REFERENCES =
    "External attachment paths may need relinking on another machine.";
constexpr const char* INCOMPLETE = "Restore incomplete; inspect new destination before retrying";
constexpr const char* INTEGRITY = "Backup integrity check failed";

struct Member {
  std::string name;
  std::string bytes;
};

const std::string& text_argument(const Json& value, const char* name) {
  if (!value.is_string()) throw TypeFailure(std::string(name) + " must be text");
  return value.get_ref<const std::string&>();
}

// True when `path` is `folder` or lies below it; both absolute and without "..".
bool within(const Path& path, const Path& folder) {
  auto [f, p] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return f == folder.end();
}

// Derived or per-machine state that a backup leaves out.
bool left_out(const std::string& relative) {
  return relative.ends_with(".lock") || relative == ".auth/sessions.json" ||
         relative.starts_with(".imports/plans/") || relative.starts_with(".thumbnails/");
}

// Holds every file of the vault in walk order. Sorted names visited depth first give the order
// of whole paths compared name by name (the file b in folder a before a file named a-c).
class Collector {
 public:
  void walk(const Path& folder, const std::string& prefix) {
    auto names = fs::list_dir(folder);
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      const Path path = folder / name;
      const std::string relative = prefix.empty() ? name : prefix + "/" + name;
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) continue;  // removed by a writer outside the lock
        throw_system_error(errno, path.string());
      }
      if (S_ISLNK(st.st_mode)) throw InvalidRequest("Vault contains a symlink; backup aborted");
      if (S_ISDIR(st.st_mode)) {
        walk(path, relative);
        continue;
      }
      if (!S_ISREG(st.st_mode) || left_out(relative)) continue;
      if (relative == MANIFEST) throw InvalidRequest("Vault has reserved backup manifest name");
      std::string bytes = _bytes(path, MAX_BACKUP - total_);
      total_ += bytes.size();
      if (total_ > MAX_BACKUP || members_.size() >= MAX_FILES)
        throw InvalidRequest("Backup exceeds local limits");
      members_.push_back(Member{relative, std::move(bytes)});
    }
  }

  std::vector<Member>& members() { return members_; }
  std::size_t total() const { return total_; }

 private:
  std::vector<Member> members_;
  std::size_t total_ = 0;
};

[[noreturn]] void zip_failure(zip_t* archive, const Path& path) {
  throw IoFailure(std::string(zip_strerror(archive)) + ": '" + path.string() + "'");
}

void add_member(zip_t* archive, const std::string& name, const std::string& bytes, const Path& path,
                std::time_t stamp) {
  // The buffer is borrowed, not copied: it lives until the archive is closed.
  zip_source_t* source = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
  if (source == nullptr) zip_failure(archive, path);
  const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    zip_failure(archive, path);
  }
  const auto at = static_cast<zip_uint64_t>(index);
  if (zip_set_file_compression(archive, at, ZIP_CM_DEFLATE, DEFLATE_LEVEL) != 0 ||
      zip_file_set_mtime(archive, at, stamp, 0) != 0 ||
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(S_IFREG | 0600) << 16) != 0)
    zip_failure(archive, path);
}

// The archive's output for libzip: a file already open, written at the positions libzip asks
// for. libzip's own file output reaches its file by path, which a link swapped in for the folder
// could send elsewhere; this one writes only into the file made in the checked folder. Failures
// inside libzip's calls are kept and passed on once it returns.
class ArchiveOutput {
 public:
  ArchiveOutput(const fs::Fd& file, Path path) : file_(file), path_(std::move(path)) {
    zip_error_init(&error_);
  }
  ~ArchiveOutput() { zip_error_fini(&error_); }
  ArchiveOutput(const ArchiveOutput&) = delete;
  ArchiveOutput& operator=(const ArchiveOutput&) = delete;

  static zip_int64_t callback(void* self, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    return static_cast<ArchiveOutput*>(self)->handle(data, length, command);
  }

  // The failure that made libzip give up, if it came from here.
  void rethrow() const {
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  zip_int64_t handle(void* data, zip_uint64_t length, zip_source_cmd_t command) {
    try {
      switch (command) {
        case ZIP_SOURCE_SUPPORTS:
          return zip_source_make_command_bitmap(
              ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR,
              ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
              ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
              ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, ZIP_SOURCE_SUPPORTS, -1);
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
        case ZIP_SOURCE_REMOVE:
        case ZIP_SOURCE_COMMIT_WRITE:
        case ZIP_SOURCE_ROLLBACK_WRITE:
          return 0;
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_TELL:
          return 0;  // a new archive has nothing to read
        case ZIP_SOURCE_SEEK: {
          const zip_int64_t to = zip_source_seek_compute_offset(0, 0, data, length, &error_);
          return to < 0 ? -1 : 0;
        }
        case ZIP_SOURCE_STAT:
          if (length < sizeof(zip_stat_t)) return fail(ZIP_ER_INVAL, 0);
          zip_stat_init(static_cast<zip_stat_t*>(data));
          return sizeof(zip_stat_t);
        case ZIP_SOURCE_ERROR:
          return zip_error_to_data(&error_, data, length);
        case ZIP_SOURCE_BEGIN_WRITE:
          position_ = 0;
          size_ = 0;
          return 0;
        case ZIP_SOURCE_WRITE: {
          if (::lseek(file_.get(), position_, SEEK_SET) < 0) throw_system_error(errno, path_.string());
          fs::write_all(file_.get(),
                        std::string_view(static_cast<const char*>(data), static_cast<std::size_t>(length)),
                        path_);
          position_ += static_cast<zip_int64_t>(length);
          size_ = std::max(size_, position_);
          return static_cast<zip_int64_t>(length);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
          const zip_int64_t to = zip_source_seek_compute_offset(
              static_cast<zip_uint64_t>(position_), static_cast<zip_uint64_t>(size_), data, length,
              &error_);
          if (to < 0) return -1;
          position_ = to;
          return 0;
        }
        case ZIP_SOURCE_TELL_WRITE:
          return position_;
        default:
          return fail(ZIP_ER_OPNOTSUPP, 0);
      }
    } catch (const Failure&) {
      failure_ = std::current_exception();
      return fail(ZIP_ER_WRITE, EIO);
    }
  }

  zip_int64_t fail(int zip_code, int system_code) {
    zip_error_set(&error_, zip_code, system_code);
    return -1;
  }

  const fs::Fd& file_;
  Path path_;
  zip_error_t error_;
  zip_int64_t position_ = 0;
  zip_int64_t size_ = 0;
  std::exception_ptr failure_;
};

// Writes the archive into `file`, a new empty file of the checked folder.
void write_archive(const fs::Fd& file, const Path& path, const std::vector<Member>& members,
                   const std::string& manifest) {
  ArchiveOutput output(file, path);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_function_create(&ArchiveOutput::callback, &output, &error);
  zip_t* archive =
      target == nullptr ? nullptr : zip_open_from_source(target, ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) {
    const std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    if (target != nullptr) zip_source_free(target);
    throw IoFailure(message + ": '" + path.string() + "'");
  }
  zip_error_fini(&error);
  try {
    const std::time_t stamp = std::time(nullptr);
    for (const auto& member : members) add_member(archive, member.name, member.bytes, path, stamp);
    add_member(archive, MANIFEST, manifest, path, stamp);
  } catch (...) {
    zip_discard(archive);
    throw;
  }
  if (zip_close(archive) != 0) {
    const std::string message = zip_strerror(archive);
    zip_discard(archive);
    output.rethrow();
    throw IoFailure(message + ": '" + path.string() + "'");
  }
  fs::sync(file.get(), path);
}

std::string temp_name() {
  return ".tmp-" + platform::crypto::hex(platform::crypto::random_bytes(12)) + ".part";
}

// ---- Restore ----

// An archive opened read-only on a descriptor whose file was checked first.
class Archive {
 public:
  Archive(fs::Fd fd) {
    int error = 0;
    archive_ = zip_fdopen(fd.get(), 0, &error);
    if (archive_ == nullptr) throw InvalidRequest("Backup is not a valid ZIP archive");
    fd.release();  // libzip owns it now
  }
  ~Archive() { zip_discard(archive_); }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  zip_t* get() const { return archive_; }

  // The member's bytes, decompressed with its checksum checked, never more than `size` of them.
  std::string read(zip_uint64_t index, zip_uint64_t size) const {
    zip_file_t* file = zip_fopen_index(archive_, index, 0);
    if (file == nullptr) throw InvalidRequest(INTEGRITY);
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    char buffer[65536];
    for (;;) {
      const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
      if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > size) {
        zip_fclose(file);
        throw InvalidRequest(INTEGRITY);
      }
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (zip_fclose(file) != 0) throw InvalidRequest(INTEGRITY);
    return bytes;
  }

 private:
  zip_t* archive_ = nullptr;
};

struct Listed {
  std::string name;
  zip_uint64_t index;
  zip_uint64_t size;
};

bool unsafe_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.back() == '/' ||
      name.find_first_of("\\:") != std::string::npos)
    return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return true;
    start = end + 1;
  }
  return false;
}

// Every member with its declared size, after the count, size, duplicate and name checks.
std::vector<Listed> list_members(const Archive& archive) {
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count < 0) throw InvalidRequest("Backup is not a valid ZIP archive");
  if (static_cast<std::size_t>(count) > MAX_MEMBERS)
    throw InvalidRequest("Expanded backup exceeds local limits");
  std::vector<Listed> members;
  zip_uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE))
      throw InvalidRequest("Backup is not a valid ZIP archive");
    if (st.size > MAX_BACKUP - total) throw InvalidRequest("Expanded backup exceeds local limits");
    total += st.size;
    members.push_back(Listed{st.name, i, st.size});
  }
  std::set<std::string> names;
  for (const auto& member : members)
    if (!names.insert(member.name).second) throw InvalidRequest("Duplicate archive members");
  for (const auto& member : members) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive.get(), member.index, 0, &system, &attributes) != 0)
      throw InvalidRequest("Backup is not a valid ZIP archive");
    const mode_t type = system == ZIP_OPSYS_UNIX ? (attributes >> 16) & S_IFMT : 0;
    if (unsafe_name(member.name) || type == S_IFLNK || type == S_IFDIR)
      throw InvalidRequest("Unsafe archive member");
  }
  return members;
}

// The manifest's format, version and file list, checked against the members.
Json read_manifest(const Archive& archive, const std::vector<Listed>& members) {
  auto found = std::find_if(members.begin(), members.end(),
                            [](const Listed& member) { return member.name == MANIFEST; });
  if (found == members.end()) throw InvalidRequest("Backup manifest is missing");
  const std::string text = archive.read(found->index, found->size);
  Json manifest;
  try {
    manifest = json::parse(text);
  } catch (const InvalidRequest&) {
    throw InvalidRequest("Unsupported backup format");
  }
  if (!manifest.is_object() || manifest.value("format", Json()) != FORMAT ||
      !manifest.value("version", Json()).is_number_integer() || manifest["version"] != 1)
    throw InvalidRequest("Unsupported backup format");
  const Json files = manifest.value("files", Json());
  if (!files.is_object()) throw InvalidRequest("Invalid backup manifest");
  std::set<std::string> listed{MANIFEST};
  for (const auto& [name, entry] : files.items()) {
    const Json size = entry.is_object() ? entry.value("size", Json()) : Json();
    const Json digest = entry.is_object() ? entry.value("sha256", Json()) : Json();
    if (!size.is_number_integer() || size.get<std::int64_t>() < 0 || !digest.is_string())
      throw InvalidRequest("Invalid backup manifest");
    if (name == MANIFEST || !listed.insert(name).second)
      throw InvalidRequest("Manifest does not match archive");
  }
  std::set<std::string> names;
  for (const auto& member : members) names.insert(member.name);
  if (names != listed) throw InvalidRequest("Manifest does not match archive");
  return files;
}

std::function<void()>& _backup_hook() {
  static std::function<void()> hook;
  return hook;
}

// Writes verified files below a new destination folder, each folder opened relative to the one
// above it without following a link, so nothing lands outside the destination whatever appears
// in it meanwhile. Files are not synced one by one: sync() forces them all out at the end.
class Restorer {
 public:
  Restorer(fs::Fd top, Path top_path) : top_(std::move(top)), top_path_(std::move(top_path)) {}

  void write(const Member& member) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= member.name.size()) {
      std::size_t end = member.name.find('/', start);
      if (end == std::string::npos) end = member.name.size();
      const std::string_view part = std::string_view(member.name).substr(start, end - start);
      // "a//b" and "./a" name the same files as "a/b" and "a" would.
      if (!part.empty() && part != ".") parts.push_back(part);
      start = end + 1;
    }
    if (parts.empty()) throw InvalidRequest("Unsafe archive member");
    const bool account = parts.size() > 1 && parts.front() == ".auth";

    // The folders of the previous file that this one shares stay open.
    std::size_t shared = 0;
    while (shared < open_.size() && shared + 1 < parts.size() && open_[shared].name == parts[shared])
      ++shared;
    open_.resize(shared);
    Path folder_path = top_path_;
    for (std::size_t i = 0; i < shared; ++i) folder_path /= open_[i].name;
    for (std::size_t i = shared; i + 1 < parts.size(); ++i) {
      const fs::Fd& above = i == 0 ? top_ : open_[i - 1].fd;
      folder_path /= parts[i];
      fs::make_folder_at(above, parts[i], account ? 0700 : 0755, folder_path, /*existing_ok=*/true);
      open_.push_back(Folder{std::string(parts[i]), fs::open_folder_at(above, parts[i], folder_path)});
    }
    // The account folder is private whatever the umask or an earlier member made of it.
    if (account && ::fchmod(open_.front().fd.get(), 0700) != 0)
      throw_system_error(errno, (top_path_ / ".auth").string());
    const fs::Fd& folder = parts.size() == 1 ? top_ : open_[parts.size() - 2].fd;
    // Every restored file is owner-only from its creation, the credential vault and the account
    // files among them.
    fs::create_at(folder, parts.back(), member.bytes, 0600, top_path_ / member.name);
  }

  void sync() { fs::sync_file_system(top_, top_path_); }

 private:
  struct Folder {
    std::string name;
    fs::Fd fd;
  };
  fs::Fd top_;
  Path top_path_;
  std::vector<Folder> open_;  // the folders of the last file written, from the top down
};

}  // namespace

Json Files::export_backup(const Json& path) {
  const Path archive = _local(text_argument(path, "path"), false, false);
  const Path resolved = fs::resolve(archive);
  if (fs::stamp(archive) || within(resolved, root))
    throw InvalidRequest("Backup must be a new file outside the vault");
  // Opened through no link when it is checked; the archive is made inside this very folder.
  const Path folder_path = _local(archive.parent_path(), true);
  const fs::Fd folder = fs::open_folder_strict(folder_path);

  Collector collector;
  std::string digest;
  {
    FileLock lock = store._write_guard();
    collector.walk(root, "");
    Json files = Json::object();
    json::ObjectIndex listed(files);
    for (const auto& member : collector.members())
      listed.set(member.name, Json{{"sha256", _hash(member.bytes)}, {"size", member.bytes.size()}});
    Json manifest = Json::object();
    manifest["format"] = FORMAT;
    manifest["version"] = 1;
    manifest["created_at"] = now();
    manifest["files"] = std::move(files);

    // The archive is finished under a temporary name and linked to its own, so it appears whole
    // or not at all, and never replaces a file that appeared meanwhile.
    if (_backup_hook()) _backup_hook()();
    const std::string temp = temp_name();
    const Path temp_path = folder_path / temp;
    {
      const fs::Fd file = fs::create_file_at(folder, temp, 0600, temp_path);
      try {
        write_archive(file, temp_path, collector.members(), json::line(manifest));
        struct stat st {};
        if (::fstat(file.get(), &st) != 0 || ::lseek(file.get(), 0, SEEK_SET) < 0)
          throw_system_error(errno, temp_path.string());
        digest = platform::crypto::sha256_hex(fs::read_up_to(
            file.get(), static_cast<std::size_t>(st.st_size) + 1,
            static_cast<std::size_t>(st.st_size), temp_path));
        fs::link_at(folder, temp, archive.filename().native(), archive);
      } catch (...) {
        fs::remove_at(folder, temp);
        throw;
      }
    }
    fs::remove_at(folder, temp);
    try {
      fs::sync(folder.get(), folder_path);
    } catch (...) {
      fs::remove_at(folder, archive.filename().native());
      throw;
    }
  }

  Json result = Json::object();
  result["path"] = archive.string();
  result["sha256"] = digest;
  result["files"] = collector.members().size();
  result["bytes"] = collector.total();
  result["external_references"] = EXPORTED_REFERENCES;
  return result;
}

void set_backup_hook(std::function<void()> hook) { _backup_hook() = std::move(hook); }

Json Files::restore_backup(const Json& path, const Json& destination) {
  const Path source = _local(text_argument(path, "path"));
  const Path target = _local(text_argument(destination, "destination"), false, false);
  // Inside the vault a restored file would be taken for the vault's own: an owner account in
  // ".auth", a folder where a record belongs, files swept into the next backup.
  if (within(fs::resolve(target), root))
    throw InvalidRequest("Restore destination must be outside the vault");
  if (fs::stamp(target)) throw InvalidRequest("Restore destination must not exist");
  // The checked folder is opened now, through no link, and everything is made relative to it: a
  // link swapped in for it during the verification below redirects nothing.
  const fs::Fd parent = fs::open_folder_strict(_local(target.parent_path(), true));

  // Size and type are read from the open descriptor, so they describe the bytes libzip reads.
  fs::Fd fd = fs::open_strict(source, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_system_error(errno, source.string());
  if (!S_ISREG(st.st_mode)) throw InvalidRequest("Expected a regular file");
  if (static_cast<std::size_t>(st.st_size) > MAX_BACKUP)
    throw InvalidRequest("Backup exceeds local limits");
  const Archive archive(std::move(fd));
  const std::vector<Listed> members = list_members(archive);
  const Json files = read_manifest(archive, members);

  std::map<std::string_view, const Listed*> by_name;
  for (const auto& member : members) by_name.emplace(member.name, &member);
  std::vector<Member> verified;
  verified.reserve(files.size());
  for (const auto& [name, entry] : files.items()) {
    const Listed& found = *by_name.at(name);
    std::string bytes = archive.read(found.index, found.size);
    if (bytes.size() != entry["size"].get<std::uint64_t>() || _hash(bytes) != entry["sha256"])
      throw InvalidRequest(INTEGRITY);
    verified.push_back(Member{name, std::move(bytes)});
  }

  if (_backup_hook()) _backup_hook()();

  // A folder that appeared since the check is never entered.
  try {
    fs::make_folder_at(parent, target.filename().native(), 0700, target);
  } catch (const AlreadyExists&) {
    throw InvalidRequest("Restore destination must not exist");
  } catch (const Failure&) {
    throw InvalidRequest(INCOMPLETE);
  }
  try {
    Restorer restorer(fs::open_folder_at(parent, target.filename().native(), target), target);
    for (const auto& member : verified) restorer.write(member);
    // One sync for everything: a crash before it leaves a destination that an interrupted restore
    // also leaves, new and incomplete, never a changed vault.
    restorer.sync();
  } catch (const Failure&) {
    throw InvalidRequest(INCOMPLETE);
  }

  Json result = Json::object();
  result["destination"] = target.string();
  result["files"] = verified.size();
  result["verified"] = true;
  result["external_references"] = RESTORED_REFERENCES;
  return result;
}

}  // namespace tessalin
