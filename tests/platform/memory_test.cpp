#include "tessalin/platform/memory.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "tests/support/support.hpp"

namespace {

long minor_faults() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Allocates four buffers of `size` bytes at once, as one operation on a large vault does, writes
// every page and frees them; the page faults this took.
long faults_of_buffers(std::size_t size) {
  const long before = minor_faults();
  std::array<char*, 4> buffers{};
  long marks = 0;
  for (char*& buffer : buffers) {
    buffer = static_cast<char*>(std::malloc(size));
    if (buffer == nullptr) return -1;
    std::memset(buffer, 1, size);
    marks += buffer[size / 2];  // keeps the compiler from eliding the buffer
  }
  const long after = minor_faults();
  for (char* buffer : buffers) std::free(buffer);
  return marks == 4 ? after - before : -1;
}

TEST(Memory, FreedBuffersOfHalfAMebibyteAreReusedWithoutFreshPages) {
  if (tessalin::testing::ADDRESS_SANITIZED || tessalin::testing::THREAD_SANITIZED)
    GTEST_SKIP() << "the sanitizers replace the allocator; its settings do not apply";
  tessalin::platform::memory::keep_freed_buffers();
  constexpr long HALF_MIB = 512 * 1024, PAGES = 4 * HALF_MIB / 4096;
  faults_of_buffers(HALF_MIB);  // the first time, the heap grows
  // With glibc's defaults the freed buffers would go back to the kernel, and every round would
  // fault all of their pages in again.
  for (int round = 0; round < 5; ++round) EXPECT_LT(faults_of_buffers(HALF_MIB), PAGES / 8);
  // Buffers from 4 MiB up are still mapped apart, and so returned to the kernel when freed.
  const auto mapped_blocks = [] { return ::mallinfo2().hblks; };
  const std::size_t before = mapped_blocks();
  // Written through a volatile pointer, so that the compiler keeps each allocation.
  volatile char* large = static_cast<char*>(std::malloc(8 * 1024 * 1024));
  large[0] = 1;
  EXPECT_EQ(mapped_blocks(), before + 1);
  std::free(const_cast<char*>(large));
  volatile char* small = static_cast<char*>(std::malloc(HALF_MIB));
  small[0] = 1;
  EXPECT_EQ(mapped_blocks(), before);
  std::free(const_cast<char*>(small));
}

TEST(Memory, KeepingSecretsOutOfReachMakesTheProcessUndumpableWithoutCoreFiles) {
  // In a child of its own: the test process itself stays dumpable for the sanitizers and
  // debuggers.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    tessalin::platform::memory::keep_secrets_out_of_reach();
    struct rlimit core {};
    const bool core_off = ::getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0;
    const bool undumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
    ::_exit((core_off ? 0 : 1) | (undumpable ? 0 : 2));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a core limit above 0, 2: still dumpable";
}

}  // namespace
