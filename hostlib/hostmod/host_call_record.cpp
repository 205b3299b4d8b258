/*
 * Carries one IP call between the board's call control and the call control library, turning
 * requests into library commands and library events into event packets. Requests, library events,
 * switch results and timer expiries move state_ and pass the media work to hmc_, which holds the
 * offers. The library and the call timer name the record by the number ref_, not by pointer. An
 * offer or headers arriving before the board's address is known are saved and replayed later. When
 * both state_ and the media are inactive, the record is deleted through DeleteIfDone.
 */
#include "host_call_record.h"

#include <strings.h>

#include <cstring>
#include <new>

#include "ccc_sysdep.h"
#include "cipi_module.h"
#include "ecc_packet.h"
#include "ecc_trace.h"
#include "host_ipcc.h"
#include "host_media_controller.h"
#include "host_module.h"
#include "host_util.h"
#include "tovk_ipcc.h"

namespace {

constexpr uint8_t kTypeU8 = TOVK_TYPE_BYTE, kTypeU16 = TOVK_TYPE_SHORT, kTypeU32 = TOVK_TYPE_LONG,
                  kTypeS16 = TOVK_TYPE_SHORT | TOVK_TYPE_SIGNED;
// Cause 17 (user busy) and reason 1 (call not answered) of the inbound
// call timeout.
constexpr intptr_t kCauseUserBusy = 17;
constexpr int32_t kReasonNotAnswered = 1;

// Copies at most size - 1 characters and ends the text with a NUL, so size must be at least 1. A
// null source gives an empty text; "abcdef" into 4 bytes gives "abc".
void copy_text(char *to, size_t size, const char *from)
{
    size_t i = 0;
    if (from != nullptr)
        for (; i + 1 < size && from[i] != 0; ++i)
            to[i] = from[i];
    to[i] = 0;
}

}  // namespace

// Usable in member functions alone, since it calls GetModuleNum and GetChannelNum on the record.
// The format has to be a string literal because it is joined to the prefix. After the record has
// deleted itself this macro must not be used.
#define HCR_TRACE(level, format, ...)                                                                          \
    EccTrace(ECC_TRACE_HOST_MODULE, level, "[%X,%X] " format, GetModuleNum(), GetChannelNum(), ##__VA_ARGS__)

// Takes its own copies of the module's T.38, RTP and SRTP settings; without an owner or a module
// the members keep their initial values. has_srtp_ is set when the module has SRTP settings, and
// later makes ContinueCallProcessing ask for keys before an outbound call is made.
CHostCallRecord::CHostCallRecord(CHostIPCC *owner, uint32_t module, uint32_t channel, uint32_t audio_port,
                                 uint32_t image_port, const char *address, uint32_t family, const char *address2,
                                 uint32_t family2, const m_tovk_addr *cc)
    : owner_(owner), library_(owner != nullptr ? owner->GetHostLibrary() : nullptr)
{
    if (CHostModule *hm = GetHostModule()) {
        t38_ = *hm->GetT38Info();
        rtp_ = *hm->GetRTPInfo();
        rtp_.rtp_codec = nullptr;  // the module keeps the text
        if (hm->GetSRTPInfo() != nullptr) {
            srtp_ = *hm->GetSRTPInfo();
            has_srtp_ = true;
        }
    }
    // The number returned here goes into library commands, event packets and the call timer in
    // place of the pointer; the destructor hands it back.
    if (owner != nullptr)
        ref_ = owner->GetReferences().Add(this);

    UpdateCallRecord(module, channel, audio_port, image_port, address, family, address2, family2, cc);
}

// Both timers are stopped before anything is freed, so that no expiry stays scheduled for a record
// that is gone. The saved command, saved events and header copies belong to the record and are
// freed here, then the record leaves the owner's lists and gives up its reference.
CHostCallRecord::~CHostCallRecord()
{
    StopCallTimer();
    hmc_.StopSwitchTimer();
    delete saved_headers_evt_;
    saved_headers_evt_ = nullptr;
    delete saved_offer_evt_;
    saved_offer_evt_ = nullptr;
    delete saved_cmd_;
    saved_cmd_ = nullptr;
    delete details_;
    details_ = nullptr;
    delete proceeding_;
    proceeding_ = nullptr;
    if (owner_ != nullptr) {
        if (!owner_->RemoveFromLists(this))
            HCR_TRACE(ECC_TRACE_ERROR,
                      "HCR not found on Active, Waiting or Pending list: hcr=0x%p, call state=%s(%d)",
                      static_cast<void *>(this), GetCallStateName(state_), int(state_));
        (void)owner_->GetReferences().Remove(ref_);
    }
    mark_ = 0;
}

CHostModule *CHostCallRecord::GetHostModule() const { return owner_ != nullptr ? owner_->GetHostModule() : nullptr; }

// Sets the ports, addresses and packet addresses of the record; the constructor uses it too. Texts
// longer than their fields are cut. A null cc zeroes cc_, the address event packets are sent to,
// and the machine number is 0 when there is no host module.
void CHostCallRecord::UpdateCallRecord(uint32_t module, uint32_t channel, uint32_t audio_port, uint32_t image_port,
                                       const char *address, uint32_t family, const char *address2, uint32_t family2,
                                       const m_tovk_addr *cc)
{
    unique_port_ = audio_port != image_port;
    audio_port_ = audio_port;
    image_port_ = image_port;
    family_ = family;
    family2_ = family2;
    copy_text(address_, sizeof(address_), address);
    copy_text(address2_, sizeof(address2_), address2);
    CHostModule *hm = GetHostModule();
    board_ = m_tovk_addr{0, static_cast<uint8_t>(channel), static_cast<uint8_t>(module),
                         hm != nullptr ? hm->GetMachine() : uint8_t(0)};
    cc_ = cc != nullptr ? *cc : m_tovk_addr{};
}

bool CHostCallRecord::ValidCallRecord(const CHostCallRecord *record)
{
    return record != nullptr && record->mark_ == kValidMark;
}

// Accepts the states from WaitForCall to Releasing as a range and three more by name, so the order
// of the enumeration matters here. A new state placed outside that range has to be added to the
// test.
bool CHostCallRecord::ValidCallState(const CHostCallRecord *record)
{
    if (!ValidCallRecord(record))
        return false;
    const int32_t s = record->state_;
    return s == Inactive || (s >= WaitForCall && s <= Releasing) || s == DNSLookupInitiated ||
           s == OutboundProceeding;
}

// Takes whatever state it is given: whether the move is allowed is for the caller to check. A call
// with the present state is not traced.
void CHostCallRecord::SetCallState(CallState s)
{
    if (s != state_)
        HCR_TRACE(ECC_TRACE_VERBOSE, "SetCallState: hcr=0x%p, %s(%d) -> %s(%d)", static_cast<void *>(this),
                  GetCallStateName(state_), int(state_), GetCallStateName(s), int(s));
    state_ = s;
}

void CHostCallRecord::SetIncomingDIDPhoneNumber(const char *number) { copy_text(did_, sizeof(did_), number); }

// The record's own fax_passthrough_ wins when it is 0 or 2; other values hand the question to the
// module's setting. Without a module the result is 0.
int32_t CHostCallRecord::GetFaxTransportProtocol() const
{
    if (fax_passthrough_ == 0)
        return 0;
    if (fax_passthrough_ == 2)
        return 2;
    CHostModule *hm = GetHostModule();
    return hm != nullptr ? hm->GetFaxTransportProtocol() : 0;
}

// A configured delay of -1 is replaced by the passthrough timeout of the same direction, but just
// for transport protocol 1. With an inbound delay of -1 and a timeout of 5000, protocol 1 gives
// 5000 and protocol 2 gives -1. A missing module or an unset direction also gives -1.
int32_t CHostCallRecord::GetMediaRenegotiateDelay() const
{
    CHostModule *hm = GetHostModule();
    if (hm == nullptr)
        return -1;
    const QZxT38Info *t = hm->GetT38Info();
    const bool first = GetFaxTransportProtocol() == 1;
    switch (direction_) {
    case Inbound:
        return t->media_renegotiate_delay_inbound == -1 && first ? t->media_passthrough_timeout_inbound
                                                                 : t->media_renegotiate_delay_inbound;
    case Outbound:
        return t->media_renegotiate_delay_outbound == -1 && first ? t->media_passthrough_timeout_outbound
                                                                  : t->media_renegotiate_delay_outbound;
    default: return -1;
    }
}

bool CHostCallRecord::SendPacket(m_tovk_addr to, args_packet *pa)
{
    return owner_ != nullptr && owner_->SendPacketToModule(to, pa);
}

// Lends out the owner's command buffer: callers fill it, send it and do not free it. The result is
// null without an owner, so callers test it first.
CIPI_cmd *CHostCallRecord::Scratch() { return owner_ != nullptr ? owner_->ScratchCommand() : nullptr; }

// True means the record no longer exists: the caller has to return without touching a member, and
// that includes HCR_TRACE. Both conditions are needed, because an Inactive call may still have
// media closing, whose switch result comes in through ProcessSwitchEvent and tries the deletion
// again.
bool CHostCallRecord::DeleteIfDone(const char *where)
{
    if (state_ != Inactive || !hmc_.IsMediaInactive())
        return false;
    HCR_TRACE(ECC_TRACE_VERBOSE, "%s:delete call record: hcr=0x%p", where, static_cast<void *>(this));
    delete this;
    return true;
}

// Reports a request or event that does not fit state_. The list of expected states is put together
// just when errors are traced, while the error packet goes out in either case. The caller leaves
// state_ unchanged and returns.
void CHostCallRecord::UnexpectedState(uint32_t code, const char *what, std::initializer_list<CallState> expected)
{
    if (EccIsTracing(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR)) {
        char names[160] = {};
        size_t at = 0;
        for (CallState s : expected) {
            const int n = std::snprintf(names + at, sizeof(names) - at, "%s%s(%d)", at != 0 ? ", " : "",
                                        GetCallStateName(s), int(s));
            // snprintf returns the length it wanted, not the length it wrote. Leaving here on a
            // cut name keeps at below the buffer size; otherwise sizeof(names) - at would wrap to
            // a huge size on the next pass.
            if (n < 0 || size_t(n) >= sizeof(names) - at)
                break;
            at += size_t(n);
        }
        HCR_TRACE(ECC_TRACE_ERROR, "%sUnexpected call state: hcr=0x%p, expected call state%s=%s", what,
                  static_cast<void *>(this), expected.size() > 1 ? "s" : "", names);
    }
    (void)SendErrorPacket(code, kErrorUnexpectedState);
}

// ---- Requests ---------------------------------------------------------------------------

void CHostCallRecord::ProcessCRRequest(uint32_t code, CIPI_cmd *cmd)
{
    HCR_TRACE(ECC_TRACE_BASIC, "Enter HCR::ProcessCRRequest: hcr=0x%p, cc=0x%p, cmd=%s(%d), call state=%s(%d)",
              static_cast<void *>(this), cmd != nullptr ? cmd->channel : nullptr, GetIpCcRequestName(int(code)),
              int(code), GetCallStateName(state_), int(state_));
    SetZfkCmdId(code);
    if (cmd == nullptr) {
        (void)SendErrorPacket(code, kErrorUnknownRequest);
    } else {
        // Port, tone, negotiation and capability requests go to the media controller, call
        // requests to the record's own handlers. CLEAR and RESET share one handler, told apart by
        // its second argument.
        switch (code) {
        case IP_CC_RING_DETECT_REQUEST: ProcessRingDetectRequest(cmd); break;
        case IP_CC_SETUP_REQUEST: ProcessSetupRequest(cmd); break;
        case IP_CC_RELEASE_REQUEST: ProcessReleaseRequest(cmd); break;
        case IP_CC_CLEAR_REQUEST: ProcessClearRequest(cmd, false); break;
        case IP_CC_SEND_ALERTING_REQUEST: ProcessSendAlertingRequest(cmd); break;
        case IP_CC_CONNECT_REQUEST: ProcessConnectRequest(cmd); break;
        case IP_CC_HOLD_REQUEST:
        case IP_CC_RETRIEVE_REQUEST:
        case IP_CC_TRANSFER_REQUEST:
        case IP_CC_USER_MSG_REQUEST:
        case IP_CC_RECONFIGURE_REQUEST: ProcessNotImplementedRequest(code); break;
        case IP_CC_IP_PORT_AVAILABLE_REQUEST: hmc_.ProcessPortAvailableRequest(cmd); break;
        case IP_CC_SET_ACTIVE_REQUEST: ProcessSetActiveRequest(cmd); break;
        case IP_CC_TONE_STARTED_NOTIFY_REQUEST: hmc_.ProcessToneStartedNotifyRequest(cmd); break;
        case IP_CC_TONE_FINISHED_NOTIFY_REQUEST: hmc_.ProcessToneFinishedNotifyRequest(cmd); break;
        case IP_CC_NEGOTIATE_MEDIA_REQUEST: hmc_.ProcessNegotiateMediaRequest(cmd); break;
        case IP_CC_RESET_REQUEST: ProcessClearRequest(cmd, true); break;
        case IP_CC_SET_CAPABILITIES_REQUEST: hmc_.ProcessSetCapabilitiesRequest(cmd); break;
        case IP_CC_SET_USER_SIP_HEADERS_REQUEST: ProcessSetUserSIPHeadersRequest(cmd); break;
        default: (void)SendErrorPacket(code, kErrorUnknownRequest); break;
        }
    }
    // Traced before the deletion test below, since the members this line prints may be gone after
    // it.
    HCR_TRACE(ECC_TRACE_VERBOSE, "Exit HCR::ProcessCRRequest: hcr=0x%p, cmd=%s(%d), call state=%s(%d)",
              static_cast<void *>(this), GetIpCcRequestName(int(code)), int(code), GetCallStateName(state_),
              int(state_));
    (void)DeleteIfDone("ProcessCRRequest");
}

void CHostCallRecord::ProcessNotImplementedRequest(uint32_t code)
{
    HCR_TRACE(ECC_TRACE_ERROR, "Request %s(%d) not implemented, hcr=0x%p ", GetIpCcRequestName(int(code)), int(code),
              static_cast<void *>(this));
    (void)SendErrorPacket(code, kErrorNotImplemented);
}

// Makes the record wait for an inbound call: it notes the board's reference and number, confirms
// with RING_DETECT_ENABLED, then needs a local media offer before the state moves. If there is no
// offer the board gets an error after the confirmation, and state_ stays as it was.
void CHostCallRecord::ProcessRingDetectRequest(CIPI_cmd *cmd)
{
    HCR_TRACE(ECC_TRACE_BASIC, "ProcessRingDetectRequest: hcr=0x%p, DID=%.256s", static_cast<void *>(this),
              cmd->u.call.destination);
    // The reference travels in a pointer-sized field but is kept as 32 bits, the width of the user
    // reference tag that FormEvent sends back.
    zfk_ref_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cmd->call_reference));
    char did[257];
    copy_text(did, sizeof(did), cmd->u.call.destination);
    SetIncomingDIDPhoneNumber(did);
    direction_ = Inbound;
    (void)SendEventPacket(IP_CC_RING_DETECT_ENABLED_EVENT);
    if (!hmc_.GetInboundMediaOffer()) {
        HCR_TRACE(ECC_TRACE_ERROR, "GetInboundMediaOffer failed");
        (void)SendErrorPacket(IP_CC_RING_DETECT_REQUEST, kErrorOfferUnavailable);
        return;
    }
    // An Inactive record starts to wait. In InboundDetected the call is already here, so its media
    // capabilities are sent now; ProcessCIPIAlertingInbound leaves them out while there is no
    // active media record.
    if (state_ == Inactive)
        SetCallState(WaitForCall);
    else if (state_ == InboundDetected)
        (void)SendMediaCapabilities();
    else
        UnexpectedState(IP_CC_RING_DETECT_REQUEST, "", {Inactive});
}

namespace {

// The host part of a called address: what follows its first "@".
const char *host_part(const char *called)
{
    // For example "user@host" gives "host", and a text without "@" is returned whole.
    const char *at = std::strchr(called, '@');
    return at != nullptr ? at + 1 : called;
}

// The protocol is a 32-bit number in host byte order at offset 4 of the reserved bytes. It is read
// with memcpy because a byte field need not be aligned for a direct 32-bit read.
uint32_t request_call_protocol(const CIPI_cmd *cmd)
{
    uint32_t v = 0;
    std::memcpy(&v, cmd->u.call.reserved + 4, sizeof(v));
    return v;
}

}  // namespace

// Starts an outbound call but does not place it: the request is saved, the switch set up, and
// ProcessOutboundCallCommand later sends the saved copy as MakeCall. A host given by name may need
// a DNS lookup first to choose the address family, in which case ProcessCIPIDNSLookup takes over
// the second half of this work.
void CHostCallRecord::ProcessSetupRequest(CIPI_cmd *cmd)
{
    // The called address as a text ended within its field.
    char called[sizeof(cmd->u.call.destination) + 1];
    copy_text(called, sizeof(called), cmd->u.call.destination);
    HCR_TRACE(ECC_TRACE_BASIC, "ProcessSetupRequest: hcr=0x%p, called_addr=%s", static_cast<void *>(this), called);
    zfk_ref_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cmd->call_reference));
    if (state_ != Inactive && state_ != SettingUserHeaders) {
        UnexpectedState(IP_CC_SETUP_REQUEST, "", {Inactive});
        return;
    }
    // With preference 2 or 3 the family depends on what a lookup finds, so a host name has to be
    // resolved first. An address given as such, or a preference that fixes the family, skips this
    // branch.
    if (!CECC_SysDep::IsIPAddressSpecified(host_part(called)) && (preference_ == 2 || preference_ == 3)) {
        call_protocol_ = request_call_protocol(cmd);
        SetCallState(DNSLookupInitiated);
        direction_ = Outbound;
        DelayOutboundCallCommand(cmd);
        // DelayOutboundCallCommand leaves the pointer null when there is no memory. The lookup is
        // sent with the saved copy itself, whose channel, reference and command code
        // SendCipiCommand overwrites; MakeCall sets them again later.
        if (saved_cmd_ != nullptr)
            (void)SendCipiCommand(Command_CIPI_DNSLookup, saved_cmd_);
        return;
    }
    // Family 2 is IPv4 and 10 is IPv6, as the choice in ProcessCIPIDNSLookup shows. Preference 1
    // forces 10; preferences 2 and 3 take 10 when the address has a "[", the bracket put around
    // IPv6 addresses; everything else stays 2.
    uint32_t family = 2;
    if (preference_ == 1)
        family = 10;
    else if ((preference_ == 2 || preference_ == 3) && std::strchr(called, '[') != nullptr)
        family = 10;
    selected_family_ = family;
    // Written into the request before DelayOutboundCallCommand copies it, or the saved command
    // would go out with the family the request came with.
    cmd->u.call.ip_family = static_cast<uint16_t>(family);
    if (!hmc_.GetOutboundMediaOffer()) {
        HCR_TRACE(ECC_TRACE_ERROR, "GetOutboundMediaOffer failed");
        (void)SendErrorPacket(IP_CC_SETUP_REQUEST, kErrorOfferUnavailable);
        return;
    }
    call_protocol_ = request_call_protocol(cmd);
    // State, direction and saved command are in place before the switch set-up begins, because
    // ContinueCallProcessing and ProcessOutboundCallCommand work from them when the call goes on.
    SetCallState(OutboundStarted);
    direction_ = Outbound;
    DelayOutboundCallCommand(cmd);
    (void)hmc_.InitialSwitchSetup(2);
}

// Keeps one command at a time, owned by the record; an older one is traced and replaced. The old
// copy is freed before the new one is made, so cmd must not be saved_cmd_ itself. After a failed
// allocation saved_cmd_ is null, which callers and ProcessOutboundCallCommand test.
void CHostCallRecord::DelayOutboundCallCommand(const CIPI_cmd *cmd)
{
    if (saved_cmd_ != nullptr) {
        HCR_TRACE(ECC_TRACE_ERROR, "DelayOutboundCallCommand:CIPI command already present: hcr=0x%p",
                  static_cast<void *>(this));
        delete saved_cmd_;
        saved_cmd_ = nullptr;
    }
    saved_cmd_ = new (std::nothrow) CIPI_cmd;
    if (saved_cmd_ != nullptr)
        std::memcpy(saved_cmd_, cmd, sizeof(*saved_cmd_));
}

// Ends the call in two ways. With a library channel it sends Release and stays in Releasing until
// ProcessCIPIReleased finishes the work; without one there is no event to wait for, so the record
// becomes Inactive here. A second request while Releasing is ignored, so Release is not sent
// twice.
void CHostCallRecord::ProcessReleaseRequest(CIPI_cmd *cmd)
{
    HCR_TRACE(ECC_TRACE_BASIC, "ProcessReleaseRequest: hcr=0x%p, cause=%d, subcause=%d, location=%d",
              static_cast<void *>(this), int(cmd->u.drop.cause), int(cmd->u.drop.subcause), int(cmd->u.drop.unused));
    if (state_ == Releasing)
        return;
    SetCallState(Releasing);
    if (cipi_ref_ != nullptr) {
        if (SendCipiCommand(Command_CIPI_Release, cmd) != 0)
            HCR_TRACE(ECC_TRACE_ERROR, "ProcessReleaseRequest: Command_CIPI_Release failed: hcr=0x%p",
                      static_cast<void *>(this));
        return;
    }
    SetCallState(Inactive);
    // False is taken to mean that no media is left to close, so the RELEASE event can go to the
    // board at once. The cause is stored first because FormEvent reads it from the record.
    if (!hmc_.ProcessMediaClearing()) {
        SetCauseCode(uint32_t(cmd->u.drop.cause), uint32_t(cmd->u.drop.subcause), uint32_t(cmd->u.drop.unused));
        ReleaseCall();
    }
}

// Timer and media are stopped before the state is looked at, so this happens even for a call that
// is already ending. After that the library is asked to drop or reset the call, or, with no
// library channel, the board gets its DISCONNECT straight away. The record ends up Idle after a
// reset and Clearing after a clear.
void CHostCallRecord::ProcessClearRequest(CIPI_cmd *cmd, bool reset)
{
    HCR_TRACE(ECC_TRACE_BASIC, "%s: hcr=0x%p, cause=%d, subcause=%d, location=%d",
              reset ? "ProcessResetRequest" : "ProcessClearRequest", static_cast<void *>(this),
              int(cmd->u.drop.cause), int(cmd->u.drop.subcause), int(cmd->u.drop.unused));
    StopCallTimer();
    if (reset)
        hmc_.ResetAllMedia();
    else
        hmc_.StopAllMedia();
    if (IsCallTerminating() || IsCallInactive()) {
        HCR_TRACE(ECC_TRACE_WARNING, "Unexpected %s Request: hcr=0x%p, call state=%s(%d)", reset ? "Reset" : "Clear",
                  static_cast<void *>(this), GetCallStateName(state_), int(state_));
        return;
    }
    if (cipi_ref_ != nullptr) {
        // An inbound call that was detected but not yet answered is refused as not answered,
        // whatever reason the request carried.
        if (state_ == InboundDetected)
            cmd->u.drop.reason = CIPI_REASON_CALL_NOT_ANSWERED;
        const int32_t r = SendCipiCommand(reset ? Command_CIPI_ResetCall : Command_CIPI_DropCall, cmd);
        // BadFunctionForState is let through like a success: the state below is set as if the
        // command had been taken, and SendCipiCommand has sent no error packet for it.
        if (r != 0 && r != Error_CIPI_BadFunctionForState) {
            // The library refused the drop and will report no release: the
            // board's port has the ERROR just sent and ends its call, and
            // the record ends with it (deleted once its media is stopped).
            HCR_TRACE(ECC_TRACE_ERROR, "%s refused by the library (%d): call record released, hcr=0x%p",
                      reset ? "Reset" : "Clear", int(r), static_cast<void *>(this));
            cipi_ref_ = nullptr;
            zfk_ref_ = 0;
            SetCallState(Inactive);
            return;
        }
    } else {
        SetCauseCode(uint32_t(cmd->u.drop.cause), uint32_t(cmd->u.drop.subcause), uint32_t(cmd->u.drop.unused));
        (void)SendEventPacket(IP_CC_DISCONNECT_EVENT);
        // Remove returns null when the record was not on the waiting list; testing it keeps a
        // record that is already active from being added to the active list a second time.
        if (owner_ != nullptr && owner_->GetWaitingList().Remove(this) != nullptr)
            owner_->GetActiveList().AddToTail(this);
    }
    SetCallState(reset ? Idle : Clearing);
}

void CHostCallRecord::ProcessSendAlertingRequest(CIPI_cmd *)
{
    if (state_ != InboundDetected) {
        UnexpectedState(IP_CC_SEND_ALERTING_REQUEST, "", {InboundDetected});
        return;
    }
    if (CIPI_cmd *c = Scratch())
        (void)SendCipiCommand(Command_CIPI_SendAlerting, c);
}

// Answers a detected inbound call: the local offer is set as the media stream first, and
// AnswerCall follows if that was accepted. SetMediaStream also returns 0 for an empty offer, so
// such a call is answered without a stream being set.
void CHostCallRecord::ProcessConnectRequest(CIPI_cmd *)
{
    if (state_ != InboundDetected) {
        UnexpectedState(IP_CC_CONNECT_REQUEST, "", {InboundDetected});
        return;
    }
    SetCallState(InboundAnswering);
    CIPI_media_offer *offer = owner_ != nullptr ? owner_->ScratchOffer() : nullptr;
    if (offer == nullptr)
        return;
    hmc_.GetMediaOfferCopy(offer);
    const int32_t r = SetMediaStream(offer);
    // SetMediaStream may have changed transports in the working copy from RTP to RTP SAVP, so the
    // copy is stored back into the media controller.
    hmc_.SetMediaOffer(offer);
    if (r == 0)
        if (CIPI_cmd *c = Scratch())
            (void)SendCipiCommand(Command_CIPI_AnswerCall, c);
}

// A call that is ending or inactive ignores the request with a warning and no error packet;
// otherwise the media controller does the work.
void CHostCallRecord::ProcessSetActiveRequest(CIPI_cmd *cmd)
{
    if (IsCallTerminating() || IsCallInactive()) {
        HCR_TRACE(ECC_TRACE_WARNING, "ProcessSetActiveRequest:call disconnecting: hcr=0x%p",
                  static_cast<void *>(this));
        return;
    }
    hmc_.ProcessSetActiveRequest(cmd);
}

void CHostCallRecord::ProcessSetUserSIPHeadersRequest(CIPI_cmd *cmd)
{
    // The board's reference has to be known already here, because user headers may come before the
    // SETUP that starts the call. ProcessSetupRequest accepts SettingUserHeaders as a starting
    // state for this reason.
    zfk_ref_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(cmd->call_reference));
    SetCallState(SettingUserHeaders);
    (void)SendCipiCommand(Command_CIPI_SetUserSIPHeaders, cmd);
    // SendCipiCommand put the record's old channel into the command, so what is read back is the
    // channel as it stands after the library has had the command. The SETUP that follows is then
    // sent on it.
    cipi_ref_ = cmd->channel;
}

// Gives up headers that were set for a call that does not follow; in other states it does nothing.
// The record may be deleted in here, so the caller must not use it afterwards.
void CHostCallRecord::ReleaseUserHeaders()
{
    if (state_ != SettingUserHeaders)
        return;
    HCR_TRACE(ECC_TRACE_BASIC, "ReleaseUserHeaders: hcr=0x%p, cipi_ref=0x%p", static_cast<void *>(this), cipi_ref_);
    // A channel without a call goes back to the library's pool on its
    // release; its Released event names a record that is gone.
    if (cipi_ref_ != nullptr) {
        if (CIPI_cmd *c = Scratch())
            (void)SendCipiCommand(Command_CIPI_Release, c);
        // Cleared after the send, because SendCipiCommand stamps the command with this channel.
        cipi_ref_ = nullptr;
    }
    zfk_ref_ = 0;
    SetCallState(Inactive);
    // The trace stands in the branch where the record still exists, since it reads members.
    if (!DeleteIfDone("ReleaseUserHeaders"))
        HCR_TRACE(ECC_TRACE_ERROR, "ReleaseUserHeaders: record kept, media not inactive: hcr=0x%p",
                  static_cast<void *>(this));
}

// ---- Library commands ---------------------------------------------------------------------

int32_t CHostCallRecord::SendCipiCommand(int32_t code, CIPI_cmd *cmd)
{
    // Callers fill just the payload; channel, reference and code are set here for every command.
    // The result is 0 when the library took the command, otherwise the library's error, or -1 when
    // there is no library.
    cmd->channel = cipi_ref_;
    cmd->call_reference = reinterpret_cast<void *>(uintptr_t(ref_));
    cmd->command = code;
    const int32_t r = library_ != nullptr ? library_->CM_SendCommand(cmd) : -1;
    if (r == 0) {
        HCR_TRACE(ECC_TRACE_BASIC, "SendCipiCommand: hcr=0x%p, cipi_ref=0x%p, zfk_ref=0x%p, cmd=%s(%d), call state=%s(%d)",
                  static_cast<void *>(this), cipi_ref_, reinterpret_cast<void *>(uintptr_t(zfk_ref_)),
                  GetCipiCommandName(code), int(code), GetCallStateName(state_), int(state_));
        return 0;
    }
    // The library's refusal as the board's call control reads it; a call
    // in the wrong state for the command is not reported.
    uint32_t error = kErrorCommandFailed;
    // Three refusals have codes of their own and the others, including -1 for a missing library,
    // become kErrorCommandFailed. The value 0 stands for "do not report" and is caught by the test
    // after the switch.
    switch (r) {
    case Error_CIPI_BadFunctionForState: error = 0; break;
    case Error_CIPI_BadTransport: error = kErrorBadTransport; break;
    case Error_CIPI_InvalidParameter: error = kErrorInvalidParameter; break;
    case Error_CIPI_NoGatewayAvailable: error = kErrorNoGateway; break;
    default: break;
    }
    if (error != 0)
        (void)SendErrorPacket(uint32_t(code), error);
    HCR_TRACE(ECC_TRACE_ERROR,
              "SendCipiCommand: error=%d, hcr=0x%p, cipi_ref=0x%p, zfk_ref=0x%p, cmd=%s(%d), call state=%s(%d)",
              int(r), static_cast<void *>(this), cipi_ref_, reinterpret_cast<void *>(uintptr_t(zfk_ref_)),
              GetCipiCommandName(code), int(code), GetCallStateName(state_), int(state_));
    return r;
}

#define HCR_OP_TRACE(name)                                                                                     \
    HCR_TRACE(ECC_TRACE_VERBOSE, name ": hcr=0x%p, call state=%s(%d)", static_cast<void *>(this),              \
              GetCallStateName(state_), int(state_))

// Idle is set before the command goes out, so a refusal by the library leaves the record Idle as
// well; the caller learns of it from the result.
int32_t CHostCallRecord::DropCall(intptr_t cause, int32_t reason)
{
    HCR_OP_TRACE("DropCall");
    CIPI_cmd *cmd = Scratch();
    if (cmd == nullptr)
        return -1;
    cmd->u.drop.cause = cause;
    cmd->u.drop.reason = reason;
    SetCallState(Idle);
    return SendCipiCommand(Command_CIPI_DropCall, cmd);
}

// Returns 0 when there is no library channel, as there is nothing to reset. CallControlGone relies
// on the result: anything but 0 means that no Idle event will follow.
int32_t CHostCallRecord::ResetCall(intptr_t cause)
{
    HCR_OP_TRACE("ResetCall");
    SetCallState(Idle);
    if (cipi_ref_ == nullptr)
        return 0;
    CIPI_cmd *cmd = Scratch();
    if (cmd == nullptr)
        return -1;
    cmd->u.drop.cause = cause;
    return SendCipiCommand(Command_CIPI_ResetCall, cmd);
}

// Brings the call down when the board's call control no longer exists. cc_gone_ is set first, so
// SendEventPacket drops what the steps below would report. Which step follows depends on how far
// the call has got, and the order of the tests matters: Releasing and Inactive come first, then
// unused headers, then calls without a library channel. The record may be deleted here, so the
// caller must not touch it afterwards.
void CHostCallRecord::CallControlGone(intptr_t cause)
{
    HCR_TRACE(ECC_TRACE_BASIC, "CallControlGone: hcr=0x%p, cause=%d, call state=%s(%d)", static_cast<void *>(this),
              int(cause), GetCallStateName(state_), int(state_));
    cc_gone_ = true;
    cc_ = m_tovk_addr{};
    zfk_ref_ = 0;
    StopCallTimer();
    // No tone the board plays for the call will be reported finished.
    hmc_.ResetAllMedia();
    if (state_ == Releasing || state_ == Inactive) {
        // The library's release, or the last switch reply, is on its way.
        (void)DeleteIfDone("CallControlGone");
        return;
    }
    if (state_ == SettingUserHeaders) {
        // Headers for a SETUP that will never come: its channel goes back.
        ReleaseUserHeaders();
        return;
    }
    if (cipi_ref_ == nullptr) {
        // No library call: only the media the board may hold.
        SetCallState(Inactive);
        (void)hmc_.ProcessMediaClearing();
        (void)DeleteIfDone("CallControlGone");
        return;
    }
    if (library_idle_) {
        // Idle already, its DISCONNECT unanswered: released now.
        ReleaseGoneCall(uint32_t(cause));
        (void)DeleteIfDone("CallControlGone");
        return;
    }
    // A CLEAR or RESET of the board's already asked the library to end the
    // call: its Idle follows. Otherwise the call is reset here; its Idle
    // then releases it (ProcessCIPIIdle).
    if (state_ == Clearing || state_ == Idle)
        return;
    if (ResetCall(cause) != 0) {
        // No Idle will come: the library's channel is released at once.
        ReleaseGoneCall(uint32_t(cause));
        (void)DeleteIfDone("CallControlGone");
    }
}

// Builds the drop data the board's RELEASE would have carried and runs it through
// ProcessReleaseRequest, so both ways of releasing share one path and its test for Releasing.
void CHostCallRecord::ReleaseGoneCall(uint32_t cause)
{
    CIPI_cmd *cmd = Scratch();
    if (cmd == nullptr)
        return;
    cmd->u.drop.cause = intptr_t(cause);
    cmd->u.drop.subcause = 0;
    cmd->u.drop.unused = 0;
    ProcessReleaseRequest(cmd);
}

// Refuses the offer and leaves state_ alone. SendEventPacket uses it while it announces an inbound
// call, so the SETUP_IND still goes out.
int32_t CHostCallRecord::RefuseMediaOffer(intptr_t cause, int32_t reason)
{
    HCR_TRACE(ECC_TRACE_VERBOSE, "RefuseMediaOffer: hcr=0x%p, call state=%s(%d), cause: %d, reason: %d",
              static_cast<void *>(this), GetCallStateName(state_), int(state_), int(cause), int(reason));
    CIPI_cmd *cmd = Scratch();
    if (cmd == nullptr)
        return -1;
    cmd->u.drop.cause = cause;
    cmd->u.drop.reason = reason;
    return SendCipiCommand(Command_CIPI_RefuseMediaOffer, cmd);
}

// Common sender of the commands that carry a media offer. The name is used for tracing, and a null
// label leaves out the trace of the offer. A missing offer or command buffer gives -1 with nothing
// sent.
int32_t CHostCallRecord::SendOffer(const char *name, int32_t code, const CIPI_media_offer *offer, const char *label)
{
    HCR_TRACE(ECC_TRACE_VERBOSE, "%s: hcr=0x%p, call state=%s(%d)", name, static_cast<void *>(this),
              GetCallStateName(state_), int(state_));
    CIPI_cmd *cmd = Scratch();
    if (cmd == nullptr || offer == nullptr)
        return -1;
    // The payload is a union whose layout depends on the command: queries and the authenticated
    // commands keep their offer in other members than the rest. A new command code has to be given
    // its place here, or its offer lands at the wrong offset.
    CIPI_media_offer *to = &cmd->u.offer;
    if (code == Command_CIPI_QuerySelectedMedia || code == Command_CIPI_QueryConfiguredMedia)
        to = &cmd->u.query.offer;
    else if (code == Command_CIPI_MakeCallAuthenticated || code == Command_CIPI_RenegotiateMediaAuthenticated)
        to = &cmd->u.call.offer;
    std::memcpy(to, offer, sizeof(*to));
    if (label != nullptr)
        hmc_.TraceMediaOffer(label, to);
    return SendCipiCommand(code, cmd);
}

// The offer is recorded for session refreshes before it is sent.
int32_t CHostCallRecord::MediaRenegotiate(const CIPI_media_offer *offer)
{
    hmc_.SetLocalRefreshOffers(offer);
    return SendOffer("MediaRenegotiate", Command_CIPI_RenegotiateMedia, offer, nullptr);
}

int32_t CHostCallRecord::MediaSelectAck(bool drop_after)
{
    HCR_TRACE(ECC_TRACE_VERBOSE, "MediaSelectAck: hcr=0x%p, call state=%s(%d), Drop Call After Ack=%d",
              static_cast<void *>(this), GetCallStateName(state_), int(state_), drop_after ? 1 : 0);
    CIPI_cmd *cmd = Scratch();
    if (cmd == nullptr)
        return -1;
    return SendCipiCommand(drop_after ? Command_CIPI_MediaSelectAckDrop : Command_CIPI_MediaSelectAck, cmd);
}

namespace {

// Limits the number in the offer to 0 to 10 before it is used as a loop bound: -3 gives 0 and 12
// gives 10.
int offer_count(const CIPI_media_offer *o)
{
    return o->count < 0 ? 0 : (o->count > 10 ? 10 : o->count);
}

// The same limits as offer_count, for the crypto lines of one offer.
int crypto_count(const CIPI_single_offer *s)
{
    return s->crypto_count < 0 ? 0 : (s->crypto_count > 10 ? 10 : s->crypto_count);
}

}  // namespace

// Sends the local media of the call to the library. An empty offer returns 0 without a command,
// which ProcessConnectRequest counts as success. The caller's offer is changed in place where
// transports are raised to SAVP, so it must be writable and the caller has to store it back if the
// change should last.
int32_t CHostCallRecord::SetMediaStream(CIPI_media_offer *offer)
{
    if (offer == nullptr)
        return -1;
    HCR_TRACE(ECC_TRACE_VERBOSE, "SetMediaStream: hcr=0x%p, call state=%s(%d), num_offers=%d",
              static_cast<void *>(this), GetCallStateName(state_), int(state_), int(offer->count));
    const int n = offer_count(offer);
    if (n == 0)
        return 0;
    for (int i = 0; i < n; ++i) {
        CIPI_single_offer &s = offer->offers[i];
        // Crypto lines make sense with the secured profile alone, so plain RTP that has some is
        // renamed to RTP SAVP; RTP without crypto lines and other transports stay as they are.
        if (s.transport == CIPI_TRANSPORT_RTP && crypto_count(&s) > 0) {
            HCR_TRACE(ECC_TRACE_VERBOSE,
                      "SetMediaStream: hcr=0x%p, Changing Transport type to RTP SAVP, num_crypto_lines=%d",
                      static_cast<void *>(this), int(s.crypto_count));
            s.transport = CIPI_TRANSPORT_RTP_SAVP;
        }
    }
    hmc_.SetLocalRefreshOffers(offer);
    hmc_.SetNegotiatedOffers(offer);
    CIPI_cmd *cmd = Scratch();
    if (cmd == nullptr)
        return -1;
    std::memcpy(&cmd->u.offer, offer, sizeof(cmd->u.offer));
    hmc_.TraceMediaOffer("Set media offer", &cmd->u.offer);
    return SendCipiCommand(Command_CIPI_SetMediaStream, cmd);
}

// Asks the library to make local SRTP keys for an inbound call. The caller's offer is recorded
// unchanged; the copy in the command is cut down to one crypto line per offer, filled with the
// configured key settings. The keys come back with the InboundSrtpInitiated event, where
// ProcessCIPIInboundSrtpInitiated goes on with the call.
int32_t CHostCallRecord::SetSrtpKeys(const CIPI_media_offer *offer)
{
    if (offer == nullptr)
        return -1;
    HCR_TRACE(ECC_TRACE_VERBOSE, "SetSrtpKeys: hcr=0x%p, call state=%s(%d), num_offers=%d",
              static_cast<void *>(this), GetCallStateName(state_), int(state_), int(offer->count));
    const int n = offer_count(offer);
    if (n == 0)
        return 0;
    hmc_.SetLocalRefreshOffers(offer);
    hmc_.SetNegotiatedOffers(offer);
    CIPI_cmd *cmd = Scratch();
    if (cmd == nullptr)
        return -1;
    CIPI_media_offer *o = &cmd->u.offer;
    std::memcpy(o, offer, sizeof(*o));
    const QZxSRTPInfo &cfg = srtp_;
    // Kept between 1 and 4 because it bounds the loop over line.keys: a setting of 0 gives 1 key,
    // a setting of 6 gives 4.
    int keys = cfg.srtp_num_keys < 1 ? 1 : (cfg.srtp_num_keys > 4 ? 4 : cfg.srtp_num_keys);
    for (int i = 0; i < n; ++i) {
        CIPI_single_offer &s = o->offers[i];
        const int lines = crypto_count(&s);
        // The line of the configured suite answers; it moves to the front.
        for (int l = 0; l < lines; ++l) {
            if (strncasecmp(s.crypto[l].crypto_suite, cfg.srtp_crypto_suite, sizeof(s.crypto[l].crypto_suite)) != 0)
                continue;
            if (l != 0) {
                // The copy below brings no NUL along, so the field is cleared first; otherwise the
                // end of a longer old name would stay behind a shorter new one.
                std::memset(s.crypto[0].crypto_suite, 0, sizeof(s.crypto[0].crypto_suite));
                std::memcpy(s.crypto[0].crypto_suite, s.crypto[l].crypto_suite,
                            strnlen(s.crypto[l].crypto_suite, 49));
                // The tag has to go with the suite: in SDP security descriptions the answer names
                // the accepted line by the tag it had in the offer.
                s.crypto[0].tag = s.crypto[l].tag;
            }
            break;
        }
        // Lines after the first stay in the array but no longer count, so the answer has a single
        // suite.
        s.crypto_count = 1;
        CIPI_crypto_line &line = s.crypto[0];
        line.key_count = keys;
        for (int k = 0; k < keys; ++k) {
            CIPI_inline_parameter &key = line.keys[k];
            key.master_key_length = cfg.srtp_master_key_len;
            key.master_salt_length = cfg.srtp_salting_key_len;
            std::memset(key.key_text, 0, sizeof(key.key_text));  // the library makes the key
            key.lifetime = cfg.srtp_lifetime;
            key.lifetime_above_17 = cfg.srtcp_lifetime;
            key.mki_length = cfg.srtp_mki_len;
        }
        line.kdr = uint32_t(cfg.srtp_kdr);
        line.wsh = uint32_t(cfg.srtp_window_size);
        line.unencrypted_srtp = uint32_t(cfg.srtp_unencrypted_flag);
        line.unencrypted_srtcp = uint32_t(cfg.srtcp_unencrypted_flag);
        line.unauthenticated_srtp = uint32_t(cfg.srtp_unauthenticated_flag);
    }
    hmc_.TraceMediaOffer("Generate Inbound call local SRTP keys", o);
    return SendCipiCommand(Command_CIPI_GenerateInboundSrtpKeys, cmd);
}

// Uses the same library command as SetMediaStream but sends the offer as given: no change to SAVP,
// and nothing recorded as refresh or negotiated offer.
int32_t CHostCallRecord::SessionRefreshAccept(const CIPI_media_offer *offer)
{
    return SendOffer("SessionRefreshAccept", Command_CIPI_SetMediaStream, offer, "Accept session refresh");
}

int32_t CHostCallRecord::QuerySelectedMedia(const CIPI_media_offer *offer)
{
    return SendOffer("QuerySelectedMedia", Command_CIPI_QuerySelectedMedia, offer, "Query selected media");
}

int32_t CHostCallRecord::QueryConfiguredMedia(const CIPI_media_offer *offer)
{
    return SendOffer("QueryConfiguredMedia", Command_CIPI_QueryConfiguredMedia, offer, "Query configured media");
}

int32_t CHostCallRecord::MakeCallAuthenticated(const CIPI_media_offer *offer)
{
    return SendOffer("MakeCallAuthenticated", Command_CIPI_MakeCallAuthenticated, offer,
                     "MakeCall Authenticated media");
}

int32_t CHostCallRecord::RenegotiateMediaAuthenticated(const CIPI_media_offer *offer)
{
    return SendOffer("RenegotiateMediaAuthenticated", Command_CIPI_RenegotiateMediaAuthenticated, offer,
                     "Renegotiate Authenticated media");
}

// First step of an outbound call with SRTP. The call itself is placed when the
// OutboundSrtpInitiated event brings the keys, by ProcessCIPIOutboundSrtpInitiated.
int32_t CHostCallRecord::GenerateOutboundSrtpKeys()
{
    CIPI_cmd *cmd = Scratch();
    if (cmd == nullptr)
        return -1;
    std::memcpy(&cmd->u.offer, hmc_.GetMediaOffer(), sizeof(cmd->u.offer));
    hmc_.TraceMediaOffer("Generate Outbound SRTP keys", &cmd->u.offer);
    return SendCipiCommand(Command_CIPI_GenerateOutboundSrtpKeys, cmd);
}

// Tells the library which media the device can offer. Protocols 0 and 1 ask for "all", higher ones
// for "audio" alone, so for protocol 2 nothing but audio is asked for.
int32_t CHostCallRecord::SendMediaCapabilities()
{
    const int32_t protocol = GetFaxTransportProtocol();
    HCR_TRACE(ECC_TRACE_VERBOSE, "SendMediaCapabilities: hcr=0x%p, FaxTransportProtocol=%d",
              static_cast<void *>(this), int(protocol));
    CIPI_cmd *cmd = Scratch();
    if (cmd == nullptr)
        return -1;
    (void)hmc_.QueryDeviceMediaCapabilities(&cmd->u.offer, protocol > 1 ? "audio" : "all");
    return SendCipiCommand(Command_CIPI_SetMediaCapabilities, cmd);
}

// Same as SendMediaCapabilities, with the address family passed on to the query; outbound calls
// use it once they are initiated.
int32_t CHostCallRecord::SendMediaCapabilitiesEx(uint32_t family)
{
    const int32_t protocol = GetFaxTransportProtocol();
    HCR_TRACE(ECC_TRACE_VERBOSE, "SendMediaCapabilitiesEx: hcr=0x%p, FaxTransportProtocol=%d",
              static_cast<void *>(this), int(protocol));
    CIPI_cmd *cmd = Scratch();
    if (cmd == nullptr)
        return -1;
    (void)hmc_.QueryDeviceMediaCapabilitiesEx(&cmd->u.offer, protocol > 1 ? "audio" : "all", family);
    return SendCipiCommand(Command_CIPI_SetMediaCapabilities, cmd);
}

// Accepts the call while the record waits for one. cipi_ref_ has to be set from the event before
// the send, because SendCipiCommand addresses the library by it. In other states the event is
// traced and its channel is not taken over.
void CHostCallRecord::SendAccepted(const CIPI_evt *event)
{
    if (state_ != WaitForCall) {
        HCR_TRACE(ECC_TRACE_WARNING, "Unexpected Accepted Request: hcr=0x%x, call state=%s(%d)", unsigned(ref_),
                  GetCallStateName(state_), int(state_));
        return;
    }
    cipi_ref_ = event != nullptr ? event->channel : nullptr;
    HCR_TRACE(ECC_TRACE_VERBOSE, "SendAccepted: hcr=0x%x", unsigned(ref_));
    if (CIPI_cmd *cmd = Scratch())
        (void)SendCipiCommand(Command_CIPI_SendAccepted, cmd);
}

// Takes the call on from the point where its local offer is ready. Inbound calls are announced to
// the board. Outbound calls are placed at once, unless the offer needs SRTP keys: then the keys
// are requested and the call is placed when they arrive.
void CHostCallRecord::ContinueCallProcessing()
{
    if (direction_ == Inbound) {
        hmc_.TraceMediaOffer("Local inbound offer", hmc_.GetMediaOffer());
        NotifyInboundCallReceived();
        return;
    }
    if (direction_ != Outbound) {
        HCR_TRACE(ECC_TRACE_ERROR, "ContinueCallProcessing:unexpected call direction %d", int(direction_));
        return;
    }
    const char *label = "Local outbound offer";
    if (has_srtp_) {
        CIPI_media_offer *copy = owner_ != nullptr ? owner_->ScratchOffer() : nullptr;
        if (copy != nullptr) {
            hmc_.GetMediaOfferCopy(copy);
            // Becomes true when at least one offer uses RTP SAVP, whether it came that way or was
            // changed just now. An offer list without such media needs no keys and goes straight
            // to the call.
            bool savp = false;
            for (int i = 0; i < offer_count(copy); ++i) {
                if (copy->offers[i].transport == CIPI_TRANSPORT_RTP)
                    copy->offers[i].transport = CIPI_TRANSPORT_RTP_SAVP;
                savp = savp || copy->offers[i].transport == CIPI_TRANSPORT_RTP_SAVP;
            }
            hmc_.SetMediaOffer(copy);
            // The changed offer was stored back just before, since GenerateOutboundSrtpKeys reads
            // it from the media controller and not from the copy.
            if (savp) {
                (void)GenerateOutboundSrtpKeys();
                return;
            }
        }
        label = "Local outbound non-RTP offer";
    }
    hmc_.TraceMediaOffer(label, hmc_.GetMediaOffer());
    ProcessOutboundCallCommand();
}

// Places the call with the SETUP saved earlier, filling in the present media offer and the retry
// number. It runs directly from ContinueCallProcessing, or after the key event for SRTP. Without a
// saved command it does nothing, so a second call does not dial again.
void CHostCallRecord::ProcessOutboundCallCommand()
{
    if (saved_cmd_ == nullptr)
        return;
    CIPI_cmd *cmd = saved_cmd_;
    std::memcpy(&cmd->u.call.offer, hmc_.GetMediaOffer(), sizeof(cmd->u.call.offer));
    cmd->u.call.retry = retry_;
    HCR_TRACE(ECC_TRACE_VERBOSE,
              "Outbound call (retry # %d) details: hcr=0x%p, called=%.260s, calling=%.256s, ip_family=%d, "
              "transport=%d, hmc=0x%p(%d)",
              int(retry_), static_cast<void *>(this), cmd->u.call.destination, cmd->u.call.from,
              int(cmd->u.call.ip_family), int(cmd->u.call.transport), static_cast<void *>(&hmc_),
              int(hmc_.GetMediaOffer()->count));
    // Recorded from the command itself, so that a later session refresh is compared with what was
    // really sent.
    hmc_.SetLocalRefreshOffers(&cmd->u.call.offer);
    saved_cmd_ = nullptr;  // the command goes with this send
    (void)SendCipiCommand(Command_CIPI_MakeCall, cmd);
    // The command is freed as soon as the send returns, so nothing may hold on to the pointer
    // after that.
    delete cmd;
}

// ---- Event packets ------------------------------------------------------------------------

namespace {

// A text tag of at most limit bytes: the text with its NUL, or limit
// bytes without one when the text reaches the limit.
void text_tag(EccCmd &c, uint32_t id, const char *text, size_t field, size_t limit)
{
    const size_t max = field < limit ? field : limit;
    // strnlen stops at max, so a field without a NUL is not read past its end. With a limit of
    // 256, "abc" is sent as 4 bytes and a text of 256 or more characters as 256 bytes.
    const size_t n = strnlen(text, max);
    c.Bytes(id, text, n < max ? n + 1 : max);
}

}  // namespace

// Writes the two references and the state, then the tags that belong to the event code. The values
// come from members, not arguments, so callers must set cause, media type or error codes before
// they send. A code without a case goes out with the three common tags. The result is -1 when the
// command builder reports a failure.
int CHostCallRecord::FormEvent(EccCmd &c, uint32_t code)
{
    c.Int(IP_CC_USER_REF_TAG, kTypeU32, zfk_ref_)
        .Int(IP_CC_STACK_REF_TAG, kTypeU32, ref_)
        .Int(IP_CC_CALL_STATE_TAG, kTypeU8, static_cast<uint32_t>(state_) & 0xFF);
    switch (code) {
    case IP_CC_SETUP_IND_EVENT: {
        // Stands in when no call details were stored, for instance after a failed allocation. The
        // event then has the same tags with empty texts and zeros.
        static const CIPI_alerting none{};
        const CIPI_alerting &a = details_ != nullptr ? *details_ : none;
        text_tag(c, IP_CC_CALLED_ADDRESS_TAG, a.called_party, sizeof(a.called_party), 256);
        text_tag(c, IP_CC_CALLING_ADDRESS_TAG, a.calling_party, sizeof(a.calling_party), 256);
        c.Int(IP_CC_CALL_TYPE_TAG, kTypeU8, uint32_t(a.call_type))
            .Int(IP_CC_CALL_PROTOCOL_TAG, kTypeU8, call_protocol_)
            .Int(IP_CC_PRESENTATION_TAG, kTypeU8, a.presentation_indicator)
            .Int(IP_CC_SCREENING_TAG, kTypeU8, a.screening_indicator);
        text_tag(c, IP_CC_NAME_IDENT_TAG, a.calling_name, sizeof(a.calling_name), 256);
        c.Int(IP_CC_NAME_CHAR_SET_TAG, kTypeU32, a.name_character_set);
        text_tag(c, IP_CC_DIVERT_ADDRESS_TAG, a.first_redirecting_party, sizeof(a.first_redirecting_party), 256);
        c.Int(IP_CC_DIVERT_REASON_TAG, kTypeU8, a.first_redirection_reason)
            .Int(IP_CC_DIVERT_COUNTER_TAG, kTypeU8, a.redirection_counter);
        text_tag(c, IP_CC_ORIGINAL_PARTY_TAG, a.last_redirecting_party, sizeof(a.last_redirecting_party), 256);
        c.Int(IP_CC_ORIGINAL_REASON_TAG, kTypeU8, a.last_redirection_reason);
        text_tag(c, IP_CC_REFERRED_ID_TAG, a.referred_by, sizeof(a.referred_by), 1384);
        c.Int(IP_CC_CALL_TRANSPORT_TAG, kTypeU16, static_cast<uint32_t>(call_transport_))
            .Int(IP_CC_FAX_MEDIA_FEATURE_TAG_TAG, kTypeS16, static_cast<uint32_t>(a.sip_fax_preference));
        // An empty call ID is left out altogether, so the receiver sees no tag instead of an empty
        // text.
        if (call_id_[0] != 0)
            c.Bytes(IP_CC_SIP_CALL_ID_TAG, call_id_, strnlen(call_id_, sizeof(call_id_) - 1) + 1);
        break;
    }
    case IP_CC_CONN_ACK_EVENT:
    case IP_CC_CONNECT_EVENT:
    case IP_CC_MEDIA_NEGOTIATED_EVENT: c.Int(IP_CC_MEDIA_TYPE_TAG, kTypeU32, media_type_); break;
    case IP_CC_ALERTING_EVENT: c.Int(IP_CC_NEEDS_CALL_PROGRESS_TAG, kTypeU8, call_progress_); break;
    case IP_CC_DISCONNECT_EVENT:
    case IP_CC_CLEAR_EVENT:
    case IP_CC_RELEASE_EVENT:
        c.Int(IP_CC_CAUSE_CODE_TAG, kTypeU32, cause_)
            .Int(IP_CC_SUBCAUSE_CODE_TAG, kTypeU32, subcause_)
            .Int(IP_CC_CAUSE_LOCATION_TAG, kTypeU32, location_);
        if (code == IP_CC_RELEASE_EVENT)
            c.Int(IP_CC_RETRY_NUMBER_TAG, kTypeU8, retry_);
        break;
    case IP_CC_ERROR_EVENT:
        c.Int(IP_CC_COMMAND_CODE_TAG, kTypeU32, command_code_).Int(IP_CC_ERROR_CODE_TAG, kTypeU32, error_code_);
        break;
    case IP_CC_OUTBOUND_STARTED_EVENT:
        c.Int(IP_CC_CALL_TRANSPORT_TAG, kTypeU16, static_cast<uint32_t>(call_transport_));
        if (call_id_[0] != 0)
            c.Bytes(IP_CC_SIP_CALL_ID_TAG, call_id_, strnlen(call_id_, sizeof(call_id_) - 1) + 1);
        break;
    // The two error fields are borrowed here: SendBusyIpPortEventPacket puts the tag to use into
    // error_code_ and the port into command_code_.
    case IP_CC_IP_PORT_BUSY_EVENT: c.Int(error_code_ & 0xFF, kTypeU16, command_code_); break;
    case IP_CC_TONE_START_COMMAND_EVENT:
        c.Int(IP_CC_TONE_DURATION_TAG, kTypeU32, 3000).Int(IP_CC_TONE_FREQUENCY_TAG, kTypeU16, 2100);
        break;
    default: break;
    }
    return c.ok() ? 0 : -1;
}

// Single way out for events to the board. Without a valid address or an owner, or once call
// control is gone, the event is dropped and 0 returned, so 0 does not prove that something was
// sent. Header events take a path of their own because they may need several packets.
int CHostCallRecord::SendEventPacket(uint32_t code)
{
    if (!IsTovkAddrValid() || owner_ == nullptr || cc_gone_)
        return 0;
    HCR_TRACE(ECC_TRACE_BASIC, "SendEventPacket: hcr=0x%p, evt=%s(%d)", static_cast<void *>(this),
              GetIpCcEventName(int(code)), int(code));
    if (code == IP_CC_INBOUND_SIP_HEADERS_EVENT || code == IP_CC_PROCEEDING_HEADERS_EVENT)
        return SendSIPHeadersEventPacket(code);
    EccCmd c(TOVK_VERB_EVENT, code);
    int status = FormEvent(c, code);
    // A call whose fax preference the configured transport cannot serve:
    // its offer is refused (415), the call is still announced.
    if (code == IP_CC_SETUP_IND_EVENT && details_ != nullptr && details_->sip_fax_preference == -1)
        (void)RefuseMediaOffer(65, CIPI_REASON_UNSUPPORTED_MEDIA_TYPE);
    // If the send fails, the packet's own status is returned when it has one, otherwise -1, so a
    // failure cannot pass as 0.
    if (status == 0 && !owner_->SendPacketToApp(cc_, c.pa()))
        status = c.pa()->res.status != 0 ? int(c.pa()->res.status) : -1;
    if (status != 0)
        HCR_TRACE(ECC_TRACE_ERROR, "SendEventPacket: error=%d, hcr=0x%p, evt=%s(%d)", status,
                  static_cast<void *>(this), GetIpCcEventName(int(code)), int(code));
    return status;
}

// The codes are left in members for FormEvent to read; they keep their values until the next error
// or busy port report.
int CHostCallRecord::SendErrorPacket(uint32_t command_code, uint32_t error_code)
{
    command_code_ = command_code;
    error_code_ = error_code;
    return SendEventPacket(IP_CC_ERROR_EVENT);
}

// Reuses the fields of SendErrorPacket for another purpose: tag_id goes into error_code_ and port
// into command_code_, which is how FormEvent reads them for this event.
int CHostCallRecord::SendBusyIpPortEventPacket(uint32_t tag_id, uint32_t port)
{
    error_code_ = tag_id;
    command_code_ = port;
    return SendEventPacket(IP_CC_IP_PORT_BUSY_EVENT);
}

namespace {
constexpr uint32_t kHeaderChunk = 900;
// Name and value bits say what a chunk holds, the two end bits that the closing NUL of that text
// is in it. First and last refer to the whole list, not to one header. A list of one short header
// is sent as a single chunk with all six bits, 0x3F.
constexpr uint32_t kFlagName = 0x01, kFlagValue = 0x02, kFlagNameEnds = 0x04, kFlagValueEnds = 0x08,
                   kFlagLast = 0x10, kFlagFirst = 0x20;
}  // namespace

// Sends one piece of the header data. The references and the state are repeated in each piece, so
// the receiver can assign it to its call. The caller has checked owner_ and keeps length within
// kHeaderChunk.
int CHostCallRecord::SendHeaderChunk(uint32_t code, const unsigned char *data, uint32_t length, uint32_t flags)
{
    EccCmd c(TOVK_VERB_EVENT, code);
    c.Int(IP_CC_USER_REF_TAG, kTypeU32, zfk_ref_)
        .Int(IP_CC_STACK_REF_TAG, kTypeU32, ref_)
        .Int(IP_CC_CALL_STATE_TAG, kTypeU8, static_cast<uint32_t>(state_) & 0xFF)
        .Int(IP_CC_SIP_HEADER_DATA_LEN_TAG, kTypeU16, length)
        .Int(IP_CC_SIP_HEADER_DATA_FLAGS_TAG, kTypeU16, flags)
        .Bytes(IP_CC_SIP_HEADER_DATA_TAG, data, length);
    int status = c.ok() ? 0 : -1;
    if (status == 0 && !owner_->SendPacketToApp(cc_, c.pa()))
        status = c.pa()->res.status != 0 ? int(c.pa()->res.status) : -1;
    if (status != 0)
        HCR_TRACE(ECC_TRACE_ERROR, "SendEventPacket: error=%d, hcr=0x%p, evt=%s(%d)", status,
                  static_cast<void *>(this), GetIpCcEventName(int(code)), int(code));
    return status;
}

// Sends the stored header list to the board in pieces of at most 900 bytes, names and values with
// their NULs. Inbound headers come from details_, proceeding headers from proceeding_; when the
// list is not there the result is 0 and nothing is sent. A header that fits goes out whole, a
// longer one is cut over several pieces.
int CHostCallRecord::SendSIPHeadersEventPacket(uint32_t code)
{
    const CIPI_sip_header_list *list = nullptr;
    if (code == IP_CC_INBOUND_SIP_HEADERS_EVENT && details_ != nullptr)
        list = &details_->headers;
    else if (code == IP_CC_PROCEEDING_HEADERS_EVENT)
        list = proceeding_;
    if (list == nullptr || owner_ == nullptr)
        return 0;
    int status = 0;
    bool first = true;
    unsigned char chunk[kHeaderChunk];
    // The copy was rebased: its chain holds at most count nodes inside it.
    const int count = list->count < 0 ? 0 : list->count;
    // The walk ends at a null next pointer or after count nodes, whichever comes first. Nodes
    // without a name are skipped but still counted.
    int walked = 0;
    for (const CIPI_SIP_HEADER_NODE *node = &list->first; node != nullptr && walked < count;
         node = node->next, ++walked) {
        if (node->name == nullptr)
            continue;
        const char *value = node->value != nullptr ? node->value : "";
        // Both lengths include the NUL: a name of 5 characters and a value of 10 give 6 + 11 = 17
        // bytes in one chunk.
        const uint32_t L = uint32_t(std::strlen(node->name)) + 1, V = uint32_t(std::strlen(value)) + 1;
        const bool last = node->next == nullptr || walked + 1 >= count;
        if (L + V <= kHeaderChunk) {
            std::memcpy(chunk, node->name, L);
            std::memcpy(chunk + L, value, V);
            uint32_t flags = kFlagName | kFlagValue | kFlagNameEnds | kFlagValueEnds;
            if (last)
                flags |= kFlagLast;
            if (first)
                flags |= kFlagFirst;
            first = false;
            status = SendHeaderChunk(code, chunk, L + V, flags);
            continue;
        }
        // A header above 900 bytes is cut. With L = 11 and V = 2001, the first chunk has the name
        // and 889 bytes of value (flags 0x07), the second 900 bytes (0x02), the third the last 212
        // (0x0A), first and last bits not counted. Value bytes follow in the same chunk once the
        // name has ended.
        uint32_t name_left = L, value_left = V;
        const char *np = node->name, *vp = value;
        while (name_left + value_left > 0) {
            uint32_t flags = first ? kFlagFirst : 0;
            first = false;
            uint32_t used = 0;
            if (name_left > 0) {
                flags |= kFlagName;
                const uint32_t take = name_left <= kHeaderChunk ? name_left : kHeaderChunk;
                if (name_left <= kHeaderChunk)
                    flags |= kFlagNameEnds;
                std::memcpy(chunk, np, take);
                np += take;
                name_left -= take;
                used = take;
            }
            // When the name alone fills the chunk there is no room left, and the value starts with
            // the next one.
            if (used < kHeaderChunk && value_left > 0) {
                flags |= kFlagValue;
                uint32_t take = kHeaderChunk - used;
                // The last-of-list bit may be set just here, where the value ends; on an earlier
                // piece it would tell the receiver to stop too soon.
                if (value_left <= take) {
                    take = value_left;
                    flags |= kFlagValueEnds;
                    if (last)
                        flags |= kFlagLast;
                }
                std::memcpy(chunk + used, vp, take);
                vp += take;
                value_left -= take;
                used += take;
            }
            status = SendHeaderChunk(code, chunk, used, flags);
        }
    }
    return status;
}

// ---- Library events -----------------------------------------------------------------------

void CHostCallRecord::ProcessCRInternalEvent(CIPI_evt *event)
{
    if (event == nullptr)
        return;
    const int32_t code = event->event;
    HCR_TRACE(ECC_TRACE_BASIC, "Enter ReceiveCipiEvent: hcr=0x%p, cc=0x%p, event=%s(%d), call state=%s(%d)",
              static_cast<void *>(this), event->channel, GetCipiEventName(code), int(code), GetCallStateName(state_),
              int(state_));
    // Taken from the event before the handlers run, because commands they send go to this channel.
    // ProcessCIPIReleased clears it again.
    cipi_ref_ = event->channel;
    // Events about media go to the media controller and the rest to the handlers below. Media
    // offers pass through ProcessCIPIMediaOffer first, which may save them. An unknown event is
    // reported to the board with its own code in the place of the command code.
    switch (code) {
    case Event_CIPI_Active: ProcessCIPIActive(event); break;
    case Event_CIPI_AlertingInbound: ProcessCIPIAlertingInbound(event); break;
    case Event_CIPI_AlertingOutbound: ProcessCIPIAlertingOutbound(event); break;
    case Event_CIPI_CallError: ProcessCIPICallError(event); break;
    case Event_CIPI_Idle: ProcessCIPIIdle(event); break;
    case Event_CIPI_MediaAcknowledged:
    case Event_CIPI_MediaRefused:
    case Event_CIPI_MediaSelected:
    case Event_CIPI_MediaCapabilitiesOffer:
    case Event_CIPI_RemoteCapabilities: hmc_.ProcessCIPIMediaEvents(event); break;
    case Event_CIPI_MediaOffer:
    case Event_CIPI_DelayedMediaOffer: ProcessCIPIMediaOffer(event); break;
    case Event_CIPI_OutboundInitiated: ProcessCIPIOutboundInitiated(event); break;
    case Event_CIPI_Released: ProcessCIPIReleased(event); break;
    case Event_CIPI_SendMessageComplete: ProcessCIPINotImplemented(event, "ProcessCIPISendMessageComplete"); break;
    case Event_CIPI_SendMessageDetected: ProcessCIPINotImplemented(event, "ProcessCIPISendMessageDetected"); break;
    case Event_CIPI_QuerySelectedMedia: hmc_.ProcessCIPIQuerySelectedMedia(event); break;
    case Event_CIPI_QueryConfiguredMedia: hmc_.ProcessCIPIQueryConfiguredMedia(event); break;
    case Event_CIPI_MakeCallAuthenticated: hmc_.ProcessCIPIMakeCallAuthenticated(event); break;
    case Event_CIPI_DNSLookupComplete: ProcessCIPIDNSLookup(event); break;
    case Event_CIPI_RenegotiateMediaAuthenticated: hmc_.ProcessCIPIRenegotiateMediaAuthenticated(event); break;
    case Event_CIPI_ProceedingOutbound: ProcessCIPIProceedingOutbound(event); break;
    case Event_CIPI_InboundSrtpInitiated: ProcessCIPIInboundSrtpInitiated(event); break;
    case Event_CIPI_OutboundSrtpInitiated: ProcessCIPIOutboundSrtpInitiated(event); break;
    default: (void)SendErrorPacket(uint32_t(code), kErrorUnknownRequest); break;
    }
    HCR_TRACE(ECC_TRACE_VERBOSE, "Exit ReceiveCipiEvent: hcr=0x%p, event=%s(%d), call state=%s(%d)",
              static_cast<void *>(this), GetCipiEventName(code), int(code), GetCallStateName(state_), int(state_));
    (void)DeleteIfDone("ProcessCRInternalEvent");
}

// The call is up on the library's side. CONNECT is not sent from here: ProcessCallActive sends it,
// and needs the media connected as well.
void CHostCallRecord::ProcessCIPIActive(CIPI_evt *e)
{
    HCR_TRACE(ECC_TRACE_BASIC, "ProcessCIPIActive: hcr=0x%p", static_cast<void *>(this));
    call_transport_ = e->call_transport;
    switch (state_) {
    // The earlier outbound states are accepted too, since a call may be answered without an
    // alerting or proceeding report before it.
    case OutboundStarted:
    case OutboundInitiated:
    case OutboundAlerting:
    case InboundAnswering:
    case OutboundProceeding:
        SetCallState(Active);
        hmc_.NotifyCallActive();
        break;
    default: UnexpectedState(Event_CIPI_Active, "", {InboundAnswering, OutboundAlerting, OutboundProceeding}); break;
    }
}

// Takes in a new inbound call while the record waits for one. The call is not announced here;
// SETUP_IND follows from NotifyInboundCallReceived when the local media is ready.
void CHostCallRecord::ProcessCIPIAlertingInbound(CIPI_evt *e)
{
    const CIPI_alerting &a = e->u.alerting;
    HCR_TRACE(ECC_TRACE_BASIC, "ProcessCIPIAlertingInbound: hcr=0x%p, DID=%.256s, CID=%.256s",
              static_cast<void *>(this), a.called_party, a.calling_party);
    if (state_ != WaitForCall) {
        UnexpectedState(Event_CIPI_AlertingInbound, "", {WaitForCall});
        return;
    }
    SetCallState(InboundDetected);
    // Has to come before the header step below, which reads the copy in details_ and not the
    // event.
    SetIncomingCallDetails(&a);
    copy_text(call_id_, sizeof(call_id_), e->call_id);
    call_transport_ = e->call_transport;
    if (details_ != nullptr && details_->headers.count > 0)
        ProcessCIPIInboundSIPHeaders(e);
    // Without an active media record the capabilities are not sent yet; a ring detect request that
    // finds the record in InboundDetected sends them.
    if (hmc_.GetActiveMediaRecord() != nullptr)
        (void)SendMediaCapabilities();
}

// Reports alerting to the board on the move into OutboundAlerting, with the transport of the event
// noted first.
void CHostCallRecord::ProcessCIPIAlertingOutbound(CIPI_evt *e)
{
    HCR_TRACE(ECC_TRACE_BASIC, "ProcessCIPIAlertingOutbound: hcr=0x%p", static_cast<void *>(this));
    switch (state_) {
    case OutboundStarted:
    case OutboundInitiated:
    case OutboundProceeding:
        SetCallState(OutboundAlerting);
        call_transport_ = e->call_transport;
        (void)SendEventPacket(IP_CC_ALERTING_EVENT);
        break;
    // A repeated alerting report changes nothing, so the board does not get the event twice in a
    // row.
    case OutboundAlerting: break;
    default: UnexpectedState(Event_CIPI_AlertingOutbound, "", {OutboundStarted, OutboundInitiated}); break;
    }
}

// Stores the headers in every state but reports them just while the call is being set up. The
// board gets the headers first, if there are some, and then PROCEEDING. From OutboundAlerting the
// state goes back to OutboundProceeding, so a later alerting report is announced again.
void CHostCallRecord::ProcessCIPIProceedingOutbound(CIPI_evt *e)
{
    HCR_TRACE(ECC_TRACE_BASIC, "ProcessCIPIProceedingOutbound: hcr=0x%p", static_cast<void *>(this));
    SetOutgoingProceedingDetails(&e->u.headers);
    const int count = proceeding_ != nullptr ? proceeding_->count : 0;
    if (proceeding_ != nullptr && EccIsTracing(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE)) {
        HCR_TRACE(ECC_TRACE_VERBOSE, "ProcessCIPIProceedingOutbound: num_sip_headers=%d", count);
        int n = 0;
        for (const CIPI_SIP_HEADER_NODE *node = &proceeding_->first; node != nullptr && n < count;
             node = node->next) {
            ++n;
            HCR_TRACE(ECC_TRACE_VERBOSE, "ProcessCIPIProceedingOutbound: %d 0x%x(0x%x) %s(%s)", n,
                      unsigned(reinterpret_cast<uintptr_t>(node)), unsigned(reinterpret_cast<uintptr_t>(node->next)),
                      node->name != nullptr ? node->name : "", node->value != nullptr ? node->value : "");
        }
    }
    // An active or ending call must not be moved back to OutboundProceeding by a late report.
    if (state_ != OutboundStarted && state_ != OutboundInitiated && state_ != OutboundAlerting)
        return;
    SetCallState(OutboundProceeding);
    if (count > 0)
        (void)SendEventPacket(IP_CC_PROCEEDING_HEADERS_EVENT);
    (void)SendEventPacket(IP_CC_PROCEEDING_EVENT);
}

void CHostCallRecord::ProcessCIPICallError(CIPI_evt *e)
{
    // The failed command's code and the library's error open the payload.
    const uint32_t cmd = uint32_t(e->u.cause.cause), error = uint32_t(e->u.cause.subcause);
    HCR_TRACE(ECC_TRACE_ERROR, "ProcessCIPICallError: hcr=0x%p, cmd=%d, error=%d", static_cast<void *>(this),
              int(cmd), int(error));
    (void)SendErrorPacket(cmd, error);
}

// The library's call has ended but its channel is still held until Release is sent. If the board
// has the call, the cause is stored and DISCONNECT sent, and its RELEASE is awaited. If the board
// never took the call, or its call control is gone, the record sends the release itself.
void CHostCallRecord::ProcessCIPIIdle(CIPI_evt *e)
{
    const CIPI_cause &c = e->u.cause;
    HCR_TRACE(ECC_TRACE_BASIC,
              "ProcessCIPIIdle: hcr=0x%p, cause=%d, subcause=%d, location=%d, retry_flag=%d, Call State: %s, has "
              "media activities? -%s",
              static_cast<void *>(this), int(c.cause), int(c.subcause), int(c.location), int(c.proxy_count),
              GetCallStateName(state_), hmc_.HasMediaActivity() ? "yes" : "no");
    // Release has already been sent, so its Released event finishes the call; going back to Idle
    // here would lose that.
    if (state_ == Releasing) {
        HCR_TRACE(ECC_TRACE_ERROR, "Received Idle event in releasing state! : hcr=0x%p, ", static_cast<void *>(this));
        return;
    }
    SetCallState(Idle);
    StopCallTimer();
    hmc_.StopAllMedia();
    // No board address means that nobody will send a RELEASE. The record is moved off the pending
    // list and releases the call with the cause the library gave. Testing the result of Remove
    // avoids a second entry on the active list.
    if (!IsTovkAddrValid()) {
        if (owner_ != nullptr && owner_->GetPendingList().Remove(this) != nullptr)
            owner_->GetActiveList().AddToTail(this);
        CIPI_cmd *cmd = Scratch();
        if (cmd == nullptr)
            return;
        cmd->u.drop.cause = intptr_t(c.cause);
        cmd->u.drop.subcause = intptr_t(c.subcause);
        cmd->u.drop.unused = intptr_t(c.location);
        ProcessReleaseRequest(cmd);
        return;
    }
    // Tells CallControlGone that Idle has already come, so that it releases the call instead of
    // waiting for another one.
    library_idle_ = true;
    SetCauseCode(uint32_t(c.cause), uint32_t(c.subcause), uint32_t(c.location));
    // Steps through the proxies and then starts over: with a proxy_count of 3 the number goes 0,
    // 1, 2, 0. A count of 0 or 1 keeps it at 0. The next MakeCall and the RELEASE event carry it.
    retry_ = uint32_t(retry_) + 1 < uint32_t(c.proxy_count) ? uint8_t(retry_ + 1) : uint8_t(0);
    if (cc_gone_) {
        // Nobody answers a DISCONNECT: the record releases the call as the
        // board's RELEASE would.
        ReleaseGoneCall(c.cause);
        return;
    }
    // DISCONNECT is held back while media activity remains, even though StopAllMedia has been
    // called above.
    if (!hmc_.HasMediaActivity())
        (void)SendEventPacket(IP_CC_DISCONNECT_EVENT);
}

// The library has sent the call out. The SRTP keys it reports are added to the local offer, and
// the board then hears of the start before the media capabilities go to the library.
void CHostCallRecord::ProcessCIPIOutboundInitiated(CIPI_evt *e)
{
    HCR_TRACE(ECC_TRACE_BASIC, "ProcessCIPIOutboundInitiated: hcr=0x%p", static_cast<void *>(this));
    if (state_ != OutboundStarted) {
        UnexpectedState(Event_CIPI_OutboundInitiated, "", {OutboundStarted});
        return;
    }
    SetCallState(OutboundInitiated);
    // Call ID and transport are stored before OUTBOUND_STARTED is sent, because FormEvent takes
    // both from the record.
    copy_text(call_id_, sizeof(call_id_), e->call_id);
    call_transport_ = e->call_transport;
    hmc_.UpdateMediaOfferWithSrtpKeys(e);
    (void)SendEventPacket(IP_CC_OUTBOUND_STARTED_EVENT);
    (void)SendMediaCapabilitiesEx(family_);
}

// The local keys asked for by SetSrtpKeys are there. ProcessCIPIMediaOffer held the switch set-up
// back while they were awaited, so it is started here if that has not happened yet.
void CHostCallRecord::ProcessCIPIInboundSrtpInitiated(CIPI_evt *e)
{
    HCR_TRACE(ECC_TRACE_BASIC, "HCR::ProcessCIPIInboundSrtpInitiated: hcr=0x%p, Call State = %d",
              static_cast<void *>(this), int(state_));
    if (state_ != InboundDetected) {
        UnexpectedState(Event_CIPI_InboundSrtpInitiated, "ProcessCIPIInboundSrtpInitiated: ", {InboundDetected});
        return;
    }
    hmc_.ProcessCIPIMediaEvents(e);
    // Uses the same rule as ProcessCIPIMediaOffer: 3 when the event's offer has at least one
    // entry, 2 when it is empty.
    if (!hmc_.IsInitialSwitchSetupComplete())
        (void)hmc_.InitialSwitchSetup(offer_count(&e->u.offer) > 0 ? 3 : 2);
}

// Second step of an outbound call with SRTP, after GenerateOutboundSrtpKeys. The media controller
// gets the event first, because ProcessOutboundCallCommand copies the offer from it into the call.
void CHostCallRecord::ProcessCIPIOutboundSrtpInitiated(CIPI_evt *e)
{
    HCR_TRACE(ECC_TRACE_BASIC, "HCR::ProcessCIPIOutboundSrtpInitiated: hcr=0x%p, Call State = %d",
              static_cast<void *>(this), int(state_));
    if (state_ != OutboundStarted) {
        UnexpectedState(Event_CIPI_OutboundSrtpInitiated, "ProcessCIPIOutboundSrtpInitiated: ", {OutboundStarted});
        return;
    }
    hmc_.ProcessCIPIMediaEvents(e);
    hmc_.TraceMediaOffer("Local outbound SAVP offer", hmc_.GetMediaOffer());
    ProcessOutboundCallCommand();
}

// Last event of a library call. The channel is forgotten so that no later command names it, and
// RELEASE goes to the board now if no media is left to close. ProcessCRInternalEvent then deletes
// the record if the media is inactive.
void CHostCallRecord::ProcessCIPIReleased(CIPI_evt *e)
{
    const CIPI_cause &c = e->u.cause;
    HCR_TRACE(ECC_TRACE_BASIC, "ProcessCIPIReleased: hcr=0x%p, cause=%d, subcause=%d, location=%d",
              static_cast<void *>(this), int(c.cause), int(c.subcause), int(c.location));
    SetCallState(Inactive);
    cause_ = uint32_t(c.cause);
    cipi_ref_ = nullptr;
    if (!hmc_.ProcessMediaClearing())
        ReleaseCall();
}

void CHostCallRecord::ProcessCIPINotImplemented(CIPI_evt *e, const char *name)
{
    HCR_TRACE(ECC_TRACE_ERROR, "%s: Event %s(%d) not implemented, hcr=0x%p", name, GetCipiEventName(e->event),
              int(e->event), static_cast<void *>(this));
    (void)SendErrorPacket(uint32_t(e->event), kErrorNotImplemented);
}

// Sorts an incoming offer by the stage of the call. Ending calls ignore it, and without a board
// address it is saved for ProcessMediaOfferEvent. Session refreshes and compatible sessions are
// dealt with by the media controller's own tests. What is left is a new offer, which may also
// start the first switch set-up.
void CHostCallRecord::ProcessCIPIMediaOffer(CIPI_evt *e)
{
    HCR_TRACE(ECC_TRACE_BASIC, "HCR::ProcessCIPIMediaOffer: hcr=0x%p, hmc=0x%p", static_cast<void *>(this),
              static_cast<void *>(&hmc_));
    if (IsCallTerminating() || IsCallInactive()) {
        HCR_TRACE(ECC_TRACE_VERBOSE, "HCR::Call terminating:ignoring media events: hcr=0x%p",
                  static_cast<void *>(this));
        return;
    }
    if (!IsTovkAddrValid()) {
        DelayMediaOfferEvent(e);
        return;
    }
    if (hmc_.ValidateSessionRefresh(e) || hmc_.ValidateCompatibleSession(e))
        return;
    if (!hmc_.IsMediaOfferAllowed()) {
        hmc_.ProcessCIPIMediaEvents(e);
        return;
    }
    const int n = offer_count(&e->u.offer);
    // The remote keys are kept before the event is processed, and just for an inbound call not yet
    // answered whose first offer has crypto lines.
    if (n > 0 && crypto_count(&e->u.offer.offers[0]) > 0 && state_ == InboundDetected)
        hmc_.SetRemoteSrtpOffers(&e->u.offer);
    hmc_.ProcessCIPIMediaEvents(e);
    // While local SRTP keys are awaited the switch set-up must wait as well;
    // ProcessCIPIInboundSrtpInitiated starts it when they arrive.
    if (!hmc_.GetAwaitingLocalSrtpKeys() && !hmc_.IsInitialSwitchSetupComplete())
        (void)hmc_.InitialSwitchSetup(n > 0 ? 3 : 2);
}

// Second half of ProcessSetupRequest for a host given by name. It picks the family from the
// lookup, then fetches the offer and starts the switch set-up in the same order as there. Without
// an offer the board gets an error for its SETUP and the state does not move on.
void CHostCallRecord::ProcessCIPIDNSLookup(CIPI_evt *e)
{
    const bool v4 = e->u.dns.ipv4_found != 0, v6 = e->u.dns.ipv6_found != 0;
    HCR_TRACE(ECC_TRACE_BASIC, "ProcessCIPIDNSLookup: IPv4=%d, IPv6=%d", int(e->u.dns.ipv4_found),
              int(e->u.dns.ipv6_found));
    uint32_t family = 2;
    // Preference 2 takes IPv4 unless IPv6 alone was found, and preference 3 takes IPv6 unless IPv4
    // alone was found. If neither was found, 2 gives family 2 and 3 gives family 10.
    switch (preference_) {
    case 1: family = 10; break;
    case 2: family = v4 || !v6 ? 2 : 10; break;
    case 3: family = v4 && !v6 ? 2 : 10; break;
    default: family = 2; break;
    }
    selected_family_ = family;
    // MakeCall is sent from the saved request, so the family has to be written into that copy.
    if (saved_cmd_ != nullptr)
        saved_cmd_->u.call.ip_family = static_cast<uint16_t>(family);
    if (!hmc_.GetOutboundMediaOffer()) {
        HCR_TRACE(ECC_TRACE_ERROR, "GetOutboundMediaOffer failed");
        (void)SendErrorPacket(IP_CC_SETUP_REQUEST, kErrorOfferUnavailable);
        return;
    }
    SetCallState(OutboundStarted);
    (void)hmc_.InitialSwitchSetup(2);
}

// Passes the headers of an inbound call to the board, or saves the event until the board's address
// is known. The data sent comes from details_; the event is needed just for saving, so
// SetIncomingCallDetails must have run before.
void CHostCallRecord::ProcessCIPIInboundSIPHeaders(CIPI_evt *e)
{
    HCR_TRACE(ECC_TRACE_BASIC, "ProcessCIPIInboundSIPHeaders: Num SIP Headers=%d",
              details_ != nullptr ? int(details_->headers.count) : 0);
    if (IsCallTerminating() || IsCallInactive()) {
        HCR_TRACE(ECC_TRACE_VERBOSE, "Call terminating: ignoring SIP Header events: hcr=0x%p",
                  static_cast<void *>(this));
        return;
    }
    if (IsTovkAddrValid())
        (void)SendEventPacket(IP_CC_INBOUND_SIP_HEADERS_EVENT);
    else
        DelayInboundSIPHeadersEvent(e);
}

// ---- Saved events -------------------------------------------------------------------------

void CHostCallRecord::DelayMediaOfferEvent(const CIPI_evt *event)
{
    // One offer is kept, and a newer one replaces it. ProcessMediaOfferEvent consumes it, and the
    // destructor frees what was not consumed.
    if (saved_offer_evt_ != nullptr) {
        HCR_TRACE(ECC_TRACE_ERROR, "DelayMediaOfferEvent:CIPI event already present: hcr=0x%p",
                  static_cast<void *>(this));
        delete saved_offer_evt_;
        saved_offer_evt_ = nullptr;
    }
    saved_offer_evt_ = new (std::nothrow) CIPI_evt;
    if (saved_offer_evt_ == nullptr) {
        HCR_TRACE(ECC_TRACE_ERROR, "DelayMediaOfferEvent:new CIPI_evt failed: hcr=0x%p", static_cast<void *>(this));
        return;
    }
    std::memcpy(saved_offer_evt_, event, sizeof(*saved_offer_evt_));
    (void)AdjustSavedEventOffsets(saved_offer_evt_);
    HCR_TRACE(ECC_TRACE_VERBOSE, "DelayMediaOfferEvent: hcr=0x%p", static_cast<void *>(this));
}

// Saves the event for ProcessSIPHeadersEvent, with the newest one replacing an older one. A plain
// copy is not enough, as its header nodes would still point into the library's event.
void CHostCallRecord::DelayInboundSIPHeadersEvent(const CIPI_evt *event)
{
    if (saved_headers_evt_ != nullptr) {
        HCR_TRACE(ECC_TRACE_ERROR, "DelayInboundSIPHeadersEvent:CIPI SIP Headers event already present: hcr=0x%p",
                  static_cast<void *>(this));
        delete saved_headers_evt_;
        saved_headers_evt_ = nullptr;
    }
    saved_headers_evt_ = new (std::nothrow) CIPI_evt;
    if (saved_headers_evt_ == nullptr) {
        HCR_TRACE(ECC_TRACE_ERROR, "DelayInboundSIPHeadersEvent: new CIPI_evt failed: hcr=0x%p",
                  static_cast<void *>(this));
        return;
    }
    std::memcpy(saved_headers_evt_, event, sizeof(*saved_headers_evt_));
    // The copy outlives the event it was taken from: its header pointers
    // must name its own strings.
    const int kept = AdjustSavedEventOffsets(saved_headers_evt_);
    // A result of -1 means that the event type has no header list, so there is nothing to compare.
    // The type test is needed because u.alerting is one of several layouts of the same payload.
    if (kept >= 0 && kept < saved_headers_evt_->u.alerting.headers.count &&
        saved_headers_evt_->event == Event_CIPI_AlertingInbound)
        HCR_TRACE(ECC_TRACE_ERROR, "DelayInboundSIPHeadersEvent: SIP header list cut at %d of %d nodes: hcr=0x%p",
                  kept, int(saved_headers_evt_->u.alerting.headers.count), static_cast<void *>(this));
    HCR_TRACE(ECC_TRACE_VERBOSE, "DelayInboundSIPHeadersEvent: hcr=0x%p", static_cast<void *>(this));
}

// Replays the saved offer through the normal handler, so the same tests apply as for a fresh one.
// The event is freed by the local pointer, not by the member, which may hold a new copy by then.
void CHostCallRecord::ProcessMediaOfferEvent()
{
    CIPI_evt *e = saved_offer_evt_;
    if (e == nullptr)
        return;
    saved_offer_evt_ = nullptr;  // a replay that saves again keeps the new copy
    ProcessCIPIMediaOffer(e);
    delete e;
}

// Replays saved headers in the same way as ProcessMediaOfferEvent does for offers: the member is
// emptied before the handler runs, so headers saved anew are not freed here.
void CHostCallRecord::ProcessSIPHeadersEvent()
{
    CIPI_evt *e = saved_headers_evt_;
    if (e == nullptr)
        return;
    saved_headers_evt_ = nullptr;
    ProcessCIPIInboundSIPHeaders(e);
    delete e;
}

// ---- Services of the media controller -----------------------------------------------------

void CHostCallRecord::NotifyInboundCallReceived()
{
    if (state_ != InboundDetected)
        return;
    // The order is fixed: the saved offer is processed, then the saved headers are sent, and
    // SETUP_IND comes last, so the board has the headers when it is told of the call.
    ProcessMediaOfferEvent();
    ProcessSIPHeadersEvent();
    (void)SendEventPacket(IP_CC_SETUP_IND_EVENT);
}

void CHostCallRecord::ProcessCallActive()
{
    // Reached when either the call or its media has made progress; nothing is reported until the
    // call is Active. With connected media the board gets CONNECT and T.38 offers are allowed from
    // then on.
    const bool connected = hmc_.IsMediaConnected();
    HCR_TRACE(ECC_TRACE_VERBOSE,
              "ProcessCallActive: hmc=0x%p, hcr=0x%p, call active=%d, call direction=%d, media connected=%d",
              static_cast<void *>(&hmc_), static_cast<void *>(this), IsCallActive() ? 1 : 0, int(direction_),
              connected ? 1 : 0);
    if (!IsCallActive())
        return;
    if (connected) {
        if (direction_ == Inbound || direction_ == Outbound) {
            (void)SendEventPacket(IP_CC_CONNECT_EVENT);
            hmc_.AllowT38Offers();
        } else {
            HCR_TRACE(ECC_TRACE_ERROR, "ProcessCallActive:unknown call direction: hcr=0x%p, direction=%d",
                      static_cast<void *>(this), int(direction_));
        }
    } else if (negotiate_pending_) {
        // Cleared before the send, so that one negotiation request gets one MEDIA_NEGOTIATED
        // event.
        negotiate_pending_ = false;
        (void)SendEventPacket(IP_CC_MEDIA_NEGOTIATED_EVENT);
    }
}

// The far end refused the offered media. For media type 2 the call goes on with type 3 if the fax
// transport protocol is 1 or 2; in the other cases it is dropped, with a reason that tells missing
// T.38 support from no supported media.
void CHostCallRecord::MediaRefused(intptr_t cause)
{
    HCR_TRACE(ECC_TRACE_VERBOSE, "MediaRefused: hcr=0x%p, call state=%s(%d)", static_cast<void *>(this),
              GetCallStateName(state_), int(state_));
    if (media_type_ != 2) {
        (void)DropCall(cause, CIPI_REASON_NO_SUPPORTED_MEDIA);
        return;
    }
    const int32_t protocol = GetFaxTransportProtocol();
    if (protocol != 1 && protocol != 2) {
        negotiate_pending_ = false;
        (void)DropCall(cause, CIPI_REASON_NO_T38_SUPPORT);
        return;
    }
    // Changed before the event is sent, since FormEvent puts media_type_ into MEDIA_NEGOTIATED.
    media_type_ = 3;
    // The event is sent now if the tone is over and a negotiation is still open. Otherwise
    // negotiate_pending_ stays as it is.
    if (hmc_.GetToneState() == CHostMediaController::Stopped && negotiate_pending_) {
        negotiate_pending_ = false;
        (void)SendEventPacket(IP_CC_MEDIA_NEGOTIATED_EVENT);
    }
}

// Records the cause for the RELEASE event. The event itself is sent here if call and media are
// both down; a call still up is left to its normal ending.
void CHostCallRecord::NotifyMediaFailure()
{
    SetCauseCode(21, 0, 1);
    if (IsCallInactive() && hmc_.IsMediaInactive())
        ReleaseCall();
}

void CHostCallRecord::ReleaseCall()
{
    (void)SendEventPacket(IP_CC_RELEASE_EVENT);
    // Cleared after the event, which still has to carry the board's reference.
    zfk_ref_ = 0;
}

// ---- Switch results and timers ------------------------------------------------------------

void CHostCallRecord::ProcessSwitchEvent(uint32_t result)
{
    HCR_TRACE(ECC_TRACE_BASIC, "Enter ReceiveSwitchEvent: hcr=0x%p, result=%d, call state=%s(%d)",
              static_cast<void *>(this), int(result), GetCallStateName(state_), int(state_));
    // The result may be the last thing an Inactive record was waiting for, which is why the
    // deletion test follows at the end.
    hmc_.ProcessSwitchEvent(result);
    HCR_TRACE(ECC_TRACE_VERBOSE, "Exit ReceiveSwitchEvent: hcr=0x%p, call state=%s(%d)", static_cast<void *>(this),
              GetCallStateName(state_), int(state_));
    (void)DeleteIfDone("ProcessSwitchEvent");
}

// Finds out which of the record's timers expired by comparing ids: the call timer, the media timer
// or the switch timer. An id that matches none is traced and ignored.
void CHostCallRecord::ProcessTimerEvent(uint32_t timer_id)
{
    HCR_TRACE(ECC_TRACE_BASIC, "Enter ReceiveTimer: hcr=0x%p, call state=%s(%d)", static_cast<void *>(this),
              GetCallStateName(state_), int(state_));
    // An id of 0 means that no timer runs. Testing for it keeps an expiry with id 0 from matching
    // a timer that is not set.
    if (timer_id != 0 && timer_id == timer_id_) {
        ProcessCallTimerEvent(timer_id);
    } else if (timer_id != 0 && timer_id == hmc_.GetTimerId()) {
        hmc_.ProcessMediaTimerEvent(timer_id);
    } else if (timer_id != 0 && timer_id == hmc_.GetSwitchTimerId()) {
        hmc_.ProcessSwitchTimerEvent(timer_id);
        // A switch that does not answer in time can be the end of an Inactive record. Once
        // deleted, the record must not reach the trace at the end of this method.
        if (DeleteIfDone("ProcessSwitchTimerEvent"))
            return;
    } else
        HCR_TRACE(ECC_TRACE_ERROR, "ProcessTimerEvent:no matching tid: hcr=0x%p, hmc=0x%p, tid=%d",
                  static_cast<void *>(this), static_cast<void *>(&hmc_), int(timer_id));
    HCR_TRACE(ECC_TRACE_VERBOSE, "Exit ReceiveTimer: hcr=0x%p, call state=%s(%d)", static_cast<void *>(this),
              GetCallStateName(state_), int(state_));
}

// An inbound call still on the pending list when the timer ends is refused as busy. It moves to
// the active list first, and the library's Idle event for the dropped call then leads to its
// release. A record that is no longer pending just forgets the timer.
void CHostCallRecord::ProcessCallTimerEvent(uint32_t timer_id)
{
    HCR_TRACE(ECC_TRACE_VERBOSE, "ProcessCallTimerEvent: hcr=0x%p, timer_id=%d, call state=%s(%d)",
              static_cast<void *>(this), int(timer_id), GetCallStateName(state_), int(state_));
    if (timer_id_ == 0)
        return;
    if (owner_ != nullptr && owner_->GetPendingList().InQueueAlready(this)) {
        HCR_TRACE(ECC_TRACE_BASIC, "Inbound call timeout: hcr=0x%p, tid=%d", static_cast<void *>(this),
                  int(timer_id_));
        (void)owner_->GetPendingList().Remove(this);
        owner_->GetActiveList().AddToTail(this);
        // The call is refused busy; the record's state is left as it is.
        if (CIPI_cmd *cmd = Scratch()) {
            cmd->u.drop.cause = kCauseUserBusy;
            cmd->u.drop.reason = kReasonNotAnswered;
            (void)SendCipiCommand(Command_CIPI_DropCall, cmd);
        }
    }
    // The timer has fired, so there is nothing to cancel; with the id at 0 StartCallTimer can set
    // a new one.
    timer_id_ = 0;
}

// ---- Call timer ---------------------------------------------------------------------------

void CHostCallRecord::StartCallTimer(int32_t ms)
{
    HCR_TRACE(ECC_TRACE_VERBOSE, "StartCallTimer: hcr=0x%p, timeout=%d", static_cast<void *>(this), int(ms));
    // A negative time means no timeout at all.
    if (ms < 0)
        return;
    // A running timer is kept and not restarted. To change the time, call StopCallTimer first.
    if (timer_id_ != 0) {
        HCR_TRACE(ECC_TRACE_WARNING, "StartCallTimer:timer already scheduled: hcr=0x%p, tid=%d",
                  static_cast<void *>(this), int(timer_id_));
        return;
    }
    CHostModule *hm = GetHostModule();
    if (hm == nullptr)
        return;
    // The expiry names the record by its reference, looked up when it comes.
    timer_id_ = hm->ScheduleTimer(uint32_t(ms), TOVK_FAC_IP_CC, 1, reinterpret_cast<void *>(uintptr_t(ref_)));
    // ScheduleTimer reports failure with this value. It is turned into 0, or StopCallTimer would
    // later try to cancel a timer that does not exist.
    if (timer_id_ == 0xFFFFFFFFu)
        timer_id_ = 0;
    HCR_TRACE(ECC_TRACE_VERBOSE, "Timer scheduled: hcr=0x%p, tid=%d", static_cast<void *>(this), int(timer_id_));
}

// Does nothing when no timer runs, so the handlers and the destructor may call it without asking
// first.
void CHostCallRecord::StopCallTimer()
{
    HCR_TRACE(ECC_TRACE_VERBOSE, "StopCallTimer: hcr=0x%p, tid=%d", static_cast<void *>(this), int(timer_id_));
    if (timer_id_ == 0)
        return;
    if (CHostModule *hm = GetHostModule())
        hm->CancelTimer(timer_id_);
    timer_id_ = 0;
}

// ---- Inbound call details -----------------------------------------------------------------

void CHostCallRecord::SetOutgoingProceedingDetails(const CIPI_sip_header_list *details)
{
    if (details == nullptr)
        return;
    // The buffer is allocated once and used again for later reports, whose headers replace the
    // earlier ones.
    if (proceeding_ == nullptr)
        proceeding_ = new (std::nothrow) CIPI_sip_header_list;
    if (proceeding_ == nullptr)
        return;
    // After the copy the node pointers still lead into the library's event. They have to be moved
    // over before anything reads the list, as the event does not outlast its handler.
    std::memcpy(proceeding_, details, sizeof(*proceeding_));
    const int kept = AdjustSipHeaderListOffsets(proceeding_);
    // The count keeps its received value even when the list was cut, so readers must also stop at
    // a null next pointer.
    if (kept < proceeding_->count)
        HCR_TRACE(ECC_TRACE_ERROR, "SetOutgoingProceedingDetails: SIP header list cut at %d of %d nodes: hcr=0x%p",
                  kept, int(proceeding_->count), static_cast<void *>(this));
}

// Keeps the details of the inbound call for SETUP_IND and the header events, and notes its address
// family. The header pointers are moved into the copy just as in SetOutgoingProceedingDetails.
// When there is no memory details_ stays null, which FormEvent allows for.
void CHostCallRecord::SetIncomingCallDetails(const CIPI_alerting *details)
{
    if (details == nullptr)
        return;
    if (details_ == nullptr)
        details_ = new (std::nothrow) CIPI_alerting;
    if (details_ == nullptr)
        return;
    std::memcpy(details_, details, sizeof(*details_));
    selected_family_ = static_cast<uint32_t>(details->ip_family);
    const int kept = AdjustSipHeaderListOffsets(&details_->headers);
    if (kept < details_->headers.count)
        HCR_TRACE(ECC_TRACE_ERROR, "SetIncomingCallDetails: SIP header list cut at %d of %d nodes: hcr=0x%p", kept,
                  int(details_->headers.count), static_cast<void *>(this));
}

// Chooses the header list by the event code, since the payload is a union. Returns the number of
// nodes kept, or -1 for a null copy or an event without a list.
int CHostCallRecord::AdjustSavedEventOffsets(CIPI_evt *copy)
{
    if (copy == nullptr)
        return -1;
    switch (copy->event) {
    case Event_CIPI_AlertingInbound: return AdjustSipHeaderListOffsets(&copy->u.alerting.headers);
    case Event_CIPI_ProceedingOutbound:
    case Event_CIPI_InboundSIPHeaders: return AdjustSipHeaderListOffsets(&copy->u.headers);
    default: return -1;  // the other payloads hold no pointers
    }
}

// Repairs a header list that was copied byte by byte: pointers into the source area are moved by
// the distance between the two areas. With the source at 1000 and the copy at 5000, a value at
// 1040 becomes 5040. Strings and nodes must lie inside the area; the list is cut at the first node
// whose strings do not. Returns the number of nodes kept.
int CHostCallRecord::AdjustSipHeaderListOffsets(CIPI_sip_header_list *copy)
{
    // The source's string area is where its first name pointed.
    const uintptr_t src = reinterpret_cast<uintptr_t>(copy->first.name);
    const uintptr_t size = sizeof(copy->area);
    const uintptr_t dst = reinterpret_cast<uintptr_t>(copy->area);
    // Compares addresses as numbers and does not read the source. The end is exclusive: with a
    // start of 1000 and a size of 500, 1499 is inside and 1500 is not. If the first name was null,
    // src is 0 and no pointer passes.
    auto in_source = [&](const void *p) {
        const uintptr_t v = reinterpret_cast<uintptr_t>(p);
        return p != nullptr && src != 0 && v >= src && v < src + size;
    };
    auto rebase = [&](const void *p) { return dst + (reinterpret_cast<uintptr_t>(p) - src); };
    // A string of the copy is kept only when it ends inside the copy.
    auto ends_inside = [&](uintptr_t at) {
        // Searches from the string to the end of the copy's area. Without a NUL there, a later
        // strlen would run out of the area.
        return std::memchr(reinterpret_cast<const void *>(at), 0, size_t(dst + size - at)) != nullptr;
    };
    const int count = copy->count < 0 ? 0 : copy->count;
    int kept = 0;
    CIPI_SIP_HEADER_NODE *node = &copy->first;
    while (node != nullptr && kept < count) {
        // A node's strings: null, or inside the source area ending inside the copy.
        bool ok = true;
        char *name = nullptr, *value = nullptr;
        if (node->name != nullptr) {
            // The range test has to stand first: for a pointer outside the area the length given
            // to memchr could wrap.
            ok = in_source(node->name) && ends_inside(rebase(node->name));
            name = ok ? reinterpret_cast<char *>(rebase(node->name)) : nullptr;
        }
        if (ok && node->value != nullptr) {
            ok = in_source(node->value) && ends_inside(rebase(node->value));
            value = ok ? reinterpret_cast<char *>(rebase(node->value)) : nullptr;
        }
        // The node before this one already points here, so it is emptied instead of unlinked.
        // SendSIPHeadersEventPacket skips a node without a name, and the null next pointer ends
        // the walk.
        if (!ok) {
            // this node and the rest go
            node->name = nullptr;
            node->value = nullptr;
            node->next = nullptr;
            break;
        }
        node->name = name;
        node->value = value;
        ++kept;
        // The next node lies in the area too, whole, or the chain ends.
        CIPI_SIP_HEADER_NODE *next = nullptr;
        // The chain also ends after count nodes, so a list that loops back on itself cannot keep
        // this going forever.
        if (node->next != nullptr && kept < count && in_source(node->next)) {
            const uintptr_t at = rebase(node->next);
            // The whole node has to fit, not just its first byte: with the area ending at 6000 and
            // nodes of 24 bytes, the last possible start is 5976. Alignment is tested on the new
            // address, because the copy may be aligned differently from the source.
            if (at + sizeof(CIPI_SIP_HEADER_NODE) <= dst + size && at % alignof(CIPI_SIP_HEADER_NODE) == 0)
                next = reinterpret_cast<CIPI_SIP_HEADER_NODE *>(at);
        }
        node->next = next;
        node = next;
    }
    // With a count of 0 the loop did not run, and the first node still points into the source; it
    // is cleared so that nothing follows those pointers.
    if (kept == 0) {
        copy->first.name = nullptr;
        copy->first.value = nullptr;
        copy->first.next = nullptr;
    }
    return kept;
}
