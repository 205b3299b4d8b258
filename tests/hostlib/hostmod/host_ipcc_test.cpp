// The IP call-control facility on the in-process driver with the fake SIP
// library: its start (library path, trace level, configuration questions
// of host modules 1 and 2, routing rules), RECONFIGURE's answer, ERROR
// events, the secure settings handed to the library, and requests, switch
// replies and library events whose references name no call record.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "board_peer.h"
#include "cipi_module.h"
#include "ecc_packet.h"
#include "ecc_trace.h"
#include "fake_cipi.h"
#include "ecc_timer.h"
#include "host_call_record.h"
#include "host_ipcc.h"
#include "ipcc_client.h"
#include "host_module.h"
#include "host_msg_factory.h"
#include "host_service.h"
#include "tovk_ipcc.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

QZxHostModuleKey text_key(const char *name, const char *value)
{
    QZxHostModuleKey k;
    std::memset(&k, 0, sizeof k);
    std::snprintf(k.name, sizeof k.name, "%s", name);
    k.type = 0;
    std::snprintf(reinterpret_cast<char *>(k.value), sizeof k.value, "%s", value);
    return k;
}

class HostIpccTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pyrn::testing::BoardPeer::use_inproc_driver();
        // held open by the test, so its script outlives the binding's loads
        fake_ = dlopen(FAKE_CIPI_FULL, RTLD_NOW);
        ASSERT_NE(fake_, nullptr) << dlerror();
        script_ = reinterpret_cast<FakeCipiScriptFn>(dlsym(fake_, "fake_cipi_script"))();
        push_ = reinterpret_cast<FakeCipiPushEventFn>(dlsym(fake_, "fake_cipi_push_event"));
        commands_ = reinterpret_cast<FakeCipiCommandsFn>(dlsym(fake_, "fake_cipi_commands"));
        ASSERT_NE(push_, nullptr);
        script_->result = 0;
        script_->scripted_events = 1;
        script_->asked_key[0] = 0;
        script_->config_result = -9;
        trace_ = fs::temp_directory_path() / ("host_ipcc_" + std::to_string(getpid()) + ".txt");
        fs::remove(trace_);
        EccSetLogFile(trace_.c_str(), true);
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
    }
    void TearDown() override
    {
        if (client_ != nullptr) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkIntSessionDetach(client_, &la);
        }
        if (hm_)
            CHostService::Unserve(id_, hm_.get());
        hm_.reset();
        EXPECT_FALSE(CHostMsgFactory::Exists());
        (void)varnel_inproc_shutdown();
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_NONE, 0);
        EccSetTraceLevel(ECC_TRACE_IP_STACK, ECC_TRACE_NONE, 0);
        EccSetLogFile(nullptr, false);
        fs::remove(trace_);
        if (fake_ != nullptr)
            dlclose(fake_);
    }
    // A host module id with the keys given (the library path first).
    void start_module(int id, bool with_library = true)
    {
        id_ = id;
        std::memset(&rec_, 0, sizeof rec_);
        rec_.module_id = id;
        keys_[0] = text_key("module_library", FAKE_CIPI_FULL);
        keys_[1] = text_key("sip_port", "5071");
        rec_.keys = with_library ? keys_ : keys_ + 1;
        rec_.key_count = with_library ? 2 : 1;
        rec_.routing_rule_count = 2;
        rec_.routing_rules[3] = rule(3, 1, 4, "55x");
        rec_.routing_rules[7] = rule(7, 9, 9, "");
        rec_.routing_rules[8] = rule(8, 1, 1, "9");
        rec_.routing_rules[8].rule_valid = 0;  // its section was not read
        rec_.tls = &tls_;
        rec_.srtp = &srtp_;
        hm_.reset(new CHostModule);
        ASSERT_TRUE(hm_->SetSettings(rec_));
        ASSERT_TRUE(hm_->OpenMainSession());
        ASSERT_TRUE(hm_->StartTask());
        CHostService::Serve(id, hm_.get());
    }
    static QZxRoutingRule rule(int n, int first, int last, const char *called)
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
    CHostIPCC *create()
    {
        CHostIPCC *f = new CHostIPCC;
        if (!f->Create(hm_.get(), 1)) {
            delete f;
            return nullptr;
        }
        return f;
    }
    LINE_STRUCT *client()
    {
        if (client_ == nullptr) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            la.unit = -1;
            la.dest_addr = m_tovk_addr{TOVK_FAC_IP_CC, 1, uint8_t(hm_->GetModule()), 0};
            client_ = TovkIntSessionAttach(&la);
        }
        return client_;
    }
    m_tovk_addr ipcc_addr() { return m_tovk_addr{TOVK_FAC_IP_CC, 1, uint8_t(hm_->GetModule()), TovkLineSrcAddrAccess(client())->mm_bMachine}; }
    // One command of 32-bit tags to the facility from the client.
    bool send(uint32_t verb, uint32_t specifier, std::initializer_list<std::pair<uint32_t, uint32_t>> tags)
    {
        EccCmd c(verb, specifier);
        for (auto &t : tags)
            c.Int(t.first, TOVK_TYPE_LONG, t.second);
        if (!c.ok())
            return false;
        EccSendFlags flags;
        flags.reply_fac = true;
        return ecc_send_formed(client(), *TovkLineSrcAddrAccess(client()), ipcc_addr(), c.pa(), 1000, flags);
    }
    bool receive(args_packet *out, uint32_t ms = 3000)
    {
        std::memset(out, 0, sizeof *out);
        out->pkt_buf = rx_;
        out->pkt_len = sizeof rx_;
        out->timeout = ms;
        if (TovkIntReceivePkt(client(), out) != TOVK_RCV_TAKEN)
            return false;
        return TovkIntGetCmdFromPkt(out) == 1 && TovkIntParseCmd(out) == 0;
    }
    std::string trace_text()
    {
        std::ifstream in(trace_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Waits (bounded) for a text in the trace file.
    bool traced(const std::string &what)
    {
        for (int i = 0; i < 300; ++i) {
            if (trace_text().find(what) != std::string::npos)
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // RING_DETECT of board channel (module, channel) for calls to called.
    // From another session than the client's when from is given; its
    // USER_REF 0x10000 + channel unless user_ref is given.
    bool ring_detect(uint8_t module, uint8_t channel, const char *called, uint32_t family, uint32_t family2 = 2,
                     uint32_t fax_passthrough = 1, LINE_STRUCT *from = nullptr, uint32_t user_ref = 0)
    {
        EccCmd c(TOVK_VERB_REQUEST, IP_CC_RING_DETECT_REQUEST);
        c.Int(IP_CC_USER_REF_TAG, TOVK_TYPE_LONG, user_ref != 0 ? user_ref : 0x10000u | channel)
            .Int(IP_CC_PYRN_CHANNEL_TAG, TOVK_TYPE_LONG, channel)
            .Int(IP_CC_PYRN_MODULE_TAG, TOVK_TYPE_LONG, module)
            .Text(IP_CC_CALLED_ADDRESS_TAG, called, 255)
            .Text(IP_CC_MEDIA_IP_ADDRESS_TAG, "10.0.0.1", 127)
            .Int(IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, TOVK_TYPE_SHORT, 4000)
            .Int(IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG, TOVK_TYPE_SHORT, 4002)
            .Int(IP_CC_FAX_PASSTHROUGH_TAG, TOVK_TYPE_BYTE, fax_passthrough)
            .Int(IP_CC_MEDIA_IP_FAMILY_TAG, TOVK_TYPE_SHORT, family)
            .Int(IP_CC_MEDIA_IP_FAMILY2_TAG, TOVK_TYPE_SHORT, family2);
        return send_cmd(&c, from);
    }
    bool send_cmd(EccCmd *c, LINE_STRUCT *from = nullptr)
    {
        if (!c->ok())
            return false;
        EccSendFlags flags;
        flags.reply_fac = true;
        LINE_STRUCT *lp = from != nullptr ? from : client();
        return ecc_send_formed(lp, *TovkLineSrcAddrAccess(lp), ipcc_addr(), c->pa(), 1000, flags);
    }
    // Host module 1 with the keys and no routing rules; its settings' result.
    bool start_module_without_rules()
    {
        start_module(1);
        std::memset(rec_.routing_rules, 0, sizeof rec_.routing_rules);
        rec_.routing_rule_count = 0;
        return hm_->SetSettings(rec_);
    }
    // A second call-control session towards the facility.
    LINE_STRUCT *other_session()
    {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = -1;
        la.dest_addr = m_tovk_addr{TOVK_FAC_IP_CC, 1, uint8_t(hm_->GetModule()), 0};
        return TovkIntSessionAttach(&la);
    }
    static void detach(LINE_STRUCT *session)
    {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        TovkIntSessionDetach(session, &la);
    }
    // A library event of a call on its channel, with cause 16 (normal
    // clearing) where it carries one.
    bool call_event(int32_t code, uintptr_t channel)
    {
        CIPI_evt e;
        std::memset(&e, 0, sizeof e);
        e.event = code;
        e.channel = reinterpret_cast<void *>(channel);
        e.u.cause.cause = 16;
        return push_(&e) == 0;
    }
    // An inbound call from the library on its channel.
    bool inbound(const char *called, const char *calling, int16_t family, uintptr_t channel)
    {
        CIPI_evt *e = new CIPI_evt;
        std::memset(e, 0, sizeof *e);
        e->event = Event_CIPI_AlertingInbound;
        e->channel = reinterpret_cast<void *>(channel);
        std::snprintf(e->u.alerting.called_party, sizeof e->u.alerting.called_party, "%s", called);
        std::snprintf(e->u.alerting.calling_party, sizeof e->u.alerting.calling_party, "%s", calling);
        e->u.alerting.ip_family = family;
        const bool ok = push_(e) == 0;
        delete e;
        return ok;
    }
    // Times a text stands in the trace file now.
    size_t trace_count(const std::string &what)
    {
        const std::string t = trace_text();
        size_t n = 0;
        for (size_t p = t.find(what); p != std::string::npos; p = t.find(what, p + 1))
            ++n;
        return n;
    }
    // Times a text stands in the trace file, waited for (bounded).
    bool traced_times(const std::string &what, size_t times)
    {
        for (int i = 0; i < 300; ++i) {
            const size_t n = trace_count(what);
            if (n >= times)
                return n == times;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    // The commands sent once there are at least n (waited for, bounded).
    std::vector<int32_t> sent_codes_at_least(size_t n)
    {
        for (int i = 0; i < 300 && sent_codes().size() < n; ++i)
            std::this_thread::sleep_for(10ms);
        return sent_codes();
    }
    std::vector<int32_t> sent_codes()
    {
        int32_t codes[64];
        void *channels[64];
        const int n = commands_(codes, channels, 64);
        return std::vector<int32_t>(codes, codes + n);
    }

    void *fake_ = nullptr;
    FakeCipiScript *script_ = nullptr;
    FakeCipiPushEventFn push_ = nullptr;
    FakeCipiCommandsFn commands_ = nullptr;
    fs::path trace_;
    int id_ = 0;
    QZxHostModuleInfo rec_;
    QZxHostModuleKey keys_[2];
    QZxTLSInfo tls_{};
    QZxSRTPInfo srtp_{};
    std::unique_ptr<CHostModule> hm_;
    LINE_STRUCT *client_ = nullptr;
    unsigned char rx_[1200];
};

// The facility's start with the fake library: the library opened from the
// module's "module_library" key, its stack name kept, the event thread
// running, the valid routing rules added; host module 1 answers the
// library's configuration questions from its keys.
TEST_F(HostIpccTest, StartsWithTheLibraryOfItsModuleAndItsRules)
{
    start_module(1);
    std::snprintf(script_->asked_key, sizeof script_->asked_key, "%s", "sip_port");
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->GetStackName(), "fakestack");
    EXPECT_TRUE(f->EventThreadRunning());
    EXPECT_EQ(hm_->GetIPCC(), f);
    EXPECT_EQ(script_->config_result, 1) << "the key was found";
    EXPECT_STREQ(script_->config_value, "5071");
    EXPECT_EQ(f->GetRoutingTable().GetNumRoutingRules(), 2) << "rules 3 and 7; 8 was never read";
    EXPECT_TRUE(traced("Routing Rule #3 Successfully Added to Routing Table: channel=1-4, called_address=\"55x\""));
    EXPECT_TRUE(traced("Routing Rule #7 Successfully Added to Routing Table: channel=9, "));
    EXPECT_TRUE(traced("Routing Rules WILL be used for Inbound Calls"));
    EXPECT_TRUE(traced("Stack name fakestack"));
    EXPECT_TRUE(CHostFacility::Destroy(f));
    EXPECT_EQ(hm_->GetIPCC(), nullptr);
    EXPECT_EQ(script_->close_value, 0xFFFFFFFFu) << "the library was closed";
}

TEST_F(HostIpccTest, ModulesPastTheSecondOpenTheLibraryWithoutConfiguration)
{
    start_module(3);
    std::snprintf(script_->asked_key, sizeof script_->asked_key, "%s", "sip_port");
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(script_->config_result, -9) << "no callback was given";
    EXPECT_TRUE(CHostFacility::Destroy(f));
    // a module not served answers nothing
    uint32_t size = 16;
    char v[16];
    EXPECT_EQ(CHostIPCC::IpLibraryConfig2("sip_port", &size, v), 0);
}

TEST_F(HostIpccTest, WithoutALibraryKeyTheStartFailsButTheRulesAreRead)
{
    start_module(1, false);
    CHostIPCC *f = new CHostIPCC;
    ASSERT_FALSE(f->Create(hm_.get(), 1));
    EXPECT_TRUE(traced("QueryConfigKey() failed, hm=0x81"));
    EXPECT_EQ(f->GetRoutingTable().GetNumRoutingRules(), 2);
    EXPECT_FALSE(f->EventThreadRunning());
    EXPECT_EQ(hm_->GetIPCC(), nullptr);
    delete f;
}

// The library stores 0 as "every line": a filter that is off must give it
// 1 (error lines only, which the host's trace then drops).
TEST_F(HostIpccTest, TheLibraryTraceLevelFollowsTheIpStackFilter)
{
    start_module(1);
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    struct Case {
        int level;
        uint32_t library;
    } cases[] = {{ECC_TRACE_NONE, 1},
                 {ECC_TRACE_ERROR, 1},
                 {ECC_TRACE_WARNING, 2},
                 {ECC_TRACE_BASIC, 3},
                 {ECC_TRACE_VERBOSE, 4}};
    for (const Case &c : cases) {
        EccSetTraceLevel(ECC_TRACE_IP_STACK, c.level, c.level == ECC_TRACE_NONE ? 0 : ECC_OUT_FILE);
        EXPECT_EQ(CHostIPCC::LibraryTraceLevel(), c.library) << c.level;
        script_->trace_level = 99;
        f->set_trace();
        EXPECT_EQ(script_->trace_level, c.library) << c.level;
        // an external debug request on the module sets it again
        script_->trace_level = 99;
        hm_->DebugRequestHandled();
        EXPECT_EQ(script_->trace_level, c.library) << c.level;
    }
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

TEST_F(HostIpccTest, ReconfigureIsAnsweredWithTheLibrarysResult)
{
    start_module(1);
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    for (int32_t result : {0, 8}) {
        script_->result = result;
        ASSERT_TRUE(send(TOVK_VERB_REQUEST, IP_CC_RECONFIGURE_REQUEST, {}));
        args_packet a;
        ASSERT_TRUE(receive(&a));
        EXPECT_EQ(a.verb, uint32_t(TOVK_VERB_EVENT));
        EXPECT_EQ(a.specifier, uint32_t(IP_CC_RECONFIGURE_EVENT));
        ASSERT_EQ(TovkIntGetTaggedValues(&a), 1);
        EXPECT_EQ(a.tag_id, uint32_t(IP_CC_ERROR_CODE_TAG));
        EXPECT_EQ(tovk_ipcc_tag_uint(&a), uint32_t(result));
    }
    script_->result = 0;
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

TEST_F(HostIpccTest, ErrorEventsCarryTheFacilitysOwnReference)
{
    start_module(1);
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    ASSERT_NE(f->OwnReference(), 0u);
    ASSERT_TRUE(f->SendErrorPacket(*TovkLineSrcAddrAccess(client()), IP_CC_CLEAR_REQUEST, 98));
    args_packet a;
    ASSERT_TRUE(receive(&a));
    EXPECT_EQ(a.specifier, uint32_t(IP_CC_ERROR_EVENT));
    uint32_t got[3] = {};
    uint32_t ids[3] = {};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(TovkIntGetTaggedValues(&a), 1);
        ids[i] = a.tag_id;
        got[i] = tovk_ipcc_tag_uint(&a);
    }
    EXPECT_EQ(ids[0], uint32_t(IP_CC_STACK_REF_TAG));
    EXPECT_EQ(got[0], f->OwnReference());
    EXPECT_EQ(ids[1], uint32_t(IP_CC_COMMAND_CODE_TAG));
    EXPECT_EQ(got[1], uint32_t(IP_CC_CLEAR_REQUEST));
    EXPECT_EQ(ids[2], uint32_t(IP_CC_ERROR_CODE_TAG));
    EXPECT_EQ(got[2], 98u);
    EXPECT_EQ(f->FindRecord(f->OwnReference()), nullptr) << "the own reference names no call record";
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

// References from outside name call records only as live handles of the
// facility's table: zero, stale, foreign and made-up values are traced
// and left unanswered.
TEST_F(HostIpccTest, ReferencesThatNameNoRecordAreTracedAndLeftUnanswered)
{
    start_module(1);
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    CHostRefTable other;
    int object = 0;
    const uint32_t foreign = other.Add(&object);
    const uint32_t stale = f->GetReferences().Add(&object);
    ASSERT_TRUE(f->GetReferences().Remove(stale));
    const uint32_t refs[] = {0, stale, foreign, 0xFFFFFFFFu, 0x00010001u};
    int n = 0;
    for (uint32_t ref : refs) {
        ASSERT_TRUE(send(TOVK_VERB_REQUEST, IP_CC_CLEAR_REQUEST, {{IP_CC_STACK_REF_TAG, ref}}));
        ASSERT_TRUE(send(TOVK_VERB_EVENT, 2, {{10, 0}, {TOVK_COM_HOST_CONTEXT, ref}}));
        CIPI_evt evt;
        std::memset(&evt, 0, sizeof evt);
        evt.event = Event_CIPI_Released;
        evt.call_reference = reinterpret_cast<void *>(uintptr_t(ref));
        ASSERT_EQ(push_(&evt), 0);
        ++n;
    }
    // a host reference wider than 32 bits is no handle either
    CIPI_evt wide;
    std::memset(&wide, 0, sizeof wide);
    wide.event = Event_CIPI_Active;
    wide.call_reference = reinterpret_cast<void *>(~uintptr_t(0) - 0xFFFF0000u + stale);
    ASSERT_EQ(push_(&wide), 0);
    args_packet a;
    EXPECT_FALSE(receive(&a, 500)) << "nothing is answered";
    ASSERT_TRUE(traced("ProcessCallRequest:invalid call record: hm=0x81"));
    ASSERT_TRUE(traced("req=IP_CC_CLEAR_REQUEST(4)"));
    ASSERT_TRUE(traced("ProcessEvent:invalid switch reply context: hm=0x81"));
    ASSERT_TRUE(traced("ProcessLibraryEvent:invalid call record: hm=0x81, event=Event_CIPI_Released(11)"));
    ASSERT_TRUE(traced("event=Event_CIPI_Active(1)"));
    ASSERT_TRUE(traced("ProcessLibraryError: error=Error_CIPI_InvalidCallRecord(7), hm=0x81"));
    const std::string t = trace_text();
    size_t count = 0;
    for (size_t p = t.find("ProcessCallRequest:invalid call record"); p != std::string::npos;
         p = t.find("ProcessCallRequest:invalid call record", p + 1))
        ++count;
    EXPECT_EQ(count, size_t(n));
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

TEST_F(HostIpccTest, LibraryErrorsAndShortEventsAreReportedOnTheTask)
{
    start_module(1);
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(hm_->EnqueueInternalEvent(TOVK_FAC_IP_CC, 1, 1, "short", 5));
    ASSERT_TRUE(traced("ProcessLibraryError: error=Error_CIPI_System(1), hm=0x81"));
    ASSERT_TRUE(hm_->EnqueueInternalEvent(TOVK_FAC_IP_CC, 1, 2, "abc", 3));
    ASSERT_TRUE(traced("ProcessLibraryError: invalid data size=3, expecting=4, hm=0x81"));
    const int32_t e = 12;
    ASSERT_TRUE(hm_->EnqueueInternalEvent(TOVK_FAC_IP_CC, 1, 2, &e, 4));
    ASSERT_TRUE(traced("ProcessLibraryError: error=Error_CIPI_NoGatewayAvailable(12), hm=0x81"));
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

// The module's TLS and SRTP settings reach the library; the key passwords
// are wiped from the module's copy and the binding's once it has them.
TEST_F(HostIpccTest, SecureSettingsReachTheLibraryAndPasswordsGo)
{
    std::snprintf(tls_.local_rsa_private_key_password, sizeof tls_.local_rsa_private_key_password, "%s", "rsa-secret");
    std::snprintf(tls_.local_dss_private_key_password, sizeof tls_.local_dss_private_key_password, "%s", "dss-secret");
    std::snprintf(tls_.local_rsa_private_key_filename, sizeof tls_.local_rsa_private_key_filename, "%s", "key.pem");
    std::snprintf(srtp_.srtp_crypto_suite, sizeof srtp_.srtp_crypto_suite, "%s", "AES_CM_128_HMAC_SHA1_80");
    start_module(1);
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    std::memset(&script_->tls, 0, sizeof script_->tls);
    hm_->StartTLS();
    EXPECT_STREQ(script_->tls.rsa_key_file, "key.pem");
    EXPECT_STREQ(script_->tls.rsa_key_password, "rsa-secret") << "the library saw the password";
    EXPECT_EQ(hm_->GetTlsInfo()->local_rsa_private_key_password[0], 0);
    EXPECT_EQ(hm_->GetTlsInfo()->local_dss_private_key_password[0], 0);
    ASSERT_NE(f->GetHostLibrary()->TLSConfig(), nullptr);
    EXPECT_EQ(f->GetHostLibrary()->TLSConfig()->rsa_key_password[0], 0);
    const int calls = script_->calls;
    hm_->StartSRTP();
    EXPECT_GT(script_->calls, calls) << "SRTP settings handed over";
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

TEST_F(HostIpccTest, HostCommandsGoWithoutAChannel)
{
    start_module(1);
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    script_->command_result = 12;
    CIPI_cmd cmd;
    std::memset(&cmd, 0, sizeof cmd);
    EXPECT_EQ(f->SendHostCipiCommand(Command_CIPI_QueryGatewayStatus, &cmd), 12);
    int32_t codes[64];
    void *channels[64];
    const int n = commands_(codes, channels, 64);
    ASSERT_GE(n, 1);
    EXPECT_EQ(codes[n - 1], int32_t(Command_CIPI_QueryGatewayStatus));
    EXPECT_EQ(channels[n - 1], reinterpret_cast<void *>(~uintptr_t(0)));
    EXPECT_TRUE(traced("SendHostCipiCommand: error=12"));
    EXPECT_TRUE(traced("cmd=Command_CIPI_QueryGatewayStatus(24)"));
    script_->command_result = 0;
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

// Module 5 is a virtual board module whose channel c has ordinal c - 1.
void module5(void *, args_addr_info *info)
{
    if (info->mod_num == 5)
        info->exists = 1, info->bus_type = 3, info->ordinal_start = 1, info->num_ordinals = 30;
}

// Without routing rules an inbound call goes to the first waiting channel
// whose DID number is a prefix of the called address (an empty one takes
// any call) and whose families hold the call's.
TEST_F(HostIpccTest, WithoutRulesACallGoesToTheWaitingChannelByItsDidPrefix)
{
    ASSERT_TRUE(start_module_without_rules());
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->GetRoutingTable().GetNumRoutingRules(), 0);
    ASSERT_TRUE(ring_detect(5, 2, "556", 2));
    ASSERT_TRUE(ring_detect(5, 3, "555", 2));
    ASSERT_TRUE(traced("(NO MATCH): Waiting=2, Active=0, Pending=0"));
    ASSERT_TRUE(inbound("5551234", "100", 2, 0x5001));
    ASSERT_TRUE(traced("ProcessLibraryEvent: Waiting=1, Active=1, Pending=0"));
    ASSERT_TRUE(ring_detect(5, 4, "", 2));
    ASSERT_TRUE(traced("(NO MATCH): Waiting=2, Active=1, Pending=0"));
    ASSERT_TRUE(inbound("777", "100", 2, 0x5002));
    ASSERT_TRUE(traced("ProcessLibraryEvent: Waiting=1, Active=2, Pending=0")) << "the empty DID took it";
    EXPECT_TRUE(sent_codes().empty()) << "a call taken at once is not parked";
    EXPECT_TRUE(CHostFacility::Destroy(f));
    // the destruction reset the two calls, which have their library channels
    EXPECT_EQ(sent_codes(), (std::vector<int32_t>{Command_CIPI_ResetCall, Command_CIPI_ResetCall}));
}

// A RESET without STACK_REF withdraws the record that the sending session
// made under that USER_REF (the board's port let the call go before it
// learnt the host's reference): nothing stays waiting, nothing is answered,
// and the next call goes to the channel armed after it. A withdrawal that
// names no record of that session changes nothing.
TEST_F(HostIpccTest, AWithdrawalWithoutStackRefLeavesNoWaitingRecord)
{
    ASSERT_TRUE(start_module_without_rules());
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    LINE_STRUCT *other = other_session();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(ring_detect(5, 2, "", 2));
    ASSERT_TRUE(traced("(NO MATCH): Waiting=1, Active=0, Pending=0"));
    const struct {
        uint32_t user_ref;
        LINE_STRUCT *from;
    } strangers[] = {{0x10009u, nullptr}, {0x10002u, other}};
    for (const auto &k : strangers) {
        EccCmd c(TOVK_VERB_REQUEST, IP_CC_RESET_REQUEST);
        c.Int(IP_CC_USER_REF_TAG, TOVK_TYPE_LONG, k.user_ref).Int(IP_CC_CAUSE_CODE_TAG, TOVK_TYPE_LONG, 16);
        ASSERT_TRUE(send_cmd(&c, k.from));
    }
    ASSERT_TRUE(traced_times("IP_CC_RESET_REQUEST without STACK_REF names no call record", 2));
    EccCmd w(TOVK_VERB_REQUEST, IP_CC_RESET_REQUEST);
    w.Int(IP_CC_USER_REF_TAG, TOVK_TYPE_LONG, 0x10002u).Int(IP_CC_CAUSE_CODE_TAG, TOVK_TYPE_LONG, 16);
    ASSERT_TRUE(send_cmd(&w));
    ASSERT_TRUE(traced("withdrawn: Waiting=0, Active=0, Pending=0")) << trace_text();
    ASSERT_TRUE(ring_detect(5, 3, "", 2, 2, 1, nullptr, 0x10007u));
    ASSERT_TRUE(traced_times("(NO MATCH): Waiting=1, Active=0, Pending=0", 2));
    ASSERT_TRUE(inbound("777", "100", 2, 0x5002));
    ASSERT_TRUE(traced("ProcessLibraryEvent: Waiting=0, Active=1, Pending=0")) << trace_text();
    EXPECT_TRUE(traced("[5,3] ProcessCIPIAlertingInbound")) << "the live ring detection took the call";
    EXPECT_EQ(trace_text().find("[5,2] ProcessCIPIAlertingInbound"), std::string::npos);
    detach(other);
    EXPECT_TRUE(CHostFacility::Destroy(f));
    EXPECT_EQ(sent_codes(), (std::vector<int32_t>{Command_CIPI_ResetCall})) << "only the call that came";
}

// A board channel waits for one call at a time: arming it again (after a
// withdrawal that never came) replaces the ring detection it armed before,
// which would otherwise take the next call for nobody.
TEST_F(HostIpccTest, ArmingAChannelAgainReplacesItsWaitingRecord)
{
    ASSERT_TRUE(start_module_without_rules());
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(ring_detect(5, 2, "", 2));
    ASSERT_TRUE(ring_detect(5, 2, "", 2, 2, 1, nullptr, 0x10022u));
    ASSERT_TRUE(ring_detect(5, 3, "", 2));
    ASSERT_TRUE(traced("(NO MATCH): Waiting=2, Active=0, Pending=0")) << trace_text();
    EXPECT_TRUE(traced_times("(NO MATCH): Waiting=1, Active=0, Pending=0", 2)) << trace_text();
    EXPECT_TRUE(traced_times("IP_CC_RING_DETECT_REQUEST [5,2] replaces the waiting hcr=", 1));
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

// When a call-control session ends (its process stopped or was killed),
// the host module drops every record that session made, waiting ring
// detections and calls alike, and the next call goes to a live channel.
// A call is ended as the board would end it: reset, released once the
// library reports it idle (nobody is left to answer a DISCONNECT), and its
// record goes with the library's release, nothing sent to the gone session.
TEST_F(HostIpccTest, TheRecordsOfACallControlWhoseSessionEndsAreDropped)
{
    ASSERT_TRUE(start_module_without_rules());
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    LINE_STRUCT *other = other_session();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(ring_detect(5, 3, "", 2, 2, 1, other));
    ASSERT_TRUE(ring_detect(5, 4, "", 2, 2, 1, other));
    ASSERT_TRUE(ring_detect(5, 2, "", 2));
    ASSERT_TRUE(traced("(NO MATCH): Waiting=3, Active=0, Pending=0"));
    ASSERT_TRUE(inbound("777", "100", 2, 0x5001));
    ASSERT_TRUE(traced("ProcessLibraryEvent: Waiting=2, Active=1, Pending=0"));
    ASSERT_TRUE(traced("[5,3] ProcessCIPIAlertingInbound"));
    detach(other);
    ASSERT_TRUE(traced("ended: 2 call records dropped: Waiting=1, Active=1, Pending=0")) << trace_text();
    EXPECT_EQ(sent_codes_at_least(1), (std::vector<int32_t>{Command_CIPI_ResetCall})) << "its call was reset";
    for (const int32_t code : {Event_CIPI_Idle, Event_CIPI_Released})
        ASSERT_TRUE(call_event(code, 0x5001));
    EXPECT_EQ(sent_codes_at_least(2), (std::vector<int32_t>{Command_CIPI_ResetCall, Command_CIPI_Release}))
        << "released once idle";
    ASSERT_TRUE(traced("ProcessLibraryEvent: Waiting=1, Active=0, Pending=0")) << trace_text();
    ASSERT_TRUE(inbound("778", "100", 2, 0x5002));
    ASSERT_TRUE(traced("ProcessLibraryEvent: Waiting=0, Active=1, Pending=0")) << trace_text();
    EXPECT_TRUE(traced("[5,2] ProcessCIPIAlertingInbound"));
    EXPECT_EQ(trace_text().find("[5,4] ProcessCIPIAlertingInbound"), std::string::npos);
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

// The far end has ended the call (the library's Idle, a DISCONNECT to the
// board) and the call control's session ends before its RELEASE: the
// record releases the call itself at once, and goes with the library's
// release.
TEST_F(HostIpccTest, ACallIdleWhenItsCallControlEndsIsReleasedAtOnce)
{
    ASSERT_TRUE(start_module_without_rules());
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    LINE_STRUCT *other = other_session();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(ring_detect(5, 3, "", 2, 2, 1, other));
    ASSERT_TRUE(traced("(NO MATCH): Waiting=1, Active=0, Pending=0"));
    ASSERT_TRUE(inbound("777", "100", 2, 0x5001));
    ASSERT_TRUE(traced("ProcessLibraryEvent: Waiting=0, Active=1, Pending=0"));
    ASSERT_TRUE(call_event(Event_CIPI_Idle, 0x5001));
    ASSERT_TRUE(traced("evt=IP_CC_DISCONNECT_EVENT(10)")) << trace_text();
    detach(other);
    ASSERT_TRUE(traced("ended: 1 call records dropped: Waiting=0, Active=1, Pending=0")) << trace_text();
    EXPECT_EQ(sent_codes_at_least(1), (std::vector<int32_t>{Command_CIPI_Release})) << "released, not reset";
    ASSERT_TRUE(call_event(Event_CIPI_Released, 0x5001));
    ASSERT_TRUE(traced("ProcessLibraryEvent: Waiting=0, Active=0, Pending=0")) << trace_text();
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

// An IPv6 call finds no channel that armed only IPv4: it is parked
// (accepted, its timer running) until a channel with an IPv6 family takes
// it, or its inbound call timeout refuses it busy.
TEST_F(HostIpccTest, AnIpv6CallWaitsForAChannelWithThatFamilyOrItsTimeout)
{
    CEccTimer *timer = CEccTimer::Instance();
    ASSERT_NE(timer, nullptr);
    start_module(1);
    rec_.inbound_call_timeout = 300;
    std::memset(rec_.routing_rules, 0, sizeof rec_.routing_rules);
    rec_.routing_rule_count = 0;
    ASSERT_TRUE(hm_->SetSettings(rec_));
    hm_->SetTimerService(timer);
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(ring_detect(5, 2, "", 2, 2));
    ASSERT_TRUE(traced("(NO MATCH): Waiting=1, Active=0, Pending=0"));
    ASSERT_TRUE(inbound("1", "2", 10, 0x6001));
    ASSERT_TRUE(traced("ProcessLibraryEvent: Waiting=1, Active=0, Pending=1"));
    ASSERT_TRUE(traced("Inbound call timeout: hcr="));
    std::vector<int32_t> codes = sent_codes_at_least(2);
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(codes[0], int32_t(Command_CIPI_SendAccepted));
    EXPECT_EQ(codes[1], int32_t(Command_CIPI_DropCall)) << "refused busy at the timeout";
    // a second call is taken before its timeout by a channel with IPv6 as
    // its second family
    rec_.inbound_call_timeout = 5000;
    ASSERT_TRUE(inbound("1", "2", 10, 0x6002));
    ASSERT_TRUE(traced("ProcessLibraryEvent: Waiting=1, Active=1, Pending=1"));
    ASSERT_TRUE(ring_detect(5, 3, "", 2, 10));
    ASSERT_TRUE(traced("(MATCH): Waiting=1, Active=2, Pending=0"));
    EXPECT_EQ(sent_codes_at_least(4), (std::vector<int32_t>{Command_CIPI_SendAccepted, Command_CIPI_DropCall,
                                                           Command_CIPI_SendAccepted,
                                                           Command_CIPI_SetMediaCapabilities}))
        << "the bound call sends its media capabilities; no timeout";
    EXPECT_TRUE(CHostFacility::Destroy(f));
    EXPECT_EQ(timer->ArmedCount(), 0u) << "no call timer outlives the facility";
    hm_->SetTimerService(nullptr);
    CEccTimer::CloseSingleton();
}

// Rule 3 takes calls to 55x for ordinals 1 to 4 (channels 2 to 5 of
// module 5): the call goes to a waiting channel in the range, whether the
// channel waited first or the call came first.
TEST_F(HostIpccTest, ARoutingRuleGivesTheCallToAChannelInItsRangeInEitherOrder)
{
    start_module(1);
    CHostIPCC *f = new CHostIPCC;
    f->SetOrdinalQuery(module5, nullptr);
    ASSERT_TRUE(f->Create(hm_.get(), 1));
    ASSERT_TRUE(ring_detect(5, 20, "", 2));  // ordinal 19: no rule holds it
    ASSERT_TRUE(ring_detect(5, 3, "", 2));   // ordinal 2: rule 3
    ASSERT_TRUE(traced("(NO MATCH): Waiting=2, Active=0, Pending=0"));
    ASSERT_TRUE(inbound("551", "x", 2, 0x7001));
    ASSERT_TRUE(traced("Inbound Call: called addr=\"551\", calling addr=\"x\" Matches Routing Rule #3"));
    ASSERT_TRUE(traced("using routing rule #3 to hcr="));
    ASSERT_TRUE(traced(" [5,3]"));
    ASSERT_TRUE(traced("ProcessLibraryEvent: Waiting=1, Active=1, Pending=0"));
    // the call first: it waits; channel 20 is outside the rule, channel 4 in it
    ASSERT_TRUE(inbound("552", "y", 2, 0x7002));
    ASSERT_TRUE(traced("ProcessLibraryEvent: Waiting=1, Active=1, Pending=1"));
    ASSERT_TRUE(ring_detect(5, 21, "", 2));
    ASSERT_TRUE(traced("(NO MATCH): Waiting=2, Active=1, Pending=1"));
    ASSERT_TRUE(ring_detect(5, 4, "", 2));
    ASSERT_TRUE(traced("Routing Pending Inbound Call: called addr=\"552\", calling addr=\"y\" using routing rule #3"));
    ASSERT_TRUE(traced("(MATCH): Waiting=2, Active=2, Pending=0"));
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

// Module 5's board as the driver has it: absent until it has started
// (the query runs on the module's task, the start on the test's thread).
struct LateBoard {
    std::atomic<bool> started{false};
};
void late_module5(void *ctx, args_addr_info *info)
{
    if (static_cast<LateBoard *>(ctx)->started.load())
        module5(nullptr, info);
}

// The host module starts before its board: rules 3 (ordinals 1 to 4) and
// 7 (ordinal 9) are kept and traced as waiting for their board; a call to
// 551 matches rule 3 and waits, traced as such. Once the board has
// started, its channel's ring detection reads the ordinals again and takes
// the call by rule 3; a channel outside the rule reads nothing again and
// takes no call of the rule, a later call goes to a waiting channel of it.
TEST_F(HostIpccTest, ARuleWhoseBoardStartsLaterIsKeptAndRoutesOnceTheBoardSpeaks)
{
    start_module(1);
    LateBoard board;
    CHostIPCC *f = new CHostIPCC;
    f->SetOrdinalQuery(late_module5, &board);
    ASSERT_TRUE(f->Create(hm_.get(), 1));
    EXPECT_EQ(f->GetRoutingTable().GetNumRoutingRules(), 2);
    EXPECT_TRUE(traced("Routing Rules WILL be used for Inbound Calls"));
    EXPECT_TRUE(traced("WARNING: Routing Rule #3 Waits For Its Board: channel 1 is on no virtual board module "
                       "present; the rule is kept"));
    EXPECT_TRUE(traced("WARNING: Routing Rule #7 Waits For Its Board: channel 9 is on no virtual board module"));
    ASSERT_TRUE(inbound("551", "x", 2, 0x7101));
    ASSERT_TRUE(traced("Inbound Call: called addr=\"551\", calling addr=\"x\": Routing Rule #3 names channel 1, on no "
                       "virtual board module present; the call waits"));
    ASSERT_TRUE(traced("ProcessLibraryEvent: Waiting=0, Active=0, Pending=1"));
    board.started = true;
    ASSERT_TRUE(ring_detect(5, 20, "", 2));  // ordinal 19: no rule holds it
    ASSERT_TRUE(traced("Routing Channels Read Again (a request of board channel [5,14]): 0 Routing Rule(s) Waiting"));
    EXPECT_TRUE(traced("Routing Rule #3 Routes Inbound Calls: its channels are on the virtual board modules present"));
    EXPECT_TRUE(traced("Routing Rule #7 Routes Inbound Calls"));
    ASSERT_TRUE(traced("(NO MATCH): Waiting=1, Active=0, Pending=1")) << "channel 20 takes no call of rule 3";
    ASSERT_TRUE(ring_detect(5, 3, "", 2));  // ordinal 2: rule 3
    ASSERT_TRUE(traced("Routing Pending Inbound Call: called addr=\"551\", calling addr=\"x\" using routing rule #3 "
                       "to hcr="));
    ASSERT_TRUE(traced("(MATCH): Waiting=1, Active=1, Pending=0"));
    ASSERT_TRUE(ring_detect(5, 4, "", 2));
    ASSERT_TRUE(traced("(NO MATCH): Waiting=2, Active=1, Pending=0"));
    ASSERT_TRUE(inbound("552", "y", 2, 0x7102));
    ASSERT_TRUE(traced("Routing Inbound Call: called addr=\"552\", calling addr=\"y\" using routing rule #3 to hcr="));
    ASSERT_TRUE(traced("ProcessLibraryEvent: Waiting=1, Active=2, Pending=0"));
    EXPECT_TRUE(traced_times("Routing Channels Read Again (a request", 1)) << "a known board is not read again";
    EXPECT_TRUE(traced_times("names channel", 1)) << "the second call found its rule's board";
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

TEST_F(HostIpccTest, RingDetectWithoutPassthroughOnAT38NeverModuleWarnsAndAllowsT38)
{
    start_module(1);
    rec_.t38.fax_transport_protocol = QZxFaxTransportProtocol(2);
    ASSERT_TRUE(hm_->SetSettings(rec_));
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(ring_detect(5, 2, "", 2, 2, 0));
    ASSERT_TRUE(traced("[5,2] WARNING: ProcessCallRequest: IP_CC_RING_DETECT_REQUEST - T38_NEVER set for "
                       "FAX_TRANSPORT_PROTOCOL but Module Doesn't Support FAX Passthrough - Allowing T.38"));
    ASSERT_TRUE(ring_detect(5, 3, "", 2, 2, 1));
    ASSERT_TRUE(traced("(NO MATCH): Waiting=2"));
    EXPECT_TRUE(traced_times("WARNING: ProcessCallRequest", 1)) << "only without passthrough";
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

// Each request for the same channel replaces the one before it, so the
// channel holds one record throughout.
TEST_F(HostIpccTest, UserHeadersUseAsManyPairsAsBothListsHold)
{
    start_module(1);
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    struct Case {
        int names, values;
        const char *trace;
    } cases[] = {{5, 5, nullptr},
                 {6, 5, "Mismatch in # of User Header Names (6) and Values (5), Using first 5"},
                 {3, 2, "Mismatch in # of User Header Names (3) and Values (2), Using first 2"}};
    int made = 0;
    for (const Case &k : cases) {
        EccCmd c(TOVK_VERB_REQUEST, IP_CC_SET_USER_SIP_HEADERS_REQUEST);
        c.Int(IP_CC_PYRN_CHANNEL_TAG, TOVK_TYPE_LONG, 7).Int(IP_CC_PYRN_MODULE_TAG, TOVK_TYPE_LONG, 5);
        for (int i = 0; i < k.names; ++i)
            c.Text(IP_CC_SIP_HEADER_NAME_TAG, ("X-N" + std::to_string(i)).c_str(), 63);
        for (int i = 0; i < k.values; ++i)
            c.Text(IP_CC_SIP_HEADER_VALUE_TAG, ("v" + std::to_string(i)).c_str(), 127);
        ASSERT_TRUE(send_cmd(&c));
        ++made;
        ASSERT_TRUE(traced_times("IP_CC_SET_USER_SIP_HEADERS_REQUEST: Waiting=0, Active=1", size_t(made)));
        if (k.trace != nullptr) {
            EXPECT_TRUE(traced(k.trace));
        }
    }
    EXPECT_TRUE(traced_times("Mismatch in # of User Header Names", 2));
    EXPECT_FALSE(traced_times("Active=2", 1));
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

// User SIP headers set again for a channel before its SETUP (an attempt
// that failed after them, a redial) replace the earlier ones: the earlier
// record lets its library channel go and ends, so that however many
// attempts come the channel holds one record and one library channel; the
// SETUP takes that record, with the latest headers, though a record of an
// earlier call of the channel comes first in the list.
TEST_F(HostIpccTest, UserHeadersSetAgainReplaceTheEarlierOnes)
{
    start_module(1);
    script_->give_channel = 0x7100;
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    auto command_at = reinterpret_cast<FakeCipiCommandAtFn>(dlsym(fake_, "fake_cipi_command_at"));
    auto clear = reinterpret_cast<FakeCipiClearFn>(dlsym(fake_, "fake_cipi_clear"));
    ASSERT_TRUE(command_at != nullptr && clear != nullptr);
    auto headers = [&](const std::string &value) {
        EccCmd c(TOVK_VERB_REQUEST, IP_CC_SET_USER_SIP_HEADERS_REQUEST);
        c.Int(IP_CC_USER_REF_TAG, TOVK_TYPE_LONG, 0x10007)
            .Int(IP_CC_PYRN_CHANNEL_TAG, TOVK_TYPE_LONG, 7)
            .Int(IP_CC_PYRN_MODULE_TAG, TOVK_TYPE_LONG, 5)
            .Text(IP_CC_SIP_HEADER_NAME_TAG, "X-Attempt", 63)
            .Text(IP_CC_SIP_HEADER_VALUE_TAG, value.c_str(), 127);
        return send_cmd(&c);
    };
    auto setup = [&] {
        EccCmd s(TOVK_VERB_REQUEST, IP_CC_SETUP_REQUEST);
        s.Int(IP_CC_USER_REF_TAG, TOVK_TYPE_LONG, 0x10007)
            .Int(IP_CC_PYRN_CHANNEL_TAG, TOVK_TYPE_LONG, 7)
            .Int(IP_CC_PYRN_MODULE_TAG, TOVK_TYPE_LONG, 5)
            .Text(IP_CC_CALLED_ADDRESS_TAG, "sip:100@127.0.0.1", 255)
            .Text(IP_CC_CALLING_ADDRESS_TAG, "fax@127.0.0.1", 255)
            .Text(IP_CC_MEDIA_IP_ADDRESS_TAG, "127.0.0.1", 127)
            .Int(IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, TOVK_TYPE_SHORT, 4000);
        return send_cmd(&s);
    };
    // An earlier call of the channel, with headers, still holds its record.
    ASSERT_TRUE(headers("try-0"));
    ASSERT_TRUE(setup());
    ASSERT_TRUE(traced("ProcessCallRequest:IP_CC_SETUP_REQUEST: Waiting=0, Active=1, Pending=0")) << trace_text();
    std::vector<int32_t> first = sent_codes_at_least(2);
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first.back(), int32_t(Command_CIPI_MakeCall));
    clear();

    constexpr int kAttempts = 5;
    for (int i = 1; i <= kAttempts; ++i) {
        ASSERT_TRUE(headers("try-" + std::to_string(i)));
        ASSERT_TRUE(traced_times("IP_CC_SET_USER_SIP_HEADERS_REQUEST: Waiting=0, Active=2", size_t(i)))
            << trace_text();
    }
    EXPECT_TRUE(traced_times("replaces the headers of hcr=", kAttempts - 1));
    std::vector<int32_t> want;
    for (int i = 0; i < kAttempts; ++i) {
        if (i > 0)
            want.push_back(Command_CIPI_Release);
        want.push_back(Command_CIPI_SetUserSIPHeaders);
    }
    EXPECT_EQ(sent_codes_at_least(want.size()), want) << "each earlier channel let go";
    CIPI_cmd last{};
    ASSERT_EQ(command_at(int(want.size()) - 1, &last), 0);
    EXPECT_EQ(last.u.user_headers.count, 1);
    EXPECT_STREQ(last.u.user_headers.headers[0].value, "try-5");

    // the SETUP takes the record that holds them, not the earlier call's
    ASSERT_TRUE(setup());
    ASSERT_TRUE(traced("ProcessCallRequest:IP_CC_SETUP_REQUEST: Waiting=0, Active=2, Pending=0")) << trace_text();
    EXPECT_FALSE(traced_times("Active=3", 1));
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

// A call's requests are its call control's, its call-switch answers its
// board's: another session's CLEAR and CONNECT of the call, its
// RING_DETECT of a channel the call control armed and its switch reply
// naming the call are traced and dropped, and the library hears nothing of
// them; the call control's own CLEAR then ends the call.
TEST_F(HostIpccTest, RequestsAndSwitchAnswersFromOthersAreDropped)
{
    ASSERT_TRUE(start_module_without_rules());
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    LINE_STRUCT *other = other_session();
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(ring_detect(5, 2, "", 2));
    ASSERT_TRUE(traced("(NO MATCH): Waiting=1, Active=0, Pending=0"));
    uint32_t stack = 0;
    for (int i = 0; i < 10 && stack == 0; ++i) {
        args_packet a;
        ASSERT_TRUE(receive(&a)) << trace_text();
        while (a.specifier == IP_CC_RING_DETECT_ENABLED_EVENT && TovkIntGetTaggedValues(&a) == 1)
            if (a.tag_id == IP_CC_STACK_REF_TAG)
                stack = tovk_ipcc_tag_uint(&a);
    }
    ASSERT_NE(stack, 0u);
    ASSERT_TRUE(inbound("777", "100", 2, 0x5001));
    ASSERT_TRUE(traced("ProcessLibraryEvent: Waiting=0, Active=1, Pending=0")) << trace_text();
    ASSERT_TRUE(ring_detect(5, 3, "", 2));
    ASSERT_TRUE(traced("(NO MATCH): Waiting=1, Active=1, Pending=0")) << trace_text();
    const size_t before = sent_codes_at_least(1).size();

    EccCmd clear(TOVK_VERB_REQUEST, IP_CC_CLEAR_REQUEST);
    clear.Int(IP_CC_USER_REF_TAG, TOVK_TYPE_LONG, 0x10002u)
        .Int(IP_CC_STACK_REF_TAG, TOVK_TYPE_LONG, stack)
        .Int(IP_CC_CAUSE_CODE_TAG, TOVK_TYPE_LONG, 16);
    ASSERT_TRUE(send_cmd(&clear, other));
    EccCmd connect(TOVK_VERB_REQUEST, IP_CC_CONNECT_REQUEST);
    connect.Int(IP_CC_USER_REF_TAG, TOVK_TYPE_LONG, 0x10002u).Int(IP_CC_STACK_REF_TAG, TOVK_TYPE_LONG, stack);
    ASSERT_TRUE(send_cmd(&connect, other));
    ASSERT_TRUE(ring_detect(5, 3, "", 2, 2, 1, other, 0x20003u));
    EccCmd reply(TOVK_VERB_EVENT, 2);
    reply.Int(10, TOVK_TYPE_LONG, 0).Int(TOVK_COM_HOST_CONTEXT, TOVK_TYPE_LONG, stack);
    ASSERT_TRUE(send_cmd(&reply, other));
    EXPECT_TRUE(traced("IP_CC_CLEAR_REQUEST from ("));
    EXPECT_TRUE(traced("IP_CC_CONNECT_REQUEST from ("));
    EXPECT_TRUE(traced("IP_CC_RING_DETECT_REQUEST from ("));
    EXPECT_TRUE(traced_times("not the call control of hcr=", 3));
    EXPECT_TRUE(traced("ProcessEvent:switch reply from ("));
    EXPECT_TRUE(traced("not the call switch of hcr="));
    EXPECT_EQ(sent_codes().size(), before) << "nothing reached the library";
    EXPECT_EQ(trace_count("(NO MATCH): Waiting=1, Active=1, Pending=0"), 1u) << "[5,3] stays the client's";

    ASSERT_TRUE(send_cmd(&clear));
    EXPECT_GT(sent_codes_at_least(before + 1).size(), before) << "the call control's own CLEAR";
    detach(other);
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

// One call-control address arms at most a module's channels (256): a
// flood of RING_DETECTs from another session is refused past that, cleanly
// and counted, and the call control still arms its channels.
TEST_F(HostIpccTest, ARingDetectFloodFromOneSenderLeavesRoomForTheOthers)
{
    ASSERT_TRUE(start_module_without_rules());
    CHostIPCC *f = new CHostIPCC(300);
    ASSERT_TRUE(f->Create(hm_.get(), 1));
    ASSERT_EQ(f->MaxWaitingPerSender(), 256u);
    LINE_STRUCT *other = other_session();
    ASSERT_NE(other, nullptr);
    // Channels 0 to 255 of module 6, each answered (the flood paced by its
    // answers: the module's task queue has a cap of its own), then 0 to 5
    // of module 7, each refused. Warnings only are traced, so that the
    // flood goes quickly.
    EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_WARNING, ECC_OUT_FILE);
    // (the last round arms [6,0] again: that takes no more room)
    for (uint32_t c = 0; c < 257; ++c) {
        ASSERT_TRUE(ring_detect(6, uint8_t(c), "", 2, 2, 1, other));
        args_packet a;
        std::memset(&a, 0, sizeof a);
        a.pkt_buf = rx_;
        a.pkt_len = sizeof rx_;
        a.timeout = 10000;
        ASSERT_EQ(TovkIntReceivePkt(other, &a), TOVK_RCV_TAKEN)
            << "no answer to the RING_DETECT of [6," << (c & 0xFF) << "]";
        ASSERT_TRUE(TovkIntGetCmdFromPkt(&a) == 1 && TovkIntParseCmd(&a) == 0);
        ASSERT_EQ(a.specifier, uint32_t(IP_CC_RING_DETECT_ENABLED_EVENT));
    }
    for (uint32_t c = 0; c < 6; ++c) {
        ASSERT_TRUE(ring_detect(7, uint8_t(c), "", 2, 2, 1, other));
        ASSERT_TRUE(traced("(refused " + std::to_string(c + 1) + " times)")) << "the flood's refusals, counted";
    }
    EXPECT_EQ(f->RefusedRequestsOf(*TovkLineSrcAddrAccess(other)), 6u);
    EXPECT_NE(trace_text().find("already waits on 256 board channels"), std::string::npos);
    EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
    ASSERT_TRUE(ring_detect(5, 2, "", 2));
    ASSERT_TRUE(ring_detect(5, 3, "", 2));
    EXPECT_TRUE(traced("(NO MATCH): Waiting=258, Active=0, Pending=0")) << "the call control's channels";
    EXPECT_EQ(f->RefusedRequestsOf(*TovkLineSrcAddrAccess(client())), 0u);
    detach(other);
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

// Every call-control session that arms a channel is watched for its end,
// however many others have: 70 other sessions each arm one, and the
// records of one more are still dropped when its session ends (a table of
// watches that others can fill would leave its call and media up). Each
// session's end frees its watch.
TEST_F(HostIpccTest, ACallControlIsWatchedHoweverManyOthersAre)
{
    ASSERT_TRUE(start_module_without_rules());
    CHostIPCC *f = create();
    ASSERT_NE(f, nullptr);
    // The answer to a RING_DETECT from session s (bounded wait).
    const auto answered = [this](LINE_STRUCT *s) {
        args_packet a;
        std::memset(&a, 0, sizeof a);
        a.pkt_buf = rx_;
        a.pkt_len = sizeof rx_;
        a.timeout = 10000;
        return TovkIntReceivePkt(s, &a) == TOVK_RCV_TAKEN && TovkIntGetCmdFromPkt(&a) == 1 &&
               TovkIntParseCmd(&a) == 0 && a.specifier == uint32_t(IP_CC_RING_DETECT_ENABLED_EVENT);
    };
    constexpr int kOthers = 70;
    std::vector<LINE_STRUCT *> others;
    EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_WARNING, ECC_OUT_FILE);
    for (int i = 0; i < kOthers; ++i) {
        LINE_STRUCT *s = other_session();
        ASSERT_NE(s, nullptr) << "session " << i;
        others.push_back(s);
        ASSERT_TRUE(ring_detect(6, uint8_t(i), "", 2, 2, 1, s));
        ASSERT_TRUE(answered(s)) << "no answer to the RING_DETECT of [6," << i << "]";
    }
    EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
    LINE_STRUCT *last = other_session();
    ASSERT_NE(last, nullptr);
    ASSERT_TRUE(ring_detect(5, 2, "", 2, 2, 1, last));
    ASSERT_TRUE(answered(last));
    EXPECT_EQ(trace_text().find("no room to watch call control"), std::string::npos);
    detach(last);
    EXPECT_TRUE(traced("ended: 1 call records dropped: Waiting=70, Active=0, Pending=0")) << trace_text();
    for (LINE_STRUCT *s : others)
        detach(s);
    EXPECT_TRUE(traced_times("ended: 1 call records dropped", kOthers + 1));
    EXPECT_TRUE(traced("ended: 1 call records dropped: Waiting=0, Active=0, Pending=0"));
    EXPECT_EQ(f->WatchedSessions(), 0) << "every ended session's watch freed";
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

// Every record needs a reference: once none is free, a request that would
// make one is traced and leaves nothing behind.
TEST_F(HostIpccTest, RecordsPastTheReferenceTableAreRefused)
{
    start_module(1);
    CHostIPCC *f = new CHostIPCC(2);
    ASSERT_TRUE(f->Create(hm_.get(), 1));
    ASSERT_TRUE(ring_detect(5, 2, "", 2));
    ASSERT_TRUE(ring_detect(5, 3, "", 2));
    ASSERT_TRUE(traced("(NO MATCH): Waiting=2, Active=0, Pending=0"));
    ASSERT_TRUE(ring_detect(5, 4, "", 2));
    ASSERT_TRUE(traced("No call record reference free (2 in use), hm=0x81"));
    ASSERT_TRUE(traced_times("(NO MATCH): Waiting=2, Active=0, Pending=0", 2)) << "the third made no record";
    ASSERT_TRUE(inbound("1", "2", 10, 0x8001));
    ASSERT_TRUE(traced("ProcessLibraryEvent: Waiting=2, Active=0, Pending=0")) << "the call found no record either";
    EXPECT_FALSE(traced_times("HCR not found on Active, Waiting or Pending list", 1));
    EXPECT_TRUE(CHostFacility::Destroy(f));
}

// The host service starts the IP call-control facility on channel 1 with
// the library its configuration names, and stops it with the module.
TEST_F(HostIpccTest, TheServiceStartsIpCallControlWithTheConfiguredLibrary)
{
    char dir[] = "/tmp/pyrn-hostipcc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string cfg = std::string(dir) + "/callctrl.cfg";
    {
        std::ofstream f(cfg);
        f << "[host_module.1]\nenabled = true\nmodule_library = " << FAKE_CIPI_FULL << "\n";
    }
    std::snprintf(script_->asked_key, sizeof script_->asked_key, "%s", "key_0");
    {
        CHostService service;
        ASSERT_TRUE(service.Start(1, cfg.c_str()));
        CHostModule *hm = service.Module();
        ASSERT_NE(hm, nullptr);
        EXPECT_TRUE(hm->HasReceiveThread(TOVK_FAC_IP_CC, 1));
        ASSERT_NE(hm->GetIPCC(), nullptr);
        EXPECT_TRUE(hm->GetIPCC()->EventThreadRunning());
        EXPECT_STREQ(hm->GetModuleLibrary(), FAKE_CIPI_FULL);
        EXPECT_NE(script_->config_result, -9) << "the library asked the served module's keys";
        service.Stop();
        EXPECT_EQ(service.Module(), nullptr);
    }
    EXPECT_EQ(script_->close_value, 0xFFFFFFFFu) << "closed with the module";
    uint32_t size = 8;
    char v[8];
    EXPECT_EQ(CHostIPCC::IpLibraryConfig1("key_0", &size, v), 0) << "no longer served";
    std::remove(cfg.c_str());
    rmdir(dir);
}

// The service reads the routing file's rules whatever boards run: a rule
// whose board has not started is kept and traced; rules the file gets
// wrong (a channel past the key's range, no address) are still refused.
TEST_F(HostIpccTest, TheServiceKeepsTheRulesOfABoardThatHasNotStarted)
{
    char dir[] = "/tmp/pyrn-hostipcc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string cfg = std::string(dir) + "/callctrl.cfg", routing = std::string(dir) + "/routing.cfg";
    {
        std::ofstream f(routing);
        f << "[routing.1]\nchannel = 0-3\ncalled_address = 55x\n"
             "[routing.2]\nchannel = 600\ncalled_address = 1\n"
             "[routing.3]\nchannel = 4\n"
             "[routing.4]\nchannel = 7\ncalling_address = 9x\n";
    }
    {
        std::ofstream f(cfg);
        f << "[host_module.1]\nenabled = true\nmodule_library = " << FAKE_CIPI_FULL << "\nrouting_table = " << routing
          << "\n";
    }
    {
        CHostService service;
        ASSERT_TRUE(service.Start(1, cfg.c_str()));
        ASSERT_NE(service.Module(), nullptr);
        ASSERT_NE(service.Module()->GetIPCC(), nullptr);
        CRoutingTable &t = service.Module()->GetIPCC()->GetRoutingTable();
        EXPECT_EQ(t.GetNumRoutingRules(), 2) << "rules 1 and 4";
        EXPECT_EQ(t.GetNumRulesAwaitingBoards(), 2);
        EXPECT_EQ(t.CallMatchesRoutingRule("553", ""), 1u);
        EXPECT_EQ(t.CallMatchesRoutingRule("", "91"), 4u);
        EXPECT_TRUE(traced("Routing Rule #1 Waits For Its Board: channel 0 is on no virtual board module present"));
        EXPECT_TRUE(traced("Routing Rule #4 Waits For Its Board: channel 7 "));
        EXPECT_TRUE(traced("Routing Rules WILL be used for Inbound Calls"));
        const std::string text = trace_text();
        EXPECT_EQ(text.find("No QZ770 Modules Configured"), std::string::npos) << text;
        EXPECT_EQ(text.find("No Valid Routing Rules Found"), std::string::npos);
        service.Stop();
    }
    std::remove(cfg.c_str());
    std::remove(routing.c_str());
    rmdir(dir);
}

// ---- The request reader ----------------------------------------------------------------

// Reads the command of an EccCmd as the facility does.
bool read_request(EccCmd &c, CIPI_cmd *cmd, HostRequestFields *h)
{
    args_packet a = *c.pa();
    if (TovkIntParseCmd(&a) != 0)
        return false;
    return CHostIPCC::ReadCallRequest(&a, cmd, h);
}

TEST(HostIpccRequest, EveryTagGoesToItsField)
{
    EccCmd c(TOVK_VERB_REQUEST, IP_CC_SETUP_REQUEST);
    const unsigned char ie[3] = {1, 2, 3};
    c.Int(IP_CC_USER_REF_TAG, TOVK_TYPE_LONG, 0xFFFFFFFEu)
        .Int(IP_CC_STACK_REF_TAG, TOVK_TYPE_LONG, 0x00020003u)
        .Int(IP_CC_IE_COUNT_TAG, TOVK_TYPE_LONG, 2)
        .Bytes(IP_CC_IE_DATA_TAG, ie, sizeof ie)
        .Int(IP_CC_PYRN_CHANNEL_TAG, TOVK_TYPE_LONG, 9)
        .Int(IP_CC_PYRN_MODULE_TAG, TOVK_TYPE_LONG, 5)
        .Int(IP_CC_TRANSFER_STACK_REF_TAG, TOVK_TYPE_LONG, 77)
        .Text(IP_CC_CALLED_ADDRESS_TAG, "sip:551@host", 255)
        .Text(IP_CC_CALLING_ADDRESS_TAG, "sip:100@here", 255)
        .Text(IP_CC_MEDIA_IP_ADDRESS_TAG, "192.168.1.10", 127)
        .Int(IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, TOVK_TYPE_SHORT, 4000)
        .Int(IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG, TOVK_TYPE_SHORT, 4002)
        .Int(IP_CC_MEDIA_TYPE_TAG, TOVK_TYPE_BYTE, 2)
        .Int(IP_CC_T38_CONNECT_TAG, TOVK_TYPE_BYTE, 1)
        .Int(IP_CC_GENERATE_CED_TAG, TOVK_TYPE_BYTE, 1)
        .Int(IP_CC_CALL_PROTOCOL_TAG, TOVK_TYPE_BYTE, 4)
        .Int(IP_CC_FAX_PASSTHROUGH_TAG, TOVK_TYPE_BYTE, 2)
        .Int(IP_CC_MEDIA_IP_FAMILY_TAG, TOVK_TYPE_SHORT, 10)
        .Text(IP_CC_MEDIA_IP_ADDRESS2_TAG, "fe80::1", 127)
        .Int(IP_CC_MEDIA_IP_FAMILY2_TAG, TOVK_TYPE_SHORT, 2)
        .Int(IP_CC_MEDIA_IP_PREFERENCE_TAG, TOVK_TYPE_SHORT, 3)
        .Int(IP_CC_MEDIA_IP_SCOPE_ID_TAG, TOVK_TYPE_SHORT, 4)
        .Int(IP_CC_CALL_TRANSPORT_TAG, TOVK_TYPE_SHORT, 3)
        .Int(IP_CC_IAF_SUPPORTED_TAG, TOVK_TYPE_BYTE, 1)
        .Int(IP_CC_IAF_MAX_BIT_RATE_TAG, TOVK_TYPE_LONG, 33600)
        .Int(IP_CC_FAX_MEDIA_FEATURE_TAG_TAG, TOVK_TYPE_SHORT | TOVK_TYPE_SIGNED, 0xFFFF)
        .Int(IP_CC_FALLBACK_RTP_REINVITE_TAG, TOVK_TYPE_SHORT, 2)
        .Int(IP_CC_RETRY_NUMBER_TAG, TOVK_TYPE_BYTE, 3)
        .Int(99, TOVK_TYPE_LONG, 5);  // unknown: skipped
    ASSERT_TRUE(c.ok());
    auto cmd = std::make_unique<CIPI_cmd>();
    auto h = std::make_unique<HostRequestFields>();
    ASSERT_TRUE(read_request(c, cmd.get(), h.get()));
    EXPECT_EQ(h->tags, 29u);
    EXPECT_EQ(cmd->call_reference, reinterpret_cast<void *>(intptr_t(-2))) << "widened with its sign";
    EXPECT_EQ(h->stack_ref, 0x00020003u);
    EXPECT_TRUE(h->has_stack_ref);
    EXPECT_EQ(h->ie_count, 2u);
    ASSERT_EQ(h->ie_length, 3u);
    EXPECT_EQ(h->ie_data[2], 3);
    EXPECT_EQ(h->channel, 9u);
    EXPECT_EQ(h->module, 5u);
    EXPECT_EQ(h->transfer_stack_ref, 77u);
    EXPECT_STREQ(cmd->u.call.destination, "sip:551@host");
    EXPECT_STREQ(cmd->u.call.from, "sip:100@here");
    EXPECT_STREQ(h->media_address, "192.168.1.10");
    EXPECT_EQ(h->audio_port, 4000u);
    EXPECT_EQ(h->image_port, 4002u);
    EXPECT_EQ(h->port, 4002u) << "the later port tag";
    EXPECT_EQ(h->media_type, 2u);
    EXPECT_EQ(h->t38_connect, 1);
    EXPECT_EQ(h->generate_ced, 1);
    uint32_t protocol = 0;
    std::memcpy(&protocol, cmd->u.call.reserved + 4, 4);
    EXPECT_EQ(protocol, 4u);
    EXPECT_EQ(h->fax_passthrough, 2);
    EXPECT_EQ(h->media_ip_family, 10u);
    EXPECT_STREQ(h->media_address2, "fe80::1");
    EXPECT_EQ(h->media_ip_family2, 2u);
    EXPECT_EQ(h->ip_preference, 3u);
    EXPECT_EQ(h->scope_id, 4u);
    EXPECT_EQ(cmd->u.call.transport, 3);
    EXPECT_EQ(h->iaf_supported, 1);
    EXPECT_EQ(h->iaf_max_bit_rate, 33600u);
    EXPECT_EQ(cmd->u.call.fax_kind, -1);
    EXPECT_EQ(h->fallback_rtp_reinvite, 2u);
    EXPECT_EQ(h->retry_number, 3);
    // the host's fields stay out of the command: the From text is whole
    EXPECT_EQ(std::string(cmd->u.call.from), "sip:100@here");
}

TEST(HostIpccRequest, TextsAndListsAreCutToTheirFields)
{
    const std::string long_text(300, 'a');
    EccCmd c(TOVK_VERB_REQUEST, IP_CC_SET_USER_SIP_HEADERS_REQUEST);
    c.Text(IP_CC_CALLED_ADDRESS_TAG, long_text.c_str(), 299).Text(IP_CC_MEDIA_IP_ADDRESS_TAG, long_text.c_str(), 200);
    ASSERT_TRUE(c.ok());
    auto cmd = std::make_unique<CIPI_cmd>();
    auto h = std::make_unique<HostRequestFields>();
    ASSERT_TRUE(read_request(c, cmd.get(), h.get()));
    EXPECT_EQ(std::strlen(cmd->u.call.destination), 255u);
    EXPECT_EQ(std::strlen(h->media_address), 127u);
    EXPECT_EQ(h->media_ip_family, 2u) << "IPv4 unless the request says otherwise";
    EXPECT_EQ(h->media_ip_family2, 2u);
    EccCmd headers(TOVK_VERB_REQUEST, IP_CC_SET_USER_SIP_HEADERS_REQUEST);
    for (int i = 0; i < 7; ++i)
        headers.Text(IP_CC_SIP_HEADER_NAME_TAG, (std::string(70, char('A' + i))).c_str(), 69);
    headers.Text(IP_CC_SIP_HEADER_VALUE_TAG, "v", 127);
    ASSERT_TRUE(headers.ok());
    ASSERT_TRUE(read_request(headers, cmd.get(), h.get()));
    EXPECT_EQ(h->header_names, 7) << "counted";
    EXPECT_EQ(h->header_values, 1);
    EXPECT_EQ(std::strlen(cmd->u.user_headers.headers[4].name), 63u);
    EXPECT_EQ(cmd->u.user_headers.headers[4].name[0], 'E') << "only the first five are stored";
    EXPECT_STREQ(cmd->u.user_headers.headers[0].value, "v");
    // a packet holds at most 1024 bytes, so the 1024-byte fields take any
    // message whole
    const std::vector<unsigned char> big(1000, 0x5A);
    EccCmd bytes(TOVK_VERB_REQUEST, IP_CC_USER_MSG_REQUEST);
    bytes.Bytes(IP_CC_USER_MSG_TAG, big.data(), big.size());
    ASSERT_TRUE(bytes.ok());
    ASSERT_TRUE(read_request(bytes, cmd.get(), h.get()));
    EXPECT_EQ(h->user_msg_length, 1000u);
    EXPECT_EQ(h->user_msg[999], 0x5A);
}

// ---- SIP header lists of copied inbound call details --------------------------------------

// A list as the library builds it: the first node in the record, strings
// and further nodes in its area.
struct HeaderList {
    std::unique_ptr<CIPI_sip_header_list> l{new CIPI_sip_header_list};
    size_t used = 0;
    HeaderList() { std::memset(l.get(), 0, sizeof *l); }
    char *text(const char *s)
    {
        char *at = l->area + used;
        std::memcpy(at, s, std::strlen(s) + 1);
        used += std::strlen(s) + 1;
        return at;
    }
    CIPI_SIP_HEADER_NODE *node()
    {
        used = (used + alignof(CIPI_SIP_HEADER_NODE) - 1) & ~(alignof(CIPI_SIP_HEADER_NODE) - 1);
        auto *n = reinterpret_cast<CIPI_SIP_HEADER_NODE *>(l->area + used);
        used += sizeof(CIPI_SIP_HEADER_NODE);
        return n;
    }
    // Three headers: the first node and two in the area.
    void three()
    {
        l->count = 3;
        l->first.name = text("Via");
        l->first.value = text("SIP/2.0/UDP a");
        CIPI_SIP_HEADER_NODE *b = node();
        b->name = text("To");
        b->value = text("<sip:1@b>");
        CIPI_SIP_HEADER_NODE *c = node();
        c->name = text("X-Y");
        c->value = text("z");
        l->first.next = b;
        b->next = c;
    }
    std::unique_ptr<CIPI_sip_header_list> copy() const
    {
        std::unique_ptr<CIPI_sip_header_list> c(new CIPI_sip_header_list);
        std::memcpy(c.get(), l.get(), sizeof *c);
        return c;
    }
};

bool inside(const CIPI_sip_header_list *l, const void *p)
{
    auto *b = reinterpret_cast<const char *>(l);
    auto *q = static_cast<const char *>(p);
    return q >= b && q < b + sizeof *l;
}

// Names of the copy's chain, each pointer checked to be the copy's own.
std::vector<std::string> chain(const CIPI_sip_header_list *l)
{
    std::vector<std::string> out;
    int guard = 0;
    for (const CIPI_SIP_HEADER_NODE *n = &l->first; n != nullptr && guard < 100; n = n->next, ++guard) {
        if (n != &l->first) {
            EXPECT_TRUE(inside(l, n));
        }
        if (n->name == nullptr)
            break;
        EXPECT_TRUE(inside(l, n->name));
        EXPECT_TRUE(n->value == nullptr || inside(l, n->value));
        out.push_back(std::string(n->name) + ":" + (n->value != nullptr ? n->value : ""));
    }
    return out;
}

TEST(HostCallRecordHeaders, ACopyPointsOnlyIntoItself)
{
    HeaderList src;
    src.three();
    auto c = src.copy();
    EXPECT_EQ(CHostCallRecord::AdjustSipHeaderListOffsets(c.get()), 3);
    EXPECT_EQ(chain(c.get()), (std::vector<std::string>{"Via:SIP/2.0/UDP a", "To:<sip:1@b>", "X-Y:z"}));
    src.l.reset();  // the source goes: the copy stands alone (ASan)
    EXPECT_EQ(chain(c.get()).size(), 3u);
}

TEST(HostCallRecordHeaders, ForeignPointersCyclesAndLargeCountsStayBounded)
{
    static char outside[] = "outside";
    struct Case {
        const char *what;
        void (*spoil)(CIPI_sip_header_list *);
        int kept;
    } cases[] = {
        {"a value outside the area", [](CIPI_sip_header_list *l) { l->first.next->value = outside; }, 1},
        {"a next node outside the area",
         [](CIPI_sip_header_list *l) { l->first.next->next = reinterpret_cast<CIPI_SIP_HEADER_NODE *>(outside); }, 2},
        {"a cycle back to the first node",
         [](CIPI_sip_header_list *l) { l->first.next->next->next = &l->first; l->count = 50; }, 3},
        {"a count above the nodes", [](CIPI_sip_header_list *l) { l->count = 1000; }, 3},
        {"a count below the nodes", [](CIPI_sip_header_list *l) { l->count = 2; }, 2},
        {"a negative count", [](CIPI_sip_header_list *l) { l->count = -4; }, 0},
        {"a name without its end",
         [](CIPI_sip_header_list *l) {
             std::memset(l->area + sizeof(l->area) - 8, 'q', 8);
             l->first.next->name = l->area + sizeof(l->area) - 8;
         },
         1},
        {"no first name", [](CIPI_sip_header_list *l) { l->first.name = nullptr; }, 0},
    };
    for (const Case &k : cases) {
        HeaderList src;
        src.three();
        k.spoil(src.l.get());
        auto c = src.copy();
        EXPECT_EQ(CHostCallRecord::AdjustSipHeaderListOffsets(c.get()), k.kept) << k.what;
        EXPECT_LE(chain(c.get()).size(), size_t(k.kept > 0 ? k.kept : 1)) << k.what;
    }
}

// ---- Gateway status -------------------------------------------------------------------

using pyrn::testing::IpccClient;
using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;

class HostGatewayTest : public HostIpccTest {
protected:
    void SetUp() override
    {
        HostIpccTest::SetUp();
        std::snprintf(script_->stack_name, sizeof script_->stack_name, "%s", "SIP");
        start_module(1);
        f_ = create();
        ASSERT_NE(f_, nullptr);
        app_.reset(new IpccClient(uint8_t(hm_->GetModule())));
        ASSERT_TRUE(app_->ok());
    }
    void TearDown() override
    {
        if (f_ != nullptr) {
            EXPECT_TRUE(CHostFacility::Destroy(f_));
        }
        std::snprintf(script_->stack_name, sizeof script_->stack_name, "%s", "fakestack");
        app_.reset();
        others_.clear();
        HostIpccTest::TearDown();
    }
    static std::vector<IpccClient::Tag> asking(uint32_t ref, uint32_t type)
    {
        return {{IP_CC_USER_REF_TAG, ref}, {IP_CC_HOST_STATUS_NOTIFY_TYPE_TAG, type}};
    }
    IpccClient *another()
    {
        others_.emplace_back(new IpccClient(uint8_t(hm_->GetModule())));
        return others_.back().get();
    }
    bool gateway_event(int32_t event, uintptr_t ref)
    {
        CIPI_evt *e = new CIPI_evt;
        std::memset(e, 0, sizeof *e);
        e->event = event;
        e->call_reference = reinterpret_cast<void *>(ref);
        const uint32_t words[8] = {1, 200, 2, 0, 1, 503, 0, 0};
        std::memcpy(&e->u, words, sizeof words);
        const bool ok = push_(e) == 0;
        delete e;
        return ok;
    }
    static Pairs notify_tags()
    {
        return {{54, 1}, {55, 1}, {56, 200}, {55, 2}, {56, 0}, {55, 1}, {56, 503}, {55, 0}, {56, 0}};
    }

    CHostIPCC *f_ = nullptr;
    std::unique_ptr<IpccClient> app_;
    std::vector<std::unique_ptr<IpccClient>> others_;
};

TEST_F(HostGatewayTest, ANotificationStartQueriesAndAnswersThenTheStatusFollows)
{
    script_->command_result = 0;
    ASSERT_TRUE(app_->Start(IP_CC_HOST_STATUS_NOTIFY_REQUEST, asking(0x44, 1)));
    IpccClient::Event e;
    ASSERT_TRUE(app_->Read(&e));
    EXPECT_EQ(e.specifier, uint32_t(IP_CC_HOST_STATUS_NOTIFY_STARTED_EVENT));
    EXPECT_EQ(e.values, (Pairs{{IP_CC_ERROR_CODE_TAG, 0}}));
    std::vector<int32_t> codes = sent_codes();
    ASSERT_FALSE(codes.empty());
    EXPECT_EQ(codes.back(), int32_t(Command_CIPI_QueryGatewayStatus));
    // the status event answers it; the record stays for the notifications
    ASSERT_TRUE(gateway_event(Event_CIPI_GatewayStatus, 0x44));
    ASSERT_TRUE(app_->Read(&e));
    EXPECT_EQ(e.specifier, uint32_t(IP_CC_HOST_STATUS_NOTIFY_EVENT));
    EXPECT_EQ(e.values, notify_tags());
    ASSERT_TRUE(gateway_event(Event_CIPI_GatewayStatus, 0x44));
    EXPECT_FALSE(app_->Read(&e, 300)) << "answered once";
    ASSERT_TRUE(gateway_event(Event_CIPI_GatewayStatusChange, 0));
    ASSERT_TRUE(app_->Read(&e));
    EXPECT_EQ(e.specifier, uint32_t(IP_CC_HOST_STATUS_CHANGE_NOTIFY_EVENT));
    EXPECT_EQ(e.values, notify_tags());
    // FINISH ends the notifications
    ASSERT_TRUE(app_->Finish(IP_CC_HOST_STATUS_NOTIFY_REQUEST, asking(0x44, 0)));
    ASSERT_TRUE(app_->Read(&e));
    EXPECT_EQ(e.specifier, uint32_t(IP_CC_HOST_STATUS_NOTIFY_FINISHED_EVENT));
    EXPECT_EQ(e.values, (Pairs{{IP_CC_ERROR_CODE_TAG, 0}}));
    ASSERT_TRUE(gateway_event(Event_CIPI_GatewayStatusChange, 0));
    EXPECT_FALSE(app_->Read(&e, 300));
}

TEST_F(HostGatewayTest, AFailedQueryIsAnsweredWithItsErrorAndKeepsNoRecord)
{
    script_->command_result = 12;
    ASSERT_TRUE(app_->Start(IP_CC_HOST_STATUS_NOTIFY_REQUEST, asking(0x45, 1)));
    IpccClient::Event e;
    ASSERT_TRUE(app_->Read(&e));
    EXPECT_EQ(e.values, (Pairs{{IP_CC_ERROR_CODE_TAG, 12}}));
    script_->command_result = 0;
    ASSERT_TRUE(gateway_event(Event_CIPI_GatewayStatusChange, 0));
    EXPECT_FALSE(app_->Read(&e, 300)) << "nobody is notified";
}

TEST_F(HostGatewayTest, StartsOnlyForTheNotificationAndOnlyOnSip)
{
    IpccClient::Event e;
    ASSERT_TRUE(app_->Start(22, asking(0x46, 1)));
    EXPECT_TRUE(traced("ProcessStartCmd: hm=0x81, Invalid Command (cmd=22) Specified"));
    EXPECT_FALSE(app_->Read(&e, 300));
    std::snprintf(script_->stack_name, sizeof script_->stack_name, "%s", "H323");
    EXPECT_TRUE(CHostFacility::Destroy(f_));
    f_ = create();
    ASSERT_NE(f_, nullptr);
    ASSERT_TRUE(app_->Start(IP_CC_HOST_STATUS_NOTIFY_REQUEST, asking(0x46, 1)));
    ASSERT_TRUE(app_->Read(&e));
    EXPECT_EQ(e.specifier, uint32_t(IP_CC_ERROR_EVENT));
    EXPECT_EQ(e.value(IP_CC_COMMAND_CODE_TAG), 21u);
    EXPECT_EQ(e.value(IP_CC_ERROR_CODE_TAG), 5u);
    ASSERT_TRUE(app_->Request(IP_CC_HOST_STATUS_REQUEST, asking(0x46, 1)));
    ASSERT_TRUE(app_->Read(&e));
    EXPECT_EQ(e.specifier, uint32_t(IP_CC_ERROR_EVENT));
    EXPECT_EQ(e.value(IP_CC_COMMAND_CODE_TAG), 20u);
    EXPECT_EQ(e.value(IP_CC_ERROR_CODE_TAG), 5u);
}

// A one-shot query without a gateway query keeps its record until a status
// event of its reference answers it; an application whose USER_REF is 0
// keeps none, so nothing meant for another can reach it.
TEST_F(HostGatewayTest, QueriesWaitForTheirOwnAnswerAndAZeroReferenceKeepsNoRecord)
{
    const size_t before = sent_codes().size();
    ASSERT_TRUE(app_->Request(IP_CC_HOST_STATUS_REQUEST, asking(0x47, 0)));
    ASSERT_TRUE(traced("ProcessHostStatusRequest: hm=0x81, cmd=IP_CC_HOST_STATUS_REQUEST (20), NotifyType=0"));
    EXPECT_EQ(sent_codes().size(), before) << "no query with notify type 0";
    IpccClient::Event e;
    ASSERT_TRUE(gateway_event(Event_CIPI_GatewayStatus, 0x48));
    EXPECT_FALSE(app_->Read(&e, 300)) << "another reference";
    ASSERT_TRUE(gateway_event(Event_CIPI_GatewayStatus, 0x47));
    ASSERT_TRUE(app_->Read(&e));
    EXPECT_EQ(e.specifier, uint32_t(IP_CC_HOST_STATUS_NOTIFY_EVENT));
    // USER_REF 0: answered, but no record
    ASSERT_TRUE(app_->Start(IP_CC_HOST_STATUS_NOTIFY_REQUEST, asking(0, 0)));
    ASSERT_TRUE(app_->Read(&e));
    EXPECT_EQ(e.specifier, uint32_t(IP_CC_HOST_STATUS_NOTIFY_STARTED_EVENT));
    ASSERT_TRUE(app_->Request(IP_CC_HOST_STATUS_REQUEST, asking(0, 0)));
    ASSERT_TRUE(gateway_event(Event_CIPI_GatewayStatus, 0));
    ASSERT_TRUE(gateway_event(Event_CIPI_GatewayStatusChange, 0));
    EXPECT_FALSE(app_->Read(&e, 300));
    // a second start of the same reference replaces the first: one notice
    ASSERT_TRUE(app_->Start(IP_CC_HOST_STATUS_NOTIFY_REQUEST, asking(0x49, 0)));
    ASSERT_TRUE(app_->Read(&e));
    ASSERT_TRUE(app_->Start(IP_CC_HOST_STATUS_NOTIFY_REQUEST, asking(0x49, 0)));
    ASSERT_TRUE(app_->Read(&e));
    ASSERT_TRUE(gateway_event(Event_CIPI_GatewayStatusChange, 0));
    ASSERT_TRUE(app_->Read(&e));
    EXPECT_EQ(e.specifier, uint32_t(IP_CC_HOST_STATUS_CHANGE_NOTIFY_EVENT));
    EXPECT_FALSE(app_->Read(&e, 300)) << "one record of the reference";
}

// Three notified applications, the second gone: the first and third get the
// change notice, the second leaves the list.
TEST_F(HostGatewayTest, AChangeReachesEveryNotifiedApplicationThatCanBeReached)
{
    IpccClient *apps[3] = {app_.get(), another(), another()};
    IpccClient::Event e;
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(apps[i]->ok());
        ASSERT_TRUE(apps[i]->Start(IP_CC_HOST_STATUS_NOTIFY_REQUEST, asking(0x50 + i, 0)));
        ASSERT_TRUE(apps[i]->Read(&e)) << i;
    }
    apps[1]->Close();
    ASSERT_TRUE(gateway_event(Event_CIPI_GatewayStatusChange, 0));
    ASSERT_TRUE(apps[0]->Read(&e));
    EXPECT_EQ(e.specifier, uint32_t(IP_CC_HOST_STATUS_CHANGE_NOTIFY_EVENT));
    ASSERT_TRUE(apps[2]->Read(&e));
    EXPECT_EQ(e.specifier, uint32_t(IP_CC_HOST_STATUS_CHANGE_NOTIFY_EVENT));
    ASSERT_TRUE(traced("Number of Apps to Notify: 3"));
    ASSERT_TRUE(gateway_event(Event_CIPI_GatewayStatusChange, 0));
    ASSERT_TRUE(traced("Number of Apps to Notify: 2")) << "the unreachable one left the list";
}

}  // namespace
