// CRC-32 as in IEEE 802.3: reflected polynomial 0xEDB88320, register
// started at all ones and complemented at the end. The table is built at
// first use.
#include <mutex>

#include "fwutil.h"

namespace {

uint32_t g_table[256];
std::once_flag g_once;

void build()
{
    for (uint32_t n = 0; n < 256; n++) {
        uint32_t c = n;
        for (int k = 0; k < 8; k++)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        g_table[n] = c;
    }
}

} // namespace

extern "C" {

void CRC_Init(void) { std::call_once(g_once, build); }

uint32_t CRC_ComputePartial(uint32_t reg, const void *data, uint32_t length)
{
    CRC_Init();
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (uint32_t i = 0; i < length; i++)
        reg = g_table[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
    return reg;
}

uint32_t CRC_Compute(const void *data, uint32_t length) { return ~CRC_ComputePartial(0xFFFFFFFFu, data, length); }

} // extern "C"
