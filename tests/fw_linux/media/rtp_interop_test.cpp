// What a channel's RTP resource sends with SRTP, read by peers nobody here
// wrote: the datagrams a far-end socket receives are checked by libsrtp2
// (every SRTP and SRTCP packet decrypts) and written to a pcap that tshark
// decodes as one RTP stream of consecutive sequence numbers and as RTCP
// sender reports (SRTCP), with nothing malformed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "peer_required.h"
#include "rtpr.h"
#include "vbtest_support.h"
#include "virtboard.h"

#if PYRN_HAVE_LIBSRTP2
#include <srtp2/srtp.h>
#endif

namespace {

const uint8_t kKey[16] = {0xe1, 0xf9, 0x7a, 0x0d, 0x3e, 0x01, 0x8b, 0xe0,
                          0xd6, 0x4f, 0xa3, 0x2c, 0x06, 0xde, 0x41, 0x39};
// The board gets key and salt as separate fields and libsrtp2 as one block, so both sides must be
// built from these two arrays.
const uint8_t kSalt[14] = {0x0e, 0xc6, 0x75, 0xad, 0x49, 0x8a, 0xfe, 0xeb, 0xb6, 0x96, 0x0b, 0x3a, 0xab, 0xe6};

// `port` goes both ways: 0 lets the system choose, another value asks for that port, and the port
// bound is written back. If it is taken, the result is -1 and `port` stays as it was. The caller
// closes the socket.
int bound_socket(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(*port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    *port = ntohs(a.sin_port);
    return fd;
}

// One AES-CM-128/HMAC-SHA1-80 key set of kKey and kSalt each way, with an
// SRTCP lifetime that never runs out in a test and a 128-packet window.
RtpSrtpRecord test_keys()
{
    RtpSrtpRecord r;
    memset(&r, 0, sizeof r);
    // Both directions get the same set, so one libsrtp2 session made from kKey and kSalt can read
    // what the board sends.
    for (SrtpKeySet *k : {&r.tx, &r.rx}) {
        k->numKeys = 1;
        k->mode = 1;
        k->keys[0].lifetimeHigh = 1;
        k->keys[0].srtcpLifetime = 0x7FFFFFFF;
        // The lengths are in bits: 128 for the 16 key bytes and 112 for the 14 salt bytes.
        k->keys[0].keyLength = 128;
        memcpy(k->keys[0].key, kKey, 16);
        k->keys[0].saltLength = 112;
        memcpy(k->keys[0].salt, kSalt, 14);
        k->cryptoSuite = 1;
        k->windowSizeHint = 128;
    }
    return r;
}

// A libsrtp2 session that takes what the board protects with test_keys(),
// from any source.
srtp_err_status_t inbound_session(srtp_t *in)
{
    // libsrtp2 takes the master key with the salt directly behind it, 30 bytes in all.
    std::vector<uint8_t> material(kKey, kKey + 16);
    material.insert(material.end(), kSalt, kSalt + 14);
    srtp_policy_t p;
    // Zeroing also leaves the policy's next pointer null, which ends the list srtp_create walks.
    memset(&p, 0, sizeof p);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
    // The board's SSRC is not known in advance, so the policy serves as a template for whatever
    // SSRC arrives.
    p.ssrc.type = ssrc_any_inbound;
    p.key = material.data();
    p.window_size = 128;
    return srtp_create(in, &p); // copies the key
}

IPSockAddr loop(uint16_t port)
{
    IPSockAddr a;
    memset(&a, 0, sizeof a);
    a.family = AF_INET;
    a.ipv4 = INADDR_LOOPBACK;
    a.port = port;
    return a;
}

// Never waits and appends to what is there, so it can be called after each tick to keep the
// socket's queue from filling.
void drain(int fd, std::vector<std::vector<uint8_t>> &into)
{
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return;
        uint8_t b[1600];
        ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0)
            return;
        into.emplace_back(b, b + n);
    }
}

// A pcap of raw IPv4 (link type 101): each datagram from 127.0.0.1:from to
// 127.0.0.1:to, 20 ms apart.
struct Pcap {
    std::vector<uint8_t> bytes;
    uint32_t n = 0;
    Pcap()
    {
        // The words are written in the machine's own byte order, which a reader recognises by the
        // magic number. On a little-endian machine the second word puts major version 2 before
        // minor version 4.
        uint32_t h[6] = {0xa1b2c3d4u, 0x00040002u, 0, 0, 65535, 101};
        bytes.insert(bytes.end(), reinterpret_cast<uint8_t *>(h), reinterpret_cast<uint8_t *>(h) + sizeof h);
    }
    void add(const std::vector<uint8_t> &udp, uint16_t from, uint16_t to)
    {
        // 28 bytes are the IPv4 header of 20 and the UDP header of 8.
        uint32_t len = uint32_t(28 + udp.size());
        // Seconds and microseconds at 50 packets a second: packet 51 gets 1001 s and 20000 us.
        uint32_t rec[4] = {1000 + n / 50, (n % 50) * 20000, len, len};
        n++;
        bytes.insert(bytes.end(), reinterpret_cast<uint8_t *>(rec), reinterpret_cast<uint8_t *>(rec) + sizeof rec);
        // The checksum bytes, 10 and 11, must be zero while the header is summed. The last eight
        // places are filled with the UDP header below.
        uint8_t ip[28] = {0x45, 0, uint8_t(len >> 8), uint8_t(len), 0, 0, 0x40, 0, 64, 17, 0, 0, 127, 0, 0, 1, 127, 0, 0, 1};
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2)
            sum += uint32_t(ip[i] << 8 | ip[i + 1]);
        // Folds the carries back into 16 bits, as the one's-complement sum needs. For a 210-byte
        // datagram the sum is 0x1C3E5, which folds to 0xC3E6 and gives the checksum 0x3C19.
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        ip[10] = uint8_t(~sum >> 8);
        ip[11] = uint8_t(~sum);
        uint16_t ulen = uint16_t(8 + udp.size());
        // A UDP checksum of zero means "not computed" in IPv4, so none has to be worked out.
        uint8_t u[8] = {uint8_t(from >> 8), uint8_t(from), uint8_t(to >> 8), uint8_t(to), uint8_t(ulen >> 8), uint8_t(ulen), 0, 0};
        memcpy(ip + 20, u, 8);
        bytes.insert(bytes.end(), ip, ip + 28);
        bytes.insert(bytes.end(), udp.begin(), udp.end());
    }
    bool write(const char *path) const
    {
        FILE *f = fopen(path, "wb");
        if (!f)
            return false;
        bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        // fclose comes first in the condition so that the file is closed even after a short write;
        // its result counts too, because buffered data may only fail to reach the disk then.
        return fclose(f) == 0 && ok;
    }
};

std::string run(const std::string &cmd) { return vbtest::CommandOutput(cmd); }

// A socket on [::1] (port chosen by the system), or -1 without IPv6.
int bound_socket6(uint16_t *port)
{
    int fd = socket(AF_INET6, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in6 a = {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    // IPv6 sockets can exist on a machine that has no ::1 address; the bind finds that out.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    *port = ntohs(a.sin6_port);
    return fd;
}

IPSockAddr loop6(uint16_t port)
{
    IPSockAddr a;
    memset(&a, 0, sizeof a);
    a.family = AF_INET6;
    // The IPv6 address is copied as bytes in network order, while loop() stores the IPv4 one as a
    // number in host order.
    memcpy(a.ipv6, &in6addr_loopback, 16);
    a.port = port;
    return a;
}

TEST(RtpInterop, TsharkDecodesTheStreamsAndLibsrtp2DecryptsThem)
{
    PYRN_REQUIRE_TOOL("tshark");
    PYRN_REQUIRE_PEER(PYRN_HAVE_LIBSRTP2, "libsrtp2", "libsrtp2-dev");
#if PYRN_HAVE_LIBSRTP2
    // mkstemp replaces the X's in place and creates the file. The child writes the capture to that
    // path and the parent removes it once the child is done, whatever came of it.
    char pcapPath[] = "/tmp/pyrn_rtp_XXXXXX";
    int pfd = mkstemp(pcapPath);
    ASSERT_GE(pfd, 0);
    close(pfd);
    // An ASSERT that fails in here only leaves the lambda, so the test must also look at how the
    // child ended, which it does after RunInChild returns.
    auto r = vbtest::RunInChild([&] {
        VirtBoardParams bp;
        memset(&bp, 0, sizeof bp);
        bp.moduleId = 5;
        bp.channels = 4;
        VirtBoardStart(&bp);
        ASSERT_EQ(bp.status, 0u);
        uint16_t farRtp = 0, farRtcp = 0;
        int rtpFd = -1, rtcpFd = -1;
        // RTCP needs the port directly after RTP's, and that one may be in use. Each try takes a
        // new RTP port and closes the last; the limit of 65000 keeps the addition within 16 bits.
        for (int tries = 0; tries < 50 && rtcpFd < 0; tries++) {
            farRtp = 0;
            if (rtpFd >= 0)
                close(rtpFd);
            rtpFd = bound_socket(&farRtp);
            farRtcp = uint16_t(farRtp + 1);
            rtcpFd = farRtp < 65000 ? bound_socket(&farRtcp) : -1;
        }
        ASSERT_GE(rtcpFd, 0);
        uint16_t local = 0;
        int probe = bound_socket(&local);
        close(probe);
        // Clears the lowest bit so that RTP gets an even port and RTCP the odd one after it: 40001
        // becomes 40000, with 40001 for RTCP.
        local = uint16_t(local & ~1u);

        RtpResource *a = RTP_GetRes(2);
        RtpProfileRecord prof = {0, 20, 237, 3, 0, 101, 2, 2, 1};
        ASSERT_EQ(RTPr_Ioctl(a, RTP_REQ_PROFILE, &prof), 0);
        // The keys go in before the addresses, since every packet that reaches the far end has to
        // decrypt.
        RtpSrtpRecord s = test_keys();
        ASSERT_EQ(RTPr_Ioctl(a, RTP_REQ_SRTP, &s), 0);
        RtpAddrRecord addr;
        memset(&addr, 0, sizeof addr);
        addr.direction = 2;
        addr.local = loop(local);
        addr.remote = loop(farRtp);
        addr.localRtcp = loop(uint16_t(local + 1));
        addr.remoteRtcp = loop(farRtcp);
        ASSERT_EQ(RTPr_Ioctl(a, RTP_REQ_ADDRESSES, &addr), 0);

        // 4 s of a 1 kHz tone in mu-law-ish bytes; RTCP's first report
        // comes within about 3 s.
        RtpBufferInterface *bif = RTPr_BufferInterface(a);
        std::vector<std::vector<uint8_t>> rtp, rtcp;
        // Each round is 80 samples, 10 ms at 8 kHz. Two rounds fill a packet of 160 bytes, so 400
        // rounds make 200 packets.
        for (int i = 0; i < 400; i++) {
            ASSERT_NE(bif->outPayload, nullptr) << i;
            // The tone swings by 100 around 128, from 28 to 228, and so stays within a byte. Using
            // i * 80 + k as the sample number keeps its phase running across the rounds.
            for (int k = 0; k < 80; k++)
                bif->outPayload[k] = uint8_t(0x80 + int(100 * std::sin(2 * M_PI * 1000 * (i * 80 + k) / 8000.0)));
            bif->outControl[0] = 3;
            bif->outControl[1] = 80;
            RTPr_moveOut(a);
            drain(rtpFd, rtp);
            drain(rtcpFd, rtcp);
        }
        // Packets may still be on their way when the loop ends, and RTCP keeps its own interval,
        // so both sockets are read until everything is there or 3 s have passed.
        ASSERT_TRUE(vbtest::WaitFor(
            [&] {
                drain(rtpFd, rtp);
                drain(rtcpFd, rtcp);
                return rtp.size() >= 200 && !rtcp.empty();
            },
            3000));
        EXPECT_EQ(rtp.size(), 200u);
        EXPECT_EQ(a->rtp.packetsSent, 200u);

        // libsrtp2 decrypts every packet of both.
        ASSERT_EQ(srtp_init(), srtp_err_status_ok);
        srtp_t in = nullptr;
        ASSERT_EQ(inbound_session(&in), srtp_err_status_ok);
        Pcap cap;
        for (auto &d : rtp) {
            cap.add(d, local, farRtp);
            // srtp_unprotect works in place, so it gets a copy; the capture keeps the protected
            // bytes as sent.
            auto plain = d;
            int len = int(plain.size());
            ASSERT_EQ(srtp_unprotect(in, plain.data(), &len), srtp_err_status_ok);
            // 12 bytes of RTP header and 160 of payload. The 10-byte authentication tag, which
            // made it 182 on the wire, is gone from the length.
            EXPECT_EQ(len, 172);
        }
        for (auto &d : rtcp) {
            cap.add(d, uint16_t(local + 1), farRtcp);
            auto plain = d;
            int len = int(plain.size());
            ASSERT_EQ(srtp_unprotect_rtcp(in, plain.data(), &len), srtp_err_status_ok);
            EXPECT_EQ(plain[1], 200) << "a sender report";
        }
        srtp_dealloc(in);
        ASSERT_TRUE(cap.write(pcapPath));
        // The ports are picked at run time, so tshark has to be told which protocol each one
        // carries.
        std::string decode = " -d udp.port==" + std::to_string(farRtp) + ",rtp -d udp.port==" +
                             std::to_string(farRtcp) + ",srtcp ";
        std::string fields = run("tshark -n -r " + std::string(pcapPath) + decode +
                                 "-T fields -e rtp.seq -e rtp.p_type -e rtp.ssrc -e rtcp.pt 2>/dev/null");
        int rtpRows = 0, rtcpRows = 0, lastSeq = -1;
        bool consecutive = true;
        char *save = nullptr;
        for (char *line = strtok_r(fields.data(), "\n", &save); line; line = strtok_r(nullptr, "\n", &save)) {
            int seq = -1, pt = -1;
            // An RTCP row has its first three fields empty. %d skips the tabs and reads the packet
            // type as `seq`, but finds no second number, so the result is 1 and the row goes to
            // the branch below.
            if (sscanf(line, "%d\t%d", &seq, &pt) == 2) {
                rtpRows++;
                EXPECT_EQ(pt, 0);
                // The mask lets 65535 be followed by 0.
                if (lastSeq >= 0 && seq != ((lastSeq + 1) & 0xFFFF))
                    consecutive = false;
                lastSeq = seq;
            } else if (strstr(line, "200")) {
                rtcpRows++;
            }
        }
        EXPECT_EQ(rtpRows, 200);
        EXPECT_TRUE(consecutive);
        EXPECT_GE(rtcpRows, 1);
        std::string streams = run("tshark -n -q -r " + std::string(pcapPath) + decode + "-z rtp,streams 2>/dev/null");
        EXPECT_NE(streams.find(" 200 "), std::string::npos) << streams;
        // The filter prints malformed packets only, so empty output is the pass.
        std::string bad = run("tshark -n -r " + std::string(pcapPath) + decode + "-Y _ws.malformed 2>/dev/null");
        EXPECT_EQ(bad, "");
        close(rtpFd);
        close(rtcpFd);
        VirtBoardStop(nullptr);
    }, 60000);
    unlink(pcapPath);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.err;
#endif
}

// A live call moved from IPv4 to IPv6 (a re-INVITE with the other
// family's address) with its SRTP keys: the stream goes on under its SSRC
// with its sequence numbers running, so no SRTP index is used twice under
// the keys, and a libsrtp2 session that took the packets before the move
// takes every one after it.
TEST(RtpInterop, AMoveToTheOtherAddressFamilyRepeatsNoSrtpIndex)
{
    PYRN_REQUIRE_PEER(PYRN_HAVE_LIBSRTP2, "libsrtp2", "libsrtp2-dev");
#if PYRN_HAVE_LIBSRTP2
    uint16_t probe6 = 0;
    int p6 = bound_socket6(&probe6);
    // Checked before the child starts, so that a machine without IPv6 skips the test instead of
    // failing it.
    if (p6 < 0)
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    close(p6);
    auto r = vbtest::RunInChild([&] {
        VirtBoardParams bp;
        memset(&bp, 0, sizeof bp);
        bp.moduleId = 5;
        bp.channels = 4;
        VirtBoardStart(&bp);
        ASSERT_EQ(bp.status, 0u);
        uint16_t far4 = 0, far6 = 0;
        int fd4 = bound_socket(&far4), fd6 = bound_socket6(&far6);
        ASSERT_GE(fd4, 0);
        ASSERT_GE(fd6, 0);

        RtpResource *a = RTP_GetRes(2);
        RtpProfileRecord prof = {0, 20, 237, 3, 0, 101, 2, 2, 1};
        ASSERT_EQ(RTPr_Ioctl(a, RTP_REQ_PROFILE, &prof), 0);
        RtpSrtpRecord keys = test_keys();
        ASSERT_EQ(RTPr_Ioctl(a, RTP_REQ_SRTP, &keys), 0);
        RtpBufferInterface *bif = RTPr_BufferInterface(a);
        // 50 packets of 20 ms to each far end; the call switch gives the
        // key sets again with the new addresses.
        std::vector<std::vector<uint8_t>> sent;
        // Sets the addresses, plays 101 rounds and appends what arrived to `sent`. Its ASSERTs
        // only leave this lambda, so the sizes are checked again after both calls.
        auto talk = [&](const IPSockAddr &local, const IPSockAddr &remote, int fd) {
            RtpAddrRecord addr;
            memset(&addr, 0, sizeof addr);
            addr.direction = 2;
            addr.local = local;
            addr.remote = remote;
            ASSERT_EQ(RTPr_Ioctl(a, RTP_REQ_SRTP, &keys), 0);
            ASSERT_EQ(RTPr_Ioctl(a, RTP_REQ_ADDRESSES, &addr), 0);
            std::vector<std::vector<uint8_t>> got;
            // 101 rounds of 10 ms are 50 full packets and half of another. That is why the counts
            // here are checked as at least 50, not as exactly 50.
            for (int i = 0; i < 101; i++) {
                if (bif->outPayload)
                    memset(bif->outPayload, 0x80 + i, 80);
                bif->outControl[0] = 3;
                bif->outControl[1] = 80;
                RTPr_moveOut(a);
                drain(fd, got);
            }
            ASSERT_TRUE(vbtest::WaitFor(
                [&] {
                    drain(fd, got);
                    return got.size() >= 50;
                },
                3000));
            sent.insert(sent.end(), got.begin(), got.end());
        };
        talk(loop(0), loop(far4), fd4);
        size_t before = sent.size();
        talk(loop6(0), loop6(far6), fd6);
        // Also guards sent[0] below, which needs at least one packet.
        ASSERT_GE(before, 50u);
        ASSERT_GE(sent.size(), before + 50);

        // Every packet's SSRC and index (its sequence number, the stream
        // being far from the wrap) once; all under the first SSRC.
        uint32_t ssrc = rtpu_rd32(sent[0].data() + 8);
        std::vector<uint16_t> seqs;
        for (size_t i = 0; i < sent.size(); i++) {
            EXPECT_EQ(rtpu_rd32(sent[i].data() + 8), ssrc) << "packet " << i;
            uint16_t seq = rtpu_rd16(sent[i].data() + 2);
            for (uint16_t earlier : seqs)
                EXPECT_NE(seq, earlier) << "packet " << i << " repeats an index";
            seqs.push_back(seq);
        }

        ASSERT_EQ(srtp_init(), srtp_err_status_ok);
        srtp_t in = nullptr;
        // One session takes the packets from before and after the move, in the order they came.
        // Its replay check refuses an index it has already seen, so a stream that started over
        // would fail here too.
        ASSERT_EQ(inbound_session(&in), srtp_err_status_ok);
        for (size_t i = 0; i < sent.size(); i++) {
            auto plain = sent[i];
            int len = int(plain.size());
            EXPECT_EQ(srtp_unprotect(in, plain.data(), &len), srtp_err_status_ok)
                << "packet " << i << (i < before ? " before" : " after") << " the move";
        }
        srtp_dealloc(in);
        close(fd4);
        close(fd6);
        VirtBoardStop(nullptr);
    }, 60000);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.code, 0) << r.err;
#endif
}

} // namespace
