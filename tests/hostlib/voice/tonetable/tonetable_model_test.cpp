// The tone-table model and its shared routines: coefficients, tone and row
// mappings, filter look-ups, defaults, conversions and the parameter
// adjustment.
#include <cmath>
#include <cstdarg>
#include <vector>

#include "tonetable_fixture.h"

namespace pyrn::testing {
namespace {

using namespace pyrn::pcpm;

TEST(ToneTableModel, RecordsHaveTheirSizes)
{
    // The default StructureSize is this same 434, so a field added to PcpmParam2_s, or padding let
    // into it, shows up here and in the table's own size field.
    EXPECT_EQ(sizeof(PcpmParam2_s), 434u);
    EXPECT_EQ(sizeof(PcpmFilter2_s), 56u);
    EXPECT_EQ(sizeof(PcpmTone2_s), 20u);
    EXPECT_EQ(sizeof(ZumeEntry), 88u);
    EXPECT_EQ(sizeof(PcpmLibEntry), 1014u);
    EXPECT_EQ(sizeof(PcpmBoardTable), 436u);
    EXPECT_EQ(sizeof(PcpmToneInfo), 42u);
    EXPECT_EQ(sizeof(PcpmFileImage), 1116u);
}

TEST(ToneTableModel, CalcCosKnownValues)
{
    // Zero is not treated as a frequency: cos(0) would give the positive limit, but CalcCos
    // answers -32768, the coefficient that unused filter slots hold.
    EXPECT_EQ(CalcCos(0), -32768);
    // The rule adds 0.5 and cuts toward zero, so 4000 Hz gives -32768 + 0.5 = -32767.5 and then
    // -32767. That keeps a real 4000 Hz distinct from the -32768 of an empty slot.
    EXPECT_EQ(CalcCos(4000), -32767);
    EXPECT_EQ(CalcCos(1000), 23170);
    EXPECT_EQ(CalcCos(440), 30831);
}

// Every frequency of the band against the rule computed in doubles (the
// lowest frequencies round to 32768, one past Q15, and stay at 32767).
TEST(ToneTableModel, CalcCosFollowsTheRuleFrom1To4000Hz)
{
    for (unsigned f = 1; f <= 4000; ++f) {
        const double want = std::trunc(0.5 + 32768.0 * std::cos(2.0 * M_PI * f / 8000.0));
        // The cap matters from 1 to 7 Hz. At 7 Hz the sum is just above 32768 and is held at
        // 32767, while at 8 Hz it is about 32767.85 and is cut to 32767 without the cap.
        EXPECT_EQ(double(CalcCos(f)), std::min(want, 32767.0)) << f << " Hz";
    }
}

class ToneTableRows : public ToneTableTest {
protected:
    // Rows {paired, second of the pair, single}.
    void three_rows()
    {
        // Two tones on three rows, written straight into the master table. The mapping functions
        // tell the rows apart by these Type bits, so no names, frequencies or times are needed.
        st().MstrTones[0].Type = PCPM_TYPE_PAIRED;
        st().MstrTones[1].Type = PCPM_TYPE_PAIRED | PCPM_TYPE_SECOND;
        st().MstrTones[2].Type = 0;
        st().ToneCount = 3;
    }
};

TEST_F(ToneTableRows, MappingsBetweenTonesAndRows)
{
    three_rows();
    // The answer is the highest tone index, not a count: two tones give 1. Tone 1 starts at row 2
    // because row 1 belongs to the pair, and linear() takes row 2 back to tone 1.
    EXPECT_EQ(max_lnr(), 1);
    EXPECT_EQ(rlidx(0), 0);
    EXPECT_EQ(rlidx(1), 2);
    EXPECT_EQ(linear(0), 0);
    EXPECT_EQ(linear(2), 1);
}

TEST_F(ToneTableRows, EmptyTableHasNoHighestTone)
{
    // With no rows the answer is still 0, so a caller has to look at ToneCount to know that the
    // table is empty. rlidx() then passes the index through, as there is no second row to skip.
    EXPECT_EQ(max_lnr(), 0);
    EXPECT_EQ(rlidx(3), 3);
}

TEST_F(ToneTableRows, RetrieveNamesBothRowsOfAPair)
{
    three_rows();
    // Names are set here by tone, not by row: "B" at index 1 belongs to the single tone on row 2.
    // RetrievePcpmData spreads them over the rows, so both rows of the pair carry "A".
    std::snprintf(st().ToneName[0], kNameSize, "A");
    std::snprintf(st().ToneName[1], kNameSize, "B");
    PcpmFileImage img;
    std::memset(&img, 0, sizeof(img));
    RetrievePcpmData(&img);
    EXPECT_STREQ(img.ToneInfo[0].Name, "A");
    EXPECT_STREQ(img.ToneInfo[1].Name, "A");
    EXPECT_STREQ(img.ToneInfo[2].Name, "B");
    EXPECT_EQ(img.ToneCount, 3);
}

TEST_F(ToneTableTest, AlignedSnapsWithin19Hz)
{
    st().MstrPCPM.Filter.Freq[3] = 440;
    // The limit is inclusive on both sides: 459 and 421 are 19 away from 440 and snap to it, 460
    // is 20 away and stays. Zero comes back as zero.
    EXPECT_EQ(aligned(459), 440u);
    EXPECT_EQ(aligned(421), 440u);
    EXPECT_EQ(aligned(460), 460u);
    EXPECT_EQ(aligned(0), 0u);
}

TEST_F(ToneTableTest, FilterSlotLookups)
{
    PcpmFilter2_s b;
    std::memset(&b, 0, sizeof(b));
    b.Freq[2] = 440;
    b.Freq[11] = 480;
    EXPECT_EQ(in_filts(b, 440), 2);
    // There are two different misses. A frequency that no slot holds gives 12, one past the last
    // index, while a search for a free slot in a full bank gives -1. Neither may be used as an
    // index.
    EXPECT_EQ(in_filts(b, 500), 12);
    EXPECT_EQ(in_filts(b, 0), 10);  // the highest free slot
    for (uint16_t &f : b.Freq)
        f = 1000;
    EXPECT_EQ(in_filts(b, 0), -1);
}

TEST(ToneTableModel, Tol13RoundsThirteenPercent)
{
    // 13 percent of 31 is 4.03 and of 3 is 0.39, so short times get no tolerance at all.
    EXPECT_EQ(tol_13(31), 4);
    EXPECT_EQ(tol_13(3), 0);
}

TEST_F(ToneTableTest, FreshEntryHoldsOnlyItsMarks)
{
    ZumeEntry z;
    // The filler makes any byte that InitZumeEntry leaves unwritten fail the memcmp of the whole
    // record.
    std::memset(&z, 0x5A, sizeof(z));
    // Both flags start true because InitZumeEntry also clears them in the shared state: setting up
    // any entry, even a local one, discards the finished marks of the scans.
    st().FreqScanDone = st().CadScanDone = true;
    InitZumeEntry(&z);
    ZumeEntry want;
    std::memset(&want, 0, sizeof(want));
    want.ContinuousOn = -1;
    want.Kind = 0x3000;
    EXPECT_EQ(std::memcmp(&z, &want, sizeof(z)), 0);
    EXPECT_FALSE(st().FreqScanDone);
    EXPECT_FALSE(st().CadScanDone);
}

TEST_F(ToneTableTest, ResetDefaults)
{
    EXPECT_EQ(st().InternalFreqs.InToOut, 8192);
    // The internal filter set and the master table have different defaults for the same field:
    // InToIn is 16384 here and 0 in MstrPCPM.
    EXPECT_EQ(st().InternalFreqs.InToIn, 16384);
    EXPECT_EQ(st().MstrPCPM.MaxRings, 4);
    EXPECT_EQ(st().MstrPCPM.TermDropout, 7);
    EXPECT_EQ(st().MstrPCPM.StructureSize, 434);
    EXPECT_EQ(st().MstrPCPM.TableVersion, 0x0200);
    EXPECT_EQ(st().MstrPCPM.MaxAnswerAnalysis, 187);
    EXPECT_EQ(st().MstrPCPM.Filter.InToIn, 0);
}

TEST_F(ToneTableTest, TableDefaultsKeepTheAnswerFields)
{
    PcpmParam2_s t;
    std::memset(&t, 0xFF, sizeof(t));
    // These defaults differ from those of the reset: MaxRings is 2 rather than 4 and TermDropout
    // 10 rather than 7, so the two routines can't stand in for each other.
    InitUninitPCPM(&t);
    EXPECT_EQ(t.TableSize, 0);
    for (int16_t c : t.Filter.Coeff)
        EXPECT_EQ(c, -32768);
    EXPECT_EQ(t.Filter.MinEnergy, 2);
    EXPECT_EQ(t.Filter.InToIn, 16384);
    EXPECT_EQ(t.MaxRings, 2);
    EXPECT_EQ(t.TermDropout, 10);
    // ResPack0 and the first four bytes of the reserved group are not written.
    EXPECT_EQ(t.ResPack0, 0xFF);
    EXPECT_EQ(t.Reserved0[0], 0xFFFF);
    EXPECT_EQ(t.Reserved0[1], 0xFFFF);
    for (int i = 2; i < 8; ++i)
        EXPECT_EQ(t.Reserved0[i], 0);
    EXPECT_EQ(t.Tones[15].Type, 0);
}

TEST_F(ToneTableTest, AssignTakesTheImageIntoTheMasterTable)
{
    PcpmFileImage img = golden_image();
    img.Table.Filter.Coeff[0] = 1234;  // never trusted
    AssignPcpmData(img);
    EXPECT_EQ(st().ToneCount, 4);
    // The coefficient is worked out again from the frequency in slot 0, 350 Hz, and goes to the
    // master table and the internal set alike; the 1234 from the image is dropped.
    EXPECT_EQ(st().MstrPCPM.Filter.Coeff[0], CalcCos(350));
    EXPECT_EQ(st().InternalFreqs.Coeff[0], CalcCos(350));
    EXPECT_EQ(st().MtOnOff[0][0], 31);
    EXPECT_EQ(st().MtOnOff[1][1], 125);
    EXPECT_EQ(st().MtOnOff[3][0], 50);  // a continuous row: {MinOn, MinOn}
    EXPECT_EQ(st().MtOnOff[3][1], 50);
    // Index 2 is a row here, the second of the Ringback pair, whereas RetrievePcpmData reads the
    // names by tone.
    EXPECT_STREQ(st().ToneName[2], "Ringback");
    EXPECT_EQ(std::memcmp(&st().MstrTones[1], &img.Table.Tones[1], sizeof(PcpmTone2_s)), 0);
}

TEST_F(ToneTableTest, FailedLoadRestoresTheBackup)
{
    st().MPCPMvalid = 1;
    st().MstrPCPM.TableSize = 1;
    st().MstrTones[0].ToneId = 9;
    save_curr_pcpm();
    st().MstrTones[0].ToneId = 1;
    st().ToneCount = 5;
    badtf();
    // The test never sets ToneCount to 1: the restored count agrees with the TableSize that was
    // saved. The restore also uses up the backup, as BackupSaved shows.
    EXPECT_EQ(st().ToneCount, 1);
    EXPECT_EQ(st().MstrTones[0].ToneId, 9);
    EXPECT_EQ(st().MPCPMvalid, 1);
    EXPECT_FALSE(st().BackupSaved);
}

TEST_F(ToneTableTest, ErrorTonesTakeAtMostTwoNames)
{
    const char names[3][kNameSize] = {"one", "two", "three"};
    PostLibError(3, names, nullptr);
    EXPECT_EQ(st().ErrorToneCount, 2);
    char out[2][kNameSize];
    ASSERT_EQ(ZV_GetErrorTone(&out[0][0]), 0);
    EXPECT_STREQ(out[0], "one");
    EXPECT_STREQ(out[1], "two");
    EXPECT_EQ(ZV_GetErrorTone(&out[0][0]), 2);  // read once
    // The null check comes before the check for waiting names, so the answer is 1 although nothing
    // is left to read.
    EXPECT_EQ(ZV_GetErrorTone(nullptr), 1);
}

struct AdjustCase {
    const char *name;
    PcpmTone2_s r0;
    uint8_t spike_before;
    uint8_t spike_after;
};

class AdjustmentTest : public ToneTableTest, public ::testing::WithParamInterface<AdjustCase> {};

TEST_P(AdjustmentTest, SoundSpikeFollowsTheShortestSound)
{
    PcpmParam2_s t;
    reset_defaults(&t);
    t.SoundSpike = GetParam().spike_before;
    t.Tones[0] = GetParam().r0;
    AdvancedParamAdjustment(&t);
    EXPECT_EQ(t.SoundSpike, GetParam().spike_after);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AdjustmentTest,
    ::testing::Values(
        // shortest sound 5 units: the spike limit goes 2 below it
        AdjustCase{"ShortSound", row(0x0001, {440, 0, 5, 9}, {0, 0, 20, 24}, 1), 7, 3},
        // no second segments and a first-segment minimum above the limit
        AdjustCase{"LongSound", row(0x0001, {440, 0, 20, 24}, {0, 0, 0, 0}, 1), 7, 7},
        // a minimum of 1 unit: 1 - 2 is kept at 1, not wrapped to 255
        AdjustCase{"ClampedAtOne", row(0x0001, {440, 0, 1, 9}, {0, 0, 20, 24}, 1), 7, 1}),
    [](const auto &info) { return std::string(info.param.name); });

// A single-frequency sound segment is no silence to the minimum-silence scan.
TEST(ToneTableModel, SoundIsNoSilence)
{
    PcpmTone2_s rows[kMaxTones];
    std::memset(rows, 0, sizeof(rows));
    rows[0] = row(0x0001, {440, 0, 30, 40}, {0, 0, 50, 60}, 1);
    rows[1] = row(0x0001, {0, 0, 0, 0}, {480, 0, 10, 12}, 1);
    // Starting at -1 shows that both results are written. The 10 of row 1 is the smaller
    // second-segment minimum but carries 480 Hz, so the 50 of row 0 is the answer.
    int a = -1, b = -1;
    GetMinSilDurations(rows, &a, &b, 0x018F);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 50);
}

TEST(ToneTableModel, AnswerLimitsStayBelowTheAnalysisTime)
{
    PcpmParam2_s t;
    reset_defaults(&t);
    // Both values lie above the default MaxAnswerAnalysis of 187 and are brought down to 187 - 2 =
    // 185.
    t.MaxAnswerVoice = 200;
    t.MaxAnswerSilence = 190;
    AdvancedParamAdjustment(&t);
    EXPECT_EQ(t.MaxAnswerVoice, 185);
    EXPECT_EQ(t.MaxAnswerSilence, 185);
}

// The print hook is a plain function pointer without a user argument, so the text has to be
// gathered in a global.
std::string g_printed;
int capture(const char *format, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof(buf), format, ap);
    va_end(ap);
    g_printed += buf;
    return n;
}

TEST_F(ToneTableTest, DisplayPrintsOneLinePerValue)
{
    PcpmBoardTable b;
    std::memset(&b, 0, sizeof(b));
    b.TableNumber = 3;
    b.Table = golden_image().Table;
    auto *saved = zumelib_printf;
    g_printed.clear();
    zumelib_printf = capture;
    DisplayToneTable(b);
    // The hook is put back before the first ASSERT, which would leave the test early and keep
    // capture installed for later tests.
    zumelib_printf = saved;
    std::istringstream in(g_printed);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 38u + 12 + 12 + 16);
    EXPECT_EQ(lines[0], "TableNumber                  = 3");
    EXPECT_EQ(lines[37], "InToIn                       = 16384");
    EXPECT_EQ(lines[38], "Freq[00]                = 350");
    EXPECT_EQ(lines[54], "Coeff[04]               = -32768");
    EXPECT_EQ(lines[63], "Tone[01] (0002) (0440,0480,0065) (0000,0000,0125) (0002)");
}

}  // namespace
}  // namespace pyrn::testing
