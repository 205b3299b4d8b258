// Fuzz target of one line of a board module's connection file: arbitrary
// bytes as the line, as the reader hands it over (at most 511 characters,
// NUL-terminated).
#include <cstdint>
#include <cstring>

#include "ecc_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char line[512];
    const size_t n = size < sizeof(line) - 1 ? size : sizeof(line) - 1;
    std::memcpy(line, data, n);
    line[n] = '\0';
    EccConnection c{};
    const int r = ecc_parse_connection_line(line, &c);
    if (r < -1 || r > 1)
        __builtin_trap();
    return 0;
}
