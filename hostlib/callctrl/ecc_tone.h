// Tone and digit commands for trunk ports: busy tone, dial tone, a single or
// dual tone, a DTMF or MF digit, and dial-tone detection on one DSP channel
// of the port's board module. Each operation forms one command of the
// board's signal-generation (6) or signal-detection (5) facility, addresses
// it to the DSP channel and sends it on the port's own session without
// waiting: the board's events come back through the module's dispatch to
// the port, and a refusal shows only as the board's error event.
//
// Runs on the module's event thread, called by the port objects, which own
// the parameter record for the duration of the call.
#ifndef PYRN_CALLCTRL_ECC_TONE_H
#define PYRN_CALLCTRL_ECC_TONE_H

#include <cstdint>

class CECC_DChannel;
class EccCmd;

struct CECC_TONE_PARAMS {
    int channel;            // DSP channel on the module; 0 = none
    int stop_kind;          // set by the stop operations: the mode to finish
    uint16_t frequency1;    // Hz
    uint16_t frequency2;    // Hz; 0 for a single tone
    int64_t count;          // repetitions of a tone pattern
    int64_t duration;       // tone ms; dial-tone detection: minimum dial tone
                            // in ms; a digit: its length in units of 5 ms
    int64_t silence;        // a digit: the silence after it, units of 5 ms
    char digit;             // the digit to send
    int digit_kind;         // 2 MF, 3 unsupported, any other DTMF
};

// Signal-generation modes (START and FINISH specifiers).
constexpr int ECC_SIG_GEN_TONE = 2;
constexpr int ECC_SIG_GEN_CP = 3;
constexpr int ECC_SIG_GEN_TONE_PAT = 4;
// Signal-generation events of a tone pattern.
constexpr uint32_t ECC_SIG_GEN_TONE_PAT_STARTED_EVENT = 6;
constexpr uint32_t ECC_SIG_GEN_TONE_PAT_FINISHED_EVENT = 7;

class CECC_TONE {
public:
    // Each answers true when the command was sent; a channel of 0 sends
    // nothing and answers false.
    static bool StartDialtoneDetect(CECC_DChannel *port, CECC_TONE_PARAMS *params);
    static bool StopDialtoneDetect(CECC_DChannel *port, CECC_TONE_PARAMS *params);
    // Ten periods of 250 ms of 425 Hz and 250 ms of silence.
    static bool StartBusyTone(CECC_DChannel *port, CECC_TONE_PARAMS *params);
    static bool StopBusyTone(CECC_DChannel *port, CECC_TONE_PARAMS *params);
    static bool StartDialTone(CECC_DChannel *port, CECC_TONE_PARAMS *params);
    static bool StopDialTone(CECC_DChannel *port, CECC_TONE_PARAMS *params);
    // count repetitions of (frequency 1, frequency 2) during duration ms.
    static bool StartSingleTone(CECC_DChannel *port, CECC_TONE_PARAMS *params);
    static bool StopSingleTone(CECC_DChannel *port, CECC_TONE_PARAMS *params);
    static bool StartDigitGeneration(CECC_DChannel *port, CECC_TONE_PARAMS *params);
    // FINISH with the parameter's stop kind as mode.
    static bool StopTone(CECC_DChannel *port, CECC_TONE_PARAMS *params);

    // The tone-group writer: a TONE_GROUP tag holding a TONE_DESC {f1},
    // a TONE_DESC {f2} and SIGNAL_LENGTH = duration ms. False when the
    // command has no room.
    static bool AddToneInformation(EccCmd &cmd, uint16_t f1, uint16_t f2, uint32_t duration);
    // One frequency (Hz) with its attenuation 0 cB, the content of a
    // TONE_DESC.
    static bool AddFreqInformation(EccCmd &desc, uint16_t f);
};

#endif
