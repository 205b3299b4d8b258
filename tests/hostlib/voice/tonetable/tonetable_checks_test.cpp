// The tone-table checks: every numbered rule of the entry checks, each
// case a valid entry changed just enough to break that one rule; the clash
// rule; the file check; the master-table checks.
#include <functional>

#include "tonetable_fixture.h"

namespace pyrn::testing {
namespace {

using namespace pyrn::pcpm;

// A valid tone: type 1, 480 + 620 Hz, 28 to 34 units on and off.
PcpmLibEntry valid_entry()
{
    // Builds the baseline that each entry case starts from. Tests get a fresh copy, so a change
    // made by one case can't reach the next.
    PcpmLibEntry e;
    // Clears every byte, padding included: fields not set below are 0, and EntryRuleTest can
    // compare whole entries with memcmp.
    std::memset(&e, 0, sizeof(e));
    const uint16_t f[4] = {350, 440, 480, 620};
    for (int i = 0; i < 4; ++i)
        e.Filter.Freq[i] = f[i];
    // Run only after the frequencies are in place. The cases that later change Freq do not call it
    // again, and FilterEdges still expects 0 from such an entry.
    recompute_coefficients(e.Filter);
    e.Filter.MinEnergy = 2;
    e.Filter.Twist = 4096;
    e.Filter.InToOut = 8192;
    e.Filter.InToIn = 16384;
    // The defaults go in before the table size and filter, so that these two stand over whatever
    // the defaults hold.
    reset_defaults(&e.Table);
    e.Table.TableSize = 1;
    // The filter is held twice. Cases that edit e.Filter leave this copy at its valid values.
    e.Table.Filter = e.Filter;
    ZumeEntry &z = e.Entry;
    std::snprintf(z.Name, sizeof(z.Name), "Busy");
    // -1 stands for a tone that is not continuous. T38Type1Continuous sets 50 here and must be
    // refused because the row is of type 1.
    z.ContinuousOn = -1;
    z.Kind = 2;
    z.Tone1 = row(0x0001, {480, 620, 28, 34}, {0, 0, 28, 34}, 1);
    // The nominal times must lie within the limits of their segment: 31 is the middle of 28 to 34,
    // while the 40 used by T19OnTime and T23OffTime falls outside.
    z.OnTime1 = 31;
    z.OffTime1 = 31;
    return e;
}

// One broken rule: change edits a fresh valid entry and code is the result expected from the
// check. The name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
struct CodeCase {
    const char *name;
    int code;
    std::function<void(PcpmLibEntry &)> change;
};

// Lets GoogleTest print a failing case by its name; without it the parameter would appear as raw
// bytes. It has to stay in the same namespace as CodeCase to be found.
std::ostream &operator<<(std::ostream &o, const CodeCase &c) { return o << c.name; }

class EntryRuleTest : public ToneTableTest, public ::testing::WithParamInterface<CodeCase> {};

// The control for the table below: if the baseline itself failed, the codes of the cases would
// prove nothing about their changes.
TEST_F(ToneTableTest, ValidEntryPasses)
{
    EXPECT_EQ(ZV_VerifyPCPMtableEntry(valid_entry()), 0);
}

TEST_P(EntryRuleTest, EachRuleGivesItsCode)
{
    PcpmLibEntry e = valid_entry();
    GetParam().change(e);
    // Copied after the change and before the check, so the memcmp below sees only what the check
    // itself might alter.
    const PcpmLibEntry before = e;
    EXPECT_EQ(ZV_VerifyPCPMtableEntry(e), GetParam().code);
    EXPECT_EQ(std::memcmp(&before, &e, sizeof(e)), 0);
}

using E = PcpmLibEntry;
// A change may break several rules at once, and the expected code then also fixes which one is
// reported. T22MinAboveMax sets MinOn to 40, above MaxOn 34, which puts the on time of 31 outside
// the limits too, yet 22 must come back and not 19. The filter cases use Freq[4], a slot the tone
// does not need, so its 480 and 620 Hz stay in the bank.
const CodeCase kEntryCases[] = {
    // filter rules
    {"F1Below300", 1, [](E &e) { e.Filter.Freq[4] = 299; }},
    {"F1Above3700", 1, [](E &e) { e.Filter.Freq[4] = 3701; }},
    {"F2Within39Hz", 2, [](E &e) { e.Filter.Freq[4] = 659; }},
    {"F2SameTwice", 2, [](E &e) { e.Filter.Freq[4] = 440; }},
    {"F3MinEnergy", 3, [](E &e) { e.Filter.MinEnergy = 0; }},
    {"F4Twist", 4, [](E &e) { e.Filter.Twist = 40000; }},
    {"F5InToOut", 5, [](E &e) { e.Filter.InToOut = 0; }},
    {"F6InToIn", 6, [](E &e) { e.Filter.InToIn = 32768; }},
    {"F7MinSpeech", 7, [](E &e) { e.Table.MinSpeech = 0; }},
    // tone rules
    {"T10TerminatingBit", 10, [](E &e) { e.Entry.Tone1.Type |= 0x0004; }},
    {"T10Type3WithType1", 10, [](E &e) { e.Entry.Tone1.Type = 0x0041; }},
    {"T38Type1Continuous", 38, [](E &e) { e.Entry.ContinuousOn = 50; }},
    {"T10UnknownBit", 10, [](E &e) { e.Entry.Tone1.Type |= 0x0010; }},
    {"T11Freq1", 11, [](E &e) { e.Entry.Tone1.Seg[0].Freq1 = 250; }},
    {"T36TerminatingSlot", 36,
     [](E &e) {
         // Moves 620 Hz from slot 3 to slot 5, so the tone's frequency is still in the bank but
         // outside the first four slots. The Type is the one T8TerminatingType1 uses; there 620 is
         // in slot 3 and the result is 8, so the slot rule has to be reported ahead of that one.
         e.Filter.Freq[3] = 0;
         e.Filter.Freq[5] = 620;
         e.Entry.Terminating = 1;
         e.Entry.Tone1.Type = 0x0005;
     }},
    {"T57NoFrequency", 57, [](E &e) { e.Entry.Tone1.Seg[0].Freq1 = e.Entry.Tone1.Seg[0].Freq2 = 0; }},
    {"T12Freq1NotFiltered", 12, [](E &e) { e.Entry.Tone1.Seg[0].Freq1 = 500; }},
    {"T13Freq2", 13, [](E &e) { e.Entry.Tone1.Seg[0].Freq2 = 3800; }},
    {"T14Freq2NotFiltered", 14, [](E &e) { e.Entry.Tone1.Seg[0].Freq2 = 700; }},
    {"T15ToneId", 15, [](E &e) { e.Entry.Tone1.ToneId = 0; }},
    {"T16ContinuousOn", 16, [](E &e) { e.Entry.ContinuousOn = -2; }},
    {"T17CadenceOnly", 17, [](E &e) { e.Entry.CadenceOnly = 2; }},
    {"T18ContinuousCadence", 18,
     [](E &e) {
         // The type 1 bit must go first: with it, a ContinuousOn of 50 gives 38, as in
         // T38Type1Continuous, and this rule would not be reached.
         e.Entry.Tone1.Type = 0;
         e.Entry.ContinuousOn = 50;
         e.Entry.CadenceOnly = 1;
     }},
    {"T20MaxOn", 20, [](E &e) { e.Entry.Tone1.Seg[0].MaxOn = 0; }},
    {"T21MinOn", 21, [](E &e) { e.Entry.Tone1.Seg[0].MinOn = 0; }},
    {"T22MinAboveMax", 22, [](E &e) { e.Entry.Tone1.Seg[0].MinOn = 40; }},
    {"T19OnTime", 19, [](E &e) { e.Entry.OnTime1 = 40; }},
    {"T28Tone2MaxOn", 28, [](E &e) { e.Entry.Tone2.Seg[0].MaxOn = 40000; }},
    {"T29Tone2MinOn", 29, [](E &e) { e.Entry.Tone2.Seg[0].MinOn = 40000; }},
    {"T30Tone2Order", 30,
     [](E &e) {
         // The valid entry leaves Tone2 at zero, so both limits are set here. Each is in range by
         // itself and only their order, 10 above 5, is wrong.
         e.Entry.Tone2.Seg[0].MinOn = 10;
         e.Entry.Tone2.Seg[0].MaxOn = 5;
     }},
    {"T27OnTime2", 27, [](E &e) { e.Entry.OnTime2 = 5; }},
    {"T24OffMaxOn", 24, [](E &e) { e.Entry.Tone1.Seg[1].MaxOn = 40000; }},
    {"T25OffMinOn", 25, [](E &e) { e.Entry.Tone1.Seg[1].MinOn = 40000; }},
    {"T26OffOrder", 26, [](E &e) { e.Entry.Tone1.Seg[1].MinOn = 40; }},
    {"T23OffTime", 23, [](E &e) { e.Entry.OffTime1 = 40; }},
    {"T32Tone2OffMax", 32, [](E &e) { e.Entry.Tone2.Seg[1].MaxOn = 40000; }},
    {"T33Tone2OffMin", 33, [](E &e) { e.Entry.Tone2.Seg[1].MinOn = 40000; }},
    {"T34Tone2OffOrder", 34,
     [](E &e) {
         // The same reversed pair as in T30Tone2Order, now in the off segment of the second row.
         e.Entry.Tone2.Seg[1].MinOn = 10;
         e.Entry.Tone2.Seg[1].MaxOn = 5;
     }},
    {"T31OffTime2", 31, [](E &e) { e.Entry.OffTime2 = 5; }},
    {"T35Terminating", 35, [](E &e) { e.Entry.Terminating = 2; }},
    {"T37EmptyName", 37, [](E &e) { e.Entry.Name[0] = '\0'; }},
    {"T37StarName", 37, [](E &e) { e.Entry.Name[0] = '*'; }},
    {"T37BlankName", 37, [](E &e) { e.Entry.Name[0] = ' '; }},
    {"T8TerminatingType1", 8,
     [](E &e) {
         // The flag and the 0x0004 bit of Type must agree, or the result is 10 as in
         // T10TerminatingBit. Here they do, and what remains wrong is the type 1 bit: 0x0005 is
         // 0x0004 with 0x0001.
         e.Entry.Terminating = 1;
         e.Entry.Tone1.Type = 0x0005;
     }},
    {"T9TerminatingCadence", 9,
     [](E &e) {
         e.Entry.Terminating = 1;
         // 0x0084 leaves out the type 1 bit, so rule 8 does not apply and 9 can be reported.
         e.Entry.Tone1.Type = 0x0084;
     }},
    {"T43Spike", 43, [](E &e) { e.Entry.Tone1.Seg[0].MinOn = 7; }},
    {"T45Dropout", 45,
     [](E &e) {
         e.Entry.Tone1.Seg[1].Freq1 = 440;
         // The nominal off time of 31 still lies within 7 to 34, so the time and order rules pass
         // and only the dropout comparison fails.
         e.Entry.Tone1.Seg[1].MinOn = 7;
     }},
    // parameter rules
    {"P83StructureSize", 83, [](E &e) { e.Table.StructureSize = 400; }},
    {"P59Version", 59, [](E &e) { e.Table.TableVersion = 255; }},
    {"P49StartSilence", 49, [](E &e) { e.Table.MaxStartSilence = 0; }},
    {"P84StartSilenceDropout", 84, [](E &e) { e.Table.MaxStartSilence = 7; }},
    {"P89StartSilenceOff", 89, [](E &e) { e.Table.MaxStartSilence = 30; }},
    {"P85StartSound", 85, [](E &e) { e.Table.MaxStartSound = 0; }},
    {"P62StartSoundSpike", 62, [](E &e) { e.Table.MaxStartSound = 7; }},
    {"P90StartSoundOn", 90, [](E &e) { e.Table.MaxStartSound = 30; }},
    {"P63MinSpeech", 63, [](E &e) { e.Table.MinSpeech = 1; }},
    {"P52MaxRings", 52, [](E &e) { e.Table.MaxRings = 0; }},
    {"P55MinCycles", 55, [](E &e) { e.Table.MinCycles = 0; }},
    {"P42SoundSpike", 42, [](E &e) { e.Table.SoundSpike = 0; }},
    {"P43PairedSpike", 43,
     [](E &e) {
         // 0x0003 adds the paired bit 0x0002 to type 1, which brings the second row into the
         // check. P88LockPaired uses the same Type with Tone2 left at zero and must get 88, so a
         // zero minimum there does not count as a spike.
         e.Entry.Tone1.Type = 0x0003;
         e.Entry.Tone2.Seg[0].MinOn = 5;
         e.Entry.Tone2.Seg[0].MaxOn = 10;
         // 7 lies within 5 to 10, so rule 27 passes and the short minimum of 5 is what fails.
         e.Entry.OnTime2 = 7;
     }},
    {"P44SoundDropout", 44, [](E &e) { e.Table.SoundDropout = 0; }},
    {"P45PairedDropout", 45,
     [](E &e) {
         // As in P43PairedSpike, but for the off segment: the nominal 7 is within 5 to 10, and the
         // minimum of 5 is too short against the dropout.
         e.Entry.Tone1.Type = 0x0003;
         e.Entry.Tone2.Seg[1].MinOn = 5;
         e.Entry.Tone2.Seg[1].MaxOn = 10;
         e.Entry.OffTime2 = 7;
     }},
    {"P46PvcSpike", 46, [](E &e) { e.Table.PvcSpike = 0; }},
    {"P48PvcDropout", 48, [](E &e) { e.Table.PvcDropout = 0; }},
    {"P86TermSpike", 86,
     [](E &e) {
         e.Entry.Terminating = 1;
         // Replaces type 1 with the terminating bit alone, since the two together give 8.
         e.Entry.Tone1.Type = 0x0004;
         // 30 is above the shortest on time of 28, so a valid tone could be taken for a spike.
         e.Table.TermSpike = 30;
     }},
    // a TermSpike of 0 counts as 2
    {"P86TermSpikeZeroIsTwo", 86,
     [](E &e) {
         e.Entry.Terminating = 1;
         e.Entry.Tone1.Type = 0x0004;
         e.Table.TermSpike = 0;
         // Lowered so that a MinOn of 2 passes the ordinary spike rule, which would otherwise give
         // 43 first.
         e.Table.SoundSpike = 1;
         // MinOn equals the effective TermSpike of 2, and equal is already too short. Were 0 taken
         // literally, 2 would be above it and rule 86 would not fire.
         e.Entry.Tone1.Seg[0].MinOn = 2;
         // Follows MinOn down; 2 is still within 2 to 34, so rule 19 stays quiet.
         e.Entry.OnTime1 = 2;
     }},
    {"P66TermDropout", 66, [](E &e) { e.Table.TermDropout = 0; }},
    {"P87TermDropoutOff", 87,
     [](E &e) {
         e.Entry.Terminating = 1;
         e.Entry.Tone1.Type = 0x0004;
         // 30 is above the shortest off time of 28, the counterpart of P86TermSpike for silence.
         e.Table.TermDropout = 30;
     }},
    {"P67FrequencyLock", 67, [](E &e) { e.Table.FrequencyLock = 0; }},
    {"P68LockAboveSpike", 68, [](E &e) { e.Table.FrequencyLock = 7; }},
    {"P88LockPaired", 88, [](E &e) { e.Entry.Tone1.Type = 0x0003; }},
    {"P91OptimizeCadenceOnly", 91, [](E &e) { e.Entry.Tone1.Type |= 0x0080; }},
    {"P72FrequencyCover", 72, [](E &e) { e.Table.FrequencyCover = 101; }},
    {"P73Optimize", 73, [](E &e) { e.Table.PcpmOptimize = 2; }},
    {"P74Deviation", 74, [](E &e) { e.Table.IgnoreFrequencyDeviation = 2; }},
    {"P75Ringback", 75, [](E &e) { e.Table.EnableRingbackTracking = 2; }},
    {"P76Pvc", 76, [](E &e) { e.Table.EnablePvc = 2; }},
    {"P77Answer", 77, [](E &e) { e.Table.EnableAnswerAnalysis = 2; }},
    {"P80AnswerVoice", 80, [](E &e) { e.Table.MaxAnswerVoice = 187; }},
    {"P82AnswerSilence", 82, [](E &e) { e.Table.MaxAnswerSilence = 187; }},
    {"P41WbEnergy", 41, [](E &e) { e.Table.WbEnergy = 0; }},
    {"P58TableSize", 58, [](E &e) { e.Table.TableSize = 17; }},
};

// The generator takes the test names from the table, so a failure shows the rule and not just an
// index.
INSTANTIATE_TEST_SUITE_P(Rules, EntryRuleTest, ::testing::ValuesIn(kEntryCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The accepted side of two limits: 3701 and 659 fail in the table above, while 3700 and 660 must
// pass.
TEST_F(ToneTableTest, FilterEdges)
{
    PcpmLibEntry e = valid_entry();
    e.Filter.Freq[4] = 3700;
    EXPECT_EQ(ZV_VerifyPCPMfilter(e), 0);
    e.Filter.Freq[4] = 660;  // 40 Hz from 620
    EXPECT_EQ(ZV_VerifyPCPMfilter(e), 0);
}

TEST_F(ToneTableTest, ThirtyTwoCharacterNamePassesTheToneRules)
{
    PcpmLibEntry e = valid_entry();
    // Fills the array to its last byte and leaves no terminating zero, so the tone rules must cope
    // with a name that is not a C string.
    std::memset(e.Entry.Name, 'N', sizeof(e.Entry.Name));
    EXPECT_EQ(ZvVerifyPCPMtones(e), 0);
}

// The third row's minimum is used only when paired is true; the unpaired case passes 0 for it.
struct ClashCase {
    const char *name;
    int second_min, third_min;  // s1 MinOn of the cadence tone's two rows
    bool paired;
    int code;
};

class ClashTest : public ToneTableTest, public ::testing::WithParamInterface<ClashCase> {};

TEST_P(ClashTest, ContinuousToneAgainstCadenceTone)
{
    // Writes straight into the library's table, which SetUp has just reset. The 2 passed to the
    // check is the number of entries filled here.
    ZumeEntry *t = st().zvToneTable;
    t[0].ContinuousOn = 500;
    t[0].Tone1 = row(0x0008, {440, 480, 500, 500}, {0, 0, 500, 500}, 1);
    t[1].ContinuousOn = -1;
    // The casts are required: an int that is not a constant can't be narrowed inside braces.
    t[1].Tone1 = row(GetParam().paired ? 0x0002 : 0, {440, 480, uint16_t(GetParam().second_min), 800},
                     {0, 0, 100, 200}, 2);
    if (GetParam().paired)
        t[1].Tone2.Seg[0].MinOn = uint16_t(GetParam().third_min);
    // The continuous tone needs 500. With minimums of 600 and 700 both cadence rows are longer and
    // the result is 40; with 400 and 700 one row is shorter and there is no clash. An unpaired row
    // of 600 gives 0 as well.
    EXPECT_EQ(ZvVerifyFreqQuickCountClash(2), GetParam().code);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClashTest,
                         ::testing::Values(ClashCase{"SoonerThanTheCadence", 600, 700, true, 40},
                                           ClashCase{"LaterThanTheCadence", 400, 700, true, 0},
                                           ClashCase{"UnpairedNeverClashes", 600, 0, false, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ToneTableTest, TwoContinuousTonesOnTheSameFrequenciesClash)
{
    ZumeEntry *t = st().zvToneTable;
    for (int i = 0; i < 2; ++i) {
        // The on times differ, 100 and 101, so the clash rests on the shared frequencies and not
        // on equal times.
        t[i].ContinuousOn = int16_t(100 + i);
        t[i].Tone1 = row(0x0008, {440, 480, 100, 100}, {0, 0, 0, 0}, 1);
    }
    EXPECT_EQ(ZvVerifyFreqQuickCountClash(2), 39);
}

TEST_F(ToneTableTest, FileCheck)
{
    EXPECT_EQ(ZV_VerifyPCPMtableFile(golden_file().c_str()), 0);
    // The missing file comes second, so the counts below are read after a failed load.
    EXPECT_EQ(ZV_VerifyPCPMtableFile((dir_ / "missing.tbl").c_str()), 61);
    EXPECT_EQ(st().ToneCount, 0);  // the check leaves the library reset
    EXPECT_EQ(st().pcpm_data.ToneCount, 0);
}

// A file without its tone list: the rows have empty names and nominal
// times of 0; a type-1 row fails on its on time (19), a row of Type 0 on
// its empty name (37).
TEST_F(ToneTableTest, FileWithoutToneListFails)
{
    for (const auto &[type, code] : {std::pair<uint16_t, int>{0x0001, 19}, {0x0000, 37}}) {
        PcpmFileImage img = golden_image();
        // Both counts go down to 1, so that the file holds a single row and a single name.
        img.ToneCount = 1;
        img.Table.TableSize = 1;
        img.Table.Tones[0].Type = type;
        const fs::path p = file("nolist.tbl");
        ASSERT_EQ(RwSaveToneTable(p.c_str(), &img), 0);
        std::string text = read_text(p);
        // The tone list is the comment that opens with a brace on its next line. The 3 added in
        // the erase takes the closing mark and its line break too.
        const size_t from = text.find("/*\n\t{"), to = text.find("*/\n", from);
        ASSERT_NE(from, std::string::npos);
        text.erase(from, to + 3 - from);
        write_text(p, text);
        EXPECT_EQ(ZV_VerifyPCPMtableFile(p.c_str()), code) << type;
        // After a broken rule the loaded rows stay in pcpm_data, unlike after the missing file in
        // FileCheck.
        EXPECT_EQ(st().pcpm_data.ToneCount, 1);
        EXPECT_EQ(st().pcpm_data.ToneInfo[0].Name[0], '\0');
    }
}

TEST_F(ToneTableTest, TerminatingToneOutsideTheFirstFourSlots)
{
    PcpmFileImage img = golden_image();
    // Moves 350 Hz from slot 0 to slot 5. The Dial row still finds its filter, but not among the
    // first four.
    img.Table.Filter.Freq[0] = 0;
    img.Table.Filter.Freq[5] = 350;
    // 0x000C is the continuous bit 0x0008 with the terminating bit 0x0004, matched by the flag set
    // on the next line.
    img.Table.Tones[3] = row(0x000C, {350, 440, 50, 0xFFFF}, {0, 0, 0, 0}, 3);
    img.ToneInfo[3].Terminating = 1;
    const std::string p = file("term.tbl").string();
    ASSERT_EQ(RwSaveToneTable(p.c_str(), &img), 0);
    EXPECT_EQ(ZV_VerifyPCPMtableFile(p.c_str()), 36);
    AssignPcpmData(img);
    std::snprintf(st().ToneName[3], kNameSize, "Dial");
    // The row checks return the row index times 256 plus 1: row 3 gives 769.
    EXPECT_EQ(CheckTerminating(), 3 * 256 + 1);
    // Room for two names one after the other, passed as a pointer to the first character.
    // ZV_GetErrorTone reports on the check that failed before it, so it must follow that call.
    char names[2][kNameSize];
    ASSERT_EQ(ZV_GetErrorTone(&names[0][0]), 0);
}

TEST_F(ToneTableTest, CheckFrequencySnapsRowsToTheBank)
{
    AssignPcpmData(golden_image());
    // 1 Hz off the 440 filter, near enough to be moved onto it; the check corrects the row in
    // place and still returns 0.
    st().MstrTones[0].Seg[0].Freq1 = 441;
    EXPECT_EQ(CheckFrequency(), 0);
    EXPECT_EQ(st().MstrTones[0].Seg[0].Freq1, 440);
    // 460 is 20 Hz from both 440 and 480, too far to be moved to either, so row 1 fails with 257.
    st().MstrTones[1].Seg[0].Freq2 = 460;
    EXPECT_EQ(CheckFrequency(), 1 * 256 + 1);
    char names[2][kNameSize];
    ASSERT_EQ(ZV_GetErrorTone(&names[0][0]), 0);
    EXPECT_STREQ(names[0], "Ringback");
}

TEST_F(ToneTableTest, CloseFiltersNameBothTones)
{
    AssignPcpmData(golden_image());
    st().MstrPCPM.Filter.Freq[2] = 470;  // 30 Hz from 440
    // The rows that used 480 follow the filter to 470. Otherwise they would fail for want of a
    // filter, and not for the 30 Hz spacing.
    st().MstrTones[0].Seg[0].Freq1 = 470;
    for (int r = 1; r < 3; ++r)
        st().MstrTones[r].Seg[0].Freq2 = 470;
    EXPECT_NE(CheckFrequency(), 0);
    // The names come in the order of the two frequencies, not of the rows: Ringback is row 1 and
    // Busy is row 0.
    char names[2][kNameSize];
    ASSERT_EQ(ZV_GetErrorTone(&names[0][0]), 0);
    EXPECT_STREQ(names[0], "Ringback");  // first user of 440
    EXPECT_STREQ(names[1], "Busy");      // first user of 470
}

TEST_F(ToneTableTest, CadenceAndCodeChecksNameTheRow)
{
    AssignPcpmData(golden_image());
    EXPECT_EQ(CheckCadence(0), 0);
    EXPECT_EQ(CheckPCPMcodes(), 0);
    st().MstrTones[1].Seg[1].MinOn = 5;  // below SoundDropout 7
    EXPECT_EQ(CheckCadence(0), 1 * 256 + 1);
    // Row 1 keeps its bad off time, yet the code check names row 3: each check looks at its own
    // rule only.
    st().MstrTones[3].ToneId = 0;
    EXPECT_EQ(CheckPCPMcodes(), 3 * 256 + 1);
}

}  // namespace
}  // namespace pyrn::testing
