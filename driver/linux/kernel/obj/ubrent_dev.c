/* Device control interface: open, close and request entry points of
 * "/dev/varnel".
 *
 * The platform glue hands every entry point a pointer-sized key of the
 * opener: the user-space hosts an integer identity of the calling process
 * (key = identity + 1), the kernel glue the opener's process reference,
 * which it stores in the open file and holds until the file's release, so
 * that a forked child or a descriptor's receiver acts as the opener and no
 * later process can be given the key while any file of the opener lives.
 * The key counts the opens, owns the access sessions and is compared by the
 * session check of every per-session request. The last close of a key
 * destroys every session it still owns.
 *
 * Requests are dispatched through one table indexed by the request number;
 * the dispatcher traces all but the port, history-read, traffic, direct
 * transfer, time and user-history requests (the per-session and port
 * requests trace themselves, after their checks). Port
 * I/O and direct transfer reach hardware and need raw-I/O privilege; the
 * requests that reset, deactivate or reconfigure modules, re-initialise the
 * driver, freeze the histories, clear a history that is not of one of the
 * caller's sessions or read another process's history need administrative
 * privilege. */
#include "ubrent.h"

uint16_t tovk_ioctl_ct;

/* The router's version as the version request reports it. */
#define UBRENT_DRIVER_VER 61602u
#define UBRENT_BUILD_NUM 2u
#define UBRENT_VELR_VER_MAJOR 5u
#define UBRENT_VELR_VER_MINOR 112u

/* Codes 0x4601 + n with bit n set are not traced by the dispatcher. */
#define UBRENT_UNTRACED_MASK 0xAB00D97Fu

/* The transports' services; none without a board transport. */
static const ubrent_hw_ops *gpstHwOps;

void ubrent_hw_ops_set(const ubrent_hw_ops *pstOps)
{
    GDI_SYS_LockAll();
    gpstHwOps = pstOps;
    GDI_SYS_UnlockAll();
}

#define UB_LOG(...) DRO_VAK_HistoryAddStringFmt(0, 0, 0, __VA_ARGS__)
#define UB_LOGC(...) DRO_VAK_HistoryAddStringFmt_printf(0, 0, 0, __VA_ARGS__)

uintptr_t ubrent_process_key(int dev)
{
    return (uintptr_t)((long)dev + 1);
}

/* ---- open counts ---- */

/* The open-count table is searched through an index kept beside it, under
 * the driver lock: every occupied slot sits on the hash chain of its key
 * (heads and links are slot index + 1, 0 ends a chain), every slot below
 * guOpenLowFree is occupied, and guOpenUsed counts the occupied slots. A new
 * process takes the lowest free slot, as a walk of the whole table would
 * choose, without visiting more than the occupied run above the hint. A key
 * of 0 is the free marker itself: it matches the lowest free slot, whose
 * count then moves without the slot becoming occupied. */
#define UBRENT_OPEN_HASH_BITS 12u
#define UBRENT_OPEN_HASH_SIZE (1u << UBRENT_OPEN_HASH_BITS)

static uint32_t guOpenHeads[UBRENT_OPEN_HASH_SIZE];
static uint32_t guOpenLowFree;
static uint32_t guOpenUsed;

void ubrent_open_counts_reset(void)
{
    DRO_VAK_RtMemFill(guOpenHeads, 0, (uint32_t)sizeof(guOpenHeads));
    guOpenLowFree = 0;
    guOpenUsed = 0;
}

static uint32_t fnOpenHash(uintptr_t key)
{
    return ((uint32_t)key * 2654435761u) >> (32u - UBRENT_OPEN_HASH_BITS);
}

/* The lowest free slot, UBRENT_OPEN_COUNT_SLOTS when every slot is taken;
 * moves the hint up to it. */
static uint32_t fnOpenLowestFree(void)
{
    uint32_t i;

    if (guOpenUsed >= UBRENT_OPEN_COUNT_SLOTS)
        return UBRENT_OPEN_COUNT_SLOTS;
    for (i = guOpenLowFree; i < UBRENT_OPEN_COUNT_SLOTS; i++)
        if (open_counts[i].process_id == 0)
            break;
    guOpenLowFree = i;
    return i;
}

/* The slot of a key, UBRENT_OPEN_COUNT_SLOTS when it has none. */
static uint32_t fnOpenFind(uintptr_t key)
{
    uint32_t uLink;

    if (key == 0)
        return fnOpenLowestFree();
    for (uLink = guOpenHeads[fnOpenHash(key)]; uLink != 0; uLink = open_counts[uLink - 1].next)
        if (open_counts[uLink - 1].process_id == key)
            return uLink - 1;
    return UBRENT_OPEN_COUNT_SLOTS;
}

static void fnOpenTake(uint32_t i, uintptr_t key)
{
    uint32_t uHash = fnOpenHash(key);

    open_counts[i].process_id = key;
    open_counts[i].ct = 1;
    open_counts[i].next = guOpenHeads[uHash];
    guOpenHeads[uHash] = i + 1;
    guOpenUsed++;
    if (i == guOpenLowFree)
        guOpenLowFree = i + 1;
}

static void fnOpenRelease(uint32_t i)
{
    uint32_t *puLink = &guOpenHeads[fnOpenHash(open_counts[i].process_id)];

    while (*puLink != 0 && *puLink != i + 1)
        puLink = &open_counts[*puLink - 1].next;
    if (*puLink != 0)
        *puLink = open_counts[i].next;
    open_counts[i].process_id = 0;
    open_counts[i].ct = 0;
    open_counts[i].next = 0;
    guOpenUsed--;
    if (i < guOpenLowFree)
        guOpenLowFree = i;
}

int GDI_APL_IOCTL_INT_Open(int dev)
{
    return GDI_APL_IOCTL_INT_OpenKey(ubrent_process_key(dev));
}

int GDI_APL_IOCTL_INT_OpenKey(uintptr_t key)
{
    uint32_t i;
    int nErrno = 0;

    DRO_VAK_HistoryAdd(DRO_VAK_HIST_KIND_OPEN, 0, 0, 0, 0, 0);
    GDI_SYS_LockAll();
    if (open_counts == 0) {
        nErrno = UBRENT_EIO;
        goto out;
    }
    i = fnOpenFind(key);
    if (i < UBRENT_OPEN_COUNT_SLOTS) {
        if (open_counts[i].ct >= 0x7FFFFFFFu)
            nErrno = UBRENT_EIO;
        else
            open_counts[i].ct++;
    } else if ((i = fnOpenLowestFree()) < UBRENT_OPEN_COUNT_SLOTS) {
        fnOpenTake(i, key);
    } else {
        UB_LOGC("Open failed, max open count exceeded.");
        nErrno = UBRENT_EIO;
    }
out:
    GDI_SYS_UnlockAll();
    return nErrno;
}

int GDI_APL_IOCTL_INT_Close(int dev, void *process_id)
{
    uintptr_t key = process_id ? (uintptr_t)process_id : ubrent_process_key(dev);
    uint32_t i;

    DRO_VAK_HistoryAdd(DRO_VAK_HIST_KIND_CLOSE, 0, 0, 0, 0, 0);
    GDI_SYS_LockAll();
    i = open_counts ? fnOpenFind(key) : UBRENT_OPEN_COUNT_SLOTS;
    if (open_counts == 0 || i == UBRENT_OPEN_COUNT_SLOTS) {
        UB_LOGC("Close error, process ID not found!");
        GDI_SYS_UnlockAll();
        return UBRENT_EIO;
    }
    if (open_counts[i].ct)
        open_counts[i].ct--;
    if (open_counts[i].ct > 0) {
        GDI_SYS_UnlockAll();
        return 0;
    }
    if (open_counts[i].process_id != 0)
        fnOpenRelease(i);
    else
        open_counts[i].ct = 0;
    GDI_SYS_UnlockAll();

    /* The last close: every session the process still owns goes. */
    GDI_SYS_LockAll();
    for (i = 0; i < tovk_num_access_sessions; i++) {
        access_session_info *as = tovk_access_sessions[i];
        if (as == 0 || as->process_id != key)
            continue;
        if (as->vm_info.mod_handle || as->vm_info.dead) {
            UB_LOG("VM%X: Host process terminated. Module marked as dead.", (uint32_t)(as->m_addr.mm_bModule & 0x7F));
            if (gstUbrentConfig.stop_hist_mod_term)
                DRO_VAK_HistoryDisable();
        }
        free_access_session_resources(as);
    }
    GDI_SYS_UnlockAll();
    return 0;
}

int GDI_APL_IOCTL_INT_GetOpenCount(void *process_id)
{
    uintptr_t key = (uintptr_t)process_id;
    uint32_t i;
    int n = key ? -1 : 0;

    GDI_SYS_LockAll();
    if (open_counts && key != 0) {
        i = fnOpenFind(key);
        if (i < UBRENT_OPEN_COUNT_SLOTS)
            n = (int)open_counts[i].ct;
    }
    for (i = 0; open_counts && key == 0 && i < UBRENT_OPEN_COUNT_SLOTS; i++) {
        if (open_counts[i].process_id != 0) {
            n = (int)open_counts[i].ct;
            break;
        }
    }
    if (n < 0)
        UB_LOGC("GetOpenCount error, process ID not found!");
    GDI_SYS_UnlockAll();
    return n;
}

/* ---- session check and per-session tracing ---- */

GDI_STS ubrent_session_check(uintptr_t uProcessKey, uint32_t hSession, int nReserve, access_session_info **ppstAs)
{
    access_session_info *as;
    GDI_STS sts = GDI_STS_OK;

    if (ppstAs)
        *ppstAs = 0;
    GDI_SYS_LockAll();
    as = ubrent_session_get(hSession);
    if (as == 0) {
        UB_LOGC("Invalid app session, index out of range.");
        sts = GDI_STS_SESSIONHANDLEBAD;
    } else if (as->SessionHandle == 0) {
        UB_LOGC("Invalid app session, handle NULL.");
        sts = GDI_STS_SESSIONHANDLEBAD;
    } else if (as->process_id != uProcessKey) {
        UB_LOGC("Invalid app session, not owner: %02X %02X %02X %02X.", VELR_MA(as->m_addr));
        sts = GDI_STS_SESSIONHANDLEBAD;
    } else if (nReserve && as->in_use) {
        UB_LOGC("Invalid app session, already in use: %02X %02X %02X %02X.", VELR_MA(as->m_addr));
        sts = GDI_STS_INUSE;
    } else {
        if (nReserve)
            as->in_use = 1;
        if (ppstAs)
            *ppstAs = as;
    }
    GDI_SYS_UnlockAll();
    return sts;
}

void ubrent_session_release(access_session_info *pstAs)
{
    if (pstAs == 0)
        return;
    GDI_SYS_LockAll();
    pstAs->in_use = 0;
    GDI_SYS_UnlockAll();
}

/* Writes a kind-6 entry (a traced request): the next value of the request
 * counter, the request's low byte and up to UBRENT_TRACE_EXTRA_MAX bytes of
 * the request's record. Returns the counter value. */
#define UBRENT_TRACE_EXTRA_MAX 64u
_Static_assert(sizeof(tovk_direct_xfer) <= UBRENT_TRACE_EXTRA_MAX, "a direct transfer is traced whole");
static uint16_t fnTraceEntry(uint8_t uModule, uint8_t uChannel, uint32_t uCode, const void *pvExtra,
                             uint32_t uExtra)
{
    uint8_t ab[3 + UBRENT_TRACE_EXTRA_MAX];
    uint16_t n;

    GDI_SYS_LockAll();
    DRO_VAK_PrefetchNote(&tovk_ioctl_ct);
    n = ++tovk_ioctl_ct;
    GDI_SYS_UnlockAll();
    DRO_VAK_RtPutLe16(ab, n);
    ab[2] = (uint8_t)uCode;
    if (uExtra > UBRENT_TRACE_EXTRA_MAX)
        uExtra = UBRENT_TRACE_EXTRA_MAX;
    if (uExtra)
        DRO_VAK_RtMemCopy(ab + 3, pvExtra, uExtra);
    DRO_VAK_HistoryAdd(DRO_VAK_HIST_KIND_IOCTL, 0, uModule, uChannel, 3 + uExtra, ab);
    return n;
}

uint16_t ubrent_session_trace_start(const access_session_info *pstAs, uint32_t uCode)
{
    return fnTraceEntry(pstAs ? pstAs->m_addr.mm_bModule : 0, pstAs ? pstAs->m_addr.mm_bChannel : 0, uCode, 0, 0);
}

void ubrent_session_trace_end(const access_session_info *pstAs, uint16_t uCount, uint32_t uCode)
{
    uint8_t ab[4];

    DRO_VAK_RtPutLe16(ab, uCount);
    ab[2] = (uint8_t)uCode;
    ab[3] = 0;
    DRO_VAK_HistoryAdd(DRO_VAK_HIST_KIND_IOCTL_RET, 0, pstAs ? pstAs->m_addr.mm_bModule : 0,
                       pstAs ? pstAs->m_addr.mm_bChannel : 0, sizeof(ab), ab);
}

/* The kind-6 entry of the dispatcher and of the port requests (at most 32
 * bytes of the record). */
static void fnTraceRequest(uint32_t uCode, const uint8_t *pbExtra, uint32_t uExtra)
{
    fnTraceEntry(0, 0, uCode, pbExtra, uExtra > 32 ? 32 : uExtra);
}

/* ---- reply-address check of sent packets ---- */

static int fnByteEq(uint8_t a, uint8_t b)
{
    return (uint8_t)(a & M_ADDR_MASK) == (uint8_t)(b & M_ADDR_MASK);
}

/* The router's admin address, when it has one, is pstDest. */
static int fnIsAdminAddr(const TOVKANOR_ADDRESS *adm, const TOVKANOR_ADDRESS *pstDest)
{
    return (adm->mm_bFacility || adm->mm_bChannel || adm->mm_bModule) &&
           fnByteEq(adm->mm_bFacility, pstDest->mm_bFacility) && fnByteEq(adm->mm_bChannel, pstDest->mm_bChannel) &&
           fnByteEq(adm->mm_bModule, pstDest->mm_bModule) && fnByteEq(adm->mm_bMachine, pstDest->mm_bMachine);
}

/* Whether a is b, byte by byte. */
static int fnAddrEq(const TOVKANOR_ADDRESS *a, const TOVKANOR_ADDRESS *b)
{
    return fnByteEq(a->mm_bFacility, b->mm_bFacility) && fnByteEq(a->mm_bChannel, b->mm_bChannel) &&
           fnByteEq(a->mm_bModule, b->mm_bModule) && fnByteEq(a->mm_bMachine, b->mm_bMachine);
}

/* Whether a live virtual module the session holds covers pstAddr. */
static int fnVirtualCovers(const access_session_info *as, const TOVKANOR_ADDRESS *pstAddr)
{
    return as->vm_info.mod_handle && !as->vm_info.dead && fnByteEq(as->m_addr.mm_bModule, pstAddr->mm_bModule) &&
           fnByteEq(as->m_addr.mm_bMachine, pstAddr->mm_bMachine);
}

/* A reply address is the sender's when a live session of the sending
 * process holds it whole (facility, channel, module and machine: a receiver
 * that trusts a facility's events trusts that facility's session, not its
 * neighbours on the same channel), or when a live virtual module of the
 * process covers its module (the whole module is the process's).
 *
 * One use keeps the looser form: a packet the process sends to a session of
 * its own may carry another facility byte in front of a channel, module and
 * machine it holds, flagged for the receiver to take the facility from the
 * reply address (a timer expiry handed to the process's own event thread as
 * host control, a line alert to one of its own lines, the alert that stops
 * one of its receive threads). Only the process itself reads such a packet.
 * No application session holds an address at the host-control facility
 * (ubrent_session_create), so a host-control reply address on an
 * application's channel reaches a process from that process alone. */
GDI_STS ubrent_reply_addr_check(uintptr_t uProcessKey, const access_session_info *pstSender,
                                const TOVKANOR_ADDRESS *pstRsp, const TOVKANOR_ADDRESS *pstDest)
{
    uint32_t i;
    int nWhole = 0, nChannel = 0, nVirtual = 0, nToSelf = 0;
    const TOVKANOR_ADDRESS *adm = &gstVELR.mm_stMAAdmin;
    uint8_t bMod = pstSender ? pstSender->m_addr.mm_bModule : 0, bChan = pstSender ? pstSender->m_addr.mm_bChannel : 0;

    if (pstRsp == 0 || pstDest == 0)
        return GDI_STS_ADDRESS_INVALID;
    GDI_SYS_LockAll();
    /* The sender itself (a session of the caller, checked at the request's
     * entry) answers most packets: its own virtual module, or its own
     * address to anyone but the router's administration. */
    if (pstSender && pstSender->SessionHandle && pstSender->process_id == uProcessKey) {
        if (fnVirtualCovers(pstSender, pstRsp)) {
            GDI_SYS_UnlockAll();
            return GDI_STS_OK;
        }
        if (fnAddrEq(&pstSender->m_addr, pstRsp) && !fnIsAdminAddr(adm, pstDest)) {
            GDI_SYS_UnlockAll();
            return GDI_STS_OK;
        }
    }
    for (i = 0; i < tovk_num_access_sessions && !nVirtual; i++) {
        const access_session_info *as = tovk_access_sessions[i];
        if (as == 0 || as->SessionHandle == 0 || as->process_id != uProcessKey)
            continue;
        if (fnVirtualCovers(as, pstDest) || fnAddrEq(&as->m_addr, pstDest))
            nToSelf = 1;
        if (fnVirtualCovers(as, pstRsp)) {
            nWhole = nVirtual = 1;
        } else if (fnByteEq(as->m_addr.mm_bModule, pstRsp->mm_bModule) &&
                   fnByteEq(as->m_addr.mm_bMachine, pstRsp->mm_bMachine) &&
                   fnByteEq(as->m_addr.mm_bChannel, pstRsp->mm_bChannel)) {
            if (fnByteEq(as->m_addr.mm_bFacility, pstRsp->mm_bFacility))
                nWhole = 1;
            else
                nChannel = 1;
        }
    }
    GDI_SYS_UnlockAll();
    if (!nWhole && !(nChannel && nToSelf)) {
        DRO_VAK_HistoryAddStringFmt(0, bMod, bChan, "Reply address (%02X %02X %02X %02X) not held by the sender",
                                    VELR_MA(*pstRsp));
        return GDI_STS_ADDRESS_INVALID;
    }
    if (!nVirtual && fnIsAdminAddr(adm, pstDest)) {
        DRO_VAK_HistoryAddStringFmt(0, bMod, bChan, "Application packet to the router admin address refused");
        return GDI_STS_ADDRESS_INVALID;
    }
    return GDI_STS_OK;
}

/* ---- requests ---- */

/* A request handler: the caller's key, the code and the record's address.
 * Returns a positive errno. */
typedef int (*PFN_UBRENT_REQUEST)(uintptr_t uKey, uint32_t uCode, void *pvArg);

static int fnCopyIn(const void *pvUser, void *pvRec, uint32_t uSize, uint32_t uCode)
{
    return tovk_lin64_CopyInOut(pvUser, pvRec, uSize, 1, uCode) ? UBRENT_EFAULT : 0;
}

static int fnCopyOut(void *pvUser, const void *pvRec, uint32_t uSize, uint32_t uCode)
{
    return tovk_lin64_CopyInOut(pvRec, pvUser, uSize, 0, uCode) ? UBRENT_EFAULT : 0;
}

static int fnHistoryDisabled(void)
{
    return gstUbrentConfig.tovk_history_enable == 0;
}

static int fnReqGetVersion(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    tovk_ver rec;

    DRO_VAK_RtMemFill(&rec, 0, sizeof(rec));
    rec.driver_ver = UBRENT_DRIVER_VER;
    rec.build_num = UBRENT_BUILD_NUM;
    rec.velr_ver = UBRENT_VELR_VER_MAJOR * 1000u + UBRENT_VELR_VER_MINOR;
    rec.ioctl_interface_ver = TOVK_IOCTL_INTERFACE_VER;
    rec.pkt_ver = gstVELRConfig.pkt_version;
    rec.err = GDI_STS_OK;
    return fnCopyOut(pvArg, &rec, sizeof(rec), uCode);
}

/* Port width and direction of a port request. */
static void fnPortKind(uint32_t uCode, uint32_t *puWidth, int *pnRead)
{
    switch (uCode) {
    case TOVK_INW:
    case TOVK_OUTW:
        *puWidth = 2;
        break;
    case TOVK_INB:
    case TOVK_OUTB:
        *puWidth = 1;
        break;
    default:
        *puWidth = 4;
        break;
    }
    *pnRead = uCode == TOVK_INW || uCode == TOVK_INB || uCode == TOVK_IND;
}

static int fnReqPort(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    tovk_io rec;
    uint32_t uWidth;
    int nRead, nErrno;
    uint8_t ab[4];
    const ubrent_hw_ops *ops = gpstHwOps;

    if (!kerndep_capable(KERNDEP_CAP_RAWIO))
        return UBRENT_EACCES;
    nErrno = fnCopyIn(pvArg, &rec, sizeof(rec), uCode);
    if (nErrno)
        return nErrno;
    fnPortKind(uCode, &uWidth, &nRead);
    if (ops == 0 || ops->pfnPortRangeValid == 0 || !ops->pfnPortRangeValid(rec.port, uWidth) ||
        (nRead ? ops->pfnPortRead == 0 : ops->pfnPortWrite == 0)) {
        /* No configured board owns the port. */
        rec.err = GDI_STS_PORTNOTEXIST;
        if (nRead)
            rec.val = 0;
        return fnCopyOut(pvArg, &rec, sizeof(rec), uCode);
    }
    if (nRead) {
        rec.val = ops->pfnPortRead(rec.port, uWidth);
    } else {
        uint32_t mask = uWidth == 4 ? 0xFFFFFFFFu : uWidth == 2 ? 0xFFFFu : 0xFFu;
        ops->pfnPortWrite(rec.port, uWidth, rec.val & mask);
    }
    DRO_VAK_RtPutLe16(ab, rec.port);
    DRO_VAK_RtPutLe16(ab + 2, rec.val);
    fnTraceRequest(uCode, ab, sizeof(ab));
    return nRead ? fnCopyOut(pvArg, &rec, sizeof(rec), uCode) : 0;
}

/* The ring of a history request's {module, channel}: its size (0: none). */
static int fnHistoryRing(const gethistory_buf *rec, const uint8_t **ppbRing, uint32_t *puSize, uint32_t *puStart,
                         uint32_t *puEnd)
{
    *ppbRing = 0;
    *puSize = 0;
    if (rec->module == VARNEL_HIST_MODULE_DRIVER) {
        /* The driver's own ring is the pair (0, 0) of the history service,
         * but module 0 of a request names a unit ordinal: the driver's ring
         * has a selector of its own, beyond every module number. */
        *puSize = DRO_VAK_HistoryBufGet(ppbRing, 0, 0, puStart, puEnd);
    } else if (rec->module == DRO_VAK_HIST_MODULE_APL_BY_NUMBER) {
        *puSize = DRO_VAK_HistoryBufGetApl(ppbRing, rec->channel, puStart, puEnd);
    } else if (rec->module == 0) {
        tovk_channel_ordinal ord;
        int idx;
        access_session_info *as;
        if (channel_ordinals == 0 || rec->channel >= num_unit_ordinals)
            return UBRENT_EINVAL;
        ord = channel_ordinals[rec->channel];
        idx = -1;
        {
            TOVKANOR_ADDRESS want;
            uint32_t i;
            want.mm_bFacility = M_ADDR_WILDCARD;
            want.mm_bChannel = ord.channel;
            want.mm_bModule = ord.module;
            want.mm_bMachine = (uint8_t)gstVELRConfig.machine_id;
            for (i = 0; i < tovk_num_access_sessions; i++) {
                TOVKANOR_ADDRESS have;
                as = tovk_access_sessions[i];
                if (as->dest_addr_mod == 0 && as->dest_addr_chan == 0)
                    continue;
                have.mm_bFacility = M_ADDR_WILDCARD;
                have.mm_bChannel = (uint8_t)as->dest_addr_chan;
                have.mm_bModule = (uint8_t)as->dest_addr_mod;
                have.mm_bMachine = (uint8_t)as->dest_addr_mach;
                if (check_addr_match(&want, &have)) {
                    idx = (int)i;
                    break;
                }
            }
        }
        if (idx < 0)
            return UBRENT_EINVAL;
        as = tovk_access_sessions[idx];
        *puSize = DRO_VAK_HistoryBufGet(ppbRing, as->m_addr.mm_bModule, as->m_addr.mm_bChannel, puStart, puEnd);
    } else {
        *puSize = DRO_VAK_HistoryBufGet(ppbRing, rec->module, rec->channel, puStart, puEnd);
    }
    return 0;
}

/* Nonzero when the ring is the application history of a live session of
 * another process. */
static int fnRingOfOtherProcess(const uint8_t *pbRing, uintptr_t uKey)
{
    uint32_t i, s, e;

    if (pbRing == 0)
        return 0;
    for (i = 0; i < tovk_num_access_sessions; i++) {
        const access_session_info *as = tovk_access_sessions[i];
        const uint8_t *r = 0;
        if (as->SessionHandle == 0 || as->process_id == uKey)
            continue;
        if (DRO_VAK_HistoryBufGet(&r, as->m_addr.mm_bModule, as->m_addr.mm_bChannel, &s, &e) && r == pbRing)
            return 1;
    }
    return 0;
}

/* Nonzero when the ring is the application history of a live session the
 * process holds. */
static int fnRingOfOwnSession(const uint8_t *pbRing, uintptr_t uKey)
{
    uint32_t i, s, e;

    if (pbRing == 0)
        return 0;
    for (i = 0; i < tovk_num_access_sessions; i++) {
        const access_session_info *as = tovk_access_sessions[i];
        const uint8_t *r = 0;
        if (as->SessionHandle == 0 || as->process_id != uKey)
            continue;
        if (DRO_VAK_HistoryBufGet(&r, as->m_addr.mm_bModule, as->m_addr.mm_bChannel, &s, &e) && r == pbRing)
            return 1;
    }
    return 0;
}

/* The record of a history request, refused while the history is off. */
static int fnHistoryRecordIn(void *pvArg, gethistory_buf *pstRec, uint32_t uCode)
{
    if (fnHistoryDisabled())
        return UBRENT_EINVAL;
    return fnCopyIn(pvArg, pstRec, sizeof(*pstRec), uCode);
}

/* Bytes of a history copied to the caller in one piece, through a buffer
 * of the driver's: a copy to user memory may sleep on a page fault for as
 * long as the faulting side likes, so it never runs under the driver lock. */
#define UBRENT_HIST_CHUNK 4096u

/* Copies uTotal bytes of the ring from position s on (wrapping) to the
 * caller's buffer, a piece at a time: each piece is taken from the ring
 * under the lock, after checking that the request still names the same
 * ring (it may have been freed or replaced meanwhile: the copy then ends
 * short), and copied out without it. A writer that laps the reader between
 * pieces leaves its newer bytes in the later pieces. *puDone: the bytes
 * copied. */
static int fnHistoryCopyOut(const gethistory_buf *pstRec, const uint8_t *pbRing, uint32_t uSize, uint32_t s,
                            uint32_t uTotal, uint32_t *puDone)
{
    uint8_t *pbBounce = (uint8_t *)kerndep_vmalloc(UBRENT_HIST_CHUNK);
    uint32_t uDone = 0;
    int nErrno = 0;

    *puDone = 0;
    if (pbBounce == 0)
        return UBRENT_ENOMEM;
    while (uDone < uTotal) {
        const uint8_t *pbNow = 0;
        uint32_t uNowSize = 0, uNowStart = 0, uNowEnd = 0, n = uTotal - uDone, p, k;

        if (n > UBRENT_HIST_CHUNK)
            n = UBRENT_HIST_CHUNK;
        GDI_SYS_LockAll();
        if (fnHistoryRing(pstRec, &pbNow, &uNowSize, &uNowStart, &uNowEnd) != 0 || pbNow != pbRing ||
            uNowSize != uSize) {
            GDI_SYS_UnlockAll();
            break;
        }
        p = (s + uDone) % uSize;
        k = uSize - p < n ? uSize - p : n;
        kerndep_memcpy(pbBounce, pbRing + p, k);
        if (k < n)
            kerndep_memcpy(pbBounce + k, pbRing, n - k);
        GDI_SYS_UnlockAll();
        if (GDI_APL_IOCTL_INT_CopyInOut(pbBounce, pstRec->history + uDone, n, 0) != 0) {
            GDI_SYS_LockAll();
            UB_LOG("Memory fault copying history data to user buffer.");
            GDI_SYS_UnlockAll();
            nErrno = UBRENT_EFAULT;
            break;
        }
        uDone += n;
    }
    kerndep_vfree(pbBounce);
    *puDone = uDone;
    return nErrno;
}

static int fnReqGetHistory(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    gethistory_buf rec;
    const uint8_t *ring = 0;
    uint32_t uSize = 0, uStart = 0, uEnd = 0, uCap, uDone = 0, m;
    uint32_t s = 0, total = 0, uWant = 0;
    int nErrno;

    nErrno = fnHistoryRecordIn(pvArg, &rec, uCode);
    if (nErrno)
        return nErrno;
    uCap = rec.historysize;
    GDI_SYS_LockAll();
    if (rec.history && rec.no_running_time == 0) {
        char szTime[16];
        DRO_VAK_TimeInMSToStringCvt(DRO_VAK_TimeDriverRunningInMSGet(), szTime, 15);
        UB_LOG("Driver Running Time = %s", szTime);
    }
    nErrno = fnHistoryRing(&rec, &ring, &uSize, &uStart, &uEnd);
    if (nErrno)
        goto out_unlock;
    if (fnRingOfOtherProcess(ring, uKey) && !kerndep_capable(KERNDEP_CAP_ADMIN)) {
        nErrno = UBRENT_EACCES;
        goto out_unlock;
    }
    rec.historysize = uSize;
    if (rec.history && uSize) {
        uint32_t first = 0, second = 0;
        s = rec.use_start_pos ? rec.start_pos : uStart;
        if (s >= uSize)
            s = uStart;
        if (s < uEnd) {
            first = uEnd - s;
        } else if (s == uEnd && rec.use_start_pos) {
            first = 0;
        } else {
            first = uSize - s;
            second = uEnd;
        }
        total = first + second;
        /* Never more than the caller's buffer holds: the oldest bytes are
         * copied and start_pos tells where the rest begins. */
        uWant = total < uCap ? total : uCap;
        rec.historysize = 0;
    }
    if (gstVELRConfig.pkt_version == 0)
        for (m = 0; m < 256; m++)
            rec.mod_info[m] = fnGeneric_VELR_ModuleStateGet(m, 0) == GDI_STS_OK ? 1 : 0;
    GDI_SYS_UnlockAll();
    if (uWant) {
        nErrno = fnHistoryCopyOut(&rec, ring, uSize, s, uWant, &uDone);
        if (nErrno)
            return nErrno;
        rec.historysize = uDone;
    }
    if (uDone < total)
        uEnd = (s + uDone) % uSize;
    rec.start_pos = uEnd;
    return fnCopyOut(pvArg, &rec, sizeof(rec), uCode);
out_unlock:
    GDI_SYS_UnlockAll();
    return nErrno;
}

/* Emptying a ring and turning the recording back on undoes what the
 * administrator's history freeze keeps: it takes the same privilege, except
 * for the ring of a session the caller holds. */
static int fnReqClearHistory(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    gethistory_buf rec;
    const uint8_t *ring = 0;
    uint32_t s, e;
    int nErrno;
    int bAdmin;

    nErrno = fnHistoryRecordIn(pvArg, &rec, uCode);
    if (nErrno)
        return nErrno;
    bAdmin = kerndep_capable(KERNDEP_CAP_ADMIN);
    if (rec.module == VARNEL_HIST_MODULE_DRIVER)
        rec.module = rec.channel = 0;
    GDI_SYS_LockAll();
    if (!bAdmin) {
        DRO_VAK_HistoryBufGet(&ring, rec.module, rec.channel, &s, &e);
        if (!fnRingOfOwnSession(ring, uKey)) {
            GDI_SYS_UnlockAll();
            return UBRENT_EACCES;
        }
    }
    DRO_VAK_HistoryClear(rec.module, rec.channel);
    DRO_VAK_HistoryEnable();
    GDI_SYS_UnlockAll();
    return 0;
}

static int fnReqAddUserHistory(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    gethistory_buf rec;
    char *psz;
    uint32_t n;
    int nErrno;

    nErrno = fnHistoryRecordIn(pvArg, &rec, uCode);
    if (nErrno)
        return nErrno;
    n = rec.historysize;
    if (n > UBRENT_USER_HISTORY_MAX)
        n = UBRENT_USER_HISTORY_MAX;
    GDI_SYS_LockAll();
    psz = (char *)DRO_VAK_MemAlloc(n + 1);
    if (psz == 0) {
        UB_LOG("Memory allocation failure for user history string, size %d.", (int)n);
        GDI_SYS_UnlockAll();
        return UBRENT_ENOMEM;
    }
    GDI_SYS_UnlockAll();
    /* The string is the driver's buffer's alone: copied in without the
     * lock (a copy may sleep on a page fault). */
    if (n && GDI_APL_IOCTL_INT_CopyInOut(rec.history, psz, n, 1) != 0) {
        GDI_SYS_LockAll();
        UB_LOG("Memory fault copying user history string %p to buffer %p, size %u", (void *)rec.history,
               (void *)psz, n);
        DRO_VAK_MemFree(psz);
        GDI_SYS_UnlockAll();
        return UBRENT_EFAULT;
    }
    psz[n] = 0;
    GDI_SYS_LockAll();
    DRO_VAK_HistoryAddString(0, 0, 0, psz);
    DRO_VAK_MemFree(psz);
    GDI_SYS_UnlockAll();
    return 0;
}

static int fnReqDisableHistory(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    if (!kerndep_capable(KERNDEP_CAP_ADMIN))
        return UBRENT_EACCES;
    DRO_VAK_HistoryDisable();
    return 0;
}

static int fnReqSessionCreate(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    return ubrent_session_create(uKey, pvArg);
}

static int fnReqSessionDestroy(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    return ubrent_session_destroy(uKey, pvArg);
}

static int fnReqAddressAssoc(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    return ubrent_address_assoc(uKey, pvArg);
}

static int fnReqTraffic(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    return ubrent_io_request(0, uKey, uCode, pvArg);
}

/* The administration session {ADMIN, 1, module, machine} of a module. */
static dstSession *fnAdminSession(uint32_t uModule)
{
    TOVKANOR_ADDRESS a;
    dstSession *s = 0;

    a.mm_bFacility = fnVELR_AddrByteStore(VELR_FACILITY_ADMIN);
    a.mm_bChannel = fnVELR_AddrByteStore(1);
    a.mm_bModule = fnVELR_AddrByteStore((uint8_t)uModule);
    a.mm_bMachine = (uint8_t)gstVELRConfig.machine_id;
    if (fnGeneric_VELR_SessionHandleFromMAGet(a, &s) != GDI_STS_OK)
        return 0;
    return s;
}

/* Does the channel count: a session other than a lone facility-8 one. */
static int fnChannelCounts(PLIST list, uint32_t uModule, uint32_t uChannel)
{
    TOVKANOR_ADDRESS sel;
    uint32_t n = 0;
    PLNODE cur = 0;
    void *item = 0;
    int counts;

    sel.mm_bFacility = fnVELR_AddrByteStore(M_ADDR_WILDCARD);
    sel.mm_bChannel = fnVELR_AddrByteStore((uint8_t)uChannel);
    sel.mm_bModule = fnVELR_AddrByteStore((uint8_t)uModule);
    sel.mm_bMachine = (uint8_t)gstVELRConfig.machine_id;
    if (list == 0)
        return fnGeneric_VELR_AddressListGet(0, sel) == GDI_STS_OK;
    if (fnGeneric_VELR_AddressListGet(list, sel) != GDI_STS_OK)
        return 0;
    if (DRO_VAK_ListItemCount(list, &n) != GDI_STS_OK) {
        UB_LOG("Warning, ListItemCount failed");
        DRO_VAK_ListItemRemoveAll(list);
        return 1;
    }
    counts = n > 1;
    if (n == 1) {
        if (DRO_VAK_ListItemFirstNext(list, &cur, &item) != GDI_STS_OK || item == 0) {
            UB_LOG("Warning, ListItemFirstNext failed");
            counts = 1;
        } else {
            counts = (((dstSession *)item)->mm_stMASupported.mm_bFacility & M_ADDR_MASK) != 8;
        }
    }
    DRO_VAK_ListItemRemoveAll(list);
    return counts;
}

static void fnTextCopy(char *pszDest, const char *pszSrc, uint32_t uSrcLen, uint32_t uMax)
{
    uint32_t i;

    for (i = 0; pszSrc && i < uMax && i < uSrcLen && pszSrc[i]; i++)
        pszDest[i] = pszSrc[i];
    pszDest[i] = 0;
}

static int fnReqModuleInfo(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    tovk_mod_info rec;
    uint32_t state = 0, c, i;
    PLIST list = 0;
    dstModule *m = 0;
    dstSession *adm;
    GDI_STS sts;
    int nErrno;

    nErrno = fnCopyIn(pvArg, &rec, sizeof(rec), uCode);
    if (nErrno)
        return nErrno;
    rec.num_channels = 0;
    GDI_SYS_LockAll();
    sts = rec.mod_num < 256 ? fnGeneric_VELR_ModuleStateGet(rec.mod_num, &state) : GDI_STS_INVALID_VALUE;
    if (sts != GDI_STS_OK && sts != GDI_STS_NODATA) {
        rec.exists = 0;
        goto out;
    }
    if (sts == GDI_STS_OK) {
        rec.exists = 1;
        rec.is_hardware = 1;
    }
    if (state != GDI_SESSION_STATE_INACTIVE) {
        if (DRO_VAK_ListCreate(&list) != GDI_STS_OK) {
            UB_LOG("Warning, ListCreate failed");
            list = 0;
        }
        for (c = 1; c < M_ADDR_WILDCARD; c++)
            if (fnChannelCounts(list, rec.mod_num, c)) {
                rec.exists = 1;
                rec.num_channels++;
            }
        if (list)
            DRO_VAK_ListDestroy(list);
    }
    if (rec.exists != 1)
        goto out;
    adm = fnAdminSession(rec.mod_num);
    if (adm) {
        dstSessionServerStatus st;
        DRO_VAK_RtMemFill(&st, 0, sizeof(st));
        if (fnGeneric_VELR_SessionServerCallbackCall(adm, GDI_SESS_SERV_CB_STATUS, &st) == GDI_STS_OK) {
            rec.bus_type = st.bus_type;
            rec.hw_type = st.hw_type;
            rec.hw_id = st.hw_id;
            rec.pci_info = st.pci_info;
            rec.hw_resource_info = st.hw_resource_info;
            DRO_VAK_RtMemCopy(rec.private_info, st.private_info, sizeof(rec.private_info));
        }
    }
    if (state != GDI_SESSION_STATE_INACTIVE && channel_ordinals) {
        uint32_t first = 0, n = 0;
        for (i = 0; i < num_unit_ordinals; i++)
            if (channel_ordinals[i].module == rec.mod_num && channel_ordinals[i].channel) {
                if (n == 0)
                    first = i;
                n++;
            }
        rec.ordinal_start = first;
        rec.num_ordinals = n;
        rec.num_ordinals_init = ord_info[rec.mod_num & 0xFF].num_ords;
    }
    if (fnGeneric_VELR_ModuleHandleFromNumberGet(rec.mod_num, &m) == GDI_STS_OK && m &&
        m->mm_stConfigBootRomVersion.mm_uUpdateCount) {
        const dstConfigBootRomVersion *v = &m->mm_stConfigBootRomVersion;
        rec.boot_rom_ver_info.ver_major = v->mm_uVersionMajor;
        rec.boot_rom_ver_info.ver_middle = v->mm_uVersionMiddle;
        rec.boot_rom_ver_info.ver_minor = v->mm_uVersionMinor;
        rec.boot_rom_ver_info.ver_build = v->mm_uVersionBuild;
        rec.boot_rom_ver_info.ver_auto_num = v->mm_uVersionAutoNum;
        fnTextCopy(rec.boot_rom_ver_info.ver_date, v->mm_pszVersionDate, v->mm_uVersionDateLength, 19);
        fnTextCopy(rec.boot_rom_ver_info.ver_comment, v->mm_pszVersionComment, v->mm_uVersionCommentLength, 49);
        rec.hw_info = m->mm_hw_info;
    }
out:
    GDI_SYS_UnlockAll();
    return fnCopyOut(pvArg, &rec, sizeof(rec), uCode);
}

static int fnReqModuleReconfig(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    tovk_mod_reconfig rec;
    int nErrno;

    if (!kerndep_capable(KERNDEP_CAP_ADMIN))
        return UBRENT_EACCES;
    nErrno = fnCopyIn(pvArg, &rec, sizeof(rec), uCode);
    if (nErrno)
        return nErrno;
    rec.err = fnGeneric_VELR_ModuleReconfigure(rec.mod_num, rec.config_option, "APL_IOCTL");
    return fnCopyOut(pvArg, &rec, sizeof(rec), uCode);
}

static int fnReqAddressCheck(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    tovk_addr_check rec;
    TOVKANOR_ADDRESS sel;
    int nErrno;

    nErrno = fnCopyIn(pvArg, &rec, sizeof(rec), uCode);
    if (nErrno)
        return nErrno;
    sel.mm_bFacility = fnVELR_AddrByteStore(rec.search_addr.mm_bFacility);
    sel.mm_bChannel = fnVELR_AddrByteStore(rec.search_addr.mm_bChannel);
    sel.mm_bModule = fnVELR_AddrByteStore(rec.search_addr.mm_bModule);
    sel.mm_bMachine = rec.search_addr.mm_bMachine;
    rec.err = fnGeneric_VELR_AddressListGet(0, sel);
    return fnCopyOut(pvArg, &rec, sizeof(rec), uCode);
}

/* TOVK_MODULE_RESET and TOVK_MODULE_DEACTIVATE share their record layout. */
static int fnReqModuleCommand(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    tovk_mod_reset rec;
    dstSession *adm;
    int nErrno;

    if (!kerndep_capable(KERNDEP_CAP_ADMIN))
        return UBRENT_EACCES;
    nErrno = fnCopyIn(pvArg, &rec, sizeof(rec), uCode);
    if (nErrno)
        return nErrno;
    GDI_SYS_LockAll();
    adm = rec.mod_num < 256 ? fnAdminSession(rec.mod_num) : 0;
    rec.err = adm ? fnGeneric_VELR_SessionServerCallbackCall(
                        adm, uCode == TOVK_MODULE_RESET ? GDI_SESS_SERV_CB_RESET : GDI_SESS_SERV_CB_DEACTIVATE, 0)
                  : GDI_STS_OK;
    GDI_SYS_UnlockAll();
    return fnCopyOut(pvArg, &rec, sizeof(rec), uCode);
}

static int fnReqConfigSpecs(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    tovk_mod_config_specs rec;
    const char *desc = 0;
    uint32_t len = 0;
    int nErrno;

    nErrno = fnCopyIn(pvArg, &rec, sizeof(rec), uCode);
    if (nErrno)
        return nErrno;
    GDI_SYS_LockAll();
    rec.err = fnGeneric_VELR_ModuleConfigurationOptionGet(rec.mod_num, (uint32_t)rec.config_spec_num,
                                                          &rec.config_spec_value, &desc, &len);
    if (rec.err == GDI_STS_OK)
        fnTextCopy(rec.config_spec_desc, desc, len, UBRENT_CONFIG_DESC_MAX);
    GDI_SYS_UnlockAll();
    return fnCopyOut(pvArg, &rec, sizeof(rec), uCode);
}

static int fnReqFlowCtrlFwd(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    tovk_flow_ctrl_forwarding rec;
    access_session_info *as = 0;
    int nErrno;

    nErrno = fnCopyIn(pvArg, &rec, sizeof(rec), uCode);
    if (nErrno)
        return nErrno;
    rec.err = ubrent_session_check(uKey, rec.hSession, 1, &as);
    if (rec.err == GDI_STS_OK) {
        /* The session receives a copy of every credit report modules send. */
        GDI_SYS_LockAll();
        rec.err = GDI_APL_VELR_ReqFlowCtrlFwd(as->SessionHandle, rec.enable);
        GDI_SYS_UnlockAll();
        ubrent_session_release(as);
    }
    return fnCopyOut(pvArg, &rec, sizeof(rec), uCode);
}

static int fnReqDirectXfer(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    tovk_direct_xfer rec;
    access_session_info *as = 0;
    const ubrent_hw_ops *ops = gpstHwOps;
    uint32_t uWindow = 0;
    uint16_t uCount;
    void *buf = 0;
    int nErrno;

    if (!kerndep_capable(KERNDEP_CAP_RAWIO))
        return UBRENT_EACCES;
    nErrno = fnCopyIn(pvArg, &rec, sizeof(rec), uCode);
    if (nErrno)
        return nErrno;
    rec.err = ubrent_session_check(uKey, rec.hSession, 1, &as);
    if (rec.err != GDI_STS_OK)
        return fnCopyOut(pvArg, &rec, sizeof(rec), uCode);
    uCount = fnTraceEntry(as->m_addr.mm_bModule, as->m_addr.mm_bChannel, uCode, &rec, sizeof(rec));
    /* Hardware only: a PCI board's memory window, bounded by the transfer
     * buffer and the window. */
    if (ops == 0 || ops->pfnDirectXfer == 0 || ops->pfnDirectXferWindow == 0 ||
        ops->pfnDirectXferWindow(rec.mod_num, &uWindow) != GDI_STS_OK) {
        rec.err = GDI_STS_PORTNOTEXIST;
        goto done;
    }
    if (rec.buf_len == 0 || (rec.direction != 0 && rec.direction != 1)) {
        rec.err = GDI_STS_INVALID_VALUE;
        goto done;
    }
    if ((ops->uDirectXferBufMax && rec.buf_len > ops->uDirectXferBufMax) || rec.mod_addr > uWindow ||
        rec.buf_len > uWindow - rec.mod_addr) {
        rec.err = GDI_STS_BUFFER_TOO_BIG;
        goto done;
    }
    buf = DRO_VAK_MemAlloc(rec.buf_len);
    if (buf == 0) {
        rec.err = GDI_STS_MEMORY_SIZE;
        goto done;
    }
    if (rec.direction == 0 && GDI_APL_IOCTL_INT_CopyInOut(rec.buf, buf, rec.buf_len, 1) != 0) {
        DRO_VAK_HistoryAddStringFmt(0, as->m_addr.mm_bModule, as->m_addr.mm_bChannel,
                                    "Memory fault copying user %p to buffer %p, size %u", (void *)rec.buf, buf,
                                    rec.buf_len);
        nErrno = UBRENT_EFAULT;
        goto done;
    }
    rec.err = ops->pfnDirectXfer(rec.mod_num, buf, rec.buf_len, rec.direction, rec.mod_addr);
    if (rec.direction == 1 && rec.err == GDI_STS_OK && GDI_APL_IOCTL_INT_CopyInOut(buf, rec.buf, rec.buf_len, 0) != 0) {
        DRO_VAK_HistoryAddStringFmt(0, as->m_addr.mm_bModule, as->m_addr.mm_bChannel,
                                    "Memory fault copying buffer %p to user %p, size %u", buf, (void *)rec.buf,
                                    rec.buf_len);
        nErrno = UBRENT_EFAULT;
    }
done:
    if (buf)
        DRO_VAK_MemFree(buf);
    ubrent_session_trace_end(as, uCount, uCode);
    ubrent_session_release(as);
    if (nErrno)
        return nErrno;
    return fnCopyOut(pvArg, &rec, sizeof(rec), uCode);
}

static int fnReqGetTimeInfo(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    tovk_time_info rec;

    DRO_VAK_RtMemFill(&rec, 0, sizeof(rec));
    rec.hz_value = kerndep_HZ();
    rec.time_value = kerndep_jiffies();
    return fnCopyOut(pvArg, &rec, sizeof(rec), uCode);
}

static int fnReqDriverReinit(uintptr_t uKey, uint32_t uCode, void *pvArg)
{
    const ubrent_hw_ops *ops = gpstHwOps;
    int nErrno = 0;

    if (!kerndep_capable(KERNDEP_CAP_ADMIN))
        return UBRENT_EACCES;
    GDI_SYS_LockAll();
    if (ubrent_any_session_live()) {
        nErrno = UBRENT_EACCES;
    } else if (ops && ops->pfnDriverReinit && ops->pfnDriverReinit() != GDI_STS_OK) {
        nErrno = UBRENT_EIO;
    } else {
        /* Without a PCI transport there are no boards to reset: the
         * re-initialisation succeeds at once. */
        ubrent_ordinals_forget();
    }
    GDI_SYS_UnlockAll();
    return nErrno;
}

/* One row per request number: its handler (null: refused with EINVAL).
 * Which requests the dispatcher traces is the mask above. */
typedef struct ubrent_request_row {
    PFN_UBRENT_REQUEST pfn;
} ubrent_request_row;

static const ubrent_request_row gastRequests[TOVK_IOCTL_COUNT] = {
    {fnReqGetVersion},     /* 0x4600 TOVK_GET_VERSION */
    {fnReqPort},           /* 0x4601 TOVK_INW */
    {fnReqPort},           /* 0x4602 TOVK_OUTW */
    {fnReqPort},           /* 0x4603 TOVK_INB */
    {fnReqPort},           /* 0x4604 TOVK_OUTB */
    {fnReqPort},           /* 0x4605 TOVK_IND */
    {fnReqPort},           /* 0x4606 TOVK_OUTD */
    {fnReqGetHistory},     /* 0x4607 TOVK_GETHISTORY */
    {fnReqClearHistory},   /* 0x4608 TOVK_CLEAR_HISTORY */
    {0},                   /* 0x4609 TOVK_DEBUG: refused */
    {fnReqSessionCreate},  /* 0x460A TOVK_SESSION_CREATE */
    {fnReqSessionDestroy}, /* 0x460B TOVK_SESSION_DESTROY */
    {fnReqTraffic},        /* 0x460C TOVK_MSG_SEND */
    {fnReqTraffic},        /* 0x460D TOVK_MSG_RECEIVE */
    {fnReqAddressAssoc},   /* 0x460E TOVK_ADDRESS_ASSOC */
    {fnReqTraffic},        /* 0x460F TOVK_CLEAR_OUTPUT */
    {fnReqDirectXfer},     /* 0x4610 TOVK_DIRECT_XFER */
    {0},                   /* 0x4611 TOVK_ALLOW_UNLOAD: refused */
    {fnReqModuleInfo},     /* 0x4612 TOVK_MODULE_INFO */
    {fnReqModuleReconfig}, /* 0x4613 TOVK_MODULE_RECONFIG */
    {fnReqAddressCheck},   /* 0x4614 TOVK_ADDRESS_CHECK */
    {fnReqModuleCommand},  /* 0x4615 TOVK_MODULE_RESET */
    {fnReqModuleCommand},  /* 0x4616 TOVK_MODULE_DEACTIVATE */
    {fnReqConfigSpecs},    /* 0x4617 TOVK_MODULE_CONFIG_SPECS */
    {fnReqFlowCtrlFwd},    /* 0x4618 TOVK_FLOW_CTRL_FWD */
    {fnReqTraffic},        /* 0x4619 TOVK_MSG_SEND_ASYNC */
    {fnReqTraffic},        /* 0x461A TOVK_MSG_RECEIVE_ASYNC */
    {fnReqTraffic},        /* 0x461B TOVK_ASYNC_CANCEL */
    {fnReqTraffic},        /* 0x461C TOVK_CLEAR_INPUT */
    {0},                   /* 0x461D TOVK_PARAMS_RECONFIG: refused */
    {fnReqGetTimeInfo},    /* 0x461E TOVK_GET_TIME_INFO */
    {fnReqDriverReinit},   /* 0x461F TOVK_DRIVER_REINIT */
    {fnReqAddUserHistory}, /* 0x4620 TOVK_ADDUSERHISTORY */
    {fnReqDisableHistory}, /* 0x4621 TOVK_DISABLEHISTORY */
};
_Static_assert(sizeof(gastRequests) / sizeof(gastRequests[0]) == TOVK_IOCTL_COUNT, "one row per request code");

/* Nonzero when the dispatcher writes the request's kind-6 entry. */
static int fnDispatcherTraces(uint32_t uCode)
{
    uint32_t n;

    if (uCode < TOVK_IOCTL_FIRST + 1 || uCode > TOVK_IOCTL_FIRST + 32)
        return 1;
    n = uCode - (TOVK_IOCTL_FIRST + 1);
    return ((UBRENT_UNTRACED_MASK >> n) & 1u) == 0;
}

int GDI_APL_IOCTL_INT_Ioctl(int dev, int cmd, void *arg, int *err_val)
{
    (void)err_val;
    return GDI_APL_IOCTL_INT_IoctlKey(ubrent_process_key(dev), cmd, arg);
}

int GDI_APL_IOCTL_INT_IoctlKey(uintptr_t key, int cmd, void *arg)
{
    uint32_t uCode = (uint32_t)cmd;
    const ubrent_request_row *row;

    if (gstUbrentConfig.pnDriverUnload && *gstUbrentConfig.pnDriverUnload)
        return UBRENT_ENXIO;
    if (fnDispatcherTraces(uCode))
        fnTraceRequest(uCode, 0, 0);
    if (uCode < TOVK_IOCTL_FIRST || uCode > TOVK_IOCTL_LAST)
        return UBRENT_EINVAL;
    row = &gastRequests[uCode - TOVK_IOCTL_FIRST];
    if (row->pfn == 0)
        return UBRENT_EINVAL;
    return row->pfn(key, uCode, arg);
}
