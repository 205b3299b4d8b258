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
