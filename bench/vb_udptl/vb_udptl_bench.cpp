// The UDPTL transport's figures, in this process on real loopback sockets
// and the real clock. The PER pool is built first for 120 channels, and its
// resident size read before and after, so the figure shows what the
// untouched arenas cost.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "asn1rt.h"
#include "fvlist.h"
#include "fwutil.h"
#include "llist.h"
#include "media_svc.h"
#include "ods.h"
#include "oss.h"
#include "udptl.h"

namespace {

// The second number in statm is the resident size in pages, which is scaled by the page size in
// KiB: with 4096-byte pages, 500 pages give 500 * 4 = 2000. A file that can't be opened or parsed
// gives 0.
long resident_kb()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
        resident = 0;
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Written once by setup() and read by BM_PerPoolResidentAt120Channels, which reports them without
// measuring again.
long g_poolResidentKb = 0;
size_t g_poolBytes = 0;
bool g_ready = false;

// Shared by the three benchmarks, with the work done on the first call only. The flag is set
// before the steps run, so a step that fails is not retried, and g_ready then stays false for the
// rest of the process.
void setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    // The baseline has to be read before the pool is built, or the pool's own pages would drop out
    // of the difference.
    long before = resident_kb();
    if (zqasn_init_channels(120) != 0)
        return;
    // Taken before the loop below writes to the arenas; after it, the figure would count the pages
    // that the memset brings in.
    g_poolResidentKb = resident_kb() - before;
    g_poolBytes = zqasn_pool_bytes();
    // Contexts take chunks in rotation: touch every arena once, so the
    // figures below do not count first-use page faults.
    for (uint32_t i = 0; i < zqasn_pool_size(); i++) {
        RtContext c;
        if (rtInitContext(&c) != 0)
            break;
        memset(rtMemHeapAlloc(&c.heap, RT_HEAP_ARENA - 1), 0, RT_HEAP_ARENA - 1);
        // The context is released before the next one is taken, so the loop holds one at a time
        // and relies on the rotation to reach a different arena each round.
        rtFreeContext(&c);
    }
    if (ODS_Init(100) != 0 || OSS_init() != 0 || OSS_InitQueues(42) != 0)
        return;
    initializeMemoryManager();
    LIST_Init();
    fvlist_Init();
    tl_init_channels(4);
    // The tasks start last, and the && keeps them from starting when UDP_Init fails.
    g_ready = UDP_Init() == 0 && OSS_StartTasks() == 0;
}

// An image-data IFP of 120 octets (a 14.4 kbit/s packet of about 67 ms;
// eight of them fit a datagram).
void image_ifp(IFPPacket *p, T38FieldItem *item, const uint8_t *data)
{
    memset(p, 0, sizeof *p);
    p->type_of_msg = {2, 8};
    p->m.data_fieldPresent = 1;
    memset(item, 0, sizeof *item);
    item->value.field_type = T38FT_T4_NON_ECM_DATA;
    item->value.m.field_dataPresent = 1;
    // Only the pointer is stored, so data and item must outlive every use of p. The length is 120
    // although both callers supply 180 bytes.
    item->value.field_data = {120, data};
    rtDListAppendNode(nullptr, &p->data_field, &item->value);
}

// Each iteration encodes the IFP, wraps it in a datagram with depth secondary entries, decodes the
// datagram, then decodes the primary IFP found inside it. The secondary entries are not decoded as
// IFPs of their own, so a greater depth adds to the datagram work only.
void BM_EncodeDecodeDatagram(benchmark::State &state)
{
    setup();
    uint32_t depth = uint32_t(state.range(0));
    uint8_t data[180];
    for (int i = 0; i < 180; i++)
        data[i] = uint8_t(i * 13);
    IFPPacket p;
    T38FieldItem item;
    // Built once outside the loop, so the timed part starts with the encoding.
    image_ifp(&p, &item, data);
    uint8_t ifp[1088], dgram[1500];
    for (auto _ : state) {
        RtContext e;
        rtInitContext(&e);
        pu_setBuffer(&e, ifp, sizeof ifp, 1);
        asn02E_IFPPacket(&e, &p);
        uint32_t n = 0;
        // Called for the length it stores in n; the encoded bytes themselves are read from ifp.
        pe_GetMsgPtr(&e, &n);
        RtDList list;
        rtDListInit(&list);
        for (uint32_t i = 0; i < depth; i++) {
            // The entries come from e's heap, so e may be freed only after the datagram is
            // encoded. Each entry points at the same ifp bytes rather than at a copy.
            T38OctStrItem *s = static_cast<T38OctStrItem *>(rtMemHeapAllocZ(&e.heap, sizeof(T38OctStrItem)));
            s->value = {n, ifp};
            rtDListAppendNode(&e, &list, &s->value);
        }
        UDPTLPacket u = {};
        u.seq_number = 7;
        u.primary_ifp_packet = {n, ifp};
        u.error_recovery.t = 1;
        u.error_recovery.u.secondary_ifp_packets = &list;
        // The same context now writes to dgram. It needs a buffer of its own, because u and the
        // list still point into ifp.
        pu_setBuffer(&e, dgram, sizeof dgram, 1);
        if (asn02E_UDPTLPacket(&e, &u) != 0) {
            state.SkipWithError("encode failed");
            rtFreeContext(&e);
            return;
        }
        // The length must be read while e is still alive; dgram is on the stack and outlasts it.
        uint32_t len = pu_getMsgLen(&e);
        rtFreeContext(&e);
        RtContext d;
        rtInitContext(&d);
        pu_setBuffer(&d, dgram, len, 1);
        d.flags |= RT_FLAG_INPLACE;
        UDPTLPacket r = {};
        asn02D_UDPTLPacket(&d, &r);
        RtContext di;
        rtInitContext(&di);
        pu_setBuffer(&di, const_cast<uint8_t *>(r.primary_ifp_packet.data), r.primary_ifp_packet.numocts, 1);
        di.flags |= RT_FLAG_INPLACE;
        IFPPacket q = {};
        benchmark::DoNotOptimize(asn02D_IFPPacket(&di, &q));
        // The inner context goes first and d after it, so whatever r refers to is still there
        // while di decodes it.
        rtFreeContext(&di);
        rtFreeContext(&d);
    }
}
// The argument counts secondary entries, so the largest case carries 1 + 7 = 8 IFPs in a datagram.
BENCHMARK(BM_EncodeDecodeDatagram)->Arg(0)->Arg(3)->Arg(7)->Unit(benchmark::kMicrosecond);

// Address and port are in host byte order: INADDR_LOOPBACK is a host-order constant, and port_of()
// has already applied ntohs to the ports passed in here.
IPSockAddr v4(uint16_t port)
{
    IPSockAddr a = {};
    a.family = AF_INET;
    a.ipv4 = INADDR_LOOPBACK;
    a.port = port;
    return a;
}

// Asks the socket itself, since binding to port 0 leaves the choice of port to the kernel.
uint16_t port_of(UdpHandle *h)
{
    sockaddr_in a = {};
    socklen_t l = sizeof a;
    getsockname(UDP_SocketOf(h), reinterpret_cast<sockaddr *>(&a), &l);
    return ntohs(a.sin_port);
}

// Two transports on 127.0.0.1, each the other's far end: bursts of 32 IFPs
// at depth 3, each delivered on the far side before the next burst.
void BM_TwoTransports(benchmark::State &state)
{
    setup();
    if (!g_ready) {
        state.SkipWithError("no UDP layer");
        return;
    }
    // The library may enter this function several times while it settles on an iteration count, so
    // both objects are cleared and set up again on each entry. The memset must come before
    // udptl_morph, which fills in the function pointers used below.
    static UdptlTransportLayer a, b;
    memset(&a, 0, sizeof a);
    memset(&b, 0, sizeof b);
    udptl_morph(&a, 2);
    udptl_morph(&b, 3);
    // Bound first on port 0 to learn the ports, then addressed to each other.
    UdptlAddresses aa = {1, v4(0), v4(9)}, ba = {1, v4(0), v4(9)};
    int32_t rx = UDPTL_RX;
    a.control(&a, UDPTL_CTL_SET_ADDR, &aa);
    b.control(&b, UDPTL_CTL_SET_ADDR, &ba);
    a.control(&a, UDPTL_CTL_CONNECT, &rx);
    b.control(&b, UDPTL_CTL_CONNECT, &rx);
    // The ports are crossed: a sends to b's socket and b to a's. Both sockets must exist by now,
    // which is why the receive-only connect came first.
    aa.remote = v4(port_of(b.socket));
    ba.remote = v4(port_of(a.socket));
    a.control(&a, UDPTL_CTL_SET_ADDR, &aa);
    b.control(&b, UDPTL_CTL_SET_ADDR, &ba);
    int32_t both = UDPTL_RXTX;
    a.control(&a, UDPTL_CTL_CONNECT, &both);
    b.control(&b, UDPTL_CTL_CONNECT, &both);
    a.control(&a, UDPTL_CTL_VERSION, reinterpret_cast<void *>(uintptr_t(3)));
    b.control(&b, UDPTL_CTL_VERSION, reinterpret_cast<void *>(uintptr_t(3)));
    uint8_t data[180] = {};
    uint64_t delivered = 0, target = 0;
    for (auto _ : state) {
        // target and delivered both run on over all the bursts, so each wait compares totals and
        // not the count of one burst.
        target += 32;
        for (int i = 0; i < 32; i++) {
            IfpNode *n = tl_node_data_fetch();
            if (!n)
                break;
            // Payload and item come from the node's own heap because image_ifp() keeps pointers to
            // them, and the node leaves this scope through a.send.
            uint8_t *d = static_cast<uint8_t *>(rtMemHeapAlloc(&n->ctx->heap, 180));
            memcpy(d, data, 180);
            T38FieldItem *item = static_cast<T38FieldItem *>(rtMemHeapAllocZ(&n->ctx->heap, sizeof(T38FieldItem)));
            image_ifp(n->ifp, item, d);
            n->sendFlags = 3;
            a.send(&a, n);
            // Take what arrived meanwhile.
            IfpNode *got = nullptr;
            while (b.recv(&b, &got) == 0) {
                tl_node_data_free(got);
                delivered++;
            }
        }
        timespec t0;
        clock_gettime(CLOCK_MONOTONIC, &t0);
        for (;;) {
            IfpNode *got = nullptr;
            if (b.recv(&b, &got) == 0) {
                tl_node_data_free(got);
                delivered++;
                continue;
            }
            // Checked only once recv has nothing more to give, so the queue is drained before the
            // next burst.
            if (delivered >= target)
                break;
            timespec t;
            clock_gettime(CLOCK_MONOTONIC, &t);
            // The limit is 200 ms for the whole burst, as t0 is not renewed by arrivals. From 5.90
            // s to 6.05 s the sum is 1000000000 - 850000000 = 150000000, so the wait goes on.
            if ((t.tv_sec - t0.tv_sec) * 1000000000L + (t.tv_nsec - t0.tv_nsec) > 200000000L) {
                target = delivered; // lost on loopback: not waited for again
                break;
            }
            // A nap of 0.1 ms leaves the processor to the receive task instead of spinning on the
            // queue.
            timespec nap = {0, 100000};
            nanosleep(&nap, nullptr);
        }
    }
    // Counts the IFPs taken from b, so lost ones do not raise the rate.
    state.counters["datagrams_per_s"] = benchmark::Counter(double(delivered), benchmark::Counter::kIsRate);
    state.counters["recovered"] = double(b.stats.recoveredIfps);
    int32_t stop = UDPTL_STOP;
    a.control(&a, UDPTL_CTL_CONNECT, &stop);
    b.control(&b, UDPTL_CTL_CONNECT, &stop);
}
BENCHMARK(BM_TwoTransports)->UseRealTime()->Unit(benchmark::kMillisecond);

// The loop only gives the library something to time; the memory figures come from what setup()
// recorded.
void BM_PerPoolResidentAt120Channels(benchmark::State &state)
{
    setup();
    for (auto _ : state)
        benchmark::DoNotOptimize(zqasn_pool_free());
    state.counters["pool_MB_reserved"] = double(g_poolBytes) / (1024.0 * 1024.0);
    state.counters["pool_MB_resident"] = double(g_poolResidentKb) / 1024.0;
    state.counters["chunks"] = double(zqasn_pool_size());
}
BENCHMARK(BM_PerPoolResidentAt120Channels)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
