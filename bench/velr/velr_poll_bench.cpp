// Cost of one credit poll pass over 10, 1,000 and 9,990 registered host
// sessions of one virtual module: every session saw traffic since the last
// pass, so each is reported (45 items per report, the reports taken and
// freed by the module's transport), and the same pass when nothing moved.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "driver_rig.h"

namespace {

PBUFFER_POOL g_pool;
PBUFFER_POOL g_hostPool;
dstModule *g_module;
std::vector<dstSession *> g_hosts;

// Handed to the module in Init() as its callback. It empties the session's queue and frees each
// message, so reports do not pile up from one pass to the next. The pointer is cleared each round
// so that the loop test sees only a newly received message.
void Transport(dstSession *s)
{
    GDI_MESSAGE *m = nullptr;
    while (GDI_PHY_VELR_MsgReceive(s, &m, nullptr) == GDI_STS_OK && m) {
        DRO_VAK_BufferFree(m);
        m = nullptr;
    }
}

void Init()
{
    // g_module doubles as the once-only guard; it is filled by the last step below, and a step
    // that fails aborts the process.
    if (g_module)
        return;
    varnel_test::DriverOptions o = varnel_test::ProcessOptions();
    o.lnodeInit = 65536;
    o.lnodeAllocUnit = 4096;
    o.regionBytes = 64u << 20;
    o.discovery = true;
    o.pool = {1024 * 1024, 32, 1100, 8, 1};
    g_pool = varnel_test::StartForProcess(o);
    if (DRO_VAK_BufferPoolCreate(&g_hostPool, nullptr, 1024 * 1024, 0, 2000, 0, 1, nullptr, nullptr) != GDI_STS_OK)
        abort();
    TOVKANOR_ADDRESS a{};
    if (fnGenericVELR_ModuleDiscovered(&a, g_pool, Transport, nullptr, nullptr, nullptr, nullptr, &g_module, 0, 1) !=
        GDI_STS_OK)
        abort();
}

// Tops the list up to n and never removes a session. The address follows from the index: 249 gives
// 250 and 40, 250 gives 1 and 41, and the last of 9,990 gives 240 and 79, so no two sessions share
// one.
void Grow(size_t n)
{
    dstSession *admin = nullptr;
    fnGeneric_VELR_SessionHandleFromMAGet(g_module->mm_stAdminAdr, &admin);
    while (g_hosts.size() < n) {
        const size_t i = g_hosts.size();
        dstSession *s = nullptr;
        if (varnel_test::DatagramSession(&s, varnel_test::Addr(9, static_cast<uint8_t>(1 + i % 250),
                                                               static_cast<uint8_t>(40 + i / 250))) != GDI_STS_OK)
            abort();
        s->mm_hBufferPool = g_hostPool;
        s->mm_bInQFCStatusByte = 1;
        if (fnVELR_QMapReferenceCreate(g_module, 0, s, admin, nullptr) != GDI_STS_OK)
            abort();
        g_hosts.push_back(s);
    }
}

void Pass(benchmark::State &state, bool traffic)
{
    Init();
    const size_t n = static_cast<size_t>(state.range(0));
    Grow(n);
    DRO_VAK_HistoryDisable();
    // The counter runs on across benchmarks, so only its growth from here is reported.
    const uint32_t sent0 = gstVELR.mm_uFlowControlPollingMsgCount;
    uint64_t passes = 0;
    for (auto _ : state) {
        if (traffic) {
            state.PauseTiming();
            // Changing this count is what makes a session look busy to the next pass. It is done
            // with the clock paused, since touching 9,990 sessions would otherwise be timed too.
            for (size_t i = 0; i < n; i++)
                g_hosts[i]->mm_uMsgInOrOutCount++;
            state.ResumeTiming();
        }
        fnVELR_FlowControlPollPass();
        passes++;
    }
    DRO_VAK_HistoryEnable();
    state.counters["sessions"] = static_cast<double>(n);
    // At 45 items a report, 1,000 sessions should show 23 and 9,990 should show 222. The test
    // avoids a division by zero.
    if (passes)
        state.counters["reports/pass"] =
            static_cast<double>(gstVELR.mm_uFlowControlPollingMsgCount - sent0) / static_cast<double>(passes);
}

void BM_PollPassAllReported(benchmark::State &state) { Pass(state, true); }
void BM_PollPassNothingMoved(benchmark::State &state) { Pass(state, false); }

// Registrations are only added: the smaller figures run first.
BENCHMARK(BM_PollPassAllReported)->Arg(10)->Arg(1000)->Arg(9990);
// Registered last, so in a full run its sessions already exist and earlier passes have taken
// account of their traffic.
BENCHMARK(BM_PollPassNothingMoved)->Arg(9990);

}  // namespace

BENCHMARK_MAIN();
