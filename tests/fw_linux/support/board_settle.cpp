#include "board_settle.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <time.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vbclock.h"

namespace vbtest {

namespace {

// The scheduler state of a thread of this process ('R' running or ready,
// 'S' asleep, ...); 0 when the thread has gone. Read with plain system calls:
// a test looks several times a step, thousands of steps a call.
char thread_state(int task_dir, const char *tid)
{
    char path[48];
    snprintf(path, sizeof path, "%s/stat", tid);
    const int fd = openat(task_dir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0)
        return 0;
    buf[n] = 0;
    // "tid (name) S ...": the name may hold spaces and parentheses.
    const char *close = strrchr(buf, ')');
    return close && close[1] == ' ' ? close[2] : 0;
}

bool others_idle()
{
    char self[16];
    snprintf(self, sizeof self, "%ld", long(syscall(SYS_gettid)));
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return true; // nothing to look at: the caller's own bound paces it
    bool idle = true;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.' || strcmp(e->d_name, self) == 0)
            continue;
        if (thread_state(dirfd(d), e->d_name) == 'R') {
            idle = false;
            break;
        }
    }
    closedir(d);
    return idle;
}

} // namespace

bool SettleBoard(std::chrono::microseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    // A thread that wakes another and goes to sleep between our looks at
    // the two would pass one look unseen; a second look catches the one it woke.
    int quiet = 0;
    int looks = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (vbclock_manual_waits_due() == 0 && others_idle()) {
            if (++quiet >= 2)
                return true;
        } else {
            quiet = 0;
        }
        // A board at work for long (a modem's block, the far end's page)
        // is left the processors rather than asked again at once.
        if (++looks > 16) {
            const timespec pause = {0, 50 * 1000};
            nanosleep(&pause, nullptr);
        } else {
            sched_yield();
        }
    }
    return false;
}

} // namespace vbtest
