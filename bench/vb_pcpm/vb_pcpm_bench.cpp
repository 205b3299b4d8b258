// The PCPM analysis' cost per DSP frequency sample for each of its three
// procedures, on a stream of busy tone (480 + 620 Hz, 33 samples on and
// off) that the analysis follows without a decision most of the time; a
// decision resets the channel's state as the call-progress machine does.
// Each benchmark also prints the share of one core that 120 channels take
// at 67 samples a second (the default table's time base), as core seconds
// per second of traffic.
#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "callprog.h"

namespace {

constexpr int kChannels = 120, kSamplesPerSecond = 67;

void run(benchmark::State &state, int kind)
{
    InitializePcpm(kChannels + 2);
    for (int ch = 2; ch < kChannels + 2; ch++)
        ResetPcpm(ch, kind, 1);
    uint32_t n = 0;
    int ch = 2;
    const double cpu0 = pyrn::bench::thread_cpu_seconds();
    for (auto _ : state) {
        const bool on = (n / 33) % 2 == 0;
        int r = PcpmAnalysis(ch, on ? 0x8023 : 0, on ? 1 : 0, 0);
        if (r)
            ResetPcpm(ch, kind, 1);
        benchmark::DoNotOptimize(r);
        if (++ch == kChannels + 2) {
            ch = 2;
            n++;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
    const double cpu = pyrn::bench::thread_cpu_seconds() - cpu0, samples = double(state.iterations());
    state.counters["ns_per_sample"] = samples > 0 ? cpu * 1e9 / samples : 0;
    state.counters["core_s_per_s_120ch"] = samples > 0 ? cpu / (samples / (kChannels * kSamplesPerSecond)) : 0;
    TerminatePcpm();
}

void BM_OutboundPerSample(benchmark::State &s) { run(s, 0); }
void BM_BackgroundPerSample(benchmark::State &s) { run(s, 1); }
void BM_AnswerPerSample(benchmark::State &s) { run(s, 3); }

BENCHMARK(BM_OutboundPerSample);
BENCHMARK(BM_BackgroundPerSample);
BENCHMARK(BM_AnswerPerSample);

} // namespace

BENCHMARK_MAIN();
