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

// ---- board-event notification ----

int BEN_TableInit(void);
// -105 for a channel outside 2 to 8 * groups + 1, a type outside 1 to 28,
// address 0, or a ninth address (which gets ERROR_REPORT 0x103).
int BEN_RegisterEvent(int type, uint32_t address, int channel);
void BEN_UnregisterEvent(int type, uint32_t address, int channel);
// Sends a copy of the finished event template to every address registered
// for type on channel, then frees the template.
void BEN_NotifyEvent(int type, uint8_t *event, int channel);
int BEN_NotifyEnabled(int type);
void BEN_DropAddr(uint32_t address);
void BEN_LinkStatusReq(int on);
int BEN_LinkReporting(void);
// The admin queue's board-event (source 7), bus-clock (source 14) and
// stream (source 13) messages.
void BEN_ProcessBoardEventMsg(const uint8_t *msg);
void BEN_ProcessBusClockingMsg(const uint8_t *msg);
void BEN_ProcessTelephStreamMsg(const uint8_t *msg);

// Source-7 kind-13 message: RTCP report data of a channel. The entries stay
// the sender's until the release function is called with the context.
struct BenRtcpEntry {
    const uint8_t *data;
    uint16_t length;
    uint16_t type; // notify type of the entry
};
#pragma pack(push, 1)
struct BenRtcpMessage {
    uint16_t source; // 7
    uint32_t kind;   // 13
    uint16_t channel;
    uint16_t unused;
    void (*release)(void *context);
    void *context;
    uint16_t count; // at most 10 entries are read
    const BenRtcpEntry *entries;
};
#pragma pack(pop)

// Source-17 message: a long debug text in parts. The producer writes at
// most room - 1 characters and a NUL at out; it answers a positive value
// when more parts follow, 0 at the end, a negative value on a failure.
typedef int (*AdmTextProducer)(void *context, int room, char *out);
#pragma pack(push, 1)
struct ZqLongDebugText {
    uint16_t source; // 17
    uint32_t kind;   // module kind, as for source 16
    void (*release)(void *context);
    AdmTextProducer producer;
    void *context;
};
#pragma pack(pop)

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
// The facilities whose reset of the channel is still outstanding (bits by
// facility, 128 the call switch), for tests.
uint32_t ADM_ResetPending(int channel);

} // extern "C"

#endif
