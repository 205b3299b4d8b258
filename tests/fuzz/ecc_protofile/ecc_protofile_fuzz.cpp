// Fuzz target of ReadProtocolFile: arbitrary bytes as a protocol parameter
// file. A read that succeeds hands out exactly the file's data block; one
// that fails leaves the caller's buffer as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "ecc_dchannel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = "/tmp/pyrn_ecc_protofile_fuzz_" + std::to_string(::getpid()) + ".bin";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    static uint8_t buf[512];
    std::memset(buf, 0xA5, sizeof(buf));
    // The first byte picks the room the caller has.
    uint32_t capacity = size > 0 ? uint32_t(data[0]) * 2 : 0;
    const uint32_t given = capacity;
    const bool ok = CECC_DChannel::ReadProtocolFile(path.c_str(), buf, &capacity);
    if (ok) {
        if (capacity > given || size < 12 + size_t(capacity) || std::memcmp(buf, data + 12, capacity) != 0)
            __builtin_trap();
    } else {
        for (uint8_t b : buf)
            if (b != 0xA5)
                __builtin_trap();
    }
    return 0;
}
