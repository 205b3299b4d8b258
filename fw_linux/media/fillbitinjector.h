// The fill-bit injector of a T.38 channel's non-ECM image data (ITU-T T.4
// 4.1.2 and T.30 5.3.5: each coded scan line lasts at least the minimum
// scan-line time). Lines shorter than the minimum get zero fill bits in
// front of the end-of-line code that ends them, as a local fax modem path
// would send them. Bits are read as the fax facility stores them: within
// an octet the least significant bit first. An EOL is 11 or more zero bits
// and a one bit; in two-dimensional coding one tag bit follows it.
//
// Once fill that is not a multiple of 8 bits has gone in, every later
// octet leaves shifted through the carry octet, so the output is the input
// bit stream with the fill inserted. The injector works on one fixed
// output buffer and allocates nothing after it is made.
#ifndef FILLBITINJECTOR_H
#define FILLBITINJECTOR_H

#include <stdint.h>

extern "C" {

#define FBI_OUTPUT_SIZE 1514

struct FillBitInjector {
    uint32_t zeroRun;     // zero bits at the end of the data seen so far
    uint32_t lineBits;    // bits of the current line after the previous EOL's one bit
    uint32_t emptyLines;  // consecutive lines that were an EOL alone
    uint32_t pendingFill; // fill bits still owed (the output budget ran out)
    uint32_t carryPos;    // bits waiting in the carry octet: 1 to 7, 8 a whole octet, 0 none
    uint32_t minLine;     // minimum line length in bits
    uint32_t eols;        // EOLs seen since the last reset
    uint32_t outSize;     // octets produced by the last call
    uint32_t twoD;        // 1: two-dimensional coding (an EOL alone is 13 bits)
    uint8_t output[FBI_OUTPUT_SIZE];
    uint8_t carry;
};

FillBitInjector *FBI_new(void);
void FBI_reset(FillBitInjector *fbi);
void FBI_init(FillBitInjector *fbi, uint32_t twoDimensional, uint32_t minLineBits);
// Consumes up to length input octets, producing at most budget octets of
// output (budget at most FBI_OUTPUT_SIZE); the input octets consumed.
uint32_t FBI_injectFillBits(FillBitInjector *fbi, const uint8_t *input, uint32_t length, uint32_t budget);
const uint8_t *FBI_getBufferAddr(const FillBitInjector *fbi);
uint32_t FBI_getBufferSize(const FillBitInjector *fbi);
// At the end of a page: the bits still in the carry octet as one octet,
// padded with zero bits (fill) above them; the output is that octet (size
// 0 when nothing waits) and the carry is empty.
uint32_t FBI_flushCarry(FillBitInjector *fbi);
// Zero bits below the lowest one bit of an octet (8 for zero).
uint32_t getNumLsbZeros(uint8_t octet);

} // extern "C"

#endif
