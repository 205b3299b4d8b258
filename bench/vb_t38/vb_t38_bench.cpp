// Microseconds per IFP through the T.38 engine and its reception, in this
// process: channel 2's engine sends 256-octet ECM frames at V.17 14400 in
// chunks of its image depth; each IFP is encoded with the 2002 coder,
// decoded again into a received node and handed to channel 3's reception,
// whose ECM ring is read into a 266-octet buffer as the move-in would. The
// clock moves a second per reading, so no hold-off holds anything back: the
// figure is CPU time only.
#include <benchmark/benchmark.h>
#include <cstring>
#include <vector>

#include "asn1rt.h"
#include "fvlist.h"
#include "fwutil.h"
#include "llist.h"
#include "ods.h"
#include "oss.h"
#include "t38_coder.h"
#include "t38r.h"
#include "udptl.h"

namespace {

uint32_t g_now = 1;
T38Resource *g_rx = nullptr;
uint64_t g_ifps = 0;

int f_schedule(void *, DmJobFn, int) { return 0; }
int f_urgent(void *o, DmJobFn fn, int) { return fn(o), 0; }
uint32_t f_time(void) { return g_now += 1000000; }
int f_event(int, int, int, int, const uint16_t *) { return 0; }
int f_send(OSS_QueueId, const void *, int) { return 0; }
void f_log(int, uint32_t) {}
void f_text(int, const char *) {}
const T38Services kQuiet = {f_schedule, f_urgent, f_time, f_event, f_send, f_log, f_text};

// The wire between the two channels: encode, decode, receive.
uint32_t wire(UdptlTransportLayer *, IfpNode *n)
{
    uint8_t buf[1500];
    pu_setBuffer(n->ctx, buf, sizeof buf, 1);
    int rc = t38_2002->encodeIfp(n->ctx, n->ifp);
    uint32_t len = 0;
    pe_GetMsgPtr(n->ctx, &len);
    tl_node_data_free(n);
    if (rc != 0)
        return 1;
    IfpNode *in = tl_node_data_fetch();
    if (!in)
        return 1;
    pu_setBuffer(in->ctx, buf, len, 1);
    if (t38_2002->decodeIfp(in->ctx, in->ifp) == 0)
        T38D_ProcessIFP(g_rx, in->ifp);
    tl_node_data_free(in);
    g_ifps++;
    return 0;
}

UdptlTransportLayer g_tl;

T38Resource *setup()
{
    static T38Resource *tx = nullptr;
    if (tx)
        return tx;
    ODS_Init(100);
    OSS_init();
    initializeMemoryManager();
    LIST_Init();
    fvlist_Init();
    tl_init_channels(4);
    if (zqasn_init_channels(4) != 0)
        return nullptr;
    T38R_SetServices(&kQuiet);
    T38R_init_channels(2);
    tx = T38R_GetObj(2);
    g_rx = T38R_GetObj(3);
    g_tl.send = wire;
    t38_attachtl(tx, &g_tl);
    return tx;
}

void BM_EcmFrameThroughEngineAndReception(benchmark::State &state)
{
    T38Resource *tx = setup();
    if (!tx) {
        state.SkipWithError("no pools");
        return;
    }
    tx->params.imageDepth = uint8_t(state.range(0));
    tx->params.maxDgramRx = 400;
    tx->params.maxDgramTx = 300;
    tx->state = 2;
    tx->txModulation = 8;
    g_rx->state = 5;
    g_rx->rxModulation = 8;
    std::vector<uint8_t> frame(258), out(266);
    frame[1] = 1; // 256 octets
    for (int i = 0; i < 256; i++)
        frame[2 + size_t(i)] = uint8_t(i);
    T38BufferRecord b = {258 * 8, frame.data(), 0, 0, 0};
    g_ifps = 0;
    for (auto _ : state) {
        for (int guard = 0; guard < 100 && T38D_SendData(tx, &b) != 0; guard++) {
        }
        T38D_readECMData(g_rx, 133, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["us_per_ifp"] =
        benchmark::Counter(double(g_ifps) / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["ifps_per_frame"] = double(g_ifps) / double(state.iterations());
}
BENCHMARK(BM_EcmFrameThroughEngineAndReception)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
