// The PCPM tone table: the checks of a host table (one mutation of the
// default table per failure code), the scaling between host and board
// time, the widening of narrow segment windows, the report of the board
// table in host form and the detector parameters for the DSP.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "callprog.h"

namespace {

// Host form of table 1 as the tests' starting point. The calls are checked with EXPECT because
// gtest's ASSERT macros return without a value and so cannot stand in a function that returns one;
// a failure here is recorded but the caller still runs on.
PcpmParam2_s default_host()
{
    EXPECT_EQ(InitializePcpm(4), 0);
    PcpmParam2_s h;
    EXPECT_EQ(GetPcpmTable2(1, &h), 0);
    return h;
}

// Round trip: the board table is reported in host form, and that report, unedited, must be
// accepted when built again. The mutation test relies on this, since otherwise a refusal there
// could come from the starting table and not from the change.
TEST(PcpmTable, TheDefaultTableReportsInHostFormAndPassesItsChecks)
{
    PcpmParam2_s h = default_host();
    EXPECT_EQ(sizeof h, 434u);
    EXPECT_EQ(h.StructureSize, 434);
    EXPECT_EQ(h.TableVersion, 512);
    // 15 rows in use means rows 0 to 14, so row 14 checked below is the last one reported and row
    // 15 must read as zeros. The array has 16 rows; a size of 17 is refused with code 58.
    EXPECT_EQ(h.TableSize, 15);
    EXPECT_EQ(h.MaxStartSilence, 2667);
    EXPECT_EQ(h.Tones[3].seg[1].maxOn, 293);
    EXPECT_EQ(h.Tones[14].seg[0].freq2, 2100);
    EXPECT_EQ(h.Tones[15].type, 0); // rows past TableSize are not reported
    EXPECT_EQ(h.Tones[15].toneId, 0);
    PcpmTableError e;
    EXPECT_EQ(BuildPcpmTable2(1, &h, &e), 0);
    EXPECT_EQ(PCPM_BoardTable(1)->tableFlags, 0x0D);
    EXPECT_EQ(PCPM_BoardTable(1)->size, 430);
    // Table 2 has no board table: the lookup gives null and the report returns 3, the same value
    // BuildPcpmTable2 returns for a refused table.
    EXPECT_EQ(PCPM_BoardTable(2), nullptr);
    EXPECT_EQ(GetPcpmTable2(2, &h), 3);
}

// One edit to a good host table and the error record it must produce. Depending on the code, index
// is a filter, a tone row or one of the must-be-zero fields, and sub is the segment within the
// row; -1 means not applicable. The table number comes last with a default so that entries may
// leave it out.
struct Mutation {
    const char *what;
    std::function<void(PcpmParam2_s &)> change;
    int code, index, sub;
    int table = 1;
};

TEST(PcpmTable, EachCheckRefusesItsMutationAndKeepsTheBoardTable)
{
    // An entry may break more than one rule, so the expected code also fixes the order of the
    // checks. MaxStartSound 7 is below the row windows too, which alone would give 86, yet 62 is
    // expected: the general limits are judged before the rows. The minimum silence depends on the
    // row type: 7 is refused on row 1, but 11 already on the terminating row 0. A broken pair is
    // reported against its first row: changing row 5 gives index 4.
    const Mutation cases[] = {
        {"table 2", [](PcpmParam2_s &) {}, 83, -1, -1, 2},
        {"structure size", [](PcpmParam2_s &h) { h.StructureSize = 433; }, 69, -1, -1},
        {"byte after EnableAnswerAnalysis", [](PcpmParam2_s &h) { h.zero31 = 1; }, 68, 0, -1},
        {"byte after TableSize", [](PcpmParam2_s &h) { h.zero57 = 1; }, 68, 1, -1},
        {"reserved bytes", [](PcpmParam2_s &h) { h.reserved44[5] = 1; }, 68, 100, -1},
        {"version 0x0100", [](PcpmParam2_s &h) { h.TableVersion = 0x0100; }, 67, -1, -1},
        {"cover above 100", [](PcpmParam2_s &h) { h.FrequencyCover = 101; }, 95, -1, -1},
        {"MinSpeech 0", [](PcpmParam2_s &h) { h.MinSpeech = 0; }, 88, -1, -1},
        {"PvcSpike not below MinSpeech", [](PcpmParam2_s &h) { h.PvcSpike = 3; }, 88, -1, -1},
        {"no rows", [](PcpmParam2_s &h) { h.TableSize = 0; }, 58, -1, -1},
        {"17 rows", [](PcpmParam2_s &h) { h.TableSize = 17; }, 58, -1, -1},
        {"answer analysis 16", [](PcpmParam2_s &h) { h.EnableAnswerAnalysis = 16; }, 94, -1, -1},
        {"answer analysis without a condition", [](PcpmParam2_s &h) { h.EnableAnswerAnalysis = 8; }, 94, -1, -1},
        {"MaxStartSound not above SoundSpike", [](PcpmParam2_s &h) { h.MaxStartSound = 7; }, 62, -1, -1},
        {"MaxStartSilence not above SoundDropout", [](PcpmParam2_s &h) { h.MaxStartSilence = 7; }, 61, -1, -1},
        {"MaxAnswerVoice", [](PcpmParam2_s &h) { h.MaxAnswerVoice = 3; }, 89, -1, -1},
        {"MaxAnswerSilence", [](PcpmParam2_s &h) { h.MaxAnswerSilence = 6; }, 90, -1, -1},
        {"MaxInitialAnswerSilence", [](PcpmParam2_s &h) { h.MaxInitialAnswerSilence = 6; }, 91, -1, -1},
        {"FrequencyLock above SoundSpike", [](PcpmParam2_s &h) { h.FrequencyLock = 8; }, 57, -1, -1},
        {"filter out of band", [](PcpmParam2_s &h) { h.Frequencies[4] = 3701; }, 59, 4, -1},
        {"coefficient too large", [](PcpmParam2_s &h) { h.Coefficients[3] = 31901; }, 60, 3, -1},
        {"MinEnergy 0", [](PcpmParam2_s &h) { h.MinEnergy = 0; }, 63, -1, -1},
        {"Twist 0", [](PcpmParam2_s &h) { h.Twist = 0; }, 64, -1, -1},
        {"InToOut 0", [](PcpmParam2_s &h) { h.InToOut = 0; }, 65, -1, -1},
        {"InToIn 0", [](PcpmParam2_s &h) { h.InToIn = 0; }, 66, -1, -1},
        {"unknown type bit", [](PcpmParam2_s &h) { h.Tones[2].type = 0x0010; }, 72, 2, -1},
        {"wildcard while optimising", [](PcpmParam2_s &h) { h.Tones[2].type = 0x0080; }, 70, 2, -1},
        {"second of a pair alone", [](PcpmParam2_s &h) { h.Tones[2].type = 0x0100; }, 73, 2, -1},
        {"cadence and terminating", [](PcpmParam2_s &h) { h.Tones[2].type = 0x0005; }, 74, 2, -1},
        {"continuous with cadence", [](PcpmParam2_s &h) { h.Tones[8].type = 0x0009; }, 76, 8, -1},
        {"Freq1 out of band", [](PcpmParam2_s &h) { h.Tones[1].seg[0].freq1 = 200; }, 77, 1, 0},
        {"Freq2 out of band", [](PcpmParam2_s &h) { h.Tones[1].seg[0].freq2 = 3800; }, 78, 1, 0},
        {"not a filter", [](PcpmParam2_s &h) { h.Tones[1].seg[0].freq2 = 700; }, 79, 1, 0},
        {"equal frequencies", [](PcpmParam2_s &h) { h.Tones[1].seg[0].freq1 = 620; }, 80, 1, 0},
        {"sound not above SoundSpike", [](PcpmParam2_s &h) { h.Tones[1].seg[0].minOn = 7; }, 81, 1, 0},
        {"silence not above SoundDropout", [](PcpmParam2_s &h) { h.Tones[1].seg[1].minOn = 7; }, 81, 1, 1},
        {"terminating silence not above TermDropout", [](PcpmParam2_s &h) { h.Tones[0].seg[1].minOn = 11; }, 81, 0,
         1},
        {"silence reaching MaxStartSilence", [](PcpmParam2_s &h) { h.Tones[3].seg[1].maxOn = 2667; }, 85, 3, 1},
        {"sound reaching MaxStartSound", [](PcpmParam2_s &h) { h.Tones[3].seg[0].maxOn = 333; }, 86, 3, 0},
        {"continuous reaching MaxStartSound", [](PcpmParam2_s &h) { h.Tones[13].seg[0].minOn = 333; }, 86, 13, 0},
        {"MaxOn below MinOn", [](PcpmParam2_s &h) { h.Tones[1].seg[0].maxOn = 14; }, 82, 1, 0},
        {"equal segments", [](PcpmParam2_s &h) { h.Tones[1].seg[1] = h.Tones[1].seg[0]; }, 96, 1, -1},
        {"pair without its second row", [](PcpmParam2_s &h) { h.Tones[5].type = 0x0003; }, 71, 4, -1},
    };
    for (const Mutation &m : cases) {
        PcpmParam2_s h = default_host();
        // A copy by value, not the pointer, because the comparison after the build needs the
        // contents from before it.
        PcpmTable before = *PCPM_BoardTable(1);
        m.change(h);
        // Both positions start at 7, which no case expects, so an expected -1 passes only if the
        // build really wrote it.
        PcpmTableError e = {0, 7, 7};
        EXPECT_EQ(BuildPcpmTable2(m.table, &h, &e), 3) << m.what;
        EXPECT_EQ(e.code, m.code) << m.what;
        EXPECT_EQ(e.index, m.index) << m.what;
        EXPECT_EQ(e.subIndex, m.sub) << m.what;
        // The whole table is compared, so a build that stored some fields before finding the error
        // would fail here.
        EXPECT_EQ(memcmp(&before, PCPM_BoardTable(1), sizeof before), 0) << m.what;
    }
}

// Going to board time a value v becomes (16 x v + 8) / 15 in integer division: 15 gives 248 / 15 =
// 16. Results too large for the field stop at its maximum: 255 would give 272 and stays 255 in a
// byte. The largest input used that still fits in 16 bits is 61437, giving 65533.
TEST(PcpmTable, HostAndBoardTime)
{
    PcpmParam2_s h;
    // Scaling does no validity checks, so a cleared table with a few fields set is enough,
    // although BuildPcpmTable2 would refuse it.
    memset(&h, 0, sizeof h);
    h.MaxStartSound = 15;
    h.Tones[0].seg[0].minOn = 15;
    h.Tones[0].seg[0].maxOn = 65535;
    h.Tones[0].seg[1].maxOn = 61437;
    h.SoundSpike = 255; // saturates in the byte
    h.SoundDropout = 15;
    h.MaxAnswerAnalysis = 65535;
    TimeSliceAdjust(&h);
    EXPECT_EQ(h.MaxStartSound, 16);
    EXPECT_EQ(h.Tones[0].seg[0].minOn, 16);
    EXPECT_EQ(h.Tones[0].seg[0].maxOn, 65535);
    EXPECT_EQ(h.Tones[0].seg[1].maxOn, 65533); // (16 x 61437 + 8) / 15
    EXPECT_EQ(h.SoundSpike, 255);
    EXPECT_EQ(h.SoundDropout, 16);
    EXPECT_EQ(h.MaxAnswerAnalysis, 65535);
    TimeSliceReturn(&h);
    EXPECT_EQ(h.MaxStartSound, 15);
    EXPECT_EQ(h.Tones[0].seg[0].minOn, 15);
    // 65535 has to survive the way back unscaled; 15/16 of it would be 61439, and a window without
    // an upper limit would turn into a limited one.
    EXPECT_EQ(h.Tones[0].seg[0].maxOn, 65535);
    EXPECT_EQ(h.SoundDropout, 15);
}

// A window spanning 4 is stretched to 6, without letting its minimum fall to the spike limit: 14
// to 18 becomes 13 to 19, but 8 to 12 becomes 8 to 14, since a minimum of 7 would be refused. A
// span of 10 is left alone. That 30 to 40 is stored as 30 to 40 also shows that the build does not
// apply the 16/15 time scaling here.
TEST(PcpmTable, NarrowWindowsAreWidened)
{
    struct Case {
        uint16_t type;
        PcpmSegmentRow seg;
        uint16_t minOn, maxOn; // stored
    } cases[] = {
        {0x0001, {440, 480, 14, 18}, 13, 19},   // SoundSpike 7: one down, one up
        {0x0001, {440, 480, 8, 12}, 8, 14},     // at the spike limit + 1: two up
        {0x0001, {440, 480, 30, 40}, 30, 40},   // wide enough
        {0x0001, {480, 440, 30, 40}, 30, 40},   // frequencies in ascending order
    };
    for (const Case &c : cases) {
        PcpmParam2_s h = default_host();
        // Type and first segment are both replaced in each pass, so nothing from the previous
        // case's row can affect the result.
        h.Tones[7].type = c.type;
        h.Tones[7].seg[0] = c.seg;
        // The error record may be null, at least for a table that is accepted. ASSERT stops the
        // test here because the stored row means nothing if the build was refused.
        ASSERT_EQ(BuildPcpmTable2(1, &h, nullptr), 0) << c.seg.minOn;
        const PcpmSegmentRow &s = PCPM_BoardTable(1)->Tones[7].seg[0];
        EXPECT_EQ(s.minOn, c.minOn) << c.seg.minOn;
        EXPECT_EQ(s.maxOn, c.maxOn) << c.seg.minOn;
        // Strictly less: the 480, 440 case must have been swapped on storing, and equal
        // frequencies are refused with code 80.
        EXPECT_LT(s.freq1, s.freq2);
    }
    // Puts the default back so that the edited row 7 does not reach later tests in the same
    // process. The maximum of 19 shows that the reset restores the unwidened window; widening 15
    // to 19 by one each way would have left 20.
    EXPECT_EQ(ResetPcpmTable(1), 0);
    EXPECT_EQ(PCPM_BoardTable(1)->Tones[1].seg[0].maxOn, 19);
}

TEST(PcpmTable, DetectorParametersForTheDsp)
{
    // Called for its InitializePcpm; the returned host table is not needed.
    default_host();
    PcpmDspParams p;
    uint16_t wb = 0;
    GetDspParams(1, &p, &wb);
    EXPECT_EQ(wb, 32);
    // Filter 0 is 350 Hz, and 31538 is 32768 x cos(2 pi x 350 / 8000) rounded. Filter 4 has no
    // frequency in the default table and carries -32768.
    EXPECT_EQ(p.coefficients[0], 31538);
    EXPECT_EQ(p.coefficients[4], -32768);
    EXPECT_EQ(p.minEnergy, 2);
    EXPECT_EQ(p.twist, 4125);
    EXPECT_EQ(p.inToOut, 8171);
    EXPECT_EQ(p.inToIn, 16304);
    // p is declared without an initialiser, so these words must be cleared by GetDspParams itself.
    for (uint32_t z : p.zero)
        EXPECT_EQ(z, 0u);
}

} // namespace
