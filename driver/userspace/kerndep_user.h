/* Controls of the user-space kernel-services layer that only user-space
 * hosts and tests use: the injectable clock, the tick rate and the tick
 * counter's offset, interrupting sleepers, and sinks for the console and
 * the panic stop. The driver core never includes this header.
 *
 * kerndep_term must only be called when no task sleeps on a handle. A clock
 * advance or a wait for a sleeper may be under way on another thread while
 * it runs: the advance returns (timers no longer run), the wait ends. */
#ifndef KERNDEP_USER_H
#define KERNDEP_USER_H

#include "kerndep.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Ticks per second; one of the divisors of 1000 (100, 125, 200, 250, 500,
 * 1000 ...). Set it before kerndep_init; the default is 1000. 0,
 * GDI_STS_INVALID_VALUE, or GDI_STS_INUSE while the layer runs. */
GDI_STS kerndep_user_hz_set(uint32_t uHz);

/* Makes the tick counter read uTicks now (so tests can start just before
 * the counter's wrap). */
void kerndep_user_ticks_set(uint32_t uTicks);

/* Switches to a manual clock that stands still until advanced (tests), or
 * back to CLOCK_MONOTONIC. The tick counter keeps its value across the
 * switch. Under the manual clock kerndep_delay returns at once. */
void kerndep_user_clock_manual(void);
void kerndep_user_clock_real(void);
/* Moves the manual clock forward and returns once the timer thread has run
 * (or deferred) every timer that became due, or once the layer stops;
 * sleepers whose time ran out wake. Must not be called from timer or
 * deferred work. */
void kerndep_user_clock_advance_ms(uint32_t uMS);
void kerndep_user_clock_advance_ticks(uint32_t uTicks);

/* Interrupts the sleep on one handle, or every sleep of one task
 * (kerndep_current of that task): GDI_SYS_Sleep answers GDI_STS_INTR. */
void kerndep_user_interrupt(GDI_SLEEP_HANDLE hSleep);
void kerndep_user_interrupt_task(uintptr_t uTask);

/* Nonzero while a task sleeps on the handle. kerndep_user_wait_asleep waits
 * (real time, at most uMaxMS) until one does; nonzero when it did. */
int kerndep_user_asleep(GDI_SLEEP_HANDLE hSleep);
int kerndep_user_wait_asleep(GDI_SLEEP_HANDLE hSleep, uint32_t uMaxMS);

/* Spinning before blocking: a task about to block on a sleep handle or on
 * the driver lock first spins for up to this many microseconds (bounded to
 * 1000; 0 blocks at once); past its first 10 microseconds a spin goes on
 * only while fewer than half of the processors the process may use are
 * spinning that long. kerndep_init takes the value from the
 * environment variable VARNEL_SPIN_US, else 100 (0 on a single processor),
 * unless kerndep_user_spin_set gave one. Under the manual clock nothing
 * spins. */
void kerndep_user_spin_set(uint32_t uMicroseconds);
uint32_t kerndep_user_spin_get(void);

/* The spinner's yields: the gap (nanoseconds) to leave before the next
 * yield, from the gap used so far, how long the last yield took, what a
 * bare yield (one that ran no other task) costs on this machine (uBareNs; 0
 * when not known) and whether what the spinner waits for had come when it
 * returned (bCame). A yield long enough for another task to have run (1 us
 * over a bare one), or after which it had come and that took longer than a
 * bare one (250 ns over it; any, while the bare cost is not known), brings
 * the gap back to 0, a yield at every look at the clock; one that came
 * straight back doubles it, from 250 ns up to 32 us: a change that came
 * during a bare yield was made on another processor. */
uint64_t kerndep_user_yield_gap_next(uint64_t uGapNs, uint64_t uYieldNs, uint64_t uBareNs, int bCame);

/* Console sink: iEmergency 0 for notice level, 1 for emergency. The default
 * writes to standard error. Null restores the default. */
typedef void (*kerndep_user_console_fn)(int iEmergency, const char *pszText, void *pvContext);
void kerndep_user_console_set(kerndep_user_console_fn pfn, void *pvContext);

/* Panic sink, called after the text went to the console; it must not
 * return (a test may leave by longjmp). The default aborts the process. */
typedef void (*kerndep_user_panic_fn)(const char *pszText, void *pvContext);
void kerndep_user_panic_set(kerndep_user_panic_fn pfn, void *pvContext);

/* User-memory copy for hosts whose callers' buffers are not plain pointers
 * of this process (the default is memcpy; null pointers fault). Returns
 * nonzero on a fault. Null restores the default. */
typedef int (*kerndep_user_copy_fn)(const void *pvSrc, void *pvDest, uint32_t uSize, int iDirIn,
                                    void *pvContext);
void kerndep_user_copy_set(kerndep_user_copy_fn pfn, void *pvContext);
/* The same for the calling thread only (a driver host serving one client
 * per thread points the core at that client's marshalled buffers); it
 * takes precedence over the process-wide one. Null removes it. */
void kerndep_user_thread_copy_set(kerndep_user_copy_fn pfn, void *pvContext);

/* Privileges (bit 1 << kerndep_cap) that kerndep_capable() grants. The
 * thread's own set, when one is set, takes precedence over the process-wide
 * default; the default grants nothing. A driver host sets the thread's set
 * from the credentials of the client it serves. */
#define KERNDEP_USER_CAPS_NONE 0u
#define KERNDEP_USER_CAPS_ALL 0x3u
void kerndep_user_caps_default_set(uint32_t uCaps);
void kerndep_user_thread_caps_set(uint32_t uCaps);
void kerndep_user_thread_caps_clear(void);

/* Fault injection: the next uCount allocations of the layer fail. */
void kerndep_user_alloc_fail_next(uint32_t uCount);

/* A fake board behind the PCI and I/O calls (tests). Without one the
 * layer has no PCI device, port reads give all ones (nothing answers) and
 * writes go nowhere. Mappings made by kerndep_ioremap are address ranges
 * that cannot be touched directly: the register calls turn an address in
 * them back into the bus address and ask the board. Any entry may be null
 * (a board without PCI, or without ports). */
typedef struct kerndep_user_board {
    /* I/O ports; uWidth 1, 2 or 4 bytes. */
    uint32_t (*pfnPortRead)(void *pvContext, uint32_t uPort, uint32_t uWidth);
    void (*pfnPortWrite)(void *pvContext, uint32_t uPort, uint32_t uWidth, uint32_t uValue);
    /* PCI devices 0 .. uPciCount - 1: ids, place and interrupt line. */
    uint32_t uPciCount;
    void (*pfnPciIds)(void *pvContext, uint32_t uDev, uint32_t *puVendor, uint32_t *puDevice, uint32_t *puBus,
                      uint32_t *puDevfn, uint32_t *puIrq);
    /* Configuration space; 0 or a negative errno. */
    int (*pfnConfigRead)(void *pvContext, uint32_t uDev, uint32_t uOffset, uint32_t uWidth, uint32_t *puValue);
    int (*pfnConfigWrite)(void *pvContext, uint32_t uDev, uint32_t uOffset, uint32_t uWidth, uint32_t uValue);
    /* A BAR: bus start, length, KERNDEP_PCI_RES_* (length 0: none). */
    void (*pfnBar)(void *pvContext, uint32_t uDev, uint32_t uBar, uint64_t *puStart, uint64_t *puLength,
                   uint32_t *puFlags);
    /* Bus memory registers. */
    uint32_t (*pfnMemRead)(void *pvContext, uint64_t uBus, uint32_t uWidth);
    void (*pfnMemWrite)(void *pvContext, uint64_t uBus, uint32_t uWidth, uint32_t uValue);
    void *pvContext;
} kerndep_user_board;

/* Installs the board (null: none). Only while no transport uses the
 * calls; the table must outlive its use. */
void kerndep_user_board_set(const kerndep_user_board *pstBoard);

/* Raises a board's interrupt line: runs every handler registered on it,
 * as the kernel's interrupt path would (the handlers enter the driver
 * through tovk_lock_dpc). Returns how many said they handled it. */
int kerndep_user_irq_raise(uint32_t uIrq);

/* What a board reaching host memory by DMA sees at a bus address: the
 * process address of uLength bytes inside one page that
 * kerndep_get_free_page gave out (32-bit bus addresses), or null. */
void *kerndep_user_dma_at(uint64_t uBus, uint32_t uLength);

/* Regions requested and mappings live now (a test checks that a
 * transport gives back what it took). */
uint32_t kerndep_user_regions_held(void);
uint32_t kerndep_user_mappings_held(void);

#ifdef __cplusplus
}
#endif

#endif
