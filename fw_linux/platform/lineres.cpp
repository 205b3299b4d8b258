// Line resources: telephone streams with their B-channels, and HDLC
// controllers. Each wraps a device unit; the resource keeps what the
// facilities need (signalling states, monitors, configuration) and forwards
// the rest to the unit's operation table. Unit callbacks run on the device's
// task and reach facilities only as queue messages. Every operation checks
// the record's magic word first and answers as for a record of another kind.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fwutil.h"
#include "resreg.h"
#include "vbclock.h"

namespace {

// While this is null, con drops its text, so nothing is printed until LineRes_SetConsole has
// installed a function.
ConsolePrintFn g_print = nullptr;

// Formats into a fixed buffer on the stack and hands the finished text to the console function. A
// longer line is cut at DBG_LINE_MAX, because vsnprintf never writes past the size it is given.
void con(const char *fmt, ...)
{
    if (!g_print)
        return;
    char text[DBG_LINE_MAX];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    g_print(text);
}

// Fetches entry i of a unit's operation table as a function of type F. The cast is unchecked, so
// index and type must belong together at each call. A null table or an empty entry gives null,
// which callers take as "the unit lacks this operation".
template <typename F> F slot(const UnitMethods *m, int i)
{
    return m ? reinterpret_cast<F>(m->op[i]) : nullptr;
}

// The three magic tests also turn away a null pointer, so callers need no separate null check
// before using the record.
bool is_stream(const TelephStreamResource *s) { return s && s->magic == TELS_MAGIC; }
bool is_bch(const BChannelRecord *b) { return b && b->magic == BCHN_MAGIC; }
bool is_hdlc(const HdlcResource *r) { return r && r->magic == HDLC_MAGIC; }

constexpr int kMaxStreams = 128;
// Indexed by stream number and filled together with g_bchCount by bChannelResource_new. The count
// is the allocated length of the stream's array, while numBChannels in the stream record may be
// smaller after commitPortConfig.
BChannelRecord **pBChannelArray[kMaxStreams];
uint32_t g_bchCount[kMaxStreams];

// Line type 2 falls into the default and gets 0, so CreateTelephStreamResources builds no
// B-channel array for such a stream.
uint32_t bch_count_for(uint32_t lineType)
{
    switch (lineType) {
    case 1: return 32;
    case 3: return 2;
    case 4: return 1;
    default: return 0;
    }
}

// Wall-clock time cut to whole seconds and 32 bits. bChannelElapsedMs uses it for long spans,
// where the finer time stamp may have wrapped.
uint32_t wall_seconds()
{
    struct timespec ts = {};
    vbclock_ops()->gettime(VB_CLOCK_WALL, &ts);
    return uint32_t(ts.tv_sec);
}

// ---- stream monitors --------------------------------------------------------

void reportLinkStatus(uintptr_t queue, uintptr_t event)
{
    // The event value is the address of the ZqLinkStatus that notifyLinkStatusChanges built, so
    // the size given here must stay that of the same type.
    OSS_SendMessage(OSS_QueueId(queue), reinterpret_cast<const void *>(event), sizeof(ZqLinkStatus), 0);
}

void reportSpareBits(uintptr_t, uintptr_t) {}

// Handed to monitorList_new together with the stream, which comes back here as user. The unit's
// spare-bits reporting is switched off with 0 when the list became empty and on with 1 otherwise.
void setSpareBitsControlFunc(void *user, int becameEmpty)
{
    TelephStreamResource *s = static_cast<TelephStreamResource *>(user);
    if (StrSpareCtlFn f = slot<StrSpareCtlFn>(s->methods, 12))
        f(s->handle, becameEmpty ? 0 : 1);
}

// Keeps the flag that BChannelSignalingChangeCallback tests before it builds a receive message, so
// a channel without listeners costs no message.
void rx_monitor_control(void *user, int becameEmpty)
{
    static_cast<BChannelRecord *>(user)->rxMonitoring = becameEmpty ? 0 : 1;
}

void tx_monitor_control(void *user, int becameEmpty)
{
    static_cast<BChannelRecord *>(user)->txMonitoring = becameEmpty ? 0 : 1;
}

// The event is the address of a ZqSignalling on the stack of BChannelSignalingChangeCallback. It
// is passed on at once and must not be kept.
void SendSignalingStateMessage(uintptr_t queue, uintptr_t event)
{
    OSS_SendMessage(OSS_QueueId(queue), reinterpret_cast<const void *>(event), sizeof(ZqSignalling), 0);
}

// Builds a stream record and opens its unit. The answer is null when memory runs out, when the
// unit has no open operation or when open gives no handle; the caller registers only a record that
// came back whole.
TelephStreamResource *streamResource_new(uint32_t unit, const UnitMethods *m, uint32_t lineType)
{
    TelephStreamResource *s = static_cast<TelephStreamResource *>(getMemoryBlock(sizeof(TelephStreamResource)));
    if (!s)
        return nullptr;
    // Clearing leaves bChannels null until CreateTelephStreamResources fills it in, and
    // getBChannel relies on that null.
    memset(s, 0, sizeof *s);
    s->magic = TELS_MAGIC;
    s->unit = unit;
    s->methods = m;
    // The magic word and both monitor lists are in place before the unit learns of the record,
    // since the notify functions registered below check the one and walk the others.
    s->spareMonitors = monitorList_new(s, setSpareBitsControlFunc);
    s->linkMonitors = monitorList_new(s, nullptr);
    StrOpenFn open = slot<StrOpenFn>(m, 1);
    s->handle = open ? open(unit, s) : nullptr;
    if (!s->handle)
        return nullptr;
    if (StrRegLinkFn f = slot<StrRegLinkFn>(m, 8))
        f(s->handle, s, notifyLinkStatusChanges);
    if (StrRegSpareFn f = slot<StrRegSpareFn>(m, 11))
        f(s->handle, notifySpareBitsChanges);
    s->lineType = lineType;
    // This is only the starting value taken from the line type. commitPortConfig replaces it with
    // the number the unit reports as active.
    s->numBChannels = bch_count_for(lineType);
    // One free list serves both the link-status and the spare-bits listeners of the stream, so the
    // two kinds draw on the same entries.
    s->freeList = llist_newFreeList(lineType == 1 ? 10 : 5, 0, sizeof(ListenerEntry));
    return s;
}

// Fills a signalling message for one direction, 1 for receive and 2 for transmit. Both directions'
// states are always carried, so for the direction that did not change the caller passes the same
// value as old and new.
void signalling_message(ZqSignalling *m, const BChannelRecord *b, uint32_t dir, uint8_t newRx, uint8_t newTx,
                        uint8_t oldRx, uint8_t oldTx, int32_t elapsed)
{
    // Clears the padding as well as the fields, because the record is sent as a block of sizeof
    // bytes.
    memset(m, 0, sizeof *m);
    m->source = ZQ_SRC_SIGNALLING;
    m->direction = dir;
    m->stream = b->stream;
    m->bChannel = b->index;
    m->newRx = newRx;
    m->newTx = newTx;
    m->oldRx = oldRx;
    m->oldTx = oldTx;
    m->elapsedMs = elapsed;
}

// Traces a refused operation, but only with flag 0x8000 set; otherwise the caller's result code 2
// is the only sign.
void not_active(const BChannelRecord *b)
{
    if (b->traceFlags & 0x8000)
        con("BCh=(%02d,%02d) Not Active\n", b->stream, b->index);
}

// HDLC tracing: one channel, or all (-1), at a time.
int g_hdlcTraceChannel = -2; // -2: disabled
// Kept only so that hdlcTraceEnable can tell a repeated request from a changed one; the flags that
// take effect are in each resource.
int g_hdlcTraceDirection = 0;
// Upper limit on the data bytes HdlcTraceMessage prints for one message, common to all channels.
uint32_t hdlc_trace_len = 20;

// Rewrites the trace flags of every registered HDLC unit, so units outside the selection are
// switched off in the same pass. With direction 5, channel 2 and length 20, unit 2 gets the
// received (1), fourth (4) and data flags, while the other units get none.
void hdlc_apply_trace(int direction, int channel, int length)
{
    uint32_t n = ResReg_GetNumResources(DEV_HDLC);
    for (uint32_t u = 0; u < n; u++) {
        HdlcResource *r = static_cast<HdlcResource *>(ResReg_GetResource(DEV_HDLC, u));
        if (!is_hdlc(r))
            continue;
        bool on = channel == -1 || uint32_t(channel) == u;
        setHdlcResourceTraceFlags(r, on && (direction & 1), on && (direction & 2), on && length > 0,
                                  on && (direction & 4));
    }
}

// Common end of rx_complete and tx_complete: traces the message if its direction is being traced,
// then posts it to the queue that opened the channel. The result is that of OSS_SendMessage, or -1
// for a bad record.
int hdlc_post(HdlcResource *r, uint32_t length, void *data, uint32_t identifier, uint32_t status, bool rx)
{
    if (!is_hdlc(r))
        return -1;
    // Flag 2 stands for received and flag 4 for sent traffic, as setHdlcResourceTraceFlags sets
    // them. Tracing comes before the send, while the owner has not yet been told of the buffer.
    if ((rx && (r->flags & 2)) || (!rx && (r->flags & 4)))
        HdlcTraceMessage(r->unit, length, static_cast<const uint8_t *>(data), identifier, status);
    // The message carries the address and length of the data, not the bytes, together with the
    // context given to openHdlcChannel.
    ZqHdlc m = {ZQ_SRC_HDLC, r, data, length, identifier, status, r->context};
    int rc = OSS_SendMessage(r->owner, &m, sizeof m, 0);
    // A failed send is printed only if one of the trace flags (mask 0x1E) is on; the unit gets the
    // error code in either case.
    if (rc != 0 && (r->flags & 0x1E))
        con(rx ? "HDLC rx_complete error return %d from OSS_SendMessage - %x %x %x %x %x\n"
               : "HDLC tx_complete error return %d from OSS_SendMessage - %x %x %x %x %x\n",
            rc, unsigned(uintptr_t(r)), unsigned(uintptr_t(data)), length, status, unsigned(r->context));
    return rc;
}

} // namespace

extern "C" {

// Passing null silences the module again.
void LineRes_SetConsole(ConsolePrintFn print) { g_print = print; }

// ---- streams ---------------------------------------------------------------------

int CreateTelephStreamResources(int count)
{
    // The latest stream made, kept for units whose line type is outside 1 to 4. Units are taken in
    // ascending order, so such a unit needs a good one before it, and unit 0 can never be one.
    TelephStreamResource *last = nullptr;
    for (int u = 0; u < count; u++) {
        const UnitMethods *m = DevReg_GetUnitMethods(DEV_TELEPH_STREAM, uint32_t(u));
        StrLineTypeFn lt = slot<StrLineTypeFn>(m, 0);
        if (!m || !lt)
            return -1;
        int type = lt(uint32_t(u));
        if (type < 1 || type > 4) {
            // A unit of an unknown line type shares the last stream made.
            if (!last)
                return -1;
            // The shared record keeps its own unit number. If unit 0 has type 1 and unit 1 has
            // type 9, looking up unit 1 yields the stream whose unit field is 0.
            ResReg_RegisterResource(DEV_TELEPH_STREAM, uint32_t(u), last);
            continue;
        }
        TelephStreamResource *s = streamResource_new(uint32_t(u), m, uint32_t(type));
        if (!s)
            return -1;
        // The stream must already be open here, because the B-channel records store its handle.
        // Without B-channels the array pointer stays null.
        if (s->numBChannels) {
            if (bChannelResource_new(s->numBChannels, s->handle, m, uint32_t(u)) != 0)
                return -1;
            s->bChannels = pBChannelArray[u];
        }
        // Registered last, so a lookup finds the stream only once its B-channels are attached.
        ResReg_RegisterResource(DEV_TELEPH_STREAM, uint32_t(u), s);
        last = s;
    }
    return 0;
}

uint32_t getPortLineType(TelephStreamResource *s) { return is_stream(s) ? s->lineType : 0; }
uint32_t getNumBChannels(TelephStreamResource *s) { return is_stream(s) ? s->numBChannels : 0; }

BChannelRecord *getBChannel(TelephStreamResource *s, uint32_t index)
{
    // The index must lie below the stream's present count and below the allocated length. The
    // modulo keeps the table access in range whatever the unit number is.
    if (!is_stream(s) || !s->bChannels || index >= s->numBChannels || index >= g_bchCount[s->unit % kMaxStreams])
        return nullptr;
    BChannelRecord *b = s->bChannels[index];
    // New records start inactive, so this gives null until activateBChannel has run for the
    // channel, which commitPortConfig does for those the unit reports.
    return b && b->active ? b : nullptr;
}

const uint32_t *getPortCapablilities(TelephStreamResource *s)
{
    if (!is_stream(s))
        return nullptr;
    StrCapsFn f = slot<StrCapsFn>(s->methods, 3);
    return f ? f(s->handle) : nullptr;
}

int setPortConfiguration(TelephStreamResource *s, uint32_t item, uintptr_t value)
{
    if (!is_stream(s))
        return -1;
    StrSetFn f = slot<StrSetFn>(s->methods, 4);
    // Here and in getPortConfiguration a unit without the operation answers -2, which tells it
    // apart from the -1 of a bad record.
    return f ? f(s, s->handle, item, value) : -2;
}

int getPortConfiguration(TelephStreamResource *s, uint32_t item, uint32_t *value)
{
    if (!is_stream(s))
        return -1;
    StrGetFn f = slot<StrGetFn>(s->methods, 5);
    return f ? f(s, s->handle, item, value) : -2;
}

int commitPortConfig(TelephStreamResource *s)
{
    if (!is_stream(s))
        return -1;
    // Without a commit operation nothing is changed, and the B-channels keep their present state.
    StrHandleFn commit = slot<StrHandleFn>(s->methods, 6);
    if (!commit)
        return -1;
    // The unit's result is kept for the return value, but the channel count below is brought up to
    // date whatever it says, since the unit may report a different number after the commit.
    int rc = commit(s->handle);
    if (StrHandleFn active = slot<StrHandleFn>(s->methods, 7)) {
        uint32_t old = s->numBChannels;
        int n = active(s->handle);
        // A negative answer from the unit counts as no active channels, which deactivates all that
        // were in use.
        uint32_t now = n < 0 ? 0 : uint32_t(n);
        // The array holds the line type's B-channels; a unit cannot report
        // more than it has.
        uint32_t have = s->bChannels ? g_bchCount[s->unit % kMaxStreams] : 0;
        if (now > have)
            now = have;
        s->numBChannels = now;
        // Only channels dropped since the last count are deactivated. With 32 allocated and in use
        // and the unit now reporting 24, channels 24 to 31 are deactivated here and 0 to 23
        // activated below.
        for (uint32_t i = now; i < old && i < have; i++)
            deactivateBChannel(s->bChannels[i]);
        // Channels that were already active are activated again, so the unit's operation is called
        // for them at each commit.
        for (uint32_t i = 0; i < now; i++)
            activateBChannel(s->bChannels[i]);
    }
    return rc;
}

int setLinkStatus(TelephStreamResource *s, uint32_t status)
{
    if (!is_stream(s))
        return -1;
    StrSetLinkFn f = slot<StrSetLinkFn>(s->methods, 9);
    return f ? f(s->handle, status) : -1;
}

// Reduces a status word to an alarm class from 0 (none) to 3, the highest class winning. 0x242
// gives 3 because of bit 0x40, 0x202 gives 2, 0x108 gives 1, and 0x001 gives 0 because it lies
// outside the mask.
uint32_t alarmClassOf(uint32_t w)
{
    if (!(w & 0x136a))
        return 0;
    if (w & 0x1060)
        return 3;
    if (w & 0x202)
        return 2;
    return 1;
}

// Returns a zeroed status when the record is bad or the unit cannot report one. alarmClass may be
// null; for a bad record it is not written, so the caller should give it a value beforehand.
LinkStatus getLinkStatus(TelephStreamResource *s, uint32_t *alarmClass)
{
    LinkStatus st = {};
    if (!is_stream(s))
        return st;
    StrGetLinkFn f = slot<StrGetLinkFn>(s->methods, 10);
    if (!f) {
        if (alarmClass)
            *alarmClass = 0;
        return st;
    }
    // The unit fills the status in place, and the alarm class is then worked out from its first
    // word alone.
    f(s->handle, &st);
    if (alarmClass)
        *alarmClass = alarmClassOf(st.words[0]);
    return st;
}

int setSpareBits(TelephStreamResource *s, uint32_t bits)
{
    if (!is_stream(s))
        return -1;
    StrSetSpareFn f = slot<StrSetSpareFn>(s->methods, 13);
    return f ? f(s->handle, bits) : -1;
}

uint32_t getSpareBits(TelephStreamResource *s)
{
    if (!is_stream(s))
        return 0;
    StrGetSpareFn f = slot<StrGetSpareFn>(s->methods, 14);
    return f ? f(s->handle) : 0;
}

int monitorLinkStatus(TelephStreamResource *s, OSS_QueueId q)
{
    return is_stream(s) ? addListener(s->linkMonitors, q, reportLinkStatus, s->freeList) : -1;
}

int dropLinkStatusMonitoring(TelephStreamResource *s, OSS_QueueId q)
{
    return is_stream(s) ? removeListener(s->linkMonitors, q, s->freeList) : -1;
}

// Registered with the unit when the stream is created. It turns a unit's status change into one
// message for all link listeners, adding the unit number and the alarm class.
void notifyLinkStatusChanges(TelephStreamResource *s, const LinkStatus *status)
{
    if (!is_stream(s) || !status)
        return;
    ZqLinkStatus m = {ZQ_SRC_STREAM, 1, s->unit, alarmClassOf(status->words[0]), {}};
    // The length is that of the message's array, so the unit's status must hold at least as many
    // words.
    memcpy(m.words, status->words, sizeof m.words);
    // The message lives only for this call, so a report function must be done with the pointer
    // when it returns.
    notifyListeners(s->linkMonitors, reinterpret_cast<uintptr_t>(&m));
}

int monitorSpareBits(TelephStreamResource *s, OSS_QueueId q)
{
    return is_stream(s) ? addListener(s->spareMonitors, q, reportSpareBits, s->freeList) : -1;
}

int dropSpareBitsMonitoring(TelephStreamResource *s, OSS_QueueId q)
{
    return is_stream(s) ? removeListener(s->spareMonitors, q, s->freeList) : -1;
}

// Passes the bits themselves as the event value, whereas link status passes the address of a
// message.
void notifySpareBitsChanges(TelephStreamResource *s, uint32_t bits)
{
    if (is_stream(s))
        notifyListeners(s->spareMonitors, bits);
}

int layer1Control(TelephStreamResource *s, uint32_t value)
{
    if (!is_stream(s))
        return -1;
    StrValueFn f = slot<StrValueFn>(s->methods, 21);
    // A unit without this operation answers 0, so the caller sees no error where there is nothing
    // to control.
    return f ? f(s->handle, value) : 0;
}

int getStreamEffects(TelephStreamResource *s)
{
    if (!is_stream(s))
        return 0;
    StrHandleFn f = slot<StrHandleFn>(s->methods, 24);
    return f ? f(s->handle) : 0;
}

// ---- B-channels -------------------------------------------------------------------

int bChannelResource_new(uint32_t count, void *handle, const UnitMethods *m, uint32_t stream)
{
    // Both tables have kMaxStreams entries, and the limit also lets the stream number fit the
    // record's 8-bit field.
    if (stream >= uint32_t(kMaxStreams)) {
        crash("cannot create pBChannelArray stream=%02d numBChannels=%02d", int(stream), int(count));
        return -1;
    }
    BChannelRecord **array = static_cast<BChannelRecord **>(calloc(count, sizeof(BChannelRecord *)));
    if (!array) {
        crash("cannot create pBChannelArray stream=%02d numBChannels=%02d", int(stream), int(count));
        return -1;
    }
    // The unit's operation gives two bytes per channel, transmit state first and receive state
    // second. Without it, or when it gives null, both start at 0.
    StrStatesFn states = slot<StrStatesFn>(m, 18);
    // Taken once before the loop, so all channels of the stream measure their first change from
    // the same moment.
    uint32_t now = OSS_TimeStamp(), sec = wall_seconds();
    for (uint32_t i = 0; i < count; i++) {
        BChannelRecord *b = static_cast<BChannelRecord *>(getMemoryBlock(sizeof(BChannelRecord)));
        if (!b) {
            crash("cannot create bChannel resouce %02d", int(i));
            return -1;
        }
        memset(b, 0, sizeof *b);
        b->magic = BCHN_MAGIC;
        b->stream = uint8_t(stream);
        b->index = uint8_t(i);
        b->handle = handle;
        b->methods = m;
        b->rxMonitors = monitorList_new(b, rx_monitor_control);
        // Each direction has its own free list. Adding and removing must pair the same list and
        // free list, as monitor_start and monitor_drop do.
        b->rxFree = llist_newFreeList(10, 0, sizeof(ListenerEntry));
        b->txMonitors = monitorList_new(b, tx_monitor_control);
        b->txFree = llist_newFreeList(10, 0, sizeof(ListenerEntry));
        const uint8_t *st = states ? states(handle, i) : nullptr;
        uint8_t tx = st ? st[0] : 0, rx = st ? st[1] : 0;
        // The reported states start equal to the unit's current ones, so the first callback counts
        // as a change only if something really differs.
        b->rxState = b->rxReported = rx;
        b->txSet = b->txReported = tx;
        b->rxSeconds = b->txSeconds = sec;
        b->rxStamp = b->txStamp = now;
        b->pendingConfig = b->committedConfig;
        array[i] = b;
    }
    // The table entry and count are set before the callback is registered, because
    // BChannelSignalingChangeCallback finds its record through them. An earlier failure returns
    // with the table untouched.
    pBChannelArray[stream] = array;
    g_bchCount[stream] = count;
    if (StrRegSigFn f = slot<StrRegSigFn>(m, 15))
        f(handle, BChannelSignalingChangeCallback);
    // Runs for all allocated channels, although none is active yet.
    if (StrPrepareFn f = slot<StrPrepareFn>(m, 16))
        for (uint32_t i = 0; i < count; i++)
            f(handle, i, 1);
    return 0;
}

// Answers 0, or 1 if the record is not a B-channel. The trace line appears only with flag 2 set.
int activateBChannel(BChannelRecord *b)
{
    if (!is_bch(b))
        return 1;
    if (b->traceFlags & 2)
        con("BCh=(%02d,%02d) Activate\n", b->stream, b->index);
    if (StrIndexFn f = slot<StrIndexFn>(b->methods, 19))
        f(b->handle, b->index);
    // Set after the unit's call, so on a first activation the callback still ignores changes
    // reported during that call.
    b->active = 1;
    return 0;
}

int deactivateBChannel(BChannelRecord *b)
{
    if (!is_bch(b))
        return 1;
    if (b->traceFlags & 2)
        con("BCh=(%02d,%02d) Deactivate\n", b->stream, b->index);
    if (StrIndexFn f = slot<StrIndexFn>(b->methods, 20))
        f(b->handle, b->index);
    // Cleared after the unit's call, so changes reported while it runs are still processed; from
    // here on the callback ignores the channel.
    b->active = 0;
    b->rxMonitoring = b->txMonitoring = 0;
    return 0;
}

int isBChannelActive(BChannelRecord *b) { return is_bch(b) ? b->active : 0; }

// Answers 1 for a bad record and 2 for an inactive channel, and in both cases stores nothing.
int setBChannelSignalingState(BChannelRecord *b, uint8_t state)
{
    if (!is_bch(b))
        return 1;
    if (b->traceFlags & 1)
        con("BCh=(%02d,%02d) setBChannelSignalingState %02X\n", b->stream, b->index, state);
    if (!b->active) {
        not_active(b);
        return 2;
    }
    // Stored before the unit is called, because the unit gets a pointer to this field. The
    // callback later compares it with the state the unit reports, and txReported moves only then.
    b->txSet = state;
    if (StrSetTxFn f = slot<StrSetTxFn>(b->methods, 17))
        f(b->handle, b->index, &b->txSet);
    return 0;
}

uint8_t getBChannelRxSignalingState(BChannelRecord *b)
{
    if (!is_bch(b))
        return 0;
    if (b->traceFlags & 1)
        con("BCh=(%02d,%02d) getRx %02X\n", b->stream, b->index, b->rxState);
    // This is the state kept in the record; the unit is not asked, and an inactive channel answers
    // too.
    return b->rxState;
}

uint8_t getBChannelTxSignalingState(BChannelRecord *b)
{
    if (!is_bch(b))
        return 0;
    if (b->traceFlags & 1)
        con("BCh=(%02d,%02d) getTx %02X\n", b->stream, b->index, b->txReported);
    // Returns what the unit last reported, not what was last requested, so a state just set may
    // not show here until the callback has run.
    return b->txReported;
}

// Adds queue q as a listener for one direction and sends it the present state as a starting point.
// Answers 1 for a bad record and 2 for an inactive channel.
static int monitor_start(BChannelRecord *b, OSS_QueueId q, bool rx)
{
    if (!is_bch(b))
        return 1;
    if (!b->active) {
        not_active(b);
        return 2;
    }
    if (b->traceFlags & 1)
        con(rx ? "BCh=(%02d,%02d) monitorRx ON qID=%08X\n" : "BCh=(%02d,%02d) monitorTx ON qID=%08X\n", b->stream,
            b->index, unsigned(q));
    // The listener goes in before the states are read, so a change that follows the read already
    // finds it in the list.
    addListener(rx ? b->rxMonitors : b->txMonitors, q, SendSignalingStateMessage, rx ? b->rxFree : b->txFree);
    if (StrStatesFn f = slot<StrStatesFn>(b->methods, 18))
        if (const uint8_t *st = f(b->handle, b->index)) {
            b->txSet = st[0];
            b->rxState = st[1];
        }
    // The first message goes to q alone, not to the other listeners. Its old and new states are
    // equal and its elapsed time is 0, since it reports no change.
    ZqSignalling m;
    signalling_message(&m, b, rx ? 1 : 2, b->rxState, b->txSet, b->rxState, b->txSet, 0);
    OSS_SendMessage(q, &m, sizeof m, 0);
    return 0;
}

static int monitor_drop(BChannelRecord *b, OSS_QueueId q, bool rx)
{
    if (!is_bch(b))
        return 1;
    if (!b->active) {
        not_active(b);
        return 2;
    }
    if (b->traceFlags & 1)
        con(rx ? "BCh=(%02d,%02d) monitorRx OFF qID=%08X\n" : "BCh=(%02d,%02d) monitorTx OFF qID=%08X\n", b->stream,
            b->index, unsigned(q));
    // Uses the same pairing as monitor_start, so the entry returns to the free list it came from.
    removeListener(rx ? b->rxMonitors : b->txMonitors, q, rx ? b->rxFree : b->txFree);
    return 0;
}

int monitorBChannelRxSignalingState(BChannelRecord *b, OSS_QueueId q) { return monitor_start(b, q, true); }
int monitorBChannelTxSignalingState(BChannelRecord *b, OSS_QueueId q) { return monitor_start(b, q, false); }
int dropBChannelRxSignalingStateMonitoring(BChannelRecord *b, OSS_QueueId q) { return monitor_drop(b, q, true); }
int dropBChannelTxSignalingStateMonitoring(BChannelRecord *b, OSS_QueueId q) { return monitor_drop(b, q, false); }

int connectBChannelPath(BChannelRecord *b)
{
    if (!is_bch(b))
        return 1;
    if (b->traceFlags & 1)
        con("BCh=(%02d,%02d) connectBChannelPath \n", b->stream, b->index);
    if (!b->active) {
        not_active(b);
        return 2;
    }
    // A unit without the operation still gives 0 here, and likewise when the path is disconnected.
    if (StrIndexFn f = slot<StrIndexFn>(b->methods, 22))
        f(b->handle, b->index);
    return 0;
}

int disconnectBChannelPath(BChannelRecord *b)
{
    if (!is_bch(b))
        return 1;
    if (b->traceFlags & 1)
        con("BCh=(%02d,%02d) disconnectBChannelPath %02X\n", b->stream, b->index, b->index);
    if (!b->active) {
        not_active(b);
        return 2;
    }
    if (StrIndexFn f = slot<StrIndexFn>(b->methods, 23))
        f(b->handle, b->index);
    return 0;
}

// Only item 1 exists, with values 0 to 7; another item answers 3, and a null or larger value
// answers 4. The value is merely noted until commitBChannelConfiguration.
int setBChannelConfiguration(BChannelRecord *b, uint32_t item, const uint32_t *value)
{
    if (!is_bch(b))
        return 1;
    if (item != 1)
        return 3;
    if (!value || *value > 7)
        return 4;
    if (b->traceFlags & 4)
        con("BCh=(%02d,%02d) setConf parm=%02X\n", b->stream, b->index, *value);
    b->pendingConfig = *value;
    return 0;
}

int getBChannelConfiguration(BChannelRecord *b, uint32_t item, uint32_t *value)
{
    if (!is_bch(b))
        return 1;
    if (item != 1)
        return 3;
    if (b->traceFlags & 4)
        con("BCh=(%02d,%02d) getConf parm=%02X\n", b->stream, b->index, b->committedConfig);
    // Reads the committed value, not the pending one. After setting 5 on a new channel this still
    // gives 0, and gives 5 only after a commit. A null pointer is accepted and skipped.
    if (value)
        *value = b->committedConfig;
    return 0;
}

int commitBChannelConfiguration(BChannelRecord *b)
{
    if (!is_bch(b))
        return 1;
    if (b->traceFlags & 4)
        con("BCh=(%02d,%02d) commit\n", b->stream, b->index);
    // The commit takes place inside the record only; the unit is not called.
    b->committedConfig = b->pendingConfig;
    return 0;
}

// Milliseconds between two moments, each given as wall seconds and a microsecond stamp. Under 180
// seconds the stamps decide, beyond that the seconds. A wall clock that went backwards gives -1,
// meaning the span is unknown.
int32_t bChannelElapsedMs(uint32_t oldSec, uint32_t oldStamp, uint32_t newSec, uint32_t newStamp)
{
    if (newSec < oldSec)
        return -1;
    // The unsigned difference stays right when the stamp wraps: from 4294967000 to 1704 is 2000
    // microseconds, so 2 ms. The stamp wraps after some 4295 seconds, which is why longer spans
    // use the seconds instead; 200 seconds give 200000.
    if (newSec - oldSec < 180)
        return int32_t((newStamp - oldStamp) / 1000u);
    return int32_t((newSec - oldSec) * 1000u);
}

// Called by the unit with the transmit state in the first byte and the receive state in the
// second. It compares them with the record, notifies the listeners of whichever changed and then
// stores the new state and time.
void BChannelSignalingChangeCallback(uint32_t stream, uint32_t index, const uint8_t *states, uint32_t direction)
{
    if (stream >= uint32_t(kMaxStreams) || !pBChannelArray[stream] || index >= g_bchCount[stream] || !states)
        return;
    BChannelRecord *b = pBChannelArray[stream][index];
    // Changes on inactive channels are dropped without updating the record.
    if (!is_bch(b) || !b->active)
        return;
    uint8_t tx = states[0], rx = states[1];
    uint32_t now = OSS_TimeStamp(), sec = wall_seconds();
    // Both spans are worked out before the blocks below overwrite the times they start from.
    int32_t rxMs = bChannelElapsedMs(b->rxSeconds, b->rxStamp, sec, now);
    int32_t txMs = bChannelElapsedMs(b->txSeconds, b->txStamp, sec, now);
    if (b->traceFlags & 8)
        con("BCh=(%02d,%02d) SignalingChangeCallback dir=%02X Rx=%02X->%02X (%d) Tx=%02X->%02X (%d)\n", b->stream,
            b->index, direction, b->rxState, rx, rxMs, b->txReported, tx, txMs);
    if (tx != b->txSet && (b->traceFlags & 0x8000))
        con("Inconsistent Signaling (%02d,%02d) Tx=(%02X,%02X)\n", b->stream, b->index, b->txSet, tx);
    // Receive is handled before transmit, so the second message already carries the new receive
    // state. If receive goes 5 to 7 and transmit 1 to 3, the first message says receive 5 to 7
    // with transmit 1, the second transmit 1 to 3 with receive 7.
    if (rx != b->rxState) {
        if (b->rxMonitoring) {
            ZqSignalling m;
            signalling_message(&m, b, 1, rx, b->txReported, b->rxState, b->txReported, rxMs);
            notifyListeners(b->rxMonitors, reinterpret_cast<uintptr_t>(&m));
        }
        // Updated even when nobody listens, so that a later listener gets the right old state and
        // elapsed time.
        b->rxState = b->rxReported = rx;
        b->rxSeconds = sec;
        b->rxStamp = now;
    }
    if (tx != b->txReported) {
        if (b->txMonitoring) {
            ZqSignalling m;
            signalling_message(&m, b, 2, b->rxState, tx, b->rxState, b->txReported, txMs);
            notifyListeners(b->txMonitors, reinterpret_cast<uintptr_t>(&m));
        }
        b->txReported = tx;
        b->txSeconds = sec;
        b->txStamp = now;
    }
}

int BChannel_TraceSet(int argc, char **argv)
{
    int streams = 0;
    // Ends as the highest stream number with B-channels plus one. Streams below it may have none,
    // hence the null checks further on.
    for (int s = 0; s < kMaxStreams; s++)
        if (pBChannelArray[s])
            streams = s + 1;
    if (streams == 0) {
        con("No BChannels in the system\n");
        return -1;
    }
    // The arguments start with the stream itself; the command's name is not among them.
    if (argc != 3) {
        con("Expected Arguments: <Stream> <B-Channel> <Trace Flag (hex)>\n");
        con("    Set <Stream> or <Channel> to \"all\" to enable tracing all devices\n");
        return -1;
    }
    bool allStreams = StringCompare(argv[0], "all") == 0;
    bool allB = StringCompare(argv[1], "all") == 0;
    int s0 = allStreams ? 0 : atoi(argv[0]);
    int s1 = allStreams ? streams - 1 : s0;
    if (!allStreams && (s0 < 0 || s0 >= streams || !pBChannelArray[s0])) {
        con("BChannel_TraceSet Invalid Stream %02d\n", s0);
        return -1;
    }
    int b0 = allB ? 0 : atoi(argv[1]);
    if (!allB && (b0 < 0 || uint32_t(b0) >= g_bchCount[s0])) {
        con("BChannel_TraceSet Invalid BChannel %d\n", b0);
        return -1;
    }
    uint32_t flags = atox(argv[2]);
    // Kept only for the closing message: the highest channel number covered over all the streams.
    int bLast = b0;
    for (int s = s0; s <= s1; s++) {
        if (!pBChannelArray[s])
            continue;
        // Each stream with its own B-channel count.
        int first = allB ? 0 : b0, last = allB ? int(g_bchCount[s]) - 1 : b0;
        if (last > bLast)
            bLast = last;
        // The second condition passes over streams too short for the chosen channel. With "all"
        // streams and channel 5, a stream of 2 channels is left as it was.
        for (int b = first; b <= last && uint32_t(b) < g_bchCount[s]; b++)
            pBChannelArray[s][b]->traceFlags = flags;
    }
    con("BChannel_TraceSet: trace level in streams %02d-%02d B-channels %02d-%02d set to 0x%04X\n", s0, s1, b0,
        bLast, flags);
    return 0;
}

// ---- HDLC ----------------------------------------------------------------------------

int createHdlcResources(int count)
{
    // As for telephone streams, a unit whose type is neither 1 nor 2 is registered with the last
    // good resource, and fails the whole call if there is none yet.
    HdlcResource *last = nullptr;
    for (int u = 0; u < count; u++) {
        const UnitMethods *m = DevReg_GetUnitMethods(DEV_HDLC, uint32_t(u));
        HdlcTypeFn type = slot<HdlcTypeFn>(m, 0);
        if (!m || !type)
            return -1;
        int t = type(uint32_t(u));
        if (t != 1 && t != 2) {
            if (!last)
                return -1;
            ResReg_RegisterResource(DEV_HDLC, uint32_t(u), last);
            continue;
        }
        HdlcResource *r = static_cast<HdlcResource *>(getMemoryBlock(sizeof(HdlcResource)));
        if (!r)
            return -1;
        memset(r, 0, sizeof *r);
        // The record is filled before the unit is opened, because open receives it and the
        // completion functions check its magic word.
        r->magic = HDLC_MAGIC;
        r->unit = uint32_t(u);
        r->type = uint32_t(t);
        r->methods = m;
        HdlcOpenFn open = slot<HdlcOpenFn>(m, 1);
        r->handle = open ? open(uint32_t(u), r) : nullptr;
        if (!r->handle)
            return -1;
        if (HdlcRegFn f = slot<HdlcRegFn>(m, 6))
            f(r->handle, tx_complete);
        if (HdlcRegFn f = slot<HdlcRegFn>(m, 8))
            f(r->handle, rx_complete);
        ResReg_RegisterResource(DEV_HDLC, uint32_t(u), r);
        last = r;
    }
    return 0;
}

uint32_t getHdlcType(HdlcResource *r) { return is_hdlc(r) ? r->type : 0; }

uint32_t getHdlcCapablilities(HdlcResource *r)
{
    if (!is_hdlc(r))
        return 0;
    HdlcCapsFn f = slot<HdlcCapsFn>(r->methods, 9);
    return f ? f(r->handle) : 0;
}

int setHdlcConfiguration(HdlcResource *r, uint32_t item, uint32_t value)
{
    if (!is_hdlc(r))
        return -1;
    HdlcSetFn f = slot<HdlcSetFn>(r->methods, 10);
    return f ? f(r->handle, item, value) : -1;
}

int getHdlcConfiguration(HdlcResource *r, uint32_t item, uint32_t *value)
{
    if (!is_hdlc(r))
        return -1;
    HdlcGetFn f = slot<HdlcGetFn>(r->methods, 11);
    return f ? f(r->handle, item, value) : -1;
}

int commitHdlcConfig(HdlcResource *r)
{
    if (!is_hdlc(r))
        return -1;
    HdlcCommitFn f = slot<HdlcCommitFn>(r->methods, 12);
    return f ? f(r->handle) : -1;
}

int openHdlcChannel(HdlcResource *r, OSS_QueueId owner, uintptr_t context)
{
    // Flag 1 marks the channel as open. A second open is refused, so the first owner keeps its
    // queue and context.
    if (!is_hdlc(r) || (r->flags & 1))
        return -1;
    // Stored before the unit is called, since hdlc_post reads both as soon as a completion
    // arrives.
    r->owner = owner;
    r->context = context;
    r->flags |= 1;
    HdlcOpenChFn f = slot<HdlcOpenChFn>(r->methods, 2);
    return f ? f(r, 0, context, r->handle) : -1;
}

int closeHdlcChannel(HdlcResource *r)
{
    if (!is_hdlc(r) || !(r->flags & 1))
        return -1;
    // Clears only the open mark, leaving the trace settings for the next open. From here on
    // sending and receiving are refused, even while the unit is still closing.
    r->flags &= ~1u;
    HdlcCloseChFn f = slot<HdlcCloseChFn>(r->methods, 3);
    return f ? f(r, r->handle) : -1;
}

int sendHdlcData(HdlcResource *r, const void *data, uint32_t length, uint32_t identifier, uint32_t flags)
{
    if (!is_hdlc(r) || !(r->flags & 1))
        return -1;
    HdlcSendFn f = slot<HdlcSendFn>(r->methods, 4);
    // Bit 8 is added to whatever the caller passes. In a completion's status, the same bit makes
    // HdlcTraceMessage print T instead of R.
    return f ? f(r->handle, data, length, identifier, flags | 8) : -1;
}

int receiveHdlcData(HdlcResource *r, uintptr_t a, uintptr_t b, uintptr_t c)
{
    if (!is_hdlc(r) || !(r->flags & 1))
        return -1;
    HdlcRecvFn f = slot<HdlcRecvFn>(r->methods, 7);
    return f ? f(r->handle, a, b, c) : -1;
}

int checkHdlcSpace(HdlcResource *r)
{
    if (!is_hdlc(r) || !(r->flags & 1))
        return -1;
    HdlcSpaceFn f = slot<HdlcSpaceFn>(r->methods, 5);
    // On an open channel 0 may also mean that the unit has no such operation; a bad record or a
    // closed channel gives -1.
    return f ? f(0, r, r->handle) : 0;
}

int rx_complete(HdlcResource *r, uint32_t length, void *data, uint32_t identifier, uint32_t status)
{
    return hdlc_post(r, length, data, identifier, status, true);
}

int tx_complete(HdlcResource *r, uint32_t length, void *data, uint32_t identifier, uint32_t status)
{
    return hdlc_post(r, length, data, identifier, status, false);
}

void duplicateHdlcMessageCtl(void) {}
void errorRateMonitorCtl(void) {}

void setHdlcResourceTraceFlags(HdlcResource *r, int received, int sent, int data, int fourth)
{
    if (!is_hdlc(r))
        return;
    // Only the four trace bits are replaced, and the open mark in bit 1 is kept. An open channel
    // with received and data tracing ends up with 1 + 2 + 8 = 0x0B.
    uint32_t f = r->flags & ~0x1Eu;
    f |= (received ? 2u : 0) | (sent ? 4u : 0) | (data ? 8u : 0) | (fourth ? 16u : 0);
    r->flags = f;
}

// Prints one message as a header line followed by "flush", "close" or the first data bytes in
// hexadecimal. The status bits for flush are tested before those for close, and either one
// suppresses the data.
void HdlcTraceMessage(uint32_t unit, uint32_t length, const uint8_t *data, uint32_t identifier, uint32_t status)
{
    char line[512];
    int n = snprintf(line, sizeof line, "%3x %c %8x %4d %2x -", unit, (status & 8) ? 'T' : 'R', identifier,
                     int(length), status);
    if (status & 0x300)
        n += snprintf(line + n, sizeof line - size_t(n), " flush");
    else if (status & 0xc00)
        n += snprintf(line + n, sizeof line - size_t(n), " close");
    else if (data) {
        // With a trace length of 0 only the header is printed.
        uint32_t shown = length < hdlc_trace_len ? length : hdlc_trace_len;
        int lineStart = 0;
        // Stops 16 characters before the end of the buffer. One turn adds at most 7 characters for
        // a line break and 3 for a byte, so the closing newline always fits.
        for (uint32_t i = 0; i < shown && n < int(sizeof line) - 16; i++) {
            // Breaks the line once it is longer than 85 characters. The usual header is 24 long
            // and each byte takes 3, so the first row holds 21 bytes; later rows start at column 6
            // and hold 27.
            if (n - lineStart > 85) {
                n += snprintf(line + n, sizeof line - size_t(n), "\n      ");
                // The 6 leading spaces count toward the new row, but the newline does not.
                lineStart = n - 6;
            }
            n += snprintf(line + n, sizeof line - size_t(n), " %02X", data[i]);
        }
    }
    snprintf(line + n, sizeof line - size_t(n), "\n");
    con("%s", line);
}

// Direction 0 disables tracing and 1 to 7 enable it, as a sum of the bits hdlc_apply_trace tests;
// channel -1 means all. Answers 0 when done or when nothing needed doing, and -1 when refused.
int hdlcTraceEnable(int direction, int channel, int length)
{
    if (direction < 0 || direction > 7) {
        con("  Direction must be between %d and %d inclusive\n", 0, 7);
        return -1;
    }
    int units = int(ResReg_GetNumResources(DEV_HDLC));
    if (channel >= units) {
        con("  channel must be less than %d, or omitted to mean all\n", units);
        return -1;
    }
    if (direction == 0) {
        if (g_hdlcTraceChannel == -2) {
            con("  HDLC tracing is already disabled\n");
            return 0;
        }
        // Naming a channel disables tracing only if that very channel was enabled. Disabling
        // channel 3 is refused while all are traced; channel -1 disables whatever is on.
        if (channel >= 0 && g_hdlcTraceChannel != channel) {
            con("  Can't; HDLC tracing isn't enabled for channel %d\n", channel);
            return -1;
        }
        hdlc_apply_trace(0, -1, 0);
        g_hdlcTraceChannel = -2;
        con("  HDLC tracing is disabled\n");
        return 0;
    }
    // One selection holds at a time: another channel needs a disable first, while direction and
    // length may be changed on the same one.
    if (g_hdlcTraceChannel != -2 && g_hdlcTraceChannel != channel) {
        if (g_hdlcTraceChannel == -1)
            con("  Can't; first disable HDLC tracing for all channels\n");
        else
            con("  Can't; first disable HDLC tracing for channel %d\n", g_hdlcTraceChannel);
        return -1;
    }
    if (g_hdlcTraceChannel == channel && g_hdlcTraceDirection == direction && uint32_t(length) == hdlc_trace_len) {
        con("  No change to HDLC trace settings\n");
        return 0;
    }
    g_hdlcTraceChannel = channel;
    g_hdlcTraceDirection = direction;
    // Must be set before the flags go on, because HdlcTraceMessage may run on the device's task as
    // soon as they do.
    hdlc_trace_len = uint32_t(length < 0 ? 0 : length);
    hdlc_apply_trace(direction, channel, length);
    const char *dir = (direction & 3) == 1 ? "rcv" : (direction & 3) == 2 ? "xmit" : "rcv & xmit";
    con("  HDLC %s tracing is enabled for ", dir);
    if (channel < 0)
        con("all channels, showing %d bytes/msg\n", length);
    else
        con("channel %d, showing %d bytes/msg\n", channel, length);
    // The columns match the widths in the header format of HdlcTraceMessage, so the two must be
    // changed together.
    con("Ch# D   Id     Size Cf%s\n", length ? " Data..." : "");
    con("--- - -------- ---- --%s\n", length ? " -------" : "");
    return 0;
}

// Arguments are direction, channel and length; those left out default to 0, all and 20. So "1 2"
// traces receiving on channel 2 with 20 bytes each, "3 all 0" traces both ways on all channels
// without data, and no arguments at all disables tracing.
int HdlcResourceTraceControl(int argc, char **argv)
{
    int direction = argc > 0 ? atoi(argv[0]) : 0;
    int channel = -1;
    if (argc > 1 && StringCompare(argv[1], "all") != 0)
        channel = atoi(argv[1]);
    int length = argc > 2 ? atoi(argv[2]) : 20;
    return hdlcTraceEnable(direction, channel, length);
}

// ---- HDLC buffer queue ---------------------------------------------------------

int initHdlcBufferQueue(HdlcBufferQueue *q)
{
    // Must run before the other queue functions, as it creates the critical region they enter. The
    // result is that of the creation, or -1 for a null queue.
    if (!q)
        return -1;
    memset(q->entries, 0, sizeof q->entries);
    q->first = &q->entries[0];
    q->last = &q->entries[HDLC_BUFQ_ENTRIES - 1];
    q->write = q->first;
    // The read position names the entry taken last, and getNextHdlcBuffer steps on before it
    // reads. Starting at the last entry makes the first read wrap to entry 0, where the first
    // write goes.
    q->read = q->last;
    // The count alone tells a full queue from an empty one; the two positions stand in the same
    // relation to each other in both cases.
    q->freeCount = HDLC_BUFQ_ENTRIES;
    q->region = 0;
    return OSS_CreateCriticalRegion(&q->region);
}

int queueHdlcBuffer(HdlcBufferQueue *q, uintptr_t w1, uintptr_t w2, uintptr_t w3, uintptr_t w4)
{
    // The region guards both positions and the count against tasks that add and remove at the same
    // time. The queue must not be null here.
    OSS_EnterCriticalRegion(&q->region);
    int rc = -1;
    // A full queue answers -1 and keeps its contents; nothing is overwritten.
    if (q->freeCount > 0) {
        uintptr_t *e = *q->write;
        e[0] = w1;
        e[1] = w2;
        e[2] = w3;
        e[3] = w4;
        q->write = q->write == q->last ? q->first : q->write + 1;
        q->freeCount--;
        rc = 0;
    }
    OSS_LeaveCriticalRegion(&q->region);
    return rc;
}

int getNextHdlcBuffer(HdlcBufferQueue *q, uintptr_t *w1, uintptr_t *w2, uintptr_t *w3, uintptr_t *w4)
{
    OSS_EnterCriticalRegion(&q->region);
    int rc = -1;
    if (q->freeCount < HDLC_BUFQ_ENTRIES) {
        // Steps on first, wrapping after the last entry, so entries come out in the order they
        // were queued.
        q->read = q->read == q->last ? q->first : q->read + 1;
        const uintptr_t *e = *q->read;
        // A null pointer skips that word, but the entry is used up all the same.
        if (w1) *w1 = e[0];
        if (w2) *w2 = e[1];
        if (w3) *w3 = e[2];
        if (w4) *w4 = e[3];
        q->freeCount++;
        rc = 0;
    }
    OSS_LeaveCriticalRegion(&q->region);
    return rc;
}

// This count and the next are read without entering the region, so they may be out of date by the
// time the caller acts. The results of queueHdlcBuffer and getNextHdlcBuffer are what decides.
int getHdlcBufferFreeCount(HdlcBufferQueue *q) { return q ? q->freeCount : 0; }
int checkForHdlcBuffers(HdlcBufferQueue *q) { return q ? HDLC_BUFQ_ENTRIES - q->freeCount : 0; }

} // extern "C"
