// The board's packet reader on arbitrary bytes: every command of the packet
// is dispatched and its tags parsed into a record through a table of every
// class, with a GET answered into a reply slot.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "pkt.h"

namespace {

struct Rec {
    uint8_t b;
    uint16_t s;
    uint32_t l;
    char text[16];
    uint8_t bytes[8];
};

TPI_Entry g_table[] = {
    {4, 0, int32_t(offsetof(Rec, bytes)), nullptr, nullptr, 8},
    {2, 3, -1, nullptr, nullptr, 0},
    {45, 0, int32_t(offsetof(Rec, b)), nullptr, nullptr, 1},
    {12, 1, int32_t(offsetof(Rec, s)), nullptr, nullptr, 2},
    {200, 2, int32_t(offsetof(Rec, l)), nullptr, nullptr, 4},
    {281, 0x10, int32_t(offsetof(Rec, text)), nullptr, nullptr, 16},
    TPI_END,
};
uint8_t *g_reply = nullptr;

int tags(void *rec, uint8_t *pkt) { return PP_ParseAllTags(rec, pkt, g_table); }
int get(void *rec, uint8_t *pkt) { return PP_ParseGetCmdOld(rec, pkt, g_table, g_reply); }
const CPI_Entry g_cpi[CPI_ROWS] = {{0, tags}, {1, tags}, {2, tags}, {3, nullptr}, {4, tags}, {5, tags},
                                   {6, get},  {7, tags}, {8, tags}, {9, tags},    {10, tags}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = [] {
        PH_SetPoolSizes(8 * PKT_SLOT_SIZE + 128, 0, 1);
        return PH_InitFinish() == 0;
    }();
    if (!ready)
        return 0;
    uint8_t *p = PH_AllocPacketAnon(0);
    g_reply = PH_AllocPacketAnon(0);
    if (!p || !g_reply)
        return 0;
    memset(p, 0, PKT_BUF_SIZE);
    memcpy(p, data, size < PKT_BUF_SIZE ? size : PKT_BUF_SIZE);
    Rec rec;
    memset(&rec, 0, sizeof rec);
    if (PP_ParseHdr(p) == 0) {
        int r;
        do
            r = PP_ParseCmd(&rec, p, g_cpi);
        while (r == VB_MORE);
    }
    PH_FreePacket(g_reply);
    PH_FreePacket(p);
    return 0;
}
