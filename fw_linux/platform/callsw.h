// The call switch facility (facility 7): joins a line channel to an RTP or
// a T.38 (UDPTL) endpoint on the host's PCM_CONN requests. It has no TDM
// switching: every TDM part answers "not supported".
#ifndef CALLSW_H
#define CALLSW_H

#include <stdint.h>

#include "oss.h"
#include "udp.h"

extern "C" {

int CALLSWITCH_InitStart(void);
int CALLSWITCH_InitFinish(void);
void cswEnableQZxLogging(uint32_t level);
void cswDebugGni(const char *fmt, ...);

// The IP connection nodes of a line unit, for tests.
struct CswNode {
    IPSockAddr remote;
    IPSockAddr local;
    uint8_t mode; // bit 0 transmit, bit 1 receive; 0 free
    uint8_t cls;  // 12 T.38, 19 RTP, 23 RTCP
    uint32_t owner;
};
struct CswUnitView {
    CswNode t38[2], rtp[2], rtcp[2];
    uint32_t t38Count;
    uint8_t bypassReset;
};
// 0, or -1 when the unit is out of range or the facility not started.
int CSW_View(int unit, CswUnitView *view);
OSS_QueueId CSW_Queue(void);

// The facility's command table run on one packet (the fuzz target's entry).
int CSW_DispatchPacket(uint8_t *pkt);

} // extern "C"

#endif
