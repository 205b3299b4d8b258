// The heartbeat task "HRTBT": at a fixed period it sets event bits on up to
// two events; the data movers use it as their 10 ms clock. Commands reach
// it through a pipe. Ticks are kept on a grid of the period from the last
// command, so they do not drift by the time each tick takes.
#include <cerrno>
#include <mutex>
#include <unistd.h>

#include "fwutil.h"
#include "oss.h"
#include "timer_svc.h"
#include "vbclock.h"

namespace {

enum : uint32_t { HB_SET = 2, HB_STOP = 3 };

struct Heartbeat {
    std::mutex lock;
    int readFd = -1;
    int writeFd = -1;
    bool taskMade = false;
    bool stopped = false; // the board stops: no heartbeat is made any more
    OSS_TaskId task;
};
Heartbeat g_hb;

struct Slot {
    OSS_Event event;
    uint32_t bits;
};

void heartbeat_task(void *arg)
{
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    Slot slots[2] = {};
    uint32_t period = 0; // none until the first command
    struct timespec next = {};
    for (;;) {
        int r = vbclock_ops()->poll_until(fd, period ? &next : nullptr);
        if (r < 0)
            break;
        if (r == 0) {
            for (const Slot &s : slots)
                if (s.event)
                    OSS_SendEvent(s.event, s.bits);
            vbclock_add_ms(&next, period);
            struct timespec now;
            vbclock_now(&now);
            // Fell behind (the next beat's time has passed already): start a
            // fresh grid. A beat due just now is not late: it fires at once
            // (taken as late, the clock reaching it while this beat was sent
            // would lose it).
            if (vbclock_ts_ms(&next) < vbclock_ts_ms(&now)) {
                next = now;
                vbclock_add_ms(&next, period);
            }
            continue;
        }
        HeartbeatCmd cmd;
        ssize_t n = read(fd, &cmd, sizeof cmd);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof cmd) || cmd.command == HB_STOP)
            break;
        if (cmd.command == HB_SET) {
            // A second registration with the running period joins the grid:
            // starting it afresh would put off the beat that is due.
            const bool fresh = period != cmd.period;
            period = cmd.period;
            if (cmd.bits & 1)
                slots[0] = {cmd.event, static_cast<uint32_t>(cmd.bits)};
            if (cmd.bits & 2)
                slots[1] = {cmd.event, static_cast<uint32_t>(cmd.bits)};
            if (fresh) {
                vbclock_now(&next);
                vbclock_add_ms(&next, period);
            }
        }
    }
    std::lock_guard<std::mutex> g(g_hb.lock);
    close(g_hb.readFd);
    close(g_hb.writeFd);
    g_hb.readFd = g_hb.writeFd = -1;
}

bool write_cmd(const HeartbeatCmd &cmd)
{
    if (g_hb.writeFd < 0)
        return false;
    ssize_t n;
    do {
        n = write(g_hb.writeFd, &cmd, sizeof cmd);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof cmd);
}

} // namespace

void ts_heartbeat_stop(void)
{
    OSS_TaskId task;
    {
        std::lock_guard<std::mutex> g(g_hb.lock);
        g_hb.stopped = true;
        if (!g_hb.taskMade)
            return;
        HeartbeatCmd cmd = {HB_STOP, 0, nullptr, 0};
        write_cmd(cmd);
        task = g_hb.task;
        g_hb.taskMade = false;
    }
    OSS_JoinTask(task);
}

extern "C" {

int TS_SetPeriodicEvent(OSS_Event event, uint32_t bits, uint32_t periodMs)
{
    std::lock_guard<std::mutex> g(g_hb.lock);
    if (g_hb.stopped)
        return 0;
    if (!g_hb.taskMade) {
        int fds[2];
        if (pipe(fds) != 0) {
            crash("ts_SetPeriodicEvent: could not create pipe, errno = %d", errno);
            return 0;
        }
        int rc = OSS_CreateTask("HRTBT", 115, 4096, 0, heartbeat_task,
                                reinterpret_cast<void *>(static_cast<intptr_t>(fds[0])), &g_hb.task);
        if (rc != 0) {
            close(fds[0]);
            close(fds[1]);
            crash("ts_SetPeriodicEvent: could not create heartbeat task, status = %d", rc);
            return 0;
        }
        g_hb.readFd = fds[0];
        g_hb.writeFd = fds[1];
        g_hb.taskMade = true;
    }
    HeartbeatCmd cmd = {HB_SET, periodMs, event, bits};
    return write_cmd(cmd) ? 1 : 0;
}

} // extern "C"
