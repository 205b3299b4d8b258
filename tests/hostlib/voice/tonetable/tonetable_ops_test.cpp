// The tone-table operations on the master table: load and save of table
// files, tones saved, renamed, deleted and read back, library entries.
#include "tonetable_fixture.h"

namespace pyrn::testing {
namespace {

using namespace pyrn::pcpm;

// A cadence tone of frequency-and-cadence kind on f1 (+ f2).
ZumeEntry cadence_tone(uint16_t f1, uint16_t f2)
{
    // The fresh entry leaves Tone2 and the second times at zero, which makes this a tone of one
    // row. The on and off times of 31 are the middle of their 28 to 34 windows.
    ZumeEntry z;
    InitZumeEntry(&z);
    z.Tone1 = row(0, {f1, f2, 28, 34}, {0, 0, 28, 34}, 0);
    z.OnTime1 = 31;
    z.OffTime1 = 31;
    return z;
}

// Saves a tone of type 2 that is neither continuous nor terminating. The entry is local, so a
// frequency changed by the save is not seen by the caller; tests that look at it call
// ZV_SaveZumeEntry themselves.
int save(const char *name, uint16_t f1, uint16_t f2 = 0, int replace = 0, int code = 1)
{
    ZumeEntry z = cadence_tone(f1, f2);
    return ZV_SaveZumeEntry(&z, replace, 2, code, -1, 0, 0, name);
}

TEST_F(ToneTableTest, LoadTakesTheFileIntoTheMasterTable)
{
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    EXPECT_EQ(st().ToneCount, 4);
    EXPECT_EQ(st().MPCPMvalid, 1);
    EXPECT_EQ(st().MstrPCPM.TableSize, 4);
    // Row 2 is the second row of Ringback. The pair is why four rows give three names below, and
    // why the usage report counts 3 tones but 4 used rows, with 12 of the 16 left free.
    EXPECT_EQ(st().MstrTones[2].Type, 0x0102);
    char names[16][kNameSize];
    int n = 0;
    ASSERT_EQ(ZV_GetToneNames(&names[0][0], 16, &n), 0);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(names[0], "Busy");
    EXPECT_STREQ(names[1], "Ringback");
    EXPECT_STREQ(names[2], "Dial");
    int tones = 0, used = 0, free_rows = 0;
    ZV_ReportTableUsage(&tones, &used, &free_rows);
    EXPECT_EQ(tones, 3);
    EXPECT_EQ(used, 4);
    EXPECT_EQ(free_rows, 12);
}

TEST_F(ToneTableTest, LoadSaveLoadGivesTheSameTable)
{
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    // The parameters and rows are copied by value because the second load overwrites the master
    // table they are compared with.
    const PcpmParam2_s first = st().MstrPCPM;
    PcpmTone2_s rows[kMaxTones];
    std::memcpy(rows, st().MstrTones, sizeof(rows));
    const std::string again = file("again.tbl").string();
    ASSERT_EQ(ZV_SavePCPMtable(again.c_str()), 0);
    // The comparison is on the text of the file, so a change in the writer's layout fails here
    // even if the values still load the same.
    EXPECT_EQ(read_text(again), read_text(fixture_path("golden.tbl")));
    ASSERT_EQ(ZV_LoadPCPMtable(again.c_str()), 0);
    EXPECT_EQ(std::memcmp(&first, &st().MstrPCPM, sizeof(first)), 0);
    EXPECT_EQ(std::memcmp(rows, st().MstrTones, sizeof(rows)), 0);
}

// A terminating paired tone whose second row uses a filter outside slots
// 0 to 3 passes the file check (it reads only the first row's
// frequencies) but not the master check: 4 from the load, 3 from a save.
TEST_F(ToneTableTest, TerminatingFailureOfLoadAndSave)
{
    PcpmFileImage img = golden_image();
    img.Table.Filter.Freq[5] = 700;
    for (int r = 1; r <= 2; ++r) {
        img.Table.Tones[r].Type |= PCPM_TYPE_TERMINATING;
        img.ToneInfo[r].Terminating = 1;
    }
    // The 700 Hz goes into the second row alone and its filter sits in slot 5. The first row keeps
    // its frequencies, which is what lets the file check answer 0.
    img.Table.Tones[2].Seg[0] = PcpmSegment2_s{700, 0, 25, 35};
    const std::string p = file("term.tbl").string();
    ASSERT_EQ(RwSaveToneTable(p.c_str(), &img), 0);
    EXPECT_EQ(ZV_VerifyPCPMtableFile(p.c_str()), 0);
    EXPECT_EQ(ZV_LoadPCPMtable(p.c_str()), 4);
    // The failed load leaves no rows, yet MPCPMvalid is 1, so that flag doesn't tell that a table
    // was loaded.
    EXPECT_EQ(st().ToneCount, 0);
    EXPECT_EQ(st().MPCPMvalid, 1);
    // the same rows in the master table fail a save with 3
    AssignPcpmData(img);
    st().MstrPCPM.Filter.Freq[5] = 700;
    EXPECT_EQ(ZV_SavePCPMtable(file("out.tbl").c_str()), 3);
}

TEST_F(ToneTableTest, TerminatingToneSurvivesTheFile)
{
    PcpmFileImage img = golden_image();
    img.Table.Tones[0].Type = PCPM_TYPE_TERMINATING;
    img.ToneInfo[0].Terminating = 1;
    // Both frequencies have to be in filter slots 0 to 3, or the master check would refuse the
    // terminating tone as it does in the test above.
    img.Table.Tones[0].Seg[0].Freq1 = 440;
    img.Table.Tones[0].Seg[0].Freq2 = 620;
    const std::string p = file("t.tbl").string();
    // The Terminating mark in the tone list is set along with the Type bit, and the load has to
    // bring the bit back into the row.
    ASSERT_EQ(RwSaveToneTable(p.c_str(), &img), 0);
    ASSERT_EQ(ZV_LoadPCPMtable(p.c_str()), 0);
    EXPECT_EQ(st().MstrTones[0].Type, PCPM_TYPE_TERMINATING);
}

// One way to spoil the golden image: change edits it before it is written, and code is the answer
// expected from the load.
struct LoadCase {
    const char *name;
    int code;
    std::function<void(PcpmFileImage &)> change;
};

class LoadFailureTest : public ToneTableTest, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(LoadFailureTest, FailedLoadLeavesNoRows)
{
    PcpmFileImage img = golden_image();
    GetParam().change(img);
    const std::string p = file("bad.tbl").string();
    // The writer takes the spoiled image without complaint, so the refusal comes from the load
    // itself.
    ASSERT_EQ(RwSaveToneTable(p.c_str(), &img), 0);
    EXPECT_EQ(ZV_LoadPCPMtable(p.c_str()), GetParam().code);
    EXPECT_EQ(st().ToneCount, 0);
    // A refused load goes back to the reset's defaults rather than keeping the parameters it read
    // from the file.
    EXPECT_EQ(st().MstrPCPM.TableSize, 0);
    EXPECT_EQ(st().MstrPCPM.MaxRings, 4);  // the reset's defaults
}

INSTANTIATE_TEST_SUITE_P(
    Files, LoadFailureTest,
    ::testing::Values(
        // the tone list's pair flag disagrees with the row's
        LoadCase{"FlagsDisagree", 11, [](PcpmFileImage &i) { i.ToneInfo[0].Type = 1; }},
        // a second row of a pair after a row that is itself a second row
        LoadCase{"SecondRowAlone", 11, [](PcpmFileImage &i) { i.Table.Tones[3].Type = 0x0108; }},
        LoadCase{"NoRows", 8, [](PcpmFileImage &i) { i.ToneCount = 0; }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ToneTableTest, UnpairedRowsApartMayShareAName)
{
    PcpmFileImage img = golden_image();
    // Rows 0 and 3 now share "Busy". The load accepts this, while saving a tone under a name
    // already taken is refused with 6 unless it replaces.
    std::snprintf(img.ToneInfo[3].Name, kNameSize, "Busy");
    const std::string p = file("dup.tbl").string();
    ASSERT_EQ(RwSaveToneTable(p.c_str(), &img), 0);
    EXPECT_EQ(ZV_LoadPCPMtable(p.c_str()), 0);
}

TEST_F(ToneTableTest, SavingSnapsToAFilterWithin19Hz)
{
    ASSERT_EQ(save("A", 440), 0);
    ZumeEntry z = cadence_tone(441, 0);
    // 441 Hz is 1 Hz from the filter that "A" took, so it becomes 440. The save succeeds, and
    // 0x1000 instead of 0 tells the caller that the entry passed in was changed too.
    EXPECT_EQ(ZV_SaveZumeEntry(&z, 0, 2, 2, -1, 0, 0, "B"), 0x1000);
    EXPECT_EQ(z.Tone1.Seg[0].Freq1, 440);
    EXPECT_EQ(st().MstrTones[1].Seg[0].Freq1, 440);
    int slots = 0;
    // Both tones share the 440 Hz filter, so one slot of the twelve is in use.
    for (uint16_t f : st().MstrPCPM.Filter.Freq)
        slots += f != 0;
    EXPECT_EQ(slots, 1);
    EXPECT_EQ(st().MPCPMvalid, 1);
    // replacing a tone answers 0x4000
    EXPECT_EQ(save("b", 440, 0, 1, 3), 0x4000);
    EXPECT_EQ(st().MstrTones[1].ToneId, 3);
}

TEST_F(ToneTableTest, SavedTonesTakeTheHighestFreeFilterSlots)
{
    ASSERT_EQ(save("A", 480, 620), 0);
    // Free slots are taken from the top, the first frequency in 11 and the second in 10. This
    // keeps slots 0 to 3 open for terminating tones, which can't use the others.
    EXPECT_EQ(st().MstrPCPM.Filter.Freq[11], 480);
    EXPECT_EQ(st().MstrPCPM.Filter.Freq[10], 620);
    EXPECT_EQ(st().MstrPCPM.Filter.Coeff[11], CalcCos(480));
    ZumeEntry z = cadence_tone(440, 0);
    EXPECT_EQ(ZV_SaveZumeEntry(&z, 0, 2, 2, -1, 1, 0, "T"), 0);  // terminating: slots 0 to 3
    EXPECT_EQ(st().MstrPCPM.Filter.Freq[0], 440);
    EXPECT_EQ(st().MstrTones[1].Type, PCPM_TYPE_TERMINATING);
}

TEST_F(ToneTableTest, PairedToneTakesTwoRows)
{
    ZumeEntry z = cadence_tone(440, 480);
    // The second row is given times but no frequencies; the save fills in those of Tone1, which is
    // why row 1 holds 440 below.
    z.Tone2 = row(0, {0, 0, 20, 24}, {0, 0, 60, 70}, 0);
    z.OnTime2 = 22;
    z.OffTime2 = 65;
    ASSERT_EQ(ZV_SaveZumeEntry(&z, 0, 1, 5, -1, 0, 0, "Double"), 0);
    EXPECT_EQ(st().ToneCount, 2);
    EXPECT_EQ(st().MstrTones[0].Type, PCPM_TYPE_PAIRED | PCPM_TYPE_1);
    EXPECT_EQ(st().MstrTones[1].Type, PCPM_TYPE_PAIRED | PCPM_TYPE_1 | PCPM_TYPE_SECOND);
    EXPECT_EQ(st().MstrTones[1].Seg[0].Freq1, 440);
    EXPECT_EQ(st().MstrTones[1].Seg[1].MinOn, 60);
    EXPECT_EQ(st().MtOnOff[1][1], 65);
    ZumeEntry back;
    // The lookup ignores case, and both rows come back in one entry, each with the tone code 5 and
    // with the times of the second row in OnTime2 and OffTime2.
    ASSERT_EQ(ZV_LoadZumeEntry("DOUBLE", &back), 0);
    EXPECT_EQ(back.OnTime2, 22);
    EXPECT_EQ(back.Tone2.ToneId, 5);
    EXPECT_EQ(back.Kind, 2);
    EXPECT_EQ(back.ContinuousOn, -1);
    // replaced by an unpaired tone the rows after it move up
    ASSERT_EQ(save("Next", 620), 0);
    EXPECT_EQ(save("Double", 440, 480, 1), 0x4000);
    EXPECT_EQ(st().ToneCount, 2);
    EXPECT_EQ(st().MstrTones[1].Seg[0].Freq1, 620);
}

// The arguments of one refused save. A continuous_on of -1 means a cadence tone, and change, where
// it is set, spoils the entry first.
struct SaveCase {
    const char *name;
    int code;
    int tone_type, tone_code, continuous_on, cadence_only;
    std::function<void(ZumeEntry &)> change;
    const char *tone_name;
};

class SaveRefusalTest : public ToneTableTest, public ::testing::WithParamInterface<SaveCase> {};

TEST_P(SaveRefusalTest, RefusedWithItsCode)
{
    // This tone serves the NameTaken case and lets every case check that a refusal adds no row:
    // the count has to stay at 1.
    ASSERT_EQ(save("Taken", 440), 0);
    const SaveCase &c = GetParam();
    // The entry would be accepted as it stands, so each case fails for the one thing it alters.
    ZumeEntry z = cadence_tone(480, 0);
    if (c.change)
        c.change(z);
    EXPECT_EQ(ZV_SaveZumeEntry(&z, 0, c.tone_type, c.tone_code, c.continuous_on, 0, c.cadence_only, c.tone_name),
              c.code);
    EXPECT_EQ(st().ToneCount, 1);
}

// The same fault can have different codes: a missing frequency is 3 for a continuous tone and 9
// for a cadence tone. In OffBelowDropout the minimum off time of 7 equals the default TermDropout,
// and that is already too short.
INSTANTIATE_TEST_SUITE_P(
    Codes, SaveRefusalTest,
    ::testing::Values(SaveCase{"BadName", 12, 2, 1, -1, 0, nullptr, " lead"},
                      SaveCase{"HashInName", 12, 2, 1, -1, 0, nullptr, "a#b"},
                      SaveCase{"CadenceOnlyContinuous", 5, 2, 1, 50, 1, nullptr, "N"},
                      SaveCase{"ContinuousWithoutFrequency", 3, 2, 1, 50, 0,
                               [](ZumeEntry &z) { z.Tone1.Seg[0].Freq1 = 0; }, "N"},
                      SaveCase{"ContinuousType1", 38, 1, 1, 50, 0, nullptr, "N"},
                      SaveCase{"ToneType", 4, 4, 1, -1, 0, nullptr, "N"},
                      SaveCase{"ToneCode", 2, 2, 0, -1, 0, nullptr, "N"},
                      SaveCase{"NameTaken", 6, 2, 1, -1, 0, nullptr, "TAKEN"},
                      SaveCase{"NoFrequency", 9, 2, 1, -1, 0, [](ZumeEntry &z) { z.Tone1.Seg[0].Freq1 = 0; }, "N"},
                      SaveCase{"NoOnTime", 10, 2, 1, -1, 0, [](ZumeEntry &z) { z.OnTime1 = 0; }, "N"},
                      SaveCase{"OffBelowDropout", 1, 1, 1, -1, 0, [](ZumeEntry &z) { z.Tone1.Seg[1].MinOn = 7; },
                               "N"},
                      SaveCase{"ContinuousBitOnCadence", 3, 2, 1, -1, 0,
                               [](ZumeEntry &z) { z.Tone1.Type = PCPM_TYPE_CONTINUOUS; }, "N"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ToneTableTest, NoRoomAndNoFilter)
{
    // All sixteen tones use 440 Hz and so one filter slot. The rows run out first, which gives 13
    // and not the filter code 7.
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(save(("T" + std::to_string(i)).c_str(), 440), 0);
    EXPECT_EQ(save("Extra", 440), 13);
    DefaultAllVariables();
    // The frequencies 400 to 1500 lie 100 Hz apart, beyond the 19 Hz snap, so each tone takes a
    // slot of its own. Twelve tones fill the bank with four rows still free, and 1700 then fails
    // with 7.
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(save(("F" + std::to_string(i)).c_str(), uint16_t(400 + 100 * i)), 0);
    EXPECT_EQ(save("Thirteenth", 1700), 7);
}

TEST_F(ToneTableTest, DeletingTheOnlyToneFreesItsFilters)
{
    ASSERT_EQ(save("Only", 480, 620), 0);
    // Deleting the last remaining tone answers 0x1000 where other deletions answer 0, so callers
    // must not take every nonzero value as a failure.
    EXPECT_EQ(ZV_DeleteTone("only"), 0x1000);
    EXPECT_EQ(st().ToneCount, 0);
    EXPECT_EQ(st().MstrPCPM.Filter.Freq[11], 0);
    // A freed slot needs its coefficient set back as well as its frequency; -32768 is what CalcCos
    // gives for 0.
    EXPECT_EQ(st().MstrPCPM.Filter.Coeff[11], -32768);
    EXPECT_EQ(st().MstrPCPM.Filter.Freq[10], 0);
}

TEST_F(ToneTableTest, DeletingMovesTheLaterTonesDown)
{
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    EXPECT_EQ(ZV_DeleteTone("Ringback"), 0);
    // Ringback takes both its rows with it, so four rows become two. Dial moves from row 3 to row
    // 1, and its code, name and on/off times must all move along.
    EXPECT_EQ(st().ToneCount, 2);
    EXPECT_EQ(st().MstrTones[1].ToneId, 3);
    EXPECT_STREQ(st().ToneName[1], "Dial");
    EXPECT_EQ(st().ToneName[2][0], '\0');
    EXPECT_EQ(st().MtOnOff[1][0], 50);
    // 480 stays (Busy uses it), nothing else used only by Ringback
    EXPECT_EQ(st().MstrPCPM.Filter.Freq[2], 480);
}

// A rename from a to b with the expected answer; either name may be null or empty.
struct NameCase {
    const char *name;
    const char *a;
    const char *b;
    int code;
};

class RenameTest : public ToneTableTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RenameTest, ChangeToneName)
{
    ASSERT_EQ(save("Busy", 480), 0);
    ASSERT_EQ(save("Ring", 440), 0);
    EXPECT_EQ(ZV_ChangeToneName(GetParam().a, GetParam().b), GetParam().code);
}

// A new name that differs from the old one in case alone is not counted as taken, since the tone
// it matches is the one being renamed. "Taken" fails because "ring" matches another tone.
INSTANTIATE_TEST_SUITE_P(Cases, RenameTest,
                         ::testing::Values(NameCase{"Renamed", "busy", "Engaged", 0},
                                           NameCase{"SameNameOtherCase", "Busy", "BUSY", 0},
                                           NameCase{"Missing", nullptr, "x", 1}, NameCase{"Empty", "Busy", "", 1},
                                           NameCase{"NotValid", "Busy", "x ", 3},
                                           NameCase{"StarsNotValid", "**x", "y", 3},
                                           NameCase{"NotFound", "Dial", "x", 4}, NameCase{"Taken", "Busy", "ring", 2}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ToneTableTest, InvalidNamesBecomeTheErrorTones)
{
    ASSERT_EQ(save("Busy", 480), 0);
    // Both names are checked before the answer is given: a bad first name doesn't hide the second,
    // and they are kept in the order of the arguments.
    EXPECT_EQ(ZV_ChangeToneName("#a", " b"), 3);
    char names[2][kNameSize];
    ASSERT_EQ(ZV_GetErrorTone(&names[0][0]), 0);
    EXPECT_STREQ(names[0], "#a");
    EXPECT_STREQ(names[1], " b");
}

// One refused deletion; empty_table skips the tone that the test otherwise saves first.
struct DeleteCase {
    const char *name;
    bool empty_table;
    const char *tone;
    int code;
};

class DeleteRefusalTest : public ToneTableTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteRefusalTest, DeleteTone)
{
    if (!GetParam().empty_table) {
        ASSERT_EQ(save("Busy", 480), 0);
    }
    EXPECT_EQ(ZV_DeleteTone(GetParam().tone), GetParam().code);
}

// The name "Busy" is valid in EmptyTable, so 3 stands for the empty table itself and 4 for a name
// not found among existing tones.
INSTANTIATE_TEST_SUITE_P(Cases, DeleteRefusalTest,
                         ::testing::Values(DeleteCase{"EmptyTable", true, "Busy", 3},
                                           DeleteCase{"NoName", false, nullptr, 1},
                                           DeleteCase{"NotValid", false, "a#", 2},
                                           DeleteCase{"NotFound", false, "Ring", 4}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ToneTableTest, ToneNamesIntoTooFewSlots)
{
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(save(("T" + std::to_string(i)).c_str(), 440), 0);
    char names[3][kNameSize];
    int n = 0;
    // The answer 2 still delivers data: the first three names are written and n is the number
    // written, not the five tones there are. With no slots or no buffer the answer is 1.
    EXPECT_EQ(ZV_GetToneNames(&names[0][0], 3, &n), 2);
    EXPECT_EQ(n, 3);
    EXPECT_STREQ(names[2], "T2");
    EXPECT_EQ(ZV_GetToneNames(&names[0][0], 0, &n), 1);
    EXPECT_EQ(ZV_GetToneNames(nullptr, 3, &n), 1);
}

TEST_F(ToneTableTest, LoadZumeEntryOfAContinuousTone)
{
    ASSERT_EQ(ZV_LoadPCPMtable(golden_file().c_str()), 0);
    ZumeEntry z;
    ASSERT_EQ(ZV_LoadZumeEntry("dial", &z), 0);
    // The one time of a continuous tone, 50, comes back in three places: ContinuousOn, the maximum
    // of the first segment and the minimum of the second.
    EXPECT_EQ(z.ContinuousOn, 50);
    EXPECT_EQ(z.Tone1.Seg[0].MaxOn, 50);
    EXPECT_EQ(z.Tone1.Seg[1].MinOn, 50);
    EXPECT_EQ(z.Tone1.ToneId, 3);
    EXPECT_EQ(ZV_LoadZumeEntry("nothing", &z), 2);
    EXPECT_EQ(ZV_LoadZumeEntry("", &z), 1);
}

TEST_F(ToneTableTest, ExportPastTheLastToneGivesAFreshEntry)
{
    ASSERT_EQ(save("Busy", 480), 0);
    st().TableData.TableNumber = 4;
    PcpmLibEntry e;
    // Index 1 is one past the single tone. This is no error: the answer is 0, the entry has the
    // marks InitZumeEntry sets, and the board part still carries the table number.
    ASSERT_EQ(ZV_ExportFromLibTable(&e, 1), 0);
    EXPECT_EQ(e.Entry.ContinuousOn, -1);
    EXPECT_EQ(e.Entry.Kind, 0x3000);
    EXPECT_EQ(e.Entry.Name[0], '\0');
    EXPECT_EQ(e.Board.TableNumber, 4);
    ASSERT_EQ(ZV_ExportFromLibTable(&e, 0), 0);
    EXPECT_STREQ(e.Entry.Name, "Busy");
    EXPECT_EQ(e.Filter.Freq[11], 480);
    EXPECT_EQ(e.Filter.Coeff[11], CalcCos(480));
}

// An exported tone imported into an empty table is the same tone.
TEST_F(ToneTableTest, ExportThenImport)
{
    ASSERT_EQ(save("Busy", 480, 620), 0);
    PcpmLibEntry e;
    ASSERT_EQ(ZV_ExportFromLibTable(&e, 0), 0);
    // The row is copied before DefaultAllVariables empties the table, which leaves the import
    // nothing but the exported entry to rebuild it from.
    const PcpmTone2_s before = st().MstrTones[0];
    DefaultAllVariables();
    // The size is set to 1 by hand to match the one tone being imported, and the master table has
    // the same size afterwards.
    e.Table.TableSize = 1;
    EXPECT_EQ(ZV_ImportToLibTable(e), 0);
    EXPECT_EQ(std::memcmp(&before, &st().MstrTones[0], sizeof(before)), 0);
    EXPECT_EQ(st().MstrPCPM.TableSize, 1);
}

TEST_F(ToneTableTest, EntriesWrittenToAFile)
{
    ASSERT_EQ(ZV_VerifyPCPMtableFile(golden_file().c_str()), 0);
    PcpmLibEntry entries[16];
    int n = 0;
    // With a null path the entries come from the file that the verify call above has just read, so
    // the order of these two calls matters.
    ASSERT_EQ(ZV_LoadPCPMtableFileToEntryArray(nullptr, entries, &n), 0);
    ASSERT_EQ(n, 3);
    EXPECT_STREQ(entries[1].Entry.Name, "Ringback");
    EXPECT_EQ(entries[1].Entry.Kind, 2);
    EXPECT_EQ(entries[2].Entry.ContinuousOn, 50);
    // The entries give the file back (rows, names, times).
    entries[1].Entry.Tone2 = golden_image().Table.Tones[2];
    const std::string p = file("entries.tbl").string();
    ASSERT_EQ(ZV_SavePcpmTableEntryToFile(entries, p.c_str()), 0);
    PcpmFileImage got;
    ASSERT_EQ(RwLoadToneTable(p.c_str(), &got), 0);
    // Rows and tone list are compared byte by byte, so the writer has to rebuild the pair's two
    // rows from one entry and clear the unused ones.
    const PcpmFileImage want = golden_image();
    EXPECT_EQ(got.ToneCount, 4);
    EXPECT_EQ(std::memcmp(got.Table.Tones, want.Table.Tones, sizeof(want.Table.Tones)), 0);
    EXPECT_EQ(std::memcmp(got.ToneInfo, want.ToneInfo, sizeof(want.ToneInfo)), 0);
    // The folder "no" doesn't exist, so the file can't be created and the answer is 4.
    EXPECT_EQ(ZV_SavePcpmTableEntryToFile(entries, (dir_ / "no" / "x").c_str()), 4);
}

TEST_F(ToneTableTest, DefaultParametersAreJudged)
{
    PcpmLibEntry e;
    std::memset(&e, 0, sizeof(e));
    // The entry is cleared first and then given the defaults, which pass the check as they are.
    // That leaves MinCycles of 0 as the one reason for the 55 below.
    reset_defaults(&e.Table);
    EXPECT_EQ(ZV_ChangeDefaultPCPMparameters(e), 0);
    e.Table.MinCycles = 0;
    EXPECT_EQ(ZV_ChangeDefaultPCPMparameters(e), 55);
}

}  // namespace
}  // namespace pyrn::testing
