// Records per second read from an information-packet stream in memory and
// from a file: a fax document of set-up records and 512-byte page data
// records, as the send path reads it. The counter "allocs" reports the
// allocations of the read loop (0 once the record buffer has grown).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tovk_infopkt.h"
#include "tovk_os.h"

namespace {

// Builds two set-up records followed by the given number of page records. Every 64th, from the
// first on, is an empty NEW_PAGE and the others carry 512 bytes: 4096 gives 64 NEW_PAGE and 4032
// FAX_DATA, 4098 records in all.
std::vector<unsigned char> document(int records)
{
    std::vector<unsigned char> out;
    auto put = [&](uint16_t type, size_t n) {
        // The length field counts its own four header bytes: 512 data bytes give 516 (0x0204),
        // stored low byte first as 04 02.
        const uint16_t len = static_cast<uint16_t>(n + 4);
        for (uint16_t v : {type, len}) {
            out.push_back(static_cast<unsigned char>(v));
            out.push_back(static_cast<unsigned char>(v >> 8));
        }
        out.resize(out.size() + n, 0x5A);
    };
    put(DOCUMENT_PARAMETERS, 3);
    put(T30_PARAMETERS, 11);
    for (int i = 0; i < records; ++i)
        put(i % 64 == 0 ? NEW_PAGE : FAX_DATA, i % 64 == 0 ? 0 : 512);
    return out;
}

// Counts records until the reader returns null, and leaves the stream open for the caller to
// close.
int read_all(InfopktStream *s)
{
    int n = 0;
    args_infopkt g{};
    g.ips = s;
    while (TovkIntInfopktGet(&g) != nullptr)
        ++n;
    return n;
}

void BM_ReadFromMemory(benchmark::State &state)
{
    std::vector<unsigned char> doc = document(4096);
    int64_t records = 0;
    uint64_t allocs = 0;
    for (auto _ : state) {
        args_infopkt a{};
        a.buf = doc.data();
        a.buf_size = int64_t(doc.size());
        InfopktStream *s = TovkIntInfopktOpenMem(&a);
        args_infopkt g{};
        g.ips = s;
        TovkIntInfopktGet(&g);  // grows the buffer
        const uint64_t before = tovk_mem_alloc_calls();
        // The 1 is the record read before the allocation count was taken: 4097 + 1 per iteration.
        records += read_all(s) + 1;
        // Summed over all iterations and not averaged; opening, the first read and closing stay
        // outside the count.
        allocs += tovk_mem_alloc_calls() - before;
        args_infopkt c{};
        c.ips = s;
        TovkIntInfopktClose(&c);
    }
    state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
    state.counters["allocs"] = double(allocs);
}
BENCHMARK(BM_ReadFromMemory);

void BM_ReadFromFile(benchmark::State &state)
{
    std::vector<unsigned char> doc = document(4096);
    // mkstemp replaces the X's in place, so this must be a writable array; the later open and
    // remove use the resulting name.
    char path[] = "/tmp/pyrn_ips_benchXXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0 || write(fd, doc.data(), doc.size()) != ssize_t(doc.size())) {
        state.SkipWithError("cannot write the document file");
        return;
    }
    close(fd);
    int64_t records = 0;
    // Opening and closing are inside the timed loop, so records/s includes their cost.
    for (auto _ : state) {
        args_infopkt a{};
        a.fname = path;
        a.fmode = "rb";
        InfopktStream *s = TovkIntInfopktOpen(&a);
        records += read_all(s);
        args_infopkt c{};
        c.ips = s;
        TovkIntInfopktClose(&c);
    }
    std::remove(path);
    state.counters["records/s"] = benchmark::Counter(double(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadFromFile);

}  // namespace
BENCHMARK_MAIN();
