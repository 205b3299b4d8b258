// The RTP resource of a channel: its RTP stream, RTCP control block,
// jitter buffer and two SRTP objects, the two UDP sockets, and the buffer
// interface through which the software DSP hands 10-ms frames in and out
// on its two media hooks. One request entry (RTPr_Ioctl) serves the call
// switch, the admin facility and the fax facility. Everything of a resource
// runs under its own recursive lock; events raised under it are queued and
// sent to the admin facility after it is released.
#ifndef RTPR_H
#define RTPR_H

#include <stdint.h>

#include "jbd.h"
#include "media_svc.h"
#include "oss.h"
#include "rtcpd.h"
#include "rtpd.h"
#include "srtp.h"

extern "C" {

#define RTP_MAGIC 0xbeadfeedu
#define RTP_EVENT_MESSAGE 106

enum : uint8_t {
    RTPR_RTP_ON = 0x01, RTPR_RTCP_ON = 0x02, RTPR_INBOUND = 0x04, RTPR_OUTBOUND = 0x08, RTPR_LAST_SENT = 0x20,
};

struct RtpResource {
    uint32_t magic; // RTP_MAGIC once complete
    uint32_t state;
    uint32_t index;
    RtpBufferInterface buffers;
    uint8_t flags;
    uint32_t inboundCalls, outboundCalls;
    RTPStream rtp;
    RTCPControl rtcp;
    JitterBuffer jb;
    SRTPCryptoContext *txSrtp, *rxSrtp;
    LList *events;     // queued event nodes
    OSS_CritRegion lock;
    // The far end of the latest address request: RTP and RTCP are taken
    // only from there.
    IPSockAddr rtpPeer, rtcpPeer;
};

// An event waiting to be sent.
struct RtpEventNode {
    OSS_QueueId queue;
    uint32_t length;
    uint8_t message[RTP_EVENT_MESSAGE];
};

RtpResource *RTP_GetRes(int index);
int RTP_ResourceCount(void);
void RTPr_InRtpCallback(IPSockAddr *source, NetBuffer *buffer, void *resource);
void RTPr_InRtcpCallback(IPSockAddr *source, NetBuffer *buffer, void *resource);
void RTPu_postEvent(RtpResource *r, const void *message, uint32_t length);
void RTPu_sendEvents(RtpResource *r);
// Where events go (the admin facility's queue unless a test sets another;
// 0 for the admin's).
void RTPu_setEventQueue(OSS_QueueId queue);

} // extern "C"

#endif
