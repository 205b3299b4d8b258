/* ISA board transport: the boards' registration and reset, the router's
 * session callbacks, and the programmed-I/O send and receive handshakes
 * with their retries. See qadrel.h for the port layout.
 *
 * Handshake of a send: the board's active bit must be off; the host writes
 * the packet's length to the data port and a send request (0x8000 OR the
 * session's queue-map id, 0x8000 alone for a high-priority packet) to the
 * command port; the board raises its active bit when it takes the data,
 * which then go as 16-bit words to the data port, or answers 0x6000 when
 * it refuses the packet. A receive: the status shows a waiting packet and
 * its queue-map id; the host reads the length from the data port, accepts
 * (0xA000) or refuses (0x6000) it, and once the active bit rises reads the
 * words. Every wait is five status reads and then a deadline, continued by
 * the 10 ms retry pass. */
#include "qadrel.h"
#include "dro_vak_bpool.h"
#include "dro_vak_mem.h"
#include "dro_vak_msg.h"
#include "dro_vak_obj.h"
#include "dro_vak_pkt.h"
#include "dro_vak_rt.h"
#include "kerndep.h"
#include "kerndep_hist.h"
#include "merosk.h"
#include "merosk_start.h"
#include "tolvane.h"
#include "ubrent.h"

tovk_isa_module_info *isa_module_info_list;
uint32_t isa_num_modules;
PBUFFER_POOL default_phy_isa_bufferpool;
int isa_pdm_init;
int isa_pdm_ready;
static uint32_t hw_timeout_ticks;

#define ISA_SEND 1
#define ISA_RCV 2

/* Status reads before a wait is handed to the retry pass. */
#define ISA_STATUS_READS 5

#define ISA_TABLE_BYTES ((uint32_t)(TOVK_ISA_MAX_MODULES * sizeof(tovk_isa_module_info)))

/* Trace lines go to the module's (module, channel) history. */
#define ISA_LOG(m, ...) DRO_VAK_HistoryAddStringFmt(0, (m)->m_addr.mm_bModule, (m)->m_addr.mm_bChannel, __VA_ARGS__)
#define ISA_LOG_PKT(m, p, ...)                                                                                         \
    DRO_VAK_HistoryAddStringFmt((p), (m)->m_addr.mm_bModule, (m)->m_addr.mm_bChannel, __VA_ARGS__)
#define ISA_LOG0(...) DRO_VAK_HistoryAddStringFmt(0, 0, 0, __VA_ARGS__)
#define ISA_MOD(m) ((uint32_t)(m)->m_addr.mm_bModule)

static int fnIsaPktVersion0(void)
{
    return gstVELRConfig.pkt_version == 0;
}

/* The facility and channel bytes as the board sees them (bit 7 set under
 * packet version 0). */
static uint32_t fnIsaShownByte(uint8_t b)
{
    return fnIsaPktVersion0() ? (uint32_t)(b | 0x80u) : b;
}

/* ------------------------------------------------------------------------
 * Ports
 * ---------------------------------------------------------------------- */

uint16_t m_inw(uint32_t uPort)
{
    return kerndep_inw(uPort);
}

void m_outw(uint32_t uPort, uint16_t uValue)
{
    kerndep_outw(uValue, uPort);
}

uint8_t m_inb(uint32_t uPort)
{
    return kerndep_inb(uPort);
}

void m_outb(uint32_t uPort, uint8_t uValue)
{
    kerndep_outb(uValue, uPort);
}

/* The device's raw port requests reach the ports of configured ISA boards
 * only, 8 or 16 bits wide. */
int tovk_isa_port_range_valid(uint32_t uPort, uint32_t uWidth)
{
    uint32_t i;

    if (uWidth != 1 && uWidth != 2)
        return 0;
    for (i = 0; i < tovk_config_info.num_tovk_isa_addrs && i < TOVK_MAX_ISA_ADDRS; i++) {
        uint32_t a = tovk_config_info.tovk_isa_addrs[i];

        if (uPort >= a && uPort + uWidth <= a + TOVK_ISA_PORT_SPAN)
            return 1;
    }
    return 0;
}

static uint32_t fnIsaPortRead(uint32_t uPort, uint32_t uWidth)
{
    return uWidth == 1 ? m_inb(uPort) : m_inw(uPort);
}

static void fnIsaPortWrite(uint32_t uPort, uint32_t uWidth, uint32_t uValue)
{
    if (uWidth == 1)
        m_outb(uPort, (uint8_t)uValue);
    else
        m_outw(uPort, (uint16_t)uValue);
}

static const ubrent_hw_ops gstIsaHwOps = {tovk_isa_port_range_valid, fnIsaPortRead, fnIsaPortWrite, 0, 0, 0, 0};

/* ------------------------------------------------------------------------
 * Dead modules, waits, retries
 * ---------------------------------------------------------------------- */

static void isa_push_back(tovk_isa_module_info *m, tovk_isa_queue_info *q, GDI_MESSAGE *msg);

/* Ends a transfer that waits for the board (a reset, a dead board): a
 * held send packet goes back to the front of its session, a held receive
 * buffer is freed (the board offers the packet again). */
static void isa_drop_held_xfer(tovk_isa_module_info *m)
{
    GDI_MESSAGE *msg = m->cur_xfer_MsgBuffer;

    if (m->retrying_xfer_in_progress == 1 && msg && m->retrying_xfer_queue)
        isa_push_back(m, m->retrying_xfer_queue, msg);
    else if (m->retrying_xfer_in_progress == 2 && msg)
        DRO_VAK_BufferFree(msg);
    m->retrying_xfer_in_progress = 0;
    m->cur_xfer_MsgBuffer = 0;
    m->cur_xfer_buf = 0;
    m->cur_xfer_size = 0;
    m->retrying_xfer_queue = 0;
    m->hw_wait_start_time = 0;
}

static void fnIsaMarkDead(tovk_isa_module_info *m)
{
    if (tovk_config_info.stop_hist_mod_term)
        DRO_VAK_HistoryDisable();
    isa_drop_held_xfer(m);
    m->dead = 1;
    GDI_SYS_INT_SetAssocModNum(ISA_MOD(m), m->port_addr);
    if (m->mod_handle)
        fnGeneric_VELR_ModuleStateSet(ISA_MOD(m), 2);
}

/* One look at a wait for the board, timed by *puStart (the transfer's or
 * the reset's own tick): 0 while it goes on, 1 when it expired (the module
 * is then dead). */
static int isa_check_wait(tovk_isa_module_info *m, uint32_t *puStart, uint32_t uStatus, const char *pszName,
                          uint32_t uLimit)
{
    uint32_t uNow = kerndep_jiffies();

    if (*puStart == 0) {
        ISA_LOG(m, "M%X: Waiting for %s. %04X", ISA_MOD(m), pszName, uStatus);
        *puStart = uNow ? uNow : 1u;
        return 0;
    }
    if (uNow - *puStart < uLimit)
        return 0;
    *puStart = 0;
    ISA_LOG(m, "M%X: %s timeout expired. Module marked as dead. %04X", ISA_MOD(m), pszName, uStatus);
    fnIsaMarkDead(m);
    return 1;
}

static int isa_set_check_hw_timeout(tovk_isa_module_info *m, uint32_t uStatus, const char *pszName,
                                    uint32_t uLimit)
{
    return isa_check_wait(m, &m->hw_wait_start_time, uStatus, pszName, uLimit);
}

static void isa_start_pkt_retry(tovk_isa_module_info *m, int iWhich)
{
    if (iWhich & ISA_SEND)
        m->need_pkt_send_retry = 1;
    if (iWhich & ISA_RCV)
        m->need_pkt_rcv_retry = 1;
    if (isa_pdm_ready)
        GDI_PHY_PDM_INT_PacketRetrySchedule(TOVK_RETRY_ISA);
}

/* ------------------------------------------------------------------------
 * Active ring
 * ---------------------------------------------------------------------- */

#define ISA_ACTIVE(l) TOVK_RING_OWNER(l, tovk_isa_queue_info, active)
#define ISA_USED(l) TOVK_RING_OWNER(l, tovk_isa_queue_info, used)

static void isa_add_queue_to_active(tovk_isa_module_info *m, tovk_isa_queue_info *q)
{
    tovk_ring_link *h = TOVK_RING_LINK(m->next_queue_to_service, active);

    m->next_queue_to_service = ISA_ACTIVE(tovk_ring_add_last(h, &q->active));
}

static void isa_rm_queue_from_active(tovk_isa_module_info *m, tovk_isa_queue_info *q)
{
    tovk_ring_link *h = TOVK_RING_LINK(m->next_queue_to_service, active);

    m->next_queue_to_service = ISA_ACTIVE(tovk_ring_remove(h, &q->active));
}

/* After q was served: service goes on with q's successor when q was the
 * head. */
static void isa_pass_queue(tovk_isa_module_info *m, tovk_isa_queue_info *q)
{
    tovk_ring_link *h = TOVK_RING_LINK(m->next_queue_to_service, active);

    m->next_queue_to_service = ISA_ACTIVE(tovk_ring_pass(h, &q->active));
}

/* After one packet from q: q stays while it has packets; service goes on
 * with the head, or with q's successor when q was the head. */
static void isa_service_rule(tovk_isa_module_info *m, tovk_isa_queue_info *q)
{
    uint32_t uAvail = 0, uHeld = 0, uState = 0;

    if (fnGenericVELR_MsgQuery(q->sess_handle, &uAvail, &uHeld, &uState) != GDI_STS_OK || uAvail == 0)
        isa_rm_queue_from_active(m, q);
    else
        isa_pass_queue(m, q);
}

#define ISA_TAKEN 0
#define ISA_TAKE_NONE 1   /* the queue left the ring */
#define ISA_TAKE_SERVED 2 /* the packet was unusable and freed */

static int isa_take_pkt(tovk_isa_module_info *m, tovk_isa_queue_info *q, GDI_MESSAGE **ppMsg, uint8_t **ppPkt,
                        uint32_t *puSize)
{
    GDI_MESSAGE *msg = 0;
    GDI_SEGMENT *seg = 0;
    void *inst = 0, *pkt = 0;
    GDI_STS sts;

    sts = GDI_PHY_VELR_MsgReceive(q->sess_handle, &msg, &inst);
    if (sts != GDI_STS_OK || msg == 0) {
        uint32_t uAvail = 0, uHeld = 0, uState = 0;

        if (sts == GDI_STS_OK)
            sts = GDI_STS_NODATA;
        ISA_LOG(m, "M%X: Queue for (%02X %02X) should have msg, but MsgReceive %s", ISA_MOD(m),
                fnIsaShownByte(q->m_addr.mm_bFacility), fnIsaShownByte(q->m_addr.mm_bChannel), UTL_STSNAME(sts));
        fnGenericVELR_MsgQuery(q->sess_handle, &uAvail, &uHeld, &uState);
        ISA_LOG(m, "M%X: Count avail %d, count unavail %d, qstate %d", ISA_MOD(m), (int)uAvail, (int)uHeld,
                (int)uState);
        isa_rm_queue_from_active(m, q);
        return ISA_TAKE_NONE;
    }
    sts = DRO_VAK_TovPktLocate(msg, &pkt, &seg, puSize);
    if (sts != GDI_STS_OK || *puSize < 3) {
        ISA_LOG(m, "TovPktLocate Error: %s", UTL_STSNAME(sts == GDI_STS_OK ? GDI_STS_INVALID_VALUE : sts));
        DRO_VAK_BufferFree(msg);
        isa_service_rule(m, q);
        return ISA_TAKE_SERVED;
    }
    *ppMsg = msg;
    *ppPkt = (uint8_t *)pkt;
    return ISA_TAKEN;
}

static void isa_push_back(tovk_isa_module_info *m, tovk_isa_queue_info *q, GDI_MESSAGE *msg)
{
    GDI_STS sts = fnGenericVELR_MsgPush(q->sess_handle, msg);

    if (sts != GDI_STS_OK) {
        ISA_LOG(m, "Error %s doing MsgPush", UTL_STSNAME(sts));
        DRO_VAK_BufferFree(msg);
    }
}

/* ------------------------------------------------------------------------
 * Send
 * ---------------------------------------------------------------------- */

/* Writes the data words of a packet. A data mover of type 2 takes one more
 * word when the size is 0 or 3 modulo 4; that word, and the high byte of
 * an odd size's last word, are zeros, never bytes past the packet. */
static void isa_write_data(tovk_isa_module_info *m, const uint8_t *pbData, uint32_t uSize)
{
    uint32_t a = m->port_addr + TOVK_ISA_PORT_DATA;
    uint32_t uSent = uSize;
    uint32_t uWords, uFull = uSize / 2u, i;

    if (m->data_mover_type == 2 && (uSize % 4u == 0 || uSize % 4u == 3))
        uSent += 2;
    uWords = (uSent + 1u) / 2u;
    kerndep_outsw(a, pbData, uFull);
    for (i = uFull; i < uWords; i++) {
        uint16_t w = 0;

        if (2u * i < uSize)
            w = pbData[2u * i];
        kerndep_outw(w, a);
    }
}

static void isa_send_pkt_to_module(tovk_isa_module_info *m)
{
    uint32_t a = m->port_addr;
    tovk_isa_queue_info *q, *qStart = 0;
    GDI_MESSAGE *msg;
    uint8_t *pkt;
    uint32_t uSize, uStat = 0;
    int i;

    if (m->dead || m->mod_handle == 0)
        return;
    /* No transfer starts while the board resets; the retry pass comes
     * back. */
    if (m->retrying_xfer_in_progress == 2 || m->doing_reset) {
        isa_start_pkt_retry(m, ISA_SEND);
        return;
    }
    if (m->retrying_xfer_in_progress == 1) {
        /* The held packet is this pass's again until it is held anew. */
        q = m->retrying_xfer_queue;
        qStart = q;
        msg = m->cur_xfer_MsgBuffer;
        pkt = m->cur_xfer_buf;
        uSize = m->cur_xfer_size;
        m->retrying_xfer_in_progress = 0;
        m->cur_xfer_MsgBuffer = 0;
        goto await_board;
    }
    for (;;) {
        uint32_t uCmd;

        q = m->next_queue_to_service;
        if (q == 0)
            return;
        if (qStart == 0)
            qStart = q;
        for (i = 0; i < ISA_STATUS_READS; i++) {
            uStat = m_inw(a + TOVK_ISA_PORT_CMD);
            if (!(uStat & TOVK_ISA_STAT_ACTIVE))
                break;
        }
        if (uStat & TOVK_ISA_STAT_ACTIVE) {
            if (!isa_set_check_hw_timeout(m, uStat, "active off", hw_timeout_ticks))
                isa_start_pkt_retry(m, ISA_SEND);
            return;
        }
        m->hw_wait_start_time = 0;
        m->retrying_xfer_in_progress = 0;
        {
            uint8_t *pbPkt = 0;
            uint32_t uTotal = 0;

            msg = 0;
            if (isa_take_pkt(m, q, &msg, &pbPkt, &uTotal) != ISA_TAKEN)
                continue;
            uSize = uTotal - 2u;
            ISA_LOG_PKT(m, pbPkt, "M%X: Sending pkt length: %04X, prio: %02X", ISA_MOD(m), uSize,
                        (uint32_t)(pbPkt[2] & 0x40u));
            m_outw(a + TOVK_ISA_PORT_DATA, (uint16_t)uSize);
            if (pbPkt[2] & 0x40u) {
                uCmd = TOVK_ISA_CMD_SEND;
            } else {
                uint32_t uQMap = 0;
                GDI_STS sts = fnGeneric_VELR_SessionQMapSendGet(q->sess_handle, &uQMap);

                if (sts != GDI_STS_OK) {
                    ISA_LOG(m, "M%X: qmap err %s", ISA_MOD(m), UTL_STSNAME(sts));
                    uQMap = 0;
                }
                uCmd = TOVK_ISA_CMD_SEND | (uQMap & TOVK_ISA_STAT_QMAP);
            }
            m_outw(a + TOVK_ISA_PORT_CMD, (uint16_t)uCmd);
            ISA_LOG(m, "M%X: cmnd: %04X", ISA_MOD(m), uCmd);
            pkt = pbPkt + 2;
        }
await_board:
        for (i = 0; i < ISA_STATUS_READS; i++) {
            uStat = m_inw(a + TOVK_ISA_PORT_CMD);
            if ((uStat & TOVK_ISA_STAT_ACTIVE) || (uStat & TOVK_ISA_STAT_DONE_ERR) == TOVK_ISA_STAT_DONE_ERR)
                break;
        }
        if (uStat & TOVK_ISA_STAT_ACTIVE) {
            m->hw_wait_start_time = 0;
            m->retrying_xfer_in_progress = 0;
            isa_write_data(m, pkt, uSize);
            ISA_LOG(m, "M%X: Packet transferred successfully.", ISA_MOD(m));
            DRO_VAK_BufferFree(msg);
            isa_service_rule(m, q);
            continue;
        }
        if ((uStat & TOVK_ISA_STAT_DONE_ERR) == TOVK_ISA_STAT_DONE_ERR) {
            m->hw_wait_start_time = 0;
            m->retrying_xfer_in_progress = 0;
            ISA_LOG(m, "M%X: done/err bit on: %04X", ISA_MOD(m), uStat);
            isa_push_back(m, q, msg);
            if (m->data_mover_type == 2)
                (void)m_inw(a + TOVK_ISA_PORT_DATA);
            isa_pass_queue(m, q);
            if (m->next_queue_to_service == qStart) {
                isa_start_pkt_retry(m, ISA_SEND);
                return;
            }
            continue;
        }
        if (!isa_set_check_hw_timeout(m, uStat, "active on", hw_timeout_ticks)) {
            m->cur_xfer_MsgBuffer = msg;
            m->cur_xfer_buf = pkt;
            m->cur_xfer_size = uSize;
            m->retrying_xfer_queue = q;
            m->retrying_xfer_in_progress = 1;
            isa_start_pkt_retry(m, ISA_SEND);
        } else {
            isa_push_back(m, q, msg);
        }
        return;
    }
}

/* ------------------------------------------------------------------------
 * Receive
 * ---------------------------------------------------------------------- */

/* Reads an incoming packet's data words into the buffer after its length
 * field. The last word of an odd length carries one byte of the packet;
 * only that byte is stored, so the buffer holds exactly the packet. */
static void isa_read_data(tovk_isa_module_info *m, uint8_t *pbData, uint32_t uLength)
{
    uint32_t a = m->port_addr + TOVK_ISA_PORT_DATA;

    kerndep_insw(a, pbData, uLength / 2u);
    if (uLength & 1u)
        pbData[uLength - 1u] = (uint8_t)m_inw(a);
}

/* One receive step: 1 when nothing more is to be done now, 0 when it
 * should run again. */
static int isa_get_pkt_from_module(tovk_isa_module_info *m)
{
    uint32_t a = m->port_addr;
    GDI_MESSAGE *msg = 0;
    uint8_t *pbData;
    uint32_t uStat, uLength;
    GDI_STS sts;
    int i;

    if (m->dead || m->mod_handle == 0)
        return 1;
    if (m->retrying_xfer_in_progress == 1 || m->doing_reset) {
        isa_start_pkt_retry(m, ISA_RCV);
        return 1;
    }
    if (m->retrying_xfer_in_progress == 2) {
        msg = m->cur_xfer_MsgBuffer;
        pbData = m->cur_xfer_buf;
        uLength = m->cur_xfer_size;
        m->retrying_xfer_in_progress = 0;
        m->cur_xfer_MsgBuffer = 0;
        goto await_board;
    }
    uStat = m_inw(a + TOVK_ISA_PORT_CMD);
    if (!(uStat & TOVK_ISA_STAT_RCV))
        return 1;
    if (uStat & TOVK_ISA_STAT_ACTIVE) {
        if (!isa_set_check_hw_timeout(m, uStat, "active off", hw_timeout_ticks))
            isa_start_pkt_retry(m, ISA_RCV);
        return 1;
    }
    m->hw_wait_start_time = 0;
    m->retrying_xfer_in_progress = 0;
    uLength = m_inw(a + TOVK_ISA_PORT_DATA);
    ISA_LOG(m, "M%X: Reading pkt, length: %04X, stat %04X", ISA_MOD(m), uLength, uStat);
    if (uLength > TOVK_ISA_RCV_MAX) {
        /* No packet of the board format is longer; the board is not sane. */
        DRO_VAK_HistoryAddStringFmt_printf(0, m->m_addr.mm_bModule, m->m_addr.mm_bChannel,
                                           "M%X: Receive packet length %04X too big! Module marked as dead.",
                                           ISA_MOD(m), uLength);
        fnIsaMarkDead(m);
        return 1;
    }
    {
        PBUFFER_POOL pool = 0;
        void *pkt = 0;
        GDI_SEGMENT *seg = 0;

        sts = GDI_PHY_VELR_ModuleBufferPoolFromQMapGet(m->mod_handle, uStat & TOVK_ISA_STAT_QMAP, &pool);
        if (sts != GDI_STS_OK) {
            ISA_LOG(m, "M%X: qmap err %s", ISA_MOD(m), UTL_STSNAME(sts));
            pool = 0;
        }
        if (pool == 0)
            pool = default_phy_isa_bufferpool;
        sts = DRO_VAK_TovPktAlloc(pool, &msg, &pkt, &seg, uLength + 2u);
        if (sts != GDI_STS_OK || msg == 0) {
            ISA_LOG(m, "M%X: Error %s allocating pkt", ISA_MOD(m),
                    UTL_STSNAME(sts == GDI_STS_OK ? GDI_STS_RESOURCES : sts));
            m_outw(a + TOVK_ISA_PORT_CMD, TOVK_ISA_CMD_REFUSE);
            /* The board offers the packet again; asking at once would spin
             * under the driver lock while no buffer frees, so the next try
             * is the retry pass's. */
            isa_start_pkt_retry(m, ISA_RCV);
            return 1;
        }
        DRO_VAK_RtPutLe16((uint8_t *)pkt, uLength);
        pbData = (uint8_t *)pkt + 2;
    }
    m_outw(a + TOVK_ISA_PORT_CMD, TOVK_ISA_CMD_ACCEPT);
    ISA_LOG(m, "M%X: starting transfer, cmnd: %04X", ISA_MOD(m), TOVK_ISA_CMD_ACCEPT);
await_board:
    for (i = 0; i < ISA_STATUS_READS; i++) {
        uStat = m_inw(a + TOVK_ISA_PORT_CMD);
        if ((uStat & TOVK_ISA_STAT_ACTIVE) || (uStat & TOVK_ISA_STAT_DONE_ERR) == TOVK_ISA_STAT_DONE_ERR)
            break;
    }
    if (uStat & TOVK_ISA_STAT_ACTIVE) {
        m->hw_wait_start_time = 0;
        m->retrying_xfer_in_progress = 0;
        isa_read_data(m, pbData, uLength);
        ISA_LOG_PKT(m, pbData - 2, "M%X: Received packet", ISA_MOD(m));
        sts = GDI_PHY_VELR_MsgSend(msg);
        if (sts != GDI_STS_OK) {
            ISA_LOG(m, "M%X: Error from msgsend: %s", ISA_MOD(m), UTL_STSNAME(sts));
            DRO_VAK_BufferFree(msg);
        }
        return 0;
    }
    if ((uStat & TOVK_ISA_STAT_DONE_ERR) == TOVK_ISA_STAT_DONE_ERR) {
        /* The accepted packet is withdrawn: nothing of it is pending. */
        m->hw_wait_start_time = 0;
        m->retrying_xfer_in_progress = 0;
        ISA_LOG(m, "M%X: done/err bit on: %04X", ISA_MOD(m), uStat);
        DRO_VAK_BufferFree(msg);
        isa_start_pkt_retry(m, ISA_RCV);
        return 1;
    }
    if (isa_set_check_hw_timeout(m, uStat, "active on", hw_timeout_ticks)) {
        DRO_VAK_BufferFree(msg);
        return 1;
    }
    m->cur_xfer_MsgBuffer = msg;
    m->cur_xfer_buf = pbData;
    m->cur_xfer_size = uLength;
    m->retrying_xfer_queue = 0;
    m->retrying_xfer_in_progress = 2;
    isa_start_pkt_retry(m, ISA_RCV);
    return 1;
}

/* ------------------------------------------------------------------------
 * Service and retry
 * ---------------------------------------------------------------------- */

/* Takes what a board offers, at most TOVK_PCI_RCV_PASS packets (as a PCI
 * pass does): a board that always has a packet waiting cannot hold the
 * driver lock, and the processor, for ever; the rest is the retry pass's. */
static void isa_receive_all(tovk_isa_module_info *m)
{
    uint32_t uTaken = 0;

    while (isa_get_pkt_from_module(m) == 0) {
        if (++uTaken >= TOVK_PCI_RCV_PASS) {
            isa_start_pkt_retry(m, ISA_RCV);
            return;
        }
    }
}

void GDI_PHY_ISA_INT_IntrHandler(int iUnused)
{
    uint32_t i;

    (void)iUnused;
    if (isa_module_info_list == 0 || isa_num_modules == 0)
        return;
    ISA_LOG0("ISA - Checking for intr/pkts");
    for (i = 0; i < isa_num_modules; i++)
        isa_receive_all(&isa_module_info_list[i]);
}

void GDI_PHY_ISA_INT_PacketRetry(void)
{
    uint32_t i;

    UTL_LOCK();
    for (i = 0; isa_module_info_list && i < isa_num_modules; i++) {
        tovk_isa_module_info *m = &isa_module_info_list[i];

        if (m->need_pkt_send_retry) {
            m->need_pkt_send_retry = 0;
            isa_send_pkt_to_module(m);
        }
        if (m->need_pkt_rcv_retry) {
            m->need_pkt_rcv_retry = 0;
            isa_receive_all(m);
        }
    }
    UTL_UNLOCK();
}

/* ------------------------------------------------------------------------
 * Reset
 * ---------------------------------------------------------------------- */

/* Resets records uFirst..uLast (only with do_initial_reset); 1 when a
 * board did not finish within 5 seconds, else 0. Runs without the lock;
 * between passes it sleeps 10 ms. */
static int isa_reset_range(uint32_t uFirst, uint32_t uLast)
{
    GDI_SLEEP_HANDLE h = 0;
    int iResult = 0, bPending;
    uint32_t i;

    if (!tovk_config_info.do_initial_reset || isa_module_info_list == 0)
        return 0;
    for (i = uFirst; i <= uLast && i < isa_num_modules; i++) {
        tovk_isa_module_info *m = &isa_module_info_list[i];

        if (m->dead)
            continue;
        ISA_LOG(m, "Resetting board at addr %03X", m->port_addr);
        UTL_LOCK();
        /* The reset ends the board's handshake: nothing it held is lost. */
        isa_drop_held_xfer(m);
        isa_start_pkt_retry(m, ISA_SEND);
        m->doing_reset = 1;
        m->reset_wait_start_time = 0;
        m_outw(m->port_addr + TOVK_ISA_PORT_RESET, TOVK_ISA_RESET_START);
        UTL_UNLOCK();
    }
    for (;;) {
        bPending = 0;
        for (i = uFirst; i <= uLast && i < isa_num_modules; i++) {
            tovk_isa_module_info *m = &isa_module_info_list[i];
            uint32_t uStat;

            if (!m->doing_reset || m->dead)
                continue;
            uStat = m_inw(m->port_addr + TOVK_ISA_PORT_RESET);
            if (!(uStat & 0x8000u)) {
                ISA_LOG(m, "Reset of %03X completed", m->port_addr);
                m->doing_reset = 0;
                m->reset_wait_start_time = 0;
            } else if (isa_check_wait(m, &m->reset_wait_start_time, uStat, "reset", 5u * kerndep_HZ())) {
                m->doing_reset = 0;
                iResult = 1;
            } else {
                bPending = 1;
            }
        }
        if (!bPending)
            break;
        if (h == 0 && GDI_SYS_SleepHandleGet(&h) != GDI_STS_OK)
            h = 0;
        if (h) {
            UTL_LOCK();
            GDI_SYS_Sleep(h, 10);
            UTL_UNLOCK();
        } else {
            kerndep_delay(cvt_ms_to_ticks(10));
        }
    }
    if (h)
        GDI_SYS_SleepHandleFree(h);
    return iResult;
}

/* ------------------------------------------------------------------------
 * Session callbacks
 * ---------------------------------------------------------------------- */

/* The slot a session's instance value names, when it is one of ours. */
static tovk_isa_queue_info *fnIsaSlotOf(dstSession *hSession)
{
    return TOVK_RING_SLOT_OF(hSession, isa_module_info_list, ISA_TABLE_BYTES, tovk_isa_module_info,
                             tovk_isa_queue_info);
}

GDI_STS GDI_PHY_PDM_ISA_OnSessionCreate(dstSession *hSession, void *pvInstanceValue)
{
    tovk_isa_module_info *m = (tovk_isa_module_info *)pvInstanceValue;
    tovk_isa_queue_info *q = 0;
    uint32_t i;

    UTL_LOCK();
    for (i = 0; m && i < TOVK_ISA_QUEUES; i++) {
        if (m->queues[i].sess_handle == 0) {
            q = &m->queues[i];
            break;
        }
    }
    if (q == 0) {
        ISA_LOG0("Phy-Isa Max sessions exceeded for module %X", m ? ISA_MOD(m) : 0u);
        UTL_UNLOCK();
        return GDI_STS_FAILED;
    }
    DRO_VAK_RtMemFill(q, 0, sizeof(*q));
    q->sess_handle = hSession;
    q->mod = m;
    fnGenericVELR_SessionInstanceSet(hSession, q);
    fnGeneric_VELR_SessionBufferPoolSet(hSession, default_phy_isa_bufferpool);
    if (fnGenericVELR_SessionAddressGet(hSession, &q->m_addr) == GDI_STS_OK) {
        if (fnIsaPktVersion0()) {
            q->m_addr.mm_bChannel &= 0x7Fu;
            q->m_addr.mm_bModule &= 0x7Fu;
        }
        DRO_VAK_HistoryBufAllocPhy(q->m_addr.mm_bModule, q->m_addr.mm_bChannel);
    }
    m->used_queues = ISA_USED(tovk_ring_add_first(TOVK_RING_LINK(m->used_queues, used), &q->used));
    m->num_queues++;
    fnGeneric_VELR_SessionServerCallbackSet(hSession, GDI_PHY_PDM_ISA_OnServerCallback);
    UTL_UNLOCK();
    return GDI_STS_OK;
}

void GDI_PHY_PDM_ISA_OnSessionDestroy(dstSession *hSession)
{
    tovk_isa_queue_info *q;
    tovk_isa_module_info *m;

    if (!isa_pdm_init)
        return;
    UTL_LOCK();
    q = fnIsaSlotOf(hSession);
    if (q == 0 || q->sess_handle != hSession) {
        ISA_LOG0("Phy-Isa OnSessionDestroy mismatch");
        UTL_UNLOCK();
        return;
    }
    m = q->mod;
    DRO_VAK_HistoryBufFree(q->m_addr.mm_bModule, q->m_addr.mm_bChannel);
    m->used_queues = ISA_USED(tovk_ring_remove(TOVK_RING_LINK(m->used_queues, used), &q->used));
    isa_rm_queue_from_active(m, q);
    if (m->retrying_xfer_in_progress == 1 && m->retrying_xfer_queue == q) {
        /* The packet the board was asked to take belongs to the session
         * that ends: it goes with it. */
        DRO_VAK_BufferFree(m->cur_xfer_MsgBuffer);
        m->cur_xfer_MsgBuffer = 0;
        m->retrying_xfer_queue = 0;
        m->retrying_xfer_in_progress = 0;
        m->hw_wait_start_time = 0;
    }
    DRO_VAK_RtMemFill(q, 0, sizeof(*q));
    m->num_queues--;
    fnGenericVELR_SessionInstanceSet(hSession, 0);
    UTL_UNLOCK();
}

void GDI_PHY_PDM_ISA_OnMsgAvailable(dstSession *hSession)
{
    tovk_isa_queue_info *q;
    tovk_isa_module_info *m;

    UTL_LOCK();
    q = fnIsaSlotOf(hSession);
    if (q == 0) {
        ISA_LOG0("M%X: Phy-Isa OnMsgAvailable - q mismatch, q is NULL", 0u);
        goto out;
    }
    m = q->mod;
    if (q->sess_handle != hSession || m == 0) {
        ISA_LOG0("M%X: Phy-Isa OnMsgAvailable - q mismatch, sesshandle 0x%p", m ? ISA_MOD(m) : 0u,
                 (void *)q->sess_handle);
        goto out;
    }
    ISA_LOG(m, "M%X: Phy-Isa OnMsgAvailable", ISA_MOD(m));
    if (tovk_ring_linked(&q->active)) {
        ISA_LOG(m, "M%X: OnMsgAvailable - already queued for (%02X %02X)", ISA_MOD(m),
                fnIsaShownByte(q->m_addr.mm_bFacility), fnIsaShownByte(q->m_addr.mm_bChannel));
        goto out;
    }
    isa_add_queue_to_active(m, q);
    if (!isa_pdm_ready)
        isa_start_pkt_retry(m, ISA_SEND);
    else
        isa_send_pkt_to_module(m);
out:
    UTL_UNLOCK();
}

GDI_STS GDI_PHY_PDM_ISA_OnServerCallback(dstSession *hSession, uint32_t uCommand, void *pvArgument)
{
    tovk_isa_queue_info *q;
    tovk_isa_module_info *m;
    uint32_t uIndex;

    UTL_LOCK();
    q = fnIsaSlotOf(hSession);
    m = q ? q->mod : 0;
    UTL_UNLOCK();
    if (m == 0)
        return GDI_STS_FAILED;
    switch (uCommand) {
    case GDI_SESS_SERV_CB_RESET:
        if (m->dead)
            return GDI_STS_OK;
        uIndex = (uint32_t)(m - isa_module_info_list);
        return isa_reset_range(uIndex, uIndex) ? GDI_STS_FAILED : GDI_STS_OK;
    case GDI_SESS_SERV_CB_DEACTIVATE:
        UTL_LOCK();
        m->dead = 1;
        GDI_SYS_INT_SetAssocModNum(ISA_MOD(m), m->port_addr);
        fnGeneric_VELR_ModuleStateSet(ISA_MOD(m), 2);
        UTL_UNLOCK();
        return GDI_STS_OK;
    case GDI_SESS_SERV_CB_STATUS: {
        dstSessionServerStatus *pstStatus = (dstSessionServerStatus *)pvArgument;

        if (pstStatus == 0)
            return GDI_STS_FAILED;
        pstStatus->bus_type = 1;
        pstStatus->hw_type = m->data_mover_type;
        pstStatus->hw_id = m->port_addr;
        return GDI_STS_OK;
    }
    default:
        return GDI_STS_FAILED;
    }
}

/* ------------------------------------------------------------------------
 * Component entries
 * ---------------------------------------------------------------------- */

static uint32_t fnIsaBoards(void)
{
    uint32_t n = tovk_config_info.num_tovk_isa_addrs;

    return n > TOVK_MAX_ISA_ADDRS ? TOVK_MAX_ISA_ADDRS : n;
}

GDI_STS GDI_SYS_PHY_ISA_InitMemoryNeeded(uint32_t *puRegular, uint32_t *puDma)
{
    if (puRegular)
        *puRegular = fnIsaBoards() ? tovk_config_info.tovk_phys_buf_size + ISA_TABLE_BYTES : 0;
    if (puDma)
        *puDma = 0;
    return GDI_STS_OK;
}

GDI_STS GDI_SYS_PHY_ISA_InitSoftware(void)
{
    GDI_STS sts;

    if (fnIsaBoards() == 0)
        return GDI_STS_OK;
    tovk_config_info.pkt_version = 0;
    isa_module_info_list = (tovk_isa_module_info *)DRO_VAK_MemAlloc(ISA_TABLE_BYTES);
    if (isa_module_info_list == 0) {
        DRO_VAK_printf("ISA Module structure allocation failure, %u required.\n", ISA_TABLE_BYTES);
        return GDI_STS_MEMORY_SIZE;
    }
    DRO_VAK_RtMemFill(isa_module_info_list, 0, ISA_TABLE_BYTES);
    isa_num_modules = 0;
    hw_timeout_ticks = 2u * kerndep_HZ();
    sts = DRO_VAK_BufferPoolCreate(&default_phy_isa_bufferpool, 0, tovk_config_info.tovk_phys_buf_size, 0,
                                   tovk_config_info.tovk_phys_buf_size / 2u, 0, 1, 0, 0);
    if (sts != GDI_STS_OK) {
        default_phy_isa_bufferpool = 0;
        DRO_VAK_printf("BufferPoolCreate return %s\n", UTL_STSNAME(sts));
        DRO_VAK_MemFree(isa_module_info_list);
        isa_module_info_list = 0;
        return sts;
    }
    GDI_SYS_INT_RetryHandlerSet(TOVK_RETRY_ISA, GDI_PHY_ISA_INT_PacketRetry);
    isa_pdm_init = 1;
    return GDI_STS_OK;
}

/* Puts the packet version the transport asked for (0) into force in the
 * router, once the router's own sessions exist (its discovery ran first),
 * unless the PCI transport's version choice did it already. */
static GDI_STS fnIsaPktVersionApply(void)
{
    uint32_t uPrevious = gstVELRConfig.pkt_version;
    GDI_STS sts;

    if (!isa_pdm_init || tovk_config_info.pkt_version == uPrevious)
        return GDI_STS_OK;
    gstVELRConfig.pkt_version = tovk_config_info.pkt_version;
    gstUTLConfig.pkt_version = tovk_config_info.pkt_version;
    sts = GDI_PHY_VELR_ReinitVELRAddrs(uPrevious);
    if (sts != GDI_STS_OK)
        DRO_VAK_printf("ISA: packet version %u could not be set: %s\n", tovk_config_info.pkt_version,
                       UTL_STSNAME(sts));
    return sts;
}

GDI_STS GDI_SYS_PHY_ISA_ModuleDiscovery(void)
{
    uint32_t i, n = fnIsaBoards();
    GDI_STS sts;

    if (n == 0 || isa_module_info_list == 0)
        return GDI_STS_OK;
    sts = fnIsaPktVersionApply();
    if (sts != GDI_STS_OK)
        return sts;
    for (i = 0; i < n; i++) {
        tovk_isa_module_info *m = &isa_module_info_list[i];
        uint32_t a = tovk_config_info.tovk_isa_addrs[i];
        uint32_t uId;

        isa_num_modules = i + 1;
        m->port_addr = a;
        uId = m_inw(a + TOVK_ISA_PORT_ID);
        if (uId == 0xFFFFu) {
            ISA_LOG0("Address %X, invalid data mover value, board dead", a);
            if (tovk_config_info.stop_hist_mod_term)
                DRO_VAK_HistoryDisable();
            m->dead = 1;
            continue;
        }
        m->data_mover_type = uId >> 12;
        ISA_LOG0("Address %X, data mover type %X", a, m->data_mover_type);
        sts = fnGenericVELR_ModuleDiscovered(&m->m_addr, default_phy_isa_bufferpool, GDI_PHY_PDM_ISA_OnMsgAvailable,
                                             GDI_PHY_PDM_ISA_OnSessionDestroy, GDI_PHY_PDM_ISA_OnSessionCreate, m, m,
                                             &m->mod_handle, GDI_SYS_INT_GetAssocModNum(a), 0);
        if (sts != GDI_STS_OK) {
            ISA_LOG0("Error from ModuleDiscovered: %s", UTL_STSNAME(sts));
            m->mod_handle = 0;
            continue;
        }
        if (fnIsaPktVersion0()) {
            m->m_addr.mm_bChannel &= 0x7Fu;
            m->m_addr.mm_bModule &= 0x7Fu;
        }
        ISA_LOG0("Board at addr %X assigned mod num %X", a, ISA_MOD(m));
    }
    /* With PCI boards the PCI transport's services (which also reach the
     * ISA ports) are installed by its discovery, which runs after this. */
    ubrent_hw_ops_set(&gstIsaHwOps);
    isa_reset_range(0, isa_num_modules - 1u);
    UTL_LOCK();
    isa_pdm_ready = 1;
    GDI_PHY_PDM_INT_PacketRetrySchedule(TOVK_RETRY_ISA);
    UTL_UNLOCK();
    return GDI_STS_OK;
}

GDI_STS GDI_SYS_PHY_ISA_SoftwareTermination(void)
{
    GDI_STS sts = GDI_STS_OK;

    if (!isa_pdm_init)
        return GDI_STS_OK;
    UTL_LOCK();
    isa_pdm_ready = 0;
    ubrent_hw_ops_set(0);
    GDI_SYS_INT_RetryHandlerSet(TOVK_RETRY_ISA, 0);
    if (!tovk_minimal_cleanup) {
        uint32_t i;

        /* A packet held for a pending transfer is no session's any more. */
        for (i = 0; isa_module_info_list && i < isa_num_modules; i++)
            if (isa_module_info_list[i].retrying_xfer_in_progress && isa_module_info_list[i].cur_xfer_MsgBuffer)
                DRO_VAK_BufferFree(isa_module_info_list[i].cur_xfer_MsgBuffer);
        if (default_phy_isa_bufferpool)
            sts = DRO_VAK_ObjectDestroy(default_phy_isa_bufferpool);
        default_phy_isa_bufferpool = 0;
        if (isa_module_info_list)
            DRO_VAK_MemFree(isa_module_info_list);
        isa_module_info_list = 0;
        isa_num_modules = 0;
    }
    isa_pdm_init = 0;
    UTL_UNLOCK();
    return sts;
}
