// The waits of a line's call: for the release of a call, for an answered
// call to connect, for an inbound call, for an outbound call to alert, and
// the acknowledgement waits of hold, retrieve, transfer completion and
// forward divert. The state waits follow the B-channel's state events
// within a budget of |timeout| ms (0 none); the acknowledgement waits read
// the line's packets themselves, each receive with the full time-out.
#include <cstring>

#include "ecc_client.h"
#include "ecc_proto.h"
#include "ecc_trace.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

// Compared both with line->Disconnect and with the code of a ZQ_STATUS_ERROR_HANGUP result, so the
// flag and the result code must keep the same number.
constexpr int kHangupNoLoopCurrent = 3;

// The remaining time of a state wait.
class Budget {
public:
    // Only 0 means no limit. A negative time-out counts by its size, so -5000 gives a limited
    // budget of 5000 ms.
    explicit Budget(int64_t timeout)
        : limited_(timeout != 0), left_(timeout < 0 ? static_cast<uint64_t>(-timeout) : static_cast<uint64_t>(timeout))
    {
    }
    // The time-out of the next receive (-1 none), noting when it starts.
    int next()
    {
        // The value -1 is reserved for an unlimited budget. A limited one that has run out hands
        // out 0 instead, so it can't turn into an endless wait.
        if (!limited_)
            return -1;
        start_ = _tovk_sysdep_millitime();
        // The receive takes an int, so a larger remainder is cut to the largest int. Without the
        // cut 3000000000 would come out negative and could be read as no time-out.
        return left_ > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left_);
    }
    void charge()
    {
        if (!limited_)
            return;
        // The subtraction is done in 32 bits, so it survives a wrap of the millisecond counter: a
        // start of 0xFFFFFF00 and an end of 0x100 give 0x200, which is 512 ms.
        const uint32_t spent = _tovk_sysdep_millitime() - start_;
        // Stops at 0 because left_ is unsigned: 300 ms spent out of 200 would otherwise wrap to a
        // huge remainder.
        left_ = spent >= left_ ? 0 : left_ - spent;
    }
    bool limited() const { return limited_; }
    uint64_t left() const { return left_; }
    void extend_to(uint64_t ms) { left_ = ms; }

private:
    // Fixed at construction and kept apart from left_, so that a budget run down to 0 isn't
    // mistaken for one without a limit.
    bool limited_;
    uint64_t left_;
    // Written by next() and read by charge(), so the two must be called in pairs around each
    // receive. A charge() without a fresh next() would count the earlier time again.
    uint32_t start_ = 0;
};

// The -1 defaults matter: off_trunk() is false for a port class of -1, so a lookup that fails
// before setting a class isn't taken for a line without a call-control channel.
struct Channel {
    int port = -1, bchannel = -1, port_class = -1;
};

// A failed lookup leaves its reason in args->res, which is why the callers return on false without
// setting a result of their own.
bool channel(LINE_STRUCT *line, args_cc *args, Channel *ch)
{
    return GetChannelInfo(line, false, &ch->port, &ch->bchannel, &ch->port_class, args);
}
bool off_trunk(const Channel &ch) { return ch.port_class == 0 || ch.port_class == 14; }

// The channel check of the state waits: false when the wait ends here,
// its exit traced. The lookup failed (its result stays), or the line has
// no call-control B-channel: the release and accept waits then succeed
// with the line state they would have reached (off_trunk_state), the
// others are refused with {2, 7} (off_trunk_state -1).
bool checked_channel(LINE_STRUCT *line, args_cc *args, const char *name, Channel *ch, int off_trunk_state)
{
    if (channel(line, args, ch) && !off_trunk(*ch))
        return true;
    // Reached after a failed lookup as well as for an unsuitable port. If the lookup left
    // port_class at -1, this block is skipped and the result of the lookup goes out unchanged.
    if (off_trunk(*ch)) {
        if (off_trunk_state < 0) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        } else {
            // The release wait passes 0 and the accept wait 2, the same states those waits set or
            // stand for when they succeed on a real channel. Setup and alerting pass -1 and so
            // never get here.
            SetLineState(line, off_trunk_state);
            tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
    return false;
}

// Stops the B-channel monitor; a failure replaces the result.
void stop_monitor(LINE_STRUCT *line, const Channel &ch, RES *res, bool only_if_clear = false)
{
    // The stop works on its own result and event, so a successful stop can't disturb what the wait
    // has already gathered for its caller.
    RES r{};
    EccCallEvent ev;
    // With only_if_clear a failed stop is reported only while the result still has status OK, so
    // an earlier error isn't hidden by the clean-up.
    if (SetBChannelNotifyLP(line, ch.port, ch.bchannel, false, &ev, false, nullptr, &r) != 0 &&
        (!only_if_clear || res->status == ZQ_STATUS_OK))
        *res = r;
}

// Used on the unspecified-error branches: a reason already stored by a callee is kept, and a
// failure that left status OK is still turned into an error.
void status_unless_set(RES *res, uint32_t status, uint32_t code)
{
    if (res->status == ZQ_STATUS_OK)
        tovk_res_set(res, status, code);
}

// Copies at most size - 1 characters and always terminates: a 10-character source in an 8-byte
// field keeps 7. The size must be at least 1, since 0 would make size - 1 wrap.
void copy_text(char *dst, size_t size, const char *src)
{
    const size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Swaps the meaning of zero and negative on the way out: 0 becomes -1, -1 becomes 0, and a
// positive value such as 4 stays 4.
int32_t char_set_out(int32_t cs) { return cs == 0 ? -1 : (cs < 0 ? 0 : cs); }

// Returns the caller's own buffer, so the text lasts only until that buffer is used again. The
// range test comes before the table access, and a value outside 0 to 2 is printed as a number.
const char *presentation_text(int v, char *buf, size_t n)
{
    static const char *const t[] = {"ALLOWED", "RESTRICTED", "NUMBER NOT AVAILABLE"};
    if (v >= 0 && v < 3)
        std::snprintf(buf, n, "Calling Party Presentation: %s", t[v]);
    else
        std::snprintf(buf, n, "Calling Party Presentation: BAD VALUE - %d", v);
    return buf;
}
// Works like presentation_text, but with four known values, so 3 is still valid here and 4 is the
// first bad one.
const char *screening_text(int v, char *buf, size_t n)
{
    static const char *const t[] = {"USER NOT SCREENED", "USER VERIFICATION PASSED", "USER VERIFICATION FAILED",
                                    "NETWORK PROVIDED"};
    if (v >= 0 && v < 4)
        std::snprintf(buf, n, "Calling Party Screening: %s", t[v]);
    else
        std::snprintf(buf, n, "Calling Party Screening: BAD VALUE - %d", v);
    return buf;
}
// The label is passed in because the redirect reason and the original redirect reason share one
// table. The 64-bit value is range-checked before it is used as an index and narrowed only for
// printing.
const char *reason_text(const char *what, int64_t v, char *buf, size_t n)
{
    static const char *const t[] = {"DIVERT_NONE", "DIVERT_UNCONDITIONAL", "DIVERT_BUSY", "DIVERT_NO_RESPONSE"};
    if (v >= 0 && v < 4)
        std::snprintf(buf, n, "%s: %s", what, t[v]);
    else
        std::snprintf(buf, n, "%s: BAD VALUE - %d", what, static_cast<int>(v));
    return buf;
}

// The acknowledgement waits: receive until the awaited event of the
// facility came; everything else goes to the dispatcher.
template <typename Handle>
void ack_wait(LINE_STRUCT *line, args_cc *args, const char *timeout_text, uint32_t failure_code,
              Handle &&handle)
{
    // Collected locally and copied to args->res at the single exit, so results of packets handled
    // along the way don't show in the caller's arguments.
    RES res{};
    for (;;) {
        args_packet pkt;
        // Cleared on each pass, because the receive and the parsing store their result and
        // position in the packet, and leftovers of the previous one must not be read as belonging
        // to this one.
        std::memset(&pkt, 0, sizeof(pkt));
        // Set afresh for every receive and not reduced by time already spent: with 5000 ms and an
        // unrelated packet every 4000 ms the wait goes on until the answer comes. Zero becomes
        // 0xFFFFFFFF here, unlike the -1 of the state waits.
        pkt.timeout = args->timeout == 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(args->timeout < 0 ? -args->timeout : args->timeout);
        const int rc = TovkIntReceivePkt(line, &pkt);
        if (rc != 1) {
            // Only the trace differs between the two cases. Either way the packet's own result
            // becomes the result of the wait, so a time-out reaches the caller as
            // ZQ_STATUS_TIMEOUT.
            if (pkt.res.status == ZQ_STATUS_TIMEOUT)
                EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "%s", timeout_text);
            else
                EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                           "TovkReceivePkt error (rc:%d, status:%d, line_status:%d)", rc, int(pkt.res.status),
                           int(pkt.res.code));
            res = pkt.res;
            break;
        }
        // The order of the tests counts: facility and verb hold values only once the command has
        // been fetched and parsed. The handler sees ECC events alone and returns true when it has
        // set the final result.
        if (TovkIntGetCmdFromPkt(&pkt) > 0 && TovkIntParseCmd(&pkt) == 0 && pkt.facility == TOVK_FAC_ECC &&
            pkt.verb == ECCVERB_EVENT && handle(&pkt, &res))
            break;
        // Not the answer: the whole packet to the dispatcher.
        args_packet d;
        // A second, zeroed descriptor over the same bytes starts again at the first command, which
        // pkt has already moved past. The buffer itself isn't copied.
        std::memset(&d, 0, sizeof(d));
        d.pkt_buf = pkt.pkt_buf;
        d.pkt_len = pkt.pkt_len;
        bool stop = false;
        // Runs every command in the packet in turn. A command that can't be parsed ends this inner
        // loop only, and the wait then goes on with the next receive.
        while (TovkIntGetCmdFromPkt(&d) > 0) {
            if (TovkIntParseCmd(&d) != 0)
                break;
            (void)TovkIntProcessCmd(line, &d);
            // An alert ends the wait with its result passed on whole, so the caller can see its
            // code.
            if (d.res.status == ZQ_STATUS_ALERT) {
                res = d.res;
                stop = true;
                break;
            }
            // Other failures lose their own status and code and become an error with the caller's
            // failure_code: 0 for hold, retrieve and transfer, APIERR_NON_SUPPORTED_FEATURE for
            // the divert.
            if (d.res.status != ZQ_STATUS_OK) {
                tovk_res_set(&res, ZQ_STATUS_ERROR, failure_code);
                stop = true;
                break;
            }
        }
        if (stop)
            break;
    }
    args->res = res;
}

}  // namespace

extern "C" {

// Looks for the release in three places, in this order: the line's Disconnect flag, the queried
// channel state, and then the state events. The first two must come first, because a call that is
// already gone may send no further change and the loop would then wait in vain.
void TovkIntCallWaitForRelease(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallWaitForRelease";
    _tovk_debug_func_entry(line, name, "timeout=%ld", static_cast<long>(args->timeout));
    Channel ch;
    if (!checked_channel(line, args, name, &ch, 0))
        return;
    tovk_cc_ws *ws = tovk_cc_ws_of(line);
    // A release the line took in before this wait asked (the dispatcher or
    // the state query met it) is reported with the cause it carried.
    const auto kept_cause = [ws](EccCallEvent *e) {
        // Without a kept release the event is left alone, so whatever cause it carries already is
        // the one reported.
        if (ws->release_kept == 0)
            return;
        e->cause = static_cast<int32_t>(ws->release_cause);
        e->subcause = static_cast<int32_t>(ws->release_subcause);
        e->cause_location = static_cast<int32_t>(ws->release_location);
    };
    EccCallEvent ev{};
    int err = 0, enabled = 0;
    int result = 0;
    // The hangup is already known, so the channel is neither queried nor monitored. The flag is
    // reset here so that the next call on the line doesn't find it.
    if (line->Disconnect == kHangupNoLoopCurrent) {
        line->Disconnect = 0;
        SetLineState(line, 0);
        tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
        // Only a kept release overwrites the cause fields. Without one the caller's arguments keep
        // the values they came with.
        if (ws->release_kept != 0) {
            kept_cause(&ev);
            args->cause = static_cast<uint32_t>(ev.cause);
            args->subcause = static_cast<uint32_t>(ev.subcause);
            args->cause_location = static_cast<uint32_t>(ev.cause_location);
            ws->release_kept = 0;
        }
        _tovk_debug_func_exit(line, name, &args->res, "cause=%d,subcause=%d,cause_location=%d", int(args->cause),
                              int(args->subcause), int(args->cause_location));
        return;
    }
    // Fetches the present state into ev, which decides whether the loop below has to wait at all.
    GetBChannelState(line, ch.port, ch.bchannel, &enabled, nullptr, &ev, &err, &args->res);
    if (args->res.status != ZQ_STATUS_OK) {
        // The query itself may run into the hangup. For this wait that is the wanted outcome, so
        // the error becomes OK and the event is rebuilt as a clean VSMI_IDLE carrying the kept
        // cause.
        if (args->res.status == ZQ_STATUS_ERROR_HANGUP && args->res.code == kHangupNoLoopCurrent) {
            line->Disconnect = 0;
            tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
            std::memset(&ev, 0, sizeof(ev));
            ev.state = VSMI_IDLE;
            kept_cause(&ev);
        } else {
            // Any non-zero result skips the loop. This value has no case of its own, so it lands
            // in the default branch, where the query's error status is kept.
            result = -3;
        }
    } else if (ev.state == VSMI_IDLE && ev.cause == 0) {
        // An idle state with cause 0 tells nothing about why the call ended, so the kept cause
        // fills it in. A cause reported by the query itself takes precedence.
        kept_cause(&ev);
    } else if (ws->release_kept != 0 && line->Disconnect == kHangupNoLoopCurrent) {
        // The release came right behind the answer (the dispatcher took it
        // in with the rest of that packet): the call is gone already, and
        // no further change will come to wait for.
        line->Disconnect = 0;
        ev.state = VSMI_IDLE;
        kept_cause(&ev);
    }
    // Dropped once it has been considered, used or not, so that the cause of this release can't be
    // reported for a later call.
    ws->release_kept = 0;
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "current state %s", GetVsmiEventString(ev.state));
    Budget budget(args->timeout);
    // Besides VSMI_IDLE, a new inbound call, an invalid state and an out-of-service channel also
    // end the wait, and all four are reported as a successful release.
    while (result == 0 && ev.state != VSMI_IDLE && ev.state != VSMI_INCOMING_STARTED && ev.state != VSMI_INVALID &&
           ev.state != VSMI_OUT_OF_SERVICE) {
        result = WaitForStateChange(line, budget.next(), &ev, nullptr, &args->res);
        budget.charge();
    }
    // Comes before the switch on purpose of order: results 0 and -1 set args->res afterwards, so a
    // failed stop shows only on the other branches.
    stop_monitor(line, ch, &args->res);
    switch (result) {
    case 0:
        tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
        SetAOC(line, &ev);
        args->cause = static_cast<uint32_t>(ev.cause);
        args->subcause = static_cast<uint32_t>(ev.subcause);
        args->cause_location = static_cast<uint32_t>(ev.cause_location);
        break;
    case -2:
        // The result isn't touched, so the alert that WaitForStateChange stored in args->res
        // reaches the caller.
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Disconnect error, alert has occured");
        break;
    case -1:
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Disconnect error, timeout has occured");
        tovk_res_set(&args->res, ZQ_STATUS_TIMEOUT, 0);
        break;
    default:
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Disconnect error, unspecified");
        status_unless_set(&args->res, ZQ_STATUS_ERROR, 0);
        break;
    }
    _tovk_debug_func_exit(line, name, &args->res, "cause=%d,subcause=%d,cause_location=%d", int(args->cause),
                          int(args->subcause), int(args->cause_location));
}

void TovkIntCallWaitForAccept(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallWaitForAccept";
    _tovk_debug_func_entry(line, name, "timeout=%ld", static_cast<long>(args->timeout));
    Channel ch;
    if (!checked_channel(line, args, name, &ch, 2))
        return;
    EccCallEvent ev{};
    // Switches the monitor on and takes the current state in one step, so a call that connected
    // before this point is seen at once and the loop doesn't run.
    int result = SetBChannelNotifyLP(line, ch.port, ch.bchannel, true, &ev, true, nullptr, &args->res);
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "current state %s", GetVsmiEventString(ev.state));
    Budget budget(args->timeout);
    // Only VSMI_INCOMING_ALERTING keeps the wait going. Any other state is a verdict: VSMI_ACTIVE
    // is success, everything else means the call didn't connect.
    while (result == 0 && ev.state == VSMI_INCOMING_ALERTING) {
        result = WaitForStateChange(line, budget.next(), &ev, nullptr, &args->res);
        budget.charge();
    }
    // A connected call keeps its monitor, so later state changes are still reported. On every
    // other outcome it is switched off.
    if (result != 0 || ev.state != VSMI_ACTIVE)
        stop_monitor(line, ch, &args->res);
    switch (result) {
    case 0:
        if (ev.state == VSMI_ACTIVE) {
            tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
            SetLineState(line, 2);
        } else {
            EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR,
                       "Call not connected, disconnect has occured, state %s, cause %d, subcause %d, location %d",
                       GetVsmiEventString(ev.state), int(ev.cause), int(ev.subcause), int(ev.cause_location));
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_NOTCONNECTED);
            // The cause is copied for these two states only. After any other state the cause
            // fields keep what the caller passed in.
            if (ev.state == VSMI_IDLE || ev.state == VSMI_OUT_OF_SERVICE) {
                args->cause = static_cast<uint32_t>(ev.cause);
                args->subcause = static_cast<uint32_t>(ev.subcause);
                args->cause_location = static_cast<uint32_t>(ev.cause_location);
            }
        }
        break;
    case -1:
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Call not connected, timeout has occured");
        tovk_res_set(&args->res, ZQ_STATUS_TIMEOUT, 0);
        break;
    case -2:
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Call not connected, alert has occured");
        break;
    default:
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Call not connected, unspecified error");
        status_unless_set(&args->res, ZQ_STATUS_ERROR, 0);
        break;
    }
    _tovk_debug_func_exit(line, name, &args->res, "cause=%d,subcause=%d,cause_location=%d", int(args->cause),
                          int(args->subcause), int(args->cause_location));
}

// Returns 1 for a call, 0 for a time-out and -1 for an error or alert. Call and time-out both have
// status OK and differ in the code, 352 or 353.
int TovkIntCallWaitForSetup(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallWaitForSetup";
    _tovk_debug_func_entry(line, name, "timeout=%ld", static_cast<long>(args->timeout));
    // A null buffer or a size of 0 means that no headers are wanted and is accepted. Only a size
    // from 1 up to ECC_SIP_BUF_MIN - 1 is refused, before the line is touched.
    if (args->sip_headers_buf != nullptr && args->sip_headers_buf_size >= 1 &&
        args->sip_headers_buf_size < ECC_SIP_BUF_MIN) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_INSUFF_BUFFER);
        _tovk_debug_func_exit(line, name, &args->res, "Insufficient buffer size for SIP header structure");
        return -1;
    }
    Channel ch;
    if (!checked_channel(line, args, name, &ch, -1))
        return -1;
    const bool want_headers = args->sip_headers_buf != nullptr && args->sip_headers_buf_size != 0;
    EccSipCollection col;
    EccCallEvent ev{};
    int ret = 1;
    // First takes a state event that may already be on its way. Only if none comes within 100 ms
    // is the monitor switched on to learn the state. This time is outside the caller's budget,
    // which is set up further down.
    int result = WaitForStateChange(line, 100, &ev, nullptr, &args->res);
    if (result == -1)
        result = SetBChannelNotifyLP(line, ch.port, ch.bchannel, true, &ev, false, nullptr, &args->res);
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "TovkIntCallWaitForSetup: current state %s",
               GetVsmiEventString(ev.state));
    Budget budget(args->timeout);
    bool extended = false;
    // States such as VSMI_IDLE don't end this loop, because an idle channel is the normal starting
    // point when waiting for a call.
    while (ev.state != VSMI_INCOMING_ALERTING && ev.state != VSMI_INVALID && result == 0) {
        if (ev.state == VSMI_SIP_HEADER && want_headers) {
            const uint32_t before = col.all_received ? 1 : 0;
            EccCollectSIPHeaderChunk(line, args, EccSipChunk{ev.sip_len, ev.sip_flags, ev.sip_data}, &col, false);
            // With 200 ms left when one header ends and more are to follow, the budget is raised
            // to 1000 ms. This happens once per wait, so a long run of headers can't keep
            // prolonging it.
            if ((ev.sip_flags & ECC_SIP_VALUE_END) != 0 && (ev.sip_flags & ECC_SIP_LAST) == 0 && budget.limited() &&
                budget.left() < 1000 && !extended) {
                budget.extend_to(1000);  // the rest of the headers are on their way
                extended = true;
            }
            (void)before;
        }
        result = WaitForStateChange(line, budget.next(), &ev, nullptr, &args->res);
        budget.charge();
    }
    if (result == 0) {
        // The call is refused although its event arrived. The error is set before result becomes
        // -3, so the last branch below keeps it and the monitor is stopped.
        if (ev.fax_media_feature_tag == -1) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_CALL_CONTROL);
            result = -3;
        } else if (want_headers && !col.all_received && args->sip_headers_buf_size != ECC_SIP_BUF_OVERFLOW) {
            EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE,
                       "All the SIP headers have not been received, so try to obtain them.");
            // The headers are requested anew from the channel, so the partial collection is thrown
            // away first. If they are still incomplete afterwards this is only traced, and the
            // call is reported all the same.
            col = EccSipCollection{};
            EccGetSIPHeaderData(line, args, ch.port, ch.bchannel, &col);
            if (!col.all_received)
                EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "Not All SIP Header Data Received.");
        }
    }
    if (result == 0) {
        tovk_res_set(&args->res, ZQ_STATUS_OK, 352);  // WAIT_FOR_CALL_OK
        args->calling_party_presentation = ev.presentation;
        args->calling_party_screening = ev.screening;
        copy_text(args->orig_called_num, sizeof(args->orig_called_num), ev.original);
        args->transport = static_cast<uint32_t>(ev.transport);
        call_res &c = args->cres;
        copy_text(c.calling_pn, sizeof(c.calling_pn), ev.calling);
        copy_text(c.called_pn, sizeof(c.called_pn), ev.called);
        copy_text(c.called_ps, sizeof(c.called_ps), ev.called_sub);
        copy_text(c.calling_ps, sizeof(c.calling_ps), ev.calling_sub);
        copy_text(c.redir_num, sizeof(c.redir_num), ev.redirect);
        c.redir_reason = static_cast<uint32_t>(ev.redirect_reason);
        c.call_type = 4;
        copy_text(c.name_ident, sizeof(c.name_ident), ev.name);
        c.name_char_set = char_set_out(ev.name_char_set);
        copy_text(c.referred_id, sizeof(c.referred_id), ev.referred_id);
        // An event without a Call-ID leaves the caller's field as it was.
        if (ev.sip_call_id[0] != '\0') {
            copy_text(c.sip_call_id, sizeof(c.sip_call_id), ev.sip_call_id);
            _tovk_debug(line, TOVK_DBG_INFO, "Inbound SIP Call-ID: %s", c.sip_call_id);
        }
        char buf[96];
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "%s", presentation_text(ev.presentation, buf, sizeof(buf)));
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "%s", screening_text(ev.screening, buf, sizeof(buf)));
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "%s",
                   reason_text("Redirect Reason", ev.redirect_reason, buf, sizeof(buf)));
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "%s",
                   reason_text("Redirect Original Reason", ev.redirect_orig_reason, buf, sizeof(buf)));
        // The used size is worked out only when at least one chunk was collected and the size
        // field doesn't hold the overflow mark, which must survive for the caller to see.
        if (want_headers && col.started && args->sip_headers_buf_size != ECC_SIP_BUF_OVERFLOW)
            EccCalculateSIPHeaderBufferMemoryUsed(args);
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "Redirect Counter: %d", int(ev.redirect_counter));
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "Original called party: %s", args->orig_called_num);
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "Referred ID: %s", c.referred_id);
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "Call Transport: %d", int(args->transport));
    } else if (result == -1) {
        // Running out of time is an ordinary outcome here, so the status is OK and the return
        // value 0 tells it from a call.
        tovk_res_set(&args->res, ZQ_STATUS_OK, 353);  // WAIT_FOR_CALL_TIMEOUT
        ret = 0;
    } else if (result == -2) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Call not setup, alert has occured");
        ret = -1;
    } else {
        status_unless_set(&args->res, ZQ_STATUS_ERROR, 0);
        ret = -1;
    }
    // After a reported call the monitor stays on for the waits that follow. Otherwise it is
    // stopped, and an error already set wins over a failure of the stop.
    if (result != 0)
        stop_monitor(line, ch, &args->res, true);
    _tovk_debug_func_exit(line, name, &args->res, "ret=%d", ret);
    return ret;
}

// Returns 0 when the call alerts or is answered, 1 or 2 for certain dial failures, and -1 for the
// rest. A busy line must be told from other failures by the result and the cause fields.
int TovkIntCallWaitForAlerting(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallWaitForAlerting";
    _tovk_debug_func_entry(line, name, "timeout=%ld", static_cast<long>(args->timeout));
    Channel ch;
    if (!checked_channel(line, args, name, &ch, -1))
        return -1;
    EccCallEvent ev{};
    // The channel isn't queried, so the event is seeded with the state of a call just started. It
    // is also the state restored if the end of dialling is the first event.
    ev.state = VSMI_OUTGOING_STARTED;
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "current state %s", GetVsmiEventString(ev.state));
    Budget budget(args->timeout);
    bool dial_done = false;
    int result = 0;
    for (;;) {
        const int before = ev.state;
        result = WaitForStateChange(line, budget.next(), &ev, nullptr, &args->res);
        budget.charge();
        // The end of dialling is a mark and not a state of the call, so the previous state is put
        // back. If alerting came first, the state returns to VSMI_OUTGOING_ALERTING and the test
        // below now ends the wait.
        if (result == 0 && ev.state == VSMI_DIAL_DONE) {
            dial_done = true;
            ev.state = before;
            EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "Dial Done. Setting event back to %s",
                       GetVsmiEventString(ev.state));
        }
        // Alerting before the end of dialling doesn't end the wait, whereas an answer or a failure
        // does so at any time.
        if (result != 0 || ev.state == VSMI_ACTIVE || ev.state == VSMI_IDLE || ev.state == VSMI_OUT_OF_SERVICE ||
            ev.state == VSMI_RAW_SEND_FAIL || ev.state == VSMI_DISCONNECT ||
            (dial_done && ev.state != VSMI_OUTGOING_STARTED))
            break;
    }
    // The monitor stays on while the call lives, so that a later wait can follow it to the answer
    // or the release.
    if (!(result == 0 && (ev.state == VSMI_ACTIVE || ev.state == VSMI_OUTGOING_ALERTING)))
        stop_monitor(line, ch, &args->res);
    int ret = -1;
    if (result == 0 && ev.state == VSMI_OUTGOING_ALERTING) {
        SetLineState(line, 6);
        // The same bit is set by the completion wait when it sees alerting, so this milestone
        // counts whichever wait met it.
        tovk_cc_ws_of(line)->cp_milestones |= 1;
        tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
        args->cause = 0;
        ret = 0;
    } else if (result == 0 && ev.state == VSMI_ACTIVE) {
        SetLineState(line, 2);
        tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
        args->cause = 0;
        ret = 0;
    } else if (result == 0) {
        SetLineState(line, ev.state == VSMI_OUTGOING_STARTED ? 6 : 0);
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "current state %s", GetVsmiEventString(ev.state));
        if (ev.state == VSMI_OUT_OF_SERVICE) {
            args->cause = 38;
            args->cause_location = 0;
        } else {
            args->cause = static_cast<uint32_t>(ev.cause);
            args->subcause = static_cast<uint32_t>(ev.subcause);
            args->cause_location = static_cast<uint32_t>(ev.cause_location);
        }
        // For example, cause 103 gives dial error 259 and return value 2, and cause 1003 gives 269
        // with -1. A cause not listed, such as 17, gives 500 with -1, and its number is found in
        // args->cause.
        switch (ev.cause) {
        case 1000: tovk_res_set(&args->res, ZQ_STATUS_ERROR_DIAL, 258); ret = 1; break;
        case 103:
        case 1002: tovk_res_set(&args->res, ZQ_STATUS_ERROR_DIAL, 259); ret = 2; break;
        case 1003: tovk_res_set(&args->res, ZQ_STATUS_ERROR_DIAL, 269); break;
        default: tovk_res_set(&args->res, ZQ_STATUS_ERROR_DIAL, 500); break;
        }
    } else if (result == -1) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Call interrupted, timeout has occured");
        tovk_res_set(&args->res, ZQ_STATUS_TIMEOUT, 0);
    } else if (result == -5) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Call interrupted, user interrupt has occured");
        tovk_res_set(&args->res, ZQ_STATUS_USER_TERMINATED, 0);
    } else if (result == -2) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Call interrupted, alert has occured");
    } else {
        status_unless_set(&args->res, ZQ_STATUS_ERROR, 0);
    }
    _tovk_debug_func_exit(line, name, &args->res, "ret=%d,cause=%d,subcause=%d,cause_location=%d", ret,
                          int(args->cause), int(args->subcause), int(args->cause_location));
    return ret;
}

void TovkIntCallWaitForHold(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallWaitForHold";
    _tovk_debug_func_entry(line, name, "timeout=%ld", static_cast<long>(args->timeout));
    // The handler answers false for any other event, which sends the packet to the dispatcher and
    // keeps the wait running. On the awaited one the line state goes to 0.
    ack_wait(line, args, "Timeout waiting for hold response, skipping...", 0, [&](args_packet *p, RES *res) {
        if (p->specifier != ECCEV_CALL_ON_HOLD)
            return false;
        SetLineState(line, 0);
        tovk_res_set(res, ZQ_STATUS_OK, 0);
        return true;
    });
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

void TovkIntCallWaitForRetrieve(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallWaitForRetrieve";
    _tovk_debug_func_entry(line, name, "timeout=%ld", static_cast<long>(args->timeout));
    ack_wait(line, args, "Timeout waiting for retrieve response, skipping...", 0, [&](args_packet *p, RES *res) {
        if (p->specifier != ECCEV_CALL_RETRIEVED)
            return false;
        // Stays invalid if the event carries no state tag, and the line state then becomes 0, as
        // it does for any state not listed below.
        int state = VSMI_INVALID;
        // The tags are read from a copy, so the position of the caller's packet doesn't move. If
        // the state tag occurs more than once, the last one counts.
        args_packet t = *p;
        while (TovkIntGetTaggedValues(&t) == 1)
            if (t.tag_id == ECCTAG_BCHANNEL_STATE)
                state = static_cast<int>(TovkIntParseTaggedValueInt(&t));
        int ls = 0;
        // Turns the channel state into the line state: inbound before the answer gives 1, outbound
        // before the answer 6, connected 2. A call held while connected thus returns to 2.
        if (state == VSMI_INCOMING_STARTED || state == VSMI_INCOMING_ALERTING)
            ls = 1;
        else if (state == VSMI_OUTGOING_ALERTING || state == VSMI_OUTGOING_STARTED)
            ls = 6;
        else if (state == VSMI_ACTIVE)
            ls = 2;
        SetLineState(line, ls);
        tovk_res_set(res, ZQ_STATUS_OK, 0);
        return true;
    });
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

namespace {
void after_transfer(LINE_STRUCT *line, args_cc *args)
{
    Channel ch;
    // The lookup writes to args->res, so the outcome of the acknowledgement wait is saved and put
    // back once the channel is known. If the lookup fails or the port is unsuitable, that error
    // replaces the outcome.
    RES keep = args->res;
    if (!channel(line, args, &ch))
        return;
    if (off_trunk(ch)) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        return;
    }
    args->res = keep;
    stop_monitor(line, ch, &args->res);
}
}  // namespace

void TovkIntCallWaitTransferComplete(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallWaitTransferComplete";
    _tovk_debug_func_entry(line, name, "timeout=%ld", static_cast<long>(args->timeout));
    ack_wait(line, args, "Timeout waiting for transfer complete response, skipping...", 0,
             [&](args_packet *p, RES *res) {
                 if (p->specifier != ECCEV_TRANSFER_COMPLETED)
                     return false;
                 tovk_res_set(res, ZQ_STATUS_OK, 0);
                 return true;
             });
    // Runs after a time-out or failure too, so the monitor is stopped however the acknowledgement
    // wait ended.
    after_transfer(line, args);
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

void TovkIntCallWaitForForwardDivert(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "TovkIntCallWaitForDivertForwarded";
    _tovk_debug_func_entry(line, name, "timeout=%ld", static_cast<long>(args->timeout));
    ack_wait(line, args, "Timeout waiting for divert complete response, skipping...", APIERR_NON_SUPPORTED_FEATURE,
             [&](args_packet *p, RES *res) {
                 // All three events end the wait: a completed divert with OK, a timed-out one with
                 // error 301 and a rejected one with 300.
                 switch (p->specifier) {
                 case ECCEV_CALL_DIVERTED: tovk_res_set(res, ZQ_STATUS_OK, 0); return true;
                 case ECCEV_CALL_DIVERT_TIMEOUT: tovk_res_set(res, ZQ_STATUS_ERROR, 301); return true;
                 case ECCEV_CALL_DIVERT_REJECTED: tovk_res_set(res, ZQ_STATUS_ERROR, 300); return true;
                 default: return false;
                 }
             });
    after_transfer(line, args);
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

}  // extern "C"

// Fetches the headers piece by piece, with one request for each state event awaited. There is no
// return value: the caller must look at col->all_received, since a failed request, a time-out and
// another state all end it quietly.
void EccGetSIPHeaderData(LINE_STRUCT *line, args_cc *cc, int port, int bchannel, EccSipCollection *col)
{
    // One budget for all pieces together: three pieces that take 2000 ms each leave 4000 ms for
    // the rest.
    Budget budget(10000);
    if (!GetSIPHeaders(line, port, bchannel))
        return;
    EccCallEvent ev{};
    // A local result, so a failed wait for headers doesn't overwrite the result of the call in cc.
    RES res{};
    int result = WaitForStateChange(line, budget.next(), &ev, nullptr, &res);
    budget.charge();
    while (ev.state == VSMI_SIP_HEADER && result == 0) {
        EccCollectSIPHeaderChunk(line, cc, EccSipChunk{ev.sip_len, ev.sip_flags, ev.sip_data}, col, false);
        if (col->all_received)
            return;
        if (!GetSIPHeaders(line, port, bchannel))
            return;
        result = WaitForStateChange(line, budget.next(), &ev, nullptr, &res);
        budget.charge();
    }
}
