// Open type fields (X.691 10.2): an unconstrained length and the octets of
// the inner encoding, always aligned in ALIGNED PER; an empty value is sent
// as one zero octet.
#include "asn1rt.h"

namespace {

const char kModule[] = "fw_linux/utility/asn.1/pe_opentype";

} // namespace

extern "C" {

int pe_OpenType(RtContext *ctx, uint32_t count, const uint8_t *data)
{
    static const uint8_t kZero = 0;
    if (count == 0) {
        count = 1;
        data = &kZero;
    }
    uint32_t done = 0;
    for (;;) {
        int n = pe_UnconsLength(ctx, count - done);
        if (n < 0)
            return RT_LOG_ERROR(ctx, kModule, n);
        bool fragment = count - done >= 16384;
        int rc = pe_byte_align(ctx);
        if (rc == 0 && n > 0)
            rc = pe_octets(ctx, data + done, uint32_t(n) * 8);
        if (rc)
            return RT_LOG_ERROR(ctx, kModule, rc);
        done += uint32_t(n);
        if (!fragment)
            return 0;
    }
}

} // extern "C"
