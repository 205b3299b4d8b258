// Fuzz target of smi_DecodeSuppServ: the input is one message code, one
// variant (1 to 6) and the 510 octets of a layer-3 message after them
// (cut or zero-filled to 512). The record sits between two guard areas:
// the decoder must stay inside its 15 elements, keep element_count within
// them, and answer one of its results.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ecc_vsmi.h"
#include "pyrn_suppserv.h"

namespace {

struct Guarded {
    uint8_t before[64];
    SuppServMessage rec;
    uint8_t after[64];
};

void CheckGuard(const uint8_t *g, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (g[i] != 0x5A)
            std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2)
        return 0;
    // The first octet picks the message code among the decoded ones (and a
    // few others), the second the variant.
    static const uint8_t kCodes[] = {2, 3, 4, 5, 6, 8, 10, 11, 15, 23, 58, 1, 9, 32, 7, 0};
    const uint8_t code = kCodes[data[0] % sizeof kCodes];
    const int variant = 1 + data[1] % 6;
    L3_to_L4_struct m;
    std::memset(&m, 0, sizeof m);
    const size_t n = size - 2 < sizeof m ? size - 2 : sizeof m;
    std::memcpy(m.raw, data + 2, n);
    m.raw[1] = code;

    static Guarded g;
    std::memset(&g, 0x5A, sizeof g);
    std::memset(&g.rec, 0, sizeof g.rec);
    int type = 0;
    const int rc = smi_DecodeSuppServ(&type, &g.rec, &m, variant);
    CheckGuard(g.before, sizeof g.before);
    CheckGuard(g.after, sizeof g.after);
    if (g.rec.element_count > SUPPSERV_MAX_ELEMENTS)
        std::abort();
    if (rc != 0 && rc != 1 && rc != 3 && rc != 5 && rc != 6)
        std::abort();
    return 0;
}
