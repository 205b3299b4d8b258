// The formatter's per-channel rings of fixed slots. A ring keeps one slot
// empty: empty when head equals tail, full when the slot after the tail is
// the head; adding writes the slot after the tail, the oldest entry is the
// slot after the head. All slots are static; one list lock guards them.
#include <cstring>
#include <iterator>

#include "ff_queues.h"
#include "fwutil.h"

namespace {

// Producers turn a data descriptor or command request into an entry, copy it into a channel's ring
// under the lock, and signal the event unless the working flag is set. Taking work is two steps:
// _ldiWorkFromQ copies the oldest entry but leaves it queued, and _ldiRemoveFromQ drops it later.
// _ldiInitQueues has to run first, since until then each ring's entries pointer is null and
// operations on it return their refusal values.
struct Ring {
    int head;
    int tail;
    int slots;
    LdiEntry *entries;
};

struct Queues {
    LdiEntry input[FF_FAX_CHANNELS][LDI_INPUT_SLOTS];
    LdiEntry output[FF_FAX_CHANNELS][LDI_OUTPUT_SLOTS];
    LdiEntry priority[FF_FAX_CHANNELS][LDI_PRIORITY_SLOTS];
    Ring rings[FF_FAX_CHANNELS][3];
};
Queues g_q;
OSS_CritRegion g_listLock = 0;
OSS_Event g_event = nullptr;
std::atomic<uint8_t> *g_working = nullptr;

Ring *ring(uint32_t channel, int which)
{
    if (channel >= FF_FAX_CHANNELS || which < 0 || which > 2)
        return nullptr;
    return &g_q.rings[channel][which];
}

// Wraps at the ring's own size: with 16 slots, 14 gives 15 and 15 gives 0.
int next(const Ring *r, int i) { return i + 1 == r->slots ? 0 : i + 1; }

// Holds the list lock for the enclosing scope, so early returns release it too.
struct Locked {
    Locked() { OSS_EnterCriticalRegion(&g_listLock); }
    ~Locked() { OSS_LeaveCriticalRegion(&g_listLock); }
};

int add(uint32_t channel, int which, const LdiEntry *e)
{
    Ring *r = ring(channel, which);
    if (!r || !e || !r->entries)
        return 0;
    Locked l;
    // With 13 slots, head 0 and tail 12, the next slot is 0, which is the head, so the add is
    // refused with 12 entries held.
    int t = next(r, r->tail);
    if (t == r->head)
        return 0;
    // Only the data pointer is copied, not the bytes behind it, so the buffer must outlive its
    // stay in the queue.
    r->entries[t] = *e;
    r->tail = t;
    return 1;
}

void wake()
{
    if (g_event && !(g_working && g_working->load(std::memory_order_relaxed)))
        OSS_SendEvent(g_event, 1);
}

bool deviceValid(uint32_t device) { return device >= LDI_DEVICE_BASE && device <= LDI_DEVICE_LAST; }

// Needs deviceValid first, or the unsigned subtraction wraps. That range is wider than the channel
// count: 0x1007A passes and gives channel 122, which ring() then rejects.
uint32_t channelOf(uint32_t device) { return device - LDI_DEVICE_BASE; }

LdiEntry dataEntry(const FFDataDesc *d)
{
    LdiEntry e = {};
    e.kind = LDI_DATA;
    e.data = d->data;
    e.callerValue = d->callerValue;
    e.bits = d->bits;
    e.owner = d->owner;
    e.freeOnReset = d->freeOnReset;
    return e;
}

LdiEntry commandEntry(const LdiCmdRequest *r)
{
    LdiEntry e = {};
    e.kind = LDI_COMMAND;
    // Keeps the copy inside e.words: a count of 20 is cut to 18.
    uint32_t n = r->wordCount > LDI_CMD_WORDS ? LDI_CMD_WORDS : r->wordCount;
    e.wordCount = uint16_t(n);
    if (r->words)
        memcpy(e.words, r->words, n * sizeof(uint16_t));
    return e;
}

} // namespace

extern "C" {

int _ldiInitQueues(void)
{
    // A repeated call keeps the existing lock and just resets the rings, discarding whatever was
    // queued.
    if (!g_listLock && OSS_CreateCriticalRegion(&g_listLock) != 0)
        return -1;
    Locked l;
    for (uint32_t c = 0; c < FF_FAX_CHANNELS; c++) {
        g_q.rings[c][LDI_OUTPUT_Q] = {0, 0, LDI_OUTPUT_SLOTS, g_q.output[c]};
        g_q.rings[c][LDI_INPUT_Q] = {0, 0, LDI_INPUT_SLOTS, g_q.input[c]};
        g_q.rings[c][LDI_PRIORITY_Q] = {0, 0, LDI_PRIORITY_SLOTS, g_q.priority[c]};
    }
    return 0;
}

void _ldiFiniQueues(void)
{
    if (g_listLock)
        OSS_DeleteCriticalRegion(&g_listLock);
    // A zero handle makes a later _ldiInitQueues create the region again.
    g_listLock = 0;
}

void _ldiSetWakeup(OSS_Event event, std::atomic<uint8_t> *working)
{
    g_event = event;
    g_working = working;
}

int _ldiAddToQ(uint32_t channel, int which, const LdiEntry *entry)
{
    // Priority entries are refused here and go in through _ldiAddToHPQ.
    return which == LDI_PRIORITY_Q ? 0 : add(channel, which, entry);
}

int _ldiAddToHPQ(uint32_t channel, const LdiEntry *entry) { return add(channel, LDI_PRIORITY_Q, entry); }

uint16_t _ldiWorkFromQ(uint32_t channel, int which, LdiEntry *out)
{
    Ring *r = ring(channel, which);
    if (!r || !r->entries)
        return LDI_EMPTY;
    Locked l;
    if (r->head == r->tail)
        return LDI_EMPTY;
    const LdiEntry &e = r->entries[next(r, r->head)];
    // A null out just asks for the kind.
    if (out)
        *out = e;
    return e.kind;
}

int _ldiRemoveFromQ(uint32_t channel, int which)
{
    Ring *r = ring(channel, which);
    if (!r || !r->entries)
        return 0;
    Locked l;
    if (r->head == r->tail)
        return 0;
    // The lock was released since any earlier look, so this drops whichever entry is oldest now.
    // The slot's contents stay until an add overwrites them.
    r->head = next(r, r->head);
    return 1;
}

int _ldiCheckQEmpty(uint32_t channel, int which)
{
    Ring *r = ring(channel, which);
    // An unusable ring reads as empty here but as not full in _ldiCheckQFull, so "not full" does
    // not promise that an add succeeds.
    if (!r || !r->entries)
        return 1;
    Locked l;
    return r->head == r->tail;
}

int _ldiCheckQFull(uint32_t channel, int which)
{
    Ring *r = ring(channel, which);
    if (!r || !r->entries)
        return 0;
    Locked l;
    return next(r, r->tail) == r->head;
}

int LDI_CheckQEmpty(uint32_t device, int which)
{
    if (!deviceValid(device)) {
        crash("LDI_CheckQEmpty call to non-formatter device");
        return 0;
    }
    // Here which is a plain flag, not an LdiWhich: any nonzero value, even 2, tests the input
    // queue.
    return _ldiCheckQEmpty(channelOf(device), which ? LDI_INPUT_Q : LDI_OUTPUT_Q);
}

int LDI_CheckQFull(uint32_t device, int which)
{
    if (!deviceValid(device)) {
        crash("LDI_CheckQFull call to non-formatter device");
        return 0;
    }
    return _ldiCheckQFull(channelOf(device), which ? LDI_INPUT_Q : LDI_OUTPUT_Q);
}

int LDI_ReceiveData(const FFDataDesc *desc)
{
    if (!desc || !deviceValid(desc->device)) {
        crash("LDI_ReceiveData call to non-formatter device");
        return 0;
    }
    LdiEntry e = dataEntry(desc);
    int rc = add(channelOf(desc->device), LDI_OUTPUT_Q, &e);
    // The add has already released the list lock, so the event is sent outside it.
    wake();
    return rc;
}

int LDI_SendData(const FFDataDesc *desc)
{
    if (!desc || !deviceValid(desc->device)) {
        crash("LDI_SendData call to non-formatter device");
        return 0;
    }
    LdiEntry e = dataEntry(desc);
    int rc = add(channelOf(desc->device), LDI_INPUT_Q, &e);
    wake();
    return rc;
}

int LDI_SendCmd(const LdiCmdRequest *req)
{
    if (!req || !deviceValid(req->device)) {
        crash("LDI_SendCmd call to non-formatter device");
        return 0;
    }
    LdiEntry e = commandEntry(req);
    // Shares the ring with LDI_SendData, so a command keeps its place behind data queued earlier.
    int rc = add(channelOf(req->device), LDI_INPUT_Q, &e);
    wake();
    return rc;
}

int LDI_SendCmdAsync(const LdiCmdRequest *req)
{
    if (!req || !deviceValid(req->device)) {
        crash("LDI_SendCmdAsync call to non-formatter device");
        return 0;
    }
    LdiEntry e = commandEntry(req);
    int rc = add(channelOf(req->device), LDI_PRIORITY_Q, &e);
    wake();
    return rc;
}

int LDI_EndStream(uint32_t device)
{
    uint16_t words[2] = {1, 0}; // command 1, end of stream
    // Pointing at the local array is fine because commandEntry copies the words before LDI_SendCmd
    // returns.
    LdiCmdRequest r = {device, words, 2, LDI_COMMAND};
    return LDI_SendCmd(&r);
}

} // extern "C"
