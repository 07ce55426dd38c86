#pragma once
// How the process's allocator treats large buffers, and who may look into the process's memory.

namespace tessalin::platform::memory {

// Keeps freed buffers of up to 4 MiB for reuse instead of handing their pages back to the kernel
// after every request. An operation on a vault of a thousand credentials reads, decrypts and
// writes several buffers of half a MiB each; with glibc's defaults they are returned when freed
// and come back as fresh pages, zeroed one page fault at a time, which on a virtual machine costs
// more than the operation's own work. Larger buffers (uploads, exports, a whole vault's answer)
// are still mapped apart and returned at once, and at most 16 MiB of free memory is kept at the
// top of a heap. Call once, before any thread starts; without glibc it does nothing.
void keep_freed_buffers() noexcept;

// Makes the process non-dumpable (no same-user debugger, no /proc/<pid>/mem, maps or environ for
// a peer without privileges) and sets its core file limit to 0. Every mode that may ever hold an
// unlocked credential vault calls it first thing, before it prints its start line or opens a
// socket: the kernel checks access to /proc/<pid>/mem when a handle is opened, not when it is
// read, so a handle opened by a peer before the first unlock would read the key afterwards.
// Calling it again is harmless (the vault asks again on every unlock). On systems without
// PR_SET_DUMPABLE only the core limit is set.
void keep_secrets_out_of_reach() noexcept;

}  // namespace tessalin::platform::memory
