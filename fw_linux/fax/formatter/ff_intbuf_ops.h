// The two run-buffer forms' operations as inline functions, so that the
// coders' inner loops, once the operation table has chosen the form, call
// them without an indirect call. ff_intbuf.cpp builds the operation tables
// (IntBufHandler) from these same functions.
#ifndef FF_INTBUF_OPS_H
#define FF_INTBUF_OPS_H

#include <cstring>

#include "ff_coder.h"

namespace ffrb {

// Run-length form: 16-bit units, white at even indices.
struct RleOps {
    static constexpr int kUnitBytes = 2;

    static inline uint16_t *R(void *b) { return static_cast<uint16_t *>(b); }
    static inline const uint16_t *R(const void *b) { return static_cast<const uint16_t *>(b); }

    static inline void InitEmptyIntBufContext(IntBufContext *ctx) { *ctx = 0; }
    static inline void InitFullIntBufContext(IntBufContext *ctx, const void *) { *ctx = 0; }

    // The unit's parity carries the colour, so runs must alternate: a line that starts black needs
    // a run of 0 first to reach unit 1. The closing 0 needs room for one unit past the last run.
    static inline int PutRunLength(void *buf, int cursor, int length, int)
    {
        R(buf)[cursor] = uint16_t(length);
        R(buf)[cursor + 1] = 0;
        return cursor + 1;
    }

    static inline int MoveBack(IntBufContext *, const void *, int index) { return index > 0 ? index - 1 : 0; }

    static inline int GetRunLength(const IntBufContext *, const void *buf, int index, int *black)
    {
        *black = index & 1;
        return R(buf)[index];
    }

    static inline int GetRunLengthAndAdvance(IntBufContext *, const void *buf, int *index, int *black)
    {
        int i = *index;
        *black = i & 1;
        *index = i + 1;
        return R(buf)[i];
    }

    static inline int GetLastRunLength(IntBufContext *, const void *buf, int cursor, int *white, int *steppedBack)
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

    static inline int FixLastRunLength(IntBufContext *, void *buf, int cursor, int length)
    {
        if (cursor <= 0)
            return PutRunLength(buf, 0, length, 1);
        R(buf)[cursor - 1] = uint16_t(length);
        return cursor;
    }

    static inline int AddToLastRunLength(IntBufContext *, void *buf, int cursor, int delta)
    {
        if (cursor <= 0)
            return PutRunLength(buf, 0, delta, 1);
        R(buf)[cursor - 1] = uint16_t(R(buf)[cursor - 1] + delta);
        return cursor;
    }

    // The cleared unit becomes the new closing 0 and the cursor moves back onto it: with three
    // runs, unit 2 is zeroed and 2 is returned.
    static inline int DelLastRunLength(IntBufContext *, void *buf, int cursor)
    {
        if (cursor <= 0)
            return 0;
        R(buf)[cursor - 1] = 0;
        return cursor - 1;
    }

    static inline int GetPrevRunLength(const IntBufContext *, const void *buf, int index, int k)
    {
        return index - k >= 0 ? R(buf)[index - k] : 0;
    }

    // Answers 1 for white, the opposite sense of the black flag GetRunLength sets.
    static inline int GetCurColor(const IntBufContext *, const void *, int index) { return (index & 1) == 0; }
    static inline int GetUnitCount(const IntBufContext *, int cursor) { return cursor; }
    static inline void MemSet(void *buf, int value, int units) { memset(buf, value, size_t(units) * 2); }
    static inline void MemCpy(void *dst, const void *src, int units) { memmove(dst, src, size_t(units) * 2); }
    static inline int IsEmpty(const IntBufContext *, const void *buf, int index) { return R(buf)[index] == 0; }
    // The pixels the first `units` units hold.
    static inline int64_t PixelsOfUnits(const void *buf, int units)
    {
        int64_t sum = 0;
        for (int i = 0; i < units; i++)
            sum += R(buf)[i];
        return sum;
    }




};

// Mixed form: 32-bit run units and pixel units.
struct MixOps {
    static constexpr int kUnitBytes = 4;
    // Bit 0 marks a pixel unit and five bits count its pixels, which leaves 26 of the 32 for the
    // pixels themselves.
    static constexpr int kPixMax = 26;

    static inline uint32_t *M(void *b) { return static_cast<uint32_t *>(b); }
    static inline const uint32_t *M(const void *b) { return static_cast<const uint32_t *>(b); }

    static inline bool isPix(uint32_t u) { return u & 1; }
    static inline int pixN(uint32_t u) { return int((u >> 1) & 31); }
    static inline uint32_t pixBits(uint32_t u) { return u >> 6; }
    static inline int runLen(uint32_t u) { return int(u >> 2); }
    static inline int runBlack(uint32_t u) { return int((u >> 1) & 1); }
    // Newer pixels sit in lower bits. One white and then two black pixels are bits 011, so
    // mkPix(3, 3) gives 192 + 6 + 1 = 199.
    static inline uint32_t mkPix(int n, uint32_t bits) { return (bits << 6) | (uint32_t(n) << 1) | 1u; }
    // Bit 0 stays clear, which tells a run unit from a pixel unit: a black run of 100 is 400 + 2 =
    // 402.
    static inline uint32_t mkRun(int len, int black) { return (uint32_t(len) << 2) | (uint32_t(black) << 1); }
    static inline uint32_t ones(int n) { return n >= 32 ? 0xFFFFFFFFu : (1u << n) - 1; }
    static inline bool unitEmpty(uint32_t u) { return isPix(u) ? pixN(u) == 0 : runLen(u) == 0; }

    // The stretch of equal pixels that starts at relative bit `from` (counting
    // from the newest pixel, bit 0) and runs towards older pixels, within n.
    static inline int stretchUp(uint32_t bits, int n, int from)
    {
        int top = int((bits >> from) & 1);
        // Pixels of the other colour become 1 bits, and the lowest one left ends the stretch. Bits
        // 01100 with n = 5 and from = 2: the inverse is 10011, clearing the two newer bits leaves
        // 10000, and 4 - 2 = 2 black pixels.
        uint32_t x = (top ? ~bits : bits) & ones(n);
        x &= ~ones(from); // ignore the newer pixels
        if (x == 0)
            return n - from;
        return __builtin_ctz(x) - from;
    }

    // The stretch of equal pixels that ends at relative bit r - 1 (the next
    // pixel a reader with r unread pixels takes) and runs towards newer pixels.
    static inline int stretchDown(uint32_t bits, int r)
    {
        int top = int((bits >> (r - 1)) & 1);
        uint32_t x = (top ? ~bits : bits) & ones(r);
        if (x == 0)
            return r;
        // The highest differing bit ends the stretch. Bits 01100 with r = 4: the inverse within
        // four bits is 0011, so 4 - 1 - 1 = 2 black pixels.
        return r - 1 - (31 - __builtin_clz(x));
    }

    static inline void InitEmptyIntBufContext(IntBufContext *ctx) { *ctx = 0; }
    static inline void InitFullIntBufContext(IntBufContext *ctx, const void *buf)
    {
        uint32_t u = M(buf)[0];
        *ctx = isPix(u) ? uint32_t(pixN(u)) : 0;
    }

    static inline int PutRunLength(void *buf, int cursor, int length, int white)
    {
        // A run of 0 leaves no trace here, unlike in the run-length form, because each unit
        // carries its own colour.
        if (length <= 0)
            return cursor;
        uint32_t *U = M(buf);
        uint32_t u = U[cursor];
        int black = !white;
        if (isPix(u) && pixN(u) + length <= kPixMax) {
            // Older pixels move up and the new run enters at bit 0: 011 followed by two white
            // pixels becomes 01100. The joint count is at most 26 here, so no pixel is pushed out.
            uint32_t bits = (pixBits(u) << length) | (black ? ones(length) : 0);
            U[cursor] = mkPix(pixN(u) + length, bits);
            return cursor;
        }
        int t;
        if (!isPix(u) && runLen(u) == 0) {
            // The empty unit is reused. A fresh buffer must hold 0 at the cursor to get here, and
            // the next unit must already hold 0 because it is not written.
            t = cursor;
        } else {
            t = cursor + 1;
            U[cursor + 2] = 0;
        }
        // With 20 pixels in the unit a run of 10 does not fit (30 > 26) and opens a new pixel
        // unit; a run of 27 or more gets a run unit.
        U[t] = length > kPixMax ? mkRun(length, black) : mkPix(length, black ? ones(length) : 0);
        return t;
    }

    static inline int GetRunLength(const IntBufContext *ctx, const void *buf, int index, int *black)
    {
        uint32_t u = M(buf)[index];
        if (!isPix(u)) {
            *black = runBlack(u);
            return runLen(u);
        }
        // The context counts the unread pixels. Outside 1 to the unit's count the answer is a
        // white run of 0, which also keeps stretchDown's shift valid.
        int r = int(*ctx);
        if (r <= 0 || r > pixN(u)) {
            *black = 0;
            return 0;
        }
        uint32_t bits = pixBits(u);
        *black = int((bits >> (r - 1)) & 1);
        return stretchDown(bits, r);
    }

    static inline int GetRunLengthAndAdvance(IntBufContext *ctx, const void *buf, int *index, int *black)
    {
        const uint32_t *U = M(buf);
        int i = *index;
        uint32_t u = U[i];
        int len = GetRunLength(ctx, buf, i, black);
        if (isPix(u)) {
            // The index stays while the unit has unread pixels. Bits 01100 with context 5 read as
            // 1 white, 2 black and 2 white, the context going 5, 4, 2, and only then does the
            // index move.
            int r = int(*ctx) - len;
            if (r > 0) {
                *ctx = uint32_t(r);
                return len;
            }
        }
        *index = i + 1;
        // The next unit is read even after the last run, so the 0 that closes the line has to be
        // there.
        uint32_t v = U[i + 1];
        *ctx = isPix(v) ? uint32_t(pixN(v)) : 0;
        return len;
    }

    static inline int MoveBack(IntBufContext *ctx, const void *buf, int index)
    {
        const uint32_t *U = M(buf);
        uint32_t u = U[index];
        if (isPix(u) && int(*ctx) < pixN(u)) {
            int r = int(*ctx);
            *ctx = uint32_t(r + stretchUp(pixBits(u), pixN(u), r));
            return index;
        }
        if (index <= 0) {
            InitFullIntBufContext(ctx, buf);
            return 0;
        }
        uint32_t p = U[index - 1];
        *ctx = isPix(p) && pixN(p) > 0 ? uint32_t(stretchUp(pixBits(p), pixN(p), 0)) : 0;
        return index - 1;
    }

    // The unit that holds the last run: the cursor's unit, or the one before it
    // when the cursor's unit is empty.
    static inline int lastUnit(const uint32_t *U, int cursor, int *stepped)
    {
        *stepped = 0;
        // DelLastRunLength can empty the cursor's unit and leave the cursor there; the last run is
        // then one unit back.
        if (cursor > 0 && unitEmpty(U[cursor])) {
            *stepped = 1;
            return cursor - 1;
        }
        return cursor;
    }

    static inline int GetLastRunLength(IntBufContext *, const void *buf, int cursor, int *white, int *steppedBack)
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
        // Only the piece in this unit counts: a white run of 40 followed by 5 more white pixels
        // answers 5.
        return stretchUp(pixBits(u), pixN(u), 0);
    }

    static inline int DelLastRunLength(IntBufContext *, void *buf, int cursor)
    {
        uint32_t *U = M(buf);
        int stepped;
        int t = lastUnit(U, cursor, &stepped);
        uint32_t u = U[t];
        if (isPix(u) && pixN(u) > 0) {
            int s = stretchUp(pixBits(u), pixN(u), 0);
            int n = pixN(u) - s;
            // The newest pixels are shifted out: 01100 loses its two white ones and becomes 011. A
            // unit left without pixels turns into 0, which PutRunLength can refill.
            U[t] = n > 0 ? mkPix(n, pixBits(u) >> s) : 0;
        } else {
            U[t] = 0;
        }
        return stepped ? cursor - 1 : cursor;
    }

    static inline int FixLastRunLength(IntBufContext *ctx, void *buf, int cursor, int length)
    {
        int white, stepped;
        // The colour must be fetched before the run is deleted, since PutRunLength needs it. A
        // length of 0 or less then only deletes.
        GetLastRunLength(ctx, buf, cursor, &white, &stepped);
        int c = DelLastRunLength(ctx, buf, cursor);
        return PutRunLength(buf, c, length, white);
    }

    static inline int AddToLastRunLength(IntBufContext *ctx, void *buf, int cursor, int delta)
    {
        uint32_t *U = M(buf);
        int stepped;
        int t = lastUnit(U, cursor, &stepped);
        uint32_t u = U[t];
        if (!isPix(u) && runLen(u) > 0) {
            int len = runLen(u) + delta;
            if (len > 0) {
                // A run unit is changed in place and stays one even when short: 100 with a delta
                // of -90 becomes a run unit of 10.
                U[t] = mkRun(len, runBlack(u));
                return cursor;
            }
        }
        int white, s;
        int last = GetLastRunLength(ctx, buf, cursor, &white, &s);
        return FixLastRunLength(ctx, buf, cursor, last + delta);
    }

    static inline int GetPrevRunLength(const IntBufContext *ctx, const void *buf, int index, int k)
    {
        // The copy leaves the reader's own context untouched. MoveBack stops at the line's start,
        // so a k beyond it answers the first run, where the run-length form answers 0.
        IntBufContext c = *ctx;
        for (int i = 0; i < k; i++)
            index = MoveBack(&c, buf, index);
        int black;
        return GetRunLength(&c, buf, index, &black);
    }

    static inline int GetCurColor(const IntBufContext *ctx, const void *buf, int index)
    {
        int black;
        GetRunLength(ctx, buf, index, &black);
        return !black;
    }

    // The cursor names the unit in use, not the one after it, hence the + 1; an empty line counts
    // one unit.
    static inline int GetUnitCount(const IntBufContext *, int cursor) { return cursor + 1; }
    static inline void MemSet(void *buf, int value, int units) { memset(buf, value, size_t(units) * 4); }
    static inline void MemCpy(void *dst, const void *src, int units) { memmove(dst, src, size_t(units) * 4); }
    static inline int IsEmpty(const IntBufContext *, const void *buf, int index) { return unitEmpty(M(buf)[index]); }
    // The pixels the first `units` units hold.
    static inline int64_t PixelsOfUnits(const void *buf, int units)
    {
        int64_t sum = 0;
        for (int i = 0; i < units; i++) {
            uint32_t u = M(buf)[i];
            sum += isPix(u) ? pixN(u) : runLen(u);
        }
        return sum;
    }




};

} // namespace ffrb

#endif
