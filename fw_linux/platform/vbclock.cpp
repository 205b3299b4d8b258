// The real clocks and the manual clock behind the board's clock interface.
#include "vbclock.h"

#include <atomic>
#include <cerrno>
#include <poll.h>

namespace {

clockid_t g_boardClock = CLOCK_MONOTONIC;
// Conditions can wait on the monotonic clock or the time of day only.
clockid_t g_condClock = CLOCK_MONOTONIC;

int real_gettime(VbClockKind kind, struct timespec *ts)
{
    return clock_gettime(kind == VB_CLOCK_WALL ? CLOCK_REALTIME : g_boardClock, ts) == 0 ? 0 : -1;
}

void real_sleep_ms(uint32_t ms)
{
    struct timespec req = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
}

// The board clock's deadline moved onto the condition's clock.
struct timespec to_cond_clock(const struct timespec *deadline)
{
    if (g_condClock == g_boardClock)
        return *deadline;
    struct timespec now_b, now_c;
    clock_gettime(g_boardClock, &now_b);
    clock_gettime(g_condClock, &now_c);
    int64_t left_ns = (deadline->tv_sec - now_b.tv_sec) * 1000000000LL + (deadline->tv_nsec - now_b.tv_nsec);
    if (left_ns < 0)
        left_ns = 0;
    int64_t t = now_c.tv_nsec + left_ns;
    struct timespec out = {now_c.tv_sec + static_cast<time_t>(t / 1000000000LL), static_cast<long>(t % 1000000000LL)};
    return out;
}

int real_cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *deadline)
{
    struct timespec d = to_cond_clock(deadline);
    int rc;
    do {
        rc = pthread_cond_timedwait(cond, mutex, &d);
    } while (rc == EINTR);
    return rc == ETIMEDOUT ? ETIMEDOUT : 0;
}

int real_poll_until(int fd, const struct timespec *deadline)
{
    for (;;) {
        int timeout = -1;
        if (deadline) {
            struct timespec now;
            clock_gettime(g_boardClock, &now);
            int64_t left_ns = (deadline->tv_sec - now.tv_sec) * 1000000000LL + (deadline->tv_nsec - now.tv_nsec);
            if (left_ns <= 0)
                return 0;
            timeout = static_cast<int>((left_ns + 999999) / 1000000);
        }
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, timeout);
        if (rc > 0)
            return 1;
        if (rc < 0 && errno != EINTR)
            return -1;
    }
}

const VbClockOps kRealClock = {real_gettime, real_sleep_ms, real_cond_wait_until, real_poll_until};
std::atomic<const VbClockOps *> g_ops{&kRealClock};

// Manual clock: nanoseconds since an arbitrary origin.
std::atomic<uint64_t> g_manualNs{0};
constexpr uint64_t kWallOrigin = 1700000000ULL; // the time of day the manual clock starts from

int manual_gettime(VbClockKind kind, struct timespec *ts)
{
    uint64_t ns = g_manualNs.load();
    ts->tv_sec = static_cast<time_t>(ns / 1000000000ULL + (kind == VB_CLOCK_WALL ? kWallOrigin : 0));
    ts->tv_nsec = static_cast<long>(ns % 1000000000ULL);
    return 0;
}

void manual_sleep_ms(uint32_t ms) { g_manualNs.fetch_add(uint64_t(ms) * 1000000ULL); }

// The deadlines of the timed waits in progress on the manual clock. A waiter
// looks at the clock once per millisecond of real time, so for up to that
// long after the clock has passed its deadline it still sleeps; a test that
// waits for the board to be idle asks here whether such a waiter is due.
// A wait that finds no free slot is counted apart and makes the board due.
constexpr int kWaitSlots = 128;
std::atomic<uint64_t> g_waitDeadlineNs[kWaitSlots];
std::atomic<int> g_waitsUnslotted{0};

uint64_t ts_ns(const struct timespec *ts) { return uint64_t(ts->tv_sec) * 1000000000ULL + uint64_t(ts->tv_nsec); }

// Holds a deadline in a slot for the length of one wait.
class WaitSlot {
public:
    explicit WaitSlot(const struct timespec *deadline)
    {
        if (!deadline)
            return;
        const uint64_t d = ts_ns(deadline) ? ts_ns(deadline) : 1;
        for (int i = 0; i < kWaitSlots; i++) {
            uint64_t free = 0;
            if (g_waitDeadlineNs[i].compare_exchange_strong(free, d)) {
                slot_ = i;
                return;
            }
        }
        g_waitsUnslotted.fetch_add(1);
        unslotted_ = true;
    }
    ~WaitSlot()
    {
        if (slot_ >= 0)
            g_waitDeadlineNs[slot_].store(0);
        if (unslotted_)
            g_waitsUnslotted.fetch_sub(1);
    }
    WaitSlot(const WaitSlot &) = delete;
    WaitSlot &operator=(const WaitSlot &) = delete;

private:
    int slot_ = -1;
    bool unslotted_ = false;
};

bool manual_passed(const struct timespec *deadline)
{
    struct timespec now;
    manual_gettime(VB_CLOCK_BOARD, &now);
    return now.tv_sec > deadline->tv_sec || (now.tv_sec == deadline->tv_sec && now.tv_nsec >= deadline->tv_nsec);
}

int manual_cond_wait_until(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *deadline)
{
    WaitSlot held(deadline);
    if (manual_passed(deadline))
        return ETIMEDOUT;
    struct timespec d;
    clock_gettime(g_condClock, &d);
    d.tv_nsec += 1000000L;
    if (d.tv_nsec >= 1000000000L) {
        d.tv_sec++;
        d.tv_nsec -= 1000000000L;
    }
    // A slice of real time ends as a possible wake-up: a signal that meets
    // the slice timing out is not seen by this waiter, so the caller checks
    // its condition again, as after any spurious wake-up.
    pthread_cond_timedwait(cond, mutex, &d);
    return manual_passed(deadline) ? ETIMEDOUT : 0;
}

int manual_poll_until(int fd, const struct timespec *deadline)
{
    WaitSlot held(deadline);
    for (;;) {
        if (deadline && manual_passed(deadline))
            return 0;
        struct pollfd p = {fd, POLLIN, 0};
        int rc = poll(&p, 1, 1);
        if (rc > 0)
            return 1;
        if (rc < 0 && errno != EINTR)
            return -1;
    }
}

const VbClockOps kManualClock = {manual_gettime, manual_sleep_ms, manual_cond_wait_until, manual_poll_until};

} // namespace

extern "C" {

void vbclock_install(const VbClockOps *ops) { g_ops.store(ops ? ops : &kRealClock); }

const VbClockOps *vbclock_ops(void) { return g_ops.load(std::memory_order_relaxed); }

int vbclock_choose(void)
{
    static const clockid_t order[] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_PROCESS_CPUTIME_ID};
    for (clockid_t id : order) {
        struct timespec res;
        if (clock_getres(id, &res) == 0) {
            g_boardClock = id;
            g_condClock = id == CLOCK_PROCESS_CPUTIME_ID ? CLOCK_REALTIME : id;
            return 0;
        }
    }
    return -1;
}

int vbclock_condinit(pthread_cond_t *cond)
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, g_condClock);
    int rc = pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
    return rc;
}

int vbclock_now(struct timespec *ts) { return vbclock_ops()->gettime(VB_CLOCK_BOARD, ts); }

uint64_t vbclock_now_ms(void)
{
    struct timespec ts;
    if (vbclock_now(&ts) != 0)
        return 0;
    return uint64_t(ts.tv_sec) * 1000ULL + uint64_t(ts.tv_nsec) / 1000000ULL;
}

void vbclock_add_ms(struct timespec *ts, uint64_t ms)
{
    ts->tv_sec += static_cast<time_t>(ms / 1000);
    ts->tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec++;
        ts->tv_nsec -= 1000000000L;
    }
}

int64_t vbclock_ts_ms(const struct timespec *ts) { return int64_t(ts->tv_sec) * 1000 + ts->tv_nsec / 1000000; }

void vbclock_manual_install(uint64_t start_ms)
{
    g_manualNs.store(start_ms * 1000000ULL);
    vbclock_install(&kManualClock);
}

void vbclock_manual_advance(uint64_t ms) { g_manualNs.fetch_add(ms * 1000000ULL); }

uint64_t vbclock_manual_ms(void) { return g_manualNs.load() / 1000000ULL; }

int vbclock_manual_waits_due(void)
{
    const uint64_t now = g_manualNs.load();
    int due = g_waitsUnslotted.load();
    for (int i = 0; i < kWaitSlots; i++) {
        const uint64_t d = g_waitDeadlineNs[i].load();
        if (d && d <= now)
            due++;
    }
    return due;
}

} // extern "C"
