// Fuzz target of the walk of a telephony HARDWARE_LIST answer: arbitrary
// bytes as the kept command, walked port by port to its end.
#include <cstdint>
#include <cstring>
#include <vector>

#include "telctrl_listing.h"
#include "tovk_pkt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > TOVK_PKT_MAX_SIZE)
        return 0;
    std::vector<unsigned char> cmd(data, data + size);
    uint32_t next = 0;
    for (int i = 0; i < 1024; ++i) {
        uint32_t unit = 0, type = 0;
        RES res{};
        const uint32_t before = next;
        if (telctrl_listing_next(cmd.data(), static_cast<uint32_t>(cmd.size()), &next, &unit, &type, &res) != 1)
            break;
        if (next <= before)
            __builtin_trap();  // a step that found a port must move on
    }
    return 0;
}
