/* Pending requests of the router: the driver-wide request ids, the timer
 * service that serves every timed request from the one router timer of the
 * kernel-services layer (a list sorted by expiry, the timer armed for its
 * head only), callback execution that never nests (completions raised by a
 * running callback are queued and run before the outer execution returns)
 * and cancellation through cancel contexts that recognise a request that
 * was completed or reused. */
#include "velr.h"

/* Carries a request from creation to the one point where its callback runs and its object is
   destroyed. A timed request waits in the expiry list, or in a separate list if its lapse is
   infinite, and leaves by timeout or by cancel. Both routes set the status first, because the
   later steps choose their branch by it, and unlink the entry before it is run or destroyed.
   Requests, the armed timer id and the execution flag live in gstVELR under UTL_LOCK, which must
   be re-entrant because functions here call each other while holding it. */
static GDI_STS fnTimerRequestPending_OnCreate(OBJECT *o);
static GDI_STS fnTimerRequestPending_OnDispatch(OBJECT *o);
static GDI_STS fnReqCB_OnCreate(OBJECT *o);
static GDI_STS fnReqCB_OnDestroy(OBJECT *o);
static GDI_STS fnMsgRequestCBPending_OnDispatch(OBJECT *o);
static GDI_STS fnMemRequestCBPending_OnDispatch(OBJECT *o);
static GDI_STS fnCallbackMultiRequestContext_OnCreate(OBJECT *o);
static GDI_STS fnCallbackMultiRequestContext_OnDestroy(OBJECT *o);
static GDI_STS fnReqPlain_OnCreate(OBJECT *o);

/* It has no dispatch hook, so a cancel of such a request does no more than mark it
   GDI_STS_CANCELLED. */
OBJECT_TYPE gobMsgRequestPending = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_MSGPEND, "Msg Request Pending",
                                                            sizeof(dstMsgRequestPending), fnReqPlain_OnCreate, 0, 0,
                                                            0, 0);
/* The destroy hook takes the request off its pending list, so code that destroys one need not
   unlink it first. */
OBJECT_TYPE gobMsgRequestCBPending = DRO_VAK_OBJECT_TYPE_INIT(
    GDI_SIG_MSGREQCBPEND, "Msg Request Callback Pending", sizeof(dstMsgRequestCBPending), fnReqCB_OnCreate,
    fnReqCB_OnDestroy, fnMsgRequestCBPending_OnDispatch, 0, 0);
OBJECT_TYPE gobMemRequestCBPending = DRO_VAK_OBJECT_TYPE_INIT(
    GDI_SIG_MEMREQCBPEND, "Mem Request Callback Pending", sizeof(MEM_REQ_CB_PEND), fnReqCB_OnCreate,
    fnReqCB_OnDestroy, fnMemRequestCBPending_OnDispatch, 0, 0);
/* There is no destroy hook here, unlike the callback request types: a timer must go through
   fnTimerUnlink before it is destroyed, or its list keeps a node that points to a dead object. */
OBJECT_TYPE gobTimerRequestPending = DRO_VAK_OBJECT_TYPE_INIT(
    GDI_SIG_TIMEOUTPEND, "Timer Callback Request Pending", sizeof(dstTimerRequestPending),
    fnTimerRequestPending_OnCreate, 0, fnTimerRequestPending_OnDispatch, 0, 0);
OBJECT_TYPE gobCallbackContext = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_CALLBACKCONTEXT, "Callback Context",
                                                          sizeof(dstCallbackContext), 0, 0, 0, 0, 0);
OBJECT_TYPE gobCallbackMultiRequestContext = DRO_VAK_OBJECT_TYPE_INIT(
    GDI_SIG_CBMULTIREQCONTEXT, "Callback Multi-Request Context", sizeof(dstCallbackMultiRequestContext),
    fnCallbackMultiRequestContext_OnCreate, fnCallbackMultiRequestContext_OnDestroy, 0, 0, 0);
OBJECT_TYPE gobConfigRequestPending = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_CONFIGPEND, "Configuration Request Pending",
                                                               sizeof(dstConfigRequestPending), fnReqPlain_OnCreate,
                                                               0, 0, 0, 0);

/* Ids come from one counter shared by the request types that take one. Zero is skipped on wrap, so
   0xFFFFFFFF is followed by 1, because zero in mm_uTimerRequestIDScheduled means that no timer is
   armed. */
uint32_t fnVELR_DriverRequestIDGet(void)
{
    uint32_t id;

    UTL_LOCK();
    if (++gstVELR.mm_uRequestID == 0)
        gstVELR.mm_uRequestID = 1;
    id = gstVELR.mm_uRequestID;
    UTL_UNLOCK();
    return id;
}

/* Clears the whole derived object behind the OBJECT header, not just the request header, by using
   the object's own size. GDI_STS_VOID keeps a request uncancellable until its creator sets
   GDI_STS_PENDING. */
static void fnHdrInit(dstRequestPendingHdr *h)
{
    DRO_VAK_RtMemFill((uint8_t *)h + sizeof(OBJECT), 0, h->mm_stObject.mm_uObjectSize - sizeof(OBJECT));
    h->mm_uStatus = GDI_STS_VOID;
}

static GDI_STS fnReqPlain_OnCreate(OBJECT *o)
{
    dstRequestPendingHdr *h = (dstRequestPendingHdr *)o;
    fnHdrInit(h);
    /* Only configuration requests get an id here; a plain message request keeps the zero left by
       fnHdrInit. */
    if (o->mm_pstObjectType->mm_uObjectTypeSignature == GDI_SIG_CONFIGPEND)
        h->mm_uRequestID = fnVELR_DriverRequestIDGet();
    return GDI_STS_OK;
}

static GDI_STS fnReqCB_OnCreate(OBJECT *o)
{
    dstRequestPendingHdr *h = (dstRequestPendingHdr *)o;
    fnHdrInit(h);
    h->mm_uRequestID = fnVELR_DriverRequestIDGet();
    VELR_LOG(o->mm_uSignature == GDI_SIG_MEMREQCBPEND ? "VELR: fnMemRequestCBPending_OnCreate ReqID = %X"
                                                      : "VELR: fnMsgRequestCBPending_OnCreate ReqID = %X",
             h->mm_uRequestID);
    return GDI_STS_OK;
}

/* Unlinks the request from the list it was queued on. A request that was never queued has no node
   and succeeds at once. A failed removal is passed over; only a node that held some other object
   makes the destroy fail. */
static GDI_STS fnReqCB_OnDestroy(OBJECT *o)
{
    dstRequestPendingHdr *h = (dstRequestPendingHdr *)o;
    void *found = 0;
    GDI_STS sts;

    if (h->mm_pLNodePendingEntry == 0)
        return GDI_STS_OK;
    sts = DRO_VAK_ListItemRemove(h->mm_pstListPending, h->mm_pLNodePendingEntry, &found);
    h->mm_pLNodePendingEntry = 0;
    if (sts == GDI_STS_OK && found != (void *)h) {
        VELR_LOG("VELR: fnMsgRequestCBPending_OnDestroy pstMsgRequestCBPending (0x%p) != pstMsgRequestCBPendingRemoved "
                 "(0x%p)",
                 h, found);
        return GDI_STS_FAILED;
    }
    return GDI_STS_OK;
}

/* Reached through fnGeneric_VELR_CallbackCancel, which sets GDI_STS_CANCELLED before it
   dispatches. Any other status is refused, so a request that is not being cancelled is not
   completed from here. */
static GDI_STS fnMsgRequestCBPending_OnDispatch(OBJECT *o)
{
    dstRequestPendingHdr *h = (dstRequestPendingHdr *)o;

    VELR_LOG("VELR: fnMsgRequestCBPending_OnDispatch canceling msg callback ReqID = %X", h->mm_uRequestID);
    if (h->mm_uStatus != GDI_STS_CANCELLED) {
        VELR_LOG("VELR: fnMsgRequestCBPending_OnDispatch error: expected mm_uStatus = GDI_STS_CANCELLED; found %s",
                 UTL_STSNAME(h->mm_uStatus));
        return GDI_STS_FAILED;
    }
    fnGenericWithCallback_OnCallback(h);
    return GDI_STS_OK;
}

static GDI_STS fnMemRequestCBPending_OnDispatch(OBJECT *o)
{
    dstRequestPendingHdr *h = (dstRequestPendingHdr *)o;

    /* Besides a cancel, this type accepts GDI_STS_DESTROY_PENDING. No canceller has chosen an
       option in that case, so it is set here before completion. */
    if (h->mm_uStatus == GDI_STS_DESTROY_PENDING)
        h->mm_uCancelCallOption = 1;
    else if (h->mm_uStatus != GDI_STS_CANCELLED) {
        VELR_LOG("VELR: fnMemRequestCBPending_OnDispatch error: expected mm_uStatus = GDI_STS_CANCELLED or "
                 "GDI_STS_DESTROY_PENDING; found %s",
                 UTL_STSNAME(h->mm_uStatus));
        return GDI_STS_FAILED;
    }
    fnGenericWithCallback_OnCallback(h);
    return GDI_STS_OK;
}

/* The creator passes its parameters through mm_vpInstanceValue, which lies in the OBJECT header
   and so survives the fill below. Creation without parameters is refused. */
static GDI_STS fnCallbackMultiRequestContext_OnCreate(OBJECT *o)
{
    dstCallbackMultiRequestContext *c = (dstCallbackMultiRequestContext *)o;
    dstCallbackMultiRequestContextOnCreateParams *p = (dstCallbackMultiRequestContextOnCreateParams *)o->mm_vpInstanceValue;

    if (p == 0)
        return GDI_STS_INVALID_VALUE;
    DRO_VAK_RtMemFill((uint8_t *)c + sizeof(OBJECT), 0, sizeof(*c) - sizeof(OBJECT));
    c->mm_pfnOnCallback = p->mm_pfnOnCallback;
    c->mm_stCallbackParms.mm_pvCallbackInstanceValueReturned = p->mm_pvInstanceValue;
    /* The parameter block is needed only during creation; its values are copied by now, so the
       object keeps no pointer to it. */
    o->mm_vpInstanceValue = 0;
    return GDI_STS_OK;
}

/* Destroys whatever the context still refers to: memory request, timer cancel context and message
   request. Each is checked for validity first, since it may have ended on its own. A failure is
   logged but does not stop the others or the destroy itself. */
static GDI_STS fnCallbackMultiRequestContext_OnDestroy(OBJECT *o)
{
    dstCallbackMultiRequestContext *c = (dstCallbackMultiRequestContext *)o;
    GDI_STS sts;

    if (c->mm_pstMemRequestCBPending && DRO_VAK_ObjectIsValid(c->mm_pstMemRequestCBPending) == GDI_STS_OK &&
        (sts = DRO_VAK_ObjectDestroy(c->mm_pstMemRequestCBPending)) != GDI_STS_OK)
        VELR_LOG("VELR: fnCallbackMultiRequestContext_OnDestroy DRO_VAK_ObjectDestroy mm_pstMemRequestCBPending error "
                 "= %s",
                 UTL_STSNAME(sts));
    if (c->pstCallbackContextTimer && DRO_VAK_ObjectIsValid(c->pstCallbackContextTimer) == GDI_STS_OK &&
        (sts = DRO_VAK_ObjectDestroy(c->pstCallbackContextTimer)) != GDI_STS_OK)
        VELR_LOG("VELR: fnCallbackMultiRequestContext_OnDestroy DRO_VAK_ObjectDestroy pstCallbackContextTimer error = "
                 "%s",
                 UTL_STSNAME(sts));
    if (c->mm_pstMsgRequestCBPending && DRO_VAK_ObjectIsValid(c->mm_pstMsgRequestCBPending) == GDI_STS_OK &&
        (sts = DRO_VAK_ObjectDestroy(c->mm_pstMsgRequestCBPending)) != GDI_STS_OK)
        VELR_LOG("VELR: fnCallbackMultiRequestContext_OnDestroy DRO_VAK_ObjectDestroy mm_pstMsgRequestCBPending error "
                 "= %s",
                 UTL_STSNAME(sts));
    c->mm_pstMemRequestCBPending = 0;
    c->pstCallbackContextTimer = 0;
    c->mm_pstMsgRequestCBPending = 0;
    return GDI_STS_OK;
}

/* ---- timers ---- */

static int32_t fnDiff(uint32_t a, uint32_t b)
{
    return (int32_t)(a - b);
}

static GDI_STS fnTimerRequestPending_OnCreate(OBJECT *o)
{
    dstRequestPendingHdr *h = (dstRequestPendingHdr *)o;
    fnHdrInit(h);
    h->mm_uRequestID = fnVELR_DriverRequestIDGet();
    return GDI_STS_OK;
}

/* The id is recorded before the kernel timer starts, so that fnSystemTimeout_OnCallback can tell
   whether a firing belongs to the present list head. */
static void fnTimerArm(dstTimerRequestPending *t, uint32_t uMS)
{
    gstVELR.mm_uTimerRequestIDScheduled = t->mm_stReqPendHdr.mm_uRequestID;
    GDI_SYS_TimeoutCallback(uMS, fnSystemTimeout_OnCallback, t);
}

/* Returns null both for an empty list and for a list that does not exist. */
static dstTimerRequestPending *fnTimerHead(void)
{
    PLIST l = gstVELR.mm_pstListTimerRequests;
    return (l && l->mm_pLNodeFirst) ? (dstTimerRequestPending *)l->mm_pLNodeFirst->mm_vpListObject : 0;
}

/* Works for either timer list, since the request remembers which one it is on. Clearing the node
   makes a second call harmless, and a request that never got into a list passes through as
   success. */
static GDI_STS fnTimerUnlink(dstTimerRequestPending *t)
{
    dstRequestPendingHdr *h = &t->mm_stReqPendHdr;
    void *found = 0;
    GDI_STS sts = GDI_STS_OK;

    if (h->mm_pLNodePendingEntry)
        sts = DRO_VAK_ListItemRemove(h->mm_pstListPending, h->mm_pLNodePendingEntry, &found);
    h->mm_pLNodePendingEntry = 0;
    return sts;
}

/* Keeps the list sorted by expiry, with equal times in order of arrival. The first three cases
   cover an empty list, the tail and the head without a search. The caller must hold UTL_LOCK and
   have set lapse and expiry. */
static GDI_STS fnTimerInsert(dstTimerRequestPending *t)
{
    PLIST l = gstVELR.mm_pstListTimerRequests;
    dstRequestPendingHdr *h = &t->mm_stReqPendHdr;
    PLNODE n;
    GDI_STS sts;

    h->mm_pstListPending = l;
    if (l->mm_pLNodeFirst == 0) {
        sts = DRO_VAK_ListItemAppend(l, t, &h->mm_pLNodePendingEntry);
    } else if (fnDiff(t->mm_uTimeAtExpire,
                      ((dstTimerRequestPending *)l->mm_pLNodeLast->mm_vpListObject)->mm_uTimeAtExpire) >= 0) {
        sts = DRO_VAK_ListItemAppend(l, t, &h->mm_pLNodePendingEntry);
    } else if (fnDiff(t->mm_uTimeAtExpire,
                      ((dstTimerRequestPending *)l->mm_pLNodeFirst->mm_vpListObject)->mm_uTimeAtExpire) < 0) {
        sts = DRO_VAK_ListItemInsertBefore(l, l->mm_pLNodeFirst, t, &h->mm_pLNodePendingEntry);
    } else {
        /* Searches backwards for the last entry that does not expire later. With 100, 200 and 300
           queued, a new 250 passes 300 and goes in after 200. The walk cannot run off the front,
           as the case above has excluded times before the first entry. */
        for (n = l->mm_pLNodeLast; n; n = n->mm_pLNodePrev)
            if (fnDiff(((dstTimerRequestPending *)n->mm_vpListObject)->mm_uTimeAtExpire, t->mm_uTimeAtExpire) <= 0)
                break;
        sts = DRO_VAK_ListItemInsertAfter(l, n, t, &h->mm_pLNodePendingEntry);
    }
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: TimerIntervalCallback DRO_VAK_ListItemAppend error = %s", UTL_STSNAME(sts));
        return sts;
    }
    /* Only a new head changes when the kernel timer must fire; for any other position the armed
       timer stays right. */
    if (fnTimerHead() == t)
        fnTimerArm(t, t->mm_uLapse);
    return GDI_STS_OK;
}

/* Makes the handle by which a caller can later cancel a request. A null ppstCancel means the
   caller wants none and counts as success. */
GDI_STS fnVELR_CancelContextCreateAndSet(dstCallbackContext **ppstCancel, dstRequestPendingHdr *pstRequest)
{
    dstCallbackContext *c = 0;
    GDI_STS sts;

    if (ppstCancel == 0)
        return GDI_STS_OK;
    *ppstCancel = 0;
    if (pstRequest == 0)
        return GDI_STS_OK;
    sts = DRO_VAK_ObjectIsValid(pstRequest);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnVELR_CancelContextCreateAndSet: DRO_VAK_ObjectIsValid error = %s", UTL_STSNAME(sts));
        return sts;
    }
    sts = DRO_VAK_ObjectSubordinateCreate(&gobCallbackContext, (void **)&c, 0, 0, 0);
    if (sts != GDI_STS_OK)
        return sts;
    /* Pointer and id are stored together: if the object is reused for another request, the address
       may match but the id will not. The request must therefore have its id before this call. */
    c->mm_pstRequestPendingHdr = pstRequest;
    c->mm_uRequestID = pstRequest->mm_uRequestID;
    *ppstCancel = c;
    return GDI_STS_OK;
}

/* Returns GDI_STS_PENDING once the timer is queued. A zero lapse gives GDI_STS_OK instead, whether
   the callback has already run or waits behind one that is running. The lock is held throughout,
   so the timer cannot be served before its cancel context is set. */
GDI_STS fnGeneric_VELR_TimerIntervalCallback(uint32_t uLapse, PFN_TIMER_INTERVAL_CALLBACK pfn, void *pvInstanceValue,
                                             dstCallbackContext **ppstCancel)
{
    dstTimerRequestPending *t = 0;
    GDI_STS sts;
    uint32_t now;

    if (ppstCancel)
        *ppstCancel = 0;
    UTL_LOCK();
    sts = DRO_VAK_ObjectSubordinateCreate(&gobTimerRequestPending, (void **)&t, 0, 0, 0);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: TimerIntervalCallback DRO_VAK_ObjectCreate error = %s", UTL_STSNAME(sts));
        goto out;
    }
    now = GDI_SYS_ClockMillisecondGet();
    t->mm_stReqPendHdr.mm_pvInstanceDataRequestor = pvInstanceValue;
    /* By default the requestor is told of a cancel; fnGeneric_VELR_CallbackCancel overwrites this
       with the option of its caller. */
    t->mm_stReqPendHdr.mm_uCancelCallOption = 1;
    t->mm_uLapse = uLapse;
    t->mm_pfnDRO_VAK_OnTimerIntervalCallback = pfn;
    t->mm_uTimeOfRequest = now;
    /* The sum may wrap, which fnDiff allows for: 0xFFFFFF00 plus 0x200 gives 0x100, still 0x200
       later. The zero for an infinite lapse is not compared, since such a request stays out of the
       sorted list. */
    t->mm_uTimeAtExpire = uLapse == GDI_SYS_TIMEOUT_INFINITE ? 0 : now + uLapse;
    /* A zero lapse joins no timer list. Unless another callback is running, the request is
       executed and destroyed before this returns, so a cancel context is made only when it will
       have to wait. */
    if (uLapse == 0) {
        if (ppstCancel && gstVELR.mm_uCallbackExecuting)
            fnVELR_CancelContextCreateAndSet(ppstCancel, &t->mm_stReqPendHdr);
        t->mm_stReqPendHdr.mm_uStatus = GDI_STS_TIMEOUT;
        sts = fnVELR_CallbackExecute(&t->mm_stReqPendHdr);
        if (sts == GDI_STS_PENDING)
            sts = GDI_STS_OK;
        goto out;
    }
    if (uLapse == GDI_SYS_TIMEOUT_INFINITE) {
        /* Infinite requests are held apart so that they neither arm the kernel timer nor disturb
           the sorting; they end by cancel. */
        t->mm_stReqPendHdr.mm_pstListPending = gstVELR.mm_pstListTimerMaxRequests;
        sts = DRO_VAK_ListItemAppend(gstVELR.mm_pstListTimerMaxRequests, t, &t->mm_stReqPendHdr.mm_pLNodePendingEntry);
        if (sts != GDI_STS_OK)
            VELR_LOG("VELR: TimerIntervalCallback DRO_VAK_ListItemAppend error = %s", UTL_STSNAME(sts));
    } else {
        sts = fnTimerInsert(t);
    }
    if (sts != GDI_STS_OK)
        goto fail;
    /* From here on a cancel is accepted, as it requires this status. */
    t->mm_stReqPendHdr.mm_uStatus = GDI_STS_PENDING;
    sts = fnVELR_CancelContextCreateAndSet(ppstCancel, &t->mm_stReqPendHdr);
    if (sts != GDI_STS_OK)
        goto fail;
    sts = GDI_STS_PENDING;
    goto out;
fail:
    fnTimerUnlink(t);
    if (gstVELR.mm_uTimerRequestIDScheduled == t->mm_stReqPendHdr.mm_uRequestID)
        gstVELR.mm_uTimerRequestIDScheduled = 0;
    DRO_VAK_ObjectDestroy(t);
    if (ppstCancel)
        *ppstCancel = 0;
out:
    UTL_UNLOCK();
    return sts;
}

/* Serves the head that fired and then every further entry that has fallen due, and arms the timer
   for the first one that has not. UTL_LOCK stays held across the callbacks. */
void fnSystemTimeout_OnCallback(void *pvRequest)
{
    dstTimerRequestPending *t, *armed = (dstTimerRequestPending *)pvRequest;
    uint32_t now;

    UTL_LOCK();
    t = fnTimerHead();
    if (t == 0) {
        VELR_LOG("VELR: fnSystemTimeout_OnCallback warning: no request found");
        goto out;
    }
    /* A firing counts only if the head is the request the timer was last armed for. One that comes
       late, after the head was cancelled or replaced, is dropped. The armed pointer is only
       compared, not followed, as its request may be gone. */
    if (gstVELR.mm_uTimerRequestIDScheduled == 0 ||
        t->mm_stReqPendHdr.mm_uRequestID != gstVELR.mm_uTimerRequestIDScheduled || t != armed) {
        VELR_LOG("VELR: fnSystemTimeout_OnCallback error = gstVELR.mm_uTimerRequestIDScheduled (0x%X) != "
                 "pstTimerRequestPending->mm_stReqPendHdr.mm_uRequestID (0x%X)",
                 gstVELR.mm_uTimerRequestIDScheduled, t->mm_stReqPendHdr.mm_uRequestID);
        goto out;
    }
    /* The request leaves the list and the armed id is cleared before its callback runs, so timers
       the callback adds or cancels meet a consistent list. */
    fnTimerUnlink(t);
    gstVELR.mm_uTimerRequestIDScheduled = 0;
    t->mm_stReqPendHdr.mm_uStatus = GDI_STS_TIMEOUT;
    fnVELR_CallbackExecute(&t->mm_stReqPendHdr);
    while ((t = fnTimerHead()) != 0) {
        /* The callback may have added a timer that became the head and was armed on insertion;
           arming it again is not needed. */
        if (t->mm_stReqPendHdr.mm_uRequestID == gstVELR.mm_uTimerRequestIDScheduled)
            break;
        now = GDI_SYS_ClockMillisecondGet();
        /* The clock is read anew each round because callbacks take time. With expiries 100, 105
           and 150 and a first callback that ends at 110, the second runs at once and the third is
           armed for 40 ms. */
        if (fnDiff(t->mm_uTimeAtExpire, now) <= 0) {
            fnTimerUnlink(t);
            t->mm_stReqPendHdr.mm_uStatus = GDI_STS_TIMEOUT;
            fnVELR_CallbackExecute(&t->mm_stReqPendHdr);
            continue;
        }
        fnTimerArm(t, t->mm_uTimeAtExpire - now);
        break;
    }
out:
    UTL_UNLOCK();
}

/* Cancels a timer: unlinks it, moves the kernel timer on to the next entry if need be, then either
   reports the cancel or destroys the request silently. Whether it was the head must be noted
   before the unlink. */
static GDI_STS fnTimerRequestPending_OnDispatch(OBJECT *o)
{
    dstTimerRequestPending *t = (dstTimerRequestPending *)o;
    int wasHead = fnTimerHead() == t;
    GDI_STS sts;

    if (t->mm_stReqPendHdr.mm_uStatus != GDI_STS_CANCELLED) {
        VELR_LOG("VELR: fnTimerRequestPending_OnDispatch error: expected mm_uStatus = GDI_STS_CANCELLED; found %s",
                 UTL_STSNAME(t->mm_stReqPendHdr.mm_uStatus));
        return GDI_STS_OK;
    }
    fnTimerUnlink(t);
    if (wasHead && gstVELR.mm_uTimerRequestIDScheduled == t->mm_stReqPendHdr.mm_uRequestID) {
        dstTimerRequestPending *next = fnTimerHead();
        gstVELR.mm_uTimerRequestIDScheduled = 0;
        if (next) {
            int32_t d = fnDiff(next->mm_uTimeAtExpire, GDI_SYS_ClockMillisecondGet());
            /* The next entry may already be overdue, and a negative difference would turn into a
               huge unsigned wait. Two milliseconds left gives 2, while five overdue gives 1. */
            fnTimerArm(next, d > 1 ? (uint32_t)d : 1u);
        }
    }
    if (t->mm_stReqPendHdr.mm_uCancelCallOption == 1) {
        sts = fnVELR_CallbackExecute(&t->mm_stReqPendHdr);
        /* GDI_STS_PENDING only means that the callback waits its turn, which for the canceller is
           success. */
        return sts == GDI_STS_PENDING ? GDI_STS_OK : sts;
    }
    return DRO_VAK_ObjectDestroy(t);
}

/* ---- execution ---- */

static GDI_STS fnExecuteOne(dstRequestPendingHdr *r)
{
    uint32_t sig = r->mm_stObject.mm_uSignature;
    GDI_STS sts = GDI_STS_OK;

    if (sig == GDI_SIG_MEMREQCBPEND || sig == GDI_SIG_MSGREQCBPEND) {
        dstCallbackMultiRequestContext *c = r->mm_pstCallbackMultiRequestContext;
        /* Without a valid context there is no callback to call, so only the request itself is
           destroyed. */
        if (DRO_VAK_ObjectAndTypeAreValid(c, GDI_SIG_CBMULTIREQCONTEXT) != GDI_STS_OK)
            return DRO_VAK_ObjectDestroy(r);
        c->mm_stCallbackParms.mm_uTypeId =
            sig == GDI_SIG_MEMREQCBPEND ? GDI_CALLBACK_PARMS_TYPE_REQ_BUFFER : GDI_CALLBACK_PARMS_TYPE_REQ_MSG;
        if (c->mm_pfnOnCallback)
            c->mm_pfnOnCallback(&c->mm_stCallbackParms);
        /* Destroying the context also destroys the requests and the timer cancel context it still
           holds. */
        return DRO_VAK_ObjectDestroy(c);
    }
    if (sig == GDI_SIG_TIMEOUTPEND) {
        dstTimerRequestPending *t = (dstTimerRequestPending *)r;
        if (r->mm_uStatus == GDI_STS_TIMEOUT) {
            uint32_t rtn = t->mm_pfnDRO_VAK_OnTimerIntervalCallback
                               ? t->mm_pfnDRO_VAK_OnTimerIntervalCallback(GDI_STS_TIMEOUT, r->mm_pvInstanceDataRequestor)
                               : 0;
            /* A return of 1 asks for a repeat. It is a new request with its own id and no cancel
               context, and its lapse counts from now, not from the former expiry. A zero lapse is
               not repeated, as it would be executed again without any wait. */
            if (rtn == 1 && t->mm_uLapse != 0) {
                fnGeneric_VELR_TimerIntervalCallback(t->mm_uLapse, t->mm_pfnDRO_VAK_OnTimerIntervalCallback,
                                                     r->mm_pvInstanceDataRequestor, 0);
            } else if (rtn != 0) {
                if (rtn != 1)
                    VELR_LOG("VELR: fnVELR_CallbackExecute mm_pfnDRO_VAK_OnTimerIntervalCallback error: expecting 0x0 "
                             "or 0x1, rtn = 0x%X",
                             rtn);
                sts = GDI_STS_REQUEST;
            }
        } else if (r->mm_uStatus == GDI_STS_CANCELLED && r->mm_uCancelCallOption == 1) {
            if (t->mm_pfnDRO_VAK_OnTimerIntervalCallback)
                t->mm_pfnDRO_VAK_OnTimerIntervalCallback(GDI_STS_CANCELLED, r->mm_pvInstanceDataRequestor);
        } else if (r->mm_uStatus != GDI_STS_CANCELLED) {
            VELR_LOG("VELR: fnVELR_CallbackExecute GDI_SIG_TIMEOUTPEND: expecting GDI_STS_PENDING or "
                     "GDI_STS_CANCELLED, found = %s",
                     UTL_STSNAME(r->mm_uStatus));
            r->mm_uStatus = GDI_STS_FAILED;
        }
        DRO_VAK_ObjectDestroy(r);
        return sts;
    }
    if (r->mm_pfnCallback)
        r->mm_pfnCallback(r->mm_pvInstanceDataRequestor);
    return DRO_VAK_ObjectDestroy(r);
}

/* Takes over the request: on GDI_STS_OK it may already be destroyed, and on GDI_STS_PENDING it
   waits in the execution queue. */
GDI_STS fnVELR_CallbackExecute(dstRequestPendingHdr *pstRequest)
{
    dstRequestPendingHdr *r = pstRequest;
    GDI_STS sts;

    UTL_LOCK();
    /* The flag is set when a running callback completes another request. Queuing it here, instead
       of calling it, keeps callbacks from nesting and the stack from growing. */
    if (gstVELR.mm_uCallbackExecuting) {
        sts = DRO_VAK_ListItemAppend(gstVELR.mm_pstListCallbackExecutionPending, pstRequest, 0);
        UTL_UNLOCK();
        return sts == GDI_STS_OK ? GDI_STS_PENDING : sts;
    }
    gstVELR.mm_uCallbackExecuting = 1;
    while (r) {
        void *next = 0;
        sts = fnExecuteOne(r);
        if (sts != GDI_STS_OK && sts != GDI_STS_REQUEST)
            break;
        /* The queue is read only after the current callback has returned, so what it added is
           served in this same loop, first in, first out. If A completes B and C, both wait until A
           returns, then B runs, then C. */
        if (DRO_VAK_ListItemRemoveFirst(gstVELR.mm_pstListCallbackExecutionPending, &next) != GDI_STS_OK)
            next = 0;
        r = (dstRequestPendingHdr *)next;
    }
    gstVELR.mm_uCallbackExecuting = 0;
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* Cancels the request behind a cancel context; uOption decides whether a timer's callback hears of
   it. The context itself is not destroyed here and remains with its owner. */
GDI_STS fnGeneric_VELR_CallbackCancel(dstCallbackContext *pstCancel, uint32_t uOption)
{
    dstRequestPendingHdr *r;
    GDI_STS sts;

    if (uOption != GDI_YES && uOption != GDI_NO) {
        VELR_LOG("VELR: fnGeneric_VELR_CallbackCancel error: expection uOption = GDI_YES or GDI_NO, found = 0x%X",
                 uOption);
        return GDI_STS_INVALID_VALUE;
    }
    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(pstCancel, GDI_SIG_CALLBACKCONTEXT);
    if (sts != GDI_STS_OK)
        goto out;
    r = pstCancel->mm_pstRequestPendingHdr;
    /* Answers GDI_STS_NODATA if the request is gone, its object now carries another id, or it has
       already timed out, completed or been cancelled. Callers should expect this when a cancel
       loses the race with completion. */
    if (r == 0 || DRO_VAK_ObjectIsValid(r) != GDI_STS_OK || r->mm_uRequestID != pstCancel->mm_uRequestID ||
        r->mm_uStatus != GDI_STS_PENDING) {
        sts = GDI_STS_NODATA;
        goto out;
    }
    r->mm_uCancelCallOption = uOption;
    /* The status must change before the dispatch, because the dispatch hooks insist on it; it also
       makes a second cancel find nothing to do. */
    r->mm_uStatus = GDI_STS_CANCELLED;
    sts = r->mm_stObject.mm_pstObjectType->mm_pfnOnObjectDispatchSpecific
              ? r->mm_stObject.mm_pstObjectType->mm_pfnOnObjectDispatchSpecific(&r->mm_stObject)
              : GDI_STS_OK;
    /* The id is taken from the cancel context because the dispatch may have destroyed the request. */
    if (sts != GDI_STS_OK && sts != GDI_STS_NODATA && sts != GDI_STS_PENDING)
        VELR_LOG("VELR: fnGeneric_VELR_CallbackCancel ReqID = %X mm_pfnOnObjectDispatchSpecific error = %s",
                 pstCancel->mm_uRequestID, UTL_STSNAME(sts));
out:
    UTL_UNLOCK();
    return sts;
}

/* Ends a message receive whose time limit has passed. A cancelled timer needs no action, and each
   path returns 0, so the timer is not repeated. */
uint32_t fnMsgReceiveWithCallback_OnTimerIntervalCallback(GDI_STS uStatus, void *pvInstanceValue)
{
    dstCallbackMultiRequestContext *c = (dstCallbackMultiRequestContext *)pvInstanceValue;
    dstRequestPendingHdr *r;

    if (uStatus != GDI_STS_TIMEOUT) {
        if (uStatus != GDI_STS_CANCELLED)
            VELR_LOG("VELR: fnMsgReceiveWithCallback_OnTimerIntervalCallback error: uStatus != GDI_STS_TIMEOUT");
        return 0;
    }
    if (DRO_VAK_ObjectAndTypeAreValid(c, GDI_SIG_CBMULTIREQCONTEXT) != GDI_STS_OK)
        return 0;
    r = (dstRequestPendingHdr *)c->mm_pstMsgRequestCBPending;
    /* If the message arrived first, the request is gone or no longer pending, and the timeout must
       not complete it a second time. */
    if (r == 0 || DRO_VAK_ObjectIsValid(r) != GDI_STS_OK || r->mm_uStatus != GDI_STS_PENDING)
        return 0;
    /* The timer has fired: its cancel context has nothing left to stop. */
    if (c->pstCallbackContextTimer) {
        DRO_VAK_ObjectDestroy(c->pstCallbackContextTimer);
        /* Cleared so that the destroy of the multi-request context does not touch the freed cancel
           context again. */
        c->pstCallbackContextTimer = 0;
    }
    r->mm_uStatus = GDI_STS_TIMEOUT;
    fnGenericWithCallback_OnCallback(r);
    return 0;
}

/* Registers the object types and then publishes the entry points in gstUTLRequestServices. A type
   that is already registered is accepted, so the call can be repeated. On any other error it stops
   before the table is filled, leaving earlier types registered. */
GDI_STS fnVELR_RequestTypesRegister(void)
{
    OBJECT_TYPE *const types[] = {&gobMsgRequestPending,   &gobTimerRequestPending,         &gobCallbackContext,
                                  &gobConfigRequestPending, &gobCallbackMultiRequestContext, &gobMemRequestCBPending,
                                  &gobMsgRequestCBPending};
    uint32_t i;

    for (i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
        GDI_STS sts = DRO_VAK_ObjectTypeRegister(types[i]);
        if (sts != GDI_STS_OK && sts != GDI_STS_ALREADY_DONE)
            return sts;
    }
    gstUTLRequestServices.mm_pobMemRequestCBPending = &gobMemRequestCBPending;
    gstUTLRequestServices.mm_pobCallbackMultiRequestContext = &gobCallbackMultiRequestContext;
    gstUTLRequestServices.mm_pfnTimerIntervalCallback = fnGeneric_VELR_TimerIntervalCallback;
    gstUTLRequestServices.mm_pfnCallbackCancel = fnGeneric_VELR_CallbackCancel;
    gstUTLRequestServices.mm_pfnCallbackExecute = fnVELR_CallbackExecute;
    gstUTLRequestServices.mm_pfnCancelContextCreateAndSet = fnVELR_CancelContextCreateAndSet;
    return GDI_STS_OK;
}
