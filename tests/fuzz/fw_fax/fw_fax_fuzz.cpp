// Arbitrary input to the fax facility. The first byte picks the target and
// the channel: bit 7 clear, the rest is a packet run through the facility's
// command table (FaxCPI); bit 7 set, the rest is a frame of 16-bit words
// screened and processed as a received command or response, and a DCS FIF
// read into the channel's working parameters. The board's stages are built
// without starting its tasks, so only the facility's code runs here.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "admin.h"
#include "faxfac.h"
#include "fwutil.h"
#include "gni.h"
#include "llist.h"
#include "ods.h"
#include "oss.h"
#include "pkt.h"
#include "timer_svc.h"
#include "vb_start.h"

namespace {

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
    ADM_InitResetList();
    faxFacility_SetChannels(4);
    if (faxFacility_InitStart() != 0 || faxFacility_InitFinish() != 0)
        return false;
    PH_DivideThePie();
    preT38ResourceStartUp();
    return true;
}

void drain()
{
    while (uint8_t *p = PH_FetchHostPacket())
        PH_Delivered(p);
    // The facility's own messages (formatter reports of the stand-ins).
    ZQ_MSG m;
    int len;
    for (int i = 0; i < 64 && OSS_RecMessageNowait(faxFac.faxMsgQID, &m, sizeof m, &len) == 0; i++)
        if (m.source != ZQ_SRC_TASK_STOP)
            faxHandleMessage(&m);
    while (uint8_t *p = PH_FetchHostPacket())
        PH_Delivered(p);
}

void packet(FaxChannel *c, const uint8_t *data, size_t size)
{
    uint8_t *p = PH_AllocPacketAnon(0);
    if (!p)
        return;
    memset(p, 0, PKT_BUF_SIZE);
    memcpy(p, data, size < PKT_BUF_SIZE ? size : PKT_BUF_SIZE);
    p[3] = FAX_FACILITY;
    p[4] = uint8_t(c->channel);
    if (PP_ParseHdr(p) != 0) {
        PH_FreePacket(p);
        return;
    }
    int r = 0;
    for (int i = 0; i < 64; i++) {
        r = PP_ParseCmd(c, p, FaxCPI);
        if (r != VB_MORE && r != FAX_DISPATCH_STOP)
            break;
    }
    if (r != VB_KEPT)
        PH_FreePacket(p); // a kept packet is the handler's (freed or handed on)
}

void words(FaxChannel *c, const uint8_t *data, size_t size)
{
    uint16_t w[FAX_FRAME_WORDS] = {};
    size_t n = size / 2 < FAX_FRAME_WORDS ? size / 2 : FAX_FRAME_WORDS;
    memcpy(w, data, n * 2);
    uint16_t status = n ? w[n - 1] : 0;
    if (faxFrameTest(w, status) && faxValidFSKFrame(c, w)) {
        if (status & 0x40)
            faxProcessResFrame(c, w, status);
        else
            faxProcessCmdFrame(c, w, status);
    }
    memset(c->dcsFif, 0, sizeof c->dcsFif);
    memcpy(c->dcsFif, data, size < sizeof c->dcsFif ? size : sizeof c->dcsFif);
    c->dcsFifLength = int16_t(faxCheckDCSLength(c->dcsFif, 16));
    faxSetCurrentParams(c);
    c->remoteCaps = c->dcsFif;
    c->remoteFifLength = uint8_t(c->dcsFifLength);
    faxSetMode(c);
    faxMakeDIS_FIF(c);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = setup();
    if (!ready || size < 1)
        return 0;
    int channel = 1 + (data[0] & 3); // 1 the common record, 2 to 4 fax channels
    FaxChannel *c = channel == 1 ? faxCommon() : faxChannelOf(channel);
    if (!c)
        return 0;
    if (data[0] & 0x80) {
        if (channel == 1)
            c = faxChannelOf(2);
        words(c, data + 1, size - 1);
    } else {
        packet(c, data + 1, size - 1);
    }
    drain();
    return 0;
}
