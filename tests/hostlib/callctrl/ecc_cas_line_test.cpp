// Two CAS ports on one line, end to end in process: T1 robbed-bit ports
// with wink start whose called side takes its DID digits by DTMF before
// it answers, E1 CAS ports where the digits go as MF, and two R2 ports
// whose line signals follow ITU-T Q.421. Each call is placed, presented,
// answered and cleared from either side with its cause.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ace/Init_ACE.h>

#include "ecc_cas.h"
#include "ecc_r2.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "protocol_file_writer.h"
#include "qeltlog.h"
#include "sim_cas_line.h"

namespace {

using pyrn::testing::SimCasLine;

// Registered as a global environment, so its TearDown runs once, after the last test of the
// program, not after each test.
class ClientShutdown : public ::testing::Environment {
public:
    void TearDown() override
    {
        // The timer singleton closes first, while ACE is still up. ACE::fini follows only if
        // QeltLogInitialized() reports true.
        CEccTimer::CloseSingleton();
        if (QeltLogInitialized())
            ACE::fini();
    }
};
// Initialising this constant registers the environment before main can run the tests. GoogleTest
// takes ownership and deletes the object, so nothing here frees it.
const ::testing::Environment *const kClientShutdown = ::testing::AddGlobalTestEnvironment(new ClientShutdown);

struct PortDeleter {
    void operator()(CECC_DChannel *p) const { delete p; }
};
using Port = std::unique_ptr<CECC_DChannel, PortDeleter>;

// Every test gets a fresh fixture with its own temporary directory for the protocol files. The
// tests declare the ports before the SimCasLine, so the line, which is given raw pointers to them,
// is destroyed first.
class CasLineTest : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        ::setenv("QELT_TRACE_CONF", "/nonexistent/qeltcctrace.conf", 1);
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char tmpl[] = "/tmp/ecc_cas_line_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        for (int f = 0; f < 7; ++f)
            EccSetTraceLevel(f, ECC_TRACE_NONE, 0);
    }
    void TearDown() override { (void)std::system(("rm -rf '" + dir + "'").c_str()); }

    // A port of the configuration as port `number` of a module.
    Port make(QZxPortInfo cfg, uint64_t caps, uint32_t number)
    {
        Port p(NewDChannel(cfg.port_config, caps));
        if (!p || !p->VSMIInitialise(nullptr, &cfg, 0, 0x12, number, 60, nullptr, nullptr, false))
            return nullptr;
        // Only ports that derive from CECC_SW56 take these two parameters. For others the cast
        // gives null and they stay as initialised.
        if (auto *s = dynamic_cast<CECC_SW56 *>(p.get())) {
            s->SetCountryParamForTest(CECC_SW56::kCpMinOnHook, 0);
            s->SetCountryParamForTest(CECC_SW56::kCpToneLength, 20);
        }
        return p;
    }
    // Both ports up through the line, ring detection on at the called side.
    static void bring_up(SimCasLine &line, CECC_DChannel *a, CECC_DChannel *b)
    {
        a->Layer1Recover();
        b->Layer1Recover();
        line.Pump();
        for (CECC_DChannel *p : {a, b})
            for (int ch = 0; ch < p->GetBChannelCount(); ++ch) {
                // Numbered from one: B-channel 0 gets DSP channel 1, so no channel is left with 0.
                p->GetBChannelRecord(ch)->dsp_channel = uint32_t(ch + 1);
                p->GetBChannelRecord(ch)->SetReject(false);
            }
    }
    // Writes the protocol file into the fixture's directory and returns a zeroed configuration
    // that names it. The check is an EXPECT because ASSERT macros cannot be used in a function
    // that returns a value.
    QZxPortInfo cas(QZxPortConfig kind, int did_digits, int encoding, const char *name)
    {
        QZxPortInfo c;
        std::memset(&c, 0, sizeof c);
        c.port_config = kind;
        c.fractional_channel_count = -1;
        const std::string file = dir + "/" + name;
        EXPECT_TRUE(pyrn::testing::WriteProtocolFile(file, 0, pyrn::testing::CasBlock(0)));
        // Generic because the T1 and E1 members are filled through the same field names; one body
        // serves both.
        auto set = [&](auto &t) {
            std::snprintf(t.protocol_file, sizeof t.protocol_file, "%s", file.c_str());
            t.max_did_digits = did_digits;
            t.did_timeout = 5;
            t.did_encoding = encoding;
        };
        // The member filled must match port_config: 4 uses t1_robbed_bit, and every other kind
        // lands in e1_cas, so R2 ports need a configuration of their own.
        if (kind == 4)
            set(c.u.t1_robbed_bit);
        else
            set(c.u.e1_cas);
        return c;
    }
    // Gives the caller's call reference, or 0 when MakeCall refuses. The error code is dropped, so
    // tests compare with 0 before using the result.
    static int32_t place(CECC_DChannel *p, const char *called, const char *calling = "")
    {
        int32_t cref = 0;
        int err = -1;
        return p->MakeCall(&cref, 0, called, calling, 0, 0, true, false, 0, 0, 0, nullptr, &err, nullptr, 0, 0, 0, 0,
                           1)
                   ? cref
                   : 0;
    }
};

TEST_F(CasLineTest, RobbedBitCallWithDtmfDidDigitsClearedFromEitherSide)
{
    // Ports and line are rebuilt in each pass, so the second clearing direction does not start
    // from what the first left behind.
    for (int clearer : {0, 1}) {
        SCOPED_TRACE(clearer == 0 ? "the caller clears" : "the called side clears");
        Port a = make(cas(4, 0, 0, "a.bin"), 0x40, 1);
        // Seven digits are allowed and "5551234" has seven, so collection can end on the count
        // without the time-out. The calling port has 0 because it collects none here.
        Port b = make(cas(4, 7, 0, "b.bin"), 0x40, 2);
        ASSERT_TRUE(a && b);
        SimCasLine line(SimCasLine::Mode::kWink, static_cast<CECC_VSMI *>(a.get()), static_cast<CECC_VSMI *>(b.get()));
        bring_up(line, a.get(), b.get());
        ASSERT_EQ(a->GetBChannelState(0), VSMI_IDLE);

        const int32_t out = place(a.get(), "5551234");
        ASSERT_NE(out, 0);
        line.Pump();
        EXPECT_EQ(line.Heard(1, 0), "5551234") << "the called side's DSP channel heard the digits";
        // Each port is asked with its own reference: `out` goes only to the caller, `in` only to
        // the called side.
        const int32_t in = b->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL);
        ASSERT_NE(in, 0);
        EXPECT_EQ(b->GetCallState(in), VSMI_INCOMING_ALERTING);
        EXPECT_STREQ(b->GetCalledParty(in), "5551234") << "the DID digits are the called number";
        EXPECT_EQ(a->GetCallState(out), VSMI_OUTGOING_ALERTING);

        int err = -1;
        ASSERT_TRUE(b->AnswerCall(in, 0, 0, &err, nullptr, nullptr));
        line.Pump();
        EXPECT_EQ(a->GetCallState(out), VSMI_ACTIVE);
        EXPECT_EQ(b->GetCallState(in), VSMI_ACTIVE);

        // The cause differs by direction, 16 from the caller and 17 from the called side, so a
        // fixed value at the far end would fail one of the passes.
        const uint32_t cause = clearer == 0 ? 16 : 17;
        CECC_DChannel *by = clearer == 0 ? a.get() : b.get();
        ASSERT_TRUE(by->DropCall(clearer == 0 ? out : in, cause, &err));
        line.Pump();
        CECC_DChannel *other = clearer == 0 ? b.get() : a.get();
        EXPECT_EQ(other->GetBChannelRecord(0)->idle_cause, cause) << "the far side hears the cause";
        EXPECT_EQ(a->GetBChannelState(0), VSMI_IDLE);
        EXPECT_EQ(b->GetBChannelState(0), VSMI_IDLE);
        EXPECT_EQ(a->GetNumCalls(), 0);
        EXPECT_EQ(b->GetNumCalls(), 0);
    }
}

TEST_F(CasLineTest, E1CasMfDigitsReachOnlyAnMfListener)
{
    for (int encoding : {1, 0}) {
        SCOPED_TRACE(encoding == 1 ? "the called side listens for MF" : "the called side listens for DTMF");
        Port a = make(cas(6, 0, 0, "a.bin"), 0x80, 1);
        Port b = make(cas(6, 4, encoding, "b.bin"), 0x80, 2);
        ASSERT_TRUE(a && b);
        SimCasLine line(SimCasLine::Mode::kWink, static_cast<CECC_VSMI *>(a.get()), static_cast<CECC_VSMI *>(b.get()));
        bring_up(line, a.get(), b.get());
        // The M is not among the digits heard: the MF listener reports "1234", which fills its
        // limit of four.
        const int32_t out = place(a.get(), "M1234");
        ASSERT_NE(out, 0);
        line.Pump();
        const int32_t in = b->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL);
        ASSERT_NE(in, 0);
        if (encoding == 1) {
            EXPECT_EQ(line.Heard(1, 0), "1234");
            EXPECT_EQ(b->GetCallState(in), VSMI_INCOMING_ALERTING);
            EXPECT_STREQ(b->GetCalledParty(in), "1234");
            // This pass ends with the call still up; ports and line are simply destroyed with it.
            continue;
        }
        EXPECT_EQ(line.Heard(1, 0), "") << "DTMF detection hears no MF";
        // None of the four digits was recognised, so the call has not been presented and still
        // waits for its timer.
        EXPECT_EQ(b->GetCallState(in), VSMI_INCOMING_STARTED);
        // Fired by hand with the call's current timer ID, so the test need not wait.
        b->ProcessTimerEvt(in, b->GetTimerID(in));  // the 5 s DID time-out
        line.Pump();
        EXPECT_EQ(b->GetCallState(in), VSMI_INCOMING_ALERTING) << "presented with what came: nothing";
        EXPECT_STREQ(b->GetCalledParty(in), "");
    }
}

TEST_F(CasLineTest, R2CallFollowsTheLineSignalsOfQ421)
{
    const std::string file = dir + "/r2.bin";
    ASSERT_TRUE(pyrn::testing::WriteProtocolFile(file, 5, std::vector<uint8_t>(168, 0x20)));
    auto r2 = [&](const char *caller_id) {
        QZxPortInfo c;
        std::memset(&c, 0, sizeof c);
        c.port_config = 7;
        c.fractional_channel_count = -1;
        std::snprintf(c.u.e1_r2_cas.protocol_file, 256, "%s", file.c_str());
        // Copies no terminator: "5551" is four bytes, and the zeroed structure supplies the end of
        // the string.
        std::memcpy(c.u.e1_r2_cas.default_caller_id, caller_id, std::strlen(caller_id));
        c.u.e1_r2_cas.max_did_digits = 4;
        return c;
    };
    for (int clearer : {0, 1}) {
        SCOPED_TRACE(clearer == 0 ? "clear-forward first" : "clear-back first");
        Port a = make(r2("5551"), 0x80, 1);
        Port b = make(r2("5552"), 0x80, 2);
        ASSERT_TRUE(a && b);
        SimCasLine line(SimCasLine::Mode::kR2, static_cast<CECC_VSMI *>(a.get()), static_cast<CECC_VSMI *>(b.get()));
        a->Layer1Recover();
        b->Layer1Recover();
        line.Pump();
        // Unlike bring_up, this opens B-channel 0 only and assigns no DSP channel.
        for (CECC_DChannel *p : {a.get(), b.get()})
            p->GetBChannelRecord(0)->SetReject(false);

        const int32_t out = place(a.get(), "1234");
        ASSERT_NE(out, 0);
        line.Pump();
        const int32_t in = b->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL);
        ASSERT_NE(in, 0);
        EXPECT_EQ(b->GetCallState(in), VSMI_INCOMING_ALERTING);
        EXPECT_STREQ(b->GetCalledParty(in), "1234");
        // The call was placed with an empty calling number. The ports' defaults differ, 5551 and
        // 5552, so this shows that the caller's was sent.
        EXPECT_STREQ(b->GetCallingParty(in), "5551") << "the caller's default number";
        EXPECT_EQ(a->GetCallState(out), VSMI_OUTGOING_ALERTING) << "alerting adopted the board's reference";
        int err = -1;
        ASSERT_TRUE(b->AnswerCall(in, 0, 0, &err, nullptr, nullptr));
        line.Pump();
        EXPECT_EQ(a->GetCallState(out), VSMI_ACTIVE);
        EXPECT_EQ(b->GetCallState(in), VSMI_ACTIVE);
        CECC_DChannel *by = clearer == 0 ? a.get() : b.get();
        ASSERT_TRUE(by->DropCall(clearer == 0 ? out : in, 16, &err));
        line.Pump();
        EXPECT_EQ(a->GetNumCalls(), 0);
        EXPECT_EQ(b->GetNumCalls(), 0);
        // F is the caller's direction and B the called side's, followed by the two signalling
        // bits. When the caller clears, F10 follows the answer B01 directly and B10 returns the
        // line to idle. When the called side clears, its clear-back adds a second B11 before F10,
        // making six entries instead of five.
        const std::vector<std::string> want =
            clearer == 0 ? std::vector<std::string>{"F00", "B11", "B01", "F10", "B10"}
                         : std::vector<std::string>{"F00", "B11", "B01", "B11", "F10", "B10"};
        EXPECT_EQ(line.Bits(0), want) << "seizure, acknowledged, answer, clearing, idle";
    }
}

}  // namespace

namespace {

// The line is ready for the next call once the last one cleared: the
// second call on the same B-channel takes its digits as the first did.
TEST_F(CasLineTest, SecondCallOnTheSameChannelCollectsItsDigitsAgain)
{
    Port a = make(cas(4, 0, 0, "a.bin"), 0x40, 1);
    Port b = make(cas(4, 4, 0, "b.bin"), 0x40, 2);
    ASSERT_TRUE(a && b);
    SimCasLine line(SimCasLine::Mode::kWink, static_cast<CECC_VSMI *>(a.get()), static_cast<CECC_VSMI *>(b.get()));
    bring_up(line, a.get(), b.get());
    // Ports and line outlive the pass here, so state left by the first call would meet the second.
    // The numbers differ, so digits kept from "1234" could not pass for "5678".
    for (const char *number : {"1234", "5678"}) {
        SCOPED_TRACE(number);
        // Ring detection, armed per call: the B-channel takes calls and has
        // its DSP channel for the digits.
        b->GetBChannelRecord(0)->SetReject(false);
        b->GetBChannelRecord(0)->dsp_channel = 1;
        const int32_t out = place(a.get(), number);
        ASSERT_NE(out, 0);
        line.Pump();
        const int32_t in = b->GetOurCrefFromBChannel(0, ECC_ACTIVE_CALL);
        ASSERT_NE(in, 0);
        EXPECT_EQ(b->GetCallState(in), VSMI_INCOMING_ALERTING);
        EXPECT_STREQ(b->GetCalledParty(in), number);
        int err = -1;
        ASSERT_TRUE(b->AnswerCall(in, 0, 0, &err, nullptr, nullptr));
        line.Pump();
        ASSERT_TRUE(a->DropCall(out, 16, &err));
        line.Pump();
        // Both sides must hold no call before the next pass reuses B-channel 0.
        EXPECT_EQ(a->GetNumCalls(), 0);
        EXPECT_EQ(b->GetNumCalls(), 0);
    }
}

}  // namespace
