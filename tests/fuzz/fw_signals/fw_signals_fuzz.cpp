// Arbitrary packets through the signal detection and tone generation
// facilities' command tables, and arbitrary DSP event messages through
// their routing, behind a media resource whose answers the input chooses.
// The first byte picks what the rest is: bit 7 tone generation (else
// signal detection), bit 6 a DSP event message (else a packet), bits 4-5
// the media answers (0 accepted, 0xEEEE busy, 1 refused, the T.38
// resource), bit 3 a PCPM-capable DSP whose input is a PCPM table command
// (a packet: the tags of a table load, or of a table report when the next
// byte is odd) or a run of PCPM samples (DSP event 86: the next byte picks
// the PCPM mode and fax mode of the call progress started for them when
// the channel's is idle, and the answer analysis it enables; then each 12
// bytes are one event's five codes and flag word), bits 0-2 the channel
// (1 to 8). The board's stages are built without starting its tasks; the
// replies are taken as the host would.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fwutil.h"
#include "gni.h"
#include "llist.h"
#include "ods.h"
#include "oss.h"
#include "pkt.h"
#include "cp.h"
#include "detector.h"
#include "sdt.h"
#include "timer_svc.h"
#include "tonegen.h"
#include "udp.h"
#include "vb_start.h"

namespace {

int g_answer = 0, g_resource = 257;

int m_reset(void *, int, int) { return 0; }
int m_request(void *, void *) { return g_answer; }
int m_data(void *, int, GniDataBuffer *) { return 0; }
int m_config(void *, int code, void *) { return code == 15 ? g_resource : 0; }
int m_ctrl(void *, int, void *) { return 0; }
const GniInterface kMedia = {m_reset, m_request, m_request, m_data, m_data, m_config, m_ctrl, m_ctrl};

bool setup()
{
    if (ODS_Init(100) != 0 || OSS_init() != 0 || OSS_InitQueues(42) != 0)
        return false;
    initializeMemoryManager();
    LIST_Init();
    PH_SetPoolSizes(64 * PKT_SLOT_SIZE + 128, 0, 1);
    if (PH_InitStart() != 0 || PH_InitFinish() != 0)
        return false;
    TimerTask_InitStart();
    TimerTask_InitFinish();
    if (OBP_StaticInit() != 0 || UDP_Init() != 0)
        return false;
    if (SDT_InitStart() != 0 || SDT_InitFinish() != 0)
        return false;
    if (tgn_InitStart() != 0 || tgn_InitFinish() != 0)
        return false;
    PH_DivideThePie();
    preT38ResourceStartUp();
    GNI_SetInterface(0, &kMedia);
    for (int c = 0; c < 12; c++)
        GNI_SetConnType(c, CONN_TYPE_DSP);
    return true;
}

void drain()
{
    while (uint8_t *p = PH_FetchHostPacket())
        PH_Delivered(p);
}

void dsp_event(int channel, uint16_t code, const uint8_t *words, size_t n)
{
    ZQ_MSG m;
    memset(&m, 0, sizeof m);
    m.source = ZQ_SRC_DSP_EVENT;
    const uint16_t head[3] = {uint16_t(channel), code, uint16_t(n / 2)};
    memcpy(m.body, head, sizeof head);
    if (n > sizeof m.body - sizeof head)
        n = sizeof m.body - sizeof head;
    if (n)
        memcpy(m.body + sizeof head, words, n);
    SDF_HandleMessage(&m);
}

// Call progress on the channel in PCPM mode 2, 3 or 4 (by the low bits of
// how; bit 2 fax mode) and the DSP's report that it started, when the
// channel's machine is idle or waiting for the start.
void start_pcpm(int channel, uint8_t how)
{
    if (CP_ChannelState(channel) == 0) {
        uint8_t *p = PH_AllocPacketAnon(0);
        if (!p)
            return;
        PhAddr dest = {SDT_FACILITY, uint8_t(channel), 127, 127}, from = {2, 11, 0x7E, 1};
        PB_FormHeader(p, 0, &dest, &from);
        PB_AddCmd(p, SDT_VERB_START, SDT_MODE_CALL_PROGRESS_DETECT);
        PB_AddTag(p, 1323, 0x01, 0, 2u + how % 3u);
        PB_AddTag(p, 2, 0, 0, (how >> 2) & 1u);
        PB_AddTag(p, 3, 0, 0, 0);
        PB_FinishCmd(p, 0);
        SDT_DispatchPacket(p);
        PH_FreePacket(p);
        drain();
    }
    if (CP_ChannelState(channel) == 1)
        dsp_event(channel, 71, nullptr, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    if (!ready || size < 1)
        return 0;
    static const int kAnswers[4] = {0, 0xEEEE, 1, 0};
    uint8_t sel = data[0];
    g_answer = kAnswers[(sel >> 4) & 3];
    g_resource = ((sel >> 4) & 3) == 3 ? 512 : 257;
    bool tonegen = sel & 0x80;
    int channel = 1 + (sel & 7);
    const bool pcpm = (sel & 0x08) && !tonegen;
    SDT_Facility()->pcpmCapable = pcpm ? 1 : 0;
    if (pcpm && !(sel & 0x40)) {
        uint8_t *p = PH_AllocPacketAnon(0);
        if (!p)
            return 0;
        PhAddr dest = {SDT_FACILITY, uint8_t(channel), 127, 127}, from = {2, 11, 0x7E, 1};
        PB_FormHeader(p, 0, &dest, &from);
        const bool report = size > 1 && (data[1] & 1);
        PB_AddCmd(p, 1, report ? SDT_MODE_GET_PCPM_TABLE : SDT_MODE_LOAD_PCPM_TABLE);
        // The tag bytes as they come, within the packet.
        PacketSlot *slot = PH_Slot(p);
        size_t room = PKT_BUF_SIZE - 16 - slot->pos;
        size_t n = size > 2 ? size - 2 : 0;
        if (n > room)
            n = room;
        memcpy(p + slot->pos, data + 2, n);
        slot->pos = uint16_t(slot->pos + n);
        slot->cmdLen = uint16_t(slot->cmdLen + n);
        // The command's and the packet's length words (little-endian).
        p[slot->cmdStart] = uint8_t(slot->cmdLen);
        p[slot->cmdStart + 1] = uint8_t(slot->cmdLen >> 8);
        p[0] = uint8_t(slot->pos - 2);
        p[1] = uint8_t((slot->pos - 2) >> 8);
        PB_FinishCmd(p, 0);
        SDT_DispatchPacket(p);
        PH_FreePacket(p);
        drain();
        return 0;
    }
    if (pcpm) {
        const uint8_t how = size > 1 ? data[1] : 0;
        start_pcpm(channel, how);
        // Bits 3-6: the analysis's EnableAnswerAnalysis until its next
        // reset, as a loaded table may set it.
        if (PcpmState *st = PCPM_State(channel))
            st->EnableAnswerAnalysis = uint16_t((how >> 3) & 0x0F);
        for (size_t at = 2; at + 12 <= size; at += 12) {
            dsp_event(channel, 86, data + at, 12);
            drain();
        }
        return 0;
    }
    if (sel & 0x40) {
        ZQ_MSG m;
        memset(&m, 0, sizeof m);
        size_t n = size - 1 < sizeof m ? size - 1 : sizeof m;
        memcpy(&m, data + 1, n);
        uint16_t ch = uint16_t(channel);
        memcpy(m.body, &ch, 2); // a channel that has records
        if (tonegen)
            TGN_HandleMessage(&m);
        else
            SDF_HandleMessage(&m);
    } else {
        uint8_t *p = PH_AllocPacketAnon(0);
        if (!p)
            return 0;
        memset(p, 0, PKT_BUF_SIZE);
        size_t n = size - 1 < PKT_BUF_SIZE ? size - 1 : PKT_BUF_SIZE;
        memcpy(p, data + 1, n);
        p[3] = tonegen ? TGN_FACILITY : SDT_FACILITY;
        p[4] = uint8_t(channel);
        if (tonegen)
            TGN_DispatchPacket(p);
        else
            SDT_DispatchPacket(p);
        PH_FreePacket(p);
    }
    drain();
    return 0;
}
