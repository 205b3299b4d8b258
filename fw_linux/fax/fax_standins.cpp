// Stand-ins for the T.30 procedures that are still to come (the sender and
// receiver procedures, ECM, page reception and training, the data path,
// V.34) and for the fax page formatter. Each step ends the call with
// HNG_ABORT through DCN; the formatter's operations answer as the formatter
// would (a reset reports 2, a release 1, a header 4; data handed over is
// freed). Weak definitions: the real code replaces them.
#include <cstring>

#include "faxfac.h"
#include "pkt.h"

#define FAX_WEAK __attribute__((weak))

namespace {

int abort_call(FaxChannel *c)
{
    c->terminationCode = HNG_ABORT;
    return faxPoint_C(c);
}

void report(int channel, uint16_t code)
{
    uint8_t m[34] = {};
    uint16_t w[3] = {ZQ_SRC_FORMATTER, uint16_t(channel), code};
    memcpy(m, w, sizeof w);
    OSS_SendMessage(faxFac.faxMsgQID, m, sizeof m, 0);
}

} // namespace

extern "C" {

// ---- steps of the sender, receiver, ECM, V.34 and page-reception procedures ----
FAX_WEAK int faxSendAnswerTone(FaxChannel *c) { return abort_call(c); }
FAX_WEAK int faxPoint_VII(FaxChannel *c) { return abort_call(c); }
FAX_WEAK int faxV34BeginSend(FaxChannel *c) { return abort_call(c); }
FAX_WEAK int faxV34RxStart(FaxChannel *c) { return abort_call(c); }
FAX_WEAK int faxV34BeginReceive(FaxChannel *c) { return abort_call(c); }
FAX_WEAK int V34StartFaxModemCmdPrimary(FaxChannel *c, int) { return abort_call(c); }

// ---- the data path and ECM buffers -------------------------------------------------
FAX_WEAK int faxResetFormatter(FaxChannel *c, int)
{
    faxLog(0xE00F, c);
    c->formatterMarks |= 2;
    FF_ResetCmd(c->channel, 1);
    return 1;
}
FAX_WEAK void faxDataToFormatter(FaxChannel *) {}
FAX_WEAK int faxAllocateTovBuffersToFormatter(FaxChannel *) { return 1; }
FAX_WEAK int faxProcFFBufXmit(FaxChannel *c, const uint8_t *msg)
{
    uint32_t slot;
    memcpy(&slot, msg + 6, 4);
    if (uint8_t *p = faxTakePostedPacket(c, slot))
        PH_FreePacket(p);
    return 1;
}
FAX_WEAK int faxGetFreeBuffer(FaxChannel *) { return -1; }
FAX_WEAK int faxGetFreeECMBuffer(FaxChannel *) { return -1; }
FAX_WEAK void faxFreeECMBuffer(FaxChannel *, uint32_t) {}
FAX_WEAK void faxRxCountsUpToDate(FaxChannel *) {}
FAX_WEAK uint32_t faxGetDropTime(FaxChannel *) { return 200; }
FAX_WEAK int faxDataToModem(FaxChannel *) { return 1; }
FAX_WEAK int faxBufferToFormatter(FaxChannel *) { return 1; }

// ---- the formatter ---------------------------------------------------------------------
FAX_WEAK uint32_t FF_AcquireFFResource(int channel, uint32_t) { return uint32_t(channel) & 0xFF; }
FAX_WEAK int FF_ReleaseFFResource(int channel)
{
    report(channel, 1);
    return 1;
}
FAX_WEAK int FF_ReleaseFFFontResource(int) { return 1; }
FAX_WEAK int FF_EOSCmd(int) { return 1; }
FAX_WEAK int FF_CheckQFull(int, int) { return 0; }
FAX_WEAK int FF_CheckQEmpty(int, int) { return 1; }
FAX_WEAK int FF_SendData(int, void *, uint32_t, uint32_t, intptr_t owner, int)
{
    if (owner)
        PH_FreePacket(reinterpret_cast<uint8_t *>(owner));
    return 1;
}
FAX_WEAK int FF_ReceiveData(int, void *, uint32_t, uint32_t, intptr_t owner, int)
{
    if (owner)
        PH_FreePacket(reinterpret_cast<uint8_t *>(owner));
    return 1;
}
FAX_WEAK int FF_StripCmd(int, int, int, int, int, int, int, int, int, int, int) { return 1; }
FAX_WEAK int FF_HeaderCmd(int channel, int, int, const char *, uint32_t, int32_t)
{
    report(channel, 4);
    return 1;
}
FAX_WEAK int FF_GoCmd(int, int, int fontSlot, int, int) { return fontSlot == 255 || (fontSlot >= 0 && fontSlot <= 7); }
FAX_WEAK void FF_ResetCmd(int channel, int) { report(channel, 2); }
FAX_WEAK int FF_FormatCmd(int, int, int, int, int, int, int, int, int) { return 1; }
FAX_WEAK int FF_PageCmd(int, int, int, int, int, int, int, int, int, int, int, int, int) { return 1; }
FAX_WEAK int FF_EndStream(int) { return 1; }
FAX_WEAK uint32_t FF_FontMemAvail(void) { return 64; }

} // extern "C"
