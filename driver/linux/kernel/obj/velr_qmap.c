/* Queue-map references of the router.
 *
 * A board addresses its traffic to host sessions either by full address or,
 * on transports with queue maps, by a small queue-map id that the module
 * announced for an address. The router keeps one reference per module and
 * id, binding the id to the destination session (the transport finds the
 * receive pool for an incoming packet through it). References with id 0 are
 * flow-control receive entries: the module asked for credit reports about a
 * host session. Each such entry leaves a withdrawal request in the host
 * session's event list, so that the host session's end tells the module to
 * drop the address. A reference remembers its destination's address and
 * object id: a session record reused for another session is recognised and
 * left alone. */
#include "velr.h"

/* Keeps each module's two reference lists in step with the sessions they point to. Creation hands
   a parameter block to the OnCreate handler, which first destroys an entry it replaces and then
   links the new one; the OnDestroy handler unlinks the entry and takes back what it left with the
   destination. Removal, single or for a whole list, therefore goes through DRO_VAK_ObjectDestroy,
   and lookups walk the same lists. The entry points work under UTL_LOCK, and the update path takes
   it again inside creation, so the lock has to nest. */
static GDI_STS fnQMapReference_OnCreate(OBJECT *o);
static GDI_STS fnQMapReference_OnDestroy(OBJECT *o);

OBJECT_TYPE gobQMapReference = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_QMAPREF, "QMap Reference", sizeof(dstQMapReference),
                                                        fnQMapReference_OnCreate, fnQMapReference_OnDestroy, 0, 0, 0);
/* Has no create or destroy handler, so nothing here unlinks a request by itself; whoever destroys
   one must first take it out of the event list. */
OBJECT_TYPE gobQMapFCMsgGen = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_QMAPFCMSGGEN, "QMAP & FC Msg Generation Request",
                                                       sizeof(dstQMapFCMsgGen), 0, 0, 0, 0, 0);

/* Creation parameters of a reference. */
typedef struct dstQMapReferenceParm {
    /* 0 selects the flow-control list, any other value the queue-map list. */
    uint32_t mm_uQMap;
    dstSession *mm_pstSessionDest;
    /* May be null; it is not validated on creation, only just before its address is copied into a
       withdrawal request. */
    dstSession *mm_pstSessionDevice;
    dstModule *mm_pstModule;
} dstQMapReferenceParm;

/* Must pick the same list that OnCreate appended to, because OnDestroy removes the node from the
   list returned here. */
static PLIST fnRefList(const dstQMapReference *r)
{
    return r->mm_uQMap ? r->mm_pstModule->mm_pstListQMapsReceive : r->mm_pstModule->mm_pstListFCReceive;
}

/* With pstDest set the search goes by destination and ignores uQMap; with pstDest null it goes by
   id. Destinations are compared as pointers only, so an entry made for an earlier session in the
   same record matches too. Returns the first match or null. */
static dstQMapReference *fnRefFind(PLIST l, uint32_t uQMap, const dstSession *pstDest)
{
    PLNODE cur = 0;
    void *item = 0;

    while (DRO_VAK_ListItemFirstNext(l, &cur, &item) == GDI_STS_OK && cur) {
        dstQMapReference *r = (dstQMapReference *)item;
        if (pstDest ? r->mm_pstSessionDest == pstDest : r->mm_uQMap == uQMap)
            return r;
    }
    return 0;
}

/* Removes from the destination's event list the withdrawal requests made
 * by the reference (their instance value is the reference's object id). */
static void fnRefEventRequestsRemove(dstQMapReference *r)
{
    dstSession *d = r->mm_pstSessionDest;
    int again = 1;

    /* Removing a node invalidates the cursor, so each removal restarts the scan from the head; the
       loop ends after a pass that finds nothing. */
    while (again) {
        PLNODE cur = 0;
        void *item = 0;
        again = 0;
        while (DRO_VAK_ListItemFirstNext(d->mm_pstEventRequestList, &cur, &item) == GDI_STS_OK && cur) {
            OBJECT *e = (OBJECT *)item;
            /* The signature is tested first: the instance value of another kind of request could
               equal this object id by chance. */
            if (e->mm_uSignature == GDI_SIG_QMAPFCMSGGEN &&
                (uint32_t)(uintptr_t)e->mm_vpInstanceValue == r->mm_stObject.mm_uID) {
                void *found = 0;
                DRO_VAK_ListItemRemove(d->mm_pstEventRequestList, cur, &found);
                DRO_VAK_ObjectDestroy(e);
                again = 1;
                break;
            }
        }
    }
}

/* Takes its input from the instance value, which points to the creator's parameter block. On every
   path that fails before the append, mm_pLNode is still null, which tells OnDestroy that there is
   nothing to unlink. */
static GDI_STS fnQMapReference_OnCreate(OBJECT *o)
{
    dstQMapReference *r = (dstQMapReference *)o;
    dstQMapReferenceParm *p = (dstQMapReferenceParm *)o->mm_vpInstanceValue;
    dstQMapReference *old;
    GDI_STS sts;

    if (p == 0)
        return GDI_STS_INVALID_VALUE;
    if ((sts = DRO_VAK_ObjectAndTypeAreValid(p->mm_pstModule, GDI_SIG_MODULE)) != GDI_STS_OK ||
        (sts = DRO_VAK_ObjectAndTypeAreValid(p->mm_pstSessionDest, GDI_SIG_SESSION)) != GDI_STS_OK)
        return sts;
    /* Clears only what follows the OBJECT header, which creation has already filled in. */
    DRO_VAK_RtMemFill((uint8_t *)r + sizeof(OBJECT), 0, sizeof(*r) - sizeof(OBJECT));
    /* The parameter block lives on the creator's stack, so the pointer must not outlive this call;
       p still serves the lines below. */
    o->mm_vpInstanceValue = 0;
    r->mm_uQMap = p->mm_uQMap;
    r->mm_pstSessionDest = p->mm_pstSessionDest;
    /* Copied rather than read later, so that OnDestroy can still log the address once the session
       is gone. */
    r->mm_stMADest = p->mm_pstSessionDest->mm_stMASupported;
    r->mm_pstSessionDevice = p->mm_pstSessionDevice;
    r->mm_pstModule = p->mm_pstModule;
    r->mm_uSessionDestObjectId = p->mm_pstSessionDest->mm_stObject.mm_uID;
    if (r->mm_uQMap) {
        /* Keeps ids unique in the list: if id 5 is bound to session A and now arrives for B, the
           entry for A is destroyed before the one for B is appended. If that destruction fails,
           the new reference is refused. */
        old = fnRefFind(r->mm_pstModule->mm_pstListQMapsReceive, r->mm_uQMap, 0);
        if (old && DRO_VAK_ObjectDestroy(old) != GDI_STS_OK)
            return GDI_STS_REQUEST;
        return DRO_VAK_ListItemAppend(r->mm_pstModule->mm_pstListQMapsReceive, r, &r->mm_pLNode);
    }
    /* Flow-control entries all have id 0, so here the destination is the key and a module holds
       one entry per destination. */
    old = fnRefFind(r->mm_pstModule->mm_pstListFCReceive, 0, r->mm_pstSessionDest);
    if (old) {
        VELR_LOG("VELR: fnQMapReference_OnCreate: warning: duplicate RecvFCList entry (%u)", old->mm_stObject.mm_uID);
        if (DRO_VAK_ObjectDestroy(old) != GDI_STS_OK)
            return GDI_STS_REQUEST;
    }
    sts = DRO_VAK_ListItemAppend(r->mm_pstModule->mm_pstListFCReceive, r, &r->mm_pLNode);
    /* An entry for the admin session stays listed but leaves no withdrawal request. */
    if (sts != GDI_STS_OK || r->mm_pstSessionDest == gstVELR.mm_pstSessionAdmin)
        return sts;
    {
        dstQMapFCMsgGen *g = 0;
        PLNODE node = 0;
        /* The instance value carries this reference's object id, the key by which
           fnRefEventRequestsRemove finds the request again. */
        sts = DRO_VAK_ObjectSubordinateCreate(&gobQMapFCMsgGen, (void **)&g, 0,
                                              (void *)(uintptr_t)r->mm_stObject.mm_uID, r->mm_pstSessionDest);
        if (sts == GDI_STS_OK) {
            g->mm_uMode = VELR_EVENT_REQUEST_MODE_QMAP_FC;
            g->mm_uEventId = GDI_EVT_SESSION_DESTROY;
            /* The device session may be null or already gone; the request is then queued without a
               device address being set here. */
            if (r->mm_pstSessionDevice &&
                DRO_VAK_ObjectAndTypeAreValid(r->mm_pstSessionDevice, GDI_SIG_SESSION) == GDI_STS_OK)
                g->mm_stMADevice = r->mm_pstSessionDevice->mm_stMASupported;
            g->mm_stMADest = r->mm_stMADest;
            sts = DRO_VAK_ListItemAppend(r->mm_pstSessionDest->mm_pstEventRequestList, g, &node);
            if (sts != GDI_STS_OK)
                DRO_VAK_ObjectDestroy(g);
        }
        if (sts != GDI_STS_OK) {
            void *found = 0;
            VELR_LOG("VELR: fnQMapReference_OnCreate withdrawal request error = %s", UTL_STSNAME(sts));
            /* Undoes the append so that no entry remains without its withdrawal request. Clearing
               mm_pLNode afterwards keeps OnDestroy from removing the node a second time. */
            DRO_VAK_ListItemRemove(r->mm_pstModule->mm_pstListFCReceive, r->mm_pLNode, &found);
            r->mm_pLNode = 0;
        }
    }
    return sts;
}

static GDI_STS fnQMapReference_OnDestroy(OBJECT *o)
{
    dstQMapReference *r = (dstQMapReference *)o;
    void *found = 0;

    if (r->mm_pLNode)
        DRO_VAK_ListItemRemove(fnRefList(r), r->mm_pLNode, &found);
    r->mm_pLNode = 0;
    /* Validity comes before the id comparison, since mm_uID may only be read from a live session.
       Both early exits return success because the entry itself is already unlinked. */
    if (DRO_VAK_ObjectAndTypeAreValid(r->mm_pstSessionDest, GDI_SIG_SESSION) != GDI_STS_OK) {
        VELR_LOG("VELR: fnQMapReference_OnDestroy QMap = 0x%X destination (%02X %02X %02X %02X) no longer a session",
                 r->mm_uQMap, VELR_MA(r->mm_stMADest));
        return GDI_STS_OK;
    }
    /* If the entry was made for object id 100 and the record now holds id 131, the event list
       belongs to the new session and is not searched. */
    if (r->mm_pstSessionDest->mm_stObject.mm_uID != r->mm_uSessionDestObjectId) {
        VELR_LOG("VELR: fnQMapReference_OnDestroy QMap = 0x%X destination (%02X %02X %02X %02X) was replaced",
                 r->mm_uQMap, VELR_MA(r->mm_stMADest));
        return GDI_STS_OK;
    }
    fnRefEventRequestsRemove(r);
    return GDI_STS_OK;
}

/* The reference is created as a subordinate of the module. phRef may be null; otherwise it
   receives the reference, or null on failure. */
GDI_STS fnVELR_QMapReferenceCreate(dstModule *hModule, uint32_t uQMap, dstSession *hSessionDest,
                                   dstSession *hSessionDevice, dstQMapReference **phRef)
{
    dstQMapReferenceParm p;
    dstQMapReference *r = 0;
    GDI_STS sts;

    if (phRef)
        *phRef = 0;
    p.mm_uQMap = uQMap;
    p.mm_pstSessionDest = hSessionDest;
    p.mm_pstSessionDevice = hSessionDevice;
    p.mm_pstModule = hModule;
    UTL_LOCK();
    sts = DRO_VAK_ObjectSubordinateCreate(&gobQMapReference, (void **)&r, 0, &p, hModule);
    if (sts != GDI_STS_OK)
        VELR_LOG("VELR: fnVELR_QMapReferenceCreate QMap = 0x%X DRO_VAK_ObjectCreate error = %s", uQMap,
                 UTL_STSNAME(sts));
    else if (phRef)
        *phRef = r;
    UTL_UNLOCK();
    return sts;
}

/* Destroys every reference of a list; each unlinks itself. */
static GDI_STS fnRefListRemoveAll(PLIST l)
{
    GDI_STS sts = GDI_STS_OK;

    /* Always takes the head, so progress depends on each destruction unlinking its node. If the
       second of three entries fails and stays listed, it is dropped from the list, the third is
       still destroyed, and the last failure is returned. */
    while (l && l->mm_pLNodeFirst) {
        void *item = l->mm_pLNodeFirst->mm_vpListObject;
        GDI_STS d = DRO_VAK_ObjectDestroy(item);
        if (d != GDI_STS_OK) {
            /* A damaged entry must not stop the walk. */
            DRO_VAK_ListItemRemoveFirst(l, &item);
            sts = d;
        }
    }
    return sts;
}

/* Empties one of a module's reference lists: its queue-map references
 * (nFCReceive 0) or its flow-control receive entries (1). */
static GDI_STS fnModuleRefsRemoveAll(dstModule *hModule, int nFCReceive)
{
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(hModule, GDI_SIG_MODULE);
    /* The list pointers are read only after the module has proved valid. */
    if (sts == GDI_STS_OK)
        sts = fnRefListRemoveAll(nFCReceive ? hModule->mm_pstListFCReceive : hModule->mm_pstListQMapsReceive);
    UTL_UNLOCK();
    return sts;
}

GDI_STS fnVELR_QMapReferencesRemoveAll(dstModule *hModule)
{
    return fnModuleRefsRemoveAll(hModule, 0);
}

GDI_STS fnVELR_FCReceiveEntriesRemoveAll(dstModule *hModule)
{
    return fnModuleRefsRemoveAll(hModule, 1);
}

/* The arguments select the action. A session with a nonzero id binds or rebinds that id; a session
   with id 0 adds a flow-control entry. Without a session, a nonzero id removes that one reference,
   and id 0 removes all queue-map references but leaves the flow-control entries. */
GDI_STS fnVELR_QMapReferenceUpdate(dstModule *hModule, uint32_t uQMap, dstSession *hSession)
{
    dstQMapReference *r;
    dstSession *device = 0;
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(hModule, GDI_SIG_MODULE);
    if (sts != GDI_STS_OK)
        goto out;
    if (hSession) {
        /* The session of the module's first facility serves as the device session; without a
           facility it stays null, which creation accepts. */
        PLIST fl = hModule->mm_pstListFacilities;
        if (fl && fl->mm_pLNodeFirst)
            device = ((dstFacility *)fl->mm_pLNodeFirst->mm_vpListObject)->mm_pstSession;
        sts = fnVELR_QMapReferenceCreate(hModule, uQMap, hSession, device, 0);
        goto out;
    }
    if (uQMap == 0) {
        sts = fnRefListRemoveAll(hModule->mm_pstListQMapsReceive);
        if (sts != GDI_STS_OK)
            sts = GDI_STS_REQUEST;
        goto out;
    }
    r = fnRefFind(hModule->mm_pstListQMapsReceive, uQMap, 0);
    /* Removing an id that is not bound counts as an error, just like a failed destruction. */
    if (r == 0 || DRO_VAK_ObjectDestroy(r) != GDI_STS_OK) {
        VELR_LOG("VELR: fnVELR_QMapReferenceUpdate QMap = 0x%X remove error = %s", uQMap,
                 UTL_STSNAME(GDI_STS_REQUEST));
        sts = GDI_STS_REQUEST;
    }
out:
    UTL_UNLOCK();
    return sts;
}

/* The status reports only a null phPool or an invalid module. An unknown id, a stale destination
   or an invalid pool still returns GDI_STS_OK with *phPool null, so callers must test the pool as
   well. */
GDI_STS GDI_PHY_VELR_ModuleBufferPoolFromQMapGet(dstModule *hModule, uint32_t uQMap, PBUFFER_POOL *phPool)
{
    PLNODE cur = 0;
    void *item = 0;
    GDI_STS sts;

    if (phPool == 0)
        return GDI_STS_INVALID_VALUE;
    *phPool = 0;
    /* Id 0 is never in the queue-map list; this returns before the module is even checked. */
    if (uQMap == 0)
        return GDI_STS_OK;
    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(hModule, GDI_SIG_MODULE);
    if (sts != GDI_STS_OK)
        goto out;
    while (DRO_VAK_ListItemFirstNext(hModule->mm_pstListQMapsReceive, &cur, &item) == GDI_STS_OK && cur) {
        dstQMapReference *r = (dstQMapReference *)item;
        GDI_STS v;
        if (DRO_VAK_ObjectAndTypeAreValid(r, GDI_SIG_QMAPREF) != GDI_STS_OK)
            break;
        if (r->mm_uQMap != uQMap)
            continue;
        v = DRO_VAK_ObjectAndTypeAreValid(r->mm_pstSessionDest, GDI_SIG_SESSION);
        /* A valid session with a different object id is a reused record; without this test the
           packet would get the buffer pool of an unrelated session. */
        if (v == GDI_STS_OK && r->mm_pstSessionDest->mm_stObject.mm_uID != r->mm_uSessionDestObjectId)
            v = GDI_STS_SESSIONHANDLEBAD;
        if (v != GDI_STS_OK) {
            VELR_LOG("VELR: fnVELR_ScanQmapListTest warning: DRO_VAK_ObjectIsValid QMAP_REF->mm_pstSession not valid "
                     "(%s)",
                     UTL_STSNAME(v));
            break;
        }
        v = DRO_VAK_ObjectAndTypeAreValid(r->mm_pstSessionDest->mm_hBufferPool, GDI_SIG_BUFFERPOOL);
        if (v != GDI_STS_OK) {
            VELR_LOG("VELR: fnVELR_ScanQmapListTest warning: DRO_VAK_ObjectIsValid "
                     "QMAP_REF->mm_pstSession->mm_hBufferPool not valid (%s)",
                     UTL_STSNAME(v));
            break;
        }
        *phPool = r->mm_pstSessionDest->mm_hBufferPool;
        /* OnCreate keeps ids unique, so no later entry needs to be looked at. */
        break;
    }
out:
    UTL_UNLOCK();
    return sts;
}
