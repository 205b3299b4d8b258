// The IP call-control facility with the real SIP library against SIPp on
// 127.0.0.1 and ::1, the boards' call control played by the scripted IP_CC
// client on the in-process driver: inbound INVITEs routed by routing rule
// (the channel waiting first, or the call), by DID prefix without rules, an
// IPv6 call kept from a channel that armed IPv4 only, the inbound call
// timeout refusing a call nobody takes with 486, warnings of requests, and
// gateway status that follows three OPTIONS gateways (200, silence, 503).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "board_peer.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "host_ipcc.h"
#include "host_module.h"
#include "host_msg_factory.h"
#include "host_service.h"
#include "host_sipp.h"
#include "ipcc_client.h"
#include "ipcc_host.h"
#include "qeltsip_harness.h"
#include "sipp_scenarios.h"
#include "stack/qs_runtime.h"
#include "tovk_ipcc.h"
#include "varnel_inproc.h"

// Thread-locals of the host, as large as the host library's own text
// buffers; the C library takes them out of every thread's stack.
thread_local char g_host_text[64 * 1024];

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pyrn::testing;
using Tags = std::vector<IpccClient::Tag>;
using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

// Module 5 is a virtual board module whose channel c has ordinal c - 1.
void module5(void *, args_addr_info *info)
{
    if (info->mod_num == 5)
        info->exists = 1, info->bus_type = 3, info->ordinal_start = 1, info->num_ordinals = 30;
}

QZxRoutingRule rule(int n, int first, int last, const char *called)
{
    QZxRoutingRule r;
    std::memset(&r, 0, sizeof r);
    r.rule_index = n;
    r.rule_valid = 1;
    r.min_channel = first;
    r.max_channel = last;
    std::snprintf(r.called_address, sizeof r.called_address, "%s", called);
    return r;
}

class HostIpccSipp : public ::testing::Test {
protected:
    void SetUp() override
    {
        sipp_ = qt::FindProgram("sipp");
        PYRN_REQUIRE_PEER(!sipp_.empty(), "sipp", "sip-tester");
        pyrn::testing::BoardPeer::use_inproc_driver();
        trace_ = fs::temp_directory_path() / ("host_ipcc_sipp_" + std::to_string(getpid()) + ".txt");
        fs::remove(trace_);
        EccSetLogFile(trace_.c_str(), true);
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
        port_ = qt::FreePort();
        ASSERT_NE(port_, 0);
        LibraryModuleRecord(&rec_, &keys_, QELTSIP_LIBRARY, port_, 4);
    }
    void TearDown() override
    {
        Stop();
        for (auto &p : peers_)
            p->Stop();
        EXPECT_FALSE(CHostMsgFactory::Exists());
        (void)varnel_inproc_shutdown();
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_NONE, 0);
        EccSetTraceLevel(ECC_TRACE_IP_STACK, ECC_TRACE_NONE, 0);
        EccSetLogFile(nullptr, false);
        fs::remove(trace_);
    }
    // The module served as host module 1, its timer service running, and
    // the facility on the real library; the client of the boards' call
    // control attached.
    // A stack that cannot bind its ports (another process took a number
    // between its choice and the bind) is started again on new ones.
    bool Start()
    {
        for (int attempt = 0;; ++attempt) {
            keys_.Bind(&rec_);
            rec_.tls = &tls_;
            rec_.srtp = &srtp_;
            std::string why;
            if (host_.Start(rec_, module5, true, &why))
                break;
            std::ifstream f(trace_);
            const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
            std::fprintf(stderr, "%s (ports %u, %u)\n%s\n", why.c_str(), unsigned(port_), unsigned(port6_),
                         text.substr(text.size() > 4096 ? text.size() - 4096 : 0).c_str());
            std::string ignored;
            (void)host_.Stop(&ignored);
            if (attempt == 2 || why.find("facility was not made") == std::string::npos)
                return false;
            port_ = qt::FreePort();
            keys_.Set("sip_Contact", "127.0.0.1:" + std::to_string(port_));
            if (port6_ != 0) {
                port6_ = qt::FreePort();
                keys_.Set("sip_ContactV6", "[::1]:" + std::to_string(port6_));
            }
        }
        client_ = &host_.client();
        return true;
    }
    void Stop()
    {
        client_ = nullptr;
        std::string why;
        EXPECT_TRUE(host_.Stop(&why)) << why;
    }
    void Rules(std::initializer_list<QZxRoutingRule> rules)
    {
        std::memset(rec_.routing_rules, 0, sizeof rec_.routing_rules);
        rec_.routing_rule_count = 0;
        for (const QZxRoutingRule &r : rules) {
            rec_.routing_rules[r.rule_index] = r;
            ++rec_.routing_rule_count;
        }
    }
    // RING_DETECT of channel (5, channel) for calls to did.
    bool RingDetect(uint32_t channel, const char *did, uint32_t family = 2, uint32_t family2 = 2,
                    uint32_t passthrough = 1)
    {
        return client_->Request(IP_CC_RING_DETECT_REQUEST, {{IP_CC_USER_REF_TAG, 0x10000u | channel},
                                                            {IP_CC_PYRN_CHANNEL_TAG, channel},
                                                            {IP_CC_PYRN_MODULE_TAG, 5},
                                                            {IP_CC_CALLED_ADDRESS_TAG, did},
                                                            {IP_CC_MEDIA_IP_ADDRESS_TAG, "127.0.0.1"},
                                                            {IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, 40000 + channel},
                                                            {IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG, 40100 + channel},
                                                            {IP_CC_FAX_PASSTHROUGH_TAG, passthrough},
                                                            {IP_CC_MEDIA_IP_FAMILY_TAG, family},
                                                            {IP_CC_MEDIA_IP_FAMILY2_TAG, family2}});
    }
    // A SIPp UAC placing one INVITE to called at the library, over IPv4 or
    // IPv6, expecting the final status given.
    SippPeer *Invite(const std::string &called, int status, bool ipv6 = false)
    {
        SippRun r;
        r.scenario = qt::WriteScenario("invite_" + called + ".xml", UacOneInvite(status));
        r.ip = ipv6 ? "::1" : "127.0.0.1";
        r.remote = ipv6 ? "[::1]:" + std::to_string(port6_) : "127.0.0.1:" + std::to_string(port_);
        r.service = called;
        peers_.emplace_back(new SippPeer);
        return peers_.back()->Start(sipp_, r) ? peers_.back().get() : nullptr;
    }
    std::string TraceText() const { return ReadText(trace_); }
    // Waits (bounded) for a text in the trace file.
    bool Traced(const std::string &what, int ms = 10000) const { return WaitForText(trace_, what, ms); }
    // Waits (bounded) for a line holding both texts.
    bool TracedLine(const std::string &a, const std::string &b, int ms = 10000) const
    {
        return WaitForLine(trace_, a, b, ms);
    }
    // The channel that took the library's inbound call: the record's own
    // trace of the event names it.
    bool TakenBy(const char *channel, int ms = 10000) const
    {
        return TracedLine(std::string("[5,") + channel + "] Enter ", "Event_CIPI_AlertingInbound", ms);
    }

    std::string sipp_;
    fs::path trace_;
    uint16_t port_ = 0;
    uint16_t port6_ = 0;
    QZxHostModuleInfo rec_;
    ModuleKeys keys_;
    QZxTLSInfo tls_{};
    QZxSRTPInfo srtp_{};
    IpccHost host_;
    IpccClient *client_ = nullptr;
    std::vector<std::unique_ptr<SippPeer>> peers_;
};

// Rule 3 takes calls to 55x for ordinals 1 to 4 (channels 2 to 5 of module
// 5). The INVITE goes to the waiting channel in the range, never to one
// outside it, whether the channels waited first or the call came first
// (then it waits, accepted, for a channel the rule names).
TEST_F(HostIpccSipp, ARoutingRuleGivesTheInviteToTheWaitingChannelItNames)
{
    struct Case {
        const char *what;
        bool call_first;
        const char *called;
        const char *channel;  // board channel in the rule's range, in hex
    } cases[] = {{"the channels waited first", false, "551", "3"}, {"the call came first", true, "552", "4"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rules({rule(3, 1, 4, "55x"), rule(7, 9, 9, "7")});
        ASSERT_TRUE(Start());
        ASSERT_TRUE(Traced("Routing Rule #3 Successfully Added to Routing Table: channel=1-4, called_address=\"55x\""));
        const uint32_t in_range = uint32_t(std::stoul(c.channel, nullptr, 16));
        if (!c.call_first) {
            ASSERT_TRUE(RingDetect(20, ""));  // ordinal 19: no rule holds it
            ASSERT_TRUE(RingDetect(in_range, ""));
            ASSERT_TRUE(Traced("(NO MATCH): Waiting=2, Active=0, Pending=0"));
        }
        SippPeer *uac = Invite(c.called, 0);
        ASSERT_NE(uac, nullptr);
        ASSERT_TRUE(Traced(std::string("Inbound Call: called addr=\"") + c.called +
                           "\", calling addr=\"100\" Matches Routing Rule #3"))
            << TraceText();
        if (c.call_first) {
            ASSERT_TRUE(Traced("ProcessLibraryEvent: Waiting=0, Active=0, Pending=1"));
            ASSERT_TRUE(RingDetect(20, ""));
            ASSERT_TRUE(Traced("(NO MATCH): Waiting=1, Active=0, Pending=1")) << "outside the rule";
            ASSERT_TRUE(RingDetect(in_range, ""));
            ASSERT_TRUE(TracedLine(std::string("Routing Pending Inbound Call: called addr=\"") + c.called +
                                       "\", calling addr=\"100\" using routing rule #3",
                                   std::string("[5,") + c.channel + "]"));
            ASSERT_TRUE(Traced("(MATCH): Waiting=1, Active=1, Pending=0"));
        } else {
            ASSERT_TRUE(TracedLine(std::string("Routing Inbound Call: called addr=\"") + c.called +
                                       "\", calling addr=\"100\" using routing rule #3",
                                   std::string("[5,") + c.channel + "]"));
            ASSERT_TRUE(Traced("ProcessLibraryEvent: Waiting=1, Active=1, Pending=0"));
            EXPECT_TRUE(TakenBy(c.channel));
        }
        EXPECT_FALSE(TracedLine("[5,14] Enter ", "Event_CIPI_AlertingInbound", 10)) << "channel 0x14 is outside";
        EXPECT_EQ(uac->Wait(300ms), -1) << "the call is still offered";
        Stop();
        uac->Stop();
        fs::remove(trace_);
        EccSetLogFile(trace_.c_str(), true);
    }
}

// Without rules an INVITE goes to the first waiting channel whose DID
// number (kept by its call record from the RING_DETECT request) is a
// prefix of the called number.
TEST_F(HostIpccSipp, WithoutRulesTheInviteGoesToTheChannelWhoseDidIsItsPrefix)
{
    ASSERT_TRUE(Start());
    ASSERT_TRUE(RingDetect(2, "556"));
    ASSERT_TRUE(RingDetect(3, "555"));
    ASSERT_TRUE(RingDetect(4, "5551"));
    ASSERT_TRUE(Traced("(NO MATCH): Waiting=3, Active=0, Pending=0"));
    SippPeer *uac = Invite("5551234", 0);
    ASSERT_NE(uac, nullptr);
    ASSERT_TRUE(Traced("ProcessLibraryEvent: Waiting=2, Active=1, Pending=0")) << TraceText();
    EXPECT_TRUE(TakenBy("3")) << "the first of the waiting channels whose DID fits";
}

// A call no channel takes is accepted and waits; at the inbound call
// timeout it is refused busy, and SIPp reads 486. An IPv6 call is kept
// from a channel that armed IPv4 only.
TEST_F(HostIpccSipp, ACallNobodyTakesEndsAtTheInboundCallTimeoutWith486)
{
    struct Case {
        const char *what;
        bool ipv6;
        bool ipv4_channel_waits;
    } cases[] = {{"no channel waits", false, false}, {"an IPv6 call, an IPv4 channel waits", true, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        rec_.inbound_call_timeout = 700;
        if (c.ipv6) {
            port6_ = qt::FreePort();
            keys_.Set("sip_ip_preference", "ipv4_preferred");
            keys_.Set("sip_ContactV6", "[::1]:" + std::to_string(port6_));
        }
        ASSERT_TRUE(Start());
        if (c.ipv4_channel_waits) {
            ASSERT_TRUE(RingDetect(2, "", 2, 2));
            ASSERT_TRUE(Traced("(NO MATCH): Waiting=1, Active=0, Pending=0"));
        }
        SippPeer *uac = Invite("777", 486, c.ipv6);
        ASSERT_NE(uac, nullptr);
        const std::string waiting = c.ipv4_channel_waits ? "1" : "0";
        ASSERT_TRUE(Traced("ProcessLibraryEvent: Waiting=" + waiting + ", Active=0, Pending=1")) << TraceText();
        ASSERT_TRUE(Traced("Inbound call timeout: hcr="));
        EXPECT_EQ(uac->Wait(20000ms), 0) << "SIPp read 486 and sent its ACK";
        EXPECT_FALSE(TakenBy("2", 10)) << "the IPv4 channel kept waiting";
        Stop();
        fs::remove(trace_);
        EccSetLogFile(trace_.c_str(), true);
    }
}

// Requests whose settings disagree are traced: a RING_DETECT without fax
// pass-through on a module set never to use T.38, and user headers with 6
// names and 5 values (the first 5 pairs are used).
TEST_F(HostIpccSipp, RequestWarningsAreTraced)
{
    rec_.t38.fax_transport_protocol = QZxFaxTransportProtocol(2);
    ASSERT_TRUE(Start());
    ASSERT_TRUE(RingDetect(2, "", 2, 2, 0));
    EXPECT_TRUE(Traced("[5,2] WARNING: ProcessCallRequest: IP_CC_RING_DETECT_REQUEST - T38_NEVER set for "
                       "FAX_TRANSPORT_PROTOCOL but Module Doesn't Support FAX Passthrough - Allowing T.38"));
    Tags headers{{IP_CC_USER_REF_TAG, 9}, {IP_CC_PYRN_CHANNEL_TAG, 6}, {IP_CC_PYRN_MODULE_TAG, 5}};
    for (int i = 0; i < 6; ++i) {
        headers.emplace_back(IP_CC_SIP_HEADER_NAME_TAG, ("X-Name-" + std::to_string(i)).c_str());
        if (i < 5)
            headers.emplace_back(IP_CC_SIP_HEADER_VALUE_TAG, ("v" + std::to_string(i)).c_str());
    }
    ASSERT_TRUE(client_->Request(IP_CC_SET_USER_SIP_HEADERS_REQUEST, headers));
    EXPECT_TRUE(Traced("Mismatch in # of User Header Names (6) and Values (5), Using first 5"));
    EXPECT_TRUE(Traced("IP_CC_SET_USER_SIP_HEADERS_REQUEST: Waiting=1, Active=1, Pending=0"));
}

// ---- Gateway status -------------------------------------------------------------------

// A UDP socket on 127.0.0.1 that reads and never answers.
class SilentGateway {
public:
    SilentGateway()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~SilentGateway()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// Status and response of the three gateways and the unused fourth, as the
// notices carry them.
Pairs notice(uint32_t s1, uint32_t c1, uint32_t s2, uint32_t c2, uint32_t s3, uint32_t c3)
{
    return {{IP_CC_HOST_STATUS_NOTIFY_TYPE_TAG, IP_CC_HOST_STATUS_GATEWAY},
            {IP_CC_HOST_STATUS_GATEWAY_STATUS_TAG, s1},
            {IP_CC_HOST_STATUS_GATEWAY_RESPONSE_TAG, c1},
            {IP_CC_HOST_STATUS_GATEWAY_STATUS_TAG, s2},
            {IP_CC_HOST_STATUS_GATEWAY_RESPONSE_TAG, c2},
            {IP_CC_HOST_STATUS_GATEWAY_STATUS_TAG, s3},
            {IP_CC_HOST_STATUS_GATEWAY_RESPONSE_TAG, c3},
            {IP_CC_HOST_STATUS_GATEWAY_STATUS_TAG, 0},
            {IP_CC_HOST_STATUS_GATEWAY_RESPONSE_TAG, 0}};
}

// Three gateways polled every second: the first answers 200, the second
// never answers, the third answers 503. The application that started the
// notification gets the status at once, then a change notice each time a
// gateway's status changes, until all three are known; a one-shot query
// answers with the same. A RECONFIGURE while the polls run is answered 0.
TEST_F(HostIpccSipp, HostStatusNoticesFollowTheGateways)
{
    SippPeer g1, g3;
    SilentGateway g2;
    ASSERT_NE(g2.port(), 0);
    // an OPTIONS gateway: SIPp answering every OPTIONS until stopped
    auto gateway = [](const std::string &scenario) {
        SippRun r;
        r.scenario = scenario;
        r.calls = 0;
        r.timeout_s = 0;
        r.no_default = true;
        return r;
    };
    ASSERT_TRUE(g1.Start(sipp_, gateway(qt::WriteScenario("gw200.xml", qt::UasOptions(200, "OK")))));
    ASSERT_TRUE(g3.Start(sipp_, gateway(qt::WriteScenario("gw503.xml", qt::UasOptions(503, "Service Unavailable")))));
    ASSERT_TRUE(g1.WaitListening(10s));
    ASSERT_TRUE(g3.WaitListening(10s));
    const uint16_t p1 = g1.port(), p3 = g3.port();
    keys_.Set("sip_default_gateway", "127.0.0.1:" + std::to_string(p1));
    keys_.Set("sip_gateway2", "127.0.0.1:" + std::to_string(g2.port()));
    keys_.Set("sip_gateway3", "127.0.0.1:" + std::to_string(p3));
    keys_.Set("sip_options_up_interval", "2");
    keys_.Set("sip_options_down_interval", "1");
    ASSERT_TRUE(Start());
    // the stack is "SIP": the notification starts at once with the status
    ASSERT_TRUE(client_->Start(IP_CC_HOST_STATUS_NOTIFY_REQUEST,
                               {{IP_CC_USER_REF_TAG, 0x44}, {IP_CC_HOST_STATUS_NOTIFY_TYPE_TAG, 1}}));
    IpccClient::Event e;
    ASSERT_TRUE(client_->Read(&e));
    EXPECT_EQ(e.specifier, uint32_t(IP_CC_HOST_STATUS_NOTIFY_STARTED_EVENT));
    EXPECT_EQ(e.values, (Pairs{{IP_CC_ERROR_CODE_TAG, 0}}));
    ASSERT_TRUE(client_->Read(&e));
    EXPECT_EQ(e.specifier, uint32_t(IP_CC_HOST_STATUS_NOTIFY_EVENT));
    ASSERT_EQ(e.values.size(), 9u);
    // the library reads its settings again while its OPTIONS ticks run
    ASSERT_TRUE(client_->Request(IP_CC_RECONFIGURE_REQUEST, Tags{}));
    // the changes: the 503 and the silence take the second and third down
    const Pairs settled = notice(1, 200, 0, 0, 0, 503);
    std::vector<Pairs> changes;
    bool reconfigured = false;
    for (int i = 0; i < 11 && (!reconfigured || changes.empty() || changes.back() != settled); ++i) {
        if (!client_->Read(&e, 10000))
            break;
        if (e.specifier == uint32_t(IP_CC_RECONFIGURE_EVENT)) {
            EXPECT_FALSE(reconfigured);
            reconfigured = true;
            EXPECT_EQ(e.values, (Pairs{{IP_CC_ERROR_CODE_TAG, 0}}));
            continue;
        }
        EXPECT_EQ(e.specifier, uint32_t(IP_CC_HOST_STATUS_CHANGE_NOTIFY_EVENT));
        changes.push_back(e.values);
    }
    EXPECT_TRUE(reconfigured);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ(changes.back(), settled);
    EXPECT_LE(changes.size(), 3u) << "a notice per change";
    // one-shot query
    ASSERT_TRUE(client_->Request(IP_CC_HOST_STATUS_REQUEST,
                                 {{IP_CC_USER_REF_TAG, 0x45}, {IP_CC_HOST_STATUS_NOTIFY_TYPE_TAG, 1}}));
    bool answered = false;
    for (int i = 0; i < 5 && !answered; ++i) {
        ASSERT_TRUE(client_->Read(&e));
        if (e.specifier == uint32_t(IP_CC_HOST_STATUS_NOTIFY_EVENT)) {
            answered = true;
            EXPECT_EQ(e.values, settled);
        }
    }
    EXPECT_TRUE(answered);
    // FINISH ends the notices
    ASSERT_TRUE(client_->Finish(IP_CC_HOST_STATUS_NOTIFY_REQUEST,
                                {{IP_CC_USER_REF_TAG, 0x44}, {IP_CC_HOST_STATUS_NOTIFY_TYPE_TAG, 0u}}));
    bool finished = false;
    for (int i = 0; i < 10 && !finished; ++i) {
        ASSERT_TRUE(client_->Read(&e));
        finished = e.specifier == uint32_t(IP_CC_HOST_STATUS_NOTIFY_FINISHED_EVENT);
    }
    EXPECT_TRUE(finished);
}

// ---- The library's trace -----------------------------------------------------------------

// The library's lines reach the trace file only through the IP-stack
// filter: with the filter off a call writes none of them (the library
// forms its error lines alone, and the host drops them); with the filter
// on, the same call writes the library's lines.
TEST_F(HostIpccSipp, WithTheIpStackFilterOffTheLibraryWritesNothing)
{
    struct Case {
        int level;
        bool library_lines;
    } cases[] = {{ECC_TRACE_NONE, false}, {ECC_TRACE_VERBOSE, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.level);
        EccSetTraceLevel(ECC_TRACE_IP_STACK, c.level, c.level == ECC_TRACE_NONE ? 0 : ECC_OUT_FILE);
        rec_.inbound_call_timeout = 300;
        ASSERT_TRUE(Start());
        SippPeer *uac = Invite("777", 486);
        ASSERT_NE(uac, nullptr);
        ASSERT_TRUE(Traced("Inbound call timeout: hcr="));
        EXPECT_EQ(uac->Wait(20000ms), 0);
        Stop();
        const std::string t = TraceText();
        // the library's lines as it opens, takes the call and refuses it
        EXPECT_EQ(t.find("Qeltsip: ") != std::string::npos, c.library_lines) << t;
        EXPECT_EQ(t.find("Qeltsip: IPv4 configured using sip_Contact") != std::string::npos, c.library_lines);
        EXPECT_EQ(t.find("Qeltsip: CipiChannelDropCall: REJECT: SIPCause=486") != std::string::npos, c.library_lines);
        EXPECT_NE(t.find("Inbound call timeout"), std::string::npos) << "the host's own lines are written";
        fs::remove(trace_);
        EccSetLogFile(trace_.c_str(), true);
    }
}

// ---- The library's threads in a host process -------------------------------------------


TEST(SipLibraryThreads, AThreadKeepsItsStackBesideTheHostsThreadLocals)
{
    g_host_text[0] = 1;
    EXPECT_GE(qs::StaticTlsSize(), sizeof g_host_text);
    pthread_t t;
    // the SIP thread's size; its frames use most of it
    ASSERT_EQ(qs::CreateThread(&t, 50000, 19, "deep",
                               [](void *) -> void * {
                                   volatile char frames[40000];
                                   for (size_t i = 0; i < sizeof frames; i += 64)
                                       frames[i] = char(i);
                                   g_host_text[1] = frames[64];
                                   return nullptr;
                               },
                               nullptr),
              QS_OK);
    EXPECT_EQ(pthread_join(t, nullptr), 0);
    EXPECT_EQ(g_host_text[0], 1) << "the thread had its own";
}

}  // namespace
