// Time per event on the fax task "tFax" of a board of 120 channels: a media
// event (a signal level) is posted to a channel's queue and the time until
// the task has handled it (its log entry appears) is taken, one event at a
// time; the figures are the median and the 99th percentile.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <sched.h>
#include <vector>

#include <virtboard.h>

#include "faxfac.h"
#include "gni.h"

namespace {

bool board()
{
    static bool started = [] {
        VirtBoardParams p;
        memset(&p, 0, sizeof p);
        p.moduleId = 5;
        p.channels = 120;
        VirtBoardStart(&p);
        return p.status == 0 && faxChannelOf(121) != nullptr;
    }();
    return started;
}

bool handled(FaxChannel *c, int16_t before)
{
    for (long i = 0; i < 10000000L; i++) {
        if (__atomic_load_n(&c->logCount, __ATOMIC_ACQUIRE) != before)
            return true;
        sched_yield();
    }
    return false;
}

void BM_FaxEvent(benchmark::State &state)
{
    if (!board()) {
        state.SkipWithError("the board did not start");
        return;
    }
    std::vector<double> us;
    us.reserve(1 << 16);
    int channel = 2;
    for (auto _ : state) {
        FaxChannel *c = faxChannelOf(channel);
        int16_t before = __atomic_load_n(&c->logCount, __ATOMIC_ACQUIRE);
        auto t0 = std::chrono::steady_clock::now();
        makeFakeDspEvent(channel, FAX_FACILITY, 25, 1, 40);
        if (!handled(c, before)) {
            state.SkipWithError("an event was not handled");
            return;
        }
        auto t1 = std::chrono::steady_clock::now();
        double d = std::chrono::duration<double, std::micro>(t1 - t0).count();
        us.push_back(d);
        state.SetIterationTime(d / 1e6);
        channel = channel == 121 ? 2 : channel + 1;
    }
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}
BENCHMARK(BM_FaxEvent)->UseManualTime()->Iterations(5000);

} // namespace
BENCHMARK_MAIN();
