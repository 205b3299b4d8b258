/* User-space kernel-services layer: memory, console, panic, user copies and
 * identity. */
#define _GNU_SOURCE
#include "kerndep_user.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>

static struct {
    pthread_mutex_t mtx;
    kerndep_user_console_fn pfnConsole;
    void *pvConsoleContext;
    kerndep_user_panic_fn pfnPanic;
    void *pvPanicContext;
    kerndep_user_copy_fn pfnCopy;
    void *pvCopyContext;
    int bCopySet;             /* pfnCopy is set (read without mtx) */
    uint32_t uAllocFailNext;
    uint32_t uCapsDefault;
} g = { .mtx = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP };

/* Addresses below this are never user memory. */
#define KDU_USER_ADDR_MIN 4096u

static __thread kerndep_user_copy_fn t_pfnCopy;
static __thread void *t_pvCopyContext;
static __thread int t_bCapsSet;
static __thread uint32_t t_uCaps;

/* Consumes one injected allocation failure; nonzero when this allocation
 * must fail. */
static int kdu_alloc_fails(void)
{
    int bFail = 0;

    pthread_mutex_lock(&g.mtx);
    if (g.uAllocFailNext > 0) {
        g.uAllocFailNext--;
        bFail = 1;
    }
    pthread_mutex_unlock(&g.mtx);
    return bFail;
}

void kerndep_user_alloc_fail_next(uint32_t uCount)
{
    pthread_mutex_lock(&g.mtx);
    g.uAllocFailNext = uCount;
    pthread_mutex_unlock(&g.mtx);
}

void *kerndep_vmalloc(uint32_t uBytes)
{
    if (uBytes == 0 || kdu_alloc_fails())
        return 0;
    return malloc(uBytes);
}

void kerndep_vfree(void *pv)
{
    free(pv);
}

void *kerndep_kmalloc(uint32_t uBytes)
{
    return kerndep_vmalloc(uBytes);
}

void kerndep_kfree(void *pv)
{
    free(pv);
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
 * Console and panic
 * ---------------------------------------------------------------------- */

static void kdu_console(int iEmergency, const char *pszText)
{
    kerndep_user_console_fn pfn;
    void *pvContext;

    pthread_mutex_lock(&g.mtx);
    pfn = g.pfnConsole;
    pvContext = g.pvConsoleContext;
    pthread_mutex_unlock(&g.mtx);
    if (pszText == 0)
        pszText = "";
    if (pfn != 0)
        pfn(iEmergency, pszText, pvContext);
    else
        fputs(pszText, stderr);
}

void kerndep_user_console_set(kerndep_user_console_fn pfn, void *pvContext)
{
    pthread_mutex_lock(&g.mtx);
    g.pfnConsole = pfn;
    g.pvConsoleContext = pvContext;
    pthread_mutex_unlock(&g.mtx);
}

void kerndep_user_panic_set(kerndep_user_panic_fn pfn, void *pvContext)
{
    pthread_mutex_lock(&g.mtx);
    g.pfnPanic = pfn;
    g.pvPanicContext = pvContext;
    pthread_mutex_unlock(&g.mtx);
}

void kerndep_printk_notice(const char *pszText)
{
    kdu_console(0, pszText);
}

void kerndep_printk_emerg(const char *pszText)
{
    kdu_console(1, pszText);
}

void GDI_SYS_StringPrint(const char *pszText)
{
    kerndep_printk_notice(pszText);
}

void GDI_SYS_Panic(const char *pszText)
{
    kerndep_user_panic_fn pfn;
    void *pvContext;

    kerndep_printk_emerg(pszText);
    pthread_mutex_lock(&g.mtx);
    pfn = g.pfnPanic;
    pvContext = g.pvPanicContext;
    pthread_mutex_unlock(&g.mtx);
    if (pfn != 0)
        pfn(pszText, pvContext);
    abort();
}

/* ------------------------------------------------------------------------
 * Identity and device
 * ---------------------------------------------------------------------- */

/* The user-space host runs on whatever kernel it finds, so the text it was
 * "built for" is the running one. */
void kerndep_get_kern_ver(char *pszOut, uint32_t uSize)
{
    struct utsname stName;

    if (pszOut == 0 || uSize == 0)
        return;
    if (uname(&stName) != 0)
        snprintf(pszOut, uSize, "unknown");
    else
        snprintf(pszOut, uSize, "%s", stName.release);
}

void kerndep_compkern(char *pszOut, uint32_t uSize)
{
    kerndep_get_kern_ver(pszOut, uSize);
}

/* A major number from the range Linux keeps for local use. */
#define KDU_LOCAL_MAJOR 240

int kerndep_chrdev(const char *pszName)
{
    (void)pszName;
    return KDU_LOCAL_MAJOR;
}

void kerndep_unchrdev(int iMajor, const char *pszName)
{
    (void)iMajor;
    (void)pszName;
}

/* ------------------------------------------------------------------------
 * User memory
 * ---------------------------------------------------------------------- */

void kerndep_user_copy_set(kerndep_user_copy_fn pfn, void *pvContext)
{
    pthread_mutex_lock(&g.mtx);
    g.pfnCopy = pfn;
    g.pvCopyContext = pvContext;
    __atomic_store_n(&g.bCopySet, pfn != 0, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&g.mtx);
}

void kerndep_user_thread_copy_set(kerndep_user_copy_fn pfn, void *pvContext)
{
    t_pfnCopy = pfn;
    t_pvCopyContext = pfn != 0 ? pvContext : 0;
}

void kerndep_user_caps_default_set(uint32_t uCaps)
{
    pthread_mutex_lock(&g.mtx);
    g.uCapsDefault = uCaps;
    pthread_mutex_unlock(&g.mtx);
}

void kerndep_user_thread_caps_set(uint32_t uCaps)
{
    t_uCaps = uCaps;
    t_bCapsSet = 1;
}

void kerndep_user_thread_caps_clear(void)
{
    t_uCaps = 0;
    t_bCapsSet = 0;
}

int kerndep_copy_under_lock(void)
{
    /* Copies here are memory moves (or the driver host's copies between
     * buffers it holds): they never sleep. */
    return 1;
}

int kerndep_capable(kerndep_cap eCap)
{
    uint32_t uCaps;

    if ((unsigned)eCap > KERNDEP_CAP_ADMIN)
        return 0;
    if (t_bCapsSet) {
        uCaps = t_uCaps;
    } else {
        pthread_mutex_lock(&g.mtx);
        uCaps = g.uCapsDefault;
        pthread_mutex_unlock(&g.mtx);
    }
    return (uCaps >> (unsigned)eCap) & 1u;
}

int GDI_APL_IOCTL_INT_CopyInOut(const void *pvSrc, void *pvDest, uint32_t uSize, int iDirIn)
{
    kerndep_user_copy_fn pfn;
    void *pvContext;

    if (t_pfnCopy != 0)
        return t_pfnCopy(pvSrc, pvDest, uSize, iDirIn, t_pvCopyContext);
    /* Every request copies several times: the process-wide copy operation,
     * which only tests set, is looked up under the mutex only when set. */
    if (__atomic_load_n(&g.bCopySet, __ATOMIC_ACQUIRE)) {
        pthread_mutex_lock(&g.mtx);
        pfn = g.pfnCopy;
        pvContext = g.pvCopyContext;
        pthread_mutex_unlock(&g.mtx);
        if (pfn != 0)
            return pfn(pvSrc, pvDest, uSize, iDirIn, pvContext);
    }
    if (uSize == 0)
        return 0;
    /* As in the kernel, an address in the first page (a null pointer and
     * an offset into what it would point at) faults instead of being
     * touched. */
    if ((uintptr_t)pvSrc < KDU_USER_ADDR_MIN || (uintptr_t)pvDest < KDU_USER_ADDR_MIN)
        return 1;
    memmove(pvDest, pvSrc, uSize);
    return 0;
}

int tovk_lin64_CopyInOut(const void *pvSrc, void *pvDest, uint32_t uSize, int iDirIn,
                         uint32_t uCode)
{
    (void)uCode;
    return GDI_APL_IOCTL_INT_CopyInOut(pvSrc, pvDest, uSize, iDirIn);
}
