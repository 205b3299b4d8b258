// The notify rules of the T.38 resource, the flushes of its queues and the
// resets: every buffer the fax facility handed over is told back to its
// owner with one 34-octet queue message, whether it was done or flushed.
#include <string.h>

#include "fwutil.h"
#include "t38r.h"

namespace {

T38Resource *res(void *p) { return static_cast<T38Resource *>(p); }

void notify(T38BufferRecord *b, int channel, uint32_t octetsLeft, uint32_t status, uint8_t direction)
{
    if (!b)
        return;
    T38Notification m;
    memset(&m, 0, sizeof m);
    m.source = ZQ_SRC_MEDIA_DONE;
    m.channel = uint32_t(channel);
    m.id = uint32_t(b->id);
    uint32_t left = 8 * octetsLeft;
    m.bits = b->bits > left ? b->bits - left : 0;
    m.direction = direction;
    m.status = uint8_t(status);
    int rc = T38R_Services()->sendMessage(b->queue, &m, int(sizeof m));
    if (rc != 0)
        dbg_msg("Send Queue Error - status = 0x%x Notify = 0x%x Id= %d Direction = %d Channel = %d\n", unsigned(rc),
                unsigned(b->queue), int(b->id), int(direction), channel);
}

// Notifies every node on the list and returns it to its free list.
void drain(T38Resource *r, LList *pending, T38NotifyFn fn, LList *freeList)
{
    while (ListNode *n = llist_GetNode(pending)) {
        fn(static_cast<T38BufferRecord *>(node_GetData(n)), r->channel, 0, 0);
        llist_PutNode(freeList, n);
    }
}

// Flushed nodes wait here for their notification; a local list of nodes
// taken under the lock, so one channel's flush never meets another's.
struct Pending {
    LList list = {nullptr, nullptr, 0};
};

void take_inbound(T38Resource *r, LList *to)
{
    if (r->curIbNode) {
        llist_PutNode(to, r->curIbNode);
        r->curIbNode = nullptr;
        r->ibPos = nullptr;
        r->ibRoom = 0;
    }
    while (ListNode *n = llist_GetNode(r->ibQueue))
        llist_PutNode(to, n);
    memset(r->v21, 0, sizeof r->v21);
    r->v21Read = r->v21Write = 0;
}

void forget_outbound(T38Resource *r)
{
    r->curBuffer = nullptr;
    r->curOffset = 0;
    r->frameEndOwed = 0;
    r->curObNode = nullptr;
}

} // namespace

extern "C" {

void _t38rOBNotifyEvery(T38BufferRecord *b, int channel, uint32_t octetsLeft, uint32_t status)
{
    notify(b, channel, octetsLeft, status, 1);
}
void _t38rIBNotifyEvery(T38BufferRecord *b, int channel, uint32_t octetsLeft, uint32_t status)
{
    notify(b, channel, octetsLeft, status, 0);
}
void _t38R_RestoreNotifyRulesOutbound(T38Resource *r) { r->obNotify = _t38rOBNotifyEvery; }
void _t38R_RestoreNotifyRulesInbound(T38Resource *r) { r->ibNotify = _t38rIBNotifyEvery; }

void _t38R_FlushIBQ(T38Resource *r)
{
    Pending p;
    T38R_Lock();
    take_inbound(r, &p.list);
    drain(r, &p.list, r->ibNotify, r->ibFree);
    T38R_Unlock();
    t38_faxLog(r, 0x600B);
}

void _t38R_FlushOBQ(T38Resource *r)
{
    Pending p;
    T38R_Lock();
    forget_outbound(r);
    // Data nodes leave the queue; commands and functions stay queued.
    for (ListNode *n = priq_Peek(r->obQueue); n;) {
        ListNode *next = n->next;
        if (n->owner == T38_NODE_DATA) {
            priq_ExtractNode(r->obQueue, n);
            llist_PutNode(&p.list, n);
        }
        n = next;
    }
    drain(r, &p.list, r->obNotify, r->obFree);
    T38R_Unlock();
    t38_faxLog(r, 0x600A);
}

int _t38R_IBQFlush(void *r)
{
    T38R_Lock();
    _t38R_FlushIBQ(res(r));
    T38R_Unlock();
    return 0;
}

int _t38R_OBQFlush(void *r)
{
    T38R_Lock();
    _t38R_FlushOBQ(res(r));
    T38R_Unlock();
    return 0;
}

int _t38R_ResetAllQs(void *p)
{
    T38Resource *r = res(p);
    Pending data;
    T38R_Lock();
    r->stopInbound = r->stopEcm = r->stopNonEcm = 1;
    forget_outbound(r);
    _t38R_FlushIBQ(r);
    while (ListNode *n = priq_GetNode(r->obQueue)) {
        if (n->owner == T38_NODE_DATA)
            llist_PutNode(&data.list, n);
        else if (n->owner == T38_NODE_CMD)
            llist_PutNode(r->cmdFree, n);
        else
            llist_PutNode(r->funcFree, n);
    }
    drain(r, &data.list, r->obNotify, r->obFree);
    T38R_Unlock();
    return 0;
}

int _t38R_SetEndOfStreamIB(void *, T38Resource *r, uint32_t, uint32_t)
{
    r->inboundEnd = 1;
    return 1;
}

int _t38R_ScheduleMoveInForECM(void *, T38Resource *r, uint32_t, uint32_t)
{
    r->inboundEnd = 0;
    r->stopEcm = 0;
    if (!r->ecmRuleScheduled && T38R_Services()->schedule(r, _t38R_IBbufRuleListedECM, r->channel) == 0)
        r->ecmRuleScheduled = 1;
    return 1;
}

int _t38R_ScheduleMoveInForNonECM(void *, T38Resource *r, uint32_t, uint32_t)
{
    r->inboundEnd = 0;
    r->stopNonEcm = 0;
    if (!r->nonEcmRuleScheduled && T38R_Services()->schedule(r, _t38R_IBbufRuleListedNonECM, r->channel) == 0)
        r->nonEcmRuleScheduled = 1;
    return 1;
}

} // extern "C"
