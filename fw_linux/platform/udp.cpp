// The UDP layer. The handle table, the poll table and its high-water mark
// are kept under fd_guard; the receive task leaves it while it polls and
// while a callback runs, so a callback may send, close its own handle and
// open another. A closed handle is only marked: the receive task frees it on
// its next round, so a slot is never reused under a running callback. A
// close from another task waits until a running callback of that handle has
// returned, so the owner may free what the callback uses once it returns.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "admin.h"
#include "fwutil.h"
#include "ods.h"
#include "oss.h"
#include "qzxlog.h"
#include "udp.h"

namespace {

struct PollEntry {
    int32_t socket; // -1 unused
    int16_t events;
    int16_t revents;
};

UdpHandle udp_handle_g[UDP_MAX_HANDLES];
PollEntry fd_set_g[UDP_MAX_HANDLES];
int max_fd_g = 0;
OSS_CritRegion fd_guard = 0;
OSS_Event g_stopEvent = nullptr;
constexpr uint32_t kUdpStop = 0x80000000u;
constexpr int kPollMs = 5;

std::atomic<uint32_t> g_dropped{0};

// The handle whose callback runs now, and the task running it, under
// cb_mutex; cb_done is signalled when it returns.
pthread_mutex_t cb_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t cb_done = PTHREAD_COND_INITIALIZER;
const UdpHandle *cb_handle = nullptr;
pthread_t cb_task;

// The receive task's poll: while it sleeps in poll() the kernel holds a
// reference to every socket it polls, so a socket closed meanwhile keeps its
// port bound until poll returns (shutdown wakes it, but the task must still
// be scheduled). g_polling is set around the call and g_polls counts the
// calls that returned, under cb_mutex; poll_done is signalled at each return.
pthread_cond_t poll_done = PTHREAD_COND_INITIALIZER;
bool g_polling = false;
uint64_t g_polls = 0;
thread_local bool t_receiveTask = false;

// Ethernet link reporting (IPS_Ioctl 20).
bool g_linkReporting = false;
int g_lastLink = -1;

struct FdGuard {
    FdGuard() { OSS_EnterCriticalRegion(&fd_guard); }
    ~FdGuard() { OSS_LeaveCriticalRegion(&fd_guard); }
    FdGuard(const FdGuard &) = delete;
    FdGuard &operator=(const FdGuard &) = delete;
};

bool debug_on(uint32_t above) { return IP_DebugLevel > above; }

void clear_tables()
{
    for (int i = 0; i < UDP_MAX_HANDLES; i++) {
        udp_handle_g[i] = UdpHandle{};
        udp_handle_g[i].index = uint32_t(i);
        udp_handle_g[i].socket = -1;
        fd_set_g[i] = PollEntry{-1, 0, 0};
    }
    max_fd_g = 0;
}

bool unspecified(const IPSockAddr *a)
{
    if (a->family == AF_INET6) {
        static const uint8_t zero[16] = {};
        return memcmp(a->ipv6, zero, 16) == 0;
    }
    return a->ipv4 == 0;
}

// Step 1 of a round: free the handles marked closing.
void free_closing()
{
    for (int i = 0; i < max_fd_g; i++) {
        UdpHandle &h = udp_handle_g[i];
        if (h.state != -1)
            continue;
        if (h.pending) {
            NET_Free(h.pending);
            h.pending = nullptr;
        }
        fd_set_g[i] = PollEntry{-1, 0, 0};
        h.state = 0;
        h.socket = -1;
        h.callback = nullptr;
        h.user = nullptr;
    }
    while (max_fd_g > 0 && udp_handle_g[max_fd_g - 1].state == 0)
        max_fd_g--;
}

// One datagram of a ready handle, under fd_guard (left for the callback).
void serve(UdpHandle &h)
{
    if (h.state != 1)
        return;
    if (!h.pending && UDP_Alloc(&h, &h.pending, NET_DATA_SIZE) != 0)
        return;
    NetBuffer *b = h.pending;
    if (debug_on(4))
        Util_DebugOutput("UDP: Preparing to Post Read on handle %d", int(h.index));
    socklen_t len = sizeof(IPSockAddr);
    h.sourceLength = sizeof(IPSockAddr);
    // MSG_TRUNC answers the datagram's real length: one longer than the
    // buffer is dropped whole rather than delivered cut.
    ssize_t n = recvfrom(h.socket, b->data, NET_DATA_SIZE, MSG_DONTWAIT | MSG_TRUNC,
                         reinterpret_cast<sockaddr *>(&h.source), &len);
    if (n <= 0)
        return;
    if (n > NET_DATA_SIZE || !h.callback) {
        g_dropped.fetch_add(1, std::memory_order_relaxed);
        if (debug_on(5))
            Util_DebugOutput("UDP: datagram of %d bytes dropped on handle %d", int(n), int(h.index));
        return;
    }
    h.sourceLength = uint32_t(len);
    b->payloadLength = uint32_t(n);
    UdpRecvFn cb = h.callback;
    void *user = h.user;
    IPSockAddr source = h.source;
    h.pending = nullptr; // the buffer is the callback's now
    if (debug_on(5))
        Util_DebugOutput("UDP: received %d bytes on handle %d", int(n), int(h.index));
    pthread_mutex_lock(&cb_mutex);
    cb_handle = &h;
    cb_task = pthread_self();
    pthread_mutex_unlock(&cb_mutex);
    OSS_LeaveCriticalRegion(&fd_guard);
    cb(&source, b, user);
    // Before the guard is taken again: a close waiting for this callback
    // may hold the guard.
    pthread_mutex_lock(&cb_mutex);
    cb_handle = nullptr;
    pthread_cond_broadcast(&cb_done);
    pthread_mutex_unlock(&cb_mutex);
    OSS_EnterCriticalRegion(&fd_guard);
}

void receive_task(void *)
{
    struct pollfd fds[UDP_MAX_HANDLES];
    t_receiveTask = true;
    for (;;) {
        uint32_t bits = 0;
        if (OSS_RecEvent(g_stopEvent, 0, -1, &bits) == 0 && (bits & kUdpStop))
            return;
        int n;
        {
            FdGuard g;
            free_closing();
            n = max_fd_g;
            for (int i = 0; i < n; i++) {
                fds[i].fd = fd_set_g[i].socket;
                fds[i].events = fd_set_g[i].socket >= 0 ? POLLIN : 0;
                fds[i].revents = 0;
            }
        }
        if (n == 0) {
            // Nothing open: the same pace as a poll that finds nothing.
            poll(nullptr, 0, kPollMs);
            continue;
        }
        pthread_mutex_lock(&cb_mutex);
        g_polling = true;
        pthread_mutex_unlock(&cb_mutex);
        int ready = poll(fds, nfds_t(n), kPollMs);
        pthread_mutex_lock(&cb_mutex);
        g_polling = false;
        g_polls++;
        pthread_cond_broadcast(&poll_done);
        pthread_mutex_unlock(&cb_mutex);
        if (ready <= 0)
            continue;
        FdGuard g;
        for (int i = 0; i < n && ready > 0; i++) {
            if (!(fds[i].revents & (POLLIN | POLLPRI | POLLERR)))
                continue;
            ready--;
            UdpHandle &h = udp_handle_g[i];
            if (h.state != 1 || h.socket != fds[i].fd)
                continue;
            serve(h);
        }
    }
}

// A handle closed but not yet freed by the receive task: its socket may
// still be held by the poll in progress. Under fd_guard.
bool closing_handles()
{
    for (int i = 0; i < max_fd_g; i++)
        if (udp_handle_g[i].state == -1)
            return true;
    return false;
}

// Waits, bounded, until a poll of the receive task that is in progress now
// has returned (and with it the kernel's hold on the sockets it polled).
// Called without fd_guard; never on the receive task (it is not in poll).
void wait_poll_returned()
{
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += 2;
    pthread_mutex_lock(&cb_mutex);
    const uint64_t seen = g_polls;
    while (g_polling && g_polls == seen)
        if (pthread_cond_timedwait(&poll_done, &cb_mutex, &until) != 0)
            break;
    pthread_mutex_unlock(&cb_mutex);
}

int bind_local(int fd, const IPSockAddr *local)
{
    if (local->family == AF_INET6) {
        sockaddr_in6 a = {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(local->port);
        memcpy(&a.sin6_addr, local->ipv6, 16);
        a.sin6_scope_id = local->scope;
        return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(local->port);
    a.sin_addr.s_addr = htonl(local->ipv4);
    return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

} // namespace

extern "C" {

int UDP_Init(void)
{
    if (!ODS_AnchorValid())
        return ODS_BADANCHOR;
    int rc = ODS_Mkdir("/IPS", 8);
    if (rc != 0)
        return rc;
    rc = ODS_Create("/IPS/EtherOk", ODS_int, 1);
    if (rc != 0)
        return rc;
    if (!fd_guard && (rc = OSS_CreateCriticalRegion(&fd_guard)) != 0)
        return rc;
    {
        FdGuard g;
        clear_tables();
    }
    if (!g_stopEvent && (rc = OSS_CreateEvent(&g_stopEvent, 0, 0xFFFFFFFFu)) != 0)
        return rc;
    OSS_TaskId id;
    rc = OSS_CreateTask("UDP", 105, 4096, 0, receive_task, nullptr, &id);
    if (rc == 0)
        OSS_SetTaskStopEvent(id, g_stopEvent, kUdpStop);
    return rc;
}

int UDP_Open(UdpHandle **handle, IPSockAddr *local, UdpRecvFn callback, void *user)
{
    if (!handle || !local)
        return -1;
    FdGuard g;
    UdpHandle *h = nullptr;
    for (int i = 0; i < UDP_MAX_HANDLES; i++)
        if (udp_handle_g[i].state == 0) {
            h = &udp_handle_g[i];
            break;
        }
    if (!h)
        return -2;
    uint32_t index = h->index;
    *h = UdpHandle{};
    h->index = index;
    h->socket = -1;
    h->state = 1;
    if (unspecified(local)) {
        // The default record: the IPv6 any-address, a port the system picks.
        memset(local, 0, sizeof *local);
        local->family = AF_INET6;
    }
    int fd = socket(local->family == AF_INET6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) {
        h->state = 0;
        if (debug_on(0))
            Util_DebugOutput("UDP_Open: socket error %d", errno);
        return -5;
    }
    int rc = bind_local(fd, local);
    if (rc != 0 && errno == EADDRINUSE && local->port != 0 && !t_receiveTask && closing_handles()) {
        // The port may be one of ours, closed a moment ago (a disconnect
        // and a new connection on the same port): it is free once the
        // receive task's poll lets go of the old socket. The slot stays
        // ours meanwhile (state 1).
        OSS_LeaveCriticalRegion(&fd_guard);
        wait_poll_returned();
        OSS_EnterCriticalRegion(&fd_guard);
        rc = bind_local(fd, local);
    }
    if (rc != 0) {
        int e = errno;
        close(fd);
        h->state = 0;
        if (debug_on(0))
            Util_DebugOutput("UDP_Open: bind error %d", e);
        return e == EADDRINUSE ? -3 : -6;
    }
    h->socket = fd;
    h->callback = callback;
    h->user = user;
    int i = int(h->index);
    fd_set_g[i] = PollEntry{fd, 1, 0};
    if (i + 1 > max_fd_g)
        max_fd_g = i + 1;
    *handle = h;
    if (debug_on(0))
        Util_DebugOutput("UDP_Open: handle %d socket %d", i, fd);
    return 0;
}

namespace {

int close_handle(UdpHandle **handle, bool waitForCallback)
{
    if (!handle)
        return -1;
    if (!*handle)
        return -3;
    UdpHandle *h = *handle;
    int rc = 0;
    {
        FdGuard g;
        if (h->socket >= 0) {
            shutdown(h->socket, SHUT_RDWR);
            rc = close(h->socket);
            // The poll entry stays until the receive task frees the slot; a
            // closed descriptor number must not be polled meanwhile.
            fd_set_g[h->index].socket = -1;
            h->socket = -1;
        }
        h->state = -1;
        *handle = nullptr;
        if (debug_on(0))
            Util_DebugOutput("UDP_Close: handle %d", int(h->index));
    }
    // Marked closed, the handle gets no further callback; one running now
    // on another task is waited for. A callback closing its own handle
    // (on the receive task) does not wait for itself.
    if (!waitForCallback)
        return rc;
    pthread_mutex_lock(&cb_mutex);
    while (cb_handle == h && !pthread_equal(cb_task, pthread_self()))
        pthread_cond_wait(&cb_done, &cb_mutex);
    pthread_mutex_unlock(&cb_mutex);
    return rc;
}

} // namespace

int UDP_Close(UdpHandle **handle) { return close_handle(handle, true); }

int UDP_CloseNoWait(UdpHandle **handle) { return close_handle(handle, false); }

int UDP_Bind(UdpHandle *h, const IPSockAddr *remote)
{
    if (!h)
        return -1;
    if (remote) {
        h->remote = *remote;
        if (remote->family == AF_INET)
            h->remote.ipv4 = htonl(remote->ipv4);
        h->remote.port = htons(remote->port);
    } else {
        if (h->remote.family == AF_INET)
            h->remote.ipv4 = 0;
        else
            memset(h->remote.ipv6, 0, 16);
        h->remote.port = 0;
    }
    return 0;
}

int UDP_getRemoteFamily(UdpHandle *h) { return h ? h->remote.family : -1; }

int UDP_Alloc(UdpHandle *h, NetBuffer **buffer, int size)
{
    if (!h)
        return -100;
    if (!buffer)
        return -200;
    if (NET_Alloc(buffer, size) != 0) {
        *buffer = nullptr;
        return 1;
    }
    if (debug_on(5))
        Util_DebugOutput("UDP_Alloc: buffer for handle %d", int(h->index));
    return 0;
}

int UDP_Free(UdpHandle *, NetBuffer *buffer)
{
    if (!buffer)
        return 1;
    return NET_Free(buffer);
}

int UDP_Send(UdpHandle *h, NetBuffer **buffer)
{
    if (!h)
        return -100;
    if (!buffer || !NET_Validate(*buffer))
        return -200;
    NetBuffer *b = *buffer;
    ssize_t n;
    {
        // Under the guard: a close on another thread cannot hand the
        // descriptor number to another socket before the send, nor a bind
        // rewrite the remote address while it is read.
        FdGuard g;
        socklen_t len = h->remote.family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        n = sendto(h->socket, b->data, b->payloadLength, 0, reinterpret_cast<const sockaddr *>(&h->remote), len);
    }
    int rc = n < 0 ? errno : 0;
    if (debug_on(5))
        Util_DebugOutput("UDP_Send: %d bytes on handle %d rc %d", int(b->payloadLength), int(h->index), rc);
    NET_Free(b);
    *buffer = nullptr;
    return rc;
}

int NET_Alloc(NetBuffer **buffer, int size)
{
    if (!buffer)
        return -2;
    if (size > NET_DATA_SIZE)
        return -1;
    NetBuffer *b = static_cast<NetBuffer *>(malloc(sizeof(NetBuffer)));
    if (!b)
        return -2;
    b->magic = NET_MAGIC;
    b->size = NET_DATA_SIZE;
    b->headerOffset = 0;
    b->payloadLength = 0;
    *buffer = b;
    return 0;
}

int NET_Free(NetBuffer *buffer)
{
    if (!buffer)
        return 1;
    buffer->magic = 0;
    free(buffer);
    return 0;
}

int NET_Validate(const NetBuffer *b)
{
    return b && b->magic == NET_MAGIC && b->size == NET_DATA_SIZE &&
           uint64_t(b->headerOffset) + b->payloadLength <= NET_DATA_SIZE;
}

int NET_GetPayloadAddrAndSize(NetBuffer *b, uint8_t **address, uint32_t *length)
{
    if (!NET_Validate(b))
        return -1;
    if (address)
        *address = b->data + b->headerOffset;
    if (length)
        *length = b->payloadLength;
    return 0;
}

int NET_GetPacketAddrAndSize(NetBuffer *b, uint8_t **address, uint32_t *length)
{
    if (!NET_Validate(b))
        return -1;
    if (address)
        *address = b->data;
    if (length)
        *length = b->payloadLength;
    return 0;
}

int NET_GetPayloadAddrAndMax(NetBuffer *b, uint8_t **address, uint32_t *room)
{
    if (!NET_Validate(b))
        return -1;
    if (address)
        *address = b->data + b->headerOffset;
    if (room)
        *room = NET_DATA_SIZE - b->headerOffset;
    return 0;
}

int NET_SetPayloadLength(NetBuffer *b, uint32_t length)
{
    if (!NET_Validate(b))
        return -1;
    b->payloadLength = length;
    return 0;
}

int NET_SetHeaderOffset(NetBuffer *b, uint32_t headerSize)
{
    if (!NET_Validate(b))
        return -1;
    if (headerSize >= NET_DATA_SIZE)
        return -2;
    b->headerOffset += headerSize;
    return 0;
}

uint16_t IPS_N2HShort(uint16_t v) { return ntohs(v); }
uint16_t IPS_H2NShort(uint16_t v) { return htons(v); }
uint32_t IPS_N2HLong(uint32_t v) { return ntohl(v); }
uint32_t IPS_H2NLong(uint32_t v) { return htonl(v); }

void enet_link_status(int unit, int up, int flags)
{
    int state = up ? 1 : 0;
    if (!g_linkReporting || state == g_lastLink)
        return;
    g_lastLink = state;
#pragma pack(push, 1)
    struct {
        uint16_t source;
        uint32_t kind;
        uint16_t unit, link, speed, duplex;
    } m = {ZQ_SRC_BOARD_EVENT, 6, uint16_t(unit), uint16_t(state), uint16_t(flags & 2 ? 2 : 1),
           uint16_t(flags & 1 ? 2 : 1)};
#pragma pack(pop)
    static_assert(sizeof m == 14, "the link report is 14 bytes");
    if (OSS_QueueId q = ADM_Queue())
        OSS_SendMessage(q, &m, sizeof m, 0);
}

int IPS_Ioctl(int code, void *argument)
{
    switch (code) {
    case 0: case 1: case 3: case 4: case 6: case 7: case 8: case 11: case 12: case 13:
    case 18: case 19: case 21: case 22: case 24: case 25:
        return 0;
    case 5: {
        if (debug_on(0) && argument) {
            const uint8_t *a = reinterpret_cast<const uint8_t *>(&static_cast<IpsAddrArg *>(argument)->address);
            Util_DebugOutput("** IPS_Ioctl(IP_IOCTL_IPADDR_SET):  IPADDR is now %u.%u.%u.%u\n", a[0], a[1], a[2],
                             a[3]);
        }
        enet_link_status(0, 1, 3);
        return 0;
    }
    case 20:
        g_linkReporting = true;
        g_lastLink = -1;
        enet_link_status(0, 1, 3);
        return 0;
    case 26: {
        IpsCallbackArg *a = static_cast<IpsCallbackArg *>(argument);
        if (a && a->handle) {
            FdGuard g;
            a->handle->callback = a->callback;
            a->handle->user = a->user;
        }
        return 0;
    }
    case 27:
        return 1;
    case 28: {
        IpsTosArg *a = static_cast<IpsTosArg *>(argument);
        int fd = -1;
        if (a && a->handle) {
            FdGuard g;
            fd = a->handle->socket;
        }
        if (fd < 0) {
            if (debug_on(0)) {
                Util_DebugOutput("**** sock error\n");
                Util_DebugOutput("** UDP_SetTos: error\n");
            }
            return -1;
        }
        int tos = 0;
        socklen_t len = sizeof tos;
        if (getsockopt(fd, IPPROTO_IP, IP_TOS, &tos, &len) != 0) {
            if (debug_on(0)) {
                Util_DebugOutput("**** GetSockOpt error\n");
                Util_DebugOutput("** UDP_SetTos: error\n");
            }
            return -1;
        }
        int value = (tos & 3) | ((a->tos << 2) & 0xFC);
        int rc = setsockopt(fd, IPPROTO_IP, IP_TOS, &value, sizeof value);
        // An IPv6 socket marks its own packets with the traffic class; the
        // IPv4 option alone would leave them unmarked.
        sockaddr_storage own;
        socklen_t ol = sizeof own;
        if (rc == 0 && getsockname(fd, reinterpret_cast<sockaddr *>(&own), &ol) == 0 && own.ss_family == AF_INET6)
            rc = setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &value, sizeof value);
        if (rc != 0) {
            if (debug_on(0)) {
                Util_DebugOutput("**** SetSockOpt error \n");
                Util_DebugOutput("** UDP_SetTos: error\n");
            }
            return -1;
        }
        if (debug_on(0))
            Util_DebugOutput("**** SOpt par 0x%x val 0x%x\n", IP_TOS, value);
        return 0;
    }
    default:
        return -1;
    }
}

// Under the guard: a callback on the receive task may close the handle.
int UDP_SocketOf(const UdpHandle *h)
{
    FdGuard g;
    return h ? h->socket : -1;
}

int UDP_OpenCount(void)
{
    FdGuard g;
    int n = 0;
    for (const UdpHandle &h : udp_handle_g)
        n += h.state == 1;
    return n;
}

uint32_t UDP_DroppedCount(void) { return g_dropped.load(std::memory_order_relaxed); }

} // extern "C"
