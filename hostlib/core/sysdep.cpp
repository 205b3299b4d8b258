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
#include <signal.h>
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

// Reads the owner's process id from a lock file; 0 when there is none.
long read_owner(int fd)
{
    char buf[32];
    ssize_t n = ::pread(fd, buf, sizeof(buf) - 1, 0);
    if (n <= 0)
        return 0;
    buf[n] = '\0';
    char *end = nullptr;
    long pid = std::strtol(buf, &end, 10);
    if (end == buf || pid <= 0)
        return 0;
    return pid;
}

// A lock file whose owner process no longer exists is removed, so a crashed
// locker does not make every later process wait and fail. The owner holds
// flock() on its file for as long as it holds the lock; the remover takes
// that flock first and checks that the path still names the same file, so
// two processes clearing one stale lock cannot remove a fresh one.
bool remove_if_stale(const char *path)
{
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;  // gone meanwhile: try again at once
    bool removed = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        long pid = read_owner(fd);
        struct stat held, now;
        if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH &&
            ::fstat(fd, &held) == 0 && ::lstat(path, &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino) {
            removed = ::unlink(path) == 0;
        }
        ::flock(fd, LOCK_UN);
    }
    ::close(fd);
    return removed;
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
        int fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
        if (fd >= 0) {
            ::flock(fd, LOCK_EX);
            char pid[24];
            int n = std::snprintf(pid, sizeof(pid), "%ld\n", static_cast<long>(::getpid()));
            if (n > 0 && ::write(fd, pid, static_cast<size_t>(n)) != n) {
                // The lock holds without the id; only stale detection is lost.
            }
            return fd;
        }
        if (errno != EEXIST && errno != EINTR)
            return -1;  // no such folder, no permission: waiting cannot help
        if (remove_if_stale(path))
            continue;  // the stale lock is gone: try again at once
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
    struct stat held, now;
    if (_tovk_lock_file_path(name, path, sizeof(path)) >= 0 && ::fstat(fd, &held) == 0 &&
        ::lstat(path, &now) == 0 && held.st_dev == now.st_dev && held.st_ino == now.st_ino)
        ::unlink(path);
    ::close(fd);
}

} // extern "C"
