#include "tessalin/platform/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ under glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace tessalin::platform::memory {

void keep_freed_buffers() noexcept {
#if defined(__GLIBC__)
  // Setting either value turns glibc's adaptive thresholds off, so both are set.
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
#endif
}

void keep_secrets_out_of_reach() noexcept {
#ifdef __linux__
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
#endif
  struct rlimit none {};
  ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace tessalin::platform::memory
