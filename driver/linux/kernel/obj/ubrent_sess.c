/* Access sessions, virtual modules and channel ordinals.
 *
 * The access-session table binds user processes to router sessions. A record
 * is free (no router session), live (router session present) or in use (live
 * and reserved by a running request). Creation takes a free record, gives it
 * an address (requested, dense or router-assigned) and its own send and
 * receive pools; destruction optionally resets the board channel the session
 * was associated with, then frees everything but the association and the
 * address, which later association scans still read.
 *
 * A virtual module is a process that registers itself as a router module:
 * every router session of the module gets a queue record on the module's
 * ring, and the rings of active queues tell the module's one receiver where
 * traffic waits.
 *
 * Channel ordinals number the channels of every module densely, so that user
 * space can use them as unit numbers; a module keeps its range across later
 * discovery passes.
 *
 * Everything runs under the recursive driver lock. */
#include "ubrent.h"
#include "ubrent_io.h"
#include "velr_hostctrl.h"

/* ---- component state ---- */

ubrent_config gstUbrentConfig = {32768u, 10240u, 10240u, 0u, 0u, 0};
ubrent_config gstUbrentNewConfig = {32768u, 10240u, 10240u, 0u, 0u, 0};

access_session_info **tovk_access_sessions;
uint32_t tovk_num_access_sessions;
tovk_open_count *open_counts;
uint32_t tovk_dense_app_module;
uint32_t cur_app_facility = 2;
uint32_t cur_app_channel = 2;
PBUFFER_POOL apl_pdm_high_prio_pool;
PBUFFER_POOL default_apl_vm_bufferpool;
tovk_channel_ordinal *channel_ordinals;
uint32_t num_unit_ordinals;
tovk_ord_info ord_info[256];

/* Most ordinals one module may receive when it is first numbered. */
#define UBRENT_MODULE_ORDINALS_MAX 10000u
/* Facility whose lone session does not make a channel count. */
#define UBRENT_FACILITY_NOT_A_CHANNEL 8u

#define UB_LOG(...) DRO_VAK_HistoryAddStringFmt(0, 0, 0, __VA_ARGS__)
#define UB_LOGC(...) DRO_VAK_HistoryAddStringFmt_printf(0, 0, 0, __VA_ARGS__)
#define UB_ALOG(as, ...) DRO_VAK_HistoryAddStringFmt(0, fnLogModule(as), fnLogChannel(as), __VA_ARGS__)

/* The automatic channel-reset packet: length 13, priority flag, destination
 * {ADMIN, channel, module, machine}, reply address, command length 2, verb
 * REQUEST, administration request CHANNEL_RESET. */
static const uint8_t gabAutoResetTemplate[UBRENT_AUTO_RESET_PKT_LEN] = {
    0x0D, 0x00, 0x40, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x0A, 0x06};

/* Texts about a session go to the history of its address; while the
 * address has none (a creation that failed before making it), to the
 * driver's own. */
static int fnAddressHasRing(const access_session_info *as)
{
    const uint8_t *r = 0;
    uint32_t s, e;
    return DRO_VAK_HistoryBufGet(&r, as->m_addr.mm_bModule, as->m_addr.mm_bChannel, &s, &e) != 0;
}

static uint32_t fnLogModule(const access_session_info *as)
{
    return fnAddressHasRing(as) ? as->m_addr.mm_bModule : 0;
}

static uint32_t fnLogChannel(const access_session_info *as)
{
    return fnAddressHasRing(as) ? as->m_addr.mm_bChannel : 0;
}

static uint8_t fnByteMasked(uint8_t b)
{
    return (uint8_t)(b & M_ADDR_MASK);
}

static int fnPktVersion0(void)
{
    return M_ADDR_MASK != 255;
}

/* A selector in the form the router keeps addresses (bit 7 of facility,
 * channel and module set under packet version 0). */
static TOVKANOR_ADDRESS fnRouterForm(uint8_t f, uint8_t c, uint8_t m, uint8_t mach)
{
    TOVKANOR_ADDRESS a;
    a.mm_bFacility = fnVELR_AddrByteStore(f);
    a.mm_bChannel = fnVELR_AddrByteStore(c);
    a.mm_bModule = fnVELR_AddrByteStore(m);
    a.mm_bMachine = mach;
    return a;
}

int check_addr_match(const TOVKANOR_ADDRESS *pstA, const TOVKANOR_ADDRESS *pstB)
{
    const uint8_t *a = (const uint8_t *)pstA, *b = (const uint8_t *)pstB;
    uint32_t i;

    for (i = 0; i < 4; i++) {
        uint8_t x = fnByteMasked(a[i]), y = fnByteMasked(b[i]);
        if (x != y && x != M_ADDR_WILDCARD && y != M_ADDR_WILDCARD)
            return 0;
    }
    return 1;
}

int find_app_session(const TOVKANOR_ADDRESS *pstAddr)
{
    uint32_t i;
    int found = -1;

    GDI_SYS_LockAll();
    for (i = 0; i < tovk_num_access_sessions && tovk_access_sessions; i++) {
        const access_session_info *as = tovk_access_sessions[i];
        if (as && as->m_addr.mm_bFacility == pstAddr->mm_bFacility &&
            as->m_addr.mm_bChannel == pstAddr->mm_bChannel && as->m_addr.mm_bModule == pstAddr->mm_bModule &&
            as->m_addr.mm_bMachine == pstAddr->mm_bMachine) {
            found = (int)i;
            break;
        }
    }
    GDI_SYS_UnlockAll();
    return found;
}

access_session_info *ubrent_session_get(uint32_t hSession)
{
    if (tovk_access_sessions == 0 || hSession >= tovk_num_access_sessions)
        return 0;
    return tovk_access_sessions[hSession];
}

/* The association of a record as an address {wildcard, channel, module, machine}. */
static TOVKANOR_ADDRESS fnAssocAddr(const access_session_info *as)
{
    TOVKANOR_ADDRESS a;
    a.mm_bFacility = M_ADDR_WILDCARD;
    a.mm_bChannel = (uint8_t)as->dest_addr_chan;
    a.mm_bModule = (uint8_t)as->dest_addr_mod;
    a.mm_bMachine = (uint8_t)as->dest_addr_mach;
    return a;
}

int ubrent_session_for_channel(uint32_t uModule, uint32_t uChannel, uint32_t uMachine)
{
    TOVKANOR_ADDRESS want;
    uint32_t i;
    int found = -1;

    want.mm_bFacility = M_ADDR_WILDCARD;
    want.mm_bChannel = (uint8_t)uChannel;
    want.mm_bModule = (uint8_t)uModule;
    want.mm_bMachine = (uint8_t)uMachine;
    GDI_SYS_LockAll();
    for (i = 0; i < tovk_num_access_sessions && tovk_access_sessions; i++) {
        const access_session_info *as = tovk_access_sessions[i];
        TOVKANOR_ADDRESS have;
        if (as == 0 || as->SessionHandle == 0)
            continue;
        have = fnAssocAddr(as);
        if (check_addr_match(&want, &have)) {
            found = (int)i;
            break;
        }
    }
    GDI_SYS_UnlockAll();
    return found;
}

int ubrent_any_session_live(void)
{
    uint32_t i;
    int live = 0;

    GDI_SYS_LockAll();
    for (i = 0; i < tovk_num_access_sessions && tovk_access_sessions; i++)
        if (tovk_access_sessions[i] && tovk_access_sessions[i]->SessionHandle) {
            live = 1;
            break;
        }
    GDI_SYS_UnlockAll();
    return live;
}

void ubrent_ordinals_forget(void)
{
    GDI_SYS_LockAll();
    num_unit_ordinals = 0;
    if (channel_ordinals)
        DRO_VAK_RtMemFill(channel_ordinals, 0, UBRENT_ORDINALS_MAX * sizeof(tovk_channel_ordinal));
    DRO_VAK_RtMemFill(ord_info, 0, sizeof(ord_info));
    GDI_SYS_UnlockAll();
}

/* ---- the table ---- */

/* Adds UBRENT_SESSIONS_GROWTH zeroed records. 0, GDI_STS_RESOURCES past the
 * table's capacity, GDI_STS_MEMORY_SIZE when memory runs out (the records
 * made so far stay). */
static GDI_STS fnTableGrow(uint32_t uCount)
{
    uint32_t i;

    if (tovk_num_access_sessions + uCount > UBRENT_SESSIONS_MAX)
        return GDI_STS_RESOURCES;
    for (i = 0; i < uCount; i++) {
        access_session_info *as = (access_session_info *)DRO_VAK_MemAlloc(sizeof(access_session_info));
        if (as == 0)
            return GDI_STS_MEMORY_SIZE;
        DRO_VAK_RtMemFill(as, 0, sizeof(*as));
        tovk_access_sessions[tovk_num_access_sessions++] = as;
    }
    return GDI_STS_OK;
}

/* Zeroes a record from process_id to its end. */
static void fnRecordClear(access_session_info *as)
{
    uint8_t *from = (uint8_t *)&as->process_id;
    DRO_VAK_RtMemFill(from, 0, (uint32_t)((uint8_t *)(as + 1) - from));
}

static void fnCopyBack(void *pvUser, const void *pvRec, uint32_t uSize, uint32_t uCode, int *pnErrno)
{
    if (tovk_lin64_CopyInOut(pvRec, pvUser, uSize, 0, uCode) != 0)
        *pnErrno = UBRENT_EFAULT;
}

/* ---- creation ---- */

/* Whether a facility byte is the router's host control. A reply address
 * there is the router's own (module 1, channel 1) or, on an application's
 * channel, put in front of it by the process that holds the channel on a
 * packet to itself (ubrent_reply_addr_check: a timer expiry, a line
 * alert); no application session holds one, so a host-control reply
 * address never stands for another process's session. */
static int fnIsHostControlFacility(uint8_t bFacility)
{
    return fnVELR_AddrByteStore(bFacility) == fnVELR_AddrByteStore(VELR_FACILITY_HOST_CTRL);
}

/* The next automatic {facility, channel} of the dense application module
 * (the host-control facility left out). */
static void fnDenseAdvance(void)
{
    cur_app_channel++;
    if (cur_app_channel >= M_ADDR_WILDCARD) {
        cur_app_channel = 2;
        cur_app_facility++;
        if (fnIsHostControlFacility((uint8_t)cur_app_facility))
            cur_app_facility++;
        if (cur_app_facility >= M_ADDR_WILDCARD)
            cur_app_facility = 2;
    }
}

/* Registers the process as the virtual module numbered by the module byte. */
static GDI_STS fnVirtualModuleRegister(access_session_info *as, uint32_t uModule)
{
    GDI_STS sts;

    if (gstVELRConfig.pkt_version == 0) {
        UB_LOGC("Virtual module creation attempt w/packet version 0. Upgrade to board boot ROM required.");
        goto fail;
    }
    if (uModule < 2 || uModule > 127) {
        UB_LOGC("Invalid virtual module number requested (%X)", uModule);
        goto fail;
    }
    sts = fnGenericVELR_ModuleDiscovered(&as->m_addr, default_apl_vm_bufferpool, GDI_APL_PDM_VM_OnMsgAvailable,
                                         GDI_APL_PDM_VM_OnSessionDestroy, GDI_APL_PDM_VM_OnSessionCreate, as, as,
                                         &as->vm_info.mod_handle, uModule, 1);
    if (sts != GDI_STS_OK) {
        UB_LOGC("Error from ModuleDiscovered (requesting 0x%X): %s", uModule, DRO_VAK_GetString_GDI_STS(sts));
        as->vm_info.mod_handle = 0;
        goto fail;
    }
    return GDI_STS_OK;
fail:
    UB_LOG("Session Create for virtual module 0x%x failed.", uModule);
    return GDI_STS_RESOURCES;
}

int ubrent_session_create(uintptr_t uProcessKey, void *pvUserArg)
{
    tovk_session_create_destroy rec;
    access_session_info *as = 0;
    uint32_t idx = 0, i, uPool = 0, uStartFacility = 0;
    int nErrno = 0, nAutomatic = 0, nVirtual;
    TOVKANOR_ADDRESS req;
    GDI_STS sts, reason;

    if (tovk_lin64_CopyInOut(pvUserArg, &rec, sizeof(rec), 1, TOVK_SESSION_CREATE) != 0)
        return UBRENT_EFAULT;
    rec.err = GDI_STS_OK;
    GDI_SYS_LockAll();
    if (tovk_access_sessions == 0) {
        /* The component is not initialised (or already terminated). */
        rec.err = GDI_STS_INIT;
        goto out_copy;
    }

    /* 1. A free record, growing the table when there is none. */
    for (i = 0; i < tovk_num_access_sessions; i++)
        if (tovk_access_sessions[i]->SessionHandle == 0 && tovk_access_sessions[i]->in_use == 0 &&
            tovk_access_sessions[i]->vm_info.mod_handle == 0)
            break;
    if (i == tovk_num_access_sessions) {
        uint32_t before = tovk_num_access_sessions;
        sts = fnTableGrow(UBRENT_SESSIONS_GROWTH);
        if (sts == GDI_STS_RESOURCES) {
            UB_LOGC("Session Create: Too many access sessions created.");
            rec.err = GDI_STS_RESOURCES;
            goto out_copy;
        }
        if (sts != GDI_STS_OK) {
            UB_LOG("MemAlloc failure for access sessions");
            rec.err = GDI_STS_MEMORY_SIZE;
            goto out_copy;
        }
        UB_LOG("Increasing access session count from %u to %u", before, tovk_num_access_sessions);
        i = before;
    }
    idx = i;
    as = tovk_access_sessions[idx];
    DRO_VAK_RtMemFill(as, 0, sizeof(*as));

    /* 2, 3. Virtual module and destination-buffer option. */
    nVirtual = (rec.options & UBRENT_OPT_VIRTUAL_MODULE) != 0;
    if (nVirtual) {
        sts = fnVirtualModuleRegister(as, rec.our_addr.mm_bModule);
        if (sts != GDI_STS_OK) {
            rec.err = sts;
            goto out_copy;
        }
    }
    if (rec.options & UBRENT_OPT_DEST_BUFFER)
        as->vm_info.mod_num = 1;

    /* 4. Reserve the record for the caller. */
    as->in_use = 1;
    as->process_id = uProcessKey;

    /* 5. The address. */
    req = rec.our_addr;
    if (!nVirtual) {
        if (req.mm_bFacility || req.mm_bChannel || req.mm_bModule || req.mm_bMachine) {
            if (tovk_dense_app_module && req.mm_bModule == tovk_dense_app_module) {
                as->m_addr = req;
                UB_ALOG(as, "App requested dense app module");
                sts = GDI_STS_ADDRESS_IN_USE;
                goto fail;
            }
            /* Module 1, channel 1 is the router's own (administration,
             * host control): host-control events from there are the
             * driver's, whatever the facility a sender puts in its reply
             * address, so no application may hold an address there. */
            if (fnVELR_AddrByteStore(req.mm_bModule) == fnVELR_AddrByteStore(1) &&
                fnVELR_AddrByteStore(req.mm_bChannel) == fnVELR_AddrByteStore(1)) {
                as->m_addr = req;
                UB_ALOG(as, "App requested the router's channel");
                sts = GDI_STS_ADDRESS_IN_USE;
                goto fail;
            }
            if (fnIsHostControlFacility(req.mm_bFacility)) {
                as->m_addr = req;
                UB_ALOG(as, "App requested the host-control facility");
                sts = GDI_STS_ADDRESS_IN_USE;
                goto fail;
            }
            if (req.mm_bMachine == 0)
                req.mm_bMachine = (uint8_t)gstVELRConfig.machine_id;
        } else if (tovk_dense_app_module) {
            nAutomatic = 1;
            uStartFacility = cur_app_facility;
        }
    }

    /* 6. The router session. */
    for (;;) {
        if (nVirtual) {
            sts = fnGeneric_VELR_SessionHandleFromMAGet(as->m_addr, &as->SessionHandle);
            if (sts != GDI_STS_OK) {
                UB_ALOG(as, "GDI_APL_VELR_SessionHandleFromMAGet ret %s", DRO_VAK_GetString_GDI_STS(sts));
                as->SessionHandle = 0;
            }
            break;
        }
        if (nAutomatic) {
            req.mm_bFacility = (uint8_t)cur_app_facility;
            req.mm_bChannel = (uint8_t)cur_app_channel;
            req.mm_bModule = (uint8_t)tovk_dense_app_module;
            req.mm_bMachine = (uint8_t)gstVELRConfig.machine_id;
        }
        reason = GDI_STS_OK;
        sts = GDI_APL_VELR_DatagramSessionCreate(&as->SessionHandle, &req, &as->m_addr, 0, 0, 0, as, &reason);
        if (sts == GDI_STS_SERVER)
            sts = reason;
        if (sts == GDI_STS_OK) {
            fnGeneric_VELR_SessionServerCallbackSet(as->SessionHandle, GDI_APL_PDM_OnServerCallback);
            break;
        }
        as->SessionHandle = 0;
        if (nAutomatic && sts == GDI_STS_ADDRESS_IN_USE) {
            fnDenseAdvance();
            if (cur_app_facility == uStartFacility && cur_app_channel == 2) {
                as->m_addr = req;
                UB_ALOG(as, "Couldn't find free fac/chan in dense app");
                break;
            }
            continue;
        }
        as->m_addr = req;
        UB_ALOG(as, "DataGramSessionCreate ret %s", DRO_VAK_GetString_GDI_STS(sts));
        break;
    }
    if (sts != GDI_STS_OK)
        goto fail;

    /* 7. The next automatic address starts on the following channel. */
    if (nAutomatic)
        fnDenseAdvance();

    /* 8. Index, address and the session's own pools. */
    rec.hSession = idx;
    rec.our_addr = as->m_addr;
    if (!nVirtual) {
        uPool = rec.buf_size > gstUbrentConfig.tovk_app_out_buf_size ? rec.buf_size
                                                                       : gstUbrentConfig.tovk_app_out_buf_size;
        sts = DRO_VAK_BufferPoolCreate(&as->BufferPoolHandle_out, 0, uPool, 0, UBRENT_POOL_ALLOC_MAX, 0, 1, 0, 0);
        if (sts != GDI_STS_OK) {
            as->BufferPoolHandle_out = 0;
            UB_ALOG(as, "Session Create: Error allocating send buffer pool");
            goto fail_destroy;
        }
        sts = DRO_VAK_BufferPoolCreate(&as->BufferPoolHandle_in, 0, uPool, 0, UBRENT_POOL_ALLOC_MAX, 0, 1, 0, 0);
        if (sts != GDI_STS_OK) {
            as->BufferPoolHandle_in = 0;
            UB_ALOG(as, "Session Create: Error allocating receive buffer pool");
            goto fail_destroy;
        }
    }

    /* 9. Options, the router session's pool, the address as user space sees
     * it, the application history. */
    as->options = rec.options;
    if (as->BufferPoolHandle_in)
        fnGeneric_VELR_SessionBufferPoolSet(as->SessionHandle, as->BufferPoolHandle_in);
    if (fnPktVersion0()) {
        as->m_addr.mm_bModule &= 0x7F;
        as->m_addr.mm_bChannel &= 0x7F;
        rec.our_addr = as->m_addr;
    }
    DRO_VAK_HistoryBufAllocApl(as->m_addr.mm_bModule, as->m_addr.mm_bChannel);

    /* 10. Volume monitoring. */
    if (rec.vol_mon_upper_thresh != 0 && rec.vol_mon_upper_thresh <= uPool) {
        uint32_t low = rec.vol_mon_lower_thresh > VELR_FC_MONITOR_LOW_MIN ? rec.vol_mon_lower_thresh
                                                                          : VELR_FC_MONITOR_LOW_MIN;
        sts = fnGeneric_VELR_SessionFlowControlVolumeMonitorOn(as->SessionHandle, low, rec.vol_mon_upper_thresh);
        UB_ALOG(as, "VolumeMonitor ret %s.", DRO_VAK_GetString_GDI_STS(sts));
    }

    /* 11. Done. */
    UB_LOG("Created session (%02X %02X %02X %02X) w/index %d, bufsize %d", VELR_MA(as->m_addr), (int)idx,
           (int)uPool);
    as->in_use = 0;
    goto out_copy;

fail_destroy:
    as->in_use = 0;
    free_access_session_resources(as);
    rec.err = sts;
    goto out_copy;
fail:
    if (as->vm_info.mod_handle) {
        fnGeneric_VELR_ModuleDestroy(as->vm_info.mod_handle->mm_stAdminAdr.mm_bModule & M_ADDR_MASK);
        as->vm_info.mod_handle = 0;
    }
    as->SessionHandle = 0;
    as->in_use = 0;
    as->process_id = 0;
    rec.err = sts;
out_copy:
    GDI_SYS_UnlockAll();
    fnCopyBack(pvUserArg, &rec, sizeof(rec), TOVK_SESSION_CREATE, &nErrno);
    return nErrno;
}

/* ---- destruction ---- */

/* Purges the queues of every session serving the associated channel and
 * sends the channel-reset request to the board. */
static GDI_STS fnAutoReset(access_session_info *as)
{
    TOVKANOR_ADDRESS sel = fnRouterForm(M_ADDR_WILDCARD, (uint8_t)as->dest_addr_chan, (uint8_t)as->dest_addr_mod,
                                        (uint8_t)as->dest_addr_mach);
    PLIST list = 0;
    PLNODE cur = 0;
    void *item = 0;
    GDI_MESSAGE *msg = 0;
    uint8_t *pkt = 0;
    GDI_STS sts, last = GDI_STS_OK;

    UB_ALOG(as, "Performing Auto-Reset");
    if (DRO_VAK_ListCreate(&list) == GDI_STS_OK) {
        if (fnGeneric_VELR_AddressListGet(list, sel) != GDI_STS_OK) {
            UB_ALOG(as, "MsgPurge destination session(s) not found");
        } else {
            while (DRO_VAK_ListItemFirstNext(list, &cur, &item) == GDI_STS_OK && cur) {
                dstSession *s = (dstSession *)item;
                if (fnByteMasked(s->mm_stMASupported.mm_bFacility) == UBRENT_FACILITY_NOT_A_CHANNEL)
                    continue;
                sts = fnGeneric_VELR_MsgPurge(s, 0, 0);
                if (sts != GDI_STS_OK) {
                    UB_ALOG(as, "MsgPurge ret %s", DRO_VAK_GetString_GDI_STS(sts));
                    last = sts;
                }
            }
        }
        DRO_VAK_ListItemRemoveAll(list);
        DRO_VAK_ListDestroy(list);
    }

    sts = GDI_STS_MEMORY_SIZE;
    if (as->BufferPoolHandle_out)
        sts = DRO_VAK_TovPktAlloc(as->BufferPoolHandle_out, &msg, (void **)&pkt, 0, UBRENT_AUTO_RESET_PKT_LEN);
    if (sts != GDI_STS_OK && apl_pdm_high_prio_pool)
        sts = DRO_VAK_TovPktAlloc(apl_pdm_high_prio_pool, &msg, (void **)&pkt, 0, UBRENT_AUTO_RESET_PKT_LEN);
    if (sts != GDI_STS_OK) {
        UB_ALOG(as, "Auto-Reset PktAlloc ret %s", DRO_VAK_GetString_GDI_STS(sts));
        return sts;
    }
    DRO_VAK_RtMemCopy(pkt, gabAutoResetTemplate, UBRENT_AUTO_RESET_PKT_LEN);
    pkt[4] = (uint8_t)as->dest_addr_chan;
    pkt[5] = (uint8_t)as->dest_addr_mod;
    pkt[6] = (uint8_t)as->dest_addr_mach;
    DRO_VAK_RtMemCopy(pkt + 7, &gstVELR.mm_stMAAdmin, 4);
    if (fnPktVersion0()) {
        pkt[3] |= 0x80;
        pkt[4] |= 0x80;
        pkt[5] |= 0x80;
        pkt[7] |= 0x80;
        pkt[8] |= 0x80;
        pkt[9] |= 0x80;
    }
    sts = GDI_APL_VELR_MsgSend(msg);
    if (sts != GDI_STS_OK) {
        UB_ALOG(as, "Auto-Reset MsgSend ret %s", DRO_VAK_GetString_GDI_STS(sts));
        DRO_VAK_BufferFree(msg);
        return sts;
    }
    UB_ALOG(as, "Auto-Reset command sent");
    return last;
}

GDI_STS free_access_session_resources(access_session_info *as)
{
    GDI_STS sts, last = GDI_STS_OK;
    int nIndex = -1;
    uint32_t i;

    if (as == 0)
        return GDI_STS_INVALID_VALUE;
    GDI_SYS_LockAll();
    for (i = 0; i < tovk_num_access_sessions; i++)
        if (tovk_access_sessions[i] == as) {
            nIndex = (int)i;
            break;
        }

    /* 1. */
    UB_ALOG(as, "Destroying session (%02X %02X %02X %02X)", VELR_MA(as->m_addr));

    /* 2. Automatic reset of the associated channel (channel 1 is the
     * module's administration channel and never reset). */
    if ((as->options & UBRENT_OPT_AUTO_RESET) && as->dest_addr_chan >= 2 && as->dest_addr_mod != 0 &&
        fnGeneric_VELR_ModuleStateGet(as->dest_addr_mod, 0) == GDI_STS_OK) {
        sts = fnAutoReset(as);
        if (sts != GDI_STS_OK)
            last = sts;
    }

    /* 3. The pending asynchronous operation and a saved packet (the
     * traffic side owns that state and its cancellation). */
    if (as->async_context || as->saved_async_msg) {
        sts = ubrent_io_async_reset(as);
        if (sts != GDI_STS_OK)
            last = sts;
    }

    /* 4. The virtual module (also one already dead but still registered as
     * an inactive module), or the router session. */
    if (as->vm_info.mod_handle || (as->vm_info.dead && as->SessionHandle)) {
        uint32_t uModule = as->m_addr.mm_bModule & 0x7Fu;
        if (as->vm_info.mod_handle)
            uModule = as->vm_info.mod_handle->mm_stAdminAdr.mm_bModule & M_ADDR_MASK;
        /* The module goes first, with all its sessions: whoever watches one
         * of them hears SESSION_TERM ("removed"). Making the module inactive
         * first would suspend its administration session, and the watchers
         * would hear SESSION_SUSP ("died") and then nothing, although the
         * module is gone for good. Marking it inactive afterwards only
         * matters when the router refused the destruction (before the first
         * post-discovery); otherwise the module no longer exists. */
        sts = fnGeneric_VELR_ModuleDestroy(uModule);
        if (sts != GDI_STS_OK && sts != GDI_STS_NODATA) {
            UB_ALOG(as, "ModuleDestroy ret %s", DRO_VAK_GetString_GDI_STS(sts));
            last = sts;
        }
        if (!as->vm_info.dead) {
            as->vm_info.dead = 1;
            if (sts != GDI_STS_OK)
                fnGeneric_VELR_ModuleStateSet(uModule, GDI_SESSION_STATE_INACTIVE);
        }
        as->vm_info.mod_handle = 0;
        as->SessionHandle = 0;
    } else if (as->SessionHandle) {
        sts = GDI_APL_VELR_SessionDestroy(as->SessionHandle);
        if (sts != GDI_STS_OK) {
            UB_ALOG(as, "SessionDestroy ret %s", DRO_VAK_GetString_GDI_STS(sts));
            last = sts;
        }
        as->SessionHandle = 0;
    }

    /* The receivers' kept sleep handle (a receiver still asleep frees its own). */
    if (as->vm_info.hSleepKept) {
        GDI_SYS_SleepHandleFree(as->vm_info.hSleepKept);
        as->vm_info.hSleepKept = 0;
    }

    /* 5. Pools and the application history. */
    if (as->BufferPoolHandle_out) {
        sts = DRO_VAK_ObjectDestroy(as->BufferPoolHandle_out);
        if (sts != GDI_STS_OK && sts != GDI_STS_PENDING) {
            UB_ALOG(as, "BufferPoolDestroy out ret %s", DRO_VAK_GetString_GDI_STS(sts));
            last = sts;
        }
    }
    if (as->BufferPoolHandle_in) {
        sts = DRO_VAK_ObjectDestroy(as->BufferPoolHandle_in);
        if (sts != GDI_STS_OK && sts != GDI_STS_PENDING) {
            UB_ALOG(as, "BufferPoolDestroy in ret %s", DRO_VAK_GetString_GDI_STS(sts));
            last = sts;
        }
    }
    DRO_VAK_HistoryBufFree(as->m_addr.mm_bModule, as->m_addr.mm_bChannel);

    /* 6. The record is free again; association and address stay. */
    fnRecordClear(as);
    UB_LOG("Destroyed session with index %d", nIndex);
    GDI_SYS_UnlockAll();
    return last;
}

/* ---- association ---- */

int ubrent_address_assoc(uintptr_t uProcessKey, void *pvUserArg)
{
    tovk_addr_assoc rec;
    access_session_info *self = 0;
    TOVKANOR_ADDRESS want, sel;
    uint32_t i;
    int nErrno = 0, nLive = 0;
    GDI_STS sts;

    if (tovk_lin64_CopyInOut(pvUserArg, &rec, sizeof(rec), 1, TOVK_ADDRESS_ASSOC) != 0)
        return UBRENT_EFAULT;
    rec.err = GDI_STS_OK;

    GDI_SYS_LockAll();
    /* 1. A channel ordinal in the facility and channel bytes. */
    if (rec.assoc_addr.mm_bModule == 0) {
        uint32_t ord = ((uint32_t)rec.assoc_addr.mm_bFacility << 8) | rec.assoc_addr.mm_bChannel;
        if (ord < num_unit_ordinals && channel_ordinals) {
            rec.assoc_addr.mm_bFacility = M_ADDR_WILDCARD;
            rec.assoc_addr.mm_bChannel = channel_ordinals[ord].channel;
            rec.assoc_addr.mm_bModule = channel_ordinals[ord].module;
            rec.assoc_addr.mm_bMachine = (uint8_t)gstVELRConfig.machine_id;
        }
    }
    if (rec.assoc_addr.mm_bMachine == 0)
        rec.assoc_addr.mm_bMachine = (uint8_t)gstVELRConfig.machine_id;
    want = rec.assoc_addr;

    /* 2. Record the association. */
    if (rec.hSession != UBRENT_HSESSION_QUERY) {
        sts = ubrent_session_check(uProcessKey, rec.hSession, 0, &self);
        if (sts != GDI_STS_OK) {
            rec.err = sts;
            goto out;
        }
        UB_ALOG(self, "Associating (%02X %02X %02X %02X) with dest (%02X %02X %02X %02X)", VELR_MA(self->m_addr),
                VELR_MA(want));
        self->dest_addr_chan = want.mm_bChannel;
        self->dest_addr_mod = want.mm_bModule;
        self->dest_addr_mach = want.mm_bMachine;
    }

    /* 3. Does any router session serve the address? */
    sel = fnRouterForm(want.mm_bFacility, want.mm_bChannel, want.mm_bModule, want.mm_bMachine);
    sts = fnGeneric_VELR_AddressListGet(0, sel);
    if (sts != GDI_STS_OK) {
        rec.err = sts;
        goto out;
    }

    /* 4. Which other application session is associated with it? */
    want.mm_bFacility = M_ADDR_WILDCARD;
    for (i = 0; i < tovk_num_access_sessions; i++) {
        access_session_info *as = tovk_access_sessions[i];
        TOVKANOR_ADDRESS have;
        if (as == self || (as->dest_addr_mod == 0 && as->dest_addr_chan == 0))
            continue;
        have = fnAssocAddr(as);
        if (!check_addr_match(&want, &have))
            continue;
        if (as->SessionHandle == 0) {
            if (self) {
                as->dest_addr_mod = 0;
                as->dest_addr_chan = 0;
                as->dest_addr_mach = 0;
            }
            continue;
        }
        nLive = 1;
        if (self == 0) {
            rec.assoc_addr = as->m_addr;
            rec.err = GDI_STS_OK;
        } else {
            rec.err = GDI_STS_ADDRESS_IN_USE;
            if (self->options & UBRENT_OPT_UNIQUE)
                self->options &= ~UBRENT_OPT_AUTO_RESET;
        }
        break;
    }
    /* 5. */
    if (!nLive)
        rec.err = self ? GDI_STS_OK : GDI_STS_PORTNOTEXIST;
out:
    GDI_SYS_UnlockAll();
    fnCopyBack(pvUserArg, &rec, sizeof(rec), TOVK_ADDRESS_ASSOC, &nErrno);
    return nErrno;
}

int ubrent_session_destroy(uintptr_t uProcessKey, void *pvUserArg)
{
    tovk_session_create_destroy rec;
    access_session_info *as = 0;
    int nErrno = 0;
    GDI_STS sts;

    if (tovk_lin64_CopyInOut(pvUserArg, &rec, sizeof(rec), 1, TOVK_SESSION_DESTROY) != 0)
        return UBRENT_EFAULT;
    GDI_SYS_LockAll();
    sts = ubrent_session_check(uProcessKey, rec.hSession, 1, &as);
    if (sts == GDI_STS_OK) {
        sts = free_access_session_resources(as);
        ubrent_session_release(as);
    }
    rec.err = sts;
    GDI_SYS_UnlockAll();
    fnCopyBack(pvUserArg, &rec, sizeof(rec), TOVK_SESSION_DESTROY, &nErrno);
    return nErrno;
}

/* ---- server callbacks ---- */

static access_session_info *fnRecordOfSession(dstSession *hSession)
{
    uint32_t i;

    for (i = 0; i < tovk_num_access_sessions && tovk_access_sessions; i++)
        if (tovk_access_sessions[i]->SessionHandle == hSession && hSession)
            return tovk_access_sessions[i];
    return 0;
}

GDI_STS GDI_APL_PDM_OnServerCallback(dstSession *hSession, uint32_t uCommand, void *pvArgument)
{
    access_session_info *as;
    GDI_STS sts = GDI_STS_OK;

    GDI_SYS_LockAll();
    as = fnRecordOfSession(hSession);
    if (as == 0)
        sts = GDI_STS_FAILED;
    else if (uCommand == GDI_SESS_SERV_CB_BUFFER_OVERFLOW)
        as->buffer_overflow++;
    else
        sts = GDI_STS_INVALID_VALUE;
    GDI_SYS_UnlockAll();
    return sts;
}

/* ---- virtual-module callbacks ---- */

/* The queue record of one of the module's sessions, checked. */
static as_vm_queue_info *fnVmQueueOf(dstSession *hSession, const char *pszQ, const char *pszAs)
{
    as_vm_queue_info *q = 0;

    if (DRO_VAK_ObjectAndTypeAreValid(hSession, GDI_SIG_SESSION) != GDI_STS_OK)
        return 0;
    q = (as_vm_queue_info *)hSession->mm_pvInstanceValue;
    if (q == 0 || DRO_VAK_MemAddressIsValid(q) != GDI_STS_OK || q->sess_handle != hSession) {
        UB_LOG("%s", pszQ);
        return 0;
    }
    if (q->as == 0) {
        UB_LOG("%s", pszAs);
        return 0;
    }
    return q;
}

GDI_STS GDI_APL_PDM_VM_OnSessionCreate(dstSession *hSession, void *pvInstanceValue)
{
    access_session_info *as = (access_session_info *)pvInstanceValue;
    as_vm_queue_info *q;

    GDI_SYS_LockAll();
    q = (as_vm_queue_info *)DRO_VAK_MemAlloc(sizeof(as_vm_queue_info));
    if (q == 0) {
        UB_LOG("MemAlloc failure for as_vm_queue_info");
        GDI_SYS_UnlockAll();
        return GDI_STS_MEMORY_SIZE;
    }
    DRO_VAK_RtMemFill(q, 0, sizeof(*q));
    q->sess_handle = hSession;
    q->as = as;
    hSession->mm_pvInstanceValue = q;
    hSession->mm_hBufferPool = default_apl_vm_bufferpool;
    q->m_addr = hSession->mm_stMASupported;
    if (fnPktVersion0()) {
        q->m_addr.mm_bModule &= 0x7F;
        q->m_addr.mm_bChannel &= 0x7F;
    }
    /* Before the current first record, and made the first. */
    if (as->vm_info.used_queues == 0) {
        q->next_queue = q->prev_queue = q;
    } else {
        as_vm_queue_info *first = as->vm_info.used_queues;
        q->next_queue = first;
        q->prev_queue = first->prev_queue;
        first->prev_queue->next_queue = q;
        first->prev_queue = q;
    }
    as->vm_info.used_queues = q;
    as->vm_info.num_queues++;
    fnGeneric_VELR_SessionServerCallbackSet(hSession, GDI_APL_PDM_VM_OnServerCallback);
    GDI_SYS_UnlockAll();
    return GDI_STS_OK;
}

void ubrent_vm_queue_deactivate(as_vm_queue_info *q)
{
    access_session_info *as;

    if (q == 0 || q->next_active_queue == 0)
        return;
    as = q->as;
    if (q->next_active_queue == q) {
        if (as->vm_info.next_queue_to_service == q)
            as->vm_info.next_queue_to_service = 0;
    } else {
        q->prev_active_queue->next_active_queue = q->next_active_queue;
        q->next_active_queue->prev_active_queue = q->prev_active_queue;
        if (as->vm_info.next_queue_to_service == q)
            as->vm_info.next_queue_to_service = q->next_active_queue;
    }
    q->next_active_queue = q->prev_active_queue = 0;
}

void GDI_APL_PDM_VM_OnSessionDestroy(dstSession *hSession)
{
    as_vm_queue_info *q;
    access_session_info *as;

    GDI_SYS_LockAll();
    q = fnVmQueueOf(hSession, "Apl-Vm OnSessionDestroy mismatch q", "Apl-Vm OnSessionDestroy mismatch as");
    if (q == 0)
        goto out;
    as = q->as;
    DRO_VAK_HistoryBufFree(as->m_addr.mm_bModule, as->m_addr.mm_bChannel);
    if (q->next_queue == q) {
        as->vm_info.used_queues = 0;
    } else {
        q->prev_queue->next_queue = q->next_queue;
        q->next_queue->prev_queue = q->prev_queue;
        if (as->vm_info.used_queues == q)
            as->vm_info.used_queues = q->next_queue;
    }
    ubrent_vm_queue_deactivate(q);
    as->vm_info.num_queues--;
    if (as->SessionHandle == hSession)
        as->SessionHandle = 0;
    hSession->mm_pvInstanceValue = 0;
    DRO_VAK_MemFree(q);
out:
    GDI_SYS_UnlockAll();
}

void GDI_APL_PDM_VM_OnMsgAvailable(dstSession *hSession)
{
    as_vm_queue_info *q;
    access_session_info *as;

    GDI_SYS_LockAll();
    q = fnVmQueueOf(hSession, "Apl-Vm OnMsgAvailable mismatch q", "Apl-Vm OnMsgAvailable mismatch as");
    if (q == 0)
        goto out;
    as = q->as;
    DRO_VAK_PrefetchNote(q);
    DRO_VAK_PrefetchNote(&as->vm_info);
    if (q->next_active_queue) {
        UB_LOG("Apl-Vm OnMsgAvailable already active q 0x%p", (void *)q);
    } else if (as->vm_info.next_queue_to_service == 0) {
        q->next_active_queue = q->prev_active_queue = q;
        as->vm_info.next_queue_to_service = q;
    } else {
        as_vm_queue_info *head = as->vm_info.next_queue_to_service;
        q->next_active_queue = head;
        q->prev_active_queue = head->prev_active_queue;
        head->prev_active_queue->next_active_queue = q;
        head->prev_active_queue = q;
    }
    if (as->vm_info.hSleepHandle && as->vm_info.sleeping) {
        /* Per packet: the text is made only when it is recorded. */
        DRO_VAK_HISTORY_FMT(0, 0, 0, "VM: OnMsgAvailable Wakeup SlpHd = 0x%p", as->vm_info.hSleepHandle);
        GDI_SYS_Wakeup(as->vm_info.hSleepHandle);
        as->vm_info.sleeping = 0;
    }
out:
    GDI_SYS_UnlockAll();
}

GDI_STS GDI_APL_PDM_VM_OnServerCallback(dstSession *hSession, uint32_t uCommand, void *pvArgument)
{
    access_session_info *as;
    uint32_t uModule;
    GDI_STS sts = GDI_STS_OK;

    GDI_SYS_LockAll();
    as = fnRecordOfSession(hSession);
    if (as == 0) {
        sts = GDI_STS_FAILED;
        goto out;
    }
    if (uCommand == GDI_SESS_SERV_CB_BUFFER_OVERFLOW) {
        as->buffer_overflow++;
        goto out;
    }
    if (as->vm_info.mod_handle == 0 || as->vm_info.dead) {
        UB_LOGC("APL IOCTL O_S_Callback - virtual_module NULL.");
        sts = GDI_STS_FAILED;
        goto out;
    }
    uModule = as->vm_info.mod_handle->mm_stAdminAdr.mm_bModule & M_ADDR_MASK;
    switch (uCommand) {
    case GDI_SESS_SERV_CB_STATUS: {
        dstSessionServerStatus *st = (dstSessionServerStatus *)pvArgument;
        if (st == 0) {
            UB_LOGC("APL VM OSC/StatusGet - ServerStat Struct NULL.");
            sts = GDI_STS_FAILED;
            break;
        }
        st->bus_type = UBRENT_BUS_TYPE_VIRTUAL;
        st->hw_type = 0;
        st->hw_id = 0;
        DRO_VAK_RtMemFill(&st->pci_info, 0, sizeof(st->pci_info));
        DRO_VAK_RtMemFill(&st->hw_resource_info, 0, sizeof(st->hw_resource_info));
        break;
    }
    case GDI_SESS_SERV_CB_RESET:
        fnGeneric_VELR_ModuleStateSet(uModule, GDI_SESSION_STATE_INACTIVE);
        fnGeneric_VELR_ModuleStateSet(uModule, GDI_SESSION_STATE_ACTIVE);
        break;
    case GDI_SESS_SERV_CB_DEACTIVATE:
        as->vm_info.dead = 1;
        fnGeneric_VELR_ModuleStateSet(uModule, GDI_SESSION_STATE_INACTIVE);
        as->vm_info.mod_handle = 0;
        break;
    default:
        sts = GDI_STS_INVALID_VALUE;
        break;
    }
out:
    GDI_SYS_UnlockAll();
    return sts;
}

/* ---- channel numbering ---- */

/* Sessions matching a selector: their count, and whether the only one is a
 * session of the facility that does not make a channel. */
static uint32_t fnSessionsCount(PLIST list, TOVKANOR_ADDRESS sel, int *pnLoneNotAChannel)
{
    uint32_t n = 0;
    void *item = 0;
    PLNODE cur = 0;

    *pnLoneNotAChannel = 0;
    if (fnGeneric_VELR_AddressListGet(list, sel) != GDI_STS_OK)
        return 0;
    DRO_VAK_ListItemCount(list, &n);
    if (n == 1 && DRO_VAK_ListItemFirstNext(list, &cur, &item) == GDI_STS_OK && item &&
        fnByteMasked(((dstSession *)item)->mm_stMASupported.mm_bFacility) == UBRENT_FACILITY_NOT_A_CHANNEL)
        *pnLoneNotAChannel = 1;
    DRO_VAK_ListItemRemoveAll(list);
    return n;
}

GDI_STS GDI_SYS_APL_IOCTL_PostDiscovery(void)
{
    uint32_t uWild, m, c, uConfigured, uRegistered, uDead = 0, uChans = 0, uAddrs = 0;
    uint8_t mach = (uint8_t)gstVELRConfig.machine_id;
    dstVELRStatus *status = 0;
    PLIST list = 0;
    GDI_STS sts;

    GDI_SYS_LockAll();
    uWild = M_ADDR_WILDCARD;
    tovk_dense_app_module = uWild - 1;
    /* The router's status (too large for the stack) and a work list. */
    status = (dstVELRStatus *)DRO_VAK_MemAlloc(sizeof(dstVELRStatus));
    if (status == 0) {
        sts = GDI_STS_MEMORY_SIZE;
        goto out;
    }
    sts = fnGenericVELR_StatusGet(status);
    if (sts != GDI_STS_OK)
        goto out;
    uConfigured = status->mm_uModulesConfiguredCount;
    uRegistered = status->mm_uModulesActiveCount;
    sts = DRO_VAK_ListCreate(&list);
    if (sts != GDI_STS_OK)
        goto out;
    if (channel_ordinals)
        DRO_VAK_RtMemFill(channel_ordinals, 0, UBRENT_ORDINALS_MAX * sizeof(tovk_channel_ordinal));
    for (m = 1; m < uWild && channel_ordinals; m++) {
        uint32_t state = 0, next, limit, got = 0;
        int lone;
        if (fnGeneric_VELR_ModuleStateGet(m, &state) != GDI_STS_OK)
            continue;
        if (state == GDI_SESSION_STATE_INACTIVE) {
            uDead++;
            continue;
        }
        uAddrs += fnSessionsCount(list, fnRouterForm((uint8_t)uWild, (uint8_t)uWild, (uint8_t)m, mach), &lone);
        if (ord_info[m].num_ords) {
            next = ord_info[m].starting_ord_num;
            limit = next + ord_info[m].num_ords;
        } else {
            next = num_unit_ordinals;
            limit = next + UBRENT_MODULE_ORDINALS_MAX;
        }
        /* The table holds UBRENT_ORDINALS_MAX entries. */
        if (limit > UBRENT_ORDINALS_MAX)
            limit = UBRENT_ORDINALS_MAX;
        for (c = 2; c < uWild; c++) {
            uint32_t n = fnSessionsCount(list, fnRouterForm((uint8_t)uWild, (uint8_t)c, (uint8_t)m, mach), &lone);
            if (n == 0 || lone)
                continue;
            if (next >= limit) {
                UB_LOG("M%X: Warning: Out of ordinal channel values", m);
                break;
            }
            channel_ordinals[next].module = (uint8_t)m;
            channel_ordinals[next].channel = (uint8_t)c;
            next++;
            got++;
            if (next > num_unit_ordinals)
                num_unit_ordinals = next;
            uChans++;
        }
        if (ord_info[m].num_ords == 0 && got) {
            ord_info[m].starting_ord_num = next - got;
            ord_info[m].num_ords = got;
        }
    }
    if (uDead)
        UB_LOG("%d/%d HW mods (%d dead), %d non-admin chans, %d tot addrs", (int)uConfigured, (int)uRegistered,
               (int)uDead, (int)uChans, (int)uAddrs);
    else
        UB_LOG("%d/%d HW mods, %d non-admin chans, %d tot addrs", (int)uConfigured, (int)uRegistered, (int)uChans,
               (int)uAddrs);
out:
    if (list)
        DRO_VAK_ListDestroy(list);
    if (status)
        DRO_VAK_MemFree(status);
    GDI_SYS_UnlockAll();
    return sts;
}

/* ---- component entries ---- */

GDI_STS GDI_SYS_APL_IOCTL_InitMemoryNeeded(uint32_t *puRegular, uint32_t *puDma)
{
    /* Counted in 64 bits: the application buffer sizes are configuration
     * values without an upper bound, and a figure that wrapped would size
     * the driver memory far too small. */
    uint64_t uPerSession = (uint64_t)gstUbrentConfig.tovk_app_in_buf_size + gstUbrentConfig.tovk_app_out_buf_size +
                           sizeof(access_session_info);
    uint64_t uTotal = uPerSession * UBRENT_SESSIONS_INITIAL +
                      UBRENT_OPEN_COUNT_SLOTS * (uint64_t)sizeof(tovk_open_count) +
                      UBRENT_ORDINALS_MAX * (uint64_t)sizeof(tovk_channel_ordinal) + UBRENT_HIGH_PRIO_POOL_SIZE +
                      UBRENT_SESSIONS_MAX * (uint64_t)sizeof(access_session_info *);

    if (uTotal > 0xFFFFFFFFu) {
        UB_LOG("Memory needed for %u access sessions exceeds 32 bits", UBRENT_SESSIONS_INITIAL);
        return GDI_STS_OVERFLOW;
    }
    if (puRegular)
        *puRegular = (uint32_t)uTotal;
    if (puDma)
        *puDma = 0;
    return GDI_STS_OK;
}

/* The process that holds a router session, for the host-control protocol's
 * ownership checks: the owner of the access session it belongs to (a
 * virtual module's queues belong to the module's access session); 0 for a
 * session no process holds (the driver's own and the boards'). Called under
 * the driver lock. */
static uintptr_t fnUbrentSessionOwnerGet(dstSession *hSession)
{
    uint32_t i;

    if (hSession == 0 || tovk_access_sessions == 0)
        return 0;
    for (i = 0; i < tovk_num_access_sessions; i++) {
        access_session_info *as = tovk_access_sessions[i];
        as_vm_queue_info *q;
        int n;

        if (as == 0 || as->SessionHandle == 0)
            continue;
        if (as->SessionHandle == hSession)
            return as->process_id;
        q = as->vm_info.used_queues;
        for (n = 0; q != 0 && n < as->vm_info.num_queues; n++, q = q->next_queue) {
            if (q->sess_handle == hSession)
                return as->process_id;
        }
    }
    return 0;
}

GDI_STS GDI_SYS_APL_IOCTL_InitSoftware(void)
{
    GDI_STS sts;

    tovk_num_access_sessions = 0;
    tovk_dense_app_module = 0;
    cur_app_facility = 2;
    cur_app_channel = 2;
    num_unit_ordinals = 0;
    DRO_VAK_RtMemFill(ord_info, 0, sizeof(ord_info));
    tovk_access_sessions =
        (access_session_info **)DRO_VAK_MemAlloc(UBRENT_SESSIONS_MAX * (uint32_t)sizeof(access_session_info *));
    if (tovk_access_sessions == 0) {
        UB_LOG("MemAlloc failure for access sessions");
        return GDI_STS_MEMORY_SIZE;
    }
    DRO_VAK_RtMemFill(tovk_access_sessions, 0, UBRENT_SESSIONS_MAX * (uint32_t)sizeof(access_session_info *));
    if (fnTableGrow(UBRENT_SESSIONS_INITIAL) != GDI_STS_OK) {
        UB_LOG("MemAlloc failure for access sessions");
        return GDI_STS_MEMORY_SIZE;
    }
    open_counts = (tovk_open_count *)DRO_VAK_MemAlloc(UBRENT_OPEN_COUNT_SLOTS * (uint32_t)sizeof(tovk_open_count));
    if (open_counts == 0) {
        UB_LOG("MemAlloc failure for open counts");
        return GDI_STS_MEMORY_SIZE;
    }
    DRO_VAK_RtMemFill(open_counts, 0, UBRENT_OPEN_COUNT_SLOTS * (uint32_t)sizeof(tovk_open_count));
    ubrent_open_counts_reset();
    channel_ordinals =
        (tovk_channel_ordinal *)DRO_VAK_MemAlloc(UBRENT_ORDINALS_MAX * (uint32_t)sizeof(tovk_channel_ordinal));
    if (channel_ordinals == 0) {
        UB_LOG("MemAlloc failure for channel ordinals");
        return GDI_STS_MEMORY_SIZE;
    }
    DRO_VAK_RtMemFill(channel_ordinals, 0, UBRENT_ORDINALS_MAX * (uint32_t)sizeof(tovk_channel_ordinal));
    sts = DRO_VAK_BufferPoolCreate(&apl_pdm_high_prio_pool, 0, UBRENT_HIGH_PRIO_POOL_SIZE, 0, UBRENT_POOL_ALLOC_MAX,
                                   0, 0, 0, 0);
    if (sts != GDI_STS_OK) {
        apl_pdm_high_prio_pool = 0;
        UB_LOG("BufferPoolCreate return %s", DRO_VAK_GetString_GDI_STS(sts));
        return sts;
    }
    sts = DRO_VAK_BufferPoolCreate(&default_apl_vm_bufferpool, 0, gstUbrentConfig.tovk_phys_buf_size, 0,
                                   UBRENT_POOL_ALLOC_MAX, 0, 0, 0, 0);
    if (sts != GDI_STS_OK) {
        default_apl_vm_bufferpool = 0;
        UB_LOGC("APL_IOCTL Dflt BufferPoolCreate return %s", DRO_VAK_GetString_GDI_STS(sts));
        return sts;
    }
    fnVELR_HostControlOwnerFnSet(fnUbrentSessionOwnerGet);
    return GDI_STS_OK;
}

GDI_STS GDI_SYS_APL_IOCTL_SoftwareTermination(void)
{
    GDI_STS sts = GDI_STS_OK;
    uint32_t i;

    fnVELR_HostControlOwnerFnSet(0);
    if (apl_pdm_high_prio_pool) {
        sts = DRO_VAK_ObjectDestroy(apl_pdm_high_prio_pool);
        apl_pdm_high_prio_pool = 0;
    }
    if (default_apl_vm_bufferpool) {
        sts = DRO_VAK_ObjectDestroy(default_apl_vm_bufferpool);
        default_apl_vm_bufferpool = 0;
    }
    if (tovk_access_sessions) {
        for (i = 0; i < tovk_num_access_sessions; i++)
            if (tovk_access_sessions[i])
                DRO_VAK_MemFree(tovk_access_sessions[i]);
        DRO_VAK_MemFree(tovk_access_sessions);
        tovk_access_sessions = 0;
    }
    tovk_num_access_sessions = 0;
    if (open_counts) {
        DRO_VAK_MemFree(open_counts);
        open_counts = 0;
        ubrent_open_counts_reset();
    }
    if (channel_ordinals) {
        DRO_VAK_MemFree(channel_ordinals);
        channel_ordinals = 0;
    }
    return sts;
}

GDI_STS GDI_SYS_APL_IOCTL_Reconfigure(void)
{
    GDI_SYS_LockAll();
    gstUbrentConfig.tovk_app_in_buf_size = gstUbrentNewConfig.tovk_app_in_buf_size;
    gstUbrentConfig.tovk_app_out_buf_size = gstUbrentNewConfig.tovk_app_out_buf_size;
    GDI_SYS_UnlockAll();
    return GDI_STS_OK;
}
