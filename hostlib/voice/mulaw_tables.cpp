// G.711 µ-law tables of the wave operations, computed by the compiler.
//
// The encoder follows ITU-T G.711 table 2a on the 14-bit scale of the
// board's speech coders: bias 33, eight segments, four bits of step, sign
// bit 7, every bit inverted on the line; a negative value is encoded from
// its magnitude. Two entries differ from the standard, as
// the boards' host libraries always had them: 0 is sent as 0x7F (negative
// zero) rather than 0xFF, and 0xFF expands to +2 rather than 0.
//
// The tables live in this library's namespace: spandsp, linked beside it
// by tests and the virtual board, has its own G.711 functions.
#include <array>

#include "speech_line.h"

namespace pyrn::voice {

namespace {

constexpr int kBias = 0x84;  // 33 on the 14-bit scale, in the 16-bit units below

constexpr int top_bit(int v)
{
    int b = -1;
    while (v != 0) {
        v >>= 1;
        ++b;
    }
    return b;
}

// The transmitted code of a 16-bit linear value.
constexpr uint8_t encode16(int linear)
{
    int mask = 0xFF;
    if (linear < 0) {
        linear = kBias - linear;
        mask = 0x7F;
    } else {
        linear = kBias + linear;
        mask = 0xFF;
    }
    const int seg = top_bit(linear | 0xFF) - 7;
    if (seg >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    return static_cast<uint8_t>(((seg << 4) | ((linear >> (seg + 3)) & 0x0F)) ^ mask);
}

// The 16-bit linear value of a transmitted code.
constexpr int decode16(uint8_t code)
{
    const int u = static_cast<uint8_t>(~code);
    const int t = (((u & 0x0F) << 3) + kBias) << ((u & 0x70) >> 4);
    return (u & 0x80) ? kBias - t : t - kBias;
}

constexpr std::array<uint8_t, kMucompSize> make_mucomp()
{
    std::array<uint8_t, kMucompSize> t{};
    for (int v = -8191; v <= 8191; ++v) {
        const uint8_t code = v == 0 ? 0x7F : encode16(v * 4);
        t[static_cast<std::size_t>(v + 8191)] = static_cast<uint8_t>(~code);
    }
    return t;
}

constexpr std::array<int16_t, kMuexpSize> make_muexp()
{
    std::array<int16_t, kMuexpSize> t{};
    for (int i = 0; i < 256; ++i) {
        const uint8_t code = static_cast<uint8_t>(~i);
        t[static_cast<std::size_t>(i)] = static_cast<int16_t>(code == 0xFF ? 2 : decode16(code) / 4);
    }
    return t;
}

constexpr std::array<uint8_t, kMucompSize> kMucomp = make_mucomp();
constexpr std::array<int16_t, kMuexpSize> kMuexp = make_muexp();

static_assert(kMucomp[8191] == static_cast<uint8_t>(~0x7F), "zero is negative zero");
static_assert(kMucomp[0] == static_cast<uint8_t>(~0x00), "-8191 is the lowest code");
static_assert(kMuexp[0] == 2, "0xFF expands to +2");
static_assert(kMuexp[0x7F] == 8031, "0x80 is the highest positive value");

}  // namespace

const uint8_t *mucomp() { return kMucomp.data(); }
const int16_t *muexp() { return kMuexp.data(); }

}  // namespace pyrn::voice
