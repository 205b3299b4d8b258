// The per-channel PCPM analysis state: what the analysis of one channel's
// DSP frequency samples has gathered since its last reset, the table it
// reads, and the segment structures the deglitcher keeps.
#ifndef DETECTOR_H
#define DETECTOR_H

#include <stdint.h>

#include "callprog.h"

extern "C" {

#define PCPM_STACK_SEGMENTS 20

// One run of equal values.
struct Segment {
    int16_t value;     // a frequency code or a sound value
    uint32_t duration; // samples
    uint8_t deglitched; // 1 once the run has outlasted its glitch limit
};

// The deglitcher's record of one analysed quantity.
struct DeglitchStructure {
    Segment segments[PCPM_STACK_SEGMENTS]; // oldest first
    uint16_t count;
    uint16_t dropped;      // segments lost to a push onto a full stack
    uint16_t spikeLimit;   // longest sound run that is still a glitch
    uint16_t dropoutLimit; // longest silence run that is still a glitch
    int16_t lastDeglitched;     // index of the newest deglitched segment, -1 none
    int16_t previousDeglitched; // the deglitched segment before it, -1 none
    uint32_t pending;      // samples since the last deglitched segment was extended
};

// The tones the segments have matched so far.
struct MatchInfo {
    uint8_t valid;
    uint16_t mask;      // one bit per tone row
    uint16_t typeFlags; // the OR of the matched rows' flags
    uint8_t toneId;     // 255 none or ambiguous
    uint8_t toneIndex;
    uint32_t cycles;
    uint32_t relaxed;
};

// ---- tone segment analysis: the building blocks ----------------------------------

// Frequency codes of the DSP's samples.
#define PCPM_SOUND 0x9900  // sound without a recognised frequency
#define PCPM_VOICE 0x9901  // the DSP's positive voice indication

// Comparisons: 0 when the two values belong to one segment.
typedef int (*PcpmCompare)(int a, int b);
// The value a growing segment keeps when a sample joins it.
typedef int (*PcpmConsolidate)(int segment, int sample);
typedef void (*PcpmCleanup)(DeglitchStructure *d, PcpmCompare compare);
typedef int (*PcpmAdjust)(DeglitchStructure *d, PcpmCompare compare, PcpmCleanup cleanup);

int CompareFrequency(int a, int b);
int CompareFrequencyStrict(int a, int b);
int CompareSound(int a, int b);
int CompareAnswer(int a, int b);
int NormalizeIndex(int code);
int ConsolidateFrequency(int segment, int sample);
int ConsolidateSound(int segment, int sample);
int ConsolidateAnswer(int segment, int sample);

void ResetStack(DeglitchStructure *d);
int StackPush(DeglitchStructure *d, const Segment *segment);
void PurgeStack(DeglitchStructure *d, int n);
void InitializeSegment(Segment *segment, int value, uint32_t duration);

void InitializeDeglitchStructure(DeglitchStructure *d, uint16_t spikeLimit, uint16_t dropoutLimit);
void ResetDeglitchStructure(DeglitchStructure *d);
// 1 when the sample belongs to a deglitched segment, else 0.
int Deglitch(DeglitchStructure *d, int value, PcpmCompare compare, PcpmConsolidate consolidate,
             PcpmCleanup cleanup, PcpmAdjust adjust);
int IsGlitch(const Segment *segment, const DeglitchStructure *limits);
void PurgeDeglitchStructure(DeglitchStructure *d, int n);
// Segment indices, -1 for none.
int GetPreviousDeglitchedSegment(const DeglitchStructure *d);
int GetLongestUndeglitchedSegment(const DeglitchStructure *d);
void CleanupOutboundDeglitchStructure(DeglitchStructure *d, PcpmCompare compare);
void CleanupBackgroundDeglitchStructure(DeglitchStructure *d, PcpmCompare compare);
void CleanupAnswerDeglitchStructure(DeglitchStructure *d, PcpmCompare compare);
int AdjustBackgroundNoiseDuration(DeglitchStructure *d, PcpmCompare compare, PcpmCleanup cleanup);

uint16_t ScanToneTable(const PcpmTable *table, int code, uint32_t duration, uint16_t required, int relaxed);
void ResetMatchInfo(MatchInfo *m);
void CalculateMode(const PcpmTable *table, MatchInfo *m);
int MergeMatchInfo(MatchInfo *current, const MatchInfo *scan, const MatchInfo *previous, const PcpmTable *table);
int CompareMatches(const MatchInfo *scan, const MatchInfo *previous);

struct PcpmState;
typedef int (*PcpmProcedure)(PcpmState *s, uint16_t code, uint16_t sound, uint16_t answer);

struct PcpmState {
    uint32_t samples, delayCount, answerTime, answerStart;
    uint8_t resultCode, reason, answerResult, kind;
    PcpmProcedure procedure;
    uint16_t longestOn, longestOff;
    uint16_t quickMin, quickMax;
    PcpmCompare compareFrequency;
    MatchInfo match;
    uint8_t startPhase, firstSoundOpen, firstSilenceOpen;
    int16_t lastSound;
    uint16_t lastFrequency;
    int16_t lastAnswerValue;
    uint32_t lastDuration;
    int16_t lastChange;
    uint8_t segments, frequencyShifts, frequencyDrops, unmatched, mostShifts, mostDrops, leastCover;
    uint32_t startDuration, firstSound, firstSilence, initialSilence;
    uint32_t shortestVoice, longestVoice, shortestSilence, longestSilence;
    uint32_t answerDuration, answerHistory;
    uint8_t voiceSegments, silenceSegments;
    uint32_t trackingFirst, trackingLast, pvdStart;
    uint8_t silenceFirst, decided, answerStarted, dataUpdated;
    uint16_t tableNumber;
    const PcpmTable *table;
    // Copies of the table's parameters.
    uint16_t MaxStartSilence, MaxStartSound, MinSpeech, PcpmDelay, StartSegment, MaxRings, MinCycles, SoundSpike,
        SoundDropout, PvcSpike, PvcDropout, TermSpike, TermDropout, FrequencyLock, MaxFrequencyShifts,
        MaxFrequencyDrops, MaxUnmatchedSegments, FrequencyCover, PcpmOptimize, IgnoreFrequencyDeviation,
        EnableRingbackTracking, EnablePvc, EnableAnswerAnalysis, MaxAnswerAnalysis, MaxAnswerVoice,
        MaxAnswerSilence, WbEnergy, MaxInitialAnswerSilence, AnswerSpike, AnswerDropout;
    DeglitchStructure pvcSegments, soundSegments, frequencySegments, answerSegments;
    uint16_t reserved0;
    int16_t reserved1, reserved2;
    uint32_t reserved3;
};

void CalculateCadenceCharacteristics(const PcpmTable *table, uint16_t mask, uint16_t *longestOn, uint16_t *longestOff);
void CalculateQuickCountCharacteristics(const PcpmTable *table, uint16_t *minimum, uint16_t *maximum);

// The state of a channel, null outside the records.
PcpmState *PCPM_State(int channel);
void ClearPcpmState(PcpmState *s);

} // extern "C"

#endif
