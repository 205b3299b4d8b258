// The signal detection facility's events: the table that routes each DSP
// event code to its machine and the kind the machine knows it by, and the
// events and error reports every machine sends to the host.
#include <array>
#include <cstring>

#include "sdt.h"

namespace {

// Turns the DSP's numbered events into rows a machine can use, and builds the packets that carry
// events and errors to the host. The sparse rows are spread at compile time into a table indexed
// by event code, which is then copied into the exported array. Each sender opens a packet with
// begin_event, adds any tags and closes it with finish_event, which either queues the packet or
// frees it. The senders return 0 once the packet is queued and 1 otherwise.
struct MapEntry {
    uint16_t code;
    SdtMachine machine;
    uint8_t kind;
};

// The rows in use; every other code is empty.
constexpr MapEntry kRows[] = {
    // Tone detection: 15 started, 16 finished, 13 and 17 to 19 a digit, 14 a tone's end.
    {13, SDT_MACHINE_TD, 2}, {14, SDT_MACHINE_TD, 3}, {15, SDT_MACHINE_TD, 0}, {16, SDT_MACHINE_TD, 1},
    {17, SDT_MACHINE_TD, 2}, {18, SDT_MACHINE_TD, 2}, {19, SDT_MACHINE_TD, 2},
    // Caller ID: receiver started, finished, checksum error, data.
    {83, SDT_MACHINE_CID, 2}, {84, SDT_MACHINE_CID, 3}, {90, SDT_MACHINE_CID, 4}, {91, SDT_MACHINE_CID, 5},
    // Call progress.
    {30, SDT_MACHINE_CP, 7}, {31, SDT_MACHINE_CP, 5}, {32, SDT_MACHINE_CP, 12}, {33, SDT_MACHINE_CP, 6},
    {34, SDT_MACHINE_CP, 8}, {35, SDT_MACHINE_CP, 11}, {37, SDT_MACHINE_CP, 4}, {38, SDT_MACHINE_CP, 13},
    {39, SDT_MACHINE_CP, 14}, {40, SDT_MACHINE_CP, 15}, {43, SDT_MACHINE_CP, 21}, {46, SDT_MACHINE_CP, 19},
    {51, SDT_MACHINE_CP, 9}, {52, SDT_MACHINE_CP, 10}, {57, SDT_MACHINE_CP, 23}, {58, SDT_MACHINE_CP, 24},
    {59, SDT_MACHINE_CP, 25}, {60, SDT_MACHINE_CP, 26}, {61, SDT_MACHINE_CP, 27}, {62, SDT_MACHINE_CP, 28},
    {63, SDT_MACHINE_CP, 29}, {64, SDT_MACHINE_CP, 30}, {65, SDT_MACHINE_CP, 31}, {66, SDT_MACHINE_CP, 32},
    {67, SDT_MACHINE_CP, 33}, {68, SDT_MACHINE_CP, 16}, {69, SDT_MACHINE_CP, 17}, {70, SDT_MACHINE_CP, 18},
    {71, SDT_MACHINE_CP, 0}, {72, SDT_MACHINE_CP, 1}, {75, SDT_MACHINE_CP, 36}, {76, SDT_MACHINE_CP, 37},
    {77, SDT_MACHINE_CP, 38}, {78, SDT_MACHINE_CP, 39}, {79, SDT_MACHINE_CP, 40}, {80, SDT_MACHINE_CP, 41},
    {81, SDT_MACHINE_CP, 42}, {82, SDT_MACHINE_CP, 43}, {86, SDT_MACHINE_CP, 44}, {87, SDT_MACHINE_CP, 45},
    {100, SDT_MACHINE_CP, 2}, {101, SDT_MACHINE_CP, 3}, {102, SDT_MACHINE_CP, 22}, {255, SDT_MACHINE_CP, 20},
    // Events call progress takes and ignores.
    {36, SDT_MACHINE_CP, 8}, {73, SDT_MACHINE_CP, 34}, {74, SDT_MACHINE_CP, 35},
};

// Each entry lands at the index equal to its code, so {83, CID, 2} becomes m[83]. Rows no entry
// names stay zeroed, and their code 0 then differs from their index; row 0 is the one place where
// it would not.
constexpr std::array<DspEventRow, SDT_DSP_EVENT_ROWS> build_map()
{
    std::array<DspEventRow, SDT_DSP_EVENT_ROWS> m{};
    // Row 0 holds code 0 only when an entry names it: mark it empty.
    m[0] = DspEventRow{0xFFFF, SDT_MACHINE_NONE, 0};
    // Two entries with the same code would compile, the later one winning. A code beyond the table
    // stops the build, since this runs as a constant expression.
    for (const MapEntry &e : kRows)
        m[e.code] = DspEventRow{e.code, e.machine, e.kind};
    return m;
}

constexpr std::array<DspEventRow, SDT_DSP_EVENT_ROWS> kMap = build_map();
static_assert(kMap.size() == SDT_DSP_EVENT_ROWS, "one row per event code");
static_assert(kMap[13].machine == SDT_MACHINE_TD && kMap[91].kind == 5 && kMap[255].kind == 20, "rows in place");

// Returns a packet with its event command still open for tags. The caller must pass it to
// finish_event; on nullptr there is nothing left to free.
uint8_t *begin_event(int channel, const PhAddr *dest, const PhAddr *reply, int event)
{
    uint8_t *p = PH_AllocPacketRequired(channel, 0, dest, reply);
    if (!p)
        return nullptr;
    if (PB_AddCmd(p, SDT_VERB_EVENT, event) <= 0) {
        PH_FreePacket(p);
        return nullptr;
    }
    return p;
}

// Takes over the packet: the caller must not touch it afterwards, whatever the result.
int finish_event(uint8_t *p)
{
    PB_FinishCmd(p, 0);
    if (PH_PutPacket(p) != 0) {
        PH_FreePacket(p);
        return 1;
    }
    return 0;
}

// Without a channel record the address is made from the facility and the low 8 bits of the
// channel.
PhAddr own_address(int channel)
{
    SDT_Channel *c = SDT_ChannelRecord(channel);
    return c ? c->ownAddress : PhAddr{SDT_FACILITY, uint8_t(channel), 0, 0};
}

// Reads the refused verb and specifier out of pkt, which must not be null (both callers test it)
// and is not freed here.
int report_verb(int channel, uint8_t *pkt, const PhAddr *dest, const PhAddr *reply, int code)
{
    uint8_t *p = begin_event(channel, dest, reply, MEDIA_EV_ERROR_REPORT);
    if (!p)
        return 1;
    PacketSlot *s = PH_Slot(pkt);
    PB_AddTag(p, MEDIA_TAG_ERROR_VALUE, 1, 0, uint32_t(code));
    PB_AddTag(p, MEDIA_TAG_ERROR_INVALID_VERB, 1, 0, s->verb);
    PB_AddTag(p, MEDIA_TAG_ERROR_INVALID_VERB_SPECIFIER, 1, 0, s->spec);
    return finish_event(p);
}

} // namespace

extern "C" {

// A plain array cannot be initialised from a std::array, so the macros spell out the elements:
// R64(64) covers rows 64 to 127, and the four calls give 256.
const DspEventRow DspEventMap[SDT_DSP_EVENT_ROWS] = {
#define R(i) kMap[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192),
#undef R64
#undef R8
#undef R
};

int SDF_SendEventToHost(int channel, int event, const PhAddr *dest, const PhAddr *reply)
{
    uint8_t *p = begin_event(channel, dest, reply, event);
    return p ? finish_event(p) : 1;
}

int SDF_ReportInvalidCommand(int channel, uint8_t *pkt, const PhAddr *reply)
{
    if (!pkt)
        return 1;
    PhAddr own = own_address(channel);
    return report_verb(channel, pkt, reply, &own, MEDIA_ERR_INVALID_IN_STATE);
}

// Both addresses come from the packet itself: the report goes to its reply address and names its
// destination as the sender.
int SDF_ReportInvalidResourceUsage(int channel, uint8_t *pkt)
{
    if (!pkt)
        return 1;
    PhAddr to = PP_Reply(pkt), from = PP_Dest(pkt);
    return report_verb(channel, pkt, &to, &from, MEDIA_ERR_INVALID_RESOURCE);
}

int SDF_SendErrorText(int channel, int event, const PhAddr *dest, const char *text)
{
    PhAddr own = own_address(channel);
    uint8_t *p = begin_event(channel, dest, &own, event);
    if (!p)
        return 1;
    // The tag's length counts the terminator: "busy" gives n = 4 and length 5, a null text an
    // empty string of length 1.
    size_t n = text ? strnlen(text, 200) : 0;
    PB_AddTag(p, MEDIA_TAG_ERROR_MESSAGE, 16, int(n + 1), reinterpret_cast<uintptr_t>(text ? text : ""));
    return finish_event(p);
}

} // extern "C"
