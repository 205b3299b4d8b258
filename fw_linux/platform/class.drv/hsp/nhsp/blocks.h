// The software DSP channel's level blocks (gain controller, CDM controller
// with pre-emphasis and dynamic-range compression, power analyzer, silence
// controller) and its tone generator. Each block is a plain record from the
// never-freed block allocator, driven once per 40-sample block from the
// data-mover thread that serves its channel. Wrap-arounds of 16-bit stores
// are intended and done in unsigned arithmetic.
#ifndef NHSP_BLOCKS_H
#define NHSP_BLOCKS_H

#include <stdint.h>

namespace nhsp {

// ---- gain controller ----------------------------------------------------------------
struct QzxGC {
    int16_t g; // samples are scaled by 2^(g-1)
};
QzxGC *qzxGCnew();
void qzxGCinit(QzxGC *gc);
void qzxGCmodifyGain(QzxGC *gc, int16_t *x, int n);
int qzxGCsetConfig(QzxGC *gc, unsigned type, const void *value);
int qzxGCgetConfig(QzxGC *gc, unsigned type, void *value);

// ---- CDM controller -----------------------------------------------------------------
struct QzxCDMC {
    int16_t g, level, smoothed, gain, step, knees;
    int16_t offset, slope, lowKnee, highKnee, lowGain, highGain;
    int16_t a, b, y;
};
QzxCDMC *qzxCDMCnew();
void qzxCDMCinit(QzxCDMC *c);
void qzxCDMCctrlFreqPreemph(QzxCDMC *c, int16_t *x, int n);
void qzxCDMCctrlDynRng(QzxCDMC *c, int16_t *x, int n);
// Type 0 level exponent; 1 pre-emphasis coefficients {a, b}.
int qzxCDMCsetConfig(QzxCDMC *c, unsigned type, const void *value);
int qzxCDMCgetConfig(QzxCDMC *c, unsigned type, void *value);

// ---- power analyzer -----------------------------------------------------------------
struct QzxPA {
    int16_t newest, previous, before;
    int32_t last;
};
QzxPA *qzxPAnew();
int32_t qzxPAgetFdxPower(QzxPA *pa, const int16_t *x, int n);
int32_t qzxPAgetSplxPower(QzxPA *pa, const int16_t *x, int n);

// ---- silence controller -------------------------------------------------------------
struct QzxSC {
    int32_t energyThreshold, activityThreshold, hangover, soundEnd, energy, activity, startup, state;
    int32_t energyAverage, activityAverage, timeout, initialPlay, soundStop;
};
enum { SC_STARTUP = 0, SC_SILENCE = 1, SC_SOUND = 2 };
QzxSC *qzxSCnew();
void qzxSCinit(QzxSC *sc, int full);
// 1 for a silent block, 0 otherwise.
int qzxSCdetectSilence(QzxSC *sc, const int16_t *x, int n);
// Types 0 sound-stop blocks, 1 initial-play blocks, 2 time-out.
int qzxSCsetConfig(QzxSC *sc, unsigned type, const void *value);
int qzxSCgetConfig(QzxSC *sc, unsigned type, void *value);

// ---- tone generator -----------------------------------------------------------------
struct TgToneParams {
    int32_t frequency1, amplitude1, frequency2, amplitude2, kind, duration;
};
enum { TG_DUAL = 0, TG_ANSAM = 1 };
struct QzxTG {
    int32_t frequency1, amplitude1;
    uint32_t phase1, phase2;
    int32_t frequency2, amplitude2;
    uint32_t increment1, increment2;
    int32_t state, kind;
    float ansamOffset;
    int32_t index, remaining;
};
QzxTG *qzxTGnew();
void qzxTGinit(QzxTG *tg);
void qzxTGsetConfig(QzxTG *tg, const TgToneParams *p);
// Writes n samples; returns the samples left of the tone.
int32_t qzxTGgenerateTone(QzxTG *tg, int16_t *out, int n);
// floor(frequency × 65536 / 8000), as the generator computes it.
uint32_t qzxTGincrement(int32_t frequency);

} // namespace nhsp

#endif
