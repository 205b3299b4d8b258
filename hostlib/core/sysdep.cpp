// System services of the host library: error texts, directory listing, the
// millisecond clock, the three process-local critical sections and the
// cross-process lock files.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>

#include "tovk_os.h"

namespace {

std::atomic<uint32_t (*)(void)> g_millitime_source{nullptr};
std::atomic<uint32_t> g_lock_retry_ms{1000};

// Process-local critical sections: plain mutexes, constructed statically
// (std::mutex has a constexpr constructor, so no initialiser runs).
std::mutex g_crit_secs[TOVK_NUM_CRIT_SECS];

uint32_t system_millitime()
{
    struct tms t;
    clock_t ticks = ::times(&t);
    static const long hz = [] {
        long v = ::sysconf(_SC_CLK_TCK);
        return v > 0 ? v : 100;
    }();
    // Scale in 64 bits so the result wraps like a 32-bit millisecond count.
    return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<unsigned long>(ticks)) * 1000u /
                                 static_cast<uint64_t>(hz));
}

void sleep_ms(uint32_t ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Writes our process id as the lock's owner (for people looking at the
// file: whether a lock is held is what flock() says, not the id).
void write_owner(int fd)
{
    char pid[24];
    int n = std::snprintf(pid, sizeof(pid), "%ld\n", static_cast<long>(::getpid()));
    if (::ftruncate(fd, 0) != 0 || n <= 0 || ::pwrite(fd, pid, static_cast<size_t>(n), 0) != n) {
        // The lock holds without the id.
    }
}

// Nonzero when the path still names the file open on fd.
bool path_names(const char *path, int fd)
{
    struct stat held, now;
    return ::fstat(fd, &held) == 0 && ::lstat(path, &now) == 0 && held.st_dev == now.st_dev &&
           held.st_ino == now.st_ino;
}

// Creates the lock file already locked and with its owner written: the
// file is made under a unique name beside the path, locked, written and only
// then linked to the path (link never replaces a name nor follows a
// symlink there), so nobody ever sees a lock file that its creator does
// not hold yet. The descriptor, or -1 with errno (EEXIST: the path is
// taken).
int create_locked(const char *path)
{
    char tmp[TOVK_LOCK_PATH_MAX + 16];
    int n = std::snprintf(tmp, sizeof(tmp), "%s.XXXXXX", path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(tmp)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::mkostemp(tmp, O_CLOEXEC);
    if (fd < 0)
        return -1;
    ::fchmod(fd, 0700);
    ::flock(fd, LOCK_EX);
    write_owner(fd);
    int r = ::link(tmp, path);
    int err = errno;
    ::unlink(tmp);
    if (r != 0) {
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// A lock file is held for exactly as long as its holder keeps flock() on
// it, and flock() ends with the holder's process, however it ends. An
// existing lock file whose flock() we get at once is therefore stale,
// whatever process id it names (a crashed holder, a reused id, another
// user's or another pid namespace's process): we keep that flock, check that
// the path still names the file (its holder removes it while still holding
// it, so a file unlinked meanwhile is not taken) and write our id. The
// descriptor of the lock now ours, or -1 (*retry: try again at once).
int take_if_stale(const char *path, bool *retry)
{
    *retry = false;
    int fd = ::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == EACCES)
        fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);  // can only be removed
    if (fd < 0) {
        *retry = errno == ENOENT;  // gone meanwhile
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return -1;  // held
    }
    if (!path_names(path, fd)) {
        // Released (or replaced) between our open and our flock.
        ::close(fd);
        *retry = true;
        return -1;
    }
    int mode = ::fcntl(fd, F_GETFL);
    if (mode >= 0 && (mode & O_ACCMODE) == O_RDWR) {
        write_owner(fd);
        return fd;
    }
    // Not ours to write: remove it while holding it and create our own.
    *retry = ::unlink(path) == 0;
    ::close(fd);
    return -1;
}

} // namespace

extern "C" {

PYRN_API const char *_tovk_sysdep_get_perror_msg(int err)
{
    thread_local char buf[128];
    // GNU strerror_r may return a static text instead of filling buf.
    const char *s = strerror_r(err, buf, sizeof(buf));
    return s ? s : "Unknown error";
}

PYRN_API void *_tovk_opendir(const char *path) { return path ? ::opendir(path) : nullptr; }

PYRN_API const char *_tovk_readdir(void *dir)
{
    if (!dir)
        return nullptr;
    struct dirent *e = ::readdir(static_cast<DIR *>(dir));
    return e ? e->d_name : nullptr;
}

PYRN_API void _tovk_closedir(void *dir)
{
    if (dir)
        ::closedir(static_cast<DIR *>(dir));
}

PYRN_API uint32_t _tovk_sysdep_times(void)
{
    struct tms t;
    return static_cast<uint32_t>(static_cast<unsigned long>(::times(&t)));
}

PYRN_API uint32_t _tovk_sysdep_millitime(void)
{
    uint32_t (*src)(void) = g_millitime_source.load(std::memory_order_acquire);
    return src ? src() : system_millitime();
}

PYRN_API void tovk_sysdep_set_millitime_source(uint32_t (*source)(void))
{
    g_millitime_source.store(source, std::memory_order_release);
}

PYRN_API void *_tovk_sysdep_enter_crit_sec(int index)
{
    if (index < 0 || index >= TOVK_NUM_CRIT_SECS)
        return nullptr;
    g_crit_secs[index].lock();
    return &g_crit_secs[index];
}

PYRN_API void _tovk_sysdep_leave_crit_sec(void *handle)
{
    if (handle)
        static_cast<std::mutex *>(handle)->unlock();
}

PYRN_API int _tovk_lock_file_path(const char *name, char *buf, unsigned size)
{
    if (!name || !buf || size == 0)
        return -1;
    bool has_dir = std::strchr(name, '/') || std::strchr(name, '\\');
    int n = std::snprintf(buf, size, has_dir ? "%s.zqdb.lck" : "/tmp/%s.zqdb.lck", name);
    if (n < 0 || static_cast<unsigned>(n) >= size || n > TOVK_LOCK_PATH_MAX) {
        buf[0] = '\0';
        return -1;
    }
    return n;
}

PYRN_API void tovk_sysdep_set_lock_retry_ms(uint32_t ms) { g_lock_retry_ms.store(ms); }

PYRN_API int _tovk_sysdep_lock_across_procs(const char *name)
{
    char path[TOVK_LOCK_PATH_MAX + 1];
    if (_tovk_lock_file_path(name, path, sizeof(path)) < 0)
        return -1;
    for (int attempt = 0; attempt < TOVK_LOCK_ATTEMPTS; ++attempt) {
        int fd = create_locked(path);
        if (fd < 0 && (errno == EPERM || errno == EOPNOTSUPP)) {
            // A file system without hard links: create the lock in place.
            fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
            if (fd >= 0) {
                ::flock(fd, LOCK_EX);
                write_owner(fd);
            }
        }
        if (fd >= 0)
            return fd;
        if (errno != EEXIST && errno != EINTR)
            return -1;  // no such folder, no permission: waiting cannot help
        bool retry = false;
        fd = take_if_stale(path, &retry);
        if (fd >= 0)
            return fd;
        if (retry)
            continue;  // the lock went away meanwhile: try again at once
        if (attempt + 1 < TOVK_LOCK_ATTEMPTS)
            sleep_ms(g_lock_retry_ms.load());
    }
    return -1;
}

PYRN_API void _tovk_sysdep_unlock_across_procs(const char *name, int fd)
{
    if (fd < 0)
        return;
    char path[TOVK_LOCK_PATH_MAX + 1];
    // Remove while still holding the file, so nobody judges it stale in
    // between, and only when the path still names our own lock file.
    if (_tovk_lock_file_path(name, path, sizeof(path)) >= 0 && path_names(path, fd))
        ::unlink(path);
    ::close(fd);
}

} // extern "C"
