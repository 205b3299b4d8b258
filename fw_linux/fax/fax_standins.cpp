// Stand-ins for the T.30 procedures that are still to come (the V.34
// control channel). Each step ends the call with HNG_ABORT through DCN.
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

// ---- the V.34 steps of the sender and receiver ----
FAX_WEAK int faxV34BeginSend(FaxChannel *c) { return abort_call(c); }
FAX_WEAK int faxV34RxStart(FaxChannel *c) { return abort_call(c); }
FAX_WEAK int faxV34BeginReceive(FaxChannel *c) { return abort_call(c); }
FAX_WEAK int V34StartFaxModemCmdPrimary(FaxChannel *c, int) { return abort_call(c); }

} // extern "C"
