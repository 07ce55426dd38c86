#include "tessalin/platform/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ under glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessalin::platform::memory {

void keep_freed_buffers() noexcept {
#if defined(__GLIBC__)
  // Setting either value turns glibc's adaptive thresholds off, so both are set.
  ::mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
#endif
}

}  // namespace tessalin::platform::memory
