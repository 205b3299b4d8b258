// T.38 relay on the board, two measures in one program.
//
// BM_120ChannelsOnTheRealClock: channels 4 to 63 each send 256-octet ECM
// frames (image data) at V.17 14400 to one of channels 64 to 123 over
// UDPTL on 127.0.0.1 (image depth 2, control depth 3, T.38 version 3),
// through their resources, engines, receptions and data moves, with a
// 10 ms heartbeat as the data mover gives and the UDP layer's own tasks
// receiving. After a warm-up (2 s) it prints the process's CPU time over
// the run (30 s) as a share of one core, the CPU time per IFP sent, and
// the frames received. The pools are built for the board's 124 channels,
// as a board of that size builds them. `--short` runs it 3 s after 1 s
// of warm-up; PYRN_BENCH_T38_SECONDS and PYRN_BENCH_T38_WARMUP set either.
//
// BM_EcmFrameThroughEngineAndReception: microseconds per IFP through the
// engine and its reception alone, in this process: channel 2's engine
// sends 256-octet ECM frames at V.17 14400 in chunks of its image depth;
// each IFP is encoded with the 2002 coder, decoded again into a received
// node and handed to channel 3's reception, whose ECM ring is read into a
// 266-octet buffer as the move-in would. Its clock moves a second per
// reading, so no hold-off holds anything back: the figure is CPU time only.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "asn1rt.h"
#include "bench_report.h"
#include "fvlist.h"
#include "fwutil.h"
#include "llist.h"
#include "ods.h"
#include "oss.h"
#include "t38_coder.h"
#include "t38r.h"
#include "udp.h"
#include "udptl.h"

namespace {

int f_event(int, int, int, int, const uint16_t *) { return 0; }
void f_log(int, uint32_t) {}
void f_text(int, const char *) {}

// The board's pools and tasks, once for both measures.
bool setup()
{
    static int done = 0;
    if (done)
        return done > 0;
    done = -1;
    ODS_Init(100);
    OSS_init();
    if (OSS_InitQueues(42) != 0)
        return false;
    initializeMemoryManager();
    LIST_Init();
    fvlist_Init();
    if (UDP_Init() != 0 || OSS_StartTasks() != 0)
        return false;
    tl_init_channels(124);
    if (zqasn_init_channels(124) != 0)
        return false;
    T38R_init_channels(122);
    done = 1;
    return true;
}

// ---- 120 channels on the real clock ------------------------------------------------------

bool g_short = false; // --short

constexpr int kFirst = 4, kPairs = 60, kInFlight = 4;
constexpr OSS_QueueId kTxQueue = 100, kRxQueue = 200;

struct Job {
    void *object;
    DmJobFn fn;
};
struct Done {
    OSS_QueueId queue;
    uint32_t channel, id;
};
std::mutex g_lock; // the schedule and the notifications
std::vector<Job> g_jobs;
std::vector<Done> g_done;
std::atomic<uint64_t> g_sent{0};
uint64_t g_framesIn = 0, g_goodIn = 0;

uint32_t real_us()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint32_t(uint64_t(t.tv_sec) * 1000000u + uint64_t(t.tv_nsec) / 1000u);
}
int r_schedule(void *o, DmJobFn fn, int)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_jobs.push_back({o, fn});
    return 0;
}
int r_urgent(void *o, DmJobFn fn, int)
{
    if (fn(o) != 0)
        r_schedule(o, fn, 0);
    return 0;
}
uint32_t r_time(void) { return real_us(); }
int r_send(OSS_QueueId q, const void *m, int)
{
    T38Notification n;
    memcpy(&n, m, sizeof n);
    std::lock_guard<std::mutex> g(g_lock);
    g_done.push_back({q, n.channel, n.id});
    return 0;
}
const T38Services kRealClock = {r_schedule, r_urgent, r_time, f_event, r_send, f_log, f_text};

uint32_t counted_send(UdptlTransportLayer *tl, IfpNode *n)
{
    g_sent.fetch_add(1, std::memory_order_relaxed);
    return udptl_send(tl, n);
}

uint16_t free_port()
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
}

IPSockAddr loopback(uint16_t port)
{
    IPSockAddr a = {};
    a.family = AF_INET;
    a.ipv4 = 0x7F000001;
    a.port = port;
    return a;
}

struct Channel {
    UdptlTransportLayer tl;
    T38Resource *r = nullptr;
    std::vector<std::vector<uint8_t>> buffers; // kInFlight, owned by id
};
Channel g_channels[2 * kPairs];

GniDataBuffer data_buffer(std::vector<uint8_t> &b, OSS_QueueId q, int id)
{
    GniDataBuffer d{};
    d.data = b.data();
    d.bits = uint32_t(b.size() * 8);
    d.queue = q;
    d.owner = id;
    return d;
}

int start(T38Resource *r, int32_t code, std::initializer_list<uint16_t> words)
{
    T38Request q{};
    q.hsp.mode = code;
    int i = 0;
    for (uint16_t w : words)
        q.hsp.words[i++] = w;
    return T38R_Start(r, &q);
}

// One heartbeat: every rule on the schedule runs; the buffers handed back
// go out again (the senders' frames) or are offered again (the receivers').
void heartbeat()
{
    std::vector<Job> now;
    {
        std::lock_guard<std::mutex> g(g_lock);
        now.swap(g_jobs);
    }
    for (const Job &j : now)
        if (j.fn(j.object) != 0)
            r_schedule(j.object, j.fn, 0);
    std::vector<Done> done;
    {
        std::lock_guard<std::mutex> g(g_lock);
        done.swap(g_done);
    }
    for (const Done &d : done) {
        int k = int(d.channel) - kFirst;
        if (k < 0 || k >= 2 * kPairs || d.id >= uint32_t(kInFlight))
            continue;
        Channel &c = g_channels[k];
        std::vector<uint8_t> &b = c.buffers[d.id];
        if (d.queue == kRxQueue) {
            uint16_t head, flags;
            memcpy(&head, b.data(), 2);
            memcpy(&flags, b.data() + 2 * (128 + 2), 2);
            g_framesIn += head != 0;
            g_goodIn += (flags & T38_ECM_FCS_GOOD) != 0;
            memset(b.data(), 0, b.size());
            GniDataBuffer q = data_buffer(b, kRxQueue, int(d.id));
            T38R_ReceiveData(c.r, 0, &q);
        } else {
            GniDataBuffer q = data_buffer(b, kTxQueue, int(d.id));
            T38R_SendData(c.r, 0, &q);
        }
    }
}

void run_for_ms(uint32_t ms)
{
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (uint32_t t = 0; t < ms; t += 10) {
        heartbeat();
        next.tv_nsec += 10000000;
        if (next.tv_nsec >= 1000000000) {
            next.tv_nsec -= 1000000000;
            next.tv_sec++;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

bool open_channels()
{
    T38R_SetServices(&kRealClock);
    uint8_t p[GNI_T38_PARAMS_SIZE] = {};
    uint16_t rx = 400, tx = 300;
    memcpy(p + T38P_MAX_DGRAM_RX, &rx, 2);
    memcpy(p + T38P_MAX_DGRAM_TX, &tx, 2);
    p[T38P_IMAGE_REDUNDANCY] = 2;
    p[T38P_CTRL_REDUNDANCY] = 3;
    p[T38P_VERSION] = 3;
    for (int k = 0; k < kPairs; k++) {
        uint16_t ports[2] = {free_port(), free_port()};
        for (int side = 0; side < 2; side++) {
            Channel &c = g_channels[k + side * kPairs];
            const int channel = kFirst + k + side * kPairs;
            memset(&c.tl, 0, sizeof c.tl);
            udptl_morph(&c.tl, channel);
            UdptlAddresses a = {1, loopback(ports[side]), loopback(ports[1 - side])};
            int32_t mode = UDPTL_RXTX;
            if (c.tl.control(&c.tl, UDPTL_CTL_SET_ADDR, &a) != 0 ||
                c.tl.control(&c.tl, UDPTL_CTL_CONNECT, &mode) != 0 ||
                c.tl.control(&c.tl, UDPTL_CTL_VERSION, reinterpret_cast<void *>(uintptr_t(3))) != 0)
                return false;
            c.tl.send = counted_send;
            c.r = T38R_GetObj(channel);
            if (!c.r)
                return false;
            t38_attachtl(c.r, &c.tl);
            if (T38R_Config(c.r, 8, p) != 0 || start(c.r, 10, {}) != 0)
                return false;
        }
    }
    run_for_ms(400); // the start-up hold-offs
    for (int k = 0; k < kPairs; k++) {
        Channel &tx = g_channels[k], &rxc = g_channels[k + kPairs];
        // ECM reception and transmission at V.17 14400.
        if (start(rxc.r, 12, {0x80, 0, 0x21, 8, 0, 0}) != 0 || start(tx.r, 13, {0, 0x42, 8, 0, 0, 0}) != 0)
            return false;
        rxc.buffers.assign(kInFlight, std::vector<uint8_t>(266));
        tx.buffers.assign(kInFlight, std::vector<uint8_t>(258));
        for (int i = 0; i < kInFlight; i++) {
            GniDataBuffer q = data_buffer(rxc.buffers[size_t(i)], kRxQueue, i);
            T38R_ReceiveData(rxc.r, 0, &q);
            std::vector<uint8_t> &f = tx.buffers[size_t(i)];
            f[1] = 1; // 256 octets
            for (int j = 0; j < 256; j++)
                f[2 + size_t(j)] = uint8_t(j * (k + i + 1));
            GniDataBuffer d = data_buffer(f, kTxQueue, i);
            T38R_SendData(tx.r, 0, &d);
        }
    }
    return true;
}

double cpu_seconds()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_120ChannelsOnTheRealClock(benchmark::State &state)
{
    if (!setup() || !open_channels()) {
        state.SkipWithError("channels not opened");
        return;
    }
    auto seconds_of = [](const char *name, uint32_t otherwise) {
        const char *v = getenv(name);
        return v && atoi(v) > 0 ? uint32_t(atoi(v)) : otherwise;
    };
    const uint32_t seconds = seconds_of("PYRN_BENCH_T38_SECONDS", g_short ? 3 : 30);
    run_for_ms(seconds_of("PYRN_BENCH_T38_WARMUP", g_short ? 1 : 2) * 1000); // into the steady state
    double cpu = 0, wall = 0;
    uint64_t sent = 0, frames = 0, good = 0;
    for (auto _ : state) {
        const uint64_t sent0 = g_sent.load(), frames0 = g_framesIn, good0 = g_goodIn;
        const double cpu0 = cpu_seconds();
        const uint32_t wall0 = real_us();
        run_for_ms(seconds * 1000);
        cpu = cpu_seconds() - cpu0;
        wall = double(real_us() - wall0) / 1e6;
        sent = g_sent.load() - sent0;
        frames = g_framesIn - frames0;
        good = g_goodIn - good0;
    }
    state.counters["cpu_share_pct"] = wall > 0 ? 100.0 * cpu / wall : 0;
    state.counters["us_per_ifp"] = sent ? cpu * 1e6 / double(sent) : 0;
    state.counters["ifps_sent"] = double(sent);
    state.counters["frames_received"] = double(frames);
    state.counters["frames_good"] = double(good);
}
BENCHMARK(BM_120ChannelsOnTheRealClock)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- the engine and reception alone ---------------------------------------------------

uint32_t g_now = 1;
T38Resource *g_rx = nullptr;
uint64_t g_ifps = 0;

int f_schedule(void *, DmJobFn, int) { return 0; }
int f_urgent(void *o, DmJobFn fn, int) { return fn(o), 0; }
uint32_t f_time(void) { return g_now += 1000000; }
int f_send(OSS_QueueId, const void *, int) { return 0; }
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

// Channels 2 and 3, joined by the wire above, on the quiet services.
T38Resource *engine_pair()
{
    if (!setup())
        return nullptr;
    T38R_SetServices(&kQuiet);
    static T38Resource *tx = nullptr;
    if (tx)
        return tx;
    tx = T38R_GetObj(2);
    g_rx = T38R_GetObj(3);
    g_tl.send = wire;
    t38_attachtl(tx, &g_tl);
    return tx;
}

void BM_EcmFrameThroughEngineAndReception(benchmark::State &state)
{
    T38Resource *tx = engine_pair();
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
    const double cpu0 = pyrn::bench::thread_cpu_seconds();
    for (auto _ : state) {
        for (int guard = 0; guard < 100 && T38D_SendData(tx, &b) != 0; guard++) {
        }
        T38D_readECMData(g_rx, 133, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    const double cpu = pyrn::bench::thread_cpu_seconds() - cpu0;
    state.counters["us_per_ifp"] = g_ifps ? cpu * 1e6 / double(g_ifps) : 0;
    state.counters["ifps_per_frame"] = double(g_ifps) / double(state.iterations());
}
BENCHMARK(BM_EcmFrameThroughEngineAndReception)->Arg(0)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    std::vector<char *> args;
    for (int i = 0; i < argc; i++) {
        if (std::string(argv[i]) == "--short")
            g_short = true;
        else
            args.push_back(argv[i]);
    }
    int n = int(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data()))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
