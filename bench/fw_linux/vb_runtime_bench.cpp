// Virtual board runtime figures. One board runs in this process on the
// real clock.
#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstring>
#include <random>
#include <time.h>
#include <vector>

#include <virtboard.h>

#include "oss.h"
#include "timer_svc.h"

namespace {

// Times the board's queues, timers and periodic events from the benchmark's own thread. Each
// benchmark calls board() first, which starts the shared board if it is not yet running, and then
// creates the queue or event it waits on. The two timing benchmarks collect microsecond samples
// and hand them to report(), which turns them into counters.
bool g_started = false;

void board()
{
    if (g_started)
        return;
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    VirtBoardStart(&p);
    // A failed start leaves the flag false, so the next benchmark tries again.
    g_started = p.status == 0;
}

// The monotonic clock keeps changes of the wall clock out of the differences.
int64_t now_us()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// Median, 99th percentile and maximum in microseconds.
void report(benchmark::State &state, std::vector<int64_t> v)
{
    // Needs at least one sample. With 1,000 of them the median is index 500 and the 99th
    // percentile index 990.
    std::sort(v.begin(), v.end());
    state.counters["median_us"] = double(v[v.size() / 2]);
    state.counters["p99_us"] = double(v[v.size() * 99 / 100]);
    state.counters["max_us"] = double(v.back());
}

void BM_QueueSendReceive(benchmark::State &state)
{
    board();
    // Static because the library may call this function several times while it settles on an
    // iteration count.
    static OSS_QueueId q = 0;
    if (!q)
        OSS_CreateQueue("bench", 16, ZQ_MSG_SIZE, 0, &q);
    ZQ_MSG m = {};
    int len = 0;
    for (auto _ : state) {
        OSS_SendMessage(q, &m, 10, 0);
        OSS_RecMessageNowait(q, &m, sizeof m, &len);
        benchmark::DoNotOptimize(m);
    }
}
BENCHMARK(BM_QueueSendReceive);

// Re-arming one timer while 1,000 others are armed at random deadlines.
void BM_SetTimerAmong1000(benchmark::State &state)
{
    board();
    static OSS_QueueId q = 0;
    if (!q)
        OSS_CreateQueue("tmrbench", 1500, ZQ_MSG_SIZE, 0, &q);
    std::mt19937 rng(7);
    std::vector<TsTimer *> armed;
    for (int i = 0; i < 1000; i++) {
        TsTimer *t = TS_CreateTimer();
        // Deadlines lie 10 to 20 minutes ahead, so the timers stay armed throughout the
        // measurement.
        TS_SetTimer(t, 600000 + rng() % 600000, i, 0, q);
        armed.push_back(t);
    }
    TsTimer *mine = TS_CreateTimer();
    for (auto _ : state)
        TS_SetTimer(mine, 600000 + rng() % 600000, 1, 0, q);
    TS_DeleteTimer(mine);
    for (TsTimer *t : armed)
        TS_DeleteTimer(t);
}
BENCHMARK(BM_SetTimerAmong1000);

// A 10 ms timer set 1,000 times in a row: how late each expiry arrives.
void BM_TimerLateness(benchmark::State &state)
{
    board();
    OSS_QueueId q = 0;
    OSS_CreateQueue("late", 4, ZQ_MSG_SIZE, 0, &q);
    TsTimer *t = TS_CreateTimer();
    std::vector<int64_t> late;
    for (auto _ : state) {
        for (int i = 0; i < 1000; i++) {
            // Taken before the timer is set, so the cost of setting it counts as lateness.
            int64_t due = now_us() + 10000;
            TS_SetTimer(t, 10, i, 0, q);
            ZQ_MSG m;
            int len;
            OSS_RecMessage(q, &m, sizeof m, &len, 0);
            late.push_back(now_us() - due);
        }
    }
    TS_DeleteTimer(t);
    OSS_DestroyQueue(q);
    report(state, late);
}
BENCHMARK(BM_TimerLateness)->Iterations(1)->Unit(benchmark::kMillisecond);

// The heartbeat at 10 ms: spacing of 1,000 consecutive ticks.
void BM_HeartbeatSpacing(benchmark::State &state)
{
    board();
    OSS_Event e = nullptr;
    OSS_CreateEvent(&e, 0, 0xFF);
    std::vector<int64_t> gaps;
    for (auto _ : state) {
        TS_SetPeriodicEvent(e, 1, 10); // takes the first slot over from dmT
        uint32_t bits;
        // The first tick only sets the starting point; the partial period before it is not a
        // sample.
        OSS_RecEvent(e, 0, 0, &bits);
        int64_t last = now_us();
        for (int i = 0; i < 1000; i++) {
            OSS_RecEvent(e, 0, 0, &bits);
            int64_t t = now_us();
            gaps.push_back(t - last);
            last = t;
        }
    }
    report(state, gaps);
}
BENCHMARK(BM_HeartbeatSpacing)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
