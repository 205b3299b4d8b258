// The board's one clock. Every time the operating services read (OSS_ times,
// timed receives and event waits, sleeps), the timer task's deadlines and the
// heartbeat's ticks go through this interface, so tests can install a manual
// clock and move time on by hand.
#ifndef VBCLOCK_H
#define VBCLOCK_H

#include <pthread.h>
#include <stdint.h>
#include <time.h>

extern "C" {

enum VbClockKind {
    VB_CLOCK_BOARD = 0, // the clock OSS_init chose (monotonic when it can be read)
    VB_CLOCK_WALL = 1,  // the time of day, for OSS_TimeGet only
};

struct VbClockOps {
    // Reads the clock; 0 or -1 when it cannot be read.
    int (*gettime)(VbClockKind kind, struct timespec *ts);
    // Sleeps for ms milliseconds of this clock.
    void (*sleep_ms)(uint32_t ms);
    // pthread_cond_timedwait with a deadline on the board clock, for a
    // condition made by vbclock_condinit: 0 when woken (possibly without a
    // signal, so callers check their condition in a loop), ETIMEDOUT once
    // the deadline has passed.
    int (*cond_wait_until)(pthread_cond_t *cond, pthread_mutex_t *mutex, const struct timespec *deadline);
    // Waits for fd to become readable until the deadline on the board clock
    // (null: no limit): 1 readable, 0 deadline passed, -1 error.
    int (*poll_until)(int fd, const struct timespec *deadline);
};

// Installs a clock (null: the real clocks again). Done before the board
// starts, never while its tasks run.
void vbclock_install(const VbClockOps *ops);
const VbClockOps *vbclock_ops(void);
// Picks the real clock behind VB_CLOCK_BOARD: monotonic, else the time of
// day, else the process CPU time; -1 when none can be read.
int vbclock_choose(void);
// Makes a condition whose timed waits run on the board clock.
int vbclock_condinit(pthread_cond_t *cond);

int vbclock_now(struct timespec *ts);            // board clock
uint64_t vbclock_now_ms(void);                   // board clock in ms, 0 when unreadable
void vbclock_add_ms(struct timespec *ts, uint64_t ms);
int64_t vbclock_ts_ms(const struct timespec *ts);

// The manual clock of the tests: time stands still until vbclock_manual_advance
// moves it; a sleep on it moves it on by the time slept, so a sleeping caller
// sees its time pass at once. Waits look at it every millisecond of real time.
void vbclock_manual_install(uint64_t start_ms);
void vbclock_manual_advance(uint64_t ms);
uint64_t vbclock_manual_ms(void);
// How many timed waits on the manual clock have seen their deadline pass
// without having woken yet (they wake within a millisecond of real time).
int vbclock_manual_waits_due(void);

} // extern "C"

#endif
