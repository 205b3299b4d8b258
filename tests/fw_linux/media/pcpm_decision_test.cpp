// PCPM decisions: outbound, background and answer analysis fed synthetic
// sample streams built from the default table's filters (350, 440, 480,
// 620, -, 1100, 2100, 913, ... Hz as filters 0 to 11), one sample per
// board time unit; what each decides, and after how many samples.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "detector.h"

namespace {

struct SampleRun {
    uint16_t code; // the DSP's frequency code
    int wideBand;  // sound energy
    int samples;
};

// Feeds the runs, cycling through them up to a total; the first decision's
// result code and the sample (from 1) that made it, or {0, 0}.
struct Decision {
    int code = 0, at = 0;
};
Decision feed(int ch, const std::vector<SampleRun> &runs, int total)
{
    int n = 0;
    for (;;)
        for (const SampleRun &r : runs)
            for (int i = 0; i < r.samples; i++) {
                if (++n > total)
                    return {};
                if (int c = PcpmAnalysis(ch, r.code, r.wideBand, 0))
                    return {c, n};
            }
}

uint8_t reason(int ch)
{
    uint8_t r[PCPM_RESULT_SIZE];
    GetPcpmResult(ch, r);
    return r[2];
}

class PcpmDecisions : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ResetPcpmTable(1), 0);
        ASSERT_EQ(InitializePcpm(4), 0);
    }
};

TEST_F(PcpmDecisions, TooLongASilenceOrASoundAtTheStart)
{
    struct Case {
        const char *what;
        SampleRun run;
        int code, reason, at;
    } cases[] = {
        {"silence", {0, 0, 3000}, 9, 11, 2668},
        {"sound", {0, 1, 3000}, 9, 6, 334},
        {"0x1100 is silence without a wildcard row", {0x1100, 1, 3000}, 9, 11, 2668},
    };
    for (const Case &c : cases) {
        ResetPcpm(2, 0, 1);
        Decision d = feed(2, {c.run}, 3000);
        EXPECT_EQ(d.code, c.code) << c.what;
        EXPECT_EQ(d.at, c.at) << c.what;
        EXPECT_EQ(reason(2), c.reason) << c.what;
    }
}

// Tones of the line, as the DSP's codes at 67 samples a second.
TEST_F(PcpmDecisions, CallProgressTonesAreRecognised)
{
    struct Case {
        const char *what;
        std::vector<SampleRun> runs;
        int code;
    } cases[] = {
        {"ringback 440 + 480 Hz, 2 s on 4 s off", {{0x8012, 1, 134}, {0, 0, 268}}, 8},
        {"busy 480 + 620 Hz, 0.5 s on and off", {{0x8023, 1, 33}, {0, 0, 33}}, 7},
        {"SIT 913 Hz", {{0, 0, 100}, {0x0807, 1, 200}}, 11},
        {"CNG 1100 Hz", {{0, 0, 100}, {0x0805, 1, 200}}, 15},
        {"CED 2100 Hz", {{0, 0, 100}, {0x0806, 1, 200}}, 15},
    };
    for (const Case &c : cases) {
        ResetPcpm(2, 0, 1);
        Decision d = feed(2, c.runs, 67 * 40);
        EXPECT_EQ(d.code, c.code) << c.what << " at " << d.at << " reason " << int(reason(2));
    }
}

TEST_F(PcpmDecisions, BackgroundAnalysisLooksOnlyForTerminatingTones)
{
    ResetPcpm(2, 1, 1);
    Decision d = feed(2, {{0x8012, 1, 134}, {0, 0, 268}}, 67 * 40);
    EXPECT_EQ(d.code, 0) << "ringback has no terminating row, decided at " << d.at;
    // The dial-tone row (350 + 440 Hz, 14 to 20 on and off) is terminating.
    ResetPcpm(2, 1, 1);
    d = feed(2, {{0x8001, 1, 17}, {0, 0, 17}}, 67 * 40);
    EXPECT_EQ(d.code, 7);
    EXPECT_EQ(reason(2), 3);
}

TEST_F(PcpmDecisions, AnswerAnalysisJudgesTheVoiceAndItsLimits)
{
    // Answer only (decided and started at the reset): 166 samples of voice
    // (MaxAnswerVoice) give answer result 2.
    ResetPcpm(2, 3, 1);
    uint8_t r[PCPM_RESULT_SIZE];
    PcpmState *s = PCPM_State(2);
    ASSERT_NE(s, nullptr);
    int decided = 0;
    for (int i = 1; i <= 400 && !decided; i++)
        if (s->procedure(s, 0, PCPM_SOUND, 0))
            decided = i;
    EXPECT_EQ(decided, 166);
    GetPcpmResult(2, r);
    EXPECT_EQ(r[3], 2);
    // MaxAnswerVoice 0 means no limit: the analysis time ends it instead
    // (MaxAnswerAnalysis 200), with result 1.
    ResetPcpm(2, 3, 1);
    s->MaxAnswerVoice = 0;
    decided = 0;
    for (int i = 1; i <= 400 && !decided; i++)
        if (s->procedure(s, 0, PCPM_SOUND, 0))
            decided = i;
    EXPECT_EQ(decided, 200);
    GetPcpmResult(2, r);
    EXPECT_EQ(r[3], 1);
    // Voice, then silence: MaxAnswerSilence (34) ends it with 3; with 0 it
    // does not, and the analysis time does.
    for (uint16_t limit : {uint16_t(34), uint16_t(0)}) {
        ResetPcpm(2, 3, 1);
        s->MaxAnswerSilence = limit;
        int result = 0;
        for (int i = 1; i <= 400 && !result; i++)
            if (s->procedure(s, 0, i <= 50 ? PCPM_SOUND : 0, 0)) {
                GetPcpmResult(2, r);
                result = r[3];
            }
        EXPECT_EQ(result, limit ? 3 : 1) << limit;
    }
}

// Answer analysis taking over with bit 3 of EnableAnswerAnalysis: the
// answer segments since the tone's first sample are taken back into the
// answer time, the oldest of them cut to what is left of that span. The
// answer structure holds what the delay (50 samples of silence) fed it.
// Then 100 samples of silence and a tone whose frequency keeps shifting
// (350 + 440 Hz and 480 + 620 Hz in turn): the sixth shift decides (10,
// 14), answer condition 1, on the tone's seventh sample. The tone's samples
// are silence to answer analysis, so the take-back ends inside the delay's
// silence, 7 samples into it.
TEST_F(PcpmDecisions, AnswerAnalysisTakesBackTheSamplesSinceTheToneBegan)
{
    ResetPcpm(2, 0, 1);
    PcpmState *s = PCPM_State(2);
    ASSERT_NE(s, nullptr);
    s->EnableAnswerAnalysis = 8 | 1;
    s->PcpmDelay = 50;
    for (int i = 0; i < 150; i++)
        ASSERT_EQ(PcpmAnalysis(2, 0, 0, 0), 0);
    int last = -1;
    for (int i = 0; i < 20 && !s->decided; i++)
        last = PcpmAnalysis(2, i & 1 ? 0x8003 : 0x8001, 1, 0);
    ASSERT_EQ(s->decided, 1);
    EXPECT_EQ(s->resultCode, 10);
    EXPECT_EQ(s->reason, 14);
    EXPECT_EQ(last, 0) << "held for answer analysis";
    EXPECT_EQ(s->samples, 107u);
    EXPECT_EQ(s->answerTime, 7u);
    EXPECT_EQ(s->initialSilence, 7u) << "only the part of the silence since the tone began";
    EXPECT_EQ(s->answerStart, 101u);
    EXPECT_EQ(s->answerHistory, 7u);
    EXPECT_EQ(s->answerResult, 0);
    // The answer time less the initial silence, in the result record.
    auto analysed = [] {
        uint8_t r[PCPM_RESULT_SIZE];
        GetPcpmResult(2, r);
        return r[15] | r[16] << 8;
    };
    EXPECT_EQ(analysed(), 0);
    // The silence goes on: MaxAnswerSilence (34) counts from the cut
    // segment, 27 samples later.
    int n = 1;
    while (n < 400 && !PcpmAnalysis(2, 0, 0, 0))
        n++;
    EXPECT_EQ(n, 27);
    EXPECT_EQ(s->answerResult, 3);
    EXPECT_EQ(s->answerDuration, 34u);
    EXPECT_EQ(analysed(), 27);
}

TEST_F(PcpmDecisions, AnUnmatchedToneIsDecidedAtOnceUnlessAnswerAnalysisHoldsIt)
{
    // 350 + 620 Hz is no tone of the table.
    const std::vector<SampleRun> odd = {{0x8003, 1, 60}, {0, 0, 60}};
    ResetPcpm(2, 0, 1);
    Decision d = feed(2, odd, 67 * 40);
    EXPECT_EQ(d.code, 10);
    EXPECT_EQ(reason(2), 12);
    ResetPcpm(2, 0, 1);
    PCPM_State(2)->EnableAnswerAnalysis = 2;
    Decision held = feed(2, odd, d.at);
    EXPECT_EQ(held.code, 0);
    EXPECT_EQ(PCPM_State(2)->decided, 1);
}

} // namespace
