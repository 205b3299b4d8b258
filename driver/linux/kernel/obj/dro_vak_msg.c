/* Driver messages, their segments and message queues. */
#include "dro_vak_msg.h"

/* Distance from the start of a message to its first segment; the reset and the segment walk both
   rely on it. */
#define H_SIZE ((uint32_t)sizeof(GDI_MESSAGE))

/* Tests the address before it reads the signature, because a bad pointer must not be dereferenced.
   A destroyed queue fails on the signature, which is cleared before the memory is given back. */
static GDI_STS fnMsgQCheck(PMSG_Q q, const char *pszOp)
{
    if (q == 0 || DRO_VAK_MemAddressIsValid(q) != GDI_STS_OK) {
        UTL_LOG("UTL: %s DRO_VAK_MemAddressIsValid error = %s", pszOp, UTL_STSNAME(GDI_STS_ADDRESS_INVALID));
        return GDI_STS_ADDRESS_INVALID;
    }
    if (q->mm_uSignature != GDI_SIG_MSGQ) {
        UTL_LOG("UTL: %s signature error = 0x%X", pszOp, q->mm_uSignature);
        return GDI_STS_SIGNATURE;
    }
    return GDI_STS_OK;
}

/* BUFFER is the first member of a message, so this asks whether the pointer starts a pool buffer.
   Null and addresses outside driver memory give 0 before any field is read. */
static int fnMsgIsBuffer(const GDI_MESSAGE *m)
{
    return m && DRO_VAK_MemAddressIsValid(m) == GDI_STS_OK && m->stBuffer.mm_uSignature == GDI_SIG_BUFFER;
}

/* Hands out the handle last, so once phMsgQ is known to be usable a failure leaves *phMsgQ null.
   Each of the three callbacks may be null. */
GDI_STS DRO_VAK_MsgQueueCreate(PMSG_Q *phMsgQ, void *pvInstanceValue, PFN_MSGQ_CALLBACK pfnOnMessageAvailable,
                               PFN_MSGQ_CALLBACK pfnOnDestroy, PFN_MSGQ_ON_CREATE pfnOnCreate)
{
    PMSG_Q q;
    GDI_STS sts;

    if (phMsgQ == 0)
        return GDI_STS_INVALID_VALUE;
    *phMsgQ = 0;
    q = (PMSG_Q)DRO_VAK_MemAlloc(sizeof(MSG_Q));
    if (q == 0)
        return GDI_STS_RESOURCES;
    sts = DRO_VAK_ListCreate(&q->mm_hList);
    if (sts != GDI_STS_OK) {
        DRO_VAK_MemFree(q);
        return sts;
    }
    q->mm_uSignature = GDI_SIG_MSGQ;
    q->mm_uMsgTotalCount = 0;
    q->mm_vpInstanceValue = pvInstanceValue;
    q->mm_pfnMsgQ_OnMessageAvailable = pfnOnMessageAvailable;
    q->mm_pfnMsgQ_OnMsgQueueDestroy = pfnOnDestroy;
    q->mm_pfnMsgQ_OnMsgQueueCreate = pfnOnCreate;
    /* The queue is signed and filled in before this call, so the callback can already use the
       handle. It must not keep it when it refuses, since the queue is then freed. The caller sees
       GDI_STS_SERVER; the callback's own status goes only to the log. */
    if (pfnOnCreate) {
        sts = pfnOnCreate(q, pvInstanceValue);
        if (sts != GDI_STS_OK) {
            UTL_LOG("UTL: DRO_VAK_MsgQueueCreate user rejection = %s", UTL_STSNAME(sts));
            DRO_VAK_ListDestroy(q->mm_hList);
            q->mm_uSignature = 0;
            DRO_VAK_MemFree(q);
            return GDI_STS_SERVER;
        }
    }
    *phMsgQ = q;
    return GDI_STS_OK;
}

GDI_STS DRO_VAK_MsgQueueDestroy(PMSG_Q hMsgQ)
{
    GDI_MESSAGE *m;
    uint32_t n = 0;
    GDI_STS sts = fnMsgQCheck(hMsgQ, "DRO_VAK_MsgQueueDestroy");

    if (sts != GDI_STS_OK)
        return sts;
    /* Runs before anything is taken apart, so the callback still finds the waiting messages in the
       queue. */
    if (hMsgQ->mm_pfnMsgQ_OnMsgQueueDestroy)
        hMsgQ->mm_pfnMsgQ_OnMsgQueueDestroy(hMsgQ);
    UTL_LOCK();
    DRO_VAK_ListItemCount(hMsgQ->mm_hList, &n);
    if (n)
        UTL_LOG("UTL: DRO_VAK_MsgQueueDestroy warning: (%u) msgs left in queue being freed", n);
    /* The buffers must be freed here: DRO_VAK_ListDestroy gives back only the nodes and knows
       nothing of what they point at. */
    while (DRO_VAK_ListItemRemoveFirst(hMsgQ->mm_hList, (void **)&m) == GDI_STS_OK) {
        sts = DRO_VAK_BufferFree(m);
        if (sts != GDI_STS_OK) {
            UTL_LOG("UTL: DRO_VAK_BufferFree error = %s", UTL_STSNAME(sts));
            UTL_UNLOCK();
            return sts;
        }
    }
    sts = DRO_VAK_ListDestroy(hMsgQ->mm_hList);
    if (sts == GDI_STS_OK) {
        hMsgQ->mm_uSignature = 0;
        DRO_VAK_MemFree(hMsgQ);
    }
    UTL_UNLOCK();
    return sts;
}

/* On success the queue holds the message until it is taken or removed; on failure it stays with
   the caller. The list call below takes the same lock again, so the lock has to nest. */
GDI_STS DRO_VAK_MsgQueueMsgPut(PMSG_Q hMsgQ, GDI_MESSAGE *pstMsg)
{
    PLNODE node;
    GDI_STS sts;

    UTL_LOCK();
    sts = fnMsgQCheck(hMsgQ, "DRO_VAK_MsgQueueMsgPut");
    if (sts != GDI_STS_OK)
        goto out;
    if (!fnMsgIsBuffer(pstMsg)) {
        sts = GDI_STS_SIGNATURE;
        goto out;
    }
    sts = DRO_VAK_ListItemAppend(hMsgQ->mm_hList, pstMsg, &node);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_MsgQueueMsgPut DRO_VAK_ListItemAppend error = %s", UTL_STSNAME(sts));
        goto out;
    }
    hMsgQ->mm_uMsgTotalCount++;
    /* Called with the lock held and the message already linked, so the callback may take the
       message at once. pstMsg must not be used after this point. */
    if (hMsgQ->mm_pfnMsgQ_OnMessageAvailable)
        hMsgQ->mm_pfnMsgQ_OnMessageAvailable(hMsgQ);
out:
    UTL_UNLOCK();
    return sts;
}

/* Places the message ahead of those waiting, so it is the next one taken. Unlike a put, a push
   does not run the message-available callback. */
GDI_STS DRO_VAK_MsgQueueMsgPush(PMSG_Q hMsgQ, GDI_MESSAGE *pstMsg)
{
    PLNODE node;
    GDI_STS sts;

    if (hMsgQ == 0 || DRO_VAK_MemAddressIsValid(hMsgQ) != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_MsgQueueMsgPush DRO_VAK_MemAddressIsValid error = %s", UTL_STSNAME(GDI_STS_ADDRESS_INVALID));
        return GDI_STS_ADDRESS_INVALID;
    }
    if (hMsgQ->mm_uSignature != GDI_SIG_MSGQ) {
        UTL_LOGC("UTL: DRO_VAK_MsgQueueMsgPush msgq signature error = 0x%X; queue adr: 0x%p", hMsgQ->mm_uSignature,
                 hMsgQ);
        return GDI_STS_SIGNATURE;
    }
    if (!fnMsgIsBuffer(pstMsg)) {
        UTL_LOGC("UTL: DRO_VAK_MsgQueueMsgPush buffer signature error = 0x%X; buffer adr: 0x%p",
                 (pstMsg && DRO_VAK_MemAddressIsValid(pstMsg) == GDI_STS_OK) ? pstMsg->stBuffer.mm_uSignature : 0u,
                 pstMsg);
        return GDI_STS_SIGNATURE;
    }
    UTL_LOCK();
    /* A null node stands for the front of the list here. */
    sts = DRO_VAK_ListItemInsertBefore(hMsgQ->mm_hList, 0, pstMsg, &node);
    if (sts == GDI_STS_OK)
        hMsgQ->mm_uMsgTotalCount++;
    UTL_UNLOCK();
    return sts;
}

/* Takes the message at the front, which then belongs to the caller. An empty queue gives
   GDI_STS_NODATA, an ordinary result that is not logged. */
GDI_STS DRO_VAK_MsgQueueMsgGet(PMSG_Q hMsgQ, GDI_MESSAGE **ppstMsg)
{
    GDI_STS sts = fnMsgQCheck(hMsgQ, "DRO_VAK_MsgQueueMsgGet");

    if (ppstMsg)
        *ppstMsg = 0;
    if (sts != GDI_STS_OK)
        return sts;
    sts = DRO_VAK_ListItemRemoveFirst(hMsgQ->mm_hList, (void **)ppstMsg);
    if (sts != GDI_STS_OK && sts != GDI_STS_NODATA)
        UTL_LOG("UTL: DRO_VAK_MsgQueueMsgGet DRO_VAK_ListItemRemoveFirst error = %s", UTL_STSNAME(sts));
    return sts;
}

GDI_STS DRO_VAK_MsgQueueMsgCount(PMSG_Q hMsgQ, uint32_t *puCount)
{
    GDI_STS sts = fnMsgQCheck(hMsgQ, "DRO_VAK_MsgQueueMsgCount");

    if (sts != GDI_STS_OK)
        return sts;
    return DRO_VAK_ListItemCount(hMsgQ->mm_hList, puCount);
}

/* Walks the queue without taking anything out: start with a null cursor and repeat until
   GDI_STS_NODATA. The messages still belong to the queue. */
GDI_STS DRO_VAK_MsgQueueFirstNextExamine(PMSG_Q hMsgQ, PLNODE *ppCursor, GDI_MESSAGE **ppstMsg)
{
    GDI_STS sts;

    if (hMsgQ == 0) {
        UTL_LOG("UTL: DRO_VAK_MsgQueueFirstNextExamine MsgQ NULL");
        return GDI_STS_SIGNATURE;
    }
    sts = fnMsgQCheck(hMsgQ, "DRO_VAK_MsgQueueFirstNextExamine");
    if (sts != GDI_STS_OK)
        return sts;
    sts = DRO_VAK_ListItemFirstNext(hMsgQ->mm_hList, ppCursor, (void **)ppstMsg);
    if (sts != GDI_STS_OK && sts != GDI_STS_NODATA)
        UTL_LOG("UTL: DRO_VAK_MsgQueueFirstNextExamine DRO_VAK_ListItemFirstNext error = %s", UTL_STSNAME(sts));
    return sts;
}

/* pCursor is a node as delivered by DRO_VAK_MsgQueueFirstNextExamine. The buffer is freed as well,
   so neither cursor nor message may be used afterwards; fetch the following cursor first when
   walking on. */
GDI_STS DRO_VAK_MsgQueueMsgRemove(PMSG_Q hMsgQ, PLNODE pCursor)
{
    GDI_MESSAGE *m = 0;
    GDI_STS sts = fnMsgQCheck(hMsgQ, "DRO_VAK_MsgQueueMsgRemove");

    if (sts != GDI_STS_OK)
        return sts;
    UTL_LOCK();
    sts = DRO_VAK_ListItemRemove(hMsgQ->mm_hList, pCursor, (void **)&m);
    if (sts == GDI_STS_OK)
        sts = DRO_VAK_BufferFree(m);
    UTL_UNLOCK();
    return sts;
}

GDI_STS DRO_VAK_MsgQueueMsgRemoveAll(PMSG_Q hMsgQ, uint32_t *puCount)
{
    GDI_MESSAGE *m;
    uint32_t n = 0;
    GDI_STS sts = GDI_STS_OK;

    if (puCount)
        *puCount = 0;
    if (hMsgQ == 0 || DRO_VAK_MemAddressIsValid(hMsgQ) != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_MsgQueueMsgFlush DRO_VAK_MemAddressIsValid error = %s",
                UTL_STSNAME(GDI_STS_ADDRESS_INVALID));
        return GDI_STS_ADDRESS_INVALID;
    }
    if (hMsgQ->mm_uSignature != GDI_SIG_MSGQ) {
        UTL_LOG("UTL: DRO_VAK_MsgQueueMsgFlush signature error = 0x%X", hMsgQ->mm_uSignature);
        return GDI_STS_SIGNATURE;
    }
    UTL_LOCK();
    while (DRO_VAK_ListItemRemoveFirst(hMsgQ->mm_hList, (void **)&m) == GDI_STS_OK) {
        /* Counted before the free, so a message whose free fails is included in *puCount. The loop
           then stops with the rest still queued. */
        n++;
        sts = DRO_VAK_BufferFree(m);
        if (sts != GDI_STS_OK)
            break;
    }
    if (puCount)
        *puCount = n;
    UTL_UNLOCK();
    return sts;
}

/* Empties a message for reuse by moving the load point back behind the header. Old segment bytes
   stay in place, but the walk no longer reaches them because it stops at the load point. */
GDI_STS DRO_VAK_MsgReset(GDI_MESSAGE *pstMsg)
{
    if (!fnMsgIsBuffer(pstMsg))
        return GDI_STS_SIGNATURE;
    pstMsg->unFirstData.mm_abBufferFreeSpace = (uint8_t *)pstMsg + H_SIZE;
    pstMsg->mm_pstSegmentCurrent = 0;
    pstMsg->mm_stSegTovkPacketParsed.mm_uSignature = 0;
    UTL_LOG("UTL: DRO_VAK_MsgReset BufID = %X", pstMsg->stBuffer.mm_uBufferId);
    return GDI_STS_OK;
}

GDI_STS DRO_VAK_MsgSegmentAppend(OBJECT_TYPE *pstSegmentType, GDI_MESSAGE *pstMsg, GDI_SEGMENT **ppstSegment,
                                 uint32_t uSize)
{
    OBJECT_TYPE *t;
    uint8_t *load;
    void *seg;
    GDI_STS sts;

    if (ppstSegment == 0)
        return GDI_STS_INVALID_VALUE;
    UTL_LOCK();
    *ppstSegment = 0;
    if (!fnMsgIsBuffer(pstMsg)) {
        sts = GDI_STS_SIGNATURE;
        goto out;
    }
    t = pstSegmentType ? pstSegmentType->mm_pstObjectTypeInDriverMemory : 0;
    if (t == 0) {
        sts = GDI_STS_NOT_REGISTERED;
        goto out;
    }
    /* Raised here because DRO_VAK_ObjectSubordinateCreate refuses a size below the type's minimum;
       the second floor makes room for the mm_pvMessageHeader written below. */
    if (uSize < t->mm_uObjectTypeSizeMin)
        uSize = t->mm_uObjectTypeSizeMin;
    if (uSize < sizeof(GDI_SEGMENT))
        uSize = sizeof(GDI_SEGMENT);
    load = pstMsg->unFirstData.mm_abBufferFreeSpace;
    /* The last byte is itself usable, hence the + 1. With the last byte at 0x1FFF and the load
       point at 0x1F00, 0x100 bytes fit exactly and 0x101 give GDI_STS_RESOURCES. */
    if ((uintptr_t)load + uSize > (uintptr_t)pstMsg->mm_pstBufferByteLast + 1) {
        sts = GDI_STS_RESOURCES;
        goto out;
    }
    /* A non-null address makes the object code build the segment in place instead of allocating
       it. */
    seg = load;
    sts = DRO_VAK_ObjectSubordinateCreate(pstSegmentType, &seg, uSize, 0, pstMsg);
    if (sts != GDI_STS_OK)
        goto out;
    ((GDI_SEGMENT *)seg)->mm_pvMessageHeader = pstMsg;
    /* Moved only after the segment was created, so a failed append does not lengthen the message.
       The step equals the object size stored in the segment, which the walk uses to find the next
       one. */
    pstMsg->unFirstData.mm_abBufferFreeSpace = load + uSize;
    *ppstSegment = (GDI_SEGMENT *)seg;
out:
    UTL_UNLOCK();
    return sts;
}

/* A null cursor starts at the first segment, and each call steps on by the current segment's size.
   The end and every error after the cursor test reset the cursor to null, so calling again would
   start over. */
GDI_STS DRO_VAK_MsgSegmentFirstNextGet(GDI_MESSAGE *pstMsg, GDI_SEGMENT **ppstCursor)
{
    GDI_SEGMENT *next;
    GDI_STS sts;

    if (ppstCursor == 0)
        return GDI_STS_INVALID_VALUE;
    if (!fnMsgIsBuffer(pstMsg)) {
        *ppstCursor = 0;
        return GDI_STS_SIGNATURE;
    }
    if (*ppstCursor == 0) {
        next = (GDI_SEGMENT *)((uint8_t *)pstMsg + H_SIZE);
        if ((uint8_t *)next >= pstMsg->unFirstData.mm_abBufferFreeSpace) {
            *ppstCursor = 0;
            return GDI_STS_MSG_END;
        }
    } else {
        /* A size below the segment header cannot be real, and a size of 0 would keep the walk on
           the same segment for ever. */
        if ((*ppstCursor)->mm_stObject.mm_uObjectSize < sizeof(GDI_SEGMENT)) {
            *ppstCursor = 0;
            return GDI_STS_FAILED;
        }
        next = (GDI_SEGMENT *)((uint8_t *)*ppstCursor + (*ppstCursor)->mm_stObject.mm_uObjectSize);
        if ((uint8_t *)next >= pstMsg->unFirstData.mm_abBufferFreeSpace) {
            *ppstCursor = 0;
            return GDI_STS_MSG_END;
        }
    }
    sts = DRO_VAK_ObjectIsValid(next);
    *ppstCursor = sts == GDI_STS_OK ? next : 0;
    return sts;
}

/* Finds the message from the back pointer that DRO_VAK_MsgSegmentAppend stored in the segment. */
GDI_STS DRO_VAK_MsgSegmentMsgLocate(GDI_SEGMENT *pstSegment, GDI_MESSAGE **ppstMsg)
{
    GDI_STS sts = DRO_VAK_ObjectIsValid(pstSegment);

    if (sts != GDI_STS_OK)
        return sts;
    if (ppstMsg)
        *ppstMsg = pstSegment->mm_pvMessageHeader;
    return GDI_STS_OK;
}
