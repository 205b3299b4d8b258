// Encode primitives of PER (X.691 10): bits and bit-fields written from the
// most significant bit of each octet, octet alignment, the binary integer
// forms, constrained, semi-constrained and normally small whole numbers and
// length determinants. Room is checked before every write that starts new
// octets; a caller's buffer that is too small gives -1 and nothing is
// written at or beyond its size.
#include <cstring>

#include "asn1rt.h"

namespace {

// Builds a PER bit stream at the context's cursor, the mirror of the decode primitives. The public
// writers first ask for room, which may replace ctx->data with a larger block, and then hand the
// bits to put_bit and put_bits, which check nothing. Constrained numbers choose their form by
// range, and lengths take a pending SIZE constraint from the context or fall back to the general
// form. The length writers return the number of items covered, so their callers must test for a
// negative result, not for nonzero.
const char kModule[] = "fw_linux/utility/asn.1/pe_common";

// One bit into the current octet; the room was checked by the caller.
inline void put_bit(RtContext *ctx, uint32_t bit)
{
    // The first bit of an octet clears it, because later bits are ORed in and old contents would
    // show through. It also makes the padding left by pe_byte_align zero.
    if (ctx->bitsLeft == 8)
        ctx->data[ctx->byteIndex] = 0;
    ctx->bitsLeft--;
    if (bit)
        ctx->data[ctx->byteIndex] |= uint8_t(1u << ctx->bitsLeft);
    if (ctx->bitsLeft == 0) {
        ctx->byteIndex++;
        ctx->bitsLeft = 8;
    }
}

// The room must already be there. From a boundary, 0xABC in 12 bits writes 0xAB whole and then C
// as 4 single bits.
void put_bits(RtContext *ctx, uint32_t value, uint32_t count)
{
    // Whole octets at a boundary in one step.
    while (count >= 8 && ctx->bitsLeft == 8) {
        count -= 8;
        ctx->data[ctx->byteIndex++] = uint8_t(value >> count);
    }
    while (count > 0) {
        count--;
        put_bit(ctx, (value >> count) & 1u);
    }
}

uint32_t octets_unsigned(uint32_t v)
{
    // Zero still takes one octet, and 0x1234 takes two. The n < 4 test also keeps the shift below
    // 32.
    uint32_t n = 1;
    while (n < 4 && (v >> (8 * n)) != 0)
        n++;
    return n;
}

uint32_t octets_signed(int32_t v)
{
    // The sign bit must fit too: 127 takes one octet but 128 takes two, as 0x80 alone would read
    // back as -128.
    if (v >= -128 && v <= 127)
        return 1;
    if (v >= -32768 && v <= 32767)
        return 2;
    if (v >= -8388608 && v <= 8388607)
        return 3;
    return 4;
}

} // namespace

extern "C" {

int pe_CheckBuffer(RtContext *ctx, uint32_t octets)
{
    // The extra octet covers a field that starts inside an octet: 8 bits begun at bitsLeft 3 touch
    // two octets.
    if (uint64_t(ctx->byteIndex) + octets + 1 < ctx->size)
        return 0;
    int rc = pe_ExpandBuffer(ctx, octets);
    return rc ? RT_LOG_ERROR(ctx, kModule, rc) : 0;
}

int pe_ExpandBuffer(RtContext *ctx, uint32_t octets)
{
    // Only a buffer the context owns may grow; a caller's buffer fails here.
    if (!ctx->heapOwned)
        return RT_ERR_BUFOVFLW;
    // Growing by at least 16384 octets keeps small writes from copying the buffer again and again.
    uint32_t grow = octets > 16384 ? octets : 16384;
    uint8_t *p = static_cast<uint8_t *>(rtMemHeapAlloc(&ctx->heap, size_t(ctx->size) + grow));
    if (!p)
        return RT_ERR_NOMEM;
    memcpy(p, ctx->data, ctx->size);
    // The data moves, so a pointer taken from ctx->data before a write may be stale after it.
    ctx->data = p;
    ctx->size += grow;
    return 0;
}

int pe_bit(RtContext *ctx, int bit)
{
    // Inside an octet the room was secured when its first bit was written.
    if (ctx->bitsLeft == 8 && ctx->byteIndex >= ctx->size) {
        int rc = pe_ExpandBuffer(ctx, 1);
        if (rc)
            return RT_LOG_ERROR(ctx, kModule, rc);
    }
    put_bit(ctx, bit ? 1u : 0u);
    return 0;
}

int pe_bits(RtContext *ctx, uint32_t value, uint32_t count)
{
    if (count == 0)
        return 0;
    if (count > 32)
        return RT_LOG_ERROR(ctx, kModule, -30);
    int rc = pe_CheckBuffer(ctx, (count + 7) / 8);
    if (rc)
        return rc;
    // Stray high bits are masked off; 32 is set apart because shifting a 32-bit value by 32 is
    // undefined.
    put_bits(ctx, count == 32 ? value : value & ((1u << count) - 1), count);
    return 0;
}

int pe_bitsFromOctet(RtContext *ctx, uint8_t octet, uint32_t count)
{
    if (count == 0 || count > 8)
        return count == 0 ? 0 : RT_LOG_ERROR(ctx, kModule, -30);
    // Takes the octet's high bits: 0xA0 with count 3 writes 101.
    return pe_bits(ctx, uint32_t(octet) >> (8 - count), count);
}

int pe_octets(RtContext *ctx, const uint8_t *data, uint32_t bitCount)
{
    if (bitCount == 0)
        return 0;
    uint32_t whole = bitCount / 8, rest = bitCount % 8;
    int rc = pe_CheckBuffer(ctx, (bitCount + 7) / 8 + 1);
    if (rc)
        return rc;
    if (ctx->bitsLeft == 8) {
        memcpy(ctx->data + ctx->byteIndex, data, whole);
        ctx->byteIndex += whole;
    } else {
        for (uint32_t i = 0; i < whole; i++)
            put_bits(ctx, data[i], 8);
    }
    // The last partial octet is read from its high end, as pd_octets stores it.
    if (rest)
        put_bits(ctx, uint32_t(data[whole]) >> (8 - rest), rest);
    return 0;
}

int pe_byte_align(RtContext *ctx)
{
    if (!ctx->aligned || ctx->bitsLeft == 8)
        return 0;
    if (ctx->byteIndex + 1 >= ctx->size) {
        int rc = pe_ExpandBuffer(ctx, 1);
        if (rc)
            return RT_LOG_ERROR(ctx, kModule, rc);
    }
    ctx->byteIndex++;
    ctx->bitsLeft = 8;
    return 0;
}

int pe_NonNegBinInt(RtContext *ctx, uint32_t value) { return pe_bits(ctx, value, 8 * octets_unsigned(value)); }

int pe_2sCompBinInt(RtContext *ctx, int32_t value)
{
    uint32_t n = octets_signed(value);
    // The two's-complement pattern is cut to its low octets by pe_bits: -2 goes out as 0xFE.
    return pe_bits(ctx, uint32_t(value), 8 * n);
}

int pe_ConsWholeNumber(RtContext *ctx, uint32_t value, uint32_t range)
{
    // 0xFFFFFFFF also stands for the full 32-bit range, where the value 0xFFFFFFFF is legal, so
    // the test is skipped.
    if (range != 0xFFFFFFFFu && value >= range)
        return RT_LOG_ERROR(ctx, kModule, RT_ERR_RANGERR);
    int rc;
    if (!ctx->aligned || range <= 255) {
        rc = pe_bits(ctx, value, pu_bitcnt(range - 1));
    } else if (range == 256) {
        rc = pe_byte_align(ctx);
        if (rc == 0)
            rc = pe_bits(ctx, value, 8);
    } else if (range <= 65536) {
        rc = pe_byte_align(ctx);
        if (rc == 0)
            rc = pe_bits(ctx, value, 16);
    } else {
        // The value 300 in a range of 100000 needs two octets: the 2-bit field holds 1, then
        // padding and 16 bits follow.
        rc = pe_bits(ctx, octets_unsigned(value) - 1, 2);
        if (rc == 0)
            rc = pe_byte_align(ctx);
        if (rc == 0)
            rc = pe_NonNegBinInt(ctx, value);
    }
    return rc ? RT_LOG_ERROR(ctx, kModule, rc) : 0;
}

int pe_ConsUnsigned(RtContext *ctx, uint32_t value, uint32_t lower, uint32_t upper)
{
    // Handled apart because upper - lower + 1 would wrap to 0.
    if (lower == 0 && upper == 0xFFFFFFFFu)
        return pe_ConsWholeNumber(ctx, value, 0xFFFFFFFFu);
    if (lower == upper)
        return 0;
    if (value < lower || value > upper)
        return RT_LOG_ERROR(ctx, kModule, RT_ERR_CONSVIO);
    return pe_ConsWholeNumber(ctx, value - lower, upper - lower + 1);
}

int pe_ConsInteger(RtContext *ctx, int32_t value, int32_t lower, int32_t upper)
{
    if (value < lower || value > upper)
        return RT_LOG_ERROR(ctx, kModule, RT_ERR_CONSVIO);
    if (lower == upper)
        return 0;
    uint64_t range = uint64_t(int64_t(upper) - int64_t(lower)) + 1;
    uint32_t r = range > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(range);
    return pe_ConsWholeNumber(ctx, uint32_t(int64_t(value) - int64_t(lower)), r);
}

int pe_SemiConsInteger(RtContext *ctx, int32_t value, uint32_t lower)
{
    // The offset is taken modulo 2^32, and pd_SemiConsInteger adds lower back the same way.
    int32_t v = lower == RT_NO_LOWER_BOUND ? value : int32_t(uint32_t(value) - lower);
    int rc = pe_UnconsLength(ctx, octets_signed(v));
    if (rc < 0)
        return rc;
    rc = pe_byte_align(ctx);
    if (rc == 0)
        rc = pe_2sCompBinInt(ctx, v);
    return rc ? RT_LOG_ERROR(ctx, kModule, rc) : 0;
}

int pe_SmallNonNegWholeNumber(RtContext *ctx, uint32_t value)
{
    int rc;
    if (value < 64) {
        rc = pe_bits(ctx, value, 7); // bit 0, then 6 bits
    } else {
        uint32_t n = octets_unsigned(value);
        rc = pe_bit(ctx, 1);
        if (rc == 0) {
            // Success returns the octet count, which has to become 0 before the rc tests below.
            int l = pe_UnconsLength(ctx, n);
            rc = l < 0 ? l : 0;
        }
        if (rc == 0)
            rc = pe_byte_align(ctx);
        if (rc == 0)
            rc = pe_bits(ctx, value, 8 * n);
    }
    return rc ? RT_LOG_ERROR(ctx, kModule, rc) : 0;
}

int pe_UnconsLength(RtContext *ctx, uint32_t count)
{
    int rc = pe_byte_align(ctx);
    if (rc)
        return rc;
    if (count < 128) {
        rc = pe_bits(ctx, count, 8);
    } else if (count < 16384) {
        rc = pe_bits(ctx, 0x8000u | count, 16);
    } else {
        // Fragment header: 11 and m, announcing m x 16K items.
        uint32_t m = count < 65536 ? count / 16384 : 4;
        rc = pe_bits(ctx, 0xC0u | m, 8);
        count = m * 16384;
    }
    return rc ? RT_LOG_ERROR(ctx, kModule, rc) : int(count);
}

int pe_LengthEx(RtContext *ctx, uint32_t count, int *fragment)
{
    if (fragment)
        *fragment = 0;
    const RtSizeConstraint *list = ctx->sizeConstraint;
    if (list) {
        int extensible = 0;
        const RtSizeConstraint *r = pu_checkSize(list, count, &extensible);
        if (!r)
            return RT_LOG_ERROR(ctx, kModule, RT_ERR_CONSVIO); // left pending
        // Taken by this length, so the length after a fragment is written without it.
        ctx->sizeConstraint = nullptr;
        int rc = 0;
        if (extensible)
            rc = pe_bit(ctx, r->extended);
        if (rc)
            return rc;
        if (r->upper <= 65535) {
            if (r->lower == r->upper)
                return int(count);
            // SIZE(2..5) with 4 items writes 2 in 2 bits.
            rc = pe_ConsWholeNumber(ctx, count - r->lower, r->upper - r->lower + 1);
            return rc ? rc : int(count);
        }
    }
    int n = pe_UnconsLength(ctx, count);
    // The caller must send another length after this piece, even if nothing is left.
    if (fragment && n >= 0 && count >= 16384)
        *fragment = 1;
    return n;
}

int pe_Length(RtContext *ctx, uint32_t count) { return pe_LengthEx(ctx, count, nullptr); }

} // extern "C"
