// The UDP layer over real loopback sockets, each case in a forked child with
// the operating services and the receive task running; the peer is a plain
// socket opened by the test.
#include <arpa/inet.h>
#include <atomic>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "fwutil.h"
#include "llist.h"
#include "ods.h"
#include "oss.h"
#include "udp.h"
#include "vbtest_support.h"

namespace {

void start_udp()
{
    ASSERT_EQ(ODS_Init(100), 0);
    ASSERT_EQ(OSS_init(), 0);
    ASSERT_EQ(OSS_InitQueues(42), 0);
    initializeMemoryManager();
    LIST_Init();
    ASSERT_EQ(UDP_Init(), 0);
    ASSERT_EQ(OSS_StartTasks(), 0);
}

IPSockAddr v4(uint32_t addr, uint16_t port)
{
    IPSockAddr a = {};
    a.family = AF_INET;
    a.ipv4 = addr;
    a.port = port;
    return a;
}

uint16_t bound_port(UdpHandle *h)
{
    sockaddr_storage s = {};
    socklen_t l = sizeof s;
    getsockname(UDP_SocketOf(h), reinterpret_cast<sockaddr *>(&s), &l);
    return ntohs(s.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&s)->sin6_port
                                         : reinterpret_cast<sockaddr_in *>(&s)->sin_port);
}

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

void send_to(int fd, uint16_t port, const void *data, size_t n)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sendto(fd, data, n, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

struct Received {
    std::mutex lock;
    std::vector<std::vector<uint8_t>> data;
    std::vector<uint16_t> sourcePorts;
    std::atomic<int> count{0};
};

void record(IPSockAddr *src, NetBuffer *b, void *user)
{
    Received *r = static_cast<Received *>(user);
    uint8_t *p = nullptr;
    uint32_t n = 0;
    NET_GetPayloadAddrAndSize(b, &p, &n);
    {
        std::lock_guard<std::mutex> g(r->lock);
        r->data.emplace_back(p, p + n);
        r->sourcePorts.push_back(ntohs(src->port));
    }
    NET_Free(b);
    r->count++;
}

TEST(Udp, TableLimitsBuffersAndControls)
{
    auto r = vbtest::RunInChild([] {
        start_udp();
        std::vector<UdpHandle *> hs;
        for (int i = 0; i < UDP_MAX_HANDLES; i++) {
            UdpHandle *h = nullptr;
            IPSockAddr a = v4(INADDR_LOOPBACK, 0);
            ASSERT_EQ(UDP_Open(&h, &a, record, nullptr), 0) << i;
            hs.push_back(h);
        }
        UdpHandle *extra = nullptr;
        IPSockAddr a = v4(INADDR_LOOPBACK, 0);
        EXPECT_EQ(UDP_Open(&extra, &a, record, nullptr), -2);
        EXPECT_EQ(extra, nullptr);
        EXPECT_EQ(UDP_Open(nullptr, &a, record, nullptr), -1);
        // A port in use answers -3 and leaves the table as it was.
        IPSockAddr taken = v4(INADDR_LOOPBACK, bound_port(hs[0]));
        ASSERT_EQ(UDP_Close(&hs[1]), 0);
        // The closed slot is free again once the receive task has been round.
        int rc = -2;
        vbtest::WaitFor([&] { return (rc = UDP_Open(&extra, &taken, record, nullptr)) != -2; });
        EXPECT_EQ(rc, -3);
        for (UdpHandle *&h : hs)
            if (h)
                UDP_Close(&h);
        EXPECT_EQ(hs[0], nullptr);
        EXPECT_EQ(UDP_Close(&hs[0]), -3);
        EXPECT_EQ(UDP_Close(nullptr), -1);

        NetBuffer *b = nullptr;
        EXPECT_EQ(NET_Alloc(&b, 1501), -1);
        ASSERT_EQ(NET_Alloc(&b, 10), 0);
        EXPECT_EQ(NET_Validate(b), 1);
        EXPECT_EQ(NET_SetHeaderOffset(b, 1500), -2);
        EXPECT_EQ(NET_SetHeaderOffset(b, 12), 0);
        uint8_t *p = nullptr;
        uint32_t room = 0;
        ASSERT_EQ(NET_GetPayloadAddrAndMax(b, &p, &room), 0);
        EXPECT_EQ(p, b->data + 12);
        EXPECT_EQ(room, 1488u);
        // 12 + 1489 passes the buffer: the buffer is invalid and never sent.
        EXPECT_EQ(NET_SetPayloadLength(b, 1489), 0);
        EXPECT_EQ(NET_Validate(b), 0);
        UdpHandle *h = nullptr;
        a = v4(INADDR_LOOPBACK, 0);
        ASSERT_EQ(UDP_Open(&h, &a, record, nullptr), 0);
        NetBuffer *keep = b;
        EXPECT_EQ(UDP_Send(h, &b), -200);
        EXPECT_EQ(b, keep); // not freed, still the caller's
        EXPECT_EQ(UDP_Send(nullptr, &b), -100);
        b->payloadLength = 0;
        EXPECT_EQ(UDP_Free(h, b), 0);
        EXPECT_EQ(UDP_Free(h, nullptr), 1);
        EXPECT_EQ(UDP_Alloc(nullptr, &b, 10), -100);
        EXPECT_EQ(UDP_Alloc(h, nullptr, 10), -200);
        EXPECT_EQ(NET_Validate(nullptr), 0);

        EXPECT_EQ(IPS_Ioctl(27, nullptr), 1);
        EXPECT_EQ(IPS_Ioctl(2, nullptr), -1);
        EXPECT_EQ(IPS_Ioctl(19, nullptr), 0);
        IpsTosArg none = {nullptr, 0, 46};
        EXPECT_EQ(IPS_Ioctl(28, &none), -1);
        EXPECT_EQ(IPS_N2HShort(IPS_H2NShort(0x1234)), 0x1234);
        EXPECT_EQ(IPS_H2NLong(0x01020304u), htonl(0x01020304u));
        UDP_Close(&h);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// A disconnect and a new connection on the same local port: the receive
// task may be asleep in poll() on the old socket, and the kernel keeps a
// polled socket's port bound until poll returns. The new open gets the port
// each time, from another task and whichever way the old handle was closed.
TEST(Udp, APortClosedAMomentAgoOpensAgainAtOnce)
{
    auto r = vbtest::RunInChild([] {
        start_udp();
        UdpHandle *h = nullptr;
        IPSockAddr a = v4(INADDR_LOOPBACK, 0);
        ASSERT_EQ(UDP_Open(&h, &a, record, nullptr), 0);
        const uint16_t port = bound_port(h);
        int refused = 0;
        for (int i = 0; i < 400; i++) {
            if (i % 2 == 0)
                ASSERT_EQ(UDP_CloseNoWait(&h), 0);
            else
                ASSERT_EQ(UDP_Close(&h), 0);
            IPSockAddr same = v4(INADDR_LOOPBACK, port);
            int rc = -2;
            // A slot is free again once the receive task has been round.
            vbtest::WaitFor([&] { return (rc = UDP_Open(&h, &same, record, nullptr)) != -2; });
            if (rc != 0) {
                ++refused;
                IPSockAddr any = v4(INADDR_LOOPBACK, 0);
                vbtest::WaitFor([&] { return UDP_Open(&h, &any, record, nullptr) != -2; });
                break;
            }
        }
        EXPECT_EQ(refused, 0);
        // A port another socket holds is still refused.
        uint16_t held = 0;
        const int other = peer_socket(&held);
        UdpHandle *x = nullptr;
        IPSockAddr taken = v4(INADDR_LOOPBACK, held);
        EXPECT_EQ(UDP_Open(&x, &taken, record, nullptr), -3);
        close(other);
        UDP_Close(&h);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(Udp, UnspecifiedLocalAddressBindsTheIpv6AnyAddress)
{
    int probe = socket(AF_INET6, SOCK_DGRAM, 0);
    if (probe < 0)
        GTEST_SKIP() << "no IPv6 sockets here";
    close(probe);
    auto r = vbtest::RunInChild([] {
        start_udp();
        IPSockAddr a = v4(0, 0);
        UdpHandle *h = nullptr;
        ASSERT_EQ(UDP_Open(&h, &a, record, nullptr), 0);
        EXPECT_EQ(a.family, AF_INET6);
        EXPECT_EQ(a.port, 0);
        sockaddr_in6 s = {};
        socklen_t l = sizeof s;
        getsockname(UDP_SocketOf(h), reinterpret_cast<sockaddr *>(&s), &l);
        EXPECT_EQ(s.sin6_family, AF_INET6);
        EXPECT_TRUE(IN6_IS_ADDR_UNSPECIFIED(&s.sin6_addr));
        EXPECT_NE(s.sin6_port, 0);
        UDP_Close(&h);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(Udp, ThousandDatagramsInOrderWithTheirSourceAndSendsBack)
{
    auto r = vbtest::RunInChild([] {
        start_udp();
        Received got;
        UdpHandle *h = nullptr;
        IPSockAddr a = v4(INADDR_LOOPBACK, 0);
        ASSERT_EQ(UDP_Open(&h, &a, record, &got), 0);
        uint16_t port = bound_port(h);
        uint16_t peerPort = 0;
        int peer = peer_socket(&peerPort);
        int rcvbuf = 4 << 20;
        setsockopt(UDP_SocketOf(h), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        for (uint32_t i = 0; i < 1000; i++) {
            send_to(peer, port, &i, sizeof i);
            if (i % 100 == 99) // paced: the loopback queue is small
                vbtest::WaitFor([&] { return got.count.load() > int(i) - 50; }, 2000);
        }
        ASSERT_TRUE(vbtest::WaitFor([&] { return got.count.load() == 1000; }, 10000)) << got.count.load();
        for (uint32_t i = 0; i < 1000; i++) {
            ASSERT_EQ(got.data[i].size(), 4u);
            uint32_t v;
            memcpy(&v, got.data[i].data(), 4);
            ASSERT_EQ(v, i);
            ASSERT_EQ(got.sourcePorts[i], peerPort);
        }
        // A send goes to the bound remote address.
        IPSockAddr to = v4(INADDR_LOOPBACK, peerPort);
        UDP_Bind(h, &to);
        EXPECT_EQ(UDP_getRemoteFamily(h), AF_INET);
        NetBuffer *b = nullptr;
        ASSERT_EQ(UDP_Alloc(h, &b, 5), 0);
        memcpy(b->data, "hello", 5);
        NET_SetPayloadLength(b, 5);
        EXPECT_EQ(UDP_Send(h, &b), 0);
        EXPECT_EQ(b, nullptr);
        char back[16] = {};
        timeval tv = {2, 0};
        setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        EXPECT_EQ(recv(peer, back, sizeof back, 0), 5);
        EXPECT_STREQ(back, "hello");
        close(peer);
        UDP_Close(&h);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// A callback that closes its own handle and opens another on the same port.
struct Reopen {
    // The handle and the port change on the receive task in first_cb and
    // are read by the test: both under this lock.
    std::mutex lock;
    UdpHandle *h = nullptr;
    uint16_t port = 0;
    std::atomic<int> first{0}, second{0};
    UdpHandle *handle()
    {
        std::lock_guard<std::mutex> g(lock);
        return h;
    }
};
void second_cb(IPSockAddr *, NetBuffer *b, void *u)
{
    NET_Free(b);
    static_cast<Reopen *>(u)->second++;
}
void first_cb(IPSockAddr *, NetBuffer *b, void *u)
{
    Reopen *r = static_cast<Reopen *>(u);
    NET_Free(b);
    std::lock_guard<std::mutex> g(r->lock);
    r->first++;
    UDP_Close(&r->h);
    IPSockAddr a = v4(INADDR_LOOPBACK, r->port);
    UDP_Open(&r->h, &a, second_cb, r);
}

TEST(Udp, CallbackClosesItsHandleAndOpensAnother)
{
    auto r = vbtest::RunInChild([] {
        start_udp();
        static Reopen ro;
        IPSockAddr a = v4(INADDR_LOOPBACK, 0);
        uint16_t port;
        {
            std::lock_guard<std::mutex> g(ro.lock);
            ASSERT_EQ(UDP_Open(&ro.h, &a, first_cb, &ro), 0);
            port = ro.port = bound_port(ro.h);
        }
        uint16_t pp;
        int peer = peer_socket(&pp);
        send_to(peer, port, "a", 1);
        ASSERT_TRUE(vbtest::WaitFor([&] { return ro.first.load() == 1 && ro.handle(); }));
        ASSERT_TRUE(vbtest::WaitFor([&] {
            send_to(peer, port, "b", 1);
            return ro.second.load() > 0;
        }));
        EXPECT_EQ(ro.first.load(), 1);
        EXPECT_EQ(UDP_OpenCount(), 1);
        close(peer);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// The owner of a handle whose callback holds on until the test lets it go,
// then writes into the owner's record.
struct Latch {
    std::atomic<int> entered{0};
    std::atomic<bool> open{false};
};
struct Owner {
    Latch *latch;
    int runs = 0;
};
void latched_cb(IPSockAddr *, NetBuffer *b, void *user)
{
    Owner *o = static_cast<Owner *>(user);
    Latch *l = o->latch;
    NET_Free(b);
    l->entered++;
    vbtest::WaitFor([&] { return l->open.load(); }, 10000);
    o->runs++; // the owner's record: freed once the close has returned
}

// A close on another task returns only once a running callback of that
// handle has returned, so its owner may free what the callback uses.
TEST(Udp, CloseFromAnotherTaskWaitsForTheRunningCallback)
{
    auto r = vbtest::RunInChild([] {
        start_udp();
        Latch latch;
        Owner *owner = new Owner{&latch};
        IPSockAddr a = v4(INADDR_LOOPBACK, 0);
        UdpHandle *h = nullptr;
        ASSERT_EQ(UDP_Open(&h, &a, latched_cb, owner), 0);
        uint16_t pp;
        int peer = peer_socket(&pp);
        send_to(peer, bound_port(h), "x", 1);
        ASSERT_TRUE(vbtest::WaitFor([&] { return latch.entered.load() == 1; }));
        std::atomic<bool> closed{false};
        std::thread closer([&] {
            EXPECT_EQ(UDP_Close(&h), 0);
            delete owner; // the owner's record goes with its handle
            closed = true;
        });
        // The close must still be waiting for the callback.
        bool early = vbtest::WaitFor([&] { return closed.load(); }, 300);
        EXPECT_FALSE(early) << "the close returned while the callback ran";
        latch.open = true;
        EXPECT_TRUE(vbtest::WaitFor([&] { return closed.load(); }));
        closer.join();
        close(peer);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(Udp, OversizedDatagramsAndHandlesWithoutCallbackAreDropped)
{
    auto r = vbtest::RunInChild([] {
        start_udp();
        Received got;
        UdpHandle *h = nullptr;
        IPSockAddr a = v4(INADDR_LOOPBACK, 0);
        ASSERT_EQ(UDP_Open(&h, &a, record, &got), 0);
        uint16_t port = bound_port(h), pp;
        int peer = peer_socket(&pp);
        std::vector<uint8_t> big(1501, 0xAB);
        send_to(peer, port, big.data(), big.size());
        send_to(peer, port, big.data(), 1500);
        ASSERT_TRUE(vbtest::WaitFor([&] { return got.count.load() == 1; }));
        EXPECT_EQ(got.data[0].size(), 1500u); // the full one; the long one never arrived cut
        EXPECT_EQ(UDP_DroppedCount(), 1u);
        // A null callback: the datagram is read and dropped, not left queued.
        IpsCallbackArg cb = {nullptr, h, nullptr};
        EXPECT_EQ(IPS_Ioctl(26, &cb), 0);
        send_to(peer, port, "x", 1);
        ASSERT_TRUE(vbtest::WaitFor([] { return UDP_DroppedCount() == 2; }));
        char c;
        EXPECT_EQ(recv(UDP_SocketOf(h), &c, 1, MSG_DONTWAIT), -1);
        // Callback back: deliveries resume.
        cb = {&got, h, record};
        IPS_Ioctl(26, &cb);
        send_to(peer, port, "y", 1);
        EXPECT_TRUE(vbtest::WaitFor([&] { return got.count.load() == 2; }));
        close(peer);
        UDP_Close(&h);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(Udp, TypeOfServiceKeepsTheLowBitsAndMarksIpv6TrafficClass)
{
    auto r = vbtest::RunInChild([] {
        start_udp();
        UdpHandle *h = nullptr;
        IPSockAddr a = v4(INADDR_LOOPBACK, 0);
        ASSERT_EQ(UDP_Open(&h, &a, record, nullptr), 0);
        int low = 1; // an ECN bit the control must keep
        setsockopt(UDP_SocketOf(h), IPPROTO_IP, IP_TOS, &low, sizeof low);
        IpsTosArg t = {h, 0, 46};
        EXPECT_EQ(IPS_Ioctl(28, &t), 0);
        int tos = 0;
        socklen_t l = sizeof tos;
        getsockopt(UDP_SocketOf(h), IPPROTO_IP, IP_TOS, &tos, &l);
        EXPECT_EQ(tos, 46 * 4 + 1);
        UDP_Close(&h);

        int probe = socket(AF_INET6, SOCK_DGRAM, 0);
        if (probe < 0)
            return;
        close(probe);
        IPSockAddr six = {};
        six.family = AF_INET6;
        six.ipv6[15] = 1;
        if (UDP_Open(&h, &six, record, nullptr) != 0)
            return; // no ::1 here
        t = {h, 0, 46};
        EXPECT_EQ(IPS_Ioctl(28, &t), 0);
        int tclass = 0;
        l = sizeof tclass;
        getsockopt(UDP_SocketOf(h), IPPROTO_IPV6, IPV6_TCLASS, &tclass, &l);
        EXPECT_EQ(tclass, 46 * 4);
        UDP_Close(&h);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
