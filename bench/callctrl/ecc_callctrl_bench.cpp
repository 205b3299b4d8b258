// Call-control figures: arming and cancelling a timer while 10,000 others
// are armed, and the resident memory of a 1024-B-channel port (8192 call
// records) before and after each record stores a SIP header; stopping a
// running master's event thread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "board_peer.h"
#include "ecc_dchannel.h"
#include "inert_port.h"
#include "ecc_module.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"
#include "ecc_timer.h"

namespace {

// The second field of statm is the resident size in pages, and the factor 4 takes a page as 4 KiB:
// 1000 pages give 4000. A file that cannot be opened gives -1.
long rss_kib()
{
    long pages = 0, resident = 0;
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return -1;
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = -1;
    std::fclose(f);
    return resident * 4;
}

void BM_TimerCreateDeleteWith10000Armed(benchmark::State &state)
{
    CEccTimer *t = CEccTimer::Instance();
    if (t == nullptr) {
        state.SkipWithError("no timer service");
        return;
    }
    // The 10,000 armed timers and the timed one share address and duration, so the loop measures
    // one create and delete while the others stay in place.
    const m_tovk_addr to{18, 1, 2, 1};
    std::vector<uint32_t> armed;
    for (int i = 0; i < 10000; ++i)
        armed.push_back(t->CreateTimer(3600000, 1, 2, to, uint32_t(i)));
    for (auto _ : state) {
        const uint32_t id = t->CreateTimer(3600000, 1, 2, to, 1);
        benchmark::DoNotOptimize(t->DeleteTimer(id));
    }
    // The armed timers are deleted before the timer service that holds them is closed.
    for (uint32_t id : armed)
        t->DeleteTimer(id);
    state.counters["armed"] = 10000;
    CEccTimer::CloseSingleton();
}
BENCHMARK(BM_TimerCreateDeleteWith10000Armed);

// B-channel b maps to itself, so the 1024 channels are numbered without gaps.
class BigPort : public pyrn::testing::InertPort<1024, 0> {
public:
    int GetVSMIBChannel(int b) override { return b; }
};

void BM_PortRecordsResidentMemory(benchmark::State &state)
{
    for (auto _ : state) {
        // Both counters are measured from this reading, so the headers figure includes the
        // records: 10240, 14336 and 18432 KiB give 4 and 8 MiB. It runs for one iteration because
        // memory freed by an earlier round can stay resident and hide the growth.
        const long before = rss_kib();
        CECC_DChannel *p = ecc_construct_port<BigPort>();
        QZxPortInfo cfg{};
        p->InitialiseBase(nullptr, &cfg, 0, 2, 10, 1024, nullptr, false);
        const long records = rss_kib();
        const uint8_t h[] = "X-Test: 1";
        // Call references run from 1 up to and including the record count. The stored length is
        // 10, the nine characters and their terminating zero.
        for (int32_t c = 1; c <= p->GetCallRecSize(); ++c)
            (void)p->StoreSipHeader(c, h, sizeof(h), 0);
        const long headers = rss_kib();
        state.counters["records_MiB"] = double(records - before) / 1024.0;
        state.counters["with_headers_MiB"] = double(headers - before) / 1024.0;
        state.counters["record_bytes"] = double(sizeof(CECC_DChannel::call_record));
        delete p;
    }
}
BENCHMARK(BM_PortRecordsResidentMemory)->Iterations(1);

}  // namespace

// Stopping a running master: the wake-up timer (100 ms) and the drain of
// the module session (one 500 ms receive that comes back empty) bound it.
void BM_StopRunningMaster(benchmark::State &state)
{
    pyrn::testing::BoardPeer::use_inproc_driver();
    pyrn::testing::BoardPeer peer;
    if (!peer.start(2, 7266, {{TOVK_FAC_ADMIN, 1, 4}}) || !peer.configured()) {
        state.SkipWithError("no simulated board");
        return;
    }
    QZxModuleInfo rec{};
    rec.module_id = 2;
    for (auto _ : state) {
        // Creating and deleting the master are kept out of the figure; only Destroy is timed.
        // Timing resumes before the check of up, so the failure branch also leaves the loop with
        // the timer running.
        state.PauseTiming();
        auto *m = new CECC_Module();
        const bool up = m->Create(&rec, 2);
        state.ResumeTiming();
        if (!up) {
            delete m;
            state.SkipWithError("master did not start");
            break;
        }
        m->Destroy();
        state.PauseTiming();
        delete m;
        state.ResumeTiming();
    }
    CEccTimer::CloseSingleton();
    // The peer ends before the in-process driver it uses is shut down.
    peer.end_process();
    (void)varnel_inproc_shutdown();
}
BENCHMARK(BM_StopRunningMaster)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
