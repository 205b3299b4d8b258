/* Start and stop of the router component: its state, address geometry,
 * lists, address index and object types at software initialisation; the
 * destruction of every session at termination. */
#include "velr.h"

GDI_STS GDI_SYS_VELR_InitSoftware(void)
{
    PLIST *const lists[] = {&gstVELR.mm_pstListSessions,         &gstVELR.mm_pstListModules,
                            &gstVELR.mm_pstListModulesReserved,  &gstVELR.mm_pstListOnMsgAvailablePending,
                            &gstVELR.mm_pstListNames,            &gstVELR.mm_pstListCallbackExecutionPending,
                            &gstVELR.mm_pstListTimerRequests,    &gstVELR.mm_pstListTimerMaxRequests,
                            &gstVELR.mm_pstListConfigRequest};
    uint32_t i;
    GDI_STS sts;

    DRO_VAK_RtMemFill(&gstVELR, 0, sizeof(gstVELR));
    fnVELR_AddressGeometrySet(gstVELRConfig.pkt_version);
    gstUTL.mm_uDriverTimeStartMS = GDI_SYS_ClockMillisecondGet();
    gstUTL.mm_uNumeratorMax = 0x028F5C28;
    gstUTL.mm_uNumeratorMax2 = 0x19999999;
    gstUTL.mm_uTimerUnitPerSec = GDI_SYS_ClockUnitGet();
    gstVELR.mm_uMemAllocPreInit = gstUTL.mm_stMemoryPoolRoot.mm_uAllocCur;
    sts = DRO_VAK_MemPoolCreate(&gstVELR.mm_pstMemPoolArrayMA, 0,
                                (uint32_t)(((uint64_t)gstUTL.mm_stMemoryPoolRoot.mm_uAllocMax * 2u) / 3u), 0, 0);
    if (sts != GDI_STS_OK)
        return sts;
    VELR_LOG("VELR: GDI_SYS_InitSoftware: created MA arrays memory pool; max memory available for arrays = %u",
             gstVELR.mm_pstMemPoolArrayMA->mm_uAllocMax);
    gstVELR.mm_pstArrayMAMachine = (dstArrayMA *)DRO_VAK_MemAllocPool(gstVELR.mm_pstMemPoolArrayMA, sizeof(dstArrayMA));
    if (gstVELR.mm_pstArrayMAMachine == 0)
        return GDI_STS_RESOURCES;
    DRO_VAK_RtMemFill(gstVELR.mm_pstArrayMAMachine, 0, sizeof(dstArrayMA));
    gstVELR.mm_pstArrayMAMachine->mm_uSignature = GDI_SIG_ARRAYMA;
    VELR_LOG("VELR: GDI_SYS_InitSoftware: created machine MA array");
    for (i = 0; i < sizeof(lists) / sizeof(lists[0]); i++) {
        sts = DRO_VAK_ListCreate(lists[i]);
        if (sts != GDI_STS_OK) {
            DRO_VAK_printf("VARNEL: GDI_PHY_VELR_SystemInitialization: DRO_VAK_ListCreate %u error = %s\n", i,
                           UTL_STSNAME(sts));
            return sts;
        }
    }
    for (i = 0; i < 256; i++) {
        sts = DRO_VAK_ListCreate(&gstVELR.mm_pstSessionByModuleList[i]);
        if (sts != GDI_STS_OK) {
            DRO_VAK_printf("VARNEL: GDI_PHY_VELR_SystemInitialization: DRO_VAK_ListCreate Sessions by module error = "
                           "%s\n",
                           UTL_STSNAME(sts));
            return sts;
        }
    }
    {
        OBJECT_TYPE *const types[] = {&gobModule, &gobFacility, &gobSession, &gobModuleReserved};
        for (i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
            sts = DRO_VAK_ObjectTypeRegister(types[i]);
            if (sts != GDI_STS_OK && sts != GDI_STS_ALREADY_DONE)
                return sts;
        }
    }
    sts = fnVELR_RequestTypesRegister();
    if (sts != GDI_STS_OK)
        return sts;
    gstVELR.mm_uFacilityNext = gstVELR.mm_uChannelNext = gstVELR.mm_uModuleNext = 1;
    gstVELR.mm_uMemAllocPostInit = gstUTL.mm_stMemoryPoolRoot.mm_uAllocCur;
    return GDI_STS_OK;
}

GDI_STS GDI_SYS_VELR_SoftwareTermination(void)
{
    void *item = 0;
    GDI_STS sts = GDI_STS_OK;
    uint32_t i;

    if (gstVELRConfig.tovk_minimal_cleanup)
        return GDI_STS_OK;
    UTL_LOCK();
    /* Modules first (each takes its facilities and sessions with it). */
    while (gstVELR.mm_pstListModules && gstVELR.mm_pstListModules->mm_pLNodeFirst) {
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
        if (item == gstVELR.mm_pstSessionAdmin && gstVELR.mm_pstListSessions->mm_uItemCountCurrent > 1)
            item = gstVELR.mm_pstListSessions->mm_pLNodeFirst->mm_vpListObject;
        sts = DRO_VAK_ObjectDestroy(item);
        if (sts != GDI_STS_OK)
            goto out;
    }
    /* Timers still armed report their cancellation. */
    while (gstVELR.mm_pstListTimerRequests && DRO_VAK_ListItemRemoveFirst(gstVELR.mm_pstListTimerRequests, &item) ==
                                                  GDI_STS_OK && item) {
        ((dstRequestPendingHdr *)item)->mm_pLNodePendingEntry = 0;
        DRO_VAK_ObjectDestroy(item);
    }
    while (gstVELR.mm_pstListTimerMaxRequests &&
           DRO_VAK_ListItemRemoveFirst(gstVELR.mm_pstListTimerMaxRequests, &item) == GDI_STS_OK && item) {
        ((dstRequestPendingHdr *)item)->mm_pLNodePendingEntry = 0;
        DRO_VAK_ObjectDestroy(item);
    }
    gstVELR.mm_uTimerRequestIDScheduled = 0;
    {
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
        gstVELR.mm_pstArrayMAMachine->mm_uSignature = 0;
        DRO_VAK_MemFree(gstVELR.mm_pstArrayMAMachine);
        gstVELR.mm_pstArrayMAMachine = 0;
    }
    if (gstVELR.mm_pstMemPoolArrayMA) {
        DRO_VAK_MemPoolDestroy(gstVELR.mm_pstMemPoolArrayMA);
        gstVELR.mm_pstMemPoolArrayMA = 0;
    }
out:
    UTL_UNLOCK();
    return sts;
}
