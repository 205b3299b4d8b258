// The UDPTL transport, each case in a forked child with the operating
// services, the UDP layer and the pools running: datagrams handed to the
// receive callback as the UDP task would, sends read by a plain socket, and
// two transports behind a lossy shim on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asn1rt.h"
#include "fvlist.h"
#include "fwutil.h"
#include "llist.h"
#include "media_svc.h"
#include "ods.h"
#include "oss.h"
#include "udptl.h"
#include "vbtest_support.h"

namespace {

constexpr uint32_t kLoop = 0x7F000001;

void start_media()
{
    ASSERT_EQ(ODS_Init(100), 0);
    ASSERT_EQ(OSS_init(), 0);
    ASSERT_EQ(OSS_InitQueues(42), 0);
    initializeMemoryManager();
    LIST_Init();
    fvlist_Init();
    ASSERT_EQ(UDP_Init(), 0);
    ASSERT_EQ(OSS_StartTasks(), 0);
    tl_init_channels(2);
    ASSERT_EQ(zqasn_init_channels(2), 0);
}

IPSockAddr v4(uint32_t addr, uint16_t port)
{
    IPSockAddr a = {};
    a.family = AF_INET;
    a.ipv4 = addr;
    a.port = port;
    return a;
}

// A plain loopback socket and its port.
int peer_socket(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    *port = ntohs(a.sin_port);
    return fd;
}

uint16_t local_port(UdptlTransportLayer *tl)
{
    sockaddr_in a = {};
    socklen_t l = sizeof a;
    getsockname(UDP_SocketOf(tl->socket), reinterpret_cast<sockaddr *>(&a), &l);
    return ntohs(a.sin_port);
}

// A transport of channel 2 open both ways to 127.0.0.1:remote.
void open_transport(UdptlTransportLayer *tl, uint16_t remote, uint32_t version = 2, int32_t mode = UDPTL_RXTX)
{
    memset(tl, 0, sizeof *tl);
    udptl_morph(tl, 2);
    UdptlAddresses a = {1, v4(kLoop, 0), v4(kLoop, remote)};
    ASSERT_EQ(tl->control(tl, UDPTL_CTL_SET_ADDR, &a), 0u);
    ASSERT_EQ(tl->control(tl, UDPTL_CTL_CONNECT, &mode), 0u);
    ASSERT_EQ(tl->control(tl, UDPTL_CTL_VERSION, reinterpret_cast<void *>(uintptr_t(version))), 0u);
    ASSERT_NE(tl->socket, nullptr);
}

UdptlStatistics stats_of(UdptlTransportLayer *tl)
{
    UdptlStatistics s = {};
    UdptlStatsRequest r = {&s, nullptr};
    tl->control(tl, UDPTL_CTL_STATS, &r);
    return s;
}

// The IFP that names a sequence number: t30_data v21 with the number in
// two octets of HDLC data.
std::vector<uint8_t> ifp_of(uint16_t n)
{
    uint8_t v[2] = {uint8_t(n >> 8), uint8_t(n)};
    IFPPacket p = {};
    p.type_of_msg = {2, 0};
    p.m.data_fieldPresent = 1;
    T38FieldItem item = {};
    item.value.m.field_dataPresent = 1;
    item.value.field_data = {2, v};
    rtDListAppendNode(nullptr, &p.data_field, &item.value);
    uint8_t buf[64];
    RtContext c;
    EXPECT_EQ(rtInitContext(&c), 0);
    pu_setBuffer(&c, buf, sizeof buf, 1);
    EXPECT_EQ(asn02E_IFPPacket(&c, &p), 0);
    uint32_t len = 0;
    pe_GetMsgPtr(&c, &len);
    rtFreeContext(&c);
    return std::vector<uint8_t>(buf, buf + len);
}

// A datagram numbered seq whose secondaries are the IFPs of seq - 1, seq - 2...
std::vector<uint8_t> datagram(uint16_t seq, int secondaries)
{
    std::vector<std::vector<uint8_t>> ifps;
    for (int i = 0; i <= secondaries; i++)
        ifps.push_back(ifp_of(uint16_t(seq - i)));
    RtDList list;
    rtDListInit(&list);
    std::vector<T38OctStrItem> items(size_t(secondaries) + 1);
    for (int i = 1; i <= secondaries; i++) {
        items[size_t(i)].value = {uint32_t(ifps[size_t(i)].size()), ifps[size_t(i)].data()};
        rtDListAppendNode(nullptr, &list, &items[size_t(i)].value);
    }
    UDPTLPacket u = {};
    u.seq_number = seq;
    u.primary_ifp_packet = {uint32_t(ifps[0].size()), ifps[0].data()};
    u.error_recovery.t = 1;
    u.error_recovery.u.secondary_ifp_packets = &list;
    uint8_t buf[1500];
    RtContext c;
    EXPECT_EQ(rtInitContext(&c), 0);
    pu_setBuffer(&c, buf, sizeof buf, 1);
    EXPECT_EQ(asn02E_UDPTLPacket(&c, &u), 0);
    uint32_t len = 0;
    pe_GetMsgPtr(&c, &len);
    rtFreeContext(&c);
    return std::vector<uint8_t>(buf, buf + len);
}

// Hands a datagram to the receive callback as the UDP task would, from the
// given port of 127.0.0.1.
void inject(UdptlTransportLayer *tl, const std::vector<uint8_t> &d, uint16_t fromPort)
{
    NetBuffer *b = nullptr;
    ASSERT_EQ(NET_Alloc(&b, NET_DATA_SIZE), 0);
    memcpy(b->data, d.data(), d.size());
    NET_SetPayloadLength(b, uint32_t(d.size()));
    IPSockAddr src = {};
    src.family = AF_INET;
    src.port = htons(fromPort);
    src.ipv4 = htonl(kLoop);
    rx_callback(&src, b, tl);
}

// The number an IFP node carries, or -1.
int number_of(IfpNode *n)
{
    if (!n || !n->ifp->m.data_fieldPresent || !n->ifp->data_field.head)
        return -1;
    const Data_Field_element *e = static_cast<const Data_Field_element *>(n->ifp->data_field.head->data);
    if (e->field_data.numocts != 2)
        return -1;
    return (e->field_data.data[0] << 8) | e->field_data.data[1];
}

// Delivers what can be delivered: the numbers in order, then the final status.
std::vector<int> deliver(UdptlTransportLayer *tl, uint32_t *last = nullptr)
{
    std::vector<int> got;
    for (;;) {
        IfpNode *n = nullptr;
        uint32_t rc = tl->recv(tl, &n);
        if (rc != 0) {
            if (last)
                *last = rc;
            return got;
        }
        got.push_back(number_of(n));
        tl_node_data_free(n);
    }
}

template <typename Body>
void in_child(Body body)
{
    auto r = vbtest::RunInChild([&] {
        start_media();
        body();
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(Udptl, StartupWindowAndRepeats)
{
    in_child([] {
        struct Case {
            std::vector<uint16_t> arrive;
            uint16_t queued, outOfWindow, repeats;
        } cases[] = {
            {{1000}, 0, 1, 0},            // far ahead of next expected 0
            {{100, 65526}, 2, 0, 0},      // the window's edges
            {{101}, 0, 1, 0},
            {{65525}, 0, 1, 0},
            {{0xFF00}, 0, 0, 1},          // the last-received reset value
            {{3, 3}, 1, 0, 1},            // the same number twice in a row
            {{0x80C8}, 0, 1, 0},          // stray RTCP
        };
        uint16_t peer;
        int fd = peer_socket(&peer);
        for (const Case &t : cases) {
            UdptlTransportLayer tl;
            open_transport(&tl, peer);
            for (uint16_t s : t.arrive)
                inject(&tl, datagram(s, 0), peer);
            UdptlStatistics st = stats_of(&tl);
            EXPECT_EQ(st.datagramsQueued, t.queued) << t.arrive[0];
            EXPECT_EQ(st.outOfWindow, t.outOfWindow) << t.arrive[0];
            EXPECT_EQ(st.repeats, t.repeats) << t.arrive[0];
            EXPECT_EQ(st.strayRtcp, t.arrive[0] == 0x80C8 ? 1 : 0);
            int stop = UDPTL_STOP;
            tl.control(&tl, UDPTL_CTL_CONNECT, &stop);
        }
        close(fd);
    });
}

TEST(Udptl, OrderingRecoveryAndWaits)
{
    in_child([] {
        uint16_t peer;
        int fd = peer_socket(&peer);
        UdptlTransportLayer tl;
        open_transport(&tl, peer);
        for (uint16_t s = 0; s < 5; s++)
            inject(&tl, datagram(s, 0), peer);
        EXPECT_EQ(deliver(&tl), (std::vector<int>{0, 1, 2, 3, 4}));
        // 5 lost; 6 carries 5 and 4 as secondaries.
        inject(&tl, datagram(6, 2), peer);
        uint32_t last = 0;
        EXPECT_EQ(deliver(&tl, &last), (std::vector<int>{5, 6}));
        EXPECT_EQ(last, UDPTL_QUEUE_EMPTY);
        UdptlStatistics st = stats_of(&tl);
        EXPECT_EQ(st.recoveredIfps, 1);
        EXPECT_EQ(st.inOrderIfps, 6);
        EXPECT_EQ(st.runsOfOne, 1);
        EXPECT_EQ(st.recoveredInRuns, 1);
        EXPECT_EQ(st.currentRun, 0);
        // 7, 9, 8 arrive in that order.
        for (uint16_t s : {7, 9, 8})
            inject(&tl, datagram(s, 0), peer);
        EXPECT_EQ(deliver(&tl), (std::vector<int>{7, 8, 9}));
        // 10 lost, 11 without secondaries: wait, and 11 stays queued.
        inject(&tl, datagram(11, 0), peer);
        EXPECT_TRUE(deliver(&tl, &last).empty());
        EXPECT_EQ(last, UDPTL_WAITING);
        EXPECT_EQ(stats_of(&tl).waits, 1);
        EXPECT_EQ(fvlist_len(tl.inbound), 1u);
        // The resource skips to the head; the skipped one counts in a run.
        EXPECT_EQ(tl.control(&tl, UDPTL_CTL_SKIP, nullptr), 0u);
        EXPECT_EQ(deliver(&tl), (std::vector<int>{11}));
        st = stats_of(&tl);
        EXPECT_EQ(st.runsOfOne, 2);
        EXPECT_EQ(st.recoveredInRuns, 2);
        // A copy of a delivered number is late.
        inject(&tl, datagram(4, 0), peer);
        EXPECT_TRUE(deliver(&tl).empty());
        EXPECT_EQ(stats_of(&tl).lateIfps, 1);
        close(fd);
    });
}

TEST(Udptl, DatagramsOfOtherSendersAndShortOnesAreNotQueued)
{
    in_child([] {
        uint16_t peer, other;
        int fd = peer_socket(&peer), fd2 = peer_socket(&other);
        UdptlTransportLayer tl;
        open_transport(&tl, peer);
        inject(&tl, datagram(0, 0), other);
        UdptlStatistics st = stats_of(&tl);
        EXPECT_EQ(st.datagramsReceived, 0);
        EXPECT_EQ(st.datagramsQueued, 0);
        inject(&tl, std::vector<uint8_t>{0x00}, peer);
        st = stats_of(&tl);
        EXPECT_EQ(st.datagramsQueued, 0);
        EXPECT_EQ(st.udptlDecodeErrors, 1);
        // A cut primary IFP is dropped; a datagram cut after its primary is kept.
        std::vector<uint8_t> d = datagram(0, 0);
        inject(&tl, std::vector<uint8_t>(d.begin(), d.begin() + 4), peer);
        EXPECT_EQ(stats_of(&tl).datagramsQueued, 0);
        inject(&tl, std::vector<uint8_t>(d.begin(), d.end() - 2), peer);
        EXPECT_EQ(stats_of(&tl).datagramsQueued, 1);
        EXPECT_EQ(deliver(&tl), (std::vector<int>{0}));
        close(fd);
        close(fd2);
    });
}

TEST(Udptl, QueueCapKeeps1537)
{
    in_child([] {
        uint16_t peer;
        int fd = peer_socket(&peer);
        UdptlTransportLayer tl;
        open_transport(&tl, peer);
        for (uint16_t s = 0; s <= 10; s++)
            inject(&tl, datagram(s, 0), peer);
        ASSERT_EQ(deliver(&tl).size(), 11u); // next expected 11: no window any more
        uint16_t first = 100;
        for (uint16_t i = 0; i < UDPTL_QUEUE_CAP + 1; i++)
            inject(&tl, datagram(uint16_t(first + i), 0), peer);
        EXPECT_EQ(fvlist_len(tl.inbound), 1537u);
        EXPECT_EQ(stats_of(&tl).queueOverflows, 0);
        inject(&tl, datagram(uint16_t(first + 1537), 0), peer);
        EXPECT_EQ(fvlist_len(tl.inbound), 1537u);
        EXPECT_EQ(stats_of(&tl).queueOverflows, 1);
        EXPECT_EQ(static_cast<InboundIfp *>(fvlist_data(fvlist_peek_head(tl.inbound)))->seq, first + 1);
        udptl_finish(&tl);
        EXPECT_EQ(fvlist_len(tl.inbound), 0u);
        close(fd);
    });
}

// A recovered IFP points into the later datagram that carried it, which
// stays queued: the queue's cap and the transport's finish may release that
// datagram while the T.38 resource still holds the node (it keeps a node the
// engine asks to offer again). The node's octets must stay as received.
TEST(Udptl, RecoveredIfpOutlivesTheDatagramThatCarriedIt)
{
    in_child([] {
        uint16_t peer;
        int fd = peer_socket(&peer);
        UdptlTransportLayer tl;
        open_transport(&tl, peer);
        for (uint16_t s = 0; s <= 10; s++)
            inject(&tl, datagram(s, 0), peer);
        ASSERT_EQ(deliver(&tl).size(), 11u);
        // 11 lost; 12 carries it.
        inject(&tl, datagram(12, 1), peer);
        IfpNode *held = nullptr;
        ASSERT_EQ(tl.recv(&tl, &held), 0u);
        ASSERT_EQ(stats_of(&tl).recoveredIfps, 1);
        EXPECT_EQ(number_of(held), 11);
        // 1,537 more: the cap drops 12, the datagram 11 was rebuilt from;
        // one more datagram takes the memory it had.
        for (uint16_t s = 13; s < 13 + UDPTL_QUEUE_CAP + 1; s++)
            inject(&tl, datagram(s, 0), peer);
        ASSERT_EQ(stats_of(&tl).queueOverflows, 1);
        inject(&tl, datagram(uint16_t(13 + UDPTL_QUEUE_CAP + 1), 0), peer);
        EXPECT_EQ(number_of(held), 11);
        tl_node_data_free(held);
        // The next one is in order (12 went): skip to the head, then lose the
        // head's successor and recover it; the finish releases its carrier.
        EXPECT_EQ(tl.control(&tl, UDPTL_CTL_SKIP, nullptr), 0u);
        std::vector<int> got = deliver(&tl);
        ASSERT_FALSE(got.empty());
        uint16_t next = uint16_t(got.back() + 1);
        inject(&tl, datagram(uint16_t(next + 1), 1), peer);
        held = nullptr;
        ASSERT_EQ(tl.recv(&tl, &held), 0u);
        EXPECT_EQ(number_of(held), int(next));
        udptl_finish(&tl);
        inject(&tl, datagram(uint16_t(next + 5), 0), peer);
        EXPECT_EQ(number_of(held), int(next));
        tl_node_data_free(held);
        close(fd);
    });
}

// The datagrams the peer socket received within the wait, decoded.
struct Received {
    uint16_t seq;
    int primary;
    std::vector<int> secondaries;
};
std::vector<Received> read_peer(int fd, size_t want)
{
    std::vector<Received> out;
    while (out.size() < want) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0)
            break;
        uint8_t buf[1500];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        RtContext c;
        rtInitContext(&c);
        pu_setBuffer(&c, buf, uint32_t(n), 1);
        c.flags |= RT_FLAG_INPLACE;
        UDPTLPacket u = {};
        EXPECT_EQ(asn02D_UDPTLPacket(&c, &u), 0);
        auto num = [](const RtOctStr &o) {
            RtContext d;
            rtInitContext(&d);
            pu_setBuffer(&d, const_cast<uint8_t *>(o.data), o.numocts, 1);
            d.flags |= RT_FLAG_INPLACE;
            IFPPacket p = {};
            int v = -1;
            if (asn02D_IFPPacket(&d, &p) == 0 && p.data_field.head) {
                auto *e = static_cast<const Data_Field_element *>(p.data_field.head->data);
                v = (e->field_data.data[0] << 8) | e->field_data.data[1];
            }
            rtFreeContext(&d);
            return v;
        };
        Received r{u.seq_number, num(u.primary_ifp_packet), {}};
        for (RtDListNode *x = u.error_recovery.u.secondary_ifp_packets->head; x; x = x->next)
            r.secondaries.push_back(num(*static_cast<RtOctStr *>(x->data)));
        out.push_back(r);
        rtFreeContext(&c);
    }
    return out;
}

// An IFP node carrying the IFP of a number, with send flags.
IfpNode *node_of(uint16_t n, uint32_t flags)
{
    IfpNode *node = tl_node_data_fetch();
    EXPECT_NE(node, nullptr);
    std::vector<uint8_t> e = ifp_of(n);
    // Build the value on the node's own heap.
    uint8_t *v = static_cast<uint8_t *>(rtMemHeapAlloc(&node->ctx->heap, 2));
    v[0] = uint8_t(n >> 8);
    v[1] = uint8_t(n);
    T38FieldItem *item = static_cast<T38FieldItem *>(rtMemHeapAllocZ(&node->ctx->heap, sizeof(T38FieldItem)));
    item->value.m.field_dataPresent = 1;
    item->value.field_data = {2, v};
    memset(node->ifp, 0, sizeof *node->ifp);
    node->ifp->type_of_msg = {2, 0};
    node->ifp->m.data_fieldPresent = 1;
    rtDListAppendNode(nullptr, &node->ifp->data_field, &item->value);
    node->sendFlags = flags;
    return node;
}

TEST(Udptl, SendsCarryTheirHistory)
{
    in_child([] {
        uint16_t peer;
        int fd = peer_socket(&peer);
        UdptlTransportLayer tl;
        open_transport(&tl, peer);
        uint32_t nodes = tl_node_data_free_count();
        struct Step {
            uint32_t flags;
            uint32_t status;
            uint16_t seq;
            std::vector<int> secondaries;
            uint32_t history;
        } steps[] = {
            {3, 0, 0, {}, 1},
            {3, 0, 1, {0}, 2},
            {3, 0, 2, {1, 0}, 3},
            {2, 0, 3, {2, 1}, 3},          // the two newest, newest first
            {0, 0, 4, {}, 1},              // none attached, the history trimmed
            {UDPTL_REPEAT_FLAG | 1, 0, 4, {}, 1}, // a repeat is not its own copy
            {1, 0, 5, {4}, 2},
            {8, UDPTL_REFUSED, 0, {}, 2},  // bit 3: refused, nothing sent
        };
        uint16_t n = 0;
        for (const Step &s : steps) {
            uint16_t number = (s.flags & UDPTL_REPEAT_FLAG) ? uint16_t(n - 1) : n;
            EXPECT_EQ(tl.send(&tl, node_of(number, s.flags)), s.status);
            EXPECT_EQ(fvlist_len(tl.history), s.history);
            if (s.status == 0) {
                if (!(s.flags & UDPTL_REPEAT_FLAG))
                    n++;
                std::vector<Received> r = read_peer(fd, 1);
                ASSERT_EQ(r.size(), 1u);
                EXPECT_EQ(r[0].seq, s.seq);
                EXPECT_EQ(r[0].primary, int(number));
                EXPECT_EQ(r[0].secondaries, s.secondaries);
            }
        }
        EXPECT_TRUE(read_peer(fd, 1).empty());
        EXPECT_EQ(tl.nextTxSeq, 6);
        EXPECT_EQ(tl_node_data_free_count(), nodes); // every node went back
        UdptlStatistics st = stats_of(&tl);
        EXPECT_EQ(st.datagramsSent, 7);
        EXPECT_EQ(st.refusedSends, 1);
        EXPECT_EQ(st.marker1, 7115);
        EXPECT_EQ(st.marker2, 0xBEEF);
        // No syntax: every send fails in the IFP encoder.
        EXPECT_EQ(tl.control(&tl, UDPTL_CTL_VERSION, reinterpret_cast<void *>(uintptr_t(4))), UDPTL_NO_CODER);
        EXPECT_EQ(tl.send(&tl, node_of(9, 0)), uint32_t(RT_ERR_NOCODER));
        EXPECT_EQ(stats_of(&tl).ifpEncodeErrors, 1);
        close(fd);
    });
}

// Every depth a send accepts finds its error-recovery buffers while every
// channel of the board sends at that depth: the two channels the pools are
// made for, in turn, at depths 4 to 7 (each keeps depth + 1 between sends
// and takes one more for the IFP it sends).
TEST(Udptl, EveryChannelSendsAtTheDeepestAcceptedDepth)
{
    in_child([] {
        uint16_t peer;
        int fd = peer_socket(&peer);
        UdptlTransportLayer a, b;
        open_transport(&a, peer);
        open_transport(&b, peer);
        const uint32_t buffers = tl_err_rcvry_free_count();
        for (uint32_t depth = 4; depth <= UDPTL_MAX_DEPTH; depth++) {
            for (uint16_t k = 0; k < 3 * (depth + 2); k++) {
                ASSERT_EQ(a.send(&a, node_of(k, depth)), 0u) << "depth " << depth << " send " << k;
                ASSERT_EQ(b.send(&b, node_of(k, depth)), 0u) << "depth " << depth << " send " << k;
            }
            EXPECT_EQ(fvlist_len(a.history), depth + 1);
            EXPECT_EQ(stats_of(&b).datagramsSent, 3 * (depth + 2));
            udptl_finish(&a);
            udptl_finish(&b);
            udptl_start(&a);
            udptl_start(&b);
            EXPECT_EQ(tl_err_rcvry_free_count(), buffers) << "every buffer back after the call";
        }
        close(fd);
    });
}

TEST(Udptl, TraceLevelOneWritesOnlyFailures)
{
    in_child([] {
        uint16_t peer;
        int fd = peer_socket(&peer);
        UdptlTransportLayer tl;
        open_transport(&tl, peer);
        EXPECT_EQ(tl.control(&tl, UDPTL_CTL_LOG_LEVEL, reinterpret_cast<void *>(uintptr_t(1 << 2))), 0u);
        EXPECT_EQ(tl.txTrace.flags, 5u);
        uint32_t before = faxDebugRing_Count();
        EXPECT_EQ(tl.send(&tl, node_of(0, 1)), 0u);
        EXPECT_EQ(faxDebugRing_Count(), before);
        EXPECT_EQ(tl.send(&tl, node_of(1, 8)), UDPTL_REFUSED);
        ASSERT_EQ(faxDebugRing_Count(), before + 1);
        char text[300];
        std::string line = faxDebugRing_Text(0, text, sizeof text);
        EXPECT_EQ(line.rfind("2: T 2 ", 0), 0u) << line;
        EXPECT_NE(line.find("z 90000001 \n"), std::string::npos) << line;
        close(fd);
    });
}

// Received-datagram records taken and released in steady use keep landing on
// the same few records, however many datagrams pass: the 1024 records per
// channel are a ceiling for a deep reorder queue, not a ring every datagram
// walks (which maps the whole pool and misses the cache on each datagram).
TEST(Udptl, SteadyReceiveTouchesOnlyAsManyRecordsAsAreQueued)
{
    in_child([] {
        for (size_t depth : {size_t(1), size_t(4), size_t(16)}) {
            std::set<InboundIfp *> touched;
            std::vector<InboundIfp *> queued(depth);
            for (int cycle = 0; cycle < 3000; cycle++) {
                for (auto &r : queued) {
                    r = tl_ibifp_fetch();
                    ASSERT_NE(r, nullptr);
                    touched.insert(r);
                }
                for (auto *r : queued)
                    tl_ibifp_free(r);
            }
            EXPECT_EQ(touched.size(), depth) << "depth " << depth;
        }
    });
}

// At the trace level every transport starts with (brief items, no line
// written out unless the result is severe), sends and receives that end well
// format no trace text at all.
TEST(Udptl, OperationsThatEndWellFormatNoTraceText)
{
    in_child([] {
        uint16_t peer;
        int fd = peer_socket(&peer);
        UdptlTransportLayer tl;
        open_transport(&tl, peer);
        ASSERT_EQ(tl.txTrace.flags, 1u);
        ASSERT_EQ(tl.rxTrace.flags, 1u);
        uint32_t lines = faxDebugRing_Count();
        for (uint16_t n = 0; n < 20; n++) {
            ASSERT_EQ(tl.send(&tl, node_of(n, 2)), 0u);
            inject(&tl, datagram(n, n < 2 ? n : 2), peer);
        }
        EXPECT_EQ(deliver(&tl).size(), 20u);
        EXPECT_EQ(tl.txTrace.formatted, 0u);
        EXPECT_EQ(tl.rxTrace.formatted, 0u);
        EXPECT_EQ(faxDebugRing_Count(), lines);
        close(fd);
    });
}

int refuse_udptl(RtContext *, UDPTLPacket *) { return RT_ERR_ENDOFBUF; }
const T38Coder kRefusingUdptlCoder = {refuse_udptl, t38_2002_coder.decodeUdptl, t38_2002_coder.encodeIfp,
                                      t38_2002_coder.decodeIfp};

// A severe result still writes out the whole line of brief items, the same
// line whether its items were held (no write-out flag) or formatted at once
// (write out after every operation), string arguments included.
TEST(Udptl, HeldTraceItemsAreWrittenOutAsFormattedAtOnce)
{
    struct Case {
        const char *name;
        uint32_t expected;
        const char *line; // as written to the host, channel first
        std::function<uint32_t(UdptlTransportLayer &, uint16_t peer)> run;
        std::function<void(UdptlTransportLayer &)> prepare = nullptr; // before the flags are set
    };
    const Case cases[] = {
        {"one-octet datagram", UDPTL_DECODE_FAILED, "2: K 2 du -2 -1 z D0000003 \n",
         [](UdptlTransportLayer &tl, uint16_t peer) {
             inject(&tl, std::vector<uint8_t>{0x00}, peer);
             return stats_of(&tl).udptlDecodeErrors == 1 ? UDPTL_DECODE_FAILED : 0u;
         }},
        {"primary IFP cut short", UDPTL_DECODE_FAILED, "2: K 2 du -2 0 z D0000003 \n",
         [](UdptlTransportLayer &tl, uint16_t peer) {
             std::vector<uint8_t> d = datagram(0, 0);
             inject(&tl, std::vector<uint8_t>(d.begin(), d.begin() + 4), peer);
             return stats_of(&tl).udptlDecodeErrors == 1 ? UDPTL_DECODE_FAILED : 0u;
         }},
        {"UDPTL encoder refuses a repeat", UDPTL_ENCODE_FAILED, "2: T 2 2t 0 eu -2 0r n 0r z D0000001 \n",
         [](UdptlTransportLayer &tl, uint16_t) {
             tl.coder = &kRefusingUdptlCoder;
             return tl.send(&tl, node_of(0, 2 | UDPTL_REPEAT_FLAG));
         },
         [](UdptlTransportLayer &tl) { EXPECT_EQ(tl.send(&tl, node_of(0, 2)), 0u); }},
    };
    in_child([&] {
        uint16_t peer;
        int fd = peer_socket(&peer);
        for (const Case &c : cases) {
            std::string lines[2];
            for (int atOnce = 0; atOnce < 2; atOnce++) {
                UdptlTransportLayer tl;
                open_transport(&tl, peer);
                if (c.prepare)
                    c.prepare(tl);
                uint32_t flags = atOnce ? 9u : 1u; // brief, and for at once: write out always
                tl.rxTrace.flags = tl.txTrace.flags = flags;
                uint32_t before = faxDebugRing_Count();
                EXPECT_EQ(c.run(tl, peer), c.expected) << c.name;
                ASSERT_EQ(faxDebugRing_Count(), before + 1) << c.name;
                char text[300];
                lines[atOnce] = faxDebugRing_Text(0, text, sizeof text);
                int32_t close = 5; // both directions off, socket released
                tl.control(&tl, UDPTL_CTL_CONNECT, &close);
            }
            EXPECT_EQ(lines[0], c.line) << c.name;
            EXPECT_EQ(lines[1], c.line) << c.name;
        }
        close(fd);
    });
}

TEST(Udptl, ConnectModesAndRelay)
{
    in_child([] {
        uint16_t peerA, peerB;
        int fa = peer_socket(&peerA), fb = peer_socket(&peerB);
        UdptlTransportLayer a, b;
        open_transport(&a, peerA);
        open_transport(&b, peerB);
        a.control(&a, UDPTL_CTL_PARTNER, &b);
        inject(&a, datagram(0, 0), peerA);
        std::vector<Received> r = read_peer(fb, 1);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].primary, 0);
        EXPECT_EQ(stats_of(&a).datagramsReceived, 0);
        EXPECT_EQ(stats_of(&a).rxOctets, 0u);
        EXPECT_GT(stats_of(&b).txOctets, 0u);
        // Mode 3 with both open keeps the socket; mode 4 then lets it go.
        int32_t m = UDPTL_STOP_RX;
        EXPECT_EQ(b.control(&b, UDPTL_CTL_CONNECT, &m), 0u);
        EXPECT_NE(b.socket, nullptr);
        EXPECT_EQ(b.connectFlags, 2u);
        m = UDPTL_STOP_TX;
        EXPECT_EQ(b.control(&b, UDPTL_CTL_CONNECT, &m), 0u);
        EXPECT_EQ(b.socket, nullptr);
        EXPECT_EQ(b.addrState, 0u);
        m = UDPTL_RX;
        EXPECT_EQ(b.control(&b, UDPTL_CTL_CONNECT, &m), UDPTL_BAD_ARG);
        m = 6;
        EXPECT_EQ(b.control(&b, UDPTL_CTL_CONNECT, &m), UDPTL_BAD_MODE);
        EXPECT_EQ(b.control(&b, 99, nullptr), UDPTL_BAD_MODE);
        UdptlAddresses bad = {2, {}, {}};
        EXPECT_EQ(b.control(&b, UDPTL_CTL_SET_ADDR, &bad), UDPTL_BAD_ARG);
        close(fa);
        close(fb);
    });
}

// A forwarder between two transports that drops a seeded tenth of the
// datagrams each way (never the last few, which nothing later carries).
struct LossyShim {
    int toA, toB; // toA faces A (A's remote), toB faces B
    uint16_t portA, portB, aPort = 0, bPort = 0;
    std::mt19937 rng{2026};
    int forwarded = 0, dropped = 0;
    LossyShim() : toA(peer_socket(&portA)), toB(peer_socket(&portB)) {}
    ~LossyShim()
    {
        close(toA);
        close(toB);
    }
    void pump(int ms, bool dropAllowed)
    {
        pollfd p[2] = {{toA, POLLIN, 0}, {toB, POLLIN, 0}};
        while (poll(p, 2, ms) > 0) {
            for (int i = 0; i < 2; i++) {
                if (!(p[i].revents & POLLIN))
                    continue;
                uint8_t buf[1500];
                ssize_t n = recv(p[i].fd, buf, sizeof buf, 0);
                if (n <= 0)
                    continue;
                if (dropAllowed && rng() % 10 == 0) {
                    dropped++;
                    continue;
                }
                sockaddr_in to = {};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                to.sin_port = htons(i == 0 ? bPort : aPort);
                sendto(i == 0 ? toB : toA, buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
                forwarded++;
            }
        }
    }
};

TEST(Udptl, TwoTransportsThroughALossyLinkDeliverEveryIfpInOrder)
{
    in_child([] {
        LossyShim shim;
        UdptlTransportLayer a, b;
        open_transport(&a, shim.portA);
        open_transport(&b, shim.portB);
        shim.aPort = local_port(&a);
        shim.bPort = local_port(&b);
        constexpr int kCount = 300, kTail = 4;
        std::vector<int> atB, atA;
        for (int i = 0; i < kCount; i++) {
            bool tail = i >= kCount - kTail;
            ASSERT_EQ(a.send(&a, node_of(uint16_t(i), 3)), 0u);
            ASSERT_EQ(b.send(&b, node_of(uint16_t(i), 3)), 0u);
            shim.pump(i % 8 == 7 || tail ? 20 : 0, !tail);
            for (int k : deliver(&b))
                atB.push_back(k);
            for (int k : deliver(&a))
                atA.push_back(k);
        }
        ASSERT_TRUE(vbtest::WaitFor([&] {
            shim.pump(5, false);
            for (int k : deliver(&b))
                atB.push_back(k);
            for (int k : deliver(&a))
                atA.push_back(k);
            return atB.size() >= size_t(kCount) && atA.size() >= size_t(kCount);
        }, 10000));
        EXPECT_GT(shim.dropped, 30);
        std::vector<int> want(kCount);
        for (int i = 0; i < kCount; i++)
            want[size_t(i)] = i;
        EXPECT_EQ(atB, want);
        EXPECT_EQ(atA, want);
        for (UdptlTransportLayer *t : {&a, &b}) {
            UdptlStatistics st = stats_of(t);
            EXPECT_EQ(st.ifpsDelivered, kCount);
            EXPECT_EQ(st.inOrderIfps + st.recoveredIfps, kCount);
            EXPECT_GT(st.recoveredIfps, 0);
            EXPECT_EQ(st.recoveredInRuns + st.currentRun, st.recoveredIfps);
            EXPECT_EQ(st.waits, 0);
        }
    });
}

} // namespace
