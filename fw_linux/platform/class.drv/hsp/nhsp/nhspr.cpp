// The software DSP resource: one per channel, behind the DSP entry of the
// media interface. Facilities' requests become command bundles and media
// buffers on the channel's outbound queue; the data-mover thread runs the
// poller every heartbeat, which turns elapsed time into frames and moves
// each frame between the linked transport and the channel's device unit.
// Nothing is allocated after creation: every queued item is one of 120
// preallocated nodes.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dm_sched.h"
#include "llist.h"
#include "nhsp.h"
#include "nhspr_int.h"
#include "hsp_req.h"
#include "oss.h"
#include "resreg.h"
#include "vb_start.h"

uint32_t nhsprDbgBitMask = 1;

namespace hspr {

enum NodeKind : uintptr_t { NODE_CMD = 1, NODE_DATA = 2, NODE_FUNC = 3 };
constexpr uint32_t kNodes = 30;
constexpr uint32_t kDspHeartbeatMs = 10;
constexpr int32_t kCatchUpMs = 240; // the most frames a run catches up, and the most backlog it drains beyond them


uint8_t tlToHspCtrl[9];
uint8_t hspToTlCtrl[6];
bool g_tablesFilled = false;

void fill_tables()
{
    // The jitter buffer's codes: 1 silence, 3 and 7 payload, 4 and 5
    // telephone events, 6 erasure, 8 its filler while it (re)fills, which
    // the device takes as a silent line; 2 has no meaning.
    static const uint8_t ib[9] = {0, 1, 0xFF, 3, 4, 5, 6, 1, 7};
    memcpy(tlToHspCtrl, ib, sizeof ib);
    for (uint8_t i = 0; i < 6; i++)
        hspToTlCtrl[i] = i;
    g_tablesFilled = true;
}

void hlog(uint32_t bit, const char *fmt, ...)
{
    if (!(nhsprDbgBitMask & bit))
        return;
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

template <typename F> F unit_op(const UnitMethods *m, int slot)
{
    return m ? reinterpret_cast<F>(m->op[slot]) : nullptr;
}

} // namespace hspr

namespace hspr {

struct Lock {
    explicit Lock(HspResource *r) : r_(r) { OSS_EnterCriticalRegion(&r_->lock); }
    ~Lock() { OSS_LeaveCriticalRegion(&r_->lock); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    HspResource *r_;
};

DataPayload *data_of(ListNode *n) { return static_cast<DataPayload *>(n->data); }

void send_data_msg(HspResource *r, OSS_QueueId q, int32_t owner, int32_t bits, uint8_t direction, uint8_t eos)
{
    HspDataMsg m = {ZQ_SRC_MEDIA_DONE, r->channel, owner, bits, direction, eos};
    uint8_t wire[HSP_DATA_MSG_LENGTH] = {};
    memcpy(wire, &m, sizeof m);
    int s = OSS_SendMessage(q, wire, HSP_DATA_MSG_LENGTH, 0);
    if (s != 0)
        hlog(2, "HSPR ERROR: %s: OSS_SendMessage Failed - s = %d N = 0x%x I= %d D = %d C = %d\n", "nHSPr_pNotify", s,
             unsigned(q), int(owner), int(direction), r->channel);
}

void put_node(HspResource *r, ListNode *n, int urgent)
{
    Lock l(r);
    if (urgent)
        priq_PutNodeHP(r->obQ, n);
    else
        priq_PutNodeNP(r->obQ, n);
}

ListNode *new_func(HspResource *r, NodeFn fn, uintptr_t a, uintptr_t b)
{
    ListNode *n = llist_GetNode(r->funcFree);
    if (!n)
        return nullptr;
    FuncPayload *f = static_cast<FuncPayload *>(n->data);
    f->fn = fn;
    f->a = a;
    f->b = b;
    return n;
}

ListNode *new_data(LList *freeList, const GniDataBuffer *b, uint8_t last)
{
    ListNode *n = llist_GetNode(freeList);
    if (!n)
        return nullptr;
    DataPayload *d = data_of(n);
    d->bits = int32_t(b->bits);
    d->data = static_cast<uint8_t *>(b->data);
    d->queue = b->queue;
    d->owner = int32_t(b->owner);
    d->last = last;
    return n;
}

// ---- device callbacks ---------------------------------------------------------

void move_cmds(void *owner)
{
    HspResource *r = static_cast<HspResource *>(owner);
    Lock l(r);
    for (ListNode *n = priq_Peek(r->obQ); n && n->owner != NODE_DATA; n = priq_Peek(r->obQ)) {
        if (n->owner == NODE_FUNC) {
            FuncPayload f = *static_cast<FuncPayload *>(n->data);
            priq_ExtractNode(r->obQ, n);
            llist_PutNode(r->funcFree, n);
            if (f.fn(r, f.a, f.b) == 0)
                break;
            continue;
        }
        int rc = unit_op<HspdIssueFn>(r->methods, HSPD_ISSUE_CMD)(r->unit, static_cast<HspCmdRecord *>(n->data));
        priq_ExtractNode(r->obQ, n);
        llist_PutNode(r->cmdFree, n);
        if (rc != 0) {
            hlog(2, "HSPR ERROR: %s: ch %d issueCmd failed\r\n", "nHSPr_pMoveCmdCb", r->channel);
            break;
        }
    }
}

uint8_t *get_tx(void *owner, int32_t *bits, int32_t *id)
{
    HspResource *r = static_cast<HspResource *>(owner);
    if (!bits || !id) {
        hlog(2, "HSPR ERROR: %s: invalid argument\r\n", "nHSPr_pGetTxBuffCb");
        if (bits)
            *bits = 0;
        return nullptr;
    }
    Lock l(r);
    if (r->obFlushed) {
        *bits = -1;
        return nullptr;
    }
    ListNode *n = priq_Peek(r->obQ);
    if (n && n->owner == NODE_DATA) {
        r->curOb = n;
        *bits = data_of(n)->bits;
        *id = data_of(n)->owner;
        return data_of(n)->data;
    }
    if (r->obStopping) {
        *bits = -1;
        return nullptr;
    }
    if (n)
        hlog(2, "HSPR ERROR: %s: no tx data nodes\r\n", "nHSPr_pGetTxBuffCb");
    else
        hlog(4, "HSPR WARNING: %s: OB queue empty\r\n", "nHSPr_pGetTxBuffCb");
    *bits = 0;
    return nullptr;
}

void free_tx(void *owner, int32_t bits, int32_t id)
{
    HspResource *r = static_cast<HspResource *>(owner);
    Lock l(r);
    ListNode *n = r->curOb;
    if (!n) {
        hlog(2, "HSPR ERROR: %s: no OB node\r\n", "nHSPr_pFreeTxBuffCb");
        return;
    }
    DataPayload *d = data_of(n);
    if (d->owner != id) {
        hlog(2, "HSPR ERROR: %s: invalid buff\r\n", "nHSPr_pFreeTxBuffCb");
        return;
    }
    send_data_msg(r, d->queue, d->owner, bits, 1, d->last);
    priq_ExtractNode(r->obQ, n);
    llist_PutNode(r->obFree, n);
    r->dequeued++;
    r->curOb = nullptr;
}

uint8_t *get_rx(void *owner, int32_t *bits, int32_t *id)
{
    HspResource *r = static_cast<HspResource *>(owner);
    if (!bits || !id)
        return nullptr;
    Lock l(r);
    if (r->ibFlushed) {
        *bits = -1;
        return nullptr;
    }
    ListNode *n = llist_Peek(r->ibQ);
    if (!n) {
        hlog(4, "HSPR WARNING: %s: no free inbound data buff.\r\n", "nHSPr_pGetRxBuffCb");
        *bits = 0;
        return nullptr;
    }
    r->curIb = n;
    *bits = data_of(n)->bits;
    *id = data_of(n)->owner;
    return data_of(n)->data;
}

void rx_full(void *owner, int32_t bits, int32_t id)
{
    HspResource *r = static_cast<HspResource *>(owner);
    Lock l(r);
    ListNode *n = r->curIb;
    if (!n) {
        hlog(2, "HSPR ERROR: %s: no IB node\r\n", "nHSPr_pRxBuffFullCb");
        return;
    }
    DataPayload *d = data_of(n);
    if (d->owner != id) {
        hlog(2, "HSPR ERROR: %s: invalid buff\r\n", "nHSPr_pRxBuffFullCb");
        return;
    }
    uint8_t eos = r->ibEosPending;
    r->ibEosPending = 0;
    send_data_msg(r, d->queue, d->owner, bits, 0, eos);
    if (llist_Peek(r->ibQ) != n) {
        hlog(2, "HSPR ERROR: %s: deq node different from curr node\r\n", "nHSPr_pRxBuffFullCb");
        return;
    }
    llist_GetNode(r->ibQ);
    llist_PutNode(r->ibFree, n);
    r->curIb = nullptr;
}

// Every receive buffer still queued goes back to its owner empty.
void drop_ib_queue(HspResource *r, uint8_t eos)
{
    while (ListNode *n = llist_GetNode(r->ibQ)) {
        send_data_msg(r, data_of(n)->queue, data_of(n)->owner, 0, 0, eos);
        llist_PutNode(r->ibFree, n);
    }
}

// ---- function nodes -------------------------------------------------------------

int set_ib_eos(HspResource *r, uintptr_t, uintptr_t)
{
    Lock l(r);
    if (r->curIb) {
        r->ibEosPending = 1;
        unit_op<HspdRelFn>(r->methods, HSPD_REL_RX_BUFF)(r->unit);
    } else if (llist_Peek(r->ibQ)) {
        drop_ib_queue(r, 1);
    } else if (r->lastIbQueue) {
        // No buffer carries the end: the length word says so.
        send_data_msg(r, r->lastIbQueue, 0, int32_t(HSP_EOS_NO_BUFFER), 0, 1);
        r->lastIbQueue = 0;
    }
    return 1;
}

int begin_ob_stream(HspResource *r, uintptr_t queue, uintptr_t)
{
    HspDataMsg m = {ZQ_SRC_MEDIA_DONE, r->channel, 0, 0, 1, 0};
    uint8_t wire[HSP_DATA_MSG_LENGTH] = {};
    memcpy(wire, &m, sizeof m);
    int s = OSS_SendMessage(OSS_QueueId(queue), wire, HSP_DATA_MSG_LENGTH, 0);
    if (s != 0)
        hlog(2, "nHSPr_pBOS: s = 0x%x n = 0x%x Id = %d d = %d c = %d\n", unsigned(s), unsigned(queue), 0, 1,
             r->channel);
    return 1;
}

int link_tl(HspResource *r, Link *link, const GniTransportLink *t, const char *who)
{
    if (!t || !t->bufferCell || !t->controlCell || !t->move || !t->control || !t->transport) {
        hlog(2, "HSPR ERROR: %s: invalid argument\r\n", who);
        return 1;
    }
    Lock l(r);
    link->bufferCell = t->bufferCell;
    link->controlCell = t->controlCell;
    link->move = t->move;
    link->transport = t->transport;
    r->control = t->control;
    return 0;
}

int set_media(HspResource *r, const GniMediaParams *p)
{
    const char *who = "nHSPr_pSetMediaParams";
    if (!p)
        return 1;
    uint32_t codec;
    if (p->codec == 0)
        codec = 0;
    else if (p->codec == 6)
        codec = 1;
    else {
        hlog(2, "HSPR ERROR: %s: c %d unknown codec\r\n", who, int(p->codec));
        return 1;
    }
    // A frame of no time would make the poller divide by zero.
    if (p->frameMs == 0) {
        hlog(2, "HSPR ERROR: %s: HSP dev setCfg frame duration failed\r\n", who);
        return 1;
    }
    // The unit's line side changes between frames, not inside one: the
    // poller holds the same lock around its frames.
    Lock l(r);
    HspdCfgFn set = unit_op<HspdCfgFn>(r->methods, HSPD_SET_CFG);
    if (set(r->unit, HSPD_CFG_CODEC, &codec) != 0) {
        hlog(2, "HSPR ERROR: %s: HSPd setCfg codec failed\r\n", who);
        return 1;
    }
    uint32_t ms = p->frameMs;
    r->codec = codec;
    // A duration the unit refuses leaves the poller's frame as it was.
    if (set(r->unit, HSPD_CFG_FRAME_MS, &ms) != 0) {
        hlog(2, "HSPR ERROR: %s: HSP dev setCfg frame duration failed\r\n", who);
        return 1;
    }
    r->frameMs = ms;
    return 0;
}

// ---- one frame each way -------------------------------------------------------

void inbound_frame(HspResource *r, int *more)
{
    HspFrame f = {0, nullptr, 0};
    *more = 0;
    if (r->ib.move) {
        *more = r->ib.move(r->ib.transport);
        const uint32_t *ctrl = static_cast<const uint32_t *>(r->ib.controlCell);
        uint8_t *buf = *static_cast<uint8_t **>(r->ib.bufferCell);
        if (!ctrl) {
            hlog(2, "HSPR ERROR: %s: ch %d ib tl ctrl null\r\n", "nHSPr_pPoll", r->channel);
            *more = 0;
        } else {
            uint32_t code = ctrl[0];
            switch (code) {
            case 3:
                if (!buf) {
                    hlog(2, "HSPR ERROR: %s: ch %d ib tl buff NULL\r\n", "nHSPr_pPoll", r->channel);
                    *more = 0;
                    break;
                }
                f = {tlToHspCtrl[code], buf, ctrl[1]};
                break;
            case 4:
                f = {tlToHspCtrl[code], buf, ctrl[1]};
                break;
            case 5: case 6: case 8:
                f = {tlToHspCtrl[code], nullptr, ctrl[1]};
                break;
            case 1: case 7:
                f = {tlToHspCtrl[code], buf, 0};
                break;
            default:
                hlog(2, "HSPR ERROR: ch %d unknown ib TL ctrl %d\r\n", r->channel, int(code));
                *more = 0;
                break;
            }
        }
    } else {
        hlog(16, "%s: ch %d IB TL not linked in\r\n", "nHSPr_pPoll", r->channel);
    }
    unit_op<HspdFrameFn>(r->methods, HSPD_PROC_IB)(r->unit, &f);
}

void outbound_frame(HspResource *r)
{
    // The transport's outbound buffer cell, as its inbound one, holds the
    // address where the next frame goes (the place in the packet it is
    // building), or null when it has no buffer ready.
    uint8_t *buf = r->ob.bufferCell ? __atomic_load_n(static_cast<uint8_t **>(r->ob.bufferCell), __ATOMIC_ACQUIRE)
                                    : nullptr;
    if (r->ob.move && !buf)
        hlog(2, "HSPR ERROR: %s: ch %d ob tl null but cb is not\r\n", "nHSPr_pPoll", r->channel);
    HspFrame f = {0, r->ob.move ? buf : nullptr, 0};
    unit_op<HspdFrameFn>(r->methods, HSPD_PROC_OB)(r->unit, &f);
    if (!r->ob.move)
        return;
    uint32_t *ctrl = static_cast<uint32_t *>(r->ob.controlCell);
    if (!ctrl) {
        hlog(2, "HSPR ERROR: %s: ch %d ob tl buff/ctrl null\r\n", "nHSPr_pPoll", r->channel);
        return;
    }
    // The transport's outbound cells, as the inbound ones: {kind, the
    // bytes the device wrote}. The hook runs in every period, with a
    // buffer or without (no bytes then): the transport's clock advances
    // and it can prepare a buffer for the next period.
    ctrl[0] = f.code < sizeof hspToTlCtrl ? hspToTlCtrl[f.code] : 0;
    ctrl[1] = buf ? f.length : 0;
    r->ob.move(r->ob.transport);
}

int issue_now(HspResource *r, const HspCmdRecord *cmd)
{
    return unit_op<HspdIssueFn>(r->methods, HSPD_ISSUE_CMD)(r->unit, cmd);
}

} // namespace hspr

using namespace hspr;

extern "C" {

const GniInterface dsp_interface = {nHSPr_reset, nHSPr_start, nHSPr_finish, nHSPr_send,
                                    nHSPr_recv, nHSPr_config, nHSPr_mediaCtrl, nHSPr_streamCtrl};

HspResource *nHSPr_new(uint32_t unit, const UnitMethods *methods)
{
    const char *who = "nHSPr_new";
    if (!g_tablesFilled)
        fill_tables();
    if (!methods) {
        hlog(1, "HSPR ERROR: %s: devIf parameter NULL %d", who, int(unit));
        return nullptr;
    }
    HspResource *r = static_cast<HspResource *>(calloc(1, sizeof(HspResource)));
    if (!r) {
        hlog(1, "HSPR ERROR: %s: HSP resource allocation failed\r\n", who);
        return nullptr;
    }
    auto fail = [r](const char *text) -> HspResource * {
        hlog(1, text, "nHSPr_new");
        if (r->lock)
            OSS_DeleteCriticalRegion(&r->lock);
        free(r);
        return nullptr;
    };
    r->methods = methods;
    HspdOpenFn open = unit_op<HspdOpenFn>(methods, HSPD_OPEN);
    if (!open)
        return fail("HSPR ERROR: %s: HSP dev invalid interface\r\n");
    r->unit = open(unit, r, move_cmds);
    if (!r->unit)
        return fail("HSPR ERROR: %s: HSP dev open failed\r\n");
    HspdCfgFn set = unit_op<HspdCfgFn>(methods, HSPD_SET_CFG);
    r->frameMs = kDspHeartbeatMs;
    uint32_t zero = 0;
    if (!set || set(r->unit, HSPD_CFG_FRAME_MS, &r->frameMs) != 0)
        return fail("HSPR ERROR: %s: HSP dev setCfg frame duration failed\r\n");
    if (set(r->unit, HSPD_CFG_CODEC, &zero) != 0)
        return fail("HSPR ERROR: %s: HSP dev setCfg codec failed\r\n");
    r->cmdFree = llist_newFreeList(kNodes, NODE_CMD, sizeof(HspCmdRecord));
    r->obFree = llist_newFreeList(kNodes, NODE_DATA, sizeof(DataPayload));
    r->ibFree = llist_newFreeList(kNodes, NODE_DATA, sizeof(DataPayload));
    r->funcFree = llist_newFreeList(kNodes, NODE_FUNC, sizeof(FuncPayload));
    if (!r->cmdFree || !r->obFree || !r->ibFree || !r->funcFree)
        return fail("HSPR ERROR: %s: llist_newFreeList failed.\r\n");
    if (!(r->obQ = priq_new()))
        return fail("HSPR ERROR: %s: OB queue allocation failed\r\n");
    if (!(r->ibQ = llist_new()))
        return fail("HSPR ERROR: %s: IB queue allocation failed\r\n");
    if (OSS_CreateCriticalRegion(&r->lock) != 0) {
        r->lock = 0;
        return fail("HSPR ERROR: %s: failed lock creation\r\n");
    }
    unit_op<HspdRegGetFn>(methods, HSPD_REG_GET_TX)(r->unit, get_tx);
    unit_op<HspdRegGetFn>(methods, HSPD_REG_GET_RX)(r->unit, get_rx);
    unit_op<HspdRegDoneFn>(methods, HSPD_REG_RX_FULL)(r->unit, rx_full);
    unit_op<HspdRegDoneFn>(methods, HSPD_REG_FREE_TX)(r->unit, free_tx);
    r->channel = int(unit) + 2;
    r->firstPoll = 1;
    r->leftover = 0;
    if (HspdUnitFn commit = unit_op<HspdUnitFn>(methods, HSPD_COMMIT))
        commit(r->unit);
    if (dmSchedule(r, nHSPr_pPoll, r->channel) != 0) {
        hlog(1, "%s: ch %d poller scheduling failed\r\n", who, r->channel);
        OSS_DeleteCriticalRegion(&r->lock);
        free(r);
        return nullptr;
    }
    return r;
}

int createNHSPresources(int count)
{
    hlog(8, "createNHSPResources: r %d\r\n", count);
    if (count <= 0) {
        hlog(1, "createNHSPResources: resCount <= 0\r");
        return -1;
    }
    for (int i = 0; i < count; i++) {
        const UnitMethods *m = DevReg_GetUnitMethods(DEV_DSP, uint32_t(i));
        if (!m) {
            hlog(1, "createNHSPResources: no hsp dev IF\r");
            return -1;
        }
        // The first half of the channels on the first data mover, the rest
        // on the second.
        dmSetThread(i + 2, i < count / 2 ? 0 : 1);
        HspResource *r = nHSPr_new(uint32_t(i), m);
        if (!r) {
            hlog(1, "createNHSPResources: res alloc failed\r");
            return -1;
        }
        ResReg_RegisterResource(DEV_DSP, uint32_t(i + 2), r);
    }
    return 0;
}

int createSpResources(int count) { return createNHSPresources(count); }

int nHSPr_pPutCmdOnObQ(HspResource *r, const HspCmdRecord *cmd, int urgent)
{
    ListNode *n = llist_GetNode(r->cmdFree);
    if (!n)
        return 0xEEEE;
    HspCmdRecord *p = static_cast<HspCmdRecord *>(n->data);
    p->bundles = cmd->bundles;
    p->words = cmd->words > HSP_CMD_WORDS ? HSP_CMD_WORDS : cmd->words;
    memcpy(p->word, cmd->word, sizeof(uint16_t) * size_t(p->words > 0 ? p->words : 0));
    put_node(r, n, urgent);
    return 0;
}

void nHSPr_pSetObStopping(HspResource *r, int stopping)
{
    Lock l(r);
    r->obStopping = stopping ? 1 : 0;
}

int nHSPr_reset(void *res, int type, int flags)
{
    HspResource *r = static_cast<HspResource *>(res);
    if (!r)
        return 1;
    if ((flags & 1) && type == 0) {
        // The common bundle's "normalize channel".
        HspCmdRecord c = {1, 3, {3, 6, 0}};
        if (nHSPr_pPutCmdOnObQ(r, &c, 0) != 0)
            return 1;
    }
    if (flags & 2) {
        Lock l(r);
        if (r->curIb)
            unit_op<HspdRelFn>(r->methods, HSPD_REL_RX_BUFF)(r->unit);
        drop_ib_queue(r, 0);
        r->curIb = nullptr;
        r->ibFlushed = 1;
    }
    if (flags & 4) {
        Lock l(r);
        if (r->curOb)
            unit_op<HspdRelFn>(r->methods, HSPD_REL_TX_BUFF)(r->unit);
        r->curOb = nullptr;
        ListNode *n = priq_Peek(r->obQ);
        while (n) {
            ListNode *next = n->next;
            if (n->owner == NODE_DATA) {
                priq_ExtractNode(r->obQ, n);
                send_data_msg(r, data_of(n)->queue, data_of(n)->owner, 0, 1, 0);
                llist_PutNode(r->obFree, n);
                r->dequeued++;
            }
            n = next;
        }
        r->obFlushed = 1;
    }
    return 0;
}

int nHSPr_send(void *res, int type, GniDataBuffer *b)
{
    HspResource *r = static_cast<HspResource *>(res);
    if (!r || !b)
        return 1;
    if (type != 0) {
        hlog(2, "HSPR ERROR: %s: unknown type\r\n", "nHSPr_send");
        return 1;
    }
    ListNode *n = new_data(r->obFree, b, (b->endOfStream & 0xFF) ? 1 : 0);
    if (!n)
        return 1;
    r->lastSend = *data_of(n);
    put_node(r, n, 0);
    Lock l(r);
    r->queued++;
    r->obFlushed = 0;
    return 0;
}

int nHSPr_recv(void *res, int type, GniDataBuffer *b)
{
    HspResource *r = static_cast<HspResource *>(res);
    if (!r || !b)
        return 1;
    if (type == 0) {
        ListNode *n = new_data(r->ibFree, b, 0);
        if (!n) {
            hlog(2, "HSPR ERROR: %s: no data nodes\r\n", "nHSPr_recv");
            return 1;
        }
        Lock l(r);
        r->lastIbQueue = b->queue;
        llist_PutNode(r->ibQ, n);
        r->ibFlushed = 0;
        return 0;
    }
    if (type == 1) {
        // The fetch takes words out of the channel's HDLC ring, which the
        // channel's frames fill on its data mover: it runs between frames,
        // under the lock the poller holds around them.
        Lock l(r);
        HspdHdlcFn get = unit_op<HspdHdlcFn>(r->methods, HSPD_GET_HDLC);
        int len = get ? get(r->unit, static_cast<uint8_t *>(b->data), int32_t(b->bits / 8)) : 0;
        r->lastIbQueue = b->queue;
        if (len > 0) {
            send_data_msg(r, b->queue, int32_t(b->owner), len, 0, 1);
            return 0;
        }
        return 1;
    }
    hlog(2, "HSPR ERROR: %s: unknown type %d\r\n", "nHSPr_recv", type);
    return 1;
}

int nHSPr_config(void *res, int type, void *request)
{
    HspResource *r = static_cast<HspResource *>(res);
    if (!r)
        return 1;
    uint8_t *req = static_cast<uint8_t *>(request);
    switch (type) {
    case 0: case 2: case 6: case 7: case 24:
        return nHSPr_pConfigCmd(r, type, static_cast<HspRequest *>(request));
    case 15:
        return 257;
    case 17: {
        if (!req)
            return 0;
        if (req[0] == 2)
            return llist_GetNodeCount(r->ibFree) == 0 ? 1 : 0;
        if (req[0] == 4) {
            if (req[1] == 0)
                return llist_GetNodeCount(r->cmdFree) == 0 ? 1 : 0;
            if (req[1] == 1)
                return llist_GetNodeCount(r->obFree) == 0 ? 1 : 0;
            hlog(2, "HSPR ERROR: nHSPr_pIsQFull: unknown type\r");
        }
        return 0;
    }
    case 19:
        return link_tl(r, &r->ob, static_cast<const GniTransportLink *>(request), "nHSPr_pLinkObTL");
    case 20:
        return link_tl(r, &r->ib, static_cast<const GniTransportLink *>(request), "nHSPr_pLinkIbTL");
    case 21: {
        Lock l(r);
        r->ob = Link{};
        return 0;
    }
    case 22: {
        Lock l(r);
        r->ib = Link{};
        return 0;
    }
    case 23:
        return set_media(r, static_cast<const GniMediaParams *>(request));
    case 25: {
        if (r->control && req) {
            uint32_t stats[32] = {};
            r->control(r->ib.transport ? r->ib.transport : r->ob.transport, 161, stats);
            memcpy(req, stats, 13 * sizeof(uint32_t));
        }
        return 0;
    }
    case 29:
        if (req)
            req[0] = 0;
        return 0;
    case 1: case 3: case 16: case 27: case 28:
        return 0;
    default:
        hlog(2, "HSPR ERROR: %s: unknown type\r\n", "nHSPr_config");
        return 1;
    }
}

int nHSPr_streamCtrl(void *res, int type, void *request)
{
    HspResource *r = static_cast<HspResource *>(res);
    if (!r)
        return 1;
    GniDataBuffer *b = static_cast<GniDataBuffer *>(request);
    switch (type) {
    case 0: {
        ListNode *n = new_func(r, set_ib_eos, 0, 0);
        if (!n) {
            hlog(2, "HSPR ERROR: %s: no func node\r\n", "nHSPr_streamCtrl");
            return 1;
        }
        put_node(r, n, 1);
        return 0;
    }
    case 1:
        return 0;
    case 2: {
        if (!b)
            return 1;
        ListNode *f = new_func(r, begin_ob_stream, b->queue, 0);
        ListNode *d = new_data(r->obFree, b, (b->endOfStream & 0xFF) ? 1 : 0);
        if (!f || !d) {
            if (f)
                llist_PutNode(r->funcFree, f);
            if (d)
                llist_PutNode(r->obFree, d);
            return 0xEEEE;
        }
        Lock l(r);
        put_node(r, f, 0);
        put_node(r, d, 0);
        r->queued++;
        r->obFlushed = 0;
        return 0;
    }
    default:
        hlog(2, "HSPR ERROR: nHSPr_streamCtrl: unknown type\r");
        return 1;
    }
}

int nHSPr_pPoll(void *res)
{
    HspResource *r = static_cast<HspResource *>(res);
    Lock l(r);
    uint32_t now = OSS_TimeInMsec();
    uint32_t elapsed = now - r->lastPollMs;
    r->lastPollMs = now;
    if (r->firstPoll) {
        r->firstPoll = 0;
        return 1;
    }
    int32_t frame = int32_t(r->frameMs);
    int32_t acc = int32_t(elapsed) + r->leftover;
    if (acc < frame) {
        r->leftover = acc < -frame ? acc + frame : acc;
        return 1;
    }
    int32_t n = acc / frame;
    r->leftover = acc % frame;
    if (n > kCatchUpMs / frame)
        n = kCatchUpMs / frame;
    // Period by period: each period's inbound frame, then its outbound
    // one. The device's fax modem runs its queued commands and counts its
    // pauses on the blocks it receives; were every inbound frame of a late
    // run taken first, a pause (T.30's 75 ms between DCS and TCF) would be
    // counted off, and the signal behind it started, before a sample of it
    // went out, and the far end would hear the two signals run together.
    // Without an outbound link nothing hears the line: one outbound frame a
    // run keeps the device's outbound machines going.
    int more = 0;
    for (int32_t i = 0; i < n; i++) {
        inbound_frame(r, &more);
        if (r->ob.move || i == 0)
            outbound_frame(r);
    }
    // Past the n-th frame a transport with a backlog above its target depth
    // is drained at once, up to the catch-up bound more: a transport that
    // always reports a backlog (a flooding peer) must not hold the data
    // mover, and every channel it serves, for ever. The rest follows at the
    // next poll. These frames are the transport's excess, not line time:
    // they have no outbound frames.
    const int32_t most = n + kCatchUpMs / frame;
    for (int32_t i = n; r->ib.move && more && i < most; i++)
        inbound_frame(r, &more);
    return 1;
}

void nHSPr_stats(HspResource *r, HspResourceStats *s)
{
    Lock l(r);
    s->queued = r->queued;
    s->dequeued = r->dequeued;
    s->freeCmd = llist_GetNodeCount(r->cmdFree);
    s->freeObData = llist_GetNodeCount(r->obFree);
    s->freeIbData = llist_GetNodeCount(r->ibFree);
    s->freeFunc = llist_GetNodeCount(r->funcFree);
    s->leftoverMs = uint32_t(r->leftover);
    s->frameMs = r->frameMs;
    s->codec = r->codec;
}

} // extern "C"
