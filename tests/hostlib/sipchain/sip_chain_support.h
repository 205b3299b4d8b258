// What the SIP chain's test programs share: the chain's processes started
// as a user starts them (varneld on a socket in a folder of its own, the
// virtual board's pyrnhost), the call-control file and routing table a
// user writes for the IP port's B-channels and host module 1, the
// application's lines, SIPp's inbound call and the checks every process's
// end is held to.
#ifndef PYRN_TESTS_SIP_CHAIN_SUPPORT_H
#define PYRN_TESTS_SIP_CHAIN_SUPPORT_H

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_process.h"
#include "host_sipp.h"
#include "loopback_udp.h"
#include "tovk_cc.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_res.h"

namespace sipchain {

constexpr uint8_t kModule = 5;   // the virtual board
constexpr uint8_t kChannel = 2;  // its first DSP channel: B-channel 0 of the IP port
// The IP port's address: the media run on this host's own stack.
constexpr const char *kIpAddress = "127.0.0.1";

// What pyrnhost prints of host module 1 as it stops when none of its call
// records or timers is left.
constexpr const char *kHostModuleHoldsNothing =
    "host module 1: holding 0 active, 0 waiting, 0 pending call records, 0 armed timers\n";

inline bool wait_for(const std::function<bool()> &cond, int ms)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Consecutive UDP ports from an even one, free a moment ago (the IP port's
// media range: audio and image of each B-channel, four by default); 0 when
// none.
inline uint16_t free_media_range(int count = 4)
{
    for (int i = 0; i < 50; ++i) {
        uint16_t p = pyrn::testing::FreeUdpPort();
        p = uint16_t(p & ~1u);
        if (p < 1024 || p > 65000 - count)
            continue;
        bool all = true;
        for (int k = 0; k < count && all; ++k)
            all = pyrn::testing::loopback_udp_free(uint16_t(p + k));
        if (all)
            return p;
    }
    return 0;
}

// The arguments of a call command or wait of the line call API, SIP calls.
inline args_cc call_args(int64_t timeout_ms)
{
    args_cc a;
    std::memset(&a, 0, sizeof a);
    a.timeout = timeout_ms;
    a.call_protocol_code = 2;
    return a;
}

// varneld serving the driver on a socket in dir; device is then the
// device name the chain's processes open.
inline bool start_driver(pyrn::testing::ChildProcess &driver, const std::string &dir, std::string *device,
                         std::string *why)
{
    const std::string sock = dir + "/varneld.sock";
    if (!driver.start({VARNELD_PATH, "--socket", sock, "--pause-ms", "0"}, "", dir + "/varneld.err")) {
        *why = "varneld did not start";
        return false;
    }
    struct stat st;
    if (!wait_for([&] { return stat(sock.c_str(), &st) == 0; }, 10000)) {
        *why = "varneld made no socket";
        return false;
    }
    *device = "unix:" + sock;
    return true;
}

// The virtual board (kModule) with its DSP channels, up.
inline bool start_board(pyrn::testing::ChildProcess &board, const std::string &device, const std::string &dir,
                        int channels, std::string *why)
{
    if (!board.start({PYRNHOST_PATH, "--library", PYRNVB_PATH, "--module", std::to_string(kModule), "--channels",
                      std::to_string(channels)},
                     device, dir + "/board.err") ||
        !board.read_until("status 0: root returns 0\n", 20000)) {
        *why = "the board did not start: " + board.text();
        return false;
    }
    return true;
}

// The routing table's text for the IP port's B-channels (the board's first
// four channels at the least): calls to 55x.
inline std::string routing_table(int lines)
{
    return "[routing.1]\nchannel = 0-" + std::to_string(lines > 4 ? lines - 1 : 3) + "\ncalled_address = 55x\n";
}

// The call-control file's text, as a user writes it, up to the host
// module's SIP settings: the board with its IP port of `lines` B-channels
// on the media ports from media (media_count of them), host module 1 with
// the real SIP library on sip_port and the routing table routing.
inline std::string call_control(const std::string &routing, uint16_t media, int media_count, int lines,
                                uint16_t sip_port)
{
    std::ostringstream c;
    c << "internal_trace = verbose\n"
      << "api_trace = verbose\n"
      << "[module." << int(kModule) << "]\n"
      << "[module." << int(kModule) << "/ethernet.1]\n"
      << "ip_address = " << kIpAddress << "\n"
      << "media_port_min = " << media << "\nmedia_port_max = " << media + media_count - 1 << "\n"
      << "[module." << int(kModule) << "/host_cc.1]\n"
      << "host_module = 1\nnumber_of_channels = " << lines << "\n"
      << "[host_module.1]\nenabled = true\nmodule_library = " << QELTSIP_LIBRARY << "\n"
      << "routing_table = " << routing << "\ninbound_call_timeout = 20000\n"
      << "[host_module.1/parameters]\nsip_Contact = 127.0.0.1:" << sip_port << "\n"
      << "sip_From = fax@127.0.0.1\nsip_max_sessions = " << 2 * lines << "\nsip_ip_preference = ipv4_only\n";
    return c.str();
}

// The application's line on the board's DSP channel, brought up as call
// control serves it (no telephony reset); nullptr with why on a failure.
inline LINE_STRUCT *attach_line(uint8_t channel, std::string *why)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof la);
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_FAX, channel, kModule, 1};
    la.mode = TOVK_SESSION_MODE_LINE;
    LINE_STRUCT *line = TovkSessionAttach(&la);
    if (line == nullptr) {
        *why = "no line: " + std::to_string(la.res.status) + "," + std::to_string(la.res.code);
        return nullptr;
    }
    args_line_admin reset;
    std::memset(&reset, 0, sizeof reset);
    reset.skip_teleph = 1;
    if (TovkLineReset(line, &reset) != 0) {
        *why = "the line's reset: " + std::to_string(reset.res.status) + "," + std::to_string(reset.res.code);
        return line;  // attached: the caller detaches it
    }
    return line;
}

inline void detach_line(LINE_STRUCT *line)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof la);
    TovkSessionDetach(line, &la);
}

// No crash or sanitizer report on the processes' standard error.
inline void expect_no_crash_report(std::initializer_list<pyrn::testing::ChildProcess *> processes)
{
    for (pyrn::testing::ChildProcess *p : processes) {
        const std::string e = p->errors();
        for (const char *bad : {"Sanitizer", "runtime error", "Segmentation", "Aborted", "terminate called"})
            EXPECT_EQ(e.find(bad), std::string::npos) << e;
    }
}

inline std::string pcmu_media(uint16_t port)
{
    return "m=audio " + std::to_string(port) + " RTP/AVP 0\n      a=rtpmap:0 PCMU/8000";
}

// SIPp calling 551: the INVITE with G.711 (on audio_port, or SIPp's own
// media port when 0); with t38_port a re-INVITE to T.38 after a pause;
// then it waits for the application's BYE.
inline std::string uac_call(uint16_t audio_port = 0, uint16_t t38_port = 0)
{
    using namespace pyrn::testing;
    std::string steps = UacInvite(audio_port != 0 ? pcmu_media(audio_port) : std::string(kPcmuMedia)) +
                        UacProvisionals() + RecvResponse(200, true) + UacRequest("ACK", 1, "[branch-5]");
    if (t38_port != 0)
        steps += Pause(300) + UacInvite(T38Media(std::to_string(t38_port)), 2, 2, true) + UacProvisionals() +
                 RecvResponse(200) + UacRequest("ACK", 2, "[branch-6]");
    steps += RecvRequest("BYE") + UasReply(200, "OK", false, false);
    return SippScenario(audio_port != 0 || t38_port != 0 ? "inbound fax call" : "inbound call", steps);
}

}  // namespace sipchain

#endif
