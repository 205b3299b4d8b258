// SPDX-License-Identifier: GPL-2.0
/* Linux glue of the board driver: the kernel side of the kernel-services
 * layer (kerndep.h), the character device "varnel", the module parameters
 * and the load and unload hooks.
 *
 * The driver lock. One recursive lock serialises the whole driver. Its
 * fields (holder, depth, waiters, the deferred-work flags) are guarded by a
 * spin lock taken with interrupts saved and held only for a few
 * instructions, never while driver work runs. A task that finds the lock
 * taken waits, uninterruptibly and exclusively, on the lock's wait queue;
 * each last release wakes one waiter. Interrupt and timer work never wait:
 * they enter through tovk_lock_dpc, which takes the lock under the marker
 * (all ones) when it is free and otherwise leaves a flag that the holder's
 * last release turns into work, in the order PCI service, ISA service,
 * router timer, packet retry.
 *
 * Sleep handles. 40000 entries, each with its own wait queue, all made at
 * kerndep_init. A sleep gives up every level of the driver lock and takes
 * it back to the same depth; a wake-up that comes once the sleeper cleared
 * its flag under the lock is never lost, since the flag is tested after the
 * sleeper entered the queue. */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/string.h>
#include <linux/jiffies.h>
#include <linux/delay.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/wait.h>
#include <linux/timer.h>
#include <linux/hardirq.h>
#include <linux/interrupt.h>
#include <linux/utsname.h>
#include <linux/uaccess.h>
#include <linux/fs.h>
#include <linux/spinlock.h>
#include <linux/capability.h>
#include <linux/pci.h>
#include <linux/pid.h>
#include <linux/io.h>
#include <linux/dma-mapping.h>
#include <generated/utsrelease.h>

#include "kerndep.h"
#include "kerndep_hist.h"
#include "merosk.h"
#include "merosk_start.h"
#include "ubrent.h"

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Fax and voice telephony board driver");

/* ------------------------------------------------------------------------
 * The driver lock and deferred work
 * ---------------------------------------------------------------------- */

/* The holder while interrupt or timer work holds the lock. */
#define TOVK_LOCK_MARKER ((void *)~0UL)

static DEFINE_SPINLOCK(tovk_spin);
static DECLARE_WAIT_QUEUE_HEAD(tovk_lock_wq);
static void *tovk_lock_holder;
static int tovk_lock_ct;
static int tovk_user_thread_ct;
static int tovk_softintr_work_required;
static int tovk_work_required[KERNDEP_WORK_COUNT];
static const kerndep_work_ops *tovk_work_ops;

/* Timers and their state; under tovk_spin. */
static struct timer_list tovk_velr_timer;
static struct timer_list tovk_retry_timer;
static struct timer_list tovk_intr_timer;
static kerndep_timer_fn velr_callback_func;
static void *velr_callback_arg;
static kerndep_timer_fn tovk_intr_func;
static void *tovk_intr_arg;
static int tovk_packet_retry_pending;
static int tovk_timers_stopped;

/* Sleep handles. */
struct tovk_sleep_info {
	int in_use;
	int awakened;
};

static struct tovk_sleep_info *sleep_objects;
static wait_queue_head_t *tovk_sleep_wqs;
static int last_sleep_object = -1;
static int tovk_kerndep_up;

/* Nonzero when the caller holds the lock: the interrupt path under the
 * marker, a task as itself. */
static int tovk_lock_is_mine(void)
{
	void *holder = READ_ONCE(tovk_lock_holder);

	if (in_interrupt())
		return holder == TOVK_LOCK_MARKER;
	return holder == (void *)current;
}

void kerndep_work_ops_set(const kerndep_work_ops *pstOps)
{
	unsigned long flags;

	spin_lock_irqsave(&tovk_spin, flags);
	tovk_work_ops = pstOps;
	spin_unlock_irqrestore(&tovk_spin, flags);
}

void GDI_SYS_LockAll(void)
{
	unsigned long flags;

	/* The interrupt path took the lock through tovk_lock_dpc. */
	if (in_interrupt() || READ_ONCE(tovk_lock_holder) == (void *)current) {
		tovk_lock_ct++;
		return;
	}
	spin_lock_irqsave(&tovk_spin, flags);
	while (tovk_lock_holder) {
		DEFINE_WAIT(wait);

		tovk_user_thread_ct++;
		prepare_to_wait_exclusive(&tovk_lock_wq, &wait, TASK_UNINTERRUPTIBLE);
		spin_unlock_irqrestore(&tovk_spin, flags);
		schedule();
		finish_wait(&tovk_lock_wq, &wait);
		spin_lock_irqsave(&tovk_spin, flags);
		tovk_user_thread_ct--;
	}
	WRITE_ONCE(tovk_lock_holder, (void *)current);
	tovk_lock_ct = 1;
	spin_unlock_irqrestore(&tovk_spin, flags);
}

void GDI_SYS_UnlockAll(void)
{
	unsigned long flags;

	if (!tovk_lock_is_mine() || tovk_lock_ct <= 0) {
		WARN_ONCE(1, "VARNEL: driver lock released by a context that does not hold it\n");
		return;
	}
	if (tovk_lock_ct > 1) {
		tovk_lock_ct--;
		return;
	}
	spin_lock_irqsave(&tovk_spin, flags);
	while (tovk_softintr_work_required) {
		tovk_softintr_work_required = 0;
		spin_unlock_irqrestore(&tovk_spin, flags);
		do_soft_handler_work();
		spin_lock_irqsave(&tovk_spin, flags);
	}
	WRITE_ONCE(tovk_lock_holder, NULL);
	tovk_lock_ct = 0;
	if (tovk_user_thread_ct > 0)
		wake_up(&tovk_lock_wq); /* every waiter is exclusive: one wakes */
	spin_unlock_irqrestore(&tovk_spin, flags);
}

int tovk_lock_dpc(kerndep_work eWork)
{
	unsigned long flags;
	int busy = 0;

	if ((unsigned int)eWork >= KERNDEP_WORK_COUNT)
		return 1;
	spin_lock_irqsave(&tovk_spin, flags);
	if (tovk_lock_holder) {
		tovk_work_required[eWork] = 1;
		tovk_softintr_work_required = 1;
		busy = 1;
	} else {
		WRITE_ONCE(tovk_lock_holder, TOVK_LOCK_MARKER);
		tovk_lock_ct = 1;
	}
	spin_unlock_irqrestore(&tovk_spin, flags);
	return busy;
}

int GDI_SYS_LockHeld(void)
{
	return tovk_lock_is_mine() && tovk_lock_ct > 0;
}

int GDI_SYS_LockDepth(void)
{
	return GDI_SYS_LockHeld() ? tovk_lock_ct : 0;
}

/* The router timer's body, holding the lock: take the callback, clear it,
 * call it once. */
static void tovk_velr_work(void)
{
	unsigned long flags;
	kerndep_timer_fn pfn;
	void *arg;

	spin_lock_irqsave(&tovk_spin, flags);
	pfn = velr_callback_func;
	arg = velr_callback_arg;
	velr_callback_func = NULL;
	spin_unlock_irqrestore(&tovk_spin, flags);
	if (pfn)
		pfn(arg);
}

/* The packet-retry body, holding the lock. */
static void tovk_retry_work(void)
{
	const kerndep_work_ops *ops;
	unsigned long flags;

	spin_lock_irqsave(&tovk_spin, flags);
	tovk_packet_retry_pending = 0;
	ops = tovk_work_ops;
	spin_unlock_irqrestore(&tovk_spin, flags);
	if (ops && ops->pfnRetryAction)
		ops->pfnRetryAction(ops->pvContext);
}

static void tovk_run_work(kerndep_work eWork)
{
	const kerndep_work_ops *ops = READ_ONCE(tovk_work_ops);

	switch (eWork) {
	case KERNDEP_WORK_PCI:
		if (ops && ops->pfnPciService)
			ops->pfnPciService(ops->pvContext);
		break;
	case KERNDEP_WORK_ISA:
		if (ops && ops->pfnIsaService)
			ops->pfnIsaService(ops->pvContext);
		break;
	case KERNDEP_WORK_VELR_TIMER:
		tovk_velr_work();
		break;
	case KERNDEP_WORK_RETRY:
		tovk_retry_work();
		break;
	default:
		break;
	}
}

void do_soft_handler_work(void)
{
	unsigned long flags;
	int i;

	for (i = 0; i < KERNDEP_WORK_COUNT; i++) {
		int required;

		spin_lock_irqsave(&tovk_spin, flags);
		required = tovk_work_required[i];
		tovk_work_required[i] = 0;
		spin_unlock_irqrestore(&tovk_spin, flags);
		if (required)
			tovk_run_work((kerndep_work)i);
	}
}

void kerndep_work_enter(kerndep_work eWork)
{
	if ((unsigned int)eWork >= KERNDEP_WORK_COUNT)
		return;
	if (tovk_lock_dpc(eWork) != 0)
		return;
	tovk_run_work(eWork);
	GDI_SYS_UnlockAll();
}

int kerndep_in_interrupt(void)
{
	return in_interrupt() ? 1 : 0;
}

void kerndep_flag_raise(kerndep_flag *pstFlag)
{
	set_bit(0, &pstFlag->ulBits);
}

int kerndep_flag_take(kerndep_flag *pstFlag)
{
	return test_and_clear_bit(0, &pstFlag->ulBits) ? 1 : 0;
}

void kerndep_flag_lower(kerndep_flag *pstFlag)
{
	clear_bit(0, &pstFlag->ulBits);
}

uintptr_t kerndep_current(void)
{
	return (uintptr_t)current;
}

int kerndep_capable(kerndep_cap eCap)
{
	switch (eCap) {
	case KERNDEP_CAP_RAWIO:
		return capable(CAP_SYS_RAWIO);
	case KERNDEP_CAP_ADMIN:
		return capable(CAP_SYS_ADMIN);
	}
	return 0;
}

/* ------------------------------------------------------------------------
 * Sleep handles
 * ---------------------------------------------------------------------- */

/* The index of a handle given out, or -1. */
static int tovk_sleep_index(GDI_SLEEP_HANDLE hSleep)
{
	uintptr_t index = (uintptr_t)hSleep;

	if (!sleep_objects || index == 0 || index > KERNDEP_NUM_SLEEP_HANDLES)
		return -1;
	if (!READ_ONCE(sleep_objects[index - 1].in_use))
		return -1;
	return (int)(index - 1);
}

GDI_STS GDI_SYS_SleepHandleGet(GDI_SLEEP_HANDLE *phSleep)
{
	GDI_STS sts = GDI_STS_FAILED;
	int i;

	if (!phSleep)
		return GDI_STS_INVALID_VALUE;
	*phSleep = NULL;
	GDI_SYS_LockAll();
	if (sleep_objects) {
		for (i = 0; i < (int)KERNDEP_NUM_SLEEP_HANDLES; i++) {
			int index = (last_sleep_object + 1 + i) % (int)KERNDEP_NUM_SLEEP_HANDLES;

			if (!sleep_objects[index].in_use) {
				WRITE_ONCE(sleep_objects[index].in_use, 1);
				WRITE_ONCE(sleep_objects[index].awakened, 0);
				last_sleep_object = index;
				*phSleep = (GDI_SLEEP_HANDLE)(uintptr_t)(index + 1);
				sts = GDI_STS_OK;
				break;
			}
		}
	}
	GDI_SYS_UnlockAll();
	return sts;
}

GDI_STS GDI_SYS_SleepHandleFree(GDI_SLEEP_HANDLE hSleep)
{
	GDI_STS sts = GDI_STS_OK;
	int index;

	GDI_SYS_LockAll();
	index = tovk_sleep_index(hSleep);
	if (index < 0)
		sts = GDI_STS_INVALID_HANDLE;
	else
		WRITE_ONCE(sleep_objects[index].in_use, 0);
	GDI_SYS_UnlockAll();
	return sts;
}

GDI_STS GDI_SYS_Sleep(GDI_SLEEP_HANDLE hSleep, uint32_t uTimeoutMS)
{
	struct tovk_sleep_info *entry;
	wait_queue_head_t *wq;
	long remaining = MAX_SCHEDULE_TIMEOUT;
	int timed = 0, depth = 0, index;
	GDI_STS sts;
	DEFINE_WAIT(wait);

	index = tovk_sleep_index(hSleep);
	if (index < 0)
		return GDI_STS_INVALID_HANDLE;
	if (in_interrupt())
		return GDI_STS_FAILED; /* interrupt and timer work must not sleep */
	entry = &sleep_objects[index];
	wq = &tovk_sleep_wqs[index];
	if (uTimeoutMS != GDI_SYS_TIMEOUT_INFINITE) {
		uint32_t ticks = cvt_ms_to_ticks(uTimeoutMS);

		/* 0 ticks: no limit; one tick could end at once, so two. */
		if (ticks == 1)
			ticks = 2;
		if (ticks > 0x7FFFFFFFu)
			ticks = 0x7FFFFFFFu;
		if (ticks) {
			timed = 1;
			remaining = (long)ticks;
		}
	}
	/* Cleared while the caller still holds the lock: every wake-up from
	 * now on is kept in the flag, which is tested after entering the
	 * queue. */
	WRITE_ONCE(entry->awakened, 0);
	if (GDI_SYS_LockHeld()) {
		depth = tovk_lock_ct;
		tovk_lock_ct = 1;
		GDI_SYS_UnlockAll();
	}
	for (;;) {
		prepare_to_wait(wq, &wait, TASK_INTERRUPTIBLE);
		if (READ_ONCE(entry->awakened) || signal_pending(current))
			break;
		if (timed) {
			if (remaining <= 0)
				break;
			remaining = schedule_timeout(remaining);
		} else {
			schedule();
		}
	}
	finish_wait(wq, &wait);
	if (READ_ONCE(entry->awakened))
		sts = GDI_STS_OK;
	else if (timed && remaining <= 0)
		sts = GDI_STS_TIMEOUT;
	else
		sts = GDI_STS_INTR;
	if (depth > 0) {
		GDI_SYS_LockAll();
		tovk_lock_ct = depth;
	}
	return sts;
}

GDI_STS GDI_SYS_Wakeup(GDI_SLEEP_HANDLE hSleep)
{
	int index = tovk_sleep_index(hSleep);

	if (index < 0)
		return GDI_STS_INVALID_HANDLE;
	WRITE_ONCE(sleep_objects[index].awakened, 1);
	wake_up_interruptible(&tovk_sleep_wqs[index]);
	return GDI_STS_OK;
}

/* ------------------------------------------------------------------------
 * Memory
 * ---------------------------------------------------------------------- */

#define TOVK_MEM_KM 0 /* small kernel allocation (atomic) */
#define TOVK_MEM_VM 1 /* virtual-memory allocation */

struct tovk_mem_info {
	void *mem_ptr; /* NULL: free entry */
	int mem_type;
};

/* Guarded by the driver lock. */
static struct tovk_mem_info mem_info[KERNDEP_NUM_MEM_BLOCKS];

/* Under the lock: remembers a block; 0 when the table is full. */
static int tovk_mem_record(void *block, int type)
{
	uint32_t i;

	for (i = 0; i < KERNDEP_NUM_MEM_BLOCKS; i++) {
		if (!mem_info[i].mem_ptr) {
			mem_info[i].mem_ptr = block;
			mem_info[i].mem_type = type;
			return 1;
		}
	}
	DRO_VAK_printf("Warning: Number of memory allocations exceeds max of %u\n",
		       KERNDEP_NUM_MEM_BLOCKS);
	DRO_VAK_HistoryAddStringFmt_printf(NULL, 0, 0,
					   "Warning: Number of memory allocations exceeds max of %u",
					   KERNDEP_NUM_MEM_BLOCKS);
	return 0;
}

static void tovk_mem_forget(void *block)
{
	uint32_t i;

	for (i = 0; i < KERNDEP_NUM_MEM_BLOCKS; i++)
		if (mem_info[i].mem_ptr == block)
			mem_info[i].mem_ptr = NULL;
}

static void tovk_block_free(void *block, int type)
{
	if (type == TOVK_MEM_KM)
		kfree(block);
	else
		vfree(block);
}

/* Under the lock: records one block and hands it to the region. */
static GDI_STS tovk_mem_hand_over(void *block, uint32_t bytes, int type)
{
	GDI_STS sts;

	if (!tovk_mem_record(block, type)) {
		tovk_block_free(block, type);
		return GDI_STS_FAILED;
	}
	sts = DRO_VAK_MemExpand(block, bytes);
	if (sts != GDI_STS_OK) {
		tovk_mem_forget(block);
		tovk_block_free(block, type);
	}
	return sts;
}

GDI_STS GDI_SYS_MemExpand(uint32_t uBytes)
{
	GDI_STS sts = GDI_STS_OK;

	GDI_SYS_LockAll();
	if (!in_interrupt()) {
		void *block = vmalloc(uBytes);

		sts = block ? tovk_mem_hand_over(block, uBytes, TOVK_MEM_VM) : GDI_STS_FAILED;
	} else {
		/* Only atomic allocations here: halve the block and double the
		 * count on each failure, down to eighths of the size. */
		uint32_t size = uBytes, wanted = 1, got = 0;

		while (got < wanted) {
			void *block = kmalloc(size, GFP_ATOMIC);

			if (!block) {
				if (wanted >= 8 || size < 2) {
					sts = GDI_STS_FAILED;
					break;
				}
				size /= 2;
				wanted *= 2;
				got *= 2;
				continue;
			}
			sts = tovk_mem_hand_over(block, size, TOVK_MEM_KM);
			if (sts != GDI_STS_OK)
				break;
			got++;
		}
	}
	GDI_SYS_UnlockAll();
	return sts;
}

GDI_STS GDI_SYS_MemObtain(uint32_t uBytes, void **ppvBlock)
{
	void *block;

	if (!ppvBlock)
		return GDI_STS_FAILED;
	*ppvBlock = NULL;
	if (in_interrupt() || uBytes == 0)
		return GDI_STS_FAILED;
	block = vmalloc(uBytes);
	if (!block)
		return GDI_STS_FAILED;
	GDI_SYS_LockAll();
	if (!tovk_mem_record(block, TOVK_MEM_VM)) {
		GDI_SYS_UnlockAll();
		vfree(block);
		return GDI_STS_FAILED;
	}
	GDI_SYS_UnlockAll();
	*ppvBlock = block;
	return GDI_STS_OK;
}

void GDI_SYS_MemFree(void *pvBlock, uint32_t uBytes)
{
	uint32_t i;

	GDI_SYS_LockAll();
	for (i = 0; i < KERNDEP_NUM_MEM_BLOCKS; i++)
		if (pvBlock && mem_info[i].mem_ptr == pvBlock)
			break;
	if (i == KERNDEP_NUM_MEM_BLOCKS) {
		DRO_VAK_HistoryAddStringFmt_printf(NULL, 0, 0,
						   "Warning: Memory ptr 0x%p for free not found in list",
						   pvBlock);
	} else {
		int type = mem_info[i].mem_type;

		mem_info[i].mem_ptr = NULL;
		if (type == TOVK_MEM_KM || type == TOVK_MEM_VM)
			tovk_block_free(pvBlock, type);
		else
			DRO_VAK_HistoryAddStringFmt_printf(
				NULL, 0, 0, "Warning: Memory ptr 0x%p for free found in list, but type %d",
				pvBlock, type);
	}
	GDI_SYS_UnlockAll();
}

void *kerndep_vmalloc(uint32_t uBytes)
{
	return vmalloc(uBytes);
}

void kerndep_vfree(void *pv)
{
	vfree(pv);
}

void *kerndep_kmalloc(uint32_t uBytes)
{
	return kmalloc(uBytes, GFP_ATOMIC);
}

void kerndep_kfree(void *pv)
{
	kfree(pv);
}

void *kerndep_memcpy(void *pvDest, const void *pvSrc, uint32_t uBytes)
{
	return memcpy(pvDest, pvSrc, uBytes);
}

void *kerndep_memset(void *pvDest, int iValue, uint32_t uBytes)
{
	return memset(pvDest, iValue, uBytes);
}

int kerndep_strcmp(const char *psz1, const char *psz2)
{
	return strcmp(psz1, psz2);
}

/* ------------------------------------------------------------------------
 * Time
 * ---------------------------------------------------------------------- */

uint32_t kerndep_jiffies(void)
{
	return (uint32_t)jiffies;
}

uint32_t kerndep_HZ(void)
{
	return HZ;
}

void kerndep_delay(uint32_t uTicks)
{
	if (in_interrupt() || irqs_disabled())
		mdelay(jiffies_to_msecs(uTicks));
	else
		schedule_timeout_uninterruptible((long)uTicks);
}

uint32_t cvt_ms_to_ticks(uint32_t uMS)
{
	uint64_t ticks = ((uint64_t)uMS * HZ + 999u) / 1000u;

	return ticks > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)ticks;
}

uint32_t cvt_ticks_to_ms_ovfl_ok(uint32_t uTicks)
{
	/* When the tick rate divides 1000, ms = ticks * (1000 / HZ) modulo
	 * 2^32 runs on without a jump across the counter's wrap, so
	 * differences of two readings stay exact. Other rates take the
	 * 64-bit tick counter, whose low 32 bits of milliseconds do the
	 * same. */
#if (1000 % HZ) == 0
	return uTicks * (1000u / HZ);
#else
	u64 j64 = get_jiffies_64();
	u64 base = j64 - (uint32_t)(j64 - uTicks);

	return (uint32_t)div_u64(base * 1000u, HZ);
#endif
}

uint32_t GDI_SYS_ClockUnitGet(void)
{
	return HZ;
}

uint32_t GDI_SYS_ClockMillisecondGet(void)
{
	return cvt_ticks_to_ms_ovfl_ok(kerndep_jiffies());
}

void GDI_SYS_ClockHighResolutionTicksGet(GDI_TIME_LARGE *pstTime)
{
	if (!pstTime)
		return;
	pstTime->uLowPart = kerndep_jiffies();
	pstTime->uHighPart = 0;
}

void GDI_SYS_ClockHighResolutionUnitGet(GDI_TIME_LARGE *pstUnit)
{
	if (!pstUnit)
		return;
	pstUnit->uLowPart = HZ;
	pstUnit->uHighPart = 0;
}

void GDI_SYS_TimeHighResolutionLapseGet(const GDI_TIME_LARGE *pstStart, GDI_TIME_LARGE *pstEnd)
{
	if (!pstStart || !pstEnd)
		return;
	pstEnd->uLowPart -= pstStart->uLowPart;
	pstEnd->uHighPart = 0;
}

/* ------------------------------------------------------------------------
 * Timers
 * ---------------------------------------------------------------------- */

/* The router timer fired (timer context). */
static void velr_callback_to_func(struct timer_list *t)
{
	if (tovk_lock_dpc(KERNDEP_WORK_VELR_TIMER) != 0)
		return; /* runs at the holder's last release */
	tovk_velr_work();
	GDI_SYS_UnlockAll();
}

/* The packet-retry timer fired (timer context). */
static void packet_retry_func(struct timer_list *t)
{
	if (tovk_lock_dpc(KERNDEP_WORK_RETRY) != 0)
		return;
	tovk_retry_work();
	GDI_SYS_UnlockAll();
}

/* The PCI poll timer fired: its function enters the lock itself. */
static void tovk_intr_timer_func(struct timer_list *t)
{
	unsigned long flags;
	kerndep_timer_fn pfn;
	void *arg;

	spin_lock_irqsave(&tovk_spin, flags);
	pfn = tovk_intr_func;
	arg = tovk_intr_arg;
	spin_unlock_irqrestore(&tovk_spin, flags);
	if (pfn)
		pfn(arg);
}

void GDI_SYS_TimeoutCallback(uint32_t uMS, kerndep_timer_fn pfn, void *pvArg)
{
	unsigned long flags;

	if (!tovk_kerndep_up)
		return;
	GDI_SYS_LockAll();
	spin_lock_irqsave(&tovk_spin, flags);
	if (!tovk_timers_stopped) {
		/* One router timer: a new call replaces a pending one. */
		velr_callback_func = pfn;
		velr_callback_arg = pvArg;
		mod_timer(&tovk_velr_timer, jiffies + cvt_ms_to_ticks(uMS));
	}
	spin_unlock_irqrestore(&tovk_spin, flags);
	GDI_SYS_UnlockAll();
}

void GDI_PHY_SYS_INT_RetrySchedule(void)
{
	unsigned long flags;

	if (!tovk_kerndep_up)
		return;
	GDI_SYS_LockAll();
	spin_lock_irqsave(&tovk_spin, flags);
	if (!tovk_packet_retry_pending && !tovk_timers_stopped) {
		tovk_packet_retry_pending = 1;
		mod_timer(&tovk_retry_timer, jiffies + cvt_ms_to_ticks(10));
	}
	spin_unlock_irqrestore(&tovk_spin, flags);
	GDI_SYS_UnlockAll();
}

void kerndep_setup_intr_timer(uint32_t uExpires, kerndep_timer_fn pfn, void *pvArg)
{
	unsigned long flags;

	if (!tovk_kerndep_up)
		return;
	spin_lock_irqsave(&tovk_spin, flags);
	if (!tovk_timers_stopped) {
		/* The u32 tick is turned into the kernel's full counter. */
		long delta = (long)(int32_t)(uExpires - (uint32_t)jiffies);

		tovk_intr_func = pfn;
		tovk_intr_arg = pvArg;
		mod_timer(&tovk_intr_timer, jiffies + (delta > 0 ? delta : 0));
	}
	spin_unlock_irqrestore(&tovk_spin, flags);
}

void kerndep_del_intr_timer(void)
{
	if (tovk_kerndep_up)
		del_timer(&tovk_intr_timer);
}

void GDI_SYS_TimersStop(void)
{
	unsigned long flags;

	if (!tovk_kerndep_up)
		return;
	spin_lock_irqsave(&tovk_spin, flags);
	tovk_timers_stopped = 1;
	velr_callback_func = NULL;
	tovk_intr_func = NULL;
	spin_unlock_irqrestore(&tovk_spin, flags);
	/* A timer function that runs meanwhile finds the lock taken (the
	 * caller holds it) and only leaves a flag, so waiting for it here
	 * cannot deadlock. */
	if (in_interrupt()) {
		del_timer(&tovk_velr_timer);
		del_timer(&tovk_retry_timer);
		del_timer(&tovk_intr_timer);
	} else {
		del_timer_sync(&tovk_velr_timer);
		del_timer_sync(&tovk_retry_timer);
		del_timer_sync(&tovk_intr_timer);
	}
}

/* ------------------------------------------------------------------------
 * Layer life cycle
 * ---------------------------------------------------------------------- */

GDI_STS kerndep_init(void)
{
	uint32_t i;

	if (tovk_kerndep_up)
		return GDI_STS_ALREADY_DONE;
	sleep_objects = vzalloc(array_size(KERNDEP_NUM_SLEEP_HANDLES, sizeof(*sleep_objects)));
	tovk_sleep_wqs = vmalloc(array_size(KERNDEP_NUM_SLEEP_HANDLES, sizeof(*tovk_sleep_wqs)));
	if (!sleep_objects || !tovk_sleep_wqs) {
		vfree(sleep_objects);
		vfree(tovk_sleep_wqs);
		sleep_objects = NULL;
		tovk_sleep_wqs = NULL;
		return GDI_STS_RESOURCES;
	}
	for (i = 0; i < KERNDEP_NUM_SLEEP_HANDLES; i++)
		init_waitqueue_head(&tovk_sleep_wqs[i]);
	last_sleep_object = -1;
	timer_setup(&tovk_velr_timer, velr_callback_to_func, 0);
	timer_setup(&tovk_retry_timer, packet_retry_func, 0);
	timer_setup(&tovk_intr_timer, tovk_intr_timer_func, 0);
	tovk_timers_stopped = 0;
	tovk_packet_retry_pending = 0;
	tovk_kerndep_up = 1;
	return GDI_STS_OK;
}

void kerndep_term(void)
{
	if (!tovk_kerndep_up)
		return;
	GDI_SYS_TimersStop();
	tovk_kerndep_up = 0;
	vfree(sleep_objects);
	vfree(tovk_sleep_wqs);
	sleep_objects = NULL;
	tovk_sleep_wqs = NULL;
}

/* ------------------------------------------------------------------------
 * Console, panic, identity
 * ---------------------------------------------------------------------- */

void GDI_SYS_StringPrint(const char *pszText)
{
	printk(KERN_NOTICE "%s", pszText);
}

void GDI_SYS_Panic(const char *pszText)
{
	printk(KERN_EMERG "%s", pszText);
	panic("%s", pszText);
}

void kerndep_printk_notice(const char *pszText)
{
	printk(KERN_NOTICE "%s", pszText);
}

void kerndep_printk_emerg(const char *pszText)
{
	printk(KERN_EMERG "%s", pszText);
}

void kerndep_get_kern_ver(char *pszOut, uint32_t uSize)
{
	strscpy(pszOut, utsname()->release, uSize);
}

void kerndep_compkern(char *pszOut, uint32_t uSize)
{
	strscpy(pszOut, UTS_RELEASE, uSize);
}

/* ------------------------------------------------------------------------
 * User memory
 * ---------------------------------------------------------------------- */

/* A copy may sleep on a page fault for as long as the faulting side likes
 * (userfaultfd): never while the caller holds the driver lock, which every
 * other request and the interrupt work wait for. */
int GDI_APL_IOCTL_INT_CopyInOut(const void *pvSrc, void *pvDest, uint32_t uSize, int iDirIn)
{
	WARN_ON_ONCE(GDI_SYS_LockHeld());
	if (iDirIn)
		return copy_from_user(pvDest, (const void __user __force *)pvSrc, uSize) ? 1 : 0;
	return copy_to_user((void __user __force *)pvDest, pvSrc, uSize) ? 1 : 0;
}

int kerndep_copy_under_lock(void)
{
	/* copy_from_user and copy_to_user may sleep on a page fault: never
	 * under the driver's spin lock. */
	return 0;
}

int tovk_lin64_CopyInOut(const void *pvSrc, void *pvDest, uint32_t uSize, int iDirIn,
			 uint32_t uCode)
{
	/* The records have one layout for every caller of this module (no
	 * 32-bit request path is offered), so the code changes nothing. */
	return GDI_APL_IOCTL_INT_CopyInOut(pvSrc, pvDest, uSize, iDirIn);
}

/* ------------------------------------------------------------------------
 * PCI devices and I/O
 * ---------------------------------------------------------------------- */

static struct pci_dev *tovk_pdev(kerndep_pci_dev *pstDev)
{
	return (struct pci_dev *)pstDev;
}

kerndep_pci_dev *kerndep_pci_get_device(uint32_t uVendor, uint32_t uDevice, kerndep_pci_dev *pstFrom)
{
	return (kerndep_pci_dev *)pci_get_device(uVendor, uDevice, tovk_pdev(pstFrom));
}

void kerndep_pci_dev_put(kerndep_pci_dev *pstDev)
{
	pci_dev_put(tovk_pdev(pstDev));
}

int kerndep_pci_enable_device(kerndep_pci_dev *pstDev)
{
	return pci_enable_device(tovk_pdev(pstDev));
}

void kerndep_pci_disable_device(kerndep_pci_dev *pstDev)
{
	pci_disable_device(tovk_pdev(pstDev));
}

void kerndep_pci_set_master(kerndep_pci_dev *pstDev)
{
	pci_set_master(tovk_pdev(pstDev));
}

uint32_t kerndep_pci_bus_number(kerndep_pci_dev *pstDev)
{
	return tovk_pdev(pstDev)->bus->number;
}

uint32_t kerndep_pci_devfn(kerndep_pci_dev *pstDev)
{
	return tovk_pdev(pstDev)->devfn;
}

uint32_t kerndep_pci_irq(kerndep_pci_dev *pstDev)
{
	return tovk_pdev(pstDev)->irq;
}

int kerndep_pci_read_config_byte(kerndep_pci_dev *pstDev, uint32_t uOffset, uint8_t *puValue)
{
	return pcibios_err_to_errno(pci_read_config_byte(tovk_pdev(pstDev), (int)uOffset, puValue));
}

int kerndep_pci_read_config_word(kerndep_pci_dev *pstDev, uint32_t uOffset, uint16_t *puValue)
{
	return pcibios_err_to_errno(pci_read_config_word(tovk_pdev(pstDev), (int)uOffset, puValue));
}

int kerndep_pci_read_config_dword(kerndep_pci_dev *pstDev, uint32_t uOffset, uint32_t *puValue)
{
	return pcibios_err_to_errno(pci_read_config_dword(tovk_pdev(pstDev), (int)uOffset, puValue));
}

int kerndep_pci_write_config_byte(kerndep_pci_dev *pstDev, uint32_t uOffset, uint8_t uValue)
{
	return pcibios_err_to_errno(pci_write_config_byte(tovk_pdev(pstDev), (int)uOffset, uValue));
}

int kerndep_pci_write_config_word(kerndep_pci_dev *pstDev, uint32_t uOffset, uint16_t uValue)
{
	return pcibios_err_to_errno(pci_write_config_word(tovk_pdev(pstDev), (int)uOffset, uValue));
}

int kerndep_pci_write_config_dword(kerndep_pci_dev *pstDev, uint32_t uOffset, uint32_t uValue)
{
	return pcibios_err_to_errno(pci_write_config_dword(tovk_pdev(pstDev), (int)uOffset, uValue));
}

uint64_t kerndep_pci_resource_start(kerndep_pci_dev *pstDev, uint32_t uBar)
{
	return uBar < PCI_STD_NUM_BARS ? (uint64_t)pci_resource_start(tovk_pdev(pstDev), uBar) : 0;
}

uint64_t kerndep_pci_resource_len(kerndep_pci_dev *pstDev, uint32_t uBar)
{
	return uBar < PCI_STD_NUM_BARS ? (uint64_t)pci_resource_len(tovk_pdev(pstDev), uBar) : 0;
}

uint32_t kerndep_pci_resource_flags(kerndep_pci_dev *pstDev, uint32_t uBar)
{
	unsigned long flags;
	uint32_t kind = 0;

	if (uBar >= PCI_STD_NUM_BARS)
		return 0;
	flags = pci_resource_flags(tovk_pdev(pstDev), uBar);
	if (flags & IORESOURCE_IO)
		kind |= KERNDEP_PCI_RES_IO;
	if (flags & IORESOURCE_MEM)
		kind |= KERNDEP_PCI_RES_MEM;
	return kind;
}

int kerndep_pci_request_region(kerndep_pci_dev *pstDev, uint32_t uBar, const char *pszName)
{
	if (uBar >= PCI_STD_NUM_BARS)
		return -EINVAL;
	return pci_request_region(tovk_pdev(pstDev), (int)uBar, pszName);
}

void kerndep_pci_release_region(kerndep_pci_dev *pstDev, uint32_t uBar)
{
	if (uBar < PCI_STD_NUM_BARS)
		pci_release_region(tovk_pdev(pstDev), (int)uBar);
}

void *kerndep_ioremap(uint64_t uBusAddress, uint32_t uLength)
{
	/* ioremap is uncached on x86 (6.1 has no ioremap_nocache). The core
	 * treats the mapping as opaque and reaches it only through the
	 * accessors below. */
	return (void __force *)ioremap((resource_size_t)uBusAddress, uLength);
}

void kerndep_iounmap(void *pvMapped)
{
	if (pvMapped)
		iounmap((void __iomem __force *)pvMapped);
}

/* Shared lines: one registration per (line, argument). */
#define TOVK_IRQS_MAX 16

struct tovk_irq_slot {
	int in_use;
	uint32_t irq;
	kerndep_irq_fn pfn;
	void *arg;
};

static struct tovk_irq_slot tovk_irqs[TOVK_IRQS_MAX];

static irqreturn_t tovk_pci_interrupt(int irq, void *dev_id)
{
	struct tovk_irq_slot *slot = dev_id;

	return slot->pfn(irq, slot->arg) == kerndep_IRQ_HANDLED ? IRQ_HANDLED : IRQ_NONE;
}

int kerndep_request_irq_shared(uint32_t uIrq, kerndep_irq_fn pfn, void *pvArg, const char *pszName)
{
	int i, err;

	for (i = 0; i < TOVK_IRQS_MAX; i++)
		if (!tovk_irqs[i].in_use)
			break;
	if (i == TOVK_IRQS_MAX || !pfn)
		return -ENOSPC;
	tovk_irqs[i].irq = uIrq;
	tovk_irqs[i].pfn = pfn;
	tovk_irqs[i].arg = pvArg;
	err = request_irq(uIrq, tovk_pci_interrupt, IRQF_SHARED, pszName, &tovk_irqs[i]);
	if (err == 0)
		tovk_irqs[i].in_use = 1;
	return err;
}

void kerndep_free_irq(uint32_t uIrq, void *pvArg)
{
	int i;

	for (i = 0; i < TOVK_IRQS_MAX; i++) {
		if (tovk_irqs[i].in_use && tovk_irqs[i].irq == uIrq && tovk_irqs[i].arg == pvArg) {
			free_irq(uIrq, &tovk_irqs[i]);
			tovk_irqs[i].in_use = 0;
			return;
		}
	}
}

#define TOVK_IOMEM(p) ((void __iomem __force *)(p))
#define TOVK_IOMEM_C(p) ((const void __iomem __force *)(p))

uint8_t kerndep_readb(const void *pvAddr)
{
	return readb(TOVK_IOMEM_C(pvAddr));
}

uint16_t kerndep_readw(const void *pvAddr)
{
	return readw(TOVK_IOMEM_C(pvAddr));
}

uint32_t kerndep_readl(const void *pvAddr)
{
	return readl(TOVK_IOMEM_C(pvAddr));
}

void kerndep_writeb(uint8_t uValue, void *pvAddr)
{
	writeb(uValue, TOVK_IOMEM(pvAddr));
}

void kerndep_writew(uint16_t uValue, void *pvAddr)
{
	writew(uValue, TOVK_IOMEM(pvAddr));
}

void kerndep_writel(uint32_t uValue, void *pvAddr)
{
	writel(uValue, TOVK_IOMEM(pvAddr));
}

void kerndep_memcpy_toio(void *pvMapped, const void *pvSrc, uint32_t uBytes)
{
	memcpy_toio(TOVK_IOMEM(pvMapped), pvSrc, uBytes);
}

void kerndep_memcpy_fromio(void *pvDest, const void *pvMapped, uint32_t uBytes)
{
	memcpy_fromio(pvDest, TOVK_IOMEM_C(pvMapped), uBytes);
}

uint8_t kerndep_inb(uint32_t uPort)
{
	return inb(uPort);
}

uint16_t kerndep_inw(uint32_t uPort)
{
	return inw(uPort);
}

uint32_t kerndep_inl(uint32_t uPort)
{
	return inl(uPort);
}

void kerndep_outb(uint8_t uValue, uint32_t uPort)
{
	outb(uValue, uPort);
}

void kerndep_outw(uint16_t uValue, uint32_t uPort)
{
	outw(uValue, uPort);
}

void kerndep_outl(uint32_t uValue, uint32_t uPort)
{
	outl(uValue, uPort);
}

void kerndep_insw(uint32_t uPort, void *pvBuffer, uint32_t uWords)
{
	insw(uPort, pvBuffer, uWords);
}

void kerndep_outsw(uint32_t uPort, const void *pvBuffer, uint32_t uWords)
{
	outsw(uPort, pvBuffer, uWords);
}

/* DMA pages: x86-64 has no virt_to_bus, so the pages come from the DMA
 * API of the board's device, whose handle is their bus address. */
#define TOVK_DMA_PAGES_MAX 64

struct tovk_dma_page {
	void *virt;
	dma_addr_t bus;
	struct pci_dev *pdev;
};

static struct tovk_dma_page tovk_dma_pages[TOVK_DMA_PAGES_MAX];
static DEFINE_SPINLOCK(tovk_dma_spin);

void *kerndep_get_free_page(kerndep_pci_dev *pstDev)
{
	struct pci_dev *pdev = tovk_pdev(pstDev);
	unsigned long flags;
	dma_addr_t bus;
	void *virt;
	int i;

	if (!pdev || in_interrupt())
		return NULL;
	if (dma_set_mask_and_coherent(&pdev->dev, DMA_BIT_MASK(32)) != 0)
		return NULL;
	virt = dma_alloc_coherent(&pdev->dev, PAGE_SIZE, &bus, GFP_KERNEL);
	if (!virt)
		return NULL;
	spin_lock_irqsave(&tovk_dma_spin, flags);
	for (i = 0; i < TOVK_DMA_PAGES_MAX; i++) {
		if (!tovk_dma_pages[i].virt) {
			tovk_dma_pages[i].virt = virt;
			tovk_dma_pages[i].bus = bus;
			tovk_dma_pages[i].pdev = pdev;
			break;
		}
	}
	spin_unlock_irqrestore(&tovk_dma_spin, flags);
	if (i == TOVK_DMA_PAGES_MAX) {
		dma_free_coherent(&pdev->dev, PAGE_SIZE, virt, bus);
		return NULL;
	}
	return virt;
}

void kerndep_free_page(void *pvPage)
{
	struct tovk_dma_page page = { NULL, 0, NULL };
	unsigned long flags;
	int i;

	if (!pvPage)
		return;
	spin_lock_irqsave(&tovk_dma_spin, flags);
	for (i = 0; i < TOVK_DMA_PAGES_MAX; i++) {
		if (tovk_dma_pages[i].virt == pvPage) {
			page = tovk_dma_pages[i];
			tovk_dma_pages[i].virt = NULL;
			break;
		}
	}
	spin_unlock_irqrestore(&tovk_dma_spin, flags);
	if (page.virt)
		dma_free_coherent(&page.pdev->dev, PAGE_SIZE, page.virt, page.bus);
}

uint64_t kerndep_virt_to_bus(const void *pvAddress)
{
	uintptr_t addr = (uintptr_t)pvAddress;
	uint64_t bus = 0;
	unsigned long flags;
	int i;

	spin_lock_irqsave(&tovk_dma_spin, flags);
	for (i = 0; i < TOVK_DMA_PAGES_MAX; i++) {
		uintptr_t base = (uintptr_t)tovk_dma_pages[i].virt;

		if (base && addr >= base && addr - base < PAGE_SIZE) {
			bus = (uint64_t)tovk_dma_pages[i].bus + (addr - base);
			break;
		}
	}
	spin_unlock_irqrestore(&tovk_dma_spin, flags);
	return bus;
}

uint32_t kerndep_PAGE_SIZE(void)
{
	return PAGE_SIZE;
}

uint64_t kerndep_PAGE_MASK(void)
{
	return (uint64_t)PAGE_MASK;
}

/* ------------------------------------------------------------------------
 * The character device
 * ---------------------------------------------------------------------- */

/* The identity of a caller belongs to the open file, not to whichever task
 * makes the call: open keeps a reference to the opener's process (its
 * thread-group pid) in the file, and every request and the release act for
 * it. All files one process opens share the key; a forked child or an
 * SCM_RIGHTS receiver using the descriptor acts as the opener; and since the
 * reference pins the struct pid, no later process (one given the same
 * numeric pid included) can be handed the key while any of those files
 * lives. The release runs once, in whoever drops the file's last reference,
 * and closes for the opener. Privilege checks still use the caller's own
 * credentials. */
static int tovk_open(struct inode *inode, struct file *file)
{
	struct pid *opener = get_pid(task_tgid(current));
	int rc = GDI_APL_IOCTL_INT_OpenKey((uintptr_t)opener);

	if (rc) {
		put_pid(opener);
		return -rc;
	}
	file->private_data = opener;
	return 0;
}

static int tovk_release(struct inode *inode, struct file *file)
{
	struct pid *opener = file->private_data;
	int rc = GDI_APL_IOCTL_INT_Close(0, opener);

	file->private_data = NULL;
	put_pid(opener);
	return -rc;
}

static long tovk_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	return -(long)GDI_APL_IOCTL_INT_IoctlKey((uintptr_t)file->private_data, (int)cmd, (void *)arg);
}

static const struct file_operations tovk_fops = {
	.owner = THIS_MODULE,
	.open = tovk_open,
	.release = tovk_release,
	.unlocked_ioctl = tovk_unlocked_ioctl,
};

int kerndep_chrdev(const char *pszName)
{
	return register_chrdev(0, pszName, &tovk_fops);
}

void kerndep_unchrdev(int iMajor, const char *pszName)
{
	if (iMajor > 0)
		unregister_chrdev((unsigned int)iMajor, pszName);
}

/* ------------------------------------------------------------------------
 * Module parameters
 *
 * The installer's values; what it leaves out keeps the value given here,
 * the driver's usual configuration (tovk_config_vars_set excepted: the
 * installer must say that it set the others).
 * ---------------------------------------------------------------------- */

static int tovk_config_vars_set;
static uint ntovk;
static uint tovk_isa_addrs[TOVK_MAX_ISA_ADDRS];
static int tovk_isa_hw_int = 5;
static int tovk_isa_dma_chan = TOVK_PARAM_NONE;
static uint tovk_phy_buf_size = 32768;
static uint tovk_app_buf_size = 10240;
static uint tovk_machine_id = 1;
static uint tovk_fc_interval = 250;
static uint tovk_do_reset = 1;
static uint tovk_history_enable;
static uint tovk_history_size = 1024000;
static uint tovk_num_hists_phy;
static uint tovk_num_hists_apl;
static uint tovk_hist_phy_admin_only = 1;
static uint tovk_mphm = 16;
static uint tovk_num_I2O_frames_per_module = 16;
static uint tovk_num_reserved_modules;
static uint tovk_mod_vals[TOVK_NUM_MOD_VALS];
static uint tovk_mem_drv_alloc_min;
static uint tovk_mem_drv_alloc_quanta;
static uint tovk_test1;
static uint tovk_test2;
static uint tovk_test3;

module_param(tovk_config_vars_set, int, 0444);
MODULE_PARM_DESC(tovk_config_vars_set, "non-zero: the installer set the parameters");
module_param(ntovk, uint, 0444);
MODULE_PARM_DESC(ntovk, "number of ISA boards");
module_param_array(tovk_isa_addrs, uint, NULL, 0444);
MODULE_PARM_DESC(tovk_isa_addrs, "I/O addresses of the ISA boards");
module_param(tovk_isa_hw_int, int, 0444);
MODULE_PARM_DESC(tovk_isa_hw_int, "ISA interrupt line (0x7FFFFFFF: none)");
module_param(tovk_isa_dma_chan, int, 0444);
MODULE_PARM_DESC(tovk_isa_dma_chan, "ISA DMA channel (0x7FFFFFFF: none)");
module_param(tovk_phy_buf_size, uint, 0444);
module_param(tovk_app_buf_size, uint, 0444);
module_param(tovk_machine_id, uint, 0444);
module_param(tovk_fc_interval, uint, 0444);
module_param(tovk_do_reset, uint, 0444);
module_param(tovk_history_enable, uint, 0444);
module_param(tovk_history_size, uint, 0444);
module_param(tovk_num_hists_phy, uint, 0444);
module_param(tovk_num_hists_apl, uint, 0444);
module_param(tovk_hist_phy_admin_only, uint, 0444);
module_param(tovk_mphm, uint, 0444);
MODULE_PARM_DESC(tovk_mphm, "most PCI board modules");
module_param(tovk_num_I2O_frames_per_module, uint, 0444);
module_param(tovk_num_reserved_modules, uint, 0444);
module_param_array(tovk_mod_vals, uint, NULL, 0444);
MODULE_PARM_DESC(tovk_mod_vals, "pairs of board identity and module number");
module_param(tovk_mem_drv_alloc_min, uint, 0444);
module_param(tovk_mem_drv_alloc_quanta, uint, 0444);
module_param(tovk_test1, uint, 0444);
module_param(tovk_test2, uint, 0444);
module_param(tovk_test3, uint, 0444);

static void tovk_params_collect(tovk_module_params_t *p)
{
	uint32_t i;

	memset(p, 0, sizeof(*p));
	p->tovk_config_vars_set = tovk_config_vars_set;
	p->ntovk = ntovk;
	for (i = 0; i < TOVK_MAX_ISA_ADDRS; i++)
		p->tovk_isa_addrs[i] = tovk_isa_addrs[i];
	p->tovk_isa_hw_int = tovk_isa_hw_int;
	p->tovk_isa_dma_chan = tovk_isa_dma_chan;
	p->tovk_phy_buf_size = tovk_phy_buf_size;
	p->tovk_app_buf_size = tovk_app_buf_size;
	p->tovk_machine_id = tovk_machine_id;
	p->tovk_fc_interval = tovk_fc_interval;
	p->tovk_do_reset = tovk_do_reset;
	p->tovk_history_enable = tovk_history_enable;
	p->tovk_history_size = tovk_history_size;
	p->tovk_num_hists_phy = tovk_num_hists_phy;
	p->tovk_num_hists_apl = tovk_num_hists_apl;
	p->tovk_hist_phy_admin_only = tovk_hist_phy_admin_only;
	p->tovk_mphm = tovk_mphm;
	p->tovk_num_I2O_frames_per_module = tovk_num_I2O_frames_per_module;
	p->tovk_num_reserved_modules = tovk_num_reserved_modules;
	for (i = 0; i < TOVK_NUM_MOD_VALS; i++)
		p->tovk_mod_vals[i] = tovk_mod_vals[i];
	p->tovk_mem_drv_alloc_min = tovk_mem_drv_alloc_min;
	p->tovk_mem_drv_alloc_quanta = tovk_mem_drv_alloc_quanta;
	p->tovk_test1 = tovk_test1;
	p->tovk_test2 = tovk_test2;
	p->tovk_test3 = tovk_test3;
}

/* ------------------------------------------------------------------------
 * The ISA interrupt line
 * ---------------------------------------------------------------------- */

static int tovk_isa_irq = -1;
static int tovk_isa_irq_cookie;

/* Raised by the ISA interrupt, taken by its deferred pass. */
static kerndep_flag tovk_isa_dpc_required;
static struct timer_list tovk_isa_dpc_timer;

/* The ISA service, deferred to timer (softirq) context with interrupts on:
 * it runs now when the lock is free, else at the holder's last release. */
static void tovk_isa_dpc(struct timer_list *t)
{
	if (kerndep_flag_take(&tovk_isa_dpc_required))
		kerndep_work_enter(KERNDEP_WORK_ISA);
}

/* ISA boards raise an edge on their own line. The hard interrupt only
 * notes it: the service moves packets word by word through the ports and
 * must not run with interrupts off. */
static irqreturn_t tovk_isa_interrupt(int irq, void *dev_id)
{
	kerndep_flag_raise(&tovk_isa_dpc_required);
	mod_timer(&tovk_isa_dpc_timer, jiffies);
	return IRQ_HANDLED;
}

static void tovk_isa_irq_request(void)
{
	int irq = tovk_config_info.tovk_isa_hw_int;

	if (tovk_config_info.num_tovk_isa_addrs == 0 || irq < 0)
		return;
	timer_setup(&tovk_isa_dpc_timer, tovk_isa_dpc, 0);
	if (request_irq((unsigned int)irq, tovk_isa_interrupt, 0, tovk_dev_name,
			&tovk_isa_irq_cookie) != 0) {
		DRO_VAK_printf("VARNEL: ISA interrupt %d could not be had.\n", irq);
		return;
	}
	tovk_isa_irq = irq;
}

static void tovk_isa_irq_free(void)
{
	if (tovk_isa_irq < 0)
		return;
	free_irq((unsigned int)tovk_isa_irq, &tovk_isa_irq_cookie);
	del_timer_sync(&tovk_isa_dpc_timer);
	kerndep_flag_lower(&tovk_isa_dpc_required);
	tovk_isa_irq = -1;
}

/* ------------------------------------------------------------------------
 * Load and unload
 * ---------------------------------------------------------------------- */

static int __init wendak_init(void)
{
	int err;

	tovk_params_collect(&tovk_module_params);
	err = tovk_init_module();
	if (err == 0)
		tovk_isa_irq_request();
	return err;
}

static void __exit wendak_exit(void)
{
	tovk_isa_irq_free();
	tovk_cleanup_module();
}

module_init(wendak_init);
module_exit(wendak_exit);
