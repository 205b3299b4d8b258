// The IP call-control facility on the in-process driver with the fake SIP
// library: its start (library path, trace level, configuration questions
// of host modules 1 and 2, routing rules), RECONFIGURE's answer, ERROR
// events, the secure settings handed to the library, and requests, switch
// replies and library events whose references name no call record.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "board_peer.h"
#include "cipi_module.h"
#include "ecc_packet.h"
#include "ecc_trace.h"
#include "fake_cipi.h"
#include "host_ipcc.h"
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

}  // namespace
