// The PCX coders: header and row coding, refused headers, wide lines, bit
// order, loopback over widths and pages, resumption, junk.
#include <gtest/gtest.h>
#include <random>

#include "ff_harness.h"

using namespace fftest;

namespace {

EncodeOptions pcxOptions(bool lsb = false, uint32_t outBytes = 1 << 16)
{
    EncodeOptions o;
    o.coding = FF_CODING_PCX;
    o.lsbFirst = lsb;
    o.outBufferBytes = outBytes;
    return o;
}

DecodeOptions pcxDecode(bool lsb = false, size_t chunk = 0, uint32_t form = 1)
{
    DecodeOptions o;
    o.coding = FF_CODING_PCX;
    o.lsbFirst = lsb;
    o.chunk = chunk;
    o.form = form;
    return o;
}

uint16_t le16(const std::vector<uint8_t> &d, size_t at) { return uint16_t(d[at] | (d[at + 1] << 8)); }

// A hand-made page: header fields, then rows of raw (uncounted) bytes.
std::vector<uint8_t> pcxPage(int xmin, int xmax, int bpl, int planes, const std::vector<std::vector<uint8_t>> &rows)
{
    std::vector<uint8_t> d(128, 0);
    d[0] = 0x0A;
    d[1] = 5;
    d[2] = 1;
    d[3] = 1;
    d[4] = uint8_t(xmin);
    d[5] = uint8_t(xmin >> 8);
    d[8] = uint8_t(xmax);
    d[9] = uint8_t(xmax >> 8);
    d[65] = uint8_t(planes);
    d[66] = uint8_t(bpl);
    d[67] = uint8_t(bpl >> 8);
    for (const auto &r : rows)
        for (uint8_t b : r) {
            if (b >= 0xC0)
                d.push_back(0xC1);
            d.push_back(b);
        }
    return d;
}

TEST(PcxEncoder, HeaderOfA1728PixelPage)
{
    EncodeResult r = encodePage(makePage(Pattern::Text, 1728, 3), pcxOptions());
    ASSERT_GE(r.data.size(), 128u);
    EXPECT_EQ(r.data[0], 0x0A);
    EXPECT_EQ(r.data[1], 3);
    EXPECT_EQ(r.data[2], 1);
    EXPECT_EQ(r.data[3], 1);
    EXPECT_EQ(le16(r.data, 4), 0);
    EXPECT_EQ(le16(r.data, 8), 1727);
    EXPECT_EQ(le16(r.data, 10), 2375);
    EXPECT_EQ(le16(r.data, 12), 200); // resolution code 1: 200 by 200
    EXPECT_EQ(le16(r.data, 14), 200);
    EXPECT_EQ(r.data[65], 1);
    EXPECT_EQ(le16(r.data, 66), 216);
    EXPECT_EQ(r.poolFreeAfter, 7);
}

TEST(PcxEncoder, RowCodes)
{
    // A white row: three counts of 63 and one of 27.
    EncodeResult white = encodePage(makePage(Pattern::White, 1728, 1), pcxOptions());
    std::vector<uint8_t> want = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xDB, 0xFF};
    EXPECT_EQ(std::vector<uint8_t>(white.data.begin() + 128, white.data.end()), want);
    // One byte 0xC5 (white, black, white runs) among black bytes, and 0x3F.
    std::vector<int> runs = {0, 8, 2, 3, 1, 1, 1, 2, 1710};
    EncodeResult r = encodeRuns({runs}, 1728, pcxOptions());
    ASSERT_GE(r.data.size(), 133u);
    EXPECT_EQ(r.data[128], 0x00); // a single byte below 0xC0 is itself
    EXPECT_EQ(r.data[129], 0xC1);
    EXPECT_EQ(r.data[130], 0xC5);
    EXPECT_EQ(r.data[131], 0x3F);
}

TEST(PcxEncoder, LsbFirstReversesHeaderAndImage)
{
    Page p = makePage(Pattern::Text, 2048, 20);
    EncodeResult msb = encodePage(p, pcxOptions(false));
    EncodeResult lsb = encodePage(p, pcxOptions(true));
    ASSERT_EQ(msb.data.size(), lsb.data.size());
    for (size_t i = 0; i < msb.data.size(); i++)
        ASSERT_EQ(lsb.data[i], ReverseOneByte(msb.data[i])) << i;
}

TEST(PcxDecoder, RefusedHeaders)
{
    std::vector<std::vector<uint8_t>> rows(2, std::vector<uint8_t>(216, 0xFF));
    struct Case {
        const char *what;
        std::vector<uint8_t> page;
    } cases[] = {
        {"bytes per line", pcxPage(0, 1727, 217, 1, rows)},
        {"planes", pcxPage(0, 1727, 216, 3, rows)},
        {"Xmax below Xmin", pcxPage(100, 50, 216, 1, rows)},
    };
    for (const Case &c : cases) {
        DecodeResult r = decodePage(c.page, 1728, pcxDecode());
        EXPECT_EQ(r.badLines, FF_BADLINES_PCX_REFUSED) << c.what;
        EXPECT_EQ(r.endOfPage, 1u) << c.what;
        EXPECT_TRUE(r.lines.empty()) << c.what;
        EXPECT_EQ(r.poolFreeAfter, 7);
    }
    std::vector<uint8_t> bad = pcxPage(0, 1727, 216, 1, rows);
    bad[0] = 0x0B;
    EXPECT_EQ(decodePage(bad, 1728, pcxDecode()).badLines, FF_BADLINES_PCX_REFUSED);
    bad = pcxPage(0, 1727, 216, 1, rows);
    bad[3] = 8;
    EXPECT_EQ(decodePage(bad, 1728, pcxDecode()).badLines, FF_BADLINES_PCX_REFUSED);
}

TEST(PcxDecoder, NarrowLinesAreFilledAndWideLinesCut)
{
    // 800-pixel lines on a 1728-pixel page: filled white, not counted.
    std::vector<std::vector<uint8_t>> narrow(3, std::vector<uint8_t>(100, 0xFF));
    narrow[1][0] = 0x00;
    DecodeResult n = decodePage(pcxPage(0, 799, 100, 1, narrow), 1728, pcxDecode());
    ASSERT_EQ(n.lines.size(), 3u);
    EXPECT_EQ(n.lines[0], (std::vector<int>{1728}));
    EXPECT_EQ(n.lines[1], (std::vector<int>{0, 8, 1720}));
    EXPECT_EQ(n.badLines, 0u);
    // 2048-pixel lines on a 1728-pixel page: cut and counted.
    std::vector<std::vector<uint8_t>> wide(2, std::vector<uint8_t>(256, 0x00));
    DecodeResult w = decodePage(pcxPage(0, 2047, 256, 1, wide), 1728, pcxDecode());
    ASSERT_EQ(w.lines.size(), 2u);
    EXPECT_EQ(w.lines[0], (std::vector<int>{0, 1728}));
    EXPECT_EQ(w.badLines, 2u);
}

TEST(PcxDecoder, CountsRunOnAcrossLines)
{
    // A count of 63 black bytes over 216-byte lines of a page 504 pixels
    // wide (63 bytes): one count gives a line.
    std::vector<uint8_t> d = pcxPage(0, 503, 63, 1, {});
    for (int i = 0; i < 3; i++) {
        d.push_back(0xFF);
        d.push_back(0x00);
    }
    DecodeResult r = decodePage(d, 1728, pcxDecode());
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[2], (std::vector<int>{0, 504, 1224}));
}

// Lines in page buffers of several sizes: the runs that fit are put, never
// past the buffer (the pool's guard bytes stay whole), and a line with more
// runs than its buffer holds keeps what fits, is completed with white and
// counts as a bad line, and the page goes on.
TEST(PcxDecoder, LinesStayInsideTheirPageBuffer)
{
    // 8-pixel lines 0x7E (black 1, white 6, black 1) and 0x0F (black 4,
    // white 4) on a 1728-pixel page, in buffers too small for them and
    // just big enough (a run and the white completing the line each may
    // take a unit).
    struct Case {
        uint32_t form;
        uint32_t lineBytes;
        bool fits;
    } cases[] = {{1, 8, false}, {1, 12, true}, {2, 16, false}, {2, 28, true}};
    for (const Case &k : cases) {
        std::vector<std::vector<uint8_t>> rows = {{0x7E}, {0x0F}};
        DecodeOptions o = pcxDecode(false, 0, k.form);
        o.lineBytes = k.lineBytes;
        DecodeResult r = decodePage(pcxPage(0, 7, 1, 1, rows), 1728, o);
        std::vector<std::vector<int>> want = {{0, 1, 6, 1, 1720}, {0, 4, 1724}};
        if (!k.fits)
            want = {{1728}, {1728}};
        EXPECT_EQ(r.lines, want) << k.lineBytes << " form " << k.form;
        EXPECT_EQ(r.badLines, k.fits ? 0u : 2u) << k.lineBytes;
        EXPECT_EQ(r.poolFreeAfter, 7);
    }
    // 14592 single pixels a line in the run-length form (4866 units): the
    // first 4856 are kept, then white; the next line is whole.
    std::vector<std::vector<uint8_t>> rows = {std::vector<uint8_t>(1824, 0x55), std::vector<uint8_t>(1824, 0xF0)};
    DecodeResult r = decodePage(pcxPage(0, 14591, 1824, 1, rows), 14592, pcxDecode());
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.badLines, 1u);
    std::vector<uint8_t> row = runsRow(r.lines[0], 14592);
    for (int x = 0; x < 14592; x++)
        ASSERT_EQ(row[size_t(x)], x < 4856 ? uint8_t((x & 1) == 0) : 0) << x;
    EXPECT_EQ(r.lines[1], std::vector<int>(3648, 4));
}

TEST(PcxDecoder, NoLineIsWiderThanTheWidestRow)
{
    struct Case {
        int xmin, xmax;
        bool refused;
    } cases[] = {{0, 14591, false}, {0, 14592, true}, {0, 65535, true}, {100, 14691, false}, {0, 20000, true}};
    for (const Case &k : cases) {
        int width = k.xmax - k.xmin + 1;
        std::vector<std::vector<uint8_t>> rows(2, std::vector<uint8_t>(size_t((width + 7) / 8), 0xFF));
        DecodeResult r = decodePage(pcxPage(k.xmin, k.xmax, (width + 7) / 8, 1, rows), 1728, pcxDecode());
        if (k.refused) {
            EXPECT_EQ(r.badLines, FF_BADLINES_PCX_REFUSED) << width;
            EXPECT_TRUE(r.lines.empty()) << width;
        } else {
            EXPECT_EQ(r.lines, (std::vector<std::vector<int>>{{1728}, {1728}})) << width;
        }
    }
}

struct PcxLoop {
    bool lsb;
    uint32_t form;
    size_t chunk;
    uint32_t outBytes;
};

class PcxLoopback : public ::testing::TestWithParam<PcxLoop> {};

TEST_P(PcxLoopback, PagesComeBackAsTheSource)
{
    const PcxLoop c = GetParam();
    for (int w : {864, 1728, 2048, 2432, 3456, 4864, 5184, 7296, 14592}) {
        if (c.form == 1 && w > 4864)
            continue;
        for (Pattern pat : {Pattern::White, Pattern::Black, Pattern::Gray50, Pattern::Text, Pattern::Diagonals}) {
            Page p = makePage(pat, w, pat == Pattern::Text ? 60 : 8, uint32_t(w));
            EncodeOptions eo = pcxOptions(c.lsb, c.outBytes);
            eo.form = c.form;
            EncodeResult e = encodePage(p, eo);
            EXPECT_EQ(e.poolFreeAfter, 7);
            DecodeResult r = decodePage(e.data, w, pcxDecode(c.lsb, c.chunk, c.form));
            EXPECT_EQ(r.badLines, 0u);
            EXPECT_EQ(r.poolFreeAfter, 7);
            EXPECT_TRUE(linesRows(r.lines, w) == p.rows) << w << " " << patternName(pat) << ": " << r.lines.size();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, PcxLoopback,
                         ::testing::Values(PcxLoop{false, 1, 0, 1 << 16}, PcxLoop{true, 1, 1, 7},
                                           PcxLoop{false, 2, 13, 129}, PcxLoop{true, 2, 0, 1000}));

TEST(PcxDecoder, JunkNeverFaults)
{
    std::mt19937 rng(3);
    for (int round = 0; round < 400; round++) {
        std::vector<uint8_t> d = pcxPage(0, 1727, 216, 1, {});
        if (round % 4 == 0)
            d[8] = uint8_t(rng()), d[9] = uint8_t(rng() % 8), d[66] = uint8_t(rng()), d[67] = uint8_t(rng() % 8);
        if (round % 4 == 1) {
            int xmax = int(rng() % 14592);
            d[8] = uint8_t(xmax), d[9] = uint8_t(xmax >> 8);
            d[66] = uint8_t((xmax + 8) / 8), d[67] = uint8_t(((xmax + 8) / 8) >> 8);
        }
        size_t n = rng() % 4000;
        for (size_t i = 0; i < n; i++)
            d.push_back(uint8_t(rng()));
        DecodeOptions o = pcxDecode(round % 2, round % 3 ? 0 : 17, 1 + uint32_t(round % 2));
        DecodeResult r = decodePage(d, 1728, o);
        EXPECT_EQ(r.poolFreeAfter, 7) << round;
        for (const auto &l : r.lines) {
            long sum = 0;
            for (int x : l)
                sum += x;
            EXPECT_EQ(sum, 1728) << round;
        }
    }
}

} // namespace
