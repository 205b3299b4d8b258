// The voice facility over RTP on a started board: channels 2 and 3 are
// joined by the call switch (PCM_CONN, RTP both ways over 127.0.0.1, SRTP
// keyed alike), the host plays a G.711 tone by DATA on channel 2 and
// records channel 3, and sox (a peer nobody here wrote) finds the tone's
// frequency and level in what the recording's DATA carried. The software
// DSP runs on the board's own 10-ms heartbeat.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "oss.h"
#include "peer_required.h"
#include "pkt.h"
#include "rtpr.h"
#include "srtp.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"
#include "voice.h"

namespace {

const PhAddr kHost = {2, 2, 0x7E, 1};
const PhAddr kCsw = {7, 1, 127, 127};
constexpr uint32_t kLoop = 0x7F000001;
PhAddr voice(int ch) { return PhAddr{2, uint8_t(ch), 127, 127}; }

// An even port on 127.0.0.1 that the system handed out, whose odd
// neighbour (RTCP) is free too: both are bound before the pair is taken.
uint16_t free_even_port()
{
    for (;;) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        const uint16_t p = ntohs(a.sin_port);
        if (p % 2 != 0 || p >= 65000) {
            close(fd);
            continue;
        }
        int rtcp = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in b = a;
        b.sin_port = htons(uint16_t(p + 1));
        const bool pair = rtcp >= 0 && bind(rtcp, reinterpret_cast<sockaddr *>(&b), sizeof b) == 0;
        if (rtcp >= 0)
            close(rtcp);
        close(fd);
        if (pair)
            return p;
    }
}

// One key of a set: number, 128 bits, the key and salt bytes filled.
void add_key(uint8_t *p, int listTag, uint8_t fill)
{
    PB_AddTag(p, listTag, 3, 0, 0);
    PB_AddTag(p, 74, 0, 0, 0);
    PB_AddTag(p, 80, 2, 0, 128);
    std::vector<uint8_t> key(16, fill), salt(14, uint8_t(fill + 1));
    PB_AddTag(p, 81, 0, 16, reinterpret_cast<uintptr_t>(key.data()));
    PB_AddTag(p, 83, 0, 14, reinterpret_cast<uintptr_t>(salt.data()));
    PB_FinishList(p);
}

// SET of one key each way, then PCM_CONN of the channel's DSP to RTP (both
// ways, SRTP on) from local to remote; the reply's result.
int connect_rtp(int channel, uint16_t local, uint16_t remote)
{
    if (vbtest::PutCommand(kCsw, kHost, 4, 0, [](uint8_t *p) {
            PB_AddTag(p, 84, 0, 0, 1);
            add_key(p, 86, 0x3C);
            PB_AddTag(p, 94, 0, 0, 1);
            add_key(p, 96, 0x3C);
        }) != 0)
        return -1;
    int rc = vbtest::PutCommand(kCsw, kHost, 10, 2, [&](uint8_t *p) {
        PB_AddTag(p, 73, 0x20, 0, 1); // SRTP
        PB_AddTag(p, 98, 2, 0, uint32_t(channel));
        PB_AddTag(p, 3, 0, 0, 3);
        PB_AddTag(p, 4, 3, 0, 0);
        PB_AddTag(p, 16, 0, 0, 0);
        PB_AddTag(p, 6, 1, 0, uint32_t(channel));
        PB_FinishList(p);
        PB_AddTag(p, 9, 3, 0, 0);
        PB_AddTag(p, 16, 0, 0, 19);
        PB_AddTag(p, 6, 1, 0, 0);
        PB_FinishList(p);
        PB_AddTag(p, 18, 2, 0, kLoop);
        PB_AddTag(p, 22, 1, 0, local);
        PB_AddTag(p, 19, 2, 0, kLoop);
        PB_AddTag(p, 23, 1, 0, remote);
        PB_AddTag(p, 44, 2, 0, kLoop);
        PB_AddTag(p, 46, 1, 0, local + 1u);
        PB_AddTag(p, 45, 2, 0, kLoop);
        PB_AddTag(p, 47, 1, 0, remote + 1u);
    });
    if (rc != 0)
        return -1;
    vbtest::Event e;
    if (!vbtest::TakeEvent(&e) || e.spec != 2 || !e.find(10))
        return -1;
    return int(e.find(10)->u());
}

// A DATA command (stream 7) of the bytes.
int put_data(int ch, const uint8_t *bytes, int n)
{
    uint8_t *p = PH_AllocPacketAnon(0);
    if (!p)
        return -1;
    PhAddr to = voice(ch);
    PB_FormHeader(p, 0, &to, &kHost);
    PB_AddCmd(p, 3, 7);
    PacketSlot *s = PH_Slot(p);
    memcpy(p + s->pos, bytes, size_t(n));
    PB_FinishCmd(p, n * 8);
    return PH_PutPacket(p);
}

// What the host received: the recording's bytes (DATA from the channel)
// and the events' specifiers by channel.
struct HostSide {
    std::vector<uint8_t> recorded;
    std::vector<std::pair<int, int>> events; // {channel, specifier}

    // Takes every packet that is there, waiting at most waitMs for one.
    void take(int waitMs)
    {
        uint8_t *got = nullptr;
        if (!vbtest::WaitFor([&] { return (got = PH_FetchHostPacket()) != nullptr; }, waitMs))
            return;
        do {
            int length = PB_Length(got);
            if (length >= 18 && got[13] == 3) {
                int bytes = (got[14] | got[15] << 8) / 8;
                if (18 + bytes <= length)
                    recorded.insert(recorded.end(), got + 18, got + 18 + bytes);
            } else {
                vbtest::Event e;
                if (vbtest::ParseEvent(got, length, &e) && e.verb == 8)
                    events.push_back({e.reply.channel, e.spec});
            }
            PH_Delivered(got);
        } while ((got = PH_FetchHostPacket()) != nullptr);
    }
    bool has(int channel, int spec) const
    {
        for (auto [c, s] : events)
            if (c == channel && s == spec)
                return true;
        return false;
    }
};

// Runs a command; its standard output and error.
std::string run(const std::string &command)
{
    return vbtest::CommandOutput(command + " 2>&1");
}

// A value of sox's `stat` report ("Rough   frequency:   1000"), or -1.
double stat_value(const std::string &report, const std::string &name)
{
    size_t at = report.find(name);
    if (at == std::string::npos)
        return -1;
    at = report.find(':', at);
    return at == std::string::npos ? -1 : atof(report.c_str() + at + 1);
}

TEST(VoiceOverRtp, AToneOverSrtpIsFoundInTheRecording)
{
    std::string sox = pyrn_test::FindProgram("sox");
    PYRN_REQUIRE_PEER(!sox.empty(), "sox", "sox");
    char dir[] = "/tmp/vb_voice_rtp_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string tone = std::string(dir) + "/tone.ul", rec = std::string(dir) + "/recorded.ul";
    // The fixture: 1.2 s of 1 kHz at half of full scale, G.711 mu-law.
    run(sox + " -n -r 8000 -c 1 -t ul " + tone + " synth 1.2 sine 1000 vol 0.5");
    std::ifstream in(tone, std::ios::binary);
    std::vector<uint8_t> fixture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(fixture.size(), 9600u);

    auto r = vbtest::RunInChild(
        [&] {
            VirtBoardParams p;
            memset(&p, 0, sizeof p);
            p.moduleId = 5;
            p.channels = 4;
            VirtBoardStart(&p);
            ASSERT_EQ(p.status, 0u);
            uint16_t a = free_even_port(), b = free_even_port();
            while (b == a)
                b = free_even_port();
            ASSERT_EQ(connect_rtp(2, a, b), 0);
            ASSERT_EQ(connect_rtp(3, b, a), 0);

            HostSide host;
            ASSERT_EQ(vbtest::PutCommand(voice(3), kHost, 1, VM_RECORD, nullptr), 0);
            ASSERT_TRUE(vbtest::WaitFor([&] { return host.take(100), host.has(3, VEV_RECORD_STARTED); }, 5000));
            ASSERT_EQ(vbtest::PutCommand(voice(2), kHost, 1, VM_PLAY, nullptr), 0);
            for (size_t at = 0; at < fixture.size(); at += 400)
                ASSERT_EQ(put_data(2, fixture.data() + at, 400), 0) << at;
            ASSERT_TRUE(vbtest::WaitFor([&] { return host.take(100), host.has(2, VEV_PLAYBACK_STARTED); }, 5000));
            // The play ends with its data; then the recording is finished.
            ASSERT_EQ(vbtest::PutCommand(voice(2), kHost, 2, VM_PLAY, nullptr), 0);
            ASSERT_TRUE(vbtest::WaitFor([&] { return host.take(100), host.has(2, VEV_PLAYBACK_FINISHED); }, 10000));
            ASSERT_EQ(vbtest::PutCommand(voice(3), kHost, 2, VM_RECORD, nullptr), 0);
            ASSERT_TRUE(vbtest::WaitFor([&] { return host.take(100), host.has(3, VEV_RECORD_FINISHED); }, 5000));
            // The tone went over RTP, each packet SRTP-protected and checked.
            RtpResource *sender = RTP_GetRes(2), *receiver = RTP_GetRes(3);
            ASSERT_NE(sender, nullptr);
            ASSERT_NE(receiver, nullptr);
            uint8_t st[RTP_STATS_BYTES] = {};
            ASSERT_EQ(RTPr_Ioctl(receiver, RTP_REQ_STATS, st), 0);
            uint32_t packets;
            memcpy(&packets, st + 10, 4);
            EXPECT_GE(packets, 36u) << "1.2 s of packets of 30 ms at most";
            EXPECT_EQ(receiver->rxSrtp->enabled, 1);
            EXPECT_EQ(receiver->rxSrtp->srtp.authFailures, 0u);
            EXPECT_EQ(sender->txSrtp->enabled, 1);
            std::ofstream out(rec, std::ios::binary);
            out.write(reinterpret_cast<const char *>(host.recorded.data()), std::streamsize(host.recorded.size()));
            out.close();
            VirtBoardStop(nullptr);
        },
        60000);
    ASSERT_EQ(r.code, 0) << r.err;

    std::string report = run(sox + " -t ul -r 8000 -c 1 " + rec + " -n stat");
    double seconds = stat_value(report, "Length (seconds)");
    double frequency = stat_value(report, "Rough   frequency");
    double rms = stat_value(report, "RMS     amplitude");
    double peak = stat_value(report, "Maximum amplitude");
    EXPECT_GE(seconds, 0.8) << report;
    EXPECT_NEAR(frequency, 1000, 30) << report;
    // The tone's RMS is 0.5 / sqrt(2) = 0.35 of full scale; the silence
    // before and after it lowers the whole recording's.
    EXPECT_GT(rms, 0.15) << report;
    EXPECT_NEAR(peak, 0.5, 0.05) << "G.711 end to end keeps the level: " << report;
    run("rm -rf " + std::string(dir));
}

} // namespace
