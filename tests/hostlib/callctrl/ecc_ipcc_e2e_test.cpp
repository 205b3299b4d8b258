// IP calls end to end: call control started from its configuration files
// on the simulated (virtual) board, whose module has one IP port (one
// host_cc section) served by the scripted host module, and an application
// line on a DSP channel placing, answering and clearing calls through the
// call commands and waits. In process, and with the board, the host module
// and call control apart behind the driver host daemon.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ecc_board_fixture.h"
#include "ecc_packet.h"
#include "hostmod.h"
#include "scripted_host_module.h"
#include "tovk_fax.h"
#include "tovk_ipcc.h"
#include "tovk_ipnotify.h"
#include "tovk_res.h"
#include "tovk_tel.h"

namespace {

namespace fs = std::filesystem;
using pyrn::testing::BoardPeer;
using pyrn::testing::CallArgs;
using pyrn::testing::ReadFile;
using pyrn::testing::ScriptedHostModule;
using pyrn::testing::SimBoardModule;
using Req = ScriptedHostModule::Request;

constexpr uint8_t kModule = 2;
constexpr int kBoardKey = 7311;
constexpr int kHostModule = 1;
constexpr uint8_t kDsp = 2;      // the application's DSP channel: B-channel 0 of the IP port
constexpr uint32_t kSlot = 10;   // the IP port of host_cc.1
constexpr uint8_t kAdmModeBoardNotify = 5;
constexpr uint8_t kSigGenTonePattern = 4;

class IpccEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { begin(true); }
    void begin(bool inproc)
    {
        if (inproc)
            BoardPeer::use_inproc_driver();
        inproc_ = inproc;
        dir_ = pyrn::testing::FreshTestDir("ecc_ipcc_e2e");
        ASSERT_TRUE(board_.start(kModule, kBoardKey, {{0, 0x20}}, inproc));
        // The host module is served before call control starts.
        ASSERT_TRUE(start_host());
        CECC_Module::SetWaitForTest(200);
        start();
    }
    void TearDown() override
    {
        pyrn::testing::DetachLine(line_);
        EXPECT_EQ(TovkCallCtrlClose(), 0);
        stop_host();
        end_board();
        CECC_Module::SetWaitForTest(2000);
        fs::remove_all(dir_);
    }
    virtual bool start_host() { return host_.start(kHostModule); }
    // Lines of the board module's section a test adds.
    virtual std::string module_settings() const { return ""; }
    virtual void stop_host() { host_.stop(); }
    virtual void end_board() { pyrn::testing::StopBoard(board_, inproc_); }

    void start()
    {
        ASSERT_EQ(pyrn::testing::StartCallControl(dir_,
                                                  "internal_trace = verbose\n"
                                                  "api_trace = verbose\n"
                                                  "[module.2]\n" +
                                                      module_settings() +
                                                      "[module.2/ethernet.1]\n"
                                                  "ip_address = 192.0.2.7\n"
                                                  "media_port_min = 40001\n"
                                                  "media_port_max = 40100\n"
                                                  "[module.2/host_cc.1]\n"
                                                  "host_module = 1\n"
                                                  "number_of_channels = 2\n"
                                                  "[host_module.1]\n"
                                                  "enabled = true\n"
                                                  "module_library = " ECC_TEST_PLUGIN "\n",
                                                  &pref_, &log_),
                  1)
            << ReadFile(log_);
        ASSERT_NE(g_pModules[kModule], nullptr) << ReadFile(log_);
        ASSERT_NE(g_pModules[kModule]->GetDChannel(kSlot), nullptr) << ReadFile(log_);
        master_ = g_pModules[kModule]->MasterAddress();

        line_ = pyrn::testing::AttachDspLine(kModule, kDsp);
        ASSERT_NE(line_, nullptr);
        ASSERT_TRUE(idle()) << ReadFile(log_);
    }
    // The line's call state (TovkCallStatus), -1 on a failure.
    int state()
    {
        args_cc s;
        std::memset(&s, 0, sizeof(s));
        TovkIntISDNStatus(line_, &s);
        return s.res.status == ZQ_STATUS_OK ? int(s.state) : -1;
    }
    // Waits (bounded) until the line's B-channel has no call.
    bool idle()
    {
        for (int i = 0; i < 1000; ++i) {
            const int s = state();
            if (s == 101 || s == 107)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    bool wait_state(int want)
    {
        for (int i = 0; i < 1000; ++i) {
            if (state() == want)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Places a call to "0123"; true when the completion wait reports it
    // connected.
    bool connected_call()
    {
        args_cc a = CallArgs();
        char number[] = "0123";
        a.phonenum = number;
        TovkCallSetup(line_, &a);
        EXPECT_EQ(+a.res.status, 0u) << a.res.code << ReadFile(log_);
        args_cc w = CallArgs();
        const int r = TovkCallWaitForComplete(line_, &w);
        EXPECT_EQ(r, 1) << ReadFile(log_);
        EXPECT_EQ(+w.res.status, 0u) << w.res.code << ReadFile(log_);
        EXPECT_EQ(+w.res.code, 333u) << ReadFile(log_);
        return r == 1 && w.res.status == 0 && w.res.code == 333;
    }
    // The line arms its ring detection (1: it waits for a call; -1 static).
    void arm_ring_detect(int32_t mode = 1)
    {
        args_cc rd = CallArgs();
        rd.mode = mode;
        TovkCallRingDetect(line_, &rd);
        ASSERT_EQ(+rd.res.status, 0u) << rd.res.code << ReadFile(log_);
    }
    // The line takes the call its host module offers: the setup (352),
    // accepted and connected. After a host module's end the line's first
    // wait may end once, without a call, as its B-channel comes back into
    // service (`restarted`): the line then waits again.
    void take_offered_call(bool restarted = false)
    {
        args_cc w = CallArgs();
        (void)TovkCallWaitForSetup(line_, &w);
        if (restarted && w.res.code != 352u) {
            w = CallArgs();
            (void)TovkCallWaitForSetup(line_, &w);
        }
        ASSERT_EQ(+w.res.code, 352u) << ReadFile(log_);
        args_cc a = CallArgs();
        TovkCallAccept(line_, &a);
        args_cc wa = CallArgs();
        TovkCallWaitForAccept(line_, &wa);
        ASSERT_EQ(+wa.res.status, 0u) << wa.res.code << ReadFile(log_);
    }
    // The application clears; the release wait's cause.
    uint32_t we_clear(uint32_t cause)
    {
        args_cc d = CallArgs();
        d.cause = cause;
        TovkCallDisconnect(line_, &d);
        EXPECT_EQ(+d.res.status, 0u) << d.res.code << ReadFile(log_);
        args_cc w = CallArgs();
        TovkCallWaitForRelease(line_, &w);
        EXPECT_EQ(+w.res.status, 0u) << w.res.code << ReadFile(log_);
        return w.cause;
    }

    SimBoardModule board_;
    ScriptedHostModule host_;
    bool inproc_ = true;
    fs::path dir_;
    std::string pref_, log_;
    m_tovk_addr master_{};
    LINE_STRUCT *line_ = nullptr;
};

// The host module served by another process is started as such; the IP
// port asks the board for the Ethernet link's notifications.
TEST_F(IpccEndToEnd, TheHostModuleIsServedElsewhereAndTheLinkIsWatched)
{
    EXPECT_NE(g_pHostModules[kHostModule], nullptr);
    EXPECT_NE(ReadFile(log_).find("Host module 0x81 running in another process."), std::string::npos)
        << ReadFile(log_);
    size_t ethernet = 0;
    for (const SimBoardModule::Cmd &c : board_.commands(TOVK_FAC_ADMIN))
        if (c.verb == TOVK_VERB_START && c.specifier == kAdmModeBoardNotify) {
            const auto type = SimBoardModule::tag_bytes(c, 46);
            ethernet += !type.empty() && type[0] == 6;
        }
    EXPECT_EQ(ethernet, 1u) << "BOARD_NOTIFY of the Ethernet link";
    // The line's DSP channel is the IP port's first B-channel.
    const SimBoardModule::ChannelVars v = board_.channel_vars(kDsp);
    EXPECT_EQ(v.media, 11);
    EXPECT_EQ(v.dchan, kSlot);
    EXPECT_EQ(v.bchan, 0u);
    // The port answers the line's protocol request: IP call control of host
    // module 1 (the answer reaches the line, which waits for it unbounded).
    args_telephone tel;
    std::memset(&tel, 0, sizeof(tel));
    EXPECT_EQ(TovkIntLineCCProtocolGet(line_, &tel), 12) << ReadFile(log_);
    EXPECT_EQ(tel.res.status, uint32_t(ZQ_STATUS_OK));
}

// SETUP goes to host module 1 from the module's call-control session; the
// host module's OUTBOUND_STARTED, PROCEEDING, PROCEEDING_HEADERS, ALERTING
// and CONNECT (or CONN_ACK) connect the call.
TEST_F(IpccEndToEnd, OutboundCallConnects)
{
    for (const auto how : {ScriptedHostModule::Outbound::kConnect, ScriptedHostModule::Outbound::kConnAck}) {
        SCOPED_TRACE(how == ScriptedHostModule::Outbound::kConnect ? "CONNECT" : "CONN_ACK");
        host_.set_outbound(how);
        const size_t setups = host_.count(TOVK_VERB_REQUEST, IP_CC_SETUP_REQUEST);
        ASSERT_TRUE(connected_call());
        Req s;
        ASSERT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_SETUP_REQUEST, setups + 1, 3000, &s));
        EXPECT_EQ(s.text(IP_CC_CALLED_ADDRESS_TAG), "0123");
        EXPECT_EQ(s.value(IP_CC_PYRN_MODULE_TAG), kModule);
        EXPECT_EQ(s.value(IP_CC_PYRN_CHANNEL_TAG), kDsp);
        EXPECT_EQ(s.text(IP_CC_MEDIA_IP_ADDRESS_TAG), "192.0.2.7");
        EXPECT_EQ(s.value(IP_CC_USER_REF_TAG) >> 16, kSlot);
        EXPECT_FALSE(s.has(IP_CC_STACK_REF_TAG));
        EXPECT_EQ(s.from.mm_bModule, kModule) << "from the board module's call-control session";
        EXPECT_EQ(state(), 109);
        EXPECT_EQ(we_clear(16), 16u);
        ASSERT_TRUE(idle());
    }
}

// The incoming call's numbers, name, referred-by identity and a SIP header
// of 901 bytes (two chunks) reach the set-up wait whole; the accepted call
// is connected by the host module's CONN_ACK.
TEST_F(IpccEndToEnd, InboundCallArrivesWholeAndIsAccepted)
{
    ASSERT_NO_FATAL_FAILURE(arm_ring_detect());
    Req r;
    ASSERT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_RING_DETECT_REQUEST, 1, 3000, &r)) << ReadFile(log_);
    EXPECT_EQ(r.value(IP_CC_PYRN_CHANNEL_TAG), kDsp);
    EXPECT_EQ(r.text(IP_CC_MEDIA_IP_ADDRESS_TAG), "192.0.2.7");

    ScriptedHostModule::Offer o;
    o.referred = "<sip:transfer@example.net>";
    // name, zero, value, zero: 901 bytes in all
    const std::string long_value(901 - std::strlen("X-Long-1") - 2, 'v');
    o.headers = {{"X-Long-1", long_value}, {"Subject", "fax"}};
    ASSERT_EQ(ScriptedHostModule::chunks("X-Long-1", long_value, true, false).size(), 2u);
    ASSERT_TRUE(host_.offer(o));

    std::vector<char> buf(8192, '\x5A');
    args_cc w = CallArgs();
    w.sip_headers_buf = buf.data();
    w.sip_headers_buf_size = uint32_t(buf.size());
    (void)TovkCallWaitForSetup(line_, &w);
    EXPECT_EQ(+w.res.status, 0u) << w.res.code << ReadFile(log_);
    EXPECT_EQ(+w.res.code, 352u) << "call arrived";
    EXPECT_STREQ(w.cres.called_pn, "5678");
    EXPECT_STREQ(w.cres.calling_pn, "0201234");
    EXPECT_STREQ(w.cres.name_ident, "Alice");
    EXPECT_STREQ(w.cres.referred_id, "<sip:transfer@example.net>");
    EXPECT_STREQ(w.cres.sip_call_id, "in-1@host");
    // The headers in the application's buffer: a count, then nodes.
    uint32_t count = 0;
    std::memcpy(&count, buf.data(), 4);
    ASSERT_EQ(count, 2u) << ReadFile(log_);
    std::vector<std::pair<std::string, std::string>> got;
    const char *at = buf.data() + 4;
    for (uint32_t i = 0; i < count && at != nullptr; ++i) {
        EccSipHeaderNode n;
        std::memcpy(&n, at, sizeof n);
        ASSERT_GE(n.name, buf.data());
        ASSERT_LT(n.value, buf.data() + buf.size());
        got.emplace_back(n.name, n.value);
        at = reinterpret_cast<const char *>(n.next);
    }
    EXPECT_EQ(got, o.headers);

    args_cc a = CallArgs();
    TovkCallAccept(line_, &a);
    EXPECT_EQ(+a.res.status, 0u) << a.res.code << ReadFile(log_);
    args_cc wa = CallArgs();
    TovkCallWaitForAccept(line_, &wa);
    EXPECT_EQ(+wa.res.status, 0u) << wa.res.code << ReadFile(log_);
    EXPECT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_CONNECT_REQUEST));
    EXPECT_EQ(state(), 109);
    Req c;
    ASSERT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_CONNECT_REQUEST, 1, 3000, &c));
    EXPECT_EQ(c.value(IP_CC_STACK_REF_TAG), host_.last_stack_ref()) << "the host module's reference adopted";
    EXPECT_EQ(we_clear(16), 16u);
}

// Either side clears a connected call; the release wait reports the cause
// the clearing carried, the host module's or ours.
TEST_F(IpccEndToEnd, BothClearingDirectionsReportTheirCause)
{
    host_.set_retry_number(2);
    for (const bool far_end : {false, true}) {
        SCOPED_TRACE(far_end ? "far end clears" : "we clear");
        ASSERT_TRUE(connected_call());
        const uint32_t cause = far_end ? 31 : 17;
        if (far_end) {
            const size_t releases = host_.count(TOVK_VERB_REQUEST, IP_CC_RELEASE_REQUEST);
            ASSERT_TRUE(host_.far_end_clears(cause, 3, 2));
            Req rel;
            ASSERT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_RELEASE_REQUEST, releases + 1, 3000, &rel))
                << ReadFile(log_);
            EXPECT_EQ(rel.value(IP_CC_CAUSE_CODE_TAG), cause);
            EXPECT_EQ(rel.value(IP_CC_SUBCAUSE_CODE_TAG), 3u);
            EXPECT_EQ(rel.value(IP_CC_CAUSE_LOCATION_TAG), 2u);
            args_cc w = CallArgs();
            TovkCallWaitForRelease(line_, &w);
            EXPECT_EQ(+w.res.status, 0u) << w.res.code << ReadFile(log_);
            EXPECT_EQ(+w.cause, cause);
        } else {
            const size_t clears = host_.count(TOVK_VERB_REQUEST, IP_CC_CLEAR_REQUEST);
            EXPECT_EQ(we_clear(cause), cause);
            Req c;
            ASSERT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_CLEAR_REQUEST, clears + 1, 3000, &c));
            EXPECT_EQ(c.value(IP_CC_CAUSE_CODE_TAG), cause) << "our cause goes to the host module";
        }
        ASSERT_TRUE(idle()) << ReadFile(log_);
    }
}

// Media negotiation of the line's IP call: T.38 is asked of the host module
// and its answer recorded; a bad medium, an idle line and a B-channel out
// of service are answered without it.
TEST_F(IpccEndToEnd, NegotiateMediaToT38)
{
    {
        args_media m{};
        m.media_type = 1;
        EXPECT_EQ(TovkNegotiateMedia(line_, &m), -1);
        EXPECT_EQ(m.res.status, uint32_t(ZQ_STATUS_ERROR));
        EXPECT_EQ(m.res.code, uint32_t(APIERR_BADPARAMETER));
    }
    {
        line_->line_state = 0;
        args_media m{};
        m.media_type = IP_CC_MEDIA_T38;
        EXPECT_EQ(TovkNegotiateMedia(line_, &m), -1);
        EXPECT_EQ(m.res.status, uint32_t(ZQ_STATUS_ERROR));
        EXPECT_EQ(m.res.code, uint32_t(APIERR_NOTCONNECTED));
    }
    ASSERT_TRUE(connected_call());
    line_->line_state = 1;
    args_media m{};
    m.media_type = IP_CC_MEDIA_T38;
    m.t38_connect = 1;
    EXPECT_EQ(TovkNegotiateMedia(line_, &m), 0) << m.res.status << "," << m.res.code << ReadFile(log_);
    Req n;
    ASSERT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_NEGOTIATE_MEDIA_REQUEST, 1, 3000, &n));
    EXPECT_EQ(n.value(IP_CC_MEDIA_TYPE_TAG), uint32_t(IP_CC_MEDIA_T38));
    EXPECT_EQ(n.value(IP_CC_T38_CONNECT_TAG), 1u);
    EXPECT_EQ(n.value(IP_CC_STACK_REF_TAG), host_.last_stack_ref());
    EXPECT_EQ(tovk_fax_ws_of(line_)->media_type, uint8_t(IP_CC_MEDIA_T38)) << "the negotiated medium is recorded";
    EXPECT_EQ(we_clear(16), 16u);
    ASSERT_TRUE(idle());

    // The IP port's B-channels out of service (a layer-1 alarm on the
    // port): nothing to negotiate, no request.
    ASSERT_TRUE(board_.send_notify(master_, 1, uint8_t(kSlot), 2));
    ASSERT_TRUE(wait_state(115)) << state() << ReadFile(log_);
    line_->line_state = 1;
    args_media o{};
    o.media_type = IP_CC_MEDIA_T38;
    EXPECT_EQ(TovkNegotiateMedia(line_, &o), 0) << o.res.status << "," << o.res.code;
    EXPECT_EQ(host_.count(TOVK_VERB_REQUEST, IP_CC_NEGOTIATE_MEDIA_REQUEST), 1u);
    // The Ethernet link's recovery brings the IP port back.
    ASSERT_TRUE(board_.send_link_status(master_, 1));
    EXPECT_TRUE(idle()) << state() << ReadFile(log_);
}

// A lost Ethernet link is traced for the IP port and changes nothing of it;
// its recovery reaches the port. Calls go on either way.
TEST_F(IpccEndToEnd, EthernetLinkEventsReachTheIpPort)
{
    ASSERT_TRUE(board_.send_link_status(master_, 0));
    for (int i = 0; i < 500 && ReadFile(log_).find("ADMIN_ENET_LINK_DOWN_DEF") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NE(ReadFile(log_).find("{2,0} < Layer 1 failure (alarm:ADMIN_ENET_LINK_DOWN_DEF)"), std::string::npos)
        << ReadFile(log_);
    EXPECT_TRUE(idle());
    ASSERT_TRUE(connected_call());
    EXPECT_EQ(we_clear(16), 16u);
    ASSERT_TRUE(board_.send_link_status(master_, 1));
    for (int i = 0; i < 500 && ReadFile(log_).find("{2,0} < Layer 1 recover") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NE(ReadFile(log_).find("{2,0} < Layer 1 recover"), std::string::npos) << ReadFile(log_);
    EXPECT_TRUE(idle());
}

// The host module's tone command plays the 2100 Hz tone on the call's DSP
// channel; the board's pattern-started and pattern-finished events become
// the two notify requests to the host module.
TEST_F(IpccEndToEnd, HostToneOnTheCallsDspChannel)
{
    ASSERT_TRUE(connected_call());
    ASSERT_TRUE(host_.call_event(IP_CC_TONE_START_COMMAND_EVENT,
                                 {ScriptedHostModule::Int(IP_CC_TONE_DURATION_TAG, 3000),
                                  ScriptedHostModule::Int(IP_CC_TONE_FREQUENCY_TAG, 2100)}));
    ASSERT_TRUE(board_.wait_for(TOVK_FAC_SIG_GEN, TOVK_VERB_START, kSigGenTonePattern)) << ReadFile(log_);
    const auto gen = board_.commands(TOVK_FAC_SIG_GEN);
    ASSERT_FALSE(gen.empty());
    EXPECT_EQ(gen.back().channel, kDsp);
    Req started, finished;
    ASSERT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_TONE_STARTED_NOTIFY_REQUEST, 1, 3000, &started))
        << ReadFile(log_);
    ASSERT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_TONE_FINISHED_NOTIFY_REQUEST, 1, 3000, &finished));
    EXPECT_EQ(started.value(IP_CC_USER_REF_TAG), host_.last_user_ref());
    EXPECT_EQ(finished.value(IP_CC_STACK_REF_TAG), host_.last_stack_ref());
    // The order the host module sees them in.
    std::vector<uint32_t> order;
    for (const Req &r : host_.requests())
        if (r.code == IP_CC_TONE_STARTED_NOTIFY_REQUEST || r.code == IP_CC_TONE_FINISHED_NOTIFY_REQUEST)
            order.push_back(r.code);
    EXPECT_EQ(order, (std::vector<uint32_t>{IP_CC_TONE_STARTED_NOTIFY_REQUEST, IP_CC_TONE_FINISHED_NOTIFY_REQUEST}));
    EXPECT_EQ(we_clear(16), 16u);
}

// The host module finds the call's audio port number busy: the port offers
// another in IP_PORT_AVAILABLE and the call goes on.
TEST_F(IpccEndToEnd, BusyMediaPortIsReplaced)
{
    ASSERT_TRUE(connected_call());
    Req s;
    ASSERT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_SETUP_REQUEST, 1, 3000, &s));
    const uint32_t audio = s.value(IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG);
    const uint32_t image = s.value(IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG);
    ASSERT_TRUE(host_.call_event(IP_CC_IP_PORT_BUSY_EVENT,
                                 {ScriptedHostModule::Int(IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, audio)}));
    Req a;
    ASSERT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_IP_PORT_AVAILABLE_REQUEST, 1, 3000, &a)) << ReadFile(log_);
    ASSERT_TRUE(a.has(IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG));
    EXPECT_NE(a.value(IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG), audio);
    EXPECT_NE(a.value(IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG), image);
    EXPECT_FALSE(a.has(IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG));
    EXPECT_EQ(state(), 109);
    EXPECT_EQ(we_clear(16), 16u);
}

// The host module cannot take the call at all: ERROR naming the call
// clears it with the error as cause; one without USER_REF reaches no port.
TEST_F(IpccEndToEnd, ErrorsOfTheHostModule)
{
    host_.set_outbound(ScriptedHostModule::Outbound::kAlertOnly);
    args_cc a = CallArgs();
    char number[] = "0123";
    a.phonenum = number;
    TovkCallSetup(line_, &a);
    ASSERT_EQ(+a.res.status, 0u);
    ASSERT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_SETUP_REQUEST));
    ASSERT_TRUE(host_.bare_event(IP_CC_ERROR_EVENT, {ScriptedHostModule::Int(IP_CC_STACK_REF_TAG, 7),
                                                     ScriptedHostModule::Int(IP_CC_COMMAND_CODE_TAG, 2),
                                                     ScriptedHostModule::Int(IP_CC_ERROR_CODE_TAG, 21)}));
    for (int i = 0; i < 500 && ReadFile(log_).find("Unable to demultiplex event") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NE(ReadFile(log_).find("Unable to demultiplex event on module 0x2"), std::string::npos);
    const size_t clears = host_.count(TOVK_VERB_REQUEST, IP_CC_CLEAR_REQUEST);
    ASSERT_TRUE(host_.call_event(IP_CC_ERROR_EVENT, {ScriptedHostModule::Int(IP_CC_COMMAND_CODE_TAG, 2),
                                                     ScriptedHostModule::Int(IP_CC_ERROR_CODE_TAG, 21)}));
    Req c;
    ASSERT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_CLEAR_REQUEST, clears + 1, 3000, &c)) << ReadFile(log_);
    EXPECT_EQ(c.value(IP_CC_CAUSE_CODE_TAG), 21u);
    args_cc w = CallArgs();
    EXPECT_EQ(TovkCallWaitForComplete(line_, &w), 1) << ReadFile(log_);
    EXPECT_EQ(+w.cause, 21u);
    EXPECT_TRUE(idle()) << ReadFile(log_);
}

int g_status_calls = 0;
uint32_t g_status_first = 0;
int on_status(LINE_STRUCT *, uint32_t, void *block)
{
    ++g_status_calls;
    g_status_first = static_cast<args_ipcallcontrol_notify *>(block)->gateways[0].gateway_status;
    return 0;
}

// An application's line on host module 1 asks for its gateways' status,
// subscribes to their changes and has the module reread its configuration.
TEST_F(IpccEndToEnd, HostStatusAndReconfigurationOfHostModuleOne)
{
    host_.set_gateways({{10, 200}, {11, 201}, {12, 202}, {13, 203}, {14, 204}, {15, 205}});
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, host_.module_byte(), 0};
    LINE_STRUCT *app = TovkIntSessionAttach(&la);
    ASSERT_NE(app, nullptr);
    args_ipcallcontrol_notify b;
    std::memset(&b, 0, sizeof(b));
    b.notify_type = TOVK_IPCC_NOTIFY_HOST_STATUS;
    TovkIPCallControlNotify(app, &b);
    EXPECT_EQ(b.res.status, uint32_t(ZQ_STATUS_OK)) << b.res.code;
    EXPECT_EQ(b.gateways[0].gateway_status, 10u);
    EXPECT_EQ(b.gateways[3].gateway_response, 203u) << "six gateways fill the four entries";

    g_status_calls = 0;
    b.enable = 1;
    b.callback = on_status;
    TovkIPCallControlNotify(app, &b);
    ASSERT_EQ(b.res.status, uint32_t(ZQ_STATUS_OK)) << b.res.code;
    host_.set_gateways({{7, 503}});
    ASSERT_TRUE(host_.change());
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.facility = TOVK_IPCC_FACILITY;
    w.verb = TOVK_VERB_EVENT;
    w.specifier = 999;  // none: the change is taken in by the receive
    w.timeout = 300;
    w.no_hangup = 1;
    (void)TovkIntWaitCmd(app, &w);
    EXPECT_EQ(g_status_calls, 1);
    EXPECT_EQ(g_status_first, 7u);

    // Host module 1 is reached as 0 ((n - 127) mod 256 is 0x81).
    host_.set_reconfigure_code(-1);
    EXPECT_EQ(TovkCallReconfigureHostModule(0), 2) << "no ERROR_CODE";
    host_.set_reconfigure_code(0);
    EXPECT_EQ(TovkCallReconfigureHostModule(0), 0);
    EXPECT_EQ(host_.count(TOVK_VERB_REQUEST, IP_CC_RECONFIGURE_REQUEST), 2u);
    std::memset(&la, 0, sizeof(la));
    TovkIntSessionDetach(app, &la);
}

// Another local process: a session of its own on the in-process driver
// (a process key of its own), whose reply addresses the driver checks
// against the sessions that key holds. Its session is at `local` (all
// zero: an address the driver picks).
class IpccForger {
public:
    static constexpr int kKey = 7391;
    explicit IpccForger(m_tovk_addr local = {})
    {
        varnel_inproc_process_key_set(kKey);
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = -1;
        la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
        la.local_addr = local;
        lp_ = TovkIntSessionAttach(&la);
        varnel_inproc_process_key_set(-1);
    }
    ~IpccForger()
    {
        if (lp_ != nullptr) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkIntSessionDetach(lp_, &la);
        }
        (void)varnel_inproc_process_end(kKey);
    }
    IpccForger(const IpccForger &) = delete;
    IpccForger &operator=(const IpccForger &) = delete;
    bool ready() const { return lp_ != nullptr; }
    m_tovk_addr own() const { return ecc_session_addr(lp_); }
    // An IP call-control event to `to` with the reply address `from`, which
    // the receiver takes the facility from; false when the driver refused it.
    bool send(m_tovk_addr from, m_tovk_addr to, uint32_t code, uint32_t user_ref, int64_t stack_ref)
    {
        EccCmd c(TOVK_VERB_EVENT, code);
        c.Int(IP_CC_USER_REF_TAG, IP_CC_TYPE_U32, user_ref);
        if (stack_ref >= 0)
            c.Int(IP_CC_STACK_REF_TAG, IP_CC_TYPE_U32, uint32_t(stack_ref));
        c.Int(IP_CC_CAUSE_CODE_TAG, IP_CC_TYPE_U32, 16)
            .Text(IP_CC_CALLED_ADDRESS_TAG, "5678", 4)
            .Text(IP_CC_CALLING_ADDRESS_TAG, "0666", 4);
        if (!c.ok())
            return false;
        EccSendFlags flags;
        flags.reply_fac = true;
        return ecc_send_formed(lp_, from, to, c.pa(), 1000, flags);
    }

private:
    LINE_STRUCT *lp_ = nullptr;
};

// Where the forger sits and what it claims to be.
enum class Forgery {
    kFacility19OfItsOwnAddress,    // the driver's address for it, facility 19 written in
    kHostModuleAddressBesideIt,    // a session at {20, 1, n + 128}: claims {19, 1, n + 128}
    kFacility19OnAnotherChannel,   // a session of its own at {19, 2, n + 128}, as itself
};
struct ForgeryCase {
    const char *name;
    Forgery forgery;
    bool driver_refuses;  // else the port drops it
};

class IpccForgery : public IpccEndToEnd, public ::testing::WithParamInterface<ForgeryCase> {};

// Another local process forges the host module's events under the USER_REF
// of a call: a DISCONNECT without STACK_REF to a connected call, and a
// SETUP_IND with a STACK_REF of its choice to an armed line. A reply
// address the forger does not hold whole is refused by the driver; one it
// holds is not the host module's, and the port takes facility 19 from its
// host module alone. Either way the call stays connected and nothing is
// asked of the host module; the armed line is offered the host module's
// own call afterwards, not the forger's.
TEST_P(IpccForgery, EventsForgedByAnotherProcessAreDropped)
{
    const ForgeryCase &fc = GetParam();
    const uint8_t host = uint8_t(kHostModule + TOVK_IPCC_HOST_MODULE_BASE);
    m_tovk_addr local{};
    if (fc.forgery == Forgery::kHostModuleAddressBesideIt)
        local = m_tovk_addr{20, TOVK_IPCC_HOST_CHANNEL, host, 0};
    else if (fc.forgery == Forgery::kFacility19OnAnotherChannel)
        local = m_tovk_addr{TOVK_IPCC_FACILITY, TOVK_IPCC_HOST_CHANNEL + 1, host, 0};
    IpccForger forger(local);
    ASSERT_TRUE(forger.ready());
    m_tovk_addr from = forger.own();
    if (fc.forgery == Forgery::kHostModuleAddressBesideIt)
        from = tovk_ipcc_host_addr(kHostModule, from.mm_bMachine);
    from.mm_bFacility = TOVK_IPCC_FACILITY;
    const std::string dropped = "not host module 1, dropped";
    auto drops = [&] {
        const std::string log = ReadFile(log_);
        size_t n = 0;
        for (size_t at = log.find(dropped); at != std::string::npos; at = log.find(dropped, at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(connected_call());
    const size_t releases = host_.count(TOVK_VERB_REQUEST, IP_CC_RELEASE_REQUEST);
    bool sent = forger.send(from, master_, IP_CC_DISCONNECT_EVENT, host_.last_user_ref(), -1);
    EXPECT_EQ(sent, !fc.driver_refuses);
    if (sent) {
        // Until the port traced the drop or (unmended) asked for the release.
        for (int i = 0;
             i < 1000 && drops() == 0 && host_.count(TOVK_VERB_REQUEST, IP_CC_RELEASE_REQUEST) == releases; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(drops(), fc.driver_refuses ? 0u : 1u) << ReadFile(log_);
    EXPECT_EQ(host_.count(TOVK_VERB_REQUEST, IP_CC_RELEASE_REQUEST), releases) << "no RELEASE of the call";
    EXPECT_EQ(state(), 109) << "still connected";
    EXPECT_EQ(we_clear(16), 16u);
    ASSERT_TRUE(idle());

    ASSERT_NO_FATAL_FAILURE(arm_ring_detect());
    Req r;
    ASSERT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_RING_DETECT_REQUEST, 1, 3000, &r)) << ReadFile(log_);
    sent = forger.send(from, master_, IP_CC_SETUP_IND_EVENT, r.value(IP_CC_USER_REF_TAG), 0x666);
    EXPECT_EQ(sent, !fc.driver_refuses);
    for (int i = 0; sent && i < 1000 && drops() < 2 && state() != 104; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(drops(), fc.driver_refuses ? 0u : 2u) << ReadFile(log_);
    EXPECT_NE(state(), 104) << "the forger's call was not offered";
    ASSERT_TRUE(host_.offer(ScriptedHostModule::Offer{}));
    args_cc w = CallArgs();
    (void)TovkCallWaitForSetup(line_, &w);
    EXPECT_EQ(+w.res.code, 352u) << "the host module's call arrived" << ReadFile(log_);
    EXPECT_STREQ(w.cres.calling_pn, "0201234");
    args_cc a = CallArgs();
    TovkCallAccept(line_, &a);
    Req c;
    ASSERT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_CONNECT_REQUEST, 1, 3000, &c)) << ReadFile(log_);
    EXPECT_EQ(c.value(IP_CC_STACK_REF_TAG), host_.last_stack_ref()) << "not the forger's 0x666";
    args_cc wa = CallArgs();
    TovkCallWaitForAccept(line_, &wa);
    EXPECT_EQ(we_clear(16), 16u);
    EXPECT_TRUE(idle());
}

INSTANTIATE_TEST_SUITE_P(Senders, IpccForgery,
                         ::testing::Values(ForgeryCase{"Facility19OfItsOwnAddress", Forgery::kFacility19OfItsOwnAddress,
                                                       true},
                                           ForgeryCase{"HostModuleAddressBesideIt",
                                                       Forgery::kHostModuleAddressBesideIt, true},
                                           ForgeryCase{"Facility19OnAnotherChannel",
                                                       Forgery::kFacility19OnAnotherChannel, false}),
                         [](const ::testing::TestParamInfo<ForgeryCase> &i) { return std::string(i.param.name); });

// A ring detection the host module has not confirmed yet (no
// RING_DETECT_ENABLED came; the scripted host module sends none) is
// withdrawn however the application lets it go: a RESET that carries the
// RING_DETECT's USER_REF and no STACK_REF, so that the host module keeps no
// record for a later INVITE to be offered to. A confirmed one is withdrawn
// the same way when call control stops.
enum class LetGo { kDisarm, kLineEnds, kCallControlStops, kConfirmedThenCallControlStops };

class IpccWithdrawal : public IpccEndToEnd, public ::testing::WithParamInterface<LetGo> {};

TEST_P(IpccWithdrawal, ARingDetectionIsWithdrawnFromTheHostModule)
{
    ASSERT_NO_FATAL_FAILURE(arm_ring_detect());
    Req armed;
    ASSERT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_RING_DETECT_REQUEST, 1, 3000, &armed)) << ReadFile(log_);
    switch (GetParam()) {
    case LetGo::kDisarm: {
        args_cc off = CallArgs();
        off.mode = 0;
        TovkCallRingDetect(line_, &off);
        EXPECT_EQ(+off.res.status, 0u) << off.res.code << ReadFile(log_);
        break;
    }
    case LetGo::kLineEnds:
        pyrn::testing::DetachLine(line_);
        line_ = nullptr;
        break;
    case LetGo::kConfirmedThenCallControlStops:
        // queued to the module before the stop, so taken first
        ASSERT_TRUE(host_.call_event(IP_CC_RING_DETECT_ENABLED_EVENT, {}));
        [[fallthrough]];
    case LetGo::kCallControlStops:
        EXPECT_EQ(TovkCallCtrlClose(), 0);
        break;
    }
    Req w;
    ASSERT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_RESET_REQUEST, 1, 3000, &w)) << ReadFile(log_);
    EXPECT_EQ(w.value(IP_CC_USER_REF_TAG), armed.value(IP_CC_USER_REF_TAG));
    EXPECT_FALSE(w.has(IP_CC_STACK_REF_TAG)) << "the host module is to find the record by USER_REF";
    EXPECT_EQ(host_.count(TOVK_VERB_REQUEST, IP_CC_CLEAR_REQUEST), 0u);
    if (GetParam() != LetGo::kDisarm)
        return;
    // The line arms again and the next call reaches it.
    ASSERT_NO_FATAL_FAILURE(arm_ring_detect());
    ASSERT_TRUE(host_.offer(ScriptedHostModule::Offer{}, 1)) << ReadFile(log_);
    args_cc setup = CallArgs();
    (void)TovkCallWaitForSetup(line_, &setup);
    EXPECT_EQ(+setup.res.code, 352u) << ReadFile(log_);
    args_cc a = CallArgs();
    TovkCallAccept(line_, &a);
    args_cc wa = CallArgs();
    TovkCallWaitForAccept(line_, &wa);
    EXPECT_EQ(we_clear(16), 16u);
    EXPECT_TRUE(idle());
}

INSTANTIATE_TEST_SUITE_P(Ways, IpccWithdrawal,
                         ::testing::Values(LetGo::kDisarm, LetGo::kLineEnds, LetGo::kCallControlStops,
                                           LetGo::kConfirmedThenCallControlStops),
                         [](const ::testing::TestParamInfo<LetGo> &i) {
                             switch (i.param) {
                             case LetGo::kDisarm: return std::string("Disarm");
                             case LetGo::kLineEnds: return std::string("LineEnds");
                             case LetGo::kCallControlStops: return std::string("CallControlStops");
                             default: return std::string("ConfirmedThenCallControlStops");
                             }
                         });

// The host module stops and a new one starts while call control runs. The
// IP port hears of the old one's end from the driver and ends what it held:
// a call up ends on its line at once (as on a failure of the port), not at
// the end of the release wait. When the new host module is there the port
// arms the line's ring detection with it again, one that waits for its
// call as a static one (mode -1, or any in static mode), and the new host
// module's call is taken.
struct RestartCase {
    const char *name;
    int ring_mode;     // of the application's ring detection
    bool static_mode;  // static_ring_detect_enable
    bool call_up;      // a call connected when the host module stops
};

class IpccHostRestart : public IpccEndToEnd, public ::testing::WithParamInterface<RestartCase> {
protected:
    std::string module_settings() const override
    {
        return GetParam().static_mode ? "static_ring_detect_enable = true\n" : "static_ring_detect_enable = false\n";
    }
};

TEST_P(IpccHostRestart, TheNextInboundCallIsTakenAfterAHostModuleRestart)
{
    const RestartCase &k = GetParam();
    ASSERT_NO_FATAL_FAILURE(arm_ring_detect(k.ring_mode));
    ASSERT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_RING_DETECT_REQUEST, 1, 3000)) << ReadFile(log_);
    ASSERT_TRUE(host_.call_event(IP_CC_RING_DETECT_ENABLED_EVENT, {}));
    if (k.call_up) {
        ASSERT_TRUE(host_.offer(ScriptedHostModule::Offer{}));
        ASSERT_NO_FATAL_FAILURE(take_offered_call());
        ASSERT_EQ(state(), 109);
    }
    const size_t armed = host_.count(TOVK_VERB_REQUEST, IP_CC_RING_DETECT_REQUEST);
    host_.stop();
    if (k.call_up) {
        // the line hears at once that its call is gone
        bool ended = false;
        for (int i = 0; i < 500 && !ended; ++i) {
            ended = state() != 109;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(ended) << "the call is still up after the host module's end" << ReadFile(log_);
        // and its release wait ends with the call
        args_cc r = CallArgs();
        TovkCallWaitForRelease(line_, &r);
        EXPECT_EQ(+r.res.status, 0u) << r.res.code << ReadFile(log_);
    }
    ASSERT_TRUE(host_.start(kHostModule));
    Req again;
    ASSERT_TRUE(host_.wait_for(TOVK_VERB_REQUEST, IP_CC_RING_DETECT_REQUEST, armed + 1, 15000, &again))
        << "the line is armed with the new host module" << ReadFile(log_);
    EXPECT_EQ(again.value(IP_CC_PYRN_CHANNEL_TAG), kDsp);
    EXPECT_FALSE(again.has(IP_CC_STACK_REF_TAG)) << "no reference of the old host module";
    ScriptedHostModule::Offer second;
    second.calling = "0209999";
    ASSERT_TRUE(host_.offer(second, armed)) << ReadFile(log_);
    // The line's wait also ends (353) on its B-channel's return to service
    // after a call ended with the host module: the application waits again.
    args_cc w = CallArgs();
    for (int i = 0; i < 3 && w.res.code != 352; ++i) {
        w = CallArgs();
        (void)TovkCallWaitForSetup(line_, &w);
    }
    ASSERT_EQ(+w.res.code, 352u) << "the second call arrived" << ReadFile(log_);
    EXPECT_STREQ(w.cres.calling_pn, "0209999");
    args_cc a = CallArgs();
    TovkCallAccept(line_, &a);
    args_cc wa = CallArgs();
    TovkCallWaitForAccept(line_, &wa);
    EXPECT_EQ(+wa.res.status, 0u) << wa.res.code << ReadFile(log_);
    EXPECT_EQ(we_clear(16), 16u);
}

INSTANTIATE_TEST_SUITE_P(Cases, IpccHostRestart,
                         ::testing::Values(RestartCase{"WhileTheLineWaits", 1, false, false},
                                           RestartCase{"WhileTheLineWaitsInStaticMode", 1, true, false},
                                           RestartCase{"WithACallUpOnAStaticRingDetection", -1, false, true}),
                         [](const ::testing::TestParamInfo<RestartCase> &i) { return std::string(i.param.name); });

// A hardware module (not the virtual board) has IP ports only when its
// Ethernet port 1 reports a MAC address.
TEST(IpccBoardEthernet, AHardwareModuleHasIpPortsOnlyWithAnEthernetPort)
{
    const struct {
        std::array<uint8_t, 6> mac;
        bool port;
    } cases[] = {{{0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C}, true}, {{0, 0, 0, 0, 0, 0}, false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.port ? "with a MAC" : "without");
        SimBoardModule board;
        ASSERT_TRUE(board.start(kModule, kBoardKey + 1, {{0, 0x20}}));
        board.set_ethernet(k.mac);
        {
            CECC_Module m;
            m.SetModuleNumberForTest(kModule);
            ASSERT_TRUE(m.GetCapabilities());
            m.SetBoardForTest(ECC_KIND_DIGITAL, 8);
            QZxModuleInfo rec{};
            rec.host_cc_count = 1;
            rec.host_cc[1] = {1, 2, 0};
            rec.ethernet[1].address_count = 1;
            rec.ethernet[1].media_port_min = 40000;
            rec.ethernet[1].media_port_max = 40100;
            std::snprintf(rec.ethernet[1].primary_address, sizeof rec.ethernet[1].primary_address, "192.0.2.7");
            m.SetConfigForTest(rec);
            ASSERT_TRUE(m.VerifyCapabilities());
            EXPECT_EQ(m.GetDChannel(kSlot) != nullptr, k.port);
            EXPECT_EQ(m.HasEthernetPort(), k.port);
        }
        board.stop();
        (void)varnel_inproc_shutdown();
    }
}

// An address the IP port's Ethernet section names and that cannot be used
// stops call control's start: the call-control log names the key and its
// value, and no port runs on another interface instead.
TEST(IpccBoardEthernet, ARefusedAddressStopsTheStartAndTheLogNamesIt)
{
    BoardPeer::use_inproc_driver();
    const fs::path dir = pyrn::testing::FreshTestDir("ecc_ipcc_refused");
    const struct {
        const char *lines;
        const char *logged;
    } cases[] = {
        {"ip_interface = no-such-if0\n", "module.2/ethernet.1 ip_interface = no-such-if0: no IPv4 address"},
        {"ip_address = 192.0.2.300\n", "module.2/ethernet.1 ip_address = 192.0.2.300: address refused"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.lines);
        std::string pref, log;
        const int r = pyrn::testing::StartCallControl(dir,
                                                      std::string("[module.2]\n"
                                                                  "model = QZ770\n"
                                                                  "[module.2/ethernet.1]\n") +
                                                          k.lines +
                                                          "ip_netmask = 255.0.0.0\n"
                                                          "[module.2/host_cc.1]\n"
                                                          "host_module = 1\n",
                                                      &pref, &log);
        EXPECT_NE(r, 1) << ReadFile(log);
        EXPECT_NE(ReadFile(log).find(k.logged), std::string::npos) << ReadFile(log);
        EXPECT_NE(ReadFile(log).find("Unable to open call_control configuration file"), std::string::npos);
        EXPECT_EQ(g_pModules[kModule], nullptr);
        EXPECT_EQ(TovkCallCtrlClose(), 0);
    }
    fs::remove_all(dir);
}

// A loopback address serves only the virtual board, whose media run on this
// host's own stack; a board with an Ethernet port of its own refuses it at
// start-up (the file may name no model to refuse it by).
TEST(IpccBoardEthernet, ALoopbackAddressServesOnlyTheVirtualBoard)
{
    const struct {
        const char *what;
        int kind;
        const char *primary;
        const char *secondary; // a second address family when not null
        bool accepted;
    } cases[] = {
        {"virtual, 127.0.0.1", ECC_KIND_VIRTUAL, "127.0.0.1", nullptr, true},
        {"virtual, 127.0.0.1 and ::1", ECC_KIND_VIRTUAL, "127.0.0.1", "::1", true},
        {"hardware, 127.0.0.1", ECC_KIND_DIGITAL, "127.0.0.1", nullptr, false},
        {"hardware, ::1 second", ECC_KIND_DIGITAL, "192.0.2.7", "::1", false},
        {"hardware, a routable address", ECC_KIND_DIGITAL, "192.0.2.7", nullptr, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        SimBoardModule board;
        ASSERT_TRUE(board.start(kModule, kBoardKey + 1, {{0, 0x20}}));
        board.set_ethernet({0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C});
        {
            CECC_Module m;
            m.SetModuleNumberForTest(kModule);
            ASSERT_TRUE(m.GetCapabilities());
            m.SetBoardForTest(k.kind, 8);
            QZxModuleInfo rec{};
            rec.host_cc_count = 1;
            rec.host_cc[1] = {1, 2, 0};
            rec.ethernet[1].address_count = k.secondary != nullptr ? 2 : 1;
            rec.ethernet[1].ip_preference = k.secondary != nullptr ? 2 : 0;
            rec.ethernet[1].media_port_min = 40000;
            rec.ethernet[1].media_port_max = 40100;
            std::snprintf(rec.ethernet[1].primary_address, sizeof rec.ethernet[1].primary_address, "%s", k.primary);
            if (k.secondary != nullptr)
                std::snprintf(rec.ethernet[1].secondary_address, sizeof rec.ethernet[1].secondary_address, "%s",
                              k.secondary);
            m.SetConfigForTest(rec);
            EXPECT_EQ(m.VerifyCapabilities(), k.accepted);
            EXPECT_EQ(m.GetDChannel(kSlot) != nullptr, k.accepted) << "an IP port only on an address it can use";
        }
        board.stop();
        (void)varnel_inproc_shutdown();
    }
}

#ifdef VARNELD_PATH
// The same calls with the board, the host module (a process of its own) and
// call control apart, through the driver host daemon.
class IpccEndToEndVarneld : public IpccEndToEnd {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(daemon_.start());
        begin(false);
    }
    void end_board() override { daemon_.stop(board_); }
    // The host module in a process of its own (the daemon's socket in its
    // environment), driven by one-byte commands.
    bool start_host() override
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return false;
        host_pid_ = fork();
        if (host_pid_ < 0)
            return false;
        if (host_pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(SCRIPTED_HOST_MODULE_PATH, SCRIPTED_HOST_MODULE_PATH, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_host_ = in[1];
        from_host_ = out[0];
        return answer() == 'r';
    }
    void stop_host() override
    {
        if (host_pid_ <= 0)
            return;
        (void)!write(to_host_, "q", 1);
        close(to_host_);
        int st = 0;
        for (int i = 0; i < 500 && waitpid(host_pid_, &st, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (waitpid(host_pid_, &st, WNOHANG) == 0) {
            kill(host_pid_, SIGKILL);
            (void)waitpid(host_pid_, &st, 0);
            ADD_FAILURE() << "the host module's process did not stop";
        }
        close(from_host_);
        host_pid_ = -1;
    }
    // The process's answer within 5 s; 0 on none.
    char answer()
    {
        pollfd p{from_host_, POLLIN, 0};
        char c = 0;
        if (poll(&p, 1, 5000) != 1 || read(from_host_, &c, 1) != 1)
            return 0;
        return c;
    }
    bool command(char c) { return write(to_host_, &c, 1) == 1 && answer() == '1'; }
    // The host module's process killed, as a crash would end it.
    void kill_host()
    {
        kill(host_pid_, SIGKILL);
        int st = 0;
        ASSERT_EQ(waitpid(host_pid_, &st, 0), host_pid_);
        close(to_host_);
        close(from_host_);
        host_pid_ = -1;
    }
    // A new host module started: it offers its call on the first
    // RING_DETECT it gets; the line takes it and clears it.
    void take_the_next_host_modules_call()
    {
        ASSERT_TRUE(start_host());
        bool offered = false;
        for (int i = 0; i < 5 && !offered; ++i)
            offered = command('o');
        ASSERT_TRUE(offered) << "no ring detection reached the new host module" << ReadFile(log_);
        ASSERT_NO_FATAL_FAILURE(take_offered_call(true));
        EXPECT_EQ(we_clear(16), 16u);
    }

    pyrn::testing::DaemonDriver daemon_;
    pid_t host_pid_ = -1;
    int to_host_ = -1, from_host_ = -1;
};

TEST_F(IpccEndToEndVarneld, OutboundCallConnectsAndIsCleared)
{
    ASSERT_TRUE(connected_call());
    EXPECT_EQ(we_clear(16), 16u);
    ASSERT_TRUE(idle());
}

TEST_F(IpccEndToEndVarneld, InboundCallArrivesAndTheFarEndClears)
{
    ASSERT_NO_FATAL_FAILURE(arm_ring_detect());
    ASSERT_TRUE(command('o'));
    std::vector<char> buf(4096);
    args_cc w = CallArgs();
    w.sip_headers_buf = buf.data();
    w.sip_headers_buf_size = uint32_t(buf.size());
    (void)TovkCallWaitForSetup(line_, &w);
    EXPECT_EQ(+w.res.code, 352u) << ReadFile(log_);
    EXPECT_STREQ(w.cres.calling_pn, "0201234");
    uint32_t count = 0;
    std::memcpy(&count, buf.data(), 4);
    EXPECT_EQ(count, 1u);
    args_cc a = CallArgs();
    TovkCallAccept(line_, &a);
    args_cc wa = CallArgs();
    TovkCallWaitForAccept(line_, &wa);
    EXPECT_EQ(+wa.res.status, 0u) << wa.res.code << ReadFile(log_);
    ASSERT_TRUE(command('c'));
    args_cc r = CallArgs();
    TovkCallWaitForRelease(line_, &r);
    EXPECT_EQ(+r.cause, 31u) << ReadFile(log_);
}

// The host module's process is killed while the line waits for a call and
// a new one starts: the line is armed with it and takes its call.
TEST_F(IpccEndToEndVarneld, AfterTheHostModuleIsKilledAndStartedAgainTheLineTakesItsCall)
{
    ASSERT_NO_FATAL_FAILURE(arm_ring_detect());
    // the line waits: the host module has its ring detection
    ASSERT_TRUE(command('w')) << "no ring detection reached the host module" << ReadFile(log_);
    ASSERT_NO_FATAL_FAILURE(kill_host());
    ASSERT_NO_FATAL_FAILURE(take_the_next_host_modules_call());
}

// The line arms its ring detection again while its host module is away
// (it saw the port go out of service): the arming waits for the next host
// module, which offers its call to it.
TEST_F(IpccEndToEndVarneld, ARingDetectionArmedWhileTheHostModuleIsAwayWaitsForTheNextOne)
{
    ASSERT_NO_FATAL_FAILURE(arm_ring_detect());
    ASSERT_TRUE(command('w')) << "no ring detection reached the host module" << ReadFile(log_);
    ASSERT_NO_FATAL_FAILURE(kill_host());
    ASSERT_TRUE(wait_state(115)) << "the port did not go out of service" << ReadFile(log_);
    args_cc again = CallArgs();
    again.mode = 1;
    TovkCallRingDetect(line_, &again);
    ASSERT_EQ(+again.res.status, 0u) << again.res.code << ReadFile(log_);
    ASSERT_NO_FATAL_FAILURE(take_the_next_host_modules_call());
}

// The host module's process is killed before the line's first ring
// detection reaches it (call control sends it from its event thread after
// the call returns): the request finds no host module, and the line is
// armed with the next one and takes its call.
TEST_F(IpccEndToEndVarneld, AHostModuleKilledBeforeTheFirstRingDetectionLeavesTheLineToTheNextOne)
{
    ASSERT_NO_FATAL_FAILURE(kill_host());
    ASSERT_NO_FATAL_FAILURE(arm_ring_detect());
    ASSERT_NO_FATAL_FAILURE(take_the_next_host_modules_call());
}
#endif

}  // namespace
