// The telephony facility (facility 8) and the line questions other
// facilities ask it.
#ifndef TELEPHONY_H
#define TELEPHONY_H

#include <stdint.h>

#include "oss.h"
#include "pkt.h"

extern "C" {

int Telephony_InitStart(void);
int Telephony_InitFinish(void);
// The admin facility's address drop: every listener of that address goes.
void TelephonyDropAddress(const PhAddr *address);
int TelephIsLineTypeT1RBS(int line);
int TelephLineHasNonlinearFiltering(int line);
int TelephVarnelChannelToBChannel(int channel, uint8_t *port, uint8_t *bChannel);
int TelephCalculateVarnelChannel(int port, int bChannel);
void SetCompandingParameters(uint32_t lineEncoding, uint32_t bitRate);
int TelephonyNetInit(void);
int TEL_TraceSet(int argc, char **argv);
OSS_QueueId TEL_Queue(void);

// The facility's command table run on one packet (the fuzz target's entry).
int TEL_DispatchPacket(uint8_t *pkt);

} // extern "C"

#endif
