// Page planning: a page is produced in sections (header, top margin, body,
// padding to a minimum length, bottom margin, footer); for each the planner
// wires a chain of stages in the channel's scheduler block and starts their
// coders. The channel's continuation (the state machine the pass drives)
// plans the sections in turn and runs the scheduler.
//
// A header is drawn over the image lines (overlay), in their place
// (replace) or above the page (insert); a header taller than the top margin
// runs over blank margin lines first and is planned again for its rest. A
// footer is always added below the page.
#include <cstring>
#include <initializer_list>

#include "ff_channel.h"
#include "ff_misc_coders.h"

namespace {

enum Slot : uint32_t { SLOT_SOURCE = 0, SLOT_OUTPUT = 1, SLOT_TEXT = 2, SLOT_OVERLAY = 3, SLOT_SCALE = 4 };
enum StreamIdx { ST_SOURCE = 0, ST_SCALED = 1, ST_TEXT = 2, ST_OVERLAY = 3 };

void setStreamFormat(FFStream *st, const FFFormat &f)
{
    st->coding = f.coding;
    st->bitOrder = f.bitOrder;
    st->alignEol = f.alignEol;
    st->widthCode = f.widthCode;
    st->resCode = f.resCode;
}

void setRunsStream(FFStream *st, uint32_t widthCode, uint32_t resCode)
{
    st->coding = FF_CODING_RUNS;
    st->bitOrder = 0;
    st->alignEol = 0;
    st->widthCode = widthCode;
    st->resCode = resCode;
}

void clearChain(FFScheduler *s)
{
    for (FFStage &st : s->stages)
        st.coder = nullptr;
}

// Starts the coders of the ring from the first stage: the source when
// asked, the output encoder only for a new page (its coded stream runs on
// across the sections), the scaler unless a copy is pending.
void initCoders(FFChannel *ch, bool newPage, bool startSource, bool startText = true)
{
    FFScheduler *s = ch->sched;
    uint32_t i = s->first;
    bool mixed = false;
    for (uint32_t n = 0; n < FF_STAGE_SLOTS; n++) {
        FFStage *st = &s->stages[i];
        bool start = (i == SLOT_SOURCE && startSource) || (i == SLOT_OUTPUT && newPage) ||
                     (i == SLOT_TEXT && startText) || i == SLOT_OVERLAY || (i == SLOT_SCALE && !s->replicaPending);
        if (i > SLOT_SCALE)
            CoderReport2(ch->index, s->report.queue, 0, FFR_BAD_TASK_INDEX, i, newPage);
        if (start && st->coder) {
            memset(st->state, 0, sizeof st->state);
            if (st->coder->Init)
                st->coder->Init(st->state, st->blk.badLineTreat);
        }
        st->blk.endOfInput = 0;
        st->blk.form = 1;
        if (st->blk.in)
            st->blk.in->linesPerBuffer = 1;
        for (FFStream *x : {st->blk.in, st->blk.out})
            if (x && FFGetHorizontalPixelResolution(x->resCode) > 400)
                mixed = true;
        i = st->next;
        if (i == s->first || i >= FF_STAGE_SLOTS)
            break;
    }
    i = s->first;
    for (uint32_t n = 0; n < FF_STAGE_SLOTS; n++) {
        FFStage *st = &s->stages[i];
        if (mixed)
            st->blk.form = 2;
        if (st->blk.in)
            st->blk.in->ibh = GetIntBufHandler(mixed ? 2 : 1);
        i = st->next;
        if (i == s->first || i >= FF_STAGE_SLOTS)
            break;
    }
}

// The source of a body or header chain: the decoder of the input (the text
// coder for ASCII input), scaled when the input and output formats differ.
// The source's line goes on to `next`; with `releaseLine` the source (or
// the scaler) releases it itself (a header that replaces image lines).
// Answers the stream of the source's lines, null when no coder fits.
FFStream *planSource(FFChannel *ch, uint32_t next, bool releaseLine)
{
    FFScheduler *s = ch->sched;
    const FFFormat &in = ch->inFormat;
    const FFFormat &out = ch->outFormat;
    uint32_t treat = ch->badLineTreat;
    const FFCoder *dec = FFCoderTableGet(in.coding, FF_CODING_RUNS);
    if (!dec)
        return nullptr;
    FFStream *src = &s->streams[ST_SOURCE];
    if (in.coding == FF_CODING_ASCII) {
        setRunsStream(src, out.widthCode, out.resCode);
        src->buffer = nullptr;
        FFSchedulerSetStage(s, SLOT_SOURCE, dec, &s->extIn, src, 0, releaseLine, next, treat);
        FFPagePlan &p = ch->plan;
        p.bodyFmt = {s->text.font, s->text.rightMargin, s->text.leftMargin, s->text.lineSpacing, s->text.eotChar,
                     nullptr};
        s->stages[SLOT_SOURCE].blk.extra = &p.bodyFmt;
        s->stages[SLOT_SOURCE].blk.transmit = s->mode == 1;
        return src;
    }
    setRunsStream(src, in.widthCode, in.resCode);
    if (!s->replicaPending)
        src->buffer = nullptr;
    bool scale = in.widthCode != out.widthCode || in.resCode != out.resCode;
    FFSchedulerSetStage(s, SLOT_SOURCE, dec, &s->extIn, src, 0, scale ? 0 : releaseLine, scale ? SLOT_SCALE : next,
                        treat);
    s->stages[SLOT_SOURCE].blk.transmit = s->mode == 1;
    if (!scale)
        return src;
    FFStream *scaled = &s->streams[ST_SCALED];
    setRunsStream(scaled, out.widthCode, out.resCode);
    scaled->buffer = nullptr;
    FFSchedulerSetStage(s, SLOT_SCALE, FFCoderTableGetScalingCoder(), src, scaled, 1, releaseLine, next, treat);
    return scaled;
}

bool planBody(FFChannel *ch)
{
    FFScheduler *s = ch->sched;
    clearChain(s);
    const FFFormat &in = ch->inFormat;
    const FFFormat &out = ch->outFormat;
    uint32_t treat = ch->badLineTreat;
    s->inputAllowed = 1;
    ch->plan.sectionLimit = 0;
    if (in.coding == FF_CODING_NATIVE) {
        const FFCoder *pass = FFCoderTableGet(FF_CODING_NATIVE, out.coding);
        if (!pass)
            return false;
        FFSchedulerSetStage(s, SLOT_OUTPUT, pass, &s->extIn, &s->extOut, 0, 0, SLOT_OUTPUT, treat);
        s->first = SLOT_OUTPUT;
        return true;
    }
    const FFCoder *enc = FFCoderTableGet(FF_CODING_RUNS, out.coding);
    FFStream *last = planSource(ch, SLOT_OUTPUT, false);
    if (!last || !enc)
        return false; // a coding pair with no coder fails the planning
    FFSchedulerSetStage(s, SLOT_OUTPUT, enc, last, &s->extOut, 1, 0, SLOT_SOURCE, treat);
    s->first = SLOT_SOURCE;
    return true;
}

bool planPadding(FFChannel *ch, int32_t count)
{
    FFScheduler *s = ch->sched;
    clearChain(s);
    const FFFormat &out = ch->outFormat;
    const FFCoder *enc = FFCoderTableGet(FF_CODING_RUNS, out.coding);
    if (!enc)
        return false;
    ch->plan.paddingCount = count < 0 ? 0 : count;
    FFStream *src = &s->streams[ST_SOURCE];
    setRunsStream(src, out.widthCode, out.resCode);
    src->buffer = nullptr;
    FFStream *text = &s->streams[ST_TEXT];
    text->buffer = nullptr;
    FFSchedulerSetStage(s, SLOT_SOURCE, FFCoderTableGetPaddingCoder(), text, src, 0, 0, SLOT_OUTPUT, 0);
    s->stages[SLOT_SOURCE].blk.extra = &ch->plan.paddingCount;
    FFSchedulerSetStage(s, SLOT_OUTPUT, enc, src, &s->extOut, 1, 0, SLOT_SOURCE, 0);
    s->first = SLOT_SOURCE;
    s->inputAllowed = 0;
    return true;
}

// The text stage of a header or footer, on its first planning: the text
// coder reads the expanded text through the plan's text stream and draws
// into the block's text stream.
void planTextStage(FFChannel *ch, FFTextFormat *fmt, char *expanded, uint32_t next)
{
    FFScheduler *s = ch->sched;
    FFPagePlan &p = ch->plan;
    const FFFormat &out = ch->outFormat;
    const FFParseResult *pr = fmt->fontMap;
    uint32_t font = pr && pr->count > 0 && pr->positions[0] == 0 ? pr->fonts[0] : 255;
    size_t len = strlen(expanded);
    p.textBuf = FFBuffer();
    p.textBuf.data = reinterpret_cast<uint8_t *>(expanded);
    p.textBuf.size = p.textBuf.fill = uint32_t(len + 1) * 8;
    p.textIn = FFStream();
    p.textIn.coding = FF_CODING_ASCII;
    p.textIn.resCode = FFFontManagerGetFont(font)->resCode;
    p.textIn.buffer = &p.textBuf;
    FFStream *text = &s->streams[ST_TEXT];
    setRunsStream(text, out.widthCode, out.resCode);
    text->buffer = nullptr;
    // The text stage's requests for input give back nothing of the host's
    // (a host buffer the chain still holds keeps its entry).
    if (!s->extIn.buffer)
        s->extInBuf.entry = nullptr;
    FFSchedulerSetStage(s, SLOT_TEXT, FFCoderTableGet(FF_CODING_ASCII, FF_CODING_RUNS), &p.textIn, text, 0, 0, next,
                        0);
    s->stages[SLOT_TEXT].blk.extra = fmt;
}

// A later planning leaves the text stage as it is, rewired only.
void keepTextStage(FFChannel *ch, uint32_t next)
{
    FFStage &t = ch->sched->stages[SLOT_TEXT];
    const FFCoder *coder = FFCoderTableGet(FF_CODING_ASCII, FF_CODING_RUNS);
    void *extra = t.blk.extra;
    FFSchedulerSetStage(ch->sched, SLOT_TEXT, coder, t.blk.in, t.blk.out, 0, 0, next, 0);
    t.blk.extra = extra;
}

// The header chain: a source (blank margin lines on the first planning over
// a top margin, else the body's decoder) unless the header is inserted,
// the text stage, the overlay when overlaid, and the encoder.
bool planHeader(FFChannel *ch)
{
    FFScheduler *s = ch->sched;
    FFPagePlan &p = ch->plan;
    const FFFormat &out = ch->outFormat;
    const FFCoder *enc = FFCoderTableGet(FF_CODING_RUNS, out.coding);
    if (!enc)
        return false;
    uint32_t action = p.headerAction;
    bool overlay = action == 1;
    bool insert = action == 3;
    uint32_t afterText = overlay ? SLOT_OVERLAY : SLOT_OUTPUT;
    clearChain(s);
    FFStream *image = nullptr;
    if (!insert) {
        if (p.planFirst && p.topLines > 0) {
            image = &s->streams[ST_SOURCE];
            setRunsStream(image, out.widthCode, out.resCode);
            image->buffer = nullptr;
            p.paddingCount = int32_t(p.topLines);
            FFStream *text = &s->streams[ST_TEXT];
            FFSchedulerSetStage(s, SLOT_SOURCE, FFCoderTableGetPaddingCoder(), text, image, 0, !overlay, SLOT_TEXT,
                                0);
            s->stages[SLOT_SOURCE].blk.extra = &p.paddingCount;
        } else {
            image = planSource(ch, SLOT_TEXT, !overlay);
            if (!image)
                return false;
        }
    }
    if (p.planFirst)
        planTextStage(ch, &p.headerFmt, p.headerExp, afterText);
    else
        keepTextStage(ch, afterText);
    FFStream *last = &s->streams[ST_TEXT];
    if (overlay) {
        FFStream *ov = &s->streams[ST_OVERLAY];
        setRunsStream(ov, out.widthCode, out.resCode);
        ov->buffer = nullptr;
        FFSchedulerSetStage(s, SLOT_OVERLAY, FFCoderTableGetOverlayCoder(), last, ov, 1, 0, SLOT_OUTPUT, 0);
        s->stages[SLOT_OVERLAY].blk.extra = image;
        last = ov;
    }
    s->first = insert ? SLOT_TEXT : SLOT_SOURCE;
    FFSchedulerSetStage(s, SLOT_OUTPUT, enc, last, &s->extOut, 1, 0, s->first, ch->badLineTreat);
    s->inputAllowed = insert ? 0 : 1;
    return true;
}

// The footer chain: the text stage and the encoder, below the page.
bool planFooter(FFChannel *ch)
{
    FFScheduler *s = ch->sched;
    FFPagePlan &p = ch->plan;
    const FFCoder *enc = FFCoderTableGet(FF_CODING_RUNS, ch->outFormat.coding);
    if (!enc)
        return false;
    p.footerAction = 3;
    clearChain(s);
    if (p.planFirst)
        planTextStage(ch, &p.footerFmt, p.footerExp, SLOT_OUTPUT);
    else
        keepTextStage(ch, SLOT_OUTPUT);
    FFSchedulerSetStage(s, SLOT_OUTPUT, enc, &s->streams[ST_TEXT], &s->extOut, 1, 0, SLOT_TEXT, ch->badLineTreat);
    s->first = SLOT_TEXT;
    s->inputAllowed = 0;
    return true;
}

// Expands a header or footer text for this page: its height, or 0 when
// the expansion wrote nothing (the text is then switched off), or -1 when
// a font of it is missing.
int32_t expandText(FFChannel *ch, char *src, char *expanded, FFTextFormat *fmt, FFParseResult *pr, uint32_t *action)
{
    FFPagePlan &p = ch->plan;
    *fmt = {255, 0, 0, 0, 0, pr};
    uint32_t value = ch->page + p.pageOffset;
    uint32_t before = value;
    if (FFParseHeaderFooterString(src, &value, expanded, pr, p.tzOffsetMs) != 0) {
        *action = 0;
        return 0;
    }
    if (value != before)
        p.pageOffset = value - ch->page;
    return FFAsciiCalcTextHeight(expanded, fmt, ch->outFormat.resCode, ch->outFormat.widthCode, pr);
}

// The sections of a page, in the order [header] [top margin] body
// [padding] [bottom margin] [footer].
bool planSections(FFChannel *ch)
{
    FFPagePlan &p = ch->plan;
    uint32_t res = ch->outFormat.resCode;
    p.sectionCount = 0;
    p.headerHeight = p.footerHeight = 0;
    if (p.headerAction) {
        int32_t h = expandText(ch, p.header, p.headerExp, &p.headerFmt, &p.headerPr, &p.headerAction);
        if (h < 0)
            return false;
        p.headerHeight = uint32_t(h);
        if (p.headerAction)
            p.sections[p.sectionCount++] = FF_SEC_HEADER;
    }
    if (p.topMargin) {
        p.topLines = FFScaleMargin(res, p.topMargin);
        if (p.topLines >= p.headerHeight || p.headerAction == 3)
            p.sections[p.sectionCount++] = FF_SEC_TOP;
    } else {
        p.topLines = 0;
    }
    p.sections[p.sectionCount++] = FF_SEC_BODY;
    p.minLines = 0;
    if (p.padding && p.minLength) {
        p.sections[p.sectionCount++] = FF_SEC_PADDING;
        p.minLines = FFScalePadding(res, p.minLength);
    }
    if (p.bottomMargin) {
        p.bottomLines = FFScaleMargin(res, p.bottomMargin);
        p.sections[p.sectionCount++] = FF_SEC_BOTTOM;
    } else {
        p.bottomLines = 0;
    }
    if (p.footerAction) {
        int32_t h = expandText(ch, p.footer, p.footerExp, &p.footerFmt, &p.footerPr, &p.footerAction);
        if (h < 0)
            return false;
        p.footerHeight = uint32_t(h);
        if (p.footerAction)
            p.sections[p.sectionCount++] = FF_SEC_FOOTER;
    }
    return true;
}

void resetStagesForPage(FFScheduler *s)
{
    for (FFStage &st : s->stages) {
        st.blk.status = eOutofInputData;
        st.blk.badLines = st.blk.longestBurst = st.blk.curBurst = 0;
        st.blk.bytesMoved = st.blk.lineCount = st.blk.buffersMoved = st.blk.eolCount = 0;
        st.blk.endOfPage = 0;
        memset(st.blk.histogram, 0, sizeof st.blk.histogram);
    }
    s->pageProduced = s->pageAccepted = s->secProduced = s->secAccepted = 0;
}

void startCurrent(FFScheduler *s)
{
    if (s->replicaPending) {
        s->current = SLOT_SCALE;
        s->replicaPending = 0;
    } else {
        s->current = s->first;
    }
}

} // namespace

extern "C" {

uint32_t FFScaleMargin(uint32_t resCode, uint32_t margin)
{
    static const uint8_t kFactor[11] = {10, 20, 39, 29, 39, 59, 117, 59, 78, 117, 10};
    return margin * (resCode <= 10 ? kFactor[resCode] : 10);
}

uint32_t FFScalePadding(uint32_t resCode, uint32_t length)
{
    static const uint8_t kFactor[11] = {1, 2, 4, 3, 4, 6, 12, 6, 8, 12, 1};
    return length * (resCode <= 10 ? kFactor[resCode] : 1);
}

void FFPageInit(FFPagePlan *p)
{
    p->pageOffset = 0;
    p->headerAction = p->footerAction = 0;
    p->minLength = 0;
    p->minLines = 0;
    p->bodyLines = 0;
    p->planFirst = 1;
}

bool FFPagePlanTransmit(FFChannel *ch, int newPage)
{
    FFScheduler *s = ch->sched;
    FFPagePlan &p = ch->plan;
    if (newPage) {
        resetStagesForPage(s);
        if (!planSections(ch))
            return false;
        p.section = 0;
        p.planFirst = 1; // a header is planned first on every page
        p.lastPlanned = 0xFFFFFFFFu;
        p.bodyLines = p.linesBefore = 0;
    }
    if (p.section >= p.sectionCount)
        return false;
    uint32_t code = p.sections[p.section];
    switch (code) {
    case FF_SEC_TOP: {
        uint32_t lines = p.topLines;
        if (p.headerHeight > 0 && p.headerAction != 3)
            lines = p.topLines > p.headerHeight ? p.topLines - p.headerHeight : 0;
        p.sectionLimit = lines;
        if (!planPadding(ch, int32_t(lines)))
            return false;
        initCoders(ch, newPage, true);
        s->secAccepted = 0;
        p.linesBefore += lines;
        break;
    }
    case FF_SEC_HEADER: {
        uint32_t M = p.topLines, H = p.headerHeight;
        bool insert = p.headerAction == 3;
        bool first = p.planFirst;
        if (!planHeader(ch))
            return false;
        if (M == 0 || M >= H || !first || insert) {
            p.sectionLimit = H;
            p.linesBefore += H;
        } else {
            p.sectionLimit = M; // over the margin first, planned again for the rest
        }
        bool source = !insert && ch->stripState == 0;
        initCoders(ch, newPage, source, first);
        if (source && (M == 0 || !first))
            ch->stripState = 1;
        if (first)
            s->secAccepted = 0;
        p.planFirst = 0;
        break;
    }
    case FF_SEC_BODY: {
        p.planFirst = 1;
        if (p.lastPlanned == p.section)
            p.bodyLines += s->secAccepted;
        if (!planBody(ch))
            return false;
        initCoders(ch, newPage, ch->stripState == 0);
        if (ch->stripState == 0)
            ch->stripState = 1;
        s->secAccepted = 0;
        break;
    }
    case FF_SEC_FOOTER:
        if (!planFooter(ch))
            return false;
        p.sectionLimit = p.footerHeight;
        initCoders(ch, newPage, false, p.planFirst);
        s->secAccepted = 0;
        break;
    case FF_SEC_BOTTOM:
        if (!planPadding(ch, int32_t(p.bottomLines)))
            return false;
        initCoders(ch, newPage, true);
        s->secAccepted = 0;
        p.sectionLimit = p.bottomLines;
        break;
    case FF_SEC_PADDING: {
        p.bodyLines += s->secAccepted;
        p.linesBefore = p.bodyLines + p.linesBefore + p.footerHeight + p.bottomLines;
        int32_t count = int32_t(p.minLines) - int32_t(p.linesBefore);
        if (count < 0)
            count = 0;
        p.sectionLimit = uint32_t(count);
        if (!planPadding(ch, count))
            return false;
        initCoders(ch, newPage, true);
        s->secAccepted = 0;
        break;
    }
    default:
        break;
    }
    p.lastPlanned = p.section;
    startCurrent(s);
    return true;
}

bool FFPagePlanReceive(FFChannel *ch, int newPage)
{
    FFScheduler *s = ch->sched;
    FFPagePlan &p = ch->plan;
    if (newPage) {
        resetStagesForPage(s);
        p.headerAction = p.footerAction = 0;
        p.topMargin = p.bottomMargin = 0;
        if (!planSections(ch))
            return false;
        p.section = 0;
        p.bodyLines = p.linesBefore = 0;
    }
    if (p.section >= p.sectionCount)
        return false;
    uint32_t code = p.sections[p.section];
    if (code == FF_SEC_BODY) {
        if (!planBody(ch))
            return false;
        p.sectionLimit = 0;
        initCoders(ch, newPage, ch->stripState == 0);
        if (ch->stripState == 0)
            ch->stripState = 1;
        s->current = s->first;
    } else if (code == FF_SEC_PADDING) {
        p.bodyLines = p.linesBefore = s->secAccepted;
        int32_t count = int32_t(p.minLines) - int32_t(s->secAccepted);
        if (count < 0)
            count = 0;
        p.sectionLimit = uint32_t(count);
        if (!planPadding(ch, count))
            return false;
        initCoders(ch, newPage, true);
        s->current = s->first;
    }
    s->secAccepted = 0;
    return true;
}

// The channel's continuation, on every pass while it is running, waiting
// for data or failed.
void FFChannelContinue(FFChannel *ch, int inputIsData)
{
    FFScheduler *s = ch->sched;
    if (!s)
        return;
    if (ch->mode == 3) {
        int r = FFSchedulerDownloadFont(s, 0);
        if (r == 2)
            FFChannelSetState(ch, 0);
        else
            ch->state = 3;
        return;
    }
    if (ch->mode != 0 && ch->mode != 1)
        return;
    if (ch->planNeeded) {
        if (!inputIsData && ch->pagePhase == 0 && !ch->endedBeforeData)
            return;
        setStreamFormat(&s->extIn, ch->inFormat);
        s->text = ch->text;
        if (ch->pagePhase == 0)
            setStreamFormat(&s->extOut, ch->outFormat);
        if (ch->stripState == 2 || ch->stripState == 3)
            ch->stripState = 0;
        bool newPage = ch->pagePhase == 0;
        bool ok = ch->mode == 1 ? FFPagePlanTransmit(ch, newPage) : FFPagePlanReceive(ch, newPage);
        if (!ok) {
            ch->state = 4;
            return;
        }
        if (newPage) {
            ch->pagePhase = 1;
            s->pageProduced = s->pageAccepted = 0;
            s->snapBadLines = s->snapLongest = s->snapCurBurst = 0;
            s->outputFullCount = 0;
        }
        s->needInputCount = 0;
        s->secProduced = 0;
        ch->planNeeded = 0;
        if (ch->endedBeforeData && s->inputAllowed) {
            // The input is over before it began: this chain flushes at once,
            // and the page ends with it when it is the last section.
            ch->stripState = 3;
            if (ch->plan.section + 1 >= ch->plan.sectionCount)
                ch->pagePhase = 2;
            if (ch->plan.sections[ch->plan.section] == FF_SEC_BODY)
                ch->endedBeforeData = 0;
        }
    }
    int flush = ch->stripState == 2 || ch->stripState == 3;
    int final = ch->pagePhase == 2;
    int r = FFSchedulerProcess(s, flush, final, ch->plan.sectionLimit);
    FFPagePlan &p = ch->plan;
    switch (r) {
    case FF_SCHED_NO_INPUT:
    case FF_SCHED_NO_OUTPUT:
    case FF_SCHED_YIELD:
        ch->state = 3;
        break;
    case FF_SCHED_FLUSHED:
        ch->state = 1;
        ch->planNeeded = 1;
        if (ch->stripState == 3) {
            p.section++;
            if (p.section >= p.sectionCount) {
                p.section = 0;
                ch->pagePhase = 2;
                ch->planNeeded = 0;
            }
        }
        ch->stripState = 0;
        break;
    case FF_SCHED_PAGE_DONE:
        ch->state = 2;
        ch->planNeeded = 1;
        break;
    case FF_SCHED_SECTION_DONE:
        // A header that ran over the top margin is planned again for the
        // rest of its lines.
        if (!(p.sections[p.section] == FF_SEC_HEADER && s->secAccepted < p.headerHeight))
            p.section++;
        if (p.section >= p.sectionCount) {
            p.section = 0;
            ch->pagePhase = 2;
            ch->state = 3;
        } else {
            ch->planNeeded = 1;
            ch->state = 1;
        }
        break;
    case FF_SCHED_ABORTED:
    default:
        ch->state = 1;
        p.section = 0;
        ch->pagePhase = 2;
        ch->planNeeded = 0;
        ch->stripState = 0;
        break;
    }
}

} // extern "C"
