// RTCP: the report interval, what a report holds (SR or RR, SDES, APP
// once), nothing without RTP sent or a source, APP requests 4101 to 4103,
// a BYE removing the source, the round-trip time from a report block, and
// received compound packets whose lengths or types end the walk.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "llist.h"
#include "rtcpd.h"
#include "rtpd.h"

namespace {

// Packs each 32-bit word high byte first, the order RTCP has on the wire, so packets can be
// written as header words. 0x81CB0001 becomes 81 CB 00 01: version 2 with a count of 1, type 203
// (BYE), and length 1, which means two words in all because the field counts words less one.
std::vector<uint8_t> words(std::initializer_list<uint32_t> w)
{
    std::vector<uint8_t> v;
    for (uint32_t x : w)
        for (int i = 3; i >= 0; i--)
            v.push_back(uint8_t(x >> (8 * i)));
    return v;
}

class RtcpTest : public ::testing::Test {
protected:
    RtcpPools pools{};
    RTPStream s;
    RTCPControl c;
    int peer = -1;
    uint16_t peerPort = 0;
    struct Report {
        std::vector<std::pair<uint16_t, std::vector<uint8_t>>> entries;
    };
    std::vector<Report> reports;

    // Copies kind and bytes of each entry before RTCPd_ReleaseReport gives the context back,
    // because the entries point into memory that isn't ours after that. `self` is the pointer
    // SetUp gave to RTCPd_Init, so it must be the fixture.
    static void report(void *self, RtcpReportContext *x, uint16_t count)
    {
        Report r;
        for (uint16_t i = 0; i < count; i++)
            r.entries.push_back({x->entries[i].kind, std::vector<uint8_t>(x->entries[i].data,
                                                                          x->entries[i].data + x->entries[i].length)});
        static_cast<RtcpTest *>(self)->reports.push_back(r);
        RTCPd_ReleaseReport(x);
    }

    void SetUp() override
    {
        LIST_Init();
        ASSERT_EQ(RTCPd_StaticInit(&pools, 1), 0);
        RTPd_Init(&s, this);
        RTCPd_Init(&c, this);
        c.rtp = &s;
        c.pools = &pools;
        c.report = report;
        s.ssrc = 0x0A0B0C0D;
        peer = socket(AF_INET, SOCK_DGRAM, 0);
        // The zeroed port asks the kernel for a free one; getsockname then reads back which, and
        // open() makes it the remote address.
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t l = sizeof a;
        getsockname(peer, reinterpret_cast<sockaddr *>(&a), &l);
        peerPort = ntohs(a.sin_port);
    }
    // Runs after every test and doubles as a leak check: each pool must hold all its nodes again.
    // A test that leaves an APP pending or keeps a context has to give it back before it ends.
    void TearDown() override
    {
        if (c.socket)
            RTCPd_Sockets(&c, 0, nullptr, nullptr);
        close(peer);
        EXPECT_EQ(llist_GetNodeCount(pools.sdes), 4u);
        EXPECT_EQ(llist_GetNodeCount(pools.app), 1u);
        EXPECT_EQ(llist_GetNodeCount(pools.contexts), uint32_t(RTCP_CONTEXTS_PER_RESOURCE));
    }
    // A port the system has free just now.
    static uint16_t freePort()
    {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        // The port has to be let go here, or RTCPd_Sockets could not bind it.
        close(fd);
        return ntohs(a.sin_port);
    }
    void open()
    {
        IPSockAddr local = {}, remote = {};
        local.family = remote.family = 2;
        // The IPv4 address and the ports go into IPSockAddr in host byte order, unlike the
        // sockaddr_in fields above.
        local.ipv4 = remote.ipv4 = INADDR_LOOPBACK;
        local.port = freePort();
        remote.port = peerPort;
        ASSERT_EQ(RTCPd_Sockets(&c, 1, &local, &remote), 0);
    }
    // Only the first poll waits, up to waitMs; once a datagram has come, the rest are taken
    // without waiting and the first empty poll ends the loop. An empty result therefore costs the
    // full wait, which is why the test expecting silence passes a shorter one.
    std::vector<std::vector<uint8_t>> drain(int waitMs = 200)
    {
        std::vector<std::vector<uint8_t>> v;
        for (int wait = waitMs;; wait = 0) {
            pollfd p = {peer, POLLIN, 0};
            if (poll(&p, 1, wait) <= 0)
                break;
            uint8_t b[1600];
            ssize_t n = recv(peer, b, sizeof b, 0);
            if (n <= 0)
                break;
            v.push_back(std::vector<uint8_t>(b, b + n));
        }
        return v;
    }
    // Hands the bytes to RTCPd_Recv in a NetBuffer, which is not touched again here. At most 1500
    // bytes fit. The allocation is checked with EXPECT because ASSERT cannot be used in a function
    // that returns a value.
    int receive(const std::vector<uint8_t> &bytes)
    {
        NetBuffer *b = nullptr;
        EXPECT_EQ(NET_Alloc(&b, 1500), 0);
        memcpy(b->data, bytes.data(), bytes.size());
        NET_SetPayloadLength(b, uint32_t(bytes.size()));
        return RTCPd_Recv(&c, b);
    }
    // Sequence numbers 1 to 10 with 10 packets received describe a source without loss. Fields not
    // set here, such as lsr and roundTrip, keep their values.
    void validSource(uint32_t ssrc)
    {
        s.source.valid = 1;
        s.source.ssrc = ssrc;
        s.source.received = 10;
        s.source.base_seq = 1;
        s.source.max_seq = 10;
    }
};

TEST_F(RtcpTest, IntervalsSpreadAroundTheirMeans)
{
    uint32_t firstMin = ~0u, firstMax = 0, laterMin = ~0u, laterMax = 0;
    uint64_t laterSum = 0;
    // Steps of 7 through the 32768 seeds give 4682 rounds, the same number (32768 + 6) / 7 yields
    // as the divisor of the mean below.
    for (uint32_t seed = 0; seed < 32768; seed += 7) {
        RTCPd_Allocate(&c, 1, 8000);
        c.seed = seed;
        // A nonzero count selects the longer interval used after the first report. The second loop
        // leaves the count as RTCPd_Allocate sets it and so measures the first interval.
        c.reportsSent = 1;
        RTCPd_RptIvalCal(&c);
        laterMin = std::min(laterMin, c.countdown);
        laterMax = std::max(laterMax, c.countdown);
        laterSum += c.countdown;
    }
    // The first interval is seeded by the time of day.
    static uint32_t s_now;
    // The lambda captures nothing and can still read s_now because that is static.
    c.nowSeconds = [] { return s_now; };
    for (uint32_t t = 0; t < 5000; t++) {
        RTCPd_Allocate(&c, 1, 8000);
        s_now = t * 7919u;
        RTCPd_RptIvalCal(&c);
        firstMin = std::min(firstMin, c.countdown);
        firstMax = std::max(firstMax, c.countdown);
    }
    // The first interval has half the range of the later ones, 100 to 310 against 200 to 620. The
    // expected mean of 410 is the middle of the later range: (200 + 620) / 2.
    EXPECT_GE(firstMin, 100u);
    EXPECT_LE(firstMax, 310u);
    EXPECT_GE(laterMin, 200u);
    EXPECT_LE(laterMax, 620u);
    double mean = double(laterSum) / double((32768 + 6) / 7);
    EXPECT_NEAR(mean, 410.0, 30.0);
    EXPECT_LT(RTCPd_Random(12345), 32768u);
}

TEST_F(RtcpTest, NothingToReportSendsNothing)
{
    open();
    // 700 calls are more than the longest countdown the interval test allows, 620, so silence
    // can't be put down to an interval still running.
    for (int i = 0; i < 700; i++)
        RTCPd_Send(&c);
    EXPECT_TRUE(drain(50).empty());
    EXPECT_EQ(c.reportsSent, 0u);
}

TEST_F(RtcpTest, SenderReportWithSdesAndAppOnce)
{
    open();
    s.packetsSinceReport = 5;
    s.octetsSinceReport = 800;
    // 28000 ticks at 8000 a second are 3.5 seconds, so the low NTP word of the report must be one
    // half, 0x80000000.
    s.timestamp = 8000 * 3 + 4000;
    validSource(0x11223344);
    uint8_t app[8] = {'t', 'e', 's', 't', 1, 2, 3, 4};
    // The request is passed as two records: the outer one points to the inner one, which holds the
    // length and address of the APP bytes.
    struct {
        uint32_t n, reserved;
        const uint8_t *data;
    } inner = {8, 0, app};
    struct {
        uint32_t two, reserved;
        const void *p;
    } outer = {2, 0, &inner};
    ASSERT_EQ(RTCPd_Ioctl(&c, 0x10014, &outer), 0);
    // Makes the report due at the next RTCPd_Send instead of after a random interval.
    c.countdown = 0;
    RTCPd_Send(&c);
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    const auto &p = got[0];
    // SR of one block: 52 bytes; SDES of an empty CNAME: 12; APP: 16.
    ASSERT_EQ(p.size(), 52u + 12u + 16u);
    // 0x81 is version 2 with a count of one report block. The SR is 8 bytes of header and SSRC, 20
    // of sender information and 24 for the block, which makes 52.
    EXPECT_EQ(p[0], 0x81);
    EXPECT_EQ(p[1], 200);
    EXPECT_EQ(rtpu_rd32(&p[4]), 0x0A0B0C0Du);
    EXPECT_EQ(rtpu_rd32(&p[12]), 0x80000000u) << "half a second of fraction";
    EXPECT_EQ(rtpu_rd32(&p[20]), 5u);
    EXPECT_EQ(rtpu_rd32(&p[24]), 800u);
    EXPECT_EQ(rtpu_rd32(&p[28]), 0x11223344u);
    EXPECT_EQ(p[52], 0x81);
    EXPECT_EQ(p[53], 202);
    EXPECT_EQ(p[60], 1) << "CNAME";
    EXPECT_EQ(p[64], 0x80);
    EXPECT_EQ(p[65], 204);
    // The length field is in words less one: 16 bytes are 4 words, so 3. The eight bytes given to
    // the request follow the header and SSRC, from offset 64 + 8 = 72.
    EXPECT_EQ(rtpu_rd16(&p[66]), 3);
    EXPECT_EQ(std::vector<uint8_t>(p.begin() + 72, p.end()), std::vector<uint8_t>(app, app + 8));
    // The counts start again after each report; with zero packets the next one has nothing to say
    // as a sender and becomes an RR.
    EXPECT_EQ(s.packetsSinceReport, 0u);
    // The next report is an RR (nothing sent since) without the APP.
    c.countdown = 0;
    RTCPd_Send(&c);
    got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][1], 201);
    // An RR has no sender information: 8 bytes plus the 24 of the block. The 12 bytes of SDES are
    // still there, the APP is not.
    EXPECT_EQ(got[0].size(), 32u + 12u);
}

TEST_F(RtcpTest, AppRequestsRefused)
{
    uint8_t data[252] = {};
    // 6 is no multiple of four, 252 is one but too long, and 0 is empty; 255 gets a result of its
    // own. The accepted case must stay last: it takes the only APP node, and its success also
    // shows that no refusal before it kept that node.
    struct Case {
        uint32_t n;
        const uint8_t *data;
        int result;
    } cases[] = {{6, data, 4101}, {252, data, 4101}, {0, data, 4101}, {255, data, -1}, {8, nullptr, 4103}, {4, nullptr, 0}};
    for (const Case &k : cases) {
        struct {
            uint32_t n, reserved;
            const uint8_t *data;
        } inner = {k.n, 0, k.data};
        struct {
            uint32_t two, reserved;
            const void *p;
        } outer = {2, 0, &inner};
        EXPECT_EQ(RTCPd_Ioctl(&c, 0x10014, &outer), k.result) << k.n;
    }
    // The one APP node is pending now: another request finds none.
    struct {
        uint32_t n, reserved;
        const uint8_t *data;
    } inner = {8, 0, data};
    struct {
        uint32_t two, reserved;
        const void *p;
    } outer = {2, 0, &inner};
    ASSERT_EQ(llist_GetNodeCount(pools.app), 0u);
    EXPECT_EQ(RTCPd_Ioctl(&c, 0x10014, &outer), 4102);
    // Gives the pending APP node back, which TearDown counts.
    RTCPd_Release(&c);
}

TEST_F(RtcpTest, ByeOfTheSourceRemovesIt)
{
    validSource(0x55);
    // Request 16 turns on the entries for a BYE, and the entry carries the same number as its
    // kind. Both BYEs are reported, though only the second removes the source.
    uint32_t on = 1;
    ASSERT_EQ(RTCPd_Ioctl(&c, 16, &on), 0);
    EXPECT_EQ(receive(words({0x81CB0001, 0x66})), 0);
    EXPECT_TRUE(s.source.valid) << "another source's BYE";
    EXPECT_EQ(receive(words({0x81CB0001, 0x55})), 0);
    EXPECT_FALSE(s.source.valid);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].entries[0].first, 16);
}

TEST_F(RtcpTest, RoundTripTimeFromAReportBlock)
{
    validSource(0x55);
    s.ntpBase = 0x10000;
    s.timestamp = 8000 * 2; // middle: seconds 0x0002 | fraction 0
    // The middle 32 bits of the NTP time count in 1/65536 s. Here now is 0x20000 and lsr 0x14000,
    // so now - lsr - 0x8000 leaves 0x4000, a quarter of a second. The time comes from the stream's
    // timestamp, which stands still during the test, so the result is exact.
    uint32_t now = RTCPd_NtpMiddle(&s);
    // LSR = now - 0.25 s - DLSR 0.5 s: a round trip of 250 ms.
    uint32_t lsr = now - 0x4000 - 0x8000;
    EXPECT_EQ(receive(words({0x81C90007, 0x55, 0x0A0B0C0D, 0, 0, 0, lsr, 0x8000})), 0);
    EXPECT_EQ(s.source.roundTrip, 250u);
    // A block with LSR 0 leaves it.
    EXPECT_EQ(receive(words({0x81C90007, 0x55, 0x0A0B0C0D, 0, 0, 0, 0, 0x8000})), 0);
    EXPECT_EQ(s.source.roundTrip, 250u);
    EXPECT_TRUE(reports.empty()) << "no entries were asked for";
}

// The whole compound is checked before any of it is applied: a spoofed
// BYE, an SR or a report block followed by a packet that ends the walk
// changes nothing.
TEST_F(RtcpTest, ACompoundThatEndsTheWalkChangesNothing)
{
    // With BYE entries on, a BYE that was applied would show up in `reports`, so the check for an
    // empty list means something.
    uint32_t on = 1;
    RTCPd_Ioctl(&c, 16, &on);
    s.ntpBase = 0x10000;
    s.timestamp = 8000 * 2;
    uint32_t lsr = RTCPd_NtpMiddle(&s) - 0x4000 - 0x8000;
    // Each case begins with a packet that would change the state if applied at once. In the third,
    // length 6 covers seven of the eight words and one is left over; in the fourth, the last RR
    // claims two blocks but is only two words long.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"BYE, unknown type", words({0x81CB0001, 0x55, 0x80CF0000})},
        {"BYE, length past the end", words({0x81CB0001, 0x55, 0x80C90005, 0x55})},
        {"SR, trailing bytes", words({0x80C80006, 0x55, 0x11112222, 0x33334444, 0, 0, 0, 0x80})},
        {"report block, RR short of its blocks",
         words({0x81C90007, 0x55, 0x0A0B0C0D, 0, 0, 0, lsr, 0x8000, 0x82C90001, 0x55})},
        {"BYE among six entries", words({0x81CB0001, 0x55, 0x81CB0001, 0x66, 0x81CB0001, 0x66, 0x81CB0001, 0x66,
                                         0x81CB0001, 0x66, 0x81CB0001, 0x66})},
    };
    for (const Case &k : cases) {
        validSource(0x55);
        // 7 differs from the 250 ms the report block would give, so applying it early would be
        // seen.
        s.source.roundTrip = 7;
        uint32_t average = c.averageSize, received = c.reportsReceived;
        reports.clear();
        EXPECT_EQ(receive(k.bytes), -1) << k.name;
        EXPECT_TRUE(s.source.valid) << k.name;
        EXPECT_EQ(s.source.lsr, 0u) << k.name;
        EXPECT_EQ(s.source.roundTrip, 7u) << k.name;
        EXPECT_EQ(c.averageSize, average) << k.name;
        EXPECT_EQ(c.reportsReceived, received) << k.name;
        EXPECT_TRUE(reports.empty()) << k.name;
    }
    // The same BYE alone still removes the source.
    EXPECT_EQ(receive(words({0x81CB0001, 0x55})), 0);
    EXPECT_FALSE(s.source.valid);
}

// Report contexts the admin facility has not released yet are bounded per
// channel: one channel whose reports pile up leaves the others theirs.
TEST_F(RtcpTest, ReportContextsAreBoundedPerChannel)
{
    RtcpPools shared{};
    ASSERT_EQ(RTCPd_StaticInit(&shared, 2), 0);
    // Unlike the fixture's callback, this one keeps its contexts, as a slow receiver of reports
    // would.
    struct Held {
        std::vector<RtcpReportContext *> contexts;
        static void keep(void *self, RtcpReportContext *x, uint16_t)
        {
            static_cast<Held *>(self)->contexts.push_back(x);
        }
    } heldA, heldB;
    RTCPControl a, b;
    RTCPd_Init(&a, &heldA);
    RTCPd_Init(&b, &heldB);
    RTCPControl *controls[] = {&a, &b};
    for (RTCPControl *k : controls) {
        k->pools = &shared;
        k->report = Held::keep;
        uint32_t on = 1;
        RTCPd_Ioctl(k, 14, &on);
    }
    auto rr = [](RTCPControl *k) {
        NetBuffer *nb = nullptr;
        EXPECT_EQ(NET_Alloc(&nb, 1500), 0);
        auto bytes = words({0x80C90001, 0x55});
        memcpy(nb->data, bytes.data(), bytes.size());
        NET_SetPayloadLength(nb, uint32_t(bytes.size()));
        return RTCPd_Recv(k, nb);
    };
    // Twice the channel's share: the compounds beyond it are still accepted with 0, but they
    // produce no report.
    for (int i = 0; i < 2 * RTCP_CONTEXTS_PER_RESOURCE; i++)
        EXPECT_EQ(rr(&a), 0);
    EXPECT_EQ(heldA.contexts.size(), size_t(RTCP_CONTEXTS_PER_RESOURCE));
    EXPECT_EQ(rr(&b), 0);
    EXPECT_EQ(heldB.contexts.size(), 1u) << "the other channel still reports";
    RTCPd_ReleaseReport(heldA.contexts.back());
    heldA.contexts.pop_back();
    EXPECT_EQ(rr(&a), 0);
    EXPECT_EQ(heldA.contexts.size(), size_t(RTCP_CONTEXTS_PER_RESOURCE)) << "a released one is taken again";
    // Everything held goes back, and the shared pool must then be whole again, with the shares of
    // both channels.
    for (Held *h : {&heldA, &heldB})
        for (RtcpReportContext *x : h->contexts)
            RTCPd_ReleaseReport(x);
    EXPECT_EQ(llist_GetNodeCount(shared.contexts), uint32_t(2 * RTCP_CONTEXTS_PER_RESOURCE));
}

TEST_F(RtcpTest, CompoundWalkChecksEveryLength)
{
    for (uint32_t code = 13; code <= 17; code++) {
        uint32_t on = 1;
        RTCPd_Ioctl(&c, code, &on);
    }
    // The two accepted compounds have two packets and give three entries, one more than their
    // packets; by the same count, five RRs make six and are refused. The nine-byte case is spelled
    // out because words() can only make multiples of four.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int result;
        size_t entries;
    } cases[] = {
        {"RR and SDES", words({0x80C90001, 0x55, 0x81CA0002, 0x55, 0x01000000}), 0, 3},
        {"length past the end", words({0x80C90005, 0x55}), -1, 0},
        {"RC blocks past the length", words({0x81C90001, 0x55}), -1, 0},
        {"SR shorter than its sender information", words({0x80C80002, 0x55, 0}), -1, 0},
        {"unknown type", words({0x80C90001, 0x55, 0x80CF0000}), -1, 0},
        {"trailing bytes", std::vector<uint8_t>{0x80, 0xC9, 0, 1, 0, 0, 0, 0x55, 0x80}, -1, 0},
        {"six entries", words({0x80C90001, 0x55, 0x80C90001, 0x55, 0x80C90001, 0x55, 0x80C90001, 0x55,
                               0x80C90001, 0x55}),
         -1, 0},
        {"APP and BYE", words({0x80CC0002, 0x55, 0x41424344, 0x81CB0001, 0x99}), 0, 3},
    };
    for (const Case &k : cases) {
        reports.clear();
        EXPECT_EQ(receive(k.bytes), k.result) << k.name;
        // A refused compound makes no report at all, which counts as 0 entries here.
        EXPECT_EQ(reports.empty() ? 0 : reports[0].entries.size(), k.entries) << k.name;
    }
}

} // namespace
