/* Start and stop of the router component: its state, address geometry,
 * lists, address index and object types at software initialisation; the
 * destruction of every module and session at termination, and of what the
 * module discovery built (pools, packet models). */
#include "velr.h"
#include "velr_hostctrl.h"

/* The buffer pools' credit hooks, routed to the credit flow control. */
static GDI_STS fnVELR_SendCredits(void *hSession)
{
    /* The hook is read at each call, so one installed after this wrapper was handed out still
       takes effect. With no hook the call counts as a success. */
    return gstVELRHooks.mm_pfnSendCredits ? gstVELRHooks.mm_pfnSendCredits(hSession) : GDI_STS_OK;
}

static GDI_STS fnVELR_CreditsLow(PBUFFER_POOL hPool)
{
    return gstVELRHooks.mm_pfnReportCreditsLow ? gstVELRHooks.mm_pfnReportCreditsLow(hPool) : GDI_STS_OK;
}

/* Builds the router state in dependency order: configuration values, array pool and machine array,
   lists, object types, then the facilities that use them. It returns at the first error. Because
   the state is zeroed first, pointers not reached by then stay null, and
   GDI_SYS_VELR_SoftwareTermination tests the lists, pools and arrays for null before destroying
   them. */
GDI_STS GDI_SYS_VELR_InitSoftware(void)
{
    PLIST *const lists[] = {&gstVELR.mm_pstListSessions,         &gstVELR.mm_pstListModules,
                            &gstVELR.mm_pstListModulesReserved,  &gstVELR.mm_pstListOnMsgAvailablePending,
                            &gstVELR.mm_pstListNames,            &gstVELR.mm_pstListCallbackExecutionPending,
                            &gstVELR.mm_pstListTimerRequests,    &gstVELR.mm_pstListTimerMaxRequests,
                            &gstVELR.mm_pstListConfigRequest};
    /* Entry i must name entry i of lists, as the error message pairs them by index. The assertion
       below compares only the lengths, not the order. */
    static const char *const names[] = {"Sessions",         "Modules",          "ModulesReserved",
                                        "OnMsgAvailable",   "Names",            "CallbackExecution",
                                        "TimerRequests",    "TimerMaxRequests", "ConfigRequest"};
    uint32_t i;
    GDI_STS sts;

    _Static_assert(sizeof(names) / sizeof(names[0]) == sizeof(lists) / sizeof(lists[0]), "one name per list");
    /* Has to precede every store into gstVELR below, since it would wipe the pointers. */
    DRO_VAK_RtMemFill(&gstVELR, 0, sizeof(gstVELR));
    fnVELR_AddressGeometrySet(gstVELRConfig.pkt_version);
    gstUTL.mm_uDriverTimeStartMS = GDI_SYS_ClockMillisecondGet();
    gstUTL.mm_uNumeratorMax = 0x028F5C28;
    gstUTL.mm_uNumeratorMax2 = 0x19999999;
    gstUTL.mm_uTimerUnitPerSec = GDI_SYS_ClockUnitGet();
    {
        /* Timer resolution: two back-to-back reads of the tick counter. */
        uint32_t t0 = kerndep_jiffies();
        /* Gives 0 when no tick falls between the two reads. */
        gstUTL.mm_uTimerIntervalMin = kerndep_jiffies() - t0;
    }
    /* The pools get the wrappers rather than the hooks themselves, so hooks may be installed later
       without touching gstUTL again. */
    gstUTL.mm_pfnSendCredits = fnVELR_SendCredits;
    gstUTL.mm_pfnReportCreditsLow = fnVELR_CreditsLow;
    fnVELR_StartupDisplays();
    VELR_LOG("=======( Pre Init Configuration )=======");
    VELR_LOG("VELR: Memory: In Use = %u Max = %u VELR Config = %u Alloc Min = %u Alloc Quanta = %u",
             gstUTL.mm_stMemoryPoolRoot.mm_uAllocCur, gstUTL.mm_stMemoryPoolRoot.mm_uAllocMax,
             gstUTL.mm_uMemoryRegNeededVelr, gstUTLConfig.tovk_mem_drv_alloc_min,
             gstUTLConfig.tovk_mem_drv_alloc_quanta);
    /* Taken before the first allocation kept in gstVELR; together with mm_uMemAllocPostInit it
       shows how much the root pool grew during initialisation. */
    gstVELR.mm_uMemAllocPreInit = gstUTL.mm_stMemoryPoolRoot.mm_uAllocCur;
    /* The arrays may use up to two thirds of the root pool's maximum. The product is formed in 64
       bits because doubling can pass 32 bits: 3,000,000,000 becomes 6,000,000,000 and then
       2,000,000,000. */
    sts = DRO_VAK_MemPoolCreate(&gstVELR.mm_pstMemPoolArrayMA, 0,
                                (uint32_t)(((uint64_t)gstUTL.mm_stMemoryPoolRoot.mm_uAllocMax * 2u) / 3u), 0, 0);
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: GDI_PHY_VELR_SystemInitialization: DRO_VAK_MemPoolCreate (MA arrays) error = %s\n",
                       UTL_STSNAME(sts));
        return sts;
    }
    VELR_LOG("VELR: GDI_SYS_InitSoftware: created MA arrays memory pool; max memory available for arrays = %u",
             gstVELR.mm_pstMemPoolArrayMA->mm_uAllocMax);
    /* The machine array is the one level that exists even when empty. Until it is set, insert,
       remove and lookup all answer GDI_STS_ADDRESS_INVALID. */
    gstVELR.mm_pstArrayMAMachine = (dstArrayMA *)DRO_VAK_MemAllocPool(gstVELR.mm_pstMemPoolArrayMA, sizeof(dstArrayMA));
    if (gstVELR.mm_pstArrayMAMachine == 0) {
        DRO_VAK_printf("VARNEL: GDI_PHY_VELR_SystemInitialization: machine MA array error = %s\n",
                       UTL_STSNAME(GDI_STS_RESOURCES));
        return GDI_STS_RESOURCES;
    }
    DRO_VAK_RtMemFill(gstVELR.mm_pstArrayMAMachine, 0, sizeof(dstArrayMA));
    gstVELR.mm_pstArrayMAMachine->mm_uSignature = GDI_SIG_ARRAYMA;
    VELR_LOG("VELR: GDI_SYS_InitSoftware: created machine MA array");
    /* This list lies outside gstVELR and so survives the zeroing above; it is created only when
       there is none yet. */
    if (gstBufferPoolsCB.mm_pstListBufferPools == 0) {
        sts = DRO_VAK_ListCreate(&gstBufferPoolsCB.mm_pstListBufferPools);
        if (sts != GDI_STS_OK) {
            DRO_VAK_printf("VARNEL: GDI_PHY_VELR_SystemInitialization: DRO_VAK_ListCreate BufferPools error = %s\n",
                           UTL_STSNAME(sts));
            return sts;
        }
    }
    for (i = 0; i < sizeof(lists) / sizeof(lists[0]); i++) {
        sts = DRO_VAK_ListCreate(lists[i]);
        if (sts != GDI_STS_OK) {
            DRO_VAK_printf("VARNEL: GDI_PHY_VELR_SystemInitialization: DRO_VAK_ListCreate %s error = %s\n",
                           names[i], UTL_STSNAME(sts));
            return sts;
        }
    }
    /* One list for each value of a module byte, so a module number can index the array directly,
       as fnGeneric_VELR_AddressListGet does. */
    for (i = 0; i < 256; i++) {
        sts = DRO_VAK_ListCreate(&gstVELR.mm_pstSessionByModuleList[i]);
        if (sts != GDI_STS_OK) {
            DRO_VAK_printf("VARNEL: GDI_PHY_VELR_SystemInitialization: DRO_VAK_ListCreate Sessions by module error = "
                           "%s\n",
                           UTL_STSNAME(sts));
            return sts;
        }
    }
    /* The request types are registered only if the object types succeeded, and the check below
       reports either failure. */
    sts = fnVELR_ObjectTypesRegister();
    if (sts == GDI_STS_OK)
        sts = fnVELR_RequestTypesRegister();
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: GDI_PHY_VELR_SystemInitialization: DRO_VAK_ObjectTypeRegister error = %s\n",
                       UTL_STSNAME(sts));
        return sts;
    }
    /* The host-control facility: its types and its hooks into the router. */
    sts = fnVELR_HostControlInit();
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: GDI_PHY_VELR_SystemInitialization: fnVELR_HostControlInit error = %s\n",
                       UTL_STSNAME(sts));
        return sts;
    }
    /* Credit flow control and the administration protocol. */
    sts = fnVELR_FlowControlInit();
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: GDI_PHY_VELR_SystemInitialization: fnVELR_FlowControlInit error = %s\n",
                       UTL_STSNAME(sts));
        return sts;
    }
    fnVELR_AdminInit();
    gstVELR.mm_uFacilityNext = gstVELR.mm_uChannelNext = gstVELR.mm_uModuleNext = 1;
    gstVELR.mm_uMemAllocPostInit = gstUTL.mm_stMemoryPoolRoot.mm_uAllocCur;
    return GDI_STS_OK;
}

/* Destroys a buffer pool the router made and forgets it. */
static void fnPoolDrop(PBUFFER_POOL *phPool)
{
    /* A pointer that fails the type check is only cleared. A destroy error is logged and the
       pointer is cleared all the same, so termination carries on. */
    if (*phPool && DRO_VAK_ObjectAndTypeAreValid(*phPool, GDI_SIG_BUFFERPOOL) == GDI_STS_OK) {
        GDI_STS sts = DRO_VAK_ObjectDestroy(*phPool);
        if (sts != GDI_STS_OK)
            VELR_LOG("VELR: GDI_SYS_VELR_SoftwareTermination buffer pool destroy error = %s", UTL_STSNAME(sts));
    }
    *phPool = 0;
}

/* Tears down from users to resources: modules and sessions, timers, buffer pools, lists, then the
   address index. With minimal cleanup configured it does nothing and reports success. A module or
   session that cannot be destroyed ends the work at once, leaving the later resources in place;
   pool errors are only logged and do not change the result. */
GDI_STS GDI_SYS_VELR_SoftwareTermination(void)
{
    void *item = 0;
    GDI_STS sts = GDI_STS_OK;
    uint32_t i;
    PBUFFER_POOL adminPool = 0, hostPool = 0;
    dstSession *host = 0;

    if (gstVELRConfig.tovk_minimal_cleanup)
        return GDI_STS_OK;
    UTL_LOCK();
    /* The receive pools of the router's own sessions go after them. */
    if (gstVELR.mm_pstSessionAdmin &&
        DRO_VAK_ObjectAndTypeAreValid(gstVELR.mm_pstSessionAdmin, GDI_SIG_SESSION) == GDI_STS_OK) {
        /* The pool handles are copied now because the sessions holding them are gone when the
           pools are dropped. The host-control pool is noted only if its session has no owner and
           the pool differs from the administration one, so the same pool is not noted twice. The
           nested lookup locks again, which the recursive driver lock permits. */
        adminPool = gstVELR.mm_pstSessionAdmin->mm_hBufferPool;
        if (fnGeneric_VELR_SessionHandleFromMAGet(gstVELR.mm_stMAHostControl, &host) == GDI_STS_OK && host &&
            host->mm_pvOwner == 0 && host->mm_hBufferPool != adminPool)
            hostPool = host->mm_hBufferPool;
    }
    /* Modules first (each takes its facilities and sessions with it). */
    while (gstVELR.mm_pstListModules && gstVELR.mm_pstListModules->mm_pLNodeFirst) {
        /* The loop rereads the first node each time, so it ends only because destroying a module
           also takes it off this list. */
        sts = DRO_VAK_ObjectDestroy(gstVELR.mm_pstListModules->mm_pLNodeFirst->mm_vpListObject);
        if (sts != GDI_STS_OK)
            goto out;
    }
    while (gstVELR.mm_pstListModulesReserved && gstVELR.mm_pstListModulesReserved->mm_pLNodeFirst) {
        sts = DRO_VAK_ObjectDestroy(gstVELR.mm_pstListModulesReserved->mm_pLNodeFirst->mm_vpListObject);
        if (sts != GDI_STS_OK)
            goto out;
    }
    while (gstVELR.mm_pstListSessions && gstVELR.mm_pstListSessions->mm_pLNodeLast) {
        item = gstVELR.mm_pstListSessions->mm_pLNodeLast->mm_vpListObject;
        /* Keeps the administration session until last. With the list A, B, administration, the
           last entry is passed over for A, then for B, and is destroyed once it stands alone. */
        if (item == gstVELR.mm_pstSessionAdmin && gstVELR.mm_pstListSessions->mm_uItemCountCurrent > 1)
            item = gstVELR.mm_pstListSessions->mm_pLNodeFirst->mm_vpListObject;
        sts = DRO_VAK_ObjectDestroy(item);
        if (sts != GDI_STS_OK)
            goto out;
    }
    /* Timers still armed go without calling their callbacks. A cancel
     * context that a requester holds for one stays the requester's to
     * destroy; it finds its request gone and answers GDI_STS_NODATA. */
    while (gstVELR.mm_pstListTimerRequests && DRO_VAK_ListItemRemoveFirst(gstVELR.mm_pstListTimerRequests, &item) ==
                                                  GDI_STS_OK && item) {
        ((dstRequestPendingHdr *)item)->mm_pLNodePendingEntry = 0;
        /* The removal above already took the list node away, so the request's pointer to it was
           cleared first and the destroy cannot follow a stale node. */
        DRO_VAK_ObjectDestroy(item);
    }
    while (gstVELR.mm_pstListTimerMaxRequests &&
           DRO_VAK_ListItemRemoveFirst(gstVELR.mm_pstListTimerMaxRequests, &item) == GDI_STS_OK && item) {
        ((dstRequestPendingHdr *)item)->mm_pLNodePendingEntry = 0;
        /* The result can be ignored here: the request is already off the list, so the loop
           advances even if the destroy fails. */
        DRO_VAK_ObjectDestroy(item);
    }
    gstVELR.mm_uTimerRequestIDScheduled = 0;
    gstVELR.mm_pstSessionAdmin = 0;
    /* The local copies are dropped only now that no session is left to receive into these pools. */
    fnPoolDrop(&hostPool);
    fnPoolDrop(&adminPool);
    fnPoolDrop(&gstVELR.mm_pstBufferPoolHostControl);
    fnPoolDrop(&gstVELR.mm_pstBufferPoolNonReserve);
    /* This second reference must be compared before fnPoolDrop clears mm_pstBufferPool; afterwards
       it would no longer match and would keep pointing at the destroyed pool. */
    if (gstUTL.mm_pstBufferPoolVELR == gstVELR.mm_pstBufferPool)
        gstUTL.mm_pstBufferPoolVELR = 0;
    fnPoolDrop(&gstVELR.mm_pstBufferPool);
    fnVELR_PacketModelsDestroy();
    if (gobTimerRequestPending.mm_pstObjectTypeInDriverMemory) {
        /* The pool is detached from the type before it is destroyed, so the type never refers to a
           destroyed pool. The pending requests were destroyed above. */
        PMEMORY_POOL timers = gobTimerRequestPending.mm_pstObjectTypeInDriverMemory->mm_pstObjectTypeMemoryPool;
        gobTimerRequestPending.mm_pstObjectTypeInDriverMemory->mm_pstObjectTypeMemoryPool = 0;
        if (timers)
            DRO_VAK_MemPoolDestroy(timers);
    }
    {
        /* The same set as in GDI_SYS_VELR_InitSoftware; a list added there must be added here too.
           Clearing each pointer makes a repeated termination skip it. */
        PLIST *const lists[] = {&gstVELR.mm_pstListSessions,         &gstVELR.mm_pstListModules,
                                &gstVELR.mm_pstListModulesReserved,  &gstVELR.mm_pstListOnMsgAvailablePending,
                                &gstVELR.mm_pstListNames,            &gstVELR.mm_pstListCallbackExecutionPending,
                                &gstVELR.mm_pstListTimerRequests,    &gstVELR.mm_pstListTimerMaxRequests,
                                &gstVELR.mm_pstListConfigRequest};
        for (i = 0; i < sizeof(lists) / sizeof(lists[0]); i++)
            if (*lists[i]) {
                DRO_VAK_ListDestroy(*lists[i]);
                *lists[i] = 0;
            }
    }
    for (i = 0; i < 256; i++)
        if (gstVELR.mm_pstSessionByModuleList[i]) {
            DRO_VAK_ListDestroy(gstVELR.mm_pstSessionByModuleList[i]);
            gstVELR.mm_pstSessionByModuleList[i] = 0;
        }
    if (gstVELR.mm_pstArrayMAMachine) {
        /* Clearing the signature marks the array as dead for the index walks, which check it at
           each level. The array came from mm_pstMemPoolArrayMA, so it is freed before that pool is
           destroyed. */
        gstVELR.mm_pstArrayMAMachine->mm_uSignature = 0;
        DRO_VAK_MemFree(gstVELR.mm_pstArrayMAMachine);
        gstVELR.mm_pstArrayMAMachine = 0;
    }
    if (gstVELR.mm_pstMemPoolArrayMA) {
        DRO_VAK_MemPoolDestroy(gstVELR.mm_pstMemPoolArrayMA);
        gstVELR.mm_pstMemPoolArrayMA = 0;
    }
/* Success and failure both leave through here, so the lock is released on either path. */
out:
    UTL_UNLOCK();
    return sts;
}
