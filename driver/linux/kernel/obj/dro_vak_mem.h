/* Driver memory and memory pools.
 *
 * The driver obtains one memory region at load and carves every record out of
 * it with a block allocator; further regions of a fixed secondary size are
 * added when it runs out. Free blocks sit in two lists per region: the
 * all-free list (first fit for minimum-size requests, last freed first
 * reused) and the roughly length-ordered not-min list of the larger free
 * blocks. Allocation hands out the tail of a free block; freeing merges with
 * the address neighbours at once. Every block is charged to a logical memory
 * pool of a pool tree under the root pool, each with a byte limit; callers may
 * wait for room or for physical memory, and frees wake them. */
#ifndef DRO_VAK_MEM_H
#define DRO_VAK_MEM_H

#include "dro_vak_obj.h"

#define GDI_SIG_MEMBLKPOOL DRO_VAK_SIG('M', 'B', 'P', 'L')
#define GDI_SIG_MEMBLKFREE DRO_VAK_SIG('M', 'B', 'L', 'F')
#define GDI_SIG_MEMBLKALLOC DRO_VAK_SIG('M', 'B', 'K', 'A')
#define GDI_SIG_MEMORYPOOL DRO_VAK_SIG('M', 'M', 'P', 'L')
#define GDI_SIG_MEMREQPEND DRO_VAK_SIG('M', 'B', 'K', 'P')
#define GDI_SIG_MEMREQCBPEND DRO_VAK_SIG('M', 'C', 'B', 'P')

#define GDI_VALUE_MEMORY_DECLARE_CALLED 2u
#define GDI_TIMEOUT_INFINITE 0xFFFFFFFFu

struct dstMemBlkPool;
struct dstMemoryPool;
struct dstBufferPool;
struct dstCallbackMultiRequestContext;

/* Allocated block header; the user area follows it. */
typedef struct dstMemBlk {
    uint32_t mm_uSignature;                   /* 'MBKA' */
    struct dstMemBlkPool *mm_pstMemBlkPoolOwner;
    struct dstMemBlk *mm_pstMemBlkPrev;       /* address neighbours, null at the region's ends */
    struct dstMemBlk *mm_pstMemBlkNext;
    struct dstMemoryPool *mm_pstMemoryPool;   /* pool charged with the block */
    uint32_t mm_uBlkLen;                      /* length including the header */
} MEM_BLK;

/* Free block header: starts where the allocated header does and reaches two
 * pointer words further into the former user area. */
typedef struct dstMemBlkFree {
    uint32_t mm_uSignature;                   /* 'MBLF' */
    struct dstMemBlkPool *mm_pstMemBlkPoolOwner;
    struct dstMemBlk *mm_pstMemBlkPrev;
    struct dstMemBlk *mm_pstMemBlkNext;
    struct dstMemBlkFree *mm_pstMemBlkFreePrev;   /* all-free list */
    struct dstMemBlkFree *mm_pstMemBlkFreeNext;
    struct dstMemBlkFree *mm_pstMemBlkFreeNotMinPrev; /* not-min list; null while not in it */
    struct dstMemBlkFree *mm_pstMemBlkFreeNotMinNext;
    uint32_t mm_uBlkLen;
} MEM_BLK_FREE;

/* Region header at the start of every region. */
typedef struct dstMemBlkPool {
    uint32_t mm_uSignature;                   /* 'MBPL' */
    uint32_t mm_uSpaceFreeTotal;              /* length of the region's initial free block */
    uint32_t mm_uSpaceFreeCur;                /* bytes now in free blocks */
    struct dstMemBlkPool *mm_pstMemBlkPoolNext;
    MEM_BLK *mm_pstMemBlkFirst;
    MEM_BLK_FREE *mm_pstMemBlkFreeFirst;      /* all-free list head */
    uint32_t mm_uSpaceAllocated;              /* bytes obtained for the region */
    void *mm_pvMemBlkEnd;                     /* end as the address checks see it */
    MEM_BLK_FREE *mm_pstMemBlkFreeNotMinFirst;
    MEM_BLK_FREE *mm_pstMemBlkFreeNotMinLast;
} MEM_BLK_POOL;

typedef void (*PFN_MEMORY_POOL_ON_DESTROY)(struct dstMemoryPool *pstPool, void *pvInstanceValue);

/* Logical memory pool, a typed object of type "Logical Memory Pool". */
typedef struct dstMemoryPool {
    OBJECT mm_stObject;                       /* signature 'MMPL' */
    struct dstMemoryPool *pstMemoryPoolParent; /* null only for the root */
    uint32_t mm_uAllocMax;
    uint32_t mm_uAllocCur;                    /* own blocks plus the subordinates' charges */
    uint32_t mm_uDestroyPending;
    uint32_t mm_uSubordinateCount;
    PFN_MEMORY_POOL_ON_DESTROY mm_pfnOnMemoryPoolDestroy;
    PLIST mm_pstListPending;                  /* requests waiting for room */
    uint32_t mm_uAllocHighWaterMark;
    void *mm_pvBlockKept;                     /* freed blocks kept for the next allocations (a chain), or null */
} MEMORY_POOL, *PMEMORY_POOL;

typedef struct dstMemoryPoolOnCreateParams {
    uint32_t mm_uAllocMax;
    struct dstMemoryPool *mm_pstMemoryPoolParent;
} dstMemoryPoolOnCreateParams;

/* Header of every pending request (waiting caller or callback). */
typedef struct dstRequestPendingHdr {
    OBJECT mm_stObject;
    GDI_STS mm_uStatus;
    GDI_SLEEP_HANDLE mm_hSleep;               /* sleep handle of a waiting caller, null for none */
    void (*mm_pfnCallback)(void *pvRequest);  /* completion of the request kind */
    PLIST mm_pstListPending;                  /* list the request waits in */
    PLNODE mm_pLNodePendingEntry;             /* its node there; null when unlinked */
    void *mm_pvInstanceDataRequestor;
    uint32_t mm_uRequestID;
    uint32_t mm_uCancelCallOption;            /* 1: call back on cancellation */
    struct dstCallbackMultiRequestContext *mm_pstCallbackMultiRequestContext;
} dstRequestPendingHdr;

/* "Mem Request Pending": a caller sleeping for memory. */
typedef struct dstMemRequestPending {
    dstRequestPendingHdr mm_stReqPendHdr;
    uint32_t mm_uSize;                        /* block length wanted */
    uint32_t mm_uTimeout;
    uint32_t mm_uTimeStart;
} MEM_REQ_PEND;

/* "Mem Request Callback Pending": a buffer allocation waiting with a callback. */
typedef struct dstMemRequestCBPending {
    dstRequestPendingHdr mm_stReqPendHdr;
    uint32_t mm_uSize;                        /* block length */
    uint32_t mm_uFreeSpaceAllocSize;          /* buffer size */
    uint32_t mm_uTimeout;
    uint32_t mm_uTimeStart;
    struct dstBufferPool *mm_pstBufferPool;
    uint32_t mm_uDataLength;                  /* data length asked for (packet-mode accounting) */
} MEM_REQ_CB_PEND;

/* Configuration the start-up copies from the driver's parameters. */
typedef struct dstUTLConfig {
    uint32_t tovk_mem_drv_alloc_min;          /* 0: 152; the declaration writes the effective min back */
    uint32_t tovk_mem_drv_alloc_quanta;       /* 0: 128; effective quantum written back */
    uint32_t tovk_lnode_init;
    uint32_t tovk_lnode_alloc_unit;
    uint32_t tovk_lnode_init_max;
    uint32_t pkt_version;                     /* the driver's packet-version setting */
} dstUTLConfig;

extern dstUTLConfig gstUTLConfig;

/* The runtime control block. */
typedef struct dstUTL {
    uint32_t mm_uMemoryRegNeeded;
    uint32_t mm_uMemoryDMANeeded;
    void *mm_pvMemoryReg;
    uint32_t mm_uMemoryRegSizeTotal;
    uint32_t mm_uMemoryRegSizeInitUsed;
    uint32_t mm_uMemoryRegSizeMax;
    uint32_t mm_uMemoryRegSizeSecondaryAlloc;
    MEMORY_POOL mm_stMemoryPoolRoot;
    PLIST mm_pstListPendingPhyMemPool;
    uint32_t mm_uMemDeclared;
    uint32_t mm_uObjectID;
    char mm_szRecordFill[65];
    char *mm_pszRecordFillNullPos;
    char *mm_pszRecordFillMin;
    char *mm_pszRecordFillMax;
    PLIST mm_pstListObjectsRegistered;
    uint32_t mm_TimeToFireNext;
    uint32_t mm_uBufferID;
    GDI_STS (*mm_pfnSendCredits)(void *hSession);
    GDI_STS (*mm_pfnReportCreditsLow)(struct dstBufferPool *pstPool);
    void *mm_pvMemMin;
    void *mm_pvMemMax;
    void *mm_pvMemIsValidLast;
    struct dstBufferPool *mm_pstBufferPoolVELR;
    uint32_t mm_uMemoryExpandErrorCnt;
    uint32_t mm_uMemoryRegNeededVelr;
    uint32_t mm_uTimerIntervalMin;
    uint32_t mm_uTimerUnitPerSec;
    MEM_BLK_POOL *mm_pstMemBlkPoolLast;
    MEM_BLK_FREE *mm_pstMemBlkFreeAllocLast;
    uint32_t mm_uLookAheadHits;
    uint32_t mm_uNumeratorMax;
    uint32_t mm_uNumeratorMax2;
    uint32_t mm_uDriverTimeStartMS;
    /* Declared, never read or written. */
    void *mm_pvMemoryDMA;
    uint32_t mm_uMemLeakMax;
    uint32_t mm_uMemLeakItem;
    void *mm_pvObjectIsValidLast;
    void *mm_pvObjectTypeIsValidLast;
    uint32_t mm_uObjectValidCacheUpdates;
    uint32_t mm_uObjectValidCacheTests;
    uint32_t mm_uHighResolutionTimerIntervalMin;
    uint32_t mm_stHighResolutionTimerUnitPerSec[2];
    uint32_t mm_uMemAllocFail;
    uint32_t mm_uMemFreeDisplay;
    struct dstMemKept *mm_pstBlocksKept;      /* blocks pools keep, linked through their user areas */
} dstUTL;

extern dstUTL gstUTL;

/* DRO_VAK_MemAddressIsValid inline: the same two bounds and root record. */
static inline GDI_STS DRO_VAK_MemAddressIsValidInline(const void *pvAddress)
{
    uintptr_t a = (uintptr_t)pvAddress;

    if (a >= (uintptr_t)gstUTL.mm_pvMemMin && a < (uintptr_t)gstUTL.mm_pvMemMax)
        return GDI_STS_OK;
    return pvAddress == (const void *)&gstUTL.mm_stMemoryPoolRoot ? GDI_STS_OK : GDI_STS_ADDRESS_INVALID;
}
#define DRO_VAK_MemAddressIsValid(pv) DRO_VAK_MemAddressIsValidInline(pv)

/* DRO_VAK_ObjectAndTypeAreValid inline for the common case, a caller that
 * holds the lock asking about a sound object of a type without a specific
 * check (every session, pool and buffer test of a packet's way); anything
 * else is answered by the function itself. */
static inline GDI_STS DRO_VAK_ObjectAndTypeAreValidInline(const void *pvObject, uint32_t uSignature)
{
    const OBJECT *o = (const OBJECT *)pvObject;

    if (kerndep_lock_known_held() && DRO_VAK_MemAddressIsValidInline(o) == GDI_STS_OK) {
        const OBJECT_TYPE *t = o->mm_pstObjectType;
        uintptr_t a = (uintptr_t)t;

        if (a >= (uintptr_t)gstUTL.mm_pvMemMin && a < (uintptr_t)gstUTL.mm_pvMemMax &&
            t->mm_uObjectTypeSignature == o->mm_uSignature && o->mm_uSignature != 0 &&
            t->mm_pfnOnObjectValidateSpecific == 0)
            return o->mm_uSignature == uSignature ? GDI_STS_OK : GDI_STS_TYPE;
    }
    return (DRO_VAK_ObjectAndTypeAreValid)(pvObject, uSignature);
}
#define DRO_VAK_ObjectAndTypeAreValid(pv, sig) DRO_VAK_ObjectAndTypeAreValidInline(pv, sig)

typedef struct dstMemoryStatus {
    uint32_t mm_uPoolBlocksTotal;
    uint32_t mm_uPoolBlocksSizeTotal;
    uint32_t mm_uPoolBlocksFreeSizeTotal;
    uint32_t mm_uPoolBlocksAllocSizeTotal;
    uint32_t mm_uMemoryBlocksAllocTotal;
    uint32_t mm_uMemoryBlocksFreeTotal;
    uint32_t mm_uMemoryBlockFreeSizeSmallest;
    uint32_t mm_uMemoryBlockFreeSizeLargest;
    uint32_t mm_uMemoryBlocksMax;
    uint32_t mm_uPoolBlockPrimarySize;
    uint32_t mm_uPoolBlockSecondarySize;
    uint32_t mm_uPoolBlockSecondaryCount;
    uint32_t mm_uMemoryBlocksFreeNotMinTotal;
    uint32_t mm_uMemoryBlocksFreeNotMinCount;
} dstMemoryStatus;

extern OBJECT_TYPE gobMemoryPool;
extern OBJECT_TYPE gobMemRequestPending;

/* Effective block geometry (valid after the declaration). */
uint32_t DRO_VAK_MemAllocMinGet(void);
uint32_t DRO_VAK_MemAllocQuantaGet(void);
/* Block length L(n) of a request for n bytes. */
uint32_t DRO_VAK_MemBlockLength(uint32_t uSize);

GDI_STS DRO_VAK_MemDeclare(void);
GDI_STS DRO_VAK_MemExpand(void *pvMemory, uint32_t uLength);
GDI_STS DRO_VAK_MemRelease(void);
void *DRO_VAK_MemAlloc(uint32_t uSize);
void *DRO_VAK_MemAllocPool(PMEMORY_POOL hMemoryPool, uint32_t uSize);
GDI_STS DRO_VAK_MemAllocPoolWait(PMEMORY_POOL hMemoryPool, void **ppvMemoryAllocated, uint32_t uSizeInBytes,
                                 uint32_t uTimeOut);
GDI_STS DRO_VAK_MemAllocWait(void **ppvMemoryAllocated, uint32_t uSizeInBytes, uint32_t uTimeOut);
void DRO_VAK_MemFree(void *pvMemoryToFree);
/* Frees a block of a memory pool, letting the pool keep it for its next
 * allocation of the same length: the pools' charges drop and their waiters
 * are served exactly as by DRO_VAK_MemFree; only the driver memory still
 * holds the block, and gives it back (every kept block) before an
 * allocation would fail or grow the region, and at the pool's destruction.
 * A block of the root, of a pool being destroyed or keeping a block of that
 * length (or four blocks) already, or freed while callers wait for driver
 * memory, is freed at once. */
void DRO_VAK_MemFreeKeep(void *pvMemoryToFree);
/* The pool's kept block when it has exactly the length an allocation of
 * uSize bytes takes and the pool and its ancestors have room for it (the
 * same tests as an allocation), charged like one; null otherwise (the
 * caller allocates). Under the lock. */
void *DRO_VAK_MemAllocKept(PMEMORY_POOL hMemoryPool, uint32_t uSize);
GDI_STS DRO_VAK_MemAllocLengthGet(const void *pvMemory, uint32_t *puLength);
GDI_STS DRO_VAK_MemSet(void *pvMemAddress, uint32_t uValue, uint32_t uLengthInBytes);
GDI_STS DRO_VAK_MemStatus(dstMemoryStatus *pstStatus);
GDI_STS DRO_VAK_MemStatusReport(PMEMORY_POOL hMemoryPool, uint32_t uConsole);
GDI_STS DRO_VAK_MemBlksDump(uint32_t uSwitch, uint32_t uLength, uint32_t uStart, uint32_t uStop);
GDI_STS DRO_VAK_MemPoolCreate(PMEMORY_POOL *phMemoryPool, PMEMORY_POOL hParent, uint32_t uAllocMax,
                              void *pvInstanceValue, PFN_MEMORY_POOL_ON_DESTROY pfnOnDestroy);
GDI_STS DRO_VAK_MemPoolDestroy(PMEMORY_POOL hMemoryPool);
GDI_STS DRO_VAK_MemPoolStatus(PMEMORY_POOL hMemoryPool, MEMORY_POOL *pstOut);

GDI_STS fnMemoryPool_OnCreate(OBJECT *pstObject);
GDI_STS fnMemoryPool_OnDestroy(OBJECT *pstObject);
GDI_STS fnMemoryPool_OnRecord(OBJECT *pstObject);

/* Internal operations, exposed for the buffer pools and the diagnostics. */
void *fnMemAlloc(uint32_t uBlkLen);
GDI_STS fnMemAddressIsValid(const void *pvAddress);
GDI_STS fnMemFreeDisplay(void);
uint32_t fnPercentOf(uint32_t uNumerator, uint32_t uDivisor);
uint32_t fnRoundUp(uint32_t uValue, uint32_t uQuantum);
uint32_t fnRoundDown(uint32_t uValue, uint32_t uQuantum);
/* Charges a block found by fnMemAlloc to a pool and its ancestors. */
void fnMemChargeBlock(void *pvUser, PMEMORY_POOL pstPool);

#endif
