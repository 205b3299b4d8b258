/* User-space kernel-services layer: the recursive driver lock with its
 * deferred work, sleep handles, clocks and the timer thread.
 *
 * One pthread mutex plays the kernel's spin lock: it guards the deferral
 * flags, the sleep entries' bookkeeping, the clock and the timers, and it
 * is never held while driver work runs. The driver lock itself is one
 * atomic word: a take or release that finds nobody waiting, no deferred
 * work and no kept wake-up is a single compare-and-swap, and only the
 * other cases go through the mutex (tasks waiting for the lock wait on a
 * condition variable). A sleeper waits on its sleep handle's own word
 * with a futex, and a wake-up enters the kernel only when the sleeper has
 * said it blocks there. One timer thread stands in for the kernel's timer
 * softirq: it enters like interrupt work (tovk_lock_dpc), so a timer whose
 * expiry finds the lock taken runs at the holder's last release.
 *
 * Hand-offs between tasks are kept cheap, as the kernel keeps them:
 *  - a wake-up made while the waker holds the driver lock is posted when
 *    the lock is let go (the woken task needs the lock before it can return
 *    from its sleep: woken earlier it finds the lock taken and spins on the
 *    lock word, whose line then moves to it and back to the holder for the
 *    release), and outside the "spin lock", so the woken task does not
 *    block on it either;
 *  - a task about to block (on a sleep handle or on the driver lock) first
 *    spins for a short while, bounded in time and (past its first
 *    microseconds) in the number of tasks spinning at once, yielding the
 *    processor as often as that lets another task run, as an adaptive
 *    mutex does: on a multi-processor a reply that comes within
 *    microseconds then costs no scheduler round trip (waking a blocked task
 *    on another processor costs tens of microseconds on a virtual machine).
 *    A single processor never spins.
 *
 * Time comes from CLOCK_MONOTONIC or, for tests, from a manual clock that
 * moves only when advanced. The u32 tick counter starts at a settable value
 * so that the counter's wrap can be crossed at will. */
#define _GNU_SOURCE
#include "kerndep_user.h"

#include <errno.h>
#include <limits.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* Spin before blocking: default time, its bound, and the variable that
 * sets it (microseconds; 0 never spins). */
#define KDU_SPIN_DEFAULT_US 100u
#define KDU_SPIN_MAX_US 1000u
#define KDU_SPIN_ENV "VARNEL_SPIN_US"
/* A spin counts against the cap once it has lasted this long. */
#define KDU_SPIN_FREE_NS 10000u
/* Wake-ups the lock holder may keep until it lets the lock go; more are
 * signalled at once. */
#define KDU_WAKE_DEFER_MAX 32

/* Lets a sibling hardware thread run while spinning. */
#if defined(__x86_64__) || defined(__i386__)
#define KDU_CPU_RELAX() __builtin_ia32_pause()
#elif defined(__aarch64__)
#define KDU_CPU_RELAX() __asm__ __volatile__("yield" ::: "memory")
#else
#define KDU_CPU_RELAX() __asm__ __volatile__("" ::: "memory")
#endif

/* The driver lock's word. Free is 0 and nothing else: the other bits are
 * only ever set while the lock is held, and the last release clears them
 * all. A holder whose word reads exactly KDU_LOCK_HELD lets it go with one
 * compare-and-swap; any other bit sends the release through the mutex. */
#define KDU_LOCK_HELD 1u
#define KDU_LOCK_WAITERS 2u   /* tasks wait on cvLock */
#define KDU_LOCK_SOFT 4u      /* deferred work is flagged */
#define KDU_LOCK_WAKES 8u     /* wake-ups are kept for the release */

/* A sleep handle's word, the one its sleeper's futex waits on. The two
 * flags say what ended the sleep; BLOCKED says the sleeper waits in the
 * kernel (or is about to), so a wake-up must FUTEX_WAKE it; every clock
 * advance adds KDU_SLEEP_POKE (modulo its field) so that a sleeper about to
 * block on the manual clock sees the word change and looks at the clock
 * again. The top half is the generation of the handle now given out on the
 * entry (0 while none is): a handle value carries the generation it was
 * given with, and a wake-up sets its flag only while the word still shows
 * that generation, in the same compare-and-swap, so a late wake-up on a
 * handle its owner freed can never end the sleep of the entry's next
 * owner. */
#define KDU_SLEEP_AWAKENED 1u
#define KDU_SLEEP_INTERRUPTED 2u
#define KDU_SLEEP_BLOCKED 4u
#define KDU_SLEEP_ENDED (KDU_SLEEP_AWAKENED | KDU_SLEEP_INTERRUPTED)
#define KDU_SLEEP_POKE 16u
#define KDU_SLEEP_POKE_MASK 0xFFF0u
#define KDU_SLEEP_GEN_SHIFT 16
#define KDU_SLEEP_GEN_MAX 0xFFFFu

/* A handle value: the entry's index + 1 in the low 16 bits, the generation
 * above them. */
#define KDU_HANDLE_INDEX_MASK 0xFFFFu

_Static_assert(KERNDEP_NUM_SLEEP_HANDLES < KDU_HANDLE_INDEX_MASK, "an entry's index + 1 fits its field");

/* One sleep handle's entry, one cache line each: the handles of two tasks
 * handing packets to each other are neighbours. uWord is changed without
 * the mutex; bInUse is changed under the driver lock and bWaiting by the
 * sleeper, and both are read under the mutex by the others, hence the
 * atomic accesses. */
typedef struct kdu_sleep {
    unsigned uWord;           /* KDU_SLEEP_*, generation on top */
    unsigned uGen;            /* generation last given out (driver lock) */
    int bInUse;
    int bWaiting;             /* a task sleeps on it now */
    int bSignalDeferred;      /* its FUTEX_WAKE waits for the lock's release */
    uintptr_t uTask;          /* that task */
} __attribute__((aligned(64))) kdu_sleep;

/* One one-shot timer. */
typedef struct kdu_timer {
    int bArmed;
    uint64_t uDueTick;        /* elapsed ticks (since the clock base) when it fires */
    kerndep_timer_fn pfn;     /* intr timer only */
    void *pvArg;
} kdu_timer;

/* The layer's one state record. */
static struct {
    /* Driver lock: KDU_LOCK_*, on a cache line of its own. */
    unsigned uLock __attribute__((aligned(64)));

    pthread_mutex_t mtx __attribute__((aligned(64)));  /* the "spin lock" */
    pthread_cond_t cvLock;    /* the driver lock's wait queue */
    int iWaiters;             /* tasks waiting on cvLock */
    int abWorkRequired[KERNDEP_WORK_COUNT];
    const kerndep_work_ops *pstOps;

    /* Timers. */
    kerndep_timer_fn pfnVelr;
    void *pvVelrArg;
    kdu_timer stVelrTimer;
    int bRetryPending;
    kdu_timer stRetryTimer;
    kdu_timer stIntrTimer;
    int bTimersStopped;

    /* Sleep handles. The entries are allocated by the first kerndep_init
     * and kept for the life of the process: a wake-up made without the
     * driver lock may still be looking at an entry when kerndep_term runs,
     * and must find memory that is still the entry (whose word term set to
     * generation 0, which no handle carries). Free entries are a stack
     * (driver lock), so the entry a task just gave back, whose line is
     * still in a processor's cache, is the next one given out. */
    kdu_sleep *pstSleep;
    int *piSleepFree;
    int iSleepFree;           /* entries on the free stack */
    /* 1 + the highest index ever given out: no entry above it has had a
     * sleeper, so the clock's pokes stop there (the free stack hands the
     * low, warm entries out again, and this stays near the number of
     * handles ever in use at once). Raised under the driver lock, read
     * under mtx by the advance, never lowered. */
    int iSleepHigh;
    int bSleepLive;           /* between kerndep_init and kerndep_term */
    pthread_cond_t cvAsleep;  /* a task went to sleep, or the layer stopped */

    /* Signals kept by the lock holder. */
    kdu_sleep *apstWakeDeferred[KDU_WAKE_DEFER_MAX];
    int iWakeDeferred;

    /* Spinning before blocking; read at every sleep, written at start-up
     * (a line of its own, away from the mutex and the deferred signals). */
    int bSpinSet __attribute__((aligned(64)));  /* uSpinNs was given by the host */
    uint64_t uSpinNs;         /* 0: block at once */
    int iSpinCap;             /* tasks that may spin at one time */
    int iAsleepWatchers;      /* tasks in kerndep_user_wait_asleep (atomic) */
    int iSpinners __attribute__((aligned(64)));  /* tasks spinning now (atomic), on a line of its own */
    /* The shortest yield seen (ns, atomic; 0: none yet), on a line of its
     * own: read at every yield, written only when it falls. */
    uint64_t uYieldBareNs __attribute__((aligned(64)));

    /* Clock: ticks = uTickBase + (now - uNsBase) / tick. The fields are
     * changed under mtx, bracketed by uClockSeq (odd while a change is
     * under way), so that kerndep_jiffies reads them without the mutex. */
    unsigned uClockSeq __attribute__((aligned(64)));
    int bManual;
    uint64_t uManualNs;
    uint64_t uNsBase;
    uint32_t uTickBase;
    uint32_t uHz;
    int bClockSet;

    /* Timer thread. The condition variables are made by the first
     * kerndep_init and kept for the life of the process, as the sleep
     * entries are: a test's clock thread may be waiting in an advance, or a
     * host thread for a sleeper, while kerndep_term runs (a driver start
     * that fails stops the layer at any moment), and each must wake on an
     * object that still exists; a later kerndep_init must not remake one a
     * woken waiter has yet to leave. */
    int bThread;
    int bStop;
    int bCondReady;
    pthread_t tTimer;
    pthread_cond_t cvTimer;   /* timers changed or the clock moved */
    pthread_cond_t cvSettled; /* the timer thread caught up, or left */
    uint64_t uGeneration;
    uint64_t uGenerationDone;
} g = {
    .mtx = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP,
    .cvLock = PTHREAD_COND_INITIALIZER,
    .uHz = 1000,
};

/* ------------------------------------------------------------------------
 * Clock
 * ---------------------------------------------------------------------- */

static uint64_t kdu_real_ns(void)
{
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* Under mtx: a change of the clock's fields is made between these two, its
 * stores atomic with release order, so that a reader without the mutex
 * (acquire loads) sees all of it or tries again (a sequence lock): a reader
 * that saw any new value sees the odd count after it. */
static void kdu_clock_write_begin(void)
{
    __atomic_store_n(&g.uClockSeq, g.uClockSeq + 1u, __ATOMIC_RELAXED);
}

static void kdu_clock_write_end(void)
{
    __atomic_store_n(&g.uClockSeq, g.uClockSeq + 1u, __ATOMIC_RELEASE);
}

/* Under mtx. */
static uint64_t kdu_now_ns(void)
{
    return g.bManual ? g.uManualNs : kdu_real_ns();
}

static uint64_t kdu_tick_ns(void)
{
    return 1000000000u / g.uHz;
}

/* Under mtx: ticks elapsed since the clock base (64 bits, never wraps). */
static uint64_t kdu_elapsed_ticks(void)
{
    if (!g.bClockSet) {
        kdu_clock_write_begin();
        __atomic_store_n(&g.uNsBase, kdu_now_ns(), __ATOMIC_RELEASE);
        __atomic_store_n(&g.bClockSet, 1, __ATOMIC_RELEASE);
        kdu_clock_write_end();
    }
    return (kdu_now_ns() - g.uNsBase) / kdu_tick_ns();
}

/* Without mtx: the ticks elapsed since the clock base and, when asked,
 * the counter's reading at the base, taken together from one consistent
 * state of the clock (a sequence lock: a change under way or made meanwhile
 * sends the reader round again). Only the very first reading, which sets
 * the clock's base, goes through the mutex. */
static uint64_t kdu_clock_read(uint32_t *puTickBase)
{
    uint64_t uTicks;

    for (;;) {
        unsigned uSeq = __atomic_load_n(&g.uClockSeq, __ATOMIC_ACQUIRE);
        uint64_t uNow, uBase;
        uint32_t uTickBase, uHz;

        if (uSeq & 1u) {
            KDU_CPU_RELAX();
            continue;
        }
        if (!__atomic_load_n(&g.bClockSet, __ATOMIC_ACQUIRE))
            break;
        uNow = __atomic_load_n(&g.bManual, __ATOMIC_ACQUIRE) ? __atomic_load_n(&g.uManualNs, __ATOMIC_ACQUIRE)
                                                              : kdu_real_ns();
        uBase = __atomic_load_n(&g.uNsBase, __ATOMIC_ACQUIRE);
        uTickBase = __atomic_load_n(&g.uTickBase, __ATOMIC_ACQUIRE);
        uHz = __atomic_load_n(&g.uHz, __ATOMIC_ACQUIRE);
        if (__atomic_load_n(&g.uClockSeq, __ATOMIC_RELAXED) == uSeq) {
            if (puTickBase != 0)
                *puTickBase = uTickBase;
            return (uNow - uBase) / (1000000000u / uHz);
        }
    }
    pthread_mutex_lock(&g.mtx);
    uTicks = kdu_elapsed_ticks();
    if (puTickBase != 0)
        *puTickBase = g.uTickBase;
    pthread_mutex_unlock(&g.mtx);
    return uTicks;
}

/* Without mtx: the ticks elapsed since the clock base (set by kerndep_init). */
static uint64_t kdu_elapsed_ticks_now(void)
{
    return kdu_clock_read(0);
}

/* Under mtx: the clock time at which the elapsed tick count reaches uTick. */
static uint64_t kdu_tick_to_ns(uint64_t uTick)
{
    return g.uNsBase + uTick * kdu_tick_ns();
}

static void kdu_ns_to_timespec(uint64_t uNs, struct timespec *pts)
{
    pts->tv_sec = (time_t)(uNs / 1000000000u);
    pts->tv_nsec = (long)(uNs % 1000000000u);
}

/* Waits on a condition until signalled or until the clock reaches uDueTick
 * (bTimed). Under the manual clock only a signal ends the wait (the clock's
 * advance signals). */
static void kdu_cond_wait(pthread_cond_t *pcv, int bTimed, uint64_t uDueTick)
{
    if (!bTimed || g.bManual) {
        pthread_cond_wait(pcv, &g.mtx);
    } else {
        struct timespec ts;

        kdu_ns_to_timespec(kdu_tick_to_ns(uDueTick), &ts);
        pthread_cond_timedwait(pcv, &g.mtx, &ts);
    }
}

/* Without the mutex: the driver reads the clock several times in every
 * request. */
uint32_t kerndep_jiffies(void)
{
    uint32_t uTickBase = 0;
    uint64_t uTicks = kdu_clock_read(&uTickBase);

    return uTickBase + (uint32_t)uTicks;
}

uint32_t kerndep_HZ(void)
{
    return g.uHz;
}

uint32_t cvt_ms_to_ticks(uint32_t uMS)
{
    uint64_t uTicks = ((uint64_t)uMS * g.uHz + 999u) / 1000u;

    return uTicks > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)uTicks;
}

uint32_t cvt_ticks_to_ms_ovfl_ok(uint32_t uTicks)
{
    /* The rate divides 1000, so ms = ticks * (1000 / HZ) modulo 2^32 runs on
     * without a jump when the tick counter wraps. */
    return uTicks * (1000u / g.uHz);
}

uint32_t GDI_SYS_ClockUnitGet(void)
{
    return g.uHz;
}

uint32_t GDI_SYS_ClockMillisecondGet(void)
{
    return cvt_ticks_to_ms_ovfl_ok(kerndep_jiffies());
}

void GDI_SYS_ClockHighResolutionTicksGet(GDI_TIME_LARGE *pstTime)
{
    if (pstTime == 0)
        return;
    pstTime->uLowPart = kerndep_jiffies();
    pstTime->uHighPart = 0;
}

void GDI_SYS_ClockHighResolutionUnitGet(GDI_TIME_LARGE *pstUnit)
{
    if (pstUnit == 0)
        return;
    pstUnit->uLowPart = g.uHz;
    pstUnit->uHighPart = 0;
}

void GDI_SYS_TimeHighResolutionLapseGet(const GDI_TIME_LARGE *pstStart, GDI_TIME_LARGE *pstEnd)
{
    if (pstStart == 0 || pstEnd == 0)
        return;
    pstEnd->uLowPart -= pstStart->uLowPart;
    pstEnd->uHighPart = 0;
}

void kerndep_delay(uint32_t uTicks)
{
    struct timespec ts;
    uint64_t uNs;

    if (__atomic_load_n(&g.bManual, __ATOMIC_RELAXED))
        return;
    uNs = (uint64_t)uTicks * kdu_tick_ns();
    kdu_ns_to_timespec(uNs, &ts);
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

GDI_STS kerndep_user_hz_set(uint32_t uHz)
{
    if (uHz == 0 || uHz > 1000u || 1000u % uHz != 0)
        return GDI_STS_INVALID_VALUE;
    pthread_mutex_lock(&g.mtx);
    if (g.bThread) {
        /* Armed timers and sleepers count in ticks of the running rate. */
        pthread_mutex_unlock(&g.mtx);
        return GDI_STS_INUSE;
    }
    {
        uint32_t uTicks = g.uTickBase + (uint32_t)kdu_elapsed_ticks();

        kdu_clock_write_begin();
        __atomic_store_n(&g.uHz, uHz, __ATOMIC_RELEASE);
        __atomic_store_n(&g.uNsBase, kdu_now_ns(), __ATOMIC_RELEASE);
        __atomic_store_n(&g.uTickBase, uTicks, __ATOMIC_RELEASE);
        kdu_clock_write_end();
    }
    pthread_mutex_unlock(&g.mtx);
    return GDI_STS_OK;
}

void kerndep_user_ticks_set(uint32_t uTicks)
{
    pthread_mutex_lock(&g.mtx);
    /* Only the counter's reading moves; elapsed time, and with it every armed
     * timer and sleeper, runs on unchanged. */
    {
        uint32_t uBase = uTicks - (uint32_t)kdu_elapsed_ticks();

        kdu_clock_write_begin();
        __atomic_store_n(&g.uTickBase, uBase, __ATOMIC_RELEASE);
        kdu_clock_write_end();
    }
    pthread_mutex_unlock(&g.mtx);
}

static void kdu_poke_sleepers(void);

/* Under mtx: changes the clock source keeping the elapsed time continuous. */
static void kdu_clock_switch(int bManual)
{
    uint64_t uReal, uSinceBase;

    (void)kdu_elapsed_ticks();
    /* The elapsed time is taken after the change is announced: a reader
     * that read the real clock before it finds the odd count and reads
     * again, so no reading given out lies beyond the time the switch
     * keeps (taken first, a switch delayed before its announcement would
     * freeze the clock behind readings already made). */
    kdu_clock_write_begin();
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    uReal = kdu_real_ns();
    uSinceBase = (g.bManual ? g.uManualNs : uReal) - g.uNsBase;
    if (bManual)
        __atomic_store_n(&g.uManualNs, uReal, __ATOMIC_RELEASE);
    __atomic_store_n(&g.bManual, bManual, __ATOMIC_RELEASE);
    __atomic_store_n(&g.uNsBase, uReal - uSinceBase, __ATOMIC_RELEASE);
    kdu_clock_write_end();
    if (g.bThread)
        pthread_cond_broadcast(&g.cvTimer);
    /* A timed sleep blocked under the manual clock waits without a
     * deadline: it looks again, and takes the real clock's. */
    kdu_poke_sleepers();
}

void kerndep_user_clock_manual(void)
{
    pthread_mutex_lock(&g.mtx);
    if (!g.bManual)
        kdu_clock_switch(1);
    pthread_mutex_unlock(&g.mtx);
}

void kerndep_user_clock_real(void)
{
    pthread_mutex_lock(&g.mtx);
    if (g.bManual)
        kdu_clock_switch(0);
    pthread_mutex_unlock(&g.mtx);
}

/* FUTEX_WAIT on *puWord while it reads uExpected, until the absolute
 * CLOCK_MONOTONIC time *ptsDue when given; any answer (woken, the word
 * changed, time up, a signal) sends the caller back to its checks. */
static void kdu_futex_wait(unsigned *puWord, unsigned uExpected, const struct timespec *ptsDue)
{
    syscall(SYS_futex, puWord, FUTEX_WAIT_BITSET_PRIVATE, uExpected, ptsDue, (void *)0,
            FUTEX_BITSET_MATCH_ANY);
}

static void kdu_futex_wake(unsigned *puWord)
{
    syscall(SYS_futex, puWord, FUTEX_WAKE_PRIVATE, INT_MAX, (void *)0, (void *)0, 0);
}

/* The generation a sleep handle's word shows. */
static unsigned kdu_word_gen(unsigned uWord)
{
    return uWord >> KDU_SLEEP_GEN_SHIFT;
}

/* Sets uBits in a sleep handle's word while the word still shows the
 * handle's generation uGen, and wakes its sleeper if it blocks in the
 * kernel (bNow). -1 when the handle is no longer given out; else 1 when
 * the sleeper blocks in the kernel, 0 when it does not. */
static int kdu_sleep_post(kdu_sleep *pstEntry, unsigned uGen, unsigned uBits, int bNow)
{
    /* The first try expects the word a spinning sleeper leaves (its
     * generation alone), without reading it first: the line then comes to
     * this processor once, ready to be written, rather than once to be read
     * and again to be written, while the waker likely holds the lock. A
     * wrong guess costs one more try with the value read. */
    unsigned uOld = uGen << KDU_SLEEP_GEN_SHIFT;

    do {
        if (kdu_word_gen(uOld) != uGen)
            return -1;
    } while (!__atomic_compare_exchange_n(&pstEntry->uWord, &uOld, uOld | uBits, 1, __ATOMIC_ACQ_REL,
                                          __ATOMIC_RELAXED));
    if (!(uOld & KDU_SLEEP_BLOCKED))
        return 0;
    if (bNow)
        kdu_futex_wake(&pstEntry->uWord);
    return 1;
}

/* Under mtx: wakes every sleeper so that it looks at the clock again. */
static void kdu_poke_sleepers(void)
{
    int i, iHigh = __atomic_load_n(&g.iSleepHigh, __ATOMIC_ACQUIRE);

    if (g.pstSleep == 0)
        return;
    for (i = 0; i < iHigh; i++) {
        kdu_sleep *pstEntry = &g.pstSleep[i];

        unsigned uOld, uNew;

        if (!__atomic_load_n(&pstEntry->bWaiting, __ATOMIC_RELAXED))
            continue;
        uOld = __atomic_load_n(&pstEntry->uWord, __ATOMIC_RELAXED);
        do {
            uNew = (uOld & ~KDU_SLEEP_POKE_MASK) | ((uOld + KDU_SLEEP_POKE) & KDU_SLEEP_POKE_MASK);
        } while (!__atomic_compare_exchange_n(&pstEntry->uWord, &uOld, uNew, 1, __ATOMIC_ACQ_REL,
                                              __ATOMIC_RELAXED));
        if (uNew & KDU_SLEEP_BLOCKED)
            kdu_futex_wake(&pstEntry->uWord);
    }
}

static void kdu_clock_advance_ns(uint64_t uNs)
{
    pthread_mutex_lock(&g.mtx);
    if (!g.bManual) {
        pthread_mutex_unlock(&g.mtx);
        return;
    }
    (void)kdu_elapsed_ticks();
    kdu_clock_write_begin();
    __atomic_store_n(&g.uManualNs, g.uManualNs + uNs, __ATOMIC_RELEASE);
    kdu_clock_write_end();
    g.uGeneration++;
    pthread_cond_broadcast(&g.cvTimer);
    kdu_poke_sleepers();
    /* A timer thread that is leaving runs no more timers: the advance does
     * not wait for it (it publishes its last generation as it leaves). */
    while (g.bThread && !g.bStop && g.uGenerationDone < g.uGeneration)
        pthread_cond_wait(&g.cvSettled, &g.mtx);
    pthread_mutex_unlock(&g.mtx);
}

void kerndep_user_clock_advance_ms(uint32_t uMS)
{
    kdu_clock_advance_ns((uint64_t)uMS * 1000000u);
}

void kerndep_user_clock_advance_ticks(uint32_t uTicks)
{
    kdu_clock_advance_ns((uint64_t)uTicks * kdu_tick_ns());
}

/* ------------------------------------------------------------------------
 * Hand-offs: deferred signals and bounded spinning
 * ---------------------------------------------------------------------- */

/* Wake-ups made by the driver lock's holder, posted by its last release
 * (kdu_posts_flush). The list is the holder's own: one task holds the lock
 * at a time, and the list needs neither the mutex nor a bit of the lock
 * word. More wake-ups than it keeps in one hold are made at once. */
#define KDU_POST_KEEP 8
typedef struct kdu_posts {
    int iCount;
    kdu_sleep *apstEntry[KDU_POST_KEEP];
    unsigned auGen[KDU_POST_KEEP];
} kdu_posts;
static __thread kdu_posts t_stPosts;

/* The generation each entry's handle was given out with (0: none), apart
 * from the entries: changed under the driver lock (and by kerndep_term), so
 * the holder answers a wake-up on a freed handle without reading the
 * sleeper's line, which the post writes after the release. */
static unsigned g_auSleepGen[KERNDEP_NUM_SLEEP_HANDLES];

/* Wake-ups of each entry kept by lock holders and not yet posted: a
 * holder counts one in as it keeps it and out once it is in the entry's
 * word. Apart from the entries, so that the count's writes do not take the
 * line a spinning sleeper reads. */
static unsigned g_auPostsKept[KERNDEP_NUM_SLEEP_HANDLES];

static unsigned *kdu_posts_kept(const kdu_sleep *pstEntry)
{
    return &g_auPostsKept[pstEntry - g.pstSleep];
}
/* Without the lock: posts the wake-ups its last hold kept. */
static void kdu_posts_flush(void)
{
    int i, n = t_stPosts.iCount;

    t_stPosts.iCount = 0;
    for (i = 0; i < n; i++) {
        kdu_sleep *pstEntry = t_stPosts.apstEntry[i];
        int iBlocked = kdu_sleep_post(pstEntry, t_stPosts.auGen[i], KDU_SLEEP_AWAKENED, 0);

        /* Counted out before the sleeper is woken: it may go straight on
         * to its next sleep, which waits for the count. */
        __atomic_sub_fetch(kdu_posts_kept(pstEntry), 1u, __ATOMIC_RELEASE);
        if (iBlocked > 0)
            kdu_futex_wake(&pstEntry->uWord);
    }
}

/* Forgets the kept wake-up of one entry: its index in the list was i. */
static void kdu_posts_remove(int i)
{
    __atomic_sub_fetch(kdu_posts_kept(t_stPosts.apstEntry[i]), 1u, __ATOMIC_RELEASE);
    t_stPosts.iCount--;
    t_stPosts.apstEntry[i] = t_stPosts.apstEntry[t_stPosts.iCount];
    t_stPosts.auGen[i] = t_stPosts.auGen[t_stPosts.iCount];
}

static void kdu_posts_drop(const kdu_sleep *pstEntry)
{
    int i;

    for (i = 0; i < t_stPosts.iCount; i++) {
        if (t_stPosts.apstEntry[i] == pstEntry) {
            kdu_posts_remove(i);
            return;
        }
    }
}

/* Signals to give once the mutex is let go. */
typedef struct kdu_wakes {
    int bLock;                          /* one task waiting for the lock */
    int iCount;
    kdu_sleep *apstSleep[KDU_WAKE_DEFER_MAX]; /* sleep entries */
} kdu_wakes;

static void kdu_wakes_signal(const kdu_wakes *pstWakes)
{
    int i;

    /* The entries outlive every handle (they are never freed); a wake that
     * finds no waiter, or the entry given to another task meanwhile, is lost
     * harmlessly (every sleeper looks at its word before it blocks, and
     * blocks only while the word still reads what it looked at). */
    for (i = 0; i < pstWakes->iCount; i++)
        kdu_futex_wake(&pstWakes->apstSleep[i]->uWord);
    if (pstWakes->bLock)
        pthread_cond_signal(&g.cvLock);
}

/* One spin before blocking. A spin is counted among the spinners only once
 * it has lasted KDU_SPIN_FREE_NS: most hand-offs between two processors
 * come sooner, and the count's line, which every spinner writes, would
 * otherwise move between their processors at each one. The cap still
 * bounds the spins that last; a spin that finds it reached blocks. Many
 * tasks spinning those first microseconds at once share the processors
 * through the spin's yields. */
typedef struct kdu_spinner {
    uint64_t uNs;             /* the spin's time */
    uint64_t uStart;          /* first look at the clock (0: none yet) */
    uint64_t uEnd;
    int bCounted;             /* holds a spinner's place */
} kdu_spinner;

/* Nonzero when a task may spin at all now (spinning configured, the real
 * clock); the spin ends with kdu_spin_end. With or without mtx (the
 * settings are written under it, atomically). */
static int kdu_spin_begin(kdu_spinner *pstSpin)
{
    uint64_t uSpinNs = __atomic_load_n(&g.uSpinNs, __ATOMIC_RELAXED);

    if (uSpinNs == 0 || __atomic_load_n(&g.bManual, __ATOMIC_RELAXED))
        return 0;
    pstSpin->uNs = uSpinNs;
    pstSpin->uStart = 0;
    pstSpin->uEnd = 0;
    pstSpin->bCounted = 0;
    return 1;
}

static void kdu_spin_end(kdu_spinner *pstSpin)
{
    if (pstSpin->bCounted)
        __atomic_sub_fetch(&g.iSpinners, 1, __ATOMIC_RELAXED);
}

/* Takes a spinner's place; zero when enough tasks spin already. */
static int kdu_spin_count(kdu_spinner *pstSpin)
{
    if (__atomic_add_fetch(&g.iSpinners, 1, __ATOMIC_RELAXED) > __atomic_load_n(&g.iSpinCap, __ATOMIC_RELAXED)) {
        __atomic_sub_fetch(&g.iSpinners, 1, __ATOMIC_RELAXED);
        return 0;
    }
    pstSpin->bCounted = 1;
    return 1;
}

/* How long this thread lets pass between two yields of one spin, learnt
 * from the yields it made (see kerndep_user_yield_gap_next). */
static __thread uint64_t t_uYieldGapNs;

/* The spin's yields. A yield lets a task that is ready on this processor
 * run first, the very task a spinner may wait for when both share a
 * processor; but where nothing else is ready the yield is a system call
 * that comes straight back, and a hand-off that lands during it waits for
 * it. So the gap between yields follows what they found: a yield after
 * which the awaited change is there, or that took long enough for another
 * task to have run, means this processor may be shared, and the next yields
 * come promptly (gap 0: at every look at the clock); one that came straight
 * back to nothing new doubles the gap, up to its bound, for this spin and
 * the thread's next ones.
 *
 * "Straight back" is judged against what a bare yield costs here, the
 * shortest yield the process has seen: on a virtual machine the system call
 * alone may take more than a microsecond, and with a fixed bound every
 * yield would look like one that ran another task (and a change landing
 * during one like a change made on this processor), so the spinner would
 * yield at every look and a hand-off from another processor would wait for
 * the yield under way, half a system call on the average, at every one. */
#define KDU_YIELD_RAN_NS 1000u            /* a yield this much over a bare one ran another task */
#define KDU_YIELD_CAME_NS 250u            /* ... this much over it, a change made here may have come */
#define KDU_YIELD_GAP_MIN_NS 250u
#define KDU_YIELD_GAP_MAX_NS 32000u
/* Yields made at the spin policy's set-up to learn a bare one's cost. */
#define KDU_YIELD_PROBES 8

uint64_t kerndep_user_yield_gap_next(uint64_t uGapNs, uint64_t uYieldNs, uint64_t uBareNs, int bCame)
{
    uint64_t uOverNs = uYieldNs > uBareNs ? uYieldNs - uBareNs : 0;

    if (uOverNs >= KDU_YIELD_RAN_NS || (bCame && (uBareNs == 0 || uOverNs >= KDU_YIELD_CAME_NS)))
        return 0;
    if (uGapNs < KDU_YIELD_GAP_MIN_NS)
        return KDU_YIELD_GAP_MIN_NS;
    return uGapNs >= KDU_YIELD_GAP_MAX_NS / 2u ? KDU_YIELD_GAP_MAX_NS : uGapNs * 2u;
}

/* Takes one yield's time into the bare yield's cost (the shortest seen by
 * any thread of the process; 0 until one was seen) and returns that cost.
 * The word is written only when it falls, so the spinners of a hand-off
 * only read its line. */
static uint64_t kdu_yield_bare(uint64_t uYieldNs)
{
    uint64_t uBare = __atomic_load_n(&g.uYieldBareNs, __ATOMIC_RELAXED);

    while (uYieldNs > 0 && (uBare == 0 || uYieldNs < uBare)) {
        if (__atomic_compare_exchange_n(&g.uYieldBareNs, &uBare, uYieldNs, 1, __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            return uYieldNs;
    }
    return uBare;
}

/* Without mtx: spins, yielding the processor now and then, until the bits
 * uMask of *puWord read nonzero (bUntilSet) or zero (answer nonzero), or
 * until the spin's time is up or it finds no spinner's place (answer 0).
 * The time counts from the spin's first look at the clock, so a spin that
 * ends soon reads no clock. */
static int kdu_spin(const unsigned *puWord, unsigned uMask, int bUntilSet, kdu_spinner *pstSpin)
{
    unsigned uRound = 0;
    uint64_t uNextYield = 0;
    int bFirst = 1;

    for (;;) {
        if (((__atomic_load_n(puWord, __ATOMIC_ACQUIRE) & uMask) != 0) == (bUntilSet != 0))
            return 1;
        KDU_CPU_RELAX();
        if ((++uRound & 15u) == 0) {
            uint64_t uNow = kdu_real_ns();

            if (pstSpin->uStart == 0) {
                pstSpin->uStart = uNow;
                pstSpin->uEnd = uNow + pstSpin->uNs;
            } else if (uNow >= pstSpin->uEnd) {
                return 0;
            }
            if (!pstSpin->bCounted && uNow - pstSpin->uStart >= KDU_SPIN_FREE_NS && !kdu_spin_count(pstSpin))
                return 0;
            if (bFirst) {
                uNextYield = uNow + t_uYieldGapNs;
                bFirst = 0;
            }
            if (uNow >= uNextYield) {
                uint64_t uAfter;
                int bCame;

                sched_yield();
                uAfter = kdu_real_ns();
                bCame = ((__atomic_load_n(puWord, __ATOMIC_ACQUIRE) & uMask) != 0) == (bUntilSet != 0);
                t_uYieldGapNs =
                    kerndep_user_yield_gap_next(t_uYieldGapNs, uAfter - uNow, kdu_yield_bare(uAfter - uNow), bCame);
                uNextYield = uAfter + t_uYieldGapNs;
            }
        }
    }
}

/* The spin policy: VARNEL_SPIN_US when set (clamped), else the default;
 * never on a single processor. The cap leaves at least half of the
 * processors this process may run on to tasks that do work. */
static void kdu_spin_policy(void)
{
    cpu_set_t stSet;
    int iCpus = 1;
    uint64_t uUs = KDU_SPIN_DEFAULT_US;
    const char *pszEnv = getenv(KDU_SPIN_ENV);

    if (sched_getaffinity(0, sizeof(stSet), &stSet) == 0)
        iCpus = CPU_COUNT(&stSet);
    if (iCpus > 1) {
        /* A few yields now, so that the first spins already know what a bare
         * one costs (the shortest of them: one that let another task run
         * only makes it longer). */
        int i;

        for (i = 0; i < KDU_YIELD_PROBES; i++) {
            uint64_t uBefore = kdu_real_ns();

            sched_yield();
            (void)kdu_yield_bare(kdu_real_ns() - uBefore);
        }
    }
    if (pszEnv != 0 && *pszEnv >= '0' && *pszEnv <= '9') {
        char *pszEnd = 0;
        unsigned long ul = strtoul(pszEnv, &pszEnd, 10);

        /* A value that is not a plain number leaves the default. */
        if (pszEnd != pszEnv && *pszEnd == '\0')
            uUs = ul > KDU_SPIN_MAX_US ? KDU_SPIN_MAX_US : ul;
    }
    pthread_mutex_lock(&g.mtx);
    if (!g.bSpinSet)
        __atomic_store_n(&g.uSpinNs, iCpus > 1 ? uUs * 1000u : 0, __ATOMIC_RELAXED);
    __atomic_store_n(&g.iSpinCap, iCpus / 2 > 0 ? iCpus / 2 : 1, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&g.mtx);
}

void kerndep_user_spin_set(uint32_t uMicroseconds)
{
    if (uMicroseconds > KDU_SPIN_MAX_US)
        uMicroseconds = KDU_SPIN_MAX_US;
    pthread_mutex_lock(&g.mtx);
    g.bSpinSet = 1;
    __atomic_store_n(&g.uSpinNs, (uint64_t)uMicroseconds * 1000u, __ATOMIC_RELAXED);
    if (g.iSpinCap == 0)
        __atomic_store_n(&g.iSpinCap, 1, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&g.mtx);
}

uint32_t kerndep_user_spin_get(void)
{
    uint32_t uUs;

    pthread_mutex_lock(&g.mtx);
    uUs = (uint32_t)(g.uSpinNs / 1000u);
    pthread_mutex_unlock(&g.mtx);
    return uUs;
}

/* ------------------------------------------------------------------------
 * The driver lock
 * ---------------------------------------------------------------------- */

/* The depth at which the calling thread holds the lock (0: it does not) and
 * whether it holds it as interrupt or timer work: only the holder needs
 * them, so nested takes and releases and the "do I hold it" questions need
 * neither the mutex nor the lock word. */
__thread int kerndep_user_lock_depth;
static __thread int t_bMarker;

/* The calling thread holds the lock. */
static int kdu_held_by_self(void)
{
    return kerndep_user_lock_depth > 0;
}

/* Takes a free lock with one compare-and-swap; zero if it is taken. */
static int kdu_lock_try(void)
{
    unsigned uFree = 0;

    return __atomic_compare_exchange_n(&g.uLock, &uFree, KDU_LOCK_HELD, 0, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

/* Under mtx: waits until the lock is free and takes it at depth 1. */
static void kdu_acquire_locked(void)
{
    for (;;) {
        unsigned uWord = __atomic_load_n(&g.uLock, __ATOMIC_RELAXED);

        if (!(uWord & KDU_LOCK_HELD)) {
            /* Free reads 0. Other waiters keep the release on the slow path. */
            unsigned uNew = KDU_LOCK_HELD | (g.iWaiters > 0 ? KDU_LOCK_WAITERS : 0u);

            if (__atomic_compare_exchange_n(&g.uLock, &uWord, uNew, 0, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
                break;
            continue;
        }
        /* Held: mark the word first, so the holder's release cannot take the
         * fast path and miss the signal. The holder may let go meanwhile
         * (the mark then fails and the loop takes the lock). */
        if (!(uWord & KDU_LOCK_WAITERS) &&
            !__atomic_compare_exchange_n(&g.uLock, &uWord, uWord | KDU_LOCK_WAITERS, 0, __ATOMIC_RELAXED,
                                         __ATOMIC_RELAXED))
            continue;
        g.iWaiters++;
        pthread_cond_wait(&g.cvLock, &g.mtx);
        g.iWaiters--;
    }
    kerndep_user_lock_depth = 1;
    t_bMarker = 0;
}

/* Takes the lock at depth 1, without mtx: at once when it is free, else
 * after spinning for it (each time it reads free, a take is tried: the task
 * that let it go may take it back first), else by waiting through mtx. */
static void kdu_acquire(void)
{
    /* A look before the first try: a compare-and-swap on a taken lock would
     * take the word's line from its holder, who then waits for it to come
     * back before it can let the lock go (a task woken by the holder comes
     * here while the holder still has work to finish). */
    if (__atomic_load_n(&g.uLock, __ATOMIC_RELAXED) != 0 || !kdu_lock_try()) {
        kdu_spinner stSpin;
        int bTaken = 0;

        if (kdu_spin_begin(&stSpin)) {
            while (kdu_spin(&g.uLock, KDU_LOCK_HELD, 0, &stSpin) && !(bTaken = kdu_lock_try())) {
            }
            kdu_spin_end(&stSpin);
        }
        if (!bTaken) {
            pthread_mutex_lock(&g.mtx);
            kdu_acquire_locked();
            pthread_mutex_unlock(&g.mtx);
        }
    }
    kerndep_user_lock_depth = 1;
    t_bMarker = 0;
}

/* Under mtx, holding the lock at depth 1: runs the deferred work, then
 * frees the lock. The signals for one waiting task and for the wake-ups
 * made while holding the lock are handed to *pstWakes, to be given once
 * the mutex is let go (kdu_wakes_signal). While the mutex is held and the
 * lock taken nobody but this task changes the lock word (the others change
 * it under the mutex, or take it when it reads 0). */
static void kdu_release_last_locked(kdu_wakes *pstWakes)
{
    int i;

    while (__atomic_load_n(&g.uLock, __ATOMIC_RELAXED) & KDU_LOCK_SOFT) {
        __atomic_fetch_and(&g.uLock, ~KDU_LOCK_SOFT, __ATOMIC_RELAXED);
        pthread_mutex_unlock(&g.mtx);
        do_soft_handler_work();
        pthread_mutex_lock(&g.mtx);
    }
    kerndep_user_lock_depth = 0;
    t_bMarker = 0;
    pstWakes->bLock = g.iWaiters > 0;
    pstWakes->iCount = g.iWakeDeferred;
    for (i = 0; i < g.iWakeDeferred; i++) {
        pstWakes->apstSleep[i] = g.apstWakeDeferred[i];
        g.apstWakeDeferred[i]->bSignalDeferred = 0;
    }
    g.iWakeDeferred = 0;
    __atomic_store_n(&g.uLock, 0u, __ATOMIC_RELEASE);
}

/* The release of a lock word with other bits than HELD: deferred work,
 * kept wake-ups or waiters, through the mutex (out of line, as above). */
static __attribute__((noinline)) void kdu_release_slow(void)
{
    kdu_wakes stWakes;

    pthread_mutex_lock(&g.mtx);
    kdu_release_last_locked(&stWakes);
    pthread_mutex_unlock(&g.mtx);
    kdu_wakes_signal(&stWakes);
    if (t_stPosts.iCount != 0)
        kdu_posts_flush();
}

/* Holding the lock at depth 1, without mtx: frees it, by one
 * compare-and-swap when nothing waits, else through the mutex. */
static void kdu_release(void)
{
    unsigned uHeld = KDU_LOCK_HELD;

    if (__atomic_compare_exchange_n(&g.uLock, &uHeld, 0u, 0, __ATOMIC_RELEASE, __ATOMIC_RELAXED)) {
        kerndep_user_lock_depth = 0;
        t_bMarker = 0;
        if (t_stPosts.iCount != 0)
            kdu_posts_flush();
        return;
    }
    kdu_release_slow();
}

/* The first take and the last release (kerndep.h counts the nested ones
 * inline). */
void kerndep_user_lock_first(void)
{
    if (kerndep_user_lock_depth > 0) {
        kerndep_user_lock_depth++;
        return;
    }
    kdu_acquire();
}

void kerndep_user_unlock_last(void)
{
    if (kerndep_user_lock_depth == 0) {
        GDI_SYS_Panic("VARNEL: Panic: driver lock released by a task that does not hold it\n");
        return;
    }
    if (kerndep_user_lock_depth > 1) {
        kerndep_user_lock_depth--;
        return;
    }
    kdu_release();
}

int tovk_lock_dpc(kerndep_work eWork)
{
    int iBusy = 0;

    if ((unsigned)eWork >= KERNDEP_WORK_COUNT)
        return 1;
    pthread_mutex_lock(&g.mtx);
    for (;;) {
        unsigned uWord = __atomic_load_n(&g.uLock, __ATOMIC_RELAXED);

        if (uWord & KDU_LOCK_HELD) {
            /* Flag the work for the holder's release; the flag is set only
             * once the mark holds, so work that finds the lock let go
             * meanwhile runs here, and only here. */
            if (!__atomic_compare_exchange_n(&g.uLock, &uWord, uWord | KDU_LOCK_SOFT, 0, __ATOMIC_RELAXED,
                                             __ATOMIC_RELAXED))
                continue;
            g.abWorkRequired[eWork] = 1;
            iBusy = 1;
            break;
        }
        if (kdu_lock_try()) {
            kerndep_user_lock_depth = 1;
            t_bMarker = 1;
            break;
        }
    }
    pthread_mutex_unlock(&g.mtx);
    return iBusy;
}

int GDI_SYS_LockHeld(void)
{
    return kerndep_user_lock_depth > 0;
}

int GDI_SYS_LockDepth(void)
{
    return kerndep_user_lock_depth;
}

int kerndep_in_interrupt(void)
{
    return kerndep_user_lock_depth > 0 && t_bMarker;
}

void kerndep_flag_raise(kerndep_flag *pstFlag)
{
    __atomic_fetch_or(&pstFlag->ulBits, 1ul, __ATOMIC_SEQ_CST);
}

int kerndep_flag_take(kerndep_flag *pstFlag)
{
    return (__atomic_fetch_and(&pstFlag->ulBits, ~1ul, __ATOMIC_SEQ_CST) & 1ul) != 0;
}

void kerndep_flag_lower(kerndep_flag *pstFlag)
{
    __atomic_fetch_and(&pstFlag->ulBits, ~1ul, __ATOMIC_SEQ_CST);
}

uintptr_t kerndep_current(void)
{
    uintptr_t uTask = (uintptr_t)pthread_self();

    return (uTask == 0 || uTask == ~(uintptr_t)0) ? 1u : uTask;
}

void kerndep_work_ops_set(const kerndep_work_ops *pstOps)
{
    pthread_mutex_lock(&g.mtx);
    g.pstOps = pstOps;
    pthread_mutex_unlock(&g.mtx);
}

/* The router timer's body, holding the lock: take the callback, clear it,
 * call it once. */
static void kdu_velr_work(void)
{
    kerndep_timer_fn pfn;
    void *pvArg;

    pthread_mutex_lock(&g.mtx);
    pfn = g.pfnVelr;
    pvArg = g.pvVelrArg;
    g.pfnVelr = 0;
    pthread_mutex_unlock(&g.mtx);
    if (pfn != 0)
        pfn(pvArg);
}

/* The packet-retry body, holding the lock. */
static void kdu_retry_work(void)
{
    const kerndep_work_ops *pstOps;

    pthread_mutex_lock(&g.mtx);
    g.bRetryPending = 0;
    pstOps = g.pstOps;
    pthread_mutex_unlock(&g.mtx);
    if (pstOps != 0 && pstOps->pfnRetryAction != 0)
        pstOps->pfnRetryAction(pstOps->pvContext);
}

static void kdu_run_work(kerndep_work eWork)
{
    const kerndep_work_ops *pstOps;

    pthread_mutex_lock(&g.mtx);
    pstOps = g.pstOps;
    pthread_mutex_unlock(&g.mtx);
    switch (eWork) {
    case KERNDEP_WORK_PCI:
        if (pstOps != 0 && pstOps->pfnPciService != 0)
            pstOps->pfnPciService(pstOps->pvContext);
        break;
    case KERNDEP_WORK_ISA:
        if (pstOps != 0 && pstOps->pfnIsaService != 0)
            pstOps->pfnIsaService(pstOps->pvContext);
        break;
    case KERNDEP_WORK_VELR_TIMER:
        kdu_velr_work();
        break;
    case KERNDEP_WORK_RETRY:
        kdu_retry_work();
        break;
    default:
        break;
    }
}

void do_soft_handler_work(void)
{
    int i;

    for (i = 0; i < KERNDEP_WORK_COUNT; i++) {
        int bRequired;

        pthread_mutex_lock(&g.mtx);
        bRequired = g.abWorkRequired[i];
        g.abWorkRequired[i] = 0;
        pthread_mutex_unlock(&g.mtx);
        if (bRequired)
            kdu_run_work((kerndep_work)i);
    }
}

void kerndep_work_enter(kerndep_work eWork)
{
    if ((unsigned)eWork >= KERNDEP_WORK_COUNT)
        return;
    if (tovk_lock_dpc(eWork) != 0)
        return;
    kdu_run_work(eWork);
    GDI_SYS_UnlockAll();
}

/* ------------------------------------------------------------------------
 * Sleep handles
 * ---------------------------------------------------------------------- */

/* The generation a handle value carries. */
static unsigned kdu_handle_gen(GDI_SLEEP_HANDLE hSleep)
{
    return (unsigned)(((uintptr_t)hSleep >> KDU_SLEEP_GEN_SHIFT) & KDU_SLEEP_GEN_MAX);
}

/* The entry a handle value names, or null for a value never given out (its
 * generation must still be the entry's: a freed handle names nothing). The
 * entries are never freed, so the answer stays memory of an entry even when
 * the handle is freed the moment after; kdu_sleep_post checks the
 * generation again in its own compare-and-swap. */
static kdu_sleep *kdu_sleep_entry(GDI_SLEEP_HANDLE hSleep)
{
    uintptr_t uValue = (uintptr_t)hSleep;
    uintptr_t uIndex = uValue & KDU_HANDLE_INDEX_MASK;
    unsigned uGen = kdu_handle_gen(hSleep);
    kdu_sleep *pstSleep = __atomic_load_n(&g.pstSleep, __ATOMIC_ACQUIRE);
    kdu_sleep *pstEntry;

    if (pstSleep == 0 || uIndex == 0 || uIndex > KERNDEP_NUM_SLEEP_HANDLES || uGen == 0 ||
        (uValue >> KDU_SLEEP_GEN_SHIFT) > KDU_SLEEP_GEN_MAX)
        return 0;
    pstEntry = &pstSleep[uIndex - 1u];
    if (kdu_word_gen(__atomic_load_n(&pstEntry->uWord, __ATOMIC_ACQUIRE)) != uGen)
        return 0;
    return pstEntry;
}

/* The entry a handle value's index names, or null for a value that is no
 * handle at all; its generation is left to kdu_sleep_post's
 * compare-and-swap (a wake-up reads nothing of the word before it). */
static kdu_sleep *kdu_sleep_slot(GDI_SLEEP_HANDLE hSleep)
{
    uintptr_t uValue = (uintptr_t)hSleep;
    uintptr_t uIndex = uValue & KDU_HANDLE_INDEX_MASK;
    kdu_sleep *pstSleep = __atomic_load_n(&g.pstSleep, __ATOMIC_ACQUIRE);

    if (pstSleep == 0 || uIndex == 0 || uIndex > KERNDEP_NUM_SLEEP_HANDLES || kdu_handle_gen(hSleep) == 0 ||
        (uValue >> KDU_SLEEP_GEN_SHIFT) > KDU_SLEEP_GEN_MAX)
        return 0;
    return &pstSleep[uIndex - 1u];
}

GDI_STS GDI_SYS_SleepHandleGet(GDI_SLEEP_HANDLE *phSleep)
{
    GDI_STS uStatus = GDI_STS_FAILED;

    if (phSleep == 0)
        return GDI_STS_INVALID_VALUE;
    *phSleep = 0;
    GDI_SYS_LockAll();
    if (__atomic_load_n(&g.bSleepLive, __ATOMIC_ACQUIRE) && g.iSleepFree > 0) {
        int iIndex = g.piSleepFree[--g.iSleepFree];
        kdu_sleep *pstEntry = &g.pstSleep[iIndex];
        unsigned uGen = pstEntry->uGen >= KDU_SLEEP_GEN_MAX ? 1u : pstEntry->uGen + 1u;

        pstEntry->uGen = uGen;
        __atomic_store_n(&g_auSleepGen[iIndex], uGen, __ATOMIC_RELAXED);
        if (iIndex >= __atomic_load_n(&g.iSleepHigh, __ATOMIC_RELAXED))
            __atomic_store_n(&g.iSleepHigh, iIndex + 1, __ATOMIC_RELEASE);
        __atomic_store_n(&pstEntry->bWaiting, 0, __ATOMIC_RELAXED);
        __atomic_store_n(&pstEntry->bInUse, 1, __ATOMIC_RELAXED);
        __atomic_store_n(&pstEntry->uWord, uGen << KDU_SLEEP_GEN_SHIFT, __ATOMIC_RELEASE);
        *phSleep = (GDI_SLEEP_HANDLE)(((uintptr_t)uGen << KDU_SLEEP_GEN_SHIFT) | (uintptr_t)(iIndex + 1));
        uStatus = GDI_STS_OK;
    }
    GDI_SYS_UnlockAll();
    return uStatus;
}

GDI_STS GDI_SYS_SleepHandleFree(GDI_SLEEP_HANDLE hSleep)
{
    GDI_STS uStatus = GDI_STS_OK;
    kdu_sleep *pstEntry;

    GDI_SYS_LockAll();
    pstEntry = kdu_sleep_entry(hSleep);
    if (pstEntry == 0) {
        uStatus = GDI_STS_INVALID_HANDLE;
    } else {
        int i;

        /* A wake-up this task keeps for the handle is posted first, as it
         * was made. */
        for (i = 0; i < t_stPosts.iCount; i++) {
            if (t_stPosts.apstEntry[i] == pstEntry) {
                (void)kdu_sleep_post(pstEntry, t_stPosts.auGen[i], KDU_SLEEP_AWAKENED, 1);
                kdu_posts_remove(i);
                break;
            }
        }
        __atomic_store_n(&g_auSleepGen[pstEntry - g.pstSleep], 0u, __ATOMIC_RELAXED);
        /* Generation 0: from now on every wake-up on the value fails. */
        __atomic_store_n(&pstEntry->uWord, 0u, __ATOMIC_RELEASE);
        __atomic_store_n(&pstEntry->bInUse, 0, __ATOMIC_RELEASE);
        g.piSleepFree[g.iSleepFree++] = (int)(pstEntry - g.pstSleep);
    }
    GDI_SYS_UnlockAll();
    return uStatus;
}

GDI_STS GDI_SYS_Sleep(GDI_SLEEP_HANDLE hSleep, uint32_t uTimeoutMS)
{
    kdu_sleep *pstEntry;
    int iSavedDepth = 0;
    int bTimed = uTimeoutMS != GDI_SYS_TIMEOUT_INFINITE;
    uint64_t uDueTick = 0;
    unsigned uGen = kdu_handle_gen(hSleep);
    unsigned uWord;
    GDI_STS uResult;

    /* Up to the spin's end the sleep needs no mutex: the sleeper and the
     * task that wakes it meet on the handle's word alone, as a hand-off
     * between two processors should (the mutex's line would move between
     * them at every sleep). Only a sleep that blocks takes it. */
    pstEntry = kdu_sleep_entry(hSleep);
    if (pstEntry == 0)
        return GDI_STS_INVALID_HANDLE;
    if (kdu_held_by_self() && t_bMarker) {
        /* Interrupt and timer work must not sleep. */
        return GDI_STS_FAILED;
    }
    /* The time is counted from before the sleeper shows as asleep: a task
     * that sees it asleep and then moves the manual clock moves it past the
     * sleep's start. */
    if (bTimed) {
        uint64_t uTicks = cvt_ms_to_ticks(uTimeoutMS);

        if (uTicks == 1)
            uTicks = 2;
        if (uTicks > 0x7FFFFFFFu)
            uTicks = 0x7FFFFFFFu;
        uDueTick = kdu_elapsed_ticks_now() + uTicks;
    }
    /* A wake-up of this handle that this task made and keeps for its
     * release came before the sleep, which clears it. */
    kdu_posts_drop(pstEntry);
    /* A wake-up kept by the lock's last holder is posted just after its
     * release: when this task took the lock between the two, that wake-up
     * was made for the sleep before this one, and must not end this one.
     * It lands before the word is cleared below (the holder posts within a
     * few instructions of its release, unless it is preempted there). */
    if (kdu_held_by_self()) {
        int iLooks = 0;

        while (__atomic_load_n(kdu_posts_kept(pstEntry), __ATOMIC_ACQUIRE) != 0) {
            if (++iLooks < 256)
                KDU_CPU_RELAX();
            else
                sched_yield();
        }
    }
    /* Enter the queue before the lock is let go: a wake-up from now on is
     * kept in the handle's word. The word is set only while it still shows
     * the handle's generation (a handle freed meanwhile stays freed). */
    uWord = __atomic_load_n(&pstEntry->uWord, __ATOMIC_RELAXED);
    do {
        if (kdu_word_gen(uWord) != uGen)
            return GDI_STS_INVALID_HANDLE;
    } while (!__atomic_compare_exchange_n(&pstEntry->uWord, &uWord, uGen << KDU_SLEEP_GEN_SHIFT, 1,
                                          __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    __atomic_store_n(&pstEntry->uTask, kerndep_current(), __ATOMIC_RELAXED);
    /* Asleep, then a look for tasks waiting to see it so (their count is
     * raised before they look at bWaiting: one of the two sees the other). */
    __atomic_store_n(&pstEntry->bWaiting, 1, __ATOMIC_SEQ_CST);
    if (__atomic_load_n(&g.iAsleepWatchers, __ATOMIC_SEQ_CST) > 0) {
        pthread_mutex_lock(&g.mtx);
        pthread_cond_broadcast(&g.cvAsleep);
        pthread_mutex_unlock(&g.mtx);
    }
    if (kdu_held_by_self()) {
        iSavedDepth = kerndep_user_lock_depth;
        kerndep_user_lock_depth = 1;
        kdu_release();
    }
    uWord = __atomic_load_n(&pstEntry->uWord, __ATOMIC_ACQUIRE);
    if (!(uWord & KDU_SLEEP_ENDED) && !(bTimed && kdu_elapsed_ticks_now() >= uDueTick)) {
        /* A wake-up that comes within the spin time finds us running, and
         * we go on without the mutex. */
        kdu_spinner stSpin;

        if (kdu_spin_begin(&stSpin)) {
            kdu_spin(&pstEntry->uWord, KDU_SLEEP_ENDED, 1, &stSpin);
            kdu_spin_end(&stSpin);
            uWord = __atomic_load_n(&pstEntry->uWord, __ATOMIC_ACQUIRE);
            if (uWord & KDU_SLEEP_ENDED)
                goto ended;
        }
    }
    pthread_mutex_lock(&g.mtx);
    for (;;) {
        struct timespec tsDue;
        const struct timespec *ptsDue = 0;

        uWord = __atomic_load_n(&pstEntry->uWord, __ATOMIC_ACQUIRE);
        if (uWord & KDU_SLEEP_ENDED)
            break;
        if (bTimed && kdu_elapsed_ticks() >= uDueTick)
            break;
        /* Say we block before blocking; the futex then waits only while
         * the word still reads so, so a wake-up, an interruption or a clock
         * advance after the look above is never missed. */
        if (!(uWord & KDU_SLEEP_BLOCKED)) {
            if (!__atomic_compare_exchange_n(&pstEntry->uWord, &uWord, uWord | KDU_SLEEP_BLOCKED, 0,
                                             __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                continue;
            uWord |= KDU_SLEEP_BLOCKED;
        }
        /* Under the manual clock only a wake-up or the clock's advance (a
         * poke) ends the wait. */
        if (bTimed && !g.bManual) {
            kdu_ns_to_timespec(kdu_tick_to_ns(uDueTick), &tsDue);
            ptsDue = &tsDue;
        }
        pthread_mutex_unlock(&g.mtx);
        kdu_futex_wait(&pstEntry->uWord, uWord, ptsDue);
        pthread_mutex_lock(&g.mtx);
    }
    pthread_mutex_unlock(&g.mtx);
ended:
    if (uWord & KDU_SLEEP_AWAKENED)
        uResult = GDI_STS_OK;
    else if (uWord & KDU_SLEEP_INTERRUPTED)
        uResult = GDI_STS_INTR;
    else
        uResult = GDI_STS_TIMEOUT;
    /* A later wake-up finds nobody blocked and costs no system call. A
     * sleep that only spun leaves the word alone: the waker just wrote it,
     * and writing it again would take its line back on the way out. */
    if (uWord & KDU_SLEEP_BLOCKED)
        __atomic_fetch_and(&pstEntry->uWord, ~KDU_SLEEP_BLOCKED, __ATOMIC_RELAXED);
    __atomic_store_n(&pstEntry->bWaiting, 0, __ATOMIC_RELEASE);
    if (iSavedDepth > 0) {
        kdu_acquire();
        kerndep_user_lock_depth = iSavedDepth;
    }
    return uResult;
}

GDI_STS GDI_SYS_Wakeup(GDI_SLEEP_HANDLE hSleep)
{
    kdu_sleep *pstEntry = kdu_sleep_slot(hSleep);
    int iPosted;

    if (pstEntry == 0)
        return GDI_STS_INVALID_HANDLE;
    if (kdu_held_by_self()) {
        unsigned uGen = kdu_handle_gen(hSleep);
        int i;

        /* Kept for the release (kdu_posts). Under the lock the handle's
         * generation cannot change but by this task: the answer now is the
         * post's answer then. */
        if (__atomic_load_n(&g_auSleepGen[pstEntry - g.pstSleep], __ATOMIC_RELAXED) != uGen)
            return GDI_STS_INVALID_HANDLE;
        for (i = 0; i < t_stPosts.iCount; i++) {
            if (t_stPosts.apstEntry[i] == pstEntry)
                return GDI_STS_OK;
        }
        if (t_stPosts.iCount < KDU_POST_KEEP) {
            __atomic_add_fetch(kdu_posts_kept(pstEntry), 1u, __ATOMIC_RELAXED);
            t_stPosts.apstEntry[t_stPosts.iCount] = pstEntry;
            t_stPosts.auGen[t_stPosts.iCount] = uGen;
            t_stPosts.iCount++;
            return GDI_STS_OK;
        }
    }
    /* A sleeper that has not blocked yet (or never came) needs nothing but
     * the flag; one blocked in the kernel is woken now, or at the lock's
     * release when the waker holds the lock: a sleeper that held it needs
     * it back before it can go on. A wake-up made without the lock may find
     * the handle freed meanwhile (and perhaps the entry given out again):
     * then it changes nothing. */
    iPosted = kdu_sleep_post(pstEntry, kdu_handle_gen(hSleep), KDU_SLEEP_AWAKENED, !kdu_held_by_self());
    if (iPosted < 0)
        return GDI_STS_INVALID_HANDLE;
    if (iPosted == 0)
        return GDI_STS_OK;
    if (kdu_held_by_self()) {
        pthread_mutex_lock(&g.mtx);
        if (!pstEntry->bSignalDeferred) {
            if (g.iWakeDeferred < KDU_WAKE_DEFER_MAX) {
                pstEntry->bSignalDeferred = 1;
                g.apstWakeDeferred[g.iWakeDeferred++] = pstEntry;
                __atomic_fetch_or(&g.uLock, KDU_LOCK_WAKES, __ATOMIC_RELAXED);
            } else {
                kdu_futex_wake(&pstEntry->uWord);
            }
        }
        pthread_mutex_unlock(&g.mtx);
    }
    return GDI_STS_OK;
}

void kerndep_user_interrupt(GDI_SLEEP_HANDLE hSleep)
{
    kdu_sleep *pstEntry;

    pthread_mutex_lock(&g.mtx);
    pstEntry = kdu_sleep_entry(hSleep);
    if (pstEntry != 0 && __atomic_load_n(&pstEntry->bWaiting, __ATOMIC_ACQUIRE))
        kdu_sleep_post(pstEntry, kdu_handle_gen(hSleep), KDU_SLEEP_INTERRUPTED, 1);
    pthread_mutex_unlock(&g.mtx);
}

void kerndep_user_interrupt_task(uintptr_t uTask)
{
    int i;

    pthread_mutex_lock(&g.mtx);
    if (g.pstSleep != 0) {
        for (i = 0; i < (int)KERNDEP_NUM_SLEEP_HANDLES; i++) {
            kdu_sleep *pstEntry = &g.pstSleep[i];

            unsigned uGen = kdu_word_gen(__atomic_load_n(&pstEntry->uWord, __ATOMIC_ACQUIRE));

            if (uGen != 0 && __atomic_load_n(&pstEntry->bInUse, __ATOMIC_ACQUIRE) &&
                __atomic_load_n(&pstEntry->bWaiting, __ATOMIC_ACQUIRE) &&
                __atomic_load_n(&pstEntry->uTask, __ATOMIC_RELAXED) == uTask)
                kdu_sleep_post(pstEntry, uGen, KDU_SLEEP_INTERRUPTED, 1);
        }
    }
    pthread_mutex_unlock(&g.mtx);
}

int kerndep_user_asleep(GDI_SLEEP_HANDLE hSleep)
{
    kdu_sleep *pstEntry;
    int bAsleep;

    pthread_mutex_lock(&g.mtx);
    pstEntry = kdu_sleep_entry(hSleep);
    bAsleep = pstEntry != 0 && __atomic_load_n(&pstEntry->bWaiting, __ATOMIC_ACQUIRE);
    pthread_mutex_unlock(&g.mtx);
    return bAsleep;
}

int kerndep_user_wait_asleep(GDI_SLEEP_HANDLE hSleep, uint32_t uMaxMS)
{
    struct timespec ts;
    kdu_sleep *pstEntry;
    int bAsleep;

    kdu_ns_to_timespec(kdu_real_ns() + (uint64_t)uMaxMS * 1000000u, &ts);
    pthread_mutex_lock(&g.mtx);
    /* Counted before the look: a sleeper that comes after it sees the count
     * and signals (under the mutex, so not before this task waits). */
    __atomic_add_fetch(&g.iAsleepWatchers, 1, __ATOMIC_SEQ_CST);
    for (;;) {
        pstEntry = kdu_sleep_entry(hSleep);
        bAsleep = pstEntry != 0 && __atomic_load_n(&pstEntry->bWaiting, __ATOMIC_SEQ_CST);
        if (bAsleep || pstEntry == 0)
            break;
        if (pthread_cond_timedwait(&g.cvAsleep, &g.mtx, &ts) == ETIMEDOUT)
            break;
    }
    __atomic_sub_fetch(&g.iAsleepWatchers, 1, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&g.mtx);
    return bAsleep;
}

/* ------------------------------------------------------------------------
 * Timers and the timer thread
 * ---------------------------------------------------------------------- */

/* Under mtx: arms a timer uTicks from now. */
static void kdu_timer_arm(kdu_timer *pstTimer, uint32_t uTicks)
{
    pstTimer->bArmed = 1;
    pstTimer->uDueTick = kdu_elapsed_ticks() + uTicks;
    if (g.bThread)
        pthread_cond_broadcast(&g.cvTimer);
}

void GDI_SYS_TimeoutCallback(uint32_t uMS, kerndep_timer_fn pfn, void *pvArg)
{
    GDI_SYS_LockAll();
    pthread_mutex_lock(&g.mtx);
    if (!g.bTimersStopped) {
        g.pfnVelr = pfn;
        g.pvVelrArg = pvArg;
        kdu_timer_arm(&g.stVelrTimer, cvt_ms_to_ticks(uMS));
    }
    pthread_mutex_unlock(&g.mtx);
    GDI_SYS_UnlockAll();
}

void GDI_PHY_SYS_INT_RetrySchedule(void)
{
    GDI_SYS_LockAll();
    pthread_mutex_lock(&g.mtx);
    if (!g.bRetryPending && !g.bTimersStopped) {
        g.bRetryPending = 1;
        kdu_timer_arm(&g.stRetryTimer, cvt_ms_to_ticks(10));
    }
    pthread_mutex_unlock(&g.mtx);
    GDI_SYS_UnlockAll();
}

void kerndep_setup_intr_timer(uint32_t uExpires, kerndep_timer_fn pfn, void *pvArg)
{
    pthread_mutex_lock(&g.mtx);
    if (!g.bTimersStopped) {
        int32_t iDelta = (int32_t)(uExpires - (g.uTickBase + (uint32_t)kdu_elapsed_ticks()));

        g.stIntrTimer.pfn = pfn;
        g.stIntrTimer.pvArg = pvArg;
        kdu_timer_arm(&g.stIntrTimer, iDelta > 0 ? (uint32_t)iDelta : 0u);
    }
    pthread_mutex_unlock(&g.mtx);
}

void kerndep_del_intr_timer(void)
{
    pthread_mutex_lock(&g.mtx);
    g.stIntrTimer.bArmed = 0;
    pthread_mutex_unlock(&g.mtx);
}

void GDI_SYS_TimersStop(void)
{
    pthread_mutex_lock(&g.mtx);
    g.bTimersStopped = 1;
    g.stVelrTimer.bArmed = 0;
    g.stRetryTimer.bArmed = 0;
    g.stIntrTimer.bArmed = 0;
    g.pfnVelr = 0;
    if (g.bThread)
        pthread_cond_broadcast(&g.cvTimer);
    pthread_mutex_unlock(&g.mtx);
}

/* Under mtx: takes one due timer off (returns which: 0 router, 1 retry,
 * 2 PCI poll; -1 none) and the earliest pending due tick. */
static int kdu_timer_take_due(uint64_t *puNextDue, int *pbAnyArmed)
{
    kdu_timer *apstTimers[3] = { &g.stVelrTimer, &g.stRetryTimer, &g.stIntrTimer };
    uint64_t uNow = kdu_elapsed_ticks();
    int i;

    *pbAnyArmed = 0;
    for (i = 0; i < 3; i++) {
        if (!apstTimers[i]->bArmed)
            continue;
        if (apstTimers[i]->uDueTick <= uNow) {
            apstTimers[i]->bArmed = 0;
            return i;
        }
        if (!*pbAnyArmed || apstTimers[i]->uDueTick < *puNextDue)
            *puNextDue = apstTimers[i]->uDueTick;
        *pbAnyArmed = 1;
    }
    return -1;
}

static void *kdu_timer_thread(void *pvUnused)
{
    (void)pvUnused;
    pthread_mutex_lock(&g.mtx);
    while (!g.bStop) {
        uint64_t uNextDue = 0;
        int bAnyArmed = 0;
        uint64_t uGeneration = g.uGeneration;
        int iDue = kdu_timer_take_due(&uNextDue, &bAnyArmed);

        if (iDue >= 0) {
            kerndep_timer_fn pfn = g.stIntrTimer.pfn;
            void *pvArg = g.stIntrTimer.pvArg;

            pthread_mutex_unlock(&g.mtx);
            if (iDue == 0)
                kerndep_work_enter(KERNDEP_WORK_VELR_TIMER);
            else if (iDue == 1)
                kerndep_work_enter(KERNDEP_WORK_RETRY);
            else if (pfn != 0)
                pfn(pvArg);
            pthread_mutex_lock(&g.mtx);
            continue;
        }
        g.uGenerationDone = uGeneration;
        pthread_cond_broadcast(&g.cvSettled);
        if (g.uGeneration != uGeneration)
            continue;
        kdu_cond_wait(&g.cvTimer, bAnyArmed, uNextDue);
    }
    /* Stopped: an advance still waiting for this thread returns. */
    g.uGenerationDone = g.uGeneration;
    pthread_cond_broadcast(&g.cvSettled);
    pthread_mutex_unlock(&g.mtx);
    return 0;
}

/* ------------------------------------------------------------------------
 * Life cycle
 * ---------------------------------------------------------------------- */

static void kdu_cond_init_monotonic(pthread_cond_t *pcv)
{
    pthread_condattr_t attr;

    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(pcv, &attr);
    pthread_condattr_destroy(&attr);
}

/* Under mtx: the sleep entries, allocated the first time only (they are
 * never freed, see pstSleep), all free, the lowest on top of the stack. */
static GDI_STS kdu_sleep_entries_ready(void)
{
    int i;

    if (g.pstSleep == 0) {
        void *pvSleep = 0;
        int *piFree;

        if (posix_memalign(&pvSleep, sizeof(kdu_sleep), KERNDEP_NUM_SLEEP_HANDLES * sizeof(kdu_sleep)) != 0)
            return GDI_STS_RESOURCES;
        piFree = (int *)malloc(KERNDEP_NUM_SLEEP_HANDLES * sizeof(int));
        if (piFree == 0) {
            free(pvSleep);
            return GDI_STS_RESOURCES;
        }
        memset(pvSleep, 0, KERNDEP_NUM_SLEEP_HANDLES * sizeof(kdu_sleep));
        g.piSleepFree = piFree;
        __atomic_store_n(&g.pstSleep, (kdu_sleep *)pvSleep, __ATOMIC_RELEASE);
    }
    for (i = 0; i < (int)KERNDEP_NUM_SLEEP_HANDLES; i++)
        g.piSleepFree[i] = (int)KERNDEP_NUM_SLEEP_HANDLES - 1 - i;
    g.iSleepFree = (int)KERNDEP_NUM_SLEEP_HANDLES;
    return GDI_STS_OK;
}

/* Under mtx, nobody sleeping: every handle given out is refused from now
 * on; the generations run on, so a handle of this run names nothing in the
 * next either. */
static void kdu_sleep_entries_retire(void)
{
    int i;

    __atomic_store_n(&g.bSleepLive, 0, __ATOMIC_RELEASE);
    for (i = 0; i < (int)KERNDEP_NUM_SLEEP_HANDLES; i++) {
        __atomic_store_n(&g.pstSleep[i].uWord, 0u, __ATOMIC_RELEASE);
        __atomic_store_n(&g.pstSleep[i].bInUse, 0, __ATOMIC_RELEASE);
        __atomic_store_n(&g_auSleepGen[i], 0u, __ATOMIC_RELAXED);
        g.pstSleep[i].bSignalDeferred = 0;
    }
}

GDI_STS kerndep_init(void)
{
    pthread_mutex_lock(&g.mtx);
    if (g.bThread) {
        pthread_mutex_unlock(&g.mtx);
        return GDI_STS_ALREADY_DONE;
    }
    pthread_mutex_unlock(&g.mtx);

    kdu_spin_policy();

    pthread_mutex_lock(&g.mtx);
    if (kdu_sleep_entries_ready() != GDI_STS_OK) {
        pthread_mutex_unlock(&g.mtx);
        return GDI_STS_RESOURCES;
    }
    if (!g.bCondReady) {
        kdu_cond_init_monotonic(&g.cvTimer);
        pthread_cond_init(&g.cvSettled, 0);
        kdu_cond_init_monotonic(&g.cvAsleep);
        g.bCondReady = 1;
    }
    g.iWakeDeferred = 0;
    g.bTimersStopped = 0;
    g.bRetryPending = 0;
    g.pfnVelr = 0;
    memset(&g.stVelrTimer, 0, sizeof(g.stVelrTimer));
    memset(&g.stRetryTimer, 0, sizeof(g.stRetryTimer));
    memset(&g.stIntrTimer, 0, sizeof(g.stIntrTimer));
    memset(g.abWorkRequired, 0, sizeof(g.abWorkRequired));
    __atomic_fetch_and(&g.uLock, ~KDU_LOCK_SOFT, __ATOMIC_RELAXED);
    g.bStop = 0;
    g.uGeneration = 0;
    g.uGenerationDone = 0;
    (void)kdu_elapsed_ticks();
    if (pthread_create(&g.tTimer, 0, kdu_timer_thread, 0) != 0) {
        pthread_mutex_unlock(&g.mtx);
        return GDI_STS_RESOURCES;
    }
    __atomic_store_n(&g.bSleepLive, 1, __ATOMIC_RELEASE);
    g.bThread = 1;
    pthread_mutex_unlock(&g.mtx);
    return GDI_STS_OK;
}

void kerndep_term(void)
{
    GDI_SYS_TimersStop();
    pthread_mutex_lock(&g.mtx);
    if (!g.bThread) {
        pthread_mutex_unlock(&g.mtx);
        return;
    }
    g.bStop = 1;
    pthread_cond_broadcast(&g.cvTimer);
    pthread_mutex_unlock(&g.mtx);
    pthread_join(g.tTimer, 0);

    pthread_mutex_lock(&g.mtx);
    g.bThread = 0;
    kdu_sleep_entries_retire();
    g.pstOps = 0;
    memset(g.abWorkRequired, 0, sizeof(g.abWorkRequired));
    __atomic_fetch_and(&g.uLock, ~KDU_LOCK_SOFT, __ATOMIC_RELAXED);
    /* A thread waiting for a sleeper finds its handle refused now. */
    pthread_cond_broadcast(&g.cvAsleep);
    pthread_mutex_unlock(&g.mtx);
}
