// The tone detection machine: one state table of 15 states by six inputs
// (media START, call-control START, media FINISH, call-control FINISH, DSP
// event, reset). The channel's one DSP detector is shared: a call-control
// DTMF start joins a running media detection (request 25), a call-control
// MF start suspends the media requester's DTMF and restarts it when call
// control finishes, and a reset keeps call control's detection. A DTMF
// finish waits for the DSP's finished event; an MF finish reports at once.
#include <cstring>
#include <iterator>

#include "td_int.h"

namespace {

using namespace td;

typedef int (*TdCmd)(TD_Channel *t, uint8_t *pkt);
typedef void (*TdDsp)(TD_Channel *t, int kind, const ZQ_MSG *msg);
typedef void (*TdReset)(TD_Channel *t);

struct TdStateRow {
    TdCmd command[COLUMN_COUNT];
    TdDsp dsp;
    TdReset reset;
};

bool is_mf(const TD_Channel *t) { return t->tdType >= 17 && t->tdType <= 19; }
int32_t prio(const uint8_t *pkt) { return SDF_PacketPriority(pkt); }

// A DSP request that fails reports the abort and leaves the state.
bool ok(TD_Channel *t, int rc)
{
    if (rc == 0)
        return true;
    ReportAborted(t);
    return false;
}

int invalid(TD_Channel *t, uint8_t *pkt)
{
    PacketSlot *s = PH_Slot(pkt);
    if (Traces(t, TRACE_EXCEPTION))
        vt_print("td:%d E: IC %d %d %d\r\n", t->channel, s->verb, s->spec, int(t->state));
    PhAddr reply = PP_Reply(pkt);
    SDF_ReportInvalidCommand(t->channel, pkt, &reply);
    return 0;
}

int ignored(TD_Channel *, uint8_t *) { return 0; }

// ---- START ------------------------------------------------------------------------

// state 0
int startTD(TD_Channel *t, uint8_t *pkt)
{
    if (int rc = ParseStart(t, true, pkt))
        return rc;
    if (!is_mf(t)) {
        if (ok(t, StartDTMF(t, true, prio(pkt))))
            ChangeState(t, WAIT_DTMF_START);
    } else if (ok(t, StartMF(t, true, prio(pkt)))) {
        SendStarted(t, true);
        ChangeState(t, ACTIVE_MF);
    }
    return 0;
}

int startCC_TD(TD_Channel *t, uint8_t *pkt)
{
    if (int rc = ParseStart(t, false, pkt))
        return rc;
    if (!is_mf(t)) {
        if (ok(t, StartDTMF(t, false, prio(pkt))))
            ChangeState(t, WAIT_CC_DTMF_START);
    } else if (ok(t, StartMF(t, false, prio(pkt)))) {
        SendStarted(t, false);
        ChangeState(t, ACTIVE_CC_MF);
    }
    return 0;
}

// Call control's MF start while the media requester's DTMF runs or is
// starting: the DTMF detection is finished first.
void cc_mf_over_dtmf(TD_Channel *t, uint8_t *pkt, bool startedToMedia)
{
    if (!ok(t, FinishDTMF(t, true, prio(pkt))))
        return;
    if (startedToMedia)
        SendStarted(t, true);
    if (!ok(t, StartMF(t, false, prio(pkt))))
        return;
    SendStarted(t, false);
    ChangeState(t, ACTIVE_CC_MF_DTMF_PENDING);
}

// state 1
int newCCStartWaitingForStart(TD_Channel *t, uint8_t *pkt)
{
    if (int rc = ParseStart(t, false, pkt))
        return rc;
    if (!is_mf(t)) {
        if (ok(t, StartCCState(t, prio(pkt))))
            ChangeState(t, WAIT_BOTH_START);
    } else {
        cc_mf_over_dtmf(t, pkt, true);
    }
    return 0;
}

// state 2
int newMediaStartWaitingForStart(TD_Channel *t, uint8_t *pkt)
{
    if (int rc = ParseStart(t, true, pkt))
        return rc;
    if (is_mf(t))
        return invalid(t, pkt);
    ChangeState(t, WAIT_BOTH_START);
    return 0;
}

// state 4
int newCCStartDoingDTMF(TD_Channel *t, uint8_t *pkt)
{
    if (int rc = ParseStart(t, false, pkt))
        return rc;
    if (!is_mf(t)) {
        if (ok(t, StartCCState(t, prio(pkt)))) {
            SendStarted(t, false);
            ChangeState(t, ACTIVE_DTMF_BOTH);
        }
    } else {
        cc_mf_over_dtmf(t, pkt, false);
    }
    return 0;
}

// state 5
int newMediaStartDoingCC_DTMF(TD_Channel *t, uint8_t *pkt)
{
    if (int rc = ParseStart(t, true, pkt))
        return rc;
    if (is_mf(t))
        return invalid(t, pkt);
    SendStarted(t, true);
    ChangeState(t, ACTIVE_DTMF_BOTH);
    return 0;
}

// state 9
int newCCStartDoingMF(TD_Channel *t, uint8_t *pkt)
{
    if (int rc = ParseStart(t, false, pkt))
        return rc;
    if (!is_mf(t))
        return invalid(t, pkt);
    if (ok(t, StartMF(t, false, prio(pkt)))) {
        SendStarted(t, false);
        ChangeState(t, ACTIVE_MF_BOTH);
    }
    return 0;
}

// state 10
int newMediaStartDoingCC_MF(TD_Channel *t, uint8_t *pkt)
{
    if (int rc = ParseStart(t, true, pkt))
        return rc;
    SendStarted(t, true);
    ChangeState(t, is_mf(t) ? ACTIVE_MF_BOTH : ACTIVE_CC_MF_DTMF_PENDING);
    return 0;
}

// state 13
int newCCStartWaitingForFinish(TD_Channel *t, uint8_t *pkt)
{
    if (int rc = ParseStart(t, false, pkt))
        return rc;
    if (!is_mf(t)) {
        if (ok(t, StartDTMF(t, false, prio(pkt))))
            ChangeState(t, START_CC_DTMF_PENDING_FINISH);
    } else if (ok(t, StartMF(t, false, prio(pkt)))) {
        SendFinished(t, true);
        SendStarted(t, false);
        ChangeState(t, ACTIVE_CC_MF);
    }
    return 0;
}

// state 14
int newMediaStartWaitingForFinish(TD_Channel *t, uint8_t *pkt)
{
    if (int rc = ParseStart(t, true, pkt))
        return rc;
    if (is_mf(t))
        return invalid(t, pkt);
    if (ok(t, StartDTMF(t, true, prio(pkt))))
        ChangeState(t, START_DTMF_PENDING_FINISH);
    return 0;
}

// ---- FINISH -----------------------------------------------------------------------

// state 4: FINISHED follows the DSP's finished event.
int finishDTMF(TD_Channel *t, uint8_t *pkt)
{
    if (ok(t, FinishDTMF(t, true, prio(pkt))))
        ChangeState(t, WAIT_DTMF_FINISH);
    return 0;
}

// state 5
int finishCC_DTMF(TD_Channel *t, uint8_t *pkt)
{
    if (ok(t, FinishDTMF(t, false, prio(pkt))))
        ChangeState(t, WAIT_CC_DTMF_FINISH);
    return 0;
}

// state 6, both columns
int finishDTMFInBoth(TD_Channel *t, uint8_t *pkt)
{
    if (PH_Slot(pkt)->spec == SDT_MODE_CC_DTMF_DETECTION) {
        if (ok(t, FinishCCState(t, prio(pkt)))) {
            SendFinished(t, false);
            ChangeState(t, ACTIVE_DTMF);
        }
        return 0;
    }
    SendFinished(t, true);
    ChangeState(t, ACTIVE_CC_DTMF);
    return 0;
}

// state 9
int finishMF(TD_Channel *t, uint8_t *pkt)
{
    if (ok(t, FinishMF(t, true, prio(pkt)))) {
        SendFinished(t, true);
        ChangeState(t, IDLE);
    }
    return 0;
}

// state 10
int finishCC_MF(TD_Channel *t, uint8_t *pkt)
{
    if (ok(t, FinishMF(t, false, prio(pkt)))) {
        SendFinished(t, false);
        ChangeState(t, IDLE);
    }
    return 0;
}

// state 11, both columns
int finishMFInBoth(TD_Channel *t, uint8_t *pkt)
{
    if (PH_Slot(pkt)->spec == SDT_MODE_CC_DTMF_DETECTION) {
        if (ok(t, FinishCCState(t, prio(pkt)))) {
            SendFinished(t, false);
            ChangeState(t, ACTIVE_MF);
        }
        return 0;
    }
    SendFinished(t, true);
    ChangeState(t, ACTIVE_CC_MF);
    return 0;
}

// state 12, media FINISH: the pending DTMF detection is dropped.
int finishDTMFWhenPending(TD_Channel *t, uint8_t *)
{
    SendFinished(t, true);
    ChangeState(t, ACTIVE_CC_MF);
    return 0;
}

// state 12, call-control FINISH: the media requester's DTMF starts again.
int finishCC_MFWhenDTMFPending(TD_Channel *t, uint8_t *pkt)
{
    if (!ok(t, FinishMF(t, false, prio(pkt))))
        return 0;
    SendFinished(t, false);
    if (ok(t, StartDTMF(t, true, prio(pkt), true)))
        ChangeState(t, ACTIVE_DTMF);
    return 0;
}

// ---- DSP events -----------------------------------------------------------------------

void unexpected(TD_Channel *t, int kind)
{
    if (Traces(t, TRACE_EXCEPTION))
        vt_print("td:%d E: IE %d %d %d\r\n", t->channel, kind, int(t->state), 0);
}

void dsp_ignore(TD_Channel *, int, const ZQ_MSG *) {}

void checkForDSPStartedEvent(TD_Channel *t, int kind, const ZQ_MSG *)
{
    if (kind != KIND_STARTED) {
        unexpected(t, kind);
        return;
    }
    switch (t->state) {
    case WAIT_DTMF_START:
        ChangeState(t, ACTIVE_DTMF);
        SendStarted(t, true);
        break;
    case WAIT_CC_DTMF_START:
        ChangeState(t, ACTIVE_CC_DTMF);
        SendStarted(t, false);
        break;
    case WAIT_BOTH_START:
        ChangeState(t, ACTIVE_DTMF_BOTH);
        SendStarted(t, false);
        SendStarted(t, true);
        break;
    default:
        if (Traces(t, TRACE_EXCEPTION))
            vt_print("SDF:TD Unknown State:%d %d\n", t->channel, int(t->state));
        break;
    }
}

void checkForDSPFinishedEvent(TD_Channel *t, int kind, const ZQ_MSG *)
{
    if (kind != KIND_FINISHED)
        return;
    switch (t->state) {
    case START_DTMF_PENDING_FINISH:
        // The media start issued meanwhile now awaits its started event.
        SendFinished(t, false);
        ChangeState(t, WAIT_DTMF_START);
        break;
    case START_CC_DTMF_PENDING_FINISH:
        SendFinished(t, true);
        ChangeState(t, WAIT_CC_DTMF_START);
        break;
    case WAIT_DTMF_FINISH:
        SendFinished(t, true);
        ChangeState(t, IDLE);
        break;
    case WAIT_CC_DTMF_FINISH:
        SendFinished(t, false);
        ChangeState(t, IDLE);
        break;
    default:
        if (Traces(t, TRACE_EXCEPTION))
            vt_print("SDF:TD Unknown State:%d %d\n", t->channel, int(t->state));
        break;
    }
}

// The ASCII digit of a DSP digit code.
char digit_of(uint16_t code)
{
    static const char kDigits[16] = {'D', '1', '2', '3', '4', '5', '6', '7',
                                     '8', '9', '0', '*', '#', 'A', 'B', 'C'};
    static_assert(std::size(kDigits) == 16, "codes 0 to 15");
    return code < 16 ? kDigits[code] : char(uint8_t(code + 48));
}

// Who hears a digit in the state: call control first where both do.
void addressees(const TD_Channel *t, bool *cc, bool *media)
{
    switch (t->state) {
    case ACTIVE_DTMF:
    case ACTIVE_MF:
        *cc = false, *media = true;
        break;
    case ACTIVE_CC_DTMF:
    case ACTIVE_CC_MF:
    case ACTIVE_CC_MF_DTMF_PENDING:
        *cc = true, *media = false;
        break;
    default: // ACTIVE_DTMF_BOTH, ACTIVE_MF_BOTH
        *cc = true, *media = true;
        break;
    }
}

void reportDSPToneEvent(TD_Channel *t, int kind, const ZQ_MSG *msg)
{
    bool cc = false, media = false;
    addressees(t, &cc, &media);
    if (kind == KIND_DIGIT) {
        uint16_t code;
        memcpy(&code, reinterpret_cast<const uint8_t *>(msg) + 8, 2);
        t->digit = digit_of(code);
        t->digitTime = OSS_TimeStamp();
        if (cc && t->ccReportStart == 1)
            SendDigit(t, false);
        if (media && t->mediaReportStart == 1)
            SendDigit(t, true);
        return;
    }
    if (kind == KIND_TONE_END) {
        if (cc && t->ccReportEnd == 1)
            SendToneEnd(t, false);
        if (media && t->mediaReportEnd == 1)
            SendToneEnd(t, true);
        return;
    }
    unexpected(t, kind);
}

void reportDSPToneEventWhenDTMFPending(TD_Channel *t, int kind, const ZQ_MSG *msg)
{
    if (kind == KIND_FINISHED)
        return;
    reportDSPToneEvent(t, kind, msg);
}

// ---- resets ----------------------------------------------------------------------

void ignoreResetEvent(TD_Channel *) {}
void reset(TD_Channel *t) { ChangeState(t, IDLE); }

// Drops the media requester, keeps call control's detection.
void resetDoingBoth(TD_Channel *t)
{
    switch (t->state) {
    case WAIT_BOTH_START:
    case START_CC_DTMF_PENDING_FINISH:
        ChangeState(t, WAIT_CC_DTMF_START);
        break;
    case ACTIVE_DTMF_BOTH:
        ChangeState(t, ACTIVE_CC_DTMF);
        break;
    case START_DTMF_PENDING_FINISH:
        ChangeState(t, WAIT_CC_DTMF_FINISH);
        break;
    case ACTIVE_MF_BOTH:
    case ACTIVE_CC_MF_DTMF_PENDING:
        ChangeState(t, ACTIVE_CC_MF);
        break;
    default:
        ChangeState(t, IDLE);
        break;
    }
}

// ---- the table ---------------------------------------------------------------------

constexpr TdCmd I = invalid;
const TdStateRow tdStates[STATE_COUNT] = {
    // media START, call-control START, media FINISH, call-control FINISH; DSP event; reset
    /* 0 idle */ {{startTD, startCC_TD, I, I}, dsp_ignore, ignoreResetEvent},
    /* 1 waiting for DTMF start */ {{I, newCCStartWaitingForStart, I, I}, checkForDSPStartedEvent, reset},
    /* 2 waiting for call control's DTMF start */
    {{newMediaStartWaitingForStart, I, I, I}, checkForDSPStartedEvent, ignoreResetEvent},
    /* 3 waiting for both to start */ {{I, I, I, I}, checkForDSPStartedEvent, resetDoingBoth},
    /* 4 DTMF */ {{I, newCCStartDoingDTMF, finishDTMF, I}, reportDSPToneEvent, reset},
    /* 5 call control's DTMF */ {{newMediaStartDoingCC_DTMF, I, I, finishCC_DTMF}, reportDSPToneEvent, ignoreResetEvent},
    /* 6 DTMF for both */ {{I, I, finishDTMFInBoth, finishDTMFInBoth}, reportDSPToneEvent, resetDoingBoth},
    /* 7 media start pending a finish */ {{I, I, I, I}, checkForDSPFinishedEvent, resetDoingBoth},
    /* 8 call-control start pending a finish */ {{I, I, I, I}, checkForDSPFinishedEvent, resetDoingBoth},
    /* 9 MF */ {{I, newCCStartDoingMF, finishMF, I}, reportDSPToneEvent, reset},
    /* 10 call control's MF */ {{newMediaStartDoingCC_MF, I, I, finishCC_MF}, reportDSPToneEvent, ignoreResetEvent},
    /* 11 MF for both */ {{I, I, finishMFInBoth, finishMFInBoth}, reportDSPToneEvent, resetDoingBoth},
    /* 12 call control's MF, media DTMF pending */
    {{I, I, finishDTMFWhenPending, finishCC_MFWhenDTMFPending}, reportDSPToneEventWhenDTMFPending, resetDoingBoth},
    /* 13 waiting for the DTMF finish */
    {{I, newCCStartWaitingForFinish, ignored, I}, checkForDSPFinishedEvent, reset},
    /* 14 waiting for call control's DTMF finish */
    {{newMediaStartWaitingForFinish, I, I, ignored}, checkForDSPFinishedEvent, ignoreResetEvent},
};
static_assert(std::size(tdStates) == STATE_COUNT, "one row per state");

const TdStateRow &row(const TD_Channel *t) { return tdStates[t->state < STATE_COUNT ? t->state : IDLE]; }

// The facility's calls: the facility record in, the machine's record found.
int cmd_entry(SDT_Channel *c, int column, uint8_t *pkt)
{
    TD_Channel *t = Of(c);
    if (!t || column < 0 || column >= COLUMN_COUNT || !pkt)
        return 0;
    return row(t).command[column](t, pkt);
}

void dsp_entry(SDT_Channel *c, int kind, const ZQ_MSG *msg)
{
    if (TD_Channel *t = Of(c))
        row(t).dsp(t, kind, msg);
}

void ignoreTimerEvent(SDT_Channel *c, uint32_t value)
{
    TD_Channel *t = Of(c);
    if (t && Traces(t, TRACE_EXCEPTION))
        vt_print("td:%d E: IE %d %d %d\r\n", t->channel, int(value), int(t->state), 0);
}

void reset_entry(SDT_Channel *c)
{
    if (TD_Channel *t = Of(c))
        row(t).reset(t);
}

} // namespace

namespace td {

void ChangeState(TD_Channel *t, uint32_t state)
{
    if (Traces(t, TRACE_STATE))
        vt_print("td:%d St.%d->%d\r\n", t->channel, int(t->state), int(state));
    // Read by TD_ChannelState from other tasks: stored atomically.
    __atomic_store_n(&t->state, state, __ATOMIC_RELEASE);
}

} // namespace td

extern "C" {

SdtCmdHandler Get_TD_CmdHandler(SDT_Channel *, int) { return cmd_entry; }
SdtDspHandler Get_TD_DSPEventHandler(SDT_Channel *) { return dsp_entry; }
SdtTimerHandler Get_TD_TimerEventHandler(SDT_Channel *) { return ignoreTimerEvent; }
SdtResetHandler Get_TD_ResetEventHandler(SDT_Channel *) { return reset_entry; }

int TD_ChannelState(int channel)
{
    const TD_Channel *t = td::Record(channel);
    return t ? int(__atomic_load_n(&t->state, __ATOMIC_ACQUIRE)) : -1;
}

} // extern "C"
