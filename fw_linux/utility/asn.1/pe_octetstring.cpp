// OCTET STRING contents (X.691 17): one length, or fragments of up to
// 64K octets each ending with a zero length when the last ends exactly at
// the string's end; in ALIGNED PER the contents are aligned as the SIZE
// constraint says.
#include "asn1rt.h"

namespace {

const char kModule[] = "fw_linux/utility/asn.1/pe_octetstring";

} // namespace

extern "C" {

int pe_OctetString(RtContext *ctx, uint32_t count, const uint8_t *data)
{
    int align = 1;
    if (ctx->aligned && count > 0) {
        int rc = pu_BitAndOctetStringAlignmentTest(ctx->sizeConstraint, count, 0, &align);
        if (rc)
            return RT_LOG_ERROR(ctx, kModule, rc);
    }
    uint32_t done = 0;
    for (;;) {
        int fragment = 0;
        int n = pe_LengthEx(ctx, count - done, &fragment);
        if (n < 0)
            return RT_LOG_ERROR(ctx, kModule, n);
        int rc = 0;
        if (n > 0 && ctx->aligned && align)
            rc = pe_byte_align(ctx);
        if (rc == 0 && n > 0)
            rc = pe_octets(ctx, data + done, uint32_t(n) * 8);
        if (rc)
            return RT_LOG_ERROR(ctx, kModule, rc);
        done += uint32_t(n);
        if (!fragment)
            return 0;
        // After a fragment another length follows, zero when nothing is left.
    }
}

} // extern "C"
