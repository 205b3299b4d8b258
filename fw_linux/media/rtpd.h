// The RTP half of a channel's RTP resource (RFC 3550): the RTP socket, the
// packets built in place from the DSP's 10-ms frames (G.711 payloads,
// silence suppression, telephone events), and received packets cut into
// frame descriptors for the jitter buffer after the source's sequence
// numbers are validated (RFC 3550 Appendix A.1); the statistics RTCP
// reports and request 161 returns. Every entry runs under the owning
// resource's lock.
#ifndef RTPD_H
#define RTPD_H

#include <stddef.h>
#include <stdint.h>

#include "rtp_util.h"
#include "udp.h"

struct JitterBuffer;
struct SRTPCryptoContext;

extern "C" {

#define RTP_SEND_LIMIT 1440 // payload bytes of one packet at most

// The outbound cells: where the DSP writes the next frame, and the
// {kind, length} it writes with it.
struct RtpOutboundCells {
    uint8_t *payload;
    uint32_t control[2];
};

// What a profile request gives the stream.
struct RtpStreamProfile {
    uint32_t codec;
    uint16_t frameMs;
    uint16_t framesPerPacket;
    uint32_t bandwidth; // 0: computed and written back
    uint8_t silenceMode; // 0, 236 or 237
    uint8_t eventMode;
    uint8_t timeoutUnit;
    uint32_t timeoutValue;
    uint8_t tos;
    uint8_t eventPayloadType;
};

struct RtpSource {
    uint32_t valid;
    uint32_t ssrc;
    uint16_t max_seq;
    uint32_t cycles;
    uint32_t base_seq;
    uint32_t bad_seq;
    uint32_t received;
    uint32_t octets;
    uint32_t expected_prior, received_prior;
    uint32_t roundTrip; // ms
    uint32_t transit;
    uint32_t seqErrors;
    uint32_t jitter;    // x 16
    uint32_t lsr, lsrArrival;
    uint32_t sendTsAtStart;
    uint32_t probation;
    uint32_t firstTs;
    uint32_t startMs;
    double sx, sy, sxx, sxy;
    double lastX;
};

struct RTPStream {
    void *resource;
    UdpHandle *socket;
    IPSockAddr remote;
    IPSockAddr local;
    uint32_t extension;
    uint32_t ntpBase;
    uint32_t timestamp;
    uint32_t notify; // 0x20 event 18, 0x02 event 20
    uint16_t frameGroups;
    uint16_t payloadLength;
    uint8_t voicedFrames, silenceFrames;
    uint8_t headerPayloadType; // of the packet being built
    uint32_t ssrc;
    uint16_t sendFrameBytes, sendFramesPerPacket, sendFrameMs, sendCodec, sendPayloadType;
    uint16_t firstSeq, seq;
    uint32_t seqCycles;
    uint32_t packetsSent, octetsSent, packetsSinceReport, octetsSinceReport;
    uint16_t timestampStep;
    uint16_t dspFrameMs;
    uint32_t maxFrameBytes;
    uint16_t rxFrameBytes, rxFramesPerPacket, rxFrameMs, rxCodec, rxPayloadType;
    uint16_t lastRxPayloadType;
    uint16_t rx10msBytes, rx10msMs;
    uint32_t timeoutValue, timeoutUnit;
    uint8_t eventPayloadType;
    uint32_t eventEnd;
    uint16_t eventSeq;
    RtpSource source;
    uint8_t rxSilenceMode, txSilenceMode;
    uint32_t markerPending;
    uint8_t rxEventMode, txEventMode;
    uint8_t *payloadStart; // in sendArea while a packet is being built, else null
    uint32_t adaptive;
    uint8_t tos;
    uint32_t probationSsrc;
    // Another SSRC while the source is valid: its probation runs apart (RFC
    // 3550 A.1), the source's state untouched until it takes over.
    uint32_t candidateSsrc;
    uint16_t candidateSeq;      // its max_seq
    uint8_t candidateProbation; // packets still to come in sequence; 0 none
    // Set by the owner.
    uint32_t outMode;          // the buffer interface's outbound mode word
    RtpOutboundCells *out;
    // The packet being built, header first. The DSP writes each frame
    // straight into it at the address the outbound cell publishes, off
    // this stream's lock; being the stream's own, it never goes away under
    // a write. A finished packet is copied into a network buffer to go out.
    uint8_t sendArea[NET_DATA_SIZE];
    JitterBuffer *jb;
    LList *descriptors;
    SRTPCryptoContext *txSrtp, *rxSrtp;
    RtpEventFn post;
    UdpRecvFn receive;         // the resource's RTP receive routine
    uint16_t index;
    uint32_t (*nowMs)(void);   // the board clock
};

void RTPd_Init(RTPStream *s, void *resource);
int RTPd_Ioctl(RTPStream *s, uint32_t code, void *record);
int RTPd_Profile(RTPStream *s, RtpStreamProfile *p);
// Socket request {mode, local, remote}: 0 or the UDP layer's code.
int RTPd_Sockets(RTPStream *s, int mode, const IPSockAddr *local, const IPSockAddr *remote);
void RTPd_BufPrep(RTPStream *s);
void RTPd_Send(RTPStream *s);
int RTPd_AddHdr(RTPStream *s);
int RTPd_SendTxMb(RTPStream *s);
// A received packet: 0 rejected (the buffer freed), 1 accepted, 2 accepted
// with the source (re)started; *chain the frame descriptors (linked by
// next) of an accepted one.
int RTPd_Recv(RTPStream *s, NetBuffer *packet, ListNode **chain);
uint32_t lostTotal(RtpSource *src, int update);
int32_t RTPd_SourceSqsh(RTPStream *s);
void RTPd_SourceDel(RTPStream *s, uint32_t ssrc);
int RTPd_Statistics(RTPStream *s, uint8_t *record);
// Hands the socket over (0x20006): the handle, or null (-52).
int RTPd_GiveSocket(RTPStream *s, UdpHandle **handle);

} // extern "C"

#endif
