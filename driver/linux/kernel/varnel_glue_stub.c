// SPDX-License-Identifier: GPL-2.0
/* Stand-in Linux glue of the board driver.
 *
 * This file gives the driver core a kernel-side implementation of its
 * kernel-services layer (kerndep.h) that compiles and links against the
 * kernel, and module load and unload hooks. It is not the working glue:
 * the lock does not defer work, sleeps refuse, and loading the module says
 * so and fails. It exists so that every core source is compiled by Kbuild
 * with the kernel's own flags from the first day. */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/printk.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/string.h>
#include <linux/jiffies.h>
#include <linux/delay.h>
#include <linux/sched.h>
#include <linux/hardirq.h>
#include <linux/utsname.h>
#include <linux/uaccess.h>
#include <linux/fs.h>
#include <linux/spinlock.h>
#include <linux/capability.h>
#include <generated/utsrelease.h>

#include "kerndep.h"

// Answers the driver core's kernel-services calls in three ways. Memory, string, clock, print,
// capability and user-copy calls pass straight to the matching kernel function; sleep handles,
// region growth and device registration return a fixed refusal; timer and deferred-work calls have
// empty bodies. The only changing state is a lock depth and a stored table of work callbacks that
// no function here calls. Since the load hook fails, the kernel discards the module and the unload
// hook does not run.
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Board driver core (stub glue)");

// Guards changes to kds_depth only, for a few instructions, and is not held between
// GDI_SYS_LockAll and GDI_SYS_UnlockAll.
static DEFINE_SPINLOCK(kds_spin);
static int kds_depth;
static const kerndep_work_ops *kds_ops;

GDI_STS kerndep_init(void)
{
	return GDI_STS_OK;
}

void kerndep_term(void)
{
}

void kerndep_work_ops_set(const kerndep_work_ops *pstOps)
{
	kds_ops = pstOps;
}

void GDI_SYS_LockAll(void)
{
	unsigned long flags;

	spin_lock_irqsave(&kds_spin, flags);
	kds_depth++;
	spin_unlock_irqrestore(&kds_spin, flags);
}

void GDI_SYS_UnlockAll(void)
{
	unsigned long flags;

	spin_lock_irqsave(&kds_spin, flags);
	// A release with no matching lock leaves the depth at 0; a negative count would upset the next
	// lock's depth.
	if (kds_depth > 0)
		kds_depth--;
	spin_unlock_irqrestore(&kds_spin, flags);
}

// Nonzero means the lock was not obtained: a caller must neither run the work nor call
// GDI_SYS_UnlockAll.
int tovk_lock_dpc(kerndep_work eWork)
{
	return 1;
}

void kerndep_work_enter(kerndep_work eWork)
{
}

void do_soft_handler_work(void)
{
}

int GDI_SYS_LockHeld(void)
{
	return kds_depth > 0;
}

int GDI_SYS_LockDepth(void)
{
	return kds_depth;
}

int kerndep_in_interrupt(void)
{
	return in_interrupt() ? 1 : 0;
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
	// A value outside both cases is denied.
	return 0;
}

// The handle is cleared before the refusal. On this status fnWaitReqTake destroys its new request,
// so a waiting receive ends before it reaches GDI_SYS_Sleep.
GDI_STS GDI_SYS_SleepHandleGet(GDI_SLEEP_HANDLE *phSleep)
{
	if (phSleep)
		*phSleep = NULL;
	return GDI_STS_FAILED;
}

GDI_STS GDI_SYS_SleepHandleFree(GDI_SLEEP_HANDLE hSleep)
{
	return GDI_STS_INVALID_HANDLE;
}

GDI_STS GDI_SYS_Sleep(GDI_SLEEP_HANDLE hSleep, uint32_t uTimeoutMS)
{
	return GDI_STS_INVALID_HANDLE;
}

GDI_STS GDI_SYS_Wakeup(GDI_SLEEP_HANDLE hSleep)
{
	return GDI_STS_INVALID_HANDLE;
}

GDI_STS GDI_SYS_MemExpand(uint32_t uBytes)
{
	return GDI_STS_FAILED;
}

// A size of 0 gives NULL and GDI_STS_FAILED. vmalloc may sleep, so this needs process context.
GDI_STS GDI_SYS_MemObtain(uint32_t uBytes, void **ppvBlock)
{
	*ppvBlock = uBytes ? vmalloc(uBytes) : NULL;
	return *ppvBlock ? GDI_STS_OK : GDI_STS_FAILED;
}

// Pairs with the vmalloc in GDI_SYS_MemObtain; a kmalloc block must go to kerndep_kfree instead.
void GDI_SYS_MemFree(void *pvBlock, uint32_t uBytes)
{
	vfree(pvBlock);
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
	// GFP_ATOMIC does not sleep but fails more readily, so callers must check for NULL.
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
	// msleep must not run in interrupt context, so there the call returns without any delay.
	if (!in_interrupt())
		msleep(jiffies_to_msecs(uTicks));
}

uint32_t cvt_ms_to_ticks(uint32_t uMS)
{
	return (uint32_t)msecs_to_jiffies(uMS);
}

uint32_t cvt_ticks_to_ms_ovfl_ok(uint32_t uTicks)
{
	// With HZ at 250 a tick is 4 ms, so 10 ticks give 40. The product wraps modulo 2^32.
	return uTicks * (1000u / HZ);
}

uint32_t GDI_SYS_ClockUnitGet(void)
{
	return HZ;
}

// Compare readings by unsigned subtraction, which survives the wrap: from 4294967290 to 4 is 10
// ms.
uint32_t GDI_SYS_ClockMillisecondGet(void)
{
	return cvt_ticks_to_ms_ovfl_ok(kerndep_jiffies());
}

void GDI_SYS_ClockHighResolutionTicksGet(GDI_TIME_LARGE *pstTime)
{
	pstTime->uLowPart = kerndep_jiffies();
	pstTime->uHighPart = 0;
}

void GDI_SYS_ClockHighResolutionUnitGet(GDI_TIME_LARGE *pstUnit)
{
	pstUnit->uLowPart = HZ;
	pstUnit->uHighPart = 0;
}

// Takes the end reading in pstEnd and overwrites it with the difference in ticks, not
// milliseconds.
void GDI_SYS_TimeHighResolutionLapseGet(const GDI_TIME_LARGE *pstStart, GDI_TIME_LARGE *pstEnd)
{
	pstEnd->uLowPart -= pstStart->uLowPart;
	pstEnd->uHighPart = 0;
}

void GDI_SYS_TimeoutCallback(uint32_t uMS, kerndep_timer_fn pfn, void *pvArg)
{
}

void GDI_PHY_SYS_INT_RetrySchedule(void)
{
}

void kerndep_setup_intr_timer(uint32_t uExpires, kerndep_timer_fn pfn, void *pvArg)
{
}

void kerndep_del_intr_timer(void)
{
}

void GDI_SYS_TimersStop(void)
{
}

void GDI_SYS_StringPrint(const char *pszText)
{
	// The fixed format keeps percent signs in the text from being read as conversions.
	printk(KERN_NOTICE "%s", pszText);
}

void GDI_SYS_Panic(const char *pszText)
{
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
	// The running kernel's release, cut to fit and terminated; kerndep_compkern gives that of the
	// headers built against.
	strscpy(pszOut, utsname()->release, uSize);
}

void kerndep_compkern(char *pszOut, uint32_t uSize)
{
	strscpy(pszOut, UTS_RELEASE, uSize);
}

int kerndep_chrdev(const char *pszName)
{
	return -ENODEV;
}

void kerndep_unchrdev(int iMajor, const char *pszName)
{
}

// iDirIn selects which pointer is the user address: pvSrc when nonzero, pvDest when zero. The
// kernel copies return the number of bytes left over, so even a partial copy yields 1.
int GDI_APL_IOCTL_INT_CopyInOut(const void *pvSrc, void *pvDest, uint32_t uSize, int iDirIn)
{
	if (iDirIn)
		return copy_from_user(pvDest, (const void __user *)pvSrc, uSize) ? 1 : 0;
	return copy_to_user((void __user *)pvDest, pvSrc, uSize) ? 1 : 0;
}

int tovk_lin64_CopyInOut(const void *pvSrc, void *pvDest, uint32_t uSize, int iDirIn,
			 uint32_t uCode)
{
	return GDI_APL_IOCTL_INT_CopyInOut(pvSrc, pvDest, uSize, iDirIn);
}

static int __init varnel_stub_init(void)
{
	printk(KERN_NOTICE "VARNEL: this module carries the stub glue only; not loading.\n");
	return -ENODEV;
}

static void __exit varnel_stub_exit(void)
{
}

module_init(varnel_stub_init);
module_exit(varnel_stub_exit);
