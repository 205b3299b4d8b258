// The RTCP half of a channel's RTP resource (RFC 3550 6): the RTCP
// socket; compound reports (SR or RR, SDES, an optional APP, a BYE at the
// close) sent at randomised intervals counted in 10-ms frames, protected as
// SRTCP when keyed; received reports walked with every length checked,
// giving the round-trip time (6.4.1), removing the source on its BYE and
// handed to the admin facility as event 13. Every entry runs under the
// owning resource's lock; the SDES, APP and report-context free lists are
// shared by all channels under the list lock.
#ifndef RTCPD_H
#define RTCPD_H

#include <stddef.h>
#include <stdint.h>

#include "rtp_util.h"
#include "udp.h"

struct RTPStream;
struct SRTPCryptoContext;

extern "C" {

#define RTCP_SDES_NODE 258
// {u16 flags, u8 reserved, u8 total words} and the packet: header, SSRC and
// up to 248 bytes of name and data.
#define RTCP_APP_NODE 260
#define RTCP_SDES_TYPES 8   // CNAME to PRIV: an item of a type replaces the earlier one
#define RTCP_MAX_COMPOUND 1453
#define RTCP_MAX_ENTRIES 5
#define RTCP_CONTEXTS_PER_RESOURCE 4

// The board-wide free lists.
struct RtcpPools {
    LList *sdes;      // 4 x count nodes of 258 bytes {type, length, text}
    LList *app;       // count APP nodes
    LList *contexts;  // 4 x count report contexts of event 13
};

// One entry of event 13: a packet inside the received buffer.
struct RtcpEntry {
    const uint8_t *data;
    uint16_t length;
    uint16_t kind; // 13 whole packet, 14 SR or RR, 15 SDES, 16 BYE, 17 APP
};

// What event 13 hands over with the buffer; its release routine frees both.
struct RtcpReportContext {
    ListNode *node;   // its own node on the context list
    LList *list;
    struct RTCPControl *owner; // whose share of contexts it counts against
    NetBuffer *buffer;
    RtcpEntry entries[RTCP_MAX_ENTRIES];
};

typedef void (*RtcpReportFn)(void *resource, RtcpReportContext *context, uint16_t count);

struct RTCPControl {
    void *resource;
    UdpHandle *socket;
    IPSockAddr remote;
    IPSockAddr local;
    uint32_t entryBits;   // 0x02 whole packet, 0x08 SR/RR, 0x40 SDES, 0x20 BYE, 0x10 APP
    ListNode *sdes[RTCP_SDES_TYPES];
    ListNode *pendingApp;
    uint32_t countdown;   // 10-ms frames until the next report
    uint32_t bandwidth;
    uint32_t lastSentSize;
    uint32_t lastReceivedSize[2];
    uint32_t reportsReceived, reportsSent;
    uint32_t reserved;
    uint32_t averageSize; // with IP and UDP headers
    uint32_t seed;        // the last random draw
    uint32_t contextsHeld; // report contexts of event 13 not yet released (atomic)
    // Set by the owner.
    RTPStream *rtp;
    SRTPCryptoContext *txSrtp, *rxSrtp;
    RtcpPools *pools;
    RtcpReportFn report;  // event 13
    UdpRecvFn receive;    // the resource's RTCP receive routine
    uint32_t (*nowSeconds)(void); // time of day, seeds the first interval
};

int RTCPd_StaticInit(RtcpPools *pools, int count);
void RTCPd_Init(RTCPControl *c, void *resource);
int RTCPd_Allocate(RTCPControl *c, int mode, uint32_t bandwidth);
void RTCPd_Start(RTCPControl *c);
void RTCPd_Release(RTCPControl *c);
int RTCPd_Ioctl(RTCPControl *c, uint32_t code, void *record);
int RTCPd_Sockets(RTCPControl *c, int mode, const IPSockAddr *local, const IPSockAddr *remote);
void RTCPd_Send(RTCPControl *c);
// A received compound packet (the buffer is taken): 0, or -1 when a length
// or a type ends the walk.
int RTCPd_Recv(RTCPControl *c, NetBuffer *packet);
int RTCPd_SendBye(RTCPControl *c, const char *reason, uint32_t length);
void RTCPd_RptIvalCal(RTCPControl *c);
// The generator of the interval: the next of 0..32767 after seed.
uint32_t RTCPd_Random(uint32_t seed);
// The middle 32 bits of the NTP time of the stream's send timestamp.
uint32_t RTCPd_NtpMiddle(const RTPStream *s);
// Releases an event 13 context and its buffer (the admin facility's call).
void RTCPd_ReleaseReport(void *context);

} // extern "C"

#endif
