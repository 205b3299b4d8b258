/* The router's own entry points of the driver start-up: memory sizing,
 * module discovery (the router's addresses, pools, its administration and
 * host-control sessions, the packet models), reconfiguration, and the
 * rebuild of the router's addresses after the packet version changed.
 *
 * The packet models are the administration packets the router sends over
 * and over (configuration request, credit reports, flow-control start,
 * queue-map drop). Each is the model object of a packet-segment type: a
 * segment appended to a message with that type starts as a byte copy of the
 * model, so the sender fills in only the fields that vary. */
#include "velr.h"

/* The size in each of these descriptors is a segment header plus the packet bytes, and
   fnPktModelFill gets the packet length back by subtracting the header. Changing a size here
   therefore also changes the length fields written into that model. */
OBJECT_TYPE gobPktConfigModel =
    DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_TOVKPACKETSEGMENT, "PKT Config Model",
                             (uint32_t)sizeof(GDI_SEGMENT) + VELR_PKT_CONFIG_SIZE, 0, 0, 0, 0, 0);
/* Its fill stops at the command byte, so this model carries no credit item. It also has a
   signature of its own, while the other four models share the packet-segment signature. */
OBJECT_TYPE gobPktFlowControlModel =
    DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_PKTFCMODEL, "PKT Flow Control Model",
                             (uint32_t)sizeof(GDI_SEGMENT) + VELR_PKT_FLOW_CONTROL_SIZE, 0, 0, 0, 0, 0);
OBJECT_TYPE gobPktFlowCntrlStartModel =
    DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_TOVKPACKETSEGMENT, "PKT Flow Cntrl Start Model",
                             (uint32_t)sizeof(GDI_SEGMENT) + VELR_PKT_FLOW_CNTRL_START_SIZE, 0, 0, 0, 0, 0);
/* fnDropSend appends a segment of this type and then writes only the two addresses that differ
   from one withdrawal to the next, plus the router's own. */
OBJECT_TYPE gobPktQMapDropModel =
    DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_TOVKPACKETSEGMENT, "PKT QMap Drop Model",
                             (uint32_t)sizeof(GDI_SEGMENT) + VELR_PKT_QMAP_DROP_SIZE, 0, 0, 0, 0, 0);
/* fnReportStart appends segments of this type with a size that has room for several items. The
   first credit item comes from the model; fnReportItemAdd clones the later ones from that first
   item. */
OBJECT_TYPE gobPktFCReceiveModel =
    DRO_VAK_OBJECT_TYPE_INIT(GDI_SIG_TOVKPACKETSEGMENT, "PKT FC Receive Model",
                             (uint32_t)sizeof(GDI_SEGMENT) + VELR_PKT_FC_RECEIVE_SIZE, 0, 0, 0, 0, 0);

/* Holds the values a reconfiguration is to bring in. GDI_SYS_VELR_Reconfigure takes the credit
   poll interval from here and nothing else. */
dstVELRConfig gstVELRNewConfig;

/* Buffer pool figures: limit, smallest and largest allocation, unit. */
#define VELR_POOL_ROUTER 512000u, 32u, 64000u, 8u
/* Each macro expands to four call arguments. In all five pools the largest allocation is an eighth
   of the limit, as in 512000 / 8 = 64000. */
#define VELR_POOL_NONRESERVE 512000u, 32u, 64000u, 8u
#define VELR_POOL_HOSTCONTROL 307200u, 32u, 38400u, 8u
/* This pool and the host-control pool are both created under the non-reserve pool: 307200 + 192000
   = 499200, which stays below that pool's limit of 512000. */
#define VELR_POOL_ADMIN_SESSION 192000u, 32u, 24000u, 8u
#define VELR_POOL_HOSTCONTROL_SESSION 153600u, 32u, 19200u, 8u

/* The packet models in one table: type, packet size. */
static OBJECT_TYPE *const gapobPktModels[] = {
    &gobPktConfigModel,         /* configuration request */
    &gobPktFlowControlModel,    /* credit report header */
    &gobPktFlowCntrlStartModel, /* start of flow control */
    &gobPktQMapDropModel,       /* withdrawal of an address */
    &gobPktFCReceiveModel,      /* credit report with one item */
};

/* The version is read from the address mask, not from gstVELRConfig.pkt_version: any mask other
   than 255 counts as version 0. fnPktModelFill picks its flag byte by this answer. */
static int fnPktVersion0(void)
{
    return M_ADDR_MASK != 255;
}

/* ---- trampolines: the protocol handlers may be installed after the
 * sessions exist ---- */

static void fnAdminOnMsgAvailable(dstSession *hSession)
{
    /* The hook is looked up at each call, so a handler installed after the session was created
       takes effect at the next message. Without one the call does nothing, and nothing here
       removes the message. */
    if (gstVELRHooks.mm_pfnAdminOnMsgAvailable)
        gstVELRHooks.mm_pfnAdminOnMsgAvailable(hSession);
}

static void fnHostControlOnMsgAvailable(dstSession *hSession)
{
    if (gstVELRHooks.mm_pfnHostControlOnMsgAvailable)
        gstVELRHooks.mm_pfnHostControlOnMsgAvailable(hSession);
}

/* ---- object types ---- */

/* A descriptor whose registered copy is not in this driver's registered
 * list is left over from an earlier run (its memory is gone): forget it. */
void fnVELR_ObjectTypeStaleForget(OBJECT_TYPE *t)
{
    PLNODE cur = 0;
    void *item = 0;

    /* A descriptor that holds no registered copy has nothing to forget. */
    if (t->mm_pstObjectTypeInDriverMemory == 0)
        return;
    /* The walk compares addresses and never reads through the saved pointer, because the memory
       behind it may no longer exist. A match means the copy belongs to this run and everything is
       kept. */
    while (DRO_VAK_ListItemFirstNext(gstUTL.mm_pstListObjectsRegistered, &cur, &item) == GDI_STS_OK && cur)
        if (item == t->mm_pstObjectTypeInDriverMemory)
            return;
    /* Pool and model pointers go together with the copy, since they date from the same earlier
       run. PacketModelsBuild would otherwise take an old model for a usable one. */
    t->mm_pstObjectTypeInDriverMemory = 0;
    t->mm_pstObjectTypeMemoryPool = 0;
    t->mm_vpModelObject = 0;
    /* The counters describe objects of the earlier run, so they restart at zero. */
    t->mm_uObjectsCurrent = t->mm_uObjectsTotal = t->mm_uObjectsCurrentHWM = t->mm_uObjectsNotUsingMemory = 0;
}

/* Registers the descriptors in table order and stops at the first failure; those registered before
   it stay registered. A repeated call succeeds, because GDI_STS_ALREADY_DONE counts as success. It
   has to run before fnVELR_PacketModelsBuild, which refuses a model type that has no registered
   copy. The flow-control extension type is not in this table: fnVELR_FlowControlInit registers it. */
GDI_STS fnVELR_ObjectTypesRegister(void)
{
    OBJECT_TYPE *const types[] = {
        &gobModule,        &gobFacility,           &gobSession,          &gobPktConfigModel,
        &gobPktFlowControlModel, &gobPktFlowCntrlStartModel, &gobPktQMapDropModel, &gobPktFCReceiveModel,
        &gobMsgRequestPending, &gobMemRequestPending, &gobQMapReference, &gobTovkPacketSegment,
        &gobBufferPool,    &gobModuleReserved,     &gobCommandContext,   &gobTagListContext,
        &gobMsgBuildContext, &gobQMapFCMsgGen,     &gobConfigOptionEntry, &gobTimerRequestPending,
        &gobCallbackContext, &gobConfigRequestPending, &gobCallbackMultiRequestContext, &gobMemRequestCBPending,
        &gobTovPktRequestCBLink, &gobMsgRequestCBPending,
    };
    uint32_t i;
    GDI_STS sts;

    for (i = 0; i < sizeof(types) / sizeof(types[0]); i++) {
        /* This comes before the registration, so that a pointer from an earlier run is not
           mistaken for a current one. */
        fnVELR_ObjectTypeStaleForget(types[i]);
        sts = DRO_VAK_ObjectTypeRegister(types[i]);
        if (sts != GDI_STS_OK && sts != GDI_STS_ALREADY_DONE)
            return sts;
    }
    return GDI_STS_OK;
}

/* ---- packet models ---- */

/* Writes a model's packet bytes for the current packet version and
 * administration address (destination 0). */
static void fnPktModelFill(OBJECT_TYPE *t, uint8_t *p)
{
    /* The two values differ in bit 0x04, which is set for packet versions other than 0. The
       configuration request below uses the same pair without bit 0x40. */
    uint8_t flags = fnPktVersion0() ? 0x60 : 0x64;
    /* The packet length follows from the descriptor. A credit report with one item is a 15-byte
       head plus a 22-byte item, so n is 37. */
    uint32_t n = t->mm_uObjectTypeSizeMin - (uint32_t)sizeof(GDI_SEGMENT);

    /* Clearing first leaves the destination (bytes 3 to 6) and the values that senders fill in
       later at zero. */
    DRO_VAK_RtMemFill(p, 0, n);
    /* The length at the start does not count its own two bytes: 37 gives 35, the base figure
       fnReportSend uses. */
    DRO_VAK_RtPutLe16(p, n - 2);
    p[2] = flags;
    /* The router's address is copied into the model, so a change of mm_stMAAdmin calls for a new
       fill, as in GDI_PHY_VELR_ReinitVELRAddrs. */
    DRO_VAK_RtMemCopy(p + 7, &gstVELR.mm_stMAAdmin, 4);
    /* The second length counts from the verb at byte 13 to the end: 37 - 13 = 24. */
    DRO_VAK_RtPutLe16(p + 11, n - 13);
    if (t == &gobPktConfigModel) {
        p[2] = fnPktVersion0() ? 0x20 : 0x24;
        p[13] = GDI_TOVK_VERB_REQUEST;
        p[14] = ADMIN_CONFIGURATION_REQUEST;
        /* A parameter starts with a length that leaves out its own byte, then id, class and value.
           Length 3 therefore takes four bytes, and the next parameter starts at 15 + 4 = 19. */
        p[15] = 3, p[16] = ADMIN_MACHINE_ID_PAR, p[17] = 0, p[18] = (uint8_t)gstVELRConfig.machine_id;
        p[19] = 3, p[20] = ADMIN_MODULE_ID_PAR, p[21] = 0, p[22] = 0;
        p[23] = 3, p[24] = ADMIN_CONFIGURATION_SPEC_PAR, p[25] = 0, p[26] = 0;
    } else if (t == &gobPktFlowCntrlStartModel) {
        p[13] = GDI_TOVK_VERB_START;
        p[14] = ADMIN_FLOW_CONTROL_MODE;
    } else if (t == &gobPktQMapDropModel) {
        p[13] = GDI_TOVK_VERB_REQUEST;
        p[14] = ADMIN_DROP_TOVK_ADDR_REQUEST;
        /* Length 6 covers id, class and a four-byte address. The address itself stays zero here
           until fnDropSend writes it. */
        p[15] = 6, p[16] = ADMIN_SUPPORTED_ADDRESS_PAR, p[17] = 0;
    } else {
        /* Credit report: the header alone, or with one item. */
        p[13] = GDI_TOVK_VERB_EVENT;
        p[14] = ADMIN_FLOW_CONTROL_STATUS_EVENT;
        if (t == &gobPktFCReceiveModel) {
            uint8_t *it = p + 15;
            /* The outer length 21 is the 22-byte item less its own length byte. Inside follow the
               address (7 bytes from 3), the free bytes (7 from 10) and the free packets (5 from
               17): 3 + 7 + 7 + 5 = 22. The values thus sit at offsets 6, 13 and 20, which
               fnReportItemAdd relies on. */
            it[0] = 21, it[1] = ADMIN_CREDIT_INFO_PAR, it[2] = TOVK_TAG_CLASS_LIST;
            it[3] = 6, it[4] = ADMIN_SUPPORTED_ADDRESS_PAR, it[5] = 0;
            it[10] = 6, it[11] = ADMIN_FREE_BYTES_PAR, it[12] = TOVK_TAG_CLASS_LONG;
            it[17] = 4, it[18] = ADMIN_FREE_PACKETS_PAR, it[19] = TOVK_TAG_CLASS_SHORT;
            /* This packet count is a starting value; fnReportItemAdd overwrites it in each item it
               places. */
            DRO_VAK_RtPutLe16(it + 20, 0x8000);
        }
    }
}

/* Creates the models that are missing and refills the existing ones in place, so it can run again
   after the packet version or the administration address has changed. On a failure the models
   handled before it stay built. */
GDI_STS fnVELR_PacketModelsBuild(void)
{
    uint32_t i;
    GDI_STS sts = GDI_STS_OK;

    UTL_LOCK();
    for (i = 0; i < sizeof(gapobPktModels) / sizeof(gapobPktModels[0]); i++) {
        OBJECT_TYPE *t = gapobPktModels[i];
        /* The model hangs on the registered copy of the type, not on the static descriptor, so the
           types must be registered first. */
        OBJECT_TYPE *copy = t->mm_pstObjectTypeInDriverMemory;
        void *model;
        if (copy == 0) {
            sts = GDI_STS_NOT_REGISTERED;
            break;
        }
        model = (void *)copy->mm_vpModelObject;
        if (model == 0) {
            sts = DRO_VAK_ObjectSubordinateCreate(t, &model, 0, 0, 0);
            if (sts != GDI_STS_OK)
                break;
            ((GDI_SEGMENT *)model)->mm_pvMessageHeader = 0;
        }
        /* The packet bytes start right behind the segment header, which the fill leaves alone. */
        fnPktModelFill(t, (uint8_t *)model + sizeof(GDI_SEGMENT));
        /* A new model is attached only once its bytes are complete; on a rebuild this stores the
           same pointer again. */
        copy->mm_vpModelObject = model;
    }
    UTL_UNLOCK();
    return sts;
}

void fnVELR_PacketModelsDestroy(void)
{
    uint32_t i;

    UTL_LOCK();
    for (i = 0; i < sizeof(gapobPktModels) / sizeof(gapobPktModels[0]); i++) {
        OBJECT_TYPE *copy = gapobPktModels[i]->mm_pstObjectTypeInDriverMemory;
        void *model;
        /* Types without a copy or a model are passed over, so the function may run after a partial
           build or twice in a row. */
        if (copy == 0 || copy->mm_vpModelObject == 0)
            continue;
        model = (void *)copy->mm_vpModelObject;
        /* The type lets go of the model before the object is destroyed, so that no later append
           copies from freed memory. */
        copy->mm_vpModelObject = 0;
        DRO_VAK_ObjectDestroy(model);
    }
    UTL_UNLOCK();
}

/* ---- entry points ---- */

GDI_STS GDI_SYS_VELR_InitMemoryNeeded(uint32_t *puRegular, uint32_t *puDMA)
{
    /* The sum is kept in 64 bits because either part may exceed the 32-bit result. */
    uint64_t nodes = gstVELRConfig.tovk_lnode_init, total;

    if (puRegular == 0 || puDMA == 0)
        return GDI_STS_INVALID_VALUE;
    /* The node pool never starts below 1024 nodes, whatever is configured. */
    if (nodes < 1024)
        nodes = 1024;
    /* Both figures are configuration values: counted in 64 bits, so that
     * a figure too large for the 32-bit sizing is refused, not wrapped. */
    total = (uint64_t)gstVELRConfig.tovk_velr_mem_min * 1024u + nodes * sizeof(LNODE);
    /* A tovk_velr_mem_min of 4194304 gives 4194304 * 1024 = 4294967296 for that part alone, one
       more than 32 bits can hold. On this path the caller's two variables are left unwritten. */
    if (total > 0xFFFFFFFFu) {
        VELR_LOG("VELR: GDI_SYS_VELR_InitMemoryNeeded error = %s", UTL_STSNAME(GDI_STS_OVERFLOW));
        return GDI_STS_OVERFLOW;
    }
    *puRegular = (uint32_t)total;
    *puDMA = 0;
    /* The need is also recorded in gstUTL, and mm_uMemDeclared marks that figure as given. */
    gstUTL.mm_uMemoryRegNeededVelr = *puRegular;
    gstUTL.mm_uMemDeclared = 1;
    return GDI_STS_OK;
}

/* Channel and module are 1 in both of the router's addresses; the facility tells them apart. Three
   bytes pass through fnVELR_AddrByteStore while the machine byte is stored as it is. After a
   version switch the addresses are built afresh with this function. */
static TOVKANOR_ADDRESS fnRouterAddress(uint8_t bFacility)
{
    TOVKANOR_ADDRESS a;
    a.mm_bFacility = fnVELR_AddrByteStore(bFacility);
    a.mm_bChannel = fnVELR_AddrByteStore(1);
    a.mm_bModule = fnVELR_AddrByteStore(1);
    a.mm_bMachine = (uint8_t)gstVELRConfig.machine_id;
    return a;
}

/* Creates one of the router's own sessions at an address with a handler
 * and a receive pool. */
static GDI_STS fnRouterSessionCreate(TOVKANOR_ADDRESS stMA, PFN_SESSION_CALLBACK pfnHandler, PBUFFER_POOL hPool,
                                     dstSession **phSession)
{
    dstSessionParm parm;
    GDI_STS sts;

    /* Fields not set below must read as zero, since the structure lives on the stack. */
    DRO_VAK_RtMemFill(&parm, 0, sizeof(parm));
    parm.mm_stSession.mm_stMASupported = stMA;
    parm.mm_stSession.mm_pfnSession_OnMsgAvailable = pfnHandler;
    parm.mm_pfnMsgQInServer_OnMsgAvailable = fnGenericQIn_OnMsgAvailable;
    sts = fnVELR_SessionCreate(&parm, phSession);
    /* The pool is attached only to a session that exists. On a failure it still belongs to the
       caller, and GDI_SYS_VELR_ModuleDiscovery then destroys it. */
    if (sts == GDI_STS_OK)
        (*phSession)->mm_hBufferPool = hPool;
    return sts;
}

/* The order matters: the router's address goes into the admin session and the models, and each
   pool is created under one made earlier. A failing step ends the function with its status, after
   giving back the pool made for that step alone; what earlier steps set up stays. The driver lock
   is held throughout. */
GDI_STS GDI_SYS_VELR_ModuleDiscovery(void)
{
    PMEMORY_POOL timers = 0;
    PBUFFER_POOL adminPool = 0, hostPool = 0;
    dstSession *host = 0;
    GDI_STS sts;

    UTL_LOCK();
    gstVELR.mm_stMAAdmin = fnRouterAddress(VELR_FACILITY_ADMIN);
    gstVELR.mm_uFacilityNext = gstVELR.mm_uChannelNext = gstVELR.mm_uModuleNext = 1;
    gstVELR.mm_uFlowControlPollingInterval = gstVELRConfig.tovk_velr_recv_fc_poll_interval;

    /* Timer requests get a pool of their own, limited to a quarter of the root pool's maximum: a
       root of 8000000 bytes gives 2000000. */
    sts = DRO_VAK_MemPoolCreate(&timers, 0, gstUTL.mm_stMemoryPoolRoot.mm_uAllocMax / 4u, 0, 0);
    /* If the pool cannot be tied to the timer type, nothing else refers to it, so it is destroyed
       here. */
    if (sts == GDI_STS_OK && (sts = DRO_VAK_ObjectTypeMemoryPoolSet(&gobTimerRequestPending, timers)) != GDI_STS_OK)
        DRO_VAK_MemPoolDestroy(timers);
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: GDI_PHY_VELR_SystemInitialization: DRO_VAK_MemPoolCreate (timers) error = %s\n",
                       UTL_STSNAME(sts));
        goto out;
    }

    sts = DRO_VAK_BufferPoolCreate(&gstVELR.mm_pstBufferPool, 0, VELR_POOL_ROUTER, 0, 0, 0);
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: GDI_PHY_VELR_SystemInitialization: DRO_VAK_BufferPoolCreate 1 error = %s\n",
                       UTL_STSNAME(sts));
        goto out;
    }
    gstUTL.mm_pstBufferPoolVELR = gstVELR.mm_pstBufferPool;
    /* The pools nest: non-reserve lies under the router's pool, host control and the admin
       session's pool under non-reserve, and the host session's pool under host control. */
    sts = DRO_VAK_BufferPoolCreate(&gstVELR.mm_pstBufferPoolNonReserve, gstVELR.mm_pstBufferPool->mm_pstMemoryPool,
                                   VELR_POOL_NONRESERVE, 0, 0, 0);
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: GDI_PHY_VELR_SystemInitialization: DRO_VAK_BufferPoolCreate 2 error = %s\n",
                       UTL_STSNAME(sts));
        goto out;
    }
    sts = DRO_VAK_BufferPoolCreate(&gstVELR.mm_pstBufferPoolHostControl,
                                   gstVELR.mm_pstBufferPoolNonReserve->mm_pstMemoryPool, VELR_POOL_HOSTCONTROL, 0, 0,
                                   0);
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: GDI_PHY_VELR_SystemInitialization: DRO_VAK_BufferPoolCreate 3 error = %s\n",
                       UTL_STSNAME(sts));
        goto out;
    }

    sts = DRO_VAK_BufferPoolCreate(&adminPool, gstVELR.mm_pstBufferPoolNonReserve->mm_pstMemoryPool,
                                   VELR_POOL_ADMIN_SESSION, 0, 0, 0);
    if (sts == GDI_STS_OK) {
        sts = fnRouterSessionCreate(gstVELR.mm_stMAAdmin, fnAdminOnMsgAvailable, adminPool,
                                    &gstVELR.mm_pstSessionAdmin);
        if (sts != GDI_STS_OK)
            DRO_VAK_ObjectDestroy(adminPool);
    }
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: GDI_PHY_VELR_SystemInitialization: DRO_VAK_ObjectCreate (Admin) error = %s\n",
                       UTL_STSNAME(sts));
        goto out;
    }

    gstVELR.mm_stMAHostControl = fnRouterAddress(VELR_FACILITY_HOST_CTRL);
    sts = DRO_VAK_BufferPoolCreate(&hostPool, gstVELR.mm_pstBufferPoolHostControl->mm_pstMemoryPool,
                                   VELR_POOL_HOSTCONTROL_SESSION, 0, 0, 0);
    if (sts == GDI_STS_OK) {
        /* This handle is not kept in gstVELR; GDI_PHY_VELR_ReinitVELRAddrs finds the session again
           through mm_stMAHostControl. */
        sts = fnRouterSessionCreate(gstVELR.mm_stMAHostControl, fnHostControlOnMsgAvailable, hostPool, &host);
        if (sts != GDI_STS_OK)
            DRO_VAK_ObjectDestroy(hostPool);
    }
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: GDI_PHY_VELR_SystemInitialization: DRO_VAK_ObjectCreate (Host Ctrl) error = %s\n",
                       UTL_STSNAME(sts));
        goto out;
    }

    sts = fnVELR_PacketModelsBuild();
    if (sts != GDI_STS_OK) {
        DRO_VAK_printf("VARNEL: GDI_PHY_VELR_SystemInitialization: packet models error = %s\n", UTL_STSNAME(sts));
        goto out;
    }
    VELR_LOG("VELR: GDI_SYS_InitSoftware Completed: version %u.%u", VELR_VERSION_MAJOR, VELR_VERSION_MINOR);
    VELR_LOG("=======( Post Init Configuration )=======");
    VELR_LOG("VELR: Memory: In Use = %u Max = %u PreInit = %u", gstUTL.mm_stMemoryPoolRoot.mm_uAllocCur,
             gstUTL.mm_stMemoryPoolRoot.mm_uAllocMax, gstVELR.mm_uMemAllocPreInit);
    /* The figure is taken before the reservation hook runs, so anything that hook allocates is not
       in it. */
    gstVELR.mm_uMemAllocPostInit = gstUTL.mm_stMemoryPoolRoot.mm_uAllocCur;

    if (gstVELRHooks.mm_pfnReserveInitialModNums) {
        sts = gstVELRHooks.mm_pfnReserveInitialModNums();
        if (sts != GDI_STS_OK) {
            DRO_VAK_printf("VARNEL: Error reserving module_numbers.\n");
            goto out;
        }
    }
out:
    UTL_UNLOCK();
    return sts;
}

/* Both copies of the interval change together. A poll that is already scheduled keeps its time,
   because fnSessionScheduleTimeout reads the interval only when it plans the next one. The result
   is GDI_STS_OK even when a zero was ignored. */
GDI_STS GDI_SYS_VELR_Reconfigure(void)
{
    uint32_t v = gstVELRNewConfig.tovk_velr_recv_fc_poll_interval;

    UTL_LOCK();
    if (v == 0) {
        /* An unset value would make the credit poll run without pause. */
        VELR_LOG("VELR: GDI_SYS_VELR_Reconfigure tovk_velr_recv_fc_poll_interval = 0 ignored; kept %u",
                 gstVELRConfig.tovk_velr_recv_fc_poll_interval);
    } else {
        gstVELRConfig.tovk_velr_recv_fc_poll_interval = v;
        gstVELR.mm_uFlowControlPollingInterval = v;
    }
    UTL_UNLOCK();
    return GDI_STS_OK;
}

/* Switches the packet version (the transport's switch when installed) and
 * keeps the router's copy of it. */
static void fnPktVersionSet(uint32_t uVersion)
{
    /* An installed hook replaces the local geometry switch; the two are never both called. The
       configuration copy is updated either way. */
    if (gstVELRHooks.mm_pfnSetPktVersion)
        gstVELRHooks.mm_pfnSetPktVersion(uVersion);
    else
        fnVELR_AddressGeometrySet(uVersion);
    gstVELRConfig.pkt_version = uVersion;
}

/* Expects gstVELRConfig.pkt_version to hold the new version already. The old sessions are looked
   up under the previous version, and the new ones are created under the new version with the same
   pools. The models and the module reservations follow. */
GDI_STS GDI_PHY_VELR_ReinitVELRAddrs(uint32_t uPktVersionPrevious)
{
    /* Must be read first: the switch below overwrites the configuration value. */
    uint32_t now = gstVELRConfig.pkt_version;
    dstSession *host = 0, *admin;
    PBUFFER_POOL hostPool, adminPool;
    PLNODE cur = 0;
    void *item = 0;
    GDI_STS sts;

    UTL_LOCK();
    fnPktVersionSet(uPktVersionPrevious);
    sts = fnGeneric_VELR_SessionHandleFromMAGet(gstVELR.mm_stMAHostControl, &host);
    if (sts == GDI_STS_OK && host == 0)
        sts = GDI_STS_NODATA;
    admin = gstVELR.mm_pstSessionAdmin;
    if (sts == GDI_STS_OK)
        sts = DRO_VAK_ObjectAndTypeAreValid(admin, GDI_SIG_SESSION);
    if (sts != GDI_STS_OK) {
        VELR_LOG("GDI_PHY_VELR_ReinitVELRAddrs: Unable to find host control session, error = %s", UTL_STSNAME(sts));
        /* Nothing has been destroyed yet, so putting the new version back is all that is needed
           here. */
        fnPktVersionSet(now);
        goto out;
    }
    hostPool = host->mm_hBufferPool;
    adminPool = admin->mm_hBufferPool;
    /* The pools are detached so that they outlive the two sessions and can be handed to their
       successors. */
    host->mm_hBufferPool = admin->mm_hBufferPool = 0;
    DRO_VAK_ObjectDestroy(host);
    DRO_VAK_ObjectDestroy(admin);
    gstVELR.mm_pstSessionAdmin = 0;
    fnPktVersionSet(now);

    gstVELR.mm_stMAAdmin = fnRouterAddress(VELR_FACILITY_ADMIN);
    sts = fnRouterSessionCreate(gstVELR.mm_stMAAdmin, fnAdminOnMsgAvailable, adminPool, &gstVELR.mm_pstSessionAdmin);
    if (sts != GDI_STS_OK) {
        VELR_LOG("GDI_PHY_VELR_ReinitVELRAddrs: DRO_VAK_ObjectCreate (Admin) error = %s", UTL_STSNAME(sts));
        goto out;
    }
    gstVELR.mm_stMAHostControl = fnRouterAddress(VELR_FACILITY_HOST_CTRL);
    sts = fnRouterSessionCreate(gstVELR.mm_stMAHostControl, fnHostControlOnMsgAvailable, hostPool, &host);
    if (sts != GDI_STS_OK) {
        VELR_LOG("GDI_PHY_VELR_ReinitVELRAddrs: DRO_VAK_ObjectCreate (Host Ctrl) error = %s", UTL_STSNAME(sts));
        goto out;
    }
    /* The models hold the version's flag byte and the admin address, both of which have just
       changed. */
    sts = fnVELR_PacketModelsBuild();
    if (sts != GDI_STS_OK)
        goto out;

    /* Reservations: the configured ones go under the previous version;
     * what is left changes its bit 7; the configured ones come back. */
    if (gstVELRHooks.mm_pfnUnreserveInitialModNums) {
        fnPktVersionSet(uPktVersionPrevious);
        sts = gstVELRHooks.mm_pfnUnreserveInitialModNums();
        fnPktVersionSet(now);
        /* GDI_STS_NODATA is not treated as a failure. */
        if (sts != GDI_STS_OK && sts != GDI_STS_NODATA)
            goto out;
    }
    /* Check every reservation before changing any. */
    if (now == 0 && uPktVersionPrevious != 0)
        while (DRO_VAK_ListItemFirstNext(gstVELR.mm_pstListModulesReserved, &cur, &item) == GDI_STS_OK && cur)
            if (((dstModuleReserved *)item)->mm_uModuleId > 127) {
                /* Ids above 127 have bit 7 set already. Module 0x85 (133) would become the same as
                   module 5 once the bit is set, so the change is refused. */
                VELR_LOG("GDI_PHY_VELR_ReinitVELRAddrs: Reserved module %X cannot map from packet version 1 to "
                         "packet version 0",
                         ((dstModuleReserved *)item)->mm_uModuleId);
                sts = GDI_STS_ADDRESS_INVALID;
                goto out;
            }
    /* The checking loop may have used the cursor, so the walk starts over. */
    cur = 0;
    /* Ids change only when exactly one of the two versions is 0; going from version 1 to 2 leaves
       them alone. */
    while ((now == 0) != (uPktVersionPrevious == 0) &&
           DRO_VAK_ListItemFirstNext(gstVELR.mm_pstListModulesReserved, &cur, &item) == GDI_STS_OK && cur) {
        dstModuleReserved *r = (dstModuleReserved *)item;
        /* Module 5 becomes 0x85 on the way to version 0, and 0x85 becomes 5 on the way back. */
        if (now == 0)
            r->mm_uModuleId |= 0x80u;
        else
            r->mm_uModuleId &= 0x7Fu;
    }
    /* The configured numbers are reserved last, with the new version in force and the remaining
       ids already converted. */
    sts = gstVELRHooks.mm_pfnReserveInitialModNums ? gstVELRHooks.mm_pfnReserveInitialModNums() : GDI_STS_OK;
out:
    UTL_UNLOCK();
    return sts;
}
