// Tone segment analysis: code comparisons, the deglitcher and its
// clean-ups, the segment stack, the tone-table scan and match merging, on
// small fixtures of sample values and table rows.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "detector.h"

namespace {

int feed(DeglitchStructure *d, int value, PcpmCleanup cleanup = CleanupOutboundDeglitchStructure)
{
    return Deglitch(d, value, CompareSound, ConsolidateSound, cleanup, nullptr);
}

TEST(PcpmSegments, ASoundRunBecomesStableOnceLongerThanTheSpikeLimit)
{
    DeglitchStructure d;
    InitializeDeglitchStructure(&d, 7, 7);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(feed(&d, PCPM_SOUND), 0) << i;
    EXPECT_EQ(feed(&d, PCPM_SOUND), 1);
    ASSERT_EQ(d.count, 1);
    EXPECT_EQ(d.segments[0].duration, 8u);
    EXPECT_EQ(d.lastDeglitched, 0);
}

TEST(PcpmSegments, AShortSoundInStableSilenceIsAbsorbed)
{
    DeglitchStructure d;
    InitializeDeglitchStructure(&d, 7, 7);
    for (int i = 0; i < 10; i++)
        feed(&d, 0);
    ASSERT_EQ(d.lastDeglitched, 0);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(feed(&d, PCPM_SOUND), 0);
    EXPECT_EQ(d.count, 2);
    EXPECT_EQ(feed(&d, 0), 1);
    ASSERT_EQ(d.count, 1);
    EXPECT_EQ(d.segments[0].value, 0);
    EXPECT_EQ(d.segments[0].duration, 14u);
    EXPECT_EQ(d.pending, 0u);
}

TEST(PcpmSegments, The19thSegmentPurgesTheSixOldest)
{
    DeglitchStructure d;
    InitializeDeglitchStructure(&d, 100, 100);
    for (int i = 0; i < 18; i++)
        feed(&d, i % 2 ? PCPM_SOUND : 0x0801 + (i & 6));
    EXPECT_EQ(d.count, 18);
    feed(&d, 0x0805);
    EXPECT_EQ(d.count, 13);
    // A push onto a full stack drops the oldest and counts it.
    DeglitchStructure s;
    InitializeDeglitchStructure(&s, 1, 1);
    Segment g;
    for (int i = 0; i < 21; i++) {
        InitializeSegment(&g, i, 1);
        StackPush(&s, &g);
    }
    EXPECT_EQ(s.count, 20);
    EXPECT_EQ(s.dropped, 1);
    EXPECT_EQ(s.segments[0].value, 1);
}

// Background analysis keeps the tones and one stretch of noise between
// them: short runs of noise after a stable tone become one deglitched
// silence once they outlast the dropout limit.
TEST(PcpmSegments, BackgroundKeepsTonesAndOneStretchOfNoise)
{
    DeglitchStructure d;
    InitializeDeglitchStructure(&d, 2, 3);
    auto bg = [&](int v) {
        return Deglitch(&d, v, CompareFrequency, ConsolidateFrequency, CleanupBackgroundDeglitchStructure,
                        AdjustBackgroundNoiseDuration);
    };
    for (int i = 0; i < 5; i++)
        bg(0x0801);
    ASSERT_EQ(d.count, 1);
    EXPECT_EQ(bg(0x1100), 0);
    EXPECT_EQ(bg(0), 0);
    EXPECT_EQ(bg(0x1100), 0);
    EXPECT_EQ(bg(0), 1); // the fourth glitch: noise longer than the dropout limit
    ASSERT_EQ(d.count, 2);
    EXPECT_EQ(d.segments[1].value, 0);
    EXPECT_EQ(d.segments[1].duration, 4u);
    EXPECT_EQ(d.segments[1].deglitched, 1);
    for (int i = 0; i < 3; i++)
        bg(0x0801);
    ASSERT_EQ(d.count, 3);
    EXPECT_EQ(d.segments[0].value, 0x0801);
    EXPECT_EQ(d.segments[1].duration, 4u);
    EXPECT_EQ(d.segments[2].value, 0x0801);
    EXPECT_EQ(d.segments[2].duration, 3u);
    EXPECT_EQ(d.lastDeglitched, 2);
    EXPECT_EQ(d.previousDeglitched, 1);
}

TEST(PcpmSegments, CodeComparisons)
{
    struct Case {
        int (*f)(int, int);
        int a, b;
        bool same;
    } cases[] = {
        {CompareAnswer, PCPM_SOUND, PCPM_VOICE, true},
        {CompareAnswer, 0, PCPM_SOUND, false},
        {CompareAnswer, -1, PCPM_SOUND, false},
        {CompareAnswer, 0, 0, true},
        {CompareSound, PCPM_SOUND, PCPM_SOUND, true},
        {CompareSound, PCPM_SOUND, 0, false},
        {CompareFrequency, 0x8012, 0x8021, true},       // one dual tone, filters in any order
        {CompareFrequencyStrict, 0x8012, 0x8021, true},
        {CompareFrequency, 0x0803, 0x0803, true},
        {CompareFrequency, 0x0803, 0x0804, false},
        {CompareFrequencyStrict, 0x0803, 0x8013, false}, // single against dual
        {CompareFrequency, 0x1100, 0x1100, true},
        {CompareFrequency, 0x1100, 0x0000, false},       // noise class against silence
        {CompareFrequencyStrict, 0x8823, 0x8823, true},
        {CompareFrequencyStrict, 0x8823, 0x8832, false}, // 0x88xx compared whole
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.f(c.a, c.b) == 0, c.same) << std::hex << c.a << " " << c.b;
    EXPECT_EQ(NormalizeIndex(0x8012), 0x21);
    EXPECT_EQ(ConsolidateFrequency(0x0803, 0x8013), 0x8013);
    EXPECT_EQ(ConsolidateFrequency(0x0803, 0x8823), 0x0803);
    EXPECT_EQ(ConsolidateAnswer(PCPM_SOUND | 200, PCPM_VOICE | 100), PCPM_SOUND | 255);
    EXPECT_EQ(ConsolidateAnswer(0, PCPM_VOICE), 0);
}

PcpmTable one_row(PcpmToneRow r)
{
    PcpmTable t = DefaultPcpmTable;
    t.toneCount = 1;
    t.Tones[0] = r;
    return t;
}

TEST(PcpmSegments, ScanningTheToneTable)
{
    // Busy: 480 + 620 Hz (filters 2 and 3), 15 to 19 on and off.
    PcpmTable busy = one_row({0, {{480, 620, 15, 19}, {0, 0, 15, 19}}, 7, 0});
    EXPECT_EQ(ScanToneTable(&busy, 0, 20, 0, 0), 0);
    EXPECT_EQ(ScanToneTable(&busy, 0, 16, 0, 0), 1);
    EXPECT_EQ(ScanToneTable(&busy, 0x8023, 16, 0, 0), 1);
    EXPECT_EQ(ScanToneTable(&busy, 0x8032, 16, 0, 0), 1);
    EXPECT_EQ(ScanToneTable(&busy, 0x8023, 10, 0, 0), 0);
    EXPECT_EQ(ScanToneTable(&busy, 0x8023, 10, 0, 1), 1); // relaxed: no minimum
    EXPECT_EQ(ScanToneTable(&busy, 0x8023, 16, PCPM_TONE_TERMINATING, 0), 0);
    // A continuous tone matched by its minimum only: CED, 2100 Hz (filter 6).
    PcpmTable ced = one_row({PCPM_TONE_CONTINUOUS, {{0, 2100, 66, 65535}, {0, 0, 0, 0}}, 15, 0});
    EXPECT_EQ(ScanToneTable(&ced, 0x0806, 66, 0, 0), 1);
    EXPECT_EQ(ScanToneTable(&ced, 0x0806, 65, 0, 0), 0);
    // 0x88xx also as the single tone of its low filter.
    EXPECT_EQ(ScanToneTable(&ced, 0x8826, 70, 0, 0), 1);
    // Both rows of a pair share the first row's bit: 250 samples of silence
    // fit ringback's off time (row 3) and the pair of rows 4 and 5 (row 5's
    // off time), which answers as bit 4, not 5.
    PcpmTable pair = DefaultPcpmTable;
    EXPECT_EQ(ScanToneTable(&pair, 0, 250, 0, 0), 1u << 3 | 1u << 4);
}

TEST(PcpmSegments, MergingMatches)
{
    const PcpmTable &t = DefaultPcpmTable;
    MatchInfo cur, prev, scan;
    ResetMatchInfo(&cur);
    prev = cur;
    prev.mask = 0x0006;
    prev.cycles = 2;
    scan = cur;
    scan.mask = 0x0008;
    scan.relaxed = 0;
    EXPECT_EQ(MergeMatchInfo(&cur, &scan, &prev, &t), 0);
    EXPECT_EQ(cur.mask, 0x0008);
    EXPECT_EQ(cur.cycles, 1u);
    EXPECT_EQ(cur.toneId, 8);
    EXPECT_EQ(cur.valid, 1);
    prev = cur;
    scan.mask = 0x0088;
    EXPECT_EQ(MergeMatchInfo(&cur, &scan, &prev, &t), 1);
    EXPECT_EQ(cur.mask, 0x0008);
    EXPECT_EQ(cur.cycles, 2u);
    // A cadence tone that breaks off: strict 1 or 8, relaxed 2 or 13.
    MatchInfo none = scan;
    none.mask = 0;
    EXPECT_EQ(CompareMatches(&none, &cur), 8);
    none.relaxed = 1;
    EXPECT_EQ(CompareMatches(&none, &cur), 13);
    MatchInfo other = scan;
    other.mask = 0x0002;
    EXPECT_EQ(CompareMatches(&other, &cur), 1);
    EXPECT_EQ(CompareMatches(&scan, &cur), 0);
}

} // namespace
