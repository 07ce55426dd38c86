#include "tessalin/platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <type_traits>

#include "tessalin/errors.hpp"

namespace tessalin::platform::fs {

namespace {

// The fault seam; a `_target` of 0 means no failure is armed.
std::atomic<std::uint64_t> _count{0};
std::atomic<std::uint64_t> _target{0};
std::atomic<bool> _persistent{false};
std::atomic<int> _error_number{EIO};
// NewFile makes named temporaries even where the system offers files without a name.
std::atomic<bool> _named_only{false};
std::atomic<bool> _torn{false};

// Every counted operation calls this first; an armed failure makes the operation fail as if the
// system call had returned `_error_number`.
// `path` names the file in the failure; a callable giving the name is called only then.
template <typename Name>
void _check(const Name& path) {
  const std::uint64_t n = _count.fetch_add(1) + 1;
  const std::uint64_t target = _target.load();
  if (target == 0) return;
  if (n == target || (n > target && _persistent.load())) {
    if constexpr (std::is_invocable_v<Name>) {
      throw_system_error(_error_number.load(), path());
    } else {
      throw_system_error(_error_number.load(), path.string());
    }
  }
}

// Reads from an open descriptor into `room` (grown as needed, never shrunk) until its end or
// `cap` bytes, and gives the number of bytes read. `expected`, the size fstat gave, sizes the
// room; a read that brings the total to exactly that size, short of what was asked, is the end.
template <typename Name>
std::size_t _read_into(int fd, std::size_t cap, std::size_t expected, std::string& room,
                       const Name& path) {
  std::size_t size = 0;
  while (size < cap) {
    if (size == room.size())
      room.resize(std::min(cap, std::max({expected + 1, std::size_t{4096}, 2 * room.size()})));
    const ssize_t n = ::read(fd, room.data() + size, room.size() - size);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_system_error(errno, path());
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
    // A second read to find the end again would cost a system call per file.
    if (size == expected && size < room.size()) break;
  }
  return size;
}

std::int64_t _ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

Stamp _stamp_of(const struct stat& st) {
  return Stamp{_ns(st.st_mtim), _ns(st.st_ctim), static_cast<std::int64_t>(st.st_size),
               static_cast<std::uint64_t>(st.st_ino)};
}

std::string _random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_system_error(errno, "");
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes * 2);
  for (unsigned char c : raw) {
    hex += DIGITS[c >> 4];
    hex += DIGITS[c & 0xf];
  }
  return hex;
}

}  // namespace

// Removing our own temporary bypasses the seam and ignores failure. An injected failure here
// would only fake the leftover a fault sweep is meant to rule out, and a real one must not hide
// the outcome the caller needs to hear (the original failure, or a file that now exists); the
// name never ends in ".md", so a rare leftover stays out of every listing.
void remove_temp(const Path& path) noexcept { ::unlink(path.c_str()); }

// A fresh temporary beside `path`, created exclusively with exactly `mode` (umask does not
// apply), holding `data` synced to stable storage. The descriptor is closed on return.
Path write_temp(const Path& path, std::string_view data, mode_t mode) {
  const Path temp = path.parent_path() / (".tmp-" + _random_hex(12) + ".part");
  Fd fd = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  try {
    if (::fchmod(fd.get(), mode) != 0) throw_system_error(errno, temp.string());
    write_all(fd.get(), data, temp);
    sync(fd.get(), temp);
  } catch (...) {
    fd = Fd();
    remove_temp(temp);
    throw;
  }
  return temp;
}

std::optional<Stamp> stamp(const Path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw_system_error(errno, path.string());
  }
  return _stamp_of(st);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Fd open(const Path& path, int flags, mode_t mode) {
  _check(path);
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw_system_error(errno, path.string());
  return Fd(fd);
}

std::string read_file(const Path& path, bool no_follow, std::size_t limit) {
  // O_NONBLOCK so that a FIFO planted at the name opens at once and is refused below instead
  // of waiting for a writer; it changes nothing for a regular file.
  Fd fd = open(path, O_RDONLY | O_NONBLOCK | (no_follow ? O_NOFOLLOW : 0));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_system_error(errno, path.string());
  if (!S_ISREG(st.st_mode)) throw IoFailure("Not a regular file: '" + path.string() + "'");

  // Reading one byte past the limit tells a file of exactly `limit` bytes from a longer one,
  // whatever size fstat claimed (the file may be growing).
  const std::size_t cap = limit == static_cast<std::size_t>(-1) ? limit : limit + 1;
  std::string data = read_up_to(fd.get(), cap, static_cast<std::size_t>(st.st_size), path);
  if (data.size() > limit) throw IoFailure("File too large: '" + path.string() + "'");
  return data;
}

Fd open_folder(const Path& folder) { return open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW); }

std::string read_in(const Fd& folder, const Path& folder_path, std::string_view name,
                    std::size_t limit, Stamp* stamp) {
  std::string room;
  const std::size_t size = read_in(folder, folder_path, name, limit, stamp, room).size();
  room.resize(size);
  return room;
}

std::string_view read_in(const Fd& folder, const Path& folder_path, std::string_view name,
                         std::size_t limit, Stamp* stamp, std::string& room) {
  const std::string file(name);
  // Paths are made only for messages: a scan reads thousands of files and fails on few.
  const auto path = [&]() { return (folder_path / file).string(); };
  _check(path);
  int raw;
  do {
    raw = ::openat(folder.get(), file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) throw_system_error(errno, path());
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_system_error(errno, path());
  if (!S_ISREG(st.st_mode)) throw IoFailure("Not a regular file: '" + path() + "'");
  if (stamp != nullptr) *stamp = _stamp_of(st);
  const auto too_large = [&]() { return IoFailure("File too large: '" + path() + "'"); };
  if (static_cast<std::uint64_t>(st.st_size) > limit) throw too_large();
  const std::size_t cap = limit == static_cast<std::size_t>(-1) ? limit : limit + 1;
  const std::size_t size =
      _read_into(fd.get(), cap, static_cast<std::size_t>(st.st_size), room, path);
  if (size > limit) throw too_large();
  return std::string_view(room.data(), size);
}

void write_all(int fd, std::string_view data, const Path& path_for_errors) {
  while (!data.empty()) {
    try {
      _check(path_for_errors);
    } catch (...) {
      // A torn write: the disk took the first half before it failed.
      if (_torn.load() && data.size() > 1) (void)!::write(fd, data.data(), data.size() / 2);
      throw;
    }
    ssize_t n;
    do {
      n = ::write(fd, data.data(), data.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) throw_system_error(errno, path_for_errors.string());
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void sync(int fd, const Path& path_for_errors) {
  _check(path_for_errors);
  if (::fsync(fd) != 0) throw_system_error(errno, path_for_errors.string());
}

void create_exclusive(const Path& path, std::string_view data, mode_t mode) {
  const Path temp = write_temp(path, data, mode);
  // The final name is a second link to the finished temporary, so it appears whole or not at all
  // and never replaces anything; the temporary goes whatever the link did.
  try {
    fs::link(temp, path);  // qualified: argument lookup also finds std::filesystem's
  } catch (...) {
    remove_temp(temp);
    throw;
  }
  remove_temp(temp);
  fsync_dir(path.parent_path().empty() ? Path(".") : path.parent_path());
}

NewFile::NewFile(const Path& path, mode_t mode)
    : path_(path),
      temp_(".tmp-" + _random_hex(12) + ".part"),
      folder_(open_folder_strict(path.parent_path())) {
  temp_path_ = path.parent_path() / temp_;
  _check(temp_path_);
  int fd = -1;
#ifdef O_TMPFILE
  // A file without a name in the folder where the system has them (and a /proc through which to
  // link one): a process killed on the way leaves nothing at all behind, not even a temporary.
  if (!_named_only.load() && ::access("/proc/self/fd", X_OK) == 0) {
    fd = ::openat(folder_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT)
      throw_system_error(errno, temp_path_.string());
    anonymous_ = fd >= 0;
  }
#endif
  if (fd < 0) {
    fd = ::openat(folder_.get(), temp_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  mode);
    if (fd < 0) throw_system_error(errno, temp_path_.string());
  }
  file_ = Fd(fd);
  // Exactly `mode`, whatever the umask took away.
  if (::fchmod(file_.get(), mode) != 0) {
    const int error = errno;
    file_ = Fd();
    if (!anonymous_) remove_at(folder_, temp_);
    throw_system_error(error, temp_path_.string());
  }
}

NewFile::~NewFile() {
  file_ = Fd();
  if (!published_ && !anonymous_) remove_at(folder_, temp_);
}

void NewFile::write(std::string_view data) { write_all(file_.get(), data, temp_path_); }

void NewFile::publish() {
  sync(file_.get(), temp_path_);
  // The final name is a new link to the finished file: whole or absent, never over anything. A
  // named temporary goes whatever the link did (the destructor, after a failure).
  if (anonymous_) {
    _check(path_);
    const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
    if (::linkat(AT_FDCWD, self.c_str(), folder_.get(), path_.filename().c_str(),
                 AT_SYMLINK_FOLLOW) != 0)
      throw_system_error(errno, path_.string());
    published_ = true;
  } else {
    link_at(folder_, temp_, path_.filename().string(), path_);
    published_ = true;
    remove_at(folder_, temp_);
  }
  file_ = Fd();
  sync(folder_.get(), path_.parent_path());
}

void replace_atomic(const Path& path, std::string_view data, mode_t mode) {
  const Path temp = write_temp(path, data, mode);
  try {
    fs::rename(temp, path);  // qualified, as above
  } catch (...) {
    remove_temp(temp);
    throw;
  }
  fsync_dir(path.parent_path().empty() ? Path(".") : path.parent_path());
}

void make_dirs(const Path& path, mode_t mode) {
  std::vector<Path> parts;
  for (const Path& part : path)
    if (!part.empty()) parts.push_back(part);  // skips the empty element after a trailing "/"
  Path prefix;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    prefix /= parts[i];
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      if (i + 1 == parts.size()) throw_system_error(EEXIST, prefix.string());
      continue;  // a non-folder further up makes the next step fail with "Not a directory"
    }
    if (errno != ENOENT) throw_system_error(errno, prefix.string());
    _check(prefix);
    if (::mkdir(prefix.c_str(), mode) != 0) {
      const int error = errno;
      // Another thread or process may have made it in the meantime.
      if (error == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      throw_system_error(error, prefix.string());
    }
  }
}

void rename(const Path& from, const Path& to) {
  _check(from);
  if (::rename(from.c_str(), to.c_str()) != 0) throw_system_error(errno, from.string());
}

void link(const Path& from, const Path& to) {
  _check(to);
  if (::link(from.c_str(), to.c_str()) != 0) {
    // "File exists" is about the new name; every other failure about the source.
    const int error = errno;
    throw_system_error(error, error == EEXIST ? to.string() : from.string());
  }
}

void unlink(const Path& path) {
  _check(path);
  if (::unlink(path.c_str()) != 0) throw_system_error(errno, path.string());
}

void fsync_dir(const Path& folder) {
  Fd fd = open(folder, O_RDONLY | O_DIRECTORY);
  sync(fd.get(), folder);
}

namespace {

// Calls `visit(folder_fd, name)` for every entry of a folder but "." and "..". `visit` returns an
// errno value to stop with that failure, or 0 to go on.
template <typename Visit>
void _walk(const Path& folder, Visit visit) {
  _check(folder);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) throw_system_error(errno, folder.string());
  const int dir_fd = ::dirfd(dir);
  int error = 0;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if ((error = visit(dir_fd, entry->d_name)) != 0) break;
  }
  ::closedir(dir);
  if (error != 0) throw_system_error(error, folder.string());
}

}  // namespace

std::vector<StampedEntry> list_stamped(const Path& folder,
                                       const std::function<bool(std::string_view)>& wanted) {
  std::vector<StampedEntry> entries;
  _walk(folder, [&](int dir_fd, const char* name) {
    if (!wanted(name)) return 0;
    struct stat st {};
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
    entries.push_back({name, _stamp_of(st)});
    return 0;
  });
  return entries;
}

std::vector<std::string> list_dir(const Path& folder) {
  std::vector<std::string> names;
  _walk(folder, [&](int, const char* name) {
    names.emplace_back(name);
    return 0;
  });
  return names;
}

void for_each_name(const Path& folder, const std::function<void(std::string_view)>& visit) {
  _walk(folder, [&](int, const char* name) {
    visit(name);
    return 0;
  });
}

std::string read_up_to(int fd, std::size_t cap, std::size_t expected, const Path& path) {
  std::string data;
  data.resize(_read_into(fd, cap, expected, data, [&]() { return path.string(); }));
  return data;
}

namespace {

// The folder at an absolute path, opened name by name from the root without following a link;
// `named` is the path failures name.
Fd _folder_strict(const Path& folder, const Path& named) {
  if (!folder.is_absolute()) throw_system_error(EINVAL, named.string());
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw_system_error(errno, named.string());
  Fd current(fd);
  for (const Path& part : folder.relative_path()) {
    if (part.empty() || part == ".") continue;
    fd = ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw_system_error(errno, named.string());
    current = Fd(fd);
  }
  return current;
}

}  // namespace

Fd open_folder_strict(const Path& folder) {
  _check(folder);
  return _folder_strict(folder, folder);
}

Fd open_strict(const Path& path, int flags, mode_t mode) {
  _check(path);
  const Fd folder = _folder_strict(path.parent_path(), path);
  const int fd =
      ::openat(folder.get(), path.filename().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw_system_error(errno, path.string());
  return Fd(fd);
}

Fd open_folder_at(const Fd& folder, std::string_view name, const Path& path) {
  _check(path);
  const std::string text(name);
  const int fd =
      ::openat(folder.get(), text.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw_system_error(errno, path.string());
  return Fd(fd);
}

void make_folder_at(const Fd& folder, std::string_view name, mode_t mode, const Path& path,
                    bool existing_ok) {
  _check(path);
  const std::string text(name);
  if (::mkdirat(folder.get(), text.c_str(), mode) == 0) return;
  const int error = errno;
  struct stat st {};
  if (error == EEXIST && existing_ok &&
      ::fstatat(folder.get(), text.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return;
  throw_system_error(error, path.string());
}

Fd create_file_at(const Fd& folder, std::string_view name, mode_t mode, const Path& path) {
  _check(path);
  const std::string text(name);
  const int fd = ::openat(folder.get(), text.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) throw_system_error(errno, path.string());
  Fd file(fd);
  // Exactly `mode`, whatever the umask took away.
  if (::fchmod(file.get(), mode) != 0) {
    const int error = errno;
    remove_at(folder, name);
    throw_system_error(error, path.string());
  }
  return file;
}

void link_at(const Fd& folder, std::string_view from, std::string_view to, const Path& path) {
  _check(path);
  const std::string source(from);
  const std::string target(to);
  if (::linkat(folder.get(), source.c_str(), folder.get(), target.c_str(), 0) != 0)
    throw_system_error(errno, path.string());
}

void rename_at(const Fd& folder, std::string_view from, std::string_view to, const Path& path) {
  _check(path);
  const std::string source(from);
  const std::string target(to);
  if (::renameat(folder.get(), source.c_str(), folder.get(), target.c_str()) != 0)
    throw_system_error(errno, path.string());
}

void remove_at(const Fd& folder, std::string_view name) noexcept {
  const std::string text(name);
  ::unlinkat(folder.get(), text.c_str(), 0);
}

void create_at(const Fd& folder, std::string_view name, std::string_view data, mode_t mode,
               const Path& path) {
  const Fd file = create_file_at(folder, name, mode, path);
  write_all(file.get(), data, path);
}

void sync_file_system(const Fd& fd, const Path& path) {
  _check(path);
#ifdef __linux__
  if (::syncfs(fd.get()) != 0) throw_system_error(errno, path.string());
#else
  // Without syncfs the descriptor's own file is forced out, then everything else is scheduled.
  if (::fsync(fd.get()) != 0) throw_system_error(errno, path.string());
  ::sync();
#endif
}

bool is_symlink(const Path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Path resolve(const Path& path) {
  try {
    return std::filesystem::weakly_canonical(std::filesystem::absolute(path));
  } catch (const std::filesystem::filesystem_error& failure) {
    throw_system_error(failure.code().value(), path.string());
  }
}

bool local_filesystem(const Path& folder) {
  struct statfs info {};
  if (::statfs(folder.c_str(), &info) != 0) return false;
  switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
    case 0x794C7630:  // overlayfs
      return true;
    default:
      return false;
  }
}

namespace fault {

// Arming also restarts the count, so "the Nth operation" is counted from this call.
void fail_at(std::uint64_t n, bool persistent, int error_number) {
  _target.store(0);
  _persistent.store(persistent);
  _error_number.store(error_number);
  _count.store(0);
  _target.store(n);
}

void torn_writes(bool on) { _torn.store(on); }

void reset() {
  _target.store(0);
  _persistent.store(false);
  _torn.store(false);
  _error_number.store(EIO);
  _count.store(0);
}

std::uint64_t operations() { return _count.load(); }

void named_temporaries(bool named) { _named_only.store(named); }

}  // namespace fault

}  // namespace tessalin::platform::fs
