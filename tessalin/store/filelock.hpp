#pragma once
// Advisory lock files through which writers in every thread and process take turns.
//
// FileLock opens root/name (created 0600 if absent, never through a symbolic link), takes an
// exclusive lock, waiting as long as needed, and releases it by closing the file when it goes out
// of scope. The lock belongs to the open file: a second FileLock on the same file waits even in the
// same process, so callers that already hold one pass that fact down instead of locking again.

#include <filesystem>
#include <string>

namespace tessalin {

// The lock adapter's operations.
inline constexpr int LOCK_EXCLUSIVE = 2;  // same value as LOCK_EX
inline constexpr int LOCK_UNLOCK = 8;     // same value as LOCK_UN

enum class LockMethod {
  whole_file,  // flock(2)
  byte_range,  // a one-byte fcntl lock at offset 0, for systems without whole-file locks
};

// Locks or unlocks an open file with the chosen method. LOCK_EXCLUSIVE waits until it holds the
// lock. The byte-range method tries a non-blocking lock of byte 0 every 0.05 s while the byte is
// held elsewhere, passes any other failure on, and restores the file position on every way out. Any
// other operation refuses with InvalidRequest "Unsupported lock operation".
void flock(int fd, int operation, LockMethod method = LockMethod::whole_file);

class FileLock {
 public:
  FileLock(const std::filesystem::path& root, const std::string& name,
           LockMethod method = LockMethod::whole_file);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  int fd_ = -1;
};

}  // namespace tessalin
