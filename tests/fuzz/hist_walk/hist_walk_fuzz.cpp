// Fuzz target of the history record walk: the input is a ring as the driver
// returns it; the first byte picks the packet version. Whatever the bytes,
// the walk reads nothing outside them and ends.
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tovk_hist.h"
#include "tovk_pkt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static FILE *null = std::fopen("/dev/null", "w");
    if (size < 1 || size > 65536)
        return 0;
    _tovk_pkt_version = data[0] & 1;
    // An exact copy, so that the sanitizer sees any read past the end.
    std::vector<unsigned char> ring(data + 1, data + size);
    _tovk_print_history_records(null, ring.data(), static_cast<uint32_t>(ring.size()));
    _tovk_print_history_raw(null, ring.data(), static_cast<uint32_t>(ring.size()), 1);
    return 0;
}
