// The MH, MR and MMR decoder: ITU-T T.4 one- and two-dimensional coding and
// T.6 coding into lines of runs, one line per completed call.
//
// The decoder is a resumable state machine: every partial code stays in its
// 32-bit bit register and every partial line in its output buffer, so it
// stops whenever the input buffer is used up and goes on at the same bit
// with the next buffer. Codes are decoded by one table lookup on the top
// bits of the register (12 bits for white, 13 for black, 7 for the
// two-dimensional modes). Lines of the wrong length or with invalid codes
// are counted as bad lines and repeated, dropped or repaired by the stage's
// bad-line treatment; an MMR page with a bad line is abandoned, since T.6
// has no EOL to resynchronise on.
#include <cstring>
#include <type_traits>

#include "ff_t4.h"

namespace {

enum DecState : uint8_t {
    S_1D = 0,
    S_WHITE = 1, // kept for the table's shape: single lookups never split a code
    S_BLACK = 2,
    S_2D = 3,
    S_EOL = 4,
    S_METHOD = 5,
    S_ADDRUN = 6,
    S_COMPLETE = 7,
    S_NEXTRUN = 8,
    S_FIRST_EOL = 9,
};

struct Dec {
    uint8_t state;
    uint8_t method; // S_1D or S_2D
    uint8_t coding;
    uint8_t firstCall;
    uint8_t inNeeded;
    uint8_t goodLine;
    uint8_t lineBad; // 1: bad; 2: bad with pixels decoded (a bad line even at a0 0)
    uint8_t merge;
    uint8_t lineStart;
    uint8_t horiz; // runs of a horizontal mode still to read
    uint8_t pass;
    uint8_t endOfPage;
    uint8_t refuse2D;
    uint8_t abandoned;
    uint8_t white;
    uint8_t eolLimit;
    uint8_t errReports;
    uint8_t eolCounted;
    uint8_t treat;
    uint8_t mixed;
    int32_t lineNo;
    int32_t burst;
    int32_t width;
    // bit reader
    uint32_t byteIdx;
    uint32_t bitsLeft;
    uint32_t reg;
    uint32_t regBits;
    // output
    int32_t capacity;
    int32_t cursor;
    IntBufContext wctx;
    // reference line
    FFBuffer *refBuf;
    int32_t refUnits;
    T4RefWalk walk;
    uint32_t whiteLine[3];
    // line
    int32_t a0;
    int32_t run;
    int32_t passLen;
    int32_t b1Search;
    int32_t lastLen;
    uint32_t zeros;
    uint32_t eols;
    // The changing elements (ITU-T T.4 4.2.1.3.1) of the line being decoded
    // and of its reference line, as positions: the b1/b2 search of
    // two-dimensional coding walks an array instead of reading the
    // reference line's run buffer back. A line's array is kept at the top
    // of its own output buffer, growing down towards its runs, so it
    // travels with the line that becomes the reference and each decoder
    // has its own. Only a good line recorded whole becomes an array
    // reference; one that was repaired, repeated or cut, or whose changes
    // met its runs, is read from its buffer.
    int32_t ceN;    // changes recorded on the line being decoded
    int32_t ceRefN; // changes of the reference line's array; -1: none
    int32_t ceIdx;  // the b1 search's place in the reference array
    uint8_t ceRec;  // the line is being recorded
    uint8_t ceBlack; // the colour after the last change recorded
    uint16_t ceWhite[3]; // the white line's array: its three end marks
};
static_assert(sizeof(Dec) <= 176, "the decoder's state fits its 176 bytes");

// Units kept free between a line's runs and its changes: a run written
// after its change is recorded takes up to three units past the cursor.
constexpr int32_t kCeMargin = 8;

// The end of a buffer's data as 16-bit slots: element k of the array the
// line in it holds is at top[-1 - k], its three end marks after the last.
inline uint16_t *ceTop(FFBuffer *b) { return reinterpret_cast<uint16_t *>(b->data) + b->size / 16; }

inline const uint16_t *ceRefTop(const Dec *s) { return s->refBuf ? ceTop(s->refBuf) : s->ceWhite + 3; }

// A line begins; with whiteReference its reference is the white line.
inline void ceLineStart(Dec *s, bool whiteReference)
{
    s->ceRec = 0;
    s->ceIdx = 0;
    s->ceN = 0;
    s->ceBlack = 0;
    if (s->coding == FF_CODING_MH || s->width <= 0 || s->width > 0xFFFF)
        return;
    if (whiteReference) {
        for (uint16_t &w : s->ceWhite)
            w = uint16_t(s->width);
        s->ceRefN = 0;
    }
    s->ceRec = 1;
}

struct Ctx {
    Dec *s;
    FFCoderBlock *blk;
    const IntBufHandler *h;
    const uint8_t *in;
    void *out;
    uint16_t *ceTop;     // the top of the output buffer
    int32_t ceSlots;     // its size in 16-bit slots
    int32_t slotsPerUnit; // 1 run-length form, 2 mixed form
};

// A run of `len` pixels from a0 decoded: a change where its colour differs.
inline void ceRecord(Ctx &c, int32_t a0, int32_t len, uint8_t black)
{
    Dec *s = c.s;
    if (len <= 0 || black == s->ceBlack)
        return;
    int32_t n = s->ceN;
    if ((s->cursor + kCeMargin) * c.slotsPerUnit + n + 4 > c.ceSlots) {
        s->ceRec = 0;
        return;
    }
    c.ceTop[-1 - n] = uint16_t(a0);
    s->ceN = n + 1;
    s->ceBlack = black;
}

// The completed line becomes the reference: as an array when it was good
// and recorded whole, else read from its buffer.
inline void ceLineDone(Ctx &c, bool good)
{
    Dec *s = c.s;
    if (good && s->ceRec && (s->cursor + kCeMargin) * c.slotsPerUnit + s->ceN + 4 <= c.ceSlots) {
        for (int k = 0; k < 3; k++)
            c.ceTop[-1 - s->ceN - k] = uint16_t(s->width);
        s->ceRefN = s->ceN;
    } else {
        s->ceRefN = -1;
    }
}

// b1 and b2 from the array: the first change after pos whose colour is not
// curBlack's, and the change after it. pos never moves back on a line.
inline void ceFindB1B2(Dec *s, int32_t pos, int curBlack, int32_t *b1, int32_t *b2)
{
    const uint16_t *e = ceRefTop(s) - 1;
    int32_t n = s->ceRefN;
    int32_t i = s->ceIdx;
    while (i < n && int32_t(e[-i]) <= pos)
        i++;
    s->ceIdx = i;
    // Changes at even indices are to black, at odd ones to white.
    if ((i & 1) != curBlack)
        i++;
    *b1 = e[-i];
    *b2 = e[-i - 1];
}

enum Step { STOP, GO };

inline const void *refData(const Dec *s) { return s->refBuf ? static_cast<const void *>(s->refBuf->data) : static_cast<const void *>(s->whiteLine); }

inline void consume(Dec *s, uint32_t n)
{
    s->reg = n >= 32 ? 0 : s->reg << n;
    s->regBits -= n;
}

// Load input bytes below the register's valid bits; true when n bits are
// there. At the end of the input with the end-of-input flag set, the bits
// below the data are zeros closed by a 1 (two 1s for MR): an EOL that
// completes the last line.
inline bool need(Ctx &c, uint32_t n)
{
    Dec *s = c.s;
    while (s->regBits <= 24 && s->bitsLeft >= 8) {
        s->reg |= uint32_t(c.in[s->byteIdx++]) << (24 - s->regBits);
        s->regBits += 8;
        s->bitsLeft -= 8;
    }
    if (s->bitsLeft > 0 && s->bitsLeft < 8 && s->regBits + s->bitsLeft <= 32) {
        uint32_t k = s->bitsLeft;
        uint32_t b = uint32_t(c.in[s->byteIdx++]) >> (8 - k);
        s->reg |= b << (32 - s->regBits - k);
        s->regBits += k;
        s->bitsLeft = 0;
    }
    if (s->regBits >= n)
        return true;
    if (s->bitsLeft == 0 && c.blk->endOfInput) {
        s->reg |= s->coding == FF_CODING_MR ? 3u : 1u;
        s->regBits = 32;
        if (!s->goodLine)
            c.blk->badLines = 1;
        return true;
    }
    s->inNeeded = 1;
    return false;
}

void errorReport(Ctx &c, uint32_t text, uint32_t a, uint32_t b)
{
    if (c.s->errReports >= 5)
        return;
    c.s->errReports++;
    CoderReport(c.blk, 0, text, a & 0xFFFF, b & 0xFFFF);
}

void releaseRef(Ctx &c)
{
    if (c.s->refBuf) {
        FFBufferRelease(c.blk->pool, c.s->refBuf);
        c.s->refBuf = nullptr;
    }
}

void storeMarks(Ctx &c)
{
    FFBuffer *ib = c.blk->in ? c.blk->in->buffer : nullptr;
    if (ib) {
        uint32_t r = c.s->byteIdx * 8;
        ib->read = r < ib->fill ? r : ib->fill;
    }
    FFBuffer *ob = c.blk->out->buffer;
    if (ob)
        ob->unitCount = uint32_t(c.s->cursor);
}

// Zeros then a 1: the EOL of T.4 when more than 10 zeros precede the 1.
enum EolResult { EOL_NEED, EOL_FOUND, EOL_ONE };
EolResult searchEol(Ctx &c)
{
    Dec *s = c.s;
    for (;;) {
        if (!need(c, 1))
            return EOL_NEED;
        uint32_t lz = s->reg ? uint32_t(__builtin_clz(s->reg)) : 32;
        if (lz >= s->regBits) {
            s->zeros += s->regBits;
            consume(s, s->regBits);
            continue;
        }
        s->zeros += lz;
        consume(s, lz + 1);
        bool eol = s->zeros > 10;
        s->zeros = 0;
        return eol ? EOL_FOUND : EOL_ONE;
    }
}

void resetLine(Dec *s)
{
    s->run = 0;
    s->state = S_METHOD;
    s->horiz = 0;
    s->pass = 0;
    s->passLen = 0;
    s->white = 1;
    s->b1Search = -1;
    s->merge = 0;
    s->lineBad = 0;
}

template <class O> void restartLineInBuffer(Ctx &c)
{
    Dec *s = c.s;
    O::MemSet(c.out, 0, 3);
    s->cursor = 0;
    O::InitEmptyIntBufContext(&s->wctx);
    s->lineStart = 1;
    s->a0 = 0;
}

void endPage(Ctx &c)
{
    Dec *s = c.s;
    releaseRef(c);
    FFBuffer *ib = c.blk->in ? c.blk->in->buffer : nullptr;
    if (ib)
        s->byteIdx = (ib->fill + 7) / 8;
    s->bitsLeft = 0;
    s->endOfPage = 1;
    s->inNeeded = 1;
    s->reg = 0;
    s->regBits = 0;
    c.blk->status = eOutofInputData;
}

void abandonPage(Ctx &c)
{
    Dec *s = c.s;
    c.blk->endOfPage = 1;
    c.blk->badLines = FF_BADLINES_MMR_ABANDONED;
    c.blk->status = eOutofInputData;
    s->inNeeded = 1;
    s->abandoned = 1;
    releaseRef(c);
}

Step doFind1stEol(Ctx &c)
{
    for (;;) {
        EolResult r = searchEol(c);
        if (r == EOL_NEED)
            return STOP;
        if (r == EOL_FOUND) {
            c.s->state = S_METHOD;
            return GO;
        }
    }
}

Step doEndOfLine(Ctx &c)
{
    Dec *s = c.s;
    if (!s->eolCounted) {
        s->eols++;
        s->eolCounted = 1;
        if (s->eols >= s->eolLimit) {
            s->eolCounted = 0;
            endPage(c);
            return STOP;
        }
    }
    for (;;) {
        EolResult r = searchEol(c);
        if (r == EOL_NEED)
            return STOP;
        if (r == EOL_ONE) {
            if (!s->lineBad)
                s->lineBad = 1;
            continue;
        }
        s->eolCounted = 0;
        s->state = S_COMPLETE;
        return GO;
    }
}

Step doGetDecodeMethod(Ctx &c)
{
    Dec *s = c.s;
    if (s->coding == FF_CODING_MH || s->horiz) {
        if (s->coding == FF_CODING_MH)
            s->method = S_1D;
        s->state = S_1D;
        return GO;
    }
    if (s->coding == FF_CODING_MMR) {
        s->method = S_2D;
        s->state = S_2D;
        return GO;
    }
    if (!need(c, 1))
        return STOP;
    uint32_t tag = s->reg >> 31;
    consume(s, 1);
    if (tag) {
        s->method = S_1D;
        s->refuse2D = 0;
        s->state = S_1D;
        return GO;
    }
    s->method = S_2D;
    if (s->refuse2D) {
        s->lineBad = 1;
        s->zeros = 0;
        s->eols = 0;
        s->state = S_EOL;
        return GO;
    }
    s->state = S_2D;
    return GO;
}

template <class O> Step doAddRun(Ctx &c);
Step doNextRunSetup(Ctx &c);

// After a run is decoded: add it and set up the next one in the same step,
// so that a line of runs stays in one state's loop. True to go on here.
template <class O> inline bool addRunInline(Ctx &c, uint8_t here, Step *step)
{
    *step = doAddRun<O>(c);
    if (*step == STOP || c.s->state != S_NEXTRUN)
        return false;
    doNextRunSetup(c);
    *step = GO;
    return c.s->state == here;
}

// Adds a make-up or terminating code's length to the run being read. A run
// reaching past the line's end makes the line bad at once, so no number of
// make-up codes can take the total past 32 bits.
inline bool addCode(Ctx &c, uint32_t run)
{
    Dec *s = c.s;
    s->run += int32_t(run);
    if (s->run <= s->width - s->a0)
        return true;
    CoderReport(c.blk, 1, FFR_DEC_ADDRUN, uint32_t(s->run) & 0xFFFF, uint32_t(s->a0) & 0xFFFF);
    s->lineBad = 2;
    s->zeros = 0;
    s->state = S_EOL;
    return false;
}

template <class O> inline void writeRun(Ctx &c, int32_t run);

// A whole one-dimensional run of colour W (1 white; make-up codes and the
// terminating code) from the top of a 64-bit register holding rb bits:
// false, nothing taken, when it is not there whole, an EOL begins, a code is
// no code or the run passes `room`. (Where an EOL begins, the eight zeros of
// white or the thirteen of black, the tables hold no code or the EOL.)
template <uint32_t W> inline bool peekRun(uint64_t r, uint32_t rb, uint32_t *used, int32_t room, int32_t *out)
{
    uint32_t u = 0;
    int32_t run = 0;
    for (;;) {
        if (u + 13 > rb)
            return false;
        uint64_t top = r << u;
        uint32_t e = W ? kT4WhiteLookup[top >> 52] : kT4BlackLookup[top >> 51];
        uint32_t l = e & 15, v = e >> 4;
        if (l == 0 || v == T4_LOOKUP_EOL)
            return false;
        u += l;
        run += int32_t(v);
        if (run > room)
            return false;
        if (v < 64)
            break;
    }
    *used = u;
    *out = run;
    return true;
}

// The end of a fast loop: whole bytes loaded beyond the 32-bit register go
// back to the input (never before where the loop began), and the state
// machine takes over at the same bit, position and colour.
inline void storeFast(Dec *s, uint64_t r, uint32_t rb, uint32_t byteIdx, uint32_t bitsLeft, uint32_t startBytes,
                      int32_t a0, uint32_t white)
{
    if (rb > 32) {
        uint32_t k = (rb - 32 + 7) / 8;
        if (k > byteIdx - startBytes)
            k = byteIdx - startBytes;
        byteIdx -= k;
        bitsLeft += 8 * k;
        rb -= 8 * k;
    }
    r = rb ? r & (~uint64_t(0) << (64 - rb)) : 0;
    s->reg = uint32_t(r >> 32);
    s->regBits = rb;
    s->byteIdx = byteIdx;
    s->bitsLeft = bitsLeft;
    s->a0 = a0;
    s->white = uint8_t(white);
}

// A fast loop's register refill: whole bytes below its rb valid bits until
// more than 56 are there. With 8 bytes left they come in one big-endian
// load; the bits of that load below the new rb are the input's next bits,
// which the next load puts there again (only bits above rb are ever read,
// and storeFast clears the rest).
inline void refill(const uint8_t *in, uint64_t &r, uint32_t &rb, uint32_t &byteIdx, uint32_t &bitsLeft)
{
    if (bitsLeft >= 64) {
        // No branch on rb: with more than 56 bits there, no byte is taken
        // and the bits the load adds lie below rb.
        uint64_t w;
        memcpy(&w, in + byteIdx, sizeof w);
        w = __builtin_bswap64(w);
        r |= rb >= 64 ? 0 : w >> (rb & 63);
        uint32_t k = (64 - rb) >> 3;
        byteIdx += k;
        rb += 8 * k;
        bitsLeft -= 8 * k;
        return;
    }
    while (rb <= 56 && bitsLeft >= 8) {
        r |= uint64_t(in[byteIdx++]) << (56 - rb);
        rb += 8;
        bitsLeft -= 8;
    }
}

// A fast loop's output side in locals: the line buffer's cursor and the
// recorder of the line's changes. Zero-length runs and joins go through
// writeRun with the state written back first.
template <class O> struct FastOut {
    static constexpr bool kMixed = std::is_same<O, ffrb::MixOps>::value;
    static constexpr int32_t kSlots = kMixed ? 2 : 1; // 16-bit slots per unit
    Ctx &c;
    int32_t cursor;
    int32_t n;
    // The last cursor * slots + n from which a loop's step (two runs, each
    // taking a unit and a change at most) leaves the line buffer room for
    // its runs and changes: the last cursor from which a run is written,
    // and the recorder's margin between runs and changes.
    int32_t fullAt;
    uint8_t rec, black, lineStart, merge;
    uint32_t unit; // mixed form: the unit at the cursor, as written
    explicit FastOut(Ctx &cc, int32_t limit)
        : c(cc), cursor(cc.s->cursor), n(cc.s->ceN), fullAt(0), rec(cc.s->ceRec), black(cc.s->ceBlack),
          lineStart(cc.s->lineStart), merge(cc.s->merge), unit(0)
    {
        const int32_t recLimit = cc.ceSlots - 4 - kCeMargin * kSlots - 2 * kSlots - 2;
        fullAt = limit * kSlots < recLimit ? limit * kSlots : recLimit;
        reload();
    }
    // No room for another step here: the state machine goes on.
    inline bool full() const { return cursor * kSlots + n > fullAt; }
    // After the units were written by other means.
    inline void reload()
    {
        if (kMixed)
            unit = static_cast<const uint32_t *>(c.out)[cursor];
    }
    // PutRunLength of the mixed form (a run of at least 1) with the cursor's
    // unit kept in a register and stored once the next run takes the next
    // unit (or the loop ends: flush): the same units in the buffer at the
    // end.
    inline void putMixed(int32_t run, uint32_t white)
    {
        typedef ffrb::MixOps M;
        uint32_t *u = static_cast<uint32_t *>(c.out);
        uint32_t ones = white ? 0 : M::ones(run);
        uint32_t fresh = run > M::kPixMax ? M::mkRun(run, !white) : M::mkPix(run, ones);
        if (!M::isPix(unit) && M::runLen(unit) == 0) {
            // An empty run unit (the start of a line) is reused.
            unit = fresh;
            return;
        }
        // The run joins the pixel unit, or it takes the next unit and the
        // one after that is cleared; chosen without a branch.
        bool join = M::isPix(unit) && M::pixN(unit) + run <= M::kPixMax;
        uint32_t joined = M::mkPix(M::pixN(unit) + run, (M::pixBits(unit) << (run & 31)) | ones);
        uint32_t *after = u + cursor + 2;
        u[cursor] = unit;
        *after = join ? *after : 0;
        cursor += join ? 0 : 1;
        unit = join ? joined : fresh;
    }
    // The unit in the register to the buffer.
    inline void flush()
    {
        if (kMixed)
            static_cast<uint32_t *>(c.out)[cursor] = unit;
    }
    // A run of len from a0 decoded: a change recorded where its colour
    // differs. The room was seen before the step (full). recordIf is for a
    // loop that chose once whether the line is recorded (Rec); a change it
    // records after a joined run cleared rec is never read (the line is no
    // array reference then).
    template <bool Rec> inline void recordIf(int32_t a0, int32_t len, uint32_t runBlack)
    {
        if (!Rec || len <= 0 || runBlack == black)
            return;
        c.ceTop[-1 - n] = uint16_t(a0);
        n++;
        black = uint8_t(runBlack);
    }
    inline void record(int32_t a0, int32_t len, uint32_t runBlack)
    {
        if (rec)
            recordIf<true>(a0, len, runBlack);
    }
    inline void write(int32_t run, uint32_t white)
    {
        if (run != 0 && !merge) {
            if (kMixed)
                putMixed(run, white);
            else
                cursor = O::PutRunLength(c.out, cursor, run, int(white));
        } else {
            writeJoin(run, white);
        }
        lineStart = 0;
    }
    // A zero-length run or the run after one: writeRun with the state
    // written back first. A joined run ends the line's use as a copy
    // source (writeRun clears ceRec; it leaves ceN and ceBlack alone).
    void writeJoin(int32_t run, uint32_t white)
    {
        Dec *s = c.s;
        flush();
        s->cursor = cursor;
        s->white = uint8_t(white);
        s->lineStart = lineStart;
        s->merge = merge;
        writeRun<O>(c, run);
        cursor = s->cursor;
        merge = s->merge;
        rec = s->ceRec;
        reload();
    }
    inline void store()
    {
        Dec *s = c.s;
        flush();
        s->cursor = cursor;
        s->ceN = n;
        s->ceRec = rec;
        s->ceBlack = black;
        s->lineStart = lineStart;
        s->merge = merge;
    }
};

// The runs of a one-dimensional line with the bit register and a0 in
// locals, while 8 bytes of input are left and the line buffer has room; a
// run is taken whole or left, at the same bit, to the state machine (an EOL,
// a code that is no code, a run past the line's end).
template <class O> void fast1D(Ctx &c)
{
    Dec *s = c.s;
    if (s->horiz || s->run != 0 || s->passLen > 0 || s->bitsLeft < 64)
        return;
    const uint8_t *in = c.in;
    uint64_t r = uint64_t(s->reg) << 32;
    uint32_t rb = s->regBits;
    uint32_t byteIdx = s->byteIdx, bitsLeft = s->bitsLeft;
    const uint32_t startBytes = byteIdx;
    int32_t a0 = s->a0;
    uint32_t white = s->white;
    const int32_t width = s->width;
    const int32_t limit = s->capacity - 4;
    const bool twoD = s->coding != FF_CODING_MH;
    bool moved = false;
    FastOut<O> o(c, limit);
    for (;;) {
        refill(in, r, rb, byteIdx, bitsLeft);
        if (rb < 40 || o.full())
            break;
        uint32_t used = 0;
        int32_t run;
        if (!(white ? peekRun<1>(r, rb, &used, width - a0, &run) : peekRun<0>(r, rb, &used, width - a0, &run)))
            break;
        r <<= used;
        rb -= used;
        o.record(a0, run, !white);
        a0 += run;
        o.write(run, white);
        white ^= 1;
        moved = true;
    }
    o.store();
    storeFast(s, r, rb, byteIdx, bitsLeft, startBytes, a0, white);
    if (moved) {
        s->eols = 0;
        if (twoD)
            s->b1Search = a0;
    }
}

// The runs of an MH line, white and black in turn, with the bit register,
// the room left on the line and the output in locals; the register is
// filled to more than 56 bits before each run, 8 input bytes loaded at
// once while 8 are left (no single code needs more than 13 bits). A run is
// taken whole or left, at the same bit, to the state machine: an EOL, a
// code that is no code, a run past the line's end, a zero run inside the
// line (joined to the next), the end of the input or of the line buffer.
//
// The mixed form keeps the unit at the cursor in a register and builds it
// without a branch on the run (joined to a pixel unit with room, or a new
// pixel or run unit), storing a unit when the next one begins. The buffer
// ends with the units PutRunLength writes: the units up to the cursor and,
// once the cursor has moved, the zero unit after it.
template <class O> struct MhLoop {
    static constexpr bool kMixed = std::is_same<O, ffrb::MixOps>::value;
    typedef typename std::conditional<kMixed, uint32_t, uint16_t>::type Unit;
    uint64_t r;
    uint32_t rb;
    const uint8_t *p;     // the next input byte
    int32_t room;         // pixels left on the line
    Unit *cur;            // the unit at the cursor
    uint32_t unit;        // mixed form: the unit at the cursor, as written
    const uint8_t *const pLast; // the last byte 8 bytes may be loaded from
    Unit *const base;
    Unit *const entry;
    Unit *const last;     // the last cursor from which a run is written here
    const int32_t room0;
    const bool lineStart0;
    explicit MhLoop(const Ctx &c)
        : r(uint64_t(c.s->reg) << 32), rb(c.s->regBits), p(c.in + c.s->byteIdx), room(c.s->width - c.s->a0),
          cur(static_cast<Unit *>(c.out) + c.s->cursor), unit(0), pLast(p + c.s->bitsLeft / 8 - 8),
          base(static_cast<Unit *>(c.out)), entry(cur), last(base + (c.s->capacity - 4)), room0(room),
          lineStart0(c.s->lineStart != 0)
    {
        if (kMixed)
            unit = *cur;
    }
    bool moved() const { return cur != entry || room != room0; }
    // A run of at least 1 pixel, of colour W (1 white). MayBeEmpty: the
    // unit at the cursor may still be the empty run unit of a line's start
    // (the first two steps of a call), which the run takes over.
    template <uint32_t W, bool MayBeEmpty> inline void put(uint32_t n)
    {
        if (!kMixed) {
            cur[0] = Unit(n);
            cur[1] = 0;
            cur++;
            return;
        }
        const uint32_t kPixMax = uint32_t(ffrb::MixOps::kPixMax);
        // The pixel unit's count field is n << 1; a black run's n ones go
        // in as the newest pixels, bit 6 up (right only for a run that
        // fits a pixel unit, the one case they are used in).
        const uint32_t n2 = n << 1;
        const uint32_t onesHi = W ? 1u : ((~0u >> ((32 - n) & 31)) << 6) | 1u;
        const uint32_t fresh = n > kPixMax ? (n << 2) | (W ? 0u : 2u) : onesHi | n2;
        if (MayBeEmpty && (unit & ~2u) == 0) {
            unit = fresh;
            return;
        }
        // The run joins the pixel unit, or it takes the next unit; chosen
        // without a branch.
        const uint32_t total2 = (unit & 62u) + n2;
        const uint32_t join = (unit & 1u) & uint32_t(total2 <= 2 * kPixMax);
        const uint32_t joined = ((unit & ~63u) << (n & 31)) | onesHi | total2;
        // Stored whether it stays or not: a unit that stays is stored again.
        *cur = Unit(unit);
        cur += join ^ 1;
        unit = join ? joined : fresh;
    }
    template <uint32_t W, bool MayBeEmpty> inline bool step()
    {
        // A refill at every white run costs less than a branch on the bits
        // left (it is taken or not in no pattern). After it the register
        // holds 57 bits, and the black run that follows finds the 13 its
        // first code needs unless the white one took make-up codes.
        if (W || rb < 13) {
            if (p > pLast)
                return false;
            uint64_t w;
            memcpy(&w, p, sizeof w);
            r |= rb >= 64 ? 0 : __builtin_bswap64(w) >> (rb & 63);
            const uint32_t k = (64 - rb) >> 3;
            p += k;
            rb += 8 * k;
        }
        if (cur > last)
            return false;
        // The first code needs no test of the register: it holds 13 bits.
        uint32_t e = W ? kT4WhiteLookup[r >> 52] : kT4BlackLookup[r >> 51];
        // No code (0) and the EOL (run 0xFFF) in one test.
        if (uint16_t(e - 1) >= uint16_t((T4_LOOKUP_EOL << 4) - 1))
            return false;
        uint32_t u = e & 15, run = e >> 4;
        while ((e >> 4) >= 64) {
            // Make-up codes: the terminating code follows.
            if (u + 13 > rb)
                return false;
            const uint64_t top = r << u;
            e = W ? kT4WhiteLookup[top >> 52] : kT4BlackLookup[top >> 51];
            if (uint16_t(e - 1) >= uint16_t((T4_LOOKUP_EOL << 4) - 1))
                return false;
            u += e & 15;
            run += e >> 4;
        }
        if (int32_t(run) > room)
            return false;
        if (run != 0) {
            put<W, MayBeEmpty>(run);
        } else {
            // A zero run only at the start of a line that begins black:
            // the white zero unit stays, the black run goes in the next.
            if (!lineStart0 || moved())
                return false;
            if (kMixed)
                *cur = Unit(unit);
            cur = base + 1;
            if (kMixed)
                unit = *cur;
        }
        r <<= u;
        rb -= u;
        room -= int32_t(run);
        return true;
    }
};

template <class O> __attribute__((noinline)) void fastMH(Ctx &c)
{
    Dec *s = c.s;
    if (s->run != 0 || s->merge || s->bitsLeft < 64)
        return;
    MhLoop<O> l(c);
    uint32_t white = s->white;
    // The first two steps may meet the empty unit of a line's start (a
    // zero run is taken only as the first step); the others never do.
    bool first = true;
    if (!white) {
        if (l.template step<0, true>()) {
            white = 1;
            first = false;
        }
    }
    if (white && l.template step<1, true>()) {
        if (!(first ? l.template step<0, true>() : l.template step<0, false>())) {
            white = 0;
        } else {
            for (;;) {
                if (!l.template step<1, false>())
                    break;
                if (!l.template step<0, false>()) {
                    white = 0;
                    break;
                }
            }
        }
    }
    if (MhLoop<O>::kMixed) {
        *l.cur = typename MhLoop<O>::Unit(l.unit);
        if (l.cur != l.entry)
            l.cur[1] = 0;
    }
    const bool moved = l.moved();
    s->cursor = int32_t(l.cur - l.base);
    if (moved)
        s->lineStart = 0;
    const uint32_t taken = uint32_t(l.p - (c.in + s->byteIdx));
    storeFast(s, l.r, l.rb, s->byteIdx + taken, s->bitsLeft - 8 * taken, s->byteIdx, s->width - l.room, white);
    if (moved)
        s->eols = 0;
}

template <class O> Step do1DDecode(Ctx &c)
{
    Dec *s = c.s;
    if (s->coding == FF_CODING_MH)
        fastMH<O>(c);
    else
        fast1D<O>(c);
    for (;;) {
        if (s->white) {
            if (!need(c, 12))
                return STOP;
            if ((s->reg >> 24) == 0) { // eight zeros: an EOL begins
                s->zeros = 8;
                consume(s, 8);
                s->state = S_EOL;
                return GO;
            }
            uint32_t e = kT4WhiteLookup[s->reg >> 20];
            uint32_t len = e & 15, run = e >> 4;
            if (len == 0 || run == T4_LOOKUP_EOL) {
                s->lineBad = 1;
                s->zeros = 0;
                s->state = S_EOL;
                return GO;
            }
            consume(s, len);
            if (!addCode(c, run))
                return GO;
            if (run < 64) {
                s->state = S_ADDRUN;
                Step step;
                if (!addRunInline<O>(c, S_1D, &step))
                    return step;
            }
        } else {
            if (!need(c, 13))
                return STOP;
            uint32_t top = s->reg >> 19;
            if (top == 0) { // thirteen zeros: an EOL begins
                s->zeros = 13;
                consume(s, 13);
                s->state = S_EOL;
                return GO;
            }
            uint32_t e = kT4BlackLookup[top];
            uint32_t len = e & 15, run = e >> 4;
            if (len == 0) {
                s->lineBad = 1;
                s->zeros = 0;
                s->state = S_EOL;
                return GO;
            }
            consume(s, len);
            if (run == T4_LOOKUP_EOL) {
                // It counts among the EOLs in a row that end the page.
                s->zeros = 0;
                s->eols++;
                s->state = S_COMPLETE;
                return GO;
            }
            if (!addCode(c, run))
                return GO;
            if (run < 64) {
                s->state = S_ADDRUN;
                Step step;
                if (!addRunInline<O>(c, S_1D, &step))
                    return step;
            }
        }
    }
}

// A two-dimensional line that begins with one V0 code for each change of
// its reference line and one more (1 bits, one a code) is its reference
// line again: its runs, and its changes, are the reference's, copied whole.
// The reference was written run by run as whole runs (a line with a joined
// run is never an array reference), so the copy is unit for unit what
// decoding the codes one by one writes. On return the state is the one the
// last of those codes leaves; false when the line is not such a copy.
template <class O>
bool copyReference(Ctx &c, FastOut<O> &o, uint64_t &r, uint32_t &rb, uint32_t &byteIdx, uint32_t &bitsLeft,
                   int32_t limit, int32_t *a0, uint32_t *white, int32_t *pos, int32_t *ci)
{
    Dec *s = c.s;
    const uint8_t *in = c.in;
    const uint32_t need = uint32_t(s->ceRefN) + 1;
    int32_t cursor = t4CursorOfUnits<O>(s->refUnits);
    // The state machine looks at 7 bits for each mode, so it takes the
    // last code only with 6 more bits behind it: so does the copy.
    if (cursor > limit || uint64_t(rb) + bitsLeft < uint64_t(need) + 6)
        return false;
    // The 1 bits from the current one: the register's, then whole bytes.
    uint32_t ones = rb == 0 ? 0 : uint32_t(__builtin_clzll(~r | (~uint64_t(0) >> rb)));
    if (ones >= rb) {
        ones = rb;
        uint32_t bi = byteIdx, bl = bitsLeft;
        while (ones < need && bl >= 8 && in[bi] == 0xFF) {
            ones += 8;
            bi++;
            bl -= 8;
        }
        if (ones < need && bl >= 8)
            ones += uint32_t(__builtin_clz(~(uint32_t(in[bi]) << 24)));
    }
    if (ones < need)
        return false;
    // Take `need` bits: the register's, whole bytes, then part of a byte.
    if (need <= rb) {
        r = need == 64 ? 0 : r << need;
        rb -= need;
    } else {
        uint32_t k = need - rb;
        byteIdx += k / 8;
        bitsLeft -= 8 * (k / 8);
        uint32_t rest = k % 8;
        r = 0;
        rb = 0;
        if (rest) {
            r = (uint64_t(in[byteIdx++]) << 56) << rest;
            rb = 8 - rest;
            bitsLeft -= 8;
        }
    }
    O::MemCpy(c.out, refData(s), s->refUnits + 1);
    o.cursor = cursor;
    o.reload();
    o.lineStart = 0;
    int32_t n = s->ceRefN;
    if ((cursor + kCeMargin) * c.slotsPerUnit + n + 4 <= c.ceSlots) {
        memcpy(c.ceTop - n - 3, ceRefTop(s) - n - 3, size_t(n + 3) * sizeof(uint16_t));
        o.n = n;
        o.black = uint8_t(n & 1);
    } else {
        o.rec = 0;
    }
    *a0 = s->width;
    *pos = s->width;
    *ci = n;
    *white ^= need & 1;
    return true;
}

// A horizontal mode's run of colour W (1 white) from bit u of the register
// holding rb bits, its make-up codes and terminating code: false, nothing
// taken, when it is not there whole, an EOL begins, a code is no code or
// the run passes the width. One test a code finds no code and the EOL, and
// the start of an EOL too: where the eight zeros of white or the thirteen of
// black begin, the tables hold no code or the EOL.
template <uint32_t W> inline bool hRun(uint64_t r, uint32_t rb, uint32_t &u, int32_t width, int32_t *out)
{
    int32_t run = 0;
    for (;;) {
        if (u + 13 > rb)
            return false;
        const uint64_t top = r << u;
        const uint32_t e = W ? kT4WhiteLookup[top >> 52] : kT4BlackLookup[top >> 51];
        if (uint16_t(e - 1) >= uint16_t((T4_LOOKUP_EOL << 4) - 1))
            return false;
        u += e & 15;
        run += int32_t(e >> 4);
        if (run > width)
            return false;
        if ((e >> 4) < 64)
            break;
    }
    *out = run;
    return true;
}

// The common stretch of a two-dimensional line with its bit register, a0
// and the colour in locals: vertical, pass and horizontal modes, while the
// reference is an array, 8 bytes of input are left and the line buffer has
// room. A mode is taken whole or not at all: anything else (an EOL or an
// extension, a code that is no code, a run past the line, a pass to its
// end, make-up codes beyond the register, the line's end) is left, at the
// same bit, to the state machine, which reports and repairs it.
//
// As in the MH loop, the register is filled before every mode without a
// branch on the bits it holds (8 bytes loaded at once, more than 56 bits
// there after it: a horizontal mode whose runs take a make-up code each
// needs 45; longer ones are left). A horizontal mode after a pass takes the pass's run into its first
// run here, as the state machine does. After V0 or a right vertical mode
// the b1 search goes on after b1, after a pass after b2 (a0 is there): the
// changes are in increasing order.
template <class O> void fast2D(Ctx &c)
{
    Dec *s = c.s;
    if (s->horiz || s->ceRefN < 0 || s->bitsLeft < 64)
        return;
    const uint8_t *in = c.in;
    uint64_t r = uint64_t(s->reg) << 32;
    uint32_t rb = s->regBits;
    uint32_t byteIdx = s->byteIdx, bitsLeft = s->bitsLeft;
    const uint32_t startBytes = byteIdx;
    // The last byte 8 bytes may be loaded from (whole bytes only, as the
    // register's bits are taken from the input in whole bytes).
    const uint32_t lastLoad = byteIdx + bitsLeft / 8 - 8;
    int32_t a0 = s->a0;
    uint32_t white = s->white;
    const int32_t width = s->width;
    const int32_t limit = s->capacity - 4;
    const bool mmr = s->coding == FF_CODING_MMR;
    // The reference line's changes: element k at e[-k].
    const uint16_t *e = ceRefTop(s) - 1;
    int32_t ci = s->ceIdx;
    int32_t pos = s->b1Search;
    int32_t passLen = s->passLen;
    const bool passPending = s->pass != 0;
    bool moved = false;
    FastOut<O> o(c, limit);
    static const int8_t kOffset[9] = {0, 0, 0, 1, 2, 3, -1, -2, -3};
    if (a0 == 0 && pos < 0 && o.lineStart && !o.merge && o.cursor == 0 && passLen == 0 && !passPending && o.rec &&
        o.n == 0 && rb <= 56)
        moved = copyReference<O>(c, o, r, rb, byteIdx, bitsLeft, limit, &a0, &white, &pos, &ci);
    // The changes of the line recorded or not: the same loop, the test of
    // it out of the loop.
    auto loop = [&](auto recording) {
        constexpr bool kRec = decltype(recording)::value;
        uint32_t idx = byteIdx;
        for (;;) {
            if (idx > lastLoad || o.full())
                break;
            uint64_t w;
            memcpy(&w, in + idx, sizeof w);
            r |= __builtin_bswap64(w) >> rb;
            idx += (63 - rb) >> 3;
            rb |= 56;
            const uint32_t m = kT4ModeLookup[r >> 57];
            // The modes 0 to 8 with a length; an extension (9), an EOL (10)
            // or no code (0) are left.
            if (m - 1 >= (T4_EXT << 4) - 1)
                break;
            const uint32_t mode = m >> 4, len = m & 15;
            if (mode == T4_HORIZ) {
                // Both runs decoded before anything is taken.
                uint32_t used = len;
                int32_t run0, run1;
                const bool ok = white ? hRun<1>(r, rb, used, width, &run0) && hRun<0>(r, rb, used, width, &run1)
                                      : hRun<0>(r, rb, used, width, &run0) && hRun<1>(r, rb, used, width, &run1);
                if (!ok || a0 + run0 > width || a0 + run0 + run1 > width || passPending)
                    break;
                r <<= used;
                rb -= used;
                o.template recordIf<kRec>(a0, run0, !white);
                a0 += run0;
                o.write(run0 + passLen, white);
                passLen = 0;
                o.template recordIf<kRec>(a0, run1, white);
                a0 += run1;
                o.write(run1, !white);
                moved = true;
                pos = a0;
                if (a0 == width) {
                    // MMR: the line is complete; MR: its EOL follows, which
                    // the state machine reads.
                    if (mmr)
                        s->state = S_COMPLETE;
                    break;
                }
                continue;
            }
            // b1: the first change after pos of the colour opposite to a0's;
            // changes at even indices are to black, at odd ones to white. pos
            // never moves back on a line, and with a0 short of the width (the
            // loop ends where it reaches it) the array's end marks, the
            // width, stop the search.
            while (int32_t(e[-ci]) <= pos)
                ci++;
            const int32_t i = ci + int32_t((uint32_t(ci) & 1) != (white ^ 1));
            const int32_t b1 = e[-i];
            if (mode == T4_PASS) {
                const int32_t b2 = e[-i - 1];
                const int32_t run = b2 - a0;
                if (run < 0 || b2 >= width)
                    break;
                r <<= len;
                rb -= len;
                o.template recordIf<kRec>(a0, run, !white);
                // The pass keeps the colour: its run joins the next one.
                a0 = b2;
                passLen += run;
                moved = true;
                pos = a0;
                // b2 short of the width is a change: the one after it is
                // the first after a0.
                ci = i + 2;
                continue;
            }
            const int32_t off = kOffset[mode];
            const int32_t run = b1 + off - a0;
            if (run < 0 || a0 + run > width)
                break;
            r <<= len;
            rb -= len;
            o.template recordIf<kRec>(a0, run, !white);
            a0 += run;
            o.write(run + passLen, white);
            passLen = 0;
            white ^= 1;
            moved = true;
            pos = a0;
            if (a0 == width) {
                if (mmr)
                    s->state = S_COMPLETE;
                break;
            }
            // a1 at or after b1, short of the width: no change up to b1 is
            // after a0.
            if (off >= 0)
                ci = i + 1;
        }
        bitsLeft -= 8 * (idx - byteIdx);
        byteIdx = idx;
    };
    if (moved && mmr)
        s->state = S_COMPLETE; // the copy completed the line
    else if (a0 < width) {
        if (o.rec)
            loop(std::true_type());
        else
            loop(std::false_type());
    }
    o.store();
    s->ceIdx = ci;
    s->b1Search = pos;
    s->passLen = passLen;
    storeFast(s, r, rb, byteIdx, bitsLeft, startBytes, a0, white);
    if (moved) {
        s->eols = 0;
        s->run = 0;
        s->pass = 0;
    }
}

template <class O> Step do2DDecode(Ctx &c)
{
    Dec *s = c.s;
  again:
    fast2D<O>(c);
    if (s->state != S_2D)
        return GO;
    if (!need(c, 7))
        return STOP;
    uint32_t m = kT4ModeLookup[s->reg >> 25];
    uint32_t mode = m >> 4, len = m & 15;
    if (mode == T4_EOL || mode == T4_EXT || len == 0) {
        s->zeros = 0;
        s->state = S_EOL;
        return GO;
    }
    consume(s, len);
    if (mode == T4_HORIZ) {
        s->horiz = 2;
        s->state = S_1D;
        return GO;
    }
    int32_t b1, b2;
    if (s->ceRefN >= 0)
        ceFindB1B2(s, s->b1Search, !s->white, &b1, &b2);
    else
        t4FindB1B2<O>(&s->walk, refData(s), s->refUnits, s->b1Search, !s->white, s->width, &b1, &b2);
    int32_t run;
    static const int8_t kOffset[9] = {0, 0, 0, 1, 2, 3, -1, -2, -3};
    if (mode == T4_PASS) {
        run = b2 - s->a0;
        s->pass = 1;
        s->white ^= 1;
    } else {
        run = b1 + kOffset[mode] - s->a0;
    }
    if (run < 0 || s->a0 + run > s->width) {
        CoderReport(c.blk, 1, FFR_DEC_BAD_2D, uint32_t(run) & 0xFFFF, mode);
        if (mode == T4_PASS)
            s->white ^= 1;
        s->pass = 0;
        s->lineBad = 1;
        s->zeros = 0;
        s->state = S_EOL;
        return GO;
    }
    s->run = run;
    s->state = S_ADDRUN;
    Step step;
    if (addRunInline<O>(c, S_2D, &step))
        goto again;
    return step;
}

// Writes a decoded run: joined to the last one after a zero-length run
// inside the line, over the white zero unit at the start of a line that
// begins black.
template <class O> inline void writeRun(Ctx &c, int32_t run)
{
    Dec *s = c.s;
    if (s->merge) {
        s->cursor = O::AddToLastRunLength(&s->wctx, c.out, s->cursor, run);
        s->merge = 0;
        // A joined run leaves units a line of whole runs would not have:
        // such a line is no copy source for a reference repeated whole.
        s->ceRec = 0;
    } else if (run == 0) {
        if (s->lineStart)
            s->cursor = 1;
        else
            s->merge = 1;
    } else {
        s->cursor = O::PutRunLength(c.out, s->cursor, run, s->white);
    }
}

template <class O> Step doAddRun(Ctx &c)
{
    Dec *s = c.s;
    if (s->cursor > s->capacity) {
        // More runs than the line buffer holds: a bad line, not a wait for
        // room that the buffer of a line never gets.
        errorReport(c, FFR_DEC_OUT_OF_SPACE, uint32_t(s->cursor), uint32_t(s->capacity));
        s->lineBad = 2;
        s->zeros = 0;
        s->state = S_EOL;
        return GO;
    }
    int32_t run = s->run;
    if (run < 0 || s->a0 + run > s->width) {
        CoderReport(c.blk, 1, FFR_DEC_ADDRUN, uint32_t(run) & 0xFFFF, uint32_t(s->a0) & 0xFFFF);
        s->lineBad = 2;
        s->zeros = 0;
        s->state = S_EOL;
        return GO;
    }
    if (s->ceRec)
        ceRecord(c, s->a0, run, uint8_t(s->pass ? s->white : !s->white));
    s->a0 += run;
    if (s->pass && s->a0 < s->width) {
        // The pass keeps the colour: its run joins the next one.
        s->passLen += run;
        s->pass = 0;
    } else {
        // A pass that reaches the line's end keeps a0's colour too: its
        // run is written in that colour, not in the one the pass turned to.
        const uint8_t passed = s->pass;
        run += s->passLen;
        s->passLen = 0;
        s->pass = 0;
        s->white ^= passed;
        writeRun<O>(c, run);
        s->white ^= passed;
        s->lineStart = 0;
        s->eols = 0;
    }
    s->state = S_NEXTRUN;
    return GO;
}

Step doNextRunSetup(Ctx &c)
{
    Dec *s = c.s;
    if (s->coding != FF_CODING_MH)
        s->b1Search = s->a0;
    s->eols = 0;
    s->white ^= 1;
    s->run = 0;
    uint8_t next;
    if (s->horiz) {
        s->horiz--;
        next = s->horiz ? S_METHOD : S_2D;
    } else {
        next = s->method;
    }
    if (s->a0 > s->width)
        next = S_EOL;
    else if (s->coding == FF_CODING_MMR && !s->horiz && s->a0 == s->width)
        next = S_COMPLETE;
    s->state = next;
    return GO;
}

// Fill a short line to the width with white, or cut a long one.
template <class O> void repairLine(Ctx &c)
{
    Dec *s = c.s;
    if (s->passLen > 0) {
        // The run of a pass not yet written, in its own colour.
        writeRun<O>(c, s->passLen);
        s->passLen = 0;
        s->pass = 0;
        s->lineStart = 0;
    }
    if (s->a0 < s->width) {
        // A pending merge joins the next run to the last one written, so
        // the colour of that last run decides in either case.
        int white, stepped;
        O::GetLastRunLength(&s->wctx, c.out, s->cursor, &white, &stepped);
        int32_t missing = s->width - s->a0;
        if (white && !s->lineStart)
            s->cursor = O::AddToLastRunLength(&s->wctx, c.out, s->cursor, missing);
        else
            s->cursor = O::PutRunLength(c.out, s->cursor, missing, 1);
        s->merge = 0;
    } else if (s->a0 > s->width) {
        int32_t excess = s->a0 - s->width;
        for (int guard = 0; guard < 20000 && s->cursor > 0; guard++) {
            int white, stepped;
            int last = O::GetLastRunLength(&s->wctx, c.out, s->cursor, &white, &stepped);
            if (excess <= last)
                break;
            excess -= last;
            s->cursor = O::DelLastRunLength(&s->wctx, c.out, s->cursor);
        }
        int white, stepped;
        int last = O::GetLastRunLength(&s->wctx, c.out, s->cursor, &white, &stepped);
        s->cursor = O::FixLastRunLength(&s->wctx, c.out, s->cursor, last - excess);
    }
    s->a0 = s->width;
}

// Whether the runs a repair writes fit the line buffer: the pending pass
// run and the run that completes (or cuts) the line each may take a unit,
// and each must be written from a cursor no further than the capacity.
inline bool repairFits(const Dec *s)
{
    int32_t writes = (s->passLen > 0) + (s->a0 != s->width);
    return writes == 0 || s->cursor + writes - 1 <= s->capacity;
}

template <class O> Step doCompleteLine(Ctx &c)
{
    Dec *s = c.s;
    FFCoderBlock *blk = c.blk;
    bool bad = s->lineBad || (s->a0 > 0 && s->a0 != s->width);
    bool dropped = false;
    if (bad && (s->a0 > 0 || s->lineBad == 2)) {
        blk->badLines++;
        s->burst++;
        blk->curBurst = uint32_t(s->burst);
        if (blk->curBurst > blk->longestBurst)
            blk->longestBurst = blk->curBurst;
        bool tell = blk->badLines <= 30;
        uint32_t ln = uint32_t(s->lineNo) & 0xFFFF, len = uint32_t(s->a0) & 0xFFFF;
        if (tell)
            CoderReport(blk, 1, FFR_DEC_BADLINE, ln, len);
        if (s->coding == FF_CODING_MMR || s->treat == 1 || !s->goodLine) {
            if (tell && s->coding != FF_CODING_MMR)
                CoderReport(blk, 1, FFR_DEC_DROPPED, ln, len);
            restartLineInBuffer<O>(c);
            dropped = true;
        } else if (s->treat == 0) {
            if (tell)
                CoderReport(blk, 1, FFR_DEC_REPEATED, ln, len);
            if (s->refUnits == 0)
                errorReport(c, FFR_DEC_LINE_BEFORE_EMPTY, ln, 0);
            O::MemCpy(c.out, refData(s), s->refUnits + 1);
            s->cursor = t4CursorOfUnits<O>(s->refUnits);
            s->a0 = s->width;
        } else if (repairFits(s)) {
            if (tell)
                CoderReport(blk, 1, FFR_DEC_REPAIRING, ln, len);
            repairLine<O>(c);
        } else {
            restartLineInBuffer<O>(c);
            dropped = true;
        }
    }
    if (bad) {
        s->zeros = 0;
        if (s->coding == FF_CODING_MR)
            s->refuse2D = 1;
        if (s->coding == FF_CODING_MMR) {
            if (!dropped)
                restartLineInBuffer<O>(c);
            abandonPage(c);
            return STOP;
        }
    }
    resetLine(s);
    t4WalkInit<O>(&s->walk, refData(s), s->refUnits);
    if (s->a0 == s->width && !dropped) {
        if (!bad) {
            // A good line ends a burst of bad lines.
            if (s->burst > 0) {
                blk->histogram[s->burst > 47 ? 48 : s->burst]++;
                s->burst = 0;
                blk->curBurst = 0;
            }
            s->goodLine = 1;
        }
        s->lineNo++;
        blk->lineCount++;
        FFBuffer *ob = blk->out->buffer;
        releaseRef(c);
        FFBufferLock(ob);
        s->refBuf = ob;
        s->refUnits = O::GetUnitCount(&s->wctx, s->cursor);
        t4WalkInit<O>(&s->walk, refData(s), s->refUnits);
        ob->unitCount = uint32_t(s->cursor + 1);
        ob->fill = uint32_t(s->cursor + 1) * 16;
        ob->firstUnit = 0;
        blk->status = ePixelRequestCompleted;
        s->lastLen = s->a0;
        s->a0 = 0;
        ceLineDone(c, !bad);
        ceLineStart(s, false);
        return STOP;
    }
    // The reference stays the last line kept.
    ceLineStart(s, s->refBuf == nullptr);
    restartLineInBuffer<O>(c);
    return GO;
}

// The state machine, until an operation says stop.
template <class O> void runStates(Ctx &c, uint8_t &before)
{
    Dec *s = c.s;
    Step step = GO;
    while (step == GO) {
        before = s->state;
        switch (s->state) {
        case S_1D:
        case S_WHITE:
        case S_BLACK:
            step = do1DDecode<O>(c);
            break;
        case S_2D:
            step = do2DDecode<O>(c);
            break;
        case S_EOL:
            step = doEndOfLine(c);
            break;
        case S_METHOD:
            step = doGetDecodeMethod(c);
            break;
        case S_ADDRUN:
            step = doAddRun<O>(c);
            break;
        case S_COMPLETE:
            step = doCompleteLine<O>(c);
            break;
        case S_NEXTRUN:
            step = doNextRunSetup(c);
            break;
        case S_FIRST_EOL:
            step = doFind1stEol(c);
            break;
        default:
            s->state = S_EOL;
            break;
        }
    }
}

} // namespace

extern "C" {

bool bALLM2RLModInit(uint32_t size) { return size >= 176; }

void vALLM2RLInit(void *state, uint32_t badLineTreat)
{
    Dec *s = static_cast<Dec *>(state);
    memset(s, 0, sizeof *s);
    s->firstCall = 1;
    s->lineStart = 1;
    s->inNeeded = 1;
    s->white = 1;
    s->b1Search = -1;
    s->treat = uint8_t(badLineTreat > 2 ? 2 : badLineTreat);
}

void vALLM2RL(void *state, FFCoderBlock *blk)
{
    Dec *s = static_cast<Dec *>(state);
    Ctx c = {s, blk, nullptr, nullptr, nullptr, nullptr, 0, 1};
    if (s->firstCall)
        s->mixed = FFPickIntBufHandler(blk->form) == GetAccessPointerMix();
    c.h = s->mixed ? GetAccessPointerMix() : GetAccessPointerRle();
    blk->status = eOutofInputData;
    if (s->abandoned) {
        releaseRef(c);
        return;
    }
    FFStream *out = blk->out;
    if (!out || !blk->in)
        return;
    if (!out->buffer) {
        out->buffer = FFBufferGet(blk->pool);
        if (!out->buffer) {
            blk->status = eOutofOutputSpace;
            return;
        }
        c.h->InitEmptyIntBufContext(&s->wctx);
        s->lineStart = 1;
        s->cursor = 0;
    }
    FFBuffer *ob = out->buffer;
    c.out = ob->data;
    c.ceTop = ceTop(ob);
    c.ceSlots = int32_t(ob->size / 16);
    c.slotsPerUnit = s->mixed ? 2 : 1;
    s->cursor = int32_t(ob->unitCount);
    int32_t units = int32_t(ob->size / 32) * (s->mixed ? 1 : 2);
    // The last cursor from which a run can still be written: a run-length
    // unit writes the unit after it, a mixed unit may take two more.
    s->capacity = units - (s->mixed ? 3 : 2);
    if (s->capacity < 4 || !c.out) {
        blk->status = eOutofOutputSpace;
        return;
    }
    FFBuffer *ib = blk->in->buffer;
    uint8_t *in = ib ? ib->data : nullptr;
    c.in = in;
    s->byteIdx = ib ? ib->read / 8 : 0;
    s->bitsLeft = in && ib->fill > ib->read ? ib->fill - ib->read : 0;
    if (s->inNeeded && s->bitsLeft) {
        if (blk->in->bitOrder == 1)
            ReverseBitOrder(in + s->byteIdx, (s->bitsLeft + 7) / 8 * 8);
        s->inNeeded = 0;
    }
    if (s->firstCall) {
        s->coding = uint8_t(blk->in->coding);
        s->width = int32_t(FFGetPixelWidth(blk->in));
        memset(s->whiteLine, 0, sizeof s->whiteLine);
        if (s->width > 0)
            c.h->PutRunLength(s->whiteLine, 0, s->width, 1);
        s->refUnits = c.h->GetUnitCount(&s->wctx, s->mixed ? 0 : 1);
        if (s->mixed)
            t4WalkInit<ffrb::MixOps>(&s->walk, s->whiteLine, s->refUnits);
        else
            t4WalkInit<ffrb::RleOps>(&s->walk, s->whiteLine, s->refUnits);
        if (s->width <= 0 || s->coding > FF_CODING_MMR) {
            s->firstCall = 0;
            endPage(c);
            storeMarks(c);
            return;
        }
        if (s->bitsLeft == 0 && !blk->endOfInput) {
            s->inNeeded = 1;
            return;
        }
        if (s->coding == FF_CODING_MMR) {
            s->eolLimit = 2;
            s->state = S_2D;
            s->method = S_2D;
        } else {
            s->eolLimit = 4;
            s->state = S_FIRST_EOL;
        }
        s->firstCall = 0;
        ceLineStart(s, true);
    }
    if (s->endOfPage) {
        s->inNeeded = 1;
        storeMarks(c);
        return;
    }
    uint8_t before = s->state;
    if (s->mixed)
        runStates<ffrb::MixOps>(c, before);
    else
        runStates<ffrb::RleOps>(c, before);
    if (blk->status != ePixelRequestCompleted)
        storeMarks(c);
    else if (ib)
        ib->read = s->byteIdx * 8 < ib->fill ? s->byteIdx * 8 : ib->fill;
    if (blk->status == ePixelRequestCompleted && s->lastLen == 0)
        errorReport(c, FFR_DEC_EMPTY_COMPLETE, before, s->state);
}

} // extern "C"
