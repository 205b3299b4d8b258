// Nanoseconds per decoded DIS and DCS frame (log, traces off, block
// decoding, phase), on a line with a fax result.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "tovk_fax.h"

namespace {

void run(benchmark::State &state, const std::vector<unsigned char> &frame)
{
    auto line = std::make_unique<LINE_STRUCT>();
    std::memset(line.get(), 0, sizeof(LINE_STRUCT));
    fax_res res{};
    line->Fax_result = &res;
    for (auto _ : state) {
        _tovk_process_fsk_data(line.get(), 0, frame.data(), unsigned(frame.size()));
        benchmark::DoNotOptimize(line->dis_dtc[3]);
        benchmark::DoNotOptimize(line->dcs[2]);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_DecodeDis(benchmark::State &state)
{
    run(state, {0xFF, 0x13, 0x80, 0x00, 0xEE, 0xF8, 0x80, 0x80, 0x91, 0x80, 0x80, 0x80, 0x18, 0x5A, 0xC3});
}
BENCHMARK(BM_DecodeDis);

void BM_DecodeDcs(benchmark::State &state)
{
    run(state, {0xFF, 0x13, 0x83, 0x00, 0x46, 0x1F, 0x81, 0x00, 0x5A, 0xC3});
}
BENCHMARK(BM_DecodeDcs);

}  // namespace

BENCHMARK_MAIN();
