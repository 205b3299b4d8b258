// Costs of the driver core's user-space hosts: the round trip of one
// 1024-byte packet application -> virtual module -> application in process
// and through the driver host (varneld), beside a plain Unix-socket echo of
// 1024 bytes measured in the same run (the floor of any socket host); and
// the throughput of 30 lines on one virtual module.
//
// Each round-trip benchmark reports the median and the 99th percentile of
// its iterations (p50_us, p99_us) and the time the hosts' readers and
// sleepers poll before they block (spin_us: VARNEL_SPIN_US, default 100; 0
// on a single processor). The floor never polls: with VARNEL_SPIN_US=0 the
// hosts are measured on the same terms. The in-process round trip runs
// three times: with the threads where the scheduler puts them, "Apart", the
// application's thread and the module's kept on different processors, as
// the floor's two spinning threads always end up, and "Together", both on
// one processor, where a loaded scheduler often puts them.
//
// The in-process floor is a spinning hand-off of the same 1024 bytes between
// two threads: SpinHandoffFloor keeps the second thread on any processor
// but the first one's, SpinHandoffFloorTwoCpus on one other processor (two
// spinners pinned one to a processor each). The main ends with the in-process
// round trips' p50 over each floor's p50 of the same run (the medians of
// the repetitions with --benchmark_repetitions), and the varneld round
// trip's over the echoes' and the four-request floor's.
//
// LayerHandoffApart is the kernel-services layer's own share of the in-process
// round trip: its two hand-offs of the driver lock through the sleep handles'
// words, with no driver work between (compare SpinFlagOnly, the same two
// hand-offs of a bare flag).
//
// FourRequestFloor is what the varneld round trip cannot go below: its four
// requests as bare frames over two socket pairs, polled as the hosts poll,
// with no work between them. Its critical path holds four socket hand-offs,
// so it costs about two polling echoes by itself.
#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_report.h"
#include "devhost_fixture.h"
#include "devhost_wire.h"
#include "tovk_devhost.h"
#include "tovk_os.h"
#include "varnel_inproc.h"

extern "C" {
#include "kerndep.h"
#include "kerndep_user.h"
}

using namespace devhost_test;

namespace {

constexpr uint8_t kModule = 7;
constexpr int kLines = 30;
constexpr uint32_t kWaitMs = 3000;

void Percentiles(benchmark::State &state, std::vector<double> &us)
{
    if (us.empty())
        return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["spin_us"] = static_cast<double>(devhost_spin_ns() / 1000u);
}

// ---- The floor: a plain Unix-socket echo -------------------------------------

// Where the application's and the module's threads run.
enum class Placement {
    Any,        // where the scheduler puts them
    Apart,      // on different processors
    Together,   // both on one processor (of several: the driver still spins)
};

// The processor the application's thread stays on, and the module's
// thread's processors: the others (apart) or the same (together). False
// when the process has only one.
bool PlaceCpus(Placement where, cpu_set_t *app, cpu_set_t *vm)
{
    cpu_set_t all;
    int here = sched_getcpu();

    if (sched_getaffinity(0, sizeof(all), &all) != 0 || CPU_COUNT(&all) < 2 || here < 0 || !CPU_ISSET(here, &all))
        return false;
    CPU_ZERO(app);
    CPU_SET(here, app);
    if (where == Placement::Together) {
        *vm = *app;
    } else {
        *vm = all;
        CPU_CLR(here, vm);
    }
    return true;
}

// One echo round trip of 1024 bytes over a socket pair. Left to the
// scheduler, the figure swings from run to run (a few microseconds when both
// ends share a processor, tens when a sleeping reader wakes on an idle one),
// so the yardstick variants keep the two ends on different processors, warm
// up first and are repeated, their median the figure to compare with.
// `spin`: both ends read as the hosts do (devhost_read_some: polling for up to
// VARNEL_SPIN_US before they block), the terms varneld's round trip runs on.
void Echo(benchmark::State &state, bool apart, bool spin)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    // The hosts' polling policy is worked out at its first use from the
    // processors the caller may run on: before the pinning, as in the round
    // trips, or a pinned first read would find one processor and never poll.
    (void)devhost_spin_ns();
    cpu_set_t saved, here, others;
    bool pinned = apart && sched_getaffinity(0, sizeof(saved), &saved) == 0 && PlaceCpus(Placement::Apart, &here, &others);
    if (apart && !pinned) {
        state.SkipWithError("needs two processors");
        close(sv[0]);
        close(sv[1]);
        return;
    }
    if (pinned)
        pthread_setaffinity_np(pthread_self(), sizeof(here), &here);
    auto read = [spin](int fd, uint8_t *b, size_t n) {
        return spin ? devhost_read_some(fd, b, n, n) == static_cast<long>(n) : devhost_read_full(fd, b, n) == 1;
    };
    std::thread echo([fd = sv[1], pinned, &others, read] {
        if (pinned)
            pthread_setaffinity_np(pthread_self(), sizeof(others), &others);
        std::vector<uint8_t> b(1024);
        while (read(fd, b.data(), b.size()))
            devhost_write_full(fd, b.data(), b.size(), nullptr, 0);
    });
    std::vector<uint8_t> out(1024, 0x5A), in(1024);
    for (int i = 0; pinned && i < 2000; i++) {
        devhost_write_full(sv[0], out.data(), out.size(), nullptr, 0);
        read(sv[0], in.data(), in.size());
    }
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        devhost_write_full(sv[0], out.data(), out.size(), nullptr, 0);
        read(sv[0], in.data(), in.size());
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    shutdown(sv[0], SHUT_RDWR);
    echo.join();
    close(sv[0]);
    close(sv[1]);
    if (pinned)
        pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
    Percentiles(state, us);
}

void BM_UnixSocketEcho(benchmark::State &state) { Echo(state, false, false); }
void BM_UnixSocketEchoApart(benchmark::State &state) { Echo(state, true, false); }
void BM_UnixSocketEchoApartSpin(benchmark::State &state) { Echo(state, true, true); }
BENCHMARK(BM_UnixSocketEcho)->UseRealTime();
BENCHMARK(BM_UnixSocketEchoApart)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_UnixSocketEchoApartSpin)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

// ---- The floor of four requests through a socket host -----------------------------

// What a round trip through varneld cannot go below: the same four requests
// (the application's send and receive, the module's receive and send) as
// frames of their sizes over two socket pairs, every reader polling as the
// hosts do (without their cap on pollers, so that all four threads poll),
// the two host threads handing the packet to each other by a flag, and no
// work at all: no marshalling, no credentials, no driver. Its critical
// path holds four socket hand-offs (two echoes) and two in-host ones.
constexpr size_t kSendFrame = 24 + sizeof(tovk_send_rcv) + 16 + 1024;  // a send with its packet
constexpr size_t kRecvFrame = 24 + sizeof(tovk_send_rcv) + 16;         // a receive
constexpr size_t kSmallReply = 24 + 16 + sizeof(tovk_send_rcv);        // the record back
constexpr size_t kPacketReply = kSmallReply + 16 + 1024;               // the record and the packet

// Reads exactly n bytes, polling without blocking for up to the hosts' spin
// time first (recv, then a yield, as the hosts' readers do).
bool PollRead(int fd, uint8_t *b, size_t n)
{
    size_t got = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::nanoseconds(devhost_spin_ns());
    while (got < n) {
        ssize_t r = recv(fd, b + got, n - got, MSG_DONTWAIT);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return false;
        if (std::chrono::steady_clock::now() < end) {
            sched_yield();
            continue;
        }
        return devhost_read_full(fd, b + got, n - got) == 1;
    }
    return true;
}

void BM_FourRequestFloor(benchmark::State &state)
{
    int app[2], vm[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, app) != 0 || socketpair(AF_UNIX, SOCK_STREAM, 0, vm) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    (void)devhost_spin_ns();
    // The packet between the two host threads: 1 toward the module's, 2 back.
    alignas(64) std::atomic<int> handoff{0};
    std::atomic<bool> stop{false};
    auto wait_for = [&](int want) {
        while (handoff.load(std::memory_order_acquire) != want) {
            if (stop.load(std::memory_order_relaxed))
                return false;
            sched_yield();
        }
        handoff.store(0, std::memory_order_release);
        return true;
    };
    // The host thread of the application's connection.
    std::thread host_a([&, fd = app[1]] {
        std::vector<uint8_t> b(kPacketReply);
        while (PollRead(fd, b.data(), kSendFrame)) {
            handoff.store(1, std::memory_order_release);
            devhost_write_full(fd, b.data(), kSmallReply, nullptr, 0);
            if (!PollRead(fd, b.data(), kRecvFrame) || !wait_for(2))
                return;
            devhost_write_full(fd, b.data(), kPacketReply, nullptr, 0);
        }
    });
    // The host thread of the module's connection: its receive is pending.
    std::thread host_b([&, fd = vm[1]] {
        std::vector<uint8_t> b(kPacketReply);
        if (!PollRead(fd, b.data(), kRecvFrame))
            return;
        while (wait_for(1)) {
            devhost_write_full(fd, b.data(), kPacketReply, nullptr, 0);
            if (!PollRead(fd, b.data(), kSendFrame))
                return;
            handoff.store(2, std::memory_order_release);
            devhost_write_full(fd, b.data(), kSmallReply, nullptr, 0);
            if (!PollRead(fd, b.data(), kRecvFrame))
                return;
        }
    });
    // The module: receive, send it back, receive again.
    std::thread module([fd = vm[0]] {
        std::vector<uint8_t> b(kPacketReply);
        devhost_write_full(fd, b.data(), kRecvFrame, nullptr, 0);
        while (PollRead(fd, b.data(), kPacketReply)) {
            devhost_write_full(fd, b.data(), kSendFrame, nullptr, 0);
            if (!PollRead(fd, b.data(), kSmallReply))
                return;
            devhost_write_full(fd, b.data(), kRecvFrame, nullptr, 0);
        }
    });
    std::vector<uint8_t> b(kPacketReply, 0x33);
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        devhost_write_full(app[0], b.data(), kSendFrame, nullptr, 0);
        bool ok = PollRead(app[0], b.data(), kSmallReply);
        devhost_write_full(app[0], b.data(), kRecvFrame, nullptr, 0);
        ok = ok && PollRead(app[0], b.data(), kPacketReply);
        if (!ok) {
            state.SkipWithError("relay broke");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    stop = true;
    for (int fd : {app[0], app[1], vm[0], vm[1]})
        shutdown(fd, SHUT_RDWR);
    host_a.join();
    host_b.join();
    module.join();
    for (int fd : {app[0], app[1], vm[0], vm[1]})
        close(fd);
    Percentiles(state, us);
}
BENCHMARK(BM_FourRequestFloor)->UseRealTime();

// ---- The in-process floor: a spinning hand-off of 1024 bytes ---------------------

// 1024 bytes handed to a second thread of the process and back, both sides
// spinning on one flag: the application's thread writes its packet into
// the shared buffer, the other thread reads it out and writes its answer
// in, the application's thread reads the answer out, as the round trip's
// two ends do with a packet. What any in-process round trip through another
// thread costs at least. `carry` false: the flag alone goes back and forth
// (the second thread copies the buffer within its own cache, the first never
// touches it), which is the hand-off without the packet.
bool UseHostInproc()
{
    tovk_devhost_install();
    setenv(TOVK_DEVICE_ENV, "inproc", 1);
    return true;
}

// `one_each`: the second thread is kept on one processor (the first other
// one the process may use) instead of all the others.
void SpinHandoff(benchmark::State &state, bool carry, bool one_each = false)
{
    alignas(64) std::atomic<int> turn{0};
    alignas(64) std::atomic<bool> stop{false};
    alignas(64) uint8_t shared[1024];
    std::vector<uint8_t> out(1024, 0x5A), in(1024), mod(1024);
    std::memset(shared, 0, sizeof(shared));
    // Kept on different processors, as the Apart round trip: left to the
    // scheduler, two spinners on one processor measure its time slice.
    cpu_set_t saved, here, others;
    bool pinned = sched_getaffinity(0, sizeof(saved), &saved) == 0 && PlaceCpus(Placement::Apart, &here, &others);
    if (pinned && one_each) {
        int first = -1;
        for (int c = 0; c < CPU_SETSIZE && first < 0; c++)
            if (CPU_ISSET(c, &others))
                first = c;
        CPU_ZERO(&others);
        CPU_SET(first, &others);
    }
    if (one_each && !pinned) {
        state.SkipWithError("needs two processors");
        return;
    }
    if (pinned)
        pthread_setaffinity_np(pthread_self(), sizeof(here), &here);
    std::thread other([&] {
        if (pinned)
            pthread_setaffinity_np(pthread_self(), sizeof(others), &others);
        for (;;) {
            while (turn.load(std::memory_order_acquire) != 1) {
                if (stop.load(std::memory_order_relaxed))
                    return;
            }
            std::memcpy(mod.data(), shared, sizeof(shared));
            mod[0]++;
            std::memcpy(shared, mod.data(), sizeof(shared));
            turn.store(0, std::memory_order_release);
        }
    });
    std::vector<double> us;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (carry)
            std::memcpy(shared, out.data(), sizeof(shared));
        turn.store(1, std::memory_order_release);
        while (turn.load(std::memory_order_acquire) != 0) {
        }
        if (carry)
            std::memcpy(in.data(), shared, sizeof(shared));
        benchmark::DoNotOptimize(in.data());
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    stop = true;
    other.join();
    if (pinned)
        pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
    Percentiles(state, us);
}

void BM_SpinHandoffFloor(benchmark::State &state) { SpinHandoff(state, true); }
void BM_SpinHandoffFloorTwoCpus(benchmark::State &state) { SpinHandoff(state, true, true); }
void BM_SpinFlagOnly(benchmark::State &state) { SpinHandoff(state, false); }
BENCHMARK(BM_SpinHandoffFloor)->UseRealTime();
BENCHMARK(BM_SpinHandoffFloorTwoCpus)->UseRealTime();
BENCHMARK(BM_SpinFlagOnly)->UseRealTime();

// ---- The kernel-services layer's share -------------------------------------------

// Two threads of the in-process driver handing the driver lock back and
// forth as the round trip's two ends do, with no driver work between: each
// holds the lock, wakes the other's sleep handle and sleeps on its own
// (which lets the lock go), and takes the lock back when woken. Two
// hand-offs per iteration, kept on different processors: what the layer's
// lock word, sleep words and wake-ups cost the round trip by themselves.
void BM_LayerHandoffApart(benchmark::State &state)
{
    if (!UseHostInproc()) {
        state.SkipWithError("no in-process host");
        return;
    }
    int keep = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);  // the core (and the layer) runs while it is open
    if (keep < 0) {
        state.SkipWithError("open failed");
        return;
    }
    GDI_SLEEP_HANDLE h[2] = {0, 0};
    if (GDI_SYS_SleepHandleGet(&h[0]) != GDI_STS_OK || GDI_SYS_SleepHandleGet(&h[1]) != GDI_STS_OK) {
        state.SkipWithError("no sleep handles");
        tovk_close(keep);
        return;
    }
    cpu_set_t saved, here, others;
    bool pinned = sched_getaffinity(0, sizeof(saved), &saved) == 0 && PlaceCpus(Placement::Apart, &here, &others);
    if (pinned)
        pthread_setaffinity_np(pthread_self(), sizeof(here), &here);
    std::atomic<bool> stop{false};
    std::thread other([&] {
        if (pinned)
            pthread_setaffinity_np(pthread_self(), sizeof(others), &others);
        GDI_SYS_LockAll();
        for (;;) {
            GDI_SYS_Sleep(h[1], kWaitMs);
            if (stop.load(std::memory_order_relaxed))
                break;
            GDI_SYS_Wakeup(h[0]);
        }
        GDI_SYS_UnlockAll();
    });
    kerndep_user_wait_asleep(h[1], kWaitMs);
    std::vector<double> us;
    us.reserve(1 << 20);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        GDI_SYS_LockAll();
        GDI_SYS_Wakeup(h[1]);
        GDI_SYS_Sleep(h[0], kWaitMs);
        GDI_SYS_UnlockAll();
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    stop = true;
    GDI_SYS_LockAll();
    GDI_SYS_Wakeup(h[1]);
    GDI_SYS_UnlockAll();
    other.join();
    GDI_SYS_SleepHandleFree(h[0]);
    GDI_SYS_SleepHandleFree(h[1]);
    tovk_close(keep);
    if (pinned)
        pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
    Percentiles(state, us);
}
BENCHMARK(BM_LayerHandoffApart)->UseRealTime();

// ---- A virtual module echoing on a thread of its own -----------------------------

// Answers with the same payload; sends wait for a buffer. Like the floor's
// threads it works in one buffer of its own, allocated once: the round trip
// measures the driver's copies, not the benchmark's.
void Echo(int fd, uint32_t h, const std::atomic<bool> *stop)
{
    std::vector<uint8_t> pkt(1024);
    while (!stop->load()) {
        tovk_send_rcv r{};
        r.hSession = h;
        r.msg = pkt.data();
        r.msg_len = static_cast<uint32_t>(pkt.size());
        r.timeout = 20;
        if (Ioctl(fd, TOVK_MSG_RECEIVE, &r) != 0)
            return;
        if (r.err != 0 || r.msg_len < 14)
            continue;
        std::swap_ranges(pkt.begin() + 3, pkt.begin() + 7, pkt.begin() + 7);
        tovk_send_rcv s{};
        s.hSession = h;
        s.msg = pkt.data();
        s.msg_len = r.msg_len;
        s.timeout = kWaitMs;
        Ioctl(fd, TOVK_MSG_SEND, &s);
    }
}

// The module and the application lines on one host.
struct Setup {
    std::atomic<bool> stop{false};
    std::thread vm;
    int vm_fd = -1;
    uint32_t vm_h = 0;
    std::vector<int> fds;
    std::vector<tovk_session_create_destroy> lines;

    // vm_cpus: the processors the module's thread may run on (null: any).
    bool Start(int nlines, int vm_key, int app_key, const cpu_set_t *vm_cpus = nullptr)
    {
        std::atomic<int> ready{0};
        vm = std::thread([&, vm_key, vm_cpus] {
            if (vm_cpus != nullptr)
                pthread_setaffinity_np(pthread_self(), sizeof(*vm_cpus), vm_cpus);
            varnel_inproc_process_key_set(vm_key);
            vm_fd = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
            ready = vm_fd >= 0 && CreateVirtualModule(vm_fd, kModule, &vm_h) == 0 ? 1 : -1;
            if (ready == 1)
                Echo(vm_fd, vm_h, &stop);
        });
        while (ready.load() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (ready.load() != 1)
            return false;
        varnel_inproc_process_key_set(app_key);
        for (int i = 0; i < nlines; i++) {
            int fd = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
            if (fd < 0)
                return false;
            fds.push_back(fd);
            tovk_session_create_destroy s = Create(fd, Addr(3, static_cast<uint8_t>(2 + i), 50, 0));
            if (s.err != 0)
                return false;
            lines.push_back(s);
        }
        varnel_inproc_process_key_set(-1);
        return true;
    }
    // Every connection of this program is one process to the driver host,
    // whose sessions live until its last close: the sessions are destroyed
    // here so that the next set-up finds the module number free.
    ~Setup()
    {
        stop = true;
        if (vm.joinable())
            vm.join();
        for (size_t i = 0; i < lines.size(); i++)
            Ioctl(fds[i], TOVK_SESSION_DESTROY, &lines[i]);
        for (int fd : fds)
            tovk_close(fd);
        if (vm_fd >= 0) {
            tovk_session_create_destroy d{};
            d.hSession = vm_h;
            Ioctl(vm_fd, TOVK_SESSION_DESTROY, &d);
            tovk_close(vm_fd);
        }
    }
    // One packet out and its answer back on one line. The packet is built
    // before the clock starts and the answer lands in the caller's buffer of
    // 1024 bytes, so what is timed is the two sends and two receives.
    bool RoundTrip(size_t line, const std::vector<uint8_t> &pkt, std::vector<uint8_t> *got)
    {
        tovk_send_rcv s{};
        s.hSession = lines[line].hSession;
        s.msg = const_cast<uint8_t *>(pkt.data());
        s.msg_len = static_cast<uint32_t>(pkt.size());
        s.timeout = kWaitMs;
        if (Ioctl(fds[line], TOVK_MSG_SEND, &s) != 0 || s.err != 0)
            return false;
        got->resize(1024);
        tovk_send_rcv r{};
        r.hSession = lines[line].hSession;
        r.msg = got->data();
        r.msg_len = static_cast<uint32_t>(got->size());
        r.timeout = kWaitMs;
        if (Ioctl(fds[line], TOVK_MSG_RECEIVE, &r) != 0 || r.err != 0)
            return false;
        got->resize(r.msg_len);
        return true;
    }
    std::vector<uint8_t> LinePacket(size_t line, const std::vector<uint8_t> &payload) const
    {
        return Packet(Addr(1, 1, kModule), lines[line].our_addr, payload);
    }
};

// The driver host for the socket benchmarks, started once.
Daemon *SharedDaemon()
{
    static std::unique_ptr<Daemon> d;
    if (!d) {
        d = std::make_unique<Daemon>();
        if (!d->Start())
            return nullptr;
    }
    return d.get();
}

bool UseHost(bool daemon)
{
    tovk_devhost_install();
    if (!daemon) {
        setenv(TOVK_DEVICE_ENV, "inproc", 1);
        return true;
    }
    Daemon *d = SharedDaemon();
    if (!d)
        return false;
    static std::string dev;
    dev = "unix:" + d->socket();
    setenv(TOVK_DEVICE_ENV, dev.c_str(), 1);
    return true;
}

// Left to itself, a loaded scheduler may put both threads on one processor,
// and the round trip then measures the scheduler's hand-offs between them;
// Apart and Together measure either case on its own.
void RoundTrip(benchmark::State &state, bool daemon, Placement where = Placement::Any)
{
    if (!UseHost(daemon)) {
        state.SkipWithError("no driver host");
        return;
    }
    cpu_set_t saved, app_cpus, vm_cpus;
    bool pinned = false;
    if (where != Placement::Any) {
        // The driver starts (and chooses its spin policy from the processors
        // it may use) at the first open, and the hosts' own policy is chosen
        // at its first use: both before the pinning.
        int first = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
        if (first >= 0)
            tovk_close(first);
        (void)devhost_spin_ns();
        if (sched_getaffinity(0, sizeof(saved), &saved) != 0 || !PlaceCpus(where, &app_cpus, &vm_cpus)) {
            state.SkipWithError("needs two processors");
            return;
        }
        pthread_setaffinity_np(pthread_self(), sizeof(app_cpus), &app_cpus);
        pinned = true;
    }
    struct Restore {
        bool on;
        cpu_set_t *set;
        ~Restore()
        {
            if (on)
                pthread_setaffinity_np(pthread_self(), sizeof(*set), set);
        }
    } restore{pinned, &saved};
    Setup s;
    if (!s.Start(1, 2001, 2002, pinned ? &vm_cpus : nullptr)) {
        state.SkipWithError("set-up failed");
        return;
    }
    const std::vector<uint8_t> pkt = s.LinePacket(0, std::vector<uint8_t>(1010, 0x33));  // 1024 bytes
    std::vector<uint8_t> got(1024);
    std::vector<double> us;
    us.reserve(1 << 20);
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        if (!s.RoundTrip(0, pkt, &got)) {
            state.SkipWithError("round trip failed");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    Percentiles(state, us);
}

void BM_InprocRoundTrip(benchmark::State &state) { RoundTrip(state, false); }
void BM_InprocRoundTripApart(benchmark::State &state) { RoundTrip(state, false, Placement::Apart); }
void BM_InprocRoundTripTogether(benchmark::State &state) { RoundTrip(state, false, Placement::Together); }
void BM_VarneldRoundTrip(benchmark::State &state) { RoundTrip(state, true); }
BENCHMARK(BM_InprocRoundTrip)->UseRealTime();
BENCHMARK(BM_InprocRoundTripApart)->UseRealTime();
BENCHMARK(BM_InprocRoundTripTogether)->UseRealTime();
BENCHMARK(BM_VarneldRoundTrip)->UseRealTime();

// 30 lines on one module, each line on a thread of its own.
void Lines(benchmark::State &state, bool daemon)
{
    if (!UseHost(daemon)) {
        state.SkipWithError("no driver host");
        return;
    }
    Setup s;
    if (!s.Start(kLines, 2003, 2004)) {
        state.SkipWithError("set-up failed");
        return;
    }
    const int per_line = 20;
    std::vector<uint8_t> payload(1010, 0x44);
    int64_t packets = 0;
    for (auto _ : state) {
        std::vector<std::thread> t;
        std::atomic<int> ok{0};
        for (int i = 0; i < kLines; i++) {
            t.emplace_back([&, i] {
                const std::vector<uint8_t> pkt = s.LinePacket(static_cast<size_t>(i), payload);
                std::vector<uint8_t> got(1024);
                for (int k = 0; k < per_line; k++)
                    ok += s.RoundTrip(static_cast<size_t>(i), pkt, &got) ? 1 : 0;
            });
        }
        for (auto &th : t)
            th.join();
        packets += ok.load();
    }
    state.SetItemsProcessed(packets);
}

void BM_Inproc30Lines(benchmark::State &state) { Lines(state, false); }
void BM_Varneld30Lines(benchmark::State &state) { Lines(state, true); }
BENCHMARK(BM_Inproc30Lines)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Varneld30Lines)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- One request without a packet -------------------------------------------------

// The smallest request through the driver host (the version numbers): what
// the host itself adds to every request (reading the frame and the
// sender's credentials, the process key, the reply), with no router work.
void BM_VarneldSmallRequest(benchmark::State &state)
{
    if (!UseHost(true)) {
        state.SkipWithError("no driver host");
        return;
    }
    int fd = tovk_open(VARNEL_DEVICE_NODE, O_RDWR);
    if (fd < 0) {
        state.SkipWithError("open failed");
        return;
    }
    std::vector<double> us;
    for (auto _ : state) {
        tovk_ver v{};
        auto t0 = std::chrono::steady_clock::now();
        if (Ioctl(fd, TOVK_GET_VERSION, &v) != 0) {
            state.SkipWithError("request failed");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    tovk_close(fd);
    Percentiles(state, us);
}
BENCHMARK(BM_VarneldSmallRequest)->UseRealTime();

} // namespace

// The figures of the same run, each a ratio of the repetitions' medians of
// p50_us (goal of the in-process ones: at most 4):
//  - the in-process round trips over the two floors: the floor's spinners,
//    the second one on any other processor (BM_SpinHandoffFloor) and on one
//    (BM_SpinHandoffFloorTwoCpus); rows
//    "inproc_round_trip_over_floor/<trip>/<floor>";
//  - the varneld round trip over the pinned echo, polling and blocking, rows
//    "varneld_round_trip_over_echo/BM_VarneldRoundTrip/<echo>", and over the
//    four bare exchanges, row
//    "varneld_round_trip_over_four_requests/BM_VarneldRoundTrip/BM_FourRequestFloor";
//  - the four bare exchanges over the polling echo, row
//    "four_requests_over_echo/BM_FourRequestFloor/BM_UnixSocketEchoApartSpin".
// The echoes keep repetitions of their own and report only their
// aggregates: a ratio to one is of the medians alone, with no range.
int main(int argc, char **argv)
{
    return pyrn::bench::run_with_figures(argc, argv, [](const pyrn::bench::Measured &m, pyrn::bench::Figures &f) {
        const char *floors[] = {"BM_SpinHandoffFloor", "BM_SpinHandoffFloorTwoCpus"};
        bool title = false;
        for (const char *trip : {"BM_InprocRoundTripApart", "BM_InprocRoundTrip", "BM_InprocRoundTripTogether"}) {
            for (const char *floor : floors) {
                pyrn::bench::Ratio r;
                if (!m.ratio(trip, floor, "p50_us", &r))
                    continue;
                if (!title)
                    f.say("in-process round trip of 1024 bytes, p50 over the floor's p50 (goal: at most 4):\n");
                title = true;
                f.say("  %s / %s: %.2f (%.3f us / %.3f us)%s\n", trip, floor, r.ratio, r.ours, r.theirs,
                      r.range().c_str());
                auto counters = r.counters();
                counters.push_back({"round_trip_p50_us", r.ours});
                counters.push_back({"floor_p50_us", r.theirs});
                f.row(std::string("inproc_round_trip_over_floor/") + trip + "/" + floor, counters);
            }
        }
        // Socket round trips: ours, its yardstick, the row's prefix and the
        // names of the two p50 counters.
        struct Socket {
            const char *ours, *theirs, *row, *ours_us, *theirs_us;
        };
        const Socket sockets[] = {
            {"BM_VarneldRoundTrip", "BM_UnixSocketEchoApartSpin", "varneld_round_trip_over_echo", "round_trip_p50_us",
             "echo_p50_us"},
            {"BM_VarneldRoundTrip", "BM_UnixSocketEchoApart", "varneld_round_trip_over_echo", "round_trip_p50_us",
             "echo_p50_us"},
            {"BM_VarneldRoundTrip", "BM_FourRequestFloor", "varneld_round_trip_over_four_requests",
             "round_trip_p50_us", "floor_p50_us"},
            {"BM_FourRequestFloor", "BM_UnixSocketEchoApartSpin", "four_requests_over_echo", "floor_p50_us",
             "echo_p50_us"},
        };
        title = false;
        for (const Socket &s : sockets) {
            pyrn::bench::Ratio r;
            if (!m.ratio(s.ours, s.theirs, "p50_us", &r))
                continue;
            if (!title)
                f.say("round trips over sockets, p50 over the yardstick's p50:\n");
            title = true;
            f.say("  %s / %s: %.2f (%.3f us / %.3f us)%s\n", s.ours, s.theirs, r.ratio, r.ours, r.theirs,
                  r.range().c_str());
            auto counters = r.counters();
            counters.push_back({s.ours_us, r.ours});
            counters.push_back({s.theirs_us, r.theirs});
            f.row(std::string(s.row) + "/" + s.ours + "/" + s.theirs, counters);
        }
    });
}
