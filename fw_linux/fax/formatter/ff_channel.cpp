// Formatter channel records, their binding to fax channels, the scheduler
// blocks and the channel command handlers.
//
// The records and the scheduler blocks are allocated once at start-up from
// memory pool 3. The free list of unbound records and the FaxToFF table are
// written under the resource lock (the fax facility acquires on its task,
// the formatter task releases); everything else here runs on the formatter
// task only.
#include <cstring>

#include "ff_channel.h"
#include "ff_text.h"
#include "fwutil.h"
#include "mm.h"

// Channel records and scheduler blocks are two pools, each cut from one allocation and recycled
// through a free list. Acquire binds a record to a fax channel and release unbinds it; separately,
// FFChannelInit attaches a scheduler block, which goes back when the channel's state is set to 0.
// A record may therefore have no block, and sched is tested before use. The command handlers
// mainly store formats, margins and texts in the record and set the page and strip phases that
// steer later planning.
extern OSS_CritRegion g_ffResourceLock;

std::atomic<uint8_t> FaxToFF[FF_FAXTOFF_ENTRIES];

namespace {

FFChannel *g_channels = nullptr;
uint32_t g_channelCount = 0;
FFChannel *g_freeChannels = nullptr;
FFScheduler *g_freeBlocks = nullptr;

// Scope guard, so that the early return on an empty free list also leaves the lock.
struct ResourceLocked {
    ResourceLocked() { OSS_EnterCriticalRegion(&g_ffResourceLock); }
    ~ResourceLocked() { OSS_LeaveCriticalRegion(&g_ffResourceLock); }
};

uint32_t capped(uint32_t v, uint32_t max) { return v > max ? max : v; }

void setFormat(FFFormat *f, uint32_t coding, uint32_t widthCode, uint32_t resCode, uint32_t alignEol,
               uint32_t bitOrder)
{
    f->coding = coding;
    f->widthCode = widthCode;
    f->resCode = resCode;
    f->alignEol = alignEol;
    f->bitOrder = bitOrder;
}

} // namespace

OSS_CritRegion g_ffResourceLock = 0;

extern "C" {

// Answers 0 for success and -1 for no memory, unlike FFChannelModInit, which answers 1 and 0. A
// count of 0 succeeds with nothing allocated, and FFChannelOf then answers null for every index.
int FFChannelRecordsInit(uint32_t count)
{
    for (auto &e : FaxToFF)
        e.store(FF_NO_CHANNEL, std::memory_order_relaxed);
    g_freeChannels = nullptr;
    g_channelCount = 0;
    if (count == 0)
        return 0;
    size_t bytes = sizeof(FFChannel) * count;
    FFChannel *recs = static_cast<FFChannel *>(MM_GetChunk(3, uint32_t(bytes), 64));
    if (!recs)
        return -1;
    memset(recs, 0, bytes);
    for (uint32_t i = 0; i < count; i++) {
        recs[i].index = i;
        recs[i].faxChannel = FF_NO_CHANNEL;
        recs[i].state = 0;
        // Linked in index order, so first acquisitions get 0, 1, 2 and so on; later the most
        // recently released record goes out first.
        recs[i].nextFree = i + 1 < count ? &recs[i + 1] : nullptr;
    }
    g_channels = recs;
    g_channelCount = count;
    g_freeChannels = recs;
    return 0;
}

int FFChannelModInit(uint32_t count)
{
    g_freeBlocks = nullptr;
    if (count == 0)
        return 1;
    size_t bytes = sizeof(FFScheduler) * count;
    FFScheduler *blocks = static_cast<FFScheduler *>(MM_GetChunk(3, uint32_t(bytes), 64));
    if (!blocks)
        return 0;
    memset(blocks, 0, bytes);
    for (uint32_t i = 0; i < count; i++)
        blocks[i].nextFree = i + 1 < count ? &blocks[i + 1] : nullptr;
    g_freeBlocks = blocks;
    return 1;
}

FFChannel *FFChannelOf(uint32_t ffIndex) { return ffIndex < g_channelCount ? &g_channels[ffIndex] : nullptr; }

uint32_t FFChannelCount(void) { return g_channelCount; }

// The low two bits of mode are the report level, the rest selects the run-buffer form: mode 6
// gives level 2 and selector 1, run-length. Modes of 16 and up leave the selector as it was.
uint32_t FF_AcquireFFResource(int channel, uint32_t mode)
{
    if (channel < 0 || channel >= FF_FAXTOFF_ENTRIES)
        return FF_NO_CHANNEL;
    ResourceLocked l;
    FFChannel *ch = g_freeChannels;
    if (!ch)
        return FF_NO_CHANNEL;
    g_freeChannels = ch->nextFree;
    ch->nextFree = nullptr;
    FaxToFF[channel] = uint8_t(ch->index);
    ch->faxChannel = uint32_t(channel);
    ch->reportLevel = mode & 3;
    FFReportSetChannel(ch->index, uint32_t(channel), ch->reportLevel);
    // The run-buffer selector, shared by all channels: the last
    // acquisition decides.
    switch (mode >> 2) {
    case 0:
    case 3:
        FFSetWhichIntFormat(0);
        break;
    case 1:
        FFSetWhichIntFormat(1);
        break;
    case 2:
        FFSetWhichIntFormat(2);
        break;
    default:
        break;
    }
    return ch->index;
}

void _ReleaseFFResource(FFChannel *ch)
{
    // Kept before the unbinding, because the report sent after the lock is left still names the
    // fax channel.
    uint32_t fax = ch->faxChannel;
    {
        ResourceLocked l;
        // Cleared only while the entry still names this record, so a newer binding of the same fax
        // channel survives. An unbound record holds 255, which fails the range test.
        if (fax < FF_FAXTOFF_ENTRIES && FaxToFF[fax] == ch->index)
            FaxToFF[fax] = FF_NO_CHANNEL;
        ch->faxChannel = FF_NO_CHANNEL;
        // A record already on the free list is not pushed again.
        bool listed = false;
        for (FFChannel *f = g_freeChannels; f; f = f->nextFree)
            if (f == ch)
                listed = true;
        if (!listed) {
            ch->nextFree = g_freeChannels;
            g_freeChannels = ch;
        }
    }
    // Without an attached block there is no queue of its own, so the facility's queue takes the
    // report.
    uint32_t queue = ch->sched ? ch->sched->report.queue : g_ffFacility.queue;
    FFReport(queue, fax, 1, nullptr, 0);
}

void FFSchedulerInit(FFScheduler *s, uint32_t ffIndex, const FFCallbacks *cb, uint32_t queue)
{
    FFScheduler *next = s->nextFree;
    // Stops short of the line data: 7 buffers of 9732 bytes keep their old contents instead of
    // being cleared at each attachment. The lock counts do become 0, the free state.
    memset(s, 0, offsetof(FFScheduler, data));
    s->nextFree = next;
    s->report.ffIndex = ffIndex;
    s->report.queue = queue;
    s->needInput = 1;
    s->needOutput = 1;
    if (cb)
        s->cb = *cb;
    for (int i = 0; i < FF_PAGE_BUFFERS; i++) {
        s->buffers[i].data = s->data[i];
        // Buffer sizes are in bits: 9732 bytes give 77856.
        s->buffers[i].size = FF_PAGE_BUFFER_BYTES * 8;
    }
    FFBuffMgrInit(&s->pool, s->buffers, FF_PAGE_BUFFERS);
    s->extIn.buffer = nullptr;
    s->extOut.buffer = nullptr;
}

int FFChannelInit(FFChannel *ch, uint32_t ffIndex, const FFCallbacks *cb,
                  void (*headerSet)(uint32_t ffIndex, uint32_t queue), uint32_t queue)
{
    // With no free block the answer is 0 and the channel is unchanged. The caller passes a channel
    // without a block, as sched is overwritten below.
    FFScheduler *s = g_freeBlocks;
    if (!s)
        return 0;
    g_freeBlocks = s->nextFree;
    s->nextFree = nullptr;
    ch->sched = s;
    ch->state = 2;
    ch->stripState = 0;
    ch->pagePhase = 0;
    ch->planNeeded = 1;
    ch->endedBeforeData = 0;
    ch->headerSet = headerSet;
    FFSchedulerInit(s, ffIndex, cb, queue);
    // Margins and header texts of the previous use are wiped here; the stream formats and text
    // parameters stay until a command sets them.
    memset(&ch->plan, 0, sizeof ch->plan);
    FFPageInit(&ch->plan);
    return 1;
}

void FFChannelSetState(FFChannel *ch, uint32_t state)
{
    ch->state = state;
    // Clearing sched after the push keeps a repeated state 0 from listing the block twice.
    if (state == 0 && ch->sched) {
        ch->sched->nextFree = g_freeBlocks;
        g_freeBlocks = ch->sched;
        ch->sched = nullptr;
    }
}

uint32_t FFChannelGetBadLineTreat(uint32_t ffIndex)
{
    FFChannel *ch = FFChannelOf(ffIndex);
    return ch ? ch->badLineTreat : 0;
}

// ---- command handlers --------------------------------------------------------

void FFChannelEos(FFChannel *ch)
{
    if (ch->mode == 3) {
        // The font download ends with the stream and reports its result.
        if (ch->sched)
            FFSchedulerDownloadFont(ch->sched, 1);
        // This gives the block back, so it must follow the download call that uses it.
        FFChannelSetState(ch, 0);
        return;
    }
    if ((ch->mode == 0 || ch->mode == 1) && ch->pagePhase == 0) {
        // Nothing of the page is planned yet (the stream ended before any
        // data): the sections are still to be planned, the end of stream
        // is kept for the chains that read the input.
        ch->endedBeforeData = 1;
        return;
    }
    ch->stripState = 3;
    // Only the last section ends the page: with 3 sections, section 2 sets phase 2, while section
    // 1 leaves the phase alone.
    if (ch->plan.section + 1 >= ch->plan.sectionCount)
        ch->pagePhase = 2;
}

void FFChannelSetStreamFormat(FFChannel *ch, const FFStreamFormatParams *p)
{
    FFFormat *f = p->direction == 0 ? &ch->inFormat : &ch->outFormat;
    setFormat(f, p->coding, p->widthCode, p->resCode, p->alignEol, p->bitOrder);
    // One treatment serves both directions, so the latest stream format command decides.
    ch->badLineTreat = p->badLineTreat;
}

void FFChannelSetPageFormat(FFChannel *ch, const FFPageFormatParams *p)
{
    setFormat(&ch->inFormat, p->coding, p->widthCode, p->resCode, p->alignEol, p->bitOrder);
    ch->plan.topMargin = capped(p->topMargin, 25);
    ch->plan.bottomMargin = capped(p->bottomMargin, 25);
    // In tenths of an inch, so at most 161.4 inches.
    ch->plan.minLength = capped(p->minLength, 1614);
    ch->plan.padding = p->padding == 1;
    ch->plan.marks = 0;
}

void FFChannelSetStripFormat(FFChannel *ch, const FFStripFormatParams *p)
{
    setFormat(&ch->inFormat, p->coding, p->widthCode, p->resCode, p->alignEol, p->bitOrder);
    // Font numbers outside 1 to 7, such as 0 or 8, select font 7.
    ch->text.font = p->fontNumber >= 1 && p->fontNumber <= 7 ? p->fontNumber : 7;
    ch->text.rightMargin = capped(p->rightMargin, 12);
    ch->text.leftMargin = capped(p->leftMargin, 12);
    // Too large a spacing falls to 0 instead of being capped: 255 gives 0, whereas a margin of 13
    // gives 12.
    ch->text.lineSpacing = p->lineSpacing <= 254 ? p->lineSpacing : 0;
    ch->text.eotChar = p->eotChar & 0xFF;
    ch->text.fontMap = 0;
    ch->stripState = 2;
}

void FFChannelSetHeader(FFChannel *ch, const FFHeaderParams *p, uint32_t queue)
{
    char *dst = p->selector == 0 ? ch->plan.header : ch->plan.footer;
    if (p->selector == 0)
        ch->plan.headerAction = p->action;
    else
        ch->plan.footerAction = p->action;
    // The length governs, not a terminator in the source. A text of 1500 bytes is cut to 1023,
    // leaving the last byte of the array for the terminating zero; a null text empties the header
    // or footer.
    uint32_t n = p->text ? capped(p->length, FF_HEADER_TEXT_MAX) : 0;
    if (n)
        memcpy(dst, p->text, n);
    dst[n] = 0;
    ch->plan.tzOffsetMs = p->tzOffsetMs;
    if (ch->headerSet)
        ch->headerSet(ch->index, queue);
}

void FFChannelGo(FFChannel *ch, const FFGoParams *p)
{
    ch->state = 1;
    ch->mode = p->mode;
    ch->page = p->page;
    if (ch->sched)
        ch->sched->mode = p->mode;
    // A new page is planned from the start, and an end of stream noted for an earlier page is
    // forgotten. Margins and header texts remain.
    if (p->mode == 0 || p->mode == 1) {
        ch->pagePhase = 0;
        ch->endedBeforeData = 0;
        ch->stripState = 0;
        ch->planNeeded = 1;
    } else if (p->mode == 3 && ch->sched) {
        ch->sched->fontSlot = FFFontManagerGetSlot(p->fontSlot);
        FFFontBeginDownload(ch->sched->fontSlot, p->fontType);
        ch->sched->fontState = FF_FONT_MORE;
    }
}

void FFChannelSetCallback(FFChannel *ch, const FFCallbackParams *p)
{
    // Takes effect only after a GO in transmit mode, and only once per attachment: bit 0 of the
    // mask blocks further replacements until FFSchedulerInit clears it.
    FFScheduler *s = ch->sched;
    if (!s || ch->mode != 1 || (s->replacedMask & 1) || !p->callback)
        return;
    s->cb.releaseInput = p->callback;
    s->replacedMask |= 1;
}

} // extern "C"
