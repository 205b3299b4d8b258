/* Buffer pools, buffers and allocation with a completion callback. */
#include "dro_vak_msg.h"

/* The registry of buffer pools is optional: while mm_pstListBufferPools is null, pool creation
   skips the registration and pool destruction skips the removal. A pool that did register keeps
   its list node in mm_pstLNodePoolItem, which is what gets it out again. */
dstBufferPoolsCB gstBufferPoolsCB;
/* Hooks and object types that the callback allocation borrows from another module.
   DRO_VAK_BufferAllocWithCallback answers GDI_STS_INIT when it has to queue a request and one of
   the four required entries is null; an allocation that can be met at once never looks at them.
   The cancel-context hook may stay null. */
dstUTLRequestServices gstUTLRequestServices;

OBJECT_TYPE gobBufferPool = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_BUFFERPOOL, "Buffer Pool", 0, 0, fnBufferPool_OnDestroy,
                                                     0, 0, fnBufferPool_OnRecord);

/* The four overheads are charged in different places. H_SIZE is added to the length a caller asks
   for, S_SIZE is tolerated above the pool's maximum, U_SIZE is the offset from which the free
   length is counted, and B_SIZE enters only when the backing memory pool is sized. */
#define H_SIZE ((uint32_t)sizeof(GDI_MESSAGE))
#define S_SIZE ((uint32_t)sizeof(GDI_SEGMENT))
#define U_SIZE ((uint32_t)sizeof(BUFFER))
#define B_SIZE ((uint32_t)sizeof(MEM_BLK))

static uint32_t fnMax(uint32_t a, uint32_t b)
{
    return a > b ? a : b;
}

/* Hands out buffer numbers from one counter shared by the pools. Zero is skipped on wrap: after
   0xFFFFFFFF the increment gives 0, which is replaced by 1. The allocation paths call this with
   the lock already held, so UTL_LOCK has to nest. */
uint32_t fnUTL_BufferIDGet(void)
{
    uint32_t id;

    UTL_LOCK();
    if (++gstUTL.mm_uBufferID == 0)
        gstUTL.mm_uBufferID = 1;
    id = gstUTL.mm_uBufferID;
    UTL_UNLOCK();
    return id;
}

/* Turns a requested data length into the block size to allocate: header added, raised to the
   pool's minimum, rounded up to its unit. The sum is capped at 0x7FFFFFFF first, so a huge uLen
   cannot wrap to a small size. A length of 0 gives exactly mm_uBufAllocationMin, which creation
   already rounded to the unit. */
uint32_t fnUTL_BufferSize(PBUFFER_POOL bp, uint32_t uLen)
{
    uint32_t z = uLen > 0x7FFFFFFFu - H_SIZE ? 0x7FFFFFFFu : uLen + H_SIZE;
    return fnRoundUp(fnMax(z, bp->mm_uBufAllocationMin), bp->mm_uAllocationUnit);
}

/* Charges a buffer against the byte and packet budget of a forTovPkt pool; other pools measure
   their memory pool instead. The first S_SIZE bytes are free of charge: a request of S_SIZE + 100
   costs 100 bytes, one of S_SIZE or less costs 0 bytes but still one packet. The charge is stored
   in the buffer because DRO_VAK_BufferFree must credit back the same amount. */
void fnUTL_BufferAccount(PBUFFER_POOL bp, GDI_MESSAGE *m, uint32_t uLen)
{
    uint32_t orig = uLen > S_SIZE ? uLen - S_SIZE : 0;

    if (!bp->mm_forTovPkt)
        return;
    m->stBuffer.mm_OrigLength = orig;
    bp->mm_SizeAvailWithoutOverhead -= (int32_t)orig;
    bp->mm_PacketsAvail -= 1;
}

/* Lays a message header over a raw block of z bytes and gives it a fresh ID. Only the header is
   cleared; the bytes behind it stay as they were. It must run before fnUTL_BufferAccount, whose
   mm_OrigLength would otherwise be wiped by the fill. z must be at least H_SIZE, which
   fnUTL_BufferSize provides. */
GDI_MESSAGE *fnUTL_BufferBuild(PBUFFER_POOL bp, void *p, uint32_t z)
{
    GDI_MESSAGE *m = (GDI_MESSAGE *)p;

    DRO_VAK_RtMemFill(m, 0, H_SIZE);
    m->stBuffer.mm_uSignature = GDI_SIG_BUFFER;
    m->stBuffer.mm_uBufferId = fnUTL_BufferIDGet();
    /* The free length counts from the end of BUFFER, not from the end of the message header, so it
       is larger than the user space by H_SIZE - U_SIZE. Fast mode compares this number to decide
       whether a buffer has the standard size. */
    m->stBuffer.mm_uLengthFree = z - U_SIZE;
    m->stBuffer.mm_pstBufferPool = bp;
    m->mm_pstBufferByteLast = (uint8_t *)p + z - 1;
    m->unFirstData.mm_abBufferFreeSpace = (uint8_t *)p + H_SIZE;
    return m;
}

/* Sizes a private memory pool for the requested buffers, creates it under hParent and ties the two
   together, all under one hold of the lock. *phBufferPool is cleared first and set only when the
   last step has succeeded, so a caller sees either a complete pool or null. */
GDI_STS DRO_VAK_BufferPoolCreate(PBUFFER_POOL *phBufferPool, PMEMORY_POOL hParent, uint32_t uBufPoolMax,
                                 uint32_t uBufAllocationMin, uint32_t uBufAllocationMax, uint32_t uAllocationUnit,
                                 uint32_t forTovPkt, void *pvInstanceValue, PFN_BUFFER_POOL_ON_DESTROY pfnOnDestroy)
{
    uint32_t min = DRO_VAK_MemAllocMinGet(), q = DRO_VAK_MemAllocQuantaGet();
    uint32_t P, A, unit, bmin, maxPkt, minPkt = 0, n, M;
    uint64_t size;
    PBUFFER_POOL bp = 0;
    PMEMORY_POOL mp = 0;
    GDI_STS sts;

    if (phBufferPool == 0)
        return GDI_STS_INVALID_VALUE;
    *phBufferPool = 0;
    /* Both limits are raised to the allocator's minimum before they are compared. With a minimum
       of 256, a pool maximum of 100 and a buffer maximum of 200 both become 256 and pass, although
       100 is less than 200. */
    P = fnMax(uBufPoolMax, min);
    A = fnMax(uBufAllocationMax, min);
    if (P < A) {
        UTL_LOG("UTL: DRO_VAK_BufferPoolCreate error: uBufPoolMax (%u) < uBufAllocationMax (%u)", P, A);
        return GDI_STS_INVALID_VALUE;
    }
    if (uBufAllocationMin > A) {
        UTL_LOG("UTL: DRO_VAK_BufferPoolCreate error: uBufAllocationMax (%u) < uBufAllocationMin (%u)", A,
                uBufAllocationMin);
        return GDI_STS_INVALID_VALUE;
    }
    /* The cap leaves room for the headers and roundings added to A below, which are computed in 32
       bits. */
    if (A > 0x40000000u)
        return GDI_STS_INVALID_VALUE;
    unit = fnMax(uAllocationUnit, q);
    /* The smallest block holds at least the message header and one allocator quantum, whatever
       minimum the caller asked for. */
    bmin = fnRoundUp(fnMax(uBufAllocationMin, q + H_SIZE), unit);
    maxPkt = fnRoundUp(fnRoundUp(A + H_SIZE + S_SIZE, unit) + B_SIZE, q);
    /* Whole buffers of the maximum size that fit in the pool maximum; the remainder is dropped. P
       = 10000 and A = 4096 give n = 2. Because P >= A was checked, n is at least 1. The product
       below is taken in 64 bits so that it can be clamped instead of wrapping. */
    n = P / A;
    size = (uint64_t)n * maxPkt;
    /* A forTovPkt pool is sized for pairs, one largest and one smallest packet for each of the n.
       The packet budget set further down follows the same idea: n = 2 gives mm_PacketsAvail = 4. */
    if (forTovPkt) {
        minPkt = fnRoundUp(fnRoundUp(fnMax(bmin, H_SIZE + S_SIZE + 15), unit) + B_SIZE, q);
        size = (uint64_t)n * (maxPkt + minPkt - 15);
    }
    /* Clamped one quantum below the 32-bit limit so that the rounding on the next step cannot wrap
       to a tiny pool. */
    if (size > 0xFFFFFFFFu - q)
        size = 0xFFFFFFFFu - q;
    size = fnRoundUp((uint32_t)size, q);
    M = fnMax((uint32_t)size, maxPkt);

    UTL_LOCK();
    sts = DRO_VAK_ObjectSubordinateCreate(&gobBufferPool, (void **)&bp, sizeof(BUFFER_POOL), 0, 0);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_BufferPoolCreate DRO_VAK_ObjectCreate error = %s", UTL_STSNAME(sts));
        goto out;
    }
    /* These fields are set before the first step that can fail, since the failure labels and the
       destroy handlers decide by them what there is to undo. */
    bp->mm_pstMemoryPool = 0;
    bp->mm_pstFCExt = 0;
    bp->mm_pstListFast = 0;
    bp->mm_pstLNodePoolItem = 0;
    bp->mm_pfnOnBufferPoolDestroy = 0;
    bp->mm_uDestroyRequestPending = 0;
    bp->mm_uFastBuffers = 0;
    /* The memory pool carries bp as its instance value, so fnMemoryPoolOfBufferPool_OnDestroy can
       find the buffer pool when the memory pool goes away. */
    sts = DRO_VAK_MemPoolCreate(&mp, hParent, M, bp, fnMemoryPoolOfBufferPool_OnDestroy);
    if (sts != GDI_STS_OK)
        goto fail_object;
    bp->mm_uMemoryBlocksSizeMax = M;
    bp->mm_uBufAllocationMin = bmin;
    bp->mm_uBufAllocationMax = A;
    bp->mm_uAllocationUnit = unit;
    bp->mm_MaxPktSize = maxPkt;
    bp->mm_MinPktSize = minPkt;
    bp->mm_OrigPoolMax = uBufPoolMax;
    /* The budget is signed because charges may push it below zero; larger maxima are therefore cut
       to 0x7FFFFFFF. */
    bp->mm_SizeAvailWithoutOverhead = (int32_t)(uBufPoolMax > 0x7FFFFFFFu ? 0x7FFFFFFFu : uBufPoolMax);
    bp->mm_forTovPkt = forTovPkt;
    bp->mm_PacketsAvail = (int32_t)(2u * n > 0x7FFFFFFFu ? 0x7FFFFFFFu : 2u * n);
    bp->mm_uBufFastSizeRequest = 0;
    bp->mm_uBufFastSizeActual = 0;
    bp->mm_uBufFastRetainMax = 0;
    bp->mm_pstMemoryPool = mp;
    if (gstBufferPoolsCB.mm_pstListBufferPools) {
        sts = DRO_VAK_ListItemAppend(gstBufferPoolsCB.mm_pstListBufferPools, bp, &bp->mm_pstLNodePoolItem);
        if (sts != GDI_STS_OK)
            goto fail_mempool;
    }
    sts = DRO_VAK_ListCreate(&bp->mm_pstListFast);
    if (sts != GDI_STS_OK)
        goto fail_listed;
    /* Kept buffers are only pushed and popped, in DRO_VAK_BufferFree and fnFastPop, so the list is
       switched to that type before first use. */
    sts = DRO_VAK_ListTypeSet(bp->mm_pstListFast, GDI_LIST_TYPE_PUSHPOP);
    if (sts != GDI_STS_OK)
        goto fail_fastlist;
    /* The owner's callback is installed after the last step that can fail, so a creation that
       returns an error does not report the destruction of a pool its caller never got. */
    bp->mm_stObject.mm_vpInstanceValue = pvInstanceValue;
    bp->mm_pfnOnBufferPoolDestroy = pfnOnDestroy;
    *phBufferPool = bp;
    goto out;

    /* A half-built pool is taken apart again, so a failed creation leaves
     * nothing behind. */
fail_fastlist:
    /* The labels fall through in reverse order of construction; a failed step jumps to the label
       that undoes only what came before it. A failed DRO_VAK_ListCreate, for example, enters at
       fail_listed and skips this line. */
    DRO_VAK_ListDestroy(bp->mm_pstListFast);
fail_listed:
    if (bp->mm_pstLNodePoolItem)
        DRO_VAK_ListItemRemove(gstBufferPoolsCB.mm_pstListBufferPools, bp->mm_pstLNodePoolItem, 0);
fail_mempool:
    bp->mm_pstMemoryPool = 0;
    DRO_VAK_MemPoolDestroy(mp);
fail_object:
    bp->mm_stObject.mm_pstObjectType->mm_uObjectsCurrent--;
    bp->mm_stObject.mm_uSignature = 0;
    DRO_VAK_MemFree(bp);
out:
    UTL_UNLOCK();
    return sts;
}

/* Pops a kept fast buffer (the caller holds the lock). */
static GDI_STS fnFastPop(PBUFFER_POOL bp, GDI_MESSAGE **ppm)
{
    return DRO_VAK_ListItemPop(bp->mm_pstListFast, (void **)ppm);
}

/* Allocates a buffer, waiting up to uTimeOut for memory. In fast mode a kept buffer is handed out
   first; otherwise a block is sized, obtained, built and accounted. *ppstBuffer is null on the
   failures found here. GDI_STS_SIZE means the fast length was exceeded, GDI_STS_BUFFER_TOO_BIG the
   pool's maximum, GDI_STS_DESTROY_PENDING that the memory pool is already gone. */
GDI_STS DRO_VAK_BufferAllocWait(PBUFFER_POOL hBufferPool, GDI_MESSAGE **ppstBuffer, uint32_t uDataLength,
                                uint32_t uTimeOut)
{
    PBUFFER_POOL bp = hBufferPool;
    void *p = 0;
    uint32_t z;
    GDI_STS sts;
    GDI_MESSAGE *m;

    if (ppstBuffer == 0)
        return GDI_STS_INVALID_VALUE;
    *ppstBuffer = 0;
    sts = DRO_VAK_ObjectAndTypeAreValid(bp, GDI_SIG_BUFFERPOOL);
    if (sts != GDI_STS_OK)
        return sts;
    UTL_LOCK();
    /* The addresses noted are those the rest of this path reads: the pool's first two lines and
       its last byte, its memory pool, and the ID counter. */
    DRO_VAK_PrefetchNote(bp);
    DRO_VAK_PrefetchNote((const uint8_t *)bp + DRO_VAK_LINE_SIZE);
    DRO_VAK_PrefetchNote((const uint8_t *)bp + sizeof(*bp) - 1u);
    DRO_VAK_PrefetchNote(bp->mm_pstMemoryPool);
    DRO_VAK_PrefetchNote(&gstUTL.mm_uBufferID);
    if (bp->mm_uFastBuffers) {
        uint32_t kept = 0;
        if (uDataLength > bp->mm_uBufFastSizeRequest) {
            sts = GDI_STS_SIZE;
            goto out;
        }
        DRO_VAK_ListItemCount(bp->mm_pstListFast, &kept);
        if (kept) {
            /* A kept buffer is not accounted again: DRO_VAK_BufferFree gave no credit when it put
               the buffer on the list, so its original charge still stands. */
            sts = fnFastPop(bp, ppstBuffer);
            goto out;
        }
        /* A short request is raised to the full fast length. Asking for 10 bytes at a fast length
           of 64 allocates for 64, so the buffer comes out at the standard size and
           DRO_VAK_BufferFree can keep it later. */
        uDataLength = bp->mm_uBufFastSizeRequest;
    }
    /* One segment header above the maximum is allowed, matching the S_SIZE included in
       mm_MaxPktSize. The sum is taken in 64 bits so that a large maximum cannot wrap. */
    if ((uint64_t)uDataLength > (uint64_t)bp->mm_uBufAllocationMax + S_SIZE) {
        sts = GDI_STS_BUFFER_TOO_BIG;
        goto out;
    }
    if (bp->mm_pstMemoryPool == 0) {
        sts = GDI_STS_DESTROY_PENDING;
        goto out;
    }
    z = fnUTL_BufferSize(bp, uDataLength);
    /* The block the pool kept from its last free, when it fits exactly. */
    p = DRO_VAK_MemAllocKept(bp->mm_pstMemoryPool, z);
    if (p == 0) {
        sts = DRO_VAK_MemAllocPoolWait(bp->mm_pstMemoryPool, &p, z, uTimeOut);
        if (sts != GDI_STS_OK)
            goto out;
    }
    m = fnUTL_BufferBuild(bp, p, z);
    fnUTL_BufferAccount(bp, m, uDataLength);
    UTL_LOG("UTL: DRO_VAK_BufferAllocWait BufID = %X all/user = %u/%u", m->stBuffer.mm_uBufferId, z - U_SIZE,
            z - H_SIZE);
    *ppstBuffer = m;
out:
    UTL_UNLOCK();
    return sts;
}

/* Reports how many bytes and packets could still be allocated. Either output may be null. A pool
   whose memory pool is gone reports 0 and 0 with GDI_STS_OK; an invalid handle leaves the outputs
   untouched. */
GDI_STS DRO_VAK_BufferPoolSpaceAvailable(PBUFFER_POOL hBufferPool, uint32_t *puBytes, uint16_t *puPackets)
{
    PBUFFER_POOL bp = hBufferPool;
    uint32_t bytes = 0, packets = 0, kept = 0;
    GDI_STS sts = DRO_VAK_ObjectIsValid(bp);

    if (sts != GDI_STS_OK)
        return sts;
    UTL_LOCK();
    if (bp->mm_pstMemoryPool) {
        if (bp->mm_forTovPkt) {
            /* Both budgets must be positive, since a buffer costs one of each. 5000 bytes left
               with no packet left is reported as nothing available. */
            if (bp->mm_SizeAvailWithoutOverhead >= 1 && bp->mm_PacketsAvail >= 1) {
                bytes = (uint32_t)bp->mm_SizeAvailWithoutOverhead;
                packets = (uint32_t)bp->mm_PacketsAvail;
            }
        } else {
            uint32_t freeMin = 0x7FFFFFFFu;
            PMEMORY_POOL p;
            /* An allocation is charged up the whole chain, so the tightest ancestor decides. With
               10000 bytes free here, 5000 in the parent and mm_MaxPktSize 2000, the answer is 2
               packets; at a buffer maximum of 1500 that makes 3000 bytes, capped by the maximum
               given at creation. */
            for (p = bp->mm_pstMemoryPool; p; p = p->pstMemoryPoolParent) {
                /* A pool at or over its limit counts as 0 free; the plain unsigned difference
                   would turn into a huge number. */
                uint32_t f = p->mm_uAllocMax > p->mm_uAllocCur ? p->mm_uAllocMax - p->mm_uAllocCur : 0;
                if (f < freeMin)
                    freeMin = f;
            }
            packets = freeMin / bp->mm_MaxPktSize;
            if (packets) {
                uint64_t b = (uint64_t)packets * bp->mm_uBufAllocationMax;
                bytes = b < bp->mm_OrigPoolMax ? (uint32_t)b : bp->mm_OrigPoolMax;
            }
        }
        /* Kept buffers are still allocated from the memory pool, so their space is added back to
           the bytes. The packet count does not include them. */
        if (bp->mm_uFastBuffers) {
            DRO_VAK_ListItemCount(bp->mm_pstListFast, &kept);
            bytes += bp->mm_uBufFastSizeActual * kept;
        }
    }
    if (puBytes)
        *puBytes = bytes;
    /* The output is 16 bits wide, so 70000 packets are reported as 65535 rather than as the
       truncated 4464. */
    if (puPackets)
        *puPackets = (uint16_t)(packets > 0xFFFFu ? 0xFFFFu : packets);
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* Takes a buffer back, either onto the fast list or to the memory pool, and then may trigger a
   credit report for the attached flow control. The address is checked before the header is read,
   and the header's signature before its pool pointer is used. */
GDI_STS DRO_VAK_BufferFree(GDI_MESSAGE *pstBuffer)
{
    GDI_MESSAGE *m = pstBuffer;
    PBUFFER_POOL bp;
    dstFCExt *fc;
    uint32_t kept = 0;
    GDI_STS sts;

    if (DRO_VAK_MemAddressIsValid(m) != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_BufferFree DRO_VAK_MemAddressIsValid error = %s", UTL_STSNAME(GDI_STS_ADDRESS_INVALID));
        return GDI_STS_ADDRESS_INVALID;
    }
    UTL_LOCK();
    if (m->stBuffer.mm_uSignature != GDI_SIG_BUFFER) {
        sts = GDI_STS_SIGNATURE;
        goto out;
    }
    bp = m->stBuffer.mm_pstBufferPool;
    sts = DRO_VAK_ObjectAndTypeAreValid(bp, GDI_SIG_BUFFERPOOL);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_BufferFree DRO_VAK_ObjectIsValid error = %s", UTL_STSNAME(sts));
        goto out;
    }
    fc = bp->mm_pstFCExt;
    if (fc) {
        /* Credits are counted in free length, not in requested length. With 5000 credits, a low
           mark of 4000 and a buffer of 1200, the count drops to 3800 and the pool is marked low. */
        fc->mm_nCreditsCurrent -= (int32_t)m->stBuffer.mm_uLengthFree;
        if (fc->mm_nCreditsCurrent <= fc->mm_nCreditsLow)
            fc->mm_bAtLow = 1;
    }
    if (bp->mm_uFastBuffers)
        DRO_VAK_ListItemCount(bp->mm_pstListFast, &kept);
    /* A buffer is kept only while fast mode is on, the list is below its retain limit and the size
       matches exactly. Buffers handed out before the fast length was changed fail the size test
       and go back to the memory pool, so the list holds one size only. */
    if (bp->mm_uFastBuffers && kept < bp->mm_uBufFastRetainMax &&
        m->stBuffer.mm_uLengthFree == bp->mm_uBufFastSizeActual) {
        sts = DRO_VAK_MsgReset(m);
        if (sts == GDI_STS_OK)
            sts = DRO_VAK_ListItemPush(bp->mm_pstListFast, m);
        if (sts != GDI_STS_OK)
            goto out;
        UTL_LOG("UTL: DRO_VAK_BufferFree Push BufID = %X retain/max = %u/%u", m->stBuffer.mm_uBufferId, kept + 1,
                bp->mm_uBufFastRetainMax);
    } else {
        /* The budget is credited only on a real free, and before it, because mm_OrigLength lies in
           the block being given back. */
        if (bp->mm_forTovPkt) {
            bp->mm_PacketsAvail += 1;
            bp->mm_SizeAvailWithoutOverhead += (int32_t)m->stBuffer.mm_OrigLength;
        }
        /* Without its signature the block no longer passes as a live buffer, neither here nor in
           the accessors. */
        m->stBuffer.mm_uSignature = 0;
        UTL_LOG("UTL: DRO_VAK_BufferFree BufID = %X", m->stBuffer.mm_uBufferId);
        DRO_VAK_MemFreeKeep(m);
        if (bp->mm_stObject.mm_uSignature != GDI_SIG_BUFFERPOOL) {
            sts = GDI_STS_OK;
            goto out;
        }
    }
    sts = GDI_STS_OK;
    if (fc && fc->mm_bAtLow) {
        /* The buffer is freed: what the credit report answers (it logs its
         * own failures) is not the free's result. */
        uint32_t bytes = 0;
        /* Credits go out only after the pool was marked low and its free space has climbed above
           mm_uSpaceHigh; the gap between the two marks keeps single frees from each causing a
           report. This function sets mm_bAtLow but does not clear it. */
        if (DRO_VAK_BufferPoolSpaceAvailable(bp, &bytes, 0) == GDI_STS_OK && bytes > fc->mm_uSpaceHigh &&
            gstUTL.mm_pfnSendCredits)
            gstUTL.mm_pfnSendCredits(fc->mm_hSession);
    }
out:
    UTL_UNLOCK();
    return sts;
}

/* ---- fast mode ------------------------------------------------------------------ */

/* Pops and frees every kept buffer (fast mode switched off meanwhile by the caller). */
static GDI_STS fnFastDrain(PBUFFER_POOL bp)
{
    GDI_MESSAGE *m;
    GDI_STS sts;

    /* The loop ends when the list reports GDI_STS_NODATA. With fast mode still on,
       DRO_VAK_BufferFree would push the buffer straight back and the loop would not finish, hence
       the callers' switch. An error stops the drain with the remaining buffers still listed. */
    for (;;) {
        sts = fnFastPop(bp, &m);
        if (sts == GDI_STS_NODATA)
            return GDI_STS_OK;
        if (sts != GDI_STS_OK)
            return sts;
        sts = DRO_VAK_BufferFree(m);
        if (sts != GDI_STS_OK)
            return sts;
    }
}

/* Allocates a probe buffer without waiting and frees it; out: its free length. */
static GDI_STS fnFastProbe(PBUFFER_POOL bp, uint32_t uLen, uint32_t *puFree, uint32_t uKeepIfActual)
{
    GDI_MESSAGE *m;
    /* A timeout of 0 makes the probe fail rather than block when the pool is full. */
    GDI_STS sts = DRO_VAK_BufferAllocWait(bp, &m, uLen, 0);

    (void)uKeepIfActual;
    if (sts != GDI_STS_OK)
        return sts;
    *puFree = m->stBuffer.mm_uLengthFree;
    return DRO_VAK_BufferFree(m);
}

/* Changes how many freed buffers fast mode may keep; GDI_STS_REQUEST when the mode is off. If
   draining fails, the mode is switched back on and the old limit stays. */
GDI_STS DRO_VAK_BufferPoolFastRetainSet(PBUFFER_POOL hBufferPool, uint32_t uCount)
{
    PBUFFER_POOL bp = hBufferPool;
    GDI_STS sts = DRO_VAK_ObjectAndTypeAreValid(bp, GDI_SIG_BUFFERPOOL);

    if (sts != GDI_STS_OK)
        return sts;
    UTL_LOCK();
    if (!bp->mm_uFastBuffers) {
        sts = GDI_STS_REQUEST;
        goto out;
    }
    bp->mm_uFastBuffers = 0;
    /* Lowering the limit frees the whole list, not just the excess. Going from 3 to 1 with two
       buffers kept leaves none, and the list refills from later frees. Raising the limit or
       repeating it touches nothing. */
    if (uCount < bp->mm_uBufFastRetainMax) {
        sts = fnFastDrain(bp);
        if (sts != GDI_STS_OK) {
            bp->mm_uFastBuffers = 1;
            goto out;
        }
    }
    bp->mm_uBufFastRetainMax = uCount;
    bp->mm_uFastBuffers = 1;
    sts = GDI_STS_OK;
out:
    UTL_UNLOCK();
    return sts;
}

/* Frees the kept buffers but leaves fast mode and its settings in place, also when the drain
   fails. Requires fast mode to be on, which DRO_VAK_BufferPoolFastModeSet relies on when switching
   off. */
GDI_STS DRO_VAK_BufferPoolFastFlush(PBUFFER_POOL hBufferPool)
{
    PBUFFER_POOL bp = hBufferPool;
    uint32_t old;
    GDI_STS sts = DRO_VAK_ObjectAndTypeAreValid(bp, GDI_SIG_BUFFERPOOL);

    if (sts != GDI_STS_OK)
        return sts;
    UTL_LOCK();
    if (!bp->mm_uFastBuffers) {
        UTL_UNLOCK();
        return GDI_STS_REQUEST;
    }
    old = bp->mm_uBufFastRetainMax;
    bp->mm_uFastBuffers = 0;
    sts = fnFastDrain(bp);
    bp->mm_uFastBuffers = 1;
    bp->mm_uBufFastRetainMax = old;
    UTL_UNLOCK();
    return sts;
}

/* Switches the keeping of freed buffers on (1) or off (0). Setting the current mode again gives
   GDI_STS_ALREADY_DONE, another value GDI_STS_INVALID_VALUE. Switching on starts with a length of
   64 and up to 3 kept buffers; the other setters adjust these afterwards. */
GDI_STS DRO_VAK_BufferPoolFastModeSet(PBUFFER_POOL hBufferPool, uint32_t uMode)
{
    PBUFFER_POOL bp = hBufferPool;
    uint32_t actual = 0;
    GDI_STS sts = DRO_VAK_ObjectAndTypeAreValid(bp, GDI_SIG_BUFFERPOOL);

    if (sts != GDI_STS_OK)
        return sts;
    UTL_LOCK();
    if (uMode == 1) {
        if (bp->mm_uFastBuffers) {
            sts = GDI_STS_ALREADY_DONE;
            goto out;
        }
        /* The probe learns which free length a request of 64 really yields after the minimum and
           the rounding. It has to run while the mode is still off: in fast mode the allocation
           would be measured against a fast length not yet set. */
        sts = fnFastProbe(bp, 64, &actual, 0);
        if (sts != GDI_STS_OK)
            goto out;
        bp->mm_uBufFastSizeActual = actual;
        bp->mm_uBufFastSizeRequest = 64;
        bp->mm_uBufFastRetainMax = 3;
        bp->mm_uFastBuffers = 1;
    } else if (uMode == 0) {
        if (!bp->mm_uFastBuffers) {
            sts = GDI_STS_ALREADY_DONE;
            goto out;
        }
        /* The flush must come before the flag is cleared, because it answers GDI_STS_REQUEST once
           the mode is off. If it fails, the pool stays in fast mode. */
        sts = DRO_VAK_BufferPoolFastFlush(bp);
        if (sts != GDI_STS_OK)
            goto out;
        bp->mm_uFastBuffers = 0;
        bp->mm_uBufFastSizeRequest = 0;
        bp->mm_uBufFastSizeActual = 0;
        bp->mm_uBufFastRetainMax = 0;
    } else {
        sts = GDI_STS_INVALID_VALUE;
    }
out:
    UTL_UNLOCK();
    return sts;
}

/* Changes the standard size of fast mode. A buffer of the new length is allocated to learn its
   real size, the old kept buffers are drained, and the test buffer is freed again. */
GDI_STS DRO_VAK_BufferPoolFastLengthSet(PBUFFER_POOL hBufferPool, uint32_t uLength)
{
    PBUFFER_POOL bp = hBufferPool;
    GDI_MESSAGE *m;
    GDI_STS sts = DRO_VAK_ObjectAndTypeAreValid(bp, GDI_SIG_BUFFERPOOL);
    uint32_t actual;

    if (sts != GDI_STS_OK)
        return sts;
    UTL_LOCK();
    if (!bp->mm_uFastBuffers) {
        sts = GDI_STS_REQUEST;
        goto out;
    }
    /* The mode is off during the change so that the allocation neither pops a kept buffer nor is
       limited by the old fast length, and so that the frees below really free. */
    bp->mm_uFastBuffers = 0;
    sts = DRO_VAK_BufferAllocWait(bp, &m, uLength, 0);
    if (sts != GDI_STS_OK) {
        bp->mm_uFastBuffers = 1;
        goto out;
    }
    actual = m->stBuffer.mm_uLengthFree;
    /* Two lengths can round to the same block size. In that case the kept buffers still fit and
       stay, the answer is GDI_STS_ALREADY_DONE, and the largest length accepted from callers
       remains the old one. */
    if (actual == bp->mm_uBufFastSizeActual) {
        DRO_VAK_BufferFree(m);
        bp->mm_uFastBuffers = 1;
        sts = GDI_STS_ALREADY_DONE;
        goto out;
    }
    sts = fnFastDrain(bp);
    if (sts == GDI_STS_OK) {
        bp->mm_uBufFastSizeActual = actual;
        sts = DRO_VAK_BufferFree(m);
        if (sts == GDI_STS_OK)
            bp->mm_uBufFastSizeRequest = uLength;
    } else {
        DRO_VAK_BufferFree(m);
    }
    bp->mm_uFastBuffers = 1;
out:
    UTL_UNLOCK();
    return sts;
}

/* Common reader behind the three getters: 0 selects the mode, 1 the real free length, other values
   the retain limit. The mode can be asked at any time; the other two give GDI_STS_REQUEST while
   fast mode is off. */
static GDI_STS fnFastGet(PBUFFER_POOL bp, uint32_t *puOut, int nWhich)
{
    GDI_STS sts = DRO_VAK_ObjectAndTypeAreValid(bp, GDI_SIG_BUFFERPOOL);

    if (sts != GDI_STS_OK)
        return sts;
    if (puOut == 0)
        return GDI_STS_INVALID_VALUE;
    if (nWhich == 0) {
        *puOut = bp->mm_uFastBuffers;
        return GDI_STS_OK;
    }
    if (!bp->mm_uFastBuffers)
        return GDI_STS_REQUEST;
    *puOut = nWhich == 1 ? bp->mm_uBufFastSizeActual : bp->mm_uBufFastRetainMax;
    return GDI_STS_OK;
}

GDI_STS DRO_VAK_BufferPoolFastModeGet(PBUFFER_POOL hBufferPool, uint32_t *puMode)
{
    return fnFastGet(hBufferPool, puMode, 0);
}

/* The length returned is the free length of a fast buffer as allocated, not the value passed to
   DRO_VAK_BufferPoolFastLengthSet. */
GDI_STS DRO_VAK_BufferPoolFastLengthGet(PBUFFER_POOL hBufferPool, uint32_t *puLength)
{
    return fnFastGet(hBufferPool, puLength, 1);
}

GDI_STS DRO_VAK_BufferPoolFastRetainGet(PBUFFER_POOL hBufferPool, uint32_t *puCount)
{
    return fnFastGet(hBufferPool, puCount, 2);
}

/* Returns the memory pool created for this buffer pool, not the hParent passed at creation. The
   result is null with GDI_STS_OK once that memory pool has been destroyed. */
GDI_STS DRO_VAK_BufferPoolParentMemoryPoolGet(PBUFFER_POOL hBufferPool, PMEMORY_POOL *ppstPool)
{
    GDI_STS sts = DRO_VAK_ObjectAndTypeAreValid(hBufferPool, GDI_SIG_BUFFERPOOL);

    if (sts != GDI_STS_OK)
        return sts;
    if (ppstPool == 0)
        return GDI_STS_INVALID_VALUE;
    *ppstPool = hBufferPool->mm_pstMemoryPool;
    return GDI_STS_OK;
}

/* Copies the pool's state under the lock, so the numbers belong to one moment. Allocation figures
   are 0 when the memory pool is gone. */
GDI_STS DRO_VAK_BufferPoolStatus(PBUFFER_POOL hBufferPool, dstBufferPoolStatus *pstStatus)
{
    PBUFFER_POOL bp = hBufferPool;
    uint32_t kept = 0;
    GDI_STS sts = DRO_VAK_ObjectIsValid(bp);

    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_BufferPoolStatus pool = 0x%p DRO_VAK_ObjectIsValid error = %s", bp, UTL_STSNAME(sts));
        return sts;
    }
    if (pstStatus == 0)
        return GDI_STS_INVALID_VALUE;
    UTL_LOCK();
    pstStatus->mm_stBufferPoolCopy = *bp;
    pstStatus->mm_uSpaceAllocTotal = bp->mm_pstMemoryPool ? bp->mm_pstMemoryPool->mm_uAllocCur : 0;
    pstStatus->mm_uAllocHighWaterMark = bp->mm_pstMemoryPool ? bp->mm_pstMemoryPool->mm_uAllocHighWaterMark : 0;
    if (bp->mm_pstListFast)
        DRO_VAK_ListItemCount(bp->mm_pstListFast, &kept);
    pstStatus->mm_uFastBuffersRetainedCurrent = kept;
    /* More allocated than the memory pool may hold means the counters disagree. The caller gets
       GDI_STS_INVALID_VALUE, but the status structure is already filled and can be examined. */
    if (pstStatus->mm_uSpaceAllocTotal > bp->mm_uMemoryBlocksSizeMax) {
        UTL_LOGC("UTL: DRO_VAK_BufferPoolStatus pool = 0x%p error Max = %u < AllocTotal = %u", bp,
                 bp->mm_uMemoryBlocksSizeMax, pstStatus->mm_uSpaceAllocTotal);
        sts = GDI_STS_INVALID_VALUE;
    }
    UTL_UNLOCK();
    return sts;
}

/* Logs one line for the pool, then lets the memory pool and the flow control extension record
   themselves. The second form of the line exists because the high water mark is lost with the
   memory pool. An error from the memory pool ends the record early. */
GDI_STS fnBufferPool_OnRecord(OBJECT *pstObject)
{
    PBUFFER_POOL bp = (PBUFFER_POOL)pstObject;
    uint32_t bytes = 0;
    uint16_t packets = 0;
    GDI_STS sts = DRO_VAK_BufferPoolSpaceAvailable(bp, &bytes, &packets);

    if (sts != GDI_STS_OK)
        return sts;
    if (bp->mm_pstMemoryPool) {
        UTL_LOG("%sBuffer Pool: 1 handle = 0x%p buf min/max = %u/%u available = %u/%u HWM = %u", gstUTL.mm_szRecordFill,
                bp, bp->mm_uBufAllocationMin, bp->mm_uBufAllocationMax, bytes, (uint32_t)packets,
                bp->mm_pstMemoryPool->mm_uAllocHighWaterMark);
        sts = DRO_VAK_ObjectRecord(bp->mm_pstMemoryPool);
        if (sts != GDI_STS_OK)
            return sts;
    } else {
        UTL_LOG("%sBuffer Pool: 2 handle = 0x%p buf min/max = %u/%u available = %u HWM = (Memory Pool Destroyed)",
                gstUTL.mm_szRecordFill, bp, bp->mm_uBufAllocationMin, bp->mm_uBufAllocationMax, bytes);
    }
    if (bp->mm_pstFCExt)
        sts = DRO_VAK_ObjectRecord(bp->mm_pstFCExt);
    return sts;
}

/* Takes the pool apart in one or two passes. If the memory pool cannot go yet, the first pass
   notes the request and returns GDI_STS_PENDING. When the memory pool finally goes,
   fnMemoryPoolOfBufferPool_OnDestroy starts the second pass, which skips to the lists. A destroy
   request between the two gets GDI_STS_ALREADY_DONE. */
GDI_STS fnBufferPool_OnDestroy(OBJECT *pstObject)
{
    PBUFFER_POOL bp = (PBUFFER_POOL)pstObject;
    GDI_STS sts;

    if (bp->mm_uDestroyRequestPending == 0) {
        /* Kept buffers occupy blocks of the memory pool, so they are freed before its destruction
           is asked for. */
        if (bp->mm_uFastBuffers) {
            sts = DRO_VAK_BufferPoolFastModeSet(bp, 0);
            if (sts != GDI_STS_OK && sts != GDI_STS_REQUEST)
                return sts;
        }
        if (bp->mm_pstMemoryPool) {
            sts = DRO_VAK_MemPoolDestroy(bp->mm_pstMemoryPool);
            if (sts == GDI_STS_PENDING) {
                bp->mm_uDestroyRequestPending = 1;
                return GDI_STS_PENDING;
            }
            if (sts != GDI_STS_OK)
                return sts;
            bp->mm_pstMemoryPool = 0;
        }
    } else if (bp->mm_pstMemoryPool) {
        return GDI_STS_ALREADY_DONE;
    }
    /* From here on a pointer is cleared once its object is gone, so a destroy repeated after an
       error continues at the step that failed. */
    if (bp->mm_pstListFast) {
        sts = DRO_VAK_ListDestroy(bp->mm_pstListFast);
        if (sts != GDI_STS_OK)
            return sts;
        bp->mm_pstListFast = 0;
    }
    if (bp->mm_pstLNodePoolItem && gstBufferPoolsCB.mm_pstListBufferPools) {
        sts = DRO_VAK_ListItemRemove(gstBufferPoolsCB.mm_pstListBufferPools, bp->mm_pstLNodePoolItem, 0);
        if (sts != GDI_STS_OK)
            return sts;
        bp->mm_pstLNodePoolItem = 0;
    }
    if (bp->mm_pstFCExt) {
        sts = DRO_VAK_ObjectDestroy(bp->mm_pstFCExt);
        if (sts != GDI_STS_OK)
            return sts;
        bp->mm_pstFCExt = 0;
    }
    /* The owner is told last, after the other parts are released, while the pool structure can
       still be passed to it. */
    if (bp->mm_pfnOnBufferPoolDestroy)
        bp->mm_pfnOnBufferPoolDestroy(bp, bp->mm_stObject.mm_vpInstanceValue);
    return GDI_STS_OK;
}

void fnMemoryPoolOfBufferPool_OnDestroy(PMEMORY_POOL pstPool, void *pvInstanceValue)
{
    PBUFFER_POOL bp = (PBUFFER_POOL)pvInstanceValue;
    GDI_STS sts;

    (void)pstPool;
    if (DRO_VAK_ObjectAndTypeAreValid(bp, GDI_SIG_BUFFERPOOL) != GDI_STS_OK)
        return;
    /* Cleared before the destroy call, since fnBufferPool_OnDestroy reads it: left set, the
       handler would answer GDI_STS_ALREADY_DONE for a pending pool, or try to destroy the memory
       pool a second time. */
    bp->mm_pstMemoryPool = 0;
    sts = DRO_VAK_ObjectDestroy(bp);
    if (sts != GDI_STS_OK)
        UTL_LOGC("UTL: fnMemoryPoolOfBufferPool_OnDestroy ObjectDestroy error = %s", UTL_STSNAME(sts));
}

/* ---- buffer accessors ------------------------------------------------------------ */

static int fnBufferIsLive(const GDI_MESSAGE *m)
{
    /* The order of the tests matters: an address is checked before anything behind it is read,
       first for the buffer and then for its pool. */
    return m && DRO_VAK_MemAddressIsValid(m) == GDI_STS_OK && m->stBuffer.mm_uSignature == GDI_SIG_BUFFER &&
           m->stBuffer.mm_pstBufferPool && DRO_VAK_MemAddressIsValid(m->stBuffer.mm_pstBufferPool) == GDI_STS_OK &&
           m->stBuffer.mm_pstBufferPool->mm_stObject.mm_uSignature == GDI_SIG_BUFFERPOOL;
}

/* Reads the buffer's number under the lock. GDI_STS_SIGNATURE stands for a buffer that is not live
   as well as for a null puID; the two accessors below answer the same way. */
GDI_STS DRO_VAK_BufferIDGet(const GDI_MESSAGE *pstBuffer, uint32_t *puID)
{
    GDI_STS sts = GDI_STS_SIGNATURE;

    UTL_LOCK();
    if (fnBufferIsLive(pstBuffer) && puID) {
        *puID = pstBuffer->stBuffer.mm_uBufferId;
        sts = GDI_STS_OK;
    }
    UTL_UNLOCK();
    return sts;
}

/* Gives the space counted from the end of BUFFER, as set when the buffer was built. It is usually
   more than the length that was requested, because of the minimum and the rounding. */
GDI_STS DRO_VAK_BufferDataLengthGet(const GDI_MESSAGE *pstBuffer, uint32_t *puLength)
{
    GDI_STS sts = GDI_STS_SIGNATURE;

    UTL_LOCK();
    if (fnBufferIsLive(pstBuffer) && puLength) {
        *puLength = pstBuffer->stBuffer.mm_uLengthFree;
        sts = GDI_STS_OK;
    }
    UTL_UNLOCK();
    return sts;
}

/* The address pairs with DRO_VAK_BufferDataLengthGet: U_SIZE plus the free length z - U_SIZE ends
   exactly at the block's end z. It lies before mm_abBufferFreeSpace, which starts after the full
   message header. */
GDI_STS DRO_VAK_BufferDataAddressGet(const GDI_MESSAGE *pstBuffer, void **ppvData)
{
    GDI_STS sts = GDI_STS_SIGNATURE;

    UTL_LOCK();
    if (fnBufferIsLive(pstBuffer) && ppvData) {
        *ppvData = (uint8_t *)pstBuffer + U_SIZE;
        sts = GDI_STS_OK;
    }
    UTL_UNLOCK();
    return sts;
}

/* ---- allocation with callback ------------------------------------------------------ */

PMEMORY_POOL fnUTL_PoolChainFailing(PMEMORY_POOL mp, uint32_t L, int *pnDestroy)
{
    PMEMORY_POOL p, failing = 0;

    *pnDestroy = 0;
    /* Finds the nearest pool in the chain that has no room for L more bytes. The walk goes on to
       the root after that, because a pending destroy anywhere above must be seen too. For L =
       3000, a pool at 2000 of 8000 passes, while its parent at 6000 of 8000 would reach 9000 and
       is returned. */
    for (p = mp; p; p = p->pstMemoryPoolParent) {
        if (p->mm_uDestroyPending)
            *pnDestroy = 1;
        if (failing == 0 && (uint64_t)p->mm_uAllocCur + L > p->mm_uAllocMax)
            failing = p;
    }
    return failing;
}

/* Creates the record of a waiting allocation and appends it to the given list. *ppReq tells the
   caller how far it came: null means the object could not be created, non-null with an error means
   the append failed. */
GDI_STS fnUTL_MemRequestCBQueue(OBJECT_TYPE *pobType, dstCallbackMultiRequestContext *ctx, PBUFFER_POOL bp,
                                PLIST list, uint32_t L, uint32_t z, uint32_t uDataLength, void *pvInstanceValue,
                                MEM_REQ_CB_PEND **ppReq)
{
    MEM_REQ_CB_PEND *req = 0;
    GDI_STS sts;

    *ppReq = 0;
    sts = DRO_VAK_ObjectSubordinateCreate(pobType, (void **)&req, sizeof(MEM_REQ_CB_PEND), pvInstanceValue, 0);
    if (sts != GDI_STS_OK)
        return sts;
    req->mm_uSize = L;
    req->mm_uFreeSpaceAllocSize = z;
    req->mm_uDataLength = uDataLength;
    req->mm_pstBufferPool = bp;
    req->mm_stReqPendHdr.mm_uStatus = GDI_STS_PENDING;
    req->mm_stReqPendHdr.mm_hSleep = 0;
    req->mm_stReqPendHdr.mm_pfnCallback = fnGenericWithCallback_OnCallback;
    req->mm_stReqPendHdr.mm_pstCallbackMultiRequestContext = ctx;
    req->mm_stReqPendHdr.mm_pstListPending = list;
    /* Linked to the context before the append, so that destroying the context also disposes of a
       request that never reached its list. */
    ctx->mm_pstMemRequestCBPending = req;
    *ppReq = req;
    return DRO_VAK_ListItemAppend(list, req, &req->mm_stReqPendHdr.mm_pLNodePendingEntry);
}

/* Allocates at once if it can, otherwise queues the request and reports through pfnCallback.
   GDI_STS_OK means the buffer is in *ppstBuffer and no callback follows; GDI_STS_PENDING means the
   callback will bring the result. The lock is held from the room check to the charge or the
   queueing, so the answer cannot go stale in between. */
GDI_STS DRO_VAK_BufferAllocWithCallback(PBUFFER_POOL hBufferPool, GDI_MESSAGE **ppstBuffer, uint32_t uDataLength,
                                        void *pvInstanceValue, dstCallbackContext **ppstCancel, uint32_t uTimeOut,
                                        PFN_CALLBACK_PARMS pfnCallback)
{
    dstUTLRequestServices *svc = &gstUTLRequestServices;
    PBUFFER_POOL bp = hBufferPool;
    PMEMORY_POOL mp, failing;
    dstCallbackMultiRequestContext *ctx = 0;
    dstCallbackMultiRequestContextOnCreateParams cp;
    MEM_REQ_CB_PEND *req = 0;
    PLIST list;
    uint32_t z, L;
    int destroying;
    GDI_STS sts, d;
    void *p;

    if (uTimeOut == GDI_TIMEOUT_INFINITE)
        UTL_LOG("UTL: DRO_VAK_BufferAllocWithCallback sz = %u t_o = max", uDataLength);
    else
        UTL_LOG("UTL: DRO_VAK_BufferAllocWithCallback sz = %u t_o = %u", uDataLength, uTimeOut);
    if (ppstBuffer == 0)
        return GDI_STS_INVALID_VALUE;
    *ppstBuffer = 0;
    if (ppstCancel)
        *ppstCancel = 0;
    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(bp, GDI_SIG_BUFFERPOOL);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_BufferAllocWithCallback DRO_VAK_ObjectAndTypeAreValid error = %s", UTL_STSNAME(sts));
        goto out;
    }
    if (bp->mm_uFastBuffers) {
        uint32_t kept = 0;
        if (uDataLength > bp->mm_uBufFastSizeRequest) {
            UTL_LOG("UTL: DRO_VAK_BufferAllocWithCallback Fast Buffer error = %s", UTL_STSNAME(GDI_STS_SIZE));
            sts = GDI_STS_SIZE;
            goto out;
        }
        DRO_VAK_ListItemCount(bp->mm_pstListFast, &kept);
        if (kept) {
            sts = fnFastPop(bp, ppstBuffer);
            if (sts != GDI_STS_OK)
                UTL_LOG("UTL: DRO_VAK_BufferAllocWithCallback DRO_VAK_ListItemPop error = %s", UTL_STSNAME(sts));
            goto out;
        }
        uDataLength = bp->mm_uBufFastSizeRequest;
    }
    if ((uint64_t)uDataLength > (uint64_t)bp->mm_uBufAllocationMax + S_SIZE) {
        UTL_LOG("UTL: DRO_VAK_BufferAllocWithCallback error = %s", UTL_STSNAME(GDI_STS_BUFFER_TOO_BIG));
        sts = GDI_STS_BUFFER_TOO_BIG;
        goto out;
    }
    z = fnUTL_BufferSize(bp, uDataLength);
    L = DRO_VAK_MemBlockLength(z);
    /* A pool without its memory pool draws on the root pool here, whereas DRO_VAK_BufferAllocWait
       refuses with GDI_STS_DESTROY_PENDING. */
    mp = bp->mm_pstMemoryPool ? bp->mm_pstMemoryPool : &gstUTL.mm_stMemoryPoolRoot;
    sts = DRO_VAK_ObjectAndTypeAreValid(mp, GDI_SIG_MEMORYPOOL);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_BufferAllocWithCallback DRO_VAK_ObjectIsValid error = %s", UTL_STSNAME(sts));
        goto out;
    }
    failing = fnUTL_PoolChainFailing(mp, L, &destroying);
    if (destroying) {
        sts = GDI_STS_DESTROY_PENDING;
        goto out;
    }
    /* A blocked request larger than both region sizes is refused at once instead of being queued.
       If it fits either of them it may wait. */
    if (failing && L > gstUTL.mm_uMemoryRegSizeInitUsed && L > gstUTL.mm_uMemoryRegSizeSecondaryAlloc) {
        sts = GDI_STS_REQUEST;
        goto out;
    }
    if (failing == 0) {
        p = fnMemAlloc(L);
        if (p) {
            GDI_MESSAGE *m;
            fnMemChargeBlock(p, mp);
            m = fnUTL_BufferBuild(bp, p, z);
            fnUTL_BufferAccount(bp, m, uDataLength);
            UTL_LOG("UTL: DRO_VAK_BufferAllocWithCallback BufID = %X all/user = %u/%u", m->stBuffer.mm_uBufferId,
                    z - U_SIZE, z - H_SIZE);
            *ppstBuffer = m;
            sts = GDI_STS_OK;
            goto out;
        }
        /* Without waiting, the two shortages are told apart: GDI_STS_TIMEOUT when the limits
           allowed the block but no memory was found, GDI_STS_POOL_MAX when a pool limit stood in
           the way. */
        if (uTimeOut == 0) {
            sts = GDI_STS_TIMEOUT;
            goto out;
        }
        list = gstUTL.mm_pstListPendingPhyMemPool;
    } else {
        if (uTimeOut == 0) {
            UTL_LOG("UTL: DRO_VAK_BufferAllocWithCallback pidreq/fail = 0x%p/0x%p req = %u alloc = %u cur = %u max = "
                    "%u Rt = %s",
                    mp, failing, uDataLength, L, failing->mm_uAllocCur, failing->mm_uAllocMax,
                    UTL_STSNAME(GDI_STS_POOL_MAX));
            sts = GDI_STS_POOL_MAX;
            goto out;
        }
        /* The request waits where room must appear: on the list of the pool that is full, or on
           the global physical memory list when no limit was the obstacle. */
        list = failing->mm_pstListPending;
    }
    /* Registration of a callback request. */
    if (svc->mm_pobMemRequestCBPending == 0 || svc->mm_pobCallbackMultiRequestContext == 0 ||
        svc->mm_pfnTimerIntervalCallback == 0 || svc->mm_pfnCallbackExecute == 0) {
        sts = GDI_STS_INIT;
        goto out;
    }
    cp.mm_pfnOnCallback = pfnCallback;
    cp.mm_pvInstanceValue = pvInstanceValue;
    sts = DRO_VAK_ObjectSubordinateCreate(svc->mm_pobCallbackMultiRequestContext, (void **)&ctx,
                                          sizeof(dstCallbackMultiRequestContext), &cp, 0);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_BufferAllocWithCallback DRO_VAK_ObjectCreate gobCallbackMultiRequestContext error = %s",
                UTL_STSNAME(sts));
        ctx = 0;
        goto out;
    }
    sts = fnUTL_MemRequestCBQueue(svc->mm_pobMemRequestCBPending, ctx, bp, list, L, z, uDataLength, pvInstanceValue,
                                  &req);
    if (sts != GDI_STS_OK) {
        UTL_LOG(req ? "UTL: DRO_VAK_BufferAllocWithCallback DRO_VAK_ListItemAppend error = %s"
                    : "UTL: DRO_VAK_BufferAllocWithCallback DRO_VAK_ObjectCreate gobMemRequestCBPending error = %s",
                UTL_STSNAME(sts));
        goto fail;
    }
    /* The timer is given the context, not the request, and its handle is stored there so that
       fnTimerStop can cancel it. GDI_STS_PENDING is the timer's normal answer and counts as
       success. */
    sts = svc->mm_pfnTimerIntervalCallback(uTimeOut, fnBufferAllocWithCallback_OnTimerIntervalCallback, ctx,
                                           &ctx->pstCallbackContextTimer);
    if (sts != GDI_STS_OK && sts != GDI_STS_PENDING) {
        UTL_LOG("UTL: DRO_VAK_BufferAllocWithCallback fnGeneric_VELR_TimerIntervalCallback error = %s",
                UTL_STSNAME(sts));
        goto fail;
    }
    if (svc->mm_pfnCancelContextCreateAndSet) {
        sts = svc->mm_pfnCancelContextCreateAndSet(ppstCancel, &req->mm_stReqPendHdr);
        if (sts != GDI_STS_OK) {
            UTL_LOG("UTL: DRO_VAK_BufferAllocWithCallback fnVELR_CancelContextCreateAndSet error = %s",
                    UTL_STSNAME(sts));
            goto fail;
        }
    }
    sts = GDI_STS_PENDING;
    goto out;
fail:
    /* Destroying the context takes its request out of its list and destroys
     * it and the timer's cancel context. */
    d = DRO_VAK_ObjectDestroy(ctx);
    /* The cleanup status is kept apart from sts, so the caller learns the first failure and not
       how the cleanup went. */
    if (d != GDI_STS_OK)
        UTL_LOG("UTL: DRO_VAK_BufferAllocWithCallback DRO_VAK_ObjectDestroy error = %s", UTL_STSNAME(d));
    if (ppstCancel)
        *ppstCancel = 0;
out:
    UTL_UNLOCK();
    return sts;
}

/* Takes a request out of its list at its node. */
static GDI_STS fnRequestTakeOut(dstRequestPendingHdr *r, int nMsg)
{
    void *found = 0;
    GDI_STS sts;

    /* A null node means the request is already off its list, which makes a repeated call harmless. */
    if (r->mm_pLNodePendingEntry == 0)
        return GDI_STS_OK;
    sts = DRO_VAK_ListItemRemove(r->mm_pstListPending, r->mm_pLNodePendingEntry, &found);
    r->mm_pLNodePendingEntry = 0;
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: fnGenericWithCallback_OnCallback DRO_VAK_ListItemRemove error = %s", UTL_STSNAME(sts));
        return sts;
    }
    /* The node must have held this very request. Anything else means node and request do not
       belong together, and the result is GDI_STS_FAILED. */
    if (found != (void *)r) {
        UTL_LOG(nMsg ? "UTL: fnGenericWithCallback_OnCallback DRO_VAK_ListItemRemove error: pstMsgRequestCB != "
                       "pstMsgRequestCBRemoved"
                     : "UTL: fnGenericWithCallback_OnCallback DRO_VAK_ListItemRemove error: pstMemRequestCB != "
                       "pstMemRequestCBRemoved");
        return GDI_STS_FAILED;
    }
    return GDI_STS_OK;
}

static GDI_STS fnTimerStop(dstCallbackMultiRequestContext *ctx)
{
    GDI_STS sts;

    if (ctx->pstCallbackContextTimer == 0 || gstUTLRequestServices.mm_pfnCallbackCancel == 0)
        return GDI_STS_OK;
    sts = gstUTLRequestServices.mm_pfnCallbackCancel(ctx->pstCallbackContextTimer, 0);
    /* GDI_STS_NODATA is accepted as well: a timer with nothing left to cancel is as good as
       stopped. */
    if (sts != GDI_STS_OK && sts != GDI_STS_NODATA) {
        UTL_LOG("UTL: fnGenericWithCallback_OnCallback fnGeneric_VELR_CallbackCancel error = %s", UTL_STSNAME(sts));
        return sts;
    }
    return GDI_STS_OK;
}

/* Puts a callback request back to wait on a list. */
static GDI_STS fnRequestRequeue(dstRequestPendingHdr *r, PLIST l)
{
    GDI_STS sts;

    /* The status has to leave GDI_STS_OK, the value that led here, and mm_pstListPending must name
       the new list because fnRequestTakeOut removes the request from the list recorded there. */
    r->mm_uStatus = GDI_STS_PENDING;
    r->mm_pstListPending = l;
    sts = DRO_VAK_ListItemAppend(l, r, &r->mm_pLNodePendingEntry);
    if (sts != GDI_STS_OK)
        UTL_LOG("UTL: fnGenericWithCallback_OnCallback DRO_VAK_ListItemAppend error = %s", UTL_STSNAME(sts));
    return sts;
}

/* Finishes a waiting request of either kind. The status stored in the request says what happened;
   from it the final result is worked out and then either the user's callback is run or the context
   is destroyed quietly. A memory request that still finds no room goes back to waiting and neither
   happens. */
void fnGenericWithCallback_OnCallback(void *pvRequest)
{
    dstRequestPendingHdr *r = (dstRequestPendingHdr *)pvRequest;
    dstCallbackMultiRequestContext *ctx;
    GDI_STS sts, result;
    int runCallback = 1;

    UTL_LOCK();
    sts = DRO_VAK_ObjectIsValid(r);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: fnGenericWithCallback_OnCallback DRO_VAK_ObjectIsValid pstRequestPendingHdr error = %s",
                UTL_STSNAME(sts));
        goto out;
    }
    ctx = r->mm_pstCallbackMultiRequestContext;
    sts = DRO_VAK_ObjectIsValid(ctx);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: fnGenericWithCallback_OnCallback DRO_VAK_ObjectIsValid pstCallbackMultiRequestContext error = %s",
                UTL_STSNAME(sts));
        goto out;
    }
    /* Guards against a second event for the same request while one is handled, such as the timer
       callback arriving with GDI_STS_CANCELLED when fnTimerStop cancels the timer. The flag is
       cleared only when the request is put back to wait. */
    if (ctx->mm_uEventServicing)
        goto out;
    ctx->mm_uEventServicing = 1;
    UTL_LOG("UTL: fnGenericWithCallback_OnCallback ReqID = %X Rt = %s", r->mm_uRequestID, UTL_STSNAME(r->mm_uStatus));

    if (r->mm_stObject.mm_uSignature == GDI_SIG_MEMREQCBPEND) {
        MEM_REQ_CB_PEND *mr = (MEM_REQ_CB_PEND *)r;
        switch (r->mm_uStatus) {
        /* The timer has fired, so unlike the other cases it is not stopped here. */
        case GDI_STS_TIMEOUT:
            result = fnRequestTakeOut(r, 0);
            if (result == GDI_STS_OK)
                result = GDI_STS_TIMEOUT;
            break;
        case GDI_STS_DESTROY_PENDING:
        case GDI_STS_CANCELLED:
            result = fnRequestTakeOut(r, 0);
            if (result == GDI_STS_OK)
                result = fnTimerStop(ctx);
            if (result == GDI_STS_OK)
                result = r->mm_uStatus;
            /* A cancelled request reaches the user's callback only if the cancel asked for it with
               option 1; otherwise the context is destroyed without a word. */
            runCallback = r->mm_uCancelCallOption == 1;
            break;
        case GDI_STS_OK: {
            PBUFFER_POOL bp = mr->mm_pstBufferPool;
            PMEMORY_POOL mp = bp->mm_pstMemoryPool ? bp->mm_pstMemoryPool : &gstUTL.mm_stMemoryPoolRoot;
            PMEMORY_POOL failing;
            int destroying;
            void *p;

            /* Being woken is only a hint that room may exist. The request leaves its list and the
               whole chain is checked again, because another request may have taken the space. */
            fnRequestTakeOut(r, 0);
            failing = fnUTL_PoolChainFailing(mp, mr->mm_uSize, &destroying);
            if (destroying) {
                result = fnTimerStop(ctx);
                if (result == GDI_STS_OK)
                    result = GDI_STS_DESTROY_PENDING;
                break;
            }
            if (failing) {
                /* The obstacle may now be a different pool, so the request moves to that pool's
                   list. Its timer is left running: the original timeout covers the total wait, not
                   each attempt. */
                result = fnRequestRequeue(r, failing->mm_pstListPending);
                if (result == GDI_STS_OK) {
                    ctx->mm_uEventServicing = 0;
                    goto out;
                }
                fnTimerStop(ctx);
                break;
            }
            p = fnMemAlloc(mr->mm_uSize);
            if (p == 0) {
                result = fnRequestRequeue(r, gstUTL.mm_pstListPendingPhyMemPool);
                if (result == GDI_STS_OK) {
                    ctx->mm_uEventServicing = 0;
                    goto out;
                }
                fnTimerStop(ctx);
                break;
            }
            fnMemChargeBlock(p, mp);
            /* The buffer is built and accounted even if the timer could not be stopped, since
               DRO_VAK_BufferFree needs a complete header and a matching charge to take it back. */
            result = fnTimerStop(ctx);
            {
                GDI_MESSAGE *m = fnUTL_BufferBuild(bp, p, mr->mm_uFreeSpaceAllocSize);
                /* Counted as the free will credit it back. */
                fnUTL_BufferAccount(bp, m, mr->mm_uDataLength);
                if (result == GDI_STS_OK) {
                    UTL_LOG("UTL: fnGenericWithCallback_OnCallback alloc BufID = %X all/user = %u/%u",
                            m->stBuffer.mm_uBufferId, mr->mm_uFreeSpaceAllocSize - U_SIZE,
                            mr->mm_uFreeSpaceAllocSize - H_SIZE);
                    ctx->mm_stCallbackParms.mm_unParms.mm_stBuffer.mm_pstMsgBuffer = m;
                } else {
                    /* The requester is told of the failure without a buffer:
                     * the block goes back rather than leaking. */
                    DRO_VAK_BufferFree(m);
                }
            }
            break;
        }
        default:
            UTL_LOG("UTL: BufferAllocWithCallback_OnCallback error pstMemRequestCB->mm_stReqPendHdr.mm_uStatus = %s",
                    UTL_STSNAME(r->mm_uStatus));
            fnRequestTakeOut(r, 0);
            fnTimerStop(ctx);
            result = GDI_STS_FAILED;
            break;
        }
    } else if (r->mm_stObject.mm_uSignature == GDI_SIG_MSGREQCBPEND) {
        dstMsgRequestCBPending *qr = (dstMsgRequestCBPending *)r;
        /* Set before the status is looked at, so the callback receives the session handle for
           failures too. */
        ctx->mm_stCallbackParms.mm_unParms.mm_stMsg.mm_hSessionHandleReturned = qr->mm_hSession;
        switch (r->mm_uStatus) {
        case GDI_STS_TIMEOUT:
            result = fnRequestTakeOut(r, 1);
            if (result == GDI_STS_OK)
                result = GDI_STS_TIMEOUT;
            break;
        case GDI_STS_CANCELLED:
            result = fnRequestTakeOut(r, 1);
            if (result == GDI_STS_OK)
                result = fnTimerStop(ctx);
            if (result == GDI_STS_OK)
                result = GDI_STS_CANCELLED;
            runCallback = r->mm_uCancelCallOption == 1;
            break;
        /* Nothing is allocated or taken off a list for a message request here; only the timer is
           left to stop. A status of GDI_STS_DESTROY_PENDING has no case of its own and ends as
           GDI_STS_FAILED. */
        case GDI_STS_OK:
            result = fnTimerStop(ctx);
            break;
        default:
            UTL_LOG("UTL: fnGenericWithCallback_OnCallback error pstMsgRequestCB->mm_stReqPendHdr.mm_uStatus = %s",
                    UTL_STSNAME(r->mm_uStatus));
            result = GDI_STS_FAILED;
            break;
        }
    } else {
        UTL_LOG("UTL: fnGenericWithCallback_OnCallback error pstRequestPendingHdr->mm_stObject.mm_uSignature = 0x%X",
                r->mm_stObject.mm_uSignature);
        result = GDI_STS_SIGNATURE;
    }

    /* Timeout, cancel and pending destroy are ordinary endings and are not logged as errors. */
    if (result != GDI_STS_OK && result != GDI_STS_TIMEOUT && result != GDI_STS_CANCELLED &&
        result != GDI_STS_DESTROY_PENDING)
        UTL_LOG("UTL: fnGenericWithCallback_OnCallback callback termination error = %s", UTL_STSNAME(result));
    /* Stored before the callback is started, which reads its status from these parameters. */
    ctx->mm_stCallbackParms.mm_uStatus = result;
    if (runCallback && gstUTLRequestServices.mm_pfnCallbackExecute) {
        sts = gstUTLRequestServices.mm_pfnCallbackExecute(r);
        if (sts != GDI_STS_OK && sts != GDI_STS_PENDING)
            UTL_LOG("UTL: fnGenericWithCallback_OnCallback fnVELR_CallbackExecute error = %s", UTL_STSNAME(sts));
    } else {
        /* No callback will run, so what it would have consumed is disposed of here. The instance
           value is fetched first because it lives in the context destroyed below; it is destroyed
           itself only for a memory request and only if it is a link object. */
        void *link = ctx->mm_stCallbackParms.mm_pvCallbackInstanceValueReturned;
        if (ctx->mm_pstMemRequestCBPending && DRO_VAK_ObjectAndTypeAreValid(link, GDI_SIG_TOVPKTREQCBLINK) == GDI_STS_OK) {
            sts = DRO_VAK_ObjectDestroy(link);
            if (sts != GDI_STS_OK)
                UTL_LOG("UTL: fnGenericWithCallback_OnCallback DRO_VAK_ObjectDestroy error = %s", UTL_STSNAME(sts));
        }
        sts = DRO_VAK_ObjectDestroy(ctx);
        if (sts != GDI_STS_OK)
            UTL_LOG("UTL: fnGenericWithCallback_OnCallback DRO_VAK_ObjectDestroy error = %s", UTL_STSNAME(sts));
    }
out:
    UTL_UNLOCK();
}

/* Timer end of the callback allocation. It translates a timeout or a cancel into the request's
   status and passes the request on; other statuses are logged and ignored. The return value is
   always 0. */
uint32_t fnBufferAllocWithCallback_OnTimerIntervalCallback(GDI_STS uStatus, void *pvInstanceValue)
{
    dstCallbackMultiRequestContext *ctx = (dstCallbackMultiRequestContext *)pvInstanceValue;
    GDI_STS sts;

    if (uStatus != GDI_STS_TIMEOUT && uStatus != GDI_STS_CANCELLED)
        UTL_LOG("UTL: fnBufferAllocWithCallback_OnTimerIntervalCallback error: uStatus != GDI_STS_TIMEOUT");
    /* The context may have been destroyed before the timer event arrives, so it is validated
       before use. */
    sts = DRO_VAK_ObjectAndTypeAreValid(ctx, GDI_SIG_CBMULTIREQCONTEXT);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: fnBufferAllocWithCallback_OnTimerIntervalCallback DRO_VAK_ObjectAndTypeAreValid error = %s",
                UTL_STSNAME(sts));
        return 0;
    }
    if (uStatus != GDI_STS_TIMEOUT && uStatus != GDI_STS_CANCELLED)
        return 0;
    if (ctx->mm_pstMemRequestCBPending == 0)
        return 0;
    /* The status must be in place before the call, as fnGenericWithCallback_OnCallback takes its
       branch from it. */
    ctx->mm_pstMemRequestCBPending->mm_stReqPendHdr.mm_uStatus = uStatus;
    fnGenericWithCallback_OnCallback(ctx->mm_pstMemRequestCBPending);
    return 0;
}
