// Stand-ins for the T.30 procedures that are still to come (the sender and
// receiver procedures, ECM, page reception and training, the data path,
// V.34). Each step ends the call with HNG_ABORT through DCN. Weak
// definitions: the real code replaces them.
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

} // extern "C"
