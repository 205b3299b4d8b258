#include "t38_far_end.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <ctime>

#include <gtest/gtest.h>

extern "C" {
#include <spandsp.h>
}

#include "board_settle.h"
#include "gni.h"
#include "pkt.h"
#include "t38r.h"
#include "udptl.h"
#include "vbclock.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace vbtest {

namespace {

// X.691 aligned PER length determinant of an open type or a count (the
// lengths here stay below 16384).
void put_length(std::vector<uint8_t> &out, size_t n)
{
    if (n < 128) {
        out.push_back(uint8_t(n));
    } else {
        out.push_back(uint8_t(0x80 | (n >> 8)));
        out.push_back(uint8_t(n));
    }
}

bool get_length(const uint8_t *p, size_t n, size_t *at, size_t *len)
{
    if (*at >= n)
        return false;
    uint8_t b = p[(*at)++];
    if ((b & 0x80) == 0) {
        *len = b;
        return true;
    }
    if ((b & 0xC0) != 0x80 || *at >= n)
        return false; // fragmented lengths are not used by UDPTL
    *len = size_t(b & 0x3F) << 8 | p[(*at)++];
    return true;
}

bool get_open(const uint8_t *p, size_t n, size_t *at, std::vector<uint8_t> *out)
{
    size_t len = 0;
    if (!get_length(p, n, at, &len) || len > n - *at)
        return false;
    out->assign(p + *at, p + *at + len);
    *at += len;
    return true;
}

// Image data: an IFP of type data whose data type is not V.21 (T.38 A.1:
// the first bit tells a data field is present, the second the data
// choice, then the extension bit and the four bits of the data type).
bool carries_image(const uint8_t *ifp, int len)
{
    return len > 1 && (ifp[0] & 0x80) && (ifp[0] & 0x40) && ((ifp[0] >> 1) & 0x0F) != 0;
}

// Image data of an HDLC frame (ECM): the first data field's type, after the
// count of fields, is hdlc-data (T.38 A.1: its presence bit, the extension
// bit, then the three bits of the field type, 0 for hdlc-data).
bool carries_ecm_frame_data(const uint8_t *ifp, size_t len)
{
    return len > 3 && carries_image(ifp, int(len)) && ifp[1] >= 1 && (ifp[2] & 0x80) && ((ifp[2] >> 3) & 7) == 0;
}

uint32_t next_random(uint32_t *s)
{
    // xorshift32: the same drops for the same seed on every machine.
    uint32_t x = *s;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return *s = x ? x : 1;
}

void put16be(FILE *f, uint16_t v)
{
    uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    fwrite(b, 1, 2, f);
}

} // namespace

uint16_t FreeUdpPort()
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        socklen_t l = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
        port = ntohs(a.sin_port);
    }
    if (fd >= 0)
        close(fd);
    return port;
}

int BoardRecoveredIfps(int channel)
{
    T38Resource *r = T38R_GetObj(channel);
    UdptlTransportLayer *tl = r ? T38R_Transport(r) : nullptr;
    if (!tl || !tl->control)
        return -1;
    UdptlStatistics st = {};
    UdptlStatsRequest rq = {&st, nullptr};
    if (tl->control(tl, UDPTL_CTL_STATS, &rq) != 0)
        return -1;
    return st.recoveredIfps;
}

namespace {

// PCM_CONN of the channel's UDPTL on 127.0.0.1 in `mode` (0x3: connect both
// ways, 0x83: disconnect both), what `more` adds, and the board's answer.
bool PutT38Conn(int channel, uint32_t mode, uint16_t local, uint16_t remote,
                const std::function<void(uint8_t *)> &more, std::string *why)
{
    const PhAddr csw = {7, 1, 127, 127}, host = {2, 11, 0x7E, 1};
    const uint32_t loop = 0x7F000001;
    const int put = PutCommand(csw, host, 10, 2, [&](uint8_t *p) {
        PB_AddTag(p, 98, 2, 0, 0x38);
        PB_AddTag(p, 3, 0, 0, mode);
        PB_AddTag(p, 4, 3, 0, 0);
        PB_AddTag(p, 16, 0, 0, 0);
        PB_AddTag(p, 6, 1, 0, uint32_t(channel));
        PB_FinishList(p);
        PB_AddTag(p, 9, 3, 0, 0);
        PB_AddTag(p, 16, 0, 0, 12);
        PB_AddTag(p, 6, 1, 0, 0);
        PB_FinishList(p);
        PB_AddTag(p, 18, 2, 0, loop);
        PB_AddTag(p, 22, 1, 0, local);
        PB_AddTag(p, 19, 2, 0, loop);
        PB_AddTag(p, 23, 1, 0, remote);
        if (more)
            more(p);
    });
    if (put != 0) {
        *why = "PCM_CONN not taken";
        return false;
    }
    for (int i = 0; i < 64; i++) {
        Event e;
        if (!TakeEvent(&e, 5000))
            break;
        if (e.verb != 8 || e.spec != 2 || !e.find(10))
            continue;
        if (e.find(10)->u() != 0) {
            *why = "PCM_CONN refused with " + std::to_string(e.find(10)->u());
            return false;
        }
        return true;
    }
    *why = "no answer to PCM_CONN";
    return false;
}

} // namespace

bool JoinByT38(int channel, uint16_t local, uint16_t remote, int version, int controlDepth, int imageDepth,
               std::string *why)
{
    const bool joined = PutT38Conn(channel, 3 /* both ways */, local, remote, [&](uint8_t *p) {
        PB_AddTag(p, 24, 0, 0, 5); // the fastest rate: 14400 bit/s
        PB_AddTag(p, 27, 0, 0, uint32_t(controlDepth));
        PB_AddTag(p, 28, 0, 0, uint32_t(imageDepth));
        PB_AddTag(p, 29, 0, 0, uint32_t(version));
    }, why);
    if (!joined)
        return false;
    if (GNI_ConnType(channel) != CONN_TYPE_T38) {
        *why = "the channel's connection is not T.38";
        return false;
    }
    return true;
}

bool LeaveT38(int channel, uint16_t local, uint16_t remote, std::string *why)
{
    return PutT38Conn(channel, 0x83 /* disconnect both ways */, local, remote, {}, why);
}

std::vector<uint8_t> T38FarEnd::EncodeUdptl(uint16_t seq, const std::vector<uint8_t> &primary,
                                            const std::vector<std::vector<uint8_t>> &secondaries)
{
    std::vector<uint8_t> out = {uint8_t(seq >> 8), uint8_t(seq)};
    put_length(out, primary.size());
    out.insert(out.end(), primary.begin(), primary.end());
    out.push_back(0x00); // error recovery: the secondary IFP packets alternative
    put_length(out, secondaries.size());
    for (const std::vector<uint8_t> &s : secondaries) {
        put_length(out, s.size());
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

bool T38FarEnd::DecodeUdptl(const uint8_t *p, size_t n, uint16_t *seq, std::vector<uint8_t> *primary,
                            std::vector<std::vector<uint8_t>> *secondaries)
{
    secondaries->clear();
    if (n < 3)
        return false;
    *seq = uint16_t(p[0] << 8 | p[1]);
    size_t at = 2;
    if (!get_open(p, n, &at, primary) || primary->empty() || at >= n)
        return false;
    if (p[at++] & 0x80)
        return at <= n; // forward error correction: the primary alone is used
    size_t count = 0;
    if (!get_length(p, n, &at, &count))
        return false;
    for (size_t i = 0; i < count; i++) {
        std::vector<uint8_t> s;
        if (!get_open(p, n, &at, &s))
            return false;
        secondaries->push_back(s);
    }
    return at == n;
}

T38FarEnd::T38FarEnd(const T38FarEndOptions &o) : o_(o), rng_(o.seed ? o.seed : 1)
{
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
        socklen_t l = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &l);
        port_ = ntohs(a.sin_port);
    }
    term_ = t38_terminal_init(nullptr, o.caller, txPacket, this);
    t38_core_state_t *core = t38_terminal_get_t38_core_state(term_);
    t38_set_t38_version(core, o.version);
    // The copies of each IFP are the UDPTL's to decide (see txPacket).
    for (int cat = T38_PACKET_CATEGORY_INDICATOR; cat <= T38_PACKET_CATEGORY_IMAGE_DATA_END; cat++)
        t38_set_redundancy_control(core, cat, 1);
    t38_terminal_set_config(term_, o.noPacing ? T38_TERMINAL_OPTION_NO_PACING : 0);
    t38_terminal_set_tep_mode(term_, false);
    t30_set_phase_e_handler(t38_terminal_get_t30_state(term_), phaseE, this);
    log_ = getenv("PYRN_T38_FAR_END_LOG") != nullptr;
    if (log_) {
        // spandsp's own account of the call, on standard error.
        for (logging_state_t *l : {t38_terminal_get_logging_state(term_), t38_core_get_logging_state(core),
                                   t30_get_logging_state(t38_terminal_get_t30_state(term_))})
            span_log_set_level(l, SPAN_LOG_DEBUG | SPAN_LOG_SHOW_TAG | SPAN_LOG_SHOW_SAMPLE_TIME);
    }
    if (!o.capture.empty()) {
        cap_ = fopen(o.capture.c_str(), "wb");
        if (cap_) {
            // pcap file header, link type 101: raw IPv4.
            const uint32_t head[6] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, 101};
            fwrite(head, 4, 6, cap_);
        }
    }
}

T38FarEnd::~T38FarEnd()
{
    Stop();
    if (term_)
        t38_terminal_free(term_);
    if (fd_ >= 0)
        close(fd_);
    if (cap_)
        fclose(cap_);
}

t30_state_s *T38FarEnd::T30() { return t38_terminal_get_t30_state(term_); }

void T38FarEnd::Start(uint16_t boardPort)
{
    boardPort_ = boardPort;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void T38FarEnd::Stop()
{
    if (!thread_.joinable())
        return;
    stop_ = true;
    thread_.join();
    std::lock_guard<std::mutex> g(lock_);
    if (cap_)
        fflush(cap_);
}

int T38FarEnd::PhaseE()
{
    std::lock_guard<std::mutex> g(lock_);
    return phaseE_;
}

T38FarEndStats T38FarEnd::Stats()
{
    std::lock_guard<std::mutex> g(lock_);
    return stats_;
}

uint64_t T38FarEnd::nowMs() const { return vbclock_now_ms(); }

bool T38FarEnd::drop() { return o_.loss > 0 && double(next_random(&rng_) % 1000000) < o_.loss * 1e6; }

void T38FarEnd::phaseE(t30_state_s *, void *user, int result) { static_cast<T38FarEnd *>(user)->phaseE_ = result; }

int T38FarEnd::txPacket(t38_core_state_s *, void *user, const uint8_t *buf, int len, int)
{
    auto *f = static_cast<T38FarEnd *>(user);
    const int depth = carries_image(buf, len) ? f->o_.imageDepth : f->o_.controlDepth;
    std::vector<std::vector<uint8_t>> sec;
    for (int i = 0; i < depth && i < int(f->history_.size()); i++)
        sec.push_back(f->history_[f->history_.size() - 1 - size_t(i)]);
    std::vector<uint8_t> ifp(buf, buf + len);
    std::vector<uint8_t> d = EncodeUdptl(f->txSeq_++, ifp, sec);
    f->history_.push_back(ifp);
    if (f->history_.size() > 8)
        f->history_.erase(f->history_.begin());
    // Data goes out once, covered by the secondaries of what follows. An
    // indicator goes out three times under its one sequence number, as
    // gateways send them (T.38 9.1): nothing but the indicator follows the
    // last datagram of a burst for seconds, so without its copies a lost end
    // of TCF and the no-signal after it would be healed only by the next
    // burst, too late (the answerer would wait past the caller's T4). (The
    // terminal's own count is not used: it asks for copies of the ends of
    // data too, and a second end of data reads in tshark as an end of
    // fragment without data.)
    const int copies = len > 0 && !(buf[0] & 0x40) ? 3 : 1; // type-of-msg: t30-indicator
    for (int copy = 0; copy < copies; copy++) {
        if (f->drop()) {
            // Lost past the capture's point, as datagrams from the board are:
            // the capture holds what each end sent.
            f->stats_.droppedOut++;
            f->record(false, d.data(), d.size());
            if (f->log_)
                fprintf(stderr, "far end: datagram %u to the board dropped\n", unsigned(f->txSeq_ - 1));
            continue;
        }
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(f->boardPort_);
        if (sendto(f->fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == ssize_t(d.size())) {
            f->stats_.sent++;
            f->record(false, d.data(), d.size());
        }
    }
    return 0;
}

void T38FarEnd::deliver(uint16_t seq, const std::vector<uint8_t> &ifp)
{
    t38_core_rx_ifp_packet(t38_terminal_get_t38_core_state(term_), ifp.data(), int(ifp.size()), seq);
}

void T38FarEnd::received(const uint8_t *p, size_t n)
{
    stats_.received++;
    record(true, p, n);
    if (forcedLeft_ > 0 || (o_.dropImageFromBoard && n > 4 && forced_image(p, n))) {
        forcedLeft_ = forcedLeft_ > 0 ? forcedLeft_ - 1 : uint32_t(o_.imageDepth);
        stats_.forcedDrops++;
        if (log_)
            fprintf(stderr, "far end: datagram %u from the board dropped as chosen\n", unsigned(p[0] << 8 | p[1]));
        return;
    }
    if (drop()) {
        stats_.droppedIn++;
        if (log_)
            fprintf(stderr, "far end: datagram %u from the board dropped\n", n >= 2 ? unsigned(p[0] << 8 | p[1]) : 0u);
        return;
    }
    uint16_t seq = 0;
    std::vector<uint8_t> primary;
    std::vector<std::vector<uint8_t>> sec;
    if (!DecodeUdptl(p, n, &seq, &primary, &sec)) {
        stats_.malformed++;
        return;
    }
    if (anyIn_) {
        const int16_t ahead = int16_t(uint16_t(seq - nextIn_));
        if (ahead < 0)
            return; // a number already delivered (or recovered)
        // The numbers between, oldest first, from the secondaries (the
        // first secondary is the number just before this one).
        for (int k = ahead; k >= 1; k--) {
            if (size_t(k - 1) < sec.size()) {
                deliver(uint16_t(seq - k), sec[size_t(k - 1)]);
                stats_.recovered++;
            } else {
                stats_.lost++;
            }
        }
    }
    anyIn_ = true;
    deliver(seq, primary);
    nextIn_ = uint16_t(seq + 1);
}

bool T38FarEnd::forced_image(const uint8_t *p, size_t n)
{
    uint16_t seq = 0;
    std::vector<uint8_t> primary;
    std::vector<std::vector<uint8_t>> sec;
    if (!DecodeUdptl(p, n, &seq, &primary, &sec) || !carries_ecm_frame_data(primary.data(), primary.size()))
        return false;
    return ++imageIn_ == o_.dropImageFromBoard;
}

void T38FarEnd::record(bool fromBoard, const uint8_t *p, size_t n)
{
    if (!cap_)
        return;
    const uint64_t ms = nowMs();
    const uint32_t rec[4] = {uint32_t(ms / 1000), uint32_t(ms % 1000 * 1000), uint32_t(28 + n), uint32_t(28 + n)};
    fwrite(rec, 4, 4, cap_);
    // IPv4 header (no options), its checksum over the ten words.
    uint8_t ip[20] = {0x45, 0, uint8_t((28 + n) >> 8), uint8_t(28 + n), 0, 0, 0x40, 0, 64, 17, 0, 0,
                      127, 0, 0, 1, 127, 0, 0, 1};
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += uint32_t(ip[i] << 8 | ip[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = uint8_t(~sum >> 8);
    ip[11] = uint8_t(~sum);
    fwrite(ip, 1, 20, cap_);
    put16be(cap_, fromBoard ? boardPort_ : port_);
    put16be(cap_, fromBoard ? port_ : boardPort_);
    put16be(cap_, uint16_t(8 + n));
    put16be(cap_, 0); // no UDP checksum
    fwrite(p, 1, n, cap_);
}

void T38FarEnd::run()
{
    uint64_t last = nowMs();
    uint8_t buf[2048];
    timespec moved;
    clock_gettime(CLOCK_MONOTONIC, &moved);
    while (!stop_) {
        if (o_.realMsPer10 > 0) {
            // The board's time moves on in 10-ms steps at a bounded pace,
            // so its tasks keep up with what each step asks of them.
            timespec t;
            clock_gettime(CLOCK_MONOTONIC, &t);
            const int64_t realMs = (t.tv_sec - moved.tv_sec) * 1000 + (t.tv_nsec - moved.tv_nsec) / 1000000;
            if (realMs >= o_.realMsPer10) {
                // Not before the board has done what the last step asked.
                SettleBoard(std::chrono::milliseconds(50));
                vbclock_manual_advance(10);
                clock_gettime(CLOCK_MONOTONIC, &moved);
            }
        }
        pollfd pf = {fd_, POLLIN, 0};
        if (poll(&pf, 1, 1) > 0) {
            sockaddr_in from = {};
            socklen_t fromLen = sizeof from;
            ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &fromLen);
            // Only the board is heard, as a gateway hears only its peer: the
            // port was handed out by the system, and another test's board may
            // still be sending to the last holder of the number.
            const bool board = from.sin_family == AF_INET && from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
                               ntohs(from.sin_port) == boardPort_;
            if (n > 0) {
                std::lock_guard<std::mutex> g(lock_);
                if (board)
                    received(buf, size_t(n));
                else
                    stats_.strays++;
            }
        }
        // The terminal's time moves with the board's clock, 10 ms at a time.
        const uint64_t now = nowMs();
        std::lock_guard<std::mutex> g(lock_);
        while (now >= last + 10) {
            t38_terminal_send_timeout(term_, 80);
            last += 10;
            steps_++;
        }
    }
}

std::string TsharkReadT38(const std::string &capture, uint16_t port, bool preCorrigendum)
{
    // The switch's name differs between tshark's versions: it is found by
    // its stem among tshark's preferences, once a process.
    static std::once_flag once;
    static std::string pref;
    std::call_once(once, [] {
        pref = CommandOutput("tshark -G defaultprefs 2>/dev/null | grep -o -m1 't38\\.use_pre_corrigendum[a-z0-9_]*'");
        while (!pref.empty() && (pref.back() == '\n' || pref.back() == '\r'))
            pref.pop_back();
    });
    if (pref.empty())
        return "tshark has no T.38 pre-corrigendum preference";
    return CommandOutput("timeout 120 tshark -r '" + capture + "' -d udp.port==" + std::to_string(port) +
                         ",t38 --disable-protocol t30 -o t38.reassembly:FALSE -o " + pref + ":" +
                         (preCorrigendum ? "TRUE" : "FALSE") + " -V 2>&1");
}

void ExpectCleanT38Capture(const std::string &capture, uint16_t port, int version, uint32_t datagrams)
{
    const std::string out = TsharkReadT38(capture, port, version < 2);
    const size_t bad = out.find("Malformed");
    EXPECT_EQ(bad, std::string::npos) << out.substr(bad == std::string::npos ? 0 : (bad > 600 ? bad - 600 : 0), 900);
    size_t t38 = 0;
    for (size_t at = out.find("\nITU-T Recommendation T.38"); at != std::string::npos;
         at = out.find("\nITU-T Recommendation T.38", at + 1))
        t38++;
    EXPECT_EQ(t38, datagrams) << out.substr(0, 2000);
}

} // namespace vbtest
