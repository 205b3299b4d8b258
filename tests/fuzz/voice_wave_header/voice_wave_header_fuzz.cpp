// Fuzz target of the RIFF WAVE header reader: the input is a file (an
// fmemopen stream). A header it accepts must describe what the player can
// play: mono, 8 or 16 bits, one of the four rates.
#include <cstdint>
#include <cstdio>

#include "wave_header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (f == nullptr)
        return 0;
    pyrn::voice::WaveDesc d;
    const bool ok = pyrn::voice::read_the_header(&d, f);
    std::fclose(f);
    if (ok != (d.error == 0))
        __builtin_trap();
    if (ok && (d.channels != 1 || (d.bytes_per_sample != 1 && d.bytes_per_sample != 2) ||
               (d.decimation != 0 && d.decimation != 1 && d.decimation != 2 && d.decimation != 4) ||
               (d.format != 1 && d.format != 6 && d.format != 7)))
        __builtin_trap();
    return 0;
}
