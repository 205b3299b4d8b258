// The voice operations against the virtual board over the driver host: a
// varneld of the test on a socket in a temporary folder, pyrnhost running
// the board as module 5, and a line of the host library on the board's
// first voice channel. The line's channel is switched by the IP connect
// (class 19, G.711 mu-law) to an RTP socket of the test, so that what the
// board plays is heard here and what the test sends is what the board
// hears: spandsp's DTMF receiver reads the digits the library plays.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <time.h>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <spandsp.h>
}

#include "board_process.h"
#include "peer_required.h"
#include "tovk_devhost.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_speech.h"
#include "tovk_tel.h"
#include "tovk_telctrl.h"
#include "tovk_telctrl_vocab.h"

namespace {

using pyrn::testing::command_output;

constexpr uint8_t kModule = 5;
constexpr uint8_t kChannel = 2;  // the module's first voice channel
constexpr uint32_t kFaxV34Enable = 77;  // the fax facility's V.34 switch
constexpr uint32_t kTypeBool = 0x20;
constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1

// The loudest run of heard audio: where 10 ms blocks stay above a floor,
// its length, its frequency by the zero crossings of its middle (pure
// tones) and its level in dBm0 (a sine at +3.17 dBm0 has the mu-law peak
// 32124).
struct Tone {
    int ms = 0;
    double hz = 0, dbm0 = -99;
};
Tone loudest_run(const std::vector<int16_t> &x)
{
    const size_t block = 80;
    size_t best_at = 0, best_len = 0, at = 0, len = 0;
    for (size_t b = 0; b + block <= x.size(); b += block) {
        double e = 0;
        for (size_t i = b; i < b + block; ++i)
            e += double(x[i]) * x[i];
        if (std::sqrt(e / block) > 300) {
            if (len == 0)
                at = b;
            len += block;
            if (len > best_len)
                best_at = at, best_len = len;
        } else {
            len = 0;
        }
    }
    Tone t;
    t.ms = int(best_len / 8);
    if (best_len < 4 * block)
        return t;
    const size_t from = best_at + block, to = best_at + best_len - block;
    double first = -1, last = -1, e = 0;
    int crossings = 0;
    for (size_t i = from; i + 1 < to; ++i) {
        e += double(x[i]) * x[i];
        if ((x[i] < 0) != (x[i + 1] < 0)) {
            const double where = double(i) + double(x[i]) / (double(x[i]) - double(x[i + 1]));
            if (first < 0)
                first = where;
            last = where;
            ++crossings;
        }
    }
    if (crossings > 2)
        t.hz = (crossings - 1) / 2.0 * 8000.0 / (last - first);
    t.dbm0 = 20 * std::log10(std::sqrt(e / double(to - from)) / (32124 / std::sqrt(2.0))) + 3.17;
    return t;
}

void collect(void *user, const char *digits, int len) { static_cast<std::string *>(user)->append(digits, size_t(len)); }

class VoiceBoard : public ::testing::Test {
protected:
    pyrn::testing::BoardProcesses procs;
    std::string dir;
    LINE_STRUCT *line = nullptr;
    int rtp = -1;
    uint16_t rtp_port = 0, board_port = 0;

    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(procs.start({VARNELD_PATH, PYRNHOST_PATH, PYRNVB_PATH}, kModule, 4, &why)) << why;
        dir = procs.dir();
        line = pyrn::testing::attach_board_line(kModule, TOVK_FAC_SIG_GEN, kChannel, &why);
        ASSERT_NE(line, nullptr) << why;
        rtp = pyrn::testing::loopback_udp(&rtp_port);
        ASSERT_GE(rtp, 0);
        board_port = pyrn::testing::free_even_port();
    }
    void TearDown() override
    {
        pyrn::testing::detach_board_line(line);
        if (rtp >= 0)
            close(rtp);
        procs.stop();
    }
    std::string board_text() { return (procs.board().read_until("\x01", 200), procs.board().text()); }

    // The line's channel to the test's RTP socket, both ways. The driver
    // routes to the module once it took the module's configuration: the
    // connect is repeated until it is sent.
    int connect_rtp(uint32_t silence_control = 236)
    {
        int r = -1;
        for (int i = 0; i < 50; ++i) {
            args_tel_ctrl_call_sw a;
            std::memset(&a, 0, sizeof(a));
            a.conn_mode = 3;
            a.src_port_unit = kChannel;
            a.dest_port_class = CALLSW_CLASS_RTP;
            tovk_rtp_opts &o = a.destOptions.RTPopts;
            const uint8_t loop[4] = {127, 0, 0, 1};
            for (tovk_ip4_addr *ad : {&o.localRTPAddr, &o.localRTCPAddr, &o.remoteRTPAddr, &o.remoteRTCPAddr}) {
                ad->sin_family = 2;
                std::memcpy(ad->sin_addr, loop, 4);
            }
            o.localRTPAddr.sin_port = board_port;
            o.localRTCPAddr.sin_port = uint16_t(board_port + 1);
            o.remoteRTPAddr.sin_port = rtp_port;
            o.remoteRTCPAddr.sin_port = uint16_t(rtp_port + 1);
            o.codec = 0;
            o.frame_duration = 20;
            o.silence_control = silence_control;
            o.playout_delay = 60;
            r = TovkIntCallSWConnectIP(line, &a);
            if (r >= 0)
                return r;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return r;
    }

    // A listener process: the mu-law payloads that reach the RTP socket go
    // to a pipe until the test closes its end of another (and 300 ms
    // after), at most limit_ms. A process rather than a thread keeps the
    // test's own code on one thread; the child makes no allocation.
    struct Listener {
        pid_t pid = -1;
        int audio = -1;  // read end: the payload bytes
        int stop = -1;   // write end: closed when the test has played
    };
    Listener listen(int limit_ms)
    {
        Listener l;
        int audio[2], stop[2];
        if (pipe(audio) != 0 || pipe(stop) != 0)
            return l;
        (void)fcntl(audio[1], F_SETPIPE_SZ, 1 << 20);  // the whole run fits: nobody reads until the end
        l.pid = fork();
        if (l.pid == 0) {
            close(audio[0]);
            close(stop[1]);
            const auto now_ms = [] {
                timespec ts;
                clock_gettime(CLOCK_MONOTONIC, &ts);
                return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
            };
            const int64_t limit = now_ms() + limit_ms;
            int64_t end = limit;
            bool ending = false;
            while (now_ms() < end) {
                struct pollfd p[2] = {{rtp, POLLIN, 0}, {stop[0], POLLIN, 0}};
                if (poll(p, ending ? 1 : 2, 20) <= 0)
                    continue;
                if (!ending && (p[1].revents & (POLLIN | POLLHUP))) {
                    ending = true;
                    end = std::min(limit, now_ms() + 300);
                }
                if (!(p[0].revents & POLLIN))
                    continue;
                uint8_t buf[2048];
                const ssize_t n = recv(rtp, buf, sizeof buf, 0);
                if (n <= 12)
                    continue;
                const size_t head = 12 + 4 * size_t(buf[0] & 0x0F);
                if (ssize_t(head) < n && write(audio[1], buf + head, size_t(n - ssize_t(head))) < 0)
                    _exit(1);
            }
            _exit(0);
        }
        close(audio[1]);
        close(stop[0]);
        l.audio = audio[0];
        l.stop = stop[1];
        return l;
    }
    // A sender process: the samples as mu-law RTP (20 ms, 160 octets a
    // packet, payload type 0) from the test's RTP socket to the board's,
    // paced at the rate they play.
    pid_t send_audio(const std::vector<int16_t> &samples)
    {
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(kLoopback);
        to.sin_port = htons(board_port);
        timespec next;
        clock_gettime(CLOCK_MONOTONIC, &next);
        const uint32_t ssrc = 0x5EED0001;
        uint16_t seq = 1000;
        uint32_t ts = 0;
        for (size_t at = 0; at + 160 <= samples.size(); at += 160, ++seq, ts += 160) {
            uint8_t pkt[12 + 160];
            pkt[0] = 0x80;
            pkt[1] = at == 0 ? 0x80 : 0x00;
            pkt[2] = uint8_t(seq >> 8);
            pkt[3] = uint8_t(seq);
            for (int i = 0; i < 4; ++i) {
                pkt[4 + i] = uint8_t(ts >> (24 - 8 * i));
                pkt[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
            }
            for (size_t i = 0; i < 160; ++i)
                pkt[12 + i] = linear_to_ulaw(samples[at + i]);
            if (sendto(rtp, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) < 0)
                _exit(1);
            next.tv_nsec += 20 * 1000000;
            if (next.tv_nsec >= 1000000000) {
                next.tv_nsec -= 1000000000;
                ++next.tv_sec;
            }
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        }
        _exit(0);
    }
    static void end_sender(pid_t pid)
    {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }

    // Ends the listener and gives what it heard as linear samples.
    static std::vector<int16_t> heard(Listener &l)
    {
        close(l.stop);
        std::vector<int16_t> x;
        uint8_t buf[4096];
        ssize_t n;
        while ((n = read(l.audio, buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < n; ++i)
                x.push_back(ulaw_to_linear(buf[i]));
        close(l.audio);
        int status = 0;
        waitpid(l.pid, &status, 0);
        return x;
    }
};

TEST_F(VoiceBoard, SpandspReadsTheSixteenDigitsTheLibraryPlays)
{
    ASSERT_EQ(connect_rtp(), 0) << board_text();
    Listener listener = listen(15000);
    ASSERT_GT(listener.pid, 0);
    const std::string digits = "0123456789*#ABCD";
    for (char d : digits) {
        args_tone t;
        std::memset(&t, 0, sizeof(t));
        t.digit = d;
        t.millisecs = 100;
        t.tone_type = 16;
        t.interdigit_time = 100;
        TovkIntTonePlay(line, &t);
        EXPECT_EQ(t.res.status, 0u) << d << " code " << t.res.code;
    }
    std::vector<int16_t> heard_audio = heard(listener);
    std::string heard;
    dtmf_rx_state_t *s = dtmf_rx_init(nullptr, collect, &heard);
    dtmf_rx(s, heard_audio.data(), int(heard_audio.size()));
    dtmf_rx_free(s);
    EXPECT_EQ(heard, digits) << heard_audio.size() << " samples";
}

// The far end's digits: spandsp's DTMF generator as RTP into the line's
// channel, the board's detector reporting them, the line's tone buffer
// handing them out in order.
TEST_F(VoiceBoard, DigitsSentByTheFarEndComeOutOfTheToneBufferInOrder)
{
    ASSERT_EQ(connect_rtp(), 0) << board_text();
    args_tone e;
    std::memset(&e, 0, sizeof(e));
    e.decode_flag = 16;
    TovkIntToneDetectEnable(line, &e);
    ASSERT_EQ(e.res.status, 0u) << e.res.code;

    const std::string digits = "0123456789*#ABCD";
    std::vector<int16_t> audio(8000 / 2, 0);  // half a second of silence first
    dtmf_tx_state_t *tx = dtmf_tx_init(nullptr);
    dtmf_tx_set_timing(tx, 80, 80);
    dtmf_tx_put(tx, digits.c_str(), int(digits.size()));
    int16_t block[160];
    int n;
    while ((n = dtmf_tx(tx, block, 160)) > 0)
        audio.insert(audio.end(), block, block + n);
    dtmf_tx_free(tx);
    audio.resize(audio.size() + 8000 / 2, 0);
    const pid_t sender = send_audio(audio);
    ASSERT_GT(sender, 0);

    std::string got;
    for (size_t i = 0; i < digits.size(); ++i) {
        args_tone g;
        std::memset(&g, 0, sizeof(g));
        g.millisecs = 3000;
        const int v = TovkIntToneGet(line, &g);
        if (v <= 0)
            break;
        got.push_back(char(v));
    }
    end_sender(sender);
    EXPECT_EQ(got, digits);
}

// Beeps as the far end hears them: the frequency of the beep's id (within
// the 1.8 % a tone sender may deviate, ITU-T Q.23), its length and its
// level. The line stands in a connected call (the state call control gives
// it): a beep's end is awaited only on a connected line. While the
// channel's fax side may answer with V.34 (the board's default) a 2100 Hz
// tone is the V.8 answer tone ANSam, 2 s whatever its length asked.
TEST_F(VoiceBoard, BeepsAreHeardAtTheirFrequencyLengthAndLevel)
{
    ASSERT_EQ(connect_rtp(), 0) << board_text();
    line->line_state = 2;
    const struct {
        int toneid;
        bool v34;
        int ms;
        int dbm;
        double hz;
        int heard_ms;
    } beeps[] = {{0, true, 500, -10, 462, 500},
                 {4, false, 500, -10, 2100, 500},
                 {4, true, 500, -10, 2100, 2000},
                 {1, false, 300, -20, 1100, 300}};
    for (const auto &b : beeps) {
        SCOPED_TRACE(b.toneid);
        args_packet v;
        std::memset(&v, 0, sizeof(v));
        v.facility = TOVK_FAC_FAX;
        v.tag_id = kFaxV34Enable;
        v.tag_type = kTypeBool;
        v.var_value = b.v34 ? 1 : 0;
        v.incoming_flag = 2;
        v.timeout = 0xFFFFFFFFu;
        (void)TovkIntSetSingleVar(line, &v);
        ASSERT_EQ(v.res.status, 0u) << v.res.code;
        // Read back: the fax facility has taken the SET before the tone
        // generator asks it (they are tasks of their own on the board).
        args_packet g;
        std::memset(&g, 0, sizeof(g));
        g.facility = TOVK_FAC_FAX;
        g.tag_id = kFaxV34Enable;
        TovkIntGetVar(line, &g);
        ASSERT_EQ(g.res.status, 0u) << g.res.code;
        ASSERT_EQ(g.var_value, b.v34 ? 1u : 0u);
        Listener listener = listen(5000);
        ASSERT_GT(listener.pid, 0);
        args_tone a;
        std::memset(&a, 0, sizeof(a));
        a.toneid = b.toneid;
        a.millisecs = b.ms;
        a.volume = b.dbm;
        TovkIntTonePlayBeep(line, &a);
        EXPECT_EQ(a.res.status, 0u) << a.res.code;
        EXPECT_EQ(line->Cur_mode, 255) << "returned after the beep's end";
        const Tone t = loudest_run(heard(listener));
        EXPECT_NEAR(t.hz, b.hz, b.hz * 0.018);
        EXPECT_NEAR(t.ms, b.heard_ms, 40);
        EXPECT_NEAR(t.dbm0, b.dbm, 1.5);
    }
}

// Call progress on a line whose far end sends only silence, with a silence
// time-out in the user configuration: detection for voice (call protocol
// 2) reports SILENCE, detection for fax (protocol 1, raw energy reports
// too) QUIET; TovkDataCP hands the result out (kind 2) after any raw
// energy segments, and the detection stops.
class VoiceBoardSilence : public VoiceBoard, public ::testing::WithParamInterface<std::pair<uint32_t, uint32_t>> {
};

TEST_P(VoiceBoardSilence, CallProgressOnASilentChannelGivesItsResult)
{
    const auto [protocol, result] = GetParam();
    ASSERT_EQ(connect_rtp(), 0) << board_text();
    args_line_admin cfg;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.config_file_line = "cp_silence_duration 1000";
    ASSERT_EQ(TovkIntLineConfig(line, &cfg), 0) << cfg.res.status << " " << cfg.res.code;
    std::memset(&cfg, 0, sizeof(cfg));
    cfg.skip_teleph = 1;
    ASSERT_EQ(TovkIntLineConfig(line, &cfg), 0) << "the configuration's end: " << cfg.res.status << " " << cfg.res.code;
    const pid_t sender = send_audio(std::vector<int16_t>(8000 * 8, 0));
    ASSERT_GT(sender, 0);
    args_telephone t;
    std::memset(&t, 0, sizeof(t));
    t.call_protocol_code = protocol;
    ASSERT_EQ(TovkIntLineCallProgressEnable(line, &t), 0) << t.res.status << " " << t.res.code;
    std::vector<std::pair<uint32_t, uint32_t>> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (std::chrono::steady_clock::now() < until && (got.empty() || got.back().first != TOVK_CP_KIND_RESULT)) {
        std::memset(&t, 0, sizeof(t));
        const int r = TovkIntDataCP(line, &t);
        ASSERT_GE(r, 0) << t.res.status << " " << t.res.code;
        if (r == 0)
            got.emplace_back(t.type, t.data);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    end_sender(sender);
    std::string seen;
    for (auto [kind, data] : got)
        seen += "(" + std::to_string(kind) + "," + std::to_string(data) + ")";
    ASSERT_FALSE(got.empty()) << "no call-progress report";
    EXPECT_EQ(got.back(), std::make_pair(uint32_t(TOVK_CP_KIND_RESULT), result)) << seen;
    std::memset(&t, 0, sizeof(t));
    EXPECT_EQ(TovkIntLineCallProgressDisable(line, &t), 0) << t.res.status << " " << t.res.code;
}

INSTANTIATE_TEST_SUITE_P(Protocols, VoiceBoardSilence,
                         ::testing::Values(std::make_pair(2u, 31u),    // SILENCE
                                           std::make_pair(1u, 52u)));  // QUIET

// The listings of the board: its one telephony port (the module's bus,
// unit 0 with no port types), the call switch's IP resource (T.38 class,
// unit the channel count), and the line's RTP connection with the
// addresses of both ends, RTP and RTCP; each listing ends with 0 and starts
// again; once the connections are cleared none is listed.
TEST_F(VoiceBoard, PortAndConnectionListings)
{
    ASSERT_EQ(connect_rtp(), 0) << board_text();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        args_tel_ctrl_call_sw a;
        std::memset(&a, 0, sizeof(a));
        ASSERT_EQ(TovkIntTelephGetInfo(line, &a), 1) << a.res.status << " " << a.res.code;
        EXPECT_EQ(a.src_port_unit, 0u);
        EXPECT_EQ(a.port_type, 0u);
        EXPECT_EQ(TovkIntTelephGetInfo(line, &a), 0) << a.res.status << " " << a.res.code;
        EXPECT_EQ(a.iter_state, nullptr);

        std::memset(&a, 0, sizeof(a));
        ASSERT_EQ(TovkIntCallSWGetInfo(line, &a), 1) << a.res.status << " " << a.res.code;
        EXPECT_EQ(a.src_port_class, uint32_t(CALLSW_CLASS_UDPTL));
        EXPECT_EQ(a.src_port_unit, 4u);
        EXPECT_EQ(a.src_stream, 0u);
        EXPECT_EQ(a.src_slot, 0u);
        EXPECT_EQ(a.port_type, uint32_t(CALLSW_CLASS_UDPTL));
        EXPECT_EQ(TovkIntCallSWGetInfo(line, &a), 0) << a.res.status << " " << a.res.code;

        std::memset(&a, 0, sizeof(a));
        ASSERT_EQ(TovkIntCallSWGetConns(line, &a), 1) << a.res.status << " " << a.res.code;
        EXPECT_EQ(a.conn_mode, 3u);
        EXPECT_EQ(a.src_port_class, 0u);
        EXPECT_EQ(a.src_port_unit, uint32_t(kChannel));
        EXPECT_EQ(a.dest_port_class, uint32_t(CALLSW_CLASS_RTP));
        EXPECT_EQ(a.dest_port_type, uint32_t(CALLSW_CLASS_RTP));
        const tovk_rtp_opts &o = a.destOptions.RTPopts;
        const uint8_t loop[4] = {127, 0, 0, 1};
        const struct {
            const tovk_ip4_addr &addr;
            uint16_t port;
        } ends[] = {{o.localRTPAddr, board_port},
                    {o.localRTCPAddr, uint16_t(board_port + 1)},
                    {o.remoteRTPAddr, rtp_port},
                    {o.remoteRTCPAddr, uint16_t(rtp_port + 1)}};
        for (const auto &e : ends) {
            EXPECT_EQ(e.addr.sin_family, 2u);
            EXPECT_EQ(std::memcmp(e.addr.sin_addr, loop, 4), 0);
            EXPECT_EQ(e.addr.sin_port, e.port);
        }
        EXPECT_EQ(TovkIntCallSWGetConns(line, &a), 0) << a.res.status << " " << a.res.code;
    }
    args_tel_ctrl_call_sw a;
    std::memset(&a, 0, sizeof(a));
    ASSERT_EQ(TovkIntCallSWClearConns(line, &a), 0) << a.res.status << " " << a.res.code;
    std::memset(&a, 0, sizeof(a));
    EXPECT_EQ(TovkIntCallSWGetConns(line, &a), 0) << a.res.status << " " << a.res.code;
}

// The samples of a mu-law WAVE file sox wrote (its data chunk).
std::vector<uint8_t> wave_data(const std::string &f)
{
    const std::string raw = command_output("sox '" + f + "' -t raw - 2>/dev/null");
    return std::vector<uint8_t>(raw.begin(), raw.end());
}

// A sox-made mu-law WAVE file played on the line: its samples reach the
// far end as the RTP payload, byte for byte and in order (G.711's two
// codes of zero, 0x7F and 0xFF, are one value on the way: the board plays
// samples, and its encoder writes zero as 0xFF). But for its first 10 ms:
// the board's silence detector takes two 5 ms blocks of sound to leave
// silence, so the first frame after silence still counts as silence and
// goes out as the mu-law silence pattern 0x7E (the connection's silence
// handling, 236 or 237, both write it so), or not at all when it ends a
// packet of silence that suppression does not send.
TEST_F(VoiceBoard, AMulawWaveFilePlaysAsTheRtpPayloadUnchanged)
{
    PYRN_REQUIRE_TOOL("sox");
    ASSERT_EQ(connect_rtp(), 0) << board_text();
    const std::string f = dir + "/noise.wav";
    const std::string make = "sox -R -n -r 8000 -c 1 -e u-law -b 8 '" + f + "' synth 1.5 whitenoise vol 0.3 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    std::vector<uint8_t> want = wave_data(f);
    ASSERT_EQ(want.size(), 12000u);
    for (uint8_t &b : want)
        b = b == 0x7F ? 0xFF : b;
    line->line_state = 2;  // a connected call, as call control leaves it: speech needs one
    Listener listener = listen(10000);
    ASSERT_GT(listener.pid, 0);
    args_speech a;
    std::memset(&a, 0, sizeof(a));
    a.fname = f.c_str();
    TovkIntSpeechPlayWave(line, &a);
    EXPECT_EQ(a.res.status, 0u) << a.res.code;
    EXPECT_EQ(a.bytes_processed, want.size());
    std::vector<uint8_t> got;
    for (int16_t x : heard(listener))
        got.push_back(linear_to_ulaw(x));
    constexpr size_t kFrame = 80;
    const auto at = std::search(got.begin(), got.end(), want.begin() + kFrame, want.begin() + 2 * kFrame);
    ASSERT_NE(at, got.end()) << "the file's second 10 ms are not in the " << got.size() << " bytes heard";
    const size_t from = size_t(at - got.begin());
    ASSERT_GE(got.size() - from, want.size() - kFrame) << "the play was cut";
    // The first frame: the silence pattern, or nothing when it completed
    // a packet of silence (suppressed, not sent).
    if (from >= kFrame) {
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + long(from - kFrame), at), std::vector<uint8_t>(kFrame, 0x7E))
            << "the first frame";
    }
    size_t differ = 0;
    for (size_t k = kFrame; k < want.size(); ++k)
        differ += got[from + k - kFrame] != want[k];
    EXPECT_EQ(differ, 0u) << "of " << want.size() - kFrame << " bytes";
}

// Two seconds recorded from the far end into a WAVE file: soxi reads it as
// 8000 Hz mu-law of 2 s, and its samples are those the far end sent.
TEST_F(VoiceBoard, ATwoSecondRecordingIsAnEightKilohertzMulawWaveFile)
{
    PYRN_REQUIRE_TOOL("sox");
    PYRN_REQUIRE_TOOL("soxi");
    ASSERT_EQ(connect_rtp(), 0) << board_text();
    std::vector<int16_t> audio(8000 * 4);
    for (size_t k = 0; k < audio.size(); ++k)  // 1 kHz, about -10 dBm0, with a slow ramp to tell the bytes apart
        audio[k] = int16_t(5000 * std::sin(2 * M_PI * 1000 * double(k) / 8000) + double(k % 8000) / 4);
    line->line_state = 2;  // a connected call, as call control leaves it: speech needs one
    const pid_t sender = send_audio(audio);
    ASSERT_GT(sender, 0);
    const std::string f = dir + "/two.wav";
    args_speech a;
    std::memset(&a, 0, sizeof(a));
    a.coding_fmt = SPEECH_CODING_UPCM;
    a.rate = SPEECH_RATE_8000;
    a.bits_per_samp = SPEECH_BITS_8;
    a.timeout = 2000;
    a.fname = f.c_str();
    TovkIntSpeechRecordWave(line, &a);
    end_sender(sender);
    EXPECT_EQ(a.res.status, uint32_t(ZQ_STATUS_TIMEOUT)) << a.res.code;
    EXPECT_EQ(a.res.code, 0u) << "the total time elapsed";
    EXPECT_EQ(command_output("soxi -r '" + f + "'"), "8000");
    EXPECT_EQ(command_output("soxi -c '" + f + "'"), "1");
    EXPECT_NE(command_output("soxi -e '" + f + "'").find("u-law"), std::string::npos);
    const double seconds = std::atof(command_output("soxi -D '" + f + "'").c_str());
    EXPECT_GE(seconds, 1.9);
    EXPECT_LE(seconds, 2.3) << "the record's time is the host's: a loaded machine adds a little";
    std::vector<uint8_t> sent;
    for (int16_t x : audio)
        sent.push_back(linear_to_ulaw(x));
    const std::vector<uint8_t> rec = wave_data(f);
    ASSERT_GT(rec.size(), 8000u);
    // The recording after its first half second is what was sent, 10 ms
    // by 10 ms and in order. Frames the jitter buffer had to replace or
    // drop (the sender late, then in a burst, on a loaded machine) are not
    // found: most are at rest, a quarter at a load of 19 on 8 processors.
    size_t found = 0, frames = 0;
    auto next = sent.begin();
    for (size_t k = 4000; k + 80 <= rec.size(); k += 80, ++frames) {
        const auto at = std::search(next, sent.end(), rec.begin() + long(k), rec.begin() + long(k + 80));
        if (at != sent.end()) {
            ++found;
            next = at + 80;
        }
    }
    EXPECT_GE(found * 4, frames) << found << " of " << frames << " frames are what the far end sent";
}

}  // namespace
