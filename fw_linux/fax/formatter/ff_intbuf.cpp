// The two run-buffer forms behind IntBufHandler, and the process-wide
// run-buffer selector.
//
// Run-length form: unit i (16 bits) is a white run for even i and a black
// run for odd i; the unit after the last run holds 0. The writer's cursor
// names the unit after the last run.
//
// Mixed form: 32-bit run units and pixel units (see ff_coder.h). Short runs
// share pixel units of up to 26 pixels; the writer's cursor names the unit
// that holds the last run; the unit after the last one in use holds 0. A
// reader keeps the unit index and, as its context, the pixels of the
// current pixel unit not read yet. A run that continues across units is
// read as one piece per unit.
#include <atomic>
#include <cstring>

#include "ff_coder.h"

namespace {

// ---- run-length form ----------------------------------------------------

inline uint16_t *R(void *b) { return static_cast<uint16_t *>(b); }
inline const uint16_t *R(const void *b) { return static_cast<const uint16_t *>(b); }

void rleInitEmpty(IntBufContext *ctx) { *ctx = 0; }
void rleInitFull(IntBufContext *ctx, const void *) { *ctx = 0; }

int rlePut(void *buf, int cursor, int length, int)
{
    R(buf)[cursor] = uint16_t(length);
    R(buf)[cursor + 1] = 0;
    return cursor + 1;
}

int rleMoveBack(IntBufContext *, const void *, int index) { return index > 0 ? index - 1 : 0; }

int rleGet(const IntBufContext *, const void *buf, int index, int *black)
{
    *black = index & 1;
    return R(buf)[index];
}

int rleGetAdvance(IntBufContext *, const void *buf, int *index, int *black)
{
    int i = *index;
    *black = i & 1;
    *index = i + 1;
    return R(buf)[i];
}

int rleGetLast(IntBufContext *, const void *buf, int cursor, int *white, int *steppedBack)
{
    if (cursor <= 0) {
        *white = 1;
        *steppedBack = 0;
        return 0;
    }
    *white = ((cursor - 1) & 1) == 0;
    *steppedBack = 1;
    return R(buf)[cursor - 1];
}

int rleFix(IntBufContext *, void *buf, int cursor, int length)
{
    if (cursor <= 0)
        return rlePut(buf, 0, length, 1);
    R(buf)[cursor - 1] = uint16_t(length);
    return cursor;
}

int rleAdd(IntBufContext *, void *buf, int cursor, int delta)
{
    if (cursor <= 0)
        return rlePut(buf, 0, delta, 1);
    R(buf)[cursor - 1] = uint16_t(R(buf)[cursor - 1] + delta);
    return cursor;
}

int rleDel(IntBufContext *, void *buf, int cursor)
{
    if (cursor <= 0)
        return 0;
    R(buf)[cursor - 1] = 0;
    return cursor - 1;
}

int rleGetPrev(const IntBufContext *, const void *buf, int index, int k)
{
    return index - k >= 0 ? R(buf)[index - k] : 0;
}

int rleCurColor(const IntBufContext *, const void *, int index) { return (index & 1) == 0; }
int rleUnitCount(const IntBufContext *, int cursor) { return cursor; }
void rleMemSet(void *buf, int value, int units) { memset(buf, value, size_t(units) * 2); }
void rleMemCpy(void *dst, const void *src, int units) { memmove(dst, src, size_t(units) * 2); }
int rleIsEmpty(const IntBufContext *, const void *buf, int index) { return R(buf)[index] == 0; }

const IntBufHandler kRle = {rleInitEmpty, rleInitFull, rlePut,     rleMoveBack,  rleGet,     rleGetAdvance,
                            rleGetLast,   rleFix,      rleAdd,     rleDel,       rleGetPrev, rleCurColor,
                            rleUnitCount, rleMemSet,   rleMemCpy,  rleIsEmpty};

// ---- mixed form -----------------------------------------------------------

constexpr int kPixMax = 26;

inline uint32_t *M(void *b) { return static_cast<uint32_t *>(b); }
inline const uint32_t *M(const void *b) { return static_cast<const uint32_t *>(b); }

inline bool isPix(uint32_t u) { return u & 1; }
inline int pixN(uint32_t u) { return int((u >> 1) & 31); }
inline uint32_t pixBits(uint32_t u) { return u >> 6; }
inline int runLen(uint32_t u) { return int(u >> 2); }
inline int runBlack(uint32_t u) { return int((u >> 1) & 1); }
inline uint32_t mkPix(int n, uint32_t bits) { return (bits << 6) | (uint32_t(n) << 1) | 1u; }
inline uint32_t mkRun(int len, int black) { return (uint32_t(len) << 2) | (uint32_t(black) << 1); }
inline uint32_t ones(int n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1; }
inline bool unitEmpty(uint32_t u) { return isPix(u) ? pixN(u) == 0 : runLen(u) == 0; }

// The stretch of equal pixels that starts at relative bit `from` (counting
// from the newest pixel, bit 0) and runs towards older pixels, within n.
inline int stretchUp(uint32_t bits, int n, int from)
{
    int top = int((bits >> from) & 1);
    uint32_t x = (top ? ~bits : bits) & ones(n);
    x &= ~ones(from); // ignore the newer pixels
    if (x == 0)
        return n - from;
    return __builtin_ctz(x) - from;
}

// The stretch of equal pixels that ends at relative bit r - 1 (the next
// pixel a reader with r unread pixels takes) and runs towards newer pixels.
inline int stretchDown(uint32_t bits, int r)
{
    int top = int((bits >> (r - 1)) & 1);
    uint32_t x = (top ? ~bits : bits) & ones(r);
    if (x == 0)
        return r;
    return r - 1 - (31 - __builtin_clz(x));
}

void mixInitEmpty(IntBufContext *ctx) { *ctx = 0; }
void mixInitFull(IntBufContext *ctx, const void *buf)
{
    uint32_t u = M(buf)[0];
    *ctx = isPix(u) ? uint32_t(pixN(u)) : 0;
}

int mixPut(void *buf, int cursor, int length, int white)
{
    if (length <= 0)
        return cursor;
    uint32_t *U = M(buf);
    uint32_t u = U[cursor];
    int black = !white;
    if (isPix(u) && pixN(u) + length <= kPixMax) {
        uint32_t bits = (pixBits(u) << length) | (black ? ones(length) : 0);
        U[cursor] = mkPix(pixN(u) + length, bits);
        return cursor;
    }
    int t;
    if (!isPix(u) && runLen(u) == 0) {
        t = cursor;
    } else {
        t = cursor + 1;
        U[cursor + 2] = 0;
    }
    U[t] = length > kPixMax ? mkRun(length, black) : mkPix(length, black ? ones(length) : 0);
    return t;
}

int mixGet(const IntBufContext *ctx, const void *buf, int index, int *black)
{
    uint32_t u = M(buf)[index];
    if (!isPix(u)) {
        *black = runBlack(u);
        return runLen(u);
    }
    int r = int(*ctx);
    if (r <= 0 || r > pixN(u)) {
        *black = 0;
        return 0;
    }
    uint32_t bits = pixBits(u);
    *black = int((bits >> (r - 1)) & 1);
    return stretchDown(bits, r);
}

int mixGetAdvance(IntBufContext *ctx, const void *buf, int *index, int *black)
{
    const uint32_t *U = M(buf);
    int i = *index;
    uint32_t u = U[i];
    int len = mixGet(ctx, buf, i, black);
    if (isPix(u)) {
        int r = int(*ctx) - len;
        if (r > 0) {
            *ctx = uint32_t(r);
            return len;
        }
    }
    *index = i + 1;
    uint32_t v = U[i + 1];
    *ctx = isPix(v) ? uint32_t(pixN(v)) : 0;
    return len;
}

int mixMoveBack(IntBufContext *ctx, const void *buf, int index)
{
    const uint32_t *U = M(buf);
    uint32_t u = U[index];
    if (isPix(u) && int(*ctx) < pixN(u)) {
        int r = int(*ctx);
        *ctx = uint32_t(r + stretchUp(pixBits(u), pixN(u), r));
        return index;
    }
    if (index <= 0) {
        mixInitFull(ctx, buf);
        return 0;
    }
    uint32_t p = U[index - 1];
    *ctx = isPix(p) && pixN(p) > 0 ? uint32_t(stretchUp(pixBits(p), pixN(p), 0)) : 0;
    return index - 1;
}

// The unit that holds the last run: the cursor's unit, or the one before it
// when the cursor's unit is empty.
inline int lastUnit(const uint32_t *U, int cursor, int *stepped)
{
    *stepped = 0;
    if (cursor > 0 && unitEmpty(U[cursor])) {
        *stepped = 1;
        return cursor - 1;
    }
    return cursor;
}

int mixGetLast(IntBufContext *, const void *buf, int cursor, int *white, int *steppedBack)
{
    const uint32_t *U = M(buf);
    int t = lastUnit(U, cursor, steppedBack);
    uint32_t u = U[t];
    if (!isPix(u)) {
        *white = !runBlack(u);
        return runLen(u);
    }
    if (pixN(u) == 0) {
        *white = 1;
        return 0;
    }
    *white = !(pixBits(u) & 1);
    return stretchUp(pixBits(u), pixN(u), 0);
}

int mixDel(IntBufContext *, void *buf, int cursor)
{
    uint32_t *U = M(buf);
    int stepped;
    int t = lastUnit(U, cursor, &stepped);
    uint32_t u = U[t];
    if (isPix(u) && pixN(u) > 0) {
        int s = stretchUp(pixBits(u), pixN(u), 0);
        int n = pixN(u) - s;
        U[t] = n > 0 ? mkPix(n, pixBits(u) >> s) : 0;
    } else {
        U[t] = 0;
    }
    return stepped ? cursor - 1 : cursor;
}

int mixFix(IntBufContext *ctx, void *buf, int cursor, int length)
{
    int white, stepped;
    mixGetLast(ctx, buf, cursor, &white, &stepped);
    int c = mixDel(ctx, buf, cursor);
    return mixPut(buf, c, length, white);
}

int mixAdd(IntBufContext *ctx, void *buf, int cursor, int delta)
{
    uint32_t *U = M(buf);
    int stepped;
    int t = lastUnit(U, cursor, &stepped);
    uint32_t u = U[t];
    if (!isPix(u) && runLen(u) > 0) {
        int len = runLen(u) + delta;
        if (len > 0) {
            U[t] = mkRun(len, runBlack(u));
            return cursor;
        }
    }
    int white, s;
    int last = mixGetLast(ctx, buf, cursor, &white, &s);
    return mixFix(ctx, buf, cursor, last + delta);
}

int mixGetPrev(const IntBufContext *ctx, const void *buf, int index, int k)
{
    IntBufContext c = *ctx;
    for (int i = 0; i < k; i++)
        index = mixMoveBack(&c, buf, index);
    int black;
    return mixGet(&c, buf, index, &black);
}

int mixCurColor(const IntBufContext *ctx, const void *buf, int index)
{
    int black;
    mixGet(ctx, buf, index, &black);
    return !black;
}

int mixUnitCount(const IntBufContext *, int cursor) { return cursor + 1; }
void mixMemSet(void *buf, int value, int units) { memset(buf, value, size_t(units) * 4); }
void mixMemCpy(void *dst, const void *src, int units) { memmove(dst, src, size_t(units) * 4); }
int mixIsEmpty(const IntBufContext *, const void *buf, int index) { return unitEmpty(M(buf)[index]); }

const IntBufHandler kMix = {mixInitEmpty, mixInitFull, mixPut,    mixMoveBack, mixGet,     mixGetAdvance,
                            mixGetLast,   mixFix,      mixAdd,    mixDel,      mixGetPrev, mixCurColor,
                            mixUnitCount, mixMemSet,   mixMemCpy, mixIsEmpty};

// Written under the formatter's resource lock at acquisition, read by the
// coders on the formatter task.
std::atomic<uint32_t> g_whichIntFormat{0};

} // namespace

extern "C" {

const IntBufHandler *GetAccessPointerRle(void) { return &kRle; }
const IntBufHandler *GetAccessPointerMix(void) { return &kMix; }

uint32_t FFWhichIntFormat(void) { return g_whichIntFormat.load(std::memory_order_relaxed); }
void FFSetWhichIntFormat(uint32_t selector) { g_whichIntFormat.store(selector, std::memory_order_relaxed); }

const IntBufHandler *GetIntBufHandler(uint32_t kind)
{
    uint32_t sel = FFWhichIntFormat();
    if (sel == 1 || sel == 2)
        kind = sel;
    return kind == 1 ? &kRle : &kMix;
}

const IntBufHandler *FFPickIntBufHandler(uint32_t form)
{
    uint32_t sel = FFWhichIntFormat();
    if (sel == 1 || sel == 2)
        return sel == 1 ? &kRle : &kMix;
    return form == 1 ? &kRle : &kMix;
}

} // extern "C"
