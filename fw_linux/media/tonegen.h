// The tone generation facility (facility 6): DTMF and MF digits,
// call-progress tones and host-described tone patterns. One task "TGN_" on
// the queue "STGQ" serves every channel; each generation is a sequence of
// dual-tone segments the channel's DSP plays, the DSP reporting the end of
// each (DSP event 12) and the task starting the next.
#ifndef TONEGEN_H
#define TONEGEN_H

#include <stdint.h>

#include "gni.h"
#include "oss.h"
#include "pkt.h"
#include "timer_svc.h"

extern "C" {

#define TGN_FACILITY 6
#define TGN_MAX_GROUPS 20
// The longest segment: 32767 of the DSP's 5 ms units.
#define TGN_MAX_SEGMENT_MS 163835u

#pragma pack(push, 1)
struct TgnDescriptor {
    int16_t level;      // tenths of a dB, -500 to 30
    uint16_t atten;     // tenths of a dB, 0 to 120
    uint16_t frequency; // Hz
};
struct TgnGroup {
    TgnDescriptor desc[2];
    uint32_t durationMs;
};
#pragma pack(pop)
static_assert(sizeof(TgnGroup) == 16, "a group is 16 bytes");

// The states of a channel's generation.
enum TgnState : uint32_t {
    TGN_IDLE = 0, TGN_PATTERN = 1, TGN_PATTERN_STOP = 2, TGN_CP_ON = 3, TGN_CP_OFF = 4, TGN_CP_STOP = 5,
    TGN_DIGIT_ON = 6, TGN_DIGIT_STOP = 7, TGN_DIGIT_SILENCE = 8, TGN_STATE_COUNT = 9,
};

struct TgnChannel {
    uint32_t state;
    uint32_t mode;       // 2 digit, 3 call progress, 4 pattern; 0 after FINISH or reset
    uint32_t channel;    // board channel
    uint32_t busy;       // a generation runs or a command waits at the head of the queue
    int32_t queue;       // the channel's packet queue of facility 6
    uint32_t priority;   // 0x40 when the START came in a priority packet
    PhAddr own;          // where the host sent the START; the source of every reply
    PhAddr host;         // the START's reply address
    uint8_t digit[2];    // DTMF_VALUE as parsed (a text of one character)
    uint32_t signalLength;
    uint32_t postSilence;   // after a digit; for a ringback the last cycle's silence
    uint32_t digitLeft;     // ms of the digit still to play
    uint32_t count;         // pattern repetitions, or call-progress cycles
    uint8_t genType;        // TONE_GEN_TYPE
    uint16_t descAtten;
    uint16_t descFrequency;
    int16_t descLevel;
    int16_t dtmfLowLevel, dtmfHighLevel, dataLevel;
    uint8_t cpType;         // 1 dial tone, 2 ringback, 3 busy, 4 reorder
    uint16_t descIndex;
    uint16_t groupCount;
    uint16_t currentGroup;  // group playing, or call-progress cycle
    TgnGroup groups[TGN_MAX_GROUPS];
    uint32_t repetition;
    uint32_t lastOnTime;    // the last call-progress cycle's on-time, 0 for none
    uint16_t traceFlags;    // 0x0004 requests traced
    GniHandle media;
    uint32_t debugFlags;    // DEBUG_CONTROL
    TsTimer *retryTimer;    // a refused segment or command tried again 35 ms later
    uint8_t retryKind;      // 1 the held command, 2 the segment
    uint8_t dspRefused;     // the last -103 came from a refusal of the DSP
};

int tgn_InitStart(void);
int tgn_InitFinish(void);
// The record of a board channel, null when it has none.
TgnChannel *TGN_Channel(int channel);
// Handles one message as the task does.
void TGN_HandleMessage(const ZQ_MSG *msg);
// Runs every command of a packet on its channel's record; 0 or the first failing result.
int TGN_DispatchPacket(uint8_t *pkt);

// The amplitude of a level (tenths of a dB, -500 to 30) and of a level with
// an attenuation (tenths of a dB, 0 to 120).
uint16_t TGN_LevelAmplitude(int level);
uint16_t TGN_DescriptorAmplitude(int level, int atten);
// The two tables behind them: 107 entries of 0.5 dB, 121 of 0.1 dB.
#define TGN_TABLE5CBM_SIZE 107
#define TGN_TABLECB_SIZE 121
uint16_t TGN_Table5cbm(int index);
uint16_t TGN_TableCb(int index);

// Whether V.34 fax is enabled on a channel: the fax engine's answer, a seam
// tests replace (null: the fax engine's again).
int isV34FaxEnabled(int channel);
void TGN_SetV34Query(int (*query)(int channel));

// The trace entries of the board's debug console.
int TGN_TraceSet(int argc, char **argv);
int TGN_RouteTraceCommands(int argc, char **argv);
int TGN_SetTrace(int argc, char **argv);

} // extern "C"

#endif
