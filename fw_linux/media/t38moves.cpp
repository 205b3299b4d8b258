// The data-move rules of the T.38 resource, run by the data-mover thread
// that serves the channel: the outbound rule feeds the outbound queue to
// the IFP engine; the inbound rule hands the IFPs the UDPTL transport
// received to the engine's reception; the move-in rules copy the receive
// rings into the fax facility's buffers; the finish check ends a V.21
// transmission once its last frame has left the line.
#include <string.h>

#include "t38r.h"
#include "vb_start.h"

namespace {

T38Resource *res(void *p) { return static_cast<T38Resource *>(p); }

T38BufferRecord *record_of(ListNode *n) { return static_cast<T38BufferRecord *>(node_GetData(n)); }

// Runs a function node and returns it to its free list; its result.
int run_function(T38Resource *r, ListNode *n)
{
    priq_ExtractNode(r->obQueue, n);
    T38FuncEntry *e = static_cast<T38FuncEntry *>(node_GetData(n));
    int rc = e->fn ? e->fn(e, r, e->a, e->b) : 0;
    llist_PutNode(r->funcFree, n);
    return rc;
}

// A data node is done: it leaves the queue and is told back.
void finish_data(T38Resource *r, ListNode *n)
{
    T38BufferRecord *b = record_of(n);
    r->lastEndFlag = b->endOfStream;
    priq_ExtractNode(r->obQueue, n);
    r->obNotify(b, r->channel, 0, b->endOfStream);
    llist_PutNode(r->obFree, n);
    if (r->curObNode == n)
        r->curObNode = nullptr;
}

int end_of_run(T38Resource *r)
{
    if (priq_Peek(r->obQueue))
        return 1;
    t38_faxLog_active(r, 0x60C1);
    return 0;
}

// Takes the next inbound buffer when none is being filled.
bool next_inbound(T38Resource *r)
{
    if (r->curIbNode)
        return true;
    ListNode *n = llist_GetNode(r->ibQueue);
    if (!n)
        return false;
    r->curIbNode = n;
    T38BufferRecord *b = record_of(n);
    r->ibRoom = b->bits / 8;
    r->ibPos = static_cast<uint8_t *>(b->data);
    return true;
}

void release_inbound(T38Resource *r, uint32_t status)
{
    ListNode *n = r->curIbNode;
    r->curIbNode = nullptr;
    r->ibNotify(record_of(n), r->channel, r->ibRoom, status);
    llist_PutNode(r->ibFree, n);
    r->ibPos = nullptr;
    r->ibRoom = 0;
}

} // namespace

extern "C" {

uint32_t t38_waitMaxCount(void)
{
    uint32_t hb = VB_DspHeartbeatMs();
    return 7500 / (hb ? hb : 10);
}

int _t38R_OBbufRuleListed(void *p)
{
    T38Resource *r = res(p);
    t38_faxLog_active(r, 0x60C0);
    T38R_Lock();
    bool skipHigh = false;
    if (r->curBuffer) {
        ListNode *first = priq_Peek(r->obQueue);
        if (!first) {
            r->curBuffer = nullptr;
            r->curOffset = 0;
        } else {
            T38BufferRecord *b = r->curBuffer;
            uint32_t rc = T38D_SendData(r, b);
            if (rc != 0) {
                skipHigh = true;
            } else {
                r->curBuffer = nullptr;
                r->curOffset = 0;
                if (first->owner == T38_NODE_DATA && record_of(first) == b)
                    finish_data(r, first);
                else
                    r->lastEndFlag = b->endOfStream;
            }
        }
    }
    // High-priority step.
    while (!skipHigh) {
        ListNode *n = priq_PeekHPNode(r->obQueue);
        if (!n)
            break;
        if (n->owner == T38_NODE_CMD) {
            if (T38D_ProcessCmd(r, static_cast<T38Bundle *>(node_GetData(n))) == 0) {
                priq_ExtractNode(r->obQueue, n);
                llist_PutNode(r->cmdFree, n);
            }
            break;
        }
        if (n->owner == T38_NODE_FUNC) {
            if (run_function(r, n) != 1)
                break;
            continue;
        }
        break; // data is never queued at high priority
    }
    // Main loop; each pass either finishes a node or ends the run, and the
    // queue holds at most 35 nodes.
    for (int guard = 0; guard < 64; guard++) {
        ListNode *n = priq_Peek(r->obQueue);
        if (!n)
            break;
        r->curObNode = n;
        if (n->owner == T38_NODE_DATA) {
            T38BufferRecord *b = record_of(n);
            uint32_t rc = T38D_SendData(r, b);
            if (rc == 0) {
                r->curBuffer = nullptr;
                r->curOffset = 0;
                finish_data(r, n);
                if (priq_PeekHPNode(r->obQueue))
                    break;
                continue;
            }
            // Holding off, or no IFP node to send with: the next run.
            if (r->holdStart != 0 || r->starved)
                break;
            continue;
        }
        if (n->owner == T38_NODE_FUNC) {
            if (run_function(r, n) != 0)
                continue;
            break;
        }
        if (T38D_ProcessCmd(r, static_cast<T38Bundle *>(node_GetData(n))) == 0) {
            priq_ExtractNode(r->obQueue, n);
            llist_PutNode(r->cmdFree, n);
        }
        r->curObNode = nullptr;
        break;
    }
    int rc = end_of_run(r);
    T38R_Unlock();
    return rc;
}

int _t38R_IBbufRuleListed(void *p)
{
    T38Resource *r = res(p);
    t38_faxLog_active(r, 0x60C2);
    if (r->stopInbound) {
        r->ibRuleScheduled = 0;
        // The one IFP held is freed before any other: the transport gets its
        // nodes back in the order it handed them out.
        tl_node_data_free(r->curIfp);
        r->curIfp = nullptr;
        t38_faxLog_active(r, 0x60C3);
        return 0;
    }
    UdptlTransportLayer *tl = T38R_Transport(r);
    if (!tl || !tl->recv)
        return 1;
    // Bounded: a run takes what the transport holds, at most its queue.
    for (int guard = 0; guard < UDPTL_QUEUE_CAP + 2; guard++) {
        if (!r->curIfp) {
            IfpNode *n = nullptr;
            uint32_t st = tl->recv(tl, &n);
            if (st != 0 || !n) {
                if (st == UDPTL_WAITING) {
                    r->inboundWaits++;
                    if (r->inboundWaits > 5) {
                        t38_log(r, "Packet Waiting SetSeq Head");
                        r->inboundWaits = 0;
                        r->discardFrame = 1;
                        if (tl->control)
                            tl->control(tl, UDPTL_CTL_SKIP, nullptr);
                    }
                }
                return 1;
            }
            r->curIfp = n;
        }
        uint32_t rc = T38D_ProcessIFP(r, r->curIfp->ifp);
        if (rc == 0) {
            tl_node_data_free(r->curIfp);
            r->curIfp = nullptr;
            r->inboundWaits = 0;
            continue;
        }
        r->inboundWaits++;
        uint32_t limit = t38_waitMaxCount();
        if (rc == T38_AGAIN_SHORT)
            limit /= 3;
        if (r->inboundWaits > limit) {
            tl_node_data_free(r->curIfp);
            r->curIfp = nullptr;
            r->inboundWaits = 0;
        }
        return 1;
    }
    return 1;
}

int _t38R_IBbufRuleListedECM(void *p)
{
    T38Resource *r = res(p);
    t38_faxLog_active(r, 0x60C4);
    if (r->stopEcm) {
        r->ecmRuleScheduled = 0;
        t38_faxLog_active(r, 0x60C7);
        t38_log(r, "terminateECMMoves");
        return 0;
    }
    T38R_Lock();
    for (int guard = 0; guard < 16; guard++) {
        if (!next_inbound(r))
            break;
        uint32_t words = T38D_readECMData(r, r->ibRoom / 2, r->ibPos);
        if (words) {
            uint32_t used = 2 * words;
            r->ibRoom = used > r->ibRoom ? 0 : r->ibRoom - used;
            t38_faxLog_active(r, 0x60C5);
            release_inbound(r, 0);
            continue;
        }
        if (r->inboundEnd) {
            r->inboundEnd = 0;
            t38_faxLog_active(r, 0x60C6);
            release_inbound(r, 1);
            r->stopEcm = 1;
        }
        T38R_Unlock();
        return 1;
    }
    if (!r->curIbNode && r->inboundEnd) {
        r->inboundEnd = 0;
        r->stopEcm = 1;
    }
    T38R_Unlock();
    return 1;
}

int _t38R_IBbufRuleListedNonECM(void *p)
{
    T38Resource *r = res(p);
    t38_faxLog_active(r, 0x60C8);
    if (r->stopNonEcm) {
        r->nonEcmRuleScheduled = 0;
        t38_faxLog_active(r, 0x60C9);
        t38_log(r, "terminateNonECMmoves");
        r->nonEcmRead = r->nonEcmWrite;
        return 0;
    }
    T38R_Lock();
    for (int guard = 0; guard < 16; guard++) {
        if (!next_inbound(r))
            break;
        if (r->ibRoom <= 1) {
            release_inbound(r, 0);
            continue;
        }
        uint32_t words = T38D_readNonECMData(r, r->ibRoom / 2, r->ibPos);
        if (words) {
            r->ibRoom -= 2 * words;
            r->ibPos += 2 * words;
            if (r->ibRoom > 1)
                break;
            release_inbound(r, 0);
            continue;
        }
        if (r->inboundEnd) {
            r->inboundEnd = 0;
            release_inbound(r, 1);
            r->stopNonEcm = 1;
        }
        break;
    }
    if (!r->curIbNode && r->inboundEnd && !llist_Peek(r->ibQueue)) {
        r->inboundEnd = 0;
        r->stopNonEcm = 1;
    }
    T38R_Unlock();
    return 1;
}

int _t38R_MoveInHDLC(void *p)
{
    T38Resource *r = res(p);
    t38_faxLog_active(r, 0x60CA);
    GniDataBuffer &q = r->hdlcRequest;
    T38R_Lock();
    int n = q.data ? T38D_readHDLC(r, q.data, q.bits / 8) : -1;
    if (n < 0) {
        T38R_Unlock();
        t38_faxLog_active(r, 0x60CB);
        t38_log(r, "_t38R_MoveInHDLC Device Fail");
        return 0;
    }
    T38Notification m;
    memset(&m, 0, sizeof m);
    m.source = ZQ_SRC_MEDIA_DONE;
    m.channel = r->channel;
    m.id = uint32_t(q.owner);
    m.bits = 8u * uint32_t(n); // n octets of 16-bit words: 16 bits per word
    m.direction = 0;
    m.status = 1;
    T38R_Services()->sendMessage(q.queue, &m, int(sizeof m));
    T38R_Unlock();
    t38_faxLog_active(r, 0x60CC);
    return 0;
}

int _t38R_OBbufFinished(void *p)
{
    T38Resource *r = res(p);
    T38R_Lock();
    if (_t38D_checkDelay(r)) {
        T38R_Unlock();
        return 1;
    }
    t38_log(r, "Finish CHECK - Delay done %d", int(r->ctsPending));
    _t38D_ctsEvent(r);
    r->finalFrameSent = 0;
    r->finishCheckPending = 0;
    // The transmission ends here; a reception the fax facility started
    // since (the page after its CFR) keeps its state, or its data would be
    // dropped as arriving in no reception.
    if (r->state >= 1 && r->state <= 3)
        r->state = 0;
    _t38D_cancelDelay(r);
    r->lastIndicator = 255;
    IFP_sendT30Indicator(r, T30_IND_NO_SIGNAL, 75);
    if (r->ctsPending == 347) {
        r->ctsPending = 0;
        t38_faxLog(r, 0x606B);
    }
    T38R_Unlock();
    return 0;
}

} // extern "C"
