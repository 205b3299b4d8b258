// The signal detection facility (facility 5): one task "TDet" on the queue
// "SDTQ" serves every channel. It takes the host's commands, the DSP events
// of a channel's media resource, timer expiries and channel resets, and
// hands each to one of three per-channel machines: call progress, tone
// detection (DTMF and MF digits) and caller ID. The facility owns the
// channel records, the command and tag tables, the DSP event routing table
// and the reports every machine sends; a machine reaches the media only
// through its channel's media interface handle.
#ifndef SDT_H
#define SDT_H

#include <stddef.h>
#include <stdint.h>

#include "gni.h"
#include "oss.h"
#include "pkt.h"
#include "timer_svc.h"

extern "C" {

#define SDT_FACILITY 5

// Host command verbs and the shared vocabulary of the media facilities.
enum {
    SDT_VERB_START = 1, SDT_VERB_FINISH = 2, SDT_VERB_SET = 4, SDT_VERB_GET = 6, SDT_VERB_EVENT = 8,
    SDT_VERB_REQUEST = 10,
};
enum {
    MEDIA_EV_GET_RSP = 124, MEDIA_EV_CAPABILITIES_LIST = 126, MEDIA_EV_ERROR_REPORT = 127,
    MEDIA_TAG_ERROR_INVALID_VERB = 96, MEDIA_TAG_ERROR_INVALID_VERB_SPECIFIER = 97, MEDIA_TAG_CAPABILITIES = 118,
    MEDIA_TAG_DEBUG_CONTROL = 119, MEDIA_TAG_DIAGNOSTIC_MESSAGE = 124, MEDIA_TAG_ERROR_MESSAGE = 126,
    MEDIA_TAG_ERROR_VALUE = 127,
    MEDIA_ERR_INVALID_IN_STATE = 264, MEDIA_ERR_INVALID_RESOURCE = 265,
};

// The command modes of facility 5.
enum {
    SDT_MODE_DISS = 2, SDT_MODE_CALL_PROGRESS_DETECT = 3, SDT_MODE_DTMF_DETECTION = 4, SDT_MODE_CI_DETECT = 5,
    SDT_MODE_CALLER_ID_DETECT = 6, SDT_MODE_CC_DTMF_DETECTION = 7, SDT_MODE_CNG_DETECT = 8,
    SDT_MODE_AUDIO_ANALYSIS = 9, SDT_MODE_GET_CAPABILITIES = 127, SDT_MODE_LOAD_PCPM_TABLE = 1282,
    SDT_MODE_GET_PCPM_TABLE = 1283,
};

// The media resource's answer to configuration query 15 for the T.38
// resource, which detects no signals.
#define GNI_RESOURCE_T38 512
#define GNI_RESOURCE_DSP 257

struct SDFacilityData {
    ZQ_MSG message;         // the message being handled
    OSS_QueueId queue;      // "SDTQ"
    OSS_TaskId task;        // "TDet"
    uint16_t channelCount;  // active channels + 2
    uint8_t dspFlag;        // bit 7 of the DSP capability word at the last capabilities request
    uint8_t pcpmCapable;    // bit 8 of it; 0 until the first request
};

// Trace flags of a facility record.
enum { SDT_TRACE_EVENTS = 0x0002, SDT_TRACE_COMMANDS = 0x0004, SDT_TRACE_EXCEPTIONS = 0x8000 };

struct SDT_Channel {
    uint16_t channel;
    int32_t packetQueue;      // facility 5's queue of the channel; -1 for record 0
    PhAddr ownAddress;        // where the host sent the latest START; the source of every event
    SDFacilityData *facility;
    uint32_t value;           // where SET tags land before their post-functions move them
    GniHandle media;          // fetched at every START, FINISH and REQUEST
    TsTimer *retryTimer;      // armed between a busy DSP answer and the REQUEST's retry
    uint16_t traceFlags;
};

// ---- the machines' entries ------------------------------------------------------

// A command handler: (channel record, slot or column, the command). 0,
// -101 (the rest of the packet is dropped) or -103 (held for a retry).
typedef int (*SdtCmdHandler)(SDT_Channel *channel, int slot, uint8_t *pkt);
// A DSP event handler: (channel record, the event's kind, the whole message).
typedef void (*SdtDspHandler)(SDT_Channel *channel, int kind, const ZQ_MSG *msg);
// A timer handler: (channel record, the cookie without its owner byte).
typedef void (*SdtTimerHandler)(SDT_Channel *channel, uint32_t value);
typedef void (*SdtResetHandler)(SDT_Channel *channel);
// A machine's start-up: its record array, one record per facility record.
typedef int (*SdtMachineInit)(SDT_Channel *channels, int count);

// Call progress (its machine and records: cp.h).
int InitializeCPStateMachine(SDT_Channel *channels, int count);
SdtCmdHandler Get_CP_CmdHandler(SDT_Channel *channel, int slot);
SdtDspHandler Get_CP_DSPEventHandler(SDT_Channel *channel);
SdtTimerHandler Get_CP_TimerEventHandler(SDT_Channel *channel);
SdtResetHandler Get_CP_ResetEventHandler(SDT_Channel *channel);
int CP_SetTrace(int argc, char **argv);
// SET post-functions and the GET pre-function (record: the SDT_Channel).
int CP_SetRptRaw(void *record, uint8_t *pkt);
int CP_GetRptRaw(void *record, uint8_t *pkt);
int CP_SetSendFreqTime(void *record, uint8_t *pkt);
int CP_SetCEDTimeOut(void *record, uint8_t *pkt);
int CP_SetMaxRawDur(void *record, uint8_t *pkt);
int CP_SetDialToneMin(void *record, uint8_t *pkt);
int CP_SetBusyMin(void *record, uint8_t *pkt);
int CP_SetReorderBusyMax(void *record, uint8_t *pkt);
int CP_SetReorderBusyMin(void *record, uint8_t *pkt);
int CP_SetNoCNGGen(void *record, uint8_t *pkt);
int CP_SetdissSilence(void *record, uint8_t *pkt);
int CP_SetCpLowToHighMin(void *record, uint8_t *pkt);
int CP_SetCpHighToLowMin(void *record, uint8_t *pkt);

// Tone detection.
int InitializeTDStateMachine(SDT_Channel *channels, int count);
SdtCmdHandler Get_TD_CmdHandler(SDT_Channel *channel, int column);
SdtDspHandler Get_TD_DSPEventHandler(SDT_Channel *channel);
SdtTimerHandler Get_TD_TimerEventHandler(SDT_Channel *channel);
SdtResetHandler Get_TD_ResetEventHandler(SDT_Channel *channel);
int TD_SetTrace(int argc, char **argv);
// The machine's state of a channel (-1 outside the records), for tests.
int TD_ChannelState(int channel);
void TD_SetExceptionTracing(int channel, int on);
int TD_SetRDelta(void *record, uint8_t *pkt);
int TD_SetScaleFactor(void *record, uint8_t *pkt);
int TD_SetPlayMinDigitOn(void *record, uint8_t *pkt);
int TD_SetPlayMinDigitOff(void *record, uint8_t *pkt);
int TD_SetPlayInToInEnergy(void *record, uint8_t *pkt);
int TD_SetPlayInToOutEnergy(void *record, uint8_t *pkt);
int TD_SetPlayHiToLoTwist(void *record, uint8_t *pkt);
int TD_SetPlayLoToHiTwist(void *record, uint8_t *pkt);
int TD_SetRecMinDigitOn(void *record, uint8_t *pkt);
int TD_SetRecMinDigitOff(void *record, uint8_t *pkt);
int TD_SetRecInToInEnergy(void *record, uint8_t *pkt);
int TD_SetRecInToOutEnergy(void *record, uint8_t *pkt);
int TD_SetRecHiToLoTwist(void *record, uint8_t *pkt);
int TD_SetRecLoToHiTwist(void *record, uint8_t *pkt);

// Caller ID.
int InitializeCallerIdDetection(SDT_Channel *channels, int count);
SdtCmdHandler Get_CID_CmdHandler(SDT_Channel *channel);
SdtDspHandler Get_CID_DSPEventHandler(SDT_Channel *channel);
SdtTimerHandler Get_CID_TimerEventHandler(SDT_Channel *channel);
SdtResetHandler Get_CID_ResetEventHandler(SDT_Channel *channel);
int CID_SetTrace(int argc, char **argv);

// ---- the DSP event routing table -------------------------------------------------

enum SdtMachine : uint8_t { SDT_MACHINE_NONE = 0, SDT_MACHINE_CP = 1, SDT_MACHINE_TD = 2, SDT_MACHINE_CID = 3 };
struct DspEventRow {
    uint16_t code; // a row whose code is not its index is empty
    SdtMachine machine;
    uint8_t kind;
};
#define SDT_DSP_EVENT_ROWS 256
extern const DspEventRow DspEventMap[SDT_DSP_EVENT_ROWS];

// ---- the facility ------------------------------------------------------------------

int SDT_InitStart(void);
int SDT_InitFinish(void);
// The facility's state, null before stage 2.
SDFacilityData *SDT_Facility(void);
// The record of a channel, null outside 0 to the channel count - 1.
SDT_Channel *SDT_ChannelRecord(int channel);

// Sends the channel's next host commands through the command table.
int SDF_GetNextCommand(SDT_Channel *channel);
// Handles one message as the task does (tests and the fuzz target drive the
// facility through it without the task).
void SDF_HandleMessage(const ZQ_MSG *msg);
void SDF_RouteDSPEvents(SDT_Channel *channel, const ZQ_MSG *msg);
void SDF_RouteTimerEvents(SDT_Channel *channel, const ZQ_MSG *msg);
// Runs every command of a packet through the command table on the record of
// the channel it is addressed to; 0 or the first failing result.
int SDT_DispatchPacket(uint8_t *pkt);

// The reports every machine sends. 0, or 1 when no packet could be had.
int SDF_SendEventToHost(int channel, int event, const PhAddr *dest, const PhAddr *reply);
int SDF_ReportInvalidCommand(int channel, uint8_t *pkt, const PhAddr *reply);
int SDF_ReportInvalidResourceUsage(int channel, uint8_t *pkt);
// An ERROR_REPORT of the given event code with an ERROR_MESSAGE text (its NUL
// sent), from the channel's own address.
int SDF_SendErrorText(int channel, int event, const PhAddr *dest, const char *text);

// The priority bit (0x40) of a command packet's flags byte.
static inline int32_t SDF_PacketPriority(const uint8_t *pkt) { return pkt ? pkt[2] & 0x40 : 0; }

// ---- trace ---------------------------------------------------------------------------

// The board's printf-like trace hook of the facilities: it prints nothing
// unless replaced.
typedef int (*VtPrintFn)(const char *fmt, ...);
extern VtPrintFn vt_print;

struct SdfTraceOption {
    const char *name;
    uint16_t bits;
};
// Reads "<channel|all> [<option> <hex value>]..."; 0 with the channel
// (0xFFFF for all) and the flags, -1 after printing why.
int SDF_ParseTraceOptions(int argc, char **argv, const SdfTraceOption *options, int optionCount, int lowest,
                          int count, uint16_t *channel, uint16_t *flags);
int SDF_SetTrace(int argc, char **argv);
int SDT_TraceSet(int argc, char **argv);

} // extern "C"

#endif
