// OCTET STRING contents into a caller's buffer, fragment by fragment.
#include "asn1rt.h"

namespace {

// Repeats length, alignment and copy until pd_Length stops reporting a fragment, and hands back
// the total only on success.
const char kModule[] = "fw_linux/utility/asn.1/pd_octetstring";

} // namespace

extern "C" {

int pd_OctetString(RtContext *ctx, uint32_t *numocts, uint8_t *dst, uint32_t dstSize)
{
    // Saved first because pd_Length clears the pending constraint, which the alignment test still
    // needs.
    const RtSizeConstraint *list = ctx->sizeConstraint;
    uint32_t total = 0;
    *numocts = 0;
    for (;;) {
        uint32_t n = 0;
        int more = pd_Length(ctx, &n);
        if (more < 0)
            return RT_LOG_ERROR(ctx, kModule, more);
        if (ctx->aligned && n > 0) {
            int align = 1;
            // The SIZE constraint bears on the first piece alone; later pieces pass null and are
            // aligned.
            int rc = pu_BitAndOctetStringAlignmentTest(total ? nullptr : list, n, 0, &align);
            if (rc)
                return RT_LOG_ERROR(ctx, kModule, rc);
            if (align)
                pd_byte_align(ctx);
        }
        if (n > 0) {
            if (total > dstSize)
                return RT_LOG_ERROR(ctx, kModule, RT_ERR_STROVFLW);
            // The remaining room is passed, so pd_octets refuses a piece that would overrun dst.
            int rc = pd_octets(ctx, dst + total, dstSize - total, n * 8);
            if (rc)
                return RT_LOG_ERROR(ctx, kModule, rc);
        }
        total += n;
        if (more != RT_LEN_FRAGMENT)
            break;
    }
    *numocts = total;
    return 0;
}

} // extern "C"
