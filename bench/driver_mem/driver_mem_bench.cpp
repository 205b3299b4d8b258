// Driver runtime costs: one allocation plus free from the block allocator
// (root pool and a subordinate pool), one buffer allocation plus free (with
// and without fast mode) and one driver packet built and parsed.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver_rig.h"

extern "C" {
#include "dro_vak_pkt.h"
}

namespace {

// Times paired calls into the driver runtime, with each iteration freeing the block, buffer or
// message it obtained. Every benchmark calls Init() first, which starts the runtime and leaves the
// packet pool in g_pool; BM_PacketBuildParse is the one that builds from it. The subordinate
// memory pool and the buffer pool live in function statics, because the benchmark library may
// enter a function several times while it settles on an iteration count. main either hands over to
// that library or runs a bare allocation loop without it.
PBUFFER_POOL g_pool;

// The runtime alone with a packet pool, once per process.
void Init()
{
    varnel_test::DriverOptions o = varnel_test::ProcessOptions();
    o.types = varnel_test::TypeReset::kRuntime;
    o.lnodeAllocUnit = 64;
    o.lnodeInitMax = 1000000;
    o.secondaryBytes = 262144;
    o.router = false;
    o.pool = {1024 * 1024, 0, 1100, 0, 1};
    g_pool = varnel_test::StartForProcess(o);
}

// A heap with some live blocks around, as a running driver has.
std::vector<void *> &Background()
{
    static std::vector<void *> keep;
    // Filled on the first call only, and the blocks are never freed, so later runs meet the same
    // live set. Sizes stay within 64 to 963 bytes, and all 200 differ because 37 and 900 share no
    // factor: i = 25 gives 64 + 925 % 900 = 89.
    if (keep.empty())
        for (uint32_t i = 0; i < 200; i++)
            keep.push_back(DRO_VAK_MemAlloc(64 + (i * 37) % 900));
    return keep;
}

void BM_MemAllocFree(benchmark::State &state)
{
    Init();
    Background();
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    for (auto _ : state) {
        void *p = DRO_VAK_MemAlloc(size);
        benchmark::DoNotOptimize(p);
        DRO_VAK_MemFree(p);
    }
}
BENCHMARK(BM_MemAllocFree)->Arg(16)->Arg(200)->Arg(1000)->Arg(4000);

void BM_MemPoolAllocFree(benchmark::State &state)
{
    Init();
    static PMEMORY_POOL pool;
    // The static starts out null, so the pool is created on the first entry and reused on later
    // ones, which keeps its creation out of the timed loop.
    if (!pool && DRO_VAK_MemPoolCreate(&pool, nullptr, 1 << 20, nullptr, nullptr) != GDI_STS_OK)
        abort();
    for (auto _ : state) {
        void *p = DRO_VAK_MemAllocPool(pool, 500);
        benchmark::DoNotOptimize(p);
        DRO_VAK_MemFree(p);
    }
}
BENCHMARK(BM_MemPoolAllocFree);

void BM_BufferAllocFree(benchmark::State &state)
{
    Init();
    static PBUFFER_POOL fast;
    if (!fast) {
        if (DRO_VAK_BufferPoolCreate(&fast, nullptr, 256 * 1024, 0, 1100, 0, 0, nullptr, nullptr) != GDI_STS_OK)
            abort();
        if (state.range(0) && DRO_VAK_BufferPoolFastModeSet(fast, 1) != GDI_STS_OK)
            abort();
    }
    // Both arguments share this one pool, so the mode left by an earlier run may be the wrong one.
    // After a run with 0, the run with 1 reads mode 0 here and switches it before timing starts.
    uint32_t mode = 0;
    DRO_VAK_BufferPoolFastModeGet(fast, &mode);
    if (mode != static_cast<uint32_t>(state.range(0)))
        DRO_VAK_BufferPoolFastModeSet(fast, static_cast<uint32_t>(state.range(0)));
    for (auto _ : state) {
        GDI_MESSAGE *m = nullptr;
        DRO_VAK_BufferAllocWait(fast, &m, 60, 0);
        benchmark::DoNotOptimize(m);
        DRO_VAK_BufferFree(m);
    }
}
BENCHMARK(BM_BufferAllocFree)->Arg(0)->Arg(1);

void BM_PacketBuildParse(benchmark::State &state)
{
    Init();
    TOVKANOR_ADDRESS reply{0, 7, 1, 0}, dest{9, 3, 2, 0};
    for (auto _ : state) {
        dstMsgBuildContext *b = nullptr;
        dstCommandContext *c = nullptr;
        DRO_VAK_TovPktBuildMsgStart(g_pool, 64, 16, 1000, reply, dest, 0, &b);
        DRO_VAK_TovPktBuildCommandStart(b, &c, GDI_TOVK_VERB_EVENT);
        DRO_VAK_TovPktBuildExtByteAdd(c, 124);
        DRO_VAK_TovPktBuildStatusList(c, GDI_STS_PENDING, 1, 0x11, 0x22, 0, 1);
        uint32_t v = 1000;
        DRO_VAK_TovPktBuildTagValueAdd(c, 1, 5, TOVK_TAG_CLASS_LONG, &v);
        // The command is closed before the message, and the finished message comes out of
        // BuildMsgEnd in m.
        DRO_VAK_TovPktBuildCommandEnd(c);
        GDI_MESSAGE *m = nullptr;
        DRO_VAK_TovPktBuildMsgEnd(b, &m);
        GDI_SEGMENT *seg = nullptr;
        DRO_VAK_TovPktLocate(m, nullptr, &seg, nullptr);
        // The parse result is stored in the message itself; the calls below get only m, so this
        // has to come before them.
        DRO_VAK_TovPktParse(seg, &m->mm_stSegTovkPacketParsed);
        uint32_t specifier = 0, sum = 0;
        const uint8_t *next = nullptr;
        DRO_VAK_TovPktParseCommandSpecifierGet(m, &specifier, &next);
        const uint8_t *end = DRO_VAK_TovPktParseCommandEndGet(m);
        // Walks the items between the specifier and the end of the command. Each parsed item
        // supplies the start of the next, and an item that fails to parse ends the walk. One that
        // parses but has no integer value is stepped over without adding to sum.
        while (next < end) {
            dstParseTagValue t;
            if (DRO_VAK_TovPktParseTagValue(next, end, &t) != GDI_STS_OK)
                break;
            uint32_t x = 0;
            if (DRO_VAK_TovPktParseTagValueToInt(&t, &x) == GDI_STS_OK)
                sum += x;
            next = t.mm_pvItemNext;
        }
        benchmark::DoNotOptimize(sum);
        DRO_VAK_BufferFree(m);
    }
}
BENCHMARK(BM_PacketBuildParse);

}  // namespace

// "--alloc-loop=N" runs N allocations plus frees of 200 bytes and nothing
// else: the loop the callgrind target counts instructions of.
int main(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        // The 13 characters compared are the whole prefix, so the number starts at offset 13. The
        // first match runs the loop and returns before the benchmark library sees the arguments;
        // text that is not a number gives 0 and no allocations.
        if (std::strncmp(argv[i], "--alloc-loop=", 13) == 0) {
            long n = std::strtol(argv[i] + 13, nullptr, 10);
            Init();
            Background();
            for (long k = 0; k < n; k++) {
                void *p = DRO_VAK_MemAlloc(200);
                benchmark::DoNotOptimize(p);
                DRO_VAK_MemFree(p);
            }
            return 0;
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
