// The request records of the media interface's Start, Finish and Config
// operations as the software DSP resource reads them: an i32 mode (or
// type), an i32 urgent flag (1: the commands go ahead of queued data),
// then the values of the mode, packed in order. The play values sit at the
// same place in Start 1 and Config 0 and 2; the record values at the same
// place in Start 2 and Config 0.
#ifndef HSP_REQ_H
#define HSP_REQ_H

#include <stdint.h>

extern "C" {

#pragma pack(push, 1)
struct HspPlayValues { // Start 1, Config 0 outbound, Config 2
    uint8_t coding;    // 0 mu-law, 6 A-law
    int8_t gain;
    int8_t speed;
    uint8_t compander;
    uint8_t drc;
    uint8_t correction;
    uint8_t action24;
    uint8_t echoCanceller; // Config 0 outbound only
};
struct HspRecordValues { // Start 2, Config 0 inbound
    uint8_t coding;
    uint8_t silenceCompression;
    uint32_t silenceTimeoutMs;
    uint8_t agc;
    uint32_t initialPlayMs;
    uint32_t soundStopMs; // Config 0 inbound: the silence value, as it is
    uint8_t action27;
    uint8_t startFlag;
    uint8_t beepFlag;
    uint32_t beepMs;
    uint16_t beepHz;
    uint16_t action33[4];
    uint8_t action23;
    uint16_t action26;
    uint16_t action25;
    uint16_t action29[2];
};
struct HspToneValues { // Start 3
    uint16_t amplitude1, amplitude2, frequency1, frequency2;
    // A segment lasts up to 163835 ms (32767 of the device's 5 ms units).
    uint32_t durationMs;
    uint16_t kind;
};
struct HspCpValues { // Start 4, 5
    uint8_t option1, option2, segmentReports, cadenceOnly, frequencyReports;
    uint16_t frequencyIntervalMs, longSilenceMs, longToneMs;
    uint8_t cngSuppress;
    uint16_t busyMs, reorderMs, action14;
};
struct HspDtmfValues { // Start 6, Config 6
    uint8_t common3;
    uint8_t setA[6], setB[6];
    uint8_t inputShift;
};
struct HspOptionValues { // Start 8, 29
    uint8_t option1, option2;
};
struct HspV34StartValues { // Start 18
    uint16_t value;
    uint32_t first[3];
    uint32_t second[3];
    uint16_t last[2];
};
struct HspCpProgram { // Config 7 after its sub-code
    uint8_t index;
    uint16_t lowHz, highHz, timeMs;
    int16_t levelTenthDbm;
    uint16_t durationMs[4];
};
struct HspRequest {
    int32_t mode;
    int32_t urgent;
    union {
        HspPlayValues play;
        HspRecordValues record;
        HspToneValues tone;
        HspCpValues cp;
        HspDtmfValues dtmf;
        uint8_t disconnectSilence; // Start 7
        HspOptionValues options;
        uint16_t words[8];         // Start 11 to 17, 19; Config 24
        HspV34StartValues v34;
        HspCpProgram program;
        uint8_t beepFlag;          // Finish 34
        uint8_t bytes[64];
    };
};
#pragma pack(pop)

// The linear level of a level in dB (3 dB steps, 0 below -42 dB).
uint16_t dBm2DspLinear(int db);
// A DTMF control word packed from six values (persistence, continuation,
// reverse twist, forward twist, purity, energy ratio).
uint16_t setSdtPars(const uint8_t values[6]);

} // extern "C"

#endif
