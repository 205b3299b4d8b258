#include "host_call_record.h"

#include <cstring>
#include <new>

#include "cipi_module.h"
#include "ecc_packet.h"
#include "ecc_trace.h"
#include "host_ipcc.h"
#include "host_module.h"
#include "host_util.h"
#include "tovk_ipcc.h"

namespace {

constexpr uint8_t kTypeU8 = TOVK_TYPE_BYTE, kTypeU16 = TOVK_TYPE_SHORT, kTypeU32 = TOVK_TYPE_LONG;
// Cause 17 (user busy) and reason 1 (call not answered) of the inbound
// call timeout.
constexpr intptr_t kCauseUserBusy = 17;
constexpr int32_t kReasonNotAnswered = 1;

void copy_text(char *to, size_t size, const char *from)
{
    size_t i = 0;
    if (from != nullptr)
        for (; i + 1 < size && from[i] != 0; ++i)
            to[i] = from[i];
    to[i] = 0;
}

}  // namespace

#define HCR_TRACE(level, format, ...)                                                                          \
    EccTrace(ECC_TRACE_HOST_MODULE, level, "[%X,%X] " format, GetModuleNum(), GetChannelNum(), ##__VA_ARGS__)

CHostCallRecord::CHostCallRecord(CHostIPCC *owner, uint32_t module, uint32_t channel, uint32_t audio_port,
                                 uint32_t image_port, const char *address, uint32_t family, const char *address2,
                                 uint32_t family2, const m_tovk_addr *cc)
    : owner_(owner), library_(owner != nullptr ? owner->GetHostLibrary() : nullptr)
{
    if (CHostModule *hm = GetHostModule()) {
        t38_ = *hm->GetT38Info();
        rtp_ = *hm->GetRTPInfo();
        rtp_.rtp_codec = nullptr;  // the module keeps the text
        if (hm->GetSRTPInfo() != nullptr)
            srtp_ = *hm->GetSRTPInfo();
    }
    if (owner != nullptr)
        ref_ = owner->GetReferences().Add(this);
    UpdateCallRecord(module, channel, audio_port, image_port, address, family, address2, family2, cc);
}

CHostCallRecord::~CHostCallRecord()
{
    StopCallTimer();
    delete details_;
    details_ = nullptr;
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

bool CHostCallRecord::ValidCallState(const CHostCallRecord *record)
{
    if (!ValidCallRecord(record))
        return false;
    const int32_t s = record->state_;
    return s == Inactive || (s >= WaitForCall && s <= Releasing) || s == DNSLookupInitiated ||
           s == OutboundProceeding;
}

void CHostCallRecord::SetCallState(CallState s)
{
    if (s != state_)
        HCR_TRACE(ECC_TRACE_VERBOSE, "SetCallState: hcr=0x%p, %s(%d) -> %s(%d)", static_cast<void *>(this),
                  GetCallStateName(state_), int(state_), GetCallStateName(s), int(s));
    state_ = s;
}

void CHostCallRecord::SetIncomingDIDPhoneNumber(const char *number) { copy_text(did_, sizeof(did_), number); }

int32_t CHostCallRecord::GetFaxTransportProtocol() const
{
    if (fax_passthrough_ == 0)
        return 0;
    if (fax_passthrough_ == 2)
        return 2;
    CHostModule *hm = GetHostModule();
    return hm != nullptr ? hm->GetFaxTransportProtocol() : 0;
}

// ---- Entry points ---------------------------------------------------------------------

void CHostCallRecord::ProcessCRRequest(uint32_t code, CIPI_cmd *cmd)
{
    HCR_TRACE(ECC_TRACE_BASIC, "Enter HCR::ProcessCRRequest: hcr=0x%p, cc=0x%p, cmd=%s(%d), call state=%s(%d)",
              static_cast<void *>(this), cmd != nullptr ? cmd->channel : nullptr, GetIpCcRequestName(int(code)),
              int(code), GetCallStateName(state_), int(state_));
    SetZfkCmdId(code);
    HCR_TRACE(ECC_TRACE_VERBOSE, "Exit HCR::ProcessCRRequest: hcr=0x%p, cmd=%s(%d), call state=%s(%d)",
              static_cast<void *>(this), GetIpCcRequestName(int(code)), int(code), GetCallStateName(state_),
              int(state_));
}

void CHostCallRecord::ProcessCRInternalEvent(CIPI_evt *event)
{
    HCR_TRACE(ECC_TRACE_BASIC, "Enter HCR::ProcessCRInternalEvent: hcr=0x%p, evt=%s(%d), call state=%s(%d)",
              static_cast<void *>(this), GetCipiEventName(event != nullptr ? event->event : 0),
              event != nullptr ? int(event->event) : 0, GetCallStateName(state_), int(state_));
}

void CHostCallRecord::ProcessSwitchEvent(uint32_t result)
{
    HCR_TRACE(ECC_TRACE_BASIC, "HCR::ProcessSwitchEvent: hcr=0x%p, result=%u, call state=%s(%d)",
              static_cast<void *>(this), unsigned(result), GetCallStateName(state_), int(state_));
}

void CHostCallRecord::ProcessTimerEvent(uint32_t timer_id) { ProcessCallTimerEvent(timer_id); }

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
        if (CIPI_cmd *cmd = owner_->ScratchCommand()) {
            cmd->u.drop.cause = kCauseUserBusy;
            cmd->u.drop.reason = kReasonNotAnswered;
            (void)SendCipiCommand(Command_CIPI_DropCall, cmd);
        }
    }
    timer_id_ = 0;
}

// ---- Library commands ---------------------------------------------------------------------

int32_t CHostCallRecord::SendCipiCommand(int32_t code, CIPI_cmd *cmd)
{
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

int32_t CHostCallRecord::DropCall(intptr_t cause, int32_t reason)
{
    HCR_TRACE(ECC_TRACE_VERBOSE, "DropCall: hcr=0x%p, call state=%s(%d)", static_cast<void *>(this),
              GetCallStateName(state_), int(state_));
    CIPI_cmd *cmd = owner_ != nullptr ? owner_->ScratchCommand() : nullptr;
    if (cmd == nullptr)
        return -1;
    cmd->u.drop.cause = cause;
    cmd->u.drop.reason = reason;
    SetCallState(Idle);
    return SendCipiCommand(Command_CIPI_DropCall, cmd);
}

int32_t CHostCallRecord::ResetCall(intptr_t cause)
{
    HCR_TRACE(ECC_TRACE_VERBOSE, "ResetCall: hcr=0x%p, call state=%s(%d)", static_cast<void *>(this),
              GetCallStateName(state_), int(state_));
    SetCallState(Idle);
    if (cipi_ref_ == nullptr)
        return 0;
    CIPI_cmd *cmd = owner_ != nullptr ? owner_->ScratchCommand() : nullptr;
    if (cmd == nullptr)
        return -1;
    cmd->u.drop.cause = cause;
    return SendCipiCommand(Command_CIPI_ResetCall, cmd);
}

void CHostCallRecord::SendAccepted(const CIPI_evt *event)
{
    if (state_ != WaitForCall) {
        HCR_TRACE(ECC_TRACE_WARNING, "Unexpected Accepted Request: hcr=0x%x, call state=%s(%d)", unsigned(ref_),
                  GetCallStateName(state_), int(state_));
        return;
    }
    cipi_ref_ = event != nullptr ? event->channel : nullptr;
    HCR_TRACE(ECC_TRACE_VERBOSE, "SendAccepted: hcr=0x%x", unsigned(ref_));
    if (CIPI_cmd *cmd = owner_ != nullptr ? owner_->ScratchCommand() : nullptr)
        (void)SendCipiCommand(Command_CIPI_SendAccepted, cmd);
}

// ---- Event packets ------------------------------------------------------------------------

int CHostCallRecord::SendEventPacket(uint32_t code)
{
    if (!IsTovkAddrValid() || owner_ == nullptr)
        return 0;
    HCR_TRACE(ECC_TRACE_BASIC, "SendEventPacket: hcr=0x%p, evt=%s(%d)", static_cast<void *>(this),
              GetIpCcEventName(int(code)), int(code));
    EccCmd c(TOVK_VERB_EVENT, code);
    c.Int(IP_CC_USER_REF_TAG, kTypeU32, zfk_ref_)
        .Int(IP_CC_STACK_REF_TAG, kTypeU32, ref_)
        .Int(IP_CC_CALL_STATE_TAG, kTypeU8, static_cast<uint32_t>(state_) & 0xFF);
    switch (code) {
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
            c.Text(IP_CC_SIP_CALL_ID_TAG, call_id_, sizeof(call_id_) - 1);
        break;
    case IP_CC_IP_PORT_BUSY_EVENT: c.Int(error_code_ & 0xFF, kTypeU16, command_code_); break;
    case IP_CC_TONE_START_COMMAND_EVENT:
        c.Int(IP_CC_TONE_DURATION_TAG, kTypeU32, 3000).Int(IP_CC_TONE_FREQUENCY_TAG, kTypeU16, 2100);
        break;
    default: break;
    }
    int status = 0;
    if (!c.ok())
        status = -1;
    else if (!owner_->SendPacketToApp(cc_, c.pa()))
        status = c.pa()->res.status != 0 ? int(c.pa()->res.status) : -1;
    if (status != 0)
        HCR_TRACE(ECC_TRACE_ERROR, "SendEventPacket: error=%d, hcr=0x%p, evt=%s(%d)", status,
                  static_cast<void *>(this), GetIpCcEventName(int(code)), int(code));
    return status;
}

int CHostCallRecord::SendErrorPacket(uint32_t command_code, uint32_t error_code)
{
    command_code_ = command_code;
    error_code_ = error_code;
    return SendEventPacket(IP_CC_ERROR_EVENT);
}

// ---- Call timer ---------------------------------------------------------------------------

void CHostCallRecord::StartCallTimer(int32_t ms)
{
    HCR_TRACE(ECC_TRACE_VERBOSE, "StartCallTimer: hcr=0x%p, timeout=%d", static_cast<void *>(this), int(ms));
    if (ms < 0)
        return;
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
    if (timer_id_ == 0xFFFFFFFFu)
        timer_id_ = 0;
    HCR_TRACE(ECC_TRACE_VERBOSE, "Timer scheduled: hcr=0x%p, tid=%d", static_cast<void *>(this), int(timer_id_));
}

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

int CHostCallRecord::AdjustSipHeaderListOffsets(CIPI_sip_header_list *copy)
{
    // The source's string area is where its first name pointed.
    const uintptr_t src = reinterpret_cast<uintptr_t>(copy->first.name);
    const uintptr_t size = sizeof(copy->area);
    const uintptr_t dst = reinterpret_cast<uintptr_t>(copy->area);
    auto in_source = [&](const void *p) {
        const uintptr_t v = reinterpret_cast<uintptr_t>(p);
        return p != nullptr && src != 0 && v >= src && v < src + size;
    };
    auto rebase = [&](const void *p) { return dst + (reinterpret_cast<uintptr_t>(p) - src); };
    // A string of the copy is kept only when it ends inside the copy.
    auto ends_inside = [&](uintptr_t at) {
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
            ok = in_source(node->name) && ends_inside(rebase(node->name));
            name = ok ? reinterpret_cast<char *>(rebase(node->name)) : nullptr;
        }
        if (ok && node->value != nullptr) {
            ok = in_source(node->value) && ends_inside(rebase(node->value));
            value = ok ? reinterpret_cast<char *>(rebase(node->value)) : nullptr;
        }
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
        if (node->next != nullptr && kept < count && in_source(node->next)) {
            const uintptr_t at = rebase(node->next);
            if (at + sizeof(CIPI_SIP_HEADER_NODE) <= dst + size && at % alignof(CIPI_SIP_HEADER_NODE) == 0)
                next = reinterpret_cast<CIPI_SIP_HEADER_NODE *>(at);
        }
        node->next = next;
        node = next;
    }
    if (kept == 0) {
        copy->first.name = nullptr;
        copy->first.value = nullptr;
        copy->first.next = nullptr;
    }
    return kept;
}
