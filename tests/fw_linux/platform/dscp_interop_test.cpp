// The type of service the call switch asks for reaches the wire: an RTP
// connection with TOS 46 and a T.38 connection with T38_TOS 46 each send a
// datagram on loopback while tshark captures, and both carry DSCP 46.
// Skipped with a message when tshark is missing or cannot capture here.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "gni.h"
#include "media_svc.h"
#include "peer_required.h"
#include "pkt.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {

// Exit status by which the child tells the parent that no capture is possible; the test turns it
// into a skip carrying the child's stderr, while other nonzero codes fail.
constexpr int kSkip = 77;
const PhAddr kCsw = {7, 1, 127, 127};
const PhAddr kHost = {2, 9, 0x7E, 1};
constexpr uint32_t kLoop = 0x7F000001;

// Binding to port 0 lets the kernel pick an unused UDP port, which getsockname reads back. The
// socket is closed again so that the board can bind the port itself.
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

// Reads the file from the start on every call, so a polling caller sees what tshark has added
// since; a file that cannot be opened gives an empty string.
std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Sends one request with 46 under tosTag and returns the value of tag 10 in the answering event,
// or -1 when no event comes or it lacks that tag. Tags 4 and 9 each open a list that PB_FinishList
// closes: unit goes into the first, cls into the second.
int connect(int cls, int unit, uint16_t local, uint16_t remote, int tosTag)
{
    vbtest::PutCommand(kCsw, kHost, 10, 2, [&](uint8_t *p) {
        PB_AddTag(p, tosTag, 0, 0, 46);
        PB_AddTag(p, 3, 0, 0, 3);
        PB_AddTag(p, 4, 3, 0, 0);
        PB_AddTag(p, 16, 0, 0, 0);
        PB_AddTag(p, 6, 1, 0, uint32_t(unit));
        PB_FinishList(p);
        PB_AddTag(p, 9, 3, 0, 0);
        PB_AddTag(p, 16, 0, 0, uint32_t(cls));
        PB_FinishList(p);
        PB_AddTag(p, 18, 2, 0, kLoop);
        PB_AddTag(p, 22, 1, 0, local);
        PB_AddTag(p, 19, 2, 0, kLoop);
        PB_AddTag(p, 23, 1, 0, remote);
    });
    vbtest::Event e;
    if (!vbtest::TakeEvent(&e))
        return -1;
    const vbtest::Tag *t = e.find(10);
    return t ? int(t->u()) : -1;
}

TEST(DscpInterop, TosAndT38TosShowDscp46OnTheWire)
{
    PYRN_REQUIRE_TOOL("tshark");
    auto r = vbtest::RunInChild(
        [] {
            // The ports are chosen before tshark starts because its capture filter names them.
            uint16_t rtpPort = free_port(), t38Port = free_port();
            // Nothing is read from this socket. It gives the datagrams a bound destination,
            // without which the kernel would answer with ICMP port unreachable.
            int peer = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in pa = {};
            pa.sin_family = AF_INET;
            pa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(peer, reinterpret_cast<sockaddr *>(&pa), sizeof pa);
            socklen_t pl = sizeof pa;
            getsockname(peer, reinterpret_cast<sockaddr *>(&pa), &pl);
            uint16_t peerPort = ntohs(pa.sin_port);

            // Takes tshark's stderr, so its progress texts can be polled while the pipe carries
            // only the captured fields.
            char errPath[] = "/tmp/pyrn_tshark_XXXXXX";
            int fd = mkstemp(errPath);
            if (fd >= 0)
                close(fd);
            char cmd[512];
            // exec puts tshark in the shell's place, so pclose waits for tshark itself. It ends
            // after two packets or ten seconds, whichever is first, which bounds the read loop
            // below.
            snprintf(cmd, sizeof cmd,
                     "exec tshark -i lo -n -f 'udp src port %u or udp src port %u' -a duration:10 -c 2 -T fields "
                     "-e ip.dsfield.dscp 2>%s",
                     rtpPort, t38Port, errPath);
            FILE *out = popen(cmd, "r");
            // tshark says "Capturing on" when it opens the interface and,
            // in newer versions, "Capture started" once packets are taken.
            bool started = out && vbtest::WaitFor(
                                      [&] { return slurp(errPath).find("Capture started") != std::string::npos; },
                                      8000);
            bool capturing = started || (out && slurp(errPath).find("Capturing on") != std::string::npos);
            // Without the later message there is no sign that packets are being taken yet, and a
            // datagram sent too early would be missed, hence one more second.
            if (capturing && !started)
                usleep(1000 * 1000);
            if (!capturing) {
                fprintf(stderr, "tshark cannot capture on lo here: %s\n", slurp(errPath).c_str());
                if (out)
                    pclose(out);
                unlink(errPath);
                // _exit runs no stdio cleanup, so the message is flushed by hand for the parent to
                // show.
                fflush(stderr);
                _exit(kSkip);
            }

            VirtBoardParams p;
            memset(&p, 0, sizeof p);
            p.moduleId = 5;
            p.channels = 4;
            VirtBoardStart(&p);
            ASSERT_EQ(p.status, 0u);
            // Units 2 and 3 return below in RTP_GetRes(2) and GNI_Fetch(3). Both connections send
            // to the same peer port and differ in their local port.
            ASSERT_EQ(connect(19, 2, rtpPort, peerPort, 55), 0); // TOS
            ASSERT_EQ(connect(12, 3, t38Port, peerPort, 56), 0); // T38_TOS
            // RTP: the DSP's outbound sound goes out in RTP packets (the
            // DSP's own periods send more).
            RtpBufferInterface *bif = RTPr_BufferInterface(RTP_GetRes(2));
            ASSERT_NE(bif, nullptr);
            for (int i = 0; i < 6; i++) {
                // The pointer can be null; the frame is then left unfilled and only the control
                // words are set, with 80 matching the bytes filled here.
                uint8_t *frame = __atomic_load_n(&bif->outPayload, __ATOMIC_ACQUIRE);
                if (frame)
                    memset(frame, 0x55, 80);
                bif->outControl[0] = 3;
                bif->outControl[1] = 80;
                EXPECT_EQ(RTPr_moveOut(RTP_GetRes(2)), 1);
            }
            // T.38: a media buffer through the channel's transport.
            GniHandle h;
            ASSERT_EQ(GNI_Fetch(3, &h), 0);
            uint8_t ifp[3] = {6, 1, 2};
            GniDataBuffer b = {ifp, 24, 0, 0, 0};
            EXPECT_EQ(GNI_SendData(&h, 0, &b), 0);

            std::string lines;
            char line[64];
            // fgets returns null once tshark has exited and closed its end of the pipe.
            while (fgets(line, sizeof line, out))
                lines += line;
            pclose(out);
            unlink(errPath);
            // The field is the upper six bits of the old TOS byte, so the requested 46 is the DSCP
            // itself and the whole byte is 46 * 4 = 0xB8 when the two ECN bits are clear.
            EXPECT_EQ(lines, "46\n46\n");
            close(peer);
            VirtBoardStop(nullptr);
        },
        30000);
    if (r.code == kSkip)
        GTEST_SKIP() << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
