/* oSIP's allocations from per-thread free lists. */
#include <sys/time.h>  // oSIP's headers expect struct timeval

#include "qs_osip_pool.h"

#include <dlfcn.h>
#include <osipparser2/osip_port.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QS_POOL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QS_POOL_ASAN 1
#endif
#if defined(QS_POOL_ASAN)
#include <sanitizer/asan_interface.h>
/* a block on a free list is poisoned, so that a use after oSIP freed it
 * is still reported */
#define QS_POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QS_POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QS_POOL_POISON(p, n) ((void)(p), (void)(n))
#define QS_POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace qs {

namespace {

/* Before every block: its class, a check of its address (a pointer
 * without it did not come from here), and the free list's link. 16 bytes,
 * so the block keeps malloc's alignment. */
struct Header {
  Header* next;
  uint32_t cls;
  uint32_t check;
};
static_assert(sizeof(Header) == 16, "the header keeps the block aligned");

constexpr size_t kClassBytes[] = {16,   32,   48,   64,   96,   128,  192,  256,   384,   512,  768,
                                  1024, 1536, 2048, 3072, 4096, 6144, 8192, 12288, 16384};
constexpr uint32_t kClasses = sizeof kClassBytes / sizeof kClassBytes[0];
constexpr uint32_t kLarge = 0xffff;

uint32_t Check(const Header* h, uint32_t cls) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h) >> 4) ^ 0x5a17c0deu ^ (cls * 0x9e3779b9u);
}

int ClassOf(size_t size) {
  for (uint32_t c = 0; c < kClasses; ++c)
    if (size <= kClassBytes[c]) return static_cast<int>(c);
  return -1;
}

/* Zero-initialised and trivially destroyed, so it is usable on a thread
 * at any time, also after its lists were given back (dead). */
struct Lists {
  Header* head[kClasses];
  uint32_t count[kClasses];
  bool armed;
  bool dead;
};
thread_local Lists t_lists;

void Drain(Lists* l) {
  for (uint32_t c = 0; c < kClasses; ++c) {
    while (l->head[c] != nullptr) {
      Header* h = l->head[c];
      QS_POOL_UNPOISON(h + 1, kClassBytes[c]);
      l->head[c] = h->next;
      free(h);
    }
    l->count[c] = 0;
  }
}

/* Gives a thread's lists back to the C library when the thread ends. */
struct Reaper {
  bool touched = false;
  ~Reaper() {
    Drain(&t_lists);
    t_lists.dead = true;
  }
};
thread_local Reaper t_reaper;

/* A block oSIP had from the C library before the pool was installed (only
 * where oSIP ran in the process before this library loaded) is told apart
 * by its header's place: glibc keeps its chunk header there (the previous
 * chunk's size, then this chunk's size and flags), always mapped, and a
 * chunk's size (32 or more, a multiple of 16 with three flag bits) is never
 * a class number below 20 nor the large mark 0xffff. */
Header* Own(void* p) {
  Header* h = static_cast<Header*>(p) - 1;
  if (h->check != Check(h, h->cls)) return nullptr;
  if (h->cls >= kClasses && h->cls != kLarge) return nullptr;
  return h;
}

void* Fresh(uint32_t cls, size_t bytes) {
  Header* h = static_cast<Header*>(malloc(sizeof(Header) + bytes));
  if (h == nullptr) return nullptr;
  h->next = nullptr;
  h->cls = cls;
  h->check = Check(h, cls);
  return h + 1;
}

}  // namespace

void* OsipPoolAlloc(size_t size) {
  int c = ClassOf(size);
  if (c < 0) return Fresh(kLarge, size);
  Lists& l = t_lists;
  Header* h = l.head[c];
  if (h != nullptr) {
    QS_POOL_UNPOISON(h + 1, kClassBytes[c]);
    l.head[c] = h->next;
    --l.count[c];
    h->next = nullptr;
    return h + 1;
  }
  return Fresh(static_cast<uint32_t>(c), kClassBytes[c]);
}

void OsipPoolFree(void* p) {
  if (p == nullptr) return;
  Header* h = Own(p);
  if (h == nullptr) {
    free(p);
    return;
  }
  if (h->cls == kLarge) {
    free(h);
    return;
  }
  Lists& l = t_lists;
  uint32_t c = h->cls;
  if (l.dead || l.count[c] >= kOsipPoolKeptBytes / kClassBytes[c]) {
    free(h);
    return;
  }
  if (!l.armed) {
    l.armed = true;
    t_reaper.touched = true;
  }
  h->next = l.head[c];
  l.head[c] = h;
  ++l.count[c];
  QS_POOL_POISON(h + 1, kClassBytes[c]);
}

void* OsipPoolRealloc(void* p, size_t size) {
  if (p == nullptr) return OsipPoolAlloc(size);
  if (size == 0) {
    OsipPoolFree(p);
    return nullptr;
  }
  Header* h = Own(p);
  if (h == nullptr) return realloc(p, size);
  if (h->cls == kLarge) {
    Header* g = static_cast<Header*>(realloc(h, sizeof(Header) + size));
    if (g == nullptr) return nullptr;
    g->check = Check(g, kLarge);
    return g + 1;
  }
  size_t have = kClassBytes[h->cls];
  if (size <= have) return p;
  void* q = OsipPoolAlloc(size);
  if (q == nullptr) return nullptr;
  memcpy(q, p, have);
  OsipPoolFree(p);
  return q;
}

void OsipPoolInstall() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (osip_malloc_func != nullptr || osip_free_func != nullptr) return;
    osip_set_allocators(OsipPoolAlloc, OsipPoolRealloc, OsipPoolFree);
    /* oSIP now calls into this code for as long as the process lives: a
     * library holding it is not unloaded */
    Dl_info self;
    if (dladdr(reinterpret_cast<void*>(&OsipPoolInstall), &self) != 0 && self.dli_fname != nullptr)
      dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
  });
}

OsipPoolHeld OsipPoolHeldByThisThread() {
  OsipPoolHeld held;
  for (uint32_t c = 0; c < kClasses; ++c) {
    held.blocks += t_lists.count[c];
    held.bytes += t_lists.count[c] * kClassBytes[c];
  }
  return held;
}

size_t OsipPoolClassBytes(size_t size) {
  int c = ClassOf(size);
  return c < 0 ? 0 : kClassBytes[c];
}

namespace {
/* Installed before anything in the process can have allocated through
 * oSIP, so that every block oSIP frees carries the header. */
__attribute__((constructor)) void InstallAtLoad() { OsipPoolInstall(); }
}  // namespace

}  // namespace qs
