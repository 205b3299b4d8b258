// PCPM code comparisons and consolidations. A DSP sample's 16-bit code is
// 0 for silence, 0x9900 for sound without a recognised frequency, a single
// tone (0x08xx, the low nibble its filter), a dual tone (bit 15, the low
// two nibbles its filters) or a dual tone that may also be taken for the
// single tone of its low filter (0x88xx). Two codes belong to one segment
// when their comparison is 0; the maps by nibble tell which codes the DSP
// may give for a marginal tone.
#include <iterator>

#include "detector.h"

namespace {

constexpr uint8_t PossibleSingleToneMap[12] = {0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0};
constexpr uint8_t PossibleDualToneMap[12] = {0, 0, 1, 1, 1, 1, 0, 0, 1, 0, 0, 0};
constexpr uint8_t MarginalDualToneMap[12] = {0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0, 0};

bool map_at(const uint8_t (&m)[12], unsigned i) { return i < std::size(m) && m[i]; }

bool tone(uint16_t c) { return (c & 0x8800) != 0; }
bool single(uint16_t c) { return (c & 0x8800) == 0x0800; }
bool class8000(uint16_t c) { return (c & 0x8800) == 0x8000; }
bool class88(uint16_t c) { return (c & 0xFF00) == 0x8800; }
bool class11(uint16_t c) { return (c & 0xFF00) == 0x1100; }
bool top8(uint16_t c) { return (c >> 12) == 8; }
unsigned top(uint16_t c) { return c >> 12; }
unsigned second(uint16_t c) { return (c >> 8) & 0xF; }
int low4(uint16_t c) { return c & 0xF; }
int low8(uint16_t c) { return c & 0xFF; }

// Two codes neither of which is a tone.
int compare_sounds(uint16_t a, uint16_t b)
{
    if (map_at(MarginalDualToneMap, top(a)) != map_at(MarginalDualToneMap, top(b)) || class11(a) != class11(b))
        return -1;
    return low8(a) - low8(b);
}

// The single-tone test: the filters of two codes that may both be single
// tones.
int compare_single(uint16_t a, uint16_t b)
{
    if (single(b))
        return low4(a) - low4(b);
    if (map_at(PossibleSingleToneMap, second(a)) && map_at(PossibleSingleToneMap, second(b)) && !class8000(b))
        return low4(a) - low4(b);
    return -1;
}

} // namespace

extern "C" {

int NormalizeIndex(int code)
{
    int hi = (code >> 4) & 0xF, lo = code & 0xF;
    return hi >= lo ? hi << 4 | lo : lo << 4 | hi;
}

int CompareFrequency(int ia, int ib)
{
    const uint16_t a = uint16_t(ia), b = uint16_t(ib);
    if (a == b)
        return 0;
    if (class88(a) && class88(b))
        return int(a) - int(b);
    if (top8(a) && top8(b))
        return NormalizeIndex(a) - NormalizeIndex(b);
    if (single(a))
        return compare_single(a, b);
    if (tone(a) || tone(b)) {
        if (map_at(PossibleDualToneMap, top(a)) && map_at(PossibleDualToneMap, top(b)) && !single(b))
            return class88(a) || class88(b) ? low8(a) - low8(b) : NormalizeIndex(a) - NormalizeIndex(b);
        if (class8000(a))
            return -1;
        return compare_single(a, b);
    }
    return compare_sounds(a, b);
}

int CompareFrequencyStrict(int ia, int ib)
{
    const uint16_t a = uint16_t(ia), b = uint16_t(ib);
    if (a == b)
        return 0;
    if (class88(a) && class88(b))
        return int(a) - int(b);
    if (top8(a) && top8(b))
        return NormalizeIndex(a) - NormalizeIndex(b);
    if (single(a) && single(b))
        return low4(a) - low4(b);
    if (!tone(a) && !tone(b))
        return compare_sounds(a, b);
    return -1;
}

int CompareSound(int a, int b) { return uint16_t(a) == uint16_t(b) ? 0 : -1; }

int CompareAnswer(int ia, int ib)
{
    const int16_t a = int16_t(ia), b = int16_t(ib);
    if ((a == 0) != (b == 0))
        return -1;
    if ((a == -1 || b == -1) && a != b)
        return -1;
    return 0;
}

int ConsolidateFrequency(int is, int iv)
{
    const uint16_t s = uint16_t(is), v = uint16_t(iv);
    if (class8000(s))
        return s;
    if (class8000(v))
        return v;
    if (single(s))
        return s;
    if (single(v))
        return v;
    if ((v >> 8) == 0x88 && (s >> 8) != 0x88)
        return v;
    return s;
}

int ConsolidateSound(int segment, int) { return segment; }

// A voice segment counts its samples with the DSP's voice indication in
// its low byte, at most 255.
int ConsolidateAnswer(int is, int iv)
{
    const uint16_t s = uint16_t(is), v = uint16_t(iv);
    if (s == 0)
        return 0;
    int n = low8(s) + low8(v);
    return PCPM_SOUND | (n > 255 ? 255 : n);
}

} // extern "C"
