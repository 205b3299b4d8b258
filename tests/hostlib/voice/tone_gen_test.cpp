// Tone generation on a line attached to the scripted voice board: a digit
// with its silence, the standard call-progress tones, tone patterns and
// the beep as the board's tone generation reads them; the FSK frames the
// fax side collected.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_device.h"
#include "scripted_voice_board.h"
#include "scripted_voice_line.h"
#include "tovk_fax.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_tel.h"
#include "tovk_voice_vocab.h"

namespace {

using pyrn::testing::res_is;
using pyrn::testing::set_cap;
using pyrn::testing::addr;
using pyrn::testing::BoardCommand;
using pyrn::testing::BoardTag;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedDevice;
using VB = pyrn::testing::ScriptedVoiceBoard;

// Capability numbers for bring_up and set_cap. A test clears one to see the call refused with
// APIERR_BOARDCAPABILITY.
constexpr int kCapGenDtmf = 93, kCapGenMf = 67, kCapGenCp = 68, kCapGenCpAdv = 69;

// The tags nested in a list tag.
std::vector<BoardTag> nested(const BoardTag &list)
{
    std::vector<BoardTag> out;
    Bytes v = list.value;
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.verb = TOVK_VERB_START;
    a.tag_ptr = v.data();
    a.tags_left = uint32_t(v.size());
    while (TovkIntGetTaggedValues(&a) == 1) {
        BoardTag t;
        t.id = a.tag_id;
        t.type = a.tag_type;
        t.value.assign(a.tag_data_ptr, a.tag_data_ptr + a.tag_data_len);
        out.push_back(t);
    }
    return out;
}

class ToneGen : public pyrn::testing::ScriptedVoiceLine {
protected:
    void SetUp() override
    {
        // kCapGenMf is left out on purpose of the test below, which expects tone type 18 to be
        // refused for want of a capability.
        bring_up({kCapGenDtmf, kCapGenCp, kCapGenCpAdv});
        in_call();
    }
    // The zeros carry meaning for TovkIntCPGenAdv: volume 0 selects attenuations, and a null
    // signal_info with count 0 means wait for the running pattern.
    static args_tone fresh()
    {
        args_tone a;
        std::memset(&a, 0, sizeof(a));
        return a;
    }
    // The pattern's segments: each a list of {frequency, level or
    // attenuation tag id, its value} and the segment's length.
    struct Seg {
        std::vector<std::tuple<int64_t, uint32_t, int64_t>> tones;
        // Stays -1 when the group has no length tag, so a missing length cannot pass for a real
        // one.
        int64_t length = -1;
    };
    // Unpacks a START command through two levels of nesting: each tone group becomes a segment,
    // and each tone description inside it becomes one tuple. Order is kept, so tests can compare
    // with the list they passed in.
    static std::vector<Seg> segments(const BoardCommand &c)
    {
        std::vector<Seg> out;
        for (const BoardTag &g : c.tags) {
            if (g.id != SIGGEN_TAG_TONE_GROUP)
                continue;
            Seg s;
            for (const BoardTag &t : nested(g)) {
                if (t.id == SIGGEN_TAG_SIGNAL_LENGTH)
                    s.length = t.as_int();
                if (t.id != SIGGEN_TAG_TONE_DESC)
                    continue;
                int64_t f = -1, l = 0;
                uint32_t which = 0;
                for (const BoardTag &d : nested(t)) {
                    // Whatever is not the frequency is taken as the strength, and its tag id is
                    // kept, which is how a test tells SIGGEN_TAG_LEVEL from SIGGEN_TAG_ATTEN.
                    if (d.id == SIGGEN_TAG_FREQUENCY)
                        f = d.as_int();
                    else {
                        which = d.id;
                        l = d.as_int();
                    }
                }
                s.tones.emplace_back(f, which, l);
            }
            out.push_back(s);
        }
        return out;
    }
};

TEST_F(ToneGen, DigitWithItsSilence)
{
    // 20 units of 5 ms give the 100 ms expected below as the silence after the digit.
    line->phone_params[2] = 20;  // the country's gap after a digit, 5-ms units
    args_tone a = fresh();
    a.digit = '5';
    a.tone_type = 90;
    a.millisecs = 80;
    TovkIntTonePlay(line, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_OK, 0));
    const std::vector<BoardCommand> s = board->sent(TOVK_FAC_SIG_GEN, TOVK_VERB_START);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].specifier, uint32_t(SIGGEN_MODE_TONE));
    EXPECT_EQ(s[0].find(SIGGEN_TAG_DTMF_VALUE)->as_int(), '5');
    EXPECT_EQ(s[0].find(SIGGEN_TAG_SIGNAL_LENGTH)->as_int(), 80);
    // The type is not passed through as given: the 90 asked for reaches the board as 16.
    EXPECT_EQ(s[0].find(SIGGEN_TAG_TONE_GEN_TYPE)->as_int(), 16);
    EXPECT_EQ(s[0].find(SIGGEN_TAG_DTMF_POST_SILENCE)->as_int(), 100);

    struct Case {
        uint32_t type;
        uint32_t code;
    };
    // Two different refusals: type 18 fails on the capability, type 13 as a parameter. In both the
    // board must see nothing, so the record is emptied before each call.
    for (const Case &c : {Case{18, APIERR_BOARDCAPABILITY}, Case{13, APIERR_BADPARAMETER}}) {
        board->take();
        args_tone b = fresh();
        b.digit = '1';
        b.tone_type = c.type;
        TovkIntTonePlay(line, &b);
        EXPECT_TRUE(res_is(b.res, ZQ_STATUS_ERROR, c.code)) << c.type;
        EXPECT_TRUE(board->take().empty());
    }
}

TEST_F(ToneGen, StandardCallProgressTones)
{
    struct Case {
        int cp_type;
        uint32_t code;
        uint32_t verb;
        int value;
    };
    // Types 0, 1, 2 and 20 go out as values 1, 2, 3 and 4. Type 128 sends a FINISH instead, and
    // its -1 picks the branch that expects no tags. Type 3 has no tone.
    const Case cases[] = {{0, 0, TOVK_VERB_START, 1},  {1, 0, TOVK_VERB_START, 2},   {2, 0, TOVK_VERB_START, 3},
                          {20, 0, TOVK_VERB_START, 4}, {128, 0, TOVK_VERB_FINISH, -1}, {3, APIERR_BADPARAMETER, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cp_type);
        args_tone a = fresh();
        a.cp_type = c.cp_type;
        TovkIntCPGen(line, &a);
        const std::vector<BoardCommand> sent = board->take();
        if (c.code != 0) {
            EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, c.code));
            EXPECT_TRUE(sent.empty());
            continue;
        }
        EXPECT_TRUE(res_is(a.res, ZQ_STATUS_OK, 0));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].verb, c.verb);
        EXPECT_EQ(sent[0].specifier, uint32_t(SIGGEN_MODE_CP));
        if (c.value > 0) {
            ASSERT_NE(sent[0].find(SIGGEN_TAG_CP_VALUE), nullptr);
            EXPECT_EQ(sent[0].find(SIGGEN_TAG_CP_VALUE)->as_int(), c.value);
        } else {
            // The stop goes out with priority, unlike an ordinary command that would wait its
            // turn.
            EXPECT_TRUE(sent[0].prio);
            EXPECT_TRUE(sent[0].tags.empty());
        }
    }
    set_cap(line, kCapGenCp, false);
    // Type 0 worked in the loop above, so the refusal here can only come from the cleared
    // capability.
    args_tone a = fresh();
    TovkIntCPGen(line, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_BOARDCAPABILITY));
}

// A pattern starts and the call returns; a null list with count 0 waits
// for the board's end of the pattern.
TEST_F(ToneGen, PatternOfTwoSegments)
{
    // Both levels end with a zero entry instead of a count: {0, 0} closes a tone list and {0,
    // nullptr} closes the segment list. Leaving one out would let the reader run past the array.
    tovk_tone_desc dial[] = {{350, -130}, {440, -130}, {0, 0}};
    tovk_tone_desc one[] = {{480, 30}, {0, 0}};
    tovk_tone_segment segs[] = {{1000, dial}, {500, one}, {0, nullptr}};
    args_tone a = fresh();
    a.count = 3;
    // A nonzero volume makes the second number of each tone go out as a level, unchanged: -130
    // stays -130.
    a.volume = 1;
    a.signal_info = segs;
    ASSERT_EQ(TovkIntCPGenAdv(line, &a), 0);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_OK, 0));
    // The mode is 4 while a pattern runs and 255 once its end has been taken in.
    EXPECT_EQ(line->Cur_mode, 4);
    const std::vector<BoardCommand> s = board->sent(TOVK_FAC_SIG_GEN, TOVK_VERB_START);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].specifier, uint32_t(SIGGEN_MODE_TONE_PAT));
    EXPECT_EQ(s[0].find(SIGGEN_TAG_COUNT)->as_int(), 3);
    const std::vector<Seg> got = segments(s[0]);
    ASSERT_EQ(got.size(), 2u);
    const uint32_t L = SIGGEN_TAG_LEVEL;
    EXPECT_EQ(got[0].tones, (std::vector<std::tuple<int64_t, uint32_t, int64_t>>{{350, L, -130}, {440, L, -130}}));
    EXPECT_EQ(got[0].length, 1000);
    EXPECT_EQ(got[1].tones, (std::vector<std::tuple<int64_t, uint32_t, int64_t>>{{480, L, 30}}));
    EXPECT_EQ(got[1].length, 500);

    // Attenuations when volume is 0.
    board->tone_pattern_finished();
    args_tone b = fresh();
    b.count = 1;
    b.signal_info = segs;
    // This call first waits for the end of the earlier pattern, so that end has to be queued
    // beforehand.
    ASSERT_EQ(TovkIntCPGenAdv(line, &b), 0) << "the first pattern's end is awaited first";
    const std::vector<BoardCommand> s2 = board->sent(TOVK_FAC_SIG_GEN, TOVK_VERB_START);
    // The record was not emptied in between, so it holds both STARTs and the new one is at index
    // 1.
    ASSERT_EQ(s2.size(), 2u);
    EXPECT_EQ(std::get<1>(segments(s2[1])[0].tones[0]), uint32_t(SIGGEN_TAG_ATTEN));

    board->tone_pattern_finished();
    // All zero: no list and count 0, the form that only waits. The end reported just above lets it
    // return.
    args_tone w = fresh();
    EXPECT_EQ(TovkIntCPGenAdv(line, &w), 0);
    EXPECT_EQ(line->Cur_mode, 255);
}

TEST_F(ToneGen, PatternsTooLongAreRefusedUnsent)
{
    tovk_tone_desc one[] = {{480, 30}, {0, 0}};
    tovk_tone_desc three[] = {{350, 0}, {440, 0}, {480, 0}, {0, 0}};
    // Two limits are tried: 21 segments, one more than fits, and a segment with three tones. The
    // faulty segment of the second list comes after a good one, so nothing may be sent until the
    // whole list has been checked.
    std::vector<tovk_tone_segment> many(21, tovk_tone_segment{100, one});
    many.push_back({0, nullptr});
    tovk_tone_segment bad[] = {{100, one}, {100, three}, {0, nullptr}};
    for (tovk_tone_segment *list : {many.data(), bad}) {
        args_tone a = fresh();
        a.count = 1;
        a.signal_info = list;
        EXPECT_EQ(TovkIntCPGenAdv(line, &a), -1);
        EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER));
        EXPECT_TRUE(board->sent(TOVK_FAC_SIG_GEN, TOVK_VERB_START).empty());
    }
    // Twenty segments are fine.
    many[20] = {0, nullptr};
    args_tone a = fresh();
    a.count = 1;
    // The end marker now sits at index 20, leaving entries 0 to 19.
    a.signal_info = many.data();
    EXPECT_EQ(TovkIntCPGenAdv(line, &a), 0);
    ASSERT_EQ(board->sent(TOVK_FAC_SIG_GEN, TOVK_VERB_START).size(), 1u);
    EXPECT_EQ(segments(board->sent(TOVK_FAC_SIG_GEN, TOVK_VERB_START)[0]).size(), 20u);
}

// A null list with a count stops the pattern and waits for its end; the
// line hanging up ends the wait.
TEST_F(ToneGen, StopAndHangUp)
{
    // Sets the line up by hand as if a pattern were running, so that no START has to be sent
    // first.
    line->Cur_mode = 4;
    line->Play_rec_stopped = 0;
    // The board must be scripted before the call: its finished event, sent in answer to the
    // FINISH, is what ends the wait.
    board->on(TOVK_FAC_SIG_GEN, TOVK_VERB_FINISH, SIGGEN_MODE_TONE_PAT,
              {pyrn::testing::ScriptedBoard::event(SIGGEN_EV_TONE_PAT_FINISHED)});
    args_tone a = fresh();
    // The count is what separates the two forms with a null list: 0 only waits, while 1 also sends
    // the stop.
    a.count = 1;
    EXPECT_EQ(TovkIntCPGenAdv(line, &a), 0);
    const std::vector<BoardCommand> f = board->sent(TOVK_FAC_SIG_GEN, TOVK_VERB_FINISH);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_TRUE(f[0].prio);
    EXPECT_EQ(line->Cur_mode, 255);

    // The first stop left the mode at 255, so the running pattern is set up again, this time with
    // the line no longer in a call.
    line->Cur_mode = 4;
    line->Play_rec_stopped = 0;
    line->line_state = 0;
    args_tone b = fresh();
    EXPECT_EQ(TovkIntCPGenAdv(line, &b), -1);
    EXPECT_NE(b.res.status, uint32_t(ZQ_STATUS_OK));
}

// Beep 4 is 2100 Hz; its level is volume x 10 cBm; it returns after the
// pattern's end. Every frequency of the table, and the refused ids.
TEST_F(ToneGen, Beeps)
{
    const std::pair<int, int> table[] = {{0, 462},  {1, 1100},  {2, 1650}, {3, 1850},  {4, 2100},
                                         {5, 941},  {6, 1633},  {7, 697},  {8, 1209},  {10, 1336},
                                         {12, 1477}, {13, 770}, {19, 852}};
    for (auto [id, hz] : table) {
        SCOPED_TRACE(id);
        // Empties the record, so that exactly one START is expected for each id.
        board->take();
        // A beep this short ends in the packet that says it started.
        board->on(TOVK_FAC_SIG_GEN, TOVK_VERB_START, SIGGEN_MODE_TONE_PAT,
                  {pyrn::testing::ScriptedBoard::event(SIGGEN_EV_TONE_PAT_STARTED),
                   pyrn::testing::ScriptedBoard::event(SIGGEN_EV_TONE_PAT_FINISHED)});
        args_tone a = fresh();
        a.toneid = id;
        a.millisecs = 500;
        // -10 x 10 gives the level of -100 expected in the tuple below.
        a.volume = -10;
        TovkIntTonePlayBeep(line, &a);
        EXPECT_TRUE(res_is(a.res, ZQ_STATUS_OK, 0));
        EXPECT_EQ(line->Cur_mode, 255) << "returned after the beep ended";
        const std::vector<BoardCommand> s = board->sent(TOVK_FAC_SIG_GEN, TOVK_VERB_START);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].find(SIGGEN_TAG_COUNT)->as_int(), 1);
        const std::vector<Seg> g = segments(s[0]);
        ASSERT_EQ(g.size(), 1u);
        EXPECT_EQ(g[0].length, 500);
        EXPECT_EQ(g[0].tones, (std::vector<std::tuple<int64_t, uint32_t, int64_t>>{
                                  {hz, uint32_t(SIGGEN_TAG_LEVEL), -100}}));
    }
    // Ids from the gaps in the table and from just outside both ends: none may fall through to a
    // neighbour's frequency or send anything.
    for (int id : {9, 11, 14, 18, 20, -1}) {
        board->take();
        args_tone a = fresh();
        a.toneid = id;
        a.millisecs = 100;
        TovkIntTonePlayBeep(line, &a);
        EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER)) << id;
        EXPECT_TRUE(board->take().empty());
    }
}

TEST_F(ToneGen, FskFrames)
{
    unsigned char buf[1024];
    // A filler that is neither 0 nor the first frame byte shows which bytes the call wrote.
    std::memset(buf, 0xEE, sizeof(buf));
    args_fax f;
    std::memset(&f, 0, sizeof(f));
    f.buf = buf;
    // The return value says whether there was anything to hand out: 1 for nothing, 0 when frames
    // were copied.
    EXPECT_EQ(TovkIntDataFSK(line, &f), 1);
    EXPECT_EQ(buf[0], 0xEE) << "nothing collected: the buffer is untouched";

    const unsigned char dis[] = {0xFF, 0x13, 0x80, 0x00, 0x4C, 0x00, 0x5A, 0xA5};
    // Feeds the frame in directly, in place of a fax session that would collect it.
    _tovk_process_fsk_data(line, 0, dis, sizeof(dis));
    EXPECT_EQ(TovkIntDataFSK(line, &f), 0);
    // Each frame is preceded by its length in two bytes, low byte first: 8 bytes give 08 00, then
    // the data from offset 2. The zero at offset 10 replaces the filler and follows the last
    // frame.
    EXPECT_EQ(buf[0], sizeof(dis));
    EXPECT_EQ(buf[1], 0);
    EXPECT_EQ(std::memcmp(buf + 2, dis, sizeof(dis)), 0);
    EXPECT_EQ(buf[2 + sizeof(dis)], 0);
    EXPECT_EQ(TovkIntDataFSK(line, &f), 1) << "handed out once";

    f.async_lp = line;
    // The refusal returns 1, the same as having nothing to hand out, so a caller has to look at
    // res to tell them apart.
    EXPECT_EQ(TovkIntDataFSK(line, &f), 1);
    EXPECT_TRUE(res_is(f.res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR));
}

}  // namespace
