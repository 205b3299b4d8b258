// The sample ring and the G.711 codec table of the software DSP channel
// device. The device's samples are 14-bit values in 16-bit words: decoding
// divides the 16-bit G.711 expansion by 4, encoding clips to ±8191 and
// multiplies by 4 first. Namespace nhsp: spandsp exports a g711_init too.
#ifndef NHSP_HSP_UTIL_H
#define NHSP_HSP_UTIL_H

#include <stddef.h>
#include <stdint.h>

namespace nhsp {

// The newest samples of a direction: a header and the samples behind it,
// one never-freed block.
struct CircularBuffer {
    uint32_t length;
    uint32_t writeIndex;
    int16_t *data;
};
// Up to two segments of the newest samples, oldest first.
struct CbSegments {
    int16_t *first, *second;
    uint32_t firstCount, secondCount;
};

CircularBuffer *CB_new(uint32_t length);
void CB_reset(CircularBuffer *cb);
int16_t *CB_getWriteAddr(CircularBuffer *cb);
void CB_updateWriteAddr(CircularBuffer *cb, uint32_t n);
// The newest n samples (n at most the length).
void CB_getReadAddr(const CircularBuffer *cb, uint32_t n, CbSegments *out);

typedef void (*G711ToLinFn)(const uint8_t *bytes, int16_t *samples, size_t n);
typedef void (*G711FromLinFn)(const int16_t *samples, uint8_t *bytes, size_t n);
struct G711Law {
    G711ToLinFn toLinear;
    G711FromLinFn fromLinear;
    int (*sampleSize)(void);
};
// By the device's coding index: 0 mu-law, 1 A-law.
struct G711CodecFunctions {
    G711Law law[2];
};
extern const G711CodecFunctions codecFunctions;

// Fills the process-wide converter interface; called by every channel's
// start before the table is used.
void g711_init();

// The converters; any count, in chunks of the 240-sample work area.
void ippsMulawToLin16(const uint8_t *bytes, int16_t *samples, size_t n);
void ippsAlawToLin16(const uint8_t *bytes, int16_t *samples, size_t n);
void ippsLin16ToMulaw(const int16_t *samples, uint8_t *bytes, size_t n);
void ippsLin16ToAlaw(const int16_t *samples, uint8_t *bytes, size_t n);

void g711_mulawToLin16(const uint8_t *bytes, int16_t *samples, size_t n);
void g711_lin16ToMulaw(const int16_t *samples, uint8_t *bytes, size_t n);
void g711_alawToLin16(const uint8_t *bytes, int16_t *samples, size_t n);
void g711_lin16ToAlaw(const int16_t *samples, uint8_t *bytes, size_t n);
int g711_getSampleSize(void);

} // namespace nhsp

#endif
