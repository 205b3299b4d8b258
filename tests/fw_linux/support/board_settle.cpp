#include "board_settle.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vbclock.h"

namespace vbtest {

namespace {

// The scheduler state of a thread of this process ('R' running or ready,
// 'S' asleep, ...); 0 when the thread has gone.
char thread_state(const char *tid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/self/task/%s/stat", tid);
    FILE *f = fopen(path, "re");
    if (!f)
        return 0;
    char buf[512];
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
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
        if (thread_state(e->d_name) == 'R') {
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
    while (std::chrono::steady_clock::now() < until) {
        if (vbclock_manual_waits_due() == 0 && others_idle()) {
            if (++quiet >= 2)
                return true;
        } else {
            quiet = 0;
        }
        sched_yield();
    }
    return false;
}

} // namespace vbtest
