// Voice over SRTP on a started virtual board (varneld, pyrnhost), through
// the driver: the call switch joins channels 2 and 3 to RTP both ways over
// 127.0.0.1 with SRTP keys (one key set each way, AES_CM_128_HMAC_SHA1_80);
// a host line plays a sox-made mu-law tone file on channel 2 while another
// line records channel 3 into a WAVE file. Between the two channels stands
// a relay of the test that forwards every datagram and writes it to a
// capture file. Three peers nobody here wrote judge the result: sox finds
// the tone in the recording, tshark reads the capture as RTP and RTCP
// without a malformed packet, and libsrtp2 decrypts every captured SRTP
// and SRTCP packet with the keys the board was given.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <spandsp.h>
}
#include <srtp2/srtp.h>

#include "board_process.h"
#include "peer_required.h"
#include "telctrl_internal.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_speech.h"
#include "tovk_telctrl_vocab.h"

namespace {

using pyrn::testing::command_output;

constexpr uint8_t kModule = 5;
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint8_t kKeyFill = 0x3C, kSaltFill = 0x3D;
// Call-switch tags of the SRTP key sets and of the connection (the board's
// vocabulary, as call control writes them).
enum : uint32_t {
    kTagMediaType = 39, kTagSrtpEnable = 73, kTagKeyNum = 74, kTagKeyLength = 80, kTagKey = 81, kTagSalt = 83,
    kTagTxKeys = 84, kTagTxKey = 86, kTagRxKeys = 94, kTagRxKey = 96, kTagHostContext = 98,
    kTagLocalIp = 18, kTagRemoteIp = 19, kTagLocalPort = 22, kTagRemotePort = 23, kTagLocalRtcpIp = 44,
    kTagRemoteRtcpIp = 45, kTagLocalRtcpPort = 46, kTagRemoteRtcpPort = 47, kTagCodec = 48,
    kTagFrameDuration = 49, kTagSilence = 50, kTagJitter = 53,
};
constexpr uint32_t kU8 = 0x00, kU16 = 0x01, kU32 = 0x02, kBool = 0x20, kList = 0x03;

// ---- The relay and its capture ----------------------------------------------------------

// One captured datagram: when, from which port to which, the bytes.
struct Datagram {
    uint16_t from, to;
    std::vector<uint8_t> bytes;
};

void put16(std::vector<uint8_t> &b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

// A pcap record of the datagram in an IPv4 packet between 127.0.0.1 ports
// (link type 228, raw IPv4).
void write_record(std::FILE *f, const Datagram &d)
{
    std::vector<uint8_t> ip = {0x45, 0};
    put16(ip, uint16_t(28 + d.bytes.size()));
    put16(ip, 0);
    put16(ip, 0x4000);
    ip.push_back(64);
    ip.push_back(17);
    put16(ip, 0);
    for (int k = 0; k < 2; ++k)
        for (uint8_t b : {127, 0, 0, 1})
            ip.push_back(b);
    uint32_t sum = 0;
    for (size_t i = 0; i < 20; i += 2)
        sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    put16(ip, d.from);
    put16(ip, d.to);
    put16(ip, uint16_t(8 + d.bytes.size()));
    put16(ip, 0);  // no UDP checksum
    ip.insert(ip.end(), d.bytes.begin(), d.bytes.end());
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const uint32_t head[4] = {uint32_t(ts.tv_sec), uint32_t(ts.tv_nsec / 1000), uint32_t(ip.size()),
                              uint32_t(ip.size())};
    std::fwrite(head, sizeof head, 1, f);
    std::fwrite(ip.data(), 1, ip.size(), f);
}

std::vector<Datagram> read_capture(const std::string &path)
{
    std::vector<Datagram> out;
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (size_t at = 24; at + 16 <= all.size();) {
        uint32_t len;
        std::memcpy(&len, &all[at + 8], 4);
        if (at + 16 + len > all.size() || len < 28)
            break;
        const uint8_t *ip = &all[at + 16];
        Datagram d;
        d.from = uint16_t(ip[20] << 8 | ip[21]);
        d.to = uint16_t(ip[22] << 8 | ip[23]);
        d.bytes.assign(ip + 28, ip + len);
        out.push_back(d);
        at += 16 + len;
    }
    return out;
}

// The relay's four sockets: the side of channel 2 (RTP, RTCP) and the side
// of channel 3; what one side receives goes out of the other side's
// socket of the same kind to the far channel's port.
struct Relay {
    int sock[4] = {-1, -1, -1, -1};  // A RTP, A RTCP, B RTP, B RTCP
    uint16_t port[4] = {};
    uint16_t target[4] = {};         // where what arrives on sock[i] goes
    pid_t pid = -1;
    int stop = -1;

    bool open()
    {
        for (int i = 0; i < 4; ++i)
            if ((sock[i] = pyrn::testing::loopback_udp(&port[i])) < 0)
                return false;
        return true;
    }
    // Runs until the test closes its end of the stop pipe, at most limit_ms.
    void run(const std::string &capture, int limit_ms)
    {
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0)
            return;
        pid = fork();
        if (pid != 0) {
            close(pipe_fds[0]);
            stop = pipe_fds[1];
            return;
        }
        close(pipe_fds[1]);
        std::FILE *f = std::fopen(capture.c_str(), "wb");
        if (f == nullptr)
            _exit(1);
        const uint32_t head[6] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, 228};
        std::fwrite(head, sizeof head, 1, f);
        timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > limit_ms)
                break;
            pollfd p[5];
            for (int i = 0; i < 4; ++i)
                p[i] = {sock[i], POLLIN, 0};
            p[4] = {pipe_fds[0], POLLIN, 0};
            if (poll(p, 5, 20) <= 0)
                continue;
            if (p[4].revents != 0)
                break;
            for (int i = 0; i < 4; ++i) {
                if (!(p[i].revents & POLLIN))
                    continue;
                uint8_t buf[2048];
                sockaddr_in src{};
                socklen_t sl = sizeof src;
                const ssize_t n = recvfrom(sock[i], buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&src), &sl);
                if (n <= 0)
                    continue;
                Datagram d{ntohs(src.sin_port), port[i], std::vector<uint8_t>(buf, buf + n)};
                write_record(f, d);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(kLoopback);
                to.sin_port = htons(target[i]);
                (void)sendto(sock[(i + 2) % 4], buf, size_t(n), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            }
        }
        std::fclose(f);
        _exit(0);
    }
    void end()
    {
        if (stop >= 0)
            close(stop);
        stop = -1;
        if (pid > 0) {
            int status = 0;
            waitpid(pid, &status, 0);
        }
        pid = -1;
        for (int &s : sock)
            if (s >= 0) {
                close(s);
                s = -1;
            }
    }
    ~Relay() { end(); }
};

// ---- The connection -------------------------------------------------------------------

using pyrn::telctrl::Command;

// The key sets of the next connection (one each way, the same key: key 0
// of 128 bits and its salt), then the PCM_CONN of the channel to RTP from
// local (RTP local, RTCP local + 1) to the remote RTP and RTCP ports, SRTP
// on, silence sent as the silence pattern: the board's result, -1 when it
// did not come.
int connect_srtp(LINE_STRUCT *line, uint8_t channel, uint16_t local, uint16_t remote, uint16_t remote_rtcp,
                 RES *res)
{
    uint8_t key[16], salt[14];
    std::memset(key, kKeyFill, sizeof key);
    std::memset(salt, kSaltFill, sizeof salt);
    pyrn::telctrl::Block<128> keys;
    if (!(keys.add_int(kTagKeyNum, kU8, 0) && keys.add_int(kTagKeyLength, kU32, 128) &&
          keys.add(kTagKey, kU8, 16, key) && keys.add(kTagSalt, kU8, 14, salt)))
        return -1;
    Command set(TOVK_FAC_CALL_SW, TOVK_VERB_SET, 0);
    if (!(set.add_int(kTagMediaType, kU8, 11) && set.add_int(kTagTxKeys, kU8, 1) &&
          set.add(kTagTxKey, kList, keys.size(), keys.data()) && set.add_int(kTagRxKeys, kU8, 1) &&
          set.add(kTagRxKey, kList, keys.size(), keys.data()) && set.send(line, res)))
        return -1;
    pyrn::telctrl::Block<64> src, dst;
    if (!(src.add_int(CALLSW_TAG_PORT_CLASS, kU8, 0) && src.add_int(CALLSW_TAG_PORT_UNIT, kU16, channel) &&
          dst.add_int(CALLSW_TAG_PORT_CLASS, kU8, CALLSW_CLASS_RTP) && dst.add_int(CALLSW_TAG_PORT_UNIT, kU16, 0)))
        return -1;
    Command c(TOVK_FAC_CALL_SW, TOVK_VERB_REQUEST, CALLSW_REQ_PCM_CONN);
    if (!(c.add_int(kTagSrtpEnable, kBool, 1) && c.add_int(kTagHostContext, kU32, channel) &&
          c.add_int(CALLSW_TAG_CONN_MODE, kU8, 3) && c.add(CALLSW_TAG_PCM_CONN_SOURCE, kList, src.size(), src.data()) &&
          c.add(CALLSW_TAG_PCM_CONN_DEST, kList, dst.size(), dst.data()) && c.add_int(kTagLocalIp, kU32, kLoopback) &&
          c.add_int(kTagLocalPort, kU16, local) && c.add_int(kTagRemoteIp, kU32, kLoopback) &&
          c.add_int(kTagRemotePort, kU16, remote) && c.add_int(kTagLocalRtcpIp, kU32, kLoopback) &&
          c.add_int(kTagLocalRtcpPort, kU16, local + 1u) && c.add_int(kTagRemoteRtcpIp, kU32, kLoopback) &&
          c.add_int(kTagRemoteRtcpPort, kU16, remote_rtcp) && c.add_int(kTagCodec, kU8, 0) &&
          c.add_int(kTagFrameDuration, kU16, 20) && c.add_int(kTagSilence, kU8, 237) &&
          c.add_int(kTagJitter, kU32, 60) && c.send(line, res)))
        return -1;
    args_packet w;
    if (pyrn::telctrl::wait_event(line, &w, TOVK_FAC_CALL_SW, CALLSW_EV_PCM_CONN_REPLY, 5000) != 1) {
        *res = w.res;
        return -1;
    }
    int result = -1;
    while (TovkIntGetTaggedValues(&w) == 1)
        if (w.tag_id == CALLSW_TAG_PCM_CONN_REPLY) {
            args_packet v = w;
            result = int(TovkIntParseTaggedValueInt(&v));
        }
    return result;
}

// ---- libsrtp2 as the oracle -----------------------------------------------------------

struct Oracle {
    srtp_t session = nullptr;
    std::vector<uint8_t> material;
    Oracle()
    {
        static const bool once = srtp_init() == srtp_err_status_ok;
        EXPECT_TRUE(once);
        srtp_policy_t p;
        std::memset(&p, 0, sizeof p);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&p.rtcp);
        p.ssrc.type = ssrc_any_inbound;
        p.window_size = 128;
        material.assign(16, kKeyFill);
        material.insert(material.end(), 14, kSaltFill);
        p.key = material.data();
        EXPECT_EQ(srtp_create(&session, &p), srtp_err_status_ok);
    }
    ~Oracle()
    {
        if (session != nullptr)
            srtp_dealloc(session);
    }
    Oracle(const Oracle &) = delete;
    Oracle &operator=(const Oracle &) = delete;
    // The packet decrypted in place (its length cut to the plain one).
    bool unprotect(std::vector<uint8_t> *b, bool rtcp)
    {
        int len = int(b->size());
        const srtp_err_status_t s = rtcp ? srtp_unprotect_rtcp(session, b->data(), &len)
                                         : srtp_unprotect(session, b->data(), &len);
        if (s != srtp_err_status_ok)
            return false;
        b->resize(size_t(len));
        return true;
    }
};

// The frequency of a tone by its zero crossings over the loud part of x.
double tone_hz(const std::vector<int16_t> &x)
{
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = 0; i + 1 < x.size(); ++i) {
        if (std::abs(int(x[i])) < 200 && std::abs(int(x[i + 1])) < 200)
            continue;
        if ((x[i] < 0) != (x[i + 1] < 0)) {
            const double where = double(i) + double(x[i]) / (double(x[i]) - double(x[i + 1]));
            if (first < 0)
                first = where;
            last = where;
            ++crossings;
        }
    }
    return crossings > 2 ? (crossings - 1) / 2.0 * 8000.0 / (last - first) : 0;
}

// A number of sox's "stat" report ("Maximum amplitude:     0.5").
double sox_stat(const std::string &report, const std::string &name)
{
    std::istringstream in(report);
    std::string l;
    while (std::getline(in, l))
        if (l.rfind(name, 0) == 0)
            return std::atof(l.substr(l.find(':') + 1).c_str());
    return -1;
}

// The strongest frequency of sox's power spectrum of a file ("stat -freq":
// lines of frequency and power, 1.95 Hz apart at 8000 Hz).
double sox_peak_hz(const std::string &file)
{
    std::istringstream in(command_output("sox '" + file + "' -n stat -freq 2>&1"));
    std::string l;
    double best = -1, hz = 0;
    while (std::getline(in, l)) {
        double f, power;
        char more;
        if (std::sscanf(l.c_str(), "%lf %lf %c", &f, &power, &more) == 2 && power > best)
            best = power, hz = f;
    }
    return hz;
}

// The peak of each 100 ms of a mu-law WAVE file (in thousandths of full
// scale), for a failure's message: a level low throughout points at a gain,
// one low in places at lost or late frames.
std::string peaks_per_100ms(const std::string &file)
{
    std::ifstream f(file, std::ios::binary);
    std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t at = 12, data = 0, len = 0;
    while (at + 8 <= all.size()) {
        uint32_t n;
        std::memcpy(&n, &all[at + 4], 4);
        if (std::memcmp(&all[at], "data", 4) == 0) {
            data = at + 8;
            len = std::min<size_t>(n, all.size() - data);
            break;
        }
        at += 8 + n + (n & 1);
    }
    std::string out = " peaks per 100 ms:";
    for (size_t b = 0; b < len; b += 800) {
        int peak = 0;
        for (size_t k = b; k < std::min(len, b + 800); ++k)
            peak = std::max(peak, std::abs(int(ulaw_to_linear(all[data + k]))));
        out += " " + std::to_string(peak * 1000 / 32768);
    }
    return out;
}

class VoiceSrtpBoard : public ::testing::Test {
protected:
    pyrn::testing::BoardProcesses procs;
    LINE_STRUCT *player = nullptr, *recorder = nullptr;

    void SetUp() override
    {
        PYRN_REQUIRE_TOOL("sox");
        PYRN_REQUIRE_TOOL("tshark");
        std::string why;
        ASSERT_TRUE(procs.start({VARNELD_PATH, PYRNHOST_PATH, PYRNVB_PATH}, kModule, 4, &why)) << why;
        player = pyrn::testing::attach_board_line(kModule, TOVK_FAC_SPEECH, 2, &why);
        ASSERT_NE(player, nullptr) << why;
        recorder = pyrn::testing::attach_board_line(kModule, TOVK_FAC_SPEECH, 3, &why);
        ASSERT_NE(recorder, nullptr) << why;
    }
    void TearDown() override
    {
        pyrn::testing::detach_board_line(player);
        pyrn::testing::detach_board_line(recorder);
        procs.stop();
    }
};

TEST_F(VoiceSrtpBoard, AToneFilePlayedOnOneChannelIsRecordedOnTheOtherOverSrtp)
{
    const std::string dir = procs.dir(), tone = dir + "/tone.wav", rec = dir + "/rec.wav", cap = dir + "/srtp.pcap";
    const std::string make = "sox -R -n -r 8000 -c 1 -e u-law -b 8 '" + tone + "' synth 2 sine 1000 vol 0.5 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;

    Relay relay;
    ASSERT_TRUE(relay.open());
    const uint16_t local2 = pyrn::testing::free_even_port();
    uint16_t local3 = pyrn::testing::free_even_port();
    for (int i = 0; i < 50 && local3 == local2; ++i)
        local3 = pyrn::testing::free_even_port();
    relay.target[0] = local3, relay.target[1] = uint16_t(local3 + 1);  // from channel 2 to channel 3
    relay.target[2] = local2, relay.target[3] = uint16_t(local2 + 1);  // and back
    RES res = {0, 0};
    ASSERT_EQ(connect_srtp(player, 2, local2, relay.port[0], relay.port[1], &res), 0) << res.status << " " << res.code;
    ASSERT_EQ(connect_srtp(recorder, 3, local3, relay.port[2], relay.port[3], &res), 0) << res.status << " " << res.code;
    relay.run(cap, 20000);
    ASSERT_GT(relay.pid, 0);

    // A connected call on each line, as call control leaves it: speech
    // needs one. The play runs on a thread of its own while this one
    // records.
    player->line_state = 2;
    recorder->line_state = 2;
    args_speech play;
    std::memset(&play, 0, sizeof(play));
    play.fname = tone.c_str();
    std::thread playing([&] { TovkIntSpeechPlayWave(player, &play); });
    args_speech r;
    std::memset(&r, 0, sizeof(r));
    r.coding_fmt = SPEECH_CODING_UPCM;
    r.rate = SPEECH_RATE_8000;
    r.bits_per_samp = SPEECH_BITS_8;
    r.timeout = 3000;
    r.fname = rec.c_str();
    TovkIntSpeechRecordWave(recorder, &r);
    playing.join();
    relay.end();
    EXPECT_EQ(play.res.status, 0u) << play.res.code;
    EXPECT_EQ(play.bytes_processed, 16000u);
    EXPECT_EQ(r.res.status, uint32_t(ZQ_STATUS_TIMEOUT)) << r.res.code;

    // sox: the recording is 8000 Hz mu-law holding the 1 kHz tone at its
    // level (the spectrum's peak within 4 Hz, two of its bins; the maximum
// amplitude 0.5 of full scale, as the file has it).
    EXPECT_EQ(command_output("soxi -r '" + rec + "'"), "8000");
    EXPECT_NE(command_output("soxi -e '" + rec + "'").find("u-law"), std::string::npos);
    EXPECT_NEAR(sox_peak_hz(rec), 1000, 4);
    const std::string stat = command_output("sox '" + rec + "' -n stat 2>&1");
    EXPECT_NEAR(sox_stat(stat, "Maximum amplitude"), 0.5, 0.05) << stat << peaks_per_100ms(rec);

    // The capture: RTP from both channels, RTCP if any came.
    const std::vector<Datagram> all = read_capture(cap);
    size_t rtp[2] = {}, rtcp = 0;
    for (const Datagram &d : all) {
        if (d.to == relay.port[0] || d.to == relay.port[2])
            ++rtp[d.to == relay.port[0] ? 0 : 1];
        else
            ++rtcp;
    }
    EXPECT_GE(rtp[0], 100u) << "channel 2's RTP (about 3 s at 50 packets a second)";
    EXPECT_GE(rtp[1], 100u) << "channel 3's RTP";

    // tshark: every datagram of the RTP ports decodes as RTP version 2 of
    // payload type 0, those of the RTCP ports as RTCP, none malformed.
    std::string decode;
    for (int i = 0; i < 4; ++i)
        decode += " -d udp.port==" + std::to_string(relay.port[i]) + (i % 2 == 0 ? ",rtp" : ",rtcp");
    const std::string fields = command_output("tshark -n -r '" + cap + "'" + decode +
                                              " -T fields -e udp.dstport -e rtp.version -e rtp.p_type 2>/dev/null");
    size_t rtp_lines = 0;
    std::istringstream lines(fields);
    std::string l;
    while (std::getline(lines, l)) {
        std::istringstream f(l);
        std::string port, version, type;
        f >> port >> version >> type;
        if (port == std::to_string(relay.port[0]) || port == std::to_string(relay.port[2])) {
            ++rtp_lines;
            EXPECT_EQ(version + "/" + type, "2/0") << l;
        }
    }
    EXPECT_EQ(rtp_lines, rtp[0] + rtp[1]) << fields.substr(0, 2000);
    // Only the RTP datagrams are judged: an SRTCP compound is encrypted after
    // its first eight octets and ends in the index and tag, so the RTCP
    // dissector reads ciphertext as report blocks and now and then flags it.
    const std::string rtp_ports = "(udp.dstport == " + std::to_string(relay.port[0]) +
                                  " || udp.dstport == " + std::to_string(relay.port[2]) + ")";
    const std::string bad = command_output("tshark -n -r '" + cap + "'" + decode + " -Y '" + rtp_ports +
                                           " && (_ws.malformed || _ws.expert.severity >= error)' 2>/dev/null | wc -l");
    EXPECT_EQ(bad, "0") << command_output("tshark -n -r '" + cap + "'" + decode + " -V -Y '" + rtp_ports +
                                          " && _ws.malformed' 2>&1 | head -60");
    if (rtcp > 0) {
        const std::string rtcp_count = command_output("tshark -n -r '" + cap + "'" + decode + " -Y rtcp 2>/dev/null | wc -l");
        EXPECT_EQ(rtcp_count, std::to_string(rtcp));
    }

    // libsrtp2: every packet of each direction decrypts under the keys
    // the board was given; what channel 2 sent is the tone.
    Oracle from2, from3;
    std::vector<int16_t> tone_heard;
    size_t refused = 0;
    for (Datagram d : all) {
        const bool a_side = d.to == relay.port[0] || d.to == relay.port[1];
        const bool is_rtcp = d.to == relay.port[1] || d.to == relay.port[3];
        Oracle &o = a_side ? from2 : from3;
        if (!o.unprotect(&d.bytes, is_rtcp)) {
            ++refused;
            continue;
        }
        if (a_side && !is_rtcp && d.bytes.size() > 12)
            for (size_t k = 12 + 4 * size_t(d.bytes[0] & 0x0F); k < d.bytes.size(); ++k)
                tone_heard.push_back(ulaw_to_linear(d.bytes[k]));
    }
    EXPECT_EQ(refused, 0u) << "of " << all.size() << " packets";
    EXPECT_NEAR(tone_hz(tone_heard), 1000, 18) << "ITU-T Q.23's 1.8 %";
}

} // namespace
