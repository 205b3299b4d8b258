// A call from set-up to connect on the simulated E1 board, in process:
// call control started from its configuration files, the E1 ISDN port on
// the board's signalling stack, the board's stack playing the network
// (proceeding, alerting, connect; the release of our clearing), and an
// application line placing the call with the call commands and waits.
// Reports the median and the 99th percentile of set-up to connect (each
// call cleared outside the timed part), and for 30 calls on the trunk's 30
// B-channels from 30 threads the time until all are connected, then
// cleared.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "call_rig.h"
#include "ecc_callevent.h"
#include "ecc_client.h"
#include "ecc_module.h"
#include "ecc_tables.h"

namespace {

using callbench::clear;
using callbench::connect;

constexpr uint8_t kModule = 2;
constexpr int kCapCallProgress = 86;

// The board, call control and the lines of DSP channels 2 + b, each
// switched to B-channel b of the trunk.
struct Rig : callbench::CallRig {
    std::vector<LINE_STRUCT *> lines;

    // With through_daemon the board and call control meet through the
    // driver host daemon instead of the in-process driver.
    bool start(int nlines, bool through_daemon = false)
    {
        if (!open_driver("ecc_call_bench", through_daemon))
            return false;
        if (!board->start(kModule, 7311, {{0, 0x20}, {1, 0x200}}, inproc))
            return false;
        for (int b = 0; b < nlines; ++b)
            board->set_connection(uint8_t(2 + b), 1, uint8_t(b));
        board->set_network_answers(true);
        if (!start_call_control("[module.2]\n[module.2/port.1]\nport_config = e1_isdn\n", kModule))
            return false;
        // The simulated board registers on the virtual bus; its lines are
        // those of the hardware E1 board it plays.
        g_module_type[kModule] = ECC_KIND_DIGITAL;
        (void)board->send_notify(g_pModules[kModule]->MasterAddress(), 1, 1, 1);
        for (int b = 0; b < nlines; ++b) {
            LINE_STRUCT *line = attach(kModule, uint8_t(2 + b));
            if (line == nullptr)
                return false;
            lines.push_back(line);
            line->capabilities[kCapCallProgress / 8] |= uint8_t(1u << (kCapCallProgress % 8));
            bool ready = false;
            for (int i = 0; i < 1000 && !ready; ++i) {
                int enabled = 0, err = 0;
                EccCallEvent ev;
                RES res{};
                GetBChannelState(line, 1, b, &enabled, nullptr, &ev, &err, &res);
                ready = res.status == ZQ_STATUS_OK && ev.state == VSMI_IDLE;
                if (!ready)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (!ready)
                return false;
        }
        return true;
    }
    ~Rig()
    {
        for (LINE_STRUCT *line : lines)
            detach(line);
        close();
    }
};

// state.range(0): 1 through the driver host daemon, 0 in process.
void BM_SetupToConnect(benchmark::State &state)
{
    Rig rig;
    if (!rig.start(1, state.range(0) != 0)) {
        state.SkipWithError("the port did not come up");
        return;
    }
    callbench::time_setup_to_connect(state, rig.lines[0]);
}
BENCHMARK(BM_SetupToConnect)->Unit(benchmark::kMicrosecond)->Iterations(200)->Arg(0)
#ifdef VARNELD_PATH
    ->Arg(1)
#endif
    ;

// Every B-channel of the trunk at once: 30 lines, each from a thread of
// its own, place a call; the time until all are connected, then until all
// are cleared.
void BM_ThirtyCallsAtOnce(benchmark::State &state)
{
    constexpr int kCalls = 30;
    Rig rig;
    if (!rig.start(kCalls)) {
        state.SkipWithError("the port did not come up");
        return;
    }
    double connect_us = 0, clear_us = 0;
    int64_t rounds = 0;
    for (auto _ : state) {
        std::atomic<int> connected{0};
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (LINE_STRUCT *line : rig.lines)
            threads.emplace_back([line, &connected] { connected += connect(line) ? 1 : 0; });
        for (std::thread &t : threads)
            t.join();
        const auto t1 = std::chrono::steady_clock::now();
        threads.clear();
        for (LINE_STRUCT *line : rig.lines)
            threads.emplace_back([line] { clear(line); });
        for (std::thread &t : threads)
            t.join();
        const auto t2 = std::chrono::steady_clock::now();
        if (connected.load() != kCalls) {
            state.SkipWithError("not every call connected");
            break;
        }
        connect_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
        clear_us += std::chrono::duration<double, std::micro>(t2 - t1).count();
        ++rounds;
    }
    if (rounds > 0) {
        state.counters["all_connected_us"] = connect_us / double(rounds);
        state.counters["all_cleared_us"] = clear_us / double(rounds);
    }
}
BENCHMARK(BM_ThirtyCallsAtOnce)->Unit(benchmark::kMillisecond)->Iterations(10);
}  // namespace

BENCHMARK_MAIN();
