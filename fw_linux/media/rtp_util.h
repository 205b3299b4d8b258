// What the parts of a channel's RTP resource share: the 10-ms frame
// descriptor passed between the DSP and the RTP path, the cells through
// which a frame is handed to the DSP, the RTP header fields (RFC 3550 5.1)
// read from a packet, serial-number comparisons, and the queue of events
// raised under the resource's lock and sent after it is released.
#ifndef RTP_UTIL_H
#define RTP_UTIL_H

#include <stddef.h>
#include <stdint.h>

#include "oss.h"
#include "udp.h"

struct ListNode;
struct LList;

extern "C" {

// Frame kinds of an RTPFrameDescriptor.
enum : int32_t {
    RTP_FRAME_NONE = 0,
    RTP_FRAME_SILENCE = 1,
    RTP_FRAME_KEPT_SILENCE = 2, // outbound: silence whose bytes go out unchanged
    RTP_FRAME_VOICE = 3,
    RTP_FRAME_EVENT = 4,        // first frame of a telephone event
    RTP_FRAME_EVENT_MORE = 5,
    RTP_FRAME_ERASURE = 6,
    RTP_FRAME_COMFORT_NOISE = 7,
    RTP_FRAME_SILENCE_ERASURE = 8, // before playout has started
};

// One 10-ms frame; the block of a descriptor node holds three of these,
// only the first is used.
struct RTPFrameDescriptor {
    int32_t kind;
    int32_t repeat; // inbound: 1 asks the DSP to play the previous frame again
    int32_t length; // bytes
};

// The inbound cells a frame is handed out in: the payload address and
// {kind, length} as the DSP reads them, and the repeat word.
struct RtpInboundCells {
    uint8_t *payload;
    uint32_t control[2];
    uint32_t repeat;
};

// Raised events go to the owner through this hook (queued there).
typedef void (*RtpEventFn)(void *resource, uint32_t code, uint32_t value, int hasValue);

// The fixed header of a received packet (RFC 3550 5.1), host order.
struct RtpHeader {
    uint8_t version, padding, extension, csrcCount, marker, payloadType;
    uint16_t seq;
    uint32_t timestamp;
    uint32_t ssrc;
    uint32_t headerLength; // fixed header, CSRCs and extension
};

// Reads and checks the header: 0, or -1 when the packet is shorter than 12
// octets, not version 2, or its CSRCs or extension run past its end.
int rtpu_parseHeader(const uint8_t *packet, uint32_t length, RtpHeader *header);

// An address a socket can be bound to or send to: IPv4 or IPv6 with a port.
static inline bool rtpu_addrSpecified(const IPSockAddr &a) { return (a.family == 2 || a.family == 10) && a.port != 0; }
// The same local address and port: the socket open on it can stay.
bool rtpu_sameLocal(const IPSockAddr &a, const IPSockAddr &b);

// Serial-number arithmetic: the signed distance from b to a.
static inline int16_t rtpu_seqDiff(uint16_t a, uint16_t b) { return int16_t(uint16_t(a - b)); }
static inline int32_t rtpu_tsDiff(uint32_t a, uint32_t b) { return int32_t(a - b); }

static inline uint32_t rtpu_rd32(const uint8_t *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
static inline uint16_t rtpu_rd16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }
static inline void rtpu_wr32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
static inline void rtpu_wr16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

} // extern "C"

#endif
