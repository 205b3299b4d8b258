// QSIG call control through the host QSIG stack (see ecc_qsig.h).
#include "ecc_qsig.h"

#include <cstring>

#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "hostmod.h"

namespace {

// MakeCall puts a call in this state when the number was not sent en bloc, and
// Process_PSTN_SETUP_ACK sends digits in no other one. Once the last digits move the call to
// kDialDone, a further SETUP ACK returns early.
constexpr int kDialOverlap = 2;  // digits remain for INFO messages
constexpr int kDialDone = 5;
// The number buffers are sized kMaxDigits + 1 to leave room for the zero. The value also stands in
// for max_overlapped_digits when that setting is 0 or negative, which then means no smaller limit.
constexpr size_t kMaxDigits = 255;
// A calling number of 25 or more characters is refused by MakeCall with error 2 instead of being
// cut short.
constexpr size_t kCallingRoom = 24;
constexpr uint32_t kLinkUpPauseMs = 1000;
constexpr uint32_t kAocT2Ms = 15000;
// The AOC invoke id of a call for which no charge request was sent (ids
// are 16 bits).
constexpr int32_t kNoAocRequest = -1;

// Causes.
constexpr uint32_t kCauseNormal = 16;
constexpr uint32_t kCauseUserBusy = 17;
constexpr int32_t kCauseOutOfOrder = 38;
constexpr int kCauseNotAvailable = 44;
constexpr int kCauseIncompatible = 88;

// Call types of the event from the bearer.
constexpr int32_t kCallSpeech = 1, kCallAudio = 2, kCallUnsupported = 8;
// When a call is cleared while its B-channel is in this state, the cause from the network is
// replaced by 38 with location 0.
constexpr int32_t kBChannelOutOfService = 7;
constexpr uint32_t kL1MuLaw = 2, kL1ALaw = 3;
constexpr uint32_t kXferSpeech = 0, kXferAudio = 16, kXferAudio7k = 17;

constexpr TransferVariant kVariantNone = 0, kVariantQsig = 9;

constexpr uint32_t kU8 = N_CC_TYPE_U8, kU16 = N_CC_TYPE_U16, kU32 = N_CC_TYPE_U32;

// Board messages.
constexpr uint8_t kErrDChannelNotDisabled = 12;
// Byte offsets counted from the start of the whole L4_to_L3_struct, header included.
// EnableProtocol writes through them into the raw message, so a change to the layout of that
// struct moves the fields they stand for.
constexpr size_t kEnableEmulation = 81, kEnableSabme = 83;

// ---- Reading an event's tags: for a repeated tag the last one counts ----

bool last_tag(const args_packet *pa, uint32_t id, args_packet *out)
{
    // The walk runs on a copy, so the caller's packet keeps its position and can be searched again
    // for the next tag. That is why the handlers can look tags up in any order.
    args_packet w = *pa;
    if (TovkIntParseCmd(&w) != 0)
        return false;
    bool found = false;
    while (TovkIntGetTaggedValues(&w) == 1) {
        // A list that happens to carry the wanted id is passed over, since its content is not a
        // single value. The whole packet state is copied, so the tag fields of the match survive
        // the rest of the walk; without a match *out stays untouched.
        if (w.tag_id == id && (w.tag_type & TOVK_TYPE_SIZE_MASK) != TOVK_TYPE_LIST) {
            *out = w;
            found = true;
        }
    }
    return found;
}

bool has_tag(const args_packet *pa, uint32_t id)
{
    args_packet t;
    return last_tag(pa, id, &t);
}

// The caller picks a value for an absent tag that it can tell from a real one. The channel coding,
// for example, is read with -1 because 0 is the supported coding, so a packet without the tag
// fails the test for 0.
int64_t tag_int(const args_packet *pa, uint32_t id, int64_t absent)
{
    args_packet t;
    if (!last_tag(pa, id, &t))
        return absent;
    return TovkIntParseTaggedValueInt(&t);
}

// A text tag into out (at most size - 1 bytes, zero-terminated); empty when
// absent. Returns the length.
size_t tag_text(const args_packet *pa, uint32_t id, char *out, size_t size)
{
    out[0] = '\0';
    args_packet t;
    if (!last_tag(pa, id, &t) || t.tag_data_ptr == nullptr)
        return 0;
    // The size must be at least 1. With size 4 and a tag of 10 bytes, n becomes 3 and the zero
    // lands in out[3]; strnlen then shortens the text further if the tag itself contains a zero
    // byte.
    size_t n = t.tag_data_len < size - 1 ? t.tag_data_len : size - 1;
    n = strnlen(reinterpret_cast<const char *>(t.tag_data_ptr), n);
    std::memcpy(out, t.tag_data_ptr, n);
    out[n] = '\0';
    return n;
}

// Copies at most size - 1 characters and always terminates; a null source gives an empty text. The
// size must be at least 1, because size - 1 would wrap around for 0.
void copy_text(char *dst, size_t size, const char *src)
{
    const size_t n = src != nullptr ? strnlen(src, size - 1) : 0;
    if (n > 0)
        std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Returns the first match, unlike last_tag, where the last one counts. The result points into the
// list and is usable only as long as the list exists.
const PstnFacilityComponent *find_component(const PstnFacilityList &list, uint32_t component, uint32_t operation)
{
    for (int i = 0; i < list.count; ++i)
        if (list.items[i].component == component && list.items[i].operation == operation)
            return &list.items[i];
    return nullptr;
}

// The low byte comes first whatever the host's byte order: the bytes 1, 2, 0, 0 read as 513. put32
// writes the same order, so both ends of a diversion or transfer argument agree.
uint32_t get32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// No terminating zero is written, so the target must be zeroed beforehand. A text of
// N_CC_DIVERSION_TEXT_MAX characters fills its field completely, which is why a reader has to add
// its own zero.
void put_text(uint8_t *p, const char *text)
{
    const size_t n = text != nullptr ? strnlen(text, N_CC_DIVERSION_TEXT_MAX) : 0;
    if (n > 0)
        std::memcpy(p, text, n);
}

// The diversion argument (536 bytes).
struct DiversionArg {
    // Zeroed before the constructor body runs: this pads short texts and gives absent ones, passed
    // as null, an empty field. The array is sent at its full size, so no stale stack bytes go out
    // with it.
    uint8_t bytes[N_CC_FACILITY_DATA_MAX] = {};
    DiversionArg(const char *caller, const char *number, uint32_t reason, uint32_t original, uint32_t counter)
    {
        put_text(bytes + N_CC_DIVERSION_CALLER_OFFSET, caller);
        put_text(bytes + N_CC_DIVERSION_NUMBER_OFFSET, number);
        put32(bytes + N_CC_DIVERSION_REASON_OFFSET, reason);
        put32(bytes + N_CC_DIVERSION_ORIGINAL_OFFSET, original);
        put32(bytes + N_CC_DIVERSION_COUNTER_OFFSET, counter);
    }
};

// The transfer information a QSIG port passes to its partner: the
// operation, the argument's length and the argument.
constexpr size_t kInfoOp = 0, kInfoLength = 4, kInfoData = 8;
static_assert(sizeof(transfer_info) >= kInfoData + N_CC_FACILITY_DATA_MAX, "room for a QSIG argument");
// Not an operation for the network: Process_PSTN_DISCONNECT passes it to the partner port when one
// call of a transfer ends, and ProcessTransferInfo there acts on it without forwarding it to the
// stack.
constexpr uint32_t kTransferEnded = 65280;

// A longer argument is cut to N_CC_FACILITY_DATA_MAX, which the static_assert above guarantees
// room for. With null data the stored length is 0 whatever length was passed, so the header and
// the content agree.
transfer_info make_info(uint32_t op, const void *data, size_t length)
{
    transfer_info info;
    std::memset(&info, 0, sizeof(info));
    if (length > N_CC_FACILITY_DATA_MAX)
        length = N_CC_FACILITY_DATA_MAX;
    put32(info.data + kInfoOp, op);
    put32(info.data + kInfoLength, static_cast<uint32_t>(data != nullptr ? length : 0));
    if (data != nullptr && length > 0)
        std::memcpy(info.data + kInfoData, data, length);
    return info;
}

// The length was written by the partner port, so it is bounded again on reading; the send
// functions that use it then stay within the argument area.
uint32_t info_length(const transfer_info *info)
{
    const uint32_t n = get32(info->data + kInfoLength);
    return n < N_CC_FACILITY_DATA_MAX ? n : N_CC_FACILITY_DATA_MAX;
}

}  // namespace

CECC_QSIG::CECC_QSIG()
{
    (void)CHostModule::InitQSIG();
}

// ---- Settings ---------------------------------------------------------------------------------

const QZxQsigShared &CECC_QSIG::Settings() const
{
    // Configuration 22 selects the T1 settings and any other value the E1 settings. The result is
    // a reference into config_, not a copy, so each getter below sees the current values.
    return config_.port_config == 22 ? config_.u.t1_qsig.q : config_.u.e1_qsig.q;
}

int CECC_QSIG::GetQSIGSupport() const { return static_cast<int>(Settings().qsig_support); }

// The setting may fill its array without a terminating zero, so it is copied into caller_id_ and
// terminated there. The pointer returned refers to that member: the next call overwrites the text.
// The channel argument has no effect.
const char *CECC_QSIG::GetDefaultCallerID(int)
{
    const size_t n = strnlen(Settings().default_caller_id, sizeof(Settings().default_caller_id));
    std::memcpy(caller_id_, Settings().default_caller_id, n);
    caller_id_[n] = '\0';
    return caller_id_;
}

bool CECC_QSIG::ExpectConnAck() { return Settings().disable_conn_ack != 0; }
bool CECC_QSIG::CallDiversionEnable() { return Settings().enable_call_diversion != 0; }
bool CECC_QSIG::GetDisableAlerting() { return Settings().disable_alerting != 0; }
int CECC_QSIG::GetDIDOffset() { return static_cast<int>(Settings().did_offset); }

// Any setting other than 0 is reported as the QSIG variant 9, so a configured 3 and a configured 9
// behave alike.
TransferVariant CECC_QSIG::QueryTransferVariant()
{
    return Settings().transfer_variant != kVariantNone ? kVariantQsig : kVariantNone;
}

// The callers compare the digits received with max_digits to decide whether a number is complete.
// The timeout is in seconds here; they multiply it by 1000 for SetTimer.
void CECC_QSIG::GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject_incomplete)
{
    *needed = true;
    *max_digits = static_cast<int>(Settings().max_did_digits);
    *timeout = static_cast<int>(Settings().did_timeout);
    *reject_incomplete = Settings().reject_incomplete_did != 0;
}

// A number fails only if it is too short and incomplete numbers are rejected. With max_did_digits
// 4, "123" is refused when reject_incomplete_did is set and accepted when it is not. A null number
// counts as having no digits.
bool CECC_QSIG::IsValidDDINumber(const char *number)
{
    const size_t n = number != nullptr ? strnlen(number, kText) : 0;
    return !(static_cast<int64_t>(n) < Settings().max_did_digits && Settings().reject_incomplete_did != 0);
}

CECC_QSIG::Outbound CECC_QSIG::GetOutboundCallInfo() const
{
    const QZxQsigShared &s = Settings();
    Outbound o;
    o.call_type = static_cast<int32_t>(s.call_type);
    o.send_dialcomplete = s.send_dialcomplete != 0;
    o.numbering_plan = s.numbering_plan;
    o.numbering_type = s.numbering_type;
    o.screening = s.screening;
    o.presentation = s.presentation;
    o.max_overlapped_digits = s.max_overlapped_digits;
    o.request_aoc = s.request_aoc != 0;
    return o;
}

// ---- Packets to the stack ----------------------------------------------------------------------

bool CECC_QSIG::SendPSTNPacket(EccCmd &cmd, int32_t cref)
{
    // A cref of 0 marks a message about the interface rather than a call, such as an enable or
    // restart request; it goes out with stack reference -1. Any other cref must already have its
    // stack reference stored by SetVSMICref.
    const int32_t stack = cref == 0 ? -1 : GetVSMICref(cref);
    cmd.Int(N_CC_USER_REF, kU32, tovk_pstncc_user_ref(port_, stack));
    args_packet *pa = cmd.pa();
    // The senders chain their tags without testing each one. This is the one place where a packet
    // that could not be built is caught, before it leaves.
    if (!cmd.ok()) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to form PSTN packet, port %d, module %X", int(port_),
                 module_);
        return false;
    }
    pa->facility = TOVK_PSTNCC_FACILITY;
    TracePSTNRequest(pa, cref);
    const m_tovk_addr to = tovk_pstncc_stack_addr(ecc_session_addr(lp_).mm_bMachine);
    int stage = 0;
    return SendFormed(to, pa, 0, &stage);
}

bool CECC_QSIG::SendRequest(uint32_t request, int32_t cref)
{
    EccCmd c(TOVK_VERB_REQUEST, request);
    return SendPSTNPacket(c, cref);
}

// Takes the board's channel number, not the logical index, so callers convert with GetVSMIBChannel
// first. Coding 0 is the same one that Process_PSTN_SETUP_IND requires of incoming calls.
void CECC_QSIG::AddChannelIdent(EccCmd &c, int board_bchannel)
{
    c.Int(N_CC_CHAN_IDENT_NUM, kU8, 0)
        .Int(N_CC_CHAN_IDENT_BCHANNEL, kU8, static_cast<uint32_t>(board_bchannel))
        .Int(N_CC_CHAN_IDENT_EXCLUSIVE, kU8, 1);
}

// Sends one invoke component in a FACILITY message of its own. If the component cannot be encoded,
// it returns false and nothing is sent. The caller that needs to recognise the answer passes
// invoke_id and stores the id; the others pass null.
bool CECC_QSIG::SendInvoke(int32_t cref, uint32_t operation, const void *data, size_t length, const char *name,
                           uint32_t char_set, uint32_t *invoke_id)
{
    EccCmd c(TOVK_VERB_REQUEST, N_CC_FACILITY_REQ);
    if (!EccCodeFacilityElement(c, invoke_ids_, N_CC_COMPONENT_INVOKE, operation, data, length, name, char_set,
                                invoke_id))
        return false;
    return SendPSTNPacket(c, cref);
}

bool CECC_QSIG::SendFacility(int32_t cref, uint32_t *invoke_id, uint32_t component, uint32_t operation,
                             size_t length, const void *data)
{
    EccCmd c(TOVK_VERB_REQUEST, N_CC_FACILITY_REQ);
    if (!EccCodeFacilityElement(c, invoke_ids_, component, operation, data, length, nullptr, 0, invoke_id))
        return false;
    return SendPSTNPacket(c, cref);
}

// Goes to the application by B-channel rather than to the stack by call. The callers here ignore
// the result, so a lost event is visible only in the trace.
bool CECC_QSIG::SendAppEvent(int bchannel, uint32_t code)
{
    EccCmd c(TOVK_VERB_EVENT, code);
    if (c.ok() && SendEccEvent(bchannel, c.pa()))
        return true;
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send app event %d, port %d, module %X", int(code),
             int(port_), module_);
    return false;
}

// Returns true even when the send failed; the failure is traced and the incoming call goes on. A
// negative channel leaves the channel identification out.
bool CECC_QSIG::SendSetupAck(int32_t cref, int32_t, int bchannel)
{
    EccCmd c(TOVK_VERB_REQUEST, N_CC_SETUP_ACK_REQ);
    if (bchannel >= 0)
        AddChannelIdent(c, GetVSMIBChannel(bchannel));
    if (!SendPSTNPacket(c, cref))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send SETUP_ACK_REQUEST, port %d, module %X",
                 int(port_), module_);
    return true;
}

// With disable_call_proceed set, nothing is sent and the result is still true, so the callers need
// not know about the setting. As with SendSetupAck, a failed send is traced and does not change
// the result.
bool CECC_QSIG::SendProceeding(int32_t cref, int32_t, int bchannel)
{
    if (Settings().disable_call_proceed != 0)
        return true;
    EccCmd c(TOVK_VERB_REQUEST, N_CC_CALL_PROC_REQ);
    if (bchannel >= 0)
        AddChannelIdent(c, GetVSMIBChannel(bchannel));
    if (!SendPSTNPacket(c, cref))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send CALL_PROC_REQUEST, port %d, module %X",
                 int(port_), module_);
    return true;
}

bool CECC_QSIG::SendDisconnect(int32_t cref, uint32_t cause, uint32_t location)
{
    EccCmd c(TOVK_VERB_REQUEST, N_CC_DISCONNECT_REQ);
    c.Int(N_CC_CAUSE_CODE, kU8, cause).Int(N_CC_CAUSE_LOCATION, kU8, location);
    return SendPSTNPacket(c, cref);
}

bool CECC_QSIG::SendClearRequest(int32_t cref, uint32_t cause, uint32_t location)
{
    EccCmd c(TOVK_VERB_REQUEST, N_CC_RELEASE_REQ);
    c.Int(N_CC_CAUSE_CODE, kU8, cause).Int(N_CC_CAUSE_LOCATION, kU8, location);
    if (SendPSTNPacket(c, cref))
        return true;
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send RELEASE_REQUEST, port %d, module %X", int(port_),
             module_);
    return false;
}

// The channel here is the board's number, with -1 for none, whereas SendConnect takes a logical
// index and converts it itself. Passing the wrong kind would name a neighbouring channel.
bool CECC_QSIG::SendAlerting(int32_t cref, int board_bchannel)
{
    EccCmd c(TOVK_VERB_REQUEST, N_CC_ALERTING_REQ);
    if (board_bchannel != -1)
        AddChannelIdent(c, board_bchannel);
    // The diverting leg alerts with the name of the party it reached.
    channel_info o;
    // q is a raw pointer obtained through this reference, so the reference is declared outside the
    // block and outlives each use of q.
    EccPortRef p;
    if (GetDiversionLeg(cref) == 1) {
        if (CECC_QSIG *q = LinkedLeg(cref, &o, &p)) {
            const char *name = q->GetNameIdentStr(o.cref);
            if (name != nullptr && name[0] != '\0')
                (void)EccCodeFacilityElement(c, invoke_ids_, N_CC_COMPONENT_INVOKE, FACILITY_OP_CALLED_NAME, nullptr,
                                             0, name, static_cast<uint32_t>(q->GetNameCharSet(o.cref)), nullptr);
        }
    }
    if (!SendPSTNPacket(c, cref))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send ALERTING_REQUEST, port %d, module %X",
                 int(port_), module_);
    return true;
}

// The diversion component, the name and the connected number are each optional. If a component
// cannot be encoded, the function returns false before sending, so no partly filled CONNECT goes
// out. Process_PSTN_CONNECT calls this on the other leg's port when a diverted call is answered.
bool CECC_QSIG::SendConnect(int32_t cref, int bchannel, bool diverted, const NAME_INFO *name)
{
    EccCmd c(TOVK_VERB_REQUEST, N_CC_CONNECT_REQ);
    if (bchannel >= 0)
        AddChannelIdent(c, GetVSMIBChannel(bchannel));
    if (diverted) {
        const DiversionArg arg(nullptr, GetRedirNumberFromCallRecord(cref),
                               static_cast<uint32_t>(GetRedirReasonFromCallRecord(cref)), 0, 0);
        if (!EccCodeFacilityElement(c, invoke_ids_, N_CC_COMPONENT_INVOKE, FACILITY_OP_DIVERTING_LEG_I_3, arg.bytes,
                                    sizeof(arg.bytes), nullptr, 0, nullptr))
            return false;
    }
    if (name != nullptr && name->name[0] != '\0') {
        // One byte larger than the name field, so that a name that fills the field without a
        // terminating zero is still copied whole and terminated.
        char text[sizeof(name->name) + 1];
        copy_text(text, sizeof(text), name->name);
        if (!EccCodeFacilityElement(c, invoke_ids_, N_CC_COMPONENT_INVOKE, FACILITY_OP_CONNECTED_NAME, nullptr, 0,
                                    text, static_cast<uint32_t>(name->char_set), nullptr))
            return false;
    }
    // The connected number: the call's own, or on the diverting leg that of
    // the party the diversion reached.
    CECC_DChannel *owner = this;
    int32_t of = cref;
    channel_info o;
    EccPortRef other;
    if (GetDiversionLeg(cref) == 1) {
        // If the other leg has ended, LinkedLeg returns null and the call's own connected number
        // is used. Port and call are switched together, since a cref has a meaning only on its own
        // port.
        if (CECC_QSIG *q = LinkedLeg(cref, &o, &other)) {
            owner = q;
            of = o.cref;
        }
    }
    const char *connected = owner->GetConnectedAddr(of);
    if (connected != nullptr && connected[0] != '\0') {
        c.Text(N_CC_CONNECTED_ADDR, connected, kText - 1)
            .Int(N_CC_CONNECTED_NUM_TYPE, kU8, owner->GetConnectedType(of))
            .Int(N_CC_CONNECTED_NUM_PLAN, kU8, owner->GetConnectedPlan(of))
            .Int(N_CC_CONNECTED_PRESENTATION, kU8, owner->GetConnectedPresentation(of))
            .Int(N_CC_CONNECTED_SCREENING, kU8, owner->GetConnectedScreening(of));
    }
    return SendPSTNPacket(c, cref);
}

void CECC_QSIG::SendL2Status()
{
    EccCmd c(TOVK_VERB_EVENT, layer2_up_ ? N_CC_L2_UP_EVT : N_CC_L2_DOWN_EVT);
    (void)SendPSTNPacket(c, 0);
}

// For events that need no more than a code and a call; the other fields stay zero. FeedIdle is the
// counterpart for VSMI_IDLE, which has to carry a cause and a location.
void CECC_QSIG::Feed(int32_t code, int32_t cref)
{
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = code;
    e.cref = cref;
    ProcessCallEvent(&e);
}

void CECC_QSIG::FeedIdle(int32_t cref, int32_t cause, int32_t location)
{
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = VSMI_IDLE;
    e.cref = cref;
    e.idle.cause = cause;
    e.idle.location = location;
    ProcessCallEvent(&e);
}

// ---- Port life ------------------------------------------------------------------------------------

void CECC_QSIG::InitialiseProtocol()
{
    // Ports count from 1 and take every second interface id: port 1 gives 0, port 2 gives 2, port
    // 3 gives 4. ProcessPSTNData computes the id with the same formula, so the two must change
    // together.
    interface_id_ = static_cast<uint8_t>(2 * (port_ - 1));
    layer2_up_ = false;
}

void CECC_QSIG::ProcessStart()
{
    const QZxQsigShared &s = Settings();
    EccCmd c(TOVK_VERB_REQUEST, N_CC_INIT_STACK_REQ);
    c.Int(N_CC_INTFC_SEND_CONNACK, kU32, static_cast<uint32_t>(s.disable_conn_ack))
        .Int(N_CC_INTFC_T302_TIMER, kU32, s.reject_incomplete_did != 0 ? 250 : 20000)
        .Int(N_CC_QSIG_SUPPORT, kU32, static_cast<uint32_t>(s.qsig_support));
    if (!SendPSTNPacket(c, 0))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send PSTN_CC_INIT_STACK_REQUEST, port %d, module %X",
                 int(port_), module_);
}

// The board is told first and the stack second. If the board message cannot be sent, the function
// returns with the stack untold and the port not in service; a failure towards the stack is traced
// and the port still goes into service.
void CECC_QSIG::EnableProtocol()
{
    L4_to_L3_struct m;
    std::memset(&m, 0, sizeof(m));
    m.hdr.interface_id = interface_id_;
    m.hdr.message_type = L4L3mENABLE_PROTOCOL;
    uint8_t *raw = reinterpret_cast<uint8_t *>(&m);
    raw[kEnableEmulation] = static_cast<uint8_t>(Settings().emulation);
    // The setting is inverted on its way to the board: 0 becomes 1, and any other value becomes 0.
    raw[kEnableSabme] = Settings().sabme == 0 ? 1 : 0;
    if (!SendVSMIMsg(&m))
        return;
    if (!SendRequest(N_CC_ENABLE_INTFC_REQ, 0))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send enable interface pkt, port %d, module %X",
                 int(port_), module_);
    SetInService();
}

// Undoes EnableProtocol in reverse order, stack first and board second. The test of InService
// makes a repeated layer 1 failure, or one before the port was enabled, send nothing.
void CECC_QSIG::DisableProtocol()
{
    if (!InService())
        return;
    (void)SendRequest(N_CC_DISABLE_INTFC_REQ, 0);
    L4_to_L3_struct m;
    std::memset(&m, 0, sizeof(m));
    m.hdr.interface_id = interface_id_;
    m.hdr.message_type = L4L3mDISABLE_PROTOCOL;
    (void)SendVSMIMsg(&m);
    SetOutOfService();
}

void CECC_QSIG::NotifyLayer1Fail() { DisableProtocol(); }
void CECC_QSIG::NotifyLayer1Recover() { EnableProtocol(); }

// ---- Messages of the board --------------------------------------------------------------------------

void CECC_QSIG::Process_L3L4mERROR(L3_to_L4_struct *m) { Process_PortL3L4m(m); }

// The conditions are tested here again although the status handler has already tested them: when
// the timer gets here a second later, a restart or a wait for channel status may have begun.
void CECC_QSIG::LinkUpNow()
{
    if (!WaitForBChannelStatus() && !RequiresRestart())
        Layer2Recover(-1);
}

void CECC_QSIG::Process_PortL3L4m(L3_to_L4_struct *m)
{
    switch (m->hdr.message_type) {
    case L3L4mERROR:
        // The board refuses to enable a D-channel that is already enabled. That counts as a
        // working link, so the B-channels are brought up as after a status of up; other errors are
        // ignored here.
        if (m->error.code == kErrDChannelNotDisabled)
            LinkUpNow();
        return;
    case L3L4mPROTOCOL_STATUS: {
        const int status = m->status.status;
        // A repeated status must stop here. Otherwise a second "up" would delete the waiting timer
        // and start the pause over again.
        if (status == protocol_status_)
            return;
        protocol_status_ = status;
        // A pause still waiting belongs to the status before this one.
        if (link_timer_ != 0) {
            if (CEccTimer *t = CEccTimer::Current())
                (void)t->DeleteTimer(link_timer_);
            // Forgetting the id also covers a timer that had already fired when it was deleted:
            // ProcessPortTimer finds that its id no longer matches and does nothing.
            link_timer_ = 0;
        }
        if (status == L3L4_PORT_DOWN || status == L3L4_PORT_ESTABLISHING) {
            Layer2Fail(-1);
            // SendL2Status chooses between the up and down events by this flag, so the flag has to
            // change before the call.
            layer2_up_ = false;
            SendL2Status();
        } else if (status == L3L4_PORT_UP) {
            layer2_up_ = true;
            SendL2Status();
            if (WaitForBChannelStatus() || RequiresRestart())
                return;
            // The B-channels come up a second after the data link, on a
            // timer of the port: the event thread goes on meanwhile.
            CEccTimer *t = CEccTimer::Instance();
            uint32_t id = 0;
            if (t != nullptr) {
                if (parent_ != nullptr)
                    parent_->NoteTimerService(t);
                id = t->CreateTimer(kLinkUpPauseMs, port_, module_, ecc_session_addr(lp_), 0);
            }
            // CreateTimer has two failure values, 0 and ECC_TIMER_NO_MEMORY. Neither may be stored
            // in link_timer_, where a nonzero value stands for a pause that is still waiting.
            if (id == 0 || id == ECC_TIMER_NO_MEMORY)
                LinkUpNow();  // no timer to wait on: at once rather than never
            else
                link_timer_ = id;
        }
        return;
    }
    case L3L4mCONTROL_DATA: {
        const size_t n = m->control.count;
        // The count comes with the message and decides how much is read from its data array, so a
        // count larger than the array drops the frame.
        if (n > sizeof(m->control.data)) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                     "D-channel frame of %u bytes past its message dropped, port %d, module %X", unsigned(n),
                     int(port_), module_);
            return;
        }
        args_packet pa;
        std::memset(&pa, 0, sizeof(pa));
        unsigned char cmd[sizeof(m->control.data) + 16];
        pa.verb = TOVK_VERB_DATA;
        pa.specifier = port_;
        pa.cmd_ptr = cmd;
        pa.tag_ptr = m->control.data;
        // The stack is given the length in bits: a frame of 20 bytes is announced as 160.
        // ProcessPSTNData divides by 8 again for the opposite direction.
        pa.data_bits = static_cast<uint32_t>(8 * n);
        int stage = 0;
        bool ok = TovkIntFormCmd(&pa, 0) >= 0;
        if (ok) {
            pa.facility = TOVK_PSTNCC_FACILITY;
            ok = SendFormed(tovk_pstncc_stack_addr(ecc_session_addr(lp_).mm_bMachine), &pa, 0, &stage);
        }
        if (!ok)
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send raw data pkt, port %d, module %X",
                     int(port_), module_);
        return;
    }
    default: return;
    }
}

void CECC_QSIG::ProcessPortTimer(uint32_t timer_id)
{
    if (timer_id == 0 || timer_id != link_timer_)
        return;  // a pause a status change cancelled
    // The timer has done its work, so the id is cleared before anything else. The status is then
    // checked once more, and the B-channels stay down unless the link is still up.
    link_timer_ = 0;
    if (protocol_status_ == L3L4_PORT_UP)
        LinkUpNow();
}

// ---- Messages of the stack -------------------------------------------------------------------------

bool CECC_QSIG::FromStack(const args_packet *pa)
{
    // Facility 17 is the QSIG stack's: what another session sends to the
    // module under it reaches neither the board nor a call.
    const m_tovk_addr stack = tovk_pstncc_stack_addr(ecc_session_addr(lp_).mm_bMachine);
    // The complete reply address is compared, so a module on another machine with the same module
    // number does not pass for the stack.
    if (std::memcmp(&pa->reply, &stack, sizeof(stack)) == 0)
        return true;
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING,
             "PSTN message from module %X (not the QSIG stack) dropped, port %d, module %X",
             unsigned(pa->reply.mm_bModule), int(port_), module_);
    return false;
}

void CECC_QSIG::ProcessPSTNData(args_packet *pa)
{
    if (!FromStack(pa))
        return;
    const uint32_t n = pa->data_bits / 8;
    L4_to_L3_struct m;
    std::memset(&m, 0, sizeof(m));
    // A frame is relayed whole or not at all.
    if (pa->tag_ptr == nullptr || n > pa->tags_left || n > sizeof(m.control.data)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "D-channel frame of %u bytes (%u carried) dropped, port %d, module %X", unsigned(n),
                 unsigned(pa->tags_left), int(port_), module_);
        return;
    }
    m.hdr.interface_id = static_cast<uint8_t>(2 * (pa->specifier - 1));
    m.hdr.message_type = L4L3mCONTROL_DATA;
    m.control.count = static_cast<uint16_t>(n);
    std::memcpy(m.control.data, pa->tag_ptr, n);
    if (!SendVSMIMsg(&m))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send CONTROL_DATA to the board, port %d, module %X",
                 int(port_), module_);
}

// Looks among the active calls first and then among the held ones; 0 means there is none.
// Process_PSTN_SETUP_IND turns the trace off because finding no call is the normal case there.
int32_t CECC_QSIG::FindCall(int stack_ref, bool trace)
{
    int32_t c = GetOurCref(stack_ref, ECC_ACTIVE_CALL);
    if (c == 0)
        c = GetOurCref(stack_ref, ECC_HELD_CALL);
    if (c == 0 && trace)
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to find call record, port %d, module %X", int(port_),
                 module_);
    return c;
}

void CECC_QSIG::ProcessPSTNRequest(args_packet *pa, int)
{
    if (!FromStack(pa))
        return;
    TracePSTNEvent(pa, 0);
    if (pa->specifier == N_CC_REQ_L2_STATUS_REQ)
        Process_PSTN_REQ_L2_STATUS(pa);
}

void CECC_QSIG::ProcessPSTNEvent(args_packet *pa, int stack_ref)
{
    if (!FromStack(pa))
        return;
    TracePSTNEvent(pa, stack_ref);
    // These three are settled before the lookup because they need no existing call: a SETUP
    // creates one, a RESTART concerns channels, and a NOTIFY is ignored. The events in the second
    // switch are dropped when their reference has no record.
    switch (pa->specifier) {
    case N_CC_SETUP_IND_EVT: Process_PSTN_SETUP_IND(pa, stack_ref); return;
    case N_CC_RESTART_EVT: Process_PSTN_RESTART(pa); return;
    case N_CC_NOTIFY_EVT: return;
    default: break;
    }
    const int32_t c = FindCall(stack_ref);
    if (c == 0)
        return;
    switch (pa->specifier) {
    case N_CC_SETUP_ACK_EVT: Process_PSTN_SETUP_ACK(pa, c); break;
    case N_CC_INFO_EVT: Process_PSTN_INFO(pa, c); break;
    case N_CC_CALL_PROC_EVT: Process_PSTN_CALL_PROC(pa, c); break;
    case N_CC_ALERTING_EVT: Process_PSTN_ALERTING(pa, c); break;
    case N_CC_STATUS_IND_EVT: Process_PSTN_STATUS_IND(pa, c); break;
    case N_CC_PROGRESS_EVT: Process_PSTN_PROGRESS(pa, c); break;
    case N_CC_CONNECT_EVT: Process_PSTN_CONNECT(pa, c); break;
    case N_CC_DISCONNECT_EVT: Process_PSTN_DISCONNECT(pa, c); break;
    case N_CC_CLEAR_RQ_EVT: Process_PSTN_CLEAR_RQ(pa, c); break;
    case N_CC_FACILITY_EVT: Process_PSTN_FACILITY(pa, c); break;
    default: break;
    }
}

// ---- Outgoing calls ---------------------------------------------------------------------------------

bool CECC_QSIG::MakeCall(int32_t *cref, int bchannel, const char *called, const char *calling, uint8_t presentation,
                         uint8_t screening, bool flag, bool, int32_t call_type, int32_t ie_count, int32_t ie_length,
                         const uint8_t *ie_data, int *err, const NAME_INFO *name, uint8_t, uint8_t, uint8_t,
                         uint8_t, uint32_t)
{
    // The error codes are 1 for no layer 1, 2 for a calling number that is too long, 7 for no free
    // call record, and 3 for a SETUP that could not be encoded or sent. The dummy lets the code
    // set them even when the caller passes no err.
    int dummy = 0;
    int &error = err != nullptr ? *err : dummy;
    error = 0;
    if (!GetLayer1()) {
        error = 1;
        return false;
    }
    const Outbound info = GetOutboundCallInfo();
    const size_t calling_len = calling != nullptr ? strnlen(calling, kText) : 0;
    if (calling_len > kCallingRoom) {
        error = 2;
        return false;
    }
    const int32_t c = GetNewCall();
    if (c == 0) {
        error = 7;
        return false;
    }
    // An outgoing call uses its own cref as the stack's reference. It must be stored before the
    // SETUP goes out, because SendPSTNPacket reads it from there and the replies are matched by
    // it.
    SetVSMICref(c, c);
    // Only the decimal digits go to the network.
    char number[kMaxDigits + 1];
    size_t len = 0;
    // The limit counts the digits kept, not the characters read: "+49 (30) 12-34" becomes
    // "49301234". A null number gives an empty one, not an error.
    for (const char *p = called != nullptr ? called : ""; *p != '\0' && len < kMaxDigits; ++p)
        if (*p >= '0' && *p <= '9')
            number[len++] = *p;
    number[len] = '\0';

    if (call_type == 0)
        call_type = info.call_type;
    uint8_t automatic = 0;
    if (call_type == 99) {
        call_type = 2;
        automatic = 1;
    } else if (call_type == 100) {
        call_type = 1;
    }
    const size_t max = info.max_overlapped_digits > 0 ? static_cast<size_t>(info.max_overlapped_digits) : kMaxDigits;
    // With 12 digits and a limit of 5, the SETUP carries the first 5 and the other 7 wait for the
    // SETUP ACK. If the caller's flag is false, even a number that fits goes the overlap way: the
    // remainder is then empty, and the INFO that follows just closes the dialling.
    const bool en_bloc = flag && len <= max;
    const size_t first = len < max ? len : max;

    EccCmd q(TOVK_VERB_REQUEST, N_CC_SETUP_REQ);
    // Type 2 is sent as audio and every other type as speech, so an unknown call type does not
    // fail here.
    q.Int(N_CC_BEARER_CAP_XFER_CAP, kU8, call_type == 2 ? kXferAudio : kXferSpeech)
        .Int(N_CC_BEARER_CAP_XFER_RATE, kU8, 16)
        .Int(N_CC_BEARER_CAP_L1_PROTO, kU8, GetPcmLaw() == 0 ? kL1ALaw : kL1MuLaw);
    char digits[kMaxDigits + 1];
    std::memcpy(digits, number, first);
    digits[first] = '\0';
    q.Text(N_CC_CALLED_PTY_ADDR, digits, kMaxDigits)
        .Int(N_CC_CALLED_PTY_NUM_TYPE, kU8, 0)
        .Int(N_CC_CALLED_PTY_NUM_PLAN, kU8, 0);
    AddChannelIdent(q, GetVSMIBChannel(bchannel));

    const char *from = calling != nullptr && calling[0] != '\0' ? calling : GetDefaultCallerID(bchannel);
    // A configured 255 means that the caller's value is kept; any other setting overrides it. The
    // mask afterwards confines both values to four bits.
    if (info.presentation != 255)
        presentation = static_cast<uint8_t>(info.presentation);
    if (info.screening != 255)
        screening = static_cast<uint8_t>(info.screening);
    presentation &= 0x0F;
    screening &= 0x0F;
    // The number itself is sent only with presentation 0. For a restricted call the type, plan,
    // presentation and screening still go out, but without the digits.
    if (from != nullptr && from[0] != '\0' && presentation == 0)
        q.Text(N_CC_CALLING_PTY_ADDR, from, kCallingRoom);
    q.Int(N_CC_CALLING_PTY_NUM_TYPE, kU8, static_cast<uint32_t>(info.numbering_type) & 0x0F)
        .Int(N_CC_CALLING_PTY_NUM_PLAN, kU8, static_cast<uint32_t>(info.numbering_plan) & 0x0F)
        .Int(N_CC_CALLING_PTY_PRESENTATION, kU8, presentation)
        .Int(N_CC_CALLING_PTY_SCREENING, kU8, screening);
    if (en_bloc && info.send_dialcomplete)
        q.Int(N_CC_SENDING_COMPLETE, kU8, 1);
    bool coded = true;
    SetAOCAccepted(c, false);
    // The record starts without a request, so that a result arriving on a call that asked for no
    // charge information cannot be taken as its acceptance.
    SetAOCInvokeID(c, kNoAocRequest);
    if (info.request_aoc) {
        uint32_t id = 0;
        coded = EccCodeFacilityElement(q, invoke_ids_, N_CC_COMPONENT_INVOKE, FACILITY_OP_AOC_REQUEST_SETUP, nullptr,
                                       0, nullptr, 0, &id);
        SetAOCInvokeID(c, static_cast<int32_t>(id));
    }
    // After the first component that cannot be encoded, the later ones are skipped. All such
    // failures then meet at the single cleanup below.
    if (coded && name != nullptr && name->name[0] != '\0') {
        char text[sizeof(name->name) + 1];
        copy_text(text, sizeof(text), name->name);
        coded = EccCodeFacilityElement(q, invoke_ids_, N_CC_COMPONENT_INVOKE, FACILITY_OP_CALLING_NAME, nullptr, 0,
                                       text, static_cast<uint32_t>(name->char_set), nullptr);
    }
    // The caller supplies the finished diversion argument; SendForwardDivert is the one here that
    // does. It marks this SETUP as the second leg of a diverted call.
    if (coded && ie_count > 0 && ie_length > 0 && ie_data != nullptr)
        coded = EccCodeFacilityElement(q, invoke_ids_, N_CC_COMPONENT_INVOKE, FACILITY_OP_DIVERTING_LEG_I_2, ie_data,
                                       static_cast<size_t>(ie_length), nullptr, 0, nullptr);
    if (!coded || !SendPSTNPacket(q, c)) {
        // No event has been fed yet, so clearing the record is enough: the caller learns of the
        // failure from the result and error 3.
        ClearCall(c);
        error = 3;
        return false;
    }
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = VSMI_OUTGOING_STARTED;
    e.cref = c;
    e.outgoing.bchannel = bchannel;
    e.outgoing.redial_allowed = automatic;
    if (!en_bloc)
        copy_text(e.outgoing.remaining_dial, sizeof(e.outgoing.remaining_dial), number + first);
    // The event comes before the dial state and before VSMI_DIAL_DONE because it puts the call
    // into the started state and hands over the remaining digits. Process_PSTN_SETUP_ACK checks
    // that state and the dial state, then sends those digits.
    ProcessCallEvent(&e);
    if (cref != nullptr)
        *cref = c;
    // An overlap call now waits for the SETUP ACK, which sends the rest and reports that dialling
    // is done. An en bloc call has nothing left to send and reports it at once.
    if (!en_bloc)
        SetDialState(c, kDialOverlap);
    else
        Feed(VSMI_DIAL_DONE, c);
    return true;
}

void CECC_QSIG::Process_PSTN_SETUP_ACK(args_packet *, int32_t c)
{
    if (GetCallState(c) != VSMI_OUTGOING_STARTED || GetDialState(c) != kDialOverlap)
        return;
    if (IsClearing(c)) {
        // Our disconnect is out: the rest of the number is not sent.
        SetDialState(c, kDialDone);
        TraceMsg(ECC_TRACE_INTERNAL, c, GetVSMICref(c), GetBChannel(c),
                 "SETUP ACK of a call being cleared, no digits sent");
        return;
    }
    const char *rest = GetRemainingDialstring(c);
    if (rest == nullptr)
        return;
    const Outbound info = GetOutboundCallInfo();
    const size_t max = info.max_overlapped_digits > 0 ? static_cast<size_t>(info.max_overlapped_digits) : kMaxDigits;
    const size_t total = strnlen(rest, kText - 1);
    size_t at = 0;
    // Each pass sends one INFO with up to max digits. With a limit of 5 and "6789012" left, the
    // first carries "67890" and the second "12" together with the sending-complete mark. Exactly 5
    // digits left count as the last part, so no empty INFO follows them.
    while (GetDialState(c) == kDialOverlap) {
        const size_t left = total - at;
        const bool last = left <= max;
        SetDialState(c, last ? kDialDone : kDialOverlap);
        const size_t n = last ? left : max;
        char digits[kMaxDigits + 1];
        std::memcpy(digits, rest + at, n);
        digits[n] = '\0';
        EccCmd q(TOVK_VERB_REQUEST, N_CC_INFO_REQ);
        q.Text(N_CC_CALLED_PTY_ADDR, digits, kMaxDigits)
            .Int(N_CC_CALLED_PTY_NUM_TYPE, kU8, 0)
            .Int(N_CC_CALLED_PTY_NUM_PLAN, kU8, 0);
        if (last)
            q.Int(N_CC_SENDING_COMPLETE, kU8, 1);
        // A failed INFO is traced and the loop moves on to the next digits, so the loop ends in
        // any case and dialling is reported as done.
        if (!SendPSTNPacket(q, c))
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send INFO_REQUEST, port %d, module %X",
                     int(port_), module_);
        at += n;
    }
    Feed(VSMI_DIAL_DONE, c);
}

// ---- Incoming calls ---------------------------------------------------------------------------------

int CECC_QSIG::GetBChannStatus(int bchannel, bool exclusive)
{
    // Returns 0 when the incoming call may have the channel, otherwise the cause to refuse it
    // with. This is more than a query: it can disconnect the call that occupies the channel.
    const int32_t first = GetOurCrefFromBChannel(bchannel, ECC_ACTIVE_CALL);
    const int32_t second = GetOurCrefFromBChannel(bchannel, ECC_HELD_CALL);
    if (first == 0 && second == 0)
        return 0;
    // The call on the channel gives way only if it is the sole one there, the channel is not
    // active, collision_priority is 1, and the incoming call insists on this channel. In any other
    // case the incoming call is refused with cause 44.
    if ((first != 0 && second != 0) || GetBChannelState(bchannel) == VSMI_ACTIVE ||
        Settings().collision_priority != 1 || !exclusive)
        return kCauseNotAvailable;
    // Priority "b": the incoming call takes the channel.
    const int32_t other = first != 0 ? first : second;
    // The displaced call is disconnected towards the stack and also fed idle right away, because
    // the new call takes the channel before any answer can arrive. A call that is already clearing
    // needs neither.
    if (!IsClearing(other)) {
        ClearTimer(other);
        (void)SendDisconnect(other, kCauseUserBusy, 0);
        FeedIdle(other, kCauseUserBusy, 0);
    }
    return 0;
}

void CECC_QSIG::Process_PSTN_SETUP_IND(args_packet *pa, int stack_ref)
{
    if (FindCall(stack_ref, false) != 0) {
        // The reference of a call under way: no second call for it, and no
        // refusal, which the stack would take for that call's.
        TraceMsg(ECC_TRACE_INTERNAL, 0, stack_ref, -1, "SETUP_IND for the reference of a call under way ignored");
        return;
    }
    // An absent tag gives -1, which becomes the largest 32-bit value and equals none of the
    // supported codes. A SETUP without a bearer capability therefore ends up as unsupported.
    const uint32_t xfer = static_cast<uint32_t>(tag_int(pa, N_CC_BEARER_CAP_XFER_CAP, -1));
    const uint32_t l1 = static_cast<uint32_t>(tag_int(pa, N_CC_BEARER_CAP_L1_PROTO, -1));
    // An unsupported bearer is just noted for now. The refusal waits until a call record exists,
    // because SendDisconnect needs one for the stack's reference.
    int32_t call_type = kCallUnsupported;
    // The same capability maps to a different call type for each companding law: speech is 1 with
    // mu-law and 0x20000 with A-law. The application can thus tell the law from the type.
    if (l1 == kL1MuLaw) {
        if (xfer == kXferSpeech)
            call_type = kCallSpeech;
        else if (xfer == kXferAudio)
            call_type = kCallAudio;
        else if (xfer == kXferAudio7k)
            call_type = 0x80000;
        else
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                     "Unsupported Bearing Cap IE parameter xfer_cap=0x%x, port %d, module %X", xfer, int(port_),
                     module_);
    } else if (l1 == kL1ALaw) {
        if (xfer == kXferSpeech)
            call_type = 0x20000;
        else if (xfer == kXferAudio)
            call_type = 0x40000;
        else if (xfer == kXferAudio7k)
            call_type = 0x100000;
        else
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                     "Unsupported Bearing Cap IE parameter- xfer_cap=0x%x, port %d, module %X", xfer, int(port_),
                     module_);
    } else {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unsupported Bearing Cap IE parameter- layer1=0x%x, port %d, module %X",
                 l1, int(port_), module_);
    }
    int b = -1;
    // A SETUP without the channel coding reads as -1 and is refused just like one with a coding
    // other than 0.
    bool chan_ok = tag_int(pa, N_CC_CHAN_IDENT_NUM, -1) == 0;
    if (!chan_ok)
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unsupported Chann Ident IE- bchann coding, port %d, module %X",
                 int(port_), module_);
    else
        b = GetLogicalBChannel(static_cast<int>(tag_int(pa, N_CC_CHAN_IDENT_BCHANNEL, -1)));
    const bool exclusive = tag_int(pa, N_CC_CHAN_IDENT_EXCLUSIVE, 0) != 0;
    // A channel the port does not have is as unsupported as the coding.
    if (chan_ok && !IsValidBchan(b))
        chan_ok = false;

    const int32_t c = GetNewCall();
    if (c == 0) {
        // No record: the stack hears "no circuit available" for its
        // reference rather than nothing.
        EccCmd d(TOVK_VERB_REQUEST, N_CC_DISCONNECT_REQ);
        d.Int(N_CC_CAUSE_CODE, kU8, 34).Int(N_CC_CAUSE_LOCATION, kU8, 0);
        // The reference is added by hand here because SendPSTNPacket would look it up in the call
        // record, and there is none.
        d.Int(N_CC_USER_REF, kU32, tovk_pstncc_user_ref(port_, stack_ref));
        if (d.ok()) {
            d.pa()->facility = TOVK_PSTNCC_FACILITY;
            int stage = 0;
            (void)SendFormed(tovk_pstncc_stack_addr(ecc_session_addr(lp_).mm_bMachine), d.pa(), 0, &stage);
        }
        TraceMsg(ECC_TRACE_INTERNAL, 0, stack_ref, -1, "Rejecting call, no free call record");
        return;
    }
    SetVSMICref(c, stack_ref);
    SetAOCInvokeID(c, kNoAocRequest);
    // The order of the tests matters. GetBChannStatus may disconnect another call to free the
    // channel, so it must not run for a call that is going to be refused anyway, nor with a
    // channel the port does not have.
    const int cause =
        call_type == kCallUnsupported || !chan_ok ? kCauseIncompatible : GetBChannStatus(b, exclusive);
    if (cause != 0) {
        (void)SendDisconnect(c, static_cast<uint32_t>(cause), 0);
        // No event is fed, so the application does not hear of the refused call. The record is
        // marked rather than freed, so the stack's further messages for this reference still find
        // it.
        SetClearing(c);
        return;
    }

    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.cref = c;
    auto &in = e.incoming;
    in.stack_cref = stack_ref;
    in.bchannel = b;
    const size_t called = tag_text(pa, N_CC_CALLED_PTY_ADDR, in.called, sizeof(in.called));
    (void)tag_text(pa, N_CC_CALLED_PTY_SUBADDR_ADDR, in.called_sub, sizeof(in.called_sub));
    (void)tag_text(pa, N_CC_CALLING_PTY_ADDR, in.calling, sizeof(in.calling));
    (void)tag_text(pa, N_CC_CALLING_PTY_SUBADDR_ADDR, in.calling_sub, sizeof(in.calling_sub));
    in.presentation = static_cast<uint8_t>(tag_int(pa, N_CC_CALLING_PTY_PRESENTATION, 0));
    in.screening = static_cast<uint8_t>(tag_int(pa, N_CC_CALLING_PTY_SCREENING, 0));
    // Descriptors 1 and 8 mark the call here just as they do in ALERTING, PROGRESS and CONNECT.
    // Any other value, or none, leaves the mark as it is.
    const int64_t progress = tag_int(pa, N_CC_PROGRESS_DESCR, 0);
    if (progress == 1 || progress == 8)
        SetNeedsCallProgress(c, 1);
    PstnFacilityList list;
    (void)EccDecodeFacilityElements(pa, &list);
    // There is one name field for all three kinds of name, so the last non-empty one in the
    // message is kept. At most 50 characters fit, since copy_text counts the zero in its 51.
    for (int i = 0; i < list.count; ++i) {
        const PstnFacilityComponent &f = list.items[i];
        if ((f.operation == FACILITY_OP_CALLING_NAME || f.operation == FACILITY_OP_CALLED_NAME ||
             f.operation == FACILITY_OP_CONNECTED_NAME) &&
            f.name[0] != '\0') {
            copy_text(in.name, 51, f.name);
            in.name_char_set = static_cast<int32_t>(f.char_set);
        }
    }
    // The argument has to reach to the end of the 4-byte counter. A shorter one is ignored as a
    // whole, so no field is taken from bytes that were not received.
    if (const PstnFacilityComponent *f = find_component(list, N_CC_COMPONENT_INVOKE, FACILITY_OP_DIVERTING_LEG_I_2);
        f != nullptr && f->data_size >= N_CC_DIVERSION_COUNTER_OFFSET + 4) {
        // A number that fills its field has no terminating zero, so it is copied into a buffer one
        // byte larger and terminated there.
        char number[N_CC_DIVERSION_TEXT_MAX + 1];
        std::memcpy(number, f->data + N_CC_DIVERSION_NUMBER_OFFSET, N_CC_DIVERSION_TEXT_MAX);
        number[N_CC_DIVERSION_TEXT_MAX] = '\0';
        copy_text(in.redirecting, sizeof(in.redirecting), number);
        in.redirect_reason = get32(f->data + N_CC_DIVERSION_REASON_OFFSET);
        in.redirect_orig_reason = get32(f->data + N_CC_DIVERSION_ORIGINAL_OFFSET);
        in.redirect_counter = get32(f->data + N_CC_DIVERSION_COUNTER_OFFSET);
        // Counter and original reason are also kept on the B-channel, because SendForwardDivert
        // reads them from there if this call is diverted again.
        RedirCounter(b, static_cast<uint32_t>(in.redirect_counter));
        RedirOrigReason(b, static_cast<uint32_t>(in.redirect_orig_reason));
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                 "receives Facility IE(FACILITY_OP_DIVERTING_LEG_I_2) in SETUP_IND on call_ref 0x%x, bchann %d, port %d, "
                 "module %X",
                 unsigned(stack_ref), b, int(port_), module_);
    }

    bool did = false, reject_incomplete = false;
    int max_digits = 0, timeout = 0;
    GetDDIparameters(&did, &max_digits, &timeout, &reject_incomplete);
    const bool complete = has_tag(pa, N_CC_SENDING_COMPLETE);
    // With a maximum of 4 digits, "1234" is complete: PROCEEDING goes out and the call alerts.
    // "12" gets a SETUP ACK and the call stays in the started state for INFO messages, unless the
    // sending-complete mark is present.
    if (complete || !did || static_cast<int>(called) >= max_digits) {
        (void)SendProceeding(c, stack_ref, b);
        e.code = VSMI_INCOMING_ALERTING;
    } else {
        (void)SendSetupAck(c, stack_ref, b);
        // The timer limits the wait for the next digits, and ProcessTimer then accepts the number
        // as it stands. When incomplete numbers are rejected no such timer is started, since the
        // number must not be accepted short.
        if (!reject_incomplete && timeout != 0)
            SetTimer(c, static_cast<uint32_t>(timeout) * 1000);
        e.code = VSMI_INCOMING_STARTED;
    }
    SetAOCAccepted(c, false);
    ProcessCallEvent(&e);
}

void CECC_QSIG::Process_PSTN_INFO(args_packet *pa, int32_t c)
{
    char digits[kText];
    const size_t n = tag_text(pa, N_CC_CALLED_PTY_ADDR, digits, sizeof(digits));
    const bool complete = has_tag(pa, N_CC_SENDING_COMPLETE);
    // An INFO without digits still counts if it carries the sending-complete mark. The test comes
    // before ClearTimer so that an ignored message does not stop the timer of a call still waiting
    // for digits.
    if (GetCallState(c) != VSMI_INCOMING_STARTED || IsClearing(c) || (n == 0 && !complete))
        return;
    ClearTimer(c);
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = VSMI_EXTRA_DDI_DIGITS;
    e.cref = c;
    copy_text(e.ddi.digits, sizeof(e.ddi.digits), digits);
    bool did = false, reject_incomplete = false;
    int max_digits = 0, timeout = 0;
    GetDDIparameters(&did, &max_digits, &timeout, &reject_incomplete);
    const call_info *ci = GetCallInfo(c);
    // The record does not yet hold the digits of this message, so both lengths are added. With 2
    // digits stored, 2 new ones and a maximum of 4, the number is complete.
    const size_t have = ci != nullptr ? strnlen(ci->called, sizeof(ci->called)) : 0;
    if (complete || !did || static_cast<int>(have + n) >= max_digits) {
        e.ddi.complete = 1;
        if (!complete)
            (void)SendProceeding(c, GetVSMICref(c), GetBChannel(c));
    } else if (!reject_incomplete && timeout != 0) {
        // Each INFO that leaves the number incomplete starts the full waiting time again, so the
        // limit applies between messages and not to the whole number.
        SetTimer(c, static_cast<uint32_t>(timeout) * 1000);
    }
    ProcessCallEvent(&e);
}

// ---- Call progress ----------------------------------------------------------------------------------

bool CECC_QSIG::IsAOCRequestAccepted(int32_t c, const PstnFacilityList &list)
{
    // Acceptance is remembered on the call, so later messages need not repeat the result. DropCall
    // depends on it when deciding whether to ask for the charge before disconnecting.
    if (IsAOCAccepted(c))
        return true;
    if (GetAOCInvokeID(c) == kNoAocRequest)
        return false;  // no request of ours: no result accepts one
    for (int i = 0; i < list.count; ++i) {
        const PstnFacilityComponent &f = list.items[i];
        // The invoke id ties the result to the request of this very call, and the mode must be the
        // one that grants the charge on request. A result that fails either test is passed over
        // and the search goes on.
        if (f.component == N_CC_COMPONENT_RETURN_RESULT && f.operation == FACILITY_OP_AOC_REQUEST_SETUP &&
            static_cast<int32_t>(f.invoke_id) == GetAOCInvokeID(c) && f.mode_combo == N_CC_AOC_MODE_COMBO_REQUEST) {
            SetAOCAccepted(c, true);
            return true;
        }
    }
    return false;
}

void CECC_QSIG::CheckAOC(int32_t c, const PstnFacilityList &list) { (void)IsAOCRequestAccepted(c, list); }

void CECC_QSIG::StoreNames(int32_t c, const PstnFacilityList &list)
{
    for (int i = 0; i < list.count; ++i) {
        const PstnFacilityComponent &f = list.items[i];
        // The range test relies on the name operations having consecutive codes from CALLING_NAME
        // to CONNECTED_NAME. An empty name does not erase one stored earlier, and the last
        // non-empty name wins.
        if (f.operation >= FACILITY_OP_CALLING_NAME && f.operation <= FACILITY_OP_CONNECTED_NAME &&
            f.name[0] != '\0') {
            SetNameIdentStr(c, f.name, strnlen(f.name, sizeof(f.name)));
            SetNameCharSet(c, static_cast<int32_t>(f.char_set));
        }
    }
}

void CECC_QSIG::Process_PSTN_CALL_PROC(args_packet *, int32_t c)
{
    Feed(VSMI_OUTGOING_ALERTING, c);
    channel_info o;
    EccPortRef p;
    // The second leg is making progress, so the completion timer on the first leg stops. The first
    // leg keeps its waiting flag, so the outcome is still reported by DiversionEnded.
    if (GetDiversionLeg(c) == 2)
        if (CECC_QSIG *q = LinkedLeg(c, &o, &p))
            q->ClearTimer(o.cref);
}

void CECC_QSIG::Process_PSTN_ALERTING(args_packet *pa, int32_t c)
{
    const int64_t progress = tag_int(pa, N_CC_PROGRESS_DESCR, 0);
    if (progress == 1 || progress == 8)
        SetNeedsCallProgress(c, 1);
    PstnFacilityList list;
    (void)EccDecodeFacilityElements(pa, &list);
    StoreNames(c, list);
    Feed(VSMI_OUTGOING_ALERTING, c);
    CheckAOC(c, list);
    channel_info o;
    EccPortRef p;
    CECC_QSIG *q = GetDiversionLeg(c) == 2 ? LinkedLeg(c, &o, &p) : nullptr;
    if (q == nullptr)
        return;
    q->ClearTimer(o.cref);
    // The redirection is read from the first leg's channel on the first leg's port, where it was
    // stored when the call was diverted.
    const int ob = o.bchannel;
    if (!q->IsValidBchan(ob))
        return;
    const uint32_t reason = q->RedirReason(ob);
    // For reason 3 the caller is told of the diversion now, when the new party alerts. For reasons
    // 1 and 2 SendForwardDivert has already told it, so the first leg passes on the alerting
    // instead. Other reasons send nothing.
    if (reason == 3) {
        const DiversionArg arg(nullptr, q->RedirNumber(ob), reason, q->RedirOrigReason(ob), q->RedirCounter(ob));
        (void)q->SendInvoke(o.cref, NS_OP_QSI_DIVERTING_LEG_I_1, arg.bytes, sizeof(arg.bytes), nullptr, 0, nullptr);
    } else if (reason == 1 || reason == 2) {
        (void)q->SendAlerting(o.cref, q->GetVSMIBChannel(ob));
    }
}

void CECC_QSIG::Process_PSTN_PROGRESS(args_packet *pa, int32_t c)
{
    const int64_t progress = tag_int(pa, N_CC_PROGRESS_DESCR, 0);
    if (progress == 1 || progress == 8)
        SetNeedsCallProgress(c, 1);
    PstnFacilityList list;
    (void)EccDecodeFacilityElements(pa, &list);
    CheckAOC(c, list);
}

void CECC_QSIG::Process_PSTN_STATUS_IND(args_packet *, int32_t c)
{
    // The status message ends the call. Cause 0 makes DropCall use the normal cause, 16.
    int err = 0;
    (void)DropCall(c, 0, &err);
}

void CECC_QSIG::Process_PSTN_CONNECT(args_packet *pa, int32_t c)
{
    char number[kText];
    const size_t n = tag_text(pa, N_CC_CONNECTED_ADDR, number, sizeof(number));
    // The type, plan, presentation and screening belong to the number, so without a number the
    // record keeps what it had.
    if (n > 0) {
        SetConnectedAddr(c, number, n);
        SetConnectedType(c, static_cast<uint8_t>(tag_int(pa, N_CC_CONNECTED_NUM_TYPE, 0)));
        SetConnectedPlan(c, static_cast<uint8_t>(tag_int(pa, N_CC_CONNECTED_NUM_PLAN, 0)));
        SetConnectedPresentation(c, static_cast<uint8_t>(tag_int(pa, N_CC_CONNECTED_PRESENTATION, 0)));
        SetConnectedScreening(c, static_cast<uint8_t>(tag_int(pa, N_CC_CONNECTED_SCREENING, 0)));
    }
    PstnFacilityList list;
    (void)EccDecodeFacilityElements(pa, &list);
    StoreNames(c, list);
    const int64_t progress = tag_int(pa, N_CC_PROGRESS_DESCR, 0);
    if (progress == 1 || progress == 8)
        SetNeedsCallProgress(c, 1);
    if (find_component(list, N_CC_COMPONENT_INVOKE, FACILITY_OP_DIVERTING_LEG_I_3) != nullptr)
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                 "receives Facility IE(FACILITY_OP_DIVERTING_LEG_I_3) in CONNECT on call_ref 0x%x, port %d, module %X",
                 unsigned(GetVSMICref(c)), int(port_), module_);
    ClearTimer(c);
    // The call is part of a transfer, so the partner port is told that this side has answered. The
    // argument is forwarded if the network sent one; otherwise the length is 0 and the partner
    // sends an empty argument.
    if (GetTransferChannelCallRefFromCallRecord(c) != 0) {
        const PstnFacilityComponent *a = find_component(list, N_CC_COMPONENT_INVOKE, NS_OP_QSI_TRF_ACTIVE);
        (void)PassToPartner(c, NS_OP_QSI_TRF_ACTIVE, a != nullptr ? a->data : nullptr, a != nullptr ? a->data_size : 0);
    }
    Feed(VSMI_ACTIVE, c);
    CheckAOC(c, list);
    // The party a diversion reached answered: the diverting leg answers.
    channel_info o;
    EccPortRef p;
    CECC_QSIG *q = GetDiversionLeg(c) == 2 ? LinkedLeg(c, &o, &p) : nullptr;
    if (q == nullptr)
        return;
    // The timer on the first leg would report a diversion timeout, which no longer applies once
    // the second leg has answered.
    q->ClearTimer(o.cref);
    NAME_INFO name{};
    const char *mine = GetNameIdentStr(c);
    // The name received on this leg becomes the connected name for the original caller. If there
    // is none, the copy is empty and SendConnect leaves the name out.
    copy_text(name.name, sizeof(name.name) - 1, mine);
    name.char_set = GetNameCharSet(c);
    (void)q->SendConnect(o.cref, o.bchannel, true, &name);
    // With no acknowledgement to wait for, the first leg becomes active at once. DiversionEnded
    // later reads that state to tell a completed diversion from a rejected one.
    if (!q->ExpectConnAck())
        q->Feed(VSMI_ACTIVE, o.cref);
}

// The call counts as diverted only if its record has both a redirection reason and a number;
// SendConnect then adds the diversion component. On a failed send the error is 3 and the call
// state is left alone, so the call does not appear to be answered.
bool CECC_QSIG::AnswerCall(int32_t cref, int bchannel, uint32_t, int *err, const NAME_INFO *name,
                           const CONNECTED_NUM *connected)
{
    const char *redirect = GetRedirNumberFromCallRecord(cref);
    const bool diverted =
        GetRedirReasonFromCallRecord(cref) != 0 && redirect != nullptr && redirect[0] != '\0';
    // Stored before SendConnect is called, because that function takes the connected number from
    // the record and not as an argument.
    if (connected != nullptr && connected->number[0] != '\0') {
        SetConnectedAddr(cref, connected->number, strnlen(connected->number, sizeof(connected->number)));
        SetConnectedType(cref, connected->type);
        SetConnectedPlan(cref, connected->plan);
        SetConnectedPresentation(cref, connected->presentation);
        SetConnectedScreening(cref, connected->screening);
    }
    if (!SendConnect(cref, bchannel, diverted, name)) {
        if (err != nullptr)
            *err = 3;
        return false;
    }
    // If an acknowledgement is expected, the call is not made active here and its timer keeps
    // running.
    if (!ExpectConnAck()) {
        ClearTimer(cref);
        Feed(VSMI_ACTIVE, cref);
    }
    return true;
}

void CECC_QSIG::Process_PSTN_FACILITY(args_packet *pa, int32_t c)
{
    PstnFacilityList list;
    (void)EccDecodeFacilityElements(pa, &list);
    CheckAOC(c, list);
    const unsigned ref = unsigned(GetVSMICref(c));
    for (int i = 0; i < list.count; ++i) {
        const PstnFacilityComponent &f = list.items[i];
        if (f.component == N_CC_COMPONENT_RETURN_ERROR || f.component == N_CC_COMPONENT_REJECT) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                     f.component == N_CC_COMPONENT_RETURN_ERROR
                         ? "receives Facility IE ERROR in FACILITY on call_ref 0x%x, port %d, module %X"
                         : "receives Facility IE REJECT in FACILITY on call_ref 0x%x, port %d, module %X",
                     ref, int(port_), module_);
            // An error or reject ends a diversion that is still waiting. Clearing the flag and the
            // timer keeps ProcessTimer and DiversionEnded from reporting a second result for it.
            if (GetWaitForDiversionComplete(c)) {
                SetWaitForDiversionComplete(c, false);
                ClearTimer(c);
                (void)SendAppEvent(GetBChannel(c), ECCEV_CALL_DIVERT_REJECTED);
            }
            continue;
        }
        if (f.component == N_CC_COMPONENT_RETURN_RESULT && f.operation == NS_OP_QSI_CALL_REROUTING) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                     "receives Facility IE(NS_OP_QSI_CALL_REROUTING, Res) in FACILITY on call_ref 0x%x, port %d, module %X",
                     ref, int(port_), module_);
            continue;
        }
        if (f.component != N_CC_COMPONENT_INVOKE)
            continue;
        switch (f.operation) {
        case NS_OP_QSI_TRF_UPDATE:
        case NS_OP_QSI_TRF_SUBADD:
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                     f.operation == NS_OP_QSI_TRF_UPDATE
                         ? "receives Facility IE(NS_OP_QSI_TRF_UPDATE, Inv) in FACILITY on call_ref 0x%x, port %d, module %X"
                         : "receives Facility IE(NS_OP_QSI_TRF_SUBADD, Inv) in FACILITY on call_ref 0x%x, port %d, module %X",
                     ref, int(port_), module_);
            // Updates and subaddresses matter to the party on the other side of a transfer, so
            // they go to the partner port with their argument unchanged. For a call without a
            // partner they are only traced, as are the other invokes below.
            if (GetTransferChannelCallRefFromCallRecord(c) != 0)
                (void)PassToPartner(c, f.operation, f.data, f.data_size);
            break;
        case NS_OP_QSI_DIVERTING_LEG_I_1:
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                     "receives Facility IE(NS_OP_QSI_DIVERTING_LEG_I_1, Inv) in FACILITY on call_ref 0x%x, port %d, module %X",
                     ref, int(port_), module_);
            break;
        case NS_OP_QSI_TRF_ACTIVE:
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                     "receives Facility IE(NS_OP_QSI_TRF_ACTIVE, Inv) in FACILITY on call_ref 0x%x, port %d, module %X",
                     ref, int(port_), module_);
            break;
        case NS_OP_QSI_TRF_COMPLETE:
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                     "receives Facility IE(NS_OP_QSI_TRF_COMPLETE, Inv) in FACILITY on call_ref 0x%x, port %d, module %X",
                     ref, int(port_), module_);
            break;
        default: break;
        }
    }
}

// ---- Diversion --------------------------------------------------------------------------------------

CECC_QSIG *CECC_QSIG::LinkedLeg(int32_t cref, channel_info *leg, EccPortRef *ref)
{
    // Gives the port of the other leg and fills in leg, or returns null if the call has no live
    // counterpart. *ref holds the port, so the caller must keep it for as long as it uses the
    // result.
    const int32_t mine = GetDiversionLeg(cref);
    if ((mine != 1 && mine != 2) || !GetDiversionOtherLeg(cref, leg) || leg->cref == 0)
        return nullptr;
    *ref = GetDChannel(uint32_t(leg->module), uint32_t(leg->port));
    auto *q = *ref ? dynamic_cast<CECC_QSIG *>(ref->get()) : nullptr;
    if (q == nullptr)
        return nullptr;
    // The record must still hold the other leg of this diversion: a call
    // that ended (or a new call in its record) is no leg of ours.
    const call_record *r = q->GetCallRecord(leg->cref);
    // The legs are numbered 1 and 2, so the other leg must be 3 - mine: leg 1 expects 2 and leg 2
    // expects 1. Its link back must also name this cref, module and port, which a record reused
    // for a new call would not.
    channel_info back{};
    if (r == nullptr || !r->in_use || q->GetDiversionLeg(leg->cref) != 3 - mine ||
        !q->GetDiversionOtherLeg(leg->cref, &back) || back.cref != cref || back.module != int32_t(module_) ||
        back.port != int32_t(port_))
        return nullptr;
    return q;
}

bool CECC_QSIG::SendDivertCall(int32_t cref, int bchannel, const channel_info *other)
{
    return SendForwardDivert(cref, bchannel, other);
}

// Places a second call on the target's channel, then links the two calls as leg 1, the original
// caller, and leg 2, the party diverted to. Each failure is reported to the application as a
// rejected diversion and leaves the original call in place.
bool CECC_QSIG::SendForwardDivert(int32_t c, int bchannel, const channel_info *target)
{
    EccPortRef tp;
    if (target != nullptr && target->bchannel >= 0)
        tp = GetDChannel(uint32_t(target->module), uint32_t(target->port));
    // The new call takes the target B-channel as a placed call would: only
    // an idle one (a line's own make-call request is refused otherwise).
    if (!tp || !tp->IsValidBchan(target->bchannel) || !IsValidBchan(bchannel) ||
        tp->GetBChannelState(target->bchannel) != VSMI_IDLE) {
        if (target == nullptr)
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Forward divert without a target, port %d, module %X",
                     int(port_), module_);
        else if (!tp || !tp->IsValidBchan(target->bchannel))
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                     "Forward divert target module %X, port %d, B-channel %d is no QSIG B-channel, port %d, module %X",
                     unsigned(target->module), int(target->port), target->bchannel, int(port_), module_);
        else if (IsValidBchan(bchannel))
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                     "Forward divert target port %d, B-channel %d not idle (state %d), port %d, module %X",
                     int(target->port), target->bchannel, int(tp->GetBChannelState(target->bchannel)), int(port_),
                     module_);
        (void)SendAppEvent(bchannel, ECCEV_CALL_DIVERT_REJECTED);
        return false;
    }
    CECC_DChannel *t = tp.get();
    const int tb = target->bchannel;
    // The redirection of our B-channel goes with the call.
    char number[kText];
    copy_text(number, sizeof(number), RedirNumber(bchannel));
    t->RedirNumber(tb, number);
    t->RedirCounter(tb, RedirCounter(bchannel));
    t->RedirOrigReason(tb, RedirOrigReason(bchannel));
    t->RedirReason(tb, RedirReason(bchannel));
    const DiversionArg arg(GetDefaultCallerID(bchannel), GetCalledParty(c), t->RedirReason(tb), t->RedirOrigReason(tb),
                           t->RedirCounter(tb));
    char calling[kText];
    copy_text(calling, sizeof(calling), GetCallingParty(c));
    int32_t leg2 = 0;
    int err = 0;
    // The redirection number is dialled, and the original caller stays the calling number. The
    // argument travels as one element and becomes the DIVERTING_LEG_I_2 component of the SETUP;
    // call type 0 means the target port's configured type.
    if (!t->MakeCall(&leg2, tb, number, calling, 0, 0, true, false, 0, 1, int32_t(sizeof(arg.bytes)), arg.bytes,
                     &err, nullptr, 0, 0, 0, 0, 0)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Forward divert call on port %d, B-channel %d not placed (error %d), port %d, module %X",
                 int(target->port), tb, err, int(port_), module_);
        (void)SendAppEvent(bchannel, ECCEV_CALL_DIVERT_REJECTED);
        return false;
    }
    SetDiversionLeg(c, 1);
    t->SetDiversionLeg(leg2, 2);
    const uint32_t reason = RedirReason(bchannel);
    // For these reasons the caller hears of the diversion immediately. For reason 3
    // Process_PSTN_ALERTING sends the same message once the new party alerts.
    if (reason == 1 || reason == 2) {
        const DiversionArg told(nullptr, number, reason, RedirOrigReason(bchannel), RedirCounter(bchannel));
        (void)SendInvoke(c, NS_OP_QSI_DIVERTING_LEG_I_1, told.bytes, sizeof(told.bytes), nullptr, 0, nullptr);
    }
    const channel_info mine{c, 0, int32_t(module_), int32_t(port_), bchannel};
    const channel_info theirs{leg2, 0, target->module, target->port, tb};
    // Both directions have to be stored, since LinkedLeg accepts a pair only if each record points
    // back at the other.
    SetDiversionOtherLeg(c, &theirs);
    t->SetDiversionOtherLeg(leg2, &mine);
    // The wait is ended by DiversionEnded, by an error or reject in a FACILITY message, or by
    // ProcessTimer. Each of them clears the flag before it reports, so the application gets one
    // result per diversion.
    SetWaitForDiversionComplete(c, true);
    SetTimer(c, static_cast<uint32_t>(Settings().call_diversion_completion_timer));
    return true;
}

// Either leg may end first. For leg 2 the work moves to the port and call of leg 1, which hold the
// flag, the timer and the application's channel. If leg 1 is active by then the diversion
// succeeded, otherwise it is reported as rejected.
void CECC_QSIG::DiversionEnded(int32_t c)
{
    const int32_t leg = GetDiversionLeg(c);
    CECC_QSIG *q = this;
    int32_t first = c;
    EccPortRef p;
    if (leg == 2) {
        channel_info o;
        q = LinkedLeg(c, &o, &p);
        first = o.cref;
    } else if (leg != 1) {
        return;
    }
    if (q == nullptr || !q->GetWaitForDiversionComplete(first))
        return;
    q->SetWaitForDiversionComplete(first, false);
    q->ClearTimer(first);
    (void)q->SendAppEvent(q->GetBChannel(first), q->GetCallState(first) == VSMI_ACTIVE ? ECCEV_CALL_DIVERTED
                                                                                       : ECCEV_CALL_DIVERT_REJECTED);
}

// ---- Transfer ---------------------------------------------------------------------------------------

bool CECC_QSIG::PassToPartner(int32_t cref, uint32_t operation, const void *data, size_t length)
{
    const transfer_info info = make_info(operation, data, length);
    int err = 0;
    // Both signs of failure count: a false result and an error code set by the partner.
    return SendTransferInfo(cref, &info, 0, &err) && err == 0;
}

// False means that the request does not apply: another transfer variant, or no partner given. If
// the transfer cannot be started, the application gets an error event and the result is still
// true, because the request has been answered.
bool CECC_QSIG::SendCompleteTransfer(int32_t c, const channel_info *other)
{
    if (GetTransferVariant() != kVariantQsig || other == nullptr)
        return false;
    // The request that follows names only this call, so the partner has to be in the record before
    // it.
    SetTransferChannel(c, other);
    int err = 0;
    if (!RequestTransferInfo(c, &err) || err != 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send transfer complete, port %d, module %X",
                 int(port_), module_);
        SendEccError(GetBChannel(c), ECCREQ_COMPLETE_TRANSFER, ECCERR_PROTOCOL);
        return true;
    }
    // The end of the transfer comes later, with a DISCONNECT of this call or with the partner's
    // kTransferEnded. Both look at this flag before they report completion.
    SetWaitForTransferComplete(c, true);
    return true;
}

// Runs on the partner port. It finds the call on the target channel, active before held, links it
// to the requester and sends TRF_COMPLETE to its own network. The information sent back then makes
// the requester's port do the same for its call. Error 5 means there is no call on the channel.
bool CECC_QSIG::ProcessTransferInfoRequest(const channel_info *requester, channel_info *target, int *err)
{
    *err = 0;
    int32_t t = GetOurCrefFromBChannel(target->bchannel, ECC_ACTIVE_CALL);
    if (t == 0)
        t = GetOurCrefFromBChannel(target->bchannel, ECC_HELD_CALL);
    if (t == 0) {
        *err = 5;
        return false;
    }
    target->cref = t;
    // Must come before SendComplete, which puts the partner's call reference from this record into
    // its argument.
    SetTransferChannel(t, requester);
    if (!SendComplete(t)) {
        *err = ECCERR_PROTOCOL;
        return false;
    }
    const transfer_info info = make_info(NS_OP_QSI_TRF_COMPLETE, nullptr, 0);
    if (!SendTransferInfo(t, &info, 0, err) || *err != 0) {
        *err = ECCERR_PROTOCOL;
        return false;
    }
    return true;
}

bool CECC_QSIG::ProcessTransferInfo(int32_t c, const transfer_info *info, uint32_t direction, int *err)
{
    *err = 0;
    // Information for the other direction, or none at all, is accepted and ignored, with no error
    // reported.
    if (direction != 0 || info == nullptr)
        return true;
    bool sent = true;
    switch (get32(info->data + kInfoOp)) {
    case NS_OP_QSI_TRF_ACTIVE: sent = SendActive(c, info); break;
    case NS_OP_QSI_TRF_COMPLETE: sent = SendComplete(c); break;
    case NS_OP_QSI_TRF_UPDATE: sent = SendUpdate(c, info); break;
    case NS_OP_QSI_TRF_SUBADD: sent = SendSubAddress(c, info); break;
    // The partner's call has ended, so the transfer is reported as complete and this call is
    // dropped too. Without the waiting flag the message has no effect, which keeps a repeated one
    // from being reported twice.
    case kTransferEnded:
        if (GetWaitForTransferComplete(c)) {
            SetWaitForTransferComplete(c, false);
            (void)SendAppEvent(GetBChannel(c), ECCEV_TRANSFER_COMPLETED);
            int e = 0;
            (void)DropCall(c, 0, &e);
        }
        break;
    default: break;
    }
    if (!sent) {
        *err = ECCERR_PROTOCOL;
        return false;
    }
    return true;
}

bool CECC_QSIG::SendComplete(int32_t c)
{
    uint8_t arg[N_CC_FACILITY_DATA_MAX] = {};
    // The first four bytes hold the partner's call reference and the next four the state, 0 for an
    // active call and 1 for any other. The remainder of the fixed-size argument stays zero.
    put32(arg, static_cast<uint32_t>(GetTransferChannelCallRefFromCallRecord(c)));
    put32(arg + 4, GetCallState(c) == VSMI_ACTIVE ? 0 : 1);
    return SendInvoke(c, NS_OP_QSI_TRF_COMPLETE, arg, sizeof(arg), nullptr, 0, nullptr);
}

// This function, SendUpdate and SendSubAddress differ in the operation alone: the argument from
// the partner port is passed to this port's network unchanged, with its length bounded by
// info_length.
bool CECC_QSIG::SendActive(int32_t c, const transfer_info *info)
{
    return SendInvoke(c, NS_OP_QSI_TRF_ACTIVE, info->data + kInfoData, info_length(info), nullptr, 0, nullptr);
}

bool CECC_QSIG::SendUpdate(int32_t c, const transfer_info *info)
{
    return SendInvoke(c, NS_OP_QSI_TRF_UPDATE, info->data + kInfoData, info_length(info), nullptr, 0, nullptr);
}

bool CECC_QSIG::SendSubAddress(int32_t c, const transfer_info *info)
{
    return SendInvoke(c, NS_OP_QSI_TRF_SUBADD, info->data + kInfoData, info_length(info), nullptr, 0, nullptr);
}

// ---- Clearing ---------------------------------------------------------------------------------------

bool CECC_QSIG::DropCall(int32_t cref, uint32_t cause, int *err)
{
    if (err != nullptr)
        *err = 0;
    // Any timer of the call is stopped first, including a running charge timer. If the call is
    // already being cleared, the result is true and no second disconnect goes out.
    ClearTimer(cref);
    if (IsClearing(cref))
        return true;
    if (cause == 0)
        cause = kCauseNormal;
    // This applies to an answered call whose charge request was accepted. The last condition makes
    // a second DropCall during the wait skip the question and disconnect at once.
    if (IsAOCAccepted(cref) && GetCallState(cref) == VSMI_ACTIVE && !IsAOCT2Set(cref)) {
        // The charge of an answered call is asked for first; the disconnect
        // follows on its timer.
        uint32_t id = 0;
        if (!SendInvoke(cref, FACILITY_OP_AOC_REQUEST_CLEAR, nullptr, 0, nullptr, 0, &id)) {
            if (err != nullptr)
                *err = 3;
            return false;
        }
        SetAOCInvokeID(cref, static_cast<int32_t>(id));
        // ProcessTimer sends the disconnect when the 15 seconds are over and takes the cause from
        // here, since the caller's argument is gone by then.
        SetAOCCause(cref, static_cast<int32_t>(cause));
        SetAOCT2Set(cref, true);
        SetTimer(cref, kAocT2Ms);
        return true;
    }
    if (!SendDisconnect(cref, cause, 0)) {
        if (err != nullptr)
            *err = 3;
        return false;
    }
    // Marked only after the disconnect was sent. After a failure the call is not considered
    // clearing, so a later DropCall can try again.
    SetClearing(cref);
    return true;
}

void CECC_QSIG::Process_PSTN_DISCONNECT(args_packet *pa, int32_t c)
{
    AOC_INFO aoc;
    std::memset(&aoc, 0, sizeof(aoc));
    aoc.type = static_cast<uint32_t>(tag_int(pa, N_CC_AOC_STATUS, 0));
    aoc.currency_multiplier = static_cast<uint32_t>(tag_int(pa, N_CC_AOC_CHARGE_INFO, 0));
    aoc.charge = tag_int(pa, N_CC_AOC_CHARGE, 0);
    // A DISCONNECT without charge information must not replace an earlier charge with zeros. The
    // multiplier alone does not count as such information.
    if (has_tag(pa, N_CC_AOC_STATUS) || has_tag(pa, N_CC_AOC_CHARGE))
        SetAOC(c, &aoc);
    // The side that requested the transfer holds the waiting flag and reports to its application.
    // The other side has only the link, and tells its partner that the transfer has ended.
    if (GetWaitForTransferComplete(c)) {
        SetWaitForTransferComplete(c, false);
        (void)SendAppEvent(GetBChannel(c), ECCEV_TRANSFER_COMPLETED);
    } else if (GetTransferChannelCallRefFromCallRecord(c) != 0) {
        (void)PassToPartner(c, kTransferEnded, nullptr, 0);
    }
    // Transfer and diversion are settled before the test of IsClearing, so their result is
    // reported even when our own disconnect had already gone out.
    DiversionEnded(c);
    if (IsClearing(c))
        return;
    ClearTimer(c);
    int32_t cause = static_cast<int32_t>(tag_int(pa, N_CC_CAUSE_CODE, 0));
    int32_t location = static_cast<int32_t>(tag_int(pa, N_CC_CAUSE_LOCATION, 0));
    const int b = GetBChannel(c);
    if (IsValidBchan(b) && GetBChannelState(b) == kBChannelOutOfService) {
        cause = kCauseOutOfOrder;
        location = 0;
    }
    SetCauseCode(c, static_cast<uint32_t>(cause), static_cast<uint32_t>(location), 0);
    // No idle event is fed here. The call stays marked as clearing until the stack's CLEAR_RQ
    // arrives, and that handler ends it.
    SetClearing(c);
    (void)SendClearRequest(c, static_cast<uint32_t>(cause), static_cast<uint32_t>(location));
}

void CECC_QSIG::Process_PSTN_CLEAR_RQ(args_packet *pa, int32_t c)
{
    const int b = GetBChannel(c);
    // Without a channel there is nowhere to deliver an idle event, so the record is released
    // directly.
    if (!IsValidBchan(b)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "(Process_PSTN_CLEAR_RQ) Unable to find bchannel, call cleared (cref:0x%X)", unsigned(c));
        ClearCall(c);
        return;
    }
    ClearTimer(c);
    DiversionEnded(c);
    // The call ends: it is nobody's leg any more.
    SetDiversionLeg(c, 0);
    int32_t cause = static_cast<int32_t>(tag_int(pa, N_CC_CAUSE_CODE, 0));
    int32_t location = static_cast<int32_t>(tag_int(pa, N_CC_CAUSE_LOCATION, 0));
    if (GetBChannelState(b) == kBChannelOutOfService) {
        cause = kCauseOutOfOrder;
        location = 0;
    }
    FeedIdle(c, cause, location);
}

// ---- Timers -----------------------------------------------------------------------------------------

void CECC_QSIG::ProcessTimer(int32_t cref)
{
    // A call has one timer for several purposes, so the flags and the state show which wait has
    // run out. The diversion comes first: a call diverted while still in the started state would
    // otherwise be taken for one waiting for digits.
    const int32_t state = GetCallState(cref);
    if ((state == VSMI_INCOMING_STARTED || state == VSMI_INCOMING_ALERTING) && GetWaitForDiversionComplete(cref)) {
        // The timer has fired, so its id is removed from the record before anything else can treat
        // it as still running.
        if (call_record *r = GetCallRecord(cref))
            r->timer_id = 0;
        SetWaitForDiversionComplete(cref, false);
        (void)SendAppEvent(GetBChannel(cref), ECCEV_CALL_DIVERT_TIMEOUT);
        return;
    }
    if (state == VSMI_INCOMING_STARTED && !IsClearing(cref)) {
        if (call_record *r = GetCallRecord(cref))
            r->timer_id = 0;
        const int b = GetBChannel(cref);
        if (IsValidBchan(b))
            (void)SendProceeding(cref, GetVSMICref(cref), b);
        CALL_EVENT e;
        std::memset(&e, 0, sizeof(e));
        // No more digits came in time, so the number is accepted as it is: the event adds no
        // digits and merely marks the number as complete.
        e.code = VSMI_EXTRA_DDI_DIGITS;
        e.cref = cref;
        e.ddi.complete = 1;
        ProcessCallEvent(&e);
        return;
    }
    if (IsAOCT2Set(cref)) {
        if (call_record *r = GetCallRecord(cref))
            r->timer_id = 0;
        // The wait for the charge is over and the postponed disconnect goes out with the cause
        // that DropCall stored. As there, the call counts as clearing only if the send succeeded.
        SetAOCT2Set(cref, false);
        if (SendDisconnect(cref, static_cast<uint32_t>(GetAOCCause(cref)), 0))
            SetClearing(cref);
        return;
    }
    CECC_VSMI::ProcessTimer(cref);
}

// ---- Restart and the data link's state -------------------------------------------------------------

void CECC_QSIG::Restart(int bchannel)
{
    if (!IsValidBchan(bchannel))
        return;
    EccCmd c(TOVK_VERB_REQUEST, N_CC_RESTART_INIT_REQ);
    c.Int(N_CC_RESTART_IND_CLASS, kU8, 0)
        .Int(N_CC_CHAN_IDENT_NUM, kU8, 0)
        .Int(N_CC_CHAN_IDENT_BCHANNEL, kU8, static_cast<uint32_t>(GetVSMIBChannel(bchannel)));
    if (!SendPSTNPacket(c, 0))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send RESTART_INIT_REQUEST, port %d, module %X",
                 int(port_), module_);
    const int32_t call = GetOurCrefFromBChannel(bchannel, ECC_ACTIVE_CALL);
    // Restarting the channel ends the call on it without a DISCONNECT of its own; the application
    // sees it go idle with cause 38.
    if (call != 0)
        FeedIdle(call, kCauseOutOfOrder, 0);
}

void CECC_QSIG::Process_PSTN_RESTART(args_packet *pa)
{
    const int64_t num = tag_int(pa, N_CC_CHAN_IDENT_NUM, -1);
    const int64_t board = tag_int(pa, N_CC_CHAN_IDENT_BCHANNEL, -1);
    const int64_t klass = tag_int(pa, N_CC_RESTART_IND_CLASS, -1);
    // This start makes the loop below empty. A class or coding that is not supported therefore
    // restarts no channel, while the acknowledgement is still sent.
    int from = 0, to = -1;
    // Classes 6 and 7 concern the whole interface and take all channels of the port; class 0 names
    // a single one.
    if (klass == 6 || klass == 7) {
        to = GetBChannelCount() - 1;
    } else if (klass == 0) {
        if (num != 0) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                     "Unsupported Chann Ident IE- bchann coding, port %d, module %X", int(port_), module_);
        } else if (board == -1) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                     "B-chan missing with Class=0 in RESTART message, port %d, module %X", int(port_), module_);
        } else {
            from = to = GetLogicalBChannel(static_cast<int>(board));
        }
    } else {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Class missing or reserved value used from RESTART message, port %d, module %X", int(port_), module_);
    }
    // The test of the channel also covers a board number the port does not have: the conversion
    // gives -1, and the loop ends before its first pass.
    for (int b = from; b <= to && IsValidBchan(b); ++b) {
        const int32_t call = GetOurCrefFromBChannel(b, ECC_ACTIVE_CALL);
        if (call != 0) {
            // The call ends before the stack is asked to restart its channel. Its timer is stopped
            // so that it cannot fire for a call that is gone.
            ClearTimer(call);
            FeedIdle(call, kCauseOutOfOrder, 0);
        }
        EccCmd c(TOVK_VERB_REQUEST, N_CC_RESTART_REQ);
        c.Int(N_CC_CHAN_IDENT_NUM, kU8, 0).Int(N_CC_CHAN_IDENT_BCHANNEL, kU8, static_cast<uint32_t>(GetVSMIBChannel(b)));
        if (!SendPSTNPacket(c, 0))
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send RESTART_REQUEST, port %d, module %X",
                     int(port_), module_);
    }
    EccCmd ack(TOVK_VERB_REQUEST, N_CC_RESTART_ACK_REQ);
    // An absent class reads as -1 and is acknowledged as 0; any other value is returned as
    // received.
    ack.Int(N_CC_RESTART_IND_CLASS, kU8, static_cast<uint32_t>(klass < 0 ? 0 : klass));
    // The channel goes back in the board's numbering, exactly as it came in, so no conversion is
    // needed. It is added only when class, coding and channel were all usable.
    if (klass == 0 && num == 0 && board != -1)
        ack.Int(N_CC_CHAN_IDENT_NUM, kU8, 0).Int(N_CC_CHAN_IDENT_BCHANNEL, kU8, static_cast<uint32_t>(board));
    if (!SendPSTNPacket(ack, 0))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send RESTART_ACK_REQUEST, port %d, module %X",
                 int(port_), module_);
}

void CECC_QSIG::Process_PSTN_REQ_L2_STATUS(args_packet *)
{
    // If the link is up, the stack first gets the event for its establishment and then the state
    // itself. If it is down, only the down event goes out.
    if (layer2_up_) {
        EccCmd c(TOVK_VERB_EVENT, N_CC_L2_DL_EST_CO_EVT);
        (void)SendPSTNPacket(c, 0);
    }
    SendL2Status();
}

// ---- The line classes -------------------------------------------------------------------------------

CECC_E1_QSIG::~CECC_E1_QSIG()
{
    // Sent without asking whether the port is in service, so the stack is told even if the port
    // was never enabled.
    if (!SendRequest(N_CC_DISABLE_INTFC_REQ, 0))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send DISABLE_INTFC_REQ, port %d, module %X",
                 int(port_), module_);
}

// On an E1 line, timeslot 0 carries framing and 16 the D-channel, so neither is a B-channel. Board
// channels 1 to 15 become 0 to 14, and 17 to 31 become 15 to 29: 15 gives 14, 17 gives 15, and 16
// gives -1.
int CECC_E1_QSIG::GetLogicalBChannel(int board)
{
    if (board >= 1 && board <= 15)
        return board - 1;
    if (board >= 17 && board <= 31)
        return board - 2;
    return -1;
}

// The inverse of GetLogicalBChannel: 14 gives 15, and 15 gives 17, stepping over the D-channel. An
// index outside 0 to 29 gives 255, whereas the other direction signals the same case with -1.
int CECC_E1_QSIG::GetVSMIBChannel(int b)
{
    if (b >= 0 && b <= 14)
        return b + 1;
    if (b >= 15 && b <= 29)
        return b + 2;
    return 255;
}

CECC_T1_QSIG::~CECC_T1_QSIG()
{
    // As on the E1 line, the request does not depend on the port being in service, and a failed
    // send is traced and nothing more.
    if (!SendRequest(N_CC_DISABLE_INTFC_REQ, 0))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send DISABLE_INTFC_REQ, port %d, module %X",
                 int(port_), module_);
}

// The 23 B-channels of a T1 line are board channels 1 to 23 and become 0 to 22. Channel 24 carries
// the D-channel and gives -1, so a SETUP that names it is refused as incompatible.
int CECC_T1_QSIG::GetLogicalBChannel(int board) { return board >= 1 && board <= 23 ? board - 1 : -1; }

// The index of 23 maps to board channel 24 as the table has it; no call
// of the port takes it (23 B-channels).
int CECC_T1_QSIG::GetVSMIBChannel(int b) { return b >= 0 && b <= 23 ? b + 1 : 255; }
