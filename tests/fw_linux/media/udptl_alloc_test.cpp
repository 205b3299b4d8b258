// The UDPTL send and receive paths take nothing from the heap once started
// but the UDP layer's datagram buffers: every allocation of the process,
// C and C++, is counted (alloc_count.h), and two transports exchange IFPs on 127.0.0.1 in a forked child.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>

#include <gtest/gtest.h>

#include "alloc_count.h"
#include "asn1rt.h"
#include "fvlist.h"
#include "fwutil.h"
#include "llist.h"
#include "ods.h"
#include "oss.h"
#include "udptl.h"
#include "vbtest_support.h"

namespace {
// Gates the tally, so that setup, the warm-up exchange and the final checks are not counted. It is
// atomic, as are the tallies, because the tasks started by OSS_StartTasks may allocate while the
// test thread does.
std::atomic<bool> g_counting{false};
std::atomic<long> g_other{0}, g_datagrams{0};
void count(size_t n)
{
    if (!g_counting.load(std::memory_order_relaxed))
        return;
    // Size is the only thing that tells a datagram buffer apart: a request of exactly
    // sizeof(NetBuffer) goes to g_datagrams whoever makes it, and one byte more or less goes to
    // g_other.
    if (n == sizeof(NetBuffer))
        g_datagrams.fetch_add(1);
    else
        g_other.fetch_add(1);
}
} // namespace

// Every allocation of the process (tests/support/alloc_count.h).
void pyrn_test::CountAllocation(size_t n)
{
    count(n);
}

namespace {

// Address and port are in host byte order, which is why port_of converts with ntohs before its
// result is passed here.
IPSockAddr v4(uint16_t port)
{
    IPSockAddr a = {};
    a.family = AF_INET;
    a.ipv4 = INADDR_LOOPBACK;
    a.port = port;
    return a;
}

uint16_t port_of(UdpHandle *h)
{
    sockaddr_in a = {};
    socklen_t l = sizeof a;
    getsockname(UDP_SocketOf(h), reinterpret_cast<sockaddr *>(&a), &l);
    return ntohs(a.sin_port);
}

// Sends one IFP of 40 octets, each equal to tag. Octets and field item both come from the node's
// own heap, so they live as long as the node and take nothing from this stack frame. The node
// belongs to the transport once send is called.
bool send_one(UdptlTransportLayer *tl, uint8_t tag)
{
    IfpNode *n = tl_node_data_fetch();
    if (!n)
        return false;
    uint8_t *d = static_cast<uint8_t *>(rtMemHeapAlloc(&n->ctx->heap, 40));
    memset(d, tag, 40);
    T38FieldItem *item = static_cast<T38FieldItem *>(rtMemHeapAllocZ(&n->ctx->heap, sizeof(T38FieldItem)));
    item->value.m.field_dataPresent = 1;
    item->value.field_type = T38FT_HDLC_DATA;
    item->value.field_data = {40, d};
    n->ifp->type_of_msg = {2, 0};
    n->ifp->m.data_fieldPresent = 1;
    rtDListInit(&n->ifp->data_field);
    rtDListAppendNode(nullptr, &n->ifp->data_field, &item->value);
    // Asks for up to three earlier IFPs as secondaries, so the history path is exercised too.
    n->sendFlags = 3;
    return tl->send(tl, n) == 0;
}

TEST(UdptlNoAllocation, SendAndReceiveAfterTheStart)
{
    auto r = vbtest::RunInChild([] {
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
        static UdptlTransportLayer a, b;
        udptl_morph(&a, 2);
        udptl_morph(&b, 3);
        // Remote port 9 only fills the field: neither side's real port is known until both sockets
        // exist.
        UdptlAddresses aa = {1, v4(0), v4(9)}, ba = {1, v4(0), v4(9)};
        int32_t rx = UDPTL_RX, both = UDPTL_RXTX;
        a.control(&a, UDPTL_CTL_SET_ADDR, &aa);
        b.control(&b, UDPTL_CTL_SET_ADDR, &ba);
        // Opening for receive first creates the sockets, whose ports are then exchanged before
        // sending is enabled.
        ASSERT_EQ(a.control(&a, UDPTL_CTL_CONNECT, &rx), 0u);
        ASSERT_EQ(b.control(&b, UDPTL_CTL_CONNECT, &rx), 0u);
        aa.remote = v4(port_of(b.socket));
        ba.remote = v4(port_of(a.socket));
        a.control(&a, UDPTL_CTL_SET_ADDR, &aa);
        b.control(&b, UDPTL_CTL_SET_ADDR, &ba);
        ASSERT_EQ(a.control(&a, UDPTL_CTL_CONNECT, &both), 0u);
        ASSERT_EQ(b.control(&b, UDPTL_CTL_CONNECT, &both), 0u);
        a.control(&a, UDPTL_CTL_VERSION, reinterpret_cast<void *>(uintptr_t(2)));
        b.control(&b, UDPTL_CTL_VERSION, reinterpret_cast<void *>(uintptr_t(2)));
        // Full detail in every trace: formatting allocates nothing either.
        a.control(&a, UDPTL_CTL_LOG_LEVEL, reinterpret_cast<void *>(uintptr_t(0x3F)));
        b.control(&b, UDPTL_CTL_LOG_LEVEL, reinterpret_cast<void *>(uintptr_t(0x3F)));
        int delivered = 0;
        auto drain = [&] {
            IfpNode *got = nullptr;
            // Any nonzero status ends the loop, and each node goes back to its pool before the
            // next is taken.
            while (b.recv(&b, &got) == 0) {
                tl_node_data_free(got);
                delivered++;
            }
        };
        // One full exchange runs before counting, so allocations made on first use stay out of the
        // tally.
        ASSERT_TRUE(send_one(&a, 0));
        ASSERT_TRUE(vbtest::WaitFor([&] {
            drain();
            return delivered == 1;
        }));
        g_counting = true;
        for (int i = 1; i <= 40; i++) {
            ASSERT_TRUE(send_one(&a, uint8_t(i)));
            drain();
        }
        bool all = vbtest::WaitFor([&] {
            drain();
            // The warm-up IFP plus the 40 counted ones.
            return delivered == 41;
        });
        // Counting stops before the expectations, whose own allocations would otherwise land in
        // g_other.
        g_counting = false;
        EXPECT_TRUE(all);
        EXPECT_EQ(g_other.load(), 0);
        EXPECT_GE(g_datagrams.load(), 40); // the UDP layer's buffers, one per datagram each way
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
