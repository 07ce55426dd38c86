#pragma once
// The file layer. Every file operation of Tessalin goes through here, so that there is one place
// that knows how files are created exclusively, replaced atomically and opened without following
// links, and one seam where tests can make the Nth operation fail.
//
// Failures are thrown with throw_system_error (NotFound, AlreadyExists, PermissionDenied or
// IoFailure carrying the system's text and the path).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessalin::platform::fs {

using Path = std::filesystem::path;

// What identifies one version of a file without reading it: from lstat.
struct Stamp {
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::int64_t size = 0;
  std::uint64_t inode = 0;
  bool operator==(const Stamp&) const = default;
};

// The stamp of the entry itself (a link is not followed); nullopt when nothing is there.
std::optional<Stamp> stamp(const Path& path);

// An open file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC; throws on failure.
Fd open(const Path& path, int flags, mode_t mode = 0600);

// Reads a whole regular file. With no_follow a symbolic link at the final name is refused
// (ELOOP). At most `limit` bytes are read; a longer file throws IoFailure "File too large: 'path'".
std::string read_file(const Path& path, bool no_follow = true,
                      std::size_t limit = static_cast<std::size_t>(-1));

// A folder opened for reading the files in it by name; a link at the folder's own name is
// refused (ELOOP), so the files read through it are the folder's whatever later happens to the
// path.
Fd open_folder(const Path& folder);

// read_file for the entry `name` of an open folder (a link at the name is refused), also giving
// the stamp of the file as opened. `folder_path` names the folder in errors.
std::string read_in(const Fd& folder, const Path& folder_path, std::string_view name,
                    std::size_t limit, Stamp* stamp = nullptr);

// The same, reading into `room`, which is grown as needed and kept for the next call, so that
// reading many files allocates nothing per file. The bytes are the first ones of `room`, which
// the returned view shows.
std::string_view read_in(const Fd& folder, const Path& folder_path, std::string_view name,
                         std::size_t limit, Stamp* stamp, std::string& room);

// Reads from an open descriptor until its end or `cap` bytes, whichever comes first (`expected`
// sizes the buffer; a read that brings the total to exactly that size is taken as the end). Callers
// pass limit + 1 as the cap to tell a file of exactly `limit` bytes from a longer one, whatever size
// fstat claimed.
std::string read_up_to(int fd, std::size_t cap, std::size_t expected, const Path& path);

// Writes all bytes to an open descriptor.
void write_all(int fd, std::string_view data, const Path& path_for_errors);

// Forces a file's data to stable storage.
void sync(int fd, const Path& path_for_errors);

// Creates a new file that never replaces anything: a temporary file (name beginning ".tmp-" and
// never ending in ".md") in the same folder, written, synced, hard-linked to `path`, then unlinked
// whether or not the link succeeded. Throws AlreadyExists when `path` exists; no temporary is left
// behind on any failure.
void create_exclusive(const Path& path, std::string_view data, mode_t mode = 0600);

// A new file written in pieces, for content too large to hold whole, that never replaces
// anything: the folder of `path` is opened without following a link at any level, a temporary is
// made in it with exactly `mode` (where the system allows, a file without any name, so that even a
// killed process leaves nothing behind; else one named ".tmp-…", never ending in ".md", created
// exclusively), `write` appends to it, and `publish` syncs it, links it to the final name
// (AlreadyExists when that name is taken; nothing is replaced), drops any temporary name and syncs
// the folder. Until `publish` succeeds the final name is never touched, and an unpublished file (a
// failure, an exception on the way) leaves nothing behind once the object goes.
class NewFile {
 public:
  explicit NewFile(const Path& path, mode_t mode = 0600);
  ~NewFile();
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;

  void write(std::string_view data);
  void publish();
  const Path& path() const { return path_; }

 private:
  Path path_;
  Path temp_path_;  // names the temporary in failures
  std::string temp_;
  Fd folder_;
  Fd file_;
  bool anonymous_ = false;  // made without a name (O_TMPFILE)
  bool published_ = false;
};

// Replaces (or creates) `path` atomically: a temporary in the same folder, written and synced,
// renamed over `path`, then the folder synced. Readers see the old or the new whole file, never a
// mixture.
void replace_atomic(const Path& path, std::string_view data, mode_t mode = 0600);

// A fresh temporary beside `path` (same folder, name beginning ".tmp-" and never ending in ".md"),
// created exclusively with exactly `mode`, holding `data` synced to stable storage and linked
// nowhere else. The caller renames it into place or removes it with remove_temp. Nothing is left
// behind when this fails.
Path write_temp(const Path& path, std::string_view data, mode_t mode = 0600);

// Removes a temporary (or a name this process just made) after a failure. It bypasses the fault
// seam and ignores errors: the caller is already passing a failure on.
void remove_temp(const Path& path) noexcept;

// mkdir -p with the given mode for the folders it creates. A symbolic link in place of a folder is
// followed only where it already existed above `path`; callers that forbid links check first.
void make_dirs(const Path& path, mode_t mode = 0755);

void rename(const Path& from, const Path& to);
void link(const Path& from, const Path& to);
void unlink(const Path& path);
void fsync_dir(const Path& folder);

// Names of the entries of a folder (no "." or ".."), unsorted.
std::vector<std::string> list_dir(const Path& folder);

// The same, handing each name to `visit` as the listing reads it, so that work on the first names
// can begin before the last are known.
void for_each_name(const Path& folder, const std::function<void(std::string_view)>& visit);

// The entries of a folder that `wanted` accepts, each with its stamp (lstat relative to the open
// folder, so no path is built per entry); unsorted. Entries that vanish meanwhile are left out.
struct StampedEntry {
  std::string name;
  Stamp stamp;
};
std::vector<StampedEntry> list_stamped(const Path& folder,
                                       const std::function<bool(std::string_view)>& wanted);

// ---- Work inside an open folder ----
// A folder opened once and then written into by name: a link swapped in for the folder's path, or
// for a folder above it, after the opening does not redirect what is made inside.

// Opens a folder by its absolute path one name at a time from the root, following no symbolic link
// at any level (a link anywhere fails with "Too many levels of symbolic links" or "Not a
// directory").
Fd open_folder_strict(const Path& folder);

// open() for a file named by its absolute path, following no symbolic link at any level: the
// folders are opened one by one from the root as open_folder_strict does, then the file inside
// the last of them. A file checked by its path and read through this is the file checked, or the
// open fails. Counts as one operation of the fault seam.
Fd open_strict(const Path& path, int flags, mode_t mode = 0600);

// Opens the folder `name` inside an open folder, refusing a link at the name. `path` names it in
// failures.
Fd open_folder_at(const Fd& folder, std::string_view name, const Path& path);

// Makes the folder `name` inside an open folder with `mode` (umask applies). Throws AlreadyExists
// when the name is taken, unless `existing_ok` and a folder (not a link) is there already.
void make_folder_at(const Fd& folder, std::string_view name, mode_t mode, const Path& path,
                    bool existing_ok = false);

// Creates the file `name` inside an open folder exclusively (never through a link, never over
// anything) with exactly `mode`, open for reading and writing.
Fd create_file_at(const Fd& folder, std::string_view name, mode_t mode, const Path& path);

// Links the file `from` of an open folder to the new name `to` of the same folder; never
// replaces anything (AlreadyExists).
void link_at(const Fd& folder, std::string_view from, std::string_view to, const Path& path);

// Renames the file `from` of an open folder to `to` in the same folder, replacing what `to` names.
// `path` (the target) names it in failures.
void rename_at(const Fd& folder, std::string_view from, std::string_view to, const Path& path);

// Removes the name of a file this process just made in an open folder, after a failure; like
// remove_temp it bypasses the fault seam and ignores errors.
void remove_at(const Fd& folder, std::string_view name) noexcept;

// create_file_at, then `data` written into the file. Not synced: the caller syncs once when it
// has written everything (sync_file_system).
void create_at(const Fd& folder, std::string_view name, std::string_view data, mode_t mode,
               const Path& path);

// Forces everything written so far on the file system that holds the open file or folder to
// stable storage, in one call.
void sync_file_system(const Fd& fd, const Path& path);

bool is_symlink(const Path& path);

// The absolute form of a path with every symbolic link resolved; the path need not exist in
// full (the missing tail is appended as written, like Python's Path.resolve()).
Path resolve(const Path& path);

// True when the folder lies on a filesystem whose change notifications report every change made
// on this machine (ext2 to ext4, xfs, btrfs, tmpfs, f2fs, overlayfs); false for network and FUSE
// filesystems, which do not see other machines' writes, and when the filesystem cannot be told. A
// watcher stamps every file of a folder for which it is false. Not an operation of the test seam.
bool local_filesystem(const Path& folder);

// Test seam: counts every file operation made through this layer (open, write, fsync, link,
// rename, unlink, mkdir) and makes the Nth fail with `error_number`, once or from then on.
namespace fault {
void fail_at(std::uint64_t n, bool persistent = false, int error_number = 5 /* EIO */);
// With torn writes on, a write that the seam fails first writes the first half of its bytes, as
// a disk that fills up in the middle of a write does.
void torn_writes(bool on);
void reset();                // no failure, no torn writes, counter back to zero
std::uint64_t operations();  // operations counted since the last reset
// Makes NewFile use named temporaries as it does where the system has no files without a name
// (false: back to the default). Not reset by reset().
void named_temporaries(bool named);
}  // namespace fault

}  // namespace tessalin::platform::fs
