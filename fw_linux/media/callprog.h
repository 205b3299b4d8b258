// Programmable call-progress monitoring (PCPM): the board recognises
// call-progress tones from the DSP's frequency samples by a tone table the
// host loads. Here: the host form of the table, its checks and its
// conversion to the board table, the built-in default table, the scaling
// between host time and board time (board samples come 16 for every 15 host
// units), the detector parameters the DSP takes, and the per-channel
// analysis state with its reset, its entry for one sample and its result.
#ifndef CALLPROG_H
#define CALLPROG_H

#include <stddef.h>
#include <stdint.h>

extern "C" {

#define PCPM_FILTERS 12
#define PCPM_TONE_ROWS 16
#define PCPM_HOST_TABLE_SIZE 434
#define PCPM_BOARD_TABLE_SIZE 430

// Tone-row type flags.
enum {
    PCPM_TONE_CADENCE = 0x0001,     // a cadence tone
    PCPM_TONE_PAIR_FIRST = 0x0002,  // the next row continues the tone
    PCPM_TONE_TERMINATING = 0x0004,
    PCPM_TONE_CONTINUOUS = 0x0008,  // one segment, matched by its minimum length
    PCPM_TONE_WILDCARD = 0x0080,    // a Freq2 of 100 matches any sound
    PCPM_TONE_PAIR_SECOND = 0x0100, // with PAIR_FIRST: the second row of a pair
};
#define PCPM_ANY_FREQUENCY 100

#pragma pack(push, 1)
struct PcpmSegmentRow {
    uint16_t freq1, freq2; // both 0: a silence segment
    uint16_t minOn, maxOn;
};
struct PcpmToneRow {
    uint16_t type;
    PcpmSegmentRow seg[2];
    uint8_t toneId;
    uint8_t reserved;
};
static_assert(sizeof(PcpmToneRow) == 20, "a tone row is 20 bytes");

// The host form of the table, as a table-load command delivers it.
struct PcpmParam2_s {
    uint16_t StructureSize; // 434
    uint16_t TableVersion;  // 512
    uint16_t MaxStartSilence, MaxStartSound, MinSpeech, PcpmDelay;
    uint8_t StartSegment, MaxRings, MinCycles, SoundSpike, SoundDropout, PvcSpike, PvcDropout, TermSpike,
        TermDropout, FrequencyLock, MaxFrequencyShifts, MaxFrequencyDrops, MaxUnmatchedSegments, FrequencyCover,
        PcpmOptimize, IgnoreFrequencyDeviation, EnableRingbackTracking, EnablePvc, EnableAnswerAnalysis;
    uint8_t zero31;
    uint16_t MaxAnswerAnalysis, MaxAnswerVoice, MaxAnswerSilence, WbEnergy, MaxInitialAnswerSilence;
    uint8_t AnswerSpike, AnswerDropout;
    uint8_t reserved44[12];
    uint8_t TableSize; // tone rows, 1 to 16
    uint8_t zero57;
    uint16_t Frequencies[PCPM_FILTERS]; // Hz, 0 no filter
    int16_t Coefficients[PCPM_FILTERS];
    uint16_t MinEnergy, Twist, InToOut, InToIn;
    PcpmToneRow Tones[PCPM_TONE_ROWS];
};
static_assert(sizeof(PcpmParam2_s) == PCPM_HOST_TABLE_SIZE, "the host table is 434 bytes");
static_assert(offsetof(PcpmParam2_s, TableSize) == 56 && offsetof(PcpmParam2_s, Tones) == 114, "host layout");

// The landing buffer of the table commands.
struct PcpmLanding {
    uint8_t tableNumber; // PCPM_LOAD_TABLE_NUM, 0 means 1
    uint8_t zero;
    PcpmParam2_s table;
};

// The board table the analysis reads (durations in board time).
struct PcpmTable {
    uint16_t TableVersion;
    uint16_t MaxStartSilence, MaxStartSound, MinSpeech, PcpmDelay;
    uint8_t StartSegment, spare, MaxRings, MinCycles;
    uint16_t SoundSpike, SoundDropout, PvcSpike, PvcDropout, TermSpike, TermDropout;
    uint16_t AnswerSpike, AnswerDropout;
    uint8_t FrequencyLock, MaxFrequencyShifts, MaxFrequencyDrops, MaxUnmatchedSegments, FrequencyCover,
        PcpmOptimize, IgnoreFrequencyDeviation, EnableRingbackTracking, EnablePvc, EnableAnswerAnalysis;
    uint16_t MaxAnswerAnalysis, MaxAnswerVoice, MaxAnswerSilence, MaxInitialAnswerSilence, WbEnergy;
    uint8_t tableFlags; // 4 always; 1 a terminating row, 2 a wildcard row, 8 a continuous row
    uint8_t toneCount;
    uint16_t Frequencies[PCPM_FILTERS];
    int16_t Coefficients[PCPM_FILTERS];
    uint16_t MinEnergy, Twist, InToOut, InToIn;
    PcpmToneRow Tones[PCPM_TONE_ROWS];
    uint16_t size; // 430
};
static_assert(sizeof(PcpmTable) == PCPM_BOARD_TABLE_SIZE, "the board table is 430 bytes");
#pragma pack(pop)

// The detector parameters the DSP takes (request 23).
struct PcpmDspParams {
    uint32_t zero[6];
    int16_t coefficients[PCPM_FILTERS];
    uint16_t minEnergy, twist, inToOut, inToIn;
};

// The error of a failed build: code, index and sub-index (-1 where not given).
struct PcpmTableError {
    uint16_t code;
    int16_t index, subIndex;
};

extern const PcpmTable DefaultPcpmTable;

// The one board table (number 1), null for another number.
const PcpmTable *PCPM_BoardTable(int table);

int BuildPcpmTable2(int table, const PcpmParam2_s *host, PcpmTableError *error);
int GetPcpmTable2(int table, PcpmParam2_s *out);
int ResetPcpmTable(int table);
void TimeSliceAdjust(PcpmParam2_s *host);
void TimeSliceReturn(PcpmParam2_s *host);
void GetDspParams(int table, PcpmDspParams *out, uint16_t *wbEnergy);

// ---- the per-channel analysis ------------------------------------------------------

int InitializePcpm(int channels);
int TerminatePcpm(void);
void ResetPcpm(int channel, int kind, int table);
// One sample: the decision's result code, or 0 while undecided; 1 for a
// channel outside the records.
int PcpmAnalysis(int channel, uint16_t code, int wideBand, int answerFlag);
#define PCPM_RESULT_SIZE 50
int GetPcpmResult(int channel, uint8_t out[PCPM_RESULT_SIZE]);
void PcpmTableModified(int table);
int IsPcpmDataUpdated(int channel);
void PcpmDataUpdated(int channel);

} // extern "C"

#endif
