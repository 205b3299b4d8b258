// The RTP stream of a channel: packets built in place from the DSP's
// frames and sent each time one is complete, received packets validated
// (RFC 3550 A.1, MIN_SEQUENTIAL 2, MAX_DROPOUT 3000, MAX_MISORDER 50) and
// cut into 10-ms frame descriptors, and the source statistics (A.3, A.8).
#include <cmath>
#include <cstring>
#include <ctime>
#include <sys/random.h>

#include "fwutil.h"
#include "jbd.h"
#include "llist.h"
#include "rtpd.h"
#include "srtp.h"

namespace {

constexpr uint32_t kNtpOffset = 2208988800u;
constexpr uint16_t kMaxDropout = 3000, kMaxMisorder = 50;
constexpr uint32_t kNoBadSeq = 65537;
constexpr uint8_t kMinSequential = 2;
constexpr uint8_t kSilence236 = 236, kSilence237 = 237;

struct CodecRow {
    uint16_t codec, payloadType;
    uint16_t mul, div; // frame bytes = mul * ms / div
};
// The codec table: payload type and bytes of one frame of d ms.
const CodecRow kCodecs[] = {
    {0, 0, 8, 1},    // G.711 mu-law
    {8, 8, 8, 1},    // G.711 A-law
    {21, 98, 8, 1},
    {5, 18, 1, 1},   // G.729
    {6, 96, 14, 15},
    {7, 96, 18, 15},
    {4, 4, 24, 30},  // G.723.1
    {18, 4, 24, 30},
    {17, 4, 20, 30},
    {22, 3, 32, 20}, // GSM
    {23, 97, 24, 20},
};
const CodecRow kOtherCodec = {0xFFFF, 4, 24, 30};

const CodecRow &codec_row(uint32_t codec)
{
    for (const CodecRow &r : kCodecs)
        if (r.codec == codec)
            return r;
    return kOtherCodec;
}

bool g711(uint32_t codec) { return codec == 0 || codec == 8 || codec == 21; }

uint8_t silence_byte(uint32_t codec, bool *has)
{
    *has = codec == 0 || codec == 8;
    return codec == 0 ? 0x7E : 0xD5;
}

uint16_t random16()
{
    uint16_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != sizeof v)
        v = uint16_t(time(nullptr));
    return v;
}

uint32_t random32()
{
    uint32_t v = 0;
    if (getrandom(&v, sizeof v, GRND_NONBLOCK) != sizeof v)
        v = uint32_t(time(nullptr)) * 2654435761u;
    return v;
}

void post(RTPStream *s, uint32_t code, uint32_t value, int hasValue)
{
    if (s->post)
        s->post(s->resource, code, value, hasValue);
}

void apply_send_codec(RTPStream *s)
{
    const CodecRow &r = codec_row(s->sendCodec);
    s->sendPayloadType = r.payloadType;
    s->sendFrameBytes = uint16_t(uint32_t(r.mul) * s->sendFrameMs / r.div);
    if (g711(s->sendCodec))
        s->timestampStep = 80;
}

void apply_receive_codec(RTPStream *s)
{
    const CodecRow &r = codec_row(s->rxCodec);
    s->rxPayloadType = r.payloadType;
    s->rxFrameBytes = uint16_t(uint32_t(r.mul) * s->rxFrameMs / r.div);
    if (g711(s->rxCodec)) {
        s->rx10msBytes = 80;
        s->timestampStep = 80;
    }
}

// The outbound payload cell, read by the DSP without this stream's lock.
void publish(RTPStream *s, uint8_t *payload)
{
    if (s->out)
        __atomic_store_n(&s->out->payload, payload, __ATOMIC_RELEASE);
}

// The packet being built is given up (its area stays the stream's: a frame
// the DSP is writing at this moment lands there harmlessly).
void drop_send_buffer(RTPStream *s)
{
    s->payloadStart = nullptr;
    publish(s, nullptr);
}

void free_chain(RTPStream *s, ListNode *c)
{
    while (c) {
        ListNode *next = c->next;
        c->next = nullptr;
        if (s->descriptors)
            llist_PutNode(s->descriptors, c);
        c = next;
    }
}

// RFC 3550 A.1 init_seq, and the packet that restarted it counted: the
// packets of the probation before it are not expected from the new base.
void restart_sequence(RtpSource &src, uint16_t seq)
{
    src.received = 1;
    src.base_seq = seq;
    src.max_seq = seq;
    src.bad_seq = kNoBadSeq;
    src.cycles = 0;
    src.expected_prior = src.received_prior = 0;
}

void source_start_jb(RTPStream *s, uint16_t seq, uint32_t ts)
{
    if (!s->jb)
        return;
    JBd_Flush(s->jb);
    JBd_SourceStart(s->jb, seq, ts);
}

uint32_t now_ms(RTPStream *s) { return s->nowMs ? s->nowMs() : OSS_TimeInMsec(); }

// Overwrites count frames of step bytes at p with the codec's silence.
void silence_fill(RTPStream *s, uint8_t *p, uint32_t bytes)
{
    bool has = false;
    uint8_t b = silence_byte(s->sendCodec, &has);
    if (has && p)
        memset(p, b, bytes);
}

} // namespace

extern "C" {

void RTPd_Init(RTPStream *s, void *resource)
{
    memset(s, 0, sizeof *s);
    s->resource = resource;
    s->source.bad_seq = kNoBadSeq;
}

int RTPd_Profile(RTPStream *s, RtpStreamProfile *p)
{
    if (!p)
        return -1;
    s->rxSilenceMode = s->txSilenceMode = p->silenceMode;
    s->rxEventMode = s->txEventMode = p->eventMode;
    s->tos = p->tos;
    s->rxCodec = uint16_t(p->codec);
    s->rxFrameMs = p->frameMs;
    s->rxFramesPerPacket = p->framesPerPacket;
    s->eventPayloadType = p->eventPayloadType;
    s->eventEnd = 0;
    s->eventSeq = 0;
    s->rx10msMs = 10;
    s->timeoutUnit = p->timeoutUnit;
    s->timeoutValue = p->timeoutUnit == 1 ? p->timeoutValue * 8 : p->timeoutValue;
    apply_receive_codec(s);
    s->ssrc = random32();
    s->sendCodec = uint16_t(p->codec);
    s->sendFrameMs = p->frameMs;
    s->sendFramesPerPacket = p->framesPerPacket;
    s->maxFrameBytes = 240;
    s->dspFrameMs = 10;
    apply_send_codec(s);
    if (p->bandwidth == 0 && p->frameMs)
        p->bandwidth = (uint32_t(p->framesPerPacket) * s->sendFrameBytes + 28) * (1000u / p->frameMs) * 2;
    s->firstSeq = s->seq = random16();
    s->seqCycles = 0;
    s->packetsSent = s->octetsSent = s->packetsSinceReport = s->octetsSinceReport = 0;
    s->frameGroups = s->payloadLength = 0;
    s->voicedFrames = s->silenceFrames = 0;
    RTPd_SourceDel(s, s->source.ssrc);
    s->source.valid = 0;
    s->probationSsrc = 0;
    return 0;
}

int RTPd_Sockets(RTPStream *s, int mode, const IPSockAddr *local, const IPSockAddr *remote)
{
    if (mode == 0) {
        memset(&s->local, 0, sizeof s->local);
        memset(&s->remote, 0, sizeof s->remote);
        drop_send_buffer(s);
        if (s->socket)
            return UDP_CloseNoWait(&s->socket);
        return 0;
    }
    if (!local || !remote)
        return -1;
    if (!s->socket || !rtpu_sameLocal(*local, s->local)) {
        if (s->socket)
            UDP_CloseNoWait(&s->socket);
        drop_send_buffer(s);
        IPSockAddr l = *local;
        int rc = UDP_Open(&s->socket, &l, s->receive, s->resource);
        s->ntpBase = uint32_t(time(nullptr)) + kNtpOffset;
        if (rc != 0) {
            s->socket = nullptr;
            return rc;
        }
        s->local = l;
    }
    if (mode == 1 || mode == 2) {
        // A connection's first far end starts the stream's numbering; a
        // live connection that moves (to the other address family too)
        // keeps its SSRC, sequence number and timestamp running, so that
        // no index repeats under the same SRTP keys (RFC 3711 9.1).
        if (remote->family != s->remote.family && !rtpu_addrSpecified(s->remote)) {
            drop_send_buffer(s);
            s->firstSeq = s->seq = 0;
            s->seqCycles = 0;
            s->packetsSent = s->octetsSent = s->packetsSinceReport = s->octetsSinceReport = 0;
            s->timestamp = 0;
            s->markerPending = 0;
        }
        int rc = UDP_Bind(s->socket, remote);
        if (rc != 0)
            return rc;
        s->remote = *remote;
    }
    IpsTosArg t = {s->socket, 0, s->tos};
    IPS_Ioctl(28, &t);
    return 0;
}

int RTPd_GiveSocket(RTPStream *s, UdpHandle **handle)
{
    *handle = nullptr;
    if (!s->socket)
        return -52;
    IpsTosArg t = {s->socket, 0, 0};
    IPS_Ioctl(28, &t);
    drop_send_buffer(s);
    *handle = s->socket;
    s->socket = nullptr;
    return 0;
}

void RTPd_BufPrep(RTPStream *s)
{
    if (!s->out)
        return;
    if (s->outMode != 2 || !s->socket || !rtpu_addrSpecified(s->remote)) {
        publish(s, nullptr);
        return;
    }
    if (!s->payloadStart) {
        s->payloadStart = s->sendArea + 12;
        s->payloadLength = 0;
    }
    publish(s, s->payloadStart + s->payloadLength);
}

int RTPd_AddHdr(RTPStream *s)
{
    if (s->outMode != 2)
        return 43;
    if (!s->payloadStart)
        return 73;
    uint8_t *h = s->sendArea;
    bool voiced = s->voicedFrames > 0;
    bool marker = s->markerPending && voiced && s->txSilenceMode != kSilence237;
    if (voiced)
        s->markerPending = 0;
    h[0] = uint8_t(0x80 | (s->extension ? 0x10 : 0));
    h[1] = uint8_t((marker ? 0x80 : 0) | (s->headerPayloadType & 0x7F));
    rtpu_wr16(h + 2, s->seq);
    rtpu_wr32(h + 4, s->timestamp);
    rtpu_wr32(h + 8, s->ssrc);
    return 0;
}

int RTPd_SendTxMb(RTPStream *s)
{
    if (!s->payloadStart)
        return 73;
    uint32_t length = 12u + s->payloadLength;
    s->payloadStart = nullptr;
    publish(s, nullptr);
    // Without a network buffer the packet is lost (its sequence number
    // too, as a loss on the path would be); the sender's counts, which its
    // RTCP sender reports give, hold only the packets that leave.
    NetBuffer *b = nullptr;
    if (length > NET_DATA_SIZE || UDP_Alloc(s->socket, &b, NET_DATA_SIZE) != 0 || !b)
        b = nullptr;
    else {
        memcpy(b->data, s->sendArea, length);
        NET_SetHeaderOffset(b, 0);
        NET_SetPayloadLength(b, length);
    }
    s->seq++;
    if (s->seq == 0)
        s->seqCycles += 65536;
    if (!b)
        return 73;
    s->packetsSent++;
    s->packetsSinceReport++;
    s->octetsSent += s->payloadLength;
    s->octetsSinceReport += s->payloadLength;
    if (s->txSrtp && s->txSrtp->enabled) {
        // The key-lifetime warning counts packets at this stream's rate.
        s->txSrtp->sendFrameMs = uint16_t(s->sendFrameMs * (s->sendFramesPerPacket ? s->sendFramesPerPacket : 1));
        uint32_t before = b->payloadLength, len = before;
        srtpFromRtp(s->txSrtp, b->data, &len, NET_DATA_SIZE);
        s->octetsSent += len - before;
        s->octetsSinceReport += len - before;
        if (len == 0) {
            // A packet SRTP refuses is not sent.
            NET_Free(b);
            return 0;
        }
        NET_SetPayloadLength(b, len);
    }
    return UDP_Send(s->socket, &b);
}

void RTPd_Send(RTPStream *s)
{
    s->timestamp += s->timestampStep;
    if (!s->payloadStart || !s->out || !s->out->payload)
        return;
    int32_t kind = int32_t(s->out->control[0]);
    if (kind == RTP_FRAME_NONE)
        return;
    uint32_t step = s->timestampStep ? s->timestampStep : 80;
    uint8_t *frame = s->payloadStart + s->payloadLength;
    if (s->headerPayloadType == 0 || s->payloadLength == 0)
        s->headerPayloadType = uint8_t(s->sendPayloadType);
    switch (kind) {
    case RTP_FRAME_VOICE:
        if (s->silenceFrames && !s->voicedFrames && s->txSilenceMode == kSilence236)
            silence_fill(s, frame - step * s->silenceFrames, step * s->silenceFrames);
        s->voicedFrames++;
        s->payloadLength = uint16_t(s->payloadLength + step);
        break;
    case RTP_FRAME_SILENCE:
    case RTP_FRAME_KEPT_SILENCE:
        s->silenceFrames++;
        if (s->txSilenceMode == 0) {
            s->payloadLength = uint16_t(s->payloadLength + (s->sendPayloadType == 4    ? 4
                                                            : s->sendPayloadType == 96 ? 2 * step / 15
                                                                                        : step));
        } else if (s->txSilenceMode == kSilence237 || (s->txSilenceMode == kSilence236 && s->voicedFrames)) {
            if (kind != RTP_FRAME_KEPT_SILENCE)
                silence_fill(s, frame, step);
            s->payloadLength = uint16_t(s->payloadLength + step);
        } else {
            s->payloadLength = uint16_t(s->payloadLength + step);
        }
        break;
    case RTP_FRAME_EVENT:
        s->voicedFrames++;
        if (s->txEventMode == 3) {
            s->payloadLength = uint16_t(s->payloadLength + step);
        } else if (s->txEventMode == 2) {
            s->silenceFrames++;
        } else if (s->txEventMode == 0) {
            if (s->payloadLength) {
                crash("Quendrix not supported\r\n");
                s->voicedFrames--;
                if (RTPd_AddHdr(s) == 0)
                    RTPd_SendTxMb(s);
                s->voicedFrames = s->silenceFrames = 0;
                s->frameGroups = 0;
                RTPd_BufPrep(s);
                if (!s->payloadStart)
                    return;
                s->voicedFrames = 1;
            }
            s->payloadLength = 1;
            s->frameGroups = s->sendFramesPerPacket;
            s->headerPayloadType = 100;
        }
        break;
    default:
        return;
    }
    uint32_t n = (s->sendFrameBytes / step) * s->sendFramesPerPacket;
    bool complete = false;
    if (n && uint32_t(s->voicedFrames + s->silenceFrames) == n) {
        s->frameGroups++;
        complete = s->frameGroups >= s->sendFramesPerPacket;
    }
    if (s->headerPayloadType == 100 && s->frameGroups >= s->sendFramesPerPacket)
        complete = true;
    // The packet also goes when the next frame would not fit: the DSP
    // writes a whole period (step bytes) at the payload address, whatever
    // the codec's frame size, and silent frames of some codecs add fewer.
    uint32_t next = s->sendFrameBytes > step ? s->sendFrameBytes : step;
    if (uint32_t(s->payloadLength) + next > RTP_SEND_LIMIT)
        complete = true;
    if (!complete)
        return;
    bool allSilence = n && s->silenceFrames == n;
    bool send = true;
    if (allSilence) {
        s->markerPending++;
        if (s->txSilenceMode == kSilence236)
            send = false;
    }
    if (s->payloadLength == 0) {
        send = false;
        if (s->txSilenceMode == 0)
            s->seq++;
    }
    if (send && RTPd_AddHdr(s) == 0)
        RTPd_SendTxMb(s);
    s->frameGroups = 0;
    s->payloadLength = 0;
    s->voicedFrames = s->silenceFrames = 0;
    s->headerPayloadType = 0;
}

int RTPd_Recv(RTPStream *s, NetBuffer *b, ListNode **chain)
{
    *chain = nullptr;
    uint8_t *p = nullptr;
    uint32_t len = 0;
    if (!b || NET_GetPayloadAddrAndSize(b, &p, &len) != 0) {
        NET_Free(b);
        return 0;
    }
    // What SRTP removed (MKI and tag) counts once the packet is accepted.
    uint32_t srtpBytes = 0;
    if (s->rxSrtp && s->rxSrtp->enabled) {
        uint32_t before = len;
        srtpToRtp(s->rxSrtp, p, &len);
        if (len == 0) {
            NET_Free(b);
            return 0;
        }
        srtpBytes = before - len;
        NET_SetPayloadLength(b, len);
    }
    RtpHeader h;
    if (rtpu_parseHeader(p, len, &h) != 0 || h.headerLength >= len) {
        NET_Free(b);
        return 0;
    }
    // Padding (RFC 3550 5.1): the last octet counts the octets to drop,
    // itself included; a count of 0 or one reaching into the header makes
    // the packet invalid (A.1), and padding alone leaves no payload.
    uint32_t padding = h.padding ? p[len - 1] : 0;
    if (h.padding && (padding == 0 || padding >= len - h.headerLength)) {
        NET_Free(b);
        return 0;
    }
    uint32_t payloadLen = len - h.headerLength - padding;
    uint8_t *payload = p + h.headerLength;
    bool event = s->eventPayloadType && h.payloadType == s->eventPayloadType;
    uint32_t frames = 0;
    // The event state takes this packet's end and sequence number once it
    // is accepted.
    uint32_t eventEnd = h.timestamp;
    if (event) {
        // The event (RFC 4733 2.3) and the timestamp and marker written
        // after it must fit the buffer.
        if (payloadLen < 4 || size_t(payload - b->data) + 9 > NET_DATA_SIZE) {
            NET_Free(b);
            return 0;
        }
        uint32_t end = h.timestamp + rtpu_rd16(payload + 2);
        if (s->source.probation || h.seq != uint16_t(s->eventSeq + 1) || end < s->eventEnd) {
            frames = s->rxFrameMs / 10;
            if (frames < 1)
                frames = 1;
        } else {
            frames = (end - s->eventEnd) / 80;
            frames = frames < 1 ? 1 : frames > 25 ? 25 : frames;
        }
        eventEnd = end;
    }
    int32_t kind;
    if (event)
        kind = RTP_FRAME_EVENT;
    else if (h.payloadType == 0 || h.payloadType == 8)
        kind = RTP_FRAME_VOICE;
    else if (h.payloadType == 13 || h.payloadType == 19) {
        // A comfort-noise frame is read as 80 bytes from the payload: they
        // must lie in the buffer.
        if (size_t(payload - b->data) + 80 > NET_DATA_SIZE) {
            NET_Free(b);
            return 0;
        }
        kind = RTP_FRAME_COMFORT_NOISE;
    } else {
        NET_Free(b);
        return 0;
    }
    // The frames, one descriptor node each.
    ListNode *first = nullptr, *last = nullptr;
    uint32_t left = payloadLen;
    for (uint32_t i = 0; event ? i < frames : left > 0; i++) {
        ListNode *n = s->descriptors ? llist_GetNode(s->descriptors) : nullptr;
        if (!n)
            break;
        RTPFrameDescriptor *d = static_cast<RTPFrameDescriptor *>(n->data);
        d->repeat = 0;
        if (event) {
            d->kind = i == 0 ? RTP_FRAME_EVENT : RTP_FRAME_EVENT_MORE;
            d->length = 80;
        } else {
            // Audio frames of 80 bytes, a shorter last one; comfort noise
            // is one frame of 80, its parameters at the payload's start
            // (a second frame would lie past the packet's bytes).
            uint32_t take = kind == RTP_FRAME_COMFORT_NOISE ? left : left < 80 ? left : 80;
            d->kind = kind;
            d->length = int32_t(kind == RTP_FRAME_VOICE ? take : 80);
            left -= take;
        }
        n->next = nullptr;
        if (last)
            last->next = n;
        else
            first = n;
        last = n;
    }
    if (!first) {
        NET_Free(b);
        return 0;
    }
    if (event) {
        rtpu_wr32(payload + 4, h.timestamp);
        payload[8] = h.marker;
    }
    // RFC 3550 A.1 on the packet's header. Only an accepted packet counts
    // as received.
    RtpSource &src = s->source;
    int result = 1;
    bool reject = false;
    bool live = src.valid && src.received != 0 && src.probation == 0;
    if (live && h.ssrc != src.ssrc) {
        // Another source while this one plays: its own probation, apart.
        if (s->candidateProbation && h.ssrc == s->candidateSsrc && h.seq == uint16_t(s->candidateSeq + 1)) {
            s->candidateSeq = h.seq;
            s->candidateProbation--;
        } else {
            s->candidateSsrc = h.ssrc;
            s->candidateSeq = h.seq;
            s->candidateProbation = kMinSequential - 1;
            reject = true;
        }
        if (!reject && s->candidateProbation) {
            reject = true;
        } else if (!reject) {
            // Its probation is over: it becomes the source.
            s->probationSsrc = h.ssrc;
            restart_sequence(src, h.seq);
            source_start_jb(s, h.seq, h.timestamp);
            result = 2;
        }
    } else if (h.ssrc != s->probationSsrc || (src.received == 0 && src.probation == 0)) {
        s->probationSsrc = h.ssrc;
        src.base_seq = src.max_seq = h.seq;
        src.bad_seq = kNoBadSeq;
        src.cycles = 0;
        src.expected_prior = src.received_prior = 0;
        src.received = 0;
        src.probation = kMinSequential - 1; // the first packet of a source is out of sequence by rule
        reject = true;
    } else {
        if (src.probation) {
            if (h.seq == uint16_t(src.max_seq + 1)) {
                src.probation--;
                src.max_seq = h.seq;
                if (src.probation) {
                    reject = true;
                } else {
                    restart_sequence(src, h.seq);
                    source_start_jb(s, h.seq, h.timestamp);
                    result = 2;
                }
            } else {
                src.probation = 1;
                src.max_seq = h.seq;
                reject = true;
            }
        } else {
            uint16_t delta = uint16_t(h.seq - src.max_seq);
            if (delta < kMaxDropout) {
                if (h.seq < src.max_seq)
                    src.cycles += 65536;
                src.max_seq = h.seq;
            } else if (delta > uint16_t(65536 - kMaxMisorder)) {
                // late by at most 50: accepted, max_seq kept
            } else if (h.seq == src.bad_seq) {
                restart_sequence(src, h.seq);
                source_start_jb(s, h.seq, h.timestamp);
                result = 2;
            } else {
                src.bad_seq = uint32_t(uint16_t(h.seq + 1));
                reject = true;
            }
        }
        if (!reject && result == 1)
            src.received++;
    }
    if (reject) {
        src.seqErrors++;
        free_chain(s, first);
        NET_Free(b);
        return 0;
    }
    if (result == 2)
        s->candidateProbation = 0;
    s->eventEnd = eventEnd;
    s->eventSeq = h.seq;
    bool media = !event && h.payloadType != 13 && h.payloadType != 19;
    if (!src.valid || h.ssrc != src.ssrc) {
        src.ssrc = h.ssrc;
        if (result == 1)
            source_start_jb(s, h.seq, h.timestamp);
        src.firstTs = h.timestamp;
        src.startMs = now_ms(s);
        // A source's first packet only sets the transit time (RFC 3550 A.8).
        src.transit = s->timestamp - h.timestamp;
        src.sx = src.sy = src.sxx = src.sxy = src.lastX = 0;
        if (!src.valid) {
            src.valid = 1;
            src.octets = len - 12;
            src.roundTrip = src.seqErrors = src.jitter = 0;
            src.lsr = src.lsrArrival = 0;
            src.sendTsAtStart = s->timestamp;
        }
        if (media)
            s->lastRxPayloadType = h.payloadType; // a new source's first type is no change
    } else {
        src.octets += len - 12;
        uint32_t transit = s->timestamp - h.timestamp;
        int32_t d = int32_t(transit - src.transit);
        if (d < 0)
            d = -d;
        src.transit = transit;
        src.jitter += uint32_t(d) - ((src.jitter + 8) >> 4);
        double x = double(uint32_t(now_ms(s) - src.startMs));
        double y = double(uint32_t(h.timestamp - src.firstTs) / 8000u) * 1000.0;
        src.sx += x;
        src.sy += y;
        src.sxx += x * x;
        src.sxy += x * y;
        src.lastX = x;
    }
    src.octets += srtpBytes;
    // Event 18: the peer's media payload type changed. Comfort noise (13,
    // and 19 of older peers) and telephone events come between media
    // packets and change nothing; the new type is remembered, so a change
    // is reported once.
    if (media && h.payloadType != s->lastRxPayloadType) {
        s->lastRxPayloadType = h.payloadType;
        if (s->notify & 0x20)
            post(s, 18, h.payloadType, 1);
    }
    *chain = first;
    if (s->notify & 0x02)
        post(s, 20, 0, 0);
    return result;
}

uint32_t lostTotal(RtpSource *src, int update)
{
    uint32_t extendedMax = src->cycles + src->max_seq;
    uint32_t expected = extendedMax - src->base_seq + 1;
    uint32_t lost = (expected - src->received) & 0xFFFFFFu;
    uint32_t fraction = 0;
    if (update) {
        int32_t expectedInterval = int32_t(expected - src->expected_prior);
        int32_t receivedInterval = int32_t(src->received - src->received_prior);
        int32_t lostInterval = expectedInterval - receivedInterval;
        src->expected_prior = expected;
        src->received_prior = src->received;
        if (expectedInterval > 0 && lostInterval > 0)
            fraction = uint32_t((int64_t(lostInterval) << 8) / expectedInterval) & 0xFF;
    }
    return fraction << 24 | lost;
}

int32_t RTPd_SourceSqsh(RTPStream *s)
{
    const RtpSource &src = s->source;
    uint32_t per = uint32_t(s->rxFrameBytes) * s->rxFramesPerPacket;
    uint32_t byTime = per ? (s->timestamp - src.sendTsAtStart) / per : 0;
    return int32_t(byTime + 1 - (src.cycles + src.max_seq - src.base_seq + 1));
}

void RTPd_SourceDel(RTPStream *s, uint32_t ssrc)
{
    if (ssrc == s->source.ssrc) {
        s->source.valid = 0;
        s->source.ssrc = 0;
        s->source.received = 0;
    }
}

int RTPd_Statistics(RTPStream *s, uint8_t *r)
{
    if (!r)
        return -1;
    const RtpSource &src = s->source;
    auto put32 = [r](size_t at, uint32_t v) { memcpy(r + at, &v, 4); };
    put32(10, src.received);
    put32(14, s->packetsSent);
    put32(18, 0);
    put32(22, src.jitter >> 4);
    put32(26, src.octets);
    put32(30, s->octetsSent);
    put32(34, uint32_t(RTPd_SourceSqsh(s)));
    put32(38, src.seqErrors);
    put32(42, src.roundTrip / 2);
    memset(r + 46, 0, 8);
    double n = double(src.received);
    double div = n * src.sxx - src.sx * src.sx;
    int32_t drift = 0;
    if (div != 0) {
        double v = ((n * src.sxy - src.sx * src.sy) / div - 1.0) * src.lastX * 1000.0;
        if (std::isfinite(v) && v > -2147483648.0 && v < 2147483647.0)
            drift = int32_t(v);
    }
    memcpy(r + 102, &drift, 4);
    if (s->jb)
        JBd_Ioctl(s->jb, 161, r);
    uint16_t seven = 7, index = s->index;
    uint32_t code = 161;
    memcpy(r, &seven, 2);
    memcpy(r + 2, &code, 4);
    memcpy(r + 6, &index, 2);
    return 0;
}

int RTPd_Ioctl(RTPStream *s, uint32_t code, void *record)
{
    if (!record)
        return -1;
    uint8_t *r = static_cast<uint8_t *>(record);
    uint32_t sel = 0;
    memcpy(&sel, r, 4);
    bool rx = sel != 2, tx = sel != 3;
    switch (code) {
    case 18: case 20: {
        uint32_t bit = code == 18 ? 0x20 : 0x02;
        if (sel == 1)
            s->notify |= bit;
        else if (sel == 0)
            s->notify &= ~bit;
        else
            return -1;
        return 0;
    }
    case 161:
        return RTPd_Statistics(s, r);
    case 0x10002: {
        uint32_t codec = 0;
        memcpy(&codec, r + 4, 4);
        if (rx) {
            s->rxCodec = uint16_t(codec);
            apply_receive_codec(s);
        }
        if (tx) {
            s->sendCodec = uint16_t(codec);
            apply_send_codec(s);
        }
        return 0;
    }
    case 0x10003: {
        uint16_t ms = 0;
        memcpy(&ms, r + 4, 2);
        if (rx) {
            s->rxFrameMs = ms;
            apply_receive_codec(s);
            if (sel == 3 && s->jb)
                s->jb->frameStep = 8u * ms;
        }
        if (tx) {
            s->sendFrameMs = ms;
            apply_send_codec(s);
        }
        return 0;
    }
    case 0x10004: {
        if (sel < 1 || sel > 3)
            return -1;
        uint16_t n = 0;
        memcpy(&n, r + 4, 2);
        if (rx)
            s->rxFramesPerPacket = n;
        if (tx)
            s->sendFramesPerPacket = n;
        return 0;
    }
    case 0x10007:
        if (rx)
            s->rxSilenceMode = r[4];
        if (tx)
            s->txSilenceMode = r[4];
        return 0;
    case 0x10009:
        if (rx)
            s->rxEventMode = r[4];
        if (tx)
            s->txEventMode = r[4];
        return 0;
    case 0x10016: {
        uint32_t v = 0;
        memcpy(&v, r + 4, 4);
        s->adaptive = v;
        if (v == 0)
            s->txSilenceMode = kSilence237;
        return 0;
    }
    case 0x10018:
        s->eventPayloadType = r[38];
        return 0;
    default:
        return -1;
    }
}

} // extern "C"
