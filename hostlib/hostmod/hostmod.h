// The host-module object of call control.
//
// Host module n (1 to 9) runs as driver module n + 128. In the host API
// library a host module is served by the host service, in another process:
// Create only checks that some process holds the module's administration
// address, and the operations that would drive a module of this process
// (TLS, secure RTP, timer events) do nothing.
#ifndef PYRN_HOSTMOD_HOSTMOD_H
#define PYRN_HOSTMOD_HOSTMOD_H

#include <cstdint>

#include "ccconf.h"
#include "pyrn_export.h"

struct ccc_handle;

class PYRN_API CHostModule {
public:
    CHostModule() = default;
    ~CHostModule() = default;
    CHostModule(const CHostModule &) = delete;
    CHostModule &operator=(const CHostModule &) = delete;

    // 1 when another process serves the module, 0 when none does.
    int Create(QZxHostModuleInfo *record, ccc_handle *config);
    // The host module's driver module number (configured number + 128).
    uint32_t DriverModule() const { return driver_module_; }

    void StartTLS() {}
    void StartSRTP() {}
    void EnqueueTimerEvent(uint32_t, uint32_t, void *, uint32_t) {}

    // The QSIG stack runs in the host service: starting it here only says so.
    static bool InitQSIG();
    static void StopQSIG() {}

private:
    uint32_t driver_module_ = 0;
};

#endif
