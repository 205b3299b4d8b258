// The host module's packet path on the in-process driver: a client line
// sends requests, one at a time, to a facility on {17, 1, 0x83}; the
// module's receive thread takes each from the driver, the task hands it to
// the facility. Per request the time from the client's send to the
// facility's request handler (p50, p99, in microseconds), and the
// allocations made on the module's side (receive thread, task, facility)
// over 10,000 requests: every allocator entry point is counted (the C
// allocator wrapped at link time, the C++ one replaced), except on the
// sending thread, whose client side is not the module's.
//
// The second run times the SIP library's events to the IP call-control
// facility: from an event queued in the library (a fake one, whose
// CIPI_GetEvent wakes as the real queue does) through the facility's event
// thread and the task to the facility's handler. The internal event record
// each event travels in to the task (made for it, freed after it) is the
// one allocation of that path and is counted apart; the event thread
// reuses one library event record for all its waits. Before each run the
// free lists are filled by bursts of eight.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <unistd.h>

#include "alloc_count.h"
#include "board_peer.h"
#include "ecc_packet.h"
#include "fake_cipi.h"
#include "host_facility.h"
#include "host_ipcc.h"
#include "host_module.h"
#include "host_service.h"
#include "host_msg_factory.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
thread_local bool t_sender = false;

// With PYRN_BENCH_ALLOC_TRACE set, the call stacks of the first six
// counted allocations go to the standard error (addr2line names them).
const bool g_show = std::getenv("PYRN_BENCH_ALLOC_TRACE") != nullptr;
std::atomic<int> g_shown{0};
thread_local bool t_in_show = false;

void count()
{
    if (!t_sender && g_counting.load(std::memory_order_relaxed)) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
        if (g_show && !t_in_show && g_shown.fetch_add(1) < 6) {
            t_in_show = true;
            void *f[20];
            int n = backtrace(f, 20);
            backtrace_symbols_fd(f, n, 2);
            write(2, "----\n", 5);
            t_in_show = false;
        }
    }
}

}  // namespace

// Every allocation of the process (tests/support/alloc_count.h).
void pyrn_test::CountAllocation(size_t)
{
    count();
}

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kId = 3;
constexpr uint8_t kModule = kId + 128;
constexpr uint8_t kFacility = 17;
constexpr int kRequests = 10000;

// Stamps the arrival of each request and lets the sender go on.
class Arrivals : public CHostFacility {
public:
    Arrivals() : CHostFacility(kFacility) {}
    bool Initialise() override { return true; }
    void ProcessRequest(uint32_t, args_packet *) override
    {
        at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        seen.fetch_add(1, std::memory_order_release);
    }
    std::atomic<long> seen{0};
    std::atomic<Clock::rep> at{0};
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

void BM_RequestThroughReceiveTaskAndFacility(benchmark::State &state)
{
    t_sender = true;
    pyrn::testing::BoardPeer::use_inproc_driver();
    QZxHostModuleInfo rec;
    std::memset(&rec, 0, sizeof rec);
    rec.module_id = kId;
    std::unique_ptr<CHostModule> hm(new CHostModule);
    Arrivals *f = new Arrivals;
    if (!hm->SetSettings(rec) || !hm->OpenMainSession() || !hm->StartTask() || !f->Create(hm.get(), 1)) {
        state.SkipWithError("host module not started");
        return;
    }
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
    LINE_STRUCT *client = TovkIntSessionAttach(&la);
    if (client == nullptr) {
        state.SkipWithError("no client line");
        return;
    }
    const m_tovk_addr own = *TovkLineSrcAddrAccess(client);
    const m_tovk_addr to{kFacility, 1, kModule, own.mm_bMachine};
    unsigned char cmd[64];
    args_packet pa;
    std::memset(&pa, 0, sizeof pa);
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = 2;
    const int n = ecc_form_cmd(&pa, cmd, sizeof cmd, 5, int(TOVK_TYPE_BYTE), 0, reinterpret_cast<void *>(uintptr_t(1)),
                               0, 0, 0, static_cast<void *>(nullptr));
    pa.cmd_ptr = cmd;
    pa.cmd_len = uint32_t(n);
    EccSendFlags flags;
    flags.reply_fac = true;
    // One request and its arrival; false when it did not arrive in 5 s.
    auto one = [&](double *us) {
        const long before = f->seen.load(std::memory_order_acquire);
        const Clock::time_point t0 = Clock::now();
        if (!ecc_send_formed(client, own, to, &pa, 1000, flags))
            return false;
        const Clock::time_point limit = t0 + std::chrono::seconds(5);
        while (f->seen.load(std::memory_order_acquire) == before) {
            if (Clock::now() > limit)
                return false;
            std::this_thread::yield();
        }
        if (us != nullptr)
            *us = double(f->at.load(std::memory_order_relaxed) - t0.time_since_epoch().count()) / 1000.0;
        return true;
    };
    // The free lists and the driver's buffers filled: one at a time, then
    // in bursts of a few, as many as can be on their way at once.
    for (int i = 0; i < 200; ++i)
        if (!one(nullptr)) {
            state.SkipWithError("a warm-up request did not arrive");
            return;
        }
    for (int burst = 0; burst < 20; ++burst) {
        const long before = f->seen.load(std::memory_order_acquire);
        for (int i = 0; i < 8; ++i)
            (void)ecc_send_formed(client, own, to, &pa, 1000, flags);
        const Clock::time_point limit = Clock::now() + std::chrono::seconds(5);
        while (f->seen.load(std::memory_order_acquire) < before + 8 && Clock::now() < limit)
            std::this_thread::yield();
    }
    std::vector<double> latency;
    latency.reserve(kRequests);
    long allocations = 0;
    for (auto _ : state) {
        latency.clear();
        g_allocations = 0;
        g_counting = true;
        for (int i = 0; i < kRequests; ++i) {
            double us = 0;
            if (!one(&us)) {
                g_counting = false;
                state.SkipWithError("a request did not arrive");
                return;
            }
            latency.push_back(us);
        }
        g_counting = false;
        allocations = g_allocations.load();
    }
    state.counters["allocations_per_10000"] = double(allocations);
    state.counters["p50_us"] = percentile(latency, 0.50);
    state.counters["p99_us"] = percentile(latency, 0.99);
    TovkIntSessionDetach(client, &la);
    hm.reset();
    (void)varnel_inproc_shutdown();
}
BENCHMARK(BM_RequestThroughReceiveTaskAndFacility)->Iterations(1)->Unit(benchmark::kMillisecond);

// The IP call-control facility, stamping each library event as the task
// hands it over.
class TimedIpcc : public CHostIPCC {
public:
    void ProcessInternalEvent(uint32_t code, void *data, uint32_t length) override
    {
        if (code == 1 && length == sizeof(CIPI_evt)) {
            at.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
            seen.fetch_add(1, std::memory_order_release);
        }
        CHostIPCC::ProcessInternalEvent(code, data, length);
    }
    std::atomic<long> seen{0};
    std::atomic<Clock::rep> at{0};
};

void no_ordinals(void *, args_addr_info *info) { info->res.status = ZQ_STATUS_OK; }

void BM_LibraryEventToFacility(benchmark::State &state)
{
    t_sender = true;
    pyrn::testing::BoardPeer::use_inproc_driver();
    void *fake = dlopen(FAKE_CIPI_FULL, RTLD_NOW);
    if (fake == nullptr) {
        state.SkipWithError("no fake library");
        return;
    }
    FakeCipiScript *script = reinterpret_cast<FakeCipiScriptFn>(dlsym(fake, "fake_cipi_script"))();
    auto push = reinterpret_cast<FakeCipiPushEventFn>(dlsym(fake, "fake_cipi_push_event"));
    script->result = 0;
    script->scripted_events = 1;
    script->asked_key[0] = 0;
    constexpr int id = 4;
    QZxHostModuleInfo rec;
    std::memset(&rec, 0, sizeof rec);
    rec.module_id = id;
    QZxHostModuleKey key;
    std::memset(&key, 0, sizeof key);
    std::snprintf(key.name, sizeof key.name, "%s", "module_library");
    std::snprintf(reinterpret_cast<char *>(key.value), sizeof key.value, "%s", FAKE_CIPI_FULL);
    rec.keys = &key;
    rec.key_count = 1;
    QZxTLSInfo tls{};
    QZxSRTPInfo srtp{};
    rec.tls = &tls;
    rec.srtp = &srtp;
    std::unique_ptr<CHostModule> hm(new CHostModule);
    if (!hm->SetSettings(rec) || !hm->OpenMainSession() || !hm->StartTask()) {
        state.SkipWithError("host module not started");
        return;
    }
    CHostService::Serve(id, hm.get());
    TimedIpcc *f = new TimedIpcc;
    f->SetOrdinalQuery(no_ordinals, nullptr);
    if (!f->Create(hm.get(), 1)) {
        delete f;
        state.SkipWithError("IP call control not started");
        return;
    }
    // A gateway's status for no application (USER_REF 0): the facility
    // keeps no record and answers nobody, so the figure is the hand-over.
    CIPI_evt ev;
    std::memset(&ev, 0, sizeof ev);
    ev.event = Event_CIPI_GatewayStatus;
    auto one = [&](double *us) {
        const long before = f->seen.load(std::memory_order_acquire);
        const Clock::time_point t0 = Clock::now();
        if (push(&ev) != 0)
            return false;
        const Clock::time_point limit = t0 + std::chrono::seconds(5);
        while (f->seen.load(std::memory_order_acquire) == before) {
            if (Clock::now() > limit)
                return false;
            std::this_thread::yield();
        }
        if (us != nullptr)
            *us = double(f->at.load(std::memory_order_relaxed) - t0.time_since_epoch().count()) / 1000.0;
        return true;
    };
    for (int i = 0; i < 200; ++i)
        if (!one(nullptr)) {
            state.SkipWithError("a warm-up event did not arrive");
            return;
        }
    for (int burst = 0; burst < 20; ++burst) {
        const long before = f->seen.load(std::memory_order_acquire);
        for (int i = 0; i < 8; ++i)
            (void)push(&ev);
        const Clock::time_point limit = Clock::now() + std::chrono::seconds(5);
        while (f->seen.load(std::memory_order_acquire) < before + 8 && Clock::now() < limit)
            std::this_thread::yield();
    }
    constexpr int kEvents = 10000;
    std::vector<double> latency;
    latency.reserve(kEvents);
    long allocations = 0;
    for (auto _ : state) {
        latency.clear();
        g_allocations = 0;
        g_counting = true;
        for (int i = 0; i < kEvents; ++i) {
            double us = 0;
            if (!one(&us)) {
                g_counting = false;
                state.SkipWithError("an event did not arrive");
                return;
            }
            latency.push_back(us);
        }
        g_counting = false;
        allocations = g_allocations.load();
    }
    // One internal event record per event is the task's message itself
    // (made for each event, freed after it); anything past that is
    // counted here.
    state.counters["allocations_past_internal_event_records_per_10000"] = double(allocations - kEvents);
    state.counters["p50_us"] = percentile(latency, 0.50);
    state.counters["p99_us"] = percentile(latency, 0.99);
    (void)CHostFacility::Destroy(f);
    CHostService::Unserve(id, hm.get());
    hm.reset();
    (void)varnel_inproc_shutdown();
    dlclose(fake);
}
BENCHMARK(BM_LibraryEventToFacility)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
