// The ASCII text coder: text bytes in, lines of runs out, one output line
// per call. A text line is collected (up to 255 characters, as many as the
// text width holds), then drawn row by row by concatenating the characters'
// glyph runs between the margins. A font of another resolution than the
// output's is scaled: each row is given as often as vertical scaling says,
// and scaled horizontally when the horizontal resolutions differ.
//
// The text height walks the text the same way the coder collects its
// lines, so a header section's line count is exactly what the coder draws.
#include <algorithm>
#include <cstring>
#include <type_traits>

#include "ff_intbuf_ops.h"
#include "ff_scale.h"
#include "ff_text.h"

namespace {

constexpr uint32_t kLineChars = 255;
constexpr uint32_t kTabStop = 8;
constexpr uint32_t kMissingReports = 5;
constexpr uint8_t kBlank = 0x80; // slot bit: draw white of the slot's width

// A collected character: the font slot it is drawn with and the cursor of
// its next row in the slot's glyph blocks.
struct TextChar {
    uint8_t slot;
    uint8_t block;
    uint16_t offset;
};

struct AsciiState {
    uint32_t state;
    uint8_t mixed;
    uint8_t scaleV, scaleH;
    uint8_t endOfText;
    FFScaleParams scale;
    uint32_t outWidth;  // output line in output pixels
    uint32_t drawWidth; // a drawn line in font pixels
    uint32_t leftPx, rightPx, textWidth;
    uint32_t rows; // rows of a text line: those of the font at the start
    uint32_t font; // current slot
    uint32_t above, below, spacing, spacingLeft;
    uint32_t textPos; // characters read, for the font-change positions
    uint32_t nextChange;
    uint32_t missing;
    uint32_t nChars, used;
    uint32_t row;
    uint32_t copiesLeft;
    FFBuffer *line;
    const FFTextFormat *tf;
    TextChar chars[kLineChars];
};
static_assert(sizeof(AsciiState) <= FF_CODER_STATE_SIZE, "the text coder's state fits its area");

uint32_t slotOf(const FFFontSlot *f)
{
    for (uint32_t i = 0; i < FF_FONT_SLOTS; i++)
        if (FFFontManagerSlot(i) == f)
            return i;
    return FF_BUILTIN_SLOT;
}

// The blank lines of a parse result, at most the longest page: the planned
// height and the lines put both take this number.
uint32_t blankLines(uint32_t asked)
{
    return asked > FF_TEXT_BLANK_MAX ? FF_TEXT_BLANK_MAX : asked;
}

uint32_t startFont(const FFTextFormat *tf)
{
    const FFParseResult *pr = tf ? tf->fontMap : nullptr;
    if (pr && pr->count > 0 && pr->positions[0] == 0)
        return slotOf(FFFontManagerGetFont(pr->fonts[0]));
    return slotOf(FFFontManagerGetFont(tf ? tf->font : FF_BUILTIN_SLOT));
}

// The width of the line a font draws: the output line at the font's
// horizontal resolution.
uint32_t drawWidthOf(uint32_t widthCode, uint32_t outRes, const FFFontSlot *f)
{
    if (FFGetHorizontalPixelResolution(f->resCode) == FFGetHorizontalPixelResolution(outRes))
        return FFPixelWidth(widthCode, outRes);
    return FFPixelWidth(widthCode, f->resCode);
}

uint32_t marginPx(uint32_t tenths, const FFFontSlot *f)
{
    return tenths * FFGetHorizontalPixelResolution(f->resCode) / 10;
}

// The line being drawn, as in the scaling coder: the writer's cursor and its
// last run, joined when the next run has the same colour. A line with more
// runs than a page buffer holds keeps its length: the runs past the room
// are joined to the last one.
struct OutLine {
    void *data;
    int cursor;
    IntBufContext ctx;
    int32_t count;
    int32_t lastLen;
    int lastBlack;
    int maxCursor;
};

template <class O> void outAdd(OutLine &o, int black, int32_t n)
{
    if (n <= 0)
        return;
    if (o.lastLen >= 0 && black != o.lastBlack && o.cursor >= o.maxCursor)
        black = o.lastBlack; // no room for another run
    if (o.lastLen < 0) {
        o.cursor = black ? O::PutRunLength(o.data, 1, n, 0) : O::PutRunLength(o.data, 0, n, 1);
        o.lastLen = n;
        o.lastBlack = black;
    } else if (black == o.lastBlack) {
        o.cursor = O::AddToLastRunLength(&o.ctx, o.data, o.cursor, n);
        o.lastLen += n;
    } else {
        o.cursor = O::PutRunLength(o.data, o.cursor, n, !black);
        o.lastLen = n;
        o.lastBlack = black;
    }
    o.count += n;
}

// The room of a page buffer, in units, less a margin for the closing unit.
template <class O> constexpr int maxCursorOf() { return std::is_same<O, ffrb::RleOps>::value ? 4860 : 2428; }

// One row of the collected line into buf; answers its units (plus one).
// A character's runs are read only inside its glyph block and give exactly
// the font's width, so the row has the line's width whatever the glyph
// data (a font downloaded again while a text is drawn included).
template <class O> int drawRow(AsciiState *s, uint8_t *buf)
{
    memset(buf, 0, FF_PAGE_BUFFER_BYTES);
    OutLine o = {buf, 0, 0, 0, -1, 0, maxCursorOf<O>()};
    const int32_t W = int32_t(s->drawWidth);
    outAdd<O>(o, 0, std::min(int32_t(s->leftPx), W));
    for (uint32_t i = 0; i < s->nChars; i++) {
        TextChar &c = s->chars[i];
        const FFFontSlot *f = FFFontManagerSlot(c.slot & 7);
        const int32_t width = std::min(int32_t(f->width), W - o.count);
        if ((c.slot & kBlank) || s->row >= f->height || c.block >= f->glyphBlockCount) {
            outAdd<O>(o, 0, width);
            continue;
        }
        const uint8_t *g = f->glyphBlocks[c.block];
        uint32_t at = c.offset;
        int black = 0;
        int32_t done = 0;
        while (at < FF_FONT_BLOCK_BYTES) {
            uint8_t b = g[at++];
            int32_t n = b & 0x7F;
            if (n > width - done)
                n = width - done;
            outAdd<O>(o, black, n);
            done += n;
            black ^= 1;
            if (b & 0x80)
                break;
        }
        outAdd<O>(o, 0, width - done);
        c.offset = uint16_t(at < FF_FONT_BLOCK_BYTES ? at : FF_FONT_BLOCK_BYTES - 1); // the next row's runs follow
    }
    if (o.lastLen < 0)
        outAdd<O>(o, 0, W);
    else if (o.count < W)
        outAdd<O>(o, 0, W - o.count);
    IntBufContext c = 0;
    return O::GetUnitCount(&c, o.cursor) + 1;
}

bool whiteLine(AsciiState *s, FFCoderBlock *blk)
{
    FFBuffer *b = FFBufferGet(blk->pool);
    if (!b) {
        blk->status = eOutofOutputSpace;
        return false;
    }
    const IntBufHandler *h = s->mixed ? GetAccessPointerMix() : GetAccessPointerRle();
    h->PutRunLength(b->data, 0, int(s->outWidth), 1);
    b->fill = 16;
    b->unitCount = 1;
    blk->out->buffer = b;
    blk->lineCount++;
    blk->status = ePixelRequestCompleted;
    return true;
}

uint32_t afterText(const AsciiState *s) { return s->below ? 5 : 6; }

void applyFontChanges(AsciiState *s)
{
    const FFParseResult *pr = s->tf ? s->tf->fontMap : nullptr;
    while (pr && s->nextChange < pr->count && s->nextChange < FF_FONT_CHANGES &&
           pr->positions[s->nextChange] <= s->textPos) {
        s->font = slotOf(FFFontManagerGetFont(pr->fonts[s->nextChange]));
        s->nextChange++;
    }
}

void addChar(AsciiState *s, FFCoderBlock *blk, uint32_t ch)
{
    const FFFontSlot *f = FFFontManagerSlot(s->font);
    TextChar c = {uint8_t(s->font), 0, 0};
    uint32_t code = ch;
    if (!FFFontGetGlyphData(f, code)) {
        if (s->missing < kMissingReports) {
            s->missing++;
            CoderReport(blk, 0, FFR_ASCII_NO_CHAR, ch, 0);
        }
        code = ' ';
    }
    if (FFFontGetGlyphData(f, code)) {
        c.block = f->blockOf[code];
        c.offset = f->offsetOf[code];
    } else {
        c.slot |= kBlank;
    }
    s->chars[s->nChars++] = c;
    s->used += f->width;
}

enum Collected { NEED_INPUT, LINE_READY, TEXT_ENDED };

// Collects one text line from the input: a line to draw (ended by a line
// feed, full, or the last of the text), more input needed, or the text
// ended with nothing more to draw.
Collected collect(AsciiState *s, FFCoderBlock *blk)
{
    FFBuffer *ib = blk->in ? blk->in->buffer : nullptr;
    const uint8_t eot = uint8_t(s->tf ? s->tf->eotChar : 0);
    for (;;) {
        if (!ib || !ib->data || ib->read + 8 > ib->fill) {
            if (blk->endOfInput) {
                s->endOfText = 1;
                return s->nChars ? LINE_READY : TEXT_ENDED;
            }
            return NEED_INPUT;
        }
        uint8_t ch = ib->data[ib->read / 8];
        if (ch == eot) {
            s->endOfText = 1;
            return s->nChars ? LINE_READY : TEXT_ENDED;
        }
        if (s->nChars >= kLineChars)
            return LINE_READY;
        applyFontChanges(s);
        const FFFontSlot *f = FFFontManagerSlot(s->font);
        if (ch == '\r') {
            ib->read += 8;
            s->textPos++;
            continue;
        }
        if (ch == '\n') {
            ib->read += 8;
            s->textPos++;
            // The text ends after this line when only carriage returns
            // and the end-of-text character follow.
            uint32_t at = ib->read;
            while (at + 8 <= ib->fill && ib->data[at / 8] == '\r' && eot != '\r')
                at += 8;
            if (at + 8 <= ib->fill && ib->data[at / 8] == eot)
                s->endOfText = 1;
            return LINE_READY;
        }
        if (ch == '\t') {
            uint32_t spaces = kTabStop - s->nChars % kTabStop;
            uint32_t w = f->width ? f->width : 1;
            uint32_t fit = s->textWidth > s->used ? (s->textWidth - s->used) / w : 0;
            if (spaces > fit)
                spaces = fit;
            if (s->nChars + spaces > kLineChars)
                spaces = kLineChars - s->nChars;
            for (uint32_t k = 0; k < spaces; k++)
                addChar(s, blk, ' ');
            ib->read += 8;
            s->textPos++;
            continue;
        }
        if (s->used + f->width > s->textWidth) {
            if (s->nChars > 0)
                return LINE_READY; // the character starts the next line
            ib->read += 8;         // wider than the whole text width: left out
            s->textPos++;
            continue;
        }
        addChar(s, blk, ch);
        ib->read += 8;
        s->textPos++;
    }
}

void startLine(AsciiState *s)
{
    s->nChars = 0;
    s->used = 0;
    s->row = 0;
    s->copiesLeft = 0;
}

void afterLine(AsciiState *s)
{
    startLine(s);
    if (s->spacing) {
        s->spacingLeft = s->spacing;
        s->state = 4;
    } else {
        s->state = s->endOfText ? afterText(s) : 2;
    }
}

void drawState(AsciiState *s, FFCoderBlock *blk)
{
    if (s->copiesLeft == 0) {
        uint32_t copies = s->scaleV ? FFScaleUpdateVert(&s->scale) : 1;
        if (copies == 0) {
            // The row is not given at this resolution: its runs are passed.
            FFBuffer *scratch = FFBufferGet(blk->pool);
            if (!scratch) {
                blk->status = eOutofOutputSpace;
                return;
            }
            if (s->mixed)
                drawRow<ffrb::MixOps>(s, scratch->data);
            else
                drawRow<ffrb::RleOps>(s, scratch->data);
            FFBufferRelease(blk->pool, scratch);
            blk->out->buffer = nullptr;
            if (++s->row >= s->rows)
                afterLine(s);
            blk->status = eOutputLineDropped;
            return;
        }
        FFBuffer *b = FFBufferGet(blk->pool);
        FFBuffer *h = s->scaleH ? FFBufferGet(blk->pool) : nullptr;
        if (!b || (s->scaleH && !h)) {
            if (b)
                FFBufferRelease(blk->pool, b);
            if (h)
                FFBufferRelease(blk->pool, h);
            blk->status = eOutofOutputSpace;
            return;
        }
        int units = s->mixed ? drawRow<ffrb::MixOps>(s, b->data) : drawRow<ffrb::RleOps>(s, b->data);
        if (h) {
            int out = 0;
            FFScaleHorizontal(s->mixed ? GetAccessPointerMix() : GetAccessPointerRle(), &s->scale, b->data, units,
                              h->data, &out);
            FFBufferRelease(blk->pool, b);
            b = h;
            units = out;
        }
        b->unitCount = uint32_t(units);
        b->fill = uint32_t(units) * 16;
        for (uint32_t k = 1; k < copies; k++)
            FFBufferLock(b);
        s->line = b;
        s->copiesLeft = copies;
    }
    // Each copy is a line of its own for the stages after this one (an
    // overlaid or replaced header takes one image line per copy); the
    // buffer was locked once per copy.
    s->line->firstUnit = 0;
    s->line->read = 0;
    blk->out->buffer = s->line;
    blk->lineCount++;
    s->copiesLeft--;
    if (s->copiesLeft == 0) {
        s->line = nullptr;
        if (++s->row >= s->rows)
            afterLine(s);
    }
    blk->status = ePixelRequestCompleted;
}

} // namespace

extern "C" {

bool FFAsciiCoderModuleInit(uint32_t size) { return size >= 1456 && size >= sizeof(AsciiState); }

void FFAsciiCoderInit(void *state, uint32_t)
{
    memset(state, 0, sizeof(AsciiState));
}

void FFAsciiCoderProcess(void *state, FFCoderBlock *blk)
{
    AsciiState *s = static_cast<AsciiState *>(state);
    if (!blk->out) {
        blk->status = eChainAbort;
        return;
    }
    if (s->state == 0) {
        s->mixed = FFPickIntBufHandler(blk->form) == GetAccessPointerMix();
        s->tf = static_cast<const FFTextFormat *>(blk->extra);
        s->font = startFont(s->tf);
        const FFFontSlot *f = FFFontManagerSlot(s->font);
        uint32_t outRes = blk->out->resCode;
        s->outWidth = FFGetPixelWidth(blk->out);
        s->scaleV = s->scaleH = 0;
        if (f->resCode != outRes) {
            FFScaleSetup(&s->scale, false, blk->out->widthCode, f->resCode, blk->out->widthCode, outRes);
            s->scaleV = 1;
            s->scaleH = FFScaleNeedHorzScale(&s->scale);
        }
        s->drawWidth = drawWidthOf(blk->out->widthCode, outRes, f);
        s->leftPx = marginPx(s->tf ? s->tf->leftMargin : 0, f);
        s->rightPx = marginPx(s->tf ? s->tf->rightMargin : 0, f);
        s->textWidth = s->drawWidth > s->leftPx + s->rightPx ? s->drawWidth - s->leftPx - s->rightPx : 0;
        s->rows = f->height;
        s->spacing = s->tf ? s->tf->lineSpacing : 0;
        const FFParseResult *pr = s->tf ? s->tf->fontMap : nullptr;
        s->above = pr ? blankLines(pr->blankAbove) : 0;
        s->below = pr ? blankLines(pr->blankBelow) : 0;
        startLine(s);
        s->state = s->above ? 1 : 2;
    }
    switch (s->state) {
    case 1:
        if (whiteLine(s, blk) && --s->above == 0)
            s->state = 2;
        return;
    case 2: {
        Collected c = collect(s, blk);
        if (c == NEED_INPUT) {
            blk->status = eOutofInputData;
            return;
        }
        if (c == TEXT_ENDED) {
            s->state = afterText(s);
            if (s->state == 5) {
                if (whiteLine(s, blk) && --s->below == 0)
                    s->state = 6;
                return;
            }
            blk->status = eOutofInputData;
            return;
        }
        s->state = 3;
        drawState(s, blk);
        return;
    }
    case 3:
        drawState(s, blk);
        return;
    case 4:
        if (whiteLine(s, blk) && --s->spacingLeft == 0)
            s->state = s->endOfText ? afterText(s) : 2;
        return;
    case 5:
        if (whiteLine(s, blk) && --s->below == 0)
            s->state = 6;
        return;
    default:
        blk->status = eOutofInputData;
        return;
    }
}

int32_t FFAsciiCalcTextHeight(const char *text, const FFTextFormat *tf, uint32_t outRes, uint32_t outWidthCode,
                              const FFParseResult *pr)
{
    if (!text)
        return -1;
    FFTextFormat local = {};
    if (tf)
        local = *tf;
    local.fontMap = pr ? pr : (tf ? tf->fontMap : nullptr);
    uint32_t slot = startFont(&local);
    const FFFontSlot *f = FFFontManagerSlot(slot);
    if (!f || f->state != 4)
        return -1;
    uint32_t rows = f->height;
    if (f->resCode != outRes) {
        FFScaleParams sp;
        FFScaleSetup(&sp, false, outWidthCode, f->resCode, outWidthCode, outRes);
        rows = FFScaleCalcVertExtent(&sp, rows);
    }
    uint32_t drawWidth = drawWidthOf(outWidthCode, outRes, f);
    uint32_t margins = marginPx(local.leftMargin, f) + marginPx(local.rightMargin, f);
    uint32_t width = drawWidth > margins ? drawWidth - margins : 0;
    const uint8_t eot = uint8_t(local.eotChar);
    // Lines as the coder draws them: each line a newline ends (empty or
    // not), each line a wrap ends, and a last line only when it holds a
    // character; a text of nothing but carriage returns (or characters
    // wider than the whole width) draws none.
    uint32_t lines = 0, used = 0, n = 0, change = 0;
    const FFFontSlot *cur = f;
    for (uint32_t i = 0; text[i] && uint8_t(text[i]) != eot; i++) {
        if (n >= kLineChars) {
            lines++;
            used = n = 0;
        }
        while (local.fontMap && change < local.fontMap->count && change < FF_FONT_CHANGES &&
               local.fontMap->positions[change] <= i)
            cur = FFFontManagerGetFont(local.fontMap->fonts[change++]);
        char c = text[i];
        if (c == '\r')
            continue;
        if (c == '\n') {
            lines++;
            used = n = 0;
            continue;
        }
        uint32_t w = cur->width;
        if (c == '\t') {
            uint32_t spaces = kTabStop - n % kTabStop;
            uint32_t fit = width > used ? (width - used) / (w ? w : 1) : 0;
            if (spaces > fit)
                spaces = fit;
            if (n + spaces > kLineChars)
                spaces = kLineChars - n;
            n += spaces;
            used += spaces * w;
            continue;
        }
        if (used + w > width) {
            if (n == 0)
                continue; // wider than the whole width: left out
            lines++;
            used = n = 0;
            if (w > width)
                continue; // it starts the next line, where it is left out
        }
        used += w;
        n++;
    }
    if (n > 0)
        lines++;
    int64_t height = int64_t(rows) * lines;
    if (local.lineSpacing)
        height += int64_t(local.lineSpacing - 1) * lines;
    if (pr) {
        height += blankLines(pr->blankAbove);
        height += blankLines(pr->blankBelow);
    }
    return height > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(height);
}

} // extern "C"
