// The coders allocate nothing while they code a page: every allocation of
// the process (C and C++, alloc_count.h) is seen, and counted only inside
// the coders' calls.
#include <atomic>
#include <cstdlib>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "alloc_count.h"
#include "faxfac.h"
#include "ff_channel.h"
#include "ff_harness.h"
#include "ff_misc_coders.h"
#include "ff_scale.h"

namespace {
// Atomic because the allocation hook runs for whatever thread allocates. The flag covers the whole
// process, so an allocation by another thread during a counted call is counted too.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
// Touches only two atomics: the hook calls this on each allocation, so allocating here would enter
// the hook again.
void count()
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1);
}
} // namespace

// Every allocation of the process (tests/support/alloc_count.h).
void pyrn_test::CountAllocation(size_t)
{
    count();
}

using namespace fftest;

namespace {

// One coder call, counted.
void counted(void (*process)(void *, FFCoderBlock *), void *state, FFCoderBlock *blk)
{
    // The total is not reset here, so it adds up over many calls until a test zeroes it.
    g_counting = true;
    process(state, blk);
    g_counting = false;
}

// Proves that the hook is in place; without it, the zero counts expected by the other tests could
// pass with nothing being counted.
TEST(NoAllocation, TheCountSeesAnAllocation)
{
    g_allocations = 0;
    g_counting = true;
    void *volatile p = malloc(16); // volatile: the pair is not elided
    // Counting stops before the check, so allocations made by the test framework stay out of the
    // total.
    g_counting = false;
    free(p);
    EXPECT_EQ(g_allocations.load(), 1);
}

TEST(NoAllocation, CodersThroughAPage)
{
    Page page = makePage(Pattern::Text, 1728, 200, 3);
    const IntBufHandler *h = GetAccessPointerRle();
    for (uint32_t coding : {FF_CODING_MH, FF_CODING_MR, FF_CODING_MMR, FF_CODING_PCX}) {
        Pool pool;
        static uint8_t coded[1 << 20];
        FFStream runs = {}, ext = {};
        runs.coding = FF_CODING_RUNS;
        runs.widthCode = ext.widthCode = 0;
        runs.resCode = ext.resCode = 1;
        runs.ibh = h;
        runs.linesPerBuffer = 1;
        ext.coding = coding;
        FFBuffer out = {};
        out.data = coded;
        // Sizes and fills are in bits here, not bytes.
        out.size = sizeof coded * 8;
        ext.buffer = &out;
        FFCoderBlock enc = {};
        enc.in = &runs;
        enc.out = &ext;
        enc.form = 1;
        enc.pool = &pool.head;
        alignas(16) static uint8_t state[FF_CODER_STATE_SIZE];
        // Encoder and decoder use the same block in turn, so it is cleared before each init.
        memset(state, 0, sizeof state);
        const bool pcx = coding == FF_CODING_PCX;
        void (*encode)(void *, FFCoderBlock *) = pcx ? vRL2PCX : vRL2ALLM;
        (pcx ? vRL2PCXInit : vRL2ALLMInit)(state, 0);
        g_allocations = 0;
        for (const auto &row : page.rows) {
            std::vector<int> r = rowRuns(row);
            FFBuffer *b = FFBufferGet(&pool.head);
            int c = 0;
            // c is the write position. An empty first run takes one unit without a PutRunLength
            // call: for runs 0, 5, 1723, the 5 goes in at position 1 with the flag false, as its
            // index is odd.
            for (size_t i = 0; i < r.size(); i++)
                c = i == 0 && r[i] == 0 ? 1 : h->PutRunLength(b->data, c, r[i], i % 2 == 0);
            IntBufContext ctx = 0;
            b->unitCount = uint32_t(h->GetUnitCount(&ctx, c));
            runs.buffer = b;
            counted(encode, state, &enc);
            // The line must be finished in this one call, since its buffer goes back to the pool
            // next.
            ASSERT_EQ(enc.status, uint32_t(ePixelRequestCompleted));
            FFBufferRelease(&pool.head, b);
            runs.buffer = nullptr;
        }
        // A last call with no buffer ends the page; only after it is out.fill taken as the coded
        // length.
        enc.endOfInput = 1;
        counted(encode, state, &enc);
        EXPECT_EQ(g_allocations.load(), 0) << "encoder " << coding;

        // Back through the decoder, in buffers of 100 bytes.
        FFStream in = {}, lines = {};
        in.coding = coding;
        in.widthCode = 0;
        in.resCode = 1;
        lines.coding = FF_CODING_RUNS;
        FFCoderBlock dec = {};
        dec.in = &in;
        dec.out = &lines;
        dec.form = 1;
        dec.pool = &pool.head;
        memset(state, 0, sizeof state);
        void (*decode)(void *, FFCoderBlock *) = pcx ? vPCX2RL : vALLM2RL;
        (pcx ? vPCX2RLInit : vALLM2RLInit)(state, 0);
        // Rounds up to whole bytes: 801 bits give 101 bytes, fed as 100 and then 1.
        uint32_t total = (out.fill + 7) / 8, off = 0;
        FFBuffer ib = {};
        int got = 0;
        // The bound turns a decoder that never finishes into a failed line count instead of a
        // hang.
        for (int guard = 0; guard < 100000; guard++) {
            // Refills only after the last buffer was dropped, because one buffer can hold several
            // lines and the decoder is called again on the rest of it.
            if (!in.buffer && off < total) {
                uint32_t n = total - off < 100 ? total - off : 100;
                ib.data = coded + off;
                ib.size = ib.fill = n * 8;
                ib.read = 0;
                off += n;
                in.buffer = &ib;
            }
            counted(decode, state, &dec);
            if (dec.status == ePixelRequestCompleted) {
                got++;
                // The finished line's buffer is returned and the pointer cleared before the
                // decoder is called for the next line.
                FFBufferRelease(&pool.head, lines.buffer);
                lines.buffer = nullptr;
                continue;
            }
            // No line came although the end was already signalled, so the page is drained.
            if (dec.endOfInput)
                break;
            // No line was completed, so the input is taken as used up. After the last piece the
            // end is signalled, and further calls collect the lines still pending.
            in.buffer = nullptr;
            if (off >= total)
                dec.endOfInput = 1;
        }
        EXPECT_EQ(got, 200) << coding;
        // The total was last zeroed before encoding, so this check covers encoder and decoder
        // together.
        EXPECT_EQ(g_allocations.load(), 0) << "decoder " << coding;
    }
}

// A whole page through the formatter's FF_ operations and passes: the pass
// (queues, planning, header text, scheduler, coders, reports) allocates
// nothing; only the recording fax facility below does, with the count
// paused.
struct PagePauser {
    // Restores the earlier value rather than true, so a callback made outside a counted pass does
    // not switch counting on.
    bool was;
    PagePauser() : was(g_counting.exchange(false)) {}
    ~PagePauser() { g_counting = was; }
};

// Keyed by owner. Adding or erasing other map entries does not move a vector, so the data pointers
// given to the formatter hold until recOutput erases the entry.
std::map<intptr_t, std::vector<uint8_t>> g_outBufs;
std::vector<uint8_t> g_out;
uint32_t g_outBits = 0;
int g_finals = 0;

void recInput(int, intptr_t, int) {}
// The owner is an integer key carried as a pointer and is never dereferenced. Bytes are rounded up
// while g_outBits keeps the exact count, so the joined output is contiguous only if each buffer
// before the last ends on a byte.
void recOutput(int, uint8_t *owner, uint32_t, uint32_t bits, uint8_t final, int16_t, uint16_t, uint16_t,
               const uint16_t *, uint16_t)
{
    PagePauser p;
    std::vector<uint8_t> &b = g_outBufs[intptr_t(owner)];
    g_out.insert(g_out.end(), b.begin(), b.begin() + long((bits + 7) / 8));
    g_outBits += bits;
    g_outBufs.erase(intptr_t(owner));
    if (final)
        g_finals++;
}

TEST(NoAllocation, APageThroughTheFormatter)
{
    ASSERT_EQ(OSS_InitQueues(16), 0);
    OSS_QueueId q = 0;
    ASSERT_EQ(OSS_CreateQueue("ffrep", 256, ZQ_MSG_SIZE, 0, &q), 0);
    ASSERT_EQ(FFShellInit(4, q), 0);
    FFFacilityOps saved = g_ffFacility;
    g_ffFacility.releaseInput = recInput;
    g_ffFacility.releaseOutput = recOutput;
    const int fax = 2;
    ASSERT_NE(FF_AcquireFFResource(fax, 0), FF_NO_CHANNEL);
    // MH at standard resolution in, MMR at fine out (scaled), with an
    // overlaid header over a top margin, a footer, a bottom margin and
    // padding to a minimum length.
    Page src = makePage(Pattern::Text, 1728, 150, 4);
    EncodeOptions eo;
    eo.resCode = 0;
    EncodeResult mh = encodePage(src, eo);
    static const char kHeader[] = "%a %d %b %Y %H:%M page %P";
    static const char kFooter[] = "%2^end of page %U";
    // Bottom and top margins of 1 tenth are 20 lines each at fine; the minimum length of 400
    // becomes 800 lines, the figure checked at the end.
    ASSERT_EQ(FF_PageCmd(fax, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 400, 0), 1);
    ASSERT_EQ(FF_FormatCmd(fax, 1, 0, 2, 0, 1, 0, 0, 0), 1);
    ASSERT_EQ(FF_HeaderCmd(fax, 0, 1, kHeader, uint32_t(strlen(kHeader)), 3600000), 1);
    ASSERT_EQ(FF_HeaderCmd(fax, 1, 3, kFooter, uint32_t(strlen(kFooter)), 0), 1);
    ASSERT_EQ(FF_GoCmd(fax, 1, 0, 1, 0), 1);
    // Keeps each input piece until the test ends, since the formatter is given pointers into them
    // and recInput frees nothing.
    std::vector<std::vector<uint8_t>> chunks;
    chunks.reserve(mh.data.size() / 300 + 2);
    size_t at = 0;
    bool eos = false;
    intptr_t owner = 1;
    g_allocations = 0;
    for (int guard = 0; guard < 100000 && g_finals == 0; guard++) {
        while (at < mh.data.size() && !FF_CheckQFull(fax, 1)) {
            size_t n = std::min<size_t>(300, mh.data.size() - at);
            chunks.emplace_back(mh.data.begin() + long(at), mh.data.begin() + long(at + n));
            ASSERT_EQ(FF_SendData(fax, chunks.back().data(), uint32_t(n * 8), 0, 0, 0), 1);
            at += n;
        }
        // The end of stream is sent once, after all the data and only when the input queue has
        // room.
        if (at == mh.data.size() && !eos && !FF_CheckQFull(fax, 1)) {
            ASSERT_EQ(FF_EOSCmd(fax), 1);
            eos = true;
        }
        // Tops up to three output buffers; recOutput erases returned ones, which makes room for
        // new ones under fresh owner numbers.
        while (g_outBufs.size() < 3 && !FF_CheckQFull(fax, 0)) {
            std::vector<uint8_t> &b = g_outBufs[owner];
            b.assign(2048, 0);
            ASSERT_EQ(FF_ReceiveData(fax, b.data(), 2048 * 8, 0, owner, 0), 1);
            owner++;
        }
        // Only the pass is counted; the feeding above allocates vectors freely.
        g_counting = true;
        FFChannelPass();
        g_counting = false;
    }
    // Also catches a loop that ran out of its guard before the final buffer came back.
    ASSERT_EQ(g_finals, 1);
    EXPECT_EQ(g_allocations.load(), 0) << "allocations in the formatter's passes over a page";
    DecodeOptions d;
    d.coding = FF_CODING_MMR;
    DecodeResult r = decodePage(g_out, 1728, d, g_outBits);
    EXPECT_EQ(r.badLines, 0u);
    // 800 lines of minimum length at fine; the page is longer: 20 margin
    // lines, 300 body lines, 20 bottom lines, a 32-line footer... at least.
    EXPECT_GE(r.lines.size(), 800u);
    g_ffFacility = saved;
    OSS_DestroyQueue(q);
}

} // namespace
