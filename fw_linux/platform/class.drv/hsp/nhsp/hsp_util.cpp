/*
 * Keeps the newest samples of a direction in a ring and converts between the device's linear
 * samples and G.711 bytes. A writer fills samples at the write address and then advances the
 * index; a reader gets the newest samples as one or two pieces that end at that index. The codec
 * table's entries go through atomic function pointers that are null until g711_init has run.
 */
#include "hsp_util.h"

#include <atomic>

#include "dsplib/dsplib.h"
#include "fwutil.h"

namespace nhsp {

namespace {

constexpr size_t kWorkSamples = 240;
constexpr int16_t kMax14 = 8191;

struct Converters {
    std::atomic<G711ToLinFn> mulawToLin{nullptr}, alawToLin{nullptr};
    std::atomic<G711FromLinFn> linToMulaw{nullptr}, linToAlaw{nullptr};
};
Converters g_conv;

// Clipping has to come before the shift: 8191 * 4 = 32764 still fits 16 bits, 8192 * 4 = 32768
// does not. The work area keeps the caller's samples unchanged.
void encode(const int16_t *samples, uint8_t *bytes, size_t n,
            void (*law)(const int16_t *, uint8_t *, size_t))
{
    int16_t work[kWorkSamples];
    while (n) {
        size_t k = n < kWorkSamples ? n : kWorkSamples;
        dsp::thresholdAbs(samples, work, k, kMax14);
        dsp::lshift(work, work, k, 2);
        law(work, bytes, k);
        samples += k;
        bytes += k;
        n -= k;
    }
}

} // namespace

CircularBuffer *CB_new(uint32_t length)
{
    if (length == 0)
        return nullptr;
    // Header and samples share one allocation, two bytes per sample, so data points just behind
    // the header.
    void *block = getMemoryBlock(sizeof(CircularBuffer) + 2 * size_t(length));
    if (!block)
        return nullptr;
    CircularBuffer *cb = static_cast<CircularBuffer *>(block);
    cb->length = length;
    cb->data = reinterpret_cast<int16_t *>(cb + 1);
    CB_reset(cb);
    return cb;
}

void CB_reset(CircularBuffer *cb)
{
    cb->writeIndex = 0;
    dsp::zero(cb->data, cb->length);
}

// A writer must stay within the samples left before the ring's end; nothing here splits a write.
int16_t *CB_getWriteAddr(CircularBuffer *cb) { return cb->data + cb->writeIndex; }

void CB_updateWriteAddr(CircularBuffer *cb, uint32_t n) { cb->writeIndex = (cb->writeIndex + n) % cb->length; }

// With length 480, writeIndex 40 and n 80, the first piece is the 40 samples from 440 and the
// second the 40 from 0.
void CB_getReadAddr(const CircularBuffer *cb, uint32_t n, CbSegments *out)
{
    if (n > cb->length)
        n = cb->length;
    uint32_t w = cb->writeIndex;
    if (n <= w) {
        *out = {cb->data + (w - n), nullptr, n, 0};
        return;
    }
    uint32_t tail = n - w;
    *out = {cb->data + (cb->length - tail), cb->data, tail, w};
}

void ippsMulawToLin16(const uint8_t *bytes, int16_t *samples, size_t n)
{
    dsp::mulawToLin16(bytes, samples, n);
    dsp::rshift(samples, n, 2);
}

void ippsAlawToLin16(const uint8_t *bytes, int16_t *samples, size_t n)
{
    dsp::alawToLin16(bytes, samples, n);
    dsp::rshift(samples, n, 2);
}

void ippsLin16ToMulaw(const int16_t *samples, uint8_t *bytes, size_t n) { encode(samples, bytes, n, dsp::lin16ToMulaw); }
void ippsLin16ToAlaw(const int16_t *samples, uint8_t *bytes, size_t n) { encode(samples, bytes, n, dsp::lin16ToAlaw); }

// A repeated call stores the same four pointers again.
void g711_init()
{
    dsp::init();
    g_conv.mulawToLin.store(ippsMulawToLin16);
    g_conv.alawToLin.store(ippsAlawToLin16);
    g_conv.linToMulaw.store(ippsLin16ToMulaw);
    g_conv.linToAlaw.store(ippsLin16ToAlaw);
}

void g711_mulawToLin16(const uint8_t *b, int16_t *s, size_t n) { g_conv.mulawToLin.load(std::memory_order_relaxed)(b, s, n); }
void g711_alawToLin16(const uint8_t *b, int16_t *s, size_t n) { g_conv.alawToLin.load(std::memory_order_relaxed)(b, s, n); }
void g711_lin16ToMulaw(const int16_t *s, uint8_t *b, size_t n) { g_conv.linToMulaw.load(std::memory_order_relaxed)(s, b, n); }
void g711_lin16ToAlaw(const int16_t *s, uint8_t *b, size_t n) { g_conv.linToAlaw.load(std::memory_order_relaxed)(s, b, n); }
int g711_getSampleSize(void) { return 8; }

const G711CodecFunctions codecFunctions = {{
    {g711_mulawToLin16, g711_lin16ToMulaw, g711_getSampleSize},
    {g711_alawToLin16, g711_lin16ToAlaw, g711_getSampleSize},
}};

} // namespace nhsp
