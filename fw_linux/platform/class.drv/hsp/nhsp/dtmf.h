// The DTMF detector of the software DSP channel: every third 40-sample
// block, 120 new samples and 26 of overlap are decimated to 4000 samples a
// second, correlated with the eight DTMF frequencies and tested against
// the thresholds of a 16-bit control word (the play word while the channel
// plays, the idle word otherwise).
#ifndef NHSP_DTMF_H
#define NHSP_DTMF_H

#include <stdint.h>

namespace nhsp {

struct QzxDD {
    int16_t mode;
    uint16_t idleWord, playWord;
    int16_t previousEnergy, energy;
    int16_t inputShift;
    int16_t digitState;
    int16_t currentClass;
    int16_t history[5];
    int16_t overlap[26];
    int16_t detectionEnergy;
    int16_t phase;
    int16_t toneOn;
    int16_t buffer[146];
};

enum : uint16_t { DD_NOTHING = 0xFFFF, DD_TONE_END = 0xF000 };
enum : uint16_t { DD_IDLE_WORD = 0xB529, DD_PLAY_WORD = 0x4639 };

QzxDD *qzxDDnew();
void qzxDDinitMedia(QzxDD *dd, int full);
// Types 0 mode, 1 input shift, 2 play control word, 3 idle control word.
int qzxDDsetConfig(QzxDD *dd, unsigned type, const void *value);
int qzxDDgetConfig(QzxDD *dd, unsigned type, void *value);
// A digit code 0 to 15 when a digit is confirmed, DD_TONE_END when the
// confirmed tone has ended, DD_NOTHING otherwise.
uint16_t qzxDDdetectDtmf(QzxDD *dd, const int16_t *samples, int n);

} // namespace nhsp

#endif
