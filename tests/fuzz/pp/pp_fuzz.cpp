// Fuzz target of the packet pretty-printer: any bytes as one command of any
// facility, printed into a small line, with every flag combination.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tovk_debug.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const uint32_t facility = data[0];
    const int flags = data[1];
    // An exact copy, so that any read past the bytes given is caught.
    std::vector<unsigned char> cmd(data + 2, data + size);
    char out[512];
    int trunc = 0;
    _tovk_print_cmd_info(out, (flags & 0x10) ? 64 : sizeof(out), facility, cmd.data(),
                         static_cast<uint32_t>(cmd.size()), static_cast<uint32_t>(cmd.size()), flags & 1,
                         (flags >> 1) & 1, (flags >> 2) & 1, &trunc);
    return 0;
}
