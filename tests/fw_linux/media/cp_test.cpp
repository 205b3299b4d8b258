// The call-progress machine on a started board with a scripted DSP: its
// transitions as a table of steps (DSP request, host events, next state),
// the refusals with 264, fax mode's CED timer and the DSP's 35-ms retry of
// a busy programming request on the manual clock, the words of every DSP
// request, and the detectors' raw, cadence and frequency reports.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "admin.h"
#include "callprog.h"
#include "cp.h"
#include "hsp_req.h"
#include "pkt.h"
#include "scripted_dsp.h"
#include "sdt.h"
#include "vbclock.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {

using vbtest::DSP_CONFIG;
using vbtest::DSP_FINISH;
using vbtest::DSP_START;
using vbtest::Event;
using vbtest::ScriptedDsp;

// Posts host packets and DSP events to the call-progress facility and compares three things: the
// events sent to the host, the requests made of the DSP and the channel's state. put, dsp and
// reset post a message without waiting for its effect; drain posts a fence and collects events up
// to its answer, so the request log and CP_ChannelState are read after it. Both carry over from
// one step to the next: a test empties the log and finishes or resets a channel before starting it
// again. kHost is the address the commands come from and the events must return to.
const PhAddr kHost = {2, 11, 0x7E, 1};

PhAddr sdt(int ch) { return PhAddr{5, uint8_t(ch), 127, 127}; }

void start_board(bool scripted = true)
{
    // Installed before VirtBoardStart, so that the board comes up with the scripted DSP already in
    // place. Passing false leaves the board on its own software DSP, for which ScriptedDsp's
    // answers and log play no part.
    if (scripted)
        ScriptedDsp::Install();
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    p.channels = 6;
    VirtBoardStart(&p);
    ASSERT_EQ(p.status, 0u);
}

void put(int ch, int verb, int spec, const std::function<void(uint8_t *)> &tags = nullptr)
{
    // An ASSERT in a helper leaves just that helper: the failure is recorded, but the calling test
    // goes on with its next line.
    ASSERT_EQ(vbtest::PutCommand(sdt(ch), kHost, verb, spec, tags), 0);
}

// The events before the answers of a capabilities request on channel 1 or
// 5 (in turn), which the tests leave alone: the notice of a channel's
// packet follows on the facility's queue every message sent before.
std::vector<Event> drain()
{
    static int turn = 0;
    int fence = turn++ & 1 ? 5 : 1;
    // The fence. Its answer comes after the events of everything posted earlier, so an empty
    // result from drain means that nothing was sent, not that nothing has arrived yet.
    put(fence, SDT_VERB_REQUEST, SDT_MODE_GET_CAPABILITIES);
    std::vector<Event> out;
    // Bounds the loop, so that a stream of events without the fence's answer ends after 64.
    for (int i = 0; i < 64; i++) {
        Event e;
        if (!vbtest::TakeEvent(&e)) {
            ADD_FAILURE() << "no capabilities answer";
            break;
        }
        // The fence's own answer is swallowed. A test that wants to look at a capabilities list
        // therefore takes it with TakeEvent, as show_pcpm does.
        if (e.spec == MEDIA_EV_CAPABILITIES_LIST)
            break;
        out.push_back(e);
    }
    return out;
}

// The DSP requests since the last call: Start and Finish by their code,
// configuration 7 by its sub-code.
std::vector<int> requests(std::vector<vbtest::DspCall> *calls = nullptr)
{
    std::vector<int> codes;
    // Take empties the log, so a call whose result is ignored serves to discard the requests made
    // so far. Call drain first, or a command still in the queue shows up in a later check.
    for (const vbtest::DspCall &c : ScriptedDsp::Take()) {
        HspRequest q;
        // A record may be shorter than HspRequest. Clearing first makes the fields beyond its end
        // read as 0, and std::min keeps the copy within both.
        memset(&q, 0, sizeof q);
        memcpy(&q, c.record.data(), std::min(c.record.size(), sizeof q));
        codes.push_back(c.op == DSP_CONFIG ? q.mode : c.mode);
        if (calls)
            calls->push_back(c);
    }
    return codes;
}

HspRequest record_of(const vbtest::DspCall &c)
{
    // Gives a typed view of the recorded bytes, with the same zero fill as in requests: a field
    // that the record does not reach reads as 0.
    HspRequest q;
    memset(&q, 0, sizeof q);
    memcpy(&q, c.record.data(), std::min(c.record.size(), sizeof q));
    return q;
}

void dsp(int ch, int code, std::vector<uint16_t> words = {})
{
    // Puts the event in the facility's name with the channel it concerns; the words are the
    // event's parameters, such as the tone number of event 43.
    ASSERT_EQ(vbtest::SendDspEvent(SDT_FACILITY, ch, code, words), 0);
}

void reset(int ch)
{
    // Posts the channel-reset message straight to the facility's queue, behind the commands
    // already there. The body holds two 16-bit words, the channel and 0.
    ZQ_MSG m;
    memset(&m, 0, sizeof m);
    m.source = ZQ_SRC_CHANNEL_RESET;
    uint16_t w[2] = {uint16_t(ch), 0};
    memcpy(m.body, w, sizeof w);
    ASSERT_EQ(OSS_SendMessage(facMsgQId[SDT_FACILITY], &m, sizeof m, 0), 0);
}

// An expected event: its specifier, and for a result its CP_VALUE (-1 none);
// for an error report the verb and specifier refused.
struct Ev {
    // The defaults make {2} mean just the specifier and the destination. For a refusal, value
    // holds the refused specifier: refused(START, M_CI) is {127, 5, 1}.
    int spec;
    int value = -1;
    int verb = -1;
};
constexpr int ERR = 127, SIGNAL = 6;
Ev result(int v) { return {SIGNAL, v}; }
Ev refused(int verb, int spec) { return {ERR, spec, verb}; }

// One row of a transition table: the action, then the DSP requests, host events and state that
// must follow from it. An empty list is an expectation too: nothing may have been sent.
struct Step {
    const char *what;
    std::function<void(int ch)> act;
    std::vector<int> requests;
    std::vector<Ev> events;
    int state;
};

// Compares as much as the row states. A refusal has to name the command it answers, the verb in
// tag 96 and the specifier in tag 97; a result is compared by tag 5. With value left at -1, the
// specifier and the destination are enough.
void check_event(const Event &got, const Ev &want, const char *what)
{
    EXPECT_EQ(got.spec, want.spec) << what;
    EXPECT_EQ(PH_AddrWord(got.dest), PH_AddrWord(kHost)) << what;
    if (want.spec == ERR && want.verb >= 0) {
        ASSERT_TRUE(got.has(127)) << what;
        EXPECT_EQ(got.find(127)->u(), 264u) << what;
        EXPECT_EQ(got.find(96)->u(), uint32_t(want.verb)) << what;
        EXPECT_EQ(got.find(97)->u(), uint32_t(want.value)) << what;
    } else if (want.value >= 0) {
        ASSERT_TRUE(got.has(5)) << what;
        EXPECT_EQ(got.find(5)->u(), uint32_t(want.value)) << what;
    }
}

// Each row starts in the state the previous row left, so rows cannot be reordered or removed on
// their own. The order inside a row matters as well: drain waits until the action has been
// handled, and then the log and the state are read.
void run_steps(int ch, const std::vector<Step> &steps)
{
    for (const Step &st : steps) {
        st.act(ch);
        std::vector<Event> got = drain();
        EXPECT_EQ(requests(), st.requests) << st.what;
        // Leaves the function on a wrong count, which keeps the loop below from indexing past the
        // shorter list and skips the remaining rows, whose starting state is no longer known.
        ASSERT_EQ(got.size(), st.events.size()) << st.what;
        for (size_t i = 0; i < got.size(); i++)
            check_event(got[i], st.events[i], st.what);
        EXPECT_EQ(CP_ChannelState(ch), st.state) << st.what;
    }
}

// Returns the action instead of performing it, since a table is built completely before its first
// row runs. Everything is captured by value because the arguments are gone by then; the channel is
// supplied by run_steps.
std::function<void(int)> command(int verb, int spec, std::function<void(uint8_t *)> tags = nullptr)
{
    return [=](int ch) { put(ch, verb, spec, tags); };
}
// The counterpart of command for the DSP's side: a row made with it injects a DSP event where
// command sends a host packet.
std::function<void(int)> event(int code, std::vector<uint16_t> words = {})
{
    return [=](int ch) { dsp(ch, code, words); };
}

// REQUEST carries the DSP programming commands. The M_ values are the specifiers of START and
// FINISH; FINISH has to name the mode that is running, as the refusals in the table below show.
constexpr int START = 1, FINISH = 2, REQUEST = 10;
constexpr int M_DIS = 2, M_CP = 3, M_CI = 5, M_CNG = 8, M_AA = 9;

// The states the tables pass through: 0 idle, 1 waiting for the DSP to start, 2 call progress, 3
// CI, 4 CNG, 5 DIS, 6 answer analysis, 9 waiting for the DSP to finish. Other tests reach 7, tone
// training, and 8, call progress in fax mode. The three tables use channels 2, 3 and 4, so none
// depends on the state another leaves behind.
TEST(CallProgress, TheMachineAsATransitionTable)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        // A full round of call progress: START sends request 4 and waits in state 1 until event
        // 71; FINISH sends 35 and waits in state 9 until event 72. Some DSP codes reach the host
        // as they are, 34 and 32, and others are translated, 68 to 41 and 82 to 75. In state 9 a
        // FINISH of CI is swallowed while one of DIS is refused, and results are dropped.
        run_steps(2, {
                         {"START call progress", command(START, M_CP), {4}, {}, 1},
                         {"a START while waiting", command(START, M_CP), {}, {refused(START, M_CP)}, 1},
                         {"DSP started", event(71), {}, {{2}}, 2},
                         {"a START of call progress in state 2", command(START, M_CP), {}, {refused(START, M_CP)}, 2},
                         {"busy", event(34), {}, {result(34)}, 2},
                         {"dial tone", event(32), {}, {result(32)}, 2},
                         {"SIT vacant code", event(68), {}, {result(41)}, 2},
                         {"custom cadence template 7", event(82), {}, {result(75)}, 2},
                         {"a notice without a waiting flag", event(255), {}, {}, 2},
                         {"FINISH", command(FINISH, M_CP), {35}, {}, 9},
                         {"a FINISH of CI in state 9", command(FINISH, M_CI), {}, {}, 9},
                         {"a FINISH of DIS in state 9", command(FINISH, M_DIS), {}, {refused(FINISH, M_DIS)}, 9},
                         {"an event other than finished", event(34), {}, {}, 9},
                         {"DSP finished", event(72), {}, {{3}}, 0},
                         {"a FINISH while idle", command(FINISH, M_CP), {}, {refused(FINISH, M_CP)}, 0},
                     });
        // Event 255 while waiting is not lost: it is held until event 71, and the host gets
        // started, 2, before the notice, 46. The same event in state 2 of the table above produced
        // nothing. Code 34, a result in call progress, is ignored both while waiting and in CI.
        run_steps(3, {
                         {"START CI", command(START, M_CI), {8}, {}, 1},
                         {"the DSP's notice while waiting", event(255), {}, {}, 1},
                         {"an unexpected kind while waiting", event(34), {}, {}, 1},
                         {"DSP started: started, then the notice", event(71), {}, {{2}, {46}}, 3},
                         {"CI ignores results", event(34), {}, {}, 3},
                         {"FINISH CI", command(FINISH, M_CI), {39}, {}, 9},
                         {"DSP finished", event(72), {}, {{3}}, 0},
                         {"START CNG", command(START, M_CNG), {29}, {}, 1},
                         {"DSP started", event(71), {}, {{2}}, 4},
                         {"FINISH call progress in CNG", command(FINISH, M_CP), {}, {refused(FINISH, M_CP)}, 4},
                         {"FINISH CNG", command(FINISH, M_CNG), {50}, {}, 9},
                         {"DSP finished", event(72), {}, {{3}}, 0},
                     });
        // DIS has no waiting states: START reports 7 and FINISH reports 8 without a DSP event
        // between. Its tones are translated, 38 to 55 and 75 to 51, and an unknown one is dropped.
        // Answer analysis does wait, but for its own events 100 and 101. The last row resets a
        // running channel: it goes idle with no request 35 and no finished event.
        run_steps(4, {
                         {"START DIS: started at once", command(START, M_DIS), {7}, {{7}}, 5},
                         {"DIS tone 38", event(43, {38}), {}, {result(55)}, 5},
                         {"DIS tone 75", event(43, {75}), {}, {result(51)}, 5},
                         {"an unknown DIS tone", event(43, {99}), {}, {}, 5},
                         {"results are not DIS's", event(34), {}, {}, 5},
                         {"FINISH DIS: finished at once", command(FINISH, M_DIS), {37}, {{8}}, 0},
                         {"START answer analysis", command(START, M_AA), {30}, {}, 1},
                         {"analysis started", event(100), {}, {{12}}, 6},
                         {"a PVC and wide-band report", event(102, {0x1505}), {}, {{14}}, 6},
                         {"FINISH answer analysis", command(FINISH, M_AA), {51}, {}, 9},
                         {"analysis finished", event(101), {}, {{13}}, 0},
                         {"START call progress", command(START, M_CP), {4}, {}, 1},
                         {"DSP started", event(71), {}, {{2}}, 2},
                         {"a reset tells the DSP nothing", [](int ch) { reset(ch); }, {}, {}, 0},
                     });
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(CallProgress, RefusedStartsAndFinishesReportTheAbortAndKeepTheState)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        // Expects exactly one event, so a failed request may not also report started or finished.
        // The error must come from the channel's own address and carry the abort text in tag 126.
        auto aborted = [](int ch) {
            std::vector<Event> got = drain();
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].spec, ERR);
            ASSERT_TRUE(got[0].has(126));
            const vbtest::Tag *t = got[0].find(126);
            // The text has eleven characters; the length of 12 takes in the terminating zero,
            // which the tag carries too.
            EXPECT_EQ(std::string(t->value.begin(), t->value.end()), std::string("CP aborted!", 12));
            EXPECT_EQ(PH_AddrWord(got[0].reply), PH_AddrWord(sdt(ch)));
        };
        for (int mode : {M_CP, M_CI, M_CNG, M_DIS, M_AA}) {
            // The scripted answer serves one request, so it is set anew for each mode. An answer
            // of 1 is a failure; DIS, which otherwise reports started at once, must then report
            // the abort alone.
            ScriptedDsp::Answer(DSP_START, {1});
            put(2, START, mode);
            aborted(2);
            EXPECT_EQ(CP_ChannelState(2), 0) << mode;
            requests();
        }
        // A busy DSP on a start counts as a failure too.
        ScriptedDsp::Answer(DSP_START, {0xEEEE});
        put(2, START, M_CP);
        aborted(2);
        EXPECT_EQ(CP_ChannelState(2), 0);
        // No answer is scripted here, so this START succeeds and event 71 brings the channel to
        // state 2, from which the failing FINISH is tried.
        put(2, START, M_CP);
        dsp(2, 71);
        drain();
        ScriptedDsp::Answer(DSP_FINISH, {1});
        put(2, FINISH, M_CP);
        aborted(2);
        // The DSP has not accepted the FINISH, so the machine must not move to state 9, where it
        // would wait for event 72.
        EXPECT_EQ(CP_ChannelState(2), 2);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// The value of each START and programming request in the DSP's record:
// every field of the same meaning, a 32-bit time saturating at 65535 ms.
TEST(CallProgress, TheDspReadsEachRequestsValues)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        // SET values: report frequency time 70000 ms, busy minimum, reorder
        // limits, the CNG suppression, the transition minimums, DIS silence.
        put(2, 4, 0, [](uint8_t *p) {
            // Seventy thousand does not fit the record's 16-bit field and must arrive as 65535.
            // Plain truncation would give 70000 - 65536 = 4464.
            PB_AddTag(p, 38, 0x42, 0, 70000);
            PB_AddTag(p, 63, 0x41, 0, 310);
            PB_AddTag(p, 64, 0x41, 0, 300);
            PB_AddTag(p, 65, 0x41, 0, 200);
            PB_AddTag(p, 53, 0, 0, 1);
            PB_AddTag(p, 66, 0x40, 0, 80);
            PB_AddTag(p, 67, 0x40, 0, 70);
            PB_AddTag(p, 55, 0, 0, 9);
            PB_AddTag(p, 43, 0x41, 0, 2500);
        });
        // The START adds its own tags to the values set before. Both kinds have to end up in the
        // one record sent with request 4.
        put(2, START, M_CP, [](uint8_t *p) {
            PB_AddTag(p, 2, 0, 0, 2);
            PB_AddTag(p, 3, 0, 0, 1);
            PB_AddTag(p, 27, 0x20, 0, 1);
            PB_AddTag(p, 28, 0x20, 0, 1);
            PB_AddTag(p, 29, 0x20, 0, 1);
            PB_AddTag(p, 56, 0x42, 0, 8000);
        });
        drain();
        std::vector<vbtest::DspCall> calls;
        // A single request in the log also shows that SET by itself sends nothing to the DSP: its
        // values wait on the channel for the START.
        ASSERT_EQ(requests(&calls), std::vector<int>{4});
        HspRequest q = record_of(calls[0]);
        EXPECT_EQ(int(q.urgent), 0);
        const HspCpValues &v = q.cp;
        EXPECT_EQ(int(v.option1), 2);
        EXPECT_EQ(int(v.option2), 1);
        EXPECT_EQ(int(v.segmentReports), 1);
        EXPECT_EQ(int(v.cadenceOnly), 1);
        EXPECT_EQ(int(v.frequencyReports), 1);
        EXPECT_EQ(int(v.frequencyIntervalMs), 65535);
        EXPECT_EQ(int(v.longSilenceMs), 8000);
        EXPECT_EQ(int(v.longToneMs), 2500);
        EXPECT_EQ(int(v.cngSuppress), 1);
        EXPECT_EQ(int(v.busyMs), 310);
        EXPECT_EQ(int(v.reorderMs), 300);
        EXPECT_EQ(int(v.action14), 200);
        // The two minimums are checked as raw bytes at their offset in the record, tag 66 first
        // and tag 67 right after it.
        EXPECT_EQ(q.bytes[CP_DSP_TRANSITION_MINIMUMS], 80);
        EXPECT_EQ(q.bytes[CP_DSP_TRANSITION_MINIMUMS + 1], 70);
        // Channel 2 is still waiting for event 71, so without the reset the later START of DIS on
        // it would be refused.
        reset(2);
        // CI and CNG: detection type 0, originate or answer 1; DIS its
        // silence; a priority packet's flag goes with the start.
        uint8_t *p = PH_AllocPacketAnon(0);
        // Built by hand because put has no argument for the header's flags; the 0x40 given to
        // PB_FormHeader is what the record's urgent field must show.
        ASSERT_NE(p, nullptr);
        PhAddr d = sdt(3);
        PB_FormHeader(p, 0x40, &d, &kHost);
        PB_AddCmd(p, START, M_CI);
        PB_FinishCmd(p, 0);
        ASSERT_EQ(PH_PutPacket(p), 0);
        // CI, CNG and DIS each run on a channel of their own, since CI and CNG stay in state 1
        // here. The log keeps the order of the commands, which is how 8, 29 and 7 are matched to
        // channels 3, 4 and 2.
        put(4, START, M_CNG);
        // A reset put the DIS silence back to 5.
        put(2, 4, 0, [](uint8_t *p) { PB_AddTag(p, 55, 0, 0, 9); });
        put(2, START, M_DIS);
        drain();
        calls.clear();
        ASSERT_EQ(requests(&calls), (std::vector<int>{8, 29, 7}));
        EXPECT_EQ(int(record_of(calls[0]).urgent), 0x40);
        EXPECT_EQ(int(record_of(calls[0]).options.option1), 0);
        EXPECT_EQ(int(record_of(calls[0]).options.option2), 1);
        EXPECT_EQ(int(record_of(calls[1]).options.option2), 1);
        EXPECT_EQ(int(record_of(calls[2]).disconnectSilence), 9);
        reset(2);
        reset(3);
        reset(4);
        // The four programming requests (REQUEST of modes 2 to 5), urgent.
        auto freq = [](uint8_t *p) {
            PB_AddTag(p, 35, 0, 0, 3);
            // A length of 4 with an address passes an array of two 16-bit values; a length of 0
            // passes the value itself, as with tag 36 below.
            const uint16_t f[2] = {440, 480};
            PB_AddTag(p, 33, 0x51, 4, reinterpret_cast<uintptr_t>(f));
            PB_AddTag(p, 36, 0x41, 0, 1200);
            // The level travels as a signed 16-bit number in tenths of a dBm: -250, sent as 65286,
            // is -25.0 dBm and reads back as -250 from the record.
            PB_AddTag(p, 34, 0x75, 0, uint16_t(-250));
            const uint16_t c[2] = {500, 500};
            PB_AddTag(p, 30, 0x41, 4, reinterpret_cast<uintptr_t>(c));
        };
        // All four requests get the same full set of tags, so the checks below also show which of
        // them each request leaves out. Modes 2 to 5 become sub-codes 81 to 84.
        for (int mode : {2, 3, 4, 5})
            put(2, REQUEST, mode, freq);
        drain();
        calls.clear();
        ASSERT_EQ(requests(&calls), (std::vector<int>{81, 82, 83, 84}));
        for (const vbtest::DspCall &c : calls)
            EXPECT_EQ(c.urgent, 1);
        // Request 81 takes both frequencies, the time and the level, and 82 the durations. Request
        // 83 takes one frequency, so its highHz stays 0 although 480 was sent, and 84 combines one
        // frequency and a level with the durations.
        HspCpProgram f = record_of(calls[0]).program, cad = record_of(calls[1]).program,
                     df = record_of(calls[2]).program, dc = record_of(calls[3]).program;
        EXPECT_EQ(int(f.index), 3);
        EXPECT_EQ(int(f.lowHz), 440);
        EXPECT_EQ(int(f.highHz), 480);
        EXPECT_EQ(int(f.timeMs), 1200);
        EXPECT_EQ(int(f.levelTenthDbm), -250);
        EXPECT_EQ(int(cad.index), 3);
        EXPECT_EQ(int(cad.durationMs[0]), 500);
        EXPECT_EQ(int(cad.durationMs[1]), 500);
        EXPECT_EQ(int(cad.durationMs[2]), 0);
        EXPECT_EQ(int(cad.durationMs[3]), 0);
        EXPECT_EQ(int(df.lowHz), 440);
        EXPECT_EQ(int(df.highHz), 0);
        EXPECT_EQ(int(df.timeMs), 1200);
        EXPECT_EQ(int(df.levelTenthDbm), -250);
        EXPECT_EQ(int(dc.lowHz), 440);
        EXPECT_EQ(int(dc.levelTenthDbm), -250);
        EXPECT_EQ(int(dc.durationMs[0]), 500);
        EXPECT_EQ(int(dc.durationMs[1]), 500);
        // Programming is independent of the machine: no START is needed before it, and the channel
        // stays idle.
        EXPECT_EQ(CP_ChannelState(2), 0);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// Faults of the detector reports, one row each: a cadence of six values
// keeps its first four; raw durations are counted in 32 bits and a longest
// report of 0 counts as 65535; one raw event makes a bounded number of
// pieces, whatever the longest report.
TEST(CallProgress, ReportsOfTheDetectors)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        // Twelve bytes hold six durations, while the record has room for four. The values differ
        // from each other, so the check shows that the first four are kept, in order.
        put(2, REQUEST, 3, [](uint8_t *p) {
            const uint16_t c[6] = {100, 200, 300, 400, 500, 600};
            PB_AddTag(p, 30, 0x41, 12, reinterpret_cast<uintptr_t>(c));
        });
        drain();
        std::vector<vbtest::DspCall> calls;
        ASSERT_EQ(requests(&calls), std::vector<int>{82});
        const HspCpProgram cad = record_of(calls[0]).program;
        uint16_t durations[4];
        memcpy(durations, cad.durationMs, sizeof durations);
        EXPECT_EQ(std::vector<int>(durations, durations + 4), (std::vector<int>{100, 200, 300, 400}));

        // Detector reports are handled while call progress runs, so the channel is brought to
        // state 2 first and the requests made on the way are dropped.
        put(2, START, M_CP);
        dsp(2, 71);
        drain();
        requests();
        // An event's units are multiplied by 10 and cut into pieces of the longest report, with
        // the rest last. 7000 units are 70000 ms, or 65535 + 4465; 2000 units at 6000 ms give
        // three full pieces and 2000. An exact multiple still ends with a piece of 0, as 18000 ms
        // does. The longest report stays set from row to row, so the rows without one have to come
        // first.
        struct Raw {
            uint32_t longest; // -1: not set
            uint16_t units;   // of 10 ms
            std::vector<int> pieces;
        } raws[] = {
            {uint32_t(-1), 2000, {20000}},
            {uint32_t(-1), 7000, {65535, 4465}},
            {6000, 2000, {6000, 6000, 6000, 2000}},
            {6000, 1800, {6000, 6000, 6000, 0}},
            {0, 7000, {65535, 4465}},
            // At most CP_RAW_PIECES_MAX (12) pieces of one event: 15 s in
            // 1-s pieces are sixteen pieces, cut to the first twelve; the
            // longest report the DSP can make in 1-ms pieces likewise.
            {1000, 1500, std::vector<int>(12, 1000)},
            {1, 0xFFFF, std::vector<int>(12, 1)},
            // Eleven pieces go whole: the default longest report's most.
            {0, 0xFFFF, {65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535, 0}},
        };
        for (const Raw &w : raws) {
            if (w.longest != uint32_t(-1))
                put(2, 4, 0, [&](uint8_t *p) { PB_AddTag(p, 39, 0x41, 0, w.longest); });
            // The first word says that the line was high, which each piece must repeat in tag 17;
            // the second is the length in units of 10 ms.
            dsp(2, 57, {1, w.units});
            std::vector<Event> got = drain();
            std::vector<int> pieces;
            for (const Event &e : got) {
                const vbtest::Tag *high = e.find(17), *length = e.find(19);
                EXPECT_TRUE(high && high->u() == 1u) << "event " << e.spec;
                // A piece without a length is recorded as -1, which no row contains, so the
                // comparison reports it and the loop need not stop.
                pieces.push_back(length ? int(length->u()) : -1);
            }
            EXPECT_EQ(pieces, w.pieces) << w.units << " with " << w.longest;
        }
        // Cadence: ms, the fourth value first. Frequency: three pairs, the
        // level in cBm.
        dsp(2, 58, {10, 20, 30, 40});
        dsp(2, 59, {440, uint16_t(-20), 480, uint16_t(-25), 0, 0});
        std::vector<Event> got = drain();
        ASSERT_EQ(got.size(), 2u);
        const vbtest::Tag *c = got[0].find(30);
        ASSERT_NE(c, nullptr);
        std::vector<int> cadence;
        // The tag holds 16-bit values with the low byte first. The DSP sent 10, 20, 30, 40; the 40
        // comes out first, as 400 ms.
        for (size_t i = 0; i + 1 < c->value.size(); i += 2)
            cadence.push_back(c->value[i] | c->value[i + 1] << 8);
        EXPECT_EQ(cadence, (std::vector<int>{400, 300, 200, 100}));
        // The second argument of find picks the occurrence of a repeated tag. Levels are scaled by
        // ten, -20 to -200, and a pair of zeros is still sent as the third frequency.
        EXPECT_EQ(got[1].find(33, 0)->u(), 440u);
        EXPECT_EQ(int16_t(got[1].find(34, 0)->u()), -200);
        EXPECT_EQ(got[1].find(33, 1)->u(), 480u);
        EXPECT_EQ(int16_t(got[1].find(34, 1)->u()), -250);
        EXPECT_EQ(got[1].find(33, 2)->u(), 0u);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// Event on the host's side within the bounded wait, or none.
bool next_event(Event *e) { return vbtest::TakeEvent(e, 3000); }

TEST(CallProgress, FaxModeReportsTheLineAtTheCedTimeOut)
{
    auto r = vbtest::RunInChild([] {
        // Time now moves with vbclock_manual_advance alone, so a time-out can be checked to the
        // millisecond however slowly the machine runs.
        vbclock_manual_install(1000);
        start_board();
        // Set once for the whole test: the time-out of 1000 ms must survive every FINISH and apply
        // again to the next START.
        put(2, 4, 0, [](uint8_t *p) { PB_AddTag(p, 37, 0x42, 0, 1000); });
        auto fax_start = [](uint8_t *p) {
            PB_AddTag(p, 2, 0, 0, 1);
            PB_AddTag(p, 3, 0, 0, 0);
        };
        // With no event the time-out reports 52. Code 37 is held back and reported at the
        // time-out, and neither 31 nor 30 after it replaces it. Code 33 is sent at once, and the
        // time-out then reports 35.
        struct Case {
            std::vector<int> events; // DSP events before the time-out
            std::vector<int> sent;   // results sent at once
            int atTimeOut;
        } cases[] = {
            {{}, {}, 52},
            {{37}, {}, 37},
            {{37, 31, 30}, {}, 37},
            {{33}, {33}, 35},
        };
        for (const Case &c : cases) {
            put(2, START, M_CP, fax_start);
            drain();
            // Tag 2 with the value 1 selects fax mode, for which the DSP is started with request 5
            // instead of 4.
            EXPECT_EQ(requests(), std::vector<int>{5});
            dsp(2, 71);
            for (int code : c.events)
                dsp(2, code);
            std::vector<Event> got = drain();
            // The started event comes first and then the results that are not held back. A held
            // code sent too early would make the count wrong here.
            ASSERT_EQ(got.size(), 1 + c.sent.size());
            EXPECT_EQ(got[0].spec, 2);
            for (size_t i = 0; i < c.sent.size(); i++)
                EXPECT_EQ(got[1 + i].find(5)->u(), uint32_t(c.sent[i]));
            EXPECT_EQ(CP_ChannelState(2), 8);
            // One millisecond short of the time-out nothing may be sent; the next advance
            // completes the 1000 ms.
            vbclock_manual_advance(999);
            EXPECT_TRUE(drain().empty());
            vbclock_manual_advance(1);
            Event e;
            // Waits for the event instead of draining, because the expiry of a timer is not a
            // message that the test has posted ahead of a fence.
            ASSERT_TRUE(next_event(&e));
            EXPECT_EQ(e.spec, SIGNAL);
            EXPECT_EQ(e.find(5)->u(), uint32_t(c.atTimeOut));
            // The time-out's report does not end the detection; the channel stays in state 8 until
            // the host sends FINISH.
            EXPECT_EQ(CP_ChannelState(2), 8);
            // FINISH ends the timer: no report after it.
            put(2, FINISH, M_CP);
            dsp(2, 72);
            got = drain();
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].spec, 3);
            EXPECT_EQ(requests(), std::vector<int>{35});
        }
        // Finishes before the time-out and then moves the clock to twice its length. A timer that
        // outlived the FINISH would report into an idle channel.
        put(2, START, M_CP, fax_start);
        dsp(2, 71);
        drain();
        put(2, FINISH, M_CP);
        dsp(2, 72);
        drain();
        vbclock_manual_advance(2000);
        EXPECT_TRUE(drain().empty());
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(CallProgress, ABusyProgrammingRequestComesBack35MsLaterWithTheSameTags)
{
    auto r = vbtest::RunInChild([] {
        vbclock_manual_install(1000);
        start_board();
        // The answer 0xEEEE means busy. For a programming request this leads to a retry, unlike a
        // START, where it counts as a failure.
        ScriptedDsp::Answer(DSP_CONFIG, {0xEEEE});
        put(2, REQUEST, 2, [](uint8_t *p) {
            PB_AddTag(p, 35, 0, 0, 5);
            PB_AddTag(p, 33, 0x51, 0, 1100);
            PB_AddTag(p, 36, 0x41, 0, 500);
        });
        // The host hears nothing of the busy answer: neither an error nor a notice that the
        // request was put off.
        EXPECT_TRUE(drain().empty());
        std::vector<vbtest::DspCall> first;
        ASSERT_EQ(requests(&first), std::vector<int>{81});
        // Checks the delay from both sides: nothing at 34 ms, the request again at 35 ms.
        vbclock_manual_advance(34);
        EXPECT_TRUE(drain().empty());
        EXPECT_TRUE(requests().empty());
        vbclock_manual_advance(1);
        // The advance makes the retry due, but a board task has to carry it out, so the test waits
        // up to 3 s for the DSP to be asked.
        ASSERT_TRUE(vbtest::WaitFor([] { return ScriptedDsp::Pending() > 0; }, 3000));
        std::vector<vbtest::DspCall> again;
        ASSERT_EQ(requests(&again), std::vector<int>{81});
        // Comparing the complete records shows that the tags were kept for the retry; the host's
        // packet is not sent a second time.
        EXPECT_EQ(again[0].record, first[0].record);
        HspCpProgram p = record_of(again[0]).program;
        EXPECT_EQ(int(p.index), 5);
        EXPECT_EQ(int(p.lowHz), 1100);
        EXPECT_EQ(int(p.timeMs), 500);
        EXPECT_TRUE(drain().empty());
        // A failure other than busy reports the abort (to the REQUEST's
        // sender: no START gave the machine a host yet) and is not retried.
        ScriptedDsp::Answer(DSP_CONFIG, {2});
        put(2, REQUEST, 2, [](uint8_t *p) { PB_AddTag(p, 35, 0, 0, 5); });
        std::vector<Event> got = drain();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].spec, ERR);
        EXPECT_EQ(PH_AddrWord(got[0].dest), PH_AddrWord(kHost));
        // Goes well past the 35 ms. The log was not read since the failure, so the single 81 found
        // below is the first attempt and no retry followed it.
        vbclock_manual_advance(100);
        EXPECT_EQ(requests(), std::vector<int>{81});
        EXPECT_TRUE(drain().empty());
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}


// ---- the PCPM table commands ---------------------------------------------------------

constexpr int M_LOAD = 1282, M_GET = 1283, LOADED = 1282, NOT_LOADED = 1283;

// The default table in host form, as a host would load it.
PcpmParam2_s host_default()
{
    PcpmParam2_s h;
    // An EXPECT, because an ASSERT cannot be used in a function that returns a value; a failed
    // fetch is recorded and h is returned all the same.
    EXPECT_EQ(GetPcpmTable2(1, &h), 0);
    TimeSliceReturn(&h);
    return h;
}

// Writes each row byte by byte, so the result does not depend on the machine's byte order or on
// the layout of PcpmToneRow. A row takes 20 bytes, nine words and two single bytes, and sixteen
// rows fill the 320. A frequency of 350, 0x015E, becomes 01 5E.
void be_rows(const PcpmParam2_s &h, uint8_t out[320])
{
    for (int i = 0; i < 16; i++) {
        const PcpmToneRow &r = h.Tones[i];
        const uint16_t w[9] = {r.type,          r.seg[0].freq1, r.seg[0].freq2, r.seg[0].minOn, r.seg[0].maxOn,
                               r.seg[1].freq1, r.seg[1].freq2, r.seg[1].minOn, r.seg[1].maxOn};
        uint8_t *o = out + 20 * i;
        for (int k = 0; k < 9; k++) {
            o[2 * k] = uint8_t(w[k] >> 8);
            o[2 * k + 1] = uint8_t(w[k]);
        }
        o[18] = r.toneId;
        o[19] = r.reserved;
    }
}

// The tags of a table load in the host's order (rows big-endian).
std::function<void(uint8_t *)> table_tags(PcpmParam2_s h, int table, int freqBytes = 24)
{
    // The table is captured by value, so a test may change its own copy afterwards. The tag
    // numbers 1282 and 1283 used here have nothing to do with the specifiers M_LOAD and M_GET,
    // which share those values.
    return [h, table, freqBytes](uint8_t *p) {
        PB_AddTag(p, 1324, 0x00, 0, uint32_t(table));
        PB_AddTag(p, 1282, 0x00, 0, h.TableSize);
        PB_AddTag(p, 1283, 0x01, 0, h.StructureSize);
        PB_AddTag(p, 1285, 0x01, 0, h.TableVersion);
        const uint16_t w[4] = {h.MaxStartSilence, h.MaxStartSound, h.MinSpeech, h.PcpmDelay};
        for (int i = 0; i < 4; i++)
            PB_AddTag(p, 1286 + i, 0x41, 0, w[i]);
        // The loops number the tags by position: b[0] goes out as 1290 and b[13] as 1303. The
        // order of these arrays is therefore part of the format, and an exchanged pair would load
        // without an error in the building of the packet.
        const uint8_t b[14] = {h.StartSegment, h.MaxRings,      h.MinCycles,          h.SoundSpike,
                               h.SoundDropout, h.PvcSpike,      h.PvcDropout,         h.TermSpike,
                               h.TermDropout,  h.FrequencyLock, h.MaxFrequencyShifts, h.MaxFrequencyDrops,
                               h.MaxUnmatchedSegments, h.FrequencyCover};
        for (int i = 0; i < 14; i++)
            PB_AddTag(p, 1290 + i, 0x00, 0, b[i]);
        const uint8_t f[5] = {h.PcpmOptimize, h.IgnoreFrequencyDeviation, h.EnableRingbackTracking, h.EnablePvc,
                              h.EnableAnswerAnalysis};
        for (int i = 0; i < 5; i++)
            PB_AddTag(p, 1304 + i, 0x20, 0, f[i]);
        PB_AddTag(p, 1309, 0x41, 0, h.MaxAnswerAnalysis);
        PB_AddTag(p, 1310, 0x41, 0, h.MaxAnswerVoice);
        PB_AddTag(p, 1311, 0x41, 0, h.MaxAnswerSilence);
        PB_AddTag(p, 1313, 0x41, 0, h.MaxInitialAnswerSilence);
        PB_AddTag(p, 1314, 0x00, 0, h.AnswerSpike);
        PB_AddTag(p, 1315, 0x00, 0, h.AnswerDropout);
        PB_AddTag(p, 1312, 0x01, 0, h.WbEnergy);
        const uint16_t e[4] = {h.MinEnergy, h.Twist, h.InToOut, h.InToIn};
        for (int i = 0; i < 4; i++)
            PB_AddTag(p, 1316 + i, 0x01, 0, e[i]);
        PB_AddTag(p, 1321, 0x05, 24, reinterpret_cast<uintptr_t>(h.Coefficients));
        // The full list is 24 bytes, twelve frequencies of two bytes. A smaller freqBytes sends a
        // shorter array: 4 keeps just the first two.
        PB_AddTag(p, 1320, 0x01, freqBytes, reinterpret_cast<uintptr_t>(h.Frequencies));
        uint8_t rows[320];
        be_rows(h, rows);
        PB_AddTag(p, 1322, 0x04, 320, reinterpret_cast<uintptr_t>(rows));
    };
}

void show_pcpm(bool capable)
{
    // Sets the capability in the DSP's report and then has the board answer a capabilities
    // request, whose tag 118 must show it: 3 with PCPM, 1 without.
    ADM_DSPCapReport()->flags = capable ? 0x0100 : 0;
    put(3, REQUEST, SDT_MODE_GET_CAPABILITIES);
    Event e;
    // Takes the very next event, so nothing else may be outstanding; drain cannot be used, as it
    // would swallow the list.
    ASSERT_TRUE(vbtest::TakeEvent(&e));
    ASSERT_EQ(e.spec, MEDIA_EV_CAPABILITIES_LIST);
    ASSERT_EQ(e.find(118)->u(), capable ? 3u : 1u);
}

std::vector<int> specs(const std::vector<Event> &v)
{
    std::vector<int> out;
    for (const Event &e : v)
        out.push_back(e.spec);
    return out;
}

TEST(CallProgressPcpm, TableLoadAndReport)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        PcpmParam2_s h = host_default();
        // Before any capabilities request has shown PCPM: refused with 264.
        put(2, START, M_LOAD, table_tags(h, 1));
        std::vector<Event> got = drain();
        ASSERT_EQ(got.size(), 1u);
        check_event(got[0], refused(START, M_LOAD), "load before capabilities");
        EXPECT_TRUE(requests().empty());
        show_pcpm(true);
        // A table that fails its checks: not loaded, the flag unchanged.
        PcpmParam2_s bad = h;
        bad.TableVersion = 0x0100;
        put(2, START, M_LOAD, table_tags(bad, 1));
        EXPECT_EQ(specs(drain()), std::vector<int>{NOT_LOADED});
        EXPECT_EQ(PCPM_TableFlag, 0);
        EXPECT_TRUE(requests().empty());
        // Table 0 loads table 1: every channel 2 to 7 takes the PCPM
        // algorithm and the detector parameters.
        put(2, START, M_LOAD, table_tags(h, 0));
        EXPECT_EQ(specs(drain()), std::vector<int>{LOADED});
        EXPECT_EQ(PCPM_TableFlag, 1);
        std::vector<vbtest::DspCall> calls;
        // Each channel gets request 24, which selects the algorithm, followed by 23 with the
        // parameters: two requests for each of the channels 2 to 7, twelve in all, although the
        // command named channel 2.
        ASSERT_EQ(requests(&calls), (std::vector<int>{24, 23, 24, 23, 24, 23, 24, 23, 24, 23, 24, 23}));
        HspRequest sel = record_of(calls[0]), params = record_of(calls[1]);
        EXPECT_EQ(int(sel.urgent), 0);
        EXPECT_EQ(int(sel.bytes[0]), 1);
        EXPECT_EQ(int(params.urgent), 0);
        // Reads the parameters as 16-bit words with the low byte first, straight from the bytes of
        // the record.
        auto word = [&](int i) { return params.bytes[2 * i] | params.bytes[2 * i + 1] << 8; };
        EXPECT_EQ(std::vector<int>({word(0), word(1), word(2), word(3), word(4), word(5), word(9)}),
                  (std::vector<int>{32, 2, 4125, 8171, 16304, 31538, 0x8000}));
        for (int ch = 2; ch <= 7; ch++)
            EXPECT_EQ(CP_ChannelRecord(ch)->loadedTable, 1) << ch;
        // The report of table 2: nothing; of table 1: the table in host form.
        put(2, START, M_GET, [](uint8_t *p) { PB_AddTag(p, 1324, 0, 0, 2); });
        EXPECT_TRUE(drain().empty());
        put(2, START, M_GET, [](uint8_t *p) { PB_AddTag(p, 1324, 0, 0, 1); });
        got = drain();
        ASSERT_EQ(got.size(), 1u);
        const Event &t = got[0];
        EXPECT_EQ(t.spec, SIGNAL);
        EXPECT_EQ(t.tags[0].id, 1324);
        EXPECT_EQ(t.find(1324)->u(), 1u);
        EXPECT_EQ(t.find(1282)->u(), 15u);
        EXPECT_EQ(t.find(1283)->u(), 434u);
        EXPECT_EQ(t.find(1285)->u(), 512u);
        EXPECT_EQ(t.find(1286)->u(), h.MaxStartSilence);
        EXPECT_EQ(t.find(1320)->value.size(), 24u);
        EXPECT_EQ(t.find(1321)->value.size(), 24u);
        // Rows big-endian; the 14 to 18 window of row 1 (host time) comes
        // back widened by the board, 13 to 19.
        const std::vector<uint8_t> &rows = t.find(1322)->value;
        ASSERT_EQ(rows.size(), 320u);
        // The first ten bytes of row 0 are five words: type 4, the frequencies 0x015E = 350 and
        // 0x01B8 = 440, and the window from 13 to 19.
        EXPECT_EQ(std::vector<uint8_t>(rows.begin(), rows.begin() + 10),
                  (std::vector<uint8_t>{0, 4, 0x01, 0x5E, 0x01, 0xB8, 0, 13, 0, 19}));
        // Makes sure that the table sent really held 14 and 18. Without this, the 13 and 19 below
        // would not show that the board had widened the window.
        EXPECT_EQ(h.Tones[1].seg[0].minOn, 14);
        EXPECT_EQ(h.Tones[1].seg[0].maxOn, 18);
        // Row 1 begins at byte 20. Its shortest on-time is the fourth word, bytes 6 and 7, and its
        // longest the fifth; byte 18 is the tone's number.
        EXPECT_EQ(rows[20 + 7] | rows[20 + 6] << 8, 13);
        EXPECT_EQ(rows[20 + 9] | rows[20 + 8] << 8, 19);
        EXPECT_EQ(rows[20 + 18], 7);
        // A DIS START with a table loaded uses PCPM: table 2 asked by the
        // last call-progress START sends 148 and starts nothing.
        put(4, START, M_CP, [](uint8_t *p) { PB_AddTag(p, 1324, 0, 0, 2); });
        EXPECT_EQ(specs(drain()), std::vector<int>{148});
        put(4, START, M_DIS);
        EXPECT_EQ(specs(drain()), std::vector<int>{148});
        EXPECT_EQ(CP_ChannelState(4), 0);
        // Covers both STARTs above: neither may have reached the DSP.
        EXPECT_TRUE(requests().empty());
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// One row per fault: a request the DSP fails, and a channel without media,
// put every channel back on the DSP's own algorithm; a short array tag
// copies only what it holds.
TEST(CallProgressPcpm, AFailedLoadRevertsEveryChannel)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        show_pcpm(true);
        PcpmParam2_s h = host_default();
        // One answer for each start request, so the fourth fails: that is request 23 on channel 3,
        // after channel 2 was done and 24 on channel 3 had succeeded.
        ScriptedDsp::Answer(DSP_START, {0, 0, 0, 1});
        put(2, START, M_LOAD, table_tags(h, 1));
        EXPECT_EQ(specs(drain()), std::vector<int>{NOT_LOADED});
        std::vector<vbtest::DspCall> calls;
        // The first four are the load up to the failure. Then all six channels, including those
        // not yet touched, get request 24 with a first byte of 0, which puts the DSP's own
        // algorithm back.
        ASSERT_EQ(requests(&calls), (std::vector<int>{24, 23, 24, 23, 24, 24, 24, 24, 24, 24}));
        for (size_t i = 4; i < calls.size(); i++)
            EXPECT_EQ(record_of(calls[i]).bytes[0], 0) << i;
        EXPECT_EQ(PCPM_TableFlag, 0);
        // No media on channel 4: counted as a failed request.
        GNI_SetConnType(4, 0);
        put(2, START, M_LOAD, table_tags(h, 1));
        std::vector<Event> got = drain();
        std::vector<int> s = specs(got);
        EXPECT_NE(std::find(s.begin(), s.end(), NOT_LOADED), s.end());
        EXPECT_EQ(std::find(s.begin(), s.end(), LOADED), s.end());
        // Channel 4 fails before a request can be made, so the load shows two pairs. The way back
        // has five requests instead of six, because channel 4 is passed over there too.
        EXPECT_EQ(requests(), (std::vector<int>{24, 23, 24, 23, 24, 24, 24, 24, 24}));
        EXPECT_EQ(PCPM_TableFlag, 0);
        // Restored so that the loads below are decided by their tables alone.
        GNI_SetConnType(4, CONN_TYPE_DSP);
        // A short PCPM_FREQS: the filters it does not hold stay 0, so the
        // rows' other frequencies are no longer filters (79).
        put(2, START, M_LOAD, table_tags(h, 1, 4));
        EXPECT_EQ(specs(drain()), std::vector<int>{NOT_LOADED});
        EXPECT_TRUE(requests().empty());
        // A table of one row that needs only the two filters held loads,
        // and its report shows the other ten as 0.
        PcpmParam2_s one = h;
        // Row 0 needs 350 and 440, exactly the two frequencies that four bytes hold.
        one.TableSize = 1;
        put(2, START, M_LOAD, table_tags(one, 1, 4));
        EXPECT_EQ(specs(drain()), std::vector<int>{LOADED});
        EXPECT_EQ(PCPM_TableFlag, 1);
        requests();
        put(2, START, M_GET, [](uint8_t *p) { PB_AddTag(p, 1324, 0, 0, 0); });
        got = drain();
        ASSERT_EQ(got.size(), 1u);
        std::vector<uint8_t> freqs = got[0].find(1320)->value;
        ASSERT_EQ(freqs.size(), 24u);
        EXPECT_EQ(freqs[0] | freqs[1] << 8, 350);
        EXPECT_EQ(freqs[2] | freqs[3] << 8, 440);
        // Twenty bytes are the ten frequencies that were not sent. They must read as 0, not as
        // values left from the default table.
        EXPECT_EQ(std::vector<uint8_t>(freqs.begin() + 4, freqs.end()), std::vector<uint8_t>(20, 0));
        EXPECT_EQ(got[0].find(1282)->u(), 1u);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(CallProgressPcpm, ToneTrainingOnlyReportsTheSamples)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        // Tag 1323 in the START asks for tone training. No table was loaded before, which is why
        // the parameters have to be sent ahead of the start itself.
        put(2, START, M_CP, [](uint8_t *p) { PB_AddTag(p, 1323, 0x01, 0, 4); });
        drain();
        // The detector parameters of table 1 first, then the start.
        EXPECT_EQ(requests(), (std::vector<int>{23, 4}));
        dsp(2, 71);
        drain();
        // State 7 instead of the 2 that a plain START of call progress leads to.
        EXPECT_EQ(CP_ChannelState(2), 7);
        dsp(2, 86, {0x0801, 0x0802, 0, 0x9900, 0x8823, 0x1F05});
        std::vector<Event> got = drain();
        // The samples are passed on as one event, with no result beside it. Its six words make 12
        // bytes, low byte first; the first and the last word are compared.
        ASSERT_EQ(got.size(), 1u);
        const vbtest::Tag *b = got[0].find(1327);
        ASSERT_NE(b, nullptr);
        ASSERT_EQ(b->value.size(), 12u);
        EXPECT_EQ(b->value[0] | b->value[1] << 8, 0x0801);
        EXPECT_EQ(b->value[10] | b->value[11] << 8, 0x1F05);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(CallProgressPcpm, OnTheSoftwareDspALoadIsRefused)
{
    auto r = vbtest::RunInChild([] {
        // Without the scripted DSP the capability is not forced by show_pcpm: tag 118 shows what
        // the software DSP itself offers.
        start_board(false);
        put(3, REQUEST, SDT_MODE_GET_CAPABILITIES);
        Event e;
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_EQ(e.find(118)->u(), 1u);
        put(2, START, M_LOAD, table_tags(host_default(), 1));
        std::vector<Event> got = drain();
        ASSERT_EQ(got.size(), 1u);
        check_event(got[0], refused(START, M_LOAD), "load on the software DSP");
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}


// Kind-44 sample events (five codes and their wide-band bits) of a run of
// runs, cycled up to a number of samples or the first result; the events
// the host got. The facility's queue is drained every 4 events.
std::vector<Event> samples(int ch, const std::vector<std::pair<uint16_t, int>> &runs, int total)
{
    std::vector<Event> out;
    std::vector<uint16_t> codes;
    // Repeats the runs until total codes exist, so at least one run must have a positive length.
    // For the busy case that is 33 codes of 0x8023, 33 of 0, and again from the start.
    for (int n = 0; int(codes.size()) < total; n++)
        for (const auto &r : runs)
            for (int i = 0; i < r.second && int(codes.size()) < total; i++)
                codes.push_back(r.first);
    // Five codes go into one event; a remainder of fewer than five is not sent.
    for (size_t i = 0; i + 5 <= codes.size(); i += 5) {
        uint16_t wb = 0;
        // Every sample that is not silent sets its own bit, the first bit 12 and the fifth bit 8.
        // Five tone samples give 0x1F00, and a tone in just the first two gives 0x1800.
        for (int k = 0; k < 5; k++)
            if (codes[i + k])
                wb = uint16_t(wb | 1u << (12 - k));
        dsp(ch, 86, {codes[i], codes[i + 1], codes[i + 2], codes[i + 3], codes[i + 4], wb});
        // True for every fourth event, counted from the first: i = 15, 35, 55 and so on.
        if (i / 5 % 4 == 3) {
            std::vector<Event> got = drain();
            out.insert(out.end(), got.begin(), got.end());
            // A continuous tone is decided again after every reset: the
            // first result is enough.
            for (const Event &e : got)
                if (e.spec == SIGNAL && e.has(5))
                    return out;
        }
    }
    // Collects what the events since the last drain in the loop have caused.
    std::vector<Event> got = drain();
    out.insert(out.end(), got.begin(), got.end());
    return out;
}

TEST(CallProgressPcpm, SampleStreamsBecomeResults)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        show_pcpm(true);
        // Loaded once for all cases; a later START finds the table in place and needs no further
        // parameters.
        put(2, START, M_LOAD, table_tags(host_default(), 1));
        EXPECT_EQ(specs(drain()), std::vector<int>{LOADED});
        requests();
        // Runs are pairs of a sample code and the number of samples it lasts. The results are
        // those of the table analysis, where busy is 7 and ringback 8, unlike the codes 34 and 33
        // of the DSP's own detection.
        struct Case {
            const char *what;
            bool fax;
            std::vector<std::pair<uint16_t, int>> runs;
            std::vector<int> results;
        } cases[] = {
            {"busy", false, {{0x8023, 33}, {0, 33}}, {7}},
            {"ringback", false, {{0x8012, 134}, {0, 268}}, {8}},
            {"SIT", false, {{0, 100}, {0x0807, 200}}, {11}},
            {"CED", false, {{0, 100}, {0x0806, 200}}, {15}},
            {"a tone of no row: the line answered", false, {{0x8003, 60}, {0, 60}}, {30}},
            {"the same in fax mode is not sent", true, {{0x8003, 60}, {0, 60}}, {}},
        };
        for (const Case &c : cases) {
            put(2, START, M_CP, [&](uint8_t *p) {
                PB_AddTag(p, 2, 0, 0, c.fax ? 1 : 0);
                PB_AddTag(p, 3, 0, 0, 0);
            });
            dsp(2, 71);
            drain();
            // With the table loaded the START uses PCPM at once: only the start.
            EXPECT_EQ(requests(), std::vector<int>{c.fax ? 5 : 4}) << c.what;
            // The first decision; the analysis is reset after it.
            std::vector<int> got;
            // The limit is 2680 samples, or 536 events. A ringback cycle of 134 + 268 = 402
            // samples fits into it six times, so a slow cadence has several cycles in which to be
            // recognised.
            for (const Event &e : samples(2, c.runs, 67 * 40))
                if (e.spec == SIGNAL && e.has(5))
                    got.push_back(int(e.find(5)->u()));
            ASSERT_FALSE(got.size() < c.results.size()) << c.what;
            got.resize(c.results.size());
            EXPECT_EQ(got, c.results) << c.what;
            // Brings channel 2 back to idle, since the next case's START would be refused
            // otherwise, and empties the log so that the next check sees that START alone.
            put(2, FINISH, M_CP);
            dsp(2, 72);
            drain();
            requests();
        }
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
