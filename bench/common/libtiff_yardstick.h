// libtiff's TIFFReadRawStrip of every strip of every page of a file: the
// yardstick of a TIFF read, reading the pages' coded data and nothing more.
// For the benchmarks that link libtiff.
#ifndef PYRN_BENCH_LIBTIFF_YARDSTICK_H
#define PYRN_BENCH_LIBTIFF_YARDSTICK_H

#include <benchmark/benchmark.h>
#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pyrn::bench {

// The benchmark's loop over the file at path, a strip at most strip_bytes
// long; the bytes read are the bytes processed. mode is TIFFOpen's: "r"
// maps the file into memory (libtiff's default), "rm" reads it with read().
inline void libtiff_read_raw_strips(benchmark::State &state, const std::string &path, size_t strip_bytes,
                                    const char *mode = "r")
{
    TIFFSetWarningHandler(nullptr);
    std::vector<uint8_t> buf(strip_bytes);
    int64_t bytes = 0;
    for (auto _ : state) {
        TIFF *t = TIFFOpen(path.c_str(), mode);
        if (t == nullptr) {
            state.SkipWithError("libtiff cannot open the file");
            break;
        }
        do {
            for (tstrip_t s = 0; s < TIFFNumberOfStrips(t); ++s)
                bytes += TIFFReadRawStrip(t, s, buf.data(), tmsize_t(buf.size()));
        } while (TIFFReadDirectory(t));
        TIFFClose(t);
    }
    state.SetBytesProcessed(bytes);
}

}  // namespace pyrn::bench

#endif
