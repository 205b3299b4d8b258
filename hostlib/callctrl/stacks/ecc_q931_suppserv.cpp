// Q.931 supplementary services of the board-stack ISDN ports: hold and
// retrieve (Q.932 clause 6 HOLD/RETRIEVE), explicit call transfer (ETSI
// EN 300 369: the link-id request and execute), two-B-channel transfer
// (ANSI T1.643: the D-channel identification and execute), release-link
// transfer (the network's call identity), the NTT active-transfer feature
// elements, the network's ROSE components carried in UNIVERSAL messages and
// the advice of charge (ETSI EN 300 182) of the clearing messages.
//
// Hold states of a call record: 0 none, 1 hold requested, 2 the network's
// HOLD crossed ours, 3 the active call of an NTT change-over, 4 held,
// 5 retrieve requested, 6 the network's RETRIEVE crossed ours, 7 an NTT
// change-over in progress for the held call.
//
// Transfer information between the two legs: a 32-octet identifier area
// then the board reference (i32) of the answering call. The area holds the
// link id (i32, -1 none) on the ETSI variants, a length octet and the
// D-channel identification on two-B-channel transfer, the network call
// identity on release-link transfer.
#include <cstdio>
#include <cstring>

#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_q931.h"
#include "ecc_trace.h"

namespace {

// HoldAllowed tests these values as a numeric range and the codec receives them as plain integers,
// so neither the numbers nor their order can change here alone.
constexpr TransferVariant kEtsiExp = 1, kEtsiImp = 2, kDpnss = 3, kNtt = 4, kNttMp = 5, kTbct = 6, kRlt = 7,
                          kHookflash = 8;

// Q.931 message types the codec reports and takes.
enum : int {
    // The values are the Q.931 message type octets written in decimal: HOLD is 0x24, so 36, and
    // FACILITY is 0x62, so 98. They serve both ways, as the kind given to SendSuppServ and as the
    // type the decoder returns.
    kMtProceeding = 2,
    kMtConnect = 7,
    kMtHold = 36,
    kMtHoldAck = 40,
    kMtHoldReject = 48,
    kMtRetrieve = 49,
    kMtRetrieveAck = 51,
    kMtRetrieveReject = 55,
    kMtFacility = 98,
    kMtNotify = 110,
    kMtInformation = 123,
    kMtStatus = 125,
};

// Application requests whose failures are reported (COMMAND_ERROR).
constexpr uint32_t kReqHold = 10, kReqRetrieve = 11, kReqTransfer = 12;

// These are the ROSE component tags 0xA1 to 0xA4 as ProcessComponent sees them in decoded
// elements.
constexpr uint32_t kInvoke = 161, kReturnResult = 162, kReturnError = 163, kReject = 164;
// Component types for coding are kept apart from the decoded ones because reject differs: it is
// received as 164 but handed to the codec as 65537. Return result is 162 both ways.
constexpr uint32_t kCodeReturnResult = 162, kCodeReject = 65537;
// Feature activation is the element we send in SendNttFeature; feature indication is the network's
// answer, the only element ProcessNttInfo acts on.
constexpr uint8_t kIeFacility = 0x1C, kIeFeatureActivation = 0x38, kIeFeatureIndication = 0x39;

// Octets 0 to 31 belong to the identifier, so whatever is stored there must end before octet 32.
// The longest D-channel identification, one length octet plus 31 data octets, fills the area
// exactly.
constexpr size_t kInfoBoardRef = 32;
constexpr uint32_t kU8 = ECCTYPE_U8;

// True for variants 1 to 6 and 8. Release-link transfer (7) and any value outside 1 to 8, such as
// 0, make SendHold and SendRetrieve return false before anything is sent.
bool HoldAllowed(TransferVariant v) { return v >= kEtsiExp && v <= kHookflash && v != kRlt; }
bool Ntt(TransferVariant v) { return v == kNtt || v == kNttMp; }

// The reference is copied octet by octet, because the data area is plain octets and gives no
// promise of alignment for a 32-bit read.
int32_t InfoBoardRef(const transfer_info *info) {
    int32_t r;
    std::memcpy(&r, info->data + kInfoBoardRef, sizeof r);
    return r;
}

void SetInfoBoardRef(transfer_info *info, int32_t ref) { std::memcpy(info->data + kInfoBoardRef, &ref, sizeof ref); }

// One element, ready for the codec.
SuppServComponent &OneElement(SuppServMessage *msg) {
    // Zeroing the whole message means each sender sets only the fields its operation needs; the
    // others, the invoke id and data length among them, go to the codec as zero.
    std::memset(msg, 0, sizeof *msg);
    msg->element_count = 1;
    return msg->elements[0];
}

}  // namespace

// ---- Sending -----------------------------------------------------------------------------------------

bool CECC_Q931::SendSuppServ(int kind, SuppServMessage *request, int32_t cref) {
    L4_to_L3_struct m;
    // A null request codes a message without components, as HOLD, RETRIEVE and their acknowledges
    // use. The transfer variant goes along because the coding depends on it.
    const int rc = smi_CodeSuppServ(kind, request, &m, static_cast<int>(GetTransferVariant()));
    if (rc != 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Error(%d) coding supplementary service message %d on port %d, module %X tvariance = %d", rc, kind,
                 int(port_), module_, int(GetTransferVariant()));
        return false;
    }
    // The addressing is written after coding, so that it stands whatever the codec put in the
    // header. The call's board reference is cut to the 16 bits of the header field.
    m.hdr.interface_id = interface_id_;
    m.hdr.l3_ref = static_cast<uint16_t>(GetVSMICref(cref));
    return SendVSMIMsg(&m);
}

bool CECC_Q931::SendHold(int32_t cref, int)
{
    // The hold state moves to 1 only when the message went out, so a failed send leaves the call
    // as it was. The answer arrives later, in Process_L3L4mUNIVERSAL or, for the NTT variants,
    // finally in ProcessNttInfo.
    const TransferVariant v = GetTransferVariant();
    if (!HoldAllowed(v))
        return false;
    const bool ok = Ntt(v) ? SendActiveTransfer(cref) : SendSuppServ(kMtHold, nullptr, cref);
    if (ok)
        SetHoldState(cref, 1);
    return ok;
}

bool CECC_Q931::SendRetrieve(int32_t cref, int bchannel)
{
    // Three paths: a plain RETRIEVE; on NTT with another call active on the B-channel, a
    // change-over that swaps the two; on NTT without one, the same feature 55 that requested the
    // hold. The last is told from a hold request only by the hold state, 5 instead of 1.
    const TransferVariant v = GetTransferVariant();
    if (!HoldAllowed(v))
        return false;
    if (!Ntt(v)) {
        if (!SendSuppServ(kMtRetrieve, nullptr, cref))
            return false;
        SetHoldState(cref, 5);
        return true;
    }
    const int32_t active = GetOurCrefFromBChannel(bchannel, ECC_ACTIVE_CALL);
    if (active != 0) {
        // The change-over is requested on the active call, not on the one being retrieved, so the
        // request id is also kept in the active call. Both states change only after a successful
        // send: the active call goes to 3 and the held one from 4 to 7. ProcessComponent undoes
        // the pair when the network refuses.
        if (!SendChangeOverForActiveTransfer(active))
            return false;
        SetHoldState(active, 3);
        SetHoldState(cref, 7);
        return true;
    }
    if (!SendActiveTransfer(cref))
        return false;
    SetHoldState(cref, 5);
    return true;
}

bool CECC_Q931::SendHoldAcknowledge(int32_t cref, int) { return SendSuppServ(kMtHoldAck, nullptr, cref); }

bool CECC_Q931::SendRetrieveAcknowledge(int32_t cref, int) { return SendSuppServ(kMtRetrieveAck, nullptr, cref); }

bool CECC_Q931::SendNttFeature(int32_t cref, int64_t feature)
{
    SuppServMessage msg;
    SuppServComponent &e = OneElement(&msg);
    e.ie_id = kIeFeatureActivation;
    e.value1 = feature;
    // The second value is the board's number for the B-channel, not the host's, hence the
    // conversion.
    e.value2 = GetVSMIBChannel(GetBChannel(cref));
    if (!SendSuppServ(kMtInformation, &msg, cref))
        return false;
    // The invoke id is read back from the element after sending, since it was zero on entry. It is
    // what ProcessComponent compares with the network's answer, and the next request on this call
    // replaces it.
    SetRequestID(cref, static_cast<int32_t>(e.invoke_id));
    return true;
}

bool CECC_Q931::SendLinkIdRequest(int32_t cref)
{
    SuppServMessage msg;
    SuppServComponent &e = OneElement(&msg);
    e.ie_id = kIeFacility;
    e.component_type = kInvoke;
    // Operation 93 asks the network for the call's link id. The result comes back as a return
    // result of the same operation, where ProcessComponent passes the id on to the requesting leg.
    e.operation = 93;
    if (!SendSuppServ(kMtFacility, &msg, cref))
        return false;
    SetRequestID(cref, static_cast<int32_t>(e.invoke_id));
    return true;
}

bool CECC_Q931::SendDChannelIdRequest(int32_t cref)
{
    SuppServMessage msg;
    SuppServComponent &e = OneElement(&msg);
    e.ie_id = kIeFacility;
    e.component_type = kInvoke;
    // Operation 8199 asks the network for the D-channel identification. ProcessComponent forwards
    // the returned octets with SendTransferInfo, and SendExecute then puts them into the execute
    // of the other leg.
    e.operation = 8199;
    if (!SendSuppServ(kMtFacility, &msg, cref))
        return false;
    SetRequestID(cref, static_cast<int32_t>(e.invoke_id));
    return true;
}

bool CECC_Q931::SendDChannelIdReturnResult(int32_t cref, int64_t invoke_id)
{
    SuppServMessage msg;
    SuppServComponent &e = OneElement(&msg);
    e.ie_id = kIeFacility;
    e.component_type = kCodeReturnResult;
    e.operation = 8199;
    // The network's own invoke id is echoed so that it can match the result to its request.
    // Nothing is stored with SetRequestID, as no answer is awaited.
    e.invoke_id = invoke_id;
    // "MmmSpp" and its terminating zero.
    const int n = std::snprintf(reinterpret_cast<char *>(e.data), 32, "M%02uS%02u", unsigned(module_ % 100),
                                unsigned(port_ % 100));
    // Module 3, port 12 gives "M03S12": n is 6 and the data length 7. The remainders by 100 hold
    // each number to two digits, so the length stays the same for every port.
    e.data_len = static_cast<uint8_t>(n + 1);
    return SendSuppServ(kMtFacility, &msg, cref);
}

bool CECC_Q931::SendSubAddressTransfer(int32_t cref)
{
    const TransferVariant v = GetTransferVariant();
    if (v != kEtsiExp && v != kEtsiImp)
        return false;
    SuppServMessage msg;
    SuppServComponent &e = OneElement(&msg);
    e.ie_id = kIeFacility;
    e.component_type = kInvoke;
    e.operation = 92;
    const call_info *ci = GetCallInfo(cref);
    if (ci != nullptr) {
        // The bound of 200 keeps the length within the 8-bit data length and stops the scan if the
        // number is not terminated. The terminating zero is not sent. Without call information the
        // request goes out with no data.
        const size_t n = strnlen(ci->calling, 200);
        std::memcpy(e.data, ci->calling, n);
        e.data_len = static_cast<uint8_t>(n);
    }
    return SendSuppServ(kMtFacility, &msg, cref);
}

bool CECC_Q931::SendRejectComponent(int32_t cref, int64_t invoke_id, uint32_t problem)
{
    // Only the ETSI and two-B-channel variants send rejects. On the others this returns false with
    // nothing sent, and the callers in ProcessComponent ignore that result.
    const TransferVariant v = GetTransferVariant();
    if (v != kEtsiExp && v != kEtsiImp && v != kTbct)
        return false;
    SuppServMessage msg;
    SuppServComponent &e = OneElement(&msg);
    e.ie_id = kIeFacility;
    e.component_type = kCodeReject;
    e.operation = problem;
    e.invoke_id = invoke_id;
    return SendSuppServ(kMtFacility, &msg, cref);
}

// ---- Explicit call transfer ---------------------------------------------------------------------------

bool CECC_Q931::SendCompleteTransfer(int32_t cref, const channel_info *other)
{
    if (other == nullptr)
        return false;
    // The other leg is recorded before the variant checks, so it stays recorded even when this
    // returns false below.
    SetTransferChannel(cref, other);
    const TransferVariant v = GetTransferVariant();
    // The implicit ETSI transfer joins two calls of one port, so with fewer than two there is
    // nothing to join.
    if (v == kEtsiImp && GetNumCalls() < 2)
        return false;
    if (v != kEtsiExp && v != kEtsiImp && !Ntt(v) && v != kTbct && v != kRlt)
        return false;
    int err = 0;
    // True means only that the request for the other leg's identification was accepted. The
    // execute is sent later, from ProcessTransferInfo, once that identification arrives.
    return RequestTransferInfo(cref, &err) && err == 0;
}

bool CECC_Q931::ProcessTransferInfoRequest(const channel_info *requester, channel_info *target, int *err)
{
    *err = 0;
    // Runs for the leg that must supply its identification. Variants that know it already answer
    // at once through SendTransferInfo; the others ask the network first, and a true return then
    // means only that the question was sent. Error 5 reports an unusable target, error 3 an
    // unknown variant or a failed send.
    const TransferVariant v = GetTransferVariant();
    const bool same_port = requester->module == target->module && requester->port == target->port;
    // Both legs must be on the same port, except for two-B-channel transfer, whose D-channel
    // identification tells the network which interface the other call is on.
    if (!same_port && v != kTbct) {
        *err = 5;
        return false;
    }
    // The active call on the B-channel is preferred, and a held one is taken only when none is
    // active. The reference found is written back into the target for the caller.
    int32_t t = GetOurCrefFromBChannel(target->bchannel, ECC_ACTIVE_CALL);
    if (t == 0)
        t = GetOurCrefFromBChannel(target->bchannel, ECC_HELD_CALL);
    if (t == 0) {
        *err = 5;
        return false;
    }
    target->cref = t;
    SetTransferChannel(t, requester);
    bool sent = false;
    switch (v) {
    case kEtsiExp:
        sent = SendLinkIdRequest(t);
        break;
    case kEtsiImp:
        // With exactly two calls no link id is needed: -1 is sent back at once and SendExecute
        // turns it into operation 6. With three calls, say, the port asks for a link id instead,
        // and the execute becomes operation 90 with that id.
        if (GetNumCalls() == 2) {
            transfer_info info;
            std::memset(&info, 0, sizeof info);
            const int32_t none = -1;
            std::memcpy(info.data, &none, sizeof none);
            SetInfoBoardRef(&info, GetVSMICref(t));
            return SendTransferInfo(t, &info, 0, err);
        }
        sent = SendLinkIdRequest(t);
        break;
    case kNtt:
    case kNttMp:
        // The NTT variants have no separate execute, since SendExecute refuses them; the feature
        // request is the transfer step.
        sent = SendActiveTransfer(t);
        break;
    case kTbct:
        sent = SendDChannelIdRequest(t);
        break;
    case kRlt: {
        transfer_info info;
        std::memset(&info, 0, sizeof info);
        // The identity is cleared first, so that a call for which none is filled in shows a zero
        // first octet. The requester then gets status 6 instead of 0 and its ProcessTransferInfo
        // reports the failure.
        QISDN_CALL_ID id;
        std::memset(&id, 0, sizeof id);
        (void)GetCallIdStr(t, &id);
        std::memcpy(info.data, &id, sizeof id);
        // The board reference is written after the identity, which must fit in the 32 octets
        // before it.
        SetInfoBoardRef(&info, GetVSMICref(t));
        return SendTransferInfo(t, &info, id.bytes[0] == 0 ? 6 : 0, err);
    }
    default:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unknown transfer variant %d, port %d, module %X", int(v),
                 int(port_), module_);
        *err = 3;
        return false;
    }
    if (!sent) {
        *err = 3;
        return false;
    }
    return true;
}

bool CECC_Q931::ProcessTransferInfo(int32_t cref, const transfer_info *info, uint32_t status, int *err)
{
    *err = 0;
    const int b = GetBChannel(cref);
    // Each path returns true with a zero error: the answer counts as handled, and failures reach
    // the application through SendEccError instead. A non-zero status from the other leg is passed
    // on unchanged.
    if (status != 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to process transfer info, status %d , port %d, module %X",
                 int(status), int(port_), module_);
        SendEccError(b, kReqTransfer, static_cast<int>(status));
        return true;
    }
    if (SendExecute(cref, info)) {
        // Set only after the execute went out, so a failed send leaves no call waiting for a
        // completion.
        SetWaitForTransferComplete(cref, true);
        return true;
    }
    EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send transfer complete, port %d, module %X", int(port_),
             module_);
    SendEccError(b, kReqTransfer, 3);
    return true;
}

bool CECC_Q931::SendExecute(int32_t cref, const transfer_info *info)
{
    // Sent on the requesting call, while the info describes the other one. Every variant but
    // release-link goes through the codec and records the invoke id, so that the network's answer
    // can be matched.
    const TransferVariant v = GetTransferVariant();
    SuppServMessage msg;
    SuppServComponent &e = OneElement(&msg);
    e.ie_id = kIeFacility;
    e.component_type = kInvoke;
    switch (v) {
    case kEtsiExp:
    case kEtsiImp: {
        int32_t link;
        std::memcpy(&link, info->data, sizeof link);
        // A link id of 12 gives operation 90 with value 12; -1, meaning no link id, gives
        // operation 6.
        e.operation = link == -1 ? 6 : 90;
        e.value1 = link;
        break;
    }
    case kTbct:
        e.operation = 8195;
        // The other call is named by the low 16 bits of its board reference, the width
        // SendSuppServ also uses for the header.
        e.value1 = InfoBoardRef(info) & 0xFFFF;
        // The first octet is the length. A 7 there copies octets 1 to 7, and anything above 31 is
        // cut to 31 so that the copy cannot run into the board reference at octet 32.
        e.data_len = info->data[0] < 31 ? info->data[0] : 31;
        std::memcpy(e.data, info->data + 1, e.data_len);
        break;
    case kRlt: {
        // Release-link transfer uses the board's own facility request, not a coded component, so
        // it returns here without touching the request id.
        L4_to_L3_struct m = NewMessage(L4L3mFACILITY_REQUEST, 0, GetVSMICref(cref));
        std::memcpy(&m.facility.call_id, info->data, sizeof m.facility.call_id);
        return SendVSMIMsg(&m);
    }
    default:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to determine the transfer variant %d,  port %d, module %X",
                 int(v), int(port_), module_);
        return false;
    }
    if (!SendSuppServ(kMtFacility, &msg, cref))
        return false;
    SetRequestID(cref, static_cast<int32_t>(e.invoke_id));
    return true;
}

// ---- Received -------------------------------------------------------------------------------------

int32_t CECC_Q931::SuppServCall(const L3_to_L4_struct *m, const char *what)
{
    // A zero reference is not looked up, because it names no call. The held lookup is needed since
    // the answer to a RETRIEVE, for instance, concerns a call that is no longer active.
    const int32_t l3 = m->hdr.l3_ref;
    int32_t c = l3 != 0 ? GetOurCref(l3, ECC_ACTIVE_CALL) : 0;
    if (c == 0 && l3 != 0)
        c = GetOurCref(l3, ECC_HELD_CALL);
    if (c == 0)
        TraceMsg(ECC_TRACE_INTERNAL, m->hdr.l4_ref, m->hdr.l3_ref, -1, "%s for no call dropped", what);
    return c;
}

void CECC_Q931::RaiseHoldEvent(int bchannel, bool retrieved)
{
    // Callers change the hold state before raising the event. A failure to build or send it is
    // only traced and the new state stays. Only the retrieved event carries the B-channel state.
    EccCmd c(TOVK_VERB_EVENT, retrieved ? ECCEV_CALL_RETRIEVED : ECCEV_CALL_ON_HOLD);
    if (retrieved)
        c.Int(ECCTAG_BCHANNEL_STATE, kU8, uint32_t(GetBChannelState(bchannel)));
    if (!c.ok() || !SendEccEvent(bchannel, c.pa()))
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to send %s, port %d, module %X",
                 retrieved ? "CALL_RETRIEVED" : "CALL_ON_HOLD", int(port_), module_);
}

void CECC_Q931::Process_L3L4mUNIVERSAL(L3_to_L4_struct *m)
{
    const int32_t c = SuppServCall(m, "L3L4mUNIVERSAL");
    if (c == 0)
        return;
    // Hold and retrieve messages drive the call's hold state; FACILITY components go one by one to
    // ProcessComponent. An ordinary hold runs 0, 1 on our HOLD, then 4 with the event on the
    // acknowledge; a retrieve runs 4, 5, then 0.
    const int b = GetBChannel(c);
    SuppServMessage rec;
    std::memset(&rec, 0, sizeof rec);
    int type = 0;
    const int rc = smi_DecodeSuppServ(&type, &rec, m, static_cast<int>(GetTransferVariant()));
    if (rc != 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Error(%d) decoding message L3L4mUNIVERSAL on port %d, module %X tvariance = %d", rc, int(port_),
                 module_, int(GetTransferVariant()));
        return;
    }
    // Read once before the switch, so the cases below decide on the state before this message.
    const int32_t hold = GetHoldState(c);
    switch (type) {
    case kMtHold:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                 "Received MT_DL_HOLD on port %d, module %X, our_ref %d, HoldState %d", int(port_), module_, int(c),
                 int(hold));
        (void)SendHoldAcknowledge(c, b);
        // If our own HOLD is still open (1), the state becomes 2 and the event waits for the
        // acknowledge or, on NTT, for the feature indication. From any other state the call is
        // held at once.
        SetHoldState(c, hold == 1 ? 2 : 4);
        break;
    case kMtHoldAck:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received MT_DL_HOLD_ACK on port %d, module %X", int(port_),
                 module_);
        SetHoldState(c, 4);
        RaiseHoldEvent(b, false);
        break;
    case kMtHoldReject:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received MT_DL_HOLD_REJ on port %d, module %X", int(port_),
                 module_);
        // The hold did not happen, so the call returns to 0 and the application gets error 6 for
        // its hold request.
        SetHoldState(c, 0);
        SendEccError(b, kReqHold, 6);
        break;
    case kMtRetrieve:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                 "Received MT_DL_RETRIEVE on port %d, module %X, our_ref %d, HoldState %d", int(port_), module_,
                 int(c), int(hold));
        (void)SendRetrieveAcknowledge(c, b);
        // If our RETRIEVE is still open (5), the event waits for the acknowledge or the NTT
        // indication. From any other state, a held call (4) for example, the network's message
        // completes the retrieve by itself.
        if (hold == 5) {
            SetHoldState(c, 6);
        } else {
            SetHoldState(c, 0);
            RaiseHoldEvent(b, true);
        }
        break;
    case kMtRetrieveAck:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received MT_DL_RETRIEVE_ACK on port %d, module %X",
                 int(port_), module_);
        SetHoldState(c, 0);
        RaiseHoldEvent(b, true);
        break;
    case kMtRetrieveReject:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received MT_DL_RETRIEVE_REJ on port %d, module %X",
                 int(port_), module_);
        // A refused retrieve leaves the call held, so the state goes back to 4 and not to 0.
        SetHoldState(c, 4);
        SendEccError(b, kReqRetrieve, 6);
        break;
    case kMtFacility:
        // The element count comes from the decoded message, so the loop is also bounded by the
        // size of the array.
        for (uint32_t i = 0; i < rec.element_count && i < SUPPSERV_MAX_ELEMENTS; ++i)
            ProcessComponent(c, b, rec.elements[i]);
        break;
    case kMtNotify:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received Remote hold/retrieve on port %d, module %X, bchannel = %d",
                 int(port_), module_, b);
        break;
    default:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "received unprocessed cmd 0x%x on port %d, module %X, bchan %d",
                 unsigned(type), int(port_), module_, b);
        break;
    }
}

void CECC_Q931::ProcessComponent(int32_t c, int b, const SuppServComponent &e)
{
    // The id of the last request sent on this call. Return results and return errors must carry
    // it; one that answers an older request is rejected and changes no state.
    const int32_t request_id = GetRequestID(c);
    switch (e.component_type) {
    case kInvoke:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received COMPONENT_INVOKE for cmd %d on port %d, module %X",
                 int(e.operation), int(port_), module_);
        switch (e.operation) {
        case 91:
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Unable to handle ECT_REQUESTSUBADDRESS on port %d, module %X",
                     int(port_), module_);
            break;
        case 94:
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Unable to handle ECT_ECTINFORM on port %d, module %X",
                     int(port_), module_);
            break;
        case 92: {
            call_info *ci = GetCallInfo(c);
            if (ci != nullptr) {
                // The data carries a length and no terminating zero, so it is cut to leave room
                // for one in the call's redirecting field.
                const size_t n = e.data_len < kText - 1 ? e.data_len : kText - 1;
                std::memcpy(ci->redirecting, e.data, n);
                ci->redirecting[n] = '\0';
            }
            break;
        }
        case 93:
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to handle ECT_ECTLINKIDREQUEST on port %d, module %X",
                     int(port_), module_);
            break;
        case 95:
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to handle ECT_ECTLOOPTEST on port %d, module %X",
                     int(port_), module_);
            break;
        case 8195:
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received ECT_TBCT_ECTEXECUTE on port %d, module %X",
                     int(port_), module_);
            (void)SendRejectComponent(c, e.invoke_id, 130);
            break;
        case 8196:
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                     "Received ECT_TRANSFERS(active %d, available = %d) on port %d, module %X", int(e.value1),
                     int(e.value2), int(port_), module_);
            break;
        case 8199:
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received ECT_D_CHANN_REQUEST on port %d, module %X",
                     int(port_), module_);
            (void)SendDChannelIdReturnResult(c, e.invoke_id);
            break;
        default:
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                     "Unable to handle facility command(0x%x) on port %d, module %X, bchan %d", unsigned(e.operation),
                     int(port_), module_, b);
            break;
        }
        break;
    case kReturnResult: {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                 "Received COMPONENT_RETURN_RESULT for cmd %d on port %d, module %X", int(e.operation), int(port_),
                 module_);
        if (e.invoke_id != request_id) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Rejecting Component due to invoke_id(%d) != request_id(%d)",
                     int(e.invoke_id), int(request_id));
            (void)SendRejectComponent(c, e.invoke_id, 130);
            break;
        }
        transfer_info info;
        std::memset(&info, 0, sizeof info);
        int err = 0;
        if (e.operation == 93) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received ECT_ECTLINKIDREQUEST id %d on port %d, module %X",
                     int(e.value1), int(port_), module_);
            const int32_t link = static_cast<int32_t>(e.value1);
            // The link id goes into the first four octets and our board reference to octet 32, the
            // layout SendExecute reads on the other leg.
            std::memcpy(info.data, &link, sizeof link);
            SetInfoBoardRef(&info, GetVSMICref(c));
            if (!SendTransferInfo(c, &info, 0, &err) || err != 0)
                EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to get linkID requester. error %d", err);
        } else if (e.operation == 8195) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received ECT_TBCT_ECTEXECUTE on port %d, module %X",
                     int(port_), module_);
        } else if (e.operation == 8199) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received ECT_D_CHANN_REQUEST on port %d, module %X",
                     int(port_), module_);
            // Stored as a length octet followed by at most 31 data octets. A 40-octet
            // identification is cut to 31, which ends at octet 31, just before the board
            // reference.
            const uint8_t n = e.data_len < 31 ? e.data_len : 31;
            info.data[0] = n;
            std::memcpy(info.data + 1, e.data, n);
            SetInfoBoardRef(&info, GetVSMICref(c));
            if (!SendTransferInfo(c, &info, 0, &err) || err != 0)
                EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, "Unable to get D-Channel requester. error %d", err);
        } else {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received unhandled facility cmd %d on port %d, module %X",
                     int(e.operation), int(port_), module_);
        }
        break;
    }
    case kReturnError:
    case kReject: {
        const bool error = e.component_type == kReturnError;
        if (error) {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received COMPONENT_RETURN_ERROR %d on port %d, module %X",
                     int(e.value1), int(port_), module_);
            if (e.invoke_id != request_id) {
                EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                         "Rejecting Component due to invoke_id(%d) != request_id(%d)", int(e.invoke_id),
                         int(request_id));
                (void)SendRejectComponent(c, e.invoke_id, 131);
                break;
            }
        } else {
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received COMPONENT_REJECT for cmd %d on port %d, module %X",
                     int(e.operation), int(port_), module_);
        }
        // The component does not name the failed request, so the hold state tells: 1 or 2 means a
        // hold, 5 or 6 a retrieve, 7 a change-over. In the remaining states the failure is
        // reported against the transfer.
        const int32_t hold = GetHoldState(c);
        if (hold == 1 || hold == 2) {
            // A failed hold returns the call to 0, while a failed retrieve below returns it to 4,
            // in each case the state before the request.
            SetHoldState(c, 0);
            SendEccError(b, kReqHold, 7);
        } else if (hold == 5 || hold == 6) {
            SetHoldState(c, 4);
            SendEccError(b, kReqRetrieve, 7);
        } else if (hold == 7) {
            // An NTT change-over that failed: the active call stays, the held one stays held.
            const int32_t active = GetOurCrefFromBChannel(b, ECC_ACTIVE_CALL);
            // Both calls of a change-over share the B-channel, so each is found through it by its
            // active or held role, whichever of them the component came in on.
            const int32_t held = GetOurCrefFromBChannel(b, ECC_HELD_CALL);
            if (active != 0)
                SetHoldState(active, 0);
            if (held != 0)
                SetHoldState(held, 4);
            SendEccError(b, kReqRetrieve, error ? 6 : 7);
        } else {
            if (error)
                SetWaitForTransferComplete(c, false);
            SendEccError(b, kReqTransfer, 7);
        }
        break;
    }
    default:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                 "Unable to handle facility component(0x%x) on port %d, module %X, bchan %d", unsigned(e.component_type),
                 int(port_), module_, b);
        break;
    }
}

// The NTT network's INFO: call proceeding, connect, the feature
// indications of the active transfer and its change-over, status.
void CECC_Q931::ProcessNttInfo(L3_to_L4_struct *m)
{
    const int32_t c = SuppServCall(m, "L3L4mINFO");
    if (c == 0)
        return;
    // On NTT a hold completes here: feature 55 is sent (state 1), the network's HOLD arrives (2),
    // then the feature indication with 55 makes it 4 and raises the event. A retrieve runs 5, 6
    // and 0 the same way.
    const int b = GetBChannel(c);
    SuppServMessage rec;
    std::memset(&rec, 0, sizeof rec);
    int type = 0;
    const int rc = smi_DecodeSuppServ(&type, &rec, m, static_cast<int>(GetTransferVariant()));
    if (rc != 0) {
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR,
                 "Error(%d) decoding message L3L4mUNIVERSAL on port %d, module %X tvariance = %d", rc, int(port_),
                 module_, int(GetTransferVariant()));
        return;
    }
    switch (type) {
    case kMtProceeding:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received MT_DL_CALL_PROCEEDING on port %d, module %X",
                 int(port_), module_);
        break;
    case kMtConnect:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received MT_DL_CONNECT on port %d, module %X", int(port_),
                 module_);
        break;
    case kMtInformation:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received MT_DL_INFORMATION on port %d, module %X",
                 int(port_), module_);
        for (uint32_t i = 0; i < rec.element_count && i < SUPPSERV_MAX_ELEMENTS; ++i) {
            const SuppServComponent &e = rec.elements[i];
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE,
                     "Received ie id %d, ie data %d, ie data1 %d, our_ref %d, HoldState %d", int(e.ie_id),
                     int(e.value1), int(e.value2), int(c), int(GetHoldState(c)));
            if (e.ie_id != kIeFeatureIndication)
                continue;
            if (e.value1 == 55) {
                if (GetHoldState(c) == 2) {
                    // After this the state is 4, so the test for 6 that follows cannot match as
                    // well and one indication raises one event.
                    SetHoldState(c, 4);
                    RaiseHoldEvent(b, false);
                }
                if (GetHoldState(c) == 6) {
                    SetHoldState(c, 0);
                    RaiseHoldEvent(b, true);
                }
            } else if (e.value1 == 59 && GetHoldState(c) == 6) {
                SetHoldState(c, 0);
                RaiseHoldEvent(b, true);
            }
        }
        break;
    case kMtStatus:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received MT_DL_STATUS on port %d, module %X", int(port_),
                 module_);
        for (uint32_t i = 0; i < rec.element_count && i < SUPPSERV_MAX_ELEMENTS; ++i)
            EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "Received ie id %d, ie data %d, ie data1 %d",
                     int(rec.elements[i].ie_id), int(rec.elements[i].value1), int(rec.elements[i].value2));
        break;
    default:
        EccTrace(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, "received unprocessed cmd 0x%x on port %d, module %X, bchan %d",
                 unsigned(type), int(port_), module_, b);
        break;
    }
}

// ---- Advice of charge ------------------------------------------------------------------------------

void CECC_Q931::ParseAOCEInfo(const L3_to_L4_struct *m, AOC_INFO *aoc)
{
    // Cleared first, so a message that fails to decode or has no charge operation yields zeros.
    // With several charge elements, the later ones overwrite what the earlier ones set.
    std::memset(aoc, 0, sizeof *aoc);
    SuppServMessage rec;
    std::memset(&rec, 0, sizeof rec);
    int type = 0;
    if (smi_DecodeSuppServ(&type, &rec, m, static_cast<int>(GetTransferVariant())) != 0)
        return;
    for (uint32_t i = 0; i < rec.element_count && i < SUPPSERV_MAX_ELEMENTS; ++i) {
        const SuppServComponent &e = rec.elements[i];
        const uint8_t *d = e.data;
        switch (e.operation) {
        case 26:
            aoc->type = 0;
            break;
        case 33:
        case 35:
            // Type 3 is a currency charge, which stands alone when the argument has another form
            // than 6. With form 6, a non-zero octet 20 changes it to type 1 and becomes the
            // charge.
            aoc->type = 3;
            if (e.arg_form == 6) {
                aoc->charge = d[20];
                if (d[20] != 0) {
                    aoc->type = 1;
                } else {
                    int16_t amount;
                    // With octet 20 zero, an amount of 250 at octets 18 and 19 and a 2 in octet 21
                    // give type 3, charge 250, multiplier 2. A multiplier code above 6 is not
                    // taken over.
                    std::memcpy(&amount, d + 18, sizeof amount);
                    aoc->charge = amount;
                    if (d[21] <= 6)
                        aoc->currency_multiplier = d[21];
                }
            }
            break;
        case 34:
        case 36:
            // The unit form works like the currency one at other offsets: octet 8 non-zero gives
            // type 1, otherwise the 16-bit count at octet 10 is the charge. Five units give type
            // 2, charge 5.
            aoc->type = 2;
            if (e.arg_form == 6) {
                aoc->charge = d[8];
                if (d[8] != 0) {
                    aoc->type = 1;
                } else {
                    uint16_t units;
                    std::memcpy(&units, d + 10, sizeof units);
                    aoc->charge = units;
                }
            }
            break;
        default:
            break;
        }
    }
}
