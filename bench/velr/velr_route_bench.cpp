// Cost of routing one message (send to a session, receive it back) with 10,
// 100, 1,000 and 10,000 sessions registered. Address resolution is a fixed
// four-step array walk, so the figures should stay flat; the end of the run
// prints the four figures and their ratio to the first.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_report.h"
#include "driver_rig.h"

namespace {

PBUFFER_POOL g_pool;
std::vector<dstSession *> g_sessions;
std::map<int64_t, double> g_nsPerRoute;

// The router, once per process.
void Init()
{
    varnel_test::DriverOptions o = varnel_test::ProcessOptions();
    o.lnodeInit = 65536;
    o.lnodeAllocUnit = 4096;
    o.regionBytes = 64u << 20;
    o.pool = {1024 * 1024, 32, 1100, 8, 0};
    g_pool = varnel_test::StartForProcess(o);
}

TOVKANOR_ADDRESS AddrOf(size_t i)
{
    return varnel_test::Addr(1, static_cast<uint8_t>(1 + i % 250), static_cast<uint8_t>(2 + i / 250));
}

void Grow(size_t n)
{
    while (g_sessions.size() < n) {
        dstSession *s = nullptr;
        if (varnel_test::DatagramSession(&s, AddrOf(g_sessions.size())) != GDI_STS_OK)
            abort();
        g_sessions.push_back(s);
    }
}

void BM_RouteOneMessage(benchmark::State &state)
{
    Init();
    const size_t n = static_cast<size_t>(state.range(0));
    Grow(n);
    DRO_VAK_HistoryDisable();  // the trace lines cost the same at any size; leave them out
    // The destination: the last session made, so the index is fully populated.
    dstSession *dest = g_sessions[n - 1];
    TOVKANOR_ADDRESS d = AddrOf(n - 1);
    uint8_t pkt[15] = {13, 0, 0x04, d.mm_bFacility, d.mm_bChannel, d.mm_bModule, d.mm_bMachine, 1, 1, 1, 0, 2, 0, 3, 0};
    GDI_MESSAGE *m = nullptr;
    void *p = nullptr;
    if (DRO_VAK_TovPktAlloc(g_pool, &m, &p, nullptr, sizeof(pkt)) != GDI_STS_OK)
        abort();
    std::memcpy(p, pkt, sizeof(pkt));
    auto t0 = std::chrono::steady_clock::now();
    uint64_t routes = 0;
    for (auto _ : state) {
        if (GDI_APL_VELR_MsgSend(m) != GDI_STS_OK)
            abort();
        GDI_MESSAGE *got = nullptr;
        if (GDI_APL_VELR_MsgReceive(dest, &got, nullptr) != GDI_STS_OK || got != m)
            abort();
        routes++;
    }
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    if (routes)
        g_nsPerRoute[state.range(0)] = ns / static_cast<double>(routes);
    DRO_VAK_BufferFree(m);
    DRO_VAK_HistoryEnable();
    state.counters["sessions"] = static_cast<double>(n);
}
BENCHMARK(BM_RouteOneMessage)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000);

}  // namespace

// After the runs, the cost per message at each session count and its ratio
// to the fewest sessions', as text and as rows "route_cost/<sessions>".
int main(int argc, char **argv)
{
    return pyrn::bench::run_with_figures(argc, argv, [](const pyrn::bench::Measured &, pyrn::bench::Figures &f) {
        if (g_nsPerRoute.empty())
            return;
        double first = g_nsPerRoute.begin()->second;
        f.say("Routing cost per message (send + receive):\n");
        for (const auto &e : g_nsPerRoute) {
            f.say("  %6lld sessions: %8.1f ns  ratio to first %.2f\n", static_cast<long long>(e.first), e.second,
                  e.second / first);
            f.row("route_cost/" + std::to_string(e.first),
                  {{"sessions", double(e.first)}, {"ns_per_route", e.second}, {"ratio_to_first", e.second / first}});
        }
    });
}
