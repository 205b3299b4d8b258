// Tone detection's own record and the parts of its machine its files share.
// Two requesters may use a channel's one digit detector at once: the media
// requester (mode DTMF_DETECTION) and the call-control requester (mode
// CC_DTMF_DETECTION); the machine merges their requests onto the DSP.
#ifndef TD_INT_H
#define TD_INT_H

#include "hsp_req.h"
#include "sdt.h"

struct TD_Channel {
    SDT_Channel *sdt;      // the facility's record of the channel
    uint32_t state;        // 0 to 14
    PhAddr mediaAddress;   // reply address of the media requester's latest START
    PhAddr ccAddress;      // reply address of the call-control requester's latest START
    uint16_t channel;
    char digit;            // the last digit the DSP reported
    uint32_t digitTime;    // its time stamp (us)
    uint16_t traceFlags;   // bit 0 state changes, bit 15 exceptions
    uint8_t tdType;        // TONE_DETECTION_TYPE of the latest START
    uint8_t rDelta;
    uint8_t playHiToLoTwist, playLoToHiTwist, playInToInEnergy, playInToOutEnergy;
    uint8_t playMinDigitOff, playMinDigitOn;
    uint8_t idleHiToLoTwist, idleLoToHiTwist, idleInToInEnergy, idleInToOutEnergy;
    uint8_t idleMinDigitOff, idleMinDigitOn;
    uint8_t scaleFactor;   // 0 until the host sets it
    uint8_t parsedReportEnd, ccReportEnd, mediaReportEnd;
    uint8_t parsedReportStart, ccReportStart, mediaReportStart;
    uint8_t method;        // DTMF_DETECTION_METHOD of the media requester's START
};

namespace td {

enum State : uint32_t {
    IDLE = 0, WAIT_DTMF_START = 1, WAIT_CC_DTMF_START = 2, WAIT_BOTH_START = 3, ACTIVE_DTMF = 4,
    ACTIVE_CC_DTMF = 5, ACTIVE_DTMF_BOTH = 6, START_DTMF_PENDING_FINISH = 7, START_CC_DTMF_PENDING_FINISH = 8,
    ACTIVE_MF = 9, ACTIVE_CC_MF = 10, ACTIVE_MF_BOTH = 11, ACTIVE_CC_MF_DTMF_PENDING = 12, WAIT_DTMF_FINISH = 13,
    WAIT_CC_DTMF_FINISH = 14, STATE_COUNT = 15,
};
enum Column { MEDIA_START = 0, CC_START = 1, MEDIA_FINISH = 2, CC_FINISH = 3, COLUMN_COUNT = 4 };
enum Kind { KIND_STARTED = 0, KIND_FINISHED = 1, KIND_DIGIT = 2, KIND_TONE_END = 3 };
enum { TRACE_STATE = 0x0001, TRACE_EXCEPTION = 0x8000 };

// Events to the host.
enum {
    EV_TONE_DETECT_STARTED = 4, EV_TONE_DETECT_FINISHED = 5, EV_SIGNAL_DETECTION = 6,
    TAG_DTMF_VALUE = 4, TAG_TONE_DETECTION_TYPE = 7, TAG_DTMF_END_LENGTH = 8,
};

TD_Channel *Of(SDT_Channel *c);
TD_Channel *Record(int channel);
int RecordCount();
void ChangeState(TD_Channel *t, uint32_t state);
bool Traces(const TD_Channel *t, uint16_t bit);

// DSP requests; 0 when the media interface took the request.
// plainTones: code 6 whatever the media requester's method.
int StartDTMF(TD_Channel *t, bool media, int32_t priority, bool plainTones = false);
int StartMF(TD_Channel *t, bool media, int32_t priority);
int StartCCState(TD_Channel *t, int32_t priority);
int FinishDTMF(TD_Channel *t, bool media, int32_t priority);
int FinishMF(TD_Channel *t, bool media, int32_t priority);
int FinishCCState(TD_Channel *t, int32_t priority);
// The DTMF start record of the channel's thresholds.
void FillDtmfValues(const TD_Channel *t, HspDtmfValues *v);

// Events to the requesters.
void SendStarted(TD_Channel *t, bool media);
void SendFinished(TD_Channel *t, bool media);
void SendDigit(TD_Channel *t, bool media);
void SendToneEnd(TD_Channel *t, bool media);
int ReportAborted(TD_Channel *t);
// Parses a START's tags into the record; 0, or -101 after the trace.
int ParseStart(TD_Channel *t, bool media, uint8_t *pkt);

} // namespace td

#endif
