// Call-state events of the line's B-channel: the event monitor that makes
// the module send them to the line, the state query, the wait for the next
// state change (every other board command still takes its normal course
// through the dispatcher), and the decoding of the events into a record.
#include <cstring>

#include "ecc_client.h"
#include "ecc_client_cmd.h"
#include "ecc_proto.h"
#include "ecc_trace.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

// Held in the line's Cur_mode only while WaitForStateChange hands a command to the dispatcher.
constexpr int kCurModeEccWait = 5;

// GetVsmiEventString indexes this table by state number, so TOVK_VSMI_EVENTS must list the states
// in ascending order from 0 without gaps. The number n in each entry is not used here.
const char *const kStateNames[] = {
#define ECC_STATE_NAME(n, name) #name,
    TOVK_VSMI_EVENTS(ECC_STATE_NAME)
#undef ECC_STATE_NAME
};
// Catches a missing or extra name, but not two names in the wrong order.
static_assert(sizeof(kStateNames) / sizeof(kStateNames[0]) == VSMI_EVENT_MAX, "one name per call state");

// An integer tag's value, sign-extended when its type says signed.
int64_t tag_value(const args_packet &t)
{
    // Bytes come lowest first: 34 12 (hex) gives 0x1234. Only the first 8 bytes of a longer tag
    // count, and an empty tag reads as 0.
    uint64_t v = 0;
    const uint32_t n = t.tag_data_len < 8 ? t.tag_data_len : 8;
    if (t.tag_data_ptr == nullptr || n == 0)
        return 0;
    for (uint32_t i = 0; i < n; ++i)
        v |= uint64_t(t.tag_data_ptr[i]) << (8 * i);
    // Fills the bytes above the value with ones when its top bit is set: signed FE FF becomes -2,
    // unsigned it stays 65534. The n < 8 test also avoids a shift by 64, which is undefined.
    if ((t.tag_type & TOVK_TYPE_SIGNED) != 0 && n < 8 && (t.tag_data_ptr[n - 1] & 0x80) != 0)
        v |= ~uint64_t(0) << (8 * n);
    return static_cast<int64_t>(v);
}

// A text tag into a field: at most limit characters, NUL-terminated.
void tag_text(const args_packet &t, char *out, size_t limit)
{
    // The text ends at its first zero byte or, without one, at the tag's length, so an
    // unterminated tag is not read past its end. out needs room for limit + 1 characters, and a
    // tag without data gives an empty string.
    size_t n = t.tag_data_ptr == nullptr ? 0 : t.tag_data_len;
    if (n > 0) {
        const void *z = std::memchr(t.tag_data_ptr, 0, n);
        if (z != nullptr)
            n = static_cast<size_t>(static_cast<const unsigned char *>(z) - t.tag_data_ptr);
    }
    if (n > limit)
        n = limit;
    if (n > 0)
        std::memcpy(out, t.tag_data_ptr, n);
    out[n] = '\0';
}

// The return codes of the functions below: -2 for an alert, -3 for any other failure, a timeout
// included.
int failure_code(const RES &r) { return r.status == ZQ_STATUS_ALERT ? -2 : -3; }

}  // namespace

// Any number outside the table gives a fixed text, so the traces can pass a state straight from
// the board.
const char *GetVsmiEventString(int state)
{
    if (state < 0 || state >= VSMI_EVENT_MAX)
        return "VSMI_INVALID";
    return kStateNames[state];
}

void SetLineState(LINE_STRUCT *line, int state) { line->line_state = state; }

// Packs the charge data as 16 bytes: type at 0, currency multiplier at 4, charge at 8. The
// assertion ties the line's field to that size, so the final copy fills it exactly.
void SetAOC(LINE_STRUCT *line, const EccCallEvent *event)
{
    uint8_t rec[16];
    std::memcpy(rec, &event->aoc_type, 4);
    std::memcpy(rec + 4, &event->aoc_currency_multi, 4);
    std::memcpy(rec + 8, &event->aoc_charge, 8);
    static_assert(sizeof(LINE_STRUCT::aoc_info) == sizeof(rec), "advice-of-charge record");
    std::memcpy(line->aoc_info, rec, sizeof(rec));
}

void ClearAOC(LINE_STRUCT *line) { std::memset(line->aoc_info, 0, sizeof(line->aoc_info)); }

// Zeroes its own fields first, so a tag that does not come reads as 0. The rest of the event
// stays, state included; WFSC_cmd_process sets that to idle itself.
void EccDecodeLoopCurLost(args_packet *pkt, EccCallEvent *event)
{
    event->cause = event->subcause = event->cause_location = 0;
    event->aoc_type = event->aoc_currency_multi = 0;
    event->aoc_charge = 0;
    event->retry_number = 0;
    // The walk moves through a copy, which leaves the caller's packet at its start for the
    // dispatcher that handles the same command afterwards.
    args_packet t = *pkt;
    while (TovkIntGetTaggedValues(&t) == 1) {
        switch (t.tag_id) {
        case ECCTAG_IDLE_CAUSE: event->cause = static_cast<int32_t>(tag_value(t)); break;
        case ECCTAG_IDLE_SUBCAUSE: event->subcause = static_cast<int32_t>(tag_value(t)); break;
        case ECCTAG_IDLE_CAUSE_LOCATION: event->cause_location = static_cast<int32_t>(tag_value(t)); break;
        case ECCTAG_AOC_TYPE: event->aoc_type = static_cast<uint32_t>(tag_value(t)); break;
        case ECCTAG_AOC_CURRENCY_MULTI: event->aoc_currency_multi = static_cast<uint32_t>(tag_value(t)); break;
        case ECCTAG_AOC_CHARGE: event->aoc_charge = static_cast<int32_t>(tag_value(t)); break;
        case ECCTAG_RETRY_NUMBER: event->retry_number = static_cast<uint8_t>(tag_value(t)); break;
        default: break;
        }
    }
}

// Decodes a state event in two steps: all tags are collected into t, then only the fields that
// belong to the reported state go into event. The state tag may come after the others, so the
// choice has to wait for the end of the walk. enabled and needs_cp may be null, and are written
// only when their tag is present.
void GetStateChangeInfo(LINE_STRUCT *line, args_packet *pkt, EccCallEvent *event, int *enabled, int *needs_cp)
{
    // Nothing of an earlier event survives this call; fields the new state does not use read as 0
    // or empty.
    std::memset(event, 0, sizeof(*event));
    EccCallEvent t{};  // the tags as they came
    // Tells an absent character set from set 0. It reaches the event only in the incoming and
    // active states; in the others the field stays 0.
    t.name_char_set = -1;
    uint32_t sip_given = 0;
    const uint8_t *sip_data = nullptr;
    uint32_t sip_data_len = 0;
    args_packet a = *pkt;
    while (TovkIntGetTaggedValues(&a) == 1) {
        // A list has no integer value of its own, so it is given 0 and not read as a number.
        const int64_t v = (a.tag_type & TOVK_TYPE_SIZE_MASK) == TOVK_TYPE_LIST ? 0 : tag_value(a);
        switch (a.tag_id) {
        case ECCTAG_BCHANNEL_STATE: event->state = static_cast<int32_t>(v); break;
        case ECCTAG_CALLS_ON_HOLD: event->calls_on_hold = static_cast<int32_t>(v); break;
        case ECCTAG_BCHANNEL_ENABLED:
            if (enabled != nullptr)
                *enabled = static_cast<int>(v);
            break;
        case ECCTAG_NEEDS_CALL_PROGRESS:
            if (needs_cp != nullptr)
                *needs_cp = static_cast<int>(v);
            break;
        case ECCTAG_IDLE_CAUSE: t.cause = static_cast<int32_t>(v); break;
        case ECCTAG_IDLE_SUBCAUSE: t.subcause = static_cast<int32_t>(v); break;
        case ECCTAG_IDLE_CAUSE_LOCATION: t.cause_location = static_cast<int32_t>(v); break;
        case ECCTAG_AOC_TYPE: t.aoc_type = static_cast<uint32_t>(v); break;
        case ECCTAG_AOC_CURRENCY_MULTI: t.aoc_currency_multi = static_cast<uint32_t>(v); break;
        case ECCTAG_AOC_CHARGE: t.aoc_charge = static_cast<int32_t>(v); break;
        case ECCTAG_RETRY_NUMBER: t.retry_number = static_cast<uint8_t>(v); break;
        case ECCTAG_CALLED_PARTY: tag_text(a, t.called, ECC_MAX_NUMBER); break;
        case ECCTAG_CALLING_PARTY: tag_text(a, t.calling, ECC_MAX_NUMBER); break;
        case ECCTAG_PRESENTATION: t.presentation = static_cast<uint8_t>(v); break;
        case ECCTAG_SCREENING: t.screening = static_cast<uint8_t>(v); break;
        case ECCTAG_REDIRECT_PARTY: tag_text(a, t.redirect, ECC_MAX_NUMBER); break;
        case ECCTAG_ORIGINAL_PARTY: tag_text(a, t.original, ECC_MAX_NUMBER); break;
        case ECCTAG_CALLED_PARTY_SUB_ADDR: tag_text(a, t.called_sub, ECC_MAX_NUMBER); break;
        case ECCTAG_CALLING_PARTY_SUB_ADDR: tag_text(a, t.calling_sub, ECC_MAX_NUMBER); break;
        case ECCTAG_REDIRECT_REASON: t.redirect_reason = v; break;
        case ECCTAG_REDIRECT_ORIGINAL_REASON: t.redirect_orig_reason = v; break;
        case ECCTAG_REDIRECT_COUNTER: t.redirect_counter = v; break;
        case ECCTAG_NAME_IDENT: tag_text(a, t.name, ECC_MAX_NAME); break;
        case ECCTAG_NAME_CHAR_SET:
            t.name_char_set = static_cast<int32_t>(v);
            break;
        case ECCTAG_CONNECTED_NUM: tag_text(a, t.connected_num, ECC_MAX_CONNECTED_NUM); break;
        case ECCTAG_REFERRED_ID: tag_text(a, t.referred_id, ECC_MAX_REFERRED_ID); break;
        case ECCTAG_TRANSPORT_TYPE: t.transport = static_cast<int32_t>(v); break;
        case ECCTAG_FAX_MEDIA_FEATURE_TAG: t.fax_media_feature_tag = static_cast<int32_t>(v); break;
        case ECCTAG_SIP_CALL_ID: tag_text(a, t.sip_call_id, ECC_MAX_SIP_CALL_ID); break;
        case ECCTAG_SIP_HEADER_DATA_LEN: sip_given = static_cast<uint32_t>(v); break;
        case ECCTAG_SIP_HEADER_DATA_FLAGS: t.sip_flags = static_cast<uint32_t>(v); break;
        case ECCTAG_SIP_HEADER_DATA:
            // Only the pointer is kept, into the packet's own data, and the copy is made below
            // once the state and the announced length are known. The packet must stay in place
            // until then.
            sip_data = a.tag_data_ptr;
            sip_data_len = a.tag_data_len;
            break;
        default: break;  // 71 to 74 and the rest are not kept
        }
    }
    // The line's own state changes only here: 0 for idle and out of service, 1 for an incoming
    // alerting call. Other states leave it as it was.
    switch (event->state) {
    case VSMI_IDLE:
    case VSMI_OUT_OF_SERVICE:
        SetLineState(line, 0);
        event->cause = t.cause;
        event->subcause = t.subcause;
        event->cause_location = t.cause_location;
        event->aoc_type = t.aoc_type;
        event->aoc_currency_multi = t.aoc_currency_multi;
        event->aoc_charge = t.aoc_charge;
        event->retry_number = t.retry_number;
        break;
    case VSMI_INCOMING_ALERTING:
        SetLineState(line, 1);
        // Alerting differs from the next two states only in setting the line state; the caller's
        // details are kept for all three.
        [[fallthrough]];
    case VSMI_INCOMING_STARTED:
    case VSMI_ACTIVE: {
        const int32_t state = event->state, held = event->calls_on_hold;
        std::memcpy(event->called, t.called, sizeof(t.called));
        std::memcpy(event->calling, t.calling, sizeof(t.calling));
        std::memcpy(event->redirect, t.redirect, sizeof(t.redirect));
        std::memcpy(event->original, t.original, sizeof(t.original));
        std::memcpy(event->called_sub, t.called_sub, sizeof(t.called_sub));
        std::memcpy(event->calling_sub, t.calling_sub, sizeof(t.calling_sub));
        event->presentation = t.presentation;
        event->screening = t.screening;
        event->redirect_reason = t.redirect_reason;
        event->redirect_orig_reason = t.redirect_orig_reason;
        event->redirect_counter = t.redirect_counter;
        std::memcpy(event->name, t.name, sizeof(t.name));
        event->name_char_set = t.name_char_set;
        std::memcpy(event->connected_num, t.connected_num, sizeof(t.connected_num));
        std::memcpy(event->referred_id, t.referred_id, sizeof(t.referred_id));
        event->transport = t.transport;
        event->fax_media_feature_tag = t.fax_media_feature_tag;
        if (t.sip_call_id[0] != '\0')
            std::memcpy(event->sip_call_id, t.sip_call_id, sizeof(t.sip_call_id));
        event->state = state;
        event->calls_on_hold = held;
        break;
    }
    // Of the collected tags only the transport is kept for an outgoing call that has not been
    // answered.
    case VSMI_OUTGOING_ALERTING:
    case VSMI_OUTGOING_STARTED:
    case VSMI_OUTGOING_PROCEEDING:
        event->transport = t.transport;
        break;
    case VSMI_SIP_HEADER:
    case VSMI_PROCEEDING_SIP_HEADER: {
        // The block is copied for the smaller of the length it announces
        // and the data that came, at most the 900 bytes kept: a length
        // beyond the data would read past the command.
        uint32_t n = sip_given < sip_data_len ? sip_given : sip_data_len;
        // With 1200 bytes announced and 1000 received, n is first 1000 and then cut to 900. If
        // either the length tag or the data is missing, n is 0 and nothing is copied.
        if (n > ECC_MAX_SIP_HEADER_DATA)
            n = ECC_MAX_SIP_HEADER_DATA;
        event->sip_len = n;
        event->sip_flags = t.sip_flags;
        if (n > 0)
            std::memcpy(event->sip_data, sip_data, n);
        break;
    }
    default:
        break;
    }
}

// True only when the event carries call-progress value 46, the remote answer. Unlike
// GetStateChangeInfo it does not clear the event on entry, so earlier contents remain unless a tag
// replaces them. cp may be null, as it is when WFSC_cmd_process calls.
bool ProcessConnectEvent(LINE_STRUCT *line, EccCallEvent *event, EccCpInfo *cp, args_packet *pkt)
{
    char call_id[256] = {};
    if (cp != nullptr)
        cp->needs_processing = true;
    bool answered = false;
    args_packet a = *pkt;
    while (TovkIntGetTaggedValues(&a) == 1) {
        if ((a.tag_type & TOVK_TYPE_SIZE_MASK) == TOVK_TYPE_LIST)
            continue;
        switch (a.tag_id) {
        case ECCTAG_NAME_IDENT: tag_text(a, event->name, ECC_MAX_NAME); break;
        case ECCTAG_NAME_CHAR_SET: event->name_char_set = static_cast<int32_t>(tag_value(a)); break;
        case ECCTAG_CONNECTED_NUM: tag_text(a, event->connected_num, ECC_MAX_NUMBER); break;
        case ECCTAG_MEDIA_TYPE:
            // Final_call_progress is set here and by the answer value below, so when both tags
            // come, the later one decides it.
            if (tag_value(a) == 2) {  // T.38: the far end is a fax machine
                line->Final_call_progress = 39;
                if (cp != nullptr)
                    cp->media_type = 2;
            }
            break;
        case ECCTAG_TRANSPORT_TYPE: event->transport = static_cast<int32_t>(tag_value(a)); break;
        case ECCTAG_CP_VALUE:
            if (tag_value(a) == 46) {  // remote answer
                const int32_t state = event->state;
                std::memset(event, 0, sizeof(*event));
                event->state = state;
                if (cp != nullptr)
                    cp->connected = true;
                answered = true;
                line->Final_call_progress = 46;
                event->state = VSMI_ACTIVE;
                EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "ProcessConnectEvent: state change %s",
                           GetVsmiEventString(event->state));
            }
            break;
        case ECCTAG_SIP_CALL_ID:
            tag_text(a, call_id, ECC_MAX_SIP_CALL_ID);
            // An empty identifier does not wipe out one stored earlier. The whole 256-byte buffer
            // is copied, so the event's field must be at least that long.
            if (call_id[0] != '\0')
                std::memcpy(event->outbound_sip_call_id, call_id, sizeof(call_id));
            break;
        default: break;
        }
    }
    return answered;
}

// Starts or ends the event monitor and waits for the module to confirm it. 0 means confirmed, -2
// an alert, -3 any other failure. For a start, the confirmation carries the channel's present
// state, which goes into event; a finish decodes nothing. event and needs_cp may be null, res may
// not.
int SetBChannelNotifyLP(LINE_STRUCT *line, int port, int bchannel, bool start, EccCallEvent *event, bool auto_reset,
                        int *needs_cp, RES *res)
{
    EccRequest rq(start ? ECCVERB_START : ECCVERB_FINISH, ECCMODE_EVENT_MONITOR);
    rq.u16(ECCTAG_CHANNEL_ID, line->dest_addr.mm_bChannel)
        .u16(ECCTAG_PORT_ID, uint32_t(port))
        .u8(ECCTAG_BCHANNEL_ID, uint32_t(bchannel))
        .boolean(ECCTAG_AUTO_RESET, auto_reset);
    // Stands for a request that could not be formed: SendToModule is then not called and cannot
    // set err.
    int err = 3;
    if (!rq.ok() || !SendToModule(line, rq.packet(), &err)) {
        *res = rq.res();
        // SendToModule does not touch the packet's res when it refuses the module, so the status
        // may still be OK here; an error is filled in to keep a failure from looking like success.
        if (res->status == ZQ_STATUS_OK)
            tovk_res_set(res, ZQ_STATUS_ERROR, err == 4 ? APIERR_BADPARAMETER : 0);
        EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to set b channel notify (err:%d)", err);
        return failure_code(*res);
    }
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.facility = TOVK_FAC_ECC;
    w.verb = ECCVERB_EVENT;
    // The event awaited must match the verb sent above: started for START, finished for FINISH.
    w.specifier = start ? ECCEV_EVENT_MONITOR_STARTED : ECCEV_EVENT_MONITOR_FINISHED;
    w.timeout = 0xFFFFFFFFu;
    w.no_hangup = 1;
    w.ignore_data = 1;
    if (TovkIntWaitCmd(line, &w) != 1) {
        *res = w.res;
        // A wait that failed without a status of its own is reported as a timeout, which
        // failure_code turns into -3.
        if (res->status == ZQ_STATUS_OK)
            tovk_res_set(res, ZQ_STATUS_TIMEOUT, 0);
        return failure_code(*res);
    }
    *res = w.res;
    if (start) {
        // Takes the decoded state when the caller wants no event, since the check for an invalid
        // state below still needs it. It needs no start value, as GetStateChangeInfo clears it.
        EccCallEvent scratch;
        GetStateChangeInfo(line, &w, event != nullptr ? event : &scratch, nullptr, needs_cp);
        if ((event != nullptr ? event : &scratch)->state == VSMI_INVALID)
            return -3;
    }
    return 0;
}

// Switches the events in mask on or off for the channel. Nothing is waited for: 0 means that the
// request was sent, not that the module has applied it. Errors are mapped as in
// SetBChannelNotifyLP.
int SetBChannelEventFilterLP(LINE_STRUCT *line, int port, int bchannel, int mask, bool enable, RES *res)
{
    EccRequest rq(ECCVERB_REQUEST, ECCREQ_EVENT_FILTER);
    rq.u16(ECCTAG_CHANNEL_ID, line->dest_addr.mm_bChannel)
        .u16(ECCTAG_PORT_ID, uint32_t(port))
        .u8(ECCTAG_BCHANNEL_ID, uint32_t(bchannel))
        .u16(ECCTAG_EVENT_FILTER, uint32_t(mask))
        .boolean(ECCTAG_EVENT_FILTER_ENABLE, enable);
    int err = 3;
    const bool ok = rq.ok() && SendToModule(line, rq.packet(), &err);
    *res = rq.res();
    if (!ok) {
        if (res->status == ZQ_STATUS_OK)
            tovk_res_set(res, ZQ_STATUS_ERROR, err == 4 ? APIERR_BADPARAMETER : 0);
        EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to set b channel event filter (err:%d)", err);
        return failure_code(*res);
    }
    return 0;
}

// Asks for the channel's state and decodes the answer. The outcome is in *err: 0 for success, -1
// when the request could not be formed or no answer came, 3 or 4 from SendToModule. On failure
// event, enabled and needs_cp are left untouched.
void GetBChannelState(LINE_STRUCT *line, int port, int bchannel, int *enabled, int *needs_cp, EccCallEvent *event,
                      int *err, RES *res)
{
    EccRequest rq(ECCVERB_REQUEST, ECCREQ_BCHANNEL_STATE);
    rq.u16(ECCTAG_CHANNEL_ID, line->dest_addr.mm_bChannel)
        .u16(ECCTAG_PORT_ID, uint32_t(port))
        .u8(ECCTAG_BCHANNEL_ID, uint32_t(bchannel));
    *err = 0;
    if (!rq.ok()) {
        *res = rq.res();
        *err = -1;
        return;
    }
    if (!SendToModule(line, rq.packet(), err)) {
        *res = rq.res();
        if (res->status == ZQ_STATUS_OK)
            tovk_res_set(res, ZQ_STATUS_ERROR, *err == 4 ? APIERR_BADPARAMETER : 0);
        EccTraceLP(line, ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to get b channel state (err:%d)", *err);
        return;
    }
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.facility = TOVK_FAC_ECC;
    w.verb = ECCVERB_EVENT;
    // The answer comes as the state-change event, the same one WFSC_cmd_process decodes, so both
    // go through GetStateChangeInfo.
    w.specifier = ECCEV_BCHANNEL_STATE_CHANGE;
    w.timeout = 0xFFFFFFFFu;
    w.no_hangup = 1;
    w.ignore_data = 1;
    const int r = TovkIntWaitCmd(line, &w);
    *res = w.res;
    if (r != 1) {
        if (res->status == ZQ_STATUS_OK)
            tovk_res_set(res, ZQ_STATUS_TIMEOUT, 0);
        *err = -1;
        return;
    }
    GetStateChangeInfo(line, &w, event, enabled, needs_cp);
}

// Handles one received command and tells the waiter what to do through two flags: *done ends the
// wait, *post_dial asks for the remaining digits to be dialled. Neither flag is cleared here, so
// the caller must set both to 0 first. Commands of other facilities are ignored.
void WFSC_cmd_process(LINE_STRUCT *line, EccCallEvent *event, int *needs_cp, args_packet *pkt, int *done,
                      int *post_dial)
{
    if (pkt->facility != TOVK_FAC_ECC)
        return;
    switch (pkt->specifier) {
    case ECCEV_BCHANNEL_STATE_CHANGE:
    case ECCEV_EVENT_MONITOR_STARTED:
        GetStateChangeInfo(line, pkt, event, nullptr, needs_cp);
        if (event->state == VSMI_OUTGOING_ALERTING && needs_cp != nullptr)
            EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "WFSC_cmd_process: state change %s needsCP %d",
                       GetVsmiEventString(event->state), *needs_cp);
        else
            EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE,
                       "WFSC_cmd_process: BCHANNEL_STATE_CHANGE state change %s", GetVsmiEventString(event->state));
        // This is the one state that does not end the wait.
        if (event->state == VSMI_OUTGOING_PROCEEDING)
            *post_dial = 1;  // dial the digits after '&' and wait on
        else
            *done = 1;
        break;
    case ECCEV_LOOP_CUR_LOST:
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_BASIC, "Call Control Event Received (idle)");
        event->state = VSMI_IDLE;
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_VERBOSE, "WFSC_cmd_process: LOOP_CUR_LOST state change %s",
                   GetVsmiEventString(event->state));
        EccDecodeLoopCurLost(pkt, event);
        *done = 1;
        break;
    case ECCEV_CONNECT:
        // Only a remote answer counts. Both flags are set, so WaitForStateChange dials the
        // remaining digits and then returns; any other connect event leaves the wait running.
        if (ProcessConnectEvent(line, event, nullptr, pkt)) {
            *post_dial = 1;
            *done = 1;
        }
        break;
    case ECCEV_SIP_CALL_ID: {
        EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_BASIC, "Call Control Event Received (sip call id)");
        // The identifier is only stored and the wait goes on. With several such tags the last
        // non-empty one stays.
        args_packet a = *pkt;
        while (TovkIntGetTaggedValues(&a) == 1) {
            if (a.tag_id != ECCTAG_SIP_CALL_ID)
                continue;
            char id[256];
            tag_text(a, id, ECC_MAX_SIP_CALL_ID);
            if (id[0] != '\0')
                std::memcpy(event->outbound_sip_call_id, id, sizeof(id));
        }
        break;
    }
    default:
        break;
    }
}

// Lets a command be handled outside the loop of WaitForStateChange, with the targets taken from
// the context in the line's workspace. WFSC_cmd_process writes through these pointers, so if one
// is null the command is passed over. The result is 0 either way.
int WFSC_cmd_process_callback(LINE_STRUCT *line, args_packet *pkt)
{
    auto *ctx = static_cast<EccWfscContext *>(tovk_cc_ws_of(line)->ecc_data);
    if (ctx != nullptr && ctx->event != nullptr && ctx->needs_cp != nullptr && ctx->done != nullptr &&
        ctx->post_dial != nullptr)
        WFSC_cmd_process(line, ctx->event, ctx->needs_cp, pkt, ctx->done, ctx->post_dial);
    return 0;
}

// Receives packets until a command sets done. Returns 0 for a state change, -1 for a timeout, -2
// for an alert and -3 for other errors, with the details in res.
int WaitForStateChange(LINE_STRUCT *line, int timeout, EccCallEvent *event, int *needs_cp, RES *res)
{
    int done = 0, post_dial = 0;
    int scratch_cp = 0;
    // Gives the handlers a valid place to write even when the caller does not want the value.
    int *ncp = needs_cp != nullptr ? needs_cp : &scratch_cp;
    int result = 0;
    while (done == 0) {
        args_packet pkt;
        std::memset(&pkt, 0, sizeof(pkt));
        // The time applies to each packet and not to the whole wait: with 5000, a packet that does
        // not end the wait starts a new 5000. A negative timeout becomes the largest value.
        pkt.timeout = timeout < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(timeout);
        if (TovkIntReceivePkt(line, &pkt) != 1) {
            *res = pkt.res;
            if (pkt.res.status == ZQ_STATUS_TIMEOUT)
                return -1;
            EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Error receiving data from board");
            return -3;
        }
        // A packet can hold several commands. Each is handled in full before the next is read, and
        // the loop stops after the one that sets done.
        while (done == 0 && TovkIntGetCmdFromPkt(&pkt) > 0) {
            if (TovkIntParseCmd(&pkt) != 0)
                break;  // the rest of the packet cannot be read
            // The event is decoded before the dispatcher gets the command. The decoders walk
            // copies, so the dispatcher still finds all the tags.
            WFSC_cmd_process(line, event, ncp, &pkt, &done, &post_dial);
            // The mode is changed for this one call only and put back before any of the returns
            // below, so the line never leaves with the waiting mode set.
            const int mode = line->Cur_mode;
            line->Cur_mode = kCurModeEccWait;
            (void)TovkIntProcessCmd(line, &pkt);
            line->Cur_mode = mode;
            // A bad status ends the wait only for these three facilities; a failed command of
            // another one is passed over.
            if (pkt.res.status != ZQ_STATUS_OK &&
                (pkt.facility == TOVK_FAC_ECC || pkt.facility == TOVK_FAC_ADMIN || pkt.facility == TOVK_FAC_HOST_CTRL)) {
                *res = pkt.res;
                if (pkt.res.status == ZQ_STATUS_ALERT) {
                    EccTraceLP(line, ECC_TRACE_API, ECC_TRACE_ERROR, "Alert received (host)");
                    return -2;
                }
                return -3;
            }
            // A loop and not a single test, because the dialling gets both flags and may raise
            // post_dial again. The flag is cleared before each call so that only a new request
            // repeats it. It runs even when done is already set, which is how digits are dialled
            // after an answer.
            while (pkt.res.status == ZQ_STATUS_OK && post_dial != 0) {
                post_dial = 0;
                RES pr{};
                process_post_dial_string(line, event, ncp, &done, &post_dial, true, &pr);
                if (pr.status != ZQ_STATUS_OK) {
                    *res = pr;
                    return -3;
                }
            }
        }
    }
    tovk_res_set(res, ZQ_STATUS_OK, 0);
    return result;
}
