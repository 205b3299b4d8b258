// The E1 R2 port against the board's R2 stack played at the signalling
// interface: its protocol file, the configuration of its thirty
// B-channels, outgoing and incoming calls and the board messages that name
// a call by either reference.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <ace/Init_ACE.h>

#include "ecc_r2.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "protocol_file_writer.h"
#include "qeltlog.h"

namespace {

using pyrn::testing::WriteProtocolFile;

// Runs its TearDown once, after the last test of the whole program, so the timer and ACE outlive
// every fixture.
class ClientShutdown : public ::testing::Environment {
public:
    void TearDown() override
    {
        // The timer is closed first, while ACE is still up.
        CEccTimer::CloseSingleton();
        // ACE is finalised only if the log was initialised; a run that never set up the log skips
        // the call.
        if (QeltLogInitialized())
            ACE::fini();
    }
};
// googletest takes ownership of the environment, so nothing here deletes it. The initialiser of
// this constant does the registering, before main starts the tests.
const ::testing::Environment *const kClientShutdown = ::testing::AddGlobalTestEnvironment(new ClientShutdown);

// Used both for the port_config field and for the factory call, so the configuration and the class
// that reads it agree.
constexpr QZxPortConfig kR2 = 7;

// NewDChannel hands out a base pointer; make() casts it down and the fixture's unique_ptr then
// owns the port through this deleter.
struct PortDeleter {
    void operator()(CECC_CAS_R2 *p) const { delete p; }
};

// Stands in for the board on the sending side: it copies each message into the vector passed as
// ctx, so a test can inspect it after the port's own buffer is gone.
bool capture(void *ctx, CECC_VSMI *, const L4_to_L3_struct *m)
{
    // Messages of type 0 are left out, so the message counts in the tests cover typed messages
    // only.
    if (m->hdr.message_type != 0)
        static_cast<std::vector<L4_to_L3_struct> *>(ctx)->push_back(*m);
    // The port is told that the sending succeeded, also for a message left out above.
    return true;
}

// Reads by offset from the start of the message, header included, to check the byte layout itself
// and not just the field names. The offset must lie inside the struct; nothing checks it.
uint8_t u8(const L4_to_L3_struct &m, size_t at) { return reinterpret_cast<const uint8_t *>(&m)[at]; }
// Low byte first, whatever the host's byte order: bytes 06 00 give 6, bytes 0C 0D give 0x0D0C.
uint16_t u16(const L4_to_L3_struct &m, size_t at) { return uint16_t(u8(m, at) | (u8(m, at + 1) << 8)); }

// Each test gets its own directory with a protocol file and a trace file. make() builds a port
// that is ready for calls, board() feeds it messages as the board would, and sent collects what
// the port answers.
class R2Test : public ::testing::Test {
protected:
    std::unique_ptr<CECC_CAS_R2, PortDeleter> port;
    // The port's hook holds the address of this vector. Members are destroyed in reverse order,
    // this one before port, so TearDown has to end the port first.
    std::vector<L4_to_L3_struct> sent;
    std::string dir, file;

    void SetUp() override
    {
        ::setenv("QELT_TRACE_CONF", "/nonexistent/qeltcctrace.conf", 1);
        // mkdtemp writes the final name over the six X characters, so this has to be a writable
        // array.
        char tmpl[] = "/tmp/ecc_r2_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        EccSetLogFile((dir + "/t.txt").c_str(), false);
        // All seven levels are cleared before three are raised, so nothing set by an earlier test
        // adds text to this trace file.
        for (int f = 0; f < 7; ++f)
            EccSetTraceLevel(f, ECC_TRACE_NONE, 0);
        // The tests search the file for messages of these three, so they must go to the file
        // output.
        for (int f : {ECC_TRACE_L3L4, ECC_TRACE_L4L3, ECC_TRACE_INTERNAL})
            EccSetTraceLevel(f, ECC_TRACE_BASIC, ECC_OUT_FILE);
        file = dir + "/r2.bin";
        // Byte i of the block holds the value i, so a value found in a message tells which offset
        // of the file it came from.
        std::vector<uint8_t> block(168);
        for (size_t i = 0; i < block.size(); ++i)
            block[i] = uint8_t(i);
        ASSERT_TRUE(WriteProtocolFile(file, 5, block));
    }
    void TearDown() override
    {
        // The port goes while its log file and the sent vector still exist, since its destructor
        // may use either.
        port.reset();
        // The log lets go of the file before the directory is removed.
        EccSetLogFile(nullptr, false);
        for (int f = 0; f < 7; ++f)
            EccSetTraceLevel(f, ECC_TRACE_NONE, 0);
        (void)std::system(("rm -rf '" + dir + "'").c_str());
    }
    // Reads the file afresh on each call and returns all it holds, so a text found may come from
    // an earlier step of the same test. A file that is not there gives an empty string.
    std::string traced()
    {
        std::ifstream f(dir + "/t.txt", std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    QZxPortInfo config(const std::string &path, const char *caller_id = "5550000", int max_did = 6)
    {
        QZxPortInfo c;
        // The zero fill also supplies the terminator of the caller id, which is copied below
        // without one.
        std::memset(&c, 0, sizeof c);
        c.port_config = kR2;
        c.fractional_channel_count = -1;
        std::snprintf(c.u.e1_r2_cas.protocol_file, 256, "%s", path.c_str());
        // Copies the digits alone; caller_id has to be shorter than the field for a zero to remain
        // behind it.
        std::memcpy(c.u.e1_r2_cas.default_caller_id, caller_id, std::strlen(caller_id));
        // Differs from what the test block holds at the place of this count, so a test can tell
        // which of the two was sent.
        c.u.e1_r2_cas.max_did_digits = max_did;
        return c;
    }
    // Returns false if the factory gives no object or the initialisation refuses the
    // configuration; a refused port stays in the fixture until the next make() or TearDown.
    // Calling it again in one test replaces the port and starts with fresh call records.
    bool make(const QZxPortInfo &cfg)
    {
        // 0x80 is bit 7, the bit of configuration 7; the factory gives no object when it is
        // missing.
        port.reset(static_cast<CECC_CAS_R2 *>(NewDChannel(kR2, 0x80)));
        if (!port)
            return false;
        // Set before the initialisation, so that anything sent during it already goes to the
        // vector.
        port->SetVsmiHookForTest(capture, &sent);
        // The 2 is the interface number that msg() puts into each header and that comes back in
        // byte 0 of the sent messages; 30 is the number of B-channels.
        if (!port->VSMIInitialise(nullptr, &cfg, 0, 0x12, 2, 30, nullptr, nullptr, false))
            return false;
        // Layer 1 belongs to the whole port, layer 2 and the reject flag to each B-channel. A call
        // placed with layer 1 down is refused.
        port->Layer1(true);
        for (int b = 0; b < 30; ++b) {
            port->Layer2Recover(b);
            port->GetBChannelRecord(b)->SetReject(false);
        }
        // Whatever the start-up sent is dropped, so the tests count messages from zero.
        sent.clear();
        return true;
    }
    // Builds a zeroed message with only its header filled; the caller adds the cause or the
    // numbers. An l4_ref left at 0 names no call, and the port then has to go by the board's
    // reference.
    L3_to_L4_struct msg(uint8_t type, uint16_t l3_ref, uint8_t bchannel = 0, uint16_t l4_ref = 0)
    {
        L3_to_L4_struct m;
        std::memset(&m, 0, sizeof m);
        m.hdr.interface_id = 2;
        m.hdr.message_type = type;
        m.hdr.l3_ref = l3_ref;
        m.hdr.l4_ref = l4_ref;
        m.hdr.bchannel = bchannel;
        return m;
    }
    // Takes the message by value, so the port works on a copy and the caller's message stays as it
    // was. The call is direct: its effects can be checked as soon as it returns.
    void board(L3_to_L4_struct m) { port->Process_L3L4m(&m); }
    // Result of place(): the port's reference for the call, 0 if none was made, and the error
    // code.
    struct Placed {
        int32_t cref;
        int err;
    };
    // Places a call on B-channel b with fixed values for the remaining arguments. An empty calling
    // number asks for the configured default.
    Placed place(const char *called, const char *calling = "", int b = 0)
    {
        // The error starts at -1, which shows whether MakeCall wrote one.
        Placed p{0, -1};
        // On failure the reference is forced to 0, so a test need not care what MakeCall left in
        // it.
        if (!port->MakeCall(&p.cref, b, called, calling, 0, 0, true, false, 0, 0, 0, nullptr, &p.err, nullptr, 0, 0,
                            0, 0, 1))
            p.cref = 0;
        return p;
    }
};

TEST_F(R2Test, ProtocolFileSizeKindAndChecksum)
{
    struct Case {
        const char *what;
        uint16_t kind;
        size_t size;
        uint8_t fill;
        int checksum;
        bool ok;
        const char *trace;
    };
    // The 0xFF rows settle that the bytes are summed as signed values: 168 times -1 is -168, which
    // is 0xFF58 in 16 bits, whereas unsigned bytes would give 0xA758. 0xFF5C is -164, wrong for
    // this block by four bytes. A checksum of -1 leaves the value to the writer. The sizes in the
    // trace are hexadecimal: a4 is 164, a8 is 168.
    const Case cases[] = {
        {"164 bytes refused", 5, 164, 1, -1, false, "Incorrect protocol size a4 != a8"},
        {"kind 0 with 168 taken", 0, 168, 1, -1, true, nullptr},
        {"168 bytes of 0xFF with checksum 0xFF58", 5, 168, 0xFF, 0xFF58, true, nullptr},
        {"a wrong checksum", 5, 168, 0xFF, 0xFF5C, false, "ERROR : Invalid checksum"},
    };
    ASSERT_TRUE(make(config(file)));
    for (const Case &c : cases) {
        const std::string path = dir + "/case.bin";
        ASSERT_TRUE(WriteProtocolFile(path, c.kind, std::vector<uint8_t>(c.size, c.fill), c.checksum));
        QISDN_E1_CAS_R2_DATA data;
        // Filled with 0xEE, a value no case writes, so a refused file that had still altered the
        // caller's block would show.
        std::memset(&data, 0xEE, sizeof data);
        EXPECT_EQ(port->ReadProtocolFile(path.c_str(), &data), c.ok) << c.what;
        if (c.ok)
            EXPECT_EQ(data.params14[153], c.fill) << c.what;
        else
            EXPECT_EQ(data.params14[153], 0xEE) << c.what << ": the block is untouched";
        if (c.trace != nullptr)
            EXPECT_NE(traced().find(c.trace), std::string::npos) << c.what;
    }
    QISDN_E1_CAS_R2_DATA data;
    // A file that does not open is a third way to fail, told from the size and checksum errors by
    // its trace text.
    EXPECT_FALSE(port->ReadProtocolFile((dir + "/none.bin").c_str(), &data));
    EXPECT_NE(traced().find("ERROR : Unable to open protocol file <"), std::string::npos);
    // The same factory call succeeded at the top of the test, so the refusal comes from the
    // initialisation.
    EXPECT_FALSE(make(config(dir + "/none.bin"))) << "a port whose file does not read is refused";
}

TEST_F(R2Test, EnableSendsTheBlockWithTheDidCountToEveryBChannel)
{
    ASSERT_TRUE(make(config(file)));
    // Returns nothing itself; the outcome is asked for with LastEnableResult.
    port->EnableProtocol();
    EXPECT_TRUE(port->LastEnableResult());
    // One message for each B-channel, in channel order, which is why the index below doubles as
    // the expected channel.
    ASSERT_EQ(sent.size(), 30u);
    for (int b = 0; b < 30; ++b) {
        const L4_to_L3_struct &m = sent[size_t(b)];
        EXPECT_EQ(m.hdr.message_type, L4L3mENABLE_CAS);
        EXPECT_EQ(u8(m, 0), 2);
        EXPECT_EQ(u8(m, 12), b);
        // Equal to the kind that SetUp wrote into the file.
        EXPECT_EQ(u8(m, 20), 5);
        // The block starts at byte 24, so byte 36 is its offset 12. The file holds 12 and 13
        // there, which would read as 0x0D0C or 3340; the configured 6 stands in its place, in both
        // bytes.
        EXPECT_EQ(u16(m, 36), 6) << "max_did_digits replaces the file's count";
        EXPECT_EQ(u8(m, 24 + 11), 11) << "the rest as read";
        // The last byte of the block, at 24 + 167 = 191, shows that it is sent to its end.
        EXPECT_EQ(u8(m, 24 + 167), 167);
    }
    // The file gone after initialisation: no unread block goes to the board.
    sent.clear();
    // Deleting the file has an effect because each enabling reads it anew instead of using a copy
    // from the initialisation.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    port->EnableProtocol();
    EXPECT_FALSE(port->LastEnableResult());
    EXPECT_TRUE(sent.empty());
    EXPECT_NE(traced().find("B-channels not enabled"), std::string::npos);
    // Disabling needs no protocol block, so it works with the file gone.
    port->DisableProtocol();
    EXPECT_TRUE(port->LastDisableResult());
    ASSERT_EQ(sent.size(), 30u);
    EXPECT_EQ(sent[29].hdr.message_type, L4L3mDISABLE_CAS);
    EXPECT_EQ(u8(sent[29], 12), 29);
}

TEST_F(R2Test, OutgoingCallRequests)
{
    ASSERT_TRUE(make(config(file)));
    // The hyphen is dropped and the # kept, so six characters become the five of 1234#.
    Placed p = place("12-34#");
    ASSERT_NE(p.cref, 0);
    ASSERT_EQ(sent.size(), 1u);
    const L4_to_L3_struct &m = sent[0];
    EXPECT_EQ(m.hdr.l4_ref, p.cref);
    EXPECT_EQ(m.call.called_count, 5);
    EXPECT_EQ(std::string(m.call.called, 5), "1234#");
    EXPECT_EQ(m.call.calling_count, 7) << "an empty calling number sends the default";
    EXPECT_EQ(std::string(m.call.calling, 7), "5550000");
    EXPECT_EQ(m.call.ff15, 0xFF);
    // The whole number went out in the one request, so dialling is already done at this point.
    EXPECT_EQ(port->GetCallState(p.cref), VSMI_DIAL_DONE);
    EXPECT_EQ(port->GetVSMICref(p.cref), -1) << "no board reference until the board names the call";
    sent.clear();

    // A called number of 30 digits is cut to 23 and the call still goes out, unlike the long
    // calling number below, which refuses the call.
    p = place("123456789012345678901234567890", "", 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].call.called_count, 23);
    sent.clear();

    // Taken before the refused call, to show that the record it used went back to the pool.
    const int free_before = port->CountFree();
    p = place("1", "1234567890123456789012345", 2);
    EXPECT_EQ(p.cref, 0);
    EXPECT_EQ(p.err, 7) << "a calling number of 25";
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(port->CountFree(), free_before) << "the record is free again";

    port->Layer1(false);
    p = place("1", "", 3);
    // With layer 1 down the error is 1, distinct from the 7 of a bad calling number.
    EXPECT_EQ(p.err, 1);
}

TEST_F(R2Test, BoardMessagesFindTheCallByEitherReference)
{
    ASSERT_TRUE(make(config(file)));
    Placed a = place("100");
    Placed b = place("200", "", 1);
    Placed c = place("300", "", 2);
    // A fresh port hands out references in order, 1, 2, 3; the literal 3 used below depends on it.
    ASSERT_EQ(c.cref, 3);
    (void)a;
    (void)b;
    // ALERTING whose board reference no call owns, naming call 3.
    board(msg(L3L4mALERTING, 0x777, 2, 3));
    // The low byte of 0x777 is 0x77 or 119, no B-channel of this port, so only the l4_ref can have
    // led to the call.
    EXPECT_EQ(port->GetVSMICref(3), 0x777) << "call 3 adopts the board's reference";
    EXPECT_EQ(port->GetCallState(3), VSMI_OUTGOING_ALERTING);
    // No l4_ref this time: the call is found by the board reference it has just adopted.
    board(msg(L3L4mCONNECT, 0x777, 2));
    EXPECT_EQ(port->GetCallState(3), VSMI_ACTIVE);
    // The board's reference by its low byte: the B-channel's call.
    board(msg(L3L4mCONNECT, 0x501, 1));
    // The low byte of 0x501 is 1, the B-channel of the second call. The call then keeps the full
    // 0x501, not just the byte that found it.
    EXPECT_EQ(port->GetVSMICref(b.cref), 0x501);
    EXPECT_EQ(port->GetCallState(b.cref), VSMI_ACTIVE);
    // Clearing by the network.
    sent.clear();
    // A DISCONNECT does not end the record: the port answers with its own CLEAR_REQUEST, and the
    // CLEAR_REQUEST from the board below frees it.
    L3_to_L4_struct d = msg(L3L4mDISCONNECT, 0x777, 2);
    d.clearing.cause = 16;
    board(d);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].hdr.message_type, L4L3mCLEAR_REQUEST);
    EXPECT_EQ(sent[0].hdr.l3_ref, 0x777);
    L3_to_L4_struct cl = msg(L3L4mCLEAR_REQUEST, 0x777, 2);
    cl.clearing.cause = 16;
    board(cl);
    EXPECT_FALSE(port->GetCallRecord(3)->in_use);
    // A stale l4_ref of the freed record names no call.
    sent.clear();
    // Neither way leads to a call: record 3 is free, 0x999 belongs to no call and its low byte
    // 0x99 is no B-channel.
    board(msg(L3L4mSTATUS_IND, 0x999, 9, 3));
    EXPECT_TRUE(sent.empty());
    EXPECT_NE(traced().find("Unable to find call record"), std::string::npos);
}

TEST_F(R2Test, IncomingCallAnsweredAndCleared)
{
    ASSERT_TRUE(make(config(file)));
    // The call record is made at the PRE_SEIZE, before any number is known; the SETUP_IND then
    // fills in the numbers of the same record.
    board(msg(L3L4mPRE_SEIZE, 0x42, 4));
    const int32_t c = port->GetOurCref(0x42, ECC_ACTIVE_CALL);
    ASSERT_NE(c, 0);
    EXPECT_EQ(port->GetCallState(c), VSMI_INCOMING_STARTED);
    L3_to_L4_struct s = msg(L3L4mSETUP_IND, 0x42, 4);
    s.setup.calling_count = 4;
    std::memcpy(s.setup.calling, "9876", 4);
    s.setup.called_count = 6;
    std::memcpy(s.setup.called, "123456", 6);
    board(s);
    EXPECT_EQ(port->GetCallState(c), VSMI_INCOMING_ALERTING);
    EXPECT_STREQ(port->GetCallingParty(c), "9876");
    EXPECT_STREQ(port->GetCalledParty(c), "123456");
    ASSERT_FALSE(sent.empty());
    // The port asks for alerting by itself on the SETUP_IND, without a request from the
    // application.
    EXPECT_EQ(sent.back().hdr.message_type, L4L3mALERTING_REQUEST);
    EXPECT_EQ(sent.back().hdr.l3_ref, 0x42);
    sent.clear();
    int err = -1;
    // Answering only sends a request. The call becomes active when the board confirms with
    // CONNECT.
    ASSERT_TRUE(port->AnswerCall(c, 4, 0, &err, nullptr, nullptr));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].hdr.l3_ref, 0x42);
    EXPECT_EQ(sent[0].hdr.l4_ref, 0) << "l3_ref only";
    EXPECT_EQ(sent[0].at48.bchannel, 4);
    board(msg(L3L4mCONNECT, 0x42, 4));
    EXPECT_EQ(port->GetCallState(c), VSMI_ACTIVE);
    sent.clear();
    ASSERT_TRUE(port->DropCall(c, 16, &err));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].clear.cause, 16);
    EXPECT_EQ(u8(sent[0], 201), 3);
    sent.clear();
    // The first drop left the call clearing, so a repeat succeeds without sending a second
    // request.
    EXPECT_TRUE(port->DropCall(c, 16, &err)) << "already clearing";
    EXPECT_TRUE(sent.empty());
    // The record stays in use until this confirmation arrives; DropCall alone does not free it.
    board(msg(L3L4mCLEAR_REQUEST, 0x42, 4));
    EXPECT_FALSE(port->GetCallRecord(c)->in_use);
}

TEST_F(R2Test, DropOfACallOutOfServiceSendsNothing)
{
    ASSERT_TRUE(make(config(file)));
    Placed p = place("1");
    // Set by hand, as the fixture has every layer up and the call would otherwise be in its
    // dialling state.
    port->SetCallState(p.cref, VSMI_OUT_OF_SERVICE);
    sent.clear();
    int err = -1;
    EXPECT_FALSE(port->DropCall(p.cref, 16, &err));
    // The false return comes with error 0 and not the -1 set above: the port wrote it, and there
    // was nothing to clear.
    EXPECT_EQ(err, 0);
    EXPECT_TRUE(sent.empty());
}

}  // namespace

namespace {

// A board's SETUP_IND whose reference is that of an outgoing call on
// another B-channel (a board that got its references wrong) neither moves
// that call nor presents it: the B-channel that names the call keeps it.
TEST_F(R2Test, SetupForTheReferenceOfAnOutgoingCallElsewhereIsIgnored)
{
    ASSERT_TRUE(make(config(file)));
    Placed p = place("123", "", 3);
    ASSERT_NE(p.cref, 0);
    // Ties 0x10 to the call through its l4_ref; the low byte, 16, is a B-channel without a call.
    board(msg(L3L4mALERTING, 0x10, 3, uint16_t(p.cref)));
    ASSERT_EQ(port->GetVSMICref(p.cref), 0x10);
    // The same board reference, but now on B-channel 0 and without an l4_ref.
    L3_to_L4_struct s = msg(L3L4mSETUP_IND, 0x10, 0);
    board(s);
    EXPECT_EQ(port->GetBChannel(p.cref), 3);
    EXPECT_EQ(port->GetCallState(p.cref), VSMI_OUTGOING_ALERTING);
    // No new call was made on the B-channel that the SETUP_IND named either.
    EXPECT_EQ(port->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL), 0);
}

}  // namespace

namespace {

// A board message that names an ended call by its l4_ref (a repeated
// clearing, a late answer) names no call, even though its board reference
// carries the B-channel of the call now placed there; nor does one whose
// l4_ref is another call's. The new call keeps its state, learns no board
// reference from it and goes on with its own messages. A message without
// an l4_ref still finds the B-channel's call by its board reference.
TEST_F(R2Test, LateMessageOfAnEndedCallLeavesTheNextCallOnItsChannel)
{
    struct Row {
        const char *what;
        uint8_t type;
        bool other_call;  // l4_ref of a call under way on another B-channel
    };
    const Row rows[] = {
        {"repeated CLEAR_REQUEST", L3L4mCLEAR_REQUEST, false},
        {"late CONNECT", L3L4mCONNECT, false},
        {"late ALERTING", L3L4mALERTING, false},
        {"STATUS_IND", L3L4mSTATUS_IND, false},
        {"CLEAR_REQUEST naming another call", L3L4mCLEAR_REQUEST, true},
        {"CONNECT naming another call", L3L4mCONNECT, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // Each row starts from a new port, so no record or board reference carries over from the
        // row before.
        ASSERT_TRUE(make(config(file)));
        // A call on B-channel 2, board reference 0x0102, answered and ended.
        const Placed a = place("100", "", 2);
        ASSERT_NE(a.cref, 0);
        board(msg(L3L4mALERTING, 0x0102, 2, uint16_t(a.cref)));
        board(msg(L3L4mCONNECT, 0x0102, 2));
        ASSERT_EQ(port->GetCallState(a.cref), VSMI_ACTIVE);
        int err = -1;
        // Both steps are needed to end the call: the drop starts the clearing and the
        // CLEAR_REQUEST from the board frees the record.
        ASSERT_TRUE(port->DropCall(a.cref, 16, &err));
        board(msg(L3L4mCLEAR_REQUEST, 0x0102, 2));
        ASSERT_FALSE(port->GetCallRecord(a.cref)->in_use);
        // A call under way on B-channel 5, and the next call on channel 2.
        const Placed c = place("300", "", 5);
        board(msg(L3L4mALERTING, 0x0305, 5, uint16_t(c.cref)));
        ASSERT_EQ(port->GetVSMICref(c.cref), 0x0305);
        const Placed b = place("200", "", 2);
        ASSERT_NE(b.cref, 0);
        // The stale l4_ref must belong to a free record; if the new call had got the same one, the
        // late message would name it rightly.
        ASSERT_NE(b.cref, a.cref);
        sent.clear();

        // The low byte of 0x0102 is 2, which by itself would lead to the new call on B-channel 2.
        // The l4_ref contradicts that, so the message has to be dropped instead of falling back on
        // the channel.
        L3_to_L4_struct late = msg(r.type, 0x0102, 2, uint16_t(r.other_call ? c.cref : a.cref));
        late.clearing.cause = 16;
        board(late);
        EXPECT_TRUE(port->GetCallRecord(b.cref)->in_use);
        EXPECT_EQ(port->GetCallState(b.cref), VSMI_DIAL_DONE) << "not ended, answered or alerted";
        EXPECT_EQ(port->GetVSMICref(b.cref), -1) << "the old board reference is not taken";
        EXPECT_EQ(port->GetCallState(c.cref), VSMI_OUTGOING_ALERTING) << "the call named is not touched";
        EXPECT_EQ(port->GetVSMICref(c.cref), 0x0305);
        EXPECT_TRUE(sent.empty());
        EXPECT_NE(traced().find("Unable to find call record"), std::string::npos);

        // The new call's own messages.
        board(msg(L3L4mALERTING, 0x0202, 2, uint16_t(b.cref)));
        // A matching l4_ref is accepted, so the dropped message did not block the call from
        // learning its own board reference.
        EXPECT_EQ(port->GetVSMICref(b.cref), 0x0202);
        EXPECT_EQ(port->GetCallState(b.cref), VSMI_OUTGOING_ALERTING);
        board(msg(L3L4mCONNECT, 0x0202, 2));
        EXPECT_EQ(port->GetCallState(b.cref), VSMI_ACTIVE);
        // Ends both calls with their own board references, to check that the pool is whole again
        // after each row.
        for (const auto &[cref, ref, ch] : {std::tuple{b.cref, 0x0202, 2}, std::tuple{c.cref, 0x0305, 5}}) {
            ASSERT_TRUE(port->DropCall(cref, 16, &err));
            board(msg(L3L4mCLEAR_REQUEST, uint16_t(ref), uint8_t(ch)));
        }
        EXPECT_EQ(port->CountFree(), port->GetCallRecSize()) << "no record left";
        EXPECT_TRUE(port->ValidCallRecords());
    }
    // Without an l4_ref the board reference's low byte still names the
    // B-channel's call.
    ASSERT_TRUE(make(config(file)));
    const Placed d = place("400", "", 7);
    board(msg(L3L4mCONNECT, 0x0407, 7));
    // The low byte of 0x0407 is 7, the B-channel of this call. With no l4_ref to contradict it,
    // the call is found and adopts the reference.
    EXPECT_EQ(port->GetVSMICref(d.cref), 0x0407);
    EXPECT_EQ(port->GetCallState(d.cref), VSMI_ACTIVE);
}

}  // namespace
