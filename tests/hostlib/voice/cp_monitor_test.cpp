// Call-progress monitoring on a line attached to the scripted voice board:
// the board's reports become entries of the line's call-progress queue and
// come out of TovkDataCP one report at a time; enable, disable, DISS and
// program send what the board's signal detection reads.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_device.h"
#include "scripted_voice_board.h"
#include "scripted_voice_line.h"
#include "tovk_debug.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_tel.h"
#include "neighbours.h"
#include "tovk_voice_vocab.h"
#include "voice_line.h"

#include "alloc_count.h"

// Every allocation of the program, counted: the C allocator as the
// program's own objects call it and every C++ allocation.
namespace {
// Read by NoAllocationPerReportOrDigit before and after its loop; only the difference between the
// two readings matters, so whatever was allocated earlier does no harm.
std::atomic<uint64_t> g_news{0};
}
// Relaxed order is enough, since only the count itself is read and no other data is published
// through it.
void pyrn_test::CountAllocation(size_t) { g_news.fetch_add(1, std::memory_order_relaxed); }

namespace {

using pyrn::testing::res_is;
using pyrn::testing::addr;
using pyrn::testing::BoardCommand;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedDevice;
using VB = pyrn::testing::ScriptedVoiceBoard;

const m_tovk_addr kBoard = addr(0, 3, 2, 0);
// A capability number: bring_up announces it to the line, and the last test finds it in byte 86 /
// 8 = 10 of the line's capability array.
constexpr int kCapCallProgress = 86;

struct Traced {
    int mask;
    std::string text;
};
// The trace sink is a plain function without a context argument, so it reaches the running test's
// vector through this pointer. It is null outside a test, and sink does not check it, so it must
// be set whenever the sink is installed.
std::vector<Traced> *g_traced = nullptr;
void sink(LINE_STRUCT *, int mask, const char *text) { g_traced->push_back({mask, text}); }

// One TovkDataCP output.
struct Entry {
    // The kind of report: 0 raw low, 1 raw high, 2 a result code, 3 the answer tone, 4
    // frequencies, 5 cadence.
    int type;
    // The result code for kind 2, a length in steps of 5 ms for kinds 0 and 1, and 0 for the
    // others. drain leaves it 0 for kinds 4 and 5, whose payload is in the vectors.
    int data;
    std::vector<uint16_t> cadence;           // kind 5
    std::vector<std::pair<int, int>> freqs;  // kind 4
    bool operator==(const Entry &o) const
    {
        return type == o.type && data == o.data && cadence == o.cadence && freqs == o.freqs;
    }
};
// Lets gtest print a mismatch in readable form; it has to live in Entry's namespace to be found by
// argument-dependent lookup.
std::ostream &operator<<(std::ostream &os, const Entry &e)
{
    os << "{type " << e.type << ", data " << e.data;
    for (uint16_t c : e.cadence)
        os << ", c" << c;
    for (auto [f, l] : e.freqs)
        os << ", (" << f << ", " << l << ")";
    return os << "}";
}
Entry result(int code) { return {2, code, {}, {}}; }

// Brings up a line with the call-progress capability and catches its traces. A test usually sets
// cp_det_mode directly, feeds reports through the board and reads the result with drain, or calls
// an enable or disable function and looks at the commands the board received.
class CallProgress : public pyrn::testing::ScriptedVoiceLine {
protected:
    std::vector<Traced> traced;

    void SetUp() override
    {
        bring_up({kCapCallProgress});
        line->Cur_mode = 255;
        // Not an ISA board, so DISS commands do go out; DissOnlyAndTheIsaBoard switches this.
        board->set_module(false, 0);
        // Must come before the sink is installed, because a trace arriving in between would go
        // through a null pointer.
        g_traced = &traced;
        tovk_trace_set_sink(sink);
    }
    void TearDown() override
    {
        // The reverse of SetUp: the sink goes first, so that traces from the base class's teardown
        // cannot reach the cleared pointer or the dying vector.
        tovk_trace_set_sink(nullptr);
        g_traced = nullptr;
        ScriptedVoiceLine::TearDown();
    }
    // Tests rely on the zeros: a field they do not set, such as diss_only or report_cadence,
    // counts as off.
    static args_telephone fresh()
    {
        args_telephone a;
        std::memset(&a, 0, sizeof(a));
        return a;
    }
    // Every entry TovkDataCP hands out, until it answers 1.
    std::vector<Entry> drain()
    {
        std::vector<Entry> out;
        // The bound keeps a reader that never answers 1 from hanging the test; the surplus entries
        // then show up in the comparison.
        for (int i = 0; i < 80; ++i) {
            // A new record for each call, so that values left from the previous report cannot pass
            // for those of this one.
            args_telephone a = fresh();
            const int r = TovkIntDataCP(line, &a);
            if (r != 0) {
                // Anything but 0 ends the loop, but only 1 means an empty queue; a -1 fails the
                // test here.
                EXPECT_EQ(r, 1);
                break;
            }
            Entry e{a.type, 0, {}, {}};
            // The kind decides which part of the record is read: four cadence values, the
            // frequency and level pairs, or the single data value.
            if (a.type == TOVK_CP_KIND_CADENCE)
                e.cadence.assign(a.cadence_pattern, a.cadence_pattern + 4);
            else if (a.type == TOVK_CP_KIND_FREQ)
                for (const tovk_cp_freq &f : a.freq_data)
                    e.freqs.emplace_back(int(f.frequency), int(f.level));  // copies: the record is packed
            else
                e.data = a.data;
            out.push_back(e);
        }
        return out;
    }
    // Counts the traces that contain the text and share at least one bit with the mask; -1
    // therefore accepts a trace of any nonzero mask.
    int traces_with(const std::string &what, int mask) const
    {
        int n = 0;
        for (const Traced &t : traced)
            n += (t.mask & mask) != 0 && t.text.find(what) != std::string::npos;
        return n;
    }
    // The SIG_DET commands sent as (verb, specifier), in order.
    std::vector<std::pair<uint32_t, uint32_t>> sig_det_commands()
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        // take also empties the board's record, including commands of other facilities, so a
        // second call sees only what was sent since the first.
        for (const BoardCommand &c : board->take())
            if (c.facility == TOVK_FAC_SIG_DET)
                out.emplace_back(c.verb, c.specifier);
        return out;
    }
};

// Each report, alone in a SIGNAL_DETECTION event, while the detector runs.
TEST_F(CallProgress, ReportsBecomeEntries)
{
    struct Case {
        const char *what;
        std::vector<Bytes> tags;
        std::vector<Entry> want;
        const char *trace;  // a trace line the report gives, or null
        int final_cp;       // -1: not changed
    };
    // Raw lengths are divided by 5 ms, rounded up and capped at 255: 1003 ms gives 200.6 and so
    // 201, 1 ms gives 1, 1275 ms gives exactly 255, and 2000 ms would be 400 but stays at 255.
    // Code 54 is turned into 32, while 56 becomes a kind 3 entry without a code and a final value
    // of 39. An unnamed code passes through unchanged and is traced in hex, 99 as 63.
    const std::vector<Case> cases = {
        {"dial tone reported as 54", {VB::cp_value(54)}, {result(32)}, "call progress: DIALTON (dial tone)", 32},
        {"answer tone reported as 56", {VB::cp_value(56)}, {{3, 0, {}, {}}}, nullptr, 39},
        {"busy", {VB::cp_value(34)}, {result(34)}, "call progress: BUSY1 (normal busy)", 34},
        {"a code of no name", {VB::cp_value(99)}, {result(99)}, "call progress: UNKNOWN (63)", 99},
        {"cadence", {VB::cp_cadence({200, 400, 1000, 3000})}, {{5, 0, {200, 400, 1000, 3000}, {}}}, nullptr, -1},
        {"cadence of six bytes", {VB::cp_cadence({200, 400, 1000})}, {}, "Bad array size 6, expecting 8", -1},
        {"one tone description",
         {VB::cp_tone_list({{440, -150}})},
         {{4, 0, {}, {{440, -150}, {0, 0}, {0, 0}}}},
         "Insufficient tone descriptions",
         -1},
        {"four tone descriptions",
         {VB::cp_tone_list({{350, -130}, {440, -140}, {480, -150}, {620, -160}})},
         {{4, 0, {}, {{350, -130}, {440, -140}, {480, -150}}}},
         "Too many tone descriptions",
         -1},
        {"raw high 1003 ms", {VB::cp_raw(true, 1003)}, {{1, 201, {}, {}}}, nullptr, -1},
        {"raw high 2000 ms saturates", {VB::cp_raw(true, 2000)}, {{1, 255, {}, {}}}, nullptr, -1},
        {"raw low 1275 ms", {VB::cp_raw(false, 1275)}, {{0, 255, {}, {}}}, nullptr, -1},
        {"raw low 1 ms", {VB::cp_raw(false, 1)}, {{0, 1, {}, {}}}, nullptr, -1},
        {"several reports in one event",
         {VB::cp_raw(false, 20), VB::cp_value(33), VB::cp_cadence({1, 2, 3, 4})},
         {{0, 4, {}, {}}, result(33), {5, 0, {1, 2, 3, 4}, {}}},
         nullptr,
         33},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case expects its trace exactly once, so lines from earlier cases must not be
        // counted.
        traced.clear();
        line->cp_det_mode = 0x05;
        // 7 is no case's expected outcome, so finding it afterwards shows that the report left the
        // field alone.
        line->Final_call_progress = 7;
        board->report(c.tags);
        // Draining also leaves the queue empty for the next case.
        EXPECT_EQ(drain(), c.want);
        if (c.trace != nullptr) {
            EXPECT_EQ(traces_with(c.trace, -1), 1);
        }
        EXPECT_EQ(line->Final_call_progress, uint32_t(c.final_cp < 0 ? 7 : c.final_cp));
    }
}

// A missing frequency or level of a description keeps the one before;
// descriptions missing at the end are zero.
TEST_F(CallProgress, ToneDescriptionWithoutALevelKeepsThePreviousOne)
{
    line->cp_det_mode = 0x01;
    // Joins the given tags into the value of one tone description, which allows a description that
    // lacks its level.
    auto desc = [](const std::vector<Bytes> &tags) {
        Bytes v;
        for (const Bytes &t : tags)
            v.insert(v.end(), t.begin(), t.end());
        return ScriptedDevice::tag(SIGDET_TAG_CP_TONE_DESC, SIGDET_TYPE_CP_TONE_DESC, v);
    };
    // Values are little-endian: 5E 01 is 0x015E = 350, and 7E FF is 0xFF7E, which as a signed
    // 16-bit value is -130.
    Bytes inner = desc({ScriptedDevice::tag(SIGDET_TAG_CP_FREQ, SIGDET_TYPE_CP_FREQ, {0x5E, 0x01}),
                        ScriptedDevice::tag(SIGDET_TAG_CP_LEVEL, SIGDET_TYPE_CP_LEVEL, {0x7E, 0xFF})});
    // E0 01 is 0x01E0 = 480. There is no level tag, so the -130 of the first description has to
    // carry over.
    const Bytes second = desc({ScriptedDevice::tag(SIGDET_TAG_CP_FREQ, SIGDET_TYPE_CP_FREQ, {0xE0, 0x01})});
    inner.insert(inner.end(), second.begin(), second.end());
    board->report({ScriptedDevice::tag(SIGDET_TAG_CP_TONE_LIST, SIGDET_TYPE_CP_TONE_LIST, inner)});
    // 350 Hz at -130 cBm, then 480 Hz at the same level; the third is none.
    const std::vector<Entry> want = {{4, 0, {}, {{350, -130}, {480, -130}, {0, 0}}}};
    EXPECT_EQ(drain(), want);
}

// A report that does not fit the queue is dropped whole, with a trace; a
// smaller one after it still fits. The reader never sees part of a report.
TEST_F(CallProgress, ReportThatDoesNotFitIsDroppedWhole)
{
    line->cp_det_mode = 0x01;
    const Bytes list = VB::cp_tone_list({{350, -130}, {440, -140}, {480, -150}});
    // Five of these lists fit and the sixth does not, yet the space left still takes the short
    // result reported next.
    for (int i = 0; i < 6; ++i)
        board->report({list});
    board->report({VB::cp_value(33)});
    const std::vector<Entry> got = drain();
    // Five frequency entries and the result. This has to be an ASSERT, because got[5] is read
    // below.
    ASSERT_EQ(got.size(), 6u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(got[i].type, 4) << i;
    EXPECT_EQ(got[5], result(33));
    EXPECT_EQ(traces_with("call-progress queue full", DEBUG_ERR), 1);
}

// Reports are ignored while neither detection runs nor call control waits.
TEST_F(CallProgress, ReportsWithoutDetectionAreIgnored)
{
    // 0x04 says that call progress is enabled, but without 0x01 no detector is running, so all
    // three reports are dropped.
    line->cp_det_mode = 0x04;
    board->report({VB::cp_value(32), VB::cp_cadence({1, 2, 3, 4}), VB::cp_raw(true, 10)});
    EXPECT_EQ(drain(), std::vector<Entry>{});
    // This bit alone, with no detector running, is enough for a result to be queued.
    line->cp_det_mode = TOVK_CP_ECC_WAIT;
    board->report({VB::cp_value(32)});
    EXPECT_EQ(drain(), std::vector<Entry>{result(32)});
}

// A recording that watches for silence through DISS: SILENCE sets the flag
// and queues nothing; other results are queued only with call progress
// enabled.
TEST_F(CallProgress, SilenceWatchOfARecording)
{
    line->Cur_mode = 2;
    // Bit 0x02 stands for running DISS; 0x04, call progress enabled, is missing, so the 32
    // reported after the silence is not queued.
    line->cp_det_mode = 0x12;
    line->Silence_timeout = 0;
    board->report({VB::cp_value(31), VB::cp_value(32)});
    EXPECT_EQ(drain(), std::vector<Entry>{});
    EXPECT_EQ(line->Silence_timeout, 1u);
    // Differs from 0x12 only in 0x04, and that bit is what lets the same result 32 into the queue.
    line->cp_det_mode = 0x16;
    board->report({VB::cp_value(32), VB::cp_value(56)});
    const std::vector<Entry> want = {result(32), {3, 0, {}, {}}};
    EXPECT_EQ(drain(), want);
}

// The table is indexed by result code and has gaps that hold null, so a lookup has to check the
// pointer before using the name as text.
TEST_F(CallProgress, ResultNames)
{
    EXPECT_STREQ(call_progress_names[32], "DIALTON (dial tone)");
    EXPECT_STREQ(call_progress_names[30], "ANSWER (silence)");
    EXPECT_STREQ(call_progress_names[52], "QUIET");
    EXPECT_STREQ(call_progress_names[58], "CUSTOM_FREQ0");
    EXPECT_STREQ(call_progress_names[76], "V32");
    for (int empty : {0, 29, 53, 57})
        EXPECT_EQ(call_progress_names[empty], nullptr) << empty;
}

// Enable sends START CALL_PROGRESS_DETECT with its tags in order and runs
// once the board answers; a second enable is refused; disable stops it.
TEST_F(CallProgress, EnableAndDisable)
{
    args_telephone a = fresh();
    a.call_protocol_code = 3;
    a.call_mode = 90;
    a.report_cadence = 1;
    a.report_freq = 1;
    // Travels in a separate SET command, not among the tags of START.
    a.freq_report_time = 500;
    ASSERT_EQ(TovkIntLineCallProgressEnable(line, &a), 0);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_OK, 0));
    // 0x04 for call progress enabled plus 0x01 for the detector running.
    EXPECT_EQ(line->cp_det_mode, 0x05);
    // The line keeps code and mode beyond the call; DissDuringAPlayRestartsTheDetector checks that
    // a restart gets them back without the caller passing them again.
    EXPECT_EQ(line->cp_last_cpc, 3);
    EXPECT_EQ(line->cp_last_cm, 90);
    const std::vector<BoardCommand> set = board->sent(TOVK_FAC_SIG_DET, TOVK_VERB_SET);
    ASSERT_EQ(set.size(), 1u);
    ASSERT_NE(set[0].find(SIGDET_TAG_FREQ_REPORT_TIME), nullptr);
    EXPECT_EQ(set[0].find(SIGDET_TAG_FREQ_REPORT_TIME)->as_int(), 500);
    const std::vector<BoardCommand> starts = board->sent(TOVK_FAC_SIG_DET, TOVK_VERB_START);
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].specifier, uint32_t(SIGDET_MODE_CALL_PROGRESS_DETECT));
    // The three report tags are there because reports were asked for; the later enable in this
    // test, with both flags clear, sends only the first two tags.
    const std::vector<uint32_t> tags = {SIGDET_TAG_CP_DETECTION_TYPE, SIGDET_TAG_CP_DETECT_ORIG_ANSWER,
                                        SIGDET_TAG_REPORT_RAW, SIGDET_TAG_REPORT_CADENCE, SIGDET_TAG_REPORT_FREQ};
    EXPECT_EQ(starts[0].tag_ids(), tags);
    // The board is not given the protocol code as it stands: code 3 goes out as detection type 2,
    // and mode 90 as 1 in the tag below.
    EXPECT_EQ(starts[0].find(SIGDET_TAG_CP_DETECTION_TYPE)->as_int(), 2);
    EXPECT_EQ(starts[0].find(SIGDET_TAG_CP_DETECT_ORIG_ANSWER)->as_int(), 1);
    // Empties the record, so that the check after the refused enable proves that it sent nothing.
    board->take();

    args_telephone b = fresh();
    b.call_protocol_code = 1;
    EXPECT_EQ(TovkIntLineCallProgressEnable(line, &b), -1);
    EXPECT_TRUE(res_is(b.res, ZQ_STATUS_ERROR, APIERR_BADSTATE));
    EXPECT_EQ(traces_with("Call progress already enabled.", DEBUG_ERR), 1);
    EXPECT_TRUE(board->take().empty());

    args_telephone d = fresh();
    EXPECT_EQ(TovkIntLineCallProgressDisable(line, &d), 0);
    EXPECT_TRUE(res_is(d.res, ZQ_STATUS_OK, 0));
    EXPECT_EQ(line->cp_det_mode, 0);
    EXPECT_EQ(sig_det_commands(), (std::vector<std::pair<uint32_t, uint32_t>>{
                                      {TOVK_VERB_FINISH, SIGDET_MODE_CALL_PROGRESS_DETECT}}));
    // Enabling again succeeds only because disable returned the mode to 0; otherwise it would be
    // refused like the second call.
    args_telephone e = fresh();
    e.call_protocol_code = 5;
    EXPECT_EQ(TovkIntLineCallProgressEnable(line, &e), 0);
    const std::vector<BoardCommand> again = board->sent(TOVK_FAC_SIG_DET, TOVK_VERB_START);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].tag_ids(),
              (std::vector<uint32_t>{SIGDET_TAG_CP_DETECTION_TYPE, SIGDET_TAG_CP_DETECT_ORIG_ANSWER}));
}

// A play in the middle of call progress: DISS replaces the detector and
// the detector comes back after it with the same protocol code and mode.
TEST_F(CallProgress, DissDuringAPlayRestartsTheDetector)
{
    args_telephone a = fresh();
    a.call_protocol_code = 2;
    a.call_mode = 90;
    ASSERT_EQ(TovkIntLineCallProgressEnable(line, &a), 0);
    board->take();

    args_telephone p = fresh();
    ASSERT_EQ(_tovk_diss_enable(line, &p, 0), 0);
    // 0x04 stays set while 0x01 gives way to 0x02: call progress is still enabled, but DISS runs
    // in place of the detector.
    EXPECT_EQ(line->cp_det_mode, 0x06);
    using V = std::vector<std::pair<uint32_t, uint32_t>>;
    // The order matters here: the detector is finished before DISS is started.
    EXPECT_EQ(sig_det_commands(), (V{{TOVK_VERB_FINISH, SIGDET_MODE_CALL_PROGRESS_DETECT},
                                     {TOVK_VERB_START, SIGDET_MODE_DISS}}));

    // Passed in blank, so the code 2 and mode 90 found in it afterwards can only come from what
    // the line kept.
    args_telephone q = fresh();
    _tovk_diss_disable(line, &q, 1);
    EXPECT_TRUE(res_is(q.res, ZQ_STATUS_OK, 0));
    EXPECT_EQ(line->cp_det_mode, 0x05);
    EXPECT_EQ(uint32_t(q.call_protocol_code), 2u);
    EXPECT_EQ(uint32_t(q.call_mode), 90u);
    const std::vector<BoardCommand> cmds = board->take();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].verb, uint32_t(TOVK_VERB_FINISH));
    EXPECT_EQ(cmds[0].specifier, uint32_t(SIGDET_MODE_DISS));
    EXPECT_EQ(cmds[1].specifier, uint32_t(SIGDET_MODE_CALL_PROGRESS_DETECT));
    ASSERT_NE(cmds[1].find(SIGDET_TAG_CP_DETECT_ORIG_ANSWER), nullptr);
    EXPECT_EQ(cmds[1].find(SIGDET_TAG_CP_DETECT_ORIG_ANSWER)->as_int(), 1);

    // Without detection running, a play does not start DISS.
    line->cp_det_mode = 0;
    // The call still returns 0: having nothing to replace is not an error for a play.
    args_telephone r = fresh();
    EXPECT_EQ(_tovk_diss_enable(line, &r, 0), 0);
    EXPECT_EQ(line->cp_det_mode, 0);
    EXPECT_TRUE(sig_det_commands().empty());
    // Stopping DISS that does not run.
    _tovk_diss_disable(line, &r, 0);
    EXPECT_TRUE(res_is(r.res, ZQ_STATUS_ERROR, APIERR_BADSTATE));
    EXPECT_EQ(traces_with("DISS not enabled.", DEBUG_ERR), 1);
}

// DISS-only call progress starts DISS, not the detector, and a play leaves
// it running; on an ISA board no DISS command goes out at all.
TEST_F(CallProgress, DissOnlyAndTheIsaBoard)
{
    using V = std::vector<std::pair<uint32_t, uint32_t>>;
    for (bool isa : {false, true}) {
        SCOPED_TRACE(isa ? "ISA board" : "virtual module");
        // The second pass repeats everything as an ISA board; the mode values must come out the
        // same and only the commands differ.
        board->set_module(isa, isa ? 1 : 0);
        line->cp_det_mode = 0;
        args_telephone a = fresh();
        a.call_protocol_code = 1;
        a.diss_only = 1;
        ASSERT_EQ(TovkIntLineCallProgressEnable(line, &a), 0);
        // 0x02 for DISS plus 0x08 for DISS-only; neither 0x01 nor 0x04 is set. On the ISA board
        // the mode is kept although no command was sent.
        EXPECT_EQ(line->cp_det_mode, 0x0A);
        EXPECT_EQ(sig_det_commands(), (isa ? V{} : V{{TOVK_VERB_START, SIGDET_MODE_DISS}}));

        // With DISS-only call progress a play's start and stop change neither the mode nor the
        // board, so the detection outlives the play.
        args_telephone p = fresh();
        EXPECT_EQ(_tovk_diss_enable(line, &p, 0), 0);
        _tovk_diss_disable(line, &p, 1);
        EXPECT_EQ(line->cp_det_mode, 0x0A);
        EXPECT_TRUE(sig_det_commands().empty());

        args_telephone d = fresh();
        EXPECT_EQ(TovkIntLineCallProgressDisable(line, &d), 0);
        EXPECT_EQ(line->cp_det_mode, 0);
        EXPECT_EQ(sig_det_commands(), (isa ? V{} : V{{TOVK_VERB_FINISH, SIGDET_MODE_DISS}}));
    }
}

// Program requests: the template or DISS detector, frequencies or cadence.
TEST_F(CallProgress, ProgramRequests)
{
    struct Case {
        const char *what;
        uint32_t template_number, prog_freq, prog_cadence, diss_mode;
        uint32_t code;                // 0: sent
        uint32_t request;             // its specifier
        std::vector<uint32_t> tags;   // in order
        std::vector<size_t> lengths;  // of each tag's value
    };
    // The lengths show how the two forms differ. A template takes two 16-bit frequencies (4 bytes)
    // or four cadence values (8 bytes), the DISS detector one frequency (2 bytes) or two cadence
    // values (4 bytes). Template numbers go up to 7, DISS accepts only 0, and one of prog_freq and
    // prog_cadence must be set.
    const std::vector<Case> cases = {
        {"template frequencies", 3, 1, 0, 0, 0, SIGDET_REQ_CP_PROGRAM_FREQ,
         {SIGDET_TAG_CP_TEMPLATE, SIGDET_TAG_CP_FREQ, SIGDET_TAG_CP_DURATION, SIGDET_TAG_CP_LEVEL}, {1, 4, 2, 2}},
        {"template cadence", 7, 0, 1, 0, 0, SIGDET_REQ_CP_PROGRAM_CADENCE,
         {SIGDET_TAG_CP_TEMPLATE, SIGDET_TAG_CP_CADENCE}, {1, 8}},
        {"DISS frequency", 0, 1, 0, 1, 0, SIGDET_REQ_CP_DIS_PROGRAM_FREQ,
         {SIGDET_TAG_CP_FREQ, SIGDET_TAG_CP_DURATION, SIGDET_TAG_CP_LEVEL}, {2, 2, 2}},
        {"DISS cadence", 0, 0, 1, 1, 0, SIGDET_REQ_CP_DIS_PROGRAM_CADENCE,
         {SIGDET_TAG_CP_CADENCE, SIGDET_TAG_CP_FREQ, SIGDET_TAG_CP_LEVEL}, {4, 2, 2}},
        {"template 8", 8, 1, 0, 0, APIERR_BADPARAMETER, 0, {}, {}},
        {"DISS with a template", 1, 1, 0, 1, APIERR_BADPARAMETER, 0, {}, {}},
        {"nothing to program", 0, 0, 0, 0, APIERR_BADPARAMETER, 0, {}, {}},
        {"DISS, nothing to program", 0, 0, 0, 1, APIERR_BADPARAMETER, 0, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        args_telephone a = fresh();
        a.template_number = c.template_number;
        a.prog_freq = c.prog_freq;
        a.prog_cadence = c.prog_cadence;
        a.diss_mode = c.diss_mode;
        // Two different values, so the check for 440 below also shows that the first one leads; it
        // is the only one the DISS form sends.
        a.frequencies[0] = 440;
        a.frequencies[1] = 350;
        a.duration = 1000;
        a.level = -200;
        const uint16_t cad[4] = {250, 250, 500, 500};
        // Copied as bytes because the record is packed and its cadence field need not be aligned
        // for 16-bit access.
        std::memcpy(a.cadence_pattern, cad, sizeof(cad));
        TovkIntLineCallProgressProgram(line, &a);
        const std::vector<BoardCommand> req = board->sent(TOVK_FAC_SIG_DET, TOVK_VERB_REQUEST);
        // Done before the branch on the error code, so that no case leaves commands behind for the
        // next; req was fetched first because this empties the record.
        board->take();
        if (c.code != 0) {
            EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, c.code));
            EXPECT_TRUE(req.empty());
            continue;
        }
        EXPECT_TRUE(res_is(a.res, ZQ_STATUS_OK, 0));
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(req[0].specifier, c.request);
        EXPECT_EQ(req[0].tag_ids(), c.tags);
        // Bounded by both sizes, since the EXPECT on the tag list does not stop the test when the
        // lists differ.
        for (size_t i = 0; i < c.tags.size() && i < req[0].tags.size(); ++i)
            EXPECT_EQ(req[0].tags[i].value.size(), c.lengths[i]) << c.tags[i];
        if (const auto *f = req[0].find(SIGDET_TAG_CP_FREQ)) {
            EXPECT_EQ(f->value[0] | f->value[1] << 8, 440);
        }
        if (const auto *l = req[0].find(SIGDET_TAG_CP_LEVEL)) {
            // The cast restores the sign: -200 is sent as 38 FF, which without it would read as
            // 65336.
            EXPECT_EQ(int16_t(l->value[0] | l->value[1] << 8), -200);
        }
        if (const auto *k = req[0].find(SIGDET_TAG_CP_CADENCE)) {
            // Bytes 2 and 3 are the second cadence value, present in both the 8-byte and the
            // 4-byte form.
            EXPECT_EQ(k->value[2] | k->value[3] << 8, 250);
        }
    }
}

// Reports and digits are stored without an allocation each: the dispatch
// of a report, from the command to its queued entries or stored digit.
TEST_F(CallProgress, NoAllocationPerReportOrDigit)
{
    // The fixture's sink copies each text into a string and a vector, and those allocations would
    // be counted too.
    tovk_trace_set_sink(nullptr);
    line->cp_det_mode = 0x01;
    m_tovk_addr d = line->src_addr;
    d.mm_bFacility = TOVK_FAC_SIG_DET;
    // Built and parsed by hand before the counting starts, so that only the dispatch is measured
    // and not the scripted board's own work. One event carries each kind of payload: frequencies,
    // a result, a raw length, a cadence and a digit.
    Bytes pkt = ScriptedDevice::packet(
        d, kBoard, 0,
        {pyrn::testing::ScriptedBoard::event(
            SIGDET_EV_SIGNAL_DETECTION,
            {VB::cp_tone_list({{350, -130}, {440, -140}, {480, -150}}), VB::cp_value(32), VB::cp_raw(true, 40),
             VB::cp_cadence({1, 2, 3, 4}), VB::dtmf('7')})},
        dev.pkt_version());
    args_packet cmd;
    std::memset(&cmd, 0, sizeof(cmd));
    // cmd points into pkt and does not own the bytes, so pkt has to live until the loop is done.
    cmd.pkt_buf = pkt.data();
    cmd.pkt_len = uint32_t(pkt.size());
    ASSERT_EQ(TovkIntGetCmdFromPkt(&cmd), 1);
    ASSERT_EQ(TovkIntParseCmd(&cmd), 0);
    const uint64_t before = g_news.load();
    for (int i = 0; i < 20; ++i) {
        // Every pass starts from the same parsed state, whatever processing does to its copy.
        args_packet c = cmd;
        (void)_tovk_process_sig_det_event(line, &c);
        uint8_t k, v;
        // Emptied on every pass; otherwise twenty rounds would fill the queue and later reports
        // would be dropped instead of stored.
        while (pyrn::voice::cp_queue_take(line, &k, &v)) {
        }
        // Setting the read position to the write position marks the digit buffer as empty.
        line->Tone_buffer_out = line->Tone_buffer_in;
    }
    EXPECT_EQ(g_news.load(), before);
    // Proves that the loop did real work, as a dispatch that ignored the event would not allocate
    // either. The newest digit lies one before the write position; adding the size first keeps the
    // index from going below zero when that position is 0.
    EXPECT_EQ(line->Tone_buffer[(line->Tone_buffer_in + TOVK_TONE_BUFFER_SIZE - 1) % TOVK_TONE_BUFFER_SIZE], '7');
}

// Separates the two ways of getting no entry: 1 for an empty queue, and -1 with an error in the
// record when the line lacks the capability.
TEST_F(CallProgress, EmptyQueueAndMissingCapability)
{
    args_telephone a = fresh();
    EXPECT_EQ(TovkIntDataCP(line, &a), 1);
    // Clears all eight capabilities of byte 10, number 86 among them.
    line->capabilities[kCapCallProgress / 8] = 0;
    EXPECT_EQ(TovkIntDataCP(line, &a), -1);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_BOARDCAPABILITY));
}

}  // namespace
