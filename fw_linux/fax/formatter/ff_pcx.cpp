// The PCX coders: the board's PCX page form (one plane of one bit per
// pixel, run-length coded by the PCX rule, a 1 bit white) to lines of runs
// and back. A page is the 128-byte header and the scan lines; a byte of
// 0xC0 and above is a count (its low six bits) of the byte that follows.
// Streams sent least significant bit first have every byte, header
// included, stored with its bits reversed.
#include <cstring>

#include "ff_coder.h"

namespace {

constexpr int kHeader = 128;
constexpr int kRowMax = 1824; // 14592 pixels

// The runs of equal bits of each byte value, from the most significant bit.
struct ByteRuns {
    uint8_t count;
    uint8_t firstBit; // 1: the first run is of 1 bits (white)
    uint8_t len[8];
};
struct ByteTable {
    ByteRuns v[256];
    constexpr ByteTable() : v()
    {
        for (int b = 0; b < 256; b++) {
            ByteRuns r = {};
            r.firstBit = uint8_t((b >> 7) & 1);
            int cur = r.firstBit, len = 0;
            for (int i = 7; i >= 0; i--) {
                int bit = (b >> i) & 1;
                if (bit == cur) {
                    len++;
                } else {
                    r.len[r.count++] = uint8_t(len);
                    cur = bit;
                    len = 1;
                }
            }
            r.len[r.count++] = uint8_t(len);
            v[b] = r;
        }
    }
};
constexpr ByteTable kByteRuns;

inline uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | (p[1] << 8)); }

// ---- decoder ----------------------------------------------------------------

enum : uint8_t { D_TAKE = 0, D_DATA = 1, D_EMIT = 2, D_COMPLETE = 3, D_INVALID = 4 };

struct PcxDec {
    uint8_t firstCall;
    uint8_t state;
    uint8_t headerN;
    uint8_t mixed;
    uint8_t data; // the byte being emitted
    uint8_t lastWhite;
    uint8_t lineBlank; // no run put on the line yet
    uint8_t reps;
    uint8_t overfull; // the line buffer holds no more runs of this line
    int32_t pos;
    int32_t kept; // pixels of the line put into the line buffer
    int32_t lineWidth;
    int32_t pageWidth;
    int32_t cursor;
    int32_t capacity;
    IntBufContext wctx;
    uint8_t header[kHeader];
};
static_assert(sizeof(PcxDec) <= 212, "the PCX decoder's state fits its 212 bytes");

struct DecCtx {
    PcxDec *s;
    FFCoderBlock *blk;
    const IntBufHandler *h;
    FFBuffer *ib;
    FFBuffer *ob;
    uint32_t byteIdx;
    uint32_t bytesLeft;
};

bool headerValid(const uint8_t *h, int32_t *lineWidth)
{
    if (h[0] != 0x0A || h[1] <= 1 || h[2] != 1 || h[3] != 1 || h[65] != 1)
        return false;
    int xmin = le16(h + 4), xmax = le16(h + 8);
    if (xmax < xmin)
        return false;
    int width = xmax - xmin + 1;
    // No page is wider than a row of 1824 bytes (14592 pixels, A3 at 1200 dpi).
    if (width > kRowMax * 8 || le16(h + 66) != (width + 7) / 8)
        return false;
    *lineWidth = width;
    return true;
}

void putPixels(DecCtx &c, int white, int32_t n)
{
    PcxDec *s = c.s;
    // Pixels past the page width, or past what the line buffer holds, are
    // counted, not kept.
    int32_t room = s->overfull ? 0 : s->pageWidth - s->kept;
    int32_t keep = n < room ? n : room;
    if (keep > 0) {
        if (s->lineBlank) {
            c.h->MemSet(c.ob->data, 0, 3);
            s->cursor = white ? c.h->PutRunLength(c.ob->data, 0, keep, 1) : c.h->PutRunLength(c.ob->data, 1, keep, 0);
            s->lineBlank = 0;
        } else if (uint8_t(white) == s->lastWhite) {
            s->cursor = c.h->AddToLastRunLength(&s->wctx, c.ob->data, s->cursor, keep);
        } else {
            s->cursor = c.h->PutRunLength(c.ob->data, s->cursor, keep, white);
        }
        s->lastWhite = uint8_t(white);
        s->kept += keep;
    }
    s->pos += n;
}

void storeMarks(DecCtx &c)
{
    c.ib->read = c.byteIdx * 8 < c.ib->fill ? c.byteIdx * 8 : c.ib->fill;
    c.ob->fill = uint32_t(c.s->cursor) * 16;
    c.ob->unitCount = uint32_t(c.s->cursor);
}

void completeLine(DecCtx &c)
{
    PcxDec *s = c.s;
    if (s->lineBlank) {
        c.h->MemSet(c.ob->data, 0, 3);
        s->cursor = c.h->PutRunLength(c.ob->data, 0, s->pageWidth, 1);
    } else if (s->kept < s->pageWidth) {
        int32_t missing = s->pageWidth - s->kept;
        if (s->lastWhite)
            s->cursor = c.h->AddToLastRunLength(&s->wctx, c.ob->data, s->cursor, missing);
        else
            s->cursor = c.h->PutRunLength(c.ob->data, s->cursor, missing, 1);
    }
    if (s->lineWidth > s->pageWidth || s->overfull)
        c.blk->badLines++;
    c.blk->lineCount++;
    c.ob->unitCount = uint32_t(s->cursor + 1);
    c.ob->fill = uint32_t(s->cursor + 1) * 16;
    c.ob->firstUnit = 0;
    c.ib->read = c.byteIdx * 8 < c.ib->fill ? c.byteIdx * 8 : c.ib->fill;
    s->pos = 0;
    s->kept = 0;
    s->overfull = 0;
    s->lineBlank = 1;
    s->lastWhite = 1;
    s->cursor = 0;
    s->state = s->reps ? D_EMIT : D_TAKE;
    c.blk->status = ePixelRequestCompleted;
}

// The pixels of one repetition of the data byte, up to the line's end.
void emitByte(DecCtx &c)
{
    PcxDec *s = c.s;
    const ByteRuns &r = kByteRuns.v[s->data];
    int white = r.firstBit;
    int32_t left = s->lineWidth - s->pos;
    for (int i = 0; i < r.count && left > 0; i++) {
        int32_t n = r.len[i] < left ? r.len[i] : left;
        putPixels(c, white, n);
        left -= n;
        white ^= 1;
    }
}

} // namespace

extern "C" {

bool bPCX2RLModInit(uint32_t size) { return size > 211; }

void vPCX2RLInit(void *state, uint32_t)
{
    PcxDec *s = static_cast<PcxDec *>(state);
    memset(s, 0, sizeof *s);
    s->firstCall = 1;
    s->lastWhite = 1;
    s->lineBlank = 1;
}

void vPCX2RL(void *state, FFCoderBlock *blk)
{
    PcxDec *s = static_cast<PcxDec *>(state);
    blk->status = eOutofInputData;
    if (s->state == D_INVALID) {
        blk->endOfPage = 1;
        blk->badLines = FF_BADLINES_PCX_REFUSED;
        return;
    }
    FFStream *out = blk->out;
    if (!out || !blk->in)
        return;
    if (blk->endOfInput) {
        // A line in progress is discarded.
        if (out->buffer) {
            out->buffer->fill = out->buffer->read = out->buffer->unitCount = 0;
        }
        return;
    }
    FFBuffer *ib = blk->in->buffer;
    // Repetitions of a count may run on into the next lines.
    if (!ib || !ib->data || (ib->read >= ib->fill && !(s->state == D_EMIT && s->reps)))
        return;
    if (s->firstCall) {
        s->mixed = FFPickIntBufHandler(blk->form) == GetAccessPointerMix();
        s->firstCall = 0;
    }
    DecCtx c = {s, blk, s->mixed ? GetAccessPointerMix() : GetAccessPointerRle(), ib, nullptr, ib->read / 8, 0};
    uint32_t end = (ib->fill + 7) / 8;
    c.bytesLeft = end > c.byteIdx ? end - c.byteIdx : 0;
    if (!out->buffer) {
        out->buffer = FFBufferGet(blk->pool);
        if (!out->buffer) {
            blk->status = eOutofOutputSpace;
            return;
        }
        c.h->InitEmptyIntBufContext(&s->wctx);
        s->cursor = 0;
    }
    c.ob = out->buffer;
    int32_t units = int32_t(c.ob->size / 32) * (s->mixed ? 1 : 2);
    // The last cursor from which a run can be put: a run-length unit
    // writes the unit after it, a mixed unit may write two more.
    s->capacity = units - (s->mixed ? 3 : 2);
    if (s->capacity < 1) {
        blk->status = eOutofOutputSpace;
        return;
    }
    const bool lsb = blk->in->bitOrder == 1;
    const uint8_t *in = ib->data;

    while (s->headerN < kHeader) {
        if (c.bytesLeft == 0) {
            storeMarks(c);
            return;
        }
        uint8_t b = in[c.byteIdx++];
        c.bytesLeft--;
        s->header[s->headerN++] = lsb ? ReverseOneByte(b) : b;
        if (s->headerN == kHeader) {
            if (!headerValid(s->header, &s->lineWidth)) {
                s->state = D_INVALID;
                blk->endOfPage = 1;
                blk->badLines = FF_BADLINES_PCX_REFUSED;
                storeMarks(c);
                return;
            }
            s->pageWidth = int32_t(FFGetPixelWidth(blk->in));
            if (s->pageWidth <= 0)
                s->pageWidth = s->lineWidth;
        }
    }

    for (;;) {
        if (s->state == D_EMIT) {
            while (s->reps > 0) {
                // Each of the byte's runs is put from a cursor one unit on
                // from the last (the first run of a line that starts black
                // from unit 1), and unless the byte reaches the page width
                // a white run may still complete the line after it. A line
                // with more runs than its buffer holds keeps the runs that
                // fit, is completed with white and counts as a bad line.
                const ByteRuns &br = kByteRuns.v[s->data];
                int32_t px = s->lineWidth - s->pos < 8 ? s->lineWidth - s->pos : 8;
                int32_t last = s->cursor + br.count - 1 + (s->lineBlank && !br.firstBit) + (s->kept + px < s->pageWidth);
                if (!s->overfull && s->kept < s->pageWidth && last > s->capacity) {
                    s->overfull = 1;
                    CoderReport(blk, 1, FFR_DEC_OUT_OF_SPACE, uint32_t(s->cursor) & 0xFFFF, uint32_t(s->capacity) & 0xFFFF);
                }
                s->reps--;
                emitByte(c);
                if (s->pos >= s->lineWidth) {
                    completeLine(c);
                    return;
                }
            }
            s->state = D_TAKE;
        }
        if (c.bytesLeft == 0) {
            storeMarks(c);
            return;
        }
        uint8_t b = in[c.byteIdx++];
        c.bytesLeft--;
        if (lsb)
            b = ReverseOneByte(b);
        if (s->state == D_DATA) {
            s->data = b;
            s->state = D_EMIT;
        } else if (b >= 0xC0) {
            s->reps = uint8_t(b & 0x3F);
            s->state = D_DATA;
        } else {
            s->data = b;
            s->reps = 1;
            s->state = D_EMIT;
        }
    }
}

} // extern "C"

// ---- encoder ----------------------------------------------------------------

namespace {

enum : uint8_t { E_DRAW = 0, E_CODE = 1, E_END = 2 };

struct PcxEnc {
    uint8_t firstCall;
    uint8_t state;
    uint8_t mixed;
    uint8_t pendingN;
    int32_t width;
    int32_t pos;
    int32_t codeIdx;
    IntBufContext ictx;
    int32_t inIdx;
    uint32_t written;
    uint32_t cap;
    uint8_t pending[kHeader + 2];
    uint8_t row[kRowMax];
};
static_assert(sizeof(PcxEnc) <= FF_CODER_STATE_SIZE, "the PCX encoder's state fits its stage's area");

struct EncCtx {
    PcxEnc *s;
    FFCoderBlock *blk;
    uint8_t *out;
    bool lsb;
};

inline void putByte(EncCtx &c, uint8_t b)
{
    PcxEnc *s = c.s;
    if (c.lsb)
        b = ReverseOneByte(b);
    if (s->written < s->cap)
        c.out[s->written++] = b;
    else if (s->pendingN < sizeof s->pending)
        s->pending[s->pendingN++] = b;
}

void writeHeader(EncCtx &c, uint32_t resCode)
{
    uint8_t h[kHeader] = {};
    uint32_t xmax = uint32_t(c.s->width - 1), bpl = uint32_t(c.s->width / 8);
    uint32_t hres = FFGetHorizontalPixelResolution(resCode), vres = FFGetVerticalPixelResolution(resCode);
    h[0] = 0x0A;
    h[1] = 3;
    h[2] = 1;
    h[3] = 1;
    h[8] = uint8_t(xmax);
    h[9] = uint8_t(xmax >> 8);
    h[10] = 2375 & 0xFF;
    h[11] = 2375 >> 8;
    h[12] = uint8_t(hres);
    h[13] = uint8_t(hres >> 8);
    h[14] = uint8_t(vres);
    h[15] = uint8_t(vres >> 8);
    h[65] = 1;
    h[66] = uint8_t(bpl);
    h[67] = uint8_t(bpl >> 8);
    for (uint8_t b : h)
        putByte(c, b);
}

// Bits [p, p + n) of the row: 1 for white, 0 for black.
void drawRun(uint8_t *row, int32_t p, int32_t n, bool white)
{
    while (n > 0 && (p & 7)) {
        uint8_t m = uint8_t(0x80 >> (p & 7));
        row[p >> 3] = white ? uint8_t(row[p >> 3] | m) : uint8_t(row[p >> 3] & ~m);
        p++;
        n--;
    }
    if (n >= 8) {
        memset(row + (p >> 3), white ? 0xFF : 0x00, size_t(n >> 3));
        p += n & ~7;
        n &= 7;
    }
    while (n > 0) {
        uint8_t m = uint8_t(0x80 >> (p & 7));
        row[p >> 3] = white ? uint8_t(row[p >> 3] | m) : uint8_t(row[p >> 3] & ~m);
        p++;
        n--;
    }
}

} // namespace

extern "C" {

bool bRL2PCXModInit(uint32_t size) { return size >= 720 && size >= sizeof(PcxEnc); }

void vRL2PCXInit(void *state, uint32_t)
{
    PcxEnc *s = static_cast<PcxEnc *>(state);
    memset(s, 0, sizeof *s);
    s->firstCall = 1;
}

void vRL2PCX(void *state, FFCoderBlock *blk)
{
    PcxEnc *s = static_cast<PcxEnc *>(state);
    FFStream *out = blk->out;
    if (!out || !out->buffer || !out->buffer->data || !blk->in) {
        blk->status = eOutofOutputSpace;
        return;
    }
    FFBuffer *ob = out->buffer;
    EncCtx c = {s, blk, ob->data, out->bitOrder == 1};
    s->written = ob->fill / 8;
    s->cap = ob->size / 8;
    // Bytes that did not fit the last buffer come first (already reversed).
    if (s->pendingN) {
        uint32_t n = 0;
        while (n < s->pendingN && s->written < s->cap)
            c.out[s->written++] = s->pending[n++];
        memmove(s->pending, s->pending + n, s->pendingN - n);
        s->pendingN = uint8_t(s->pendingN - n);
        if (s->pendingN) {
            ob->fill = s->written * 8;
            blk->status = eOutofOutputSpace;
            return;
        }
    }
    if (blk->endOfInput) {
        ob->fill = s->written * 8;
        blk->status = ePixelRequestCompleted;
        return;
    }
    if (s->firstCall) {
        s->firstCall = 0;
        const IntBufHandler *h = blk->in->ibh ? blk->in->ibh : FFPickIntBufHandler(blk->form);
        s->mixed = h == GetAccessPointerMix();
        s->width = int32_t(FFGetPixelWidth(out));
        if (s->width > kRowMax * 8)
            s->width = kRowMax * 8;
        memset(s->row, 0xFF, sizeof s->row);
        writeHeader(c, out->resCode);
        if (s->pendingN) {
            ob->fill = s->written * 8;
            blk->status = eOutofOutputSpace;
            return;
        }
    }
    const IntBufHandler *h = s->mixed ? GetAccessPointerMix() : GetAccessPointerRle();
    FFBuffer *ib = blk->in->buffer;
    if (s->state == E_DRAW) {
        if (!ib || !ib->data || s->width <= 0) {
            ob->fill = s->written * 8;
            blk->status = ePixelRequestCompleted;
            return;
        }
        int32_t end = int32_t(ib->unitCount);
        int32_t maxUnits = int32_t(ib->size / (s->mixed ? 32 : 16));
        if (end > maxUnits)
            end = maxUnits;
        if (s->inIdx == 0 && ib->firstUnit == 0)
            h->InitFullIntBufContext(&s->ictx, ib->data);
        s->inIdx = int32_t(ib->firstUnit);
        while (s->pos < s->width) {
            if (s->inIdx >= end) {
                ib->firstUnit = uint32_t(s->inIdx);
                ib->read = uint32_t(s->inIdx) * 16;
                ob->fill = s->written * 8;
                s->inIdx = 0;
                blk->status = eOutofInputData;
                return;
            }
            int black;
            int32_t len = h->GetRunLengthAndAdvance(&s->ictx, ib->data, &s->inIdx, &black);
            int32_t left = s->width - s->pos;
            if (len > left)
                len = left;
            if (len > 0)
                drawRun(s->row, s->pos, len, !black);
            s->pos += len > 0 ? len : 0;
        }
        ib->firstUnit = uint32_t(s->inIdx);
        ib->read = uint32_t(s->inIdx) * 16;
        s->state = E_CODE;
        s->codeIdx = 0;
    }
    if (s->state == E_CODE) {
        int32_t bytes = s->width / 8;
        while (s->codeIdx < bytes) {
            if (s->written >= s->cap) {
                ob->fill = s->written * 8;
                blk->status = eOutofOutputSpace;
                return;
            }
            uint8_t b = s->row[s->codeIdx];
            int32_t n = 1;
            while (n < 63 && s->codeIdx + n < bytes && s->row[s->codeIdx + n] == b)
                n++;
            if (n > 1 || b >= 0xC0)
                putByte(c, uint8_t(0xC0 + n));
            putByte(c, b); // kept when the count byte filled the buffer
            s->codeIdx += n;
            if (s->pendingN) {
                ob->fill = s->written * 8;
                blk->status = eOutofOutputSpace;
                return;
            }
        }
        s->state = E_END;
    }
    // The row is done: a white row for the next line.
    memset(s->row, 0xFF, sizeof s->row);
    s->pos = 0;
    s->inIdx = 0;
    s->state = E_DRAW;
    if (ib) {
        ib->read = ib->fill;
    }
    ob->fill = s->written * 8;
    blk->lineCount++;
    blk->status = ePixelRequestCompleted;
}

} // extern "C"
