#include "tessalin/store/filelock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "tessalin/errors.hpp"
#include "tessalin/platform/fs.hpp"

namespace tessalin {

namespace {

constexpr auto RETRY_INTERVAL = std::chrono::milliseconds(50);

// Puts the file position back however the byte-range adapter is left.
class PositionGuard {
 public:
  explicit PositionGuard(int fd) : fd_(fd), position_(::lseek(fd, 0, SEEK_CUR)) {
    if (position_ < 0) throw_system_error(errno, "");
  }
  ~PositionGuard() { ::lseek(fd_, position_, SEEK_SET); }
  PositionGuard(const PositionGuard&) = delete;
  PositionGuard& operator=(const PositionGuard&) = delete;

 private:
  int fd_;
  off_t position_;
};

void _whole_file(int fd, int operation) {
  const int op = operation == LOCK_EXCLUSIVE ? LOCK_EX : LOCK_UN;
  while (::flock(fd, op) != 0) {
    if (errno != EINTR) throw_system_error(errno, "");
  }
}

// Open-file-description locks rather than classic fcntl locks: like flock they belong to the open
// file, so a second open in the same process waits too, and closing one descriptor of the process
// does not drop a lock held through another.
void _byte_range(int fd, int operation) {
  PositionGuard guard(fd);
  if (::lseek(fd, 0, SEEK_SET) < 0) throw_system_error(errno, "");
  struct ::flock region {};
  region.l_type = operation == LOCK_EXCLUSIVE ? F_WRLCK : F_UNLCK;
  region.l_whence = SEEK_SET;
  region.l_start = 0;
  region.l_len = 1;
  for (;;) {
    if (::fcntl(fd, F_OFD_SETLK, &region) == 0) return;
    const int error = errno;
    if (error == EINTR) continue;
    const bool held = error == EAGAIN || error == EACCES || error == EDEADLK;
    if (operation != LOCK_EXCLUSIVE || !held) throw_system_error(error, "");
    std::this_thread::sleep_for(RETRY_INTERVAL);
  }
}

}  // namespace

void flock(int fd, int operation, LockMethod method) {
  if (operation != LOCK_EXCLUSIVE && operation != LOCK_UNLOCK)
    throw InvalidRequest("Unsupported lock operation");
  switch (method) {
    case LockMethod::whole_file:
      return _whole_file(fd, operation);
    case LockMethod::byte_range:
      return _byte_range(fd, operation);
  }
  throw InvalidRequest("Unsupported lock operation");
}

FileLock::FileLock(const std::filesystem::path& root, const std::string& name, LockMethod method) {
  platform::fs::Fd fd = platform::fs::open(root / name, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  flock(fd.get(), LOCK_EXCLUSIVE, method);
  fd_ = fd.release();
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

// Closing the only descriptor of the open file releases either kind of lock.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tessalin
