/* Receivers that wait: by sleeping on a sleep handle until a dispatch wakes
 * them (every waiting receiver is woken while a message is there; one that
 * finds nothing waits again for what is left of its time-out), or by
 * registering a callback request that the first message, the time-out or a
 * cancellation completes exactly once. */
#include "velr.h"

static GDI_STS fnUnlink(dstSession *s, dstRequestPendingHdr *r)
{
    void *found = 0;
    GDI_STS sts;

    if (r->mm_pLNodePendingEntry == 0)
        return GDI_STS_NODATA;
    sts = DRO_VAK_ListItemRemove(s->mm_pstMsgRequestPendingList, r->mm_pLNodePendingEntry, &found);
    r->mm_pLNodePendingEntry = 0;
    return sts;
}

/* A receive that sleeps needs a request for the session's pending list and
 * a sleep handle. The session keeps the pair of its last sleeping receive for
 * the next one instead of making and destroying them each time: a wait takes
 * it (a second receiver sleeping at the same time makes its own), and gives
 * it back when it ends on a session that is still there. A handle's earlier
 * wake-ups cannot end the next sleep: a sleep clears what came before it. */
static void fnWaitReqDestroy(dstMsgRequestPending *req)
{
    dstRequestPendingHdr *r = &req->mm_stReqPendHdr;

    if (r->mm_hSleep)
        GDI_SYS_SleepHandleFree(r->mm_hSleep);
    r->mm_hSleep = 0;
    DRO_VAK_ObjectDestroy(req);
}

static GDI_STS fnWaitReqTake(dstSession *s, dstMsgRequestPending **ppReq)
{
    dstMsgRequestPending *req = s->mm_pstWaitReqKept;
    dstRequestPendingHdr *r;
    GDI_SLEEP_HANDLE h;
    GDI_STS sts;

    if (req) {
        /* As its creation leaves it, with the same sleep handle. */
        s->mm_pstWaitReqKept = 0;
        r = &req->mm_stReqPendHdr;
        h = r->mm_hSleep;
        DRO_VAK_RtMemFill((uint8_t *)r + sizeof(OBJECT), 0, r->mm_stObject.mm_uObjectSize - sizeof(OBJECT));
        r->mm_uStatus = GDI_STS_VOID;
        r->mm_hSleep = h;
        r->mm_pvInstanceDataRequestor = s;
        *ppReq = req;
        return GDI_STS_OK;
    }
    sts = DRO_VAK_ObjectSubordinateCreate(&gobMsgRequestPending, (void **)&req, 0, s, 0);
    if (sts != GDI_STS_OK)
        return sts;
    r = &req->mm_stReqPendHdr;
    r->mm_pvInstanceDataRequestor = s;
    sts = GDI_SYS_SleepHandleGet(&r->mm_hSleep);
    if (sts != GDI_STS_OK) {
        r->mm_hSleep = 0;
        DRO_VAK_ObjectDestroy(req);
        return sts;
    }
    *ppReq = req;
    return GDI_STS_OK;
}

/* After the wait: kept by its session, or destroyed when the session went
 * away (cancelled or failed: the session must not be touched) or already
 * keeps another. */
static void fnWaitReqGiveBack(dstSession *s, dstMsgRequestPending *req)
{
    dstRequestPendingHdr *r = &req->mm_stReqPendHdr;

    if (r->mm_pLNodePendingEntry == 0 && (r->mm_uStatus == GDI_STS_OK || r->mm_uStatus == GDI_STS_PENDING) &&
        DRO_VAK_ObjectAndTypeAreValid(s, GDI_SIG_SESSION) == GDI_STS_OK && s->mm_pstWaitReqKept == 0) {
        s->mm_pstWaitReqKept = req;
        return;
    }
    fnWaitReqDestroy(req);
}

void fnVELR_WaitReqKeptDrop(dstSession *s)
{
    dstMsgRequestPending *req = s->mm_pstWaitReqKept;

    s->mm_pstWaitReqKept = 0;
    if (req)
        fnWaitReqDestroy(req);
}

GDI_STS GDI_APL_VELR_MsgReceiveWait(dstSession *hSession, GDI_MESSAGE **ppstMsg, void **ppvInstance,
                                    uint32_t uTimeOut)
{
    dstMsgRequestPending *req = 0;
    dstRequestPendingHdr *r;
    dstPrefetchNotes *pstNotes;
    GDI_STS sts, slp;
    uint32_t start, elapsed, rest;
    int nRound;

    if (ppstMsg == 0)
        return GDI_STS_INVALID_VALUE;
    UTL_LOCK();
    if (uTimeOut != GDI_SYS_TIMEOUT_INFINITE)
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceiveWait t_o = %u", uTimeOut);
    sts = GDI_APL_VELR_MsgReceive(hSession, ppstMsg, ppvInstance);
    if ((sts != GDI_STS_NODATA && sts != GDI_STS_BLOCKED) || uTimeOut == 0)
        goto out;
    sts = fnWaitReqTake(hSession, &req);
    if (sts != GDI_STS_OK)
        goto out;
    r = &req->mm_stReqPendHdr;
    start = GDI_SYS_ClockMillisecondGet();
    for (nRound = 0;; nRound++) {
        /* Every round is bounded by what is left of the caller's time-out
         * (all of it in the first, which starts at the clock read above). */
        if (uTimeOut == GDI_SYS_TIMEOUT_INFINITE || nRound == 0) {
            rest = uTimeOut;
        } else {
            elapsed = GDI_SYS_ClockMillisecondGet() - start;
            rest = elapsed < uTimeOut ? uTimeOut - elapsed : 0;
        }
        if (rest == 0) {
            sts = GDI_STS_TIMEOUT;
            break;
        }
        r->mm_uStatus = GDI_STS_PENDING;
        r->mm_pstListPending = hSession->mm_pstMsgRequestPendingList;
        sts = DRO_VAK_ListItemAppend(hSession->mm_pstMsgRequestPendingList, req, &r->mm_pLNodePendingEntry);
        if (sts != GDI_STS_OK)
            break;
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceiveWait (%02X %02X %02X %02X) Sleep SlpHd = 0x%p",
                 VELR_MA(hSession->mm_stMASupported), r->mm_hSleep);
        pstNotes = gpstPrefetchNotes;
        slp = GDI_SYS_Sleep(r->mm_hSleep, rest);
        DRO_VAK_PrefetchNotesResume(pstNotes);
        if (r->mm_uStatus == GDI_STS_CANCELLED || (r->mm_uStatus != GDI_STS_OK && r->mm_uStatus != GDI_STS_PENDING)) {
            /* The session went away while we slept: do not touch it. */
            sts = r->mm_uStatus == GDI_STS_CANCELLED ? GDI_STS_CANCELLED : GDI_STS_FAILED;
            break;
        }
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceiveWait (%02X %02X %02X %02X) Awake SlpHd = 0x%p Rt = %s",
                 VELR_MA(hSession->mm_stMASupported), r->mm_hSleep, UTL_STSNAME(slp));
        if (r->mm_uStatus == GDI_STS_PENDING) {
            /* Time-out or interruption with the request still listed. */
            if (fnUnlink(hSession, r) == GDI_STS_OK) {
                sts = slp == GDI_STS_OK ? GDI_STS_TIMEOUT : slp;
                break;
            }
            VELR_LOG("VELR: GDI_APL_VELR_MsgReceiveWait message arrived after timeout");
            sts = GDI_APL_VELR_MsgReceive(hSession, ppstMsg, ppvInstance);
            if (sts != GDI_STS_OK)
                sts = slp;
            break;
        }
        sts = GDI_APL_VELR_MsgReceive(hSession, ppstMsg, ppvInstance);
        if (sts != GDI_STS_NODATA && sts != GDI_STS_BLOCKED)
            break;
        VELR_LOG("VELR: GDI_APL_VELR_MsgReceiveWait requeue request");
        if (slp == GDI_STS_TIMEOUT || slp == GDI_STS_INTR) {
            sts = slp;
            break;
        }
    }
    if (r->mm_pLNodePendingEntry && r->mm_uStatus != GDI_STS_CANCELLED)
        fnUnlink(hSession, r);
    fnWaitReqGiveBack(hSession, req);
    VELR_LOG("VELR: GDI_APL_VELR_MsgReceiveWait exit: %s", UTL_STSNAME(sts));
out:
    UTL_UNLOCK();
    return sts;
}

GDI_STS GDI_APL_VELR_MsgReceiveWithCallback(dstSession *hSession, GDI_MESSAGE **ppstMsg, void **ppvInstance,
                                            void *pvCallbackInstance, dstCallbackContext **ppstCancel,
                                            uint32_t uTimeOut, PFN_CALLBACK_PARMS pfnCallback)
{
    dstCallbackMultiRequestContextOnCreateParams cp;
    dstCallbackMultiRequestContext *ctx = 0;
    dstMsgRequestCBPending *req = 0;
    dstRequestPendingHdr *r;
    GDI_STS sts;

    if (ppstMsg == 0)
        return GDI_STS_INVALID_VALUE;
    if (ppstCancel)
        *ppstCancel = 0;
    UTL_LOCK();
    sts = GDI_APL_VELR_MsgReceive(hSession, ppstMsg, ppvInstance);
    if ((sts != GDI_STS_NODATA && sts != GDI_STS_BLOCKED) || uTimeOut == 0)
        goto out;
    cp.mm_pfnOnCallback = pfnCallback;
    cp.mm_pvInstanceValue = pvCallbackInstance;
    sts = DRO_VAK_ObjectSubordinateCreate(&gobCallbackMultiRequestContext, (void **)&ctx, 0, &cp, 0);
    if (sts != GDI_STS_OK) {
        ctx = 0;
        goto out;
    }
    ctx->mm_stCallbackParms.mm_uTypeId = GDI_CALLBACK_PARMS_TYPE_REQ_MSG;
    ctx->mm_stCallbackParms.mm_unParms.mm_stMsg.mm_hSessionHandleReturned = hSession;
    sts = DRO_VAK_ObjectSubordinateCreate(&gobMsgRequestCBPending, (void **)&req, 0, 0, 0);
    if (sts != GDI_STS_OK)
        goto fail;
    r = &req->mm_stReqPendHdr;
    req->mm_hSession = hSession;
    r->mm_uStatus = GDI_STS_PENDING;
    r->mm_pfnCallback = fnGenericWithCallback_OnCallback;
    r->mm_pstCallbackMultiRequestContext = ctx;
    ctx->mm_pstMsgRequestCBPending = req;
    r->mm_pstListPending = hSession->mm_pstMsgRequestPendingList;
    sts = DRO_VAK_ListItemAppend(hSession->mm_pstMsgRequestPendingList, req, &r->mm_pLNodePendingEntry);
    if (sts != GDI_STS_OK)
        goto fail;
    if (uTimeOut != GDI_SYS_TIMEOUT_INFINITE) {
        sts = fnGeneric_VELR_TimerIntervalCallback(uTimeOut, fnMsgReceiveWithCallback_OnTimerIntervalCallback, ctx,
                                                   &ctx->pstCallbackContextTimer);
        if (sts != GDI_STS_PENDING && sts != GDI_STS_OK)
            goto fail;
    }
    VELR_LOG("VELR: GDI_APL_VELR_MsgReceiveWithCallback (%02X %02X %02X %02X) ReqID = %X",
             VELR_MA(hSession->mm_stMASupported), r->mm_uRequestID);
    sts = fnVELR_CancelContextCreateAndSet(ppstCancel, r);
    if (sts != GDI_STS_OK)
        goto fail;
    sts = GDI_STS_PENDING;
    goto out;
fail:
    if (ctx->pstCallbackContextTimer)
        fnGeneric_VELR_CallbackCancel(ctx->pstCallbackContextTimer, 0);
    DRO_VAK_ObjectDestroy(ctx);
    if (ppstCancel)
        *ppstCancel = 0;
out:
    UTL_UNLOCK();
    return sts;
}
