// Access to the board driver's device: the seam that routes tovk_open,
// tovk_ioctl and tovk_close to the host of the driver core (character device,
// driver host socket, in-process), and the driver access of a line (open,
// interface version check, driver clock, re-initialisation).
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/times.h>
#include <memory>
#include <unordered_map>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "tovk_os.h"
#include "tovk_line.h"

extern "C" {
PYRN_API uint32_t _tovk_pkt_version = 1;
PYRN_API uint32_t _tovk_driver_hz = 0;
}

namespace {

// ---- Backends ----------------------------------------------------------------

// Kernel module: the device is a character device and every request is one
// system call.
int chardev_open(const char *path, int flags) { return ::open(path, flags | O_CLOEXEC); }
int chardev_ioctl(int fd, unsigned long request, void *record) { return ::ioctl(fd, request, record); }
int chardev_close(int fd) { return ::close(fd); }

const tovk_device_ops kChardevOps = {"chardev", chardev_open, chardev_ioctl, chardev_close, nullptr};

// The user-space driver host and the in-process driver core are linked in by
// their own modules, which fill these slots; until then the device is absent.
int absent_open(const char *, int)
{
    errno = ENODEV;
    return -1;
}
int absent_ioctl(int, unsigned long, void *)
{
    errno = ENODEV;
    return -1;
}
int absent_close(int)
{
    errno = EBADF;
    return -1;
}

const tovk_device_ops kUnixAbsentOps = {"unix (no driver host linked)", absent_open, absent_ioctl,
                                        absent_close, nullptr};
const tovk_device_ops kInprocAbsentOps = {"inproc (no driver core linked)", absent_open,
                                          absent_ioctl, absent_close, nullptr};

const tovk_device_ops *const kBuiltinSlots[TOVK_DEVICE_KIND_COUNT] = {
    &kChardevOps,      // TOVK_DEVICE_CHARDEV
    &kUnixAbsentOps,   // TOVK_DEVICE_UNIX
    &kInprocAbsentOps, // TOVK_DEVICE_INPROC
};
static_assert(sizeof(kBuiltinSlots) / sizeof(kBuiltinSlots[0]) == TOVK_DEVICE_KIND_COUNT,
              "one slot per driver host");

// Descriptors of backends other than the character device are numbered
// from here, far above any real descriptor, so the two never collide.
constexpr int kVirtualFdBase = 0x40000000;

// One open device descriptor, on a cache line of its own: its backend, and
// the requests in flight on it. A request counts itself in before it calls
// the backend and out when the backend has returned, as the kernel holds a
// file reference for a call in flight: the backend's descriptor is closed
// only when the last request has left, so the backend cannot give its
// number to another open while a request made on this one is still on its
// way to the backend (it would run there on the other line's session).
//
// state: kClosing (closed: no request counts itself in any more), kReleased
// (the backend's descriptor is closed and the entry is back in the pool) and
// the count of requests in flight. The bits change only by atomic
// read-modify-writes: a request that took a stale entry from its thread's
// cache may count itself in and out of an entry meanwhile recycled, and
// those counts must not be lost.
struct alignas(64) DeviceEntry {
    static constexpr uint32_t kClosing = 0x80000000u;
    static constexpr uint32_t kReleased = 0x40000000u;
    static constexpr uint32_t kCount = 0x3FFFFFFFu;
    std::atomic<uint32_t> state{0};
    const tovk_device_ops *ops = nullptr;
    int backend_fd = -1;
    int handle = -1;
};

// Process-wide device registry, guarded by its own lock.
struct DeviceRegistry {
    std::mutex mu;
    const tovk_device_ops *override_ops = nullptr;
    const tovk_device_ops *slots[TOVK_DEVICE_KIND_COUNT] = {};
    // Open and closing descriptors (a closed one stays until its last
    // request has left, so that its number is refused meanwhile).
    std::unordered_map<int, DeviceEntry *> open;
    // Entries are never freed while the process runs, only recycled: a
    // thread's cache may still point at one.
    std::vector<std::unique_ptr<DeviceEntry>> all;
    std::vector<DeviceEntry *> pool;
    int next_virtual = kVirtualFdBase;
    // Raised (under mu) by every close: a thread's remembered lookup holds
    // only while no descriptor was closed since. On a line of its own, read
    // by every request and written only by closes.
    alignas(64) std::atomic<uint64_t> closes{0};
};

// The calling thread's last lookup: a line's thread makes all its requests
// on one descriptor, and finds it here without taking the registry's lock,
// whose line would otherwise move between the processors of every thread
// making requests.
struct LastLookup {
    int fd = -1;
    uint64_t closes = 0;
    DeviceEntry *entry = nullptr;
};
thread_local LastLookup t_last;

DeviceRegistry &registry()
{
    static DeviceRegistry r;
    return r;
}

const tovk_device_ops *slot_ops(DeviceRegistry &r, tovk_device_kind kind)
{
    return r.slots[kind] ? r.slots[kind] : kBuiltinSlots[kind];
}

bool is_char_device(const char *path)
{
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISCHR(st.st_mode);
}

bool socket_listens(const char *path)
{
    struct sockaddr_un sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sun_family = AF_UNIX;
    size_t len = std::strlen(path);
    if (len >= sizeof(sa.sun_path))
        return false;
    std::memcpy(sa.sun_path, path, len);
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    bool ok = ::connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof(sa)) == 0;
    ::close(s);
    return ok;
}

bool is_device_path(const char *path) { return std::strcmp(path, VARNEL_DEVICE_NODE) == 0; }

int open_device(int flags)
{
    DeviceRegistry &r = registry();
    const tovk_device_ops *ops;
    const char *path = VARNEL_DEVICE_NODE;
    {
        std::lock_guard<std::mutex> g(r.mu);
        ops = r.override_ops;
    }
    if (!ops) {
        tovk_device_kind kind = tovk_device_select(&path);
        std::lock_guard<std::mutex> g(r.mu);
        ops = slot_ops(r, kind);
    }
    int bfd = ops->open(path, flags);
    if (bfd < 0)
        return -1;
    std::lock_guard<std::mutex> g(r.mu);
    int handle;
    if (ops == &kChardevOps) {
        handle = bfd;  // a real descriptor: keep its number
    } else {
        handle = r.next_virtual++;
        if (r.next_virtual < kVirtualFdBase)
            r.next_virtual = kVirtualFdBase;
    }
    DeviceEntry *e;
    if (!r.pool.empty()) {
        e = r.pool.back();
        r.pool.pop_back();
    } else {
        r.all.push_back(std::make_unique<DeviceEntry>());
        e = r.all.back().get();
        e->state.store(DeviceEntry::kClosing | DeviceEntry::kReleased, std::memory_order_relaxed);
    }
    e->ops = ops;
    e->backend_fd = bfd;
    e->handle = handle;
    // Live again; the counts of stale requests passing through stay theirs.
    e->state.fetch_and(DeviceEntry::kCount, std::memory_order_release);
    r.open[handle] = e;
    return handle;
}

// Closes the backend's descriptor of an entry whose last request has left
// and puts the entry back in the pool: the backend's close result.
int release(DeviceEntry *e)
{
    int rc = e->ops->close(e->backend_fd);
    int saved = errno;
    DeviceRegistry &r = registry();
    {
        std::lock_guard<std::mutex> g(r.mu);
        auto it = r.open.find(e->handle);
        if (it != r.open.end() && it->second == e)
            r.open.erase(it);
        r.pool.push_back(e);
    }
    errno = saved;
    return rc;
}

// A request (or the close) counts itself out; the last one out of a closed
// descriptor releases it: the backend's close result, or 0.
int leave(DeviceEntry *e)
{
    if (e->state.fetch_sub(1, std::memory_order_acq_rel) != (DeviceEntry::kClosing | 1u))
        return 0;
    // Of a stale request and the descriptor's own last one, only one
    // releases.
    uint32_t expected = DeviceEntry::kClosing;
    if (!e->state.compare_exchange_strong(expected, DeviceEntry::kClosing | DeviceEntry::kReleased,
                                          std::memory_order_acq_rel))
        return 0;
    return release(e);
}

enum class Enter { kIn, kNotDevice, kClosed };

// Finds a descriptor's entry and counts the request in: kIn and *out set,
// kNotDevice for a descriptor the registry does not know (an ordinary
// file), kClosed for one closed meanwhile.
Enter enter(int fd, DeviceEntry **out)
{
    DeviceRegistry &r = registry();
    if (t_last.fd == fd && fd != -1) {
        DeviceEntry *e = t_last.entry;
        // Counted in first, the closes read after: a close that this
        // reading does not show has not started, and will see the count.
        uint32_t s = e->state.fetch_add(1, std::memory_order_seq_cst);
        if (!(s & DeviceEntry::kClosing) && r.closes.load(std::memory_order_seq_cst) == t_last.closes) {
            *out = e;
            return Enter::kIn;
        }
        leave(e);
    }
    DeviceEntry *e;
    uint32_t s;
    uint64_t closes;
    {
        std::lock_guard<std::mutex> g(r.mu);
        auto it = r.open.find(fd);
        if (it == r.open.end())
            return Enter::kNotDevice;
        e = it->second;
        s = e->state.fetch_add(1, std::memory_order_seq_cst);
        closes = r.closes.load(std::memory_order_relaxed);
    }
    if (s & DeviceEntry::kClosing) {
        leave(e);
        return Enter::kClosed;
    }
    t_last.fd = fd;
    t_last.closes = closes;
    t_last.entry = e;
    *out = e;
    return Enter::kIn;
}

} // namespace

extern "C" {

PYRN_API void tovk_device_set_backend(const struct tovk_device_ops *ops)
{
    DeviceRegistry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    r.override_ops = ops;
}

PYRN_API void tovk_device_set_slot(enum tovk_device_kind kind, const struct tovk_device_ops *ops)
{
    if (kind < 0 || kind >= TOVK_DEVICE_KIND_COUNT)
        return;
    DeviceRegistry &r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    r.slots[kind] = ops;
}

PYRN_API enum tovk_device_kind tovk_device_select(const char **path_out)
{
    const char *path = VARNEL_DEVICE_NODE;
    tovk_device_kind kind;
    const char *env = std::getenv(TOVK_DEVICE_ENV);
    if (env && *env) {
        if (std::strcmp(env, "inproc") == 0) {
            kind = TOVK_DEVICE_INPROC;
        } else if (std::strncmp(env, "unix:", 5) == 0) {
            kind = TOVK_DEVICE_UNIX;
            path = env + 5;
        } else {
            kind = TOVK_DEVICE_CHARDEV;
            path = env;
        }
    } else if (is_char_device(VARNEL_DEVICE_NODE)) {
        kind = TOVK_DEVICE_CHARDEV;
    } else if (socket_listens(TOVK_DEFAULT_SOCKET_PATH)) {
        kind = TOVK_DEVICE_UNIX;
        path = TOVK_DEFAULT_SOCKET_PATH;
    } else {
        kind = TOVK_DEVICE_INPROC;
    }
    if (path_out)
        *path_out = path;
    return kind;
}

PYRN_API int tovk_open(const char *path, int flags)
{
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    if (is_device_path(path))
        return open_device(flags);
    return ::open(path, flags | O_CLOEXEC);
}

PYRN_API int tovk_close(int fd)
{
    DeviceRegistry &r = registry();
    DeviceEntry *e;
    uint32_t s;
    {
        // Marked closed in one hold of the lock: of two threads closing one
        // handle, only the first closes it, and the other is refused.
        std::lock_guard<std::mutex> g(r.mu);
        auto it = r.open.find(fd);
        if (it == r.open.end())
            return ::close(fd);
        e = it->second;
        if (e->state.load(std::memory_order_relaxed) & DeviceEntry::kClosing) {
            errno = EBADF;
            return -1;
        }
        // The close counts itself in as it marks the descriptor closed, so
        // that the entry stays this descriptor's while it hangs up.
        s = e->state.fetch_add(DeviceEntry::kClosing + 1, std::memory_order_seq_cst);
        r.closes.fetch_add(1, std::memory_order_seq_cst);
    }
    // Requests in flight keep the backend's descriptor until they return.
    // A backend whose close ends the sleeps of its requests (a receive
    // blocked on the driver host's stream) ends them now; the others sleep
    // on, as a request does in the kernel after a close of its descriptor by
    // another thread, and the last to return closes it.
    if ((s & DeviceEntry::kCount) != 0 && e->ops->hangup)
        e->ops->hangup(e->backend_fd);
    return leave(e);
}

PYRN_API int tovk_ioctl(int fd, unsigned long request, void *record)
{
    DeviceEntry *e = nullptr;
    switch (enter(fd, &e)) {
    case Enter::kNotDevice:
        return ::ioctl(fd, request, record);
    case Enter::kClosed:
        errno = EBADF;
        return -1;
    case Enter::kIn:
        break;
    }
    int rc = e->ops->ioctl(e->backend_fd, request, record);
    int saved = errno;
    leave(e);
    errno = saved;
    return rc;
}

PYRN_API int _tovk_open(const char *path, int flags) { return tovk_open(path, flags); }
PYRN_API int _tovk_close(int fd) { return tovk_close(fd); }
PYRN_API int _tovk_ioctl(int fd, unsigned long request, void *record)
{
    return tovk_ioctl(fd, request, record);
}

PYRN_API int _tovk_sysdep_open(int *fd)
{
    int d = tovk_open(VARNEL_DEVICE_NODE, O_RDONLY);
    if (d < 0)
        return 0;
    *fd = d;
    return 1;
}

PYRN_API int _tovk_sysdep_ioctl(LINE_STRUCT *line, unsigned long request, void *record)
{
    return tovk_ioctl(line->driver_handle, request, record);
}

PYRN_API void _tovk_sysdep_close(int *fd)
{
    if (fd && *fd >= 0) {
        tovk_close(*fd);
        *fd = -1;
    }
}

PYRN_API int _tovk_establish_driver_access(int *fd, tovk_ver *ver)
{
    int d = -1;
    if (!_tovk_sysdep_open(&d)) {
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "Accessing Driver: %s", _tovk_sysdep_get_perror_msg(errno));
        return 1;
    }
    std::memset(ver, 0, sizeof(*ver));
    if (tovk_ioctl(d, TOVK_GET_VERSION, ver) < 0) {
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "GET_VERSION: %s", _tovk_sysdep_get_perror_msg(errno));
    } else if (ver->ioctl_interface_ver == TOVK_IOCTL_INTERFACE_VER) {
        // Every attach asks again, while the threads of lines attached
        // before read the version as they build and parse packets: it is
        // written only when the driver answers another one.
        if (__atomic_load_n(&_tovk_pkt_version, __ATOMIC_RELAXED) != ver->pkt_ver)
            __atomic_store_n(&_tovk_pkt_version, ver->pkt_ver, __ATOMIC_RELAXED);
        _tovk_debug(nullptr, TOVK_DBG_INFO, "Driver V%d (Build %d, VELR V%d, Intrf V%d)",
                    (int)ver->driver_ver, (int)ver->build_num, (int)ver->velr_ver,
                    (int)ver->ioctl_interface_ver);
        *fd = d;
        return 0;
    } else {
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "Incompatible driver versions.");
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "Got V%d w/interface V%d, expecting interface V%d",
                    (int)ver->driver_ver, (int)ver->ioctl_interface_ver, TOVK_IOCTL_INTERFACE_VER);
    }
    _tovk_sysdep_close(&d);
    return 2;
}

PYRN_API void _tovk_destroy_driver_access(int *fd) { _tovk_sysdep_close(fd); }

PYRN_API uint32_t _tovk_do_times_x(int fd)
{
    int d = fd;
    bool own = false;
    if (d == -1) {
        tovk_ver ver;
        if (_tovk_establish_driver_access(&d, &ver) != 0)
            return _tovk_sysdep_times();
        own = true;
    }
    tovk_time_info ti;
    std::memset(&ti, 0, sizeof(ti));
    int rc = tovk_ioctl(d, TOVK_GET_TIME_INFO, &ti);
    if (own)
        _tovk_sysdep_close(&d);
    if (rc < 0 || ti.err != 0)
        return _tovk_sysdep_times();
    _tovk_driver_hz = ti.hz_value;
    return ti.time_value;
}

PYRN_API int tovk_driver_reinit(void)
{
    int d = -1;
    if (!_tovk_sysdep_open(&d))
        return -1;
    tovk_ver ver;
    std::memset(&ver, 0, sizeof(ver));
    if (tovk_ioctl(d, TOVK_GET_VERSION, &ver) < 0 || ver.ioctl_interface_ver != TOVK_IOCTL_INTERFACE_VER) {
        _tovk_sysdep_close(&d);
        errno = ENOTTY;
        return -1;
    }
    int rc = tovk_ioctl(d, TOVK_DRIVER_REINIT, nullptr);
    int saved = errno;
    _tovk_sysdep_close(&d);
    errno = saved;
    return rc;
}

} // extern "C"
