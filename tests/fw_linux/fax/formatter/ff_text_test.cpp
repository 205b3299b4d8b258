// Texts and fonts: the expansion of header texts on a fixed clock, the font
// manager with its downloads and the built-in font, the text height and the
// ASCII text coder drawing lines of runs.
#include <clocale>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "ff_channel.h"
#include "ff_harness.h"
#include "ff_text.h"
#include "vbclock.h"

using namespace fftest;

namespace {

// ---- expansion on a fixed clock --------------------------------------------

// Saturday 7 March 2026, 09:05:04 UTC.
constexpr time_t kFixedTime = 1772874304;
time_t g_wall = kFixedTime;
VbClockOps g_fixedOps;

int fixedGettime(VbClockKind kind, struct timespec *ts)
{
    if (kind != VB_CLOCK_WALL)
        return clock_gettime(CLOCK_MONOTONIC, ts) == 0 ? 0 : -1;
    ts->tv_sec = g_wall;
    ts->tv_nsec = 0;
    return 0;
}

class HeaderText : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_fixedOps = *vbclock_ops();
        g_fixedOps.gettime = fixedGettime;
        vbclock_install(&g_fixedOps);
        g_wall = kFixedTime;
    }
    void TearDown() override { vbclock_install(nullptr); }

    std::string expand(const char *src, uint32_t page, int32_t tzMs = 0, int *rc = nullptr)
    {
        strncpy(text, src, sizeof text - 1);
        text[sizeof text - 1] = 0;
        pageValue = page;
        int r = FFParseHeaderFooterString(text, &pageValue, out, &pr, tzMs);
        if (rc)
            *rc = r;
        return out;
    }

    char text[1024] = {};
    char out[1024] = {};
    uint32_t pageValue = 0;
    FFParseResult pr = {};
};

std::string cStrftime(const char *fmt, time_t t)
{
    char buf[128];
    struct tm tm;
    gmtime_r(&t, &tm);
    locale_t c = newlocale(LC_ALL_MASK, "POSIX", nullptr);
    size_t n = strftime_l(buf, sizeof buf, fmt, &tm, c);
    freelocale(c);
    return std::string(buf, n);
}

TEST_F(HeaderText, DateAndTimeLettersAreThoseOfStrftimeInThePosixLocale)
{
    // Letters whose meaning is strftime's own, at several times of day (an
    // afternoon hour for %I and %p, a first of the month, midnight).
    const time_t times[] = {kFixedTime, kFixedTime + 7 * 3600 + 55 * 60, 1769904000 /* 1 Feb 2026 00:00 */,
                            946684799 /* 31 Dec 1999 23:59:59 */};
    for (time_t t : times) {
        g_wall = t;
        for (const char *l : {"%a", "%A", "%b", "%d", "%H", "%I", "%m", "%M", "%p", "%S", "%y", "%Y"})
            EXPECT_EQ(expand(l, 1), cStrftime(l, t)) << l << " at " << t;
        EXPECT_EQ(expand("%d %b %Y", 1), cStrftime("%d %b %Y", t));
    }
}

TEST_F(HeaderText, LettersOfOurOwnAndThePageValue)
{
    struct Case {
        const char *src;
        uint32_t page;
        const char *want;
    } cases[] = {
        // 7 March 2026, 09:05:04: leading zeros turned into spaces.
        {"%e|%h|%g|%k", 1, " 7| 9| 3| 5"},
        {"%P|%Q|%R|%U", 3, " 3|03|  3|003"},
        {"%P", 123, "123"},
        {"100%%", 1, "100%"},
        {"%x stays", 1, "%x stays"},
        {"%12x", 1, "%12x"},
        {"%12%P", 4, "%12 4"},
        {"end %", 1, "end %"},
        {"%123456789P", 2, "%12345678" "9P"},
        {"A%3^B%2_C", 1, "ABC"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(expand(c.src, c.page), c.want) << c.src;
}

// "%n^" and "%n_" ask for at most the lines of the longest page, however
// many of them a text holds: a hundred of "%99999999^" would otherwise add
// past 2^32 and come back as a small number.
TEST_F(HeaderText, BlankLinesStopAtTheLongestPage)
{
    std::string many;
    for (int i = 0; i < 100; i++)
        many += "%99999999^";
    many += "x%43_";
    ASSERT_LT(many.size(), sizeof text);
    EXPECT_EQ(expand(many.c_str(), 1), "x");
    EXPECT_EQ(pr.blankAbove, uint32_t(FF_TEXT_BLANK_MAX));
    EXPECT_EQ(pr.blankBelow, 43u);
    // 43 of them wrap a 32-bit sum to 5032661 unless the sum saturates.
    std::string wrapping;
    for (int i = 0; i < 43; i++)
        wrapping += "%99999999_";
    expand(wrapping.c_str(), 1);
    EXPECT_EQ(pr.blankBelow, uint32_t(FF_TEXT_BLANK_MAX));
    EXPECT_EQ(pr.blankAbove, 0u);
}

TEST_F(HeaderText, APageNumberResetAppliesOnce)
{
    strcpy(text, "page %5P");
    pageValue = 1;
    ASSERT_EQ(FFParseHeaderFooterString(text, &pageValue, out, &pr, 0), 0);
    EXPECT_STREQ(out, "page  5");
    EXPECT_EQ(pageValue, 5u);
    EXPECT_STREQ(text, "page %0P") << "the reset is used up in the stored text";
    // The next page: page number 2 plus the offset 5 - 1 the planner keeps.
    pageValue = 2 + 4;
    ASSERT_EQ(FFParseHeaderFooterString(text, &pageValue, out, &pr, 0), 0);
    EXPECT_STREQ(out, "page  6");
}

TEST_F(HeaderText, FontChangesAndBlankLines)
{
    EXPECT_EQ(expand("%3^ab%12fcd%2f%2_", 1), "abcd");
    EXPECT_EQ(pr.blankAbove, 3u);
    EXPECT_EQ(pr.blankBelow, 2u);
    ASSERT_EQ(pr.count, 2u);
    EXPECT_EQ(pr.fonts[0], 12u);
    EXPECT_EQ(pr.positions[0], 2u);
    EXPECT_EQ(pr.fonts[1], 2u);
    EXPECT_EQ(pr.positions[1], 4u);
    // At most 64 changes are kept.
    std::string many;
    for (int i = 0; i < 70; i++)
        many += "%1fx";
    expand(many.c_str(), 1);
    EXPECT_EQ(pr.count, 64u);
}

TEST_F(HeaderText, TimeOffsetInMillisecondsTruncated)
{
    EXPECT_EQ(expand("%H:%M:%S", 1, 3600000 + 1999), "10:05:05");
    EXPECT_EQ(expand("%H:%M:%S", 1, -1999), "09:05:03");
    EXPECT_EQ(expand("%a %d", 1, -10 * 3600000), "Fri 06");
}

TEST_F(HeaderText, NothingWrittenOrMissingAreasAnswerOne)
{
    int rc = 0;
    expand("%3^%2_", 1, 0, &rc);
    EXPECT_EQ(rc, 1);
    expand("", 1, 0, &rc);
    EXPECT_EQ(rc, 1);
    expand("x", 1, 0, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(FFParseHeaderFooterString(nullptr, &pageValue, out, &pr, 0), 1);
    EXPECT_EQ(FFParseHeaderFooterString(text, &pageValue, out, nullptr, 0), 1);
    // An expansion longer than the area stops at 1023 characters.
    std::string longText(1000, 'a');
    longText += "%A%A%A%A%A%A%A%A%A%A";
    ASSERT_EQ(expand(longText.c_str(), 1, 0, &rc).size(), 1023u);
    EXPECT_EQ(rc, 0);
}

// ---- fonts ---------------------------------------------------------------------

class Fonts : public ::testing::Test {
  protected:
    void SetUp() override
    {
        memory.assign(200000, 0);
        FFMemManagerInitPool(&pool, 4096, memory.data(), uint32_t(memory.size()));
        ASSERT_EQ(FFFontManagerInit(&pool), 0);
    }

    // The pixels of a glyph row from its runs.
    static std::vector<uint8_t> glyphRow(const uint8_t *&g)
    {
        std::vector<uint8_t> row;
        int black = 0;
        for (;;) {
            uint8_t b = *g++;
            row.insert(row.end(), b & 0x7F, uint8_t(black));
            black ^= 1;
            if (b & 0x80)
                return row;
        }
    }

    static std::vector<std::vector<uint8_t>> glyph(const FFFontSlot *f, uint32_t ch)
    {
        std::vector<std::vector<uint8_t>> rows;
        const uint8_t *g = FFFontGetGlyphData(f, ch);
        if (!g)
            return rows;
        for (uint32_t r = 0; r < f->height; r++)
            rows.push_back(glyphRow(g));
        return rows;
    }

    // A font in the download format with a short header: every glyph's row
    // r is the byte pattern(ch, r).
    static std::vector<uint8_t> shortFont(uint32_t count, uint32_t first, uint32_t height, uint32_t width,
                                          uint8_t (*pattern)(uint32_t, uint32_t))
    {
        std::vector<uint8_t> f = {0x00, uint8_t(count - 1), uint8_t(first), uint8_t(height), uint8_t(width)};
        uint32_t B = (width + 7) / 8;
        std::vector<uint8_t> bitmap(count * height * B, 0);
        for (uint32_t i = 0; i < count; i++)
            for (uint32_t r = 0; r < height; r++)
                bitmap[(r * B + 0) * count + i] = pattern(i + first, r);
        f.insert(f.end(), bitmap.begin(), bitmap.end());
        return f;
    }

    std::vector<uint8_t> memory;
    FFMemPool pool = {};
};

uint8_t stripes(uint32_t ch, uint32_t r) { return uint8_t((ch + r) & 1 ? 0xF0 : 0x3C); }

TEST_F(Fonts, TheBuiltInFontIsReadyInSlotSeven)
{
    const FFFontSlot *f = FFFontManagerGetFont(7);
    ASSERT_EQ(f, FFFontManagerSlot(7));
    EXPECT_EQ(f->state, 4u);
    EXPECT_EQ(f->count, 256u);
    EXPECT_EQ(f->firstChar, 0u);
    EXPECT_EQ(f->width, 20u);
    EXPECT_EQ(f->height, 14u);
    EXPECT_EQ(f->resCode, 0u);
    EXPECT_EQ(kFFBuiltinFontSize, 10758u);
    // Every character's glyph is the bitmap of the table, row by row.
    for (uint32_t ch : {0u, 65u, 103u, 64u, 126u, 0xE9u, 0xFFu}) { // NUL A g @ ~ e-acute y-diaeresis
        auto rows = glyph(f, ch);
        ASSERT_EQ(rows.size(), 14u) << ch;
        for (uint32_t r = 0; r < 14; r++) {
            ASSERT_EQ(rows[r].size(), 20u) << ch << " row " << r;
            for (uint32_t x = 0; x < 20; x++) {
                uint8_t byte = kFFBuiltinFont[5 + (r * 3 + x / 8) * 256 + ch];
                EXPECT_EQ(rows[r][x], (byte >> (7 - x % 8)) & 1) << ch << " row " << r << " x " << x;
            }
        }
    }
    // Legible: 'A' has ink, the space none, and 'A' differs from 'B'.
    auto a = glyph(f, 'A'), b = glyph(f, 'B'), sp = glyph(f, ' ');
    int ink = 0, spaceInk = 0;
    for (uint32_t r = 0; r < 14; r++)
        for (uint32_t x = 0; x < 20; x++) {
            ink += a[r][x];
            spaceInk += sp[r][x];
        }
    EXPECT_GT(ink, 40);
    EXPECT_EQ(spaceInk, 0);
    EXPECT_NE(a, b);
    uint32_t total = 0, freeBytes = 0;
    FFFontManagerGetMemStats(&total, &freeBytes);
    EXPECT_EQ(total, 47u * 4096);
    EXPECT_LT(freeBytes, total);
}

TEST_F(Fonts, ShortHeaderDownloadInPieces)
{
    // 95 characters from 32, 16 rows of 8 pixels: 1536 bitmap bytes.
    std::vector<uint8_t> font = shortFont(96, 32, 16, 8, stripes);
    ASSERT_EQ(font.size(), 5u + 1536);
    FFFontBeginDownload(FFFontManagerGetSlot(2), 0);
    size_t at = 0;
    int rc = 0;
    while (at < font.size()) {
        size_t n = std::min<size_t>(at < 10 ? 3 : 500, font.size() - at);
        rc = FFFontDownloadData(2, font.data() + at, uint32_t(n));
        at += n;
        if (at < font.size()) {
            ASSERT_EQ(rc, FF_FONT_MORE) << at;
        }
    }
    ASSERT_EQ(rc, FF_FONT_READY);
    const FFFontSlot *f = FFFontManagerGetFont(2);
    ASSERT_EQ(f, FFFontManagerSlot(2));
    EXPECT_EQ(f->count, 96u);
    EXPECT_EQ(f->height, 16u);
    EXPECT_EQ(FFFontGetGlyphData(f, 31), nullptr);
    EXPECT_EQ(FFFontGetGlyphData(f, 128), nullptr);
    for (uint32_t ch : {32u, 65u, 127u}) {
        auto rows = glyph(f, ch);
        ASSERT_EQ(rows.size(), 16u);
        for (uint32_t r = 0; r < 16; r++) {
            std::vector<uint8_t> want;
            for (int x = 0; x < 8; x++)
                want.push_back((stripes(ch, r) >> (7 - x)) & 1);
            EXPECT_EQ(rows[r], want) << ch << " row " << r;
        }

    }
    EXPECT_EQ(FFFontDownloadData(2, font.data(), 1), FF_FONT_READY);
    EXPECT_EQ(FFFontEndDownload(2, FF_FONT_READY), 0u);
}

TEST_F(Fonts, LongHeaderOfItsOwnLength)
{
    // Long header, L = 20: character count 3 from 'a', 2 rows of 12 pixels
    // at resolution 1; bytes 13 to 19 are not read.
    std::vector<uint8_t> font = {0x80, 0xFF, 0, 20, 0, 2, 0xFF, 'a', 0, 2, 0, 12, 1};
    font.resize(20, 0xEE);
    // B = 2: byte (r * 2 + k) * 3 + i.
    std::vector<uint8_t> bitmap(3 * 2 * 2, 0);
    bitmap[(0 * 2 + 0) * 3 + 1] = 0xFF; // 'b' row 0: 8 black then 4 white
    bitmap[(1 * 2 + 1) * 3 + 1] = 0xF0; // 'b' row 1: 8 white then 4 black
    font.insert(font.end(), bitmap.begin(), bitmap.end());
    FFFontBeginDownload(4, 0);
    ASSERT_EQ(FFFontDownloadData(4, font.data(), uint32_t(font.size())), FF_FONT_READY);
    const FFFontSlot *f = FFFontManagerSlot(4);
    EXPECT_EQ(f->headerForm, 2u);
    EXPECT_EQ(f->resCode, 1u);
    EXPECT_EQ(f->width, 12u);
    const uint8_t *g = FFFontGetGlyphData(f, 'b');
    ASSERT_NE(g, nullptr);
    const uint8_t want[] = {0, 8, 0x84, 8, 0x84};
    EXPECT_EQ(0, memcmp(g, want, sizeof want));
}

TEST_F(Fonts, DownloadsThatFail)
{
    uint32_t total = 0, freeBefore = 0, freeAfter = 0;
    FFFontManagerGetMemStats(&total, &freeBefore);
    // A width above 127 does not fit a glyph run byte: refused, slot empty.
    std::vector<uint8_t> wide = {0x80, 0, 0, 15, 0, 0, 0, 'A', 0, 1, 0, 128, 0, 0, 0};
    FFFontBeginDownload(3, 0);
    EXPECT_EQ(FFFontDownloadData(3, wide.data(), uint32_t(wide.size())), FF_FONT_NO_MEMORY);
    EXPECT_EQ(FFFontManagerSlot(3)->state, 0u);
    EXPECT_EQ(FFFontManagerGetFont(3), FFFontManagerSlot(7)) << "an empty slot draws with slot 7";
    EXPECT_EQ(FFFontDownloadData(3, wide.data(), 1), FF_FONT_NOT_LOADING);
    // A resolution code the board does not have: the font could not be
    // scaled to any page, so it is refused as well.
    std::vector<uint8_t> oddRes = {0x80, 0, 0, 15, 0, 0, 0, 'A', 0, 1, 0, 8, 11, 0, 0, 0x55};
    FFFontBeginDownload(3, 0);
    EXPECT_EQ(FFFontDownloadData(3, oddRes.data(), uint32_t(oddRes.size())), FF_FONT_NO_MEMORY);
    EXPECT_EQ(FFFontManagerGetFont(3), FFFontManagerSlot(7));
    // A bitmap beyond 16 raw blocks (65536 bytes): the memory runs out.
    std::vector<uint8_t> big = {0x80, 0, 0, 15, 0, 255, 0, 0, 1, 1, 0, 8, 0, 0, 0}; // 256 x 257 rows x 1
    big.resize(15 + 256 * 257, 0x55);
    FFFontBeginDownload(5, 0);
    EXPECT_EQ(FFFontDownloadData(5, big.data(), uint32_t(big.size())), FF_FONT_NO_MEMORY);
    FFFontManagerGetMemStats(&total, &freeAfter);
    EXPECT_EQ(freeAfter, freeBefore) << "every block of a failed download is back";
    // A font type other than 0 is never built; the end reports it short.
    FFFontBeginDownload(1, 1);
    EXPECT_EQ(FFFontDownloadData(1, big.data(), 100), FF_FONT_MORE);
    EXPECT_EQ(FFFontEndDownload(1, FF_FONT_MORE), 3u);
    EXPECT_EQ(FFFontManagerGetFont(1), FFFontManagerSlot(7));
    // A long header shorter than 4 bytes never ends: all is header.
    std::vector<uint8_t> tiny = {0x80, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    FFFontBeginDownload(6, 0);
    EXPECT_EQ(FFFontDownloadData(6, tiny.data(), uint32_t(tiny.size())), FF_FONT_MORE);
    EXPECT_EQ(FFFontManagerSlot(6)->state, 1u);
}

TEST_F(Fonts, SlotsAboveSevenReplaceTheBuiltInFontWhichComesBackWhenTheyFail)
{
    EXPECT_EQ(FFFontManagerGetSlot(9), 7u);
    EXPECT_EQ(FFFontManagerGetSlot(3), 3u);
    std::vector<uint8_t> font = shortFont(26, 'A', 4, 6, stripes);
    // A download into 9 that ends short: slot 7 has the built-in font again.
    uint32_t slot = FFFontManagerGetSlot(9);
    FFFontBeginDownload(slot, 0);
    EXPECT_EQ(FFFontDownloadData(slot, font.data(), 40), FF_FONT_MORE);
    EXPECT_EQ(FFFontEndDownload(9, FF_FONT_MORE), 3u);
    const FFFontSlot *f = FFFontManagerGetFont(7);
    EXPECT_EQ(f->state, 4u);
    EXPECT_EQ(f->width, 20u);
    EXPECT_EQ(f->count, 256u);
    // A complete one replaces it for everybody.
    FFFontBeginDownload(slot, 0);
    EXPECT_EQ(FFFontDownloadData(slot, font.data(), uint32_t(font.size())), FF_FONT_READY);
    EXPECT_EQ(FFFontManagerGetFont(12)->width, 6u);
    EXPECT_EQ(FFFontManagerGetFont(12), FFFontManagerSlot(7));
}

// ---- text height and the ASCII coder ----------------------------------------------

// Runs the text coder over `text` into lines of the output format; lines
// as pixel rows.
struct Drawn {
    std::vector<std::vector<uint8_t>> rows;
    std::vector<uint32_t> statuses;
    int poolFree = 0;
    bool guardsIntact = false;
};

Drawn draw(const std::string &text, const FFTextFormat &tf, uint32_t widthCode, uint32_t resCode, int form = 1,
           const FFReportContext *report = nullptr)
{
    Drawn d;
    Pool pool;
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0);
    FFBuffer in = {};
    in.data = bytes.data();
    in.size = in.fill = uint32_t(bytes.size() * 8);
    FFStream inSt = {}, outSt = {};
    inSt.coding = FF_CODING_ASCII;
    inSt.buffer = &in;
    outSt.coding = FF_CODING_RUNS;
    outSt.widthCode = widthCode;
    outSt.resCode = resCode;
    alignas(16) static uint8_t state[FF_CODER_STATE_SIZE];
    FFCoderBlock blk = {};
    blk.in = &inSt;
    blk.out = &outSt;
    blk.form = uint32_t(form);
    blk.pool = &pool.head;
    blk.extra = const_cast<FFTextFormat *>(&tf);
    blk.report = const_cast<FFReportContext *>(report);
    FFAsciiCoderInit(state, 0);
    const IntBufHandler *h = form == 1 ? GetAccessPointerRle() : GetAccessPointerMix();
    uint32_t width = FFPixelWidth(widthCode, resCode);
    for (int guard = 0; guard < 100000; guard++) {
        blk.status = 0;
        FFAsciiCoderProcess(state, &blk);
        d.statuses.push_back(blk.status);
        if (blk.status == ePixelRequestCompleted || blk.status == eLineRepeated) {
            FFBuffer *b = outSt.buffer;
            d.rows.push_back(runsRow(readLine(h, b->data, int(b->unitCount)), int(width)));
            FFBufferRelease(&pool.head, b);
            outSt.buffer = nullptr;
        } else if (blk.status != eOutputLineDropped) {
            break;
        }
    }
    d.poolFree = pool.freeCount();
    d.guardsIntact = pool.guardsIntact();
    return d;
}

// The built-in font's pixel at (x, row) of character ch.
int builtinPixel(uint32_t ch, uint32_t row, uint32_t x)
{
    uint8_t byte = kFFBuiltinFont[5 + (row * 3 + x / 8) * 256 + ch];
    return (byte >> (7 - x % 8)) & 1;
}

class TextCoder : public Fonts {};

TEST_F(TextCoder, DrawsTheGlyphsBetweenTheMarginsLineByLine)
{
    FFTextFormat tf = {7, 1, 2, 0, 0, nullptr}; // margins: right 20 px, left 40 px at 200 dpi
    for (int form : {1, 2}) {
        Drawn d = draw("Hi\nyou", tf, 0, 0, form);
        ASSERT_EQ(d.rows.size(), 28u) << "two text lines of 14 rows, form " << form;
        EXPECT_EQ(d.statuses.back(), uint32_t(eOutofInputData));
        EXPECT_EQ(d.poolFree, 7);
        const char *lines[2] = {"Hi", "you"};
        for (int l = 0; l < 2; l++)
            for (uint32_t r = 0; r < 14; r++) {
                const std::vector<uint8_t> &row = d.rows[size_t(l * 14) + r];
                ASSERT_EQ(row.size(), 1728u);
                for (uint32_t x = 0; x < 1728; x++) {
                    int want = 0;
                    if (x >= 40) {
                        uint32_t cell = (x - 40) / 20;
                        if (cell < strlen(lines[l]))
                            want = builtinPixel(uint8_t(lines[l][cell]), r, (x - 40) % 20);
                    }
                    ASSERT_EQ(row[x], want) << "form " << form << " line " << l << " row " << r << " x " << x;
                }
            }
    }
}

TEST_F(TextCoder, FineOutputGivesEveryRowTwice)
{
    FFTextFormat tf = {7, 0, 0, 0, 0, nullptr};
    Drawn d = draw("A", tf, 0, 1);
    ASSERT_EQ(d.rows.size(), 28u);
    for (size_t r = 0; r < 14; r++)
        EXPECT_EQ(d.rows[2 * r], d.rows[2 * r + 1]) << r;
    // Each copy is a line of its own (one buffer, locked once per copy).
    EXPECT_EQ(d.statuses[0], uint32_t(ePixelRequestCompleted));
    EXPECT_EQ(d.statuses[1], uint32_t(ePixelRequestCompleted));
    EXPECT_EQ(d.poolFree, 7);
    FFParseResult none = {};
    EXPECT_EQ(FFAsciiCalcTextHeight("A", &tf, 1, 0, &none), 28);
}

TEST_F(TextCoder, TabsLongLinesAndMissingCharacters)
{
    FFTextFormat tf = {7, 0, 0, 0, 0, nullptr};
    // A tab at position 5 moves to cell 8; at position 8 to cell 16.
    auto cellOfX = [](const Drawn &d) {
        for (uint32_t x = 0; x < 1728; x++)
            for (size_t r = 0; r < d.rows.size(); r++)
                if (d.rows[r][x] && x >= 20 * 5)
                    return int(x / 20);
        return -1;
    };
    EXPECT_EQ(cellOfX(draw("     \tX", tf, 0, 0)), 8);
    EXPECT_EQ(cellOfX(draw("        \tX", tf, 0, 0)), 16);
    // 300 characters of a 20-pixel font at 1728 pixels: lines of 86.
    std::string longLine(300, 'x');
    FFParseResult none = {};
    EXPECT_EQ(draw(longLine, tf, 0, 0).rows.size(), 4u * 14);
    EXPECT_EQ(FFAsciiCalcTextHeight(longLine.c_str(), &tf, 0, 0, &none), 4 * 14);
    // A font of 1-pixel rows 2 pixels wide holds 864 per line: 255 at most.
    std::vector<uint8_t> narrow = {0x00, 255, 0, 1, 2};
    narrow.resize(5 + 256, 0x40);
    FFFontBeginDownload(1, 0);
    ASSERT_EQ(FFFontDownloadData(1, narrow.data(), uint32_t(narrow.size())), FF_FONT_READY);
    FFTextFormat n1 = {1, 0, 0, 0, 0, nullptr};
    Drawn d = draw(longLine, n1, 0, 0);
    ASSERT_EQ(d.rows.size(), 2u) << "255 characters, then 45";
    EXPECT_EQ(FFAsciiCalcTextHeight(longLine.c_str(), &n1, 0, 0, &none), 2);
    // A character the font lacks is drawn as its space.
    std::vector<uint8_t> caps = shortFont(27, ' ', 4, 8, stripes);
    FFFontBeginDownload(2, 0);
    ASSERT_EQ(FFFontDownloadData(2, caps.data(), uint32_t(caps.size())), FF_FONT_READY);
    FFTextFormat c2 = {2, 0, 0, 0, 0, nullptr};
    Drawn withMissing = draw("!\x7F!", c2, 0, 0);
    Drawn withSpace = draw("! !", c2, 0, 0);
    EXPECT_EQ(withMissing.rows, withSpace.rows);
}

// A character the font lacks is told to the fax facility: a coder report
// of kind 8 naming the missing-character text, the character as its first
// argument, at most five per text so that a page in the wrong font does not
// flood the facility's queue.
TEST_F(TextCoder, MissingCharactersAreReportedFiveTimesAtMost)
{
    ASSERT_EQ(OSS_InitQueues(16), 0);
    OSS_QueueId q = 0;
    ASSERT_EQ(OSS_CreateQueue("ffmiss", 64, ZQ_MSG_SIZE, 0, &q), 0);
    const uint32_t ffIndex = 3, fax = 9;
    FFReportSetChannel(ffIndex, fax, 0);
    FFReportContext rep = {ffIndex, uint32_t(q)};
    std::vector<uint8_t> caps = shortFont(27, ' ', 4, 8, stripes); // ' ' to ':'
    FFFontBeginDownload(2, 0);
    ASSERT_EQ(FFFontDownloadData(2, caps.data(), uint32_t(caps.size())), FF_FONT_READY);
    FFTextFormat c2 = {2, 0, 0, 0, 0, nullptr};
    struct Case {
        std::string text;
        std::vector<uint16_t> reported;
    } cases[] = {
        {"12:3", {}},
        {"1\x7F" "2", {0x7F}},
        {"a1b\nc", {'a', 'b', 'c'}},
        {"abcdefgh", {'a', 'b', 'c', 'd', 'e'}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        draw(c.text, c2, 0, 0, 1, &rep);
        std::vector<uint16_t> got;
        for (int guard = 0; guard < 100; guard++) {
            uint8_t m[ZQ_MSG_SIZE];
            int len = 0;
            if (OSS_RecMessageNowait(q, m, sizeof m, &len) != 0)
                break;
            uint16_t w[7];
            memcpy(w, m, sizeof w);
            EXPECT_EQ(w[0], ZQ_SRC_FORMATTER);
            EXPECT_EQ(w[1], fax);
            EXPECT_EQ(w[2], 8u) << "a coder report";
            EXPECT_EQ(uint32_t(w[3]) | uint32_t(w[4]) << 16, uint32_t(FFR_ASCII_NO_CHAR));
            got.push_back(w[5]);
        }
        EXPECT_EQ(got, c.reported);
    }
    EXPECT_NE(strstr(FFReportTextOf(FFR_ASCII_NO_CHAR), "'%c'"), nullptr);
    OSS_DestroyQueue(q);
}

TEST_F(TextCoder, HeightCountsBlankLinesFontsAndLines)
{
    FFTextFormat tf = {255, 0, 0, 0, 0, nullptr};
    FFParseResult pr = {};
    EXPECT_EQ(FFAsciiCalcTextHeight("abc", &tf, 0, 0, &pr), 14);
    pr.blankAbove = 3;
    pr.blankBelow = 2;
    EXPECT_EQ(FFAsciiCalcTextHeight("abc", &tf, 0, 0, &pr), 19);
    EXPECT_EQ(FFAsciiCalcTextHeight("abc\ndef\n", &tf, 0, 0, &pr), 33);
    // A font change to 12 (no slot) draws with slot 7.
    FFParseResult ch = {};
    ch.count = 1;
    ch.fonts[0] = 12;
    EXPECT_EQ(FFAsciiCalcTextHeight("abc", &tf, 2, 0, &ch), 56);
    // The coder draws exactly the lines the height counts.
    FFTextFormat withMap = {255, 0, 0, 0, 0, &pr};
    EXPECT_EQ(draw("abc\ndef\n", withMap, 0, 1).rows.size(), size_t(FFAsciiCalcTextHeight("abc\ndef\n", &tf, 1, 0, &pr)));
}

// The height counts the lines the coder draws for texts with nothing to
// draw on a line: carriage returns only, newlines only, a newline and
// carriage returns at the end.
TEST_F(TextCoder, HeightIsTheLinesDrawnForTextsWithLittleToDraw)
{
    FFTextFormat tf = {255, 0, 0, 0, 0, nullptr};
    FFParseResult pr = {};
    FFTextFormat withMap = {255, 0, 0, 0, 0, &pr};
    for (const char *text : {"\r", "\r\r\r", "\n", "\n\n", "a\r", "\ra", "a\n\r\r", "a\nb", "a\n\rb\r", "\t"}) {
        SCOPED_TRACE(testing::PrintToString(std::string(text)));
        for (uint32_t res : {0u, 1u}) {
            const int32_t height = FFAsciiCalcTextHeight(text, &tf, res, 0, &pr);
            EXPECT_EQ(draw(text, withMap, 0, res).rows.size(), size_t(height));
        }
    }
    EXPECT_EQ(FFAsciiCalcTextHeight("\r", &tf, 0, 0, &pr), 0);
}

// Blank lines beyond the longest page are neither planned nor drawn, so the
// height the planner reserves is what the coder puts.
TEST_F(TextCoder, BlankLinesBeyondTheLongestPageAreNeitherPlannedNorDrawn)
{
    FFTextFormat tf = {255, 0, 0, 0, 0, nullptr};
    FFParseResult huge = {};
    huge.blankAbove = huge.blankBelow = 0xFFFFFFFFu;
    EXPECT_EQ(FFAsciiCalcTextHeight("abc", &tf, 0, 0, &huge), 14 + 2 * FF_TEXT_BLANK_MAX);
    FFParseResult over = {};
    over.blankAbove = FF_TEXT_BLANK_MAX + 1000;
    over.blankBelow = 2;
    FFTextFormat withMap = {255, 0, 0, 0, 0, &over};
    Drawn d = draw("abc", withMap, 0, 0);
    EXPECT_EQ(d.statuses.back(), uint32_t(eOutofInputData));
    EXPECT_EQ(d.rows.size(), size_t(FF_TEXT_BLANK_MAX + 14 + 2));
    EXPECT_EQ(d.rows.size(), size_t(FFAsciiCalcTextHeight("abc", &tf, 0, 0, &over)));
}

// A 600-dpi font drawn for a 200-dpi page is drawn at 600 dpi, then scaled:
// a line of 255 characters of alternating pixels has more runs than a
// run-length page buffer holds. The line keeps its width and stays inside
// its buffer; so does a line whose font is downloaded again while it is
// drawn.
TEST_F(TextCoder, LinesStayInsideTheirBuffersWhateverTheGlyphs)
{
    // 3 rows of 20 pixels at 600 x 600 dpi: one 200 x 200 dpi line.
    std::vector<uint8_t> fine = {0x80, 0, 0, 15, 0, 255, 0, 0, 0, 3, 0, 20, 5, 0, 0};
    for (int r = 0; r < 3; r++)
        for (uint8_t k : {0xAA, 0xAA, 0xA0})
            fine.insert(fine.end(), 256, k);
    FFFontBeginDownload(1, 0);
    ASSERT_EQ(FFFontDownloadData(1, fine.data(), uint32_t(fine.size())), FF_FONT_READY);
    FFTextFormat tf = {1, 0, 0, 0, 0, nullptr};
    Drawn d = draw(std::string(255, 'x'), tf, 0, 1);
    ASSERT_EQ(d.rows.size(), 1u);
    EXPECT_TRUE(d.guardsIntact);
    EXPECT_EQ(d.poolFree, 7);
    EXPECT_EQ(d.rows[0].size(), 1728u);
}

} // namespace
