// Figures of the fax data pump under the fax modem block: each iteration is
// 10 ms of one channel (two 40-sample blocks). spandsp computes in floats.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "faxpump/faxpump.h"

namespace {

using nhsp::FaxModemIf;

struct Pump {
    FaxModemIf f;
    uint16_t out[64];
    int16_t samples[40];
    Pump(int dir, int rate, bool hdlc) : f()
    {
        f.pump = nhsp::fax_pump_new();
        f.blockLen = 40;
        f.rxOut = out;
        f.rxOutSize = 512;
        f.rxFlagValue = 4;
        f.txSamples = samples;
        f.control = uint16_t(dir | rate << 5);
        f.restart = 1;
        f.rxFraming = uint16_t(hdlc ? 0x1A : 0x0A);
        f.txOptions = uint16_t(0x10 | (hdlc ? 2 : 0));
        f.txLevel = 5376;
        f.txMore = 1;
        f.txEndMark = 32;
    }
    ~Pump() { nhsp::fax_pump_delete(f.pump); }
};

// Ten seconds of our own transmitter's line signal, for the receivers.
std::vector<int16_t> line_signal(int rate, bool hdlc)
{
    Pump p(nhsp::FAXPUMP_DIR_TX, rate, hdlc);
    std::vector<int16_t> line;
    uint16_t data[16];
    unsigned seed = 1;
    for (int blk = 0; blk < 2000; blk++) {
        int n = 0;
        if (p.f.txDataRequest)
            for (; n < 10; n++) {
                seed = seed * 1103515245u + 12345u;
                data[n] = hdlc && n == 9 ? 0x8004 : uint16_t(seed >> 16 & 0xFF);
            }
        p.f.txData = data;
        p.f.txCount = uint16_t(n);
        nhsp::fax_modem(&p.f);
        line.insert(line.end(), p.samples, p.samples + 40);
    }
    return line;
}

void transmit(benchmark::State &state, int rate, bool hdlc)
{
    Pump p(nhsp::FAXPUMP_DIR_TX, rate, hdlc);
    uint16_t data[16];
    for (int i = 0; i < 16; i++)
        data[i] = uint16_t(i * 37 & 0xFF);
    int k = 0;
    for (auto _ : state) {
        for (int b = 0; b < 2; b++) {
            int n = p.f.txDataRequest ? 10 : 0;
            if (hdlc && n && ++k % 8 == 0)
                data[9] = 0x8004;
            else
                data[9] = 0x55;
            p.f.txData = data;
            p.f.txCount = uint16_t(n);
            nhsp::fax_modem(&p.f);
        }
        benchmark::DoNotOptimize(p.samples[0]);
    }
    state.counters["channels_per_thread"] =
        benchmark::Counter(0.010 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void receive(benchmark::State &state, int rate, bool hdlc)
{
    std::vector<int16_t> line = line_signal(rate, hdlc);
    Pump p(nhsp::FAXPUMP_DIR_RX, rate, hdlc);
    size_t at = 0;
    for (auto _ : state) {
        for (int b = 0; b < 2; b++) {
            if (at + 40 > line.size()) {
                at = 0;
                p.f.restart = 1;
            }
            p.f.rxSamples = &line[at];
            at += 40;
            nhsp::fax_modem(&p.f);
        }
        benchmark::DoNotOptimize(p.f.rxOutCount);
    }
    state.counters["channels_per_thread"] =
        benchmark::Counter(0.010 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_V17_14400_Transmit(benchmark::State &s) { transmit(s, 8, false); }
void BM_V17_14400_Receive(benchmark::State &s) { receive(s, 8, false); }
void BM_V21_Hdlc_Transmit(benchmark::State &s) { transmit(s, 0, true); }
void BM_V21_Hdlc_Receive(benchmark::State &s) { receive(s, 0, true); }

// Each iteration is one channel's 10 ms: its time is the CPU per channel per
// 10 ms, and channels_per_thread how many fit in 10 ms of one thread.
BENCHMARK(BM_V17_14400_Transmit);
BENCHMARK(BM_V17_14400_Receive);
BENCHMARK(BM_V21_Hdlc_Transmit);
BENCHMARK(BM_V21_Hdlc_Receive);

} // namespace

BENCHMARK_MAIN();
