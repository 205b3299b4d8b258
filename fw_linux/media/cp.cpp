// The call-progress machine: its records, the state table of 10 states by
// 19 handler slots, and the handlers. A START asks the channel's DSP to run
// a detector and waits for its started event; the detector's reports are
// translated into call-progress results for the host; a FINISH asks the DSP
// to stop and waits for its finished event. In fax mode (detection type 1,
// originate 0) the machine keeps the result of the line and reports it when
// the CED timer expires.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "callprog.h"
#include "cp.h"

namespace {

// One record per channel, replaced as a whole by InitializeCPStateMachine. It is valid only
// together with NumberCPChannels, so go through record_of or CP_ChannelRecord.
CP_Channel *ptrToCP_Channel = nullptr;
int NumberCPChannels = 0;

// The timer cookie's owner byte is call progress (2); the low 16 bits count
// the record's armings, so an expiry of an earlier arming is told apart.
constexpr uint32_t kCedCookie = 0x02000000u;

// Null means no record for the channel. Most handlers use the result unchecked, relying on the
// Get_CP getters, which hand out a state's handlers only when a record exists.
CP_Channel *record_of(const SDT_Channel *c)
{
    if (!c || !ptrToCP_Channel || c->channel >= NumberCPChannels)
        return nullptr;
    return &ptrToCP_Channel[c->channel];
}

bool traces(const CP_Channel *cp, uint16_t bit) { return (cp->traceFlags & bit) != 0; }

// Only records and traces the change. Requests to the DSP, events to the host and timers are the
// caller's business.
void _changeState(CP_Channel *cp, uint32_t state)
{
    if (traces(cp, CP_TRACE_STATE))
        vt_print("cp:%d St.%d->%d\n", cp->channel, int(cp->state), int(state));
    cp->state = state;
}

// The null pointer is what makes current_arming reject an expiry that was already queued when the
// timer was deleted.
void delete_timer(CP_Channel *cp)
{
    if (cp->timer) {
        TS_DeleteTimer(cp->timer);
        cp->timer = nullptr;
    }
}

void trace_bad_tags(const CP_Channel *cp, int rc)
{
    if (traces(cp, CP_TRACE_EXCEPTION))
        vt_print("cp:%d st:%d E: BP %d\n", cp->channel, int(cp->state), rc);
}

void trace_unexpected(const CP_Channel *cp, int a, int b)
{
    if (traces(cp, CP_TRACE_EXCEPTION))
        vt_print("cp:%d E: IE %d %d\r\n", cp->channel, a, b);
}

// ---- tag tables -------------------------------------------------------------------

#define CPF(field) int32_t(offsetof(CP_Channel, field))

// CP_FREQ: the first 16-bit value, and the second when the tag holds one.
int _postCpFreq(void *record, uint8_t *pkt)
{
    CP_Channel *cp = static_cast<CP_Channel *>(record);
    PacketSlot *s = PH_Slot(pkt);
    const uint8_t *v = pkt + s->valPos;
    // The value is read byte by byte, low byte first. A two-byte value sets only freq1 and leaves
    // freq2 at what program() put there.
    if (s->valLen >= 2)
        cp->freq1 = uint16_t(v[0] | v[1] << 8);
    if (s->valLen >= 4)
        cp->freq2 = uint16_t(v[2] | v[3] << 8);
    return 0;
}

// CP_CADENCE: the 16-bit values in order, on, off, on, off. The record
// holds four; values after the fourth are not taken.
int _postCpCadence(void *record, uint8_t *pkt)
{
    CP_Channel *cp = static_cast<CP_Channel *>(record);
    PacketSlot *s = PH_Slot(pkt);
    const uint8_t *v = pkt + s->valPos;
    // Whole 16-bit values only; an odd last byte is dropped. A value of 5 bytes gives two entries,
    // and the other two keep what they held.
    int n = s->valLen / 2;
    for (int i = 0; i < n && i < 4; i++)
        cp->cadence[i] = uint16_t(v[2 * i] | v[2 * i + 1] << 8);
    return 0;
}

// Used by _startCP and _startAA. A tag that is absent leaves its field untouched, so a default
// must be in the record before the parse.
TPI_Entry StartCP_TPI[] = {
    {2, 0x00, CPF(detectionType), nullptr, nullptr, 1},   // CP_DETECTION_TYPE
    {3, 0x00, CPF(origAnswer), nullptr, nullptr, 1},      // CP_DETECT_ORIG_ANSWER
    {27, 0x20, CPF(reportRaw), nullptr, nullptr, 1},      // REPORT_RAW
    {28, 0x20, CPF(reportCadence), nullptr, nullptr, 1},  // REPORT_CADENCE
    {29, 0x20, CPF(reportFreq), nullptr, nullptr, 1},     // REPORT_FREQ
    {56, 0x42, CPF(silenceDuration), nullptr, nullptr, 4}, // CP_SILENCE_DURATION
    {44, 0x20, CPF(dialToneMinRun), nullptr, nullptr, 2}, // DTONE_MIN_OVERRIDE
    {1323, 0x01, CPF(pcpmMode), nullptr, nullptr, 2},     // PCPM_MODE
    {1324, 0x00, CPF(tableNumber), nullptr, nullptr, 1},  // PCPM_TABLE_NUM
    {61, 0x20, CPF(enableTones), nullptr, nullptr, 1},    // ENABLE_TONES
    TPI_END,
};

// Entries with offset -1 have no field of their own; their post-function takes the value apart and
// stores it.
TPI_Entry Request_TPI[] = {
    {35, 0x00, CPF(cpTemplate), nullptr, nullptr, 1}, // CP_TEMPLATE
    {33, 0x51, -1, nullptr, _postCpFreq, 0},          // CP_FREQ
    {36, 0x41, CPF(duration), nullptr, nullptr, 2},   // CP_DURATION
    {34, 0x75, CPF(level), nullptr, nullptr, 2},      // CP_LEVEL
    {30, 0x41, -1, nullptr, _postCpCadence, 0},       // CP_CADENCE
    TPI_END,
};

#undef CPF

// ---- command handlers -------------------------------------------------------------

int _invalidCommand(SDT_Channel *c, int, uint8_t *pkt)
{
    // Fills every table slot where a command does not fit the state. The sender is told, and the
    // state stays as it was.
    CP_Channel *cp = record_of(c);
    PacketSlot *s = PH_Slot(pkt);
    if (cp && traces(cp, CP_TRACE_EXCEPTION))
        vt_print("cp:%d st:%d E: IC %d %d\n", cp->channel, int(cp->state), s->verb, s->spec);
    PhAddr reply = PP_Reply(pkt);
    SDF_ReportInvalidCommand(c->channel, pkt, &reply);
    return 0;
}

int _ignoreCmd(SDT_Channel *, int, uint8_t *) { return 0; }

// Loads the detector parameters of table 1 into the DSP when the table to
// use is not loaded yet; false after the report that ends the START.
bool load_table(CP_Channel *cp, bool onlyWhenDiffers)
{
    // The plain START takes this way out when its table is already in the DSP, which saves loading
    // the parameters again.
    if (onlyWhenDiffers && cp->tableNumber == cp->loadedTable)
        return true;
    // Table 1 is the only one that can be used. A START naming table 2 ends here with the no-table
    // event, and the state does not change.
    if (cp->tableNumber != 1) {
        CP_SendEvent(cp, CP_EV_NO_TABLE);
        return false;
    }
    if (cp->loadedTable == 1)
        return true;
    if (CP_DspLoadPcpmParams(cp, &cp->facility->media, 1) != 0) {
        CP_ReportCPAborted(cp);
        return false;
    }
    // Marked only after the DSP took the parameters, so a failed load is tried again at the next
    // START.
    cp->loadedTable = 1;
    return true;
}

int _startCP(SDT_Channel *c, int, uint8_t *pkt)
{
    CP_Channel *cp = record_of(c);
    cp->host = PP_Reply(pkt);
    // The defaults go in before the parse, so tags override them and nothing is carried over from
    // an earlier START.
    cp->detectionType = 0;
    cp->origAnswer = 0;
    cp->reportRaw = cp->reportCadence = cp->reportFreq = 0;
    cp->silenceDuration = 7000;
    // The configured minimum is copied for this run. A DTONE_MIN_OVERRIDE tag then changes the
    // copy and leaves the setting alone.
    cp->dialToneMinRun = cp->dialToneMin;
    cp->tableNumber = 1;
    cp->pcpmMode = PCPM_TableFlag ? 2 : 0;
    int rc = PP_ParseAllTags(cp, pkt, StartCP_TPI);
    if (rc != 0) {
        trace_bad_tags(cp, rc);
        return VB_MALFORMED;
    }
    // A notice held back from an earlier run must not be reported with this one.
    cp->noticeFlag = 0;
    bool fax = CP_FaxMode(cp);
    if (cp->pcpmMode != 0) {
        // load_table has already told the host why, so the command itself counts as handled and
        // the channel stays idle.
        if (!load_table(cp, true))
            return 0;
        cp->detectionMode = 0;
        // The analysis starts afresh before the DSP is asked to run, so the first samples don't
        // meet the state of an earlier call.
        ResetPcpm(cp->channel, 0, cp->tableNumber);
    }
    if (CP_DspStartCP(cp, fax, SDF_PacketPriority(pkt)) != 0) {
        CP_ReportCPAborted(cp);
        return 0;
    }
    if (fax) {
        // The result reported if the timer expires before the line has shown anything else.
        cp->pendingFaxResult = CP_KIND_QUIET;
        if (!cp->timer)
            cp->timer = TS_CreateTimer();
        if (cp->timer) {
            // The cookie carries the number this arming will have. If the generation is 7 now, the
            // cookie is 0x02000008, which current_arming later compares with the timer's
            // generation.
            uint16_t arming = uint16_t(TS_TimerGeneration(cp->timer) + 1);
            TS_SetTimer(cp->timer, cp->cedTimeout, kCedCookie | arming, cp->channel, c->facility->queue);
        }
        cp->nextState = CP_ST_FAX;
    } else {
        // The target is only remembered here. The channel enters it when the DSP's started event
        // arrives, and PCPM mode 4 leads to the tone-training state, where a table load is also
        // allowed.
        cp->nextState = cp->pcpmMode == 4 ? CP_ST_TONE_TRAINING : CP_ST_CP;
    }
    _changeState(cp, CP_ST_WAIT_START);
    return 0;
}

// Common part of the CI and CNG starts. No tags are parsed; both wait for the DSP's started event
// before their own state is entered.
int start_option_detector(SDT_Channel *c, uint8_t *pkt, bool ci)
{
    CP_Channel *cp = record_of(c);
    cp->host = PP_Reply(pkt);
    cp->detectionType = 0;
    cp->origAnswer = 1;
    int32_t prio = SDF_PacketPriority(pkt);
    if ((ci ? CP_DspStartCI(cp, prio) : CP_DspStartCNG(cp, prio)) != 0) {
        CP_ReportCPAborted(cp);
        return 0;
    }
    cp->nextState = ci ? CP_ST_CI : CP_ST_CNG;
    _changeState(cp, CP_ST_WAIT_START);
    return 0;
}

int _startCI(SDT_Channel *c, int, uint8_t *pkt) { return start_option_detector(c, pkt, true); }
int _startCNG(SDT_Channel *c, int, uint8_t *pkt) { return start_option_detector(c, pkt, false); }

// Unlike the other starts this one does not wait for the DSP: once the request is accepted it
// sends the started event itself and goes straight to the DIS state.
int _startDIS(SDT_Channel *c, int, uint8_t *pkt)
{
    CP_Channel *cp = record_of(c);
    cp->host = PP_Reply(pkt);
    cp->pcpmMode = PCPM_TableFlag ? 2 : 0;
    if (cp->pcpmMode != 0) {
        if (!load_table(cp, false))
            return 0;
        // Mode 1 goes with the reset of kind 1 below, as mode 0 goes with kind 0 in _startCP.
        cp->detectionMode = 1;
        ResetPcpm(cp->channel, 1, cp->tableNumber);
    }
    if (CP_DspStartDIS(cp, SDF_PacketPriority(pkt)) != 0) {
        CP_ReportCPAborted(cp);
        return 0;
    }
    CP_SendEvent(cp, CP_EV_DISS_STARTED);
    _changeState(cp, CP_ST_DIS);
    return 0;
}

int _startAA(SDT_Channel *c, int, uint8_t *pkt)
{
    CP_Channel *cp = record_of(c);
    cp->host = PP_Reply(pkt);
    // Only this field gets a default. Other fields of the shared tag table keep their values from
    // earlier commands unless a tag sets them.
    cp->enableTones = 0;
    int rc = PP_ParseAllTags(cp, pkt, StartCP_TPI);
    if (rc != 0)
        return rc;
    if (traces(cp, CP_TRACE_AUDIO))
        vt_print("AA Ch=%02d starting audio analysis (PVC)\n", cp->channel);
    if (CP_DspStartAA(cp, SDF_PacketPriority(pkt)) != 0) {
        CP_ReportCPAborted(cp);
        return 0;
    }
    cp->nextState = CP_ST_AA;
    _changeState(cp, CP_ST_WAIT_START);
    return 0;
}

// The four programming requests: which values they clear and send.
enum : uint8_t { CLEAR_FREQ = 1, CLEAR_CADENCE = 2 };
// One row for each REQUEST slot, so that program() can serve all four.
struct ProgramRow {
    uint8_t clears;
    uint8_t subCode;   // configuration 7 sub-code
    bool traceBadTags; // the DIS cadence request answers bad tags without trace
};
constexpr ProgramRow kPrograms[4] = {
    {CLEAR_FREQ, 81, true},                  // slot 12, frequency template
    {CLEAR_CADENCE, 82, true},               // slot 13, cadence template
    {CLEAR_FREQ, 83, true},                  // slot 14, DIS frequency
    {CLEAR_FREQ | CLEAR_CADENCE, 84, false}, // slot 15, DIS cadence
};

int program(SDT_Channel *c, int slot, uint8_t *pkt)
{
    CP_Channel *cp = record_of(c);
    // The slot picks the row: slot 14 is the third, which clears the frequencies and sends
    // sub-code 83. The rows must stay in slot order.
    const ProgramRow &row = kPrograms[slot - CP_SLOT_PROGRAM_FREQ];
    // Reports go to the latest START's sender; before any START, to the
    // REQUEST's own, so a failure is not sent to no one.
    if (PH_AddrWord(cp->host) == 0)
        cp->host = PP_Reply(pkt);
    // Without clearing, a request that leaves out the tag would send the values of the request
    // before it. Template, duration and level are not cleared and do carry over.
    if (row.clears & CLEAR_FREQ)
        cp->freq1 = cp->freq2 = 0;
    if (row.clears & CLEAR_CADENCE)
        memset(cp->cadence, 0, sizeof cp->cadence);
    int rc = PP_ParseAllTags(cp, pkt, Request_TPI);
    if (rc != 0) {
        if (row.traceBadTags)
            trace_bad_tags(cp, rc);
        return VB_MALFORMED;
    }
    rc = CP_DspProgram(cp, row.subCode);
    // A busy DSP is answered with a "not now" code, so the sender can repeat the request. Any
    // other failure is reported as an abort.
    if (rc == CP_DSP_BUSY)
        return VB_NOTNOW;
    if (rc != 0)
        CP_ReportCPAborted(cp);
    return 0;
}

// The shared way out for CP, CI, CNG and AA. If the DSP refuses, the state is kept and the FINISH
// can be given again; otherwise the channel is idle only after the DSP's finished event.
int finish_detector(SDT_Channel *c, int code, int32_t prio)
{
    CP_Channel *cp = record_of(c);
    if (CP_DspFinish(cp, code, prio) != 0) {
        CP_ReportCPAborted(cp);
        return 0;
    }
    _changeState(cp, CP_ST_WAIT_FINISH);
    return 0;
}

// The timer goes first, so a CED expiry can't report a fax result while the detector is being
// stopped.
int _finishCP(SDT_Channel *c, int, uint8_t *pkt)
{
    if (CP_Channel *cp = record_of(c))
        delete_timer(cp);
    return finish_detector(c, 35, SDF_PacketPriority(pkt));
}
int _finishCI(SDT_Channel *c, int, uint8_t *pkt) { return finish_detector(c, 39, SDF_PacketPriority(pkt)); }
int _finishCNG(SDT_Channel *c, int, uint8_t *pkt) { return finish_detector(c, 50, SDF_PacketPriority(pkt)); }
int _finishAA(SDT_Channel *c, int, uint8_t *pkt)
{
    CP_Channel *cp = record_of(c);
    if (traces(cp, CP_TRACE_AUDIO))
        vt_print("AA Ch=%02d stopping audio analysis (PVC)\n", cp->channel);
    return finish_detector(c, 51, SDF_PacketPriority(pkt));
}

// The counterpart of _startDIS: the finished event is sent at once and the channel goes directly
// to idle, not through the wait state.
int _finishDIS(SDT_Channel *c, int, uint8_t *pkt)
{
    CP_Channel *cp = record_of(c);
    if (CP_DspFinish(cp, 37, SDF_PacketPriority(pkt)) != 0) {
        CP_ReportCPAborted(cp);
        return 0;
    }
    CP_SendEvent(cp, CP_EV_DISS_FINISHED);
    _changeState(cp, CP_ST_IDLE);
    return 0;
}

// ---- DSP event handlers ------------------------------------------------------------

void _ignoreDSPEvent(SDT_Channel *, int, const ZQ_MSG *) {}

// The first data word of the event, low byte first.
uint16_t word0(const ZQ_MSG *msg)
{
    const uint8_t *d = CP_EventData(msg);
    return uint16_t(d[0] | d[1] << 8);
}

void send_notice(CP_Channel *cp)
{
    if (cp->noticeFlag) {
        CP_SendEvent(cp, CP_EV_NOTICE);
        cp->noticeFlag = 0;
    }
}

void _checkForDSPStartedEvent(SDT_Channel *c, int kind, const ZQ_MSG *)
{
    CP_Channel *cp = record_of(c);
    switch (kind) {
    case CP_KIND_STARTED:
    case CP_KIND_AA_STARTED:
        CP_SendEvent(cp, kind == CP_KIND_STARTED ? CP_EV_DETECTION_STARTED : CP_EV_AA_STARTED);
        send_notice(cp);
        // The start handler chose this state. It is entered after the started event is sent, and
        // reports of the DSP are handled by the new state's row from then on.
        _changeState(cp, cp->nextState);
        break;
    case CP_KIND_NOTICE:
        // A notice that comes before the started event is held, so the host sees the start first.
        // send_notice then delivers it once.
        cp->noticeFlag = 1;
        break;
    default:
        trace_unexpected(cp, int(cp->state), kind);
        break;
    }
}

void _checkForDSPFinishedEvent(SDT_Channel *c, int kind, const ZQ_MSG *)
{
    CP_Channel *cp = record_of(c);
    // Reports the DSP still sends while it is stopping are dropped; only a finished event ends the
    // wait.
    if (kind == CP_KIND_FINISHED || kind == CP_KIND_AA_FINISHED) {
        CP_SendEvent(cp, kind == CP_KIND_FINISHED ? CP_EV_DETECTION_FINISHED : CP_EV_AA_FINISHED);
        _changeState(cp, CP_ST_IDLE);
    }
}

// The kinds call progress treats alike while running and in fax mode; false
// for the others.
bool running_common(SDT_Channel *c, CP_Channel *cp, int kind, const ZQ_MSG *msg)
{
    // True means the kind has been dealt with here. On false the callers pass it to the host as a
    // tone event.
    switch (kind) {
    case CP_KIND_NOTICE:
        send_notice(cp);
        return true;
    case CP_KIND_DIS_TONE:
        trace_unexpected(cp, int(cp->state), kind);
        return true;
    case CP_KIND_RAW:
        CP_ReportRawCP(cp, CP_EventData(msg));
        return true;
    case CP_KIND_CADENCE:
        CP_ReportCadenceCP(cp, CP_EventData(msg));
        return true;
    case CP_KIND_FREQ:
        CP_ReportFreqCP(cp, CP_EventData(msg));
        return true;
    case CP_KIND_PCPM_SAMPLES:
        PcpmFrequencySamples(c, cp, msg);
        return true;
    default:
        return false;
    }
}

void _reportDSPEventCP(SDT_Channel *c, int kind, const ZQ_MSG *msg)
{
    CP_Channel *cp = record_of(c);
    if (!running_common(c, cp, kind, msg))
        CP_SendToneEventToHost(cp, kind);
}

// Keeps the result the CED timer will report. Voice, silence, answer and quiet only change that
// pending result, while ring and busy also go to the host at once.
void _dspFCPEventForFaxMode(SDT_Channel *c, int kind, const ZQ_MSG *msg)
{
    CP_Channel *cp = record_of(c);
    switch (kind) {
    case CP_KIND_VOICE:
        cp->pendingFaxResult = CP_KIND_VOICE;
        return;
    case CP_KIND_SILENCE:
    case CP_KIND_ANSWER:
    case CP_KIND_QUIET:
        // Voice sticks: after voice, a later silence leaves the result at voice. A ring or busy,
        // in contrast, gives way to quiet.
        if (cp->pendingFaxResult != CP_KIND_VOICE)
            cp->pendingFaxResult = CP_KIND_QUIET;
        return;
    case CP_KIND_RING:
        cp->pendingFaxResult = 11;
        CP_SendToneEventToHost(cp, kind);
        return;
    case CP_KIND_BUSY:
        cp->pendingFaxResult = 36;
        CP_SendToneEventToHost(cp, kind);
        return;
    // Listed so that it does not fall into the default case, which would send it to the host.
    case CP_KIND_CNG:
        return;
    default:
        if (!running_common(c, cp, kind, msg))
            CP_SendToneEventToHost(cp, kind);
        return;
    }
}

// Kinds other than DIS tones and PCPM samples are dropped in this state.
void _reportDSPEventDIS(SDT_Channel *c, int kind, const ZQ_MSG *msg)
{
    CP_Channel *cp = record_of(c);
    if (kind == CP_KIND_DIS_TONE)
        CP_SendDISToneEventToHost(cp, word0(msg));
    else if (kind == CP_KIND_PCPM_SAMPLES)
        PcpmFrequencySamples(c, cp, msg);
}

void _reportDSPEventAA(SDT_Channel *c, int kind, const ZQ_MSG *msg)
{
    CP_Channel *cp = record_of(c);
    if (kind == CP_KIND_AA_RESULT)
        CP_ReportAAResults(cp, word0(msg));
    else if (kind == CP_KIND_PCPM_SAMPLES)
        PcpmFrequencySamples(c, cp, msg);
}

// ---- timer and reset handlers ------------------------------------------------------

// Whether an expiry is of the record's current CED arming.
bool current_arming(const CP_Channel *cp, uint32_t value)
{
    // The cast removes the owner byte and leaves the arming number. A cookie of 0x02000008 matches
    // generation 8; once the timer is armed again the generation has moved on and the old expiry
    // is ignored.
    return cp->timer && uint16_t(value) == TS_TimerGeneration(cp->timer);
}

void _ignoreTimerEvent(SDT_Channel *c, uint32_t value)
{
    if (CP_Channel *cp = record_of(c))
        trace_unexpected(cp, int(cp->state), int(value));
}

// The CED time can run out before the DSP has reported its start. The host still gets the pending
// result, and the channel goes on waiting for the started event.
void _timeoutBeforeStarted(SDT_Channel *c, uint32_t value)
{
    CP_Channel *cp = record_of(c);
    if (!current_arming(cp, value))
        return;
    if (traces(cp, CP_TRACE_EXCEPTION))
        vt_print("cp:%d st:%d E: TO DSP NOT STARTED\n", cp->channel, int(cp->state));
    CP_SendToneEventToHost(cp, cp->pendingFaxResult);
}

// Reports the result but keeps the fax state; a FINISH is still needed to stop the detector.
void _processFaxTimerEvent(SDT_Channel *c, uint32_t value)
{
    CP_Channel *cp = record_of(c);
    if (!current_arming(cp, value))
        return;
    vt_print("Time out!");
    CP_SendToneEventToHost(cp, cp->pendingFaxResult);
}

// Returns to idle from any state without a request to the DSP or an event to the host. Of the
// settings only dissSilence goes back to its default; the others survive.
void _reset(SDT_Channel *c)
{
    CP_Channel *cp = record_of(c);
    if (!cp)
        return;
    _changeState(cp, CP_ST_IDLE);
    cp->dissSilence = 5;
    delete_timer(cp);
}

// ---- the state table ----------------------------------------------------------------

struct CpStateRow {
    SdtCmdHandler command[CP_COMMAND_SLOTS];
    SdtDspHandler dspEvent;  // slot 16
    SdtTimerHandler timer;   // slot 17
    SdtResetHandler reset;   // slot 18
};

constexpr SdtCmdHandler IC = _invalidCommand;
constexpr SdtCmdHandler TG = CP_StartTableGet;

// Columns: START cp, CI, CNG, DIS, AA, table load, table report; FINISH cp,
// CI, CNG, DIS, AA; REQUEST frequency, cadence, DIS frequency, DIS cadence.
const CpStateRow cpStates[CP_STATE_COUNT] = {
    // 0 _idleState
    {{_startCP, _startCI, _startCNG, _startDIS, _startAA, CP_StartTableLoad, TG, IC, IC, IC, IC, IC, program,
      program, program, program},
     _ignoreDSPEvent, _ignoreTimerEvent, _reset},
    // 1 _waitForCPStartState
    {{IC, IC, IC, IC, IC, IC, TG, IC, IC, IC, IC, IC, IC, IC, IC, IC},
     _checkForDSPStartedEvent, _timeoutBeforeStarted, _reset},
    // 2 _activeCPState
    {{IC, IC, IC, IC, IC, IC, TG, _finishCP, IC, IC, IC, IC, IC, IC, IC, IC},
     _reportDSPEventCP, _ignoreTimerEvent, _reset},
    // 3 _activeCIState
    {{IC, IC, IC, IC, IC, IC, TG, IC, _finishCI, IC, IC, IC, IC, IC, IC, IC},
     _ignoreDSPEvent, _ignoreTimerEvent, _reset},
    // 4 _activeCNGState
    {{IC, IC, IC, IC, IC, IC, TG, IC, IC, _finishCNG, IC, IC, IC, IC, IC, IC},
     _ignoreDSPEvent, _ignoreTimerEvent, _reset},
    // 5 _activeDISState
    {{IC, IC, IC, IC, IC, IC, TG, IC, IC, IC, _finishDIS, IC, IC, IC, IC, IC},
     _reportDSPEventDIS, _ignoreTimerEvent, _reset},
    // 6 _activeAAState
    {{IC, IC, IC, IC, IC, IC, TG, IC, IC, IC, IC, _finishAA, IC, IC, IC, IC},
     _reportDSPEventAA, _ignoreTimerEvent, _reset},
    // 7 _activeTONETRAININGState
    {{IC, IC, IC, IC, IC, CP_StartTableLoad, TG, _finishCP, IC, IC, IC, IC, IC, IC, IC, IC},
     _reportDSPEventCP, _ignoreTimerEvent, _reset},
    // 8 _activeFAXState
    {{IC, IC, IC, IC, IC, IC, TG, _finishCP, IC, IC, IC, IC, IC, IC, IC, IC},
     _dspFCPEventForFaxMode, _processFaxTimerEvent, _reset},
    // 9 _waitForFinishState
    {{IC, IC, IC, IC, IC, IC, TG, _ignoreCmd, _ignoreCmd, _ignoreCmd, IC, _ignoreCmd, IC, IC, IC, IC},
     _checkForDSPFinishedEvent, _ignoreTimerEvent, _reset},
};
static_assert(std::size(cpStates) == CP_STATE_COUNT, "one row per state");
static_assert(sizeof(CpStateRow) / sizeof(void *) == CP_SLOT_COUNT, "19 slots per state");

// Null for a channel without a record or with a state outside the table. The getters pass that
// null on, so their callers must be ready for it.
const CpStateRow *row_of(const SDT_Channel *c)
{
    const CP_Channel *cp = record_of(c);
    return cp && cp->state < CP_STATE_COUNT ? &cpStates[cp->state] : nullptr;
}

// SET post-functions: the facility record's value field, in the field's width.
CP_Channel *set_target(void *record) { return record_of(static_cast<const SDT_Channel *>(record)); }
// The SET functions are handed the signal-detection channel, not the call-progress record; the new
// value sits in that channel.
uint32_t value_of(void *record) { return static_cast<const SDT_Channel *>(record)->value; }

const SdfTraceOption CPTraceOptionTable[] = {
    {"st", CP_TRACE_STATE}, {"pcpm", CP_TRACE_PCPM}, {"raw", CP_TRACE_RAW}, {"table", CP_TRACE_TABLE},
    {"audio", CP_TRACE_AUDIO}, {"all", 0x1F}, {"ex", CP_TRACE_EXCEPTION},
};

} // namespace

extern "C" {

// While this is nonzero, _startCP defaults to PCPM mode 2 and _startDIS uses it; at 0 both take
// mode 0.
uint8_t PCPM_TableFlag = 0;

// Indexed by the DSP's event kind, so the order must follow the kinds. The custom templates are
// not in one run: kind 28 gives 60, but kind 29 gives 66. Kinds 4 and 45 share event 37.
const uint8_t cpEventTranslation[CP_KIND_COUNT] = {
    2, 3,                           // 0, 1: detection started, finished
    12, 13,                         // 2, 3: analysis started, finished
    37, 31, 33, 30, 34, 51, 52, 35, // 4 voice, 5 silence, 6 ring, 7 answer, 8 busy, 9 reorder, 10 quiet, 11 no answer
    32,                             // 12: dial tone
    38, 39, 40,                     // 13 CNG, 14 CED, 15 SIT intercept
    41, 42, 43,                     // 16 to 18: SIT vacant code, reorder, no circuit
    57,                             // 19
    46,                             // 20: the DSP's notice
    0,                              // 21: DIS tone (its own event)
    14,                             // 22: answer-analysis result (its own event)
    0, 0, 0,                        // 23 to 25: raw, cadence, frequency reports
    58, 59, 60, 66, 67, 68, 69, 70, // 26 to 33: custom frequency templates 0 to 7
    0, 0,                           // 34, 35: not delivered
    61, 62, 63, 71, 72, 73, 74, 75, // 36 to 43: custom cadence templates 0 to 7
    0,                              // 44: PCPM frequency samples
    37,                             // 45
};

int InitializeCPStateMachine(SDT_Channel *channels, int count)
{
    free(ptrToCP_Channel);
    NumberCPChannels = count;
    // At least one record is allocated, so a count of 0 never asks calloc for nothing.
    int n = count > 0 ? count : 1;
    ptrToCP_Channel = static_cast<CP_Channel *>(calloc(size_t(n), sizeof(CP_Channel)));
    if (!ptrToCP_Channel) {
        // When memory is too short for all channels, a single record is tried before giving up.
        n = 1;
        ptrToCP_Channel = static_cast<CP_Channel *>(calloc(1, sizeof(CP_Channel)));
        if (!ptrToCP_Channel)
            return -1;
    }
    // The smaller number counts. For 30 channels with only the single record, channel 0 alone is
    // served; for a count of 0 it is 0, and no channel has a record.
    NumberCPChannels = n < count ? n : count;
    for (int i = 0; i < NumberCPChannels; i++) {
        CP_Channel &cp = ptrToCP_Channel[i];
        // Points into the caller's array, which has to outlive the records. Without an array it is
        // null.
        cp.facility = channels ? &channels[i] : nullptr;
        cp.channel = uint16_t(i);
        cp.state = CP_ST_IDLE;
        cp.tableNumber = 1;
        // Fields not set here are 0 from calloc, among them loadedTable, so the first START that
        // uses PCPM loads the table.
        cp.freqReportTime = 1000;
        cp.silenceDuration = 7000;
        cp.cedTimeout = 45000;
        cp.maxRawDuration = 0xFFFF;
        cp.dialToneMin = 2300;
        cp.dissSilence = 5;
        cp.busyMin = 290;
        cp.reorderBusyMax = 290;
        cp.reorderBusyMin = 220;
        cp.lowToHighMin = 90;
        cp.highToLowMin = 90;
    }
    // Comes last because the analysis must be sized for the records really obtained, not for the
    // count asked for.
    InitializePcpm(NumberCPChannels);
    return 0;
}

// The lookup by number. It also rejects negative numbers.
CP_Channel *CP_ChannelRecord(int channel)
{
    return ptrToCP_Channel && channel >= 0 && channel < NumberCPChannels ? &ptrToCP_Channel[channel] : nullptr;
}

int CP_ChannelCount(void) { return NumberCPChannels; }

int CP_ChannelState(int channel)
{
    const CP_Channel *cp = CP_ChannelRecord(channel);
    return cp ? int(cp->state) : -1;
}

// The handler depends on the state at the moment of the call, so it has to be fetched anew for
// each command; one kept over a state change would belong to the old state.
SdtCmdHandler Get_CP_CmdHandler(SDT_Channel *c, int slot)
{
    const CpStateRow *r = row_of(c);
    return r && slot >= 0 && slot < CP_COMMAND_SLOTS ? r->command[slot] : nullptr;
}
SdtDspHandler Get_CP_DSPEventHandler(SDT_Channel *c)
{
    const CpStateRow *r = row_of(c);
    return r ? r->dspEvent : nullptr;
}
SdtTimerHandler Get_CP_TimerEventHandler(SDT_Channel *c)
{
    const CpStateRow *r = row_of(c);
    return r ? r->timer : nullptr;
}
SdtResetHandler Get_CP_ResetEventHandler(SDT_Channel *c)
{
    const CpStateRow *r = row_of(c);
    return r ? r->reset : nullptr;
}
SdtDspHandler Get_CP_StubHandler(void) { return _ignoreDSPEvent; }

int CP_SetTrace(int argc, char **argv)
{
    uint16_t ch = 0, flags = 0;
    if (SDF_ParseTraceOptions(argc, argv, CPTraceOptionTable, int(std::size(CPTraceOptionTable)), 1,
                              NumberCPChannels, &ch, &flags) != 0) {
        vt_print("CP: Invalid option\n");
        return -1;
    }
    // Choosing any trace switches the exception trace on as well; an empty choice turns all of
    // them off.
    if (flags)
        flags = uint16_t(flags | CP_TRACE_EXCEPTION);
    if (ch == 0xFFFF) {
        // Channel numbers start at 1 here, so record 0 is left out. With 31 records the loop sets
        // 1 to 30.
        for (int i = 1; i < NumberCPChannels; i++)
            ptrToCP_Channel[i].traceFlags = flags;
        vt_print("CP Ch=01-%02d traceLevel=%04X\n", NumberCPChannels - 1, flags);
    } else {
        ptrToCP_Channel[ch].traceFlags = flags;
        vt_print("CP Ch=%02d traceLevel=%04X\n", ch, flags);
    }
    return 0;
}

// Changes the exception bit only and leaves the other traces of the channel as they are. A channel
// without a record is ignored.
void CP_SetExceptionTracing(int channel, int on)
{
    CP_Channel *cp = CP_ChannelRecord(channel);
    if (!cp)
        return;
    if (on) {
        cp->traceFlags = uint16_t(cp->traceFlags | CP_TRACE_EXCEPTION);
        vt_print("CP Exception Tracing ON\n");
    } else {
        cp->traceFlags = uint16_t(cp->traceFlags & ~CP_TRACE_EXCEPTION);
        vt_print("CP Exception Tracing OFF\n");
    }
}

// Makes one SET post-function per field. The cast narrows the value to the field's type, so a
// one-byte field holds 0 to 255, and 300 would be stored as 44. Without a record nothing is
// written.
#define CP_SETTER(name, field, type)                      \
    int name(void *record, uint8_t *)                     \
    {                                                     \
        if (CP_Channel *cp = set_target(record))          \
            cp->field = type(value_of(record));           \
        return 0;                                         \
    }

// The timer and dial-tone settings are read when a START runs, so a change to them does not touch
// a detector already running.
CP_SETTER(CP_SetRptRaw, reportRaw, uint8_t)
CP_SETTER(CP_SetSendFreqTime, freqReportTime, uint32_t)
CP_SETTER(CP_SetCEDTimeOut, cedTimeout, uint32_t)
CP_SETTER(CP_SetMaxRawDur, maxRawDuration, uint16_t)
CP_SETTER(CP_SetDialToneMin, dialToneMin, uint16_t)
CP_SETTER(CP_SetBusyMin, busyMin, uint16_t)
CP_SETTER(CP_SetReorderBusyMax, reorderBusyMax, uint16_t)
CP_SETTER(CP_SetReorderBusyMin, reorderBusyMin, uint16_t)
CP_SETTER(CP_SetNoCNGGen, noCngGen, uint8_t)
CP_SETTER(CP_SetdissSilence, dissSilence, uint8_t)
CP_SETTER(CP_SetCpLowToHighMin, lowToHighMin, uint8_t)
CP_SETTER(CP_SetCpHighToLowMin, highToLowMin, uint8_t)

#undef CP_SETTER

int CP_GetRptRaw(void *record, uint8_t *)
{
    SDT_Channel *c = static_cast<SDT_Channel *>(record);
    CP_Channel *cp = set_target(record);
    // The answer is handed back in the channel's value field, the same one the SET functions read
    // from. A channel without a record reads as 0.
    c->value = cp ? cp->reportRaw : 0;
    return 0;
}

} // extern "C"
