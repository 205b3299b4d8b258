// The board signalling message interface on the test port class: the
// stale-call check, the dispatch of every message type, the bounded field
// readers, the Japanese redial restriction, the board's trace switch, the
// scripted layer-3 peer, and the signalling trace's lines.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <ace/Init_ACE.h>

#include "ecc_module.h"
#include "ecc_trace.h"
#include "qeltlog.h"
#include "sim_l3_peer.h"

namespace {

// Runs once, after the last test of the program, since googletest tears global environments down
// at the end. ACE is therefore closed while no fixture holds a port or a peer any more.
class ClientShutdown : public ::testing::Environment {
public:
    void TearDown() override
    {
        // ACE::fini is called on condition that the trace log was brought up, so a run in which
        // nothing started it leaves ACE alone.
        if (QeltLogInitialized())
            ACE::fini();
    }
};
// The initialiser does the work: it registers the environment before main reaches RUN_ALL_TESTS.
// Googletest takes ownership of the object, so nothing here may delete it.
const ::testing::Environment *const kClientShutdown = ::testing::AddGlobalTestEnvironment(new ClientShutdown);

// Gives each test a fresh port, a scripted peer attached to it and a directory for its trace file.
// A test that needs another port must delete the peer, then the port, and store the new pair in
// the same members, because TearDown deletes whatever they hold.
class VsmiTest : public ::testing::Test {
protected:
    EccTestPort *port = nullptr;
    SimL3Peer *peer = nullptr;
    std::string dir;

    void SetUp() override
    {
        ::setenv("QELT_TRACE_CONF", "/nonexistent/qeltcctrace.conf", 1);
        // mkdtemp writes the final name over the X characters, so the template has to be a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/ecc_vsmi_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Trace levels are set without naming a port and so outlast a test. All seven filters go
        // off before the port is made, which keeps one test's settings out of the next.
        for (int f = 0; f < 7; ++f)
            EccSetTraceLevel(f, ECC_TRACE_NONE, 0);
        port = MakeTestPort(0x12, 1);
        // A fatal failure here leaves peer null. Googletest still runs TearDown, where deleting a
        // null pointer does nothing.
        ASSERT_NE(port, nullptr);
        peer = new SimL3Peer(port);
    }
    void TearDown() override
    {
        // The peer was built on the port, so it goes first. The log file is given up before its
        // directory is removed below.
        delete peer;
        delete port;
        EccSetLogFile(nullptr, false);
        for (int f = 0; f < 7; ++f)
            EccSetTraceLevel(f, ECC_TRACE_NONE, 0);
        (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
    // Traces of the three signalling filters into a file of the test.
    void trace_on()
    {
        // The file is named before the filters are switched on, so no line is produced without a
        // place to go. Tests that only want some filters or another level call the two functions
        // themselves.
        EccSetLogFile((dir + "/t.txt").c_str(), false);
        for (int f : {ECC_TRACE_L3L4, ECC_TRACE_L4L3, ECC_TRACE_INTERNAL})
            EccSetTraceLevel(f, ECC_TRACE_BASIC, ECC_OUT_FILE);
    }
    // Returns the whole trace since the file was started, not just the latest line, so a search
    // also sees what earlier steps of the test wrote. A file that does not exist reads as an empty
    // string.
    std::string traced()
    {
        std::ifstream f(dir + "/t.txt", std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Takes the message by value so that callers can pass a temporary; the port gets the address
    // of this copy, which is valid only during the call.
    void process(L3_to_L4_struct m) { port->Process_L3L4m(&m); }
};

// ---- The stale-call check ----------------------------------------------------

struct StaleCase {
    // One row of the stale-call table: the calls to place on the B-channel, the board reference in
    // the message, and whether the calls must be gone afterwards. A call reference of -1 means
    // that the board has not given one yet.
    const char *what;
    int32_t active_state, active_ref;  // state -1: no active call
    int32_t held_state, held_ref;      // state -1: no held call
    uint16_t l3_ref;
    bool cleared;
};

TEST_F(VsmiTest, StaleCallsOfTheBChannelAreClearedByTheirBoardReference)
{
    // Together the rows say that the calls go only when each one present is idle and has a board
    // reference, and the message carries a nonzero reference that matches none of them. With idle
    // calls 5 and 6, message 7 clears both; if the held call is in state 5 instead of idle, the
    // same message clears neither.
    const StaleCase cases[] = {
        {"idle active call with reference 5, message 7", 0, 5, -1, 0, 7, true},
        {"idle active call with reference 5, message 5", 0, 5, -1, 0, 5, false},
        {"no active call, idle held call 6, message 7", -1, 0, 0, 6, 7, true},
        {"no active call, idle held call 6, message 6", -1, 0, 0, 6, 6, false},
        {"active call not idle", 5, 5, -1, 0, 7, false},
        {"held call not idle", 0, 5, 5, 6, 7, false},
        {"both idle, message names the held one", 0, 5, 0, 7, 7, false},
        {"both idle, neither named", 0, 5, 0, 6, 7, true},
        {"message without a board reference", 0, 5, -1, 0, 0, false},
        {"idle call without a board reference yet", 0, -1, -1, 0, 7, false},
    };
    for (const StaleCase &c : cases) {
        // A new port for each row, because calls that survive one row would be counted in the
        // next. The peer is deleted before the port it was built on.
        delete peer;
        delete port;
        port = MakeTestPort(0x12, 1);
        peer = new SimL3Peer(port);
        int32_t active = 0, held = 0;
        if (c.active_state >= 0)
            active = port->AddCall(3, c.active_state, c.active_ref);
        if (c.held_state >= 0)
            held = port->AddCall(3, c.held_state, c.held_ref, true);
        // Board B-channel 4 is logical 3.
        process(SimL3Peer::Message(L3L4mSETUP_IND, 4, 0, c.l3_ref));
        // The variables active and held stay 0 when the row adds no call, so the sum counts the
        // calls really added: two for the row where the message names the held one, and both must
        // then survive.
        EXPECT_EQ(port->GetNumCalls(), c.cleared ? 0 : int(active != 0) + int(held != 0)) << c.what;
        ASSERT_EQ(port->handled.size(), 1u) << c.what << ": the message is handled after the check";
        EXPECT_EQ(port->handled[0], "SETUP_IND");
    }
}

// A message whose B-channel byte is not one of the port's finds its
// B-channel through the call it names.
TEST_F(VsmiTest, MessageWithoutBoardChannelFindsTheCallsChannel)
{
    // The three lookups go from the board reference (5), to call control's own reference as
    // returned by AddCall, to neither. Channel byte 0 is not one of the port's, so each answer has
    // to come from the call, and -1 reports that none was found.
    const int32_t c = port->AddCall(7, VSMI_IDLE, 5);
    L3_to_L4_struct m = SimL3Peer::Message(L3L4mDISCONNECT, 0, 0, 5);
    EXPECT_EQ(port->GetLogicalBChannel(&m), 7);
    m.hdr.l3_ref = 0;
    m.hdr.l4_ref = static_cast<uint16_t>(c);
    EXPECT_EQ(port->GetLogicalBChannel(&m), 7);
    m.hdr.l4_ref = 0;
    EXPECT_EQ(port->GetLogicalBChannel(&m), -1);
}

// ---- Dispatch -------------------------------------------------------------------

TEST_F(VsmiTest, EveryMessageTypeReachesItsHandler)
{
    struct Row {
        int type;
        const char *handler;  // null: Process_PortL3L4m
    };
    // Types 4 and 12 share the CONNECT handler. Numbers without a handler of their own, such as 0,
    // 200 and 255, are not dropped but go to the port's general handler.
    const Row rows[] = {
        {1, "SETUP_IND"},      {2, "PROGRESS"},        {3, "ALERTING"},
        {4, "CONNECT"},        {5, "DISCONNECT"},      {6, "CLEAR_REQUEST"},
        {7, "STATUS_IND"},     {8, "CLEAR_WITH_RESTART_REQUEST"},
        {9, "USER_INFO"},      {10, "SETUP_ACK"},      {11, "INFO"},
        {12, "CONNECT"},       {13, nullptr},          {23, "UNIVERSAL"},
        {32, "ERROR"},         {33, nullptr},          {34, "B_CHANNEL_STATUS"},
        {35, nullptr},         {37, nullptr},          {51, "PRE_SEIZE"},
        {52, "SEIZE_COMP"},    {55, "TXWINK_END"},     {56, "TX_HOOKFLASH_END"},
        {58, "CALL_PROCEEDING"}, {59, nullptr},        {60, "REJECT_JATE_REDIAL"},
        {64, "CAS_STATUS"},    {66, "END_DIAL"},       {68, nullptr},
        {75, "CAS_CHAN_BLOCKED"}, {76, "CAS_CHAN_UNBLOCKED"}, {78, nullptr},
        {85, nullptr},         {86, nullptr},          {87, nullptr},
        {88, nullptr},         {89, "CALLER_ID_DETECTED"}, {90, nullptr},
        {91, nullptr},         {0, nullptr},           {200, nullptr},
        {255, nullptr},
    };
    for (const Row &r : rows) {
        // The port is shared by all rows, so both lists are emptied first. One entry in the
        // expected list and none in the other then proves that this message was delivered exactly
        // once.
        port->handled.clear();
        port->port_messages.clear();
        process(SimL3Peer::Message(static_cast<uint8_t>(r.type), 1));
        if (r.handler == nullptr) {
            EXPECT_TRUE(port->handled.empty()) << r.type;
            ASSERT_EQ(port->port_messages.size(), 1u) << r.type;
            EXPECT_EQ(port->port_messages[0], r.type);
        } else {
            EXPECT_TRUE(port->port_messages.empty()) << r.type;
            ASSERT_EQ(port->handled.size(), 1u) << r.type;
            EXPECT_EQ(port->handled[0], r.handler) << r.type;
        }
    }
}

// ---- Field readers -----------------------------------------------------------------

TEST(VsmiFields, TextsAreReadByTheirCountsWithinTheirFieldsAndTheMessage)
{
    L3_to_L4_struct m{};
    // Fills everything after the 8-byte header with a printable digit, so a reader that goes too
    // far would return more sevens instead of stopping at a zero byte.
    std::memset(m.raw + 8, '7', sizeof(m.raw) - 8);
    m.setup.called_count = 5;
    EXPECT_EQ(EccSetupCalled(&m).length, 5u);
    m.setup.called_count = 200;  // runs into the redirecting number's count
    EXPECT_EQ(EccSetupCalled(&m).length, 24u);
    m.setup.orig_called_count = 256;  // "up to 256" from 376 would leave the message
    // The text starts at byte 376 of a 512-byte message, so a count of 256 is cut to 512 - 376 =
    // 136. The pointer check confirms that the text ends exactly at the end of the message.
    const EccL3Text orig = EccSetupOrigCalled(&m);
    EXPECT_EQ(orig.length, 136u);
    EXPECT_EQ(orig.data + orig.length, reinterpret_cast<const char *>(m.raw) + 512);
    // The largest 16-bit count is cut to what the field can hold, here 255 digits and below 494
    // bytes of control data.
    m.info.digit_count = 0xFFFF;
    EXPECT_EQ(EccInfoDigits(&m).length, 255u);
    m.control.count = 0xFFFF;
    EXPECT_EQ(EccControlData(&m).length, 494u);
    // An oversized call identifier is treated differently from an oversized count: 32 gives an
    // empty text instead of one cut to 31, while 31 itself is still accepted.
    m.clearing.call_id.bytes[0] = 32;  // above 31: ignored
    EXPECT_EQ(EccCallId(&m).length, 0u);
    m.clearing.call_id.bytes[0] = 31;
    EXPECT_EQ(EccCallId(&m).length, 31u);
    char small[4];
    // The copy leaves room for the terminator: a 4-byte buffer receives three characters and a
    // zero, and the return value counts the characters without the zero.
    EXPECT_EQ(EccL3Copy(EccSetupCalled(&m), small, sizeof(small)), 3u);
    EXPECT_STREQ(small, "777");
}

// ---- Sends -----------------------------------------------------------------------------

TEST_F(VsmiTest, RedialRestrictionGoesOutOnceFromTheFirstJapanesePort)
{
    struct Case {
        uint32_t country;
        int messages;
    };
    for (const Case &c : {Case{0x810, 2}, Case{0x100, 0}}) {
        // A new module for each case, since the restriction goes out once per module. Declaration
        // order matters as well: locals are destroyed in reverse, so the peer goes before its port
        // and the port before its module.
        CECC_Module m2;
        std::unique_ptr<EccTestPort> p(MakeTestPort(0x12, 1, &m2));
        ASSERT_NE(p, nullptr);
        SimL3Peer pp(p.get());
        p->SetCountryForTest(c.country);
        p->ProcessDStart();
        // Fatal on purpose: the checks below index the list of sent messages and need both entries
        // to be there. The tracked count has to come first and the emergency numbers second.
        ASSERT_EQ(static_cast<int>(pp.sent.size()), c.messages) << std::hex << c.country;
        if (c.messages == 2) {
            EXPECT_EQ(pp.sent[0].hdr.message_type, L4L3mJATE_REDIAL);
            EXPECT_EQ(pp.sent[0].jate.sub_command, QISDN_JATE_NUMBERS_TRACKED);
            EXPECT_EQ(pp.sent[0].jate.tracked, 200);
            EXPECT_EQ(pp.sent[1].jate.sub_command, QISDN_JATE_LOAD_EMERG_NUMS);
        }
        // A second port of the module sends nothing.
        std::unique_ptr<EccTestPort> q(MakeTestPort(0x12, 2, &m2));
        // The second port is silent in both cases, even after a first port with country 0x100 that
        // sent nothing itself. A country of 0x810 is therefore not enough to make a port send.
        SimL3Peer qp(q.get());
        q->SetCountryForTest(0x810);
        q->ProcessDStart();
        EXPECT_TRUE(qp.sent.empty());
    }
}

TEST_F(VsmiTest, RedialRestrictionStopsWhenTheFirstSendFails)
{
    CECC_Module m;
    std::unique_ptr<EccTestPort> p(MakeTestPort(0x12, 1, &m));
    SimL3Peer pp(p.get());
    pp.fail_sends = true;
    p->SetCountryForTest(0x810);
    p->ProcessDStart();
    // The peer records a message even when it is told to fail the send, so a size of 1 means that
    // the first was attempted and the second was not tried.
    EXPECT_EQ(pp.sent.size(), 1u);
}

TEST_F(VsmiTest, BoardTraceSwitchSendsItsValueEitherWay)
{
    port->SetTracing(true);
    port->SetTracing(false);
    // Switching tracing off sends a message too, with both bytes zero, so the board hears of
    // either change.
    ASSERT_EQ(peer->sent.size(), 2u);
    EXPECT_EQ(peer->sent[0].body[0], 75);
    EXPECT_EQ(peer->sent[0].body[1], 1) << "the alternate-channel selector";
    EXPECT_EQ(peer->sent[1].body[0], 0);
    EXPECT_EQ(peer->sent[1].body[1], 0);
}

TEST_F(VsmiTest, FailedSendIsTracedAndAnsweredFalse)
{
    trace_on();
    peer->fail_sends = true;
    L4_to_L3_struct m{};
    m.hdr.message_type = L4L3mCLEAR_REQUEST;
    // The body starts after the 8-byte header, so body[8] is byte 16 of the message. The failure
    // trace takes its channel from there, hence the 9 in {12,A,9}.
    m.body[8] = 9;  // byte 16
    EXPECT_FALSE(port->SendVSMIMsg(&m));
    EXPECT_NE(traced().find("{12,A,9}: SendVSMIMessage Failed\n"), std::string::npos) << traced();
}

// Enabling the protocol reaches the scripted stack, whose answer comes back
// as a message about the port.
TEST_F(VsmiTest, ScriptedPeerAnswersEnableProtocolAndRestart)
{
    port->EnableProtocol();
    L4_to_L3_struct restart{};
    restart.hdr.message_type = L4L3mRESTART;
    restart.at12.bchannel = 5;
    restart.at12.ff13 = 0xFF;
    ASSERT_TRUE(port->SendVSMIMsg(&restart));
    // Two requests went out, the enable and the restart, and the peer answers each. The protocol
    // status reaches the port's general handler, while the B-channel status goes to a handler of
    // its own.
    EXPECT_EQ(peer->Pump(), 2);
    ASSERT_EQ(port->port_messages.size(), 1u);
    EXPECT_EQ(port->port_messages[0], L3L4mPROTOCOL_STATUS);
    ASSERT_EQ(port->handled.size(), 1u);
    EXPECT_EQ(port->handled[0], "B_CHANNEL_STATUS");
}

TEST(VsmiFactory, TheTestClassFillsAFactoryRow)
{
    // The factory table is shared by the whole process, so the previous constructor is kept and
    // put back at the end. Objects from NewDChannel belong to the caller, which deletes them.
    const EccPortConstructor old = ecc_port_factory_set(5, &ecc_construct_port<EccTestPort>);
    CECC_DChannel *d = NewDChannel(5, 0x200);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(dynamic_cast<CECC_VSMI *>(d), nullptr);
    delete d;
    EXPECT_EQ(NewDChannel(5, 0x100), nullptr) << "without the E1 ISDN capability bit";
    ecc_port_factory_set(5, old);
}

// ---- The signalling trace -----------------------------------------------------------

struct Golden {
    // One expected line of the trace: the message type, a function that sets the fields this row
    // depends on, and the text that must come out.
    int type;
    void (*fill)(L3_to_L4_struct &m);
    const char *line;  // after "ECC "
};

void nothing(L3_to_L4_struct &) {}

TEST_F(VsmiTest, GoldenLinesOfTheReceivedMessages)
{
    trace_on();
    // Set on the port and not in a message, because the SETUP_IND line prints the port's DID
    // settings beside the called number.
    port->did.max_digits = 4;
    // The prefix holds the board, the port's letter and the B-channel. Each message is built with
    // channel 3, yet port-wide types such as 13, 33 and 35 print -1. The channel is printed as the
    // board numbers it, without conversion to the logical one.
    const Golden rows[] = {
        {1,
         [](L3_to_L4_struct &m) {
             // The numbers are copied without a terminator, so the trace has to go by the counts:
             // 4 for the called, 3 for the calling and 2 for the redirecting number.
             m.setup.call_type = 0x10;
             m.setup.called_count = 4;
             std::memcpy(m.setup.called, "1234", 4);
             m.setup.calling_count = 3;
             std::memcpy(m.setup.calling, "555", 3);
             m.setup.redirecting_count = 2;
             std::memcpy(m.setup.redirecting, "99", 2);
             m.setup.sending_complete = 1;
         },
         "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mSETUP_IND \n    called party=1234 (max_did_digits = 4, "
         "reject_incomplete_did = 0, did_timeout = 0)\n    calling party=555\n    redirect address=99\n    call "
         "type=0x10\n    sending complete=1"},
        {2, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mPROGRESS"},
        {3, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mALERTING"},
        {4, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mCONNECT"},
        {5, [](L3_to_L4_struct &m) { m.clearing.cause = 16; },
         "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mDISCONNECT : Cause=16"},
        {6, [](L3_to_L4_struct &m) { m.clearing.cause = 31; },
         "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mCLEAR_REQUEST : Cause=31"},
        {7, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mSTATUS_IND"},
        {8, [](L3_to_L4_struct &m) { m.clearing.cause = 41; },
         "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mCLEAR_WITH_RESTART_REQUEST : Cause=41"},
        {9, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mUSER_INFO"},
        {10, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mSETUP_ACK"},
        {11,
         [](L3_to_L4_struct &m) {
             m.info.digit_count = 2;
             std::memcpy(m.info.digits, "42", 2);
         },
         "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mINFO \n    overlapped digits=42 (incomplete)"},
        {12, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mCONN_ACK_IND"},
        {13, nothing, "{12,A,-1}(cref:0x00000000,l4ref:0x00000011) < L3L4mRESTART"},
        {23, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mUNIVERSAL"},
        {32, [](L3_to_L4_struct &m) { m.error.code = 102; },
         "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mERROR : L3L4errGLARE, state 0, VSMICref 0xffffffff"},
        {32, [](L3_to_L4_struct &m) { m.error.code = 99; },
         "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mERROR : Unknown error 0x63, state 0, VSMICref "
         "0xffffffff"},
        {33,
         [](L3_to_L4_struct &m) {
             m.status.status = 2;
             m.status.state = 4;
             m.status.error = 1;
         },
         "{12,A,-1}(cref:0x00000000,l4ref:0x00000011) < L3L4mPROTOCOL_STATUS : PORT UP. State 4. Error 1"},
        {34, [](L3_to_L4_struct &m) { m.status.status = 3; },
         "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mB_CHANNEL_STATUS : status=QISDNbcsIN_SERVICE"},
        {34, [](L3_to_L4_struct &m) { m.status.status = 9; },
         "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mB_CHANNEL_STATUS : status=Unknown(9)"},
        {35,
         [](L3_to_L4_struct &m) {
             m.hdr.interface_id = 4;
             m.line.line_type[2] = -1;
             m.line.l1_state[2] = 7;
         },
         "{12,A,-1}(cref:0x00000000,l4ref:0x00000011) < L3L4mLINE_STATUS line_type=-1 L1_state=7"},
        {35, [](L3_to_L4_struct &m) { m.hdr.interface_id = 16; },
         "{12,A,-1}(cref:0x00000000,l4ref:0x00000011) < L3L4mLINE_STATUS line=8, exceeded line limit"},
        {37, nothing, "{12,A,-1}(cref:0x00000000,l4ref:0x00000011) < L3L4mL2_STATS"},
        {51, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mPRE_SEIZE"},
        {52, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mSEIZE_COMP"},
        {55, nothing, "{12,A,-1}(cref:0x00000000,l4ref:0x00000011) < L3L4mTXWINK_END"},
        {56, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mTX_HOOKFLASH_END"},
        {58, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mCALL_PROCEEDING"},
        {59, nothing, "{12,A,-1}(cref:0x00000000,l4ref:0x00000011) < L3L4mBOARD_ID"},
        {60, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mREJECT_JATE_REDIAL"},
        {64, [](L3_to_L4_struct &m) { m.status.status = 0; },
         "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mCAS_STATUS : status=QISDNbcsOUT_OF_SERVICE"},
        {66, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mEND_DIAL"},
        {68, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mACK_DOWNLOAD"},
        {75, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mCAS_CHAN_BLOCKED"},
        {76, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mCAS_CHAN_UNBLOCKED"},
        {78, nothing, "{12,A,-1}(cref:0x00000000,l4ref:0x00000011) < L3L4mCONTROL_DATA"},
        {85, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mCONFIGURATION_STATUS"},
        {86, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mLOOP_ON"},
        {87, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mLOOP_REVERSAL"},
        {88, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mRING_STATUS"},
        {89, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mCALLER_ID_DETECTED"},
        {90, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mACTIVATION_ACK_SIGNAL"},
        {91, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < L3L4mINFORMATION_ACK_SIGNAL"},
        {200, nothing, "{12,A,3}(cref:0x00000000,l4ref:0x00000011) < Unknown msg 0xC8"},
    };
    for (const Golden &g : rows) {
        L3_to_L4_struct m = SimL3Peer::Message(static_cast<uint8_t>(g.type), 3, 0x11, 0);
        g.fill(m);
        port->TraceL3L4Msg(&m);
        // The leading " ECC " and the closing newline pin down both ends, so a line with extra
        // text after the expected part does not match. The file keeps growing, so the search
        // covers the earlier rows as well.
        EXPECT_NE(traced().find(std::string(" ECC ") + g.line + "\n"), std::string::npos) << g.line;
    }
}

struct Golden4 {
    int type;
    void (*fill)(L4_to_L3_struct &m);
    const char *line;
};

// Sets byte 12 to 7 to show which types take their channel from it. Types 164, 198, 199, 237 and
// 250 print 7, while the other rows using this function print -1 although the byte is set.
void none4(L4_to_L3_struct &m) { m.body[4] = 7; /* byte 12 */ }

TEST_F(VsmiTest, GoldenLinesOfTheSentMessages)
{
    trace_on();
    const Golden4 rows[] = {
        {129,
         [](L4_to_L3_struct &m) {
             m.call.bchannel = 5;
             m.call.preference = 1;
             m.call.bearer = 0x20000;
             m.call.called_count = 3;
             std::memcpy(m.call.called, "100", 3);
             m.call.ie_count = 1;
             // 0xA1 is the one-byte Sending Complete element of Q.931. The trace finds it among
             // the added elements and prints "sending complete=1".
             m.call.ie_data[0] = 0xA1;
         },
         "{12,B,5}(cref:0x00000000,l4ref:0x00000021) > L4L3mCALL_REQUEST \n    called party=100\n    call "
         "type=0x20000\n    sending complete=1\n    preferred=1"},
        {130, none4, "{12,B,-1}(cref:0x00000000,l4ref:0x00000021) > L4L3mPROGRESS_REQUEST"},
        {131, [](L4_to_L3_struct &m) { m.at48.bchannel = 9; },
         "{12,B,9}(cref:0x00000000,l4ref:0x00000021) > L4L3mALERTING_REQUEST"},
        {132, [](L4_to_L3_struct &m) { m.at48.bchannel = 9; },
         "{12,B,9}(cref:0x00000000,l4ref:0x00000021) > L4L3mCONNECT_REQUEST"},
        {133, [](L4_to_L3_struct &m) { m.clear.cause = 16; },
         "{12,B,-1}(cref:0x00000000,l4ref:0x00000021) > L4L3mCLEAR_REQUEST : Cause=16"},
        {134, none4, "{12,B,-1}(cref:0x00000000,l4ref:0x00000021) > L4L3mFACILITY_REQUEST"},
        {135, none4, "{12,B,-1}(cref:0x00000000,l4ref:0x00000021) > L4L3mUSER_INFO"},
        {136, none4, "{12,B,-1}(cref:0x00000000,l4ref:0x00000021) > L4L3mUNIVERSAL"},
        {137, [](L4_to_L3_struct &m) { m.at16.bchannel = 2; },
         "{12,B,2}(cref:0x00000000,l4ref:0x00000021) > L4L3mCALL_PROCEEDING_REQUEST"},
        {138, [](L4_to_L3_struct &m) { m.at16.bchannel = 2; },
         "{12,B,2}(cref:0x00000000,l4ref:0x00000021) > L4L3mSETUP_ACK_REQUEST"},
        {139, none4, "{12,B,-1}(cref:0x00000000,l4ref:0x00000021) > L4L3mINFO_REQUEST"},
        {140, none4, "{12,B,-1}(cref:0x00000000,l4ref:0x00000021) > L4L3mRESEND_CALL_REQUEST"},
        {141, none4, "{12,B,-1}(cref:0x00000000,l4ref:0x00000021) > L4L3mCLEAR_CALL_REQUEST"},
        {161, none4, "{12,B,-1}(cref:0x00000000,l4ref:0x00000021) > L4L3mDISABLE_PROTOCOL"},
        {164, none4, "{12,B,7}(cref:0x00000000,l4ref:0x00000021) > L4L3mRESTART"},
        {167, [](L4_to_L3_struct &m) { m.hardware.layer1_activation = 1; },
         "{12,B,-1}(cref:0x00000000,l4ref:0x00000021) > L4L3mSET_HARDWARE Layer 1 Activation"},
        {167, [](L4_to_L3_struct &m) { m.hardware.bchannel_swap = 1; },
         "{12,B,-1}(cref:0x00000000,l4ref:0x00000021) > L4L3mSET_HARDWARE BChannel swap 1"},
        {182, none4, "{12,B,-1}(cref:0x00000000,l4ref:0x00000021) > L4L3mENABLE_PROTOCOL"},
        {189, none4, "{12,B,-1}(cref:0x00000000,l4ref:0x00000021) > L4L3mTX_WINK"},
        {190, none4, "{12,B,-1}(cref:0x00000000,l4ref:0x00000021) > L4L3mEND_DIAL"},
        {192, none4, "{12,B,-1}(cref:0x00000000,l4ref:0x00000021) > L4L3mTX_HOOKFLASH"},
        {198, none4, "{12,B,7}(cref:0x00000000,l4ref:0x00000021) > L4L3mENABLE_CAS"},
        {199, none4, "{12,B,7}(cref:0x00000000,l4ref:0x00000021) > L4L3mDISABLE_CAS"},
        {202, none4, "{12,B,-1}(cref:0x00000000,l4ref:0x00000021) > L4L3mDIAL"},
        {203, none4, "{12,B,-1}(cref:0x00000000,l4ref:0x00000021) > L4L3mDOWNLOAD"},
        {225, [](L4_to_L3_struct &m) { m.config.byte9 = 4; },
         "{12,B,4}(cref:0x00000000,l4ref:0x00000021) > L4L3mCONTROL_DATA"},
        {233, [](L4_to_L3_struct &m) { m.config.byte9 = 4; },
         "{12,B,4}(cref:0x00000000,l4ref:0x00000021) > L4L3mSET_CONFIGURATION"},
        {235, [](L4_to_L3_struct &m) { m.config.byte9 = 4; },
         "{12,B,4}(cref:0x00000000,l4ref:0x00000021) > L4L3mFORCE_CONNECTION_REQUEST"},
        {236,
         [](L4_to_L3_struct &m) {
             m.jate.sub_command = 3;
             m.jate.tracked = 200;
         },
         "{12,B,0}(cref:0x00000000,l4ref:0x00000021) > L4L3mJATE_REDIAL \n    QISDN_JATE_NUMBERS_TRACKED = 200"},
        {236, [](L4_to_L3_struct &m) { m.jate.sub_command = 1; },
         "{12,B,0}(cref:0x00000000,l4ref:0x00000021) > L4L3mJATE_REDIAL \n    QISDN_JATE_CLEAR_RESTRICTION"},
        {237, none4, "{12,B,7}(cref:0x00000000,l4ref:0x00000021) > L4L3mCALL_INFORMATION_RECEIVED"},
        {250, none4, "{12,B,7}(cref:0x00000000,l4ref:0x00000021) > Unknown messsage 0xFA"},
    };
    // Port 2 replaces the fixture's port 1, so these lines carry the letter B. The trace settings
    // do not belong to a port and stay in force across the exchange.
    delete peer;
    delete port;
    port = MakeTestPort(0x12, 2);
    peer = new SimL3Peer(port);
    for (const Golden4 &g : rows) {
        L4_to_L3_struct m{};
        m.hdr.message_type = static_cast<uint8_t>(g.type);
        m.hdr.l4_ref = 0x21;
        g.fill(m);
        port->TraceL4L3Msg(&m);
        EXPECT_NE(traced().find(std::string(" ECC ") + g.line + "\n"), std::string::npos) << g.line;
    }
    // The emergency numbers, each by its length byte.
    L4_to_L3_struct j{};
    j.hdr.message_type = L4L3mJATE_REDIAL;
    j.jate.sub_command = 2;
    j.jate.numbers[0] = {3, "110"};
    // The length of 30 is cut to the 24 digits the field holds, which are filled to the last byte
    // with no terminator. The third number has length 0 and still gets a line, with nothing after
    // the equals sign.
    j.jate.numbers[1].length = 30;  // a length past its 24 digits
    std::memcpy(j.jate.numbers[1].digits, "119119119119119119119119", 24);
    port->TraceL4L3Msg(&j);
    EXPECT_NE(traced().find("QISDN_JATE_LOAD_EMERG_NUMS\n    emergency number=110\n    emergency "
                            "number=119119119119119119119119\n    emergency number=\n"),
              std::string::npos);
}

TEST_F(VsmiTest, TraceLineFindsTheCallsBChannelAndCutsLongTexts)
{
    trace_on();
    (void)port->AddCall(4, VSMI_ACTIVE, 0x33);
    // Channel -1 makes the trace look the call up by board reference 0x33. The call sits on
    // logical channel 4, printed as board channel 5. The filter picks the sign before the text: a
    // colon for internal, > for sent and < for received messages.
    port->TraceMsg(ECC_TRACE_INTERNAL, 0, 0x33, -1, "x");
    EXPECT_NE(traced().find("{12,A,5}(cref:0x00000033,l4ref:0x00000000) : x\n"), std::string::npos);
    port->TraceMsg(ECC_TRACE_L4L3, 0, 0, -1, "y");
    EXPECT_NE(traced().find("{12,A,-1}(cref:0x00000000,l4ref:0x00000000) > y\n"), std::string::npos);
    // A null text is accepted and gives a line with the prefix alone.
    port->TraceMsg(ECC_TRACE_L3L4, 0, 0, -1, nullptr);
    EXPECT_NE(traced().find("{12,A,-1}(cref:0x00000000,l4ref:0x00000000) < \n"), std::string::npos);
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    // Moves on by one character after each match, so overlapping matches count too: "aa" occurs
    // twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The 51st SIP header of a call is dropped with one warning; extra DID
// digits past 255 characters of the called number are dropped and traced.
TEST_F(VsmiTest, DroppedHeadersAndDigitsAreTracedOnce)
{
    trace_on();
    // The header message must already appear with the filter at Warning. It is set back to Basic
    // below for the message about the digits.
    EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, ECC_OUT_FILE);
    const int32_t c = port->AddCall(2, VSMI_INCOMING_ALERTING, 4);
    for (int i = 0; i < 51; ++i) {
        CALL_EVENT e;
        std::memset(&e, 0, sizeof(e));
        e.code = VSMI_SIP_HEADER;
        e.cref = c;
        e.sip.length = 1;
        port->ProcessCallEvent(&e);
    }
    EXPECT_EQ(count(traced(), "More than 50 SIP headers received. Only 50 SIP headers will be stored"), 1u);
    EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, ECC_OUT_FILE);
    // The called number starts with 2 characters and the event brings 255 more. There is room for
    // 253 of them, so 2 + 253 = 255 remain and the last two are dropped, with one trace line for
    // the event.
    std::strcpy(port->GetCalledParty(c), "12");
    CALL_EVENT d;
    std::memset(&d, 0, sizeof(d));
    d.code = VSMI_EXTRA_DDI_DIGITS;
    d.cref = c;
    std::memset(d.ddi.digits, '5', 255);
    port->ProcessCallEvent(&d);
    EXPECT_EQ(std::strlen(port->GetCalledParty(c)), 255u);
    EXPECT_EQ(count(traced(), "Extra DID digits dropped"), 1u) << traced();
}

TEST_F(VsmiTest, NothingIsTracedWhenTheFilterIsOff)
{
    EccSetLogFile((dir + "/t.txt").c_str(), false);
    // The log file is set and the output is directed to it, so the level alone keeps the line out.
    EccSetTraceLevel(ECC_TRACE_L3L4, ECC_TRACE_ERROR, ECC_OUT_FILE);  // below Basic
    L3_to_L4_struct m = SimL3Peer::Message(L3L4mCONNECT, 3);
    port->TraceL3L4Msg(&m);
    EXPECT_EQ(traced().find("L3L4mCONNECT"), std::string::npos);
}

TEST_F(VsmiTest, PstnTracesByVerbAndCode)
{
    trace_on();
    const int32_t c = port->AddCall(2, VSMI_ACTIVE, 9);
    args_packet pa{};
    pa.verb = TOVK_VERB_DATA;
    // A DATA packet with code 0 goes through the same function as the requests; the last check of
    // the test shows that it left no request line.
    port->TracePSTNRequest(&pa, c);
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = 21;
    port->TracePSTNRequest(&pa, c);
    pa.specifier = 13;
    port->TracePSTNRequest(&pa, c);
    pa.verb = TOVK_VERB_EVENT;
    pa.specifier = 8;
    // Events are looked up by the board's reference, 9, where requests use the reference from
    // AddCall. Both lines still print both references, and the channel is 2 as given to AddCall,
    // not the board's number.
    port->TracePSTNEvent(&pa, 9);
    pa.specifier = 40;
    port->TracePSTNEvent(&pa, 9);
    const std::string t = traced();
    EXPECT_NE(t.find("TracePSTNRequest: Unknown PSTN_CC request code UNRECOGNIZED_REQUEST(21)"), std::string::npos);
    EXPECT_NE(t.find("{12,A,2}(cref:0x00000009,l4ref:0x00000001) > PSTR_CC_RESTART_REQUEST\n"), std::string::npos)
        << t;
    EXPECT_NE(t.find("{12,A,2}(cref:0x00000009,l4ref:0x00000001) < PSTN_CC_CONNECT_EVENT\n"), std::string::npos);
    EXPECT_NE(t.find("TracePSTNEvent: Unknown PSTN_CC event code UNRECOGNIZED_EVENT(40)"), std::string::npos);
    EXPECT_EQ(t.find("PSTN_CC_SETUP_REQUEST"), std::string::npos) << "DATA is not traced";
}

}  // namespace
