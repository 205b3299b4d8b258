// Call progress while an outbound call is set up: the board's call-progress
// detection on the line's DSP channel (signal detection, facility 5) runs
// beside the call's state events, T.38 media is asked for on IP calls, the
// post-dial digits go out, the application's progress callback may end
// the call, and the outcome is decided as a final call-progress code.
// Everything runs on the caller's thread inside RunCallProgress; the
// callback, the wait context and the mode flags are put back on every
// path.
#include <cstring>

#include "config.h"
#include "voice_line.h"
#include "ecc_client.h"
#include "ecc_proto.h"
#include "ecc_trace.h"
#include "tovk_debug.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

constexpr int kCapCallProgress = 86;
constexpr uint32_t kDetModeCallProgress = 3;
constexpr uint32_t kDetEvtStarted = 2;
constexpr uint32_t kDetEvtFinished = 3;
constexpr uint32_t kDetEvtSignal = 6;
constexpr uint32_t kDetTagType = 2;
constexpr uint32_t kDetTagOrigAnswer = 3;
constexpr uint32_t kDetTagReportRaw = 27;
constexpr uint32_t kDetTagReportCadence = 28;
constexpr uint32_t kDetTagReportFreq = 29;
constexpr uint32_t kDetTagSilence = 56;
constexpr uint32_t kDetVarCedTimeout = 37;
constexpr uint32_t kDetVarFreqReportTime = 38;
constexpr size_t kPhoneWaitCedLow = 25;
constexpr size_t kPhoneWaitCedHigh = 26;

// Four bits of cp_det_mode belong to the detector: the mask is 0x0F, and clearing it leaves the
// other bits of the field, such as the wait flag of RunCallProgress, to their owner.
constexpr uint8_t kModeRunning = 0x01, kModeDiss = 0x02, kModeEnabled = 0x04, kModeDissOnly = 0x08;
constexpr uint8_t kModeAllCp = kModeRunning | kModeDiss | kModeEnabled | kModeDissOnly;

// Codes 1 and 4 form one family and 2 and 5 the other. Code 3 is in neither, so it is handled as
// neither a tone answer nor a line answer throughout.
bool tone_answer(int code) { return code == 1 || code == 4; }
bool line_answer(int code) { return code == 2 || code == 5; }

// The run's wait context in the line's ecc_data.
struct CpContext {
    EccCpInfo *cp;
    EccCallEvent *event;
    int *post_dial;
};

// Keeps the first failure, since later ones are often its consequences, but an alert replaces
// whatever is stored. The return code becomes -2 for an alert and -3 for anything else, and a
// nonzero code ends the loop in RunCallProgress.
void record(EccCpInfo *cp, const RES &r)
{
    if (r.status == ZQ_STATUS_ALERT) {
        cp->result = r;
        cp->return_code = -2;
    } else {
        if (cp->result.status == ZQ_STATUS_OK)
            cp->result = r;
        cp->return_code = -3;
    }
}

// For failures found here, where no packet supplies a result. It returns the code that record
// stored, so callers can return it directly.
int fail(EccCpInfo *cp, uint32_t status, uint32_t code)
{
    RES r{};
    tovk_res_set(&r, status, code);
    record(cp, r);
    return cp->return_code;
}

// On a missing capability the result filled in by the lookup is recorded, so callers can return
// cp->return_code at once.
bool has_cp_cap(LINE_STRUCT *line, EccCpInfo *cp)
{
    RES r{};
    if (line_has_cap_int(line, kCapCallProgress, "CAP_SIG_DET_CALL_PROGRESS", &r) != 0)
        return true;
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Missing CP capabilities");
    record(cp, r);
    return false;
}

// The checks of the four detector steps: the capability, then the run's
// detector state (traced with not_ready when it is not the one expected).
bool step_ready(LINE_STRUCT *line, EccCpInfo *cp, int32_t expected, const char *not_ready)
{
    if (!has_cp_cap(line, cp))
        return false;
    // The states run in a ring: 0 idle, 1 starting, 2 running, 3 stopping, then 0 again. Each step
    // accepts exactly one of them, so a step called out of order fails without sending a command.
    if (cp->cp_state == expected)
        return true;
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, not_ready, cp->cp_state);
    (void)fail(cp, ZQ_STATUS_ERROR, APIERR_BADSTATE);
    return false;
}

// The detector's answer to a start or stop; a failure leaves it idle.
bool await_detector(LINE_STRUCT *line, EccCpInfo *cp, uint32_t event)
{
    RES r{};
    if (pyrn::voice::wait_sig_det(line, event, &r))
        return true;
    // Back to idle, so that CallProgressDisable does not try to stop a detector that gave no
    // proper answer.
    cp->cp_state = 0;
    record(cp, r);
    return false;
}

bool set_var(LINE_STRUCT *line, uint32_t id, uint32_t value, RES *res)
{
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_SIG_DET;
    pa.incoming_flag = 2;
    pa.no_hangup = 1;
    pa.timeout = 0xFFFFFFFFu;
    pa.tag_id = id;
    pa.tag_type = TOVK_TYPE_LONG;
    pa.tag_data_len = 0;
    pa.var_value = value;
    // The value travels in the pointer field itself, with a data length of 0; it is not an address
    // to read from.
    pa.tag_data_ptr = reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(value));
    (void)TovkIntSetSingleVar(line, &pa);
    *res = pa.res;
    // Success is judged from the packet's result, which is also handed to the caller for
    // recording.
    return pa.res.status == ZQ_STATUS_OK;
}

}  // namespace

// Returns the run's limit in milliseconds, or -1 for no limit. Codes 1 and 4 use the phone
// parameters, 2 and 5 the configured seconds; the caller's own timeout counts for other codes or
// when the configured value is 0.
int GetCPTimeout(LINE_STRUCT *line, const args_telephone *tel)
{
    int64_t t = 0;
    const int code = static_cast<int>(tel->call_protocol_code);
    // The two bytes form a count of 10 ms units. With low 160 and high 15 the count is 160 + 3840
    // = 4000, giving 40000 ms plus 1000 = 41000. The extra second lets the detector's own timeout
    // expire before this one.
    if (tone_answer(code))
        t = (int64_t(line->phone_params[kPhoneWaitCedLow]) + 256 * int64_t(line->phone_params[kPhoneWaitCedHigh])) *
                10 +
            1000;
    else if (line_answer(code))
        t = int64_t(pyrn::config::of(line).v_timeout) * 1000;
    if (t == 0)
        t = tel->timeout != 0 ? tel->timeout : -1;
    // The sum is kept in 64 bits so that a large number of seconds times 1000 is limited here
    // instead of overflowing an int. The -1 for no limit passes unchanged.
    if (t > 0x7FFFFFFF)
        t = 0x7FFFFFFF;
    return static_cast<int>(t);
}

// Sends the start command and returns without waiting for the board. The started event is picked
// up either by CallProgressWaitToStart or by PreProcessCmd, and the detector must not be treated
// as running before then.
int CallProgressStart(LINE_STRUCT *line, EccCpInfo *cp)
{
    if (!step_ready(line, cp, 0, "CallProgressStart failed CP not idle (%d)"))
        return cp->return_code;
    if ((line->cp_det_mode & (kModeEnabled | kModeDissOnly)) != 0) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Call progress already enabled.");
        return fail(cp, ZQ_STATUS_ERROR, APIERR_BADSTATE);
    }
    // With needs_cp 1 and no connection yet, detection runs in the limited mode, in which
    // ProcessFCP ignores answer results. After the connect it is stopped and started again in the
    // full mode.
    const bool diss = !cp->connected && cp->needs_cp == 1;
    line->cp_det_mode |= diss ? kModeDissOnly : kModeEnabled;
    line->cp_last_cpc = cp->protocol;
    line->cp_last_cm = cp->call_mode;
    uint32_t type;
    bool raw;
    // Codes 4 and 5 use the same detector types as 1 and 2 but without raw reports; code 3 has a
    // type of its own. Other codes cannot be mapped and are refused.
    switch (cp->protocol) {
    case 1: type = 1; raw = true; break;
    case 2: type = 0; raw = true; break;
    case 3: type = 2; raw = true; break;
    case 4: type = 1; raw = false; break;
    case 5: type = 0; raw = false; break;
    default: return fail(cp, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
    }
    RES r{};
    // The detector gets one second less than the run has left: 39500 ms remaining gives 38500.
    // With 1000 ms or less the difference would be zero or negative, so the variable is not set,
    // nor is it when there is no limit.
    if (type == 1 && cp->remaining != -1 && cp->remaining > 1000 &&
        !set_var(line, kDetVarCedTimeout, static_cast<uint32_t>(cp->remaining - 1000), &r)) {
        record(cp, r);
        return cp->return_code;
    }
    if (cp->report_freq != 0 && cp->freq_report_time != 0 &&
        !set_var(line, kDetVarFreqReportTime, static_cast<uint32_t>(cp->freq_report_time), &r)) {
        record(cp, r);
        return cp->return_code;
    }
    // The command is built in this local buffer, which pa refers to until the send below.
    unsigned char buf[128];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_SIG_DET;
    pa.verb = TOVK_VERB_START;
    pa.specifier = kDetModeCallProgress;
    pa.cmd_ptr = buf;
    const auto val = [](uint32_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); };
    // The optional tags are appended to the same command, each only if everything before it
    // fitted; one failure skips the rest and is reported once below.
    bool formed = TovkIntFormCmd(&pa, int(kDetTagType), int(TOVK_TYPE_BYTE), 0, val(type), int(kDetTagOrigAnswer),
                                 int(TOVK_TYPE_BYTE), 0, val(cp->call_mode == 90 ? 1 : 0), 0) > 0;
    if (formed && raw)
        formed = TovkIntFormAddTags(&pa, int(kDetTagReportRaw), int(ECCTYPE_BOOL), 0, val(1), 0) > 0;
    // Only the low byte of the caller's setting is sent, so a value such as 256 would go out as 0.
    if (formed && cp->report_cadence != 0)
        formed = TovkIntFormAddTags(&pa, int(kDetTagReportCadence), int(ECCTYPE_BOOL), 0,
                                    val(uint32_t(cp->report_cadence) & 0xFF), 0) > 0;
    if (formed && cp->report_freq != 0)
        formed = TovkIntFormAddTags(&pa, int(kDetTagReportFreq), int(ECCTYPE_BOOL), 0,
                                    val(uint32_t(cp->report_freq) & 0xFF), 0) > 0;
    const int32_t silence = pyrn::config::of(line).cp_silence_duration;
    // A configured duration of 0 leaves the tag out, so the board keeps its own setting.
    if (formed && silence != 0)
        formed = TovkIntFormAddTags(&pa, int(kDetTagSilence), int(TOVK_TYPE_LONG), 0, val(uint32_t(silence)), 0) > 0;
    if (!formed) {
        record(cp, pa.res);
        return cp->return_code;
    }
    pa.incoming_flag = 2;
    pa.no_hangup = 1;
    pa.timeout = 0xFFFFFFFFu;
    if (!(TovkIntSendCmd(line, &pa) & TOVK_SEND_SENT)) {
        record(cp, pa.res);
        return cp->return_code;
    }
    cp->cp_state = 1;
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "Call Progress starting successfully, diss(%d)", diss ? 1 : 0);
    return 0;
}

// Blocks until the started event arrives. It serves the shutdown path, where the packet loop no
// longer delivers that event to PreProcessCmd.
int CallProgressWaitToStart(LINE_STRUCT *line, EccCpInfo *cp)
{
    if (!step_ready(line, cp, 1, "CallProgressWaitToStart failed CP not starting(%d)") ||
        !await_detector(line, cp, kDetEvtStarted))
        return cp->return_code;
    line->cp_det_mode |= kModeRunning;
    cp->cp_state = 2;
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "Call Progress started successfully");
    return 0;
}

// Sends the stop command and returns at once. The mode bits stay set until the finished event, so
// a new start is refused while the board is still stopping.
int CallProgressStop(LINE_STRUCT *line, EccCpInfo *cp)
{
    if (!step_ready(line, cp, 2, "CallProgressStop failed CP not active(%d)"))
        return cp->return_code;
    if ((line->cp_det_mode & (kModeEnabled | kModeDissOnly)) == 0) {
        _tovk_debug(line, TOVK_DBG_ERROR, "Call progress not enabled.");
        return fail(cp, ZQ_STATUS_ERROR, APIERR_BADSTATE);
    }
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.facility = TOVK_FAC_SIG_DET;
    pa.verb = TOVK_VERB_FINISH;
    pa.specifier = kDetModeCallProgress;
    pa.incoming_flag = 2;
    pa.no_hangup = 1;
    pa.timeout = 0xFFFFFFFFu;
    if (!(TovkIntSendSimpleCmd(line, &pa) & TOVK_SEND_SENT)) {
        // The command did not go out, so no finished event will follow; idle keeps a later
        // CallProgressDisable from waiting for one.
        cp->cp_state = 0;
        record(cp, pa.res);
        return cp->return_code;
    }
    cp->cp_state = 3;
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "Call Progress stopping successfully");
    return 0;
}

int CallProgressWaitToStop(LINE_STRUCT *line, EccCpInfo *cp)
{
    // The trace text has a stray grave accent; kept as logs have it.
    if (!step_ready(line, cp, 3, "CallProgressWaitToStop failed CP not stopping`(%d)") ||
        !await_detector(line, cp, kDetEvtFinished))
        return cp->return_code;
    // Clearing all four bits together with the state is what allows the next CallProgressStart.
    line->cp_det_mode &= static_cast<uint8_t>(~kModeAllCp);
    cp->cp_state = 0;
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "Call Progress stopped successfully");
    return 0;
}

// Brings the detector to idle from any state by entering the sequence at the matching point: a
// starting detector must first report that it runs, as CallProgressStop accepts state 2 only. Idle
// needs nothing and gives 0.
int CallProgressDisable(LINE_STRUCT *line, EccCpInfo *cp)
{
    int r = 0;
    switch (cp->cp_state) {
    case 1:
        if ((r = CallProgressWaitToStart(line, cp)) != 0)
            return r;
        [[fallthrough]];
    case 2:
        if ((r = CallProgressStop(line, cp)) != 0)
            return r;
        [[fallthrough]];
    case 3:
        return CallProgressWaitToStop(line, cp);
    default:
        return 0;
    }
}

// Starts whatever the call's present state asks for and is still missing: the detector, the media
// negotiation or both. It is called on each pass of the loop and after each finished event, so its
// conditions must keep it from asking twice.
int ProcessNeedsCallProgress(LINE_STRUCT *line, EccCpInfo *cp)
{
    if (cp == nullptr)
        return -3;
    if (line == nullptr)
        return fail(cp, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
    // A finished run must not start the detector again, and a line-answer code needs none after
    // the connect, because the connect itself is the result.
    if (cp->cp_state == 0 && !cp->finished && (cp->needs_cp != 0 || (cp->connected && !line_answer(cp->protocol)))) {
        const int r = CallProgressStart(line, cp);
        if (r != 0)
            return r;
    }
    const bool unknown = cp->protocol < 1 || cp->protocol > 5 || cp->protocol == 3;
    // A media type of 0 means none has been settled, and a state of 0 that no request is open.
    // RunCallProgress presets type 3 for line-answer codes, which keeps this request from being
    // sent for them.
    if (cp->media_state == 0 && cp->media_type == 0 &&
        (cp->needs_cp == 2 || (cp->connected && tone_answer(cp->protocol)) || unknown)) {
        args_media m{};
        m.media_type = 2;
        if (SendNegotiateMedia(line, cp->port, cp->bchannel, &m))
            cp->media_state = 2;
        else {
            record(cp, m.res);
            return cp->return_code;
        }
    }
    return 0;
}

// Updates the run's state from one board event before the loop acts on it. needs_processing tells
// the loop whether the event may carry a result for the callback and ProcessFCP; post_dial asks it
// to send waiting digits.
int PreProcessCmd(LINE_STRUCT *line, EccCallEvent *event, args_packet *pkt, EccCpInfo *cp, int *post_dial)
{
    int r = 0;
    if (pkt->facility == TOVK_FAC_SIG_DET && pkt->verb == TOVK_VERB_EVENT) {
        if (pkt->specifier == kDetEvtSignal) {
            cp->needs_processing = true;
        } else if (pkt->specifier == kDetEvtStarted) {
            line->cp_det_mode |= kModeRunning;
            cp->cp_state = 2;
            // Carries out a stop that was wanted while the detector was still starting, when no
            // stop could be sent.
            if (cp->finished || cp->stop_when_started) {
                r = CallProgressStop(line, cp);
                cp->stop_when_started = false;
            }
            cp->needs_processing = false;
            EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "Call Progress started successfully(2)");
        } else if (pkt->specifier == kDetEvtFinished) {
            // The bits and the state are reset before the call below, which may start the detector
            // again at once. This is how limited detection gives way to full detection after a
            // connect.
            line->cp_det_mode &= static_cast<uint8_t>(~kModeAllCp);
            cp->cp_state = 0;
            r = ProcessNeedsCallProgress(line, cp);
            cp->needs_processing = false;
            EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "Call Progress stopped successfully(2)");
        }
    } else if (pkt->facility == TOVK_FAC_ECC && pkt->verb == ECCVERB_EVENT) {
        switch (pkt->specifier) {
        case ECCEV_BCHANNEL_STATE_CHANGE:
            GetStateChangeInfo(line, pkt, event, nullptr, &cp->needs_cp);
            if (event->state == VSMI_OUTGOING_ALERTING)
                EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "PreProcessCmd: state change %s needsCP %d",
                           GetVsmiEventString(event->state), cp->needs_cp);
            else
                EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "PreProcessCmd: BCHANNEL_STATE_CHANGE state change %s",
                           GetVsmiEventString(event->state));
            // Proceeding requests the post-dial digits and does not clear needs_processing, while
            // the other state changes bring no tone result to examine.
            if (event->state == VSMI_OUTGOING_PROCEEDING)
                *post_dial = 1;
            else
                cp->needs_processing = false;
            break;
        // The loss of loop current ends the run: the -4 reaches cp->return_code at the bottom, and
        // the idle state also fails the loop's condition.
        case ECCEV_LOOP_CUR_LOST:
            SetLineState(line, 0);
            event->state = VSMI_IDLE;
            EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "PreProcessCmd: LOOP_CUR_LOST state change %s",
                       GetVsmiEventString(event->state));
            EccDecodeLoopCurLost(pkt, event);
            cp->needs_processing = false;
            r = -4;
            break;
        case ECCEV_MEDIA_NEGOTIATED: {
            // The tags are walked on a copy, leaving the parse fields of the caller's packet as
            // they were.
            args_packet t = *pkt;
            while (TovkIntGetTaggedValues(&t) == 1)
                if (t.tag_id == ECCTAG_MEDIA_TYPE)
                    cp->media_type = static_cast<int32_t>(TovkIntParseTaggedValueInt(&t));
            // The request is closed, so stop_check may end a finished run that was waiting for the
            // media answer.
            cp->media_state = 0;
            // Type 3 yields no result. Type 2 is passed on as result 39, which ProcessFCP treats
            // as a detected answer tone, and any other type as 35, which ends the run.
            if (cp->media_type == 3) {
                cp->needs_processing = false;
            } else if (cp->media_type == 2) {
                line->Final_call_progress = 39;
                cp->needs_processing = true;
            } else {
                line->Final_call_progress = 35;
                cp->needs_processing = true;
            }
            break;
        }
        case ECCEV_CONNECT:
            (void)ProcessConnectEvent(line, event, cp, pkt);
            *post_dial = 1;
            break;
        default:
            break;
        }
    }
    if (r != 0) {
        EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "PreProcessCmd(err:%d)", r);
        // The loop in RunCallProgress does not look at the return value of TovkIntProcessCmd, so
        // the error has to be left in cp.
        cp->return_code = r;
    }
    return r;
}

// Reaches the run through ecc_data, which must therefore hold a CpContext for as long as this
// function is installed as the line's callback. Without a complete context the event passes with
// 0.
int PreProcessCmdCallback(LINE_STRUCT *line, args_packet *pkt)
{
    auto *ctx = static_cast<CpContext *>(tovk_cc_ws_of(line)->ecc_data);
    if (ctx == nullptr || ctx->cp == nullptr || ctx->event == nullptr || ctx->post_dial == nullptr)
        return 0;
    return PreProcessCmd(line, ctx->event, pkt, ctx->cp, ctx->post_dial);
}

namespace {

// Stores the outcome and winds the detector down. A starting detector cannot be stopped yet, so
// the wish is noted for PreProcessCmd. A failed stop is not lost, since it sets cp->return_code,
// which ProcessFCP returns.
void finish(LINE_STRUCT *line, EccCpInfo *cp, int fcp)
{
    cp->result.code = static_cast<uint32_t>(fcp);
    cp->finished = true;
    if (cp->cp_state == 1)
        cp->stop_when_started = true;
    else if (cp->cp_state == 2)
        (void)CallProgressStop(line, cp);
}

}  // namespace

// Turns the line's latest result into an outcome. A 0 means the loop may go on; whether the run is
// over is then decided by stop_check from cp->finished, not by this return value.
int ProcessFCP(LINE_STRUCT *line, EccCpInfo *cp)
{
    const int R = static_cast<int>(line->Final_call_progress);
    const int code = cp->protocol;
    const bool answer_codes = code == 1 || code == 2 || code == 4 || code == 5;
    // Without a tone-answer or line-answer code, just the connect (46) and the answer tone (39)
    // count.
    if (!answer_codes && R != 46 && R != 39)
        return 0;
    const bool waiting_answer = cp->needs_cp == 1 && !cp->connected;
    switch (R) {
    // These results must repeat before they are believed. With busy_ct 3, the sequence 32, 32, 32
    // ends the run at the third, while 32, 32, 34 starts again at 1. Results outside this group do
    // not reset the count.
    case 32: case 34: case 45: case 51: {
        if (R == cp->last_result) {
            ++cp->repeat_count;
        } else {
            cp->last_result = R;
            cp->repeat_count = 1;
        }
        if (cp->repeat_count < pyrn::config::of(line).busy_ct)
            return 0;
        finish(line, cp, MapCPresultToFCPval(R));
        return cp->return_code;
    }
    case 35: case 36: case 38: case 40: case 41: case 42: case 43: case 48: case 50:
        finish(line, cp, MapCPresultToFCPval(R));
        return cp->return_code;
    // While the answer is still awaited in the limited mode these results are dropped, here and in
    // the next two groups, since the other side has not connected.
    case 52:
        if (waiting_answer)
            return 0;
        finish(line, cp, MapCPresultToFCPval(R));
        return cp->return_code;
    case 30: case 31: case 37:
        if (waiting_answer)
            return 0;
        if (line_answer(code))
            SetLineState(line, 2);
        finish(line, cp, MapCPresultToFCPval(R));
        return cp->return_code;
    case 39:
        if (waiting_answer)
            return 0;
        SetLineState(line, 2);
        finish(line, cp, FCP_ANSWER_TONE_DETECT);
        return cp->return_code;
    case 46:
        cp->connected = true;
        // finished is set before the stop, so the finished event cannot start the detector again
        // through ProcessNeedsCallProgress.
        if (line_answer(code))
            cp->finished = true;
        // For the codes that go on after a connect, this stop is half of a restart: the finished
        // event leads to a new start, now with connected set and so in the full mode. A detector
        // still starting is marked to be stopped first.
        if (cp->cp_state == 2)
            (void)CallProgressStop(line, cp);
        else if (cp->cp_state == 1 && !line_answer(code))
            cp->stop_when_started = true;
        if (!line_answer(code))
            return 0;
        SetLineState(line, 2);
        finish(line, cp, FCP_RMTOFFHK);
        return cp->return_code;
    default:
        return 0;
    }
}

// Has the form of the application's progress callback: 1 asks RunCallProgress to end the call, 0
// lets it go on once the queue gives no more.
int call_progress_func(LINE_STRUCT *line, void *)
{
    // The queued results until ring-back (RING1 or RING2).
    for (;;) {
        args_telephone tel;
        std::memset(&tel, 0, sizeof(tel));
        if (TovkIntDataCP(line, &tel) != 0)
            return 0;
        if (tel.type == TOVK_CP_KIND_RESULT && (tel.data == 33 || tel.data == 44))
            return 1;
    }
}

int RunCallProgress(LINE_STRUCT *line, int port, int bchannel, args_telephone *tel, args_cc *cc, EccCallEvent *event,
                    int needs_cp)
{
    EccCpInfo cp{};
    cp.start_time = _tovk_sysdep_millitime();
    cp.needs_cp = needs_cp;
    tel->call_mode = 99;  // never originate-answer detection from here
    SetLineState(line, 6);
    line->Final_call_progress = 0;
    cp.protocol = static_cast<int32_t>(tel->call_protocol_code);
    cp.call_mode = static_cast<int32_t>(tel->call_mode);
    cp.report_cadence = static_cast<int32_t>(tel->report_cadence);
    cp.report_freq = static_cast<int32_t>(tel->report_freq);
    cp.freq_report_time = static_cast<int32_t>(tel->freq_report_time);
    cp.port = port;
    cp.bchannel = bchannel;
    cp.total_timeout = GetCPTimeout(line, tel);
    // Media type 3 counts as already settled, so no negotiation is requested and stop_check does
    // not wait for one.
    if (line_answer(cp.protocol)) {
        cp.media_state = 0;
        cp.media_type = 3;
    }
    line->cp_det_mode |= TOVK_CP_ECC_WAIT;
    cp.connected = event->state == VSMI_ACTIVE;

    tovk_cc_ws *ws = tovk_cc_ws_of(line);
    int post_dial = 0;
    // The context points to locals of this function, so the callback and ecc_data have to be put
    // back before it returns; the loop is left by break, not by return, for that reason.
    CpContext ctx{&cp, event, &post_dial};
    const TOVK_INCOMING_CMD_FUNC saved_cb = line->Incoming_cmd_func;
    void *const saved_data = ws->ecc_data;
    line->Incoming_cmd_func = PreProcessCmdCallback;
    ws->ecc_data = &ctx;
    const bool have_buf = cc != nullptr && cc->sip_headers_buf != nullptr && cc->sip_headers_buf_size != 0;
    uint32_t first_word = 0;
    if (have_buf && cc->sip_headers_buf_size >= 4)
        std::memcpy(&first_word, cc->sip_headers_buf, 4);
    // A nonzero first word means the buffer already holds headers, and none are collected over
    // them. The word is copied out because the buffer need not be aligned, and it counts as 0 in a
    // buffer shorter than 4 bytes.
    bool complete = have_buf && first_word != 0;
    EccSipCollection col;

    const auto dial_pending = [&]() {
        // The request is cleared before the digits are processed, so one raised meanwhile through
        // the same variable is kept and leads to another round.
        while (post_dial != 0) {
            post_dial = 0;
            int done = 0;
            RES r{};
            process_post_dial_string(line, event, &cp.needs_cp, &done, &post_dial, false, &r);
            if (r.status != ZQ_STATUS_OK) {
                record(&cp, r);
                cp.return_code = -3;
            }
        }
    };
    // A finished run may end when the detector is idle and the line is not in state 2, or when
    // media is settled with no request open. Until then the loop keeps reading events.
    const auto stop_check = [&]() {
        return cp.finished && ((cp.cp_state == 0 && line->line_state != 2) || (cp.media_state == 0 && cp.media_type != 0));
    };

    bool leave = false;
    while (!leave && cp.return_code == 0 &&
           (event->state == VSMI_OUTGOING_ALERTING || event->state == VSMI_ACTIVE ||
            event->state == VSMI_PROCEEDING_SIP_HEADER || event->state == VSMI_OUTGOING_PROCEEDING)) {
        // A connected call with a line-answer code is complete, so the result is set without
        // starting the detector.
        if (cp.connected && line_answer(cp.protocol)) {
            SetLineState(line, 2);
            line->Final_call_progress = 46;
            cp.result.code = FCP_RMTOFFHK;
            break;
        }
        if (cp.total_timeout == -1) {
            cp.remaining = -1;
        } else {
            // Measured from the start of the run, so received packets do not extend the limit.
            // With a total of 41000 and 1500 elapsed, 39500 remain for the detector and the
            // receive below.
            cp.elapsed = _tovk_sysdep_millitime() - cp.start_time;
            if (cp.elapsed >= static_cast<uint32_t>(cp.total_timeout)) {
                // An outcome that finish has already stored is kept; otherwise the last result
                // seen is mapped.
                if (cp.result.code == 0)
                    cp.result.code = static_cast<uint32_t>(MapCPresultToFCPval(int(line->Final_call_progress)));
                break;
            }
            cp.remaining = cp.total_timeout - static_cast<int32_t>(cp.elapsed);
        }
        // Cleared on each pass after the timeout check has used it, so an old result is not taken
        // for a new one.
        line->Final_call_progress = 0;
        if (ProcessNeedsCallProgress(line, &cp) != 0)
            break;
        // Tested before the receive, which could otherwise wait for a packet that a finished run
        // does not need.
        if (stop_check())
            break;
        dial_pending();
        args_packet pkt;
        std::memset(&pkt, 0, sizeof(pkt));
        pkt.timeout = cp.remaining < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(cp.remaining);
        if (TovkIntReceivePkt(line, &pkt) != 1) {
            // Running out of time is an ordinary outcome, not an error: the status is set to OK
            // and the code is chosen from how far the call had come.
            if (pkt.res.status == ZQ_STATUS_TIMEOUT && pkt.res.code == 0) {
                cp.result.status = ZQ_STATUS_OK;
                cp.return_code = 0;
                const uint8_t ms = ws->cp_milestones;
                uint32_t fcp;
                // With no tone result, the milestones decide. Bit 1 with the line in state 2 gives
                // an answer, and without that state ring with no answer; bit 2, set below once the
                // call proceeds, also gives ring with no answer.
                if (line->Final_call_progress == 0 && (ms & 1) != 0) {
                    if (line->line_state == 2) {
                        fcp = FCP_ANSWER;
                        if (tone_answer(cp.protocol))
                            SetLineState(line, 6);
                    } else {
                        fcp = FCP_RNGNOANS;
                    }
                } else if (line->Final_call_progress == 0 && (ms & 2) != 0) {
                    fcp = FCP_RNGNOANS;
                } else {
                    fcp = static_cast<uint32_t>(MapCPresultToFCPval(int(line->Final_call_progress)));
                }
                cp.result.code = fcp;
            } else {
                record(&cp, pkt.res);
            }
            break;
        }
        // One packet may hold several commands; each is run through the callback and judged before
        // the next is taken.
        while (!leave && cp.return_code == 0 && TovkIntGetCmdFromPkt(&pkt) > 0) {
            if (TovkIntParseCmd(&pkt) != 0)
                break;
            cp.needs_processing = false;
            // Mode 5 is in force just while the command is processed and is restored before any
            // error exit.
            cp.saved_mode = line->Cur_mode;
            line->Cur_mode = 5;
            (void)TovkIntProcessCmd(line, &pkt);
            line->Cur_mode = cp.saved_mode;
            if (pkt.res.status != ZQ_STATUS_OK) {
                record(&cp, pkt.res);
                leave = true;
                break;
            }
            // Picks up an error that PreProcessCmd left in cp during the call above.
            if (cp.return_code != 0)
                break;
            dial_pending();
            // SIP headers of 183 Session Progress responses.
            if (have_buf && !complete) {
                if (event->state == VSMI_PROCEEDING_SIP_HEADER) {
                    // The buffer is reset once, at the first chunk, so later chunks add to what
                    // has been gathered.
                    if (!col.started) {
                        EccResetSIPHeaderBuffer(line, cc);
                        col.started = true;
                    }
                    // An overflow is marked in the size field itself. Collecting then stops, but
                    // the headers are still counted so that the end of the 183 response is
                    // noticed.
                    if (cc->sip_headers_buf_size != ECC_SIP_BUF_OVERFLOW)
                        EccCollectSIPHeaderChunk(line, cc, EccSipChunk{event->sip_len, event->sip_flags, event->sip_data},
                                                 &col, true);
                    if ((event->sip_flags & ECC_SIP_HEADER_FROM_183) != 0) {
                        ++col.count_183;
                        if ((event->sip_flags & ECC_SIP_HEADER_LAST) != 0) {
                            EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE,
                                       "RunCallProgress: Processed %d 183 Session Progress headers", col.count_183);
                            col.last_183_seen = true;
                        }
                    }
                } else if (event->state == VSMI_OUTGOING_PROCEEDING) {
                    ws->cp_milestones |= 2;
                    // The proceeding state closes the collection: the used size is worked out and
                    // copied to the telephone arguments before the application is told. Setting
                    // complete keeps this from happening twice.
                    if (col.started && cc->sip_headers_buf_size != ECC_SIP_BUF_OVERFLOW) {
                        EccCalculateSIPHeaderBufferMemoryUsed(cc);
                        complete = true;
                        if (cc->telephone_args != nullptr)
                            static_cast<args_telephone *>(cc->telephone_args)->sip_headers_buf_size =
                                cc->sip_headers_buf_size;
                        pyrn::voice::cp_queue_put(line, TOVK_CP_KIND_SIP_HEADERS, 0);
                        // A nonzero answer ends the run as user terminated with -5.
                        if (tel->func != nullptr && tel->func(line, tel->arg) != 0) {
                            SetLineState(line, 6);
                            tovk_res_set(&cp.result, ZQ_STATUS_USER_TERMINATED, 0);
                            cp.return_code = -5;
                            cp.finished = true;
                            cp.cp_state = 0;
                            leave = true;
                            break;
                        }
                    }
                }
            } else if (event->state == VSMI_OUTGOING_PROCEEDING) {
                ws->cp_milestones |= 2;
            }
            if (!cp.needs_processing)
                continue;
            // The application is held back while header chunks are still arriving, until the last
            // 183 header has been seen; without a buffer or a started collection it is called at
            // once.
            if (tel->func != nullptr &&
                (!have_buf || !col.started || event->state != VSMI_PROCEEDING_SIP_HEADER || col.last_183_seen)) {
                // The queue is checked first, so the callback is not called when there is nothing
                // for it to read.
                if (EccToneWaiting(line) && tel->func(line, tel->arg) != 0) {
                    SetLineState(line, 6);
                    tovk_res_set(&cp.result, ZQ_STATUS_USER_TERMINATED, 0);
                    cp.return_code = -5;
                    cp.finished = true;
                    cp.cp_state = 0;
                    leave = true;
                    break;
                }
                dial_pending();
            }
            // Comes after the callback, so the application sees the result that may end the run.
            if (ProcessFCP(line, &cp) != 0) {
                leave = true;
                break;
            }
            if (stop_check()) {
                leave = true;
                break;
            }
            dial_pending();
        }
    }

    // Put back before the detector is disabled: otherwise a finished event could reach
    // PreProcessCmd, which may start detection again.
    line->Incoming_cmd_func = saved_cb;
    ws->ecc_data = saved_data;
    // A run the application ended leaves the board's detection as it is.
    const int disabled = cp.return_code == -5 ? 0 : CallProgressDisable(line, &cp);
    line->cp_det_mode &= static_cast<uint8_t>(~TOVK_CP_ECC_WAIT);
    // On a failure the call's state is left as it is and just the result is handed over.
    if (disabled != 0 || cp.result.status != ZQ_STATUS_OK) {
        tel->res = cp.result;
        return cp.return_code;
    }
    // The line was declared answered while the event still says alerting. A connected call just
    // has its state corrected; with needs_cp 2 the call is made active first and the state change
    // awaited, and a failure there does not alter the result.
    if (line->line_state == 2 && event->state == VSMI_OUTGOING_ALERTING) {
        if (cp.connected) {
            event->state = VSMI_ACTIVE;
            EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "RunCallProgress: state change %s",
                       GetVsmiEventString(event->state));
        } else if (cp.needs_cp == 2) {
            int err = 0;
            RES r{};
            (void)SetCallActive(line, port, bchannel, &err);
            (void)WaitForStateChange(line, cp.remaining, event, &cp.needs_cp, &r);
        }
    }
    tel->res = cp.result;
    return cp.return_code;
}

// Any peek result of 0 or more counts as waiting, so 0 must not be read as none.
bool EccToneWaiting(LINE_STRUCT *line)
{
    args_tone t;
    std::memset(&t, 0, sizeof(t));
    t.tone_cp = 1;
    return TovkIntTonePeek(line, &t) >= 0;
}
