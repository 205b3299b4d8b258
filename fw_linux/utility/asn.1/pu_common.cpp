// Routines shared by encoding and decoding: SIZE constraints (a list of
// ranges, the extension ranges flagged), the octet-alignment rule of string
// contents in ALIGNED PER (X.691 16.8 to 16.11) and bit counting.
#include "asn1rt.h"

namespace {

// Answers questions about SIZE constraint lists for both directions, so that encoder and decoder
// choose the same length form and alignment. The encoder looks a range up by the actual size
// through pu_checkSize, while the decoder, not knowing the size yet, picks one by the extension
// bit through pu_getSizeConstraint. pu_bitcnt gives the field width for constrained numbers on
// both sides.
bool in_range(const RtSizeConstraint *r, uint32_t size) { return size >= r->lower && size <= r->upper; }

} // namespace

extern "C" {

int pu_addSizeConstraint(RtContext *ctx, const RtSizeConstraint *list)
{
    if (!list)
        return RT_ERR_CONSVIO;
    const RtSizeConstraint *pending = ctx->sizeConstraint;
    if (!pending) {
        // The pointer is kept, not a copy, so the list must live until a length has used it.
        ctx->sizeConstraint = list;
        return 0;
    }
    // An inner constraint must overlap the one already pending.
    for (const RtSizeConstraint *r = list; r; r = r->next)
        if (r->lower >= pending->lower || r->upper <= pending->upper)
            return 0;
    return RT_ERR_CONSVIO;
}

const RtSizeConstraint *pu_getSizeConstraint(RtContext *ctx, int extensionBit)
{
    for (const RtSizeConstraint *r = ctx->sizeConstraint; r; r = r->next)
        if ((r->extended != 0) == (extensionBit != 0))
            return r;
    return nullptr;
}

int pu_isExtendableSize(const RtSizeConstraint *list)
{
    for (const RtSizeConstraint *r = list; r; r = r->next)
        if (r->extended)
            return 1;
    return 0;
}

int pu_isFixedSize(const RtSizeConstraint *list)
{
    // A null list is not fixed, and neither is one with a second or an extension range.
    return list && !list->next && !list->extended && list->lower == list->upper;
}

const RtSizeConstraint *pu_checkSize(const RtSizeConstraint *list, uint32_t size, int *extensible)
{
    if (extensible)
        *extensible = pu_isExtendableSize(list);
    for (const RtSizeConstraint *r = list; r; r = r->next)
        if (in_range(r, size))
            return r;
    return nullptr;
}

int pu_checkSizeConstraint(RtContext *ctx, uint32_t size)
{
    uint32_t bit = 0;
    if (pu_isExtendableSize(ctx->sizeConstraint)) {
        int rc = pd_bit(ctx, &bit);
        if (rc != 0)
            return rc;
    }
    const RtSizeConstraint *r = pu_getSizeConstraint(ctx, int(bit));
    if (r && r->upper < size)
        return RT_ERR_CONSVIO;
    return 0;
}

int pu_BitAndOctetStringAlignmentTest(const RtSizeConstraint *list, uint32_t size, int bitString, int *align)
{
    // Short fixed strings go unaligned: an octet string of SIZE(2) gives 0, one of SIZE(0..2)
    // gives 1.
    uint32_t limit = bitString ? 16 : 2;
    if (!list || size > limit) {
        *align = 1;
        return 0;
    }
    if (pu_isFixedSize(list)) {
        *align = 0;
        return 0;
    }
    const RtSizeConstraint *r = pu_checkSize(list, size, nullptr);
    if (!r)
        return RT_ERR_CONSVIO;
    *align = (r->lower != r->upper || r->extended) ? 1 : 0;
    return 0;
}

uint32_t pu_bitcnt(uint32_t value)
{
    // Zero needs no bits, so a range of 1 costs nothing; 255 needs 8.
    uint32_t n = 0;
    while (value) {
        n++;
        value >>= 1;
    }
    return n;
}

uint32_t pu_getMaskAndIndex(uint32_t bitOffset, uint8_t *mask)
{
    // Offset 13 gives index 1 and mask 0x04.
    if (mask)
        *mask = uint8_t(0x80u >> (bitOffset % 8));
    return bitOffset / 8;
}

} // extern "C"
