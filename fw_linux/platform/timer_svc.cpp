// The timer service. A fixed pool of timer records, a free list and a list
// of armed timers sorted by deadline; the task "TMR_" sleeps until the
// earliest deadline and sends each due timer's expiry message to its owner's
// queue. Deadlines run on the board clock (monotonic), so a step of the
// time of day moves no timer.
#include <cerrno>
#include <cstring>

#include "fwutil.h"
#include "ods.h"
#include "oss.h"
#include "timer_svc.h"
#include "vbclock.h"

namespace {

enum : uint32_t { CMD_NONE = 0, CMD_RECOMPUTE = 2, CMD_STOP = 3 };
constexpr uint64_t kIdleWaitMs = 5000; // with nothing armed, look again after 5 s
constexpr uint64_t kFireWindowMs = 10; // timers due within 10 ms fire together

struct TimerService {
    TsTimer pool[TS_POOL_SIZE];
    TsTimer anchor; // heads the circular list of armed timers
    TsTimer *freeHead;
    OSS_CritRegion lock; // the timer-service lock, recursive
    pthread_mutex_t ctlMutex;
    pthread_cond_t ctlCond;
    uint32_t command;
    bool ready;
    bool taskMade;
    OSS_TaskId task;
};
TimerService g_ts;

int64_t deadline_ms(const TsTimer *t) { return t->deadlineSec * 1000 + t->deadlineNsec / 1000000; }

// A handle is checked by its address before any field is read: inside the
// pool, on a record boundary, and the record of its own index.
bool valid(const TsTimer *t)
{
    uintptr_t p = reinterpret_cast<uintptr_t>(t);
    uintptr_t lo = reinterpret_cast<uintptr_t>(&g_ts.pool[0]);
    uintptr_t hi = reinterpret_cast<uintptr_t>(&g_ts.pool[TS_POOL_SIZE]);
    if (!g_ts.ready || p < lo || p >= hi || (p - lo) % sizeof(TsTimer) != 0)
        return false;
    return t->index == (p - lo) / sizeof(TsTimer);
}

TsTimer *first_armed() { return g_ts.anchor.next == &g_ts.anchor ? nullptr : g_ts.anchor.next; }

void unlink_armed(TsTimer *t)
{
    t->prev->next = t->next;
    t->next->prev = t->prev;
    t->next = t->prev = nullptr;
}

void tell_task(uint32_t cmd)
{
    pthread_mutex_lock(&g_ts.ctlMutex);
    if (g_ts.command != CMD_STOP)
        g_ts.command = cmd;
    pthread_cond_signal(&g_ts.ctlCond);
    pthread_mutex_unlock(&g_ts.ctlMutex);
}

struct TsLock {
    TsLock() { OSS_EnterCriticalRegion(&g_ts.lock); }
    ~TsLock() { OSS_LeaveCriticalRegion(&g_ts.lock); }
};

void expire(TsTimer *t)
{
    ZqTimerExpiry msg = {ZQ_SRC_TIMER, static_cast<uint16_t>(t->channel), t->generation, t->cookie};
    unlink_armed(t);
    t->state = TS_IDLE;
    OSS_SendMessage(t->queue, &msg, sizeof msg, 0); // a full queue loses it
}

struct timespec next_deadline()
{
    struct timespec d;
    TsTimer *f = first_armed();
    if (f) {
        d.tv_sec = static_cast<time_t>(f->deadlineSec);
        d.tv_nsec = static_cast<long>(f->deadlineNsec);
    } else {
        vbclock_now(&d);
        vbclock_add_ms(&d, kIdleWaitMs);
    }
    return d;
}

void timer_task(void *)
{
    struct timespec deadline;
    vbclock_now(&deadline);
    vbclock_add_ms(&deadline, kIdleWaitMs);
    for (;;) {
        pthread_mutex_lock(&g_ts.ctlMutex);
        bool timedOut = false;
        while (g_ts.command == CMD_NONE && !timedOut)
            timedOut = vbclock_ops()->cond_wait_until(&g_ts.ctlCond, &g_ts.ctlMutex, &deadline) == ETIMEDOUT;
        uint32_t cmd = g_ts.command;
        g_ts.command = CMD_NONE;
        pthread_mutex_unlock(&g_ts.ctlMutex);

        if (cmd == CMD_STOP)
            break;
        TsLock lock;
        if (cmd == CMD_NONE) {
            int64_t limit = static_cast<int64_t>(vbclock_now_ms() + kFireWindowMs);
            for (TsTimer *f; (f = first_armed()) && deadline_ms(f) < limit;)
                expire(f);
        }
        deadline = next_deadline();
    }
    // At the stop every timer still armed fires, in deadline order.
    TsLock lock;
    for (TsTimer *f; (f = first_armed());)
        expire(f);
}

int TimerTask_InitFinishImpl()
{
    memset(g_ts.pool, 0, sizeof g_ts.pool);
    g_ts.freeHead = nullptr;
    for (int i = TS_POOL_SIZE - 1; i >= 0; i--) {
        g_ts.pool[i].index = static_cast<uint32_t>(i);
        g_ts.pool[i].state = TS_FREE_NEVER;
        g_ts.pool[i].next = g_ts.freeHead;
        g_ts.freeHead = &g_ts.pool[i];
    }
    g_ts.anchor.next = g_ts.anchor.prev = &g_ts.anchor;
    g_ts.command = CMD_NONE;
    if (!g_ts.lock && OSS_CreateCriticalRegion(&g_ts.lock) != 0)
        return OSS_FAIL;
    pthread_mutex_init(&g_ts.ctlMutex, nullptr);
    vbclock_condinit(&g_ts.ctlCond);
    g_ts.ready = true;
    int rc = OSS_CreateTask("TMR_", 115, 4096, 0, timer_task, nullptr, &g_ts.task);
    if (rc != 0)
        return rc;
    g_ts.taskMade = true;
    return ODS_Create("/TIMERINFO/TASKID", ODS_task, static_cast<uintptr_t>(g_ts.task));
}

} // namespace

void ts_heartbeat_stop(void);

extern "C" {

int TimerTask_InitStart(void)
{
    if (!ODS_AnchorValid())
        return ODS_BADANCHOR;
    int rc = ODS_Mkdir("/TIMERINFO", 10);
    if (rc != 0)
        return rc;
    return ODS_Create("/TIMERINFO/InitFunc", ODS_function, reinterpret_cast<uintptr_t>(&TimerTask_InitFinish));
}

int TimerTask_InitFinish(void) { return TimerTask_InitFinishImpl(); }

TsTimer *TS_CreateTimer(void)
{
    if (!g_ts.ready)
        return nullptr;
    TsLock lock;
    TsTimer *t = g_ts.freeHead;
    // The last free record is never handed out.
    if (!t || !t->next) {
        crash("TS_CreateTimer(): all timers allocated");
        return nullptr;
    }
    g_ts.freeHead = t->next;
    t->next = t->prev = nullptr;
    t->state = TS_IDLE;
    return t;
}

int TS_SetTimer(TsTimer *timer, uint32_t ms, uint32_t cookie, uint32_t channel, OSS_QueueId owner)
{
    if (!valid(timer)) {
        crash("TS_SetTimer(): attempt to set a timer with an invalid handle");
        return 0;
    }
    bool wake;
    {
        TsLock lock;
        if (timer->state != TS_IDLE && timer->state != TS_ARMED) {
            crash("TS_SetTimer(): attempt to set a timer with an invalid handle");
            return 0;
        }
        bool wasFirst = first_armed() == timer;
        if (timer->state == TS_ARMED)
            unlink_armed(timer);
        timer->generation++;
        struct timespec d;
        vbclock_now(&d);
        vbclock_add_ms(&d, ms);
        timer->deadlineSec = d.tv_sec;
        timer->deadlineNsec = d.tv_nsec;
        timer->cookie = cookie;
        timer->channel = channel;
        timer->queue = owner;
        timer->state = TS_ARMED;
        // After every timer with an equal or earlier deadline, in whole ms;
        // searched from the back, where new deadlines usually go.
        int64_t dms = deadline_ms(timer);
        TsTimer *after = g_ts.anchor.prev;
        while (after != &g_ts.anchor && deadline_ms(after) > dms)
            after = after->prev;
        timer->prev = after;
        timer->next = after->next;
        after->next->prev = timer;
        after->next = timer;
        wake = wasFirst || first_armed() == timer;
    }
    if (wake)
        tell_task(CMD_RECOMPUTE);
    return 1;
}

int TS_CancelTimer(TsTimer *timer)
{
    if (!valid(timer)) {
        crash("TS_CancelTimer(): attempt to cancel a timer with an invalid handle");
        return 0;
    }
    bool wake;
    {
        TsLock lock;
        // An expiry already sent (the timer idle again) belongs to the
        // arming cancelled here as much as a pending one.
        timer->generation++;
        if (timer->state != TS_ARMED)
            return 0;
        bool wasFirst = first_armed() == timer;
        unlink_armed(timer);
        timer->state = TS_IDLE;
        wake = wasFirst && first_armed();
    }
    if (wake)
        tell_task(CMD_RECOMPUTE);
    return 1;
}

int TS_DeleteTimer(TsTimer *timer)
{
    if (!valid(timer))
        return 0;
    TsLock lock;
    if (timer->state != TS_IDLE && timer->state != TS_ARMED)
        return 0;
    TS_CancelTimer(timer);
    timer->state = TS_FREE;
    timer->next = g_ts.freeHead;
    g_ts.freeHead = timer;
    return 1;
}

uint16_t TS_TimerGeneration(const TsTimer *timer)
{
    if (!valid(timer))
        return 0;
    TsLock lock;
    return timer->generation;
}

// The lock and the control condition stay: facility tasks still running at
// this point may set or cancel timers, which then simply never fire.
void TS_StopTimerSvc(void)
{
    ts_heartbeat_stop();
    if (!g_ts.taskMade)
        return;
    tell_task(CMD_STOP);
    OSS_JoinTask(g_ts.task);
    g_ts.taskMade = false;
}

} // extern "C"
