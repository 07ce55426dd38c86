#pragma once
// How the process's allocator treats large buffers.

namespace tessalin::platform::memory {

// Keeps freed buffers of up to 4 MiB for reuse instead of handing their pages back to the kernel
// after every request. An operation on a vault of a thousand credentials reads, decrypts and
// writes several buffers of half a MiB each; with glibc's defaults they are returned when freed
// and come back as fresh pages, zeroed one page fault at a time, which on a virtual machine costs
// more than the operation's own work. Larger buffers (uploads, exports, a whole vault's answer)
// are still mapped apart and returned at once, and at most 16 MiB of free memory is kept at the
// top of a heap. Call once, before any thread starts; without glibc it does nothing.
void keep_freed_buffers() noexcept;

}  // namespace tessalin::platform::memory
