// The RTP stream: packets built from the DSP's frames and sent to a peer
// socket on 127.0.0.1 (sizes, timestamps, sequence numbers, silence modes
// and the marker), and received packets judged as RFC 3550 A.1 does
// (probation, a jump of 3000, a restart, misordering within 50, the wrap),
// cut into frames and counted.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "jbd.h"
#include "llist.h"
#include "rtpd.h"
#include "srtp_fixture.h"
#include "vbtest_support.h"

// The allocator is wrapped so that a test can refuse the UDP layer's
// datagram buffers (the only allocations of their size) for a while.
namespace {
std::atomic<bool> g_refuseDatagrams{false};
bool refused(size_t n)
{
    return n == sizeof(NetBuffer) && g_refuseDatagrams.load();
}
} // namespace

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__wrap_malloc(size_t n)
{
    return refused(n) ? nullptr : __real_malloc(n);
}
void *__wrap_calloc(size_t n, size_t m)
{
    return refused(n * m) ? nullptr : __real_calloc(n, m);
}
}

namespace {

struct Received {
    std::vector<uint8_t> bytes;
    uint16_t seq() const { return rtpu_rd16(bytes.data() + 2); }
    uint32_t ts() const { return rtpu_rd32(bytes.data() + 4); }
    bool marker() const { return bytes[1] & 0x80; }
    uint8_t pt() const { return bytes[1] & 0x7F; }
    size_t payload() const { return bytes.size() - 12; }
};

class RtpStreamTest : public ::testing::Test {
protected:
    static constexpr uint32_t kDescriptors = 200;
    LList *descriptors = nullptr;
    RTPStream s;
    RtpOutboundCells out{};
    int peer = -1;
    uint16_t peerPort = 0;
    std::vector<std::pair<uint32_t, uint32_t>> events;

    static void post(void *self, uint32_t code, uint32_t value, int)
    {
        static_cast<RtpStreamTest *>(self)->events.push_back({code, value});
    }

    void SetUp() override
    {
        LIST_Init();
        descriptors = llist_newFreeList(kDescriptors, 0, 36);
        RTPd_Init(&s, this);
        s.descriptors = descriptors;
        s.out = &out;
        s.outMode = 2;
        s.post = post;
        peer = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(peer, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t l = sizeof a;
        getsockname(peer, reinterpret_cast<sockaddr *>(&a), &l);
        peerPort = ntohs(a.sin_port);
    }
    void TearDown() override
    {
        RTPd_Sockets(&s, 0, nullptr, nullptr);
        close(peer);
        EXPECT_EQ(llist_GetNodeCount(descriptors), kDescriptors);
    }

    void profile(uint32_t codec, uint16_t ms, uint8_t silence, uint8_t eventMode = 3, uint8_t eventPt = 101)
    {
        RtpStreamProfile p = {};
        p.codec = codec;
        p.frameMs = ms;
        p.framesPerPacket = 1;
        p.silenceMode = silence;
        p.eventMode = eventMode;
        p.eventPayloadType = eventPt;
        ASSERT_EQ(RTPd_Profile(&s, &p), 0);
    }
    void connect(int mode = 1)
    {
        IPSockAddr local = {}, remote = {};
        local.family = remote.family = 2;
        local.ipv4 = remote.ipv4 = INADDR_LOOPBACK;
        local.port = 0;
        remote.port = peerPort;
        ASSERT_EQ(RTPd_Sockets(&s, mode, &local, &remote), 0);
        RTPd_BufPrep(&s);
    }
    // One 10-ms period: the DSP writes a frame of `kind` and the stream
    // accounts for it.
    void period(int32_t kind, uint8_t fill = 0x11)
    {
        if (out.payload)
            memset(out.payload, fill, 80);
        out.control[0] = uint32_t(kind);
        out.control[1] = 80;
        RTPd_Send(&s);
        RTPd_BufPrep(&s);
    }
    // The packets the peer has, waiting at most 200 ms for the first.
    std::vector<Received> drain(int firstWaitMs = 200)
    {
        std::vector<Received> v;
        for (int wait = firstWaitMs;; wait = 0) {
            pollfd p = {peer, POLLIN, 0};
            if (poll(&p, 1, wait) <= 0)
                break;
            uint8_t b[1600];
            ssize_t n = recv(peer, b, sizeof b, 0);
            if (n <= 0)
                break;
            v.push_back({std::vector<uint8_t>(b, b + n)});
        }
        return v;
    }

    NetBuffer *packet(uint16_t seq, uint32_t ts, uint32_t ssrc, uint8_t pt, size_t payload,
                      const std::vector<uint8_t> &head = {}, bool marker = false)
    {
        NetBuffer *b = nullptr;
        EXPECT_EQ(NET_Alloc(&b, 1500), 0);
        uint8_t *p = b->data;
        memset(p, 0x55, 12 + payload);
        p[0] = 0x80;
        p[1] = uint8_t(pt | (marker ? 0x80 : 0));
        rtpu_wr16(p + 2, seq);
        rtpu_wr32(p + 4, ts);
        rtpu_wr32(p + 8, ssrc);
        if (!head.empty())
            memcpy(p + 12, head.data(), head.size());
        NET_SetPayloadLength(b, uint32_t(12 + payload));
        return b;
    }
    // Receives a packet; the frames' {kind, length}; the packet is freed.
    int receive(NetBuffer *b, std::vector<std::pair<int32_t, int32_t>> *frames = nullptr)
    {
        ListNode *chain = nullptr;
        int rc = RTPd_Recv(&s, b, &chain);
        if (rc == 0) {
            EXPECT_EQ(chain, nullptr);
        }
        for (ListNode *n = chain; n;) {
            auto *d = static_cast<RTPFrameDescriptor *>(n->data);
            if (frames)
                frames->push_back({d->kind, d->length});
            ListNode *next = n->next;
            llist_PutNode(descriptors, n);
            n = next;
        }
        if (rc != 0)
            NET_Free(b);
        return rc;
    }
};

TEST_F(RtpStreamTest, TwentyMillisecondPacketsEveryOtherPeriod)
{
    profile(0, 20, 237);
    connect();
    for (int i = 0; i < 6; i++)
        period(RTP_FRAME_VOICE, uint8_t(i));
    auto got = drain();
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(got[i].payload(), 160u);
        EXPECT_EQ(got[i].seq(), i) << "the first packet of a connection carries 0";
        EXPECT_EQ(got[i].pt(), 0);
        EXPECT_EQ(got[i].bytes[12], uint8_t(2 * i));
        EXPECT_EQ(got[i].bytes[12 + 80], uint8_t(2 * i + 1));
    }
    EXPECT_EQ(got[1].ts() - got[0].ts(), 160u);
    EXPECT_EQ(s.timestamp, 480u);
    EXPECT_EQ(s.packetsSent, 3u);
    EXPECT_EQ(s.octetsSent, 480u);
    // A second address request of the same family keeps the running number.
    connect();
    period(RTP_FRAME_VOICE);
    period(RTP_FRAME_VOICE);
    got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].seq(), 3);
}

// A packet for which no network buffer can be had is lost before it leaves:
// its sequence number is used up, as a loss on the path would use it, but
// the sender's counts (and so its RTCP sender report) leave it out.
TEST_F(RtpStreamTest, APacketWithoutABufferIsNotCounted)
{
    profile(0, 20, 237);
    connect();
    period(RTP_FRAME_VOICE);
    period(RTP_FRAME_VOICE);
    uint16_t seqBefore = s.seq;
    g_refuseDatagrams = true;
    period(RTP_FRAME_VOICE);
    period(RTP_FRAME_VOICE);
    g_refuseDatagrams = false;
    period(RTP_FRAME_VOICE);
    period(RTP_FRAME_VOICE);
    auto got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(uint16_t(got[1].seq() - got[0].seq()), 2) << "the lost packet's number is skipped";
    EXPECT_EQ(uint16_t(s.seq - seqBefore), 2);
    EXPECT_EQ(s.packetsSent, 2u);
    EXPECT_EQ(s.packetsSinceReport, 2u);
    EXPECT_EQ(s.octetsSent, 320u);
    EXPECT_EQ(s.octetsSinceReport, 320u);
}

TEST_F(RtpStreamTest, SilenceModes)
{
    struct Case {
        uint8_t mode;
        size_t packets;     // sent for 2 silent then 1 voiced packet
        bool marker;        // on the voiced one
        uint8_t silentByte; // of a sent silent packet
    } cases[] = {{236, 1, true, 0}, {0, 3, true, 0x11}, {237, 3, false, 0x7E}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.mode));
        RTPd_Sockets(&s, 0, nullptr, nullptr);
        drain(0);
        profile(0, 20, c.mode);
        connect();
        for (int i = 0; i < 4; i++)
            period(RTP_FRAME_SILENCE);
        period(RTP_FRAME_VOICE);
        period(RTP_FRAME_VOICE);
        auto got = drain();
        ASSERT_EQ(got.size(), c.packets);
        EXPECT_EQ(got.back().marker(), c.marker);
        if (c.packets > 1) {
            EXPECT_EQ(got[0].bytes[12], c.silentByte);
        }
        EXPECT_FALSE(got[0].marker() && c.packets > 1);
    }
}

TEST_F(RtpStreamTest, TelephoneEventModes)
{
    // Mode 3: the tone travels in band as voice; mode 0: the packet built
    // so far is sent as it stands, then a one-byte packet of type 100.
    profile(0, 20, 237, 3);
    connect();
    period(RTP_FRAME_VOICE);
    period(RTP_FRAME_EVENT);
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload(), 160u);
    EXPECT_EQ(got[0].pt(), 0);

    RTPd_Sockets(&s, 0, nullptr, nullptr);
    profile(0, 20, 237, 0);
    connect();
    std::string said = vbtest::CaptureStderr([&] {
        period(RTP_FRAME_VOICE);
        period(RTP_FRAME_EVENT);
    });
    EXPECT_NE(said.find("Quendrix not supported"), std::string::npos) << said;
    got = drain();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].pt(), 0);
    EXPECT_EQ(got[0].payload(), 80u);
    EXPECT_EQ(got[1].pt(), 100);
    EXPECT_EQ(got[1].payload(), 1u);
    EXPECT_EQ(got[1].seq(), uint16_t(got[0].seq() + 1));
}

TEST_F(RtpStreamTest, SourceValidationAsRfc3550A1)
{
    profile(0, 20, 237);
    struct Step {
        uint16_t seq;
        int result;
    };
    struct Case {
        const char *name;
        uint16_t start;
        std::vector<Step> steps;
        uint32_t seqErrors;
        uint32_t cycles;
    } cases[] = {
        // The errors of the probation are cleared when the source starts.
        {"probation", 100, {{100, 0}, {101, 2}, {102, 1}}, 0, 0},
        {"out of order in probation", 100, {{100, 0}, {105, 0}, {106, 2}}, 0, 0},
        {"jump of 3000 then restart", 10, {{10, 0}, {11, 2}, {3011, 0}, {3012, 2}, {3013, 1}}, 1, 0},
        {"jump of 2999 accepted", 10, {{10, 0}, {11, 2}, {3010, 1}}, 0, 0},
        {"misordered by 49, not 50", 1000, {{1000, 0}, {1001, 2}, {1002, 1}, {953, 1}, {952, 0}}, 1, 0},
        {"wrap", 65534, {{65534, 0}, {65535, 2}, {0, 1}, {1, 1}}, 0, 65536},
    };
    uint32_t ssrc = 0x1000;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ssrc++;
        for (const Step &st : c.steps)
            EXPECT_EQ(receive(packet(st.seq, st.seq * 160u, ssrc, 0, 160)), st.result) << "seq " << st.seq;
        EXPECT_EQ(s.source.seqErrors, c.seqErrors);
        EXPECT_EQ(s.source.cycles, c.cycles);
        RTPd_SourceDel(&s, ssrc);
    }
}

// Comfort noise longer than a frame is still one frame of 80: a second
// would be read past the packet's bytes.
TEST_F(RtpStreamTest, ComfortNoiseIsOneFrameWhateverItsLength)
{
    profile(0, 20, 237, 3, 101);
    std::vector<std::pair<int32_t, int32_t>> frames;
    receive(packet(1, 0, 7, 0, 160));
    EXPECT_GT(receive(packet(2, 160, 7, 13, 200), &frames), 0);
    EXPECT_EQ(frames, (std::vector<std::pair<int32_t, int32_t>>{{7, 80}}));
}

TEST_F(RtpStreamTest, PayloadsCutIntoFrames)
{
    profile(0, 20, 237, 3, 101);
    std::vector<std::pair<int32_t, int32_t>> frames;
    receive(packet(1, 0, 7, 0, 160));
    EXPECT_EQ(receive(packet(2, 160, 7, 0, 150), &frames), 2);
    EXPECT_EQ(frames, (std::vector<std::pair<int32_t, int32_t>>{{3, 80}, {3, 70}}));
    frames.clear();
    EXPECT_EQ(receive(packet(3, 320, 7, 13, 1), &frames), 1);
    EXPECT_EQ(frames, (std::vector<std::pair<int32_t, int32_t>>{{7, 80}}));
    uint32_t octets = s.source.octets;
    EXPECT_EQ(receive(packet(4, 480, 7, 9, 160)), 0) << "payload type 9 is not carried";
    EXPECT_EQ(s.source.octets, octets) << "and counted nowhere";
    // A telephone event whose end advances by 160 yields two frames.
    frames.clear();
    EXPECT_EQ(receive(packet(4, 640, 7, 101, 4, {5, 10, 0, 160})), 1);
    EXPECT_EQ(receive(packet(5, 640, 7, 101, 4, {5, 10, 0x01, 0x40}), &frames), 1);
    EXPECT_EQ(frames, (std::vector<std::pair<int32_t, int32_t>>{{4, 80}, {5, 80}}));
}

TEST_F(RtpStreamTest, MalformedPacketsAreRefused)
{
    profile(0, 20, 237, 3, 101);
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"11 octets", std::vector<uint8_t>{0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
        {"version 1", std::vector<uint8_t>{0x40, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 1, 2}},
        {"CSRCs past the end", std::vector<uint8_t>{0x8F, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 1, 2, 3, 4}},
        {"extension past the end", std::vector<uint8_t>{0x90, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 0xBE, 0xDE, 0, 9, 1}},
        {"header only", std::vector<uint8_t>{0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7}},
        {"short event", std::vector<uint8_t>{0x80, 101, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 5, 10, 0}},
        {"padding count 0", std::vector<uint8_t>{0xA0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 1, 2, 0}},
        {"padding past the payload", std::vector<uint8_t>{0xA0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 1, 2, 4}},
        {"padding only", std::vector<uint8_t>{0xA0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 1, 2, 3}},
    };
    for (const Case &c : cases) {
        NetBuffer *b = nullptr;
        ASSERT_EQ(NET_Alloc(&b, 1500), 0);
        memcpy(b->data, c.bytes.data(), c.bytes.size());
        NET_SetPayloadLength(b, uint32_t(c.bytes.size()));
        EXPECT_EQ(receive(b), 0) << c.name;
    }
    EXPECT_EQ(s.source.received, 0u) << "none reached the source check";
    EXPECT_EQ(s.source.seqErrors, 0u);
    EXPECT_EQ(s.source.probation, 0u);
    // An event at the very end of the buffer has no room for its timestamp.
    NetBuffer *b = nullptr;
    ASSERT_EQ(NET_Alloc(&b, 1500), 0);
    NET_SetHeaderOffset(b, NET_DATA_SIZE - 20);
    uint8_t ev[16] = {0x80, 101, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7, 5, 10, 0, 80};
    memcpy(b->data + NET_DATA_SIZE - 20, ev, sizeof ev);
    NET_SetPayloadLength(b, sizeof ev);
    EXPECT_EQ(receive(b), 0);
}

// Padding (RFC 3550 5.1, the P bit and the count in the last octet) is
// not played: a 160-byte payload ending in 10 octets of padding is 150.
TEST_F(RtpStreamTest, PaddingIsNotPayload)
{
    profile(0, 20, 237, 3, 101);
    receive(packet(1, 0, 7, 0, 160));
    NetBuffer *b = packet(2, 160, 7, 0, 160);
    b->data[0] |= 0x20;
    b->data[12 + 159] = 10;
    std::vector<std::pair<int32_t, int32_t>> frames;
    uint32_t octets = s.source.octets;
    EXPECT_EQ(receive(b, &frames), 2);
    EXPECT_EQ(frames, (std::vector<std::pair<int32_t, int32_t>>{{3, 80}, {3, 70}}));
    EXPECT_EQ(s.source.octets, octets + 160) << "the octets of the packet still count";
}

// A packet of another SSRC (one spoofed datagram) leaves the live source
// alone; a new source takes over only after its own probation (RFC 3550
// A.1 keeps a candidate apart).
TEST_F(RtpStreamTest, AForeignPacketLeavesTheLiveSourceAlone)
{
    profile(0, 20, 237);
    for (uint16_t q = 10; q <= 20; q++)
        receive(packet(q, q * 160u, 9, 0, 160));
    RtpSource before = s.source;
    EXPECT_EQ(receive(packet(5000, 0, 0x666, 0, 160)), 0);
    EXPECT_EQ(receive(packet(21, 21 * 160u, 9, 0, 160)), 1) << "the live source goes on";
    EXPECT_EQ(s.source.base_seq, before.base_seq);
    EXPECT_EQ(s.source.received, before.received + 1);
    EXPECT_EQ(lostTotal(&s.source, 0) & 0xFFFFFF, 0u);
    // A real change of source: two in sequence, the second restarts.
    EXPECT_EQ(receive(packet(300, 0, 0x777, 0, 160)), 0);
    EXPECT_EQ(receive(packet(22, 22 * 160u, 9, 0, 160)), 1);
    EXPECT_EQ(receive(packet(301, 160, 0x777, 0, 160)), 2);
    EXPECT_EQ(s.source.ssrc, 0x777u);
    EXPECT_EQ(receive(packet(302, 320, 0x777, 0, 160)), 1);
    EXPECT_EQ(receive(packet(23, 23 * 160u, 9, 0, 160)), 0) << "the old source is foreign now";
}

// A packet refused after its header was read changes neither the counts of
// the source nor the telephone-event state the next packet is cut by.
TEST_F(RtpStreamTest, RefusedPacketsLeaveCountsAndEventState)
{
    profile(0, 20, 237, 3, 101);
    receive(packet(10, 0, 7, 0, 160));
    receive(packet(11, 160, 7, 0, 160));
    EXPECT_EQ(receive(packet(5000, 0, 7, 0, 160)), 0) << "a jump";
    EXPECT_EQ(receive(packet(12, 320, 7, 0, 160)), 1);
    EXPECT_EQ(lostTotal(&s.source, 0) & 0xFFFFFF, 0u) << "11 to 12 expected and received";
    // An event, a refused packet, and the event again 320 on: 4 frames.
    EXPECT_EQ(receive(packet(13, 480, 7, 101, 4, {5, 10, 0, 160})), 1);
    EXPECT_EQ(receive(packet(14, 99999, 7, 9, 160)), 0) << "payload type 9";
    std::vector<std::pair<int32_t, int32_t>> frames;
    EXPECT_EQ(receive(packet(14, 480, 7, 101, 4, {5, 10, 0x01, 0xE0}), &frames), 1);
    EXPECT_EQ(frames.size(), 4u);
    // A packet SRTP refuses adds nothing to the octets.
    srtp_test::Pair pair(srtp_test::direction(1, {srtp_test::KeySpec{}}));
    s.rxSrtp = pair.rx;
    uint32_t octets = s.source.octets;
    NetBuffer *forged = packet(15, 640, 7, 0, 170);
    EXPECT_EQ(receive(forged), 0);
    EXPECT_EQ(s.source.octets, octets);
    std::vector<uint8_t> good = srtp_test::protect(pair.tx, srtp_test::rtp(15, 7, 160, 640));
    NetBuffer *b = nullptr;
    ASSERT_EQ(NET_Alloc(&b, 1500), 0);
    memcpy(b->data, good.data(), good.size());
    NET_SetPayloadLength(b, uint32_t(good.size()));
    EXPECT_EQ(receive(b), 1);
    EXPECT_EQ(s.source.octets, octets + 170) << "its payload and the tag";
    s.rxSrtp = nullptr;
}

// The interarrival jitter of RFC 3550 A.8 (kept x 16): a source's first
// accepted packet only sets the transit time, every later one adds
// (|D| - J) / 16. Arrival is the stream's own clock in timestamp units.
TEST_F(RtpStreamTest, InterarrivalJitterFollowsRfc3550)
{
    profile(0, 20, 237);
    struct Case {
        const char *name;
        uint32_t ssrc, firstTs, clock;
        std::vector<int32_t> lateness; // arrival delay of each packet, in samples
        bool takesOver = false;        // a new SSRC while the last case's source plays
    } cases[] = {
        {"a perfect stream", 0x21, 0x9abcdef0u, 1000, std::vector<int32_t>(40, 0)},
        {"a perfect stream, arrival behind the timestamps", 0x22, 5000, 0xfff00000u, std::vector<int32_t>(40, 0)},
        {"alternating by 80", 0x23, 123456, 777, {0, 0, 80, 0, 80, 0, 80, 0, 80, 0, 80, 0}},
        {"one late packet", 0x24, 0x7fffff00u, 42, {0, 0, 0, 0, 320, 0, 0, 0, 0, 0}},
        {"a new source taking over", 0x25, 0x40000000u, 9, std::vector<int32_t>(20, 0), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.takesOver)
            RTPd_SourceDel(&s, s.source.ssrc);
        uint32_t jitter = c.takesOver ? s.source.jitter : 0, prior = 0;
        bool first = true;
        for (size_t i = 0; i < c.lateness.size(); i++) {
            uint32_t ts = c.firstTs + 160u * uint32_t(i);
            s.timestamp = c.clock + 160u * uint32_t(i) + uint32_t(c.lateness[i]);
            int rc = receive(packet(uint16_t(500 + i), ts, c.ssrc, 0, 160));
            if (rc == 0)
                continue; // the probation
            uint32_t transit = s.timestamp - ts;
            if (first) {
                first = false;
            } else {
                int32_t d = int32_t(transit - prior);
                jitter += uint32_t(d < 0 ? -d : d) - ((jitter + 8) >> 4);
            }
            prior = transit;
            ASSERT_EQ(s.source.jitter, jitter) << "packet " << i;
        }
        uint8_t stats[106] = {};
        ASSERT_EQ(RTPd_Statistics(&s, stats), 0);
        uint32_t reported = 0;
        memcpy(&reported, stats + 22, 4);
        EXPECT_EQ(reported, jitter >> 4);
        EXPECT_LT(reported, 100u) << "in samples; a perfect stream reports 0";
    }
}

// The key-lifetime warning (event 28) comes when the packets the keys have
// left would last less than the threshold (1 s here) at the stream's own
// packet rate: with 200 packets, at packet 101 of 10-ms packets, 151 of
// 20-ms ones and 168 of 30-ms ones.
TEST_F(RtpStreamTest, KeyLifetimeWarningAtTheStreamsPacketRate)
{
    struct Case {
        uint16_t ms;
        uint32_t warnedAt;
    } cases[] = {{10, 101}, {20, 151}, {30, 168}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ms << " ms");
        srtp_test::KeySpec k;
        k.lifetime = 200;
        srtp_test::Pair pair(srtp_test::direction(1, {k}));
        profile(0, c.ms, 237);
        connect();
        s.txSrtp = pair.tx;
        uint32_t warnedAt = 0;
        for (int i = 0; i < 200 * c.ms / 10 && !warnedAt; i++) {
            period(RTP_FRAME_VOICE);
            if (pair.events.count(SRTP_EV_LIFETIME))
                warnedAt = s.packetsSent;
        }
        EXPECT_EQ(warnedAt, c.warnedAt);
        EXPECT_EQ(pair.events.count(SRTP_EV_LIFETIME), 1u);
        s.txSrtp = nullptr;
        drain(0);
        RTPd_Sockets(&s, 0, nullptr, nullptr);
    }
}

// An RFC 4733 digit from an ordinary 20-ms sender, between its audio: the
// event's first packet, its updates every 20 ms and the three copies of
// its end reach the jitter buffer (reordering on, as in service) in order;
// updates that add no new time are no reordering, and the end bit reaches
// the event's frames. Played as they come (two periods a packet) and all
// queued at once.
TEST_F(RtpStreamTest, ADigitFromATwentyMillisecondSenderIsNoReordering)
{
    profile(0, 20, 237, 3, 101);
    for (bool playing : {true, false}) {
        SCOPED_TRACE(playing ? "played as it comes" : "queued");
        JBNode *pool = JBd_StaticInit(1);
        ASSERT_NE(pool, nullptr);
        JitterBuffer jb;
        RtpInboundCells cells{};
        JBd_Init(&jb, this, pool);
        jb.descriptors = descriptors;
        jb.out = &cells;
        jb.post = post;
        JBd_Allocate(&jb, 1);
        uint8_t prof[12] = {};
        prof[1] = 1; // reordering on
        uint32_t lost = JB_LOST_SILENCE, depth = 4, on = 1;
        memcpy(prof + 4, &lost, 4);
        memcpy(prof + 8, &depth, 4);
        ASSERT_EQ(JBd_Ioctl(&jb, 0x10001, prof), 0);
        ASSERT_EQ(JBd_Ioctl(&jb, JB_EV_REORDER, &on), 0);
        s.jb = &jb;
        events.clear();
        RTPd_SourceDel(&s, s.source.ssrc);
        bool endHeard = false;
        auto deliver = [&](NetBuffer *b) {
            ListNode *chain = nullptr;
            if (RTPd_Recv(&s, b, &chain) != 0)
                JBd_Enqueue(&jb, JBd_NewJBList(&jb, b, chain));
            for (int i = 0; playing && i < 2; i++) {
                JBd_Dequeue(&jb);
                if ((cells.control[0] == uint32_t(RTP_FRAME_EVENT) || cells.control[0] == uint32_t(RTP_FRAME_EVENT_MORE)) &&
                    cells.payload && (cells.payload[1] & 0x80))
                    endHeard = true;
            }
        };
        uint16_t seq = 1;
        uint32_t ts = 16000;
        for (int k = 0; k < 10; k++, seq++, ts += 160)
            deliver(packet(seq, ts, 0x4733, 0, 160));
        const uint32_t start = ts;
        for (uint32_t d = 160; d <= 800; d += 160, seq++)
            deliver(packet(seq, start, 0x4733, 101, 4, {5, 10, uint8_t(d >> 8), uint8_t(d)}, d == 160));
        for (int copy = 0; copy < 3; copy++, seq++)
            deliver(packet(seq, start, 0x4733, 101, 4, {5, 0x8A, 0x03, 0x20}));
        for (int k = 0; k < 5; k++, seq++)
            deliver(packet(seq, start + 800 + 160u * uint32_t(k), 0x4733, 0, 160));
        for (const JBNode *q = jb.head; q; q = q->next) {
            const auto *d = static_cast<const RTPFrameDescriptor *>(q->descriptor->data);
            if ((d->kind == RTP_FRAME_EVENT || d->kind == RTP_FRAME_EVENT_MORE) && (q->payload[1] & 0x80))
                endHeard = true;
        }
        EXPECT_EQ(jb.outOfOrderPackets, 0u);
        EXPECT_EQ(jb.misordered, 0u);
        size_t reorders = 0;
        for (const auto &e : events)
            reorders += e.first == JB_EV_REORDER;
        EXPECT_EQ(reorders, 0u) << "no reordering event for the host";
        EXPECT_TRUE(endHeard) << "the end of the event reached its frames";
        s.jb = nullptr;
        JBd_Flush(&jb);
        EXPECT_EQ(jb.freeCount, uint32_t(JB_NODES_PER_BUFFER));
        free(pool);
    }
}

TEST_F(RtpStreamTest, LossAndByeOfTheSource)
{
    profile(0, 20, 237);
    receive(packet(10, 0, 9, 0, 160));
    receive(packet(11, 160, 9, 0, 160));
    receive(packet(14, 640, 9, 0, 160)); // 12 and 13 lost
    uint32_t l = lostTotal(&s.source, 1);
    EXPECT_EQ(l & 0xFFFFFF, 2u) << "11 to 14 expected, 11 and 14 received";
    EXPECT_EQ(l >> 24, 2u * 256 / 4);
    EXPECT_EQ(lostTotal(&s.source, 1) >> 24, 0u) << "no interval since";
    RTPd_SourceDel(&s, 8);
    EXPECT_TRUE(s.source.valid) << "another SSRC";
    RTPd_SourceDel(&s, 9);
    EXPECT_FALSE(s.source.valid);
}

TEST_F(RtpStreamTest, NotificationsOfPayloadTypeAndAcceptance)
{
    profile(0, 20, 237);
    uint32_t on = 1;
    ASSERT_EQ(RTPd_Ioctl(&s, 18, &on), 0);
    ASSERT_EQ(RTPd_Ioctl(&s, 20, &on), 0);
    uint32_t bad = 5;
    EXPECT_EQ(RTPd_Ioctl(&s, 18, &bad), -1);
    receive(packet(1, 0, 9, 0, 160));
    receive(packet(2, 160, 9, 0, 160));
    receive(packet(3, 320, 9, 8, 160));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].first, 20u);
    EXPECT_EQ(events[1], (std::pair<uint32_t, uint32_t>{18, 8}));
    EXPECT_EQ(events[2].first, 20u);
}

// The DSP writes each 10-ms frame (80 bytes) straight at the published
// payload address; whatever the codec's frame size, the packet is sent
// before a frame would run past the end of its buffer.
TEST_F(RtpStreamTest, EveryPublishedPayloadHasRoomForAFrame)
{
    // Without silence suppression a silent frame of G.723.1 (payload type
    // 4) or of codec 6 (96) adds 4 or 10 bytes, a voiced one 80: the
    // packet's length is then no multiple of 80 when the last frame comes.
    for (uint32_t codec : {0u, 5u, 4u, 6u, 22u}) {
        profile(codec, 30, 0);
        connect();
        for (int i = 0; i < 200; i++) {
            if (out.payload) {
                ASSERT_GE(out.payload, s.sendArea + 12);
                ASSERT_LE(out.payload + 80, s.sendArea + NET_DATA_SIZE) << "codec " << codec << " frame " << i;
            }
            period(i % 32 < 17 ? RTP_FRAME_VOICE : RTP_FRAME_SILENCE);
        }
        drain(0);
        RTPd_Sockets(&s, 0, nullptr, nullptr);
    }
}

// A change of the peer's payload type is one event 18, however many
// packets follow in the new type; telephone events (here 101) and comfort
// noise (13, 19) between them are no change.
TEST_F(RtpStreamTest, APayloadTypeChangeIsOneEvent)
{
    profile(0, 20, 237, 3, 101);
    uint32_t on = 1;
    ASSERT_EQ(RTPd_Ioctl(&s, 18, &on), 0);
    struct Row {
        uint8_t pt;
        size_t payload;
        std::vector<uint8_t> head;
    } rows[] = {
        {0, 160, {}}, {0, 160, {}}, {8, 160, {}}, {8, 160, {}}, {8, 160, {}},
        {101, 4, {5, 10, 0, 160}}, {101, 4, {5, 10, 0x01, 0x40}}, {8, 160, {}},
        {13, 1, {}}, {8, 160, {}}, {0, 160, {}}, {0, 160, {}},
    };
    uint16_t seq = 1;
    for (const Row &r : rows) {
        EXPECT_NE(receive(packet(seq, uint32_t(seq) * 160, 9, r.pt, r.payload, r.head)), -1);
        seq++;
    }
    std::vector<std::pair<uint32_t, uint32_t>> expected = {{18, 8}, {18, 0}};
    EXPECT_EQ(events, expected);
}

} // namespace
