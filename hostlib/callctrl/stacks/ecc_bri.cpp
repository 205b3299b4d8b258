// The basic-rate ISDN port class: numbering with crossover, port settings,
// layer-1 activation, the data-link mode and its fallback, the MSN filter.
#include "ecc_bri.h"

#include <cstring>

#include "ecc_trace.h"

namespace {

constexpr TransferVariant kVariantNone = 0, kVariantEtsiExplicit = 1, kVariantEtsiImplicit = 2, kVariantNtt = 4,
                          kVariantNttMp = 5;
constexpr int64_t kPointToPoint = 1, kPointToMultipoint = 2;
constexpr int32_t kNetworkSide = 1;
constexpr uint8_t kErrorMultipointRefused = 16;  // PROTOCOL_STATUS error byte: TEI assignment refused
constexpr uint32_t kBearer64kData = 8;
constexpr uint8_t kCauseIncompatible = 88, kCauseNoCircuit = 34;
// An MSN slot that is full to its last byte has no terminator, so code reading one passes this
// length instead of relying on a NUL.
constexpr size_t kMsnLength = sizeof(QZxBriPort::msn[0]);

// Offsets count from the first byte of the whole message, header included. Nothing is checked
// here, so the caller must stay inside the struct.
void put8(L4_to_L3_struct *m, size_t offset, uint64_t v)
{
    reinterpret_cast<uint8_t *>(m)[offset] = static_cast<uint8_t>(v);
}
// Low byte first whatever the host's byte order: put16(m, 116, 8) stores 08 at byte 116 and 00 at
// 117.
void put16(L4_to_L3_struct *m, size_t offset, uint64_t v)
{
    put8(m, offset, v & 0xFF);
    put8(m, offset + 1, (v >> 8) & 0xFF);
}
void put32(L4_to_L3_struct *m, size_t offset, uint64_t v)
{
    put16(m, offset, v & 0xFFFF);
    put16(m, offset + 2, (v >> 16) & 0xFFFF);
}

size_t field_length(const char *field, size_t size) { return strnlen(field, size); }

}  // namespace

// ---- Numbering ------------------------------------------------------------------------------------

int CECC_BRI::GetLogicalBChannel(int board)
{
    // Board channels count from 1, logical ones from 0. With crossover on, board 1 gives 1 and
    // board 2 gives 0. Anything else gives -1, which callers must test before using it as a
    // channel.
    if (board != 1 && board != 2)
        return -1;
    const int b = board - 1;
    return crossover_ ? 1 - b : b;
}

int CECC_BRI::GetVSMIBChannel(int b)
{
    // Inverse of GetLogicalBChannel under the same crossover_: with crossover on, logical 0 gives
    // board 2, and board 2 gives logical 0 again.
    if (b != 0 && b != 1)
        return 255;
    return (crossover_ ? 1 - b : b) + 1;
}

TransferVariant CECC_BRI::QueryTransferVariant()
{
    const TransferVariant v = cfg().transfer_variant;
    if (v == kVariantNone)
        return kVariantNone;
    // Once transfer is configured at all, Japan overrides the configured kind. Elsewhere every
    // value other than explicit falls back to implicit.
    if (Country() == kJapan)
        return kVariantNttMp;
    return v == kVariantEtsiExplicit ? kVariantEtsiExplicit : kVariantEtsiImplicit;
}

const char *CECC_BRI::GetDefaultCallerID(int bchannel)
{
    const char *field = bchannel == 0 ? cfg().default_caller_id_channel_0 : cfg().default_caller_id_channel_1;
    const size_t n = field_length(field, sizeof(cfg().default_caller_id_channel_0));
    // caller_id_ is one byte longer than the field, so a completely filled field still gets its
    // terminator. The buffer is shared by both channels: the next call overwrites the text
    // returned by this one.
    std::memcpy(caller_id_, field, n);
    caller_id_[n] = '\0';
    return caller_id_;
}

void CECC_BRI::GetOutboundCallInfo(Q931OutboundInfo *info)
{
    const QZxBriPort &c = cfg();
    info->preference = static_cast<uint8_t>(c.preferred);
    info->call_type = c.call_type;
    info->sending_complete = c.send_dialcomplete != 0;
    info->numbering_plan = c.numbering_plan;
    info->numbering_type = c.numbering_type;
    info->screening = c.screening;
    info->presentation = c.presentation;
    info->overlap = Country() != kJapan;
    info->max_digits = c.max_overlapped_digits;
}

void CECC_BRI::GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject_incomplete)
{
    *needed = true;
    *max_digits = static_cast<int>(cfg().max_did_digits);
    *timeout = static_cast<int>(cfg().did_timeout);
    *reject_incomplete = cfg().reject_incomplete_did != 0;
}

bool CECC_BRI::IsValidDDINumber(const char *number)
{
    // A null number counts as zero digits. A short number fails only when reject_incomplete_did is
    // set: with max_did_digits 4, "123" is then invalid, but valid otherwise.
    const size_t n = number != nullptr ? strnlen(number, kText) : 0;
    return !(static_cast<int64_t>(n) < cfg().max_did_digits && cfg().reject_incomplete_did != 0);
}

// ---- Start-up and the data link --------------------------------------------------------------------

void CECC_BRI::InitialiseProtocol()
{
    CECC_Q931::InitialiseProtocol();
    // A configured data link is fixed for good. Without one, the network side is fixed to
    // multipoint, and the user side starts the automatic search with multipoint.
    if (cfg().datalink == kPointToPoint)
        link_mode_ = kFixedPointToPoint;
    else if (cfg().datalink == kPointToMultipoint)
        link_mode_ = kFixedMultipoint;
    else
        link_mode_ = cfg().emulation == kNetworkSide ? kFixedMultipoint : kAutoTryMultipoint;
    fail_count_ = 0;
    reenable_pending_ = false;
    deactivated_ = false;
    // Not the wanted state but a way to force a message: SetBChannelCrossover(false) in
    // ProcessStart returns without sending if the flag is already false, and the board would never
    // be told.
    crossover_ = true;
    min_msn_ = 0;
    for (const char *msn : cfg().msn) {
        const int n = static_cast<int>(field_length(msn, kMsnLength));
        // Shortest non-empty MSN; 0 means that none is configured, which turns the filter off.
        // Lengths 7, 0 and 5 give 5.
        if (n > 0 && (min_msn_ == 0 || n < min_msn_))
            min_msn_ = n;
    }
}

bool CECC_BRI::Multipoint() const
{
    // Includes the mode still being tried, because byte 82 must announce it to the board.
    // CheckMSNNumber makes its own, narrower test.
    return link_mode_ == kAutoTryMultipoint || link_mode_ == kAutoMultipoint || link_mode_ == kFixedMultipoint;
}

void CECC_BRI::ProcessStart()
{
    (void)ActivateL1Interface();
    (void)SetBChannelCrossover(false);
    // A user-side port enables its protocol when layer 1 comes up.
    if (cfg().emulation == kNetworkSide)
        EnableProtocol();
}

bool CECC_BRI::ActivateL1Interface()
{
    // Ports count from 1 and take even ids: port 1 gives 0, port 2 gives 2, port 8 gives 14.
    interface_id_ = static_cast<uint8_t>(2 * (port_ - 1));
    L4_to_L3_struct m = NewMessage(L4L3mSET_HARDWARE, 0, 0);
    m.hardware.layer1_activation = 1;
    const int32_t emulation = cfg().emulation;
    // An unknown setting is only traced; the activation is still sent, with the emulation field
    // left as NewMessage made it.
    if (emulation == 0 || emulation == 1) {
        m.hardware.emulation = static_cast<uint8_t>(emulation);
    } else {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unknown emulation setting %d, port %d, module %d",
                 int(emulation), int(port_), int(module_));
    }
    const bool ok = SendVSMIMsg(&m);
    if (!ok)
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send L4L3mSET_HARDWARE, port %d, module %d",
                 int(port_), int(module_));
    return ok;
}

void CECC_BRI::NotifyLayer1Fail()
{
    // link_mode_ is kept, so a mode already found is the first one used afterwards. The pending
    // flag is cleared so that a later PORT_DOWN is not taken for the end of a mode change, and
    // crossover_ is set so that ProcessStart sends the crossover message again.
    DisableProtocol();
    fail_count_ = 0;
    reenable_pending_ = false;
    crossover_ = true;
    ProcessStart();
}

void CECC_BRI::ReactivatePort()
{
    if (deactivated_)
        (void)ActivateL1Interface();
}

void CECC_BRI::SetPortDeactivated(uint8_t state)
{
    // Other states leave the flag alone, so it reflects the last 3 or 7 reported. ReactivatePort
    // acts only while it is set.
    if (state == 3)
        deactivated_ = true;
    else if (state == 7)
        deactivated_ = false;
}

void CECC_BRI::EnableProtocol()
{
    if (InService())
        return;
    L4_to_L3_struct m = NewMessage(L4L3mENABLE_PROTOCOL, 0, 0);
    FillEnableProtocol(&m);
    // After a failed send the port is not marked in service, so a later call gets past the check
    // above and tries again.
    if (!SendVSMIMsg(&m))
        return;
    SetInService();
    (void)EnableProtocolMinor();
}

bool CECC_BRI::EnableProtocolMinor()
{
    // Same message type as the full enable, but carrying only the value 1 at offset 8 and none of
    // the FillEnableProtocol settings. It leaves the in-service state untouched.
    L4_to_L3_struct m = NewMessage(L4L3mENABLE_PROTOCOL, 0, 0);
    put16(&m, 8, 1);
    return SendVSMIMsg(&m);
}

void CECC_BRI::FillEnableProtocol(L4_to_L3_struct *m)
{
    const QZxBriPort &c = cfg();
    const bool emulation_known = c.emulation == 0 || c.emulation == 1;
    const size_t spid = field_length(c.spid, sizeof(c.spid));
    put16(m, 6, 0);
    put8(m, 12, 0);
    put8(m, 80, 0);
    if (emulation_known)
        put8(m, 81, static_cast<uint64_t>(c.emulation));
    // This is how a flipped link mode reaches the board: Process_PortL3L4m changes link_mode_,
    // disables the protocol, and the following enable comes through here.
    put8(m, 82, Multipoint() ? 1 : 0);
    put16(m, 110, 7);
    put8(m, 112, 1);
    put16(m, 116, 8);
    put16(m, 118, Country() == kJapan ? 4 : 5);
    put32(m, 120, 0xFFFFFFFF);
    // With incomplete numbers rejected, the board gets the digit timeout: a did_timeout of 15 is
    // written as 150. Otherwise it gets 250, and Process_L3L4mSETUP_IND runs a timer of its own.
    put16(m, 124, c.reject_incomplete_did != 0 ? static_cast<uint64_t>(c.did_timeout * 10) : 250);
    put32(m, 144, 6);
    put32(m, 148, 6);
    put8(m, 226, 1);
    if (emulation_known)
        put8(m, 227, static_cast<uint64_t>(c.emulation));
    put8(m, 228, 1);
    put8(m, 229, 0);
    put8(m, 238, 1);
    put8(m, 240, 0);
    put8(m, 241, 1);
    put8(m, 242, 1);
    put8(m, 243, static_cast<uint64_t>(c.disable_conn_ack));
    // Inverted: 1 when the configuration does not wait for the acknowledgement. Byte 243 above
    // takes its setting as it is.
    put8(m, 244, c.wait_for_conn_ack == 0 ? 1 : 0);
    // The length goes first and the text follows at 265 without a terminator. Byte 324 is set when
    // there is no SPID.
    put8(m, 261, spid);
    std::memcpy(reinterpret_cast<uint8_t *>(m) + 265, c.spid, spid);
    put8(m, 323, 1);
    put8(m, 324, spid == 0 ? 1 : 0);
    put8(m, 326, GetJateRestriction());
}

void CECC_BRI::Process_PortL3L4m(L3_to_L4_struct *m)
{
    switch (m->hdr.message_type) {
    case L3L4mERROR:
        // Error 12 is handled like a port that came up: layer 2 recovers and the mode on trial
        // becomes the settled one. The transfer variant is not adjusted here.
        if (m->error.code != 12)
            return;
        Layer2Recover(-1);
        fail_count_ = 0;
        if (link_mode_ == kAutoTryMultipoint)
            link_mode_ = kAutoMultipoint;
        else if (link_mode_ == kAutoTryPointToPoint)
            link_mode_ = kAutoPointToPoint;
        return;
    case L3L4mPROTOCOL_STATUS:
        break;
    case L3L4mLINE_STATUS:
        // The range check keeps the index within 0 to 7. The network side does not follow the
        // reported line state.
        if (cfg().emulation != kNetworkSide && port_ >= 1 && port_ <= 8)
            SetPortDeactivated(m->line.l1_state[port_ - 1]);
        return;
    default:
        return;
    }
    const uint8_t status = m->status.status;
    if (status == L3L4_PORT_UP) {
        Layer2Recover(-1);
        fail_count_ = 0;
        if (link_mode_ == kAutoTryMultipoint) {
            link_mode_ = kAutoMultipoint;
            // The NTT variant follows the link: multipoint uses one form, point-to-point the
            // other. Variants other than these two stay as they are.
            if (GetTransferVariant() == kVariantNtt)
                SetTransferVariant(kVariantNttMp);
        } else if (link_mode_ == kAutoTryPointToPoint) {
            link_mode_ = kAutoPointToPoint;
            if (GetTransferVariant() == kVariantNttMp)
                SetTransferVariant(kVariantNtt);
        }
        return;
    }
    // Must come before the failure handling: this PORT_DOWN is the result of our own
    // DisableProtocol and would otherwise count as a failed attempt in the new mode.
    if (status == L3L4_PORT_DOWN && reenable_pending_) {
        // The mode change below disabled the protocol: enable it in the new mode.
        reenable_pending_ = false;
        EnableProtocol();
        return;
    }
    // PORT_ESTABLISHING counts as a failure just as PORT_DOWN does.
    if (status != L3L4_PORT_DOWN && status != L3L4_PORT_ESTABLISHING)
        return;
    Layer2Fail(-1);
    const bool refused = m->status.error == kErrorMultipointRefused;
    switch (link_mode_) {
    case kAutoTryMultipoint:
        // The counter moves first, so failures one and two stay in this mode and the third flips
        // it. A refusal flips it on the first report.
        if (++fail_count_ > 2 || refused) {
            link_mode_ = kAutoTryPointToPoint;
            fail_count_ = 0;
            // Set before DisableProtocol, so that the flag is already there when the resulting
            // PORT_DOWN is handled.
            reenable_pending_ = true;
            DisableProtocol();
        }
        break;
    case kAutoTryPointToPoint:
        // A refusal gives no short cut here; three failures are needed in any case.
        if (++fail_count_ > 2) {
            link_mode_ = kAutoTryMultipoint;
            fail_count_ = 0;
            reenable_pending_ = true;
            DisableProtocol();
        }
        break;
    // Losing a settled link only returns it to trying the same mode. This report is not counted,
    // so three more failures are needed to flip, or one refusal in multipoint.
    case kAutoMultipoint:
        link_mode_ = kAutoTryMultipoint;
        break;
    case kAutoPointToPoint:
        link_mode_ = kAutoTryPointToPoint;
        break;
    default:
        // Fixed modes never flip; a refusal is answered with the minor enable alone.
        if (refused) {
            fail_count_ = 0;
            (void)EnableProtocolMinor();
        }
        break;
    }
}

// ---- Incoming calls -------------------------------------------------------------------------------

bool CECC_BRI::CheckMSNNumber(const char *called, bool sending_complete, uint8_t type, uint8_t plan, int32_t cref,
                              int32_t l3_ref, int board_bchannel)
{
    const size_t n = strnlen(called, kText);
    // A mode still on trial does not filter. True means take the call, so an unsettled link, no
    // configured MSN or an empty called number lets it through.
    const bool multipoint = link_mode_ == kAutoMultipoint || link_mode_ == kFixedMultipoint;
    if (!multipoint || min_msn_ == 0 || n == 0)
        return true;
    if ((type != 0 && type != 1 && type != 2 && type != 4) || (plan != 0 && plan != 1))
        return false;
    // Too few digits to judge yet: the number may still grow, or is shorter than every MSN. With a
    // shortest MSN of 5, "123" is accepted without comparison.
    if ((type == 0 && !sending_complete) || static_cast<int>(n) < min_msn_)
        return true;
    for (const char *msn : cfg().msn) {
        const size_t len = field_length(msn, kMsnLength);
        // Prefix match: MSN "5551" takes called "55512", but not "555". The length test also keeps
        // memcmp within the called digits.
        if (len == 0 || len > n || std::memcmp(msn, called, len) != 0)
            continue;
        char text[kMsnLength + 1];
        std::memcpy(text, msn, len);
        text[len] = '\0';
        TraceMsg(ECC_TRACE_INTERNAL, cref, l3_ref, board_bchannel, "MSN (%s) matched", text);
        return true;
    }
    return false;
}

void CECC_BRI::Process_L3L4mSETUP_IND(L3_to_L4_struct *m)
{
    if (m->setup.call_type == kBearer64kData) {
        RejectSetup(m, kCauseIncompatible, "Rejecting 64K data call");
        return;
    }
    // A call for a B-channel this terminal does not have is another
    // terminal's on the bus: ignored as an MSN mismatch, no record taken.
    auto ignore = [this, m]() {
        // The clear request carries no call reference of ours, only the layer-3 one, since no
        // record belongs to the call at this point.
        L4_to_L3_struct r = NewMessage(L4L3mCLEAR_CALL_REQUEST, 0, m->hdr.l3_ref);
        (void)SendVSMIMsg(&r);
        TraceMsg(ECC_TRACE_INTERNAL, m->hdr.l4_ref, m->hdr.l3_ref, -1, "Call ignored, MSN did not match");
    };
    const int b = GetLogicalBChannel(static_cast<int>(m->hdr.bchannel));
    if (!IsValidBchan(b)) {
        ignore();
        return;
    }
    int32_t c = m->hdr.l3_ref != 0 ? GetOurCref(m->hdr.l3_ref, ECC_ACTIVE_CALL) : 0;
    // A repeated SETUP must not disturb the running call, so it gets no reply at all. An idle
    // record with this reference is reused below.
    if (c != 0 && GetCallState(c) != VSMI_IDLE) {
        TraceMsg(ECC_TRACE_INTERNAL, m->hdr.l4_ref, m->hdr.l3_ref, b,
                 "SETUP for the reference of a call under way ignored");
        return;
    }
    // The reused record may still be tied to the other channel; that tie goes before the event
    // names the new one.
    if (c != 0 && GetBChannel(c) != b)
        DisassociateBChannel(c, GetBChannel(c));
    if (c == 0)
        c = GetNewCall();
    if (c == 0) {
        RejectSetup(m, kCauseNoCircuit, "Rejecting call, no free call record");
        return;
    }
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.cref = c;
    auto &in = e.incoming;
    in.stack_cref = m->hdr.l3_ref;
    in.bchannel = b;
    // There is no fallback to the real calling number when no redirecting number came.
    // Presentation and screening below are still those of the calling number.
    if (cfg().redirect_as_calling_party != 0)
        (void)EccL3Copy(EccSetupRedirecting(m), in.calling, sizeof(in.calling));
    else
        (void)EccL3Copy(EccSetupCalling(m), in.calling, sizeof(in.calling));
    in.presentation = m->setup.calling_presentation;
    in.screening = m->setup.calling_screening;
    const size_t called = EccL3Copy(EccSetupCalled(m), in.called, sizeof(in.called));
    if (EccL3Copy(EccSetupRedirecting(m), in.redirecting, sizeof(in.redirecting)) > 0)
        in.redirect_reason = m->setup.redirect_reason;
    (void)EccL3Copy(EccSetupCalledSub(m), in.called_sub, sizeof(in.called_sub));
    (void)EccL3Copy(EccSetupCallingSub(m), in.calling_sub, sizeof(in.calling_sub));
    (void)EccL3Copy(EccSetupOrigCalled(m), in.orig_called, sizeof(in.orig_called));

    const bool complete = m->setup.sending_complete != 0;
    if (!CheckMSNNumber(in.called, complete, m->setup.called_type, m->setup.called_plan, c, m->hdr.l3_ref,
                        m->hdr.bchannel)) {
        // The filter runs after a record was taken, because its trace needs the reference. The
        // record must therefore be released here before the call is ignored.
        ClearCall(c);
        ignore();
        return;
    }
    bool overlap = false, reject_incomplete = false;
    int max_digits = 0, timeout = 0;
    GetDDIparameters(&overlap, &max_digits, &timeout, &reject_incomplete);
    if (Country() == kJapan)
        overlap = false;
    // With max_digits 4, called "12" and no sending-complete, the call waits for more digits;
    // "1234" goes straight to alerting. A max_digits of 0 never waits.
    if (complete || !overlap || static_cast<int>(called) >= max_digits) {
        e.code = VSMI_INCOMING_ALERTING;
        (void)SendProceeding(c, m->hdr.l3_ref, m->hdr.bchannel);
    } else {
        e.code = VSMI_INCOMING_STARTED;
        (void)SendSetupAck(c, m->hdr.l3_ref, m->hdr.bchannel);
        // With reject_incomplete set, the digit timeout was already given to the board in
        // FillEnableProtocol, so no timer is started here.
        if (!reject_incomplete && timeout != 0)
            SetTimer(c, static_cast<uint32_t>(timeout) * 1000);
    }
    ProcessCallEvent(&e);
}

// ---- B-channel crossover ---------------------------------------------------------------------------

bool CECC_BRI::SetBChannelCrossover(bool on)
{
    if (crossover_ == on)
        return true;
    L4_to_L3_struct m = NewMessage(L4L3mSET_HARDWARE, 0, 0);
    m.hardware.bchannel_swap = on ? 1 : 0;
    // crossover_ changes only after the message was sent. Both channel mappings depend on it and
    // would disagree with the board if it moved on a failed send.
    if (!SendVSMIMsg(&m))
        return false;
    crossover_ = on;
    return true;
}

// The network chose the other B-channel than the call's: swap the board's
// two B-channels so that the call's channel is the one the network uses.
void CECC_BRI::CheckBChannelCrossoverState(const L3_to_L4_struct *m)
{
    const int chosen = GetLogicalBChannel(static_cast<int>(m->hdr.bchannel));
    const int32_t c = m->hdr.l3_ref != 0 ? GetOurCref(m->hdr.l3_ref, ECC_ACTIVE_CALL) : 0;
    if (c == 0)
        return;
    const int mine = GetBChannel(c);
    // Example: crossover off, call on channel 0, network names board channel 2. That maps to 1, so
    // crossover goes on and board 2 now maps to 0. A later message for the same call then agrees
    // and does not swap back. An invalid channel (-1) changes nothing.
    if ((chosen == 0 && mine == 1) || (chosen == 1 && mine == 0))
        (void)SetBChannelCrossover(!crossover_);
}

void CECC_BRI::Process_L3L4mSETUP_ACK(L3_to_L4_struct *m)
{
    // The base class handles the message first, under the old mapping; only then may the channels
    // be swapped. The three handlers below keep the same order.
    CECC_Q931::Process_L3L4mSETUP_ACK(m);
    CheckBChannelCrossoverState(m);
}

void CECC_BRI::Process_L3L4mCALL_PROCEEDING(L3_to_L4_struct *m)
{
    CECC_Q931::Process_L3L4mCALL_PROCEEDING(m);
    CheckBChannelCrossoverState(m);
}

void CECC_BRI::Process_L3L4mALERTING(L3_to_L4_struct *m)
{
    CECC_Q931::Process_L3L4mALERTING(m);
    CheckBChannelCrossoverState(m);
}

void CECC_BRI::Process_L3L4mCONNECT(L3_to_L4_struct *m)
{
    CECC_Q931::Process_L3L4mCONNECT(m);
    CheckBChannelCrossoverState(m);
}
