// The signal detection facility on a started board with a scripted DSP
// behind every channel: mode routing, the T.38 refusal, SET and GET, the
// capabilities report, channel resets and the trace commands; the tone
// detection machine as a table of steps with both requesters; caller-ID
// reassembly. Every answer is read from the host side of the packet
// handler; "nothing else" is shown by a capabilities request answered next.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "admin.h"
#include "gni.h"
#include "hsp_req.h"
#include "pkt.h"
#include "scripted_dsp.h"
#include "sdt.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {

using vbtest::DSP_FINISH;
using vbtest::DSP_START;
using vbtest::Event;
using vbtest::ScriptedDsp;

const PhAddr kMedia = {2, 11, 0x7E, 1}, kCc = {18, 12, 0x7E, 1};

PhAddr sdt(int ch) { return PhAddr{5, uint8_t(ch), 127, 127}; }
uint32_t word(PhAddr a) { return PH_AddrWord(a); }

void start_board(int channels = 6, bool scripted = true)
{
    if (scripted)
        ScriptedDsp::Install();
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    p.channels = uint32_t(channels);
    VirtBoardStart(&p);
    ASSERT_EQ(p.status, 0u);
}

void put(int ch, int verb, int spec, const std::function<void(uint8_t *)> &tags = nullptr, PhAddr from = kMedia)
{
    ASSERT_EQ(vbtest::PutCommand(sdt(ch), from, verb, spec, tags), 0);
}

// The events the board sent to the two requesters before it answered a
// capabilities request of each. The requests go to channel 1 or 5, which no
// test uses otherwise, in turn: a channel's packet queue notice follows on
// the facility's queue every message sent before, where a dispatch still
// running (a channel's own, or the last fence's after its answer) may take
// a command put after a DSP event before the event. The host round robin
// keeps the order of each host address's events, not the order between two.
std::vector<Event> drain(int ch)
{
    static int turn = 0;
    int fence = turn++ & 1 ? 5 : 1;
    put(fence, SDT_VERB_REQUEST, SDT_MODE_GET_CAPABILITIES, nullptr, kMedia);
    put(fence, SDT_VERB_REQUEST, SDT_MODE_GET_CAPABILITIES, nullptr, kCc);
    std::vector<Event> out;
    int fences = 0;
    for (int i = 0; i < 64 && fences < 2; i++) {
        Event e;
        if (!vbtest::TakeEvent(&e)) {
            ADD_FAILURE() << "no capabilities answer on channel " << ch;
            break;
        }
        if (e.spec == MEDIA_EV_CAPABILITIES_LIST)
            fences++;
        else
            out.push_back(e);
    }
    return out;
}

std::vector<Event> to(const std::vector<Event> &v, PhAddr a)
{
    std::vector<Event> out;
    for (const Event &e : v)
        if (word(e.dest) == word(a))
            out.push_back(e);
    return out;
}

// ---- tone detection as a table of steps ---------------------------------------------

void tags_of(uint8_t *p, int type, int reportStart, int reportEnd)
{
    PB_AddTag(p, 7, 0, 0, uint32_t(type));
    if (reportStart >= 0)
        PB_AddTag(p, 54, 0x20, 0, uint32_t(reportStart));
    if (reportEnd >= 0)
        PB_AddTag(p, 16, 0x20, 0, uint32_t(reportEnd));
}

struct Act {
    std::function<void(int ch)> run;
};
Act media_start(int type, int rs = -1, int re = -1)
{
    return {[=](int ch) { put(ch, 1, 4, [=](uint8_t *p) { tags_of(p, type, rs, re); }, kMedia); }};
}
Act cc_start(int type, int rs = -1, int re = -1)
{
    return {[=](int ch) { put(ch, 1, 7, [=](uint8_t *p) { tags_of(p, type, rs, re); }, kCc); }};
}
Act media_finish() { return {[](int ch) { put(ch, 2, 4, nullptr, kMedia); }}; }
Act cc_finish() { return {[](int ch) { put(ch, 2, 7, nullptr, kCc); }}; }
Act dsp(int code, std::vector<uint16_t> words = {})
{
    return {[=](int ch) { ASSERT_EQ(vbtest::SendDspEvent(5, ch, code, words), 0); }};
}
Act reset(uint16_t subtype = 0)
{
    return {[=](int ch) {
        ZQ_MSG m;
        memset(&m, 0, sizeof m);
        m.source = ZQ_SRC_CHANNEL_RESET;
        uint16_t w[2] = {uint16_t(ch), subtype};
        memcpy(m.body, w, sizeof w);
        ASSERT_EQ(OSS_SendMessage(facMsgQId[5], &m, sizeof m, 0), 0);
    }};
}

// An expected event: its specifier and who gets it ('m' media, 'c' call control).
struct Ev {
    int spec;
    char to;
};

struct Step {
    const char *what;
    Act act;
    std::vector<int> codes;
    std::vector<Ev> events;
    int state;
};

void run_steps(int ch, const std::vector<Step> &steps)
{
    for (const Step &st : steps) {
        st.act.run(ch);
        std::vector<Event> got = drain(ch);
        EXPECT_EQ(ScriptedDsp::TakeCodes(), st.codes) << st.what;
        EXPECT_EQ(got.size(), st.events.size()) << st.what;
        for (char who : {'m', 'c'}) {
            std::vector<Event> mine = to(got, who == 'm' ? kMedia : kCc);
            std::vector<int> want, have;
            for (const Ev &e : st.events)
                if (e.to == who)
                    want.push_back(e.spec);
            for (const Event &e : mine) {
                have.push_back(e.spec);
                EXPECT_EQ(word(e.reply), word(sdt(ch))) << st.what;
            }
            EXPECT_EQ(have, want) << st.what << " to " << who;
        }
        EXPECT_EQ(TD_ChannelState(ch), st.state) << st.what;
    }
}

constexpr int STARTED = 4, FINISHED = 5, SIGNAL = 6, ERR = 127;

TEST(ToneDetection, TransitionsWithBothRequesters)
{
    auto r = vbtest::RunInChild([] {
        start_board(8);
        // A media DTMF start waits for the DSP; a media finish waits for it too.
        run_steps(2, {
                         {"media DTMF start", media_start(12), {6}, {}, 1},
                         {"DSP started", dsp(15), {}, {{STARTED, 'm'}}, 4},
                         {"digit", dsp(13, {5}), {}, {{SIGNAL, 'm'}}, 4},
                         {"media finish", media_finish(), {36}, {}, 13},
                         {"media finish again: ignored", media_finish(), {}, {}, 13},
                         {"DSP finished", dsp(16), {}, {{FINISHED, 'm'}}, 0},
                         {"media finish while idle", media_finish(), {}, {{ERR, 'm'}}, 0},
                     });
        // MF reports at once; both requesters on MF.
        run_steps(3, {
                         {"media MF start", media_start(17), {9}, {{STARTED, 'm'}}, 9},
                         {"call-control MF start", cc_start(18), {27}, {{STARTED, 'c'}}, 11},
                         {"digit to both, call control first", dsp(17, {1}), {}, {{SIGNAL, 'c'}, {SIGNAL, 'm'}}, 11},
                         {"call control leaves", cc_finish(), {47}, {{FINISHED, 'c'}}, 9},
                         {"media MF finish", media_finish(), {40}, {{FINISHED, 'm'}}, 0},
                     });
        // Call control's MF suspends the media requester's DTMF.
        run_steps(4, {
                         {"media DTMF start", media_start(16), {6}, {}, 1},
                         {"DSP started", dsp(15), {}, {{STARTED, 'm'}}, 4},
                         {"call-control MF over DTMF", cc_start(19), {36, 27}, {{STARTED, 'c'}}, 12},
                         {"digit to call control only", dsp(13, {2}), {}, {{SIGNAL, 'c'}}, 12},
                         {"a finished event is ignored", dsp(16), {}, {}, 12},
                         {"call control finishes, DTMF again with code 6", cc_finish(), {49, 6}, {{FINISHED, 'c'}}, 4},
                         {"call-control MF again", cc_start(17), {36, 27}, {{STARTED, 'c'}}, 12},
                         {"media finish while pending", media_finish(), {}, {{FINISHED, 'm'}}, 10},
                         {"call-control MF finish", cc_finish(), {49}, {{FINISHED, 'c'}}, 0},
                     });
        // Both on DTMF; a reset keeps call control's detection.
        run_steps(7, {
                         {"media DTMF start", media_start(12), {6}, {}, 1},
                         {"call control joins", cc_start(12), {25}, {}, 3},
                         {"DSP started", dsp(15), {}, {{STARTED, 'c'}, {STARTED, 'm'}}, 6},
                         {"digit to both", dsp(13, {11}), {}, {{SIGNAL, 'c'}, {SIGNAL, 'm'}}, 6},
                         {"reset drops the media requester", reset(), {}, {}, 5},
                         {"a reset of another subtype does nothing", reset(1), {}, {}, 5},
                         {"reset in 5 is ignored", reset(), {}, {}, 5},
                         {"media MF start is refused in 5", media_start(17), {}, {{ERR, 'm'}}, 5},
                         {"call-control finish", cc_finish(), {48}, {}, 14},
                         {"media DTMF start while call control finishes", media_start(12), {6}, {}, 7},
                         {"DSP finished: call control told", dsp(16), {}, {{FINISHED, 'c'}}, 1},
                         {"DSP started", dsp(15), {}, {{STARTED, 'm'}}, 4},
                         {"reset in 4 returns to idle without a request", reset(), {}, {}, 0},
                     });
        // A bad type is traced and dropped with no answer.
        run_steps(6, {
                         {"type 13", media_start(13), {}, {}, 0},
                         {"call-control DTMF start", cc_start(12), {26}, {}, 2},
                         {"media MF refused in 2", media_start(18), {}, {{ERR, 'm'}}, 2},
                         {"media DTMF joins", media_start(12), {}, {}, 3},
                         {"reset in 3 keeps call control", reset(), {}, {}, 2},
                     });
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(ToneDetection, DigitsToneEndsAndTheThresholdsSent)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        // SET thresholds before the start: they go to the DSP unchanged.
        put(2, SDT_VERB_SET, 0, [](uint8_t *p) {
            PB_AddTag(p, 26, 0, 0, 9);      // DTMF_RDELTA
            PB_AddTag(p, 62, 0, 0, 3);      // scale factor
            PB_AddTag(p, 1329, 0x40, 0, 50); // play minimum digit on
            PB_AddTag(p, 1340, 0x40, 0, 7); // idle lo-to-hi twist
        });
        // Digits only at the tone's end: report-start 0, report-end 1.
        put(2, 1, 4, [](uint8_t *p) { tags_of(p, 12, 0, 1); });
        drain(2);
        std::vector<vbtest::DspCall> calls = ScriptedDsp::Take();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].mode, 6);
        HspRequest q;
        memcpy(&q, calls[0].record.data(), sizeof q);
        EXPECT_EQ(q.dtmf.common3, 9);
        const uint8_t play[6] = {50, 45, 4, 3, 6, 2}, idle[6] = {30, 45, 2, 7, 16, 8};
        EXPECT_EQ(memcmp(q.dtmf.setA, play, 6), 0);
        EXPECT_EQ(memcmp(q.dtmf.setB, idle, 6), 0);
        EXPECT_EQ(q.dtmf.inputShift, 3);
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 15, {}), 0);
        ASSERT_EQ(drain(2).size(), 1u);
        // Codes 0, 10, 11, 12, 13, 15 and 20: D, 0, *, #, A, C and the code + 48.
        struct Case {
            uint16_t code;
            char digit;
        } cases[] = {{0, 'D'}, {10, '0'}, {11, '*'}, {12, '#'}, {13, 'A'}, {15, 'C'}, {20, 'D'}};
        for (const Case &c : cases) {
            ASSERT_EQ(vbtest::SendDspEvent(5, 2, 13, {c.code}), 0);
            ASSERT_EQ(vbtest::SendDspEvent(5, 2, 14, {}), 0);
            std::vector<Event> got = drain(2);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].spec, 6);
            ASSERT_TRUE(got[0].has(4)) << c.code;
            EXPECT_EQ(char(got[0].find(4)->value.at(0)), c.digit) << c.code;
            EXPECT_TRUE(got[0].has(8));
        }
        // With start reports the digit event carries the digit and the type,
        // the tone end only its length.
        put(3, 1, 4, [](uint8_t *p) { tags_of(p, 16, 1, 1); });
        ASSERT_EQ(vbtest::SendDspEvent(5, 3, 15, {}), 0);
        ASSERT_EQ(vbtest::SendDspEvent(5, 3, 13, {7}), 0);
        ASSERT_EQ(vbtest::SendDspEvent(5, 3, 14, {}), 0);
        std::vector<Event> got = drain(3);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[1].find(4)->value.at(0), '7');
        EXPECT_EQ(got[1].find(7)->u(), 16u);
        EXPECT_FALSE(got[2].has(4));
        EXPECT_TRUE(got[2].has(8));
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// Both requesters at one host address, told apart by their report flags:
// call control (digit at the tone's end) hears of a tone's end before the
// media requester (digit at its start).
TEST(ToneDetection, CallControlHearsFirst)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        put(2, 1, 4, [](uint8_t *p) { tags_of(p, 12, 1, 1); });
        put(2, 1, 7, [](uint8_t *p) { tags_of(p, 12, 0, 1); }); // from kMedia too
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 15, {}), 0);
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 13, {3}), 0);
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 14, {}), 0);
        std::vector<Event> got = drain(2);
        EXPECT_EQ(TD_ChannelState(2), 6);
        ASSERT_EQ(got.size(), 5u);
        EXPECT_EQ(got[0].spec, 4);
        EXPECT_EQ(got[1].spec, 4);
        EXPECT_EQ(got[2].spec, 6); // the media requester's digit
        EXPECT_TRUE(got[2].has(7));
        EXPECT_EQ(got[3].spec, 6); // call control's tone end: digit and length
        EXPECT_TRUE(got[3].has(4));
        EXPECT_TRUE(got[3].has(8));
        EXPECT_EQ(got[4].spec, 6); // the media requester's tone end: length only
        EXPECT_FALSE(got[4].has(4));
        EXPECT_TRUE(got[4].has(8));
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(ToneDetection, ARefusedRequestReportsTheAbort)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        ScriptedDsp::Answer(DSP_START, {1});
        put(2, 1, 4, [](uint8_t *p) { tags_of(p, 12, -1, -1); });
        std::vector<Event> got = drain(2);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].spec, 127);
        EXPECT_EQ(word(got[0].dest), word(kMedia));
        ASSERT_TRUE(got[0].has(126));
        EXPECT_EQ(std::string(got[0].find(126)->value.begin(), got[0].find(126)->value.end()),
                  std::string("TD aborted!", 12));
        EXPECT_EQ(TD_ChannelState(2), 0);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// The software DSP serves no call-control detection (request 26): the abort
// reaches the call-control requester while no media START gave an address.
TEST(ToneDetection, OnTheSoftwareDspCallControlsStartIsAborted)
{
    auto r = vbtest::RunInChild([] {
        GNI_SetInterface(0, nullptr);
        start_board(4, false);
        put(2, 1, 7, [](uint8_t *p) { tags_of(p, 12, -1, -1); }, kCc);
        // The abort comes from channel 2's task, which the fences of one
        // drain need not wait for: drain until it is there.
        std::vector<Event> got;
        ASSERT_TRUE(vbtest::WaitFor([&] {
            const std::vector<Event> more = drain(2);
            got.insert(got.end(), more.begin(), more.end());
            return !got.empty();
        }, 20000));
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].spec, 127);
        EXPECT_EQ(word(got[0].dest), word(kCc));
        EXPECT_TRUE(got[0].has(126));
        EXPECT_EQ(TD_ChannelState(2), 0);
        // The media requester's DTMF start is served.
        put(2, 1, 4, [](uint8_t *p) { tags_of(p, 12, -1, -1); });
        EXPECT_TRUE(drain(2).empty());
        EXPECT_EQ(TD_ChannelState(2), 1);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// ---- the facility ---------------------------------------------------------------------

TEST(SignalDetection, T38MediaIsRefusedWithNoStateChange)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        ScriptedDsp::SetResourceType(512);
        put(2, 1, 4, [](uint8_t *p) { tags_of(p, 12, -1, -1); });
        put(2, 1, 6, [](uint8_t *p) { PB_AddTag(p, 48, 0, 0, 10); });
        std::vector<Event> got = drain(2);
        ASSERT_EQ(got.size(), 2u);
        for (size_t i = 0; i < 2; i++) {
            EXPECT_EQ(got[i].spec, 127);
            EXPECT_EQ(got[i].find(127)->u(), 265u);
            EXPECT_EQ(got[i].find(96)->u(), 1u);
            EXPECT_EQ(got[i].find(97)->u(), i == 0 ? 4u : 6u);
            EXPECT_EQ(word(got[i].dest), word(kMedia));
            EXPECT_EQ(word(got[i].reply), word(sdt(2)));
        }
        EXPECT_TRUE(ScriptedDsp::TakeCodes().empty());
        EXPECT_EQ(TD_ChannelState(2), 0);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(SignalDetection, ModeRoutingAndItsResults)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        struct Case {
            int verb, mode, result;
        } cases[] = {
            {2, SDT_MODE_LOAD_PCPM_TABLE, -1}, {2, SDT_MODE_GET_PCPM_TABLE, -1}, {2, 127, -1}, {2, 99, -1},
            {1, 127, 0}, {1, 99, 0}, {10, 99, 0}, {10, 6, 0}, {2, 6, 0},
        };
        for (const Case &c : cases) {
            uint8_t *p = PH_AllocPacketAnon(0);
            ASSERT_NE(p, nullptr);
            PhAddr d = sdt(3);
            PB_FormHeader(p, 0, &d, &kMedia);
            PB_AddCmd(p, c.verb, c.mode);
            PB_FinishCmd(p, 0);
            EXPECT_EQ(SDT_DispatchPacket(p), c.result) << c.verb << " " << c.mode;
            PH_FreePacket(p);
        }
        // A START of mode 127 does nothing; call progress, once started and
        // waiting for the DSP, refuses a START and a programming REQUEST with
        // 264.
        put(2, 1, 127);
        EXPECT_TRUE(drain(2).empty());
        ScriptedDsp::Take();
        put(2, 1, SDT_MODE_CALL_PROGRESS_DETECT);
        EXPECT_TRUE(drain(2).empty());
        EXPECT_EQ(ScriptedDsp::TakeCodes(), std::vector<int>{4});
        put(2, 1, SDT_MODE_CALL_PROGRESS_DETECT);
        put(2, 10, SDT_MODE_DISS);
        std::vector<Event> got = drain(2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].find(127)->u(), 264u);
        EXPECT_EQ(got[0].find(96)->u(), 1u);
        EXPECT_EQ(got[1].find(96)->u(), 10u);
        EXPECT_EQ(got[1].find(97)->u(), 2u);
        // DSP event codes above 256 and unmapped ones are dropped.
        ASSERT_EQ(makeFakeDspEvent(2, 5, 300, 0), 0);
        ASSERT_EQ(makeFakeDspEvent(2, 5, 200, 0), 0);
        ASSERT_EQ(makeFakeDspEvent(2, 5, 0, 0), 0);
        EXPECT_TRUE(drain(2).empty());
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(SignalDetection, GetReadsBackTheReportRawFlagAndCapabilitiesFollowTheDsp)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        for (uint32_t v : {1u, 0u, 1u}) {
            put(2, SDT_VERB_SET, 0, [=](uint8_t *p) { PB_AddTag(p, 18, 0x20, 0, v); });
            put(2, SDT_VERB_GET, 0, [](uint8_t *p) { PB_AddTag(p, 18, 0x20, 0, 0); });
            std::vector<Event> got = drain(2);
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].spec, 124);
            ASSERT_TRUE(got[0].has(18));
            EXPECT_EQ(got[0].find(18)->u(), v);
        }
        // The capabilities word: 1, or 3 with PCPM support (bit 8).
        for (uint16_t flags : {uint16_t(0), uint16_t(0x0100), uint16_t(0x0080)}) {
            ADM_DSPCapReport()->flags = flags;
            put(3, 10, 127);
            Event e;
            ASSERT_TRUE(vbtest::TakeEvent(&e));
            EXPECT_EQ(e.spec, 126);
            EXPECT_EQ(e.find(118)->u(), flags & 0x100 ? 3u : 1u);
            EXPECT_EQ(SDT_Facility()->pcpmCapable, flags & 0x100 ? 1 : 0);
            EXPECT_EQ(SDT_Facility()->dspFlag, flags & 0x80 ? 1 : 0);
        }
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

char *const *args(std::vector<std::string> &v, std::vector<char *> &out)
{
    out.clear();
    for (std::string &s : v)
        out.push_back(&s[0]);
    return out.data();
}

int trace(std::vector<std::string> v)
{
    std::vector<char *> a;
    args(v, a);
    return SDT_TraceSet(int(a.size()), a.data());
}

TEST(SignalDetection, TraceCommandsAndTheirChannelRanges)
{
    auto r = vbtest::RunInChild([] {
        vbtest::TraceCapture cap;
        start_board(6); // 8 facility records, 8 caller-ID detectors
        EXPECT_EQ(trace({}), -1);
        EXPECT_NE(cap.Text().find("<module ID> is \"cp\" or \"cid\""), std::string::npos);
        struct Case {
            std::vector<std::string> argv;
            int rc;
            const char *text;
        } cases[] = {
            {{"td", "8", "st", "1"}, -1, "Error parsing channel number \"8\"\nTD: Invalid option\n"},
            {{"td", "0", "st", "1"}, -1, "Error parsing channel number \"0\"\nTD: Invalid option\n"},
            {{"td", "x1", "st", "1"}, -1, "Error parsing channel number \"x1\"\nTD: Invalid option\n"},
            {{"td", "7", "st", "1"}, 0, "TD Ch=07 traceLevel=8001\n"},
            {{"td", "all", "ex", "1", "st", "0"}, 0, "TD Ch=1 - 08 traceLevel=8000\n"},
            {{"td", "2", "zz", "1"}, -1, "Invalid option \"zz\"\nTD: Invalid option\n"},
            {{"td", "2", "st"}, -1, "Missing trace value\nTD: Invalid option\n"},
            {{"8", "ev", "1"}, -1, "Error parsing channel number \"8\"\nSDF: Invalid option\n"},
            {{"all", "ev", "1"}, 0, "SDT Ch=01-07 traceLevel=8002\n"},
            {{"3", "rq", "1", "ex", "0"}, 0, "SDT Ch=03 traceLevel=8004\n"},
            {{"cid", "6", "st", "1"}, -1, "Error parsing channel number \"6\"\nCID: Invalid option\n"},
            {{"cid", "all", "cid", "1"}, 0, "CID Ch=00-05 traceLevel=8008\n"},
            {{"cid", "0", "ev", "1"}, 0, "CID Ch=00-00 traceLevel=8002\n"},
        };
        for (const Case &c : cases) {
            cap.Clear();
            EXPECT_EQ(trace(c.argv), c.rc) << c.text;
            EXPECT_EQ(cap.Text(), c.text);
        }
        EXPECT_EQ(SDT_ChannelRecord(3)->traceFlags, 0x8004);
        EXPECT_EQ(SDT_ChannelRecord(2)->traceFlags, 0x8002);
        // With command tracing on, channel 3's commands are traced.
        cap.Clear();
        put(3, 10, 127);
        Event e;
        ASSERT_TRUE(vbtest::TakeEvent(&e));
        EXPECT_NE(cap.Text().find("Ch=03 REQUEST 007F\n"), std::string::npos) << cap.Text();
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// ---- caller ID ---------------------------------------------------------------------------

// A segment event: total, offset and the bytes packed two to a word.
std::vector<uint16_t> segment(int total, int offset, const std::vector<uint8_t> &bytes)
{
    std::vector<uint16_t> w = {uint16_t(total), uint16_t(offset)};
    for (size_t i = 0; i < bytes.size(); i += 2)
        w.push_back(uint16_t(bytes[i] | (i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0)));
    return w;
}

std::vector<uint8_t> pattern(size_t n, int seed)
{
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; i++)
        b[i] = uint8_t(i * 7 + seed);
    return b;
}

void cid_start(int ch, int type = 10)
{
    put(ch, 1, 6, [=](uint8_t *p) { PB_AddTag(p, 48, 0, 0, uint32_t(type)); }, kCc);
}

int error_of(const Event &e) { return e.spec == 11 && e.has(52) ? int(e.find(52)->u()) : -1; }

TEST(CallerId, SegmentsMakeOneMessageAndBadSegmentsErr)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        cid_start(2);
        EXPECT_TRUE(drain(2).empty());
        std::vector<vbtest::DspCall> calls = ScriptedDsp::Take();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].mode, 22);
        HspRequest q;
        memcpy(&q, calls[0].record.data(), sizeof q);
        EXPECT_EQ(q.bytes[0], 10);
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 83, {}), 0);
        std::vector<Event> got = drain(2);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].spec, 9);
        EXPECT_EQ(word(got[0].dest), word(kCc));

        // 3 x 40 bytes: one message of 120 after the third.
        std::vector<uint8_t> msg = pattern(120, 3);
        for (int off : {0, 40, 80}) {
            std::vector<uint8_t> part(msg.begin() + off, msg.begin() + off + 40);
            ASSERT_EQ(vbtest::SendDspEvent(5, 2, 91, segment(120, off, part)), 0);
            got = drain(2);
            ASSERT_EQ(got.size(), off == 80 ? 1u : 0u) << off;
        }
        EXPECT_EQ(got[0].spec, 6);
        EXPECT_EQ(got[0].find(50)->u(), 120u);
        EXPECT_EQ(got[0].find(49)->value, msg);

        // Offset 40 first: error 2, then offset 0 starts a new message.
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 91, segment(80, 40, pattern(40, 1))), 0);
        got = drain(2);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(error_of(got[0]), 2);
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 91, segment(80, 40, pattern(40, 1))), 0);
        EXPECT_TRUE(drain(2).empty()); // dropped in ERROR
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 91, segment(40, 0, pattern(40, 5))), 0);
        got = drain(2);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].find(49)->value, pattern(40, 5));

        // A total of 300: accepted up to 257 bytes, the segment past it errs.
        msg = pattern(300, 9);
        for (int off : {0, 94}) {
            std::vector<uint8_t> part(msg.begin() + off, msg.begin() + off + 94);
            ASSERT_EQ(vbtest::SendDspEvent(5, 2, 91, segment(300, off, part)), 0);
            EXPECT_TRUE(drain(2).empty());
        }
        std::vector<uint8_t> part(msg.begin() + 188, msg.begin() + 282);
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 91, segment(300, 188, part)), 0);
        got = drain(2);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(error_of(got[0]), 2);

        // Length word 0 copies nothing and errs; 200 is cut to the 49 words
        // a message holds (94 bytes of segment).
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 91, segment(40, 0, pattern(40, 2))), 0);
        EXPECT_EQ(drain(2).size(), 1u); // back to READY, a message of 40
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 91, segment(40, 0, pattern(40, 2)), 0), 0);
        got = drain(2);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(error_of(got[0]), 2);
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 91, segment(100, 0, pattern(100, 4)), 200), 0);
        EXPECT_TRUE(drain(2).empty()); // 94 of 100 bytes taken, state READY again
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 91, segment(100, 94, pattern(6, 0))), 0);
        got = drain(2);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].find(50)->u(), 100u);

        // A checksum error in READY: error 1, the partial message kept.
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 91, segment(80, 0, pattern(40, 6))), 0);
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 90, {}), 0);
        got = drain(2);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(error_of(got[0]), 1);
        // FINISH with part of a message: the next finished event carries 3, the one after none.
        put(2, 2, 6, nullptr, kCc);
        EXPECT_TRUE(drain(2).empty());
        EXPECT_EQ(ScriptedDsp::TakeCodes(), std::vector<int>{46});
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 84, {}), 0);
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 84, {}), 0);
        got = drain(2);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].spec, 10);
        EXPECT_EQ(got[0].find(52)->u(), 3u);
        EXPECT_FALSE(got[1].has(52));
        // Data while disabled is ignored; a reset changes nothing.
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 91, segment(40, 0, pattern(40, 2))), 0);
        EXPECT_TRUE(drain(2).empty());
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(CallerId, BadTypeAndRefusedStartLeaveItDisabled)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        cid_start(2, 13);
        std::vector<Event> got = drain(2);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(error_of(got[0]), 4);
        EXPECT_TRUE(ScriptedDsp::TakeCodes().empty());
        // Disabled: data is ignored.
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 91, segment(4, 0, pattern(4, 2))), 0);
        EXPECT_TRUE(drain(2).empty());
        // A refused start stays disabled too; a START without the tag uses
        // the type of the previous START.
        ScriptedDsp::Answer(DSP_START, {7});
        cid_start(2, 12);
        EXPECT_TRUE(drain(2).empty());
        put(2, 1, 6, nullptr, kCc);
        EXPECT_TRUE(drain(2).empty());
        std::vector<vbtest::DspCall> calls = ScriptedDsp::Take();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].record[8], 12);
        ASSERT_EQ(vbtest::SendDspEvent(5, 2, 91, segment(4, 0, pattern(4, 2))), 0);
        EXPECT_EQ(drain(2).size(), 1u); // now READY
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
