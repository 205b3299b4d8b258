// The heap pool of the PER run time: fixed chunks shared by every channel,
// built once at start-up and never freed. A chunk is a header, an fvlist
// node and an arena; the headers and nodes are written at start-up, the
// arenas only when a context first uses them, so the pool's resident size
// grows with use rather than with the channel count.
#include <cstring>

#include "asn1rt.h"
#include "fvlist.h"
#include "fwutil.h"
#include "mm.h"
#include "vb_start.h"

namespace {

// The free chunks; taken from the head and returned to the head, so a chunk
// just released (its arena still in cache and mapped) is the next one taken
// and steady use touches only as many chunks as are alive at once.
FvNode *zqasn_heap_pool = nullptr;
uint32_t g_poolSize = 0;
size_t g_poolBytes = 0;

} // namespace

extern "C" {

int zqasn_init(void) { return zqasn_init_channels(VB_ActiveChannels()); }

int zqasn_init_channels(int channelCount)
{
    if (g_poolSize)
        return 0; // built once per process; the chunks outlive a board stop
    uint32_t channels = channelCount > 0 ? uint32_t(channelCount) : 0;
    uint32_t count = channels * RT_HEAP_CHUNKS_PER_CHANNEL;
    if (count == 0)
        return 0;
    size_t arenas = size_t(count) * RT_HEAP_ARENA;
    size_t headers = size_t(count) * sizeof(RtMemHeap);
    size_t bytes = arenas + headers + fvlist_block_size(count, 0);
    uint8_t *block = static_cast<uint8_t *>(MM_GetChunk(3, uint32_t(bytes), 1));
    if (!block) {
        crash("no space for zqasn-init: heap-pool\n");
        return -1;
    }
    RtMemHeap *hdr = reinterpret_cast<RtMemHeap *>(block + arenas);
    FvNode *nodes = fvlist_init(block + arenas + headers, count, 0);
    while (FvNode *n = fvlist_remove_head(&nodes)) {
        RtMemHeap *h = hdr++;
        uint32_t i = uint32_t(h - reinterpret_cast<RtMemHeap *>(block + arenas));
        h->arena = block + size_t(i) * RT_HEAP_ARENA;
        h->end = h->current = h->arena + RT_HEAP_ARENA;
        h->refCount = 0;
        h->arenaSize = h->remaining = RT_HEAP_ARENA;
        h->node = n;
        fvlist_attach(n, h);
        fvlist_insert_head(&zqasn_heap_pool, n);
    }
    g_poolSize = count;
    g_poolBytes = bytes;
    return 0;
}

uint32_t zqasn_pool_free(void) { return fvlist_len(zqasn_heap_pool); }
uint32_t zqasn_pool_size(void) { return g_poolSize; }
size_t zqasn_pool_bytes(void) { return g_poolBytes; }

int rtMemHeapCreate(RtMemHeap **heap)
{
    if (!heap)
        return RT_ERR_NOMEM;
    FvNode *n = fvlist_remove_head(&zqasn_heap_pool);
    if (!n) {
        *heap = nullptr;
        return RT_ERR_NOMEM;
    }
    RtMemHeap *h = static_cast<RtMemHeap *>(fvlist_data(n));
    h->refCount++;
    *heap = h;
    return 0;
}

void rtMemHeapRelease(RtMemHeap **heap)
{
    if (!heap || !*heap)
        return;
    RtMemHeap *h = *heap;
    if (h->refCount == 0)
        return;
    if (--h->refCount == 0) {
        h->current = h->end;
        h->remaining = h->arenaSize;
        fvlist_insert_head(&zqasn_heap_pool, h->node);
    }
}

} // extern "C"
