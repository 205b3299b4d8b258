// The PSTN facility (17) of a host module. No PSTN signalling stack runs
// in a host module: the facility answers on its channel and does nothing
// with what it receives; its link mappers name no link.
#ifndef PYRN_HOSTMOD_HOST_PSTN_H
#define PYRN_HOSTMOD_HOST_PSTN_H

#include "host_facility.h"

class PYRN_API CHostPSTN : public CHostFacility {
public:
    CHostPSTN() : CHostFacility(TOVK_FAC_PS) {}
    bool Initialise() override { return true; }
    bool Shutdown() override { return true; }
    void ProcessInternalEvent(uint32_t, void *, uint32_t) override {}
    void ProcessData(args_packet *) override {}
    void ProcessRequest(uint32_t, args_packet *) override {}
    void ProcessEvent(uint32_t, args_packet *) override {}

    void ProcessMessage() {}
    void RegisterModule() {}
    void UnregisterModule() {}
    void EncodeFacility() {}
    // A call-control port's link as the signalling stack numbers it, and
    // back: no stack, so no link (0).
    static int MapECCtoStackLink(int, int) { return 0; }
    static int MapStackLinktoECCport(int) { return 0; }
    static int MapStackLinktoECCmodule(int) { return 0; }
    static int ExtractFacilityInfo(const args_packet *) { return 0; }
    // The library-wide hooks of a QSIG stack: nothing is logged, nothing
    // interests it.
    static void QSIGLogMsg(const char *) {}
    static bool QSIGIsInterested(const args_packet *) { return false; }
};

#endif
