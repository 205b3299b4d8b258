// An IP call end to end, in one process and again with the board and the
// host module served by pyrnhost behind varneld: SIPp calls the real SIP library
// of host module 1; a routing rule gives the INVITE to the channel of the
// virtual board (module 5) that waits for it; the scripted IP_CC client,
// as the board's call control, answers; the board's call switch connects
// the channel's RTP to SIPp's; the client asks for T.38, SIPp re-INVITEs
// to T.38, the host answers, the call switch moves the channel to UDPTL
// and MEDIA_NEGOTIATED reaches the client; SIPp hangs up and the call is
// cleared to the last switch node. Every SDP body SIPp logged is read by
// two independent parsers, sofia-sip's and oSIP's, which must agree with
// each other and with the host's answer (T.38 attributes of ITU-T T.38
// Annex D / RFC 4612).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "host_sipp.h"
#include "ipcc_board_rig.h"
#include "ipcc_client.h"
#include "qeltsip_harness.h"
#include "sdp_readers.h"
#include "tovk_ipcc.h"
#include "vbtest_support.h"
#ifdef PYRN_E2E_PROCESSES
#include "board_process.h"
#endif

namespace {

using namespace std::chrono_literals;
using namespace pyrn::testing;
constexpr unsigned kChannel = IpccBoardRig::kFirstChannel;
constexpr int kUnit = int(kChannel - IpccBoardRig::kFirstChannel);  // its call-switch unit

// The caller: an INVITE with PCMU, the ACK, a pause for the board's call
// control to ask for T.38, a re-INVITE to T.38 (image/udptl/t38 with the
// T.38 attributes), its ACK, a pause for the UDPTL connect, then BYE.
std::string UacFaxCall(int pause_ms)
{
    const std::string t38 = T38Media("[media_port+2]");
    return SippScenario("inbound fax call",
                        UacInvite(kPcmuMedia) + UacProvisionals() + RecvResponse(200, true) +
                            UacRequest("ACK", 1, "[branch-5]") + Pause(pause_ms) + UacInvite(t38, 2, 2, true) +
                            UacProvisionals() + RecvResponse(200) + UacRequest("ACK", 2, "[branch-6]") +
                            Pause(pause_ms) + UacRequest("BYE", 3, "[branch-7]", true) + RecvResponse(200));
}

// The called side of an outbound call: answers audio, refuses the host's
// T.38 re-INVITE twice with 488, accepts the G.711 re-INVITE, and takes
// the BYE.
std::string UasRefusingT38()
{
    const std::string pcmu = "m=audio [media_port] RTP/AVP 0\n      a=rtpmap:0 PCMU/8000";
    const std::string refuse =
        RecvRequest("INVITE") + UasReply(488, "Not Acceptable Here", false, false) + RecvRequest("ACK");
    return SippScenario("refuses T.38", RecvRequest("INVITE") + UasReply(200, "OK", true, true, pcmu) +
                                            RecvRequest("ACK") + refuse + refuse + RecvRequest("INVITE") +
                                            UasReply(200, "OK", false, true, pcmu) + RecvRequest("ACK") +
                                            RecvRequest("BYE") + UasReply(200, "OK", false, false));
}

// A caller offering secure RTP only (RFC 4568 SDES, AES_CM_128_HMAC_SHA1_80),
// or plain PCMU, hanging up a second after the answer.
std::string UacShortCall(bool secure)
{
    const std::string media = secure ? "m=audio [media_port] RTP/SAVP 0\n      a=rtpmap:0 PCMU/8000\n      "
                                       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                                       "inline:WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"
                                     : kPcmuMedia;
    return SippScenario("secure inbound call", UacInvite(media) + UacProvisionals() + RecvResponse(200) +
                                                   UacRequest("ACK", 1, "[branch-5]") + Pause(1000) +
                                                   UacRequest("BYE", 2, "[branch-7]", true) + RecvResponse(200));
}

// A caller whose G.711 media go to a port of the test's own, and who then
// waits for the host's BYE.
std::string UacCallUntilBye(uint16_t media_port)
{
    const std::string media = "m=audio " + std::to_string(media_port) + " RTP/AVP 0\n      a=rtpmap:0 PCMU/8000";
    return SippScenario("call cleared by the host", UacInvite(media) + UacProvisionals() + RecvResponse(200, true) +
                                                        UacRequest("ACK", 1, "[branch-5]") + RecvRequest("BYE") +
                                                        UasReply(200, "OK", false, false));
}

// The far end's RTP port: a UDP socket on 127.0.0.1 that counts what
// reaches it.
class RtpSink {
public:
    RtpSink()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
            Close();
            return;
        }
        port_ = ntohs(a.sin_port);
    }
    ~RtpSink() { Close(); }
    RtpSink(const RtpSink &) = delete;
    RtpSink &operator=(const RtpSink &) = delete;
    bool ok() const { return fd_ >= 0; }
    uint16_t port() const { return port_; }
    // The datagrams that came since the last call.
    int Take()
    {
        int n = 0;
        char buf[2048];
        while (fd_ >= 0 && recv(fd_, buf, sizeof buf, 0) >= 0)
            ++n;
        return n;
    }

private:
    void Close()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
    uint16_t port_ = 0;
};

// SIPp calling the library with a scenario of this test, its message log on.
SippRun uac_run(const std::string &scenario, const std::string &service, const CallPorts &ports)
{
    SippRun r;
    r.scenario = scenario;
    r.remote = "127.0.0.1:" + std::to_string(ports.sip);
    r.service = service;
    r.port = ports.sipp_sip;
    r.media_port = ports.sipp_media;
    r.timeout_s = 60;
    r.message_log = true;
    return r;
}

// Reads client events until one of the wanted code comes (bounded); the
// codes seen on the way are kept.
bool await(IpccClient &c, uint32_t code, std::vector<uint32_t> *seen, IpccClient::Event *out = nullptr,
           int ms = 15000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        IpccClient::Event e;
        if (!c.Read(&e, 500))
            continue;
        seen->push_back(e.specifier);
        if (e.specifier == code) {
            if (out != nullptr)
                *out = e;
            return true;
        }
    }
    return false;
}

// What a call of the test sees: SIPp, the ports, the client of the board's
// call control, and the in-process rig (none when varneld and pyrnhost
// serve the board and the host module: their lists, timers and switch
// nodes are then seen only from outside).
struct Rig {
    std::string sipp;
    CallPorts ports;
    IpccClient *client = nullptr;
    IpccBoardRig *board = nullptr;
    bool in_process() const { return board != nullptr; }
};

// Runs body on a rig whose module settings configure may change; a failed
// set-up ends the run.
void with_rig(const std::string &sipp, const std::function<void(QZxHostModuleInfo *)> &configure,
              const std::function<void(Rig &)> &body)
{
    Rig rig;
    rig.sipp = sipp;
    ASSERT_TRUE(rig.ports.Hand());
    const std::string trace = "/tmp/host_ipcc_e2e_" + std::to_string(getpid()) + ".txt";
    IpccRigSettings settings;
    settings.library = QELTSIP_LIBRARY;
    settings.sip_port = rig.ports.sip;
    settings.max_sessions = 2;
    settings.trace = trace;
    settings.configure = configure;
    IpccBoardRig board;
    std::string why;
    ASSERT_TRUE(board.Start(settings, &why)) << why;
    rig.board = &board;
    rig.client = &board.client();
    body(rig);
    EXPECT_TRUE(board.Stop(&why)) << why;
    if (!::testing::Test::HasFailure())
        unlink(trace.c_str());
    else
        fprintf(stderr, "trace kept: %s\n", trace.c_str());
}

// SIPp's side of a call that failed, printed as the call's steps end.
struct ReportIfFailed {
    SippPeer &peer;
    ~ReportIfFailed()
    {
        if (::testing::Test::HasFailure())
            fprintf(stderr, "%s\n", peer.Report().c_str());
    }
};

// After a call: no record listed, no armed timer, no call-switch node.
// Served by other processes: the board has let the channel's media port go.
void expect_nothing_left(Rig &rig)
{
    if (!rig.in_process()) {
        EXPECT_TRUE(vbtest::WaitFor([&] { return UdpPortFree(rig.ports.board_rtp); }, 5000))
            << "the board's media port is closed";
        return;
    }
    const Leftovers left = rig.board->WaitNothingLeft(6000);
    EXPECT_TRUE(left.none()) << left.text();
}

// The channel waits for a call (RING_DETECT), its media on the board's
// port, IPv4 for both families.
bool ring_detect(Rig &rig, uint32_t user_ref)
{
    return rig.client->Request(IP_CC_RING_DETECT_REQUEST, {{IP_CC_USER_REF_TAG, user_ref},
                                                           {IP_CC_PYRN_CHANNEL_TAG, kChannel},
                                                           {IP_CC_PYRN_MODULE_TAG, 5},
                                                           {IP_CC_CALLED_ADDRESS_TAG, ""},
                                                           {IP_CC_MEDIA_IP_ADDRESS_TAG, "127.0.0.1"},
                                                           {IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, rig.ports.board_rtp},
                                                           {IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG, rig.ports.board_rtp},
                                                           {IP_CC_FAX_PASSTHROUGH_TAG, 1},
                                                           {IP_CC_MEDIA_IP_FAMILY_TAG, 2},
                                                           {IP_CC_MEDIA_IP_FAMILY2_TAG, 2}});
}

// The inbound call of the "done when": INVITE, routing, answer, RTP, T.38
// re-INVITE, UDPTL, BYE, and the SDP read by both parsers.
void inbound_fax_call(Rig &rig)
{
    std::vector<uint32_t> seen;

    // 1. the channel waits; SIPp calls 551; the rule gives it the call
    ASSERT_TRUE(ring_detect(rig, 0x10002u));
    SippPeer uac;
    const ReportIfFailed report{uac};
    const std::string sc = qt::WriteScenario("e2e_fax_call.xml", UacFaxCall(3000));
    ASSERT_TRUE(uac.Start(rig.sipp, uac_run(sc, "551", rig.ports)));
    IpccClient::Event setup;
    ASSERT_TRUE(await(*rig.client, IP_CC_SETUP_IND_EVENT, &seen, &setup)) << ::testing::PrintToString(seen);
    const uint32_t stack_ref = setup.value(IP_CC_STACK_REF_TAG);
    ASSERT_NE(stack_ref, 0xFFFFFFFFu);
    // 2. the switch has connected RTP already; the client answers
    if (rig.in_process()) {
        EXPECT_GT(SwitchNodesOf(kUnit).rtp, 0) << "the channel's RTP";
        EXPECT_EQ(SwitchNodesOf(kUnit).t38, 0);
    } else {
        EXPECT_TRUE(vbtest::WaitFor([&] { return !UdpPortFree(rig.ports.board_rtp); }, 3000))
            << "the board holds the channel's RTP port";
    }
    ASSERT_TRUE(rig.client->Request(IP_CC_CONNECT_REQUEST,
                               {{IP_CC_USER_REF_TAG, 0x10002u}, {IP_CC_STACK_REF_TAG, stack_ref}}));
    ASSERT_TRUE(await(*rig.client, IP_CC_CONNECT_EVENT, &seen)) << ::testing::PrintToString(seen);
    // 3. T.38 asked for; SIPp's re-INVITE is answered, UDPTL connected
    ASSERT_TRUE(rig.client->Request(IP_CC_NEGOTIATE_MEDIA_REQUEST, {{IP_CC_USER_REF_TAG, 0x10002u},
                                                               {IP_CC_STACK_REF_TAG, stack_ref},
                                                               {IP_CC_MEDIA_TYPE_TAG, 2},
                                                               {IP_CC_T38_CONNECT_TAG, 1},
                                                               {IP_CC_GENERATE_CED_TAG, 1}}));
    // the host may ask the board to play CED meanwhile: the board's call
    // control tells it when the tone started and when it finished
    IpccClient::Event negotiated;
    bool negotiated_seen = false;
    for (const auto until = std::chrono::steady_clock::now() + 15s;
         !negotiated_seen && std::chrono::steady_clock::now() < until;) {
        IpccClient::Event e;
        if (!rig.client->Read(&e, 500))
            continue;
        seen.push_back(e.specifier);
        if (e.specifier == IP_CC_TONE_START_COMMAND_EVENT) {
            const std::vector<IpccClient::Tag> ref{{IP_CC_USER_REF_TAG, 0x10002u}, {IP_CC_STACK_REF_TAG, stack_ref}};
            ASSERT_TRUE(rig.client->Request(IP_CC_TONE_STARTED_NOTIFY_REQUEST, ref));
            ASSERT_TRUE(rig.client->Request(IP_CC_TONE_FINISHED_NOTIFY_REQUEST, ref));
        }
        if (e.specifier == IP_CC_MEDIA_NEGOTIATED_EVENT)
            negotiated = e, negotiated_seen = true;
    }
    ASSERT_TRUE(negotiated_seen) << ::testing::PrintToString(seen);
    EXPECT_EQ(negotiated.value(IP_CC_MEDIA_TYPE_TAG), 2u) << "T.38";
    if (rig.in_process()) {
        EXPECT_TRUE(vbtest::WaitFor([&] { return SwitchNodesOf(kUnit).t38 > 0; }, 3000))
            << "the channel on UDPTL";
        EXPECT_EQ(SwitchNodesOf(kUnit).rtp, 0) << "and off RTP";
    } else {
        EXPECT_FALSE(UdpPortFree(rig.ports.board_rtp)) << "UDPTL on the same port";
    }
    // 4. SIPp hangs up: DISCONNECT, the client's RELEASE, RELEASE
    ASSERT_TRUE(await(*rig.client, IP_CC_DISCONNECT_EVENT, &seen)) << ::testing::PrintToString(seen);
    ASSERT_TRUE(rig.client->Request(IP_CC_RELEASE_REQUEST,
                               {{IP_CC_USER_REF_TAG, 0x10002u}, {IP_CC_STACK_REF_TAG, stack_ref}}));
    ASSERT_TRUE(await(*rig.client, IP_CC_RELEASE_EVENT, &seen)) << ::testing::PrintToString(seen);
    EXPECT_EQ(uac.Wait(20000ms), 0) << "SIPp's scenario ran to its end";
    // 5. nothing left
    expect_nothing_left(rig);

    // The SDP both ways, read by both parsers.
    const auto bodies = SdpBodies(uac.messages());
    ASSERT_GE(bodies.size(), 4u) << "two offers and two answers";
    int answers = 0;
    for (const auto &b : bodies) {
        SCOPED_TRACE(b.second);
        const Sdp s = ReadSdpWithSofia(b.second), o = ReadSdpWithOsip(b.second);
        ASSERT_TRUE(s.ok && o.ok);
        ASSERT_EQ(s.media.size(), o.media.size());
        EXPECT_EQ(s.connection, o.connection);
        for (size_t i = 0; i < s.media.size(); ++i) {
            EXPECT_EQ(s.media[i].type, o.media[i].type);
            EXPECT_EQ(s.media[i].port, o.media[i].port);
            EXPECT_EQ(s.media[i].attributes, o.media[i].attributes);
        }
        if (b.first)
            continue;
        ++answers;
        // the host's answers: its address and port
        EXPECT_EQ(s.connection, "127.0.0.1");
        ASSERT_FALSE(s.media.empty());
        EXPECT_EQ(s.media[0].port, rig.ports.board_rtp);
        if (s.media[0].type == "image") {
            const auto &a = s.media[0].attributes;
            for (const char *name : {"T38FaxVersion", "T38MaxBitRate", "T38FaxRateManagement",
                                     "T38FaxMaxBuffer", "T38FaxMaxDatagram", "T38FaxUdpEC"})
                EXPECT_EQ(a.count(name), 1u) << name;
            EXPECT_EQ(a.count("T38FaxRateManagement") ? a.at("T38FaxRateManagement") : "",
                      "transferredTCF");
            EXPECT_EQ(a.count("T38FaxUdpEC") ? a.at("T38FaxUdpEC") : "", "t38UDPRedundancy");
            EXPECT_EQ(a.count("T38FaxVersion") ? a.at("T38FaxVersion") : "", "0");
        }
    }
    EXPECT_EQ(answers, 2);
}

// The board places a call to SIPp's called side (its media on the board's
// port, IPv4); stack_ref is the host's reference from the CONNECT.
void place_call(Rig &rig, uint32_t user_ref, std::vector<uint32_t> *seen, uint32_t *stack_ref)
{
    const std::string called = "sip:777@127.0.0.1:" + std::to_string(rig.ports.sipp_sip);
    ASSERT_TRUE(rig.client->Request(IP_CC_SETUP_REQUEST, {{IP_CC_USER_REF_TAG, user_ref},
                                                          {IP_CC_PYRN_CHANNEL_TAG, kChannel},
                                                          {IP_CC_PYRN_MODULE_TAG, 5},
                                                          {IP_CC_CALLED_ADDRESS_TAG, called.c_str()},
                                                          {IP_CC_CALLING_ADDRESS_TAG, "sip:8@127.0.0.1"},
                                                          {IP_CC_MEDIA_IP_ADDRESS_TAG, "127.0.0.1"},
                                                          {IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, rig.ports.board_rtp},
                                                          {IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG, rig.ports.board_rtp},
                                                          {IP_CC_FAX_PASSTHROUGH_TAG, 1},
                                                          {IP_CC_MEDIA_IP_FAMILY_TAG, 2}}));
    IpccClient::Event connect;
    ASSERT_TRUE(await(*rig.client, IP_CC_CONNECT_EVENT, seen, &connect)) << ::testing::PrintToString(*seen);
    *stack_ref = connect.value(IP_CC_STACK_REF_TAG);
    ASSERT_NE(*stack_ref, 0xFFFFFFFFu);
}

// The board asks for T.38 on a connected call; negotiated is the host's
// MEDIA_NEGOTIATED.
void negotiate_t38(Rig &rig, uint32_t user_ref, uint32_t stack_ref, std::vector<uint32_t> *seen,
                   IpccClient::Event *negotiated)
{
    ASSERT_TRUE(rig.client->Request(IP_CC_NEGOTIATE_MEDIA_REQUEST, {{IP_CC_USER_REF_TAG, user_ref},
                                                                    {IP_CC_STACK_REF_TAG, stack_ref},
                                                                    {IP_CC_MEDIA_TYPE_TAG, 2},
                                                                    {IP_CC_T38_CONNECT_TAG, 1}}));
    ASSERT_TRUE(await(*rig.client, IP_CC_MEDIA_NEGOTIATED_EVENT, seen, negotiated, 20000))
        << ::testing::PrintToString(*seen);
}

// The board clears the call and releases it once the host has cleared it
// (CLEAR or DISCONNECT): the host's RELEASE ends it.
void clear_from_the_board(Rig &rig, uint32_t user_ref, uint32_t stack_ref, std::vector<uint32_t> *seen)
{
    ASSERT_TRUE(rig.client->Request(IP_CC_CLEAR_REQUEST,
                                    {{IP_CC_USER_REF_TAG, user_ref}, {IP_CC_STACK_REF_TAG, stack_ref}}));
    bool released = false, asked = false;
    for (const auto until = std::chrono::steady_clock::now() + 15s;
         !released && std::chrono::steady_clock::now() < until;) {
        IpccClient::Event e;
        if (!rig.client->Read(&e, 500))
            continue;
        seen->push_back(e.specifier);
        if ((e.specifier == IP_CC_CLEAR_EVENT || e.specifier == IP_CC_DISCONNECT_EVENT) && !asked) {
            asked = true;
            ASSERT_TRUE(rig.client->Request(IP_CC_RELEASE_REQUEST,
                                            {{IP_CC_USER_REF_TAG, user_ref}, {IP_CC_STACK_REF_TAG, stack_ref}}));
        }
        released = e.specifier == IP_CC_RELEASE_EVENT;
    }
    EXPECT_TRUE(released) << ::testing::PrintToString(*seen);
}

// An outbound call whose far end refuses T.38: the host re-INVITEs to T.38
// when the board asks (after the outbound delay), retries as T.38 version 0
// at 14400 bit/s on the first 488, falls back to a G.711 re-INVITE on the
// second, and the board is told the call stays on audio (MEDIA_NEGOTIATED
// with media type 3); the board clears the call.
void outbound_fallback_call(Rig &rig)
{
    std::vector<uint32_t> seen;
    SippRun run = uac_run(qt::WriteScenario("e2e_uas_refuses_t38.xml", UasRefusingT38()), "", rig.ports);
    run.remote.clear();
    SippPeer uas;
    const ReportIfFailed report{uas};
    ASSERT_TRUE(uas.Start(rig.sipp, run));
    ASSERT_TRUE(uas.WaitListening(10s));
    uint32_t stack_ref = 0;
    ASSERT_NO_FATAL_FAILURE(place_call(rig, 0x20002u, &seen, &stack_ref));
    EXPECT_GT(SwitchNodesOf(kUnit).rtp, 0) << "the channel's RTP";
    IpccClient::Event negotiated;
    ASSERT_NO_FATAL_FAILURE(negotiate_t38(rig, 0x20002u, stack_ref, &seen, &negotiated));
    EXPECT_EQ(negotiated.value(IP_CC_MEDIA_TYPE_TAG), 3u) << "the call stays on audio";
    EXPECT_GT(SwitchNodesOf(kUnit).rtp, 0);
    EXPECT_EQ(SwitchNodesOf(kUnit).t38, 0);
    // the board clears the call
    ASSERT_NO_FATAL_FAILURE(clear_from_the_board(rig, 0x20002u, stack_ref, &seen));
    EXPECT_EQ(uas.Wait(20000ms), 0) << "SIPp's scenario ran to its end";
    expect_nothing_left(rig);

    // The host's three re-INVITE offers: T.38, T.38 version 0 at 14400, G.711.
    std::vector<Sdp> offers;
    for (const auto &b : SdpBodies(uas.messages()))
        if (!b.first) {
            const Sdp so = ReadSdpWithSofia(b.second),
                                     oo = ReadSdpWithOsip(b.second);
            ASSERT_TRUE(so.ok && oo.ok) << b.second;
            EXPECT_EQ(so.media.size(), oo.media.size());
            offers.push_back(so);
        }
    ASSERT_EQ(offers.size(), 4u) << "the INVITE and three re-INVITEs";
    auto image = [](const Sdp &o) -> const Media * {
        for (const auto &m : o.media)
            if (m.type == "image" && m.port != 0)
                return &m;
        return nullptr;
    };
    const Media *first = image(offers[1]), *second = image(offers[2]);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->attributes.count("T38FaxVersion") ? first->attributes.at("T38FaxVersion") : "", "3");
    EXPECT_EQ(second->attributes.count("T38FaxVersion") ? second->attributes.at("T38FaxVersion") : "", "0");
    EXPECT_EQ(second->attributes.count("T38MaxBitRate") ? second->attributes.at("T38MaxBitRate") : "", "14400");
    EXPECT_EQ(image(offers[3]), nullptr) << "the fallback offers audio alone";
    ASSERT_FALSE(offers[3].media.empty());
    EXPECT_EQ(offers[3].media[0].type, "audio");
    EXPECT_EQ(offers[3].media[0].port, rig.ports.board_rtp);
}

// The called side of an outbound call whose INVITE offers two audio lines:
// it takes the first and refuses the second (port 0), accepts the host's
// T.38 re-INVITE with an answer of as many lines, and takes the BYE.
std::string UasTakingTheFirstOfTwoLines()
{
    const std::string two = "m=audio [media_port] RTP/AVP 0\n      a=rtpmap:0 PCMU/8000\n      "
                            "m=audio 0 RTP/AVP 0";
    const std::string t38 = T38Media("[media_port+2]") + "\n      m=audio 0 RTP/AVP 0";
    return SippScenario("takes the first line", RecvRequest("INVITE") + UasReply(200, "OK", true, true, two) +
                                                    RecvRequest("ACK") + RecvRequest("INVITE") +
                                                    UasReply(200, "OK", false, true, t38) + RecvRequest("ACK") +
                                                    RecvRequest("BYE") + UasReply(200, "OK", false, false));
}

// An outbound call whose INVITE offers two audio lines, the far end
// answering the second with port 0: the host's own T.38 re-INVITE keeps
// both lines in their order (RFC 3264 section 8), T.38 in the place of
// the audio stream it replaces and the refused line still with port 0, as
// sofia-sip's and oSIP's parsers read it; the board is told of T.38.
void outbound_reoffer_call(Rig &rig)
{
    std::vector<uint32_t> seen;
    SippRun run = uac_run(qt::WriteScenario("e2e_uas_first_of_two.xml", UasTakingTheFirstOfTwoLines()), "",
                          rig.ports);
    run.remote.clear();
    SippPeer uas;
    const ReportIfFailed report{uas};
    ASSERT_TRUE(uas.Start(rig.sipp, run));
    ASSERT_TRUE(uas.WaitListening(10s));
    uint32_t stack_ref = 0;
    ASSERT_NO_FATAL_FAILURE(place_call(rig, 0x40002u, &seen, &stack_ref));
    IpccClient::Event negotiated;
    ASSERT_NO_FATAL_FAILURE(negotiate_t38(rig, 0x40002u, stack_ref, &seen, &negotiated));
    EXPECT_EQ(negotiated.value(IP_CC_MEDIA_TYPE_TAG), 2u) << "T.38";
    ASSERT_NO_FATAL_FAILURE(clear_from_the_board(rig, 0x40002u, stack_ref, &seen));
    EXPECT_EQ(uas.Wait(20000ms), 0) << "SIPp's scenario ran to its end";
    expect_nothing_left(rig);

    // The host's INVITE and its re-INVITE, read by both parsers.
    std::vector<Sdp> offers;
    for (const auto &b : SdpBodies(uas.messages()))
        if (!b.first) {
            const Sdp so = ReadSdpWithSofia(b.second), oo = ReadSdpWithOsip(b.second);
            ASSERT_TRUE(so.ok && oo.ok) << b.second;
            ASSERT_EQ(so.media.size(), oo.media.size()) << b.second;
            for (size_t i = 0; i < so.media.size(); ++i) {
                EXPECT_EQ(so.media[i].type, oo.media[i].type);
                EXPECT_EQ(so.media[i].port, oo.media[i].port);
            }
            offers.push_back(so);
        }
    ASSERT_EQ(offers.size(), 2u) << "the INVITE and the T.38 re-INVITE";
    const Sdp &invite = offers[0], &reinvite = offers[1];
    ASSERT_EQ(invite.media.size(), 2u) << "two audio lines offered";
    EXPECT_EQ(invite.media[0].type, "audio");
    EXPECT_EQ(invite.media[1].type, "audio");
    ASSERT_EQ(reinvite.media.size(), invite.media.size()) << "the re-offer keeps every line";
    EXPECT_EQ(reinvite.media[0].type, "image") << "T.38 in the place of the audio it replaces";
    EXPECT_EQ(reinvite.media[0].port, rig.ports.board_rtp);
    EXPECT_EQ(reinvite.media[0].attributes.count("T38FaxVersion"), 1u);
    EXPECT_EQ(reinvite.media[1].type, "audio") << "the refused line, in its place";
    EXPECT_EQ(reinvite.media[1].port, 0u);
}

// A short inbound call, SIPp hanging up; a secure one: the library makes
// the host's keys before the answer, which carries our crypto line of the
// offered suite and tag, and the call switch connects secure RTP.
void short_inbound_call(Rig &rig, bool secure)
{
    std::vector<uint32_t> seen;
    ASSERT_TRUE(ring_detect(rig, 0x30002u));
    SippPeer uac;
    const ReportIfFailed report{uac};
    const std::string sc = qt::WriteScenario("e2e_short_call.xml", UacShortCall(secure));
    ASSERT_TRUE(uac.Start(rig.sipp, uac_run(sc, "553", rig.ports)));
    IpccClient::Event setup;
    ASSERT_TRUE(await(*rig.client, IP_CC_SETUP_IND_EVENT, &seen, &setup)) << ::testing::PrintToString(seen);
    const uint32_t stack_ref = setup.value(IP_CC_STACK_REF_TAG);
    if (rig.in_process())
        EXPECT_GT(SwitchNodesOf(kUnit).rtp, 0) << "RTP connected";
    else
        EXPECT_TRUE(vbtest::WaitFor([&] { return !UdpPortFree(rig.ports.board_rtp); }, 3000)) << "RTP connected";
    ASSERT_TRUE(rig.client->Request(IP_CC_CONNECT_REQUEST,
                                    {{IP_CC_USER_REF_TAG, 0x30002u}, {IP_CC_STACK_REF_TAG, stack_ref}}));
    ASSERT_TRUE(await(*rig.client, IP_CC_CONNECT_EVENT, &seen)) << ::testing::PrintToString(seen);
    ASSERT_TRUE(await(*rig.client, IP_CC_DISCONNECT_EVENT, &seen)) << ::testing::PrintToString(seen);
    ASSERT_TRUE(rig.client->Request(IP_CC_RELEASE_REQUEST,
                                    {{IP_CC_USER_REF_TAG, 0x30002u}, {IP_CC_STACK_REF_TAG, stack_ref}}));
    ASSERT_TRUE(await(*rig.client, IP_CC_RELEASE_EVENT, &seen)) << ::testing::PrintToString(seen);
    EXPECT_EQ(uac.Wait(20000ms), 0) << "SIPp's scenario ran to its end";
    expect_nothing_left(rig);
    int answers = 0;
    for (const auto &b : SdpBodies(uac.messages())) {
        if (b.first || !secure)
            continue;
        ++answers;
        const Sdp so = ReadSdpWithSofia(b.second),
                                 oo = ReadSdpWithOsip(b.second);
        ASSERT_TRUE(so.ok && oo.ok) << b.second;
        ASSERT_EQ(so.media.size(), 1u) << b.second;
        ASSERT_EQ(oo.media.size(), 1u);
        EXPECT_EQ(so.media[0].attributes, oo.media[0].attributes);
        const auto &a = so.media[0].attributes;
        ASSERT_EQ(a.count("crypto"), 1u) << b.second;
        EXPECT_EQ(a.at("crypto").rfind("1 AES_CM_128_HMAC_SHA1_80 inline:", 0), 0u) << a.at("crypto");
        EXPECT_EQ(a.at("crypto").find("WVNfX19zZW1jdGwgKCkg"), std::string::npos) << "our own key, not theirs";
    }
    EXPECT_EQ(answers, secure ? 1 : 0);
}

// How the board's call control lets a connected call go: its session ends
// (the application closed it or was killed; the driver reports it), or it
// withdraws the call (a RESET with the call's USER_REF alone, as an IP port
// does when call control stops).
enum class CallControlGoes { kSessionEnds, kWithdraws };

// A connected call whose call control goes away is cleared like any other:
// SIPp has its BYE, the board sends no RTP to the far end any more, and no
// call-switch node, media port, record or timer is left.
void call_control_goes_with_a_call_up(Rig &rig, CallControlGoes how)
{
    std::vector<uint32_t> seen;
    RtpSink far;
    ASSERT_TRUE(far.ok());
    ASSERT_TRUE(ring_detect(rig, 0x40002u));
    SippPeer uac;
    const ReportIfFailed report{uac};
    const std::string sc = qt::WriteScenario("e2e_call_control_goes.xml", UacCallUntilBye(far.port()));
    ASSERT_TRUE(uac.Start(rig.sipp, uac_run(sc, "552", rig.ports)));
    IpccClient::Event setup;
    ASSERT_TRUE(await(*rig.client, IP_CC_SETUP_IND_EVENT, &seen, &setup)) << ::testing::PrintToString(seen);
    const uint32_t stack_ref = setup.value(IP_CC_STACK_REF_TAG);
    ASSERT_TRUE(rig.client->Request(IP_CC_CONNECT_REQUEST,
                                    {{IP_CC_USER_REF_TAG, 0x40002u}, {IP_CC_STACK_REF_TAG, stack_ref}}));
    ASSERT_TRUE(await(*rig.client, IP_CC_CONNECT_EVENT, &seen)) << ::testing::PrintToString(seen);
    // the board's DSP sends audio only behind varneld (the in-process rig's
    // is scripted)
    if (!rig.in_process()) {
        EXPECT_TRUE(vbtest::WaitFor([&] { return far.Take() > 0; }, 5000)) << "the board's RTP reaches the far end";
    }
    if (rig.in_process()) {
        EXPECT_GT(SwitchNodesOf(kUnit).rtp, 0) << "the channel's RTP";
    }
    if (how == CallControlGoes::kWithdraws)
        ASSERT_TRUE(rig.client->Request(IP_CC_RESET_REQUEST,
                                        {{IP_CC_USER_REF_TAG, 0x40002u}, {IP_CC_CAUSE_CODE_TAG, 0u}}));
    else
        rig.client->Close();
    EXPECT_EQ(uac.Wait(20000ms), 0) << "SIPp had its BYE";
    expect_nothing_left(rig);
    EXPECT_TRUE(vbtest::WaitFor([&] { return UdpPortFree(rig.ports.board_rtp); }, 5000))
        << "the board's media port is closed";
    // nothing sends to the far end any more (the board sent 50 packets a
    // second while the call was up)
    (void)far.Take();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(far.Take(), 0) << "RTP to the old far end";
}

// The rig in a child process (the board is one per process), the child's
// failures the test's.
void in_child(const std::string &sipp, const std::function<void(QZxHostModuleInfo *)> &configure,
              const std::function<void(Rig &)> &body)
{
    auto r = vbtest::RunInChild([&] { with_rig(sipp, configure, body); }, 120000);
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(HostIpccEndToEnd, AnInboundCallConnectsRtpMovesToT38AndClearsToTheLastNode)
{
    const std::string sipp = qt::FindProgram("sipp");
    PYRN_REQUIRE_PEER(!sipp.empty(), "sipp", "sip-tester");
    in_child(
        sipp, [](QZxHostModuleInfo *rec) { rec->t38.media_renegotiate_delay_inbound = 20000; },
        [](Rig &rig) { inbound_fax_call(rig); });
}

TEST(HostIpccEndToEnd, AnOutboundCallFallsBackToG711WhenTheFarEndRefusesT38)
{
    const std::string sipp = qt::FindProgram("sipp");
    PYRN_REQUIRE_PEER(!sipp.empty(), "sipp", "sip-tester");
    in_child(
        sipp,
        [](QZxHostModuleInfo *rec) {
            rec->t38.t38_fax_version = 3;
            rec->t38.t38_max_bit_rate = 13;  // 33600
            rec->t38.media_renegotiate_delay_outbound = 500;
            rec->t38.g711_fallback_rtp_reinvite = 2;
        },
        [](Rig &rig) { outbound_fallback_call(rig); });
}

TEST(HostIpccEndToEnd, TheHostsT38ReofferKeepsTheLinesOfATwoLineOffer)
{
    const std::string sipp = qt::FindProgram("sipp");
    PYRN_REQUIRE_PEER(!sipp.empty(), "sipp", "sip-tester");
    in_child(
        sipp, [](QZxHostModuleInfo *rec) { rec->t38.media_renegotiate_delay_outbound = 500; },
        [](Rig &rig) { outbound_reoffer_call(rig); });
}

TEST(HostIpccEndToEnd, ASecureCallIsAnsweredWithTheHostsOwnKeys)
{
    const std::string sipp = qt::FindProgram("sipp");
    PYRN_REQUIRE_PEER(!sipp.empty(), "sipp", "sip-tester");
    QZxSRTPInfo srtp;
    std::memset(&srtp, 0, sizeof srtp);
    std::snprintf(srtp.srtp_crypto_suite, sizeof srtp.srtp_crypto_suite, "%s", "AES_CM_128_HMAC_SHA1_80");
    srtp.srtp_master_key_len = 128;
    srtp.srtp_salting_key_len = 112;
    srtp.srtp_num_keys = 1;
    srtp.srtp_lifetime = 31;
    srtp.srtcp_lifetime = 31;
    srtp.srtp_window_size = 128;
    in_child(
        sipp, [&](QZxHostModuleInfo *rec) { rec->srtp = &srtp; }, [](Rig &rig) { short_inbound_call(rig, true); });
}

// Three calls in a row on a library of two sessions: each call gives its
// session, records, timers and switch nodes back.
TEST(HostIpccEndToEnd, ThreeCallsInARowOnTwoSessions)
{
    const std::string sipp = qt::FindProgram("sipp");
    PYRN_REQUIRE_PEER(!sipp.empty(), "sipp", "sip-tester");
    in_child(sipp, [](QZxHostModuleInfo *) {}, [](Rig &rig) {
        for (int i = 0; i < 3 && !::testing::Test::HasFailure(); ++i) {
            SCOPED_TRACE(i);
            short_inbound_call(rig, false);
        }
    });
}

TEST(HostIpccEndToEnd, ACallWhoseCallControlSessionEndsIsClearedToTheLastNode)
{
    const std::string sipp = qt::FindProgram("sipp");
    PYRN_REQUIRE_PEER(!sipp.empty(), "sipp", "sip-tester");
    in_child(sipp, [](QZxHostModuleInfo *) {},
             [](Rig &rig) { call_control_goes_with_a_call_up(rig, CallControlGoes::kSessionEnds); });
}

TEST(HostIpccEndToEnd, ACallWithdrawnByItsCallControlIsClearedToTheLastNode)
{
    const std::string sipp = qt::FindProgram("sipp");
    PYRN_REQUIRE_PEER(!sipp.empty(), "sipp", "sip-tester");
    in_child(sipp, [](QZxHostModuleInfo *) {},
             [](Rig &rig) { call_control_goes_with_a_call_up(rig, CallControlGoes::kWithdraws); });
}

#ifdef PYRN_E2E_PROCESSES
// Host module 1's call-control file and routing table in the folder: the
// real library on the rig's SIP port, rule 1 giving calls to 55x to
// ordinals 0 to 3 (module 5's four channels).
std::string write_host_config(const std::string &d, const Rig &rig)
{
    const std::string cfg = d + "/callctrl.cfg", routing = d + "/routing.cfg";
    {
        std::ofstream f(routing);
        f << "[routing.1]\nchannel = 0-3\ncalled_address = 55x\n";  // module 5's ordinals
    }
    std::ofstream f(cfg);
    f << "[host_module.1]\nenabled = true\nmodule_library = " << QELTSIP_LIBRARY << "\nrouting_table = " << routing
      << "\ninbound_call_timeout = 20000\n"
      << "[host_module.1/parameters]\nsip_Contact = 127.0.0.1:" << rig.ports.sip
      << "\nsip_From = fax@127.0.0.1\nsip_max_sessions = 2\nsip_ip_preference = ipv4_only\n"
      << "[host_module.1/t38parameters]\nfax_transport_protocol = t38_first\nt38_fax_version = 0\n"
         "t38_max_bit_rate = 14400\nt38_fax_rate_management = transferredtcf\n"
         "t38_fax_max_buffer = 262\nt38_fax_max_datagram_send = 176\n"
         "t38_fax_udp_EC = t38udpredundancy\nmedia_renegotiate_delay_inbound = 20000\n";
    return cfg;
}

// pyrnhost serving host module 1 from the call-control file cfg (its
// trace in trace), the SIP library listening on the rig's port.
void start_host_module(ChildProcess &host, const std::string &cfg, const std::string &trace, const Rig &rig)
{
    ASSERT_TRUE(host.start({PYRNHOST_PATH, "--host-module", "1", "--config", cfg, "--trace", trace},
                           getenv("VARNEL_DEVICE")));
    ASSERT_TRUE(host.read_until("host module 1: serving module 0x81\n", 30000)) << host.text();
    ASSERT_TRUE(qt::WaitPortBound(rig.ports.sip, false, 10s)) << "the library listens";
}

// The same call with the board and the host module in processes of their
// own: varneld carries the driver, one pyrnhost runs the virtual board as
// module 5, another serves host module 1 with the real library from a
// call-control file whose routing table names the board's channels by
// the driver's ordinals; this process is only the board's call control.
TEST(HostIpccEndToEnd, TheSameCallThroughVarneldWithPyrnhost)
{
    const std::string sipp = qt::FindProgram("sipp");
    PYRN_REQUIRE_PEER(!sipp.empty(), "sipp", "sip-tester");
    auto r = vbtest::RunInChild(
        [&] {
            BoardProcesses procs;
            std::string why;
            ASSERT_TRUE(procs.start({VARNELD_PATH, PYRNHOST_PATH, PYRNVB_PATH}, 5, 4, &why)) << why;
            const std::string d = procs.dir();
            Rig rig;
            rig.sipp = sipp;
            ASSERT_TRUE(rig.ports.Hand());
            const std::string cfg = write_host_config(d, rig);
            ChildProcess host;
            const std::string trace = d + "/host_trace.txt";
            ASSERT_NO_FATAL_FAILURE(start_host_module(host, cfg, trace, rig));
            {
                IpccClient client(0x81);
                ASSERT_TRUE(client.ok());
                rig.client = &client;
                inbound_fax_call(rig);
                if (::testing::Test::HasFailure()) {
                    const std::string kept = "/tmp/host_ipcc_e2e_service_" + std::to_string(getpid()) + ".txt";
                    if (std::system(("cp '" + trace + "' '" + kept + "'").c_str()) == 0)
                        fprintf(stderr, "host module trace kept: %s\n", kept.c_str());
                }
                if (!::testing::Test::HasFailure()) {
                    SCOPED_TRACE("a second call on the same processes");
                    short_inbound_call(rig, false);
                }
            }
            // the host module stops clean, then the board with no thread left
            kill(host.pid(), SIGTERM);
            EXPECT_TRUE(host.read_until("host module 1: stopped\n", 10000)) << host.text();
            host.end();
            kill(procs.board().pid(), SIGTERM);
            EXPECT_TRUE(procs.board().read_until("stopped: 0 threads left\n", 10000)) << procs.board().text();
        },
        180000);
    EXPECT_EQ(r.code, 0) << r.err;
}

// The board's call control as an application of its own, killed with a
// call up: the host module hears of its end from the driver and clears the
// call like any other. SIPp has its BYE, the board's DSP sends no more RTP
// to the far end, its media port is closed, and the host module holds no
// record or timer when it stops.
TEST(HostIpccEndToEnd, AnApplicationKilledWithACallUpLeavesNoMediaRunning)
{
    const std::string sipp = qt::FindProgram("sipp");
    PYRN_REQUIRE_PEER(!sipp.empty(), "sipp", "sip-tester");
    auto r = vbtest::RunInChild(
        [&] {
            BoardProcesses procs;
            std::string why;
            ASSERT_TRUE(procs.start({VARNELD_PATH, PYRNHOST_PATH, PYRNVB_PATH}, 5, 4, &why)) << why;
            const std::string d = procs.dir();
            Rig rig;
            rig.sipp = sipp;
            ASSERT_TRUE(rig.ports.Hand());
            const std::string cfg = write_host_config(d, rig), trace = d + "/host_trace.txt";
            ChildProcess host;
            ASSERT_NO_FATAL_FAILURE(start_host_module(host, cfg, trace, rig));
            RtpSink far;
            ASSERT_TRUE(far.ok());
            SippPeer uac;
            const ReportIfFailed report{uac};
            const std::string sc = qt::WriteScenario("e2e_killed_app.xml", UacCallUntilBye(far.port()));
            // the application: arms, answers, tells the test, and waits to be killed
            int up[2];
            ASSERT_EQ(pipe(up), 0);
            const pid_t app = fork();
            ASSERT_GE(app, 0);
            if (app == 0) {
                close(up[0]);
                IpccClient client(0x81);
                Rig mine = rig;
                mine.client = &client;
                std::vector<uint32_t> seen;
                IpccClient::Event setup;
                if (!client.ok() || !ring_detect(mine, 0x40002u) || !await(client, IP_CC_SETUP_IND_EVENT, &seen, &setup, 30000))
                    _exit(2);
                const uint32_t stack_ref = setup.value(IP_CC_STACK_REF_TAG);
                if (!client.Request(IP_CC_CONNECT_REQUEST,
                                    {{IP_CC_USER_REF_TAG, 0x40002u}, {IP_CC_STACK_REF_TAG, stack_ref}}) ||
                    !await(client, IP_CC_CONNECT_EVENT, &seen))
                    _exit(3);
                (void)!write(up[1], "1", 1);
                for (;;)
                    pause();
            }
            close(up[1]);
            ASSERT_TRUE(uac.Start(rig.sipp, uac_run(sc, "552", rig.ports)));
            pollfd p{up[0], POLLIN, 0};
            char c = 0;
            const bool connected = poll(&p, 1, 40000) == 1 && read(up[0], &c, 1) == 1 && c == '1';
            close(up[0]);
            EXPECT_TRUE(connected) << "the application's call is up";
            if (connected) {
                EXPECT_TRUE(vbtest::WaitFor([&] { return far.Take() > 0; }, 5000))
                    << "the board's RTP reaches the far end";
            }
            kill(app, SIGKILL);
            int st = 0;
            (void)waitpid(app, &st, 0);
            if (connected) {
                EXPECT_EQ(uac.Wait(20000ms), 0) << "SIPp had its BYE";
                EXPECT_TRUE(vbtest::WaitFor([&] { return UdpPortFree(rig.ports.board_rtp); }, 5000))
                    << "the board's media port is closed";
                (void)far.Take();
                std::this_thread::sleep_for(400ms);
                EXPECT_EQ(far.Take(), 0) << "RTP to the old far end";
            }
            kill(host.pid(), SIGTERM);
            EXPECT_TRUE(host.read_until("host module 1: stopped\n", 10000)) << host.text();
            EXPECT_NE(host.text().find("host module 1: holding 0 active, 0 waiting, 0 pending call records, "
                                       "0 armed timers\n"),
                      std::string::npos)
                << host.text();
            host.end();
            if (::testing::Test::HasFailure()) {
                const std::string kept = "/tmp/host_ipcc_e2e_killed_" + std::to_string(getpid()) + ".txt";
                if (std::system(("cp '" + trace + "' '" + kept + "'").c_str()) == 0)
                    fprintf(stderr, "host module trace kept: %s\n", kept.c_str());
            }
            kill(procs.board().pid(), SIGTERM);
            EXPECT_TRUE(procs.board().read_until("stopped: 0 threads left\n", 10000)) << procs.board().text();
        },
        180000);
    EXPECT_EQ(r.code, 0) << r.err;
}

// The host module started before the board: its routing rule is kept and
// traced as waiting for module 5's board; once the board runs, its
// channel's ring detection has the rule read again and SIPp's INVITE to
// 553 is given to that channel by the rule.
TEST(HostIpccEndToEnd, AHostModuleStartedBeforeItsBoardRoutesByItsRuleOnceTheBoardRuns)
{
    const std::string sipp = qt::FindProgram("sipp");
    PYRN_REQUIRE_PEER(!sipp.empty(), "sipp", "sip-tester");
    auto r = vbtest::RunInChild(
        [&] {
            BoardProcesses procs;
            std::string why;
            ASSERT_TRUE(procs.start_driver({VARNELD_PATH, PYRNHOST_PATH, PYRNVB_PATH}, &why)) << why;
            const std::string d = procs.dir();
            Rig rig;
            rig.sipp = sipp;
            ASSERT_TRUE(rig.ports.Hand());
            const std::string cfg = write_host_config(d, rig), trace = d + "/host_trace.txt";
            ChildProcess host;
            ASSERT_TRUE(host.start({PYRNHOST_PATH, "--host-module", "1", "--config", cfg, "--trace", trace},
                                   procs.device()));
            ASSERT_TRUE(host.read_until("host module 1: serving module 0x81\n", 30000)) << host.text();
            auto trace_holds = [&](const std::string &what) {
                return vbtest::WaitFor(
                    [&] {
                        std::ifstream in(trace);
                        std::stringstream ss;
                        ss << in.rdbuf();
                        return ss.str().find(what) != std::string::npos;
                    },
                    10000);
            };
            EXPECT_TRUE(trace_holds("Routing Rule #1 Waits For Its Board: channel 0 is on no virtual board module"));
            ASSERT_TRUE(procs.start_board(5, 4, &why)) << why;
            ASSERT_TRUE(qt::WaitPortBound(rig.ports.sip, false, 10s)) << "the library listens";
            {
                IpccClient client(0x81);
                ASSERT_TRUE(client.ok());
                rig.client = &client;
                short_inbound_call(rig, false);
            }
            EXPECT_TRUE(trace_holds("Routing Rule #1 Routes Inbound Calls"));
            EXPECT_TRUE(trace_holds("calling addr=\"")) << "the INVITE reached the module";
            EXPECT_TRUE(trace_holds("using routing rule #1 to hcr=")) << "the call went by the rule";
            if (::testing::Test::HasFailure()) {
                const std::string kept = "/tmp/host_ipcc_e2e_late_board_" + std::to_string(getpid()) + ".txt";
                if (std::system(("cp '" + trace + "' '" + kept + "'").c_str()) == 0)
                    fprintf(stderr, "host module trace kept: %s\n", kept.c_str());
            }
            kill(host.pid(), SIGTERM);
            EXPECT_TRUE(host.read_until("host module 1: stopped\n", 10000)) << host.text();
            host.end();
            kill(procs.board().pid(), SIGTERM);
            EXPECT_TRUE(procs.board().read_until("stopped: 0 threads left\n", 10000)) << procs.board().text();
        },
        180000);
    EXPECT_EQ(r.code, 0) << r.err;
}
#endif

}  // namespace
