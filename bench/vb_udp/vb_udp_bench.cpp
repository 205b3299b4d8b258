// The UDP layer's figures: the receive task and its handles run in this
// process, on real loopback sockets and the real clock.
#include <arpa/inet.h>
#include <atomic>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "fwutil.h"
#include "llist.h"
#include "ods.h"
#include "oss.h"
#include "udp.h"

namespace {

bool g_ready = false;
std::atomic<uint64_t> g_received{0};

void receive(IPSockAddr *, NetBuffer *b, void *)
{
    NET_Free(b);
    g_received.fetch_add(1, std::memory_order_relaxed);
}

void layer()
{
    if (g_ready)
        return;
    if (ODS_Init(100) != 0 || OSS_init() != 0 || OSS_InitQueues(42) != 0)
        return;
    initializeMemoryManager();
    LIST_Init();
    g_ready = UDP_Init() == 0 && OSS_StartTasks() == 0;
}

IPSockAddr loopback()
{
    IPSockAddr a = {};
    a.family = AF_INET;
    a.ipv4 = INADDR_LOOPBACK;
    return a;
}

uint16_t port_of(UdpHandle *h)
{
    sockaddr_in a = {};
    socklen_t l = sizeof a;
    getsockname(UDP_SocketOf(h), reinterpret_cast<sockaddr *>(&a), &l);
    return ntohs(a.sin_port);
}

// Datagrams per second: a burst of 64 from a peer socket, then the wait
// until the callback has seen them all.
void BM_LoopbackToCallback(benchmark::State &state)
{
    layer();
    UdpHandle *h = nullptr;
    IPSockAddr a = loopback();
    if (!g_ready || UDP_Open(&h, &a, receive, nullptr) != 0) {
        state.SkipWithError("no UDP layer");
        return;
    }
    int rcv = 8 << 20;
    setsockopt(UDP_SocketOf(h), SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    int peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port_of(h));
    uint8_t payload[172] = {}; // a 20 ms G.711 RTP packet
    constexpr int kBurst = 64;
    uint64_t sent = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; i++)
            sendto(peer, payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        sent += kBurst;
        while (g_received.load(std::memory_order_relaxed) < sent) {
        }
    }
    state.SetItemsProcessed(int64_t(sent));
    state.counters["datagrams/s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
    close(peer);
    UDP_Close(&h);
    g_received = 0;
}
BENCHMARK(BM_LoopbackToCallback)->UseRealTime();

// The CPU time of the thread named "UDP", in ms, from /proc.
double udp_task_cpu_ms()
{
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    double ms = -1;
    long tick = sysconf(_SC_CLK_TCK);
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name != "UDP")
            continue;
        std::ifstream stat(base + "/stat");
        std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t close = all.rfind(')');
        if (close == std::string::npos)
            break;
        unsigned long utime = 0, stime = 0;
        // Fields after the name: state, then 10 numbers, then utime, stime.
        sscanf(all.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
        ms = double(utime + stime) * 1000.0 / double(tick);
        break;
    }
    closedir(d);
    return ms;
}

// The receive task's CPU time over 10 s with 256 handles open and idle.
void BM_IdleReceiveTaskCpu(benchmark::State &state)
{
    layer();
    std::vector<UdpHandle *> hs;
    for (int i = 0; i < UDP_MAX_HANDLES; i++) {
        UdpHandle *h = nullptr;
        IPSockAddr a = loopback();
        if (UDP_Open(&h, &a, receive, nullptr) == 0)
            hs.push_back(h);
    }
    double cpu = 0;
    for (auto _ : state) {
        double before = udp_task_cpu_ms();
        struct timespec ten = {10, 0};
        nanosleep(&ten, nullptr);
        cpu = udp_task_cpu_ms() - before;
    }
    state.counters["handles"] = double(hs.size());
    state.counters["cpu_ms_per_10s"] = cpu;
    for (UdpHandle *&h : hs)
        UDP_Close(&h);
}
BENCHMARK(BM_IdleReceiveTaskCpu)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
