// The E1 and T1 ISDN ports against the network played over the board's
// signalling message interface: outgoing calls en bloc and in overlap, the
// numbering rules of the call request, incoming calls refused or collecting
// DID digits, clearing in both directions, the data link and B-channel
// restart, the transfer-variant rules and the stack's start-up block.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include <ace/Init_ACE.h>

#include "ecc_isdn.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "qeltlog.h"
#include "sim_isdn_network.h"

namespace {

class ClientShutdown : public ::testing::Environment {
public:
    void TearDown() override
    {
        CEccTimer::CloseSingleton();
        if (QeltLogInitialized())
            ACE::fini();
    }
};
const ::testing::Environment *const kClientShutdown = ::testing::AddGlobalTestEnvironment(new ClientShutdown);

constexpr QZxPortConfig kT1 = 3, kE1 = 5;

struct PortDeleter {
    void operator()(CECC_Q931 *p) const { delete p; }
};

// An E1 port as a European network has it: overlap sending with at most
// 20 digits first, numbering plan 1 and type 2, the application's
// presentation and screening.
QZxPortInfo e1_config()
{
    QZxPortInfo c;
    std::memset(&c, 0, sizeof(c));
    c.port_config = kE1;
    c.fractional_channel_count = -1;
    QZxE1IsdnPort &e = c.u.e1_isdn;
    e.protocol = ECC_ISDN_PROTOCOL_EURO;
    e.max_overlapped_digits = 20;
    e.numbering_plan = 1;
    e.numbering_type = 2;
    e.presentation = 255;
    e.screening = 255;
    e.call_type = 1;
    e.max_did_digits = 4;
    e.did_timeout = 5;
    std::memcpy(e.default_caller_id, "5551000", 7);
    return c;
}

QZxPortInfo t1_config()
{
    QZxPortInfo c;
    std::memset(&c, 0, sizeof(c));
    c.port_config = kT1;
    c.fractional_channel_count = -1;
    QZxT1IsdnPort &t = c.u.t1_isdn;
    t.protocol = 7;
    t.numbering_plan = 1;
    t.numbering_type = 2;
    t.presentation = 255;
    t.screening = 255;
    t.call_type = 1;
    return c;
}

class IsdnTest : public ::testing::Test {
protected:
    std::unique_ptr<CECC_Q931, PortDeleter> port;
    std::unique_ptr<SimIsdnNetwork> net;
    std::string dir;

    void SetUp() override
    {
        ::setenv("QELT_TRACE_CONF", "/nonexistent/qeltcctrace.conf", 1);
        char tmpl[] = "/tmp/ecc_isdn_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (int f = 0; f < 7; ++f)
            EccSetTraceLevel(f, ECC_TRACE_NONE, 0);
    }
    void TearDown() override
    {
        net.reset();
        port.reset();
        EccSetLogFile(nullptr, false);
        for (int f = 0; f < 7; ++f)
            EccSetTraceLevel(f, ECC_TRACE_NONE, 0);
        (void)std::system(("rm -rf '" + dir + "'").c_str());
    }

    // A port of the factory's row for the configuration, on a line of the
    // country, layer 1 up; with `link_up` its protocol enabled and the data
    // link up, and what that sent forgotten.
    void make(const QZxPortInfo &cfg, uint32_t country = 0x44, QZxLineEncoding law = 0, bool link_up = true)
    {
        net.reset();
        port.reset();
        CECC_DChannel *d = NewDChannel(cfg.port_config, cfg.port_config == kE1 ? 0x200 : 0x100);
        ASSERT_NE(d, nullptr);
        port.reset(static_cast<CECC_Q931 *>(d));
        port->SetCountryForTest(country);
        ASSERT_TRUE(port->VSMIInitialise(nullptr, &cfg, law, 0x12, 2, 30, nullptr, nullptr, false));
        net = std::make_unique<SimIsdnNetwork>(port.get());
        port->Layer1(true);
        if (link_up) {
            port->EnableProtocol();
            net->Pump();
            net->sent.clear();
        }
    }
    void trace_on(int level = ECC_TRACE_BASIC)
    {
        EccSetLogFile((dir + "/t.txt").c_str(), false);
        for (int f : {ECC_TRACE_L3L4, ECC_TRACE_L4L3, ECC_TRACE_INTERNAL})
            EccSetTraceLevel(f, level, ECC_OUT_FILE);
    }
    std::string traced()
    {
        std::ifstream f(dir + "/t.txt", std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    struct Placed {
        bool ok;
        int32_t cref;
        int err;
    };
    Placed call(const char *called, const char *calling = "", uint8_t presentation = 0, uint8_t screening = 0,
                uint8_t ovr_calling_plan = 0, bool en_bloc = true, int bchannel = 0)
    {
        Placed p{false, 0, -1};
        p.ok = port->MakeCall(&p.cref, bchannel, called, calling, presentation, screening, en_bloc, false, 0, 0, 0,
                              nullptr, &p.err, nullptr, ovr_calling_plan, 0, 0, 0, 1);
        return p;
    }
    // Incoming calls are taken on the B-channel (ring detection on).
    void accept_incoming(int bchannel) { port->GetBChannelRecord(bchannel)->SetReject(false); }
    static std::string digits(const L4_to_L3_struct &m, bool info)
    {
        if (info)
            return std::string(m.info.digits, m.info.digit_count);
        return std::string(m.call.called, m.call.called_count);
    }
};

// ---- The factory rows and the B-channel numbering ------------------------------------

TEST_F(IsdnTest, FactoryRowsMakeTheIsdnClassesWithTheirChannelCounts)
{
    make(e1_config());
    EXPECT_NE(dynamic_cast<CECC_E1_ISDN *>(port.get()), nullptr);
    EXPECT_EQ(port->GetBChannelCount(), 30);
    EXPECT_EQ(port->GetInterfaceId(), 2) << "2 x (port - 1)";
    make(t1_config());
    EXPECT_NE(dynamic_cast<CECC_T1_ISDN *>(port.get()), nullptr);
    EXPECT_EQ(port->GetBChannelCount(), 23);
    EXPECT_EQ(NewDChannel(kE1, 0x100), nullptr) << "the E1 ISDN capability bit is missing";
    EXPECT_EQ(NewDChannel(kT1, 0x200), nullptr) << "the T1 ISDN capability bit is missing";
}

TEST_F(IsdnTest, BoardAndLogicalChannelNumbering)
{
    struct Row {
        QZxPortConfig kind;
        int board, logical;  // board -> logical
    };
    const Row to_logical[] = {
        {kE1, 0, -1}, {kE1, 1, 0}, {kE1, 15, 14}, {kE1, 16, -1}, {kE1, 17, 15}, {kE1, 31, 29}, {kE1, 32, -1},
        {kT1, 0, -1}, {kT1, 1, 0},  {kT1, 23, 22}, {kT1, 24, -1},
    };
    const Row to_board[] = {
        {kE1, 1, 0}, {kE1, 15, 14}, {kE1, 17, 15}, {kE1, 31, 29}, {kE1, 255, 30}, {kE1, 255, -1},
        {kT1, 1, 0}, {kT1, 23, 22}, {kT1, 24, 23}, {kT1, 255, 24},
    };
    for (const Row &r : to_logical) {
        make(r.kind == kE1 ? e1_config() : t1_config());
        EXPECT_EQ(port->GetLogicalBChannel(r.board), r.logical) << r.kind << " board " << r.board;
    }
    for (const Row &r : to_board) {
        make(r.kind == kE1 ? e1_config() : t1_config());
        EXPECT_EQ(port->GetVSMIBChannel(r.logical), r.board) << r.kind << " logical " << r.logical;
    }
}

TEST_F(IsdnTest, TransferVariantRules)
{
    struct Row {
        QZxPortConfig kind;
        TransferVariant configured;
        uint32_t country;
        int64_t switch_type;
        TransferVariant expected;
    };
    const Row rows[] = {
        {kE1, 0, 0x810, 0, 0}, {kE1, 1, 0x810, 0, 4}, {kE1, 7, 0x44, 0, 1}, {kE1, 2, 0x1, 0, 1},
        {kT1, 0, 0x810, 0, 0}, {kT1, 3, 0x810, 0, 4}, {kT1, 6, 0x1, 2, 6},  {kT1, 7, 0x1, 0, 7},
        {kT1, 1, 0x1, 2, 7},   {kT1, 1, 0x1, 3, 7},   {kT1, 1, 0x1, 5, 6},  {kT1, 2, 0x1, 0, 6},
    };
    for (const Row &r : rows) {
        QZxPortInfo c = r.kind == kE1 ? e1_config() : t1_config();
        if (r.kind == kE1)
            c.u.e1_isdn.transfer_variant = r.configured;
        else {
            c.u.t1_isdn.transfer_variant = r.configured;
            c.u.t1_isdn.switch_type = r.switch_type;
        }
        make(c, r.country);
        EXPECT_EQ(port->GetTransferVariant(), r.expected)
            << r.kind << " variant " << r.configured << " country " << r.country << " switch " << r.switch_type;
    }
}

// ---- Outgoing calls --------------------------------------------------------------------

TEST_F(IsdnTest, OutboundCallConnectsOnTheNetworksAnswer)
{
    make(e1_config());
    const Placed p = call("0123", "", 0, 0, 0, true, 15);
    ASSERT_TRUE(p.ok) << p.err;
    EXPECT_EQ(p.err, 0);
    auto req = net->Sent(L4L3mCALL_REQUEST);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].hdr.l4_ref, p.cref);
    EXPECT_EQ(req[0].hdr.interface_id, 2);
    EXPECT_EQ(req[0].call.bchannel, 17) << "logical 15 is timeslot 17";
    EXPECT_EQ(req[0].call.ff15, 0xFF);
    EXPECT_EQ(req[0].call.bearer, 0x20000u) << "speech on an A-law line";
    EXPECT_EQ(digits(req[0], false), "0123");
    EXPECT_EQ(std::string(req[0].call.calling, req[0].call.calling_count), "5551000") << "the port's default";
    EXPECT_EQ(port->GetCallState(p.cref), VSMI_DIAL_DONE);
    net->Pump();
    EXPECT_EQ(port->GetVSMICref(p.cref), net->last_l3_ref) << "learnt from CALL PROCEEDING";
    EXPECT_EQ(port->GetCallState(p.cref), VSMI_ACTIVE);

    // The far end clears: our clear request answers it, the release ends
    // the call with the far end's cause.
    net->FarEndClear(net->last_l3_ref, 16);
    net->Pump();
    ASSERT_EQ(net->Sent(L4L3mCLEAR_REQUEST).size(), 1u);
    EXPECT_EQ(net->Sent(L4L3mCLEAR_REQUEST)[0].clear.cause, 0) << "a reply to the network's clearing has no cause";
    EXPECT_FALSE(port->GetCallRecord(p.cref)->in_use) << "the record is free again";
    EXPECT_EQ(port->GetBChannelRecord(15)->idle_cause, 16u);
    EXPECT_EQ(port->GetBChannelState(15), VSMI_IDLE);
}

TEST_F(IsdnTest, BusyWhileAlertingReportsTheCause)
{
    make(e1_config());
    net->answer = SimIsdnNetwork::Answer::Alerting;
    net->connect = false;
    const Placed p = call("0123");
    ASSERT_TRUE(p.ok);
    net->Pump();
    EXPECT_EQ(port->GetCallState(p.cref), VSMI_OUTGOING_ALERTING);
    net->FarEndClear(net->last_l3_ref, 17);
    net->Pump();
    EXPECT_FALSE(port->GetCallRecord(p.cref)->in_use);
    EXPECT_EQ(port->GetBChannelRecord(0)->idle_cause, 17u);
}

TEST_F(IsdnTest, OnlyDialableCharactersAreSentInOrder)
{
    make(e1_config());
    ASSERT_TRUE(call("(0) 12-34 5#*x aD,9").ok);
    auto req = net->Sent(L4L3mCALL_REQUEST);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(digits(req[0], false), "012345#*aD9");
}

TEST_F(IsdnTest, OverlapSendingSplitsTheNumberByTheFirstMessageMaximum)
{
    struct Row {
        const char *name;
        int64_t protocol;
        uint8_t max;
        std::string number;
        bool ok;
        std::string first;
        std::vector<std::string> infos;  // each INFO's digits; the last has sending complete
    };
    const std::string d25 = "1234567890123456789012345";
    const Row rows[] = {
        {"25 digits, no overlap", 0, 20, d25, false, "", {}},
        {"24 digits, no overlap", 0, 20, d25.substr(0, 24), true, d25.substr(0, 24), {}},
        {"25 digits, overlap 20", ECC_ISDN_PROTOCOL_EURO, 20, d25, true, d25.substr(0, 20), {"12345"}},
        {"7 digits, overlap 2", ECC_ISDN_PROTOCOL_EURO, 2, "1234567", true, "12", {"34", "56", "7"}},
        {"en bloc within the maximum", ECC_ISDN_PROTOCOL_EURO, 20, "1234", true, "1234", {}},
        // A maximum of 0 sends the whole number in the one INFO, and one
        // above the request's 24 digits of room is cut to them.
        {"overlap 0", ECC_ISDN_PROTOCOL_EURO, 0, "1234", true, "", {"1234"}},
        {"25 digits, overlap 30", ECC_ISDN_PROTOCOL_EURO, 30, d25, true, d25.substr(0, 24), {"5"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        QZxPortInfo c = e1_config();
        c.u.e1_isdn.protocol = r.protocol;
        c.u.e1_isdn.max_overlapped_digits = r.max;
        c.u.e1_isdn.send_dialcomplete = 1;
        make(c);
        net->answer = SimIsdnNetwork::Answer::SetupAck;
        const int free_before = port->CountFree();
        const Placed p = call(r.number.c_str());
        EXPECT_EQ(p.ok, r.ok);
        if (!r.ok) {
            EXPECT_EQ(p.err, 2);
            EXPECT_TRUE(net->sent.empty());
            EXPECT_EQ(port->CountFree(), free_before) << "no record is kept";
            continue;
        }
        auto req = net->Sent(L4L3mCALL_REQUEST);
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(digits(req[0], false), r.first);
        // Sending Complete only on a call sent en bloc.
        const bool en_bloc = r.infos.empty();
        EXPECT_EQ(req[0].call.ie_count, en_bloc ? 1 : 0);
        EXPECT_EQ(req[0].call.ie_data[0], en_bloc ? 0xA1 : 0);
        net->Pump();
        auto infos = net->Sent(L4L3mINFO_REQUEST);
        ASSERT_EQ(infos.size(), r.infos.size());
        for (size_t i = 0; i < infos.size(); ++i) {
            EXPECT_EQ(digits(infos[i], true), r.infos[i]) << i;
            EXPECT_EQ(infos[i].info.sending_complete, i + 1 == infos.size() ? 1 : 0) << i;
            EXPECT_EQ(infos[i].hdr.l3_ref, net->last_l3_ref);
        }
        EXPECT_EQ(port->GetCallState(p.cref), VSMI_ACTIVE);
    }
}

TEST_F(IsdnTest, CallingNumberOfTwentyFiveCharactersIsRefused)
{
    make(e1_config());
    const std::string n24(24, '7');
    Placed p = call("123", (n24 + "7").c_str());
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.err, 2);
    EXPECT_TRUE(net->sent.empty());
    p = call("123", n24.c_str());
    ASSERT_TRUE(p.ok);
    auto req = net->Sent(L4L3mCALL_REQUEST);
    EXPECT_EQ(std::string(req[0].call.calling, req[0].call.calling_count), n24);
}

TEST_F(IsdnTest, RefusalsBeforeTheRequest)
{
    make(e1_config());
    port->Layer1(false);
    Placed p = call("123");
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.err, 1) << "layer 1 down";
    port->Layer1(true);
    net->fail_sends = true;
    const int free_before = port->CountFree();
    p = call("123");
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.err, 3) << "the send failed";
    EXPECT_EQ(port->CountFree(), free_before);
}

TEST_F(IsdnTest, PresentationScreeningAndNumberingOverrides)
{
    struct Row {
        int32_t port_presentation;
        uint8_t app_presentation;
        uint8_t override_plan;
        uint8_t presentation, calling_plan;
    };
    const Row rows[] = {
        {255, 1, 0, 1, 1},     // the application's presentation
        {0, 1, 0, 0, 1},       // the port's replaces it
        {255, 0, 0x89, 0, 9},  // an override with bit 7
        {255, 0, 0x09, 0, 1},  // bit 7 clear: the port's plan
        {255, 0xF3, 0, 3, 1},  // cut to four bits
    };
    for (const Row &r : rows) {
        QZxPortInfo c = e1_config();
        c.u.e1_isdn.presentation = r.port_presentation;
        make(c);
        ASSERT_TRUE(call("123", "", r.app_presentation, 0, r.override_plan).ok);
        const L4_to_L3_struct m = net->Sent(L4L3mCALL_REQUEST).at(0);
        EXPECT_EQ(m.call.calling_presentation, r.presentation) << r.port_presentation << "/" << int(r.app_presentation);
        EXPECT_EQ(m.call.calling_plan, r.calling_plan) << int(r.override_plan);
        EXPECT_EQ(m.call.called_plan, 1);
        EXPECT_EQ(m.call.calling_type, 2);
    }
}

TEST_F(IsdnTest, BearerByLawAndCallType)
{
    struct Row {
        QZxLineEncoding law;
        int32_t port_type;
        uint32_t bearer;
    };
    const Row rows[] = {{0, 1, 0x20000}, {0, 2, 0x40000}, {1, 1, 1}, {1, 2, 2}, {1, 99, 2}, {0, 100, 0x20000}};
    for (const Row &r : rows) {
        QZxPortInfo c = e1_config();
        c.u.e1_isdn.call_type = r.port_type;
        make(c, 0x44, r.law);
        ASSERT_TRUE(call("1").ok);
        EXPECT_EQ(net->Sent(L4L3mCALL_REQUEST).at(0).call.bearer, r.bearer) << r.law << " " << r.port_type;
    }
}

TEST_F(IsdnTest, ProgressDescriptionsThatAskForCallProgress)
{
    for (uint8_t description : {0, 1, 2, 8}) {
        make(e1_config());
        net->answer = SimIsdnNetwork::Answer::Alerting;
        net->connect = false;
        net->progress = description;
        const Placed p = call("123");
        ASSERT_TRUE(p.ok);
        net->Pump();
        EXPECT_EQ(port->NeedsCallProgressAnalysis(0), description == 1 || description == 8 ? 1 : 0)
            << int(description);
    }
}

// Release-link transfer (T1, variant 7): the network's call identity of
// ALERTING is kept; on other variants it is not.
TEST_F(IsdnTest, AlertingCarriesTheCallIdentityOnReleaseLinkTransfer)
{
    for (TransferVariant v : {7, 6}) {
        QZxPortInfo c = t1_config();
        c.u.t1_isdn.transfer_variant = v;
        make(c);
        net->answer = SimIsdnNetwork::Answer::None;
        const Placed p = call("123");
        ASSERT_TRUE(p.ok);
        L3_to_L4_struct a = SimIsdnNetwork::Message(L3L4mALERTING, 1, static_cast<uint16_t>(p.cref), 0x222);
        a.clearing.call_id.bytes[0] = 3;
        std::memcpy(&a.clearing.call_id.bytes[1], "\x07\x08\x09", 3);
        net->Post(a);
        net->Pump();
        EXPECT_EQ(port->GetCallState(p.cref), VSMI_OUTGOING_ALERTING);
        EXPECT_EQ(port->GetVSMICref(p.cref), 0x222);
        QISDN_CALL_ID id{};
        (void)port->GetCallIdStr(p.cref, &id);
        EXPECT_EQ(id.bytes[0], v == 7 ? 3 : 0) << v;
        EXPECT_EQ(id.bytes[1], v == 7 ? 7 : 0) << v;
    }
}

TEST_F(IsdnTest, StackErrorsDuringSetUp)
{
    struct Row {
        uint8_t code;
        bool board_ref;  // the network had answered the call request
        bool ends;       // the call ends at once with cause 44
        size_t clears;   // clear requests sent
        uint32_t cause;  // kept for the clearing
    };
    const Row rows[] = {
        {20, false, true, 0, 44},  // B-channel in use before the stack named the call
        {20, true, false, 0, 44},  // kept for the release
        {102, true, false, 0, 44}, // glare
        {6, true, false, 1, 0},    // call reference error: cleared
        {99, true, false, 0, 0},   // unknown: nothing
    };
    for (const Row &r : rows) {
        make(e1_config());
        net->answer = r.board_ref ? SimIsdnNetwork::Answer::Alerting : SimIsdnNetwork::Answer::None;
        net->connect = false;
        const Placed p = call("123");
        ASSERT_TRUE(p.ok);
        net->Pump();
        net->sent.clear();
        net->Error(static_cast<uint16_t>(p.cref), r.board_ref ? net->last_l3_ref : 0, r.code);
        net->Pump(1);
        EXPECT_EQ(!port->GetCallRecord(p.cref)->in_use, r.ends) << int(r.code);
        EXPECT_EQ(net->Sent(L4L3mCLEAR_REQUEST).size(), r.clears) << int(r.code);
        EXPECT_EQ(port->GetBChannelRecord(0)->idle_cause, r.cause) << int(r.code);
    }
}

// ---- Incoming calls -------------------------------------------------------------------

TEST_F(IsdnTest, IncomingCallsRefusedWithACause)
{
    struct Row {
        const char *name;
        uint32_t bearer;
        uint8_t board_bchannel;
        bool fill_records;
        uint8_t cause;
    };
    const Row rows[] = {
        {"64 kbit/s data", 8, 1, false, 88},
        {"the D channel's timeslot", 1, 16, false, 6},
        {"no free call record", 1, 1, true, 34},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        make(e1_config());
        accept_incoming(0);
        if (r.fill_records)
            while (port->GetNewCall() != 0) {
            }
        const int free_before = port->CountFree();
        const uint16_t l3 = net->Incoming(r.board_bchannel, "1234", "5550001", true, r.bearer);
        net->Pump(1);
        auto clears = net->Sent(L4L3mCLEAR_REQUEST);
        ASSERT_EQ(clears.size(), 1u);
        EXPECT_EQ(clears[0].hdr.l3_ref, l3);
        EXPECT_EQ(clears[0].clear.byte8, 0);
        EXPECT_EQ(clears[0].clear.cause, r.cause);
        EXPECT_EQ(port->CountFree(), free_before) << "no record is taken";
        EXPECT_EQ(port->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL), 0);
        EXPECT_TRUE(net->Sent(L4L3mALERTING_REQUEST).empty());
    }
}

TEST_F(IsdnTest, IncomingCallCompleteIsAlertedAndAnswered)
{
    QZxPortInfo c = e1_config();
    c.u.e1_isdn.wait_for_conn_ack = 1;
    make(c);
    accept_incoming(4);
    net->conn_ack = true;
    const uint16_t l3 = net->Incoming(5, "1234", "5550001", true);
    net->Pump();
    const int32_t cref = port->GetOurCref(l3, ECC_ACTIVE_CALL);
    ASSERT_NE(cref, 0);
    EXPECT_EQ(port->GetCallState(cref), VSMI_INCOMING_ALERTING);
    EXPECT_STREQ(port->GetCallInfo(cref)->called, "1234");
    EXPECT_STREQ(port->GetCallInfo(cref)->calling, "5550001");
    EXPECT_TRUE(net->Sent(L4L3mCALL_PROCEEDING_REQUEST).empty()) << "sending complete: no proceeding";
    auto alert = net->Sent(L4L3mALERTING_REQUEST);
    ASSERT_EQ(alert.size(), 1u);
    EXPECT_EQ(alert[0].hdr.l3_ref, l3);
    EXPECT_EQ(alert[0].at48.bchannel, 5);
    EXPECT_EQ(alert[0].at48.ff49, 0xFF);

    int err = -1;
    ASSERT_TRUE(port->AnswerCall(cref, 4, 0, &err, nullptr, nullptr));
    EXPECT_EQ(port->GetCallState(cref), VSMI_INCOMING_ALERTING) << "waiting for the connect acknowledge";
    ASSERT_EQ(net->Sent(L4L3mCONNECT_REQUEST).size(), 1u);
    EXPECT_EQ(net->Sent(L4L3mCONNECT_REQUEST)[0].at48.bchannel, 5);
    net->Pump();
    EXPECT_EQ(port->GetCallState(cref), VSMI_ACTIVE);

    // We clear: one clear request with our cause, the release ends it.
    ASSERT_TRUE(port->DropCall(cref, 16, &err));
    net->Pump();
    ASSERT_EQ(net->Sent(L4L3mCLEAR_REQUEST).size(), 1u);
    EXPECT_EQ(net->Sent(L4L3mCLEAR_REQUEST)[0].clear.cause, 16);
    EXPECT_FALSE(port->GetCallRecord(cref)->in_use);
    EXPECT_EQ(port->GetBChannelRecord(4)->idle_cause, 16u);
}

TEST_F(IsdnTest, OverlapReceivingStartsTheDidTimerUnlessTheBoardTimesIt)
{
    for (bool reject : {false, true}) {
        SCOPED_TRACE(reject ? "reject incomplete" : "host timer");
        QZxPortInfo c = e1_config();
        c.u.e1_isdn.reject_incomplete_did = reject ? 1 : 0;
        make(c);
        accept_incoming(0);
        trace_on(ECC_TRACE_VERBOSE);
        const uint16_t l3 = net->Incoming(1, "123", "5550001", false);
        net->Pump();
        const int32_t cref = port->GetOurCref(l3, ECC_ACTIVE_CALL);
        ASSERT_NE(cref, 0);
        EXPECT_EQ(port->GetCallState(cref), VSMI_INCOMING_STARTED);
        EXPECT_EQ(port->GetTimerID(cref) != 0, !reject);
        EXPECT_EQ(traced().find("Schedule Timer (5000)") != std::string::npos, !reject) << traced();
        EXPECT_TRUE(net->Sent(L4L3mALERTING_REQUEST).empty());
        // The fourth digit completes the number: proceeding, then alerting.
        net->Info(l3, "4", false);
        net->Pump();
        EXPECT_EQ(port->GetCallState(cref), VSMI_INCOMING_ALERTING);
        EXPECT_EQ(port->GetTimerID(cref), 0u);
        EXPECT_STREQ(port->GetCallInfo(cref)->called, "1234");
        EXPECT_EQ(net->Sent(L4L3mCALL_PROCEEDING_REQUEST).size(), 1u);
        EXPECT_EQ(net->Sent(L4L3mALERTING_REQUEST).size(), 1u);
        int err = 0;
        (void)port->DropCall(cref, 16, &err);
        EccSetLogFile(nullptr, false);
        (void)::unlink((dir + "/t.txt").c_str());
    }
}

TEST_F(IsdnTest, DidTimerExpiryPresentsTheDigitsCollected)
{
    make(e1_config());
    accept_incoming(0);
    const uint16_t l3 = net->Incoming(1, "12", "5550001", false);
    net->Pump();
    const int32_t cref = port->GetOurCref(l3, ECC_ACTIVE_CALL);
    ASSERT_EQ(port->GetCallState(cref), VSMI_INCOMING_STARTED);
    port->ProcessTimerEvt(cref, port->GetTimerID(cref));  // the timer's packet on the event thread
    EXPECT_EQ(port->GetCallState(cref), VSMI_INCOMING_ALERTING);
    EXPECT_STREQ(port->GetCallInfo(cref)->called, "12");
    auto proc = net->Sent(L4L3mCALL_PROCEEDING_REQUEST);
    ASSERT_EQ(proc.size(), 1u);
    EXPECT_EQ(proc[0].hdr.l3_ref, l3);
    EXPECT_EQ(proc[0].at16.bchannel, 1);
    EXPECT_EQ(proc[0].at16.ff17, 0xFF);
    EXPECT_EQ(net->Sent(L4L3mALERTING_REQUEST).size(), 1u);
}

TEST_F(IsdnTest, InfoOutsideDigitCollectionIsIgnored)
{
    make(e1_config());
    accept_incoming(0);
    const uint16_t l3 = net->Incoming(1, "1234", "5550001", true);
    net->Pump();
    const int32_t cref = port->GetOurCref(l3, ECC_ACTIVE_CALL);
    ASSERT_EQ(port->GetCallState(cref), VSMI_INCOMING_ALERTING);
    const size_t sent = net->sent.size();
    net->Info(l3, "99", true);
    net->Pump();
    EXPECT_STREQ(port->GetCallInfo(cref)->called, "1234");
    EXPECT_EQ(port->GetCallState(cref), VSMI_INCOMING_ALERTING);
    EXPECT_EQ(net->sent.size(), sent);
}

TEST_F(IsdnTest, TwoDropsSendOneClear)
{
    make(e1_config());
    net->answer = SimIsdnNetwork::Answer::None;
    const Placed p = call("123");
    ASSERT_TRUE(p.ok);
    int err = -1;
    EXPECT_TRUE(port->DropCall(p.cref, 16, &err));
    EXPECT_TRUE(port->DropCall(p.cref, 16, &err));
    EXPECT_EQ(err, 0);
    auto clears = net->Sent(L4L3mCLEAR_REQUEST);
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].hdr.l4_ref, p.cref) << "no board reference yet: named by ours";
    EXPECT_EQ(clears[0].hdr.l3_ref, 0);
    net->Pump();
    EXPECT_FALSE(port->GetCallRecord(p.cref)->in_use);
}

// ---- The data link, restart and the stack's start-up -------------------------------------

TEST_F(IsdnTest, DataLinkUpRestartsTheChannelsOnceWhenAsked)
{
    struct Row {
        const char *name;
        QZxPortInfo cfg;
        size_t restarts;
    };
    QZxPortInfo e1_restart = e1_config();
    e1_restart.u.e1_isdn.send_restart = 1;
    QZxPortInfo e1_fractional = e1_restart;
    e1_fractional.fractional_start_channel = 14;
    e1_fractional.fractional_channel_count = 3;
    QZxPortInfo t1_user = t1_config();
    t1_user.u.t1_isdn.protocol = ECC_ISDN_PROTOCOL_ISDN2;
    QZxPortInfo t1_network = t1_user;
    t1_network.u.t1_isdn.emulation = 1;
    const Row rows[] = {
        {"E1 send_restart", e1_restart, 30},     {"E1 without", e1_config(), 0},
        {"E1 fractional 14..16", e1_fractional, 3}, {"T1 isdn2 user side", t1_user, 23},
        {"T1 isdn2 network side", t1_network, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        make(r.cfg, 0x44, 0, false);
        port->EnableProtocol();
        EXPECT_TRUE(port->InService());
        net->Pump();  // PROTOCOL_STATUS 2, then the restarts' B_CHANNEL_STATUS
        auto restarts = net->Sent(L4L3mRESTART);
        ASSERT_EQ(restarts.size(), r.restarts);
        if (r.cfg.port_config == kE1 && r.restarts == 30) {
            EXPECT_EQ(restarts[14].at12.bchannel, 15);
            EXPECT_EQ(restarts[15].at12.bchannel, 17);
            EXPECT_EQ(restarts[15].at12.ff13, 0xFF);
        }
        if (r.restarts == 3) {
            EXPECT_EQ(restarts[0].at12.bchannel, 15);
        }
        // The same status again changes nothing.
        L3_to_L4_struct up = SimIsdnNetwork::Message(L3L4mPROTOCOL_STATUS);
        up.status.status = L3L4_PORT_UP;
        net->Post(up);
        net->Pump();
        EXPECT_EQ(net->Sent(L4L3mRESTART).size(), r.restarts) << "PROTOCOL_STATUS 2 twice";
        EXPECT_EQ(port->GetProtocolStatus(), 2);
        // A second enable on a port in service sends nothing.
        const size_t sent = net->sent.size();
        port->EnableProtocol();
        EXPECT_EQ(net->sent.size(), sent);
    }
}

TEST_F(IsdnTest, BChannelStatusOfAChannelThePortDoesNotHaveIsIgnored)
{
    make(e1_config());
    // Everything up first, then a status naming timeslot 16.
    const int before = port->GetBChannelState(0);
    L3_to_L4_struct m = SimIsdnNetwork::Message(L3L4mB_CHANNEL_STATUS, 16);
    m.status.status = QISDNbcsOUT_OF_SERVICE;
    net->Post(m);
    net->Pump();
    EXPECT_EQ(port->GetBChannelState(0), before) << "not every B-channel";
    m = SimIsdnNetwork::Message(L3L4mB_CHANNEL_STATUS, 1);
    m.status.status = QISDNbcsOUT_OF_SERVICE;
    net->Post(m);
    net->Pump();
    EXPECT_EQ(port->GetBChannelState(0), VSMI_OUT_OF_SERVICE);
    EXPECT_EQ(port->GetBChannelState(1), before);
}

TEST_F(IsdnTest, EnableProtocolBlockByteForByte)
{
    using Bytes = std::vector<std::pair<size_t, uint8_t>>;
    struct Row {
        const char *name;
        QZxPortInfo cfg;
        uint32_t country;
        Bytes expected;  // every other byte is 0
    };
    QZxPortInfo e1_euro = e1_config();
    e1_euro.u.e1_isdn.switch_type = 0x0102;
    e1_euro.u.e1_isdn.disable_call_proceed = 1;
    e1_euro.u.e1_isdn.disable_conn_ack = 1;
    QZxPortInfo e1_net = e1_config();
    e1_net.u.e1_isdn.protocol = 0x105;  // only the low byte goes
    e1_net.u.e1_isdn.emulation = 1;
    e1_net.u.e1_isdn.sabme = 1;
    e1_net.u.e1_isdn.reject_incomplete_did = 1;
    e1_net.u.e1_isdn.did_timeout = 7;
    e1_net.u.e1_isdn.wait_for_conn_ack = 1;
    QZxPortInfo e1_jate = e1_config();
    e1_jate.u.e1_isdn.protocol = ECC_ISDN_PROTOCOL_JATE;
    QZxPortInfo t1 = t1_config();
    t1.u.t1_isdn.protocol = ECC_ISDN_PROTOCOL_ISDN2;
    t1.u.t1_isdn.switch_type = 2;
    t1.u.t1_isdn.emulation = 1;
    t1.u.t1_isdn.disable_conn_ack = 1;
    const Bytes e1_common_ffe = {{144, 0xFE}, {145, 0xFF}, {146, 0xFE}, {147, 0xFF},
                                 {148, 0xFE}, {149, 0xFF}, {150, 0xFE}, {151, 0xFF}};
    auto with = [](Bytes a, const Bytes &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Row rows[] = {
        {"E1 euro, user side", e1_euro, 0x44,
         with(e1_common_ffe, {{81, 0}, {83, 1}, {112, 1}, {116, 2}, {117, 1}, {118, 6}, {124, 250}, {228, 1},
                              {238, 1}, {241, 1}, {242, 1}, {243, 1}, {244, 1}, {323, 1}, {326, 2}})},
        {"E1 network side, board DID timer", e1_net, 0x44,
         with(e1_common_ffe, {{81, 1}, {112, 1}, {118, 5}, {124, 70}, {227, 1}, {238, 1}, {240, 1}, {241, 1},
                              {242, 1}, {323, 1}, {326, 2}})},
        {"E1 JATE on a Japanese line", e1_jate, 0x810,
         with(e1_common_ffe, {{83, 1}, {112, 1}, {118, 4}, {124, 250}, {228, 1}, {238, 1}, {241, 1}, {242, 1},
                              {244, 1}, {323, 1}, {326, 0}})},
        {"T1 network side", t1, 0x1,
         {{81, 1}, {83, 1}, {112, 1}, {116, 2}, {118, 3}, {144, 0xFE}, {145, 0xFF}, {146, 0xFF}, {227, 1},
          {242, 1}, {243, 1}, {244, 1}, {323, 1}, {326, 2}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        make(r.cfg, r.country, 0, false);
        port->EnableProtocol();
        auto en = net->Sent(L4L3mENABLE_PROTOCOL);
        ASSERT_EQ(en.size(), 1u);
        uint8_t want[ECC_VSMI_MSG_SIZE] = {};
        want[0] = 2;  // interface id of port 2
        want[1] = L4L3mENABLE_PROTOCOL;
        for (const auto &b : r.expected)
            want[b.first] = b.second;
        const auto *got = reinterpret_cast<const uint8_t *>(&en[0]);
        for (size_t i = 0; i < ECC_VSMI_MSG_SIZE; ++i)
            EXPECT_EQ(int(got[i]), int(want[i])) << "byte " << i;
    }
}

TEST_F(IsdnTest, FailedEnableLeavesThePortOutOfService)
{
    make(e1_config(), 0x44, 0, false);
    net->fail_sends = true;
    port->EnableProtocol();
    EXPECT_FALSE(port->InService());
    net->fail_sends = false;
    port->EnableProtocol();
    EXPECT_TRUE(port->InService());
    port->DisableProtocol();
    EXPECT_FALSE(port->InService());
    EXPECT_EQ(net->Sent(L4L3mDISABLE_PROTOCOL).size(), 1u);
    port->DisableProtocol();
    EXPECT_EQ(net->Sent(L4L3mDISABLE_PROTOCOL).size(), 1u) << "already out of service";
}

// A port configured without a transfer variant has no supplementary
// services: the requests answer false and a UNIVERSAL is not decoded.
TEST_F(IsdnTest, SupplementaryServicesNeedATransferVariant)
{
    make(e1_config());
    const Placed p = call("123");
    ASSERT_TRUE(p.ok);
    net->Pump();
    EXPECT_FALSE(port->SendHold(p.cref, 0));
    EXPECT_FALSE(port->SendRetrieve(p.cref, 0));
    EXPECT_FALSE(port->SendCompleteTransfer(p.cref, nullptr));
    trace_on();
    const size_t sent = net->sent.size();
    net->Post(SimIsdnNetwork::Message(L3L4mUNIVERSAL, 1, 0, net->last_l3_ref));
    net->Pump();
    EXPECT_EQ(net->sent.size(), sent);
    EXPECT_EQ(port->GetCallState(p.cref), VSMI_ACTIVE);
    EXPECT_NE(traced().find("Error(6) decoding message L3L4mUNIVERSAL"), std::string::npos);
}

// ---- A confused or hostile network -----------------------------------------------------

// A message whose l3_ref names no call falls back on its l4_ref only when
// that record holds a call: a released record still remembers its last
// B-channel, and a stale clearing or stack error naming it must not end,
// restart or unbind the call now on that channel.
TEST_F(IsdnTest, ReleasedRecordNamedByL4RefIsNoCall)
{
    struct Row {
        const char *name;
        L3_to_L4_struct m;
    };
    auto with_cause = [](uint8_t type, uint16_t l4, uint8_t cause) {
        L3_to_L4_struct m = SimIsdnNetwork::Message(type, 0, l4, 0x7777);
        m.clearing.cause = cause;
        return m;
    };
    auto error = [](uint16_t l4, uint8_t code) {
        L3_to_L4_struct m = SimIsdnNetwork::Message(L3L4mERROR, 0, l4, 0);
        m.error.code = code;
        return m;
    };
    for (int kind = 0; kind < 6; ++kind) {
        make(e1_config());
        // Calls on B-channels 0 and 1, both cleared by the far end: the
        // record of the call on channel 0 is released first, the next call
        // on channel 0 takes the other one.
        const Placed a = call("111", "", 0, 0, 0, true, 0);
        ASSERT_TRUE(a.ok);
        net->Pump();
        const uint16_t l3a = net->last_l3_ref;
        const Placed b = call("222", "", 0, 0, 0, true, 1);
        ASSERT_TRUE(b.ok);
        net->Pump();
        const uint16_t l3b = net->last_l3_ref;
        net->FarEndClear(l3a, 16);
        net->FarEndClear(l3b, 16);
        net->Pump();
        ASSERT_FALSE(port->GetCallRecord(a.cref)->in_use);
        const Placed c = call("333", "", 0, 0, 0, true, 0);
        ASSERT_TRUE(c.ok);
        ASSERT_NE(c.cref, a.cref);
        net->Pump();
        ASSERT_EQ(port->GetCallState(c.cref), VSMI_ACTIVE);
        port->GetBChannelRecord(0)->dsp_channel = 7;
        net->sent.clear();

        const uint16_t stale = static_cast<uint16_t>(a.cref);
        const Row rows[] = {
            {"CLEAR_REQUEST", with_cause(L3L4mCLEAR_REQUEST, stale, 41)},
            {"DISCONNECT", with_cause(L3L4mDISCONNECT, stale, 41)},
            {"REJECT_JATE_REDIAL", with_cause(L3L4mREJECT_JATE_REDIAL, stale, 0)},
            {"ERROR 6", error(stale, 6)},
            {"ERROR 20", error(stale, 20)},
            {"STATUS_IND", with_cause(L3L4mSTATUS_IND, stale, 0)},
        };
        const Row &r = rows[kind];
        SCOPED_TRACE(r.name);
        net->Post(r.m);
        net->Pump();
        EXPECT_TRUE(port->GetCallRecord(c.cref)->in_use);
        EXPECT_EQ(port->GetCallState(c.cref), VSMI_ACTIVE);
        EXPECT_EQ(port->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL), c.cref);
        EXPECT_EQ(port->GetBChannelRecord(0)->dsp_channel, 7u) << "the channel's call keeps its DSP";
        EXPECT_EQ(port->GetBChannelRecord(0)->idle_cause, 0u) << "no cause for the call on the channel";
        EXPECT_TRUE(net->Sent(L4L3mRESTART).empty()) << "the live call's B-channel is not restarted";
        EXPECT_TRUE(net->Sent(L4L3mCLEAR_REQUEST).empty());
        EXPECT_FALSE(port->GetCallRecord(a.cref)->in_use);
        EXPECT_TRUE(port->ValidCallRecords());
    }
}

// The late messages of a call that has just ended, named by its l4_ref (and
// its board reference), arrive after the next call on the same B-channel
// was placed: they are no messages of that call, which stays up, learns its
// own board reference and connects. And a message naming a live call by
// its l4_ref with a board reference that is not the call's own is refused.
TEST_F(IsdnTest, LateMessagesOfAnEndedCallLeaveTheNextCall)
{
    struct Row {
        const char *name;
        uint8_t type;
        uint8_t code;  // the clearing cause, or the error code
        bool answered;  // the new call has had the network's answers first
        bool live;      // naming the live call's l4_ref with another board reference
    };
    const Row rows[] = {
        {"CLEAR_REQUEST", L3L4mCLEAR_REQUEST, 16, false, false},
        {"DISCONNECT", L3L4mDISCONNECT, 16, false, false},
        {"ERROR 6", L3L4mERROR, 6, false, false},
        {"ERROR 6 after the answer", L3L4mERROR, 6, true, false},
        {"ALERTING", L3L4mALERTING, 0, false, false},
        {"DISCONNECT of another board reference", L3L4mDISCONNECT, 16, true, true},
        {"CLEAR_REQUEST of another board reference", L3L4mCLEAR_REQUEST, 16, true, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        make(e1_config());
        const Placed a = call("111", "", 0, 0, 0, true, 0);
        ASSERT_TRUE(a.ok);
        net->Pump();
        const uint16_t l3a = net->last_l3_ref;
        ASSERT_EQ(port->GetCallState(a.cref), VSMI_ACTIVE);
        net->FarEndClear(l3a, 16);
        net->Pump();
        ASSERT_FALSE(port->GetCallRecord(a.cref)->in_use);

        const Placed b = call("222", "", 0, 0, 0, true, 0);
        ASSERT_TRUE(b.ok);
        if (r.answered)
            net->Pump();
        const uint16_t l4 = static_cast<uint16_t>(r.live ? b.cref : a.cref);
        const uint16_t l3 = r.live ? static_cast<uint16_t>(net->last_l3_ref + 0x100) : l3a;
        // An error of the stack names the call by l4_ref alone.
        L3_to_L4_struct m = SimIsdnNetwork::Message(r.type, 1, l4, r.type == L3L4mERROR ? 0 : l3);
        if (r.type == L3L4mERROR)
            m.error.code = r.code;
        else
            m.clearing.cause = r.code;
        net->sent.clear();
        port->Process_L3L4m(&m);  // ahead of the network's answers to the new call
        net->Pump();
        EXPECT_TRUE(port->GetCallRecord(b.cref)->in_use);
        EXPECT_EQ(port->GetCallState(b.cref), VSMI_ACTIVE);
        EXPECT_EQ(port->GetVSMICref(b.cref), net->last_l3_ref) << "the new call's own board reference";
        EXPECT_EQ(port->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL), b.cref);
        EXPECT_TRUE(net->Sent(L4L3mCLEAR_REQUEST).empty());
        EXPECT_TRUE(net->Sent(L4L3mRESTART).empty()) << "the new call's B-channel is not restarted";
        EXPECT_TRUE(port->ValidCallRecords());
    }
}

// A SETUP_IND carrying the board reference of a call already under way
// (on another B-channel) is no new call for that record: the call keeps
// its channel, its numbers and its state, and the new channel stays free.
// The record the caller id of a call made ahead of its SETUP is still
// taken (the reference of a record not yet a call).
TEST_F(IsdnTest, SetupWithTheReferenceOfACallUnderWay)
{
    make(e1_config());
    const Placed a = call("111", "", 0, 0, 0, true, 0);
    ASSERT_TRUE(a.ok);
    net->Pump();
    const uint16_t l3a = net->last_l3_ref;
    ASSERT_EQ(port->GetCallState(a.cref), VSMI_ACTIVE);
    accept_incoming(5);
    L3_to_L4_struct m = SimIsdnNetwork::Message(L3L4mSETUP_IND, 6, 0, l3a);
    m.setup.call_type = 1;
    m.setup.called_count = 4;
    std::memcpy(m.setup.called, "4321", 4);
    m.setup.sending_complete = 1;
    net->sent.clear();
    net->Post(m);
    net->Pump();
    EXPECT_EQ(port->GetCallState(a.cref), VSMI_ACTIVE);
    EXPECT_EQ(port->GetBChannel(a.cref), 0);
    EXPECT_EQ(port->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL), a.cref);
    EXPECT_EQ(port->GetOurCrefFromBChannel(5, ECC_ACTIVE_CALL), 0);
    EXPECT_STRNE(port->GetCallInfo(a.cref)->called, "4321");
    EXPECT_TRUE(net->Sent(L4L3mALERTING_REQUEST).empty());
    EXPECT_TRUE(net->Sent(L4L3mCLEAR_REQUEST).empty()) << "a clearing would end the call under way";
    EXPECT_TRUE(port->ValidCallRecords());

    // Caller id first, then the call it belongs to: one record.
    accept_incoming(3);
    L3_to_L4_struct cid = SimIsdnNetwork::Message(L3L4mCALLER_ID_DETECTED, 4, 0, 0x999);
    net->Post(cid);
    net->Pump();
    const int32_t pre = port->GetOurCref(0x999, ECC_ACTIVE_CALL);
    ASSERT_NE(pre, 0);
    const int free_before = port->CountFree();
    L3_to_L4_struct s2 = m;
    s2.hdr.l3_ref = 0x999;
    s2.hdr.bchannel = 4;
    net->Post(s2);
    net->Pump();
    EXPECT_EQ(port->GetOurCref(0x999, ECC_ACTIVE_CALL), pre);
    EXPECT_EQ(port->GetCallState(pre), VSMI_INCOMING_ALERTING);
    EXPECT_EQ(port->CountFree(), free_before);
}

// The board's reference a CALL PROCEEDING, ALERTING, SETUP ACK or PROGRESS
// teaches a call through its l4_ref is learnt once: a message naming a call
// that has its board reference already, with another reference, does not
// take that call from its own.
TEST_F(IsdnTest, BoardReferenceOfACallIsNotReplaced)
{
    for (uint8_t type : {L3L4mCALL_PROCEEDING, L3L4mALERTING, L3L4mPROGRESS, L3L4mSETUP_ACK}) {
        SCOPED_TRACE(int(type));
        make(e1_config());
        net->connect = false;
        const Placed a = call("111", "", 0, 0, 0, true, 0);
        ASSERT_TRUE(a.ok);
        net->Pump();
        const uint16_t l3a = net->last_l3_ref;
        ASSERT_EQ(port->GetVSMICref(a.cref), l3a);
        net->Post(SimIsdnNetwork::Message(type, 1, static_cast<uint16_t>(a.cref), 0x4444));
        net->Pump();
        EXPECT_EQ(port->GetVSMICref(a.cref), l3a);
        EXPECT_EQ(port->GetOurCref(0x4444, ECC_ACTIVE_CALL), 0);
        // The call still clears by its own reference.
        net->FarEndClear(l3a, 16);
        net->Pump();
        EXPECT_FALSE(port->GetCallRecord(a.cref)->in_use);
    }
}

// A DID timer that fired just as its call ended (the B-channel or the data
// link went down and the call was dropped with it) arrives for a released
// record: nothing is sent for it and the channel hears nothing of it.
TEST_F(IsdnTest, DidTimerOfACallThatEndedMeanwhile)
{
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "data link down" : "B-channel out of service");
        make(e1_config());
        accept_incoming(0);
        const uint16_t l3 = net->Incoming(1, "12", "5550001", false);
        net->Pump();
        const int32_t cref = port->GetOurCref(l3, ECC_ACTIVE_CALL);
        ASSERT_EQ(port->GetCallState(cref), VSMI_INCOMING_STARTED);
        const uint32_t armed = port->GetTimerID(cref);
        ASSERT_NE(armed, 0u);
        L3_to_L4_struct m = SimIsdnNetwork::Message(link ? L3L4mPROTOCOL_STATUS : L3L4mB_CHANNEL_STATUS, 1);
        m.status.status = link ? uint8_t(L3L4_PORT_DOWN) : uint8_t(QISDNbcsOUT_OF_SERVICE);
        net->Post(m);
        net->Pump();
        ASSERT_FALSE(port->GetCallRecord(cref)->in_use);
        net->sent.clear();
        port->ProcessTimerEvt(cref, armed);  // the expiry's packet, already on its way
        EXPECT_TRUE(net->sent.empty()) << "no proceeding or alerting for a call that is gone";
        EXPECT_FALSE(port->GetCallRecord(cref)->in_use);
        EXPECT_FALSE(port->GetBChannelRecord(0)->incoming_alerting_pending);
        EXPECT_TRUE(port->ValidCallRecords());
    }
}

// Caller id for a B-channel that has a call already (a flood of them, each
// with a reference of its own) takes no record: each took one that the
// channel then forgot, until none was left for any call of the port.
TEST_F(IsdnTest, CallerIdFloodOnABusyChannelTakesNoRecords)
{
    make(e1_config());
    const Placed a = call("111", "", 0, 0, 0, true, 0);
    ASSERT_TRUE(a.ok);
    net->Pump();
    ASSERT_EQ(port->GetCallState(a.cref), VSMI_ACTIVE);
    const int free_before = port->CountFree();
    for (uint16_t i = 0; i < 200; ++i)
        net->Post(SimIsdnNetwork::Message(L3L4mCALLER_ID_DETECTED, 1, 0, static_cast<uint16_t>(0x2000 + i)));
    net->Pump();
    EXPECT_EQ(port->CountFree(), free_before);
    EXPECT_EQ(port->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL), a.cref);
    EXPECT_EQ(port->GetOurCrefFromBChannel(0, ECC_HELD_CALL), 0);
    EXPECT_EQ(port->GetCallState(a.cref), VSMI_ACTIVE);
    // The port still takes calls.
    accept_incoming(4);
    const uint16_t l3 = net->Incoming(5, "1234", "5550001", true);
    net->Pump();
    EXPECT_NE(port->GetOurCref(l3, ECC_ACTIVE_CALL), 0);
}

// Caller id on an idle B-channel keeps a record for the call it announces;
// the application's own call on that channel (the channel still reads
// idle) releases it: bound beside the new call, the record kept the
// channel's first slot and, until the network answered, the channel named
// the caller id's record for the new call's.
TEST_F(IsdnTest, AnOutgoingCallTakesTheChannelOfAnUnansweredCallerId)
{
    make(e1_config());
    net->Post(SimIsdnNetwork::Message(L3L4mCALLER_ID_DETECTED, 5, 0, 0x777));
    net->Pump();
    const int32_t cid = port->GetOurCref(0x777, ECC_ACTIVE_CALL);
    ASSERT_NE(cid, 0);
    ASSERT_EQ(port->GetOurCrefFromBChannel(4, ECC_ACTIVE_CALL), cid);
    ASSERT_EQ(port->GetBChannelState(4), VSMI_IDLE);
    const int free_before = port->CountFree();
    net->answer = SimIsdnNetwork::Answer::None;
    const Placed a = call("111", "", 0, 0, 0, true, 4);
    ASSERT_TRUE(a.ok) << a.err;
    net->Pump();
    EXPECT_FALSE(port->GetCallRecord(cid)->in_use);
    EXPECT_EQ(port->GetOurCrefFromBChannel(4, ECC_ACTIVE_CALL), a.cref);
    EXPECT_EQ(port->GetOurCrefFromBChannel(4, ECC_HELD_CALL), 0);
    EXPECT_EQ(port->GetBChannel(a.cref), 4);
    EXPECT_EQ(port->CountFree(), free_before) << "one record for the caller id's, one for the call";
    EXPECT_TRUE(port->ValidCallRecords());
    // The network's answer and clearing find the call, and leave the
    // channel empty.
    net->Post(SimIsdnNetwork::Message(L3L4mCALL_PROCEEDING, 5, static_cast<uint16_t>(a.cref), 0x4321));
    net->Pump();
    EXPECT_EQ(port->GetOurCref(0x4321, ECC_ACTIVE_CALL), a.cref);
    net->FarEndClear(0x4321, 16);
    net->Pump();
    EXPECT_FALSE(port->GetCallRecord(a.cref)->in_use);
    EXPECT_EQ(port->GetOurCrefFromBChannel(4, ECC_ACTIVE_CALL), 0);
}

// A second call on a busy B-channel is refused (cleared with cause 34);
// its overlap digits, or its DID timer, arriving before the network's
// release neither alert it nor send it a CALL PROCEEDING.
TEST_F(IsdnTest, DigitsOfARefusedCallAreNotAlerted)
{
    for (bool timer : {false, true}) {
        SCOPED_TRACE(timer ? "DID timer" : "INFO");
        make(e1_config());
        accept_incoming(0);
        const Placed a = call("111", "", 0, 0, 0, true, 0);
        ASSERT_TRUE(a.ok);
        net->Pump();
        ASSERT_EQ(port->GetCallState(a.cref), VSMI_ACTIVE);
        net->answer = SimIsdnNetwork::Answer::None;
        const uint16_t l3 = net->Incoming(1, "12", "5550001", false);
        net->Pump(1);
        const int32_t second = port->GetOurCref(l3, ECC_ACTIVE_CALL);
        ASSERT_NE(second, 0);
        ASSERT_TRUE(port->IsClearing(second));
        ASSERT_EQ(net->Sent(L4L3mCLEAR_REQUEST).size(), 1u);
        EXPECT_EQ(net->Sent(L4L3mCLEAR_REQUEST)[0].clear.cause, 34);
        net->sent.clear();
        if (timer) {
            port->ProcessTimer(second);  // the port's own step, past the expiry's timer check
        } else {
            L3_to_L4_struct m = SimIsdnNetwork::Message(L3L4mINFO, 1, 0, l3);
            m.info.sending_complete = 1;
            m.info.digit_count = 2;
            std::memcpy(m.info.digits, "34", 2);
            port->Process_L3L4m(&m);  // ahead of the release the network has queued
        }
        EXPECT_TRUE(net->Sent(L4L3mALERTING_REQUEST).empty());
        EXPECT_TRUE(net->Sent(L4L3mCALL_PROCEEDING_REQUEST).empty());
        EXPECT_EQ(port->GetCallState(a.cref), VSMI_ACTIVE);
        EXPECT_EQ(port->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL), a.cref);
    }
}

// The release of a second call refused on a busy B-channel (the network's
// SETUP crossing our call on the same channel) ends that call only: the
// channel's own call keeps its DSP channel and its monitoring, and its
// clearing later reports its own cause, not the refused call's.
TEST_F(IsdnTest, ReleaseOfARefusedSecondCallLeavesTheChannelsCall)
{
    make(e1_config());
    accept_incoming(0);
    const Placed a = call("111", "", 0, 0, 0, true, 0);
    ASSERT_TRUE(a.ok);
    net->Pump();
    const uint16_t l3a = net->last_l3_ref;
    ASSERT_EQ(port->GetCallState(a.cref), VSMI_ACTIVE);
    port->GetBChannelRecord(0)->dsp_channel = 7;
    const int free_before = port->CountFree();
    (void)net->Incoming(1, "1234", "5550001", true);
    net->Pump();  // refused with cause 34, released by the network
    ASSERT_EQ(net->Sent(L4L3mCLEAR_REQUEST).size(), 1u);
    EXPECT_EQ(net->Sent(L4L3mCLEAR_REQUEST)[0].clear.cause, 34);
    EXPECT_EQ(port->CountFree(), free_before) << "the refused call's record is free again";
    EXPECT_EQ(port->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL), a.cref);
    EXPECT_EQ(port->GetCallState(a.cref), VSMI_ACTIVE);
    EXPECT_EQ(port->GetBChannelRecord(0)->dsp_channel, 7u);
    EXPECT_EQ(port->GetBChannelRecord(0)->idle_cause, 0u);
    net->FarEndClear(l3a, 16);
    net->Pump();
    EXPECT_FALSE(port->GetCallRecord(a.cref)->in_use);
    EXPECT_EQ(port->GetBChannelRecord(0)->idle_cause, 16u);
}

// A second call refused on a busy B-channel whose release never comes (the
// network's answer to our clearing is lost) does not keep its record for
// ever: its own timer ends it, with a trace, and leaves the channel's call
// alone; the release arriving after all finds no call.
TEST_F(IsdnTest, RefusedCallWithoutReleaseIsFreedByItsTimer)
{
    make(e1_config());
    trace_on(ECC_TRACE_ERROR);
    accept_incoming(0);
    const Placed a = call("111", "", 0, 0, 0, true, 0);
    ASSERT_TRUE(a.ok);
    net->Pump();
    ASSERT_EQ(port->GetCallState(a.cref), VSMI_ACTIVE);
    port->GetBChannelRecord(0)->dsp_channel = 7;
    const int free_before = port->CountFree();
    const uint16_t l3 = net->Incoming(1, "1234", "5550001", true);
    net->Pump(1);  // the SETUP only: the network's release is held back
    const int32_t second = port->GetOurCref(l3, ECC_ACTIVE_CALL);
    ASSERT_NE(second, 0);
    ASSERT_TRUE(port->IsClearing(second));
    ASSERT_EQ(net->Sent(L4L3mCLEAR_REQUEST).size(), 1u);
    const uint32_t armed = port->GetTimerID(second);
    ASSERT_NE(armed, 0u) << "the refused call waits for its release under a timer";

    port->ProcessTimerEvt(second, armed);  // the release never came
    EXPECT_FALSE(port->GetCallRecord(second)->in_use);
    EXPECT_EQ(port->CountFree(), free_before);
    EXPECT_NE(traced().find("release"), std::string::npos) << traced();
    EXPECT_EQ(port->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL), a.cref);
    EXPECT_EQ(port->GetCallState(a.cref), VSMI_ACTIVE);
    EXPECT_EQ(port->GetBChannelRecord(0)->dsp_channel, 7u);
    EXPECT_EQ(port->GetBChannelRecord(0)->idle_cause, 0u);

    net->Pump();  // the late release
    EXPECT_EQ(port->GetCallState(a.cref), VSMI_ACTIVE);
    EXPECT_EQ(port->GetBChannelRecord(0)->idle_cause, 0u);
    EXPECT_TRUE(port->ValidCallRecords());
}

}  // namespace

namespace {

// Overlap sending of a call the application dropped before the network's
// SETUP ACK: the rest of the number is not sent and the dialling does not
// end as though the call went on; the call stays clearing until the
// network's release, which gives its record back.
TEST_F(IsdnTest, SetupAckOfADroppedCallSendsNoMoreDigits)
{
    QZxPortInfo cfg = e1_config();
    cfg.u.e1_isdn.send_dialcomplete = 1;
    make(cfg);
    net->answer = SimIsdnNetwork::Answer::SetupAck;
    const Placed p = call("1234567890123456789012345");
    ASSERT_TRUE(p.ok);
    int err = -1;
    ASSERT_TRUE(port->DropCall(p.cref, 16, &err));
    ASSERT_EQ(net->Sent(L4L3mCLEAR_REQUEST).size(), 1u);
    ASSERT_EQ(net->Pump(1), 1);  // the SETUP ACK
    EXPECT_TRUE(net->Sent(L4L3mINFO_REQUEST).empty()) << "no digits for a call being cleared";
    EXPECT_TRUE(port->IsClearing(p.cref));
    EXPECT_EQ(port->GetCallState(p.cref), VSMI_OUTGOING_STARTED) << "no end of dialling";
    net->Pump();  // the release
    EXPECT_FALSE(port->GetCallRecord(p.cref)->in_use);
    EXPECT_EQ(port->CountFree(), port->GetCallRecSize());
    EXPECT_TRUE(port->ValidCallRecords());
}

}  // namespace

namespace {

// A late ALERTING or CALL PROCEEDING of a call that ended, arriving once
// the free list has given its record to a new call that has not heard
// from the network yet, names no call: the new call learns its own board
// reference from its own answers and connects.
TEST_F(IsdnTest, LateAnswerOfAnEndedCallInTheRecordGivenOutAgain)
{
    for (uint8_t type : {L3L4mALERTING, L3L4mCALL_PROCEEDING}) {
        SCOPED_TRACE(int(type));
        make(e1_config());
        const Placed a = call("111", "", 0, 0, 0, true, 0);
        ASSERT_TRUE(a.ok);
        const uint16_t l4a = net->Sent(L4L3mCALL_REQUEST).back().hdr.l4_ref;
        net->Pump();
        const uint16_t l3a = net->last_l3_ref;
        ASSERT_EQ(port->GetCallState(a.cref), VSMI_ACTIVE);
        net->FarEndClear(l3a, 16);
        net->Pump();
        ASSERT_FALSE(port->GetCallRecord(a.cref)->in_use);
        // Every other record in turn, so that the next call takes a's.
        for (int i = 1; i < port->GetCallRecSize(); ++i) {
            const Placed x = call("222", "", 0, 0, 0, true, 1);
            ASSERT_TRUE(x.ok);
            ASSERT_NE(x.cref, a.cref);
            net->Pump();
            net->FarEndClear(net->last_l3_ref, 16);
            net->Pump();
        }
        const Placed b = call("333", "", 0, 0, 0, true, 0);
        ASSERT_TRUE(b.ok);
        ASSERT_EQ(b.cref, a.cref) << "the record is given out again";
        net->sent.clear();
        L3_to_L4_struct late = SimIsdnNetwork::Message(type, 1, l4a, l3a);
        port->Process_L3L4m(&late);  // ahead of the network's answers to the new call
        EXPECT_EQ(port->GetVSMICref(b.cref), -1) << "the old call's board reference is not taken";
        net->Pump();
        EXPECT_EQ(port->GetVSMICref(b.cref), net->last_l3_ref) << "the new call's own board reference";
        EXPECT_EQ(port->GetCallState(b.cref), VSMI_ACTIVE);
        EXPECT_TRUE(net->Sent(L4L3mCLEAR_REQUEST).empty());
        net->FarEndClear(net->last_l3_ref, 16);
        net->Pump();
        EXPECT_EQ(port->CountFree(), port->GetCallRecSize()) << "no record left";
        EXPECT_TRUE(port->ValidCallRecords());
    }
}

}  // namespace
