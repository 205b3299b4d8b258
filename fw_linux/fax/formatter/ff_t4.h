// Shared pieces of the MH/MR/MMR decoder and encoder: the generated code
// tables and the reader of the reference line that gives the changing
// elements b1 and b2 of ITU-T T.4 §4.2.1.3.1.
#ifndef FF_T4_H
#define FF_T4_H

#include "ff_coder.h"
#include "ff_intbuf_ops.h"

struct T4Code {
    uint8_t length;
    uint16_t code; // right-aligned
};

// Generated at build time by ff_t4_gentables.
extern const uint16_t kT4WhiteLookup[4096]; // by the next 12 bits
extern const uint16_t kT4BlackLookup[8192]; // by the next 13 bits
extern const uint8_t kT4ModeLookup[128];    // by the next 7 bits
extern const T4Code kT4TermCodes[2][64];    // [black][run]
extern const T4Code kT4MakeCodes[2][41];    // [black][run / 64]
extern const T4Code kT4VertCodes[7];        // by a1 - b1 + 3
extern const T4Code kT4PassCode;
extern const T4Code kT4HorizCode;
extern const T4Code kT4AlignedEol[8]; // by the starting bit position

enum T4Mode : uint8_t {
    T4_PASS = 0,
    T4_HORIZ = 1,
    T4_V0 = 2,
    T4_VR1 = 3,
    T4_VR2 = 4,
    T4_VR3 = 5,
    T4_VL1 = 6,
    T4_VL2 = 7,
    T4_VL3 = 8,
    T4_EXT = 9,
    T4_EOL = 10,
};
#define T4_LOOKUP_EOL 0xFFFu

// A run longer than any line: the imaginary run after the reference line's
// last changing element.
#define T4_RUN_INF (1 << 28)

// A reader of whole runs: pieces of one colour (a run cut across units of
// the mixed form) and zero-length pieces inside the line are joined. The
// first piece of the next run, once read, is kept for the next call.
struct T4Reader {
    int32_t idx;
    IntBufContext ctx;
    int32_t pendLen;
    int32_t pendBlack; // -1: no piece kept
};

// A reader at unit idx, with the context of that unit (a line that starts
// there is read from its own first unit's pixels).
template <class O> inline void t4ReaderInit(T4Reader *r, const void *data, int32_t idx)
{
    r->idx = idx;
    O::InitFullIntBufContext(&r->ctx, static_cast<const uint8_t *>(data) + size_t(idx) * O::kUnitBytes);
    r->pendBlack = -1;
    r->pendLen = 0;
}

template <class O>
inline int32_t t4ReadWhole(const void *data, int32_t units, T4Reader *r, int black, bool *exhausted)
{
    int32_t len = 0;
    for (;;) {
        int p, b;
        if (r->pendBlack >= 0) {
            p = r->pendLen;
            b = r->pendBlack;
            r->pendBlack = -1;
        } else if (r->idx < units) {
            p = O::GetRunLengthAndAdvance(&r->ctx, data, &r->idx, &b);
        } else {
            *exhausted = len == 0;
            return len;
        }
        if (p == 0)
            continue;
        if (b != black) {
            r->pendLen = p;
            r->pendBlack = b;
            *exhausted = false;
            return len;
        }
        len += p;
        if (len > T4_RUN_INF)
            len = T4_RUN_INF;
    }
}

// The reference line reader: the current whole run [start, start + len) of
// colour black, up to two following runs already read (each run of the
// line is read once), and the read position after them.
struct T4RefWalk {
    T4Reader rd;
    int32_t start;
    int32_t len;
    int32_t black;
    int32_t ahead; // runs read ahead, 0 to 2
    int32_t next[2];
};

template <class O> inline int32_t t4WalkRead(T4RefWalk *w, const void *data, int32_t units, int black)
{
    bool ex;
    int32_t len = t4ReadWhole<O>(data, units, &w->rd, black, &ex);
    return ex ? T4_RUN_INF : len;
}

// The length of the k-th run after the current one (k = 1 or 2).
template <class O> inline int32_t t4WalkPeek(T4RefWalk *w, const void *data, int32_t units, int k)
{
    while (w->ahead < k) {
        int colour = (w->black + w->ahead + 1) & 1;
        w->next[w->ahead] = w->len >= T4_RUN_INF ? T4_RUN_INF : t4WalkRead<O>(w, data, units, colour);
        w->ahead++;
    }
    return w->next[k - 1];
}

template <class O> inline void t4WalkNext(T4RefWalk *w, const void *data, int32_t units)
{
    int32_t len = t4WalkPeek<O>(w, data, units, 1);
    w->start += w->len;
    w->black ^= 1;
    w->len = len;
    w->next[0] = w->next[1];
    w->ahead--;
}

// The walk over a reference line held in units [first, units) of data.
template <class O> inline void t4WalkInit(T4RefWalk *w, const void *data, int32_t units, int32_t first = 0)
{
    t4ReaderInit<O>(&w->rd, data, first);
    w->start = 0;
    w->black = 0;
    w->ahead = 0;
    w->len = t4WalkRead<O>(w, data, units, 0);
}

// b1: the first changing element on the reference line to the right of a0
// (pos; -1 at the start of a line) whose colour is opposite to a0's colour
// (curBlack); b2: the next changing element after b1. Both are limited to
// the width. The walker moves forward only: a0 never moves back on a line.
template <class O>
inline void t4FindB1B2(T4RefWalk *w, const void *data, int32_t units, int32_t pos, int curBlack, int32_t width,
                       int32_t *b1, int32_t *b2)
{
    while (w->start + w->len <= pos && w->len < T4_RUN_INF)
        t4WalkNext<O>(w, data, units);
    int64_t q = int64_t(w->start) + w->len; // the next changing element, of colour !black
    int64_t e;
    if ((w->black ^ 1) == curBlack) {
        q += t4WalkPeek<O>(w, data, units, 1);
        e = q + t4WalkPeek<O>(w, data, units, 2);
    } else {
        e = q + t4WalkPeek<O>(w, data, units, 1);
    }
    *b1 = q < width ? int32_t(q) : width;
    *b2 = e < width ? int32_t(e) : width;
}

// The writer's cursor of a line that occupies `units` units.
template <class O> inline int t4CursorOfUnits(int units)
{
    IntBufContext c = 0;
    return units - O::GetUnitCount(&c, 0);
}

#endif
