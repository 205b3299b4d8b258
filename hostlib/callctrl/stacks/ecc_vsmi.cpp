// The board signalling message interface: the bounded readers of the
// layer-3 messages, the port class between the trunk-port base and the
// protocol classes, its sends and the dispatch of every received message.
#include "ecc_vsmi.h"

#include <array>
#include <cstring>

#include "config.h"
#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_trace.h"
#include "tovk_line.h"

namespace {

// TovkIntSetVars takes the variable number as an int, so SetTracing casts this constant when it
// passes it.
constexpr uint32_t kDebugControl = TOVK_COM_DEBUG_CONTROL;
constexpr uint32_t kDebugControlOn = 75;
// Compared with the line's country code in SetDChannelParameters; with another country code
// nothing is sent.
constexpr uint32_t kJapan = 0x810;
constexpr uint8_t kJateTracked = 200;

using Handler = void (CECC_VSMI::*)(L3_to_L4_struct *);

// Pairs a message type with the member that handles it. The members are virtual, so calling
// through the stored pointer runs the protocol class's override, not the empty body of this class.
struct HandlerRow {
    uint8_t type;
    Handler handler;
};

// The call handlers by message type; every type not listed is about the
// port and goes to Process_PortL3L4m. CONN_ACK_IND is answered by the
// CONNECT handler: the stack reports the acknowledgement of our CONNECT the
// same way as the far end's.
constexpr HandlerRow kHandlers[] = {
    {L3L4mSETUP_IND, &CECC_VSMI::Process_L3L4mSETUP_IND},
    {L3L4mPROGRESS, &CECC_VSMI::Process_L3L4mPROGRESS},
    {L3L4mALERTING, &CECC_VSMI::Process_L3L4mALERTING},
    {L3L4mCONNECT, &CECC_VSMI::Process_L3L4mCONNECT},
    {L3L4mDISCONNECT, &CECC_VSMI::Process_L3L4mDISCONNECT},
    {L3L4mCLEAR_REQUEST, &CECC_VSMI::Process_L3L4mCLEAR_REQUEST},
    {L3L4mSTATUS_IND, &CECC_VSMI::Process_L3L4mSTATUS_IND},
    {L3L4mCLEAR_WITH_RESTART_REQUEST, &CECC_VSMI::Process_L3L4mCLEAR_WITH_RESTART_REQUEST},
    {L3L4mUSER_INFO, &CECC_VSMI::Process_L3L4mUSER_INFO},
    {L3L4mSETUP_ACK, &CECC_VSMI::Process_L3L4mSETUP_ACK},
    {L3L4mINFO, &CECC_VSMI::Process_L3L4mINFO},
    {L3L4mCONN_ACK_IND, &CECC_VSMI::Process_L3L4mCONNECT},
    {L3L4mUNIVERSAL, &CECC_VSMI::Process_L3L4mUNIVERSAL},
    {L3L4mERROR, &CECC_VSMI::Process_L3L4mERROR},
    {L3L4mB_CHANNEL_STATUS, &CECC_VSMI::Process_L3L4mB_CHANNEL_STATUS},
    {L3L4mPRE_SEIZE, &CECC_VSMI::Process_L3L4mPRE_SEIZE},
    {L3L4mSEIZE_COMP, &CECC_VSMI::Process_L3L4mSEIZE_COMP},
    {L3L4mTXWINK_END, &CECC_VSMI::Process_L3L4mTXWINK_END},
    {L3L4mTX_HOOKFLASH_END, &CECC_VSMI::Process_L3L4mTX_HOOKFLASH_END},
    {L3L4mCALL_PROCEEDING, &CECC_VSMI::Process_L3L4mCALL_PROCEEDING},
    {L3L4mREJECT_JATE_REDIAL, &CECC_VSMI::Process_L3L4mREJECT_JATE_REDIAL},
    {L3L4mCAS_STATUS, &CECC_VSMI::Process_L3L4mCAS_STATUS},
    {L3L4mEND_DIAL, &CECC_VSMI::Process_L3L4mEND_DIAL},
    {L3L4mCAS_CHAN_BLOCKED, &CECC_VSMI::Process_L3L4mCAS_CHAN_BLOCKED},
    {L3L4mCAS_CHAN_UNBLOCKED, &CECC_VSMI::Process_L3L4mCAS_CHAN_UNBLOCKED},
    {L3L4mCALLER_ID_DETECTED, &CECC_VSMI::Process_L3L4mCALLER_ID_DETECTED},
};

// Expands the sparse kHandlers list into one entry for each value of a byte. Process_L3L4m can
// then index it with the message type straight from the board, without a range check.
constexpr std::array<Handler, 256> make_dispatch()
{
    std::array<Handler, 256> t{};
    // The default goes in first so that no entry stays null; a null member pointer would crash the
    // dispatch on an unlisted type.
    for (size_t i = 0; i < t.size(); ++i)
        t[i] = &CECC_VSMI::Process_PortL3L4m;
    // Rows overwrite the default. If a type were listed twice, the later row would win.
    for (const HandlerRow &r : kHandlers)
        t[r.type] = r.handler;
    return t;
}
// Being constexpr, the table is built at compile time and needs no initialisation before the first
// message arrives.
constexpr std::array<Handler, 256> kDispatch = make_dispatch();

// One row of the table that EccL3ErrorName searches. The codes have gaps, so they cannot serve as
// array indexes.
struct ErrorName {
    uint8_t code;
    const char *name;
};
constexpr ErrorName kErrorNames[] = {
    {2, "L3L4errLAPDID_NOT_ESTABLISHED"}, {6, "L3L4errCALL_REF_ERROR"},
    {7, "L3L4errINVALID_B_CHANNEL"},      {12, "L3L4errD_CHAN_NOT_DISABLED"},
    {15, "L3L4errINVALID_COMMAND_ARGS"},  {16, "L3L4errINVALID_MSG_FOR_STATE"},
    {20, "L3L4errB_CHANNEL_INUSE"},       {22, "L3L4errVC_TABLE_FULL"},
    {23, "L3L4errLLI_NOT_FOUND"},         {24, "L3L4errBLOCKED"},
    {28, "L3L4errINVALID_STATE"},         {33, "L3L4errDATA_INTERFACE_REQUIRED"},
    {35, "L3L4errSYMM_MODE_NOT_SUPPORTED"}, {47, "L3L4errSYMM_MODE_REQUIRED"},
    {51, "L3L4errNOT_ENOUGH_MEMORY"},     {59, "L3L4errINVALID_SMI_MSGID"},
    {81, "L3L4errCID_CHECKSUM"},          {82, "L3L4errCID_DATA_TRANSFER"},
    {83, "L3L4errCID_DATA_PENDING"},      {84, "L3L4errCID_INVALID_FORMAT"},
    {85, "L3L4errCID_INVALID_TYPE"},      {86, "L3L4errCALL_INFORMATION_TIMEOUT"},
    {102, "L3L4errGLARE"},
};

}  // namespace

// ---- Readers ------------------------------------------------------------------------------

size_t EccL3Copy(EccL3Text field, char *out, size_t size)
{
    // A zero size must be caught here: there would be no room for the terminator, and size - 1
    // below would wrap to a huge value.
    if (out == nullptr || size == 0)
        return 0;
    // One byte is kept for the terminator. A field of 26 bytes copied into a 24-byte text gives 23
    // characters and the terminator at out[23].
    const size_t n = field.length < size - 1 ? field.length : size - 1;
    // An empty field may carry a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (n > 0)
        std::memcpy(out, field.data, n);
    out[n] = '\0';
    return n;
}

// The result points into the message and has no terminator, so it is valid only as long as m is;
// EccL3Copy makes a lasting copy. The count comes from the board and is cut to the 26 bytes of the
// field: a count of 40 yields 26.
EccL3Text EccSetupCalling(const L3_to_L4_struct *m)
{
    return EccL3Field(m, offsetof(L3_to_L4_struct, setup.calling), m->setup.calling_count,
                      sizeof(m->setup.calling));
}
EccL3Text EccSetupCalled(const L3_to_L4_struct *m)
{
    return EccL3Field(m, offsetof(L3_to_L4_struct, setup.called), m->setup.called_count, sizeof(m->setup.called));
}
EccL3Text EccSetupRedirecting(const L3_to_L4_struct *m)
{
    return EccL3Field(m, offsetof(L3_to_L4_struct, setup.redirecting), m->setup.redirecting_count,
                      sizeof(m->setup.redirecting));
}
EccL3Text EccSetupCallingSub(const L3_to_L4_struct *m)
{
    return EccL3Field(m, offsetof(L3_to_L4_struct, setup.calling_sub), m->setup.calling_sub_length,
                      sizeof(m->setup.calling_sub));
}
EccL3Text EccSetupCalledSub(const L3_to_L4_struct *m)
{
    return EccL3Field(m, offsetof(L3_to_L4_struct, setup.called_sub), m->setup.called_sub_length,
                      sizeof(m->setup.called_sub));
}
// The original called number: described as up to 256 digits, but only 136
// bytes of the message remain from 376.
EccL3Text EccSetupOrigCalled(const L3_to_L4_struct *m)
{
    // The room is what a text of kText bytes can hold beside its terminator. EccL3Field also cuts
    // the length at the end of the message, 512 - 376 = 136 bytes.
    return EccL3Field(m, offsetof(L3_to_L4_struct, setup.orig_called), m->setup.orig_called_count,
                      CECC_DChannel::kText - 1);
}
EccL3Text EccInfoDigits(const L3_to_L4_struct *m)
{
    // The digits start at byte 28, so EccL3Field never returns more than 484 of them, whatever the
    // count says.
    return EccL3Field(m, offsetof(L3_to_L4_struct, info.digits), m->info.digit_count, CECC_DChannel::kText - 1);
}
EccL3Text EccControlData(const L3_to_L4_struct *m)
{
    return EccL3Field(m, offsetof(L3_to_L4_struct, control.data), m->control.count, sizeof(m->control.data));
}
EccL3Text EccCallId(const L3_to_L4_struct *m)
{
    // The first byte of the identity is its length and the other 31 are data. Unlike the other
    // readers, a length that is too large is not cut: the whole identity counts as absent, with a
    // valid pointer but length 0.
    const uint8_t n = m->clearing.call_id.bytes[0];
    if (n == 0 || n > 31)
        return {reinterpret_cast<const char *>(&m->clearing.call_id.bytes[1]), 0};
    return {reinterpret_cast<const char *>(&m->clearing.call_id.bytes[1]), n};
}

const char *EccL3ErrorName(uint8_t code)
{
    // A linear search is enough for this short table. Codes not listed end in null, so a caller
    // must test the result before printing it.
    for (const ErrorName &e : kErrorNames)
        if (e.code == code)
            return e.name;
    return nullptr;
}

// ---- The port class ------------------------------------------------------------------------

bool CECC_VSMI::VSMIInitialise(LINE_STRUCT *lp, const QZxPortInfo *config, QZxLineEncoding law, uint32_t module,
                               uint32_t port, uint32_t num_dsp, const char *, CECC_Module *parent,
                               bool static_ring_detect)
{
    return InitialiseBase(lp, config, law, module, port, num_dsp, parent, static_ring_detect);
}

int CECC_VSMI::GetPortConfig(int) { return static_cast<int>(config_.port_config); }

// Expects l4_ref to be already decoded by Process_L3L4m; a raw wire reference also holds the use
// count and would select the wrong record.
int CECC_VSMI::GetLogicalBChannel(const L3_to_L4_struct *m)
{
    const int b = GetLogicalBChannel(static_cast<int>(m->hdr.bchannel));
    if (b != -1)
        return b;
    // The board's own reference is preferred. CallOfL4Ref is reached only when l3_ref is 0, hence
    // the 0 passed on, which skips its comparison of board references.
    const int32_t cref = m->hdr.l3_ref != 0 ? GetOurCref(m->hdr.l3_ref, ECC_ACTIVE_CALL) : CallOfL4Ref(m->hdr.l4_ref, 0);
    return cref != 0 ? GetBChannel(cref) : -1;
}

int32_t CECC_VSMI::CallOfL4Ref(int32_t l4_ref, int32_t l3_ref)
{
    const call_record *r = GetCallRecord(l4_ref);
    if (r == nullptr || !r->in_use)
        return 0;
    // The references are compared only when both are known. A call whose stack_cref is still -1
    // accepts a message with any l3_ref, since that may be the message that brings the board's
    // reference.
    if (l3_ref != 0 && r->stack_cref != -1 && r->stack_cref != l3_ref) {
        TraceMsg(ECC_TRACE_INTERNAL, l4_ref, l3_ref, -1, "Message of another board reference for call (known 0x%X)",
                 unsigned(r->stack_cref));
        return 0;
    }
    return l4_ref;
}

namespace {

// The low bits of l4_ref that hold the record (index + 1), the rest the
// count of the record's uses.
int record_bits(int32_t records)
{
    // Finds the smallest width that can hold the values 0 to records, as references start at 1.
    // For 30 records this is 5 bits (32 > 30); for 32 records it is 6, because reference 32 does
    // not fit in 5. The result never exceeds 16, the width of l4_ref.
    int bits = 1;
    while (bits < 16 && (int32_t(1) << bits) <= records)
        ++bits;
    return bits;
}

}  // namespace

uint16_t CECC_VSMI::WireL4Ref(int32_t cref)
{
    const call_record *r = GetCallRecord(cref);
    const int bits = record_bits(GetCallRecSize());
    // With 16 bits taken by the record there is no room for a use count, and the reference goes
    // out unchanged.
    if (r == nullptr || bits >= 16)
        return static_cast<uint16_t>(cref);
    // The count is kept modulo the room left. With 30 records, 11 bits remain: record 3 with uses
    // 5 becomes 3 + (5 << 5) = 163. CrefOfWireL4Ref has to apply the same mask for the two to
    // match.
    const uint32_t uses = r->uses & ((1u << (16 - bits)) - 1);
    return static_cast<uint16_t>(static_cast<uint32_t>(cref) | (uses << bits));
}

int32_t CECC_VSMI::CrefOfWireL4Ref(uint16_t l4_ref)
{
    if (l4_ref == 0)
        return 0;
    // The width must equal the one WireL4Ref used, so the number of call records must not change
    // while the board still holds references.
    const int bits = record_bits(GetCallRecSize());
    if (bits >= 16)
        return l4_ref;
    const int32_t cref = l4_ref & ((1 << bits) - 1);
    const uint32_t uses = static_cast<uint32_t>(l4_ref) >> bits;
    const call_record *r = GetCallRecord(cref);
    // Continuing the example, 163 splits into record 3 and uses 5. Once the record has been used
    // again its count is 6, the comparison fails and the reference is reported as one of an
    // earlier call.
    if (r != nullptr && (r->uses & ((1u << (16 - bits)) - 1)) == uses)
        return cref;
    return kL4RefOfEarlierCall;
}

void CECC_VSMI::Process_L3L4m(L3_to_L4_struct *m)
{
    // From here on l4_ref is the call reference: a message of an earlier
    // call of the record (a late answer, a repeated clearing) names none.
    const uint16_t wire_l4 = m->hdr.l4_ref;
    // This must precede everything else, because the tracer, the channel lookup and the handlers
    // all read l4_ref as a call reference. It rewrites the message in place, so the same buffer
    // must not be passed through here twice.
    m->hdr.l4_ref = static_cast<uint16_t>(CrefOfWireL4Ref(wire_l4));
    if (m->hdr.l4_ref == kL4RefOfEarlierCall)
        TraceMsg(ECC_TRACE_INTERNAL, wire_l4, m->hdr.l3_ref, -1,
                 "Message for an earlier call of call record %d: it names no call",
                 int(wire_l4 & ((1 << record_bits(GetCallRecSize())) - 1)));
    TraceL3L4Msg(m);
    const int32_t l3_ref = m->hdr.l3_ref;
    int b;
    // Messages without a board reference, or whose B-channel cannot be found, skip the check for
    // old calls and go straight to dispatch.
    if (l3_ref != 0 && (b = GetLogicalBChannel(m)) >= 0) {
        // A board reference of an idle call still on the B-channel that is
        // not the one of this message: the board has moved on (its clearing
        // was lost), and the old calls would block the channel.
        const int32_t cref[2] = {GetOurCrefFromBChannel(b, ECC_ACTIVE_CALL), GetOurCrefFromBChannel(b, ECC_HELD_CALL)};
        // -1 stands for a slot with no idle call, which the test below leaves out of the decision.
        int32_t board[2] = {-1, -1};
        bool check = true;
        for (int i = 0; i < 2; ++i) {
            if (cref[i] <= 0)
                continue;
            // Only idle calls can be leftovers. A single call in any other state, active or held,
            // turns the whole check off, so nothing on the channel is cleared.
            if (GetCallState(cref[i]) == VSMI_IDLE)
                board[i] = GetVSMICref(cref[i]);
            else
                check = false;
        }
        // True when an idle call has a known board reference and neither slot has that of the
        // message. With an idle active call at 5, no held call and a message for 9, the old call
        // is cleared; if the held call had 9, both would stay.
        if (check && ((board[0] >= 0 && board[0] != l3_ref && board[1] != l3_ref) ||
                      (board[0] < 0 && board[1] >= 0 && board[1] != l3_ref))) {
            TraceMsg(ECC_TRACE_L3L4, m->hdr.l4_ref, l3_ref, m->hdr.bchannel,
                     "Call reference mismatch. Old calls being cleared.");
            // Both references were read before the loop, so clearing the first call cannot change
            // which one is cleared second.
            for (int32_t c : cref)
                if (c > 0)
                    ClearCall(c);
        }
    }
    (this->*kDispatch[m->hdr.message_type])(m);
}

bool CECC_VSMI::SendVSMIMsg(L4_to_L3_struct *m)
{
    // Traced before the reference is encoded, so the trace shows the plain call reference.
    TraceL4L3Msg(m);
    // The caller's message is changed in place. To send the same structure again, l4_ref must
    // first be set back to the call reference, or it would be encoded twice. 0 stays 0 and names
    // no call.
    if (m->hdr.l4_ref != 0)
        m->hdr.l4_ref = WireL4Ref(m->hdr.l4_ref);
    bool ok = false;
    // The hook takes precedence over the line. With neither, ok stays false and the send is
    // reported as failed.
    if (vsmi_hook_ != nullptr) {
        ok = vsmi_hook_(vsmi_hook_ctx_, this, m);
    } else if (lp_ != nullptr) {
        args_packet pa;
        std::memset(&pa, 0, sizeof(pa));
        pa.pkt_buf = reinterpret_cast<unsigned char *>(m);
        pa.pkt_len = ECC_VSMI_MSG_SIZE;
        // The length is given in both units: 512 bytes are 4096 bits.
        pa.data_bits = ECC_VSMI_MSG_SIZE * 8;
        pa.var_value = 0;  // stream
        pa.timeout = 1;
        pa.bulk = 1;
        const uint32_t dest = TovkLineDestAddrGet(lp_);
        std::memcpy(&pa.dest, &dest, sizeof(pa.dest));
        // Set after the copy of the line's address, which would otherwise overwrite the facility.
        pa.dest.mm_bFacility = TOVK_FAC_ISDN;
        pa.reply = *TovkLineSrcAddrAccess(lp_);
        (void)TovkIntSendPkt(lp_, &pa);
        // Success is judged by the status in the packet; the return value of TovkIntSendPkt is
        // discarded.
        ok = pa.res.status == 0;
    }
    // The port is printed as a letter, 1 giving A. The body starts after the 8-byte header, so
    // body[8] is byte 16 of the message.
    if (!ok)
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "{%X,%c,%d}: SendVSMIMessage Failed", module_,
                 char(64 + port_), int(m->body[16 - sizeof(L4L3Header)]));
    return ok;
}

// The board's own trace of its ISDN facility (diagnostic reports on
// facility 14): DEBUG_CONTROL 75 on the line's alternate channel, 0 off.
void CECC_VSMI::SetTracing(bool on)
{
    const uint32_t value = on ? kDebugControlOn : 0;
    if (vsmi_hook_ != nullptr) {
        // No such message goes to the board; it only shows the hook the value in byte 8 and the
        // channel choice in byte 9.
        L4_to_L3_struct m{};
        m.hdr.message_type = 0;
        m.body[0] = static_cast<uint8_t>(value);
        m.body[1] = on ? 1 : 0;
        (void)vsmi_hook_(vsmi_hook_ctx_, this, &m);
        return;
    }
    if (lp_ == nullptr)
        return;
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    // The variable's value itself is passed in the pointer argument below, not the address of
    // value, so nothing has to outlive the call.
    pa.facility = TOVK_FAC_ISDN;
    pa.use_alt_chan = on ? 1 : 0;
    (void)TovkIntSetVars(lp_, &pa, int(kDebugControl), int(TOVK_TYPE_LONG), 0,
                         reinterpret_cast<void *>(uintptr_t(value)), 0);
}

// The Japanese redial restriction (JATE): the board tracks 200 dialled
// numbers and never restricts the ten emergency numbers. Sent once per
// board module, by its first port, on Japanese lines only.
void CECC_VSMI::SetDChannelParameters()
{
    // Tested before SetJATEInitialized, so a port that has no way to send does not use up the
    // module's single turn.
    if (lp_ == nullptr && vsmi_hook_ == nullptr)
        return;
    if (parent_ == nullptr || parent_->SetJATEInitialized() != 0)
        return;
    uint32_t country = 0;
    if (lp_ != nullptr)
        country = pyrn::config::of(lp_).country_code;
    else
        country = test_country_;
    if (country != kJapan)
        return;
    L4_to_L3_struct m{};
    m.hdr.interface_id = interface_id_;
    m.hdr.message_type = L4L3mJATE_REDIAL;
    m.jate.sub_command = QISDN_JATE_NUMBERS_TRACKED;
    m.jate.tracked = kJateTracked;
    // The emergency numbers are sent only if the tracking count went out.
    if (!SendVSMIMsg(&m))
        return;
    // The structure is reused, so the tracked count and the header of the first message must be
    // wiped before the second is filled in.
    std::memset(&m, 0, sizeof(m));
    m.hdr.interface_id = interface_id_;
    m.hdr.message_type = L4L3mJATE_REDIAL;
    m.jate.sub_command = QISDN_JATE_LOAD_EMERG_NUMS;
    const EccJateSettings jate = parent_->GetJATESettings();
    // Without a table of numbers the loop does not run, and the message goes out with all ten
    // lengths 0.
    for (int i = 0; i < 10 && jate.emergency_numbers != nullptr; ++i) {
        const char *text = jate.emergency_numbers[i];
        // The digits carry no terminator, so a number may fill all 24 bytes and longer text is cut
        // there. A three-digit number gives length 3 and leaves the other 21 bytes zero.
        const size_t n = strnlen(text, sizeof(m.jate.numbers[i].digits));
        m.jate.numbers[i].length = static_cast<uint8_t>(n);
        std::memcpy(m.jate.numbers[i].digits, text, n);
    }
    (void)SendVSMIMsg(&m);
}

// The call handlers of the base do nothing: each protocol class overrides
// the ones its signalling uses.
void CECC_VSMI::Process_L3L4mSEIZE_COMP(L3_to_L4_struct *) {}
// An empty body instead of a pure virtual lets a protocol class leave out messages its signalling
// lacks. Such a message ends here, after Process_L3L4m has traced it and checked its channel for
// old calls.
void CECC_VSMI::Process_L3L4mPRE_SEIZE(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mCAS_CHAN_BLOCKED(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mCAS_CHAN_UNBLOCKED(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mCAS_STATUS(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mSETUP_IND(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mSETUP_ACK(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mCALL_PROCEEDING(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mDISCONNECT(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mCLEAR_WITH_RESTART_REQUEST(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mCLEAR_REQUEST(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mREJECT_JATE_REDIAL(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mPROGRESS(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mUNIVERSAL(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mB_CHANNEL_STATUS(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mALERTING(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mINFO(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mUSER_INFO(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mCONN_ACK_IND(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mCONNECT(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mSTATUS_IND(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mERROR(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mTX_HOOKFLASH_END(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mTXWINK_END(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mEND_DIAL(L3_to_L4_struct *) {}
void CECC_VSMI::Process_L3L4mCALLER_ID_DETECTED(L3_to_L4_struct *) {}
