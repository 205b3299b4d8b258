// The host library's backends for the user-space hosts of the board driver
// core: the driver host's socket client (unix slot) and the in-process core
// (inproc slot).
#include "tovk_devhost.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <sys/socket.h>
#include <unistd.h>

#include "devhost_client.h"
#include "varnel_inproc.h"

namespace {

// ---- Driver host socket --------------------------------------------------------

// One connection: one device open of this process at the driver host. One
// request at a time travels on it (a line is used by one thread at a time;
// the lock keeps a shared descriptor in order all the same).
//
// The descriptor stays open for as long as a request uses it: a close while
// a request is in flight shuts the socket down (a receive blocked in it
// returns at once, and the request fails with EBADF), waits for the request
// to leave, and only then gives the descriptor number back, so a request
// never reads or writes a number the next line's connection has taken.
//
// The requests that hold the descriptor and the close are one atomic word,
// so a request takes no lock for them: it counts itself in and sees a close
// in the same step, and the close sees every request that counted itself in
// before it. Only a close that must wait, and the last request it waits
// for, take idle_mu.
struct Connection {
    explicit Connection(int f) : fd(f) {}
    const int fd;
    std::mutex mu;  // one request at a time on the stream
    int broken = 0;
    static constexpr uint32_t kClosing = 0x80000000u;
    std::atomic<uint32_t> state{0};  // kClosing | requests that hold the descriptor
    std::mutex idle_mu;
    std::condition_variable idle;
};

struct Connections {
    std::mutex mu;
    std::unordered_map<int, std::shared_ptr<Connection>> by_fd;
};

Connections &connections()
{
    static Connections c;
    return c;
}

std::shared_ptr<Connection> find(int fd)
{
    Connections &c = connections();
    std::lock_guard<std::mutex> g(c.mu);
    auto it = c.by_fd.find(fd);
    return it == c.by_fd.end() ? nullptr : it->second;
}

// A request lets go of the descriptor; the last one a close waits for
// wakes it (under idle_mu, so the wake cannot fall between the close's look
// at the count and its wait).
void leave(Connection &conn)
{
    if (conn.state.fetch_sub(1, std::memory_order_acq_rel) == (Connection::kClosing | 1u)) {
        std::lock_guard<std::mutex> g(conn.idle_mu);
        conn.idle.notify_all();
    }
}

int unix_open(const char *path, int)
{
    int fd = devhost_client_connect(path);
    if (fd < 0) {
        errno = -fd;
        return -1;
    }
    Connections &c = connections();
    std::lock_guard<std::mutex> g(c.mu);
    c.by_fd[fd] = std::make_shared<Connection>(fd);
    return fd;
}

int unix_ioctl(int fd, unsigned long request, void *record)
{
    std::shared_ptr<Connection> conn = find(fd);
    if (!conn) {
        errno = EBADF;
        return -1;
    }
    if (request > 0xFFFFFFFFul) {
        errno = EINVAL;
        return -1;
    }
    // Counted in, unless closed already.
    if (conn->state.fetch_add(1, std::memory_order_acq_rel) & Connection::kClosing) {
        leave(*conn);
        errno = EBADF;
        return -1;
    }
    int r;
    {
        std::lock_guard<std::mutex> g(conn->mu);
        r = conn->state.load(std::memory_order_acquire) & Connection::kClosing
                ? EBADF
                : devhost_client_call(conn->fd, static_cast<uint32_t>(request), record, &conn->broken);
    }
    // A request that a close cut short failed because of the close.
    if (r != 0 && (conn->state.load(std::memory_order_acquire) & Connection::kClosing))
        r = EBADF;
    leave(*conn);
    if (r != 0) {
        errno = r;
        return -1;
    }
    return 0;
}

int unix_close(int fd)
{
    std::shared_ptr<Connection> conn;
    {
        Connections &c = connections();
        std::lock_guard<std::mutex> g(c.mu);
        auto it = c.by_fd.find(fd);
        if (it == c.by_fd.end()) {
            errno = EBADF;
            return -1;
        }
        conn = it->second;
        c.by_fd.erase(it);
    }
    // No request counts itself in from here on; those counted in already
    // are waited for.
    if ((conn->state.fetch_or(Connection::kClosing, std::memory_order_acq_rel) & ~Connection::kClosing) != 0) {
        // Wakes a request blocked on the stream; the host sees the
        // connection end as it would at the close itself.
        ::shutdown(conn->fd, SHUT_RDWR);
        std::unique_lock<std::mutex> g(conn->idle_mu);
        conn->idle.wait(g, [&] { return conn->state.load(std::memory_order_acquire) == Connection::kClosing; });
    }
    return ::close(conn->fd);
}

// A close of the device while requests are in flight on the connection:
// they fail with EBADF at once (a receive blocked on the stream returns),
// and the close itself follows when they have left.
void unix_hangup(int fd)
{
    std::shared_ptr<Connection> conn = find(fd);
    if (!conn)
        return;
    conn->state.fetch_or(Connection::kClosing, std::memory_order_acq_rel);
    ::shutdown(conn->fd, SHUT_RDWR);
}

const tovk_device_ops kUnixOps = {"unix (varneld)", unix_open, unix_ioctl, unix_close, unix_hangup};

// ---- In-process core ---------------------------------------------------------------

// A close leaves the sleeping requests of a descriptor asleep, as the
// kernel does: the driver's release runs when they have returned.
const tovk_device_ops kInprocOps = {"inproc", varnel_inproc_open, varnel_inproc_ioctl,
                                    varnel_inproc_close, nullptr};

// The slots are filled when the library is loaded.
struct Installer {
    Installer() { tovk_devhost_install(); }
} g_installer;

} // namespace

extern "C" {

PYRN_API const struct tovk_device_ops *tovk_devhost_unix_ops(void) { return &kUnixOps; }
PYRN_API const struct tovk_device_ops *tovk_devhost_inproc_ops(void) { return &kInprocOps; }

PYRN_API void tovk_devhost_install(void)
{
    tovk_device_set_slot(TOVK_DEVICE_UNIX, &kUnixOps);
    tovk_device_set_slot(TOVK_DEVICE_INPROC, &kInprocOps);
}

} // extern "C"
