// The MH/MR/MMR encoder and decoder: byte-exact codes, loopback over
// widths, pages, codings and run-buffer forms, resumption at every buffer
// size, bad lines and their treatments, and junk input.
#include <gtest/gtest.h>
#include <random>
#include <string>

#include "ff_harness.h"
#include "ff_t4.h"

using namespace fftest;

namespace {

// Code words typed from ITU-T T.4 for hand-made pages.
const char *const EOL = "000000000001";
const char *const W1728 = "010011011";
const char *const W1664 = "011000";
const char *const W0 = "00110101";
const char *const W63 = "00110100";
const char *const W64 = "11011";
const char *const B1664 = "0000001100100";
const char *const B64 = "0000001111";
const char *const B0 = "0000110111";

struct Bits {
    std::string s;
    Bits &operator<<(const char *b)
    {
        s += b;
        return *this;
    }
    std::vector<uint8_t> bytes() const
    {
        std::vector<uint8_t> v((s.size() + 7) / 8, 0);
        for (size_t i = 0; i < s.size(); i++)
            if (s[i] == '1')
                v[i / 8] |= uint8_t(0x80 >> (i % 8));
        return v;
    }
};

std::string bitString(const std::vector<uint8_t> &d, uint32_t bits)
{
    std::string s;
    for (uint32_t i = 0; i < bits; i++)
        s += (d[i / 8] >> (7 - i % 8)) & 1 ? '1' : '0';
    return s;
}

// Positions just after each EOL (eleven or more zeros and a 1).
std::vector<size_t> eolEnds(const std::string &s)
{
    std::vector<size_t> v;
    size_t zeros = 0;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '0') {
            zeros++;
            continue;
        }
        if (zeros >= 11)
            v.push_back(i + 1);
        zeros = 0;
    }
    return v;
}

TEST(T4Tables, KnownCodes)
{
    EXPECT_EQ(kT4TermCodes[0][0].length, 8);
    EXPECT_EQ(kT4TermCodes[0][0].code, 0x35);
    EXPECT_EQ(kT4TermCodes[1][0].length, 10);
    EXPECT_EQ(kT4TermCodes[1][0].code, 0x37);
    EXPECT_EQ(kT4TermCodes[1][2].length, 2);
    EXPECT_EQ(kT4TermCodes[1][2].code, 0x3);
    EXPECT_EQ(kT4MakeCodes[0][27].length, 9);
    EXPECT_EQ(kT4MakeCodes[0][27].code, 0x9B);
    EXPECT_EQ(kT4MakeCodes[1][40].length, 12);
    EXPECT_EQ(kT4MakeCodes[1][40].code, 0x1F);
    EXPECT_EQ(kT4VertCodes[3].length, 1);
    EXPECT_EQ(kT4VertCodes[0].code, 0x2); // VL3 0000010
    EXPECT_EQ(kT4AlignedEol[5].length, 19);
    EXPECT_EQ(kT4AlignedEol[4].length, 12);
    // White 0111 (run 2) and black 0000111 (run 12) in the lookups.
    EXPECT_EQ(kT4WhiteLookup[0x7 << 8], (2 << 4) | 4);
    EXPECT_EQ(kT4BlackLookup[0x7 << 6], (12 << 4) | 7);
    EXPECT_EQ(kT4BlackLookup[1 << 1], (0xFFF << 4) | 12); // EOL
    EXPECT_EQ(kT4ModeLookup[1 << 3] >> 4, T4_PASS);
    EXPECT_EQ(kT4ModeLookup[0] >> 4, T4_EOL);
}

TEST(T4Encoder, OneWhiteLineMhPage)
{
    Page p = makePage(Pattern::White, 1728, 1);
    EncodeResult r = encodePage(p, {});
    std::string want = std::string(EOL) + W1728 + W0 + EOL + EOL + EOL + EOL + EOL + EOL;
    EXPECT_EQ(bitString(r.data, r.bits), want);
    EXPECT_EQ(r.bits, want.size());
    EXPECT_EQ(r.eols, 7u);
    EXPECT_EQ(r.poolFreeAfter, 7);
}

TEST(T4Encoder, LongWhiteRunUsesTheExtendedMakeUp)
{
    EncodeResult r = encodeRuns({{3000, 456}}, 3456, {});
    std::string s = bitString(r.data, r.bits);
    std::string want = std::string(EOL) + "000000011111" + "00110111" + "01011001";
    EXPECT_EQ(s.substr(0, want.size()), want);
}

TEST(T4Encoder, MrTagBitsFollowTheKFactor)
{
    struct Case {
        uint32_t res;
        const char *tags; // tag of lines 1..8 and the first of the end
    } cases[] = {{0, "10101010"}, {1, "10001000"}, {4, "10001000"}};
    for (const Case &c : cases) {
        int width = int(FFPixelWidth(0, c.res));
        EncodeOptions o;
        o.coding = FF_CODING_MR;
        o.resCode = c.res;
        EncodeResult r = encodePage(makePage(Pattern::Text, width, 8), o);
        std::string s = bitString(r.data, r.bits);
        std::vector<size_t> ends = eolEnds(s);
        ASSERT_GE(ends.size(), 9u);
        std::string tags;
        for (size_t i = 0; i < 8; i++)
            tags += s[ends[i]];
        EXPECT_EQ(tags, c.tags) << "resolution " << c.res;
        // the return to control: six EOLs, each with the tag 1
        ASSERT_EQ(ends.size(), 14u);
        EXPECT_EQ(s.substr(ends[8] - 12), std::string("0000000000011") + "0000000000011" + "0000000000011" +
                                              "0000000000011" + "0000000000011" + "000000000001" + "1");
    }
}

TEST(T4Encoder, AlignedEolsEndOnByteBoundaries)
{
    for (uint32_t coding : {FF_CODING_MH, FF_CODING_MR}) {
        EncodeOptions o;
        o.coding = coding;
        o.alignEol = true;
        EncodeResult r = encodePage(makePage(Pattern::Random, 1728, 40, 3), o);
        std::string s = bitString(r.data, r.bits);
        std::vector<size_t> ends = eolEnds(s);
        ASSERT_EQ(ends.size(), 40u + 1 + 5);
        for (size_t e : ends)
            EXPECT_EQ(e % 8, 0u) << "EOL ending at bit " << e;
        // fill zeros: an EOL starting at bit position 5 takes 19 bits
        DecodeOptions d;
        d.coding = coding;
        EXPECT_TRUE(linesRows(decodePage(r.data, 1728, d, r.bits).lines, 1728) == makePage(Pattern::Random, 1728, 40, 3).rows);
    }
}

TEST(T4Encoder, ShortLineIsCompletedWithWhiteWithoutAReport)
{
    EncodeResult r = encodeRuns({{100, 1600}}, 1728, {});
    DecodeResult d = decodePage(r.data, 1728, {}, r.bits);
    ASSERT_EQ(d.lines.size(), 1u);
    EXPECT_EQ(d.lines[0], (std::vector<int>{100, 1600, 28}));
    EXPECT_EQ(d.badLines, 0u);
}

TEST(T4Encoder, LongAndImpossibleRunsAreCutToTheWidth)
{
    // A run past the width, then runs after the end.
    EncodeResult r = encodeRuns({{1000, 900, 50}, {1728}, {0, 1728}}, 1728, {});
    DecodeResult d = decodePage(r.data, 1728, {}, r.bits);
    ASSERT_EQ(d.lines.size(), 3u);
    EXPECT_EQ(d.lines[0], (std::vector<int>{1000, 728}));
    EXPECT_EQ(d.lines[2], (std::vector<int>{0, 1728}));
    EXPECT_EQ(d.badLines, 0u);
}

TEST(T4Encoder, MmrEndsWithTwoEolsAndCountsThem)
{
    EncodeOptions o;
    o.coding = FF_CODING_MMR;
    Page p = makePage(Pattern::Text, 1728, 30);
    EncodeResult r = encodePage(p, o);
    EXPECT_EQ(r.eols, 32u);
    std::string s = bitString(r.data, r.bits);
    EXPECT_EQ(eolEnds(s).size(), 2u);
    EXPECT_EQ(s.substr(s.size() - 24), std::string(EOL) + EOL);
}

// Output buffers of any size give the same bytes as one large buffer, in
// both run-buffer forms (a line's runs stop and go on at any run), also
// with runs whose codes fill more than one output word (past 2560 pixels).
TEST(T4Encoder, EveryOutputBufferSizeGivesTheSameStream)
{
    struct Case {
        Pattern pattern;
        int width, lines;
        uint32_t form;
    };
    const Case cases[] = {{Pattern::Diagonals, 2432, 50, 1}, {Pattern::Diagonals, 2432, 50, 2},
                          {Pattern::Black, 5184, 20, 2}, {Pattern::Text, 5184, 30, 2}};
    for (const Case &c : cases) {
        Page p = makePage(c.pattern, c.width, c.lines);
        uint32_t form = c.form;
        for (uint32_t coding : {FF_CODING_MH, FF_CODING_MR, FF_CODING_MMR}) {
            for (bool lsb : {false, true}) {
                EncodeOptions o;
                o.form = form;
                o.coding = coding;
                o.lsbFirst = lsb;
                o.outBufferBytes = 1 << 20;
                EncodeResult whole = encodePage(p, o);
                for (uint32_t size : {1u, 3u, 4u, 5u, 7u, 64u, 1000u}) {
                    o.outBufferBytes = size;
                    EncodeResult r = encodePage(p, o);
                    EXPECT_EQ(r.bits, whole.bits) << coding << " form " << form << " " << size;
                    EXPECT_EQ(r.data, whole.data) << coding << " form " << form << " " << size;
                    EXPECT_EQ(r.poolFreeAfter, 7);
                }
            }
        }
    }
}

// A line that starts further into its buffer (first unit not 0) is read
// from that unit, with that unit's pixels, and serves as the reference line
// from there: the page codes as it does with every line at unit 0. (In the
// run-length form a line starts at an even unit: colours go by parity.)
TEST(T4Encoder, LinesFromTheirFirstUnitCodeAsFromUnitZero)
{
    struct Case {
        uint32_t coding, form, firstUnit;
    };
    const Case cases[] = {
        {FF_CODING_MH, 2, 1},  {FF_CODING_MH, 2, 4},  {FF_CODING_MR, 2, 3},  {FF_CODING_MMR, 2, 2},
        {FF_CODING_MH, 1, 4},  {FF_CODING_MR, 1, 6},  {FF_CODING_MMR, 1, 2},
    };
    Page p = makePage(Pattern::Text, 1728, 40);
    for (const Case &c : cases) {
        EncodeOptions o;
        o.coding = c.coding;
        o.form = c.form;
        EncodeResult atZero = encodePage(p, o);
        o.firstUnit = c.firstUnit;
        EncodeResult further = encodePage(p, o);
        EXPECT_EQ(further.lines, 40u);
        EXPECT_EQ(further.bits, atZero.bits) << c.coding << " form " << c.form << " unit " << c.firstUnit;
        EXPECT_EQ(further.data, atZero.data) << c.coding << " form " << c.form << " unit " << c.firstUnit;
        EXPECT_EQ(further.poolFreeAfter, 7);
    }
}

struct LoopCase {
    uint32_t coding;
    uint32_t form;
    bool lsb;
    bool align;
};

class T4Loopback : public ::testing::TestWithParam<LoopCase> {};

TEST_P(T4Loopback, PagesComeBackAsTheSource)
{
    const LoopCase c = GetParam();
    const int widths[] = {864, 1728, 2048, 2432, 2592, 3456, 4864, 5184, 7296, 14592};
    const Pattern pats[] = {Pattern::White, Pattern::Black,     Pattern::Gray50, Pattern::Checker,
                            Pattern::Text,  Pattern::Diagonals, Pattern::Random};
    for (int w : widths) {
        // The run-length form holds lines of at most 4864 pixels.
        if (c.form == 1 && w > 4864)
            continue;
        for (Pattern pat : pats) {
            int lines = pat == Pattern::Text ? 50 : 9;
            Page p = makePage(pat, w, lines, uint32_t(w));
            EncodeOptions o;
            o.coding = c.coding;
            o.form = c.form;
            o.lsbFirst = c.lsb;
            o.alignEol = c.align;
            EncodeResult e = encodePage(p, o);
            EXPECT_EQ(e.lines, uint32_t(lines));
            EXPECT_EQ(e.poolFreeAfter, 7);
            DecodeOptions d;
            d.coding = c.coding;
            d.form = c.form;
            d.lsbFirst = c.lsb;
            for (size_t chunk : {size_t(0), size_t(1), size_t(13)}) {
                d.chunk = chunk;
                DecodeResult r = decodePage(e.data, w, d, e.bits);
                EXPECT_EQ(r.badLines, 0u) << w << " " << patternName(pat) << " chunk " << chunk;
                EXPECT_EQ(r.lineCount, uint32_t(lines));
                EXPECT_EQ(r.poolFreeAfter, 7);
                EXPECT_TRUE(linesRows(r.lines, w) == p.rows) << w << " " << patternName(pat) << " chunk " << chunk;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codings, T4Loopback,
    ::testing::Values(LoopCase{0, 1, false, false}, LoopCase{1, 1, false, false}, LoopCase{2, 1, false, false},
                      LoopCase{0, 2, false, false}, LoopCase{1, 2, false, false}, LoopCase{2, 2, false, false},
                      LoopCase{0, 1, true, true}, LoopCase{1, 2, true, true}, LoopCase{2, 2, true, false}),
    [](const auto &i) {
        return std::string(i.param.coding == 0 ? "mh" : i.param.coding == 1 ? "mr" : "mmr") +
               (i.param.form == 1 ? "_rle" : "_mixed") + (i.param.lsb ? "_lsb" : "") + (i.param.align ? "_aligned" : "");
    });

// The decoder takes MH lines in long stretches while the input buffer has
// 8 bytes left and code by code otherwise: given a page whole or a byte at
// a time it writes the same units, in both run-buffer forms, for lines that
// begin black or white, with long and short runs, and lines cut short.
TEST(T4Decoder, MhLinesAreTheSameUnitsWholeOrAByteAtATime)
{
    struct Case {
        uint32_t form;
        int width;
        Pattern pat;
        uint32_t treat;
    } cases[] = {
        {1, 1728, Pattern::Text, 0},     {1, 1728, Pattern::Random, 0},  {1, 2432, Pattern::Black, 0},
        {1, 4864, Pattern::Checker, 0},  {2, 5184, Pattern::Text, 0},    {2, 5184, Pattern::Random, 0},
        {2, 7296, Pattern::Black, 0},    {2, 14592, Pattern::Gray50, 0}, {2, 5184, Pattern::Diagonals, 2},
        {2, 14592, Pattern::Random, 1},  {1, 1728, Pattern::Diagonals, 2},
    };
    for (const Case &c : cases) {
        Page p = makePage(c.pat, c.width, 40, uint32_t(c.width) + 7);
        EncodeOptions o;
        o.coding = FF_CODING_MH;
        o.form = c.form;
        EncodeResult e = encodePage(p, o);
        // Every seventh line loses a few bits inside: a bad line repaired,
        // repeated or dropped.
        std::vector<uint8_t> data = e.data;
        if (c.treat)
            for (size_t i = 40; i + 2 < data.size(); i += data.size() / 7)
                data[i] ^= 0x5A;
        DecodeOptions d;
        d.coding = FF_CODING_MH;
        d.form = c.form;
        d.treat = c.treat;
        DecodeResult whole = decodePage(data, c.width, d, e.bits);
        d.chunk = 1;
        DecodeResult bytes = decodePage(data, c.width, d, e.bits);
        const std::string what = std::to_string(c.width) + " " + patternName(c.pat) + " form " + std::to_string(c.form);
        EXPECT_EQ(whole.lineCount, bytes.lineCount) << what;
        EXPECT_EQ(whole.badLines, bytes.badLines) << what;
        if (!c.treat) {
            EXPECT_EQ(whole.lineCount, 40u) << what;
        }
        ASSERT_EQ(whole.units.size(), bytes.units.size()) << what;
        for (size_t i = 0; i < whole.units.size(); i++) {
            ASSERT_EQ(whole.units[i], bytes.units[i]) << what << " line " << i;
        }
        if (c.treat) {
            EXPECT_GT(whole.badLines, 0u) << what;
        } else {
            EXPECT_TRUE(linesRows(whole.lines, c.width) == p.rows) << what;
        }
    }
}

// A white line, a 1727-pixel line, a white line, then the end of the page.
std::vector<uint8_t> mhWithShortLine(bool shortFirst)
{
    Bits b;
    b << EOL;
    if (!shortFirst)
        b << W1728 << W0 << EOL;
    b << W1664 << W63 << EOL;
    b << W64 << W0 << B1664 << B0 << EOL;
    b << EOL << EOL << EOL << EOL << EOL;
    return b.bytes();
}

TEST(T4Decoder, ShortLineByTreatment)
{
    struct Case {
        uint32_t treat;
        std::vector<std::vector<int>> lines;
    } cases[] = {
        {0, {{1728}, {1728}, {64, 1664}}},
        {1, {{1728}, {64, 1664}}},
        {2, {{1728}, {1728}, {64, 1664}}},
    };
    for (const Case &c : cases) {
        DecodeOptions o;
        o.treat = c.treat;
        DecodeResult r = decodePage(mhWithShortLine(false), 1728, o);
        EXPECT_EQ(r.lines, c.lines) << "treatment " << c.treat;
        EXPECT_EQ(r.badLines, 1u);
        EXPECT_EQ(r.poolFreeAfter, 7);
    }
    // As the first line of a page it is dropped whatever the treatment.
    for (uint32_t t : {0u, 1u, 2u}) {
        DecodeOptions o;
        o.treat = t;
        DecodeResult r = decodePage(mhWithShortLine(true), 1728, o);
        EXPECT_EQ(r.lines, (std::vector<std::vector<int>>{{64, 1664}})) << t;
    }
}

TEST(T4Decoder, RepairFillsWhiteAfterBlack)
{
    Bits b;
    b << EOL << W1728 << W0 << EOL;
    b << W64 << W0 << B64 << B0 << EOL; // 128 pixels, ending black
    b << EOL << EOL << EOL << EOL << EOL;
    DecodeOptions o;
    o.treat = 2;
    DecodeResult r = decodePage(b.bytes(), 1728, o);
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[1], (std::vector<int>{64, 64, 1600}));
}

TEST(T4Decoder, GarbageBeforeTheFirstEolIsSkipped)
{
    Bits b;
    b << "1111111101010101101010101111" << EOL << W64 << W0 << B1664 << B0 << EOL << EOL << EOL << EOL << EOL;
    DecodeResult r = decodePage(b.bytes(), 1728, {});
    EXPECT_EQ(r.lines, (std::vector<std::vector<int>>{{64, 1664}}));
    EXPECT_EQ(r.badLines, 0u);
}

TEST(T4Decoder, BurstHistogram)
{
    // good, 2 bad, good, 3 bad, good (bad: 1727 pixels)
    Bits b;
    b << EOL;
    const char *pattern = "GBBGBBBG";
    for (const char *p = pattern; *p; p++) {
        if (*p == 'G')
            b << W1728 << W0 << EOL;
        else
            b << W1664 << W63 << EOL;
    }
    b << EOL << EOL << EOL << EOL << EOL;
    DecodeResult r = decodePage(b.bytes(), 1728, {});
    EXPECT_EQ(r.badLines, 5u);
    EXPECT_EQ(r.longestBurst, 3u);
    EXPECT_EQ(r.histogram[2], 1u);
    EXPECT_EQ(r.histogram[3], 1u);
    EXPECT_EQ(r.histogram[1], 0u);
    EXPECT_EQ(r.lines.size(), 8u);
}

TEST(T4Decoder, FourEolsEndThePage)
{
    Bits b;
    b << EOL << W1728 << W0 << EOL << EOL << EOL << EOL << W64 << W0 << B1664 << B0 << EOL;
    DecodeResult r = decodePage(b.bytes(), 1728, {});
    EXPECT_EQ(r.lines.size(), 1u);
}

TEST(T4Decoder, InputEndingWithoutEolStillCompletesTheLine)
{
    Bits b;
    b << EOL << W1728 << W0 << EOL << W64 << W0 << B1664 << B0;
    DecodeResult r = decodePage(b.bytes(), 1728, {});
    EXPECT_EQ(r.lines, (std::vector<std::vector<int>>{{1728}, {64, 1664}}));
    EXPECT_EQ(r.badLines, 0u);
    // Input that ends before any good line: bad-line count 1.
    Bits c;
    c << EOL << W64;
    DecodeResult r2 = decodePage(c.bytes(), 1728, {});
    EXPECT_TRUE(r2.lines.empty());
    EXPECT_EQ(r2.badLines, 1u);
}

TEST(T4Decoder, MrBadOneDimensionalLineLosesTheTwoDimensionalLinesAfterIt)
{
    Bits b;
    b << EOL << "1" << W1728 << W0;        // line 1, 1D
    b << EOL << "1" << W1664 << W63;       // line 2, 1D, one pixel short
    b << EOL << "0" << "1";                // lines 3 to 5: V0 against the reference
    b << EOL << "0" << "1";
    b << EOL << "0" << "1";
    b << EOL << "1" << W64 << W0 << B1664 << B0; // line 6, 1D
    for (int i = 0; i < 6; i++)
        b << EOL << "1";
    DecodeOptions o;
    o.coding = FF_CODING_MR;
    DecodeResult r = decodePage(b.bytes(), 1728, o);
    EXPECT_EQ(r.lines, (std::vector<std::vector<int>>{{1728}, {1728}, {64, 1664}}));
    EXPECT_EQ(r.badLines, 1u);
}

TEST(T4Decoder, FirstTwoDimensionalLineIsReadAgainstWhite)
{
    Bits b;
    b << "1" << "1" << "1" << EOL << EOL; // three V0 lines, then EOFB
    DecodeOptions o;
    o.coding = FF_CODING_MMR;
    DecodeResult r = decodePage(b.bytes(), 1728, o);
    EXPECT_EQ(r.lines, (std::vector<std::vector<int>>{{1728}, {1728}, {1728}}));
    EXPECT_EQ(r.endOfPage, 0u);
}

TEST(T4Decoder, MmrBadCodeAbandonsThePage)
{
    EncodeOptions e;
    e.coding = FF_CODING_MMR;
    Page p = makePage(Pattern::Gray50, 1728, 40);
    EncodeResult enc = encodePage(p, e);
    std::vector<uint8_t> bad(enc.data.begin(), enc.data.begin() + long(enc.data.size() / 2));
    bad.push_back(0);
    bad.push_back(0);
    bad.insert(bad.end(), enc.data.begin() + long(enc.data.size() / 2), enc.data.end());
    DecodeOptions o;
    o.coding = FF_CODING_MMR;
    DecodeResult r = decodePage(bad, 1728, o);
    EXPECT_EQ(r.badLines, FF_BADLINES_MMR_ABANDONED);
    EXPECT_EQ(r.endOfPage, 1u);
    EXPECT_LT(r.lines.size(), 40u);
    EXPECT_GT(r.lines.size(), 5u);
    EXPECT_EQ(r.poolFreeAfter, 7);
}

// Junk of every kind decodes without a fault and gives every buffer back.
TEST(T4Decoder, JunkNeverFaults)
{
    std::mt19937 rng(5);
    for (int round = 0; round < 600; round++) {
        std::vector<uint8_t> junk(1 + rng() % 3000);
        int kind = round % 3;
        for (auto &x : junk)
            x = kind == 0 ? uint8_t(rng()) : kind == 1 ? uint8_t(rng() & rng() & rng()) : uint8_t(rng() | rng());
        DecodeOptions o;
        o.coding = uint32_t(round % 3);
        o.form = 1 + uint32_t((round / 3) % 2);
        o.treat = uint32_t((round / 6) % 3);
        o.lsbFirst = (round / 18) % 2;
        o.chunk = round % 5 == 0 ? 7 : 0;
        int width = round % 7 == 0 ? 14592 : 1728;
        if (o.form == 1 && width > 4864)
            width = 4864;
        DecodeResult r = decodePage(junk, width, o);
        EXPECT_EQ(r.poolFreeAfter, 7) << round;
        for (const auto &l : r.lines) {
            long sum = 0;
            for (int x : l)
                sum += x;
            EXPECT_EQ(sum, width) << round;
        }
    }
}

} // namespace

namespace {

// Found by the decoders' fuzz target: an MR page under the repair
// treatment gave out a line that was not of the page width.
TEST(T4Decoder, RepairedMrLinesAreOfThePageWidth)
{
    const std::vector<uint8_t> page = {
        0x4f, 0x37, 0x4f, 0x4f, 0x4f, 0x4f, 0x4f, 0xb0, 0x68, 0x00, 0x30, 0x00, 0x8f, 0x8f, 0x8f, 0x8f, 0x8f, 0x8f,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x0b, 0x00, 0xa8, 0x00, 0x99, 0x99, 0x99, 0x99, 0x8f, 0x8f, 0x8f, 0x8f, 0x8f,
        0x8f, 0x00, 0x00, 0x00, 0xbf, 0x06, 0x00, 0x30, 0x00, 0x00, 0x80, 0x00, 0x00, 0x21, 0x00, 0xb8, 0x00};
    DecodeOptions o;
    o.coding = FF_CODING_MR;
    o.treat = 2;
    o.chunk = 13;
    DecodeResult r = decodePage(page, 1728, o);
    for (const auto &l : r.lines) {
        long sum = 0;
        for (int x : l)
            sum += x;
        EXPECT_EQ(sum, 1728);
    }
    EXPECT_EQ(r.poolFreeAfter, 7);
}

} // namespace

namespace {

// A repaired line whose last run came from a pass, in a page buffer just big
// enough for the runs before the pass: writing the pass run and then the
// white that completes the line takes two units at the buffer's last
// writable place, and the second must not land past the buffer.
TEST(T4Decoder, RepairAfterAPassStaysInsideThePageBuffer)
{
    // Reference: white 1000, black 32, white 32, black 32, white 632 (1D).
    // Coding line: six horizontal pairs of 30-pixel runs, V0 (a white run
    // to 1000, black follows), a pass (b2 at 1064, the black run kept for
    // the next code), then the EOL: a short line, repaired.
    Bits b;
    b << EOL << "1" << t4RunCode(0, 1000).c_str() << t4RunCode(1, 32).c_str() << t4RunCode(0, 32).c_str()
      << t4RunCode(1, 32).c_str() << t4RunCode(0, 632).c_str();
    b << EOL << "0";
    for (int i = 0; i < 6; i++)
        b << "001" << t4RunCode(0, 30).c_str() << t4RunCode(1, 30).c_str();
    b << "1" << "0001";
    for (int i = 0; i < 6; i++)
        b << EOL << "1";
    const std::vector<int> pairs = {30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30, 30};
    std::vector<int> repaired = pairs;
    repaired.insert(repaired.end(), {640, 64, 664});
    // Mixed form: each run above 26 pixels takes a unit; a 60-byte buffer
    // has 15 units and the thirteen runs before the pass fill it up to
    // the last unit from which a run can be written.
    for (uint32_t bytes : {60u, 64u, 9732u}) {
        DecodeOptions o;
        o.coding = FF_CODING_MR;
        o.treat = 2;
        o.form = 2;
        o.lineBytes = bytes;
        DecodeResult r = decodePage(b.bytes(), 1728, o);
        EXPECT_EQ(r.badLines, 1u) << bytes;
        EXPECT_EQ(r.poolFreeAfter, 7) << bytes;
        ASSERT_FALSE(r.lines.empty()) << bytes;
        EXPECT_EQ(r.lines[0], (std::vector<int>{1000, 32, 32, 32, 632})) << bytes;
        if (bytes >= 64) {
            ASSERT_EQ(r.lines.size(), 2u) << bytes;
            EXPECT_EQ(r.lines[1], repaired) << bytes;
        } else {
            EXPECT_EQ(r.lines.size(), 1u) << "a line with no room for its repair is dropped";
        }
        for (const auto &l : r.lines) {
            long sum = 0;
            for (int x : l)
                sum += x;
            EXPECT_EQ(sum, 1728) << bytes;
        }
    }
}

} // namespace

namespace {

// A run of 2^32 + 1728 white pixels in make-up codes: its total does not
// fit 32 bits and must not come back as a good 1728-pixel line.
TEST(T4Decoder, RunOfMoreMakeUpCodesThanAnyLineIsABadLine)
{
    Bits b;
    b << EOL << W1728 << W0 << EOL;
    b << t4RunCode(0, (1L << 32) + 1728).c_str() << EOL;
    b << W64 << W0 << B1664 << B0 << EOL;
    b << EOL << EOL << EOL << EOL << EOL;
    DecodeOptions o;
    o.treat = 1;
    DecodeResult r = decodePage(b.bytes(), 1728, o);
    EXPECT_EQ(r.lines, (std::vector<std::vector<int>>{{1728}, {64, 1664}}));
    EXPECT_EQ(r.badLines, 1u);
}

} // namespace

namespace {

// A line of 5184 single pixels has more runs than a page buffer holds in
// the run-length form (4866 units): it is a bad line, treated as any other,
// and the page goes on (an MMR page is abandoned, as for any bad line).
TEST(T4Decoder, LineWithMoreRunsThanItsBufferHoldsIsABadLine)
{
    const int w = 5184;
    Page gray = makePage(Pattern::Gray50, w, 1);
    std::vector<std::vector<int>> lines = {{w}, rowRuns(gray.rows[0]), {0, w}, {100, 5084}};
    struct Case {
        uint32_t coding, treat;
        std::vector<std::vector<int>> want;
        uint32_t badLines;
    } cases[] = {
        {FF_CODING_MH, 0, {{w}, {w}, {0, w}, {100, 5084}}, 1},
        {FF_CODING_MH, 1, {{w}, {0, w}, {100, 5084}}, 1},
        {FF_CODING_MH, 2, {{w}, {0, w}, {100, 5084}}, 1},
        // The two-dimensional lines after it are lost until a 1D line.
        {FF_CODING_MR, 0, {{w}, {w}}, 1},
        {FF_CODING_MMR, 0, {{w}}, FF_BADLINES_MMR_ABANDONED},
    };
    for (const Case &k : cases) {
        EncodeOptions e;
        e.coding = k.coding;
        e.form = 2; // the mixed form holds the line
        EncodeResult enc = encodeRuns(lines, w, e);
        DecodeOptions o;
        o.coding = k.coding;
        o.treat = k.treat;
        o.form = 1;
        DecodeResult r = decodePage(enc.data, w, o, enc.bits);
        EXPECT_EQ(r.lines, k.want) << "coding " << k.coding << " treatment " << k.treat;
        EXPECT_EQ(r.badLines, k.badLines) << "coding " << k.coding;
        EXPECT_EQ(r.poolFreeAfter, 7);
    }
}

} // namespace


// Two channels decoding two-dimensional pages turn about, a call each (and
// input in small pieces, so that calls end inside lines): each gets its own
// page's lines, whichever of them the decoder's reference arrays served.
TEST(T4Decoder, TwoPagesDecodedTurnAboutGetEachTheirOwnLines)
{
    struct Case {
        uint32_t coding;
        int width;
        size_t chunk;
    } cases[] = {
        {FF_CODING_MR, 1728, 61}, {FF_CODING_MMR, 1728, 61}, {FF_CODING_MMR, 1728, 4096},
        {FF_CODING_MR, 5184, 97}, {FF_CODING_MMR, 5184, 97}, {FF_CODING_MMR, 2432, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "coding " << c.coding << " width " << c.width << " chunk " << c.chunk);
        uint32_t form = c.width > 4864 ? 2 : 1;
        Page pa = makePage(Pattern::Text, c.width, 120, 3);
        Page pb = makePage(Pattern::Diagonals, c.width, 90, 5);
        EncodeOptions eo;
        eo.coding = c.coding;
        eo.form = form;
        EncodeResult ea = encodePage(pa, eo), eb = encodePage(pb, eo);
        Decoding a(ea.data, c.width, c.coding, form, c.chunk), b(eb.data, c.width, c.coding, form, c.chunk);
        for (int guard = 0; guard < 4000000 && !(a.done && b.done); guard++) {
            a.step();
            b.step();
        }
        EXPECT_EQ(a.blk.badLines, 0u);
        EXPECT_EQ(b.blk.badLines, 0u);
        EXPECT_TRUE(linesRows(a.lines, c.width) == pa.rows) << a.lines.size() << " lines of the first page";
        EXPECT_TRUE(linesRows(b.lines, c.width) == pb.rows) << b.lines.size() << " lines of the second page";
        // The same page alone, whole: the same lines.
        DecodeOptions d;
        d.coding = c.coding;
        d.form = form;
        EXPECT_TRUE(decodePage(ea.data, c.width, d).lines == a.lines);
        EXPECT_TRUE(a.pool.guardsIntact() && b.pool.guardsIntact());
    }
}

namespace {

// Lines that repeat the line above are coded as one V0 per change and one
// more; the decoder takes such a line whole. Rows given as runs, each
// repeated `times` times.
TEST(T4Decoder, LinesRepeatingTheLineAboveAtEveryBufferSize)
{
    struct Row {
        std::vector<int> runs; // from white, of the page width
        int times;
    };
    auto page = [](int w, const std::vector<Row> &rows) {
        Page p;
        p.width = w;
        for (const Row &r : rows)
            for (int k = 0; k < r.times; k++)
                p.rows.push_back(runsRow(r.runs, w));
        return p;
    };
    for (int w : {1728, 5184}) {
        std::vector<int> stripes, blackFirst, fine;
        for (int x = 0; x < w; x += 64)
            stripes.push_back(x + 64 <= w ? 32 : w - x), stripes.push_back(x + 64 <= w ? 32 : 0);
        blackFirst = {0, 5, w - 10, 5};
        for (int x = 0; x + 2 <= w; x += 2)
            fine.push_back(1), fine.push_back(1);
        const std::vector<Row> rows = {
            {{w}, 3},             // white lines against the white line
            {stripes, 4},         {blackFirst, 3}, // a line that starts black
            {{w / 2, w / 2}, 1},  {{0, w}, 3},     // all black
            {fine, 3},            {stripes, 2},    {{w}, 2},
        };
        Page p = page(w, rows);
        for (uint32_t coding : {FF_CODING_MR, FF_CODING_MMR}) {
            for (uint32_t form : {1u, 2u}) {
                if (form == 1 && w > 4864)
                    continue;
                EncodeOptions eo;
                eo.coding = coding;
                eo.form = form;
                EncodeResult enc = encodePage(p, eo);
                for (size_t chunk : {size_t(1), size_t(3), size_t(9), size_t(61), size_t(0)}) {
                    SCOPED_TRACE(testing::Message() << "width " << w << " coding " << coding << " form " << form
                                                    << " chunk " << chunk);
                    DecodeOptions d;
                    d.coding = coding;
                    d.form = form;
                    d.chunk = chunk;
                    DecodeResult r = decodePage(enc.data, w, d, enc.bits);
                    EXPECT_EQ(r.badLines, 0u);
                    EXPECT_TRUE(linesRows(r.lines, w) == p.rows) << r.lines.size() << " lines";
                    EXPECT_EQ(r.poolFreeAfter, 7);
                }
            }
        }
    }
}

} // namespace

namespace {

// A pass mode that reaches the line's end keeps a0's colour: the line is
// white to the end after a white a0, black after a black one, in both
// run-buffer forms, whole and fed a byte at a time, and the next line,
// read against it, repeats it.
TEST(T4Decoder, PassToTheLineEndKeepsTheColourInBothForms)
{
    for (uint32_t coding : {FF_CODING_MR, FF_CODING_MMR})
        for (int width : {1728, 5184})
            for (bool afterBlack : {false, true}) {
                std::vector<std::vector<int>> runs;
                const std::vector<uint8_t> page = bitBytes(passToLineEndPage(coding, width, afterBlack, &runs));
                std::vector<std::vector<uint8_t>> rows;
                for (const auto &l : runs)
                    rows.push_back(runsRow(l, width));
                for (uint32_t form : {1u, 2u})
                    for (size_t chunk : {size_t(0), size_t(1)}) {
                        SCOPED_TRACE(std::string(coding == FF_CODING_MR ? "MR" : "MMR") + " width " +
                                     std::to_string(width) + (afterBlack ? " after black" : " alone") + " form " +
                                     std::to_string(form) + (chunk ? " byte by byte" : " whole"));
                        DecodeOptions o;
                        o.coding = coding;
                        o.form = form;
                        o.chunk = chunk;
                        DecodeResult r = decodePage(page, width, o);
                        EXPECT_EQ(r.badLines, 0u);
                        EXPECT_TRUE(linesRows(r.lines, width) == rows) << r.lines.size() << " lines";
                        EXPECT_EQ(r.poolFreeAfter, 7);
                    }
            }
}

} // namespace

namespace {

// A zero-length run inside a line joins the next run to the last one, and
// a joined line's units need not be those of its runs written whole: in the
// mixed form a line coded white 0, black 0, white 0, black 23 loses the
// white zero unit a line that begins black has. The lines after it repeat
// it (a V0 for each change and one more) and are decoded as their codes
// say, not copied from it: whole (the long stretches) and a byte at a time
// (code by code) give the same units, in both run-buffer forms.
TEST(T4Decoder, LinesRepeatingAJoinedLineAreTheSameUnitsWholeOrAByteAtATime)
{
    const int w = 1728;
    const std::string eol = "000000000001";
    struct Case {
        const char *what;
        uint32_t coding;
        bool oneD;              // MR: the first line one-dimensional
        std::vector<int> runs;  // the first line, from white
    } cases[] = {
        {"MMR, begins black after joined zero runs", FF_CODING_MMR, false, {0, 0, 0, 23, w - 23}},
        {"MR 2D, begins black after joined zero runs", FF_CODING_MR, false, {0, 0, 0, 23, w - 23}},
        {"MR 1D, begins black after joined zero runs", FF_CODING_MR, true, {0, 0, 0, 23, w - 23}},
        {"MMR, a zero run inside the line", FF_CODING_MMR, false, {10, 5, 0, 7, w - 22}},
        {"MR 1D, a zero run inside the line", FF_CODING_MR, true, {10, 5, 0, 7, w - 22}},
    };
    const int kRepeats = 24;
    for (const Case &c : cases) {
        const bool mr = c.coding == FF_CODING_MR;
        std::string s;
        if (mr)
            s += eol + (c.oneD ? "1" : "0");
        if (c.oneD) {
            for (size_t i = 0; i < c.runs.size(); i++)
                s += t4RunCode(int(i & 1), c.runs[i]);
        } else {
            // Horizontal modes against the white line (the last run white
            // with a zero black one).
            for (size_t i = 0; i < c.runs.size(); i += 2)
                s += "001" + t4RunCode(0, c.runs[i]) + t4RunCode(1, i + 1 < c.runs.size() ? c.runs[i + 1] : 0);
        }
        // Both lines change to black and back to white: three V0 codes.
        for (int k = 0; k < kRepeats; k++)
            s += (mr ? eol + "0" : "") + "111";
        for (int k = 0; k < (mr ? 6 : 2); k++)
            s += eol + (mr ? "1" : "");
        const std::vector<uint8_t> page = bitBytes(s);
        const std::vector<std::vector<uint8_t>> rows(kRepeats + 1, runsRow(c.runs, w));
        for (uint32_t form : {1u, 2u}) {
            SCOPED_TRACE(std::string(c.what) + (form == 1 ? ", run-length form" : ", mixed form"));
            DecodeOptions o;
            o.coding = c.coding;
            o.form = form;
            DecodeResult whole = decodePage(page, w, o);
            o.chunk = 1;
            DecodeResult bytes = decodePage(page, w, o);
            EXPECT_EQ(whole.badLines, 0u);
            EXPECT_EQ(bytes.badLines, 0u);
            EXPECT_TRUE(linesRows(whole.lines, w) == rows) << whole.lines.size() << " lines";
            EXPECT_TRUE(linesRows(bytes.lines, w) == rows) << bytes.lines.size() << " lines";
            ASSERT_EQ(whole.units.size(), bytes.units.size());
            for (size_t i = 0; i < whole.units.size(); i++)
                EXPECT_EQ(whole.units[i], bytes.units[i]) << "line " << i;
        }
    }
}

} // namespace
