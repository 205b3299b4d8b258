// Fax over SIP through the whole chain a user runs: this process is the
// application, on the host API library alone (call control started from a
// user preference file, a line on the virtual board's channel that is the
// IP port's B-channel, the call commands and waits, the fax API); varneld
// carries the driver on a socket in a temporary folder; one pyrnhost runs
// the virtual board (module 5), another serves host module 1 with the real
// SIP library from the same call-control file. The far ends are nobody's
// here: SIPp for the SIP side, spandsp's T.38 terminal behind the test's
// UDPTL or spandsp's audio fax terminal behind the test's RTP (G.711 mu-law)
// for the media. Every page received is compared with its source pixel for
// pixel; after each call nothing of it is left in any process that can be
// asked, and every process ends on SIGTERM with status 0.
//
// PYRN_SIP_CHAIN_STEPS=1 prints each step with its time (and spandsp's
// account of the fax); PYRN_SIP_CHAIN_KEEP=1 keeps the chain's folder
// (configuration, call control's log, the host module's trace, the pages)
// as a failure does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tiffio.h>

extern "C" {
#include <spandsp.h>
}

#include "child_process.h"
#include "g3_page.h"
#include "host_sipp.h"
#include "loopback_udp.h"
#include "peer_required.h"
#include "qeltsip_harness.h"
#include "sip_chain_support.h"
#include "t38_far_end.h"
#include "tovk_cc.h"
#include "tovk_fax.h"
#include "tovk_infopkt.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_res.h"
#include "tovk_telctrl.h"
#include "tovk_telctrl_vocab.h"
#include "tovk_tiff.h"

namespace {

using namespace std::chrono_literals;
using pyrn::testing::ChildProcess;
using pyrn::testing::loopback_udp_free;
using pyrn::testing::ReadText;
using pyrn::testing::SippPeer;
using pyrn::testing::SippRun;
using pyrn::testing::WriteText;
using sipchain::call_args;
using sipchain::kChannel;
using sipchain::uac_call;
using sipchain::wait_for;

constexpr int kWidth = 1728;
constexpr int kRows = 64;  // short pages, few runs a row: a page takes about a second

// ---- files -----------------------------------------------------------------------------

// Pages of wide stripes and a diagonal, a pattern of its own a page, G3 1D (libtiff's
// coding), most significant bit first, 204 x 98 dpi.
bool write_pages(const std::string &path, int pages)
{
    TIFF *t = TIFFOpen(path.c_str(), "w");
    if (t == nullptr)
        return false;
    for (int p = 0; p < pages; ++p) {
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(t, TIFFTAG_PAGENUMBER, p, pages);
        const bool drawn = vbtest::WriteG3Page(t, kWidth, kRows, [p](int x, int y) {
            return (x / (96 + 32 * p) + y / 16) % 3 == 0 || x == y * (20 + 3 * p);
        });
        if (!drawn || !TIFFWriteDirectory(t)) {
            TIFFClose(t);
            return false;
        }
    }
    TIFFClose(t);
    return true;
}

// The decoded pixels of every page: rows of kWidth/8 bytes, one page after
// another; empty when the file cannot be read.
std::vector<std::vector<uint8_t>> read_pages(const std::string &path, std::string *why)
{
    std::vector<std::vector<uint8_t>> pages;
    TIFFSetWarningHandler(nullptr);
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (t == nullptr) {
        *why = path + " cannot be read";
        return pages;
    }
    do {
        uint32_t w = 0, h = 0;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        if (w != uint32_t(kWidth)) {
            *why = "page " + std::to_string(pages.size() + 1) + " is " + std::to_string(w) + " pixels wide";
            pages.clear();
            break;
        }
        std::vector<uint8_t> page(size_t(TIFFScanlineSize(t)) * h);
        bool ok = true;
        for (uint32_t y = 0; y < h && ok; ++y)
            ok = TIFFReadScanline(t, page.data() + size_t(y) * size_t(TIFFScanlineSize(t)), y, 0) == 1;
        if (!ok) {
            *why = "page " + std::to_string(pages.size() + 1) + " does not decode";
            pages.clear();
            break;
        }
        pages.push_back(std::move(page));
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    return pages;
}

// Whether the received file holds the source's pages, pixel for pixel.
void expect_same_pages(const std::string &source, const std::string &received, size_t count)
{
    std::string why;
    const auto want = read_pages(source, &why);
    ASSERT_EQ(want.size(), count) << why;
    const auto got = read_pages(received, &why);
    ASSERT_EQ(got.size(), count) << why;
    for (size_t p = 0; p < count; ++p) {
        EXPECT_EQ(got[p].size(), want[p].size()) << "the rows of page " << p + 1;
        EXPECT_TRUE(got[p] == want[p]) << "the pixels of page " << p + 1;
    }
}

// With PYRN_SIP_CHAIN_STEPS set, each step of a call and when it came, on
// standard error.
void step(const char *what)
{
    static const auto begin = std::chrono::steady_clock::now();
    if (std::getenv("PYRN_SIP_CHAIN_STEPS") != nullptr)
        std::fprintf(stderr, "%8.3f s  %s\n",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count(), what);
}

// ---- the processes ---------------------------------------------------------------------

// What a call's configuration varies.
struct ChainSettings {
    std::string fax_transport = "t38_first";
    int renegotiate_inbound_ms = 20000;   // the far end's re-INVITE comes first
    int renegotiate_outbound_ms = 200;
    int lines = 1;  // B-channels of the IP port, each with a line of the application
    // ports of the media range a B-channel has (its audio and image ports
    // rotate through the range from call to call)
    int media_ports_per_line = 4;
};

// The chain: varneld, the board, the host module and this process's call
// control on one call-control file; the application's line on the IP
// port's first B-channel.
class Chain {
public:
    ~Chain() { stop(nullptr); }

    bool start(const ChainSettings &s, std::string *why)
    {
        char tmpl[] = "/tmp/pyrn_sipchainXXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return fail(why, "no temporary folder");
        dir_ = tmpl;
        lines_ = s.lines;
        media_count_ = s.lines * s.media_ports_per_line;
        sip_ = pyrn::testing::FreeUdpPort();
        media_ = sipchain::free_media_range(media_count_);
        if (sip_ == 0 || media_ == 0)
            return fail(why, "no free ports");
        // the driver host, the virtual board
        if (!sipchain::start_driver(driver_, dir_, &device_, why) ||
            !sipchain::start_board(board_, device_, dir_, s.lines > 4 ? s.lines : 4, why))
            return false;
        // the call-control file, the host module's SIP settings and the
        // routing table, as a user writes them
        const std::string routing = dir_ + "/routing.cfg";
        WriteText(routing, sipchain::routing_table(s.lines));
        cfg_ = dir_ + "/callctrl.cfg";
        std::ostringstream c;
        c << sipchain::call_control(routing, media_, media_count_, s.lines, sip_)
          << "[host_module.1/t38parameters]\nfax_transport_protocol = " << s.fax_transport << "\n"
          << "t38_fax_version = 0\nt38_max_bit_rate = 14400\nt38_fax_rate_management = transferredtcf\n"
          << "t38_fax_max_buffer = 262\nt38_fax_max_datagram_send = 176\n"
          << "t38_fax_udp_EC = t38udpredundancy\n"
          << "media_renegotiate_delay_inbound = " << s.renegotiate_inbound_ms << "\n"
          << "media_renegotiate_delay_outbound = " << s.renegotiate_outbound_ms << "\n";
        WriteText(cfg_, c.str());
        step("the board is up");
    // the host module
        host_trace_ = dir_ + "/host_trace.txt";
        if (!host_.start({PYRNHOST_PATH, "--host-module", "1", "--config", cfg_, "--trace", host_trace_}, device_,
                         dir_ + "/host.err") ||
            !host_.read_until("host module 1: serving module 0x81\n", 20000))
            return fail(why, "the host module did not start: " + host_.text() + host_.errors());
        step("the host module serves");
        if (!qt::WaitPortBound(sip_, false, 10s))
            return fail(why, "the SIP library does not listen");
        step("the host module is up");
        // this process: call control from the user preference file
        setenv("VARNEL_DEVICE", device_.c_str(), 1);
        pref_ = dir_ + "/zqcall.cfg";
        WriteText(pref_, "call_control = " + cfg_ + "\n");
        log_ = dir_ + "/callctrl_log.txt";
        return open_application(why);
    }

    // The application's start: call control, and its line on the IP
    // port's first B-channel brought up as call control serves it.
    bool open_application(std::string *why)
    {
        args_cc init;
        std::memset(&init, 0, sizeof init);
        init.zqcall_file = pref_.c_str();
        init.set_log_file = 1;
        init.log_file = log_.c_str();
        const int modules = TovkCallCtrlInit(&init);
        if (modules < 1)
            return fail(why, "call control did not start (" + std::to_string(modules) + "): " + ReadText(log_));
        cc_open_ = true;
        step("call control is up");
        // the line, brought up as call control serves it
        why->clear();
        line_ = sipchain::attach_line(kChannel, why);
        if (line_ == nullptr || !why->empty())
            return false;
        if (!idle(5000))
            return fail(why, "the B-channel is not idle: " + std::to_string(state()) + ReadText(log_));
        // the other B-channels' lines, on the board's next channels
        for (int i = 1; i < lines_; ++i) {
            LINE_STRUCT *l = sipchain::attach_line(uint8_t(kChannel + i), why);
            if (l != nullptr)
                others_.push_back(l);
            if (l == nullptr || !why->empty())
                return fail(why, "line " + std::to_string(i) + ": " + *why);
        }
        return true;
    }

    // The application's end: the line detached, call control closed (0).
    int close_application()
    {
        for (LINE_STRUCT *l : others_)
            sipchain::detach_line(l);
        others_.clear();
        if (line_ != nullptr) {
            sipchain::detach_line(line_);
            line_ = nullptr;
        }
        int closed = 0;
        if (cc_open_)
            closed = TovkCallCtrlClose();
        cc_open_ = false;
        return closed;
    }

    // A line's call state (the first line's by default), -1 on a failure.
    int state(LINE_STRUCT *l = nullptr)
    {
        args_cc s;
        std::memset(&s, 0, sizeof s);
        TovkISDNStatus(l != nullptr ? l : line_, &s);
        return s.res.status == ZQ_STATUS_OK ? int(s.state) : -1;
    }
    bool idle(int ms, LINE_STRUCT *l = nullptr)
    {
        return wait_for([&] {
            const int s = state(l);
            return s == 101 || s == 107;
        }, ms);
    }

    // After a call: call control has no call on the B-channel, the board's
    // call switch no connection, and the channel's media ports are free
    // again. The host module's call records and timers are read when it
    // stops (pyrnhost prints them); the SIP library's sessions cannot be
    // read from outside.
    void expect_nothing_left()
    {
        EXPECT_TRUE(idle(5000)) << "call control's B-channel is idle: " << state();
        for (size_t i = 0; i < others_.size(); ++i)
            EXPECT_TRUE(idle(5000, others_[i])) << "B-channel " << i + 1 << " is idle: " << state(others_[i]);
        args_tel_ctrl_call_sw conns;
        std::memset(&conns, 0, sizeof conns);
        const int first = TovkCallSWGetConns(line_, &conns);
        EXPECT_EQ(first, 0) << "a call-switch connection is left: unit " << conns.src_port_unit << " class "
                            << conns.dest_port_class << " (" << conns.res.status << "," << conns.res.code << ")";
        for (int p = media_; p < media_ + media_count_; ++p)
            EXPECT_TRUE(wait_for([&] { return loopback_udp_free(uint16_t(p)); }, 5000))
                << "media port " << p << " is held";
    }

    // Call control closed, the line detached, then every process stopped by
    // SIGTERM: exit status 0, the board with no thread of its own left, no
    // crash or sanitizer report on standard error.
    void stop(bool *clean)
    {
        const int closed = close_application();
        if (clean != nullptr) {
            EXPECT_EQ(closed, 0) << "call control's close";
        }
        step("call control is closed");
        if (clean != nullptr) {
            const int host = host_.terminate(10000);
            step("the host module has ended");
            EXPECT_EQ(host, 0) << "the host module's exit: " << host_.text();
            EXPECT_NE(host_.text().find("host module 1: stopped\n"), std::string::npos) << host_.text();
            // its call records and timers, all gone once call control closed
            EXPECT_NE(host_.text().find(sipchain::kHostModuleHoldsNothing), std::string::npos) << host_.text();
            const int board = board_.terminate(10000);
            EXPECT_EQ(board, 0) << "the board's exit: " << board_.text();
            EXPECT_NE(board_.text().find("stopped: 0 threads left\n"), std::string::npos) << board_.text();
            step("the board has ended");
            const int driver = driver_.terminate(10000);
            EXPECT_EQ(driver, 0) << "varneld's exit";
            sipchain::expect_no_crash_report({&host_, &board_, &driver_});
            *clean = !::testing::Test::HasFailure();
        }
        host_.kill_now();
        board_.kill_now();
        driver_.kill_now();
        unsetenv("VARNEL_DEVICE");
        if (!dir_.empty()) {
            std::error_code ec;
            if ((clean != nullptr && !*clean) || std::getenv("PYRN_SIP_CHAIN_KEEP") != nullptr)
                std::fprintf(stderr, "the chain's files are kept in %s\n", dir_.c_str());
            else
                std::filesystem::remove_all(dir_, ec);
            dir_.clear();
        }
    }

    LINE_STRUCT *line() const { return line_; }
    // Line i of the B-channels (0: the first).
    LINE_STRUCT *line(int i) const { return i == 0 ? line_ : others_[size_t(i - 1)]; }
    uint16_t sip() const { return sip_; }
    uint16_t media() const { return media_; }
    const std::string &dir() const { return dir_; }
    std::string log() const { return ReadText(log_); }
    std::string host_trace() const { return ReadText(host_trace_); }

private:
    static bool fail(std::string *why, const std::string &what)
    {
        *why = what;
        return false;
    }
    std::string dir_, device_, cfg_, pref_, log_, host_trace_;
    uint16_t sip_ = 0, media_ = 0;
    int lines_ = 1, media_count_ = 4;
    ChildProcess driver_, board_, host_;
    bool cc_open_ = false;
    LINE_STRUCT *line_ = nullptr;
    std::vector<LINE_STRUCT *> others_;  // the lines of B-channels 1 on
};

// ---- the application's calls ---------------------------------------------------------

struct FaxResult {
    RES res{};
    uint32_t pages = 0;
    std::string remote_id;  // the far end's, as the reception read it
    std::atomic<bool> done{false};
};

// The receiver: the session's start (which negotiates T.38 on an IP call),
// the remote's identity, the training, then each page into the TIFF.
void receive_fax(LINE_STRUCT *line, const std::string &tiff, FaxResult *out)
{
    args_tiff o{};
    o.fname = tiff.c_str();
    o.fmode = "w";
    TOVK_TIFF *tp = TovkIntTiffOpen(&o);
    if (tp == nullptr) {
        out->res.status = ZQ_STATUS_ERROR;
        out->done = true;
        return;
    }
    args_fax a{};
    a.local_id = "+1 555 0103";
    a.rcv_mode = 1;
    a.ecm_override = -1;
    do {
        // the step-by-step reception sends the identity set beforehand
        if (TovkFaxSetLocalId(line, &a) < 0 || a.res.status != 0)
            break;
        if (TovkFaxBeginReceive(line, &a) < 0 || a.res.status != 0)
            break;
        TovkFaxGetRemoteInfo(line, &a);
        if (a.res.status != 0)
            break;
        out->remote_id.assign(a.rem_id, strnlen(a.rem_id, sizeof a.rem_id));
        TovkFaxWaitForTraining(line, &a);
        if (a.res.status != 0)
            break;
        for (;;) {
            args_fax p{};
            p.r_tp = tp;
            const int more = TovkFaxRcvPageTiff(line, &p);
            if (more < 0) {
                a.res = p.res;
                break;
            }
            out->pages++;
            if (more == 0) {
                TovkFaxEndReception(line, &a);
                break;
            }
        }
    } while (false);
    out->res = a.res;
    args_tiff c{};
    c.tp = tp;
    TovkIntTiffClose(&c);
    out->done = true;
}

// The sender: a one-document information packet naming the TIFF.
void send_fax(LINE_STRUCT *line, const std::string &tiff, const std::string &doc_path, FaxResult *out)
{
    std::vector<uint8_t> doc;
    auto record = [&](uint16_t type, const std::vector<uint8_t> &data) {
        const uint16_t len = uint16_t(data.size() + 4);
        doc.insert(doc.end(), {uint8_t(type), uint8_t(type >> 8), uint8_t(len), uint8_t(len >> 8)});
        doc.insert(doc.end(), data.begin(), data.end());
    };
    record(DOCUMENT_PARAMETERS, {0, 0, 0});
    std::vector<uint8_t> name(tiff.begin(), tiff.end());
    name.push_back(0);
    record(TIFF_FILE, name);
    WriteText(doc_path, std::string(doc.begin(), doc.end()));
    args_infopkt o{};
    o.fname = doc_path.c_str();
    o.fmode = "r";
    InfopktStream *ips = TovkIntInfopktOpen(&o);
    if (ips == nullptr) {
        out->res.status = ZQ_STATUS_ERROR;
        out->done = true;
        return;
    }
    args_fax a{};
    a.s_ips = ips;
    a.local_id = "+1 555 0102";
    a.ecm_override = -1;
    TovkFaxSend(line, &a);
    out->res = a.res;
    args_infopkt c{};
    c.ips = ips;
    TovkIntInfopktClose(&c);
    out->done = true;
}

// The application clears the call; the release wait's status.
void clear_call(LINE_STRUCT *line)
{
    args_cc d = call_args(5000);
    d.cause = 16;
    TovkCallDisconnect(line, &d);
    EXPECT_EQ(+d.res.status, 0u) << d.res.code;
    args_cc w = call_args(10000);
    TovkCallWaitForRelease(line, &w);
    EXPECT_EQ(+w.res.status, 0u) << w.res.code;
}

// ---- SIPp's scenarios ------------------------------------------------------------------

// SIPp called: answers G.711, accepts the host's T.38 re-INVITE, and takes
// the BYE.
std::string uas_call(uint16_t t38_port)
{
    using namespace pyrn::testing;
    return SippScenario("outbound fax call",
                        RecvRequest("INVITE") + UasReply(200, "OK", true, true, kPcmuMedia) +
                            RecvRequest("ACK") + RecvRequest("INVITE") +
                            UasReply(200, "OK", false, true, T38Media(std::to_string(t38_port))) + RecvRequest("ACK") +
                            RecvRequest("BYE") + UasReply(200, "OK", false, false));
}

SippRun sipp_run(const std::string &scenario, const std::string &remote)
{
    SippRun r;
    r.scenario = scenario;
    r.remote = remote;
    r.service = remote.empty() ? "" : "551";
    r.media_port = pyrn::testing::FreeUdpPort();
    r.timeout_s = 90;
    r.message_log = true;
    return r;
}

// The media port of the host's SDP bodies in SIPp's log: the last m= line
// of the kind SIPp received.
int host_media_port(const std::string &messages, const char *kind)
{
    int port = -1;
    for (const auto &b : pyrn::testing::SdpBodies(messages)) {
        if (b.first)
            continue;
        const size_t at = b.second.find(std::string("m=") + kind + " ");
        if (at != std::string::npos)
            port = std::atoi(b.second.c_str() + at + 3 + std::strlen(kind));
    }
    return port;
}

// The requests of a method SIPp's log holds, received or sent.
size_t sipp_requests(const std::string &messages, const char *method)
{
    size_t n = 0;
    for (const auto &m : pyrn::testing::ReadSippMessages(messages))
        n += m.start_line.rfind(std::string(method) + " ", 0) == 0;
    return n;
}

// ---- spandsp's audio fax terminal behind the test's RTP --------------------------------

// spandsp's fax terminal (calling, sending the file) on G.711 mu-law RTP:
// 20 ms a packet both ways, paced by the clock, until phase E or the limit.
class AudioFarEnd {
public:
    AudioFarEnd()
    {
        fd_ = pyrn::testing::loopback_udp(&port_);
        fax_ = fax_init(nullptr, true);
        t30_set_phase_e_handler(fax_get_t30_state(fax_), phase_e, this);
    }
    ~AudioFarEnd()
    {
        stop();
        if (fax_ != nullptr)
            fax_free(fax_);
        if (fd_ >= 0)
            close(fd_);
    }
    uint16_t port() const { return port_; }
    t30_state_t *t30() { return fax_get_t30_state(fax_); }
    void start(uint16_t board_port)
    {
        board_ = board_port;
        thread_ = std::thread([this] { run(); });
    }
    void stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    int phase_e() const { return result_.load(); }
    uint32_t received() const { return rx_packets_.load(); }

private:
    static void phase_e(t30_state_t *, void *user, int result)
    {
        static_cast<AudioFarEnd *>(user)->result_ = result;
    }
    void run()
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(board_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        uint16_t seq = 1;
        uint32_t ts = 0;
        const uint32_t ssrc = 0x5ec0fa11u;
        int16_t pcm[160];
        uint8_t pkt[12 + 160];
        auto next = std::chrono::steady_clock::now();
        const auto until = next + 90s;
        while (!stop_ && result_.load() < 0 && std::chrono::steady_clock::now() < until) {
            // what the board sent
            uint8_t in[1500];
            for (;;) {
                const ssize_t n = recv(fd_, in, sizeof in, MSG_DONTWAIT);
                if (n < 12)
                    break;
                const size_t head = 12 + 4 * size_t(in[0] & 0x0F);
                if ((in[0] >> 6) != 2 || (in[1] & 0x7F) != 0 || size_t(n) <= head)
                    continue;
                int16_t amp[1500];
                const size_t samples = size_t(n) - head;
                for (size_t i = 0; i < samples; ++i)
                    amp[i] = ulaw_to_linear(in[head + i]);
                fax_rx(fax_, amp, int(samples));
                ++rx_packets_;
            }
            // 20 ms of ours
            const int got = fax_tx(fax_, pcm, 160);
            for (int i = got; i < 160; ++i)
                pcm[i] = 0;
            pkt[0] = 0x80;
            pkt[1] = 0;
            pkt[2] = uint8_t(seq >> 8);
            pkt[3] = uint8_t(seq);
            for (int i = 0; i < 4; ++i) {
                pkt[4 + i] = uint8_t(ts >> (24 - 8 * i));
                pkt[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
            }
            for (int i = 0; i < 160; ++i)
                pkt[12 + i] = linear_to_ulaw(pcm[i]);
            (void)sendto(fd_, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            ++seq;
            ts += 160;
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    }

    int fd_ = -1;
    uint16_t port_ = 0, board_ = 0;
    fax_state_t *fax_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> result_{-1};
    std::atomic<uint32_t> rx_packets_{0};
};

void t30_for_test(t30_state_t *t, const char *ident)
{
    if (std::getenv("PYRN_SIP_CHAIN_STEPS") != nullptr) {
        // spandsp's account of the call among the steps
        span_log_set_level(t30_get_logging_state(t), SPAN_LOG_FLOW);
        span_log_set_message_handler(t30_get_logging_state(t), [](int, const char *m) { step(m); });
    }
    t30_set_tx_ident(t, ident);
    t30_set_ecm_capability(t, false);
    t30_set_supported_modems(t, T30_SUPPORT_V17 | T30_SUPPORT_V29 | T30_SUPPORT_V27TER);
    t30_set_supported_compressions(t, T30_SUPPORT_T4_1D_COMPRESSION);
}

// ---- the cases -------------------------------------------------------------------------

enum class Media { kT38, kAudio };

struct InboundCase {
    const char *name;
    Media media;
    int pages;
};

class SipChain : public ::testing::Test {
protected:
    void SetUp() override
    {
        sipp_ = qt::FindProgram("sipp");
        PYRN_REQUIRE_PEER(!sipp_.empty(), "sipp", "sip-tester");
    }
    std::string sipp_;
};

// SIPp calls the application, which waits with the call-control API and
// accepts; the fax arrives by T.38 after SIPp's re-INVITE, or by G.711
// audio when the host module never moves a call to T.38; the application
// clears the call after the last page. The far terminal (identity ident)
// sends pages pages, received the same pixel for pixel; messages is SIPp's
// log of the call.
void inbound_fax(const std::string &sipp, Chain &chain, Media media, const std::string &name, int pages,
                 const std::string &ident, std::string *messages)
{
    const std::string source = chain.dir() + "/source" + name + ".tif",
                      received = chain.dir() + "/received" + name + ".tif";
    ASSERT_TRUE(write_pages(source, pages));

    std::unique_ptr<vbtest::T38FarEnd> t38;
    std::unique_ptr<AudioFarEnd> audio;
    uint16_t audio_port = 0, t38_port = 0;
    if (media == Media::kT38) {
        vbtest::T38FarEndOptions o;
        o.caller = true;
        t38.reset(new vbtest::T38FarEnd(o));
        ASSERT_NE(t38->Port(), 0);
        t30_for_test(t38->T30(), ident.c_str());
        t30_set_tx_file(t38->T30(), source.c_str(), -1, -1);
        t38_port = t38->Port();
    } else {
        audio.reset(new AudioFarEnd);
        ASSERT_NE(audio->port(), 0);
        t30_for_test(audio->t30(), ident.c_str());
        t30_set_tx_file(audio->t30(), source.c_str(), -1, -1);
        audio_port = audio->port();
    }

    // 1. the application waits for a call; SIPp calls 551
    args_cc rd = call_args(5000);
    rd.mode = 1;
    TovkCallRingDetect(chain.line(), &rd);
    ASSERT_EQ(+rd.res.status, 0u) << rd.res.code << chain.log();
    SippPeer uac;
    const std::string sc = qt::WriteScenario("sip_chain_" + name + ".xml", uac_call(audio_port, t38_port));
    ASSERT_TRUE(uac.Start(sipp, sipp_run(sc, "127.0.0.1:" + std::to_string(chain.sip()))));
    args_cc w = call_args(15000);
    (void)TovkCallWaitForSetup(chain.line(), &w);
    ASSERT_EQ(+w.res.status, 0u) << w.res.code << chain.log() << uac.Output();
    ASSERT_EQ(+w.res.code, 352u) << "a call arrived" << chain.log();
    EXPECT_STREQ(w.cres.called_pn, "551");
    step("the call arrived");
    // 2. accepted
    args_cc a = call_args(5000);
    TovkCallAccept(chain.line(), &a);
    ASSERT_EQ(+a.res.status, 0u) << a.res.code << chain.log();
    args_cc wa = call_args(10000);
    TovkCallWaitForAccept(chain.line(), &wa);
    ASSERT_EQ(+wa.res.status, 0u) << wa.res.code << chain.log();
    step("the call is accepted");
    // 3. the fax: the application receives while the far terminal sends
    // to the channel's media port (the first of the configured range)
    FaxResult got;
    std::thread rx([&] { receive_fax(chain.line(), received, &got); });
    if (t38) {
        // the far end sends once the host has answered SIPp's re-INVITE
        EXPECT_TRUE(wait_for([&] { return host_media_port(uac.messages(), "image") > 0; }, 10000))
            << "the host's T.38 answer" << uac.Output();
        t38->Start(chain.media());
    } else {
        audio->start(chain.media());
    }
    step("the far end starts");
    const bool ended = wait_for([&] { return got.done.load(); }, 90000);
    if (!ended) {
        // the session did not end: clear the call to free the receiver
        ADD_FAILURE() << "the reception did not end" << chain.log();
        args_cc d = call_args(5000);
        TovkCallDisconnect(chain.line(), &d);
    }
    rx.join();
    EXPECT_EQ(+got.res.status, 0u) << got.res.code << chain.log();
    EXPECT_EQ(got.pages, uint32_t(pages));
    // each end read the other's identity: the far end's TSI, our CSI
    EXPECT_EQ(got.remote_id.find(ident), 0u) << "this call's TSI: '" << got.remote_id << "'";
    EXPECT_STREQ(t30_get_rx_ident(t38 ? t38->T30() : audio->t30()), "+1 555 0103") << "our CSI";
    EXPECT_TRUE(wait_for([&] { return (t38 ? t38->PhaseE() : audio->phase_e()) >= 0; }, 10000));
    const int phase_e = t38 ? t38->PhaseE() : audio->phase_e();
    EXPECT_EQ(phase_e, T30_ERR_OK) << t30_completion_code_to_str(phase_e);
    if (t38)
        t38->Stop();
    else
        audio->stop();
    step("the reception ended");
    // 4. the application clears; SIPp takes the BYE
    if (ended)
        clear_call(chain.line());
    EXPECT_EQ(uac.Wait(20000ms), 0) << "SIPp's scenario ran to its end" << uac.Output();
    if (!::testing::Test::HasFailure())
        expect_same_pages(source, received, size_t(pages));
    *messages = uac.messages();
}

// A case's inbound call on a chain of its own; the host's answers name the
// channel's media port.
void inbound_call(const std::string &sipp, const InboundCase &k)
{
    ChainSettings s;
    if (k.media == Media::kAudio)
        s.fax_transport = "t38_never";
    Chain chain;
    std::string why;
    ASSERT_TRUE(chain.start(s, &why)) << why;
    std::string messages;
    ASSERT_NO_FATAL_FAILURE(inbound_fax(sipp, chain, k.media, "inbound", k.pages, "+1 555 0201", &messages));
    // the host's answers named the channel's media port
    if (k.media == Media::kT38) {
        EXPECT_EQ(host_media_port(messages, "image"), chain.media());
    }
    EXPECT_EQ(host_media_port(messages, "audio"), chain.media());
    step("cleared");
    // 5. nothing left, every process ends clean
    step("the call is cleared");
    chain.expect_nothing_left();
    bool clean = false;
    chain.stop(&clean);
    step("stopped");
}

// The inbound calls: by T.38 after SIPp's re-INVITE, and by G.711 audio
// alone.
class SipChainInbound : public SipChain, public ::testing::WithParamInterface<InboundCase> {};

TEST_P(SipChainInbound, TheApplicationAnswersAndReceivesTheFax)
{
    inbound_call(sipp_, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Calls, SipChainInbound,
                         ::testing::Values(InboundCase{"T38TwoPages", Media::kT38, 2},
                                           InboundCase{"G711OnePage", Media::kAudio, 1}),
                         [](const ::testing::TestParamInfo<InboundCase> &i) { return std::string(i.param.name); });

// The application places a SIP call with the line call API to SIPp, which
// answers G.711; the fax session's start has the host module re-INVITE to
// T.38, which SIPp accepts; the pages of source go to spandsp's T.38
// terminal (identity ident) into received, the same pixel for pixel; the
// application clears the call. messages is SIPp's log of the call.
void outbound_t38_fax(const std::string &sipp, Chain &chain, const std::string &name, int pages,
                      const std::string &ident, std::string *messages)
{
    const std::string source = chain.dir() + "/source" + name + ".tif",
                      received = chain.dir() + "/received" + name + ".tif";
    ASSERT_TRUE(write_pages(source, pages));
    vbtest::T38FarEndOptions o;
    o.caller = false;
    o.noPacing = true;  // its control frames at once: the board paces the pages
    vbtest::T38FarEnd far(o);
    ASSERT_NE(far.Port(), 0);
    t30_for_test(far.T30(), ident.c_str());
    t30_set_rx_file(far.T30(), received.c_str(), -1);
    SippPeer uas;
    const std::string sc = qt::WriteScenario("sip_chain_" + name + ".xml", uas_call(far.Port()));
    ASSERT_TRUE(uas.Start(sipp, sipp_run(sc, "")));
    ASSERT_TRUE(uas.WaitListening(10s));
    // 1. the call, placed and connected
    std::string number = "sip:777@127.0.0.1:" + std::to_string(uas.port());
    args_cc c = call_args(5000);
    c.phonenum = &number[0];
    TovkCallSetup(chain.line(), &c);
    ASSERT_EQ(+c.res.status, 0u) << c.res.code << chain.log();
    args_cc wc = call_args(15000);
    ASSERT_EQ(TovkCallWaitForComplete(chain.line(), &wc), 1) << chain.log() << uas.Output();
    ASSERT_EQ(+wc.res.code, 333u) << "connected" << chain.log();
    step("the call is connected");
    // 2. the fax: the session's start moves the call to T.38; the far
    // terminal answers once SIPp has the re-INVITE's ACK (the channel then
    // runs UDPTL)
    FaxResult sent;
    std::thread tx([&] { send_fax(chain.line(), source, chain.dir() + "/source" + name + ".ips", &sent); });
    EXPECT_TRUE(wait_for([&] { return sipp_requests(uas.messages(), "ACK") >= 2; }, 10000))
        << "the host's T.38 re-INVITE was not acknowledged" << uas.Output();
    far.Start(chain.media());
    const bool ended = wait_for([&] { return sent.done.load(); }, 90000);
    if (!ended) {
        ADD_FAILURE() << "the sending did not end" << chain.log();
        args_cc d = call_args(5000);
        TovkCallDisconnect(chain.line(), &d);
    }
    tx.join();
    EXPECT_EQ(+sent.res.status, 0u) << sent.res.code << chain.log();
    EXPECT_TRUE(wait_for([&] { return far.PhaseE() >= 0; }, 10000));
    EXPECT_EQ(far.PhaseE(), T30_ERR_OK) << t30_completion_code_to_str(far.PhaseE());
    EXPECT_STREQ(t30_get_rx_ident(far.T30()), "+1 555 0102") << "our TSI";
    far.Stop();
    step("the sending ended");
    // 3. the application clears
    if (ended)
        clear_call(chain.line());
    EXPECT_EQ(uas.Wait(20000ms), 0) << "SIPp's scenario ran to its end" << uas.Output();
    if (!::testing::Test::HasFailure())
        expect_same_pages(source, received, size_t(pages));
    *messages = uas.messages();
}

TEST_F(SipChain, OutboundT38FaxOfTwoPages)
{
    Chain chain;
    std::string why;
    ASSERT_TRUE(chain.start(ChainSettings{}, &why)) << why;
    std::string messages;
    ASSERT_NO_FATAL_FAILURE(outbound_t38_fax(sipp_, chain, "outbound", 2, "+1 555 0202", &messages));
    // the host's re-INVITE offered T.38 on the channel's media port
    int image = -1;
    for (const auto &b : pyrn::testing::SdpBodies(messages))
        if (!b.first && b.second.find("m=image ") != std::string::npos)
            image = std::atoi(b.second.c_str() + b.second.find("m=image ") + 8);
    EXPECT_EQ(image, chain.media());
    // 4. nothing left, every process ends clean
    step("the call is cleared");
    chain.expect_nothing_left();
    bool clean = false;
    chain.stop(&clean);
    step("stopped");
}

// Two applications that stop while their line waits for a call, at once,
// before the host module has confirmed the ring detection: none leaves a
// record waiting in the host module, and the next application's call is
// answered by it, not lost to a stale record.
TEST_F(SipChain, AnApplicationThatStopsWhileItWaitsLeavesNothingWaiting)
{
    Chain chain;
    std::string why;
    ASSERT_TRUE(chain.start(ChainSettings{}, &why)) << why;
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        args_cc rd = call_args(5000);
        rd.mode = 1;
        TovkCallRingDetect(chain.line(), &rd);
        ASSERT_EQ(+rd.res.status, 0u) << rd.res.code << chain.log();
        EXPECT_EQ(chain.close_application(), 0);
        ASSERT_TRUE(chain.open_application(&why)) << why;
    }
    // the next call reaches this application
    args_cc rd = call_args(5000);
    rd.mode = 1;
    TovkCallRingDetect(chain.line(), &rd);
    ASSERT_EQ(+rd.res.status, 0u) << rd.res.code << chain.log();
    SippPeer uac;
    const std::string sc = qt::WriteScenario("sip_chain_after_stops.xml", uac_call(0, 0));
    ASSERT_TRUE(uac.Start(sipp_, sipp_run(sc, "127.0.0.1:" + std::to_string(chain.sip()))));
    args_cc w = call_args(10000);
    (void)TovkCallWaitForSetup(chain.line(), &w);
    ASSERT_EQ(+w.res.code, 352u) << "the call reached the waiting application" << chain.log() << uac.Output();
    args_cc a = call_args(5000);
    TovkCallAccept(chain.line(), &a);
    args_cc wa = call_args(10000);
    TovkCallWaitForAccept(chain.line(), &wa);
    ASSERT_EQ(+wa.res.status, 0u) << wa.res.code << chain.log();
    clear_call(chain.line());
    EXPECT_EQ(uac.Wait(20000ms), 0) << "SIPp's scenario ran to its end" << uac.Output();
    chain.expect_nothing_left();
    bool clean = false;
    chain.stop(&clean);
}

// ---- fax after fax on one line ---------------------------------------------------------

// A fax server attaches its line once and takes call after call on it,
// clearing each, with no line reset between them: each fax session starts
// from a clean fax state, so the second and third faxes of the line go as
// the first did. Each call has a far terminal of its own, with an
// identity of its own that the application must read for that call.
constexpr int kFaxesInARow = 3;

std::string far_ident(int call) { return "+1 555 02" + std::to_string(10 + call); }

// One outbound T.38 fax of the line to SIPp and spandsp's terminal, cleared.
void outbound_fax_of_a_kept_line(const std::string &sipp, Chain &chain, int call)
{
    SCOPED_TRACE("outbound call " + std::to_string(call + 1));
    std::string messages;
    ASSERT_NO_FATAL_FAILURE(
        outbound_t38_fax(sipp, chain, "kept_out" + std::to_string(call), 1 + call % 2, far_ident(call), &messages));
    chain.expect_nothing_left();
}

// One inbound T.38 fax to the line from SIPp and spandsp's terminal, cleared.
void inbound_fax_of_a_kept_line(const std::string &sipp, Chain &chain, int call)
{
    SCOPED_TRACE("inbound call " + std::to_string(call + 1));
    std::string messages;
    ASSERT_NO_FATAL_FAILURE(inbound_fax(sipp, chain, Media::kT38, "kept_in" + std::to_string(call), 1 + call % 2,
                                        far_ident(call), &messages));
    chain.expect_nothing_left();
}

struct KeptLineCase {
    const char *name;
    void (*call)(const std::string &, Chain &, int);
};

class SipChainKeptLine : public SipChain, public ::testing::WithParamInterface<KeptLineCase> {};

TEST_P(SipChainKeptLine, FaxAfterFaxOnOneLineWithoutAReset)
{
    Chain chain;
    std::string why;
    ASSERT_TRUE(chain.start(ChainSettings{}, &why)) << why;
    for (int call = 0; call < kFaxesInARow && !::testing::Test::HasFailure(); ++call)
        GetParam().call(sipp_, chain, call);
    bool clean = false;
    chain.stop(&clean);
}

INSTANTIATE_TEST_SUITE_P(Calls, SipChainKeptLine,
                         ::testing::Values(KeptLineCase{"Sending", outbound_fax_of_a_kept_line},
                                           KeptLineCase{"Receiving", inbound_fax_of_a_kept_line}),
                         [](const ::testing::TestParamInfo<KeptLineCase> &i) { return std::string(i.param.name); });

// A fax server's load on one board: 120 lines, each taking call after call.
// SIPp keeps 120 calls open at once and starts the next as soon as one
// ends, 240 in all: each is answered by whichever line waits, held a
// second and cleared by SIPp's BYE, so that the calls of all lines end
// within moments of each other and the next ones come at once; the host
// module then asks the board's call switch for dozens of disconnects and
// connects before it reads a reply. Every call is answered and released
// (SIPp counts no failed call), every call-switch request has its reply,
// and nothing of any call is left: no connection, no media port, no call
// record or timer in the host module.
TEST_F(SipChain, OneHundredTwentyLinesTakeCallsBackToBack)
{
    constexpr int kLines = 120, kCalls = 2 * kLines;
    ChainSettings s;
    s.lines = kLines;
    // Room beside the 240 numbers the lines hold: a port another process
    // took meanwhile (the range was free only when it was chosen) is
    // answered with another number, as the IP port offers one when the
    // board finds a port in use.
    s.media_ports_per_line = 6;
    Chain chain;
    std::string why;
    ASSERT_TRUE(chain.start(s, &why)) << why;
    // static ring detection (on by default) arms each line again after its call
    for (int i = 0; i < kLines; ++i) {
        args_cc rd = call_args(10000);
        rd.mode = -1;
        TovkCallRingDetect(chain.line(i), &rd);
        ASSERT_EQ(+rd.res.status, 0u) << "line " << i << ": " << rd.res.code;
    }
    step("120 lines wait");
    using namespace pyrn::testing;
    const std::string sc = qt::WriteScenario(
        "sip_chain_load.xml",
        SippScenario("back-to-back calls", UacInvite(kPcmuMedia) + UacProvisionals() + RecvResponse(200, true) +
                                               UacRequest("ACK", 1, "[branch-5]") + Pause(1000) +
                                               UacRequest("BYE", 2, "[branch-7]", true) + RecvResponse(200)));
    SippRun run = sipp_run(sc, "127.0.0.1:" + std::to_string(chain.sip()));
    // SIPp's media port (and the RTCP one after it) outside the board's range
    for (int i = 0; i < 50 && run.media_port + 1 >= chain.media() &&
                    run.media_port < chain.media() + kLines * s.media_ports_per_line;
         ++i)
        run.media_port = pyrn::testing::FreeUdpPort();
    run.calls = kCalls;
    run.limit = kLines;
    run.rate = 2 * kLines;
    run.timeout_s = 240;
    run.message_log = false;
    SippPeer uac;
    ASSERT_TRUE(uac.Start(sipp_, run));
    // SIPp ends once its last call has passed or failed.
    std::atomic<bool> sipp_done{false};
    int sipp = -1;
    std::thread watcher([&] {
        sipp = uac.Wait(240000ms);
        sipp_done = true;
    });
    // Each line takes the calls that reach it until all of SIPp's are
    // answered (or SIPp gave up); a call ends when SIPp clears it.
    std::atomic<int> answered{0}, released{0};
    std::vector<int> taken(kLines, 0);
    std::vector<std::string> failures(kLines);
    std::vector<std::thread> lines;
    const auto until = std::chrono::steady_clock::now() + 240s;
    for (int i = 0; i < kLines; ++i)
        lines.emplace_back([&, i] {
            LINE_STRUCT *l = chain.line(i);
            while (answered.load() < kCalls && !sipp_done.load() && std::chrono::steady_clock::now() < until) {
                args_cc w = call_args(2000);
                (void)TovkCallWaitForSetup(l, &w);
                if (w.res.code == 353)
                    continue;  // no call came in time: wait again
                if (w.res.code != 352) {
                    failures[size_t(i)] = "the wait for a call: " + std::to_string(w.res.status) + "," +
                                          std::to_string(w.res.code);
                    return;
                }
                answered++;
                taken[size_t(i)]++;
                args_cc a = call_args(10000);
                TovkCallAccept(l, &a);
                args_cc wa = call_args(30000);
                TovkCallWaitForAccept(l, &wa);
                if (wa.res.status != 0) {
                    failures[size_t(i)] = "the accept: " + std::to_string(wa.res.code);
                    return;
                }
                args_cc wr = call_args(60000);
                TovkCallWaitForRelease(l, &wr);
                if (wr.res.status != 0) {
                    failures[size_t(i)] = "the release: " + std::to_string(wr.res.status) + "," +
                                          std::to_string(wr.res.code);
                    return;
                }
                released++;
            }
        });
    for (auto &t : lines)
        t.join();
    step("the lines are done");
    watcher.join();
    for (int i = 0; i < kLines; ++i)
        EXPECT_EQ(failures[size_t(i)], "") << "line " << i;
    EXPECT_EQ(answered.load(), kCalls);
    EXPECT_EQ(released.load(), kCalls);
    EXPECT_EQ(sipp, 0) << "SIPp's calls all passed" << uac.Report();
    const std::string trace = chain.host_trace();
    EXPECT_EQ(trace.find("no reply from the call switch"), std::string::npos) << "a call-switch request unanswered";
    int busy = 0;
    for (int n : taken)
        busy += n > 0;
    EXPECT_GT(busy, 1) << "the calls went to more than one line";
    if (::testing::Test::HasFailure())
        std::fprintf(stderr, "%s\n", chain.log().substr(0, 4000).c_str());
    chain.expect_nothing_left();
    bool clean = false;
    chain.stop(&clean);
    step("stopped");
}

}  // namespace
