// The call-progress machine of the signal detection facility: one record
// per channel, a table of 10 states by 19 handler slots, the detectors'
// requests to the channel's DSP and the reports to the host. With a PCPM
// tone table in use, the DSP's frequency samples are analysed on the board
// and reported as call-progress results.
#ifndef CP_H
#define CP_H

#include <stdint.h>

#include "hsp_req.h"
#include "sdt.h"

extern "C" {

// The machine's states.
enum CpState : uint32_t {
    CP_ST_IDLE = 0,
    CP_ST_WAIT_START = 1,
    CP_ST_CP = 2,
    CP_ST_CI = 3,
    CP_ST_CNG = 4,
    CP_ST_DIS = 5,
    CP_ST_AA = 6,
    CP_ST_TONE_TRAINING = 7,
    CP_ST_FAX = 8,
    CP_ST_WAIT_FINISH = 9,
    CP_STATE_COUNT = 10,
};

// Handler slots of a state: 0 to 15 commands, then DSP event, timer, reset.
enum CpSlot : int {
    CP_SLOT_START_CP = 0, CP_SLOT_START_CI = 1, CP_SLOT_START_CNG = 2, CP_SLOT_START_DIS = 3,
    CP_SLOT_START_AA = 4, CP_SLOT_TABLE_LOAD = 5, CP_SLOT_TABLE_GET = 6, CP_SLOT_FINISH_CP = 7,
    CP_SLOT_FINISH_CI = 8, CP_SLOT_FINISH_CNG = 9, CP_SLOT_FINISH_DIS = 10, CP_SLOT_FINISH_AA = 11,
    CP_SLOT_PROGRAM_FREQ = 12, CP_SLOT_PROGRAM_CAD = 13, CP_SLOT_PROGRAM_FREQ_DIS = 14,
    CP_SLOT_PROGRAM_CAD_DIS = 15, CP_COMMAND_SLOTS = 16, CP_SLOT_DSP_EVENT = 16, CP_SLOT_TIMER = 17,
    CP_SLOT_RESET = 18, CP_SLOT_COUNT = 19,
};

// Trace flags of a record.
enum {
    CP_TRACE_STATE = 0x0001, CP_TRACE_PCPM = 0x0002, CP_TRACE_RAW = 0x0004, CP_TRACE_TABLE = 0x0008,
    CP_TRACE_AUDIO = 0x0010, CP_TRACE_EXCEPTION = 0x8000,
};

// DSP event kinds the machine treats by name (the facility's routing table
// gives the kind).
enum {
    CP_KIND_STARTED = 0, CP_KIND_FINISHED = 1, CP_KIND_AA_STARTED = 2, CP_KIND_AA_FINISHED = 3,
    CP_KIND_VOICE = 4, CP_KIND_SILENCE = 5, CP_KIND_RING = 6, CP_KIND_ANSWER = 7, CP_KIND_BUSY = 8,
    CP_KIND_QUIET = 10, CP_KIND_CNG = 13, CP_KIND_NOTICE = 20, CP_KIND_DIS_TONE = 21, CP_KIND_AA_RESULT = 22,
    CP_KIND_RAW = 23, CP_KIND_CADENCE = 24, CP_KIND_FREQ = 25, CP_KIND_PCPM_SAMPLES = 44,
    CP_KIND_COUNT = 46,
};

// Events to the host.
enum {
    CP_EV_DETECTION_STARTED = 2, CP_EV_DETECTION_FINISHED = 3, CP_EV_SIGNAL_DETECTION = 6, CP_EV_DISS_STARTED = 7,
    CP_EV_DISS_FINISHED = 8, CP_EV_AA_STARTED = 12, CP_EV_AA_FINISHED = 13, CP_EV_AUDIO_ANALYSIS = 14,
    CP_EV_NOTICE = 46, CP_EV_NO_TABLE = 148, CP_EV_PCPM_TABLE_LOADED = 1282, CP_EV_PCPM_TABLE_NOT_LOADED = 1283,
};

struct CP_Channel {
    SDT_Channel *facility;   // the channel's facility record
    uint32_t state;
    TsTimer *timer;          // the CED timer of fax mode
    PhAddr host;             // reply address of the latest START (or table load)
    uint16_t channel;
    uint32_t nextState;      // entered when the DSP reports started
    uint8_t detectionMode;   // PCPM analysis kind: 0 outbound, 1 background
    uint8_t tableNumber;     // PCPM_TABLE_NUM; only table 1 exists
    uint8_t loadedTable;     // table last loaded into the DSP, 0 none
    uint16_t pcpmMode;       // 0 none, 2 analysis, 3 tone data, 4 tone training
    uint8_t noticeFlag;      // DSP kind 20 seen while waiting for the start
    int16_t pendingFaxResult; // kind reported when the CED timer expires
    uint16_t traceFlags;
    uint8_t detectionType;   // CP_DETECTION_TYPE
    uint8_t origAnswer;      // CP_DETECT_ORIG_ANSWER
    uint8_t reportRaw;
    uint8_t reportCadence;
    uint8_t reportFreq;
    uint32_t freqReportTime; // ms
    uint32_t silenceDuration; // ms
    uint32_t cedTimeout;     // ms
    uint16_t maxRawDuration; // ms; 0 counts as 0xFFFF
    uint16_t dialToneMinRun; // DTONE_MIN_OVERRIDE, from the dial tone minimum at each START
    uint16_t dialToneMin;
    uint8_t dissSilence;
    uint16_t busyMin;
    uint16_t reorderBusyMax;
    uint16_t reorderBusyMin;
    uint8_t lowToHighMin;
    uint8_t highToLowMin;
    uint8_t noCngGen;
    uint8_t enableTones;
    uint8_t cpTemplate;      // CP_TEMPLATE
    uint16_t freq1, freq2;   // CP_FREQ, Hz
    uint16_t duration;       // CP_DURATION, ms
    int16_t level;           // CP_LEVEL, cBm
    uint16_t cadence[4];     // CP_CADENCE: on, off, on, off (ms)
};

// Fax mode: the word of detection type (low byte) and originate or answer
// (high byte) is 1.
static inline bool CP_FaxMode(const CP_Channel *cp) { return (cp->detectionType | cp->origAnswer << 8) == 1; }

// Board-wide: 1 once a PCPM table load has succeeded (kept for the board's life).
extern uint8_t PCPM_TableFlag;
// The result byte each DSP event kind stands for.
extern const uint8_t cpEventTranslation[CP_KIND_COUNT];

// The machine's record of a channel, null outside the records.
CP_Channel *CP_ChannelRecord(int channel);
int CP_ChannelCount(void);
// The state of a channel (-1 outside the records), for tests.
int CP_ChannelState(int channel);
void CP_SetExceptionTracing(int channel, int on);

// ---- requests to the DSP (0 done, 0xEEEE busy, else failed) -------------------------

enum { CP_DSP_BUSY = 0xEEEE };
// Where the low-to-high and high-to-low minimums go in a Start 4 or 5
// record's values: after the DSP's call-progress values.
#define CP_DSP_TRANSITION_MINIMUMS sizeof(HspCpValues)
// The most pieces one raw report of the DSP is sent in. The default longest
// report (65535 ms) needs at most 11 for the longest the DSP can report
// (65535 x 10 ms); a short longest report set by the host would otherwise
// make one event a burst of up to 655,351 packets. Twelve stay below the
// 16 events a host queue holds, so one report never fills it alone; the
// rest of a longer report is not sent.
#define CP_RAW_PIECES_MAX 12u
// The 16-bit field of a 32-bit time in ms.
static inline uint16_t CP_SaturateMs(uint32_t ms) { return ms > 0xFFFF ? 0xFFFF : uint16_t(ms); }

int CP_DspStartCP(CP_Channel *cp, bool faxMode, int32_t priority);
int CP_DspStartCI(CP_Channel *cp, int32_t priority);
int CP_DspStartCNG(CP_Channel *cp, int32_t priority);
int CP_DspStartDIS(CP_Channel *cp, int32_t priority);
int CP_DspStartAA(CP_Channel *cp, int32_t priority);
// Request 23: the detector parameters of a PCPM table.
int CP_DspLoadPcpmParams(CP_Channel *cp, GniHandle *media, int table);
// Request 24: 1 the PCPM algorithm, 0 the DSP's own.
int CP_DspSelectAlgorithm(CP_Channel *cp, GniHandle *media, int pcpm);
// Finish requests: 35 call progress, 39 CI, 50 CNG, 51 answer analysis, 37 DIS.
int CP_DspFinish(CP_Channel *cp, int code, int32_t priority);
// Configuration 7 with sub-code 81 to 84 from the record's REQUEST values.
int CP_DspProgram(CP_Channel *cp, int subCode);

// ---- events to the host (0, or 1 when no packet could be had) -------------------------

// An EVENT of facility 5 from the channel's own address (null when no
// packet could be had, traced), and its sending.
uint8_t *CP_BeginEvent(CP_Channel *cp, const PhAddr *to, int event);
int CP_PutEvent(uint8_t *pkt);
int CP_SendToneEventToHost(CP_Channel *cp, int kind);
int CP_SendSpecialToneEventToHost(CP_Channel *cp, int code);
int CP_SendDISToneEventToHost(CP_Channel *cp, int tone);
int CP_ReportCPAborted(CP_Channel *cp);
int CP_ReportRawCP(CP_Channel *cp, const uint8_t *data);
int CP_ReportCadenceCP(CP_Channel *cp, const uint8_t *data);
int CP_ReportFreqCP(CP_Channel *cp, const uint8_t *data);
int CP_ReportAAResults(CP_Channel *cp, uint16_t word);
int CP_SendEvent(CP_Channel *cp, int event);
// The event of a DSP message's data, from byte 8 of the message.
static inline const uint8_t *CP_EventData(const ZQ_MSG *msg) { return msg->body + 6; }

// ---- PCPM on the machine (cp_pcpm) --------------------------------------------------

int CP_StartTableLoad(SDT_Channel *c, int slot, uint8_t *pkt);
int CP_StartTableGet(SDT_Channel *c, int slot, uint8_t *pkt);
void PcpmFrequencySamples(SDT_Channel *c, CP_Channel *cp, const ZQ_MSG *msg);

} // extern "C"

#endif
