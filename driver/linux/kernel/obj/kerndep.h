/* Kernel-services layer of the board driver.
 *
 * The driver core reaches the operating system only through the functions
 * declared here. Two implementations exist and are chosen at link time:
 * the Linux kernel one (built with Kbuild into varnel.ko) and the user-space
 * one (driver/userspace, pthreads, used by the driver host and the tests).
 * Both implement exactly this header; nothing in the core depends on which.
 *
 * Execution model. The driver starts no threads. Its code runs in the calling
 * process (device requests), in timers and in the interrupt path, always
 * under ONE recursive driver lock:
 *   - a task takes it with GDI_SYS_LockAll() any number of times and gives it
 *     back with as many GDI_SYS_UnlockAll(); other tasks block meanwhile;
 *   - timer and interrupt work never block on it: they enter through
 *     tovk_lock_dpc(), which either takes the lock under the "interrupt work"
 *     marker or, when a task holds it, leaves a flag; the holder then runs
 *     that work at its last release, in the order PCI service, ISA service,
 *     router timer, packet retry (the order of kerndep_work below);
 *   - GDI_SYS_Sleep() gives up every level of the lock, sleeps, and takes it
 *     back to the same depth.
 *
 * Time-outs are milliseconds; 0 means "do not wait" and
 * GDI_SYS_TIMEOUT_INFINITE (0xFFFFFFFF) "no limit". Every wait is bounded by
 * the time-out its caller passes. */
#ifndef KERNDEP_H
#define KERNDEP_H

#include "varnel_types.h"
#include "gdi_sts.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Common values
 * ---------------------------------------------------------------------- */

/* A time-out that never runs out. */
#define GDI_SYS_TIMEOUT_INFINITE 0xFFFFFFFFu

/* Number of sleep handles (simultaneous sleepers) the layer provides. */
#define KERNDEP_NUM_SLEEP_HANDLES 40000u

/* Entries of the table of memory blocks handed to the driver memory region. */
#define KERNDEP_NUM_MEM_BLOCKS 100u

/* Interrupt handler results. */
#define kerndep_IRQ_NONE 0
#define kerndep_IRQ_HANDLED 1

/* A 64-bit time value in two 32-bit halves. The driver has no
 * high-resolution clock; its "high-resolution" values are ticks with a
 * high part of 0. */
typedef struct GDI_TIME_LARGE {
    uint32_t uLowPart;
    uint32_t uHighPart;
} GDI_TIME_LARGE;

/* A sleep handle: an opaque non-null value. It is pointer-sized so that
 * history lines can show it with "%p". The user-space layer puts the
 * entry's generation into the value, so that a freed handle names nothing
 * even once its entry is given out again (a late wake-up on it is
 * refused). */
typedef void *GDI_SLEEP_HANDLE;

/* Work that timers and the interrupt path hand to the driver lock. The
 * values are also the order in which deferred work runs at the lock's last
 * release. */
typedef enum kerndep_work {
    KERNDEP_WORK_PCI = 0,      /* PCI interrupt service, deferred mode */
    KERNDEP_WORK_ISA = 1,      /* ISA interrupt service, deferred mode */
    KERNDEP_WORK_VELR_TIMER = 2, /* the router's one timer callback */
    KERNDEP_WORK_RETRY = 3,    /* the 10 ms packet-retry pass */
    KERNDEP_WORK_COUNT = 4
} kerndep_work;

/* The bodies of the deferred work that belong to driver components (the
 * router timer's body is the callback given to GDI_SYS_TimeoutCallback).
 * A null entry means "nothing to do". The table is the core's; the layer
 * keeps only the pointer. */
typedef struct kerndep_work_ops {
    void (*pfnPciService)(void *pvContext);   /* PCI interrupt service, deferred mode */
    void (*pfnIsaService)(void *pvContext);   /* ISA interrupt service, deferred mode */
    void (*pfnRetryAction)(void *pvContext);  /* packet retry (GDI_SYS_PHY_INT_RetryAction) */
    void *pvContext;                          /* handed to each of them */
} kerndep_work_ops;

/* One-shot timer callback. */
typedef void (*kerndep_timer_fn)(void *pvArg);

/* ------------------------------------------------------------------------
 * Layer life cycle
 * ---------------------------------------------------------------------- */

/* Makes the layer's queues (one per sleep handle), clocks and timer
 * machinery. 0 or GDI_STS_RESOURCES. */
GDI_STS kerndep_init(void);
/* Deletes every timer and frees what kerndep_init made. */
void kerndep_term(void);

/* Installs the deferred-work bodies (null: none). */
void kerndep_work_ops_set(const kerndep_work_ops *pstOps);

/* ------------------------------------------------------------------------
 * The recursive driver lock and deferred work
 * ---------------------------------------------------------------------- */

/* Takes one level of the driver lock, waiting while another task holds it.
 * In interrupt or timer work (the lock held under the marker) only the
 * depth is raised.
 *
 * Releases one level (GDI_SYS_UnlockAll). The last release first runs all
 * deferred work (in kerndep_work order, each flag cleared before its work
 * runs), then frees the lock and wakes one waiting task. */
#ifdef __KERNEL__
void GDI_SYS_LockAll(void);
void GDI_SYS_UnlockAll(void);
#else
/* In user space a request holds the lock from its copy-in to its copy-out
 * (kerndep_copy_under_lock) and the core's steps take it some hundred times
 * more inside: those nested takes only count the holder's own depth, here
 * inline; the first take and the last release are the services' own. */
extern __thread int kerndep_user_lock_depth;
void kerndep_user_lock_first(void);
void kerndep_user_unlock_last(void);

static inline void GDI_SYS_LockAll(void)
{
    int iDepth = kerndep_user_lock_depth;

    if (__builtin_expect(iDepth > 0, 1))
        kerndep_user_lock_depth = iDepth + 1;
    else
        kerndep_user_lock_first();
}

static inline void GDI_SYS_UnlockAll(void)
{
    int iDepth = kerndep_user_lock_depth;

    if (__builtin_expect(iDepth > 1, 1))
        kerndep_user_lock_depth = iDepth - 1;
    else
        kerndep_user_unlock_last();
}
#endif

/* Nonzero when the calling task is known to hold the driver lock (a user-space
 * request holds it throughout): a step that only reads under the lock may
 * then skip its own take. 0 means "not known" (always in the kernel), and
 * the step takes the lock as usual. */
static inline int kerndep_lock_known_held(void)
{
#ifdef __KERNEL__
    return 0;
#else
    return kerndep_user_lock_depth > 0;
#endif
}

/* Entry of interrupt and timer work. 0: the lock was free and is now held
 * under the interrupt-work marker (the caller runs its work and then calls
 * GDI_SYS_UnlockAll); 1: the lock is busy, the work is flagged and runs at
 * the holder's last release. */
int tovk_lock_dpc(kerndep_work eWork);

/* Enters one kind of work as an interrupt or timer would: runs it now under
 * the marker when the lock is free, else defers it. */
void kerndep_work_enter(kerndep_work eWork);

/* Runs the deferred work (called by the last release). */
void do_soft_handler_work(void);

/* Nonzero when the calling context holds the driver lock. */
int GDI_SYS_LockHeld(void);
/* The caller's depth of the driver lock (0 when it does not hold it). */
int GDI_SYS_LockDepth(void);

/* Nonzero in interrupt or timer work (the lock held under the marker). */
int kerndep_in_interrupt(void);
/* An identity of the calling task: never 0 nor all ones. */
uintptr_t kerndep_current(void);

/* A flag raised in interrupt context and taken by a timer, neither of them
 * holding the driver lock. Raising and taking are each one atomic step (the
 * kernel's set_bit and test_and_clear_bit), so a raise that meets a take is
 * either seen by that take or kept for the next one, never lost. A zero-
 * filled flag is lowered. */
typedef struct kerndep_flag {
    unsigned long ulBits;
} kerndep_flag;

void kerndep_flag_raise(kerndep_flag *pstFlag);
/* Nonzero when the flag was raised; lowers it in the same step. */
int kerndep_flag_take(kerndep_flag *pstFlag);
void kerndep_flag_lower(kerndep_flag *pstFlag);

/* Privileges a request can need: raw hardware access (port I/O, direct
 * transfer; CAP_SYS_RAWIO in the kernel) and driver administration (resets,
 * reconfiguration, history control; CAP_SYS_ADMIN). */
typedef enum {
    KERNDEP_CAP_RAWIO = 0,
    KERNDEP_CAP_ADMIN = 1
} kerndep_cap;

/* Nonzero when the process of the current request holds the privilege. */
int kerndep_capable(kerndep_cap eCap);

/* ------------------------------------------------------------------------
 * Sleep handles, sleeping and waking
 * ---------------------------------------------------------------------- */

/* Gives out a free sleep handle: 0, or GDI_STS_FAILED with a null handle
 * when all KERNDEP_NUM_SLEEP_HANDLES are in use. Takes the driver lock. */
GDI_STS GDI_SYS_SleepHandleGet(GDI_SLEEP_HANDLE *phSleep);
/* Returns a handle; an invalid one gives GDI_STS_INVALID_HANDLE. */
GDI_STS GDI_SYS_SleepHandleFree(GDI_SLEEP_HANDLE hSleep);

/* Sleeps on the handle for at most uTimeoutMS (0: no wait at all,
 * GDI_SYS_TIMEOUT_INFINITE: no limit; one tick of time becomes two). The
 * caller's every level of the driver lock is released while asleep (the
 * last release runs deferred work) and taken back to the same depth before
 * returning. A wake-up that comes after the call began is never lost; one
 * that came before the call is cleared by it, so callers mark themselves
 * sleeping and call this without releasing the lock in between.
 * Result: 0 when woken, GDI_STS_TIMEOUT when the time ran out,
 * GDI_STS_INTR when the sleep was interrupted, GDI_STS_INVALID_HANDLE for
 * a handle not given out, GDI_STS_FAILED in interrupt or timer work (which
 * must not sleep). */
GDI_STS GDI_SYS_Sleep(GDI_SLEEP_HANDLE hSleep, uint32_t uTimeoutMS);

/* Wakes the handle's sleeper (marks it awakened). 0, or
 * GDI_STS_INVALID_HANDLE for a handle not given out. */
GDI_STS GDI_SYS_Wakeup(GDI_SLEEP_HANDLE hSleep);

/* ------------------------------------------------------------------------
 * Memory
 * ---------------------------------------------------------------------- */

/* Obtains a block of uBytes for the driver memory region and hands it to
 * DRO_VAK_MemExpand. 0, the region's refusal (the block is returned), or
 * GDI_STS_FAILED when no memory could be obtained or the table of blocks
 * is full. In interrupt work it gathers smaller atomic blocks, halving down
 * to eighths of the size. */
GDI_STS GDI_SYS_MemExpand(uint32_t uBytes);
/* Returns a block obtained by GDI_SYS_MemExpand or GDI_SYS_MemObtain to
 * the system. */
void GDI_SYS_MemFree(void *pvBlock, uint32_t uBytes);

/* Obtains the first block of the driver memory region at load: one
 * virtual-memory block of uBytes, recorded in the table of blocks so that
 * GDI_SYS_MemFree returns it (the region's release does). Not in interrupt
 * work. 0, or GDI_STS_FAILED with a null block when none could be had or the
 * table is full. */
GDI_STS GDI_SYS_MemObtain(uint32_t uBytes, void **ppvBlock);

/* Provided by the driver memory region (the core): accepts a new block. */
GDI_STS DRO_VAK_MemExpand(void *pvMemory, uint32_t uLength);

void *kerndep_vmalloc(uint32_t uBytes);
void kerndep_vfree(void *pv);
void *kerndep_kmalloc(uint32_t uBytes);   /* atomic: never sleeps */
void kerndep_kfree(void *pv);
void *kerndep_memcpy(void *pvDest, const void *pvSrc, uint32_t uBytes);
void *kerndep_memset(void *pvDest, int iValue, uint32_t uBytes);
int kerndep_strcmp(const char *psz1, const char *psz2);

/* ------------------------------------------------------------------------
 * Time
 * ---------------------------------------------------------------------- */

uint32_t kerndep_jiffies(void);        /* the tick counter; wraps at 2^32 */
uint32_t kerndep_HZ(void);             /* ticks per second */
void kerndep_delay(uint32_t uTicks);   /* waits without the lock's help */
uint32_t cvt_ms_to_ticks(uint32_t uMS);           /* rounds up */
uint32_t cvt_ticks_to_ms_ovfl_ok(uint32_t uTicks); /* continuous across the wrap */

uint32_t GDI_SYS_ClockUnitGet(void);          /* ticks per second */
uint32_t GDI_SYS_ClockMillisecondGet(void);   /* the tick counter in ms; wraps */
void GDI_SYS_ClockHighResolutionTicksGet(GDI_TIME_LARGE *pstTime);
void GDI_SYS_ClockHighResolutionUnitGet(GDI_TIME_LARGE *pstUnit);
/* end := end - start (low parts), high part 0. */
void GDI_SYS_TimeHighResolutionLapseGet(const GDI_TIME_LARGE *pstStart, GDI_TIME_LARGE *pstEnd);

/* ------------------------------------------------------------------------
 * Timers
 * ---------------------------------------------------------------------- */

/* Arms the router's one timer: pfn(pvArg) runs once, uMS from now, as
 * deferred work of kind KERNDEP_WORK_VELR_TIMER. A second call before it
 * fires replaces the first. Ignored after GDI_SYS_TimersStop. */
void GDI_SYS_TimeoutCallback(uint32_t uMS, kerndep_timer_fn pfn, void *pvArg);

/* Arms the 10 ms packet-retry timer unless it is pending; its expiry runs
 * the retry body as deferred work of kind KERNDEP_WORK_RETRY. */
void GDI_PHY_SYS_INT_RetrySchedule(void);

/* The PCI poll timer: pfn(pvArg) runs once at the absolute tick uExpires, in
 * timer context without the lock (it enters with tovk_lock_dpc itself). */
void kerndep_setup_intr_timer(uint32_t uExpires, kerndep_timer_fn pfn, void *pvArg);
void kerndep_del_intr_timer(void);

/* Unloading: refuses further arming and deletes every armed timer. */
void GDI_SYS_TimersStop(void);

/* ------------------------------------------------------------------------
 * Console, panic, identity, device
 * ---------------------------------------------------------------------- */

/* Prints a text at the kernel's notice level (console). */
void GDI_SYS_StringPrint(const char *pszText);
/* Prints a text at the kernel's emergency level and stops the machine. */
void GDI_SYS_Panic(const char *pszText);
void kerndep_printk_notice(const char *pszText);
void kerndep_printk_emerg(const char *pszText);

/* The running kernel's version text and the one the driver was built for,
 * each cut to uSize - 1 characters. */
void kerndep_get_kern_ver(char *pszOut, uint32_t uSize);
void kerndep_compkern(char *pszOut, uint32_t uSize);

/* Registers the character device: its major number or a negative errno. */
int kerndep_chrdev(const char *pszName);
void kerndep_unchrdev(int iMajor, const char *pszName);

/* ------------------------------------------------------------------------
 * User memory
 * ---------------------------------------------------------------------- */

/* Copies uSize bytes between user and driver memory: iDirIn 1 copies in
 * from user space (pvSrc is the user address), 0 out to user space (pvDest
 * is). Nonzero on a fault. The first form also gets the request code (its
 * record layout may differ for 32-bit callers). */
int tovk_lin64_CopyInOut(const void *pvSrc, void *pvDest, uint32_t uSize, int iDirIn,
                         uint32_t uCode);
int GDI_APL_IOCTL_INT_CopyInOut(const void *pvSrc, void *pvDest, uint32_t uSize, int iDirIn);

/* Nonzero when the copies above never sleep, so that a request may hold
 * the driver lock across its whole run (its own takes then only nest, and
 * the lock does not pass between tasks in the middle of a request). The
 * kernel's copies may fault pages in and sleep: 0 there, and the core lets
 * the lock go around every copy. */
int kerndep_copy_under_lock(void);

/* ------------------------------------------------------------------------
 * PCI devices and I/O (the board transports)
 *
 * A PCI device is an opaque handle. Configuration space is read and
 * written by offset; BARs are given as bus start, length and kind; a
 * memory BAR is reached through a mapping whose registers are read and
 * written with the sized calls below (never by plain pointer access, so
 * that the user-space layer can route them to a fake board). Results of
 * the int calls: 0 or a negative errno.
 * ---------------------------------------------------------------------- */

typedef struct kerndep_pci_dev kerndep_pci_dev;

/* Kinds of BAR (kerndep_pci_resource_flags). */
#define KERNDEP_PCI_RES_IO 0x1u
#define KERNDEP_PCI_RES_MEM 0x2u

/* The next device with the ids after pstFrom (null: the first), or null.
 * The reference given back is dropped by the next call or by
 * kerndep_pci_dev_put. */
kerndep_pci_dev *kerndep_pci_get_device(uint32_t uVendor, uint32_t uDevice, kerndep_pci_dev *pstFrom);
void kerndep_pci_dev_put(kerndep_pci_dev *pstDev);
int kerndep_pci_enable_device(kerndep_pci_dev *pstDev);
void kerndep_pci_disable_device(kerndep_pci_dev *pstDev);
void kerndep_pci_set_master(kerndep_pci_dev *pstDev);
uint32_t kerndep_pci_bus_number(kerndep_pci_dev *pstDev);
uint32_t kerndep_pci_devfn(kerndep_pci_dev *pstDev);
uint32_t kerndep_pci_irq(kerndep_pci_dev *pstDev);
int kerndep_pci_read_config_byte(kerndep_pci_dev *pstDev, uint32_t uOffset, uint8_t *puValue);
int kerndep_pci_read_config_word(kerndep_pci_dev *pstDev, uint32_t uOffset, uint16_t *puValue);
int kerndep_pci_read_config_dword(kerndep_pci_dev *pstDev, uint32_t uOffset, uint32_t *puValue);
int kerndep_pci_write_config_byte(kerndep_pci_dev *pstDev, uint32_t uOffset, uint8_t uValue);
int kerndep_pci_write_config_word(kerndep_pci_dev *pstDev, uint32_t uOffset, uint16_t uValue);
int kerndep_pci_write_config_dword(kerndep_pci_dev *pstDev, uint32_t uOffset, uint32_t uValue);
uint64_t kerndep_pci_resource_start(kerndep_pci_dev *pstDev, uint32_t uBar);
uint64_t kerndep_pci_resource_len(kerndep_pci_dev *pstDev, uint32_t uBar);
uint32_t kerndep_pci_resource_flags(kerndep_pci_dev *pstDev, uint32_t uBar);
int kerndep_pci_request_region(kerndep_pci_dev *pstDev, uint32_t uBar, const char *pszName);
void kerndep_pci_release_region(kerndep_pci_dev *pstDev, uint32_t uBar);

/* Maps uLength bytes of bus memory (uncached); null when it cannot. */
void *kerndep_ioremap(uint64_t uBusAddress, uint32_t uLength);
void kerndep_iounmap(void *pvMapped);

/* Shared interrupt lines. The handler returns kerndep_IRQ_HANDLED or
 * kerndep_IRQ_NONE; it runs in interrupt context (it enters the driver
 * with tovk_lock_dpc). */
typedef int (*kerndep_irq_fn)(int iIrq, void *pvArg);
int kerndep_request_irq_shared(uint32_t uIrq, kerndep_irq_fn pfn, void *pvArg, const char *pszName);
void kerndep_free_irq(uint32_t uIrq, void *pvArg);

/* Registers of a mapping. */
uint8_t kerndep_readb(const void *pvAddr);
uint16_t kerndep_readw(const void *pvAddr);
uint32_t kerndep_readl(const void *pvAddr);
void kerndep_writeb(uint8_t uValue, void *pvAddr);
void kerndep_writew(uint16_t uValue, void *pvAddr);
void kerndep_writel(uint32_t uValue, void *pvAddr);
/* Copies between driver memory and a mapping. */
void kerndep_memcpy_toio(void *pvMapped, const void *pvSrc, uint32_t uBytes);
void kerndep_memcpy_fromio(void *pvDest, const void *pvMapped, uint32_t uBytes);

/* I/O ports (value first for writes) and 16-bit string I/O (count in
 * words). */
uint8_t kerndep_inb(uint32_t uPort);
uint16_t kerndep_inw(uint32_t uPort);
uint32_t kerndep_inl(uint32_t uPort);
void kerndep_outb(uint8_t uValue, uint32_t uPort);
void kerndep_outw(uint16_t uValue, uint32_t uPort);
void kerndep_outl(uint32_t uValue, uint32_t uPort);
void kerndep_insw(uint32_t uPort, void *pvBuffer, uint32_t uWords);
void kerndep_outsw(uint32_t uPort, const void *pvBuffer, uint32_t uWords);

/* One page that a board can reach by DMA: taken from the DMA API of the
 * device (32-bit mask), so kerndep_virt_to_bus gives its bus address (and
 * that of any byte inside it). Null, or 0 for an address not inside such a
 * page. Not in interrupt work. */
void *kerndep_get_free_page(kerndep_pci_dev *pstDev);
void kerndep_free_page(void *pvPage);
uint64_t kerndep_virt_to_bus(const void *pvAddress);
uint32_t kerndep_PAGE_SIZE(void);
uint64_t kerndep_PAGE_MASK(void);

#ifdef __cplusplus
}
#endif

#endif
