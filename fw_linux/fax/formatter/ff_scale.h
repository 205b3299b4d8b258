// Scaling of lines of runs between resolutions and page widths.
#ifndef FF_SCALE_H
#define FF_SCALE_H

#include "ff_coder.h"

extern "C" {

struct FFScaleParams {
    uint32_t outV, inV; // vertical factors
    uint32_t outH, inH; // horizontal factors, both 0 without horizontal scaling
    uint32_t sum;       // vertical running sum
    uint32_t outWidth;
    uint32_t inPixelsPerLine; // computed on first use
};

uint32_t FFScaleSetup(FFScaleParams *p, bool withWidth, uint32_t inWidthCode, uint32_t inRes, uint32_t outWidthCode,
                      uint32_t outRes);
uint32_t FFScaleUpdateVert(FFScaleParams *p);
uint32_t FFScaleCalcVertExtent(const FFScaleParams *p, uint32_t rows);
bool FFScaleNeedHorzScale(const FFScaleParams *p);
// One line scaled horizontally into out (a run buffer of the same form);
// *outUnits the units the output line occupies, plus one.
void FFScaleHorizontal(const IntBufHandler *h, FFScaleParams *p, const void *in, int inUnits, void *out,
                       int *outUnits);

void FFScaleCoderInit(void *state, uint32_t badLineTreat);
void FFScaleCoderProcess(void *state, FFCoderBlock *block);
bool FFScaleCoderModuleInit(uint32_t size);

} // extern "C"

#endif
