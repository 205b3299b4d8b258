// The call-progress detector of the software DSP channel. Called once per
// 40-sample block, it alternates a spectral half (a 128-point FFT, peaks,
// tone templates) and a temporal half (tone/gap segments, cadences, long
// tone and silence, ringback, voice), so each runs every 10 ms: every
// duration here counts 10 ms ticks. Results go out as DSP event codes
// through the channel's event callback.
#ifndef NHSP_CPD_H
#define NHSP_CPD_H

#include <stdint.h>

namespace nhsp {

struct CpdToneTemplate {
    int16_t low, high, tolerance, hits, minLevel, code;
};
struct CpdCadenceTemplate {
    int16_t d[4]; // newest tone, the gap before it, the tone before, the gap before
    int16_t repeat, code;
};
// Configuration types 12 (tone template) and 13 (cadence template).
struct CpdTemplateArg {
    int32_t index;
    CpdToneTemplate tone;
    CpdCadenceTemplate cadence;
};

typedef void (*CpdDataCb)(void *context, int16_t *buffer, int count);
typedef void (*CpdEventCb)(void *context, int code, int words, const uint16_t *data);

struct QzxCPD {
    int16_t wordA, wordB;
    int16_t spectrum[64];
    int16_t twoSeen, fourSeen;
    int16_t workLongSilence, longestGap;
    int16_t phase;
    int16_t energyThreshold;
    int16_t segState, low, high;
    int16_t longSilenceFlag, longToneFlag;
    int16_t ring[16];
    int16_t ringIndex;
    int16_t completed;
    int16_t marker;
    int16_t bandTone;
    int32_t bandEnergy;
    int16_t busyCount;
    int16_t kind;
    int32_t voiceSums[40];
    int16_t voiceFrames, voiceState;
    int16_t voiceHoldOff;
    int16_t answerFlags[3];
    int16_t cadenceMatched;
    int16_t minEnergyThreshold;
    int16_t segmentReports, cadenceOnly, frequencyReports, reportInterval;
    int16_t longToneLimit, longSilenceLimit, busyLimit, reorderLimit;
    int16_t toneHits[16];
    CpdToneTemplate tones[16];
    int16_t cadenceMatches[12];
    CpdCadenceTemplate cadences[12];
    int16_t reportCounter;
    int16_t sit950, sit1400;
    int16_t quiet;
    int16_t voiceMax;
    float voiceThreshold;
    void *dataContext, *eventContext;
    CpdDataCb dataCb;
    CpdEventCb eventCb;
};

QzxCPD *qzxCPDnew();
void qzxCPDinit(QzxCPD *cpd, int full);
void qzxCPDregDataCb(QzxCPD *cpd, void *context, CpdDataCb fn);
void qzxCPDregEventCb(QzxCPD *cpd, void *context, CpdEventCb fn);
int qzxCPDsetConfig(QzxCPD *cpd, unsigned type, const void *value);
int qzxCPDgetConfig(QzxCPD *cpd, unsigned type, void *value);
// fftSpec: the channel's prepared transform (our FFT needs no state).
void qzxCPDdetectCP(QzxCPD *cpd, int32_t power, int32_t quietTimeout, int mode, const void *fftSpec);

} // namespace nhsp

#endif
