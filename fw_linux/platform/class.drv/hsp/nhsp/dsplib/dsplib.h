// The signal-processing primitives of the software DSP: library start, the
// 128-point forward real FFT of the call-progress detector, saturating
// 16-bit vector operations and the G.711 laws. Everything sits in namespace
// nhsp::dsp: spandsp, linked beside the board in tests and applications,
// exports names of its own for the same laws.
#ifndef NHSP_DSPLIB_H
#define NHSP_DSPLIB_H

#include <stddef.h>
#include <stdint.h>

namespace nhsp {
namespace dsp {

// The library's start: always 0 (no platform library is loaded).
int init();

// Forward real FFT of 128 samples scaled by 1/128: bins 0 to 63 (bin 64,
// the Nyquist term, is dropped), each part rounded to nearest and saturated
// to 16 bits. Computed with a fixed-point radix-2 transform.
void fft128(const int16_t in[128], int16_t re[64], int16_t im[64]);

int16_t sat16(int32_t v);
// Every |x| above level becomes ±level, the sign kept.
void thresholdAbs(const int16_t *src, int16_t *dst, size_t n, int16_t level);
// Arithmetic shifts by a constant: right in place, left (wrapping to 16 bits).
void rshift(int16_t *v, size_t n, int shift);
void lshift(const int16_t *src, int16_t *dst, size_t n, int shift);
void copy(const int16_t *src, int16_t *dst, size_t n);
void zero(int16_t *v, size_t n);
// Saturating absolute values (|-32768| is 32767).
void abs16(const int16_t *src, int16_t *dst, size_t n);

// ITU-T G.711 on 16-bit samples: expansion to the law's 16-bit values and
// compression of 16-bit values (the 13- or 14-bit law values shifted up).
void mulawToLin16(const uint8_t *src, int16_t *dst, size_t n);
void alawToLin16(const uint8_t *src, int16_t *dst, size_t n);
void lin16ToMulaw(const int16_t *src, uint8_t *dst, size_t n);
void lin16ToAlaw(const int16_t *src, uint8_t *dst, size_t n);
// Single values, from the formulas the tables are built with.
int16_t mulawExpand(uint8_t code);
int16_t alawExpand(uint8_t code);
uint8_t mulawCompress(int32_t linear);
uint8_t alawCompress(int32_t linear);

} // namespace dsp
} // namespace nhsp

#endif
