// The line call API: call control for applications (and the library's own
// fax and voice code) in terms of args_telephone. Each operation runs the
// call commands and waits on a private args_cc, filled from the caller's
// record before each step and zeroed between them, and copies the result
// back. The first step that fails ends the operation with its result.
#include <cstring>

#include "compat_call.h"
#include "ecc_client.h"
#include "ecc_packet.h"
#include "ecc_proto.h"
#include "ecc_trace.h"
#include "neighbours.h"
#include "tovk_cc.h"
#include "tovk_dialdb.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_res.h"
#include "tovk_tel.h"

namespace {

// TovkISDNStatus call states a transfer may start from.
constexpr uint32_t kStateOutgoingAlerting = 103, kStateIncomingAlerting = 104, kStateActive = 109;
// The states without a call.
constexpr uint32_t kStateNoCall = 101, kStateIdle = 107;
// Switch port classes without call control (the DSP itself, the bus).
constexpr int kClassNone = 0, kClassBus = 14;
// Answer to a wait for call whose time ran out.
constexpr uint32_t kWaitForCallTimeout = 353;

// Passing a null pointer to %s is undefined, so the traces show a fixed text instead.
const char *text(const char *s) { return s != nullptr ? s : "(NULL)"; }

// Returned by value, so each command or wait can start from a clean record and no output of the
// step before is taken as its input.
args_cc zeroed()
{
    args_cc cc;
    std::memset(&cc, 0, sizeof(cc));
    return cc;
}

args_telephone zeroed_tel()
{
    args_telephone t;
    std::memset(&t, 0, sizeof(t));
    return t;
}

// Looks at the status alone, not at the code. A wait for call that timed out comes back with
// status OK and code 353 and so passes as a success here; the code that cares must test for it
// separately.
bool ok(const RES &r) { return r.status == ZQ_STATUS_OK; }

// A private record holding the caller's time limit, and its second line.
args_cc with_timeout(const args_telephone *t)
{
    args_cc cc = zeroed();
    cc.timeout = t->timeout;
    return cc;
}

// Used where the operation involves the other line of a transfer or diversion; the pointer may be
// null, as it is copied unchecked.
args_cc with_second(const args_telephone *t)
{
    args_cc cc = with_timeout(t);
    cc.lp_second_channel = t->lp_second_channel;
    return cc;
}

// One command or wait on its own record; its result is the caller's.
// True when it succeeded.
bool step(LINE_STRUCT *line, args_telephone *t, void (*op)(LINE_STRUCT *, args_cc *), args_cc cc)
{
    // cc is the function's own copy, so whatever the operation writes there besides the result is
    // lost. Operations whose cause or call data must reach the caller use command_then_wait or a
    // record of their own.
    op(line, &cc);
    t->res = cc.res;
    return ok(cc.res);
}

// A command, then (when it was taken) the wait for its outcome within the
// caller's time limit; the wait's cause, subcause and location go back.
void command_then_wait(LINE_STRUCT *line, args_telephone *t, void (*command)(LINE_STRUCT *, args_cc *), args_cc first,
                       void (*wait)(LINE_STRUCT *, args_cc *))
{
    // When the command is refused, the cause, subcause and location in the caller's record keep
    // their old values; they are written after a wait, whether that succeeded or not.
    if (!step(line, t, command, first))
        return;
    args_cc cc = with_timeout(t);
    wait(line, &cc);
    t->res = cc.res;
    t->cause_code = cc.cause;
    t->subcause = cc.subcause;
    t->location = cc.cause_location;
}

// The enquiry call of a transfer, from the caller's number and call
// progress settings.
args_cc enquiry_of(const args_telephone *t)
{
    // Holds no second line and no target state: the starter chooses the line on which the call is
    // made and passes transfer_line_state as a separate argument.
    args_cc cc = with_timeout(t);
    cc.phonenum = t->phonenum;
    cc.call_protocol_code = t->call_protocol_code;
    cc.func = t->func;
    cc.arg = t->arg;
    cc.call_mode = t->call_mode;
    return cc;
}

// The line's trunk port and B-channel; false with the lookup's result in
// *res when there is none.
struct Channel {
    // The defaults stand for "no channel". Callers test found before they use port or bchannel.
    bool found = false;
    int port = -1, bchannel = -1, port_class = -1;
    RES res{};
};

// The lookup's result is copied in both cases, so a caller that finds found false can hand res
// straight on.
Channel channel_of(LINE_STRUCT *line)
{
    Channel c;
    args_cc cc = zeroed();
    c.found = GetChannelInfo(line, false, &c.port, &c.bchannel, &c.port_class, &cc);
    c.res = cc.res;
    return c;
}

bool without_call_control(int port_class) { return port_class == kClassNone || port_class == kClassBus; }

// The completion wait of a transfer stops the B-channel's state monitor,
// and the release wait that follows only asks the state once: a release
// arriving after that question would never reach it. The monitor goes on
// again first (it stops with the release wait); when it cannot, the release
// wait runs as it would have.
void watch_release(LINE_STRUCT *line)
{
    // Looks the channel up again, as its caller does not have it. A line without a channel or
    // without call control is passed over silently.
    const Channel ch = channel_of(line);
    if (!ch.found || without_call_control(ch.port_class))
        return;
    EccCallEvent ev;
    // A private result: failing to set the monitor must not replace the result of the completed
    // transfer in the caller's record.
    RES r{};
    (void)SetBChannelNotifyLP(line, ch.port, ch.bchannel, true, &ev, true, nullptr, &r);
}

// Status 2 with a code, in the caller's record.
void refuse(RES *res, uint32_t code) { tovk_res_set(res, ZQ_STATUS_ERROR, code); }

}  // namespace

extern "C" {

// Places the call and waits for its completion, repeating both while the wait hands back a retry
// number. The caller sees the outcome of the last attempt; those before it leave no trace in the
// copied fields.
void TovkIntLineOriginateCallISDN(LINE_STRUCT *line, args_telephone *t)
{
    static const char name[] = "ZfkLineOriginateCall";
    _tovk_debug_func_entry(
        line, name,
        "phonenum=%s,call_protocol_code=%d,call_mode=%d,timeout=%ld,func=0x%p,arg=0x%p,transport=%d,"
        "fax_media_feature_tag=%d,fallback_rtp_reinvite=%d,sip_headers_buf=0x%x(%d),per_call_transport_protocol=%d",
        text(t->phonenum), int(t->call_protocol_code), int(t->call_mode), long(t->timeout),
        reinterpret_cast<void *>(t->func), t->arg, unsigned(reinterpret_cast<uintptr_t>(t->sip_headers_buf)),
        int(t->sip_headers_buf_size), int(t->transport), int(t->fax_media_feature_tag),
        int(t->fallback_rtp_reinvite), int(t->per_call_transport_protocol));
    // 0 marks the original call. If the first wait returns 1, a second setup goes out with
    // retry_number 1, and if its wait returns 0 the loop ends after two calls.
    uint8_t retry = 0;
    bool waited = false;
    args_cc cc = zeroed();
    do {
        if (retry == 0)
            _tovk_debug(line, TOVK_DBG_INFO, "%s: Starting the original call.", name);
        else
            _tovk_debug(line, TOVK_DBG_INFO, "%s: Starting the retry call (retry # %d).", name, int(retry));
        // The record still holds the outcome of the previous wait when this is a retry, so it is
        // cleared before the setup is filled in.
        cc = zeroed();
        cc.phonenum = t->phonenum;
        cc.call_protocol_code = t->call_protocol_code;
        cc.arg = t->arg;
        cc.transport = t->transport;
        cc.user_sip_header_count = t->user_sip_header_count;
        cc.user_sip_headers = t->user_sip_headers;
        cc.fax_media_feature_tag = t->fax_media_feature_tag;
        cc.fallback_rtp_reinvite = t->fallback_rtp_reinvite;
        cc.sip_headers_buf_size = t->sip_headers_buf_size;
        cc.sip_headers_buf = t->sip_headers_buf;
        cc.per_call_fax_transport_protocol = t->per_call_transport_protocol;
        cc.retry_number = retry;
        TovkIntCallSetup(line, &cc);
        if (!ok(cc.res)) {
            t->res = cc.res;
            // May still be true from an earlier round. It has to go back to false, because cc is
            // now the setup's record and its zeros would otherwise be copied over the caller's
            // cause and call data.
            waited = false;
            break;
        }
        cc = zeroed();
        // Each attempt gets the whole time limit anew, so with one retry the total wait can reach
        // twice the caller's timeout.
        cc.timeout = t->timeout;
        cc.call_protocol_code = t->call_protocol_code;
        cc.arg = t->arg;
        cc.func = t->func;
        cc.call_mode = t->call_mode;
        cc.sip_headers_buf_size = t->sip_headers_buf_size;
        cc.sip_headers_buf = t->sip_headers_buf;
        // The wait also gets the caller's own record, besides the copied fields.
        cc.telephone_args = t;
        (void)TovkIntCallWaitForComplete(line, &cc);
        waited = true;
        // Must be read before the loop turns, since the record is cleared at the top of the next
        // round.
        retry = cc.retry_number;
        _tovk_debug(line, TOVK_DBG_INFO, "%s: TovkCallWaitForComplete() returned new retry number: %d.", name,
                    int(retry));
    } while (retry != 0);
    // Skipped after a failed setup, where the result has been stored already and there is no cause
    // to report. sip_headers_buf_size goes in as the caller's size and comes back as the wait left
    // it, so it may differ on the next use of the record.
    if (waited) {
        t->res = cc.res;
        t->cause_code = cc.cause;
        t->subcause = cc.subcause;
        t->location = cc.cause_location;
        t->transport = cc.transport;
        t->sip_headers_buf_size = cc.sip_headers_buf_size;
        t->call_res = cc.cres;
    }
    _tovk_debug_func_exit(line, name, &t->res, "cause_code=%d,subcause=%d,location=%d,transport=%d,call_res=(sip_call_id=%s)",
                          int(t->cause_code), int(t->subcause), int(t->location), int(t->transport),
                          t->call_res.sip_call_id);
}

// Wraps the originate operation in the dialing database: the number is checked first, and the
// outcome of a call that was tried is recorded afterwards. A refused number is neither dialed nor
// recorded.
void TovkIntLineOrigCallDBISDN(LINE_STRUCT *line, args_telephone *t)
{
    static const char name[] = "ZfkLineOrigCallDB";
    _tovk_debug_func_entry(line, name,
                           "phonenum=%s,call_protocol_code=%d,call_mode=%d,timeout=%d,func=0x%p,arg=0x%p,db_file=%s,"
                           "raw_number=%s",
                           text(t->phonenum), int(t->call_protocol_code), int(t->call_mode), int(t->timeout),
                           reinterpret_cast<void *>(t->func), t->arg, text(t->db_file), text(t->raw_number));
    // A non-zero answer ends the operation; the result then is whatever the check left in the
    // record.
    if (TovkIntDialDBCheck(line, t) == 0) {
        // The check itself succeeded but asks for a delay. The caller finds it in wait_time,
        // together with the "too soon" code.
        if (t->wait_time != 0) {
            refuse(&t->res, APIERR_TOOSOON);
        } else {
            TovkIntLineOriginateCallISDN(line, t);
            // The update reads the call's outcome through this pointer, so it is set after the
            // call and before the update. It points into the same record and stays set on return.
            t->db_res = &t->res;
            (void)TovkIntDialDBUpdate(line, t);
        }
    }
    _tovk_debug_func_exit(line, name, &t->res, "wait_time=%ld,reason=%d", long(t->wait_time), int(t->reason));
}

// Decides by the call state whether the string is dialed as digits within a call or used as the
// number of a new one. For a new call it waits until alerting, not until the call is answered.
int TovkIntLineDialStringISDN(LINE_STRUCT *line, args_telephone *t)
{
    static const char name[] = "ZfkLineDialString";
    _tovk_debug_func_entry(line, name, "phonenum=%s,call_protocol_code=%d,transport=%d", text(t->phonenum),
                           int(t->call_protocol_code), int(t->transport));
    int ret;
    args_cc cc = zeroed();
    TovkIntISDNStatus(line, &cc);
    // 101 and 107 are the states without a call. A failed status request also leads to digit
    // dialing, and its own result is dropped.
    if (!ok(cc.res) || (cc.state != kStateNoCall && cc.state != kStateIdle)) {
        // A call exists (or the line has no call control): the digits go on it.
        ret = DialDigitString(line, 1, t);
    } else {
        cc = zeroed();
        cc.phonenum = t->phonenum;
        cc.call_protocol_code = t->call_protocol_code;
        cc.transport = t->transport;
        TovkIntCallSetup(line, &cc);
        if (!ok(cc.res)) {
            // The wait is not entered, so cause_code and transport stay as the caller had them and
            // -1 is returned.
            t->res = cc.res;
            ret = -1;
        } else {
            // No time limit of the caller is set here: timeout stays 0 in the cleared record,
            // whatever t->timeout says.
            cc = zeroed();
            ret = TovkIntCallWaitForAlerting(line, &cc);
            t->res = cc.res;
            t->cause_code = cc.cause;
            t->transport = cc.transport;
        }
    }
    _tovk_debug_func_exit(line, name, &t->res, "ret=%d,cause_code=%d,transport=%d", ret, int(t->cause_code),
                          int(t->transport));
    return ret;
}

// Arms ring detection, then waits for the setup of an incoming call. The sign of the timeout
// matters: 5000 waits up to 5000 and disarms ring detection if no call came, while -5000 waits
// just as long but leaves it armed, so that a later wait can go on from there.
void TovkIntLineWaitForCallISDN(LINE_STRUCT *line, args_telephone *t)
{
    static const char name[] = "ZfkLineWaitForCall";
    _tovk_debug_func_entry(line, name, "timeout=%ld,phonenum=%s", long(t->timeout), text(t->phonenum));
    // Kept in a signed 64-bit variable, as the sign is needed again after the wait, when the
    // record has long been given the absolute value.
    const int64_t timeout = t->timeout;
    args_cc cc = zeroed();
    cc.mode = 1;
    cc.phonenum = t->phonenum;
    TovkIntCallRingDetect(line, &cc);
    if (!ok(cc.res)) {
        t->res = cc.res;
    } else {
        cc = zeroed();
        // The wait gets the magnitude alone. A timeout of 0 passes through as 0 and, not being
        // positive, does not disarm ring detection either.
        cc.timeout = timeout < 0 ? -timeout : timeout;
        cc.sip_headers_buf = t->sip_headers_buf;
        cc.sip_headers_buf_size = t->sip_headers_buf_size;
        (void)TovkIntCallWaitForSetup(line, &cc);
        t->res = cc.res;
        t->call_res = cc.cres;
        t->transport = cc.transport;
        t->sip_headers_buf_size = cc.sip_headers_buf_size;
        // A timeout is not an error in the status, so it is recognised by its code. When a call
        // did arrive, or the wait failed, ring detection is left alone.
        if (cc.res.status == ZQ_STATUS_OK && cc.res.code == kWaitForCallTimeout && timeout > 0) {
            // The time ran out: ring detection is disarmed again.
            cc = zeroed();
            cc.mode = 0;
            TovkIntCallRingDetect(line, &cc);
            // A successful disarm keeps the timeout result, code 353, for the caller. A failed one
            // replaces it, as the line is then not in the state the caller expects.
            if (!ok(cc.res))
                t->res = cc.res;
        }
    }
    const call_res &r = t->call_res;
    _tovk_debug_func_exit(line, name, &t->res,
                          "call_res=(call_type=%d,called_pn=%s,called_ps=%s,calling_pn=%s,calling_ps=%s,redir_num=%s,"
                          "redir_reason=%d,redir_orig_reason=%d,redir_counter=%d,name_ident=%s,name_char_set=%d,"
                          "connected_num=%s,referred_id=%s,sip_call_id=%s)",
                          int(r.call_type), r.called_pn, r.called_ps, r.calling_pn, r.calling_ps, r.redir_num,
                          int(r.redir_reason), int(r.redir_orig_reason), int(r.redir_counter), r.name_ident,
                          int(r.name_char_set), r.connected_num, r.referred_id, r.sip_call_id);
}

void TovkIntLineAnswerISDN(LINE_STRUCT *line, args_telephone *t)
{
    static const char name[] = "ZfkLineAnswer";
    _tovk_debug_func_entry(line, name, "orig_answer=%d,timeout=%ld,per_call_transport_protocol=%d",
                           int(t->orig_answer), long(t->timeout), int(t->per_call_transport_protocol));
    // The transport protocol goes with the accept command and is not repeated for the wait, which
    // gets the time limit and nothing else.
    args_cc accept = zeroed();
    accept.per_call_fax_transport_protocol = t->per_call_transport_protocol;
    command_then_wait(line, t, TovkIntCallAccept, accept, TovkIntCallWaitForAccept);
    _tovk_debug_func_exit(line, name, &t->res, "cause_code=%d,subcause=%d,location=%d", int(t->cause_code),
                          int(t->subcause), int(t->location));
}

void TovkIntLineTerminateCallISDN(LINE_STRUCT *line, args_telephone *t)
{
    static const char name[] = "ZfkLineTerminateCall";
    _tovk_debug_func_entry(line, name, "timeout=%ld", long(t->timeout));
    // The disconnect command takes no settings, hence the empty record. The transfer cancel code
    // uses this operation too, on the second line or on the line itself, and depends on its
    // waiting for the release before a held call is retrieved.
    command_then_wait(line, t, TovkIntCallDisconnect, zeroed(), TovkIntCallWaitForRelease);
    _tovk_debug_func_exit(line, name, &t->res, "cause_code=%d,subcause=%d,location=%d", int(t->cause_code),
                          int(t->subcause), int(t->location));
}

// Loss of loop current on the call's B-channel reaches the line (enable) or
// is filtered out again (disable). Lines without call control are left as
// they are.
static void loop_current_detect(LINE_STRUCT *line, RES *res, bool enable)
{
    // One body serves both directions, so the trace name is chosen here.
    const char *name = enable ? "ZfkLoopCurrentDetectEnable" : "ZfkLoopCurrentDetectDisable";
    _tovk_debug_func_entry(line, name, nullptr);
    Channel ch = channel_of(line);
    if (!ch.found) {
        *res = ch.res;
    } else if (!without_call_control(ch.port_class)) {
        // Line state 0 means there is no call whose channel could be watched; the request then
        // succeeds without reaching the board.
        if (line->line_state != 0) {
            if (enable) {
                EccCallEvent ev{};
                // Receives an answer that is not used here.
                int needs_cp = 0;
                (void)SetBChannelNotifyLP(line, ch.port, ch.bchannel, true, &ev, true, &needs_cp, res);
            } else {
                (void)SetBChannelEventFilterLP(line, ch.port, ch.bchannel, 1, true, res);
            }
        } else {
            tovk_res_set(res, ZQ_STATUS_OK, 0);
        }
    }
    _tovk_debug_func_exit(line, name, res, nullptr);
}

void TovkIntLoopCurrentDetectEnableISDN(LINE_STRUCT *line, RES *res) { loop_current_detect(line, res, true); }
void TovkIntLoopCurrentDetectDisableISDN(LINE_STRUCT *line, RES *res) { loop_current_detect(line, res, false); }

// Asks the module for the channel's transfer type and group. TovkIntLineTransfer and
// TovkIntLineTransferCancel run it first and choose their method by transfer_mode, so its field
// values are input to them and not just information for the application.
void TovkIntLineTransferCapabilityQuery(LINE_STRUCT *line, args_telephone *t)
{
    static const char name[] = "ZfkLineTransferCapabilityQuery";
    _tovk_debug_func_entry(line, name, nullptr);
    Channel ch = channel_of(line);
    if (!ch.found) {
        t->res = ch.res;
    } else if (without_call_control(ch.port_class)) {
        // A port class without call control is refused before anything is sent.
        refuse(&t->res, APIERR_BADSTATE);
    } else {
        args_packet w;
        // The branches form a chain in which each failing step leaves its own result; just the
        // last one is reached with an event to read.
        if (!SendTransferCapabilityQuery(line, ch.port, ch.bchannel, &t->res)) {
            // traced, its result in the record
        } else if (EccWaitModuleEvent(line, ECCEV_CAPABILITIES, &w) != 1) {
            t->res = w.res;
        } else {
            // A tag that the event lacks leaves its field as it was in the caller's record.
            while (TovkIntGetTaggedValues(&w) == 1) {
                if (w.tag_id == ECCTAG_TRANSFER_TYPE)
                    t->transfer_mode = TovkIntParseTaggedValueInt(&w);
                else if (w.tag_id == ECCTAG_TRANSFER_GROUP)
                    t->transfer_group = TovkIntParseTaggedValueInt(&w);
            }
            tovk_res_set(&t->res, ZQ_STATUS_OK, 0);
        }
    }
    _tovk_debug_func_exit(line, name, &t->res, "transfer_mode=%d,transfer_group=%d", int(t->transfer_mode),
                          int(t->transfer_group));
}

// Holding is allowed when the line has a call and none is on hold yet. Both facts are checked
// before the command: the count of held calls from the board's status, the line state from the
// line itself.
void TovkIntLineHold(LINE_STRUCT *line, args_telephone *t)
{
    args_cc cc = with_timeout(t);
    TovkIntISDNStatus(line, &cc);
    t->res = cc.res;
    if (!ok(cc.res))
        return;
    // A second hold would leave two held calls, which the retrieve and cancel code, asking just
    // whether the count is zero, does not tell apart.
    if (cc.calls_on_hold != 0 || line->line_state == 0) {
        refuse(&t->res, APIERR_BADSTATE);
        return;
    }
    (void)(step(line, t, TovkIntCallHold, zeroed()) && step(line, t, TovkIntCallWaitForHold, with_timeout(t)));
}

void TovkIntLineRetrieve(LINE_STRUCT *line, args_telephone *t)
{
    args_cc cc = with_timeout(t);
    TovkIntISDNStatus(line, &cc);
    t->res = cc.res;
    // With no call on hold there is nothing to bring back, and the result stays OK. This lets the
    // cancel operations call retrieve without knowing how far the transfer had come.
    if (!ok(cc.res) || cc.calls_on_hold == 0)
        return;
    (void)(step(line, t, TovkIntCallRetrieve, zeroed()) &&
           step(line, t, TovkIntCallWaitForRetrieve, with_timeout(t)));
}

// Four steps joined by &&, so a failure skips the rest: the completion command, its wait, the
// restart of the channel monitor and the wait for release. The comma expression turns the monitor
// step into true, so it cannot break the chain. Its place between the two waits matters, as the
// first one stops the monitor.
void TovkIntLineTransferComplete(LINE_STRUCT *line, args_telephone *t)
{
    static const char name[] = "ZfkLineTransferComplete";
    _tovk_debug_func_entry(line, name, "timeout=%ld,lp_second_channel=0x%p", long(t->timeout),
                           static_cast<void *>(t->lp_second_channel));
    (void)(step(line, t, TovkIntCallTransferComplete, with_second(t)) &&
           step(line, t, TovkIntCallWaitTransferComplete, with_second(t)) && (watch_release(line), true) &&
           step(line, t, TovkIntCallWaitForRelease, with_timeout(t)));
    _tovk_debug_func_exit(line, name, &t->res, nullptr);
}

// Undoes a transfer that was begun, by the method the channel supports. Mode 1 works on one line,
// modes 2 and 4 need the second line, and mode 3 takes two lines when a second is given and one
// otherwise.
void TovkIntLineTransferCancel(LINE_STRUCT *line, args_telephone *t)
{
    static const char name[] = "ZfkLineTransferCancel";
    _tovk_debug_func_entry(line, name, "timeout=%ld,lp_second_channel=0x%p", long(t->timeout),
                           static_cast<void *>(t->lp_second_channel));
    TovkIntLineTransferCapabilityQuery(line, t);
    if (ok(t->res)) {
        LINE_STRUCT *second = t->lp_second_channel;
        // The enquiry call on the second line is cleared; with retrieve the
        // held call of this line comes back.
        auto clear_second = [&](bool retrieve) {
            // The second line is cleared through a record of its own, so its cause and location do
            // not mix with those of this line. It gets the same time limit in full, and the
            // retrieve after it gets it once more.
            args_telephone s = zeroed_tel();
            s.timeout = t->timeout;
            TovkIntLineTerminateCallISDN(second, &s);
            t->res = s.res;
            if (retrieve)
                TovkIntLineRetrieve(line, t);
        };
        switch (t->transfer_mode) {
        case 2:
            if (second != nullptr)
                clear_second(true);
            else
                refuse(&t->res, APIERR_BADPARAMETER);
            break;
        case 3:
            if (second != nullptr)
                clear_second(true);
            else
                StartSingleChannelTransferCancel(line, t);
            break;
        case 1: StartSingleChannelTransferCancel(line, t); break;
        // As mode 2, but without a retrieve: just the enquiry call on the second line is cleared.
        case 4:
            if (second != nullptr)
                clear_second(false);
            else
                refuse(&t->res, APIERR_BADPARAMETER);
            break;
        // Includes mode 0, which a cleared record still holds when the module named no transfer
        // type.
        default:
            refuse(&t->res, APIERR_BOARDCAPABILITY);
            _tovk_debug(line, TOVK_DBG_ERROR, "Channels don't support transfers.");
            break;
        }
    }
    _tovk_debug_func_exit(line, name, &t->res, "cause_code=%d", int(t->cause_code));
}

// Starts a transfer by the method the channel supports. With supervised set it stops once the
// enquiry call is made, and the application completes or cancels later; with supervised 0 it
// completes at once. If something fails on the way, what was begun is cancelled here.
void TovkIntLineTransfer(LINE_STRUCT *line, args_telephone *t)
{
    static const char name[] = "ZfkLineTransfer";
    _tovk_debug_func_entry(line, name,
                           "phonenum=%s,call_protocol_code=%d,call_mode=%d,timeout=%ld,func=0x%p,arg=0x%p,"
                           "lp_second_channel=0x%p,supervised=%d,transfer_line_state=%d,hold_call=%d",
                           text(t->phonenum), int(t->call_protocol_code), int(t->call_mode), long(t->timeout),
                           reinterpret_cast<void *>(t->func), t->arg, static_cast<void *>(t->lp_second_channel),
                           int(t->supervised), int(t->transfer_line_state), int(t->hold_call));
    // transfer_line_state is the state the caller chose for the enquiry call, not the present
    // state of the line. Values other than 103, 104 and 109 are refused.
    const uint32_t s = t->transfer_line_state;
    if (s != kStateOutgoingAlerting && s != kStateIncomingAlerting && s != kStateActive)
        refuse(&t->res, APIERR_BADPARAMETER);
    // A refused state skips the cancel below as well, since nothing has been started yet.
    if (ok(t->res)) {
        TovkIntLineTransferCapabilityQuery(line, t);
        if (ok(t->res)) {
            switch (t->transfer_mode) {
            case 2:
            // Modes 2 and 4 start alike; they differ in the cancel, where mode 4 does not retrieve
            // a held call.
            case 4:
                if (t->lp_second_channel != nullptr)
                    StartTwoChannelTransfer(line, t);
                else
                    refuse(&t->res, APIERR_BADPARAMETER);
                break;
            case 3:
                if (t->lp_second_channel != nullptr)
                    StartTwoChannelTransfer(line, t);
                else
                    StartSingleChannelTransfer(line, t);
                break;
            case 1: StartSingleChannelTransfer(line, t); break;
            default:
                refuse(&t->res, APIERR_BOARDCAPABILITY);
                _tovk_debug(line, TOVK_DBG_ERROR, "Channels don't support transfers.");
                break;
            }
        }
        // Tests the result again because each branch of the switch reports its failure in the
        // record and not by a return.
        if (ok(t->res) && t->supervised == 0)
            TovkIntLineTransferComplete(line, t);
        if (!ok(t->res)) {
            // The cancel runs on a separate record, so the caller still sees the result and cause
            // of the step that failed, not the outcome of the cleanup. It needs just the time
            // limit and the second line; it queries the transfer mode itself.
            args_telephone c = zeroed_tel();
            c.timeout = t->timeout;
            c.lp_second_channel = t->lp_second_channel;
            TovkIntLineTransferCancel(line, &c);
        }
    }
    _tovk_debug_func_exit(line, name, &t->res, "cause_code=%d", int(t->cause_code));
}

// Sends the redirecting number and reason with the command, then waits for the outcome. The time
// limit goes with the wait alone.
void TovkIntLineDivert(LINE_STRUCT *line, args_telephone *t)
{
    static const char name[] = "ZfkLineDivert";
    _tovk_debug_func_entry(line, name, "timeout=%ld,lp_second_channel=0x%p", long(t->timeout),
                           static_cast<void *>(t->lp_second_channel));
    args_cc cc = zeroed();
    // The whole array is copied and its last byte set to zero, so a number that fills the array
    // without a terminator loses its last character instead of running on.
    std::memcpy(cc.cres.redir_num, t->call_res.redir_num, sizeof(cc.cres.redir_num));
    cc.cres.redir_num[sizeof(cc.cres.redir_num) - 1] = 0;
    cc.cres.redir_reason = t->call_res.redir_reason;
    cc.lp_second_channel = t->lp_second_channel;
    (void)(step(line, t, TovkIntCallDivert, cc) && step(line, t, TovkIntCallWaitForDivert, with_second(t)));
    _tovk_debug_func_exit(line, name, &t->res, nullptr);
}

void TovkIntLineForwardDivert(LINE_STRUCT *line, args_telephone *t)
{
    static const char name[] = "ZfkLineForwardDivert";
    _tovk_debug_func_entry(line, name, "timeout=%ld,lp_second_channel=0x%p", long(t->timeout),
                           static_cast<void *>(t->lp_second_channel));
    (void)(step(line, t, TovkIntCallForwardDivert, with_second(t)) &&
           step(line, t, TovkIntCallWaitForForwardDivert, with_second(t)));
    _tovk_debug_func_exit(line, name, &t->res, nullptr);
}

}  // extern "C"

// ---- The transfer starters --------------------------------------------------

void StartSingleChannelTransfer(LINE_STRUCT *line, args_telephone *t)
{
    // The present call must be on hold first, because the enquiry call uses the same line. If the
    // enquiry then fails, the held call is not retrieved here; TovkIntLineTransfer does that
    // through its cancel.
    TovkIntLineHold(line, t);
    if (!ok(t->res))
        return;
    args_cc cc = enquiry_of(t);
    MakeEnquiryCall(line, static_cast<int>(t->transfer_line_state), &cc);
    t->res = cc.res;
    t->cause_code = cc.cause;
}

// Returns the line to its first call: the enquiry call is cleared if there is one, then the held
// call comes back. With nothing on hold it ends with the OK of the status request and leaves the
// line's call alone.
void StartSingleChannelTransferCancel(LINE_STRUCT *line, args_telephone *t)
{
    args_cc cc = with_timeout(t);
    TovkIntISDNStatus(line, &cc);
    t->res = cc.res;
    if (!ok(cc.res) || cc.calls_on_hold == 0)
        return;
    if (line->line_state != 0) {
        // The enquiry call is still up: it goes first.
        TovkIntLineTerminateCallISDN(line, t);
        // The retrieve is not tried while the enquiry call could still occupy the line, so the
        // first call remains on hold in this case.
        if (!ok(t->res))
            return;
    }
    TovkIntLineRetrieve(line, t);
}

// Makes the enquiry call on the second line, after checking that both lines can be joined. The
// caller must have queried this line's capabilities already, as t->transfer_group is compared
// here, and must have checked that the second line is not null.
void StartTwoChannelTransfer(LINE_STRUCT *line, args_telephone *t)
{
    LINE_STRUCT *second = t->lp_second_channel;
    // A record of its own keeps the second line's mode and group from overwriting those of the
    // first.
    args_telephone q = zeroed_tel();
    q.timeout = t->timeout;
    TovkIntLineTransferCapabilityQuery(second, &q);
    if (!ok(q.res)) {
        t->res = q.res;
        return;
    }
    // Both channels must report the same group: 2 and 2 go on, 2 and 3 are refused before either
    // call is touched.
    if (q.transfer_group != t->transfer_group) {
        refuse(&t->res, APIERR_BADPARAMETER);
        return;
    }
    tovk_res_set(&t->res, ZQ_STATUS_OK, 0);
    // With hold_call 0 the first call stays active during the enquiry, which is possible because
    // the enquiry has its own line.
    if (t->hold_call != 0) {
        TovkIntLineHold(line, t);
        if (!ok(t->res))
            return;
    }
    args_cc cc = enquiry_of(t);
    // Placed on the second line, while the result and cause go to the record of the first, which
    // is the one the caller reads.
    MakeEnquiryCall(second, static_cast<int>(t->transfer_line_state), &cc);
    t->res = cc.res;
    t->cause_code = cc.cause;
}

// ---- Wrappers ------------------------------------------------------------------

namespace {

using pyrn::compat::Exit;

// Fits operations without a return value to the call helper, which expects one; the 0 carries no
// meaning. Record conversion happens at this outer level, which is why the operations above call
// each other in their TovkInt forms, on a record already converted.
template <typename Impl>
void tel_call(LINE_STRUCT *line, args_telephone *args, Exit exit, Impl impl)
{
    pyrn::compat::call(args_telephone_compat_info, line, args, nullptr, 0, exit, [&](args_telephone *a) {
        impl(line, a);
        return 0;
    });
}

}  // namespace

extern "C" {

void TovkLineOriginateCallISDN(LINE_STRUCT *line, args_telephone *args)
{
    tel_call(line, args, Exit::full, TovkIntLineOriginateCallISDN);
}
void TovkLineOrigCallDBISDN(LINE_STRUCT *line, args_telephone *args)
{
    tel_call(line, args, Exit::full, TovkIntLineOrigCallDBISDN);
}
int TovkLineDialStringISDN(LINE_STRUCT *line, args_telephone *args)
{
    // Calls the helper directly, since tel_call would drop the return value that the caller needs
    // here. The -1 stands where tel_call passes 0, and equals what the operation itself returns
    // for a failed setup.
    return pyrn::compat::call(args_telephone_compat_info, line, args, nullptr, -1, Exit::res_only,
                              [&](args_telephone *a) { return TovkIntLineDialStringISDN(line, a); });
}
void TovkLineWaitForCallISDN(LINE_STRUCT *line, args_telephone *args)
{
    tel_call(line, args, Exit::full, TovkIntLineWaitForCallISDN);
}
void TovkLineAnswerISDN(LINE_STRUCT *line, args_telephone *args) { tel_call(line, args, Exit::full, TovkIntLineAnswerISDN); }
void TovkLineTerminateCallISDN(LINE_STRUCT *line, args_telephone *args)
{
    tel_call(line, args, Exit::full, TovkIntLineTerminateCallISDN);
}
void TovkLoopCurrentDetectEnableISDN(LINE_STRUCT *line, args_telephone *args)
{
    // The operation takes a bare result, not the whole record, so a lambda picks res out of the
    // converted record.
    tel_call(line, args, Exit::res_only,
             [](LINE_STRUCT *l, args_telephone *a) { TovkIntLoopCurrentDetectEnableISDN(l, &a->res); });
}
void TovkLoopCurrentDetectDisableISDN(LINE_STRUCT *line, args_telephone *args)
{
    tel_call(line, args, Exit::res_only,
             [](LINE_STRUCT *l, args_telephone *a) { TovkIntLoopCurrentDetectDisableISDN(l, &a->res); });
}
void TovkLineTransferCapabilityQuery(LINE_STRUCT *line, args_telephone *args)
{
    tel_call(line, args, Exit::full, TovkIntLineTransferCapabilityQuery);
}
void TovkLineTransfer(LINE_STRUCT *line, args_telephone *args) { tel_call(line, args, Exit::res_only, TovkIntLineTransfer); }
void TovkLineTransferComplete(LINE_STRUCT *line, args_telephone *args)
{
    tel_call(line, args, Exit::res_only, TovkIntLineTransferComplete);
}
void TovkLineTransferCancel(LINE_STRUCT *line, args_telephone *args)
{
    tel_call(line, args, Exit::res_only, TovkIntLineTransferCancel);
}
void TovkLineHold(LINE_STRUCT *line, args_telephone *args) { tel_call(line, args, Exit::res_only, TovkIntLineHold); }
void TovkLineRetrieve(LINE_STRUCT *line, args_telephone *args) { tel_call(line, args, Exit::res_only, TovkIntLineRetrieve); }
void TovkLineDivert(LINE_STRUCT *line, args_telephone *args) { tel_call(line, args, Exit::res_only, TovkIntLineDivert); }
void TovkLineForwardDivert(LINE_STRUCT *line, args_telephone *args)
{
    tel_call(line, args, Exit::res_only, TovkIntLineForwardDivert);
}

}  // extern "C"
