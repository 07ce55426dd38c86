/*
 * Checks that FileLock and the three-argument flock adapter keep other holders out, between
 * threads, between forked processes and after a guard is moved. A helper opens the lock file a
 * second time and tries a non-blocking lock of the same kind, so the checks see what the kernel
 * grants, not what the guard believes. Fixture tests run once for each LockMethod in a directory
 * of their own; the last test covers the byte-range method alone, where the file position must
 * survive locking.
 */
#include "tessalin/store/filelock.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "tessalin/platform/fs.hpp"
#include "tests/support/support.hpp"

namespace tessalin {
namespace {

using std::filesystem::path;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

const std::string NAME = ".write.lock";

// Tries, without waiting, to take the same kind of lock through a second open of the file.
// True when that succeeded (the second open is closed again at once, releasing it).
bool free_for_another_open(const path& file, LockMethod method) {
  // Both kinds of lock belong to the open file description, so a duplicate of the holder's
  // descriptor would share its lock and find the file free. O_RDWR is needed for a write lock
  // through fcntl, and without O_CREAT a lock file that is gone throws instead of looking free.
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + file.string());
  bool got;
  if (method == LockMethod::whole_file) {
    got = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  } else {
    // The braces zero l_pid, which F_OFD_SETLK requires; any other value fails with EINVAL and the
    // file would look held.
    struct ::flock region {};
    region.l_type = F_WRLCK;
    region.l_whence = SEEK_SET;
    region.l_start = 0;
    region.l_len = 1;
    got = ::fcntl(fd, F_OFD_SETLK, &region) == 0;
  }
  ::close(fd);
  return got;
}

off_t position(int fd) { return ::lseek(fd, 0, SEEK_CUR); }

class FileLockTest : public ::testing::TestWithParam<LockMethod> {
 protected:
  path lock_path() const { return dir_ / NAME; }
  TempDir dir_;
};

TEST_P(FileLockTest, HoldsUntilItGoesOutOfScope) {
  {
    FileLock lock(dir_.path(), NAME, GetParam());
    EXPECT_FALSE(free_for_another_open(lock_path(), GetParam()));
  }
  EXPECT_TRUE(free_for_another_open(lock_path(), GetParam()));
}

TEST_P(FileLockTest, SecondLockInTheSameProcessWaits) {
  std::mutex events_mutex;
  std::vector<std::string> events;
  const auto record = [&](const std::string& event) {
    std::lock_guard<std::mutex> hold(events_mutex);
    events.push_back(event);
  };
  std::atomic<bool> second_holds{false};
  std::promise<void> started;

  std::optional<FileLock> first(std::in_place, dir_.path(), NAME, GetParam());
  std::thread second([&] {
    // Signalled before the lock is tried: the main thread waits for this while holding the lock,
    // so signalling afterwards would leave both waiting for ever.
    started.set_value();
    try {
      FileLock lock(dir_.path(), NAME, GetParam());
      second_holds = true;
      record("second");
    } catch (const std::exception& failure) {
      record(std::string("second failed: ") + failure.what());
    }
  });
  started.get_future().wait();
  // A pause that gives a broken lock every chance to let the second thread through; nothing
  // below depends on how long it lasts.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(second_holds.load());
  // Recorded while the lock is still held; after reset() the second thread could get its entry in
  // first.
  record("first");
  first.reset();
  second.join();
  EXPECT_TRUE(second_holds.load());
  EXPECT_EQ(events, (std::vector<std::string>{"first", "second"}));
}

// One child's work: `rounds` read-modify-write increments of the counter, each under the lock.
int count_up(const path& root, const path& counter, int rounds, LockMethod method) {
  // The result becomes the child's exit status, so each number names the step that failed; the
  // catch keeps an exception from unwinding into the child's copy of the test runner.
  try {
    for (int i = 0; i < rounds; ++i) {
      FileLock lock(root, NAME, method);
      const int fd = ::open(counter.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return 2;
      char buffer[32] = {};
      if (::pread(fd, buffer, sizeof buffer - 1, 0) < 0) return 3;
      const std::string next = std::to_string(std::stoi(buffer) + 1);
      sched_yield();  // widen the window a missing lock would leave open
      // The count only grows, so the new text is at least as long as the old one ("9" becomes
      // "10") and overwrites it fully without truncation.
      if (::pwrite(fd, next.data(), next.size(), 0) != static_cast<ssize_t>(next.size())) return 4;
      ::close(fd);
    }
    return 0;
  } catch (...) {
    return 5;
  }
}

TEST_P(FileLockTest, ExcludesOtherProcesses) {
  const path counter = dir_ / "counter";
  write_bytes(counter, "0");
  constexpr int CHILDREN = 3, ROUNDS = 20;
  std::vector<pid_t> children;
  for (int c = 0; c < CHILDREN; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // _exit skips destructors, exit handlers and the rest of the test, which belong to the parent.
    if (pid == 0) ::_exit(count_up(dir_.path(), counter, ROUNDS, GetParam()));
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  // Two children that read the same number would write the same successor and lose one step,
  // leaving less than 3 * 20 = 60.
  EXPECT_EQ(read_bytes(counter), std::to_string(CHILDREN * ROUNDS));
}

TEST_P(FileLockTest, RefusesASymbolicLinkAtTheName) {
  struct Case {
    std::string label;
    bool target_exists;
  };
  const std::vector<Case> cases = {{"dangling", false}, {"to a file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const path target = dir_ / "target";
    // remove() deletes a link, not what it points to, and accepts a missing file, so the first
    // round needs no special case.
    std::filesystem::remove(target);
    std::filesystem::remove(lock_path());
    if (c.target_exists) write_bytes(target, "untouched");
    std::filesystem::create_symlink(target, lock_path());
    EXPECT_THROW_KIND(FileLock(dir_.path(), NAME, GetParam()), IoFailure,
                      "Too many levels of symbolic links: '" + lock_path().string() + "'");
    EXPECT_EQ(std::filesystem::exists(target), c.target_exists);
    if (c.target_exists) {
      EXPECT_EQ(read_bytes(target), "untouched");
      EXPECT_TRUE(free_for_another_open(target, GetParam()));
    }
  }
}

TEST_P(FileLockTest, CreatesTheLockFileOwnerOnlyAndKeepsAnExistingOne) {
  // A mask can hide a wrong creation mode: under 077 a requested 0666 would also come out as 0600.
  const mode_t previous = ::umask(0);
  { FileLock lock(dir_.path(), NAME, GetParam()); }
  ::umask(previous);
  struct stat st {};
  ASSERT_EQ(::lstat(lock_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  write_bytes(lock_path(), "left by someone");
  { FileLock lock(dir_.path(), NAME, GetParam()); }
  EXPECT_EQ(read_bytes(lock_path()), "left by someone");
}

TEST_P(FileLockTest, MovedLockKeepsHolding) {
  std::optional<FileLock> original(std::in_place, dir_.path(), NAME, GetParam());
  {
    FileLock moved(std::move(*original));
    original.reset();  // the emptied guard releases nothing
    EXPECT_FALSE(free_for_another_open(lock_path(), GetParam()));
  }
  EXPECT_TRUE(free_for_another_open(lock_path(), GetParam()));
}

TEST_P(FileLockTest, AdapterLocksAndUnlocksAnOpenFile) {
  write_bytes(lock_path(), "");
  platform::fs::Fd fd = platform::fs::open(lock_path(), O_RDWR);
  flock(fd.get(), LOCK_EXCLUSIVE, GetParam());
  EXPECT_FALSE(free_for_another_open(lock_path(), GetParam()));
  flock(fd.get(), LOCK_EXCLUSIVE, GetParam());  // taking it again through the same open is fine
  // One unlock ends the lock although it was taken twice; takes are not counted.
  flock(fd.get(), LOCK_UNLOCK, GetParam());
  EXPECT_TRUE(free_for_another_open(lock_path(), GetParam()));
}

TEST_P(FileLockTest, AdapterRefusesOtherOperations) {
  write_bytes(lock_path(), "");
  platform::fs::Fd fd = platform::fs::open(lock_path(), O_RDWR);
  // Shared, non-blocking, a combination, nothing at all.
  for (const int operation : {LOCK_SH, LOCK_NB, LOCK_EX | LOCK_NB, LOCK_UN | LOCK_NB, 0, 3}) {
    SCOPED_TRACE(operation);
    EXPECT_THROW_KIND(flock(fd.get(), operation, GetParam()), InvalidRequest,
                      "Unsupported lock operation");
    // A refused operation must not have locked first: LOCK_EX | LOCK_NB would otherwise leave a
    // lock behind.
    EXPECT_TRUE(free_for_another_open(lock_path(), GetParam()));
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, FileLockTest,
                         ::testing::Values(LockMethod::whole_file, LockMethod::byte_range),
                         [](const auto& info) {
                           return info.param == LockMethod::whole_file ? "WholeFile" : "ByteRange";
                         });

TEST(ByteRangeLock, RestoresTheFilePositionOnEveryWayOut) {
  TempDir dir;
  const path file = dir / "lock";
  write_bytes(file, "0123456789");
  platform::fs::Fd fd = platform::fs::open(file, O_RDWR);
  // The file has 10 bytes, so these are its start, a middle place, its exact end and a place
  // beyond it, which lseek allows.
  for (const off_t start : {off_t{0}, off_t{3}, off_t{10}, off_t{25}}) {
    SCOPED_TRACE(start);
    ASSERT_EQ(::lseek(fd.get(), start, SEEK_SET), start);
    flock(fd.get(), LOCK_EXCLUSIVE, LockMethod::byte_range);
    EXPECT_EQ(position(fd.get()), start);
    flock(fd.get(), LOCK_UNLOCK, LockMethod::byte_range);
    EXPECT_EQ(position(fd.get()), start);
  }

  // A write lock through a read-only open fails with something other than "held elsewhere":
  // the failure is passed on at once, and the position is still put back.
  platform::fs::Fd read_only = platform::fs::open(file, O_RDONLY);
  ASSERT_EQ(::lseek(read_only.get(), 4, SEEK_SET), 4);
  EXPECT_THROW_KIND(flock(read_only.get(), LOCK_EXCLUSIVE, LockMethod::byte_range), IoFailure,
                    "Bad file descriptor");
  EXPECT_EQ(position(read_only.get()), 4);
  EXPECT_TRUE(free_for_another_open(file, LockMethod::byte_range));
}

}  // namespace
}  // namespace tessalin
