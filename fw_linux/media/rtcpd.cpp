// RTCP of a channel (RFC 3550 6): compound reports built in place in one
// 1500-byte buffer within 1453 bytes, their interval, SDES items and APP
// packets, the BYE, and the walk of received compound packets.
#include <cstring>
#include <ctime>

#include "llist.h"
#include "rtcpd.h"
#include "rtpd.h"
#include "srtp.h"

namespace {

// Once its countdown of frames runs out, a channel sends an SR or RR, chosen by whether media left
// since the last report, then SDES and a pending APP; the same builders precede the BYE at close.
// Opening a socket resets the counters and draws the first interval, and a report that goes out
// draws the next. Arriving compounds are checked whole, then applied to the stream's source
// record, from which the next report block takes its figures. A context then carries the buffer,
// and pointers into it, to the owner's hook until it is released, within a per-channel limit.
constexpr int kSrLed = -999999, kRrLed = -989898;

uint32_t header_word(uint32_t count, uint32_t type, uint32_t bytes)
{
    // The length field counts 32-bit words less one: an SR with one block has 28 + 24 = 52 bytes,
    // so 12, and the word is 0x81C8000C. The padding bit stays 0, so callers pass sizes that are
    // multiples of 4.
    return 0x80000000u | (count & 0x1F) << 24 | (type & 0xFF) << 16 | ((bytes / 4 - 1) & 0xFFFF);
}

// IPv6 header 40 or IPv4 header 20, plus 8 for UDP; family 10 is IPv6.
uint32_t ip_overhead(const RTCPControl *c) { return c->remote.family == 10 ? 48 : 28; }

// SR (with sender information) or RR at p; the bytes written, 0 when
// nothing is to be reported.
uint32_t build_report(RTCPControl *c, uint8_t *p, bool sr)
{
    RTPStream *s = c->rtp;
    if (!s || !rtpu_addrSpecified(c->remote))
        return 0;
    RtpSource &src = s->source;
    bool block = src.valid != 0;
    uint32_t n = 8;
    rtpu_wr32(p + 4, s->ssrc);
    if (sr) {
        uint32_t secs = s->ntpBase + s->timestamp / 8000;
        // The 8000 Hz remainder becomes a 16-bit fraction in the upper half of the word: timestamp
        // 12000 gives one second and 4000 * 65536 / 8000 = 32768, so 0x80000000. The product stays
        // below 2^32 because the remainder is at most 7999.
        uint32_t frac = ((s->timestamp % 8000) * 65536u / 8000) * 65536u;
        rtpu_wr32(p + 8, secs);
        rtpu_wr32(p + 12, frac);
        rtpu_wr32(p + 16, s->timestamp);
        rtpu_wr32(p + 20, s->packetsSinceReport);
        rtpu_wr32(p + 24, s->octetsSinceReport);
        // Clearing these makes the next report cover a new interval; callers must therefore decide
        // between SR and RR before building.
        s->packetsSinceReport = s->octetsSinceReport = 0;
        n = 28;
    }
    if (block) {
        uint8_t *b = p + n;
        rtpu_wr32(b, src.ssrc);
        // The update flag moves the prior counts forward, so the loss fraction covers the time
        // since the previous block. Call it once per report, or the next fraction covers too short
        // a span.
        rtpu_wr32(b + 4, lostTotal(&src, 1));
        rtpu_wr32(b + 8, src.cycles + src.max_seq);
        // The running jitter is kept scaled by 16.
        rtpu_wr32(b + 12, src.jitter >> 4);
        rtpu_wr32(b + 16, src.lsr);
        // DLSR in 1/65536 s. Both readings come from the stream's own timestamp clock, so their
        // difference is meaningful; it is 0 until an SR has arrived.
        rtpu_wr32(b + 20, src.lsr ? RTCPd_NtpMiddle(s) - src.lsrArrival : 0);
        n += 24;
    }
    rtpu_wr32(p, header_word(block ? 1 : 0, sr ? 200 : 201, n));
    return n;
}

// Header and SSRC take 8 bytes, an item 2 plus its text, and the list needs at least one zero byte
// at its end before rounding up to a word. An empty CNAME alone gives 8 + 2 + 1 = 11, so 12.
uint32_t sdes_size(const RTCPControl *c)
{
    uint32_t n = 8;
    for (ListNode *item : c->sdes)
        if (item)
            n += 2 + static_cast<const uint8_t *>(item->data)[1];
    n += 1;
    return (n + 3) & ~3u;
}

uint32_t build_sdes(RTCPControl *c, uint8_t *p)
{
    uint32_t size = sdes_size(c);
    // The zeroes left after the last item are the list's terminator and its padding.
    memset(p, 0, size);
    rtpu_wr32(p, header_word(1, 202, size));
    rtpu_wr32(p + 4, c->rtp ? c->rtp->ssrc : 0);
    uint32_t at = 8;
    for (ListNode *item : c->sdes) {
        if (!item)
            continue;
        const uint8_t *d = static_cast<const uint8_t *>(item->data);
        memcpy(p + at, d, 2u + d[1]);
        at += 2u + d[1];
    }
    return size;
}

uint32_t app_size(const RTCPControl *c)
{
    // Byte 3 of the node holds the packet's length in words, header included; the packet itself
    // starts at byte 4.
    return c->pendingApp ? 4u * static_cast<const uint8_t *>(c->pendingApp->data)[3] : 0;
}

// Appends SDES and the pending APP while the packet stays within the limit.
uint32_t append_rest(RTCPControl *c, uint8_t *p, uint32_t n)
{
    // SDES goes in whole or not at all. An APP that does not fit stays pending for a later
    // compound.
    if (n <= RTCP_MAX_COMPOUND && n + sdes_size(c) <= NET_DATA_SIZE)
        n += build_sdes(c, p + n);
    if (c->pendingApp && n <= RTCP_MAX_COMPOUND && n + app_size(c) <= NET_DATA_SIZE) {
        memcpy(p + n, static_cast<const uint8_t *>(c->pendingApp->data) + 4, app_size(c));
        n += app_size(c);
        llist_PutNode(c->pools->app, c->pendingApp);
        c->pendingApp = nullptr;
    }
    return n;
}

// Sends a built compound packet (the buffer is taken): 0 or the failure.
int send_compound(RTCPControl *c, NetBuffer *b, uint32_t n, bool srLed)
{
    if (!rtpu_addrSpecified(c->remote) || c->local.port == 0 || !c->socket) {
        NET_Free(b);
        return srLed ? kSrLed : kRrLed;
    }
    // Protection comes last, over the finished compound, and may change n; the sizes recorded
    // below are those of the protected packet.
    if (c->txSrtp && c->txSrtp->enabled) {
        srtcpFromRtcp(c->txSrtp, b->data, &n, NET_DATA_SIZE);
        if (n == 0) {
            NET_Free(b); // a packet SRTCP refuses is not sent
            return -1;
        }
    }
    NET_SetPayloadLength(b, n);
    int rc = UDP_Send(c->socket, &b);
    if (rc != 0 && rc != 1)
        return rc;
    c->lastSentSize = n;
    // The first packet replaces the starting average; later ones weigh 1/16. With an average of 92
    // and 80 bytes over IPv4: (15 * 92 + 80 + 28) / 16 = 93. The sent count must rise only after
    // this test.
    if (c->reportsSent == 0 && c->reportsReceived == 0)
        c->averageSize = n + ip_overhead(c);
    else
        c->averageSize = (15 * c->averageSize + n + ip_overhead(c)) / 16;
    c->reportsSent++;
    return 0;
}

void free_sdes(RTCPControl *c)
{
    // Iterating by reference lets the slot itself be cleared, so a second call returns no node
    // twice.
    for (ListNode *&item : c->sdes) {
        if (item && c->pools)
            llist_PutNode(c->pools->sdes, item);
        item = nullptr;
    }
    if (c->pendingApp && c->pools)
        llist_PutNode(c->pools->app, c->pendingApp);
    c->pendingApp = nullptr;
}

uint32_t read32(const void *record, size_t at)
{
    // Copied because the record may be unaligned. The value is in host order, unlike the packet
    // words read with rtpu_rd32.
    uint32_t v;
    memcpy(&v, static_cast<const uint8_t *>(record) + at, 4);
    return v;
}

} // namespace

extern "C" {

int RTCPd_StaticInit(RtcpPools *pools, int count)
{
    if (!pools || count <= 0)
        return -1;
    // Four SDES nodes per resource serve channels with eight slots each, so the shared list can
    // run dry and takers must handle a null node.
    pools->sdes = llist_newFreeList(uint32_t(count) * 4, 0, RTCP_SDES_NODE);
    pools->app = llist_newFreeList(uint32_t(count), 0, RTCP_APP_NODE);
    pools->contexts = llist_newFreeList(uint32_t(count) * RTCP_CONTEXTS_PER_RESOURCE, 0, sizeof(RtcpReportContext));
    return pools->sdes && pools->app && pools->contexts ? 0 : -1;
}

// Clears the hooks, pools and stream pointer too, so the owner sets those afterwards.
void RTCPd_Init(RTCPControl *c, void *resource)
{
    memset(c, 0, sizeof *c);
    c->resource = resource;
}

// Resets counters and the average but leaves SDES items alone, so items set before the socket
// opens survive. It must precede RTCPd_Start, which computes from these values.
int RTCPd_Allocate(RTCPControl *c, int, uint32_t bandwidth)
{
    c->lastSentSize = 0;
    c->lastReceivedSize[0] = c->lastReceivedSize[1] = 0;
    c->reportsReceived = c->reportsSent = 0;
    c->countdown = 0;
    c->seed = 0;
    c->bandwidth = bandwidth;
    c->reserved = 1;
    c->averageSize = 92;
    return 0;
}

uint32_t RTCPd_Random(uint32_t seed)
{
    // The draw is also the next seed. Seed 1 gives 1103527590 >> 16 = 16838.
    return ((seed * 1103515245u + 12345u) >> 16) & 0x7FFFu;
}

void RTCPd_RptIvalCal(RTCPControl *c)
{
    // Times here are in 1/256 s: at least 5 s between reports, and 2.5 s before the first one has
    // been sent.
    uint32_t tmin = 1280;
    if (c->reportsSent == 0) {
        tmin = 640;
        c->seed = c->nowSeconds ? c->nowSeconds() : uint32_t(time(nullptr));
    }
    // A twentieth of the bandwidth goes to RTCP. With 8000 that is 400, and an average of 92 gives
    // 92 * 512 / 400 = 117, which the minimum then raises. A bandwidth below 20 would divide by
    // zero, hence the fallback.
    uint32_t per = c->bandwidth / 20;
    uint32_t t = per ? c->averageSize * 512 / per : tmin;
    if (t < tmin)
        t = tmin;
    c->seed = RTCPd_Random(c->seed);
    // Scales t by about 0.5 to 1.5, divides by the 1.21828 of RFC 3550 6.3.1 and converts to 10-ms
    // frames. For t = 640 the result runs from 102 to 307 frames, for 1280 from 205 to 615.
    // Dividing by 39919 before multiplying by 100 keeps the product within 32 bits: 1280 * 49150 *
    // 100 would overflow.
    c->countdown = (uint32_t(t * (c->seed + 16383)) / 39919 * 100) / 256;
}

void RTCPd_Start(RTCPControl *c)
{
    RTCPd_RptIvalCal(c);
    bool any = false;
    for (ListNode *item : c->sdes)
        any = any || item;
    // Only a channel with no item set gets this default; if the list is empty, SDES goes out
    // without items.
    if (!any && c->pools) {
        // An empty CNAME.
        ListNode *n = llist_GetNode(c->pools->sdes);
        if (n) {
            uint8_t *d = static_cast<uint8_t *>(n->data);
            d[0] = 1;
            d[1] = 0;
            c->sdes[0] = n;
        }
    }
}

void RTCPd_Release(RTCPControl *c)
{
    c->reportsReceived = c->reportsSent = 0;
    c->lastSentSize = 0;
    free_sdes(c);
}

uint32_t RTCPd_NtpMiddle(const RTPStream *s)
{
    uint32_t secs = s->ntpBase + s->timestamp / 8000;
    uint32_t frac = ((s->timestamp % 8000) * 65536u / 8000) * 65536u;
    // Low half of the seconds and high half of the fraction, a unit of 1/65536 s. The value wraps
    // after 65536 s, so compare readings by unsigned subtraction.
    return secs << 16 | frac >> 16;
}

// Meant to be called once per 10-ms frame. At zero the countdown stays there, so a channel with
// nothing to report tries again at the next call.
void RTCPd_Send(RTCPControl *c)
{
    if (c->countdown > 0) {
        c->countdown--;
        return;
    }
    RTPStream *s = c->rtp;
    if (!s || !c->socket)
        return;
    // Read before build_report clears the count. With no media sent and no valid source there is
    // nothing to tell, so no report goes out.
    bool sr = s->packetsSinceReport > 0;
    if (!sr && !s->source.valid)
        return;
    NetBuffer *b = nullptr;
    if (UDP_Alloc(c->socket, &b, NET_DATA_SIZE) != 0 || !b)
        return;
    uint32_t n = build_report(c, b->data, sr);
    if (n == 0) {
        NET_Free(b);
        return;
    }
    n = append_rest(c, b->data, n);
    // The new interval is drawn after the send because the raised sent count selects the longer
    // minimum.
    if (send_compound(c, b, n, sr) == 0)
        RTCPd_RptIvalCal(c);
}

int RTCPd_SendBye(RTCPControl *c, const char *reason, uint32_t length)
{
    // Without a far end there is nobody to tell, which counts as success.
    if (!rtpu_addrSpecified(c->remote))
        return 0;
    if (length > 255 || !c->socket)
        return -1;
    NetBuffer *b = nullptr;
    if (UDP_Alloc(c->socket, &b, NET_DATA_SIZE) != 0 || !b)
        return -1;
    RTPStream *s = c->rtp;
    bool sr = s && s->packetsSinceReport > 0;
    uint32_t n = build_report(c, b->data, sr);
    n = append_rest(c, b->data, n);
    // The reason takes a length byte and its text, padded to a word: "Session Ended" is 13
    // characters, so 14 becomes 16 and the BYE is 24 bytes.
    uint32_t bye = 8 + (reason && length ? (1 + length + 3) & ~3u : 0);
    if (n + bye > RTCP_MAX_COMPOUND) {
        NET_Free(b);
        return -1;
    }
    uint8_t *p = b->data + n;
    memset(p, 0, bye);
    rtpu_wr32(p, header_word(1, 203, bye));
    rtpu_wr32(p + 4, s ? s->ssrc : 0);
    if (reason && length) {
        p[8] = uint8_t(length);
        memcpy(p + 9, reason, length);
    }
    return send_compound(c, b, n + bye, sr);
}

int RTCPd_Sockets(RTCPControl *c, int mode, const IPSockAddr *local, const IPSockAddr *remote)
{
    if (mode == 0) {
        // The BYE needs the far address, the socket and the SDES items, so it goes before they are
        // cleared, closed and released.
        RTCPd_SendBye(c, "Session Ended", 13);
        memset(&c->remote, 0, sizeof c->remote);
        memset(&c->local, 0, sizeof c->local);
        int rc = 0;
        if (c->socket)
            rc = UDP_CloseNoWait(&c->socket);
        RTCPd_Release(c);
        return rc;
    }
    if (!local || !remote)
        return -1;
    // An unchanged local address keeps the socket, counters and running interval; a changed one
    // starts them afresh.
    if (!c->socket || !rtpu_sameLocal(*local, c->local)) {
        if (c->socket)
            UDP_CloseNoWait(&c->socket);
        IPSockAddr l = *local;
        int rc = UDP_Open(&c->socket, &l, c->receive, c->resource);
        if (rc == 0)
            c->local = l;
        else
            c->socket = nullptr;
        RTCPd_Allocate(c, mode, 8000);
        RTCPd_Start(c);
        if (rc != 0)
            return rc;
    }
    if (mode == 1 || mode == 2) {
        int rc = UDP_Bind(c->socket, remote);
        if (rc != 0)
            return rc;
        // Stored only once the bind succeeds, since the senders take a specified address as
        // permission to transmit.
        c->remote = *remote;
    }
    return 0;
}

int RTCPd_Ioctl(RTCPControl *c, uint32_t code, void *record)
{
    switch (code) {
    case 13: case 14: case 15: case 16: case 17: {
        if (!record)
            return -1;
        // Indexed by code - 13 and not in rising order: code 15 selects 0x40, the SDES bit that
        // check_compound tests.
        static const uint32_t bits[] = {0x02, 0x08, 0x40, 0x20, 0x10};
        uint32_t bit = bits[code - 13], on = read32(record, 0);
        if (on == 1)
            c->entryBits |= bit;
        else if (on == 0)
            c->entryBits &= ~bit;
        else
            return -1;
        return 0;
    }
    case 0x10001:
    case 0x10015:
        return 0;
    case 0x10013: {
        // {>= 2, pointer to {length <= 254, reserved, pointer to {type, length, text}}}
        if (!record || read32(record, 0) < 2)
            return -1;
        const uint8_t *outer = nullptr;
        // The pointer sits at offset 8, after the 32-bit count and its alignment padding on a
        // 64-bit platform.
        memcpy(&outer, static_cast<const uint8_t *>(record) + 8, sizeof outer);
        if (!outer || read32(outer, 0) > 254)
            return -1;
        const uint8_t *item = nullptr;
        memcpy(&item, outer + 8, sizeof item);
        if (!item)
            return -1;
        uint8_t type = item[0], length = item[1];
        if (type < 1 || type > RTCP_SDES_TYPES || length > 254)
            return -1;
        // A reference to the slot, so a node taken below is stored at once and a later item of
        // this type overwrites it without taking another.
        ListNode *&slot = c->sdes[type - 1];
        if (!slot) {
            slot = c->pools ? llist_GetNode(c->pools->sdes) : nullptr;
            if (!slot)
                return -1;
        }
        // The item's own length byte governs the copy; at most 2 + 254 bytes go into a 258-byte
        // node.
        memcpy(slot->data, item, 2u + length);
        return 0;
    }
    case 0x10014: {
        if (!record || read32(record, 0) < 2)
            return -1;
        const uint8_t *outer = nullptr;
        memcpy(&outer, static_cast<const uint8_t *>(record) + 8, sizeof outer);
        if (!outer)
            return -1;
        uint32_t n = read32(outer, 0);
        if (n > 254)
            return -1;
        // The count includes the 4-byte name, hence the minimum of 4. At 248 the copy to offset 12
        // ends exactly at the node's 260 bytes.
        if (n % 4 || n < 4 || n > 248)
            return 4101;
        const uint8_t *data = nullptr;
        memcpy(&data, outer + 8, sizeof data);
        // A null pointer is accepted for a bare name, which then stays zero.
        if (!data && n != 4)
            return 4103;
        ListNode *node = c->pools ? llist_GetNode(c->pools->app) : nullptr;
        if (!node)
            return 4102;
        uint8_t *d = static_cast<uint8_t *>(node->data);
        memset(d, 0, RTCP_APP_NODE);
        // For n = 12: 2 data words + 3 = 5 words, 20 bytes, and the header's length field is one
        // less, 4. The largest n gives 64, which fits the byte.
        uint32_t words = (n - 4) / 4 + 3; // header, SSRC, name, data
        d[3] = uint8_t(words);
        rtpu_wr32(d + 4, 0x80000000u | 204u << 16 | ((n - 4) / 4 + 2));
        rtpu_wr32(d + 8, c->rtp ? c->rtp->ssrc : 0);
        if (data)
            memcpy(d + 12, data, n);
        // The old packet is returned only after the new one is complete, so the failures above
        // leave it pending.
        if (c->pendingApp)
            llist_PutNode(c->pools->app, c->pendingApp);
        c->pendingApp = node;
        return 0;
    }
    default:
        return -1;
    }
}

void RTCPd_ReleaseReport(void *context)
{
    RtcpReportContext *x = static_cast<RtcpReportContext *>(context);
    if (!x)
        return;
    NET_Free(x->buffer);
    x->buffer = nullptr;
    // Taken out first: the context lives inside the node's data, which another channel may reuse
    // once the node is back on the list.
    RTCPControl *owner = x->owner;
    x->owner = nullptr;
    llist_PutNode(x->list, x->node);
    if (owner) {
        // Released where the owner's lock is not held: never below 0.
        uint32_t held = __atomic_load_n(&owner->contextsHeld, __ATOMIC_ACQUIRE);
        // A failed exchange reloads held, so the loop retries with the current count. Stopping at
        // 0 matters when RTCPd_Init has cleared the count while contexts were out.
        while (held > 0 && !__atomic_compare_exchange_n(&owner->contextsHeld, &held, held - 1, false,
                                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
        }
    }
}

// The walk of a compound packet: each packet's header checked (version 2,
// its length inside the compound, SR/RR long enough for their blocks, a
// known type), the entries event 13 asks for, and at most five of them.
// false ends the walk with nothing applied.
static bool check_compound(const RTCPControl *c, const uint8_t *p, uint32_t len, RtcpEntry *entries,
                           uint16_t *count)
{
    uint16_t n = 0;
    // Returns true for a kind nobody asked for, so an unwanted packet does not end the walk.
    auto add = [&](uint32_t bit, const uint8_t *at, uint32_t bytes, uint16_t kind) {
        if (!(c->entryBits & bit))
            return true;
        if (n == RTCP_MAX_ENTRIES)
            return false; // a sixth entry
        entries[n++] = {at, uint16_t(bytes), kind};
        return true;
    };
    // Being first, this entry cannot meet a full table. With all bits set, it and SR, SDES, APP
    // and BYE fill exactly five.
    add(0x02, p, len, 13);
    for (uint32_t at = 0; at < len;) {
        if (len - at < 4)
            return false;
        const uint8_t *q = p + at;
        uint32_t word = rtpu_rd32(q);
        uint32_t bytes = ((word & 0xFFFF) + 1) * 4;
        uint32_t type = (word >> 16) & 0xFF, rc = (word >> 24) & 0x1F;
        // at never passes len, so the subtraction cannot wrap; and bytes is at least 4, so the
        // walk moves forward.
        if ((word >> 30) != 2 || bytes > len - at)
            return false;
        bool ok;
        switch (type) {
        case 200:
        case 201:
            // An SR with one block needs 52 bytes, an RR with two needs 56. The size test comes
            // first, so a short report makes no entry.
            ok = bytes >= (type == 200 ? 28u : 8u) + 24 * rc && add(0x08, q, bytes, 14);
            break;
        case 202:
            ok = add(0x40, q, bytes, 15);
            break;
        case 203:
            ok = add(0x20, q, bytes, 16);
            break;
        case 204:
            ok = add(0x10, q, bytes, 17);
            break;
        default:
            ok = false;
        }
        if (!ok)
            return false;
        at += bytes;
    }
    *count = n;
    return true;
}

// Applies a checked compound: the LSR of an SR, the round-trip time from the
// block about our SSRC, the source's removal on its BYE.
static void apply_compound(RTCPControl *c, const uint8_t *p, uint32_t len)
{
    RTPStream *s = c->rtp;
    if (!s)
        return;
    for (uint32_t at = 0; at < len;) {
        const uint8_t *q = p + at;
        uint32_t word = rtpu_rd32(q);
        uint32_t bytes = ((word & 0xFFFF) + 1) * 4;
        uint32_t type = (word >> 16) & 0xFF, rc = (word >> 24) & 0x1F;
        at += bytes;
        if (type == 200 || type == 201) {
            uint32_t fixed = type == 200 ? 28 : 8;
            if (type == 200 && s->source.valid) {
                // Offset 10 is the middle 32 bits of the 64-bit NTP time at offset 8; build_report
                // echoes them as LSR.
                s->source.lsr = rtpu_rd32(q + 10);
                s->source.lsrArrival = RTCPd_NtpMiddle(s);
            }
            for (uint32_t i = 0; i < rc; i++) {
                const uint8_t *blk = q + fixed + 24 * i;
                if (rtpu_rd32(blk) != s->ssrc)
                    continue;
                uint32_t lsr = rtpu_rd32(blk + 16), dlsr = rtpu_rd32(blk + 20);
                if (s->source.valid && lsr != 0) {
                    // Round trip as now - LSR - DLSR, in 1/65536 s. A zero LSR means the peer has
                    // had no SR from us, so there is nothing to measure.
                    int32_t v = int32_t(RTCPd_NtpMiddle(s) - lsr - dlsr);
                    // The local clock moves in steps of the send timestamp, so a short trip can
                    // come out slightly negative; up to one second is taken by magnitude.
                    if (v >= -65536 && v <= -1)
                        v = -v;
                    uint32_t u = uint32_t(v);
                    // Seconds and fraction are converted apart to keep the products within 32
                    // bits: 6554 gives 0 + 6554 * 1000 / 65536 = 100 ms.
                    s->source.roundTrip = (u >> 16) * 1000 + (u & 0xFFFF) * 1000 / 65536;
                }
                break;
            }
        } else if (type == 203) {
            // The size is tested here because the walk accepts a BYE of a bare header.
            if (s->source.valid && rc >= 1 && bytes >= 8 && rtpu_rd32(q + 4) == s->source.ssrc)
                RTPd_SourceDel(s, s->source.ssrc);
        }
    }
}

// The buffer is freed on the paths that return early; otherwise the context owns it, since the
// entries point into it.
int RTCPd_Recv(RTCPControl *c, NetBuffer *b)
{
    uint8_t *p = nullptr;
    uint32_t len = 0;
    if (!b || NET_GetPayloadAddrAndSize(b, &p, &len) != 0) {
        NET_Free(b);
        return -1;
    }
    c->lastReceivedSize[0] = c->lastReceivedSize[1] = len;
    if (c->rxSrtp && c->rxSrtp->enabled) {
        srtcpToRtcp(c->rxSrtp, p, &len);
        NET_SetPayloadLength(b, len);
    }
    RtcpEntry entries[RTCP_MAX_ENTRIES];
    uint16_t count = 0;
    // The whole compound is checked before anything of it is applied.
    if (len < 4 || !check_compound(c, p, len, entries, &count)) {
        NET_Free(b);
        return -1;
    }
    // Only an accepted compound counts. The first one sets a fixed average, 20 higher for the
    // longer IPv6 header.
    if (c->reportsSent == 0 && c->reportsReceived == 0)
        c->averageSize = c->remote.family == 10 ? 112 : 92;
    else
        c->averageSize = (15 * c->averageSize + len + ip_overhead(c)) / 16;
    c->reportsReceived++;
    apply_compound(c, p, len);
    if (count == 0) {
        NET_Free(b);
        return 0;
    }
    // Each channel holds at most its share of the board's report contexts
    // until the admin facility releases them.
    ListNode *node = nullptr;
    // Checking and then adding is enough under the resource's lock: a concurrent release can only
    // lower the count, so the share is not exceeded.
    if (c->pools && c->report &&
        __atomic_load_n(&c->contextsHeld, __ATOMIC_ACQUIRE) < RTCP_CONTEXTS_PER_RESOURCE)
        node = llist_GetNode(c->pools->contexts);
    if (!node) {
        NET_Free(b); // no context left: the event is dropped
        return 0;
    }
    // Counted before the hook runs, as the hook may release the context at once and that release
    // must find its share to give back.
    __atomic_add_fetch(&c->contextsHeld, 1, __ATOMIC_ACQ_REL);
    RtcpReportContext *x = static_cast<RtcpReportContext *>(node->data);
    x->node = node;
    x->list = c->pools->contexts;
    x->owner = c;
    x->buffer = b;
    memcpy(x->entries, entries, sizeof(RtcpEntry) * count);
    // Only the first count entries are filled. Neither x nor b may be touched after this call.
    c->report(c->resource, x, count);
    return 0;
}

} // extern "C"
