/* User-space kernel-services layer: PCI devices, mappings, interrupt lines,
 * register and port I/O and DMA pages, routed to the fake board a test
 * installs. A process without one has no PCI and no ISA: nothing is found,
 * port reads float high, mappings and interrupt lines are refused.
 *
 * A mapping is a range of address space reserved without access rights, so
 * that a stray direct access faults at once; the register calls find the
 * mapping an address lies in and hand the board the bus address. */
#define _GNU_SOURCE
#include "kerndep_user.h"

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

/* Devices beyond this index are not found, even when the board reports a larger count. */
#define KDU_PCI_MAX 32
#define KDU_MAPS_MAX 64
#define KDU_IRQS_MAX 16
/* With 4096-byte pages this gives a DMA window of 1 MiB, bus addresses 0x10000000 to 0x100FFFFF. */
#define KDU_PAGES_MAX 256
/* DMA pages sit at 32-bit bus addresses from here on, one page each, as a
 * 32-bit DMA mask would place them. */
#define KDU_DMA_BUS_BASE 0x10000000u
#define KDU_PAGE_SIZE 4096u

/* A device handle is a pointer into the static table in g_io, so it needs no allocation or
   reference count, and the same device yields the same pointer at each lookup. */
struct kerndep_pci_dev {
    uint32_t uIndex;
    uint32_t uRegions; /* bit per BAR requested */
    int bEnabled;
};

/* Only pvBase tells whether an entry is taken; uBus and uLength keep stale values after an unmap
   and must not be read while pvBase is null. */
typedef struct kdu_map {
    void *pvBase;      /* null: free */
    uint64_t uBus;
    uint32_t uLength;
} kdu_map;

/* Occupancy needs a flag of its own here, since line number 0 and a null pvArg are both accepted
   in a request. */
typedef struct kdu_irq {
    int bInUse;
    uint32_t uIrq;
    kerndep_irq_fn pfn;
    void *pvArg;
} kdu_irq;

/* The position in the table is part of the page's identity: it fixes the bus address, so an entry
   must not move while its page is allocated. */
typedef struct kdu_page {
    void *pvPage;      /* null: free */
} kdu_page;

/* The mutex is not recursive. Board callbacks and interrupt handlers are therefore called with it
   released, which lets them call back into this layer, for instance to look up a DMA page. */
static struct {
    pthread_mutex_t mtx;
    const kerndep_user_board *pstBoard;
    struct kerndep_pci_dev astDev[KDU_PCI_MAX];
    kdu_map astMap[KDU_MAPS_MAX];
    kdu_irq astIrq[KDU_IRQS_MAX];
    kdu_page astPage[KDU_PAGES_MAX];
} g_io = {.mtx = PTHREAD_MUTEX_INITIALIZER};

/* Only the pointer is kept, so the board must outlive its installation. Installing one, or null to
   remove it, resets the index, requested regions and enable flag of each device; mappings,
   interrupt entries and DMA pages are left as they are. */
void kerndep_user_board_set(const kerndep_user_board *pstBoard)
{
    uint32_t i;

    pthread_mutex_lock(&g_io.mtx);
    g_io.pstBoard = pstBoard;
    for (i = 0; i < KDU_PCI_MAX; i++) {
        g_io.astDev[i].uIndex = i;
        g_io.astDev[i].uRegions = 0;
        g_io.astDev[i].bEnabled = 0;
    }
    pthread_mutex_unlock(&g_io.mtx);
}

/* Takes the pointer under the mutex and returns with it released. Callers fetch it once per
   operation and use that copy, so the null check and the call that follows concern the same board. */
static const kerndep_user_board *kdu_board(void)
{
    const kerndep_user_board *pstBoard;

    pthread_mutex_lock(&g_io.mtx);
    pstBoard = g_io.pstBoard;
    pthread_mutex_unlock(&g_io.mtx);
    return pstBoard;
}

/* ---- PCI devices ---- */

static int kdu_dev_valid(const kerndep_user_board *b, kerndep_pci_dev *pstDev)
{
    /* The range check comes before uIndex is read, so a foreign pointer is rejected without being
       dereferenced. The last test refuses table entries that the installed board has no device
       for. */
    return b != 0 && pstDev != 0 && pstDev >= g_io.astDev && pstDev < g_io.astDev + KDU_PCI_MAX &&
           pstDev->uIndex < b->uPciCount;
}

/* The board fills in all five values at once, and the caller passes null for those it does not
   want. The locals start as vendor and device 0xFFFF and zero for the rest, which is the answer
   when the board has no callback. */
static void kdu_ids(const kerndep_user_board *b, uint32_t uDev, uint32_t *puVendor, uint32_t *puDevice,
                    uint32_t *puBus, uint32_t *puDevfn, uint32_t *puIrq)
{
    uint32_t v = 0xFFFF, d = 0xFFFF, bus = 0, devfn = 0, irq = 0;

    if (b->pfnPciIds)
        b->pfnPciIds(b->pvContext, uDev, &v, &d, &bus, &devfn, &irq);
    if (puVendor)
        *puVendor = v;
    if (puDevice)
        *puDevice = d;
    if (puBus)
        *puBus = bus;
    if (puDevfn)
        *puDevfn = devfn;
    if (puIrq)
        *puIrq = irq;
}

/* Searches in index order, starting after pstFrom, or at 0 when it is null. Passing each result
   back in walks through all matches: a hit at index 2 resumes at 3. An id of 0xFFFF matches any
   value, and null ends the walk. */
kerndep_pci_dev *kerndep_pci_get_device(uint32_t uVendor, uint32_t uDevice, kerndep_pci_dev *pstFrom)
{
    const kerndep_user_board *b = kdu_board();
    uint32_t i, uStart = 0;

    if (b == 0)
        return 0;
    if (pstFrom != 0) {
        /* An invalid starting point ends the search instead of restarting it at 0, which could
           make a caller's loop endless. */
        if (!kdu_dev_valid(b, pstFrom))
            return 0;
        uStart = pstFrom->uIndex + 1;
    }
    for (i = uStart; i < b->uPciCount && i < KDU_PCI_MAX; i++) {
        uint32_t v, d;

        kdu_ids(b, i, &v, &d, 0, 0, 0);
        if ((uVendor == 0xFFFFu || v == uVendor) && (uDevice == 0xFFFFu || d == uDevice))
            return &g_io.astDev[i];
    }
    return 0;
}

/* Nothing to give back: lookups take no reference, and the table entry lives as long as the
   process. */
void kerndep_pci_dev_put(kerndep_pci_dev *pstDev)
{
    (void)pstDev;
}

int kerndep_pci_enable_device(kerndep_pci_dev *pstDev)
{
    if (!kdu_dev_valid(kdu_board(), pstDev))
        return -ENODEV;
    pstDev->bEnabled = 1;
    return 0;
}

void kerndep_pci_disable_device(kerndep_pci_dev *pstDev)
{
    if (kdu_dev_valid(kdu_board(), pstDev))
        pstDev->bEnabled = 0;
}

void kerndep_pci_set_master(kerndep_pci_dev *pstDev)
{
    (void)pstDev;
}

/* Answers 0 for an invalid device too, so 0 alone does not prove that the device exists. */
uint32_t kerndep_pci_bus_number(kerndep_pci_dev *pstDev)
{
    const kerndep_user_board *b = kdu_board();
    uint32_t bus = 0;

    if (kdu_dev_valid(b, pstDev))
        kdu_ids(b, pstDev->uIndex, 0, 0, &bus, 0, 0);
    return bus;
}

uint32_t kerndep_pci_devfn(kerndep_pci_dev *pstDev)
{
    const kerndep_user_board *b = kdu_board();
    uint32_t devfn = 0;

    if (kdu_dev_valid(b, pstDev))
        kdu_ids(b, pstDev->uIndex, 0, 0, 0, &devfn, 0);
    return devfn;
}

uint32_t kerndep_pci_irq(kerndep_pci_dev *pstDev)
{
    const kerndep_user_board *b = kdu_board();
    uint32_t irq = 0;

    if (kdu_dev_valid(b, pstDev))
        kdu_ids(b, pstDev->uIndex, 0, 0, 0, 0, &irq);
    return irq;
}

/* The value is preset to all ones for the width before any check, so a refused read still leaves a
   defined result. Width 1 shifts by 24 and gives 0xFF, width 2 gives 0xFFFF, width 4 gives
   0xFFFFFFFF. */
static int kdu_config_read(kerndep_pci_dev *pstDev, uint32_t uOffset, uint32_t uWidth, uint32_t *puValue)
{
    const kerndep_user_board *b = kdu_board();

    *puValue = 0xFFFFFFFFu >> (32u - 8u * uWidth);
    if (!kdu_dev_valid(b, pstDev) || b->pfnConfigRead == 0)
        return -ENODEV;
    /* Natural alignment also keeps the access inside the 256 bytes: a 4-byte read at 252 is the
       last one accepted, while 254 fails because 254 % 4 is 2. */
    if (uOffset > 255u || uOffset % uWidth != 0)
        return -EINVAL;
    return b->pfnConfigRead(b->pvContext, pstDev->uIndex, uOffset, uWidth, puValue);
}

static int kdu_config_write(kerndep_pci_dev *pstDev, uint32_t uOffset, uint32_t uWidth, uint32_t uValue)
{
    const kerndep_user_board *b = kdu_board();

    if (!kdu_dev_valid(b, pstDev) || b->pfnConfigWrite == 0)
        return -ENODEV;
    if (uOffset > 255u || uOffset % uWidth != 0)
        return -EINVAL;
    return b->pfnConfigWrite(b->pvContext, pstDev->uIndex, uOffset, uWidth, uValue);
}

/* The narrow result is stored even on failure, when it reads 0xFF, so callers that must tell an
   error from data have to look at the return value. */
int kerndep_pci_read_config_byte(kerndep_pci_dev *pstDev, uint32_t uOffset, uint8_t *puValue)
{
    uint32_t v;
    int r = kdu_config_read(pstDev, uOffset, 1, &v);

    *puValue = (uint8_t)v;
    return r;
}

int kerndep_pci_read_config_word(kerndep_pci_dev *pstDev, uint32_t uOffset, uint16_t *puValue)
{
    uint32_t v;
    int r = kdu_config_read(pstDev, uOffset, 2, &v);

    *puValue = (uint16_t)v;
    return r;
}

int kerndep_pci_read_config_dword(kerndep_pci_dev *pstDev, uint32_t uOffset, uint32_t *puValue)
{
    return kdu_config_read(pstDev, uOffset, 4, puValue);
}

int kerndep_pci_write_config_byte(kerndep_pci_dev *pstDev, uint32_t uOffset, uint8_t uValue)
{
    return kdu_config_write(pstDev, uOffset, 1, uValue);
}

int kerndep_pci_write_config_word(kerndep_pci_dev *pstDev, uint32_t uOffset, uint16_t uValue)
{
    return kdu_config_write(pstDev, uOffset, 2, uValue);
}

int kerndep_pci_write_config_dword(kerndep_pci_dev *pstDev, uint32_t uOffset, uint32_t uValue)
{
    return kdu_config_write(pstDev, uOffset, 4, uValue);
}

static void kdu_bar(kerndep_pci_dev *pstDev, uint32_t uBar, uint64_t *puStart, uint64_t *puLength,
                    uint32_t *puFlags)
{
    const kerndep_user_board *b = kdu_board();

    *puStart = 0;
    *puLength = 0;
    *puFlags = 0;
    /* An invalid device, a BAR number of 6 or more, or a board without the callback leaves all
       three outputs at zero. */
    if (kdu_dev_valid(b, pstDev) && uBar < 6u && b->pfnBar)
        b->pfnBar(b->pvContext, pstDev->uIndex, uBar, puStart, puLength, puFlags);
}

uint64_t kerndep_pci_resource_start(kerndep_pci_dev *pstDev, uint32_t uBar)
{
    uint64_t s, l;
    uint32_t f;

    kdu_bar(pstDev, uBar, &s, &l, &f);
    return s;
}

uint64_t kerndep_pci_resource_len(kerndep_pci_dev *pstDev, uint32_t uBar)
{
    uint64_t s, l;
    uint32_t f;

    kdu_bar(pstDev, uBar, &s, &l, &f);
    return l;
}

uint32_t kerndep_pci_resource_flags(kerndep_pci_dev *pstDev, uint32_t uBar)
{
    uint64_t s, l;
    uint32_t f;

    kdu_bar(pstDev, uBar, &s, &l, &f);
    return f;
}

int kerndep_pci_request_region(kerndep_pci_dev *pstDev, uint32_t uBar, const char *pszName)
{
    uint64_t s, l;
    uint32_t f;
    int r = 0;

    (void)pszName;
    kdu_bar(pstDev, uBar, &s, &l, &f);
    /* The zero length also stands for an invalid device or BAR number, so past this point pstDev
       may be dereferenced and the shift by uBar is at most 5. */
    if (l == 0)
        return -ENODEV;
    pthread_mutex_lock(&g_io.mtx);
    /* The test and the set happen under one hold of the mutex, so of two tasks requesting the same
       BAR exactly one succeeds. */
    if (pstDev->uRegions & (1u << uBar))
        r = -EBUSY;
    else
        pstDev->uRegions |= 1u << uBar;
    pthread_mutex_unlock(&g_io.mtx);
    return r;
}

/* Releasing a region that is not held changes nothing, as clearing a clear bit has no effect. */
void kerndep_pci_release_region(kerndep_pci_dev *pstDev, uint32_t uBar)
{
    if (!kdu_dev_valid(kdu_board(), pstDev) || uBar >= 6u)
        return;
    pthread_mutex_lock(&g_io.mtx);
    pstDev->uRegions &= ~(1u << uBar);
    pthread_mutex_unlock(&g_io.mtx);
}

uint32_t kerndep_user_regions_held(void)
{
    uint32_t i, n = 0;

    pthread_mutex_lock(&g_io.mtx);
    for (i = 0; i < KDU_PCI_MAX; i++)
        n += (uint32_t)__builtin_popcount(g_io.astDev[i].uRegions);
    pthread_mutex_unlock(&g_io.mtx);
    return n;
}

/* ---- mappings and registers ---- */

void *kerndep_ioremap(uint64_t uBusAddress, uint32_t uLength)
{
    const kerndep_user_board *b = kdu_board();
    void *pvBase;
    uint32_t i;

    /* A board must offer register reads for a mapping to be granted; register writes are optional
       and are dropped when it has no callback for them. */
    if (b == 0 || b->pfnMemRead == 0 || uLength == 0)
        return 0;
    /* Only address space is needed, so no memory is committed. The result is page-aligned whatever
       the bus address is, and offsets from it carry over to the bus unchanged. */
    pvBase = mmap(0, uLength, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (pvBase == MAP_FAILED)
        return 0;
    pthread_mutex_lock(&g_io.mtx);
    for (i = 0; i < KDU_MAPS_MAX; i++) {
        if (g_io.astMap[i].pvBase == 0) {
            g_io.astMap[i].pvBase = pvBase;
            g_io.astMap[i].uBus = uBusAddress;
            g_io.astMap[i].uLength = uLength;
            break;
        }
    }
    pthread_mutex_unlock(&g_io.mtx);
    /* The loop ran to its end, so the table is full. The reservation is undone, because an address
       missing from the table could not be translated or unmapped later. */
    if (i == KDU_MAPS_MAX) {
        munmap(pvBase, uLength);
        return 0;
    }
    return pvBase;
}

void kerndep_iounmap(void *pvMapped)
{
    /* Zero doubles as "not found", which works because a mapping of length 0 is refused when it is
       made. Null or unknown addresses are thus ignored. */
    uint32_t i, uLength = 0;

    pthread_mutex_lock(&g_io.mtx);
    for (i = 0; i < KDU_MAPS_MAX; i++) {
        if (g_io.astMap[i].pvBase != 0 && g_io.astMap[i].pvBase == pvMapped) {
            uLength = g_io.astMap[i].uLength;
            /* The entry is cleared before the range is unmapped. In the other order another task
               could be given the same address while the old entry still claimed it, and one
               address would have two entries. */
            g_io.astMap[i].pvBase = 0;
            break;
        }
    }
    pthread_mutex_unlock(&g_io.mtx);
    if (uLength)
        munmap(pvMapped, uLength);
}

uint32_t kerndep_user_mappings_held(void)
{
    uint32_t i, n = 0;

    pthread_mutex_lock(&g_io.mtx);
    for (i = 0; i < KDU_MAPS_MAX; i++)
        n += g_io.astMap[i].pvBase != 0;
    pthread_mutex_unlock(&g_io.mtx);
    return n;
}

/* The bus address of a mapped address; 0 with *pbFound 0 outside every
 * mapping (or past its end for the access's width). */
static uint64_t kdu_bus_of(const void *pvAddr, uint32_t uWidth, int *pbFound)
{
    uintptr_t a = (uintptr_t)pvAddr;
    uint64_t uBus = 0;
    uint32_t i;

    *pbFound = 0;
    pthread_mutex_lock(&g_io.mtx);
    for (i = 0; i < KDU_MAPS_MAX; i++) {
        uintptr_t base = (uintptr_t)g_io.astMap[i].pvBase;

        /* The test a >= base comes first so that the subtraction cannot wrap. With a length of
           0x100, a 4-byte access at offset 0xFC ends exactly at 0x100 and passes; at 0xFD it would
           end at 0x101 and is refused. */
        if (base != 0 && a >= base && a - base + uWidth <= g_io.astMap[i].uLength) {
            uBus = g_io.astMap[i].uBus + (a - base);
            *pbFound = 1;
            break;
        }
    }
    pthread_mutex_unlock(&g_io.mtx);
    return uBus;
}

/* Translates the address, then calls the board with the mutex released. Should the panic call
   return, the caller gets all ones, cut to its width by the wrappers. */
static uint32_t kdu_mem_read(const void *pvAddr, uint32_t uWidth)
{
    const kerndep_user_board *b = kdu_board();
    int bFound;
    uint64_t uBus = kdu_bus_of(pvAddr, uWidth, &bFound);

    if (!bFound || b == 0 || b->pfnMemRead == 0) {
        GDI_SYS_Panic("VARNEL: Panic: register read outside every mapping\n");
        return 0xFFFFFFFFu;
    }
    return b->pfnMemRead(b->pvContext, uBus, uWidth);
}

static void kdu_mem_write(void *pvAddr, uint32_t uWidth, uint32_t uValue)
{
    const kerndep_user_board *b = kdu_board();
    int bFound;
    uint64_t uBus = kdu_bus_of(pvAddr, uWidth, &bFound);

    if (!bFound || b == 0) {
        GDI_SYS_Panic("VARNEL: Panic: register write outside every mapping\n");
        return;
    }
    /* A board without a write callback ignores the write, but the address has already been
       checked, so a stray write still panics. */
    if (b->pfnMemWrite)
        b->pfnMemWrite(b->pvContext, uBus, uWidth, uValue);
}

uint8_t kerndep_readb(const void *pvAddr)
{
    return (uint8_t)kdu_mem_read(pvAddr, 1);
}

uint16_t kerndep_readw(const void *pvAddr)
{
    return (uint16_t)kdu_mem_read(pvAddr, 2);
}

uint32_t kerndep_readl(const void *pvAddr)
{
    return kdu_mem_read(pvAddr, 4);
}

void kerndep_writeb(uint8_t uValue, void *pvAddr)
{
    kdu_mem_write(pvAddr, 1, uValue);
}

void kerndep_writew(uint16_t uValue, void *pvAddr)
{
    kdu_mem_write(pvAddr, 2, uValue);
}

void kerndep_writel(uint32_t uValue, void *pvAddr)
{
    kdu_mem_write(pvAddr, 4, uValue);
}

/* The number and width of the accesses are visible to the board. An aligned target gets 4-byte
   writes and then single bytes: 10 bytes become writes at 0, 4, 8 and 9. Since i moves in steps of
   4, an unaligned target fails the first check and is written bytewise throughout. */
void kerndep_memcpy_toio(void *pvMapped, const void *pvSrc, uint32_t uBytes)
{
    const uint8_t *src = pvSrc;
    uint8_t *dst = pvMapped;
    uint32_t i = 0;

    for (; i + 4 <= uBytes && ((uintptr_t)(dst + i) & 3u) == 0; i += 4)
        kdu_mem_write(dst + i, 4,
                      (uint32_t)src[i] | (uint32_t)src[i + 1] << 8 | (uint32_t)src[i + 2] << 16 |
                          (uint32_t)src[i + 3] << 24);
    for (; i < uBytes; i++)
        kdu_mem_write(dst + i, 1, src[i]);
}

/* Uses the same split as kerndep_memcpy_toio, with alignment judged on the mapped side only. Each
   word is stored low byte first, so pvDest may have any alignment and the result does not depend
   on the host's byte order. */
void kerndep_memcpy_fromio(void *pvDest, const void *pvMapped, uint32_t uBytes)
{
    const uint8_t *src = pvMapped;
    uint8_t *dst = pvDest;
    uint32_t i = 0;

    for (; i + 4 <= uBytes && ((uintptr_t)(src + i) & 3u) == 0; i += 4) {
        uint32_t v = kdu_mem_read(src + i, 4);

        dst[i] = (uint8_t)v;
        dst[i + 1] = (uint8_t)(v >> 8);
        dst[i + 2] = (uint8_t)(v >> 16);
        dst[i + 3] = (uint8_t)(v >> 24);
    }
    for (; i < uBytes; i++)
        dst[i] = (uint8_t)kdu_mem_read(src + i, 1);
}

/* ---- interrupt lines ---- */

int kerndep_request_irq_shared(uint32_t uIrq, kerndep_irq_fn pfn, void *pvArg, const char *pszName)
{
    /* The preset error survives only if the loop finds no free entry. */
    int i, r = -ENOSPC;

    (void)pszName;
    if (kdu_board() == 0)
        return -ENODEV;
    if (pfn == 0)
        return -EINVAL;
    pthread_mutex_lock(&g_io.mtx);
    /* Existing entries for the same line are not looked at, which is what makes lines shareable;
       the same handler registered twice is also called twice. */
    for (i = 0; i < KDU_IRQS_MAX; i++) {
        if (!g_io.astIrq[i].bInUse) {
            g_io.astIrq[i].bInUse = 1;
            g_io.astIrq[i].uIrq = uIrq;
            g_io.astIrq[i].pfn = pfn;
            g_io.astIrq[i].pvArg = pvArg;
            r = 0;
            break;
        }
    }
    pthread_mutex_unlock(&g_io.mtx);
    return r;
}

void kerndep_free_irq(uint32_t uIrq, void *pvArg)
{
    int i;

    pthread_mutex_lock(&g_io.mtx);
    for (i = 0; i < KDU_IRQS_MAX; i++) {
        /* Both the line and pvArg must match, since pvArg tells the sharers of a line apart. One
           entry goes per call, so a pair registered twice must be freed twice. */
        if (g_io.astIrq[i].bInUse && g_io.astIrq[i].uIrq == uIrq && g_io.astIrq[i].pvArg == pvArg) {
            g_io.astIrq[i].bInUse = 0;
            break;
        }
    }
    pthread_mutex_unlock(&g_io.mtx);
}

/* Runs the handlers on the caller's thread, in table order, and returns how many answered that
   they handled the interrupt; 0 means nobody claimed it. */
int kerndep_user_irq_raise(uint32_t uIrq)
{
    kdu_irq astRun[KDU_IRQS_MAX];
    int i, n = 0, iHandled = 0;

    pthread_mutex_lock(&g_io.mtx);
    /* The matching entries are copied so that the handlers can run without the mutex; a handler
       may then request or free a line itself without deadlock. */
    for (i = 0; i < KDU_IRQS_MAX; i++)
        if (g_io.astIrq[i].bInUse && g_io.astIrq[i].uIrq == uIrq)
            astRun[n++] = g_io.astIrq[i];
    pthread_mutex_unlock(&g_io.mtx);
    for (i = 0; i < n; i++)
        iHandled += astRun[i].pfn((int)uIrq, astRun[i].pvArg) == kerndep_IRQ_HANDLED;
    return iHandled;
}

/* ---- ports ---- */

static uint32_t kdu_port_read(uint32_t uPort, uint32_t uWidth)
{
    const kerndep_user_board *b = kdu_board();

    if (b == 0 || b->pfnPortRead == 0)
        return 0xFFFFFFFFu >> (32u - 8u * uWidth); /* nothing drives the bus */
    return b->pfnPortRead(b->pvContext, uPort, uWidth);
}

static void kdu_port_write(uint32_t uPort, uint32_t uWidth, uint32_t uValue)
{
    const kerndep_user_board *b = kdu_board();

    /* Without a board or a write callback the value is lost silently, the counterpart of reads
       that float high. */
    if (b != 0 && b->pfnPortWrite != 0)
        b->pfnPortWrite(b->pvContext, uPort, uWidth, uValue);
}

uint8_t kerndep_inb(uint32_t uPort)
{
    return (uint8_t)kdu_port_read(uPort, 1);
}

uint16_t kerndep_inw(uint32_t uPort)
{
    return (uint16_t)kdu_port_read(uPort, 2);
}

uint32_t kerndep_inl(uint32_t uPort)
{
    return kdu_port_read(uPort, 4);
}

void kerndep_outb(uint8_t uValue, uint32_t uPort)
{
    kdu_port_write(uPort, 1, uValue);
}

void kerndep_outw(uint16_t uValue, uint32_t uPort)
{
    kdu_port_write(uPort, 2, uValue);
}

void kerndep_outl(uint32_t uValue, uint32_t uPort)
{
    kdu_port_write(uPort, 4, uValue);
}

/* Reads the same port uWords times, as for a device's data register; uWords counts 16-bit units,
   so the buffer needs twice as many bytes. Each word is stored low byte first: 0x1234 becomes
   0x34, 0x12. */
void kerndep_insw(uint32_t uPort, void *pvBuffer, uint32_t uWords)
{
    uint8_t *p = pvBuffer;
    uint32_t i;

    for (i = 0; i < uWords; i++) {
        uint16_t w = (uint16_t)kdu_port_read(uPort, 2);

        p[2 * i] = (uint8_t)w;
        p[2 * i + 1] = (uint8_t)(w >> 8);
    }
}

/* The inverse of kerndep_insw: bytes 0x34, 0x12 go out as the word 0x1234, whatever the buffer's
   alignment. */
void kerndep_outsw(uint32_t uPort, const void *pvBuffer, uint32_t uWords)
{
    const uint8_t *p = pvBuffer;
    uint32_t i;

    for (i = 0; i < uWords; i++)
        kdu_port_write(uPort, 2, (uint32_t)p[2 * i] | (uint32_t)p[2 * i + 1] << 8);
}

/* ---- DMA pages ---- */

void *kerndep_get_free_page(kerndep_pci_dev *pstDev)
{
    void *pvPage;
    uint32_t i;

    /* The device only has to be valid; the page is not tied to it. Interrupt work is refused a
       page. */
    if (!kdu_dev_valid(kdu_board(), pstDev) || kerndep_in_interrupt())
        return 0;
    pvPage = aligned_alloc(KDU_PAGE_SIZE, KDU_PAGE_SIZE);
    if (pvPage == 0)
        return 0;
    /* Pages are handed out zeroed, since aligned_alloc leaves their contents undefined. */
    memset(pvPage, 0, KDU_PAGE_SIZE);
    pthread_mutex_lock(&g_io.mtx);
    for (i = 0; i < KDU_PAGES_MAX; i++) {
        /* The lowest free entry is taken, and its index decides the page's bus address, so a freed
           bus address is soon used again. */
        if (g_io.astPage[i].pvPage == 0) {
            g_io.astPage[i].pvPage = pvPage;
            break;
        }
    }
    pthread_mutex_unlock(&g_io.mtx);
    if (i == KDU_PAGES_MAX) {
        free(pvPage);
        return 0;
    }
    return pvPage;
}

void kerndep_free_page(void *pvPage)
{
    uint32_t i;
    int bFound = 0;

    pthread_mutex_lock(&g_io.mtx);
    for (i = 0; i < KDU_PAGES_MAX; i++) {
        /* Null must be excluded here, because free entries hold null and would match it. */
        if (pvPage != 0 && g_io.astPage[i].pvPage == pvPage) {
            /* The entry is cleared before the memory is freed; otherwise the allocator could hand
               the same address to another task while this entry still listed it. */
            g_io.astPage[i].pvPage = 0;
            bFound = 1;
            break;
        }
    }
    pthread_mutex_unlock(&g_io.mtx);
    if (bFound)
        free(pvPage);
}

/* Page i of the table has bus address KDU_DMA_BUS_BASE + i pages. */
uint64_t kerndep_virt_to_bus(const void *pvAddress)
{
    uintptr_t a = (uintptr_t)pvAddress;
    /* Zero can serve as "not a DMA page", because real results start at KDU_DMA_BUS_BASE. */
    uint64_t uBus = 0;
    uint32_t i;

    pthread_mutex_lock(&g_io.mtx);
    for (i = 0; i < KDU_PAGES_MAX; i++) {
        uintptr_t base = (uintptr_t)g_io.astPage[i].pvPage;

        if (base != 0 && a >= base && a - base < KDU_PAGE_SIZE) {
            /* For entry 3 and an address 0x10 bytes into its page this gives 0x10000000 + 0x3000 +
               0x10 = 0x10003010. */
            uBus = (uint64_t)KDU_DMA_BUS_BASE + (uint64_t)i * KDU_PAGE_SIZE + (a - base);
            break;
        }
    }
    pthread_mutex_unlock(&g_io.mtx);
    return uBus;
}

/* The way back from kerndep_virt_to_bus, for a board that reads or writes DMA memory. The pointer
   is used after the mutex is released, so the page must stay allocated meanwhile. */
void *kerndep_user_dma_at(uint64_t uBus, uint32_t uLength)
{
    uint64_t uOffset;
    uint32_t i;
    void *pv = 0;

    if (uBus < KDU_DMA_BUS_BASE)
        return 0;
    uOffset = uBus - KDU_DMA_BUS_BASE;
    i = (uint32_t)(uOffset / KDU_PAGE_SIZE);
    /* Bus address 0x10003010 gives offset 0x3010, hence entry 3 and 0x10 within the page, leaving
       room for 4080 bytes. A range that crosses into the next page is refused, as pages adjacent
       on the bus need not be adjacent in memory. */
    if (i >= KDU_PAGES_MAX || uOffset % KDU_PAGE_SIZE + uLength > KDU_PAGE_SIZE)
        return 0;
    pthread_mutex_lock(&g_io.mtx);
    if (g_io.astPage[i].pvPage)
        pv = (uint8_t *)g_io.astPage[i].pvPage + uOffset % KDU_PAGE_SIZE;
    pthread_mutex_unlock(&g_io.mtx);
    return pv;
}

uint32_t kerndep_PAGE_SIZE(void)
{
    return KDU_PAGE_SIZE;
}

uint64_t kerndep_PAGE_MASK(void)
{
    /* The cast comes before the complement so that the upper 32 bits are ones too: the mask is
       0xFFFFFFFFFFFFF000 and keeps the high part of a 64-bit address. */
    return ~(uint64_t)(KDU_PAGE_SIZE - 1u);
}
