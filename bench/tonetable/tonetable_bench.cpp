// The tone-table library's hot and cold paths: one raw sample (15 ms of
// line signal) through the blip decoder, the cadence tracker and the
// filter adjuster, and the load and check of a table file of 16 tones.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench_report.h"
#include "tovk_pcpm.h"
#include "tt_state.h"

namespace {

using namespace pyrn::pcpm;

// Two benchmarks drive the library, whose working state is global and is reset by
// DefaultAllVariables before use. The first feeds a synthetic on/off signal through decoder,
// tracker and adjuster, one sample per iteration, with the decoder's result passed to the
// adjuster. The second writes a table file once, then times repeated loads of it.
void BM_SampleThroughDecoderTrackerAdjuster(benchmark::State &st)
{
    DefaultAllVariables();
    Learner &L = state().learn;
    histogram_make(&L.on, 15, 30, 10000);
    histogram_make(&L.off, 15, 30, 10000);
    L.spike_ms = 7 * 16;
    PcpmFilter2_s bank;
    std::memset(&bank, 0, sizeof(bank));
    bank.Freq[1] = 440;
    bank.Freq[2] = 480;
    bank.MinEnergy = 2;
    bank.Twist = 4096;
    bank.InToOut = 8192;
    bank.InToIn = 16384;
    init_adjuster();
    long n = 0;
    const double cpu0 = pyrn::bench::thread_cpu_seconds();
    for (auto _ : st) {
        // 0.5 s on, 0.5 s off: 33 samples each
        const bool on = (n / 33) % 2 == 0;
        const RawSample s{uint16_t(on ? 0x8021 : 0), uint16_t(on ? 1 : 0)};
        const int32_t pair = decode_blip(s, -1, false, nullptr, bank, true, nullptr);
        cadence();
        benchmark::DoNotOptimize(FilterAdjuster(uint32_t(pair), 0, &bank));
        ++n;
    }
    const double cpu = pyrn::bench::thread_cpu_seconds() - cpu0;
    // For example, 0.002 s of CPU over 10000 samples gives 200 ns.
    st.counters["ns_per_15ms_sample"] = st.iterations() ? cpu * 1e9 / double(st.iterations()) : 0;
    // Google Benchmark may call this function several times while choosing an iteration count, so
    // each call must release what it made.
    histogram_free(&L.on);
    histogram_free(&L.off);
}
BENCHMARK(BM_SampleThroughDecoderTrackerAdjuster);

// A file of 16 type-1 cadence tones on the 12 filters.
std::string sixteen_tone_file()
{
    // mkstemp writes the final name into this array, so it cannot be a string literal.
    char path[] = "/tmp/pyrn-tonetable-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    DefaultAllVariables();
    PcpmFileImage img;
    std::memset(&img, 0, sizeof(img));
    // Must follow the memset, which would otherwise wipe the defaults.
    reset_defaults(&img.Table);
    for (int i = 0; i < 12; ++i)
        img.Table.Filter.Freq[i] = uint16_t(400 + 100 * i);
    img.Table.Filter.MinEnergy = 2;
    img.Table.Filter.Twist = 4096;
    img.Table.Filter.InToOut = 8192;
    img.Table.Filter.InToIn = 16384;
    for (int r = 0; r < 16; ++r) {
        PcpmTone2_s &t = img.Table.Tones[r];
        t.Type = 0x0001;
        // The modulo keeps each frequency on one of the 12 filters: tone 13 gets 500, with limits
        // 33 and 43.
        t.Seg[0] = PcpmSegment2_s{uint16_t(400 + 100 * (r % 12)), 0, uint16_t(20 + r), uint16_t(30 + r)};
        t.Seg[1] = PcpmSegment2_s{0, 0, uint16_t(20 + r), uint16_t(30 + r)};
        t.ToneId = uint8_t(r + 1);
        PcpmToneInfo &info = img.ToneInfo[r];
        std::snprintf(info.Name, sizeof(info.Name), "Tone %d", r);
        // Midway between the segment limits: 38 for tone 13.
        info.OnTime = int16_t(25 + r);
        info.OffTime = int16_t(25 + r);
        info.Type = 1;
    }
    img.ToneCount = 16;
    img.Table.TableSize = 16;
    RwSaveToneTable(path, &img);
    return path;
}

void BM_LoadAndCheckSixteenToneFile(benchmark::State &st)
{
    // Built before the loop, so writing the file is not timed.
    const std::string path = sixteen_tone_file();
    int r = 0;
    for (auto _ : st)
        benchmark::DoNotOptimize(r = ZV_LoadPCPMtable(path.c_str()));
    // Reports the result of the last load only.
    st.counters["load_result"] = r;
    ::unlink(path.c_str());
}
BENCHMARK(BM_LoadAndCheckSixteenToneFile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
