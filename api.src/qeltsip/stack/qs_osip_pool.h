/* oSIP's allocations from per-thread free lists. */
#pragma once

#include <stddef.h>

namespace qs {

/* oSIP allocates and frees a dozen small blocks for every header it
 * parses or writes, and a call parses and writes a few dozen headers: the
 * C library's per-thread cache holds only a handful of each size, so most
 * of those went through its arena and its heap was grown and trimmed
 * around every message. Installed as oSIP's allocator, this keeps the
 * blocks a thread frees on lists of its own, by size class, and hands them
 * out again: once a thread's lists have met its peak of live blocks,
 * oSIP's parsing and writing allocate nothing.
 *
 * Each block is a malloc chunk with a small header naming its class, so a
 * block may be freed on any thread (it joins that thread's lists); a
 * thread keeps at most kOsipPoolKeptBytes per class and gives the rest
 * back to the C library, and a thread's lists go back when it ends.
 * Blocks above the largest class are allocated and freed as they come; a
 * pointer without the header (allocated before the pool was installed) is
 * freed as it came. */
constexpr size_t kOsipPoolKeptBytes = 256 * 1024;

void* OsipPoolAlloc(size_t size);
void* OsipPoolRealloc(void* p, size_t size);
void OsipPoolFree(void* p);

/* Installs the pool as oSIP's allocator unless one is installed already,
 * once per process; the code holding it is kept loaded from then on. */
void OsipPoolInstall();

/* This thread's lists: blocks held, and their bytes. */
struct OsipPoolHeld {
  size_t blocks = 0;
  size_t bytes = 0;
};
OsipPoolHeld OsipPoolHeldByThisThread();
/* The usable bytes of the class a request of size bytes is served from,
 * or 0 if it is above the largest class. */
size_t OsipPoolClassBytes(size_t size);

}  // namespace qs
