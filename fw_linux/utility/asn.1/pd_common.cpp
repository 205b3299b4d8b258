// Decode primitives of PER (X.691 10): bits read from the most significant
// bit of each octet, alignment, constrained and normally small whole
// numbers and length determinants. Every read is checked against the
// buffer's size first: a read past the end gives -2 and moves nothing.
#include <cstring>

#include "asn1rt.h"

namespace {

// Moves one cursor, byteIndex and bitsLeft in the context, through a PER bit stream; bitsLeft is 8
// at an octet boundary and counts down to 1. Bits and bit-fields are the base, constrained numbers
// pick a field width from their range, and pd_Length uses both to read a count. A SIZE constraint
// waits in ctx->sizeConstraint until pd_Length takes it, so it must be set before the length is
// read.
const char kModule[] = "fw_linux/utility/asn.1/pd_common";

inline uint64_t bits_left_in_buffer(const RtContext *ctx)
{
    // With byteIndex 2 and bitsLeft 3 the cursor stands at bit 21, so a 4-octet buffer has 11 bits
    // left.
    uint64_t pos = uint64_t(ctx->byteIndex) * 8 + uint32_t(8 - ctx->bitsLeft);
    uint64_t all = uint64_t(ctx->size) * 8;
    return pos >= all ? 0 : all - pos;
}

inline uint32_t get_bit(RtContext *ctx)
{
    ctx->bitsLeft--;
    uint32_t b = (ctx->data[ctx->byteIndex] >> ctx->bitsLeft) & 1u;
    if (ctx->bitsLeft == 0) {
        ctx->byteIndex++;
        ctx->bitsLeft = 8;
    }
    return b;
}

} // namespace

extern "C" {

int pd_bit(RtContext *ctx, uint32_t *bit)
{
    if (bits_left_in_buffer(ctx) < 1)
        return RT_LOG_ERROR(ctx, kModule, RT_ERR_ENDOFBUF);
    *bit = get_bit(ctx);
    return 0;
}

int pd_bits(RtContext *ctx, uint32_t *value, uint32_t count)
{
    *value = 0;
    if (count == 0)
        return 0;
    if (count > 32)
        return RT_LOG_ERROR(ctx, kModule, -30);
    if (bits_left_in_buffer(ctx) < count)
        return RT_LOG_ERROR(ctx, kModule, RT_ERR_ENDOFBUF);
    uint32_t v = 0;
    // At a boundary, 12 bits go as one whole octet and then 4 single bits.
    while (count >= 8 && ctx->bitsLeft == 8) {
        v = (v << 8) | ctx->data[ctx->byteIndex++];
        count -= 8;
    }
    while (count-- > 0)
        v = (v << 1) | get_bit(ctx);
    *value = v;
    return 0;
}

int pd_octets(RtContext *ctx, uint8_t *dst, uint32_t dstSize, uint32_t bitCount)
{
    // Both checks come before the first store, so dst and the cursor are untouched on failure.
    uint32_t need = (bitCount + 7) / 8;
    if (need > dstSize)
        return RT_LOG_ERROR(ctx, kModule, RT_ERR_STROVFLW);
    if (bits_left_in_buffer(ctx) < bitCount)
        return RT_LOG_ERROR(ctx, kModule, RT_ERR_ENDOFBUF);
    uint32_t whole = bitCount / 8, rest = bitCount % 8;
    if (ctx->bitsLeft == 8) {
        memcpy(dst, ctx->data + ctx->byteIndex, whole);
        ctx->byteIndex += whole;
    } else {
        for (uint32_t i = 0; i < whole; i++) {
            uint32_t v = 0;
            for (int k = 0; k < 8; k++)
                v = (v << 1) | get_bit(ctx);
            dst[i] = uint8_t(v);
        }
    }
    if (rest) {
        uint32_t v = 0;
        for (uint32_t k = 0; k < rest; k++)
            v = (v << 1) | get_bit(ctx);
        // Trailing bits are left-justified: 101 is stored as 0xA0, the layout pe_octets takes.
        dst[whole] = uint8_t(v << (8 - rest));
    }
    return 0;
}

int pd_byte_align(RtContext *ctx)
{
    // Padding is skipped without being looked at. The cursor may then equal size, which the next
    // read's check catches.
    if (ctx->aligned && ctx->bitsLeft != 8) {
        ctx->byteIndex++;
        ctx->bitsLeft = 8;
    }
    return 0;
}

int pd_ConsWholeNumber(RtContext *ctx, uint32_t *value, uint32_t range)
{
    int rc;
    // A range of 10 takes pu_bitcnt(9) = 4 bits, which can also carry 10 to 15; pd_ConsUnsigned
    // and pd_ConsInteger compare the result with their upper bound.
    if (!ctx->aligned || range <= 255) {
        rc = pd_bits(ctx, value, pu_bitcnt(range - 1));
    } else if (range == 256) {
        pd_byte_align(ctx);
        rc = pd_bits(ctx, value, 8);
    } else if (range <= 65536) {
        pd_byte_align(ctx);
        rc = pd_bits(ctx, value, 16);
    } else {
        // The 2-bit field holds the octet count less one: 2 means three octets, read as 24 bits
        // after alignment.
        uint32_t n = 0;
        rc = pd_bits(ctx, &n, 2);
        if (rc == 0) {
            pd_byte_align(ctx);
            rc = pd_bits(ctx, value, (n + 1) * 8);
        }
    }
    return rc ? RT_LOG_ERROR(ctx, kModule, rc) : 0;
}

int pd_ConsUnsigned(RtContext *ctx, uint32_t *value, uint32_t lower, uint32_t upper)
{
    if (lower == upper) {
        *value = lower;
        return 0;
    }
    // The full range would wrap to 0, so it is capped; pu_bitcnt still gives 32 bits for it.
    uint32_t range = lower == 0 && upper == 0xFFFFFFFFu ? 0xFFFFFFFFu : upper - lower + 1;
    uint32_t v = 0;
    int rc = pd_ConsWholeNumber(ctx, &v, range);
    if (rc)
        return rc;
    // The 64-bit sum cannot wrap, so the comparison with upper holds for large raw values too.
    uint64_t r = uint64_t(v) + lower;
    if (r > upper)
        return RT_LOG_ERROR(ctx, kModule, RT_ERR_CONSVIO);
    *value = uint32_t(r);
    return 0;
}

int pd_ConsUInt16(RtContext *ctx, uint16_t *value, uint32_t lower, uint32_t upper)
{
    uint32_t v = 0;
    int rc = pd_ConsUnsigned(ctx, &v, lower, upper);
    if (rc == 0)
        *value = uint16_t(v);
    return rc;
}

int pd_ConsInteger(RtContext *ctx, int32_t *value, int32_t lower, int32_t upper)
{
    if (upper < lower)
        return RT_LOG_ERROR(ctx, kModule, RT_ERR_RANGERR);
    if (lower == upper) {
        *value = lower;
        return 0;
    }
    // For -10..10 the range is 21 and takes 5 bits: a raw 3 gives -7, a raw 25 gives 15 and is
    // refused.
    uint64_t range = uint64_t(int64_t(upper) - int64_t(lower)) + 1;
    uint32_t v = 0;
    int rc = pd_ConsWholeNumber(ctx, &v, range > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(range));
    if (rc)
        return rc;
    int64_t r = int64_t(lower) + v;
    if (r < lower || r > upper)
        return RT_LOG_ERROR(ctx, kModule, RT_ERR_CONSVIO);
    *value = int32_t(r);
    return 0;
}

int pd_SmallNonNegWholeNumber(RtContext *ctx, uint32_t *value)
{
    uint32_t bit = 0;
    int rc = pd_bit(ctx, &bit);
    if (rc)
        return rc;
    if (bit == 0)
        return pd_bits(ctx, value, 6);
    uint32_t len = 0;
    rc = pd_Length(ctx, &len);
    if (rc < 0)
        return rc;
    // A whole number of more than 4 octets cannot be held.
    if (rc == RT_LEN_FRAGMENT || len > 4)
        return RT_LOG_ERROR(ctx, kModule, RT_ERR_TOOBIG);
    pd_byte_align(ctx);
    rc = pd_bits(ctx, value, len * 8);
    return rc ? RT_LOG_ERROR(ctx, kModule, rc) : 0;
}

int pd_Length(RtContext *ctx, uint32_t *count)
{
    const RtSizeConstraint *list = ctx->sizeConstraint;
    if (list) {
        uint32_t bit = 0;
        if (pu_isExtendableSize(list)) {
            int rc = pd_bit(ctx, &bit);
            if (rc)
                return rc;
        }
        const RtSizeConstraint *r = pu_getSizeConstraint(ctx, int(bit));
        // A constraint governs one length, so it is dropped here; the lengths after a fragment use
        // the general form.
        ctx->sizeConstraint = nullptr;
        if (!r)
            return RT_LOG_ERROR(ctx, kModule, RT_ERR_CONSVIO);
        if (r->upper <= 65535) {
            if (r->lower == r->upper) {
                *count = r->lower;
                return 0;
            }
            uint32_t v = 0;
            // SIZE(2..5) has range 4 and takes 2 bits: a raw 2 gives 4 items.
            int rc = pd_ConsWholeNumber(ctx, &v, r->upper - r->lower + 1);
            if (rc)
                return rc;
            *count = v + r->lower;
            return 0;
        }
    }
    pd_byte_align(ctx);
    uint32_t b = 0;
    int rc = pd_bits(ctx, &b, 8);
    if (rc)
        return rc;
    if ((b & 0x80) == 0) {
        *count = b;
        return 0;
    }
    // Two octets with 14 bits of count: 0x81 0x2C gives 300.
    if ((b & 0xC0) == 0x80) {
        uint32_t lo = 0;
        rc = pd_bits(ctx, &lo, 8);
        if (rc)
            return rc;
        *count = ((b & 0x3F) << 8) | lo;
        return 0;
    }
    // 0xC2 announces 2 x 16384 = 32768 items; RT_LEN_FRAGMENT tells the caller that another length
    // follows them.
    uint32_t m = b & 0x3F;
    if (m < 1 || m > 4)
        return RT_LOG_ERROR(ctx, kModule, -5);
    *count = m * 16384;
    return RT_LEN_FRAGMENT;
}

int pd_GetComponentLength(RtContext *ctx, uint32_t bitsPerItem)
{
    // The lengths are walked through a second context, leaving ctx's cursor and constraint for the
    // later pass that copies the contents.
    RtContext s;
    if (rtInitContext(&s) != 0)
        return RT_LOG_ERROR(ctx, kModule, RT_ERR_NOMEM);
    pu_initContextBuffer(&s, ctx);
    s.sizeConstraint = ctx->sizeConstraint;
    uint64_t total = 0;
    int rc;
    for (;;) {
        uint32_t n = 0;
        rc = pd_Length(&s, &n);
        if (rc < 0)
            break;
        total += n;
        // Keeps the total from turning negative in the int result.
        if (total > 0x7FFFFFFFu) {
            rc = RT_ERR_TOOBIG;
            break;
        }
        if (rc != RT_LEN_FRAGMENT) {
            rc = 0;
            break;
        }
        // The contents are stepped over to reach the next length: a 16384-item fragment and then a
        // length of 10 total 16394.
        rc = pd_moveBitCursor(&s, n * bitsPerItem);
        if (rc)
            break;
    }
    rtFreeContext(&s);
    return rc ? RT_LOG_ERROR(ctx, kModule, rc) : int(total);
}

} // extern "C"
