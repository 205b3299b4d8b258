// The wait for an outbound call to complete: the call's state events up
// to alerting, proceeding or answer (dialling done, the SIP headers of 183
// Session Progress responses collected, the application's poll function
// asked whenever a tone is waiting), then call-progress analysis, and the
// outcome as a final call-progress code or a dial, hangup or time-out
// result.
#include <cstring>

#include "voice_line.h"
#include "ecc_client.h"
#include "ecc_proto.h"
#include "ecc_trace.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

// The poll context of the completion wait in the line's ecc_data while its
// poll runs.
struct PollContext {
    // These point at local variables of the waiting function, so the context is valid only while
    // that function has it installed.
    int *result;
    EccCallEvent *event;
    int *needs_cp;
};

// Commands that come while the poll peeks the tone buffer.
int poll_callback(LINE_STRUCT *line, args_packet *pkt)
{
    auto *ctx = static_cast<PollContext *>(tovk_cc_ws_of(line)->ecc_data);
    // Without a context there is nowhere to store the outcome, so the command is passed over with
    // a warning.
    if (ctx == nullptr) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_WARNING, "PreProcessCmdCallback: ecc_data is NULL");
        return 0;
    }
    if (ctx->result == nullptr || ctx->event == nullptr || pkt->facility != TOVK_FAC_ECC)
        return 0;
    // Stored as the wait's result at the end: 0 lets the wait go on, and only a lost loop current
    // changes it.
    int r = 0;
    EccCallEvent *ev = ctx->event;
    switch (pkt->specifier) {
    case ECCEV_BCHANNEL_STATE_CHANGE:
        // Decodes straight into the event of the waiting loop, which therefore sees the new state
        // after the poll without receiving it itself.
        GetStateChangeInfo(line, pkt, ev, nullptr, ctx->needs_cp);
        if (ev->state == VSMI_OUTGOING_ALERTING)
            EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "PreProcessCmdCallback: state change %s needsCP %d",
                       GetVsmiEventString(ev->state), ctx->needs_cp != nullptr ? *ctx->needs_cp : 0);
        else
            EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE,
                       "PreProcessCmdCallback: BCHANNEL_STATE_CHANGE state change %s", GetVsmiEventString(ev->state));
        break;
    case ECCEV_LOOP_CUR_LOST:
        SetLineState(line, 0);
        ev->state = VSMI_IDLE;
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "PreProcessCmdCallback: LOOP_CUR_LOST state change %s",
                   GetVsmiEventString(ev->state));
        EccDecodeLoopCurLost(pkt, ev);
        // Sends the wait to its hangup branch, which reads the cause from this same event.
        r = -4;
        break;
    case ECCEV_CONNECT:
        (void)ProcessConnectEvent(line, ev, nullptr, pkt);
        break;
    default:
        break;
    }
    *ctx->result = r;
    return 0;
}

// These states settle the call whether or not dialling is done. Alerting and proceeding are
// missing here because they count only after the end of dialling.
bool ends_wait(int s)
{
    return s == VSMI_ACTIVE || s == VSMI_IDLE || s == VSMI_OUT_OF_SERVICE || s == VSMI_RAW_SEND_FAIL ||
           s == VSMI_DISCONNECT;
}

// Zero and negative trade places: 0 becomes -1, -1 becomes 0, and a positive value such as 4 is
// kept.
int32_t char_set_out(int32_t cs) { return cs == 0 ? -1 : (cs < 0 ? 0 : cs); }

}  // namespace

// Returns 1 when the call reached an outcome, 0 on a time-out and -1 on an error, alert or user
// stop. A dial error also returns 1, so callers must read args->res and not rely on the return
// value alone.
extern "C" int TovkIntCallWaitForComplete(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallWaitForComplete";
    _tovk_debug_func_entry(line, name, "call_protocol_code=%d,call_mode=%d,timeout=%ld,func=0x%p,arg=0x%p",
                           int(args->call_protocol_code), int(args->call_mode), static_cast<long>(args->timeout),
                           reinterpret_cast<void *>(args->func), args->arg);
    args->retry_number = 0;
    const bool have_buf = args->sip_headers_buf != nullptr && args->sip_headers_buf_size != 0;
    if (have_buf && args->sip_headers_buf_size < ECC_SIP_BUF_MIN) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_INSUFF_BUFFER);
        _tovk_debug_func_exit(line, name, &args->res, "Insufficient buffer size for SIP header structure");
        return -1;
    }
    // Clears the header count in the first four bytes, which is read back below for the trace, so
    // stale bytes from an earlier use can't pass for a count.
    if (have_buf && args->sip_headers_buf_size != ECC_SIP_BUF_OVERFLOW)
        std::memset(args->sip_headers_buf, 0, 4);
    int port = -1, bchannel = -1, port_class = -1;
    if (!GetChannelInfo(line, false, &port, &bchannel, &port_class, args)) {
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return -1;
    }
    if (port_class == 0 || port_class == 14) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return -1;
    }
    int ret = 1;
    EccCallEvent ev{};
    // Seeded because no state query is made here. It is also the state put back if the end of
    // dialling is reported first.
    ev.state = VSMI_OUTGOING_STARTED;
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "TovkIntCallWaitForComplete: Initial current state %s",
               GetVsmiEventString(ev.state));
    // Marks the line as waiting for the length of the loop. The loop is left by break only, so the
    // bit is cleared right behind it; a return added inside would leave it set.
    line->cp_det_mode |= TOVK_CP_ECC_WAIT;
    tovk_cc_ws *ws = tovk_cc_ws_of(line);

    const bool limited = args->timeout != 0;
    // Negative time-outs count by their size. What the loop doesn't use is handed on to the
    // call-progress analysis.
    uint64_t left = args->timeout < 0 ? static_cast<uint64_t>(-args->timeout) : static_cast<uint64_t>(args->timeout);
    int needs_cp = 0;
    int result = 0;
    bool dial_done = false;
    EccSipCollection col;
    // Needed in two places, since the event can be changed both by the loop's own receive and by
    // the poll callback. It puts the earlier state back and reports whether it did.
    const auto handle_dial_done = [&](int before) {
        if (ev.state != VSMI_DIAL_DONE)
            return false;
        dial_done = true;
        ev.state = before;
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "Dial Done. Setting event back to %s",
                   GetVsmiEventString(ev.state));
        return true;
    };
    // Once dialling is done, any state but the start and a SIP header ends the loop. Alerting seen
    // before that keeps it running until the end of dialling is reported.
    while (result == 0 && !ends_wait(ev.state) &&
           (!dial_done || ev.state == VSMI_OUTGOING_STARTED || ev.state == VSMI_PROCEEDING_SIP_HEADER)) {
        const int before = ev.state;
        const uint32_t t0 = _tovk_sysdep_millitime();
        const int to = !limited ? -1 : (left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left));
        result = WaitForStateChange(line, to, &ev, &needs_cp, &args->res);
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "TovkIntCallWaitForComplete: current state %s (%d)",
                   GetVsmiEventString(ev.state), result);
        // Only the receive is charged. Time spent in the application's poll function doesn't
        // reduce the remainder.
        if (limited) {
            const uint32_t spent = _tovk_sysdep_millitime() - t0;
            left = spent >= left ? 0 : left - spent;
        }
        if (result != 0)
            break;
        // Goes back to the loop condition with the restored state, so alerting followed by the end
        // of dialling finishes here without a poll.
        if (handle_dial_done(before))
            continue;
        if (ev.state == VSMI_PROCEEDING_SIP_HEADER && have_buf) {
            EccCollectSIPHeaderChunk(line, args, EccSipChunk{ev.sip_len, ev.sip_flags, ev.sip_data}, &col, true);
            if ((ev.sip_flags & ECC_SIP_VALUE_END) != 0 && (ev.sip_flags & ECC_SIP_LAST) != 0) {
                uint32_t count = 0;
                if (args->sip_headers_buf_size != ECC_SIP_BUF_OVERFLOW)
                    std::memcpy(&count, args->sip_headers_buf, 4);
                EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE,
                           "TovkIntCallWaitForComplete: Processed %d 183 Session Progress headers", int(count));
                // Set only at the end of the last header's value. The branch that reports the
                // headers below depends on it, so an incomplete set goes to the ordinary analysis.
                col.last_183_seen = true;
            }
        }
        if (args->func != nullptr && ev.state != VSMI_PROCEEDING_SIP_HEADER) {
            const int polled = ev.state;
            PollContext ctx{&result, &ev, &needs_cp};
            // The previous callback and context are saved and put back, as other code may have
            // installed its own. The context goes in before the callback, so the callback finds it
            // in place.
            const TOVK_INCOMING_CMD_FUNC saved = line->Incoming_cmd_func;
            void *const saved_data = ws->ecc_data;
            ws->ecc_data = &ctx;
            line->Incoming_cmd_func = poll_callback;
            const bool tone = EccToneWaiting(line);
            bool stop = false;
            // The look for a tone may run the callback, which can set result to -4. The result is
            // therefore tested again before the application is asked.
            if (result == 0 && tone && args->func(line, args->arg) != 0) {
                SetLineState(line, 6);
                tovk_res_set(&args->res, ZQ_STATUS_USER_TERMINATED, 0);
                result = -5;
                stop = true;
            }
            // Restored before leaving the loop, since ctx goes out of scope there and a remaining
            // pointer to it would dangle.
            line->Incoming_cmd_func = saved;
            ws->ecc_data = saved_data;
            if (stop)
                break;
            (void)handle_dial_done(polled);
        }
    }
    line->cp_det_mode &= static_cast<uint8_t>(~TOVK_CP_ECC_WAIT);
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "TovkIntCallWaitForComplete: current state %s, needsCP %d",
               GetVsmiEventString(ev.state), needs_cp);

    uint32_t cp_code = 0;
    // Only a call that is alerting, proceeding or answered is worth analysing. A failed one goes
    // directly to the mapping of its cause.
    if (result == 0 && (ev.state == VSMI_OUTGOING_ALERTING || ev.state == VSMI_OUTGOING_PROCEEDING ||
                        ev.state == VSMI_ACTIVE)) {
        if (ev.state == VSMI_OUTGOING_ALERTING)
            ws->cp_milestones |= 1;
        if (ev.state == VSMI_OUTGOING_PROCEEDING)
            ws->cp_milestones |= 2;
        // A complete set of 183 headers takes the place of the analysis: the used size is written
        // to both argument blocks, and the application is then asked whether to go on.
        if (have_buf && col.started && col.last_183_seen && args->sip_headers_buf_size != ECC_SIP_BUF_OVERFLOW) {
            EccCalculateSIPHeaderBufferMemoryUsed(args);
            if (args->telephone_args != nullptr)
                static_cast<args_telephone *>(args->telephone_args)->sip_headers_buf_size = args->sip_headers_buf_size;
            // Queued before the application's function is called, so the entry is already there
            // when that function looks.
            pyrn::voice::cp_queue_put(line, TOVK_CP_KIND_SIP_HEADERS, 0);
            if (args->func != nullptr && args->func(line, args->arg) != 0) {
                SetLineState(line, 6);
                result = -5;
            }
            if (result != 0)
                EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE,
                           "TovkIntCallWaitForComplete: Application ends call on 183 Session Progress with return = %d",
                           result);
        } else {
            args_telephone tel;
            std::memset(&tel, 0, sizeof(tel));
            tel.call_protocol_code = args->call_protocol_code;
            // The analysis takes -1 for no limit, whereas args uses 0. Of 30000 ms with 12000
            // spent in the loop, 18000 are passed on.
            tel.timeout = limited ? static_cast<int64_t>(left) : -1;
            tel.func = args->func;
            tel.arg = args->arg;
            tel.call_mode = args->call_mode;
            result = RunCallProgress(line, port, bchannel, &tel, args, &ev, needs_cp);
            // A failure takes over the whole result of the analysis. On success only its code is
            // kept, for the final mapping below.
            if (result != 0)
                args->res = tel.res;
            else
                cp_code = tel.res.code;
        }
    }
    // Only an answered call keeps its monitor. A failed stop replaces both result and args->res,
    // so it also decides which branch of the switch is taken.
    if (!(result == 0 && ev.state == VSMI_ACTIVE)) {
        RES r{};
        EccCallEvent scratch;
        const int s = SetBChannelNotifyLP(line, port, bchannel, false, &scratch, false, nullptr, &r);
        if (s != 0) {
            result = s;
            args->res = r;
        }
    }
    switch (result) {
    case 0:
        if (ev.state == VSMI_ACTIVE) {
            // A code found by the analysis has priority, and FCP_ANSWER is used when there is
            // none.
            tovk_res_set(&args->res, ZQ_STATUS_OK, cp_code != 0 ? cp_code : uint32_t(FCP_ANSWER));
            args->cause = 0;
            args->transport = static_cast<uint32_t>(ev.transport);
            // An empty name leaves the caller's name and character set as they were. The target
            // must have room for ECC_MAX_NAME characters and the terminator.
            if (ev.name[0] != '\0') {
                const size_t n = strnlen(ev.name, ECC_MAX_NAME);
                std::memcpy(args->cres.name_ident, ev.name, n);
                args->cres.name_ident[n] = '\0';
                args->cres.name_char_set = char_set_out(ev.name_char_set);
            }
            if (ev.connected_num[0] != '\0') {
                const size_t n = strnlen(ev.connected_num, ECC_MAX_CONNECTED_NUM);
                std::memcpy(args->cres.connected_num, ev.connected_num, n);
                args->cres.connected_num[n] = '\0';
            }
        } else {
            SetLineState(line, ev.state == VSMI_OUTGOING_ALERTING || ev.state == VSMI_OUTGOING_STARTED ? 6 : 0);
            EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "current state %s", GetVsmiEventString(ev.state));
            tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
            int cause = ev.cause;
            // The caller is told cause 38, while the local cause becomes 1002 so that the switch
            // below yields dial error 259.
            if (ev.state == VSMI_OUT_OF_SERVICE || cause == 38) {
                args->cause = 38;
                args->subcause = 0;
                args->cause_location = 0;
                cause = 1002;
            } else if (ev.state == VSMI_IDLE && cause == 1004) {
                args->cause = 1004;
                args->subcause = 0;
                args->cause_location = 1;
            } else {
                args->cause = static_cast<uint32_t>(ev.cause);
                args->subcause = static_cast<uint32_t>(ev.subcause);
                args->cause_location = static_cast<uint32_t>(ev.cause_location);
            }
            switch (cause) {
            case 1000: tovk_res_set(&args->res, ZQ_STATUS_ERROR_DIAL, 258); break;
            case 103:
            case 1002: tovk_res_set(&args->res, ZQ_STATUS_ERROR_DIAL, 259); break;
            case 1001: tovk_res_set(&args->res, ZQ_STATUS_ERROR_DIAL, 500); break;
            case 1003: tovk_res_set(&args->res, ZQ_STATUS_ERROR_DIAL, 269); break;
            case 1004: tovk_res_set(&args->res, ZQ_STATUS_ERROR_DIAL, 270); break;
            case 1005: tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_CALL_CONTROL); break;
            // Ordinary causes are outcomes and not errors: for cause 17 without a code from the
            // analysis, the result is OK with whatever MapIsdnCauseCodeToFCPval gives for 17.
            default:
                tovk_res_set(&args->res, ZQ_STATUS_OK,
                             cp_code != 0 ? cp_code : static_cast<uint32_t>(MapIsdnCauseCodeToFCPval(unsigned(cause))));
                break;
            }
        }
        ret = 1;
        break;
    case -5:
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Call not answered, user interrupt has occured");
        tovk_res_set(&args->res, ZQ_STATUS_USER_TERMINATED, 0);
        ret = -1;
        break;
    case -4:
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Hangup during call progress");
        args->cause = static_cast<uint32_t>(ev.cause);
        args->subcause = static_cast<uint32_t>(ev.subcause);
        args->cause_location = static_cast<uint32_t>(ev.cause_location);
        // Causes 38, 16 and 0 are reported as a hangup error. Another cause, such as 17, explains
        // why the call failed, so it becomes an OK result with the mapped code and returns 1.
        if (ev.cause == 38 || ev.cause == 16 || ev.cause == 0) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR_HANGUP, 3);  // HNG_NO_LOOP_CURRENT
            ret = -1;
        } else {
            tovk_res_set(&args->res, ZQ_STATUS_OK, static_cast<uint32_t>(MapIsdnCauseCodeToFCPval(unsigned(ev.cause))));
            ret = 1;
        }
        break;
    case -2:
        // The alert already stored in args->res is left in place for the caller.
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Call not answered, alert has occured");
        ret = -1;
        break;
    case -1:
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Call not answered, timeout has occured");
        tovk_res_set(&args->res, ZQ_STATUS_TIMEOUT, 0);
        ret = 0;
        break;
    default:
        // Keeps an error a callee has set and makes sure that an unknown failure isn't returned
        // with status OK.
        if (args->res.status == ZQ_STATUS_OK)
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, 0);
        ret = -1;
        break;
    }
    // Set after the switch, so the retry number and the Call-ID are reported for failed calls as
    // well as answered ones.
    args->retry_number = ev.retry_number;
    if (ev.outbound_sip_call_id[0] != '\0') {
        const size_t n = strnlen(ev.outbound_sip_call_id, sizeof(args->cres.sip_call_id) - 1);
        std::memcpy(args->cres.sip_call_id, ev.outbound_sip_call_id, n);
        args->cres.sip_call_id[n] = '\0';
        _tovk_debug(line, TOVK_DBG_INFO, "Outbound SIP Call-ID: %s", args->cres.sip_call_id);
    }
    _tovk_debug_func_exit(line, name, &args->res,
                          "ret=%d,cause=%d,subcause=%d,cause_location=%d,call_transport=%d,cres=(sip_call_id=%s),"
                          "retry_number=%d",
                          ret, int(args->cause), int(args->subcause), int(args->cause_location), int(args->transport),
                          args->cres.sip_call_id, int(args->retry_number));
    return ret;
}
