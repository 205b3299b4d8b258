// The UDPTL transport (ITU-T T.38 9.1): sending IFPs with their redundancy
// history, receiving datagrams on the UDP poll task, ordering, recovery and
// delivery, the controls the call switch and the T.38 resource use, and the
// relay between the two legs of a channel. Every routine runs under the one
// recursive lock of all transports.
#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <type_traits>
#include <utility>
#include <sys/socket.h>

#include "fvlist.h"
#include "fwutil.h"
#include "media_svc.h"
#include "udptl.h"

namespace {

// Holds the transports' lock for a scope.
struct Locked {
    // The lock has to be recursive: udptl_control holds it while connect calls release_socket,
    // whose udptl_finish takes it again on the same thread.
    Locked() { udptlLock(); }
    ~Locked() { udptlUnLock(); }
    // A copied holder would unlock twice, so copying is ruled out.
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

// The first two bits choose which items are added to a trace line; the other two decide in
// trace_rule whether the finished line is written out, on a nonzero result or always.
constexpr uint32_t kBrief = 1, kDetail = 2, kOnFailure = 4, kAlways = 8;
constexpr uint16_t kStrayRtcp = 0x80C8;
// Wider than 16 bits, so a trace line showing it cannot be mistaken for a real number: the send
// ended before one was chosen.
constexpr uint32_t kNoSequence = 0x2B162B16u;

// Holding a trace item: integer arguments are kept as they are, a string is
// copied into the trace's text area and kept as its offset there.
template <typename T>
bool hold_arg(UdptlTrace &, T v, uint64_t *slot)
{
    // The value is widened through int64_t, and restore_arg narrows it back the same way, so a
    // negative number survives the 64-bit slot.
    static_assert(std::is_integral<T>::value, "trace items take integers and strings");
    *slot = uint64_t(int64_t(v));
    return true;
}

// Text has to be copied because callers pass buffers on their own stack, such as those filled by
// address_text, which are gone when the line is rendered.
bool hold_arg(UdptlTrace &t, const char *v, uint64_t *slot)
{
    size_t n = strlen(v) + 1;
    // The length includes the terminator and is compared with the room left, so the sum cannot
    // wrap. On false nothing has been changed.
    if (n > UDPTL_TRACE_HELD_TEXT - t.heldTextUsed)
        return false;
    memcpy(t.heldText + t.heldTextUsed, v, n);
    *slot = t.heldTextUsed;
    t.heldTextUsed += uint32_t(n);
    return true;
}

template <typename T>
T restore_arg(const UdptlTrace &, uint64_t v)
{
    return T(int64_t(v));
}

template <>
const char *restore_arg<const char *>(const UdptlTrace &t, uint64_t v)
{
    // The slot holds an offset into the text area, put there by the string form of hold_arg.
    return t.heldText + v;
}

// The index sequence pairs the n-th type with the n-th slot, so each argument is restored as the
// type it was held as.
template <typename... A, size_t... I>
void render_held(UdptlTrace *t, const UdptlHeldItem *item, std::index_sequence<I...>)
{
    tl_log_add(t, item->fmt, restore_arg<A>(*t, item->args[I])...);
}

// Its signature is the same for any argument types, so its address can be kept in the item and
// called later without knowing them.
template <typename... A>
void render_held(UdptlTrace *t, const UdptlHeldItem *item)
{
    render_held<A...>(t, item, std::index_sequence_for<A...>{});
}

// The type an argument is held as: any text pointer as a constant string,
// anything else as the integer it is promoted to when passed to the formatter.
template <typename T>
using HeldAs = std::conditional_t<std::is_pointer<T>::value, const char *, decltype(+std::declval<T>())>;

// Adds an item to the line: held while the line can be written out only
// after a severe result, else (or when no room is left to hold it) formatted
// at once, after the items held before it.
template <typename... A>
void add(UdptlTrace &t, const char *fmt, A... a)
{
    static_assert(sizeof...(A) <= UDPTL_TRACE_HELD_ARGS, "too many trace arguments to hold");
    // With neither of the two output flags set, trace_rule drops the line unless the result is
    // severe, so formatting is put off until it is known to be needed.
    if (!(t.flags & (kOnFailure | kAlways)) && t.heldCount < UDPTL_TRACE_HELD) {
        UdptlHeldItem &item = t.held[t.heldCount];
        uint32_t textMark = t.heldTextUsed;
        size_t i = 0;
        // The fold runs left to right and stops at the first argument that does not fit, so i
        // stays in step with the slots. An item without arguments is held at once.
        bool held = (hold_arg(t, HeldAs<A>(a), &item.args[i++]) && ...);
        (void)i;
        if (held) {
            item.render = render_held<HeldAs<A>...>;
            item.fmt = fmt;
            // The count goes up only after every argument is held, so a half-filled item is never
            // rendered.
            t.heldCount++;
            return;
        }
        // Gives back the text of the arguments held before the one that found no room.
        t.heldTextUsed = textMark;
    }
    tl_log_add(&t, fmt, a...);
}

// The flag is tested after the caller has evaluated the arguments. Where those are costly, as with
// address_text in tx_send, the caller tests the flag itself first.
template <typename... A>
void brief(UdptlTrace &t, const char *fmt, A... a)
{
    if (t.flags & kBrief)
        add(t, fmt, a...);
}

template <typename... A>
void detail(UdptlTrace &t, const char *fmt, A... a)
{
    if (t.flags & kDetail)
        add(t, fmt, a...);
}

uint32_t lo32(const void *p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }

void discard(UdptlTrace &t) { tl_log_discard(&t); }

// Whether a line is written out after an operation with result r (inner: a
// status that only the trace sees).
void trace_rule(UdptlTrace &t, uint32_t r, uint32_t inner = 0)
{
    // Both top bits set marks a severe result, written out whatever the flags say. A small
    // negative code cast to unsigned qualifies as well: -1 becomes 0xFFFFFFFF.
    if ((r & 0xC0000000u) == 0xC0000000u) {
        tl_log_out(&t);
        return;
    }
    if (!(t.flags & (kOnFailure | kAlways))) {
        discard(t);
        return;
    }
    // An inner status counts as a reason to write only together with kOnFailure; it never reaches
    // the caller of the operation.
    if (((r || inner) && (t.flags & kOnFailure)) || (t.flags & kAlways))
        tl_log_out(&t);
    else
        discard(t);
}

// For operations that have no result to judge: start, finish and morph.
void out_if_always(UdptlTrace &t)
{
    if (t.flags & kAlways)
        tl_log_out(&t);
    else
        discard(t);
}

void mark(UdptlMark &m, uint32_t v)
{
    // Larger samples are held at 0xFFFF instead of wrapping to a small value.
    uint16_t x = uint16_t(v > 0xFFFF ? 0xFFFF : v);
    // A pair of zeros means no sample yet, the state udptl_start leaves, so the first value sets
    // both ends. Samples 5, 3, 9 end as high 9, low 3.
    if (m.high == 0 && m.low == 0) {
        m.high = m.low = x;
    } else if (x > m.high) {
        m.high = x;
    } else if (x < m.low) {
        m.low = x;
    }
}

void mark_heap(UdptlTransportLayer *tl, const RtContext *ctx)
{
    if (ctx->magic == RT_CTXT_MAGIC && ctx->heap)
        mark(tl->marks.heapLeft, ctx->heap->remaining);
}

// Gives NET_Free the untyped signature that a record's or node's release pointer needs.
void net_release(void *buffer) { NET_Free(static_cast<NetBuffer *>(buffer)); }

void reset_sequences(UdptlTransportLayer *tl)
{
    tl->nextExpected = 0;
    tl->nextTxSeq = 0;
    // This value must not equal the first number received, or rx_callback would drop that datagram
    // as a repeat. With 0 expected, the start-up window runs from 65526 to 100, and 0xFF00 (65280)
    // lies outside it.
    tl->lastRxSeq = 0xFF00;
}

const char *address_text(const IPSockAddr &a, char *buf, int size)
{
    sockaddr_storage s = {};
    if (a.family == AF_INET6) {
        sockaddr_in6 *v = reinterpret_cast<sockaddr_in6 *>(&s);
        v->sin6_family = AF_INET6;
        v->sin6_port = a.port;
        memcpy(&v->sin6_addr, a.ipv6, 16);
    } else {
        sockaddr_in *v = reinterpret_cast<sockaddr_in *>(&s);
        v->sin_family = AF_INET;
        v->sin_port = a.port;
        v->sin_addr.s_addr = a.ipv4;
    }
    const char *t = FormattedIPAddress(2, reinterpret_cast<sockaddr *>(&s), buf, size);
    // The result goes to a %s, so a failed formatting yields a question mark and not a null
    // pointer.
    return t ? t : "?";
}

// Whether a datagram's source (the system's address, network order) is the
// remote address set by control 101 (host order; IPv6 in network order).
bool from_remote(const UdptlTransportLayer *tl, const IPSockAddr *source)
{
    if (!source)
        return false;
    const IPSockAddr &r = tl->remote;
    if (ntohs(source->port) != r.port)
        return false;
    // Any remote family other than AF_INET6 is compared as IPv4.
    if (source->family == AF_INET)
        return r.family != AF_INET6 && ntohl(source->ipv4) == r.ipv4;
    if (source->family != AF_INET6)
        return false;
    if (r.family == AF_INET6)
        return memcmp(source->ipv6, r.ipv6, 16) == 0;
    // An IPv4 peer seen on a dual-stack socket: ::ffff:a.b.c.d.
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    uint32_t v4;
    // The last four octets of the mapped address are the IPv4 address in network order; copying
    // them avoids an unaligned read.
    memcpy(&v4, source->ipv6 + 12, 4);
    return memcmp(source->ipv6, kMapped, 12) == 0 && ntohl(v4) == r.ipv4;
}

// Sends a datagram through a transport's socket (the relay sends through
// the partner's); the UDP layer frees the buffer in every case.
uint32_t tx_send(UdptlTransportLayer *tl, NetBuffer *b)
{
    // The trace used is that of the transport sent through. When relaying this is the partner's,
    // which is why rx_callback then closes the partner's line.
    UdptlTrace &t = tl->txTrace;
    // Counted before the send, since the buffer may no longer exist afterwards; a failed send is
    // therefore included.
    tl->stats.txOctets += b->payloadLength;
    int rc = UDP_Send(tl->socket, &b);
    if (b)
        NET_Free(b); // refused before the UDP layer took it
    char remote[64], local[64];
    if (rc != 0) {
        if (t.flags & kBrief)
            brief(t, "s %x a %s/local ip/%s ", uint32_t(rc), address_text(tl->remote, remote, sizeof remote),
                  address_text(tl->local, local, sizeof local));
        tl->stats.sendErrors++;
        return UDPTL_SEND_FAILED;
    }
    if (t.flags & kDetail)
        detail(t, "a %s/local ip/%s ", address_text(tl->remote, remote, sizeof remote),
               address_text(tl->local, local, sizeof local));
    return 0;
}

// Changes the receive routine of a socket that stays open; switching to rx_stub_fn stops reception
// without closing it.
void set_callback(UdptlTransportLayer *tl, UdpRecvFn fn)
{
    IpsCallbackArg a = {tl, tl->socket, fn};
    IPS_Ioctl(26, &a);
}

void release_socket(UdptlTransportLayer *tl)
{
    // Done while the socket is still open: it puts the discarding callback in place and empties
    // both queues before the close.
    udptl_finish(tl);
    if (tl->socket)
        UDP_Close(&tl->socket);
    if (tl->socket2)
        UDP_Close(&tl->socket2);
    tl->socket = nullptr;
    tl->socket2 = nullptr;
    // A later connect is refused until control 101 has set the addresses again.
    tl->addrState = 0;
    detail(tl->ctlTrace, "c ");
}

uint32_t connect(UdptlTransportLayer *tl, int32_t mode)
{
    UdptlTrace &t = tl->ctlTrace;
    if (mode < 0 || mode > UDPTL_STOP)
        return UDPTL_BAD_MODE;
    // Modes up to UDPTL_RXTX open or widen the connection; those above it are the stops handled
    // below.
    if (mode <= UDPTL_RXTX) {
        if (tl->addrState != 1) {
            brief(t, "t %d ", int(tl->addrState));
            return UDPTL_BAD_ARG;
        }
        if (!tl->socket) {
            reset_sequences(tl);
            // A copy is handed over, so tl->local keeps the address as it was set whatever the
            // open does with its argument.
            IPSockAddr local = tl->local;
            // A send-only socket still gets a receive routine, one that only frees what arrives.
            int rc = UDP_Open(&tl->socket, &local, mode == UDPTL_TX ? rx_stub_fn : rx_callback, tl);
            if (rc != 0) {
                tl->socket = nullptr;
                brief(t, mode == UDPTL_RX ? "cr %d " : mode == UDPTL_TX ? "ct %d " : "cf %d ", rc);
                return UDPTL_NO_SOCKET;
            }
            if (mode != UDPTL_RX && (rc = UDP_Bind(tl->socket, &tl->remote)) != 0) {
                brief(t, mode == UDPTL_TX ? "bind tx %d " : "bind fx %d ", rc);
                // A half-made connection is undone here, so the next attempt takes the opening
                // path again and not the one for an existing socket.
                UDP_Close(&tl->socket);
                tl->socket = nullptr;
                return UDPTL_NO_SOCKET;
            }
            // Bit 1 stands for receiving and bit 2 for sending. Adding one direction keeps the
            // other, and UDPTL_RXTX sets both (3).
            tl->connectFlags = mode == UDPTL_RX ? tl->connectFlags | 1 : mode == UDPTL_TX ? tl->connectFlags | 2 : 3;
            return 0;
        }
        // Receiving starts afresh on the open socket: the expected number returns to 0, so the
        // first datagrams meet the start-up window.
        if (mode != UDPTL_TX) {
            reset_sequences(tl);
            set_callback(tl, rx_callback);
        }
        if (mode != UDPTL_RX) {
            int rc = UDP_Bind(tl->socket, &tl->remote);
            // Unlike the failure after a fresh open, the socket is kept and connectFlags stays as
            // it was.
            if (rc != 0) {
                brief(t, mode == UDPTL_TX ? "bind tx: %d " : "bind fx: %d ", rc);
                return UDPTL_NO_SOCKET;
            }
        }
        tl->connectFlags = mode == UDPTL_RX ? tl->connectFlags | 1 : mode == UDPTL_TX ? tl->connectFlags | 2 : 3;
        return 0;
    }
    // Stopping what is not running succeeds.
    if (!tl->socket)
        return 0;
    if (mode == UDPTL_STOP_RX) {
        tl->connectFlags &= ~1u;
        // The socket is shared by both directions, so it is released only when the other one is
        // not in use either.
        if (tl->connectFlags & 2)
            set_callback(tl, rx_stub_fn);
        else
            release_socket(tl);
    } else if (mode == UDPTL_STOP_TX) {
        tl->connectFlags &= ~2u;
        if (tl->connectFlags & 1)
            UDP_Bind(tl->socket, nullptr);
        else
            release_socket(tl);
    } else {
        tl->connectFlags = 0;
        release_socket(tl);
    }
    return 0;
}

// Control 103: the next expected IFP stays missing; move on to the head.
uint32_t skip_to_head(UdptlTransportLayer *tl)
{
    UdptlTrace &t = tl->ctlTrace;
    detail(t, "n %d ", int(tl->nextExpected));
    FvNode *h;
    // Records numbered before the expected one can no longer be delivered and would hide the true
    // head, so they go first.
    while ((h = fvlist_peek_head(tl->inbound)) &&
           udptl_seq_before(static_cast<InboundIfp *>(fvlist_data(h))->seq, tl->nextExpected)) {
        detail(t, "%d < ", int(static_cast<InboundIfp *>(fvlist_data(h))->seq));
        tl_ibifp_node_free(fvlist_remove_head(&tl->inbound));
    }
    // With nothing queued there is no number to move to, and nextExpected is left alone.
    if (!h) {
        detail(t, "@ ");
        return UDPTL_SKIP_EMPTY;
    }
    uint16_t s = static_cast<InboundIfp *>(fvlist_data(h))->seq;
    // The numbers passed over join the current run. With 5 expected and 8 at the head the run
    // grows by 3; the 16-bit subtraction also gives 3 from 65534 to 1.
    tl->stats.currentRun = uint16_t(tl->stats.currentRun + uint16_t(s - tl->nextExpected));
    brief(t, "nw %d ", int(s));
    tl->nextExpected = s;
    return UDPTL_SKIPPED;
}

void close_run(UdptlStatistics &s)
{
    // A run is the count of numbers recovered or skipped since the last in-order IFP. It is filed
    // by length (1, 2 to 3, more) when the next in-order one arrives, and zero means there was no
    // gap.
    uint16_t r = s.currentRun;
    if (!r)
        return;
    if (r == 1)
        s.runsOfOne++;
    else if (r <= 3)
        s.runsOfTwoOrThree++;
    else
        s.longerRuns++;
    s.recoveredInRuns = uint16_t(s.recoveredInRuns + r);
    s.currentRun = 0;
}

} // namespace

extern "C" {

void io_set_log_level(UdptlTransportLayer *tl, uint32_t level)
{
    // Each transport trace gets two bits of the level, receive lowest, then send, then control.
    // Level 27 (binary 01 10 11) gives receive 15, send 7 and control 5.
    static const uint32_t kLevels[4] = {1, 5, 7, 15};
    UdptlTrace &c = tl->ctlTrace;
    // The old levels are traced under the old control flags and the new ones, below, under the new
    // flags, so a change that switches detail on or off still leaves one of the two entries.
    if (c.flags & kDetail)
        tl_log_add(&c, "lo %d/%d/%d %d", int(tl->rxTrace.flags), int(tl->txTrace.flags), int(c.flags), int(level));
    tl->rxTrace.flags = kLevels[level & 3];
    tl->txTrace.flags = kLevels[(level >> 2) & 3];
    c.flags = kLevels[(level >> 4) & 3];
    if (c.flags & kDetail)
        tl_log_add(&c, "ln %d/%d/%d %d ", int(tl->rxTrace.flags), int(tl->txTrace.flags), int(c.flags), int(level));
}

void udptl_morph(UdptlTransportLayer *tl, int channel)
{
    if (!tl)
        return;
    Locked lock;
    // Kept for the trace, as the channel number is overwritten below.
    uint32_t before = tl->channel;
    tl_log_init(&tl->rxTrace, faxSendDebugChan, channel);
    tl_log_init(&tl->txTrace, faxSendDebugChan, channel);
    tl_log_init(&tl->ctlTrace, faxSendDebugChan, channel);
    brief(tl->ctlTrace, "M %d ", int(before));
    // Addresses are cleared only without a socket; an open connection keeps those it was made
    // with.
    if (!tl->socket) {
        tl->addrState = 0;
        memset(&tl->local, 0, sizeof tl->local);
        memset(&tl->remote, 0, sizeof tl->remote);
        tl->socket = nullptr;
        tl->socket2 = nullptr;
    }
    tl->channel = uint32_t(channel);
    // A history left by an earlier use goes back to its pool.
    while (FvNode *h = fvlist_remove_head(&tl->history))
        tl_err_rcvry_free(static_cast<ErrRecoveryBuffer *>(fvlist_data(h)));
    tl->start = udptl_start;
    tl->finish = udptl_finish;
    tl->send = udptl_send;
    tl->recv = udptl_recv;
    tl->control = udptl_control;
    // A placeholder until control code UDPTL_CTL_VERSION chooses the coder.
    tl->coder = t38_none;
    // Ends any relaying; the partner pointer may stay, since it is used only while relay is set.
    tl->relay = 0;
    // rx_callback drops every datagram of a transport that does not carry this value.
    tl->magic = UDPTL_MAGIC;
    brief(tl->ctlTrace, "z %x ", 0u);
    out_if_always(tl->ctlTrace);
    if (MediaLog_Recording())
        MediaLog_Clear(tl);
}

uint32_t udptl_start(UdptlTransportLayer *tl)
{
    Locked lock;
    // Only counters and watermarks are cleared; socket, addresses and sequence numbers are left to
    // the controls.
    memset(&tl->stats, 0, sizeof tl->stats);
    memset(&tl->marks, 0, sizeof tl->marks);
    brief(tl->ctlTrace, "S %d ", int(tl->channel));
    brief(tl->ctlTrace, "z %x ", 0u);
    out_if_always(tl->ctlTrace);
    return 0;
}

uint32_t udptl_finish(UdptlTransportLayer *tl)
{
    Locked lock;
    UdptlTrace &t = tl->ctlTrace;
    brief(t, "F %d ", int(tl->channel));
    int count = 0, lowest = 0, highest = 0;
    // Taken from the tail, so the first record removed has the highest number and the last one the
    // lowest, which the trace reports.
    while (FvNode *n = fvlist_remove_tail(&tl->inbound)) {
        int s = static_cast<InboundIfp *>(fvlist_data(n))->seq;
        if (count++ == 0)
            highest = s;
        lowest = s;
        tl_ibifp_node_free(n);
    }
    while (FvNode *h = fvlist_remove_head(&tl->history)) {
        detail(t, "& ");
        tl_err_rcvry_free(static_cast<ErrRecoveryBuffer *>(fvlist_data(h)));
    }
    // The socket stays open; what still arrives is freed by the stub and not queued on a finished
    // transport.
    if (tl->socket)
        set_callback(tl, rx_stub_fn);
    detail(t, "~ %d %d %d ", count, lowest, highest);
    out_if_always(t);
    return 0;
}

uint32_t udptl_send(UdptlTransportLayer *tl, IfpNode *node)
{
    if (!tl || !node) {
        // The node belongs to this routine from the call on, so it is freed on the refusal as on
        // every other way out.
        tl_node_data_free(node);
        return UDPTL_BAD_ARG;
    }
    Locked lock;
    UdptlTrace &t = tl->txTrace;
    UdptlStatistics &st = tl->stats;
    brief(t, "T %d ", int(tl->channel));
    st.txCalls++;
    mark(tl->marks.errBuffersFree, tl_err_rcvry_free_count());
    mark(tl->marks.nodesFree, tl_node_data_free_count());
    uint32_t status = 0, seq = kNoSequence;
    uint32_t flags = node->sendFlags;
    bool repeat = (flags & UDPTL_REPEAT_FLAG) != 0;
    RtContext *ctx = node->ctx;
    // One buffer serves twice: it carries the encoded IFP as this datagram's primary and then,
    // after a successful send, becomes the newest history entry.
    ErrRecoveryBuffer *eb = tl_err_rcvry_fetch();
    // Runs once; a break leads to the common clean-up after it, which frees whatever eb still
    // points to.
    do {
        if (!eb) {
            brief(t, "$ ");
            status = UDPTL_NO_ERR_BUFFER;
            break;
        }
        pu_setBuffer(ctx, eb->buffer, UDPTL_IFP_BUFFER, 1);
        detail(t, "b %x/%d ", lo32(eb->buffer), UDPTL_IFP_BUFFER);
        int rc = tl->coder->encodeIfp(ctx, node->ifp);
        if (rc) {
            st.ifpEncodeErrors++;
            brief(t, "ei %d ", rc);
        } else {
            detail(t, "ei %d ", rc);
        }
        eb->inUse = 1;
        pe_GetMsgPtr(ctx, &eb->length);
        detail(t, "pi %x/%d ", lo32(eb->buffer), int(eb->length));
        st.txIfpOctets += eb->length;
        if (rc) {
            status = uint32_t(rc);
            break;
        }
        // A repeat goes out under the number of the last new IFP, and the 16-bit cast makes that
        // 65535 when the counter has just wrapped to 0.
        seq = repeat ? uint16_t(tl->nextTxSeq - 1) : tl->nextTxSeq;
        detail(t, "f %x n %d%s ", flags, int(seq), repeat ? "r " : " ");
        detail(t, "pi %x/%d ", lo32(eb->buffer), int(eb->length));
        // The IFP has been encoded and counted by now, but nothing is sent and no sequence number
        // is used up.
        if (flags & UDPTL_DEPTH_REFUSED) {
            brief(t, "rt %d ", int(flags));
            st.refusedSends++;
            status = UDPTL_REFUSED;
            break;
        }
        detail(t, "rt %d ", int(flags));
        RtDList *list = static_cast<RtDList *>(rtMemHeapAllocZ(&ctx->heap, sizeof(RtDList)));
        if (!list) {
            brief(t, "%%l ");
            status = uint32_t(RT_ERR_NOMEM);
            break;
        }
        // Entries taken from the history, put back unchanged below.
        FvNode *aside[UDPTL_MAX_DEPTH + 1];
        uint32_t nAside = 0;
        // The newest history entry is the IFP being repeated, already the primary, so it is set
        // aside and not sent a second time as a secondary.
        if (repeat) {
            if (FvNode *h = fvlist_remove_head(&tl->history)) {
                detail(t, "& ");
                aside[nAside++] = h;
            }
        }
        // The history is read newest first, so the secondaries run backwards from the primary:
        // number 7 with depth 2 carries 6 and then 5. Lack of memory or a short history means
        // fewer copies, not a failed send.
        for (uint32_t i = 0; i < (flags & UDPTL_DEPTH_MASK); i++) {
            T38OctStrItem *item = static_cast<T38OctStrItem *>(rtMemHeapAllocZ(&ctx->heap, sizeof(T38OctStrItem)));
            if (!item) {
                brief(t, "%%n ");
                break;
            }
            FvNode *h = fvlist_remove_head(&tl->history);
            if (!h)
                break;
            ErrRecoveryBuffer *e = static_cast<ErrRecoveryBuffer *>(fvlist_data(h));
            // The item points into the history buffer without copying, so no history entry may be
            // freed before encodeUdptl has run; the trimming comes after the send for that reason.
            item->value.numocts = e->length;
            item->value.data = e->buffer;
            rtDListAppendNode(ctx, list, &item->value);
            aside[nAside++] = h;
        }
        brief(t, "2t %d ", int(list->count));
        // Put back in reverse order of removal, which restores the history exactly, before any of
        // the later failures can leave the loop.
        while (nAside > 0)
            fvlist_insert_head(&tl->history, aside[--nAside]);
        NetBuffer *nb = nullptr;
        int arc = UDP_Alloc(tl->socket, &nb, NET_DATA_SIZE);
        if (arc != 0 || !nb) {
            brief(t, "!%d %d%s", arc, int(seq), repeat ? "r " : " ");
            status = UDPTL_NO_BUFFER;
            break;
        }
        uint8_t *payload = nullptr;
        uint32_t room = 0;
        NET_GetPayloadAddrAndMax(nb, &payload, &room);
        // The context is turned from the IFP buffer to the datagram, so the packet is encoded
        // straight into its payload while eb keeps the IFP octets.
        pu_setBuffer(ctx, payload, room, 1);
        detail(t, "b %x/%d ", lo32(payload), int(room));
        UDPTLPacket u = {};
        u.seq_number = uint16_t(seq);
        u.primary_ifp_packet.numocts = eb->length;
        u.primary_ifp_packet.data = eb->buffer;
        u.error_recovery.t = T_UDPTLPacket_error_recovery_secondary_ifp_packets;
        u.error_recovery.u.secondary_ifp_packets = list;
        rc = tl->coder->encodeUdptl(ctx, &u);
        if (rc) {
            brief(t, "eu %d %d%s", rc, int(seq), repeat ? "r " : " ");
            st.udptlEncodeErrors++;
            // Not yet handed to tx_send, so it has to be freed here.
            NET_Free(nb);
            status = UDPTL_ENCODE_FAILED;
            break;
        }
        detail(t, "eu %d ", 0);
        uint32_t len = pu_getMsgLen(ctx);
        NET_SetPayloadLength(nb, len);
        detail(t, "pu %x/%d ", lo32(payload), int(len));
        status = tx_send(tl, nb);
        // tx_send has disposed of the datagram. The counter has not moved, so the next new IFP
        // takes this number again.
        if (status)
            break;
        if (repeat) {
            // The history already holds this IFP from its first sending.
            tl_err_rcvry_free(eb);
        } else {
            tl->nextTxSeq++;
            fvlist_insert_head(&tl->history, eb->link);
            // One entry more than the depth is kept, so that a repeat, which sets the newest
            // aside, still finds a full set of older ones: depth 2 keeps 3.
            while (fvlist_len(tl->history) > (flags & UDPTL_DEPTH_MASK) + 1)
                tl_err_rcvry_free(static_cast<ErrRecoveryBuffer *>(fvlist_data(fvlist_remove_tail(&tl->history))));
            detail(t, "2u %d ", int(fvlist_len(tl->history)));
        }
        // The buffer now belongs to the history or is already freed; the clean-up below must not
        // free it again.
        eb = nullptr;
        st.datagramsSent++;
    } while (false);
    if (eb)
        tl_err_rcvry_free(eb);
    // The context belongs to the node, so it is sampled before the node is freed.
    mark_heap(tl, ctx);
    tl_node_data_free(node);
    detail(t, "zn %d zr %d ", int(tl_node_data_free_count()), int(tl_err_rcvry_free_count()));
    brief(t, "n %d%sz %x ", int(seq), repeat ? "r " : " ", status);
    trace_rule(t, status);
    return status;
}

// A receive routine owns the buffer it is given, so even one that ignores the data has to free it.
void rx_stub_fn(IPSockAddr *, NetBuffer *buffer, void *) { UDP_Free(nullptr, buffer); }

void rx_callback(IPSockAddr *source, NetBuffer *buffer, void *transport)
{
    UdptlTransportLayer *tl = static_cast<UdptlTransportLayer *>(transport);
    Locked lock;
    if (!tl || tl->magic != UDPTL_MAGIC) {
        sendBuriedMsg(4, "rx_callback() invalid magic number");
        NET_Free(buffer);
        return;
    }
    UdptlTrace &t = tl->rxTrace;
    // Only the far end set by control 101 is heard; anything else is
    // dropped before it is counted, relayed or queued.
    if (!from_remote(tl, source)) {
        brief(t, "xs %d ", source ? int(ntohs(source->port)) : -1);
        NET_Free(buffer);
        trace_rule(t, 0);
        return;
    }
    // Relayed datagrams pass on undecoded and do not enter this transport's receive statistics;
    // without a partner they are dropped.
    if (tl->relay) {
        if (tl->partner)
            tx_send(tl->partner, buffer);
        else
            NET_Free(buffer);
        trace_rule(tl->partner ? tl->partner->txTrace : t, 0);
        return;
    }
    UdptlStatistics &st = tl->stats;
    brief(t, "K %d ", int(tl->channel));
    st.datagramsReceived++;
    uint8_t *p = nullptr;
    uint32_t len = 0;
    NET_GetPayloadAddrAndSize(buffer, &p, &len);
    uint32_t status = 0;
    InboundIfp *rec = nullptr;
    do {
        if (!p || len < 2) {
            // Not even a sequence number: a decode error, nothing queued.
            brief(t, "du %d %d ", RT_ERR_ENDOFBUF, -1);
            st.udptlDecodeErrors++;
            NET_Free(buffer);
            status = UDPTL_DECODE_FAILED;
            break;
        }
        // The number is read by hand, high octet first, so repeats and strays are turned away
        // without spending a record or a decode.
        uint16_t s = uint16_t((p[0] << 8) | p[1]);
        // Catches only an immediate repeat of the last datagram accepted; the sorted insert below
        // deals with others.
        if (s == tl->lastRxSeq) {
            st.repeats++;
            detail(t, "^ ");
            status = UDPTL_REPEAT;
        } else if (tl->nextExpected <= 10) {
            // The start-up window: e - 10 to e + 100 in serial order.
            uint16_t e = tl->nextExpected;
            // A difference with its top bit set is negative in serial order. With e = 0 the
            // numbers 65526 to 100 pass; 101 gives 65535 in the first test and is dropped.
            if ((uint16_t(e + 100 - s) & 0x8000u) || (uint16_t(s - uint16_t(e - 10)) & 0x8000u)) {
                brief(t, "dr %d/%d ", int(s), int(e));
                st.outOfWindow++;
                status = UDPTL_OUT_OF_WINDOW;
            }
        }
        if (status) {
            // Looked at only for datagrams already refused, since the same value can also be a
            // valid sequence number.
            if (s == kStrayRtcp) {
                st.strayRtcp++;
                brief(t, "ro %u ", unsigned(st.strayRtcp));
            }
            NET_Free(buffer);
            break;
        }
        mark(tl->marks.recordsFree, tl_ibifp_free_count());
        rec = tl_ibifp_fetch();
        if (!rec) {
            brief(t, "@ %d ", int(s));
            NET_Free(buffer);
            status = UDPTL_NO_RECORD;
            break;
        }
        if (rtInitContext(&rec->ctx) != 0) {
            NET_Free(buffer);
            tl_ibifp_free(rec);
            rec = nullptr;
            status = UDPTL_NO_CONTEXT;
            break;
        }
        pu_setBuffer(&rec->ctx, p, len, 1);
        detail(t, "b %x/%d ", lo32(p), int(len));
        st.rxOctets += len;
        // Decoded octet strings then point into the datagram itself, so it has to live as long as
        // the record that refers to it.
        rec->ctx.flags |= RT_FLAG_INPLACE;
        int rc = tl->coder->decodeUdptl(&rec->ctx, &rec->packet);
        if (rc) {
            brief(t, "du %d %d ", rc, int(s));
            st.udptlDecodeErrors++;
            // A datagram cut short is kept only when its number and whole
            // primary IFP were read.
            if (rc != RT_ERR_ENDOFBUF || rec->packet.primary_ifp_packet.numocts == 0) {
                NET_Free(buffer);
                mark_heap(tl, &rec->ctx);
                tl_ibifp_free(rec);
                rec = nullptr;
                status = UDPTL_DECODE_FAILED;
                break;
            }
        }
        detail(t, "du %d %u pi %x/%d ", rc, unsigned(rec->packet.seq_number), lo32(rec->packet.primary_ifp_packet.data),
               int(rec->packet.primary_ifp_packet.numocts));
        // Stays 0 for any other kind of error recovery, so udptl_recv does not look for copies in
        // it.
        rec->secondaries = 0;
        rec->seq = rec->packet.seq_number;
        rec->primary = rec->packet.primary_ifp_packet.data;
        rec->primaryLength = rec->packet.primary_ifp_packet.numocts;
        if (rec->packet.error_recovery.t == T_UDPTLPacket_error_recovery_secondary_ifp_packets &&
            rec->packet.error_recovery.u.secondary_ifp_packets)
            rec->secondaries = uint16_t(rec->packet.error_recovery.u.secondary_ifp_packets->count);
        detail(t, "n %d r %d 2r %d ", int(rec->seq), int(rec->packet.error_recovery.t), int(rec->secondaries));
        // Set only once a datagram has been accepted, so one that failed to decode does not make
        // its repeat look like a duplicate.
        tl->lastRxSeq = rec->seq;
        // From here the record owns the datagram; the failures above had to free it themselves.
        rec->datagram = buffer;
        rec->release = net_release;
        // Makes room by dropping the oldest records at the head. The check comes before the
        // insert, so the queue may reach UDPTL_QUEUE_CAP + 1. The new datagram is still queued;
        // the overflow status serves the trace only.
        while (fvlist_len(tl->inbound) > UDPTL_QUEUE_CAP) {
            tl_ibifp_node_free(fvlist_remove_head(&tl->inbound));
            st.queueOverflows++;
            status = UDPTL_OVERFLOW;
        }
        // Sampled before the insert, which is given a routine that can free a record; rec is not
        // used after it.
        mark_heap(tl, &rec->ctx);
        fvlist_insert_uniq(&tl->inbound, rec->link, tl_ibifp_sort, tl_ibifp_node_free);
        detail(t, "zs %d ", int(fvlist_len(tl->inbound)));
        mark(tl->marks.queueAtInsert, fvlist_len(tl->inbound));
        st.datagramsQueued++;
    } while (false);
    brief(t, "z %x ", status);
    trace_rule(t, status);
}

uint32_t udptl_recv(UdptlTransportLayer *tl, IfpNode **out)
{
    // Cleared first, so the caller finds null after every result that delivers nothing.
    if (out)
        *out = nullptr;
    if (!tl || !out)
        return UDPTL_BAD_ARG;
    Locked lock;
    UdptlTrace &t = tl->rxTrace;
    UdptlStatistics &st = tl->stats;
    brief(t, "R %d ", int(tl->channel));
    st.rxCalls++;
    mark(tl->marks.queueAtReceive, fvlist_len(tl->inbound));
    uint32_t status = 0, inner = 0;
    const uint8_t *ifp = nullptr;
    uint32_t ifpLength = 0;
    InboundIfp *inOrder = nullptr;
    // Goes round again only after removing a head that is of no use, so it ends at a usable
    // record, a gap or an empty queue.
    for (;;) {
        FvNode *h = fvlist_peek_head(tl->inbound);
        if (!h) {
            brief(t, "@ ");
            st.queueEmpty++;
            status = UDPTL_QUEUE_EMPTY;
            break;
        }
        InboundIfp *rec = static_cast<InboundIfp *>(fvlist_data(h));
        uint16_t s = rec->seq, e = tl->nextExpected;
        brief(t, "n %d ", int(s));
        // Already delivered, recovered or skipped. The comparison is made in serial order, so it
        // holds across the wrap from 65535 to 0.
        if (udptl_seq_before(s, e)) {
            brief(t, "< %d ", int(e));
            tl_ibifp_node_free(fvlist_remove_head(&tl->inbound));
            st.lateIfps++;
            if (s == kStrayRtcp) {
                st.strayRtcp++;
                brief(t, "ro %u ", unsigned(st.strayRtcp));
            }
            continue;
        }
        if (s == e) {
            ifp = rec->primary;
            ifpLength = rec->primaryLength;
            inOrder = rec;
            st.inOrderIfps++;
            // An IFP arriving in its place ends the run of recovered or skipped numbers before it.
            close_run(st);
            break;
        }
        // Left at the head, such a record would look like a gap and hold up delivery. The test
        // comes after s == e, so a true IFP with this number is still delivered.
        if (s == kStrayRtcp) {
            tl_ibifp_node_free(fvlist_remove_head(&tl->inbound));
            st.strayRtcp++;
            brief(t, "ro %u ", unsigned(st.strayRtcp));
            continue;
        }
        // s after e: is e among the copies the head carries?
        bool covered = false;
        // The copies reach back to s minus their count. A head numbered 9 with two of them covers
        // 8 and 7: 7 can be recovered, while 6 is before that range and has to wait.
        if (udptl_seq_before(e, uint16_t(s - rec->secondaries))) {
            covered = false;
        } else if (rec->packet.error_recovery.t != T_UDPTLPacket_error_recovery_secondary_ifp_packets) {
            brief(t, "rr %d ", int(rec->packet.error_recovery.t));
        } else if (rec->packet.error_recovery.u.secondary_ifp_packets) {
            RtDListNode *n = rec->packet.error_recovery.u.secondary_ifp_packets->head;
            uint16_t q = uint16_t(s - 1);
            // The list starts with the copy of s - 1 and goes back one number per entry, so q
            // counts down with it until it meets e.
            while (n && udptl_seq_before(e, q)) {
                detail(t, "& ");
                n = n->next;
                q--;
            }
            if (n && q == e) {
                const RtOctStr *o = static_cast<const RtOctStr *>(n->data);
                ifp = o->data;
                ifpLength = o->numocts;
                covered = true;
            }
        }
        brief(t, "> %d ", int(e));
        // The head stays queued after a recovery, because its other copies and its own primary are
        // still to come.
        if (covered) {
            st.recoveredIfps++;
            st.currentRun++;
            inner = UDPTL_RECOVERED;
        } else {
            st.waits++;
            // Nothing is removed; the gap lasts until the missing datagram arrives or control code
            // UDPTL_CTL_SKIP moves past it.
            status = UDPTL_WAITING;
        }
        break;
    }
    if (status == 0) {
        mark(tl->marks.nodesFree, tl_node_data_free_count());
        IfpNode *node = tl_node_data_fetch();
        // Neither the queue nor nextExpected has been changed yet, so the next call can deliver
        // the same IFP.
        if (!node) {
            brief(t, "# ");
            status = UDPTL_NO_RECORD;
        } else {
            // Moves on before the decode, so an IFP that cannot be decoded is reported once and
            // not tried again for ever.
            tl->nextExpected++;
            node->ctx->flags |= RT_FLAG_INPLACE;
            // Gives the decoder a valid address when the IFP has no data; the length is then what
            // tells it that nothing is there.
            static const uint8_t kEmpty = 0;
            // An in-order IFP is decoded where it lies and the node takes its
            // datagram; a recovered one lies in a datagram that stays with
            // its queued record, so its octets are decoded from the node's
            // own copy (a secondary is never longer than its datagram).
            if (!inOrder && ifp) {
                if (ifpLength > sizeof node->recovered)
                    ifpLength = 0; // cannot be: then an IFP that fails to decode
                memcpy(node->recovered, ifp, ifpLength);
                ifp = node->recovered;
            }
            pu_setBuffer(node->ctx, const_cast<uint8_t *>(ifp ? ifp : &kEmpty), ifpLength, 1);
            detail(t, "b %x/%d ", lo32(ifp), int(ifpLength));
            st.rxIfpOctets += ifpLength;
            int rc = tl->coder->decodeIfp(node->ctx, node->ifp);
            // Only unlinked here: the record and its datagram are still needed, as the decoded IFP
            // may point into them.
            if (inOrder)
                fvlist_remove_head(&tl->inbound);
            if (rc) {
                brief(t, "di %d ", rc);
                detail(t, "di %d ", UDPTL_IFP_DECODE_FAILED);
                if (inOrder)
                    tl_ifp_clear(nullptr, nullptr, inOrder->link);
                tl_node_data_free(node);
                st.ifpDecodeErrors++;
                status = UDPTL_IFP_DECODE_FAILED;
            } else {
                detail(t, "di %d ", 0);
                if (inOrder) {
                    node->release = inOrder->release;
                    node->releaseArg = inOrder->datagram;
                    // The node now releases the datagram. These are cleared before the record is
                    // freed, or the octets would be released while the node still uses them.
                    inOrder->release = nullptr;
                    inOrder->datagram = nullptr;
                    tl_ibifp_free(inOrder);
                }
                detail(t, "zi %d ", int(tl_ibifp_free_count()));
                mark_heap(tl, node->ctx);
                st.ifpsDelivered++;
                *out = node;
            }
        }
    }
    brief(t, "z %x ", status);
    // A recovered IFP shows only as the inner status, so the caller gets 0 as for an in-order one.
    trace_rule(t, status, inner);
    return status;
}

uint32_t udptl_control(UdptlTransportLayer *tl, uint32_t code, void *arg)
{
    if (!tl)
        return UDPTL_BAD_ARG;
    Locked lock;
    if (MediaLog_Recording()) {
        // The size of what arg points to, for the codes whose argument is recorded by content; for
        // others nothing but the code is logged.
        size_t size = code == UDPTL_CTL_SET_ADDR ? sizeof(UdptlAddresses)
                      : code == UDPTL_CTL_CONNECT ? sizeof(int32_t)
                      : code == UDPTL_CTL_TOS     ? 1
                                                  : 0;
        uint32_t plain = uint32_t(reinterpret_cast<uintptr_t>(arg));
        // These two codes carry their value in the pointer itself, so it must be recorded as a
        // number and never followed.
        if (code == UDPTL_CTL_VERSION || code == UDPTL_CTL_LOG_LEVEL)
            MediaLog_Record(tl, code, &plain, sizeof plain);
        else
            MediaLog_Record(tl, code, arg, arg ? size : 0);
    }
    UdptlTrace &t = tl->ctlTrace;
    brief(t, "I %d ", int(tl->channel));
    brief(t, "i %d ", int(code));
    uint32_t status = 0, inner = 0;
    switch (code) {
    case UDPTL_CTL_LOG_LEVEL:
        io_set_log_level(tl, uint32_t(reinterpret_cast<uintptr_t>(arg)));
        break;
    case UDPTL_CTL_SET_ADDR: {
        const UdptlAddresses *a = static_cast<const UdptlAddresses *>(arg);
        if (!a || a->kind != 1) {
            brief(t, "t %d ", a ? int(a->kind) : -1);
            status = UDPTL_BAD_ARG;
            break;
        }
        // from_remote goes by the new remote at once, but an open socket is not bound again until
        // a connect that includes sending.
        tl->local = a->local;
        tl->remote = a->remote;
        tl->addrState = 1;
        if (t.flags & kDetail) {
            char r[64], l[64];
            detail(t, "a %s/%s", address_text(tl->remote, r, sizeof r), address_text(tl->local, l, sizeof l));
        }
        break;
    }
    case UDPTL_CTL_VERSION: {
        uint32_t v = uint32_t(reinterpret_cast<uintptr_t>(arg));
        detail(t, "va %d ", int(v));
        // Set before the check, so a version above 3 also replaces the coder in use and then
        // reports UDPTL_NO_CODER.
        tl->coder = t38_coder_of_version(v);
        if (v > 3)
            status = UDPTL_NO_CODER;
        break;
    }
    case UDPTL_CTL_SKIP:
        // Whether it moved on or found nothing goes to the trace alone; the control itself answers
        // 0.
        inner = skip_to_head(tl);
        break;
    case UDPTL_CTL_STATS: {
        const UdptlStatsRequest *r = static_cast<const UdptlStatsRequest *>(arg);
        tl->stats.marker1 = 7115;
        tl->stats.marker2 = 0xBEEF;
        // Either pointer may be null when the caller wants only the other part. Both are copied
        // under the lock, so they belong to the same moment.
        if (r && r->statistics)
            *r->statistics = tl->stats;
        if (r && r->watermarks)
            *r->watermarks = tl->marks;
        break;
    }
    case UDPTL_CTL_CONNECT:
        status = arg ? connect(tl, *static_cast<const int32_t *>(arg)) : UDPTL_BAD_MODE;
        break;
    case UDPTL_CTL_GET_ADDR: {
        // The UDP layer cannot report the bound address, so the address as
        // set is answered.
        UdptlAddresses *a = static_cast<UdptlAddresses *>(arg);
        if (a) {
            a->kind = tl->addrState;
            a->local = tl->local;
            a->remote = tl->remote;
        }
        break;
    }
    case UDPTL_CTL_TOS: {
        IpsTosArg a = {tl->socket, 0, arg ? *static_cast<const uint8_t *>(arg) : uint8_t(0)};
        IPS_Ioctl(28, &a);
        break;
    }
    case UDPTL_CTL_PARTNER:
        // Sets one direction: what arrives here leaves through the partner, and the way back needs
        // the same control on the other transport. The pointer is only borrowed, so the partner
        // has to outlive the relaying, which udptl_morph ends.
        tl->partner = static_cast<UdptlTransportLayer *>(arg);
        tl->relay = 1;
        break;
    default:
        brief(t, "u %d ", int(code));
        status = UDPTL_BAD_MODE;
        break;
    }
    brief(t, "z %x ", status);
    trace_rule(t, status, inner);
    return status;
}

} // extern "C"
