// The voice facility (facility 2): plays the speech the host sends in DATA
// commands, records speech for the host, streams it in and out, and joins a
// channel to a conference. One task ("VCM_") takes every message of one
// queue ("VCQ1"); each channel has a record and three machines (play,
// record, conference) driven by numbered machine events.
#ifndef VOICE_H
#define VOICE_H

#include <stdint.h>

#include "gni.h"
#include "oss.h"
#include "pkt.h"
#include "timer_svc.h"

extern "C" {

// Machine events.
enum {
    VE_REC_BUFFER = 1,
    VE_PLAY_BUFFER = 2,
    VE_DATA = 3,
    VE_START_PLAY = 4,
    VE_START_RECORD = 5,
    VE_FINISH_PLAY = 6,
    VE_FINISH_PLAY_PRIO = 7,
    VE_FINISH_RECORD = 8,
    VE_RESET = 9,
    VE_PLAY_FORMAT = 10,
    VE_REC_FORMAT = 11,
    VE_PLAY_DURATION = 12,
    VE_REC_DURATION = 13,
    VE_PLAY_TIMER = 14,
    VE_START_CONF = 15,
    VE_FINISH_CONF = 16,
    VE_CONF_STARTED = 17,
    VE_CONF_FINISHED = 18,
    VE_SILENCE_MARK = 19,
    VE_SOUND_MARK = 20,
    VE_REC_STARTED = 21,
    VE_REC_FINISHED = 22,
    VE_PLAY_STARTED = 23,
    VE_PLAY_FINISHED = 24,
    VE_RELEASE_HELD = 25,
    VE_HOLD_AGAIN = 26,
    VE_PLAY_UNDERRUN = 27,
    VE_START_INBOUND = 28,
    VE_START_OUTBOUND = 29,
    VE_FINISH_OUTBOUND_PRIO = 30,
    VE_FINISH_INBOUND = 31,
    VE_FINISH_OUTBOUND = 32,
    VE_VAD_STARTED = 37,
    VE_VAD_ENDED = 38,
    VE_SOUND_STARTED = 39,
    VE_SILENCE_STARTED = 40,
};

// Modes of the speech facility's START, FINISH and REQUEST.
enum {
    VM_RECORD = 2,
    VM_PLAY = 3,
    VM_CONF_PARTY = 4,
    VM_OUTBOUND = 5,
    VM_INBOUND = 6,
    VR_MODIFY_PLAY_CHAR = 2,
    VR_INBOUND_PARMS_MODIFY = 4,
    VR_OUTBOUND_PARMS_MODIFY = 5,
    VR_INBOUND_PARMS_QUERY = 6,
    VR_OUTBOUND_PARMS_QUERY = 7,
    VR_ECHOC_RESET = 8,
    VR_SUM_GROUP_QUERY = 9,
    VR_GET_CAPABILITIES = 127,
};

// Event specifiers to the host.
enum {
    VEV_RECORD_STARTED = 2,
    VEV_RECORD_FINISHED = 3,
    VEV_PLAYBACK_STARTED = 4,
    VEV_PLAYBACK_FINISHED = 5,
    VEV_CONF_PARTY_STARTED = 6,
    VEV_CONF_PARTY_FINISHED = 7,
    VEV_OUTBOUND_STARTED = 8,
    VEV_INBOUND_STARTED = 9,
    VEV_OUTBOUND_FINISHED = 10,
    VEV_INBOUND_FINISHED = 11,
    VEV_INBOUND_PARMS_QUERIED = 12,
    VEV_OUTBOUND_PARMS_QUERIED = 13,
    VEV_INBOUND_PARMS_MODIFIED = 14,
    VEV_OUTBOUND_PARMS_MODIFIED = 15,
    VEV_VAD_SPEECH_STARTED = 16,
    VEV_VAD_SPEECH_ENDED = 17,
    VEV_SILENCE_STARTED = 18,
    VEV_SOUND_STARTED = 19,
    VEV_SUM_GROUP_INFO = 20,
    VEV_DIAGNOSTIC_REPORT = 125,
    VEV_CAPABILITIES_LIST = 126,
    VEV_ERROR_REPORT = 127,
};

// Tags of the speech facility.
enum {
    VT_STOP_PLAY_IMMEDIATE = 2,
    VT_FORMAT = 3,
    VT_RECORD_SILENCE_TIMEOUT = 4,
    VT_RECORD_AGC_ENABLE = 5,
    VT_RECORD_SILENCE_COMPRESSION = 6,
    VT_PLAY_SPEED_MODIFIER = 7,
    VT_PLAY_GAIN_MODIFIER = 8,
    VT_PLAY_GAIN_MODIFICATION = 9,
    VT_PLAY_SPEED_MODIFICATION = 10,
    VT_BYTES_PROCESSED = 11,
    VT_DURATION = 12,
    VT_PLAY_DRC_MODE = 13,
    VT_PLAY_PREEMPH_MODE = 14,
    VT_PLAY_CDM_MODE = 15,
    VT_CAP_FORMATS = 16,
    VT_CAP_FEATURES = 17,
    VT_SILCOMPR_START = 18,
    VT_SILCOMPR_MIDDLE = 19,
    VT_CONF_PARTY_ROLE = 20,
    VT_CONF_PARTY_TYPE = 21,
    VT_CONF_PARTY_CONFID = 22,
    VT_CONF_PARTY_CLAMP = 23,
    VT_CONF_PARTY_GAIN = 24,
    VT_BERT_INFO = 25,
    VT_BERT_DSP_COUNT_CTRL_PROC = 26,
    VT_BERT_DSP_COUNT_PHLINE = 27,
    VT_BERT_DSP_ERRORS_CTRL_PROC = 28,
    VT_BERT_DSP_ERRORS_PHLINE = 29,
    VT_PLAY_FORMAT = 30,
    VT_RECORD_FORMAT = 31,
    VT_VAD_CTRL = 36,
    VT_ECHOC_CTRL = 37,
    VT_ECHOC_TSLOT_ENABLE = 38,
    VT_DATAFLOW_CTRL = 39,
    VT_RECORD_GAIN_MODIFICATION = 41,
    VT_RECORD_GAIN_MODIFIER = 43,
    VT_PLAY_FRAMEDURATION = 46,
    VT_RECORD_FRAMEDURATION = 47,
    VT_COMFORT_NOISE = 48,
    VT_SILENCE_CTRL = 49,
    VT_FRAME_REPLACEMENT = 50,
    VT_CONF_COMFORT_NOISE = 51,
    VT_CONF_COMFORT_NOISE_TYPE = 52,
    VT_CONF_PARTY_MONITOR = 53,
    VT_SIG_PASS_CONTROL = 54,
    VT_ADPCM_EXP = 55,
    VT_VAD_THRESH = 56,
    VT_VAD_PASSTHRU = 57,
    VT_ADPCM_LOUDNESS = 60,
    VT_CONF_VAD_SENS = 61,
    VT_UNDERRUN_CTRL = 62,
    VT_RECORD_ASR = 63,
    VT_RECORD_BEEP = 64,
    VT_RECORD_BEEP_LENGTH = 65,
    VT_RECORD_BEEP_FREQ = 66,
    VT_SILENCE_SOUND_ENABLE = 67,
    VT_SILENCE_DEGLITCH = 68,
    VT_SOUND_DEGLITCH = 69,
    VT_SILENCE_SOUND_THRESHOLD = 70,
    VT_SUM_GROUP = 71,
    VT_SUM_CHANNEL = 72,
    VT_ERROR_INVALID_VERB = 96,
    VT_ERROR_INVALID_VERB_SPECIFIER = 97,
    VT_DEBUG_CONTROL = 119,
    VT_RESULT_CODE = 120,
    VT_STREAM_VALUE = 122,
    VT_DIAGNOSTIC_MESSAGE = 124,
    VT_ERROR_MESSAGE = 126,
    VT_ERROR_VALUE = 127,
};

#define VOICE_LOG_SIZE 32
#define VOICE_EVENT_DATA 10
#define VOICE_HELD 8     // recorded packets held back for silence trimming
#define VOICE_MARKERS 16 // silence and sound markers not yet passed

struct VoiceHeldPacket {
    uint8_t *pkt;
    uint32_t bits;
};
struct VoiceMarker {
    uint32_t position; // in 16-bit words of recorded data
    uint8_t kind;      // 1 silence begins, 0 sound begins
};

// One channel's record. Records 0 and 1 exist but are not registered.
struct VoiceChan {
    uint32_t channel;
    uint32_t playState;
    uint32_t recordState;
    uint32_t confState;
    uint32_t busy;
    int32_t queue; // the channel's facility-2 packet queue handle
    PhAddr ownAddr;
    PhAddr recordAddr;
    PhAddr confAddr;
    PhAddr playAddr;
    PhAddr requestAddr;
    TsTimer *playTimer;
    uint8_t playTimerCount;
    uint8_t format;
    uint8_t playFormat;
    uint8_t adpcmExp;
    uint8_t recordFormat;
    uint8_t adpcmLoudness;
    uint8_t silenceCompression;
    uint8_t agc;
    uint32_t silenceTimeout;
    uint32_t silComprStart;
    uint32_t silComprMiddle;
    uint16_t eventData[VOICE_EVENT_DATA];
    int8_t playGainModifier;
    int8_t playGainModification;
    int8_t playGain;
    int8_t playSpeedModifier;
    int8_t playSpeedModification;
    int8_t playSpeed;
    uint8_t underrunCtrl;
    int8_t recGainModifier;
    int8_t recGainModification;
    int8_t recGain;
    uint8_t asrMode;
    uint16_t recFrameDuration;
    uint8_t silenceCtrl;
    uint8_t sigPassControl;
    uint8_t playCdmMode;
    uint8_t playDrcMode;
    uint8_t playPreemphMode;
    uint8_t comfortNoise;
    uint16_t playFrameDuration;
    uint8_t frameReplacement;
    uint8_t logOn;
    uint16_t logIndex;
    uint32_t log[VOICE_LOG_SIZE];
    uint8_t confRole;
    uint8_t confPartyType;
    uint16_t confId;
    uint8_t confClamp;
    int8_t confGain;
    uint8_t confVadSens;
    uint8_t confComfortNoise;
    uint8_t confComfortNoiseType;
    uint8_t confMonitor;
    uint8_t echoResetPending;
    uint8_t echoCtrl;
    uint8_t dataflowCtrl;
    uint8_t echoTslot;
    uint32_t debugFlags;
    uint8_t recReleaseMode;
    uint8_t vadCtrl;
    uint16_t vadPassthru;
    uint16_t vadThresh;
    uint16_t recPktSize;
    uint16_t recAlign;
    uint8_t recordBeep;
    uint32_t recordBeepLength;
    uint16_t recordBeepFreq;
    uint16_t holdRecPackets;
    uint8_t summationMode;
    uint16_t sumChannel;
    uint16_t silenceSoundEnable;
    uint16_t silenceDeglitch;
    uint16_t soundDeglitch;
    uint16_t silenceSoundThreshold;
    GniHandle media;
    int32_t returnedId; // packet id of the latest media buffer return (0: none)
    uint32_t returnedBits; // its bit count
    uint8_t returnedEnd;   // its end-of-stream mark
    // The recording's hold-back ring and its silence markers.
    VoiceHeldPacket held[VOICE_HELD];
    uint8_t heldWrite, heldRead;
    uint32_t heldCount;
    uint32_t recTotal;    // 16-bit words released from the ring
    VoiceMarker markers[VOICE_MARKERS];
    uint8_t markerWrite, markerRead;
    uint8_t pendingMarkers;
    uint8_t inSilence;
    uint32_t recRemoved;  // bytes trimmed out of the recording
};

// Board start, stage 1 and 2.
int Voice_InitStart(void);
int Voice_InitFinish(void);

// ---- shared inside the facility ----------------------------------------------

// The record of a board channel, null outside 0 .. last record.
VoiceChan *voiceChanOf(int channel);
int voiceChanCount(void); // records, the two unregistered ones included
// Sets a record's defaults (the record is zeroed first).
void voiceSetDefaults(VoiceChan *v, uint32_t channel);
// The tag table of every parameter.
extern TPI_Entry Voice_TPI[];
// Writes a machine event into the channel's log ring when the log is on.
void voiceLog(VoiceChan *v, uint32_t code);
// Clears the debug flags when all three machines are idle.
void voiceIdleCheck(VoiceChan *v);

// The machines: each takes a machine event and returns a handler result
// (0, -103 keep the command, -104 take no further command now). The play
// and record machines call the handler of their state from a table.
int voicePlayMachine(VoiceChan *v, int event, uint8_t *pkt);
// Whether the play drains for a format or frame-duration change.
bool voicePlayDraining(const VoiceChan *v);
int voiceRecordMachine(VoiceChan *v, int event, uint8_t *pkt);
typedef int (*VoiceStateFn)(VoiceChan *v, int event, uint8_t *pkt);
#define VOICE_PLAY_STATES 11
#define VOICE_REC_STATES 11
enum { VOICE_PLAY_MACHINE = 0, VOICE_RECORD_MACHINE = 1 };
extern VoiceStateFn voicePlayStateTable[VOICE_PLAY_STATES];
extern VoiceStateFn voiceRecStateTable[VOICE_REC_STATES];
// Fills both tables (each machine's file fills its own).
void voiceInitStateTable(void);
void voicePlayInitStates(VoiceStateFn *table);
void voiceRecInitStates(VoiceStateFn *table);
// The handler of a machine's state; null for a state without one.
VoiceStateFn voiceStateHandler(int machine, uint32_t state);
int voiceConfMachine(VoiceChan *v, int event);

// Events to the host: facility 2, EVENT spec from the own address to `to`.
// 0 sent, 1 no packet could be had.
int voiceSendEvent(VoiceChan *v, PhAddr to, int spec);
// ERROR_REPORT with code (and the text when longer than 2 characters).
int voiceErrorEvent(VoiceChan *v, PhAddr to, int code, const char *text);
// ERROR_REPORT 265 with the command's verb and mode, to its reply address.
int VF_ReportInvalidResourceUsage(VoiceChan *v, uint8_t *pkt);
// DIAGNOSTIC_REPORT with the text; 0 sent, 1 no packet.
int voiceDiagnostic(VoiceChan *v, PhAddr to, const char *text);
// The facility's queue.
OSS_QueueId voiceQueue(void);
// The log ring as text (at most size - 1 characters and a NUL).
int voiceLogDump(const VoiceChan *v, char *out, int size);

} // extern "C"

#endif
