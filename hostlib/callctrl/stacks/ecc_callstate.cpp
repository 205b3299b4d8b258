// The generic call state machine of a trunk port: protocol classes turn
// their signalling into CALL_EVENT records, this machine keeps the call and
// B-channel records and tells the monitoring application line what it must
// know (a state change, a disconnect, a remote answer, a flash hook sent, a
// negotiated medium, a SIP Call-ID). Also the port's layer-1 and layer-2
// failures and recoveries, network alarms and errors, and its status
// reports to status monitors.
#include <cstring>

#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_trace.h"
#include "ecc_dchannel.h"

namespace {

// Field types for the packets built below. SendStateChangeEvent adds TOVK_TYPE_SIGNED to kBool
// where it sends a boolean.
constexpr uint32_t kU8 = ECCTYPE_U8, kU16 = ECCTYPE_U16, kU32 = ECCTYPE_U32, kBool = ECCTYPE_BOOL;
// Both values travel as ECCTAG_CP_VALUE in an ECCEV_CONNECT event, so the value tells the receiver
// a remote answer (46) from a fax tone (39).
constexpr uint32_t kCpRemoteAnswer = 46;
constexpr uint32_t kCpFaxAnswerTone = 39;
// Given to DropCall both when another call holds the channel and when the channel itself is set to
// reject.
constexpr uint32_t kCauseBusy = 34;
// How long a call refused on a busy B-channel waits for the network's
// release: beyond Q.931's T305 (30 s) and two T308 (4 s each).
constexpr uint32_t kRefusedReleaseMs = 40000;
constexpr uint32_t kCauseInvalidNumber = 28;
// Written into a channel's idle_cause by Layer1Fail, so the disconnect sent for a lost line
// carries it.
constexpr uint32_t kCauseNoNetwork = 38;
constexpr int32_t kCauseNoRedial = 44;  // requested circuit not available: another try is no better

// The macro drops the number n, so an entry's place is its place in the event list. The lookup by
// code is right as long as that list counts up from 0 without gaps; an entry out of order would
// shift the names in the traces.
const char *const kEventNames[] = {
#define PYRN_NAME(n, name) #name,
    TOVK_VSMI_EVENTS(PYRN_NAME)
#undef PYRN_NAME
};

// The range test comes before the index, so a negative code or one at or past VSMI_EVENT_MAX gives
// a fixed text and does not read outside the table.
const char *event_name(int32_t code)
{
    return code >= 0 && code < VSMI_EVENT_MAX ? kEventNames[code] : "VSMI_INVALID";
}

// Copies a text and always terminates it, cutting what does not fit: with size 4, "12345" becomes
// "123". The size counts the terminator and must be at least 1, since size - 1 would wrap at 0. At
// most size - 1 bytes of src are read, so src needs no terminator within that length, but it must
// not be null.
void set_text(char *dst, size_t size, const char *src)
{
    const size_t n = strnlen(src, size - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// The parts of a DID split: a part of n characters at p, or empty.
void set_part(char *dst, size_t size, const char *p, int n)
{
    // A null pointer or a count of zero or less makes the part empty, so the old text in dst is
    // wiped and not kept.
    size_t len = p != nullptr && n > 0 ? static_cast<size_t>(n) : 0;
    if (len > size - 1)
        len = size - 1;
    // memmove and not memcpy, so a part that overlaps dst would still be copied correctly.
    if (len > 0)
        std::memmove(dst, p, len);
    dst[len] = '\0';
}

}  // namespace

// ---- Dispatch -------------------------------------------------------------------------

void CECC_DChannel::ProcessCallEvent(CALL_EVENT *e)
{
    // The one entry into the handlers below. They fetch the call record again by cref and use it
    // without a null test, so the check made before the switch is what protects them: a handler
    // called by another path needs that check too. Event codes without a case are traced and
    // otherwise ignored.
    call_record *r = GetCallRecord(e->cref);
    // Traced before the record is tested, so an event for an unknown call still leaves a line,
    // with stack reference 0 and B-channel -1.
    TraceMsg(ECC_TRACE_INTERNAL, e->cref, r != nullptr ? r->stack_cref : 0, r != nullptr ? r->bchannel : -1,
             "ProcessCallEvent %s", event_name(e->code));
    if (r == nullptr)
        return;
    switch (e->code) {
    case VSMI_IDLE: Process_Call_Idle(e); break;
    case VSMI_INCOMING_STARTED:
    case VSMI_INCOMING_ALERTING: Process_Call_Incoming(e); break;
    case VSMI_OUTGOING_ALERTING: Process_Call_OutgoingAlerting(e); break;
    case VSMI_ACTIVE: Process_Call_Active(e); break;
    case VSMI_OUTGOING_STARTED: Process_Call_OutgoingStarted(e); break;
    case VSMI_EXTRA_DDI_DIGITS: Process_Call_ExtraDDIDigits(e); break;
    case VSMI_IDLE_GUARD_STARTED: Process_Call_IdleGuardStarted(e); break;
    case IPCC_CP: Process_IPCC_CP(e); break;
    case VSMI_DISCONNECT: Process_Disconnect(e); break;
    case VSMI_OUTGOING_TRANSPORT: Process_Call_OutgoingTransport(e); break;
    case VSMI_OUTGOING_PROCEEDING: Process_Call_OutgoingProceeding(e); break;
    case VSMI_SIP_HEADER:
    case VSMI_PROCEEDING_SIP_HEADER: Process_Call_SIPHeader(e); break;
    case VSMI_DIAL_DONE: Process_Dial_Done(e); break;
    default: break;
    }
}

// AOC and cause of an ending call: the first cause given sticks; a later
// one is replaced in the event by the one kept.
void CECC_DChannel::StoreIdleInfo(CALL_EVENT *e, call_record *, bchannel_record *b)
{
    // Type 0 means the event brings no charge data; what the channel has stored stays.
    if (e->idle.aoc.type != 0)
        std::memcpy(&b->aoc, &e->idle.aoc, sizeof(b->aoc));
    // An idle_cause of 0 stands for "none given yet". Cause, subcause and location are taken
    // together, so they describe the same event.
    if (b->idle_cause == 0) {
        b->idle_cause = static_cast<uint32_t>(e->idle.cause);
        b->idle_subcause = static_cast<uint32_t>(e->idle.subcause);
        b->idle_location = static_cast<uint32_t>(e->idle.location);
    } else {
        // Just the cause is put back into the event. Process_Call_Idle tests it afterwards for
        // redialling: if 16 was kept and the release now says 41, the event reads 16 and the call
        // is not placed again.
        e->idle.cause = static_cast<int32_t>(b->idle_cause);
    }
}

// Ends a call in one of four ways: without a channel the record is simply cleared; a call the
// channel never took goes alone; an unanswered outbound call may be redialled; any other end is
// reported to the line, cleared, and ring detection is armed again if the channel asks for it.
void CECC_DChannel::Process_Call_Idle(CALL_EVENT *e)
{
    call_record *r = GetCallRecord(e->cref);
    bchannel_record *b = GetBChannelRecord(r->bchannel);
    if (b == nullptr) {
        ClearCall(e->cref);
        return;
    }
    if (b->our_cref[0] != e->cref && b->our_cref[1] != e->cref) {
        // A call the channel never took (a second call refused on a busy
        // channel): its end is its record's alone, not the end of the
        // channel's own call, its cause, its DSP channel or its monitoring.
        r->state = VSMI_IDLE;
        // From here the record no longer leads to the channel, which belongs to another call.
        r->bchannel = -1;
        ClearCall(e->cref);
        return;
    }
    // Must come before the redial test and the notification, since the first reads the cause it
    // may replace in the event and the second sends the cause and charge from the channel record.
    StoreIdleInfo(e, r, b);
    b->retry_number = e->idle.retry_number;
    r->stack_cref = -1;
    // Kept in a local because the call record is given back before the redial or the ring
    // detection needs the channel number.
    const int bchannel = r->bchannel;
    // The network released an outbound call before it was answered: one
    // that may be redialled is placed again without telling the line.
    if ((r->state == VSMI_OUTGOING_STARTED || r->state == VSMI_OUTGOING_ALERTING) && b->redial_allowed != 0 &&
        e->idle.cause > 31 && e->idle.cause != kCauseNoRedial && !b->manual_hangup) {
        // Reached for causes above 31 except 44: cause 34 redials, 17 and 44 do not, nor does a
        // call that was hung up by hand. The call is taken off the channel, its timer stopped and
        // its record released first, so that RedialOutbound starts on a channel this call no
        // longer holds.
        r->state = VSMI_IDLE;
        b->ClearOurCRef(e->cref);
        ClearTimer(e->cref);
        ReleaseCallRecord(r);
        RedialOutbound(bchannel);
        return;
    }
    // These settings are read before ClearCall and handed to RearmStaticRingDetect after it, so
    // they survive whatever the clearing does to the channel record.
    const uint32_t dsp = b->dsp_channel;
    const uint8_t fax = b->fax_passthrough, ipv6 = b->ipv6_supported;
    r->state = VSMI_IDLE;
    // The line is told before ClearCall: NotifyLP finds the channel through the call record, and
    // the auto reset in NotifyBChannel counts this call among those still on the channel.
    NotifyLP(e->cref, 1);
    b->redirect_number[0] = '\0';
    b->redir_reason = b->redir_orig_reason = b->redir_counter = 0;
    ClearCall(e->cref);
    if (b->static_rd_action)
        RearmStaticRingDetect(bchannel, dsp, fax, ipv6);
}

// Fills the call record from the event, then decides about the channel: refuse on a busy one, push
// out a call that merely idles on its timer, refuse on a rejecting one, wait for more digits,
// refuse a bad number, or alert and tell the line. The same call may pass twice, first as started
// and then as alerting.
void CECC_DChannel::Process_Call_Incoming(CALL_EVENT *e)
{
    call_record *r = GetCallRecord(e->cref);
    call_info &ci = r->info;
    set_text(ci.called, sizeof(ci.called), e->incoming.called);
    set_text(ci.calling, sizeof(ci.calling), e->incoming.calling);
    set_text(ci.redirecting, sizeof(ci.redirecting), e->incoming.redirecting);
    set_text(ci.called_sub, sizeof(ci.called_sub), e->incoming.called_sub);
    set_text(ci.calling_sub, sizeof(ci.calling_sub), e->incoming.calling_sub);
    set_text(ci.orig_called, sizeof(ci.orig_called), e->incoming.orig_called);
    ci.redirect_reason = static_cast<int32_t>(e->incoming.redirect_reason);
    ci.redirect_orig_reason = static_cast<int32_t>(e->incoming.redirect_orig_reason);
    ci.redirect_counter = static_cast<int32_t>(e->incoming.redirect_counter);
    ci.presentation = e->incoming.presentation;
    ci.screening = e->incoming.screening;
    set_text(ci.name, sizeof(ci.name), e->incoming.name);
    ci.name_char_set = e->incoming.name_char_set;
    set_text(ci.referred_by, sizeof(ci.referred_by), e->incoming.referred_by);
    ci.transport = e->transport;
    ci.fax_media_feature_tag = e->incoming.fax_media_feature_tag;
    set_text(ci.sip_call_id, sizeof(ci.sip_call_id), e->incoming.sip_call_id);
    // Set even if the call is then refused on a busy channel. Such a call never enters the
    // channel's our_cref slots, and that is how Process_Call_Idle later recognises it.
    r->bchannel = e->incoming.bchannel;
    r->stack_cref = e->incoming.stack_cref;
    // The state is the event code itself, so it is one of the two incoming states.
    r->state = e->code;
    r->clearing = false;
    bchannel_record *b = GetBChannelRecord(r->bchannel);
    if (b == nullptr)
        return;
    std::memset(&b->aoc, 0, sizeof(b->aoc));
    int err = 0;
    const int32_t active = b->GetOurCRef(ECC_ACTIVE_CALL);
    const int32_t state = b->GetState();
    // A reference of 0 means no active call. A call that already holds the channel is not a
    // conflict: if call 5 was reported as started and now alerts, active equals 5 and both tests
    // let it through.
    if (active != 0 && active != e->cref && state != VSMI_IDLE_ON_TIMER) {
        // The channel is busy: the new call is refused, the line hears
        // nothing of it. Its record waits for the network's release, under
        // a timer of its own in case the release never comes.
        (void)DropCall(e->cref, kCauseBusy, &err);
        // The two protocol timers add up to 30 + 2 * 4 = 38 s, so 40 s leaves the release 2 s of
        // margin.
        SetTimer(e->cref, kRefusedReleaseMs);
        return;
    }
    if (active != 0 && active != e->cref && state == VSMI_IDLE_ON_TIMER) {
        // The previous call only idled on its timer: it ends now.
        ClearTimer(active);
        // The order matters: the timer is stopped so it cannot fire for a finished call, the state
        // becomes idle before the line is told, and the record is cleared last because the
        // notification still needs it. After that the channel has room for the new call.
        SetCallState(active, VSMI_IDLE);
        NotifyLP(active, 1);
        ClearCall(active);
    }
    if (b->GetOurCRef(ECC_ACTIVE_CALL) == 0)
        b->SetOurCRef(e->cref);
    // Process_Call_Active raises this flag when a call is connected. The new call is on the
    // channel by now, so it is the one dropped, and the line gets no event from this handler.
    if (b->reject) {
        (void)DropCall(b->GetOurCRef(ECC_ACTIVE_CALL), kCauseBusy, &err);
        r->state = VSMI_IDLE;
        return;
    }
    if (e->code == VSMI_INCOMING_STARTED)
        return;  // the protocol reports alerting or further DID digits later
    // Tested once the event is an alerting one, as a started call may still be collecting its
    // digits.
    if (!IsValidDDINumber(ci.called)) {
        (void)DropCall(b->GetOurCRef(ECC_ACTIVE_CALL), kCauseInvalidNumber, &err);
        r->state = VSMI_IDLE;
        return;
    }
    // Copied to the channel only for an accepted call; the events for answer, fax tone and
    // outgoing start read the transport from there, not from the call.
    b->transport = e->transport;
    b->fax_media_feature_tag = e->incoming.fax_media_feature_tag;
    AlertAndSplit(e->cref, r, b);
    b->ring_detection_active = false;
}

// Alerting (unless the port answers locally) and the DID split of an
// incoming call, then its state for the line.
void CECC_DChannel::AlertAndSplit(int32_t cref, call_record *r, bchannel_record *b)
{
    // Must be raised before NotifyLP, as SendStateChangeEvent lowers it when it builds the
    // incoming state event.
    b->incoming_alerting_pending = true;
    const bool post_connect = GetDIDMode() == 1;
    // A failed alerting is traced and nothing more: the split and the notification still follow,
    // so the line learns of the call either way.
    if (!GetDisableAlerting() && !post_connect && !SendAlerting(cref, GetVSMIBChannel(r->bchannel)))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send Alerting, port %d, module 0x%X", int(port_),
                 module_);
    // The split works on copies because its results are written back into the same two fields it
    // was made from.
    char did[kText], calling[kText];
    set_text(did, sizeof(did), r->info.called);
    set_text(calling, sizeof(calling), r->info.calling);
    const char *dnis = nullptr, *ani = nullptr;
    int dnis_size = 0, ani_size = 0;
    (void)GetDDIInfo(did, &dnis, &dnis_size, calling, &ani, &ani_size);
    // The whole numbers give way to their parts. A part the split did not find has size 0 and
    // leaves its field empty, so a missing ani blanks the calling number.
    set_part(r->info.called, sizeof(r->info.called), dnis, dnis_size);
    set_part(r->info.calling, sizeof(r->info.calling), ani, ani_size);
    NotifyLP(cref, 3);
}

// Appends digits that arrive after the call started. Until the event marks the number complete
// nothing is sent to the line; then the call turns to alerting, is split and reported much as in
// AlertAndSplit, with a trace of the split before the notification.
void CECC_DChannel::Process_Call_ExtraDDIDigits(CALL_EVENT *e)
{
    call_record *r = GetCallRecord(e->cref);
    const size_t have = strnlen(r->info.called, sizeof(r->info.called) - 1);
    const size_t more = strnlen(e->ddi.digits, sizeof(e->ddi.digits) - 1);
    if (more > 0) {
        // The called number keeps at most 255 characters.
        const size_t room = sizeof(r->info.called) - 1 - have;
        // With 250 characters stored and 10 arriving, room is 5: five are appended, five dropped
        // and traced.
        const size_t n = more < room ? more : room;
        std::memcpy(r->info.called + have, e->ddi.digits, n);
        r->info.called[have + n] = '\0';
        if (n < more)
            TraceMsg(ECC_TRACE_INTERNAL, e->cref, r->stack_cref, r->bchannel,
                     "Extra DID digits dropped: %d of %d do not fit the called number", int(more - n), int(more));
    }
    // More digits are to come, so the call keeps its state and what was collected so far stays in
    // the called number.
    if (e->ddi.complete == 0)
        return;
    r->state = VSMI_INCOMING_ALERTING;
    bchannel_record *b = GetBChannelRecord(r->bchannel);
    if (b == nullptr)
        return;
    b->incoming_alerting_pending = true;
    // The split overwrites the called number, so the full number is kept for the trace, which
    // shows it beside the dnis cut from it.
    char collected[kText];
    set_text(collected, sizeof(collected), r->info.called);
    // AlertAndSplit sends the state; the trace of the split goes first.
    const bool post_connect = GetDIDMode() == 1;
    if (!GetDisableAlerting() && !post_connect && !SendAlerting(e->cref, GetVSMIBChannel(r->bchannel)))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send Alerting, port %d, module 0x%X", int(port_),
                 module_);
    char calling[kText];
    set_text(calling, sizeof(calling), r->info.calling);
    const char *dnis = nullptr, *ani = nullptr;
    int dnis_size = 0, ani_size = 0;
    (void)GetDDIInfo(collected, &dnis, &dnis_size, calling, &ani, &ani_size);
    set_part(r->info.called, sizeof(r->info.called), dnis, dnis_size);
    set_part(r->info.calling, sizeof(r->info.calling), ani, ani_size);
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "did(%s), dnis(%s), ani(%s)", collected, r->info.called,
             r->info.calling);
    NotifyLP(e->cref, 3);
}

// Records the start of an outbound call without telling the line; the first events go out with a
// later signal such as proceeding or alerting.
void CECC_DChannel::Process_Call_OutgoingStarted(CALL_EVENT *e)
{
    call_record *r = GetCallRecord(e->cref);
    r->state = VSMI_OUTGOING_STARTED;
    r->bchannel = e->outgoing.bchannel;
    set_text(r->remaining_dial, sizeof(r->remaining_dial), e->outgoing.remaining_dial);
    bchannel_record *b = GetBChannelRecord(r->bchannel);
    if (b == nullptr)
        return;
    // The call may already sit in either slot, for instance through AssociateBChannel, and must
    // not be entered a second time.
    if (b->GetOurCRef(ECC_ACTIVE_CALL) != e->cref && b->our_cref[0] != e->cref && b->our_cref[1] != e->cref)
        b->SetOurCRef(e->cref);
    // Read by Process_Call_Idle when the network releases the call before an answer.
    b->redial_allowed = e->outgoing.redial_allowed;
    // Charges of an earlier call must not go out with the end of this one.
    std::memset(&b->aoc, 0, sizeof(b->aoc));
}

// Stores the SIP Call-ID without sending it. The remote answer carries it if one is reported,
// otherwise the disconnect does; each of them blanks it afterwards.
void CECC_DChannel::Process_Call_OutgoingTransport(CALL_EVENT *e)
{
    call_record *r = GetCallRecord(e->cref);
    r->bchannel = e->transport_info.bchannel;
    set_text(r->info.sip_call_id, sizeof(r->info.sip_call_id), e->transport_info.sip_call_id);
    if (bchannel_record *b = GetBChannelRecord(r->bchannel))
        b->transport = e->transport;
}

void CECC_DChannel::Process_Call_OutgoingAlerting(CALL_EVENT *e)
{
    call_record *r = GetCallRecord(e->cref);
    r->state = VSMI_OUTGOING_ALERTING;
    r->clearing = false;
    NotifyLP(e->cref, 3);
}

void CECC_DChannel::Process_Call_OutgoingProceeding(CALL_EVENT *e)
{
    call_record *r = GetCallRecord(e->cref);
    // The state is changed just for the length of the notification, which reads it through the
    // channel. Left at proceeding, a later VSMI_ACTIVE would not count as an answer in
    // Process_Call_Active, and an early release would miss the redial test.
    const int32_t kept = r->state;
    r->state = VSMI_OUTGOING_PROCEEDING;
    NotifyLP(e->cref, 3);
    r->state = kept;
}

void CECC_DChannel::Process_Call_SIPHeader(CALL_EVENT *e)
{
    call_record *r = GetCallRecord(e->cref);
    // A negative length counts as 0 and a long one is cut to the buffer, which bounds both the
    // stored header and the copy in the call record.
    uint32_t len = e->sip.length > 0 ? static_cast<uint32_t>(e->sip.length) : 0;
    if (len > ECC_SIP_HEADER_DATA)
        len = ECC_SIP_HEADER_DATA;
    (void)StoreSipHeader(e->cref, e->sip.data, len, static_cast<uint32_t>(e->sip.flags));
    // SendStateChangeEvent takes the header from these fields, so they must be filled before
    // NotifyLP. They hold the latest header only; the next one overwrites them.
    r->last_sip_length = len;
    r->last_sip_flags = static_cast<uint32_t>(e->sip.flags);
    std::memcpy(r->last_sip_data, e->sip.data, len);
    const int32_t kept = r->state;
    // Lent for the one event: the code selects the case that adds the header data, and the real
    // state returns right after.
    r->state = e->code;
    NotifyLP(e->cref, 3);
    r->state = kept;
}

void CECC_DChannel::Process_Call_Active(CALL_EVENT *e)
{
    call_record *r = GetCallRecord(e->cref);
    // Worked out before the state is overwritten. An outbound call going active is a remote answer
    // (kind 4); an incoming call, or one already active, gives a plain state change (kind 3).
    const bool answered = r->state == VSMI_OUTGOING_ALERTING || r->state == VSMI_OUTGOING_STARTED ||
                          r->state == VSMI_DIAL_DONE;
    r->state = VSMI_ACTIVE;
    NotifyLP(e->cref, answered ? 4 : 3);
    if (bchannel_record *b = GetBChannelRecord(r->bchannel)) {
        // From now on Process_Call_Incoming refuses a new call on this channel with cause 34.
        b->reject = true;
        b->ring_detection_active = false;
    }
}

void CECC_DChannel::Process_Call_IdleGuardStarted(CALL_EVENT *e)
{
    call_record *r = GetCallRecord(e->cref);
    bchannel_record *b = GetBChannelRecord(r->bchannel);
    if (b == nullptr)
        return;
    const uint32_t guard = GetIdleGuardTime();
    // No guard time is set, so the same event is turned into an idle one and dispatched at once.
    // The recursion is one level deep, because the new code leads to Process_Call_Idle.
    if (guard == 0) {
        e->code = VSMI_IDLE;
        ProcessCallEvent(e);
        return;
    }
    // Stored now, so the cause of the real release stays in place when the idle event comes after
    // the guard time.
    StoreIdleInfo(e, r, b);
    r->state = VSMI_IDLE_GUARD_STARTED;
    SetTimer(e->cref, guard);
}

// Tells the line of the disconnect while the call keeps its state and record; the clearing is left
// to the idle event.
void CECC_DChannel::Process_Disconnect(CALL_EVENT *e) { NotifyLP(e->cref, 1); }
// Goes out as a connect event with call progress value 39; neither the call's state nor the
// event's own contents play a part.
void CECC_DChannel::Process_IPCC_CP(CALL_EVENT *e) { NotifyLP(e->cref, 6); }
void CECC_DChannel::Process_Dial_Done(CALL_EVENT *e)
{
    // Process_Call_Active counts this state as an outbound call still waiting for its answer.
    SetCallState(e->cref, VSMI_DIAL_DONE);
    NotifyLP(e->cref, 3);
}

// Returns 0 if the port does no DDI detection. Mode 1 keeps the two incoming paths from sending
// the alerting. The other parameters are fetched because the call returns them together, and are
// then dropped.
int CECC_DChannel::GetDIDMode()
{
    if (!NeedsDDIDetection())
        return 0;
    int mode = 0, format = 0, encoding = 0, dnis_digits = 0, ani_digits = 0;
    char dnis_prefix[64] = "", ani_prefix[64] = "", termination[64] = "";
    GetDDIparametersEx(&mode, &format, &encoding, dnis_prefix, &dnis_digits, ani_prefix, &ani_digits, termination);
    return mode;
}

// ---- Line notification -----------------------------------------------------------------------

void CECC_DChannel::NotifyLP(int32_t cref, int kind)
{
    // The line watches channels, not calls: the event goes to the channel of this call and
    // describes the channel's active call, which with two calls on it need not be this one. A call
    // without a valid channel is passed over silently.
    call_record *r = GetCallRecord(cref);
    if (r != nullptr && IsValidBchan(r->bchannel))
        NotifyBChannel(r->bchannel, kind);
}

// Events of the port reach the line as call-control commands whatever the
// line's own address is: the source is the port session's address with the
// facility byte 18, and the receiver takes the facility from it (as the
// module's replies do).
bool CECC_DChannel::SendTo(m_tovk_addr to, args_packet *pa)
{
    m_tovk_addr from = ecc_session_addr(lp_);
    from.mm_bFacility = TOVK_FAC_ECC;
    return SendPacket(from, to, pa, true, true);
}

// Kind 1 is a disconnect, 2 a command error, 4 a remote answer, 5 a flash hook, 6 a fax tone, 7
// negotiated media; any other, such as the 3 used throughout, is a state change. Failures to build
// or send are traced and not returned to the caller.
void CECC_DChannel::NotifyBChannel(int bchannel, int kind)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    // Without a monitoring address and channel nobody is listening, and nothing is built.
    if (b == nullptr || b->notify_addr.mm_bMachine == 0 || b->notify_channel == 0)
        return;
    const int32_t active = b->GetOurCRef(ECC_ACTIVE_CALL);
    call_record *r = GetCallRecord(active);
    const m_tovk_addr to = b->notify_addr;
    switch (kind) {
    case 1: {
        // The Call-ID goes in an event of its own ahead of the disconnect and before the filter is
        // looked at, so a line that filters disconnects still gets it.
        if (r != nullptr && r->info.sip_call_id[0] != '\0') {
            EccCmd c(TOVK_VERB_EVENT, ECCEV_SIP_CALL_ID);
            c.Text(ECCTAG_SIP_CALL_ID, r->info.sip_call_id, ECC_MAX_SIP_CALL_ID);
            if (!c.ok())
                EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                         "Unable to send sip call id event, unable to form command, port %d, module 0x%X", int(port_),
                         module_);
            else if (!SendTo(to, c.pa()))
                EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                         "Unable to send sip call id event, unable to send packet, port %d, module 0x%X", int(port_),
                         module_);
            // Blanked whether or not the send worked, so it is tried once and a second
            // notification does not repeat it.
            r->info.sip_call_id[0] = '\0';
        }
        // Leaving at this point also passes over the auto reset below, so the monitoring address
        // stays.
        if ((b->event_filter & ECC_FILTER_DISCONNECT) != 0) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                     "NotifyLP suppressed STATUS_DISCONNECT due to filter setting.");
            return;
        }
        EccCmd c(TOVK_VERB_EVENT, ECCEV_LOOP_CUR_LOST);
        c.Int(ECCTAG_BCHANNEL_ID, kU8, uint32_t(bchannel))
            .Int(ECCTAG_IDLE_CAUSE, kU16, b->idle_cause)
            .Int(ECCTAG_IDLE_SUBCAUSE, kU16, b->idle_subcause)
            .Int(ECCTAG_IDLE_CAUSE_LOCATION, kU16, b->idle_location)
            .Int(ECCTAG_AOC_TYPE, kU8, b->aoc.type)
            .Int(ECCTAG_AOC_CURRENCY_MULTI, kU8, b->aoc.currency_multiplier)
            .Int(ECCTAG_AOC_CHARGE, kU32, uint32_t(b->aoc.charge))
            .Int(ECCTAG_RETRY_NUMBER, kU8, b->retry_number);
        // The fields are appended in a chain and checked once at its end.
        if (!c.ok()) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                     "Unable to send Alert(Disconnect), unable to form command, port %d, module 0x%X", int(port_),
                     module_);
            return;
        }
        if (!SendTo(to, c.pa())) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                     "Unable to send Alert(Disconnect), unable to send packet, port %d, module 0x%X", int(port_),
                     module_);
            return;
        }
        // Auto reset: monitoring ends with the channel's last call.
        if (b->auto_reset && (b->our_cref[0] != 0) + (b->our_cref[1] != 0) <= 1) {
            // The ending call still counts, since the line is told before the call is cleared: 1
            // means it was the last and monitoring stops, 2 means another call remains and its
            // events must still arrive. A failed send returns earlier and keeps the address.
            std::memset(&b->notify_addr, 0, sizeof(b->notify_addr));
            b->notify_channel = 0;
        }
        return;
    }
    // Sends two events, the command error and then the channel's state. If the first fails, the
    // flags stay as they were and the second is not sent.
    case 2: {
        EccCmd c(TOVK_VERB_EVENT, ECCEV_COMMAND_ERROR);
        c.Int(ECCTAG_BCHANNEL_ID, kU8, uint32_t(bchannel)).Int(ECCTAG_TRUNK_ID, kU8, 255);
        if (!c.ok()) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                     "Unable to send Alert(AOC), unable to form command, port %d, module 0x%X", int(port_), module_);
            return;
        }
        if (!SendTo(to, c.pa())) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                     "Unable to send Alert(AOC), unable to send packet, port %d, module 0x%X", int(port_), module_);
            return;
        }
        b->alert_flag = true;
        b->alert_kind = 2;
        (void)SendStateChangeEvent(to, bchannel);
        return;
    }
    case 4: {
        // A line that did not ask for remote answers learns of the answer as an ordinary state
        // change.
        if (!b->remote_answer) {
            (void)SendStateChangeEvent(to, bchannel);
            return;
        }
        EccCmd c(TOVK_VERB_EVENT, ECCEV_CONNECT);
        c.Int(ECCTAG_BCHANNEL_ID, kU8, uint32_t(bchannel))
            .Int(ECCTAG_CP_VALUE, kU8, kCpRemoteAnswer)
            .Text(ECCTAG_NAME_IDENT, r != nullptr ? r->info.name : "", ECC_MAX_NAME)
            .Int(ECCTAG_NAME_CHAR_SET, kU32, r != nullptr ? uint32_t(r->info.name_char_set) : 0)
            .Int(ECCTAG_MEDIA_TYPE, kU8, b->media_type)
            .Int(ECCTAG_TRANSPORT_TYPE, kU16, uint32_t(b->transport));
        if (!c.ok()) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                     "Unable to send Alert(Remote Answer), unable to form basic command, port %d, module 0x%X",
                     int(port_), module_);
            return;
        }
        // The Call-ID rides along with the answer and is blanked, so the later disconnect does not
        // send it again.
        if (r != nullptr && r->info.sip_call_id[0] != '\0') {
            c.Text(ECCTAG_SIP_CALL_ID, r->info.sip_call_id, ECC_MAX_SIP_CALL_ID);
            r->info.sip_call_id[0] = '\0';
        }
        if (r != nullptr && r->info.connected[0] != '\0')
            c.Text(ECCTAG_CONNECTED_NUM, r->info.connected, ECC_MAX_CONNECTED_NUM)
                .Int(ECCTAG_CONNECTED_NUM_TYPE, kU8, r->info.connected_type)
                .Int(ECCTAG_CONNECTED_NUM_PLAN, kU8, r->info.connected_plan)
                .Int(ECCTAG_CONNECTED_NUM_PRESENTATION, kU8, r->info.connected_presentation)
                .Int(ECCTAG_CONNECTED_NUM_SCREENING, kU8, r->info.connected_screening);
        // Checked again because fields were added after the first check.
        if (!c.ok()) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                     "Unable to send Alert(Remote Answer), unable to form connected command, port %d, module 0x%X",
                     int(port_), module_);
            return;
        }
        if (!SendTo(to, c.pa()))
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                     "Unable to send Alert(Remote Answer), unable to send packet, port %d, module 0x%X", int(port_),
                     module_);
        return;
    }
    case 5:
    case 6:
    case 7: {
        // Texts for the traces, indexed by kind - 5, so kind 6 picks "CED". A new kind in this
        // group needs its entry in the same order.
        static const char *const what[] = {"Flash Hook Sent", "CED", "Media Negotiated"};
        const char *name = what[kind - 5];
        EccCmd c(TOVK_VERB_EVENT, kind == 5 ? ECCEV_FLASH_HOOK_SENT : kind == 6 ? ECCEV_CONNECT : ECCEV_MEDIA_NEGOTIATED);
        c.Int(ECCTAG_BCHANNEL_ID, kU8, uint32_t(bchannel));
        if (kind == 6)
            c.Int(ECCTAG_CP_VALUE, kU8, kCpFaxAnswerTone).Int(ECCTAG_TRANSPORT_TYPE, kU16, uint32_t(b->transport));
        else if (kind == 7)
            c.Int(ECCTAG_MEDIA_TYPE, kU8, b->media_type);
        if (!c.ok()) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send %s, unable to form command, port %d, module 0x%X",
                     name, int(port_), module_);
            return;
        }
        if (!SendTo(to, c.pa()))
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send %s, unable to send packet, port %d, module 0x%X",
                     name, int(port_), module_);
        return;
    }
    default: (void)SendStateChangeEvent(to, bchannel); return;
    }
}

// Sends the fields common to all states and then those the current state calls for. The state is
// read when the event is built, which is why handlers can lend a call a state for one
// notification. Returns false if the event could not be built or sent, after tracing it.
bool CECC_DChannel::SendStateChangeEvent(m_tovk_addr to, int bchannel)
{
    bchannel_record *b = GetBChannelRecord(bchannel);
    const int32_t state = GetBChannelState(bchannel);
    const int32_t active = b != nullptr ? b->GetOurCRef(ECC_ACTIVE_CALL) : 0;
    EccCmd c(TOVK_VERB_EVENT, ECCEV_BCHANNEL_STATE_CHANGE);
    c.Int(ECCTAG_BCHANNEL_ID, kU8, uint32_t(bchannel))
        .Int(ECCTAG_BCHANNEL_STATE, kU8, uint32_t(state))
        .Int(ECCTAG_BCHANNEL_ENABLED, kBool | TOVK_TYPE_SIGNED, b != nullptr && b->IncomingEnabled() ? 1 : 0)
        .Int(ECCTAG_NEEDS_CALL_PROGRESS, kU8, uint32_t(NeedsCallProgressAnalysis(bchannel)))
        .Int(ECCTAG_CALLS_ON_HOLD, kU32, b != nullptr ? uint32_t(b->calls_on_hold) : 0);
    if (b != nullptr) {
        switch (state) {
        // The cause comes from the channel record and not from a call, so it can be sent when the
        // channel has no call.
        case VSMI_IDLE:
        case VSMI_OUT_OF_SERVICE:
            c.Int(ECCTAG_IDLE_CAUSE, kU16, b->idle_cause)
                .Int(ECCTAG_IDLE_CAUSE_LOCATION, kU16, b->idle_location)
                .Int(ECCTAG_AOC_TYPE, kU8, b->aoc.type)
                .Int(ECCTAG_AOC_CURRENCY_MULTI, kU8, b->aoc.currency_multiplier)
                .Int(ECCTAG_AOC_CHARGE, kU32, uint32_t(b->aoc.charge));
            break;
        case VSMI_INCOMING_STARTED:
        case VSMI_INCOMING_ALERTING: {
            call_record *r = GetCallRecord(active);
            // The first incoming event that finds a Call-ID takes it along; once blanked, it is
            // not sent by the disconnect either.
            if (r != nullptr && r->info.sip_call_id[0] != '\0') {
                c.Text(ECCTAG_SIP_CALL_ID, r->info.sip_call_id, ECC_MAX_SIP_CALL_ID);
                r->info.sip_call_id[0] = '\0';
            }
            b->incoming_alerting_pending = false;
            // This leaves the switch, not the method: the event still goes out with the common
            // fields alone.
            if (r == nullptr) {
                EccTrace(ECC_TRACE_L4L3, ECC_TRACE_ERROR, "Unable to find call record cref:0x%X", active);
                break;
            }
            const call_info &i = r->info;
            c.Text(ECCTAG_CALLED_PARTY, i.called, ECC_MAX_NUMBER)
                .Text(ECCTAG_CALLING_PARTY, i.calling, ECC_MAX_NUMBER)
                .Text(ECCTAG_ORIGINAL_PARTY, i.orig_called, ECC_MAX_NUMBER)
                .Text(ECCTAG_REDIRECT_PARTY, i.redirecting, ECC_MAX_NUMBER)
                .Text(ECCTAG_CALLED_PARTY_SUB_ADDR, i.called_sub, ECC_MAX_NUMBER)
                .Text(ECCTAG_CALLING_PARTY_SUB_ADDR, i.calling_sub, ECC_MAX_NUMBER)
                .Int(ECCTAG_PRESENTATION, kU8, i.presentation)
                .Int(ECCTAG_SCREENING, kU8, i.screening)
                .Int(ECCTAG_REDIRECT_COUNTER, kU8, uint32_t(i.redirect_counter))
                .Int(ECCTAG_REDIRECT_ORIGINAL_REASON, kU8, uint32_t(i.redirect_orig_reason))
                .Int(ECCTAG_REDIRECT_REASON, kU8, uint32_t(i.redirect_reason))
                .Text(ECCTAG_NAME_IDENT, i.name, ECC_MAX_NAME)
                .Int(ECCTAG_NAME_CHAR_SET, kU32, uint32_t(i.name_char_set))
                .Text(ECCTAG_REFERRED_ID, i.referred_by, ECC_MAX_REFERRED_ID)
                .Int(ECCTAG_TRANSPORT_TYPE, kU16, uint32_t(i.transport))
                .Int(ECCTAG_FAX_MEDIA_FEATURE_TAG, ECCTYPE_I16, uint32_t(i.fax_media_feature_tag));
            break;
        }
        case VSMI_OUTGOING_STARTED: c.Int(ECCTAG_TRANSPORT_TYPE, kU16, uint32_t(b->transport)); break;
        case VSMI_SIP_HEADER:
        case VSMI_PROCEEDING_SIP_HEADER: {
            call_record *r = GetCallRecord(active);
            // The length was limited to the buffer when Process_Call_SIPHeader stored it, so it
            // can serve as the byte count.
            if (r != nullptr)
                c.Int(ECCTAG_SIP_HEADER_DATA_LEN, kU16, r->last_sip_length)
                    .Int(ECCTAG_SIP_HEADER_DATA_FLAGS, kU16, r->last_sip_flags)
                    .Bytes(ECCTAG_SIP_HEADER_DATA, r->last_sip_data, r->last_sip_length);
            break;
        }
        default: break;
        }
    }
    if (!c.ok() || !SendTo(to, c.pa())) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Unable to send status request, unable to send command, port %d, module 0x%X", int(port_), module_);
        return false;
    }
    return true;
}

void CECC_DChannel::SendFlashHookSent(int32_t cref)
{
    // NotifyLP would pass over an unknown call silently; testing first leaves a trace of it.
    if (GetCallRecord(cref) == nullptr) {
        EccTrace(ECC_TRACE_L4L3, ECC_TRACE_ERROR, "Unable to find call record cref:0x%X", cref);
        return;
    }
    NotifyLP(cref, 5);
}

void CECC_DChannel::SetNeedsCallProgress(int32_t cref, int32_t value)
{
    call_record *r = GetCallRecord(cref);
    if (r == nullptr)
        return;
    // The state event carries the call progress need, so an alerting outbound call is reported
    // again when the value changes. In other states the value is just stored, and setting the same
    // value sends nothing.
    const bool changed = r->needs_call_progress != value;
    r->needs_call_progress = value;
    if (changed && r->state == VSMI_OUTGOING_ALERTING)
        NotifyLP(cref, 3);
}

// Puts a known call on a channel in the idle state, before any signalling has moved it on. An
// unknown reference changes nothing.
void CECC_DChannel::AssociateBChannel(int32_t cref, int bchannel)
{
    call_record *r = GetCallRecord(cref);
    if (r == nullptr)
        return;
    r->state = VSMI_IDLE;
    r->bchannel = bchannel;
    if (bchannel_record *b = GetBChannelRecord(bchannel))
        b->SetOurCRef(cref);
}

void CECC_DChannel::DisassociateBChannel(int32_t cref, int bchannel)
{
    call_record *r = GetCallRecord(cref);
    // A call that has meanwhile moved to another channel is left alone, so a late request cannot
    // detach it from its new one.
    if (r == nullptr || r->bchannel != bchannel)
        return;
    r->bchannel = -1;
    if (bchannel_record *b = GetBChannelRecord(bchannel))
        b->ClearOurCRef(cref);
}

// Frees a channel for an outgoing call if its active call is no more than an idle record. It
// refuses, with false, when that call is in another state, is clearing or belongs to another
// channel, or when a call is held.
bool CECC_DChannel::ReleaseCallerIdRecord(int bchannel)
{
    // The channel records are indexed directly below, so the number must be checked first.
    if (!IsValidBchan(bchannel))
        return false;
    const int32_t c = bchans_[bchannel].GetOurCRef(ECC_ACTIVE_CALL);
    const call_record *r = GetCallRecord(c);
    if (r == nullptr || !r->in_use || r->state != VSMI_IDLE || r->clearing || r->bchannel != bchannel ||
        bchans_[bchannel].GetOurCRef(ECC_HELD_CALL) != 0)
        return false;
    // Traced before the clearing, while the reference still leads to its record.
    TraceMsg(ECC_TRACE_INTERNAL, c, GetVSMICref(c), bchannel,
             "Caller id record released for an outgoing call on the B-channel");
    ClearCall(c);
    return true;
}

// ---- Layers 1 and 2 ---------------------------------------------------------------------------

void CECC_DChannel::Layer1Fail()
{
    // Every B-channel's state is kept in its record (an IP port has up to
    // 1,024): after the change they all read out of service.
    const int n = bchan_count_;
    // Taken before Layer1 changes the flag; the loop further down needs to know which channels
    // were in use.
    for (int i = 0; i < n; ++i)
        bchans_[i].state_before_layer1 = GetBChannelState(i);
    Layer1(false);
    // The pair -1, -1 reports layer 1 of the whole port, while the layer 2 methods pass a range of
    // channels.
    if (parent_ != nullptr)
        parent_->UpdatePortStatus(static_cast<int>(port_), -1, -1, 0);
    for (int i = 0; i < n; ++i) {
        const int32_t s = bchans_[i].state_before_layer1;
        // An idle channel has no call to lose and one out of service was down already, so neither
        // gets a disconnect.
        if (s == VSMI_IDLE || s == VSMI_OUT_OF_SERVICE)
            continue;
        // Replaces any earlier cause, because the notification sends whatever the channel record
        // holds. The calls are cleared after the loop, so their Call-IDs can still be sent.
        bchans_[i].idle_cause = kCauseNoNetwork;
        NotifyBChannel(i, 1);
    }
    ClearAllCalls();
    NotifyLayer1Fail();
}

void CECC_DChannel::Layer1Recover()
{
    const int n = bchan_count_;
    // Overwrites what Layer1Fail stored: now it is the state just before the recovery, so channels
    // that read out of service are reported below as changed.
    for (int i = 0; i < n; ++i)
        bchans_[i].state_before_layer1 = GetBChannelState(i);
    Layer1(true);
    if (parent_ != nullptr)
        parent_->UpdatePortStatus(static_cast<int>(port_), -1, -1, 1);
    NotifyLayer1Recover();
    for (int i = 0; i < n; ++i) {
        // An outbound call held back for service is completed instead of reported, provided layer
        // 2 is up as well. If it is not, Layer2Recover completes the call later.
        if (bchans_[i].OutboundWaitForService() && bchans_[i].layer2)
            CompleteDelayedMakeCallRequest(i);
        else if (bchans_[i].state_before_layer1 != VSMI_IDLE)
            NotifyBChannel(i, 3);
    }
}

void CECC_DChannel::Layer2Fail(int bchannel)
{
    // A negative number means the whole port: with 30 channels, -1 gives the range 0 to 29, and 7
    // gives 7 to 7. Both ends are checked before any record is touched.
    const int first = bchannel < 0 ? 0 : bchannel, last = bchannel < 0 ? bchan_count_ - 1 : bchannel;
    if (!IsValidBchan(first) || !IsValidBchan(last))
        return;
    if (parent_ != nullptr)
        parent_->UpdatePortStatus(static_cast<int>(port_), first, last, 0);
    for (int i = first; i <= last; ++i) {
        // Read on both sides of the flag change, so a channel whose visible state stays the same,
        // for instance because it was down already, is not reported twice.
        const int32_t before = GetBChannelState(i);
        bchans_[i].layer2 = false;
        if (GetBChannelState(i) != before)
            NotifyBChannel(i, 1);
        // An outbound call waiting for service must survive the failure; resetting its channel
        // would lose the request that the recovery is to complete.
        if (!bchans_[i].OutboundWaitForService())
            ResetBChannel(i);
    }
}

void CECC_DChannel::Layer2Recover(int bchannel)
{
    const int first = bchannel < 0 ? 0 : bchannel, last = bchannel < 0 ? bchan_count_ - 1 : bchannel;
    if (!IsValidBchan(first) || !IsValidBchan(last))
        return;
    if (parent_ != nullptr)
        parent_->UpdatePortStatus(static_cast<int>(port_), first, last, 1);
    for (int i = first; i <= last; ++i) {
        const int32_t before = GetBChannelState(i);
        bchans_[i].layer2 = true;
        // Needs both layers. Layer1Recover makes the matching test, so whichever layer returns
        // last completes the waiting call.
        if (bchans_[i].OutboundWaitForService() && layer1_) {
            CompleteDelayedMakeCallRequest(i);
        } else if (GetBChannelState(i) != before) {
            NotifyBChannel(i, 3);
            // A call can still be waiting at this point if layer 1 is down; its channel is not
            // reset.
            if (!bchans_[i].OutboundWaitForService())
                ResetBChannel(i);
        }
    }
}

// Reports layer 1 once for the port and layer 2 in runs of neighbouring channels with the same
// value. For up, up, down, up it sends 0 to 1 up, 2 to 2 down and 3 to 3 up.
void CECC_DChannel::SendStatusUpdate()
{
    if (parent_ == nullptr)
        return;
    parent_->UpdatePortStatus(static_cast<int>(port_), -1, -1, layer1_ ? 1 : 0);
    int start = 0;
    // Runs one step past the last channel to send the final run; the bound is tested before the
    // record is read, so nothing beyond the array is touched.
    for (int i = 1; i <= bchan_count_; ++i) {
        if (i < bchan_count_ && bchans_[i].layer2 == bchans_[start].layer2)
            continue;
        parent_->UpdatePortStatus(static_cast<int>(port_), start, i - 1, bchans_[start].layer2 ? 1 : 0);
        start = i;
    }
}

// Code 1 clears all alarms, and codes 2 to 4 add bits 0 to 2 to those already set: 2 followed by 4
// gives 1 | 4 = 5. An unknown code is traced and leaves the mask alone.
void CECC_DChannel::SetNetworkAlarm(uint32_t code)
{
    if (code == 1)
        network_alarm_ = 0;
    else if (code >= 2 && code <= 4)
        network_alarm_ = static_cast<uint8_t>(network_alarm_ | (1u << (code - 2)));
    else
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unknown network alarm 0x%X, port %d, module 0x%X", code,
                 int(port_), module_);
}

// Works like the alarms with a wider range: codes 2 to 11 set bits 0 to 9, so 11 sets 0x200.
// Errors add up until code 1 clears them.
void CECC_DChannel::SetNetworkError(uint32_t code)
{
    if (code == 1)
        network_error_ = 0;
    else if (code >= 2 && code <= 11)
        network_error_ |= 1u << (code - 2);
    else
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, "Unknown network error 0x%X, port %d, module 0x%X", code,
                 int(port_), module_);
}
