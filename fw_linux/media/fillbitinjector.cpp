// The fill-bit injector: see fillbitinjector.h.
#include "fillbitinjector.h"

#include <string.h>

#include "fwutil.h"

namespace {

// Appends to f->output without a bounds check; callers stay in range by charging each octet to a
// budget capped at FBI_OUTPUT_SIZE.
struct Out {
    FillBitInjector *f;
    uint32_t n; // octets written
    void put(uint8_t v) { f->output[n++] = v; }
    // An octet through the carry: the p bits waiting go first.
    void emit(uint8_t e)
    {
        uint32_t p = f->carryPos;
        if (p == 0) {
            put(e);
            return;
        }
        // The waiting bits are the earlier ones, so they take the low end. With p 3, carry 5 and e
        // 0xFF, 0xFD goes out and 7 waits; carryPos stays 3.
        put(uint8_t((uint32_t(e) << p) | f->carry));
        f->carry = uint8_t(uint32_t(e) >> (8 - p));
    }
};

// Needs a nonzero octet, as __builtin_clz is undefined for 0. 0x80 gives 7.
uint32_t highest_one(uint8_t e) { return 31u - uint32_t(__builtin_clz(e)); }

// Inserts the fill owed before the EOL octet e and then e itself, within
// budget octets; the budget octets used.
uint32_t addFillBitsToLine(FillBitInjector *f, Out &o, uint32_t budget, uint8_t e)
{
    uint32_t b = 8 * budget;
    // Nonzero means an earlier call ran out of budget: the fill is already computed and e is the
    // octet held in the carry.
    if (f->pendingFill == 0) {
        f->pendingFill = f->minLine > f->lineBits ? f->minLine - f->lineBits : 0;
        uint32_t p = f->carryPos;
        if (p != 0 && b >= 8) {
            // The carry's 8 - p high bits are zero: they count as fill.
            o.put(f->carry);
            // With 3 bits waiting, 5 zeros go out beside them, so a debt of 23 drops to 18.
            uint32_t k = 8 - (p > 8 ? 8 : p);
            f->pendingFill = k > f->pendingFill ? 0 : f->pendingFill - k;
            f->carry = 0;
            f->carryPos = 0;
            b -= 8;
        }
    }
    uint32_t n = f->pendingFill < b ? f->pendingFill : b;
    f->pendingFill -= n;
    for (uint32_t i = 0; i < n / 8; i++)
        o.put(0);
    b -= 8 * (n / 8);
    // Of 18 fill bits, 16 went out as two zero octets; the other 2 shift e up, and its top 2 bits
    // wait in the carry.
    uint32_t r = n % 8;
    if (r != 0) {
        o.put(uint8_t(uint32_t(e) << r));
        b -= 8;
        f->carry = uint8_t(uint32_t(e) >> (8 - r));
        f->carryPos = r;
    } else if (b == 0 || f->pendingFill != 0) {
        // No room for e, or fill still owed: e is held whole, and position 8 stops the caller from
        // reading more input.
        f->carry = e;
        f->carryPos = 8;
    } else {
        o.put(e);
        b -= 8;
        f->carry = 0;
        f->carryPos = 0;
    }
    return budget - b / 8;
}

} // namespace

extern "C" {

uint32_t getNumLsbZeros(uint8_t octet) { return octet ? uint32_t(__builtin_ctz(octet)) : 8u; }

FillBitInjector *FBI_new(void)
{
    FillBitInjector *f = static_cast<FillBitInjector *>(getMemoryBlock(sizeof(FillBitInjector)));
    if (f)
        FBI_reset(f);
    return f;
}

// Clears the coding mode and minimum length too, so FBI_init has to follow.
void FBI_reset(FillBitInjector *f)
{
    if (f)
        memset(f, 0, sizeof *f);
}

void FBI_init(FillBitInjector *f, uint32_t twoDimensional, uint32_t minLineBits)
{
    if (!f)
        return;
    f->twoD = twoDimensional ? 1 : 0;
    f->minLine = minLineBits;
}

const uint8_t *FBI_getBufferAddr(const FillBitInjector *f) { return f ? f->output : nullptr; }
uint32_t FBI_getBufferSize(const FillBitInjector *f) { return f ? f->outSize : 0; }

// Returns the input octets consumed, which can be fewer than length; the caller must offer the
// rest again. The output stays valid until the next inject or flush.
uint32_t FBI_injectFillBits(FillBitInjector *f, const uint8_t *input, uint32_t length, uint32_t budget)
{
    if (!f)
        return 0;
    if (budget > FBI_OUTPUT_SIZE)
        budget = FBI_OUTPUT_SIZE;
    // A call without input still drains fill or an octet held earlier.
    if (!input)
        length = 0;
    Out o{f, 0};
    if (f->pendingFill != 0) {
        if (budget != 0)
            budget -= addFillBitsToLine(f, o, budget, f->carry);
    } else if (f->carryPos == 8 && budget != 0) {
        o.put(f->carry);
        f->carry = 0;
        f->carryPos = 0;
        budget--;
    }
    const uint32_t eolAlone = f->twoD ? 13 : 12;
    uint32_t used = 0;
    // A whole octet still waiting (fill pending) holds the rest back.
    while (budget != 0 && used < length && f->pendingFill == 0 && f->carryPos != 8) {
        uint8_t e = input[used++];
        if (e == 0) {
            f->zeroRun += 8;
            o.emit(e);
            budget--;
            f->lineBits += 8;
            continue;
        }
        uint32_t lowZeros = getNumLsbZeros(e);
        // Eleven zeros are needed: after a run of 8, 0x08 adds 3 and completes an EOL, while 0x04
        // adds only 2.
        bool eol = lowZeros + f->zeroRun > 10;
        // Must follow the test above, which needs the old run. The zeros above the highest one bit
        // start the next run.
        f->zeroRun = 7 - highest_one(e);
        if (!eol) {
            o.emit(e);
            budget--;
            f->lineBits += 8;
            continue;
        }
        uint32_t l;
        if (f->eols == 0) {
            f->eols = 1;
            // The first EOL ends no line, and length 0 keeps it from being filled.
            l = 0;
            f->lineBits = 0;
        } else {
            f->eols++;
            l = f->lineBits + lowZeros + 1;
            f->lineBits = l;
        }
        bool fill = false;
        // An EOL directly after another is never filled, so a run of them passes unchanged.
        if (l == eolAlone) {
            f->emptyLines++;
        } else {
            f->emptyLines = 1;
            fill = l != 0 && l < f->minLine;
        }
        if (fill) {
            budget -= addFillBitsToLine(f, o, budget, e);
        } else {
            o.emit(e);
            budget--;
        }
        // The bits above the EOL's one bit already belong to the next line: 4 of them for 0x08.
        f->lineBits = 7 - lowZeros;
    }
    f->outSize = o.n;
    return used;
}

uint32_t FBI_flushCarry(FillBitInjector *f)
{
    if (!f)
        return 0;
    f->outSize = 0;
    if (f->carryPos != 0) {
        f->output[0] = f->carry;
        f->outSize = 1;
    }
    f->carry = 0;
    f->carryPos = 0;
    // Fill still owed is dropped. The line and EOL counters are kept; only FBI_reset clears them.
    f->pendingFill = 0;
    return f->outSize;
}

} // extern "C"
