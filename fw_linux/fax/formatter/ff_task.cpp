// The formatter task "FF": it sleeps on its event until a queue operation
// wakes it, then runs passes over the bound channels for as long as a pass
// ran a coder. A pass takes each channel's asynchronous commands, then the
// commands at the head of its input queue (up to an end of stream), and
// continues the channel. The dispatcher hands commands to the channel
// handlers; resets and releases are carried out here. Reports go to the fax
// facility's queue; one the queue refuses is kept and sent again, in order,
// at the next pass, the task then waking every 10 ms until none is left.
#include <cstring>

#include "faxfac.h"
#include "ff_channel.h"
#include "ff_misc_coders.h"
#include "ff_text.h"
#include "fwutil.h"
#include "mm.h"
#include "ods.h"
#include "pkt.h"
#include "vb_start.h"

// Lends queue entries to the coders and takes them back, while commands from the same queues steer
// each channel. A Get callback exposes the entry at the head of a queue through the channel's
// buffer and leaves it queued; the matching Release callback removes it and passes it to the fax
// facility. The ring of waiting reports, the facility record and the working flag are shared by
// the callbacks, the passes and the start code. On the board, faxFormat_InitStart must run before
// faxFormat_InitFinish, which relies on the font pool and lock made there. FFShellInit does the
// same set-up in one call, but creates no task or event.
extern OSS_CritRegion g_ffResourceLock;

// FFChannelPass clears this first and returns its value at the end, so a value set while the pass
// runs brings another pass without waiting on the event.
std::atomic<uint8_t> g_ffWorking{0};

namespace {

// The board stop sets this bit on the task's event.
constexpr uint32_t kFormatterStop = 0x80000000u;
constexpr uint32_t kFontMemoryBytes = 200000;
// The 200000 bytes hold at most 48 whole blocks (196608 bytes); the last 3392 bytes are too few
// for another.
constexpr uint32_t kFontBlockBytes = 4096;

// A pass visits fax channels 0 to this value plus 1, so 30 gives 0 to 31, capped at
// FF_FAX_CHANNELS - 1.
int g_boardChannels = 30;
OSS_Event g_event = nullptr;
FFMemPool g_fontPool = {};
// The font memory: a static area, its blocks taken by font downloads.
alignas(64) uint8_t g_fontMemory[kFontMemoryBytes];

// ---- reports ----------------------------------------------------------------

#pragma pack(push, 1)
struct ReportMsg {
    uint16_t source;
    uint16_t faxChannel;
    uint16_t kind;
    // FFReport fills at most the first four; the fifth stays zero and brings the record to its 16
    // bytes.
    uint16_t args[5];
};
#pragma pack(pop)
static_assert(sizeof(ReportMsg) == 16, "a formatter report is 16 bytes");

struct Pending {
    // Kept with the message, because a later retry must go to the queue the report was made for.
    uint32_t queue;
    ReportMsg msg;
};

// Reports waiting for room, oldest first. A report is queued behind any
// that wait, so the fax facility sees them in the order they were made.
constexpr uint32_t kPendingMax = 256;
Pending g_pending[kPendingMax];
uint32_t g_pendHead = 0, g_pendCount = 0;
// Counts reports lost to a full ring. FFShellInit empties the ring but leaves this count as it is.
uint32_t g_pendDropped = 0;

bool post(const Pending &p) { return OSS_SendMessage(p.queue, &p.msg, int(sizeof p.msg), 0) == 0; }

// Stops at the first refusal, even if later reports are for another queue; skipping ahead would
// break the order. A report leaves the ring only once it has been sent.
void flushPending()
{
    while (g_pendCount > 0) {
        if (!post(g_pending[g_pendHead]))
            return;
        g_pendHead = (g_pendHead + 1) % kPendingMax;
        g_pendCount--;
    }
}

void keep(const Pending &p)
{
    if (g_pendCount == kPendingMax) {
        // Bounded memory: the oldest waiting report makes room. Counted.
        g_pendHead = (g_pendHead + 1) % kPendingMax;
        g_pendCount--;
        g_pendDropped++;
    }
    // The free slot lies g_pendCount places behind the oldest report and wraps round: head 250
    // with 10 waiting gives 260 % 256 = slot 4.
    g_pending[(g_pendHead + g_pendCount) % kPendingMax] = p;
    g_pendCount++;
}

// ---- the formatter's own callback set ----------------------------------------

const FFCallbacks kCallbacks = {GetInputDataCb,         GetOutputDataCb, ReleaseInputDataCb, ReleaseOutputDataCb,
                                FontDownloadCompleteCb, AbortCb,         CoderStatusCb};

// Used only by a reset, which drops entries without calling the facility's release functions.
// Packets not marked freeOnReset are left alone.
void freeOwner(const LdiEntry &e)
{
    if (e.freeOnReset && e.owner)
        PH_FreePacket(reinterpret_cast<uint8_t *>(e.owner));
}

// ---- reset and release ------------------------------------------------------

void resetChannel(FFChannel *ch, uint32_t faxChannel, uint32_t queue, int priority)
{
    // With data, data, command, data queued, a reset from the input queue removes the first two
    // entries and stops at the command. A priority reset removes all four, commands included.
    LdiEntry e;
    for (;;) {
        uint16_t kind = _ldiWorkFromQ(faxChannel, LDI_INPUT_Q, &e);
        if (kind == LDI_EMPTY)
            break;
        if (kind == LDI_DATA) {
            freeOwner(e);
        } else if (!priority) {
            break; // the commands queued behind the reset survive it
        }
        _ldiRemoveFromQ(faxChannel, LDI_INPUT_Q);
    }
    // The output queue is emptied whatever the priority.
    while (_ldiWorkFromQ(faxChannel, LDI_OUTPUT_Q, &e) != LDI_EMPTY) {
        freeOwner(e);
        _ldiRemoveFromQ(faxChannel, LDI_OUTPUT_Q);
    }
    // In state 0 a pass no longer continues the channel, and the next command sets it up again
    // through FFChannelInit.
    FFChannelSetState(ch, 0);
    FFReport(queue, faxChannel, 2, nullptr, 0);
}

void dispatchEntry(const LdiEntry &e, uint32_t faxChannel, int priority)
{
    FFCmd cmd = {};
    // The copy is cut to the size of FFCmd, and cmd was zeroed first, so a short entry leaves its
    // remaining parameters zero.
    memcpy(&cmd, e.words, e.wordCount * 2u < sizeof cmd ? e.wordCount * 2u : sizeof cmd);
    ffProcessCommand(&cmd, faxChannel, g_ffFacility.queue, priority);
}

// The parameters of a command, copied out of its words into their record.
template <class T> T paramsOf(const FFCmd *cmd)
{
    static_assert(sizeof(T) <= sizeof cmd->params, "parameters fit a command");
    T t;
    // Copying avoids reading the parameters through a pointer of another type, which could break
    // alignment and aliasing rules.
    memcpy(&t, cmd->params, sizeof t);
    return t;
}

// Sets *buf only when it returns a channel. Callers must therefore test the channel before they
// touch the buffer pointer.
FFChannel *channelOfStream(uint32_t ffIndex, const FFStream *stream, FFBuffer **buf)
{
    FFChannel *ch = FFChannelOf(ffIndex);
    if (!ch || !stream || !stream->buffer)
        return nullptr;
    *buf = stream->buffer;
    return ch;
}

} // namespace

// The queue is 0 until a start stage sets it, and FFReport discards reports made for queue 0.
FFFacilityOps g_ffFacility = {FAX_ReleaseInputDataCb, FAX_ReleaseOutputDataCb, 0};

extern "C" {

void FFReport(uint32_t queue, uint32_t faxChannel, uint32_t kind, const uint16_t *args, int count)
{
    Pending p = {};
    p.queue = queue;
    p.msg.source = ZQ_SRC_FORMATTER;
    p.msg.faxChannel = uint16_t(faxChannel);
    p.msg.kind = uint16_t(kind);
    for (int i = 0; i < count && i < 4; i++)
        p.msg.args[i] = args[i];
    if (queue == 0)
        return; // no fax facility queue was found at start
    flushPending();
    // The count is tested after the flush: if an older report still waits, the new one is not
    // tried at all but goes behind it.
    if (g_pendCount > 0 || !post(p))
        keep(p);
}

uint32_t FFReportsPending(void) { return g_pendCount; }

void FFReportsFlush(void) { flushPending(); }

// ---- callbacks ------------------------------------------------------------------

int GetInputDataCb(uint32_t ffIndex, FFStream *stream)
{
    FFChannel *ch = FFChannelOf(ffIndex);
    if (!ch || !stream || ch->faxChannel >= FF_FAX_CHANNELS || !ch->sched)
        return 0;
    LdiEntry e;
    // A command at the head also yields 0, so a coder gets no data from behind a command that has
    // not been carried out.
    if (_ldiWorkFromQ(ch->faxChannel, LDI_INPUT_Q, &e) != LDI_DATA)
        return 0;
    FFBuffer *b = &ch->sched->extInBuf;
    b->data = e.data;
    // Input arrives full, so fill equals size. GetOutputDataCb instead starts with fill 0 and
    // takes size as the room available.
    b->size = b->fill = e.bits;
    b->read = 0;
    b->firstUnit = b->unitCount = 0;
    // A non-null entry marks the buffer as lent out, which the release callbacks test. An entry
    // without an owner gets 1 so that it still counts as lent.
    b->entry = reinterpret_cast<void *>(e.owner ? e.owner : 1);
    stream->buffer = b;
    return 1;
}

int GetOutputDataCb(uint32_t ffIndex, FFStream *stream)
{
    FFChannel *ch = FFChannelOf(ffIndex);
    if (!ch || !stream || ch->faxChannel >= FF_FAX_CHANNELS || !ch->sched)
        return 0;
    LdiEntry e;
    if (_ldiWorkFromQ(ch->faxChannel, LDI_OUTPUT_Q, &e) != LDI_DATA)
        return 0;
    FFBuffer *b = &ch->sched->extOutBuf;
    b->data = e.data;
    b->size = e.bits;
    b->fill = b->read = 0;
    b->firstUnit = b->unitCount = 0;
    b->entry = reinterpret_cast<void *>(e.owner ? e.owner : 1);
    stream->buffer = b;
    return 1;
}

void ReleaseInputDataCb(uint32_t ffIndex, void *s)
{
    FFStream *stream = static_cast<FFStream *>(s);
    FFBuffer *b;
    FFChannel *ch = channelOfStream(ffIndex, stream, &b);
    // A null entry means the buffer was already given back. Without this test a second release
    // would remove the next entry in the queue.
    if (!ch || !b->entry)
        return;
    LdiEntry e;
    uint32_t fax = ch->faxChannel;
    // A reset may have emptied the queue since the data was lent; then there is nothing to remove
    // and only the buffer is detached.
    if (_ldiWorkFromQ(fax, LDI_INPUT_Q, &e) == LDI_DATA) {
        _ldiRemoveFromQ(fax, LDI_INPUT_Q);
        if (g_ffFacility.releaseInput)
            g_ffFacility.releaseInput(int(fax), intptr_t(e.owner), e.freeOnReset);
    }
    b->entry = nullptr;
    stream->buffer = nullptr;
}

void ReleaseOutputDataCb(uint32_t ffIndex, FFStream *stream, uint32_t final, uint32_t s1, uint32_t s2, uint32_t s3,
                         const uint16_t *histogram, uint32_t s5)
{
    FFBuffer *b;
    FFChannel *ch = channelOfStream(ffIndex, stream, &b);
    if (!ch || !b->entry)
        return;
    LdiEntry e;
    uint32_t fax = ch->faxChannel;
    // The entry is read again here because the owner and its freeOnReset flag are not kept in the
    // buffer. The facility also gets b->fill, the amount the coder wrote.
    if (_ldiWorkFromQ(fax, LDI_OUTPUT_Q, &e) == LDI_DATA) {
        _ldiRemoveFromQ(fax, LDI_OUTPUT_Q);
        if (g_ffFacility.releaseOutput)
            g_ffFacility.releaseOutput(int(fax), reinterpret_cast<uint8_t *>(e.owner), e.freeOnReset, b->fill,
                                       uint8_t(final), int16_t(s1), uint16_t(s2), uint16_t(s3), histogram,
                                       uint16_t(s5));
    }
    b->entry = nullptr;
    stream->buffer = nullptr;
}

void FontDownloadCompleteCb(uint32_t ffIndex, uint32_t result, uint32_t freeKb, uint32_t queue)
{
    FFChannel *ch = FFChannelOf(ffIndex);
    // Report arguments are 16 bits wide, so larger values keep only their low 16 bits. If the
    // index has no channel, the report carries FF_NO_CHANNEL.
    uint16_t a[2] = {uint16_t(result), uint16_t(freeKb)};
    FFReport(queue, ch ? ch->faxChannel : FF_NO_CHANNEL, 3, a, 2);
}

void AbortCb(uint32_t ffIndex, uint32_t reason, uint32_t queue)
{
    FFChannel *ch = FFChannelOf(ffIndex);
    uint16_t a[1] = {uint16_t(reason)};
    FFReport(queue, ch ? ch->faxChannel : FF_NO_CHANNEL, 5, a, 1);
}

void HeaderCb(uint32_t ffIndex, uint32_t queue)
{
    FFChannel *ch = FFChannelOf(ffIndex);
    FFReport(queue, ch ? ch->faxChannel : FF_NO_CHANNEL, 4, nullptr, 0);
}

void CoderStatusCb(uint32_t ffIndex, uint32_t queue, uint32_t side, uint32_t bytes, uint32_t lines, uint32_t buffers)
{
    FFChannel *ch = FFChannelOf(ffIndex);
    // Counts wrap at 65536: 70000 bytes are reported as 4464.
    uint16_t a[3] = {uint16_t(bytes), uint16_t(lines), uint16_t(buffers)};
    FFReport(queue, ch ? ch->faxChannel : FF_NO_CHANNEL, side ? 6 : 7, a, 3);
}

// ---- dispatcher and pass ----------------------------------------------------------

void ffProcessCommand(const FFCmd *cmd, uint32_t faxChannel, uint32_t queue, int priority)
{
    // The range test must come first, as it guards the table access. Commands for an unbound fax
    // channel are dropped without a report.
    if (faxChannel >= FF_FAXTOFF_ENTRIES || FaxToFF[faxChannel] == FF_NO_CHANNEL)
        return;
    FFChannel *ch = FFChannelOf(FaxToFF[faxChannel]);
    if (!ch)
        return;
    // A channel in state 0 is set up by the first command to reach it, whatever its type. If that
    // fails, the command is lost and a report of kind 5, the kind AbortCb uses, goes out with
    // reason 2.
    if (ch->state == 0 && !FFChannelInit(ch, ch->index, &kCallbacks, HeaderCb, queue)) {
        uint16_t reason = 2;
        FFReport(queue, faxChannel, 5, &reason, 1);
        return;
    }
    switch (cmd->type) {
    case FF_CMD_EOS:
        FFChannelEos(ch);
        break;
    case FF_CMD_STREAM_FORMAT: {
        FFStreamFormatParams p = paramsOf<FFStreamFormatParams>(cmd);
        FFChannelSetStreamFormat(ch, &p);
        break;
    }
    case FF_CMD_PAGE_FORMAT: {
        FFPageFormatParams p = paramsOf<FFPageFormatParams>(cmd);
        FFChannelSetPageFormat(ch, &p);
        break;
    }
    case FF_CMD_STRIP_FORMAT: {
        FFStripFormatParams p = paramsOf<FFStripFormatParams>(cmd);
        FFChannelSetStripFormat(ch, &p);
        break;
    }
    case FF_CMD_HEADER: {
        FFHeaderParams p = paramsOf<FFHeaderParams>(cmd);
        FFChannelSetHeader(ch, &p, queue);
        break;
    }
    case FF_CMD_GO: {
        FFGoParams p = paramsOf<FFGoParams>(cmd);
        FFChannelGo(ch, &p);
        break;
    }
    case FF_CMD_RESET:
        resetChannel(ch, faxChannel, queue, priority);
        break;
    case FF_CMD_RELEASE:
        _ReleaseFFResource(ch);
        break;
    case FF_CMD_CALLBACK: {
        FFCallbackParams p = paramsOf<FFCallbackParams>(cmd);
        FFChannelSetCallback(ch, &p);
        break;
    }
    default:
        break;
    }
}

int FFChannelPass(void)
{
    // Must precede the channel loop; clearing it later would wipe out a value set during this
    // pass.
    g_ffWorking.store(0, std::memory_order_relaxed);
    flushPending();
    int last = g_boardChannels + 1;
    if (last >= FF_FAX_CHANNELS)
        last = FF_FAX_CHANNELS - 1;
    for (int fax = 0; fax <= last; fax++) {
        if (FaxToFF[fax] == FF_NO_CHANNEL)
            continue;
        LdiEntry e;
        // The binding is read again before each entry, because a command just dispatched may have
        // released the channel.
        while (FaxToFF[fax] != FF_NO_CHANNEL && _ldiWorkFromQ(uint32_t(fax), LDI_PRIORITY_Q, &e) != LDI_EMPTY) {
            _ldiRemoveFromQ(uint32_t(fax), LDI_PRIORITY_Q);
            dispatchEntry(e, uint32_t(fax), 1);
        }
        while (FaxToFF[fax] != FF_NO_CHANNEL && _ldiWorkFromQ(uint32_t(fax), LDI_INPUT_Q, &e) == LDI_COMMAND) {
            // Removed before it is dispatched, so that a reset finds the queue starting behind its
            // own command and does not stop at itself.
            _ldiRemoveFromQ(uint32_t(fax), LDI_INPUT_Q);
            dispatchEntry(e, uint32_t(fax), 0);
            uint32_t type = 0;
            memcpy(&type, e.words, sizeof type);
            if (type == FF_CMD_EOS)
                break; // a command behind the end of a stream waits for the next pass
        }
        if (FaxToFF[fax] == FF_NO_CHANNEL)
            continue;
        FFChannel *ch = FFChannelOf(FaxToFF[fax]);
        if (!ch || ch->state == 0 || ch->state == 2)
            continue;
        if (fax == 1)
            g_ffWorking.store(1, std::memory_order_relaxed);
        // The queue is looked at afresh, since the loop above may have ended at data, at an empty
        // queue or after an end of stream.
        int isData = _ldiWorkFromQ(uint32_t(fax), LDI_INPUT_Q, nullptr) == LDI_DATA;
        FFChannelContinue(ch, isData);
    }
    return g_ffWorking.load(std::memory_order_relaxed);
}

void faxFormat(void *)
{
    for (;;) {
        uint32_t bits = 0;
        // The time limit applies only while reports wait; they are then retried even if no queue
        // operation wakes the task.
        int timeout = g_pendCount > 0 ? 10 : 0;
        int rc = OSS_RecEvent(g_event, 0, timeout, &bits);
        if (rc == 0 && (bits & kFormatterStop))
            return;
        // A timeout is no error: it falls through to a pass, which begins by sending the waiting
        // reports.
        if (rc != 0 && rc != OSS_TIMEOUT)
            return; // the event is gone: the board stops
        g_ffWorking.store(1, std::memory_order_relaxed);
        while (FFChannelPass()) {
        }
    }
}

// In whole kilobytes, rounded down: 48 free blocks of 4096 bytes give 192.
uint32_t FF_FontMemAvail(void) { return g_fontPool.freeCount * g_fontPool.blockSize / 1024; }

// ---- start stages ----------------------------------------------------------------

void faxFormat_SetChannels(int channels) { g_boardChannels = channels; }

int FFShellInit(uint32_t channels, OSS_QueueId facilityQueue)
{
    g_boardChannels = int(channels);
    // An existing lock is kept, so a repeated start does not create a second one.
    if (!g_ffResourceLock && OSS_CreateCriticalRegion(&g_ffResourceLock) != 0)
        return -1;
    if (!FFChannelModInit(channels) || _ldiInitQueues() != 0 || !FFCoderTableInit())
        return -1;
    g_ffFacility.queue = facilityQueue;
    g_pendHead = g_pendCount = 0;
    // The pool must be ready before the font manager is handed it on the next step.
    FFMemManagerInitPool(&g_fontPool, kFontBlockBytes, g_fontMemory, kFontMemoryBytes);
    if (FFFontManagerInit(&g_fontPool) != 0)
        return -1;
    return FFChannelRecordsInit(channels);
}

int faxFormat_InitFinish(void)
{
    // Takes the channel count as it stands now, so faxFormat_SetChannels has to be called earlier
    // to affect the records. A negative count becomes 0.
    uint32_t n = g_boardChannels > 0 ? uint32_t(g_boardChannels) : 0;
    if (!FFChannelModInit(n))
        return -1;
    if (_ldiInitQueues() != 0)
        return -1;
    OSS_TaskId id;
    if (OSS_CreateTask("FF", 95, 2048, 0, faxFormat, nullptr, &id) != 0)
        return -1;
    // The event needs the task's id, hence the task is created first. The mask is 0x80000001;
    // faxFormat returns on the top bit, and another bit just leads to passes.
    if (OSS_CreateEvent(&g_event, id, 1u | kFormatterStop) != 0)
        return -1;
    OSS_SetTaskStopEvent(id, g_event, kFormatterStop);
    _ldiSetWakeup(g_event, &g_ffWorking);
    if (!FFCoderTableInit())
        return -1;
    uintptr_t q = 0;
    // A failed lookup does not stop the start: the queue keeps its earlier value, and if that is 0
    // the reports are discarded.
    if (ODS_Lookup("/FAX/MsgQ", ODS_queue, &q) == 0)
        g_ffFacility.queue = OSS_QueueId(q);
    if (FFChannelRecordsInit(n) != 0)
        return -1;
    return 0;
}

int faxFormat_InitStart(void)
{
    if (!ODS_AnchorValid())
        return ODS_BADANCHOR;
    int rc = ODS_Mkdir("/FAXFORMAT", 10);
    if (rc != 0)
        return rc;
    FFMemManagerInitPool(&g_fontPool, kFontBlockBytes, g_fontMemory, kFontMemoryBytes);
    if (FFFontManagerInit(&g_fontPool) != 0)
        return -1;
    if (!g_ffResourceLock && OSS_CreateCriticalRegion(&g_ffResourceLock) != 0)
        return -1;
    // Publishes the second stage by name, so that it can be looked up and called later. The result
    // of this registration is the result of the stage.
    return ODS_Create("/FAXFORMAT/InitFunc", ODS_function, reinterpret_cast<uintptr_t>(&faxFormat_InitFinish));
}

} // extern "C"
