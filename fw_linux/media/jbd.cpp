// The jitter buffer: frames of received RTP packets in timestamp and
// sequence order on a doubly linked list, one handed to the DSP each 10 ms.
#include <cstdlib>
#include <cstring>

#include "fwutil.h"
#include "jbd.h"
#include "llist.h"

namespace {

bool ts_after(uint32_t a, uint32_t b) { return rtpu_tsDiff(a, b) > 0; }
bool ts_before(uint32_t a, uint32_t b) { return rtpu_tsDiff(a, b) < 0; }
bool seq_after(uint16_t a, uint16_t b) { return rtpu_seqDiff(a, b) > 0; }
bool seq_before(uint16_t a, uint16_t b) { return rtpu_seqDiff(a, b) < 0; }

RTPFrameDescriptor *desc_of(const JBNode *n)
{
    return n && n->descriptor ? static_cast<RTPFrameDescriptor *>(n->descriptor->data) : nullptr;
}

void post(JitterBuffer *jb, uint32_t code, uint32_t bit)
{
    if ((jb->notify & bit) && jb->post)
        jb->post(jb->resource, code, 0, 0);
}

void release_node(JitterBuffer *jb, JBNode *n)
{
    if (!n)
        return;
    if (n < jb->poolStart) {
        crash("entry is low %x, %x %x/ %x %d\n", unsigned(uintptr_t(n)), unsigned(uintptr_t(n->descriptor)),
              unsigned(uintptr_t(n->buffer)), unsigned(uintptr_t(jb->poolStart)), int(sizeof(JBNode)));
        return;
    }
    if (n >= jb->poolEnd) {
        crash("entry is high %x, %x %x/ %x %d\n", unsigned(uintptr_t(n)), unsigned(uintptr_t(n->descriptor)),
              unsigned(uintptr_t(n->buffer)), unsigned(uintptr_t(jb->poolStart)), int(sizeof(JBNode)));
        return;
    }
    if (n->descriptor && jb->descriptors)
        llist_PutNode(jb->descriptors, n->descriptor);
    if (n->buffer)
        NET_Free(n->buffer);
    memset(n, 0, sizeof *n);
    n->next = jb->freeList;
    jb->freeList = n;
    jb->freeCount++;
}

// Releases a chain linked by next.
void release_chain(JitterBuffer *jb, JBNode *n)
{
    while (n) {
        JBNode *next = n->next;
        release_node(jb, n);
        n = next;
    }
}

uint32_t chain_length(const JBNode *n)
{
    uint32_t c = 0;
    for (; n; n = n->next)
        c++;
    return c;
}

JBNode *chain_tail(JBNode *n)
{
    while (n && n->next)
        n = n->next;
    return n;
}

void release_last_played(JitterBuffer *jb)
{
    if (jb->lastPlayed) {
        release_node(jb, jb->lastPlayed);
        jb->lastPlayed = nullptr;
    }
}

void hand_filler(JitterBuffer *jb, int32_t kind)
{
    if (!jb->out)
        return;
    jb->out->payload = nullptr;
    jb->out->control[0] = uint32_t(kind);
    jb->out->control[1] = jb->frameStep ? jb->frameStep : 80;
    jb->out->repeat = 0;
}

void hand_node(JitterBuffer *jb, JBNode *n)
{
    if (!jb->out)
        return;
    const RTPFrameDescriptor *d = desc_of(n);
    jb->out->payload = n->payload;
    jb->out->control[0] = d ? uint32_t(d->kind) : uint32_t(RTP_FRAME_ERASURE);
    jb->out->control[1] = d && d->length ? uint32_t(d->length) : (jb->frameStep ? jb->frameStep : 80);
    jb->out->repeat = d ? uint32_t(d->repeat) : 0;
}

// Loss statistics between two played (or dropped) sequence numbers.
void count_loss(JitterBuffer *jb, uint16_t previous, uint16_t now)
{
    if (now == uint16_t(previous + 1))
        return;
    // The numbers strictly between the two, in serial arithmetic.
    uint16_t gap = uint16_t(now - previous - 1);
    jb->framesLost += gap;
    if (gap == 1)
        jb->loss1++;
    else if (gap == 2 || gap == 3)
        jb->loss2to3++;
    else if (gap >= 4)
        jb->loss4++;
}

// Drops the oldest frames down to the maximum.
void decapitate(JitterBuffer *jb)
{
    uint16_t previous = jb->lastPlayedSeq;
    bool dropped = false;
    while (jb->held > jb->maximum && jb->head) {
        JBNode *h = jb->head;
        jb->head = h->next;
        if (jb->head)
            jb->head->prev = nullptr;
        else
            jb->tail = nullptr;
        jb->lastPlayedSeq = h->seq;
        jb->cursor = h->timestamp;
        jb->overflowFrames++;
        jb->held--;
        h->next = nullptr;
        release_node(jb, h);
        dropped = true;
    }
    if (dropped)
        count_loss(jb, previous, jb->lastPlayedSeq);
}

void check_maximum(JitterBuffer *jb)
{
    if (jb->held > jb->maximum) {
        jb->overflows++;
        post(jb, JB_EV_OVERFLOW, JB_NOTIFY_OVERFLOW);
        decapitate(jb);
    }
}

// A refused first frame of a telephone event with its end bit passes the
// bit to the newest queued frame of the same event.
void dtmf_end_fix(JitterBuffer *jb, const JBNode *n)
{
    const RTPFrameDescriptor *d = desc_of(n);
    if (!d || d->kind != RTP_FRAME_EVENT || !n->payload || !(n->payload[1] & 0x80))
        return;
    for (JBNode *q = jb->tail; q; q = q->prev) {
        const RTPFrameDescriptor *e = desc_of(q);
        if (e && e->kind == RTP_FRAME_EVENT && q->timestamp == n->timestamp && q->payload) {
            q->payload[1] |= 0x80;
            return;
        }
    }
}

// Releases the nodes of a packet not placed; the packet's buffer (on its
// last node) moves to the last node of it that was placed, so that node's
// release frees it.
void release_rest(JitterBuffer *jb, JBNode *rest, JBNode *lastPlaced)
{
    // A placed node that a trim has released since has no descriptor.
    if (lastPlaced && lastPlaced->descriptor) {
        JBNode *t = chain_tail(rest);
        if (t && t->buffer) {
            lastPlaced->buffer = t->buffer;
            t->buffer = nullptr;
        }
    }
    release_chain(jb, rest);
}

// Packets in sequence far behind the cursor that move playout to their
// timeline, as a restart of the sequence does.
constexpr uint32_t kResyncRun = 3;

// How far from the playout cursor a frame can be and still be of the
// timeline being played: the frames the buffer can hold.
int32_t far_window(const JitterBuffer *jb)
{
    uint32_t step = jb->frameStep ? jb->frameStep : 80;
    return int32_t(step * (jb->maximum ? jb->maximum : JB_MAX_FRAMES));
}

// Releases the tail node. The buffer of its packet, when frames of the
// packet are still queued before it or were played last, stays with them.
void pop_tail(JitterBuffer *jb)
{
    JBNode *t = jb->tail, *p = t->prev;
    if (t->buffer) {
        JBNode *keeper = p && p->seq == t->seq ? p
                         : jb->lastPlayed && jb->lastPlayed->seq == t->seq && jb->lastPlayed->descriptor ? jb->lastPlayed
                                                                                                         : nullptr;
        if (keeper && !keeper->buffer) {
            keeper->buffer = t->buffer;
            t->buffer = nullptr;
        }
    }
    jb->tail = p;
    if (p)
        p->next = nullptr;
    else
        jb->head = nullptr;
    t->prev = t->next = nullptr;
    release_node(jb, t);
    jb->held--;
}

// A packet in sequence after the tail but stamped far before it shows the
// tail (a packet stamped far ahead) out of place: its packets go, so that
// this packet and those after it are taken in order.
void drop_stray_tail(JitterBuffer *jb, const JBNode *n)
{
    if (!jb->head || !jb->tail || !seq_after(n->seq, jb->tail->seq) ||
        rtpu_tsDiff(jb->tail->timestamp, n->timestamp) <= far_window(jb))
        return;
    uint16_t seq = jb->tail->seq;
    while (jb->tail && (jb->tail->seq == seq || rtpu_tsDiff(jb->tail->timestamp, n->timestamp) > far_window(jb))) {
        seq = jb->tail->seq;
        pop_tail(jb);
        jb->misordered++;
    }
}

bool is_event(const JBNode *n)
{
    const RTPFrameDescriptor *d = desc_of(n);
    return d && (d->kind == RTP_FRAME_EVENT || d->kind == RTP_FRAME_EVENT_MORE) && n->payload;
}

// Frames of one telephone event: each points at its packet's event, after
// which the packet's RTP timestamp (the event's start) is written.
bool same_event(const JBNode *a, const JBNode *b)
{
    return is_event(a) && is_event(b) && rtpu_rd32(a->payload + 4) == rtpu_rd32(b->payload + 4);
}

// The end bit of a frame no longer queued stays with the newest queued
// frame of its event.
void keep_end_bit(JitterBuffer *jb, const JBNode *n)
{
    if (!is_event(n) || !(n->payload[1] & 0x80))
        return;
    for (JBNode *q = jb->tail; q; q = q->prev) {
        if (same_event(q, n)) {
            q->payload[1] |= 0x80;
            return;
        }
    }
}

// A packet in sequence after the tail that starts at or before the tail's
// time, where a telephone event meets the tail (a sender's updates and
// repeated ends of an event add no new time, and its audio after the
// event may take the time of the event's last frames): no reordering. An
// update's frames that add no time go (its end bit kept); the event's
// queued frames that the audio's time covers go. The packet, or what is
// left of it (null: nothing), is returned.
JBNode *event_overlap(JitterBuffer *jb, JBNode *nodes)
{
    if (!jb->held || !jb->head || !jb->tail || !seq_after(nodes->seq, jb->tail->seq) ||
        ts_after(nodes->timestamp, jb->tail->timestamp))
        return nodes;
    if (same_event(nodes, jb->tail)) {
        keep_end_bit(jb, nodes);
        while (nodes && !ts_after(nodes->timestamp, jb->tail->timestamp)) {
            JBNode *next = nodes->next;
            if (next)
                next->prev = nullptr;
            nodes->next = nullptr;
            release_node(jb, nodes); // the packet's buffer goes with its last node
            nodes = next;
        }
        return nodes;
    }
    if (is_event(nodes) || !is_event(jb->tail))
        return nodes;
    bool ended = false;
    while (jb->tail && is_event(jb->tail) && !ts_before(jb->tail->timestamp, nodes->timestamp)) {
        ended = ended || (jb->tail->payload[1] & 0x80);
        pop_tail(jb);
    }
    if (ended && is_event(jb->tail))
        jb->tail->payload[1] |= 0x80;
    return nodes;
}

void link_before(JitterBuffer *jb, JBNode *at, JBNode *n)
{
    n->next = at;
    n->prev = at->prev;
    if (at->prev)
        at->prev->next = n;
    else
        jb->head = n;
    at->prev = n;
}

} // namespace

extern "C" {

JBNode *JBd_StaticInit(int count)
{
    if (count <= 0)
        return nullptr;
    return static_cast<JBNode *>(calloc(size_t(count) * JB_NODES_PER_BUFFER, sizeof(JBNode)));
}

void JBd_Init(JitterBuffer *jb, void *resource, JBNode *pool)
{
    memset(jb, 0, sizeof *jb);
    jb->resource = resource;
    jb->lostFrameMode = JB_LOST_SILENCE;
    jb->maximum = JB_MAX_FRAMES;
    jb->poolStart = pool;
    jb->poolEnd = pool ? pool + JB_NODES_PER_BUFFER : nullptr;
    for (int i = JB_NODES_PER_BUFFER - 1; pool && i >= 0; i--) {
        memset(&pool[i], 0, sizeof pool[i]);
        pool[i].next = jb->freeList;
        jb->freeList = &pool[i];
        jb->freeCount++;
    }
    JBd_Release(jb);
}

void JBd_Release(JitterBuffer *jb)
{
    jb->startSeq = jb->lastPlayedSeq = 0;
    jb->cursor = 0xFFFFFFFFu;
    jb->emptyPeriods = jb->held = jb->heldAtLastTick = 0;
    jb->buffering = 1;
    jb->state = JB_STATE_IDLE;
    jb->enqueued = jb->dequeued = jb->lostFills = jb->silenceFills = 0;
    jb->misordered = jb->tooLate = jb->overflows = jb->overflowFrames = 0;
}

int JBd_Allocate(JitterBuffer *jb, int mode)
{
    if (mode == 1 || mode == 3) {
        JBd_Release(jb);
        jb->silenceThreshold = 20;
        jb->frameStep = 80;
    }
    jb->loss1 = jb->loss2to3 = jb->loss4 = jb->framesLost = jb->outOfOrderPackets = 0;
    return 0;
}

void JBd_Stop(JitterBuffer *jb, int mode)
{
    if (mode == 1 || mode == 3)
        JBd_Flush(jb);
}

void JBd_Flush(JitterBuffer *jb)
{
    JBNode *n = jb->head;
    jb->head = jb->tail = nullptr;
    release_chain(jb, n);
    release_last_played(jb);
    jb->held = jb->heldAtLastTick = jb->state = jb->refillPeriods = jb->emptyPeriods = 0;
    jb->lastPlayedSeq = 0;
    jb->buffering = 1;
    jb->farRun = 0;
}

void JBd_SourceStart(JitterBuffer *jb, uint16_t seq, uint32_t timestamp)
{
    jb->startSeq = jb->lastPlayedSeq = uint16_t(seq - 1);
    jb->cursor = timestamp - (jb->frameStep ? jb->frameStep : 80);
    jb->farRun = 0;
}

JBNode *JBd_NewJBList(JitterBuffer *jb, NetBuffer *packet, ListNode *chain)
{
    uint8_t *p = nullptr;
    uint32_t len = 0;
    RtpHeader h;
    bool ok = packet && NET_GetPayloadAddrAndSize(packet, &p, &len) == 0 && rtpu_parseHeader(p, len, &h) == 0;
    JBNode *first = nullptr, *last = nullptr;
    uint8_t *payload = ok ? p + h.headerLength : nullptr;
    uint32_t ts = ok ? h.timestamp : 0;
    const RTPFrameDescriptor *d0 = chain ? static_cast<const RTPFrameDescriptor *>(chain->data) : nullptr;
    if (ok && d0 && d0->kind == RTP_FRAME_EVENT && len >= h.headerLength + 4)
        ts += rtpu_rd16(payload + 2);
    ListNode *c = chain;
    while (ok && c) {
        ListNode *next = c->next;
        JBNode *n = jb->freeList;
        if (!n) {
            ok = false;
            break;
        }
        jb->freeList = n->next;
        jb->freeCount--;
        memset(n, 0, sizeof *n);
        c->next = nullptr;
        n->descriptor = c;
        n->payload = payload;
        n->seq = h.seq;
        n->timestamp = ts;
        n->prev = last;
        if (last)
            last->next = n;
        else
            first = n;
        last = n;
        const RTPFrameDescriptor *d = static_cast<const RTPFrameDescriptor *>(c->data);
        int32_t step = d && d->length > 0 ? d->length : 0;
        // Every frame of a telephone event carries the one event payload;
        // the frames of audio follow each other in the packet.
        if (!d || (d->kind != RTP_FRAME_EVENT && d->kind != RTP_FRAME_EVENT_MORE))
            payload += step;
        ts += uint32_t(step);
        c = next;
    }
    if (!ok) {
        // Every descriptor back, the nodes taken so far without theirs, and
        // the packet released.
        for (JBNode *n = first; n; n = n->next) {
            if (n->descriptor && jb->descriptors)
                llist_PutNode(jb->descriptors, n->descriptor);
            n->descriptor = nullptr;
        }
        release_chain(jb, first);
        while (c) {
            ListNode *next = c->next;
            c->next = nullptr;
            if (jb->descriptors)
                llist_PutNode(jb->descriptors, c);
            c = next;
        }
        NET_Free(packet);
        return nullptr;
    }
    last->buffer = packet;
    return first;
}

void JBd_Enqueue(JitterBuffer *jb, JBNode *nodes)
{
    if (!nodes)
        return;
    if (ts_after(nodes->timestamp, jb->cursor) || jb->dequeued == 0) {
        jb->farRun = 0;
        JBd_Insert(jb, nodes);
        return;
    }
    // Far behind the cursor: one such packet is late, a run of them in
    // sequence is the peer's new timeline (a step back, or forward by half
    // the timestamp space or more), which playout then follows.
    if (rtpu_tsDiff(jb->cursor, nodes->timestamp) > far_window(jb)) {
        jb->farRun = jb->farRun && nodes->seq == uint16_t(jb->farSeq + 1) ? jb->farRun + 1 : 1;
        jb->farSeq = nodes->seq;
        if (jb->farRun >= kResyncRun) {
            JBd_Flush(jb);
            JBd_SourceStart(jb, nodes->seq, nodes->timestamp);
            JBd_Insert(jb, nodes);
            return;
        }
    } else {
        jb->farRun = 0;
    }
    uint32_t step = jb->frameStep ? jb->frameStep : 80;
    if (!nodes->next) {
        if (jb->buffering && !ts_before(nodes->timestamp, jb->cursor - step)) {
            jb->cursor -= step;
            JBd_Insert(jb, nodes);
        } else {
            jb->condition |= JB_COND_LATE;
            jb->tooLate++;
            release_node(jb, nodes);
        }
        return;
    }
    // Leading frames whose time has passed go; the rest is inserted. The
    // packet's buffer stays with its last node.
    JBNode *n = nodes;
    while (n && !ts_after(n->timestamp, jb->cursor)) {
        JBNode *next = n->next;
        jb->tooLate++;
        if (next)
            next->prev = nullptr;
        n->next = nullptr;
        release_node(jb, n);
        n = next;
    }
    if (n)
        JBd_Insert(jb, n);
}

void JBd_Insert(JitterBuffer *jb, JBNode *nodes)
{
    if (!nodes)
        return;
    nodes->prev = nullptr;
    uint32_t step = jb->frameStep ? jb->frameStep : 80;
    if (jb->held && jb->head && jb->tail)
        drop_stray_tail(jb, nodes);
    nodes = event_overlap(jb, nodes);
    if (!nodes)
        return;
    uint32_t count = chain_length(nodes);
    if (jb->held == 0 || (!jb->head && !jb->tail)) {
        jb->head = nodes;
        jb->tail = chain_tail(nodes);
        jb->held = count;
        jb->enqueued += count;
    } else if (!jb->head || !jb->tail) {
        // The list lost an end: keep what can still be trusted.
        release_chain(jb, nodes);
        uint32_t limit = step * jb->maximum + jb->cursor;
        JBNode *keepTail = jb->tail && rtpu_tsDiff(jb->tail->timestamp, limit) <= int32_t(step) &&
                                   rtpu_tsDiff(limit, jb->tail->timestamp) <= int32_t(step)
                               ? jb->tail
                               : nullptr;
        JBNode *keepHead = jb->head && ts_before(jb->head->timestamp, limit) &&
                                   rtpu_tsDiff(jb->head->timestamp, jb->cursor) <= int32_t(step) &&
                                   rtpu_tsDiff(jb->cursor, jb->head->timestamp) <= int32_t(step)
                               ? jb->head
                               : nullptr;
        if (jb->head && !keepHead) {
            release_chain(jb, jb->head);
        } else if (keepHead) {
            release_chain(jb, keepHead->next);
            keepHead->next = nullptr;
        }
        if (jb->tail && !keepTail && jb->tail != keepHead) {
            jb->tail->next = nullptr;
            release_node(jb, jb->tail);
        }
        jb->head = keepHead ? keepHead : keepTail;
        jb->tail = keepTail ? keepTail : keepHead;
        if (keepHead && keepTail && keepHead != keepTail) {
            keepHead->next = keepTail;
            keepTail->prev = keepHead;
            keepTail->next = nullptr;
        }
        jb->held = (keepHead ? 1u : 0u) + (keepTail && keepTail != keepHead ? 1u : 0u);
        return;
    } else if (seq_after(nodes->seq, jb->tail->seq) && !ts_before(nodes->timestamp, jb->tail->timestamp)) {
        check_maximum(jb);
        if (!jb->tail) {
            jb->head = nodes;
        } else {
            jb->tail->next = nodes;
            nodes->prev = jb->tail;
        }
        jb->tail = chain_tail(nodes);
        jb->held += count;
        jb->enqueued += count;
    } else if (!jb->reordering) {
        dtmf_end_fix(jb, nodes);
        jb->outOfOrderPackets++;
        jb->misordered += count;
        release_chain(jb, nodes);
    } else {
        post(jb, JB_EV_REORDER, JB_NOTIFY_REORDER);
        jb->outOfOrderPackets++;
        JBNode *at = jb->head;
        JBNode *rest = nodes;
        JBNode *placed = nullptr; // the last node of the packet placed
        while (rest) {
            while (at && !ts_after(at->timestamp, rest->timestamp))
                at = at->next;
            if (!at) {
                release_rest(jb, rest, placed);
                rest = nullptr;
                break;
            }
            while (at && seq_before(at->seq, rest->seq))
                at = at->next;
            if (!at) {
                dtmf_end_fix(jb, rest);
                release_rest(jb, rest, placed);
                rest = nullptr;
                break;
            }
            if (ts_before(at->timestamp, rest->timestamp) || at->seq == rest->seq) {
                if (at->seq == rest->seq)
                    jb->condition |= JB_COND_DUPLICATE;
                dtmf_end_fix(jb, rest);
                release_rest(jb, rest, placed);
                rest = nullptr;
                break;
            }
            uint32_t inserted = 0;
            while (rest && !ts_after(rest->timestamp, at->timestamp) && seq_before(rest->seq, at->seq)) {
                JBNode *next = rest->next;
                link_before(jb, at, rest);
                placed = rest;
                inserted++;
                rest = next;
                if (rest)
                    rest->prev = nullptr;
            }
            if (inserted == 0) {
                release_rest(jb, rest, placed);
                rest = nullptr;
                break;
            }
            jb->held += inserted;
            jb->enqueued += inserted;
            jb->misordered += inserted;
            if (rest) {
                // The packet's buffer goes with the nodes still to place.
                check_maximum(jb);
                if (!jb->head) {
                    jb->head = rest;
                    jb->tail = chain_tail(rest);
                    uint32_t n = chain_length(rest);
                    jb->held += n;
                    jb->enqueued += n;
                    jb->misordered += n;
                    rest = nullptr;
                    break;
                }
                at = jb->head;
            }
        }
        check_maximum(jb);
    }
    if (!jb->adaptive && jb->held > jb->targetDepth && jb->head)
        jb->cursor = jb->head->timestamp - step;
}

int JBd_Dequeue(JitterBuffer *jb)
{
    uint32_t step = jb->frameStep ? jb->frameStep : 80;
    auto result = [jb] { return jb->held > jb->targetDepth ? int(jb->held - jb->targetDepth) : 0; };
    bool due = jb->head && !ts_before(jb->cursor + step, jb->head->timestamp);
    if (jb->enqueued == 0 && jb->dequeued == 0 && !jb->head) {
        hand_filler(jb, RTP_FRAME_SILENCE);
        jb->state = JB_STATE_SILENCE;
        return result();
    }
    if (jb->buffering && jb->held <= jb->targetDepth) {
        release_last_played(jb);
        if (!jb->adaptive) {
            hand_filler(jb, RTP_FRAME_SILENCE_ERASURE);
            return result();
        }
        if (jb->held > 0)
            jb->refillPeriods = jb->heldAtLastTick == 0 ? 1 : jb->refillPeriods + 1;
        if (jb->held > 0 && jb->refillPeriods >= jb->targetDepth) {
            jb->buffering = 0;
            hand_filler(jb, RTP_FRAME_ERASURE);
            return result();
        }
        if (jb->state == JB_STATE_SILENCE && jb->dequeued > 0 && jb->held > 0 && jb->heldAtLastTick == 0 && due)
            jb->state = JB_STATE_SILENCE_DUE;
        else if (jb->state == JB_STATE_IDLE && jb->held == 0 && ++jb->emptyPeriods > jb->silenceThreshold)
            jb->state = JB_STATE_SILENCE;
        jb->heldAtLastTick = jb->held;
        if (jb->state == JB_STATE_SILENCE) {
            hand_filler(jb, RTP_FRAME_SILENCE);
            if (jb->dequeued > 0)
                jb->cursor += step;
        } else {
            hand_filler(jb, RTP_FRAME_ERASURE);
        }
        return result();
    }
    if (jb->head && (due || jb->dequeued == 0)) {
        JBNode *h = jb->head;
        jb->buffering = 0;
        release_last_played(jb);
        const RTPFrameDescriptor *d = desc_of(h);
        jb->state = d && d->kind == RTP_FRAME_COMFORT_NOISE ? JB_STATE_SILENCE : JB_STATE_VOICE;
        hand_node(jb, h);
        if (h->seq != jb->lastPlayedSeq)
            count_loss(jb, jb->lastPlayedSeq, h->seq);
        jb->head = h->next;
        h->next = h->prev = nullptr;
        jb->lastPlayed = h;
        jb->held--;
        jb->lastPlayedSeq = h->seq;
        jb->cursor = h->timestamp;
        jb->dequeued++;
        if (jb->head) {
            jb->head->prev = nullptr;
        } else {
            // The buffer ran empty: buffering again, and the event in the
            // period it happened (unless comfort noise left it silent).
            jb->tail = nullptr;
            jb->buffering = 1;
            jb->heldAtLastTick = jb->emptyPeriods = jb->refillPeriods = 0;
            if (jb->state != JB_STATE_SILENCE) {
                jb->state = JB_STATE_IDLE;
                post(jb, JB_EV_EMPTY, JB_NOTIFY_EMPTY);
            }
        }
        return result();
    }
    jb->cursor += step;
    if (jb->head) {
        if (seq_after(jb->head->seq, uint16_t(jb->lastPlayedSeq + 1)) && jb->state != JB_STATE_SILENCE) {
            post(jb, JB_EV_MISSING, JB_NOTIFY_MISSING);
            jb->lostFills++;
            switch (jb->lostFrameMode) {
            case JB_LOST_SILENCE:
                release_last_played(jb);
                hand_filler(jb, RTP_FRAME_SILENCE);
                jb->silenceFills++;
                break;
            case JB_LOST_REPEAT:
                if (RTPFrameDescriptor *d = desc_of(jb->lastPlayed)) {
                    d->repeat = 1;
                    hand_node(jb, jb->lastPlayed);
                } else {
                    hand_filler(jb, RTP_FRAME_ERASURE);
                }
                break;
            default:
                release_last_played(jb);
                hand_filler(jb, RTP_FRAME_ERASURE);
                break;
            }
        } else {
            release_last_played(jb);
            hand_filler(jb, RTP_FRAME_SILENCE);
            jb->silenceFills++;
        }
        return result();
    }
    if (jb->state == JB_STATE_SILENCE) {
        release_last_played(jb);
        hand_filler(jb, RTP_FRAME_SILENCE);
        jb->silenceFills++;
        return result();
    }
    release_last_played(jb);
    jb->buffering = 1;
    jb->heldAtLastTick = jb->emptyPeriods = jb->refillPeriods = 0;
    hand_filler(jb, RTP_FRAME_ERASURE);
    jb->state = JB_STATE_IDLE;
    post(jb, JB_EV_EMPTY, JB_NOTIFY_EMPTY);
    return result();
}

int JBd_Ioctl(JitterBuffer *jb, uint32_t code, void *record)
{
    if (!jb)
        return -1;
    uint8_t *r = static_cast<uint8_t *>(record);
    // Each code reads only the words its record has.
    auto word = [r](size_t i) {
        uint32_t v = 0;
        memcpy(&v, r + 4 * i, 4);
        return v;
    };
    uint32_t w0 = r ? word(0) : 0;
    switch (code) {
    case 8: case 10: case 11: case 12: {
        if (!r)
            return -1;
        uint32_t bit = code == 8 ? JB_NOTIFY_MISSING : code == 10 ? JB_NOTIFY_REORDER
                       : code == 11 ? JB_NOTIFY_OVERFLOW : JB_NOTIFY_EMPTY;
        if (w0 == 1)
            jb->notify |= bit;
        else if (w0 == 0)
            jb->notify &= ~bit;
        else
            return -1;
        return 0;
    }
    case 160: {
        if (!r || w0 < 2)
            return -1;
        uint16_t seven = 7, idx = jb->index;
        uint32_t c160 = 160;
        memcpy(r, &seven, 2);
        memcpy(r + 2, &c160, 4);
        memcpy(r + 6, &idx, 2);
        memcpy(r + 10, &jb->held, 4);
        return 0;
    }
    case 161: {
        if (!r)
            return -1;
        uint32_t v[12] = {jb->enqueued,   jb->misordered, jb->tooLate, jb->overflows,
                          jb->overflowFrames, jb->lostFills + jb->silenceFills, jb->dequeued, jb->framesLost,
                          jb->loss1,      jb->loss2to3,   jb->loss4,   jb->outOfOrderPackets};
        memcpy(r + 54, v, sizeof v);
        return 0;
    }
    case 162:
        return r && w0 >= 2 ? 0 : -1;
    case 0x10001:
        if (!r)
            return -1;
        jb->reordering = r[1];
        jb->lostFrameMode = word(1);
        jb->targetDepth = word(2) ? word(2) : 1;
        return 0;
    case 0x1000C:
        if (!r || w0 != 3)
            return -1;
        jb->targetDepth = word(1);
        jb->buffering = 1;
        decapitate(jb);
        return 0;
    case 0x1000D:
        return 0;
    case 0x1000E:
        if (!r)
            return -1;
        jb->reordering = r[4];
        return 0;
    case 0x10016:
        if (!r)
            return -1;
        jb->adaptive = word(1);
        return 0;
    default:
        return -1;
    }
}

} // extern "C"
