// The block allocator for resource objects: small blocks are carved from
// 8192-byte arenas, large ones come from the heap; nothing is ever freed.
#include <cstdlib>
#include <cstring>

#include "fwutil.h"
#include "oss.h"

namespace {

constexpr size_t kArena = 8192;
constexpr size_t kLarge = 1024;

struct BlockAllocator {
    OSS_Sem sem = nullptr; // "MMgr"
    unsigned char *arena = nullptr;
    size_t left = 0;
    MemoryManagerStatistics stats = {};
};
BlockAllocator g_mm;

} // namespace

extern "C" {

int initializeMemoryManager(void)
{
    if (g_mm.sem)
        return 0;
    int rc = OSS_CreateSem("MMgr", 1, &g_mm.sem);
    if (rc != 0)
        crash("ResourceMemoryPool semaphore creation failed (0x%lX)", static_cast<long>(rc));
    return rc;
}

// Sizes are rounded up to 8, which keeps every block aligned for the
// pointer-sized fields of the records carved from it.
void *getMemoryBlock(size_t size)
{
    size = (size + 7) & ~size_t(7);
    g_mm.stats.requested += size;
    if (size >= kLarge) {
        void *p = calloc(1, size);
        if (p)
            g_mm.stats.largeBlocks++;
        return p;
    }
    if (g_mm.sem && OSS_TakeSem(g_mm.sem, 0) != 0) {
        crash("getMemoryBlock OSS_TakeSem");
        return nullptr;
    }
    void *p = nullptr;
    if (g_mm.left < size) {
        unsigned char *a = static_cast<unsigned char *>(calloc(1, kArena));
        if (a) {
            g_mm.stats.unused += g_mm.left;
            g_mm.arena = a;
            g_mm.left = kArena;
        }
    }
    if (g_mm.left >= size) {
        p = g_mm.arena;
        g_mm.arena += size;
        g_mm.left -= size;
        g_mm.stats.smallBlocks++;
    }
    if (g_mm.sem && OSS_GiveSem(g_mm.sem) != 0)
        crash("getMemoryBlock OSS_GiveSem");
    return p;
}

MemoryManagerStatistics *getMemoryManagerStatistics(MemoryManagerStatistics *record)
{
    if (record)
        *record = g_mm.stats;
    return record;
}

} // extern "C"
