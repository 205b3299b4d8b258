// A QSIG call from set-up to connect through the scripted host QSIG stack:
// the port's SETUP, the stack's CALL_PROC and CONNECT, the line's call
// active; then the clearing that gives the record back (not timed). Figures
// per call: the median and the 99th percentile in nanoseconds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "ecc_qsig.h"
#include "ecc_trace.h"
#include "sim_qsig_stack.h"

namespace {

void BM_QsigSetupToConnect(benchmark::State &state)
{
    EccSetLogFile("/dev/null", true);
    QZxPortInfo cfg;
    std::memset(&cfg, 0, sizeof cfg);
    cfg.port_config = 21;
    cfg.fractional_channel_count = -1;
    cfg.u.e1_qsig.q.max_overlapped_digits = 20;
    cfg.u.e1_qsig.q.presentation = 255;
    cfg.u.e1_qsig.q.screening = 255;
    std::unique_ptr<CECC_DChannel> owner(NewDChannel(21, 0x200));
    auto *port = dynamic_cast<CECC_QSIG *>(owner.get());
    if (port == nullptr) {
        state.SkipWithError("no QSIG port class");
        return;
    }
    SimQsigStack stack(port);
    if (!port->VSMIInitialise(nullptr, &cfg, 0, 0x12, 3, 30, nullptr, nullptr, false)) {
        state.SkipWithError("the port did not initialise");
        return;
    }
    port->Layer1(true);
    port->Layer2Recover(-1);
    std::vector<double> ns;
    ns.reserve(1 << 16);
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        int32_t cref = 0;
        int err = 0;
        if (!port->MakeCall(&cref, 0, "5551234", "2000", 0, 0, true, false, 0, 0, 0, nullptr, &err, nullptr, 0, 0,
                            0, 0, 1)) {
            state.SkipWithError("the call was refused");
            break;
        }
        stack.Event(N_CC_CALL_PROC_EVT, cref);
        stack.Event(N_CC_CONNECT_EVT, cref);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(port->GetCallState(cref));
        state.PauseTiming();
        ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
        (void)port->DropCall(cref, 16, &err);
        stack.Event(N_CC_CLEAR_RQ_EVT, cref);
        stack.Clear();
        state.ResumeTiming();
    }
    if (ns.empty())
        return;
    std::sort(ns.begin(), ns.end());
    state.counters["p50_ns"] = ns[ns.size() / 2];
    state.counters["p99_ns"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)];
}
BENCHMARK(BM_QsigSetupToConnect);

}  // namespace

BENCHMARK_MAIN();
