// The software DSP resource's translation of Start, Finish, Config and
// MediaCtrl requests: the command bundles a fake device unit receives.
#include <cstring>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hsp_req.h"
#include "nhsp_fake.h"

namespace {

using Words = std::vector<uint16_t>;
using nhspfake::g_units;

// Zeroes the whole request first, so fields a test leaves unset read as 0 and the expected words
// can rely on that. The mode field holds a start mode, a finish code or, for some Config types, a
// direction or sub-command.
HspRequest req(int mode, int urgent = 0)
{
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = mode;
    q.urgent = urgent;
    return q;
}

// The commands the unit received since the last call.
std::vector<Words> issued(HspResource *r, int unit = 0)
{
    // Start, Finish and Config only queue commands; the unit receives them when the poller runs a
    // frame. Ten milliseconds is one frame at the default duration, and these tests expect it to
    // deliver several bundles at once.
    nhspfake::poll_after(r, 10);
    std::vector<Words> v;
    // Swapping with an empty vector also clears the unit's record, so the next call sees only
    // newer commands.
    v.swap(g_units[unit].cmds);
    return v;
}

// Runs every case through one resource, so state left by an earlier case carries over. The CNG
// detection case depends on this: it expects the 800, 40, 30 and 5 set by the call-progress case
// before it, so the order of the cases matters.
TEST(NhspRequest, StartModesQueueTheirBundles)
{
    nhspfake::expect_child_ok(vbtest::RunInChild([] {
        nhspfake::base();
        HspResource *r = nhspfake::make();
        ASSERT_NE(r, nullptr);
        struct Case {
            const char *name;
            HspRequest q;
            int rc;
            // One entry per command bundle. A bundle is a run of commands, each made of two
            // identifying words, a count and that many values: {3, 0, 1, 0, 0, 1, 2, 3, 6} holds
            // 3,0 with the value 0, then 0,1 with the values 3 and 6.
            std::vector<Words> want;
        };
        std::vector<Case> cases;
        HspRequest q = req(1);
        q.play = HspPlayValues{6, -1, 2, 1, 1, 2, 5, 0};
        cases.push_back({"play A-law", q, 0,
                         {{0, 8, 1, 0xFFFF, 0, 6, 1, 2, 0, 12, 1, 2, 0, 14, 1, 1, 0, 11, 1, 1},
                          {3, 0, 1, 0, 0, 1, 2, 3, 6, 0, 24, 1, 5}}});
        // An unsupported coding is refused with 25 before anything is queued, hence the empty
        // list.
        q.play.coding = 8;
        cases.push_back({"play coding 8", q, 25, {}});
        q = req(3);
        // The second and third values change places in the command (1000, 1400, 500, 2100), and
        // the 100 ms duration becomes 20 units of 5 ms.
        q.tone = HspToneValues{1000, 500, 1400, 2100, 100, 1};
        cases.push_back({"tone", q, 0, {{3, 0, 1, 6, 6, 2, 6, 1000, 1400, 500, 2100, 20, 1}}});
        // Segments longer than 65535 ms keep their length in 5 ms units.
        q.tone = HspToneValues{1013, 1013, 350, 440, 163835, 0};
        // 163835 / 5 = 32767, the largest value a signed 16-bit word holds. Cutting the
        // milliseconds to 16 bits before dividing would give 32763 / 5 = 6552 instead.
        cases.push_back({"tone of 163835 ms", q, 0, {{3, 0, 1, 6, 6, 2, 6, 1013, 350, 1013, 440, 32767, 0}}});
        q.tone.durationMs = 100000;
        cases.push_back({"tone of 100000 ms", q, 0, {{3, 0, 1, 6, 6, 2, 6, 1013, 350, 1013, 440, 20000, 0}}});
        q = req(7);
        q.disconnectSilence = 9;
        cases.push_back({"disconnect", q, 0, {{0, 13, 1, 1, 2, 10, 1, 9}}});
        cases.push_back({"RTP events", req(31), 0, {{3, 7, 1, 2}}});
        q = req(6);
        // The six-value arrays are each packed into one word, and the second array's word goes
        // first: {30, 30, 0, 0, 10, 5} gives 0x0000, then {90, 45, 3, 5, 120, 60} gives 0xFDDC.
        q.dtmf = HspDtmfValues{4, {90, 45, 3, 5, 120, 60}, {30, 30, 0, 0, 10, 5}, 2};
        cases.push_back({"DTMF", q, 0, {{3, 3, 1, 4, 3, 7, 4, 1, 0x0000, 0xFDDC, 2}}});
        q = req(4);
        // Times go out in units of 10 ms, so 8000, 400, 300 and 50 become 800, 40, 30 and 5 in the
        // first bundle, and 500 and 3000 become 50 and 300 in the second.
        q.cp = HspCpValues{1, 0, 1, 0, 1, 500, 3000, 8000, 1, 400, 300, 50};
        cases.push_back({"call progress, CNG suppressed", q, 0,
                         {{3, 0, 1, 2, 2, 7, 1, 800, 2, 12, 1, 40, 2, 13, 1, 30, 2, 14, 1, 5, 2, 4, 3, 11, 2, 0},
                          {2, 0, 1, 1, 2, 1, 1, 0, 2, 2, 2, 1, 50, 2, 11, 1, 300}}});
        q = req(29);
        q.options = HspOptionValues{1, 0};
        cases.push_back({"CNG detection", q, 0,
                         {{2, 5, 5, 13, 1100, 0, 10, 15},
                          // The limits are the last call-progress start's.
                          {3, 0, 1, 2, 2, 7, 1, 800, 2, 12, 1, 40, 2, 13, 1, 30, 2, 14, 1, 5, 2, 4, 3, 11, 1, 0}}});
        q = req(18);
        // Each 32-bit value is split high half first, so 0x10002 becomes 1, 2. The second and
        // third values of the first array change places, giving 1, 2, 5, 6, 3, 4, while the second
        // array keeps its order.
        q.v34 = HspV34StartValues{7, {0x10002, 0x30004, 0x50006}, {0x70008, 0x9000A, 0xB000C}, {13, 14}};
        cases.push_back({"V.34 start", q, 0,
                         {{1, 17, 16, 1, 7, 1, 2, 5, 6, 3, 4, 7, 8, 9, 10, 11, 12, 13, 14}}});
        q = req(15);
        q.words[0] = 120;
        cases.push_back({"fill bits", q, 0, {{1, 9, 3, 1, 16, 900, 1, 8, 1, 120}}});
        // Modes without a translation return 1 and queue nothing.
        for (int mode : {9, 20, 22, 23, 30, 0})
            cases.push_back({"unserved", req(mode), 1, {}});
        for (Case &c : cases) {
            EXPECT_EQ(nHSPr_start(r, &c.q), c.rc) << c.name;
            EXPECT_EQ(issued(r), c.want) << c.name;
        }
    }));
}

TEST(NhspRequest, RecordStartScalesTimesAndPicksTheBeepCommand)
{
    nhspfake::expect_child_ok(vbtest::RunInChild([] {
        nhspfake::base();
        HspResource *r = nhspfake::make();
        ASSERT_NE(r, nullptr);
        // The silence timeout is divided by 10 with the fraction dropped (1234 gives 123), but a
        // nonzero time never falls to 0: 5 and 9 both give 1. Results are capped at 0x7FFF, so
        // 1000000 does not wrap.
        struct Case {
            uint32_t silenceMs;
            uint16_t units;
        } cases[] = {{0, 0}, {5, 1}, {9, 1}, {10, 1}, {1234, 123}, {327670, 32767}, {327671, 0x7FFF}, {1000000, 0x7FFF}};
        for (const Case &c : cases) {
            HspRequest q = req(2);
            q.record.coding = 6;
            q.record.silenceTimeoutMs = c.silenceMs;
            ASSERT_EQ(nHSPr_start(r, &q), 0);
            auto v = issued(r);
            ASSERT_EQ(v.size(), 3u);
            EXPECT_EQ(v[0][7], c.units) << c.silenceMs;
        }
        HspRequest q = req(2);
        q.record.coding = 0;
        // Unlike the silence timeout, these times are sent in units of 5 ms: 100 becomes 20, 2000
        // becomes 400 and the 250 ms beep becomes 50.
        q.record.initialPlayMs = 100;
        q.record.soundStopMs = 2000;
        q.record.startFlag = 1;
        q.record.beepFlag = 1;
        q.record.beepMs = 250;
        q.record.beepHz = 1000;
        ASSERT_EQ(nHSPr_start(r, &q), 0);
        auto v = issued(r);
        ASSERT_EQ(v.size(), 3u);
        EXPECT_EQ(v[2], (Words{3, 0, 1, 0, 0, 16, 1, 20, 0, 17, 1, 400, 0, 27, 1, 0, 0, 2, 5, 16, 1400, 1000, 50, 0}));
        q.record.beepFlag = 0;
        q.record.startFlag = 0;
        ASSERT_EQ(nHSPr_start(r, &q), 0);
        v = issued(r);
        ASSERT_EQ(v.size(), 3u);
        // Without the beep the bundle ends in command 0,0 with two zeros instead of 0,2 with the
        // beep's frequency and length. The earlier commands stay the same.
        EXPECT_EQ(v[2], (Words{3, 0, 1, 0, 0, 16, 1, 20, 0, 17, 1, 400, 0, 27, 1, 0, 0, 0, 2, 0, 0}));
        q.record.coding = 1;
        EXPECT_EQ(nHSPr_start(r, &q), 25);
        EXPECT_TRUE(issued(r).empty());
    }));
}

TEST(NhspRequest, FinishPlayUrgentAtOnceQueuedAfterItsBuffers)
{
    nhspfake::expect_child_ok(vbtest::RunInChild([] {
        nhspfake::base();
        HspResource *r = nhspfake::make();
        ASSERT_NE(r, nullptr);
        OSS_QueueId q = nhspfake::queue();
        for (int urgent = 0; urgent <= 1; urgent++) {
            // Drops what the previous pass logged, including its closing play start, so the log
            // comparison covers one pass only.
            g_units[0].log.clear();
            for (int id = 1; id <= 2; id++) {
                GniDataBuffer b = nhspfake::buffer(id, q);
                ASSERT_EQ(nHSPr_send(r, 0, &b), 0);
            }
            HspRequest f = req(33, urgent);
            ASSERT_EQ(nHSPr_finish(r, &f), 0);
            for (int i = 0; i < 3; i++)
                nhspfake::poll_after(r, 10);
            // The log names a command by its second word, so the stop {0, 1, 1, x} shows as "cmd
            // 1". An urgent stop overtakes both buffers already queued; a normal one keeps its
            // place behind them.
            std::vector<std::string> want = urgent ? std::vector<std::string>{"cmd 1", "tx 1", "tx 2"}
                                                   : std::vector<std::string>{"tx 1", "tx 2", "cmd 1"};
            EXPECT_EQ(g_units[0].log, want) << urgent;
            ASSERT_FALSE(g_units[0].cmds.empty());
            // The value tells the two stops apart: 5 for the urgent one, 6 for the one that
            // waited.
            EXPECT_EQ(g_units[0].cmds.back(), (Words{0, 1, 1, uint16_t(urgent ? 5 : 6)}));
            // After the stop the empty queue reads as end of data.
            EXPECT_EQ(g_units[0].lastTxSize, -1);
            nhspfake::drain(q);
            // Starting a play must clear the stopping state left by the finish, or the empty queue
            // would go on reading as end of data.
            HspRequest play = req(1);
            ASSERT_EQ(nHSPr_start(r, &play), 0);
            nhspfake::poll_after(r, 10);
            EXPECT_EQ(g_units[0].lastTxSize, 0); // a new play: an underrun again
        }
        // Finish 34 has to match the command the record was started with: 0,2 when there was a
        // beep, 0,0 when there was none. The last three codes are refused with 1 and queue
        // nothing.
        struct Case {
            int mode;
            uint8_t beep;
            int rc;
            std::vector<Words> want;
        } cases[] = {
            {34, 1, 0, {{0, 2, 1, 2}}},
            {34, 0, 0, {{0, 0, 1, 2}}},
            {35, 0, 0, {{2, 4, 1, 13, 2, 0, 1, 0, 2, 1, 1, 0, 2, 2, 2, 0, 0}}},
            {36, 0, 0, {{3, 7, 1, 0}}},
            {37, 0, 0, {{0, 13, 1, 0}}},
            {38, 0, 0, {{3, 0, 1, 6, 6, 4, 0}}},
            {42, 0, 0, {{1, 9, 1, 0, 1, 0, 1, 0}}},
            {44, 0, 0, {{1, 17, 1, 20}}},
            {40, 0, 1, {}},
            {45, 0, 1, {}},
            {51, 0, 1, {}},
        };
        // The first half read the unit's commands without removing them, so they are cleared
        // before the exact comparisons below.
        g_units[0].cmds.clear();
        for (const Case &c : cases) {
            HspRequest f = req(c.mode);
            f.beepFlag = c.beep;
            EXPECT_EQ(nHSPr_finish(r, &f), c.rc) << c.mode;
            EXPECT_EQ(issued(r), c.want) << c.mode;
        }
    }));
}

// The value in words[4] is kept per process, not per channel. Mode 12 stores and sends it; mode 11
// ignores its own and sends the stored one, which is 0 until a mode 12 has run.
TEST(NhspRequest, FaxReceiveModeElevenKeepsTheValueOfTheLastModeTwelve)
{
    nhspfake::expect_child_ok(vbtest::RunInChild([] {
        nhspfake::base();
        HspResource *a = nhspfake::make(0);
        HspResource *b = nhspfake::make(1);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        HspRequest q = req(11);
        for (int i = 0; i < 6; i++)
            q.words[i] = uint16_t(10 + i);
        ASSERT_EQ(nHSPr_start(a, &q), 0);
        EXPECT_EQ(issued(a, 0), (std::vector<Words>{{1, 7, 2, 10, 11, 1, 1, 4, 12, 13, 0, 15}}));
        q.mode = 12;
        q.words[4] = 99;
        ASSERT_EQ(nHSPr_start(a, &q), 0);
        EXPECT_EQ(issued(a, 0), (std::vector<Words>{{1, 7, 2, 10, 11, 1, 1, 4, 12, 13, 99, 15}}));
        q.mode = 11;
        q.words[4] = 55;
        ASSERT_EQ(nHSPr_start(b, &q), 0);
        // The other resource sends 99, stored through the first one, and not the 55 in its own
        // request.
        EXPECT_EQ(issued(b, 1), (std::vector<Words>{{1, 7, 2, 10, 11, 1, 1, 4, 12, 13, 99, 15}}));
    }));
}

TEST(NhspRequest, ConfigGainsLevelsAndTemplates)
{
    nhspfake::expect_child_ok(vbtest::RunInChild([] {
        nhspfake::base();
        HspResource *r = nhspfake::make();
        ASSERT_NE(r, nullptr);
        struct Gain {
            int type, direction, gain;
            std::vector<Words> want;
        } gains[] = {
            {0, 1, 7, {{0, 22, 1, 1}, {0, 11, 1, 1}, {0, 8, 1, 4}}},
            {0, 1, -5, {{0, 22, 1, 1}, {0, 11, 1, 1}, {0, 8, 1, 0xFFFE}}},
            {2, 0, 3, {{0, 8, 1, 4}}},
        };
        for (const Gain &g : gains) {
            // Config type 0 reads the mode as a direction: 1 gives the play commands and 0 the
            // record commands checked further down. Type 2 sends the gain command alone, even with
            // the other play options set.
            HspRequest q = req(g.direction);
            q.play.gain = int8_t(g.gain);
            q.play.drc = 1;
            q.play.echoCanceller = 1;
            EXPECT_EQ(nHSPr_config(r, g.type, &q), 0);
            EXPECT_EQ(issued(r), g.want) << g.gain;
        }
        HspRequest q = req(0);
        q.record.agc = 1;
        // Config passes this time on unscaled, 70 as 70, whereas a record start divides it by 5.
        q.record.soundStopMs = 70;
        EXPECT_EQ(nHSPr_config(r, 0, &q), 0);
        EXPECT_EQ(issued(r), (std::vector<Words>{{0, 10, 1, 1}, {0, 4, 1, 0, 0, 16, 1, 0, 0, 17, 1, 70}}));

        // Levels fall in steps of 3 dB: -1 and -3 share 1415, and -4 starts the next step.
        // Anything above 0 dB counts as 0, and below -42 dB the result is 0.
        struct Level {
            int db;
            uint16_t linear;
        } levels[] = {{3, 1965}, {0, 1965}, {-1, 1415}, {-3, 1415}, {-4, 1019}, {-42, 16}, {-43, 0}, {-50, 0}};
        for (const Level &l : levels)
            EXPECT_EQ(dBm2DspLinear(l.db), l.linear) << l.db;

        struct Prog {
            int sub;
            std::vector<Words> want;
        } progs[] = {
            {81, {{2, 5, 5, 3, 440, 480, 50, 1019}}},
            {82, {{2, 6, 5, 3, 50, 40, 30, 20}}},
            {83, {{0, 18, 5, 2, 1, 440, 100, 1019}}},
            {84, {{0, 19, 6, 2, 2, 440, 1019, 100, 80}}},
            {85, {}},
        };
        for (const Prog &p : progs) {
            HspRequest c = req(p.sub);
            // The level is in tenths of a dB: -45 becomes -4, which converts to 1019. The unit of
            // time depends on the sub-command: 500 goes out as 50 (tens of ms) for 81 and 82, but
            // as 100 (fives) for 83 and 84.
            c.program = HspCpProgram{3, 440, 480, 500, -45, {500, 400, 300, 200}};
            // An empty expected list also marks a sub-command that must be refused with 1.
            EXPECT_EQ(nHSPr_config(r, 7, &c), p.want.empty() ? 1 : 0) << p.sub;
            EXPECT_EQ(issued(r), p.want) << p.sub;
        }
        // Config 6 only rewrites the DTMF template; nothing is queued.
        HspRequest d = req(0);
        d.dtmf = HspDtmfValues{1, {45, 44, 9, 10, 55, 30}, {45, 44, 9, 10, 55, 30}, 1};
        EXPECT_EQ(nHSPr_config(r, 6, &d), 0);
        EXPECT_TRUE(issued(r).empty());
        // The step byte 0xFF goes out as 0xFFFF, which is -1 in 16 bits, and 0 goes out as 1. Both
        // commands are queued before the single poll and arrive in order.
        uint8_t step = 0xFF;
        EXPECT_EQ(nHSPr_mediaCtrl(r, 1, &step), 0);
        step = 0;
        EXPECT_EQ(nHSPr_mediaCtrl(r, 1, &step), 0);
        EXPECT_EQ(issued(r), (std::vector<Words>{{0, 9, 1, 0xFFFF}, {0, 9, 1, 1}}));
        HspRequest dbg = req(0);
        dbg.words[0] = 3;
        EXPECT_EQ(nHSPr_config(r, 24, &dbg), 0);
        EXPECT_EQ(issued(r), (std::vector<Words>{{3, 11, 1, 3}}));
    }));
}

TEST(NhspRequest, DtmfControlWordsPackSixValues)
{
    // A result of 0x0000 stands for the lowest settings, not for missing ones. Oversized inputs
    // add nothing either: the row starting with 200 and 99 packs to the same 0xFDDC as the one
    // starting with 90 and 45.
    struct Case {
        uint8_t v[6];
        uint16_t word;
    } cases[] = {
        {{30, 30, 0, 0, 10, 5}, 0x0000},
        {{10, 10, 0, 0, 0, 0}, 0x0000}, // clamped up, indexes at least 1
        {{90, 45, 3, 5, 120, 60}, 0xFDDC},
        {{200, 99, 11, 13, 110, 55}, 0xFDDC},
        {{45, 44, 9, 10, 55, 30}, 0x8CA1},
        {{60, 45, 1, 2, 30, 10}, 0x44AA},
    };
    for (const Case &c : cases)
        EXPECT_EQ(setSdtPars(c.v), c.word) << int(c.v[0]);
}

// Mode 16 keeps one pending line count rather than queuing a command per request. Requests made
// before the next poll are added together, so 3 and 4 reach the unit as a single 7.
TEST(NhspRequest, LineCountsAddUpAndARefusedUpdateIsRetried)
{
    nhspfake::expect_child_ok(vbtest::RunInChild([] {
        nhspfake::base();
        HspResource *r = nhspfake::make();
        ASSERT_NE(r, nullptr);
        HspRequest q = req(16);
        q.words[0] = 3;
        ASSERT_EQ(nHSPr_start(r, &q), 0);
        q.words[0] = 4;
        ASSERT_EQ(nHSPr_start(r, &q), 0);
        EXPECT_EQ(issued(r), (std::vector<Words>{{1, 8, 1, 7}}));
        // Refused in the inbound frame, retried in the outbound one.
        q.words[0] = 5;
        ASSERT_EQ(nHSPr_start(r, &q), 0);
        // Set after the start, because the start only records the count; the first attempt to
        // issue it comes in the poll.
        g_units[0].issueFails = 1;
        EXPECT_EQ(issued(r), (std::vector<Words>{{1, 8, 1, 5}}));
        // Refused in both frames of a run: still pending on the next.
        q.words[0] = 2;
        ASSERT_EQ(nHSPr_start(r, &q), 0);
        g_units[0].issueFails = 2;
        EXPECT_TRUE(issued(r).empty());
        q.words[0] = 1;
        ASSERT_EQ(nHSPr_start(r, &q), 0); // joins the pending update
        // The refused 2 and the new 1 arrive as one 3, and the poll after it sends nothing, so a
        // delivered count is not sent again.
        EXPECT_EQ(issued(r), (std::vector<Words>{{1, 8, 1, 3}}));
        EXPECT_TRUE(issued(r).empty());
        HspResourceStats s;
        nHSPr_stats(r, &s);
        // All 30 function nodes are free again, so neither joined nor refused updates keep one.
        EXPECT_EQ(s.freeFunc, 30u);
    }));
}

TEST(NhspRequest, MultiNodeRequestsTakeAllNodesOrNone)
{
    nhspfake::expect_child_ok(vbtest::RunInChild([] {
        nhspfake::base();
        HspResource *r = nhspfake::make();
        ASSERT_NE(r, nullptr);
        HspCmdRecord c = {1, 3, {3, 7, 0}};
        // Takes 29 of the 30 command nodes. The single one left is too few for the play,
        // call-progress and gain requests below, which need two or more.
        for (int i = 0; i < 29; i++)
            ASSERT_EQ(nHSPr_pPutCmdOnObQ(r, &c, 0), 0);
        HspRequest play = req(1);
        EXPECT_EQ(nHSPr_start(r, &play), 0xEEEE);
        HspRequest cp = req(4);
        EXPECT_EQ(nHSPr_start(r, &cp), 1);
        HspRequest out = req(1);
        EXPECT_EQ(nHSPr_config(r, 0, &out), 0xEEEE);
        HspResourceStats s;
        nHSPr_stats(r, &s);
        // The three refused requests gave back whatever they took. The failure code differs by
        // request: 0xEEEE for play and gain, 1 for call progress.
        EXPECT_EQ(s.freeCmd, 1u);
        HspRequest tone = req(3);
        // A tone is a single bundle, so it fits in the last node, and the stop after it finds
        // none.
        EXPECT_EQ(nHSPr_start(r, &tone), 0);
        HspRequest stop = req(33);
        EXPECT_EQ(nHSPr_finish(r, &stop), 1);
        // 29 fillers and the tone: nothing of a refused request reached the queue.
        EXPECT_EQ(issued(r).size(), 30u);
    }));
}

// Call progress with its own limits (Start 4) and with its own tones
// (Start 8) share one template. Translated at once by two facility tasks for
// two channels, every command a channel receives carries its own request's
// values.
TEST(NhspRequest, TwoTasksSharingATemplateEachQueueTheirOwnValues)
{
    nhspfake::expect_child_ok(vbtest::RunInChild([] {
        nhspfake::base();
        HspResource *a = nhspfake::make(0);
        HspResource *b = nhspfake::make(1);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        HspRequest limits = req(4);
        limits.cp = HspCpValues{1, 0, 1, 0, 1, 500, 3000, 8000, 1, 400, 300, 50};
        HspRequest tones = req(8);
        tones.options = HspOptionValues{3, 4};
        // What each translates to alone (Start 8 takes the limits Start 4
        // left in the template, which are always the same here).
        ASSERT_EQ(nHSPr_start(a, &limits), 0);
        // The reference runs are made one after the other, and this one must come first, since the
        // limits it leaves in the template become part of what the second request sends.
        const std::vector<Words> wantA = issued(a, 0);
        ASSERT_EQ(nHSPr_start(b, &tones), 0);
        const std::vector<Words> wantB = issued(b, 1);
        ASSERT_EQ(wantA.size(), 2u);
        ASSERT_EQ(wantB.size(), 3u);
        constexpr int kPerRound = 9; // 18 and 27 of the 30 command nodes
        int wrongA = 0, wrongB = 0;
        for (int round = 0; round < 150; round++) {
            std::thread ta([&] {
                for (int i = 0; i < kPerRound; i++)
                    EXPECT_EQ(nHSPr_start(a, &limits), 0);
            });
            std::thread tb([&] {
                for (int i = 0; i < kPerRound; i++)
                    EXPECT_EQ(nHSPr_start(b, &tones), 0);
            });
            // Both tasks finish before either channel is polled, so no nodes come back during a
            // round and the counts below are exact: 9 × 2 = 18 and 9 × 3 = 27 bundles.
            ta.join();
            tb.join();
            std::vector<Words> gotA = issued(a, 0), gotB = issued(b, 1);
            ASSERT_EQ(gotA.size(), kPerRound * wantA.size());
            ASSERT_EQ(gotB.size(), kPerRound * wantB.size());
            // One task feeds each channel, so its bundles repeat in a fixed order and the index
            // modulo the request's bundle count picks the one to compare with. A value from the
            // other task's request would show up as a mismatch.
            for (size_t i = 0; i < gotA.size(); i++)
                wrongA += gotA[i] != wantA[i % wantA.size()];
            for (size_t i = 0; i < gotB.size(); i++)
                wrongB += gotB[i] != wantB[i % wantB.size()];
        }
        EXPECT_EQ(wrongA, 0);
        EXPECT_EQ(wrongB, 0);
    }, 60000));
}

} // namespace
