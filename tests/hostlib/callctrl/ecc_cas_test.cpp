// The CAS ports against the board's CAS engine played at the signalling
// interface and the DSP channel played at the port's packet seam: the dial
// string piece by piece, the CAS configuration of each B-channel byte for
// byte, DID collection and its time-outs, the dial-tone wait, clearing of
// enquiry and held calls, and the leaves' answers.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ace/Init_ACE.h>

#include "ecc_cas.h"
#include "ecc_packet.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "protocol_file_writer.h"
#include "qeltlog.h"
#include "tovk_pkt.h"

namespace {

using pyrn::testing::CasBlock;
using pyrn::testing::WriteProtocolFile;

// Global teardown, run once after the last test of the program: the timer singleton is closed
// first, then ACE, so nothing in one test may rely on either being torn down between tests.
class ClientShutdown : public ::testing::Environment {
public:
    void TearDown() override
    {
        CEccTimer::CloseSingleton();
        // ACE::fini has to pair with an earlier initialisation, so it is called only when the log
        // reports that it was set up. A run whose filter skips the tests that log would otherwise
        // finalise something that never started.
        if (QeltLogInitialized())
            ACE::fini();
    }
};
// The initialiser runs before main, which is how the environment gets registered without a main of
// its own. GoogleTest takes ownership of the object, so it must not be deleted here.
const ::testing::Environment *const kClientShutdown = ::testing::AddGlobalTestEnvironment(new ClientShutdown);

// The kind decides three things in the fixture: which union member of QZxPortInfo config() fills,
// which capability bits make() hands to NewDChannel, and which port comes back.
constexpr QZxPortConfig kT1Rb = 4, kE1Cas = 6, kAnalog = 10, kAnalogDid = 11;
// Base of the DSP channel numbers: make() gives B-channel b the channel kDsp + b, so B-channel 3
// gets 10 and no two B-channels of a port share one.
constexpr uint32_t kDsp = 7;

struct PortDeleter {
    void operator()(CECC_CAS *p) const { delete p; }
};

// What the port sent: board messages and DSP commands in one order.
struct Sent {
    // Selects the half of the record that counts: true means m is filled, false means facility,
    // verb, specifier and cmd are. The other half stays zero or empty.
    bool board;
    L4_to_L3_struct m;
    uint8_t facility, verb, specifier;
    // Layout used by the checks below: bytes 0 and 1 are the length, 2 the verb, 3 the specifier,
    // and the tags start at 4. A tag is its length byte, its id, its type and its value, so the
    // first tag's value begins at cmd[7].
    std::vector<uint8_t> cmd;  // the DSP command, from its length field on
};

// Stands in for the board's receiving side. Returning true tells the port that the message went
// out; a hook that returns false makes MakeCall fail with code 3, as the failure test shows.
bool on_board(void *ctx, CECC_VSMI *, const L4_to_L3_struct *m)
{
    auto *v = static_cast<std::vector<Sent> *>(ctx);
    if (m->hdr.message_type == 0)
        return true;  // the tracing variable
    Sent s{};
    s.board = true;
    // Copied by value, so the record does not depend on how long the port keeps its message
    // buffer.
    s.m = *m;
    v->push_back(s);
    return true;
}

// Stands in for the sending of DSP packets. It shares its vector with on_board, which is what lets
// a test see board messages and DSP commands in the order the port issued them.
bool on_packet(void *ctx, CECC_DChannel *, const unsigned char *pkt, uint32_t len)
{
    auto *v = static_cast<std::vector<Sent> *>(ctx);
    m_tovk_addr to;
    // The packet is a plain byte buffer with no promise of alignment, so the address is copied out
    // instead of being read through a cast pointer.
    std::memcpy(&to, pkt + TOVK_PKT_OFF_DEST, sizeof to);
    if (to.mm_bFacility != TOVK_FAC_SIG_DET && to.mm_bFacility != TOVK_FAC_SIG_GEN)
        return true;  // the line's notifications
    Sent s{};
    s.board = false;
    s.facility = to.mm_bFacility;
    s.cmd.assign(pkt + TOVK_PKT_OFF_CMDS, pkt + len);
    // A command too short to hold a verb or a specifier gets 0 for it, so Summary prints something
    // that matches no expected line instead of reading past the end.
    s.verb = s.cmd.size() > 2 ? s.cmd[2] : 0;
    s.specifier = s.cmd.size() > 3 ? s.cmd[3] : 0;
    v->push_back(s);
    return true;
}

// Reads a little-endian 16-bit value at a byte offset of the message, independent of the struct's
// member names. Bytes F4 01 give 500. The caller keeps at + 1 inside the struct, since nothing is
// checked here.
uint16_t u16(const L4_to_L3_struct &m, size_t at)
{
    const uint8_t *p = reinterpret_cast<const uint8_t *>(&m);
    return uint16_t(p[at] | (p[at + 1] << 8));
}
uint8_t u8(const L4_to_L3_struct &m, size_t at) { return reinterpret_cast<const uint8_t *>(&m)[at]; }

// One line per thing sent, for the dial-string table.
std::string Summary(const Sent &s)
{
    // DSP commands become facility, verb and specifier, for example "DET START 7". A dial-tone
    // start also carries its minimum from the last two bytes, low byte first: 70 and 0 give "DET
    // START 3 min 70".
    if (!s.board) {
        std::string t = std::string(s.facility == TOVK_FAC_SIG_DET ? "DET " : "GEN ") +
                        (s.verb == TOVK_VERB_START ? "START " : s.verb == TOVK_VERB_FINISH ? "FINISH " : "? ") +
                        std::to_string(s.specifier);
        // The dial-tone detector's minimum (DTONE_MIN_OVERRIDE, the last tag).
        if (s.facility == TOVK_FAC_SIG_DET && s.verb == TOVK_VERB_START && s.specifier == 3 && s.cmd.size() >= 2)
            t += " min " + std::to_string(s.cmd[s.cmd.size() - 2] | (s.cmd[s.cmd.size() - 1] << 8));
        return t;
    }
    const L4_to_L3_struct &m = s.m;
    switch (m.hdr.message_type) {
    case L4L3mCALL_REQUEST: return "SEIZE";
    // The dialling method is at byte 36, the digit count at byte 8 and the digits from byte 12.
    // The string is built with the count, so it needs no terminator: count 7 with method 1 gives
    // "DIAL m1 5551234".
    case L4L3mDIAL:
        return "DIAL m" + std::to_string(u8(m, 36)) + " " +
               std::string(reinterpret_cast<const char *>(&m) + 12, u8(m, 8));
    case L4L3mEND_DIAL: return "END_DIAL";
    case L4L3mTX_HOOKFLASH: return "FLASH";
    case L4L3mTX_WINK: return "WINK";
    case L4L3mCLEAR_REQUEST: return "CLEAR " + std::to_string(m.clear.cause);
    case L4L3mCONNECT_REQUEST: return "CONNECT";
    case L4L3mALERTING_REQUEST: return "ALERTING";
    // Byte 115 carries the number of DID digits handed over, so seven collected digits read
    // "CALL_INFO 7".
    case L4L3mCALL_INFORMATION_RECEIVED: return "CALL_INFO " + std::to_string(u8(m, 115));
    // A message type without a case still yields a line, so an unexpected message makes a
    // comparison fail instead of going unnoticed.
    default: return "MSG " + std::to_string(m.hdr.message_type);
    }
}

// Drives one port by hand. A test calls make() with a config(), feeds the port through board(),
// dsp_event() and ProcessTimerEvt(), and after each stimulus compares drain() with the lines it
// expects. Timers are fired by direct calls, so no test waits for real time.
class CasTest : public ::testing::Test {
protected:
    std::unique_ptr<CECC_CAS, PortDeleter> port;
    // Its address is the context of both hooks, so it has to outlive the port. Being declared
    // after port it would be destroyed first, which is why TearDown resets the port explicitly.
    std::vector<Sent> sent;
    std::string dir;
    // Offset in the trace text up to which new_timers() has already looked. It is kept across
    // make(), because the log file goes on growing throughout a test.
    size_t trace_seen = 0;

    void SetUp() override
    {
        ::setenv("QELT_TRACE_CONF", "/nonexistent/qeltcctrace.conf", 1);
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a string literal pointer.
        char tmpl[] = "/tmp/ecc_cas_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The log goes into the test's own directory, because traced() and new_timers() read this
        // file back to learn which timers the port scheduled.
        EccSetLogFile((dir + "/t.txt").c_str(), false);
        // Every level is silenced first, so nothing an earlier test set remains; then the three
        // facilities the tests read are switched on, to the file alone.
        for (int f = 0; f < 7; ++f)
            EccSetTraceLevel(f, ECC_TRACE_NONE, 0);
        for (int f : {ECC_TRACE_L3L4, ECC_TRACE_L4L3, ECC_TRACE_INTERNAL})
            EccSetTraceLevel(f, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
    }
    void TearDown() override
    {
        // The port goes first, while the vector its hooks write to and the log file still exist.
        // The log is closed next, and only then is the directory removed.
        port.reset();
        EccSetLogFile(nullptr, false);
        for (int f = 0; f < 7; ++f)
            EccSetTraceLevel(f, ECC_TRACE_NONE, 0);
        (void)std::system(("rm -rf '" + dir + "'").c_str());
    }

    // Reads the complete log anew on each call, from the start of the test, and not just what was
    // added since the previous call.
    std::string traced()
    {
        std::ifstream f(dir + "/t.txt", std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // The timers scheduled since the last look, as "TIMER n" lines.
    std::vector<std::string> new_timers()
    {
        const std::string t = traced();
        std::vector<std::string> out;
        size_t at = trace_seen;
        // The search text is 16 characters long, so adding 16 lands on the first digit; the number
        // runs up to the closing bracket. "Schedule Timer (5000)" therefore becomes "TIMER 5000".
        while ((at = t.find("Schedule Timer (", at)) != std::string::npos) {
            at += 16;
            out.push_back("TIMER " + t.substr(at, t.find(')', at) - at));
        }
        // Moved to the end of the text and not to the last match, so a scheduling is reported once
        // and later calls see only newer ones.
        trace_seen = t.size();
        return out;
    }

    // A port of the kind with a protocol file of the signalling type; its
    // protocol enabled and what that sent forgotten.
    QZxPortInfo config(QZxPortConfig kind, uint8_t type)
    {
        QZxPortInfo c;
        // Zeroing turns off every option a test does not set: no caller id, no DID digits, no loop
        // reversal. Tests rely on it and set only the fields they are about.
        std::memset(&c, 0, sizeof c);
        c.port_config = kind;
        // With this value LeafAnswers gets the full channel counts: 24 on the T1 port and 30 on
        // the E1 port.
        c.fractional_channel_count = -1;
        // The name carries the signalling type, so ports of different types within one test use
        // separate files, while the same type simply writes its file again.
        const std::string file = dir + "/cas" + std::to_string(type) + ".bin";
        // The second argument is 7 for the types 7 to 10 and 0 for the others; the block itself is
        // built from the type.
        EXPECT_TRUE(WriteProtocolFile(file, type >= 7 && type <= 10 ? 7 : 0, CasBlock(type)));
        // The configuration is a union, so the path must be written into the member that belongs
        // to the kind. analog_did is the fallback, which means a new kind needs its own branch
        // here.
        char *name = kind == kT1Rb    ? c.u.t1_robbed_bit.protocol_file
                     : kind == kE1Cas ? c.u.e1_cas.protocol_file
                     : kind == kAnalog ? c.u.analog.protocol_file
                                       : c.u.analog_did.protocol_file;
        std::snprintf(name, 256, "%s", file.c_str());
        if (kind == kT1Rb)
            c.u.t1_robbed_bit.missing_wait = 100;
        if (kind == kAnalog)
            c.u.analog.missing_wait = 100;
        return c;
    }
    // Builds the port, attaches the hooks, sets country values and brings the lines up. An ASSERT
    // failing in here returns from this helper and not from the test that called it.
    void make(const QZxPortInfo &cfg, uint32_t country = 0x44)
    {
        // The former port is destroyed before the next is created, so two ports never exist
        // together with the same interface and the same sent vector.
        port.reset();
        const uint64_t caps = cfg.port_config == kT1Rb ? 0x40 : cfg.port_config == kE1Cas ? 0x80
                              : cfg.port_config == kAnalog                                 ? 0x1
                                                                                           : 0x2;
        CECC_DChannel *d = NewDChannel(cfg.port_config, caps);
        ASSERT_NE(d, nullptr);
        // NewDChannel returns the base type; the cast holds because the kinds used in this program
        // are CAS ports. Passing another kind would make it invalid.
        port.reset(static_cast<CECC_CAS *>(d));
        ASSERT_TRUE(port->VSMIInitialise(nullptr, &cfg, 0, 0x12, 2, 30, nullptr, nullptr, false));
        // Attached before the lines are brought up, so whatever that sends is caught by the hooks;
        // it is thrown away at the end of the function.
        port->SetVsmiHookForTest(on_board, &sent);
        port->SetSendHookForTest(on_packet, &sent);
        port->SetCountryCodeForTest(country);
        // Country parameters with recognisable values.
        port->SetCountryParamForTest(CECC_SW56::kCpToneLength, 20);
        port->SetCountryParamForTest(CECC_SW56::kCpToneInterTime, 16);
        port->SetCountryParamForTest(CECC_SW56::kCpDtoneLen, 3);
        port->SetCountryParamForTest(CECC_SW56::kCpDtoneTimeoutLow, 50);
        port->SetCountryParamForTest(CECC_SW56::kCpDtoneTimeoutHigh, 0);
        port->SetCountryParamForTest(CECC_SW56::kCpDialToneMin, 7);
        // Appears in two places: as 10 in the ENABLE_CAS block, and as the 500 ms idle guard after
        // an enquiry, 10 x 50 ms.
        port->SetCountryParamForTest(CECC_SW56::kCpMinOnHook, 10);
        // The physical layer comes up first, then the protocol, then the B-channels one by one. A
        // call placed with layer 1 down is refused with code 1.
        port->Layer1(true);
        port->EnableProtocol();
        for (int b = 0; b < port->GetBChannelCount(); ++b) {
            port->Layer2Recover(b);
            // Digit and tone commands need a DSP channel on the B-channel; nothing else in the
            // fixture assigns one, so it is written into the record directly.
            port->GetBChannelRecord(b)->dsp_channel = kDsp + uint32_t(b);
            port->GetBChannelRecord(b)->SetReject(false);
        }
        // Forgets the start-up traffic. The call to new_timers() after it is made for its side
        // effect, moving trace_seen past the timers scheduled so far.
        sent.clear();
        (void)new_timers();
    }
    // Returns what happened since the last drain and forgets it. Messages come first in sending
    // order and timers after them, because timers are read from the trace. The lines therefore do
    // not show whether a timer was set before or after a message.
    std::vector<std::string> drain()
    {
        std::vector<std::string> out;
        for (const Sent &s : sent)
            out.push_back(Summary(s));
        sent.clear();
        for (const std::string &t : new_timers())
            out.push_back(t);
        return out;
    }
    L3_to_L4_struct msg(uint8_t type, uint16_t l3_ref, uint8_t bchannel = 0, uint16_t l4_ref = 0)
    {
        L3_to_L4_struct m;
        // Fields a test leaves alone are zero, so a SETUP_IND built here brings no called digits
        // unless the test sets called_count.
        std::memset(&m, 0, sizeof m);
        m.hdr.interface_id = port->GetInterfaceId();
        m.hdr.message_type = type;
        m.hdr.l3_ref = l3_ref;
        m.hdr.l4_ref = l4_ref;
        m.hdr.bchannel = bchannel;
        return m;
    }
    // Delivers a board message and returns when the port has handled it, so drain() right after it
    // shows the full reaction.
    void board(uint8_t type, uint16_t l3_ref, uint8_t bchannel = 0, uint16_t l4_ref = 0)
    {
        L3_to_L4_struct m = msg(type, l3_ref, bchannel, l4_ref);
        port->Process_L3L4m(&m);
    }
    // A DSP event of the facility on B-channel 0, with one integer tag.
    void dsp_event(uint32_t facility, uint32_t code, int tag = -1, uint32_t type = 0, uint32_t value = 0, int b = 0)
    {
        // Builds the event with the same encoder type the port's commands use. A negative tag
        // leaves the event without tags, as for the detector's started and finished reports.
        EccCmd c(TOVK_VERB_EVENT, code);
        if (tag >= 0)
            c.Int(uint32_t(tag), type, value);
        ASSERT_TRUE(c.ok());
        // Any facility other than the detector goes to the generator handler. The B-channel is
        // passed as an argument and is not part of the encoded event.
        if (facility == TOVK_FAC_SIG_DET)
            port->ProcessSigDetEvent(c.pa(), b);
        else
            port->ProcessSigGenEvent(c.pa(), b);
    }
    // Places a call and returns its reference, or 0 when MakeCall refuses it. The tests use 0 as
    // "no call" throughout.
    int32_t place(const char *called, bool enquiry = false, int *err = nullptr, int b = 0)
    {
        int32_t cref = 0;
        // Starts at -1, a value that none of the checks expect, so a MakeCall that left the error
        // unset would show up against both 0 and the failure codes.
        int e = -1;
        const bool ok = port->MakeCall(&cref, b, called, "", 0, 0, true, enquiry, 0, 0, 0, nullptr, &e, nullptr, 0,
                                       0, 0, 0, 1);
        if (err != nullptr)
            *err = e;
        return ok ? cref : 0;
    }
};

using Lines = std::vector<std::string>;

// ---- The dial string ------------------------------------------------------------------------

enum Step { kSeize, kEndDial, kTimer, kCp31, kCp32, kCp34, kCpFinished, kFlashEnd };

// Plays each dial string to the port step by step and compares the exact lines sent after every
// step, so something sent too early fails as surely as something missing.
TEST_F(CasTest, DialStringPiecesAsOneTable)
{
    struct Case {
        const char *what;
        QZxPortConfig kind;
        uint8_t type;
        const char *called;
        bool enquiry;
        // A stimulus with the lines it must produce. An empty list means the port must stay silent
        // at that point.
        std::vector<std::pair<Step, Lines>> steps;
    };
    // Traced for "W123W456" on a trunk: the leading W is skipped and 123 goes out. The burst's end
    // reaches the second W, which starts the detector and a 5000 ms timer. Value 32 stops the
    // detector, and 456 leaves only after the detector reports its end. Thirty digits go as bursts
    // of 23 and 7, the second sent when the first has ended.
    const Case cases[] = {
        {"loop start: a pause before the digits", kAnalog, 7, "5551234", false,
         {{kSeize, {"TIMER 1000"}}, {kTimer, {"DIAL m1 5551234"}}, {kEndDial, {"END_DIAL"}}}},
        {"loop start: W waits for dial tone", kAnalog, 7, "W5551234", false,
         {{kSeize, {"DET START 3 min 70", "TIMER 5000"}},
          {kCp31, {}},
          {kCp32, {"DET FINISH 3"}},
          {kCpFinished, {"DIAL m1 5551234"}}}},
        {"loop start: busy where dial tone was awaited", kAnalog, 7, "W5551234", false,
         {{kSeize, {"DET START 3 min 70", "TIMER 5000"}}, {kCp34, {"CLEAR 0", "DET FINISH 3"}}}},
        {"loop start: a leading comma travels with the digits", kAnalog, 7, ",5551234", false,
         {{kSeize, {"DIAL m1 ,5551234"}}}},
        {"trunk: leading W ignored, the second waits", kT1Rb, 0, "W123W456", false,
         {{kSeize, {"DIAL m1 123"}},
          {kEndDial, {"DET START 3 min 150", "TIMER 5000"}},
          {kCp32, {"DET FINISH 3"}},
          {kCpFinished, {"DIAL m1 456"}},
          {kEndDial, {"END_DIAL"}}}},
        {"trunk: method letters per burst", kT1Rb, 0, "T123M456", false,
         {{kSeize, {"DIAL m1 123"}}, {kEndDial, {"DIAL m2 456"}}, {kEndDial, {"END_DIAL"}}}},
        {"trunk: 30 digits as 23 and 7", kT1Rb, 0, "123456789012345678901234567890", false,
         {{kSeize, {"DIAL m1 12345678901234567890123"}}, {kEndDial, {"DIAL m1 4567890"}}, {kEndDial, {"END_DIAL"}}}},
        {"trunk: P alone ends dialling without END_DIAL", kT1Rb, 0, "P", false, {{kSeize, {}}}},
        {"loop start: enquiry to 123", kAnalog, 7, "123", true,
         {{kSeize, {}}, {kTimer, {"FLASH"}}, {kFlashEnd, {"DIAL m1 ,123"}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make(config(c.kind, c.type));
        int32_t first = 0;
        // An enquiry needs a held call on the same line, so one is brought up first: seized, its
        // pause timer fired by hand, its digits ended, then put on hold.
        if (c.enquiry) {
            // The call already on the line, held by the application.
            first = place("999");
            ASSERT_NE(first, 0);
            board(L3L4mSEIZE_COMP, uint16_t(port->GetVSMICref(first)));
            port->ProcessTimerEvt(first, port->GetTimerID(first));
            board(L3L4mEND_DIAL, uint16_t(port->GetVSMICref(first)));
            ASSERT_TRUE(port->SendHold(first, 0));
            // Drops the lines of the preparation, so the table below starts with the enquiry's
            // own.
            drain();
        }
        const int32_t cref = place(c.called, c.enquiry);
        ASSERT_NE(cref, 0);
        const Lines start = drain();
        // An ordinary call sends just the seizure and waits for the board's answer. An enquiry
        // finds the line already seized, so it sends nothing and starts with its 1000 ms pause.
        EXPECT_EQ(start, c.enquiry ? Lines{"TIMER 1000"} : Lines{"SEIZE"}) << "the seizure";
        const uint16_t ref = uint16_t(port->GetVSMICref(cref));
        // For port 2 and B-channel 0 this is (2 - 1) x 256 + 0. The later board messages must
        // carry it, since the port finds the call by it.
        EXPECT_EQ(ref, 256) << "(port - 1) x 256 + B-channel";
        for (const auto &[step, want] : c.steps) {
            switch (step) {
            case kSeize:
                // An enquiry has no seizure to complete; for it this step sends nothing and only
                // checks that the port stays silent.
                if (!c.enquiry)
                    board(L3L4mSEIZE_COMP, ref);
                break;
            case kEndDial: board(L3L4mEND_DIAL, ref); break;
            case kTimer: port->ProcessTimerEvt(cref, port->GetTimerID(cref)); break;
            // Event 6 with tag 5 reports a call-progress value. On a call awaiting dial tone, 31
            // changes nothing, 32 counts as the tone and 34 as busy, which clears the call with
            // cause 0.
            case kCp31: dsp_event(TOVK_FAC_SIG_DET, 6, 5, 0, 31); break;
            case kCp32: dsp_event(TOVK_FAC_SIG_DET, 6, 5, 0, 32); break;
            case kCp34: dsp_event(TOVK_FAC_SIG_DET, 6, 5, 0, 34); break;
            // Code 3 is the detector's own report that it has ended. The port holds back the next
            // digits until it arrives, even though the tone was already recognised.
            case kCpFinished: dsp_event(TOVK_FAC_SIG_DET, 3); break;
            case kFlashEnd: board(L3L4mTX_HOOKFLASH_END, ref); break;
            }
            EXPECT_EQ(drain(), want) << "step " << int(step);
        }
        const std::string name = c.what;
        // The extra checks are chosen by words in the case's name, so renaming a case can switch
        // them off or on.
        if (name.find("busy") != std::string::npos) {
            EXPECT_TRUE(port->IsClearing(cref));
            EXPECT_EQ(port->GetDialState(cref), 5);
        }
        // Applies to strings that were dialled to their end. The cases that stop earlier, such as
        // the leading comma or the enquiry, are left out because their last burst is still being
        // played.
        if (c.steps.back().second == Lines{"END_DIAL"} || name.find("P alone") != std::string::npos) {
            EXPECT_EQ(port->GetCallState(cref), VSMI_OUTGOING_ALERTING) << "dial done, then alerting";
            EXPECT_EQ(port->GetDialState(cref), 5);
        }
    }
}

TEST_F(CasTest, MakeCallFailuresKeepTheirCodesAndGiveTheRecordBack)
{
    make(config(kT1Rb, 0));
    // Taken after make(), so it is the count of an idle port and any record a failed call kept
    // would lower it.
    const int free_before = port->CountFree();
    int err = -1;
    // With layer 1 down the call is refused with code 1 before any line signal. The later count of
    // free records covers this attempt too.
    port->Layer1(false);
    EXPECT_EQ(place("123", false, &err), 0);
    EXPECT_EQ(err, 1);
    port->Layer1(true);
    // A hook that reports failure for whatever it is given, so the seizure cannot go out. It
    // touches no context, hence the null pointer.
    port->SetVsmiHookForTest([](void *, CECC_VSMI *, const L4_to_L3_struct *) { return false; }, nullptr);
    EXPECT_EQ(place("123", false, &err), 0);
    EXPECT_EQ(err, 3) << "the seizure was not sent";
    EXPECT_EQ(port->CountFree(), free_before) << "the record taken for it is free again";
    port->SetVsmiHookForTest(on_board, &sent);
    // The same B-channel takes a call again after both failures, which shows that they left it
    // usable and that err is rewritten with 0 on success.
    EXPECT_NE(place("123", false, &err), 0);
    EXPECT_EQ(err, 0);
}

// ---- ENABLE_CAS byte for byte ----------------------------------------------------------------

TEST_F(CasTest, EnableCasBlockAsOneTable)
{
    struct Byte {
        // Counted from the start of the configuration block, which begins at byte 24 of the
        // message. Offset 128 is thus message byte 152.
        size_t block_offset;
        int width;  // 1 or 2
        uint32_t value;
    };
    struct Case {
        const char *what;
        QZxPortConfig kind;
        uint8_t type;
        uint32_t country;
        // A lambda without captures, so it converts to a plain function pointer. It changes the
        // configuration before the port is built from it.
        void (*adjust)(QZxPortInfo &);
        std::vector<Byte> bytes;
    };
    // Each row lists only the bytes its option decides; those common to the rows are checked in
    // the loop. Comparing rows shows the effect: at offset 117, caller id gives 4 with one ring, 1
    // with three and 3 for the Japan row, and post-connect DID zeroes offsets 6 and 74, where
    // pre-connect has 100 and 7.
    const Case cases[] = {
        {"type 0: wink start", kT1Rb, 0, 0x44, [](QZxPortInfo &) {},
         {{20, 2, 0xFFFF}, {77, 1, 1}, {22, 2, 0xFFFF}, {128, 2, 500}, {78, 1, 1}, {68, 1, 1}, {71, 1, 1},
          {115, 1, 0}, {79, 1, 0}}},
        {"type 7, caller id, Japan", kAnalog, 7, 0x810, [](QZxPortInfo &c) { c.u.analog.caller_id = 1; },
         {{115, 1, 8}, {116, 1, 11}, {117, 1, 3}, {136, 2, 500}, {138, 2, 10}, {140, 2, 650}, {142, 2, 50},
          {146, 1, 6}, {113, 1, 1}, {20, 2, 0x1111}}},
        {"type 7, caller id, 1 ring", kAnalog, 7, 0x44,
         [](QZxPortInfo &c) {
             c.u.analog.caller_id = 1;
             c.u.analog.num_rings = 1;
         },
         {{115, 1, 8}, {116, 1, 10}, {117, 1, 4}, {136, 2, 400}, {148, 2, 0}, {146, 1, 1}}},
        {"type 7, caller id, 3 rings", kAnalog, 7, 0x44,
         [](QZxPortInfo &c) {
             c.u.analog.caller_id = 1;
             c.u.analog.num_rings = 3;
         },
         {{117, 1, 1}}},
        {"type 7, loop reversals", kAnalog, 7, 0x44,
         [](QZxPortInfo &c) {
             // Both reversal options together must leave 9 | 0x24 at offset 79. The two values
             // share no bits, so the byte is 0x2D, or 45.
             c.u.analog.loop_reversal_for_connect = 1;
             c.u.analog.loop_reversal_for_disconnect = 1;
         },
         {{79, 1, 9 | 0x24}, {115, 1, 0}}},
        {"type 9: station side", kAnalog, 9, 0x44, [](QZxPortInfo &) {}, {{79, 1, 0}}},
        {"T1 robbed bit, DID pre-connect", kT1Rb, 0, 0x44,
         [](QZxPortInfo &c) {
             c.u.t1_robbed_bit.did_timeout = 5;
             c.u.t1_robbed_bit.max_did_digits = 7;
         },
         {{6, 2, 100}, {74, 1, 7}, {115, 1, 1}, {148, 2, 0}}},
        {"T1 robbed bit, DID post-connect", kT1Rb, 0, 0x44,
         [](QZxPortInfo &c) {
             c.u.t1_robbed_bit.did_timeout = 5;
             c.u.t1_robbed_bit.max_did_digits = 7;
             c.u.t1_robbed_bit.did_mode = 1;
         },
         {{6, 2, 0}, {74, 1, 0}, {115, 1, 1}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QZxPortInfo cfg = config(c.kind, c.type);
        // Adjusted between config() and make(), since the port receives its configuration while it
        // is initialised.
        c.adjust(cfg);
        make(cfg, c.country);
        // Set after make(), which creates the port and its country values, and before
        // EnableBChannel(), which builds the block from them.
        port->SetCountryParamForTest(CECC_SW56::kCpPulseMake, 66);
        port->SetCountryParamForTest(CECC_SW56::kCpRingBlank, 9);
        port->SetCountryParamForTest(CECC_SW56::kCpLoopcurTimeout, 4);
        ASSERT_TRUE(port->EnableBChannel(0));
        // One enable must give exactly one message. The assertion also guards the access to
        // sent[0] that follows.
        ASSERT_EQ(sent.size(), 1u);
        // Refers into the vector, so it is valid only until sent is cleared at the end of the loop
        // body.
        const L4_to_L3_struct &m = sent[0].m;
        EXPECT_EQ(u8(m, 0), 2) << "interface";
        EXPECT_EQ(u8(m, 1), 198);
        EXPECT_EQ(u8(m, 12), 0);
        EXPECT_EQ(u8(m, 20), 0);
        EXPECT_EQ(u8(m, 21), c.country == 0x810 ? 0 : 2) << "the JATE restriction: 2 outside Japan";
        EXPECT_EQ(u16(m, 24 + 50), 33) << "Pulse_make / 2";
        EXPECT_EQ(u16(m, 24 + 108), 45) << "Ring_blank x 5";
        EXPECT_EQ(u16(m, 24 + 130), 20) << "Loopcur_timeout x 5";
        EXPECT_EQ(u16(m, 24 + 8), 10) << "Min_on_hook";
        // The type in the block has to be the one from the protocol file; enabling the channel
        // must not alter it.
        EXPECT_EQ(u8(m, 24 + 72), c.type) << "the signalling type is read only";
        for (const Byte &b : c.bytes) {
            // Both widths are relative to the block. A two-byte value is read low byte first, so
            // 650 stands as 8A 02.
            const uint32_t got = b.width == 1 ? u8(m, 24 + b.block_offset) : u16(m, 24 + b.block_offset);
            EXPECT_EQ(got, b.value) << "block offset " << b.block_offset;
        }
        sent.clear();
    }
    // The hooks the types give.
    make(config(kAnalog, 9));
    ASSERT_TRUE(port->EnableBChannel(0));
    EXPECT_TRUE(port->NeedsDialToneGen());
    EXPECT_TRUE(port->W_MeansDelay());
    EXPECT_EQ(port->GetCPMode(), 0);
    // The counterpart to type 9: on type 7 a W starts the dial-tone detector instead of a plain
    // delay, which is why the dial-string table expects "DET START 3" for it.
    make(config(kAnalog, 7));
    ASSERT_TRUE(port->EnableBChannel(0));
    EXPECT_FALSE(port->W_MeansDelay()) << "a loop-start line waits for dial tone";
    EXPECT_EQ(port->GetCPMode(), 2);
}

// SetParameters sends the ring count as a message of its own on an analog line-side port and sends
// nothing on a digital one.
TEST_F(CasTest, SetConfigurationAndCallInformation)
{
    QZxPortInfo cfg = config(kAnalog, 7);
    // A value that zeroing could not produce, so finding 4 in the message proves it came from this
    // configuration.
    cfg.u.analog.num_rings = 4;
    make(cfg);
    port->SetParameters(0);
    ASSERT_EQ(sent.size(), 1u);
    const L4_to_L3_struct &m = sent[0].m;
    EXPECT_EQ(u8(m, 1), 233);
    EXPECT_EQ(u8(m, 8), 6) << "the ring-count item";
    EXPECT_EQ(u8(m, 12), 4);
    sent.clear();
    make(config(kE1Cas, 0));
    port->SetParameters(0);
    EXPECT_TRUE(sent.empty()) << "only analog line-side ports";
}

// ---- DID collection and the DSP channel -----------------------------------------------------------

class CasDidTest : public CasTest {
protected:
    // A T1 robbed-bit port with 7 DID digits by DTMF and a 5 s time-out.
    void make_did(int mode, bool reject, bool mf = false)
    {
        // Starts from the plain T1 configuration and sets the DID fields. Mode 0 collects digits
        // before the board presents the call, mode 1 after the call has been answered.
        QZxPortInfo cfg = config(kT1Rb, 0);
        auto &t = cfg.u.t1_robbed_bit;
        t.max_did_digits = 7;
        // In seconds; the tests see it as "TIMER 5000".
        t.did_timeout = 5;
        t.did_mode = mode;
        t.reject_incomplete_did = reject ? 1 : 0;
        t.did_encoding = mf ? 1 : 0;
        make(cfg);
    }
    int32_t seize(uint16_t ref = 0x41)
    {
        // The board announces an incoming seizure on B-channel 0 under its own reference. The
        // port's reference for the call is looked up from it and is 0 when no call was taken.
        board(L3L4mPRE_SEIZE, ref, 0);
        return port->GetOurCref(ref, ECC_ACTIVE_CALL);
    }
    // Event 6 with tag 4 carries one DTMF digit. The cast to uint8_t keeps a char with its top bit
    // set from being sign-extended into the 32-bit value.
    void digit(char d) { dsp_event(TOVK_FAC_SIG_DET, 6, 4, 0x10, uint8_t(d)); }
};

TEST_F(CasDidTest, PreConnectDigitsGoToTheBoardAndTheCallIsPresented)
{
    make_did(0, false);
    const int32_t c = seize();
    ASSERT_NE(c, 0);
    // In pre-connect mode the seizure starts the detector and the digit time-out at once, with no
    // wink and no alerting.
    EXPECT_EQ(drain(), (Lines{"DET START 7", "TIMER 5000"}));
    for (char d : std::string("555123")) {
        digit(d);
        EXPECT_EQ(drain(), Lines{"TIMER 5000"}) << "each digit restarts the time-out";
    }
    digit('4');
    EXPECT_EQ(drain(), Lines{"DET FINISH 7"}) << "the seventh digit ends collection";
    // Code 5 reports the end of the DID detector. The digits are handed to the board only now, and
    // not when the seventh one arrives.
    dsp_event(TOVK_FAC_SIG_DET, 5);
    EXPECT_EQ(drain(), Lines{"CALL_INFO 7"});
    EXPECT_EQ(port->GetCallState(c), VSMI_INCOMING_STARTED) << "the board presents it";
    // The board's presentation brings no digits here (its count is zero), so the called number
    // checked below can only come from the collected ones.
    L3_to_L4_struct m = msg(L3L4mSETUP_IND, 0x41);
    port->Process_L3L4m(&m);
    EXPECT_EQ(port->GetCallState(c), VSMI_INCOMING_ALERTING);
    EXPECT_STREQ(port->GetCalledParty(c), "5551234");
}

TEST_F(CasDidTest, TimeOutWithAndWithoutReject)
{
    // Runs both modes with and without rejection, as the time-out ends differently in each of the
    // four.
    for (int mode : {0, 1}) {
        for (bool reject : {false, true}) {
            SCOPED_TRACE(std::string(mode ? "post" : "pre") + (reject ? ", reject" : ", keep"));
            make_did(mode, reject);
            int32_t c = 0;
            if (mode == 0) {
                c = seize();
            } else {
                // Post-connect order: the seizure is answered with a wink, the call information
                // with alerting and the detector, and the call is connected once code 4 reports
                // that the detector has started.
                board(L3L4mPRE_SEIZE, 0x41);
                c = port->GetOurCref(0x41, ECC_ACTIVE_CALL);
                EXPECT_EQ(drain(), Lines{"WINK"});
                board(L3L4mSETUP_IND, 0x41);
                EXPECT_EQ(drain(), (Lines{"ALERTING", "DET START 7", "TIMER 5000"}));
                dsp_event(TOVK_FAC_SIG_DET, 4);
                EXPECT_EQ(drain(), Lines{"CONNECT"}) << "answered for its digits";
            }
            ASSERT_NE(c, 0);
            drain();
            // One of seven digits, so the collection is incomplete when the timer is fired.
            digit('1');
            drain();
            port->ProcessTimerEvt(c, port->GetTimerID(c));
            EXPECT_NE(traced().find("DDI Timeout"), std::string::npos);
            // The detector is stopped in all four combinations. Rejection adds a tone command, and
            // in post-connect mode also a clear with cause 21 between the two; in pre-connect mode
            // no clear is sent.
            Lines want = {"DET FINISH 7"};
            if (reject && mode == 1)
                want.push_back("CLEAR 21");
            if (reject)
                want.push_back("GEN START 4");
            EXPECT_EQ(drain(), want);
            dsp_event(TOVK_FAC_SIG_DET, 5);
            // What the detector's end leads to: in pre-connect mode without rejection the single
            // digit goes to the board, in post-connect mode the call is presented with "1", and a
            // rejected call is not presented in either mode.
            if (!reject && mode == 0) {
                EXPECT_EQ(drain(), Lines{"CALL_INFO 1"}) << "the digits so far go to the board";
            } else if (!reject) {
                EXPECT_EQ(port->GetCallState(c), VSMI_INCOMING_ALERTING) << "presented with what came";
                EXPECT_STREQ(port->GetCalledParty(c), "1");
            } else {
                EXPECT_NE(port->GetCallState(c), VSMI_INCOMING_ALERTING) << "not presented";
            }
        }
    }
}

// The board may present the call while digits are still coming in. Its digits are then appended to
// those collected, 55 and 789 giving 55789, and the collection stops.
TEST_F(CasDidTest, SetupDuringCollectionEndsItWithItsDigitsAdded)
{
    make_did(0, false);
    const int32_t c = seize();
    digit('5');
    digit('5');
    drain();
    L3_to_L4_struct m = msg(L3L4mSETUP_IND, 0x41);
    // The digits are copied without a terminator, so the count is what limits them.
    m.setup.called_count = 3;
    std::memcpy(m.setup.called, "789", 3);
    port->Process_L3L4m(&m);
    EXPECT_EQ(drain(), Lines{"DET FINISH 7"});
    EXPECT_EQ(port->GetDDITermination(c), 3);
    EXPECT_STREQ(port->GetCalledParty(c), "55789");
    // The call is presented at the detector's end. Since the board has presented it already, no
    // CALL_INFO follows, unlike in the ordinary pre-connect sequence.
    dsp_event(TOVK_FAC_SIG_DET, 5);
    EXPECT_EQ(port->GetCallState(c), VSMI_INCOMING_ALERTING) << "presented without the board's hand-over";
    EXPECT_EQ(drain(), Lines{"ALERTING"}) << "no digits to the board";
}

TEST_F(CasDidTest, DetectorEventsThatChangeNothing)
{
    make_did(0, false, true);
    const int32_t c = seize();
    // Just the detector start: the digit timer is found through the trace and is not in this
    // vector.
    ASSERT_EQ(sent.size(), 1u);
    // MF detection: tone type 17 (TONE_DETECTION_TYPE is the first tag).
    EXPECT_EQ(sent[0].cmd[7], 17);
    drain();
    // A first tag other than DTMF_VALUE or CP_VALUE.
    dsp_event(TOVK_FAC_SIG_DET, 6, 9, 0, 1);
    // No call on B-channel 3.
    dsp_event(TOVK_FAC_SIG_DET, 6, 4, 0x10, '1', 3);
    // Unknown codes of both facilities.
    dsp_event(TOVK_FAC_SIG_DET, 99);
    dsp_event(TOVK_FAC_SIG_GEN, 99);
    EXPECT_TRUE(drain().empty());
    // Neither the unknown tag nor the digit for the unused B-channel may have been added to this
    // call's number.
    EXPECT_STREQ(port->GetCalledParty(c), "");
    // Pulse digits cannot come from the DSP; nothing is sent for them.
    port->SetToneDial(c, 3);
    // Method 3 is refused with false and sends nothing, whereas method 1 below sends a generator
    // command for the same digit.
    EXPECT_FALSE(port->StartDigitGeneration(c, '1'));
    port->SetToneDial(c, 1);
    EXPECT_TRUE(port->StartDigitGeneration(c, '1'));
    EXPECT_EQ(drain(), Lines{"GEN START 2"});
    // The dial-tone detector of a call that never started one.
    EXPECT_TRUE(port->StopDialtoneDetect(c));
    EXPECT_TRUE(drain().empty());
}

// Checks the encoded command itself, since Summary shows just its verb and specifier.
TEST_F(CasTest, BusyToneCommandCarriesTenPeriods)
{
    make(config(kT1Rb, 0));
    board(L3L4mPRE_SEIZE, 0x41);
    const int32_t c = port->GetOurCref(0x41, ECC_ACTIVE_CALL);
    drain();
    ASSERT_TRUE(port->StartBusyTone(c));
    ASSERT_EQ(sent.size(), 1u);
    const std::vector<uint8_t> &cmd = sent[0].cmd;
    // COUNT (10, u32) = 10, then two TONE_GROUPs (6).
    const std::vector<uint8_t> count = {6, 10, 2, 10, 0, 0, 0};
    // The comparison builds a range of this length from the command, so a shorter command has to
    // stop the test first.
    ASSERT_GE(cmd.size(), 4 + count.size());
    EXPECT_EQ(std::vector<uint8_t>(cmd.begin() + 4, cmd.begin() + 4 + long(count.size())), count);
    size_t groups = 0;
    // Walks the tags: the first byte of each counts the bytes after it, so the next tag is that
    // value plus one further on. The COUNT tag, with 6 in front, takes 7 bytes. The condition
    // keeps the id byte within the command.
    for (size_t at = 4 + count.size(); at + 1 < cmd.size(); at += cmd[at] + 1)
        groups += cmd[at + 1] == 6;
    EXPECT_EQ(groups, 2u);
    // 425 Hz in the first group (FREQUENCY, u16 Hz).
    const uint8_t f425[] = {4, 8, 0x51, 425 & 0xFF, 425 >> 8};
    // The whole command is searched for the frequency tag because the walk above steps over whole
    // tags without looking inside a group. 425 is 0x01A9, so its bytes are A9 01.
    EXPECT_NE(std::search(cmd.begin(), cmd.end(), std::begin(f425), std::end(f425)), cmd.end());
}

// ---- Clearing ------------------------------------------------------------------------------------

TEST_F(CasTest, EnquiryDropFlashesAndItsIdleGuardEndsIt)
{
    make(config(kT1Rb, 0));
    const int32_t first = place("100");
    const uint16_t ref = uint16_t(port->GetVSMICref(first));
    // Brings the first call to the answered state through the messages the board would send:
    // seizure complete, end of dialling, connect.
    board(L3L4mSEIZE_COMP, ref);
    board(L3L4mEND_DIAL, ref);
    board(L3L4mCONNECT, ref);
    ASSERT_EQ(port->GetCallState(first), VSMI_ACTIVE);
    ASSERT_TRUE(port->SendHold(first, 0));
    drain();
    const int32_t enquiry = place("200", true);
    ASSERT_NE(enquiry, 0);
    // Both calls carry one board reference, so a message for it has to be matched to the right one
    // of the two by the port.
    EXPECT_EQ(port->GetVSMICref(enquiry), ref) << "the same line";
    EXPECT_EQ(drain().front(), "FLASH") << "a trunk is a delay line: the flash comes at once";
    board(L3L4mTX_HOOKFLASH_END, ref);
    board(L3L4mEND_DIAL, ref);
    drain();
    int err = -1;
    // The drop must not send a clear: the held call uses the same line and reference, and a clear
    // would end it too. A flash gives up the enquiry alone.
    ASSERT_TRUE(port->DropCall(enquiry, 16, &err));
    EXPECT_EQ(drain(), Lines{"FLASH"}) << "the enquiry's drop flashes back to the held call";
    board(L3L4mTX_HOOKFLASH_END, ref);
    EXPECT_EQ(port->GetCallState(enquiry), VSMI_IDLE_GUARD_STARTED);
    EXPECT_EQ(drain(), Lines{"TIMER 500"}) << "Min_on_hook x 50 ms";
    // The guard of 10 x 50 ms is ended by hand. Until then the enquiry keeps its record, though
    // its flash is finished.
    port->ProcessTimerEvt(enquiry, port->GetTimerID(enquiry));
    EXPECT_EQ(port->GetCallRecord(enquiry)->in_use, false) << "the guard's end frees it";
    ASSERT_TRUE(port->DropCall(first, 16, &err));
    EXPECT_EQ(drain(), Lines{"CLEAR 16"}) << "the held call's drop clears the line";
}

// Cause 34 (no circuit) refuses an incoming call that is still being
// offered without a line signal: the seizure is simply not taken (and the
// line may carry another call). A call the port holds off-hook, one it
// placed or one it answered, still goes on-hook: it would stay seized.
TEST_F(CasTest, DropWithNoCircuitSignalsOnlyWhenTheLineIsHeld)
{
    // Each row forces a state and lists the line signal expected from a drop with cause 34.
    const struct {
        const char *what;
        bool outgoing;
        int32_t state;
        Lines want;
    } cases[] = {
        {"a seizure not yet taken", false, VSMI_INCOMING_STARTED, {}},
        {"an offered call not yet answered", false, VSMI_INCOMING_ALERTING, {}},
        {"an answered call", false, VSMI_ACTIVE, {"CLEAR 34"}},
        {"a call being placed", true, VSMI_OUTGOING_STARTED, {"CLEAR 34"}},
        {"a placed call alerting", true, VSMI_OUTGOING_ALERTING, {"CLEAR 34"}},
        {"a placed call answered", true, VSMI_ACTIVE, {"CLEAR 34"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        make(config(kT1Rb, 0));
        int32_t call = 0;
        if (c.outgoing) {
            call = place("100");
            board(L3L4mSEIZE_COMP, uint16_t(port->GetVSMICref(call)));
        } else {
            board(L3L4mPRE_SEIZE, 0x41);
            call = port->GetOurCref(0x41, ECC_ACTIVE_CALL);
        }
        ASSERT_NE(call, 0);
        // The state is set directly instead of being reached by messages, so the row tests the
        // decision made from the state and from who started the call.
        port->SetCallState(call, c.state);
        drain();
        int err = -1;
        ASSERT_TRUE(port->DropCall(call, 34, &err));
        EXPECT_EQ(err, 0);
        Lines got;
        // Keeps only the signals that concern the line, a clear or a flash. Timers and other lines
        // also appear, but they are not what the rows compare. rfind with position 0 matches at
        // the start alone.
        for (const std::string &l : drain())
            if (l.rfind("CLEAR", 0) == 0 || l == "FLASH")
                got.push_back(l);
        EXPECT_EQ(got, c.want);
        // Holds for the silent rows as well: the call is given up even when nothing is sent for
        // it.
        EXPECT_TRUE(port->IsClearing(call));
    }
}

TEST_F(CasTest, ErrorsAndOutOfServiceClearing)
{
    make(config(kT1Rb, 0));
    const int32_t c = place("100");
    const uint16_t ref = uint16_t(port->GetVSMICref(c));
    board(L3L4mSEIZE_COMP, ref);
    drain();
    // Addressed by the port's own reference in l4_ref, with l3_ref left at 0, so the error must be
    // matched to the call that way.
    L3_to_L4_struct e = msg(L3L4mERROR, 0, 0, uint16_t(c));
    e.error.code = 24;
    port->Process_L3L4m(&e);
    EXPECT_TRUE(drain().empty()) << "error 24 changes nothing";
    port->SetCallState(c, VSMI_IDLE_ON_TIMER);
    e.error.code = 16;
    port->Process_L3L4m(&e);
    EXPECT_TRUE(drain().empty()) << "error 16 in IDLE_ON_TIMER changes nothing";
    port->SetCallState(c, VSMI_OUTGOING_ALERTING);
    // The same message again, still with code 16. Only the call's state has changed, so the state
    // is what decides between ignoring it and dropping the call.
    port->Process_L3L4m(&e);
    EXPECT_EQ(drain(), Lines{"CLEAR 0"}) << "error 16 otherwise drops the call";

    // A far-end clearing on a B-channel out of service stores cause 38.
    const int32_t d = place("200", false, nullptr, 1);
    const uint16_t dref = uint16_t(port->GetVSMICref(d));
    board(L3L4mSEIZE_COMP, dref, 1);
    drain();
    // Takes the B-channel out of service behind the port's back, without the handling a real layer
    // 2 failure would set off.
    port->GetBChannelRecord(1)->layer2 = false;
    L3_to_L4_struct disc = msg(L3L4mDISCONNECT, dref, 1);
    // An ordinary cause, different from the expected 38, so the check below shows that the port
    // replaces it and does not copy it.
    disc.clearing.cause = 16;
    port->Process_L3L4m(&disc);
    EXPECT_EQ(port->GetBChannelRecord(1)->idle_cause, 38u);
    EXPECT_EQ(drain(), Lines{"CLEAR 0"}) << "the line is cleared at once";
    EXPECT_TRUE(port->IsClearing(d));
}

TEST_F(CasTest, CallerIdTakesARecordOnlyOnAnIdleChannel)
{
    make(config(kAnalog, 7));
    const int free_before = port->CountFree();
    // Makes the channel busy with an incoming seizure, which takes the one record that the final
    // count allows for.
    board(L3L4mPRE_SEIZE, 0x41);
    ASSERT_NE(port->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL), 0);
    for (int i = 0; i < 20; ++i) {
        // Twenty different references, 0x100 to 0x113, none of them the seizure's 0x41, so no
        // message can be explained as belonging to a known call.
        L3_to_L4_struct m = msg(L3L4mCALLER_ID_DETECTED, uint16_t(0x100 + i), 0);
        port->Process_L3L4m(&m);
    }
    EXPECT_EQ(port->CountFree(), free_before - 1) << "a flood on a busy channel takes nothing";
}

// The application's call on a line whose caller id came in ahead of a call
// that never followed takes the line: the caller id's record is released,
// and the line names the new call.
TEST_F(CasTest, AnOutgoingCallReleasesAnUnansweredCallerIdsRecord)
{
    make(config(kAnalog, 7));
    const int free_before = port->CountFree();
    board(L3L4mCALLER_ID_DETECTED, 0x100);
    const int32_t cid = port->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL);
    ASSERT_NE(cid, 0);
    // The caller id has taken a record and the channel points to it, yet the channel still counts
    // as idle. That is why an outgoing call may take it over.
    ASSERT_EQ(port->GetBChannelState(0), VSMI_IDLE);
    const int32_t c = place("5551234");
    ASSERT_NE(c, 0);
    EXPECT_FALSE(port->GetCallRecord(cid)->in_use);
    EXPECT_EQ(port->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL), c);
    // The caller id's record must be freed and not moved aside as a held call, which would leave a
    // call that nobody ends.
    EXPECT_EQ(port->GetOurCrefFromBChannel(0, ECC_HELD_CALL), 0);
    // One record in use: the new call took one and the caller id gave one back.
    EXPECT_EQ(port->CountFree(), free_before - 1);
    EXPECT_TRUE(port->ValidCallRecords());
}

// ---- The leaves ---------------------------------------------------------------------------

TEST_F(CasTest, LeafAnswers)
{
    QZxPortInfo cfg = config(kT1Rb, 0);
    // Format 0 with the digit count left at zero by config() means no DID digits are expected, so
    // no detector is needed.
    cfg.u.t1_robbed_bit.did_format = 0;
    make(cfg);
    EXPECT_EQ(port->GetBChannelCount(), 24);
    EXPECT_FALSE(port->NeedsDDIDetection()) << "0 digits, raw";
    cfg.u.t1_robbed_bit.did_format = 1;
    // max_did_digits is still 0; the DNIS count alone makes detection necessary in this format.
    cfg.u.t1_robbed_bit.dnis_digits = 4;
    make(cfg);
    EXPECT_TRUE(port->NeedsDDIDetection()) << "dnis_ani with a DNIS count";

    cfg = config(kE1Cas, 0);
    // The configured variant and the reported one use different numbers: 1 is reported as 8, and 0
    // as 0.
    cfg.u.e1_cas.transfer_variant = 1;
    make(cfg);
    EXPECT_EQ(port->GetBChannelCount(), 30);
    EXPECT_EQ(port->QueryTransferVariant(), 8) << "hookflash";
    cfg.u.e1_cas.transfer_variant = 0;
    make(cfg);
    EXPECT_EQ(port->QueryTransferVariant(), 0);

    // Refused by the kind of port, not by its condition: the layers are up and the channel is
    // free, and the error is 9 instead of 1 or 3.
    make(config(kAnalogDid, 0));
    int err = -1;
    EXPECT_EQ(place("1", false, &err), 0);
    EXPECT_EQ(err, 9) << "an analog DID line takes calls only";
    EXPECT_EQ(port->GetBChannelCount(), 1);
}

}  // namespace

namespace {

// The same for a CAS port: the call information of a board reference that
// an outgoing call on another B-channel holds changes nothing.
TEST_F(CasTest, SetupForTheReferenceOfAnOutgoingCallElsewhereIsIgnored)
{
    make(config(kT1Rb, 0));
    // Placed on B-channel 3, so its board reference differs in channel from the message sent
    // below, which names the same reference on B-channel 0.
    const int32_t c = place("123", false, nullptr, 3);
    ASSERT_NE(c, 0);
    const uint16_t ref = uint16_t(port->GetVSMICref(c));
    board(L3L4mSETUP_IND, ref, 0);
    // The call must keep its channel and state, and B-channel 0 must not gain a call from the
    // message.
    EXPECT_EQ(port->GetBChannel(c), 3);
    EXPECT_EQ(port->GetCallState(c), VSMI_OUTGOING_STARTED);
    EXPECT_EQ(port->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL), 0);
}

}  // namespace

namespace {

// A call the application dropped while its dial string was being played
// dials nothing more: the board's end of the burst, the end of a hook
// flash or the dial tone that was awaited send no further digits, flash or
// dial-complete, and the call stays clearing (it never reports alerting).
// The board's release then ends it and gives its record back.
TEST_F(CasTest, DroppedCallDialsNothingMore)
{
    struct Case {
        const char *what;
        QZxPortConfig kind;
        uint8_t type;
        const char *called;
        std::vector<std::pair<Step, Lines>> before;  // up to the drop
        std::vector<std::pair<Step, Lines>> after;
    };
    // Each case drops the call at a point where an event from the board or the detector is still
    // to come. In the loop-start case the late tone still stops the detector, since it is running,
    // but the digits after the W are never sent.
    const Case cases[] = {
        {"trunk: the last burst's end", kT1Rb, 0, "123", {{kSeize, {"DIAL m1 123"}}}, {{kEndDial, {}}}},
        {"trunk: a dial-tone wait after the burst", kT1Rb, 0, "123W456", {{kSeize, {"DIAL m1 123"}}},
         {{kEndDial, {}}}},
        {"trunk: the digits after a flash", kT1Rb, 0, "123!456",
         {{kSeize, {"DIAL m1 123"}}, {kEndDial, {"FLASH"}}},
         {{kFlashEnd, {}}}},
        {"trunk: the next burst", kT1Rb, 0, "123456789012345678901234567890",
         {{kSeize, {"DIAL m1 12345678901234567890123"}}},
         {{kEndDial, {}}}},
        {"loop start: the dial tone awaited", kAnalog, 7, "W5551234",
         {{kSeize, {"DET START 3 min 70", "TIMER 5000"}}},
         {{kCp32, {"DET FINISH 3"}}, {kCpFinished, {}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make(config(c.kind, c.type));
        const int32_t cref = place(c.called);
        ASSERT_NE(cref, 0);
        drain();
        const uint16_t ref = uint16_t(port->GetVSMICref(cref));
        // Delivers one step to the call of this case; it holds ref and cref by reference and is
        // used before and after the drop.
        auto run = [&](Step step) {
            switch (step) {
            case kSeize: board(L3L4mSEIZE_COMP, ref); break;
            case kEndDial: board(L3L4mEND_DIAL, ref); break;
            case kTimer: port->ProcessTimerEvt(cref, port->GetTimerID(cref)); break;
            case kCp31: dsp_event(TOVK_FAC_SIG_DET, 6, 5, 0, 31); break;
            case kCp32: dsp_event(TOVK_FAC_SIG_DET, 6, 5, 0, 32); break;
            case kCp34: dsp_event(TOVK_FAC_SIG_DET, 6, 5, 0, 34); break;
            case kCpFinished: dsp_event(TOVK_FAC_SIG_DET, 3); break;
            case kFlashEnd: board(L3L4mTX_HOOKFLASH_END, ref); break;
            }
        };
        for (const auto &[step, want] : c.before) {
            run(step);
            EXPECT_EQ(drain(), want) << "step " << int(step);
        }
        int err = -1;
        ASSERT_TRUE(port->DropCall(cref, 16, &err));
        // The drop sends the clear and nothing more. A running detector is not stopped here but
        // when its next event comes in.
        EXPECT_EQ(drain(), Lines{"CLEAR 16"});
        for (const auto &[step, want] : c.after) {
            run(step);
            EXPECT_EQ(drain(), want) << "step " << int(step) << " after the drop";
            // Checked after every late event, since any of them would have carried the dialling on
            // and, at its end, reported alerting.
            EXPECT_TRUE(port->IsClearing(cref));
            EXPECT_NE(port->GetCallState(cref), VSMI_OUTGOING_ALERTING);
        }
        // The board's message that the line is released. The record is kept until then, so late
        // events still find a call that is clearing.
        board(L3L4mCLEAR_REQUEST, ref);
        EXPECT_FALSE(port->GetCallRecord(cref)->in_use);
        EXPECT_EQ(port->CountFree(), port->GetCallRecSize()) << "no record left";
        // 0 stands for no timer. It matters most for the dial-tone case, whose 5000 ms wait was
        // started and never fired.
        EXPECT_EQ(port->GetTimerID(cref), 0u);
    }
}

}  // namespace

namespace {

// A call answered while digits after the answer are still being played
// (pauses and digits for an automated attendant) stays answered when its
// dialling ends: the board gets its dial-complete, the call's state is not
// taken back to alerting.
TEST_F(CasTest, DialStringEndingAfterTheAnswerLeavesTheCallAnswered)
{
    struct Case {
        const char *what;
        const char *called;
        std::vector<Lines> ends;  // what each END_DIAL after the answer sends
    };
    // The first string has 14 characters, commas included, and fits one burst. The second needs
    // two, so the answer falls between them. The last ends with a letter that carries no digits:
    // its single END_DIAL must send nothing, not even the dial-complete.
    const Case cases[] = {
        {"pauses and digits after the answer", "5551234,,,,123", {{"END_DIAL"}}},
        {"a second burst after the answer", "123456789012345678901234567890",
         {{"DIAL m1 4567890"}, {"END_DIAL"}}},
        {"only a method letter left", "123P", {{}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        make(config(kT1Rb, 0));
        const int32_t cref = place(c.called);
        ASSERT_NE(cref, 0);
        const uint16_t ref = uint16_t(port->GetVSMICref(cref));
        board(L3L4mSEIZE_COMP, ref);
        drain();
        // The answer arrives while the first burst is still being played, before any END_DIAL,
        // which is the order under test.
        board(L3L4mCONNECT, ref);
        ASSERT_EQ(port->GetCallState(cref), VSMI_ACTIVE);
        for (const Lines &want : c.ends) {
            board(L3L4mEND_DIAL, ref);
            EXPECT_EQ(drain(), want);
            // Checked at each burst's end, because the end of the dial string is what moves an
            // unanswered call to alerting.
            EXPECT_EQ(port->GetCallState(cref), VSMI_ACTIVE) << "still answered";
        }
        EXPECT_EQ(port->GetDialState(cref), 5) << "dialling is over";
        int err = -1;
        ASSERT_TRUE(port->DropCall(cref, 16, &err));
        board(L3L4mCLEAR_REQUEST, ref);
        EXPECT_EQ(port->CountFree(), port->GetCallRecSize());
    }
}

}  // namespace

namespace {

// A seizure refused because its B-channel carries a call is not
// acknowledged: no wink, no alerting and no DID detector go out (the DSP
// channel is the call's), and a digit the channel's detector reports does
// not join the number of the call on it. The refused record ends on its
// release timer.
TEST_F(CasDidTest, SeizureRefusedOnABusyChannelIsNotAcknowledged)
{
    struct Case {
        const char *what;
        int did_mode;  // -1 no DID (wink start)
        uint8_t type;  // of the refused call's message
    };
    // The last case skips the seizure and goes straight to the call information, so refusal has to
    // work on both ways a call can come in.
    const Case cases[] = {
        {"wink start", -1, L3L4mPRE_SEIZE},
        {"pre-connect DID", 0, L3L4mPRE_SEIZE},
        {"post-connect DID, call information without a seizure", 1, L3L4mSETUP_IND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.did_mode < 0)
            make(config(kT1Rb, 0));
        else
            make_did(c.did_mode, false);
        // An answered outgoing call on B-channel 0.
        const int32_t active = place("100");
        ASSERT_NE(active, 0);
        const uint16_t ref = uint16_t(port->GetVSMICref(active));
        board(L3L4mSEIZE_COMP, ref);
        board(L3L4mEND_DIAL, ref);
        board(L3L4mCONNECT, ref);
        ASSERT_EQ(port->GetCallState(active), VSMI_ACTIVE);
        drain();
        // Kept as a copy, so the later comparison is with the number as it was before the refused
        // seizure and the extra digit.
        const std::string number = port->GetCalledParty(active);

        board(c.type, 0x42, 0);
        // The refused seizure does get a record, already clearing, which exists until its release
        // timer fires.
        const int32_t refused = port->GetOurCref(0x42, ECC_ACTIVE_CALL);
        ASSERT_NE(refused, 0);
        EXPECT_TRUE(port->IsClearing(refused));
        Lines acks;
        // Timers are left out because the release timer of the refused record is expected; any
        // other line would be an acknowledgement.
        for (const std::string &l : drain())
            if (l.rfind("TIMER", 0) != 0)
                acks.push_back(l);
        EXPECT_EQ(acks, Lines{}) << "no wink, alerting or detector";
        EXPECT_FALSE(port->DDIDetectActive(refused));
        // Reported on B-channel 0, which both calls name. It must reach neither the refused call's
        // DID nor the active call's number.
        digit('9');
        EXPECT_EQ(std::string(port->GetCalledParty(active)), number) << "the channel's call keeps its number";
        EXPECT_EQ(port->GetCallState(active), VSMI_ACTIVE);

        // The board sends nothing more for the refused call, so this timer is the only thing in
        // the test that frees its record.
        port->ProcessTimerEvt(refused, port->GetTimerID(refused));
        EXPECT_FALSE(port->GetCallRecord(refused)->in_use);
        int err = -1;
        ASSERT_TRUE(port->DropCall(active, 16, &err));
        board(L3L4mCLEAR_REQUEST, ref);
        EXPECT_EQ(port->CountFree(), port->GetCallRecSize());
    }
}

}  // namespace

namespace {

// A digit the detector reports after the last expected one, or after the
// detector's end, is not part of the DID: the call is presented with the
// digits expected.
TEST_F(CasDidTest, DigitAfterTheLastExpectedIsDropped)
{
    make_did(0, false);
    const int32_t c = seize();
    ASSERT_NE(c, 0);
    drain();
    for (char d : std::string("555123"))
        digit(d);
    drain();
    digit('4');
    EXPECT_EQ(drain(), Lines{"DET FINISH 7"}) << "the seventh digit ends collection";
    // Arrives between the port's order to stop and the detector's report that it has stopped, when
    // a digit can still be under way.
    digit('9');
    EXPECT_TRUE(drain().empty()) << "no time-out restarted";
    EXPECT_STREQ(port->GetCalledParty(c), "5551234");
    // Still 7 and not 8: the late digit is not counted in what the board gets.
    dsp_event(TOVK_FAC_SIG_DET, 5);
    EXPECT_EQ(drain(), Lines{"CALL_INFO 7"});
    // The second late moment, after the detector has ended and the digits have been handed over.
    // The trace notes the digit, but nothing is sent.
    digit('8');
    EXPECT_TRUE(drain().empty());
    EXPECT_NE(traced().find("after DID collection"), std::string::npos);
    L3_to_L4_struct m = msg(L3L4mSETUP_IND, 0x41);
    port->Process_L3L4m(&m);
    EXPECT_EQ(port->GetCallState(c), VSMI_INCOMING_ALERTING);
    // Checked once more after the presentation, so neither late digit has reached the number the
    // application sees.
    EXPECT_STREQ(port->GetCalledParty(c), "5551234");
}

}  // namespace
