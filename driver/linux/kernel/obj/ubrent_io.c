/* Packet traffic on an access session.
 *
 * A user process moves board packets through its access session:
 * - TOVK_MSG_SEND copies one packet (header included) into a packet buffer
 *   of the router's pools and hands it to the router; with the bulk flag the
 *   caller's bare data go as a stream of DATA packets of at most 1006 data
 *   bytes each. In destination-buffer mode the buffer comes from the
 *   destination session's receive pool, so the receiver's memory pays for
 *   what is queued for it; a packet that finds that pool exhausted is dropped
 *   and charged to the receiver as an overflow.
 * - TOVK_MSG_RECEIVE takes one packet (or, in bulk, the data of consecutive
 *   DATA packets) from the session's queue, waiting up to the time-out. A
 *   virtual module takes its packets from the ring of its active queues, one
 *   queue emptied before the next is served.
 * - TOVK_MSG_SEND_ASYNC and TOVK_MSG_RECEIVE_ASYNC never block: when the
 *   buffer or the packet is not there they leave a callback request with the
 *   router and answer GDI_STS_PENDING; the completion sends a host-control
 *   callback notification to the address the caller named, and the caller
 *   repeats the request (a send with the same length takes the buffer that
 *   was kept for it).
 * - TOVK_ASYNC_CANCEL withdraws the pending operation; TOVK_CLEAR_OUTPUT and
 *   TOVK_CLEAR_INPUT purge queued packets.
 *
 * Every packet a session sends must carry a reply address of a session the
 * sending process holds (ubrent_reply_addr_check): a process cannot forge
 * another's replies, nor talk to the router's administration address.
 *
 * Requests run on the caller's thread. Where copies to and from user space
 * may sleep (the kernel), the driver lock is held only around state changes
 * and never across a copy; where they never sleep (kerndep_copy_under_lock)
 * a request holds the lock from its first step to its last, so that its
 * many short takes only nest and the lock does not pass to another task
 * between two steps of one packet. Either way the router's waits and the
 * virtual-module sleep give it up while asleep. The session's
 * in-use mark keeps a second request of the same session out. */
#include "ubrent_io.h"
#include "velr_hostctrl.h"
#include "velr_rcvalloc.h"

/* Texts of a session go to the history of its own address (module and
 * channel bytes); the driver's own history is module 0, channel 0. */
#define UBRENT_IO_LOG(as, ...) DRO_VAK_HISTORY_FMT(0, (as)->m_addr.mm_bModule, (as)->m_addr.mm_bChannel, __VA_ARGS__)
#define UBRENT_IO_LOGC(as, ...) \
    DRO_VAK_HistoryAddStringFmt_printf(0, (as)->m_addr.mm_bModule, (as)->m_addr.mm_bChannel, __VA_ARGS__)
#define UBRENT_IO_DRVLOG(...) DRO_VAK_HISTORY_FMT(0, 0, 0, __VA_ARGS__)

/* Facility whose sessions a clearing of output leaves alone. */
#define UBRENT_IO_FACILITY_UNPURGED 8u

/* Outcome of one virtual-module take that asks to start the pass again. */
#define UBRENT_IO_VM_RESCAN GDI_STS_SCAN_NEXT

/* One request in progress: who asked, the record as copied in. */
typedef struct ubrent_io_req {
    uintptr_t uKey;                  /* the caller's process key */
    uint32_t uCode;                  /* request code */
    void *pvUser;                    /* the caller's record (user address) */
    access_session_info *as;         /* the checked, reserved session */
    union {
        tovk_send_rcv sr;
        tovk_clear_io cl;
        tovk_async_cancel ac;
    } rec;
} ubrent_io_req;

typedef int (*PFN_UBRENT_IO)(ubrent_io_req *pstReq);

/* Where a send's packet buffer comes from. */
typedef struct ubrent_io_pool {
    PBUFFER_POOL hPool;              /* the chosen pool */
    dstSession *hDest;               /* destination-buffer mode: the destination (else null) */
    TOVKANOR_ADDRESS stDest;         /* its address */
} ubrent_io_pool;

static int fnMsgSend(ubrent_io_req *q);
static int fnMsgReceive(ubrent_io_req *q);
static int fnMsgSendAsync(ubrent_io_req *q);
static int fnMsgReceiveAsync(ubrent_io_req *q);
static int fnAsyncCancel(ubrent_io_req *q);
static int fnClearOutput(ubrent_io_req *q);
static int fnClearInput(ubrent_io_req *q);

/* The traffic requests: record size, where the record's err lies, whether
 * the request raises the counter and writes its kind-6 entry into the
 * session's history (the cancel is traced by the dispatcher), and whether it
 * ends with a kind-7 entry. */
typedef struct ubrent_io_entry {
    uint32_t uCode;
    uint32_t uRecordSize;
    uint32_t uErrOffset;
    PFN_UBRENT_IO pfn;
    uint8_t bTraced;
    uint8_t bEndEntry;
} ubrent_io_entry;

static const ubrent_io_entry gastUbrentIo[] = {
    /* one packet or a bulk stream out */
    {TOVK_MSG_SEND, sizeof(tovk_send_rcv), __builtin_offsetof(tovk_send_rcv, err), fnMsgSend, 1, 1},
    /* one packet or a bulk stream in */
    {TOVK_MSG_RECEIVE, sizeof(tovk_send_rcv), __builtin_offsetof(tovk_send_rcv, err), fnMsgReceive, 1, 1},
    /* purge packets this session sent */
    {TOVK_CLEAR_OUTPUT, sizeof(tovk_clear_io), __builtin_offsetof(tovk_clear_io, err), fnClearOutput, 1, 0},
    /* send without blocking */
    {TOVK_MSG_SEND_ASYNC, sizeof(tovk_send_rcv), __builtin_offsetof(tovk_send_rcv, err), fnMsgSendAsync, 1, 1},
    /* receive without blocking */
    {TOVK_MSG_RECEIVE_ASYNC, sizeof(tovk_send_rcv), __builtin_offsetof(tovk_send_rcv, err), fnMsgReceiveAsync, 1,
     1},
    /* withdraw the pending asynchronous operation */
    {TOVK_ASYNC_CANCEL, sizeof(tovk_async_cancel), __builtin_offsetof(tovk_async_cancel, err), fnAsyncCancel, 0, 0},
    /* purge this session's input */
    {TOVK_CLEAR_INPUT, sizeof(tovk_clear_io), __builtin_offsetof(tovk_clear_io, err), fnClearInput, 1, 0},
};

_Static_assert(sizeof(gastUbrentIo) / sizeof(gastUbrentIo[0]) == 7, "seven traffic requests");

static const ubrent_io_entry *fnEntryFind(uint32_t uCode)
{
    uint32_t i;

    for (i = 0; i < sizeof(gastUbrentIo) / sizeof(gastUbrentIo[0]); i++)
        if (gastUbrentIo[i].uCode == uCode)
            return &gastUbrentIo[i];
    return 0;
}

/* ------------------------------------------------------------------------
 * Small helpers
 * ---------------------------------------------------------------------- */

static uint32_t fnElapsedMs(uint32_t uStart)
{
    return GDI_SYS_ClockMillisecondGet() - uStart;
}

static TOVKANOR_ADDRESS fnAddrAt(const uint8_t *pb)
{
    TOVKANOR_ADDRESS a;

    a.mm_bFacility = pb[0];
    a.mm_bChannel = pb[1];
    a.mm_bModule = pb[2];
    a.mm_bMachine = pb[3];
    return a;
}

/* Under packet version 0 the first three bytes of a wire address carry bit 7. */
static void fnAddrPut(uint8_t *pb, TOVKANOR_ADDRESS a)
{
    uint8_t b7 = gstVELRConfig.pkt_version == 0 ? 0x80u : 0u;

    pb[0] = (uint8_t)(a.mm_bFacility | b7);
    pb[1] = (uint8_t)(a.mm_bChannel | b7);
    pb[2] = (uint8_t)(a.mm_bModule | b7);
    pb[3] = a.mm_bMachine;
}

/* The user address uOffset bytes into the caller's buffer pvBase. The sum
 * is formed on the address's integer value: pvBase comes from user space
 * and may be null or wild, and arithmetic on such a pointer is undefined
 * in C; the user-copy operation then faults on the address cleanly. */
static uint8_t *fnUserAt(const void *pvBase, uint32_t uOffset)
{
    return (uint8_t *)((uintptr_t)pvBase + uOffset);
}

static TOVKANOR_ADDRESS fnAddrNone(void)
{
    TOVKANOR_ADDRESS a;

    a.mm_bFacility = a.mm_bChannel = a.mm_bModule = a.mm_bMachine = 0;
    return a;
}

/* Exhaustion, time-outs and pool limits on sends all read as a lack of
 * resources to the caller. */
static GDI_STS fnSendStsMap(GDI_STS sts)
{
    if (sts == GDI_STS_POOL_MAX || sts == GDI_STS_NODATA || sts == GDI_STS_TIMEOUT || sts == GDI_STS_PENDING)
        return GDI_STS_RESOURCES;
    return sts;
}

/* The session's own send pool; a virtual module created with the
 * destination-buffer option has none and sends from the virtual-module
 * pool. */
static PBUFFER_POOL fnOwnSendPool(const access_session_info *as)
{
    return as->BufferPoolHandle_out ? as->BufferPoolHandle_out : default_apl_vm_bufferpool;
}

/* Overflow report, under the lock: packets dropped for this session since
 * the last report end the request with GDI_STS_OVERFLOW and their count in
 * msg_len. 1 when it reported. */
static int fnOverflowReport(access_session_info *as, uint32_t *puErr, uint32_t *puCount)
{
    if (as->buffer_overflow == 0)
        return 0;
    UBRENT_IO_LOG(as, "Returning (and clearing) buffer overflow count %u for (%02X %02X %02X %02X)",
                  as->buffer_overflow, VELR_MA(as->m_addr));
    *puErr = GDI_STS_OVERFLOW;
    *puCount = as->buffer_overflow;
    as->buffer_overflow = 0;
    return 1;
}

/* Puts a taken packet back at the front of the queue it came from; when
 * that session is gone the packet is freed. */
static void fnPutBack(dstSession *hFrom, GDI_MESSAGE *m)
{
    if (hFrom == 0 || fnGenericVELR_MsgPush(hFrom, m) != GDI_STS_OK)
        DRO_VAK_BufferFree(m);
}

/* ------------------------------------------------------------------------
 * Dropped destination-buffer packets
 * ---------------------------------------------------------------------- */

int log_dest_buf_err(dstSession *hDestSession, TOVKANOR_ADDRESS stDestAddr, const void *pvUserData,
                     uint32_t uLength)
{
    char szText[96];
    uint8_t *pbCopy = 0;
    int nFault = 0;

    UTL_LOCK();
    if (hDestSession && DRO_VAK_ObjectAndTypeAreValid(hDestSession, GDI_SIG_SESSION) == GDI_STS_OK)
        fnGeneric_VELR_SessionServerCallbackCall(hDestSession, GDI_SESS_SERV_CB_BUFFER_OVERFLOW, 0);
    UTL_UNLOCK();
    DRO_VAK_sprintf(szText, sizeof(szText), "VARNEL: Dropping dest buf packet for sess %02X %02X %02X %02X!\n",
                    VELR_MA(stDestAddr));
    GDI_SYS_StringPrint(szText);
    if (pvUserData && uLength) {
        if (uLength > UBRENT_PKT_MAX)
            uLength = UBRENT_PKT_MAX;
        pbCopy = (uint8_t *)DRO_VAK_MemAlloc(uLength);
        if (pbCopy == 0) {
            UBRENT_IO_DRVLOG("Error getting buffer for copy log err, user %p, size %u", pvUserData, uLength);
        } else if (GDI_APL_IOCTL_INT_CopyInOut(pvUserData, pbCopy, uLength, 1)) {
            UBRENT_IO_DRVLOG("Memory fault copying user %p to buffer %p, size %u", pvUserData, pbCopy, uLength);
            nFault = 1;
        } else if (uLength >= 2 && DRO_VAK_RtGetLe16(pbCopy) + 2u > uLength) {
            /* The copy goes to the history as a packet: its length field may
             * not claim more bytes than were copied. */
            DRO_VAK_RtPutLe16(pbCopy, uLength - 2u);
        }
    }
    DRO_VAK_HistoryAddStringFmt(pbCopy && !nFault && uLength >= 2 ? pbCopy : 0, 0, 0,
                                "Dropping dest buf packet for sess %02X %02X %02X %02X!", VELR_MA(stDestAddr));
    if (pbCopy)
        DRO_VAK_MemFree(pbCopy);
    return nFault;
}

/* ------------------------------------------------------------------------
 * Sends: pool choice, allocation, filling
 * ---------------------------------------------------------------------- */

/* Chooses the pool of one packet. In destination-buffer mode the
 * destination's receive pool is used when the destination is an
 * application session of this driver. 0 or EFAULT; a failure sets err. */
static int fnPoolChoose(ubrent_io_req *q, int nDestMode, uint32_t uTotal, ubrent_io_pool *pc)
{
    tovk_send_rcv *r = &q->rec.sr;
    access_session_info *as = q->as;
    TOVKANOR_ADDRESS d;
    dstSession *s = 0;
    PBUFFER_POOL p = 0;
    GDI_STS sts;

    pc->hPool = fnOwnSendPool(as);
    pc->hDest = 0;
    pc->stDest = fnAddrNone();
    if (nDestMode) {
        if (r->flags & TOVK_SR_FLAG_BULK) {
            d = r->bulk_dest_addr;
        } else {
            uint8_t ab[4];
            const uint8_t *pbUser = fnUserAt(r->msg, 3);
            if (GDI_APL_IOCTL_INT_CopyInOut(pbUser, ab, sizeof(ab), 1)) {
                UBRENT_IO_LOG(as, "Memory fault copying user %p to buffer %p, size %u", (const void *)pbUser,
                              (void *)ab, (uint32_t)sizeof(ab));
                return UBRENT_EFAULT;
            }
            d = fnAddrAt(ab);
        }
        UTL_LOCK();
        if (find_app_session(&d) < 0) {
            UBRENT_IO_DRVLOG("(%02X %02X %02X %02X) dest_buf send option w/o SW addr!", VELR_MA(d));
        } else if ((sts = fnGeneric_VELR_SessionHandleFromMAGet(d, &s)) != GDI_STS_OK ||
                   (sts = fnGeneric_VELR_SessionBufferPoolGet(s, &p)) != GDI_STS_OK) {
            UBRENT_IO_DRVLOG("(%02X %02X %02X %02X) bufpool get for SW send err %s", VELR_MA(d), UTL_STSNAME(sts));
            UTL_UNLOCK();
            r->err = GDI_STS_ADDRESS_INVALID;
            return 0;
        } else if (p == 0) {
            UBRENT_IO_DRVLOG("(%02X %02X %02X %02X) bufpool get for SW send gave NULL", VELR_MA(d));
        } else {
            pc->hPool = p;
            pc->hDest = s;
            pc->stDest = d;
        }
        UTL_UNLOCK();
    }
    if (pc->hDest)
        UBRENT_IO_LOG(as, "Alloc pkt for sess(%02X %02X %02X %02X) d(%02X %02X %02X %02X) size %u",
                      VELR_MA(as->m_addr), VELR_MA(pc->stDest), uTotal);
    else
        UBRENT_IO_LOG(as, "Alloc pkt for sess(%02X %02X %02X %02X) size %u", VELR_MA(as->m_addr), uTotal);
    return 0;
}

/* Reports the drop of a destination-buffer packet with the caller's data;
 * EFAULT when copying them faulted, else 0. */
static int fnDropReport(const ubrent_io_pool *pc, const void *pvUser, uint32_t uLength)
{
    return log_dest_buf_err(pc->hDest, pc->stDest, pvUser, uLength) ? UBRENT_EFAULT : 0;
}

/* Allocates the packet buffer of a synchronous send: high priority first
 * tries the chosen pool without waiting and then waits on the shared
 * high-priority pool; flag 2 waits for the buffer or an incoming packet,
 * whichever comes first. 0 or EFAULT; a failure sets err (and *ppstMsg stays
 * null). */
static int fnSyncAlloc(ubrent_io_req *q, const ubrent_io_pool *pc, uint32_t uTotal, uint32_t uTimeOut,
                       uint32_t uOffset, uint32_t uData, GDI_MESSAGE **ppstMsg, uint8_t **ppbPkt)
{
    tovk_send_rcv *r = &q->rec.sr;
    access_session_info *as = q->as;
    PBUFFER_POOL pool = pc->hPool;
    const void *pvData = fnUserAt(r->msg, uOffset);
    void *pvPkt = 0;
    GDI_STS sts;

    *ppstMsg = 0;
    if (r->flags & TOVK_SR_FLAG_HIGH_PRIO) {
        sts = DRO_VAK_TovPktAlloc(pool, ppstMsg, &pvPkt, 0, uTotal);
        if (sts == GDI_STS_OK) {
            *ppbPkt = (uint8_t *)pvPkt;
            return 0;
        }
        *ppstMsg = 0;
        if (pc->hDest) {
            UBRENT_IO_LOG(as, "TovPktAlloc ret %s", UTL_STSNAME(sts));
            r->err = fnSendStsMap(sts);
            return fnDropReport(pc, pvData, uData);
        }
        pool = apl_pdm_high_prio_pool;
    }
    if (r->flags & TOVK_SR_FLAG_RCV_WAIT) {
        GDI_MESSAGE *in = 0;
        GDI_STS stsMsg = GDI_STS_NODATA;

        GDI_APL_VELR_MsgReceive_TovPktAlloc_Wait(as->SessionHandle, pool, uTotal, uTimeOut, &in, 0, ppstMsg,
                                                 &pvPkt, 0, &stsMsg, &sts);
        if (stsMsg == GDI_STS_OK && in) {
            /* A packet arrived: it stays queued for the caller's receive. */
            fnPutBack(as->SessionHandle, in);
            r->flags |= TOVK_SR_FLAG_RCV_WAIT;
        } else {
            r->flags &= ~TOVK_SR_FLAG_RCV_WAIT;
        }
        if (sts == GDI_STS_OK && *ppstMsg == 0)
            sts = GDI_STS_NODATA;
    } else {
        sts = DRO_VAK_TovPktAllocWait(pool, ppstMsg, &pvPkt, 0, uTotal, uTimeOut);
    }
    if (sts != GDI_STS_OK) {
        *ppstMsg = 0;
        UBRENT_IO_LOG(as, "TovPktAlloc ret %s", UTL_STSNAME(sts));
        r->err = fnSendStsMap(sts);
        return pc->hDest ? fnDropReport(pc, pvData, uData) : 0;
    }
    *ppbPkt = (uint8_t *)pvPkt;
    return 0;
}

/* Fills an allocated packet: with bulk the DATA head and then the caller's
 * data, else the caller's whole packet; then checks the packet's addresses.
 * On any failure the packet is freed. 0 or EFAULT; a failure sets err. */
static int fnPktFill(ubrent_io_req *q, GDI_MESSAGE *m, uint8_t *pbPkt, uint32_t uOffset, uint32_t uData,
                     uint32_t uTotal, uint32_t uBits)
{
    tovk_send_rcv *r = &q->rec.sr;
    access_session_info *as = q->as;
    const uint8_t *pbUser = fnUserAt(r->msg, uOffset);
    uint8_t *pbData = pbPkt;
    TOVKANOR_ADDRESS stRsp, stDest;
    GDI_STS sts;

    if (pbPkt + uTotal - 1 > m->mm_pstBufferByteLast) {
        /* A kept buffer that cannot hold what the second request brings. */
        UBRENT_IO_LOG(as, "Packet size %u does not fit buffer", uTotal);
        DRO_VAK_BufferFree(m);
        r->err = GDI_STS_SIZE;
        return 0;
    }
    if (r->flags & TOVK_SR_FLAG_BULK) {
        uint8_t bFlags = (uint8_t)(gstVELRConfig.pkt_version != 0 ? TOVK_PKT_FLAG_VERSION_1 : 0u);
        if (r->flags & TOVK_SR_FLAG_HIGH_PRIO)
            bFlags |= TOVK_PKT_FLAG_PRIORITY;
        DRO_VAK_RtPutLe16(pbPkt, uTotal - 2u);
        pbPkt[2] = bFlags;
        fnAddrPut(pbPkt + 3, r->bulk_dest_addr);
        fnAddrPut(pbPkt + 7, r->bulk_src_addr);
        DRO_VAK_RtPutLe16(pbPkt + 11, uData + 5u);
        pbPkt[13] = GDI_TOVK_VERB_DATA;
        DRO_VAK_RtPutLe16(pbPkt + 14, uBits);
        DRO_VAK_RtPutLe16(pbPkt + 16, r->bulk_stream);
        pbData = pbPkt + UBRENT_BULK_HEAD;
    }
    DRO_VAK_PrefetchNote(pbPkt);
    if (GDI_APL_IOCTL_INT_CopyInOut(pbUser, pbData, uData, 1)) {
        DRO_VAK_BufferFree(m);
        UBRENT_IO_LOG(as, "Memory fault copying user %p to buffer %p, size %u", (const void *)pbUser,
                      (void *)pbData, uData);
        return UBRENT_EFAULT;
    }
    if (!(r->flags & TOVK_SR_FLAG_BULK)) {
        /* The caller's packet: a whole header, and a length field that claims
         * no byte beyond those given (the rest of the buffer is not the
         * caller's to send). */
        if (uData < DRO_VAK_PKT_HEADER || DRO_VAK_RtGetLe16(pbPkt) + 2u > uData) {
            UBRENT_IO_LOG(as, "GDI_STS_LENGTHBAD: len is %d, buf size is %d",
                          uData < 2 ? 0 : (int)DRO_VAK_RtGetLe16(pbPkt) + 2, (int)uData);
            DRO_VAK_BufferFree(m);
            r->err = GDI_STS_LENGTHBAD;
            return 0;
        }
    }
    stDest = fnAddrAt(pbPkt + 3);
    stRsp = fnAddrAt(pbPkt + 7);
    UTL_LOCK();
    sts = ubrent_reply_addr_check(q->uKey, as, &stRsp, &stDest);
    UTL_UNLOCK();
    if (sts != GDI_STS_OK) {
        DRO_VAK_BufferFree(m);
        r->err = sts;
        return 0;
    }
    return 0;
}

/* Hands a filled packet to the router; a failure frees it and sets err. */
static void fnPktSend(ubrent_io_req *q, GDI_MESSAGE *m)
{
    tovk_send_rcv *r = &q->rec.sr;
    GDI_STS sts;

    if (r->flags & TOVK_SR_FLAG_HIGH_PRIO)
        UBRENT_IO_LOG(q->as, "High priority packet being sent");
    sts = GDI_APL_VELR_MsgSend(m);
    if (sts != GDI_STS_OK) {
        DRO_VAK_BufferFree(m);
        UBRENT_IO_LOG(q->as, "MsgSend ret %s", UTL_STSNAME(sts));
        r->err = sts;
    }
}

/* Destination-buffer mode: session option 8 or flag 8, for bulk sends and
 * for packets long enough to carry a destination address. */
static int fnDestMode(const ubrent_io_req *q, int nOption, uint32_t uLength)
{
    const tovk_send_rcv *r = &q->rec.sr;
    int nWanted = (r->flags & TOVK_SR_FLAG_DEST_BUF) || (nOption && (q->as->options & UBRENT_OPT_DEST_BUFFER));

    return nWanted && ((r->flags & TOVK_SR_FLAG_BULK) || uLength >= UBRENT_DEST_ADDR_END);
}

/* ------------------------------------------------------------------------
 * TOVK_MSG_SEND
 * ---------------------------------------------------------------------- */

static int fnMsgSend(ubrent_io_req *q)
{
    tovk_send_rcv *r = &q->rec.sr;
    access_session_info *as = q->as;
    uint32_t L = r->msg_len, B = r->bulk_bits, T = r->timeout, uOffset = 0;
    int nBulk = (r->flags & TOVK_SR_FLAG_BULK) != 0;
    int nDest, rc;

    r->msg_len = 0;
    r->err = GDI_STS_OK;
    if (!nBulk && L > UBRENT_PKT_MAX) {
        UBRENT_IO_LOGC(as, "Packet size %u too large!", L);
        r->err = GDI_STS_SIZE;
        return 0;
    }
    if (L == 0)
        return 0;
    nDest = fnDestMode(q, 1, L);
    for (;;) {
        /* Only a bulk stream's later packets spend what is left of the time-out. */
        uint32_t uPassStart = nBulk ? GDI_SYS_ClockMillisecondGet() : 0, uData, uTotal, uBits, uSpent;
        ubrent_io_pool pc;
        GDI_MESSAGE *m = 0;
        uint8_t *pbPkt = 0;

        UTL_LOCK();
        if (fnOverflowReport(as, &r->err, &r->msg_len)) {
            UTL_UNLOCK();
            return 0;
        }
        UTL_UNLOCK();
        if (!nBulk) {
            uData = uTotal = L;
            uBits = 0;
        } else if (L > UBRENT_BULK_DATA_MAX) {
            uData = UBRENT_BULK_DATA_MAX;
            uTotal = UBRENT_PKT_MAX;
            uBits = UBRENT_BULK_BITS_FULL;
        } else {
            uData = L;
            uTotal = L + UBRENT_BULK_HEAD;
            uBits = B;
        }
        rc = fnPoolChoose(q, nDest, uTotal, &pc);
        if (rc || r->err)
            return rc;
        rc = fnSyncAlloc(q, &pc, uTotal, T, uOffset, uData, &m, &pbPkt);
        if (rc || r->err)
            return rc;
        rc = fnPktFill(q, m, pbPkt, uOffset, uData, uTotal, uBits);
        if (rc || r->err)
            return rc;
        fnPktSend(q, m);
        if (r->err)
            return 0;
        r->msg_len += uData;
        if (!nBulk)
            return 0;
        L -= uData;
        B = B > uBits ? B - uBits : 0;
        uOffset += uData;
        if (T != GDI_SYS_TIMEOUT_INFINITE) {
            uSpent = fnElapsedMs(uPassStart);
            if (uSpent >= T)
                return 0;
            T -= uSpent;
        }
        if (L == 0)
            return 0;
    }
}

/* ------------------------------------------------------------------------
 * TOVK_MSG_RECEIVE
 * ---------------------------------------------------------------------- */

/* Takes the next packet of a virtual module from the head of its ring of
 * active queues, sleeping up to uTimeOut while the ring is empty. Under the
 * lock (the sleep gives it up). GDI_STS_OK with the packet and its queue;
 * GDI_STS_NODATA when nothing came; UBRENT_IO_VM_RESCAN when the head held
 * nothing after all (it left the ring; the caller starts again); or a
 * failure. */
static GDI_STS fnVmTake(access_session_info *as, uint32_t uTimeOut, GDI_MESSAGE **ppstMsg,
                        as_vm_queue_info **ppstQueue)
{
    as_vm_queue_info *h = as->vm_info.next_queue_to_service;
    uint32_t uModule = as->m_addr.mm_bModule, uAvail = 0, uHeld = 0, uState = 0;
    GDI_SLEEP_HANDLE hSleep = 0;
    dstPrefetchNotes *pstNotes;
    GDI_STS sts, rt;

    *ppstMsg = 0;
    *ppstQueue = 0;
    if (h == 0) {
        if (uTimeOut == 0)
            return GDI_STS_NODATA;
        /* The handle of the module's last receive, when no other receiver
         * holds it (a sleep clears the wake-ups that came before it). */
        hSleep = as->vm_info.hSleepKept;
        as->vm_info.hSleepKept = 0;
        if (hSleep == 0) {
            sts = GDI_SYS_SleepHandleGet(&hSleep);
            if (sts != GDI_STS_OK)
                return sts;
        }
        if (uTimeOut == GDI_SYS_TIMEOUT_INFINITE)
            UBRENT_IO_DRVLOG("VM: MsgReceive module = 0x%X Sleep SlpHd = 0x%p, t_o = max", uModule, hSleep);
        else
            UBRENT_IO_DRVLOG("VM: MsgReceive module = 0x%X Sleep SlpHd = 0x%p, t_o = %u", uModule, hSleep,
                             uTimeOut);
        /* Marked under the lock, which the sleep alone releases: the
         * message-available callback's wake-up cannot be lost. */
        as->vm_info.hSleepHandle = hSleep;
        as->vm_info.sleeping = 1;
        pstNotes = gpstPrefetchNotes;
        rt = GDI_SYS_Sleep(hSleep, uTimeOut);
        DRO_VAK_PrefetchNotesResume(pstNotes);
        UBRENT_IO_DRVLOG("VM: MsgReceive module = 0x%X  Awake SlpHd = 0x%p Rt = %s", uModule, hSleep,
                         UTL_STSNAME(rt));
        as->vm_info.sleeping = 0;
        as->vm_info.hSleepHandle = 0;
        /* Kept for the next receive while the module lives (its destruction
         * frees a kept handle; one that ended meanwhile frees it here). */
        if (as->vm_info.hSleepKept == 0 && as->vm_info.mod_handle && !as->vm_info.dead)
            as->vm_info.hSleepKept = hSleep;
        else
            GDI_SYS_SleepHandleFree(hSleep);
        h = as->vm_info.next_queue_to_service;
        if (h == 0)
            return GDI_STS_NODATA;
    }
    DRO_VAK_PrefetchNote(h);
    DRO_VAK_PrefetchNote(&as->vm_info);
    sts = GDI_APL_VELR_MsgReceive(h->sess_handle, ppstMsg, 0);
    if (sts == GDI_STS_OK && *ppstMsg) {
        /* The receive found the session valid and the lock has been held
         * since: a query of its queues could not fail here. */
        *ppstQueue = h;
        return GDI_STS_OK;
    }
    *ppstMsg = 0;
    fnGenericVELR_MsgQuery(h->sess_handle, &uAvail, &uHeld, &uState);
    DRO_VAK_HistoryAddStringFmt(0, h->m_addr.mm_bModule, h->m_addr.mm_bChannel,
                                "M%X: Queue for (%02X %02X) should have msg, but MsgReceive %s", uModule,
                                h->m_addr.mm_bFacility, h->m_addr.mm_bChannel, UTL_STSNAME(sts));
    DRO_VAK_HistoryAddStringFmt(0, h->m_addr.mm_bModule, h->m_addr.mm_bChannel,
                                "M%X: Count avail %d, count unavail %d, qstate %d", uModule, (int)uAvail, (int)uHeld,
                                (int)uState);
    ubrent_vm_queue_deactivate(h);
    return UBRENT_IO_VM_RESCAN;
}

/* After a virtual-module packet was delivered: a queue left with nothing to
 * receive leaves the ring of active queues, so the next active queue becomes
 * the head; a queue with more stays the head until it is empty. Judged only
 * now, so that a packet put back undelivered keeps its queue active. */
static void fnVmRetire(access_session_info *as, as_vm_queue_info *pstQueue)
{
    uint32_t uAvail = 0;

    UTL_LOCK();
    if (as->vm_info.mod_handle && as->vm_info.next_queue_to_service == pstQueue &&
        fnGenericVELR_MsgQuery(pstQueue->sess_handle, &uAvail, 0, 0) == GDI_STS_OK && uAvail == 0)
        ubrent_vm_queue_deactivate(pstQueue);
    UTL_UNLOCK();
}

/* The packet of a message as the caller receives it: the whole packet, or
 * with bulk the data of a DATA packet (*pnData set). */
typedef struct ubrent_io_rcv {
    GDI_MESSAGE *m;
    uint8_t *pbPkt;
    uint32_t uLen;                   /* packet bytes */
    int nData;                       /* a DATA packet taken as bulk data */
} ubrent_io_rcv;

/* Finds the packet of the message just received. A message without one is
 * given back and its status goes to *puErr; nonzero then. */
static int fnRcvPacketLocate(access_session_info *as, ubrent_io_rcv *p, GDI_STS *puErr)
{
    void *pvPkt = 0;
    GDI_STS sts = DRO_VAK_TovPktLocate(p->m, &pvPkt, 0, &p->uLen);

    if (sts != GDI_STS_OK) {
        UBRENT_IO_LOG(as, "TovPktLocate ret %s", UTL_STSNAME(sts));
        DRO_VAK_BufferFree(p->m);
        *puErr = sts;
        return 1;
    }
    p->pbPkt = (uint8_t *)pvPkt;
    return 0;
}

static int fnIsDataPacket(const ubrent_io_rcv *p)
{
    return p->uLen >= UBRENT_BULK_HEAD && p->pbPkt[13] == GDI_TOVK_VERB_DATA;
}

/* Copies what the caller receives of a packet to msg + uOffset; on success
 * the packet is freed. A packet too long for uSpace, or a copy fault, puts
 * it back at the front of its queue. 0 or EFAULT; err set on failure. */
static int fnDeliver(ubrent_io_req *q, dstSession *hFrom, const ubrent_io_rcv *p, uint32_t uOffset, uint32_t uSpace,
                     uint32_t *puCopied)
{
    tovk_send_rcv *r = &q->rec.sr;
    const uint8_t *pbFrom = p->nData ? p->pbPkt + UBRENT_BULK_HEAD : p->pbPkt;
    uint32_t uLen = p->nData ? p->uLen - UBRENT_BULK_HEAD : p->uLen;
    uint8_t *pbUser = fnUserAt(r->msg, uOffset);

    *puCopied = 0;
    if (uLen > uSpace) {
        UBRENT_IO_LOG(q->as, "GDI_STS_LENGTHBAD: len is %d, buf size is %d", (int)uLen, (int)uSpace);
        fnPutBack(hFrom, p->m);
        r->err = GDI_STS_LENGTHBAD;
        return 0;
    }
    DRO_VAK_PrefetchNote(pbFrom);
    if (GDI_APL_IOCTL_INT_CopyInOut(pbFrom, pbUser, uLen, 0)) {
        fnPutBack(hFrom, p->m);
        UBRENT_IO_LOG(q->as, "Memory fault copying buffer %p to user %p, size %u", (const void *)pbFrom,
                      (void *)pbUser, uLen);
        return UBRENT_EFAULT;
    }
    if (p->nData) {
        r->bulk_dest_addr = fnAddrAt(p->pbPkt + 3);
        r->bulk_src_addr = fnAddrAt(p->pbPkt + 7);
        r->bulk_bits += DRO_VAK_RtGetLe16(p->pbPkt + 14);
        r->bulk_stream = DRO_VAK_RtGetLe16(p->pbPkt + 16);
    }
    DRO_VAK_BufferFree(p->m);
    *puCopied = uLen;
    return 0;
}

static int fnMsgReceive(ubrent_io_req *q)
{
    tovk_send_rcv *r = &q->rec.sr;
    access_session_info *as = q->as;
    uint32_t S = r->msg_len, T = r->timeout, uStart = 0, uGot = 0;
    int nBulk = (r->flags & TOVK_SR_FLAG_BULK) != 0;
    /* The start is read where a time-out is shared out: a bulk stream's
     * packets and a module's rescans; a session's single receive waits once
     * and never reads it. */
    int nClocked = nBulk;

    if (nBulk)
        uStart = GDI_SYS_ClockMillisecondGet();

    r->msg_len = 0;
    r->bulk_bits = 0;
    r->err = GDI_STS_OK;
    for (;;) {
        ubrent_io_rcv p;
        as_vm_queue_info *vq = 0;
        dstSession *hFrom;
        uint32_t uCopied = 0, uSpace, uSpent;
        GDI_STS sts;
        int rc;

        p.m = 0;
        p.nData = 0;
        UTL_LOCK();
        if (fnOverflowReport(as, &r->err, &r->msg_len)) {
            UTL_UNLOCK();
            return 0;
        }
        if (as->vm_info.mod_handle) {
            if (!nClocked) {
                uStart = GDI_SYS_ClockMillisecondGet();
                nClocked = 1;
            }
            sts = fnVmTake(as, T, &p.m, &vq);
            hFrom = vq ? vq->sess_handle : 0;
            UTL_UNLOCK();
            if (sts == UBRENT_IO_VM_RESCAN) {
                /* Looking again goes on with what is left of the time-out. */
                if (T != GDI_SYS_TIMEOUT_INFINITE) {
                    uSpent = fnElapsedMs(uStart);
                    T = uSpent < T ? T - uSpent : 0;
                    uStart = GDI_SYS_ClockMillisecondGet();
                }
                continue;
            }
        } else {
            hFrom = as->SessionHandle;
            UTL_UNLOCK();
            sts = GDI_APL_VELR_MsgReceiveWait(hFrom, &p.m, 0, T);
        }
        if (sts != GDI_STS_OK) {
            UBRENT_IO_LOG(as, "MsgRcvWait ret %s", UTL_STSNAME(sts));
            if ((sts == GDI_STS_TIMEOUT || sts == GDI_STS_NODATA) && nBulk && uGot)
                r->err = GDI_STS_OK;
            else
                r->err = sts == GDI_STS_TIMEOUT ? GDI_STS_NODATA : sts;
            return 0;
        }
        if (fnRcvPacketLocate(as, &p, &r->err))
            return 0;
        if (nBulk) {
            if (!fnIsDataPacket(&p)) {
                if (uGot) {
                    /* It starts what the next request receives. */
                    fnPutBack(hFrom, p.m);
                    return 0;
                }
                r->flags &= ~TOVK_SR_FLAG_BULK;
                nBulk = 0;
            } else {
                uint32_t uDataLen = p.uLen - UBRENT_BULK_HEAD;
                p.nData = 1;
                /* A short DATA packet ends its block. */
                if (uDataLen >= 1 && uDataLen < UBRENT_BULK_DATA_MAX && uDataLen < S)
                    S = uDataLen;
                if (T != GDI_SYS_TIMEOUT_INFINITE) {
                    uSpent = fnElapsedMs(uStart);
                    T = uSpent < T ? T - uSpent : 0;
                }
                uStart = GDI_SYS_ClockMillisecondGet();
            }
        }
        uSpace = S;
        rc = fnDeliver(q, hFrom, &p, uGot, uSpace, &uCopied);
        if (rc || r->err)
            return rc;
        if (vq)
            fnVmRetire(as, vq);
        r->msg_len += uCopied;
        uGot += uCopied;
        if (!nBulk || T == 0)
            return 0;
        S -= uCopied;
        if (S < UBRENT_BULK_DATA_MAX)
            return 0;
    }
}

/* One asynchronous request at a time per access session: the send of a
 * buffer that is not ready yet (async_alloc_size set) or a receive. A
 * request of the same kind while one is under way is answered GDI_STS_OK
 * (it is already being served), one of the other kind GDI_STS_REQUEST;
 * nonzero then, the status in *puErr. Called under the driver lock. */
static int fnAsyncBusy(access_session_info *as, int nSend, GDI_STS *puErr)
{
    if (!as->async_context)
        return 0;
    if ((as->async_alloc_size != 0) != (nSend != 0)) {
        UBRENT_IO_LOG(as, nSend ? "SEND_ASYNC called with RECEIVE_ASYNC in progress"
                                : "RECEIVE_ASYNC called with SEND_ASYNC in progress");
        *puErr = GDI_STS_REQUEST;
    } else {
        UBRENT_IO_LOG(as, nSend ? "SEND_ASYNC called while already in progress"
                                : "RECEIVE_ASYNC called while already in progress");
        *puErr = GDI_STS_OK;
    }
    return 1;
}

/* ------------------------------------------------------------------------
 * TOVK_MSG_SEND_ASYNC
 * ---------------------------------------------------------------------- */

static int fnMsgSendAsync(ubrent_io_req *q)
{
    tovk_send_rcv *r = &q->rec.sr;
    access_session_info *as = q->as;
    uint32_t L = r->msg_len, T = r->timeout, uTotal;
    int nBulk = (r->flags & TOVK_SR_FLAG_BULK) != 0;
    ubrent_io_pool pc;
    PBUFFER_POOL pool;
    GDI_MESSAGE *m = 0;
    void *pvPkt = 0;
    GDI_STS sts;
    int rc;

    UTL_LOCK();
    if (fnAsyncBusy(as, 1, &r->err)) {
        UTL_UNLOCK();
        return 0;
    }
    if (as->saved_async_msg) {
        /* The second request of a send whose buffer became ready. */
        uint32_t uOld = as->async_alloc_size;
        m = as->saved_async_msg;
        as->saved_async_msg = 0;
        as->notif_addr = fnAddrNone();
        pc.hPool = 0;
        pc.hDest = as->dest_session;
        pc.stDest = as->dest_addr;
        UTL_UNLOCK();
        if (L != uOld) {
            DRO_VAK_BufferFree(m);
            r->err = GDI_STS_SIZE;
            UBRENT_IO_LOG(as, "SEND_ASYNC called with inconsistent sizes. Old %d, new %d", (int)uOld, (int)L);
            return 0;
        }
        sts = DRO_VAK_TovPktLocate(m, &pvPkt, 0, 0);
        if (sts != GDI_STS_OK) {
            DRO_VAK_BufferFree(m);
            UBRENT_IO_LOG(as, "TovPktLocate ret %s", UTL_STSNAME(sts));
            r->err = sts;
            return 0;
        }
        uTotal = nBulk ? L + UBRENT_BULK_HEAD : L;
        goto fill;
    }
    if (fnOverflowReport(as, &r->err, &r->msg_len)) {
        UTL_UNLOCK();
        return 0;
    }
    UTL_UNLOCK();
    r->err = GDI_STS_OK;
    /* One packet: nothing longer than a packet can go. The caller's length
     * is judged before the DATA head is added, so that it cannot wrap. */
    if (L > UBRENT_ASYNC_SEND_MAX - (nBulk ? UBRENT_BULK_HEAD : 0u)) {
        UBRENT_IO_LOGC(as, "Packet size %u too large!",
                       nBulk && L <= 0xFFFFFFFFu - UBRENT_BULK_HEAD ? L + UBRENT_BULK_HEAD : L);
        r->err = GDI_STS_SIZE;
        return 0;
    }
    if (L == 0)
        return 0;
    uTotal = nBulk ? L + UBRENT_BULK_HEAD : L;
    rc = fnPoolChoose(q, fnDestMode(q, 0, L), uTotal, &pc);
    if (rc || r->err)
        return rc;
    UTL_LOCK();
    as->dest_session = pc.hDest;
    as->dest_addr = pc.stDest;
    UTL_UNLOCK();
    pool = pc.hPool;
    if (r->flags & TOVK_SR_FLAG_HIGH_PRIO) {
        sts = DRO_VAK_TovPktAlloc(pool, &m, &pvPkt, 0, uTotal);
        if (sts != GDI_STS_OK) {
            m = 0;
            if (pc.hDest) {
                UBRENT_IO_LOG(as, "TovPktAllocWithCallBack ret %s", UTL_STSNAME(sts));
                r->err = fnSendStsMap(sts);
                return fnDropReport(&pc, r->msg, L);
            }
            pool = apl_pdm_high_prio_pool;
        }
    }
    if (m == 0) {
        /* The lock stays held across the router's callback forms (they never
         * sleep), so a completion cannot run before the state records what
         * is pending. */
        UTL_LOCK();
        as->notif_addr = r->notif_addr;
        as->async_alloc_size = L;
        if (r->flags & TOVK_SR_FLAG_RCV_WAIT) {
            GDI_MESSAGE *in = 0;
            GDI_STS stsMsg = GDI_STS_NODATA;
            GDI_APL_VELR_MsgReceive_TovPktAlloc_WithCallback(
                as->SessionHandle, pool, uTotal, as, T, tovk_msgrcv_pktalloc_callback, &in, 0, &m, &pvPkt, 0,
                &as->async_context, &stsMsg, &sts);
            if (stsMsg == GDI_STS_PENDING && sts == GDI_STS_PENDING) {
                r->flags &= ~TOVK_SR_FLAG_RCV_WAIT;
            } else {
                if (stsMsg == GDI_STS_OK && in) {
                    fnPutBack(as->SessionHandle, in);
                    r->flags |= TOVK_SR_FLAG_RCV_WAIT;
                } else {
                    r->flags &= ~TOVK_SR_FLAG_RCV_WAIT;
                }
                if (sts == GDI_STS_OK && m == 0)
                    sts = GDI_STS_NODATA;
                if (sts == GDI_STS_PENDING)
                    sts = GDI_STS_NODATA;
            }
        } else {
            sts = DRO_VAK_TovPktAllocWithCallback(pool, &m, &pvPkt, 0, uTotal, as, &as->async_context, T,
                                                  tovk_pkt_alloc_callback);
        }
        if (sts == GDI_STS_PENDING) {
            r->err = GDI_STS_PENDING;
            UTL_UNLOCK();
            return 0;
        }
        as->notif_addr = fnAddrNone();
        if (as->async_context) {
            DRO_VAK_ObjectDestroy(as->async_context);
            as->async_context = 0;
        }
        UTL_UNLOCK();
        if (sts != GDI_STS_OK) {
            m = 0;
            UBRENT_IO_LOG(as, "TovPktAllocWithCallBack ret %s", UTL_STSNAME(sts));
            r->err = fnSendStsMap(sts);
            return pc.hDest ? fnDropReport(&pc, r->msg, L) : 0;
        }
    }
fill:
    rc = fnPktFill(q, m, (uint8_t *)pvPkt, 0, L, uTotal, r->bulk_bits);
    if (rc || r->err)
        return rc;
    fnPktSend(q, m);
    return 0;
}

/* ------------------------------------------------------------------------
 * TOVK_MSG_RECEIVE_ASYNC
 * ---------------------------------------------------------------------- */

static int fnMsgReceiveAsync(ubrent_io_req *q)
{
    tovk_send_rcv *r = &q->rec.sr;
    access_session_info *as = q->as;
    ubrent_io_rcv p;
    uint32_t uCopied = 0;
    GDI_STS sts;
    int rc;

    UTL_LOCK();
    if (fnAsyncBusy(as, 0, &r->err)) {
        UTL_UNLOCK();
        return 0;
    }
    if (fnOverflowReport(as, &r->err, &r->msg_len)) {
        UTL_UNLOCK();
        return 0;
    }
    r->err = GDI_STS_OK;
    p.m = 0;
    p.nData = 0;
    /* Held across the registration, as for the send. */
    as->notif_addr = r->notif_addr;
    as->async_alloc_size = 0;
    sts = GDI_APL_VELR_MsgReceiveWithCallback(as->SessionHandle, &p.m, 0, as, &as->async_context, r->timeout,
                                              tovk_msg_rcv_callback);
    if (sts == GDI_STS_PENDING) {
        UBRENT_IO_LOG(as, "MsgRcvWithCallback ret %s", UTL_STSNAME(sts));
        r->err = GDI_STS_PENDING;
        UTL_UNLOCK();
        return 0;
    }
    as->notif_addr = fnAddrNone();
    UTL_UNLOCK();
    if (sts != GDI_STS_OK) {
        UBRENT_IO_LOG(as, "MsgRcvWithCallback ret %s", UTL_STSNAME(sts));
        r->err = sts == GDI_STS_TIMEOUT ? GDI_STS_NODATA : sts;
        return 0;
    }
    if (fnRcvPacketLocate(as, &p, &r->err))
        return 0;
    if (r->flags & TOVK_SR_FLAG_BULK) {
        if (fnIsDataPacket(&p))
            p.nData = 1;
        else
            r->flags &= ~TOVK_SR_FLAG_BULK;
    }
    r->bulk_bits = 0;
    rc = fnDeliver(q, as->SessionHandle, &p, 0, r->msg_len, &uCopied);
    if (rc || r->err)
        return rc;
    r->msg_len = uCopied;
    return 0;
}

/* ------------------------------------------------------------------------
 * Completion callbacks
 * ---------------------------------------------------------------------- */

/* Which asynchronous operation a completion belongs to, with its text
 * prefixes (a capital R in the first and last texts of the receive forms). */
typedef enum { UBRENT_CB_RCV = 0, UBRENT_CB_ALLOC = 1, UBRENT_CB_RCV_ALLOC = 2, UBRENT_CB_COUNT = 3 } ubrent_cb_kind;

static const struct {
    const char *pszPrefix;
    const char *pszPrefixCap;
} gastUbrentCbText[] = {
    {"Msgrcv callback: ", "MsgRcv callback: "},                  /* UBRENT_CB_RCV */
    {"Pktalloc callback: ", "Pktalloc callback: "},              /* UBRENT_CB_ALLOC */
    {"Msgrcv_Pktalloc callback: ", "MsgRcv_Pktalloc callback: "}, /* UBRENT_CB_RCV_ALLOC */
};

_Static_assert(sizeof(gastUbrentCbText) / sizeof(gastUbrentCbText[0]) == UBRENT_CB_COUNT, "one row per kind");

/* Sends the completion notification of type uType to the session's
 * notification address. Under the lock. A notification that cannot be
 * delivered is charged to the notified session as an overflow. */
static void fnNotify(access_session_info *as, ubrent_cb_kind eKind, uint32_t uType)
{
    const char *pszP = gastUbrentCbText[eKind].pszPrefix;
    dstSession *hNotify = 0;
    PBUFFER_POOL hPool = 0;
    GDI_STS sts;

    sts = fnGeneric_VELR_SessionHandleFromMAGet(as->notif_addr, &hNotify);
    if (sts != GDI_STS_OK) {
        UBRENT_IO_LOG(as, "%ssess ret %s", pszP, UTL_STSNAME(sts));
        return;
    }
    sts = fnGeneric_VELR_SessionBufferPoolGet(hNotify, &hPool);
    if (sts != GDI_STS_OK) {
        UBRENT_IO_LOG(as, "%sbuf pool ret %s", pszP, UTL_STSNAME(sts));
        return;
    }
    if (hPool == 0) {
        UBRENT_IO_LOG(as, "%sbuf pool NULL", pszP);
        return;
    }
    as->instance++;
    sts = fnGeneric_VELR_MsgCallbackNotifyBuildAndSend(hPool, hNotify, as->SessionHandle, uType, (uint32_t)as->instance);
    if (sts != GDI_STS_OK) {
        UBRENT_IO_LOG(as, "%snotify ret %s", pszP, UTL_STSNAME(sts));
        if (sts != GDI_STS_ADDRESS_INVALID) {
            fnGeneric_VELR_SessionServerCallbackCall(hNotify, GDI_SESS_SERV_CB_BUFFER_OVERFLOW, 0);
            UBRENT_IO_LOGC(as, "%sDropping notification packet to %02X %02X %02X %02X!",
                           gastUbrentCbText[eKind].pszPrefixCap, VELR_MA(as->notif_addr));
        }
    }
}

static GDI_STS fnAsyncComplete(dstCallbackParms *pstParms, ubrent_cb_kind eKind)
{
    const char *pszP = gastUbrentCbText[eKind].pszPrefix;
    access_session_info *as;
    GDI_MESSAGE *pkt = 0;
    uint32_t uType = 0;
    GDI_STS sts;

    if (pstParms == 0 || pstParms->mm_pvCallbackInstanceValueReturned == 0)
        return GDI_STS_INVALID_VALUE;
    as = (access_session_info *)pstParms->mm_pvCallbackInstanceValueReturned;
    UTL_LOCK();
    if (pstParms->mm_uStatus == GDI_STS_OK && pstParms->mm_uTypeId == GDI_CALLBACK_PARMS_TYPE_REQ_TOVPKT)
        pkt = pstParms->mm_unParms.mm_stTovPkt.mm_pstMsgBuffer;
    /* 1. The operation is over: its cancel context goes. */
    if (as->async_context) {
        sts = DRO_VAK_ObjectDestroy(as->async_context);
        as->async_context = 0;
        if (sts != GDI_STS_OK)
            UBRENT_IO_LOG(as, "%sObjectDestroy for callback context ret %s", gastUbrentCbText[eKind].pszPrefixCap,
                          UTL_STSNAME(sts));
    } else {
        UBRENT_IO_LOG(as, "%sasync_context NULL", pszP);
    }
    /* 2. A session gone, or nobody to tell. */
    if (as->SessionHandle == 0) {
        UBRENT_IO_LOG(as, "%ssess handle NULL", pszP);
        goto out;
    }
    /* 3. By status. */
    switch (pstParms->mm_uStatus) {
    case GDI_STS_OK:
        if (pstParms->mm_uTypeId == GDI_CALLBACK_PARMS_TYPE_REQ_TOVPKT && eKind != UBRENT_CB_RCV) {
            /* The buffer waits for the second send request. */
            if (as->saved_async_msg)
                DRO_VAK_BufferFree(as->saved_async_msg);
            as->saved_async_msg = pkt;
            pkt = 0;
            uType = HOST_CTRL_NOTIFY_BUFFER_ALLOC_DEF;
        } else if (pstParms->mm_uTypeId == GDI_CALLBACK_PARMS_TYPE_REQ_MSG && eKind != UBRENT_CB_ALLOC) {
            uType = HOST_CTRL_NOTIFY_MSG_AVAILABLE_DEF;
        } else {
            UBRENT_IO_LOG(as, "%sunexpected typeId %d", pszP, (int)pstParms->mm_uTypeId);
        }
        break;
    case GDI_STS_TIMEOUT:
        if (eKind != UBRENT_CB_RCV && as->dest_session)
            log_dest_buf_err(as->dest_session, as->dest_addr, 0, 0);
        uType = HOST_CTRL_NOTIFY_TIMER_DEF;
        break;
    case GDI_STS_DESTROY_PENDING:
    case GDI_STS_CANCELLED:
        break;
    default:
        UBRENT_IO_LOG(as, "%sunexpected status %s", pszP, UTL_STSNAME(pstParms->mm_uStatus));
        break;
    }
    if (uType == 0)
        goto out;
    if (as->notif_addr.mm_bModule == 0) {
        UBRENT_IO_LOG(as, "%sret mod 0, notif addr %02X %02X %02X %02X", pszP, VELR_MA(as->notif_addr));
        goto out;
    }
    /* 4. Tell the waiting context. */
    fnNotify(as, eKind, uType);
out:
    /* A buffer nobody will take is not kept. */
    if (pkt)
        DRO_VAK_BufferFree(pkt);
    UTL_UNLOCK();
    return GDI_STS_OK;
}

GDI_STS tovk_msg_rcv_callback(dstCallbackParms *pstParms)
{
    return fnAsyncComplete(pstParms, UBRENT_CB_RCV);
}

GDI_STS tovk_pkt_alloc_callback(dstCallbackParms *pstParms)
{
    return fnAsyncComplete(pstParms, UBRENT_CB_ALLOC);
}

GDI_STS tovk_msgrcv_pktalloc_callback(dstCallbackParms *pstParms)
{
    return fnAsyncComplete(pstParms, UBRENT_CB_RCV_ALLOC);
}

/* ------------------------------------------------------------------------
 * TOVK_ASYNC_CANCEL
 * ---------------------------------------------------------------------- */

GDI_STS ubrent_io_async_reset(access_session_info *as)
{
    dstCallbackContext *ctx;
    GDI_STS sts, err = GDI_STS_OK;

    if (as == 0)
        return GDI_STS_INVALID_VALUE;
    UTL_LOCK();
    ctx = as->async_context;
    if (ctx) {
        /* Forgotten first: a cancellation may run the completion, which must
         * not destroy the context a second time. */
        as->async_context = 0;
        sts = fnGeneric_VELR_CallbackCancel(ctx, GDI_NO);
        if (sts != GDI_STS_OK) {
            UBRENT_IO_LOG(as, "CallbackCancel ret %s", UTL_STSNAME(sts));
            err = sts;
        }
        sts = DRO_VAK_ObjectDestroy(ctx);
        if (sts != GDI_STS_OK) {
            UBRENT_IO_LOG(as, "ObjectDestroy for callback context ret %s", UTL_STSNAME(sts));
            if (err == GDI_STS_OK)
                err = sts;
        }
    }
    if (as->saved_async_msg) {
        DRO_VAK_BufferFree(as->saved_async_msg);
        as->saved_async_msg = 0;
    }
    as->notif_addr = fnAddrNone();
    UTL_UNLOCK();
    return err;
}

static int fnAsyncCancel(ubrent_io_req *q)
{
    q->rec.ac.err = ubrent_io_async_reset(q->as);
    return 0;
}

/* ------------------------------------------------------------------------
 * TOVK_CLEAR_OUTPUT and TOVK_CLEAR_INPUT
 * ---------------------------------------------------------------------- */

static int fnClearOutput(ubrent_io_req *q)
{
    tovk_clear_io *c = &q->rec.cl;
    access_session_info *as = q->as;
    PLIST hList = 0;
    PLNODE cur = 0;
    void *item = 0;
    uint32_t n = 0;
    GDI_STS sts;

    UBRENT_IO_LOG(as, "Clearing output from %02X %02X %02X %02X", VELR_MA(as->m_addr));
    c->err = GDI_STS_OK;
    sts = DRO_VAK_ListCreate(&hList);
    if (sts != GDI_STS_OK) {
        c->err = sts;
        return 0;
    }
    UTL_LOCK();
    sts = fnGeneric_VELR_AddressListGet(hList, c->clear_addr);
    DRO_VAK_ListItemCount(hList, &n);
    if (n == 0) {
        UBRENT_IO_LOG(as, "MsgPurge destination session(s) not found");
    } else {
        while (DRO_VAK_ListItemFirstNext(hList, &cur, &item) == GDI_STS_OK && cur) {
            dstSession *s = (dstSession *)item;
            TOVKANOR_ADDRESS sel = as->m_addr;
            uint32_t uCount = 0;
            if (s->mm_stMASupported.mm_bFacility == fnVELR_AddrByteStore(UBRENT_IO_FACILITY_UNPURGED))
                continue;
            sts = fnGeneric_VELR_MsgPurge(s, c->clear_all ? 0 : &sel, &uCount);
            if (sts != GDI_STS_OK) {
                UBRENT_IO_LOG(as, "MsgPurge ret %s", UTL_STSNAME(sts));
                c->err = sts;
            }
        }
    }
    while (DRO_VAK_ListItemRemoveFirst(hList, &item) == GDI_STS_OK)
        ;
    UTL_UNLOCK();
    DRO_VAK_ListDestroy(hList);
    return 0;
}

static int fnClearInput(ubrent_io_req *q)
{
    tovk_clear_io *c = &q->rec.cl;
    access_session_info *as = q->as;
    uint32_t uCount = 0;

    UTL_LOCK();
    if (c->clear_all == 0) {
        UBRENT_IO_LOG(as, "Clearing input to %02X %02X %02X %02X", VELR_MA(as->m_addr));
        c->err = fnGeneric_VELR_MsgPurge(as->SessionHandle, 0, &uCount);
    }
    if (as->buffer_overflow) {
        UBRENT_IO_LOG(as, "Clearing buffer overflow count %u for %02X %02X %02X %02X", as->buffer_overflow,
                      VELR_MA(as->m_addr));
        as->buffer_overflow = 0;
    }
    UTL_UNLOCK();
    return 0;
}

/* ------------------------------------------------------------------------
 * The request entry
 * ---------------------------------------------------------------------- */

/* The lines the last send and the last receive of a session worked on
 * (see dstPrefetchNotes), for sessions whose handles differ in their low
 * bits; a session sharing a slot with another only finds hints of less use.
 * Taken only where a request holds the lock throughout. */
#define UBRENT_IO_NOTE_SLOTS 64u
static dstPrefetchNotes gastUbrentIoNotes[UBRENT_IO_NOTE_SLOTS][2] DRO_VAK_LINE_ALIGNED;

/* One traffic request from its record's copy-in to its copy-out. */
static int fnRequestRun(const ubrent_io_entry *e, uintptr_t uProcessKey, uint32_t uCode, void *pvUserArg,
                        int nHold)
{
    ubrent_io_req q;
    uint16_t uCount = 0;
    GDI_STS sts;
    int rc;

    DRO_VAK_RtMemFill(&q, 0, sizeof(q));
    q.uKey = uProcessKey;
    q.uCode = uCode;
    q.pvUser = pvUserArg;
    if (tovk_lin64_CopyInOut(pvUserArg, &q.rec, e->uRecordSize, 1, uCode))
        return UBRENT_EFAULT;
    /* hSession is the first field of every traffic record. */
    sts = ubrent_session_check(uProcessKey, q.rec.sr.hSession, 1, &q.as);
    if (sts != GDI_STS_OK) {
        DRO_VAK_RtMemCopy((uint8_t *)&q.rec + e->uErrOffset, &sts, sizeof(sts));
        return tovk_lin64_CopyInOut(&q.rec, pvUserArg, e->uRecordSize, 0, uCode) ? UBRENT_EFAULT : 0;
    }
    if (nHold && (uCode == TOVK_MSG_SEND || uCode == TOVK_MSG_RECEIVE))
        DRO_VAK_PrefetchNotesStart(
            &gastUbrentIoNotes[q.rec.sr.hSession % UBRENT_IO_NOTE_SLOTS][uCode == TOVK_MSG_RECEIVE]);
    if (e->bTraced)
        uCount = ubrent_session_trace_start(q.as, uCode);
    rc = e->pfn(&q);
    DRO_VAK_PrefetchNotesStart(0);
    if (rc == 0 && tovk_lin64_CopyInOut(&q.rec, pvUserArg, e->uRecordSize, 0, uCode))
        rc = UBRENT_EFAULT;
    if (e->bEndEntry)
        ubrent_session_trace_end(q.as, uCount, uCode);
    ubrent_session_release(q.as);
    return rc;
}

int ubrent_io_request(int dev, uintptr_t uProcessKey, uint32_t uCode, void *pvUserArg)
{
    const ubrent_io_entry *e = fnEntryFind(uCode);
    int nHold = kerndep_copy_under_lock();
    int rc;

    (void)dev;
    if (e == 0)
        return UBRENT_EINVAL;
    if (nHold)
        UTL_LOCK();
    rc = fnRequestRun(e, uProcessKey, uCode, pvUserArg, nHold);
    if (nHold)
        UTL_UNLOCK();
    return rc;
}
