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
        intptr_t nextOwner = 1;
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
        g_fac = Facility();
        ASSERT_EQ(FF_GoCmd(fax, 1, 0, uint32_t(page + 1), 0), 1);
        ASSERT_TRUE(run(fax, mh.data, 400, 4096)) << "page " << page;
        DecodeResult r = decodePage(g_fac.out, 1728, DecodeOptions(), g_fac.outBits);
        EXPECT_EQ(r.lines.size(), 120u) << "page " << page;
        EXPECT_EQ(poolFree(idx), 7) << "page " << page;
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

} // namespace
