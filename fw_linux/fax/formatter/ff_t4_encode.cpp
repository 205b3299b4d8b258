// The MH, MR and MMR encoder: lines of runs into ITU-T T.4 one- and
// two-dimensional coding and T.6 coding, with EOLs (optionally ending on a
// byte boundary), the K factor of two-dimensional coding (K = 2 at the
// standard vertical resolution, 4 otherwise), the return to control (six
// EOLs) or the end of facsimile block (two EOLs) at the end of the page,
// and the bit order the output stream asks for.
//
// Codes enter a 32-bit register that leaves in whole words. When the output
// buffer fills in the middle of a word, the bytes that do not fit are kept
// and written first into the next buffer; the encoder stops after the code
// it was writing, so every call resumes at a state boundary. Input lines
// that are short, long or hold impossible runs are coded to exactly the
// page width, with error reports.
#include <cstring>

#include "ff_t4.h"

namespace {

enum EncState : uint8_t {
    E_METHOD = 0,
    E_1D = 1,
    E_2D_POS = 2,
    E_2D_PASS = 3,
    E_2D_VERT = 4,
    E_2D_HORIZ = 5,
    E_EOL = 6,
    E_COMPLETE = 7,
};

constexpr int kPendingMax = 32;

struct Enc {
    uint8_t state;
    uint8_t firstCall;
    uint8_t eopStarted;
    uint8_t eopLeft;
    uint8_t eopDone;
    uint8_t white;
    int8_t kCount;
    uint8_t kReload;
    uint8_t coding;
    uint8_t full;
    uint8_t errReports;
    uint8_t pendingN;
    uint8_t padBits; // unused bits of the page's last byte
    uint8_t lineActive;
    uint8_t mixed;
    uint8_t lineWhole; // the line starts at its buffer's first unit and holds the width exactly
    int32_t width;
    // input line
    T4Reader rd;
    int32_t inEnd;
    IntBufContext ictx; // of the white line's writer
    int32_t p;
    // two-dimensional coding
    int32_t a0, a1, b1, b2;
    FFBuffer *refBuf;
    int32_t refUnits;
    int32_t refFirst; // the reference line's first unit in refBuf
    int32_t lineFirst; // the input line's first unit
    T4RefWalk walk;
    uint32_t whiteLine[3];
    // output
    uint32_t cap;
    uint32_t written;
    uint32_t reg;
    uint32_t regBits;
    uint8_t pending[kPendingMax];
};
static_assert(sizeof(Enc) <= FF_CODER_STATE_SIZE, "the encoder's state fits its stage's area");

struct Ctx {
    Enc *s;
    FFCoderBlock *blk;
    const IntBufHandler *h;
    void *in;
    uint8_t *out;
};

enum Step { STOP, GO };

inline const void *refData(const Enc *s) { return s->refBuf ? static_cast<const void *>(s->refBuf->data) : static_cast<const void *>(s->whiteLine); }

void errorReport(Ctx &c, uint32_t text, uint32_t a, uint32_t b)
{
    if (c.s->errReports >= 5)
        return;
    c.s->errReports++;
    CoderReport(c.blk, 0, text, a & 0xFFFF, b & 0xFFFF);
}

// One word of the register to the output: whole while more than 4 bytes of
// room remain, else the bytes that fit, the rest kept.
void flushWord(Ctx &c, int bytes)
{
    Enc *s = c.s;
    uint8_t b[4] = {uint8_t(s->reg >> 24), uint8_t(s->reg >> 16), uint8_t(s->reg >> 8), uint8_t(s->reg)};
    for (int i = 0; i < bytes; i++) {
        if (s->written < s->cap)
            c.out[s->written++] = b[i];
        else if (s->pendingN < kPendingMax)
            s->pending[s->pendingN++] = b[i];
    }
    if (s->written >= s->cap)
        s->full = 1;
    s->reg = 0;
    s->regBits = 0;
}

inline void putBits(Ctx &c, uint32_t code, uint32_t len)
{
    Enc *s = c.s;
    uint32_t room = 32 - s->regBits;
    if (len < room) {
        s->reg |= code << (room - len);
        s->regBits += len;
        return;
    }
    uint32_t rest = len - room;
    s->reg |= code >> rest;
    s->regBits = 32;
    flushWord(c, 4);
    if (rest) {
        s->reg = code << (32 - rest);
        s->regBits = rest;
    }
}

inline void putCode(Ctx &c, const T4Code &k) { putBits(c, k.code, k.length); }

inline void putRun(Ctx &c, int32_t run, int black)
{
    while (run >= 2560) {
        putCode(c, kT4MakeCodes[black][40]);
        run -= 2560;
    }
    const T4Code &t = kT4TermCodes[black][run & 63];
    if (run >= 64) {
        // The make-up code and the terminating code in one go (13 + 12 bits
        // at most).
        const T4Code &m = kT4MakeCodes[black][run >> 6];
        putBits(c, (uint32_t(m.code) << t.length) | t.code, uint32_t(m.length) + t.length);
        return;
    }
    putCode(c, t);
}

void writeEol(Ctx &c, bool tag)
{
    Enc *s = c.s;
    if (c.blk->out->alignEol)
        putCode(c, kT4AlignedEol[s->regBits % 8]);
    else
        putBits(c, 1, 12);
    if (tag)
        putBits(c, 1, 1);
    c.blk->eolCount++;
}

// The next whole run of the line in the current colour; impossible and
// too long runs are cut to the width, a missing end is coded white.
template <class O> int32_t readRun(Ctx &c)
{
    Enc *s = c.s;
    int black = !s->white;
    bool exhausted;
    int32_t run = t4ReadWhole<O>(c.in, s->inEnd, &s->rd, black, &exhausted);
    int32_t left = s->width - s->p;
    if (exhausted) {
        if (s->p >= s->width)
            return 0;
        errorReport(c, FFR_ENC_INPUT_SHORT, uint32_t(s->p), uint32_t(s->width));
        return left;
    }
    if (run > s->width) {
        errorReport(c, FFR_ENC_TREF1, uint32_t(run), uint32_t(left));
        errorReport(c, FFR_ENC_TREF2, uint32_t(s->p), 0);
        return left;
    }
    if (run > left) {
        errorReport(c, FFR_ENC_INPUT_LONG, uint32_t(run), uint32_t(s->p));
        return left;
    }
    return run;
}

// A new input line: a line whose runs fall short of the width is completed
// with white in the input buffer, so that it also serves as the reference.
template <class O> void startInputLine(Ctx &c)
{
    Enc *s = c.s;
    FFBuffer *ib = c.blk->in->buffer;
    int32_t maxUnits = int32_t(ib->size / (s->mixed ? 32 : 16));
    int32_t first = int32_t(ib->firstUnit);
    s->inEnd = int32_t(ib->unitCount);
    if (s->inEnd > maxUnits)
        s->inEnd = maxUnits > 0 ? maxUnits : 0;
    if (first > s->inEnd)
        first = s->inEnd;
    s->lineFirst = first;
    t4ReaderInit<O>(&s->rd, c.in, first);
    IntBufContext ctx = s->rd.ctx;
    // Only a line that starts at the buffer's first unit is completed; its
    // pixels are those its units hold, counted unit by unit.
    int64_t sum = first == 0 ? O::PixelsOfUnits(c.in, s->inEnd) : 0;
    s->lineWhole = first == 0 && sum == s->width;
    if (first == 0 && sum < s->width && s->inEnd + 3 < maxUnits) {
        int cursor = t4CursorOfUnits<O>(s->inEnd);
        int white, stepped;
        O::GetLastRunLength(&ctx, c.in, cursor, &white, &stepped);
        int32_t missing = s->width - int32_t(sum);
        if (white && cursor > 0)
            cursor = O::AddToLastRunLength(&ctx, c.in, cursor, missing);
        else
            cursor = O::PutRunLength(c.in, cursor, missing, 1);
        s->inEnd = O::GetUnitCount(&ctx, cursor);
        ib->unitCount = uint32_t(s->inEnd);
    }
    s->lineActive = 1;
}

Step doGetEncodeMethod(Ctx &c)
{
    Enc *s = c.s;
    if (s->kCount <= 0) {
        s->kCount = int8_t(s->kReload);
        putBits(c, 1, 1);
        s->state = E_1D;
    } else {
        s->kCount--;
        putBits(c, 0, 1);
        s->state = E_2D_POS;
    }
    return GO;
}

// The bit register in locals, for a stretch of codes in which no word can
// fill the output buffer (the caller checks the room before each run): the
// codes and words of putBits, without the checks for a full buffer.
struct FastBits {
    uint32_t reg, bits, written;
    uint8_t *out;
    inline void put(uint32_t code, uint32_t len)
    {
        uint32_t room = 32 - bits;
        if (len < room) {
            reg |= code << (room - len);
            bits += len;
            return;
        }
        uint32_t rest = len - room;
        uint32_t word = reg | code >> rest;
        out[written] = uint8_t(word >> 24);
        out[written + 1] = uint8_t(word >> 16);
        out[written + 2] = uint8_t(word >> 8);
        out[written + 3] = uint8_t(word);
        written += 4;
        reg = rest ? code << (32 - rest) : 0;
        bits = rest;
    }
    inline void run(int32_t run, int black)
    {
        while (run >= 2560) {
            const T4Code &k = kT4MakeCodes[black][40];
            put(k.code, k.length);
            run -= 2560;
        }
        const T4Code &t = kT4TermCodes[black][run & 63];
        if (run >= 64) {
            const T4Code &m = kT4MakeCodes[black][run >> 6];
            put((uint32_t(m.code) << t.length) | t.code, uint32_t(m.length) + t.length);
            return;
        }
        put(t.code, t.length);
    }
};

// A reader of the whole runs of a line of exactly the width, straight from
// its units: the runs t4ReadWhole gives (pieces of one colour joined,
// zero-length pieces skipped), but it stops in front of the next run's first
// piece instead of keeping that piece, so a T4Reader left at that place
// reads on from there. (The mixed form has a fast1D of its own.)
template <class O> struct WholeRuns;

template <> struct WholeRuns<ffrb::RleOps> {
    const uint16_t *u;
    int32_t idx, end;
    WholeRuns(const void *data, const T4Reader &rd, int32_t e)
        : u(static_cast<const uint16_t *>(data)), idx(rd.idx), end(e)
    {
    }
    inline int32_t next(int black)
    {
        int32_t len = 0;
        while (idx < end) {
            int32_t piece = u[idx];
            if (piece != 0 && (idx & 1) != black)
                break;
            len += piece;
            idx++;
        }
        return len;
    }
    void store(T4Reader *rd) const
    {
        rd->idx = idx;
        rd->ctx = 0;
    }
};

// The runs of a one-dimensional line of exactly the width (a line the
// state machine's reader finds no fault in) with the reader and the bit
// register in locals, while the output has room for the longest run's codes.
// It stops on a run boundary; the state machine goes on from there.
template <class O> void fast1D(Ctx &c)
{
    Enc *s = c.s;
    if (!s->lineWhole || s->rd.pendBlack >= 0 || s->p >= s->width)
        return;
    // The longest run: its 2560 make-up codes (12 bits), a make-up and a
    // terminating code (25 bits at most); the words it can complete.
    const uint32_t room = 4 * ((31 + 25 + 12 * uint32_t(s->width / 2560)) / 32);
    const uint32_t cap = s->cap;
    const int32_t width = s->width;
    WholeRuns<O> rd(c.in, s->rd, s->inEnd);
    FastBits b{s->reg, s->regBits, s->written, c.out};
    int32_t p = s->p;
    uint8_t white = s->white;
    while (b.written + room < cap) {
        int32_t run = rd.next(!white);
        b.run(run, !white);
        white ^= 1;
        p += run;
        if (p >= width) {
            s->state = E_EOL;
            break;
        }
    }
    rd.store(&s->rd);
    s->reg = b.reg;
    s->regBits = b.bits;
    s->written = b.written;
    s->p = p;
    s->white = white;
}

// fast1D for the mixed form, in one pass over the units: a run ends where
// the next one's first piece or pixel is found, so a pixel unit that holds
// the ends of several runs is read once, not once for each of them. It
// stops where fast1D stops: in front of a run whose codes may not fit, with
// the reader at that run's first piece (the unit, and in a pixel unit the
// pixels not read yet), or at the line's end.
template <> void fast1D<ffrb::MixOps>(Ctx &c)
{
    Enc *s = c.s;
    if (!s->lineWhole || s->rd.pendBlack >= 0 || s->p >= s->width)
        return;
    const uint32_t room = 4 * ((31 + 25 + 12 * uint32_t(s->width / 2560)) / 32);
    const uint32_t cap = s->cap;
    const int32_t width = s->width;
    const uint32_t *u = static_cast<const uint32_t *>(c.in);
    const int32_t end = s->inEnd;
    constexpr uint32_t kFresh = ~0u; // the unit at idx is not begun: its pixels are all unread
    int32_t idx = s->rd.idx;
    uint32_t left = s->rd.ctx; // the unread pixels of the pixel unit at idx
    FastBits b{s->reg, s->regBits, s->written, c.out};
    int32_t p = s->p;
    uint8_t white = s->white;
    int32_t run = 0; // of the colour !white, read so far
    // The run read so far is complete: its codes, then the next run, if its
    // codes fit and the line goes on.
    auto emit = [&]() {
        b.run(run, !white);
        white ^= 1;
        p += run;
        run = 0;
        if (p >= width) {
            s->state = E_EOL;
            return false;
        }
        return b.written + room < cap;
    };
    if (b.written + room >= cap)
        return;
    // A stop leaves the loops for the stores at the end by goto: the loop in
    // a lambda of its own cost a tenth more instructions.
    while (idx < end) {
        const uint32_t unit = u[idx];
        if (!(unit & 1)) {
            const int32_t piece = int32_t(unit >> 2);
            if (piece != 0) {
                if (int((unit >> 1) & 1) == white) { // the other colour than the run's
                    left = kFresh;
                    if (!emit())
                        goto stop;
                }
                run += piece;
            }
            idx++;
            left = kFresh;
            continue;
        }
        uint32_t n = left == kFresh ? uint32_t(ffrb::MixOps::pixN(unit)) : left;
        if (n != 0) {
            // The unread pixels (the low n bits, the next one the highest)
            // of the other colour than the run's.
            uint32_t mask = ~0u >> (32 - n);
            uint32_t x = ((unit >> 6) ^ (uint32_t(white) - 1)) & mask;
            for (;;) {
                if (x >> (n - 1)) {
                    left = n;
                    if (!emit())
                        goto stop;
                    x ^= mask; // of the other colour than the new run's
                }
                if (x == 0) {
                    run += int32_t(n);
                    break;
                }
                const uint32_t rest = 32 - uint32_t(__builtin_clz(x)); // from the first of the other colour
                run += int32_t(n - rest);
                n = rest;
                mask = ~0u >> (32 - n);
            }
        }
        idx++;
        left = kFresh;
    }
    // The units' end ends the line's last run.
    left = kFresh;
    emit();
stop:
    s->rd.idx = idx;
    s->rd.ctx = left != kFresh ? left : idx < end && (u[idx] & 1) ? uint32_t(ffrb::MixOps::pixN(u[idx])) : 0;
    s->reg = b.reg;
    s->regBits = b.bits;
    s->written = b.written;
    s->p = p;
    s->white = white;
}

// The runs of a one-dimensional line, in one step until the line's end or
// a full output buffer.
template <class O> Step do1DEncode(Ctx &c)
{
    Enc *s = c.s;
    fast1D<O>(c);
    if (s->state == E_EOL)
        return GO;
    do {
        int32_t run = readRun<O>(c);
        putRun(c, run, !s->white);
        s->white ^= 1;
        s->p += run;
        if (s->p >= s->width) {
            s->state = E_EOL;
            break;
        }
    } while (!s->full);
    return s->full ? STOP : GO;
}

template <class O> void chooseMode(Ctx &c)
{
    Enc *s = c.s;
    t4FindB1B2<O>(&s->walk, refData(s), s->refUnits, s->a0, !s->white, s->width, &s->b1, &s->b2);
    if (s->b2 < s->a1)
        s->state = E_2D_PASS;
    else if (s->a1 - s->b1 <= 3 && s->b1 - s->a1 <= 3)
        s->state = E_2D_VERT;
    else
        s->state = E_2D_HORIZ;
}

// A two-dimensional line whose units are its reference line's is coded
// as one V0 for each of its runs (ITU-T T.4 4.2.1.3.2: every a1 is its
// b1, and b2 lies past it), the runs read as coding them reads them. Taken
// only for a line of exactly the width, and only when the codes fill no
// output word that would fill the buffer, so the state machine would not
// have stopped on the way.
template <class O> bool copyReference(Ctx &c)
{
    Enc *s = c.s;
    if (!s->lineWhole || s->inEnd != s->refUnits || (s->refBuf && s->refFirst != 0) || s->rd.idx != 0 ||
        s->rd.pendBlack >= 0)
        return false;
    if (memcmp(c.in, refData(s), size_t(s->inEnd) * (s->mixed ? 4 : 2)) != 0)
        return false;
    // The runs: the same reads readRun makes, which find no fault here.
    T4Reader rd = s->rd;
    int32_t p = 0, runs = 0;
    int black = 0;
    while (p < s->width) {
        bool exhausted;
        int32_t run = t4ReadWhole<O>(c.in, s->inEnd, &rd, black, &exhausted);
        if (exhausted || run > s->width - p)
            return false;
        p += run;
        runs++;
        black ^= 1;
    }
    if (s->written + 4 * ((s->regBits + uint32_t(runs)) / 32) >= s->cap)
        return false;
    for (int32_t left = runs; left > 0;) {
        uint32_t n = left > 24 ? 24 : uint32_t(left);
        putBits(c, (1u << n) - 1, n);
        left -= int32_t(n);
    }
    s->rd = rd;
    s->p = p;
    s->a0 = s->a1 = s->b1 = p;
    if (runs & 1)
        s->white ^= 1;
    s->state = E_EOL;
    return true;
}

template <class O> Step do2DGetPositions(Ctx &c)
{
    Enc *s = c.s;
    if (s->a0 < 0 && s->p == 0 && s->white && copyReference<O>(c))
        return GO;
    int32_t run = readRun<O>(c);
    s->p += run;
    s->a1 = s->p < s->width ? s->p : s->width;
    chooseMode<O>(c);
    return GO;
}

template <class O> Step do2DPass(Ctx &c)
{
    Enc *s = c.s;
    putCode(c, kT4PassCode);
    s->a0 = s->b2;
    chooseMode<O>(c);
    return s->full ? STOP : GO;
}

Step do2DVertical(Ctx &c)
{
    Enc *s = c.s;
    putCode(c, kT4VertCodes[s->a1 - s->b1 + 3]);
    s->a0 = s->a1;
    s->white ^= 1;
    s->state = s->a1 < s->width ? E_2D_POS : E_EOL;
    return s->full ? STOP : GO;
}

template <class O> Step do2DHorizontal(Ctx &c)
{
    Enc *s = c.s;
    int32_t first = s->a1 - (s->a0 < 0 ? 0 : s->a0);
    s->white ^= 1; // the run a1a2 has the other colour
    int32_t second = readRun<O>(c);
    s->white ^= 1;
    s->p += second;
    int32_t a2 = s->p < s->width ? s->p : s->width;
    putCode(c, kT4HorizCode);
    putRun(c, first, !s->white);
    putRun(c, a2 - s->a1, s->white);
    s->a0 = a2;
    s->state = a2 < s->width ? E_2D_POS : E_EOL;
    return s->full ? STOP : GO;
}

Step doEndOfLine(Ctx &c)
{
    Enc *s = c.s;
    if (s->coding == FF_CODING_MMR)
        c.blk->eolCount++;
    else
        writeEol(c, false);
    s->state = E_COMPLETE;
    return s->full ? STOP : GO;
}

template <class O> Step doCompleteLine(Ctx &c)
{
    Enc *s = c.s;
    FFCoderBlock *blk = c.blk;
    if (s->p > s->width)
        errorReport(c, FFR_ENC_COMPLETE_LONG, blk->lineCount, uint32_t(s->p));
    s->white = 1;
    s->p = 0;
    s->a0 = -1;
    s->a1 = 0;
    blk->lineCount++;
    s->state = s->coding == FF_CODING_MH ? E_1D : s->coding == FF_CODING_MR ? E_METHOD : E_2D_POS;
    s->lineActive = 0;
    FFBuffer *ib = blk->in->buffer;
    if (s->coding != FF_CODING_MH) {
        if (s->refBuf) {
            FFBufferRelease(blk->pool, s->refBuf);
            s->refBuf = nullptr;
        }
        if (!blk->endOfInput) {
            FFBufferLock(ib);
            s->refBuf = ib;
            s->refUnits = s->inEnd;
            s->refFirst = s->lineFirst;
        }
    }
    t4WalkInit<O>(&s->walk, refData(s), s->refUnits, s->refBuf ? s->refFirst : 0);
    ib->read = uint32_t(s->rd.idx) * 32;
    blk->status = ePixelRequestCompleted;
    return STOP;
}

bool copyPending(Ctx &c)
{
    Enc *s = c.s;
    uint32_t n = 0;
    while (n < s->pendingN && s->written < s->cap)
        c.out[s->written++] = s->pending[n++];
    memmove(s->pending, s->pending + n, s->pendingN - n);
    s->pendingN = uint8_t(s->pendingN - n);
    return s->pendingN == 0;
}

void handOverFull(Ctx &c)
{
    FFBuffer *ob = c.blk->out->buffer;
    ob->fill = c.s->cap * 8;
    if (c.blk->out->bitOrder == 1)
        ReverseBitOrder(c.out, ob->fill);
    c.blk->status = eOutofOutputSpace;
}

void finishPage(Ctx &c)
{
    Enc *s = c.s;
    FFBuffer *ob = c.blk->out->buffer;
    ob->fill = s->written * 8 - s->padBits;
    if (c.blk->out->bitOrder == 1)
        ReverseBitOrder(c.out, ob->fill);
    if (s->refBuf) {
        FFBufferRelease(c.blk->pool, s->refBuf);
        s->refBuf = nullptr;
    }
    s->eopDone = 1;
    c.blk->status = ePixelRequestCompleted;
}

void endOfPage(Ctx &c)
{
    Enc *s = c.s;
    if (!s->eopStarted) {
        s->eopStarted = 1;
        s->eopLeft = s->coding == FF_CODING_MMR ? 2 : 5;
        if (s->coding == FF_CODING_MR)
            putBits(c, 1, 1);
    }
    while (s->eopLeft > 0) {
        writeEol(c, s->coding == FF_CODING_MR);
        s->eopLeft--;
        if (s->full) {
            handOverFull(c);
            return;
        }
    }
    if (s->regBits) {
        uint32_t bytes = (s->regBits + 7) / 8;
        s->padBits = uint8_t(bytes * 8 - s->regBits);
        flushWord(c, int(bytes));
        if (s->full && s->pendingN) {
            handOverFull(c);
            return;
        }
    }
    finishPage(c);
}

// The line's coding, until an operation says stop.
template <class O> void runStates(Ctx &c)
{
    Enc *s = c.s;
    FFCoderBlock *blk = c.blk;
    if (!s->lineActive)
        startInputLine<O>(c);
    blk->status = 0;
    Step step = GO;
    while (step == GO) {
        switch (s->state) {
        case E_METHOD:
            step = doGetEncodeMethod(c);
            break;
        case E_1D:
            step = do1DEncode<O>(c);
            break;
        case E_2D_POS:
            step = do2DGetPositions<O>(c);
            break;
        case E_2D_PASS:
            step = do2DPass<O>(c);
            break;
        case E_2D_VERT:
            step = do2DVertical(c);
            break;
        case E_2D_HORIZ:
            step = do2DHorizontal<O>(c);
            break;
        case E_EOL:
            step = doEndOfLine(c);
            break;
        default:
            step = doCompleteLine<O>(c);
            break;
        }
    }
}

} // namespace

extern "C" {

bool bRL2ALLMModInit(uint32_t size) { return size >= 180 && size >= sizeof(Enc); }

void vRL2ALLMInit(void *state, uint32_t)
{
    Enc *s = static_cast<Enc *>(state);
    memset(s, 0, sizeof *s);
    s->firstCall = 1;
    s->white = 1;
    s->a0 = -1;
    s->kCount = -1;
}

void vRL2ALLM(void *state, FFCoderBlock *blk)
{
    Enc *s = static_cast<Enc *>(state);
    Ctx c = {s, blk, nullptr, nullptr, nullptr};
    FFStream *out = blk->out;
    if (!out || !out->buffer || !out->buffer->data || !blk->in) {
        blk->status = eOutofOutputSpace;
        return;
    }
    FFBuffer *ob = out->buffer;
    c.out = ob->data;
    s->written = ob->fill / 8;
    s->cap = ob->size / 8;
    s->full = s->written >= s->cap;
    if (s->firstCall) {
        s->firstCall = 0;
        s->coding = uint8_t(out->coding > FF_CODING_MMR ? FF_CODING_MMR : out->coding);
        s->width = int32_t(FFGetPixelWidth(out));
        const IntBufHandler *h = blk->in->ibh ? blk->in->ibh : FFPickIntBufHandler(blk->form);
        s->mixed = h == GetAccessPointerMix();
        memset(s->whiteLine, 0, sizeof s->whiteLine);
        int cur = s->width > 0 ? h->PutRunLength(s->whiteLine, 0, s->width, 1) : 0;
        s->refUnits = h->GetUnitCount(&s->ictx, cur);
        if (s->mixed)
            t4WalkInit<ffrb::MixOps>(&s->walk, s->whiteLine, s->refUnits);
        else
            t4WalkInit<ffrb::RleOps>(&s->walk, s->whiteLine, s->refUnits);
        if (s->written < s->cap)
            c.out[s->written] = 0;
        blk->eolCount = 0;
        if (s->coding == FF_CODING_MH) {
            writeEol(c, false);
            s->state = E_1D;
        } else if (s->coding == FF_CODING_MR) {
            writeEol(c, true);
            s->kReload = out->resCode == 0 ? 1 : 3;
            s->kCount = int8_t(s->kReload);
            s->state = E_1D;
        } else {
            s->state = E_2D_POS;
        }
    }
    c.h = s->mixed ? GetAccessPointerMix() : GetAccessPointerRle();
    if (s->pendingN) {
        if (!copyPending(c)) {
            handOverFull(c);
            return;
        }
        s->full = s->written >= s->cap;
        if (s->eopDone || (s->eopStarted && s->eopLeft == 0 && s->regBits == 0)) {
            finishPage(c);
            return;
        }
    }
    if (s->eopDone) {
        ob->fill = s->written * 8;
        blk->status = ePixelRequestCompleted;
        return;
    }
    if (s->full) {
        handOverFull(c);
        return;
    }
    if (blk->endOfInput && !s->lineActive) {
        endOfPage(c);
        return;
    }
    FFBuffer *ib = blk->in->buffer;
    if (!ib || !ib->data || s->width <= 0) {
        ob->fill = s->written * 8;
        blk->status = ePixelRequestCompleted;
        return;
    }
    c.in = ib->data;
    if (s->mixed)
        runStates<ffrb::MixOps>(c);
    else
        runStates<ffrb::RleOps>(c);
    if (blk->status != ePixelRequestCompleted) {
        // Stopped inside a line on a full buffer.
        handOverFull(c);
        return;
    }
    // A completed line on a full buffer: the next call hands the buffer
    // over before it takes the next line.
    ob->fill = s->written * 8;
}

} // extern "C"
