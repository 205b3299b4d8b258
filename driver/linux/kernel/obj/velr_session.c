/* Router sessions: the owners of queues, for module facilities and for
 * application endpoints alike. Creation claims the session's address in the
 * index (a covering wildcard session makes it "in use"), destruction
 * completes every receiver still waiting on it and frees its queues with
 * every message left in them. */
#include "velr.h"

dstVELR gstVELR;
dstVELRConfig gstVELRConfig;
/* Entries may be null: each use in the router's send and session code tests the pointer first and
   goes on without the hook. */
dstVELRHooks gstVELRHooks;

OBJECT_TYPE gobSession = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_SESSION, "Session", sizeof(dstSession), fnSession_OnCreate,
                                                  fnSession_OnDestroy, 0, 0, fnSession_OnRecord);

/* The per-session packet counts sit in alignment holes: a session takes the
 * driver memory it always took (the status records' figures show it). */
_Static_assert(sizeof(void *) != 8 || sizeof(dstSession) == 208, "dstSession keeps its size");

/* The three drop helpers accept a null pointer and leave null behind, so the undo path can name
   everything a creation might have made without knowing how far it got. */
static void fnListDrop(PLIST *pl)
{
    if (*pl)
        DRO_VAK_ListDestroy(*pl);
    *pl = 0;
}

static void fnQueueDrop(PMSG_Q *pq)
{
    if (*pq)
        DRO_VAK_MsgQueueDestroy(*pq);
    *pq = 0;
}

static void fnNodeDrop(PLIST l, PLNODE *pn)
{
    void *found = 0;
    if (*pn)
        DRO_VAK_ListItemRemove(l, *pn, &found);
    *pn = 0;
}

/* Runs as the object's create step, with the caller's dstSessionParm in mm_vpInstanceValue. The
   address is checked first, then lists and queues are made, then the session is entered in the
   session list, the module list and last the address index, from which sends find it. */
GDI_STS fnSession_OnCreate(OBJECT *pstObject)
{
    dstSession *s = (dstSession *)pstObject;
    dstSessionParm *p = (dstSessionParm *)pstObject->mm_vpInstanceValue;
    dstSession *other = 0;
    GDI_STS sts;
    uint32_t before;

    if (p == 0)
        return GDI_STS_INVALID_VALUE;
    /* Clears only what follows the OBJECT header, which is already in use at this point. The undo
       path relies on the null pointers this leaves. */
    DRO_VAK_RtMemFill((uint8_t *)s + sizeof(OBJECT), 0, sizeof(*s) - sizeof(OBJECT));
    /* A successful lookup is the failure case here, as some session already answers for the
       address. Nothing has been created yet, so the return needs no undo. */
    if (fnVELR_ArrayMALookup(p->mm_stSession.mm_stMASupported, 0, &other) == GDI_STS_OK) {
        VELR_LOG("VELR: SessionCreate error MA in use (%02X %02X %02X %02X)",
                 VELR_MA(p->mm_stSession.mm_stMASupported));
        return GDI_STS_ADDRESS_IN_USE;
    }
    s->mm_stMASupported = p->mm_stSession.mm_stMASupported;
    s->mm_pfnSession_OnMsgAvailable = p->mm_stSession.mm_pfnSession_OnMsgAvailable;
    s->mm_pfnSession_OnSessionDestroy = p->mm_stSession.mm_pfnSession_OnSessionDestroy;
    s->mm_pvInstanceValue = p->mm_stSession.mm_pvInstanceValue;
    s->mm_pvOwner = p->mm_stSession.mm_pvOwner;
    s->mm_bHardwareDevice = p->mm_stSession.mm_bHardwareDevice;
    s->mm_uInQFCCreditMsg = VELR_IN_CREDIT_MSG_INITIAL;

    /* Each queue gets the session as its instance value, which is how fnGenericQIn_OnMsgAvailable
       finds its way back from queue to session. */
    if ((sts = DRO_VAK_ListCreate(&s->mm_pstMsgRequestPendingList)) != GDI_STS_OK ||
        (sts = DRO_VAK_ListCreate(&s->mm_pstEventRequestList)) != GDI_STS_OK ||
        (sts = DRO_VAK_MsgQueueCreate(&s->mm_pstMsgQIn, s, p->mm_pfnMsgQInServer_OnMsgAvailable, 0, 0)) !=
            GDI_STS_OK ||
        (sts = DRO_VAK_MsgQueueCreate(&s->mm_pstMsgQHighOut, s, p->mm_pfnMsgQOutServer_OnMsgAvailable, 0, 0)) !=
            GDI_STS_OK ||
        (sts = DRO_VAK_MsgQueueCreate(&s->mm_pstMsgQOut, s, p->mm_pfnMsgQOutServer_OnMsgAvailable, 0, 0)) !=
            GDI_STS_OK)
        goto undo;
    if ((sts = DRO_VAK_ListItemAppend(gstVELR.mm_pstListSessions, s, &s->mm_pLNodeSessionEntry)) != GDI_STS_OK)
        goto undo;
    if ((sts = DRO_VAK_ListItemAppend(gstVELR.mm_pstSessionByModuleList[s->mm_stMASupported.mm_bModule], s,
                                      &s->mm_pLNodeSessionByModuleEntry)) != GDI_STS_OK)
        goto undo;
    if ((sts = fnVELR_ArrayMAItemInsert(s->mm_stMASupported, s)) != GDI_STS_OK)
        goto undo;
    /* The pool's fill before the server's callback; the difference afterwards is recorded as what
       the server allocated for this session. A fill of 1000 before and 1600 after gives 600. */
    before = gstUTL.mm_stMemoryPoolRoot.mm_uAllocCur;
    if (p->mm_pfnServer_OnSessionCreate) {
        /* The callback sees a complete session. */
        pstObject->mm_vpInstanceValue = 0;
        sts = p->mm_pfnServer_OnSessionCreate(s, s->mm_pvInstanceValue);
        if (sts != GDI_STS_OK) {
            /* Only this failure comes after the index entry was made, and the undo path does not
               remove that entry, so it has to go here. Otherwise the address would keep leading to
               a session that no longer exists. */
            fnVELR_ArrayMAItemRemove(s->mm_stMASupported, s);
            goto undo;
        }
    }
    s->mm_uMemServerAlloc = gstUTL.mm_stMemoryPoolRoot.mm_uAllocCur - before;
    pstObject->mm_vpInstanceValue = 0;
    VELR_LOG("VELR: SessionCreate (%02X %02X %02X %02X)", VELR_MA(s->mm_stMASupported));
    return GDI_STS_OK;
undo:
    VELR_LOG("VELR: fnSession_OnCreate for (%02X %02X %02X %02X) abandoned; recovering resources",
             VELR_MA(s->mm_stMASupported));
    /* Releases in the reverse order of creation: the list entries go first, so nobody walking the
       lists meets a session whose queues are already gone. */
    fnNodeDrop(gstVELR.mm_pstSessionByModuleList[s->mm_stMASupported.mm_bModule], &s->mm_pLNodeSessionByModuleEntry);
    fnNodeDrop(gstVELR.mm_pstListSessions, &s->mm_pLNodeSessionEntry);
    fnQueueDrop(&s->mm_pstMsgQOut);
    fnQueueDrop(&s->mm_pstMsgQHighOut);
    fnQueueDrop(&s->mm_pstMsgQIn);
    fnListDrop(&s->mm_pstEventRequestList);
    fnListDrop(&s->mm_pstMsgRequestPendingList);
    VELR_LOG("VELR: fnSession_OnCreate (%02X %02X %02X %02X) resources recovered", VELR_MA(s->mm_stMASupported));
    return sts;
}

/* Completes every receiver still waiting on a session that goes away: the
 * callback requests through their dispatch (which reports the cancellation
 * to their owners), then the sleepers, woken with the cancelled status. */
static GDI_STS fnSessionPendingCancel(dstSession *s)
{
    PLNODE cur = 0;
    void *item = 0;
    GDI_STS sts;

    for (;;) {
        dstRequestPendingHdr *r = 0;
        /* Each round starts again at the list's head, because the dispatch of a request may change
           the list and leave an old cursor pointing at a removed node. */
        cur = 0;
        while (DRO_VAK_ListItemFirstNext(s->mm_pstMsgRequestPendingList, &cur, &item) == GDI_STS_OK && cur) {
            if (((OBJECT *)item)->mm_uSignature == GDI_SIG_MSGREQCBPEND) {
                r = (dstRequestPendingHdr *)item;
                break;
            }
        }
        if (r == 0)
            break;
        /* Status and cancel option are in place before the dispatch, since the dispatch tells the
           owner from them how the request ended. */
        r->mm_uStatus = GDI_STS_CANCELLED;
        r->mm_uCancelCallOption = 1;
        sts = r->mm_stObject.mm_pstObjectType->mm_pfnOnObjectDispatchSpecific(&r->mm_stObject);
        if (r->mm_pLNodePendingEntry && DRO_VAK_ObjectIsValid(r) == GDI_STS_OK) {
            /* The dispatch left it listed: take it out so the walk ends. */
            void *found = 0;
            DRO_VAK_ListItemRemove(s->mm_pstMsgRequestPendingList, r->mm_pLNodePendingEntry, &found);
            r->mm_pLNodePendingEntry = 0;
            VELR_LOG("VELR: fnSession_OnDestroy MsgRequestCBPending dispatch error = %s", UTL_STSNAME(sts));
        }
    }
    /* The first loop ends only when no callback request is left, so what remains is treated as
       sleepers. Their status is set before the wakeup, as they read it once they run again. */
    for (;;) {
        dstRequestPendingHdr *r = 0;
        if (DRO_VAK_ListItemRemoveFirst(s->mm_pstMsgRequestPendingList, &item) != GDI_STS_OK || item == 0)
            break;
        r = (dstRequestPendingHdr *)item;
        r->mm_pLNodePendingEntry = 0;
        r->mm_uStatus = GDI_STS_CANCELLED;
        VELR_LOG("VELR: fnSession_OnDestroy MsgRequestPending Wakeup SlpHd = 0x%p", r->mm_hSleep);
        if (r->mm_hSleep)
            GDI_SYS_Wakeup(r->mm_hSleep);
    }
    return GDI_STS_OK;
}

/* Takes the session apart from the outside in: hooks first, then lists and index, then waiting
   receivers, and the queues last. The early error returns come before anything is freed, so the
   session's queues are still whole when one is taken. */
GDI_STS fnSession_OnDestroy(OBJECT *pstObject)
{
    dstSession *s = (dstSession *)pstObject;
    dstSession *found = 0;
    void *item = 0;
    GDI_STS sts;

    VELR_LOG("VELR: SessionDestroy (%02X %02X %02X %02X)", VELR_MA(s->mm_stMASupported));
    sts = fnVELR_ArrayMALookup(s->mm_stMASupported, 0, &found);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnSession_OnDestroy fnGeneric_VELR_SessionHandleFromMAGet error = %s", UTL_STSNAME(sts));
        return sts;
    }
    if (found != s) {
        VELR_LOG("VELR: fnSession_OnDestroy (%02X %02X %02X %02X) address resolves to another session",
                 VELR_MA(s->mm_stMASupported));
        return GDI_STS_OK;
    }
    if (gstVELRHooks.mm_pfnSessionEventDeclare)
        gstVELRHooks.mm_pfnSessionEventDeclare(s, GDI_EVT_SESSION_DESTROY);
    if (gstVELRHooks.mm_pfnSessionNamesDelete) {
        sts = gstVELRHooks.mm_pfnSessionNamesDelete(s);
        /* A session without names answers GDI_STS_NODATA, which is as good as a successful delete. */
        if (sts != GDI_STS_OK && sts != GDI_STS_NODATA) {
            VELR_LOG("VELR: fnSession_OnDestroy names delete error = %s", UTL_STSNAME(sts));
            return sts;
        }
    }
    /* Turns credit enforcement off for the rest of the destruction, so neither the hand-on nor a
       receive holds a normal message back for lack of credit. */
    s->mm_bOutQFCStatusByte = 0;
    s->mm_bOutQFCStatusMsg = 0;
    /* Its packets stay counted by the router once it leaves the list. */
    fnVELR_MsgSendCountsRetire(s);
    fnNodeDrop(gstVELR.mm_pstListSessions, &s->mm_pLNodeSessionEntry);
    fnNodeDrop(gstVELR.mm_pstSessionByModuleList[s->mm_stMASupported.mm_bModule], &s->mm_pLNodeSessionByModuleEntry);
    /* Once out of the index the session can no longer be resolved as a destination, which has to
       be so before its queues are freed below. */
    sts = fnVELR_ArrayMAItemRemove(s->mm_stMASupported, s);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnSession_OnDestroy fnVELR_ArrayMAItemRemove error = %s", UTL_STSNAME(sts));
        return sts;
    }
    if (gstVELR.mm_pstSessionFCFwd == s) {
        if (gstVELRHooks.mm_pfnFlowCtrlFwdOff && (sts = gstVELRHooks.mm_pfnFlowCtrlFwdOff(s)) != GDI_STS_OK)
            VELR_LOG("VELR: fnSession_OnDestroy GDI_APL_VELR_ReqFlowCtrlFwd error = %s", UTL_STSNAME(sts));
        gstVELR.mm_pstSessionFCFwd = 0;
    }
    /* Has to come before the pending list is destroyed, as the waiting receivers can be reached
       only through that list. */
    fnSessionPendingCancel(s);
    fnVELR_WaitReqKeptDrop(s);
    fnListDrop(&s->mm_pstMsgRequestPendingList);
    /* The event requests are objects of their own, so each is destroyed in turn; dropping the list
       first would lose the way to them. */
    while (DRO_VAK_ListItemRemoveFirst(s->mm_pstEventRequestList, &item) == GDI_STS_OK && item)
        DRO_VAK_ObjectDestroy(item);
    fnListDrop(&s->mm_pstEventRequestList);
    fnQueueDrop(&s->mm_pstMsgQIn);
    fnQueueDrop(&s->mm_pstMsgQHighOut);
    fnQueueDrop(&s->mm_pstMsgQOut);
    /* Runs last, when the queues and lists are gone. The owner still finds the session's address
       and instance value, but must not expect to receive from it. */
    if (s->mm_pfnSession_OnSessionDestroy)
        s->mm_pfnSession_OnSessionDestroy(s);
    return GDI_STS_OK;
}

GDI_STS fnVELR_SessionCreate(dstSessionParm *pstParm, dstSession **phSession)
{
    *phSession = 0;
    return DRO_VAK_ObjectSubordinateCreate(&gobSession, (void **)phSession, 0, pstParm, 0);
}

GDI_STS GDI_APL_VELR_SessionDestroy(dstSession *hSession)
{
    GDI_STS sts;

    /* Check and destruction share one lock, so of two callers with the same handle the second
       finds it invalid instead of destroying it again. */
    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(hSession, GDI_SIG_SESSION);
    if (sts == GDI_STS_OK)
        sts = DRO_VAK_ObjectDestroy(hSession);
    UTL_UNLOCK();
    return sts;
}

/* Is the number reserved (the reservations of the module life cycle)? */
static int fnModuleIsReserved(uint8_t bModule)
{
    PLNODE cur = 0;
    void *item = 0;

    if (gstVELR.mm_pstListModulesReserved == 0)
        return 0;
    while (DRO_VAK_ListItemFirstNext(gstVELR.mm_pstListModulesReserved, &cur, &item) == GDI_STS_OK && cur)
        if (((dstModuleReserved *)item)->mm_uModuleId == bModule)
            return 1;
    return 0;
}

/* The module search: the next number from the shared counter that is not
 * reserved and at which no session matches the selector. */
static GDI_STS fnModuleSearch(TOVKANOR_ADDRESS stSel, uint8_t *pbModule)
{
    /* Numbers run from 2 to 254 with a full mask and from 2 to 126 otherwise; 0 is kept out
       because a request uses it for "choose one for me". */
    uint32_t last = M_ADDR_MASK == 255 ? 254 : 126;
    uint32_t tries;

    for (tries = 0; tries < (uint32_t)M_ADDR_MASK; tries++) {
        GDI_STS sts;
        uint8_t b;
        /* The counter lives on between calls, so a number just given up is not handed out again at
           once. From 254 the step to 255 passes the limit and goes back to 2. */
        gstVELR.mm_uModuleNext++;
        if (gstVELR.mm_uModuleNext > last || gstVELR.mm_uModuleNext < 2)
            gstVELR.mm_uModuleNext = 2;
        b = fnVELR_AddrByteStore((uint8_t)gstVELR.mm_uModuleNext);
        if (fnModuleIsReserved(b))
            continue;
        stSel.mm_bModule = b;
        /* GDI_STS_NODATA is the answer wanted here, meaning no session matches. GDI_STS_OK means
           the number is taken and the search goes on; any other status ends it. */
        sts = fnGeneric_VELR_AddressListGet(0, stSel);
        if (sts == GDI_STS_NODATA) {
            *pbModule = b;
            return GDI_STS_OK;
        }
        if (sts != GDI_STS_OK)
            return sts;
    }
    return GDI_STS_RESOURCES;
}

/* Takes three kinds of request: none or all zero, where the whole address is chosen; a given
   module, which must be free; and module 0 with facility and channel given, where only the module
   is searched. If *puReason is not GDI_STS_OK, session creation itself failed and GDI_STS_SERVER
   is returned. */
GDI_STS GDI_APL_VELR_DatagramSessionCreate(dstSession **phSession, const TOVKANOR_ADDRESS *pstRequested,
                                           TOVKANOR_ADDRESS *pstAssigned, PFN_SESSION_CALLBACK pfnOnMsgAvailable,
                                           PFN_SESSION_CALLBACK pfnOnDestroy, PFN_SESSION_ON_CREATE pfnOnCreate,
                                           void *pvInstanceValue, GDI_STS *puReason)
{
    TOVKANOR_ADDRESS R = {0, 0, 0, 0}, A;
    dstSessionParm parm;
    dstSession *s = 0;
    GDI_STS sts;

    if (phSession == 0 || pstAssigned == 0 || puReason == 0)
        return GDI_STS_INVALID_VALUE;
    *phSession = 0;
    DRO_VAK_RtMemFill(pstAssigned, 0, sizeof(*pstAssigned));
    *puReason = GDI_STS_OK;
    if (pstRequested)
        R = *pstRequested;
    UTL_LOCK();
    if (R.mm_bFacility == 0 && R.mm_bChannel == 0 && R.mm_bModule == 0 && R.mm_bMachine == 0) {
        A.mm_bFacility = fnVELR_AddrByteStore((uint8_t)gstVELR.mm_uFacilityNext);
        A.mm_bChannel = fnVELR_AddrByteStore((uint8_t)gstVELR.mm_uChannelNext);
        A.mm_bMachine = (uint8_t)gstVELRConfig.machine_id;
        A.mm_bModule = 0;
        sts = fnModuleSearch(A, &A.mm_bModule);
        if (sts != GDI_STS_OK)
            goto out;
    } else if (R.mm_bModule != 0) {
        if (R.mm_bFacility == 0 || R.mm_bChannel == 0) {
            sts = GDI_STS_ADDRESS_INVALID;
            goto out;
        }
        A = R;
        A.mm_bFacility = fnVELR_AddrByteStore(A.mm_bFacility);
        A.mm_bChannel = fnVELR_AddrByteStore(A.mm_bChannel);
        A.mm_bModule = fnVELR_AddrByteStore(A.mm_bModule);
        /* Here a match is the error: GDI_STS_OK means some session already has the address, and
           only GDI_STS_NODATA lets the creation go on. */
        sts = fnGeneric_VELR_AddressListGet(0, A);
        if (sts == GDI_STS_OK) {
            sts = GDI_STS_ADDRESS_IN_USE;
            goto out;
        }
        if (sts != GDI_STS_NODATA)
            goto out;
    } else {
        TOVKANOR_ADDRESS sel;
        if (R.mm_bFacility == 0 || R.mm_bChannel == 0) {
            sts = GDI_STS_ADDRESS_INVALID;
            goto out;
        }
        /* The search uses wildcards for facility and channel, so the module number found is free
           on that machine under every facility and channel, not just the requested pair. The
           address itself is built from the requested bytes. */
        sel.mm_bFacility = fnVELR_AddrByteStore(M_ADDR_WILDCARD);
        sel.mm_bChannel = fnVELR_AddrByteStore(M_ADDR_WILDCARD);
        sel.mm_bMachine = R.mm_bMachine;
        sel.mm_bModule = 0;
        A.mm_bFacility = fnVELR_AddrByteStore(R.mm_bFacility);
        A.mm_bChannel = fnVELR_AddrByteStore(R.mm_bChannel);
        A.mm_bMachine = R.mm_bMachine;
        sts = fnModuleSearch(sel, &A.mm_bModule);
        if (sts != GDI_STS_OK)
            goto out;
    }
    /* The machine byte comes from the configuration or the request and is not brought into stored
       form like the others, so it is tested instead: with a mask of 127, for example, 200 would be
       refused. */
    if (A.mm_bMachine > M_ADDR_MASK) {
        sts = GDI_STS_ADDRESS_INVALID;
        goto out;
    }
    /* What is not filled in below stays zero: the ready queues get no callback of their own, and
       the session is not marked as a hardware device. */
    DRO_VAK_RtMemFill(&parm, 0, sizeof(parm));
    parm.mm_stSession.mm_stMASupported = A;
    parm.mm_stSession.mm_pfnSession_OnMsgAvailable = pfnOnMsgAvailable;
    parm.mm_stSession.mm_pfnSession_OnSessionDestroy = pfnOnDestroy;
    parm.mm_stSession.mm_pvInstanceValue = pvInstanceValue;
    parm.mm_pfnMsgQInServer_OnMsgAvailable = fnGenericQIn_OnMsgAvailable;
    parm.mm_pfnServer_OnSessionCreate = pfnOnCreate;
    sts = fnVELR_SessionCreate(&parm, &s);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: GDI_APL_VELR_DatagramSessionCreate DRO_VAK_ObjectCreate (session) error = %s",
                 UTL_STSNAME(sts));
        *puReason = sts;
        sts = GDI_STS_SERVER;
        goto out;
    }
    *pstAssigned = A;
    *phSession = s;
out:
    UTL_UNLOCK();
    return sts;
}

/* Walks all sessions, one address per call: start with a null cursor and pass it back unchanged.
   At the end, or on any list error, the cursor is null again, the address is zeroed and
   GDI_STS_NODATA is returned. */
GDI_STS GDI_APL_VELR_AddressFirstNextGet(PLNODE *ppCursor, TOVKANOR_ADDRESS *pstMA)
{
    void *item = 0;
    GDI_STS sts;

    if (ppCursor == 0 || pstMA == 0)
        return GDI_STS_INVALID_VALUE;
    UTL_LOCK();
    sts = DRO_VAK_ListItemFirstNext(gstVELR.mm_pstListSessions, ppCursor, &item);
    if (sts == GDI_STS_OK && *ppCursor && item) {
        *pstMA = ((dstSession *)item)->mm_stMASupported;
    } else {
        *ppCursor = 0;
        DRO_VAK_RtMemFill(pstMA, 0, sizeof(*pstMA));
        sts = GDI_STS_NODATA;
    }
    UTL_UNLOCK();
    return sts;
}

/* The check shared by the accessors below. They take no lock themselves, and the simple getters
   accept a null result pointer, which turns them into a plain test of the handle. */
static GDI_STS fnValid(dstSession *s)
{
    return DRO_VAK_ObjectAndTypeAreValid(s, GDI_SIG_SESSION);
}

GDI_STS fnGenericVELR_SessionAddressGet(dstSession *hSession, TOVKANOR_ADDRESS *pstMA)
{
    GDI_STS sts = fnValid(hSession);
    if (sts == GDI_STS_OK && pstMA)
        *pstMA = hSession->mm_stMASupported;
    return sts;
}

GDI_STS fnGenericVELR_SessionInstanceGet(dstSession *hSession, void **ppvValue)
{
    GDI_STS sts = fnValid(hSession);
    if (sts == GDI_STS_OK && ppvValue)
        *ppvValue = hSession->mm_pvInstanceValue;
    return sts;
}

GDI_STS fnGenericVELR_SessionInstanceSet(dstSession *hSession, void *pvValue)
{
    GDI_STS sts = fnValid(hSession);
    if (sts == GDI_STS_OK)
        hSession->mm_pvInstanceValue = pvValue;
    return sts;
}

GDI_STS fnGeneric_VELR_SessionOwnerGet(dstSession *hSession, void **ppvOwner)
{
    GDI_STS sts = fnValid(hSession);
    if (sts == GDI_STS_OK && ppvOwner)
        *ppvOwner = hSession->mm_pvOwner;
    return sts;
}

GDI_STS fnGeneric_VELR_SessionOwnerSet(dstSession *hSession, void *pvOwner)
{
    GDI_STS sts = fnValid(hSession);
    if (sts == GDI_STS_OK)
        hSession->mm_pvOwner = pvOwner;
    return sts;
}

GDI_STS fnGeneric_VELR_SessionBufferPoolGet(dstSession *hSession, PBUFFER_POOL *phPool)
{
    GDI_STS sts = fnValid(hSession);
    if (sts != GDI_STS_OK)
        return sts;
    /* Unlike the getters above, a null result pointer is an error here, and it is reported only
       after the handle has passed. */
    if (phPool == 0)
        return GDI_STS_INVALID_VALUE;
    *phPool = hSession->mm_hBufferPool;
    return GDI_STS_OK;
}

GDI_STS fnGeneric_VELR_SessionBufferPoolSet(dstSession *hSession, PBUFFER_POOL hPool)
{
    GDI_STS sts = fnValid(hSession);
    if (sts != GDI_STS_OK)
        return sts;
    /* A null pool is allowed and takes the session's pool away; any other must be a valid object.
       On failure the old pool stays in place. */
    if (hPool && (sts = DRO_VAK_ObjectIsValid(hPool)) != GDI_STS_OK)
        return sts;
    hSession->mm_hBufferPool = hPool;
    return GDI_STS_OK;
}

GDI_STS fnGeneric_VELR_SessionQMapSendGet(dstSession *hSession, uint32_t *puQMap)
{
    GDI_STS sts = fnValid(hSession);
    if (sts == GDI_STS_OK && puQMap)
        *puQMap = hSession->mm_uQMapSend;
    return sts;
}

GDI_STS fnGeneric_VELR_SessionServerCallbackSet(dstSession *hSession, PFN_SESSION_SERVER_CALLBACK pfn)
{
    GDI_STS sts = fnValid(hSession);
    if (sts == GDI_STS_OK)
        hSession->mm_pfnSession_OnServerCallback = pfn;
    return sts;
}

/* Any fault in the handle is reported as GDI_STS_SESSIONHANDLEBAD, whatever the check said, and a
   session without a callback as GDI_STS_NOT_DEFINED. Otherwise the callback's own status comes
   back. No lock is taken around the call. */
GDI_STS fnGeneric_VELR_SessionServerCallbackCall(dstSession *hSession, uint32_t uCommand, void *pvArgument)
{
    if (fnValid(hSession) != GDI_STS_OK)
        return GDI_STS_SESSIONHANDLEBAD;
    if (hSession->mm_pfnSession_OnServerCallback == 0)
        return GDI_STS_NOT_DEFINED;
    return hSession->mm_pfnSession_OnServerCallback(hSession, uCommand, pvArgument);
}

/* The answer is the status itself: GDI_STS_OK for a hardware session and GDI_STS_FAILED for a
   software one. Any other value comes from the handle check, so a caller must not read every
   failure as "software". */
GDI_STS fnGeneric_VELR_SessionIsHardware(dstSession *hSession)
{
    GDI_STS sts = fnValid(hSession);
    if (sts != GDI_STS_OK)
        return sts;
    return hSession->mm_bHardwareDevice ? GDI_STS_OK : GDI_STS_FAILED;
}
