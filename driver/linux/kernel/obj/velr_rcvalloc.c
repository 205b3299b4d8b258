/* Receive-or-allocate waits: a sender that waits for whichever comes first,
 * a message on its own session or room in its output pool.
 *
 * The waiting forms put two requests on one sleep handle: a waiting message
 * request in the session's pending list (completed by the router's dispatch)
 * and a waiting memory request in the pending list of the memory pool that
 * limits the allocation, or in the driver memory's physical wait list
 * (completed by the frees of the memory pools). One wake-up ends the sleep
 * whichever side caused it; the side that completed is then judged, and a
 * side that lost a race (another receiver took the message, another waiter
 * took the memory) waits again for what is left of the caller's time-out.
 *
 * The callback forms tie a callback message request and a callback memory
 * request to one multi-request context with one timer: the first completion
 * wins and the context's destruction takes the other requests out of their
 * lists, so the caller's callback runs exactly once. */
#include "velr_rcvalloc.h"

#define RA_H_SIZE ((uint32_t)sizeof(GDI_MESSAGE))
#define RA_S_SIZE ((uint32_t)sizeof(GDI_SEGMENT))
#define RA_U_SIZE ((uint32_t)sizeof(BUFFER))
#define RA_SEGH DRO_VAK_PKT_SEGMENT_HEADER

/* Largest packet data length: the packet's length field has 16 bits. */
#define RA_PKT_LEN_MAX 0xFFFFu

static int fnStsNotObtained(GDI_STS sts)
{
    return sts == GDI_STS_NODATA || sts == GDI_STS_BLOCKED || sts == GDI_STS_PENDING;
}

/* The session's address for the trace, or zeros for no valid session. */
static TOVKANOR_ADDRESS fnRcvAllocAddr(dstSession *hSession)
{
    TOVKANOR_ADDRESS a;

    DRO_VAK_RtMemFill(&a, 0, sizeof(a));
    if (DRO_VAK_ObjectAndTypeAreValid(hSession, GDI_SIG_SESSION) == GDI_STS_OK)
        a = hSession->mm_stMASupported;
    return a;
}

/* ---- memory wait ------------------------------------------------------------------ */

/* The state of one memory wait: its two requests on one sleep handle. */
typedef struct dstRcvAllocWait {
    dstSession *mm_hSession;
    TOVKANOR_ADDRESS mm_stMA;                /* the session's address, for the trace after it went away */
    PMEMORY_POOL mm_pstPool;                 /* the pool asked (the root for none) */
    PMEMORY_POOL mm_pstPoolLimiting;         /* the pool whose list holds the memory request, or null */
    dstMsgRequestPending *mm_pstMsgReq;
    MEM_REQ_PEND *mm_pstMemReq;
    GDI_SLEEP_HANDLE mm_hSleep;
    uint32_t mm_uBlkLen;                     /* block length charged for the request */
    uint32_t mm_uTimeStart;
} dstRcvAllocWait;

/* Takes a request out of the list it waits in. GDI_STS_FAILED when the list
 * held another object at its node. */
static GDI_STS fnRcvAllocUnlink(dstRequestPendingHdr *r)
{
    void *found = 0;
    GDI_STS sts;

    if (r->mm_pLNodePendingEntry == 0)
        return GDI_STS_OK;
    if (r->mm_pLNodePendingEntry->mm_pListIn != r->mm_pstListPending ||
        r->mm_pLNodePendingEntry->mm_vpListObject != (void *)r) {
        r->mm_pLNodePendingEntry = 0;
        return GDI_STS_FAILED;
    }
    sts = DRO_VAK_ListItemRemove(r->mm_pstListPending, r->mm_pLNodePendingEntry, &found);
    r->mm_pLNodePendingEntry = 0;
    if (sts != GDI_STS_OK)
        return sts;
    return found == (void *)r ? GDI_STS_OK : GDI_STS_FAILED;
}

/* Queues the waiting message request on the session. */
static GDI_STS fnRcvAllocMsgReqQueue(dstRcvAllocWait *w)
{
    dstRequestPendingHdr *r = &w->mm_pstMsgReq->mm_stReqPendHdr;

    r->mm_uStatus = GDI_STS_PENDING;
    r->mm_pstListPending = w->mm_hSession->mm_pstMsgRequestPendingList;
    return DRO_VAK_ListItemAppend(r->mm_pstListPending, w->mm_pstMsgReq, &r->mm_pLNodePendingEntry);
}

/* Queues the waiting memory request (created the first time) on a list. */
static GDI_STS fnRcvAllocMemReqQueue(dstRcvAllocWait *w, PLIST l)
{
    dstRequestPendingHdr *r;
    GDI_STS sts;

    if (w->mm_pstMemReq == 0) {
        sts = DRO_VAK_ObjectSubordinateCreate(&gobMemRequestPending, (void **)&w->mm_pstMemReq, sizeof(MEM_REQ_PEND),
                                              0, 0);
        if (sts != GDI_STS_OK) {
            VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_MemAllocPool_Wait DRO_VAK_ObjectCreate error = %s",
                     UTL_STSNAME(sts));
            w->mm_pstMemReq = 0;
            return sts;
        }
        r = &w->mm_pstMemReq->mm_stReqPendHdr;
        r->mm_pfnCallback = 0;
        r->mm_pvInstanceDataRequestor = 0;
        r->mm_uRequestID = 0;
        r->mm_uCancelCallOption = 0;
        r->mm_pstCallbackMultiRequestContext = 0;
        r->mm_pLNodePendingEntry = 0;
        w->mm_pstMemReq->mm_uTimeStart = w->mm_uTimeStart;
    }
    r = &w->mm_pstMemReq->mm_stReqPendHdr;
    r->mm_hSleep = w->mm_hSleep;
    r->mm_uStatus = GDI_STS_PENDING;
    r->mm_pstListPending = l;
    w->mm_pstMemReq->mm_uSize = w->mm_uBlkLen;
    sts = DRO_VAK_ListItemAppend(l, w->mm_pstMemReq, &r->mm_pLNodePendingEntry);
    if (sts != GDI_STS_OK)
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_MemAllocPool_Wait DRO_VAK_ListItemAppend error = %s",
                 UTL_STSNAME(sts));
    return sts;
}

/* A free that completed our memory request counted the room as ours and
 * left the requests behind it waiting. When we do not take that room (a
 * message won), the requests of the same list are served as the free would
 * have served them: those that fit are completed (sleepers woken, callback
 * requests run); each checks the room again when it runs, so a wake-up too
 * many costs nothing. The pool is null for the physical wait list, where
 * every request is woken to look for itself. */
static void fnRcvAllocMemPassOn(PLIST l, PMEMORY_POOL pool)
{
    uint32_t n, i, promised = 0;

    if (l == 0 || l->mm_uSignature != GDI_SIG_LIST)
        return;
    n = l->mm_uItemCountCurrent;
    for (i = 0; i < n; i++) {
        dstRequestPendingHdr *req = 0;
        uint32_t size;

        if (DRO_VAK_ListItemRemoveFirst(l, (void **)&req) != GDI_STS_OK || req == 0)
            break;
        req->mm_pLNodePendingEntry = 0;
        if (DRO_VAK_ObjectIsValid(req) != GDI_STS_OK)
            continue;
        size = req->mm_stObject.mm_uSignature == GDI_SIG_MEMREQCBPEND ? ((MEM_REQ_CB_PEND *)req)->mm_uSize
                                                                      : ((MEM_REQ_PEND *)req)->mm_uSize;
        if (pool && (uint64_t)pool->mm_uAllocCur + promised + size > pool->mm_uAllocMax) {
            req->mm_pstListPending = l;
            if (DRO_VAK_ListItemAppend(l, req, &req->mm_pLNodePendingEntry) != GDI_STS_OK)
                VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_MemAllocPool_Wait DRO_VAK_ListItemAppend error");
            continue;
        }
        req->mm_uStatus = GDI_STS_OK;
        if (req->mm_stObject.mm_uSignature == GDI_SIG_MEMREQCBPEND) {
            if (req->mm_pfnCallback)
                req->mm_pfnCallback(req);
        } else if (req->mm_hSleep) {
            promised += size;
            VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_MemAllocPool_Wait pass on Wakeup SlpHd = 0x%p", req->mm_hSleep);
            GDI_SYS_Wakeup(req->mm_hSleep);
        }
        if (l->mm_uSignature != GDI_SIG_LIST)
            break; /* a completion destroyed the pool */
    }
}

/* Takes the memory request out of its list and destroys it (handing on room
 * that a free meant for it when the wait did not use it). A pool whose
 * deferred destruction only waited for this request completes it. */
static GDI_STS fnRcvAllocMemReqDrop(dstRcvAllocWait *w, int nUsed)
{
    GDI_STS sts = GDI_STS_OK;
    PMEMORY_POOL lim = w->mm_pstPoolLimiting;
    dstRequestPendingHdr *q;

    if (w->mm_pstMemReq == 0)
        return GDI_STS_OK;
    q = &w->mm_pstMemReq->mm_stReqPendHdr;
    if (!nUsed && q->mm_uStatus == GDI_STS_OK && q->mm_pLNodePendingEntry == 0)
        fnRcvAllocMemPassOn(q->mm_pstListPending,
                            lim && DRO_VAK_ObjectAndTypeAreValid(lim, GDI_SIG_MEMORYPOOL) == GDI_STS_OK ? lim : 0);
    sts = fnRcvAllocUnlink(q);
    if (sts != GDI_STS_OK)
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_MemAllocPool_Wait memory request not found in its list");
    w->mm_pstMemReq->mm_stReqPendHdr.mm_hSleep = 0;
    DRO_VAK_ObjectDestroy(w->mm_pstMemReq);
    w->mm_pstMemReq = 0;
    w->mm_pstPoolLimiting = 0;
    if (lim && DRO_VAK_ObjectAndTypeAreValid(lim, GDI_SIG_MEMORYPOOL) == GDI_STS_OK && lim->mm_uDestroyPending &&
        lim->mm_uAllocCur == 0 && lim->mm_uSubordinateCount == 0 && lim->mm_pstListPending &&
        lim->mm_pstListPending->mm_uItemCountCurrent == 0)
        DRO_VAK_MemPoolDestroy(lim);
    return sts;
}

/* One attempt at the memory side (steps of the pool walk): GDI_STS_OK with
 * *ppvMem, GDI_STS_PENDING with the memory request queued, or a failure. */
static GDI_STS fnRcvAllocMemTry(dstRcvAllocWait *w, void **ppvMem)
{
    PMEMORY_POOL p, limiting = 0;
    void *mem;

    /* A pool may have gone away while we slept (its destruction did not wait
     * for us when another pool of the chain held our request). */
    if (DRO_VAK_ObjectAndTypeAreValid(w->mm_pstPool, GDI_SIG_MEMORYPOOL) != GDI_STS_OK)
        return GDI_STS_DESTROY_PENDING;
    for (p = w->mm_pstPool; p; p = p->pstMemoryPoolParent) {
        if (p->mm_uDestroyPending)
            return GDI_STS_DESTROY_PENDING;
        if (limiting == 0 && (uint64_t)p->mm_uAllocCur + w->mm_uBlkLen > p->mm_uAllocMax)
            limiting = p;
    }
    if (limiting) {
        if (w->mm_uBlkLen > gstUTL.mm_uMemoryRegSizeInitUsed && w->mm_uBlkLen > gstUTL.mm_uMemoryRegSizeSecondaryAlloc)
            return GDI_STS_REQUEST;
        w->mm_pstPoolLimiting = limiting;
        return fnRcvAllocMemReqQueue(w, limiting->mm_pstListPending) == GDI_STS_OK ? GDI_STS_PENDING : GDI_STS_FAILED;
    }
    mem = fnMemAlloc(w->mm_uBlkLen);
    if (mem) {
        fnMemChargeBlock(mem, w->mm_pstPool);
        *ppvMem = mem;
        return GDI_STS_OK;
    }
    w->mm_pstPoolLimiting = 0;
    return fnRcvAllocMemReqQueue(w, gstUTL.mm_pstListPendingPhyMemPool) == GDI_STS_OK ? GDI_STS_PENDING
                                                                                       : GDI_STS_FAILED;
}

/* What is left of the caller's time-out. */
static uint32_t fnRcvAllocRest(uint32_t uStart, uint32_t uTimeOut)
{
    uint32_t elapsed;

    if (uTimeOut == GDI_SYS_TIMEOUT_INFINITE)
        return GDI_SYS_TIMEOUT_INFINITE;
    elapsed = GDI_SYS_ClockMillisecondGet() - uStart;
    return elapsed < uTimeOut ? uTimeOut - elapsed : 0;
}

void GDI_APL_VELR_MsgReceive_MemAllocPool_Wait(dstSession *hSession, PMEMORY_POOL hMemoryPool, uint32_t uSize,
                                               uint32_t uTimeOut, GDI_MESSAGE **ppstMsg, void **ppvInstance,
                                               void **ppvMemory, GDI_STS *puStsMsg, GDI_STS *puStsMem)
{
    dstRcvAllocWait w;
    dstRequestPendingHdr *mr;
    GDI_MESSAGE *msg = 0;
    void *mem = 0;
    GDI_STS stsMsg, stsMem = GDI_STS_PENDING, sts, slp;
    int sessionGone = 0;
    uint32_t rest;

    if (ppstMsg)
        *ppstMsg = 0;
    if (ppvMemory)
        *ppvMemory = 0;
    if (uTimeOut == GDI_SYS_TIMEOUT_INFINITE)
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_MemAllocPool_Wait t_o = max");
    else
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_MemAllocPool_Wait t_o = %u", uTimeOut);
    UTL_LOCK();
    DRO_VAK_RtMemFill(&w, 0, sizeof(w));
    w.mm_hSession = hSession;
    w.mm_pstPool = hMemoryPool ? hMemoryPool : &gstUTL.mm_stMemoryPoolRoot;
    stsMsg = ppstMsg ? GDI_APL_VELR_MsgReceive(hSession, &msg, ppvInstance) : GDI_STS_INVALID_VALUE;
    if (ppvMemory == 0) {
        stsMem = GDI_STS_INVALID_VALUE;
    } else if (gstUTL.mm_uMemDeclared != GDI_VALUE_MEMORY_DECLARE_CALLED) {
        stsMem = GDI_STS_INIT;
    } else if ((sts = DRO_VAK_ObjectAndTypeAreValid(w.mm_pstPool, GDI_SIG_MEMORYPOOL)) != GDI_STS_OK) {
        stsMem = sts;
    } else {
        mem = DRO_VAK_MemAllocPool(hMemoryPool, uSize);
        if (mem)
            stsMem = GDI_STS_OK;
    }
    /* Wait only when neither side got anything and both can still succeed. */
    if (stsMsg == GDI_STS_OK || stsMem == GDI_STS_OK || uTimeOut == 0 ||
        (stsMsg != GDI_STS_NODATA && stsMsg != GDI_STS_BLOCKED) || stsMem != GDI_STS_PENDING) {
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_MemAllocPool_Wait RtMsg = %s RtMem = %s", UTL_STSNAME(stsMsg),
                 UTL_STSNAME(stsMem));
        goto out;
    }

    w.mm_stMA = hSession->mm_stMASupported;
    w.mm_uBlkLen = DRO_VAK_MemBlockLength(uSize);
    sts = GDI_SYS_SleepHandleGet(&w.mm_hSleep);
    if (sts != GDI_STS_OK) {
        stsMsg = stsMem = sts;
        goto done;
    }
    sts = DRO_VAK_ObjectSubordinateCreate(&gobMsgRequestPending, (void **)&w.mm_pstMsgReq, 0, hSession, 0);
    if (sts != GDI_STS_OK) {
        w.mm_pstMsgReq = 0;
        stsMsg = stsMem = sts;
        goto done;
    }
    mr = &w.mm_pstMsgReq->mm_stReqPendHdr;
    mr->mm_pvInstanceDataRequestor = hSession;
    mr->mm_hSleep = w.mm_hSleep;
    sts = fnRcvAllocMsgReqQueue(&w);
    if (sts != GDI_STS_OK) {
        stsMsg = stsMem = sts;
        goto done;
    }
    stsMsg = GDI_STS_NODATA;
    w.mm_uTimeStart = GDI_SYS_ClockMillisecondGet();

    for (;;) {
        /* The memory side: take memory now or queue the memory request. */
        if (w.mm_pstMemReq == 0 || w.mm_pstMemReq->mm_stReqPendHdr.mm_pLNodePendingEntry == 0) {
            sts = fnRcvAllocMemTry(&w, &mem);
            if (sts == GDI_STS_OK) {
                stsMem = GDI_STS_OK;
                /* A message that came meanwhile is received as well. */
                if (mr->mm_uStatus == GDI_STS_OK) {
                    stsMsg = GDI_APL_VELR_MsgReceive(hSession, &msg, 0);
                    if (stsMsg == GDI_STS_BLOCKED)
                        stsMsg = GDI_STS_NODATA;
                }
                VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_MemAllocPool_Wait 99 RtMsg = %s RtMem = %s",
                         UTL_STSNAME(stsMsg), UTL_STSNAME(stsMem));
                break;
            }
            if (sts != GDI_STS_PENDING) {
                stsMem = sts;
                break;
            }
        }

        /* Sleep for what is left of the caller's time-out. */
        rest = fnRcvAllocRest(w.mm_uTimeStart, uTimeOut);
        if (rest == 0)
            slp = GDI_STS_TIMEOUT;
        else
            slp = GDI_SYS_Sleep(w.mm_hSleep, rest);
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_MemAllocPool_Wait (%02X %02X %02X %02X) Awake SlpHd = 0x%p Rt = %s",
                 VELR_MA(w.mm_stMA), w.mm_hSleep, UTL_STSNAME(slp));

        /* The message side first: a message wins over memory. */
        if (mr->mm_uStatus == GDI_STS_CANCELLED) {
            /* The session was destroyed: it must not be touched again. */
            sessionGone = 1;
            mr->mm_pLNodePendingEntry = 0;
            stsMsg = GDI_STS_CANCELLED;
            stsMem = GDI_STS_NODATA;
            break;
        }
        if (mr->mm_uStatus == GDI_STS_OK) {
            if (mr->mm_pLNodePendingEntry) {
                /* Completed, yet still listed: not a state it can have. */
                stsMsg = GDI_STS_FAILED;
                break;
            }
            stsMsg = GDI_APL_VELR_MsgReceive(hSession, &msg, 0);
            if (stsMsg == GDI_STS_OK)
                break;
            if (stsMsg != GDI_STS_NODATA && stsMsg != GDI_STS_BLOCKED)
                break;
            /* Another receiver was faster: wait again, for the rest only. */
            VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_MemAllocPool_Wait requeue request");
            stsMsg = GDI_STS_NODATA;
            sts = fnRcvAllocMsgReqQueue(&w);
            if (sts != GDI_STS_OK) {
                stsMsg = sts;
                break;
            }
        } else if (mr->mm_uStatus != GDI_STS_PENDING) {
            stsMsg = GDI_STS_FAILED;
            break;
        }

        /* Then the memory side. */
        if (w.mm_pstMemReq) {
            dstRequestPendingHdr *q = &w.mm_pstMemReq->mm_stReqPendHdr;
            if (q->mm_uStatus == GDI_STS_OK) {
                if (q->mm_pLNodePendingEntry) {
                    stsMem = GDI_STS_FAILED;
                    break;
                }
                /* Memory was released for us: try again (re-queued when a
                 * limit still applies). */
                continue;
            }
            if (q->mm_uStatus == GDI_STS_CANCELLED || q->mm_uStatus == GDI_STS_DESTROY_PENDING) {
                stsMem = q->mm_uStatus;
                break;
            }
            if (q->mm_uStatus != GDI_STS_PENDING) {
                stsMem = GDI_STS_FAILED;
                break;
            }
        }
        if (slp == GDI_STS_TIMEOUT || slp == GDI_STS_INTR) {
            stsMsg = stsMem = slp;
            break;
        }
        if (slp != GDI_STS_OK) {
            stsMsg = stsMem = slp;
            break;
        }
        /* Woken with both still pending (the message was taken by another
         * receiver): go round for what is left. */
    }

done:
    if (w.mm_pstMemReq)
        fnRcvAllocMemReqDrop(&w, stsMem == GDI_STS_OK);
    if (w.mm_pstMsgReq) {
        if (!sessionGone && fnRcvAllocUnlink(&w.mm_pstMsgReq->mm_stReqPendHdr) != GDI_STS_OK) {
            VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_MemAllocPool_Wait message request not found in its list");
            if (stsMsg != GDI_STS_OK)
                stsMsg = GDI_STS_FAILED;
        }
        w.mm_pstMsgReq->mm_stReqPendHdr.mm_hSleep = 0;
        DRO_VAK_ObjectDestroy(w.mm_pstMsgReq);
    }
    if (w.mm_hSleep)
        GDI_SYS_SleepHandleFree(w.mm_hSleep);
    VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_MemAllocPool_Wait RtMsg = %s RtMem = %s", UTL_STSNAME(stsMsg),
             UTL_STSNAME(stsMem));
out:
    if (stsMem == GDI_STS_OK && ppvMemory)
        *ppvMemory = mem;
    else if (mem)
        DRO_VAK_MemFree(mem);
    if (stsMsg == GDI_STS_OK)
        *ppstMsg = msg;
    UTL_UNLOCK();
    if (puStsMsg)
        *puStsMsg = stsMsg;
    if (puStsMem)
        *puStsMem = stsMem;
}

/* Makes the buffer obtained for a packet wait a packet buffer: appends its
 * packet segment and hands it out, or gives it back when the segment cannot
 * be appended (the outputs then stay empty). */
static GDI_STS fnRcvAllocPacketFinish(GDI_MESSAGE *buf, uint32_t uPktDataLength, GDI_MESSAGE **ppstPktBuffer,
                                      void **ppvPktData, GDI_SEGMENT **ppstSegment)
{
    GDI_STS sts = fnUTL_TovPktSegmentAdd(buf, uPktDataLength, ppvPktData, ppstSegment);

    if (sts == GDI_STS_OK) {
        *ppstPktBuffer = buf;
        return GDI_STS_OK;
    }
    DRO_VAK_BufferFree(buf);
    if (ppvPktData)
        *ppvPktData = 0;
    if (ppstSegment)
        *ppstSegment = 0;
    return sts;
}

/* ---- buffer and packet-buffer waits --------------------------------------------------- */

/* The data length every allocation of the pool uses (fast mode makes every
 * allocation with the fast length). */
static uint32_t fnRcvAllocDataLength(PBUFFER_POOL bp, uint32_t uDataLength)
{
    return bp->mm_uFastBuffers ? bp->mm_uBufFastSizeRequest : uDataLength;
}

void GDI_APL_VELR_MsgReceive_BufferAlloc_Wait(dstSession *hSession, PBUFFER_POOL hBufferPool, uint32_t uDataLength,
                                              uint32_t uTimeOut, GDI_MESSAGE **ppstMsg, void **ppvInstance,
                                              GDI_MESSAGE **ppstBuffer, GDI_STS *puStsMsg, GDI_STS *puStsBuf)
{
    GDI_MESSAGE *msg = 0, *buf = 0;
    TOVKANOR_ADDRESS stMA;
    GDI_STS stsMsg, stsBuf;
    int waited = 0;

    if (ppstMsg)
        *ppstMsg = 0;
    if (ppstBuffer)
        *ppstBuffer = 0;
    if (uTimeOut == GDI_SYS_TIMEOUT_INFINITE)
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_BufferAlloc_Wait t_o = max");
    else
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_BufferAlloc_Wait t_o = %u", uTimeOut);
    UTL_LOCK();
    stMA = fnRcvAllocAddr(hSession);
    stsMsg = ppstMsg ? GDI_APL_VELR_MsgReceive(hSession, &msg, ppvInstance) : GDI_STS_INVALID_VALUE;
    stsBuf = ppstBuffer ? DRO_VAK_BufferAllocWait(hBufferPool, &buf, uDataLength, 0) : GDI_STS_INVALID_VALUE;
    /* Only a pool at its limit or out of memory is worth waiting for. */
    if (stsMsg != GDI_STS_OK && stsBuf != GDI_STS_OK && uTimeOut != 0 &&
        (stsMsg == GDI_STS_NODATA || stsMsg == GDI_STS_BLOCKED) &&
        (stsBuf == GDI_STS_POOL_MAX || stsBuf == GDI_STS_TIMEOUT)) {
        PBUFFER_POOL bp = hBufferPool;
        uint32_t len = fnRcvAllocDataLength(bp, uDataLength);

        waited = 1;
        if ((uint64_t)len > (uint64_t)bp->mm_uBufAllocationMax + RA_S_SIZE) {
            stsBuf = GDI_STS_BUFFER_TOO_BIG;
        } else if (bp->mm_pstMemoryPool == 0) {
            stsBuf = GDI_STS_DESTROY_PENDING;
        } else {
            uint32_t z = fnUTL_BufferSize(bp, len);
            void *mem = 0;
            GDI_STS stsMem;

            GDI_APL_VELR_MsgReceive_MemAllocPool_Wait(hSession, bp->mm_pstMemoryPool, z, uTimeOut, &msg, 0, &mem,
                                                      &stsMsg, &stsMem);
            if (stsMem == GDI_STS_OK && DRO_VAK_ObjectAndTypeAreValid(bp, GDI_SIG_BUFFERPOOL) != GDI_STS_OK) {
                /* The pool went away while we slept: the block was charged
                 * to a pool that no longer exists. */
                DRO_VAK_MemFree(mem);
                mem = 0;
                stsMem = GDI_STS_DESTROY_PENDING;
            }
            if (stsMem == GDI_STS_OK) {
                buf = fnUTL_BufferBuild(bp, mem, z);
                fnUTL_BufferAccount(bp, buf, len);
                VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_BufferAlloc_Wait BufID = %X all/user = %u/%u",
                         buf->stBuffer.mm_uBufferId, z - RA_U_SIZE, z - RA_H_SIZE);
                stsBuf = GDI_STS_OK;
            } else {
                stsBuf = stsMem;
            }
        }
    }
    if (!waited) {
        if (stsMsg == GDI_STS_BLOCKED || stsMsg == GDI_STS_PENDING)
            stsMsg = GDI_STS_NODATA;
        if (stsBuf == GDI_STS_POOL_MAX)
            stsBuf = GDI_STS_NODATA;
    }
    if (stsMsg == GDI_STS_OK)
        *ppstMsg = msg;
    if (stsBuf == GDI_STS_OK)
        *ppstBuffer = buf;
    if (stsMsg == GDI_STS_OK || fnStsNotObtained(stsMsg))
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_BufferAlloc_Wait (%02X %02X %02X %02X) RtMsg = %s RtBuf = %s",
                 VELR_MA(stMA), UTL_STSNAME(stsMsg), UTL_STSNAME(stsBuf));
    else
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_BufferAlloc_Wait RtMsg = %s RtBuf = %s", UTL_STSNAME(stsMsg),
                 UTL_STSNAME(stsBuf));
    UTL_UNLOCK();
    if (puStsMsg)
        *puStsMsg = stsMsg;
    if (puStsBuf)
        *puStsBuf = stsBuf;
}

void GDI_APL_VELR_MsgReceive_TovPktAlloc_Wait(dstSession *hSession, PBUFFER_POOL hBufferPool,
                                              uint32_t uPktDataLength, uint32_t uTimeOut, GDI_MESSAGE **ppstMsg,
                                              void **ppvInstance, GDI_MESSAGE **ppstPktBuffer, void **ppvPktData,
                                              GDI_SEGMENT **ppstSegment, GDI_STS *puStsMsg, GDI_STS *puStsPkt)
{
    GDI_MESSAGE *buf = 0;
    TOVKANOR_ADDRESS stMA;
    GDI_STS stsMsg, stsPkt;

    if (ppvPktData)
        *ppvPktData = 0;
    if (ppstSegment)
        *ppstSegment = 0;
    if (ppstPktBuffer)
        *ppstPktBuffer = 0;
    if (uTimeOut == GDI_SYS_TIMEOUT_INFINITE)
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_TovPktAlloc_Wait t_o = max");
    else
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_TovPktAlloc_Wait t_o = %u", uTimeOut);
    UTL_LOCK();
    stMA = fnRcvAllocAddr(hSession);
    if (uPktDataLength > RA_PKT_LEN_MAX) {
        /* No packet length field can say it: never wait for it. */
        if (ppstMsg)
            *ppstMsg = 0;
        stsMsg = ppstMsg ? GDI_APL_VELR_MsgReceive(hSession, ppstMsg, ppvInstance) : GDI_STS_INVALID_VALUE;
        if (stsMsg == GDI_STS_BLOCKED)
            stsMsg = GDI_STS_NODATA;
        stsPkt = GDI_STS_BUFFER_TOO_BIG;
    } else {
        GDI_APL_VELR_MsgReceive_BufferAlloc_Wait(hSession, hBufferPool, uPktDataLength + RA_SEGH, uTimeOut, ppstMsg,
                                                 ppvInstance, ppstPktBuffer ? &buf : 0, &stsMsg, &stsPkt);
    }
    if (stsPkt == GDI_STS_OK)
        stsPkt = fnRcvAllocPacketFinish(buf, uPktDataLength, ppstPktBuffer, ppvPktData, ppstSegment);
    if (stsMsg == GDI_STS_OK || fnStsNotObtained(stsMsg))
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_TovPktAlloc_Wait (%02X %02X %02X %02X) RtMsg = %s RtPkt = %s",
                 VELR_MA(stMA), UTL_STSNAME(stsMsg), UTL_STSNAME(stsPkt));
    else
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_TovPktAlloc_Wait RtMsg = %s RtPkt = %s", UTL_STSNAME(stsMsg),
                 UTL_STSNAME(stsPkt));
    UTL_UNLOCK();
    if (puStsMsg)
        *puStsMsg = stsMsg;
    if (puStsPkt)
        *puStsPkt = stsPkt;
}

/* ---- callback forms ---------------------------------------------------------------- */

void GDI_APL_VELR_MsgReceive_BufferAlloc_WithCallback(dstSession *hSession, PBUFFER_POOL hBufferPool,
                                                      uint32_t uDataLength, void *pvCallbackInstance,
                                                      uint32_t uTimeOut, PFN_CALLBACK_PARMS pfnCallback,
                                                      GDI_MESSAGE **ppstMsg, void **ppvInstance,
                                                      GDI_MESSAGE **ppstBuffer, dstCallbackContext **ppstCancel,
                                                      GDI_STS *puStsMsg, GDI_STS *puStsBuf)
{
    dstCallbackMultiRequestContextOnCreateParams cp;
    dstCallbackMultiRequestContext *ctx = 0;
    dstMsgRequestCBPending *mreq = 0;
    MEM_REQ_CB_PEND *breq = 0;
    GDI_MESSAGE *msg = 0, *buf = 0;
    GDI_STS stsMsg, stsBuf, sts;

    if (ppstMsg)
        *ppstMsg = 0;
    if (ppstBuffer)
        *ppstBuffer = 0;
    if (ppstCancel)
        *ppstCancel = 0;
    UTL_LOCK();
    if (uTimeOut == GDI_SYS_TIMEOUT_INFINITE)
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_BufferAlloc_WithCallback sz = %u t_o = max", uDataLength);
    else
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_BufferAlloc_WithCallback sz = %u t_o = %u", uDataLength, uTimeOut);
    stsMsg = ppstMsg ? GDI_APL_VELR_MsgReceive(hSession, &msg, ppvInstance) : GDI_STS_INVALID_VALUE;
    stsBuf = ppstBuffer ? DRO_VAK_BufferAllocWait(hBufferPool, &buf, uDataLength, 0) : GDI_STS_INVALID_VALUE;
    if (stsMsg == GDI_STS_OK || stsBuf == GDI_STS_OK || uTimeOut == 0 || pfnCallback == 0 ||
        (stsMsg != GDI_STS_NODATA && stsMsg != GDI_STS_BLOCKED) ||
        (stsBuf != GDI_STS_POOL_MAX && stsBuf != GDI_STS_TIMEOUT)) {
        if (stsBuf == GDI_STS_POOL_MAX)
            stsBuf = GDI_STS_NODATA;
        if (stsMsg == GDI_STS_BLOCKED)
            stsMsg = GDI_STS_NODATA;
        if (pfnCallback == 0 && uTimeOut != 0 && stsMsg != GDI_STS_OK && stsBuf != GDI_STS_OK)
            stsMsg = stsBuf = GDI_STS_INVALID_VALUE;
        goto out;
    }

    /* The context that makes the first completion the only one. */
    cp.mm_pfnOnCallback = pfnCallback;
    cp.mm_pvInstanceValue = pvCallbackInstance;
    sts = DRO_VAK_ObjectSubordinateCreate(&gobCallbackMultiRequestContext, (void **)&ctx, 0, &cp, 0);
    if (sts != GDI_STS_OK) {
        ctx = 0;
        stsMsg = stsBuf = sts;
        goto out;
    }
    /* Message side. */
    sts = DRO_VAK_ObjectSubordinateCreate(&gobMsgRequestCBPending, (void **)&mreq, 0, 0, 0);
    if (sts != GDI_STS_OK) {
        stsMsg = stsBuf = sts;
        goto fail;
    }
    mreq->mm_hSession = hSession;
    mreq->mm_stReqPendHdr.mm_uStatus = GDI_STS_PENDING;
    mreq->mm_stReqPendHdr.mm_pfnCallback = fnGenericWithCallback_OnCallback;
    mreq->mm_stReqPendHdr.mm_pstCallbackMultiRequestContext = ctx;
    mreq->mm_stReqPendHdr.mm_pstListPending = hSession->mm_pstMsgRequestPendingList;
    ctx->mm_pstMsgRequestCBPending = mreq;
    sts = DRO_VAK_ListItemAppend(hSession->mm_pstMsgRequestPendingList, mreq,
                                 &mreq->mm_stReqPendHdr.mm_pLNodePendingEntry);
    if (sts != GDI_STS_OK) {
        stsMsg = stsBuf = sts;
        goto fail;
    }
    stsMsg = GDI_STS_PENDING;

    /* Buffer side. */
    {
        PBUFFER_POOL bp = hBufferPool;
        uint32_t len = fnRcvAllocDataLength(bp, uDataLength);
        PMEMORY_POOL mp, limiting;
        uint32_t z, L;
        int destroying = 0;
        PLIST list;

        if ((uint64_t)len > (uint64_t)bp->mm_uBufAllocationMax + RA_S_SIZE) {
            stsBuf = GDI_STS_BUFFER_TOO_BIG;
            goto fail;
        }
        mp = bp->mm_pstMemoryPool;
        if (mp == 0 || DRO_VAK_ObjectAndTypeAreValid(mp, GDI_SIG_MEMORYPOOL) != GDI_STS_OK) {
            stsBuf = GDI_STS_DESTROY_PENDING;
            goto fail;
        }
        z = fnUTL_BufferSize(bp, len);
        L = DRO_VAK_MemBlockLength(z);
        limiting = fnUTL_PoolChainFailing(mp, L, &destroying);
        if (destroying) {
            stsBuf = GDI_STS_DESTROY_PENDING;
            goto fail;
        }
        if (limiting && L > gstUTL.mm_uMemoryRegSizeInitUsed && L > gstUTL.mm_uMemoryRegSizeSecondaryAlloc) {
            stsBuf = GDI_STS_REQUEST;
            goto fail;
        }
        /* No pool limits it: the driver memory itself is short; the request
         * waits for a free in the physical wait list, as the waiting form's
         * does. */
        list = limiting ? limiting->mm_pstListPending : gstUTL.mm_pstListPendingPhyMemPool;
        sts = fnUTL_MemRequestCBQueue(&gobMemRequestCBPending, ctx, bp, list, L, z, len, 0, &breq);
        if (sts != GDI_STS_OK) {
            stsBuf = sts;
            goto fail;
        }
        stsBuf = GDI_STS_PENDING;
    }

    /* Both wait: the context's timer bounds them. */
    if (uTimeOut != GDI_SYS_TIMEOUT_INFINITE) {
        sts = fnGeneric_VELR_TimerIntervalCallback(uTimeOut, fnBufferAllocWithCallback_OnTimerIntervalCallback, ctx,
                                                   &ctx->pstCallbackContextTimer);
        if (sts != GDI_STS_OK && sts != GDI_STS_PENDING) {
            stsMsg = stsBuf = sts;
            goto fail;
        }
    }
    VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_BufferAlloc_WithCallback (%02X %02X %02X %02X) ReqID = %X",
             VELR_MA(hSession->mm_stMASupported), mreq->mm_stReqPendHdr.mm_uRequestID);
    sts = fnVELR_CancelContextCreateAndSet(ppstCancel, &mreq->mm_stReqPendHdr);
    if (sts != GDI_STS_OK) {
        stsMsg = stsBuf = sts;
        goto fail;
    }
    goto out;

fail:
    /* Destroying the context takes its requests out of their lists and
     * destroys them and the timer's cancel context; nothing is called. */
    if (ctx->pstCallbackContextTimer)
        fnGeneric_VELR_CallbackCancel(ctx->pstCallbackContextTimer, 0);
    DRO_VAK_ObjectDestroy(ctx);
    if (ppstCancel && *ppstCancel) {
        DRO_VAK_ObjectDestroy(*ppstCancel);
        *ppstCancel = 0;
    }
    if (stsMsg == GDI_STS_PENDING)
        stsMsg = GDI_STS_NODATA;
    if (stsBuf == GDI_STS_PENDING)
        stsBuf = GDI_STS_NODATA;
out:
    if (stsMsg == GDI_STS_OK)
        *ppstMsg = msg;
    if (stsBuf == GDI_STS_OK)
        *ppstBuffer = buf;
    VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_BufferAlloc_WithCallback RtMsg = %s RtBuf = %s", UTL_STSNAME(stsMsg),
             UTL_STSNAME(stsBuf));
    UTL_UNLOCK();
    if (puStsMsg)
        *puStsMsg = stsMsg;
    if (puStsBuf)
        *puStsBuf = stsBuf;
}

void GDI_APL_VELR_MsgReceive_TovPktAlloc_WithCallback(dstSession *hSession, PBUFFER_POOL hBufferPool,
                                                      uint32_t uPktDataLength, void *pvCallbackInstance,
                                                      uint32_t uTimeOut, PFN_CALLBACK_PARMS pfnCallback,
                                                      GDI_MESSAGE **ppstMsg, void **ppvInstance,
                                                      GDI_MESSAGE **ppstPktBuffer, void **ppvPktData,
                                                      GDI_SEGMENT **ppstSegment, dstCallbackContext **ppstCancel,
                                                      GDI_STS *puStsMsg, GDI_STS *puStsPkt)
{
    dstTovPktRequestCBLink *link = 0;
    GDI_MESSAGE *buf = 0;
    GDI_STS stsMsg = GDI_STS_PENDING, stsPkt, sts;

    if (ppstMsg)
        *ppstMsg = 0;
    if (ppstPktBuffer)
        *ppstPktBuffer = 0;
    if (ppvPktData)
        *ppvPktData = 0;
    if (ppstSegment)
        *ppstSegment = 0;
    if (ppstCancel)
        *ppstCancel = 0;
    UTL_LOCK();
    if (uTimeOut == GDI_SYS_TIMEOUT_INFINITE)
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_TovPktAlloc_WithCallback sz = %u t_o = max", uPktDataLength);
    else
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_TovPktAlloc_WithCallback sz = %u t_o = %u", uPktDataLength,
                 uTimeOut);
    if (uPktDataLength > RA_PKT_LEN_MAX) {
        stsPkt = GDI_STS_BUFFER_TOO_BIG;
        stsMsg = GDI_STS_NODATA;
        goto out;
    }
    sts = DRO_VAK_ObjectSubordinateCreate(&gobTovPktRequestCBLink, (void **)&link, sizeof(*link), 0, 0);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_TovPktAlloc_WithCallback DRO_VAK_ObjectCreate error = %s",
                 UTL_STSNAME(sts));
        stsPkt = sts;
        goto out;
    }
    link->mm_fnOnCallback = pfnCallback;
    link->mm_uSizeRequested = uPktDataLength;
    link->mm_pvCallbackInstanceValueToReturn = pvCallbackInstance;
    GDI_APL_VELR_MsgReceive_BufferAlloc_WithCallback(hSession, hBufferPool, uPktDataLength + RA_SEGH, link, uTimeOut,
                                                     pfnCallback ? fnMsgRecv_TovPktAllocWithCallback_OnCallback : 0,
                                                     ppstMsg, ppvInstance, ppstPktBuffer ? &buf : 0, ppstCancel,
                                                     &stsMsg, &stsPkt);
    if (stsMsg == GDI_STS_PENDING && stsPkt == GDI_STS_PENDING && uTimeOut != 0)
        goto out; /* the link lives on with the context */
    if (stsMsg == GDI_STS_PENDING)
        stsMsg = GDI_STS_NODATA;
    if (stsPkt == GDI_STS_PENDING)
        stsPkt = GDI_STS_NODATA;
    DRO_VAK_ObjectDestroy(link);
    if (stsPkt == GDI_STS_OK)
        stsPkt = fnRcvAllocPacketFinish(buf, uPktDataLength, ppstPktBuffer, ppvPktData, ppstSegment);
out:
    VELR_LOG("VELR: GDI_APL_VELR_MsgReceive_TovPktAlloc_WithCallback RtMsg = %s RtPkt = %s", UTL_STSNAME(stsMsg),
             UTL_STSNAME(stsPkt));
    UTL_UNLOCK();
    if (puStsMsg)
        *puStsMsg = stsMsg;
    if (puStsPkt)
        *puStsPkt = stsPkt;
}

GDI_STS fnMsgRecv_TovPktAllocWithCallback_OnCallback(dstCallbackParms *pstParms)
{
    dstTovPktRequestCBLink *link;
    dstCallbackParms out;
    GDI_MESSAGE *m;
    GDI_STS sts;

    if (pstParms == 0)
        return GDI_STS_INVALID_VALUE;
    UTL_LOCK();
    link = (dstTovPktRequestCBLink *)pstParms->mm_pvCallbackInstanceValueReturned;
    sts = DRO_VAK_ObjectAndTypeAreValid(link, GDI_SIG_TOVPKTREQCBLINK);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnMsgRecv_TovPktAllocWithCallback_OnCallback DRO_VAK_ObjectAndTypeAreValid error = %s",
                 UTL_STSNAME(sts));
        /* Nobody can take a buffer delivered here: give it back. */
        if (pstParms->mm_uTypeId == GDI_CALLBACK_PARMS_TYPE_REQ_BUFFER &&
            pstParms->mm_unParms.mm_stBuffer.mm_pstMsgBuffer) {
            DRO_VAK_BufferFree(pstParms->mm_unParms.mm_stBuffer.mm_pstMsgBuffer);
            pstParms->mm_unParms.mm_stBuffer.mm_pstMsgBuffer = 0;
        }
        UTL_UNLOCK();
        return sts;
    }
    DRO_VAK_RtMemFill(&out, 0, sizeof(out));
    out.mm_uStatus = pstParms->mm_uStatus;
    out.mm_pvCallbackInstanceValueReturned = link->mm_pvCallbackInstanceValueToReturn;
    switch (pstParms->mm_uTypeId) {
    case GDI_CALLBACK_PARMS_TYPE_REQ_MSG:
        out.mm_uTypeId = GDI_CALLBACK_PARMS_TYPE_REQ_MSG;
        out.mm_unParms.mm_stMsg = pstParms->mm_unParms.mm_stMsg;
        break;
    case GDI_CALLBACK_PARMS_TYPE_REQ_BUFFER:
        m = pstParms->mm_unParms.mm_stBuffer.mm_pstMsgBuffer;
        pstParms->mm_unParms.mm_stBuffer.mm_pstMsgBuffer = 0;
        fnUTL_TovPktParmsFromBuffer(&out, pstParms->mm_uStatus, m, link->mm_uSizeRequested,
                                    "VELR: fnMsgRecv_TovPktAllocWithCallback_OnCallback");
        break;
    default:
        VELR_LOG("VELR: fnMsgRecv_TovPktAllocWithCallback_OnCallback error: unknown mm_uTypeId = 0x%X",
                 pstParms->mm_uTypeId);
        DRO_VAK_ObjectDestroy(link);
        UTL_UNLOCK();
        return GDI_STS_OK;
    }
    if (link->mm_fnOnCallback)
        link->mm_fnOnCallback(&out);
    sts = DRO_VAK_ObjectDestroy(link);
    if (sts != GDI_STS_OK)
        VELR_LOG("VELR: fnMsgRecv_TovPktAllocWithCallback_OnCallback DRO_VAK_ObjectDestroy error = %s",
                 UTL_STSNAME(sts));
    UTL_UNLOCK();
    return GDI_STS_OK;
}
