// Semi-constrained and unconstrained whole numbers (X.691 10.7, 10.8): a
// length octet and that many two's-complement octets.
#include "asn1rt.h"

namespace {

const char kModule[] = "fw_linux/utility/asn.1/pd_semiconsinteger";

} // namespace

extern "C" {

int pd_SemiConsInteger(RtContext *ctx, int32_t *value, uint32_t lower)
{
    uint32_t len = 0;
    int rc = pd_Length(ctx, &len);
    if (rc < 0)
        return RT_LOG_ERROR(ctx, kModule, rc);
    // More than 4 octets cannot be held in 32 bits.
    if (rc == RT_LEN_FRAGMENT || len > 4)
        return RT_LOG_ERROR(ctx, kModule, RT_ERR_TOOBIG);
    if (len == 0) {
        *value = 0;
        return 0;
    }
    pd_byte_align(ctx);
    uint32_t first = 0;
    rc = pd_bits(ctx, &first, 8);
    if (rc)
        return RT_LOG_ERROR(ctx, kModule, rc);
    int32_t v = int8_t(uint8_t(first));
    for (uint32_t i = 1; i < len; i++) {
        uint32_t o = 0;
        rc = pd_bits(ctx, &o, 8);
        if (rc)
            return RT_LOG_ERROR(ctx, kModule, rc);
        v = int32_t((uint32_t(v) << 8) | o);
    }
    if (lower != RT_NO_LOWER_BOUND)
        v = int32_t(uint32_t(v) + lower);
    *value = v;
    return 0;
}

} // extern "C"
