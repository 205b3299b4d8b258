// The admin facility, facility 1: the board's answer to the host's
// administration protocol, and its services that other facilities use:
// the channel-reset protocol, the DSP capability record and the
// cryptographic library's FIPS switch.
#ifndef ADMIN_H
#define ADMIN_H

#include <stdint.h>

#include "oss.h"
#include "pkt.h"

extern "C" {

int Admin_InitStart(void);
int Admin_InitFinish(void);
int ADM_InitResetList(void);
void ADM_FacilityResetRegister(int facility, int channel, OSS_QueueId queue);
int ADM_FacilityResetComplete(int channel, uint32_t facilityBit);
void adminSendHostAddress(PhAddr address);

struct DspCapabilities {
    uint16_t flags;
    uint16_t second;
    uint32_t features;
};
DspCapabilities *ADM_DSPCapReport(void);

// The switch of the cryptographic library's FIPS mode, a seam the tests
// replace. isOn: 1 when on. enable: 1 switched on, 0 not (no provider).
struct FipsOps {
    int (*isOn)(void);
    int (*enable)(void);
    int (*disable)(void);
};
void FIPS_SetOps(const FipsOps *ops); // null: OpenSSL's
const FipsOps *FIPS_Ops(void);
// The board stop's step: switches FIPS mode off when it is on.
void FIPS_StopSwitchOff(void);

// The admin channel count the host configured (activeChannels).
int ADM_ActiveChannels(void);
OSS_QueueId ADM_Queue(void);

// The host-visible parts of the state, for tests.
struct AdminView {
    int critState, critCount;
    uint32_t critHolder;
    uint32_t dspType;
    int flowActive;
};
void ADM_View(AdminView *v);

} // extern "C"

#endif
