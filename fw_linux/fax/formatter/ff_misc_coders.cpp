// The pass-through coder (native and PCX pages copied unchanged, their bit
// order turned when the two streams differ), the padding coder (white lines
// up to a count) and the font memory pool.
#include <cstring>

#include "ff_misc_coders.h"

namespace {

struct PassState {
    uint32_t bitsPassed;
    uint32_t treat;
};

struct PadState {
    uint32_t state; // 0 start, 1 producing, 2 done
    uint32_t produced;
    uint32_t toProduce;
    // Chosen while the state is 0 and then kept, so the lines of a section share one form.
    uint8_t mixed;
};

} // namespace

extern "C" {

bool bPassThroughModuleInit(uint32_t size) { return size > 7 && size >= sizeof(PassState); }

void vPassThroughInit(void *state, uint32_t treat)
{
    PassState *s = static_cast<PassState *>(state);
    memset(s, 0, sizeof *s);
    s->treat = treat;
}

void vPassThrough(void *state, FFCoderBlock *blk)
{
    PassState *s = static_cast<PassState *>(state);
    if (blk->endOfInput) {
        blk->status = ePixelRequestCompleted;
        return;
    }
    FFBuffer *ib = blk->in ? blk->in->buffer : nullptr;
    FFBuffer *ob = blk->out ? blk->out->buffer : nullptr;
    if (!ib || !ob || !ib->data || !ob->data) {
        blk->status = ib ? eOutofOutputSpace : eOutofInputData;
        return;
    }
    // Sizes and positions are in bits, and only whole bytes move. The comparison keeps the
    // unsigned difference from wrapping. Size 80 and fill 24 leave room for 7 bytes; with 40
    // unread bits, 5 bytes are copied and more input is asked for.
    uint32_t room = ob->size > ob->fill ? (ob->size - ob->fill) / 8 : 0;
    uint32_t avail = ib->fill > ib->read ? (ib->fill - ib->read) / 8 : 0;
    uint32_t n = room < avail ? room : avail;
    const uint8_t *src = ib->data + ib->read / 8;
    uint8_t *dst = ob->data + ob->fill / 8;
    if (blk->in->bitOrder != blk->out->bitOrder)
        for (uint32_t i = 0; i < n; i++)
            dst[i] = kFFBitReverse[src[i]];
    else
        memcpy(dst, src, n);
    ob->fill += n * 8;
    ib->read += n * 8;
    s->bitsPassed += n * 8;
    blk->status = room < avail ? eOutofOutputSpace : eOutofInputData;
}

bool FFPaddingCoderModuleInit(uint32_t size) { return size > 23 && size >= sizeof(PadState); }

void FFPaddingCoderInit(void *state, uint32_t)
{
    memset(state, 0, sizeof(PadState));
}

void FFPaddingCoderProcess(void *state, FFCoderBlock *blk)
{
    PadState *s = static_cast<PadState *>(state);
    if (s->state == 2 && blk->endOfInput) {
        blk->status = eOutofInputData;
        return;
    }
    if (s->state == 0) {
        s->mixed = FFPickIntBufHandler(blk->form) == GetAccessPointerMix();
        // A missing count or one below 1 ends the section with the state still 0, so the next call
        // reads the count again.
        int32_t n = blk->extra ? *static_cast<const int32_t *>(blk->extra) : 0;
        if (n < 1) {
            blk->status = eSectionDone;
            return;
        }
        s->toProduce = uint32_t(n);
        s->produced = 0;
        s->state = 1;
    }
    if (s->state == 1) {
        FFBuffer *b = FFBufferGet(blk->pool);
        if (!b) {
            // The state stays 1 and nothing is counted, so a later call produces this same line.
            blk->status = eOutofOutputSpace;
            return;
        }
        const IntBufHandler *h = s->mixed ? GetAccessPointerMix() : GetAccessPointerRle();
        h->PutRunLength(b->data, 0, int(FFGetPixelWidth(blk->out)), 1);
        b->fill = 16;
        // One run takes one unit in both forms: GetUnitCount gives 1 for cursor 1 in the
        // run-length form and for cursor 0 in the mixed form.
        b->unitCount = 1;
        blk->out->buffer = b;
        // A call makes at most one line. With a count of 2 and no end of input, the first two
        // calls answer ePixelRequestCompleted and the third eSectionDone.
        if (++s->produced >= s->toProduce)
            s->state = 2;
        blk->lineCount++;
        blk->status = ePixelRequestCompleted;
        return;
    }
    blk->status = eSectionDone;
}

void FFMemManagerInitPool(FFMemPool *pool, uint32_t blockSize, void *memory, uint32_t size)
{
    memset(pool, 0, sizeof *pool);
    // The zeroed pool acts as an empty one: allocation finds no block and returns null, and
    // freeing stops at the block size of 0.
    if (!memory || blockSize == 0)
        return;
    uint32_t n = size / blockSize;
    uint32_t bitmapBytes = (n + 7) / 8;
    // The bitmap takes whole blocks at the front. 65536 bytes in blocks of 1024 make 64 blocks: 8
    // bitmap bytes round up to one block, leaving 63 usable.
    uint32_t bitmapBlocks = (bitmapBytes + blockSize - 1) / blockSize;
    if (bitmapBlocks >= n)
        return;
    pool->blockSize = blockSize;
    pool->bitmap = static_cast<uint8_t *>(memory);
    pool->first = pool->bitmap + size_t(bitmapBlocks) * blockSize;
    pool->usable = n - bitmapBlocks;
    pool->freeCount = pool->usable;
    memset(pool->bitmap, 0, bitmapBytes);
}

void *FFMemManagerAllocSingleBlock(FFMemPool *pool)
{
    for (uint32_t byte = 0; byte * 8 < pool->usable; byte++) {
        if (pool->bitmap[byte] == 0xFF)
            continue;
        for (uint32_t bit = 0; bit < 8; bit++) {
            uint32_t i = byte * 8 + bit;
            // The bitmap's last byte can have bits past the last block, such as bit 63 with 63
            // usable blocks.
            if (i >= pool->usable)
                return nullptr;
            if (!(pool->bitmap[byte] & (1u << bit))) {
                // A set bit means taken. The block is handed out with whatever it held before.
                pool->bitmap[byte] |= uint8_t(1u << bit);
                pool->freeCount--;
                return pool->first + size_t(i) * pool->blockSize;
            }
        }
    }
    return nullptr;
}

void FFMemManagerFreeSingleBlock(FFMemPool *pool, void *block)
{
    uint8_t *b = static_cast<uint8_t *>(block);
    if (!b || !pool->blockSize || b < pool->first)
        return;
    size_t off = size_t(b - pool->first);
    // A pointer into the middle of a block is ignored.
    if (off % pool->blockSize)
        return;
    size_t i = off / pool->blockSize;
    if (i >= pool->usable || !(pool->bitmap[i / 8] & (1u << (i % 8))))
        return; // not a block of the pool, or already free
    pool->bitmap[i / 8] &= uint8_t(~(1u << (i % 8)));
    pool->freeCount++;
}

} // extern "C"
