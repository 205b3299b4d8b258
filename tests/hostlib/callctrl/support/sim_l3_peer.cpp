/*
 * Scripts both ends of a signalling exchange: a port whose call hooks log each request and return
 * preset results, and a peer that answers the port's outgoing messages. A message the port sends
 * reaches the peer's OnSend, which records it and may queue an answer. Nothing comes back until
 * the test calls Pump, which feeds the queue into the port's Process_L3L4m. MakeTestPort builds an
 * initialised port, and a peer is then attached to it. The peer holds the port's hook until its
 * destructor clears it, so the port must outlive the peer.
 */
#include "sim_l3_peer.h"

#include <cstring>

int EccTestPort::next_bchannels = 30;

bool EccTestPort::MakeCall(int32_t *, int, const char *, const char *, uint8_t, uint8_t, bool, bool, int32_t,
                           int32_t, int32_t, const uint8_t *, int *, const NAME_INFO *, uint8_t, uint8_t, uint8_t,
                           uint8_t, uint32_t)
{
    return false;  // MakeCallEx answers
}

bool EccTestPort::MakeCallEx(int32_t *cref, int bchannel, const char *called, const char *, uint8_t, uint8_t, bool,
                             bool, int32_t call_type, int32_t, int32_t, const uint8_t *, int *err, const NAME_INFO *,
                             uint8_t, uint8_t, uint8_t, uint8_t, uint32_t, uint8_t, int32_t, int32_t, uint32_t,
                             uint8_t)
{
    // Logged before the outcome is decided, so a refused call also appears in the list. A null
    // number leaves the entry ending in a space, as in "MakeCall 3 ".
    calls.push_back("MakeCall " + std::to_string(bchannel) + " " + (called != nullptr ? called : ""));
    last_call_type = call_type;
    last_called = called != nullptr ? called : "";
    if (!make_ok) {
        // With hook_err at 0 the caller's err is left untouched, which lets a test see the default
        // that the caller set beforehand.
        if (hook_err != 0 && err != nullptr)
            *err = hook_err;
        return false;
    }
    // The protocol's part: a record for the new call, outgoing started.
    const int32_t c = GetNewCall();
    // Running out of call records also fails the call, but without writing err, even when hook_err
    // is set.
    if (c == 0)
        return false;
    BindCall(c, bchannel);
    SetCallState(c, VSMI_OUTGOING_STARTED);
    if (cref != nullptr)
        *cref = c;
    return true;
}

bool EccTestPort::DropCall(int32_t cref, uint32_t cause, int *err)
{
    calls.push_back("DropCall " + std::to_string(cause));
    (void)cref;
    if (!drop_ok && hook_err != 0 && err != nullptr)
        *err = hook_err;
    return drop_ok;
}

bool EccTestPort::AnswerCall(int32_t, int, uint32_t answer, int *err, const NAME_INFO *, const CONNECTED_NUM *)
{
    calls.push_back("AnswerCall " + std::to_string(answer));
    if (!answer_ok && hook_err != 0 && err != nullptr)
        *err = hook_err;
    return answer_ok;
}

bool EccTestPort::SendAlerting(int32_t, int board_bchannel)
{
    calls.push_back("SendAlerting " + std::to_string(board_bchannel));
    return alert_ok;
}

bool EccTestPort::SendHold(int32_t cref, int)
{
    calls.push_back("SendHold " + std::to_string(cref));
    return hold_ok;
}

bool EccTestPort::SendRetrieve(int32_t cref, int)
{
    calls.push_back("SendRetrieve " + std::to_string(cref));
    return retrieve_ok;
}

bool EccTestPort::SendCompleteTransfer(int32_t cref, const channel_info *other)
{
    calls.push_back("SendCompleteTransfer " + std::to_string(cref));
    // A null leg keeps the one recorded by an earlier transfer or diversion.
    if (other != nullptr)
        last_leg = *other;
    return transfer_ok;
}

bool EccTestPort::SendDivertCall(int32_t cref, int, const channel_info *other)
{
    calls.push_back("SendDivertCall " + std::to_string(cref));
    if (other != nullptr)
        last_leg = *other;
    return divert_ok;
}

bool EccTestPort::SetActive(int32_t cref, int)
{
    calls.push_back("SetActive " + std::to_string(cref));
    return true;
}

bool EccTestPort::IsValidDDINumber(const char *) { return valid_did; }

void EccTestPort::EnableProtocol()
{
    calls.push_back("EnableProtocol");
    // Sent through the normal message path, so an attached peer sees it and queues its "port up"
    // answer; the data link comes up only once that answer is pumped.
    L4_to_L3_struct m{};
    m.hdr.interface_id = GetInterfaceId();
    m.hdr.message_type = L4L3mENABLE_PROTOCOL;
    (void)SendVSMIMsg(&m);
}

void EccTestPort::DisableProtocol()
{
    calls.push_back("DisableProtocol");
    L4_to_L3_struct m{};
    m.hdr.interface_id = GetInterfaceId();
    m.hdr.message_type = L4L3mDISABLE_PROTOCOL;
    (void)SendVSMIMsg(&m);
}

void EccTestPort::Process_PortL3L4m(L3_to_L4_struct *m)
{
    port_messages.push_back(m->hdr.message_type);
    // The data link of the whole port.
    if (m->hdr.message_type == L3L4mPROTOCOL_STATUS) {
        // -1 addresses every B-channel at once. A status that is neither up nor down changes
        // nothing here, though its type has been recorded.
        if (m->status.status == L3L4_PORT_UP)
            Layer2Recover(-1);
        else if (m->status.status == L3L4_PORT_DOWN)
            Layer2Fail(-1);
    }
}

void EccTestPort::GetDDIparameters(bool *needed, int *max_digits, int *timeout, bool *reject)
{
    *needed = did.needed;
    *max_digits = did.max_digits;
    *timeout = 0;
    *reject = false;
}

void EccTestPort::GetDDIparametersEx(int *mode, int *format, int *encoding, char *dnis_prefix, int *dnis_digits,
                                     char *ani_prefix, int *ani_digits, char *termination)
{
    *mode = did.mode;
    *format = did.format;
    *encoding = 0;
    std::strcpy(dnis_prefix, did.dnis_prefix.c_str());
    *dnis_digits = did.dnis_digits;
    std::strcpy(ani_prefix, did.ani_prefix.c_str());
    *ani_digits = did.ani_digits;
    std::strcpy(termination, did.termination.c_str());
}

int32_t EccTestPort::AddCall(int bchannel, int32_t state, int32_t board_ref, bool held)
{
    const int32_t c = GetNewCall();
    // 0 means that no record was free, and the test gets it back in place of a call reference.
    if (c == 0)
        return 0;
    BindCall(c, bchannel);
    SetCallState(c, state);
    SetVSMICref(c, board_ref);
    if (held)
        SetHoldState(c, 4);
    return c;
}

SimL3Peer::SimL3Peer(EccTestPort *port) : port_(port) { port_->SetVsmiHookForTest(&SimL3Peer::OnSend, this); }
SimL3Peer::~SimL3Peer() { port_->SetVsmiHookForTest(nullptr, nullptr); }

L3_to_L4_struct SimL3Peer::Message(uint8_t type, uint8_t bchannel, uint16_t l4_ref, uint16_t l3_ref)
{
    L3_to_L4_struct m{};
    m.hdr.message_type = type;
    m.hdr.bchannel = bchannel;
    m.hdr.l4_ref = l4_ref;
    m.hdr.l3_ref = l3_ref;
    return m;
}

bool SimL3Peer::OnSend(void *ctx, CECC_VSMI *port, const L4_to_L3_struct *m)
{
    auto *self = static_cast<SimL3Peer *>(ctx);
    // Recorded before the failure check, so a failed send is still visible to the test but never
    // produces an answer.
    self->sent.push_back(*m);
    if (self->fail_sends)
        return false;
    switch (m->hdr.message_type) {
    case L4L3mENABLE_PROTOCOL: {
        L3_to_L4_struct a = Message(L3L4mPROTOCOL_STATUS);
        a.hdr.interface_id = m->hdr.interface_id;
        a.status.status = L3L4_PORT_UP;
        // Queued instead of delivered at once, because the port is still inside its own send at
        // this point.
        self->queue_.push_back(a);
        break;
    }
    case L4L3mRESTART: {
        // The answer names the B-channel taken from the RESTART's body, so each restarted channel
        // gets its own status.
        L3_to_L4_struct a = Message(L3L4mB_CHANNEL_STATUS, m->at12.bchannel);
        a.hdr.interface_id = m->hdr.interface_id;
        a.status.status = QISDNbcsIN_SERVICE;
        self->queue_.push_back(a);
        break;
    }
    default: break;
    }
    (void)port;
    return true;
}

int SimL3Peer::Pump(int limit)
{
    int n = 0;
    while (!queue_.empty() && n < limit) {
        L3_to_L4_struct m = queue_.front();
        // Taken off the queue before processing, since the port may send again from inside the
        // call and so append new answers. Those are delivered by this same loop, and the limit
        // stops an exchange that keeps feeding itself.
        queue_.pop_front();
        port_->Process_L3L4m(&m);
        ++n;
    }
    return n;
}

EccTestPort *MakeTestPort(uint32_t module, uint32_t port, CECC_Module *parent, int bchannels)
{
    // Must be set before construction, because the port copies it into bchannels_ as it is built.
    // The value stays in force for ports made later by other means.
    EccTestPort::next_bchannels = bchannels;
    CECC_DChannel *d = ecc_construct_port<EccTestPort>();
    auto *p = static_cast<EccTestPort *>(d);
    if (p == nullptr)
        return nullptr;
    QZxPortInfo cfg{};
    cfg.port_config = 5;  // e1_isdn
    if (!p->VSMIInitialise(nullptr, &cfg, 0, module, port, 30, nullptr, parent, false)) {
        delete p;
        return nullptr;
    }
    // Interface ids go up in steps of two from port 1: port 1 gets 0, port 2 gets 2 and port 3
    // gets 4.
    p->SetInterfaceId(static_cast<uint8_t>(2 * (port - 1)));
    return p;
}
