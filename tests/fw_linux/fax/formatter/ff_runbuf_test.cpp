// Run buffers of both forms, the selector, bit reversal, the resolution and
// width tables and the page buffer pool.
#include <gtest/gtest.h>
#include <random>

#include "ff_coder.h"
#include "ff_harness.h"

using namespace fftest;

namespace {

// One row per buffer form. The suite runs each parameterised test once per row, and the name
// becomes the suffix of the test's name.
struct FormCase {
    const char *name;
    const IntBufHandler *(*get)(void);
};
const FormCase kForms[] = {{"rle", GetAccessPointerRle}, {"mixed", GetAccessPointerMix}};

class RunBufForms : public ::testing::TestWithParam<FormCase> {
  protected:
    // The fixture is built anew for each test, so the handler matches the current parameter and
    // buf starts zeroed.
    const IntBufHandler *h = GetParam().get();
    alignas(8) uint8_t buf[FF_PAGE_BUFFER_BYTES] = {};
    // Turns the cursor returned by the last write into the number of units that readLine needs.
    // The two forms count differently, so the cursor must not be used as a count directly.
    int units(int cursor)
    {
        IntBufContext c = 0;
        return h->GetUnitCount(&c, cursor);
    }
};

// A writer that follows the rules of the forms: a line that starts black
// keeps a white run of 0 in unit 0.
int putLine(const IntBufHandler *h, void *buf, const std::vector<int> &runs)
{
    int cursor = 0;
    for (size_t i = 0; i < runs.size(); i++) {
        // The zero white run is not written at all: the cursor just moves to 1, so unit 0 has to
        // be zero already. Callers therefore clear the buffer first. Runs at even positions are
        // white.
        if (i == 0 && runs[i] == 0)
            cursor = 1;
        else
            cursor = h->PutRunLength(buf, cursor, runs[i], i % 2 == 0);
    }
    return cursor;
}

TEST_P(RunBufForms, LinesReadBackAsWritten)
{
    // The fixed seed makes a failing line come back at the same number in the next run.
    std::mt19937 rng(7);
    for (int line = 0; line < 300; line++) {
        memset(buf, 0, sizeof buf);
        std::vector<int> runs;
        int n = 1 + int(rng() % 200);
        // Lines cycle through runs of at most 3, 30 and 400 pixels, so the mixed form gets many
        // short runs to pack as well as long ones. Odd lines also start black, with a first run of
        // 0.
        int lenMax = line % 3 == 0 ? 3 : line % 3 == 1 ? 30 : 400;
        for (int i = 0; i < n; i++)
            runs.push_back(i == 0 && line % 2 ? 0 : 1 + int(rng() % uint32_t(lenMax)));
        int cursor = putLine(h, buf, runs);
        EXPECT_EQ(readLine(h, buf, units(cursor)), runs) << "line " << line;
    }
}

// The last-run operations against a model of the line.
TEST_P(RunBufForms, LastRunOperationsKeepTheLine)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 200; round++) {
        memset(buf, 0, sizeof buf);
        std::vector<int> model;
        int cursor = 0;
        IntBufContext ctx = 0;
        for (int op = 0; op < 60; op++) {
            int kind = int(rng() % 10);
            // Odd steps use lengths from 1 to 40 and even steps from 1 to 6, so changes to the
            // last run cross the 26 pixels that one mixed unit can hold.
            int len = 1 + int(rng() % (op % 2 ? 40u : 6u));
            // Kinds 0 to 4 append a run, 5 and 6 lengthen the last one, 7 and 8 replace its
            // length, and 9 deletes it. An empty line always gets an append, because the other
            // operations need a last run.
            if (model.empty() || kind < 5) {
                cursor = h->PutRunLength(buf, cursor, len, model.size() % 2 == 0);
                model.push_back(len);
            } else if (kind < 7) {
                cursor = h->AddToLastRunLength(&ctx, buf, cursor, len);
                model.back() += len;
            } else if (kind < 9) {
                cursor = h->FixLastRunLength(&ctx, buf, cursor, len);
                model.back() = len;
            } else {
                cursor = h->DelLastRunLength(&ctx, buf, cursor);
                model.pop_back();
            }
            int white, stepped;
            int last = h->GetLastRunLength(&ctx, buf, cursor, &white, &stepped);
            if (!model.empty()) {
                ASSERT_EQ(last, model.back()) << "round " << round << " op " << op;
                // Runs alternate from white, so an odd number of runs means that the last one is
                // white.
                ASSERT_EQ(white, model.size() % 2 == 1) << "round " << round << " op " << op;
            }
            std::vector<int> got = readLine(h, buf, units(cursor));
            // A line whose runs have all been deleted reads back as one run of 0, not as an empty
            // list.
            std::vector<int> want = model.empty() ? std::vector<int>{0} : model;
            ASSERT_EQ(got, want) << "round " << round << " op " << op;
        }
    }
}

TEST_P(RunBufForms, MoveBackReturnsToThePieceBefore)
{
    std::vector<int> runs = {5, 3, 40, 1, 1, 2, 27, 9, 0};
    runs.pop_back();
    int cursor = putLine(h, buf, runs);
    int end = units(cursor);
    IntBufContext ctx;
    h->InitFullIntBufContext(&ctx, buf);
    // Entry k holds the index and context from just before piece k was read. Both are needed to
    // resume there, since the reader advances them together.
    std::vector<std::pair<int, IntBufContext>> positions;
    std::vector<int> pieces;
    int idx = 0;
    while (idx < end) {
        positions.push_back({idx, ctx});
        int black;
        pieces.push_back(h->GetRunLengthAndAdvance(&ctx, buf, &idx, &black));
    }
    // From the position after each piece, one step back reads that piece.
    for (size_t k = 1; k < positions.size(); k++) {
        // MoveBack works on a copy, so the stored context is still that of position k for the two
        // GetPrevRunLength calls below.
        IntBufContext c = positions[k].second;
        int i = h->MoveBack(&c, buf, positions[k].first);
        int black;
        EXPECT_EQ(h->GetRunLength(&c, buf, i, &black), pieces[k - 1]) << k;
        // With a last argument of 1 the call gives the piece before the position, with 0 the piece
        // at the position itself.
        EXPECT_EQ(h->GetPrevRunLength(&positions[k].second, buf, positions[k].first, 1), pieces[k - 1]) << k;
        EXPECT_EQ(h->GetPrevRunLength(&positions[k].second, buf, positions[k].first, 0), pieces[k]) << k;
    }
}

TEST_P(RunBufForms, EmptyUnitsAndCopies)
{
    IntBufContext ctx = 0;
    EXPECT_TRUE(h->IsEmpty(&ctx, buf, 0));
    int cursor = putLine(h, buf, {100, 200, 1428});
    EXPECT_FALSE(h->IsEmpty(&ctx, buf, 0));
    alignas(8) uint8_t copy[FF_PAGE_BUFFER_BYTES];
    // The fill is not zero, so a unit that MemCpy fails to copy cannot pass for a cleared one.
    memset(copy, 0xAB, sizeof copy);
    // One unit beyond the line's count is copied too, so that the fill does not follow directly on
    // the line.
    h->MemCpy(copy, buf, units(cursor) + 1);
    EXPECT_EQ(readLine(h, copy, units(cursor)), (std::vector<int>{100, 200, 1428}));
    h->MemSet(copy, 0, 3);
    EXPECT_TRUE(h->IsEmpty(&ctx, copy, 0));
}

INSTANTIATE_TEST_SUITE_P(Forms, RunBufForms, ::testing::ValuesIn(kForms),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(RunBufRle, LineStartingBlackHoldsAWhiteZero)
{
    // In this form each run takes one 16-bit unit, and the cursor is the index of the next free
    // unit: three runs leave it at 3.
    alignas(8) uint16_t u[8] = {};
    const IntBufHandler *h = GetAccessPointerRle();
    int c = putLine(h, u, {0, 7, 9});
    EXPECT_EQ(c, 3);
    EXPECT_EQ(u[0], 0);
    EXPECT_EQ(u[1], 7);
    EXPECT_EQ(u[2], 9);
    EXPECT_EQ(u[3], 0);
}

TEST(RunBufMixed, ShortRunsSharePixelUnits)
{
    // A pixel unit has bit 0 set, its pixel count in bits 1 to 5 and the pixels in the 26 bits
    // above.
    alignas(8) uint32_t u[8] = {};
    const IntBufHandler *h = GetAccessPointerMix();
    int c = h->PutRunLength(u, 0, 10, 1);
    // 10 and 16 pixels fill the 26 places exactly, so the cursor stays on unit 0. In this form it
    // names the unit last written, not the next one.
    c = h->PutRunLength(u, c, 16, 0);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(u[0] & 1, 1u);
    EXPECT_EQ((u[0] >> 1) & 31, 26u);
    EXPECT_EQ(u[0] >> 6, 0xFFFFu); // ten white, then sixteen black at the newest end
    // Unit 0 is full, so a single white pixel opens unit 1 with a count of 1 and a pixel bit of 0.
    c = h->PutRunLength(u, c, 1, 1);
    EXPECT_EQ(c, 1);
    EXPECT_EQ(u[1], (0u << 6) | (1u << 1) | 1u);
    // 27 pixels exceed what a pixel unit holds, so the run gets a unit of its own: bit 0 clear,
    // bit 1 set for black and the length from bit 2 upwards.
    c = h->PutRunLength(u, c, 27, 0);
    EXPECT_EQ(c, 2);
    EXPECT_EQ(u[2], (27u << 2) | 2u);
    EXPECT_EQ(u[3], 0u);
}

TEST(RunBuf, UnitCountOfALineEndingInUnitFive)
{
    IntBufContext c = 0;
    // The run-length cursor already points past the last unit, so 6 means six units. The mixed
    // cursor points at the last unit, so 5 means six as well.
    EXPECT_EQ(GetAccessPointerRle()->GetUnitCount(&c, 6), 6);
    EXPECT_EQ(GetAccessPointerMix()->GetUnitCount(&c, 5), 6);
}

TEST(RunBuf, SelectorDecidesOverTheKind)
{
    // The forced run-length form leaves a mixed chain (above 400 dpi) mixed.
    FFSetWhichIntFormat(1);
    EXPECT_EQ(GetIntBufHandler(2), GetAccessPointerMix());
    EXPECT_EQ(GetIntBufHandler(1), GetAccessPointerRle());
    FFSetWhichIntFormat(2);
    EXPECT_EQ(GetIntBufHandler(1), GetAccessPointerMix());
    // With 0 the kind alone decides, and a kind other than 1 or 2, such as 7, gets the mixed form.
    // The setting outlasts the call, so the test ends on this value.
    FFSetWhichIntFormat(0);
    EXPECT_EQ(GetIntBufHandler(2), GetAccessPointerMix());
    EXPECT_EQ(GetIntBufHandler(1), GetAccessPointerRle());
    EXPECT_EQ(GetIntBufHandler(7), GetAccessPointerMix());
}

TEST(BitReverse, WholeBytesAndATail)
{
    uint8_t b[2] = {0x01, 0xA0};
    // Twelve bits are one whole byte and a tail of four. The tail's byte is reversed as a whole:
    // 0xA0, binary 10100000, becomes 00000101.
    EXPECT_EQ(ReverseBitOrder(b, 12), 1u);
    EXPECT_EQ(b[0], 0x80);
    EXPECT_EQ(b[1], 0x05);
    EXPECT_EQ(ReverseOneByte(0x01), 0x80);
    EXPECT_EQ(ReverseOneByte(0xC5), 0xA3);
    for (int i = 0; i < 256; i++)
        EXPECT_EQ(ReverseOneByte(ReverseOneByte(uint8_t(i))), i);
}

TEST(FormatTables, WidthsAndResolutions)
{
    // Unknown codes give a width of 0 instead of failing, as the rows with width code 3 and
    // resolution code 11 show.
    struct Row {
        uint32_t width, res, pixels;
    } rows[] = {{0, 0, 1728}, {1, 7, 3072}, {2, 4, 4864}, {0, 5, 5184}, {2, 9, 7296}, {2, 6, 14592},
                {0, 10, 864}, {3, 1, 0},    {0, 11, 0}};
    for (const Row &r : rows)
        EXPECT_EQ(FFPixelWidth(r.width, r.res), r.pixels) << r.width << " " << r.res;
    EXPECT_EQ(FFGetHorizontalPixelResolution(7), 300u);
    EXPECT_EQ(FFGetVerticalPixelResolution(7), 600u);
    EXPECT_EQ(FFGetVerticalPixelResolution(0), 100u);
    EXPECT_EQ(FFGetHorizontalPixelResolution(11), 0u);
}

TEST(PageBuffers, LocksAndTheFreeList)
{
    Pool pool;
    EXPECT_EQ(pool.freeCount(), 7);
    FFBuffer *b = FFBufferGet(&pool.head);
    ASSERT_NE(b, nullptr);
    // A buffer is handed out with one lock, so two more make three. The releases answer with the
    // locks that remain, and only the one that reaches 0 puts the buffer back on the list.
    EXPECT_EQ(b->lockCount, 1u);
    FFBufferLock(b);
    FFBufferLock(b);
    EXPECT_EQ(FFBufferRelease(&pool.head, b), 2u);
    EXPECT_EQ(FFBufferRelease(&pool.head, b), 1u);
    EXPECT_EQ(pool.freeCount(), 6);
    EXPECT_EQ(FFBufferRelease(&pool.head, b), 0u);
    EXPECT_EQ(pool.freeCount(), 7);
    // A release of a free buffer changes nothing; none answers 0.
    EXPECT_EQ(FFBufferRelease(&pool.head, b), 0u);
    EXPECT_EQ(pool.freeCount(), 7);
    EXPECT_EQ(FFBufferRelease(&pool.head, nullptr), 0u);
    // Taking all seven shows that the list is still sound after the extra release: a buffer linked
    // in twice would let an eighth request succeed.
    FFBuffer *all[7];
    for (auto &x : all)
        x = FFBufferGet(&pool.head);
    EXPECT_EQ(FFBufferGet(&pool.head), nullptr);
    for (auto *x : all)
        FFBufferRelease(&pool.head, x);
    EXPECT_EQ(pool.freeCount(), 7);
}

} // namespace
