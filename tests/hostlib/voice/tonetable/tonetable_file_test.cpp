// The tone-table text file: the writer against a golden file, the reader
// on files of both versions, and the scanner's rules.
#include "tonetable_fixture.h"
#include "tt_file_scanner.h"

namespace pyrn::testing {
namespace {

using namespace pyrn::pcpm;

// The result is optional; a test that leaves it out relies on its checks of the image alone.
PcpmFileImage read_text_image(const std::string &text, int *result = nullptr)
{
    PcpmFileImage img;
    // Fills the image with a value that is not zero, so a field expected to be 0 or empty passes
    // only if the reader cleared it.
    std::memset(&img, 0x77, sizeof(img));
    const int r = read_tone_table_text(text.data(), text.size(), &img);
    if (result != nullptr)
        *result = r;
    return img;
}

// The version-2 initializer with one row of Type type and the given words.
std::string v2_text(const std::string &tone_list, const std::string &rows)
{
    // The tone list stands before the initializer, as in the files the writer makes. The table
    // size in the text stays 1 however many rows are passed, whereas ToneCount follows the rows.
    // The coefficients 1 to 12 are plain markers: reading them back shows that the reader keeps
    // the file's values and does not compute its own.
    std::string t = tone_list;
    t += "struct PcpmParam2_s pcpm_table = {\n"
         " 434, 0x0200, 2500, 312, 3, 0,\n"
         " 0, 4, 2, 7, 7, 1, 1, 2, 7, 2, 5, 5, 3, 70, 1, 1, 1, 1, 0, 0,\n"
         " 187, 156, 34, 32, { 0 }, 1, 0,\n"
         " { { 440, 480, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },\n"
         "   { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12 }, 2, 4096, 8192, 16384 },\n"
         " {\n";
    t += rows;
    t += "\n }\n};\n";
    return t;
}

TEST_F(ToneTableTest, WriterMatchesTheGoldenFile)
{
    const std::string p = golden_file();
    // Compares the bytes, so a change in spacing fails as well. A change to the writer or to
    // golden_image() needs a new golden file.
    EXPECT_EQ(read_text(p), read_text(fixture_path("golden.tbl")));
}

TEST_F(ToneTableTest, GoldenFileReadsBackTheTable)
{
    PcpmFileImage want = golden_image();
    // Set to values other than 0 so that a writer that did put them out would be noticed on
    // reading back.
    want.Table.Reserved0[0] = 0x1234;  // MaxInitialAnswerSilence, AnswerSpike and
    want.Table.Reserved0[1] = 0x5678;  // AnswerDropout are not written
    const std::string p = file("t.tbl").string();
    ASSERT_EQ(RwSaveToneTable(p.c_str(), &want), 0);
    PcpmFileImage got;
    ASSERT_EQ(RwLoadToneTable(p.c_str(), &got), 0);
    // Cleared only after the save: the file carries no value for these words, and the reader must
    // leave them 0.
    want.Table.Reserved0[0] = 0;
    want.Table.Reserved0[1] = 0;
    EXPECT_EQ(std::memcmp(&got.Table, &want.Table, sizeof(want.Table)), 0);
    EXPECT_EQ(got.ToneCount, 4);
    // The file has the second Ringback as **Ringback. Equal bytes here mean that the reader takes
    // the stars off again and zeroes the rest of each name.
    EXPECT_EQ(std::memcmp(got.ToneInfo, want.ToneInfo, sizeof(want.ToneInfo)), 0);
    // the continuous row was written with -1 and reads as 0xFFFF
    EXPECT_EQ(got.Table.Tones[3].Seg[0].MaxOn, 0xFFFF);
}

TEST_F(ToneTableTest, ToneListLinesAlignTheSecondHash)
{
    const std::string text = read_text(golden_file());
    // The name is padded to 29 characters, stars included: 4 + 25 for Busy, 10 + 19 for **Ringback
    // and, further down, 6 + 23 for **Busy.
    EXPECT_NE(text.find("\t{ #Busy" + std::string(25, ' ') + "#, "), std::string::npos);
    EXPECT_NE(text.find("\t{ #**Ringback" + std::string(19, ' ') + "#, "), std::string::npos);
    PcpmFileImage img = golden_image();
    // Gives all three cadence rows the same name, so a short name gets the stars of a repeated
    // one.
    std::snprintf(img.ToneInfo[1].Name, kNameSize, "Busy");
    std::snprintf(img.ToneInfo[2].Name, kNameSize, "Busy");
    const std::string p = file("busy.tbl").string();
    ASSERT_EQ(RwSaveToneTable(p.c_str(), &img), 0);
    EXPECT_NE(read_text(p).find("\t{ #**Busy" + std::string(23, ' ') + "#, "), std::string::npos);
}

TEST_F(ToneTableTest, ContinuousRowWritesMinusOne)
{
    const std::string text = read_text(golden_file());
    // The row's MaxOn is 0xFFFF, no upper limit, and appears as the signed 16-bit value -1.
    EXPECT_NE(text.find("{  350,  440,    50,   -1 }"), std::string::npos);
}

TEST_F(ToneTableTest, UnwritableFileGivesOne)
{
    const PcpmFileImage img = golden_image();
    // The folder "no" does not exist and the writer does not create it, so opening the file fails.
    EXPECT_EQ(RwSaveToneTable((dir_ / "no" / "such.tbl").c_str(), &img), 1);
    PcpmFileImage got;
    EXPECT_EQ(RwLoadToneTable((dir_ / "missing.tbl").c_str(), &got), 1);
}

TEST(ToneTableFile, NumbersOfAutomaticBase)
{
    // The prefix picks the base as strtol does with base 0: 0 for octal, 0x for hex, otherwise
    // decimal. The four numbers of a segment are Freq1, Freq2, MinOn and MaxOn, in that order.
    const char *rows = "  { 0x0000, { { 010, 09, 0x1F, 35 }, { 0, 0, -1, 35 } }, 1, 0 }";
    const PcpmFileImage img = read_text_image(v2_text("", rows));
    const PcpmTone2_s &r = img.Table.Tones[0];
    EXPECT_EQ(r.Seg[0].Freq1, 8);     // 010 is octal
    EXPECT_EQ(r.Seg[0].Freq2, 0);     // 09 stops at the 9
    EXPECT_EQ(r.Seg[0].MinOn, 0x1F);
    EXPECT_EQ(r.Seg[1].MinOn, 0xFFFF);  // -1 truncated to 16 bits
    EXPECT_EQ(img.ToneCount, 1);
}

// A file of the initializer alone: no names, rows read and counted.
TEST(ToneTableFile, InitializerWithoutToneList)
{
    const char *rows = "  { 0x0000, { { 440, 480, 28, 35 }, { 0, 0, 28, 35 } }, 1, 0 },\n"
                       "  { 0x0000, { { 440, 0, 28, 35 }, { 0, 0, 28, 35 } }, 2, 0 }";
    // The leading comment holds a type name and numbers, but it is no tone list. Its 5 and 6 must
    // not reach the table: Freq[1] still reads 480.
    const PcpmFileImage img = read_text_image(v2_text("/* PcpmFilter2_s 5, 6 */\n", rows));
    EXPECT_EQ(img.ToneCount, 2);
    EXPECT_EQ(img.ToneInfo[0].Name[0], '\0');
    EXPECT_EQ(img.Table.Tones[1].ToneId, 2);
    EXPECT_EQ(img.Table.Filter.Freq[1], 480);
    EXPECT_EQ(img.Table.Filter.Coeff[11], 12);
    EXPECT_EQ(img.Table.Filter.InToIn, 16384);
    // The size comes from the text and is not corrected to the two rows that were counted.
    EXPECT_EQ(img.Table.TableSize, 1);
}

TEST(ToneTableFile, ToneListAddsItsFlagsToTheRows)
{
    // After the name come on time, off time, Type, the terminating flag and the cadence-only flag.
    // Entries belong to rows by position.
    const std::string list = "/*\n\t{ #Term#, 31, 31, 0x0000, 1, 0 },\n\t{ #Cad#, 31, 31, 0x0000, 0, 1 }\n*/\n";
    const char *rows = "  { 0x0000, { { 440, 480, 28, 35 }, { 0, 0, 28, 35 } }, 1, 0 },\n"
                       "  { 0x0001, { { 440, 0, 28, 35 }, { 0, 0, 28, 35 } }, 2, 0 }";
    const PcpmFileImage img = read_text_image(v2_text(list, rows));
    EXPECT_EQ(img.Table.Tones[0].Type, PCPM_TYPE_TERMINATING);
    // The row keeps its own 0x0001 although its list entry says 0x0000: the flags are added to the
    // row's Type, and the Type of the list does not replace it.
    EXPECT_EQ(img.Table.Tones[1].Type, PCPM_TYPE_1 | PCPM_TYPE_CADENCE_ONLY);
    EXPECT_STREQ(img.ToneInfo[0].Name, "Term");
    EXPECT_EQ(img.ToneInfo[1].CadenceOnly, 1);
}

TEST(ToneTableFile, HexBetweenTheHashesIsPartOfTheName)
{
    // The scanner sees 0x1F as a number, but between the hashes it has to stay text. Were it taken
    // as a value, OnTime would be 31 and not 5. The two blanks before the closing hash are
    // dropped.
    const PcpmFileImage img = read_text_image("/* { #Tone 0x1F  #, 5, 6, 0x0001, 0, 1 } */");
    EXPECT_STREQ(img.ToneInfo[0].Name, "Tone 0x1F");
    EXPECT_EQ(img.ToneInfo[0].OnTime, 5);
    EXPECT_EQ(img.ToneInfo[0].OffTime, 6);
    EXPECT_EQ(img.ToneInfo[0].Type, 1);
    EXPECT_EQ(img.ToneInfo[0].CadenceOnly, 1);
    // There is no initializer in this text, so the count comes from the tone list alone.
    EXPECT_EQ(img.ToneCount, 1);
}

TEST(ToneTableFile, LongNamesAreCutAndAPlainCommentIsSkipped)
{
    const std::string name(40, 'N');
    // The brace in the first comment must not start an entry. The second has a name of 40
    // characters, of which 31 are kept with the terminating zero, and the numbers after it must
    // still be read.
    const PcpmFileImage img = read_text_image("/* PCPMTone_s { 1 } */ /* { #" + name + "#, 1, 2, 0, 0, 0 } */");
    EXPECT_EQ(std::string(img.ToneInfo[0].Name), std::string(31, 'N'));
    EXPECT_EQ(img.ToneInfo[0].OnTime, 1);
}

TEST(ToneTableFile, SeventeenthEntryAndRowAreDropped)
{
    std::string list = "/*\n";
    std::string rows;
    for (int i = 0; i < 17; ++i) {
        // The last entry ends in a comma too, and the reader accepts that.
        list += "\t{ #T" + std::to_string(i) + "#, 31, 31, 0x0000, 0, 0 },\n";
        if (i > 0)
            rows += ",\n";
        // The ids run from 1 to 17, so slot 15 holding id 16 shows that the last row was dropped
        // and did not overwrite the one before it.
        rows += "  { 0x0000, { { 440, 480, 28, 35 }, { 0, 0, 28, 35 } }, " + std::to_string(i + 1) + ", 0 }";
    }
    list += "*/\n";
    // Starts at -1, so the 0 below can only come from the reader.
    int r = -1;
    const PcpmFileImage img = read_text_image(v2_text(list, rows), &r);
    ASSERT_EQ(r, 0);
    EXPECT_EQ(img.ToneCount, 16);
    EXPECT_STREQ(img.ToneInfo[15].Name, "T15");
    EXPECT_EQ(img.Table.Tones[15].ToneId, 16);
}

TEST(ToneTableFile, OverlongTokenEndsTheReadWithTheImageUntouched)
{
    PcpmFileImage img;
    std::memset(&img, 0x33, sizeof(img));
    // 434 is a good value ahead of the bad token. StructureSize staying 0x3333 shows that values
    // read before the failure do not reach the caller's image.
    const std::string text = "struct PcpmParam2_s t = { 434, " + std::string(100, '7') + " };";
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_tone_table_text(text.data(), text.size(), &img), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "ttlex: Token buffer overflow\n");
    EXPECT_EQ(img.Table.StructureSize, 0x3333);
    // 99 characters still make one token
    const std::string ok = "struct PcpmParam2_s t = { " + std::string(98, '0') + "1 };";
    EXPECT_EQ(read_tone_table_text(ok.data(), ok.size(), &img), 0);
    EXPECT_EQ(img.Table.StructureSize, 1);
}

TEST_F(ToneTableTest, VersionOneFile)
{
    PcpmFileImage img;
    ASSERT_EQ(RwLoadToneTable(fixture_path("version1.tbl").c_str(), &img), 0);
    const PcpmParam2_s &t = img.Table;
    EXPECT_EQ(t.Filter.Freq[0], 350);
    EXPECT_EQ(t.Filter.Freq[3], 620);
    EXPECT_EQ(t.Filter.MinEnergy, 3);
    EXPECT_EQ(t.Filter.InToIn, 16000);
    EXPECT_EQ(t.MinSpeech, 4);
    EXPECT_EQ(img.ToneCount, 2);
    // row 0: cadence tone
    EXPECT_EQ(t.Tones[0].Type, 0x0000);
    EXPECT_EQ(t.Tones[0].Seg[0].Freq1, 480);
    EXPECT_EQ(t.Tones[0].Seg[0].Freq2, 620);
    // The four limits differ, 28 and 27, 34 and 35, so an on value stored in the off segment would
    // show.
    EXPECT_EQ(t.Tones[0].Seg[0].MinOn, 28);
    EXPECT_EQ(t.Tones[0].Seg[1].MinOn, 27);
    EXPECT_EQ(t.Tones[0].Seg[0].MaxOn, 34);
    EXPECT_EQ(t.Tones[0].Seg[1].MaxOn, 35);
    EXPECT_EQ(t.Tones[0].ToneId, 1);
    // row 1: a continuous on time of 50 makes it continuous
    EXPECT_EQ(t.Tones[1].Type, PCPM_TYPE_CONTINUOUS);
    // The on time of 50 becomes the minimum, with 0xFFFF for no upper limit and an off segment of
    // 0, the same shape as the Dial row in golden_image().
    EXPECT_EQ(t.Tones[1].Seg[0].MinOn, 50);
    EXPECT_EQ(t.Tones[1].Seg[0].MaxOn, 0xFFFF);
    EXPECT_EQ(t.Tones[1].Seg[1].MaxOn, 0);
    // the parameters by position
    EXPECT_EQ(img.TableNumber, 2);
    EXPECT_EQ(t.TableSize, 2);
    EXPECT_EQ(t.Filter.Coeff[0], 31538);
    EXPECT_EQ(t.WbEnergy, 40);
    EXPECT_EQ(t.SoundSpike, 6);
    EXPECT_EQ(t.SoundDropout, 5);
    EXPECT_EQ(t.PvcSpike, 2);
    EXPECT_EQ(t.PvcDropout, 3);
    EXPECT_EQ(t.MaxStartSilence, 2000);
    EXPECT_EQ(t.MaxRings, 3);    // position 39 is StandardTones, a position without a value
    EXPECT_EQ(t.MinCycles, 4);
    EXPECT_EQ(t.TermSpike, 5);
    EXPECT_STREQ(img.ToneInfo[1].Name, "Dial");
}

// The scanner's rules: the longest match, and the earlier rule between
// matches of the same length.
TEST(ToneTableScanner, LongestMatchThenEarlierRule)
{
    // Each piece sits at the edge of a rule. Filter_s is a keyword, but one more letter makes a
    // longer identifier; 0x without a hex digit splits into 0 and x; 0x1g ends at the g.
    // Identifiers take no digits, so PcpmFilter2_s falls into three tokens.
    const std::string text = "PcpmFilter2_s Filter_s Filter_sx a[] ab[] 0x 0x1g -x - 5 / * ** */\r\x01 struct";
    Scanner s(text.data(), text.size());
    std::vector<std::pair<Tok, std::string>> got;
    Token t;
    // Blanks are left out of the result. The text is copied by its length, so no terminating zero
    // is needed.
    while (s.next(&t) == 1)
        if (t.kind != Tok::blank)
            got.emplace_back(t.kind, std::string(t.text, t.length));
    // The lone minus signs, the slash and stars that form no comment mark, and the control
    // characters leave no entry here. The minus before the blank does not make the 5 negative.
    const std::vector<std::pair<Tok, std::string>> want = {
        {Tok::ident, "PcpmFilter"}, {Tok::decimal, "2"},      {Tok::ident, "_s"},
        {Tok::kw_filter1, "Filter_s"}, {Tok::ident, "Filter_sx"}, {Tok::ident_array1, "a[]"},
        {Tok::ident_array, "ab[]"},  {Tok::decimal, "0"},      {Tok::ident, "x"},
        {Tok::hex, "0x1"},           {Tok::ident, "g"},        {Tok::ident, "x"},
        {Tok::decimal, "5"},         {Tok::comment_end, "*/"}, {Tok::kw_struct, "struct"},
    };
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace pyrn::testing
