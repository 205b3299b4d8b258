// The scheduler: runs a channel's chain of stages one coder call at a time
// and acts on the status each coder leaves, until the chain must wait for
// input or an output buffer, has handed an external buffer over, or has
// finished a section, a flush or the page.
#include <cstring>

#include "ff_channel.h"
#include "ff_text.h"

namespace {

// A chain whose coders never settle is stopped after this many calls
// (answered as a yield: the next pass goes on), so the task never hangs.
constexpr uint32_t kCallsPerRun = 1u << 20;

// With clear false the reference is given up but the pointer stays, for a coder that holds further
// references and will be called again with the same buffer.
void releaseBuffer(FFScheduler *s, FFStream *st, bool clear = true)
{
    if (!st || !st->buffer)
        return;
    // External buffers go back through the release callbacks, not the pool.
    if (st->buffer != &s->extInBuf && st->buffer != &s->extOutBuf)
        FFBufferRelease(&s->pool, st->buffer);
    if (clear)
        st->buffer = nullptr;
}

// A stage that does not own its input leaves the release to another stage, so that a shared stream
// is not released twice.
void releaseIn(FFScheduler *s, FFStage *st, bool clear = true)
{
    if (st->ownsIn)
        releaseBuffer(s, st->blk.in, clear);
}

void releaseOut(FFScheduler *s, FFStage *st)
{
    if (st->ownsOut)
        releaseBuffer(s, st->blk.out);
}

// The five statistics values that go with an output buffer.
void releaseOutput(FFScheduler *s, uint32_t final)
{
    // Slot 1 is the output stage and slot 0 the source; the line counts and statistics throughout
    // the scheduler depend on these positions.
    FFStage *out = &s->stages[1];
    bool transmit = s->mode == 1;
    uint32_t accepted = s->pageAccepted;
    if (!transmit && final && accepted > 0)
        accepted--; // the closing call counted a line that is not one
    if (s->cb.releaseOutput) {
        // The two modes fill the same callback differently: transmitting passes the EOL count
        // first and the produced lines last, otherwise the produced lines come first and the
        // accepted lines last.
        if (transmit)
            s->cb.releaseOutput(s->report.ffIndex, &s->extOut, final, out->blk.eolCount, s->snapBadLines,
                                s->snapLongest, s->snapHistogram, s->pageProduced);
        else
            s->cb.releaseOutput(s->report.ffIndex, &s->extOut, final, s->pageProduced, s->snapBadLines,
                                s->snapLongest, s->snapHistogram, accepted);
    }
}

int endPage(FFScheduler *s)
{
    FFStage *out = &s->stages[1];
    if (s->mode == 1) {
        if (s->pageAccepted > 0)
            s->pageAccepted--;
    } else {
        s->needInput = 1;
        const FFCoderBlock &src = s->stages[0].blk;
        memcpy(s->snapHistogram, src.histogram, sizeof s->snapHistogram);
        // The decoder enters a burst in its histogram only when a good line ends it, so one still
        // open at the end of the page is added here, to the snapshot alone. Bursts over 47 share
        // slot 48.
        if (s->snapCurBurst != 0) {
            s->snapHistogram[s->snapCurBurst > 47 ? 48 : s->snapCurBurst]++;
            s->snapCurBurst = 0;
        }
    }
    // The last buffer is usually only partly full and never raised eOutofOutputSpace, so its bytes
    // are counted here; fill is in bits.
    if (s->extOut.buffer) {
        out->blk.bytesMoved += s->extOutBuf.fill / 8;
        out->blk.buffersMoved++;
    }
    releaseOutput(s, 1);
    s->needInput = 1;
    s->needOutput = 1;
    if (s->cb.coderStatus)
        s->cb.coderStatus(s->report.ffIndex, s->report.queue, 1, out->blk.bytesMoved, out->blk.lineCount,
                          out->blk.buffersMoved);
    // Cleared only after the status callback has read them, so the next page starts from zero.
    out->blk.bytesMoved = out->blk.lineCount = out->blk.buffersMoved = 0;
    return FF_SCHED_PAGE_DONE;
}

// Every stage of the ring but `from`, in ring order.
template <class F> void forOthers(FFScheduler *s, uint32_t from, F f)
{
    // Bounded by the slot count as well, so a ring that does not lead back to `from` still ends.
    uint32_t i = s->stages[from].next;
    for (uint32_t n = 0; n < FF_STAGE_SLOTS && i != from && i < FF_STAGE_SLOTS; n++) {
        f(&s->stages[i]);
        i = s->stages[i].next;
    }
}

} // namespace

extern "C" {

void FFSchedulerSetStage(FFScheduler *s, uint32_t slot, const FFCoder *coder, FFStream *in, FFStream *out,
                         uint8_t ownsIn, uint8_t ownsOut, uint32_t next, uint32_t badLineTreat)
{
    if (slot >= FF_STAGE_SLOTS)
        return;
    // Only the wiring: the coder's state and counters stay (the output
    // encoder codes one stream across the sections of a page); the
    // planner starts the coders that begin afresh.
    FFStage *st = &s->stages[slot];
    st->coder = coder;
    st->blk.in = in;
    st->blk.out = out;
    st->blk.badLineTreat = badLineTreat;
    st->blk.pool = &s->pool;
    st->blk.report = &s->report;
    st->blk.extra = nullptr;
    st->ownsIn = ownsIn;
    st->ownsOut = ownsOut;
    // An index out of range falls back to slot 0, which keeps later walks inside the array.
    st->next = next < FF_STAGE_SLOTS ? next : 0;
}

// Feeds one input buffer to the font download per call, or closes the download when end is set. It
// returns 2 after closing, 0 when there is no input, and 5 otherwise.
int FFSchedulerDownloadFont(FFScheduler *s, int end)
{
    if (end) {
        uint32_t result = FFFontEndDownload(s->fontSlot, s->fontState);
        uint32_t total = 0, freeBytes = 0;
        FFFontManagerGetMemStats(&total, &freeBytes);
        if (s->cb.fontDone)
            s->cb.fontDone(s->report.ffIndex, result, freeBytes / 1024, s->report.queue);
        s->fontState = result == 0 ? FF_FONT_READY : 0;
        return 2;
    }
    // A font already complete takes no more input: the callback is not even asked for a buffer.
    if (s->fontState == FF_FONT_READY)
        return 5;
    if (!s->cb.getInput || !s->cb.getInput(s->report.ffIndex, &s->extIn))
        return 0;
    FFBuffer *b = s->extIn.buffer;
    // The result of each piece becomes the state, so data is passed on only while the font still
    // asks for more. Offsets are in bits, hence the divisions by 8.
    if (s->fontState == FF_FONT_MORE && b && b->data && b->fill > b->read)
        s->fontState = uint32_t(FFFontDownloadData(s->fontSlot, b->data + b->read / 8, (b->fill - b->read) / 8));
    // Marked as used up whether or not the font took it, so the buffer goes back to its owner as
    // consumed.
    if (b)
        b->read = b->fill;
    if (s->cb.releaseInput)
        s->cb.releaseInput(s->report.ffIndex, &s->extIn);
    return 5;
}

// Runs the coder of the current stage, then lets its status choose the next stage or the return.
// Since current, needInput and needOutput live in the scheduler, a later call goes on where this
// one stopped.
int FFSchedulerProcess(FFScheduler *s, int flush, int final, uint32_t limit)
{
    if (flush || final) {
        // Only the first stage learns of the end here; the others are told once it has used up its
        // remaining data.
        s->stages[s->first].blk.endOfInput = 1;
        s->inputAllowed = 0;
    }
    for (uint32_t calls = 0; calls < kCallsPerRun; calls++) {
        uint32_t cur = s->current < FF_STAGE_SLOTS ? s->current : 0;
        FFStage *st = &s->stages[cur];
        if (!st->coder || !st->coder->Process)
            return FF_SCHED_ABORTED;
        if (s->needInput && s->inputAllowed) {
            if (!s->cb.getInput || !s->cb.getInput(s->report.ffIndex, &s->extIn))
                return FF_SCHED_NO_INPUT;
            s->needInput = 0;
        }
        // Fetched before any coder runs, whichever stage is current, so the output stage always
        // finds a buffer when its turn comes.
        if (s->needOutput) {
            if (!s->cb.getOutput || !s->cb.getOutput(s->report.ffIndex, &s->extOut))
                return FF_SCHED_NO_OUTPUT;
            s->needOutput = 0;
            s->stages[1].blk.eolCount = 0;
        }
        g_ffWorking.store(1, std::memory_order_relaxed);
        // A coder that leaves no status falls to the default case and is simply called again.
        st->blk.status = 0;
        st->coder->Process(st->state, &st->blk);
        switch (st->blk.status) {
        case ePixelRequestCompleted:
            releaseIn(s, st);
            releaseOut(s, st);
            if (cur == 0) {
                s->pageProduced++;
                s->secProduced++;
                s->current = st->next;
            } else if (cur == 1) {
                s->pageAccepted++;
                s->secAccepted++;
                if (s->replicaPending && (limit == 0 || s->secAccepted != limit)) {
                    s->current = s->replicaStage;
                    s->replicaPending = 0;
                } else if (final && st->blk.endOfInput) {
                    return endPage(s);
                } else {
                    s->current = st->next;
                    if (limit != 0 && s->secAccepted == limit)
                        return FF_SCHED_SECTION_DONE;
                }
            } else {
                s->current = st->next;
            }
            break;
        case eOutofInputData:
            s->needInputCount++;
            if (!st->blk.endOfInput) {
                // The whole buffer is counted as moved, since the coder asks for more only after
                // using it up.
                st->blk.bytesMoved += s->extInBuf.size / 8;
                st->blk.buffersMoved++;
                // The statistics are snapshotted as the input buffer is finished, and
                // releaseOutput reports these values rather than the stage's live ones.
                s->snapBadLines = st->blk.badLines;
                s->snapLongest = st->blk.longestBurst;
                s->snapCurBurst = st->blk.curBurst;
                if (s->cb.releaseInput)
                    s->cb.releaseInput(s->report.ffIndex, &s->extIn);
                s->needInput = 1;
                s->current = cur;
                return FF_SCHED_YIELD;
            }
            if (cur == 0 && s->cb.coderStatus)
                s->cb.coderStatus(s->report.ffIndex, s->report.queue, 0, st->blk.bytesMoved, st->blk.lineCount,
                                  st->blk.buffersMoved);
            // At the end of the page the other stages are told that the input has ended and the
            // ring goes on, so that they can write what they still hold.
            if (final) {
                forOthers(s, cur, [](FFStage *o) { o->blk.endOfInput = 1; });
                s->current = st->next;
                break;
            }
            // A flush without final gives up the line in progress and closes the other coders
            // instead of draining them.
            releaseBuffer(s, s->stages[0].blk.out);
            forOthers(s, cur, [s](FFStage *o) {
                if (o->coder && o->coder->Close)
                    o->coder->Close(o->state, &o->blk);
                (void)s;
            });
            return FF_SCHED_FLUSHED;
        case eOutofOutputSpace:
            s->outputFullCount++;
            st->blk.bytesMoved += s->extOutBuf.fill / 8;
            st->blk.buffersMoved++;
            releaseOutput(s, 0);
            s->current = cur;
            s->needOutput = 1;
            // When transmitting, the caller gets control after each full buffer; otherwise the
            // loop fetches the next buffer at once and calls the same stage again.
            if (s->mode == 1)
                return FF_SCHED_YIELD;
            break;
        case eInputLineDropped:
            releaseBuffer(s, st->blk.in);
            // A dropped line needs a replacement from the first stage. After the end of input none
            // will come, so the turn passes on and the end reaches the later stages.
            s->current = st->blk.endOfInput ? st->next : s->first;
            break;
        // The stage stays current and tries again; only its unwanted output line is released.
        case eOutputLineDropped:
            releaseBuffer(s, st->blk.out);
            break;
        case eLineRepeated:
            // The input pointer stays set because the coder will be called again for the next
            // copy, and its extra locks keep the buffer alive.
            releaseIn(s, st, false);
            releaseOut(s, st);
            s->replicaPending = 1;
            s->replicaStage = cur;
            s->current = st->next;
            break;
        // Starting with this stage, the stages around the ring give up the buffers they own and
        // are marked as ended, so no line is carried into the next section.
        case eSectionDone: {
            uint32_t i = cur;
            for (uint32_t n = 0; n < FF_STAGE_SLOTS; n++) {
                FFStage *o = &s->stages[i];
                releaseIn(s, o);
                releaseOut(s, o);
                o->blk.endOfInput = 1;
                i = o->next;
                if (i == cur || i >= FF_STAGE_SLOTS)
                    break;
            }
            s->current = s->stages[st->next].next;
            return FF_SCHED_SECTION_DONE;
        }
        case eChainAbort:
            forOthers(s, cur, [](FFStage *o) { o->blk.endOfInput = 1; });
            releaseBuffer(s, s->stages[0].blk.out);
            return FF_SCHED_ABORTED;
        default:
            break;
        }
    }
    return FF_SCHED_YIELD;
}

} // extern "C"
