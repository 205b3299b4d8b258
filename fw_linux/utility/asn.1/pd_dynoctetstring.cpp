// OCTET STRING and open type values into memory of the context. Under the
// in-place flag an unfragmented string is not copied: its data points into
// the buffer being decoded, which must outlive the value. Otherwise, or for
// a fragmented string, the total length is found first and the string
// copied into one heap block.
#include "asn1rt.h"

namespace {

const char kModule[] = "fw_linux/utility/asn.1/pd_dynoctetstring";

// Whether the next length may be a fragment header, and if so whether it is.
bool fragment_ahead(const RtContext *ctx)
{
    const RtSizeConstraint *list = ctx->sizeConstraint;
    if (list && list->upper <= 65535)
        return false; // a constrained length is never fragmented
    uint32_t at = ctx->byteIndex + ((ctx->aligned && ctx->bitsLeft != 8) ? 1 : 0);
    if (at >= ctx->size)
        return true; // let the copying path report the end of the buffer
    if (ctx->bitsLeft == 8 || ctx->aligned)
        return (ctx->data[at] & 0xC0) == 0xC0;
    // UNALIGNED and between octets: look at the next two bits.
    uint32_t pos = ctx->byteIndex * 8 + uint32_t(8 - ctx->bitsLeft);
    if (pos + 2 > ctx->size * 8u)
        return true;
    uint32_t b0 = (ctx->data[pos / 8] >> (7 - pos % 8)) & 1u;
    uint32_t b1 = (ctx->data[(pos + 1) / 8] >> (7 - (pos + 1) % 8)) & 1u;
    return b0 && b1;
}

int in_place(RtContext *ctx, RtOctStr *value)
{
    const RtSizeConstraint *list = ctx->sizeConstraint;
    uint32_t n = 0;
    int rc = pd_Length(ctx, &n);
    if (rc < 0)
        return RT_LOG_ERROR(ctx, kModule, rc);
    if (n > 0 && ctx->aligned) {
        int align = 1;
        rc = pu_BitAndOctetStringAlignmentTest(list, n, 0, &align);
        if (rc)
            return RT_LOG_ERROR(ctx, kModule, rc);
        if (align)
            pd_byte_align(ctx);
    }
    if (n == 0)
        return 0;
    if (ctx->bitsLeft != 8) {
        // Contents between octets cannot be pointed at: copy them.
        uint8_t *p = static_cast<uint8_t *>(rtMemHeapAlloc(&ctx->heap, n));
        if (!p)
            return RT_LOG_ERROR(ctx, kModule, RT_ERR_NOMEM);
        rc = pd_octets(ctx, p, n, n * 8);
        if (rc)
            return RT_LOG_ERROR(ctx, kModule, rc);
        value->numocts = n;
        value->data = p;
        return 0;
    }
    if (uint64_t(ctx->byteIndex) + n > ctx->size)
        return RT_LOG_ERROR(ctx, kModule, RT_ERR_ENDOFBUF);
    value->numocts = n;
    value->data = ctx->data + ctx->byteIndex;
    ctx->byteIndex += n;
    return 0;
}

} // namespace

extern "C" {

int pd_DynOctetString(RtContext *ctx, RtOctStr *value)
{
    value->numocts = 0;
    value->data = nullptr;
    if ((ctx->flags & RT_FLAG_INPLACE) && !fragment_ahead(ctx)) {
        int rc = in_place(ctx, value);
        if (rc) {
            value->numocts = 0;
            value->data = nullptr;
        }
        return rc;
    }
    int total = pd_GetComponentLength(ctx, 8);
    if (total < 0)
        return RT_LOG_ERROR(ctx, kModule, total);
    uint8_t *p = nullptr;
    if (total > 0) {
        p = static_cast<uint8_t *>(rtMemHeapAlloc(&ctx->heap, uint32_t(total)));
        if (!p)
            return RT_LOG_ERROR(ctx, kModule, RT_ERR_NOMEM);
    }
    uint32_t n = 0;
    int rc = pd_OctetString(ctx, &n, p, uint32_t(total));
    if (rc)
        return RT_LOG_ERROR(ctx, kModule, rc);
    value->numocts = n;
    value->data = n ? p : nullptr;
    return 0;
}

int pd_OpenType(RtContext *ctx, const uint8_t **data, uint32_t *numocts)
{
    RtOctStr v;
    int rc = pd_DynOctetString(ctx, &v);
    *data = v.data;
    *numocts = v.numocts;
    return rc;
}

} // extern "C"
