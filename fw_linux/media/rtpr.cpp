// The RTP resources of the board: built once at start-up, one per media
// interface index; the request entry, the two media hooks of the software
// DSP, the UDP receive routines and the event queue.
#include <arpa/inet.h>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "admin.h"
#include "fwutil.h"
#include "gni.h"
#include "llist.h"
#include "rtpr.h"

namespace {

// Sizes the board-wide pool, not a quota: 4 resources make 40 nodes in one shared free list, and a
// busy resource may use more than ten of them while others are quiet.
constexpr uint32_t kEventsPerResource = 10;

// The board-wide records of the media: made by RTP_StaticInit.
struct RtpStatics {
    RtcpPools rtcp;
    // One array for the whole board; resource i owns the slice that begins at i *
    // JB_NODES_PER_BUFFER.
    JBNode *nodes;
    // Free nodes shared by the resources. A posted event moves a node from here to the resource's
    // own list, and RTPu_sendEvents brings it back.
    LList *events;
    RtpResource *resources;
    int count;
    OSS_QueueId eventQueue; // 0: the admin facility's
};
RtpStatics g_rtp;

// RTP_ResourceInit casts the addresses of outPayload and inBuffer to the parts' cell types. If a
// control or repeat word moved in one structure alone, the DSP and the stream would read different
// memory.
static_assert(offsetof(RtpBufferInterface, outControl) - offsetof(RtpBufferInterface, outPayload) ==
                  offsetof(RtpOutboundCells, control) &&
                  offsetof(RtpBufferInterface, inControl) - offsetof(RtpBufferInterface, inBuffer) ==
                      offsetof(RtpInboundCells, control) &&
                  offsetof(RtpBufferInterface, inRepeat) - offsetof(RtpBufferInterface, inBuffer) ==
                      offsetof(RtpInboundCells, repeat),
              "the interface's cells are the parts' cells");
// post_report casts the entry array instead of copying it, so size and field positions must agree.
static_assert(sizeof(RtcpEntry) == sizeof(BenRtcpEntry) && offsetof(RtcpEntry, length) == offsetof(BenRtcpEntry, length) &&
                  offsetof(RtcpEntry, kind) == offsetof(BenRtcpEntry, type),
              "event 13 entries are the admin facility's");

// Holds the resource's lock for one block. The entries open an inner block for it, so that the
// lock is released before RTPu_sendEvents runs. A copy would leave the region twice, hence the
// deleted operations.
struct Locked {
    explicit Locked(RtpResource *r) : r(r) { OSS_EnterCriticalRegion(&r->lock); }
    ~Locked() { OSS_LeaveCriticalRegion(&r->lock); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
    RtpResource *r;
};

OSS_QueueId event_queue() { return g_rtp.eventQueue ? g_rtp.eventQueue : ADM_Queue(); }

// Events of the parts: {u16 7, u32 code, u16 index, [u32 value]}.
void post_event(void *resource, uint32_t code, uint32_t value, int hasValue)
{
    RtpResource *r = static_cast<RtpResource *>(resource);
    // Zeroed because the index ends at byte 8 and the value starts at byte 10; bytes 8 and 9 go
    // out as zero even in the 10-byte form.
    uint8_t m[14] = {};
    uint16_t seven = ZQ_SRC_BOARD_EVENT, index = uint16_t(r->index);
    memcpy(m, &seven, 2);
    memcpy(m + 2, &code, 4);
    memcpy(m + 6, &index, 2);
    if (hasValue)
        memcpy(m + 10, &value, 4);
    RTPu_postEvent(r, m, hasValue ? 14 : 10);
}

void post_srtp(void *resource, uint32_t code) { post_event(resource, code, 0, 0); }

// Event 13: the board's kind-13 message; its context releases the buffer.
void post_report(void *resource, RtcpReportContext *x, uint16_t count)
{
    RtpResource *r = static_cast<RtpResource *>(resource);
    BenRtcpMessage m;
    // The message is posted as raw bytes, padding included, so all of it is cleared first.
    memset(&m, 0, sizeof m);
    m.source = ZQ_SRC_BOARD_EVENT;
    m.kind = 13;
    m.channel = uint16_t(r->index);
    m.release = RTCPd_ReleaseReport;
    m.context = x;
    m.count = count;
    // Points into the context's own entries. The context must therefore live until the message's
    // release routine is called, by the receiver or by release_report when the message can't be
    // delivered.
    m.entries = reinterpret_cast<const BenRtcpEntry *>(x->entries);
    RTPu_postEvent(r, &m, sizeof m);
}

// The code of an ordinary event also sits at byte 2, so the length is checked too: a 10- or
// 14-byte event with code 13 carries no context to release.
bool is_report(const RtpEventNode *e)
{
    uint32_t kind = 0;
    memcpy(&kind, e->message + 2, 4);
    return e->length == sizeof(BenRtcpMessage) && kind == 13;
}

void release_report(const RtpEventNode *e)
{
    BenRtcpMessage m;
    memcpy(&m, e->message, sizeof m);
    if (m.release && m.context)
        m.release(m.context);
}

uint32_t now_seconds() { return uint32_t(time(nullptr)); }

// Tells the media log how many bytes of a request's record to keep. A code not listed here is
// logged with length 0.
size_t record_size(uint32_t code)
{
    switch (code) {
    case RTP_REQ_PROFILE: return sizeof(RtpProfileRecord);
    case RTP_REQ_CODER: return sizeof(RtpCoderRecord);
    case RTP_REQ_ADDRESSES: return sizeof(RtpAddrRecord);
    case RTP_REQ_SRTP: return sizeof(RtpSrtpRecord);
    case RTP_REQ_DTMF_PT: return sizeof(uint32_t);
    default: return 0;
    }
}

// Accepts Linux's AF_INET (2) and AF_INET6 (10), and port 0 or 1024 to 65534. Port 1023 gives -64,
// another family -65; *rc is left alone on success.
bool local_ok(const IPSockAddr &a, int *rc)
{
    if (a.family != 2 && a.family != 10) {
        dbg_msg("rtpr/ RTPr_SetAddr() finds ss_family x%x\n", unsigned(a.family));
        *rc = -65;
        return false;
    }
    // Port 0 lets the system choose one.
    if ((a.port != 0 && a.port < 1024) || a.port > 65534) {
        dbg_msg("rtpr/ RTPr_SetAddr() finds sin_port x%x\n", unsigned(a.port));
        *rc = -64;
        return false;
    }
    return true;
}

// The stream and the jitter buffer must share one descriptor list, since the chain RTPd_Recv cuts
// is handed on to the buffer. Called again at each address request and accepted datagram, it does
// nothing once the list is there.
void wire_descriptors(RtpResource *r)
{
    if (!r->rtp.descriptors)
        r->rtp.descriptors = r->jb.descriptors = OBP_ControlList();
}

// Direction 0 closes the connection; 1 starts both ways, 2 outbound alone, 3 inbound alone. The
// flags set here gate the media hooks and the receive routines, so they have to follow what the
// sockets really did.
int set_addresses(RtpResource *r, const RtpAddrRecord *a)
{
    int m = int(a->direction);
    // The flags before the request tell a new connection from a change of address on a running
    // one.
    uint8_t old = r->flags;
    int rc = 0;
    wire_descriptors(r);
    r->rtpPeer = a->remote;
    r->rtcpPeer = a->remoteRtcp;
    if (m == 0) {
        // RTCP closes first. If that fails, the RTP socket isn't tried and its flag stays, but the
        // jitter buffer and the peers are still reset below.
        int c = RTCPd_Sockets(&r->rtcp, 0, nullptr, nullptr);
        if (c == 0) {
            r->flags &= uint8_t(~RTPR_RTCP_ON);
            c = RTPd_Sockets(&r->rtp, 0, nullptr, nullptr);
            if (c != 0)
                r->flags = uint8_t((r->flags & ~RTPR_RTP_ON) | (old & RTPR_RTP_ON));
            else
                r->flags &= uint8_t(~RTPR_RTP_ON);
        }
        rc = c;
        JBd_Stop(&r->jb, 1);
        JBd_Release(&r->jb);
        SRTPObjectFree(r->txSrtp);
        SRTPObjectFree(r->rxSrtp);
        memset(&r->rtpPeer, 0, sizeof r->rtpPeer);
        memset(&r->rtcpPeer, 0, sizeof r->rtcpPeer);
    } else if (local_ok(a->local, &rc) && (a->localRtcp.port == 0 || local_ok(a->localRtcp, &rc))) {
        // A connection whose RTCP port is not given carries RTP alone.
        bool rtcp = a->localRtcp.port != 0;
        // RTP opens before RTCP, and a failure here leaves RTCP untouched. A later RTCP failure is
        // returned to the caller, but RTP stays open and flagged on.
        int c = RTPd_Sockets(&r->rtp, m, &a->local, &a->remote);
        if (c != 0) {
            r->flags = uint8_t((r->flags & ~RTPR_RTP_ON) | (old & RTPR_RTP_ON));
            rc = c;
        } else if (!rtcp) {
            r->flags |= RTPR_RTP_ON;
            // An RTCP socket may remain from an earlier request that did give a port; it is closed
            // so that the connection carries RTP alone.
            if (r->rtcp.socket) {
                RTCPd_Sockets(&r->rtcp, 0, nullptr, nullptr);
                r->flags &= uint8_t(~RTPR_RTCP_ON);
            }
        } else {
            r->flags |= RTPR_RTP_ON;
            c = RTCPd_Sockets(&r->rtcp, m, &a->localRtcp, &a->remoteRtcp);
            if (c == 0)
                r->flags |= RTPR_RTCP_ON;
            else
                rc = c;
        }
    }
    // Only a connection whose RTP was off gets a fresh jitter buffer; a change of address while
    // running keeps the queued frames. Direction 2 receives nothing and needs none.
    if (m != 0 && m != 2 && !(old & RTPR_RTP_ON)) {
        JBd_Stop(&r->jb, m);
        JBd_Allocate(&r->jb, m);
    }
    if (r->flags & RTPR_RTP_ON) {
        if (m == 1 || m == 3)
            r->flags |= RTPR_INBOUND;
        // The first packet must be prepared before the DSP's first outbound call, because
        // RTPr_moveOut sends first and prepares afterwards. When outbound is already on, a packet
        // is under construction and must not be restarted.
        if (!(r->flags & RTPR_OUTBOUND) && (m == 1 || m == 2)) {
            RTPd_BufPrep(&r->rtp);
            r->flags |= RTPR_OUTBOUND;
        }
    } else {
        // Without an RTP socket both media hooks go idle.
        r->flags &= uint8_t(~(RTPR_INBOUND | RTPR_OUTBOUND));
    }
    return rc;
}

void fill_direction(SRTPDirection &d, const SrtpKeySet &k)
{
    // Clears the slots that the loop doesn't reach, so no stale key material remains in them.
    memset(&d, 0, sizeof d);
    d.numKeys = k.numKeys;
    d.mode = uint32_t(k.mode);
    for (uint32_t i = 0; i < k.numKeys && i < SRTP_KEY_SLOTS; i++) {
        const SrtpKeySlot &in = k.keys[i];
        SRTPKeyEntry &e = d.keys[i];
        e.keyNum = in.index;
        e.lifeTimeHigh = in.lifetimeHigh;
        e.lifeTimeLow = in.lifetimeLow;
        e.srtcpLifeTime = in.srtcpLifetime;
        e.mkiLength = in.mkiLength;
        e.mkiValue = in.mkiValue;
        e.masterKeyLength = in.keyLength;
        memcpy(e.masterKey, in.key, sizeof in.key);
        e.masterSaltLength = in.saltLength;
        memcpy(e.masterSalt, in.salt, sizeof in.salt);
    }
    d.cryptoSuite = uint32_t(k.cryptoSuite);
    d.keyDerivationRate = k.keyDerivationRate;
    d.windowSizeHint = k.windowSizeHint;
    d.srtpUnencrypted = k.unencryptedSrtp;
    d.srtcpUnencrypted = k.unencryptedSrtcp;
    d.srtpUnauthenticated = k.unauthenticated;
    d.lifetimeThreshold = k.lifetimeThreshold;
}

int set_srtp(RtpResource *r, const RtpSrtpRecord *k)
{
    // A fresh record, field by field; never left on the stack.
    static_assert(sizeof(SRTPProfile) == 1696, "");
    SRTPProfile p;
    memset(&p, 0, sizeof p);
    p.enable = 1;
    fill_direction(p.tx, k->tx);
    fill_direction(p.rx, k->rx);
    SRTPd_Tx_Ioctl(r->txSrtp, SRTP_PROFILE_CODE, &p);
    int rc = SRTPd_Rx_Ioctl(r->rxSrtp, SRTP_PROFILE_CODE, &p);
    // Wipes the master keys from the stack. A plain memset on a variable about to go out of scope
    // could be optimised away.
    OPENSSL_cleanse(&p, sizeof p);
    return rc;
}

// Gives one request to two parts, the stream first; if the stream refuses it, the jitter buffer
// keeps its settings.
int set_profile(RtpResource *r, const RtpProfileRecord *q)
{
    RtpStreamProfile p = {};
    p.codec = q->codec;
    p.frameMs = uint16_t(q->packetTime);
    // The packet time becomes the length of a single frame: 20 ms means one 20-ms frame in a
    // packet, not two of 10.
    p.framesPerPacket = 1;
    p.bandwidth = 8000;
    p.silenceMode = uint8_t(q->silenceCtrl);
    p.eventMode = uint8_t(q->fixed3);
    p.tos = uint8_t(q->tos);
    p.eventPayloadType = uint8_t(q->dtmfPayloadType);
    int rc = RTPd_Profile(&r->rtp, &p);
    if (rc != 0)
        return rc;
    // Layout of the jitter buffer's record: byte 0 is 1, byte 1 the reorder setting, bytes 4 to 7
    // the frame replacement, bytes 8 to 11 the depth; bytes 2 and 3 stay zero.
    uint8_t jb[12] = {};
    jb[0] = 1;
    jb[1] = uint8_t(q->reorder);
    memcpy(jb + 4, &q->frameReplacement, 4);
    memcpy(jb + 8, &q->jitterDepth, 4);
    return JBd_Ioctl(&r->jb, 0x10001, jb);
}

// Whether a datagram comes from the far end of the latest address request
// (any source while that end is not given).
bool from_peer(const IPSockAddr *source, const IPSockAddr &peer)
{
    if (peer.port == 0)
        return true;
    // The datagram's address is in network order, the request's in host order, so only the source
    // is swapped. Port 5004 (0x138C) reads as 0x8C13 on a little-endian machine before ntohs. The
    // IPv6 address is compared as 16 bytes and needs no swap.
    if (!source || source->family != peer.family || ntohs(source->port) != peer.port)
        return false;
    if (peer.family == 10)
        return memcmp(source->ipv6, peer.ipv6, 16) == 0;
    return ntohl(source->ipv4) == peer.ipv4;
}

// Routes a request to the part that owns it; the caller holds the lock. An unknown code gives -1,
// as does a null record in the cases that test for one here.
int dispatch(RtpResource *r, uint32_t code, void *data)
{
    switch (code) {
    // Accepted without effect, so that callers don't see an error.
    case 7: case 9: case 19: case 0x1000D: case 0x10015:
        return 0;
    case 8: case 10: case 11: case 12: case 160: case 162: case 0x1000C: case 0x1000E:
        return JBd_Ioctl(&r->jb, code, data);
    case 13: case 14: case 15: case 16: case 17: case RTP_REQ_SR_255: case RTP_REQ_SR_254:
        return RTCPd_Ioctl(&r->rtcp, code, data);
    case 18: case 20: case 0x10002: case 0x10003: case 0x10004: case 0x10007: case 0x10009:
        return RTPd_Ioctl(&r->rtp, code, data);
    case 22: case 23: case 24: case 25: case 26: case 27:
        return SRTPd_Rx_Ioctl(r->rxSrtp, code, data);
    case 28:
        return SRTPd_Tx_Ioctl(r->txSrtp, code, data);
    case RTP_REQ_STATS:
        return data ? RTPd_Statistics(&r->rtp, static_cast<uint8_t *>(data)) : -1;
    case RTP_REQ_PROFILE:
        return data ? set_profile(r, static_cast<const RtpProfileRecord *>(data)) : -1;
    case RTP_REQ_ADDRESSES:
        return data ? set_addresses(r, static_cast<const RtpAddrRecord *>(data)) : -1;
    case RTP_REQ_SRTP:
        return data ? set_srtp(r, static_cast<const RtpSrtpRecord *>(data)) : -1;
    case RTP_REQ_DTMF_PT: {
        if (!data)
            return -1;
        uint32_t pt;
        memcpy(&pt, data, 4);
        r->rtp.eventPayloadType = uint8_t(pt);
        return 0;
    }
    // Both parts need this setting. The stream goes first, and the buffer is only told when the
    // stream agreed.
    case 0x10016: {
        if (!data)
            return -1;
        int rc = RTPd_Ioctl(&r->rtp, code, data);
        return rc == 0 ? JBd_Ioctl(&r->jb, code, data) : rc;
    }
    case RTP_REQ_GIVE_SOCKET: {
        if (!data)
            return -1;
        UdpHandle *h = nullptr;
        int rc = RTPd_GiveSocket(&r->rtp, &h);
        // Once the socket is handed over, RTPr_InRtpCallback frees whatever still arrives for this
        // resource. The record receives null if there was no socket.
        r->flags &= uint8_t(~RTPR_RTP_ON);
        static_cast<RtpSocketRecord *>(data)->socket = h;
        return rc;
    }
    // Returns the address of the resource's own interface, not a copy: the stream and the jitter
    // buffer are wired to these same cells.
    case RTP_REQ_BUFFER_IF:
        if (!data)
            return -1;
        *static_cast<RtpBufferInterface **>(data) = &r->buffers;
        return 0;
    default:
        return -1;
    }
}

} // namespace

extern "C" {

// Must run before RTP_ResourceInit, which fails without the node array, and with a count at least
// as large, since that function slices the array by index.
void *RTP_StaticInit(void *block, int count)
{
    if (count <= 0)
        return nullptr;
    if (RTCPd_StaticInit(&g_rtp.rtcp, count) != 0)
        return nullptr;
    g_rtp.nodes = JBd_StaticInit(count);
    g_rtp.events = llist_newFreeList(uint32_t(count) * kEventsPerResource, 0, sizeof(RtpEventNode));
    if (!g_rtp.nodes || !g_rtp.events)
        return nullptr;
    return static_cast<uint8_t *>(block) + 8;
}

intptr_t RTP_ResourceInit(void *block, int count)
{
    // Zeroed memory matters: flags start off and magic stays 0 until a resource is complete.
    RtpResource *all = static_cast<RtpResource *>(calloc(size_t(count), sizeof(RtpResource)));
    if (!all || !g_rtp.nodes)
        return -1;
    for (int i = 0; i < count; i++) {
        RtpResource *r = &all[i];
        if (OSS_CreateCriticalRegion(&r->lock) != 0)
            return -1;
        RTPd_Init(&r->rtp, r);
        RTCPd_Init(&r->rtcp, r);
        JBd_Init(&r->jb, r, g_rtp.nodes + size_t(i) * JB_NODES_PER_BUFFER);
        // Both SRTP contexts must exist before the wiring below, which copies their pointers into
        // the RTP and RTCP parts.
        if (SRTPd_Init(&r->txSrtp, r, i) != 0 || SRTPd_Init(&r->rxSrtp, r, i) != 0)
            return -1;
        r->events = llist_new();
        if (!r->events)
            return -1;
        r->buffers.inMode = r->buffers.outMode = 2;
        r->index = uint32_t(i);
        // The parts' wiring.
        r->rtp.out = reinterpret_cast<RtpOutboundCells *>(&r->buffers.outPayload);
        r->rtp.outMode = r->buffers.outMode;
        r->rtp.jb = &r->jb;
        r->rtp.txSrtp = r->txSrtp;
        r->rtp.rxSrtp = r->rxSrtp;
        r->rtp.post = post_event;
        r->rtp.receive = RTPr_InRtpCallback;
        r->rtp.index = uint16_t(i);
        r->rtcp.rtp = &r->rtp;
        r->rtcp.txSrtp = r->txSrtp;
        r->rtcp.rxSrtp = r->rxSrtp;
        r->rtcp.pools = &g_rtp.rtcp;
        r->rtcp.report = post_report;
        r->rtcp.receive = RTPr_InRtcpCallback;
        r->rtcp.nowSeconds = now_seconds;
        r->jb.out = reinterpret_cast<RtpInboundCells *>(&r->buffers.inBuffer);
        r->jb.post = post_event;
        r->jb.index = uint16_t(i);
        r->txSrtp->post = r->rxSrtp->post = post_srtp;
        // Set last, because the entries refuse a resource without it.
        r->magic = RTP_MAGIC;
    }
    // Published only after the whole loop succeeded; until then RTP_GetRes returns null for any
    // index.
    g_rtp.resources = all;
    g_rtp.count = count;
    return reinterpret_cast<intptr_t>(block) + 64;
}

// Tests may replace the entry and the look-up with their own resource.
__attribute__((weak)) RtpResource *RTP_GetRes(int index)
{
    return g_rtp.resources && index >= 0 && index < g_rtp.count ? &g_rtp.resources[index] : nullptr;
}

int RTP_ResourceCount(void) { return g_rtp.count; }

void RTPu_setEventQueue(OSS_QueueId queue) { g_rtp.eventQueue = queue; }

__attribute__((weak)) int RTPr_Ioctl(void *resource, uint32_t code, void *data)
{
    RtpResource *r = static_cast<RtpResource *>(resource);
    if (!r || r->magic != RTP_MAGIC)
        return -1;
    int rc;
    {
        Locked l(r);
        // Logged before dispatch, which may write results into the same record, so the log holds
        // the request as it came.
        if (MediaLog_Recording())
            MediaLog_Record(r, code, data, data ? record_size(code) : 0);
        rc = dispatch(r, code, data);
    }
    // Events raised by the request wait in the resource's list and are sent here, after the lock
    // is released.
    RTPu_sendEvents(r);
    return rc;
}

// Gives the DSP its next inbound frame and returns the jitter buffer's result, or 0 while inbound
// is off. The call is counted either way.
int RTPr_moveIn(void *resource)
{
    RtpResource *r = static_cast<RtpResource *>(resource);
    if (!r || r->magic != RTP_MAGIC)
        return 0;
    int rc = 0;
    {
        Locked l(r);
        r->inboundCalls++;
        if (r->flags & RTPR_INBOUND)
            rc = JBd_Dequeue(&r->jb);
    }
    RTPu_sendEvents(r);
    return rc;
}

// One outbound tick: returns 1 when the stream was run, 0 while outbound is off.
int RTPr_moveOut(void *resource)
{
    RtpResource *r = static_cast<RtpResource *>(resource);
    if (!r || r->magic != RTP_MAGIC)
        return 0;
    int rc = 0;
    {
        Locked l(r);
        r->outboundCalls++;
        RtpBufferInterface &b = r->buffers;
        if (r->flags & RTPR_OUTBOUND) {
            // The DSP wrote its frame at the outbound payload address, in
            // the packet being built.
            r->rtp.outMode = b.outMode;
            // The order is fixed: the frame just written is processed first, then RTPd_BufPrep
            // readies the place for the next one. Reversed, the outbound cell would move on before
            // the written frame was taken.
            RTPd_Send(&r->rtp);
            RTPd_BufPrep(&r->rtp);
            RTCPd_Send(&r->rtcp);
            r->flags |= RTPR_LAST_SENT;
            rc = 1;
        } else {
            r->flags &= uint8_t(~RTPR_LAST_SENT);
        }
    }
    RTPu_sendEvents(r);
    return rc;
}

// The buffer has one owner at a time: this routine frees what it turns away, RTPd_Recv frees what
// it rejects (result 0), and an accepted packet goes to the jitter buffer with its frame chain.
void RTPr_InRtpCallback(IPSockAddr *source, NetBuffer *b, void *resource)
{
    RtpResource *r = static_cast<RtpResource *>(resource);
    if (!r || r->magic != RTP_MAGIC) {
        NET_Free(b);
        return;
    }
    {
        Locked l(r);
        uint8_t *p = nullptr;
        uint32_t len = 0;
        // The length is tested before the first byte is read. Its top two bits are the RTP
        // version: 0x80 >> 6 is 2 and passes, 0x40 >> 6 is 1 and is dropped. The flag is read
        // under the lock, so a close request can't slip in between.
        if (!(r->flags & RTPR_RTP_ON) || !from_peer(source, r->rtpPeer) ||
            NET_GetPayloadAddrAndSize(b, &p, &len) != 0 || len < 1 || (p[0] >> 6) != 2) {
            NET_Free(b);
        } else {
            wire_descriptors(r);
            ListNode *chain = nullptr;
            if (RTPd_Recv(&r->rtp, b, &chain) != 0)
                JBd_Enqueue(&r->jb, JBd_NewJBList(&r->jb, b, chain));
        }
    }
    RTPu_sendEvents(r);
}

// Same gate as for RTP, with the RTCP flag and peer. A datagram that passes belongs to RTCPd_Recv
// from then on.
void RTPr_InRtcpCallback(IPSockAddr *source, NetBuffer *b, void *resource)
{
    RtpResource *r = static_cast<RtpResource *>(resource);
    if (!r || r->magic != RTP_MAGIC) {
        NET_Free(b);
        return;
    }
    {
        Locked l(r);
        uint8_t *p = nullptr;
        uint32_t len = 0;
        if ((r->flags & RTPR_RTCP_ON) && from_peer(source, r->rtcpPeer) &&
            NET_GetPayloadAddrAndSize(b, &p, &len) == 0 && len >= 1 && (p[0] >> 6) == 2)
            RTCPd_Recv(&r->rtcp, b);
        else
            NET_Free(b);
    }
    RTPu_sendEvents(r);
}

// Copies the message into a pool node and queues it on the resource; nothing is sent yet. Empty
// messages and those longer than RTP_EVENT_MESSAGE are ignored.
void RTPu_postEvent(RtpResource *r, const void *message, uint32_t length)
{
    if (!r || !message || !length || length > RTP_EVENT_MESSAGE || !r->events)
        return;
    ListNode *n = llist_GetNode(g_rtp.events);
    if (!n) {
        // No node left: the event is dropped (a report's buffer with it).
        RtpEventNode e = {};
        memcpy(e.message, message, length);
        e.length = length;
        if (is_report(&e))
            release_report(&e);
        return;
    }
    RtpEventNode *e = static_cast<RtpEventNode *>(n->data);
    memset(e, 0, sizeof *e);
    memcpy(e->message, message, length);
    e->length = length;
    // The queue is chosen at posting time, so a later RTPu_setEventQueue affects only events
    // posted after it.
    e->queue = event_queue();
    llist_PutNode(r->events, n);
}

// Empties the resource's list, oldest code path included in each entry's exit. When there is no
// queue or the send fails, no receiver will release a report's buffer, so it is released here; the
// node returns to the pool in both cases.
void RTPu_sendEvents(RtpResource *r)
{
    if (!r || !r->events)
        return;
    for (;;) {
        ListNode *n = llist_GetNode(r->events);
        if (!n)
            return;
        RtpEventNode *e = static_cast<RtpEventNode *>(n->data);
        if (!e->queue || OSS_SendMessage(e->queue, e->message, int(e->length), 0) != 0) {
            if (is_report(e))
                release_report(e);
        }
        llist_PutNode(g_rtp.events, n);
    }
}

UdpHandle *RTPr_Socket(RtpResource *r) { return r ? r->rtp.socket : nullptr; }
RtpBufferInterface *RTPr_BufferInterface(RtpResource *r) { return r ? &r->buffers : nullptr; }

} // extern "C"
