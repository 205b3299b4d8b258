// Scaling between resolutions and widths: factors, vertical copies,
// horizontal scaling with thin lines kept, and the scaling coder's locks.
#include <gtest/gtest.h>

#include "ff_harness.h"
#include "ff_scale.h"

using namespace fftest;

namespace {

// Writes the runs as one line, scales it horizontally once and returns the runs of the result.
// Widths and resolutions are table codes, not pixels, and form 1 picks the run-length form.
std::vector<int> scaleRuns(const std::vector<int> &runs, uint32_t inW, uint32_t inR, uint32_t outW, uint32_t outR,
                           uint32_t form = 1)
{
    const IntBufHandler *h = form == 1 ? GetAccessPointerRle() : GetAccessPointerMix();
    // The static buffers keep their contents between calls. The input is cleared because a first
    // run of 0 skips unit 0 without writing it; the output is read only as far as the returned
    // unit count.
    alignas(8) static uint8_t in[FF_PAGE_BUFFER_BYTES], out[FF_PAGE_BUFFER_BYTES];
    memset(in, 0, sizeof in);
    int cursor = 0;
    for (size_t i = 0; i < runs.size(); i++)
        cursor = i == 0 && runs[i] == 0 ? 1 : h->PutRunLength(in, cursor, runs[i], i % 2 == 0);
    IntBufContext c = 0;
    FFScaleParams p;
    FFScaleSetup(&p, true, inW, inR, outW, outR);
    int units = 0;
    FFScaleHorizontal(h, &p, in, h->GetUnitCount(&c, cursor), out, &units);
    return readLine(h, out, units);
}

TEST(Scale, Factors)
{
    // The first four columns are codes, the rest the expected factors as output over input. 2 and
    // 4 halve a size, 27 and 32 are 1728 over 2048, and 0 and 0 stand for no horizontal scaling.
    struct Row {
        uint32_t inW, inR, outW, outR;
        uint32_t outV, inV, outH, inH;
    } rows[] = {
        {0, 4, 0, 1, 2, 4, 2, 4},     // 400 x 400 to 200 x 200
        {0, 0, 0, 1, 2, 1, 0, 0},     // 200 x 100 to 200 x 200: no horizontal scaling
        {1, 1, 0, 1, 27, 32, 27, 32}, // B4 to A4 at the same resolution
        {0, 1, 0, 1, 1, 1, 0, 0},
    };
    for (const Row &r : rows) {
        FFScaleParams p;
        FFScaleSetup(&p, true, r.inW, r.inR, r.outW, r.outR);
        EXPECT_EQ(p.outV, r.outV);
        EXPECT_EQ(p.inV, r.inV);
        EXPECT_EQ(p.outH, r.outH);
        EXPECT_EQ(p.inH, r.inH);
    }
    FFScaleParams p;
    // With the second argument false, a change from B4 to A4 alone does not ask for horizontal
    // scaling.
    FFScaleSetup(&p, false, 1, 1, 0, 1);
    EXPECT_FALSE(FFScaleNeedHorzScale(&p));
    FFScaleSetup(&p, true, 1, 1, 0, 1);
    uint32_t total = 0;
    // Each call answers how many output lines the next input line yields, so 32 input lines must
    // add up to 27.
    for (int i = 0; i < 32; i++)
        total += FFScaleUpdateVert(&p);
    EXPECT_EQ(total, 27u);
    EXPECT_EQ(FFScaleCalcVertExtent(&p, 64), 54u);
}

TEST(Scale, ThinBlackRunSurvivesAReduction)
{
    for (uint32_t form : {1u, 2u}) {
        // The input is 3456 pixels and is halved. The first 11 pixels have room for 5, and the
        // single black pixel keeps one of them, leaving 4 white instead of 5.
        std::vector<int> out = scaleRuns({10, 1, 3445}, 0, 4, 0, 1, form);
        ASSERT_GE(out.size(), 3u);
        EXPECT_EQ(out[0], 4);
        EXPECT_EQ(out[1], 1);
        long sum = 0;
        for (int x : out)
            sum += x;
        EXPECT_EQ(sum, 1728);
    }
    // B4 to A4: a 2048-pixel line gives 1728 pixels; short input is filled.
    std::vector<int> b4 = scaleRuns({1024, 1024}, 1, 1, 0, 1);
    EXPECT_EQ(b4, (std::vector<int>{864, 864}));
    // 200 of the 2048 input pixels scale to about 168, so the rest of the 1728 has to come from
    // filling.
    std::vector<int> shortLine = scaleRuns({100, 100}, 1, 1, 0, 1);
    long sum = 0;
    for (int x : shortLine)
        sum += x;
    EXPECT_EQ(sum, 1728);
    EXPECT_EQ(shortLine.back() > 0, true);
}

// The scaling coder run as the scheduler runs it: the scheduler releases
// the input once per call and the next stage the given line once per call.
std::vector<uint32_t> runScaler(uint32_t inR, uint32_t outR, uint32_t inW, uint32_t outW, int lines, int *freeAfter)
{
    // The pool lives for one run only, so the free count at the end shows just the locks that this
    // run left behind.
    Pool pool;
    FFStream in = {}, out = {};
    in.widthCode = inW;
    in.resCode = inR;
    out.widthCode = outW;
    out.resCode = outR;
    FFCoderBlock blk = {};
    blk.in = &in;
    blk.out = &out;
    blk.form = 1;
    blk.pool = &pool.head;
    alignas(8) uint8_t state[FF_CODER_STATE_SIZE] = {};
    FFScaleCoderInit(state, 0);
    std::vector<uint32_t> statuses;
    const IntBufHandler *h = GetAccessPointerRle();
    for (int l = 0; l < lines; l++) {
        FFBuffer *b = FFBufferGet(&pool.head);
        int w = int(FFPixelWidth(inW, inR));
        int c = h->PutRunLength(b->data, 0, w / 2, 1);
        c = h->PutRunLength(b->data, c, w - w / 2, 0);
        // In the run-length form the cursor after the last run equals the unit count, so it can be
        // stored directly.
        b->unitCount = uint32_t(c);
        in.buffer = b;
        for (;;) {
            FFScaleCoderProcess(state, &blk);
            statuses.push_back(blk.status);
            // Only these two statuses come with a line on the output; a dropped line leaves
            // nothing to read or release.
            if (blk.status == ePixelRequestCompleted || blk.status == eLineRepeated) {
                std::vector<int> runs = readLine(h, out.buffer->data, int(out.buffer->unitCount));
                long sum = 0;
                for (int x : runs)
                    sum += x;
                EXPECT_EQ(sum, long(FFPixelWidth(outW, outR)));
                FFBufferRelease(&pool.head, out.buffer); // the next stage
                out.buffer = nullptr;
            }
            // The input is released after a repeated line too, although the coder needs it again.
            // The coder must therefore hold a lock of its own for each repeat, or the buffer would
            // return to the pool too early.
            FFBufferRelease(&pool.head, in.buffer); // the scheduler
            if (blk.status != eLineRepeated)
                break;
        }
        in.buffer = nullptr;
    }
    *freeAfter = pool.freeCount();
    return statuses;
}

TEST(ScaleCoder, CopiesAndDropsWithBalancedLocks)
{
    int freeAfter = 0;
    // Doubling the lines gives a repeat (32) and then a completion (1) for each input line.
    EXPECT_EQ(runScaler(0, 1, 0, 0, 2, &freeAfter), (std::vector<uint32_t>{32, 1, 32, 1}));
    EXPECT_EQ(freeAfter, 7);
    // Halving drops the first line of each pair (8) and completes on the second (1).
    EXPECT_EQ(runScaler(1, 0, 0, 0, 4, &freeAfter), (std::vector<uint32_t>{8, 1, 8, 1}));
    EXPECT_EQ(freeAfter, 7);
    // From B4 to A4, 27 of the 32 calls' worth of lines must come out, whichever of the two output
    // statuses each one carries.
    std::vector<uint32_t> st = runScaler(1, 1, 1, 0, 32, &freeAfter);
    EXPECT_EQ(std::count(st.begin(), st.end(), 1u) + std::count(st.begin(), st.end(), 32u), 27);
    EXPECT_EQ(freeAfter, 7);
    st = runScaler(4, 1, 0, 0, 6, &freeAfter);
    EXPECT_EQ(freeAfter, 7);
}

} // namespace
