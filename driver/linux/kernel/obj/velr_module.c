/* Modules of the router: hardware boards, child processors and virtual
 * modules. Registration gives a module a number, an administration facility
 * with its session, and announces the number to the module with a
 * configuration request; removal takes the module's facilities and sessions
 * apart and reserves its number again so that the module gets it back when
 * it reappears; a reconfiguration sends a configuration option and waits a
 * bounded time for the module's answer. */
#include "velr.h"

/* The type tables below name these hooks before their bodies appear. A create hook receives its
   parameters through the object's mm_vpInstanceValue; a destroy hook unlinks the object from the
   list that holds it. */
static GDI_STS fnModule_OnCreate(OBJECT *o);
static GDI_STS fnModule_OnDestroy(OBJECT *o);
static GDI_STS fnFacility_OnCreate(OBJECT *o);
static GDI_STS fnFacility_OnDestroy(OBJECT *o);
static GDI_STS fnModuleReserved_OnCreate(OBJECT *o);
static GDI_STS fnModuleReserved_OnDestroy(OBJECT *o);
static GDI_STS fnConfigOptionEntry_OnCreate(OBJECT *o);
static GDI_STS fnConfigOptionEntry_OnDestroy(OBJECT *o);

/* The destroy hook takes facilities, sessions, receive lists and options down with the module, so
   a module has to be removed through DRO_VAK_ObjectDestroy and not by freeing its memory. */
OBJECT_TYPE gobModule = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_MODULE, "Module", sizeof(dstModule), fnModule_OnCreate,
                                                 fnModule_OnDestroy, 0, 0, fnModule_OnRecord);
/* A facility owns one session: the create hook makes it and the destroy hook ends it. */
OBJECT_TYPE gobFacility = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_FACILITY, "Facility", sizeof(dstFacility),
                                                   fnFacility_OnCreate, fnFacility_OnDestroy, 0, 0, fnFacility_OnRecord);
/* A reservation is an object of its own and not a mark on a module, because the number has to
   outlive the module that used it. */
OBJECT_TYPE gobModuleReserved = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_MODULERESERVED, "Module Reserved",
                                                         sizeof(dstModuleReserved), fnModuleReserved_OnCreate,
                                                         fnModuleReserved_OnDestroy, 0, 0, 0);
/* Entries sit either in a module's option list or in a loose list that
   fnVELR_ModuleConfigurationOptionsReplace later moves into a module. */
OBJECT_TYPE gobConfigOptionEntry = DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_CONFIGOPTION, "Configuration Option Entry",
                                                            sizeof(dstConfigOptionEntry), fnConfigOptionEntry_OnCreate,
                                                            fnConfigOptionEntry_OnDestroy, 0, 0, 0);

/* Creation parameters of a configuration option entry. */
typedef struct dstConfigOptionParm {
    /* Key that fnConfigOptionFind compares. Creation does not look for an equal one, so duplicates
       are kept. */
    uint32_t mm_uSpec;
    const char *mm_pchDescription;           /* mm_uLength bytes, not necessarily terminated */
    /* Ignored when the description pointer is 0; the entry then gets an empty text. */
    uint32_t mm_uLength;
} dstConfigOptionParm;

/* Creation parameters of a module. */
typedef struct dstModuleParm {
    /* Address of the administration facility. Its module byte is the number by which fnModuleFind
       recognises the module. */
    TOVKANOR_ADDRESS mm_stAdminAdr;
    /* Handed on to the module's sessions, and the source of the buffer for the first configuration
       request. */
    PBUFFER_POOL mm_hBufferPool;
    /* The three callbacks are not called by the module itself: fnFacility_OnCreate copies them
       into the parameters of each session it creates. */
    PFN_SESSION_CALLBACK mm_pfnOnMsgAvailable;
    PFN_SESSION_CALLBACK mm_pfnOnSessionDestroy;
    PFN_SESSION_ON_CREATE mm_pfnOnSessionCreate;
    void *mm_pvInstanceValueModule;
    /* Given to every session of the module as its instance value, while the value above stays with
       the module and is read back through GDI_PHY_VELR_ModuleInstanceGet. */
    void *mm_pvInstanceValueSession;
    /* Any nonzero value becomes vm = 1, which makes the module's sessions carry mm_bHardwareDevice
       2 instead of 1 and turns on the buffer release at the module's end. */
    int mm_nVirtual;
} dstModuleParm;

/* Converts a module number to the form in which address bytes are stored. Reservations and module
   addresses hold this form, so a number has to pass through here before it is compared with them.
   It is cut to eight bits first: 258 is treated as 2. */
static uint8_t fnModuleByte(uint32_t n)
{
    return fnVELR_AddrByteStore((uint8_t)n);
}

/* Two addresses are equal only if all four parts match; facilities of one module share the module
   and machine parts and differ in the others. */
static int fnSameMA(TOVKANOR_ADDRESS a, TOVKANOR_ADDRESS b)
{
    return a.mm_bFacility == b.mm_bFacility && a.mm_bChannel == b.mm_bChannel && a.mm_bModule == b.mm_bModule &&
           a.mm_bMachine == b.mm_bMachine;
}

/* Destroys the items, then the list itself, and clears the caller's pointer. A pointer that is
   already 0 is accepted, which lets the module hooks call this for lists that were never created. */
static void fnListDrain(PLIST *pl)
{
    void *item = 0;
    if (*pl == 0)
        return;
    /* Each item is taken off before it is destroyed, so the loop does not depend on the item's
       destroy hook to unlink it. */
    while (DRO_VAK_ListItemRemoveFirst(*pl, &item) == GDI_STS_OK && item) {
        DRO_VAK_ObjectDestroy(item);
        item = 0;
    }
    DRO_VAK_ListDestroy(*pl);
    *pl = 0;
}

/* ---- facilities ---- */

static GDI_STS fnFacility_OnCreate(OBJECT *o)
{
    /* Builds the session first and links the facility into its module last, so the module's list
       does not show a facility without a session. */
    dstFacility *f = (dstFacility *)o;
    dstFacilityParm *p = (dstFacilityParm *)o->mm_vpInstanceValue;
    dstModule *m;
    dstSessionParm parm;
    GDI_STS sts;

    if (p == 0)
        return GDI_STS_INVALID_VALUE;
    m = p->mm_pstModule;
    /* The fill starts behind the OBJECT header, which the object layer has already set up and
       which must survive. */
    DRO_VAK_RtMemFill((uint8_t *)f + sizeof(OBJECT), 0, sizeof(*f) - sizeof(OBJECT));
    DRO_VAK_RtMemFill(&parm, 0, sizeof(parm));
    parm.mm_stSession.mm_stMASupported = p->mm_stMA;
    parm.mm_stSession.mm_pfnSession_OnMsgAvailable = m->mm_pfnGDI_PHY_PDM_OnMsgAvailable;
    parm.mm_stSession.mm_pfnSession_OnSessionDestroy = m->mm_pfnGDI_PHY_PDM_OnSessionDestroy;
    parm.mm_stSession.mm_pvInstanceValue = m->mm_pvInstanceValueSession;
    /* fnModuleBuffersRelease compares this owner with the module to leave the module's own
       sessions out. */
    parm.mm_stSession.mm_pvOwner = m;
    /* 2 marks a virtual module and 1 a hardware one. The vm flag was set by fnModule_OnCreate, so
       the module must be fully created before its first facility. */
    parm.mm_stSession.mm_bHardwareDevice = m->mm_vm_info.vm ? 2 : 1;
    parm.mm_pfnMsgQInServer_OnMsgAvailable = fnGenericQIn_OnMsgAvailable;
    parm.mm_pfnServer_OnSessionCreate = m->mm_pfnGDI_PHY_PDM_OnSessionCreate;
    sts = fnVELR_SessionCreate(&parm, &f->mm_pstSession);
    if (sts != GDI_STS_OK)
        return sts;
    /* The address is read back from the session, so facility and session agree on it even if the
       session did not keep the requested one unchanged. */
    f->mm_stMA = f->mm_pstSession->mm_stMASupported;
    f->mm_pstSession->mm_hBufferPool = m->mm_hBufferPool;
    f->mm_pstModuleOwner = m;
    /* Appending keeps the order of creation. The administration facility is created first and
       therefore stays at the head, which fnAdminFacility relies on. */
    sts = DRO_VAK_ListItemAppend(m->mm_pstListFacilities, f, &f->mm_pstLNodeFacilityEntry);
    if (sts != GDI_STS_OK) {
        /* The session was made for this facility alone and has to go with it. */
        DRO_VAK_ObjectDestroy(f->mm_pstSession);
        return sts;
    }
    /* The parameters live on the creator's stack; the pointer must not outlast the creation. */
    o->mm_vpInstanceValue = 0;
    VELR_LOG("VELR: FacilityCreated f: 0x%p s: 0x%X (%02X %02X %02X %02X)", f,
             f->mm_pstSession->mm_stObject.mm_uID, VELR_MA(f->mm_stMA));
    return GDI_STS_OK;
}

static GDI_STS fnFacility_OnDestroy(OBJECT *o)
{
    /* Unlinks the facility first and then ends its session, and returns the session's status, so a
       failed session end shows up as a failed facility end. */
    dstFacility *f = (dstFacility *)o;
    void *found = 0;

    VELR_LOG("VELR: fnFacilityDestroy (%02X %02X %02X %02X)", VELR_MA(f->mm_stMA));
    /* The node is 0 when creation stopped before the append; there is nothing to unlink then. */
    if (f->mm_pstLNodeFacilityEntry && f->mm_pstModuleOwner)
        DRO_VAK_ListItemRemove(f->mm_pstModuleOwner->mm_pstListFacilities, f->mm_pstLNodeFacilityEntry, &found);
    f->mm_pstLNodeFacilityEntry = 0;
    /* The session may already be gone, so its type is checked before it is destroyed. */
    if (f->mm_pstSession && DRO_VAK_ObjectAndTypeAreValid(f->mm_pstSession, GDI_SIG_SESSION) == GDI_STS_OK)
        return DRO_VAK_ObjectDestroy(f->mm_pstSession);
    return GDI_STS_OK;
}

/* The module is not validated here, and the create hook reads its callbacks and appends to its
   facility list: the caller must pass a live module whose lists exist. */
GDI_STS fnVELR_FacilityCreate(dstModule *hModule, TOVKANOR_ADDRESS stMA, dstFacility **phFacility)
{
    dstFacilityParm p;
    GDI_STS sts;

    *phFacility = 0;
    p.mm_stMA = stMA;
    p.mm_pstModule = hModule;
    /* fnGenericVELR_ModuleDiscovered already holds this lock when it calls here, as do several
       other callers in similar nestings. The lock therefore has to allow the same holder to take
       it again. */
    UTL_LOCK();
    sts = DRO_VAK_ObjectSubordinateCreate(&gobFacility, (void **)phFacility, 0, &p, hModule);
    UTL_UNLOCK();
    return sts;
}

/* The status tells only whether the module handle is valid. A valid module without a facility at
   this address gives GDI_STS_OK and a 0 handle, so callers have to test the handle as well. */
GDI_STS GDI_PHY_VELR_ModuleFacilityGet(dstModule *hModule, TOVKANOR_ADDRESS stMA, dstFacility **phFacility)
{
    PLNODE cur = 0;
    void *item = 0;
    GDI_STS sts;

    *phFacility = 0;
    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(hModule, GDI_SIG_MODULE);
    if (sts == GDI_STS_OK)
        while (DRO_VAK_ListItemFirstNext(hModule->mm_pstListFacilities, &cur, &item) == GDI_STS_OK && cur)
            if (fnSameMA(((dstFacility *)item)->mm_stMA, stMA)) {
                *phFacility = (dstFacility *)item;
                break;
            }
    UTL_UNLOCK();
    return sts;
}

/* An invalid facility handle gives a 0 session together with the error. */
GDI_STS GDI_PHY_VELR_FacilitySessionGet(dstFacility *hFacility, dstSession **phSession)
{
    GDI_STS sts = DRO_VAK_ObjectAndTypeAreValid(hFacility, GDI_SIG_FACILITY);
    *phSession = sts == GDI_STS_OK ? hFacility->mm_pstSession : 0;
    return sts;
}

/* On an invalid module the caller's variable is left untouched; a 0 ppvValue turns the call into a
   mere check of the handle. */
GDI_STS GDI_PHY_VELR_ModuleInstanceGet(dstModule *hModule, void **ppvValue)
{
    GDI_STS sts = DRO_VAK_ObjectAndTypeAreValid(hModule, GDI_SIG_MODULE);
    if (sts == GDI_STS_OK && ppvValue)
        *ppvValue = hModule->mm_pvInstanceValueModule;
    return sts;
}

/* The previous value is overwritten without being released; it stays the business of whoever set
   it. */
GDI_STS GDI_PHY_VELR_ModuleInstanceSet(dstModule *hModule, void *pvValue)
{
    GDI_STS sts = DRO_VAK_ObjectAndTypeAreValid(hModule, GDI_SIG_MODULE);
    if (sts == GDI_STS_OK)
        hModule->mm_pvInstanceValueModule = pvValue;
    return sts;
}

/* ---- reservations ---- */

static dstModuleReserved *fnReservationFind(uint8_t bModule)
{
    /* Expects the number in its stored form and the router lock held, since the list is walked
       without taking it. A result of 0 means that the number is not reserved. */
    PLNODE cur = 0;
    void *item = 0;

    while (DRO_VAK_ListItemFirstNext(gstVELR.mm_pstListModulesReserved, &cur, &item) == GDI_STS_OK && cur)
        if (((dstModuleReserved *)item)->mm_uModuleId == bModule)
            return (dstModuleReserved *)item;
    return 0;
}

/* Matches on the module byte of the administration address. The callers hold the router lock. A
   module becomes visible here only after fnGenericVELR_ModuleDiscovered has appended it to the
   list. */
static dstModule *fnModuleFind(uint8_t bModule)
{
    PLNODE cur = 0;
    void *item = 0;

    while (DRO_VAK_ListItemFirstNext(gstVELR.mm_pstListModules, &cur, &item) == GDI_STS_OK && cur)
        if (((dstModule *)item)->mm_stAdminAdr.mm_bModule == bModule)
            return (dstModule *)item;
    return 0;
}

/* Keeps a number from being live and reserved at once. The two refusals differ: a listed module
   gives GDI_STS_ADDRESS_IN_USE, an existing reservation GDI_STS_ALREADY_DONE. A module must
   therefore be off the list before its number can be reserved. */
static GDI_STS fnModuleReserved_OnCreate(OBJECT *o)
{
    dstModuleReserved *r = (dstModuleReserved *)o;
    /* The instance value is the number itself, cast to a pointer, and must not be dereferenced. */
    uint8_t b = (uint8_t)(uintptr_t)o->mm_vpInstanceValue;

    if (fnModuleFind(b))
        return GDI_STS_ADDRESS_IN_USE;
    if (fnReservationFind(b))
        return GDI_STS_ALREADY_DONE;
    r->mm_uModuleId = b;
    r->mm_uTimeReserved = GDI_SYS_ClockMillisecondGet();
    o->mm_vpInstanceValue = 0;
    return DRO_VAK_ListItemAppend(gstVELR.mm_pstListModulesReserved, r, &r->mm_pstLNode);
}

/* Removing the object is what frees the number: there is no other record of the reservation. */
static GDI_STS fnModuleReserved_OnDestroy(OBJECT *o)
{
    dstModuleReserved *r = (dstModuleReserved *)o;
    void *found = 0;

    if (r->mm_pstLNode)
        DRO_VAK_ListItemRemove(gstVELR.mm_pstListModulesReserved, r->mm_pstLNode, &found);
    r->mm_pstLNode = 0;
    return GDI_STS_OK;
}

/* Takes a plain module number and passes its stored form inside the pointer argument. The object
   has no parent, as no module need exist for it. */
GDI_STS fnGeneric_VELR_ModuleNumberReserve(uint32_t uModuleNumber)
{
    dstModuleReserved *r = 0;
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_ObjectSubordinateCreate(&gobModuleReserved, (void **)&r, 0,
                                          (void *)(uintptr_t)fnModuleByte(uModuleNumber), 0);
    UTL_UNLOCK();
    return sts;
}

/* Gives GDI_STS_NODATA when the number was not reserved. */
GDI_STS fnGeneric_VELR_ModuleNumberUnreserve(uint32_t uModuleNumber)
{
    dstModuleReserved *r;
    GDI_STS sts = GDI_STS_NODATA;

    UTL_LOCK();
    r = fnReservationFind(fnModuleByte(uModuleNumber));
    if (r)
        sts = DRO_VAK_ObjectDestroy(r);
    UTL_UNLOCK();
    return sts;
}

/* The lock covers just the search. A caller that uses the handle afterwards has to hold the lock
   around both, or check the handle again before use. */
GDI_STS fnGeneric_VELR_ModuleHandleFromNumberGet(uint32_t uModuleNumber, dstModule **phModule)
{
    dstModule *m;

    UTL_LOCK();
    m = fnModuleFind(fnModuleByte(uModuleNumber));
    UTL_UNLOCK();
    /* phModule may be 0 when only the existence of the module matters; otherwise it is set to 0
       for an unknown number. */
    if (phModule)
        *phModule = m;
    return m ? GDI_STS_OK : GDI_STS_NODATA;
}

/* ---- configuration options ---- */

static GDI_STS fnConfigOptionEntry_OnCreate(OBJECT *o)
{
    /* Makes a private, terminated copy of the description, so the caller's text may end or change
       afterwards. */
    dstConfigOptionEntry *e = (dstConfigOptionEntry *)o;
    dstConfigOptionParm *p = (dstConfigOptionParm *)o->mm_vpInstanceValue;
    uint32_t n;

    if (p == 0)
        return GDI_STS_INVALID_VALUE;
    /* Without a description the length is forced to 0. One byte is still allocated, so a created
       entry has a readable text. */
    n = p->mm_pchDescription ? p->mm_uLength : 0;
    o->mm_vpInstanceValue = 0;
    e->mm_uConfigSpec = p->mm_uSpec;
    e->mm_pLNode = 0;
    /* The extra byte holds the terminator: a text of 5 bytes takes 6, with the 0 at index 5. */
    e->mm_pszConfigDescription = (char *)DRO_VAK_MemAlloc(n + 1);
    if (e->mm_pszConfigDescription == 0)
        return GDI_STS_RESOURCES;
    if (n)
        DRO_VAK_RtMemCopy(e->mm_pszConfigDescription, p->mm_pchDescription, n);
    e->mm_pszConfigDescription[n] = 0;
    return GDI_STS_OK;
}

/* Takes the list from the node and not from a module, because an entry may still be in a loose
   list without any module. */
static GDI_STS fnConfigOptionEntry_OnDestroy(OBJECT *o)
{
    dstConfigOptionEntry *e = (dstConfigOptionEntry *)o;
    void *found = 0;

    if (e->mm_pLNode && e->mm_pLNode->mm_pListIn)
        DRO_VAK_ListItemRemove(e->mm_pLNode->mm_pListIn, e->mm_pLNode, &found);
    e->mm_pLNode = 0;
    if (e->mm_pszConfigDescription)
        DRO_VAK_MemFree(e->mm_pszConfigDescription);
    e->mm_pszConfigDescription = 0;
    return GDI_STS_OK;
}

/* Returns the first entry with this value; with duplicates the one added earlier wins. */
static dstConfigOptionEntry *fnConfigOptionFind(dstModule *m, uint32_t uSpec)
{
    PLNODE cur = 0;
    void *item = 0;

    while (DRO_VAK_ListItemFirstNext(m->mm_pstListConfigOptions, &cur, &item) == GDI_STS_OK && cur)
        if (((dstConfigOptionEntry *)item)->mm_uConfigSpec == uSpec)
            return (dstConfigOptionEntry *)item;
    return 0;
}

/* The description must be terminated here, since its length is measured. For text that is not,
   fnVELR_ConfigOptionEntryCreate takes an explicit length. */
GDI_STS fnVELR_ModuleConfigurationOptionAdd(dstModule *hModule, uint32_t uSpec, const char *pszDescription)
{
    dstConfigOptionParm p;
    dstConfigOptionEntry *e = 0;
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(hModule, GDI_SIG_MODULE);
    if (sts != GDI_STS_OK)
        goto out;
    p.mm_uSpec = uSpec;
    p.mm_pchDescription = pszDescription;
    p.mm_uLength = pszDescription ? DRO_VAK_strlen(pszDescription) : 0;
    sts = DRO_VAK_ObjectSubordinateCreate(&gobConfigOptionEntry, (void **)&e, 0, &p, hModule);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: Configuration Option Entry create error = %s", UTL_STSNAME(sts));
        goto out;
    }
    /* Linking is a separate step after creation, so an entry that cannot be linked has to be
       destroyed here or nothing would refer to it. */
    sts = DRO_VAK_ListItemAppend(hModule->mm_pstListConfigOptions, e, &e->mm_pLNode);
    if (sts != GDI_STS_OK)
        DRO_VAK_ObjectDestroy(e);
out:
    UTL_UNLOCK();
    return sts;
}

/* Builds an entry in the caller's own list, without a parent. Collecting a whole set this way lets
   fnVELR_ModuleConfigurationOptionsReplace swap it in at once, after the set has been read
   completely. */
GDI_STS fnVELR_ConfigOptionEntryCreate(PLIST hList, uint32_t uSpec, const char *pchText, uint32_t uLength)
{
    dstConfigOptionParm p;
    dstConfigOptionEntry *e = 0;
    GDI_STS sts;

    UTL_LOCK();
    p.mm_uSpec = uSpec;
    p.mm_pchDescription = pchText;
    p.mm_uLength = uLength;
    sts = DRO_VAK_ObjectSubordinateCreate(&gobConfigOptionEntry, (void **)&e, 0, &p, 0);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: Configuration Option Entry create error = %s", UTL_STSNAME(sts));
        goto out;
    }
    sts = DRO_VAK_ListItemAppend(hList, e, &e->mm_pLNode);
    if (sts != GDI_STS_OK)
        DRO_VAK_ObjectDestroy(e);
out:
    UTL_UNLOCK();
    return sts;
}

/* Clears the module's options and then moves the entries over one by one, without copying them.
   With an invalid module nothing is taken from hEntries. If a move fails, the entries moved before
   it stay with the module and those not yet reached stay in hEntries, where the caller still has
   to deal with them. */
GDI_STS fnVELR_ModuleConfigurationOptionsReplace(dstModule *hModule, PLIST hEntries)
{
    void *item = 0;
    GDI_STS sts;

    UTL_LOCK();
    sts = fnVELR_ModuleConfigurationOptionsClear(hModule);
    while (sts == GDI_STS_OK && DRO_VAK_ListItemRemoveFirst(hEntries, &item) == GDI_STS_OK && item) {
        dstConfigOptionEntry *e = (dstConfigOptionEntry *)item;
        /* The old node belonged to the source list. Left in place, it would be followed by the
           entry's destroy hook if the append below fails. */
        e->mm_pLNode = 0;
        /* The entry was created without a parent and gets the module as its owner here. */
        DRO_VAK_ObjectParentSet(e, hModule);
        if (DRO_VAK_ListItemAppend(hModule->mm_pstListConfigOptions, e, &e->mm_pLNode) != GDI_STS_OK) {
            DRO_VAK_ObjectDestroy(e);
            sts = GDI_STS_RESOURCES;
        }
        item = 0;
    }
    UTL_UNLOCK();
    return sts;
}

/* Returns the handle check's status, which lets the replace operation stop before it moves
   anything into an invalid module. */
GDI_STS fnVELR_ModuleConfigurationOptionsClear(dstModule *hModule)
{
    PLIST l;
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(hModule, GDI_SIG_MODULE);
    l = sts == GDI_STS_OK ? hModule->mm_pstListConfigOptions : 0;
    /* The first entry is read afresh each round because its destroy hook unlinks it. An entry that
       cannot be destroyed is taken off by hand, as the loop ends only with an empty list. */
    while (l && l->mm_pLNodeFirst) {
        void *item = l->mm_pLNodeFirst->mm_vpListObject;
        if (DRO_VAK_ObjectDestroy(item) != GDI_STS_OK)
            DRO_VAK_ListItemRemoveFirst(l, &item);
    }
    UTL_UNLOCK();
    return sts;
}

/* Meant for stepping through the options with uIndex from 0 until GDI_STS_NODATA. An unknown
   module gives the same status, but leaves a line in the trace. */
GDI_STS fnGeneric_VELR_ModuleConfigurationOptionGet(uint32_t uModuleNumber, uint32_t uIndex, uint32_t *puSpec,
                                                    const char **ppszDescription, uint32_t *puDescriptionLength)
{
    dstModule *m;
    PLNODE cur = 0;
    void *item = 0;
    uint32_t i = 0;
    GDI_STS sts = GDI_STS_NODATA;

    /* The outputs are cleared before the search, so they are defined on every failure. Each of
       them may be 0 if the caller does not want it. */
    if (puSpec)
        *puSpec = 0;
    if (ppszDescription)
        *ppszDescription = 0;
    if (puDescriptionLength)
        *puDescriptionLength = 0;
    UTL_LOCK();
    m = fnModuleFind(fnModuleByte(uModuleNumber));
    if (m == 0) {
        VELR_LOG("VELR: fnGeneric_VELR_ModuleConfigurationOptionGet uModuleNumber = %u DRO_VAK_ObjectIsValid error = %s",
                 uModuleNumber, UTL_STSNAME(GDI_STS_NODATA));
        goto out;
    }
    while (DRO_VAK_ListItemFirstNext(m->mm_pstListConfigOptions, &cur, &item) == GDI_STS_OK && cur) {
        dstConfigOptionEntry *e = (dstConfigOptionEntry *)item;
        /* The counter moves on for skipped entries too: with uIndex 2 the entries seen at 0 and 1
           are passed and the third is returned. */
        if (i++ != uIndex)
            continue;
        if (puSpec)
            *puSpec = e->mm_uConfigSpec;
        /* This is the entry's own buffer and not a copy. It ends when the module's options are
           cleared or replaced. */
        if (ppszDescription)
            *ppszDescription = e->mm_pszConfigDescription;
        if (puDescriptionLength)
            *puDescriptionLength = DRO_VAK_strlen(e->mm_pszConfigDescription);
        sts = GDI_STS_OK;
        break;
    }
out:
    UTL_UNLOCK();
    return sts;
}

/* Fills the counters and a copy of the router state under one lock, so the figures belong to the
   same moment. */
GDI_STS fnGenericVELR_StatusGet(dstVELRStatus *pstStatus)
{
    uint32_t n = 0;

    if (pstStatus == 0)
        return GDI_STS_INVALID_VALUE;
    UTL_LOCK();
    /* The status can be asked for before the module list exists; the count is then 0. */
    if (gstVELR.mm_pstListModules)
        DRO_VAK_ListItemCount(gstVELR.mm_pstListModules, &n);
    pstStatus->mm_uModuleDiscoveredCount = gstVELR.mm_uModuleDiscoveredCount;
    /* The length of the module list. Modules switched to inactive stay in that list and are
       counted as well. */
    pstStatus->mm_uModulesActiveCount = n;
    pstStatus->mm_uModulesWithheldCount = 0;
    pstStatus->mm_uModulesConfiguredCount = gstVELR.mm_uModulesConfiguredCount;
    /* Has to come before the send counts are fetched, since it overwrites the whole state copy.
       Pointers in the copy still refer to the router's live objects. */
    DRO_VAK_RtMemCopy(&pstStatus->mm_stVELRState, &gstVELR, sizeof(gstVELR));
    /* The copy shows the totals: the sessions hold their own parts. */
    fnVELR_MsgSendCountsGet(&pstStatus->mm_stVELRState.mm_uMsgSendCount,
                            &pstStatus->mm_stVELRState.mm_uMsgSendSotwareOnlyCount);
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* ---- module objects ---- */

static GDI_STS fnModule_OnCreate(OBJECT *o)
{
    /* Prepares the module's fields and its four lists. The number, the administration facility and
       the entry in the router's module list are added by fnGenericVELR_ModuleDiscovered
       afterwards. */
    dstModule *m = (dstModule *)o;
    dstModuleParm *p = (dstModuleParm *)o->mm_vpInstanceValue;
    GDI_STS sts;

    if (p == 0)
        return GDI_STS_INVALID_VALUE;
    DRO_VAK_RtMemFill((uint8_t *)m + sizeof(OBJECT), 0, sizeof(*m) - sizeof(OBJECT));
    m->mm_vm_info.vm = p->mm_nVirtual ? 1 : 0;
    m->mm_pfnGDI_PHY_PDM_OnMsgAvailable = p->mm_pfnOnMsgAvailable;
    m->mm_pfnGDI_PHY_PDM_OnSessionDestroy = p->mm_pfnOnSessionDestroy;
    m->mm_pfnGDI_PHY_PDM_OnSessionCreate = p->mm_pfnOnSessionCreate;
    m->mm_hBufferPool = p->mm_hBufferPool;
    m->mm_stAdminAdr = p->mm_stAdminAdr;
    m->mm_pvInstanceValueModule = p->mm_pvInstanceValueModule;
    m->mm_pvInstanceValueSession = p->mm_pvInstanceValueSession;
    /* Not yet configured: fnVELR_ModuleConfigurationTaken counts a module only while this differs
       from GDI_STS_OK. */
    m->mm_uReconfigStatus = GDI_STS_PENDING;
    o->mm_vpInstanceValue = 0;
    /* The chain stops at the first list that fails. Those after it are still 0 from the fill
       above, and fnListDrain skips them: if the third creation fails, the option list was never
       attempted and needs no cleanup. */
    if ((sts = DRO_VAK_ListCreate(&m->mm_pstListFacilities)) != GDI_STS_OK ||
        (sts = DRO_VAK_ListCreate(&m->mm_pstListQMapsReceive)) != GDI_STS_OK ||
        (sts = DRO_VAK_ListCreate(&m->mm_pstListFCReceive)) != GDI_STS_OK ||
        (sts = DRO_VAK_ListCreate(&m->mm_pstListConfigOptions)) != GDI_STS_OK) {
        fnListDrain(&m->mm_pstListConfigOptions);
        fnListDrain(&m->mm_pstListFCReceive);
        fnListDrain(&m->mm_pstListQMapsReceive);
        fnListDrain(&m->mm_pstListFacilities);
        return sts;
    }
    return GDI_STS_OK;
}

/* Moves one queue's packets that a virtual module left in its shared send
 * pool into the receiving session's own pool, so that the module's end
 * returns its buffers while the session can still read what it was sent.
 * A packet that cannot be copied (no pool, or the pool is full) is dropped
 * and counted. */
static uint32_t fnQueueBuffersRelease(dstSession *s, PMSG_Q q, dstModule *m)
{
    PLNODE cur;
    uint32_t dropped = 0;

    if (q == 0 || q->mm_hList == 0)
        return 0;
    cur = q->mm_hList->mm_pLNodeFirst;
    while (cur) {
        /* Read before anything else, because the current node may be removed from the queue below. */
        PLNODE next = cur->mm_pLNodeNext;
        GDI_MESSAGE *msg = (GDI_MESSAGE *)cur->mm_vpListObject, *copy = 0;
        GDI_SEGMENT *seg = 0;
        void *src = 0;
        uint8_t *pkt = 0;
        uint32_t size = 0;

        /* The pool is shared by virtual modules, so the pool alone does not tell whose packet this
           is. The module byte of the response address has to match too; packets of other modules
           stay queued as they are. */
        if (msg == 0 || msg->stBuffer.mm_pstBufferPool != m->mm_hBufferPool ||
            msg->mm_stSegTovkPacketParsed.mm_stMARspValue.mm_bModule != m->mm_stAdminAdr.mm_bModule) {
            cur = next;
            continue;
        }
        /* A session that uses the same shared pool gets no copy, as that would take up the very
           buffers being freed. Otherwise the packet is located and room for its size is taken from
           the session's pool. */
        if (s->mm_hBufferPool && s->mm_hBufferPool != m->mm_hBufferPool &&
            DRO_VAK_TovPktLocate(msg, &src, 0, &size) == GDI_STS_OK &&
            DRO_VAK_TovPktAlloc(s->mm_hBufferPool, &copy, (void **)&pkt, &seg, size) == GDI_STS_OK) {
            DRO_VAK_RtMemCopy(pkt, src, size);
            copy->mm_pstSegmentCurrent = seg;
            /* The copy is parsed anew from its own segment, so its parsed fields describe the copy
               and not the buffer that is about to be freed. */
            if (DRO_VAK_TovPktParse(seg, &copy->mm_stSegTovkPacketParsed) == GDI_STS_OK) {
                /* The copy takes the original's place in the same node: order and length of the
                   queue do not change. The original can then be freed, as the queue no longer
                   refers to it. */
                cur->mm_vpListObject = copy;
                DRO_VAK_BufferFree(msg);
                cur = next;
                continue;
            }
            /* Reached when the copied packet did not parse. The copy is given back and the
               original is dropped below like one that found no room. */
            DRO_VAK_BufferFree(copy);
        }
        /* The packet leaves the queue before its buffer is freed, so the queue does not hold a
           freed message. */
        DRO_VAK_MsgQueueMsgRemove(q, cur);
        DRO_VAK_BufferFree(msg);
        dropped++;
        cur = next;
    }
    return dropped;
}

/* Goes through the sessions of the whole router, since a virtual module's packets may wait in
   anybody's output queues. */
static void fnModuleBuffersRelease(dstModule *m)
{
    PLNODE cur = 0;
    void *item = 0;

    while (DRO_VAK_ListItemFirstNext(gstVELR.mm_pstListSessions, &cur, &item) == GDI_STS_OK && cur) {
        dstSession *s = (dstSession *)item;
        uint32_t n;
        /* The module's own sessions end with its facilities right after this, so their packets
           need not be saved. */
        if (s->mm_pvOwner == m)
            continue;
        /* Both output queues are worked through, high priority first; the sum counts the dropped
           packets and not those that were moved. */
        n = fnQueueBuffersRelease(s, s->mm_pstMsgQHighOut, m) + fnQueueBuffersRelease(s, s->mm_pstMsgQOut, m);
        if (n)
            VELR_LOG("VELR: fnModuleDestroy module = 0x%X %u packets for (%02X %02X %02X %02X) dropped; no room",
                     m->mm_stAdminAdr.mm_bModule, n, VELR_MA(s->mm_stMASupported));
    }
}

/* Works from what depends on the module towards the module itself: queued packets, facilities with
   their sessions, queue maps, receive entries, options, and last its place in the router's list.
   It also serves modules that failed during discovery, so parts that were not yet set up are
   tolerated. */
static GDI_STS fnModule_OnDestroy(OBJECT *o)
{
    dstModule *m = (dstModule *)o;
    void *found = 0;
    void *item = 0;

    VELR_LOG("VELR: fnModuleDestroy module = 0x%X", m->mm_stAdminAdr.mm_bModule);
    /* The version texts belong to the module and are released with it. */
    if (m->mm_stConfigBootRomVersion.mm_pszVersionDate)
        DRO_VAK_MemFree(m->mm_stConfigBootRomVersion.mm_pszVersionDate);
    if (m->mm_stConfigBootRomVersion.mm_pszVersionComment)
        DRO_VAK_MemFree(m->mm_stConfigBootRomVersion.mm_pszVersionComment);
    m->mm_stConfigBootRomVersion.mm_pszVersionDate = 0;
    m->mm_stConfigBootRomVersion.mm_pszVersionComment = 0;
    /* Virtual modules send from one shared pool: what this one left queued
     * anywhere must not hold it after the module ended. */
    if (m->mm_vm_info.vm)
        fnModuleBuffersRelease(m);
    /* Each facility unlinks itself when destroyed. */
    while (m->mm_pstListFacilities && m->mm_pstListFacilities->mm_pLNodeFirst) {
        item = m->mm_pstListFacilities->mm_pLNodeFirst->mm_vpListObject;
        if (DRO_VAK_ObjectDestroy(item) != GDI_STS_OK) {
            DRO_VAK_ListItemRemoveFirst(m->mm_pstListFacilities, &item);
            VELR_LOG("VELR: fnModuleDestroy facility destroy error");
        }
    }
    /* The loop above has emptied the list; this frees the list object itself. */
    fnListDrain(&m->mm_pstListFacilities);
    fnVELR_QMapReferencesRemoveAll(m);
    fnListDrain(&m->mm_pstListQMapsReceive);
    fnVELR_FCReceiveEntriesRemoveAll(m);
    fnListDrain(&m->mm_pstListFCReceive);
    fnVELR_ModuleConfigurationOptionsClear(m);
    fnListDrain(&m->mm_pstListConfigOptions);
    /* A module that failed before it was appended has no node. */
    if (m->mm_pstLNode)
        DRO_VAK_ListItemRemove(gstVELR.mm_pstListModules, m->mm_pstLNode, &found);
    m->mm_pstLNode = 0;
    return GDI_STS_OK;
}

/* Sends the configuration request with an option to a module's
 * administration address, from the given pool without waiting. The packet
 * starts as a copy of the configuration model (machine id and reply address
 * in place); the module value, option and destination are filled in. */
static GDI_STS fnConfigRequestSend(dstModule *m, PBUFFER_POOL hPool, uint32_t uOption)
{
    /* On failure the buffer is freed here and the caller has nothing to clean up; after a
       successful send the message no longer belongs to this function. */
    GDI_MESSAGE *msg = 0;
    GDI_SEGMENT *seg = 0;
    uint8_t *p;
    GDI_STS sts;

    if (gobPktConfigModel.mm_pstObjectTypeInDriverMemory == 0 ||
        gobPktConfigModel.mm_pstObjectTypeInDriverMemory->mm_vpModelObject == 0) {
        /* The router's module discovery has not run. */
        VELR_LOG("VELR: configuration request error = %s; no configuration model", UTL_STSNAME(GDI_STS_INIT));
        return GDI_STS_INIT;
    }
    /* Room for one segment header and the packet behind it. The wait of 0 makes an empty pool an
       immediate error, which matters because the callers hold the router lock. */
    sts = DRO_VAK_BufferAllocWait(hPool, &msg, (uint32_t)sizeof(GDI_SEGMENT) + VELR_PKT_CONFIG_SIZE, 0);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnGenericVELR_ModuleDiscovered DRO_VAK_BufferAlloc error = %s", UTL_STSNAME(sts));
        return sts;
    }
    /* Appending with the configuration model as the source gives the segment its prepared
       contents. */
    sts = DRO_VAK_MsgSegmentAppend(&gobPktConfigModel, msg, &seg, 0);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: configuration request DRO_VAK_MsgSegmentAppend error = %s", UTL_STSNAME(sts));
        DRO_VAK_BufferFree(msg);
        return sts;
    }
    /* The packet bytes begin directly behind the segment header; the offsets below count from
       there. */
    p = (uint8_t *)seg + sizeof(GDI_SEGMENT);
    msg->mm_pstSegmentCurrent = seg;
    /* The destination takes the four bytes at offsets 3 to 6. */
    DRO_VAK_RtMemCopy(p + 3, &m->mm_stAdminAdr, 4);
    /* The stored address byte may hold more than the number, so the mask reduces it to the plain
       module value. */
    p[VELR_PKT_CONFIG_MODULE_OFS] = (uint8_t)(m->mm_stAdminAdr.mm_bModule & M_ADDR_MASK);
    p[VELR_PKT_CONFIG_OPTION_OFS] = (uint8_t)uOption;
    sts = fnVELR_VELR_MsgSend(msg);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: configuration request to module 0x%X fnVELR_VELR_MsgSend error = %s",
                 m->mm_stAdminAdr.mm_bModule, UTL_STSNAME(sts));
        DRO_VAK_BufferFree(msg);
    }
    return sts;
}

/* With uModuleRequested 0 the next free number is searched for; any other value asks for a number
   that must be reserved. The module is then created, gets its administration facility, is listed
   and receives a configuration request with option 0. If one of these steps fails, the module is
   taken down again. The caller gets the administration address and the handle through the optional
   pointers. */
GDI_STS fnGenericVELR_ModuleDiscovered(TOVKANOR_ADDRESS *pstModuleAddr, PBUFFER_POOL hBufferPool,
                                       PFN_SESSION_CALLBACK pfnOnMsgAvailable, PFN_SESSION_CALLBACK pfnOnSessionDestroy,
                                       PFN_SESSION_ON_CREATE pfnOnSessionCreate, void *pvInstanceValueModule,
                                       void *pvInstanceValueSession, dstModule **phModule, uint32_t uModuleRequested,
                                       int nVirtual)
{
    /* Exclusive upper limit of the search: the highest number handed out is 254 with a full
       eight-bit mask and 126 otherwise. */
    uint32_t last = M_ADDR_MASK == 255 ? 255 : 127;
    dstModuleParm parm;
    dstModule *m = 0;
    dstFacility *f = 0;
    dstSession *s = 0;
    TOVKANOR_ADDRESS admin;
    uint8_t b = 0;
    int wraps = 0;
    GDI_STS sts;

    if (phModule)
        *phModule = 0;
    UTL_LOCK();
    for (;;) {
        if (uModuleRequested) {
            /* Only a reserved number may be asked for, which keeps a module from claiming one that
               was never set aside for it. */
            dstModuleReserved *r = fnReservationFind(fnModuleByte(uModuleRequested));
            if (r == 0) {
                sts = GDI_STS_INVALID_VALUE;
                goto out;
            }
            /* The reservation ends as the number goes into use, because a number is not to be both
               reserved and live. */
            DRO_VAK_ObjectDestroy(r);
            b = fnModuleByte(uModuleRequested);
        } else {
            uint32_t cand = gstVELR.mm_uModuleNext + 1;
            /* The search goes on from the last number given out and starts again at 2 when it
               reaches the limit. With a limit of 127 and mm_uModuleNext at 125, this round tries
               126 and the following one 2. Reaching the limit a second time means that the whole
               range was tried, so no number is free. */
            if (cand >= last) {
                if (++wraps > 1) {
                    sts = GDI_STS_RESOURCES;
                    goto out;
                }
                cand = 2;
            }
            /* Stored before the candidate is tested, so a rejected number is not tried again in
               the next round. */
            gstVELR.mm_uModuleNext = cand;
            b = fnModuleByte(cand);
            if (fnReservationFind(b))
                continue;
        }
        admin.mm_bFacility = fnVELR_AddrByteStore(VELR_FACILITY_ADMIN);
        admin.mm_bChannel = fnVELR_AddrByteStore(1);
        admin.mm_bModule = b;
        admin.mm_bMachine = (uint8_t)gstVELRConfig.machine_id;
        /* A failed lookup is the wanted result: no session has this address, so the number is
           free. When a session is found, the search moves on to the next candidate, but a
           requested number has no alternative. */
        if (fnVELR_ArrayMALookup(admin, 0, &s) != GDI_STS_OK)
            break;
        if (uModuleRequested) {
            sts = GDI_STS_INVALID_VALUE;
            goto out;
        }
    }
    DRO_VAK_RtMemFill(&parm, 0, sizeof(parm));
    parm.mm_stAdminAdr = admin;
    parm.mm_hBufferPool = hBufferPool;
    parm.mm_pfnOnMsgAvailable = pfnOnMsgAvailable;
    parm.mm_pfnOnSessionDestroy = pfnOnSessionDestroy;
    parm.mm_pfnOnSessionCreate = pfnOnSessionCreate;
    parm.mm_pvInstanceValueModule = pvInstanceValueModule;
    parm.mm_pvInstanceValueSession = pvInstanceValueSession;
    parm.mm_nVirtual = nVirtual;
    sts = DRO_VAK_ObjectSubordinateCreate(&gobModule, (void **)&m, 0, &parm, 0);
    if (sts != GDI_STS_OK) {
        /* No module was created, so the number can go straight back to the reservations. */
        if (uModuleRequested)
            fnGeneric_VELR_ModuleNumberReserve(uModuleRequested);
        goto out;
    }
    /* This must be the module's first facility: fnAdminFacility later takes the head of the list
       for it. */
    sts = fnVELR_FacilityCreate(m, admin, &f);
    if (sts == GDI_STS_OK)
        sts = DRO_VAK_ListItemAppend(gstVELR.mm_pstListModules, m, &m->mm_pstLNode);
    if (sts == GDI_STS_OK) {
        if (pstModuleAddr)
            *pstModuleAddr = admin;
        if (phModule)
            *phModule = m;
        /* Option 0 is sent at discovery; this request also tells the module its number. The module
           is already listed, so its answer can be matched to it. */
        sts = fnConfigRequestSend(m, hBufferPool, 0);
    }
    if (sts != GDI_STS_OK)
        goto undo;
    /* A last check that the new session can be found by its address. The variable may still hold a
       session met during the number search, hence the reset. */
    s = 0;
    sts = fnVELR_ArrayMALookup(admin, 0, &s);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnGenericVELR_ModuleDiscovered fnGeneric_VELR_SessionHandleFromMAGet error = %s",
                 UTL_STSNAME(sts));
        goto undo;
    }
    /* Counts discoveries and is not lowered when a module goes; the number of present modules
       comes from the list. */
    gstVELR.mm_uModuleDiscoveredCount++;
    VELR_LOG("VELR: fnGeneric_VELR_ModuleCreated m: 0x%p s: 0x%p (%02X %02X %02X %02X)", m, s, VELR_MA(admin));
    if (gstVELR.mm_uFlags & VELR_FLAG_POST_DISCOVERY)
        sts = fnGeneric_VELR_DriverStatusRecord(
            "VELR: fnGeneric_VELR_ModuleDiscovery completed after initial PostDiscovery");
    goto out;
undo:
    if (phModule)
        *phModule = 0;
    /* Runs fnModule_OnDestroy, which also removes the facility, its session and the list entry if
       they exist. It has to precede the new reservation, which is refused while the module is
       listed. */
    DRO_VAK_ObjectDestroy(m);
    /* A requested number stays reserved for the module's next attempt. */
    if (uModuleRequested && fnGeneric_VELR_ModuleNumberReserve(uModuleRequested) != GDI_STS_OK)
        VELR_LOG("VELR: fnGenericVELR_ModuleDiscovered module = %u reservation not restored", uModuleRequested);
out:
    UTL_UNLOCK();
    return sts;
}

/* Allowed only after the post discovery step, otherwise GDI_STS_REQUEST. Ends the module, reserves
   its number and then lets the discovery hook and the driver status follow the change. An error
   stops the sequence, but steps already done are not reversed. */
GDI_STS fnGeneric_VELR_ModuleDestroy(uint32_t uModuleNumber)
{
    dstModule *m;
    uint8_t b = fnModuleByte(uModuleNumber);
    GDI_STS sts;

    UTL_LOCK();
    if (!(gstVELR.mm_uFlags & VELR_FLAG_POST_DISCOVERY)) {
        sts = GDI_STS_REQUEST;
        goto out;
    }
    m = fnModuleFind(b);
    if (m == 0) {
        sts = GDI_STS_NODATA;
        goto out;
    }
    /* Done before the module ends, as its status cannot be read afterwards. Only a module that had
       answered was counted, and the second test keeps the counter from going below 0. */
    if (m->mm_uReconfigStatus == GDI_STS_OK && gstVELR.mm_uModulesConfiguredCount)
        gstVELR.mm_uModulesConfiguredCount--;
    sts = DRO_VAK_ObjectDestroy(m);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnGeneric_VELR_ModuleDestroy module = %u DRO_VAK_ObjectDestroy error = %s", uModuleNumber,
                 UTL_STSNAME(sts));
        goto out;
    }
    /* Comes after the destruction, because fnModuleReserved_OnCreate refuses the number of a
       listed module. */
    sts = fnGeneric_VELR_ModuleNumberReserve(uModuleNumber);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnGeneric_VELR_ModuleDestroy module = %u fnGeneric_VELR_ModuleNumberReserve error = %s",
                 uModuleNumber, UTL_STSNAME(sts));
        goto out;
    }
    /* The hook is optional. Without it the status stays GDI_STS_OK from the reservation. */
    if (gstVELRHooks.mm_pfnPostDiscoveryAll)
        sts = gstVELRHooks.mm_pfnPostDiscoveryAll(0);
    if (sts != GDI_STS_OK) {
        VELR_LOG("VELR: fnGeneric_VELR_ModuleDestroy module = %u GDI_SYS_INT_PostDiscovery error = %s", uModuleNumber,
                 UTL_STSNAME(sts));
        goto out;
    }
    sts = fnGeneric_VELR_DriverStatusRecord("VELR: fnGeneric_VELR_ModuleDestroy completed after initial PostDiscovery");
out:
    UTL_UNLOCK();
    return sts;
}

/* Reports 1 for active and 2 for inactive, the values that fnGeneric_VELR_ModuleStateSet takes. An
   unknown module gives 0 along with GDI_STS_NODATA. */
GDI_STS fnGeneric_VELR_ModuleStateGet(uint32_t uModuleNumber, uint32_t *puState)
{
    dstModule *m;
    GDI_STS sts = GDI_STS_OK;

    UTL_LOCK();
    m = fnModuleFind(fnModuleByte(uModuleNumber));
    if (puState)
        *puState = m ? ((m->mm_uFlags & VELR_MODULE_FLAG_INACTIVE) ? 2u : 1u) : 0u;
    if (m == 0)
        sts = GDI_STS_NODATA;
    UTL_UNLOCK();
    return sts;
}

/* The first facility of a module must be its administration facility. */
static dstFacility *fnAdminFacility(dstModule *m, const char *pszOp)
{
    dstFacility *f = m->mm_pstListFacilities->mm_pLNodeFirst
                         ? (dstFacility *)m->mm_pstListFacilities->mm_pLNodeFirst->mm_vpListObject
                         : 0;
    /* An empty list and a wrong first facility are both refused, so callers do not reset or switch
       some other session by mistake. */
    if (f == 0 || !fnSameMA(f->mm_stMA, m->mm_stAdminAdr)) {
        TOVKANOR_ADDRESS none = {0, 0, 0, 0};
        VELR_LOG("VELR: %s expected admin facility (%02X %02X %02X %02X); found (%02X %02X %02X %02X)", pszOp,
                 VELR_MA(m->mm_stAdminAdr), VELR_MA(f ? f->mm_stMA : none));
        return 0;
    }
    return f;
}

/* Removes the entry behind the head until the head is alone. With A, B and C in the list, B goes
   first, C moves up and goes next, and A, the administration facility, remains. A failed
   destruction ends the loop, as the same entry might otherwise come up forever. */
static void fnOtherFacilitiesDestroy(dstModule *m)
{
    while (m->mm_pstListFacilities->mm_pLNodeFirst && m->mm_pstListFacilities->mm_pLNodeFirst->mm_pLNodeNext)
        if (DRO_VAK_ObjectDestroy(m->mm_pstListFacilities->mm_pLNodeFirst->mm_pLNodeNext->mm_vpListObject) !=
            GDI_STS_OK)
            break;
}

/* Unlike fnListDrain this keeps the list object, for lists whose owner lives on. */
static void fnListEmpty(PLIST l)
{
    void *item = 0;
    while (DRO_VAK_ListItemRemoveFirst(l, &item) == GDI_STS_OK && item) {
        DRO_VAK_ObjectDestroy(item);
        item = 0;
    }
}

/* Switching off leaves the module with just its administration facility and an inactive session.
   Switching on reactivates that session, but does not bring the other facilities back. */
GDI_STS fnGeneric_VELR_ModuleStateSet(uint32_t uModuleNumber, uint32_t uState)
{
    dstModule *m;
    dstFacility *f;
    GDI_STS sts = GDI_STS_OK;

    UTL_LOCK();
    m = fnModuleFind(fnModuleByte(uModuleNumber));
    if (m == 0) {
        sts = GDI_STS_NODATA;
        goto out;
    }
    if (uState != 1 && uState != 2) {
        sts = GDI_STS_INVALID_VALUE;
        goto out;
    }
    /* Both sides are truth values: state 2 with the flag set, or state 1 with it clear, means that
       there is nothing to change. */
    if ((uState == 2) == ((m->mm_uFlags & VELR_MODULE_FLAG_INACTIVE) != 0)) {
        sts = GDI_STS_ALREADY_DONE;
        goto out;
    }
    /* Fetched before anything is altered, so a module with an unexpected list is refused
       unchanged. */
    f = fnAdminFacility(m, "fnGeneric_VELR_ModuleStateSet");
    if (f == 0) {
        sts = GDI_STS_FAILED;
        goto out;
    }
    if (uState == 2) {
        fnOtherFacilitiesDestroy(m);
        m->mm_uFlags |= VELR_MODULE_FLAG_INACTIVE;
        fnVELR_FCReceiveEntriesRemoveAll(m);
        sts = fnGeneric_VELR_SessionStateSet(f->mm_pstSession, GDI_SESSION_STATE_INACTIVE);
        VELR_LOG("VELR: fnGeneric_VELR_Module 0x%X now INACTIVE", m->mm_stAdminAdr.mm_bModule & M_ADDR_MASK);
        fnVELR_QMapReferencesRemoveAll(m);
    } else {
        m->mm_uFlags &= ~VELR_MODULE_FLAG_INACTIVE;
        sts = fnGeneric_VELR_SessionStateSet(f->mm_pstSession, GDI_SESSION_STATE_ACTIVE);
        VELR_LOG("VELR: fnGeneric_VELR_Module 0x%X now ACTIVE", m->mm_stAdminAdr.mm_bModule & M_ADDR_MASK);
    }
    /* The session may have been in the wanted state already; for the module the change still took
       place. */
    if (sts == GDI_STS_ALREADY_DONE)
        sts = GDI_STS_OK;
out:
    UTL_UNLOCK();
    return sts;
}

/* Records that a module has taken its configuration. Before post discovery this is only a matter
   of counting. Afterwards it also reports the reconfiguration and wakes the
   fnGeneric_VELR_ModuleReconfigure call that sleeps on this module. */
GDI_STS fnVELR_ModuleConfigurationTaken(dstModule *hModule)
{
    PLNODE cur = 0;
    void *item = 0;
    GDI_STS sts;

    UTL_LOCK();
    sts = DRO_VAK_ObjectAndTypeAreValid(hModule, GDI_SIG_MODULE);
    if (sts != GDI_STS_OK)
        goto out;
    if (gstVELR.mm_uFlags & VELR_FLAG_POST_DISCOVERY) {
        /* The sleeping call checks this flag as well as its request's status, so it has to be
           cleared before the wakeup. */
        hModule->mm_uFlags &= ~VELR_MODULE_FLAG_CONFIGURING;
        /* If the report fails, the module is not counted and nobody is woken; a waiting call then
           ends by its time limit. */
        sts = fnVELR_ReconfigurationReport(hModule);
        if (sts != GDI_STS_OK)
            goto out;
        /* A repeated answer counts the module once. */
        if (hModule->mm_uReconfigStatus != GDI_STS_OK)
            gstVELR.mm_uModulesConfiguredCount++;
        hModule->mm_uReconfigStatus = GDI_STS_OK;
        sts = fnGeneric_VELR_DriverStatusRecord("Post Reconfiguration");
        if (sts != GDI_STS_OK)
            UTL_LOGC("VELR: Admin Post Reconfiguration: fnGeneric_VELR_DriverStatusRecord error = %s\n",
                     UTL_STSNAME(sts));
        /* A failed status record is only logged, because the module itself has been configured and
           its waiter must still be woken. */
        sts = GDI_STS_OK;
        /* Requests are matched by module number. They are not removed here: the sleeping call owns
           its request and unlinks it after waking. */
        while (DRO_VAK_ListItemFirstNext(gstVELR.mm_pstListConfigRequest, &cur, &item) == GDI_STS_OK && cur) {
            dstConfigRequestPending *r = (dstConfigRequestPending *)item;
            if (r->mm_stMADeviceConfigAdmin.mm_bModule != hModule->mm_stAdminAdr.mm_bModule)
                continue;
            if (r->mm_stReqPendHdr.mm_uStatus == GDI_STS_PENDING) {
                /* Set before the wakeup, since the sleeper judges the result by this status. */
                r->mm_stReqPendHdr.mm_uStatus = GDI_STS_OK;
                VELR_LOG("VELR: Admin Post Reconfiguration: module = 0x%X Wakeup SlpHd = 0x%p",
                         hModule->mm_stAdminAdr.mm_bModule, r->mm_stReqPendHdr.mm_hSleep);
                GDI_SYS_Wakeup(r->mm_stReqPendHdr.mm_hSleep);
            } else {
                VELR_LOG("VELR: Admin Post Reconfiguration: module = 0x%X warning: expected mm_uStatus = "
                         "GDI_STS_PENDING, found = %s",
                         hModule->mm_stAdminAdr.mm_bModule, UTL_STSNAME(r->mm_stReqPendHdr.mm_uStatus));
            }
        }
    } else {
        if (hModule->mm_uReconfigStatus != GDI_STS_OK)
            gstVELR.mm_uModulesConfiguredCount++;
        hModule->mm_uReconfigStatus = GDI_STS_OK;
    }
out:
    UTL_UNLOCK();
    return sts;
}

/* Strips the module down to its administration facility, sends it the option and sleeps until the
   answer or the time limit. The answer comes in through fnVELR_ModuleConfigurationTaken, which
   finds this call by its entry in the list of pending requests. Afterwards the discovery hook is
   run with pszComponent. */
GDI_STS fnGeneric_VELR_ModuleReconfigure(uint32_t uModuleNumber, uint32_t uConfigurationOption,
                                         const char *pszComponent)
{
    dstConfigRequestPending *req = 0;
    dstModule *m;
    dstFacility *f;
    dstSession *a;
    void *found = 0;
    GDI_STS sts, slp;

    UTL_LOCK();
    /* Removes bits that are not part of the number; with a mask of 127, 0x83 becomes 3. */
    if (M_ADDR_MASK != 255)
        uModuleNumber &= M_ADDR_MASK;
    VELR_LOG("VELR: fnGeneric_VELR_ModuleReconfigure module = 0x%X config option = 0x%X", uModuleNumber,
             uConfigurationOption);
    if (!(gstVELR.mm_uFlags & VELR_FLAG_POST_DISCOVERY)) {
        VELR_LOG("VELR: fnGeneric_VELR_ModuleReconfigure error = GDI_STS_REQUEST; initial configuration not done");
        sts = GDI_STS_REQUEST;
        goto out;
    }
    m = fnModuleFind(fnModuleByte(uModuleNumber));
    if (m == 0) {
        sts = GDI_STS_NODATA;
        goto out;
    }
    /* An unlisted option is merely logged, since the module decides what it accepts. Option 0 is
       not looked up at all. */
    if (uConfigurationOption && fnConfigOptionFind(m, uConfigurationOption) == 0)
        VELR_LOG("VELR: fnGeneric_VELR_ModuleReconfigure error: uModuleNumber = %u uConfigurationOption = 0x%X not found "
                 "but passing it to device",
                 uModuleNumber, uConfigurationOption);
    /* One reconfiguration at a time for each module: two would share the same flag and status. */
    if (m->mm_uFlags & VELR_MODULE_FLAG_CONFIGURING) {
        VELR_LOG("VELR: fnGeneric_VELR_ModuleReconfigure error = GDI_STS_BLOCKED; reconfig already underway");
        sts = GDI_STS_BLOCKED;
        goto out;
    }
    if (m->mm_uFlags & VELR_MODULE_FLAG_INACTIVE) {
        VELR_LOG("VELR: fnGeneric_VELR_ModuleReconfigure error = GDI_STS_INACTIVE; module inactive");
        sts = GDI_STS_INACTIVE;
        goto out;
    }
    m->mm_uFlags |= VELR_MODULE_FLAG_CONFIGURING;
    /* The module stops counting as configured until it answers. Setting the status to pending
       makes fnVELR_ModuleConfigurationTaken count it again. */
    if (m->mm_uReconfigStatus == GDI_STS_OK && gstVELR.mm_uModulesConfiguredCount)
        gstVELR.mm_uModulesConfiguredCount--;
    m->mm_uReconfigStatus = GDI_STS_PENDING;
    f = fnAdminFacility(m, "fnGeneric_VELR_ModuleReconfigure");
    if (f == 0) {
        m->mm_uFlags &= ~VELR_MODULE_FLAG_CONFIGURING;
        sts = GDI_STS_FAILED;
        goto out;
    }
    fnOtherFacilitiesDestroy(m);
    a = f->mm_pstSession;
    /* The kept session starts over with fresh flow control figures; credits left from the earlier
       configuration would no longer match a module that begins anew. */
    a->mm_bOutQFCStatusByte = a->mm_bOutQFCStatusMsg = 0;
    a->mm_uOutQFCCreditByte = a->mm_uOutQFCCreditMsg = a->mm_uInQFCCreditByte = 0;
    a->mm_uInQFCCreditMsg = VELR_IN_CREDIT_MSG_INITIAL;
    a->mm_bOutQFCStateCurrent = a->mm_bInQFCStateCurrent = 0;
    /* The event requests are dropped but the list stays, because the session goes on using it. */
    fnListEmpty(a->mm_pstEventRequestList);
    fnVELR_QMapReferencesRemoveAll(m);

    sts = DRO_VAK_ObjectSubordinateCreate(&gobConfigRequestPending, (void **)&req, 0, 0, 0);
    if (sts == GDI_STS_OK) {
        req->mm_stMADeviceConfigAdmin = m->mm_stAdminAdr;
        /* Status and sleep handle are set before the request is listed, since
           fnVELR_ModuleConfigurationTaken uses both as soon as it finds the entry. For the same
           reason the entry is listed before the packet is sent. */
        req->mm_stReqPendHdr.mm_uStatus = GDI_STS_PENDING;
        req->mm_stReqPendHdr.mm_pstListPending = gstVELR.mm_pstListConfigRequest;
        sts = GDI_SYS_SleepHandleGet(&req->mm_stReqPendHdr.mm_hSleep);
        if (sts == GDI_STS_OK)
            sts = DRO_VAK_ListItemAppend(gstVELR.mm_pstListConfigRequest, req, &req->mm_stReqPendHdr.mm_pLNodePendingEntry);
    }
    /* The router's own pool is preferred; the module's pool serves only when the router has none. */
    if (sts == GDI_STS_OK)
        sts = fnConfigRequestSend(m, gstVELR.mm_pstBufferPool ? gstVELR.mm_pstBufferPool : m->mm_hBufferPool,
                                  uConfigurationOption);
    if (sts != GDI_STS_OK) {
        /* Nothing is on its way to the module: it must not stay "under way". */
        m->mm_uFlags &= ~VELR_MODULE_FLAG_CONFIGURING;
        goto drop;
    }
    VELR_LOG("VELR: fnGeneric_VELR_ModuleReconfigure: module = 0x%X Sleep SlpHd = 0x%p", uModuleNumber,
             req->mm_stReqPendHdr.mm_hSleep);
    /* The result of the sleep is only logged. Whether the module answered is decided by the
       request's status below. */
    slp = GDI_SYS_Sleep(req->mm_stReqPendHdr.mm_hSleep, VELR_RECONFIGURE_TIMEOUT_MS);
    VELR_LOG("VELR: fnGeneric_VELR_ModuleReconfigure: Awake SlpHd = 0x%p Rt = %s", req->mm_stReqPendHdr.mm_hSleep,
             UTL_STSNAME(slp));
    /* The module may have been removed while we slept. */
    if (DRO_VAK_ObjectAndTypeAreValid(m, GDI_SIG_MODULE) != GDI_STS_OK) {
        /* The module must not be touched any more, but the request still belongs to this call and
           is cleaned up at drop. */
        sts = GDI_STS_NODATA;
        goto drop;
    }
    /* No answer arrived in time. The flag is cleared so that a later attempt is not refused as
       blocked. */
    if (req->mm_stReqPendHdr.mm_uStatus != GDI_STS_OK) {
        if (m->mm_uReconfigStatus == GDI_STS_PENDING)
            m->mm_uReconfigStatus = GDI_STS_TIMEOUT;
        VELR_LOG("VELR: fnGeneric_VELR_ModuleReconfigure: Admin Configuration status = %s",
                 UTL_STSNAME(m->mm_uReconfigStatus));
        m->mm_uFlags &= ~VELR_MODULE_FLAG_CONFIGURING;
        sts = m->mm_uReconfigStatus;
        goto drop;
    }
    /* Success needs both signs, the answered request and the cleared flag; with the flag still set
       the call counts as timed out. */
    if (m->mm_uFlags & VELR_MODULE_FLAG_CONFIGURING) {
        VELR_LOG("VELR: fnGeneric_VELR_ModuleReconfigure timeout: (%02X %02X %02X %02X)", VELR_MA(m->mm_stAdminAdr));
        m->mm_uFlags &= ~VELR_MODULE_FLAG_CONFIGURING;
        m->mm_uReconfigStatus = GDI_STS_TIMEOUT;
        sts = GDI_STS_TIMEOUT;
        goto drop;
    }
    sts = gstVELRHooks.mm_pfnPostDiscoveryAll ? gstVELRHooks.mm_pfnPostDiscoveryAll(pszComponent) : GDI_STS_OK;
drop:
    /* Unlinked first, so that no late answer finds the entry and wakes a handle that has been
       freed. The tests cover a setup that stopped halfway. */
    if (req) {
        if (req->mm_stReqPendHdr.mm_pLNodePendingEntry)
            DRO_VAK_ListItemRemove(gstVELR.mm_pstListConfigRequest, req->mm_stReqPendHdr.mm_pLNodePendingEntry, &found);
        req->mm_stReqPendHdr.mm_pLNodePendingEntry = 0;
        if (req->mm_stReqPendHdr.mm_hSleep)
            GDI_SYS_SleepHandleFree(req->mm_stReqPendHdr.mm_hSleep);
        DRO_VAK_ObjectDestroy(req);
    }
out:
    UTL_UNLOCK();
    return sts;
}

/* Memory figures of the trace: in use now, and the marks of the phases. */
static void fnMemoryFiguresLog(void)
{
    VELR_LOG("VELR: Memory: In Use = %u Max = %u HWM = %u PreInit = %u PostInit = %u PostDiscovery = %u",
             gstUTL.mm_stMemoryPoolRoot.mm_uAllocCur, gstUTL.mm_stMemoryPoolRoot.mm_uAllocMax,
             gstUTL.mm_stMemoryPoolRoot.mm_uAllocHighWaterMark, gstVELR.mm_uMemAllocPreInit,
             gstVELR.mm_uMemAllocPostInit, gstVELR.mm_uMemAllocPostDiscovery);
}

/* Message total of a queue, grouped in threes. */
static const char *fnQueueTotalText(PMSG_Q q, char *pszText, uint32_t uSize)
{
    /* A missing queue is shown as 0. The text is written to the caller's buffer, which is also the
       return value. */
    DRO_VAK_sprintf(pszText, uSize, "%u", q ? q->mm_uMsgTotalCount : 0u);
    DRO_VAK_StringComma(pszText, uSize);
    return pszText;
}

/* Takes effect once; later calls return at once with GDI_STS_OK. Setting the flag opens the way
   for removing and reconfiguring modules. The rest writes the found configuration to the trace. */
GDI_STS GDI_SYS_VELR_PostDiscovery(void)
{
    PLNODE mcur = 0;
    void *mitem = 0;
    uint32_t facilities = 0;
    GDI_STS sts;

    UTL_LOCK();
    if (gstVELR.mm_uFlags & VELR_FLAG_POST_DISCOVERY) {
        UTL_UNLOCK();
        return GDI_STS_OK;
    }
    gstVELR.mm_uFlags |= VELR_FLAG_POST_DISCOVERY;
    /* Taken before the trace below, which prints it and works out the memory per facility from it. */
    gstVELR.mm_uMemAllocPostDiscovery = gstUTL.mm_stMemoryPoolRoot.mm_uAllocCur;
    VELR_LOG("=======( Post Discovery Configuration )=======");
    fnMemoryFiguresLog();
    VELR_LOG("=======( Initial Device Configuration )=======");
    while (DRO_VAK_ListItemFirstNext(gstVELR.mm_pstListModules, &mcur, &mitem) == GDI_STS_OK && mcur) {
        dstModule *m = (dstModule *)mitem;
        const dstConfigBootRomVersion *v = &m->mm_stConfigBootRomVersion;
        PLNODE cur = 0;
        void *item = 0;
        uint32_t n = 0;

        DRO_VAK_ListItemCount(m->mm_pstListFacilities, &n);
        facilities += n;
        VELR_LOG("  Module: %02X  with %u facilities", m->mm_stAdminAdr.mm_bModule & M_ADDR_MASK, n);
        VELR_LOG("    Rom Version = %u.%u.%u Build = %u Auto = %u", v->mm_uVersionMajor, v->mm_uVersionMiddle,
                 v->mm_uVersionMinor, v->mm_uVersionBuild, v->mm_uVersionAutoNum);
        if (v->mm_pszVersionDate)
            VELR_LOG("    Date = %s", v->mm_pszVersionDate);
        if (v->mm_pszVersionComment)
            VELR_LOG("    Comment = %s", v->mm_pszVersionComment);
        while (DRO_VAK_ListItemFirstNext(m->mm_pstListConfigOptions, &cur, &item) == GDI_STS_OK && cur) {
            dstConfigOptionEntry *e = (dstConfigOptionEntry *)item;
            VELR_LOG("    Configuration Option: Spec = %u Desc = %s", e->mm_uConfigSpec,
                     e->mm_pszConfigDescription ? e->mm_pszConfigDescription : "");
        }
        /* The facility walk has to start from the head, which a cursor of 0 stands for. */
        cur = 0;
        while (DRO_VAK_ListItemFirstNext(m->mm_pstListFacilities, &cur, &item) == GDI_STS_OK && cur) {
            dstFacility *f = (dstFacility *)item;
            /* Two buffers, as both texts are needed in one trace call. The largest 32-bit total,
               4,294,967,295, takes 13 characters and a terminator, so 20 bytes suffice. */
            char high[20], normal[20];
            dstSession *s = f->mm_pstSession;
            VELR_LOG("    Facility: (%02X %02X %02X %02X) Msgs: High = %s Normal = %s", VELR_MA(f->mm_stMA),
                     fnQueueTotalText(s ? s->mm_pstMsgQHighOut : 0, high, sizeof(high)),
                     fnQueueTotalText(s ? s->mm_pstMsgQOut : 0, normal, sizeof(normal)));
        }
    }
    /* Guards the division. The figure is the growth since the end of initialisation, shared out in
       whole bytes: 10000 over 8 facilities gives 1250. */
    if (facilities)
        VELR_LOG("Memory Use Per Facility:\n\tTotal Facilites = %u\n\tTotal Mem Used = %u\n\tMem Per Facility = %u",
                 facilities, gstVELR.mm_uMemAllocPostDiscovery - gstVELR.mm_uMemAllocPostInit,
                 (gstVELR.mm_uMemAllocPostDiscovery - gstVELR.mm_uMemAllocPostInit) / facilities);
    sts = fnGeneric_VELR_DriverStatusRecord("Post Discovery Configuration");
    /* Only logged: the discovery is complete even if its status could not be recorded. */
    if (sts != GDI_STS_OK)
        VELR_LOG("VELR: GDI_SYS_VELR_PostDiscovery fnGeneric_VELR_DriverStatusRecord error = %s", UTL_STSNAME(sts));
    UTL_UNLOCK();
    return GDI_STS_OK;
}
