// The QSIG port classes against a scripted host QSIG stack: the factory
// rows and B-channel numbering, the start of the stack, the data link and
// the D-channel relay, outgoing and incoming calls with overlap digits,
// collisions, clearing, restarts, names and advice of charge; and what a
// sender other than the stack, or a malformed frame, cannot do.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include <ace/Init_ACE.h>

#include "ecc_module.h"
#include "ecc_qsig.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "qeltlog.h"
#include "sim_qsig_stack.h"

namespace {

// Runs once, after the last test of the whole program, because the timer and the log are shared by
// all tests and cannot be closed by a single fixture. The timer singleton is closed first, while
// ACE is still up.
class ClientShutdown : public ::testing::Environment {
public:
    void TearDown() override
    {
        CEccTimer::CloseSingleton();
        // ACE is finalised only when the log reports that it was initialised, so a run that never
        // started the log does not finalise a library it did not set up.
        if (QeltLogInitialized())
            ACE::fini();
    }
};
// The initialiser of this constant registers the environment before main runs the tests. The
// googletest framework takes ownership of the object, so nothing here may delete it; the pointer
// itself is not read again.
const ::testing::Environment *const kClientShutdown = ::testing::AddGlobalTestEnvironment(new ClientShutdown);

// Port configuration values the factory accepts: 21 gives a CECC_E1_QSIG and needs capability
// 0x200, 22 gives a CECC_T1_QSIG and needs 0x100.
constexpr QZxPortConfig kE1Qsig = 21, kT1Qsig = 22;
// The slot of the port under test. It appears in three forms: as the upper half of each user
// reference, as the specifier of relayed D-channel data, and as board interface id 2 x (3 - 1) =
// 4.
constexpr uint32_t kPort = 3;
// A user reference is the port in the upper 16 bits and a call in the lower 16. The value 0xFFFF
// in the lower half names the interface itself, so slot 3 gives 0x3FFFF.
constexpr uint32_t kInterfaceRef = (kPort << 16) | 0xFFFF;

// The settings the tests start from. Everything not set here is zero, so a feature such as call
// diversion, advice of charge or refusal of incomplete numbers is off until a test turns it on
// through settings() before make().
QZxPortInfo config(QZxPortConfig kind = kE1Qsig)
{
    QZxPortInfo c;
    std::memset(&c, 0, sizeof(c));
    c.port_config = kind;
    // With -1 the ports have their full set of B-channels, 30 on E1 and 23 on T1, as the numbering
    // test checks.
    c.fractional_channel_count = -1;
    // The E1 and T1 settings share a union, so only the member that belongs to the kind is filled.
    // The reference writes straight into c.
    QZxQsigShared &q = kind == kT1Qsig ? c.u.t1_qsig.q : c.u.e1_qsig.q;
    // An incoming number is complete at four digits: "1234" goes on at once, while "12" without
    // sending complete waits for more.
    q.max_did_digits = 4;
    q.did_timeout = 5;
    // With 255 the port leaves presentation to the argument of the call: argument 0 is sent as 0
    // and 1 as 1. A setting such as 0x21 overrides the argument, and 1 is sent even for argument
    // 0.
    q.presentation = 255;
    q.screening = 255;
    // High enough that the short numbers of most tests fit in the SETUP; the overlap tests lower
    // it to 4.
    q.max_overlapped_digits = 20;
    q.collision_priority = 0;
    q.call_diversion_completion_timer = 3000;
    // Only the four digits are copied, without a terminator; the memset above supplies the zero
    // that ends the string.
    std::memcpy(q.default_caller_id, "2000", 4);
    return c;
}

// Picks the union member by port_config, which must therefore be set already. The result refers
// into c and is valid only as long as c is.
QZxQsigShared &settings(QZxPortInfo &c) { return c.port_config == kT1Qsig ? c.u.t1_qsig.q : c.u.e1_qsig.q; }

// One port with a scripted stack attached. A test feeds input through stack->Event, Data or
// FromBoard, or calls the port directly, and then reads what the port sent from stack->Requests,
// Events or Board. Nothing waits: the answers are there when the call returns, and timers are
// fired by hand through ProcessTimer and ProcessPortTimer.
class Qsig : public ::testing::Test {
protected:
    // Owned by the fixture as a raw pointer: make() and TearDown delete it, and a test that
    // deletes it itself has to set it to null.
    CECC_QSIG *port = nullptr;
    // Built on the port, so it is reset before the port is deleted, both in make() and in
    // TearDown.
    std::unique_ptr<SimQsigStack> stack;
    std::string dir;

    // Creates no port, because the settings differ from test to test; each test calls make(), some
    // of them once per table row.
    void SetUp() override
    {
        ::setenv("QELT_TRACE_CONF", "/nonexistent/qeltcctrace.conf", 1);
        // mkdtemp replaces the six X characters in place, so the template has to be a writable
        // array and not a string literal. Afterwards it holds the name of the new directory.
        char tmpl[] = "/tmp/ecc_qsig_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    // The order matters: the stack goes before the port it is attached to, the port goes while
    // tracing is still set up, and the log file is let go before its directory is removed. Trace
    // levels are process-wide, so they are put back to none for the next test.
    void TearDown() override
    {
        stack.reset();
        delete port;
        port = nullptr;
        EccSetLogFile(nullptr, false);
        for (int f = 0; f < 7; ++f)
            EccSetTraceLevel(f, ECC_TRACE_NONE, 0);
        (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
    // A port of module 0x12, slot 3, with its data link up and every
    // B-channel taking calls, unless told otherwise.
    void make(const QZxPortInfo &cfg, bool up = true, QZxLineEncoding law = 0)
    {
        // A repeated make() replaces the earlier pair, the stack first and then its port. Calls,
        // references and records of the old port are gone, which gives every table row a fresh
        // start.
        stack.reset();
        delete port;
        // The capability mask has to match the kind, 0x100 for T1 and 0x200 for E1; the factory
        // returns null for a mismatch.
        CECC_DChannel *d = NewDChannel(cfg.port_config, cfg.port_config == kT1Qsig ? 0x100 : 0x200);
        ASSERT_NE(d, nullptr);
        port = dynamic_cast<CECC_QSIG *>(d);
        ASSERT_NE(port, nullptr);
        // Attached before the port is initialised, so that the stack is in place for whatever the
        // port sends from then on. The Clear() at the end drops this start-up traffic.
        stack = std::make_unique<SimQsigStack>(port);
        // The port gets the module number 0x12 and slot 3. The 30 is passed for T1 too, where the
        // port still reports 23 B-channels.
        ASSERT_TRUE(port->VSMIInitialise(nullptr, &cfg, law, 0x12, kPort, 30, nullptr, nullptr, false));
        // Without layer 1 an outgoing call fails with error 1. It is raised, and the reject flags
        // are cleared, even when the caller asks for the data link to stay down.
        port->Layer1(true);
        for (int b = 0; b < port->GetBChannelCount(); ++b)
            port->GetBChannelRecord(b)->SetReject(false);
        // Despite its name, this L3L4mERROR message with code 12 reports success. Brought up this
        // way, the port takes calls at once; a link that comes up through a PROTOCOL_STATUS
        // message has to sit out a pause first, which the data link test covers.
        if (up) {
            port->EnableProtocol();
            L3_to_L4_struct m{};
            m.hdr.message_type = L3L4mERROR;
            m.error.code = 12;  // the D channel was enabled: the link is up
            stack->FromBoard(m);
        }
        // Tests count messages from zero, so nothing that starting the port produced may remain in
        // the records.
        stack->Clear();
    }
    // Sends the verbose internal trace to a file in the test's directory, where traced() reads it.
    // Call it before the step whose trace line is to be checked.
    void trace_to_file()
    {
        EccSetLogFile((dir + "/t.txt").c_str(), false);
        EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
    }
    // Reads the whole trace file anew on each call. A file that does not exist gives an empty
    // string, so a search in it simply finds nothing.
    std::string traced()
    {
        std::ifstream f(dir + "/t.txt", std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // MakeCall with the arguments these tests do not vary filled in. The b argument is a B-channel
    // index, not a board channel, and an empty calling number makes the port send its default
    // caller id. On failure err tells why: 1 layer 1 down, 2 calling number too long, 3 the send
    // failed, 7 no free call record.
    bool call(int32_t *cref, int *err, const char *called, int b = 0, bool complete = true, const char *calling = "",
              uint8_t presentation = 0, const NAME_INFO *name = nullptr)
    {
        return port->MakeCall(cref, b, called, calling, presentation, 0, complete, false, 0, 0, 0, nullptr, err, name,
                              0, 0, 0, 0, 1);
    }
    // An incoming call of the stack on a board B-channel.
    void incoming(int32_t ref, int board_bchannel, const std::string &called, bool complete,
                  uint32_t xfer = 0, uint32_t l1 = 2, uint32_t ident = 0, bool exclusive = true)
    {
        // The reference is the stack's own and the channel is a board channel, so board channel 5
        // is the port's index 4. By default the bearer is speech with layer 1 value 2 (mu-law);
        // ident 0 means the channel is given by number, 1 by a map.
        stack->Event(N_CC_SETUP_IND_EVT, ref, [&](EccCmd &c) {
            c.Int(N_CC_BEARER_CAP_XFER_CAP, N_CC_TYPE_U8, xfer)
                .Int(N_CC_BEARER_CAP_L1_PROTO, N_CC_TYPE_U8, l1)
                .Text(N_CC_CALLED_PTY_ADDR, called.c_str(), called.size())
                .Text(N_CC_CALLING_PTY_ADDR, "5550001", 7)
                .Int(N_CC_CHAN_IDENT_NUM, N_CC_TYPE_U8, ident)
                .Int(N_CC_CHAN_IDENT_BCHANNEL, N_CC_TYPE_U8, uint32_t(board_bchannel))
                .Int(N_CC_CHAN_IDENT_EXCLUSIVE, N_CC_TYPE_U8, exclusive ? 1 : 0);
            // An incomplete number leaves the element out instead of sending it as 0, since its
            // absence is what lets the port go on collecting digits.
            if (complete)
                c.Int(N_CC_SENDING_COMPLETE, N_CC_TYPE_U8, 1);
        });
    }
};

TEST_F(Qsig, FactoryRowsNumberingAndSettings)
{
    EXPECT_EQ(NewDChannel(kE1Qsig, 0x100), nullptr) << "needs the E1 capability";
    EXPECT_EQ(NewDChannel(kT1Qsig, 0x200), nullptr) << "needs the T1 capability";
    QZxPortInfo cfg = config();
    settings(cfg).transfer_variant = 1;
    settings(cfg).reject_incomplete_did = 1;
    settings(cfg).disable_alerting = 1;
    settings(cfg).did_offset = 2;
    make(cfg, false);
    ASSERT_NE(dynamic_cast<CECC_E1_QSIG *>(port), nullptr);
    // E1 numbering skips the signalling timeslot 16: board channels 1 to 15 are indexes 0 to 14,
    // and 17 to 31 are 15 to 29. Channel 17 is thus index 17 - 2 = 15, and 0, 16 and 32 have no
    // index.
    struct Row {
        int board, index;
    } e1[] = {{1, 0}, {15, 14}, {16, -1}, {17, 15}, {31, 29}, {0, -1}, {32, -1}};
    for (const Row &r : e1)
        EXPECT_EQ(port->GetLogicalBChannel(r.board), r.index) << "E1 board channel " << r.board;
    EXPECT_EQ(port->GetVSMIBChannel(15), 17);
    EXPECT_EQ(port->GetVSMIBChannel(14), 15);
    // An index past the last B-channel gives 255, not a board channel; the opposite direction
    // reports a missing channel as -1.
    EXPECT_EQ(port->GetVSMIBChannel(30), 255);
    EXPECT_EQ(port->GetBChannelCount(), 30);
    EXPECT_EQ(port->GetTransferVariant(), 9) << "any transfer variant is QSIG's";
    EXPECT_TRUE(port->GetDisableAlerting());
    EXPECT_EQ(port->GetDIDOffset(), 2);
    EXPECT_FALSE(port->IsValidDDINumber("123")) << "shorter than 4 with reject_incomplete_did";
    EXPECT_TRUE(port->IsValidDDINumber("1234"));
    EXPECT_STREQ(port->GetDefaultCallerID(0), "2000");

    // T1 has no gap: board channels 1 to 23 are indexes 0 to 22, and 24 carries signalling. This
    // port also has the transfer variant and reject_incomplete_did at 0, so the variant stays 0
    // and a single digit is a valid number.
    make(config(kT1Qsig), false);
    ASSERT_NE(dynamic_cast<CECC_T1_QSIG *>(port), nullptr);
    EXPECT_EQ(port->GetBChannelCount(), 23);
    EXPECT_EQ(port->GetLogicalBChannel(23), 22);
    EXPECT_EQ(port->GetLogicalBChannel(24), -1);
    EXPECT_EQ(port->GetVSMIBChannel(22), 23);
    EXPECT_EQ(port->GetTransferVariant(), 0);
    EXPECT_TRUE(port->IsValidDDINumber("1")) << "incomplete DID allowed";
}

TEST_F(Qsig, StartEnableAndDisable)
{
    QZxPortInfo cfg = config();
    settings(cfg).disable_conn_ack = 1;
    settings(cfg).qsig_support = 1;
    settings(cfg).emulation = 1;
    settings(cfg).sabme = 0;
    make(cfg, false);
    // Starting the D-channel only initialises the stack's interface. The request goes to the
    // stack's address, facility 17, channel 1, module 0x8A (138), and carries the interface
    // reference because there is no call yet.
    port->ProcessDStart();
    auto init = stack->Requests(N_CC_INIT_STACK_REQ);
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].to.mm_bFacility, 17);
    EXPECT_EQ(init[0].to.mm_bChannel, 1);
    EXPECT_EQ(init[0].to.mm_bModule, 0x8A);
    EXPECT_EQ(init[0].user_ref(), kInterfaceRef);
    EXPECT_EQ(init[0].u(N_CC_INTFC_SEND_CONNACK), 1u);
    EXPECT_EQ(init[0].u(N_CC_INTFC_T302_TIMER), 20000u);
    EXPECT_EQ(init[0].u(N_CC_QSIG_SUPPORT), 1u);

    // Enabling works in two directions: a message to the board and a request to the stack, each
    // sent once.
    port->EnableProtocol();
    const auto en = stack->Board(L4L3mENABLE_PROTOCOL);
    ASSERT_EQ(en.size(), 1u);
    // All 512 bytes of the board message are compared, so a value written at a wrong offset is
    // caught as well as a missing one. Four bytes are set and the rest must be zero; byte 0 is 2 x
    // (3 - 1) = 4.
    uint8_t expect[512] = {};
    expect[0] = 4;  // interface id of slot 3
    expect[1] = L4L3mENABLE_PROTOCOL;
    expect[81] = 1;  // network side
    expect[83] = 1;  // sabme 0
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&en[0]);
    for (size_t i = 0; i < sizeof expect; ++i)
        EXPECT_EQ(raw[i], expect[i]) << "byte " << i;
    ASSERT_EQ(stack->Requests(N_CC_ENABLE_INTFC_REQ).size(), 1u);
    EXPECT_EQ(stack->Requests(N_CC_ENABLE_INTFC_REQ)[0].user_ref(), kInterfaceRef);
    EXPECT_TRUE(port->InService());

    stack->Clear();
    port->DisableProtocol();
    EXPECT_EQ(stack->Requests(N_CC_DISABLE_INTFC_REQ).size(), 1u);
    EXPECT_EQ(stack->Board(L4L3mDISABLE_PROTOCOL).size(), 1u);
    EXPECT_FALSE(port->InService());
    stack->Clear();
    // Disabling twice must stay silent towards both the board and the stack, because the first
    // call already took the port out of service.
    port->DisableProtocol();
    EXPECT_TRUE(stack->sent.empty() && stack->board.empty()) << "already out of service";

    // With reject_incomplete_did the stack's T302 is short; the port's end
    // tells the stack the interface is gone.
    settings(cfg).reject_incomplete_did = 1;
    make(cfg, false);
    port->ProcessDStart();
    // With reject_incomplete_did the value drops from 20000 to 250.
    EXPECT_EQ(stack->Requests(N_CC_INIT_STACK_REQ).at(0).u(N_CC_INTFC_T302_TIMER), 250u);
    // The request to be checked is sent by the port's destructor, so the stack object has to
    // outlive the port. It is taken out of the unique_ptr, told to forget the port, and deleted by
    // hand at the end. The port pointer is set to null so that TearDown does not delete it again.
    SimQsigStack *keep = stack.release();
    keep->Forget();
    delete port;
    port = nullptr;
    EXPECT_EQ(keep->Requests(N_CC_DISABLE_INTFC_REQ).size(), 1u);
    delete keep;
}

TEST_F(Qsig, DataLinkComesUpAfterAPauseThatAStatusChangeCancels)
{
    // The link is left down, since the test itself walks it through the board's status messages.
    make(config(), false);
    port->EnableProtocol();
    stack->Clear();
    L3_to_L4_struct st{};
    st.hdr.message_type = L3L4mPROTOCOL_STATUS;
    st.status.status = L3L4_PORT_UP;
    stack->FromBoard(st);
    ASSERT_EQ(stack->Events(N_CC_L2_UP_EVT).size(), 1u);
    EXPECT_EQ(stack->Events(N_CC_L2_UP_EVT)[0].user_ref(), kInterfaceRef);
    EXPECT_TRUE(port->Layer2Up());
    // The id of the running pause timer, or 0 when no pause is running. ProcessPortTimer acts only
    // on an id equal to this one.
    const uint32_t pause = port->LinkUpTimer();
    ASSERT_NE(pause, 0u) << "the B-channels wait for a timer, the event thread does not sleep";
    int32_t cref = 0;
    int err = -1;

    // The same status again changes nothing; the link goes down before the
    // pause ends: the pause is over, its late expiry does nothing.
    stack->FromBoard(st);
    EXPECT_EQ(stack->Events(N_CC_L2_UP_EVT).size(), 1u);
    st.status.status = L3L4_PORT_ESTABLISHING;
    stack->FromBoard(st);
    EXPECT_EQ(stack->Events(N_CC_L2_DOWN_EVT).size(), 1u);
    EXPECT_FALSE(port->Layer2Up());
    EXPECT_EQ(port->LinkUpTimer(), 0u);
    // The pause was cancelled when the link went down, so its id matches nothing any more. If a
    // late expiry were honoured, the B-channels would open on a link that is down.
    port->ProcessPortTimer(pause);

    st.status.status = L3L4_PORT_UP;
    stack->FromBoard(st);
    const uint32_t again = port->LinkUpTimer();
    ASSERT_NE(again, 0u);
    // An expiry with a foreign id leaves the pause running; only the matching id on the next step
    // ends it, after which a call can be placed.
    port->ProcessPortTimer(again + 1000);  // another timer's id
    EXPECT_EQ(port->LinkUpTimer(), again);
    port->ProcessPortTimer(again);
    EXPECT_EQ(port->LinkUpTimer(), 0u);
    EXPECT_TRUE(call(&cref, &err, "1234")) << err;

    // The stack asks for the link's state.
    stack->Clear();
    stack->Request(N_CC_REQ_L2_STATUS_REQ);
    // For a link that is up the answer is two events in this order, the establish event and then
    // the up event. For a link that is down it is the down event alone.
    ASSERT_EQ(stack->sent.size(), 2u);
    EXPECT_EQ(stack->sent[0].specifier, uint32_t(N_CC_L2_DL_EST_CO_EVT));
    EXPECT_EQ(stack->sent[1].specifier, uint32_t(N_CC_L2_UP_EVT));
    st.status.status = L3L4_PORT_DOWN;
    stack->FromBoard(st);
    // The status change above has sent its own down event; it is dropped here so that the one
    // counted below is the answer to the request.
    stack->Clear();
    stack->Request(N_CC_REQ_L2_STATUS_REQ);
    ASSERT_EQ(stack->sent.size(), 1u);
    EXPECT_EQ(stack->sent[0].specifier, uint32_t(N_CC_L2_DOWN_EVT));
}

TEST_F(Qsig, DChannelFramesAreRelayedWholeOrNotAtAll)
{
    make(config());
    L3_to_L4_struct m{};
    m.hdr.message_type = L3L4mCONTROL_DATA;
    // From the board to the stack: the frame leaves as a DATA packet whose specifier is the port
    // number, 3, where request packets carry a request code.
    m.control.count = 5;
    std::memcpy(m.control.data, "\x02\x01\x7F\x08\x01", 5);
    stack->FromBoard(m);
    ASSERT_EQ(stack->sent.size(), 1u);
    EXPECT_EQ(stack->sent[0].verb, uint32_t(TOVK_VERB_DATA));
    EXPECT_EQ(stack->sent[0].specifier, kPort);
    EXPECT_EQ(stack->sent[0].data, std::string("\x02\x01\x7F\x08\x01", 5));
    EXPECT_EQ(stack->sent[0].to.mm_bModule, 0x8A);

    // The count now claims more bytes than the board message holds. The frame is dropped, not cut
    // short, so the number of packets sent stays at the one from the first frame.
    m.control.count = 495;  // past the message
    stack->FromBoard(m);
    EXPECT_EQ(stack->sent.size(), 1u);

    // The other direction, from the stack to the board. The last row claims 8 x 40 = 320 bits,
    // which is 40 bytes, for a frame that carries 3.
    struct Row {
        const char *what;
        size_t bytes;
        int64_t bits;
        bool relayed;
    } rows[] = {
        {"a frame", 3, -1, true},
        {"a frame filling the message", 502, -1, true},
        {"a frame past the message", 503, -1, false},
        {"a bit count past the bytes carried", 3, 8 * 40, false},
    };
    for (const Row &r : rows) {
        stack->Clear();
        const std::string frame(r.bytes, '\x5A');
        // The data names port 2 although the port under test is in slot 3. The board interface
        // follows the packet's specifier, 2 x (2 - 1) = 2, and not the slot of the port that
        // handles it.
        stack->Data(frame, r.bits, 2);
        const auto out = stack->Board(L4L3mCONTROL_DATA);
        ASSERT_EQ(out.size(), r.relayed ? 1u : 0u) << r.what;
        if (!r.relayed)
            continue;
        EXPECT_EQ(out[0].hdr.interface_id, 2) << "2 x (specifier - 1)";
        EXPECT_EQ(out[0].control.count, r.bytes);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(out[0].control.data), r.bytes), frame);
    }
}

TEST_F(Qsig, OverlapSendingOfTenDigitsWithFourAtATime)
{
    QZxPortInfo cfg = config();
    // Ten digits remain of "12#34*567890" once '#' and '*' are dropped. With four per message they
    // go out as "1234" in the SETUP, then "5678" and "90" in two INFO requests after the stack's
    // SETUP_ACK.
    settings(cfg).max_overlapped_digits = 4;
    settings(cfg).send_dialcomplete = 1;
    make(cfg);
    int32_t cref = 0;
    int err = -1;
    ASSERT_TRUE(call(&cref, &err, "12#34*567890", 15)) << err;
    EXPECT_EQ(err, 0);
    auto setup = stack->Requests(N_CC_SETUP_REQ);
    ASSERT_EQ(setup.size(), 1u);
    const SimQsigStack::Packet &s = setup[0];
    // The port picks the reference of an outgoing call and the stack uses it in its events. For an
    // incoming call the stack picks it, and GetOurCref translates it to the port's own.
    EXPECT_EQ(s.user_ref(), (kPort << 16) | uint32_t(cref)) << "an outgoing call's stack reference is its own";
    EXPECT_EQ(s.text(N_CC_CALLED_PTY_ADDR), "1234") << "'#' and '*' are not sent";
    EXPECT_EQ(s.u(N_CC_CHAN_IDENT_BCHANNEL), 17u) << "index 15 is board channel 17";
    EXPECT_EQ(s.u(N_CC_CHAN_IDENT_EXCLUSIVE), 1u);
    EXPECT_EQ(s.u(N_CC_BEARER_CAP_L1_PROTO), 3u) << "A-law";
    EXPECT_EQ(s.u(N_CC_BEARER_CAP_XFER_RATE), 16u);
    EXPECT_FALSE(s.has(N_CC_SENDING_COMPLETE)) << "not en bloc";
    EXPECT_EQ(s.text(N_CC_CALLING_PTY_ADDR), "2000") << "the default caller id";

    stack->Clear();
    stack->Event(N_CC_SETUP_ACK_EVT, cref);
    const auto info = stack->Requests(N_CC_INFO_REQ);
    ASSERT_EQ(info.size(), 2u);
    EXPECT_EQ(info[0].text(N_CC_CALLED_PTY_ADDR), "5678");
    EXPECT_FALSE(info[0].has(N_CC_SENDING_COMPLETE));
    EXPECT_EQ(info[1].text(N_CC_CALLED_PTY_ADDR), "90");
    // Only the last part of the number carries sending complete, which send_dialcomplete asks for;
    // on the part before it the far end would take the number as finished too early.
    EXPECT_EQ(info[1].u(N_CC_SENDING_COMPLETE), 1u);
    stack->Clear();
    stack->Event(N_CC_SETUP_ACK_EVT, cref);
    EXPECT_TRUE(stack->Requests(N_CC_INFO_REQ).empty()) << "the digits went once";

    // En bloc when the first message holds all digits: sending complete in
    // the SETUP, and nothing is left for a SETUP_ACK.
    int32_t second = 0;
    // Four digits against a limit of four: a number that just fills the first message already
    // counts as complete.
    ASSERT_TRUE(call(&second, &err, "5551", 1)) << err;
    setup = stack->Requests(N_CC_SETUP_REQ);
    ASSERT_EQ(setup.size(), 1u);
    EXPECT_EQ(setup[0].text(N_CC_CALLED_PTY_ADDR), "5551");
    EXPECT_EQ(setup[0].u(N_CC_SENDING_COMPLETE), 1u);
    stack->Clear();
    stack->Event(N_CC_SETUP_ACK_EVT, second);
    EXPECT_TRUE(stack->Requests(N_CC_INFO_REQ).empty());
}

TEST_F(Qsig, CallingPartyAndBearerOfAnOutgoingCall)
{
    // A presentation setting of 255 defers to the argument of the call, and 0x21 overrides it. A
    // restricted number is left out of the SETUP altogether, while its presentation and number
    // type are still sent.
    struct Row {
        const char *what;
        QZxLineEncoding law;
        int32_t presentation_setting;
        uint8_t presentation_arg;
        const char *calling;
        bool number_sent;
        uint32_t presentation_sent;
        uint32_t l1;
    } rows[] = {
        {"allowed, mu-law", 1, 255, 0, "5550100", true, 0, 2},
        {"restricted by the application", 0, 255, 1, "5550100", false, 1, 3},
        {"restricted by the port", 0, 0x21, 0, "5550100", false, 1, 3},
    };
    for (const Row &r : rows) {
        QZxPortInfo cfg = config();
        settings(cfg).presentation = r.presentation_setting;
        // Only the low four bits of this setting become the number type: 0x12 is sent as 2.
        settings(cfg).numbering_type = 0x12;
        make(cfg, true, r.law);
        int32_t cref = 0;
        int err = -1;
        ASSERT_TRUE(call(&cref, &err, "77", 0, true, r.calling, r.presentation_arg)) << r.what;
        const auto s = stack->Requests(N_CC_SETUP_REQ).at(0);
        EXPECT_EQ(s.has(N_CC_CALLING_PTY_ADDR), r.number_sent) << r.what;
        EXPECT_EQ(s.u(N_CC_CALLING_PTY_PRESENTATION), r.presentation_sent) << r.what;
        EXPECT_EQ(s.u(N_CC_CALLING_PTY_NUM_TYPE), 2u) << r.what << ": low 4 bits";
        EXPECT_EQ(s.u(N_CC_BEARER_CAP_L1_PROTO), r.l1) << r.what;
    }
    int32_t cref = 0;
    int err = -1;
    // These refusals use the port left over from the last row. Its link is up, so the first
    // failure can only come from the length of the calling number; the second has a valid number
    // and fails on layer 1.
    EXPECT_FALSE(call(&cref, &err, "77", 0, true, "1234567890123456789012345"));
    EXPECT_EQ(err, 2) << "a calling number of 25 characters";
    port->Layer1(false);
    EXPECT_FALSE(call(&cref, &err, "77"));
    EXPECT_EQ(err, 1);
}

TEST_F(Qsig, IncomingCallsCollectDigitsOrAlertAtOnce)
{
    make(config());
    // All four digits and sending complete: the call needs no collecting and is accepted with
    // CALL_PROC in the same step. Board channel 5 is index 4.
    incoming(0x51, 5, "1234", true);
    // Translates the stack's reference to the port's own. A result of 0 means that the port has no
    // such call, which the tests for refused and foreign events rely on.
    int32_t c = port->GetOurCref(0x51, ECC_ACTIVE_CALL);
    ASSERT_NE(c, 0);
    EXPECT_EQ(port->GetCallState(c), VSMI_INCOMING_ALERTING);
    auto proc = stack->Requests(N_CC_CALL_PROC_REQ);
    ASSERT_EQ(proc.size(), 1u);
    EXPECT_EQ(proc[0].user_ref(), (kPort << 16) | 0x51u) << "the stack's own reference";
    EXPECT_EQ(proc[0].u(N_CC_CHAN_IDENT_BCHANNEL), 5u);
    EXPECT_EQ(port->GetBChannel(c), 4);

    // Two digits of four, no sending complete: SETUP_ACK, then INFO.
    stack->Clear();
    incoming(0x52, 17, "12", false);
    c = port->GetOurCref(0x52, ECC_ACTIVE_CALL);
    ASSERT_NE(c, 0);
    EXPECT_EQ(port->GetCallState(c), VSMI_INCOMING_STARTED);
    ASSERT_EQ(stack->Requests(N_CC_SETUP_ACK_REQ).size(), 1u);
    EXPECT_EQ(stack->Requests(N_CC_SETUP_ACK_REQ)[0].u(N_CC_CHAN_IDENT_BCHANNEL), 17u);
    EXPECT_TRUE(stack->Requests(N_CC_CALL_PROC_REQ).empty());
    // Digits from INFO are appended to those of the SETUP. "12" and "3" make three of four, so the
    // port still waits; "4" completes "1234" and brings the CALL_PROC.
    stack->Event(N_CC_INFO_EVT, 0x52, [](EccCmd &e) { e.Text(N_CC_CALLED_PTY_ADDR, "3", 1); });
    EXPECT_TRUE(stack->Requests(N_CC_CALL_PROC_REQ).empty()) << "3 of 4 digits";
    stack->Event(N_CC_INFO_EVT, 0x52, [](EccCmd &e) { e.Text(N_CC_CALLED_PTY_ADDR, "4", 1); });
    EXPECT_EQ(stack->Requests(N_CC_CALL_PROC_REQ).size(), 1u);
    EXPECT_STREQ(port->GetCalledParty(c), "1234");

    // The DID timer ends the collection with what came.
    stack->Clear();
    incoming(0x53, 18, "9", false);
    c = port->GetOurCref(0x53, ECC_ACTIVE_CALL);
    ASSERT_NE(c, 0);
    // Fires the call's timer directly instead of waiting for it. The single digit "9" is enough
    // here because reject_incomplete_did is off.
    port->ProcessTimer(c);
    EXPECT_EQ(stack->Requests(N_CC_CALL_PROC_REQ).size(), 1u);
    EXPECT_NE(port->GetCallState(c), VSMI_INCOMING_STARTED);
}

TEST_F(Qsig, IncomingCallsRefused)
{
    // A null trace has two meanings, told apart by the board channel: the first row is accepted,
    // while the row for timeslot 16 is refused like the others but has no trace text to look for.
    struct Row {
        const char *what;
        uint32_t xfer, l1, ident;
        int board;
        const char *trace;
    } rows[] = {
        {"7 kHz audio is taken", 17, 2, 0, 1, nullptr},
        {"unrestricted digital", 8, 2, 0, 1, "Unsupported Bearing Cap IE parameter xfer_cap=0x8"},
        {"A-law unrestricted digital", 8, 3, 0, 1, "Unsupported Bearing Cap IE parameter- xfer_cap=0x8"},
        {"layer 1 other than G.711", 0, 5, 0, 1, "Unsupported Bearing Cap IE parameter- layer1=0x5"},
        {"a channel map", 0, 2, 1, 1, "Unsupported Chann Ident IE- bchann coding"},
        {"the signalling timeslot", 0, 2, 0, 16, nullptr},
    };
    int32_t ref = 0x60;
    for (const Row &r : rows) {
        // A fresh port per row keeps the counts to one call; the reference grows as well, so a
        // disconnect that names an earlier row's call would be noticed.
        make(config());
        trace_to_file();
        incoming(++ref, r.board, "1234", true, r.xfer, r.l1, r.ident);
        const auto d = stack->Requests(N_CC_DISCONNECT_REQ);
        if (r.trace == nullptr && r.board != 16) {
            EXPECT_TRUE(d.empty()) << r.what;
            continue;
        }
        ASSERT_EQ(d.size(), 1u) << r.what;
        // Cause 88 goes back under the stack's own reference, and no CALL_PROC may have gone out
        // before it.
        EXPECT_EQ(d[0].u(N_CC_CAUSE_CODE), 88u) << r.what;
        EXPECT_EQ(d[0].user_ref(), (kPort << 16) | uint32_t(ref)) << r.what;
        EXPECT_TRUE(stack->Requests(N_CC_CALL_PROC_REQ).empty()) << r.what;
        if (r.trace != nullptr) {
            EXPECT_NE(traced().find(r.trace), std::string::npos) << r.what << "\n" << traced();
        }
    }
}

TEST_F(Qsig, CollisionOnAnExclusiveChannel)
{
    // The incoming call wins only when the port has priority 1 and the caller insists on the
    // channel. In the other rows the outgoing call keeps it.
    struct Row {
        const char *what;
        int64_t priority;
        bool exclusive;
        bool incoming_wins;
    } rows[] = {
        {"priority a", 0, true, false},
        {"priority b, exclusive", 1, true, true},
        {"priority b, preferred only", 1, false, false},
    };
    for (const Row &r : rows) {
        QZxPortInfo cfg = config();
        settings(cfg).collision_priority = r.priority;
        make(cfg);
        int32_t out = 0;
        int err = -1;
        // Index 2 is board channel 3, the channel the incoming call then asks for. The Clear()
        // removes the outgoing SETUP before the collision is looked at.
        ASSERT_TRUE(call(&out, &err, "1234", 2)) << r.what;
        stack->Clear();
        incoming(0x70, 3, "1234", true, 0, 2, 0, r.exclusive);
        const auto d = stack->Requests(N_CC_DISCONNECT_REQ);
        // Exactly one of the two calls is disconnected. The losing outgoing call gets cause 17
        // under the port's reference, a refused incoming call gets cause 44 under the stack's.
        ASSERT_EQ(d.size(), 1u) << r.what;
        if (r.incoming_wins) {
            EXPECT_EQ(d[0].u(N_CC_CAUSE_CODE), 17u) << r.what;
            EXPECT_EQ(d[0].user_ref(), (kPort << 16) | uint32_t(out)) << r.what << ": the outgoing call goes";
            EXPECT_EQ(stack->Requests(N_CC_CALL_PROC_REQ).size(), 1u) << r.what;
        } else {
            EXPECT_EQ(d[0].u(N_CC_CAUSE_CODE), 44u) << r.what;
            EXPECT_EQ(d[0].user_ref(), (kPort << 16) | 0x70u) << r.what << ": the incoming call is refused";
        }
    }
}

TEST_F(Qsig, ClearingFromBothEnds)
{
    make(config());
    int32_t cref = 0;
    int err = -1;
    ASSERT_TRUE(call(&cref, &err, "1234"));
    stack->Event(N_CC_CALL_PROC_EVT, cref);
    stack->Event(N_CC_CONNECT_EVT, cref, [](EccCmd &c) { c.Text(N_CC_CONNECTED_ADDR, "4321", 4); });
    EXPECT_EQ(port->GetCallState(cref), VSMI_ACTIVE);
    EXPECT_STREQ(port->GetConnectedAddr(cref), "4321");
    stack->Clear();
    ASSERT_TRUE(port->DropCall(cref, 0, &err));
    auto d = stack->Requests(N_CC_DISCONNECT_REQ);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].u(N_CC_CAUSE_CODE), 16u) << "cause 0 is sent as 16";
    // Dropping a call that is already clearing reports success but sends nothing, so the count
    // stays at the one DISCONNECT from the first drop.
    ASSERT_TRUE(port->DropCall(cref, 0, &err));
    EXPECT_EQ(stack->Requests(N_CC_DISCONNECT_REQ).size(), 1u) << "one disconnect per call";
    stack->Event(N_CC_CLEAR_RQ_EVT, cref, [](EccCmd &c) { c.Int(N_CC_CAUSE_CODE, N_CC_TYPE_U8, 16); });
    EXPECT_NE(port->GetCallState(cref), VSMI_ACTIVE);

    // The far end clears: RELEASE answers its DISCONNECT with its cause.
    incoming(0x81, 2, "1234", true);
    const int32_t c = port->GetOurCref(0x81, ECC_ACTIVE_CALL);
    ASSERT_NE(c, 0);
    stack->Clear();
    stack->Event(N_CC_DISCONNECT_EVT, 0x81, [](EccCmd &e) {
        e.Int(N_CC_CAUSE_CODE, N_CC_TYPE_U8, 31).Int(N_CC_CAUSE_LOCATION, N_CC_TYPE_U8, 2);
    });
    // The RELEASE repeats the cause and location of the DISCONNECT, 31 and 2. A second DISCONNECT
    // for the same call brings no second RELEASE.
    const auto rel = stack->Requests(N_CC_RELEASE_REQ);
    ASSERT_EQ(rel.size(), 1u);
    EXPECT_EQ(rel[0].u(N_CC_CAUSE_CODE), 31u);
    EXPECT_EQ(rel[0].u(N_CC_CAUSE_LOCATION), 2u);
    EXPECT_EQ(rel[0].user_ref(), (kPort << 16) | 0x81u);
    stack->Event(N_CC_DISCONNECT_EVT, 0x81);
    EXPECT_EQ(stack->Requests(N_CC_RELEASE_REQ).size(), 1u) << "already clearing";
}

TEST_F(Qsig, EventsOfNoCallAndOfOtherSendersAreDropped)
{
    make(config());
    trace_to_file();
    // No call has the reference 0x999. The event is dropped without an answer and leaves a trace
    // line, in which the module number 0x12 is printed in hexadecimal as 12.
    stack->Event(N_CC_CONNECT_EVT, 0x999);
    EXPECT_TRUE(stack->sent.empty());
    EXPECT_NE(traced().find("Unable to find call record, port 3, module 12"), std::string::npos) << traced();

    // Another session sends the module a set-up under facility 17.
    stack->EventFrom(0x12, N_CC_SETUP_IND_EVT, 0x44, [](EccCmd &c) {
        c.Int(N_CC_BEARER_CAP_L1_PROTO, N_CC_TYPE_U8, 2)
            .Int(N_CC_CHAN_IDENT_NUM, N_CC_TYPE_U8, 0)
            .Int(N_CC_CHAN_IDENT_BCHANNEL, N_CC_TYPE_U8, 1)
            .Int(N_CC_SENDING_COMPLETE, N_CC_TYPE_U8, 1);
    });
    EXPECT_EQ(port->GetOurCref(0x44, ECC_ACTIVE_CALL), 0);
    EXPECT_TRUE(stack->sent.empty());
    EXPECT_NE(traced().find("not the QSIG stack"), std::string::npos);
    // The stack's module byte on another channel or machine is not the stack.
    for (m_tovk_addr from : {m_tovk_addr{17, 2, 0x8A, 0}, m_tovk_addr{17, 1, 0x8A, 7}, m_tovk_addr{18, 1, 0x8A, 0}}) {
        stack->EventFromAddr(from, N_CC_SETUP_IND_EVT, 0x46, [](EccCmd &c) {
            c.Int(N_CC_BEARER_CAP_L1_PROTO, N_CC_TYPE_U8, 2)
                .Int(N_CC_CHAN_IDENT_NUM, N_CC_TYPE_U8, 0)
                .Int(N_CC_CHAN_IDENT_BCHANNEL, N_CC_TYPE_U8, 1)
                .Int(N_CC_SENDING_COMPLETE, N_CC_TYPE_U8, 1);
        });
        EXPECT_EQ(port->GetOurCref(0x46, ECC_ACTIVE_CALL), 0) << int(from.mm_bChannel) << " " << int(from.mm_bMachine);
    }
    EXPECT_TRUE(stack->sent.empty());
    // ... nor can it clear the stack's calls.
    incoming(0x45, 1, "1234", true);
    const int32_t c = port->GetOurCref(0x45, ECC_ACTIVE_CALL);
    ASSERT_NE(c, 0);
    // Clearing here makes the last sent.empty() check cover both the foreign clear request and the
    // repeated SETUP_IND.
    stack->Clear();
    stack->EventFrom(0x12, N_CC_CLEAR_RQ_EVT, 0x45);
    EXPECT_EQ(port->GetOurCref(0x45, ECC_ACTIVE_CALL), c);
    // A second SETUP_IND for a live reference makes no second call.
    incoming(0x45, 2, "1234", true);
    EXPECT_TRUE(stack->sent.empty());
    // The repeated SETUP_IND asked for board channel 2, index 1. No call may sit there, and the
    // first call keeps its reference.
    EXPECT_EQ(port->GetOurCrefFromBChannel(1, ECC_ACTIVE_CALL), 0);
}

TEST_F(Qsig, RestartsByClass)
{
    // A num or board of -1 leaves that element out of the message. The restarts column is the
    // number of B-channels restarted: one for class 0, all 30 for classes 6 and 7, none when the
    // message is refused.
    struct Row {
        const char *what;
        int64_t klass, num, board;
        size_t restarts;
        const char *trace;
    } rows[] = {
        {"class 0, one channel", 0, 0, 17, 1, nullptr},
        {"class 6, all channels", 6, -1, -1, 30, nullptr},
        {"class 7, all channels", 7, -1, -1, 30, nullptr},
        {"class 0 without its channel", 0, 0, -1, 0, "B-chan missing with Class=0 in RESTART message"},
        {"class 0 with a channel map", 0, 1, 17, 0, "Unsupported Chann Ident IE- bchann coding"},
        {"a reserved class", 5, -1, -1, 0, "Class missing or reserved value used from RESTART message"},
    };
    for (const Row &r : rows) {
        make(config());
        trace_to_file();
        // A call on board channel 17, which the first row restarts by number and classes 6 and 7
        // restart with all the others. It must be gone exactly when channels were restarted.
        incoming(0x90, 17, "1234", true);
        ASSERT_NE(port->GetOurCref(0x90, ECC_ACTIVE_CALL), 0);
        stack->Clear();
        // The channel identification comes after the class.
        stack->Event(N_CC_RESTART_EVT, -1, [&](EccCmd &c) {
            c.Int(N_CC_RESTART_IND_CLASS, N_CC_TYPE_U8, uint32_t(r.klass));
            if (r.num >= 0)
                c.Int(N_CC_CHAN_IDENT_NUM, N_CC_TYPE_U8, uint32_t(r.num));
            if (r.board >= 0)
                c.Int(N_CC_CHAN_IDENT_BCHANNEL, N_CC_TYPE_U8, uint32_t(r.board));
        });
        const auto rs = stack->Requests(N_CC_RESTART_REQ);
        EXPECT_EQ(rs.size(), r.restarts) << r.what;
        if (r.restarts == 1) {
            EXPECT_EQ(rs[0].u(N_CC_CHAN_IDENT_BCHANNEL), 17u) << r.what;
        }
        // A refused restart is acknowledged as well, with the class that was received. The
        // acknowledgement names a channel only when a single channel was restarted.
        const auto ack = stack->Requests(N_CC_RESTART_ACK_REQ);
        ASSERT_EQ(ack.size(), 1u) << r.what;
        EXPECT_EQ(ack[0].u(N_CC_RESTART_IND_CLASS), uint32_t(r.klass)) << r.what;
        EXPECT_EQ(ack[0].has(N_CC_CHAN_IDENT_BCHANNEL), r.restarts == 1) << r.what;
        EXPECT_EQ(port->GetOurCref(0x90, ECC_ACTIVE_CALL) == 0, r.restarts > 0) << r.what;
        if (r.trace != nullptr) {
            EXPECT_NE(traced().find(r.trace), std::string::npos) << r.what;
        }
    }
    // Our own restart of one B-channel.
    make(config());
    // Restart takes an index, so 15 goes out as board channel 17, with class 0 and under the
    // interface reference since no call is involved.
    port->Restart(15);
    const auto init = stack->Requests(N_CC_RESTART_INIT_REQ);
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].u(N_CC_RESTART_IND_CLASS), 0u);
    EXPECT_EQ(init[0].u(N_CC_CHAN_IDENT_BCHANNEL), 17u);
    EXPECT_EQ(init[0].user_ref(), kInterfaceRef);
}

TEST_F(Qsig, RecordsAreGivenBackOrMissedAloud)
{
    make(config());
    // The number of free call records before the failure. Without the give-back each failed send
    // would use up one record, and in time no call could be placed.
    const int free_before = port->CountFree();
    stack->fail_sends = true;
    int32_t cref = 0;
    int err = -1;
    EXPECT_FALSE(call(&cref, &err, "1234"));
    EXPECT_EQ(err, 3);
    EXPECT_EQ(port->CountFree(), free_before) << "a failed set-up gives its record back";
    stack->fail_sends = false;

    // Every record taken: the stack hears cause 34 for its own reference.
    int made = 0;
    // Calls are placed until one fails, which has to be for lack of records, error 7. The
    // remainder keeps the B-channel index within 0 to 29 however many records there are.
    while (call(&cref, &err, "1234", made % 30))
        ++made;
    EXPECT_EQ(err, 7);
    EXPECT_EQ(port->CountFree(), 0);
    stack->Clear();
    // (A reference beyond our own call references: those name our calls.)
    incoming(0x7001, 5, "1234", true);
    const auto d = stack->Requests(N_CC_DISCONNECT_REQ);
    ASSERT_EQ(d.size(), 1u);
    // There is no record to hold the incoming call, yet the stack still gets an answer, cause 34
    // under its own reference, and does not keep waiting.
    EXPECT_EQ(d[0].u(N_CC_CAUSE_CODE), 34u);
    EXPECT_EQ(d[0].user_ref(), (kPort << 16) | 0x7001u);
    EXPECT_EQ(port->GetOurCref(0x7001, ECC_ACTIVE_CALL), 0);
}

TEST_F(Qsig, NamesAndAdviceOfCharge)
{
    QZxPortInfo cfg = config();
    settings(cfg).request_aoc = 1;
    make(cfg);
    NAME_INFO name{};
    // A name of 50 characters has to arrive in the SETUP at its full length.
    std::memset(name.name, 'n', 50);
    name.char_set = 1;
    int32_t cref = 0;
    int err = -1;
    ASSERT_TRUE(call(&cref, &err, "1234", 0, true, "", 0, &name));
    const auto s = stack->Requests(N_CC_SETUP_REQ).at(0);
    // The charge request (145) comes first and the name (79) second, with consecutive invoke ids.
    // The first id is kept because the stack's result has to name it.
    ASSERT_EQ(s.facility.size(), 2u);
    EXPECT_EQ(s.facility[0].at(N_CC_FACILITY_OP_VALUE).value, 145u);
    EXPECT_EQ(s.facility[0].at(N_CC_AOC_MODE_COMBO).value, 4u);
    const uint32_t aoc_id = s.facility[0].at(N_CC_FACILITY_INVOKE_ID).value;
    EXPECT_EQ(s.facility[1].at(N_CC_FACILITY_OP_VALUE).value, 79u);
    EXPECT_EQ(s.facility[1].at(N_CC_NAME_IDENT).bytes, std::string(50, 'n'));
    EXPECT_EQ(s.facility[1].at(N_CC_FACILITY_INVOKE_ID).value, aoc_id + 1);

    // The stack accepts the charge request in its CONNECT.
    stack->Event(N_CC_CONNECT_EVT, cref, [&](EccCmd &c) {
        SimQsigStack::Element(c, N_CC_COMPONENT_RETURN_RESULT, aoc_id, 145,
                              [](EccCmd &el) { el.Int(N_CC_AOC_MODE_COMBO, N_CC_TYPE_U8, 4); });
        SimQsigStack::Element(c, N_CC_COMPONENT_INVOKE, 7, 81, [](EccCmd &el) {
            el.Text(N_CC_NAME_IDENT, "Reception", 9).Int(N_CC_NAME_CHAR_SET, N_CC_TYPE_U32, 1);
        });
    });
    EXPECT_EQ(port->GetCallState(cref), VSMI_ACTIVE);
    EXPECT_TRUE(port->IsAOCAccepted(cref));
    EXPECT_STREQ(port->GetNameIdentStr(cref), "Reception");

    // Clearing asks for the charge first, then disconnects on its timer.
    stack->Clear();
    // With the charge accepted and the call active, dropping first asks for the charge (146) and
    // holds the DISCONNECT back. The cause 31 given here is kept until the call's timer fires and
    // is then sent.
    ASSERT_TRUE(port->DropCall(cref, 31, &err));
    EXPECT_TRUE(stack->Requests(N_CC_DISCONNECT_REQ).empty());
    const auto f = stack->Requests(N_CC_FACILITY_REQ);
    ASSERT_EQ(f.size(), 1u);
    ASSERT_EQ(f[0].facility.size(), 1u);
    EXPECT_EQ(f[0].facility[0].at(N_CC_FACILITY_OP_VALUE).value, 146u);
    port->ProcessTimer(cref);
    const auto d = stack->Requests(N_CC_DISCONNECT_REQ);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].u(N_CC_CAUSE_CODE), 31u);

    // Accepted while ringing, dropped before the answer: no charge to ask
    // for, the call is disconnected at once.
    int32_t ringing = 0;
    ASSERT_TRUE(call(&ringing, &err, "1234", 2));
    // This call has no name, so the charge request is its only facility element. back() picks the
    // SETUP of the newest call.
    const uint32_t rid = stack->Requests(N_CC_SETUP_REQ).back().facility.at(0).at(N_CC_FACILITY_INVOKE_ID).value;
    stack->Event(N_CC_ALERTING_EVT, ringing, [&](EccCmd &c) {
        SimQsigStack::Element(c, N_CC_COMPONENT_RETURN_RESULT, rid, 145,
                              [](EccCmd &el) { el.Int(N_CC_AOC_MODE_COMBO, N_CC_TYPE_U8, 4); });
    });
    EXPECT_TRUE(port->IsAOCAccepted(ringing));
    stack->Clear();
    ASSERT_TRUE(port->DropCall(ringing, 0, &err));
    ASSERT_EQ(stack->Requests(N_CC_DISCONNECT_REQ).size(), 1u);
    EXPECT_TRUE(stack->Requests(N_CC_FACILITY_REQ).empty());

    // An incoming call asked for no charge: a result naming invoke id 0
    // accepts nothing.
    incoming(0x7100, 9, "1234", true);
    const int32_t in = port->GetOurCref(0x7100, ECC_ACTIVE_CALL);
    ASSERT_NE(in, 0);
    stack->Event(N_CC_FACILITY_EVT, 0x7100, [](EccCmd &c) {
        SimQsigStack::Element(c, N_CC_COMPONENT_RETURN_RESULT, 0, 145,
                              [](EccCmd &el) { el.Int(N_CC_AOC_MODE_COMBO, N_CC_TYPE_U8, 4); });
    });
    EXPECT_FALSE(port->IsAOCAccepted(in));

    // A result for another invoke id, or without the mode, accepts nothing.
    int32_t other = 0;
    ASSERT_TRUE(call(&other, &err, "1234", 1));
    const uint32_t id2 = stack->Requests(N_CC_SETUP_REQ).back().facility.at(0).at(N_CC_FACILITY_INVOKE_ID).value;
    // Two near misses in one event: the wrong invoke id with the mode, and the right id without
    // it. Each lacks one of the two things acceptance needs, and they must not be combined.
    stack->Event(N_CC_ALERTING_EVT, other, [&](EccCmd &c) {
        SimQsigStack::Element(c, N_CC_COMPONENT_RETURN_RESULT, id2 + 5, 145,
                              [](EccCmd &el) { el.Int(N_CC_AOC_MODE_COMBO, N_CC_TYPE_U8, 4); });
        SimQsigStack::Element(c, N_CC_COMPONENT_RETURN_RESULT, id2, 145);
    });
    EXPECT_FALSE(port->IsAOCAccepted(other));
}


// Two QSIG ports of one module (slots 3 and 4), each with its stack, and a
// line monitoring every B-channel.
class QsigPair : public ::testing::Test {
protected:
    // Both ports are entered here under their slot numbers. This is how a channel_info of module
    // 0x12, port 4 leads port a to port b.
    CECC_Module module;
    // Handed to the module in make(); the fixture does not delete them itself.
    CECC_QSIG *a = nullptr, *b = nullptr;
    std::unique_ptr<SimQsigStack> sa, sb;

    // Also called in the middle of some tests to start over with two fresh ports and stacks.
    // References taken before such a call mean nothing afterwards.
    void SetUp() override
    {
        ::setenv("QELT_TRACE_CONF", "/nonexistent/qeltcctrace.conf", 1);
        module.SetModuleNumberForTest(0x12);
        QZxPortInfo cfg = config();
        settings(cfg).enable_call_diversion = 1;
        settings(cfg).transfer_variant = 1;
        a = make(cfg, 3, &sa);
        b = make(cfg, 4, &sb);
    }
    // Only the stacks are dropped here. The module is a member of the fixture and is destroyed
    // after TearDown, so the stacks go first.
    void TearDown() override
    {
        sa.reset();
        sb.reset();
    }
    // Builds one port for the given slot, sets its stack and enters it in the module. A test can
    // call it again to replace a port with one that has other settings.
    CECC_QSIG *make(const QZxPortInfo &cfg, uint32_t slot, std::unique_ptr<SimQsigStack> *stack)
    {
        auto *p = dynamic_cast<CECC_QSIG *>(NewDChannel(cfg.port_config, 0x200));
        EXPECT_NE(p, nullptr);
        *stack = std::make_unique<SimQsigStack>(p);
        EXPECT_TRUE(p->VSMIInitialise(nullptr, &cfg, 0, 0x12, slot, 30, nullptr, &module, false));
        p->Layer1(true);
        // Puts the data link up directly, in place of the board message that the single-port
        // fixture feeds in.
        p->Layer2Recover(-1);
        for (int i = 0; i < p->GetBChannelCount(); ++i) {
            auto *r = p->GetBChannelRecord(i);
            r->SetReject(false);
            // Names a line as the monitor of each B-channel, which gives application events such
            // as a diversion's outcome a receiver; the tests read them with AppEvents.
            r->notify_channel = 1;
            r->notify_addr = m_tovk_addr{18, 1, 0x40, 1};
        }
        module.SetDChannelForTest(slot, p);
        (*stack)->Clear();
        return p;
    }
    // A complete A-law speech call that insists on its board channel. It takes the stack as an
    // argument so that either port can be called; board channel 1 is index 0.
    static void Incoming(SimQsigStack &s, int32_t ref, int board, const char *called)
    {
        s.Event(N_CC_SETUP_IND_EVT, ref, [&](EccCmd &c) {
            c.Int(N_CC_BEARER_CAP_XFER_CAP, N_CC_TYPE_U8, 0)
                .Int(N_CC_BEARER_CAP_L1_PROTO, N_CC_TYPE_U8, 3)
                .Text(N_CC_CALLED_PTY_ADDR, called, std::strlen(called))
                .Text(N_CC_CALLING_PTY_ADDR, "5550001", 7)
                .Int(N_CC_CHAN_IDENT_NUM, N_CC_TYPE_U8, 0)
                .Int(N_CC_CHAN_IDENT_BCHANNEL, N_CC_TYPE_U8, uint32_t(board))
                .Int(N_CC_CHAN_IDENT_EXCLUSIVE, N_CC_TYPE_U8, 1)
                .Int(N_CC_SENDING_COMPLETE, N_CC_TYPE_U8, 1);
        });
    }
    // An incoming call on A's B-channel 0 that the line diverts to B's
    // B-channel 2 (reason 1, unconditional); the new call's reference.
    int32_t Divert(int32_t *leg1)
    {
        // The diversion takes two steps: the first notes the number and reason for the call on
        // B-channel 0, the second names the channel the new call goes out on. The Clear() between
        // them leaves in sa only what the second step sends.
        Incoming(*sa, 0x51, 1, "1234");
        *leg1 = a->GetOurCref(0x51, ECC_ACTIVE_CALL);
        EXPECT_NE(*leg1, 0);
        int err = 0;
        EXPECT_TRUE(a->ProcessDivertCallRequestInternal(0, "7000", 1, &err));
        sa->Clear();
        // Module 0x12, port 4, B-channel index 2, which port b sends as board channel 3.
        const channel_info target{0, 0, 0x12, 4, 2};
        EXPECT_TRUE(a->SendDivertCall(*leg1, 0, &target));
        return b->GetOurCrefFromBChannel(2, ECC_ACTIVE_CALL);
    }
    // Reads a 32-bit little-endian value byte by byte, so the offset need not be aligned. The
    // string must reach at least four bytes past the offset, which is why callers pad it with
    // zeros first.
    static uint32_t At(const std::string &arg, size_t offset)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(arg.data() + offset);
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    }
};

TEST_F(QsigPair, DiversionToTheOtherPortConnects)
{
    int32_t leg1 = 0;
    const int32_t leg2 = Divert(&leg1);
    ASSERT_NE(leg2, 0);
    EXPECT_EQ(a->GetDiversionLeg(leg1), 1);
    EXPECT_EQ(b->GetDiversionLeg(leg2), 2);
    EXPECT_TRUE(a->GetWaitForDiversionComplete(leg1));

    // The new call carries the diversion argument in its SETUP.
    const auto setup = sb->Requests(N_CC_SETUP_REQ);
    ASSERT_EQ(setup.size(), 1u);
    EXPECT_EQ(setup[0].text(N_CC_CALLED_PTY_ADDR), "7000");
    EXPECT_EQ(setup[0].text(N_CC_CALLING_PTY_ADDR), "5550001");
    EXPECT_EQ(setup[0].u(N_CC_CHAN_IDENT_BCHANNEL), 3u);
    ASSERT_EQ(setup[0].facility.size(), 1u);
    const auto &el = setup[0].facility[0];
    EXPECT_EQ(el.at(N_CC_FACILITY_OP_VALUE).value, 76u);
    ASSERT_EQ(el.at(N_CC_FACILITY_DATA_SIZE).value, 536u);
    // The argument is declared as 536 bytes. Padding what was carried to that length lets the
    // fields be read at their fixed offsets: texts at 0 and 256, numbers from 512 on.
    const std::string arg = el.at(N_CC_FACILITY_DATA_PTR).bytes + std::string(536 - el.at(N_CC_FACILITY_DATA_PTR).bytes.size(), '\0');
    EXPECT_EQ(std::string(arg.c_str()), "2000") << "the diverting port's caller id";
    EXPECT_EQ(std::string(arg.c_str() + 256), "1234") << "the diverted call's called number";
    EXPECT_EQ(At(arg, 512), 1u);
    EXPECT_EQ(At(arg, 516), 1u);
    EXPECT_EQ(At(arg, 520), 1u);
    // The diverting call tells its network (reason 1).
    const auto f = sa->Requests(N_CC_FACILITY_REQ);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].facility.at(0).at(N_CC_FACILITY_OP_VALUE).value, 75u);
    EXPECT_EQ(f[0].user_ref(), (3u << 16) | 0x51u);

    // The party alerts with its name: the diverting leg alerts with it.
    sb->Event(N_CC_ALERTING_EVT, leg2, [](EccCmd &c) {
        SimQsigStack::Element(c, N_CC_COMPONENT_INVOKE, 3, 80, [](EccCmd &e) {
            e.Text(N_CC_NAME_IDENT, "Bob", 3).Int(N_CC_NAME_CHAR_SET, N_CC_TYPE_U32, 1);
        });
    });
    // The name arrived on port b with operation 80 and leaves port a with the same operation, so
    // the caller sees who is being called.
    const auto alert = sa->Requests(N_CC_ALERTING_REQ);
    ASSERT_EQ(alert.size(), 1u);
    ASSERT_EQ(alert[0].facility.size(), 1u);
    EXPECT_EQ(alert[0].facility[0].at(N_CC_FACILITY_OP_VALUE).value, 80u);
    EXPECT_EQ(alert[0].facility[0].at(N_CC_NAME_IDENT).bytes, "Bob");

    // It answers: the diverting leg connects with 77 and the name.
    sb->Event(N_CC_CONNECT_EVT, leg2, [](EccCmd &c) { c.Text(N_CC_CONNECTED_ADDR, "7000", 4); });
    EXPECT_EQ(b->GetCallState(leg2), VSMI_ACTIVE);
    // The CONNECT of the party carried no name, yet port a sends "Bob" again, now as operation 81:
    // the name from the alerting was kept. It follows the diversion element 77.
    const auto conn = sa->Requests(N_CC_CONNECT_REQ);
    ASSERT_EQ(conn.size(), 1u);
    ASSERT_EQ(conn[0].facility.size(), 2u);
    EXPECT_EQ(conn[0].facility[0].at(N_CC_FACILITY_OP_VALUE).value, 77u);
    EXPECT_EQ(conn[0].facility[1].at(N_CC_FACILITY_OP_VALUE).value, 81u);
    EXPECT_EQ(conn[0].facility[1].at(N_CC_NAME_IDENT).bytes, "Bob");
    EXPECT_EQ(conn[0].text(N_CC_CONNECTED_ADDR), "7000") << "the connected number of the party reached";
    EXPECT_EQ(a->GetCallState(leg1), VSMI_ACTIVE);
    // An answered diversion is not yet reported. The line's wait goes on until one of the two
    // calls ends.
    EXPECT_TRUE(sa->AppEvents(ECCEV_CALL_DIVERTED).empty());

    // The end of either call ends the wait: diverted.
    sb->Event(N_CC_DISCONNECT_EVT, leg2, [](EccCmd &c) { c.Int(N_CC_CAUSE_CODE, N_CC_TYPE_U8, 16); });
    // The first call to end reports the diversion and clears the wait flag, so the end of the
    // other one adds no second event.
    EXPECT_EQ(sa->AppEvents(ECCEV_CALL_DIVERTED).size(), 1u);
    EXPECT_FALSE(a->GetWaitForDiversionComplete(leg1));
    sa->Event(N_CC_DISCONNECT_EVT, 0x51, [](EccCmd &c) { c.Int(N_CC_CAUSE_CODE, N_CC_TYPE_U8, 16); });
    EXPECT_EQ(sa->AppEvents(ECCEV_CALL_DIVERTED).size(), 1u) << "once";
}

TEST_F(QsigPair, TheCallerHangsUpBeforeTheDiversionIsAnswered)
{
    int32_t leg1 = 0;
    const int32_t leg2 = Divert(&leg1);
    ASSERT_NE(leg2, 0);
    sa->Event(N_CC_DISCONNECT_EVT, 0x51, [](EccCmd &c) { c.Int(N_CC_CAUSE_CODE, N_CC_TYPE_U8, 16); });
    // The DISCONNECT starts the clearing and this event finishes it, after which B-channel 0 can
    // take a new call. The waiting line is told that the diversion was rejected, since nobody had
    // answered.
    sa->Event(N_CC_CLEAR_RQ_EVT, 0x51, [](EccCmd &c) { c.Int(N_CC_CAUSE_CODE, N_CC_TYPE_U8, 16); });
    EXPECT_EQ(sa->AppEvents(ECCEV_CALL_DIVERT_REJECTED).size(), 1u);
    // A new call on the same channel; then the party the diversion reached
    // answers: nothing reaches the new call.
    Incoming(*sa, 0x52, 1, "1234");
    const int32_t next = a->GetOurCref(0x52, ECC_ACTIVE_CALL);
    ASSERT_NE(next, 0);
    sa->Clear();
    // The second leg still runs and answers late. Were it tied to the B-channel and not to the
    // call it came from, it would alert and connect the stranger's call that now sits there.
    sb->Event(N_CC_ALERTING_EVT, leg2);
    sb->Event(N_CC_CONNECT_EVT, leg2);
    EXPECT_TRUE(sa->Requests(N_CC_CONNECT_REQ).empty());
    EXPECT_TRUE(sa->Requests(N_CC_ALERTING_REQ).empty());
    EXPECT_NE(a->GetCallState(next), VSMI_ACTIVE);
}

TEST_F(QsigPair, DiversionRefusedOrTimedOut)
{
    // The network refuses the diverting leg's invoke.
    int32_t leg1 = 0;
    ASSERT_NE(Divert(&leg1), 0);
    sa->Event(N_CC_FACILITY_EVT, 0x51,
              [](EccCmd &c) { SimQsigStack::Element(c, N_CC_COMPONENT_RETURN_ERROR, 1, 75); });
    EXPECT_EQ(sa->AppEvents(ECCEV_CALL_DIVERT_REJECTED).size(), 1u);
    EXPECT_FALSE(a->GetWaitForDiversionComplete(leg1));

    // No answer within the completion timer.
    SetUp();
    // Each case starts from a new pair of ports, so leg1 is set anew and every event count begins
    // at zero.
    ASSERT_NE(Divert(&leg1), 0);
    // Fires the completion timer by hand. A timeout has its own event, distinct from a rejection.
    a->ProcessTimer(leg1);
    EXPECT_EQ(sa->AppEvents(ECCEV_CALL_DIVERT_TIMEOUT).size(), 1u);
    EXPECT_FALSE(a->GetWaitForDiversionComplete(leg1));

    // The new call fails before it is answered.
    SetUp();
    const int32_t leg2 = Divert(&leg1);
    ASSERT_NE(leg2, 0);
    // The same event after an answer would report the call as diverted; before it, the failure
    // counts as a rejection.
    sb->Event(N_CC_DISCONNECT_EVT, leg2, [](EccCmd &c) { c.Int(N_CC_CAUSE_CODE, N_CC_TYPE_U8, 17); });
    EXPECT_EQ(sa->AppEvents(ECCEV_CALL_DIVERT_REJECTED).size(), 1u);

    // A target B-channel with a call of its own: refused, that call untouched.
    SetUp();
    int32_t busy = 0;
    int e2 = -1;
    ASSERT_TRUE(b->MakeCall(&busy, 2, "100", "", 0, 0, true, false, 0, 0, 0, nullptr, &e2, nullptr, 0, 0, 0, 0, 1));
    Incoming(*sa, 0x62, 1, "1234");
    const int32_t diverted = a->GetOurCref(0x62, ECC_ACTIVE_CALL);
    ASSERT_NE(diverted, 0);
    sa->Clear();
    // Drops the SETUP of the busy call, so that any SETUP found below could only come from the
    // diversion.
    sb->Clear();
    const channel_info onto{0, 0, 0x12, 4, 2};
    EXPECT_FALSE(a->SendDivertCall(diverted, 0, &onto));
    EXPECT_EQ(sa->AppEvents(ECCEV_CALL_DIVERT_REJECTED).size(), 1u);
    EXPECT_TRUE(sb->Requests(N_CC_SETUP_REQ).empty());
    EXPECT_EQ(b->GetOurCrefFromBChannel(2, ECC_ACTIVE_CALL), busy);

    // A target port that is not there.
    SetUp();
    Incoming(*sa, 0x61, 2, "1234");
    const int32_t c = a->GetOurCref(0x61, ECC_ACTIVE_CALL);
    ASSERT_NE(c, 0);
    sa->Clear();
    const channel_info nowhere{0, 0, 0x12, 9, 2};
    // Board channel 2 is index 1, hence the second argument. No port sits in slot 9, so the call
    // is reported as rejected and does not become a diversion leg.
    EXPECT_FALSE(a->SendDivertCall(c, 1, &nowhere));
    EXPECT_EQ(sa->AppEvents(ECCEV_CALL_DIVERT_REJECTED).size(), 1u);
    EXPECT_EQ(a->GetDiversionLeg(c), 0);
}

TEST_F(QsigPair, TransferOfTwoCallsOnTwoPorts)
{
    ASSERT_EQ(a->GetTransferVariant(), 9);
    int32_t ca = 0, cb = 0;
    int err = -1;
    ASSERT_TRUE(a->MakeCall(&ca, 0, "100", "", 0, 0, true, false, 0, 0, 0, nullptr, &err, nullptr, 0, 0, 0, 0, 1));
    ASSERT_TRUE(b->MakeCall(&cb, 1, "200", "", 0, 0, true, false, 0, 0, 0, nullptr, &err, nullptr, 0, 0, 0, 0, 1));
    sa->Event(N_CC_CONNECT_EVT, ca);
    sb->Event(N_CC_CONNECT_EVT, cb);
    ASSERT_EQ(a->GetCallState(ca), VSMI_ACTIVE);
    sa->Clear();
    sb->Clear();

    // Names the other call by its place, port 4 and B-channel index 1, and not by its reference.
    // Both calls are active before the transfer is asked for.
    const channel_info other{0, 0, 0x12, 4, 1};
    ASSERT_TRUE(a->SendCompleteTransfer(ca, &other));
    EXPECT_TRUE(a->GetWaitForTransferComplete(ca));
    // The request is made on port a alone, but each port tells its own network with operation 88.
    for (SimQsigStack *s : {sa.get(), sb.get()}) {
        const auto f = s->Requests(N_CC_FACILITY_REQ);
        ASSERT_EQ(f.size(), 1u);
        EXPECT_EQ(f[0].facility.at(0).at(N_CC_FACILITY_OP_VALUE).value, 88u);
        // Eight zero bytes are added so that the number at offset 4 can be read even if fewer
        // bytes were carried.
        const std::string arg = f[0].facility.at(0).at(N_CC_FACILITY_DATA_PTR).bytes + std::string(8, '\0');
        EXPECT_EQ(At(arg, 4), 0u) << "the sending leg's call is active";
    }
    EXPECT_TRUE(sa->AppEvents(ECCEV_COMMAND_ERROR).empty());

    // The far end's update is passed on unchanged.
    sb->Clear();
    sa->Clear();
    sb->Event(N_CC_FACILITY_EVT, cb, [](EccCmd &c) {
        SimQsigStack::Element(c, N_CC_COMPONENT_INVOKE, 9, 89, [](EccCmd &e) {
            e.Int(N_CC_FACILITY_DATA_SIZE, N_CC_TYPE_U16, 3).Bytes(N_CC_FACILITY_DATA_PTR, "upd", 3);
        });
    });
    // Operation 89 crosses from one leg to the other with its data untouched and is not sent back
    // to the side it came from.
    auto f = sa->Requests(N_CC_FACILITY_REQ);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].facility.at(0).at(N_CC_FACILITY_OP_VALUE).value, 89u);
    EXPECT_EQ(f[0].facility.at(0).at(N_CC_FACILITY_DATA_PTR).bytes, "upd");
    EXPECT_TRUE(sb->Requests(N_CC_FACILITY_REQ).empty());

    // The other call ends: the transfer is complete, our call is dropped.
    sb->Event(N_CC_DISCONNECT_EVT, cb, [](EccCmd &c) { c.Int(N_CC_CAUSE_CODE, N_CC_TYPE_U8, 16); });
    // The end of b's call completes the transfer for the line on port a. Port a then drops its own
    // call with cause 16, while port b answers its DISCONNECT with a RELEASE.
    EXPECT_EQ(sa->AppEvents(ECCEV_TRANSFER_COMPLETED).size(), 1u);
    EXPECT_FALSE(a->GetWaitForTransferComplete(ca));
    const auto d = sa->Requests(N_CC_DISCONNECT_REQ);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].u(N_CC_CAUSE_CODE), 16u);
    EXPECT_EQ(sb->Requests(N_CC_RELEASE_REQ).size(), 1u);
}

// A request of a line as the module's event thread hands it to the port:
// a whole packet from the line's session, read by the host library's own
// reader.
class QsigLineRequests : public QsigPair {
protected:
    std::vector<unsigned char> pkt_;
    // Joins a packet header and the command, has the library's reader take them apart again, and
    // passes the result to the port. A command that the reader would not accept therefore fails
    // here and never reaches the port.
    void Request(CECC_QSIG *port, uint32_t code, int bchannel, EccCmd &c)
    {
        const m_tovk_addr line_addr{0, 7, 0x12, 1};
        args_packet h;
        std::memset(&h, 0, sizeof(h));
        unsigned char buf[TOVK_PKT_MAX_SIZE];
        h.dest = m_tovk_addr{TOVK_FAC_ECC, 1, 0x12, 1};
        h.reply = line_addr;
        h.pkt_buf = buf;
        const int hl = TovkIntFormPktHeader(&h);
        // The header is formed in a scratch buffer, and only its hl bytes are copied in front of
        // the command bytes.
        pkt_.assign(buf, buf + hl);
        pkt_.insert(pkt_.end(), c.pa()->cmd_ptr, c.pa()->cmd_ptr + c.pa()->cmd_len);
        args_packet a;
        std::memset(&a, 0, sizeof(a));
        a.pkt_buf = pkt_.data();
        a.pkt_len = static_cast<uint32_t>(pkt_.size());
        ASSERT_EQ(TovkIntGetCmdFromPkt(&a), 1);
        ASSERT_EQ(TovkIntParseCmd(&a), 0);
        a.reply = line_addr;
        // Guards against a command built with one code and announced with another.
        ASSERT_EQ(a.specifier, code);
        port->ProcessEccRequest(&a, bchannel);
    }
    // The line names where the call goes (DIVERT_CALL), then the second
    // channel it goes through (FORWARD_DIVERT), as the line call API does.
    void DivertThroughLine(uint32_t port, uint32_t bchannel)
    {
        EccCmd d(TOVK_VERB_REQUEST, ECCREQ_DIVERT_CALL);
        // The length 5 counts the terminating zero of "7000", unlike the numbers in the stack's
        // events, which are sent without it.
        d.Int(ECCTAG_CHANNEL_ID, ECCTYPE_U8, 7)
            .Int(ECCTAG_PORT_ID, ECCTYPE_U16, 3)
            .Int(ECCTAG_BCHANNEL_ID, ECCTYPE_U16, 0)
            .Int(ECCTAG_REDIRECT_REASON, ECCTYPE_U8, 1)
            .Text(ECCTAG_REDIRECT_PARTY, "7000", 5);
        Request(a, ECCREQ_DIVERT_CALL, 0, d);
        EccCmd f(TOVK_VERB_REQUEST, ECCREQ_FORWARD_DIVERT);
        f.Int(ECCTAG_CHANNEL_ID, ECCTYPE_U8, 7)
            .Int(ECCTAG_PORT_ID, ECCTYPE_U16, 3)
            .Int(ECCTAG_BCHANNEL_ID, ECCTYPE_U16, 0)
            .Int(ECCTAG_SECOND_CHANNEL_ID, ECCTYPE_U8, 8)
            .Int(ECCTAG_SECOND_MODULE_ID, ECCTYPE_U8, 0x12)
            .Int(ECCTAG_SECOND_PORT_ID, ECCTYPE_U8, port)
            .Int(ECCTAG_SECOND_BCHANNEL_ID, ECCTYPE_U8, bchannel);
        Request(a, ECCREQ_FORWARD_DIVERT, 0, f);
    }
};

// A line's DIVERT_CALL and FORWARD_DIVERT reach the other port as the new
// call's SETUP with the diversion argument, and the diverting call tells
// its network.
TEST_F(QsigLineRequests, DivertAndForwardDivertFromALine)
{
    // Ends in the same state as QsigPair::Divert, with port 4 and index 2 as target, but gets
    // there through request packets, so the reading of the tags is tested too.
    Incoming(*sa, 0x51, 1, "1234");
    const int32_t leg1 = a->GetOurCref(0x51, ECC_ACTIVE_CALL);
    ASSERT_NE(leg1, 0);
    sa->Clear();
    DivertThroughLine(4, 2);
    EXPECT_TRUE(sa->AppEvents(ECCEV_COMMAND_ERROR).empty());
    const auto setup = sb->Requests(N_CC_SETUP_REQ);
    ASSERT_EQ(setup.size(), 1u);
    EXPECT_EQ(setup[0].text(N_CC_CALLED_PTY_ADDR), "7000");
    EXPECT_EQ(setup[0].u(N_CC_CHAN_IDENT_BCHANNEL), 3u);
    ASSERT_EQ(setup[0].facility.size(), 1u);
    EXPECT_EQ(setup[0].facility[0].at(N_CC_FACILITY_OP_VALUE).value, 76u);
    const auto f = sa->Requests(N_CC_FACILITY_REQ);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].facility.at(0).at(N_CC_FACILITY_OP_VALUE).value, 75u);
    EXPECT_TRUE(a->GetWaitForDiversionComplete(leg1));
    EXPECT_EQ(a->GetDiversionLeg(leg1), 1);
}

// FORWARD_DIVERT of a B-channel without a call, or on a port that does not
// divert, is answered by COMMAND_ERROR and nothing is sent to the stack.
TEST_F(QsigLineRequests, ForwardDivertRefusals)
{
    EccCmd f(TOVK_VERB_REQUEST, ECCREQ_FORWARD_DIVERT);
    f.Int(ECCTAG_SECOND_MODULE_ID, ECCTYPE_U8, 0x12)
        .Int(ECCTAG_SECOND_PORT_ID, ECCTYPE_U8, 4)
        .Int(ECCTAG_SECOND_BCHANNEL_ID, ECCTYPE_U8, 2);
    Request(a, ECCREQ_FORWARD_DIVERT, 0, f);
    auto e = sa->AppEvents(ECCEV_COMMAND_ERROR);
    ASSERT_EQ(e.size(), 1u);
    // B-channel 0 has no call at this point, so the refusal concerns the state and not the target,
    // which exists.
    EXPECT_EQ(e[0].u(ECCTAG_ERROR_CODE), uint32_t(ECCERR_INVALID_STATE));
    EXPECT_TRUE(sb->Requests(N_CC_SETUP_REQ).empty());

    // Diversion off on the port.
    QZxPortInfo cfg = config();
    settings(cfg).enable_call_diversion = 0;
    // Replaces port a in slot 3 with one that does not divert. A call is offered to it first, so
    // the missing call cannot be the reason and the error is the one for an unsupported request.
    a = make(cfg, 3, &sa);
    Incoming(*sa, 0x53, 1, "1234");
    ASSERT_NE(a->GetOurCref(0x53, ECC_ACTIVE_CALL), 0);
    sa->Clear();
    EccCmd g(TOVK_VERB_REQUEST, ECCREQ_FORWARD_DIVERT);
    g.Int(ECCTAG_SECOND_MODULE_ID, ECCTYPE_U8, 0x12)
        .Int(ECCTAG_SECOND_PORT_ID, ECCTYPE_U8, 4)
        .Int(ECCTAG_SECOND_BCHANNEL_ID, ECCTYPE_U8, 2);
    Request(a, ECCREQ_FORWARD_DIVERT, 0, g);
    e = sa->AppEvents(ECCEV_COMMAND_ERROR);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].u(ECCTAG_ERROR_CODE), uint32_t(ECCERR_UNSUPPORTED));
    EXPECT_TRUE(sb->Requests(N_CC_SETUP_REQ).empty());
}

TEST_F(QsigPair, TransferWithoutTheOtherCallIsAnError)
{
    int32_t ca = 0;
    int err = -1;
    ASSERT_TRUE(a->MakeCall(&ca, 0, "100", "", 0, 0, true, false, 0, 0, 0, nullptr, &err, nullptr, 0, 0, 0, 0, 1));
    sa->Clear();
    const channel_info other{0, 0, 0x12, 4, 5};  // no call on that B-channel
    // Returns true although the transfer fails: the line learns of it from the COMMAND_ERROR event
    // with code 3. Callers cannot take the result as success, whereas SendDivertCall returns false
    // on failure.
    EXPECT_TRUE(a->SendCompleteTransfer(ca, &other));
    EXPECT_FALSE(a->GetWaitForTransferComplete(ca));
    const auto e = sa->AppEvents(ECCEV_COMMAND_ERROR);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].u(ECCTAG_ERROR_CODE), 3u);
    EXPECT_TRUE(sa->Requests(N_CC_FACILITY_REQ).empty());
}

}  // namespace

namespace {

// A SETUP ACK for a call the application dropped meanwhile: the rest of
// the number is not sent, the call stays clearing, and the stack's release
// gives its record back.
TEST_F(Qsig, SetupAckOfADroppedCallSendsNoMoreDigits)
{
    QZxPortInfo cfg = config();
    settings(cfg).max_overlapped_digits = 4;
    settings(cfg).send_dialcomplete = 1;
    make(cfg);
    int32_t cref = 0;
    int err = -1;
    // Only "1234" has gone out when the call is dropped, so "567890" is still held back for the
    // SETUP_ACK that arrives next.
    ASSERT_TRUE(call(&cref, &err, "1234567890", 15)) << err;
    ASSERT_TRUE(port->DropCall(cref, 16, &err));
    ASSERT_EQ(stack->Requests(N_CC_DISCONNECT_REQ).size(), 1u);
    stack->Clear();
    stack->Event(N_CC_SETUP_ACK_EVT, cref);
    EXPECT_TRUE(stack->Requests(N_CC_INFO_REQ).empty()) << "no digits for a call being cleared";
    // Clearing is kept apart from the call state, which stays at outgoing started. Code that looks
    // only at the state would take this call for one that is still dialling.
    EXPECT_TRUE(port->IsClearing(cref));
    EXPECT_EQ(port->GetCallState(cref), VSMI_OUTGOING_STARTED) << "no end of dialling";
    stack->Event(N_CC_CLEAR_RQ_EVT, cref, [](EccCmd &c) { c.Int(N_CC_CAUSE_CODE, N_CC_TYPE_U8, 16); });
    // The stack's clear event, not the drop, gives the record back. With this one call gone, every
    // record of the port is free again.
    EXPECT_FALSE(port->GetCallRecord(cref)->in_use);
    EXPECT_EQ(port->CountFree(), port->GetCallRecSize());
}

}  // namespace
