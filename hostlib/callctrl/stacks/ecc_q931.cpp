// Q.931 call control over the board's ISDN stack: the requests of the
// application as layer-4 messages, the stack's layer-3 messages as call
// events of the generic state machine.
#include "ecc_q931.h"

#include <cstring>

#include "config.h"
#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_trace.h"

namespace {

constexpr int kDialOverlap = 2;   // overlap sending: digits remain for INFO messages
constexpr int kDialDone = 5;
constexpr size_t kFirstMessageRoom = 24;  // digits of the called number in a call request
constexpr size_t kCallingRoom = 24;
constexpr uint32_t kBearer64kData = 8;
constexpr uint8_t kCauseNoChannel = 6;       // channel unacceptable
constexpr uint8_t kCauseNoCircuit = 34;      // no circuit/channel available
constexpr uint8_t kCauseIncompatible = 88;   // incompatible destination
constexpr int32_t kCauseOutOfOrder = 38;     // network out of order
constexpr int32_t kCauseNotAvailable = 44;   // requested circuit/channel not available
constexpr int32_t kCauseJateRejected = 1003; // the board's JATE redial restriction refused the call
constexpr int32_t kBChannelOutOfService = 7;
constexpr TransferVariant kVariantNtt = 4, kVariantNttMp = 5, kVariantRlt = 7;

// The characters a called number may carry to the network.
bool dialable(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'd') || (c >= 'A' && c <= 'D') || c == '*' || c == '#';
}

void copy_text(char *dst, size_t size, const char *src)
{
    const size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
    if (n > 0)
        std::memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------------------------

L4_to_L3_struct CECC_Q931::NewMessage(uint8_t type, int32_t l4_ref, int32_t l3_ref)
{
    L4_to_L3_struct m;
    std::memset(&m, 0, sizeof(m));
    m.hdr.interface_id = interface_id_;
    m.hdr.message_type = type;
    m.hdr.l4_ref = static_cast<uint16_t>(l4_ref);
    m.hdr.l3_ref = static_cast<uint16_t>(l3_ref);
    return m;
}

void CECC_Q931::RaiseSimple(int32_t code, int32_t cref)
{
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = code;
    e.cref = cref;
    ProcessCallEvent(&e);
}

int32_t CECC_Q931::FindCall(const L3_to_L4_struct *m, bool held, bool store, bool trace)
{
    const int32_t l3 = m->hdr.l3_ref, l4 = m->hdr.l4_ref;
    int32_t c = l3 != 0 ? GetOurCref(l3, ECC_ACTIVE_CALL) : 0;
    if (c == 0 && held && l3 != 0)
        c = GetOurCref(l3, ECC_HELD_CALL);
    if (c == 0 && CallOfL4Ref(l4, l3) != 0) {
        c = l4;
        // How an outgoing call learns the board's reference, once: a call
        // that has one already is another reference's call (CallOfL4Ref
        // refused it), and taking this one would leave its own naming
        // nothing.
        if (store && l3 != 0 && GetVSMICref(c) == -1)
            SetVSMICref(c, l3);
    }
    if (c == 0 && trace)
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to find call record, port %d, module %X", int(port_),
                 module_);
    return c;
}

void CECC_Q931::ClearingCause(const L3_to_L4_struct *m, int32_t cref, int32_t *cause, int32_t *location)
{
    const int b = GetBChannel(cref);
    if (IsValidBchan(b) && GetBChannelState(b) == kBChannelOutOfService) {
        *cause = kCauseOutOfOrder;
        *location = 0;
    } else {
        *cause = m->clearing.cause;
        *location = m->clearing.cause_location;
    }
}

void CECC_Q931::TransferCompleted(int32_t cref)
{
    if (!GetWaitForTransferComplete(cref))
        return;
    SetWaitForTransferComplete(cref, false);
    EccCmd c(TOVK_VERB_EVENT, ECCEV_TRANSFER_COMPLETED);
    if (!c.ok() || !SendEccEvent(GetBChannel(cref), c.pa()))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send transfer complete, port %d, module %X",
                 int(port_), module_);
}

void CECC_Q931::StoreCallId(const L3_to_L4_struct *m, int32_t cref, const char *what)
{
    if (GetTransferVariant() != kVariantRlt)
        return;
    const EccL3Text id = EccCallId(m);
    if (id.length == 0)
        return;
    const uint8_t *b = m->clearing.call_id.bytes;
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC,
             "%s sets CallID, port %d, module %X, len %d , call_id[0-3] %02d %02d %02d %02d", what, int(port_),
             module_, int(id.length), b[1], b[2], b[3], b[4]);
    SetCallIdStr(cref, &m->clearing.call_id);
}

void CECC_Q931::RejectSetup(const L3_to_L4_struct *m, uint8_t cause, const char *why)
{
    L4_to_L3_struct r = NewMessage(L4L3mCLEAR_REQUEST, 0, m->hdr.l3_ref);
    r.clear.byte8 = 0;
    r.clear.cause = cause;
    TraceMsg(ECC_TRACE_INTERNAL, 0, m->hdr.l3_ref, 0, "%s", why);
    (void)SendVSMIMsg(&r);
}

// ---- Initialisation and the protocol ---------------------------------------------------------

// The line's user configuration is read once: later changes of the line's
// country do not reach the port.
void CECC_Q931::InitialiseProtocol()
{
    interface_id_ = static_cast<uint8_t>(2 * (port_ - 1));
    country_ = lp_ != nullptr ? pyrn::config::of(lp_).country_code : test_country_;
}

void CECC_Q931::EnableProtocol()
{
    if (InService())
        return;
    L4_to_L3_struct m = NewMessage(L4L3mENABLE_PROTOCOL, 0, 0);
    FillEnableProtocol(&m);
    if (SendVSMIMsg(&m))
        SetInService();
}

void CECC_Q931::DisableProtocol()
{
    if (!InService())
        return;
    L4_to_L3_struct m = NewMessage(L4L3mDISABLE_PROTOCOL, 0, 0);
    if (SendVSMIMsg(&m))
        SetOutOfService();
}

void CECC_Q931::NotifyLayer1Fail() { DisableProtocol(); }
void CECC_Q931::NotifyLayer1Recover() { EnableProtocol(); }

uint8_t CECC_Q931::GetJateRestriction()
{
    if (country_ != kJapan)
        return 2;
    return parent_ != nullptr ? static_cast<uint8_t>(parent_->GetJATESettings().redial_restriction) : 0;
}

void CECC_Q931::Restart(int bchannel)
{
    if (!IsValidBchan(bchannel))
        return;  // no channel of the port: nothing to restart
    const int64_t count = config_.fractional_channel_count;
    if (count != -1) {
        const int64_t start = config_.fractional_start_channel;
        if (bchannel < start || bchannel > start + count - 1)
            return;
    }
    L4_to_L3_struct m = NewMessage(L4L3mRESTART, 0, 0);
    m.at12.bchannel = static_cast<uint8_t>(GetVSMIBChannel(bchannel));
    m.at12.ff13 = 0xFF;
    (void)SendVSMIMsg(&m);
}

// ---- Outgoing calls ------------------------------------------------------------------------------

bool CECC_Q931::MakeCall(int32_t *cref, int bchannel, const char *called, const char *calling, uint8_t presentation,
                         uint8_t screening, bool flag, bool enquiry, int32_t call_type, int32_t ie_count,
                         int32_t ie_length, const uint8_t *ie_data, int *err, const NAME_INFO *, uint8_t ovr_calling_plan,
                         uint8_t ovr_calling_type, uint8_t ovr_called_plan, uint8_t ovr_called_type, uint32_t)
{
    int dummy = 0;
    int &error = err != nullptr ? *err : dummy;
    error = 0;
    if (!GetLayer1()) {
        error = 1;
        return false;
    }
    // Only what a network takes as digits, in order.
    char number[kText];
    size_t len = 0;
    for (const char *p = called != nullptr ? called : ""; *p != '\0' && len < kText - 1; ++p)
        if (dialable(*p))
            number[len++] = *p;
    number[len] = '\0';

    Q931OutboundInfo info;
    GetOutboundCallInfo(&info);
    size_t max = info.max_digits > 0 ? static_cast<size_t>(info.max_digits) : 0;
    if (!info.overlap)
        max = kFirstMessageRoom;
    // The call request has room for 24 called digits: a larger first-message
    // maximum would announce digits the message cannot hold.
    if (max > kFirstMessageRoom)
        max = kFirstMessageRoom;
    const size_t calling_len = calling != nullptr ? strnlen(calling, kText) : 0;
    if (calling_len > kCallingRoom || (!info.overlap && len > kFirstMessageRoom)) {
        error = 2;
        return false;
    }
    (void)ReleaseCallerIdRecord(bchannel);
    const int32_t c = GetNewCall();
    if (c == 0) {
        error = 7;
        return false;
    }

    L4_to_L3_struct m = NewMessage(L4L3mCALL_REQUEST, c, 0);
    L4L3CallRequest &q = m.call;
    q.preference = info.preference;
    q.bchannel = static_cast<uint8_t>(GetVSMIBChannel(bchannel));
    q.ff15 = 0xFF;
    q.nsf = GetNSF();
    if (enquiry) {
        q.enquiry = 1;
        if (GetTransferVariant() == kVariantRlt)
            q.rlt_enquiry = 1;
    }
    if (info.presentation != 255)
        presentation = static_cast<uint8_t>(info.presentation);
    if (info.screening != 255)
        screening = static_cast<uint8_t>(info.screening);
    // An override with bit 7 set carries its value in the low bits.
    auto pick = [](uint8_t ovr, int32_t port_value) {
        return static_cast<uint8_t>(((ovr & 0x80) != 0 ? ovr - 128 : port_value) & 0x0F);
    };
    q.calling_presentation = presentation & 0x0F;
    q.calling_screening = screening & 0x0F;
    q.calling_plan = pick(ovr_calling_plan, info.numbering_plan);
    q.calling_type = pick(ovr_calling_type, info.numbering_type);
    q.called_plan = pick(ovr_called_plan, info.numbering_plan);
    q.called_type = pick(ovr_called_type, info.numbering_type);

    if (call_type == 0)
        call_type = info.call_type;
    uint8_t redial = 0;
    if (call_type == 99) {  // automatic: a modem call that may be placed again
        call_type = 2;
        redial = 1;
    } else if (call_type == 100) {
        call_type = 1;
    }
    if (GetPcmLaw() == 0)
        q.bearer = call_type == 1 ? 0x20000 : 0x40000;
    else
        q.bearer = call_type == 1 ? 1 : 2;

    const bool en_bloc = flag && len <= max;
    const size_t first = len < max ? len : max;
    q.called_count = static_cast<uint16_t>(first);
    std::memcpy(q.called, number, first);

    const char *from = calling != nullptr && calling[0] != '\0' ? calling : GetDefaultCallerID(bchannel);
    const size_t from_len = from != nullptr ? strnlen(from, kCallingRoom) : 0;
    q.calling_count = static_cast<uint16_t>(from_len);
    if (from_len > 0)
        std::memcpy(q.calling, from, from_len);

    size_t ie_at = 0;
    if (en_bloc && info.sending_complete && country_ != kJapan) {
        q.ie_count = 1;
        q.ie_data[0] = 0xA1;
        q.ie_data[1] = 0;
        ie_at = 2;
    }
    if (ie_count != 0 && ie_length > 0 && ie_data != nullptr) {
        size_t n = static_cast<size_t>(ie_length);
        if (n > sizeof(q.ie_data) - ie_at)
            n = sizeof(q.ie_data) - ie_at;
        q.ie_count = static_cast<uint8_t>(q.ie_count + ie_count);
        std::memcpy(q.ie_data + ie_at, ie_data, n);
    }
    if (!SendVSMIMsg(&m)) {
        ClearCall(c);
        error = 3;
        return false;
    }

    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = VSMI_OUTGOING_STARTED;
    e.cref = c;
    e.outgoing.bchannel = bchannel;
    e.outgoing.redial_allowed = redial;
    if (!en_bloc)
        copy_text(e.outgoing.remaining_dial, sizeof(e.outgoing.remaining_dial), number + first);
    ProcessCallEvent(&e);
    if (cref != nullptr)
        *cref = c;
    if (!en_bloc)
        SetDialState(c, kDialOverlap);
    else
        RaiseSimple(VSMI_DIAL_DONE, c);
    return true;
}

void CECC_Q931::Process_L3L4mSETUP_ACK(L3_to_L4_struct *msg)
{
    const int32_t c = FindCall(msg, false, true);
    if (c == 0 || GetCallState(c) != VSMI_OUTGOING_STARTED || GetDialState(c) != kDialOverlap)
        return;
    if (IsClearing(c)) {
        // Our clearing is out: the rest of the number is not sent.
        SetDialState(c, kDialDone);
        TraceMsg(ECC_TRACE_INTERNAL, c, GetVSMICref(c), GetBChannel(c),
                 "SETUP ACK of a call being cleared, no digits sent");
        return;
    }
    Q931OutboundInfo info;
    GetOutboundCallInfo(&info);
    const char *rest = GetRemainingDialstring(c);
    if (rest == nullptr)
        return;
    // A maximum of 0 would never finish: the rest then goes in one message.
    size_t max = info.max_digits > 0 ? static_cast<size_t>(info.max_digits) : kText;
    size_t at = 0;
    const size_t total = strnlen(rest, kText - 1);
    while (GetDialState(c) == kDialOverlap) {
        const size_t left = total - at;
        SetDialState(c, max < left ? kDialOverlap : kDialDone);
        const bool last = GetDialState(c) == kDialDone;
        const size_t n = last ? left : max;
        L4_to_L3_struct m = NewMessage(L4L3mINFO_REQUEST, c, GetVSMICref(c));
        m.info.sending_complete = last ? 1 : 0;
        m.info.digit_count = static_cast<uint16_t>(n);
        std::memcpy(m.info.digits, rest + at, n);
        if (!SendVSMIMsg(&m))
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send overlapped digit request, port %d, module %X",
                     int(port_), module_);
        at += n;
    }
    RaiseSimple(VSMI_DIAL_DONE, c);
}

void CECC_Q931::Process_L3L4mCALL_PROCEEDING(L3_to_L4_struct *m)
{
    const int32_t c = FindCall(m, false, true);
    if (c != 0)
        RaiseSimple(VSMI_OUTGOING_ALERTING, c);
}

void CECC_Q931::Process_L3L4mALERTING(L3_to_L4_struct *m)
{
    const int32_t c = FindCall(m, false, true);
    if (c == 0)
        return;
    StoreCallId(m, c, "ALERTING");
    RaiseSimple(VSMI_OUTGOING_ALERTING, c);
}

// Progress description 1 (not end-to-end ISDN) and 8 (in-band information
// now available): the call's progress is to be heard on the B-channel.
void CECC_Q931::Process_L3L4mPROGRESS(L3_to_L4_struct *m)
{
    const int32_t c = FindCall(m, false, true);
    if (c == 0)
        return;
    StoreCallId(m, c, "PROGRESS");
    if (m->clearing.cause == 1 || m->clearing.cause == 8)
        SetNeedsCallProgress(c, 1);
}

// CONNECT of the far end, and CONN_ACK_IND acknowledging ours.
void CECC_Q931::Process_L3L4mCONNECT(L3_to_L4_struct *m)
{
    const int32_t c = m->hdr.l3_ref != 0 ? GetOurCref(m->hdr.l3_ref, ECC_ACTIVE_CALL) : 0;
    if (c == 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to find call record, port %d, module %X", int(port_),
                 module_);
        return;
    }
    ClearTimer(c);
    RaiseSimple(VSMI_ACTIVE, c);
}

// ---- Incoming calls ---------------------------------------------------------------------------------

void CECC_Q931::Process_L3L4mSETUP_IND(L3_to_L4_struct *m)
{
    if (m->setup.call_type == kBearer64kData) {
        RejectSetup(m, kCauseIncompatible, "Rejecting 64K data call");
        return;
    }
    const int b = GetLogicalBChannel(static_cast<int>(m->hdr.bchannel));
    if (!IsValidBchan(b)) {
        RejectSetup(m, kCauseNoChannel, "Rejecting call due to invalid B channel");
        return;
    }
    int32_t c = m->hdr.l3_ref != 0 ? GetOurCref(m->hdr.l3_ref, ECC_ACTIVE_CALL) : 0;
    if (c != 0 && GetCallState(c) != VSMI_IDLE) {
        // The reference is a call under way (a repeated SETUP, or one the
        // board got wrong): no new call for its record, and no clearing,
        // which the board would take for that call's.
        TraceMsg(ECC_TRACE_INTERNAL, m->hdr.l4_ref, m->hdr.l3_ref, b,
                 "SETUP for the reference of a call under way ignored");
        return;
    }
    if (c != 0 && GetBChannel(c) != b)
        DisassociateBChannel(c, GetBChannel(c));  // caller id of another channel
    if (c == 0)
        c = GetNewCall();
    if (c == 0) {
        // No record for the call: the network hears "no circuit available"
        // rather than nothing at all.
        RejectSetup(m, kCauseNoCircuit, "Rejecting call, no free call record");
        return;
    }
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.cref = c;
    auto &in = e.incoming;
    in.stack_cref = m->hdr.l3_ref;
    in.bchannel = b;
    (void)EccL3Copy(EccSetupCalling(m), in.calling, sizeof(in.calling));
    in.presentation = m->setup.calling_presentation;
    in.screening = m->setup.calling_screening;
    copy_text(in.name, 51, GetCallerIdName(c));
    const size_t called = EccL3Copy(EccSetupCalled(m), in.called, sizeof(in.called));
    if (EccL3Copy(EccSetupRedirecting(m), in.redirecting, sizeof(in.redirecting)) > 0)
        in.redirect_reason = m->setup.redirect_reason;
    (void)EccL3Copy(EccSetupCalledSub(m), in.called_sub, sizeof(in.called_sub));
    (void)EccL3Copy(EccSetupCallingSub(m), in.calling_sub, sizeof(in.calling_sub));
    (void)EccL3Copy(EccSetupOrigCalled(m), in.orig_called, sizeof(in.orig_called));

    bool overlap = false, reject_incomplete = false;
    int max_digits = 0, timeout = 0;
    GetDDIparameters(&overlap, &max_digits, &timeout, &reject_incomplete);
    if (country_ == kJapan)
        overlap = false;
    const bool complete = m->setup.sending_complete != 0;
    if (complete || !overlap || static_cast<int>(called) >= max_digits) {
        e.code = VSMI_INCOMING_ALERTING;
        if (!complete && overlap)
            (void)SendProceeding(c, m->hdr.l3_ref, m->hdr.bchannel);
    } else {
        e.code = VSMI_INCOMING_STARTED;
        if (!reject_incomplete && timeout != 0)
            SetTimer(c, static_cast<uint32_t>(timeout) * 1000);
    }
    ProcessCallEvent(&e);
}

void CECC_Q931::Process_L3L4mINFO(L3_to_L4_struct *m)
{
    const TransferVariant v = GetTransferVariant();
    if (v == kVariantNtt || v == kVariantNttMp) {
        // The NTT network's INFO carries its feature indications.
        ProcessNttInfo(m);
        return;
    }
    const int32_t c = m->hdr.l3_ref != 0 ? GetOurCref(m->hdr.l3_ref, ECC_ACTIVE_CALL) : 0;
    if (c == 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to find call record, port %d, module %X", int(port_),
                 module_);
        return;
    }
    const bool complete = m->info.sending_complete != 0;
    // A call being cleared (refused on a busy channel) collects no more.
    if (GetCallState(c) != VSMI_INCOMING_STARTED || IsClearing(c) || (!complete && m->info.digit_count == 0))
        return;
    ClearTimer(c);
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = VSMI_EXTRA_DDI_DIGITS;
    e.cref = c;
    const size_t n = EccL3Copy(EccInfoDigits(m), e.ddi.digits, sizeof(e.ddi.digits));
    bool overlap = false, reject_incomplete = false;
    int max_digits = 0, timeout = 0;
    GetDDIparameters(&overlap, &max_digits, &timeout, &reject_incomplete);
    const call_info *ci = GetCallInfo(c);
    const size_t have = ci != nullptr ? strnlen(ci->called, sizeof(ci->called)) : 0;
    if (complete || !overlap || static_cast<int>(n + have) >= max_digits) {
        e.ddi.complete = 1;
        if (!complete && overlap)
            (void)SendProceeding(c, m->hdr.l3_ref, m->hdr.bchannel);
    } else if (!reject_incomplete && timeout != 0) {
        SetTimer(c, static_cast<uint32_t>(timeout) * 1000);
    }
    ProcessCallEvent(&e);
}

// The DID timer of an incoming call collecting digits: what came is all
// there is. An expiry already on its way when its call ended (a B-channel
// or the data link went down) never gets here: the expiry names its timer,
// and a released record holds none.
void CECC_Q931::ProcessTimer(int32_t cref)
{
    if (GetCallState(cref) != VSMI_INCOMING_STARTED) {
        CECC_VSMI::ProcessTimer(cref);
        return;
    }
    if (IsClearing(cref)) {
        // Refused, waiting for the network's release: a refused call's own
        // timer ends it when the release never came.
        (void)EndRefusedCall(cref);
        return;
    }
    if (call_record *r = GetCallRecord(cref))
        r->timer_id = 0;
    const int b = GetBChannel(cref);
    if (IsValidBchan(b))
        (void)SendProceeding(cref, GetVSMICref(cref), GetVSMIBChannel(b));
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = VSMI_EXTRA_DDI_DIGITS;
    e.cref = cref;
    e.ddi.complete = 1;
    ProcessCallEvent(&e);
}

bool CECC_Q931::AnswerCall(int32_t cref, int bchannel, uint32_t, int *err, const NAME_INFO *, const CONNECTED_NUM *)
{
    L4_to_L3_struct m = NewMessage(L4L3mCONNECT_REQUEST, cref, GetVSMICref(cref));
    m.at48.bchannel = static_cast<uint8_t>(GetVSMIBChannel(bchannel));
    m.at48.ff49 = 0xFF;
    if (!SendVSMIMsg(&m)) {
        if (err != nullptr)
            *err = 3;
        return false;
    }
    if (ExpectConnAck())
        return true;  // the network's CONNECT ACKNOWLEDGE completes the call
    ClearTimer(cref);
    RaiseSimple(VSMI_ACTIVE, cref);
    return true;
}

bool CECC_Q931::SendAlerting(int32_t cref, int stack_bchannel)
{
    L4_to_L3_struct m = NewMessage(L4L3mALERTING_REQUEST, cref, GetVSMICref(cref));
    if (stack_bchannel != -1)
        m.at48.bchannel = static_cast<uint8_t>(stack_bchannel);
    m.at48.ff49 = 0xFF;
    return SendVSMIMsg(&m);
}

bool CECC_Q931::SendSetupAck(int32_t cref, int32_t l3_ref, int stack_bchannel)
{
    L4_to_L3_struct m = NewMessage(L4L3mSETUP_ACK_REQUEST, cref, l3_ref);
    if (stack_bchannel != -1)
        m.at16.bchannel = static_cast<uint8_t>(stack_bchannel);
    m.at16.ff17 = 0xFF;
    return SendVSMIMsg(&m);
}

bool CECC_Q931::SendProceeding(int32_t cref, int32_t l3_ref, int stack_bchannel)
{
    if (!QueryProceedingEnabled())
        return true;
    L4_to_L3_struct m = NewMessage(L4L3mCALL_PROCEEDING_REQUEST, cref, l3_ref);
    if (stack_bchannel != -1)
        m.at16.bchannel = static_cast<uint8_t>(stack_bchannel);
    m.at16.ff17 = 0xFF;
    return SendVSMIMsg(&m);
}

// ---- Clearing ---------------------------------------------------------------------------------------

bool CECC_Q931::DropCall(int32_t cref, uint32_t cause, int *err)
{
    if (err != nullptr)
        *err = 0;
    ClearTimer(cref);
    if (IsClearing(cref))
        return true;  // one clear request per call
    const int32_t board = GetVSMICref(cref);
    L4_to_L3_struct m = NewMessage(L4L3mCLEAR_REQUEST, board == -1 ? cref : 0, board == -1 ? 0 : board);
    m.clear.byte8 = 0;
    m.clear.cause = static_cast<uint8_t>(cause);
    if (!SendVSMIMsg(&m)) {
        if (err != nullptr)
            *err = 3;
        return false;
    }
    SetClearing(cref);
    return true;
}

void CECC_Q931::Process_L3L4mDISCONNECT(L3_to_L4_struct *m)
{
    const int32_t c = FindCall(m, true, false);
    if (c == 0)
        return;
    TransferCompleted(c);
    if (IsClearing(c))
        return;
    ClearTimer(c);
    AOC_INFO aoc;
    ParseAOCEInfo(m, &aoc);
    SetAOC(c, &aoc);
    int32_t cause = 0, location = 0;
    ClearingCause(m, c, &cause, &location);
    SetCauseCode(c, static_cast<uint32_t>(cause), static_cast<uint32_t>(location), 0);
    SetClearing(c);
    const int32_t board = GetVSMICref(c);
    L4_to_L3_struct r = NewMessage(L4L3mCLEAR_REQUEST, board == -1 ? c : 0, board == -1 ? 0 : board);
    if (!SendVSMIMsg(&r))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send clear request, port %d, module %X", int(port_),
                 module_);
}

void CECC_Q931::Process_L3L4mCLEAR_REQUEST(L3_to_L4_struct *m)
{
    const int32_t c = FindCall(m, true, false);
    if (c == 0)
        return;
    TransferCompleted(c);
    ClearTimer(c);
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = VSMI_IDLE;
    e.cref = c;
    ClearingCause(m, c, &e.idle.cause, &e.idle.location);
    AOC_INFO aoc;
    ParseAOCEInfo(m, &aoc);
    static_assert(sizeof(aoc) == sizeof(e.idle.aoc), "AOC_INFO");
    std::memcpy(&e.idle.aoc, &aoc, sizeof aoc);
    ProcessCallEvent(&e);
}

void CECC_Q931::Process_L3L4mCLEAR_WITH_RESTART_REQUEST(L3_to_L4_struct *m) { Process_L3L4mCLEAR_REQUEST(m); }

void CECC_Q931::Process_L3L4mREJECT_JATE_REDIAL(L3_to_L4_struct *m)
{
    const int32_t c = FindCall(m, false, false);
    if (c == 0)
        return;
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = VSMI_IDLE;
    e.cref = c;
    e.idle.cause = kCauseJateRejected;
    ProcessCallEvent(&e);
}

void CECC_Q931::Process_L3L4mSTATUS_IND(L3_to_L4_struct *m)
{
    const int32_t c = FindCall(m, false, false);
    if (c == 0)
        return;
    ClearTimer(c);
    if (GetVSMICref(c) == -1) {
        Restart(GetLogicalBChannel(static_cast<const L3_to_L4_struct *>(m)));
    } else {
        int err = 0;
        (void)DropCall(c, 0, &err);
    }
}

// ---- Other messages -----------------------------------------------------------------------------------

void CECC_Q931::Process_L3L4mUSER_INFO(L3_to_L4_struct *) {}

void CECC_Q931::Process_L3L4mB_CHANNEL_STATUS(L3_to_L4_struct *m)
{
    const uint8_t status = m->status.status;
    if (status == QISDNbcsMAINTENANCE) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "B-channel %d in maintenance mode, port %d, module %X",
                 int(m->hdr.bchannel), int(port_), module_);
        return;
    }
    // A channel the port does not have names none of its B-channels (-1
    // would be all of them).
    const int b = GetLogicalBChannel(static_cast<int>(m->hdr.bchannel));
    if (!IsValidBchan(b)) {
        TraceMsg(ECC_TRACE_INTERNAL, m->hdr.l4_ref, m->hdr.l3_ref, -1, "B-channel status for board channel %d ignored",
                 int(m->hdr.bchannel));
        return;
    }
    if (status == QISDNbcsIN_SERVICE)
        Layer2Recover(b);
    else
        Layer2Fail(b);
}

void CECC_Q931::Process_L3L4mCALLER_ID_DETECTED(L3_to_L4_struct *m)
{
    int32_t c = m->hdr.l3_ref != 0 ? GetOurCref(m->hdr.l3_ref, ECC_ACTIVE_CALL) : 0;
    if (c == 0) {
        // A new call on a channel of the port; caller id on any other would
        // hold a record that nothing ever finds again.
        const int b = GetLogicalBChannel(static_cast<const L3_to_L4_struct *>(m));
        if (!IsValidBchan(b))
            return;
        // A channel with a call has no room for another's caller id: bound
        // beside it, the record would push out the channel's second call
        // slot and be lost to it, and a flood would use up every record.
        if (GetOurCrefFromBChannel(b, ECC_ACTIVE_CALL) != 0) {
            TraceMsg(ECC_TRACE_INTERNAL, m->hdr.l4_ref, m->hdr.l3_ref, b,
                     "Caller id for a B-channel with a call ignored");
            return;
        }
        c = GetNewCall();
        if (c == 0)
            return;
        SetVSMICref(c, m->hdr.l3_ref);
        AssociateBChannel(c, b);
    }
    SetCallerIdData(c, &m->caller_id.data);
}

void CECC_Q931::Process_L3L4mERROR(L3_to_L4_struct *m)
{
    int32_t c = CallOfL4Ref(m->hdr.l4_ref, m->hdr.l3_ref != 255 ? m->hdr.l3_ref : 0);
    int b = c != 0 ? GetBChannel(c) : -1;
    if (b == -1 && m->hdr.l3_ref != 0 && m->hdr.l3_ref != 255) {
        c = GetOurCref(m->hdr.l3_ref, ECC_ACTIVE_CALL);
        b = c != 0 ? GetBChannel(c) : -1;
    }
    if (b == -1) {
        Process_PortL3L4m(m);
        return;
    }
    const bool has_board = GetVSMICref(c) != -1;
    if (has_board) {
        switch (GetHoldState(c)) {
        case 1:
        case 2:
            SetHoldState(c, 0);
            SendEccError(b, ECCREQ_HOLD_CALL, ECCERR_INVALID_STATE);
            return;
        case 5:
        case 6:
            SetHoldState(c, 4);
            SendEccError(b, ECCREQ_RETRIEVE_CALL, ECCERR_INVALID_STATE);
            return;
        case 7:
            SetHoldState(GetOurCrefFromBChannel(b, ECC_ACTIVE_CALL), 0);
            SetHoldState(GetOurCrefFromBChannel(b, ECC_HELD_CALL), 4);
            SendEccError(b, ECCREQ_RETRIEVE_CALL, ECCERR_INVALID_STATE);
            break;
        default: break;
        }
    }
    const int32_t state = GetCallState(c);
    // An outgoing call being set up: all its digits sent (en bloc, or the
    // last INFO) counts as well as started or alerting.
    const bool setup =
        state == VSMI_OUTGOING_STARTED || state == VSMI_OUTGOING_ALERTING || state == VSMI_DIAL_DONE;
    auto drop_or_restart = [&]() {
        if (state != VSMI_IDLE_ON_TIMER && has_board) {
            int err = 0;
            (void)DropCall(c, 0, &err);
        } else {
            Restart(b);
        }
    };
    switch (m->error.code) {
    case 6:   // call reference
    case 7:   // B-channel
    case 16:  // message not valid in the state
        drop_or_restart();
        break;
    case 20:  // B-channel in use
        if (!setup) {
            drop_or_restart();
        } else if (m->hdr.l3_ref == 0) {
            CALL_EVENT e;
            std::memset(&e, 0, sizeof(e));
            e.code = VSMI_IDLE;
            e.cref = c;
            e.idle.cause = kCauseNotAvailable;
            ProcessCallEvent(&e);
        } else {
            SetCauseCode(c, kCauseNotAvailable, 0, 0);
        }
        break;
    case 102:  // glare
        if (setup)
            SetCauseCode(c, kCauseNotAvailable, 0, 0);
        else
            drop_or_restart();
        break;
    default: break;
    }
}

void CECC_Q931::LinkUp()
{
    const bool restart = RequiresRestart();
    if (!WaitForBChannelStatus() && !restart) {
        Layer2Recover(-1);
    } else if (restart) {
        for (int b = 0; b < GetBChannelCount(); ++b)
            Restart(b);
    }
}

void CECC_Q931::Process_PortL3L4m(L3_to_L4_struct *m)
{
    if (m->hdr.message_type == L3L4mERROR) {
        if (m->error.code == 12)  // the D channel was still enabled: it is up
            LinkUp();
        return;
    }
    if (m->hdr.message_type != L3L4mPROTOCOL_STATUS)
        return;
    const int status = m->status.status;
    if (status == protocol_status_)
        return;
    protocol_status_ = status;
    if (status == L3L4_PORT_DOWN || status == L3L4_PORT_ESTABLISHING)
        Layer2Fail(-1);
    else if (status == L3L4_PORT_UP)
        LinkUp();
}
