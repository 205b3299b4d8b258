// The RTP resource on a started board: two channels joined over 127.0.0.1
// with SRTP both ways carry the DSP's frames in order into the other's
// jitter buffer; a foreign sender is ignored; the buffer running empty
// sends event 12 in that period; and the request entry's refusals.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "fwutil.h"
#include "oss.h"
#include "rtpr.h"
#include "vbtest_support.h"
#include "virtboard.h"

namespace {

// Module 5 with four channels, so the indexes 2 and 3 used below exist. A failed start ends only
// this helper: an ASSERT inside a void function does not return from its caller.
void start_board()
{
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    p.channels = 4;
    VirtBoardStart(&p);
    ASSERT_EQ(p.status, 0u);
}

// Binding to port 0 lets the kernel pick the port, which getsockname then reads back. The socket
// is closed before the return so that the channel can bind the same number itself.
uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
}

// Address and port stay in host byte order here, unlike in a sockaddr_in, so neither htonl nor
// htons is applied.
IPSockAddr loop(uint16_t port)
{
    IPSockAddr a;
    memset(&a, 0, sizeof a);
    a.family = AF_INET;
    a.ipv4 = INADDR_LOOPBACK;
    a.port = port;
    return a;
}

// Both directions of both channels get this one set, so what either side protects the other can
// verify. The lengths are in bits: 128 for the 16 key bytes, 112 for the 14 salt bytes.
void keys(SrtpKeySet &k)
{
    static const uint8_t key[16] = {0xe1, 0xf9, 0x7a, 0x0d, 0x3e, 0x01, 0x8b, 0xe0,
                                    0xd6, 0x4f, 0xa3, 0x2c, 0x06, 0xde, 0x41, 0x39};
    static const uint8_t salt[14] = {0x0e, 0xc6, 0x75, 0xad, 0x49, 0x8a, 0xfe, 0xeb, 0xb6, 0x96, 0x0b, 0x3a, 0xab, 0xe6};
    memset(&k, 0, sizeof k);
    k.numKeys = 1;
    k.mode = 1;
    k.keys[0].lifetimeHigh = 1;
    k.keys[0].srtcpLifetime = 0x7FFFFFFF;
    k.keys[0].keyLength = 128;
    memcpy(k.keys[0].key, key, 16);
    k.keys[0].saltLength = 112;
    memcpy(k.keys[0].salt, salt, 14);
    k.cryptoSuite = 1;
    k.windowSizeHint = 128;
}

// Profile and keys are in place before the addresses open the sockets. RTCP takes the port after
// the RTP one on each side, which is why callers pass even ports.
void configure(RtpResource *r, uint16_t local, uint16_t remote)
{
    RtpProfileRecord prof = {0, 20, 237, 3, 0, 101, 2, 2, 1};
    ASSERT_EQ(RTPr_Ioctl(r, RTP_REQ_PROFILE, &prof), 0);
    RtpSrtpRecord s;
    keys(s.tx);
    keys(s.rx);
    ASSERT_EQ(RTPr_Ioctl(r, RTP_REQ_SRTP, &s), 0);
    RtpAddrRecord a;
    memset(&a, 0, sizeof a);
    a.direction = 1;
    a.local = loop(local);
    a.remote = loop(remote);
    a.localRtcp = loop(uint16_t(local + 1));
    a.remoteRtcp = loop(uint16_t(remote + 1));
    ASSERT_EQ(RTPr_Ioctl(r, RTP_REQ_ADDRESSES, &a), 0);
}

// The count sits at byte 10 of the record, not on a 4-byte boundary, hence the memcpy. The record
// starts zeroed, so a refused request that writes nothing reads as 0 packets.
uint32_t received(RtpResource *r)
{
    uint8_t st[RTP_STATS_BYTES] = {};
    RTPr_Ioctl(r, RTP_REQ_STATS, st);
    uint32_t v;
    memcpy(&v, st + 10, 4);
    return v;
}

// The bound of 65000 leaves room for the RTCP port one above.
uint16_t even_port()
{
    for (;;) {
        uint16_t p = free_port();
        if (p % 2 == 0 && p < 65000)
            return p;
    }
}

TEST(RtpResource, TwoChannelsOverLoopbackWithSrtp)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        OSS_QueueId events = 0;
        // Messages are 106 bytes, the size of the buffer they are read into below.
        ASSERT_EQ(OSS_CreateQueue("RTEV", 32, 106, 0, &events), 0);
        RTPu_setEventQueue(events);
        RtpResource *a = RTP_GetRes(2), *b = RTP_GetRes(3);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        uint16_t pa = even_port(), pb = even_port();
        configure(a, pa, pb);
        configure(b, pb, pa);
        uint32_t on = 1;
        // Turns on event 12 for the receiver; the play loop below waits for it.
        ASSERT_EQ(RTPr_Ioctl(b, 12, &on), 0);
        RtpBufferInterface *out = RTPr_BufferInterface(a);
        // Each frame is filled with its own index, so the receiver can tell order and loss from a
        // single byte. At 20 ms a packet holds two of these 80-byte frames: frames 0 and 1 make
        // the first packet, 98 and 99 the last.
        for (int i = 0; i < 100; i++) {
            // As the DSP does: the frame goes where the outbound payload
            // cell points, the place in the packet being built.
            ASSERT_NE(out->outPayload, nullptr) << i;
            memset(out->outPayload, i, 80);
            out->outControl[0] = 3;
            out->outControl[1] = 80;
            ASSERT_EQ(RTPr_moveOut(a), 1);
        }
        // 50 packets; the first of a new source is its probation.
        ASSERT_TRUE(vbtest::WaitFor([&] { return received(b) >= 49; }, 5000)) << received(b);
        // A stranger's datagram to the same port is not taken.
        int stranger = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(pb);
        // A well-formed header of version 2, payload type 0 and sequence number 60, just ahead of
        // the 0 to 49 already sent, with 160 bytes of payload. Its sequence number alone would not
        // make it stale.
        uint8_t junk[172] = {0x80, 0, 0, 60};
        sendto(stranger, junk, sizeof junk, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        close(stranger);
        // A packet that must not arrive gives nothing to wait for, so the receiver gets a fixed
        // time to take it wrongly. The zero authFailures then shows that it was dropped before
        // SRTP had to judge it.
        usleep(50 * 1000);
        EXPECT_EQ(received(b), 49u);
        EXPECT_EQ(b->rxSrtp->srtp.authFailures, 0u);

        RtpBufferInterface *in = RTPr_BufferInterface(b);
        std::vector<int> played;
        bool emptyEvent = false;
        // One pass is one period. The frame is recorded before the queue is read, so an event sent
        // in the period of the last frame finds all 98 in the list: 49 accepted packets of two
        // frames. The limit of 120 ends the loop if the event never comes.
        for (int i = 0; i < 120 && !emptyEvent; i++) {
            RTPr_moveIn(b);
            if (in->inControl[0] == 3 && in->inBuffer)
                played.push_back(in->inBuffer[0]);
            uint8_t m[106];
            int n = 0;
            while (OSS_RecMessageNowait(events, m, sizeof m, &n) == 0) {
                uint32_t code;
                // The event code starts at byte 2 of the message, again unaligned. Byte 6 is
                // expected to be 3, the index b was fetched with.
                memcpy(&code, m + 2, 4);
                if (code == 12) {
                    EXPECT_EQ(m[6], 3);
                    EXPECT_EQ(played.size(), 98u) << "in the period the last frame played";
                    emptyEvent = true;
                }
            }
        }
        // Frames 0 and 1 went with the probation packet, so playing starts at 2.
        std::vector<int> expected;
        for (int i = 2; i < 100; i++)
            expected.push_back(i);
        EXPECT_EQ(played, expected);
        EXPECT_TRUE(emptyEvent);
        // An all-zero record, with direction 0, closes the sockets, as the null RTPr_Socket
        // confirms.
        RtpAddrRecord close = {};
        ASSERT_EQ(RTPr_Ioctl(a, RTP_REQ_ADDRESSES, &close), 0);
        ASSERT_EQ(RTPr_Ioctl(b, RTP_REQ_ADDRESSES, &close), 0);
        EXPECT_EQ(RTPr_Socket(a), nullptr);
        VirtBoardStop(nullptr);
    });
    // The checks above run in the child, so its exit code carries their result here and its stderr
    // explains a failure.
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(RtpResource, RequestRefusals)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        // The count is also the first index out of range: n - 1 gives a resource, n gives null.
        int n = RTP_ResourceCount();
        ASSERT_GT(n, 2);
        EXPECT_NE(RTP_GetRes(n - 1), nullptr);
        EXPECT_EQ(RTP_GetRes(n), nullptr);
        RtpResource *a = RTP_GetRes(2);
        uint32_t word[4] = {1, 0, 0, 0};
        // The argument is a valid pointer, so these are refused for their code; the statistics
        // request after them is a known code refused for its null argument.
        for (uint32_t code : {21u, 0x10005u, 0x10006u, 0x1000Fu, 0x10011u, 0x30000u})
            EXPECT_EQ(RTPr_Ioctl(a, code, word), -1) << code;
        EXPECT_EQ(RTPr_Ioctl(a, RTP_REQ_STATS, nullptr), -1);
        for (uint32_t code : {7u, 9u, 19u})
            EXPECT_EQ(RTPr_Ioctl(a, code, word), 0) << code;
        // Only the local RTP address varies. Ports 1023 and 65535 give -64 with a good family;
        // family 5 gives -65 with a good port, so the two results can't be confused.
        struct Case {
            uint16_t family, port;
            int result;
        } cases[] = {{AF_INET, 1023, -64}, {AF_INET, 65535, -64}, {5, 5000, -65}};
        for (const Case &c : cases) {
            RtpAddrRecord rec;
            memset(&rec, 0, sizeof rec);
            rec.direction = 1;
            rec.local = loop(c.port);
            rec.local.family = c.family;
            rec.remote = loop(5000);
            rec.localRtcp = loop(5003);
            rec.remoteRtcp = loop(5001);
            EXPECT_EQ(RTPr_Ioctl(a, RTP_REQ_ADDRESSES, &rec), c.result) << c.port;
            EXPECT_EQ(RTPr_Socket(a), nullptr) << "no socket was touched";
        }
        // A full-sized record whose handles are all null: the pointer to it is valid, and the
        // request is still refused, with its own code.
        UdpHandle *none[RTP_SOCKET_RECORD_SIZE / sizeof(UdpHandle *)] = {};
        EXPECT_EQ(RTPr_Ioctl(a, RTP_REQ_GIVE_SOCKET, none), -52);
        VirtBoardStop(nullptr);
    });
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
