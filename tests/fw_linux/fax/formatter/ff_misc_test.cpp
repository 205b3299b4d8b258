// The coder table, the pass-through and padding coders and the font memory
// pool.
#include <gtest/gtest.h>

#include "ff_harness.h"
#include "ff_misc_coders.h"

using namespace fftest;

namespace {

// The first index is the coding of the input and the second that of the output. Codings 0, 1 and 2
// share one decoder entry and one encoder entry, so the test compares pointers and not just
// functions. A pair without a coder gives null, and a caller has to check for that before using
// Process.
TEST(CoderTable, CellsOfThePairs)
{
    ASSERT_TRUE(FFCoderTableInit());
    const FFCoder *dec = FFCoderTableGet(0, 10);
    ASSERT_NE(dec, nullptr);
    EXPECT_EQ(dec->Process, vALLM2RL);
    EXPECT_EQ(FFCoderTableGet(1, 10), dec);
    EXPECT_EQ(FFCoderTableGet(2, 10), dec);
    const FFCoder *enc = FFCoderTableGet(10, 0);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->Process, vRL2ALLM);
    EXPECT_EQ(FFCoderTableGet(10, 1), enc);
    EXPECT_EQ(FFCoderTableGet(10, 2), enc);
    EXPECT_EQ(FFCoderTableGet(3, 10)->Process, vPCX2RL);
    EXPECT_EQ(FFCoderTableGet(10, 3)->Process, vRL2PCX);
    // Equal codings on both sides share one pass-through entry here, but that is no general rule:
    // 10 to 10 is null below.
    EXPECT_EQ(FFCoderTableGet(3, 3), FFCoderTableGet(11, 11));
    EXPECT_EQ(FFCoderTableGet(3, 3)->Process, vPassThrough);
    EXPECT_EQ(FFCoderTableGet(7, 10), FFCoderTableGetPaddingCoder());
    EXPECT_EQ(FFCoderTableGet(10, 10), nullptr);
    EXPECT_EQ(FFCoderTableGet(3, 0), nullptr);
    EXPECT_EQ(FFCoderTableGet(0, 3), nullptr);
    EXPECT_EQ(FFCoderTableGet(11, 0), nullptr);
    EXPECT_EQ(FFCoderTableGet(12, 10), nullptr);
    EXPECT_NE(FFCoderTableGetScalingCoder(), nullptr);
    EXPECT_FALSE(FFIsHwCoder());
    EXPECT_EQ(dec->Close, nullptr);
}

// Four of the checks pin the least value a module accepts: 176, 212, 8 and 24 pass and one less is
// refused. For the two encoders the test shows only that 719 and 179 are too small and that 2048
// is enough.
TEST(CoderTable, ModuleChecks)
{
    EXPECT_TRUE(bALLM2RLModInit(176));
    EXPECT_FALSE(bALLM2RLModInit(175));
    EXPECT_TRUE(bPCX2RLModInit(212));
    EXPECT_FALSE(bPCX2RLModInit(211));
    EXPECT_FALSE(bRL2PCXModInit(719));
    EXPECT_TRUE(bRL2PCXModInit(2048));
    EXPECT_TRUE(bRL2ALLMModInit(2048));
    EXPECT_FALSE(bRL2ALLMModInit(179));
    EXPECT_TRUE(bPassThroughModuleInit(8));
    EXPECT_FALSE(bPassThroughModuleInit(7));
    EXPECT_TRUE(FFPaddingCoderModuleInit(24));
    EXPECT_FALSE(FFPaddingCoderModuleInit(23));
}

// Sizes, fills and read positions are in bits: 100 bytes are 800 bits, and each output holds 60
// bytes, or 480 bits. The first call therefore stops for lack of output space and the second
// copies the remaining 320 bits.
TEST(PassThrough, CopiesWhatFitsAndTurnsTheBitOrder)
{
    uint8_t in[100], out1[60], out2[60];
    // The 100 values all differ, so a byte taken from the wrong place cannot match by chance.
    for (int i = 0; i < 100; i++)
        in[i] = uint8_t(i * 7 + 1);
    FFBuffer ib = {}, ob = {};
    ib.data = in;
    ib.size = ib.fill = 800;
    ob.data = out1;
    ob.size = 480;
    FFStream is = {}, os = {};
    is.buffer = &ib;
    os.buffer = &ob;
    // Only because the two streams differ in bit order does the coder reverse each byte.
    is.bitOrder = 0;
    os.bitOrder = 1;
    FFCoderBlock blk = {};
    blk.in = &is;
    blk.out = &os;
    alignas(8) uint8_t state[FF_CODER_STATE_SIZE] = {};
    vPassThroughInit(state, 0);
    vPassThrough(state, &blk);
    EXPECT_EQ(blk.status, uint32_t(eOutofOutputSpace));
    EXPECT_EQ(ob.fill, 480u);
    EXPECT_EQ(ib.read, 480u);
    // Clearing the output buffer puts its fill back to 0, while the input keeps its read position
    // of 480. The second call thus goes on at byte 60 of the input.
    ob = {};
    ob.data = out2;
    ob.size = 480;
    vPassThrough(state, &blk);
    EXPECT_EQ(blk.status, uint32_t(eOutofInputData));
    EXPECT_EQ(ob.fill, 320u);
    for (int i = 0; i < 60; i++)
        EXPECT_EQ(out1[i], ReverseOneByte(in[i]));
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(out2[i], ReverseOneByte(in[60 + i]));
    // With the input used up, this flag alone turns "out of input data" into "completed".
    blk.endOfInput = 1;
    vPassThrough(state, &blk);
    EXPECT_EQ(blk.status, uint32_t(ePixelRequestCompleted));
}

TEST(Padding, WhiteLinesUpToTheCount)
{
    for (int32_t count : {0, 3}) {
        Pool pool;
        FFStream os = {};
        os.widthCode = 0;
        os.resCode = 1;
        FFCoderBlock blk = {};
        blk.out = &os;
        blk.pool = &pool.head;
        blk.form = 1;
        blk.extra = &count;
        alignas(8) uint8_t state[FF_CODER_STATE_SIZE] = {};
        FFPaddingCoderInit(state, 0);
        std::vector<uint32_t> statuses;
        // Five calls are one more than the longer case needs, so a coder that never reports its
        // end fails the comparison below and does not hang the test.
        for (int i = 0; i < 5; i++) {
            FFPaddingCoderProcess(state, &blk);
            statuses.push_back(blk.status);
            if (blk.status == ePixelRequestCompleted) {
                EXPECT_EQ(readLine(GetAccessPointerRle(), os.buffer->data, int(os.buffer->unitCount)),
                          (std::vector<int>{1728}));
                // Each finished line goes back to the pool and the stream's pointer is cleared, so
                // the next call starts without an output buffer.
                FFBufferRelease(&pool.head, os.buffer);
                os.buffer = nullptr;
            }
            if (blk.status == eSectionDone)
                break;
        }
        // The end takes a call of its own: three lines give four statuses, and a count of 0 gives
        // the closing status with no line before it.
        std::vector<uint32_t> want =
            count == 0 ? std::vector<uint32_t>{64} : std::vector<uint32_t>{1, 1, 1, 64};
        EXPECT_EQ(statuses, want) << count;
        EXPECT_EQ(pool.freeCount(), 7);
    }
}

TEST(FontPool, FortySevenBlocksOf4096)
{
    static uint8_t memory[200000];
    FFMemPool pool;
    FFMemManagerInitPool(&pool, 4096, memory, sizeof memory);
    // 200000 bytes hold 48 whole blocks of 4096, yet 47 are usable: the first block handed out
    // lies 4096 bytes into the memory. 47 * 4096 gives the 192512 below.
    EXPECT_EQ(pool.usable, 47u);
    EXPECT_EQ(pool.freeCount * pool.blockSize, 192512u);
    std::vector<void *> blocks;
    for (int i = 0; i < 47; i++) {
        void *b = FFMemManagerAllocSingleBlock(&pool);
        ASSERT_NE(b, nullptr) << i;
        EXPECT_EQ(b, memory + 4096 * (i + 1));
        blocks.push_back(b);
    }
    EXPECT_EQ(FFMemManagerAllocSingleBlock(&pool), nullptr);
    FFMemManagerFreeSingleBlock(&pool, blocks[10]);
    FFMemManagerFreeSingleBlock(&pool, blocks[10]); // twice: counted once
    FFMemManagerFreeSingleBlock(&pool, memory + 5);  // not a block: ignored
    // Three calls to free leave one free block. Had the repeated one counted, the pool would
    // promise a block it does not have.
    EXPECT_EQ(pool.freeCount, 1u);
    EXPECT_EQ(FFMemManagerAllocSingleBlock(&pool), blocks[10]);
}

} // namespace

namespace {

TEST(Overlay, BlackWhereEitherLineIsBlack)
{
    for (uint32_t form : {1u, 2u}) {
        const IntBufHandler *h = form == 1 ? GetAccessPointerRle() : GetAccessPointerMix();
        Pool pool;
        auto line = [&](const std::vector<int> &runs) {
            FFBuffer *b = FFBufferGet(&pool.head);
            int c = 0;
            // Even entries are white. A leading white run of 0 is not stored; the position just
            // moves to 1, so that the black run after it lands in a black place.
            for (size_t i = 0; i < runs.size(); i++)
                c = i == 0 && runs[i] == 0 ? 1 : h->PutRunLength(b->data, c, runs[i], i % 2 == 0);
            IntBufContext ctx = 0;
            b->unitCount = uint32_t(h->GetUnitCount(&ctx, c));
            return b;
        };
        FFStream text = {}, image = {}, out = {};
        out.widthCode = 0;
        out.resCode = 1;
        // The text is black at 0-9 and 110-114, the image at 5-14 and from 1015 to the end.
        // Together they give black 15, white 95, black 5, white 900 and black 713, which add up to
        // 1728.
        text.buffer = line({0, 10, 100, 5, 1613});
        image.buffer = line({5, 10, 1000, 713});
        FFCoderBlock blk = {};
        blk.in = &text;
        blk.out = &out;
        blk.form = form;
        blk.pool = &pool.head;
        blk.extra = &image;
        alignas(8) uint8_t state[FF_CODER_STATE_SIZE] = {};
        FFOverlayCoderInit(state, 0);
        FFOverlayCoderProcess(state, &blk);
        ASSERT_EQ(blk.status, uint32_t(ePixelRequestCompleted));
        // The coder gives the image's buffer back itself and clears the pointer, but leaves the
        // text's buffer to the caller. The count of seven free buffers at the end depends on both.
        EXPECT_EQ(image.buffer, nullptr);
        EXPECT_EQ(readLine(h, out.buffer->data, int(out.buffer->unitCount)),
                  (std::vector<int>{0, 15, 95, 5, 900, 713}));
        FFBufferRelease(&pool.head, out.buffer);
        FFBufferRelease(&pool.head, text.buffer);
        EXPECT_EQ(pool.freeCount(), 7);
    }
}

} // namespace
