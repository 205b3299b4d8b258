/* The host-control facility (HOST_CTRL, 11) of the router: the request
 * walk that answers host processes, the termination and suspension notices
 * of watched sessions, the completion notifications of asynchronous
 * requests, the stored event messages of sessions and the name registry.
 *
 * A request packet is outside input: every tag is read with the bounded
 * readers of the packet codec, a command is validated completely (tags,
 * types, lengths, room for its answer) before it acts, and any fault ends
 * the walk with a failing RETURN_STATUS naming the command and the byte
 * position of the parameter. */
#include "velr_hostctrl.h"

/* Holds the two callbacks other parts can install: one names the process that owns a session, one
   withdraws a flow-control request. As a global it starts zeroed, so both are null until their
   setters run. While the owner callback is null fnOwner returns 0 for any session, and the
   ownership comparisons in the request handlers then see one common owner. */
dstVELRHostControl gstVELRHostControl;

/* The rows are indexed by the notification type itself, so their order must follow the numeric
   values. fnGeneric_VELR_MsgCallbackNotifyBuildAndSend accepts the types from BUFFER_ALLOC to
   CANCEL; the first and last rows exist for text output. */
const char *const gapszHOST_CTRL_NOTIFY[HOST_CTRL_NOTIFY_COUNT] = {
    "HOST_CTRL_NOTIFY_NULL_DEF (0x00)",         /* 0 */
    "HOST_CTRL_NOTIFY_BUFFER_ALLOC_DEF (0x01)", /* 1: a packet buffer became free */
    "HOST_CTRL_NOTIFY_MSG_AVAILABLE_DEF (0x02)", /* 2: a packet is waiting */
    "HOST_CTRL_NOTIFY_TIMER_DEF (0x03)",        /* 3: the wait timed out */
    "HOST_CTRL_NOTIFY_CANCEL_DEF (0x04)",       /* 4: the request was cancelled */
    "HOST_CTRL_NOTIFY_BAD_INDEX_DEF (0x05)",    /* 5 */
};

/* Modes count from 1 but rows from 0, so the row of a mode is the mode minus 1: mode 2 is found in
   row 1. */
const char *const gapszHOST_CTRL_NAME[HOST_CTRL_NAME_MODE_COUNT] = {
    "HOST_CTRL_NAME_UNIQUE_DEF (0x01)", /* 1: the only supporter */
    "HOST_CTRL_NAME_SHARED_DEF (0x02)", /* 2: one of several */
};

const char *fnVELR_HostControlNotifyText(uint32_t uType)
{
    /* The type is unsigned, so this single comparison covers the whole range; a type equal to
       HOST_CTRL_NOTIFY_COUNT already yields "?". The result points at static text and must not be
       freed. */
    return uType < HOST_CTRL_NOTIFY_COUNT ? gapszHOST_CTRL_NOTIFY[uType] : "?";
}

const char *fnVELR_HostControlNameModeText(uint32_t uMode)
{
    /* Mode 0 has to be excluded before the subtraction, because 0 - 1 on an unsigned value wraps
       to 0xFFFFFFFF and would index far outside the table. */
    return (uMode >= 1 && uMode <= HOST_CTRL_NAME_MODE_COUNT) ? gapszHOST_CTRL_NAME[uMode - 1] : "?";
}

/* Declared ahead because the initializer of gobCommandPending below takes its address. */
static GDI_STS fnCommandPending_OnDestroy(OBJECT *pstObject);

/* The create callback takes over the message from a dstEventMsgRequestParm and the destroy
   callback frees a message that is still there, so destroying a record also disposes of its unsent
   packet. */
OBJECT_TYPE gobEventMsgReference = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_EVENTMSGREF, "Event Msg Reference",
                                                            sizeof(dstEventMsgRequest), fnEventMsgReference_OnCreate,
                                                            fnEventMsgReference_OnDestroy, 0, 0, 0);
/* sizeof(dstName) is the smallest size; fnGenericVELR_NameAdd passes a larger one when the text
   needs it, and fnName_OnCreate works out the text room from the actual object size. */
OBJECT_TYPE gobName = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_NAME, "Suppported Name", sizeof(dstName), fnName_OnCreate,
                                               fnName_OnDestroy, 0, 0, 0);
/* No callbacks are needed: an entry owns nothing and merely refers to its session. Whoever creates
   one fills in the session and the mode, as fnGenericVELR_NameAdd does. */
OBJECT_TYPE gobNameSupportEntry = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_NAMESUPPORT, "Name Support Entry",
                                                           sizeof(dstSessionNameSupportEntry), 0, 0, 0, 0, 0);
/* There is no create callback, so fnHCSessionTermNotify clears and fills the record itself. The
   destroy callback takes the record out of the event lists of both sessions if it is still listed
   there. */
OBJECT_TYPE gobCommandPending = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_COMMANDPENDING, "Command Pending",
                                                         sizeof(dstCommandPending), 0, fnCommandPending_OnDestroy, 0,
                                                         0, 0);

/* Answers are sent with high priority and the facility in the reply
 * address: header flags 0x64 (0x60 under packet version 0). */
#define VELR_HC_PKT_FLAGS (DRO_VAK_PKT_BUILD_PRIORITY | DRO_VAK_PKT_BUILD_FACILITY)
/* A response starts with at least this much command room. One largest status answer of 42 bytes
   fits at once; a second one already needs growth. */
#define VELR_HC_RESPONSE_ROOM_MIN 64u
/* Step by which the codec may enlarge a packet. fnHCRequestAnswer uses the same value to work out
   how far a response can grow, so the two uses have to agree. */
#define VELR_HC_RESPONSE_GROWTH 256u
/* Starting room for a notice to the requester of a termination request: a status list of at most
   42 bytes with its command head, plus an address tag of 7, makes 49 bytes. */
#define VELR_HC_EVENT_ROOM 64u
/* The largest RETURN_STATUS answer: command head (4), list head (3) and
 * five 32-bit tags of 7 bytes; room for it is always kept so that a failure
 * can still be answered. */
#define VELR_HC_STATUS_ANSWER_MAX 42u
/* A SESSION_ADDRESS tag: length, id, type, four bytes. */
#define VELR_HC_ADDRESS_TAG 7u

/* ---- small helpers ---- */

static int fnMAEqual(TOVKANOR_ADDRESS a, TOVKANOR_ADDRESS b)
{
    return a.mm_bFacility == b.mm_bFacility && a.mm_bChannel == b.mm_bChannel && a.mm_bModule == b.mm_bModule &&
           a.mm_bMachine == b.mm_bMachine;
}

static uint32_t fnMAToU32(TOVKANOR_ADDRESS a)
{
    /* The facility lands in the lowest byte and the machine in the highest: facility 0x11, channel
       0x22, module 0x33 and machine 0x44 give 0x44332211. fnGenericVELR_NameListGet stores this
       number as a list item. */
    return (uint32_t)a.mm_bFacility | ((uint32_t)a.mm_bChannel << 8) | ((uint32_t)a.mm_bModule << 16) |
           ((uint32_t)a.mm_bMachine << 24);
}

static GDI_STS fnSessionValid(dstSession *s)
{
    /* Stored session pointers are passed through this check again before each use that follows a
       send, since a callback may have ended the session in the meantime. */
    return DRO_VAK_ObjectAndTypeAreValid(s, GDI_SIG_SESSION);
}

/* Owning process key of a session (0: the driver). */
static uintptr_t fnOwner(dstSession *s)
{
    return gstVELRHostControl.mm_pfnSessionOwner ? gstVELRHostControl.mm_pfnSessionOwner(s) : 0;
}

/* strcmp order on signed characters: a byte 0xE9 sorts before 'A'. */
static int fnNameCompare(const char *a, const char *b)
{
    /* The end of b needs no test of its own: the loop goes on while both bytes are equal and *a is
       not 0, so it also stops when b ends first. */
    while (*a && *a == *b) {
        a++;
        b++;
    }
    /* The cast makes the order the same whether plain char is signed or not. Byte 0xE9 counts as
       -23 and 'A' as 65, so the result is -88 and the accented name sorts first. Insertion and
       lookup must share this order, or fnNameFind would stop too early. */
    return (int)(signed char)*a - (int)(signed char)*b;
}

/* Is the object of this registered type (types sharing a signature are told
 * apart by their type record)? */
static int fnIsType(const void *pvObject, OBJECT_TYPE *pstType)
{
    const OBJECT *o = (const OBJECT *)pvObject;
    /* The record in driver memory is the one compared, not pstType itself. Testing the object's
       type pointer first keeps an object without a type from matching a type that is not
       registered, where both pointers would be null. */
    return o && o->mm_pstObjectType && o->mm_pstObjectType == pstType->mm_pstObjectTypeInDriverMemory;
}

/* Removes a node from a list only if it is still that object's node there. */
static void fnNodeUnlink(PLIST l, PLNODE *pn, const void *pvItem)
{
    void *found = 0;
    /* The node pointer is copied and the caller's field cleared before anything else, so a second
       call for the same field does nothing, whatever the checks below decide. */
    PLNODE n = *pn;

    *pn = 0;
    /* The order matters: the address is checked before the node is read, then the signature, then
       that the node sits in this list and carries this object. A node that fails one of the tests
       is left alone, since it may have been reused for something else. */
    if (l == 0 || n == 0 || DRO_VAK_MemAddressIsValid(n) != GDI_STS_OK || n->mm_uSignature != GDI_SIG_LNODE ||
        n->mm_pListIn != l || n->mm_vpListObject != pvItem)
        return;
    /* Only the node leaves the list; the object it carried is not destroyed here and stays with
       the caller. */
    DRO_VAK_ListItemRemove(l, n, &found);
}

/* Frees a response or event under construction. */
static void fnBuildAbandon(dstMsgBuildContext *b, dstCommandContext *c, dstTagListContext *l)
{
    GDI_MESSAGE *m;

    if (b == 0)
        return;
    /* The buffer pointer has to be fetched before the build context is destroyed below, because
       afterwards nothing would lead to the buffer any more. */
    m = b->mm_pstMsgBuffer;
    /* A caller that has no open command of its own passes 0, and the command still recorded in the
       build context is used. The parts then go from the inside out: list, command, message context
       and finally the buffer. */
    if (c == 0)
        c = b->mm_pstCommandContext;
    if (l)
        DRO_VAK_ObjectDestroy(l);
    if (c)
        DRO_VAK_ObjectDestroy(c);
    DRO_VAK_ObjectDestroy(b);
    if (m)
        DRO_VAK_BufferFree(m);
}

/* Starts a packet from the host-control address in the session's own pool,
 * falling back to the host-control pool. */
static GDI_STS fnBuildStartWithFallback(PBUFFER_POOL hPool, uint32_t uRoom, uint32_t uGrowth,
                                        TOVKANOR_ADDRESS stDest, dstMsgBuildContext **ppstBuild,
                                        const char *pszWarning)
{
    GDI_STS sts = DRO_VAK_TovPktBuildMsgStart(hPool, uRoom, uGrowth, 0, gstVELR.mm_stMAHostControl, stDest,
                                              VELR_HC_PKT_FLAGS, ppstBuild);

    /* On success the build belongs to the caller, who must finish it with
       DRO_VAK_TovPktBuildMsgEnd or give it up with fnBuildAbandon. */
    if (sts == GDI_STS_OK)
        return sts;
    VELR_LOG("%s = %s using mm_pstBufferPoolHostControl", pszWarning, UTL_STSNAME(sts));
    /* The second attempt differs in the pool alone. The status of the first one survives just in
       the history, so the caller sees the result of the fallback. */
    return DRO_VAK_TovPktBuildMsgStart(gstVELR.mm_pstBufferPoolHostControl, uRoom, uGrowth, 0,
                                       gstVELR.mm_stMAHostControl, stDest, VELR_HC_PKT_FLAGS, ppstBuild);
}

static GDI_STS fnAddressTagAdd(dstCommandContext *c, TOVKANOR_ADDRESS a)
{
    uint8_t bytes[4];

    /* The byte order facility, channel, module, machine is the one fnHCTagAddress reads back.
       Writing the bytes one by one keeps the packet independent of the layout of TOVKANOR_ADDRESS. */
    bytes[0] = a.mm_bFacility;
    bytes[1] = a.mm_bChannel;
    bytes[2] = a.mm_bModule;
    bytes[3] = a.mm_bMachine;
    return DRO_VAK_TovPktBuildTagValueAdd(c, 4, HOST_CTRL_SESSION_ADDRESS_PAR, HOST_CTRL_TAG_TYPE_BYTES, bytes);
}

static GDI_STS fnLongTagAdd(dstCommandContext *c, uint32_t uTag, uint32_t uValue)
{
    /* The count is one element, not four bytes: the type HOST_CTRL_TAG_TYPE_LONG gives the element
       size, and the value is read through the address of the parameter. */
    return DRO_VAK_TovPktBuildTagValueAdd(c, 1, uTag, HOST_CTRL_TAG_TYPE_LONG, &uValue);
}

/* One event command holding a status list and, when given, the address of
 * the session concerned. */
static GDI_STS fnEventWithStatusAdd(dstMsgBuildContext *b, uint32_t uEvent, GDI_STS uStatus, uint32_t uIndex,
                                    uint32_t uContextId, uint32_t uContextIdRead, uint32_t uPending,
                                    uint32_t uParm, const TOVKANOR_ADDRESS *pstAbout)
{
    dstCommandContext *c = 0;
    GDI_STS sts = DRO_VAK_TovPktBuildCommandStart(b, &c, GDI_TOVK_VERB_EVENT);

    if (sts != GDI_STS_OK)
        return sts;
    /* The event code follows the verb directly and must precede the tags. After it come the status
       list and, for notices about a watched session, the address, each step running only if the
       one before succeeded. */
    sts = DRO_VAK_TovPktBuildExtByteAdd(c, uEvent);
    if (sts == GDI_STS_OK)
        sts = DRO_VAK_TovPktBuildStatusList(c, uStatus, uIndex, uContextId, uPending, uParm, uContextIdRead);
    if (sts == GDI_STS_OK && pstAbout)
        sts = fnAddressTagAdd(c, *pstAbout);
    if (sts == GDI_STS_OK)
        return DRO_VAK_TovPktBuildCommandEnd(c);
    /* The command can be cancelled here when no list is left open inside it. Otherwise it stays as
       it is and the callers give up the whole packet after a failure, so a half-built command is
       not sent. */
    if (c->mm_uResponsibilityCntList == 0)
        DRO_VAK_TovPktBuildCommandCancel(c);
    return sts;
}

/* ---- name registry ---- */

GDI_STS fnName_OnCreate(OBJECT *pstObject)
{
    dstName *n = (dstName *)pstObject;
    const char *text = (const char *)pstObject->mm_vpInstanceValue;
    /* Room for the text is what lies between the start of mm_szNameText and the end of the actual
       object, which may be larger than sizeof(dstName). */
    uint32_t room = pstObject->mm_uObjectSize - (uint32_t)__builtin_offsetof(dstName, mm_szNameText);
    GDI_STS sts;

    /* Everything behind the common object header is cleared; the header is already in use by the
       object manager and must keep its contents. */
    DRO_VAK_RtMemFill((uint8_t *)n + sizeof(OBJECT), 0, pstObject->mm_uObjectSize - sizeof(OBJECT));
    /* The instance value points at the caller's name string. It is dropped once read, so the
       object keeps no pointer to memory that may end with the caller. */
    pstObject->mm_vpInstanceValue = 0;
    sts = DRO_VAK_ListCreate(&n->mm_pstListSupport);
    if (sts != GDI_STS_OK)
        return sts;
    if (text)
        DRO_VAK_StringCopy(n->mm_szNameText, text, room);
    return GDI_STS_OK;
}

GDI_STS fnName_OnDestroy(OBJECT *pstObject)
{
    dstName *n = (dstName *)pstObject;
    void *item = 0;

    /* The list pointer is null when the list could not be created, and then there is nothing to
       release. */
    if (n->mm_pstListSupport == 0)
        return GDI_STS_OK;
    /* The entries belong to the name, so each is destroyed before the list itself goes. Resetting
       item makes every round judge the value delivered by its own removal. */
    while (DRO_VAK_ListItemRemoveFirst(n->mm_pstListSupport, &item) == GDI_STS_OK && item) {
        DRO_VAK_ObjectDestroy(item);
        item = 0;
    }
    DRO_VAK_ListDestroy(n->mm_pstListSupport);
    n->mm_pstListSupport = 0;
    return GDI_STS_OK;
}

static GDI_STS fnNameCheck(const char *pszName)
{
    if (pszName == 0 || pszName[0] == 0)
        return GDI_STS_INVALID_VALUE;
    /* The limit counts characters without the closing NUL, which is why the request handlers use
       buffers of VELR_HOST_CTRL_NAME_MAX + 1. A name of exactly the maximum length is accepted. */
    if (DRO_VAK_strlen(pszName) > VELR_HOST_CTRL_NAME_MAX)
        return GDI_STS_NAME_TOO_LONG;
    return GDI_STS_OK;
}

/* The node of the name, or of the first larger name (*pnFound 0), or null. */
static PLNODE fnNameFind(const char *pszName, int *pnFound)
{
    PLNODE n;

    *pnFound = 0;
    if (gstVELR.mm_pstListNames == 0)
        return 0;
    for (n = gstVELR.mm_pstListNames->mm_pLNodeFirst; n; n = n->mm_pLNodeNext) {
        /* The search relies on the list being sorted by fnNameCompare. With "alpha" and "delta"
           stored, looking for "beta" returns the node of "delta" with *pnFound 0, the place to
           insert before; looking for "zeta" returns null, which means append. */
        int cmp = fnNameCompare(pszName, ((dstName *)n->mm_vpListObject)->mm_szNameText);
        if (cmp == 0) {
            *pnFound = 1;
            return n;
        }
        if (cmp < 0)
            return n;
    }
    return 0;
}

/* Removes and destroys a name left without supporters. */
static void fnNameDropIfEmpty(PLNODE pNode)
{
    dstName *name = (dstName *)pNode->mm_vpListObject;
    void *found = 0;

    /* A name exists as long as at least one session supports it, so a name that still has entries
       is kept. */
    if (name->mm_pstListSupport && name->mm_pstListSupport->mm_uItemCountCurrent)
        return;
    /* The node is gone after this call. Callers walking the list must have read the next node
       beforehand, as fnVELR_SessionNamesDelete does. */
    DRO_VAK_ListItemRemove(gstVELR.mm_pstListNames, pNode, &found);
    DRO_VAK_ObjectDestroy(name);
}

/* Removes the session's entry from a name; 1 when there was one. */
static int fnNameSupportRemove(dstName *name, dstSession *s)
{
    PLNODE e;

    for (e = name->mm_pstListSupport->mm_pLNodeFirst; e; e = e->mm_pLNodeNext) {
        dstSessionNameSupportEntry *se = (dstSessionNameSupportEntry *)e->mm_vpListObject;
        /* The session is compared by address and not read, so an entry can be removed even while
           its session is being torn down. */
        if (se->mm_pstSession == s) {
            void *found = 0;
            DRO_VAK_ListItemRemove(name->mm_pstListSupport, e, &found);
            DRO_VAK_ObjectDestroy(se);
            /* One entry per session and name is the rule kept by fnGenericVELR_NameAdd, so the
               first match is the last one. The loop could not go on anyway, because its node has
               just been removed. */
            return 1;
        }
    }
    return 0;
}

/* Registers a session as supporter of a name, creating the name at its sorted place when it is
   new. Failures are GDI_STS_INVALID_VALUE for an empty name or unknown address,
   GDI_STS_NAME_TOO_LONG, GDI_STS_BLOCKED when a unique entry exists and GDI_STS_ALREADY_DONE for a
   repeated registration. */
GDI_STS fnGenericVELR_NameAdd(const char *pszName, TOVKANOR_ADDRESS stMA, uint32_t uMode)
{
    dstSessionNameSupportEntry *se = 0;
    dstName *name = 0;
    dstSession *s = 0;
    PLNODE n, e, nodeName = 0;
    int found = 0, created = 0;
    uint32_t size;
    GDI_STS sts;

    UTL_LOCK();
    sts = fnNameCheck(pszName);
    if (sts != GDI_STS_OK)
        goto out;
    /* The lookup may succeed and still deliver no session, so both conditions are tested; the
       pointer is stored in the entry below and must refer to a real session. */
    if (fnGeneric_VELR_SessionHandleFromMAGet(stMA, &s) != GDI_STS_OK || s == 0) {
        sts = GDI_STS_INVALID_VALUE;
        goto out;
    }
    n = fnNameFind(pszName, &found);
    if (found) {
        name = (dstName *)n->mm_vpListObject;
        nodeName = n;
        /* An existing unique entry refuses any further one. As this loop runs before the check for
           a repeat, the session that holds the unique entry also gets GDI_STS_BLOCKED, not
           GDI_STS_ALREADY_DONE. */
        for (e = name->mm_pstListSupport->mm_pLNodeFirst; e; e = e->mm_pLNodeNext)
            if (((dstSessionNameSupportEntry *)e->mm_vpListObject)->mm_uMode == HOST_CTRL_NAME_UNIQUE_DEF) {
                sts = GDI_STS_BLOCKED;
                goto out;
            }
        for (e = name->mm_pstListSupport->mm_pLNodeFirst; e; e = e->mm_pLNodeNext)
            if (((dstSessionNameSupportEntry *)e->mm_vpListObject)->mm_pstSession == s) {
                sts = GDI_STS_ALREADY_DONE;
                goto out;
            }
    } else {
        /* The object is sized for its text and the closing NUL. If the text began at offset 40, a
           name of 12 characters would need 40 + 12 + 1 = 53 bytes; short names are raised to
           sizeof(dstName) so that the whole structure exists. */
        size = (uint32_t)__builtin_offsetof(dstName, mm_szNameText) + DRO_VAK_strlen(pszName) + 1u;
        if (size < sizeof(dstName))
            size = sizeof(dstName);
        /* The name travels as the instance value, and fnName_OnCreate copies it into the object
           before this call returns. */
        sts = DRO_VAK_ObjectSubordinateCreate(&gobName, (void **)&name, size, (void *)pszName, 0);
        if (sts != GDI_STS_OK)
            goto out;
        created = 1;
        /* After a failed search n is the node of the first larger name, or null when there is
           none. Inserting before it, or appending, keeps the sort order that fnNameFind depends
           on. */
        sts = n ? DRO_VAK_ListItemInsertBefore(gstVELR.mm_pstListNames, n, name, &nodeName)
                : DRO_VAK_ListItemAppend(gstVELR.mm_pstListNames, name, &nodeName);
        if (sts != GDI_STS_OK) {
            /* The name is not in the list yet, so it is destroyed directly; fnNameDropIfEmpty
               would need a node. */
            DRO_VAK_ObjectDestroy(name);
            goto out;
        }
    }
    sts = DRO_VAK_ObjectSubordinateCreate(&gobNameSupportEntry, (void **)&se, 0, 0, 0);
    if (sts == GDI_STS_OK) {
        se->mm_pstSession = s;
        se->mm_uMode = uMode;
        /* Entries are appended, so their order is the order of registration.
           fnGenericVELR_NameFirstGet builds on that and returns the oldest supporter. */
        sts = DRO_VAK_ListItemAppend(name->mm_pstListSupport, se, 0);
        if (sts != GDI_STS_OK)
            DRO_VAK_ObjectDestroy(se);
    }
    /* A name created by this call must not stay behind without a supporter. A name that existed
       before already has entries and is not touched. */
    if (sts != GDI_STS_OK && created)
        fnNameDropIfEmpty(nodeName);
out:
    UTL_UNLOCK();
    return sts;
}

/* Withdraws a session from each name it supports and drops the names left empty. It returns
   GDI_STS_OK when at least one entry was removed, otherwise GDI_STS_NODATA. The session pointer
   serves for comparison alone, so it is not validated. */
GDI_STS fnVELR_SessionNamesDelete(dstSession *hSession)
{
    PLNODE n, next;
    uint32_t removed = 0;

    UTL_LOCK();
    if (gstVELR.mm_pstListNames) {
        for (n = gstVELR.mm_pstListNames->mm_pLNodeFirst; n; n = next) {
            /* The next node is read first because fnNameDropIfEmpty may remove and free the
               present one. */
            next = n->mm_pLNodeNext;
            if (fnNameSupportRemove((dstName *)n->mm_vpListObject, hSession)) {
                removed++;
                fnNameDropIfEmpty(n);
            }
        }
    }
    UTL_UNLOCK();
    return removed ? GDI_STS_OK : GDI_STS_NODATA;
}

GDI_STS fnGenericVELR_NameDelete(const char *pszName, TOVKANOR_ADDRESS stMA)
{
    dstSession *s = 0;
    PLNODE n;
    int found = 0;
    GDI_STS sts;

    UTL_LOCK();
    if (fnGeneric_VELR_SessionHandleFromMAGet(stMA, &s) != GDI_STS_OK || s == 0) {
        sts = GDI_STS_INVALID_VALUE;
        goto out;
    }
    /* A null name means all names of the session. The called function takes the lock again while
       it is held here, so UTL_LOCK must allow nesting in the same thread. */
    if (pszName == 0) {
        sts = fnVELR_SessionNamesDelete(s);
        goto out;
    }
    n = fnNameFind(pszName, &found);
    /* Without a match n may still point at the next larger name, so found decides and not n;
       otherwise a different name would lose its supporter. */
    if (!found) {
        sts = GDI_STS_NODATA;
        goto out;
    }
    if (!fnNameSupportRemove((dstName *)n->mm_vpListObject, s)) {
        sts = GDI_STS_NODATA;
        goto out;
    }
    /* Runs after the entry has been removed, so the name disappears together with its last
       supporter. */
    fnNameDropIfEmpty(n);
    sts = GDI_STS_OK;
out:
    UTL_UNLOCK();
    return sts;
}

GDI_STS fnGenericVELR_NameFirstGet(const char *pszName, TOVKANOR_ADDRESS *pstMA)
{
    dstSessionNameSupportEntry *se;
    dstName *name;
    PLNODE n;
    int found = 0;
    GDI_STS sts;

    if (pstMA == 0)
        return GDI_STS_INVALID_VALUE;
    /* The address is cleared before any other check, so a caller that ignores the status finds
       zeros and not an old address. */
    DRO_VAK_RtMemFill(pstMA, 0, sizeof(*pstMA));
    if (pszName == 0 || pszName[0] == 0)
        return GDI_STS_INVALID_VALUE;
    UTL_LOCK();
    n = fnNameFind(pszName, &found);
    sts = GDI_STS_NODATA;
    if (found) {
        name = (dstName *)n->mm_vpListObject;
        if (name->mm_pstListSupport->mm_pLNodeFirst) {
            /* The first entry is the session that registered earliest among those still present.
               When it leaves, the next one takes its place without further work. */
            se = (dstSessionNameSupportEntry *)name->mm_pstListSupport->mm_pLNodeFirst->mm_vpListObject;
            *pstMA = se->mm_pstSession->mm_stMASupported;
            sts = GDI_STS_OK;
        }
    }
    UTL_UNLOCK();
    return sts;
}

GDI_STS fnGenericVELR_NameListGet(PLIST hList, const char *pszName)
{
    dstName *name;
    PLNODE n, e;
    int found = 0;
    GDI_STS sts = GDI_STS_NODATA;

    if (pszName == 0 || pszName[0] == 0)
        return GDI_STS_INVALID_VALUE;
    UTL_LOCK();
    n = fnNameFind(pszName, &found);
    if (!found)
        goto out;
    name = (dstName *)n->mm_vpListObject;
    if (name->mm_pstListSupport->mm_pLNodeFirst == 0)
        goto out;
    sts = GDI_STS_OK;
    /* Without a list the call is a plain question whether the name has supporters, answered by the
       status alone. */
    if (hList == 0)
        goto out;
    for (e = name->mm_pstListSupport->mm_pLNodeFirst; e && sts == GDI_STS_OK; e = e->mm_pLNodeNext) {
        dstSessionNameSupportEntry *se = (dstSessionNameSupportEntry *)e->mm_vpListObject;
        /* The items are packed address numbers in the pointer field, not pointers: the receiver
           must neither follow nor free them. If an append fails the loop ends with that status,
           and the addresses added so far remain in the caller's list. */
        sts = DRO_VAK_ListItemAppend(hList, (void *)(uintptr_t)fnMAToU32(se->mm_pstSession->mm_stMASupported), 0);
    }
out:
    UTL_UNLOCK();
    return sts;
}

/* Does the session support the name (any session when s is null)? */
static int fnNameSupportedBy(dstName *name, dstSession *s)
{
    PLNODE e;

    for (e = name->mm_pstListSupport->mm_pLNodeFirst; e; e = e->mm_pLNodeNext)
        if (s == 0 || ((dstSessionNameSupportEntry *)e->mm_vpListObject)->mm_pstSession == s)
            return 1;
    return 0;
}

/* Returns the names of one session, or of all sessions when pstMA is null, as a null-terminated
   array. Pointers and texts share a single allocation, so the caller releases everything by
   freeing the array. No name at all gives GDI_STS_NODATA and a null array. */
GDI_STS fnGenericVELR_SessionSupportedNamesStatus(const TOVKANOR_ADDRESS *pstMA, char ***pppszNames)
{
    dstSession *s = 0;
    uint32_t count = 0, texts = 0, i = 0;
    char **array, *text;
    PLNODE n;
    GDI_STS sts = GDI_STS_OK;

    if (pppszNames == 0)
        return GDI_STS_INVALID_VALUE;
    *pppszNames = 0;
    UTL_LOCK();
    if (pstMA && (fnGeneric_VELR_SessionHandleFromMAGet(*pstMA, &s) != GDI_STS_OK || s == 0)) {
        sts = GDI_STS_INVALID_VALUE;
        goto out;
    }
    /* The first pass measures: it counts the matching names and adds up their lengths including
       the NUL. The lock is held until the second pass is over, so both passes see the same list. */
    for (n = gstVELR.mm_pstListNames ? gstVELR.mm_pstListNames->mm_pLNodeFirst : 0; n; n = n->mm_pLNodeNext) {
        dstName *name = (dstName *)n->mm_vpListObject;
        if (fnNameSupportedBy(name, s)) {
            count++;
            texts += DRO_VAK_strlen(name->mm_szNameText) + 1u;
        }
    }
    if (count == 0) {
        sts = GDI_STS_NODATA;
        goto out;
    }
    /* One extra pointer is reserved for the terminating null. For the names "ab" and "xyz" count
       is 2 and texts is 3 + 4 = 7, which with 8-byte pointers makes 3 * 8 + 7 = 31 bytes. */
    array = (char **)DRO_VAK_MemAlloc((count + 1u) * (uint32_t)sizeof(char *) + texts);
    if (array == 0) {
        sts = GDI_STS_MEMORY_SIZE;
        goto out;
    }
    /* The texts begin right behind the pointer table, including its terminating slot. Characters
       need no alignment, so they can follow each other without gaps. */
    text = (char *)(array + count + 1u);
    for (n = gstVELR.mm_pstListNames->mm_pLNodeFirst; n; n = n->mm_pLNodeNext) {
        dstName *name = (dstName *)n->mm_vpListObject;
        if (fnNameSupportedBy(name, s)) {
            uint32_t len = DRO_VAK_strlen(name->mm_szNameText) + 1u;
            array[i++] = text;
            DRO_VAK_RtMemCopy(text, name->mm_szNameText, len);
            text += len;
        }
    }
    array[i] = 0;
    *pppszNames = array;
out:
    UTL_UNLOCK();
    return sts;
}

/* ---- stored event messages ---- */

GDI_STS fnEventMsgReference_OnCreate(OBJECT *pstObject)
{
    dstEventMsgRequest *r = (dstEventMsgRequest *)pstObject;
    const dstEventMsgRequestParm *p = (const dstEventMsgRequestParm *)pstObject->mm_vpInstanceValue;

    /* A record without parameters would have neither message nor session, so creation is refused. */
    if (p == 0)
        return GDI_STS_INVALID_VALUE;
    DRO_VAK_RtMemFill((uint8_t *)r + sizeof(OBJECT), 0, sizeof(*r) - sizeof(OBJECT));
    r->mm_stEventRequest.mm_uMode = p->mm_uMode;
    r->mm_stEventRequest.mm_uEventId = p->mm_uEventId;
    r->mm_pstMessage = p->mm_pstMessage;
    r->mm_pvInstanceValue = p->mm_pvInstanceValue;
    r->mm_pstSession = p->mm_pstSession;
    /* The parameter block lives on the stack of fnGeneric_VELR_SessionEventMsgRequest, so the
       pointer to it must not outlast the creation. */
    pstObject->mm_vpInstanceValue = 0;
    return GDI_STS_OK;
}

GDI_STS fnEventMsgReference_OnDestroy(OBJECT *pstObject)
{
    dstEventMsgRequest *r = (dstEventMsgRequest *)pstObject;

    /* The message is null when fnVELR_EventMsgReferenceMsgGet has handed it out or when storing
       the request failed; in both cases someone else owns it and it must not be freed here. */
    if (r->mm_pstMessage)
        DRO_VAK_BufferFree(r->mm_pstMessage);
    r->mm_pstMessage = 0;
    return GDI_STS_OK;
}

GDI_STS fnVELR_EventMsgReferenceMsgGet(dstEventMsgRequest *pstRequest, GDI_MESSAGE **ppstMsg)
{
    GDI_STS sts;

    if (ppstMsg == 0)
        return GDI_STS_INVALID_VALUE;
    *ppstMsg = 0;
    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(pstRequest, GDI_SIG_EVENTMSGREF);
    if (sts == GDI_STS_OK) {
        *ppstMsg = pstRequest->mm_pstMessage;
        /* Clearing the field moves ownership to the caller. Without it the later destruction of
           the record would free a message that is already being sent. A second call therefore
           finds nothing and returns GDI_STS_NODATA. */
        pstRequest->mm_pstMessage = 0;
        if (*ppstMsg == 0)
            sts = GDI_STS_NODATA;
    }
    UTL_UNLOCK();
    return sts;
}

/* Stores a finished packet with a session, to be sent when fnVELR_SessionEventDeclare reports the
   given event. A mode 2 message goes out whenever its event comes; a mode 1 message goes out only
   if the same declaration has not sent another stored message before it. */
GDI_STS fnGeneric_VELR_SessionEventMsgRequest(dstSession *hSession, uint32_t uMode, uint32_t uEventId,
                                              GDI_MESSAGE *pstMsg, void *pvInstanceValue)
{
    dstEventMsgRequestParm parm;
    dstEventMsgRequest *r = 0;
    GDI_SEGMENT *seg = 0;
    PLIST l;
    GDI_STS sts;

    UTL_LOCK();
    sts = fnSessionValid(hSession);
    if (sts != GDI_STS_OK)
        goto out;
    /* The packet is located and parsed now, so that a malformed one is refused while the caller
       can still react, and not later when the event happens. */
    if (DRO_VAK_TovPktLocate(pstMsg, 0, &seg, 0) != GDI_STS_OK) {
        sts = GDI_STS_MSG_END;
        goto out;
    }
    sts = DRO_VAK_TovPktParse(seg, &pstMsg->mm_stSegTovkPacketParsed);
    if (sts != GDI_STS_OK)
        goto out;
    if (uMode != 1 && uMode != 2) {
        sts = GDI_STS_INVALID_VALUE;
        goto out;
    }
    parm.mm_uMode = uMode;
    parm.mm_uEventId = uEventId;
    parm.mm_pstMessage = pstMsg;
    parm.mm_pvInstanceValue = pvInstanceValue;
    parm.mm_pstSession = hSession;
    sts = DRO_VAK_ObjectSubordinateCreate(&gobEventMsgReference, (void **)&r, 0, &parm, 0);
    if (sts != GDI_STS_OK)
        goto out;
    l = hSession->mm_pstEventRequestList;
    /* Mode 2 requests go to the front and mode 1 requests to the end, so the unconditional ones
       are met first. Storing A with mode 1, then B and C with mode 2 gives C, B, A: the event
       sends C and B, and A is passed over and stays listed. */
    if (uMode == 2 && l->mm_pLNodeFirst)
        sts = DRO_VAK_ListItemInsertBefore(l, l->mm_pLNodeFirst, r, 0);
    else
        sts = DRO_VAK_ListItemAppend(l, r, 0);
    if (sts != GDI_STS_OK) {
        /* The message stays with the caller. */
        r->mm_pstMessage = 0;
        /* With its message field cleared above, the destroy callback finds nothing to free and
           just the record goes. */
        DRO_VAK_ObjectDestroy(r);
    }
out:
    UTL_UNLOCK();
    return sts;
}

/* ---- pending termination requests ---- */

static GDI_STS fnCommandPending_OnDestroy(OBJECT *pstObject)
{
    dstCommandPending *cp = (dstCommandPending *)pstObject;

    /* A record destroyed while still listed (a session torn down without its
     * event walk) must not leave a node behind in the other session. */
    if (cp->mm_pLNodeTarget && fnSessionValid(cp->mm_pstSessionTarget) == GDI_STS_OK)
        fnNodeUnlink(cp->mm_pstSessionTarget->mm_pstEventRequestList, &cp->mm_pLNodeTarget, cp);
    /* Each side is checked separately, because one of the two sessions may be gone while the other
       still lists the record. */
    if (cp->mm_pLNodeRequestor && fnSessionValid(cp->mm_pstSessionRequestor) == GDI_STS_OK)
        fnNodeUnlink(cp->mm_pstSessionRequestor->mm_pstEventRequestList, &cp->mm_pLNodeRequestor, cp);
    cp->mm_pLNodeTarget = cp->mm_pLNodeRequestor = 0;
    return GDI_STS_OK;
}

static void fnCommandPendingUnlinkBoth(dstCommandPending *cp)
{
    /* Callers unlink the record before they send anything. Sending may run callbacks that walk
       these same lists, and a record still listed could be handled a second time. The record
       itself stays alive for the caller. */
    if (fnSessionValid(cp->mm_pstSessionTarget) == GDI_STS_OK)
        fnNodeUnlink(cp->mm_pstSessionTarget->mm_pstEventRequestList, &cp->mm_pLNodeTarget, cp);
    if (fnSessionValid(cp->mm_pstSessionRequestor) == GDI_STS_OK)
        fnNodeUnlink(cp->mm_pstSessionRequestor->mm_pstEventRequestList, &cp->mm_pLNodeRequestor, cp);
    cp->mm_pLNodeTarget = cp->mm_pLNodeRequestor = 0;
}

/* Sends the requester of a termination request one event about the watched
 * session: SESSION_TERM or SESSION_SUSP with status 0, or RETURN_STATUS with
 * GDI_STS_CANCELLED. */
static GDI_STS fnCommandPendingNotify(dstCommandPending *cp, uint32_t uEvent, GDI_STS uStatus)
{
    dstMsgBuildContext *b = 0;
    GDI_MESSAGE *m = 0;
    PBUFFER_POOL pool = 0;
    GDI_STS sts;

    /* The pool may be taken only from a session that still exists. The addresses needed below are
       copies held in the record, so they do not depend on either session. */
    if (fnSessionValid(cp->mm_pstSessionRequestor) == GDI_STS_OK)
        pool = cp->mm_pstSessionRequestor->mm_hBufferPool;
    sts = fnBuildStartWithFallback(pool, VELR_HC_EVENT_ROOM, VELR_HC_RESPONSE_GROWTH, cp->mm_stMARequestor, &b,
                                   "VELR: fnVELR_SessionEventDeclare warning: DRO_VAK_TovPktBuildMsgStart "
                                   "(pstSessionRequestor->mm_hBufferPool)");
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnVELR_SessionEventDeclare DRO_VAK_TovPktBuildMsgStart error = %s", UTL_STSNAME(sts));
        return sts;
    }
    /* Index and context id are those of the original request, so the requester can match the event
       with the command it once sent. mm_pvContextId holds a plain number, which is why it is cast
       back and not followed. */
    sts = fnEventWithStatusAdd(b, uEvent, uStatus, cp->mm_uCommandIndex, (uint32_t)(uintptr_t)cp->mm_pvContextId, 1,
                               0, 0, &cp->mm_stMATarget);
    if (sts == GDI_STS_OK)
        sts = DRO_VAK_TovPktBuildMsgEnd(b, &m);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnVELR_SessionEventDeclare event build error = %s", UTL_STSNAME(sts));
        /* Until DRO_VAK_TovPktBuildMsgEnd succeeds the build context owns the buffer, so the whole
           construction is given up here. */
        fnBuildAbandon(b, 0, 0);
        return sts;
    }
    sts = fnVELR_VELR_MsgSend(m);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnVELR_SessionEventDeclare fnVELR_VELR_MsgSend error = %s", UTL_STSNAME(sts));
        /* A message that could not be sent still belongs to this function and has to be freed;
           after a successful send it must not be touched any more. */
        DRO_VAK_BufferFree(m);
    }
    return sts;
}

/* Cancel action of a termination request, reached through mm_pfnCommmandCancel. It unlinks the
   record, tells the requester GDI_STS_CANCELLED in a packet of its own and destroys the record.
   Once the checks have passed the record is gone on return, even when the status reports that the
   notice could not be sent. */
GDI_STS fnCommandPendingSessionTermination_OnCancel(dstCommandPending *pstCommandPending)
{
    dstCommandPending *cp = pstCommandPending;
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(cp, GDI_SIG_COMMANDPENDING);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnCommandPendingSessionTermination_OnCancel DRO_VAK_ObjectAndTypeAreValid error = %s",
                 UTL_STSNAME(sts));
        goto out;
    }
    /* The assignments inside the condition keep the status of the first session that fails, so the
       history entry and the return value name the actual cause. */
    if ((sts = fnSessionValid(cp->mm_pstSessionTarget)) != GDI_STS_OK ||
        (sts = fnSessionValid(cp->mm_pstSessionRequestor)) != GDI_STS_OK) {
        VELR_LOG("VELR: fnCommandPendingSessionTermination_OnCancel session error = %s target (%02X %02X %02X %02X) "
                 "requestor (%02X %02X %02X %02X)",
                 UTL_STSNAME(sts), VELR_MA(cp->mm_stMATarget), VELR_MA(cp->mm_stMARequestor));
        goto out;
    }
    /* First unlink, then send, then destroy: the notice still reads its addresses and context id
       from the record, while callbacks run by the send no longer find it in a list. */
    fnCommandPendingUnlinkBoth(cp);
    sts = fnCommandPendingNotify(cp, HOST_CTRL_RETURN_STATUS_EVENT, GDI_STS_CANCELLED);
    DRO_VAK_ObjectDestroy(cp);
out:
    UTL_UNLOCK();
    return sts;
}

/* The live termination request of a token, among every session's event
 * requests; the token is the record's object id, unique among live objects
 * and gone with the record. */
static dstCommandPending *fnCommandPendingFromToken(uint32_t uToken)
{
    PLNODE sn, en;

    /* Zero stands for no token and is refused before the search. */
    if (uToken == 0 || gstVELR.mm_pstListSessions == 0)
        return 0;
    for (sn = gstVELR.mm_pstListSessions->mm_pLNodeFirst; sn; sn = sn->mm_pLNodeNext) {
        dstSession *s = (dstSession *)sn->mm_vpListObject;
        if (s->mm_pstEventRequestList == 0)
            continue;
        for (en = s->mm_pstEventRequestList->mm_pLNodeFirst; en; en = en->mm_pLNodeNext) {
            dstCommandPending *cp = (dstCommandPending *)en->mm_vpListObject;
            /* Items of different kinds share these lists, so the signature in the common object
               header is tested before other fields are trusted. The token is compared with the ids
               of listed records and is not turned into a pointer, so an arbitrary number from a
               packet simply finds nothing. */
            if (cp->mm_stObject.mm_uSignature == GDI_SIG_COMMANDPENDING && cp->mm_stObject.mm_uID == uToken &&
                fnIsType(cp, &gobCommandPending))
                return cp;
        }
    }
    return 0;
}

/* ---- session events ---- */

static GDI_STS fnSessionEventCommandPending(dstSession *s, PLNODE pNode, dstCommandPending *cp, uint32_t uEvent)
{
    /* The same record is listed with the watched session and with the requester, and the node
       tells which side the event came from. This has to be settled before the unlinking below,
       which clears mm_pLNodeTarget. */
    int watched = pNode == cp->mm_pLNodeTarget;
    /* Any event other than a suspension is reported as a termination. */
    uint32_t ev = uEvent == GDI_EVT_SESSION_SUSPEND ? HOST_CTRL_SESSION_SUSP_EVENT : HOST_CTRL_SESSION_TERM_EVENT;
    GDI_STS sts;

    if ((sts = fnSessionValid(cp->mm_pstSessionTarget)) != GDI_STS_OK ||
        (sts = fnSessionValid(cp->mm_pstSessionRequestor)) != GDI_STS_OK) {
        VELR_LOG("VELR: fnVELR_SessionEventDeclare fnGeneric_VELR_SessionHandleFromMAGet error = %s", UTL_STSNAME(sts));
        return sts;
    }
    fnCommandPendingUnlinkBoth(cp);
    if (watched) {
        VELR_LOG("VELR: fnVELR_SessionEventDeclare Host Cntrl: Sending %s to: (%02X %02X %02X %02X); about: (%02X "
                 "%02X %02X %02X)",
                 ev == HOST_CTRL_SESSION_SUSP_EVENT ? "HOST_CTRL_SESSION_SUSP_EVENT" : "HOST_CTRL_SESSION_TERM_EVENT",
                 VELR_MA(cp->mm_stMARequestor), VELR_MA(cp->mm_stMATarget));
        /* The requester is told when the watched session is the one affected. If the requester
           itself ends or is suspended, the record is dropped in silence. The result of the send is
           not used, as the request is finished either way. */
        fnCommandPendingNotify(cp, ev, GDI_STS_OK);
    }
    DRO_VAK_ObjectDestroy(cp);
    return GDI_STS_OK;
}

/* Is the node still one of the list's? */
static int fnNodeInList(PLIST l, PLNODE pNode)
{
    PLNODE n;

    /* The node is compared by address and not read, so the question may be asked about a node that
       has already been freed. */
    for (n = l->mm_pLNodeFirst; n; n = n->mm_pLNodeNext)
        if (n == pNode)
            return 1;
    return 0;
}

/* Carries out what was stored for an event of a session: sends event messages, withdraws
   flow-control requests and notifies requesters of termination requests. Handled records are
   removed and destroyed, others stay listed. *puCount counts the stored messages that were sent;
   termination notices are not included, and it is set on failure too. */
GDI_STS fnVELR_SessionEventDeclare(dstSession *hSession, uint32_t uEvent, uint32_t *puCount)
{
    uint32_t sent = 0;
    PLIST l;
    PLNODE n, next;
    GDI_STS sts;

    if (puCount)
        *puCount = 0;
    UTL_LOCK();
    sts = fnSessionValid(hSession);
    if (sts != GDI_STS_OK)
        goto out;
    l = hSession->mm_pstEventRequestList;
    for (n = l ? l->mm_pLNodeFirst : 0; n; n = next) {
        dstEventRequestObject *er = (dstEventRequestObject *)n->mm_vpListObject;
        uint32_t sig = er->mm_stObject.mm_uSignature;
        void *found = 0;

        /* Read before the present entry is handled, since each of the handling branches removes
           its node from the list. */
        next = n->mm_pLNodeNext;
        if (sig == GDI_SIG_EVENTMSGREF) {
            dstEventMsgRequest *r = (dstEventMsgRequest *)er;
            GDI_MESSAGE *m = 0;
            if (er->mm_stEventRequest.mm_uEventId != uEvent)
                continue;
            /* A mode 1 message is passed over once something was sent in this declaration; it
               stays listed and can still go out on a later one. */
            if (er->mm_stEventRequest.mm_uMode == 1 && sent != 0)
                continue;
            /* Taken off the list before sending, so a nested declaration started by the send
               cannot deliver the same message twice. */
            DRO_VAK_ListItemRemove(l, n, &found);
            sts = fnVELR_EventMsgReferenceMsgGet(r, &m);
            if (sts != GDI_STS_OK) {
                VELR_LOG("VELR: fnVELR_SessionEventDeclare fnVELR_EventMsgReferenceMsgGet error = %s",
                         UTL_STSNAME(sts));
                DRO_VAK_ObjectDestroy(r);
                sts = GDI_STS_NODATA;
                goto out;
            }
            sts = fnVELR_VELR_MsgSend(m);
            /* A failed send ends the walk with its status. The message and its record are
               released, while the entries behind them stay stored. */
            if (sts != GDI_STS_OK) {
                VELR_LOG("VELR: fnVELR_SessionEventDeclare fnVELR_VELR_MsgSend error = %s", UTL_STSNAME(sts));
                DRO_VAK_BufferFree(m);
                DRO_VAK_ObjectDestroy(r);
                goto out;
            }
            sent++;
            DRO_VAK_ObjectDestroy(r);
        } else if (sig == GDI_SIG_QMAPFCMSGGEN) {
            if (er->mm_stEventRequest.mm_uEventId != uEvent)
                continue;
            DRO_VAK_ListItemRemove(l, n, &found);
            /* The callback gets the record while it still exists and must not destroy it, because
               that happens right after. */
            if (gstVELRHostControl.mm_pfnFlowControlWithdraw)
                gstVELRHostControl.mm_pfnFlowControlWithdraw(hSession, er);
            DRO_VAK_ObjectDestroy(er);
        } else if (sig == GDI_SIG_COMMANDPENDING) {
            dstCommandPending *cp = (dstCommandPending *)er;
            /* Termination requests are stored under GDI_EVT_SESSION_DESTROY but are answered by a
               suspension as well. Either event uses the record up, so a session suspended first
               and destroyed later yields a single notice. */
            if (er->mm_stEventRequest.mm_uEventId != uEvent &&
                !(uEvent == GDI_EVT_SESSION_SUSPEND && er->mm_stEventRequest.mm_uEventId == GDI_EVT_SESSION_DESTROY))
                continue;
            /* A session watching itself lists the record twice: step over
             * the twin that goes with it. */
            if (next && next->mm_vpListObject == cp)
                next = next->mm_pLNodeNext;
            /* The record and its nodes in both lists are gone after a successful call, so neither
               cp nor n may be used below. */
            sts = fnSessionEventCommandPending(hSession, n, cp, uEvent);
            if (sts != GDI_STS_OK)
                goto out;
        } else {
            /* An entry of unknown kind is noted in the history and left in place; nothing was sent
               for it, so the walk can go straight on. */
            VELR_LOG("VELR: fnVELR_SessionEventDeclare switch error = GDI_STS_SIGNATURE");
            continue;
        }
        /* A packet sent on the way may have run callbacks that changed the
         * list: go on from where we are only if that is still listed. */
        if (fnSessionValid(hSession) != GDI_STS_OK)
            break;
        /* Starting again at the front is harmless: entries already handled have been removed, and
           mode 1 messages that were passed over are passed over again because sent keeps its
           value. The list may be read here because the session has just been found valid. */
        if (next && !fnNodeInList(l, next))
            next = l->mm_pLNodeFirst;
    }
    sts = GDI_STS_OK;
out:
    if (puCount)
        *puCount = sent;
    UTL_UNLOCK();
    return sts;
}

/* ---- callback notification ---- */

GDI_STS fnGeneric_VELR_MsgCallbackNotifyBuildAndSend(PBUFFER_POOL hPool, dstSession *hSessionNotify,
                                                     dstSession *hSessionAbout, uint32_t uNotifyType,
                                                     uint32_t uInstanceValue)
{
    dstMsgBuildContext *b = 0;
    dstCommandContext *c = 0;
    GDI_MESSAGE *m = 0;
    GDI_STS sts;

    UTL_LOCK();
    /* Both sessions are validated before their addresses are read for the packet: the notified one
       supplies the destination, the other the address tag. */
    sts = fnSessionValid(hSessionNotify);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnGeneric_VELR_MsgCallbackNotifyBuildAndSend DRO_VAK_ObjectAndTypeAreValid (hSessionNotify) "
                 "error = %s",
                 UTL_STSNAME(sts));
        goto out;
    }
    sts = fnSessionValid(hSessionAbout);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnGeneric_VELR_MsgCallbackNotifyBuildAndSend DRO_VAK_ObjectAndTypeAreValid (hSessionAbout) "
                 "error = %s",
                 UTL_STSNAME(sts));
        goto out;
    }
    /* The accepted range leaves out the null type and the bad-index type, although both have a
       text in gapszHOST_CTRL_NOTIFY. */
    if (uNotifyType < HOST_CTRL_NOTIFY_BUFFER_ALLOC_DEF || uNotifyType > HOST_CTRL_NOTIFY_CANCEL_DEF) {
        VELR_LOG("VELR: fnGeneric_VELR_MsgCallbackNotifyBuildAndSend uNotifyType error: expected %u through %u, found "
                 "%u",
                 HOST_CTRL_NOTIFY_BUFFER_ALLOC_DEF, HOST_CTRL_NOTIFY_CANCEL_DEF, uNotifyType);
        sts = GDI_STS_INVALID_VALUE;
        goto out;
    }
    /* The room of 32 bytes holds the whole event without growth: a command head of 4, an address
       tag of 7 and two 32-bit tags of 7 each make 25. There is no fallback pool here, so a failure
       of the given pool goes back to the caller. */
    sts = DRO_VAK_TovPktBuildMsgStart(hPool, 32, 16, 128, gstVELR.mm_stMAHostControl, hSessionNotify->mm_stMASupported,
                                      VELR_HC_PKT_FLAGS, &b);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnGeneric_VELR_MsgCallbackNotifyBuildAndSend DRO_VAK_TovPktBuildMsgStart error = %s",
                 UTL_STSNAME(sts));
        goto out;
    }
    /* The steps run in order and stop at the first failure, leaving its status in sts. The
       receiver gets address, instance value and notification type in this sequence. */
    if ((sts = DRO_VAK_TovPktBuildCommandStart(b, &c, GDI_TOVK_VERB_EVENT)) != GDI_STS_OK ||
        (sts = DRO_VAK_TovPktBuildExtByteAdd(c, HOST_CTRL_CALLBACK_NOTIFY_EVENT)) != GDI_STS_OK ||
        (sts = fnAddressTagAdd(c, hSessionAbout->mm_stMASupported)) != GDI_STS_OK ||
        (sts = fnLongTagAdd(c, HOST_CTRL_INSTANCE_VALUE_PAR, uInstanceValue)) != GDI_STS_OK ||
        (sts = fnLongTagAdd(c, HOST_CTRL_NOTIFY_TYPE_PAR, uNotifyType)) != GDI_STS_OK ||
        (sts = DRO_VAK_TovPktBuildCommandEnd(c)) != GDI_STS_OK) {
        VELR_LOG("VELR: fnGeneric_VELR_MsgCallbackNotifyBuildAndSend build error = %s", UTL_STSNAME(sts));
        /* The command context may still be open, so it is handed over to be destroyed along with
           the packet. */
        fnBuildAbandon(b, c, 0);
        goto out;
    }
    sts = DRO_VAK_TovPktBuildMsgEnd(b, &m);
    if (sts != GDI_STS_OK) {
        fnBuildAbandon(b, 0, 0);
        goto out;
    }
    sts = fnVELR_VELR_MsgSend(m);
    /* The send takes the message over just when it succeeds; in the other case it is freed here. */
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnGeneric_VELR_MsgCallbackNotifyBuildAndSend fnVELR_VELR_MsgSend error = %s",
                 UTL_STSNAME(sts));
        DRO_VAK_BufferFree(m);
    }
out:
    UTL_UNLOCK();
    return sts;
}

/* ---- the request walk ---- */

/* State of one request packet's walk. */
typedef struct dstHCWalk {
    /* The read position of the walk lives in the parsed-packet part of this message, and the codec
       moves it from command to command. */
    GDI_MESSAGE *mm_pstMsg;
    dstSession *mm_pstSessionResponse;     /* the session of the reply address */
    /* Copied from the request, so it can still be logged and stored in a pending record
       independently of the session. */
    TOVKANOR_ADDRESS mm_stMAResponse;
    dstMsgBuildContext *mm_pstBuild;       /* the response */
    const uint8_t *mm_pbBase;              /* the first command's length field (position 1) */
    uint32_t mm_uIndex;                    /* 1-based index of the current command */
    /* Context id of the current command, repeated in its answer. It has meaning only while
       mm_uContextIdRead is 1. */
    uint32_t mm_uContextId;
    /* Set to 1 once the context id of the current command was read and to 0 at the start of each
       command, so an answer does not repeat the id of an earlier one. */
    uint32_t mm_uContextIdRead;
    uint32_t mm_uParmPos;                  /* position of the parameter being read */
    uint32_t mm_uBuildFailed;              /* building the response itself failed */
    uint32_t mm_uRoomMax;                  /* command room the response can grow to */
} dstHCWalk;

static void fnHCParmAt(dstHCWalk *w, const void *p)
{
    /* Positions count from 1 across the whole packet and do not restart with each command. With
       the length field of the first command at position 1, a tag lying 4 bytes after it is
       reported as 5. */
    w->mm_uParmPos = (uint32_t)((const uint8_t *)p - w->mm_pbBase) + 1u;
}

/* Is there room for an answer of uSize bytes and still for a failing
 * RETURN_STATUS after it? */
static GDI_STS fnHCRoom(dstHCWalk *w, uint32_t uSize)
{
    uint32_t offset = 0;
    /* Two amounts must fit: the answer itself and a reserve of 42 bytes for a failing status. With
       a maximum room of 320, a status answer after 200 used bytes needs 200 + 42 + 42 = 284 and
       passes; after 250 bytes it would need 334 and gives GDI_STS_OVERFLOW. Handlers ask before
       they change anything, so no change is left without room for its answer. */
    GDI_STS sts = DRO_VAK_TovPktBuildMsgLoadPointOffsetGet(w->mm_pstBuild, &offset);

    if (sts != GDI_STS_OK) {
        /* If even the write position cannot be read the response is unusable, and the flag keeps
           fnHCRequestAnswer from adding a status to it. */
        w->mm_uBuildFailed = 1;
        return sts;
    }
    /* The offset counts from the packet segment. */
    if (offset + uSize + VELR_HC_STATUS_ANSWER_MAX > DRO_VAK_PKT_SEGMENT_HEADER + DRO_VAK_PKT_HEADER + w->mm_uRoomMax)
        return GDI_STS_OVERFLOW;
    return GDI_STS_OK;
}

/* Appends a RETURN_STATUS (or another event with only its status list). */
static GDI_STS fnHCAnswer(dstHCWalk *w, uint32_t uEvent, GDI_STS uStatus, uint32_t uPending)
{
    GDI_STS sts = fnEventWithStatusAdd(w->mm_pstBuild, uEvent, uStatus, w->mm_uIndex, w->mm_uContextId,
                                       w->mm_uContextIdRead, uPending, w->mm_uParmPos, 0);
    /* A failure while building differs from a failed request: it cannot be reported in the same
       response, which is therefore abandoned. */
    if (sts != GDI_STS_OK)
        w->mm_uBuildFailed = 1;
    return sts;
}

/* Reads the next tag, which must be uExpected. */
static GDI_STS fnHCTag(dstHCWalk *w, const uint8_t **pp, const uint8_t *pbEnd, uint32_t uExpected,
                       const char *pszExpected, dstParseTagValue *t)
{
    GDI_STS sts;

    /* Recorded before the tag is parsed, so that a failure here or in the caller's later checks of
       the same tag names its position. */
    fnHCParmAt(w, *pp);
    sts = DRO_VAK_TovPktParseTagValue(*pp, pbEnd, t);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: HostCntrl DRO_VAK_TovPktParseTagValue error = %s", UTL_STSNAME(sts));
        return sts;
    }
    /* Parameters have a fixed order, so a tag that is valid but comes at the wrong place ends the
       command. *pp moves on only after both checks, so it does not step past a refused tag. */
    if (t->mm_uID != uExpected) {
        if (uExpected == HOST_CTRL_CONTEXT_ID_PENDING_PAR)
            VELR_LOG("VELR: Admin error: expected HOST_CTRL_CONTEXT_ID_PENDING_PAR (0x%X); found = 0x%X\n", uExpected,
                     t->mm_uID);
        else
            VELR_LOG("VELR: HostCntrl error: expected %s (0x%X); found = 0x%X", pszExpected, uExpected, t->mm_uID);
        return GDI_STS_FAILED;
    }
    *pp = t->mm_pvItemNext;
    return GDI_STS_OK;
}

static GDI_STS fnHCTagInt(dstHCWalk *w, const uint8_t **pp, const uint8_t *pbEnd, uint32_t uExpected,
                          const char *pszExpected, uint32_t *puValue)
{
    dstParseTagValue t;
    GDI_STS sts = fnHCTag(w, pp, pbEnd, uExpected, pszExpected, &t);

    if (sts != GDI_STS_OK)
        return sts;
    /* The read position has moved past the tag already, but mm_uParmPos still names it, so a value
       that cannot be converted is reported at the right place. */
    sts = DRO_VAK_TovPktParseTagValueToInt(&t, puValue);
    if (sts != GDI_STS_OK)
        VELR_LOG("VELR: HostCntrl DRO_VAK_TovPktParseTagValue error = %s", UTL_STSNAME(sts));
    return sts;
}

/* A session address: four unsigned bytes. */
static GDI_STS fnHCTagAddress(dstHCWalk *w, const uint8_t **pp, const uint8_t *pbEnd, TOVKANOR_ADDRESS *pstMA)
{
    dstParseTagValue t;
    GDI_STS sts = fnHCTag(w, pp, pbEnd, HOST_CTRL_SESSION_ADDRESS_PAR, "HOST_CTRL_SESSION_ADDRESS_PAR", &t);

    if (sts != GDI_STS_OK)
        return sts;
    /* The class is tested before the length: a 32-bit number also has four bytes, and without this
       test it would pass as an address. */
    if ((t.mm_uType & TOVK_TAG_CLASS_MASK) != TOVK_TAG_CLASS_BYTE)
        sts = GDI_STS_TYPE;
    else if (t.mm_pvItemNext - t.mm_pvData != 4)
        sts = GDI_STS_LENGTHBAD;
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: HostCntrl DRO_VAK_TovPktParseTagValue error = %s", UTL_STSNAME(sts));
        return sts;
    }
    /* Taken from the packet in the order in which fnAddressTagAdd writes them. */
    pstMA->mm_bFacility = t.mm_pvData[0];
    pstMA->mm_bChannel = t.mm_pvData[1];
    pstMA->mm_bModule = t.mm_pvData[2];
    pstMA->mm_bMachine = t.mm_pvData[3];
    return GDI_STS_OK;
}

/* A text: the bytes up to the first NUL or the end of the tag. A longer text
 * than the buffer holds fails with GDI_STS_NAME_TOO_LONG, or is cut when
 * nCut is set; the copy is always NUL-terminated. */
static GDI_STS fnHCTagText(dstHCWalk *w, const uint8_t **pp, const uint8_t *pbEnd, uint32_t uExpected,
                           const char *pszExpected, char *pszOut, uint32_t uSize, int nCut)
{
    dstParseTagValue t;
    const uint8_t *p;
    uint32_t n = 0;
    GDI_STS sts = fnHCTag(w, pp, pbEnd, uExpected, pszExpected, &t);

    /* Set before the status is looked at, so the buffer holds an empty string even when the tag
       could not be read. */
    pszOut[0] = 0;
    if (sts != GDI_STS_OK)
        return sts;
    if ((t.mm_uType & TOVK_TAG_CLASS_MASK) != TOVK_TAG_CLASS_BYTE) {
        VELR_LOG("VELR: HostCntrl DRO_VAK_TovPktParseTagValue error = %s", UTL_STSNAME(GDI_STS_TYPE));
        return GDI_STS_TYPE;
    }
    for (p = t.mm_pvData; p < t.mm_pvItemNext && *p; p++) {
        /* One place is kept for the closing NUL. With a buffer of 33 bytes 32 characters fit; at
           the 33rd n is 32, n + 1 reaches the size, and the text is cut or refused. */
        if (n + 1 >= uSize) {
            if (nCut)
                break;
            VELR_LOG("VELR: HostCntrl error: %s longer than %u", pszExpected, uSize - 1);
            return GDI_STS_NAME_TOO_LONG;
        }
        pszOut[n++] = (char)*p;
    }
    pszOut[n] = 0;
    return GDI_STS_OK;
}

static GDI_STS fnHCSessionGet(TOVKANOR_ADDRESS stMA, dstSession **phSession, const char *pszWhich)
{
    GDI_STS sts = fnGeneric_VELR_SessionHandleFromMAGet(stMA, phSession);

    /* A lookup that succeeds without delivering a session is turned into an error, so callers can
       use the pointer after GDI_STS_OK without testing it again. */
    if (sts == GDI_STS_OK && *phSession == 0)
        sts = GDI_STS_ADDRESS_INVALID;
    if (sts != GDI_STS_OK)
        VELR_LOG("VELR: HostCntrl %s fnGeneric_VELR_SessionHandleFromMAGet error = %s target (%02X %02X %02X %02X)",
                 pszWhich, UTL_STSNAME(sts), VELR_MA(stMA));
    return sts;
}

/* A handler gets p behind the context id tag and pbEnd at the end of its command. It must append
   its own answer before returning GDI_STS_OK. With any other status it adds none, and
   fnHCRequestAnswer reports the failure from the state left in the walk. */
typedef GDI_STS (*PFN_HC_REQUEST)(dstHCWalk *w, const uint8_t *p, const uint8_t *pbEnd);

/* Registers the sender as watcher of another session. The immediate answer is GDI_STS_PENDING with
   a token for a later cancel; the real result comes as a separate event when the watched session
   ends or is suspended, or when the request is cancelled. */
static GDI_STS fnHCSessionTermNotify(dstHCWalk *w, const uint8_t *p, const uint8_t *pbEnd)
{
    dstCommandPending *cp = 0;
    dstSession *target = 0, *requestor = w->mm_pstSessionResponse;
    TOVKANOR_ADDRESS stTarget;
    GDI_STS sts;

    if ((sts = fnHCTagAddress(w, &p, pbEnd, &stTarget)) != GDI_STS_OK)
        return sts;
    if ((sts = fnHCSessionGet(stTarget, &target, "1")) != GDI_STS_OK)
        return sts;
    /* The response session was looked up before the walk began, and an earlier command of the
       packet may have sent messages since then, so it is checked again before its list is used. */
    if ((sts = fnSessionValid(requestor)) != GDI_STS_OK) {
        VELR_LOG("VELR: HostCntrl fnGeneric_VELR_SessionHandleFromMAGet error = %s response (%02X %02X %02X %02X)",
                 UTL_STSNAME(sts), VELR_MA(w->mm_stMAResponse));
        return sts;
    }
    if ((sts = fnHCRoom(w, VELR_HC_STATUS_ANSWER_MAX)) != GDI_STS_OK)
        return sts;
    sts = DRO_VAK_ObjectSubordinateCreate(&gobCommandPending, (void **)&cp, 0, 0, 0);
    if (sts != GDI_STS_OK)
        return sts;
    /* The type has no create callback, so the fields behind the header are cleared here. The two
       node pointers in particular must be null until the record is listed, because the destroy
       callback acts on them. */
    DRO_VAK_RtMemFill((uint8_t *)cp + sizeof(OBJECT), 0, sizeof(*cp) - sizeof(OBJECT));
    cp->mm_stEventRequest.mm_uMode = 2;
    cp->mm_stEventRequest.mm_uEventId = GDI_EVT_SESSION_DESTROY;
    cp->mm_pfnCommmandCancel = fnCommandPendingSessionTermination_OnCancel;
    cp->mm_uCommandCode = GDI_TOVK_VERB_REQUEST;
    cp->mm_uCommandSpecifier = HOST_CTRL_SESSION_TERM_NOTIFY_REQUEST;
    /* Kept from the request so that later events can name the command they belong to, long after
       this packet is gone. */
    cp->mm_uCommandIndex = w->mm_uIndex;
    cp->mm_pvContextId = (void *)(uintptr_t)w->mm_uContextId;
    cp->mm_stMATarget = stTarget;
    cp->mm_stMARequestor = w->mm_stMAResponse;
    cp->mm_pstSessionTarget = target;
    cp->mm_pstSessionRequestor = requestor;
    /* The record is listed with both sessions, so it is found whichever of them ends first. If a
       session watches itself, both nodes are in the same list, one directly after the other, which
       fnVELR_SessionEventDeclare takes into account. */
    sts = DRO_VAK_ListItemAppend(target->mm_pstEventRequestList, cp, &cp->mm_pLNodeTarget);
    if (sts == GDI_STS_OK)
        sts = DRO_VAK_ListItemAppend(requestor->mm_pstEventRequestList, cp, &cp->mm_pLNodeRequestor);
    if (sts == GDI_STS_OK)
        sts = fnHCAnswer(w, HOST_CTRL_RETURN_STATUS_EVENT, GDI_STS_PENDING, cp->mm_stObject.mm_uID);
    /* When listing or answering fails, the record leaves both lists and is destroyed, so no event
       can follow for a request that the requester does not know to be pending. */
    if (sts != GDI_STS_OK) {
        fnCommandPendingUnlinkBoth(cp);
        DRO_VAK_ObjectDestroy(cp);
    }
    return sts;
}

static GDI_STS fnHCTest(dstHCWalk *w, const uint8_t *p, const uint8_t *pbEnd)
{
    /* Nothing is read behind the context id, so further parameters are ignored. The answer shows
       that the walk and the way back to the sender work. */
    GDI_STS sts = fnHCRoom(w, VELR_HC_STATUS_ANSWER_MAX);

    return sts == GDI_STS_OK ? fnHCAnswer(w, HOST_CTRL_RETURN_STATUS_EVENT, GDI_STS_OK, 0) : sts;
}

/* Ends a request answered by a status alone: a failed step (pszStep) is
 * written to the history and ends the walk with its status; success is
 * answered with a status event. */
static GDI_STS fnHCStatusReply(dstHCWalk *w, GDI_STS sts, const char *pszStep)
{
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: HostCntrl %s error = %s", pszStep, UTL_STSNAME(sts));
        return sts;
    }
    return fnHCAnswer(w, HOST_CTRL_RETURN_STATUS_EVENT, GDI_STS_OK, 0);
}

static GDI_STS fnHCNameAdd(dstHCWalk *w, const uint8_t *p, const uint8_t *pbEnd)
{
    char name[VELR_HOST_CTRL_NAME_MAX + 1];
    dstSession *target = 0;
    TOVKANOR_ADDRESS stTarget;
    uint32_t mode = 0, posAddress;
    GDI_STS sts;

    /* Expects address, mode and name in this order. All three are read before ownership and room
       are checked, and the registry is changed last. */
    if ((sts = fnHCTagAddress(w, &p, pbEnd, &stTarget)) != GDI_STS_OK)
        return sts;
    /* Saved because reading the mode and the name moves mm_uParmPos on, while a refusal for
       ownership has to point at the address. */
    posAddress = w->mm_uParmPos;
    if ((sts = fnHCSessionGet(stTarget, &target, "2")) != GDI_STS_OK)
        return sts;
    if ((sts = fnHCTagInt(w, &p, pbEnd, HOST_CTRL_NAME_MODE_PAR, "HOST_CTRL_NAME_MODE_PAR", &mode)) != GDI_STS_OK)
        return sts;
    if ((sts = fnHCTagText(w, &p, pbEnd, HOST_CTRL_NAME_PAR, "HOST_CTRL_NAME_PAR", name, sizeof(name), 0)) !=
        GDI_STS_OK)
        return sts;
    /* A process may register names just for its own sessions. The comparison uses the owner of the
       reply session, so the address parameter decides for whom the name is added but not who is
       asking. */
    if (fnOwner(target) != fnOwner(w->mm_pstSessionResponse)) {
        VELR_LOG("VELR: HostCntrl name add refused: (%02X %02X %02X %02X) is not a session of the requesting process",
                 VELR_MA(stTarget));
        w->mm_uParmPos = posAddress;
        return GDI_STS_REQUEST;
    }
    if ((sts = fnHCRoom(w, VELR_HC_STATUS_ANSWER_MAX)) != GDI_STS_OK)
        return sts;
    /* The name is added while the arguments are evaluated, and the reply then turns the status
       into an answer or a failure. Room was secured above, so a successful change can also be
       reported. */
    return fnHCStatusReply(w, fnGenericVELR_NameAdd(name, stTarget, mode), "fnGenericVELR_NameAdd");
}

static GDI_STS fnHCNameGetFirst(dstHCWalk *w, const uint8_t *p, const uint8_t *pbEnd)
{
    char name[VELR_HOST_CTRL_NAME_MAX + 1];
    dstCommandContext *c = 0;
    TOVKANOR_ADDRESS stFound;
    uint32_t len;
    GDI_STS sts;

    if ((sts = fnHCTagText(w, &p, pbEnd, HOST_CTRL_NAME_PAR, "HOST_CTRL_NAME_PAR", name, sizeof(name), 0)) !=
        GDI_STS_OK)
        return sts;
    /* Status list, name tag (two-byte length at most, id, type, text, NUL)
     * and address tag. */
    len = DRO_VAK_strlen(name) + 1u;
    /* len includes the closing NUL. For "printer" it is 8, so 42 + 4 + 8 + 7 = 61 bytes are
       requested, and fnHCRoom adds its reserve of 42 on top. */
    if ((sts = fnHCRoom(w, VELR_HC_STATUS_ANSWER_MAX + 4u + len + VELR_HC_ADDRESS_TAG)) != GDI_STS_OK)
        return sts;
    /* A name without a supporter ends the request with GDI_STS_NODATA, sent as a failing status
       and not as an empty name event. */
    sts = fnGenericVELR_NameFirstGet(name, &stFound);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: HostCntrl fnGenericVELR_NameFirstGet error = %s", UTL_STSNAME(sts));
        return sts;
    }
    sts = DRO_VAK_TovPktBuildCommandStart(w->mm_pstBuild, &c, GDI_TOVK_VERB_EVENT);
    if (sts == GDI_STS_OK) {
        /* This answer is built by hand because it carries a name between the status list and the
           address, which fnEventWithStatusAdd does not offer. The tag length is len, so the text
           goes out with its NUL. */
        if ((sts = DRO_VAK_TovPktBuildExtByteAdd(c, HOST_CTRL_NAME_FOUND_EVENT)) == GDI_STS_OK &&
            (sts = DRO_VAK_TovPktBuildStatusList(c, GDI_STS_OK, w->mm_uIndex, w->mm_uContextId, 0, 0,
                                                 w->mm_uContextIdRead)) == GDI_STS_OK &&
            (sts = DRO_VAK_TovPktBuildTagValueAdd(c, len, HOST_CTRL_NAME_PAR, HOST_CTRL_TAG_TYPE_TEXT, name)) ==
                GDI_STS_OK &&
            (sts = fnAddressTagAdd(c, stFound)) == GDI_STS_OK)
            sts = DRO_VAK_TovPktBuildCommandEnd(c);
        else if (c->mm_uResponsibilityCntList == 0)
            DRO_VAK_TovPktBuildCommandCancel(c);
    }
    /* The search itself succeeded, so an error at this point concerns the response, which can no
       longer take a status either. */
    if (sts != GDI_STS_OK)
        w->mm_uBuildFailed = 1;
    return sts;
}

static GDI_STS fnHCCancel(dstHCWalk *w, const uint8_t *p, const uint8_t *pbEnd)
{
    dstCommandPending *cp;
    uint32_t token = 0;
    GDI_STS sts;

    if ((sts = fnHCTagInt(w, &p, pbEnd, HOST_CTRL_CONTEXT_ID_PENDING_PAR, "HOST_CTRL_CONTEXT_ID_PENDING_PAR",
                          &token)) != GDI_STS_OK)
        return sts;
    /* The token comes from the packet, so it is looked up among the live records; a request that
       was already completed or cancelled is not found. */
    cp = fnCommandPendingFromToken(token);
    /* Another process's request is answered like a token of no live request:
     * nothing about it is given away. */
    if (cp == 0 || fnOwner(cp->mm_pstSessionRequestor) != fnOwner(w->mm_pstSessionResponse)) {
        sts = GDI_STS_SIGNATURE;
        VELR_LOG("VELR: HostCntrl DRO_VAK_ObjectIsValid (pvContextIdPending) error = %s", UTL_STSNAME(sts));
        return sts;
    }
    if ((sts = fnHCRoom(w, VELR_HC_STATUS_ANSWER_MAX)) != GDI_STS_OK)
        return sts;
    /* The cancel action sends GDI_STS_CANCELLED to the requester in its own packet, with the index
       and context id of the original request. The status added here answers the cancel command.
       The record may be gone after the call, so cp must not be read again. */
    return fnHCStatusReply(w, cp->mm_pfnCommmandCancel ? cp->mm_pfnCommmandCancel(cp) : GDI_STS_NOT_DEFINED,
                           "pstCommandPending->mm_pfnCommmandCancel");
}

static GDI_STS fnHCNameDelete(dstHCWalk *w, const uint8_t *p, const uint8_t *pbEnd)
{
    char name[VELR_HOST_CTRL_NAME_MAX + 1];
    dstSession *target = 0;
    TOVKANOR_ADDRESS stTarget;
    uint32_t posAddress;
    GDI_STS sts;

    if ((sts = fnHCTagAddress(w, &p, pbEnd, &stTarget)) != GDI_STS_OK)
        return sts;
    posAddress = w->mm_uParmPos;
    if ((sts = fnHCTagText(w, &p, pbEnd, HOST_CTRL_NAME_PAR, "HOST_CTRL_NAME_PAR", name, sizeof(name), 0)) !=
        GDI_STS_OK)
        return sts;
    /* Only an address that resolves to a session of another owner is refused here. One that
       resolves to nothing passes on to fnGenericVELR_NameDelete, which rejects it. */
    if (fnGeneric_VELR_SessionHandleFromMAGet(stTarget, &target) == GDI_STS_OK && target &&
        fnOwner(target) != fnOwner(w->mm_pstSessionResponse)) {
        VELR_LOG("VELR: HostCntrl name delete refused: (%02X %02X %02X %02X) is not a session of the requesting "
                 "process",
                 VELR_MA(stTarget));
        w->mm_uParmPos = posAddress;
        return GDI_STS_FAILED;
    }
    if ((sts = fnHCRoom(w, VELR_HC_STATUS_ANSWER_MAX)) != GDI_STS_OK)
        return sts;
    /* The name pointer is never null here, so a packet cannot reach the delete-all case of this
       function. An empty text finds nothing, since fnGenericVELR_NameAdd does not store empty
       names. */
    sts = fnGenericVELR_NameDelete(name, stTarget);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: HostCntrl fnGenericVELR_NameDelete error = %s", UTL_STSNAME(sts));
        /* The sender gets GDI_STS_FAILED whatever the cause was; the precise status is written to
           the history. */
        return GDI_STS_FAILED;
    }
    return fnHCAnswer(w, HOST_CTRL_RETURN_STATUS_EVENT, GDI_STS_OK, 0);
}

static GDI_STS fnHCHistoryStringWrite(dstHCWalk *w, const uint8_t *p, const uint8_t *pbEnd)
{
    char text[VELR_HOST_CTRL_HISTORY_TEXT_MAX + 1];
    uint32_t module = 0, channel = 0;
    GDI_STS sts;

    /* The text is read with the cut option, so a long text is shortened to
       VELR_HOST_CTRL_HISTORY_TEXT_MAX characters and not refused. Module and channel only choose
       where the history entry is filed. */
    if ((sts = fnHCTagText(w, &p, pbEnd, HOST_CTRL_STRING_PAR, "HOST_CTRL_STRING_PAR", text, sizeof(text), 1)) !=
            GDI_STS_OK ||
        (sts = fnHCTagInt(w, &p, pbEnd, HOST_CTRL_MODULE_PAR, "HOST_CTRL_MODULE_PAR", &module)) != GDI_STS_OK ||
        (sts = fnHCTagInt(w, &p, pbEnd, HOST_CTRL_CHANNEL_PAR, "HOST_CTRL_CHANNEL_PAR", &channel)) != GDI_STS_OK)
        return sts;
    if ((sts = fnHCRoom(w, VELR_HC_STATUS_ANSWER_MAX)) != GDI_STS_OK)
        return sts;
    /* A first entry names the sender, so the free text that follows can be traced to its session. */
    DRO_VAK_HistoryAddStringFmt(0, module, channel, "VELR: HostCntrl (%02X %02X %02X %02X); text:",
                                VELR_MA(w->mm_stMAResponse));
    /* The text is data, never a format. */
    DRO_VAK_HistoryAddString(0, module, channel, text);
    return fnHCAnswer(w, HOST_CTRL_RETURN_STATUS_EVENT, GDI_STS_OK, 0);
}

/* The request handlers by request code. */
static const PFN_HC_REQUEST gapfnHCRequest[] = {
    0,                      /* 0 */
    0,                      /* 1 */
    fnHCSessionTermNotify,  /* 2 HOST_CTRL_SESSION_TERM_NOTIFY_REQUEST */
    fnHCTest,               /* 3 HOST_CTRL_TEST_REQUEST */
    fnHCNameAdd,            /* 4 HOST_CTRL_NAME_ADD_REQUEST */
    fnHCNameGetFirst,       /* 5 HOST_CTRL_NAME_GET_FIRST_REQUEST */
    fnHCCancel,             /* 6 HOST_CTRL_CANCEL_REQUEST */
    fnHCNameDelete,         /* 7 HOST_CTRL_NAME_DELETE_REQUEST */
    fnHCHistoryStringWrite, /* 8 HOST_CTRL_HISTORY_STRING_WRITE_REQUEST */
    0,                      /* 9 HOST_CTRL_EXT_DEBUG_REQUEST: host side only */
};
/* Ties the table to the highest request code: adding a code without a row stops the build. Codes
   that are not served need a row too, holding 0, which fnHCCommand treats as unknown. */
_Static_assert(sizeof(gapfnHCRequest) / sizeof(gapfnHCRequest[0]) == HOST_CTRL_EXT_DEBUG_REQUEST + 1u,
               "one row per request code");

/* Answers an element the router does not serve; the walk goes on. */
static GDI_STS fnHCUnknown(dstHCWalk *w)
{
    GDI_STS sts = fnHCRoom(w, VELR_HC_STATUS_ANSWER_MAX);

    /* Position 0 says that no single parameter is at fault. It is set even if there was no room,
       because the failing status sent then uses it as well. */
    w->mm_uParmPos = 0;
    return sts == GDI_STS_OK ? fnHCAnswer(w, HOST_CTRL_RETURN_STATUS_EVENT, GDI_STS_UNKNOWN_MSG_ELEMENT, 0) : sts;
}

/* One command of the request; GDI_STS_OK lets the walk go on. */
static GDI_STS fnHCCommand(dstHCWalk *w, uint32_t uVerb)
{
    const uint8_t *p = 0, *end;
    uint32_t code = 0;
    GDI_STS sts;

    /* State of the previous command is cleared first. Without this an early failure would be
       answered with the context id and position of a command that was already handled. */
    w->mm_uContextIdRead = 0;
    w->mm_uContextId = 0;
    w->mm_uParmPos = 0;
    if (uVerb != GDI_TOVK_VERB_REQUEST) {
        VELR_LOG("VELR: HostCntrl error: %s command verb unknown = 0x%X; bypassed", "HOST_CTRL", uVerb);
        return fnHCUnknown(w);
    }
    /* Points at the request code, so a code that cannot be read is reported there; the position
       moves on as soon as the first tag is read. */
    fnHCParmAt(w, w->mm_pstMsg->mm_stSegTovkPacketParsed.mm_pvNextItemPos);
    sts = DRO_VAK_TovPktParseCommandSpecifierGet(w->mm_pstMsg, &code, &p);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: HostCntrl DRO_VAK_TovPktParseCommandSpecifierGet error = %s", UTL_STSNAME(sts));
        return sts;
    }
    end = DRO_VAK_TovPktParseCommandEndGet(w->mm_pstMsg);
    if (end == 0)
        return GDI_STS_SIGNATURE;
    /* The bounds test must come first, as the code is taken from the packet and the second test
       already uses it as an index. */
    if (code >= sizeof(gapfnHCRequest) / sizeof(gapfnHCRequest[0]) || gapfnHCRequest[code] == 0) {
        dstParseTagValue t;
        VELR_LOG("VELR: HostCntrl error: %s TOVK_VERB_REQUEST mode unknown = 0x%X; bypassed", "HOST_CTRL", code);
        /* Echo the context id when the element starts with a readable one. */
        if (DRO_VAK_TovPktParseTagValue(p, end, &t) == GDI_STS_OK && t.mm_uID == HOST_CTRL_CONTEXT_ID_PAR &&
            DRO_VAK_TovPktParseTagValueToInt(&t, &w->mm_uContextId) == GDI_STS_OK)
            w->mm_uContextIdRead = 1;
        return fnHCUnknown(w);
    }
    /* Every served request begins with the context id. If it is missing the command fails before
       its handler runs, and the answer is marked as having no context id. */
    sts = fnHCTagInt(w, &p, end, HOST_CTRL_CONTEXT_ID_PAR, "HOST_CTRL_CONTEXT_ID_PAR", &w->mm_uContextId);
    if (sts != GDI_STS_OK)
        return sts;
    w->mm_uContextIdRead = 1;
    return gapfnHCRequest[code](w, p, end);
}

/* Walks the commands of a parsed request into the response. */
static GDI_STS fnHCWalk(dstHCWalk *w, GDI_STS uParse)
{
    dstSegTovkPacketParsed *r = &w->mm_pstMsg->mm_stSegTovkPacketParsed;
    uint32_t verb = r->mm_uCommandVerbValue;
    GDI_STS sts = uParse;

    /* Set before any of the returns below, because fnHCParmAt measures its positions from here. */
    w->mm_pbBase = (const uint8_t *)r->mm_pvCommandLengthPos;
    w->mm_uIndex = 1;
    if (sts == GDI_STS_NODATA) {
        /* A request without any command. */
        w->mm_uIndex = 0;
        /* Index 0 tells the sender that the fault concerns the packet as a whole and not one of
           its commands. */
        return GDI_STS_SIZE;
    }
    if (sts != GDI_STS_OK) {
        /* The failing length field is the base itself, so the position is reported as 1. */
        fnHCParmAt(w, r->mm_pvCommandLengthPos);
        return sts;
    }
    for (;;) {
        /* The first failure ends the walk. If the second of three commands fails, the response
           holds the answer to the first and a failing status with index 2; the third is not looked
           at, and what the first one did stays in effect. */
        sts = fnHCCommand(w, verb);
        if (sts != GDI_STS_OK)
            return sts;
        sts = DRO_VAK_TovPktParseCommandNextGet(w->mm_pstMsg, 0, &verb, 0);
        if (sts == GDI_STS_NODATA)
            return GDI_STS_OK;
        /* Raised before the status is tested, so a malformed next command is reported under its
           own index and not under that of its predecessor. */
        w->mm_uIndex++;
        if (sts != GDI_STS_OK) {
            /* The id still stored belongs to the command before, so it is marked as not read for
               the failing status. */
            w->mm_uContextIdRead = 0;
            fnHCParmAt(w, r->mm_pvCommandLengthPos);
            VELR_LOG("VELR: HostCntrl DRO_VAK_TovPktParseCommandNextGet error = %s", UTL_STSNAME(sts));
            return sts;
        }
    }
}

/* Answers one request packet; the request message is freed. */
static void fnHCRequestAnswer(dstSession *hSessionHC, GDI_MESSAGE *pstMsg)
{
    dstSegTovkPacketParsed *r = &pstMsg->mm_stSegTovkPacketParsed;
    dstHCWalk w;
    GDI_SEGMENT *seg = 0;
    GDI_MESSAGE *resp = 0;
    uint32_t room;
    GDI_STS sts, parse;

    /* The walk starts from zeros; in particular mm_uBuildFailed has to be 0, since it decides
       below whether a failure can still be answered. */
    DRO_VAK_RtMemFill(&w, 0, sizeof(w));
    w.mm_pstMsg = pstMsg;
    sts = DRO_VAK_TovPktLocate(pstMsg, 0, &seg, 0);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: HostCntrl DRO_VAK_TovPktLocate error = %s", UTL_STSNAME(sts));
        goto free_request;
    }
    /* Cleared so that the test for a reply address below reflects this parse and not an earlier
       use of the message. */
    DRO_VAK_RtMemFill(r, 0, sizeof(*r));
    /* The status is kept and not acted on at once. As long as the reply address was found, a
       damaged packet can be answered, and fnHCWalk turns the status into that answer. */
    parse = DRO_VAK_TovPktParse(seg, r);
    if (r->mm_pvMARspPos == 0) {
        VELR_LOG("VELR: HostCntrl DRO_VAK_TovPktParse error = %s", UTL_STSNAME(parse));
        goto free_request;
    }
    w.mm_stMAResponse = r->mm_stMARspValue;
    /* An answer sent to host control itself would come back as a new request, so such a packet is
       dropped without a reply. */
    if (fnMAEqual(w.mm_stMAResponse, gstVELR.mm_stMAHostControl) ||
        fnMAEqual(w.mm_stMAResponse, hSessionHC->mm_stMASupported)) {
        VELR_LOG("VELR: HostCntrl error: response set to host cntrl; abandon msg");
        goto free_request;
    }
    sts = fnGeneric_VELR_SessionHandleFromMAGet(w.mm_stMAResponse, &w.mm_pstSessionResponse);
    if (sts == GDI_STS_OK && w.mm_pstSessionResponse == 0)
        sts = GDI_STS_ADDRESS_INVALID;
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: HostCntrl GDI_APL_VELR_SessionHandleFromMAGet (stMAResponse): error = %s", UTL_STSNAME(sts));
        goto free_request;
    }
    if (w.mm_pstSessionResponse == hSessionHC) {
        /* An address the host-control session covers itself would loop. */
        VELR_LOG("VELR: HostCntrl error: response set to host cntrl; abandon msg");
        goto free_request;
    }
    /* The answer is expected to need about twice the space of the request. A length value of 50
       gives 2 * 52 = 104 bytes, while 10 gives 24 and is raised to the minimum of 64. */
    room = 2u * (r->mm_uPacketLengthValue + 2u);
    if (room < VELR_HC_RESPONSE_ROOM_MIN)
        room = VELR_HC_RESPONSE_ROOM_MIN;
    /* The limit also protects the subtraction that follows, which would wrap if room were the
       larger value. With a maximum of 1000 and a room of 104, three whole steps of 256 fit into
       the remaining 896, so the largest room would be 872. */
    if (room > DRO_VAK_PKT_SIZE_MAX)
        room = DRO_VAK_PKT_SIZE_MAX;
    /* The codec grows the room by whole steps up to DRO_VAK_PKT_SIZE_MAX. */
    w.mm_uRoomMax = room + VELR_HC_RESPONSE_GROWTH * ((DRO_VAK_PKT_SIZE_MAX - room) / VELR_HC_RESPONSE_GROWTH);
    /* The buffer comes from the requester's own pool first, so the shared host-control pool is
       used just when that one cannot supply it. */
    sts = DRO_VAK_TovPktBuildMsgStart(w.mm_pstSessionResponse->mm_hBufferPool, room, VELR_HC_RESPONSE_GROWTH, 0,
                                      gstVELR.mm_stMAHostControl, w.mm_stMAResponse, VELR_HC_PKT_FLAGS,
                                      &w.mm_pstBuild);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: HostCntrl warning DRO_VAK_TovPktBuildMsgStart (pstSessionResponseAlloc) = %s using "
                 "mm_pstBufferPoolHostControl pool",
                 UTL_STSNAME(sts));
        sts = DRO_VAK_TovPktBuildMsgStart(gstVELR.mm_pstBufferPoolHostControl, room, VELR_HC_RESPONSE_GROWTH, 0,
                                          gstVELR.mm_stMAHostControl, w.mm_stMAResponse, VELR_HC_PKT_FLAGS,
                                          &w.mm_pstBuild);
        if (sts != GDI_STS_OK) {
            VELR_LOG("VELR: HostCntrl response abandoned error = %s\n", UTL_STSNAME(sts));
            goto free_request;
        }
    }
    sts = fnHCWalk(&w, parse);
    /* Three outcomes are told apart: a failed request with an intact response gets a failing
       status, a broken response is given up, and a complete walk is sent as it is. */
    if (sts != GDI_STS_OK && !w.mm_uBuildFailed) {
        GDI_STS failed = sts;
        VELR_LOG("VELR: HostCntrl request error = %s", UTL_STSNAME(failed));
        /* Index, position and context id are still those of the command that failed. The answers
           before it in the response are kept and go out together with this status. */
        sts = fnHCAnswer(&w, HOST_CTRL_RETURN_STATUS_EVENT, failed, 0);
    } else if (w.mm_uBuildFailed) {
        /* A build failure must not end as success, so GDI_STS_FAILED stands in if the walk itself
           reported none. */
        sts = sts != GDI_STS_OK ? sts : GDI_STS_FAILED;
    } else {
        sts = GDI_STS_OK;
    }
    /* Closed only if the response is complete; after this succeeds resp owns the packet and the
       build context is not used again. */
    if (sts == GDI_STS_OK)
        sts = DRO_VAK_TovPktBuildMsgEnd(w.mm_pstBuild, &resp);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: HostCntrl response abandoned error = %s\n", UTL_STSNAME(sts));
        fnBuildAbandon(w.mm_pstBuild, 0, 0);
        goto free_request;
    }
    sts = fnVELR_VELR_MsgSend(resp);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: HostCntrl fnVELR_VELR_MsgSend error = %s", UTL_STSNAME(sts));
        DRO_VAK_BufferFree(resp);
    }
free_request:
    /* All paths of the function end here, so the request is freed exactly once, whether or not an
       answer was sent. */
    DRO_VAK_BufferFree(pstMsg);
}

/* Empties the receive queue of the host-control session and answers each request in turn. The lock
   is held for the whole run, and the functions called on the way take it again. Requests are
   therefore handled one after another, in the order in which the queue delivers them. */
void fnVELR_OnMsgAvailableHostControl(dstSession *hSession)
{
    GDI_MESSAGE *m;

    UTL_LOCK();
    if (fnSessionValid(hSession) != GDI_STS_OK) {
        VELR_LOG("VELR: HostCntrl DRO_VAK_ObjectAndTypeAreValid (host control session) error = %s",
                 UTL_STSNAME(fnSessionValid(hSession)));
        goto out;
    }
    /* The session is told only when its queue turns non-empty, so every
     * queued request is answered now. */
    for (;;) {
        m = 0;
        if (fnGenericVELR_MsgReceive(hSession, &m, 0) != GDI_STS_OK || m == 0)
            break;
        fnHCRequestAnswer(hSession, m);
        /* Answering sends packets, and the callbacks of a send may end this session, so it is
           checked before the next receive uses it. */
        if (fnSessionValid(hSession) != GDI_STS_OK)
            break;
    }
out:
    UTL_UNLOCK();
}

/* ---- response dump ---- */

static const char *fnHCEventName(uint32_t uEvent)
{
    /* Covers the events made of a status list and an optional address. For others, such as
       HOST_CTRL_NAME_FOUND_EVENT and HOST_CTRL_CALLBACK_NOTIFY_EVENT, the result is null and the
       dump stops with GDI_STS_NOT_SUPPORTED. */
    switch (uEvent) {
    case HOST_CTRL_RETURN_STATUS_EVENT:
        return "HOST_CTRL_RETURN_STATUS_EVENT";
    case HOST_CTRL_SESSION_TERM_EVENT:
        return "HOST_CTRL_SESSION_TERM_EVENT";
    case HOST_CTRL_SESSION_SUSP_EVENT:
        return "HOST_CTRL_SESSION_SUSP_EVENT";
    default:
        return 0;
    }
}

static GDI_STS fnHCDumpStatusList(const dstParseTagValue *pstList)
{
    const uint8_t *p = pstList->mm_pvData, *end = pstList->mm_pvItemNext;
    dstParseTagValue t;
    uint32_t v;
    GDI_STS sts;

    VELR_LOG("VELR: fnVELR_HCResponseDump: Host Cntrl: HOST_CTRL_STATUS_LIST_PAR");
    /* The loop is limited to the contents of the list tag, so the items cannot run into the tags
       behind it. An empty list logs its heading and succeeds. */
    while (p < end) {
        sts = DRO_VAK_TovPktParseTagValue(p, end, &t);
        if (sts != GDI_STS_OK)
            return sts;
        p = t.mm_pvItemNext;
        v = 0;
        /* Each item of the list is a number, so the conversion is done once for all of them before
           the id is looked at. */
        sts = DRO_VAK_TovPktParseTagValueToInt(&t, &v);
        if (sts != GDI_STS_OK)
            return sts;
        switch (t.mm_uID) {
        case HOST_CTRL_CONTEXT_ID_PAR:
            VELR_LOG("VELR: fnVELR_HCResponseDump: Host Cntrl: HOST_CTRL_CONTEXT_ID_PAR = 0x%X", v);
            break;
        case HOST_CTRL_STATUS_PAR:
            VELR_LOG("VELR: fnVELR_HCResponseDump: Host Cntrl: HOST_CTRL_STATUS_PAR = %s", UTL_STSNAME(v));
            break;
        case HOST_CTRL_INDEX_CMD_PAR:
            VELR_LOG("VELR: fnVELR_HCResponseDump: Host Cntrl: HOST_CTRL_INDEX_CMD_PAR = 0x%X", v);
            break;
        case HOST_CTRL_INDEX_PARM_PAR:
            VELR_LOG("VELR: fnVELR_HCResponseDump: Host Cntrl: HOST_CTRL_INDEX_PARM_PAR = 0x%X", v);
            break;
        case HOST_CTRL_CONTEXT_ID_PENDING_PAR:
            VELR_LOG("VELR: fnVELR_HCResponseDump: Host Cntrl: HOST_CTRL_CONTEXT_ID_PENDING_PAR = 0x%X", v);
            break;
        default:
            VELR_LOG("VELR: fnVELR_HCResponseDump: Host Cntrl: error HOST_CTRL_STATUS_LIST_PAR item = 0x%X",
                     t.mm_uID);
            return GDI_STS_FAILED;
        }
    }
    return GDI_STS_OK;
}

/* Writes the commands of a response packet to the history and checks them on the way: a verb,
   event or tag it does not know ends the dump with an error, while what came before is already
   logged. The message is parsed again in place and is not freed. */
GDI_STS fnVELR_HCResponseDump(GDI_MESSAGE *pstMsg)
{
    GDI_SEGMENT *seg = 0;
    const uint8_t *p = 0, *end;
    uint32_t verb = 0, event = 0;
    dstParseTagValue t;
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_TovPktLocate(pstMsg, 0, &seg, 0);
    if (sts == GDI_STS_OK)
        sts = DRO_VAK_TovPktParse(seg, &pstMsg->mm_stSegTovkPacketParsed);
    verb = pstMsg && sts == GDI_STS_OK ? pstMsg->mm_stSegTovkPacketParsed.mm_uCommandVerbValue : 0;
    while (sts == GDI_STS_OK) {
        const char *name;
        if (verb != GDI_TOVK_VERB_EVENT) {
            VELR_LOG("VELR: fnVELR_HCResponseDump: Host Cntrl:  HC response command = 0x%X", verb);
            sts = GDI_STS_NOT_SUPPORTED;
            break;
        }
        sts = DRO_VAK_TovPktParseCommandSpecifierGet(pstMsg, &event, &p);
        if (sts != GDI_STS_OK)
            break;
        name = fnHCEventName(event);
        if (name == 0) {
            VELR_LOG("VELR: fnVELR_HCResponseDump: Host Cntrl: error mode 0x%X not supported", event);
            sts = GDI_STS_NOT_SUPPORTED;
            break;
        }
        VELR_LOG("VELR: fnVELR_HCResponseDump: Host Cntrl: TOVK_VERB_EVENT");
        VELR_LOG("VELR: fnVELR_HCResponseDump: Host Cntrl: %s", name);
        end = DRO_VAK_TovPktParseCommandEndGet(pstMsg);
        while (sts == GDI_STS_OK && p < end) {
            sts = DRO_VAK_TovPktParseTagValue(p, end, &t);
            if (sts != GDI_STS_OK)
                break;
            p = t.mm_pvItemNext;
            /* An address tag with a length other than 4 does not match here and falls through to
               the error branch, so the four bytes are read only when they exist. */
            if (t.mm_uID == HOST_CTRL_SESSION_ADDRESS_PAR && t.mm_pvItemNext - t.mm_pvData == 4) {
                VELR_LOG("VELR: fnVELR_HCResponseDump: Host Cntrl: HOST_CTRL_SESSION_ADDRESS_PAR facility = 0x%X "
                         "channel = 0x%X module = 0x%X machine = 0x%X",
                         t.mm_pvData[0], t.mm_pvData[1], t.mm_pvData[2], t.mm_pvData[3]);
            } else if (t.mm_uID == HOST_CTRL_STATUS_LIST_PAR &&
                       (t.mm_uType & TOVK_TAG_CLASS_MASK) == TOVK_TAG_CLASS_LIST) {
                sts = fnHCDumpStatusList(&t);
            } else {
                VELR_LOG("VELR: fnVELR_HCResponseDump: Host Cntrl: error HC tag value = 0x%X", t.mm_uID);
                sts = GDI_STS_NOT_SUPPORTED;
            }
        }
        if (sts != GDI_STS_OK)
            break;
        sts = DRO_VAK_TovPktParseCommandNextGet(pstMsg, 0, &verb, 0);
        /* No further command is the regular end of the packet and is turned into success; any
           other failure is returned as it is. */
        if (sts == GDI_STS_NODATA) {
            sts = GDI_STS_OK;
            break;
        }
    }
    UTL_UNLOCK();
    return sts;
}

/* ---- set-up ---- */

static GDI_STS fnSessionEventDeclareHook(dstSession *hSession, uint32_t uEvent)
{
    uint32_t count = 0;
    /* The hook has no place for a count, so the number of messages sent is dropped and the status
       alone is passed on. */
    return fnVELR_SessionEventDeclare(hSession, uEvent, &count);
}

void fnVELR_HostControlOwnerFnSet(uintptr_t (*pfn)(dstSession *hSession))
{
    /* The callers of the callback hold the same lock while they handle a request, so the owner
       rule cannot change in the middle of a packet. */
    UTL_LOCK();
    gstVELRHostControl.mm_pfnSessionOwner = pfn;
    UTL_UNLOCK();
}

void fnVELR_SessionEventFlowControlFnSet(GDI_STS (*pfn)(dstSession *hSession, void *pvRequest))
{
    /* Taken so that the callback cannot change between the null test and the call in
       fnVELR_SessionEventDeclare, which runs under this lock. Passing null switches the withdrawal
       off; the requests are then just destroyed. */
    UTL_LOCK();
    gstVELRHostControl.mm_pfnFlowControlWithdraw = pfn;
    UTL_UNLOCK();
}

/* Registers the object types and then connects the facility to the router. A failed registration
   returns before any hook is set, while types registered up to then stay registered. */
GDI_STS fnVELR_HostControlInit(void)
{
    OBJECT_TYPE *const types[] = {&gobEventMsgReference, &gobName, &gobNameSupportEntry, &gobCommandPending};
    uint32_t i;

    for (i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
        GDI_STS sts;
        fnVELR_ObjectTypeStaleForget(types[i]);
        sts = DRO_VAK_ObjectTypeRegister(types[i]);
        /* A type that is registered already is accepted, so the set-up may be run more than once. */
        if (sts != GDI_STS_OK && sts != GDI_STS_ALREADY_DONE)
            return sts;
    }
    UTL_LOCK();
    /* The hooks are set last because the functions behind them create objects of the types
       registered above, and all three are set under one lock so that they appear together. */
    gstVELRHooks.mm_pfnHostControlOnMsgAvailable = fnVELR_OnMsgAvailableHostControl;
    gstVELRHooks.mm_pfnSessionEventDeclare = fnSessionEventDeclareHook;
    gstVELRHooks.mm_pfnSessionNamesDelete = fnVELR_SessionNamesDelete;
    UTL_UNLOCK();
    return GDI_STS_OK;
}
