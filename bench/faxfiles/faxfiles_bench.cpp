// Document-file figures: reading a 50-page G3 TIFF in 8048-byte blocks (the
// size the fax sender hands to the board) beside libtiff's
// TIFFReadRawStrip on the same file, writing such a file page by page with
// RTC removal, and a T.434 message emitted and parsed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_report.h"
#include "tovk_t434.h"
#include "tovk_tiff.h"

#ifdef PYRN_BENCH_LIBTIFF
#include "libtiff_yardstick.h"
#endif

namespace {

// Measures document files in both directions. page_data() makes one synthetic page, write_file()
// repeats it kPages times into a TIFF, and the read benchmarks share one such file through file(),
// which creates it on first use and deletes it at exit. The T.434 benchmark instead passes
// callbacks to the emitter and the parser and runs both over a single stream. After the runs, main
// turns the measured byte rates into ratios against libtiff.
constexpr int kPages = 50;
constexpr size_t kPageBytes = 48 * 1024;  // a dense fine-resolution page
constexpr uint32_t kBlock = 8048;

// The process id keeps two runs at the same time from sharing a file, while equal names within one
// process give the same path. An empty TMPDIR counts as unset, so process 123 gets
// /tmp/pyrn_bench_123_write.tif for "write.tif".
std::string temp_path(const char *name)
{
    const char *base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/pyrn_bench_" + std::to_string(getpid()) + "_" + name;
}

std::vector<uint8_t> page_data()
{
    std::vector<uint8_t> b(kPageBytes);
    // Setting bit 4 means no image byte can be 0x00 or 0x01: index 0 gives 0x17 and index 1 gives
    // 0x9A.
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = uint8_t(i * 131 + 7) | 0x10;  // no byte-aligned EOLs in the image
    // The last 12 bytes, 49140 to 49151, become six pairs of 00 01. Each pair is four fill bits
    // followed by the 12-bit EOL code, and six EOLs in a row form the RTC.
    for (int e = 0; e < 6; ++e) {          // then RTC
        b[b.size() - 12 + 2 * e] = 0x00;
        b[b.size() - 11 + 2 * e] = 0x01;
    }
    return b;
}

void write_file(const std::string &path, const std::vector<uint8_t> &page)
{
    args_tiff a{};
    a.fname = path.c_str();
    a.fmode = "w";
    a.tp = TovkIntTiffOpen(&a);
    for (int p = 0; p < kPages; ++p) {
        a.buf = const_cast<uint8_t *>(page.data());
        a.size = uint32_t(page.size());
        TovkIntTiffWriteImage(&a);
        a.resolution = 1;
        // Must run before the entries are listed, since the list copies horiz_offset and
        // vert_offset from a. Tags 282 and 283 are rationals, which a TIFF directory holds as
        // offsets to the values.
        TovkIntTiffWriteRes(&a);
        const tovk_ifd_entry entries[] = {{256, 4, 1, 1728}, {257, 4, 1, 2200}, {258, 3, 1, 1}, {259, 3, 1, 3}, {278, 4, 1, 2200}, {262, 3, 1, 0}, {266, 3, 1, 1},
                                          {282, 5, 1, a.horiz_offset}, {283, 5, 1, a.vert_offset}};
        for (const tovk_ifd_entry &e : entries) {
            // ifd_field gets the address of a mutable copy, as the table itself is const.
            tovk_ifd_entry c = e;
            a.ifd_field = &c;
            TovkIntTiffWriteIFD(&a);
        }
        // A null field after the last entry marks the end of this page's directory; the next page
        // starts again with its image.
        a.ifd_field = nullptr;
        TovkIntTiffWriteIFD(&a);
    }
    TovkIntTiffClose(&a);
}

struct File {
    std::string path = temp_path("50pages.tif");
    File() { write_file(path, page_data()); }
    ~File() { std::remove(path.c_str()); }
};

const File &file()
{
    static File f;
    return f;
}

void BM_TiffReadPages(benchmark::State &state)
{
    std::vector<uint8_t> buf(kBlock);
    int64_t bytes = 0;
    for (auto _ : state) {
        args_tiff a{};
        a.fname = file().path.c_str();
        a.fmode = "rb";
        a.tp = TovkIntTiffOpen(&a);
        // The outer loop moves on one page per directory, and the inner one reads that page until
        // a call returns zero or less. With 8048 bytes a call, a page of about 48 KiB takes at
        // least seven calls.
        while (TovkIntTiffReadIFD(&a) == 1) {
            a.buf = buf.data();
            a.size = kBlock;
            for (int n; (n = TovkIntTiffReadImage(&a)) > 0;)
                bytes += n;
        }
        TovkIntTiffClose(&a);
    }
    state.SetBytesProcessed(bytes);
}
BENCHMARK(BM_TiffReadPages)->Unit(benchmark::kMillisecond);

#ifdef PYRN_BENCH_LIBTIFF
void BM_LibtiffReadRawStrips(benchmark::State &state)
{
    pyrn::bench::libtiff_read_raw_strips(state, file().path, kPageBytes);
}
BENCHMARK(BM_LibtiffReadRawStrips)->Unit(benchmark::kMillisecond);

// The same without the mapping: libtiff's own reads, as ours makes them.
void BM_LibtiffReadRawStripsUnmapped(benchmark::State &state)
{
    pyrn::bench::libtiff_read_raw_strips(state, file().path, kPageBytes, "rm");
}
BENCHMARK(BM_LibtiffReadRawStripsUnmapped)->Unit(benchmark::kMillisecond);
#endif

void BM_TiffWritePages(benchmark::State &state)
{
    const std::vector<uint8_t> page = page_data();
    const std::string path = temp_path("write.tif");
    for (auto _ : state)
        write_file(path, page);
    // Counts the bytes handed to the writer, 50 * 49152 = 2457600 per iteration, not the size of
    // the resulting file.
    state.SetBytesProcessed(int64_t(state.iterations()) * kPages * int64_t(kPageBytes));
    std::remove(path.c_str());
}
BENCHMARK(BM_TiffWritePages)->Unit(benchmark::kMillisecond);

// The meaning of buffer depends on the tag. For the file content it is an open stream that the
// data is written to directly; for the file name it is memory that takes 12 characters without a
// terminating zero, with the count returned through length. Other tags get a null pointer.
void *emit_content(uint32_t tag, uint32_t, void *buffer, int32_t *length, void *arg)
{
    if (tag == T434_DATA_FILE_CONTENT) {
        const auto *content = static_cast<const std::vector<uint8_t> *>(arg);
        std::fwrite(content->data(), 1, content->size(), static_cast<FILE *>(buffer));
        return buffer;
    }
    if (tag == T434_FILENAME) {
        std::memcpy(buffer, "document.bin", 12);
        *length = 12;
        return buffer;
    }
    return nullptr;
}

int parse_read(uint32_t tag, uint32_t, int32_t length, void *data, void *)
{
    static unsigned char sink[1 << 16];
    // Here data is a stream, and the content has to be consumed from it by the callback. It is
    // read in pieces of at most 65536 bytes, so 1 MiB takes 16 full reads.
    if (tag == T434_DATA_FILE_CONTENT)
        for (int32_t left = length; left > 0;)
            left -= int32_t(std::fread(sink, 1, size_t(left) < sizeof(sink) ? size_t(left) : sizeof(sink),
                                       static_cast<FILE *>(data)));
    return 0;
}

void BM_T434EmitParse(benchmark::State &state)
{
    const std::vector<uint8_t> content(size_t(state.range(0)), 0x5A);
    const std::string path = temp_path("msg.bft");
    for (auto _ : state) {
        // Mode "w+b" empties the file on each iteration and allows reading back through the same
        // stream. C requires a repositioning call between writing and reading, which the rewind
        // below provides.
        FILE *f = std::fopen(path.c_str(), "w+b");
        args_t434 e{};
        e.fp = f;
        e.emit_func = emit_content;
        e.arg = const_cast<std::vector<uint8_t> *>(&content);
        TovkIntT434EmitFile(&e);
        std::rewind(f);
        args_t434 p{};
        p.fp = f;
        p.parse_func = parse_read;
        TovkIntT434ParseFile(&p);
        std::fclose(f);
    }
    // The content is counted once per iteration, although it is both emitted and parsed.
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    std::remove(path.c_str());
}
BENCHMARK(BM_T434EmitParse)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv)
{
    return pyrn::bench::run_with_figures(argc, argv, [](const pyrn::bench::Measured &m, pyrn::bench::Figures &f) {
        pyrn::bench::Ratio r;
        // The names have to match the registered benchmarks. Without this ratio nothing is
        // reported, not even the unmapped comparison further down; without the second ratio, the
        // first one still stands.
        if (!m.ratio("BM_TiffReadPages", "BM_LibtiffReadRawStrips", "bytes_per_second", &r))
            return;
        f.say("%d-page TIFF read in %u-byte blocks: ours %.1f MB/s, libtiff's TIFFReadRawStrip %.1f MB/s, "
              "ratio %.2f%s (CPU time)\n",
              kPages, kBlock, r.ours / 1e6, r.theirs / 1e6, r.ratio, r.range().c_str());
        auto counters = r.counters();
        counters.push_back({"ours_bytes_per_second", r.ours});
        counters.push_back({"libtiff_bytes_per_second", r.theirs});
        f.row("tiff_read_over_libtiff_raw_strips", counters);
        pyrn::bench::Ratio u;
        if (!m.ratio("BM_TiffReadPages", "BM_LibtiffReadRawStripsUnmapped", "bytes_per_second", &u))
            return;
        f.say("libtiff opening the file without mapping it (\"rm\"): %.1f MB/s, ratio %.2f%s (CPU time)\n",
              u.theirs / 1e6, u.ratio, u.range().c_str());
        auto unmapped = u.counters();
        unmapped.push_back({"ours_bytes_per_second", u.ours});
        unmapped.push_back({"libtiff_bytes_per_second", u.theirs});
        f.row("tiff_read_over_libtiff_unmapped_raw_strips", unmapped);
    });
}
