// Fuzz target of the driver's packet parser: packets as a sender hands them
// to the driver, parsed header first, then command by command, specifiers,
// tags (into nested lists) and integer values.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "driver_rig.h"

extern "C" {
#include "dro_vak_pkt.h"
}

namespace {

PBUFFER_POOL g_pool;

// The runtime alone with a packet pool, once per process.
void Init()
{
    varnel_test::DriverOptions o = varnel_test::ProcessOptions();
    o.history = {0, 1024, 0, 0, 0};
    o.types = varnel_test::TypeReset::kRuntime;
    o.lnodeInit = 1024;
    o.lnodeAllocUnit = 64;
    o.lnodeInitMax = 100000;
    o.regionBytes = 1u << 20;
    o.regionMax = 1u << 20;
    o.secondaryBytes = 64 * 1024;
    o.router = false;
    o.pool = {64 * 1024, 0, 1100, 0, 1};
    g_pool = varnel_test::StartForProcess(o);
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
