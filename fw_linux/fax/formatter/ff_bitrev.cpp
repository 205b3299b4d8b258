// Bit reversal of stream bytes: fax data sent least significant bit first
// (the order of most fax modems and of TIFF FillOrder 2) is turned into the
// most-significant-first order the coders read, and back.
#include "ff_coder.h"

namespace {

constexpr uint8_t reverse8(unsigned n)
{
    unsigned r = 0;
    for (int i = 0; i < 8; i++)
        if (n & (1u << i))
            r |= 0x80u >> i;
    return uint8_t(r);
}

} // namespace

extern "C" {

#define R4(n) reverse8(n), reverse8(n + 1), reverse8(n + 2), reverse8(n + 3)
#define R16(n) R4(n), R4(n + 4), R4(n + 8), R4(n + 12)
#define R64(n) R16(n), R16(n + 16), R16(n + 32), R16(n + 48)
const uint8_t kFFBitReverse[256] = {R64(0), R64(64), R64(128), R64(192)};
#undef R64
#undef R16
#undef R4

uint8_t ReverseOneByte(uint8_t byte) { return kFFBitReverse[byte]; }

uint32_t ReverseBitOrder(uint8_t *buffer, uint32_t bits)
{
    uint32_t whole = bits / 8;
    for (uint32_t i = 0; i < whole; i++)
        buffer[i] = kFFBitReverse[buffer[i]];
    uint32_t k = bits % 8;
    if (k) {
        // The k bits at the most significant end go, reversed, into the
        // least significant end.
        uint8_t top = uint8_t(buffer[whole] >> (8 - k));
        buffer[whole] = uint8_t(kFFBitReverse[top] >> (8 - k));
    }
    return whole;
}

} // extern "C"
