#include "host_ipcc.h"

#include <cstdarg>
#include <cstring>
#include <new>

#include "cipi_module.h"
#include "ecc_packet.h"
#include "ecc_trace.h"
#include "host_module.h"
#include "host_service.h"
#include "host_util.h"
#include "tovk_ipcc.h"

namespace {

// Internal event codes of the facility.
constexpr uint32_t kLibraryEvent = 1, kLibraryError = 2;
// The call-switch facility's reply to a switch request, and its result tag.
constexpr uint32_t kSwitchReply = 2, kSwitchResultTag = 10;

static_assert(sizeof(QZxT38Info) == sizeof(CIPI_T38Info), "the library's T.38 record is the host's, word for word");

// Copies a text tag of at most max characters, ended within the field.
void take_text(const args_packet *tag, char *out, size_t max)
{
    size_t n = tag->tag_data_ptr != nullptr ? tag->tag_data_len : 0;
    if (n > max)
        n = max;
    size_t i = 0;
    for (; i < n && tag->tag_data_ptr[i] != 0; ++i)
        out[i] = static_cast<char>(tag->tag_data_ptr[i]);
    out[i] = 0;
}

// Copies a byte tag of at most max bytes; its length.
uint32_t take_bytes(const args_packet *tag, unsigned char *out, uint32_t max)
{
    uint32_t n = tag->tag_data_ptr != nullptr ? tag->tag_data_len : 0;
    if (n > max)
        n = max;
    if (n != 0)
        std::memcpy(out, tag->tag_data_ptr, n);
    return n;
}

// A 32-bit value of a tag widened with its sign, as the library's
// pointer-sized fields hold it.
intptr_t widened(uint32_t v) { return static_cast<intptr_t>(static_cast<int32_t>(v)); }

// The 32-bit wire reference a pointer-sized field holds; 0 (no handle)
// for a value that does not fit 32 bits.
uint32_t wire_ref(const void *field)
{
    const uintptr_t v = reinterpret_cast<uintptr_t>(field);
    return v <= 0xFFFFFFFFu ? static_cast<uint32_t>(v) : 0;
}

int query_served(int id, const char *key, uint32_t *size, char *value)
{
    return CHostService::QueryServedConfigKey(id, key, size, value);
}

}  // namespace

CHostIPCC::CHostIPCC() : CHostFacility(TOVK_FAC_IP_CC), own_(1)
{
    static int anchor = 0;
    own_ref_ = own_.Add(&anchor);
}

CHostIPCC::~CHostIPCC()
{
    Close();
    if (CHostModule *hm = GetHostModule())
        hm->ClearIPCC(this);
}

void CHostIPCC::Close()
{
    if (library_ == nullptr)
        return;
    stop_.store(true);
    // No call record outlives the facility: the records' own reset and
    // deletion come with the call records.
    if (opened_)
        (void)library_->CM_CloseLibrary(0xFFFFFFFFu);
    if (thread_.joinable())
        thread_.join();
    delete library_;
    library_ = nullptr;
    opened_ = false;
}

uint32_t CHostIPCC::LibraryTraceLevel()
{
    if (EccIsTracing(ECC_TRACE_IP_STACK, ECC_TRACE_VERBOSE))
        return 4;
    if (EccIsTracing(ECC_TRACE_IP_STACK, ECC_TRACE_BASIC))
        return 3;
    if (EccIsTracing(ECC_TRACE_IP_STACK, ECC_TRACE_WARNING))
        return 2;
    // error, and off: the library takes 0 as every line, so off is 1
    return 1;
}

void CHostIPCC::set_trace()
{
    if (library_ != nullptr)
        (void)library_->CM_SetTrace(LibraryTraceLevel());
}

void CHostIPCC::IpLibraryTrace(uint32_t level, const char *format, ...)
{
    const int lv = level >= 1 && level <= 4 ? int(level) : ECC_TRACE_VERBOSE;
    if (format == nullptr || !EccIsTracing(ECC_TRACE_IP_STACK, lv))
        return;
    va_list ap;
    va_start(ap, format);
    EccTrace(nullptr, ECC_TRACE_IP_STACK, lv, format, ap);
    va_end(ap);
}

int CHostIPCC::IpLibraryConfig1(const char *key, uint32_t *size, char *value) { return query_served(1, key, size, value); }
int CHostIPCC::IpLibraryConfig2(const char *key, uint32_t *size, char *value) { return query_served(2, key, size, value); }

bool CHostIPCC::Initialise()
{
    CHostModule *hm = GetHostModule();
    if (hm == nullptr)
        return false;
    const uint32_t m = hm->GetModule();
    bool failed = false;
    char path[256];
    uint32_t size = sizeof(path);
    if (hm->QueryConfigKey("module_library", &size, path) < 1) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "QueryConfigKey() failed, hm=0x%x", m);
        failed = true;
    }
    if (!failed && library_ == nullptr) {
        library_ = new (std::nothrow) CIPI_Module;
        char error[256] = {};
        const int r = library_ != nullptr ? library_->CM_LoadModule(path, error, sizeof(error)) : -1;
        if (r != 0) {
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "CM_LoadModule() failed, name='%s', err=%d, hm=0x%x", path,
                     r, m);
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "CM_LoadModule() error: %s", error);
            delete library_;
            library_ = nullptr;
            failed = true;
        }
    }
    if (!failed) {
        set_trace();
        // Host modules 1 and 2 answer the library's configuration questions;
        // the library refuses the others, which have no callback.
        const uint32_t id = m - 128;
        CIPI_config_callback config = id == 1 ? IpLibraryConfig1 : id == 2 ? IpLibraryConfig2 : nullptr;
        const int32_t r =
            library_->CM_OpenLibrary(IpLibraryTrace, config, ~uintptr_t(0), library_version_, library_build_);
        if (r != 0) {
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "CM_OpenLibrary failed, err=%d, hm=0x%x", int(r), m);
            failed = true;
        } else {
            opened_ = true;
        }
    }
    if (!failed) {
        const QZxRTPInfo *rtp = hm->GetRTPInfo();
        CIPI_RTPInfo r{};
        r.words[0] = rtp->rtp_frame_duration;
        r.words[1] = static_cast<uint32_t>(rtp->rtp_jitter_buffer_depth);
        r.words[2] = rtp->rtp_reorder_enable;
        r.words[3] = rtp->rtp_voice_frame_replacement;
        r.words[4] = rtp->rtp_silence_control;
        CIPI_T38Info t{};
        std::memcpy(&t, hm->GetT38Info(), sizeof(t));
        (void)library_->CM_SetMediaConfig(&r, &t);
        library_->CM_QueryLibraryInfo(stack_vendor_, stack_name_, stack_version_);
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                 "CIPI version %s %s, Stack vendor %s, Stack name %s, Stack version %s, hm=0x%x", library_version_,
                 library_build_, stack_vendor_, stack_name_, stack_version_, m);
        try {
            stop_.store(false);
            thread_ = std::thread(&CHostIPCC::EventThread, this);
        } catch (...) {
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "Spawn CIPI thread failed, hm=0x%x", m);
            failed = true;
        }
    }
    // The routing table is filled whatever became of the library.
    (void)routing_.CalculateModuleOrdinals();
    int added = 0;
    for (int n = 1; n <= CRoutingTable::kMaxRules; ++n) {
        const QZxRoutingRule *rule = hm->GetRoutingRule(n);
        if (rule == nullptr || rule->rule_valid == 0 || !routing_.AddRoutingRule(rule))
            continue;
        ++added;
        if (rule->min_channel < rule->max_channel)
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE,
                     "Routing Rule #%d Successfully Added to Routing Table: channel=%d-%d, called_address=\"%s\", "
                     "calling_address=\"%s\" ",
                     int(rule->rule_index), int(rule->min_channel), int(rule->max_channel), rule->called_address,
                     rule->calling_address);
        else
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE,
                     "Routing Rule #%d Successfully Added to Routing Table: channel=%d, called_address=\"%s\", "
                     "calling_address=\"%s\" ",
                     int(rule->rule_index), int(rule->min_channel), rule->called_address, rule->calling_address);
    }
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "Routing Rules %s be used for Inbound Calls",
             added > 0 ? "WILL" : "WILL NOT");
    if (!failed)
        hm->SetIPCC(this);
    return !failed;
}

void CHostIPCC::EventThread()
{
    while (!stop_.load()) {
        CIPI_evt *event = new (std::nothrow) CIPI_evt;
        if (event == nullptr) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            continue;
        }
        std::memset(event, 0, sizeof(*event));
        const int32_t r = library_->CM_GetEvent(kEventWaitMs, event);
        if (r == 0) {
            (void)SendInternalMessage(kLibraryEvent, event, sizeof(*event));
        } else if (r != Error_CIPI_Timeout && !stop_.load()) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            (void)SendInternalMessage(kLibraryError, &r, sizeof(r));
        }
        delete event;
    }
}

void CHostIPCC::ProcessInternalEvent(uint32_t code, void *data, uint32_t length)
{
    if (code == kLibraryEvent)
        ProcessLibraryEvent(data, length);
    else if (code == kLibraryError)
        ProcessLibraryError(data, length);
}

void CHostIPCC::ProcessLibraryError(const void *data, uint32_t length)
{
    const uint32_t m = GetHostModule()->GetModule();
    if (length != sizeof(int32_t)) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE,
                 "ProcessLibraryError: invalid data size=%d, expecting=%d, hm=0x%x", int(length), 4, m);
        return;
    }
    int32_t e = 0;
    std::memcpy(&e, data, sizeof(e));
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "ProcessLibraryError: error=%s(%d), hm=0x%x",
             GetCipiErrorName(e), int(e), m);
}

void CHostIPCC::ProcessLibraryEvent(const void *data, uint32_t length)
{
    if (length != sizeof(CIPI_evt) || data == nullptr) {
        const int32_t e = Error_CIPI_System;
        (void)SendInternalMessage(kLibraryError, &e, sizeof(e));
        return;
    }
    const CIPI_evt *evt = static_cast<const CIPI_evt *>(data);
    // The host reference names a record only as a handle of this
    // facility's table; any other value names none.
    void *record = FindRecord(wire_ref(evt->call_reference));
    if (record == nullptr) {
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_BASIC,
                 "ProcessLibraryEvent:invalid call record: hm=0x%x, event=%s(%d), hcr=0x%p",
                 GetHostModule()->GetModule(), GetCipiEventName(evt->event), int(evt->event), evt->call_reference);
        const int32_t e = Error_CIPI_InvalidCallRecord;
        (void)SendInternalMessage(kLibraryError, &e, sizeof(e));
    }
}

void CHostIPCC::ProcessTimer(void *context, uint32_t)
{
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "ProcessTimer:invalid call record: hm=0x%x, hcr=0x%p",
             GetHostModule()->GetModule(), context);
}

void CHostIPCC::ProcessStartCmd(uint32_t, args_packet *) {}
void CHostIPCC::ProcessFinishCmd(uint32_t, args_packet *) {}

void CHostIPCC::ProcessRequest(uint32_t specifier, args_packet *pa)
{
    if ((specifier >= IP_CC_RING_DETECT_REQUEST && specifier <= IP_CC_USER_MSG_REQUEST) ||
        (specifier >= IP_CC_IP_PORT_AVAILABLE_REQUEST && specifier <= IP_CC_SET_USER_SIP_HEADERS_REQUEST))
        ProcessCallRequest(specifier, pa);
    else if (specifier == IP_CC_RECONFIGURE_REQUEST)
        Reconfigure(pa);
}

bool CHostIPCC::ReadCallRequest(args_packet *pa, CIPI_cmd *cmd, HostRequestFields *h)
{
    std::memset(cmd, 0, sizeof(*cmd));
    std::memset(h, 0, sizeof(*h));
    h->media_ip_family = 2;
    h->media_ip_family2 = 2;
    int rc = 0;
    while ((rc = TovkIntGetTaggedValues(pa)) == 1) {
        ++h->tags;
        const uint32_t v = tovk_ipcc_tag_uint(pa);
        switch (pa->tag_id) {
        case IP_CC_USER_REF_TAG:
            h->user_ref = v;
            cmd->call_reference = reinterpret_cast<void *>(widened(v));
            break;
        case IP_CC_STACK_REF_TAG:
            h->stack_ref = v;
            cmd->channel = reinterpret_cast<void *>(widened(v));
            break;
        case IP_CC_IE_COUNT_TAG: h->ie_count = v; break;
        case IP_CC_IE_DATA_TAG: h->ie_length = take_bytes(pa, h->ie_data, sizeof(h->ie_data)); break;
        case IP_CC_PYRN_CHANNEL_TAG: h->channel = v; break;
        case IP_CC_PYRN_MODULE_TAG: h->module = v; break;
        case IP_CC_TRANSFER_STACK_REF_TAG: h->transfer_stack_ref = v; break;
        case IP_CC_CALLED_ADDRESS_TAG: take_text(pa, cmd->u.call.destination, 255); break;
        case IP_CC_CALLING_ADDRESS_TAG: take_text(pa, cmd->u.call.from, 255); break;
        case IP_CC_CAUSE_CODE_TAG: cmd->u.drop.cause = widened(v); break;
        case IP_CC_USER_MSG_TAG: h->user_msg_length = take_bytes(pa, h->user_msg, sizeof(h->user_msg)); break;
        case IP_CC_MEDIA_IP_ADDRESS_TAG: take_text(pa, h->media_address, 127); break;
        case IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG: h->audio_port = h->port = v; break;
        case IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG: h->image_port = h->port = v; break;
        case IP_CC_MEDIA_TYPE_TAG: h->media_type = v; break;
        case IP_CC_T38_CONNECT_TAG: h->t38_connect = static_cast<uint8_t>(v); break;
        case IP_CC_GENERATE_CED_TAG: h->generate_ced = static_cast<uint8_t>(v); break;
        case IP_CC_CALL_PROTOCOL_TAG: std::memcpy(cmd->u.call.reserved + 4, &v, sizeof(v)); break;
        case IP_CC_FAX_PASSTHROUGH_TAG: h->fax_passthrough = static_cast<uint8_t>(v); break;
        case IP_CC_SUBCAUSE_CODE_TAG: cmd->u.drop.subcause = widened(v); break;
        case IP_CC_CAUSE_LOCATION_TAG: cmd->u.drop.unused = widened(v); break;
        case IP_CC_MEDIA_IP_FAMILY_TAG: h->media_ip_family = v; break;
        case IP_CC_MEDIA_IP_ADDRESS2_TAG: take_text(pa, h->media_address2, 127); break;
        case IP_CC_MEDIA_IP_FAMILY2_TAG: h->media_ip_family2 = v; break;
        case IP_CC_MEDIA_IP_PREFERENCE_TAG: h->ip_preference = v; break;
        case IP_CC_MEDIA_IP_SCOPE_ID_TAG: h->scope_id = v; break;
        case IP_CC_CALL_TRANSPORT_TAG: cmd->u.call.transport = static_cast<int32_t>(v); break;
        case IP_CC_IAF_SUPPORTED_TAG: h->iaf_supported = static_cast<uint8_t>(v); break;
        case IP_CC_IAF_MAX_BIT_RATE_TAG: h->iaf_max_bit_rate = v; break;
        case IP_CC_SIP_HEADER_NAME_TAG:
            if (h->header_names < 5)
                take_text(pa, cmd->u.user_headers.headers[h->header_names].name, 63);
            ++h->header_names;
            break;
        case IP_CC_SIP_HEADER_VALUE_TAG:
            if (h->header_values < 5)
                take_text(pa, cmd->u.user_headers.headers[h->header_values].value, 127);
            ++h->header_values;
            break;
        case IP_CC_FAX_MEDIA_FEATURE_TAG_TAG: cmd->u.call.fax_kind = static_cast<int32_t>(static_cast<int16_t>(v)); break;
        case IP_CC_FALLBACK_RTP_REINVITE_TAG: h->fallback_rtp_reinvite = v; break;
        case IP_CC_RETRY_NUMBER_TAG: h->retry_number = static_cast<uint8_t>(v); break;
        default: break;
        }
    }
    return rc == 0;
}

void CHostIPCC::ProcessCallRequest(uint32_t code, args_packet *pa)
{
    CIPI_cmd *cmd = new (std::nothrow) CIPI_cmd;
    HostRequestFields *h = new (std::nothrow) HostRequestFields;
    if (cmd != nullptr && h != nullptr) {
        (void)ReadCallRequest(pa, cmd, h);
        // Call records are made and taken by RING_DETECT, SETUP and
        // SET_USER_SIP_HEADERS; every other request names its record.
        void *record = FindRecord(h->stack_ref);
        if (record == nullptr)
            EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR,
                     "ProcessCallRequest:invalid call record: hm=0x%x, hcr=0x%p, req=%s(%d)",
                     GetHostModule()->GetModule(), cmd->channel, GetIpCcRequestName(int(code)), int(code));
    }
    delete h;
    delete cmd;
}

void CHostIPCC::Reconfigure(args_packet *pa)
{
    const int32_t r = library_ != nullptr ? library_->CM_ReconfigureLibrary() : -1;
    unsigned char buf[32];
    args_packet out;
    std::memset(&out, 0, sizeof(out));
    out.verb = TOVK_VERB_EVENT;
    out.specifier = IP_CC_RECONFIGURE_EVENT;
    if (ecc_form_cmd(&out, buf, sizeof(buf), int(IP_CC_ERROR_CODE_TAG), int(TOVK_TYPE_LONG), 0,
                     reinterpret_cast<void *>(uintptr_t(uint32_t(r))), 0, 0, 0, static_cast<void *>(nullptr)) < 0 ||
        !SendPacketToApp(pa->reply, &out))
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "Reconfigure error=%d, hm=0x%x", int(r),
                 GetHostModule()->GetModule());
}

void CHostIPCC::ProcessEvent(uint32_t specifier, args_packet *pa)
{
    if (specifier != kSwitchReply)
        return;
    uint32_t context = 0, result = 0;
    while (TovkIntGetTaggedValues(pa) == 1) {
        if (pa->tag_id == TOVK_COM_HOST_CONTEXT)
            context = tovk_ipcc_tag_uint(pa);
        else if (pa->tag_id == kSwitchResultTag)
            result = tovk_ipcc_tag_uint(pa);
    }
    (void)result;
    if (FindRecord(context) == nullptr)
        EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "ProcessEvent:invalid switch reply context: hm=0x%x, hcr=0x%p",
                 GetHostModule()->GetModule(), reinterpret_cast<void *>(uintptr_t(context)));
}

bool CHostIPCC::SendErrorPacket(m_tovk_addr to, uint32_t command_code, uint32_t error_code)
{
    unsigned char buf[64];
    args_packet out;
    std::memset(&out, 0, sizeof(out));
    out.verb = TOVK_VERB_EVENT;
    out.specifier = IP_CC_ERROR_EVENT;
    if (ecc_form_cmd(&out, buf, sizeof(buf), int(IP_CC_STACK_REF_TAG), int(TOVK_TYPE_LONG), 0,
                     reinterpret_cast<void *>(uintptr_t(own_ref_)), int(IP_CC_COMMAND_CODE_TAG), int(TOVK_TYPE_LONG), 0,
                     reinterpret_cast<void *>(uintptr_t(command_code)), int(IP_CC_ERROR_CODE_TAG), int(TOVK_TYPE_LONG),
                     0, reinterpret_cast<void *>(uintptr_t(error_code)), 0, 0, 0, static_cast<void *>(nullptr)) < 0)
        return false;
    return SendPacketToApp(to, &out);
}

int32_t CHostIPCC::SendHostCipiCommand(int32_t command_id, CIPI_cmd *cmd)
{
    if (cmd == nullptr)
        return -1;
    cmd->channel = reinterpret_cast<void *>(~uintptr_t(0));
    cmd->command = command_id;
    const int32_t r = library_ != nullptr ? library_->CM_SendCommand(cmd) : -1;
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_ERROR, "SendHostCipiCommand: error=%d, zfk_ref=0x%p, cmd=%s(%d)", int(r),
             cmd->call_reference, GetCipiCommandName(command_id), int(command_id));
    return r;
}

void CHostIPCC::StartTLS()
{
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "HostIPCC::StartTLS() Loading SIP over TLS");
    CHostModule *hm = GetHostModule();
    if (library_ == nullptr || hm == nullptr || hm->GetTlsInfo() == nullptr)
        return;
    library_->CM_LoadTLSConfig(hm->GetTlsInfo());
    (void)library_->CM_SetTLSConfig();
    // The library has its copy: the module's key passwords go.
    hm->WipeTlsPasswords();
}

void CHostIPCC::StartSRTP()
{
    EccTrace(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, "HostIPCC::StartSRTP() Loading Secure RTP");
    CHostModule *hm = GetHostModule();
    if (library_ == nullptr || hm == nullptr || hm->GetSRTPInfo() == nullptr)
        return;
    library_->CM_LoadSRTPConfig(hm->GetSRTPInfo());
    (void)library_->CM_SetSRTPConfig();
}
