#include "dsplib.h"

#include <cmath>

namespace nhsp {
namespace dsp {

namespace {

// ---- G.711 ------------------------------------------------------------------------

constexpr int kUlawBias = 0x84;

// v is never 0 here (callers or in 0xFF).
int top_bit(unsigned v) { return 31 - __builtin_clz(v); }

// The expansion tables (256 codes) and the compression tables of the
// 16-bit values that are multiples of 4 (the 14-bit samples of the device
// shifted up); other values are compressed by the formulas.
struct Tables {
    int16_t ulawLin[256], alawLin[256];
    uint8_t linUlaw[16384], linAlaw[16384];
    Tables()
    {
        for (int c = 0; c < 256; c++) {
            ulawLin[c] = mulawExpand(uint8_t(c));
            alawLin[c] = alawExpand(uint8_t(c));
        }
        for (int i = 0; i < 16384; i++) {
            int x = (i - 8192) * 4;
            linUlaw[i] = mulawCompress(x);
            linAlaw[i] = alawCompress(x);
        }
    }
};
const Tables &tables()
{
    static const Tables t;
    return t;
}

// The index of a 16-bit multiple of 4 in the compression tables.
inline int lin_index(int16_t x) { return (int(x) >> 2) + 8192; }

// ---- FFT --------------------------------------------------------------------------

// Twiddles e^(-2 pi i k / 128) in Q30 and the bit-reversal order.
struct Fft {
    int64_t cosq[64], sinq[64];
    uint8_t rev[128];
    Fft()
    {
        const double pi = 3.14159265358979323846;
        for (int k = 0; k < 64; k++) {
            cosq[k] = llround(cos(2 * pi * k / 128) * 1073741824.0);
            sinq[k] = llround(-sin(2 * pi * k / 128) * 1073741824.0);
        }
        for (int i = 0; i < 128; i++) {
            int r = 0;
            for (int b = 0; b < 7; b++)
                if (i & (1 << b))
                    r |= 1 << (6 - b);
            rev[i] = uint8_t(r);
        }
    }
};
const Fft &fft()
{
    static const Fft f;
    return f;
}

// Rounds v / 2^shift to nearest (halves away from zero).
int64_t round_shift(int64_t v, int shift)
{
    int64_t half = int64_t(1) << (shift - 1);
    return v >= 0 ? (v + half) >> shift : -((-v + half) >> shift);
}

} // namespace

int init()
{
    tables();
    fft();
    return 0;
}

int16_t sat16(int32_t v) { return int16_t(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

void fft128(const int16_t in[128], int16_t re[64], int16_t im[64])
{
    const Fft &f = fft();
    // Samples in Q8: the sums stay below 2^30 and their products with the
    // Q30 twiddles below 2^61.
    int64_t xr[128], xi[128];
    for (int i = 0; i < 128; i++) {
        xr[f.rev[i]] = int64_t(in[i]) * 256;
        xi[f.rev[i]] = 0;
    }
    for (int len = 2; len <= 128; len <<= 1) {
        int half = len >> 1, step = 128 / len;
        for (int s = 0; s < 128; s += len)
            for (int j = 0; j < half; j++) {
                int64_t c = f.cosq[j * step], sn = f.sinq[j * step];
                int64_t br = xr[s + j + half], bi = xi[s + j + half];
                int64_t tr = round_shift(br * c - bi * sn, 30);
                int64_t ti = round_shift(br * sn + bi * c, 30);
                xr[s + j + half] = xr[s + j] - tr;
                xi[s + j + half] = xi[s + j] - ti;
                xr[s + j] += tr;
                xi[s + j] += ti;
            }
    }
    // Divide by 128 and drop the Q8 fraction.
    for (int k = 0; k < 64; k++) {
        int64_t r = round_shift(xr[k], 15), i = round_shift(xi[k], 15);
        re[k] = sat16(int32_t(r > 32767 ? 32767 : r < -32768 ? -32768 : r));
        im[k] = sat16(int32_t(i > 32767 ? 32767 : i < -32768 ? -32768 : i));
    }
}

void thresholdAbs(const int16_t *src, int16_t *dst, size_t n, int16_t level)
{
    for (size_t i = 0; i < n; i++) {
        int v = src[i];
        dst[i] = int16_t(v > level ? level : v < -level ? -level : v);
    }
}

void rshift(int16_t *v, size_t n, int shift)
{
    for (size_t i = 0; i < n; i++)
        v[i] = int16_t(v[i] >> shift);
}

void lshift(const int16_t *src, int16_t *dst, size_t n, int shift)
{
    // In unsigned arithmetic: the wrap to 16 bits is intended.
    for (size_t i = 0; i < n; i++)
        dst[i] = int16_t(uint16_t(uint32_t(uint16_t(src[i])) << shift));
}

void copy(const int16_t *src, int16_t *dst, size_t n)
{
    for (size_t i = 0; i < n; i++)
        dst[i] = src[i];
}

void zero(int16_t *v, size_t n)
{
    for (size_t i = 0; i < n; i++)
        v[i] = 0;
}

void abs16(const int16_t *src, int16_t *dst, size_t n)
{
    for (size_t i = 0; i < n; i++)
        dst[i] = src[i] == -32768 ? int16_t(32767) : int16_t(src[i] < 0 ? -src[i] : src[i]);
}

// Mu-law: the code is the complement of sign, 3-bit segment and 4-bit
// step; a segment doubles the step, the bias 132 joins the segments.
int16_t mulawExpand(uint8_t code)
{
    unsigned c = uint8_t(~code);
    int t = (((int(c) & 0x0F) << 3) + kUlawBias) << ((c & 0x70) >> 4);
    return int16_t((c & 0x80) ? kUlawBias - t : t - kUlawBias);
}

uint8_t mulawCompress(int32_t linear)
{
    int mask;
    if (linear >= 0) {
        linear = kUlawBias + linear;
        mask = 0xFF;
    } else {
        linear = kUlawBias - linear;
        mask = 0x7F;
    }
    int seg = top_bit(unsigned(linear) | 0xFF) - 7;
    if (seg >= 8)
        return uint8_t(0x7F ^ mask);
    return uint8_t(((seg << 4) | ((linear >> (seg + 3)) & 0x0F)) ^ mask);
}

// A-law: sign, 3-bit segment and 4-bit step, even bits inverted (0x55);
// segment 0 and 1 share a step.
int16_t alawExpand(uint8_t code)
{
    unsigned a = code ^ 0x55u;
    int i = int(a & 0x0F) << 4;
    int seg = int(a & 0x70) >> 4;
    if (seg)
        i = (i + 0x108) << (seg - 1);
    else
        i += 8;
    return int16_t((a & 0x80) ? i : -i);
}

uint8_t alawCompress(int32_t linear)
{
    int mask;
    if (linear >= 0) {
        mask = 0x55 | 0x80;
    } else {
        mask = 0x55;
        linear = -linear - 1;
    }
    int seg = top_bit(unsigned(linear) | 0xFF) - 7;
    if (seg >= 8)
        return uint8_t(0x7F ^ mask);
    return uint8_t(((seg << 4) | ((linear >> (seg ? seg + 3 : 4)) & 0x0F)) ^ mask);
}

void mulawToLin16(const uint8_t *src, int16_t *dst, size_t n)
{
    const Tables &t = tables();
    for (size_t i = 0; i < n; i++)
        dst[i] = t.ulawLin[src[i]];
}

void alawToLin16(const uint8_t *src, int16_t *dst, size_t n)
{
    const Tables &t = tables();
    for (size_t i = 0; i < n; i++)
        dst[i] = t.alawLin[src[i]];
}

void lin16ToMulaw(const int16_t *src, uint8_t *dst, size_t n)
{
    const Tables &t = tables();
    for (size_t i = 0; i < n; i++)
        dst[i] = (src[i] & 3) == 0 ? t.linUlaw[lin_index(src[i])] : mulawCompress(src[i]);
}

void lin16ToAlaw(const int16_t *src, uint8_t *dst, size_t n)
{
    const Tables &t = tables();
    for (size_t i = 0; i < n; i++)
        dst[i] = (src[i] & 3) == 0 ? t.linAlaw[lin_index(src[i])] : alawCompress(src[i]);
}

} // namespace dsp
} // namespace nhsp
