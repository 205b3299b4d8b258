/* Typed objects and lists of the driver runtime. */
#include "dro_vak_obj.h"
#include "dro_vak_mem.h"

/* On lines of its own, apart from the end of the runtime's record, which the
 * kept-block chain writes for other reasons. */
dstListSystemControlBlock gstListSystemCB DRO_VAK_LINE_ALIGNED;

/* ---- address test ------------------------------------------------------ */

/* The name in parentheses: the out-of-line form, not dro_vak_mem.h's macro. */
GDI_STS(DRO_VAK_MemAddressIsValid)(const void *pvAddress)
{
    /* The range is half open: with limits 0x1000 and 0x2000, 0x1FFF passes and 0x2000 does not.
       Passing says only that the address lies in driver memory, not that a live block starts
       there, so callers go on to test a signature. */
    uintptr_t a = (uintptr_t)pvAddress;

    /* The root pool is a member of gstUTL rather than a block from driver memory, so it is
       accepted by its address. */
    if (pvAddress == (const void *)&gstUTL.mm_stMemoryPoolRoot)
        return GDI_STS_OK;
    if (a >= (uintptr_t)gstUTL.mm_pvMemMin && a < (uintptr_t)gstUTL.mm_pvMemMax)
        return GDI_STS_OK;
    return GDI_STS_ADDRESS_INVALID;
}

/* The same range test without the exception for the root pool. It is asked about type records, and
   a registered type is a copy allocated from driver memory. */
static int fnInDriverMemory(const void *pv)
{
    uintptr_t a = (uintptr_t)pv;
    return a >= (uintptr_t)gstUTL.mm_pvMemMin && a < (uintptr_t)gstUTL.mm_pvMemMax;
}

/* ---- objects -------------------------------------------------------------- */

/* The checks of DRO_VAK_ObjectIsValid, under the lock. */
static inline GDI_STS fnObjectCheck(const OBJECT *o)
{
    const OBJECT_TYPE *t;

    /* The order matters: each test makes sure of the pointer that the next one reads through. */
    if (DRO_VAK_MemAddressIsValid(o) != GDI_STS_OK)
        return GDI_STS_ADDRESS_INVALID;
    t = o->mm_pstObjectType;
    /* Objects point at the registered copy of their type, so a pointer to a static descriptor
       outside driver memory is refused here. */
    if (!fnInDriverMemory(t))
        return GDI_STS_ADDRESS_INVALID;
    /* Destroying an object sets its signature to 0, so the zero test keeps a destroyed object from
       passing even if its type's signature were 0 too. */
    if (t->mm_uObjectTypeSignature != o->mm_uSignature || o->mm_uSignature == 0)
        return GDI_STS_SIGNATURE;
    /* The type's own hook has the last word, and its status is returned unchanged. It runs with
       the lock held. */
    if (t->mm_pfnOnObjectValidateSpecific)
        return t->mm_pfnOnObjectValidateSpecific((OBJECT *)o);
    return GDI_STS_OK;
}

/* Every list and queue step of a packet's way asks this some twenty times:
 * a caller that already holds the lock is answered without another take. */
GDI_STS DRO_VAK_ObjectIsValid(const void *pvObject)
{
    GDI_STS sts;

    if (kerndep_lock_known_held())
        return fnObjectCheck((const OBJECT *)pvObject);
    UTL_LOCK();
    sts = fnObjectCheck((const OBJECT *)pvObject);
    UTL_UNLOCK();
    return sts;
}

/* The name in parentheses: the out-of-line form, not dro_vak_mem.h's macro. */
GDI_STS(DRO_VAK_ObjectAndTypeAreValid)(const void *pvObject, uint32_t uSignature)
{
    GDI_STS sts;

    if (kerndep_lock_known_held()) {
        sts = fnObjectCheck((const OBJECT *)pvObject);
    } else {
        UTL_LOCK();
        sts = fnObjectCheck((const OBJECT *)pvObject);
        UTL_UNLOCK();
    }
    if (sts != GDI_STS_OK)
        return sts;
    /* A sound object of another kind gives GDI_STS_TYPE, so a caller can tell a wrong type from a
       damaged object. */
    return ((const OBJECT *)pvObject)->mm_uSignature == uSignature ? GDI_STS_OK : GDI_STS_TYPE;
}

/* Catches a pointer whose object was replaced by a newer one at the same address: the type may
   match, but the ID given at creation differs. */
GDI_STS DRO_VAK_ObjectAndIDAreValid(const void *pvObject, uint32_t uID)
{
    GDI_STS sts = DRO_VAK_ObjectIsValid(pvObject);

    if (sts != GDI_STS_OK)
        return sts;
    return ((const OBJECT *)pvObject)->mm_uID == uID ? GDI_STS_OK : GDI_STS_ID;
}

/* Leaves *puID untouched when the object is not valid, so the caller has to look at the status
   first. */
GDI_STS DRO_VAK_ObjectIDGet(const void *pvObject, uint32_t *puID)
{
    GDI_STS sts = DRO_VAK_ObjectIsValid(pvObject);

    if (sts == GDI_STS_OK)
        *puID = ((const OBJECT *)pvObject)->mm_uID;
    return sts;
}

/* Unlike the ID getter this writes its output in both cases, 0 for an object that is not valid.
   puSize must not be null. */
GDI_STS DRO_VAK_ObjectSizeGet(const void *pvObject, uint32_t *puSize)
{
    GDI_STS sts = DRO_VAK_ObjectIsValid(pvObject);

    *puSize = sts == GDI_STS_OK ? ((const OBJECT *)pvObject)->mm_uObjectSize : 0;
    return sts;
}

/* Like the ID getter, it writes the output only for a valid object. */
GDI_STS DRO_VAK_ObjectInstanceValueGet(const void *pvObject, void **ppvValue)
{
    GDI_STS sts = DRO_VAK_ObjectIsValid(pvObject);

    if (sts == GDI_STS_OK)
        *ppvValue = ((const OBJECT *)pvObject)->mm_vpInstanceValue;
    return sts;
}

GDI_STS DRO_VAK_ObjectInstanceValueSet(void *pvObject, void *pvValue)
{
    GDI_STS sts = DRO_VAK_ObjectIsValid(pvObject);

    if (sts == GDI_STS_OK)
        ((OBJECT *)pvObject)->mm_vpInstanceValue = pvValue;
    return sts;
}

GDI_STS DRO_VAK_ObjectParentSet(void *pvObject, void *pvParent)
{
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_ObjectIsValid(pvObject);
    if (sts == GDI_STS_OK)
        sts = DRO_VAK_ObjectIsValid(pvParent);
    if (sts != GDI_STS_OK)
        UTL_LOG("UTL: DRO_VAK_ObjectParentSet DRO_VAK_ObjectIsValid error = %s", UTL_STSNAME(sts));
    UTL_UNLOCK();
    return sts;
}

/* The registered copy behind a static descriptor or a copy. */
static OBJECT_TYPE *fnTypeCopy(OBJECT_TYPE *pstType)
{
    return pstType ? pstType->mm_pstObjectTypeInDriverMemory : 0;
}

/* Copies a caller's descriptor into driver memory and enters the copy in the list of registered
   types. Objects and counters use the copy from then on, so later changes to the caller's
   descriptor have no effect on them. The list system has to be running, since the entry needs a
   list node. */
GDI_STS DRO_VAK_ObjectTypeRegister(OBJECT_TYPE *pstType)
{
    OBJECT_TYPE *copy;
    GDI_STS sts;

    if (pstType == 0)
        return GDI_STS_INVALID_VALUE;
    UTL_LOCK();
    /* A set pointer marks the descriptor as registered, so a second call changes nothing, neither
       counters nor pool. */
    if (pstType->mm_pstObjectTypeInDriverMemory) {
        sts = GDI_STS_ALREADY_DONE;
        goto out;
    }
    /* The caller must have put something other than 0 here; the value itself is replaced by the
       type signature just below. */
    if (pstType->mm_uSignature == 0) {
        sts = GDI_STS_SIGNATURE;
        goto out;
    }
    pstType->mm_uSignature = GDI_SIG_OBJECTTYPE;
    pstType->mm_uObjectsCurrent = 0;
    pstType->mm_uObjectsCurrentHWM = 0;
    pstType->mm_pstObjectTypeMemoryPool = 0;
    copy = (OBJECT_TYPE *)DRO_VAK_MemAlloc(sizeof(OBJECT_TYPE));
    if (copy == 0) {
        sts = GDI_STS_RESOURCES;
        goto out;
    }
    /* Set before the copy is made, so the copy points at itself too. That is why fnTypeCopy gives
       the same record whether it is handed the static descriptor or the copy. */
    pstType->mm_pstObjectTypeInDriverMemory = copy;
    DRO_VAK_RtMemCopy(copy, pstType, sizeof(*copy));
    {
        PLNODE node;
        sts = DRO_VAK_ListItemAppend(gstUTL.mm_pstListObjectsRegistered, copy, &node);
    }
out:
    UTL_UNLOCK();
    return sts;
}

/* Creates an object of a registered type, either in memory the caller supplies through *ppvObject
   or, when that is null, in a block from the type's pool. Message segments use the first way. The
   header is filled in before the type's create hook runs, and the counters move only after the
   hook agrees. */
GDI_STS DRO_VAK_ObjectSubordinateCreate(OBJECT_TYPE *pstType, void **ppvObject, uint32_t uSize,
                                        void *pvInstanceValue, void *pvParent)
{
    OBJECT_TYPE *t;
    OBJECT *o;
    uint32_t flags;
    GDI_STS sts;
    char sig[5];

    (void)pvParent;
    if (ppvObject == 0)
        return GDI_STS_INVALID_VALUE;
    if (*ppvObject && DRO_VAK_MemAddressIsValid(*ppvObject) != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_ObjectSubordinateCreate DRO_VAK_MemAddressIsValid error = %s",
                UTL_STSNAME(GDI_STS_ADDRESS_INVALID));
        return GDI_STS_ADDRESS_INVALID;
    }
    UTL_LOCK();
    /* Looks behind the descriptor for the registered copy; a descriptor that was never registered
       has none and ends in GDI_STS_NOT_REGISTERED. */
    t = fnTypeCopy(pstType);
    if (t == 0 || !fnInDriverMemory(t)) {
        UTL_LOG("UTL: DRO_VAK_ObjectSubordinateCreate DRO_VAK_MemAddressIsValid error = %s",
                UTL_STSNAME(GDI_STS_ADDRESS_INVALID));
        sts = GDI_STS_NOT_REGISTERED;
        goto out;
    }
    if (t->mm_uSignature != GDI_SIG_OBJECTTYPE) {
        sts = GDI_STS_SIGNATURE;
        goto out;
    }
    /* 0 asks for the type's minimum, while a non-zero size below that minimum is an error and is
       not rounded up. For a minimum of 64, 0 becomes 64, 40 is refused and 100 stays 100. */
    if (uSize == 0)
        uSize = t->mm_uObjectTypeSizeMin;
    else if (uSize < t->mm_uObjectTypeSizeMin) {
        sts = GDI_STS_MEMORY_SIZE;
        goto out;
    }
    /* The header fields are written below whatever the type says, so there must be room for them. */
    if (uSize < sizeof(OBJECT))
        uSize = sizeof(OBJECT);
    if (*ppvObject == 0) {
        o = (OBJECT *)DRO_VAK_MemAllocPool(t->mm_pstObjectTypeMemoryPool, uSize);
        if (o == 0) {
            sts = GDI_STS_RESOURCES;
            goto out;
        }
        /* This flag decides later whether destroying the object frees its memory; memory supplied
           by the caller is left alone. */
        flags = GDI_OBJECT_FLAG_ALLOCATED;
    } else {
        o = (OBJECT *)*ppvObject;
        flags = 0;
    }
    /* The model has to be copied before the header is written, or it would overwrite this object's
       own flags, type, size and signature. */
    if (t->mm_vpModelObject)
        DRO_VAK_RtMemCopy(o, t->mm_vpModelObject, t->mm_uObjectTypeSizeMin);
    o->mm_uFlags = flags;
    o->mm_pstObjectType = t;
    o->mm_uObjectSize = uSize;
    o->mm_vpInstanceValue = pvInstanceValue;
    /* Signed before the create hook is called, so the hook can pass the object to functions that
       check it. */
    o->mm_uSignature = t->mm_uObjectTypeSignature;
    DRO_VAK_PrefetchNote(o);
    DRO_VAK_PrefetchNote(&gstUTL.mm_uObjectID);
    /* 0 is skipped when the counter wraps, because a destroyed object carries ID 0: after
       0xFFFFFFFF the next ID is 1. */
    if (++gstUTL.mm_uObjectID == 0)
        gstUTL.mm_uObjectID = 1;
    o->mm_uID = gstUTL.mm_uObjectID;
    *ppvObject = o;
    if (t->mm_pfnOnObjectCreateSpecific) {
        sts = t->mm_pfnOnObjectCreateSpecific(o);
        if (sts != GDI_STS_OK) {
            UTL_LOG("UTL: DRO_VAK_ObjectSubordinateCreate %s (%s) ObjID = %X OnCreate error = %s",
                    t->mm_pszName, DRO_VAK_RtSigText(t->mm_uObjectTypeSignature, sig), o->mm_uID,
                    UTL_STSNAME(sts));
            /* Undoes the creation: the signature goes first so that a leftover pointer no longer
               passes the check, and only memory allocated here is freed. The ID is used up all the
               same. */
            o->mm_uSignature = 0;
            if (flags & GDI_OBJECT_FLAG_ALLOCATED)
                DRO_VAK_MemFree(o);
            *ppvObject = 0;
            goto out;
        }
    }
    /* Allocated objects and objects in supplied memory are counted apart; the high-water mark
       follows only the allocated ones. mm_uObjectsTotal counts both and is not lowered on
       destruction. */
    if (flags & GDI_OBJECT_FLAG_ALLOCATED) {
        t->mm_uObjectsCurrent++;
        if (t->mm_uObjectsCurrent > t->mm_uObjectsCurrentHWM)
            t->mm_uObjectsCurrentHWM = t->mm_uObjectsCurrent;
    } else {
        t->mm_uObjectsNotUsingMemory++;
    }
    t->mm_uObjectsTotal++;
    sts = GDI_STS_OK;
out:
    UTL_UNLOCK();
    return sts;
}

/* Ends an object of either kind. The type's destroy hook runs first, while the object is still
   valid, and may refuse; the object then stays alive and counted. */
GDI_STS DRO_VAK_ObjectDestroy(void *pvObject)
{
    OBJECT *o = (OBJECT *)pvObject;
    OBJECT_TYPE *t;
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_ObjectIsValid(o);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_ObjectDestroy DRO_VAK_ObjectIsValid error = %s", UTL_STSNAME(sts));
        goto out;
    }
    /* Kept in a local because the counters are still needed when the object's own memory is being
       given up. */
    t = o->mm_pstObjectType;
    if (t->mm_pfnOnObjectDestroySpecific) {
        sts = t->mm_pfnOnObjectDestroySpecific(o);
        if (sts != GDI_STS_OK)
            goto out;
    }
    /* Cleared before the memory goes back, and the only trace of destruction for an object in
       supplied memory, whose bytes stay where they are. */
    o->mm_uSignature = 0;
    o->mm_uID = 0;
    if (o->mm_uFlags & GDI_OBJECT_FLAG_ALLOCATED) {
        t->mm_uObjectsCurrent--;
        DRO_VAK_MemFree(o);
    } else {
        t->mm_uObjectsNotUsingMemory--;
    }
    sts = GDI_STS_OK;
out:
    UTL_UNLOCK();
    return sts;
}

/* Reads from the registered copy, not from the caller's descriptor. A pool of null with GDI_STS_OK
   means that none has been set for the type. */
GDI_STS DRO_VAK_ObjectTypeMemoryPoolGet(OBJECT_TYPE *pstType, struct dstMemoryPool **ppstPool)
{
    OBJECT_TYPE *t;
    GDI_STS sts = GDI_STS_OK;

    UTL_LOCK();
    t = fnTypeCopy(pstType);
    if (t == 0 || !fnInDriverMemory(t)) {
        UTL_LOG("UTL: DRO_VAK_ObjectTypeMemoryPoolGet DRO_VAK_MemAddressIsValid error = %s",
                UTL_STSNAME(GDI_STS_ADDRESS_INVALID));
        sts = GDI_STS_NOT_REGISTERED;
    } else if (t->mm_uSignature != GDI_SIG_OBJECTTYPE) {
        sts = GDI_STS_SIGNATURE;
    } else if (ppstPool == 0) {
        sts = GDI_STS_INVALID_VALUE;
    } else {
        *ppstPool = t->mm_pstObjectTypeMemoryPool;
    }
    UTL_UNLOCK();
    return sts;
}

/* Affects only objects created afterwards, because the pool is looked up at each allocation. The
   pool must itself be a valid object; if not, the reason is logged and the caller gets
   GDI_STS_INVALID_VALUE. */
GDI_STS DRO_VAK_ObjectTypeMemoryPoolSet(OBJECT_TYPE *pstType, struct dstMemoryPool *pstPool)
{
    OBJECT_TYPE *t;
    GDI_STS sts;

    UTL_LOCK();
    t = fnTypeCopy(pstType);
    if (t == 0 || !fnInDriverMemory(t)) {
        UTL_LOG("UTL: DRO_VAK_ObjectTypeMemoryPoolSet: DRO_VAK_MemAddressIsValid error = %s",
                UTL_STSNAME(GDI_STS_ADDRESS_INVALID));
        sts = GDI_STS_NOT_REGISTERED;
    } else if (t->mm_uSignature != GDI_SIG_OBJECTTYPE) {
        sts = GDI_STS_SIGNATURE;
    } else if ((sts = DRO_VAK_ObjectIsValid(pstPool)) != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_ObjectTypeMemoryPoolSet DRO_VAK_ObjectIsValid error = %s", UTL_STSNAME(sts));
        sts = GDI_STS_INVALID_VALUE;
    } else {
        t->mm_pstObjectTypeMemoryPool = pstPool;
        sts = GDI_STS_OK;
    }
    UTL_UNLOCK();
    return sts;
}

/* ---- status records ------------------------------------------------------ */

void DRO_VAK_ObjectRecordFillInit(void)
{
    int i;

    /* The text is a line prefix: a newline, tabs for the depth and a bar. Its unused tail is kept
       full of tabs, so that changing the depth means moving only the bar and the terminator. */
    gstUTL.mm_szRecordFill[0] = '\n';
    gstUTL.mm_szRecordFill[1] = '|';
    gstUTL.mm_szRecordFill[2] = '\0';
    for (i = 3; i < 64; i++)
        gstUTL.mm_szRecordFill[i] = '\t';
    gstUTL.mm_szRecordFill[64] = '\0';
    gstUTL.mm_pszRecordFillMin = &gstUTL.mm_szRecordFill[2];
    gstUTL.mm_pszRecordFillNullPos = &gstUTL.mm_szRecordFill[2];
    gstUTL.mm_pszRecordFillMax = &gstUTL.mm_szRecordFill[63];
}

/* Moves the end of the prefix by nChange places. From the starting text, newline and bar, +1 gives
   newline, tab, bar, and -1 brings the first form back. Callers pair the two around the records
   they write. */
GDI_STS DRO_VAK_ObjectRecordOffsetChange(int nChange)
{
    char *oldp, *newp;

    UTL_LOCK();
    /* A null position means the prefix was never built, so the first use sets it up. */
    if (gstUTL.mm_pszRecordFillNullPos == 0)
        DRO_VAK_ObjectRecordFillInit();
    oldp = gstUTL.mm_pszRecordFillNullPos;
    newp = oldp + nChange;
    /* The lower limit keeps the newline and bar, the upper one keeps the terminator at index 62 at
       most, within the 65 bytes that the set-up fills. */
    if (newp < gstUTL.mm_pszRecordFillMin)
        newp = gstUTL.mm_pszRecordFillMin;
    if (newp > gstUTL.mm_pszRecordFillMax - 1)
        newp = gstUTL.mm_pszRecordFillMax - 1;
    /* The old bar and terminator must become tabs before the new ones are written. On a step of
       one the places overlap, and the other order would wipe out the new bar or terminator. */
    oldp[-1] = '\t';
    oldp[0] = '\t';
    newp[0] = '\0';
    newp[-1] = '|';
    gstUTL.mm_pszRecordFillNullPos = newp;
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* Lets the type's record hook write its lines one level deeper. The lock is held throughout, which
   keeps the shared prefix from being moved by another caller between the two changes. */
GDI_STS DRO_VAK_ObjectRecord(void *pvObject)
{
    OBJECT *o = (OBJECT *)pvObject;
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_ObjectIsValid(o);
    if (sts == GDI_STS_OK) {
        DRO_VAK_ObjectRecordOffsetChange(1);
        if (o->mm_pstObjectType->mm_pfnOnObjectRecordSpecific)
            sts = o->mm_pstObjectType->mm_pfnOnObjectRecordSpecific(o);
        DRO_VAK_ObjectRecordOffsetChange(-1);
    }
    UTL_UNLOCK();
    return sts;
}

GDI_STS fnObjectType_OnRecord(OBJECT_TYPE *pstType)
{
    OBJECT_TYPE *t;
    char sig[5];

    if (DRO_VAK_MemAddressIsValid(pstType) != GDI_STS_OK) {
        UTL_LOG("UTL: fnObjectType_OnRecord: DRO_VAK_MemAddressIsValid error = %s",
                UTL_STSNAME(GDI_STS_ADDRESS_INVALID));
        return GDI_STS_ADDRESS_INVALID;
    }
    /* The counters are kept in the registered copy, so it is preferred when the descriptor has
       one; an unregistered descriptor shows its own values. */
    t = pstType->mm_pstObjectTypeInDriverMemory ? pstType->mm_pstObjectTypeInDriverMemory : pstType;
    DRO_VAK_ObjectRecordOffsetChange(1);
    UTL_LOG("%s%s (%s) uObjCur/HWM = %u/%u ObjNotUsingMem = %u ObjTotal = %u", gstUTL.mm_szRecordFill,
            t->mm_pszName, DRO_VAK_RtSigText(t->mm_uObjectTypeSignature, sig), t->mm_uObjectsCurrent,
            t->mm_uObjectsCurrentHWM, t->mm_uObjectsNotUsingMemory, t->mm_uObjectsTotal);
    DRO_VAK_ObjectRecordOffsetChange(-1);
    return GDI_STS_OK;
}

GDI_STS fnObjectOnRecordDefault(OBJECT *pstObject)
{
    (void)pstObject;
    return GDI_STS_OK;
}

GDI_STS fnList_OnRecord(PLIST pstList)
{
    (void)pstList;
    return GDI_STS_OK;
}

/* ---- node pool ----------------------------------------------------------- */

GDI_STS DRO_VAK_ListSystemInitialization(uint32_t uInit, uint32_t uSecondary, uint32_t uMax)
{
    dstListSystemControlBlock *cb = &gstListSystemCB;
    GDI_STS sts;

    /* fnLNodeFreePoolPut refuses to take nodes back until this is set. */
    cb->mm_uSignature = GDI_SIG_LSCB;
    UTL_LOCK();
    /* A total other than 0 means the pool exists. Starting afresh would lose the nodes that lists
       are using. */
    if (cb->mm_uLNodesTotal != 0) {
        sts = GDI_STS_ALREADY_DONE;
        goto out;
    }
    /* Small settings are raised rather than refused: 100, 10 and 0 become 1024, 32 and 1024. */
    if (uInit < 1024)
        uInit = 1024;
    if (uSecondary < 32)
        uSecondary = 32;
    if (uMax < 1024)
        uMax = 1024;
    cb->mm_uAllocBlockInit = uInit;
    cb->mm_uAllocBlockSecondaryConfig = uSecondary;
    cb->mm_uLNodesMax = uMax;
    cb->mm_pLNodeFirst = 0;
    cb->mm_pstLNodeBlockFirst = 0;
    cb->mm_uLNodesTotal = 0;
    cb->mm_uLNodesFree = 0;
    cb->mm_uLNodesAllocHWM = 0;
    cb->mm_uAllocBlockSecondaryActual = 0;
    cb->mm_uLNodesGetTotal = 0;
    cb->mm_uListsTotalCreated = 0;
    cb->mm_uListsCur = 0;
    cb->mm_uListsHWM = 0;
    cb->mm_uLNodesBlockSecondaryTotal = 0;
    /* The first block is made without the growth-limit test. */
    sts = fnLNodeFreePoolBlockCreate(uInit | 0x80000000u);
    if (sts != GDI_STS_OK)
        UTL_LOG("UTL: fnLNodeFreePoolCreate: fnLNodeFreePoolBlockCreate error = %s", UTL_STSNAME(sts));
out:
    UTL_UNLOCK();
    return sts;
}

/* The top bit of the count marks the first block, made without the limit test. */
GDI_STS fnLNodeFreePoolBlockCreate(uint32_t uCount)
{
    dstListSystemControlBlock *cb = &gstListSystemCB;
    int first = (uCount & 0x80000000u) != 0;
    LNODE_BLOCK *blk;
    uint32_t usable = 0, n, i;
    GDI_STS sts;

    uCount &= 0x7FFFFFFFu;
    /* The limit is tested before the growth, not after. With a limit and a total of 1024 another
       block is still made, and only the call after that is refused. */
    if (!first && cb->mm_uLNodesMax < cb->mm_uLNodesTotal)
        return GDI_STS_RESOURCES;
    /* Bounds the byte size below 2 to the 31st, so the 32-bit multiplication and addition in the
       next call cannot wrap. */
    if (uCount == 0 || uCount > (0x7FFFFFFFu - sizeof(LNODE_BLOCK)) / sizeof(LNODE))
        return GDI_STS_RESOURCES;
    blk = (LNODE_BLOCK *)DRO_VAK_MemAlloc(uCount * (uint32_t)sizeof(LNODE) + (uint32_t)sizeof(LNODE_BLOCK));
    if (blk == 0)
        return GDI_STS_RESOURCES;
    blk->mm_uSignature = GDI_SIG_LNFB;
    sts = DRO_VAK_MemAllocLengthGet(blk, &usable);
    if (sts != GDI_STS_OK) {
        UTL_LOG("UTL: fnLNodeFreePoolBlockCreate DRO_VAK_MemAllocLengthGet error = %s", UTL_STSNAME(sts));
        return sts;
    }
    /* Counts what fits the block really obtained, which may be larger than requested. With 48-byte
       nodes, 32 requested and 60 spare bytes give 33 nodes. */
    n = (usable - (uint32_t)sizeof(LNODE_BLOCK)) / (uint32_t)sizeof(LNODE);
    UTL_LOCK();
    blk->mm_uLNodeCount = n;
    cb->mm_uLNodesTotal += n;
    /* Still null while the first block is built, so this records the size of later blocks only. */
    if (cb->mm_pstLNodeBlockFirst)
        cb->mm_uAllocBlockSecondaryActual = n;
    /* Nodes numbered 0..n-1 live from mm_astLNodes[0]: the declared node and
     * those that follow the record. Push from the last so the first is on top. */
    for (i = n; i > 0; i--) {
        PLNODE node = (PLNODE)blk->mm_astLNodes + (i - 1);
        node->mm_uSignature = GDI_SIG_LNODE;
        node->mm_pLNodePrev = 0;
        node->mm_vpListObject = 0;
        node->mm_pListIn = 0;
        node->mm_pLNodeNext = cb->mm_pLNodeFirst;
        cb->mm_pLNodeFirst = node;
        cb->mm_uLNodesFree++;
    }
    blk->mm_pstLNodeBlockNext = cb->mm_pstLNodeBlockFirst;
    cb->mm_pstLNodeBlockFirst = blk;
    /* Silent for the first block, where the new nodes are the whole total; each later growth is
       logged. */
    if (n != cb->mm_uLNodesTotal)
        UTL_LOG("UTL: fnLNodeFreePoolBlockCreate warning: added lnodes count = %u total now = %u", n,
                cb->mm_uLNodesTotal);
    cb->mm_uLNodesBlockSecondaryTotal++;
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* Takes a node off the top of the free list and ties it to an item and a list, growing the pool
   when it is empty. It returns null for a null item as well as for a pool that cannot grow, so the
   list functions report GDI_STS_RESOURCES in both cases. Linking the node into the list is left to
   the caller. */
PLNODE fnLNodeFreePoolGet(void *pvItem, PLIST pstList)
{
    dstListSystemControlBlock *cb = &gstListSystemCB;
    PLNODE node = 0;
    uint32_t inUse = cb->mm_uLNodesTotal - cb->mm_uLNodesFree;

    if (inUse > cb->mm_uLNodesAllocHWM)
        cb->mm_uLNodesAllocHWM = inUse;
    if (pvItem == 0) {
        UTL_LOG("UTL: fnLNodeFreePoolGet: error: pvItem = 0x%p", pvItem);
        return 0;
    }
    UTL_LOCK();
    if (cb->mm_pLNodeFirst == 0) {
        /* A total of 0 means the list system was never initialized, and this path does not start
           it. */
        if (cb->mm_uLNodesTotal == 0 || cb->mm_uLNodesMax < cb->mm_uLNodesTotal)
            goto out;
        if (fnLNodeFreePoolBlockCreate(cb->mm_uAllocBlockSecondaryConfig) != GDI_STS_OK)
            goto out;
    }
    node = cb->mm_pLNodeFirst;
    DRO_VAK_PrefetchNote(cb);
    DRO_VAK_PrefetchNote(node);
    cb->mm_pLNodeFirst = node->mm_pLNodeNext;
    cb->mm_uLNodesFree--;
    cb->mm_uLNodesGetTotal++;
    /* Cleared because the free list used this link, and an append relies on both links of a fresh
       node being null. */
    node->mm_pLNodeNext = 0;
    node->mm_pLNodePrev = 0;
    node->mm_vpListObject = pvItem;
    /* Records the owner; insert, remove and walk compare it with their list to refuse a node of
       another one. */
    node->mm_pListIn = pstList;
out:
    UTL_UNLOCK();
    return node;
}

/* The caller must have unlinked the node and read its item before this call, since the links and
   the item pointer are overwritten here. */
void fnLNodeFreePoolPut(PLNODE pLNode)
{
    dstListSystemControlBlock *cb = &gstListSystemCB;

    if (pLNode == 0) {
        UTL_LOG("UTL: fnLNodeFreePoolLNodePut: lnode NULL");
        return;
    }
    if (pLNode->mm_uSignature != GDI_SIG_LNODE) {
        UTL_LOG("UTL: fnLNodeFreePoolLNodePut: lnode = 0x%p signature error = 0x%X", pLNode,
                pLNode->mm_uSignature);
        return;
    }
    if (cb->mm_uSignature != GDI_SIG_LSCB) {
        UTL_LOG("UTL: fnLNodeFreePoolLNodePut: gstListSystemCB signature error = 0x%X", cb->mm_uSignature);
        return;
    }
    UTL_LOCK();
    /* The signature stays, so a free node still looks like a node. These cleared pointers are what
       lets the list functions recognize a cursor whose item is gone. */
    pLNode->mm_vpListObject = 0;
    pLNode->mm_pListIn = 0;
    pLNode->mm_pLNodePrev = 0;
    /* Last in, first out: the node returned most recently is the next to be handed out. */
    pLNode->mm_pLNodeNext = cb->mm_pLNodeFirst;
    cb->mm_pLNodeFirst = pLNode;
    cb->mm_uLNodesFree++;
    if (cb->mm_uLNodesFree > cb->mm_uLNodesTotal)
        UTL_LOG("UTL: fnLNodeFreePoolLNodePut: error: uLNodesFree = %u uLNodesTotal = %u", cb->mm_uLNodesFree,
                cb->mm_uLNodesTotal);
    UTL_UNLOCK();
}

/* Gives back the node blocks, and with them every node still in a list, so the lists must be
   finished with first. */
GDI_STS DRO_VAK_ListSystemTermination(void)
{
    dstListSystemControlBlock *cb = &gstListSystemCB;
    GDI_STS sts = GDI_STS_OK;

    if (cb->mm_uLNodesTotal == 0)
        return GDI_STS_INIT;
    UTL_LOCK();
    while (cb->mm_pstLNodeBlockFirst) {
        LNODE_BLOCK *blk = cb->mm_pstLNodeBlockFirst;
        if (blk->mm_uSignature != GDI_SIG_LNFB) {
            sts = GDI_STS_SIGNATURE;
            break;
        }
        /* The link has to be read before the block that holds it is freed. */
        cb->mm_pstLNodeBlockFirst = blk->mm_pstLNodeBlockNext;
        blk->mm_uSignature = 0;
        DRO_VAK_MemFree(blk);
    }
    /* The free nodes lay inside the blocks just released, so the free list must not lead to them
       any more. */
    cb->mm_pLNodeFirst = 0;
    UTL_UNLOCK();
    return sts;
}

/* Copies the counters under the lock, so they belong to one moment. */
GDI_STS DRO_VAK_ListSystemStatus(dstListSystemControlBlock *pstOut)
{
    if (pstOut == 0)
        return GDI_STS_INVALID_VALUE;
    UTL_LOCK();
    *pstOut = gstListSystemCB;
    /* The copy is for figures only; the pointers into the live pool are not handed out. */
    pstOut->mm_pLNodeFirst = 0;
    pstOut->mm_pstLNodeBlockFirst = 0;
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* ---- lists ------------------------------------------------------------------- */

GDI_STS DRO_VAK_ListCreate(PLIST *phList)
{
    PLIST l;

    if (phList == 0)
        return GDI_STS_INVALID_VALUE;
    l = (PLIST)DRO_VAK_MemAlloc(sizeof(LIST));
    if (l == 0)
        return GDI_STS_RESOURCES;
    l->mm_uSignature = GDI_SIG_LIST;
    l->mm_uItemCountCurrent = 0;
    /* A new list is ordered. DRO_VAK_ListTypeSet can turn it into a push-pop list as long as it is
       empty. */
    l->mm_uPushPop = 0;
    l->mm_pLNodeFirst = 0;
    l->mm_pLNodeLast = 0;
    l->mm_pfnListOnRecord = 0;
    *phList = l;
    UTL_LOCK();
    gstListSystemCB.mm_uListsTotalCreated++;
    gstListSystemCB.mm_uListsCur++;
    if (gstListSystemCB.mm_uListsCur > gstListSystemCB.mm_uListsHWM)
        gstListSystemCB.mm_uListsHWM = gstListSystemCB.mm_uListsCur;
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* Entry checks shared by the list operations: address, signature, type. */
static GDI_STS fnListCheck(PLIST l, const char *pszOp, int nNeedType)
{
    if (DRO_VAK_MemAddressIsValid(l) != GDI_STS_OK) {
        UTL_LOG("UTL: %s DRO_VAK_MemAddressIsValid error = %s", pszOp, UTL_STSNAME(GDI_STS_ADDRESS_INVALID));
        return GDI_STS_ADDRESS_INVALID;
    }
    if (l->mm_uSignature != GDI_SIG_LIST)
        return GDI_STS_SIGNATURE;
    if (nNeedType == 1 && l->mm_uPushPop != 0)
        return GDI_STS_REQUEST;
    if (nNeedType == 2 && l->mm_uPushPop == 0)
        return GDI_STS_REQUEST;
    return GDI_STS_OK;
}

/* Adds the item at the end. The list stores just the pointer, so the item must outlive its stay in
   the list. On failure *ppLNode is null. */
GDI_STS DRO_VAK_ListItemAppend(PLIST hList, void *pvItem, PLNODE *ppLNode)
{
    PLNODE n;
    GDI_STS sts = fnListCheck(hList, "DRO_VAK_ListItemAppend", 1);

    if (ppLNode)
        *ppLNode = 0;
    if (sts != GDI_STS_OK)
        return sts;
    UTL_LOCK();
    n = fnLNodeFreePoolGet(pvItem, hList);
    if (n == 0) {
        UTL_UNLOCK();
        return GDI_STS_RESOURCES;
    }
    /* In an empty list the node is both ends at once; its links are already null from the pool. */
    if (hList->mm_pLNodeLast == 0) {
        hList->mm_pLNodeFirst = n;
        hList->mm_pLNodeLast = n;
    } else {
        n->mm_pLNodePrev = hList->mm_pLNodeLast;
        hList->mm_pLNodeLast->mm_pLNodeNext = n;
        hList->mm_pLNodeLast = n;
    }
    hList->mm_uItemCountCurrent++;
    if (ppLNode)
        *ppLNode = n;
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* Links node n between a (or the front when null) and b (or the end when null). */
static void fnListLinkBetween(PLIST l, PLNODE a, PLNODE n, PLNODE b)
{
    n->mm_pLNodePrev = a;
    n->mm_pLNodeNext = b;
    if (a)
        a->mm_pLNodeNext = n;
    else
        l->mm_pLNodeFirst = n;
    if (b)
        b->mm_pLNodePrev = n;
    else
        l->mm_pLNodeLast = n;
    l->mm_uItemCountCurrent++;
}

/* Inserts behind the given node; a null node means the front of the list, not its end. */
GDI_STS DRO_VAK_ListItemInsertAfter(PLIST hList, PLNODE pLNodeAfter, void *pvItem, PLNODE *ppLNode)
{
    PLNODE n;
    GDI_STS sts = fnListCheck(hList, "DRO_VAK_ListItemInsertAfter", 1);

    if (ppLNode)
        *ppLNode = 0;
    if (sts != GDI_STS_OK)
        return sts;
    UTL_LOCK();
    /* Tested before a node is taken from the pool, so a refusal has nothing to give back. */
    if (pLNodeAfter && pLNodeAfter->mm_pListIn != hList) {
        UTL_LOGC("UTL: DRO_VAK_ListItemInsertAfter error pLNODEAfter->mm_pListIn (0x%p) != pstList (0x%p)\n",
                 pLNodeAfter->mm_pListIn, hList);
        UTL_UNLOCK();
        return GDI_STS_LNODE_NOT_IN_LIST;
    }
    n = fnLNodeFreePoolGet(pvItem, hList);
    if (n == 0) {
        UTL_UNLOCK();
        return GDI_STS_RESOURCES;
    }
    if (hList->mm_pLNodeFirst == 0)
        fnListLinkBetween(hList, 0, n, 0);
    else if (pLNodeAfter == 0)
        fnListLinkBetween(hList, 0, n, hList->mm_pLNodeFirst);
    else
        fnListLinkBetween(hList, pLNodeAfter, n, pLNodeAfter->mm_pLNodeNext);
    if (ppLNode)
        *ppLNode = n;
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* Inserts ahead of the given node. Null means the front here as well, which is how a pushed
   message gets ahead of the queue. */
GDI_STS DRO_VAK_ListItemInsertBefore(PLIST hList, PLNODE pLNodeBefore, void *pvItem, PLNODE *ppLNode)
{
    PLNODE n;
    GDI_STS sts = fnListCheck(hList, "DRO_VAK_ListItemInsertBefore", 1);

    if (ppLNode)
        *ppLNode = 0;
    if (sts != GDI_STS_OK)
        return sts;
    UTL_LOCK();
    if (pLNodeBefore && pLNodeBefore->mm_pListIn != hList) {
        UTL_LOGC("UTL: DRO_VAK_ListItemInsertBefore error pLNODEBefore->mm_pListIn (0x%p) != pstList (0x%p)\n",
                 pLNodeBefore->mm_pListIn, hList);
        UTL_UNLOCK();
        return GDI_STS_LNODE_NOT_IN_LIST;
    }
    n = fnLNodeFreePoolGet(pvItem, hList);
    if (n == 0) {
        UTL_UNLOCK();
        return GDI_STS_RESOURCES;
    }
    if (hList->mm_pLNodeFirst == 0)
        fnListLinkBetween(hList, 0, n, 0);
    else if (pLNodeBefore == 0 || pLNodeBefore == hList->mm_pLNodeFirst)
        fnListLinkBetween(hList, 0, n, hList->mm_pLNodeFirst);
    else
        fnListLinkBetween(hList, pLNodeBefore->mm_pLNodePrev, n, pLNodeBefore);
    if (ppLNode)
        *ppLNode = n;
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* Stacks an item on a push-pop list. Only the forward link is set, since such a list is worked
   from the front alone. */
GDI_STS DRO_VAK_ListItemPush(PLIST hList, void *pvItem)
{
    PLNODE n;
    GDI_STS sts = fnListCheck(hList, "DRO_VAK_ListItemPush", 2);

    if (sts != GDI_STS_OK)
        return sts;
    UTL_LOCK();
    n = fnLNodeFreePoolGet(pvItem, hList);
    if (n == 0) {
        UTL_UNLOCK();
        return GDI_STS_RESOURCES;
    }
    n->mm_pLNodeNext = hList->mm_pLNodeFirst;
    hList->mm_pLNodeFirst = n;
    hList->mm_uItemCountCurrent++;
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* Takes the item pushed last. An empty list gives GDI_STS_NODATA, and *ppvItem is null unless the
   call succeeds. */
GDI_STS DRO_VAK_ListItemPop(PLIST hList, void **ppvItem)
{
    PLNODE n;
    GDI_STS sts = fnListCheck(hList, "DRO_VAK_ListItemPop", 2);

    if (ppvItem)
        *ppvItem = 0;
    if (sts != GDI_STS_OK)
        return sts;
    UTL_LOCK();
    n = hList->mm_pLNodeFirst;
    if (n == 0 || hList->mm_uItemCountCurrent == 0) {
        sts = GDI_STS_NODATA;
        goto out;
    }
    /* Tested before the list is changed, so the node stays in place when its item pointer is
       missing. */
    if (n->mm_vpListObject == 0) {
        UTL_LOGC("UTL: DRO_VAK_ListItemPop 5 error hListHandle = 0x%p lnode = 0x%p not pointing at object", hList,
                 n);
        sts = GDI_STS_LNODE_OBJECT_NULL;
        goto out;
    }
    hList->mm_uItemCountCurrent--;
    hList->mm_pLNodeFirst = n->mm_pLNodeNext;
    /* A cross-check of chain against count: when no node follows, the lowered count must be 0. */
    if (n->mm_pLNodeNext == 0 && hList->mm_uItemCountCurrent != 0) {
        UTL_LOG("UTL: DRO_VAK_ListItemPop empty & mm_uItemCountCurrent = %u", hList->mm_uItemCountCurrent);
        sts = GDI_STS_FAILED;
        goto out;
    }
    /* Must come before the node is put back, because that clears the item pointer. */
    if (ppvItem)
        *ppvItem = n->mm_vpListObject;
    fnLNodeFreePoolPut(n);
    sts = GDI_STS_OK;
out:
    UTL_UNLOCK();
    return sts;
}

/* Takes the item at one end of a list: the first (nLast 0) or the last.
 * pszName and nStep name the operation in its error texts. */
static GDI_STS fnListItemRemoveEnd(PLIST hList, void **ppvItem, int nLast, const char *pszName, int nStep)
{
    PLNODE n;
    void *item;
    GDI_STS sts = fnListCheck(hList, pszName, 1);

    if (ppvItem)
        *ppvItem = 0;
    if (sts != GDI_STS_OK)
        return sts;
    /* A quick look without the lock spares an empty list the cost of taking it. The test is
       repeated below, because another thread may take the last item in between. */
    if ((nLast ? hList->mm_pLNodeLast : hList->mm_pLNodeFirst) == 0)
        return GDI_STS_NODATA;
    UTL_LOCK();
    n = nLast ? hList->mm_pLNodeLast : hList->mm_pLNodeFirst;
    if (n == 0) {
        sts = GDI_STS_NODATA;
        goto out;
    }
    if (n->mm_vpListObject == 0) {
        UTL_LOGC("UTL: %s %d error hListHandle = 0x%p lnode = 0x%p not pointing at object", pszName, nStep, hList,
                 n);
        sts = GDI_STS_LNODE_OBJECT_NULL;
        goto out;
    }
    hList->mm_uItemCountCurrent--;
    {
        /* The neighbour towards the list's other end becomes this end. */
        PLNODE next = nLast ? n->mm_pLNodePrev : n->mm_pLNodeNext;

        if (nLast)
            hList->mm_pLNodeLast = next;
        else
            hList->mm_pLNodeFirst = next;
        /* The new end must not point back at the departing node. Without a neighbour the list is
           now empty: the count has to be 0, and the opposite end pointer is cleared too, or an
           append would link behind a freed node. */
        if (next) {
            if (nLast)
                next->mm_pLNodeNext = 0;
            else
                next->mm_pLNodePrev = 0;
        } else if (hList->mm_uItemCountCurrent != 0) {
            UTL_LOG("UTL: %s empty & mm_uItemCountCurrent = %u", pszName, hList->mm_uItemCountCurrent);
            sts = GDI_STS_FAILED;
            goto out;
        } else if (nLast) {
            hList->mm_pLNodeFirst = 0;
        } else {
            hList->mm_pLNodeLast = 0;
        }
    }
    /* Saved first, since returning the node to the pool clears its item pointer. */
    item = n->mm_vpListObject;
    fnLNodeFreePoolPut(n);
    if (ppvItem)
        *ppvItem = item;
    sts = GDI_STS_OK;
out:
    UTL_UNLOCK();
    return sts;
}

GDI_STS DRO_VAK_ListItemRemoveFirst(PLIST hList, void **ppvItem)
{
    return fnListItemRemoveEnd(hList, ppvItem, 0, "DRO_VAK_ListItemRemoveFirst", 2);
}

GDI_STS DRO_VAK_ListItemRemoveLast(PLIST hList, void **ppvItem)
{
    return fnListItemRemoveEnd(hList, ppvItem, 1, "DRO_VAK_ListItemRemoveLast", 3);
}

/* Takes out the item of a given node wherever it stands in the list and returns the node to the
   pool, so pLNode is of no use afterwards. Nothing is searched: the node's owner pointer shows
   whether it belongs here. */
GDI_STS DRO_VAK_ListItemRemove(PLIST hList, PLNODE pLNode, void **ppvItem)
{
    void *item;
    GDI_STS sts = fnListCheck(hList, "DRO_VAK_ListItemRemove", 1);

    if (ppvItem)
        *ppvItem = 0;
    if (sts != GDI_STS_OK)
        return sts;
    UTL_LOCK();
    if (pLNode == 0 || DRO_VAK_MemAddressIsValid(pLNode) != GDI_STS_OK || pLNode->mm_uSignature != GDI_SIG_LNODE) {
        sts = GDI_STS_SIGNATURE;
        goto out;
    }
    if (pLNode->mm_pListIn != hList) {
        UTL_LOGC("UTL: DRO_VAK_ListItemRemove error plnodeObjectToRemove->mm_pListIn (0x%p) != pstList (0x%p)\n",
                 pLNode->mm_pListIn, hList);
        sts = GDI_STS_LNODE_NOT_IN_LIST;
        goto out;
    }
    if (pLNode->mm_vpListObject == 0) {
        UTL_LOGC("UTL: DRO_VAK_ListItemRemove 1 error hListHandle = 0x%p lnode = 0x%p not pointing at object", hList,
                 pLNode);
        sts = GDI_STS_LNODE_OBJECT_NULL;
        goto out;
    }
    if (hList->mm_uItemCountCurrent == 0) {
        sts = GDI_STS_NODATA;
        goto out;
    }
    /* The ends go through their own functions, which also maintain the list's end pointers. A sole
       node counts as first, and that path clears the last pointer too. */
    if (pLNode == hList->mm_pLNodeFirst) {
        sts = DRO_VAK_ListItemRemoveFirst(hList, ppvItem);
        goto out;
    }
    if (pLNode == hList->mm_pLNodeLast) {
        sts = DRO_VAK_ListItemRemoveLast(hList, ppvItem);
        goto out;
    }
    /* Only an inner node gets here, so both neighbours exist and can be written without a null
       test. */
    pLNode->mm_pLNodePrev->mm_pLNodeNext = pLNode->mm_pLNodeNext;
    pLNode->mm_pLNodeNext->mm_pLNodePrev = pLNode->mm_pLNodePrev;
    hList->mm_uItemCountCurrent--;
    item = pLNode->mm_vpListObject;
    fnLNodeFreePoolPut(pLNode);
    if (ppvItem)
        *ppvItem = item;
    sts = GDI_STS_OK;
out:
    UTL_UNLOCK();
    return sts;
}

/* Drops all the items of either kind of list but keeps the list itself. The items are not freed,
   so whoever owns them needs another way to reach them. */
GDI_STS DRO_VAK_ListItemRemoveAll(PLIST hList)
{
    GDI_STS sts = fnListCheck(hList, "DRO_VAK_ListItemRemoveAll", 0);
    void *item;

    if (sts != GDI_STS_OK)
        return sts;
    UTL_LOCK();
    for (;;) {
        if (hList->mm_uPushPop) {
            sts = DRO_VAK_ListItemPop(hList, &item);
            if (sts != GDI_STS_OK && sts != GDI_STS_NODATA)
                UTL_LOG("UTL: DRO_VAK_ListItemRemoveAll DRO_VAK_ListItemPop error = %s", UTL_STSNAME(sts));
        } else {
            sts = DRO_VAK_ListItemRemoveFirst(hList, &item);
            if (sts != GDI_STS_OK && sts != GDI_STS_NODATA)
                UTL_LOG("UTL: DRO_VAK_ListItemRemoveAll DRO_VAK_ListItemRemoveFirst error = %s", UTL_STSNAME(sts));
        }
        if (sts != GDI_STS_OK)
            break;
    }
    UTL_UNLOCK();
    /* Running out of items is how the loop is meant to end, so GDI_STS_NODATA counts as success. */
    return sts == GDI_STS_NODATA ? GDI_STS_OK : sts;
}

/* Empties the list and frees it. The nodes go back to the pool, but the items are not freed; a
   caller that owns them has to take them out first, as the message queue does. */
GDI_STS DRO_VAK_ListDestroy(PLIST hList)
{
    GDI_STS sts;
    void *item;
    int first = 1;

    if (DRO_VAK_MemAddressIsValid(hList) != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_ListDestroy DRO_VAK_MemAddressIsValid error = %s", UTL_STSNAME(GDI_STS_ADDRESS_INVALID));
        return GDI_STS_ADDRESS_INVALID;
    }
    UTL_LOCK();
    for (;;) {
        int pushPop = hList->mm_uPushPop != 0;
        /* Both calls check the list's signature, which is not tested above, so a list already
           marked as destroyed ends in the error branch. */
        sts = pushPop ? DRO_VAK_ListItemPop(hList, &item) : DRO_VAK_ListItemRemoveFirst(hList, &item);
        if (sts == GDI_STS_NODATA)
            break;
        if (sts != GDI_STS_OK) {
            if (pushPop)
                UTL_LOG("UTL: DRO_VAK_ListItemPop error = %s", UTL_STSNAME(sts));
            else
                UTL_LOG("UTL: DRO_VAK_ListDestroy error = %s", UTL_STSNAME(sts));
            UTL_UNLOCK();
            return sts;
        }
        /* Only the first leftover item is logged, however many there were. */
        if (first) {
            first = 0;
            if (pushPop)
                UTL_LOG("UTL: DRO_VAK_ListDestroy list destroyed when object present = 0x%p", item);
            else
                UTL_LOG("UTL: DRO_VAK_ListDestroy warning: list destroyed when object present = 0x%p", item);
        }
    }
    /* Cleared before the memory goes back, so that a leftover handle fails the signature test. */
    hList->mm_uSignature = 0;
    DRO_VAK_MemFree(hList);
    if (gstListSystemCB.mm_uListsCur)
        gstListSystemCB.mm_uListsCur--;
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* Steps through an ordered list: a null cursor yields the first item, a node yields the one after
   it. At the end the cursor is null with GDI_STS_NODATA, so one more call would start over. The
   lock is not held between calls. */
GDI_STS DRO_VAK_ListItemFirstNext(PLIST hList, PLNODE *ppLNodeCursor, void **ppvItem)
{
    PLNODE cur, cand;
    GDI_STS sts = fnListCheck(hList, "DRO_VAK_ListItemFirstNext", 1);

    if (ppvItem)
        *ppvItem = 0;
    if (sts != GDI_STS_OK || ppLNodeCursor == 0)
        return sts != GDI_STS_OK ? sts : GDI_STS_INVALID_VALUE;
    UTL_LOCK();
    cur = *ppLNodeCursor;
    if (cur == 0) {
        cand = hList->mm_pLNodeFirst;
    } else {
        /* The cursor comes from the caller and may be out of date, so it is tested before its link
           is followed. */
        if (DRO_VAK_MemAddressIsValid(cur) != GDI_STS_OK || cur->mm_uSignature != GDI_SIG_LNODE) {
            UTL_LOGC("UTL: DRO_VAK_ListItemFirstNext LNode = 0x%p pstNodeCurFirst signature error = 0x%X", cur,
                     DRO_VAK_MemAddressIsValid(cur) == GDI_STS_OK ? cur->mm_uSignature : 0u);
            sts = GDI_STS_SIGNATURE;
            goto out;
        }
        /* This is how a cursor shows up whose node has gone back to the pool: its item pointer was
           cleared there. Step past an item before removing it. */
        if (cur->mm_vpListObject == 0) {
            UTL_LOGC("UTL: DRO_VAK_ListItemFirstNext: error LNode = 0x%p mm_vpListObject = NULL", cur);
            sts = GDI_STS_LNODE_OBJECT_NULL;
            goto out;
        }
        if (cur->mm_pListIn != hList) {
            UTL_LOGC("UTL: DRO_VAK_ListItemFirstNext: error pLNodeItemCurrentLocal->mm_pListIn (0x%p) != pstList (0x%p)\n",
                     cur->mm_pListIn, hList);
            sts = GDI_STS_LNODE_NOT_IN_LIST;
            goto out;
        }
        cand = cur->mm_pLNodeNext;
    }
    *ppLNodeCursor = cand;
    if (cand == 0) {
        sts = GDI_STS_NODATA;
        goto out;
    }
    if (cand->mm_uSignature != GDI_SIG_LNODE) {
        UTL_LOGC("UTL: DRO_VAK_ListItemFirstNext LNode = 0x%p pLNodeItemFirstNext signature error = 0x%X", cand,
                 cand->mm_uSignature);
        sts = GDI_STS_SIGNATURE;
        goto out;
    }
    if (cand->mm_vpListObject == 0) {
        UTL_LOGC("UTL: DRO_VAK_ListItemFirstNext 4 error hListHandle = 0x%p lnode = 0x%p not pointing at object",
                 hList, cand);
        sts = GDI_STS_LNODE_OBJECT_NULL;
        goto out;
    }
    if (ppvItem)
        *ppvItem = cand->mm_vpListObject;
    sts = GDI_STS_OK;
out:
    UTL_UNLOCK();
    return sts;
}

/* Calls pfnTest for each node from the front. GDI_STS_SCAN_NEXT goes on, GDI_STS_SCAN_RETURN ends
   with that node, and any other status ends with null, as does reaching the end. */
PLNODE DRO_VAK_ListScan(PLIST hList, void *pvInstanceValue, PFN_LIST_SCAN pfnTest)
{
    PLNODE n, found = 0;

    if (fnListCheck(hList, "DRO_VAK_ListScan", 1) != GDI_STS_OK || pfnTest == 0)
        return 0;
    UTL_LOCK();
    for (n = hList->mm_pLNodeFirst; n; n = n->mm_pLNodeNext) {
        /* Runs with the lock held. The next link is read after the test returns, so a test that
           asks to go on must not remove the node it was given. */
        GDI_STS r = pfnTest(n, pvInstanceValue);
        if (r == GDI_STS_SCAN_NEXT)
            continue;
        if (r == GDI_STS_SCAN_RETURN)
            found = n;
        break;
    }
    UTL_UNLOCK();
    return found;
}

/* Serves both kinds of list. The count is read without the lock, so hold the lock around the call
   if it must still be true afterwards. */
GDI_STS DRO_VAK_ListItemCount(PLIST hList, uint32_t *puCount)
{
    GDI_STS sts = fnListCheck(hList, "DRO_VAK_ListItemCount", 0);

    if (sts == GDI_STS_OK && puCount)
        *puCount = hList->mm_uItemCountCurrent;
    return sts;
}

GDI_STS DRO_VAK_ListTypeGet(PLIST hList, uint32_t *puType)
{
    GDI_STS sts = fnListCheck(hList, "DRO_VAK_ListTypeGet", 0);

    if (sts == GDI_STS_OK && puType)
        *puType = hList->mm_uPushPop ? GDI_LIST_TYPE_PUSHPOP : GDI_LIST_TYPE_ORDERED;
    return sts;
}

/* Switches between ordered and push-pop. Setting the kind the list already has gives
   GDI_STS_ALREADY_DONE, which a caller may want to treat as success. */
GDI_STS DRO_VAK_ListTypeSet(PLIST hList, uint32_t uType)
{
    GDI_STS sts;

    if (DRO_VAK_MemAddressIsValid(hList) != GDI_STS_OK) {
        UTL_LOG("UTL: DRO_VAK_ListTypeSet DRO_VAK_MemAddressIsValid error = %s", UTL_STSNAME(GDI_STS_ADDRESS_INVALID));
        return GDI_STS_ADDRESS_INVALID;
    }
    UTL_LOCK();
    if (hList->mm_uSignature != GDI_SIG_LIST)
        sts = GDI_STS_SIGNATURE;
    else if (hList->mm_uItemCountCurrent != 0)
        sts = GDI_STS_INUSE;
    else if (uType == GDI_LIST_TYPE_PUSHPOP)
        sts = hList->mm_uPushPop ? GDI_STS_ALREADY_DONE : (hList->mm_uPushPop = 1, GDI_STS_OK);
    else if (uType == GDI_LIST_TYPE_ORDERED)
        sts = hList->mm_uPushPop == 0 ? GDI_STS_ALREADY_DONE : (hList->mm_uPushPop = 0, GDI_STS_OK);
    else
        sts = GDI_STS_INVALID_VALUE;
    UTL_UNLOCK();
    return sts;
}
