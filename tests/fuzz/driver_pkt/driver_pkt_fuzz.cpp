// Fuzz target of the driver's packet parser: packets as a sender hands them
// to the driver, parsed header first, then command by command, specifiers,
// tags (into nested lists) and integer values.
#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
#include "kerndep_hist.h"
#include "dro_vak_pkt.h"
}

namespace {

PBUFFER_POOL g_pool;

void Init()
{
    static bool done;
    if (done)
        return;
    done = true;
    if (kerndep_init() != GDI_STS_OK)
        abort();
    DRO_VAK_HISTORY_CONFIG hc{0, 1024, 0, 0, 0};
    DRO_VAK_HistoryInit(&hc);
    const uint32_t region = 1u << 20;
    gstUTLConfig.tovk_lnode_init = 1024;
    gstUTLConfig.tovk_lnode_alloc_unit = 64;
    gstUTLConfig.tovk_lnode_init_max = 100000;
    gstUTLConfig.pkt_version = 1;
    gstUTL.mm_pvMemoryReg = kerndep_vmalloc(region);
    gstUTL.mm_uMemoryRegNeeded = region;
    gstUTL.mm_uMemoryRegSizeMax = region;
    gstUTL.mm_uMemoryRegSizeSecondaryAlloc = 64 * 1024;
    gstUTL.mm_uMemDeclared = 1;
    if (DRO_VAK_MemDeclare() != GDI_STS_OK || DRO_VAK_RuntimeTypesRegister() != GDI_STS_OK ||
        DRO_VAK_BufferPoolCreate(&g_pool, nullptr, 64 * 1024, 0, 1100, 0, 1, nullptr, nullptr) != GDI_STS_OK)
        abort();
}

// Walks the tags of [p, end), descending into lists at most 4 deep.
void WalkTags(const uint8_t *p, const uint8_t *end, int depth)
{
    int guard = 0;
    while (p < end && guard++ < 1100) {
        dstParseTagValue tag;
        if (DRO_VAK_TovPktParseTagValue(p, end, &tag) != GDI_STS_OK)
            return;
        if ((tag.mm_uType & TOVK_TAG_CLASS_MASK) == TOVK_TAG_CLASS_LIST) {
            if (depth < 4)
                WalkTags(tag.mm_pvData, tag.mm_pvItemNext, depth + 1);
        } else {
            uint32_t v;
            (void)DRO_VAK_TovPktParseTagValueToInt(&tag, &v);
        }
        if (tag.mm_pvItemNext <= p)
            abort();  // the walk must always move forward
        p = tag.mm_pvItemNext;
    }
}

void ParseMessage(GDI_MESSAGE *m)
{
    GDI_SEGMENT *seg = nullptr;
    if (DRO_VAK_TovPktLocate(m, nullptr, &seg, nullptr) != GDI_STS_OK)
        abort();
    if (DRO_VAK_TovPktParse(seg, &m->mm_stSegTovkPacketParsed) != GDI_STS_OK)
        return;
    uint32_t len, verb;
    const uint8_t *next;
    GDI_STS s = DRO_VAK_TovPktParseCommandCurrentGet(m, &len, &verb, &next);
    for (int n = 0; s == GDI_STS_OK && n < 1100; n++) {
        const uint8_t *end = DRO_VAK_TovPktParseCommandEndGet(m);
        if (verb == GDI_TOVK_VERB_START || verb == GDI_TOVK_VERB_FINISH || verb == GDI_TOVK_VERB_EVENT ||
            verb == GDI_TOVK_VERB_REQUEST) {
            uint32_t specifier;
            if (DRO_VAK_TovPktParseCommandSpecifierGet(m, &specifier, &next) != GDI_STS_OK)
                next = end;
        }
        if (verb != GDI_TOVK_VERB_DATA && verb != GDI_TOVK_VERB_GET)
            WalkTags(next, end, 0);
        s = DRO_VAK_TovPktParseCommandNextGet(m, &len, &verb, &next);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Init();
    if (size > DRO_VAK_PKT_SIZE_MAX)
        return 0;
    uint32_t before = g_pool->mm_pstMemoryPool->mm_uAllocCur;
    // As it stands: the bytes with the length field the sender wrote.
    GDI_MESSAGE *m = nullptr;
    void *pkt = nullptr;
    uint32_t n = size < 2 ? 2 : static_cast<uint32_t>(size);
    if (DRO_VAK_TovPktAlloc(g_pool, &m, &pkt, nullptr, n) != GDI_STS_OK)
        abort();
    std::memset(pkt, 0, n);
    std::memcpy(pkt, data, size);
    ParseMessage(m);
    DRO_VAK_BufferFree(m);
    // As a send copies it: the length field set from the bytes received.
    if (size >= 2) {
        if (DRO_VAK_TovPktAlloc(g_pool, &m, nullptr, nullptr, DRO_VAK_PKT_SIZE_MAX) != GDI_STS_OK)
            abort();
        if (DRO_VAK_MsgTovPktDataToCopy(m, data, static_cast<uint32_t>(size)) != GDI_STS_OK)
            abort();
        ParseMessage(m);
        DRO_VAK_BufferFree(m);
    }
    if (g_pool->mm_pstMemoryPool->mm_uAllocCur != before)
        abort();  // every buffer went back
    return 0;
}
