// Stand-ins for the T.30 procedures that are still to come (the answer
// tone, ECM, V.34). Each step ends the call with HNG_ABORT through DCN.
// Weak definitions: the real code replaces them.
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
FAX_WEAK int faxPoint_VII(FaxChannel *c) { return abort_call(c); }
FAX_WEAK int faxV34BeginSend(FaxChannel *c) { return abort_call(c); }
FAX_WEAK int faxV34RxStart(FaxChannel *c) { return abort_call(c); }
FAX_WEAK int faxV34BeginReceive(FaxChannel *c) { return abort_call(c); }
FAX_WEAK int V34StartFaxModemCmdPrimary(FaxChannel *c, int) { return abort_call(c); }

// ---- the data path --------------------------------------------------------------------
FAX_WEAK void faxRxCountsUpToDate(FaxChannel *) {}

} // extern "C"
