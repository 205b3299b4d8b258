// The whole formatter through its FF_ operations, with a recording fax
// facility: pages go in as input data descriptors, come back out through
// the release callbacks in the output buffers given to it, and are read
// back with our decoder.
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <vector>

#include "faxfac.h"
#include "ff_channel.h"
#include "ff_harness.h"
#include "ff_text.h"
#include "vbclock.h"

using namespace fftest;

namespace {

struct Facility {
    std::map<intptr_t, std::vector<uint8_t>> outBufs; // by owner
    std::vector<uint8_t> out;
    uint32_t outBits = 0;
    int finals = 0;
    int inReleased = 0;
    uint16_t lastLines = 0;
};
Facility g_fac;
intptr_t g_nextOwner = 1; // output buffers' owners, unique within a test

// The next page: the output buffers the formatter still holds stay theirs.
void nextPage()
{
    auto held = std::move(g_fac.outBufs);
    g_fac = Facility();
    g_fac.outBufs = std::move(held);
}

void recInput(int, intptr_t, int) { g_fac.inReleased++; }

void recOutput(int, uint8_t *owner, uint32_t, uint32_t bits, uint8_t final, int16_t s1, uint16_t, uint16_t,
               const uint16_t *, uint16_t s5)
{
    intptr_t id = intptr_t(owner);
    std::vector<uint8_t> &b = g_fac.outBufs[id];
    EXPECT_EQ(g_fac.outBits % 8, 0u) << "a buffer before the last ends on a byte";
    g_fac.out.insert(g_fac.out.end(), b.begin(), b.begin() + long((bits + 7) / 8));
    g_fac.outBits += bits;
    g_fac.outBufs.erase(id);
    if (final) {
        g_fac.finals++;
        g_fac.lastLines = uint16_t(s1);
        (void)s5;
    }
}

class Formatter : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_EQ(OSS_InitQueues(16), 0); }
    void SetUp() override
    {
        g_fac = Facility();
        g_nextOwner = 1;
        ASSERT_EQ(OSS_CreateQueue("ffrep", 256, ZQ_MSG_SIZE, 0, &q), 0);
        ASSERT_EQ(FFShellInit(4, q), 0);
        saved = g_ffFacility;
        g_ffFacility.releaseInput = recInput;
        g_ffFacility.releaseOutput = recOutput;
        FFSetWhichIntFormat(0);
    }
    void TearDown() override
    {
        g_ffFacility = saved;
        OSS_DestroyQueue(q);
    }

    // Gives the coded page in chunks and output buffers as the queues take
    // them, runs passes until the page's last buffer comes back.
    bool run(int fax, const std::vector<uint8_t> &page, size_t chunk, uint32_t outBytes)
    {
        size_t at = 0;
        bool eos = false;
        intptr_t &nextOwner = g_nextOwner;
        std::vector<std::vector<uint8_t>> chunks;
        for (int guard = 0; guard < 100000 && g_fac.finals == 0; guard++) {
            while (at < page.size() && !FF_CheckQFull(fax, 1)) {
                size_t n = std::min(chunk, page.size() - at);
                chunks.emplace_back(page.begin() + long(at), page.begin() + long(at + n));
                EXPECT_EQ(FF_SendData(fax, chunks.back().data(), uint32_t(n * 8), 0, 0, 0), 1);
                at += n;
            }
            if (at == page.size() && !eos && !FF_CheckQFull(fax, 1)) {
                EXPECT_EQ(FF_EOSCmd(fax), 1);
                eos = true;
            }
            while (g_fac.outBufs.size() < 3 && !FF_CheckQFull(fax, 0)) {
                std::vector<uint8_t> &b = g_fac.outBufs[nextOwner];
                b.assign(outBytes, 0xEE);
                EXPECT_EQ(FF_ReceiveData(fax, b.data(), outBytes * 8, 0, nextOwner, 0), 1);
                nextOwner++;
            }
            FFChannelPass();
        }
        return g_fac.finals == 1;
    }

    OSS_QueueId q = 0;
    FFFacilityOps saved;
};

int poolFree(uint32_t ffIndex)
{
    FFScheduler *s = FFChannelOf(ffIndex)->sched;
    int n = 0;
    for (FFBuffer *b = s ? s->pool : nullptr; b && n < 100; b = b->next)
        n++;
    return n;
}

TEST_F(Formatter, TransmittedPageMhInMmrOut)
{
    const int fax = 2;
    uint32_t idx = FF_AcquireFFResource(fax, 0);
    ASSERT_NE(idx, FF_NO_CHANNEL);
    Page src = makePage(Pattern::Text, 1728, 300, 7);
    EncodeOptions eo;
    eo.coding = FF_CODING_MH;
    EncodeResult mh = encodePage(src, eo);
    ASSERT_EQ(FF_PageCmd(fax, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0), 1);
    ASSERT_EQ(FF_FormatCmd(fax, 1, 0, 2, 0, 1, 0, 0, 0), 1);
    ASSERT_EQ(FF_GoCmd(fax, 1, 0, 1, 0), 1);
    ASSERT_TRUE(run(fax, mh.data, 1000, 2048));
    DecodeOptions d;
    d.coding = FF_CODING_MMR;
    DecodeResult r = decodePage(g_fac.out, 1728, d, g_fac.outBits);
    EXPECT_EQ(r.badLines, 0u);
    EXPECT_TRUE(linesRows(r.lines, 1728) == src.rows) << r.lines.size() << " lines";
    EXPECT_GT(g_fac.inReleased, 0);
    EXPECT_EQ(poolFree(idx), 7) << "every page buffer back after the page";
    EXPECT_EQ(FFChannelOf(idx)->state, 2u) << "ready for the next go";
}

TEST_F(Formatter, ReceivedPageMmrInMhOutWithMargins)
{
    const int fax = 3;
    uint32_t idx = FF_AcquireFFResource(fax, 0);
    ASSERT_NE(idx, FF_NO_CHANNEL);
    Page src = makePage(Pattern::Diagonals, 1728, 120, 3);
    EncodeOptions eo;
    eo.coding = FF_CODING_MMR;
    EncodeResult mmr = encodePage(src, eo);
    ASSERT_EQ(FF_FormatCmd(fax, 0, 0, 2, 0, 1, 0, 0, 0), 1);
    ASSERT_EQ(FF_FormatCmd(fax, 1, 0, 0, 0, 1, 0, 0, 0), 1);
    ASSERT_EQ(FF_GoCmd(fax, 0, 0, 0, 0), 1);
    ASSERT_TRUE(run(fax, mmr.data, 333, 1024));
    DecodeResult r = decodePage(g_fac.out, 1728, DecodeOptions(), g_fac.outBits);
    EXPECT_EQ(r.badLines, 0u);
    EXPECT_TRUE(linesRows(r.lines, 1728) == src.rows) << r.lines.size() << " lines";
    EXPECT_EQ(poolFree(idx), 7);
}

TEST_F(Formatter, MarginsAndPaddingAddWhiteLines)
{
    const int fax = 2;
    uint32_t idx = FF_AcquireFFResource(fax, 0);
    ASSERT_NE(idx, FF_NO_CHANNEL);
    Page src = makePage(Pattern::Gray50, 1728, 50, 1);
    EncodeResult mh = encodePage(src, EncodeOptions());
    // Resolution 1: a top margin of 2 tenths is 40 lines, a bottom margin
    // of 1 tenth 20; a minimum length of 100 is 200 lines, so 90 padding
    // lines follow the body.
    ASSERT_EQ(FF_PageCmd(fax, 0, 0, 1, 0, 0, 0, 1, 0, 1, 2, 100, 0), 1);
    ASSERT_EQ(FF_FormatCmd(fax, 1, 0, 0, 0, 1, 0, 0, 0), 1);
    ASSERT_EQ(FF_GoCmd(fax, 1, 0, 1, 0), 1);
    ASSERT_TRUE(run(fax, mh.data, 500, 4096));
    DecodeResult r = decodePage(g_fac.out, 1728, DecodeOptions(), g_fac.outBits);
    std::vector<std::vector<uint8_t>> rows = linesRows(r.lines, 1728);
    ASSERT_EQ(r.lines.size(), 200u);
    std::vector<uint8_t> white(1728, 0);
    for (size_t y = 0; y < rows.size(); y++) {
        if (y >= 40 && y < 90)
            EXPECT_TRUE(rows[y] == src.rows[y - 40]) << y;
        else
            EXPECT_TRUE(rows[y] == white) << y;
    }
    EXPECT_EQ(poolFree(idx), 7);
}

// The minimum length is given once in tenths and scaled to lines for each
// page: a second GO with no new page command pads to the same length.
TEST_F(Formatter, PaddingLengthHoldsForEveryPageOfOnePageCommand)
{
    const int fax = 2;
    uint32_t idx = FF_AcquireFFResource(fax, 0);
    ASSERT_NE(idx, FF_NO_CHANNEL);
    Page src = makePage(Pattern::Text, 1728, 30, 5);
    EncodeResult mh = encodePage(src, EncodeOptions());
    ASSERT_EQ(FF_PageCmd(fax, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 60, 0), 1); // 60 at res 1: 120 lines
    ASSERT_EQ(FF_FormatCmd(fax, 1, 0, 0, 0, 1, 0, 0, 0), 1);
    for (int page = 0; page < 3; page++) {
        nextPage();
        ASSERT_EQ(FF_GoCmd(fax, 1, 0, uint32_t(page + 1), 0), 1);
        ASSERT_TRUE(run(fax, mh.data, 400, 4096)) << "page " << page;
        DecodeResult r = decodePage(g_fac.out, 1728, DecodeOptions(), g_fac.outBits);
        EXPECT_EQ(r.lines.size(), 120u) << "page " << page;
        EXPECT_EQ(poolFree(idx), 7) << "page " << page;
    }
}

// A page whose stream ends before any data (GO, then the end of stream at
// once: the fax facility's end of page with nothing to send) still ends:
// the page is planned and closed, its margins and padding coded, and the
// last output buffer comes back with the final flag. Also as the second
// page of a channel, whose plan of the first page is stale.
TEST_F(Formatter, AStreamEndedBeforeAnyDataStillEndsThePage)
{
    struct Case {
        const char *name;
        int mode;      // 1 transmit, 0 receive
        bool margins;  // top 2, bottom 1, minimum length 100 (200 lines at res 1)
        bool second;   // after a page with data
        int header;    // header action: 0 none, 1 overlay, 3 insert
        size_t lines;
    } cases[] = {
        {"transmit", 1, false, false, 0, 0},
        {"transmit, margins", 1, true, false, 0, 200},
        {"transmit, second page", 1, true, true, 0, 200},
        {"transmit, overlaid header", 1, false, false, 1, 0},
        {"transmit, inserted header", 1, false, false, 3, 28},
        {"receive", 0, false, false, 0, 0},
        {"receive, second page", 0, false, true, 0, 0},
    };
    Page src = makePage(Pattern::Text, 1728, 40, 9);
    EncodeResult mh = encodePage(src, EncodeOptions());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(FFShellInit(4, q), 0);
        nextPage();
        const int fax = 2;
        uint32_t idx = FF_AcquireFFResource(fax, 0);
        ASSERT_NE(idx, FF_NO_CHANNEL);
        if (c.margins) {
            ASSERT_EQ(FF_PageCmd(fax, 0, 0, 1, 0, 0, 0, 1, 0, 1, 2, 100, 0), 1);
        } else {
            ASSERT_EQ(FF_PageCmd(fax, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0), 1);
        }
        ASSERT_EQ(FF_FormatCmd(fax, 0, 0, 0, 0, 1, 0, 0, 0), 1);
        ASSERT_EQ(FF_FormatCmd(fax, 1, 0, 0, 0, 1, 0, 0, 0), 1);
        if (c.header) {
            ASSERT_EQ(FF_HeaderCmd(fax, 0, c.header, "HEADER", 6, 0), 1);
        }
        if (c.second) {
            ASSERT_EQ(FF_GoCmd(fax, c.mode, 0, 1, 0), 1);
            ASSERT_TRUE(run(fax, mh.data, 700, 4096));
            nextPage();
        }
        ASSERT_EQ(FF_GoCmd(fax, c.mode, 0, 2, 0), 1);
        EXPECT_TRUE(run(fax, {}, 700, 4096)) << "the page never ended: state " << FFChannelOf(idx)->state;
        DecodeResult r = decodePage(g_fac.out, 1728, DecodeOptions(), g_fac.outBits);
        EXPECT_EQ(r.badLines, 0u);
        EXPECT_EQ(r.lines.size(), c.lines);
        std::vector<uint8_t> white(1728, 0);
        for (const auto &row : linesRows(r.lines, 1728))
            EXPECT_TRUE(row == white || c.header);
        EXPECT_EQ(FFChannelOf(idx)->state, 2u) << "ready for the next go";
        EXPECT_EQ(poolFree(idx), 7);
    }
}

TEST_F(Formatter, ACodingPairWithoutACoderFailsThePlanning)
{
    const int fax = 2;
    uint32_t idx = FF_AcquireFFResource(fax, 0);
    ASSERT_EQ(FF_FormatCmd(fax, 0, 0, 5, 0, 1, 0, 0, 0), 1); // native in
    ASSERT_EQ(FF_FormatCmd(fax, 1, 0, 0, 0, 1, 0, 0, 0), 1); // MH out
    ASSERT_EQ(FF_GoCmd(fax, 0, 0, 0, 0), 1);
    uint8_t d[8] = {};
    ASSERT_EQ(FF_SendData(fax, d, 64, 0, 0, 0), 1);
    for (int i = 0; i < 3; i++)
        FFChannelPass();
    EXPECT_EQ(FFChannelOf(idx)->state, 4u);
}

// An acquisition that forces the run-length form (mode bits 2 and up = 1)
// forces it only on chains of 400 dpi or less: a 600-dpi line of 5184
// single-pixel runs does not fit a run-length page buffer (4866 units), so
// such a chain stays in the mixed form.
TEST_F(Formatter, ForcedRunLengthFormLeavesMixedChainsMixed)
{
    struct Case {
        int width;
        uint32_t res;
    } cases[] = {{1728, 1}, {5184, 5}};
    for (const Case &c : cases) {
        const int fax = 1;
        ASSERT_EQ(FFShellInit(4, q), 0);
        nextPage();
        uint32_t idx = FF_AcquireFFResource(fax, 1u << 2);
        ASSERT_NE(idx, FF_NO_CHANNEL);
        ASSERT_EQ(FFWhichIntFormat(), 1u);
        Page src = makePage(Pattern::Gray50, c.width, 12, 1);
        EncodeOptions eo;
        eo.resCode = c.res;
        eo.form = c.width > 4864 ? 2 : 1;
        FFSetWhichIntFormat(0);
        EncodeResult mh = encodePage(src, eo);
        FFSetWhichIntFormat(1);
        ASSERT_EQ(FF_PageCmd(fax, 0, 0, int(c.res), 0, 0, 0, 0, 0, 0, 0, 0, 0), 1);
        ASSERT_EQ(FF_FormatCmd(fax, 1, 0, 2, 0, int(c.res), 0, 0, 0), 1);
        ASSERT_EQ(FF_GoCmd(fax, 1, 0, 1, 0), 1);
        ASSERT_TRUE(run(fax, mh.data, 900, 4096)) << c.width;
        FFSetWhichIntFormat(0);
        DecodeOptions d;
        d.coding = FF_CODING_MMR;
        d.resCode = c.res;
        d.form = c.width > 4864 ? 2 : 1;
        DecodeResult r = decodePage(g_fac.out, c.width, d, g_fac.outBits);
        EXPECT_EQ(r.badLines, 0u) << c.width;
        EXPECT_TRUE(linesRows(r.lines, c.width) == src.rows) << c.width << ": " << r.lines.size() << " lines";
        EXPECT_EQ(poolFree(idx), 7);
    }
}

// ---- headers, footers and text pages ----------------------------------------

// Saturday 7 March 2026, 09:05:04 UTC on the board's wall clock.
VbClockOps g_fixedClock;
int fixedWall(VbClockKind kind, struct timespec *ts)
{
    if (kind != VB_CLOCK_WALL)
        return clock_gettime(CLOCK_MONOTONIC, ts) == 0 ? 0 : -1;
    ts->tv_sec = 1772874304;
    ts->tv_nsec = 0;
    return 0;
}

// The rows a text line of the built-in font gives at 200 x 200 dpi (each
// font row twice), straight from the font's download table.
std::vector<std::vector<uint8_t>> textRows(const std::string &text, int width)
{
    std::vector<std::vector<uint8_t>> rows;
    for (uint32_t r = 0; r < 14; r++) {
        std::vector<uint8_t> row(size_t(width), 0);
        for (size_t c = 0; c < text.size(); c++)
            for (uint32_t x = 0; x < 20; x++) {
                uint8_t byte = kFFBuiltinFont[5 + (r * 3 + x / 8) * 256 + uint8_t(text[c])];
                if (c * 20 + x < size_t(width))
                    row[c * 20 + x] = (byte >> (7 - x % 8)) & 1;
            }
        rows.push_back(row);
        rows.push_back(row);
    }
    return rows;
}

std::vector<uint8_t> orRows(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    std::vector<uint8_t> o(a.size());
    for (size_t i = 0; i < a.size(); i++)
        o[i] = a[i] | b[i];
    return o;
}

class Headers : public Formatter {
  protected:
    void SetUp() override
    {
        Formatter::SetUp();
        g_fixedClock = *vbclock_ops();
        g_fixedClock.gettime = fixedWall;
        vbclock_install(&g_fixedClock);
    }
    void TearDown() override
    {
        vbclock_install(nullptr);
        Formatter::TearDown();
    }

    // One transmitted MH page at 200 x 200 dpi with a header or footer,
    // out as MMR; the page's rows as our decoder reads them back.
    std::vector<std::vector<uint8_t>> sendPage(const Page &src, int selector, int action, const char *text,
                                               int topMargin, uint32_t page = 1, uint32_t inRes = 1)
    {
        const int fax = 2;
        if (FFChannelOf(0)->faxChannel != uint32_t(fax)) {
            EXPECT_NE(FF_AcquireFFResource(fax, 0), FF_NO_CHANNEL);
        }
        nextPage();
        EncodeOptions eo;
        eo.resCode = inRes;
        EncodeResult mh = encodePage(src, eo);
        EXPECT_EQ(FF_PageCmd(fax, 0, 0, int(inRes), 0, 0, 0, 0, 0, 0, topMargin, 0, 0), 1);
        EXPECT_EQ(FF_FormatCmd(fax, 1, 0, 2, 0, 1, 0, 0, 0), 1);
        if (text) {
            EXPECT_EQ(FF_HeaderCmd(fax, 1 - selector, 0, nullptr, 0, 0), 1); // the other text off
            EXPECT_EQ(FF_HeaderCmd(fax, selector, action, text, uint32_t(strlen(text)), 0), 1);
        }
        EXPECT_EQ(FF_GoCmd(fax, 1, 0, int(page), 0), 1);
        EXPECT_TRUE(run(fax, mh.data, 700, 2048));
        DecodeOptions d;
        d.coding = FF_CODING_MMR;
        DecodeResult r = decodePage(g_fac.out, 1728, d, g_fac.outBits);
        EXPECT_EQ(r.badLines, 0u);
        EXPECT_EQ(poolFree(0), 7) << "every page buffer back after the page";
        return linesRows(r.lines, 1728);
    }
};

TEST_F(Headers, InsertedHeaderWithTheDateAndPageAboveThePage)
{
    Page src = makePage(Pattern::Text, 1728, 100, 3);
    auto rows = sendPage(src, 0, 3, "%d %b %Y page %P", 0);
    auto head = textRows("07 Mar 2026 page  1", 1728);
    ASSERT_EQ(rows.size(), 28u + 100);
    for (size_t y = 0; y < 28; y++)
        EXPECT_TRUE(rows[y] == head[y]) << "header row " << y;
    for (size_t y = 0; y < 100; y++)
        EXPECT_TRUE(rows[28 + y] == src.rows[y]) << "image row " << y;
}

TEST_F(Headers, OverlaidReplacedAndFooterTexts)
{
    Page src = makePage(Pattern::Diagonals, 1728, 60, 2);
    auto head = textRows("Fax  1/1", 1728);
    std::vector<uint8_t> white(1728, 0);
    struct Case {
        int selector, action, topMargin;
        size_t lines;
        const char *what;
        uint32_t inRes;
    } cases[] = {
        {0, 1, 0, 60, "overlay", 1},
        {0, 2, 0, 60, "replace", 1},
        {1, 3, 0, 88, "footer", 1},
        {0, 1, 1, 80, "overlay over a 20-line margin: 20 on white, 8 over the image", 1},
        {0, 1, 2, 100, "overlay within a 40-line margin: 28 on white, 12 blank", 1},
        {0, 3, 2, 128, "insert above a 40-line margin", 1},
        {0, 1, 1, 140, "overlay over a margin, the image scaled from standard resolution", 0},
        {0, 2, 0, 120, "replace, the image scaled from standard resolution", 0},
    };
    for (const Case &c : cases) {
        auto rows = sendPage(src, c.selector, c.action, "Fax %P/1", c.topMargin, 1, c.inRes);
        ASSERT_EQ(rows.size(), c.lines) << c.what;
        size_t margin = size_t(c.topMargin) * 20;
        auto srcRow = [&](size_t y) { return c.inRes == 0 ? src.rows[y / 2] : src.rows[y]; };
        for (size_t y = 0; y < rows.size(); y++) {
            std::vector<uint8_t> want;
            if (c.selector == 1) {
                want = y < 60 ? src.rows[y] : head[y - 60];
            } else if (c.action == 3) {
                want = y < 28 ? head[y] : y < 28 + margin ? white : src.rows[y - 28 - margin];
            } else {
                std::vector<uint8_t> image = y < margin ? white : srcRow(y - margin);
                if (y >= 28)
                    want = image;
                else
                    want = c.action == 1 ? orRows(head[y], image) : head[y];
            }
            if (rows[y] != want) {
                std::string got, exp;
                for (int v : rowRuns(rows[y]))
                    got += std::to_string(v) + " ";
                for (int v : rowRuns(want))
                    exp += std::to_string(v) + " ";
                FAIL() << c.what << ": row " << y << "\n got  " << got << "\n want " << exp;
            }
        }
    }
}

TEST_F(Headers, APageNumberResetInTheTextCarriesToLaterPages)
{
    Page src = makePage(Pattern::White, 1728, 10, 1);
    auto p1 = sendPage(src, 0, 3, "p%5P", 0, 1);
    auto p2 = sendPage(src, 0, 3, nullptr, 0, 2);
    ASSERT_EQ(p1.size(), 38u);
    ASSERT_EQ(p2.size(), 38u);
    auto h1 = textRows("p 5", 1728), h2 = textRows("p 6", 1728);
    for (size_t y = 0; y < 28; y++) {
        EXPECT_TRUE(p1[y] == h1[y]) << y;
        EXPECT_TRUE(p2[y] == h2[y]) << y;
    }
}

TEST_F(Headers, AnAsciiPageOutAsMh)
{
    const int fax = 2;
    ASSERT_NE(FF_AcquireFFResource(fax, 0), FF_NO_CHANNEL);
    // ASCII input at 200 x 100 dpi, left margin 1 tenth (20 pixels), font 7,
    // text ended by '~'; out as MH.
    ASSERT_EQ(FF_StripCmd(fax, 4, 0, 0, 0, 0, 0, 1, '~', 7, 0), 1);
    ASSERT_EQ(FF_FormatCmd(fax, 1, 0, 0, 0, 0, 0, 0, 0), 1);
    ASSERT_EQ(FF_GoCmd(fax, 1, 0, 1, 0), 1);
    std::string text = "Hello\r\nfax~ignored";
    std::vector<uint8_t> bytes(text.begin(), text.end());
    ASSERT_TRUE(run(fax, bytes, 4, 2048));
    DecodeResult r = decodePage(g_fac.out, 1728, DecodeOptions(), g_fac.outBits);
    EXPECT_EQ(r.badLines, 0u);
    auto rows = linesRows(r.lines, 1728);
    ASSERT_EQ(rows.size(), 28u);
    const char *lines[2] = {"Hello", "fax"};
    for (int l = 0; l < 2; l++) {
        auto want = textRows(lines[l], 1708);
        for (uint32_t y = 0; y < 14; y++) {
            std::vector<uint8_t> row(20, 0);
            row.insert(row.end(), want[2 * y].begin(), want[2 * y].end());
            EXPECT_TRUE(rows[size_t(l) * 14 + y] == row) << "line " << l << " row " << y;
        }
    }
    EXPECT_EQ(poolFree(0), 7);
}

} // namespace
