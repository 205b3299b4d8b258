// The call commands of a line: place, clear, arm ring detection, reject,
// ask the state, answer, hold, retrieve, complete a transfer, divert,
// forward-divert and send alerting. Each finds the line's trunk port and
// B-channel, checks the call state where the command depends on it, sends
// one request and returns; the outcome arrives later as call-state events
// for the waits.
#include <cstring>

#include "ecc_client.h"
#include "ecc_proto.h"
#include "ecc_trace.h"
#include "tovk_line.h"
#include "tovk_os.h"

namespace {

// TovkIntCallSetup accepts a nonzero transport when the line has either of these two capabilities,
// and refuses it only when both checks return 0.
constexpr int kCapTransport96 = 96;
constexpr int kCapIpv6 = 97;

// Handing a null pointer to %s is undefined behaviour, so string pointers that may be null pass
// through here before they are traced.
const char *text(const char *s) { return s != nullptr ? s : "(NULL)"; }

// The line's port, B-channel and class; false when the command ends here.
struct Channel {
    // The values mean something only after prologue has returned true; until then they stay at -1
    // or at whatever a failed lookup left.
    int port = -1, bchannel = -1, port_class = -1;
};

// Chooses the result when the port class is 0 or 14, where no request is sent: fail gives
// {ZQ_STATUS_ERROR, APIERR_BADSTATE}, succeed gives {ZQ_STATUS_OK, 0}, and untouched leaves
// args->res as it stands after the channel lookup.
enum class OffTrunk { fail, succeed, untouched };

// Call this after the entry trace. When it returns false the exit trace has already been written,
// so the caller must return at once; going through its own exit trace as well would log the exit
// twice.
bool prologue(LINE_STRUCT *line, args_cc *args, const char *name, Channel *ch, OffTrunk off)
{
    // Nothing is written to args->res on this path, so the command reports whatever the field
    // holds after GetChannelInfo.
    if (!GetChannelInfo(line, false, &ch->port, &ch->bchannel, &ch->port_class, args)) {
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return false;
    }
    if (ch->port_class == 0 || ch->port_class == 14) {
        if (off == OffTrunk::succeed)
            tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
        else if (off == OffTrunk::fail)
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return false;
    }
    return true;
}

// The B-channel's current state; false (res set) when the query failed.
bool state_of(LINE_STRUCT *line, args_cc *args, const Channel &ch, EccCallEvent *ev, int *enabled = nullptr)
{
    // Success is judged by args->res.status alone and err is dropped. The local en gives the query
    // a valid place to write when the caller does not want that value. After success args->res
    // already reads ZQ_STATUS_OK, so a caller that then refuses the command must overwrite it.
    int err = 0, en = 0;
    std::memset(ev, 0, sizeof(*ev));
    GetBChannelState(line, ch.port, ch.bchannel, enabled != nullptr ? enabled : &en, nullptr, ev, &err, &args->res);
    if (args->res.status != ZQ_STATUS_OK)
        return false;
    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "current state %s", GetVsmiEventString(ev->state));
    return true;
}

// Turns a sender's error number into the result. With the flag set, error 4 becomes
// {ZQ_STATUS_ERROR, APIERR_BADPARAMETER}, while error 7, say, becomes {ZQ_STATUS_ERROR, 0}. The
// number itself is not traced here, unlike in sent.
void sender_failed(args_cc *args, int err, bool err4_is_parameter)
{
    tovk_res_set(&args->res, ZQ_STATUS_ERROR, err4_is_parameter && err == 4 ? APIERR_BADPARAMETER : 0);
}

// The outcome of a request of the commands that trace their failure: {0,
// 0} when it went out, else the failure traced with the sender's error and
// {2, 0}.
void sent(LINE_STRUCT *line, args_cc *args, bool ok, int err, const char *failure)
{
    if (ok) {
        tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
        return;
    }
    // The failure text is used as the format string, so each caller must pass one with exactly one
    // %d, which err fills.
    EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, failure, err);
    tovk_res_set(&args->res, ZQ_STATUS_ERROR, 0);
}

// Undoes start_monitor after a request that did not go out. It works on its own RES and event, so
// the outcome of switching off cannot replace the result the caller reports in args->res.
void stop_monitor(LINE_STRUCT *line, const Channel &ch)
{
    RES r{};
    EccCallEvent ev;
    (void)SetBChannelNotifyLP(line, ch.port, ch.bchannel, false, &ev, false, nullptr, &r);
}

// Callers run this before they send their request, so that events the request causes fall inside
// the monitored time. It needs both a zero return and an OK status. It also fills ev, which spares
// TovkIntCallRetrieve a separate state query. On failure the callers send nothing and leave
// args->res as it is.
bool start_monitor(LINE_STRUCT *line, args_cc *args, const Channel &ch, bool auto_reset, EccCallEvent *ev)
{
    return SetBChannelNotifyLP(line, ch.port, ch.bchannel, true, ev, auto_reset, nullptr, &args->res) == 0 &&
           args->res.status == ZQ_STATUS_OK;
}

// The name to present: at most 50 characters; a longer name is cut in the
// caller's own field too.
NAME_INFO_LP name_of(args_cc *args)
{
    NAME_INFO_LP n{};
    args->name_ident[ECC_MAX_NAME] = '\0';
    // Copies the characters without a terminator; the bytes after them are zero because n was
    // value-initialised. For "Bob" three bytes are copied.
    std::memcpy(n.name, args->name_ident, strnlen(args->name_ident, ECC_MAX_NAME));
    n.char_set = args->name_char_set;
    return n;
}

// The test for both diverts, which apply only to a call that has come in and is not yet answered.
bool is_incoming(int s) { return s == VSMI_INCOMING_STARTED || s == VSMI_INCOMING_ALERTING; }
// The test for hold and for completing a transfer. An idle channel fails it even when a call is on
// hold there, which is why the transfer handles that case before asking.
bool in_call(int s)
{
    return is_incoming(s) || s == VSMI_OUTGOING_ALERTING || s == VSMI_ACTIVE || s == VSMI_OUTGOING_STARTED;
}

// The second end of a transfer or forward divert: the second line's
// channel, module, port and B-channel, or the line's own.
bool second_end(LINE_STRUCT *line, args_cc *args, const Channel &ch, int *sc, int *sm, int *sp, int *sb)
{
    // The four outputs may be used only after a true return, since a failure can leave some of
    // them unset. On false the command must send nothing and report args->res.
    LINE_STRUCT *second = args->lp_second_channel;
    // Without a second line the request names the line's own channel as the other end, using the
    // port and B-channel that prologue has already found.
    if (second == nullptr) {
        *sc = line->dest_addr.mm_bChannel;
        *sm = line->dest_addr.mm_bModule;
        *sp = ch.port;
        *sb = ch.bchannel;
        return true;
    }
    *sc = second->dest_addr.mm_bChannel;
    *sm = second->dest_addr.mm_bModule;
    int cls = -1;
    if (!GetChannelInfo(second, false, sp, sb, &cls, args))
        return false;
    // The same port classes that prologue turns away, but always as a bad state, whatever OffTrunk
    // value the command chose for its own line.
    if (cls == 0 || cls == 14) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

void TovkIntCallSetup(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallSetup";
    _tovk_debug_func_entry(
        line, name,
        "phonenum=%s,call_protocol_code=%d,calling_party=%s,calling_party_presentation=%u,calling_party_screening=%u,"
        "call_type=%d,ie_count=%d,ie_length=%d,ie_data=0x%p, name_ident=%s, transport=%d, fax_media_feature_tag=%d,"
        "fallback_rtp_reinvite=%d,override_calling_plan=%x,override_calling_type=%x,override_called_plan=%x,"
        "override_called_type=%x,per_call_fax_transport_protocol=%d,retry_number=%d",
        text(args->phonenum), int(args->call_protocol_code), text(args->calling_party),
        unsigned(args->calling_party_presentation), unsigned(args->calling_party_screening), int(args->call_type),
        int(args->ie_count), int(args->ie_length), static_cast<void *>(args->ie_data), args->name_ident,
        int(args->transport), int(args->fax_media_feature_tag), int(args->fallback_rtp_reinvite),
        unsigned(args->override_calling_plan), unsigned(args->override_calling_type),
        unsigned(args->override_called_plan), unsigned(args->override_called_type),
        int(args->per_call_fax_transport_protocol), int(args->retry_number));
    // Kept as the protocol has it: an unknown code is only traced and sent.
    if (args->call_protocol_code < 1 || args->call_protocol_code > 5)
        EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Invalid call_protocol_code value of %d",
                   int(args->call_protocol_code));
    // Transport 0 needs no capability and skips both checks. This test and the next come before
    // the channel lookup, so a refusal here has no state or monitor to undo.
    if (args->transport != 0 && TovkLineCapCheck(line, kCapTransport96) == 0 && TovkLineCapCheck(line, kCapIpv6) == 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR_DIAL, 270);
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    // The length matters only when there are elements to send. A length of exactly ECC_MAX_IE_DATA
    // passes; one more is refused.
    if (args->ie_count != 0 && args->ie_length > ECC_MAX_IE_DATA) {
        EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Make call failed. ie_data length too large, max size %d",
                   ECC_MAX_IE_DATA);
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    Channel ch;
    if (!prologue(line, args, name, &ch, OffTrunk::fail))
        return;
    EccCallEvent ev;
    // The state is read before monitoring starts, so a setup refused by the switch below leaves no
    // monitor behind.
    if (!state_of(line, args, ch, &ev)) {
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    ClearAOC(line);
    switch (ev.state) {
    // Only these two states go on to place the call. An out-of-service channel is not refused
    // here; the result of MakeCall decides.
    case VSMI_IDLE:
    case VSMI_OUT_OF_SERVICE:
        break;
    case VSMI_INCOMING_STARTED:
    case VSMI_INCOMING_ALERTING:
        tovk_res_set(&args->res, ZQ_STATUS_ERROR_DIAL, 266);  // DIAL_CALL_COLLISION
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    case VSMI_OUTGOING_ALERTING:
    case VSMI_ACTIVE:
    case VSMI_OUTGOING_STARTED:
        tovk_res_set(&args->res, ZQ_STATUS_ERROR_DIAL, 265);  // DIAL_SLOT_BUSY
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    // Takes in the states not listed above, such as VSMI_IDLE_ON_TIMER and VSMI_INVALID.
    default:
        tovk_res_set(&args->res, ZQ_STATUS_ERROR_DIAL, 500);
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    // The headers are set before monitoring starts, so this failure can return without calling
    // stop_monitor.
    if (!SetUserSIPHeaders(line, ch.port, ch.bchannel, args->user_sip_header_count, args->user_sip_headers,
                           &args->res)) {
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    const NAME_INFO_LP nm = name_of(args);
    SystemLoadCheck(line);
    if (!start_monitor(line, args, ch, true, &ev)) {
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    // Both fields are cleared before MakeCall. Clearing them after it could wipe values that
    // already belong to the new call.
    tovk_cc_ws_of(line)->cp_milestones = 0;
    tovk_cc_ws_of(line)->release_kept = 0;  // a release kept till now was the last call's
    int err = 0;
    if (MakeCall(line, ch.port, ch.bchannel, args->phonenum, args->calling_party, args->calling_party_presentation,
                 args->calling_party_screening, args->enquiry != 0, args->call_protocol_code, args->call_type,
                 args->ie_count, args->ie_length, args->ie_data, &err, &nm, args->override_calling_plan,
                 args->override_calling_type, args->override_called_plan, args->override_called_type,
                 args->transport, static_cast<int32_t>(args->fax_media_feature_tag), args->fallback_rtp_reinvite,
                 args->per_call_fax_transport_protocol, args->retry_number)) {
        tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
    } else {
        // No call went out, so the monitor started above has nothing to report and is switched off
        // again.
        stop_monitor(line, ch);
        EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Make call failed %d", err);
        // MakeCall has its own parameter errors, so sender_failed is not used: 2 and 10 become
        // APIERR_BADPARAMETER, while 4 gives detail 0 here.
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, err == 2 || err == 10 ? APIERR_BADPARAMETER : 0);
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

// Sends the clear request without looking at the call state, so DropCall's result decides whether
// there was anything to clear. Success means only that the request went out; TovkIntCallReject
// shows the full sequence, with the wait for the release after it.
void TovkIntCallDisconnect(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallDisconnect";
    _tovk_debug_func_entry(line, name, "cause=%d,subcause=%d", int(args->cause), int(args->subcause));
    Channel ch;
    // With port class 0 or 14 no request is sent and the command reports success, so a caller that
    // clears a line as routine gets no error.
    if (!prologue(line, args, name, &ch, OffTrunk::succeed))
        return;
    EccCallEvent ev;
    // If monitoring cannot start, DropCall is not sent and the result left by start_monitor is
    // reported.
    if (start_monitor(line, args, ch, true, &ev)) {
        int err = 0;
        if (DropCall(line, ch.port, ch.bchannel, args->cause, &err, args->subcause)) {
            tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
        } else {
            stop_monitor(line, ch);
            sender_failed(args, err, true);
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

void TovkIntCallRingDetect(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallRingDetect";
    _tovk_debug_func_entry(line, name, "mode=%d,phonenum=%s", int(args->mode), text(args->phonenum));
    Channel ch;
    if (!prologue(line, args, name, &ch, OffTrunk::fail))
        return;
    // Zeroed because mode 0 and an invalid mode reach the failure trace below without
    // start_monitor having filled it.
    EccCallEvent ev{};
    int err = 0;
    bool ok = false;
    // Switching detection off starts no monitor; only the two enabling modes do.
    if (args->mode == 0) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_BASIC, "Disable call detection");
        ok = RingDetect(line, ch.port, ch.bchannel, 0, args->phonenum, &err);
    } else if (args->mode == 1 || args->mode == -1) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_BASIC,
                   args->mode == 1 ? "Enable call detection" : "Enable static call detection");
        // The one command that passes false for auto_reset; the others that start a monitor pass
        // true.
        if (!start_monitor(line, args, ch, false, &ev)) {
            _tovk_debug_func_exit(line, name, &args->res, nullptr);
            return;
        }
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "TovkIntCallRingDetect: current state %s",
                   GetVsmiEventString(ev.state));
        // The mode goes through unchanged, so RingDetect can still tell 1 from -1.
        ok = RingDetect(line, ch.port, ch.bchannel, args->mode, args->phonenum, &err);
    } else {
        // Leaves ok false and err 0, so mode 2, for example, sends no request and ends as
        // {ZQ_STATUS_ERROR, 0}.
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Invalid ring detect mode");
    }
    if (ok) {
        tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
    } else {
        stop_monitor(line, ch);
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "TovkIntCallRingDetect: current state %s",
                   GetVsmiEventString(ev.state));
        sender_failed(args, err, true);
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

// Unlike the other commands this one also waits: it clears the call through TovkIntCallDisconnect
// and then stays in TovkIntCallWaitForRelease. The timeout is handed to the wait alone.
void TovkIntCallReject(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallReject";
    _tovk_debug_func_entry(line, name, "cause=%d,subcause=%d,timeout=%ld", int(args->cause), int(args->subcause),
                           static_cast<long>(args->timeout));
    // Both steps work on a private block, so the caller's fields change only where results are
    // copied back below.
    args_cc d;
    std::memset(&d, 0, sizeof(d));
    d.cause = args->cause;
    d.subcause = args->subcause;
    TovkIntCallDisconnect(line, &d);
    // When the clear request fails there is no wait, and the caller's cause and subcause keep the
    // values passed in.
    if (d.res.status != ZQ_STATUS_OK) {
        args->res = d.res;
    } else {
        // Cleared again so that the cause sent cannot be mistaken for the one received: if the
        // wait fills in no cause, the caller gets 0 and not its own value back.
        std::memset(&d, 0, sizeof(d));
        d.timeout = args->timeout;
        TovkIntCallWaitForRelease(line, &d);
        args->res = d.res;
        args->cause = d.cause;
        args->subcause = d.subcause;
        args->cause_location = d.cause_location;
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

// Translates the B-channel state into the API's own state numbers. When the lookup or the query
// fails, state and calls_on_hold keep the values the caller passed in, so they count only with an
// OK result.
void TovkIntISDNStatus(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallStatus";
    _tovk_debug_func_entry(line, name, nullptr);
    Channel ch;
    if (!prologue(line, args, name, &ch, OffTrunk::untouched))
        return;
    EccCallEvent ev;
    int enabled = 0;
    if (state_of(line, args, ch, &ev, &enabled)) {
        args->calls_on_hold = static_cast<uint32_t>(ev.calls_on_hold);
        switch (ev.state) {
        case VSMI_OUTGOING_STARTED: args->state = 102; break;
        case VSMI_OUTGOING_ALERTING: args->state = 103; break;
        case VSMI_INCOMING_ALERTING: args->state = 104; break;
        // The only state that needs the second value of the query: idle reads as 107 when enabled
        // is nonzero and as 101 when it is 0.
        case VSMI_IDLE: args->state = enabled != 0 ? 107 : 101; break;
        case VSMI_INCOMING_STARTED: args->state = 108; break;
        case VSMI_ACTIVE: args->state = 109; break;
        case VSMI_IDLE_ON_TIMER: args->state = 110; break;
        case VSMI_OUT_OF_SERVICE:
        case VSMI_INVALID: args->state = 115; break;
        // A state without a number of its own is reported like an idle channel with enabled at 0.
        default: args->state = 101; break;
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, "state=%d,calls_on_hold=%d", int(args->state),
                          int(args->calls_on_hold));
}

// Does not check for an incoming call and starts no monitor; it builds the name and connected
// number to present, and AnswerCall's result decides.
void TovkIntCallAccept(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallAccept";
    _tovk_debug_func_entry(line, name, nullptr);
    Channel ch;
    if (!prologue(line, args, name, &ch, OffTrunk::succeed))
        return;
    const NAME_INFO_LP nm = name_of(args);
    CONNECTED_NUM_LP cn{};
    // Copies as many bytes as the destination holds, so connected_num must be at least that long.
    // The next line then forces the terminator: a number that fills the whole field loses its last
    // character, in the copy only.
    std::memcpy(cn.number, args->connected_num, sizeof(cn.number));
    cn.number[sizeof(cn.number) - 1] = '\0';
    cn.type = args->connected_num_type;
    cn.plan = args->connected_num_plan;
    cn.presentation = args->connected_num_presentation;
    cn.screening = args->connected_num_screening;
    SystemLoadCheck(line);
    tovk_cc_ws_of(line)->release_kept = 0;  // a release kept till now was the last call's
    int err = 0;
    if (AnswerCall(line, ch.port, ch.bchannel, 1, &err, &nm, &cn, args->per_call_fax_transport_protocol))
        tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
    else
        sender_failed(args, err, true);
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

// Reads the state with a plain query and starts no monitor. Any state that in_call accepts will
// do, including a call that is still ringing.
void TovkIntCallHold(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallHold";
    _tovk_debug_func_entry(line, name, nullptr);
    Channel ch;
    EccCallEvent ev;
    if (!prologue(line, args, name, &ch, OffTrunk::fail))
        return;
    if (state_of(line, args, ch, &ev)) {
        int err = 0;
        if (!in_call(ev.state)) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        } else {
            // The request is made in a statement of its own because C++ does not fix the order in
            // which arguments are evaluated: inside the call to sent, err could be read before the
            // sender had set it. The other commands that use sent follow the same pattern.
            const bool ok = SendCallHold(line, ch.port, ch.bchannel, &err);
            sent(line, args, ok, err, "Hold call failed %d");
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

void TovkIntCallRetrieve(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallRetrieve";
    _tovk_debug_func_entry(line, name, nullptr);
    Channel ch;
    EccCallEvent ev;
    if (!prologue(line, args, name, &ch, OffTrunk::fail))
        return;
    // Starting the monitor also delivers the current state and hold count, so no state_of call
    // comes before it.
    if (start_monitor(line, args, ch, true, &ev)) {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "current state %s, calls on hold = %d",
                   GetVsmiEventString(ev.state), int(ev.calls_on_hold));
        int err = 0;
        // A held call leaves the B-channel idle with a count of at least 1. Idle with one held
        // call passes; idle with none, or an active channel, is a bad state.
        if (ev.state != VSMI_IDLE || ev.calls_on_hold < 1) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        } else {
            const bool ok = SendCallRetrive(line, ch.port, ch.bchannel, &err);
            sent(line, args, ok, err, "Retrieve call failed %d");
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

// Accepts two situations: an idle channel with exactly one held call, or a channel in a call,
// whatever its hold count. Monitoring is started only in the first.
void TovkIntCallTransferComplete(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallTransferComplete";
    _tovk_debug_func_entry(line, name, "lp_second_channel=0x%p", static_cast<void *>(args->lp_second_channel));
    Channel ch;
    EccCallEvent ev;
    if (!prologue(line, args, name, &ch, OffTrunk::fail))
        return;
    if (!state_of(line, args, ch, &ev)) {
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    // The count must be exactly 1, stricter than in TovkIntCallRetrieve. Idle with 0 or 2 held
    // calls falls to the in_call test, which idle fails, and ends as APIERR_BADSTATE.
    if (ev.state == VSMI_IDLE && ev.calls_on_hold == 1) {
        if (!start_monitor(line, args, ch, true, &ev)) {
            _tovk_debug_func_exit(line, name, &args->res, nullptr);
            return;
        }
        // start_monitor has refilled ev, so this may be a newer state than the one tested; it is
        // only traced and not tested again.
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "current state %s", GetVsmiEventString(ev.state));
    } else if (!in_call(ev.state)) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    // Left uninitialised on purpose of use: second_end sets all four before it returns true, and
    // they are read only then.
    int sc, sm, sp, sb;
    if (second_end(line, args, ch, &sc, &sm, &sp, &sb)) {
        int err = 0;
        const bool ok = SendCompleteTransfer(line, ch.port, ch.bchannel, sc, sm, sp, sb, &err);
        sent(line, args, ok, err, "Transfer Complete failed %d");
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

void TovkIntCallDivert(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallDivert";
    // The terminator must be in place before the entry trace prints the field with %s. It is
    // written into the caller's own block.
    args->cres.redir_num[sizeof(args->cres.redir_num) - 1] = '\0';
    _tovk_debug_func_entry(line, name, "cres.redir_number=%s,cres.redir_reason=%d", args->cres.redir_num,
                           int(args->cres.redir_reason));
    // The reason is checked before the channel lookup, so a bad one gives APIERR_BADPARAMETER
    // whatever the line's port class. Both ends of the range are allowed.
    if (args->cres.redir_reason < DIVERT_UNCONDITIONAL || args->cres.redir_reason > DIVERT_NO_RESPONSE) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return;
    }
    Channel ch;
    EccCallEvent ev;
    if (!prologue(line, args, name, &ch, OffTrunk::fail))
        return;
    if (state_of(line, args, ch, &ev)) {
        // The call must still be unanswered, and this is settled before monitoring starts, so a
        // refused divert leaves no monitor running.
        if (!is_incoming(ev.state)) {
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        } else if (start_monitor(line, args, ch, true, &ev)) {
            EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "current state %s", GetVsmiEventString(ev.state));
            int err = 0;
            const bool ok = SendDivertCall(line, ch.port, ch.bchannel, args->phonenum, args->cres.redir_num,
                                           int(args->cres.redir_reason), &err);
            sent(line, args, ok, err, "Divert call failed %d");
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

// Joins the unanswered call on this line to the end found by second_end. Unlike TovkIntCallDivert
// it takes no number or reason and starts no monitor.
void TovkIntCallForwardDivert(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallForwardDivert";
    _tovk_debug_func_entry(line, name, nullptr);
    Channel ch;
    EccCallEvent ev;
    if (!prologue(line, args, name, &ch, OffTrunk::fail))
        return;
    if (state_of(line, args, ch, &ev)) {
        int sc, sm, sp, sb;
        if (!is_incoming(ev.state)) {
            // The same result as when the second line has port class 0 or 14, so the caller cannot
            // tell from args->res which of the two lines was at fault.
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADSTATE);
        } else if (second_end(line, args, ch, &sc, &sm, &sp, &sb)) {
            int err = 0;
            const bool ok = SendForwardDivert(line, ch.port, ch.bchannel, sc, sm, sp, sb, &err);
            sent(line, args, ok, err, "Send Forward Divert failed %d");
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

// Leaves the call state unchecked and starts no monitor, so a wrong moment shows only in
// SendAlerting's own result. Of its errors, 4 alone reaches the caller as a distinct detail,
// APIERR_BADPARAMETER.
void TovkIntCallSendAlerting(LINE_STRUCT *line, args_cc *args)
{
    static const char *const name = "ZfkCallSendAlerting";
    _tovk_debug_func_entry(line, name, nullptr);
    Channel ch;
    if (!prologue(line, args, name, &ch, OffTrunk::fail))
        return;
    int err = 0;
    if (SendAlerting(line, ch.port, ch.bchannel, &err))
        tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
    else
        sender_failed(args, err, true);
    _tovk_debug_func_exit(line, name, &args->res, nullptr);
}

}  // extern "C"
