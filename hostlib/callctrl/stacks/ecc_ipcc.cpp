// The IP call-control port (see ecc_ipcc.h).
#include "ecc_ipcc.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_timer.h"
#include "ecc_tone.h"
#include "ecc_trace.h"
#include "tovk_ipcc.h"

namespace {

// UDP port numbers, and the words of their one-bit-per-number index.
constexpr int32_t kMaxPortNumber = 65535;
constexpr size_t kHeldWords = (size_t(kMaxPortNumber) + 1) / 64;

// Application error codes of a refused request.
constexpr int kErrLayer1 = 1;
constexpr int kErrSend = 3;
constexpr int kErrNumber = 7;
constexpr int kErrProtocol = 10;

// Causes.
constexpr uint32_t kCauseNoCircuit = 34;  // no circuit/channel available
constexpr uint32_t kCauseOutOfOrder = 38; // network out of order
constexpr uint32_t kCauseTimerExpiry = 102;  // recovery on timer expiry (Q.850)

// How long a clearing call waits for the host module's RELEASE: longer
// than a BYE transaction of the host's SIP stack may take (64 x T1, 32 s,
// RFC 3261 17.1.2.2), as a trunk port's refused call waits for its release.
constexpr uint32_t kReleaseWaitMs = 40000;

constexpr size_t kMaxNumber = 255;
constexpr uint32_t kIpv4 = 2, kIpv6 = 10;
// ip_preference
constexpr int kIpv4Only = 0, kIpv6Only = 1, kIpv4Preferred = 2, kIpv6Preferred = 3;
// A B-channel state of a line out of service.
constexpr int32_t kOutOfService = VSMI_OUT_OF_SERVICE;

// The driver's report of a session's end (host-control request 2: the
// context, then the watched session's address).
constexpr uint32_t kHostCtrlTermNotify = 2;
constexpr uint32_t kHostCtrlTagContextId = 3, kHostCtrlTagSessionAddress = 4;
// The pause before the next look for a host module that ended: from half a
// second, doubled up to 4 s, so that a restart is found at once and a long
// outage costs the driver one refused request every few seconds.
constexpr uint32_t kHostLookFirstMs = 500, kHostLookMaxMs = 4000;

constexpr uint32_t kU8 = IP_CC_TYPE_U8, kU16 = IP_CC_TYPE_U16, kU32 = IP_CC_TYPE_U32, kS16 = IP_CC_TYPE_S16;

// ---- Reading an event's tags: for a repeated tag the last one counts ----

bool last_tag(const args_packet *pa, uint32_t id, args_packet *out)
{
    args_packet w = *pa;
    if (TovkIntParseCmd(&w) != 0)
        return false;
    bool found = false;
    while (TovkIntGetTaggedValues(&w) == 1) {
        if (w.tag_id == id) {
            *out = w;
            found = true;
        }
    }
    return found;
}

uint32_t tag_u(const args_packet *pa, uint32_t id, uint32_t absent = 0)
{
    args_packet t;
    return last_tag(pa, id, &t) ? tovk_ipcc_tag_uint(&t) : absent;
}

// A text tag into out (at most size - 1 bytes, zero-terminated); empty
// when absent.
void tag_text(const args_packet *pa, uint32_t id, char *out, size_t size)
{
    out[0] = '\0';
    args_packet t;
    if (!last_tag(pa, id, &t) || t.tag_data_ptr == nullptr)
        return;
    size_t n = t.tag_data_len < size - 1 ? t.tag_data_len : size - 1;
    n = strnlen(reinterpret_cast<const char *>(t.tag_data_ptr), n);
    std::memcpy(out, t.tag_data_ptr, n);
    out[n] = '\0';
}

constexpr const char *kEventNames[] = {
    nullptr,
#define PYRN_IPCC_EVENT_NAME(n, name) "IP_CC_" #name "_EVENT",
    TOVK_IPCC_EVENTS(PYRN_IPCC_EVENT_NAME)
#undef PYRN_IPCC_EVENT_NAME
};
static_assert(sizeof(kEventNames) / sizeof(kEventNames[0]) == TOVK_IPCC_NUM_EVENTS, "one name per event");
constexpr const char *kRequestNames[] = {
    nullptr,
#define PYRN_IPCC_REQUEST_NAME(n, name) "IP_CC_" #name "_REQUEST",
    TOVK_IPCC_REQUESTS(PYRN_IPCC_REQUEST_NAME)
#undef PYRN_IPCC_REQUEST_NAME
};
static_assert(sizeof(kRequestNames) / sizeof(kRequestNames[0]) == TOVK_IPCC_NUM_REQUESTS, "one name per request");

}  // namespace

CECC_DChannel *CECC_DChannel::NewHostDChannel() { return ecc_construct_port<CECC_IPCC>(); }

// ---- Names -------------------------------------------------------------------------------

const char *CECC_IPCC::EvntToString(uint32_t code)
{
    // Events 1 to 23 and 28; the host-status events belong to the lines.
    if (code == 0 || code >= TOVK_IPCC_NUM_EVENTS || (code >= IP_CC_HOST_STATUS_NOTIFY_STARTED_EVENT &&
                                                      code <= IP_CC_HOST_STATUS_CHANGE_NOTIFY_EVENT))
        return "UNRECOGNIZED_EVENT";
    return kEventNames[code];
}

const char *CECC_IPCC::CmndToString(uint32_t code)
{
    if (code == 0 || code > IP_CC_SET_CAPABILITIES_REQUEST)
        return "UNRECOGNIZED_COMMAND";
    return kRequestNames[code];
}

// ---- Initialisation ---------------------------------------------------------------------

bool CECC_IPCC::HostInitialise(LINE_STRUCT *lp, uint32_t module, uint32_t port, uint32_t host_module,
                               uint32_t channels, const QZxEthernetInfo *ethernet, CECC_Module *parent, bool flag,
                               uint32_t value)
{
    if (ethernet == nullptr || channels == 0 || channels > 0xFFFF)
        return false;
    module_ = module;
    port_ = port;
    ethernet_ = *ethernet;
    StaticRingDetectEnableMode(flag);
    did_offset_ = static_cast<int>(value);
    cursor_ = ethernet_.media_port_min + ((ethernet_.media_port_min & 1) != 0 ? 1 : 0);
    host_module_ = host_module;
    SetParent(parent);
    SetInService();
    SetLP(lp);
    channels_ = static_cast<int>(channels);
    ports_.reset(new (std::nothrow) int32_t[2 * static_cast<size_t>(channels)]);
    held_.reset(new (std::nothrow) uint64_t[kHeldWords]());
    if (!ports_ || !held_)
        return false;
    for (uint32_t i = 0; i < 2 * channels; ++i)
        ports_[i] = -1;
    if (!CheckPortConfig())
        return false;
    InitialiseProtocol();
    if (!InitCallRecords())
        return false;
    // The link is taken as up until the board reports the Ethernet link down.
    Layer1(true);
    Layer2Recover(-1);
    return true;
}

int CECC_IPCC::GetPortConfig(int) { return 11 + static_cast<int>(host_module_); }

// ---- Media port numbers ----------------------------------------------------------------

bool CECC_IPCC::SearchPortNum()
{
    if (cursor_ < 0 || cursor_ > kMaxPortNumber || !held_)
        return false;
    return (held_[size_t(cursor_) / 64] >> (size_t(cursor_) % 64) & 1u) != 0;
}

void CECC_IPCC::SetEntry(size_t index, int32_t number)
{
    const int32_t old = ports_[index];
    if (old >= 0 && old <= kMaxPortNumber)
        held_[size_t(old) / 64] &= ~(uint64_t(1) << (size_t(old) % 64));
    ports_[index] = number;
    if (number >= 0 && number <= kMaxPortNumber)
        held_[size_t(number) / 64] |= uint64_t(1) << (size_t(number) % 64);
}

int32_t CECC_IPCC::FindFreePortNum()
{
    int32_t found = -1;
    int wraps = 0;
    while (found == -1) {
        if (cursor_ >= ethernet_.media_port_min && cursor_ <= ethernet_.media_port_max && !SearchPortNum())
            found = cursor_;
        cursor_ += 2;
        if (cursor_ > ethernet_.media_port_max) {
            // Numbers rotate: the first wrap resumes at the configured
            // minimum itself; the second ends a search that found nothing.
            cursor_ = ethernet_.media_port_min;
            if (++wraps == 2 && found == -1)
                return -1;
        }
    }
    return found;
}

int32_t CECC_IPCC::GetNewPortNum(int bchannel)
{
    if (!IsValidBchan(bchannel) || !ports_)
        return -1;
    const int32_t found = FindFreePortNum();
    if (found == -1)
        return -1;
    const size_t first = 2 * static_cast<size_t>(bchannel);
    if (ports_[first] == -1) {
        SetEntry(first, found);
    } else if (ports_[first + 1] == -1) {
        SetEntry(first + 1, found);
    } else {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Over allocation of Ports for bchannel");
        return -1;
    }
    return found;
}

void CECC_IPCC::FreePortNum(int bchannel, int32_t number)
{
    if (!IsValidBchan(bchannel) || !ports_)
        return;
    // Only the entry holding the number is cleared: a number the B-channel
    // does not hold leaves both, which may be the call's media in use.
    const size_t first = 2 * static_cast<size_t>(bchannel);
    if (ports_[first] == number)
        SetEntry(first, -1);
    else if (ports_[first + 1] == number)
        SetEntry(first + 1, -1);
}

void CECC_IPCC::FreeAllPortNum(int bchannel)
{
    if (!IsValidBchan(bchannel) || !ports_)
        return;
    SetEntry(2 * static_cast<size_t>(bchannel), -1);
    SetEntry(2 * static_cast<size_t>(bchannel) + 1, -1);
}

int32_t CECC_IPCC::PortNum(int bchannel, int entry) const
{
    if (bchannel < 0 || bchannel >= channels_ || entry < 0 || entry > 1 || !ports_)
        return -1;
    return ports_[2 * bchannel + entry];
}

void CECC_IPCC::PreReleaseCallRecord(int bchannel) { FreeAllPortNum(bchannel); }

int CECC_IPCC::PrimaryFamily() const
{
    return ethernet_.ip_preference == kIpv4Only || ethernet_.ip_preference == kIpv4Preferred ? kIpv4 : kIpv6;
}

int CECC_IPCC::SecondFamily() const { return ethernet_.ip_preference == kIpv4Preferred ? kIpv6 : kIpv4; }

// ---- Sending -------------------------------------------------------------------------------

bool CECC_IPCC::SendIPPacket(EccCmd &c, int32_t cref, bool *no_host)
{
    if (no_host != nullptr)
        *no_host = false;
    // A request names a call the host module knows by its record: one for
    // a reference that holds no call would reach whatever call the host
    // module has under the same USER_REF.
    const call_record *r = GetCallRecord(cref);
    if (r == nullptr || !r->in_use) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Module %X, Port %d, ERROR : Unable to send IP packet (no call for cref:0x%X)", module_, int(port_),
                 uint32_t(cref));
        return false;
    }
    c.Int(IP_CC_USER_REF_TAG, kU32, tovk_ipcc_user_ref(port_, static_cast<uint32_t>(cref)));
    const int32_t stack = GetVSMICref(cref);
    if (stack != -1)
        c.Int(IP_CC_STACK_REF_TAG, kU32, static_cast<uint32_t>(stack));
    args_packet *pa = c.pa();
    if (!c.ok()) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Module %X, Port %d, ERROR : Unable to send IP packet (TovkFormPktHeader st:%d, lst:%d)", module_,
                 int(port_), int(pa->res.status), int(pa->res.code));
        return false;
    }
    pa->facility = TOVK_IPCC_FACILITY;
    TraceMsg(ECC_TRACE_L4L3, cref, stack, GetBChannel(cref), "%s", CmndToString(pa->specifier));
    const m_tovk_addr to = tovk_ipcc_host_addr(host_module_, ecc_session_addr(lp_).mm_bMachine);
    int stage = 0;
    if (!SendFormed(to, pa, 0, &stage)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to send IP packet (%s st:%d, lst:%d)",
                 module_, int(port_), stage == -1 ? "TovkFormPktHeader" : "TovkSendPkt", int(pa->res.status),
                 int(pa->res.code));
        // The host module's session is not there (it ended before its end
        // was watched, say just before the port's first request): asking
        // the driver to watch it finds it gone, so the port's calls end and
        // its lines are armed again with the next host module, as after an
        // end it heard of.
        if (stage != -1 && pa->res.code == APIERR_INVALID_DEST_ADDR) {
            WatchHostModule();
            if (no_host != nullptr)
                *no_host = host_watch_ == HostWatch::kAsked || host_lost_;
        }
        return false;
    }
    // The host module took a request: from now on its end is reported.
    WatchHostModule();
    return true;
}

void CECC_IPCC::SendWithdrawal(int32_t cref, uint32_t cause, uint32_t subcause)
{
    const int32_t stack = GetVSMICref(cref);
    SetVSMICref(cref, -1);  // the host module finds it by USER_REF and this session
    EccCmd c(TOVK_VERB_REQUEST, IP_CC_RESET_REQUEST);
    c.Int(IP_CC_CAUSE_CODE_TAG, kU32, cause).Int(IP_CC_SUBCAUSE_CODE_TAG, kU32, subcause);
    (void)SendIPPacket(c, cref);  // a failure is traced; the call ends all the same
    SetVSMICref(cref, stack);
}

void CECC_IPCC::TerminateProtocol()
{
    terminating_ = true;
    CancelHostLook();
    for (int32_t cref = 1; cref <= GetCallRecSize(); ++cref) {
        call_record *r = GetCallRecord(cref);
        if (r == nullptr || !r->in_use)
            continue;
        TraceMsg(ECC_TRACE_INTERNAL, cref, r->stack_cref, r->bchannel, "Call control stops: call withdrawn");
        SendWithdrawal(cref, 0, 0);
        const int bchannel = r->bchannel;
        FreeAllPortNum(bchannel);
        DisassociateBChannel(cref, bchannel);
        ClearCall(cref);
    }
}

bool CECC_IPCC::SendSimple(uint32_t request, int32_t cref)
{
    EccCmd c(TOVK_VERB_REQUEST, request);
    return SendIPPacket(c, cref);
}

bool CECC_IPCC::SendToneStartedNotifyRequest(int32_t cref) { return SendSimple(IP_CC_TONE_STARTED_NOTIFY_REQUEST, cref); }
bool CECC_IPCC::SendToneFinishedNotifyRequest(int32_t cref)
{
    return SendSimple(IP_CC_TONE_FINISHED_NOTIFY_REQUEST, cref);
}

void CECC_IPCC::Feed(int32_t code, int32_t cref)
{
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = code;
    e.cref = cref;
    ProcessCallEvent(&e);
}

void CECC_IPCC::GiveBack(int32_t cref, int bchannel)
{
    FreeAllPortNum(bchannel);
    ReleaseCallRecord(GetCallRecord(cref));
}

// ---- Outgoing calls ----------------------------------------------------------------------

bool CECC_IPCC::MakeCall(int32_t *, int, const char *, const char *, uint8_t, uint8_t, bool, bool, int32_t, int32_t,
                         int32_t, const uint8_t *, int *, const NAME_INFO *, uint8_t, uint8_t, uint8_t, uint8_t,
                         uint32_t)
{
    return false;
}

bool CECC_IPCC::MakeCallEx(int32_t *cref_out, int bchannel, const char *called, const char *calling, uint8_t,
                           uint8_t, bool, bool, int32_t, int32_t, int32_t, const uint8_t *, int *err,
                           const NAME_INFO *, uint8_t, uint8_t, uint8_t, uint8_t, uint32_t call_protocol,
                           uint8_t fax_passthrough, int32_t transport, int32_t fax_media_feature_tag,
                           uint32_t fallback_rtp_reinvite, uint8_t retry_number)
{
    int local = 0;
    int &error = err != nullptr ? *err : local;
    if (called == nullptr || calling == nullptr) {
        error = kErrNumber;
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to make call (phone number or caller ID NULL)");
        return false;
    }
    if (RingDetectionActive(bchannel)) {
        const int32_t armed = GetOurCrefFromBChannel(bchannel, ECC_ACTIVE_CALL);
        FreeAllPortNum(bchannel);
        DisassociateBChannel(armed, bchannel);
        int ignored = 0;
        (void)DropCall(armed, 0, &ignored);
    }
    error = 0;
    if (!GetLayer1()) {
        error = kErrLayer1;
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to make call (layer 1 down)");
        return false;
    }
    const int32_t cref = GetNewCall();
    if (cref_out != nullptr)
        *cref_out = cref;
    if (cref == 0) {
        error = kErrNumber;
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to make call (unable to create new call ref)");
        return false;
    }
    // A later refusal gives the record back: nothing else would release a
    // record no call event names.
    auto refuse = [&](int code) {
        error = code;
        GiveBack(cref, bchannel);
        if (cref_out != nullptr)
            *cref_out = 0;
        return false;
    };
    if (strnlen(called, kMaxNumber + 1) > kMaxNumber || strnlen(calling, kMaxNumber + 1) > kMaxNumber) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to make call (phone number or caller ID too long)");
        return refuse(kErrNumber);
    }
    if (call_protocol < 1 || call_protocol > 5) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Invalid call_protocol_code value of %d", int(call_protocol));
        return refuse(kErrProtocol);
    }
    FreeAllPortNum(bchannel);
    const int32_t audio = GetNewPortNum(bchannel);
    const int32_t image = audio != -1 ? GetNewPortNum(bchannel) : -1;
    if (audio == -1 || image == -1)
        return refuse(0);

    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = VSMI_OUTGOING_STARTED;
    e.cref = cref;
    e.transport = transport;
    e.outgoing.bchannel = bchannel;
    e.outgoing.redial_allowed = 0;
    std::snprintf(e.outgoing.remaining_dial, sizeof(e.outgoing.remaining_dial), "%s", called);
    ProcessCallEvent(&e);

    const bchannel_record *b = GetBChannelRecord(bchannel);
    EccCmd c(TOVK_VERB_REQUEST, IP_CC_SETUP_REQUEST);
    c.Int(IP_CC_PYRN_MODULE_TAG, kU32, module_)
        .Int(IP_CC_PYRN_CHANNEL_TAG, kU32, b != nullptr ? b->dsp_channel : 0)
        .Text(IP_CC_CALLED_ADDRESS_TAG, called, kMaxNumber)
        .Text(IP_CC_CALLING_ADDRESS_TAG, calling, kMaxNumber)
        .Text(IP_CC_MEDIA_IP_ADDRESS_TAG, ethernet_.primary_address, sizeof(ethernet_.primary_address) - 1)
        .Int(IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, kU16, static_cast<uint32_t>(audio))
        .Int(IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG, kU16, static_cast<uint32_t>(image))
        .Int(IP_CC_CALL_PROTOCOL_TAG, kU8, call_protocol)
        .Int(IP_CC_FAX_PASSTHROUGH_TAG, kU8, fax_passthrough)
        .Int(IP_CC_MEDIA_IP_FAMILY_TAG, kU16, static_cast<uint32_t>(PrimaryFamily()))
        .Int(IP_CC_MEDIA_IP_PREFERENCE_TAG, kU16, static_cast<uint32_t>(ethernet_.ip_preference))
        .Int(IP_CC_CALL_TRANSPORT_TAG, kU16, static_cast<uint32_t>(transport))
        .Int(IP_CC_FAX_MEDIA_FEATURE_TAG_TAG, kS16, static_cast<uint16_t>(fax_media_feature_tag))
        .Int(IP_CC_FALLBACK_RTP_REINVITE_TAG, kU16, fallback_rtp_reinvite)
        .Int(IP_CC_RETRY_NUMBER_TAG, kU8, retry_number);
    if (ethernet_.address_count == 2)
        c.Text(IP_CC_MEDIA_IP_ADDRESS2_TAG, ethernet_.secondary_address, sizeof(ethernet_.secondary_address) - 1)
            .Int(IP_CC_MEDIA_IP_FAMILY2_TAG, kU16, static_cast<uint32_t>(SecondFamily()));
    if (ethernet_.ipv6_scope_id != 0)
        c.Int(IP_CC_MEDIA_IP_SCOPE_ID_TAG, kU16, static_cast<uint32_t>(ethernet_.ipv6_scope_id));
    const bool sent = SendIPPacket(c, cref);
    if (!sent)
        error = kErrSend;
    Feed(VSMI_DIAL_DONE, cref);
    return sent;
}

// ---- Arming an incoming call -----------------------------------------------------------------

bool CECC_IPCC::EnableRingDetect(int32_t cref, int bchannel, uint8_t fax_passthrough, uint8_t ipv6, int *err)
{
    int local = 0;
    int &error = err != nullptr ? *err : local;
    error = 0;
    // This arming replaces the one a host module's end left to redo.
    if (rearm_ && IsValidBchan(bchannel))
        rearm_[bchannel] = Rearm{};
    if (cref != 0) {
        FreeAllPortNum(bchannel);
        DisassociateBChannel(cref, bchannel);
        int ignored = 0;
        (void)DropCall(cref, 0, &ignored);
    }
    const bchannel_record *b = GetBChannelRecord(bchannel);
    if (b == nullptr)
        return false;
    // While the host module is away a line's arming waits for the next
    // one, as the armings the lines held at its end do.
    if (host_lost_) {
        HoldRingDetect(bchannel, b->dsp_channel, fax_passthrough, ipv6);
        return true;
    }
    const int32_t c = GetNewCall();
    if (c == 0)
        return false;
    AssociateBChannel(c, bchannel);
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Call ref %d associated with bchannel %d", int(c), bchannel);
    FreeAllPortNum(bchannel);
    const int32_t audio = GetNewPortNum(bchannel);
    const int32_t image = audio != -1 ? GetNewPortNum(bchannel) : -1;
    if (audio == -1 || image == -1) {
        TraceMsg(ECC_TRACE_INTERNAL, c, -1, bchannel, "Enable Ring Detect Failed.  Unable to find free port");
        return false;
    }
    EccCmd r(TOVK_VERB_REQUEST, IP_CC_RING_DETECT_REQUEST);
    r.Int(IP_CC_PYRN_MODULE_TAG, kU32, module_).Int(IP_CC_PYRN_CHANNEL_TAG, kU32, b->dsp_channel);
    if (ipv6 != 0) {
        r.Text(IP_CC_MEDIA_IP_ADDRESS_TAG, ethernet_.primary_address, sizeof(ethernet_.primary_address) - 1)
            .Int(IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, kU16, static_cast<uint32_t>(audio))
            .Int(IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG, kU16, static_cast<uint32_t>(image))
            .Int(IP_CC_FAX_PASSTHROUGH_TAG, kU16, fax_passthrough)
            .Int(IP_CC_MEDIA_IP_FAMILY_TAG, kU16, static_cast<uint32_t>(PrimaryFamily()))
            .Int(IP_CC_MEDIA_IP_PREFERENCE_TAG, kU16, static_cast<uint32_t>(ethernet_.ip_preference));
        if (ethernet_.ip_preference == kIpv4Preferred || ethernet_.ip_preference == kIpv6Preferred)
            r.Text(IP_CC_MEDIA_IP_ADDRESS2_TAG, ethernet_.secondary_address, sizeof(ethernet_.secondary_address) - 1)
                .Int(IP_CC_MEDIA_IP_FAMILY2_TAG, kU16, static_cast<uint32_t>(SecondFamily()));
        if (ethernet_.ipv6_scope_id != 0)
            r.Int(IP_CC_MEDIA_IP_SCOPE_ID_TAG, kU16, static_cast<uint32_t>(ethernet_.ipv6_scope_id));
    } else {
        if (ethernet_.ip_preference == kIpv6Only) {
            error = kErrProtocol;
            return false;
        }
        // An application without IPv6 gets the port's IPv4 address.
        const char *v4 = ethernet_.ip_preference == kIpv6Preferred ? ethernet_.secondary_address
                                                                   : ethernet_.primary_address;
        r.Text(IP_CC_MEDIA_IP_ADDRESS_TAG, v4, sizeof(ethernet_.primary_address) - 1)
            .Int(IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, kU16, static_cast<uint32_t>(audio))
            .Int(IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG, kU16, static_cast<uint32_t>(image))
            .Int(IP_CC_FAX_PASSTHROUGH_TAG, kU16, fax_passthrough)
            .Int(IP_CC_MEDIA_IP_FAMILY_TAG, kU16, kIpv4)
            .Int(IP_CC_MEDIA_IP_PREFERENCE_TAG, kU16, kIpv4Only);
    }
    const char *did = GetBChannelDIDNum(bchannel);
    if (did != nullptr && did[0] != '\0')
        r.Text(IP_CC_CALLED_ADDRESS_TAG, did, kMaxNumber);
    bool no_host = false;
    if (!SendIPPacket(r, c, &no_host)) {
        if (!no_host) {
            error = kErrSend;
            return false;
        }
        // No host module holds the address (it ended before the port
        // watched it): the port learns so from the driver, and the line is
        // armed with the next host module, not refused.
        FreeAllPortNum(bchannel);
        DisassociateBChannel(c, bchannel);
        ReleaseCallRecord(GetCallRecord(c));
        HoldRingDetect(bchannel, b->dsp_channel, fax_passthrough, ipv6);
        return true;
    }
    Establishing(c, true);
    return true;
}

// ---- Clearing ------------------------------------------------------------------------------

bool CECC_IPCC::Clear(int32_t cref, uint32_t cause, int *err, uint32_t subcause, bool reset)
{
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, reset ? "CECC_IPCC::ResetCall: cause=%d, subcause=%d"
                                                        : "CECC_IPCC::DropCall: cause=%d, subcause=%d",
             int(cause), int(subcause));
    if (err != nullptr)
        *err = 0;
    call_record *r = GetCallRecord(cref);
    if (r == nullptr || !r->in_use)
        return false;
    ClearTimer(cref);
    const int32_t state = GetCallState(cref);
    if (IsClearing(cref)) {
        TraceMsg(ECC_TRACE_INTERNAL, cref, r->stack_cref, r->bchannel,
                 "Clearing from remoteside already detected, user command ignored");
        return true;
    }
    if (GetVSMICref(cref) == -1) {
        // The host module has not named the call yet, but it keeps a record
        // of the RING_DETECT or SETUP sent for it (whose first event may be
        // on its way): a RESET without STACK_REF withdraws that record, so
        // that no later call is offered to a ring detection nobody waits on.
        // The call ends here; the host module answers a withdrawal with no
        // event.
        const int bchannel = r->bchannel;
        if (r->state != VSMI_WAIT_FOR_SERVICE)
            SendWithdrawal(cref, cause, subcause);
        if (Establishing(cref)) {
            // Armed ring detection: its ports go back, and its record,
            // which no event of the host module will ever release.
            FreeAllPortNum(bchannel);
            DisassociateBChannel(cref, bchannel);
            ClearCall(cref);
        } else if (IsValidBchan(bchannel)) {
            CALL_EVENT e;
            std::memset(&e, 0, sizeof(e));
            e.code = VSMI_IDLE;
            e.cref = cref;
            e.idle.cause = GetBChannelState(bchannel) == kOutOfService ? int32_t(kCauseOutOfOrder) : 0;
            ProcessCallEvent(&e);
        } else {
            ClearCall(cref);
        }
        return true;
    }
    if (state == kOutOfService) {
        TraceMsg(ECC_TRACE_INTERNAL, cref, r->stack_cref, r->bchannel,
                 reset ? "reset call failed (line out of service" : "drop call failed (line out of service");
        return false;
    }
    EccCmd c(TOVK_VERB_REQUEST, reset ? IP_CC_RESET_REQUEST : IP_CC_CLEAR_REQUEST);
    c.Int(IP_CC_CAUSE_CODE_TAG, kU32, cause).Int(IP_CC_SUBCAUSE_CODE_TAG, kU32, subcause);
    const bool sent = SendIPPacket(c, cref);
    if (!sent && err != nullptr)
        *err = kErrSend;
    SetClearing(cref);
    // The host module's RELEASE ends the call; without it the call ends
    // here all the same (ProcessTimer).
    SetTimer(cref, kReleaseWaitMs);
    return sent;
}

void CECC_IPCC::EndClearing(int32_t cref, uint32_t cause)
{
    ClearTimer(cref);
    if (!HasBChannel(cref)) {
        ClearCall(cref);
        return;
    }
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = VSMI_IDLE;
    e.cref = cref;
    e.idle.cause = GetBChannelState(GetBChannel(cref)) == kOutOfService ? int32_t(kCauseOutOfOrder)
                                                                        : static_cast<int32_t>(cause);
    ProcessCallEvent(&e);
}

void CECC_IPCC::ProcessTimer(int32_t cref)
{
    call_record *r = GetCallRecord(cref);
    // Only the wait for RELEASE is this port's; the idle timers and the
    // wait for service are the base's.
    if (r == nullptr || !r->in_use || !r->clearing || r->state == VSMI_IDLE_ON_TIMER ||
        r->state == VSMI_IDLE_GUARD_STARTED || r->state == VSMI_WAIT_FOR_SERVICE) {
        CECC_DChannel::ProcessTimer(cref);
        return;
    }
    if (EndRefusedCall(cref))
        return;
    r->timer_id = 0;
    TraceMsg(ECC_TRACE_INTERNAL, cref, r->stack_cref, r->bchannel,
             "No release from host module %u, call released", unsigned(host_module_));
    EndClearing(cref, kCauseTimerExpiry);
}

bool CECC_IPCC::DropCall(int32_t cref, uint32_t cause, int *err) { return Clear(cref, cause, err, 0, false); }
bool CECC_IPCC::DropCallEx(int32_t cref, uint32_t cause, int *err, uint32_t subcause)
{
    return Clear(cref, cause, err, subcause, false);
}
bool CECC_IPCC::ResetCall(int32_t cref, uint32_t cause, int *err, uint32_t subcause)
{
    return Clear(cref, cause, err, subcause, true);
}

// ---- Simple requests --------------------------------------------------------------------------

bool CECC_IPCC::AnswerCall(int32_t, int, uint32_t, int *, const NAME_INFO *, const CONNECTED_NUM *) { return false; }

bool CECC_IPCC::AnswerCallEx(int32_t cref, int, uint32_t, int *err, const NAME_INFO *, const CONNECTED_NUM *,
                             uint8_t fax_passthrough)
{
    EccCmd c(TOVK_VERB_REQUEST, IP_CC_CONNECT_REQUEST);
    c.Int(IP_CC_FAX_PASSTHROUGH_TAG, kU8, fax_passthrough);
    if (!SendIPPacket(c, cref)) {
        if (err != nullptr)
            *err = kErrSend;
        return false;
    }
    return true;
}

bool CECC_IPCC::SendAlerting(int32_t cref, int) { return SendSimple(IP_CC_SEND_ALERTING_REQUEST, cref); }
bool CECC_IPCC::SetActive(int32_t cref, int) { return SendSimple(IP_CC_SET_ACTIVE_REQUEST, cref); }

bool CECC_IPCC::NegotiateMedia(int32_t, int, uint32_t, uint32_t, uint32_t) { return false; }

bool CECC_IPCC::NegotiateMediaEx(int32_t cref, int, uint32_t media_type, uint32_t t38_connect, uint32_t generate_ced,
                                 const QZxT38Info *t38)
{
    EccCmd c(TOVK_VERB_REQUEST, IP_CC_NEGOTIATE_MEDIA_REQUEST);
    c.Int(IP_CC_MEDIA_TYPE_TAG, kU8, media_type)
        .Int(IP_CC_T38_CONNECT_TAG, kU8, t38_connect)
        .Int(IP_CC_GENERATE_CED_TAG, kU8, generate_ced)
        .Int(IP_CC_FALLBACK_RTP_REINVITE_TAG, kU16,
             t38 != nullptr ? static_cast<uint32_t>(t38->g711_fallback_rtp_reinvite) : 0);
    // The T.38 record carries the IAF setting as its literal values.
    if (t38 != nullptr && t38->literal_values != 0)
        c.Int(IP_CC_IAF_SUPPORTED_TAG, kU8, static_cast<uint32_t>(t38->literal_values))
            .Int(IP_CC_IAF_MAX_BIT_RATE_TAG, kU32, static_cast<uint32_t>(t38->literal_bit_rate));
    return SendIPPacket(c, cref);
}

bool CECC_IPCC::SetCapabilities(int32_t cref, const QZxRTPInfo *, const QZxT38Info *t38)
{
    if (t38 == nullptr)
        return false;
    EccCmd c(TOVK_VERB_REQUEST, IP_CC_SET_CAPABILITIES_REQUEST);
    c.Int(IP_CC_IAF_SUPPORTED_TAG, kU8, static_cast<uint32_t>(t38->literal_values));
    return SendIPPacket(c, cref);
}

bool CECC_IPCC::SetUserSIPHeaders(int32_t cref, int channel, int count, const USER_SIP_HEADER *headers)
{
    if (count <= 0)
        return true;
    if (headers == nullptr)
        return false;
    EccCmd c(TOVK_VERB_REQUEST, IP_CC_SET_USER_SIP_HEADERS_REQUEST);
    c.Int(IP_CC_PYRN_MODULE_TAG, kU32, module_).Int(IP_CC_PYRN_CHANNEL_TAG, kU32, static_cast<uint32_t>(channel));
    for (int i = 0; i < count; ++i)
        c.Text(IP_CC_SIP_HEADER_NAME_TAG, headers[i].name, sizeof(headers[i].name) - 1)
            .Text(IP_CC_SIP_HEADER_VALUE_TAG, headers[i].value, sizeof(headers[i].value) - 1);
    return SendIPPacket(c, cref);
}

// ---- Events --------------------------------------------------------------------------------

bool CECC_IPCC::HasBChannel(int32_t cref) const
{
    const int32_t b = const_cast<CECC_IPCC *>(this)->GetBChannel(cref);
    return b >= 0 && b < channels_;
}

bool CECC_IPCC::FromHostModule(const args_packet *pa) const
{
    // Facility 19 on this port is its host module's session, whole: the
    // driver takes from a process only a reply address it holds whole
    // (facility, channel, module and machine) when the packet goes to
    // another process, and the host module holds {19, 1, n + 128}.
    const m_tovk_addr host = tovk_ipcc_host_addr(host_module_, ecc_session_addr(lp_).mm_bMachine);
    // Packet version 0 carries address bytes of 7 bits.
    const uint8_t mask = _tovk_pkt_version == 0 ? 0x7F : 0xFF;
    const m_tovk_addr &from = pa->reply;
    auto same = [mask](uint8_t a, uint8_t b) { return (a & mask) == (b & mask); };
    if (same(from.mm_bFacility, host.mm_bFacility) && same(from.mm_bChannel, host.mm_bChannel) &&
        same(from.mm_bModule, host.mm_bModule) && same(from.mm_bMachine, host.mm_bMachine))
        return true;
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING,
             "IP call-control event %u from (%02X %02X %02X %02X), not host module %u, dropped, port %d, module %X",
             unsigned(pa->specifier), from.mm_bFacility, from.mm_bChannel, from.mm_bModule, from.mm_bMachine,
             unsigned(host_module_), int(port_), module_);
    return false;
}

bool CECC_IPCC::ProcessIPEvent(args_packet *pa, int cref)
{
    if (!FromHostModule(pa))
        return false;
    call_record *r = GetCallRecord(cref);
    // A reference names a call only while its record holds one: a late
    // event of an ended call finds its record free and is dropped.
    if (r == nullptr || !r->in_use) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to find call record, port %d, module %X", int(port_),
                 module_);
        TraceMsg(ECC_TRACE_L3L4, cref, -1, -1, "%s", EvntToString(pa->specifier));
        return false;
    }
    const int32_t stored = r->stack_cref;
    args_packet w = *pa;
    bool present = false;
    uint32_t actual = 0;
    if (TovkIntParseCmd(&w) == 0) {
        while (!present && TovkIntGetTaggedValues(&w) == 1) {
            if (w.tag_id == IP_CC_STACK_REF_TAG) {
                actual = tovk_ipcc_tag_uint(&w);
                present = true;
            }
        }
    }
    if (stored == -1 && present) {
        SetVSMICref(cref, static_cast<int32_t>(actual));
        Establishing(cref, false);
    } else if (present && static_cast<int32_t>(actual) != stored) {
        // Another host-side call's event under this USER_REF (one that ended
        // before the reference came round again, or a sender that is not
        // the call's host module): it says nothing of this call, so it
        // neither touches the call's B-channel and media ports nor is acted on.
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "call reference mismatch (stored:0x%08X, actual:0x%08X), port %d, module %X", uint32_t(stored), actual,
                 int(port_), module_);
        TraceMsg(ECC_TRACE_L3L4, cref, static_cast<int32_t>(actual), -1, "%s", EvntToString(pa->specifier));
        return false;
    } else if (!present) {
        // The host module no longer names a call of its own for this one.
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "call reference mismatch (stored:0x%08X, actual:0x%08X), port %d, module %X", uint32_t(stored), actual,
                 int(port_), module_);
        const int bchannel = r->bchannel;
        FreeAllPortNum(bchannel);
        DisassociateBChannel(cref, bchannel);
    }
    TraceMsg(ECC_TRACE_L3L4, cref, r->stack_cref, r->bchannel, "%s", EvntToString(pa->specifier));
    switch (pa->specifier) {
    case IP_CC_SETUP_IND_EVENT: Process_IPSETUP_IND(pa, cref); break;
    case IP_CC_SETUP_ACK_EVENT: break;
    case IP_CC_CONN_ACK_EVENT: Process_IPActive(pa, cref); break;
    case IP_CC_CONNECT_EVENT: Process_IPCONNECT(pa, cref); break;
    case IP_CC_ALERTING_EVENT: Process_IPALERTING(pa, cref); break;
    case IP_CC_DISCONNECT_EVENT:
    case IP_CC_CLEAR_EVENT: Process_IPDISCONNECT(pa, cref); break;
    case IP_CC_RELEASE_EVENT: Process_IPRELEASE_REQUEST(pa, cref); break;
    case IP_CC_ERROR_EVENT: Process_IPERROR(pa, cref); break;
    case IP_CC_CP_EVENT: Process_IPCP(pa, cref); break;
    case IP_CC_RING_DETECT_ENABLED_EVENT: Process_IPRING_DETECT_ENABLED(pa, cref); break;
    case IP_CC_OUTBOUND_STARTED_EVENT: Process_IPOUTBOUND_STARTED(pa, cref); break;
    case IP_CC_IP_PORT_BUSY_EVENT: Process_IPPORT_BUSY(pa, cref); break;
    case IP_CC_TONE_START_COMMAND_EVENT: Process_IPTONE_START_COMMAND(pa, cref); break;
    case IP_CC_TONE_FINISH_COMMAND_EVENT: Process_IPTONE_FINISH_COMMAND(pa, cref); break;
    case IP_CC_MEDIA_NEGOTIATED_EVENT: Process_IPMEDIA_NEGOTIATED(pa, cref); break;
    case IP_CC_PROCEEDING_EVENT: Process_IPPROCEEDING(pa, cref); break;
    case IP_CC_INBOUND_SIP_HEADERS_EVENT: Process_IPINBOUND_SIP_HEADERS(pa, cref); break;
    case IP_CC_PROCEEDING_HEADERS_EVENT: Process_IPPROCEEDING_SIP_HEADERS(pa, cref); break;
    default:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "ProcessIPEvent: Unknown IP_CC event code %s(%d)",
                 EvntToString(pa->specifier), int(pa->specifier));
        break;
    }
    return true;
}

namespace {
// The dropped call of a handler that found no B-channel.
void lost(int32_t cref, const char *handler)
{
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "(%s) Unable to find bchannel, call dropped (cref:0x%X)", handler,
             uint32_t(cref));
}
}  // namespace

void CECC_IPCC::Process_IPSETUP_IND(args_packet *pa, int32_t cref)
{
    int ignored = 0;
    if (!HasBChannel(cref)) {
        lost(cref, "Process_IPSETUP_IND");
        (void)DropCall(cref, 0, &ignored);
        return;
    }
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = VSMI_INCOMING_ALERTING;
    e.cref = cref;
    e.incoming.bchannel = GetBChannel(cref);
    e.incoming.stack_cref = GetVSMICref(cref);
    tag_text(pa, IP_CC_CALLED_ADDRESS_TAG, e.incoming.called, kMaxNumber + 1);
    tag_text(pa, IP_CC_CALLING_ADDRESS_TAG, e.incoming.calling, kMaxNumber + 1);
    tag_text(pa, IP_CC_DIVERT_ADDRESS_TAG, e.incoming.redirecting, kMaxNumber + 1);
    tag_text(pa, IP_CC_ORIGINAL_PARTY_TAG, e.incoming.orig_called, kMaxNumber + 1);
    tag_text(pa, IP_CC_SIP_CALL_ID_TAG, e.incoming.sip_call_id, kMaxNumber + 1);
    tag_text(pa, IP_CC_NAME_IDENT_TAG, e.incoming.name, 51);
    tag_text(pa, IP_CC_REFERRED_ID_TAG, e.incoming.referred_by, sizeof(e.incoming.referred_by));
    e.incoming.presentation = static_cast<uint8_t>(tag_u(pa, IP_CC_PRESENTATION_TAG));
    e.incoming.screening = static_cast<uint8_t>(tag_u(pa, IP_CC_SCREENING_TAG));
    e.incoming.name_char_set = static_cast<int32_t>(tag_u(pa, IP_CC_NAME_CHAR_SET_TAG));
    e.incoming.redirect_reason = tag_u(pa, IP_CC_DIVERT_REASON_TAG);
    e.incoming.redirect_orig_reason = tag_u(pa, IP_CC_ORIGINAL_REASON_TAG);
    e.incoming.redirect_counter = tag_u(pa, IP_CC_DIVERT_COUNTER_TAG);
    e.transport = static_cast<int32_t>(tag_u(pa, IP_CC_CALL_TRANSPORT_TAG));
    e.incoming.fax_media_feature_tag = static_cast<int16_t>(tag_u(pa, IP_CC_FAX_MEDIA_FEATURE_TAG_TAG));
    ProcessCallEvent(&e);
}

void CECC_IPCC::Process_IPActive(args_packet *pa, int32_t cref)
{
    int ignored = 0;
    if (!HasBChannel(cref)) {
        lost(cref, "Process_IPActive");
        (void)DropCall(cref, 0, &ignored);
        return;
    }
    // A clearing call keeps its wait for RELEASE.
    if (!IsClearing(cref))
        ClearTimer(cref);
    args_packet t;
    if (last_tag(pa, IP_CC_MEDIA_TYPE_TAG, &t))
        SetMediaType(cref, tovk_ipcc_tag_uint(&t));
    Feed(VSMI_ACTIVE, cref);
}

void CECC_IPCC::Process_IPCONNECT(args_packet *, int32_t cref)
{
    int ignored = 0;
    if (!HasBChannel(cref)) {
        lost(cref, "Process_IPCONNECT");
        (void)DropCall(cref, 0, &ignored);
        return;
    }
    if (!IsClearing(cref))
        ClearTimer(cref);
    Feed(VSMI_ACTIVE, cref);
}

void CECC_IPCC::Process_IPALERTING(args_packet *pa, int32_t cref)
{
    int ignored = 0;
    if (!HasBChannel(cref)) {
        lost(cref, "Process_IPALERTING");
        (void)DropCall(cref, 0, &ignored);
        return;
    }
    args_packet t;
    if (last_tag(pa, IP_CC_NEEDS_CALL_PROGRESS_TAG, &t))
        SetNeedsCallProgress(cref, static_cast<int32_t>(tovk_ipcc_tag_uint(&t)));
    Feed(VSMI_OUTGOING_ALERTING, cref);
}

void CECC_IPCC::Process_IPDISCONNECT(args_packet *pa, int32_t cref)
{
    const uint32_t cause = tag_u(pa, IP_CC_CAUSE_CODE_TAG), subcause = tag_u(pa, IP_CC_SUBCAUSE_CODE_TAG),
                   location = tag_u(pa, IP_CC_CAUSE_LOCATION_TAG);
    SetCauseCode(cref, cause, location, subcause);
    SetClearing(cref);
    EccCmd c(TOVK_VERB_REQUEST, IP_CC_RELEASE_REQUEST);
    c.Int(IP_CC_CAUSE_CODE_TAG, kU32, cause)
        .Int(IP_CC_SUBCAUSE_CODE_TAG, kU32, subcause)
        .Int(IP_CC_CAUSE_LOCATION_TAG, kU32, location);
    if (!SendIPPacket(c, cref))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send release request, port %d, module %X", int(port_),
                 module_);
    // The host module's RELEASE ends the call, or the wait's end does.
    SetTimer(cref, kReleaseWaitMs);
}

void CECC_IPCC::Process_IPRELEASE_REQUEST(args_packet *pa, int32_t cref)
{
    if (!HasBChannel(cref)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC,
                 "(Process_IPRELEASE_REQUEST) Unable to find bchannel, call cleared (cref:0x%X)", uint32_t(cref));
        ClearCall(cref);
        return;
    }
    ClearTimer(cref);
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = VSMI_IDLE;
    e.cref = cref;
    if (GetBChannelState(GetBChannel(cref)) == kOutOfService) {
        e.idle.cause = kCauseOutOfOrder;
    } else {
        e.idle.cause = static_cast<int32_t>(tag_u(pa, IP_CC_CAUSE_CODE_TAG));
        e.idle.subcause = static_cast<int32_t>(tag_u(pa, IP_CC_SUBCAUSE_CODE_TAG));
        e.idle.location = static_cast<int32_t>(tag_u(pa, IP_CC_CAUSE_LOCATION_TAG));
        e.idle.retry_number = static_cast<uint8_t>(tag_u(pa, IP_CC_RETRY_NUMBER_TAG));
    }
    ProcessCallEvent(&e);
}

void CECC_IPCC::Process_IPERROR(args_packet *pa, int32_t cref)
{
    const uint32_t error = tag_u(pa, IP_CC_ERROR_CODE_TAG);
    if (IsClearing(cref)) {
        // The host module refused the clearing (its library would not drop
        // the call) and sends no RELEASE: the call ends here, the error as
        // its cause.
        const call_record *r = GetCallRecord(cref);
        TraceMsg(ECC_TRACE_INTERNAL, cref, r != nullptr ? r->stack_cref : -1, GetBChannel(cref),
                 "Clearing refused by host module %u (error %u), call released", unsigned(host_module_),
                 unsigned(error));
        EndClearing(cref, error);
        return;
    }
    int ignored = 0;
    (void)DropCall(cref, error, &ignored);
}

void CECC_IPCC::Process_IPCP(args_packet *, int32_t cref)
{
    int ignored = 0;
    if (!HasBChannel(cref)) {
        lost(cref, "Process_IPCP");
        (void)DropCall(cref, 0, &ignored);
        return;
    }
    Feed(IPCC_CP, cref);
}

void CECC_IPCC::Process_IPRING_DETECT_ENABLED(args_packet *, int32_t cref)
{
    int ignored = 0;
    if (!HasBChannel(cref))
        (void)DropCall(cref, 0, &ignored);
}

void CECC_IPCC::Process_IPOUTBOUND_STARTED(args_packet *pa, int32_t cref)
{
    int ignored = 0;
    if (!HasBChannel(cref)) {
        (void)DropCall(cref, 0, &ignored);
        return;
    }
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = VSMI_OUTGOING_TRANSPORT;
    e.cref = cref;
    e.transport = static_cast<int32_t>(tag_u(pa, IP_CC_CALL_TRANSPORT_TAG));
    e.transport_info.bchannel = GetBChannel(cref);
    tag_text(pa, IP_CC_SIP_CALL_ID_TAG, e.transport_info.sip_call_id, kMaxNumber + 1);
    ProcessCallEvent(&e);
}

void CECC_IPCC::Process_IPPORT_BUSY(args_packet *pa, int32_t cref)
{
    int ignored = 0;
    if (!HasBChannel(cref)) {
        (void)DropCall(cref, 0, &ignored);
        return;
    }
    const int bchannel = GetBChannel(cref);
    uint32_t tag = 0;
    args_packet t;
    if (last_tag(pa, IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG, &t))
        tag = IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG;
    else if (last_tag(pa, IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG, &t))
        tag = IP_CC_MEDIA_IMAGE_IP_PORT_NUM_TAG;
    else
        return;
    // Only the entry that holds the busy number goes: a number the
    // B-channel does not hold names nothing of this call.
    const int32_t busy = static_cast<int32_t>(tovk_ipcc_tag_uint(&t));
    const int entry = tag == IP_CC_MEDIA_AUDIO_IP_PORT_NUM_TAG ? 0 : 1;
    if (PortNum(bchannel, entry) != busy)
        return;
    // The replacement is searched while the busy number is still held, so
    // that the host module is never offered the number it found busy.
    const int32_t fresh = FindFreePortNum();
    if (fresh != -1)
        SetEntry(2 * static_cast<size_t>(bchannel) + size_t(entry), fresh);
    if (fresh == -1) {
        // No other number: the call cannot have its media, so it ends.
        TraceMsg(ECC_TRACE_INTERNAL, cref, GetVSMICref(cref), bchannel,
                 "IP port %d busy and no other port free, call cleared", int(busy));
        (void)DropCall(cref, kCauseNoCircuit, &ignored);
        return;
    }
    EccCmd c(TOVK_VERB_REQUEST, IP_CC_IP_PORT_AVAILABLE_REQUEST);
    c.Int(tag, kU16, static_cast<uint32_t>(fresh));
    if (!SendIPPacket(c, cref))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Unable to send IP port available request packet, port %d, module %X", int(port_), module_);
}

void CECC_IPCC::Process_IPTONE_START_COMMAND(args_packet *pa, int32_t cref)
{
    if (!HasBChannel(cref)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC,
                 "Process_IPTONE_START_COMMAND:Unable to find bchannel:call cleared:cref=0x%X", uint32_t(cref));
        ClearCall(cref);
        return;
    }
    CECC_TONE_PARAMS p;
    std::memset(&p, 0, sizeof(p));
    p.channel = static_cast<int>(GetDSPChannel(cref));
    p.frequency1 = static_cast<uint16_t>(tag_u(pa, IP_CC_TONE_FREQUENCY_TAG));
    p.duration = tag_u(pa, IP_CC_TONE_DURATION_TAG);
    p.count = 1;
    (void)CECC_TONE::StartSingleTone(this, &p);
}

void CECC_IPCC::Process_IPTONE_FINISH_COMMAND(args_packet *, int32_t cref)
{
    if (!HasBChannel(cref)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC,
                 "Process_IPTONE_FINISH_COMMAND:Unable to find bchannel:call cleared:cref=0x%X", uint32_t(cref));
        ClearCall(cref);
        return;
    }
    CECC_TONE_PARAMS p;
    std::memset(&p, 0, sizeof(p));
    p.channel = static_cast<int>(GetDSPChannel(cref));
    (void)CECC_TONE::StopSingleTone(this, &p);
}

void CECC_IPCC::Process_IPMEDIA_NEGOTIATED(args_packet *pa, int32_t cref)
{
    const uint32_t media = tag_u(pa, IP_CC_MEDIA_TYPE_TAG);
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "(CECC_IPCC::Process_IPMEDIA_NEGOTIATED)(cref:0x%X). media type is %s",
             uint32_t(cref), media == IP_CC_MEDIA_RTP ? "RTP" : media == IP_CC_MEDIA_T38 ? "T.38" : "???");
    SetMediaType(cref, media);
    NotifyLP(cref, 7);
}

void CECC_IPCC::Process_IPPROCEEDING(args_packet *, int32_t cref)
{
    int ignored = 0;
    if (!HasBChannel(cref)) {
        lost(cref, "Process_IPPROCEEDING");
        (void)DropCall(cref, 0, &ignored);
        return;
    }
    Feed(VSMI_OUTGOING_PROCEEDING, cref);
}

namespace {
// One SIP header chunk into the event: the smaller of its stated length
// and the bytes its tag holds, at most one chunk.
void sip_chunk(const args_packet *pa, CALL_EVENT *e)
{
    const uint32_t stated = tag_u(pa, IP_CC_SIP_HEADER_DATA_LEN_TAG);
    e->sip.flags = static_cast<int32_t>(tag_u(pa, IP_CC_SIP_HEADER_DATA_FLAGS_TAG));
    args_packet t;
    uint32_t n = 0;
    if (last_tag(pa, IP_CC_SIP_HEADER_DATA_TAG, &t) && t.tag_data_ptr != nullptr) {
        n = stated < t.tag_data_len ? stated : t.tag_data_len;
        if (n > ECC_MAX_SIP_HEADER_DATA)
            n = ECC_MAX_SIP_HEADER_DATA;
        std::memcpy(e->sip.data, t.tag_data_ptr, n);
    }
    e->sip.length = static_cast<int32_t>(n);
}
}  // namespace

void CECC_IPCC::Process_IPINBOUND_SIP_HEADERS(args_packet *pa, int32_t cref)
{
    int ignored = 0;
    if (!HasBChannel(cref)) {
        lost(cref, "Process_IPINBOUND_SIP_HEADERS");
        (void)DropCall(cref, 0, &ignored);
        return;
    }
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = VSMI_SIP_HEADER;
    e.cref = cref;
    sip_chunk(pa, &e);
    ProcessCallEvent(&e);
}

void CECC_IPCC::Process_IPPROCEEDING_SIP_HEADERS(args_packet *pa, int32_t cref)
{
    if (!HasBChannel(cref)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC,
                 "(Process_IPPROCEEDING_SIP_HEADERS) Unable to find bchannel, call proceeding without SIP Header Info "
                 "(cref:0x%X)",
                 uint32_t(cref));
        return;
    }
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = VSMI_PROCEEDING_SIP_HEADER;
    e.cref = cref;
    sip_chunk(pa, &e);
    ProcessCallEvent(&e);
}

// ---- Tone notifications ------------------------------------------------------------------

void CECC_IPCC::ProcessSigGenEvent(args_packet *pa, int bchannel)
{
    const int32_t cref = GetOurCrefFromBChannel(bchannel, ECC_ACTIVE_CALL);
    if (cref == 0)
        return;
    switch (pa->specifier) {
    case ECC_SIG_GEN_TONE_PAT_STARTED_EVENT:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                 "ProcessSigGenEvent:SIG_GEN_TONE_PAT_STARTED_EVENT:module=0x%x, port=%d", module_, int(port_));
        (void)SendToneStartedNotifyRequest(cref);
        break;
    case ECC_SIG_GEN_TONE_PAT_FINISHED_EVENT:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                 "ProcessSigGenEvent:SIG_GEN_TONE_PAT_FINISHED_EVENT:module=0x%x, port=%d", module_, int(port_));
        (void)SendToneFinishedNotifyRequest(cref);
        break;
    default:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "ProcessSigGenEvent:Unhandled event:module=0x%x, port=%d",
                 module_, int(port_));
        break;
    }
}

// ---- The host module's session ---------------------------------------------------------
//
// Call control learns of the end of another session from the driver's
// termination notice, as it does for the applications of its B-channels:
// the port watches the session of its host module's IP call-control
// facility. Nothing announces a new session, so after an end the port
// asks again on a timer of its own until the driver finds one.

CECC_IPCC::~CECC_IPCC() { CancelHostLook(); }

void CECC_IPCC::WatchHostModule()
{
    if (terminating_ || host_watch_ != HostWatch::kNone || lp_ == nullptr)
        return;
    const m_tovk_addr own = ecc_session_addr(lp_);
    m_tovk_addr watched = tovk_ipcc_host_addr(host_module_, own.mm_bMachine);
    const uint32_t context = GetBChannelContextID(static_cast<uint32_t>(kPortWatchBChannel));
    unsigned char cmd[64];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = TOVK_VERB_REQUEST;
    pa.specifier = kHostCtrlTermNotify;
    if (ecc_form_cmd(&pa, cmd, sizeof(cmd), int(kHostCtrlTagContextId), int(TOVK_TYPE_LONG), 0,
                     reinterpret_cast<void *>(uintptr_t(context)), int(kHostCtrlTagSessionAddress), int(TOVK_TYPE_BYTE),
                     4, static_cast<void *>(&watched), 0, 0, 0, static_cast<void *>(nullptr)) > 0 &&
        SendPacket(own, m_tovk_addr{TOVK_FAC_HOST_CTRL, 1, 1, own.mm_bMachine}, &pa, false)) {
        host_watch_ = HostWatch::kAsked;
        return;
    }
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to watch host module %u, port %d, module 0x%X",
             unsigned(host_module_), int(port_), module_);
    if (host_lost_)
        ArmHostLook();
}

void CECC_IPCC::ProcessPortSessionAck(uint64_t handle)
{
    if (host_watch_ != HostWatch::kAsked)
        return;
    if (handle != 0) {
        host_watch_ = HostWatch::kWatched;
        host_look_ms_ = 0;
        if (host_lost_)
            HostModuleBack();
        else
            RearmLines();  // a host module was back before the port knew it gone
        return;
    }
    // The driver knows no such session: the host module is not there.
    host_watch_ = HostWatch::kNone;
    if (host_lost_)
        ArmHostLook();
    else
        HostModuleGone("is not there");
}

void CECC_IPCC::ProcessPortSessionClose(m_tovk_addr address)
{
    const m_tovk_addr host = tovk_ipcc_host_addr(host_module_, ecc_session_addr(lp_).mm_bMachine);
    if (host_watch_ != HostWatch::kWatched || address.mm_bChannel != host.mm_bChannel ||
        address.mm_bModule != host.mm_bModule || address.mm_bMachine != host.mm_bMachine)
        return;
    host_watch_ = HostWatch::kNone;
    HostModuleGone("ended");
}

void CECC_IPCC::HostModuleGone(const char *why)
{
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Host module %u %s: the calls of port %d end, module 0x%X",
             unsigned(host_module_), why, int(port_), module_);
    // What each line had armed (a ring detection waiting for its call, or
    // a static one whatever its call), to arm again with the next host
    // module: the calls themselves end here.
    if (!rearm_)
        rearm_.reset(new (std::nothrow) Rearm[static_cast<size_t>(channels_)]);
    for (int b = 0; rearm_ && b < channels_; ++b) {
        // an arming held for a host module that was not there
        const bool held = rearm_[b].armed;
        rearm_[b] = Rearm{};
        const bchannel_record *br = GetBChannelRecord(b);
        if (br == nullptr)
            continue;
        if (held && br->ring_detection_active && !br->reject && br->GetOurCRef(ECC_ACTIVE_CALL) == 0) {
            rearm_[b] = Rearm{true, br->dsp_channel, br->fax_passthrough, br->ipv6_supported};
            continue;
        }
        const call_record *r = GetCallRecord(br->GetOurCRef(ECC_ACTIVE_CALL));
        const bool waiting = r != nullptr && r->in_use && r->state == VSMI_IDLE && br->ring_detection_active &&
                             !br->reject;
        if (br->static_rd_action || waiting)
            rearm_[b] = Rearm{true, br->dsp_channel, br->fax_passthrough, br->ipv6_supported};
    }
    host_lost_ = true;
    Layer1Fail();
    ArmHostLook();
}

void CECC_IPCC::HostModuleBack()
{
    host_lost_ = false;
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC,
             "Host module %u serves port %d again: its ring detections are armed again, module 0x%X",
             unsigned(host_module_), int(port_), module_);
    Layer1Recover();
    RearmLines();
}

void CECC_IPCC::HoldRingDetect(int bchannel, uint32_t dsp, uint8_t fax, uint8_t ipv6)
{
    if (!rearm_)
        rearm_.reset(new (std::nothrow) Rearm[static_cast<size_t>(channels_)]);
    if (!rearm_ || !IsValidBchan(bchannel))
        return;
    rearm_[bchannel] = Rearm{true, dsp, fax, ipv6};
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC,
             "Host module %u is not there: the ring detection of bchannel %d waits for it, port %d, module 0x%X",
             unsigned(host_module_), bchannel, int(port_), module_);
}

void CECC_IPCC::RearmLines()
{
    for (int b = 0; rearm_ && b < channels_; ++b) {
        const Rearm k = rearm_[b];
        rearm_[b] = Rearm{};
        bchannel_record *br = GetBChannelRecord(b);
        if (!k.armed || br == nullptr)
            continue;
        // a static ring detection, unless disarmed meanwhile
        if (br->static_rd_action) {
            RearmStaticRingDetect(b, k.dsp, k.fax, k.ipv6);
            continue;
        }
        // a waiting one, unless disarmed or armed again meanwhile
        if (br->reject || !br->ring_detection_active || br->GetOurCRef(ECC_ACTIVE_CALL) != 0)
            continue;
        br->dsp_channel = k.dsp;
        int err = 0;
        if (!EnableRingDetect(0, b, k.fax, k.ipv6, &err))
            EccTrace(ECC_TRACE_L4L3, ECC_TRACE_ERROR, "Unable to enable ring detection, port %d, module 0x%X",
                     int(port_), module_);
    }
}

void CECC_IPCC::ArmHostLook()
{
    if (terminating_ || host_look_timer_ != 0)
        return;
    host_look_ms_ = host_look_ms_ == 0 ? kHostLookFirstMs : 2 * host_look_ms_;
    if (host_look_ms_ > kHostLookMaxMs)
        host_look_ms_ = kHostLookMaxMs;
    CEccTimer *t = CEccTimer::Instance();
    uint32_t id = 0;
    if (t != nullptr && lp_ != nullptr) {
        if (parent_ != nullptr)
            parent_->NoteTimerService(t);
        id = t->CreateTimer(host_look_ms_, port_, module_, ecc_session_addr(lp_), 0);
    }
    if (id == 0 || id == ECC_TIMER_NO_MEMORY) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "No timer to look for host module %u: port %d stays down, module 0x%X", unsigned(host_module_),
                 int(port_), module_);
        return;
    }
    host_look_timer_ = id;
}

void CECC_IPCC::CancelHostLook()
{
    if (host_look_timer_ == 0)
        return;
    if (CEccTimer *t = CEccTimer::Current())
        (void)t->DeleteTimer(host_look_timer_);
    host_look_timer_ = 0;
}

void CECC_IPCC::ProcessPortTimer(uint32_t timer_id)
{
    if (timer_id == 0 || timer_id != host_look_timer_)
        return;  // a look cancelled since
    host_look_timer_ = 0;
    if (host_lost_)
        WatchHostModule();
}
