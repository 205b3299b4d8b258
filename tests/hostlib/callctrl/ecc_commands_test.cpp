// The call commands and their requests on a line of the scripted device,
// against a scripted module: what reaches the module's call control for
// each command, the refusals before anything is sent, post-dial digits,
// the trace switch and the compatibility wrappers.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "ecc_line_fixture.h"
#include "ecc_proto.h"
#include "ecc_trace.h"
#include "tovk_res.h"

namespace {

using namespace ecc_test;
using pyrn::testing::EccCommand;

// Pauses asked for through the sleep hook, in milliseconds and in order. Nothing really waits, so
// a test can compare the exact list without taking that long.
std::vector<uint32_t> sleeps;
// The hook is a plain function without a context argument, which is why its record lives at
// namespace level and SetUp has to empty it for each test.
void record_sleep(uint32_t ms) { sleeps.push_back(ms); }

// Puts the line on a trunk B-channel that is idle, the state in which a set-up is accepted. Tests
// change only the part they are about, and read what reached the module through ecc() and sent().
class EccCommands : public EccLine {
protected:
    void SetUp() override
    {
        // The base set-up comes first, because the steps below already use the peer and the line
        // it provides. The tags expected further down, port 1 and B-channel 3, follow from
        // on_trunk() without an argument.
        EccLine::SetUp();
        on_trunk();
        peer->set_bchannel_state(VSMI_IDLE);
        sleeps.clear();
        EccSetSleepForTest(record_sleep);
    }
    args_cc cc() const
    {
        // All fields start at zero, the result block included. A status of 0 after a command
        // therefore does not by itself show that the command wrote it; a test that needs that
        // proof presets another value, as NotOnATrunkBChannel does.
        args_cc a;
        std::memset(&a, 0, sizeof(a));
        return a;
    }
    // The facility-18 commands of (verb, specifier).
    std::vector<EccCommand> sent(uint32_t verb, uint32_t specifier) const
    {
        // Matches keep the order in which they reached the module, and the list holds everything
        // since the last clear_seen(). Loops that count requests must clear before each row.
        std::vector<EccCommand> out;
        for (const EccCommand &c : ecc())
            if (c.verb == verb && c.specifier == specifier)
                out.push_back(c);
        return out;
    }
};

TEST_F(EccCommands, SetupSendsMakeCallWithItsTags)
{
    // Fields left at zero still produce tags: the list checked below is longer than the fields set
    // here, and its comparison is exact in both content and order. A tag added, dropped or moved
    // in the request fails this test.
    args_cc a = cc();
    char number[] = "5551234";
    char calling[] = "100";
    a.phonenum = number;
    a.calling_party = calling;
    a.call_protocol_code = 2;
    a.call_type = 1;
    a.override_called_plan = 1;
    std::strcpy(a.name_ident, "Alice");
    a.name_char_set = -1;
    TovkIntCallSetup(line, &a);
    ASSERT_EQ(a.res.status, 0u) << a.res.code;
    auto mk = sent(TOVK_VERB_REQUEST, ECCREQ_MAKE_CALL);
    ASSERT_EQ(mk.size(), 1u);
    EXPECT_EQ(mk[0].tag_ids(), (std::vector<uint32_t>{18, 19, 13, 7, 6, 5, 8, 9, 65, 75, 81, 82, 89, 4, 3, 51, 52, 86}));
    EXPECT_EQ(mk[0].find(ECCTAG_CALLED_PARTY)->as_text(), "5551234");
    EXPECT_EQ(mk[0].find(ECCTAG_BCHANNEL_ID)->as_int(), 3);
    EXPECT_EQ(mk[0].find(ECCTAG_PORT_ID)->as_int(), 1);
    EXPECT_EQ(mk[0].find(ECCTAG_CHANNEL_ID)->as_int(), kChannel);
    EXPECT_EQ(mk[0].find(ECCTAG_NAME_CHAR_SET)->as_int(), 0);  // -1 goes as 0
    // The state query and the monitor (auto reset on) came first.
    auto cmds = ecc();
    // Asserted, not expected, because the indexing below needs these elements. The three are the
    // state query, the monitor start and the call itself.
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_EQ(cmds[0].specifier, uint32_t(ECCREQ_BCHANNEL_STATE));
    EXPECT_EQ(cmds[1].verb, uint32_t(TOVK_VERB_START));
    EXPECT_EQ(cmds[1].find(ECCTAG_AUTO_RESET)->as_int(), 1);
}

// Post-dial digits: with post-dialling on, a called number is sent up to
// its first '&'; the rest is kept when the line can post-dial (capability
// 88, or a port configuration of 12 to 20), else dropped.
TEST_F(EccCommands, PostDialDigitsTable)
{
    // The called column is what goes out in the MAKE_CALL and the kept column what stays behind.
    // With "123&456" and post-dialling on, "123" is sent in every row, and "456" survives only if
    // the line can post-dial. With it off, the '&' is sent like any other character.
    const struct {
        const char *what;
        bool post_dialling;
        bool cap88;
        int port_config;  // answered to GET_PROTOCOL, -1 none asked
        const char *called;
        const char *kept;
    } cases[] = {
        {"capability 88", true, true, -1, "123", "456"},
        {"configuration 13", true, false, 13, "123", "456"},
        {"configuration 5", true, false, 5, "123", ""},
        {"post-dialling off", false, true, -1, "123&456", ""},
    };
    for (const auto &c : cases) {
        peer->clear_seen();
        pyrn::config::of(line).post_dialing_enable = c.post_dialling ? 1 : 0;
        // Rows share one line, so the capability of the row before must go. 88 / 8 is byte 11,
        // which holds capabilities 88 to 95; the whole byte is cleared, and a row that needs
        // another capability of that range must set it after this.
        line->capabilities[88 / 8] = 0;
        if (c.cap88)
            cap_on(88);
        if (c.port_config >= 0)
            peer->on(TOVK_VERB_REQUEST, ECCREQ_GET_PROTOCOL,
                     {EccModulePeer::event(ECCEV_PORT_CONFIG, {ScriptedDevice::tag_u16(ECCTAG_PORT_CONFIG, uint16_t(c.port_config))})});
        args_cc a = cc();
        // Declared inside the loop, so that each row starts from the full string whatever the
        // set-up before it did with its writable copy.
        char number[] = "123&456";
        a.phonenum = number;
        a.call_protocol_code = 2;
        TovkIntCallSetup(line, &a);
        ASSERT_EQ(a.res.status, 0u) << c.what;
        auto mk = sent(TOVK_VERB_REQUEST, ECCREQ_MAKE_CALL);
        ASSERT_EQ(mk.size(), 1u) << c.what;
        EXPECT_EQ(mk[0].find(ECCTAG_CALLED_PARTY)->as_text(), c.called) << c.what;
        EXPECT_STREQ(EccPostDialDigits(line), c.kept) << c.what;
        // The port configuration is only a second way to the answer: it is asked once where
        // capability 88 is missing, and not at all where the capability is there or post-dialling
        // is off.
        EXPECT_EQ(sent(TOVK_VERB_REQUEST, ECCREQ_GET_PROTOCOL).size(), c.port_config >= 0 ? 1u : 0u) << c.what;
    }
}

// Once the call proceeds the kept digits go out as DTMF tones, and the
// wait goes on to the next state.
TEST_F(EccCommands, PostDialDigitsAreDialledWhenTheCallProceeds)
{
    // Both capabilities are needed here: 88 lets the set-up keep the digits after the '&', and 93
    // lets them be played as tones later. The scripted DSP is switched on because the tones are
    // read back from it.
    pyrn::config::of(line).post_dialing_enable = 1;
    cap_on(88);
    cap_on(93);  // DTMF generation
    peer->set_dsp(true);
    args_cc a = cc();
    char number[] = "123&456";
    a.phonenum = number;
    TovkIntCallSetup(line, &a);
    ASSERT_EQ(a.res.status, 0u);
    const std::vector<Bytes> st18 = {ScriptedDevice::tag_u8(19, 3), ScriptedDevice::tag_u8(16, VSMI_OUTGOING_PROCEEDING)};
    const std::vector<Bytes> st3 = {ScriptedDevice::tag_u8(19, 3), ScriptedDevice::tag_u8(16, VSMI_OUTGOING_ALERTING)};
    // Two separate events in this order: the first makes the wait dial the kept digits, the second
    // is the one it returns with. With the first alone there would be no state for the wait to
    // report.
    peer->feed({{EccModulePeer::event(ECCEV_BCHANNEL_STATE_CHANGE, st18)},
                {EccModulePeer::event(ECCEV_BCHANNEL_STATE_CHANGE, st3)}});
    EccCallEvent ev{};
    RES res{};
    EXPECT_EQ(WaitForStateChange(line, 1000, &ev, nullptr, &res), 0);
    EXPECT_EQ(ev.state, VSMI_OUTGOING_ALERTING);
    EXPECT_EQ(peer->tones(), "456");
    // The digits are used up by the dialling, so another proceeding event on the same call has
    // nothing left to dial.
    EXPECT_STREQ(EccPostDialDigits(line), "");
}

TEST_F(EccCommands, CalledNumberOf255And256Characters)
{
    // 255 characters is the longest called number accepted. One more is refused with a bad
    // parameter and is not shortened to fit.
    for (size_t len : {255u, 256u}) {
        peer->clear_seen();
        std::string number(len, '7');
        args_cc a = cc();
        a.phonenum = number.data();
        TovkIntCallSetup(line, &a);
        const auto mk = sent(TOVK_VERB_REQUEST, ECCREQ_MAKE_CALL);
        if (len == 255) {
            // The whole number must arrive, so the text is compared in full and not just by its
            // length.
            EXPECT_EQ(+a.res.status, 0u);
            ASSERT_EQ(mk.size(), 1u);
            EXPECT_EQ(mk[0].find(ECCTAG_CALLED_PARTY)->as_text(), number);
        } else {
            EXPECT_EQ(+a.res.status, 2u);
            EXPECT_EQ(+a.res.code, uint32_t(APIERR_BADPARAMETER));
            EXPECT_TRUE(mk.empty());
            EXPECT_EQ(sent(TOVK_VERB_FINISH, ECCMODE_EVENT_MONITOR).size(), 1u);  // the monitor is stopped again
        }
    }
}

// Refusals before anything reaches the module.
TEST_F(EccCommands, RefusedBeforeSending)
{
    // Each row runs one command on a zeroed structure that prepare() has spoiled in one respect.
    // Both members are plain function pointers, so the lambdas in the table must not capture
    // anything.
    struct Case {
        const char *what;
        void (*run)(LINE_STRUCT *, args_cc *);
        void (*prepare)(args_cc *);
        uint32_t status, code;
    };
    // Static, so that a lambda without captures can name it and still convert to a function
    // pointer. At 128 bytes it is longer than the 97 claimed, so only the length limit is at
    // stake.
    static uint8_t ie[128];
    const Case cases[] = {
        {"ie_length 97", TovkIntCallSetup,
         [](args_cc *a) {
             a->ie_count = 1;
             a->ie_length = 97;
             a->ie_data = ie;
         },
         2, APIERR_BADPARAMETER},
        {"transport without capability", TovkIntCallSetup, [](args_cc *a) { a->transport = 1; }, 3, 270},
        {"divert reason 0", TovkIntCallDivert, [](args_cc *a) { a->cres.redir_reason = 0; }, 2, APIERR_BADPARAMETER},
    };
    for (const Case &c : cases) {
        // The check after the run looks at every facility, not only call control. These refusals
        // must come before the state query and the monitor start too, unlike the 256-character
        // number, which is refused after the monitor has started.
        peer->clear_seen();
        args_cc a = cc();
        c.prepare(&a);
        c.run(line, &a);
        EXPECT_EQ(+a.res.status, c.status) << c.what;
        EXPECT_EQ(+a.res.code, c.code) << c.what;
        EXPECT_TRUE(peer->seen().empty()) << c.what;
    }
    // Kept as the protocol has it: an unknown protocol code is sent.
    {
        // The last refused row left the peer's record empty, so the single MAKE_CALL counted below
        // belongs to this set-up.
        args_cc a = cc();
        a.call_protocol_code = 9;
        TovkIntCallSetup(line, &a);
        EXPECT_EQ(+a.res.status, 0u);
        const auto mk = sent(TOVK_VERB_REQUEST, ECCREQ_MAKE_CALL);
        ASSERT_EQ(mk.size(), 1u);
        EXPECT_EQ(mk[0].find(ECCTAG_CALL_PROTOCOL)->as_int(), 9);
    }
    // ie_count 0: the length is not checked.
    args_cc a = cc();
    // The same length that the first row of the table was refused for, but now with the count left
    // at 0.
    a.ie_length = 97;
    TovkIntCallSetup(line, &a);
    EXPECT_EQ(+a.res.status, 0u);
}

// A line whose channel is not switched to a trunk B-channel: set-up and
// the rest fail with a bad state, disconnect and accept succeed, and
// nothing reaches the module.
TEST_F(EccCommands, NotOnATrunkBChannel)
{
    // The argument 0 undoes the trunk connection made in SetUp.
    on_trunk(0);
    const struct {
        void (*run)(LINE_STRUCT *, args_cc *);
        uint32_t status, code;
    } cases[] = {
        {TovkIntCallSetup, 2, APIERR_BADSTATE},   {TovkIntCallHold, 2, APIERR_BADSTATE},
        {TovkIntCallSendAlerting, 2, APIERR_BADSTATE}, {TovkIntCallDisconnect, 0, 0},
        {TovkIntCallAccept, 0, 0},
    };
    for (const auto &c : cases) {
        args_cc a = cc();
        // A value no command here answers with. Disconnect and accept must overwrite it with 0,
        // which shows that they report success and do not merely leave the result alone.
        a.res.status = 9;
        c.run(line, &a);
        EXPECT_EQ(+a.res.status, c.status);
        EXPECT_EQ(+a.res.code, c.code);
    }
    // Checked once after the loop, so it covers all five commands together: not even a state query
    // may have gone out.
    EXPECT_TRUE(ecc().empty());
}

TEST_F(EccCommands, SetupRefusedByTheCallState)
{
    // Each busy state has its own code under status 3, so a caller can tell an alerting incoming
    // call (266) from an active one (265). Out of service does not stop the set-up: the request
    // goes ahead with status 0.
    const struct {
        int state;
        uint32_t status, code;
    } cases[] = {{VSMI_INCOMING_ALERTING, 3, 266}, {VSMI_ACTIVE, 3, 265}, {VSMI_OUTGOING_CREF, 3, 500},
                 {VSMI_OUT_OF_SERVICE, 0, 0}};
    for (const auto &c : cases) {
        peer->set_bchannel_state(c.state);
        args_cc a = cc();
        TovkIntCallSetup(line, &a);
        EXPECT_EQ(+a.res.status, c.status) << c.state;
        EXPECT_EQ(+a.res.code, c.code) << c.state;
    }
}

TEST_F(EccCommands, RingDetectModes)
{
    char number[] = "200";
    // Mode 0 disarms with a single request and needs no monitor. Modes 1 and -1 start the monitor
    // first and then arm, both with ring mode 1; the sign only selects the request, plain or
    // static. Another mode, such as 2, is refused with status 2 and code 0, and a FINISH is all
    // that goes out.
    const struct {
        int mode;
        uint32_t status;
        std::vector<std::pair<uint32_t, uint32_t>> requests;  // verb, specifier reaching the module
        int ring_mode;  // -1: no ring-detect request
        bool called;
    } cases[] = {
        {0, 0, {{TOVK_VERB_REQUEST, ECCREQ_RING_DETECT}}, 0, false},
        {1, 0, {{TOVK_VERB_START, 1}, {TOVK_VERB_REQUEST, ECCREQ_RING_DETECT}}, 1, true},
        {-1, 0, {{TOVK_VERB_START, 1}, {TOVK_VERB_REQUEST, ECCREQ_STATIC_RING_DETECT}}, 1, true},
        {2, 2, {{TOVK_VERB_FINISH, 1}}, -1, false},
    };
    for (const auto &c : cases) {
        peer->clear_seen();
        sleeps.clear();
        args_cc a = cc();
        a.mode = c.mode;
        // The number is given in every row, also for the disarm, where the called-party tag must
        // stay out of the request all the same.
        a.phonenum = number;
        TovkIntCallRingDetect(line, &a);
        EXPECT_EQ(+a.res.status, c.status) << c.mode;
        EXPECT_EQ(+a.res.code, 0u) << c.mode;
        // Verb and specifier pairs in order of arrival, so the comparison also proves that the
        // monitor is started before the line is armed.
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (const EccCommand &x : ecc())
            got.emplace_back(x.verb, x.specifier);
        EXPECT_EQ(got, c.requests) << c.mode;
        if (c.ring_mode >= 0) {
            // Held by value, so that the tags looked up in it do not depend on how long the list
            // from ecc() lives.
            const EccCommand rd = ecc().back();
            EXPECT_EQ(rd.find(ECCTAG_RING_MODE)->as_int(), c.ring_mode);
            EXPECT_EQ(rd.find(ECCTAG_CALLED_PARTY) != nullptr, c.called);
        }
        // A disarm waits 100 ms before it returns.
        EXPECT_EQ(sleeps, c.mode == 0 ? std::vector<uint32_t>{100} : std::vector<uint32_t>{}) << c.mode;
    }
}

TEST_F(EccCommands, UserSipHeaders)
{
    // These strings sit on both sides of the limits: 63 characters for a name and 127 for a value
    // are accepted, one more is refused. The header structures below only point into them, so the
    // strings must outlive the calls.
    const std::string name63(63, 'n'), name64(64, 'n'), value127(127, 'v'), value128(128, 'v');
    ZQ_USER_SIP_HEADER six[6];
    // Short and valid entries, so that the sixth can be refused for the count alone.
    for (auto &h : six)
        h = {"X-A", "1"};
    ZQ_USER_SIP_HEADER h63{name63.c_str(), value127.c_str()}, h64{name64.c_str(), "x"}, v128{"X", value128.c_str()};
    // A count without a list is a bad parameter, while anything too long or too many is an
    // insufficient buffer. A count of 0 succeeds without a request, so it cannot be used to reach
    // the module.
    const struct {
        const char *what;
        uint32_t count;
        const ZQ_USER_SIP_HEADER *list;
        bool ok;
        uint32_t status, code;
        bool sent;
    } cases[] = {
        {"none", 0, nullptr, true, 0, 0, false},
        {"one of none", 1, nullptr, false, 2, APIERR_BADPARAMETER, false},
        {"six", 6, six, false, 2, APIERR_INSUFF_BUFFER, false},
        {"five", 5, six, true, 0, 0, true},
        {"63 and 127 characters", 1, &h63, true, 0, 0, true},
        {"64-character name", 1, &h64, false, 2, APIERR_INSUFF_BUFFER, false},
        {"128-character value", 1, &v128, false, 2, APIERR_INSUFF_BUFFER, false},
    };
    for (const auto &c : cases) {
        peer->clear_seen();
        RES res{};
        EXPECT_EQ(SetUserSIPHeaders(line, 1, 3, c.count, c.list, &res), c.ok) << c.what;
        EXPECT_EQ(res.status, c.status) << c.what;
        EXPECT_EQ(res.code, c.code) << c.what;
        const auto hs = sent(TOVK_VERB_REQUEST, ECCREQ_SET_USER_SIP_HEADERS);
        EXPECT_EQ(hs.size(), c.sent ? 1u : 0u) << c.what;
        if (c.sent) {
            // Three fixed tags and a pair for each header: 13 tags for five headers, 5 for one.
            EXPECT_EQ(hs[0].tags.size(), 3 + 2 * c.count) << c.what;
        }
    }
}

TEST_F(EccCommands, HoldRetrieveAndTransferFollowTheState)
{
    // Hold needs an active call and forward-divert an alerting incoming one. Retrieve goes by the
    // held count, not the state. Transfer takes either an active call or exactly one held call on
    // an idle channel; with two held it is refused.
    const struct {
        void (*run)(LINE_STRUCT *, args_cc *);
        int state, held;
        uint32_t status, code;
        uint32_t request;  // 0: none sent
    } cases[] = {
        {TovkIntCallHold, VSMI_ACTIVE, 0, 0, 0, ECCREQ_HOLD_CALL},
        {TovkIntCallHold, VSMI_IDLE, 0, 2, APIERR_BADSTATE, 0},
        {TovkIntCallRetrieve, VSMI_IDLE, 1, 0, 0, ECCREQ_RETRIEVE_CALL},
        {TovkIntCallRetrieve, VSMI_IDLE, 0, 2, APIERR_BADSTATE, 0},
        {TovkIntCallTransferComplete, VSMI_IDLE, 1, 0, 0, ECCREQ_COMPLETE_TRANSFER},
        {TovkIntCallTransferComplete, VSMI_IDLE, 2, 2, APIERR_BADSTATE, 0},
        {TovkIntCallTransferComplete, VSMI_ACTIVE, 0, 0, 0, ECCREQ_COMPLETE_TRANSFER},
        {TovkIntCallForwardDivert, VSMI_ACTIVE, 0, 2, APIERR_BADSTATE, 0},
        {TovkIntCallForwardDivert, VSMI_INCOMING_ALERTING, 0, 0, 0, ECCREQ_FORWARD_DIVERT},
    };
    for (const auto &c : cases) {
        peer->clear_seen();
        // State and held count are what the module will answer to the state query, and the
        // commands decide by that answer. Set it before the command runs.
        peer->set_bchannel_state(c.state, c.held);
        args_cc a = cc();
        c.run(line, &a);
        EXPECT_EQ(+a.res.status, c.status) << c.state << "/" << c.held;
        EXPECT_EQ(+a.res.code, c.code) << c.state << "/" << c.held;
        // The request of the command comes after its query and monitor, so the last entry tells
        // whether it was sent.
        const auto last = ecc().back();
        if (c.request != 0) {
            EXPECT_EQ(last.specifier, c.request);
            EXPECT_EQ(last.verb, uint32_t(TOVK_VERB_REQUEST));
        } else {
            // Only the state query or the monitor reached the module.
            EXPECT_TRUE(last.verb == TOVK_VERB_START || last.specifier == ECCREQ_BCHANNEL_STATE) << last.specifier;
        }
    }
    // Without a second line the transfer's second end is the line itself.
    peer->clear_seen();
    peer->set_bchannel_state(VSMI_ACTIVE);
    args_cc a = cc();
    TovkIntCallTransferComplete(line, &a);
    const auto tr = sent(TOVK_VERB_REQUEST, ECCREQ_COMPLETE_TRANSFER);
    ASSERT_EQ(tr.size(), 1u);
    // All four identifiers must name this line: its channel, its module, and the port 1 and
    // B-channel 3 that it is connected to.
    EXPECT_EQ(tr[0].find(ECCTAG_SECOND_CHANNEL_ID)->as_int(), kChannel);
    EXPECT_EQ(tr[0].find(ECCTAG_SECOND_MODULE_ID)->as_int(), kModule);
    EXPECT_EQ(tr[0].find(ECCTAG_SECOND_PORT_ID)->as_int(), 1);
    EXPECT_EQ(tr[0].find(ECCTAG_SECOND_BCHANNEL_ID)->as_int(), 3);
}

TEST_F(EccCommands, StatusMapsTheCallState)
{
    // The enabled flag decides for an idle channel only in the first two rows: 101 without it, 107
    // with it. VSMI_AOC has no value of its own here and comes out as 101 as well.
    const struct {
        int state, enabled;
        uint32_t mapped;
    } cases[] = {{VSMI_IDLE, 0, 101}, {VSMI_IDLE, 1, 107}, {VSMI_OUTGOING_STARTED, 1, 102},
                 {VSMI_OUTGOING_ALERTING, 1, 103}, {VSMI_INCOMING_ALERTING, 1, 104}, {VSMI_INCOMING_STARTED, 1, 108},
                 {VSMI_ACTIVE, 1, 109}, {VSMI_IDLE_ON_TIMER, 1, 110}, {VSMI_OUT_OF_SERVICE, 1, 115},
                 {VSMI_AOC, 1, 101}};
    for (const auto &c : cases) {
        // A held count of 2 is answered in every row, to show that calls_on_hold is handed through
        // whatever the state is.
        peer->set_bchannel_state(c.state, 2, c.enabled);
        args_cc a = cc();
        TovkIntISDNStatus(line, &a);
        EXPECT_EQ(+a.state, c.mapped) << c.state;
        EXPECT_EQ(+a.calls_on_hold, 2u);
    }
}

// A name of 60 characters is presented as its first 50, and the caller's
// own field is cut there too.
TEST_F(EccCommands, LongNameIsCut)
{
    args_cc a = cc();
    // Fifty N and then an X fill index 50 with a character, just where the cut has to put its
    // terminator. Without the X the check of that position would pass on the zeroed structure
    // alone.
    std::memset(a.name_ident, 'N', 50);
    std::memcpy(a.name_ident + 50, "X", 1);
    TovkIntCallAccept(line, &a);
    ASSERT_EQ(a.res.status, 0u);
    EXPECT_EQ(a.name_ident[50], '\0');
    const auto ans = sent(TOVK_VERB_REQUEST, ECCREQ_ANSWER_CALL);
    ASSERT_EQ(ans.size(), 1u);
    EXPECT_EQ(ans[0].find(ECCTAG_NAME_IDENT)->as_text(), std::string(50, 'N'));
    EXPECT_EQ(ans[0].find(ECCTAG_NAME_CHAR_SET), nullptr);  // character set 0 is not sent
}

// Dialling on a call: tones, pauses between them, and the flash-hook and
// dial-tone characters only in mode 1.
TEST_F(EccCommands, DialDigitStrings)
{
    cap_on(93);  // DTMF generation
    cap_on(86);  // call-progress detection
    peer->set_dsp(true);
    line->phone_params[8] = 0;  // dial-tone time-out 0: one receive, no wait
    line->phone_params[9] = 0;
    // In mode 0 a comma pauses 1000 ms, a semicolon or an 'i' 5000 ms, and '!' and 'W' are
    // skipped. Letters come out in upper case. In mode 1 "1w2" plays the 1, waits for a dial tone,
    // gets none and never reaches the 2, while '!' asks the module for a flash-hook and dialling
    // goes on.
    const struct {
        const char *digits;
        int mode;
        const char *tones;
        std::vector<uint32_t> pauses;
        uint32_t status, code;
        size_t flash_hooks;
    } cases[] = {
        {"1,2", 0, "12", {1000}, 0, 0, 0},
        {"1;2i3", 0, "123", {5000, 5000}, 0, 0, 0},
        {"1!W2", 0, "12", {}, 0, 0, 0},
        {"a#*d", 0, "A#*D", {}, 0, 0, 0},
        {"1w2", 1, "1", {}, 3, 258, 0},     // no dial tone: dialling stops
        {"1!2", 1, "12", {}, 0, 0, 1},
    };
    for (const auto &c : cases) {
        peer->clear_seen();
        sleeps.clear();
        // The tones add up over the rows, so the length so far is remembered and only what follows
        // it is compared.
        const std::string before = peer->tones();
        // A flash-hook is confirmed by an event from the module, so the answer is scripted before
        // the row that asks for one.
        if (c.flash_hooks != 0)
            peer->on(TOVK_VERB_REQUEST, ECCREQ_FLASH_HOOK, {EccModulePeer::event(ECCEV_FLASH_HOOK_SENT, {ScriptedDevice::tag_u8(19, 3)})});
        args_telephone tel{};
        std::string digits = c.digits;
        tel.phonenum = digits.data();
        // The return value is 0 even for the row that stops without a dial tone; that failure
        // shows only in the result block.
        EXPECT_EQ(DialDigitString(line, c.mode, &tel), 0);
        const RES res = tel.res;
        EXPECT_EQ(peer->tones().substr(before.size()), c.tones) << c.digits;
        EXPECT_EQ(sleeps, c.pauses) << c.digits;
        EXPECT_EQ(+res.status, c.status) << c.digits;
        EXPECT_EQ(+res.code, c.code) << c.digits;
        EXPECT_EQ(sent(TOVK_VERB_REQUEST, ECCREQ_FLASH_HOOK).size(), c.flash_hooks) << c.digits;
    }
    // call_progress_func with nothing queued answers 0; ring-back answers 1.
    EXPECT_EQ(call_progress_func(line, nullptr), 0);
    // The two entries are written straight into the queue. Moving the write index two ahead of the
    // read index is what makes them count as waiting.
    tovk_cc_ws *ws = tovk_cc_ws_of(line);
    ws->cp_queue[0] = 2;
    ws->cp_queue[1] = 44;
    ws->cp_queue_read = 0;
    ws->cp_queue_write = 2;
    EXPECT_EQ(call_progress_func(line, nullptr), 1);
}

TEST_F(EccCommands, DebugModeBits)
{
    // Bit 0 alone raises only the API filter, and 7 raises all of them to verbose. 8 leaves errors
    // only, on every filter. The sig column stands for both signalling directions, which are set
    // together.
    const struct {
        int bits;
        int api, sig, internal;  // the level each filter passes
    } cases[] = {{7, ECC_TRACE_VERBOSE, ECC_TRACE_VERBOSE, ECC_TRACE_VERBOSE},
                 {0, ECC_TRACE_NONE, ECC_TRACE_NONE, ECC_TRACE_NONE},
                 {8, ECC_TRACE_ERROR, ECC_TRACE_ERROR, ECC_TRACE_ERROR},
                 {1, ECC_TRACE_VERBOSE, ECC_TRACE_NONE, ECC_TRACE_NONE}};
    // Tries the levels upwards and keeps the last that passes, so it relies on the constants
    // rising from error to verbose. With bits 8 only the error level passes and that is the
    // answer.
    const auto level = [](int filter) {
        int l = ECC_TRACE_NONE;
        for (int v = ECC_TRACE_ERROR; v <= ECC_TRACE_VERBOSE; ++v)
            if (EccIsTracing(filter, v))
                l = v;
        return l;
    };
    for (const auto &c : cases) {
        TovkDebugModeSetISDN(c.bits);
        EXPECT_EQ(level(ECC_TRACE_API), c.api) << c.bits;
        EXPECT_EQ(level(ECC_TRACE_L3L4), c.sig) << c.bits;
        EXPECT_EQ(level(ECC_TRACE_L4L3), c.sig) << c.bits;
        EXPECT_EQ(level(ECC_TRACE_INTERNAL), c.internal) << c.bits;
    }
    // The trace setting belongs to no line, so it is switched off again for the tests that follow.
    TovkDebugModeSetISDN(0);
}

// The wrappers: the current interface passes the structure through; the
// first layout (918 bytes, result block at 178) gets its result where it
// keeps it; an interface older than every layout is refused.
TEST_F(EccCommands, WrappersByInterface)
{
    g_initialised = false;  // every command then fails with {2, 4}
    {
        args_cc a = cc();
        TovkCallHold(line, &a);
        EXPECT_EQ(+a.res.status, 2u);
        EXPECT_EQ(+a.res.code, 4u);
    }
    // Filled with a pattern instead of zeros, so that a write outside the result block can be
    // seen.
    std::vector<uint8_t> old(918, 0xAB);
    _tovk_api_ver_compiled = 104800;
    TovkCallHold(line, reinterpret_cast<args_cc *>(old.data()));
    // Copied out instead of read through a cast: offset 178 is not a multiple of 4, so a RES there
    // is not aligned.
    RES got;
    std::memcpy(&got, old.data() + 178, sizeof(got));
    EXPECT_EQ(+got.status, 2u);
    EXPECT_EQ(+got.code, 4u);
    // Bytes 306 on belong to the old call result record: untouched.
    for (size_t i = 306; i < 314; ++i)
        EXPECT_EQ(old[i], 0xAB) << i;
    // A wait hands every field back in the old layout too.
    std::vector<uint8_t> old2(918, 0);
    TovkCallWaitForRelease(line, reinterpret_cast<args_cc *>(old2.data()));
    std::memcpy(&got, old2.data() + 178, sizeof(got));
    EXPECT_EQ(+got.code, 4u);

    // Below the oldest known layout there is no place known for the result, so this call passes a
    // current structure and reads the refusal from its usual field.
    _tovk_api_ver_compiled = 104700;
    args_cc a = cc();
    TovkCallHold(line, &a);
    EXPECT_EQ(+a.res.status, 2u);
    EXPECT_EQ(+a.res.code, uint32_t(APIERR_VERSION));
    // The version is a global that the wrappers go by, so it has to be put back. Nothing above
    // ends the test early on a failure, so this line is reached.
    _tovk_api_ver_compiled = ZQ_API_VERSION;
}

}  // namespace
