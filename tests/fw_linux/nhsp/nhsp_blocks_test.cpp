// The software DSP's level blocks and tone generator.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "blocks.h"
#include "fwutil.h"

namespace {

using namespace nhsp;

// Checks the signal-level blocks and the tone generator by feeding short runs of 16-bit samples,
// mostly 40 at a time, and comparing results with integer arithmetic worked out by hand. Each
// block is a state object made by its own new function, and results depend on what earlier calls
// left in it, so the order of calls within a test matters. The set and get configuration calls
// return 0 for a parameter they accept and 1 for one they refuse.
class NhspBlocks : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the memory manager is up before a block is
    // created.
    static void SetUpTestSuite() { ASSERT_EQ(initializeMemoryManager(), 0); }
};

TEST_F(NhspBlocks, GainControllerScalesByPowersOfTwoAndWraps)
{
    QzxGC *gc = qzxGCnew();
    ASSERT_NE(gc, nullptr);
    EXPECT_EQ(gc->g, 1);
    // The factor is 2^(g-1), so g = 1 leaves samples alone and g = 0 halves them. The shift rounds
    // down, hence -101 becomes -51 and -1 stays -1. Results wrap rather than clip: 20000 doubled
    // is 40000, stored as -25536.
    struct Case {
        int16_t g;
        std::vector<int16_t> in, out;
    } cases[] = {
        {1, {100, -100, 32767, -32768}, {100, -100, 32767, -32768}},
        {2, {100, -100, 20000, -20000}, {200, -200, -25536, 25536}},
        {0, {100, -101, 1, -1}, {50, -51, 0, -1}},
        {-1, {100, -100, 3, -3}, {25, -25, 0, -1}},
    };
    for (Case &c : cases) {
        ASSERT_EQ(qzxGCsetConfig(gc, 0, &c.g), 0);
        std::vector<int16_t> x = c.in;
        qzxGCmodifyGain(gc, x.data(), int(x.size()));
        EXPECT_EQ(x, c.out) << c.g;
    }
    // Reads back the -1 that the last case left, so this depends on the order of the table.
    int16_t g = 0;
    EXPECT_EQ(qzxGCgetConfig(gc, 0, &g), 0);
    EXPECT_EQ(g, -1);
    EXPECT_EQ(qzxGCsetConfig(gc, 1, &g), 1);
    qzxGCinit(gc);
    EXPECT_EQ(gc->g, 1);
}

TEST_F(NhspBlocks, CdmGainFallsAndRecoversWithinOneBlock)
{
    QzxCDMC *c = qzxCDMCnew();
    ASSERT_NE(c, nullptr);
    std::vector<int16_t> loud(40, 8000), quiet(40, 0);
    // Block 1: S = 3000, between the knees.
    std::vector<int16_t> x = loud;
    qzxCDMCctrlDynRng(c, x.data(), 40);
    // The level is the sum of magnitudes over 32: 40 * 8000 / 32 = 10000.
    EXPECT_EQ(c->level, 10000);
    EXPECT_GT(c->smoothed, 2000);
    EXPECT_LT(c->smoothed, 4912);
    // Block 2: S passes the high knee; the gain reaches 6553 in the block.
    x = loud;
    qzxCDMCctrlDynRng(c, x.data(), 40);
    EXPECT_GE(c->smoothed, 4912);
    EXPECT_NEAR(c->gain, 6553, 50);
    EXPECT_LT(x[39], x[0]);
    // A gain of 6553 is about a fifth of full scale: 16000 * 6553 >> 16 = 1599. The fall happens
    // inside the block, so only its last samples are near this.
    EXPECT_NEAR(x[39], (2 * 8000 * 6553) >> 16, 150);
    // Silence until S is at or below the low knee: back to full gain in
    // that block.
    int blocks = 0;
    // The limit of 50 blocks ends the loop if the smoothed level never falls; the assertion after
    // it then fails.
    do {
        x = quiet;
        qzxCDMCctrlDynRng(c, x.data(), 40);
        blocks++;
    } while (c->smoothed > 2000 && blocks < 50);
    ASSERT_LE(c->smoothed, 2000);
    EXPECT_NEAR(c->gain, 32767, 50);
    // Configuration: level exponent and pre-emphasis coefficients.
    int16_t coef[2] = {-13258, 32767};
    EXPECT_EQ(qzxCDMCsetConfig(c, 1, coef), 0);
    EXPECT_EQ(c->a, -13258);
    EXPECT_EQ(qzxCDMCsetConfig(c, 2, coef), 1);
    int16_t g = 3, back = 0;
    EXPECT_EQ(qzxCDMCsetConfig(c, 0, &g), 0);
    EXPECT_EQ(qzxCDMCgetConfig(c, 0, &back), 0);
    EXPECT_EQ(back, 3);
}

TEST_F(NhspBlocks, PreEmphasisIsTheFirstOrderRecursion)
{
    QzxCDMC *c = qzxCDMCnew();
    ASSERT_NE(c, nullptr);
    std::vector<int16_t> x = {10000, 10000, -32768, 0, 500};
    std::vector<int16_t> want;
    int32_t y = 0;
    for (int16_t v : x) {
        // The sum is made unsigned because it can leave 32 bits, and it must wrap. The outputs
        // begin 9999, 5498; the third sum, for -32768, is -2309620108, which wraps to 1985347188
        // and gives 30293.
        y = int16_t(int32_t(uint32_t(2 * v * 32767) + uint32_t(2 * -14751 * y)) >> 16);
        want.push_back(int16_t(y));
    }
    qzxCDMCctrlFreqPreemph(c, x.data(), int(x.size()));
    EXPECT_EQ(x, want);
    // The last output stays in the object as the feedback term for the next block.
    EXPECT_EQ(c->y, want.back());
}

TEST_F(NhspBlocks, PowerAnalyzerSumsTheLastBlocks)
{
    QzxPA *pa = qzxPAnew();
    ASSERT_NE(pa, nullptr);
    std::vector<int16_t> a(40, 320), b(40, -640), z(40, 0);
    // 40 * 320 / 32 = 400, and 40 * 640 / 32 = 800. Both power calls work on the same history: by
    // the third call the 400 of the first block has dropped out.
    EXPECT_EQ(qzxPAgetSplxPower(pa, a.data(), 40), 400);
    EXPECT_EQ(qzxPAgetSplxPower(pa, b.data(), 40), 400 + 800);
    EXPECT_EQ(qzxPAgetFdxPower(pa, z.data(), 40), 800);
    EXPECT_EQ(qzxPAgetSplxPower(pa, z.data(), 40), 800);
    EXPECT_EQ(pa->last, 800);
    // The magnitude of -32768 is 32768.
    std::vector<int16_t> m(40, 0);
    m[0] = -32768;
    // 32768 / 32 = 1024. Negating -32768 in 16 bits would give -32768 again, so the magnitude
    // needs a wider type.
    EXPECT_EQ(qzxPAgetFdxPower(pa, m.data(), 40), 1024);
}

TEST_F(NhspBlocks, SilenceControllerStartUpSilenceAndSound)
{
    QzxSC *sc = qzxSCnew();
    ASSERT_NE(sc, nullptr);
    std::vector<int16_t> quiet(40, 0), loud(40);
    for (int i = 0; i < 40; i++)
        loud[size_t(i)] = int16_t(i % 2 ? 400 : -400);
    // After creation, 101 quiet blocks are still reported as sound (0); the next is the first
    // reported as silence (1).
    for (int i = 0; i < 101; i++)
        ASSERT_EQ(qzxSCdetectSilence(sc, quiet.data(), 40), 0) << i;
    EXPECT_EQ(qzxSCdetectSilence(sc, quiet.data(), 40), 1);
    EXPECT_EQ(qzxSCdetectSilence(sc, loud.data(), 40), 1);
    EXPECT_EQ(qzxSCdetectSilence(sc, loud.data(), 40), 1);
    // The state has already changed while the call still returned 1; the new state shows in the
    // result of the next call. The end of the sound below lags in the same way.
    EXPECT_EQ(sc->state, SC_SOUND);
    EXPECT_EQ(qzxSCdetectSilence(sc, loud.data(), 40), 0);
    // The sound ends after the sound-stop blocks below the threshold.
    int32_t stop = 3;
    ASSERT_EQ(qzxSCsetConfig(sc, 0, &stop), 0);
    EXPECT_EQ(qzxSCdetectSilence(sc, quiet.data(), 40), 0);
    EXPECT_EQ(qzxSCdetectSilence(sc, quiet.data(), 40), 0);
    EXPECT_EQ(qzxSCdetectSilence(sc, quiet.data(), 40), 0);
    EXPECT_EQ(sc->state, SC_SILENCE);
    EXPECT_EQ(qzxSCdetectSilence(sc, quiet.data(), 40), 1);
    // Measures: |differences| >> 3 summed, and changes of "rising by more than 9".
    EXPECT_EQ(sc->energy, 0);
    qzxSCdetectSilence(sc, loud.data(), 40);
    // Neighbouring samples differ by 800, which counts 100 after the shift. A block of 40 has 39
    // such pairs, so the energy is 3900, and the direction flips at each pair.
    EXPECT_EQ(sc->energy, 39 * (800 >> 3));
    EXPECT_EQ(sc->activity, 39);
    // Init without full keeps the block counts; the time-out is never touched.
    int32_t t = 700, back = 0;
    ASSERT_EQ(qzxSCsetConfig(sc, 2, &t), 0);
    qzxSCinit(sc, 0);
    EXPECT_EQ(sc->soundStop, 3);
    EXPECT_EQ(qzxSCgetConfig(sc, 2, &back), 0);
    EXPECT_EQ(back, 700);
    back = 5;
    // A refused read leaves the caller's variable as it was.
    EXPECT_EQ(qzxSCgetConfig(sc, 1, &back), 1);
    EXPECT_EQ(back, 5);
    qzxSCinit(sc, 1);
    EXPECT_EQ(sc->soundStop, 200);
    EXPECT_EQ(sc->initialPlay, 100);
}

TEST_F(NhspBlocks, ToneIncrementsDurationAndRestart)
{
    // A full turn is 65536 at 8000 samples a second, so the increment is f * 8.192 rounded down:
    // 1100 Hz gives 9011.2, kept as 9011.
    struct Inc {
        int32_t f;
        uint32_t inc;
    } incs[] = {{1100, 9011}, {2100, 17203}, {0, 0}, {1000, 8192}, {4000, 32768}};
    for (const Inc &i : incs)
        EXPECT_EQ(qzxTGincrement(i.f), i.inc) << i.f;
    QzxTG *tg = qzxTGnew();
    ASSERT_NE(tg, nullptr);
    TgToneParams p = {1100, 10000, 0, 0, TG_DUAL, 4000};
    qzxTGsetConfig(tg, &p);
    int16_t out[40];
    int32_t left = 0;
    // The duration is in samples: 4000 / 40 = 100 calls, and only the last may return 0 left.
    for (int call = 1; call <= 100; call++) {
        left = qzxTGgenerateTone(tg, out, 40);
        if (call < 100) {
            ASSERT_GT(left, 0) << call;
        }
    }
    EXPECT_EQ(left, 0);
    EXPECT_EQ(tg->state, 0);
    EXPECT_EQ(tg->increment1, 9011u);
    // The first sample of a tone is one increment in.
    qzxTGsetConfig(tg, &p);
    qzxTGgenerateTone(tg, out, 40);
    // The sine is looked up in 256 steps per half turn: 9011 >> 7 = 70, the 70th step.
    int32_t s = int32_t(std::floor(32767.0 * std::sin(3.14159265358979323846 * ((9011 >> 7) & 0xFF) / 256)));
    EXPECT_EQ(out[0], int16_t((2 * 10000 * s) >> 16));
}

TEST_F(NhspBlocks, DualToneInStepWrapsAboveFullScale)
{
    QzxTG *tg = qzxTGnew();
    ASSERT_NE(tg, nullptr);
    TgToneParams p = {1000, 32767, 1000, 32767, TG_DUAL, 80};
    qzxTGsetConfig(tg, &p);
    int16_t out[80];
    qzxTGgenerateTone(tg, out, 40);
    qzxTGgenerateTone(tg, out + 40, 40);
    // 1000 Hz: phase 8192 per sample; sample 1 at 16384 is the peak.
    EXPECT_EQ(out[0], int16_t(2 * ((2 * 32767 * 23169) >> 16)));
    // Each tone gives 32765 here; the sum 65530 does not fit 16 bits and becomes -6.
    EXPECT_EQ(out[1], int16_t(uint16_t(2 * ((2 * 32767 * 32766) >> 16))));
    EXPECT_LT(out[1], 0); // wrapped
}

TEST_F(NhspBlocks, AnsamStartsAtZeroAndReversesEvery3600Samples)
{
    QzxTG *tg = qzxTGnew();
    ASSERT_NE(tg, nullptr);
    // Frequencies and amplitudes are zero, yet a signal is expected: this kind brings its own 2100
    // Hz carrier with 15 Hz amplitude modulation.
    TgToneParams p = {0, 0, 0, 0, TG_ANSAM, 8000};
    qzxTGsetConfig(tg, &p);
    std::vector<int16_t> out(8000);
    for (int i = 0; i < 8000; i += 40)
        qzxTGgenerateTone(tg, out.data() + i, 40);
    EXPECT_EQ(out[0], 0);
    const double pi = 3.14159265358979323846;
    // The indexes sit on both sides of the reversals at 3600 and 7200.
    for (int i : {1, 100, 3599, 3600, 3601, 7199, 7200, 7999}) {
        // Half a turn is added in even stretches of 3600 samples and none in odd ones. The
        // constant is a float widened to double, so it differs slightly from pi above.
        double offset = (i / 3600) % 2 == 0 ? double(3.14159265f) : 0.0;
        double want = 1783.679 * std::sin(2 * pi * 2100 * i / 8000 + offset) * (1 - 0.2 * std::sin(2 * pi * 15 * i / 8000));
        EXPECT_EQ(out[size_t(i)], int16_t(want)) << i;
    }
    // Across the reversal the carrier jumps by half a period.
    EXPECT_GT(std::abs(out[3600] - out[3599]), 1000);
}

TEST_F(NhspBlocks, UnknownToneKindIsSilenceForItsDuration)
{
    QzxTG *tg = qzxTGnew();
    ASSERT_NE(tg, nullptr);
    TgToneParams p = {1000, 20000, 0, 0, 7, 80};
    qzxTGsetConfig(tg, &p);
    int16_t out[40];
    for (int k = 0; k < 2; k++) {
        // Filled with ones so that samples the generator fails to write are noticed.
        for (int16_t &v : out)
            v = 1;
        int32_t left = qzxTGgenerateTone(tg, out, 40);
        // 80 samples in all: 40 left after the first call, 0 after the second.
        EXPECT_EQ(left, 40 - 40 * k);
        for (int16_t v : out)
            EXPECT_EQ(v, 0);
    }
}

} // namespace
