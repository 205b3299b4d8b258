/* Driver memory: regions, the block allocator, memory pools and waits. */
#include "dro_vak_mem.h"

/* On a line boundary: the buffer-id counter, written for every packet, then
 * ends the line before the one with the driver-memory bounds, which every
 * address check reads (the record's field order is fixed). */
dstUTL gstUTL DRO_VAK_LINE_ALIGNED;

/* Holds the record last passed to DRO_VAK_PrefetchNotesStart or DRO_VAK_PrefetchNotesResume, and
   is null after either was called with null. Both functions store the pointer itself, so the
   record has to outlive its use here. */
dstPrefetchNotes *gpstPrefetchNotes;

static void fnPrefetchNoted(const dstPrefetchNotes *pstNotes, uint32_t uCount)
{
    /* Fetches the first uCount noted lines for writing. The second loop bound keeps the index
       inside mm_apvLine even when the count in the record has grown past DRO_VAK_PREFETCH_NOTES. */
    uint32_t i;

    for (i = 0; i < uCount && i < DRO_VAK_PREFETCH_NOTES; i++)
        DRO_VAK_PREFETCH_W(pstNotes->mm_apvLine[i]);
}

/* Begins a new round of notes. The lines noted in the round before are fetched ahead, their number
   moves to mm_uCountLast and the count restarts at 0. The array is not cleared, which lets
   DRO_VAK_PrefetchNotesResume still reach the old entries. A null record only sets the global
   pointer to null. */
void DRO_VAK_PrefetchNotesStart(dstPrefetchNotes *pstNotes)
{
    if (pstNotes != 0) {
        fnPrefetchNoted(pstNotes, pstNotes->mm_uCount);
        pstNotes->mm_uCountLast = pstNotes->mm_uCount;
        pstNotes->mm_uCount = 0;
    }
    gpstPrefetchNotes = pstNotes;
}

/* Continues a round without resetting its count. The larger of the two counts is used because
   shortly after a start mm_uCount is still small while the array holds the entries of the last
   round: with 2 notes now and 6 last time, 6 lines are fetched. */
void DRO_VAK_PrefetchNotesResume(dstPrefetchNotes *pstNotes)
{
    if (pstNotes != 0)
        fnPrefetchNoted(pstNotes, pstNotes->mm_uCount > pstNotes->mm_uCountLast ? pstNotes->mm_uCount
                                                                                 : pstNotes->mm_uCountLast);
    gpstPrefetchNotes = pstNotes;
}
/* Configuration values. DRO_VAK_MemDeclare writes the corrected allocation quantum and minimum
   back here, so fnQuanta and fnMin return the values in force only after it has run. */
dstUTLConfig gstUTLConfig;

/* The static description of the memory pool type. DRO_VAK_MemDeclare copies it into driver memory
   and points it at the copy; pools made later are created through this static instance with an
   explicit object size. */
OBJECT_TYPE gobMemoryPool = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_MEMORYPOOL, "Logical Memory Pool", 0,
                                                     fnMemoryPool_OnCreate, fnMemoryPool_OnDestroy, 0, 0,
                                                     fnMemoryPool_OnRecord);
/* Type of the request on which a thread sleeps in DRO_VAK_MemAllocPoolWait. It needs no create or
   destroy callback, because fnMemWaitRequestGet fills the fields and the waiting function releases
   the sleep handle. */
OBJECT_TYPE gobMemRequestPending = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_MEMREQPEND, "Mem Request Pending",
                                                            sizeof(MEM_REQ_PEND), 0, 0, 0, 0, 0);

/* Header sizes of an allocated block, a free block and a region. The caller's memory starts B_SIZE
   bytes into its block. A free block has more links than an allocated one and keeps them in that
   same space, hence no block may be shorter than F_SIZE. */
#define B_SIZE ((uint32_t)sizeof(MEM_BLK))
#define F_SIZE ((uint32_t)sizeof(MEM_BLK_FREE))
#define R_SIZE ((uint32_t)sizeof(MEM_BLK_POOL))

#define MEM_PANIC(text) DRO_VAK_PanicRaw((text), "dro_vak", __LINE__)

static uint32_t fnMin(void)
{
    return gstUTLConfig.tovk_mem_drv_alloc_min;
}

static uint32_t fnQuanta(void)
{
    return gstUTLConfig.tovk_mem_drv_alloc_quanta;
}

uint32_t DRO_VAK_MemAllocMinGet(void)
{
    return fnMin();
}

uint32_t DRO_VAK_MemAllocQuantaGet(void)
{
    return fnQuanta();
}

/* Rounds up to a multiple of the quantum; a quantum of 0 leaves the value alone. Near the top of
   the 32-bit range the sum would wrap, so the largest multiple that fits is returned instead: for
   a quantum of 128, 0xFFFFFF81 gives 0xFFFFFF80. */
uint32_t fnRoundUp(uint32_t uValue, uint32_t uQuantum)
{
    if (uQuantum == 0)
        return uValue;
    if (uValue > 0xFFFFFFFFu - (uQuantum - 1))
        return 0xFFFFFFFFu - (0xFFFFFFFFu % uQuantum) ;
    return ((uValue + uQuantum - 1) / uQuantum) * uQuantum;
}

uint32_t fnRoundDown(uint32_t uValue, uint32_t uQuantum)
{
    if (uQuantum == 0)
        return uValue;
    return (uValue / uQuantum) * uQuantum;
}

/* Turns a caller's size into the length of the whole block, header included. With a minimum of 256
   and a quantum of 128, a size plus header of 200 gives 256 and one of 300 gives 384. Pool limits,
   waiting requests and the search all work with this length, not with the caller's size. */
uint32_t DRO_VAK_MemBlockLength(uint32_t uSize)
{
    /* Bounding the size here also keeps the addition of B_SIZE below from wrapping. fnMemAlloc
       recognises the value 0xFFFFFFFF and answers null for it. */
    if (uSize > 0x7FFFFFFFu)
        return 0xFFFFFFFFu; /* no region can ever hold it */
    if (uSize + B_SIZE <= fnMin())
        return fnMin();
    return fnRoundUp(uSize + B_SIZE, fnQuanta());
}

/* Computes a as a percentage of d in 32-bit arithmetic, choosing the form by the size of a.
   Multiplying by 100 fits up to 42,949,672 and by 10 up to 429,496,729, so the two limits in
   gstUTL must not lie above those ranges. The larger forms divide d first and lose some precision:
   1,000,000,000 of 2,000,000,000 becomes 1,000,000,000 / 20,000,000 = 50. A divisor that is or
   becomes 0 yields 0. */
uint32_t fnPercentOf(uint32_t a, uint32_t d)
{
    if (d == 0)
        return 0;
    if (a < gstUTL.mm_uNumeratorMax)
        return a * 100u / d;
    if (a >= gstUTL.mm_uNumeratorMax2)
        return d / 100u ? a / (d / 100u) : 0;
    return d / 10u ? a * 10u / (d / 10u) : 0;
}

/* Tests an address against the span from the lowest region start to the highest region end, the
   end excluded. The span can include gaps between regions, so a hit only means that the address is
   worth a look; the free path checks a signature next. */
static int fnInBounds(const void *pv)
{
    uintptr_t a = (uintptr_t)pv;
    return a >= (uintptr_t)gstUTL.mm_pvMemMin && a < (uintptr_t)gstUTL.mm_pvMemMax;
}

/* Decides which free blocks belong on the not-min list. A request longer than the minimum is a
   multiple of the quantum, and so is the minimum, so the request is at least minimum plus quantum.
   With 256 and 128, a free block of 380 could not serve the next larger length of 384 and stays
   off the list. */
static int fnIsNotMinLen(uint32_t uLen)
{
    return uLen >= fnMin() + fnQuanta();
}

/* ---- the not-min list ------------------------------------------------------ */

static void fnMemList2Add(MEM_BLK_FREE *f)
{
    /* Inserts a free block in constant time, in rough order of length. A length between head and
       tail goes directly behind the head or directly before the tail, whichever is closer: with a
       head of 384 and a tail of 4096, a block of 512 lands behind the head. The list is therefore
       not strictly sorted and a search may not stop early on a length. Owner and length must be
       set before the call. */
    MEM_BLK_POOL *r = f->mm_pstMemBlkPoolOwner;
    MEM_BLK_FREE *head = r->mm_pstMemBlkFreeNotMinFirst, *tail = r->mm_pstMemBlkFreeNotMinLast;
    MEM_BLK_FREE *a, *b; /* f goes between a and b */

    if (head == 0) {
        a = 0;
        b = 0;
    } else if (f->mm_uBlkLen <= head->mm_uBlkLen) {
        a = 0;
        b = head;
    } else if (f->mm_uBlkLen >= tail->mm_uBlkLen) {
        a = tail;
        b = 0;
    } else if (f->mm_uBlkLen - head->mm_uBlkLen <= tail->mm_uBlkLen - f->mm_uBlkLen) {
        a = head;
        b = head->mm_pstMemBlkFreeNotMinNext;
    } else {
        a = tail->mm_pstMemBlkFreeNotMinPrev;
        b = tail;
    }
    f->mm_pstMemBlkFreeNotMinPrev = a;
    f->mm_pstMemBlkFreeNotMinNext = b;
    if (a)
        a->mm_pstMemBlkFreeNotMinNext = f;
    else
        r->mm_pstMemBlkFreeNotMinFirst = f;
    if (b)
        b->mm_pstMemBlkFreeNotMinPrev = f;
    else
        r->mm_pstMemBlkFreeNotMinLast = f;
}

static void fnMemList2Remove(MEM_BLK_FREE *f)
{
    /* Unlinks a block from the not-min list. The head and tail are moved only when they really
       name this block, so a block with null links that is not on the list changes nothing. The
       length is not consulted, which lets fnMemCarve shrink a block first and remove it
       afterwards. */
    MEM_BLK_POOL *r = f->mm_pstMemBlkPoolOwner;

    if (f->mm_pstMemBlkFreeNotMinPrev)
        f->mm_pstMemBlkFreeNotMinPrev->mm_pstMemBlkFreeNotMinNext = f->mm_pstMemBlkFreeNotMinNext;
    else if (r->mm_pstMemBlkFreeNotMinFirst == f)
        r->mm_pstMemBlkFreeNotMinFirst = f->mm_pstMemBlkFreeNotMinNext;
    if (f->mm_pstMemBlkFreeNotMinNext)
        f->mm_pstMemBlkFreeNotMinNext->mm_pstMemBlkFreeNotMinPrev = f->mm_pstMemBlkFreeNotMinPrev;
    else if (r->mm_pstMemBlkFreeNotMinLast == f)
        r->mm_pstMemBlkFreeNotMinLast = f->mm_pstMemBlkFreeNotMinPrev;
    f->mm_pstMemBlkFreeNotMinPrev = 0;
    f->mm_pstMemBlkFreeNotMinNext = 0;
}

/* ---- the all-free list ----------------------------------------------------- */

static void fnAllFreePush(MEM_BLK_FREE *f)
{
    /* Puts a block at the front of its region's list of all free blocks. The region is found
       through the owner field, which must already be valid. */
    MEM_BLK_POOL *r = f->mm_pstMemBlkPoolOwner;

    f->mm_pstMemBlkFreePrev = 0;
    f->mm_pstMemBlkFreeNext = r->mm_pstMemBlkFreeFirst;
    if (r->mm_pstMemBlkFreeFirst)
        r->mm_pstMemBlkFreeFirst->mm_pstMemBlkFreePrev = f;
    r->mm_pstMemBlkFreeFirst = f;
}

static void fnAllFreeRemove(MEM_BLK_FREE *f)
{
    /* Takes a block off its region's list of all free blocks. Unlike the not-min removal it treats
       a block without a predecessor as the head, so the block must really be listed. */
    MEM_BLK_POOL *r = f->mm_pstMemBlkPoolOwner;

    if (f->mm_pstMemBlkFreePrev)
        f->mm_pstMemBlkFreePrev->mm_pstMemBlkFreeNext = f->mm_pstMemBlkFreeNext;
    else
        r->mm_pstMemBlkFreeFirst = f->mm_pstMemBlkFreeNext;
    if (f->mm_pstMemBlkFreeNext)
        f->mm_pstMemBlkFreeNext->mm_pstMemBlkFreePrev = f->mm_pstMemBlkFreePrev;
    f->mm_pstMemBlkFreePrev = 0;
    f->mm_pstMemBlkFreeNext = 0;
}

/* ---- regions ------------------------------------------------------------------- */

/* Lays out a region header and its one free block of uBlkLen bytes. */
static void fnRegionInit(MEM_BLK_POOL *r, uint32_t uAllocated, void *pvEnd, uint32_t uBlkLen)
{
    /* The single free block starts directly behind the region header. uAllocated is kept because
       DRO_VAK_MemRelease has to hand back the same length that was obtained, while uBlkLen is the
       smaller, rounded part that can be allocated. */
    MEM_BLK_FREE *f = (MEM_BLK_FREE *)(r + 1);

    r->mm_uSignature = GDI_SIG_MEMBLKPOOL;
    r->mm_pstMemBlkPoolNext = 0;
    r->mm_uSpaceAllocated = uAllocated;
    r->mm_pstMemBlkFirst = (MEM_BLK *)f;
    r->mm_pstMemBlkFreeFirst = f;
    r->mm_pvMemBlkEnd = pvEnd;
    r->mm_pstMemBlkFreeNotMinFirst = 0;
    r->mm_pstMemBlkFreeNotMinLast = 0;
    f->mm_uSignature = GDI_SIG_MEMBLKFREE;
    f->mm_pstMemBlkPoolOwner = r;
    f->mm_pstMemBlkPrev = 0;
    f->mm_pstMemBlkNext = 0;
    f->mm_pstMemBlkFreePrev = 0;
    f->mm_pstMemBlkFreeNext = 0;
    f->mm_pstMemBlkFreeNotMinPrev = 0;
    f->mm_pstMemBlkFreeNotMinNext = 0;
    f->mm_uBlkLen = uBlkLen;
    /* The total stays fixed as the capacity of the region and the current value moves with each
       allocation and free. DRO_VAK_MemFree checks that the current value never passes the total. */
    r->mm_uSpaceFreeTotal = uBlkLen;
    r->mm_uSpaceFreeCur = uBlkLen;
    /* Comes last because the insertion reads the owner, the length and the two not-min list ends
       set above. */
    if (fnIsNotMinLen(uBlkLen))
        fnMemList2Add(f);
}

/* Sets up the allocator in the memory already obtained. It needs mm_pvMemoryReg to be set and
   mm_uMemDeclared to be 1, and works once: a second call finds the changed state and answers
   GDI_STS_REQUEST. The order matters, since the first region must exist before the first
   allocation, and the root pool before anything is charged. The functions called here take the
   driver lock again, so the lock has to nest. */
GDI_STS DRO_VAK_MemDeclare(void)
{
    MEM_BLK_POOL *r;
    OBJECT_TYPE *copy;
    MEMORY_POOL *root = &gstUTL.mm_stMemoryPoolRoot;
    uint32_t q, m, blk;
    GDI_STS sts;
    PLNODE node;

    UTL_LOCK();
    if (gstUTL.mm_pvMemoryReg == 0) {
        sts = GDI_STS_INIT;
        goto out;
    }
    if (gstUTL.mm_uMemDeclared != 1) {
        sts = GDI_STS_REQUEST;
        goto out;
    }
    /* Set before the work is done because DRO_VAK_MemAlloc, used further down, refuses to run in
       any other state. A failure below leaves this state in place. */
    gstUTL.mm_uMemDeclared = GDI_VALUE_MEMORY_DECLARE_CALLED;
    gstUTL.mm_pstBlocksKept = 0;
    root->mm_pvBlockKept = 0;
    /* Zero selects the default quantum of 128 and smaller values are raised to 64. The minimum
       defaults to 152, is raised to at least 64 and to the size of a free block header, and is
       then rounded up to the quantum: 152 becomes 256 with a quantum of 128. That the minimum is a
       multiple of the quantum is what fnIsNotMinLen and the merging in DRO_VAK_MemFree build on. */
    q = gstUTLConfig.tovk_mem_drv_alloc_quanta ? gstUTLConfig.tovk_mem_drv_alloc_quanta : 128;
    if (q < 64)
        q = 64;
    gstUTLConfig.tovk_mem_drv_alloc_quanta = q;
    m = gstUTLConfig.tovk_mem_drv_alloc_min ? gstUTLConfig.tovk_mem_drv_alloc_min : 152;
    if (m < 64)
        m = 64;
    if (m < F_SIZE)
        m = F_SIZE;
    m = fnRoundUp(m, q);
    gstUTLConfig.tovk_mem_drv_alloc_min = m;

    gstUTL.mm_uMemoryRegSizeTotal = fnRoundDown(gstUTL.mm_uMemoryRegNeeded, 64);
    gstUTL.mm_uMemoryRegSizeInitUsed = gstUTL.mm_uMemoryRegSizeTotal;
    r = (MEM_BLK_POOL *)gstUTL.mm_pvMemoryReg;
    /* The first block ends inside the range the address checks accept. */
    blk = gstUTL.mm_uMemoryRegSizeInitUsed > R_SIZE ? fnRoundDown(gstUTL.mm_uMemoryRegSizeInitUsed - R_SIZE, 8) : 0;
    gstUTL.mm_pvMemMin = r;
    gstUTL.mm_pvMemMax = (uint8_t *)r + gstUTL.mm_uMemoryRegSizeInitUsed;
    gstUTL.mm_pstMemBlkPoolLast = r;
    gstUTL.mm_pstMemBlkFreeAllocLast = 0;
    /* The unrounded length is recorded as the allocated size for the later release, while the
       block itself uses the rounded length computed above. */
    fnRegionInit(r, gstUTL.mm_uMemoryRegNeeded, gstUTL.mm_pvMemMax, blk);

    /* The root pool is a field of gstUTL and not an allocated object, so its object header is
       filled in by hand. Creating it as an object would need the allocator that is being set up. */
    DRO_VAK_RtMemFill(root, 0, sizeof(*root));
    root->mm_stObject.mm_uSignature = GDI_SIG_MEMORYPOOL;
    root->mm_stObject.mm_uObjectSize = sizeof(MEMORY_POOL);
    /* Ids skip 0 when the counter wraps. */
    if (++gstUTL.mm_uObjectID == 0)
        gstUTL.mm_uObjectID = 1;
    root->mm_stObject.mm_uID = gstUTL.mm_uObjectID;
    root->mm_uAllocMax = gstUTL.mm_uMemoryRegSizeMax;

    /* This first allocation already runs through the root pool and is charged to it, so the limit
       of the root must be set before. The copy names itself as the version in driver memory, so
       both the static type and the copy lead to the same place. */
    copy = (OBJECT_TYPE *)DRO_VAK_MemAlloc(sizeof(OBJECT_TYPE));
    if (copy == 0) {
        UTL_LOG("UTL: DRO_VAK_MemDeclare DRO_VAK_MemAlloc error");
        sts = GDI_STS_MEMORY_SIZE;
        goto out;
    }
    gobMemoryPool.mm_uSignature = GDI_SIG_OBJECTTYPE;
    DRO_VAK_RtMemCopy(copy, &gobMemoryPool, sizeof(*copy));
    gobMemoryPool.mm_pstObjectTypeInDriverMemory = copy;
    copy->mm_pstObjectTypeInDriverMemory = copy;
    root->mm_stObject.mm_pstObjectType = copy;

    /* Creates the waiting list of the root pool, the list for requests that found room in their
       pools but no memory, and the list of registered object types. The chain of conditions stops
       at the first failure and keeps its status for the log. */
    if ((sts = DRO_VAK_ListCreate(&root->mm_pstListPending)) != GDI_STS_OK ||
        (sts = DRO_VAK_ListCreate(&gstUTL.mm_pstListPendingPhyMemPool)) != GDI_STS_OK ||
        (sts = DRO_VAK_ListCreate(&gstUTL.mm_pstListObjectsRegistered)) != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_MemDeclare DRO_VAK_ListCreate error = %s", UTL_STSNAME(sts));
        goto out;
    }
    /* An already initialised list system is accepted, any other failure ends the declaration. */
    sts = DRO_VAK_ListSystemInitialization(gstUTLConfig.tovk_lnode_init, gstUTLConfig.tovk_lnode_alloc_unit,
                                           gstUTLConfig.tovk_lnode_init_max);
    if (sts != GDI_STS_OK && sts != GDI_STS_ALREADY_DONE) {
        UTL_LOG("UTL: DRO_VAK_MemDeclare DRO_VAK_ListSystemInitialization error = %s", UTL_STSNAME(sts));
        goto out;
    }
    sts = DRO_VAK_ListItemAppend(gstUTL.mm_pstListObjectsRegistered, copy, &node);
    if (sts == GDI_STS_OK)
        gstUTL.mm_TimeToFireNext = 0;
out:
    UTL_UNLOCK();
    return sts;
}

/* Answers whether an address lies inside a region, not whether it is the start of a block. The
   root pool is accepted separately because it lies outside the regions. The last address found is
   remembered, which spares the walk for repeated checks of one address; DRO_VAK_MemRelease clears
   that memory. The first byte of a region does not count, since its header is there. */
GDI_STS fnMemAddressIsValid(const void *pvAddress)
{
    MEM_BLK_POOL *r;
    GDI_STS sts = GDI_STS_ADDRESS_INVALID;

    if (pvAddress == 0)
        return GDI_STS_ADDRESS_NULL;
    if (pvAddress == (const void *)&gstUTL.mm_stMemoryPoolRoot || pvAddress == gstUTL.mm_pvMemIsValidLast)
        return GDI_STS_OK;
    UTL_LOCK();
    for (r = (MEM_BLK_POOL *)gstUTL.mm_pvMemoryReg; r; r = r->mm_pstMemBlkPoolNext) {
        if ((uintptr_t)r < (uintptr_t)pvAddress && (uintptr_t)pvAddress < (uintptr_t)r->mm_pvMemBlkEnd) {
            gstUTL.mm_pvMemIsValidLast = (void *)pvAddress;
            sts = GDI_STS_OK;
            break;
        }
    }
    UTL_UNLOCK();
    return sts;
}

/* Adds a further region behind the last one. The length must exceed a region header plus a free
   block header. An address inside a known region is answered with GDI_STS_ALREADY_DONE, and growth
   beyond mm_uMemoryRegSizeMax with GDI_STS_RESOURCES; the sum is formed in 64 bits so that it
   cannot wrap. */
GDI_STS DRO_VAK_MemExpand(void *pvMemory, uint32_t uLength)
{
    MEM_BLK_POOL *r = (MEM_BLK_POOL *)pvMemory;
    GDI_STS sts;

    if (gstUTL.mm_pvMemoryReg == 0)
        return GDI_STS_INIT;
    if (pvMemory == 0 || uLength <= R_SIZE + F_SIZE)
        return GDI_STS_INVALID_VALUE;
    UTL_LOCK();
    if (fnMemAddressIsValid(pvMemory) == GDI_STS_OK) {
        sts = GDI_STS_ALREADY_DONE;
        goto out;
    }
    if ((uint64_t)gstUTL.mm_uMemoryRegSizeTotal + uLength > gstUTL.mm_uMemoryRegSizeMax) {
        sts = GDI_STS_RESOURCES;
        goto out;
    }
    /* The region goes to the end of the chain and becomes mm_pstMemBlkPoolLast. fnMemExpandFor
       depends on this, since it takes its block from the last region after an expansion. */
    gstUTL.mm_pstMemBlkPoolLast->mm_pstMemBlkPoolNext = r;
    gstUTL.mm_uMemoryRegSizeTotal += uLength;
    fnRegionInit(r, uLength, (uint8_t *)r + uLength, fnRoundDown(uLength - R_SIZE, 8));
    gstUTL.mm_pstMemBlkPoolLast = r;
    /* A new region may lie below or above the others, so each end of the span used by fnInBounds
       is widened on its own. Without this, frees of blocks from the region would be refused. */
    if ((uintptr_t)r < (uintptr_t)gstUTL.mm_pvMemMin)
        gstUTL.mm_pvMemMin = r;
    if ((uintptr_t)r->mm_pvMemBlkEnd > (uintptr_t)gstUTL.mm_pvMemMax)
        gstUTL.mm_pvMemMax = r->mm_pvMemBlkEnd;
    UTL_LOG("UTL: DRO_VAK_MemExpand driver memory pool expanded by %u bytes; now = %u max = %u", uLength,
            gstUTL.mm_uMemoryRegSizeTotal, gstUTL.mm_uMemoryRegSizeMax);
    sts = GDI_STS_OK;
out:
    UTL_UNLOCK();
    return sts;
}

/* Returns all regions to the system; everything allocated from them is gone afterwards. The
   physical waiting list is destroyed first, and a failure there ends the call with the regions
   untouched. Its pointer is cleared so that a repeated call skips it. A failed termination of the
   list system is only logged. */
GDI_STS DRO_VAK_MemRelease(void)
{
    MEM_BLK_POOL *r, *next;
    GDI_STS sts;

    if (gstUTL.mm_pvMemoryReg == 0)
        return GDI_STS_INIT;
    if (gstUTL.mm_pstListPendingPhyMemPool) {
        sts = DRO_VAK_ListDestroy(gstUTL.mm_pstListPendingPhyMemPool);
        if (sts != GDI_STS_OK) {
            UTL_LOG("UTL: DRO_VAK_MemRelease DRO_VAK_ListDestroy error = %s", UTL_STSNAME(sts));
            return sts;
        }
        gstUTL.mm_pstListPendingPhyMemPool = 0;
    }
    sts = DRO_VAK_ListSystemTermination();
    if (sts != GDI_STS_OK)
        UTL_LOG("UTL: DRO_VAK_MemRelease DRO_VAK_ListSystemTermination error = %s", UTL_STSNAME(sts));
    UTL_LOCK();
    for (r = (MEM_BLK_POOL *)gstUTL.mm_pvMemoryReg; r; r = next) {
        /* The link is read before the region is freed, because it is stored inside the region. */
        next = r->mm_pstMemBlkPoolNext;
        GDI_SYS_MemFree(r, r->mm_uSpaceAllocated);
    }
    /* Clearing the region pointer makes later calls answer GDI_STS_INIT. The search hint and the
       remembered address are cleared with it because both point into freed memory. */
    gstUTL.mm_pvMemoryReg = 0;
    gstUTL.mm_pstMemBlkFreeAllocLast = 0;
    gstUTL.mm_pvMemIsValidLast = 0;
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* ---- the block search ------------------------------------------------------- */

static void *fnMemCarve(MEM_BLK_FREE *f, uint32_t L)
{
    /* Takes L bytes from a free block and returns the user address. The block must be at least L
       long, or the remainder wraps. With a minimum of 256, a block of 1024 asked for 384 keeps 640
       and gives its last 384 bytes; a block of 512 asked for 384 would leave only 128 and is
       handed out whole. The caller charges a pool afterwards. */
    MEM_BLK_POOL *r = f->mm_pstMemBlkPoolOwner;
    MEM_BLK *a;
    uint32_t rest;

    if (f->mm_uSignature != GDI_SIG_MEMBLKFREE) {
        UTL_LOGC("UTL: fnMemAlloc 2 at 0x%p: expected GDI_SIG_MEMBLKFREE (0x%X); found = 0x%X", f, GDI_SIG_MEMBLKFREE,
                 f->mm_uSignature);
        MEM_PANIC("UTL: fnMemAlloc: unrecoverable GDI_SIG_MEMBLKFREE signature error");
    }
    rest = f->mm_uBlkLen - L;
    if (rest < fnMin()) {
        /* The whole block changes from free to allocated. The free list links lie where the user
           area will be, so the block is unlinked and its length read before the header is written
           in its new form. L grows to the full length, so that accounting and free use what was
           really given. */
        MEM_BLK *prev = f->mm_pstMemBlkPrev, *next = f->mm_pstMemBlkNext;
        fnAllFreeRemove(f);
        if (fnIsNotMinLen(f->mm_uBlkLen))
            fnMemList2Remove(f);
        if (gstUTL.mm_pstMemBlkFreeAllocLast == f)
            gstUTL.mm_pstMemBlkFreeAllocLast = 0;
        L = f->mm_uBlkLen;
        a = (MEM_BLK *)f;
        a->mm_pstMemBlkPrev = prev;
        a->mm_pstMemBlkNext = next;
    } else {
        /* The cut is made at the end of the block, so the free header stays where it is and keeps
           its place in the list of all free blocks. Only the length changes, and the not-min list
           is left when the remainder becomes too short for it. */
        int wasNotMin = fnIsNotMinLen(f->mm_uBlkLen);
        f->mm_uBlkLen = rest;
        if (wasNotMin && !fnIsNotMinLen(rest))
            fnMemList2Remove(f);
        a = (MEM_BLK *)((uint8_t *)f + rest);
        /* The new block is chained between the free block and its old successor. This chain
           follows address order and is what the merging in DRO_VAK_MemFree relies on. */
        a->mm_pstMemBlkPoolOwner = r;
        a->mm_pstMemBlkPrev = (MEM_BLK *)f;
        a->mm_pstMemBlkNext = f->mm_pstMemBlkNext;
        if (a->mm_pstMemBlkNext)
            a->mm_pstMemBlkNext->mm_pstMemBlkPrev = a;
        f->mm_pstMemBlkNext = a;
        /* A remainder above the minimum becomes the block that the next larger request tries
           first. One of exactly the minimum cannot serve such a request, so a hint pointing at it
           is dropped. */
        if (rest > fnMin())
            gstUTL.mm_pstMemBlkFreeAllocLast = f;
        else if (gstUTL.mm_pstMemBlkFreeAllocLast == f)
            gstUTL.mm_pstMemBlkFreeAllocLast = 0;
    }
    a->mm_uSignature = GDI_SIG_MEMBLKALLOC;
    a->mm_pstMemBlkPoolOwner = r;
    a->mm_pstMemoryPool = 0;
    a->mm_uBlkLen = L;
    r->mm_uSpaceFreeCur -= L;
    return a + 1;
}

static void fnMemReportOrPanic(uint32_t uConsole, const char *pszPanic)
{
    /* The status report first runs the full consistency check, so every attempt to expand also
       verifies the memory. The given text is used for the panic when the report itself cannot be
       made. */
    GDI_STS sts = DRO_VAK_MemStatusReport(0, uConsole);

    if (sts != GDI_STS_OK) {
        UTL_LOGC("UTL: fnMemAlloc DRO_VAK_MemStatusReport error = %s", UTL_STSNAME(sts));
        MEM_PANIC(pszPanic);
    }
}

/* Obtains one more region of the fixed secondary size and returns its free block, or null. A
   request longer than the block such a region can hold is refused without trying. Failed
   expansions are counted; the first one is also printed on the console, later ones go only to the
   log so that a lasting shortage does not flood it. */
static MEM_BLK_FREE *fnMemExpandFor(uint32_t L)
{
    uint32_t sec = gstUTL.mm_uMemoryRegSizeSecondaryAlloc;
    uint32_t secBlk = sec > R_SIZE ? fnRoundDown(sec - R_SIZE, 8) : 0;
    MEM_BLK_FREE *f;
    GDI_STS sts;

    if (L > sec || L > secBlk) {
        UTL_LOG("UTL: fnMemAlloc alloc req = %u exceeds secondary allocation limit "
                "gstUTL.mm_uMemoryRegSizeSecondaryAlloc = %u",
                L, sec);
        fnMemReportOrPanic(0, "UTL: fnMemAlloc: unrecoverable DRO_VAK_MemStatusReport error");
        return 0;
    }
    sts = GDI_SYS_MemExpand(sec);
    if (sts != GDI_STS_OK) {
        gstUTL.mm_uMemoryExpandErrorCnt++;
        UTL_LOG("UTL: fnMemAlloc GDI_SYS_MemExpand 1 err cnt = %u sz = %u error = %s", gstUTL.mm_uMemoryExpandErrorCnt,
                sec, UTL_STSNAME(sts));
        if (gstUTL.mm_uMemoryExpandErrorCnt == 1) {
            UTL_PRINTF("VARNEL: UTL: fnMemAlloc GDI_SYS_MemExpand 2 err cnt = %u sz = %u error = %s\n",
                       gstUTL.mm_uMemoryExpandErrorCnt, sec, UTL_STSNAME(sts));
            fnMemReportOrPanic(1, "UTL: fnMemAlloc unrecoverable DRO_VAK_MemStatusReport error");
        } else {
            fnMemReportOrPanic(0, "UTL: fnMemAlloc unrecoverable DRO_VAK_MemStatusReport error");
        }
        return 0;
    }
    UTL_LOG("UTL: fnMemAlloc GDI_SYS_MemExpand sz = %u", sec);
    fnMemReportOrPanic(0, "UTL: fnMemAlloc unrecoverable DRO_VAK_MemStatusReport error");
    /* The region just added is the last one and holds a single free block, so the head of its free
       list is the block wanted. */
    f = gstUTL.mm_pstMemBlkPoolLast->mm_pstMemBlkFreeFirst;
    if (f == 0) {
        UTL_LOGC("UTL: fnMemAlloc 2, pstMemBlkFree NULL");
        MEM_PANIC("UTL: fnMemAlloc: unrecoverable pstMemBlkFree NULL error");
    }
    return f;
}

/* Declared ahead because the search uses it while it is built on the kept blocks and
   DRO_VAK_MemFree further down. */
static int fnMemKeptReleaseAll(void);

/* Finds a block of length L, which must come from DRO_VAK_MemBlockLength, without looking at pool
   limits or charging a pool. The caller holds the driver lock. The stages go from cheap to
   expensive: the free lists, then the blocks kept by pools, which are given back before the search
   is repeated, and last a new region. Null means that none of them helped. */
void *fnMemAlloc(uint32_t L)
{
    MEM_BLK_POOL *r;
    MEM_BLK_FREE *f;

    if (L == 0xFFFFFFFFu)
        return 0;
    /* Short requests fit many free blocks, so the list of all free blocks is searched and the
       first fit taken. Regions whose free bytes together are below L are passed over without
       walking their list. */
    if (L <= fnMin()) {
        for (r = (MEM_BLK_POOL *)gstUTL.mm_pvMemoryReg; r; r = r->mm_pstMemBlkPoolNext) {
            if (r->mm_uSpaceFreeCur < L)
                continue;
            for (f = r->mm_pstMemBlkFreeFirst; f; f = f->mm_pstMemBlkFreeNext)
                if (f->mm_uBlkLen >= L)
                    return fnMemCarve(f, L);
        }
    } else {
        /* Tries the block last cut or merged before any list. In a run of allocations this usually
           is the large remainder, so no search is needed. The hit counter appears in the status
           report. */
        f = gstUTL.mm_pstMemBlkFreeAllocLast;
        if (f && f->mm_uBlkLen >= L) {
            gstUTL.mm_uLookAheadHits++;
            return fnMemCarve(f, L);
        }
        /* Longer requests walk only the not-min lists, since no block missing there could serve
           them. The walk goes on to the end of each list because the order by length is only
           approximate. */
        for (r = (MEM_BLK_POOL *)gstUTL.mm_pvMemoryReg; r; r = r->mm_pstMemBlkPoolNext) {
            if (r->mm_uSpaceFreeCur < L)
                continue;
            for (f = r->mm_pstMemBlkFreeNotMinFirst; f; f = f->mm_pstMemBlkFreeNotMinNext)
                if (f->mm_uBlkLen >= L)
                    return fnMemCarve(f, L);
        }
    }
    /* Blocks kept by pools go back first (each pool keeps at most one). */
    if (fnMemKeptReleaseAll())
        return fnMemAlloc(L);
    f = fnMemExpandFor(L);
    if (f == 0)
        return 0;
    /* The caller gets null and not a short block if the first free block of the new region does
       not suffice. */
    if (f->mm_uBlkLen < L)
        return 0;
    return fnMemCarve(f, L);
}

/* Ties a block to a pool, the root when none is given, and adds the block's length to the pool and
   every ancestor. The real length from the header is used, which can exceed the requested one when
   a block was handed out whole; the free subtracts the same number along the same chain. Limits
   must have been checked before, as nothing is refused here. */
void fnMemChargeBlock(void *pvUser, PMEMORY_POOL pstPool)
{
    MEM_BLK *h = (MEM_BLK *)pvUser - 1;
    PMEMORY_POOL p;

    if (pstPool == 0)
        pstPool = &gstUTL.mm_stMemoryPoolRoot;
    h->mm_pstMemoryPool = pstPool;
    for (p = pstPool; p; p = p->pstMemoryPoolParent) {
        p->mm_uAllocCur += h->mm_uBlkLen;
        if (p->mm_uAllocCur > p->mm_uAllocHighWaterMark)
            p->mm_uAllocHighWaterMark = p->mm_uAllocCur;
    }
}

/* ---- blocks kept by pools ---------------------------------------------------- */

static void fnMemServePools(PMEMORY_POOL pool, uint32_t L);

/* Each pool keeps at most one freed block of each length (of at most
 * MEM_KEPT_MAX lengths): buffers of a pool's few usual sizes come back from
 * there without a search of the free lists, a split or a merge. */
#define MEM_KEPT_MAX 4u

/* A kept block's user area: its links in its pool's chain and in the list
 * of all kept blocks. */
typedef struct dstMemKept {
    struct dstMemKept *mm_pstNext;
    struct dstMemKept *mm_pstPrev;
    /* This chain is linked in one direction only, so taking a block out needs the address of the
       link that names it. The list of all kept blocks has both links because blocks leave it from
       any position. */
    struct dstMemKept *mm_pstPoolNext;
    PMEMORY_POOL mm_pstPool;
} dstMemKept;

static uint32_t fnMemKeptLen(const dstMemKept *k)
{
    return ((const MEM_BLK *)k - 1)->mm_uBlkLen;
}

/* Takes the block out of both lists; pp is its link in the pool's chain. */
static void fnMemKeptUnlink(dstMemKept *k, dstMemKept **pp)
{
    /* Works on the link given in pp, which must be the one that currently names k; otherwise the
       pool's chain would lose entries. */
    if (k->mm_pstPrev)
        k->mm_pstPrev->mm_pstNext = k->mm_pstNext;
    else
        gstUTL.mm_pstBlocksKept = k->mm_pstNext;
    if (k->mm_pstNext)
        k->mm_pstNext->mm_pstPrev = k->mm_pstPrev;
    *pp = k->mm_pstPoolNext;
}

/* Gives a pool's kept block back to the driver memory (its charges were
 * dropped when it was kept). */
static void fnMemKeptRelease(dstMemKept *k, dstMemKept **pp)
{
    /* The block leaves both lists first because DRO_VAK_MemFree overwrites the start of the user
       area, where the links are, and may run callbacks that use the lists. With the pool field at
       null the free lowers no charges a second time. */
    fnMemKeptUnlink(k, pp);
    ((MEM_BLK *)k - 1)->mm_pstMemoryPool = 0;
    DRO_VAK_MemFree(k);
}

/* The link in its pool's chain that names the block. */
static dstMemKept **fnMemKeptLink(dstMemKept *k)
{
    /* Walks from the pool's field to the link that names the block. The loop has no end test, so
       the block must be in the chain; with at most MEM_KEPT_MAX entries the walk stays short. */
    dstMemKept **pp = (dstMemKept **)&k->mm_pstPool->mm_pvBlockKept;

    while (*pp != k)
        pp = &(*pp)->mm_pstPoolNext;
    return pp;
}

/* Gives every kept block back; nonzero when there was one. */
static int fnMemKeptReleaseAll(void)
{
    /* The head is read afresh in each turn, since a free may serve waiting requests whose
       callbacks change the list. */
    int n = 0;

    while (gstUTL.mm_pstBlocksKept) {
        dstMemKept *k = gstUTL.mm_pstBlocksKept;
        fnMemKeptRelease(k, fnMemKeptLink(k));
        n = 1;
    }
    return n;
}

static void fnMemKeptReleasePool(PMEMORY_POOL pool)
{
    /* Takes the first block each time, for which the link is the pool's own field, so no search is
       needed. */
    while (pool->mm_pvBlockKept)
        fnMemKeptRelease((dstMemKept *)pool->mm_pvBlockKept, (dstMemKept **)&pool->mm_pvBlockKept);
}

/* Frees a block but holds it back for the next allocation of the same length in its pool. A kept
   block retains the signature of an allocated one, so neighbours do not merge with it and the
   search does not see it, yet the pool is no longer charged for it. Whenever keeping is not
   possible the block takes the ordinary free. */
void DRO_VAK_MemFreeKeep(void *pvMemoryToFree)
{
    MEM_BLK *h = (MEM_BLK *)pvMemoryToFree - 1;
    PMEMORY_POOL pool;
    dstMemKept *k;
    uint32_t L, n = 0;

    if (DRO_VAK_MemAddressIsValid(pvMemoryToFree) != GDI_STS_OK) {
        DRO_VAK_MemFree(pvMemoryToFree);
        return;
    }
    UTL_LOCK();
    pool = fnInBounds(h) && h->mm_uSignature == GDI_SIG_MEMBLKALLOC ? h->mm_pstMemoryPool : 0;
    /* Blocks of the root pool and of a pool being destroyed are freed for real, as are blocks too
       short to hold the links. While requests wait for physical memory nothing is kept either,
       because the block would be withheld from them. */
    if (pool == 0 || pool == &gstUTL.mm_stMemoryPoolRoot || pool->mm_uDestroyPending ||
        pool->mm_stObject.mm_uSignature != GDI_SIG_MEMORYPOOL || (h->mm_uBlkLen & 1) ||
        h->mm_uBlkLen < B_SIZE + (uint32_t)sizeof(dstMemKept) ||
        (gstUTL.mm_pstListPendingPhyMemPool && gstUTL.mm_pstListPendingPhyMemPool->mm_uItemCountCurrent)) {
        DRO_VAK_MemFree(pvMemoryToFree);
        goto out;
    }
    L = h->mm_uBlkLen;
    DRO_VAK_PrefetchNote(pool);
    DRO_VAK_PrefetchNote((const uint8_t *)pool + sizeof(*pool) - 1u);
    DRO_VAK_PrefetchNote(&gstUTL.mm_pstBlocksKept);
    /* Stops at a kept block of the same length or at the fourth entry. With three others kept, n
       reaches 3 and this block becomes the fourth; with four, n reaches 4 and the block is freed
       normally. */
    for (k = (dstMemKept *)pool->mm_pvBlockKept; k; k = k->mm_pstPoolNext)
        if (fnMemKeptLen(k) == L || ++n >= MEM_KEPT_MAX) {
            DRO_VAK_MemFree(pvMemoryToFree);
            goto out;
        }
    /* From here on the links occupy the user area, so the contents the caller left there are lost. */
    k = (dstMemKept *)pvMemoryToFree;
    k->mm_pstPool = pool;
    k->mm_pstPoolNext = (dstMemKept *)pool->mm_pvBlockKept;
    pool->mm_pvBlockKept = k;
    k->mm_pstPrev = 0;
    k->mm_pstNext = gstUTL.mm_pstBlocksKept;
    if (k->mm_pstNext)
        k->mm_pstNext->mm_pstPrev = k;
    gstUTL.mm_pstBlocksKept = k;
    h->mm_pstMemoryPool = 0;
    /* As the free would: the charges drop, waiters for room are served and
     * a deferred destruction left idle completes (giving the blocks back). */
    fnMemServePools(pool, L);
out:
    UTL_UNLOCK();
}

/* Hands out a kept block of the pool, or null when there is none of exactly the right length or no
   room, after which the caller has to allocate in another way. It changes the shared lists without
   taking the lock, so the caller must hold it, and it does not validate the pool. */
void *DRO_VAK_MemAllocKept(PMEMORY_POOL hMemoryPool, uint32_t uSize)
{
    PMEMORY_POOL p;
    dstMemKept *k, **pp;
    uint32_t L;

    if (hMemoryPool == 0 || hMemoryPool->mm_pvBlockKept == 0)
        return 0;
    L = DRO_VAK_MemBlockLength(uSize);
    /* Lengths are compared as block lengths. A block once handed out whole with 512 bytes for a
       request of 384 is found again only by requests that come to 512. */
    for (pp = (dstMemKept **)&hMemoryPool->mm_pvBlockKept; (k = *pp) != 0; pp = &k->mm_pstPoolNext)
        if (fnMemKeptLen(k) == L)
            break;
    if (k == 0)
        return 0;
    DRO_VAK_PrefetchNote(k);
    DRO_VAK_PrefetchNote((const uint8_t *)hMemoryPool + sizeof(*hMemoryPool) - 1u);
    /* Keeping dropped the charges, so the room in the pool and its ancestors may have been used by
       others since. The check comes before the unlinking, and a refusal leaves the block kept. */
    for (p = hMemoryPool; p; p = p->pstMemoryPoolParent)
        if (p->mm_uDestroyPending || (uint64_t)p->mm_uAllocCur + L > p->mm_uAllocMax)
            return 0;
    fnMemKeptUnlink(k, pp);
    fnMemChargeBlock(k, hMemoryPool);
    return k;
}

/* Allocates from the root pool without waiting and returns null on failure. It does not validate
   the root as an object, which allows its use inside DRO_VAK_MemDeclare before the root pool is
   complete. */
void *DRO_VAK_MemAlloc(uint32_t uSize)
{
    MEMORY_POOL *root = &gstUTL.mm_stMemoryPoolRoot;
    uint32_t L;
    void *p = 0;

    UTL_LOCK();
    if (gstUTL.mm_uMemDeclared != GDI_VALUE_MEMORY_DECLARE_CALLED) {
        UTL_LOGC("UTL: DRO_VAK_MemAlloc error: gstUTL.mm_uMemDeclared != GDI_VALUE_MEMORY_DECLARE_CALLED");
        goto out;
    }
    L = DRO_VAK_MemBlockLength(uSize);
    /* The sum is formed in 64 bits, so that the marker 0xFFFFFFFF for an oversized request cannot
       wrap to a small number and pass. */
    if ((uint64_t)root->mm_uAllocCur + L > root->mm_uAllocMax)
        goto out;
    p = fnMemAlloc(L);
    if (p == 0) {
        UTL_LOG("UTL: DRO_VAK_MemAlloc error alloc failed sz req = %u", uSize);
        goto out;
    }
    fnMemChargeBlock(p, root);
out:
    UTL_UNLOCK();
    return p;
}

void *DRO_VAK_MemAllocPool(PMEMORY_POOL hMemoryPool, uint32_t uSize)
{
    /* Allocates for a pool without waiting; a null pool means the root. The limits of the pool and
       all its ancestors are checked under the same lock as the allocation and the charge, so no
       other allocation can take the room in between. */
    PMEMORY_POOL p;
    uint32_t L;
    void *mem = 0;
    GDI_STS sts;

    if (hMemoryPool == 0) {
        mem = DRO_VAK_MemAlloc(uSize);
        if (mem == 0)
            UTL_LOG("UTL: DRO_VAK_MemAllocPool error root pool alloc failed sz req = %u", uSize);
        return mem;
    }
    sts = DRO_VAK_ObjectIsValid(hMemoryPool);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_MemAllocPool DRO_VAK_ObjectIsValid error = %s", UTL_STSNAME(sts));
        return 0;
    }
    UTL_LOCK();
    L = DRO_VAK_MemBlockLength(uSize);
    /* One ancestor that is full or about to be destroyed is enough to refuse. With 100 bytes left
       in the parent, a block of 256 fails even when the pool itself is empty. */
    for (p = hMemoryPool; p; p = p->pstMemoryPoolParent)
        if ((uint64_t)p->mm_uAllocCur + L > p->mm_uAllocMax || p->mm_uDestroyPending)
            goto out;
    mem = fnMemAlloc(L);
    if (mem == 0) {
        UTL_LOGC("UTL: DRO_VAK_MemAlloc fnMemAlloc error when cur (%u) + needed (%u) < max (%u)",
                 gstUTL.mm_stMemoryPoolRoot.mm_uAllocCur, L, gstUTL.mm_stMemoryPoolRoot.mm_uAllocMax);
        goto out;
    }
    fnMemChargeBlock(mem, hMemoryPool);
out:
    UTL_UNLOCK();
    return mem;
}

/* ---- free ---------------------------------------------------------------------- */

static void fnMemFreePanicAfterCheck(void)
{
    /* Runs the full check first because it panics with a more exact message when it finds the
       damage. If it finds none, the general panic still follows. */
    dstMemoryStatus st;
    GDI_STS sts = DRO_VAK_MemStatus(&st);

    if (sts != GDI_STS_OK)
        UTL_LOGC("UTL: DRO_VAK_MemFree DRO_VAK_MemStatus error = %s", UTL_STSNAME(sts));
    MEM_PANIC("Driver Managed Memory Error");
}

/* Re-queues a request at the tail of its list, keeping its node. */
static void fnMemRequeue(PLIST l, dstRequestPendingHdr *req, const char *pszLine)
{
    /* Stores the new node in the request, which is how a waiter finds its entry when it gives up.
       Failure panics, since a request off every list could no longer be served. pszLine is a
       format with one %s. */
    GDI_STS sts = DRO_VAK_ListItemAppend(l, req, &req->mm_pLNodePendingEntry);

    if (sts != GDI_STS_OK) {
        UTL_LOGC(pszLine, UTL_STSNAME(sts));
        MEM_PANIC("Driver Managed Memory Error");
    }
}

static void fnMemWake(dstRequestPendingHdr *req, const char *pszLine)
{
    /* Only wakes the sleeper; no memory is reserved for it. The sleeper checks the pools again and
       allocates for itself once it runs. pszLine is a format with one %p. */
    GDI_STS sts;

    UTL_LOG(pszLine, req->mm_hSleep);
    sts = GDI_SYS_Wakeup(req->mm_hSleep);
    if (sts != GDI_STS_OK) {
        UTL_LOGC("UTL: DRO_VAK_MemFree GDI_SYS_Wakeup error = %s", UTL_STSNAME(sts));
        MEM_PANIC("Driver Managed Memory Error");
    }
}

/* Serves the physical wait list from the free block K. */
static void fnMemServePhysical(MEM_BLK_FREE *K)
{
    /* Looks at each request waiting at the start once. Those that do not fit go to the tail, so
       after a full pass they stand in their old order. The count is taken beforehand because
       requeued entries would otherwise keep the loop going. */
    PLIST l = gstUTL.mm_pstListPendingPhyMemPool;
    uint32_t n = 0, i, promised = 0;
    GDI_STS sts;

    if (l == 0 || DRO_VAK_ListItemCount(l, &n) != GDI_STS_OK)
        return;
    for (i = 0; i < n; i++) {
        dstRequestPendingHdr *req;
        uint32_t size;

        sts = DRO_VAK_ListItemRemoveFirst(l, (void **)&req);
        if (sts != GDI_STS_OK) {
            UTL_LOGC("UTL: DRO_VAK_MemFree DRO_VAK_ListItemRemoveFirst (gstUTL.mm_pstListPendingPhyMemPool) error = %s",
                     UTL_STSNAME(sts));
            MEM_PANIC("Driver Managed Memory Error");
        }
        sts = DRO_VAK_ObjectIsValid(req);
        if (sts != GDI_STS_OK) {
            UTL_LOGC("UTL: DRO_VAK_MemFree DRO_VAK_ObjectIsValid error = %s", UTL_STSNAME(sts));
            MEM_PANIC("Invalid Request Object");
        }
        /* A null node tells the waiter that it is no longer listed, which fnMemWaitUnlink checks. */
        req->mm_pLNodePendingEntry = 0;
        size = req->mm_stObject.mm_uSignature == GDI_SIG_MEMREQCBPEND ? ((MEM_REQ_CB_PEND *)req)->mm_uSize
                                                                      : ((MEM_REQ_PEND *)req)->mm_uSize;
        /* Sleepers already woken have not taken their memory yet, so their lengths count in
           promised. For a free block of 1024 and two sleepers of 512, the first is woken, and the
           second would need 1024 plus a header and is queued again. */
        if (K->mm_uSignature == GDI_SIG_MEMBLKFREE && (uint64_t)K->mm_uBlkLen >= (uint64_t)size + promised) {
            req->mm_uStatus = GDI_STS_OK;
            if (req->mm_stObject.mm_uSignature == GDI_SIG_MEMREQCBPEND) {
                /* The callback may allocate at once and consume the block. Its signature is
                   therefore read again, and the pass ends when the block is no longer free; the
                   requests not yet visited remain listed. */
                if (req->mm_pfnCallback)
                    req->mm_pfnCallback(req);
                if (K->mm_uSignature != GDI_SIG_MEMBLKFREE)
                    break;
            } else {
                promised += size + B_SIZE;
                fnMemWake(req, "UTL: DRO_VAK_MemFree 1 Wakeup SlpHd = 0x%p");
            }
        } else {
            fnMemRequeue(l, req,
                         "UTL: DRO_VAK_MemFree DRO_VAK_ListItemAppend (gstUTL.mm_pstListPendingPhyMemPool) error = %s");
        }
    }
}

/* Lowers the pools' charges and serves their waiters; completes deferred
 * destructions that the free leaves idle. */
static void fnMemServePools(PMEMORY_POOL pool, uint32_t L)
{
    /* Walks from the pool that was charged up to the root, mirroring fnMemChargeBlock; a null pool
       does nothing. The parent is read first because the pool may be destroyed at the end of its
       turn. The parent cannot vanish along with it, as its own charge still contains L until the
       next turn. */
    while (pool) {
        PMEMORY_POOL parent = pool->pstMemoryPoolParent;
        uint32_t n = 0, i, projected;
        GDI_STS sts;

        pool->mm_uAllocCur -= L;
        sts = DRO_VAK_ListItemCount(pool->mm_pstListPending, &n);
        if (sts != GDI_STS_OK) {
            UTL_LOGC("UTL: DRO_VAK_MemFree DRO_VAK_ListItemCount error = %s", UTL_STSNAME(sts));
            MEM_PANIC("Driver Managed Memory Error");
        }
        /* Usage as it will be once the waiters served in this pass have allocated. With a limit of
           1000, 400 in use and two sleepers of 384, the first raises it to 784, and the second
           would reach 1168 and is queued again. */
        projected = pool->mm_uAllocCur;
        for (i = 0; i < n; i++) {
            dstRequestPendingHdr *req;
            uint32_t size;

            sts = DRO_VAK_ListItemRemoveFirst(pool->mm_pstListPending, (void **)&req);
            /* A callback run in this pass may have removed further requests, so the list can be
               empty before n is reached. */
            if (sts == GDI_STS_NODATA)
                break;
            if (sts != GDI_STS_OK) {
                UTL_LOGC("UTL: DRO_VAK_MemFree DRO_VAK_ListItemRemoveFirst error = %s", UTL_STSNAME(sts));
                MEM_PANIC("Driver Managed Memory Error");
            }
            sts = DRO_VAK_ObjectIsValid(req);
            if (sts != GDI_STS_OK) {
                UTL_LOGC("UTL: DRO_VAK_MemFree DRO_VAK_ObjectIsValid error = %s", UTL_STSNAME(sts));
                MEM_PANIC("Driver Managed Memory Error");
            }
            req->mm_pLNodePendingEntry = 0;
            size = req->mm_stObject.mm_uSignature == GDI_SIG_MEMREQCBPEND ? ((MEM_REQ_CB_PEND *)req)->mm_uSize
                                                                          : ((MEM_REQ_PEND *)req)->mm_uSize;
            if ((uint64_t)pool->mm_uAllocMax >= (uint64_t)size + projected) {
                req->mm_uStatus = GDI_STS_OK;
                if (req->mm_stObject.mm_uSignature == GDI_SIG_MEMREQCBPEND) {
                    /* A callback may allocate at once, more or less than its request, or even
                       free. The real change in the charge is therefore applied to the projection,
                       with 0 as the lower bound. A sleeper has changed nothing yet, so its full
                       size is added instead. */
                    uint32_t before = pool->mm_uAllocCur;
                    if (req->mm_pfnCallback)
                        req->mm_pfnCallback(req);
                    if (pool->mm_uAllocCur >= before)
                        projected += pool->mm_uAllocCur - before;
                    else
                        projected = projected > before - pool->mm_uAllocCur ? projected - (before - pool->mm_uAllocCur)
                                                                             : 0;
                } else {
                    fnMemWake(req, "UTL: DRO_VAK_MemFree 2 Wakeup SlpHd = 0x%p");
                    projected += size;
                }
            } else {
                fnMemRequeue(pool->mm_pstListPending, req, "UTL: DRO_VAK_MemFree DRO_VAK_ListItemAppend error = %s");
            }
        }
        /* This is where a destruction that was answered with GDI_STS_PENDING is completed. The
           pool was checked to be idle, so anything but success is treated as damage. */
        if (pool->mm_uDestroyPending && pool->mm_uAllocCur == 0 && pool->mm_uSubordinateCount == 0 &&
            pool->mm_pstListPending->mm_uItemCountCurrent == 0) {
            sts = DRO_VAK_MemPoolDestroy(pool);
            if (sts != GDI_STS_OK) {
                UTL_LOGC("UTL: DRO_VAK_MemFree DRO_VAK_MemPoolDestroy error = %s", UTL_STSNAME(sts));
                MEM_PANIC("Driver Managed Memory Error");
            }
        }
        pool = parent;
    }
}

/* Returns a block to its region, merging it with free neighbours so that no two free blocks ever
   lie side by side, then offers the space to waiters. The header is verified before anything is
   changed. A bad block signature is logged and the call returns, while damage in linked structures
   panics, since going on would spread it. */
void DRO_VAK_MemFree(void *pvMemoryToFree)
{
    MEM_BLK *h, *P, *N;
    MEM_BLK_FREE *K;
    MEM_BLK_POOL *r;
    PMEMORY_POOL pool;
    uint32_t L;
    dstMemoryStatus st;
    GDI_STS sts;

    if (DRO_VAK_MemAddressIsValid(pvMemoryToFree) != GDI_STS_OK) {
        UTL_LOGC("UTL: DRO_VAK_MemFree DRO_VAK_MemAddressIsValid (pvMemoryToFree) error = %s",
                 UTL_STSNAME(GDI_STS_ADDRESS_INVALID));
        return;
    }
    UTL_LOCK();
    h = (MEM_BLK *)pvMemoryToFree - 1;
    /* A block freed before no longer has the signature of an allocated block: it reads as free, or
       as 0 after a merge. A second free therefore ends here without touching the lists. */
    if (!fnInBounds(h) || h->mm_uSignature != GDI_SIG_MEMBLKALLOC) {
        UTL_LOGC("UTL: DRO_VAK_MemFree 1 at 0x%p GDI_SIG_MEMBLKALLOC error = 0x%X", h,
                 fnInBounds(h) ? h->mm_uSignature : 0u);
        sts = DRO_VAK_MemStatus(&st);
        if (sts != GDI_STS_OK) {
            UTL_LOGC("UTL: DRO_VAK_MemFree DRO_VAK_MemStatus error = %s", UTL_STSNAME(sts));
            MEM_PANIC("Driver Managed Memory Error");
        }
        goto out;
    }
    /* Block lengths and block addresses are even, so a set low bit means that the header has been
       overwritten. */
    if ((h->mm_uBlkLen & 1) || ((uintptr_t)h->mm_pstMemBlkPrev & 1) || ((uintptr_t)h->mm_pstMemBlkNext & 1)) {
        UTL_LOGC("UTL: Mem: free error: size odd = %u user memory adr = 0x%p prev = 0x%p next = 0x%p", h->mm_uBlkLen,
                 pvMemoryToFree, h->mm_pstMemBlkPrev, h->mm_pstMemBlkNext);
        sts = DRO_VAK_MemStatus(&st);
        if (sts == GDI_STS_OK)
            MEM_PANIC("Driver Managed Memory Error");
        UTL_LOGC("UTL: DRO_VAK_MemFree DRO_VAK_MemStatus error = %s", UTL_STSNAME(sts));
        MEM_PANIC("Driver Managed Memory DRO_VAK_MemStatus Error");
    }
    r = h->mm_pstMemBlkPoolOwner;
    if (!fnInBounds(r)) {
        UTL_LOGC("UTL: DRO_VAK_MemFree DRO_VAK_MemAddressIsValid (pstMemBlkPool) error = %s",
                 UTL_STSNAME(GDI_STS_ADDRESS_INVALID));
        MEM_PANIC("Driver Managed Memory Error");
    }
    if (r->mm_uSignature != GDI_SIG_MEMBLKPOOL) {
        UTL_LOGC("UTL: DRO_VAK_MemFree 2 at 0x%p GDI_SIG_MEMBLKPOOL error sig = 0x%X", h, h->mm_uSignature);
        fnMemFreePanicAfterCheck();
    }
    /* These values are saved because the header is rewritten below, while the pool and the length
       are still needed for the accounting at the end. */
    pool = h->mm_pstMemoryPool;
    L = h->mm_uBlkLen;
    P = h->mm_pstMemBlkPrev;
    N = h->mm_pstMemBlkNext;
    ((void **)pvMemoryToFree)[0] = 0;
    ((void **)pvMemoryToFree)[1] = 0;

    /* Both neighbours must have a known signature, because merging writes into their headers and
       links. */
    if (N && N->mm_uSignature != GDI_SIG_MEMBLKFREE && N->mm_uSignature != GDI_SIG_MEMBLKALLOC) {
        UTL_LOGC(P ? "UTL: DRO_VAK_MemFree 6 at 0x%p GDI_SIG_MEMBLKFREE error = 0x%X"
                   : "UTL: DRO_VAK_MemFree 3 at 0x%p GDI_SIG_MEMBLKALLOC error = 0x%X",
                 N, N->mm_uSignature);
        MEM_PANIC("Driver Managed Memory Error");
    }
    if (P && P->mm_uSignature != GDI_SIG_MEMBLKFREE && P->mm_uSignature != GDI_SIG_MEMBLKALLOC) {
        UTL_LOGC("UTL: DRO_VAK_MemFree 4 at 0x%p GDI_SIG_MEMBLKALLOC error = 0x%X", P, P->mm_uSignature);
        MEM_PANIC("Driver Managed Memory Error");
    }
    if ((P == 0 || P->mm_uSignature != GDI_SIG_MEMBLKFREE) && (N == 0 || N->mm_uSignature != GDI_SIG_MEMBLKFREE)) {
        /* No free neighbour: the block becomes a free block of its own. */
        K = (MEM_BLK_FREE *)h;
        /* Signature, region and chain links are left where they are, so the two header types must
           agree on the position of those fields. The length is written again through the free
           type. */
        K->mm_uSignature = GDI_SIG_MEMBLKFREE;
        K->mm_pstMemBlkFreeNotMinPrev = 0;
        K->mm_pstMemBlkFreeNotMinNext = 0;
        K->mm_uBlkLen = L;
        fnAllFreePush(K);
        if (fnIsNotMinLen(L))
            fnMemList2Add(K);
        /* A block longer than the minimum becomes the search hint, unless it has no neighbour and
           so makes up its region alone. */
        if ((P || N) && L > fnMin())
            gstUTL.mm_pstMemBlkFreeAllocLast = K;
    } else if (P == 0 || P->mm_uSignature != GDI_SIG_MEMBLKFREE) {
        /* Only the successor is free: the block absorbs it and takes its place. */
        MEM_BLK_FREE *fN = (MEM_BLK_FREE *)N;
        /* The merged block takes over the successor's position in the list of all free blocks,
           which saves a removal and an insertion. The links are copied out first, since the old
           header ends up inside the new block. */
        MEM_BLK_FREE *fp = fN->mm_pstMemBlkFreePrev, *fn = fN->mm_pstMemBlkFreeNext;
        uint32_t nLen = fN->mm_uBlkLen;
        MEM_BLK *after = fN->mm_pstMemBlkNext;

        /* The old length decides whether the successor was listed, so this has to happen before
           the merge. */
        if (fnIsNotMinLen(nLen))
            fnMemList2Remove(fN);
        K = (MEM_BLK_FREE *)h;
        K->mm_uSignature = GDI_SIG_MEMBLKFREE;
        K->mm_pstMemBlkNext = after;
        if (after)
            after->mm_pstMemBlkPrev = (MEM_BLK *)K;
        K->mm_pstMemBlkFreePrev = fp;
        K->mm_pstMemBlkFreeNext = fn;
        if (fp)
            fp->mm_pstMemBlkFreeNext = K;
        else
            r->mm_pstMemBlkFreeFirst = K;
        if (fn)
            fn->mm_pstMemBlkFreePrev = K;
        K->mm_pstMemBlkFreeNotMinPrev = 0;
        K->mm_pstMemBlkFreeNotMinNext = 0;
        K->mm_uBlkLen = L + nLen;
        /* The stale header now lies in the middle of a free block. Clearing its signature keeps it
           from being taken for a block later. */
        fN->mm_uSignature = 0;
        /* No length test is needed: both parts have at least the minimum length and the minimum is
           at least one quantum, so 256 + 256 = 512 reaches the threshold of 384. */
        fnMemList2Add(K);
        gstUTL.mm_pstMemBlkFreeAllocLast = K;
    } else {
        /* The predecessor absorbs the block (and the successor when it is free too). */
        MEM_BLK_FREE *fP = (MEM_BLK_FREE *)P;
        /* The predecessor's header stays in place and so does its entry in the list of all free
           blocks. It joins the not-min list only if it was too short before; if already listed it
           keeps its position despite the new length. */
        uint32_t old = fP->mm_uBlkLen;

        fP->mm_uBlkLen = old + L;
        fP->mm_pstMemBlkNext = N;
        if (N)
            N->mm_pstMemBlkPrev = P;
        if (!fnIsNotMinLen(old))
            fnMemList2Add(fP);
        h->mm_uSignature = 0;
        /* With the successor free as well, three blocks become one: 256 + 384 + 512 gives 1152.
           The successor must leave both lists, since the merged block is already represented by
           its predecessor. */
        if (N && N->mm_uSignature == GDI_SIG_MEMBLKFREE) {
            MEM_BLK_FREE *fN = (MEM_BLK_FREE *)N;
            MEM_BLK *after = fN->mm_pstMemBlkNext;
            if (after && after->mm_uSignature != GDI_SIG_MEMBLKFREE && after->mm_uSignature != GDI_SIG_MEMBLKALLOC) {
                UTL_LOGC("UTL: DRO_VAK_MemFree 6 at 0x%p GDI_SIG_MEMBLKFREE error = 0x%X", after,
                         after->mm_uSignature);
                MEM_PANIC("Driver Managed Memory Error");
            }
            fP->mm_uBlkLen += fN->mm_uBlkLen;
            if (fnIsNotMinLen(fN->mm_uBlkLen))
                fnMemList2Remove(fN);
            fnAllFreeRemove(fN);
            fP->mm_pstMemBlkNext = after;
            if (after)
                after->mm_pstMemBlkPrev = P;
            fN->mm_uSignature = 0;
        }
        K = fP;
        gstUTL.mm_pstMemBlkFreeAllocLast = fP;
    }
    /* Only the length of the freed block is added, as free neighbours were counted when they
       became free. */
    r->mm_uSpaceFreeCur += L;

    /* Runs after the lists and the free count are complete, because callbacks may allocate from
       this very block. Requests waiting for memory come first, then those waiting for room in a
       pool. */
    fnMemServePhysical(K);
    fnMemServePools(pool, L);

    /* More free bytes than the region can hold would mean that a block was counted twice. */
    if (r->mm_uSpaceFreeTotal < r->mm_uSpaceFreeCur) {
        UTL_LOGC("UTL: DRO_VAK_MemFree uSpaceFreeTotal %u < uSpaceFreeCur %u error", r->mm_uSpaceFreeTotal,
                 r->mm_uSpaceFreeCur);
        MEM_PANIC("Driver Managed Memory Error");
    }
out:
    UTL_UNLOCK();
}

/* ---- waiting allocation -------------------------------------------------------- */

static GDI_STS fnMemWaitRequestGet(MEM_REQ_PEND **ppReq)
{
    /* Creates the request and its sleep handle on the first wait and reuses them in later turns of
       the loop. On failure the caller's pointer is null again, so that its cleanup finds nothing
       to release. */
    GDI_STS sts;

    if (*ppReq)
        return GDI_STS_OK;
    sts = DRO_VAK_ObjectSubordinateCreate(&gobMemRequestPending, (void **)ppReq, sizeof(MEM_REQ_PEND), 0, 0);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_MemAllocPoolWait DRO_VAK_ObjectCreate error = %s", UTL_STSNAME(sts));
        *ppReq = 0;
        return sts;
    }
    (*ppReq)->mm_stReqPendHdr.mm_hSleep = 0;
    (*ppReq)->mm_stReqPendHdr.mm_pLNodePendingEntry = 0;
    (*ppReq)->mm_stReqPendHdr.mm_pfnCallback = 0;
    (*ppReq)->mm_stReqPendHdr.mm_pstCallbackMultiRequestContext = 0;
    (*ppReq)->mm_stReqPendHdr.mm_uStatus = GDI_STS_VOID;
    sts = GDI_SYS_SleepHandleGet(&(*ppReq)->mm_stReqPendHdr.mm_hSleep);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_MemAllocPoolWait GDI_SYS_SleepHandleGet error = %s", UTL_STSNAME(sts));
        DRO_VAK_ObjectDestroy(*ppReq);
        *ppReq = 0;
    }
    return sts;
}

/* Queues the request on a list and sleeps for the rest of the time-out. */
static GDI_STS fnMemWaitSleep(MEM_REQ_PEND *req, PLIST l, uint32_t L, uint32_t uStart, uint32_t uTimeOut,
                              int nStep, GDI_STS *pstsSleep)
{
    /* The return value tells whether queuing and waking worked, while *pstsSleep holds the result
       of the sleep itself. The status is set to pending before the request is listed, so that a
       free can change it to GDI_STS_OK from then on. */
    dstRequestPendingHdr *hdr = &req->mm_stReqPendHdr;
    uint32_t elapsed;
    GDI_STS sts;

    hdr->mm_uStatus = GDI_STS_PENDING;
    /* Stores the block length and not the caller's size, since this is what the serving functions
       compare with free blocks and pool limits. */
    req->mm_uSize = L;
    hdr->mm_pstListPending = l;
    sts = DRO_VAK_ListItemAppend(l, req, &hdr->mm_pLNodePendingEntry);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_MemAllocPoolWait DRO_VAK_ListItemAppend error = %s", UTL_STSNAME(sts));
        return sts;
    }
    /* Unsigned subtraction stays right when the clock wraps. A time-out of 500 that began at 1000
       has 300 left at 1200. When the time is used up no sleep takes place and the request stays
       listed until the caller removes it. */
    elapsed = GDI_SYS_ClockMillisecondGet() - uStart;
    if (uTimeOut == GDI_TIMEOUT_INFINITE || elapsed < uTimeOut) {
        uint32_t rest = uTimeOut == GDI_TIMEOUT_INFINITE ? GDI_TIMEOUT_INFINITE : uTimeOut - elapsed;
        UTL_LOG("UTL: DRO_VAK_MemAllocPoolWait Sleep SlpHd = 0x%p", hdr->mm_hSleep);
        *pstsSleep = GDI_SYS_Sleep(hdr->mm_hSleep, rest);
        /* The request is validated again after the sleep because other code ran in the meantime. */
        sts = DRO_VAK_ObjectAndTypeAreValid(req, GDI_SIG_MEMREQPEND);
        if (sts != GDI_STS_OK) {
            UTL_LOG(nStep == 1 ? "UTL: DRO_VAK_MemAllocPoolWait DRO_VAK_ObjectIsValid 1 (pstMemRequestPending) error = %s"
                               : "UTL: DRO_VAK_MemAllocPoolWait DRO_VAK_ObjectIsValid 2 (pstMemRequestPending) error = %s",
                    UTL_STSNAME(sts));
            return sts;
        }
        UTL_LOG(nStep == 1 ? "UTL: DRO_VAK_MemAllocPoolWait 1 Awake SlpHd = 0x%p Rt = %s"
                           : "UTL: DRO_VAK_MemAllocPoolWait 2 Awake SlpHd = 0x%p Rt = %s",
                hdr->mm_hSleep, UTL_STSNAME(*pstsSleep));
    } else {
        *pstsSleep = GDI_STS_TIMEOUT;
    }
    return GDI_STS_OK;
}

/* Takes a request out of its list after a wait that did not succeed. */
static GDI_STS fnMemWaitUnlink(MEM_REQ_PEND *req, const char *pszMismatch)
{
    /* A null node means that a serving free already took the request out, which counts as success.
       The node is cleared even when the removal fails, so the cleanup at the end of the wait does
       not try again. */
    dstRequestPendingHdr *hdr = &req->mm_stReqPendHdr;
    void *found = 0;
    GDI_STS sts;

    if (hdr->mm_pLNodePendingEntry == 0)
        return GDI_STS_OK;
    sts = DRO_VAK_ListItemRemove(hdr->mm_pstListPending, hdr->mm_pLNodePendingEntry, &found);
    hdr->mm_pLNodePendingEntry = 0;
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_MemAllocPoolWait DRO_VAK_ListItemRemove error = %s", UTL_STSNAME(sts));
        return sts;
    }
    if (found != (void *)req) {
        UTL_LOG("%s", pszMismatch);
        return GDI_STS_FAILED;
    }
    return GDI_STS_OK;
}

static int fnMemPoolIdle(PMEMORY_POOL p)
{
    /* Idle means no charge, no subordinate pool and no waiter. Kept blocks do not count, as their
       charges were dropped; the destroy callback of the pool gives them back. */
    return p->mm_uAllocCur == 0 && p->mm_uSubordinateCount == 0 && p->mm_pstListPending->mm_uItemCountCurrent == 0;
}

GDI_STS DRO_VAK_MemAllocPoolWait(PMEMORY_POOL hMemoryPool, void **ppvMemoryAllocated, uint32_t uSizeInBytes,
                                 uint32_t uTimeOut)
{
    /* Allocates from a pool, waiting up to uTimeOut milliseconds for room or memory; 0 never
       waits. Being woken is no promise, since another thread may allocate first. Each turn of the
       loop therefore repeats the check of the whole pool chain and returns to waiting if
       necessary, with one time-out covering all waits. */
    PMEMORY_POOL pool = hMemoryPool ? hMemoryPool : &gstUTL.mm_stMemoryPoolRoot;
    PMEMORY_POOL p, failing;
    MEM_REQ_PEND *req = 0;
    uint32_t L, start = 0;
    int nStarted;
    GDI_STS sts, stsSleep;
    void *mem;

    if (ppvMemoryAllocated == 0)
        return GDI_STS_INVALID_VALUE;
    *ppvMemoryAllocated = 0;
    UTL_LOCK();
    if (gstUTL.mm_uMemDeclared != GDI_VALUE_MEMORY_DECLARE_CALLED) {
        UTL_LOGC("UTL: DRO_VAK_MemAllocPoolWait: error: gstUTL.mm_uMemDeclared != GDI_VALUE_MEMORY_DECLARE_CALLED");
        UTL_UNLOCK();
        return GDI_STS_INIT;
    }
    if (hMemoryPool && (sts = DRO_VAK_ObjectIsValid(hMemoryPool)) != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_MemAllocPoolWait DRO_VAK_ObjectIsValid error = %s", UTL_STSNAME(sts));
        UTL_UNLOCK();
        return sts;
    }
    L = DRO_VAK_MemBlockLength(uSizeInBytes);
    /* The time-out runs from the first wait: an allocation that finds room
     * at once never reads the clock. */
    nStarted = 0;
    for (;;) {
        /* Room in the pool and every ancestor. */
        failing = 0;
        for (p = pool; p; p = p->pstMemoryPoolParent) {
            /* Tested for every level, even after a full pool was found, so that a destruction in
               progress takes precedence over waiting. */
            if (p->mm_uDestroyPending) {
                sts = GDI_STS_DESTROY_PENDING;
                goto out;
            }
            /* Remembers the nearest pool without room, on whose list the thread will wait. Each
               free charged to that pool or below it serves that list. */
            if (failing == 0 && (uint64_t)p->mm_uAllocCur + L > p->mm_uAllocMax)
                failing = p;
        }
        if (failing) {
            /* A block longer than both region sizes can never be served, so waiting would be
               pointless. */
            if (L > gstUTL.mm_uMemoryRegSizeInitUsed && L > gstUTL.mm_uMemoryRegSizeSecondaryAlloc) {
                sts = GDI_STS_REQUEST;
                goto out;
            }
            /* Without a time-out a full pool answers GDI_STS_POOL_MAX. Missing memory answers
               GDI_STS_TIMEOUT further down, so a caller can tell the two apart. */
            if (uTimeOut == 0) {
                UTL_LOG("UTL: DRO_VAK_MemAllocPoolWait pidreq/fail = 0x%p/0x%p req = %u alloc = %u cur = %u max = %u "
                        "Rt = %s",
                        hMemoryPool, failing, uSizeInBytes, L, failing->mm_uAllocCur, failing->mm_uAllocMax,
                        UTL_STSNAME(GDI_STS_POOL_MAX));
                sts = GDI_STS_POOL_MAX;
                goto out;
            }
            if ((sts = fnMemWaitRequestGet(&req)) != GDI_STS_OK)
                goto out;
            if (!nStarted) {
                start = GDI_SYS_ClockMillisecondGet();
                nStarted = 1;
            }
            sts = fnMemWaitSleep(req, failing->mm_pstListPending, L, start, uTimeOut, 1, &stsSleep);
            if (sts != GDI_STS_OK)
                goto out;
            /* A free marked the request as served and removed it from the list; the loop starts
               over to take the room. */
            if (req->mm_stReqPendHdr.mm_uStatus == GDI_STS_OK)
                continue;
            /* A successful sleep without a served or cancelled request has no valid cause, so it
               is logged and reported as a failure. */
            if (stsSleep == GDI_STS_OK && req->mm_stReqPendHdr.mm_uStatus != GDI_STS_CANCELLED) {
                UTL_LOG("UTL: DRO_VAK_MemAllocPoolWait 1 RtSleep = %s and stReqPendHdr.mm_uStatus error = %s 0x%p "
                        "SleepHandle = 0x%p",
                        UTL_STSNAME(GDI_STS_OK), UTL_STSNAME(req->mm_stReqPendHdr.mm_uStatus), req,
                        req->mm_stReqPendHdr.mm_hSleep);
                fnMemWaitUnlink(req, "UTL: DRO_VAK_MemAllocPoolWait error pstMsgRequestPendingFound != pstMsgRequestPending");
                sts = GDI_STS_FAILED;
                goto out;
            }
            sts = fnMemWaitUnlink(req, "UTL: DRO_VAK_MemAllocPoolWait error pstMsgRequestPendingFound != pstMsgRequestPending");
            if (sts != GDI_STS_OK)
                goto out;
            /* A cancelled waiter whose pool is now idle completes its deferred destruction. */
            if (failing->mm_uDestroyPending && fnMemPoolIdle(failing))
                DRO_VAK_MemPoolDestroy(failing);
            switch (req->mm_stReqPendHdr.mm_uStatus) {
            case GDI_STS_PENDING:
            case GDI_STS_CANCELLED:
            case GDI_STS_DESTROY_PENDING:
                /* A failed sleep takes precedence: a time-out with the request still pending
                   returns the sleep's status. A pool destruction wakes the sleeper normally, so
                   there the cancelled status of the request is returned. */
                sts = stsSleep != GDI_STS_OK ? stsSleep : req->mm_stReqPendHdr.mm_uStatus;
                break;
            default:
                UTL_LOG("UTL: DRO_VAK_MemAllocPoolWait 3 RtSleep = %s and stReqPendHdr.mm_uStatus error = %s",
                        UTL_STSNAME(stsSleep), UTL_STSNAME(req->mm_stReqPendHdr.mm_uStatus));
                sts = GDI_STS_FAILED;
                break;
            }
            goto out;
        }
        /* Memory. */
        mem = fnMemAlloc(L);
        /* The charge goes to the pool and all its ancestors, whose room was checked in this same
           turn under the lock. */
        if (mem) {
            fnMemChargeBlock(mem, pool);
            *ppvMemoryAllocated = mem;
            sts = GDI_STS_OK;
            goto out;
        }
        if (uTimeOut == 0) {
            sts = GDI_STS_TIMEOUT;
            goto out;
        }
        if ((sts = fnMemWaitRequestGet(&req)) != GDI_STS_OK)
            goto out;
        if (!nStarted) {
            start = GDI_SYS_ClockMillisecondGet();
            nStarted = 1;
        }
        /* The pools have room but no region has a block, so the thread waits on the list shared by
           all pools, which fnMemServePhysical serves. */
        sts = fnMemWaitSleep(req, gstUTL.mm_pstListPendingPhyMemPool, L, start, uTimeOut, 2, &stsSleep);
        if (sts != GDI_STS_OK)
            goto out;
        if (stsSleep == GDI_STS_OK || req->mm_stReqPendHdr.mm_uStatus == GDI_STS_OK) {
            /* Woken by a free: take the request out if it is still listed and
             * check the pools' room again before taking memory. */
            fnMemWaitUnlink(req, "UTL: DRO_VAK_MemAllocPoolWait pstMsgRequestPendingFound != pstMsgRequestPending");
            continue;
        }
        sts = fnMemWaitUnlink(req, "UTL: DRO_VAK_MemAllocPoolWait pstMsgRequestPendingFound != pstMsgRequestPending");
        if (sts != GDI_STS_OK)
            goto out;
        /* Still pending means that no free reached the request, and the status of the sleep
           explains why the wait ended. */
        if (req->mm_stReqPendHdr.mm_uStatus == GDI_STS_PENDING) {
            sts = stsSleep;
        } else {
            UTL_LOG("UTL: DRO_VAK_MemAllocPoolWait 4 RtSleep = %s and stReqPendHdr.mm_uStatus error = %s",
                    UTL_STSNAME(stsSleep), UTL_STSNAME(req->mm_stReqPendHdr.mm_uStatus));
            sts = GDI_STS_FAILED;
        }
        goto out;
    }
out:
    /* Common exit once a request exists. It must be off its list before it is destroyed, or a
       later free would find a dead entry, and its sleep handle is released while the request can
       still be read. */
    if (req) {
        GDI_STS d;
        fnMemWaitUnlink(req, "UTL: DRO_VAK_MemAllocPoolWait pstMsgRequestPendingFound != pstMsgRequestPending");
        if (req->mm_stReqPendHdr.mm_hSleep)
            GDI_SYS_SleepHandleFree(req->mm_stReqPendHdr.mm_hSleep);
        d = DRO_VAK_ObjectDestroy(req);
        if (d != GDI_STS_OK)
            UTL_LOG("UTL: DRO_VAK_MemAllocPoolWait DRO_VAK_ObjectDestroy error = %s", UTL_STSNAME(d));
    }
    UTL_UNLOCK();
    return sts;
}

GDI_STS DRO_VAK_MemAllocWait(void **ppvMemoryAllocated, uint32_t uSizeInBytes, uint32_t uTimeOut)
{
    /* A null pool selects the root pool. */
    return DRO_VAK_MemAllocPoolWait(0, ppvMemoryAllocated, uSizeInBytes, uTimeOut);
}

GDI_STS DRO_VAK_MemAllocLengthGet(const void *pvMemory, uint32_t *puLength)
{
    /* Gives the usable length of a block, which can exceed the size asked for because of rounding.
       The bounds are checked before the signature is read. On failure the length is set to 0 if
       the caller passed a pointer for it. */
    const MEM_BLK *h = (const MEM_BLK *)pvMemory - 1;

    if (pvMemory == 0 || !fnInBounds(h) || h->mm_uSignature != GDI_SIG_MEMBLKALLOC) {
        UTL_LOG("UTL: DRO_VAK_MemLengthGet at 0x%p; sig expected = 0x%X, found = 0x%X error = %s", h,
                GDI_SIG_MEMBLKALLOC, (pvMemory && fnInBounds(h)) ? h->mm_uSignature : 0u,
                UTL_STSNAME(GDI_STS_SIGNATURE));
        if (puLength)
            *puLength = 0;
        return GDI_STS_SIGNATURE;
    }
    if (puLength)
        *puLength = h->mm_uBlkLen - B_SIZE;
    return GDI_STS_OK;
}

GDI_STS DRO_VAK_MemSet(void *pvMemAddress, uint32_t uValue, uint32_t uLengthInBytes)
{
    /* The end address is exclusive, so it may equal the upper bound of driver memory. The end of
       the root pool is accepted too, because that structure lies outside the regions. */
    uint8_t *end = (uint8_t *)pvMemAddress + uLengthInBytes;

    if (DRO_VAK_MemAddressIsValid(pvMemAddress) != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_MemSet DRO_VAK_MemAddressIsValid error = %s", UTL_STSNAME(GDI_STS_ADDRESS_INVALID));
        return GDI_STS_ADDRESS_INVALID;
    }
    if (!(fnInBounds(end) || end == (uint8_t *)gstUTL.mm_pvMemMax) &&
        end != (uint8_t *)&gstUTL.mm_stMemoryPoolRoot + sizeof(MEMORY_POOL)) {
        UTL_LOG("UTL: DRO_VAK_MemSet DRO_VAK_MemAddressIsValid (pvMemAddress + uLengthInBytes) error = %s",
                UTL_STSNAME(GDI_STS_ADDRESS_INVALID));
        return GDI_STS_ADDRESS_INVALID;
    }
    /* Only the low byte of uValue is used as the fill pattern. */
    DRO_VAK_RtMemFill(pvMemAddress, (uint8_t)uValue, uLengthInBytes);
    return GDI_STS_OK;
}

/* ---- consistency check and reports -------------------------------------------- */

#define MEMSTATUS_FAIL(...)                                  \
    do {                                                     \
        UTL_LOGC(__VA_ARGS__);                               \
        MEM_PANIC("UTL: DRO_VAK_MemStatus Memory Failure"); \
    } while (0)

static GDI_STS fnMemStatusFreeList2(dstMemoryStatus *st)
{
    /* Adds the not-min list of each region to the counts in st, which the caller has set to zero.
       The backward link of each entry must match the entry just visited, and the first block of a
       region may have no predecessor; a mismatch panics. */
    MEM_BLK_POOL *r;

    UTL_LOCK();
    if (gstUTL.mm_pvMemoryReg == 0) {
        UTL_UNLOCK();
        return GDI_STS_INIT;
    }
    if (gstUTL.mm_uMemDeclared != GDI_VALUE_MEMORY_DECLARE_CALLED) {
        UTL_UNLOCK();
        return GDI_STS_REQUEST;
    }
    for (r = (MEM_BLK_POOL *)gstUTL.mm_pvMemoryReg; r; r = r->mm_pstMemBlkPoolNext) {
        MEM_BLK_FREE *f, *prev = 0;
        if (r->mm_pstMemBlkFirst->mm_pstMemBlkPrev) {
            UTL_LOGC("UTL: fnMemStatusFreeList2 mm_pstMemBlkFirst->mm_pstMemBlkPrev = 0x%p",
                     r->mm_pstMemBlkFirst->mm_pstMemBlkPrev);
            MEM_PANIC("UTL: fnMemStatusFreeList2 Memory Failure");
        }
        for (f = r->mm_pstMemBlkFreeNotMinFirst; f; prev = f, f = f->mm_pstMemBlkFreeNotMinNext) {
            if (f->mm_uSignature != GDI_SIG_MEMBLKFREE) {
                UTL_LOGC("UTL: fnMemStatusFreeList2 2b at 0x%p error: expected GDI_SIG_MEMBLKFREE found = 0x%X", f,
                         f->mm_uSignature);
                MEM_PANIC("UTL: fnMemStatusFreeList2 Memory Failure");
            }
            if (f->mm_pstMemBlkFreeNotMinPrev != prev) {
                UTL_LOGC("UTL: fnMemStatusFreeList2 3b at 0x%p error: pstMemBlkFreePrev (0x%p) != "
                         "pstMemBlkFree->mm_pstMemBlkFreeNotMinPrev (0x%p)",
                         f, prev, f->mm_pstMemBlkFreeNotMinPrev);
                MEM_PANIC("UTL: fnMemStatusFreeList2 Memory Failure");
            }
            st->mm_uMemoryBlocksFreeNotMinCount++;
            st->mm_uMemoryBlocksFreeNotMinTotal += f->mm_uBlkLen;
        }
    }
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* Walks every block of every region, checks the structure and gathers totals. Damage panics and is
   not returned as a status, while GDI_STS_INIT and GDI_STS_REQUEST report an allocator that is not
   ready. pstStatus may be null when only the check is wanted. The time needed grows with the
   number of blocks. */
GDI_STS DRO_VAK_MemStatus(dstMemoryStatus *pstStatus)
{
    dstMemoryStatus st;
    MEM_BLK_POOL *r;
    GDI_STS sts;
    int idx = 0;

    DRO_VAK_RtMemFill(&st, 0, sizeof(st));
    /* Starts at the highest value so that the first free block replaces it; the value remains when
       nothing is free. */
    st.mm_uMemoryBlockFreeSizeSmallest = 0xFFFFFFFFu;
    UTL_LOCK();
    if (gstUTL.mm_pvMemoryReg == 0) {
        sts = GDI_STS_INIT;
        goto out;
    }
    if (gstUTL.mm_uMemDeclared != GDI_VALUE_MEMORY_DECLARE_CALLED) {
        sts = GDI_STS_REQUEST;
        goto out;
    }
    st.mm_uPoolBlockPrimarySize = ((MEM_BLK_POOL *)gstUTL.mm_pvMemoryReg)->mm_uSpaceFreeTotal;
    for (r = (MEM_BLK_POOL *)gstUTL.mm_pvMemoryReg; r; r = r->mm_pstMemBlkPoolNext, idx++) {
        MEM_BLK *b, *prev = 0;
        MEM_BLK_FREE *f;
        uint32_t freeInAll = 0, cntInFree = 0, sizeInFree = 0;

        if (r->mm_uSignature != GDI_SIG_MEMBLKPOOL)
            MEMSTATUS_FAIL("UTL: DRO_VAK_MemStatus region at 0x%p signature = 0x%X", r, r->mm_uSignature);
        st.mm_uPoolBlocksTotal++;
        st.mm_uPoolBlocksSizeTotal += r->mm_uSpaceFreeTotal;
        st.mm_uPoolBlocksFreeSizeTotal += r->mm_uSpaceFreeCur;
        if (r->mm_pstMemBlkFirst->mm_pstMemBlkPrev)
            MEMSTATUS_FAIL("UTL: DRO_VAK_MemStatus mm_pstMemBlkFirst->mm_pstMemBlkPrev = 0x%p",
                           r->mm_pstMemBlkFirst->mm_pstMemBlkPrev);
        if (r->mm_pstMemBlkFreeFirst && r->mm_pstMemBlkFreeFirst->mm_pstMemBlkFreePrev)
            MEMSTATUS_FAIL("UTL: DRO_VAK_MemStatus mm_pstMemBlkFreeFirst->mm_pstMemBlkFreePrev = 0x%p",
                           r->mm_pstMemBlkFreeFirst->mm_pstMemBlkFreePrev);
        /* In address order the blocks must cover the region without gaps: each one ends where the
           next begins and is named by it as predecessor. Two free neighbours would mean that a
           merge was missed. Kept blocks appear as allocated here. */
        for (b = r->mm_pstMemBlkFirst; b; prev = b, b = b->mm_pstMemBlkNext) {
            uint32_t len;
            if (b->mm_uSignature == GDI_SIG_MEMBLKFREE) {
                /* The length is read through the header type that the signature names. */
                len = ((MEM_BLK_FREE *)b)->mm_uBlkLen;
                freeInAll++;
                st.mm_uMemoryBlocksFreeTotal++;
                if (len < st.mm_uMemoryBlockFreeSizeSmallest)
                    st.mm_uMemoryBlockFreeSizeSmallest = len;
                if (len > st.mm_uMemoryBlockFreeSizeLargest)
                    st.mm_uMemoryBlockFreeSizeLargest = len;
                if (prev && prev->mm_uSignature == GDI_SIG_MEMBLKFREE)
                    MEMSTATUS_FAIL("UTL: DRO_VAK_MemStatus at 0x%p error: two free neighbours", b);
            } else if (b->mm_uSignature == GDI_SIG_MEMBLKALLOC) {
                len = b->mm_uBlkLen;
                st.mm_uMemoryBlocksAllocTotal++;
                st.mm_uPoolBlocksAllocSizeTotal += len;
                if ((len & 1) || ((uintptr_t)b->mm_pstMemBlkPrev & 1) || ((uintptr_t)b->mm_pstMemBlkNext & 1))
                    MEMSTATUS_FAIL("UTL: DRO_VAK_MemStatus at 0x%p error: allocated block length = 0x%X) or MemBlkPrev = "
                                   "0x%p or MemBlkNext = 0x%p is odd",
                                   b, len, b->mm_pstMemBlkPrev, b->mm_pstMemBlkNext);
            } else {
                MEMSTATUS_FAIL("UTL: DRO_VAK_MemStatus 1 at 0x%p error: expect = GDI_SIG_MEMBLKFREE (0x%X) or "
                               "GDI_SIG_MEMBLKALLOC (0x%X); found = 0x%X",
                               b, GDI_SIG_MEMBLKFREE, GDI_SIG_MEMBLKALLOC, b->mm_uSignature);
            }
            if (b->mm_pstMemBlkNext && b->mm_pstMemBlkNext->mm_pstMemBlkPrev != b)
                MEMSTATUS_FAIL("UTL: DRO_VAK_MemStatus 3 at 0x%p error: pstMemBlkFree->mm_pstMemBlkNext (0x%p) "
                               "->mm_pstMemBlkPrev (0x%p) != pstMemBlkFree (0x%p)",
                               b, b->mm_pstMemBlkNext, b->mm_pstMemBlkNext->mm_pstMemBlkPrev, b);
            if (b->mm_pstMemBlkNext && (uint8_t *)b + len != (uint8_t *)b->mm_pstMemBlkNext)
                MEMSTATUS_FAIL("UTL: DRO_VAK_MemStatus at 0x%p error: gap before next block 0x%p", b,
                               b->mm_pstMemBlkNext);
        }
        /* Compares the free list with the free blocks found in the walk. Counting one more than
           expected ends the loop, so a list that runs in a circle cannot hang the check. */
        for (f = r->mm_pstMemBlkFreeFirst; f; f = f->mm_pstMemBlkFreeNext) {
            if (f->mm_uSignature != GDI_SIG_MEMBLKFREE)
                MEMSTATUS_FAIL("UTL: DRO_VAK_MemStatus 2 at 0x%p error: expected GDI_SIG_MEMBLKFREE found = 0x%X", f,
                               f->mm_uSignature);
            /* A block long enough for the not-min list that has no links there and is not its head
               is missing from that list. */
            if (fnIsNotMinLen(f->mm_uBlkLen) && f->mm_pstMemBlkFreeNotMinPrev == 0 &&
                f->mm_pstMemBlkFreeNotMinNext == 0 && r->mm_pstMemBlkFreeNotMinFirst != f)
                MEMSTATUS_FAIL("UTL: DRO_VAK_MemStatus 2 at 0x%p sz = %u error: not in free list", f, f->mm_uBlkLen);
            cntInFree++;
            sizeInFree += f->mm_uBlkLen;
            if (cntInFree > freeInAll)
                break;
        }
        if (cntInFree != freeInAll)
            MEMSTATUS_FAIL("UTL: DRO_VAK_MemStatus uBlkCntTotalInFree (%u) != uBlkCntFreeInAll (%u)", cntInFree,
                           freeInAll);
        if (r->mm_uSpaceFreeCur != sizeInFree)
            MEMSTATUS_FAIL("UTL: DRO_VAK_MemStatus pstMemBlkPool->mm_uSpaceFreeCur (%u) != uBlkTotalInFreeSize (%u)",
                           r->mm_uSpaceFreeCur, sizeInFree);
        st.mm_uMemoryBlocksMax = gstUTL.mm_uMemoryRegSizeMax;
        /* The totals run over all regions so far, and the equation must hold after each one: a
           capacity of 4096 with 1024 free requires 3072 allocated. */
        if (st.mm_uPoolBlocksAllocSizeTotal != st.mm_uPoolBlocksSizeTotal - st.mm_uPoolBlocksFreeSizeTotal)
            MEMSTATUS_FAIL("UTL: DRO_VAK_MemStatus BlocksAllocSizeTotal (%u) != mm_uPoolBlocksSizeTotal (%u) - "
                           "mm_uPoolBlocksFreeSizeTotal (%u)",
                           st.mm_uPoolBlocksAllocSizeTotal, st.mm_uPoolBlocksSizeTotal, st.mm_uPoolBlocksFreeSizeTotal);
        /* The first region is the primary one. The secondary size reported is that of the last
           region visited. */
        if (idx > 0) {
            st.mm_uPoolBlockSecondaryCount++;
            st.mm_uPoolBlockSecondarySize = r->mm_uSpaceFreeTotal;
        }
    }
    sts = fnMemStatusFreeList2(&st);
out:
    UTL_UNLOCK();
    if (pstStatus)
        *pstStatus = st;
    return sts;
}

/* Logs the state of memory, and prints it on the console too when uConsole is set. The check in
   DRO_VAK_MemStatus runs first, so damaged memory panics before anything is reported. A null pool
   limits the pool part to the root. */
GDI_STS DRO_VAK_MemStatusReport(PMEMORY_POOL hMemoryPool, uint32_t uConsole)
{
    dstMemoryStatus st;
    MEMORY_POOL mp;
    MEMORY_POOL *root = &gstUTL.mm_stMemoryPoolRoot;
    GDI_STS sts;

    sts = DRO_VAK_MemStatus(&st);
    if (sts != GDI_STS_OK) {
        UTL_LOGC("UTL: DRO_VAK_MemStatusReport DRO_VAK_MemStatus error = %s", UTL_STSNAME(sts));
        return sts;
    }
    UTL_LOG("UTL: DRO_VAK_MemStatusReport Memory Status: Pool Blocks: \n\tPool Blocks Total = %u\n\tSecondary Pool "
            "Blocks = %u \n\tPrimary Pool Block Size = %u\n\tSecondary Pool Block Size = %u\n\tSecondary Pool Blocks "
            "Total Size = %u",
            st.mm_uPoolBlocksTotal, st.mm_uPoolBlockSecondaryCount, st.mm_uPoolBlockPrimarySize,
            st.mm_uPoolBlockSecondarySize, st.mm_uPoolBlockSecondaryCount * st.mm_uPoolBlockSecondarySize);
    UTL_LOG("UTL: DRO_VAK_MemStatusReport Memory Status: Allocation:\n\tBytes In All Blocks = %u \n\tBytes Free In All "
            "Blocks = %u \n\tBytes Allocated In All Blocks = %u\n\tLook Ahead Hits = %u \n\tAlloc Quanta = %u\n\tAlloc "
            "Min = %u",
            st.mm_uPoolBlocksSizeTotal, st.mm_uPoolBlocksFreeSizeTotal, st.mm_uPoolBlocksAllocSizeTotal,
            gstUTL.mm_uLookAheadHits, fnQuanta(), fnMin());
    UTL_LOG("\tMemoryBlocksAllocTotal = %u \n\tMemoryBlocksFreeTotal = %u \n\tMemoryBlockFreeSizeSmallest = %u "
            "\n\tMemoryBlockFreeSizeLargest = %u",
            st.mm_uMemoryBlocksAllocTotal, st.mm_uMemoryBlocksFreeTotal, st.mm_uMemoryBlockFreeSizeSmallest,
            st.mm_uMemoryBlockFreeSizeLargest);
    if (uConsole) {
        UTL_PRINTF("VARNEL: UTL: DRO_VAK_MemStatusReport Memory Status: Pool Blocks: \n\tPool Blocks Total = "
                   "%u\n\tSecondary Pool Blocks = %u \n\tPrimary Pool Block Size = %u\n\tSecondary Pool Block Size = "
                   "%u\n\tSecondary Pool Blocks Total Size = %u\n",
                   st.mm_uPoolBlocksTotal, st.mm_uPoolBlockSecondaryCount, st.mm_uPoolBlockPrimarySize,
                   st.mm_uPoolBlockSecondarySize, st.mm_uPoolBlockSecondaryCount * st.mm_uPoolBlockSecondarySize);
        UTL_PRINTF("\tMemoryBlocksAllocTotal = %u \n\tMemoryBlocksFreeTotal = %u \n\tMemoryBlockFreeSizeSmallest = %u "
                   "\n\tMemoryBlockFreeSizeLargest = %u\n",
                   st.mm_uMemoryBlocksAllocTotal, st.mm_uMemoryBlocksFreeTotal, st.mm_uMemoryBlockFreeSizeSmallest,
                   st.mm_uMemoryBlockFreeSizeLargest);
    }
    if (hMemoryPool) {
        sts = DRO_VAK_MemPoolStatus(hMemoryPool, &mp);
        if (sts != GDI_STS_OK) {
            UTL_LOGC("UTL: DRO_VAK_MemStatusReport DRO_VAK_MemPoolStatus pool = 0x%p error = %s", hMemoryPool,
                     UTL_STSNAME(sts));
            return sts;
        }
        UTL_LOG("UTL: DRO_VAK_MemStatusReport non-root pool = 0x%p: \n\tcurrently allocated = %u\n\tmax configured = "
                "%u\n\tfree = %u",
                hMemoryPool, mp.mm_uAllocCur, mp.mm_uAllocMax, mp.mm_uAllocMax - mp.mm_uAllocCur);
        if (uConsole)
            UTL_PRINTF("VARNEL: UTL: DRO_VAK_MemStatusReport non-root pool = 0x%p: \n\tcurrently allocated = "
                       "%u\n\tmax configured = %u\n\tfree = %u\n",
                       hMemoryPool, mp.mm_uAllocCur, mp.mm_uAllocMax, mp.mm_uAllocMax - mp.mm_uAllocCur);
    }
    UTL_LOG("UTL: DRO_VAK_MemStatusReport root pool: \n\tcurrently allocated = %u\n\tmax configured = %u\n\tfree = %u",
            root->mm_uAllocCur, root->mm_uAllocMax, root->mm_uAllocMax - root->mm_uAllocCur);
    if (uConsole)
        UTL_PRINTF("VARNEL: UTL: DRO_VAK_MemStatusReport root pool: \n\tcurrently allocated = %u\n\tmax configured = "
                   "%u\n\tfree = %u\n",
                   root->mm_uAllocCur, root->mm_uAllocMax, root->mm_uAllocMax - root->mm_uAllocCur);
    return GDI_STS_OK;
}

GDI_STS DRO_VAK_MemBlksDump(uint32_t uSwitch, uint32_t uLength, uint32_t uStart, uint32_t uStop)
{
    (void)uSwitch;
    (void)uLength;
    (void)uStart;
    (void)uStop;
    return GDI_STS_OK;
}

/* ---- memory pools -------------------------------------------------------------- */

GDI_STS DRO_VAK_MemPoolCreate(PMEMORY_POOL *phMemoryPool, PMEMORY_POOL hParent, uint32_t uAllocMax,
                              void *pvInstanceValue, PFN_MEMORY_POOL_ON_DESTROY pfnOnDestroy)
{
    /* Creates a pool below hParent, or below the root for null. The limit may not exceed the
       parent's, but nothing is reserved: two pools of 800 can exist under a parent of 1000, and
       their allocations together are still held to 1000 because each is charged to the parent as
       well. */
    dstMemoryPoolOnCreateParams params;
    PMEMORY_POOL parent = hParent ? hParent : &gstUTL.mm_stMemoryPoolRoot;
    PMEMORY_POOL pool = 0;
    GDI_STS sts;

    if (phMemoryPool == 0)
        return GDI_STS_INVALID_VALUE;
    *phMemoryPool = 0;
    if (hParent && (sts = DRO_VAK_ObjectIsValid(hParent)) != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_MemPoolCreate DRO_VAK_ObjectIsValid error = %s", UTL_STSNAME(sts));
        return sts;
    }
    if (parent->mm_uAllocMax < uAllocMax)
        return GDI_STS_SIZE;
    /* The create callback receives these parameters through the instance value of the object,
       which is why the caller's own instance value is stored only after the creation. */
    params.mm_uAllocMax = uAllocMax;
    params.mm_pstMemoryPoolParent = parent;
    UTL_LOCK();
    sts = DRO_VAK_ObjectSubordinateCreate(&gobMemoryPool, (void **)&pool, sizeof(MEMORY_POOL), &params, 0);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_MemPoolCreate DRO_VAK_ObjectCreate error = %s", UTL_STSNAME(sts));
        UTL_UNLOCK();
        return sts;
    }
    pool->mm_stObject.mm_vpInstanceValue = pvInstanceValue;
    pool->mm_pfnOnMemoryPoolDestroy = pfnOnDestroy;
    *phMemoryPool = pool;
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* Fills in a new pool from the parameters behind the instance value. The parent counts the pool
   only in the last step, so a failure before it leaves the parent unchanged. */
GDI_STS fnMemoryPool_OnCreate(OBJECT *pstObject)
{
    PMEMORY_POOL pool = (PMEMORY_POOL)pstObject;
    dstMemoryPoolOnCreateParams *params = (dstMemoryPoolOnCreateParams *)pstObject->mm_vpInstanceValue;
    GDI_STS sts;

    if (params == 0)
        return GDI_STS_INVALID_VALUE;
    pool->pstMemoryPoolParent = params->mm_pstMemoryPoolParent;
    sts = DRO_VAK_ObjectIsValid(pool->pstMemoryPoolParent);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: fnMemoryPool_OnCreate DRO_VAK_ObjectIsValid error = %s", UTL_STSNAME(sts));
        return sts;
    }
    pool->mm_uAllocMax = params->mm_uAllocMax;
    pool->mm_uAllocCur = 0;
    pool->mm_uDestroyPending = 0;
    pool->mm_uSubordinateCount = 0;
    pool->mm_uAllocHighWaterMark = 0;
    pool->mm_pfnOnMemoryPoolDestroy = 0;
    pool->mm_pvBlockKept = 0;
    sts = DRO_VAK_ListCreate(&pool->mm_pstListPending);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: fnMemoryPool_OnCreate DRO_VAK_ListCreate error = %s", UTL_STSNAME(sts));
        return sts;
    }
    pool->pstMemoryPoolParent->mm_uSubordinateCount++;
    return GDI_STS_OK;
}

/* Takes a pool apart after DRO_VAK_MemPoolDestroy found it idle. Kept blocks go back first, as
   nothing could reach them through the pool later. Destruction can move upwards from here, since
   the parent may have waited only for this pool. */
GDI_STS fnMemoryPool_OnDestroy(OBJECT *pstObject)
{
    PMEMORY_POOL pool = (PMEMORY_POOL)pstObject;
    PMEMORY_POOL parent = pool->pstMemoryPoolParent;
    GDI_STS sts;

    sts = DRO_VAK_ObjectIsValid(parent);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: fnMemoryPool_OnDestroy DRO_VAK_ObjectIsValid error = %s", UTL_STSNAME(sts));
        return sts;
    }
    fnMemKeptReleasePool(pool);
    sts = DRO_VAK_ListDestroy(pool->mm_pstListPending);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: fnMemoryPool_OnDestroy DRO_VAK_ListDestroy error = %s", UTL_STSNAME(sts));
        return sts;
    }
    pool->mm_pstListPending = 0;
    if (parent->mm_uSubordinateCount)
        parent->mm_uSubordinateCount--;
    /* The owner's callback runs only when the destruction was deferred. In the immediate case the
       caller learns of it from the returned status. */
    if (pool->mm_pfnOnMemoryPoolDestroy && pool->mm_uDestroyPending)
        pool->mm_pfnOnMemoryPoolDestroy(pool, pool->mm_stObject.mm_vpInstanceValue);
    /* A parent whose own destruction waited for its last subordinate completes
     * now; its still-pending answer does not undo this pool's destruction. */
    if (parent->mm_uSubordinateCount == 0 && parent->mm_uDestroyPending && parent != &gstUTL.mm_stMemoryPoolRoot &&
        fnMemPoolIdle(parent)) {
        sts = DRO_VAK_MemPoolDestroy(parent);
        if (sts != GDI_STS_OK && sts != GDI_STS_PENDING)
            return sts;
    }
    return GDI_STS_OK;
}

GDI_STS fnMemoryPool_OnRecord(OBJECT *pstObject)
{
    (void)pstObject;
    return GDI_STS_OK;
}

/* Ends a pool in three steps: callback requests are completed, sleepers are cancelled, and the
   pool is destroyed if idle. Otherwise GDI_STS_PENDING is returned and the last free, waiter or
   subordinate pool to go completes the destruction. The root pool is refused with GDI_STS_REQUEST. */
GDI_STS DRO_VAK_MemPoolDestroy(PMEMORY_POOL hMemoryPool)
{
    PLNODE cur, prev;
    dstRequestPendingHdr *req;
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(hMemoryPool, GDI_SIG_MEMORYPOOL);
    if (sts != GDI_STS_OK || hMemoryPool == &gstUTL.mm_stMemoryPoolRoot) {
        UTL_UNLOCK();
        return sts != GDI_STS_OK ? sts : GDI_STS_REQUEST;
    }
    /* Callback requests are completed with "destroy pending". */
    prev = 0;
    cur = 0;
    for (;;) {
        sts = DRO_VAK_ListItemFirstNext(hMemoryPool->mm_pstListPending, &cur, (void **)&req);
        if (sts != GDI_STS_OK)
            break;
        /* The status is set before the dispatch so that the completion sees why it was called. A
           failing dispatch ends the call with the pool still in place. */
        if (req->mm_stObject.mm_uSignature == GDI_SIG_MEMREQCBPEND) {
            PFN_OBJECT_CALLBACK dispatch = req->mm_stObject.mm_pstObjectType->mm_pfnOnObjectDispatchSpecific;
            PLNODE node = cur;
            req->mm_uStatus = GDI_STS_DESTROY_PENDING;
            if (dispatch) {
                GDI_STS d = dispatch(&req->mm_stObject);
                if (d != GDI_STS_OK) {
                    UTL_LOG("UTL: fnMemoryPool_OnDestroy mm_pfnOnObjectDispatchSpecific error = %s", UTL_STSNAME(d));
                    UTL_UNLOCK();
                    return d;
                }
            }
            /* The completion took the request out: continue from the node
             * before it. A request still in place is passed over. */
            if (node->mm_pListIn == hMemoryPool->mm_pstListPending && node->mm_vpListObject == req)
                prev = node;
            else
                cur = prev;
            continue;
        }
        prev = cur;
    }
    if (sts != GDI_STS_NODATA) {
        UTL_UNLOCK();
        return sts;
    }
    /* Sleepers are cancelled and woken; they unlink themselves. */
    cur = 0;
    for (;;) {
        sts = DRO_VAK_ListItemFirstNext(hMemoryPool->mm_pstListPending, &cur, (void **)&req);
        if (sts != GDI_STS_OK)
            break;
        /* The requests stay listed here, so a pool with sleepers is not idle yet. Each sleeper
           takes itself out when it runs, and the one that leaves the pool idle finishes the
           destruction. */
        req->mm_uStatus = GDI_STS_CANCELLED;
        if (req->mm_hSleep) {
            GDI_STS w;
            UTL_LOG("UTL: fnMemoryPool_OnDestroy MemRequestPending Wakeup SlpHd = 0x%p", req->mm_hSleep);
            w = GDI_SYS_Wakeup(req->mm_hSleep);
            if (w != GDI_STS_OK) {
                UTL_LOG("UTL: fnMemoryPool_OnDestroy GDI_SYS_Wakeup error = %s", UTL_STSNAME(w));
                UTL_UNLOCK();
                return w;
            }
        }
    }
    if (sts != GDI_STS_NODATA) {
        UTL_UNLOCK();
        return sts;
    }
    if (fnMemPoolIdle(hMemoryPool)) {
        sts = DRO_VAK_ObjectDestroy(hMemoryPool);
        if (sts != GDI_STS_OK)
            UTL_LOG("UTL: DRO_VAK_MemPoolDestroy DRO_VAK_ObjectDestroy error = %s", UTL_STSNAME(sts));
    } else {
        /* A value other than 0 refuses new allocations from this pool and from every pool below
           it, and marks the pool for the later completion. */
        hMemoryPool->mm_uDestroyPending++;
        sts = GDI_STS_PENDING;
    }
    UTL_UNLOCK();
    return sts;
}

/* Copies the pool structure under the lock, so the numbers belong together; a null pool means the
   root. Pointers in the copy still refer to the live pool and its lists. */
GDI_STS DRO_VAK_MemPoolStatus(PMEMORY_POOL hMemoryPool, MEMORY_POOL *pstOut)
{
    GDI_STS sts;

    if (pstOut == 0)
        return GDI_STS_INVALID_VALUE;
    if (hMemoryPool == 0)
        hMemoryPool = &gstUTL.mm_stMemoryPoolRoot;
    else if ((sts = DRO_VAK_ObjectIsValid(hMemoryPool)) != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_MemPoolStatus DRO_VAK_ObjectIsValid error = %s", UTL_STSNAME(sts));
        return sts;
    }
    UTL_LOCK();
    *pstOut = *hMemoryPool;
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* Logs the lengths of all free blocks, region by region, once for each of the two free lists. A
   wrong signature panics, because the links of such a block cannot be followed. */
GDI_STS fnMemFreeDisplay(void)
{
    MEM_BLK_POOL *r;
    uint32_t total = 0, mins = 0, notMin = 0;

    UTL_LOCK();
    UTL_LOG("UTL: fnMemFreeDisplay Memory Free Blocks: \n\tGDI_VALUE_MEMORY_ALLOC_MIN = %u "
            "\n\tGDI_VALUE_MEMORY_ALLOC_QUANTA = %u \n\tGDI_MEM_FREE_DISPLAY_TRIGGER = %u",
            fnMin(), fnQuanta(), 0u);
    for (r = (MEM_BLK_POOL *)gstUTL.mm_pvMemoryReg; r; r = r->mm_pstMemBlkPoolNext) {
        MEM_BLK_FREE *f;
        char line[240];
        char num[16];
        uint32_t pos, cnt;
        int list;

        char szTotal[20], szCur[20];
        DRO_VAK_TimeStringGet(r->mm_uSpaceFreeTotal, szTotal, sizeof(szTotal));
        DRO_VAK_TimeStringGet(r->mm_uSpaceFreeCur, szCur, sizeof(szCur));
        UTL_LOG("Block Pool 0x%p \n\tMemory = %s \n\tMemory Free = %s\n\tMemory Free Block Sizes (All Free List) in "
                "Ascending Address Order:",
                r, szTotal, szCur);
        for (list = 0; list < 2; list++) {
            if (list == 1)
                UTL_LOG("\n\tMemory Free Block Sizes (Not Min Free List) in List Order:");
            pos = 0;
            cnt = 0;
            line[0] = '\0';
            for (f = list == 0 ? r->mm_pstMemBlkFreeFirst : r->mm_pstMemBlkFreeNotMinFirst; f;
                 f = list == 0 ? f->mm_pstMemBlkFreeNext : f->mm_pstMemBlkFreeNotMinNext) {
                uint32_t n, k;
                if (f->mm_uSignature != GDI_SIG_MEMBLKFREE) {
                    UTL_LOGC("UTL: fnMemFreeDisplay at 0x%p GDI_SIG_MEMBLKFREE error = 0x%X", f, f->mm_uSignature);
                    MEM_PANIC("UTL: fnMemFreeDisplay Memory Failure");
                }
                /* Totals are taken from the first pass only, as every block of the not-min list is
                   also in the list of all free blocks. Minimum blocks are those of exactly the
                   minimum length. */
                if (list == 0) {
                    total++;
                    if (f->mm_uBlkLen == fnMin())
                        mins++;
                } else {
                    notMin++;
                }
                DRO_VAK_sprintf(num, sizeof(num), "%u", f->mm_uBlkLen);
                DRO_VAK_StringPadLeft(num, ' ', 8);
                n = DRO_VAK_strlen(num);
                num[n++] = ' ';
                /* The bound leaves space for the terminating zero in the line buffer. */
                for (k = 0; k < n && pos + 1 < sizeof(line); k++)
                    line[pos++] = num[k];
                line[pos] = '\0';
                /* An entry is padded to eight characters plus a space, so ten of them fill about
                   90 of the 240 bytes before the line is logged. The test on pos guards the buffer
                   independently of the entry width. */
                if (++cnt % 10 == 0 || pos >= 217) {
                    UTL_LOG("%s", line);
                    pos = 0;
                    line[0] = '\0';
                }
            }
            /* Logs the last line when it holds fewer than ten entries. */
            if (pos)
                UTL_LOG("%s", line);
        }
    }
    UTL_LOG("\n\tTotal Free Blocks = %u\n\tTotal Min Free Blocks = %u\n\tTotal Free Blocks in NotMin Lists = %u", total,
            mins, notMin);
    UTL_UNLOCK();
    return GDI_STS_OK;
}
