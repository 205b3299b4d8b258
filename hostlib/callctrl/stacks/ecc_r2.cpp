// The E1 R2 port (see ecc_r2.h).
#include "ecc_r2.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "ecc_trace.h"

namespace {

// le16 reads the low byte first, so the file has to begin with the bytes 4D 3C to match this
// value.
constexpr uint16_t kSignature = 0x3C4D;
constexpr uint16_t kHeaderSize = 12;
constexpr uint16_t kDataSize = sizeof(QISDN_E1_CAS_R2_DATA);  // 168
constexpr size_t kBlockOffset = 24;
constexpr uint8_t kR2Variant = 5;  // byte 20 of ENABLE_CAS
constexpr uint8_t kR2Clear = 3;    // byte 201 of CLEAR_REQUEST
// MakeCall keeps at most 23 called characters, so its buffer of 24 bytes has room for the
// terminator, and the copy into remaining_dial is at most 24 bytes.
constexpr size_t kMaxCalled = 23;
constexpr size_t kMaxCalling = 24;
constexpr uint32_t kCauseOutOfService = 38;
constexpr uint8_t kErrInvalidBChannel = 7, kErrInvalidForState = 16, kErrBChannelInUse = 20;
constexpr char kCalledChars[] = "abcdABCD*#1234567890";

uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// A call that has no board reference yet holds -1; it goes out as 0. Other references go out as
// their low 16 bits.
uint16_t board_ref(int32_t stack_cref) { return stack_cref == -1 ? 0 : static_cast<uint16_t>(stack_cref); }

}  // namespace

// ---- The protocol file ---------------------------------------------------------------------

bool CECC_CAS_R2::ReadProtocolFile(const char *path, QISDN_E1_CAS_R2_DATA *data)
{
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_BASIC, "Module %X, Port %d, protocol file %s", module_, int(port_),
             path != nullptr ? path : "");
    if (path == nullptr || path[0] == '\0' || data == nullptr) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to open protocol file <%s>",
                 module_, int(port_), path != nullptr ? path : "");
        return false;
    }
    // The deleter closes the file on each of the returns below, so the error paths need no fclose
    // of their own.
    std::unique_ptr<FILE, int (*)(FILE *)> f(std::fopen(path, "rb"), &std::fclose);
    if (!f) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Unable to open protocol file <%s>",
                 module_, int(port_), path);
        return false;
    }
    unsigned char hdr[kHeaderSize];
    if (std::fread(hdr, 1, sizeof hdr, f.get()) != sizeof hdr) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Cannot read protocol header", module_,
                 int(port_));
        return false;
    }
    if (le16(hdr) != kSignature) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Module %X, Port %d, ERROR : Incorrect protocol header signature %x != %x", module_, int(port_),
                 unsigned(le16(hdr)), unsigned(kSignature));
        return false;
    }
    // The block is read straight after the header without a seek, so a header of another length
    // would shift the data; such a file is refused here.
    if (le16(hdr + 2) != kHeaderSize) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Incorrect protocol header size %x != %x",
                 module_, int(port_), unsigned(le16(hdr + 2)), unsigned(kHeaderSize));
        return false;
    }
    // The kind is not looked at: only the size tells an R2 block.
    if (le16(hdr + 6) != kDataSize) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Incorrect protocol size %x != %x",
                 module_, int(port_), unsigned(le16(hdr + 6)), unsigned(kDataSize));
        return false;
    }
    // The block goes into a local buffer first. *data is written only after the size and the
    // checksum have passed, so a caller's structure stays untouched when the read fails.
    unsigned char block[kDataSize];
    if (std::fread(block, 1, sizeof block, f.get()) != sizeof block) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Cannot read protocol data", module_,
                 int(port_));
        return false;
    }
    // The checksum in header bytes 10 and 11 covers the 168 data bytes only, not the header
    // itself.
    if (ProtocolChecksum(block, sizeof block) != le16(hdr + 10)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Module %X, Port %d, ERROR : Invalid checksum", module_,
                 int(port_));
        return false;
    }
    std::memcpy(data, block, sizeof block);
    return true;
}

// Keeps the file name in protocol_file_, from which EnableProtocol reads the file again, so this
// has to run before it. The block read here is thrown away; only whether it reads and checks out
// counts.
bool CECC_CAS_R2::CheckPortConfig()
{
    // strnlen bounds the copy because a name that fills the whole setting has no terminator; the
    // terminator is added below, so the member needs one byte more than the setting.
    const size_t n = strnlen(cfg().protocol_file, sizeof cfg().protocol_file);
    std::memcpy(protocol_file_, cfg().protocol_file, n);
    protocol_file_[n] = '\0';
    QISDN_E1_CAS_R2_DATA scratch;
    return ReadProtocolFile(protocol_file_, &scratch);
}

// Gives the same number for every B-channel. The pointer is to a member buffer that the next call
// rewrites, so use or copy the text before then.
const char *CECC_CAS_R2::GetDefaultCallerID(int)
{
    const size_t n = strnlen(cfg().default_caller_id, sizeof cfg().default_caller_id);
    std::memcpy(caller_id_, cfg().default_caller_id, n);
    caller_id_[n] = '\0';
    return caller_id_;
}

// ---- Port life ---------------------------------------------------------------------------------

void CECC_CAS_R2::InitialiseProtocol() { interface_id_ = static_cast<uint8_t>(2 * (port_ - 1)); }

// Zeroes the whole message, so that fields a sender leaves alone go out as 0. The interface comes
// from InitialiseProtocol, which must have run: port 1 gives interface 0, port 2 gives 2, port 3
// gives 4.
L4_to_L3_struct CECC_CAS_R2::NewMessage(uint8_t type)
{
    L4_to_L3_struct m;
    std::memset(&m, 0, sizeof m);
    m.hdr.interface_id = interface_id_;
    m.hdr.message_type = type;
    return m;
}

void CECC_CAS_R2::EnableProtocol()
{
    // The file was read at initialisation; a file that no longer reads
    // sends no block at all rather than one never read.
    QISDN_E1_CAS_R2_DATA data;
    if (!ReadProtocolFile(protocol_file_, &data)) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Module %X, Port %d, ERROR : R2 protocol file unreadable, B-channels not enabled", module_,
                 int(port_));
        last_enable_ = false;
        return;
    }
    // The port's setting replaces the digit count of the file. This comes after the checksum test,
    // which is made on the block as it stands in the file.
    data.did_digits = static_cast<uint16_t>(cfg().max_did_digits);
    bool all = true;
    // One message per B-channel, numbered from 0. A failed send does not stop the loop: the other
    // channels are still enabled, and last_enable_ is true only when all the sends worked.
    for (int b = 0; b < GetBChannelCount(); ++b) {
        L4_to_L3_struct m = NewMessage(L4L3mENABLE_CAS);
        uint8_t *p = reinterpret_cast<uint8_t *>(&m);
        p[12] = static_cast<uint8_t>(b);
        p[20] = kR2Variant;
        // The block fills bytes 24 to 191 of the message (24 + 168 = 192), behind the channel in
        // byte 12 and the variant in byte 20.
        std::memcpy(p + kBlockOffset, &data, sizeof data);
        if (!SendVSMIMsg(&m))
            all = false;
    }
    last_enable_ = all;
}

// The counterpart of EnableProtocol: each B-channel gets its own message even after a failed one,
// and last_disable_ tells whether all were sent.
void CECC_CAS_R2::DisableProtocol()
{
    bool all = true;
    for (int b = 0; b < GetBChannelCount(); ++b) {
        L4_to_L3_struct m = NewMessage(L4L3mDISABLE_CAS);
        m.at12.bchannel = static_cast<uint8_t>(b);
        if (!SendVSMIMsg(&m))
            all = false;
    }
    last_disable_ = all;
}

// ---- Calls -----------------------------------------------------------------------------------

bool CECC_CAS_R2::MakeCall(int32_t *cref, int bchannel, const char *called, const char *calling, uint8_t, uint8_t,
                           bool, bool, int32_t, int32_t, int32_t, const uint8_t *, int *err, const NAME_INFO *, uint8_t,
                           uint8_t, uint8_t, uint8_t, uint32_t)
{
    // err may be null; the reference then names a local variable, so the code below can set the
    // error without testing the pointer.
    int dummy = 0;
    int &error = err != nullptr ? *err : dummy;
    error = 0;
    // Layer 1 is tested before a call record is taken, so this return has nothing to give back.
    if (!GetLayer1()) {
        error = 1;
        return false;
    }
    const int32_t c = GetNewCall();
    if (c == 0) {
        error = 7;
        return false;
    }
    char number[kMaxCalled + 1];
    size_t n = 0;
    // Characters outside the set are dropped, not refused: "0123-45 6" is dialled as "0123456".
    // The test for the terminator has to come before strchr, which would also find the '\0' that
    // ends the set. Digits beyond the 23rd are cut off.
    for (const char *p = called != nullptr ? called : ""; *p != '\0' && n < kMaxCalled; ++p)
        if (std::strchr(kCalledChars, *p) != nullptr)
            number[n++] = *p;
    number[n] = '\0';
    const char *from = calling != nullptr && calling[0] != '\0' ? calling : GetDefaultCallerID(bchannel);
    // Looking at 25 characters is enough to tell a number that fits from one that is too long.
    // Unlike the called number, a calling number over 24 characters fails the call instead of
    // being cut.
    const size_t from_len = strnlen(from, kMaxCalling + 1);
    if (from_len > kMaxCalling) {
        ClearCall(c);  // nothing was sent: the record goes back
        error = 7;
        return false;
    }
    L4_to_L3_struct m = NewMessage(L4L3mCALL_REQUEST);
    // Only our reference goes out, as the board has not given one yet. The board's answers carry
    // it back, which lets FindCall tie their board reference to this record.
    m.hdr.l4_ref = static_cast<uint16_t>(c);
    m.call.bchannel = static_cast<uint8_t>(GetVSMIBChannel(bchannel));
    m.call.preference = 0;
    m.call.ff15 = 0xFF;
    if (from_len > 0) {
        m.call.calling_count = static_cast<uint16_t>(from_len);
        std::memcpy(m.call.calling, from, from_len);
    }
    m.call.called_count = static_cast<uint16_t>(n);
    std::memcpy(m.call.called, number, n);
    m.call.zero353 = 0;
    // The state machine hears of the call only after the request is sent, so a failure here just
    // returns the record and raises no event.
    if (!SendVSMIMsg(&m)) {
        ClearCall(c);
        error = 3;
        return false;
    }
    CALL_EVENT e;
    std::memset(&e, 0, sizeof e);
    e.code = VSMI_OUTGOING_STARTED;
    e.cref = c;
    e.outgoing.bchannel = bchannel;
    std::memcpy(e.outgoing.remaining_dial, number, n + 1);
    ProcessCallEvent(&e);
    // The whole number went out in the request and no more digits will follow, so the end of
    // dialling is reported right after the start. Both events are processed before the caller
    // receives the reference.
    std::memset(&e, 0, sizeof e);
    e.code = VSMI_DIAL_DONE;
    e.cref = c;
    ProcessCallEvent(&e);
    if (cref != nullptr)
        *cref = c;
    return true;
}

// Only asks the board to connect. The call becomes active when the board's CONNECT arrives and
// Process_L3L4mCONNECT raises VSMI_ACTIVE. *err is written on failure only.
bool CECC_CAS_R2::AnswerCall(int32_t cref, int bchannel, uint32_t, int *err, const NAME_INFO *, const CONNECTED_NUM *)
{
    L4_to_L3_struct m = NewMessage(L4L3mCONNECT_REQUEST);
    m.hdr.l3_ref = board_ref(GetVSMICref(cref));
    m.at48.bchannel = static_cast<uint8_t>(bchannel);
    m.at48.ff49 = 0xFF;
    if (SendVSMIMsg(&m))
        return true;
    if (err != nullptr)
        *err = 3;
    return false;
}

bool CECC_CAS_R2::SendAlerting(int32_t cref, int bchannel)
{
    L4_to_L3_struct m = NewMessage(L4L3mALERTING_REQUEST);
    m.hdr.l4_ref = static_cast<uint16_t>(cref);
    m.hdr.l3_ref = board_ref(GetVSMICref(cref));
    // With -1 the channel byte keeps the 0 from NewMessage, and the references alone name the
    // call.
    if (bchannel != -1)
        m.at48.bchannel = static_cast<uint8_t>(bchannel);
    m.at48.ff49 = 0xFF;
    return SendVSMIMsg(&m);
}

// Starts the clearing and raises no idle event itself; that follows when the board's own
// CLEAR_REQUEST comes in. An unknown call or one out of service returns false with error 0, as
// nothing was sent.
bool CECC_CAS_R2::DropCall(int32_t cref, uint32_t cause, int *err)
{
    int dummy = 0;
    int &error = err != nullptr ? *err : dummy;
    error = 0;
    if (GetCallRecord(cref) == nullptr)
        return false;
    ClearTimer(cref);
    // The flag is set by Process_L3L4mDISCONNECT, which sends the clear request itself, and by an
    // earlier DropCall. A second request is not sent and the caller gets success.
    if (IsClearing(cref)) {
        TraceMsg(ECC_TRACE_INTERNAL, cref, GetVSMICref(cref), GetBChannel(cref),
                 "Clearing from remoteside already detected, user command ignored");
        return true;
    }
    if (GetCallState(cref) == VSMI_OUT_OF_SERVICE)
        return false;
    L4_to_L3_struct m = NewMessage(L4L3mCLEAR_REQUEST);
    m.hdr.l4_ref = static_cast<uint16_t>(cref);
    m.hdr.l3_ref = board_ref(GetVSMICref(cref));
    m.clear.byte8 = 0;
    m.clear.cause = static_cast<uint8_t>(cause);
    reinterpret_cast<uint8_t *>(&m)[201] = kR2Clear;
    const bool sent = SendVSMIMsg(&m);
    if (!sent)
        error = 3;
    SetClearing(cref);
    return sent;
}

void CECC_CAS_R2::RaiseIdle(int32_t cref, uint32_t cause)
{
    CALL_EVENT e;
    std::memset(&e, 0, sizeof e);
    e.code = VSMI_IDLE;
    e.cref = cref;
    e.idle.cause = static_cast<int32_t>(cause);
    ProcessCallEvent(&e);
}

// ---- Board messages ----------------------------------------------------------------------------

int32_t CECC_CAS_R2::FindCall(const L3_to_L4_struct *m, bool *found_late)
{
    *found_late = false;
    // Looks for the call by the board's reference first. The fallback by B-channel uses the low
    // byte: a reference of 0x0203 names B-channel 3. *found_late tells the caller that the call
    // was found another way, so the board's reference may still have to be stored in it.
    const int32_t l3 = m->hdr.l3_ref;
    int32_t c = GetOurCref(l3, ECC_ACTIVE_CALL);
    if (c != 0)
        return c;
    // Our reference names a call only while its record holds one. A
    // message that carries our reference is that call's alone: when the
    // record is free again or holds another call (a repeated clearing, a
    // late answer of a call that ended), the B-channel's call is not it.
    // Only a message without our reference is taken by the B-channel that
    // the low byte of the board's reference names.
    if (m->hdr.l4_ref != 0)
        c = CallOfL4Ref(m->hdr.l4_ref, l3);
    else if (IsValidBchan(l3 & 0xFF))
        c = GetOurCrefFromBChannel(l3 & 0xFF, ECC_ACTIVE_CALL);
    // *found_late stays false here, so callers that test it first do not store a reference for
    // call 0.
    if (c == 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to find call record, port %d, module %X", int(port_),
                 module_);
        return 0;
    }
    *found_late = true;
    return c;
}

void CECC_CAS_R2::Process_L3L4mPRE_SEIZE(L3_to_L4_struct *m)
{
    const int b = GetLogicalBChannel(static_cast<const L3_to_L4_struct *>(m));
    if (!IsValidBchan(b))
        return;
    // A new seizure under a reference that a call still holds means that the old call is over for
    // the board, so it is sent to idle first.
    const int32_t owner = GetOurCref(m->hdr.l3_ref, ECC_ACTIVE_CALL);
    if (owner != 0) {
        RaiseIdle(owner, 0);
        // The idle event need not release the reference at once. If the old call still holds it,
        // the seizure is dropped, as two calls under one reference could not be told apart by
        // later lookups.
        if (GetOurCref(m->hdr.l3_ref, ECC_ACTIVE_CALL) != 0)
            return;
    }
    const int32_t c = GetNewCall();
    if (c == 0)
        return;
    // No numbers are known at this point. The event ties the call to its B-channel and board
    // reference, by which Process_L3L4mSETUP_IND finds it again to add them.
    CALL_EVENT e;
    std::memset(&e, 0, sizeof e);
    e.code = VSMI_INCOMING_STARTED;
    e.cref = c;
    e.incoming.bchannel = b;
    e.incoming.stack_cref = m->hdr.l3_ref;
    ProcessCallEvent(&e);
}

void CECC_CAS_R2::Process_L3L4mSETUP_IND(L3_to_L4_struct *m)
{
    const int b = GetLogicalBChannel(static_cast<const L3_to_L4_struct *>(m));
    if (!IsValidBchan(b))
        return;
    // Normally finds the call that the seizure began. A call on B-channel 4 in
    // VSMI_INCOMING_STARTED takes a setup for channel 4; a setup for channel 5 with the same
    // reference is ignored, and so is one for a call that has moved on to, say, VSMI_ACTIVE.
    int32_t c = GetOurCref(m->hdr.l3_ref, ECC_ACTIVE_CALL);
    if (c != 0 && (GetBChannel(c) != b || (GetCallState(c) != VSMI_INCOMING_STARTED && GetCallState(c) != VSMI_IDLE))) {
        // The reference of a call under way elsewhere: taking the message
        // for it would move that call off the B-channel that names it.
        TraceMsg(ECC_TRACE_INTERNAL, m->hdr.l4_ref, m->hdr.l3_ref, b,
                 "Call information for the reference of another call ignored");
        return;
    }
    // A setup without a seizure before it begins the call itself.
    if (c == 0)
        c = GetNewCall();
    if (c == 0)
        return;
    CALL_EVENT e;
    std::memset(&e, 0, sizeof e);
    e.code = VSMI_INCOMING_ALERTING;
    e.cref = c;
    e.incoming.bchannel = b;
    e.incoming.stack_cref = m->hdr.l3_ref;
    // A number with count 0 is not copied and stays empty from the memset; the call is reported
    // either way.
    if (m->setup.calling_count != 0)
        (void)EccL3Copy(EccSetupCalling(m), e.incoming.calling, sizeof e.incoming.calling);
    if (m->setup.called_count != 0)
        (void)EccL3Copy(EccSetupCalled(m), e.incoming.called, sizeof e.incoming.called);
    ProcessCallEvent(&e);
}

void CECC_CAS_R2::Process_L3L4mALERTING(L3_to_L4_struct *m)
{
    bool late = false;
    // For an outgoing call this may be the first message with the board's reference. Storing it
    // lets later messages find the call directly and gives SendAlerting and DropCall a reference
    // to send.
    const int32_t c = FindCall(m, &late);
    if (late)
        SetVSMICref(c, m->hdr.l3_ref);
    if (c == 0)
        return;
    CALL_EVENT e;
    std::memset(&e, 0, sizeof e);
    e.code = VSMI_OUTGOING_ALERTING;
    e.cref = c;
    ProcessCallEvent(&e);
}

void CECC_CAS_R2::Process_L3L4mCONNECT(L3_to_L4_struct *m)
{
    bool late = false;
    const int32_t c = FindCall(m, &late);
    if (late)
        SetVSMICref(c, m->hdr.l3_ref);
    if (c == 0)
        return;
    // The call has been answered, so its running timer must not act on it any more.
    ClearTimer(c);
    CALL_EVENT e;
    std::memset(&e, 0, sizeof e);
    e.code = VSMI_ACTIVE;
    e.cref = c;
    ProcessCallEvent(&e);
}

void CECC_CAS_R2::Process_L3L4mDISCONNECT(L3_to_L4_struct *m)
{
    // Takes the call by the board's reference only, without the fallbacks of FindCall. The
    // clearing is answered with a request of our own, and the idle event waits for the board's
    // CLEAR_REQUEST.
    const int32_t c = GetOurCref(m->hdr.l3_ref, ECC_ACTIVE_CALL);
    if (c == 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to find call record, port %d, module %X", int(port_),
                 module_);
        return;
    }
    ClearTimer(c);
    const int b = GetBChannel(c);
    // When the B-channel has gone out of service, cause 38 replaces the one in the message, so
    // that the call shows the line fault as its reason.
    const uint32_t cause =
        IsValidBchan(b) && GetBChannelState(b) == VSMI_OUT_OF_SERVICE ? kCauseOutOfService : m->clearing.cause;
    SetCauseCode(c, cause, 0, 0);
    // From here on a DropCall by the application returns success without sending another request.
    SetClearing(c);
    L4_to_L3_struct r = NewMessage(L4L3mCLEAR_REQUEST);
    // The request names the call by one reference only: the board's when it is known, otherwise
    // ours.
    if (GetVSMICref(c) != -1)
        r.hdr.l3_ref = static_cast<uint16_t>(GetVSMICref(c));
    else
        r.hdr.l4_ref = static_cast<uint16_t>(c);
    if (!SendVSMIMsg(&r))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send clear request, port %d, module %X", int(port_),
                 module_);
}

void CECC_CAS_R2::Process_L3L4mCLEAR_REQUEST(L3_to_L4_struct *m)
{
    bool late = false;
    const int32_t c = FindCall(m, &late);
    if (late)
        SetVSMICref(c, m->hdr.l3_ref);
    if (c == 0)
        return;
    // The last step of a clearing, whichever side began it: nothing is sent back, and the idle
    // event ends the call with the message's cause, or 38 for a B-channel out of service.
    ClearTimer(c);
    const int b = GetBChannel(c);
    RaiseIdle(c, IsValidBchan(b) && GetBChannelState(b) == VSMI_OUT_OF_SERVICE ? kCauseOutOfService
                                                                                : m->clearing.cause);
}

void CECC_CAS_R2::Process_L3L4mSTATUS_IND(L3_to_L4_struct *m)
{
    EccTrace(ECC_TRACE_L3L4, ECC_TRACE_ERROR, "R2 L3L4mSTATUS_IND port %d, module %X call_status=%02d", int(port_),
             module_, int(m->raw[16]));
    // The status value is only traced; whatever it is, a call that has a board reference is
    // dropped with cause 0. The reference in this message is not stored in the call, unlike in the
    // handlers above.
    bool late = false;
    const int32_t c = FindCall(m, &late);
    if (c == 0)
        return;
    ClearTimer(c);
    if (GetVSMICref(c) != -1) {
        int err = 0;
        (void)DropCall(c, 0, &err);
    }
}

void CECC_CAS_R2::Process_L3L4mERROR(L3_to_L4_struct *m)
{
    EccTrace(ECC_TRACE_L3L4, ECC_TRACE_ERROR,
             "R2 L3L4mERROR port %d, module %X error_code=%02d CurrentCommand=%02d state=0x%04x", int(port_), module_,
             int(m->error.code), int(m->error.data17), unsigned(m->error.data18));
    // Our reference is tried first, then the board's unless it is 0 or 255. A call without a
    // B-channel counts as not found, and an error that leads to no B-channel is handled as one of
    // the port.
    int32_t c = CallOfL4Ref(m->hdr.l4_ref, 0);
    int b = c != 0 ? GetBChannel(c) : -1;
    if (b == -1 && m->hdr.l3_ref != 0 && m->hdr.l3_ref != 255) {
        c = GetOurCref(m->hdr.l3_ref, ECC_ACTIVE_CALL);
        b = c != 0 ? GetBChannel(c) : -1;
    }
    if (b == -1) {
        Process_PortL3L4m(m);
        return;
    }
    // Only these three codes end the call; other errors of a call are left at the trace above.
    const uint8_t code = m->error.code;
    if (code != kErrInvalidBChannel && code != kErrInvalidForState && code != kErrBChannelInUse)
        return;
    // A call in VSMI_IDLE_ON_TIMER is already ending, and one without a board reference is not
    // dropped from here.
    if (GetCallState(c) != VSMI_IDLE_ON_TIMER && GetVSMICref(c) != -1) {
        int err = 0;
        (void)DropCall(c, 0, &err);
    }
}

void CECC_CAS_R2::Process_L3L4mCAS_STATUS(L3_to_L4_struct *m)
{
    const int b = GetLogicalBChannel(static_cast<const L3_to_L4_struct *>(m));
    if (!IsValidBchan(b))
        return;
    // The order of the status values matters: those below in service take this B-channel down, in
    // service brings it back, and higher ones change nothing.
    if (m->status.status < QISDNbcsIN_SERVICE)
        Layer2Fail(b);
    else if (m->status.status == QISDNbcsIN_SERVICE)
        Layer2Recover(b);
}

void CECC_CAS_R2::Process_L3L4mCAS_CHAN_BLOCKED(L3_to_L4_struct *m)
{
    // Blocking concerns this one B-channel, not the port; the channel stays down until an
    // unblocked message or an in-service status brings it back through Layer2Recover.
    const int b = GetLogicalBChannel(static_cast<const L3_to_L4_struct *>(m));
    if (IsValidBchan(b))
        Layer2Fail(b);
}

void CECC_CAS_R2::Process_L3L4mCAS_CHAN_UNBLOCKED(L3_to_L4_struct *m)
{
    const int b = GetLogicalBChannel(static_cast<const L3_to_L4_struct *>(m));
    if (IsValidBchan(b))
        Layer2Recover(b);
}
