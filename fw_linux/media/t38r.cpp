// The T.38 resource: start-up, the eight operations of the media interface,
// configuration, statistics and the channel's fax log. See t38r.h.
#include "t38r.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "fwutil.h"
#include "media_svc.h"
#include "vb_start.h"

namespace {

// The board's services.
int board_event(int channel, int facility, int code, int count, const uint16_t *w)
{
    // The values follow the count as separate arguments, so each count needs its own call. A count
    // above 5 ends in the last case, which sends six values. With count 0 the array is not read
    // and may be null, as in the finish operation.
    switch (count) {
    case 0: return makeFakeDspEvent(channel, facility, code, 0);
    case 1: return makeFakeDspEvent(channel, facility, code, 1, w[0]);
    case 2: return makeFakeDspEvent(channel, facility, code, 2, w[0], w[1]);
    case 3: return makeFakeDspEvent(channel, facility, code, 3, w[0], w[1], w[2]);
    case 4: return makeFakeDspEvent(channel, facility, code, 4, w[0], w[1], w[2], w[3]);
    case 5: return makeFakeDspEvent(channel, facility, code, 5, w[0], w[1], w[2], w[3], w[4]);
    default: return makeFakeDspEvent(channel, facility, code, 6, w[0], w[1], w[2], w[3], w[4], w[5]);
    }
}
int board_send(OSS_QueueId q, const void *m, int length) { return OSS_SendMessage(q, m, length, 0); }
// The text goes through "%s" so that a percent sign in it is not taken for a conversion.
void board_debug(int channel, const char *text) { faxSendDebugChan(channel, "%s", text); }

// The initialisers go by position, so their order must follow the members of T38Services.
const T38Services kBoard = {dmSchedule, dmScheduleUrgent, OSS_TimeStamp, board_event, board_send, faxLogChannel,
                            board_debug};
const T38Services *g_services = &kBoard;

// The resources by channel index, the list on which flushed buffers wait
// for their notification, and the one lock of the T.38 queues.
constexpr int kMaxResources = 122;
// Indexed by channel number, and channels start at 2: entries 0 and 1 stay null, and 122 resources
// fill entries 2 to 123.
T38Resource *t38R[kMaxResources + 2];
// Counts resources and is not the highest channel: with 4 resources the channels are 2 to 5.
int g_count;
OSS_CritRegion g_lock;
bool g_lockMade;

constexpr uint32_t kFacilityFax = 9;
constexpr uint32_t kFacilityAdmin = 1;

T38Resource *res(void *p) { return static_cast<T38Resource *>(p); }

uint16_t rd16(const void *base, size_t at)
{
    // Copying the octets allows an unaligned address in a parameter block. The value is taken in
    // the machine's own byte order, and the caller must make sure the offset lies inside the
    // block.
    uint16_t v;
    memcpy(&v, static_cast<const uint8_t *>(base) + at, 2);
    return v;
}
uint32_t rd32(const void *base, size_t at)
{
    uint32_t v;
    memcpy(&v, static_cast<const uint8_t *>(base) + at, 4);
    return v;
}
void wr32(void *base, size_t at, uint32_t v) { memcpy(static_cast<uint8_t *>(base) + at, &v, 4); }

void record(const void *object, uint32_t code, const void *data, size_t length)
{
    // A null data pointer is recorded with length 0, which lets the operations record a request
    // before they check it for null.
    if (MediaLog_Recording())
        MediaLog_Record(object, code, data, data ? length : 0);
}

// Takes a function node and a command node together, so a request queues
// both or nothing.
uint32_t queue_func_then_cmd(T38Resource *r, T38FuncFn fn, const T38Bundle *b, uint32_t prio)
{
    // The function goes in ahead of the command, at the same priority. The scheduling functions
    // return 1, which lets the outbound rule go on to the command in the same run, so the move-in
    // rule is set up before reception is ordered.
    ListNode *f = llist_GetNode(r->funcFree);
    if (!f)
        return T38_BUSY;
    // The function node was already taken, so it goes back to its list before the refusal;
    // otherwise each busy answer would lose one.
    if (!llist_GetNodeCount(r->cmdFree)) {
        llist_PutNode(r->funcFree, f);
        return T38_BUSY;
    }
    T38FuncEntry *e = static_cast<T38FuncEntry *>(node_GetData(f));
    e->fn = fn;
    e->a = e->b = 0;
    t38_queue_node(r, f, prio);
    // The fax facility's task is the only taker of command nodes.
    return _t38PutCmdOnOBQ(r, b, prio);
}

uint32_t queue_cmd_then_func(T38Resource *r, const T38Bundle *b, T38FuncFn fn, uint32_t prio)
{
    // Both lists are checked before anything is queued, because a command already in the queue is
    // not taken back here when the function finds no node.
    if (!llist_GetNodeCount(r->funcFree) || !llist_GetNodeCount(r->cmdFree))
        return T38_BUSY;
    uint32_t rc = _t38PutCmdOnOBQ(r, b, prio);
    return rc ? rc : _t38PutFuncOnOBQ(r, fn, prio);
}

void put_hi_lo(uint16_t *w, uint32_t v)
{
    // High half first: 0x00012345 becomes 0x0001 and 0x2345.
    w[0] = uint16_t(v >> 16);
    w[1] = uint16_t(v);
}

T38BufferRecord *record_of_node(ListNode *n) { return static_cast<T38BufferRecord *>(node_GetData(n)); }

// A relaxed read is enough: the level stands alone and no other data is published through it.
uint32_t log_level(const T38Resource *r) { return __atomic_load_n(&r->logLevel, __ATOMIC_RELAXED); }

// Splits the word into two log levels: the low two bits for this resource, the rest for the
// transport. For 14 that is 14 & 3 = 2 here and 14 >> 2 = 3 there. When logging is on, it also
// writes the transport's watermarks and counters to the debug text once.
uint32_t start_logging(T38Resource *r, uint16_t word)
{
    // Set on the fax facility's task, read by the data movers' logs.
    __atomic_store_n(&r->logLevel, uint32_t(word & 3u), __ATOMIC_RELAXED);
    UdptlTransportLayer *tl = T38R_Transport(r);
    if (tl && tl->control)
        tl->control(tl, UDPTL_CTL_LOG_LEVEL, reinterpret_cast<void *>(uintptr_t(word >> 2)));
    if (log_level(r) == 0 || !tl || !tl->control)
        return 0;
    UdptlStatistics st;
    UdptlWatermarks wm;
    UdptlStatsRequest rq = {&st, &wm};
    if (tl->control(tl, UDPTL_CTL_STATS, &rq) != 0)
        return 0;
    char line[1024];
    uint16_t halves[36];
    // The whole structure is copied, so both it and the statistics copied below must fit into the
    // 72 octets of halves.
    memcpy(halves, &wm, sizeof wm);
    size_t at = 0;
    for (int i = 0; i < 12; i++)
        at += size_t(snprintf(line + at, sizeof line - at, "0x%X ", unsigned(halves[i])));
    t38_log(r, "%s", line);
    // A u32 counter is shown as its two halves, low half first.
    memcpy(halves, &st, sizeof st);
    at = 0;
    for (int i = 0; i < 36; i++)
        at += size_t(snprintf(line + at, sizeof line - at, "0x%X ", unsigned(halves[i])));
    t38_log(r, "%s", line);
    return 0;
}

// The answer of a query, also stored in the caller's u32 when one is given
// (the fax facility reads the maximum speed and the connect time there).
int answer_u32(void *p, uint32_t value)
{
    if (p)
        memcpy(p, &value, sizeof value);
    return int(value);
}

} // namespace

extern "C" {

// The order of the entries is the order of the interface's members; swapping two with the same
// signature would compile and call the wrong operation.
const GniInterface t38_interface = {T38R_Reset,  T38R_Start,        T38R_Finish,       T38R_SendData,
                                    T38R_ReceiveData, T38R_Config, T38R_MediaControl, T38R_StreamControl};

// Null puts the board's services back. The pointer is stored without the lock, so a change belongs
// before the data movers start using it.
void T38R_SetServices(const T38Services *s) { g_services = s ? s : &kBoard; }
const T38Services *T38R_Services(void) { return g_services; }

// One region serves all channels. The flush rules enter it again while they hold it, so it must
// let the same thread in twice, with one leave for each enter.
void T38R_Lock(void) { OSS_EnterCriticalRegion(&g_lock); }
void T38R_Unlock(void) { OSS_LeaveCriticalRegion(&g_lock); }

// ---- the fax log and debug texts ----------------------------------------------------

void t38_faxLog(T38Resource *r, uint32_t code) { g_services->faxLog(r->channel, code); }
// The three variants log from level 1, 2 and 3 upward; t38_faxLog itself logs at every level,
// including 0.
void t38_faxLog_active(T38Resource *r, uint32_t code)
{
    if (log_level(r) >= 1)
        t38_faxLog(r, code);
}
void t38_faxLog_moderate(T38Resource *r, uint32_t code)
{
    if (log_level(r) >= 2)
        t38_faxLog(r, code);
}
void t38_faxLog_verbose(T38Resource *r, uint32_t code)
{
    if (log_level(r) >= 3)
        t38_faxLog(r, code);
}
// A value after a code: 0x68 in its high octet marks it as a value.
void t38_faxLogValue(T38Resource *r, uint32_t code, uint32_t value, uint32_t level)
{
    if (log_level(r) < level)
        return;
    t38_faxLog(r, code);
    // The value 0x0123 is logged as 0x6923: 0x68 | 0x01 = 0x69 in the high octet, 0x23 in the low
    // one. Values up to 0x07FF keep all their bits apart from the mark; anything above 16 bits is
    // dropped.
    t38_faxLog(r, ((0x68u | ((value >> 8) & 0xFFu)) << 8) | (value & 0xFFu));
}

void t38_log(T38Resource *r, const char *fmt, ...)
{
    // Leaving before the formatting keeps calls cheap while logging is off. Text beyond 1023
    // characters is cut.
    if (!r || log_level(r) == 0)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    g_services->debugText(r->channel, text);
}

void t38_event(T38Resource *r, int code, int count, ...)
{
    uint16_t w[8] = {};
    // The array holds eight words, so the count is limited before the arguments are read.
    if (count > 8)
        count = 8;
    va_list ap;
    va_start(ap, count);
    for (int i = 0; i < count; i++)
        w[i] = uint16_t(va_arg(ap, int));
    va_end(ap);
    g_services->event(r->channel, int(kFacilityFax), code, count, w);
}

// ---- start-up ------------------------------------------------------------------------

int T38R_init(void) { return T38R_init_channels(VB_ActiveChannels()); }

int T38R_init_channels(int n)
{
    // The region is created once, before the first resource exists, and is kept when start-up is
    // called again.
    if (!g_lockMade) {
        OSS_CreateCriticalRegion(&g_lock);
        g_lockMade = true;
    }
    // The cap keeps index i + 2 inside the table: the last resource is number 121, on channel 123.
    if (n > kMaxResources)
        n = kMaxResources;
    if (n < 0)
        n = 0;
    // All resources share one block. A null block counts as a failure only when at least one
    // resource was asked for.
    T38Resource *block = static_cast<T38Resource *>(getMemoryBlock(size_t(n) * sizeof(T38Resource)));
    if (!block && n) {
        crash("T38R_init: malloc failed");
        return 0;
    }
    for (int i = 0; i < n; i++) {
        T38R_new(i + 2, &block[i]);
        t38R[i + 2] = &block[i];
    }
    // Set after the loop, so on the first start-up T38R_GetObj answers null until all resources
    // are built.
    g_count = n;
    return 0;
}

void T38R_new(int channel, T38Resource *r)
{
    if (!r)
        return;
    // Must come first, as it would wipe any list or pointer set before it.
    memset(r, 0, sizeof *r);
    r->channel = uint16_t(channel);
    // The finish check puts the same value back when a transmission has ended.
    r->lastIndicator = 255;
    // The free lists limit what can be pending: 10 commands, 15 outbound buffers and 10 functions
    // make the 35 nodes that the outbound rule's loop bound counts on. Raising a size here means
    // checking that bound. An empty list is what makes a request come back as busy.
    r->cmdFree = llist_newFreeList(10, T38_NODE_CMD, 112);
    r->obFree = llist_newFreeList(15, T38_NODE_DATA, sizeof(T38BufferRecord));
    r->ibFree = llist_newFreeList(15, T38_NODE_DATA, sizeof(T38BufferRecord));
    r->funcFree = llist_newFreeList(10, T38_NODE_FUNC, sizeof(T38FuncEntry));
    r->obQueue = priq_new();
    r->ibQueue = llist_new();
    if (!r->cmdFree || !r->obFree || !r->ibFree || !r->funcFree || !r->obQueue || !r->ibQueue)
        crash("T38R_new: no memory for the queues of ch %d", channel);
    initT38CmdInfo(r);
    // The flushes call both notify pointers without a null check, so they are set before the
    // resource can be used.
    _t38R_RestoreNotifyRulesOutbound(r);
    _t38R_RestoreNotifyRulesInbound(r);
    r->fbi = FBI_new();
    if (!r->fbi)
        crash("Failed to instatiate Fill Bit Injector Class\n");
}

T38Resource *T38R_GetObj(int channel)
{
    return channel >= 2 && channel < g_count + 2 ? t38R[channel] : nullptr;
}

void t38_attachtl(T38Resource *r, UdptlTransportLayer *tl)
{
    // A null transport is ignored, so this call cannot be used to detach one.
    if (!r || !tl)
        return;
    // The data movers' rules read the transport without the resource's
    // lock: it is published whole, with a release store. A live transport
    // has its mark from its creation, and its receive callback may be
    // reading it already: it is written only when missing.
    if (tl->magic != UDPTL_MAGIC)
        tl->magic = UDPTL_MAGIC;
    __atomic_store_n(&r->tl, tl, __ATOMIC_RELEASE);
}

// The acquire load pairs with the release store in t38_attachtl: a thread that sees the pointer
// also sees what was written to the transport before it was published.
UdptlTransportLayer *T38R_Transport(T38Resource *r) { return r ? __atomic_load_n(&r->tl, __ATOMIC_ACQUIRE) : nullptr; }

// ---- the operations ---------------------------------------------------------------------

int T38R_Start(void *resource, void *request)
{
    T38Resource *r = res(resource);
    if (!r || !request)
        return 0;
    const T38Request *q = static_cast<const T38Request *>(request);
    // The fax facility's record is the mode, the urgent word and eight
    // values; only a V.34 start reaches past them.
    record(r, 0x200, request, q->hsp.mode == 18 ? sizeof(T38Request) : 8 + 8 * sizeof(uint16_t));
    uint32_t prio = uint32_t(q->hsp.urgent);
    const uint16_t *v = q->hsp.words;
    T38Bundle b;
    switch (q->hsp.mode) {
    case 10:
        r->v34Role = v[T38_REQUEST_WORD];
        // The command is queued first; when it is refused, the inbound rule and its flags stay as
        // they were.
        if (_t38PutCmdOnOBQ(r, t38_template(T38T_FAX_START), prio)) {
            t38_faxLog(r, 0x6014);
            return int(T38_BUSY);
        }
        // A reset sets this flag to stop the inbound rule. Clearing it lets a rule that has not
        // yet noticed the stop simply go on.
        r->stopInbound = 0;
        r->inboundWaits = 0;
        // The flag keeps the rule from being scheduled twice; the rule clears it when it ends. If
        // scheduling fails the flag stays 0, and the next start tries again.
        if (!r->ibRuleScheduled && g_services->schedule(r, _t38R_IBbufRuleListed, r->channel) == 0)
            r->ibRuleScheduled = 1;
        t38_faxLog(r, 0x6000);
        return 0;
    case 11:
    case 12:
        // The template is copied, so the values below change this request only, and words not set
        // keep the template's contents.
        b = *t38_template(T38T_FAX_RX);
        b.w[3] = v[0];
        b.w[4] = v[1];
        b.w[8] = v[2];
        b.w[9] = v[3];
        // Mode 11 always sends 0 in this word, whatever the request holds there.
        b.w[10] = q->hsp.mode == 12 ? v[4] : 0;
        b.w[11] = v[5];
        if (q->hsp.mode == 12)
            return int(queue_func_then_cmd(r, _t38R_ScheduleMoveInForECM, &b, prio));
        // Mode 11 gets a move-in rule only when this word is 1; otherwise the command goes alone.
        // Mode 12 always gets the ECM rule.
        if (v[T38_REQUEST_WORD] == 1)
            return int(queue_func_then_cmd(r, _t38R_ScheduleMoveInForNonECM, &b, prio));
        return int(_t38PutCmdOnOBQ(r, &b, prio));
    case 13:
        b = *t38_template(T38T_FAX_TX);
        b.w[3] = v[0];  // word 1
        b.w[7] = v[4];  // the first code-2 value
        b.w[11] = v[1]; // mode
        b.w[12] = v[2]; // rate
        b.w[13] = v[3]; // word 4
        b.w[17] = v[5]; // the second code-2 value
        return int(_t38PutCmdOnOBQ(r, &b, prio));
    case 17:
        t38_faxLog(r, 0x6003);
        if (_t38PutCmdOnOBQ(r, t38_template(T38T_V34_CTS), prio)) {
            t38_faxLog_moderate(r, 0x6011);
            return int(T38_BUSY);
        }
        t38_faxLog_verbose(r, 0x6004);
        return 0;
    case 18: {
        const HspV34StartValues &s = q->hsp.v34;
        b = *t38_template(T38T_V34_START);
        b.w[4] = s.value; // role
        put_hi_lo(&b.w[5], s.first[0]);                   // start mode
        // The second and third words change places on the way: first[2] goes to w[7] and first[1]
        // to w[9].
        put_hi_lo(&b.w[7], s.first[2]);                   // word A
        put_hi_lo(&b.w[9], s.first[1]);                   // rate mask
        // Bit 25 is cleared whatever the request asks; the other option bits pass unchanged.
        put_hi_lo(&b.w[11], s.second[0] & ~(1u << 25));   // options
        put_hi_lo(&b.w[13], s.second[1]);
        put_hi_lo(&b.w[15], s.second[2]);
        b.w[17] = s.last[0];
        b.w[18] = s.last[1];
        t38_faxLog(r, 0x6001);
        uint32_t rc;
        if (q->moveIn == 1) {
            rc = queue_func_then_cmd(r, _t38R_ScheduleMoveInForECM, &b, prio);
            // Tells the two shortages apart: 0x6016 is logged only when the function list is
            // empty. When the command list was the empty one, the function node has been returned,
            // and 0x6010 stands alone.
            if (rc && !llist_GetNodeCount(r->funcFree))
                t38_faxLog(r, 0x6016);
        } else {
            rc = _t38PutCmdOnOBQ(r, &b, prio);
        }
        if (rc) {
            t38_faxLog(r, 0x6010);
            return int(T38_BUSY);
        }
        t38_faxLog(r, 0x6002);
        return 0;
    }
    case 19:
        b = *t38_template(T38T_V34_CURRENT_MODE);
        b.w[4] = v[0];
        t38_faxLog(r, 0x6005);
        if (_t38PutCmdOnOBQ(r, &b, prio)) {
            t38_faxLog(r, 0x6012);
            return int(T38_BUSY);
        }
        t38_faxLog(r, 0x6006);
        return 0;
    case 21:
        return int(_t38PutCmdOnOBQ(r, t38_template(T38T_V17_POWER), prio));
    case 28:
        return int(start_logging(r, v[T38_REQUEST_WORD]));
    default:
        return 0;
    }
}

int T38R_Finish(void *resource, void *request)
{
    T38Resource *r = res(resource);
    record(r, 0x300, request, 8);
    if (!r || !request)
        return 0;
    const HspRequest *q = static_cast<const HspRequest *>(request);
    uint32_t prio = uint32_t(q->urgent);
    switch (q->mode) {
    case 10:
        t38_faxLog(r, 0x600E);
        g_services->event(r->channel, int(kFacilityFax), 3, 0, nullptr);
        g_services->scheduleUrgent(r, _t38R_ResetAllQs, r->channel);
        if (_t38PutCmdOnOBQ(r, t38_template(T38T_FAX_FINISH), prio)) {
            t38_faxLog(r, 0x6015);
            return int(T38_BUSY);
        }
        return 0;
    case 41:
        // The command goes in before the function, so the end mark is set after reception has been
        // told to finish. The move-in rule then still copies what the ring holds, and the buffer
        // it gives back at the end carries status 1.
        return int(queue_cmd_then_func(r, t38_template(T38T_FAX_RX_FINISH), _t38R_SetEndOfStreamIB, prio));
    case 42:
        return int(_t38PutCmdOnOBQ(r, t38_template(T38T_FAX_TX_FINISH), prio));
    case 44:
        t38_faxLog(r, 0x600C);
        if (_t38PutCmdOnOBQ(r, t38_template(T38T_V34_FINISH), prio)) {
            t38_faxLog_moderate(r, 0x6013);
            return int(T38_BUSY);
        }
        t38_faxLog_verbose(r, 0x600D);
        return 0;
    default:
        t38_faxLog(r, 0x600F);
        return 0;
    }
}

int T38R_SendData(void *resource, int kind, GniDataBuffer *d)
{
    T38Resource *r = res(resource);
    record(r, 0x400 | uint32_t(kind), d, sizeof *d);
    if (!r || !d || (kind != 0 && kind != 1))
        return 0;
    ListNode *n = llist_GetNode(r->obFree);
    // The result 1 means nothing was queued, so no notification will follow for this buffer.
    if (!n) {
        t38_faxLog(r, 0x6017);
        return 1;
    }
    T38BufferRecord *b = static_cast<T38BufferRecord *>(node_GetData(n));
    b->bits = d->bits;
    // Only the address is kept, so the memory must stay valid and unchanged until the buffer is
    // notified.
    b->data = d->data;
    b->queue = d->queue;
    b->id = d->owner;
    b->endOfStream = d->endOfStream == 1 ? 1 : 0;
    // Remembered so that stream control can still mark this buffer as the last one after it was
    // queued.
    r->lastQueued = b;
    t38_faxLog(r, 0x6007);
    // Data always goes in at priority 0; the high-priority step of the outbound rule relies on
    // never finding any.
    t38_queue_node(r, n, 0);
    t38_faxLog_verbose(r, 0x6008);
    return 0;
}

int T38R_ReceiveData(void *resource, int kind, GniDataBuffer *d)
{
    T38Resource *r = res(resource);
    record(r, 0x500 | uint32_t(kind), d, sizeof *d);
    if (!r || !d)
        return 0;
    if (kind == 0) {
        // A buffer handed again while it is still queued or being filled
        // (the fax facility gave up waiting for it and asks anew) takes over
        // its earlier request: one memory is never filled by two requests,
        // which would write into it while the facility reads the first. What
        // is in it stays; it is notified once, to the new request.
        T38R_Lock();
        T38BufferRecord *again = nullptr;
        if (r->curIbNode && record_of_node(r->curIbNode)->data == d->data) {
            again = record_of_node(r->curIbNode);
            const uint32_t written = uint32_t(r->ibPos - static_cast<uint8_t *>(d->data));
            // The room follows the new size: for 8000 bits with 200 octets written, 1000 - 200 =
            // 800 are left. The notification works back from it, 8000 - 8 * 800 = 1600 bits, which
            // is why bits must change together with the room. A new size at or below what is
            // written gives 0.
            r->ibRoom = d->bits / 8 > written ? d->bits / 8 - written : 0;
        } else if (ListNode *q = llist_Search(r->ibQueue, d->data, [](void *data, void *rec) {
                       return static_cast<T38BufferRecord *>(rec)->data == data ? 0 : 1;
                   })) {
            // A buffer still waiting needs no position or room: both are worked out from its
            // record when the rule takes it up.
            again = record_of_node(q);
        }
        if (again) {
            again->bits = d->bits;
            again->queue = d->queue;
            again->id = d->owner;
            again->endOfStream = 0;
            T38R_Unlock();
            return 0;
        }
        T38R_Unlock();
        ListNode *n = llist_GetNode(r->ibFree);
        if (!n)
            return 1;
        T38BufferRecord *b = static_cast<T38BufferRecord *>(node_GetData(n));
        b->bits = d->bits;
        b->data = d->data;
        b->queue = d->queue;
        b->id = d->owner;
        b->endOfStream = 0;
        T38R_Lock();
        llist_PutNode(r->ibQueue, n);
        T38R_Unlock();
        return 0;
    }
    if (kind == 1) {
        // The mover reads the request under the lock: a second request
        // must not change it half-way through a read.
        T38R_Lock();
        r->hdlcRequest = *d;
        T38R_Unlock();
        // Scheduled only after the request is stored. The rule runs once, answers with its own
        // message and ends.
        g_services->scheduleUrgent(r, _t38R_MoveInHDLC, r->channel);
    }
    return 0;
}

int T38R_Reset(void *resource, int mode, int flags)
{
    T38Resource *r = res(resource);
    int rec[2] = {mode, flags};
    record(r, 0x100, rec, sizeof rec);
    if (!r)
        return 0;
    // Mode 0 hands the work to the data mover; mode 1 flushes at once on the caller's thread, so
    // the buffers are notified before the call returns.
    if (mode == 0) {
        // Tested first because 0xFFFF also has the bits 2 and 4 set. The full reset empties the
        // outbound queue of commands and functions too, which the flush leaves in place.
        if (flags == 0xFFFF) {
            g_services->scheduleUrgent(r, _t38R_ResetAllQs, r->channel);
            return 0;
        }
        if (flags & 2)
            g_services->scheduleUrgent(r, _t38R_IBQFlush, r->channel);
        if (flags & 4)
            g_services->scheduleUrgent(r, _t38R_OBQFlush, r->channel);
    } else if (mode == 1) {
        if (flags & 2)
            _t38R_FlushIBQ(r);
        if (flags & 4)
            _t38R_FlushOBQ(r);
    }
    return 0;
}

int T38R_StreamControl(void *resource, int code, void *)
{
    T38Resource *r = res(resource);
    record(r, 0x800 | uint32_t(code), nullptr, 0);
    if (!r)
        return 0;
    if (code == 0)
        return _t38PutFuncOnOBQ(r, _t38R_SetEndOfStreamIB, 1) ? 1 : 0;
    if (code == 1) {
        // The outbound rule reads this mark under the same lock when it finishes a buffer.
        T38R_Lock();
        if (r->lastQueued)
            r->lastQueued->endOfStream = 1;
        T38R_Unlock();
        t38_faxLog(r, 0x6009);
    }
    return 0;
}

int T38R_MediaControl(void *resource, int code, void *)
{
    record(resource, 0x700 | uint32_t(code), nullptr, 0);
    return 0;
}

int T38R_Config(void *resource, int code, void *data)
{
    T38Resource *r = res(resource);
    // The length recorded depends on the code; for codes not named here the data is logged with
    // length 0. The statistics record of code 25 is logged before it is filled.
    size_t size = code == 8 || code == 11 ? GNI_T38_PARAMS_SIZE : code == 25 ? size_t(T38S_RECORD_SIZE) : 0;
    record(r, 0x600 | uint32_t(code), data, size);
    if (!r)
        return 0;
    const uint8_t *p = static_cast<const uint8_t *>(data);
    switch (code) {
    case 8: {
        if (!p)
            return 0;
        // These copies are kept beside the command because code 25 reports both depths from the
        // resource, not from the transport.
        r->imageDepthCopy = p[T38P_IMAGE_REDUNDANCY];
        r->ctrlDepthCopy = p[T38P_CTRL_REDUNDANCY];
        r->iafMaxRate = rd32(p, T38P_IAF_MAX_RATE);
        T38Bundle b = *t38_template(T38T_VARS_SET);
        const uint16_t values[13] = {p[T38P_MAX_BIT_RATE],
                                     rd16(p, T38P_MAX_DGRAM_RX),
                                     p[T38P_UDP_EC],
                                     p[T38P_CTRL_REDUNDANCY],
                                     p[T38P_IMAGE_REDUNDANCY],
                                     p[T38P_VERSION],
                                     p[T38P_FILL_REMOVAL],
                                     p[T38P_JBIG], // code 10
                                     p[T38P_MMR],  // code 9
                                     p[T38P_RATE_MGMT],
                                     rd16(p, T38P_MAX_BUFFER),
                                     rd16(p, T38P_MAX_DGRAM_TX),
                                     p[T38P_FAST_NOTIFY]};
        // Each value goes into the last word of a group of four: value 0 into w[3], value 1 into
        // w[7], value 12 into w[51]. The order of the array therefore has to match the template.
        for (int i = 0; i < 13; i++)
            b.w[4 * i + 3] = values[i];
        return int(_t38PutCmdOnOBQ(r, &b, rd32(p, T38P_PRIORITY)));
    }
    case 9: return answer_u32(data, t38_maxspeed(r));
    case 10: return int(t38_version(r));
    case 11:
        if (p)
            r->connectTime = rd32(p, T38P_CONNECT_MS);
        return 0;
    case 12: return answer_u32(data, r->connectTime);
    case 13:
        if (p)
            r->fillEnable = p[0];
        return 0;
    case 14:
        if (p)
            r->preambleRepeat = p[0];
        return 0;
    case 15: return 512;
    case 16: g_services->event(r->channel, int(kFacilityAdmin), 1, 0, nullptr); return 0;
    case 17: {
        if (!p)
            return 0;
        // Picks the free list the caller asks about and answers 1 when it is empty, that is, when
        // a request needing such a node would be refused now. An unknown selection answers 0. The
        // second octet is read only when the first is 4.
        LList *l = p[0] == 2 ? r->ibFree : p[0] == 4 && p[1] == 0 ? r->cmdFree : p[0] == 4 && p[1] == 1 ? r->obFree : nullptr;
        return l && llist_GetNodeCount(l) == 0 ? 1 : 0;
    }
    case 25: {
        if (!data || !r->tl || !r->tl->control)
            return 0;
        UdptlStatistics st;
        UdptlWatermarks wm;
        // The request points at locals, so the transport has to fill them before its control call
        // returns.
        UdptlStatsRequest rq = {&st, &wm};
        // On failure the caller's record stays as it was handed in.
        if (r->tl->control(r->tl, UDPTL_CTL_STATS, &rq) != 0)
            return 0;
        wr32(data, T38S_DGRAMS_RX, st.datagramsReceived);
        wr32(data, T38S_DGRAMS_TX, st.datagramsSent);
        wr32(data, T38S_OCTETS_RX, st.rxOctets);
        wr32(data, T38S_OCTETS_TX, st.txOctets);
        wr32(data, T38S_LATE, st.lateIfps);
        wr32(data, T38S_RECOVERED, st.recoveredIfps);
        wr32(data, T38S_RECOVERED_RUNS, st.recoveredInRuns);
        wr32(data, T38S_RUNS_1, st.runsOfOne);
        wr32(data, T38S_RUNS_2_3, st.runsOfTwoOrThree);
        wr32(data, T38S_RUNS_LONGER, st.longerRuns);
        // The last two entries are the depths stored by code 8, and are 0 until it has been used.
        wr32(data, T38S_IMAGE_DEPTH, r->imageDepthCopy);
        wr32(data, T38S_CTRL_DEPTH, r->ctrlDepthCopy);
        return 0;
    }
    case 27:
        if (data)
            memcpy(data, &r->iafMaxRate, 4);
        return 0;
    case 28:
        if (p)
            r->iafMode = p[0];
        return 0;
    case 29:
        if (data)
            *static_cast<uint8_t *>(data) = r->iafMode;
        return 0;
    default:
        return 0;
    }
}

} // extern "C"
