// CPU of the RTP resources' work per 10-ms period at 120 channels, each
// sending and receiving 50 SRTP packets a second: the outbound hook (frame,
// packet, SRTP protect, UDP send), the receive routine (SRTP check, source
// validation, jitter buffer) fed with the datagrams a loopback peer socket
// got, and the inbound hook. No board runs: the resources are built as at
// start-up and driven from here.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "llist.h"
#include "rtpr.h"

namespace {

// Channels are numbered from 2, so arrays and resource blocks are sized kChannels + 2 and the
// loops cover 2 to 121.
constexpr int kChannels = 120;
int g_peer = -1;
uint16_t g_peerPort = 0;
bool g_ready = false;
std::vector<uint8_t> g_block(4096);

// Address and port stay in host byte order here, unlike the sockaddr_in values in this file, which
// go through htonl and htons.
IPSockAddr v4(uint16_t port)
{
    IPSockAddr a;
    memset(&a, 0, sizeof a);
    a.family = AF_INET;
    a.ipv4 = INADDR_LOOPBACK;
    a.port = port;
    return a;
}

void setup()
{
    static bool done = false;
    if (done)
        return;
    // Set before the work starts, so a failed build is not retried; g_ready then stays false and
    // the benchmark skips itself.
    done = true;
    LIST_Init();
    int n = kChannels + 2;
    if (!RTP_StaticInit(g_block.data(), n) || RTP_ResourceInit(g_block.data(), n) == -1)
        return;
    // One free list of 122 * 100 + 200 = 12400 entries, shared by the RTP side and the jitter
    // buffer of all channels.
    LList *descriptors = llist_newFreeList(uint32_t(n) * 100 + 200, 0, 36);
    g_peer = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(g_peer, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t l = sizeof a;
    // The bind asked for port 0, so the port the kernel chose has to be read back before any
    // channel is given its remote address.
    getsockname(g_peer, reinterpret_cast<sockaddr *>(&a), &l);
    g_peerPort = ntohs(a.sin_port);
    // All channels send before deliver() reads anything, so the socket must hold a whole period's
    // burst; the kernel may cap the 4 MiB requested.
    int size = 4 << 20;
    setsockopt(g_peer, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    for (int i = 2; i < n; i++) {
        RtpResource *r = RTP_GetRes(i);
        r->rtp.descriptors = r->jb.descriptors = descriptors;
        RtpProfileRecord prof = {0, 20, 237, 3, 0, 101, 2, 2, 1};
        RTPr_Ioctl(r, RTP_REQ_PROFILE, &prof);
        RtpSrtpRecord s;
        memset(&s, 0, sizeof s);
        // Both directions of every channel get the same key and salt, which lets a channel
        // unprotect what its partner protected. Lengths are in bits: 16 octets are 128, 14 are
        // 112.
        for (SrtpKeySet *k : {&s.tx, &s.rx}) {
            k->numKeys = 1;
            k->mode = 1;
            k->keys[0].lifetimeHigh = 1;
            k->keys[0].srtcpLifetime = 0x7FFFFFFF;
            k->keys[0].keyLength = 128;
            memset(k->keys[0].key, 0x11, 16);
            k->keys[0].saltLength = 112;
            memset(k->keys[0].salt, 0x22, 14);
            k->cryptoSuite = 1;
        }
        RTPr_Ioctl(r, RTP_REQ_SRTP, &s);
        RtpAddrRecord addr;
        memset(&addr, 0, sizeof addr);
        addr.direction = 1;
        addr.local = v4(0);
        addr.remote = v4(g_peerPort);
        addr.localRtcp = v4(0);
        if (RTPr_Ioctl(r, RTP_REQ_ADDRESSES, &addr) != 0)
            return;
    }
    g_ready = true;
}

// Every datagram the peer got goes to the receive routine of the channel
// its SSRC belongs to (the sender's partner, channel ^ 1).
void deliver(const std::vector<uint32_t> &ssrcOf)
{
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    from.sin_port = htons(g_peerPort);
    IPSockAddr source;
    memset(&source, 0, sizeof source);
    // The source is handed over as the raw bytes of a sockaddr_in, in network byte order, not in
    // the form v4() builds.
    memcpy(&source, &from, sizeof from);
    for (;;) {
        NetBuffer *b = nullptr;
        if (NET_Alloc(&b, NET_DATA_SIZE) != 0)
            return;
        ssize_t got = recv(g_peer, b->data, NET_DATA_SIZE, MSG_DONTWAIT);
        // An empty queue ends the drain, and the buffer allocated ahead of the read must be given
        // back.
        if (got <= 0) {
            NET_Free(b);
            return;
        }
        NET_SetPayloadLength(b, uint32_t(got));
        // SRTP leaves the RTP header in clear, so the big-endian SSRC in octets 8 to 11 can be
        // read before unprotecting.
        uint32_t ssrc = uint32_t(b->data[8]) << 24 | uint32_t(b->data[9]) << 16 | uint32_t(b->data[10]) << 8 | b->data[11];
        int to = -1;
        // Flipping the lowest bit pairs 2 with 3 and so on up to 120 with 121, so a partner is
        // always in range. This search is part of the measured receive time.
        for (int i = 2; i < kChannels + 2 && to < 0; i++)
            if (ssrcOf[size_t(i)] == ssrc)
                to = i ^ 1;
        RtpResource *r = to >= 2 && to < kChannels + 2 ? RTP_GetRes(to) : nullptr;
        if (!r) {
            NET_Free(b);
            continue;
        }
        r->rtpPeer = v4(g_peerPort);
        RTPr_InRtpCallback(&source, b, r);
    }
}

double cpu_us()
{
    // Counts user and system time of all the process's threads, so the cost of the socket calls is
    // included and idle waiting is not.
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

void BM_HooksPer10ms(benchmark::State &state)
{
    setup();
    if (!g_ready) {
        state.SkipWithError("resources could not be built");
        return;
    }
    std::vector<uint32_t> ssrcOf(kChannels + 2);
    // Taken once before the loop; packets bearing an SSRC that is not in this table are dropped by
    // deliver().
    for (int i = 2; i < kChannels + 2; i++)
        ssrcOf[size_t(i)] = RTP_GetRes(i)->rtp.ssrc;
    double hooks = 0, receive = 0;
    uint64_t periods = 0;
    for (auto _ : state) {
        double t0 = cpu_us();
        for (int i = 2; i < kChannels + 2; i++) {
            RtpResource *r = RTP_GetRes(i);
            // The payload and its control words must be in place before RTPr_moveOut runs; 80
            // octets are 10 ms of G.711.
            if (r->buffers.outPayload)
                memset(r->buffers.outPayload, 0x55, 80);
            r->buffers.outControl[0] = 3;
            r->buffers.outControl[1] = 80;
            RTPr_moveOut(r);
        }
        double t1 = cpu_us();
        deliver(ssrcOf);
        double t2 = cpu_us();
        for (int i = 2; i < kChannels + 2; i++)
            RTPr_moveIn(RTP_GetRes(i));
        double t3 = cpu_us();
        hooks += (t1 - t0) + (t3 - t2);
        receive += t2 - t1;
        periods++;
        // Manual time is given in seconds, and here it is CPU time; periods run back to back
        // rather than 10 ms apart.
        state.SetIterationTime((t3 - t0) / 1e6);
    }
    state.counters["hooks_us_per_10ms"] = hooks / double(periods ? periods : 1);
    state.counters["receive_us_per_10ms"] = receive / double(periods ? periods : 1);
    double accepted = 0;
    // For comparison: 1000 periods stand for 10 s, in which 120 channels at 50 packets a second
    // send about 60000.
    for (int i = 2; i < kChannels + 2; i++)
        accepted += RTP_GetRes(i)->rtp.source.received;
    state.counters["packets_received"] = accepted;
    state.counters["us_per_channel_per_10ms"] = (hooks + receive) / double(periods ? periods : 1) / kChannels;
}
BENCHMARK(BM_HooksPer10ms)->Iterations(1000)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
