// IP calls through SIPp and the virtual board, in one process: the virtual
// board as module 5 with its four channels waiting (RING_DETECT), host
// module 1 on the real SIP library, and the scripted IP_CC client as the
// board's call control answering every call by itself (SETUP_IND ->
// CONNECT; DISCONNECT -> RELEASE; RELEASE -> RING_DETECT again). SIPp
// calls 551 (routing rule 3 names the four channels) with at most four
// calls open (-l 4), each an INVITE with PCMU, the ACK of the 200 and at
// once a BYE.
//
// Figures, p50, p99 and the slowest:
//  - INVITE to SETUP_IND: the time SIPp stamped on the INVITE in its
//    message log (-trace_msg, its wall clock) to the client's read of the
//    SETUP_IND of the same Call-ID (the same clock). A call that came
//    before its channel was armed again waits for it: those are counted,
//    and the calls that found their channel waiting have a line of their own;
//  - CONNECT request to CONNECT event, on the client's steady clock: the
//    library's 200, SIPp's ACK, the call switch's RTP connect;
//  - calls per second: calls released over the time from the first INVITE
//    to the last RELEASE.
// An INVITE whose SETUP_IND never came is counted: an event the host
// could not hand to the client (its trace says "SendEventPacket: error=6",
// the client's receive buffers stayed full for the whole bounded wait) is
// lost, and that call is never answered.
// After the run the client clears the four waiting channels and the
// program prints what is left (call-switch nodes, listed records, armed
// timers) and whether the rig stopped clean.
//
//   pyrn_hostmod_sipp_bench                  40 calls
//   pyrn_hostmod_sipp_bench --calls=200      a longer run (PYRN_HOSTMOD_SIPP_CALLS too)
//   PYRN_HOSTMOD_SIPP_TRACE=file             the host module's verbose trace into the file
//   --rate=N                                 SIPp's calls a second (default 200; -l 4 bounds it)
//
// Figures, never a verdict: the program ends 0 whatever it measured.
//
// Above about 165 calls a second INVITE to SETUP_IND has a p99 near 50 ms:
// that is the board's credit flow control, not a lost wake-up. Each call
// sends two requests to the call switch on the board's common channel
// (connect before SETUP_IND, disconnect at release); the board grants that
// queue 100 packets in each credit report and reports every 300 ms, so at
// 200 calls a second the credit runs out some 250 ms into each period and
// the next connect (and the calls queued behind it) waits in the driver
// for the next report.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host_sipp.h"
#include "ipcc_board_rig.h"
#include "ipcc_client.h"
#include "qeltsip_harness.h"
#include "tovk_ipcc.h"

namespace {

using namespace pyrn::testing;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;
constexpr unsigned kChannels = IpccBoardRig::kChannels;

// The call SIPp repeats: INVITE with PCMU, the 200 (its response time
// kept by SIPp), ACK, BYE at once, its 200.
std::string UacCall()
{
    return SippScenario("answered and hung up", UacInvite(kPcmuMedia) + UacProvisionals() + RecvResponse(200, true) +
                                                    UacRequest("ACK", 1, "[branch-5]") +
                                                    UacRequest("BYE", 2, "[branch-7]", true) + RecvResponse(200));
}

// Four distinct UDP ports for the channels' media, each with its odd or
// even neighbour (RTCP) not among the others.
bool channel_ports(uint16_t (&ports)[kChannels])
{
    std::set<uint16_t> taken;
    for (unsigned c = 0; c < kChannels; ++c) {
        uint16_t p = 0;
        for (int tries = 0; tries < 50 && p == 0; ++tries) {
            const uint16_t q = FreeUdpPort();
            if (q != 0 && !taken.count(q) && !taken.count(uint16_t(q + 1)) && !taken.count(uint16_t(q - 1)))
                p = q;
        }
        if (p == 0)
            return false;
        taken.insert(p);
        ports[c] = p;
    }
    return true;
}

struct Percentiles {
    size_t n = 0;
    double p50 = 0, p99 = 0, max = 0;  // ms
};

// Nearest-rank percentiles of durations in microseconds.
Percentiles percentiles(std::vector<double> us)
{
    Percentiles p;
    p.n = us.size();
    if (us.empty())
        return p;
    std::sort(us.begin(), us.end());
    auto rank = [&](double q) {
        size_t i = size_t(q * double(us.size()) + 0.999999);
        return us[std::min(us.size(), std::max<size_t>(i, 1)) - 1] / 1000.0;
    };
    p.p50 = rank(0.50);
    p.p99 = rank(0.99);
    p.max = us.back() / 1000.0;
    return p;
}

void print_line(const char *what, const Percentiles &p)
{
    std::printf("  %-30s p50 %8.3f ms   p99 %8.3f ms   max %8.3f ms   (%zu calls)\n", what, p.p50, p.p99, p.max,
                p.n);
}

std::string text_of(const IpccClient::Event &e, uint32_t tag)
{
    for (const auto &t : e.texts)
        if (t.first == tag)
            return std::string(t.second.c_str());  // up to its NUL
    return "";
}

int option(int argc, char **argv, const char *name, int otherwise)
{
    const std::string prefix = std::string("--") + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0)
            return std::atoi(argv[i] + prefix.size());
    return otherwise;
}

// One channel as the client sees it.
struct Channel {
    uint32_t stack_ref = 0xFFFFFFFFu;
    bool enabled = false;  // RING_DETECT_ENABLED came for the last RING_DETECT
    SteadyClock::time_point connect_sent{};
    WallClock::time_point armed{};
};

int run(const std::string &sipp, int calls, int rate)
{
    CallPorts ports;
    uint16_t media[kChannels];
    if (!ports.Hand() || !channel_ports(media)) {
        std::printf("  no free ports: no figures\n");
        return 0;
    }
    IpccRigSettings settings;
    settings.library = QELTSIP_LIBRARY;
    settings.sip_port = ports.sip;
    settings.max_sessions = 8;
    if (const char *trace = std::getenv("PYRN_HOSTMOD_SIPP_TRACE"))  // the module's verbose trace, slower
        settings.trace = trace;
    IpccBoardRig rig;
    std::string why;
    if (!rig.Start(settings, &why)) {
        std::printf("  the rig did not start (%s): no figures\n", why.c_str());
        return 0;
    }
    IpccClient &client = rig.client();
    Channel ch[kChannels];
    auto user_ref = [](unsigned c) { return 0x10000u | (IpccBoardRig::kFirstChannel + c); };
    auto arm = [&](unsigned c) {
        ch[c].armed = WallClock::now();
        ch[c].enabled = false;
        return client.Request(IP_CC_RING_DETECT_REQUEST,
                              {{IP_CC_USER_REF_TAG, user_ref(c)},
                               {IP_CC_PYRN_CHANNEL_TAG, IpccBoardRig::kFirstChannel + c},
                               {IP_CC_PYRN_MODULE_TAG, IpccBoardRig::kModule},
                               {IP_CC_CALLED_ADDRESS_TAG, ""},
                               {IP_CC_MEDIA_IP_ADDRESS_TAG, "127.0.0.1"},
                               {IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, media[c]},
                               {IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG, media[c]},
                               {IP_CC_FAX_PASSTHROUGH_TAG, 1},
                               {IP_CC_MEDIA_IP_FAMILY_TAG, 2},
                               {IP_CC_MEDIA_IP_FAMILY2_TAG, 2}});
    };
    auto channel_of = [&](const IpccClient::Event &e) -> int {
        const uint32_t c = (e.value(IP_CC_USER_REF_TAG) & 0xFFu) - IpccBoardRig::kFirstChannel;
        return c < kChannels ? int(c) : -1;
    };
    for (unsigned c = 0; c < kChannels; ++c)
        if (!arm(c)) {
            std::printf("  RING_DETECT not sent: no figures\n");
            return 0;
        }

    SippRun r;
    r.scenario = qt::WriteScenario("hostmod_calls.xml", UacCall());
    r.remote = "127.0.0.1:" + std::to_string(ports.sip);
    r.service = "551";
    r.port = ports.sipp_sip;
    r.media_port = ports.sipp_media;
    r.calls = calls;
    r.limit = int(kChannels);
    r.rate = rate;
    r.timeout_s = 30 + calls;
    r.message_log = true;
    SippPeer uac;
    if (!uac.Start(sipp, r)) {
        std::printf("  SIPp did not start: no figures\n");
        return 0;
    }

    // The client answers every call by itself until all are released, no
    // event comes for 10 s, or SIPp's own time-out has passed.
    std::map<std::string, WallClock::time_point> setup_at;  // by Call-ID
    std::vector<double> connect_us;
    std::map<std::string, WallClock::time_point> armed_of;
    int released = 0, errors = 0, others = 0;
    std::map<std::pair<uint32_t, uint32_t>, int> error_kinds;  // (request, error code): count
    std::map<uint32_t, int> other_kinds;
    WallClock::time_point last_release{};
    const auto deadline = SteadyClock::now() + std::chrono::seconds(r.timeout_s + 5);
    auto quiet_since = SteadyClock::now();
    while (released < calls && SteadyClock::now() < deadline && SteadyClock::now() - quiet_since < 10s) {
        IpccClient::Event e;
        if (!client.Read(&e, 200))
            continue;
        quiet_since = SteadyClock::now();
        const int c = channel_of(e);
        switch (e.specifier) {
        case IP_CC_SETUP_IND_EVENT: {
            const WallClock::time_point now = WallClock::now();
            if (c < 0)
                break;
            const std::string id = text_of(e, IP_CC_SIP_CALL_ID_TAG);
            setup_at[id] = now;
            armed_of[id] = ch[c].armed;
            ch[c].stack_ref = e.value(IP_CC_STACK_REF_TAG);
            ch[c].connect_sent = SteadyClock::now();
            (void)client.Request(IP_CC_CONNECT_REQUEST,
                                 {{IP_CC_USER_REF_TAG, user_ref(unsigned(c))}, {IP_CC_STACK_REF_TAG, ch[c].stack_ref}});
            break;
        }
        case IP_CC_CONNECT_EVENT:
            if (c >= 0) {
                const auto waited = SteadyClock::now() - ch[c].connect_sent;
                connect_us.push_back(double(std::chrono::duration_cast<std::chrono::microseconds>(waited).count()));
            }
            break;
        case IP_CC_DISCONNECT_EVENT:
            if (c >= 0)
                (void)client.Request(IP_CC_RELEASE_REQUEST, {{IP_CC_USER_REF_TAG, user_ref(unsigned(c))},
                                                             {IP_CC_STACK_REF_TAG, e.value(IP_CC_STACK_REF_TAG)}});
            break;
        case IP_CC_RELEASE_EVENT:
            ++released;
            last_release = WallClock::now();
            if (c >= 0)
                (void)arm(unsigned(c));
            break;
        case IP_CC_RING_DETECT_ENABLED_EVENT:
            if (c >= 0)
                ch[c].stack_ref = e.value(IP_CC_STACK_REF_TAG), ch[c].enabled = true;
            break;
        case IP_CC_ERROR_EVENT:
            ++errors;
            ++error_kinds[{e.value(IP_CC_COMMAND_CODE_TAG), e.value(IP_CC_ERROR_CODE_TAG)}];
            break;
        default:
            ++others;
            ++other_kinds[e.specifier];
            break;
        }
    }
    const int sipp_status = uac.Wait(std::chrono::seconds(30));
    if (sipp_status < 0)
        uac.Stop();

    // INVITE to SETUP_IND by Call-ID, from SIPp's log.
    std::vector<double> setup_us, setup_waiting_us;  // all calls; those whose channel waited
    int came_first = 0, unannounced = 0;
    WallClock::time_point first_invite = WallClock::time_point::max();
    std::set<std::string> seen;
    for (const SippMessage &m : ReadSippMessages(uac.messages())) {
        if (!m.sent || m.start_line.rfind("INVITE ", 0) != 0 || !seen.insert(m.call_id).second)
            continue;  // the first send of each INVITE only
        first_invite = std::min(first_invite, m.at);
        const auto s = setup_at.find(m.call_id);
        if (s == setup_at.end()) {
            ++unannounced;
            continue;
        }
        const double us = double(std::chrono::duration_cast<std::chrono::microseconds>(s->second - m.at).count());
        setup_us.push_back(us);
        if (m.at < armed_of[m.call_id])
            ++came_first;
        else
            setup_waiting_us.push_back(us);
    }

    print_line("INVITE to SETUP_IND", percentiles(setup_us));
    print_line("  those to a waiting channel", percentiles(setup_waiting_us));
    print_line("CONNECT request to CONNECT", percentiles(connect_us));
    const double seconds =
        first_invite == WallClock::time_point::max()
            ? 0.0
            : std::chrono::duration<double>(last_release - first_invite).count();
    std::printf("  calls per second              %8.1f   (%d of %d calls released in %.2f s; SIPp exit %d)\n",
                seconds > 0 ? released / seconds : 0.0, released, calls, seconds, sipp_status);
    std::printf("  calls before their channel was armed again: %d; INVITEs without a SETUP_IND %d; error events %d, "
                "other events %d\n",
                came_first, unannounced, errors, others);
    for (const auto &k : error_kinds)
        std::printf("    error events for code %" PRIu32 " (a request, or a library event), error %" PRIu32 ": %d\n",
                    k.first.first, k.first.second, k.second);
    if (std::getenv("PYRN_HOSTMOD_SIPP_EVENTS") != nullptr)
        for (const auto &k : other_kinds)
            std::printf("    event %" PRIu32 ": %d\n", k.first, k.second);

    // The four channels stop waiting: their RING_DETECT_ENABLED, then
    // CLEAR, DISCONNECT, RELEASE, RELEASE.
    auto all_enabled = [&] {
        for (const Channel &x : ch)
            if (!x.enabled)
                return false;
        return true;
    };
    for (const auto until = SteadyClock::now() + 5s; !all_enabled() && SteadyClock::now() < until;) {
        IpccClient::Event e;
        const int c = client.Read(&e, 200) ? channel_of(e) : -1;
        if (c >= 0 && e.specifier == IP_CC_RING_DETECT_ENABLED_EVENT)
            ch[c].stack_ref = e.value(IP_CC_STACK_REF_TAG), ch[c].enabled = true;
    }
    int cleared = 0;
    for (unsigned c = 0; c < kChannels; ++c) {
        const std::vector<IpccClient::Tag> ref{{IP_CC_USER_REF_TAG, user_ref(c)},
                                               {IP_CC_STACK_REF_TAG, ch[c].stack_ref}};
        if (!client.Request(IP_CC_CLEAR_REQUEST, ref))
            continue;
        for (const auto until = SteadyClock::now() + 5s; SteadyClock::now() < until;) {
            IpccClient::Event e;
            if (!client.Read(&e, 200))
                continue;
            if (e.specifier == IP_CC_DISCONNECT_EVENT)
                (void)client.Request(IP_CC_RELEASE_REQUEST, ref);
            if (e.specifier == IP_CC_RELEASE_EVENT) {
                ++cleared;
                break;
            }
        }
    }
    const Leftovers left = rig.WaitNothingLeft(5000);
    std::printf("  after the run (%u waiting channels cleared): %s: %s\n", unsigned(cleared), left.text().c_str(),
                left.none() ? "nothing left" : "LEFT OVER");
    const bool clean = rig.Stop(&why);
    std::printf("  the rig stopped %s%s\n", clean ? "clean" : "with faults: ", clean ? "" : why.c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *env = std::getenv("PYRN_HOSTMOD_SIPP_CALLS");
    const int calls = std::max(1, option(argc, argv, "calls", env != nullptr ? std::atoi(env) : 40));
    const int rate = std::max(1, option(argc, argv, "rate", 200));
    std::printf("pyrn_hostmod_sipp_bench: %d calls from SIPp (-l %u -r %d) to module 5's %u waiting channels\n", calls,
                kChannels, rate, kChannels);
    const std::string sipp = qt::FindProgram("sipp");
    if (sipp.empty()) {
        std::printf("  sipp is not installed (package sip-tester): no figures\n");
        return 0;
    }
    std::fflush(stdout);
    return run(sipp, calls, rate);
}
