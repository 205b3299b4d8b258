#include "sim_isdn_network.h"

#include <cstring>

SimIsdnNetwork::SimIsdnNetwork(CECC_VSMI *port) : port_(port)
{
    port_->SetVsmiHookForTest(&SimIsdnNetwork::OnSend, this);
}
SimIsdnNetwork::~SimIsdnNetwork() { port_->SetVsmiHookForTest(nullptr, nullptr); }

L3_to_L4_struct SimIsdnNetwork::Message(uint8_t type, uint8_t bchannel, uint16_t l4_ref, uint16_t l3_ref)
{
    L3_to_L4_struct m;
    std::memset(&m, 0, sizeof(m));
    m.hdr.message_type = type;
    m.hdr.bchannel = bchannel;
    m.hdr.l4_ref = l4_ref;
    m.hdr.l3_ref = l3_ref;
    return m;
}

std::vector<L4_to_L3_struct> SimIsdnNetwork::Sent(uint8_t type) const
{
    std::vector<L4_to_L3_struct> out;
    for (const L4_to_L3_struct &m : sent)
        if (m.hdr.message_type == type)
            out.push_back(m);
    return out;
}

uint16_t SimIsdnNetwork::Incoming(uint8_t board_bchannel, const std::string &called, const std::string &calling,
                                  bool sending_complete, uint32_t bearer)
{
    const uint16_t l3 = next_l3_ref_++;
    L3_to_L4_struct m = Message(L3L4mSETUP_IND, board_bchannel, 0, l3);
    m.setup.call_type = bearer;
    m.setup.called_count = static_cast<uint16_t>(called.size());
    std::memcpy(m.setup.called, called.data(), std::min(called.size(), sizeof(m.setup.called)));
    m.setup.calling_count = static_cast<uint16_t>(calling.size());
    std::memcpy(m.setup.calling, calling.data(), std::min(calling.size(), sizeof(m.setup.calling)));
    m.setup.sending_complete = sending_complete ? 1 : 0;
    bchan_of_[l3] = board_bchannel;
    queue_.push_back(m);
    return l3;
}

void SimIsdnNetwork::Info(uint16_t l3_ref, const std::string &digits, bool sending_complete)
{
    L3_to_L4_struct m = Message(L3L4mINFO, bchan_of_[l3_ref], 0, l3_ref);
    m.info.sending_complete = sending_complete ? 1 : 0;
    m.info.digit_count = static_cast<uint16_t>(digits.size());
    std::memcpy(m.info.digits, digits.data(), std::min(digits.size(), sizeof(m.info.digits)));
    queue_.push_back(m);
}

void SimIsdnNetwork::FarEndClear(uint16_t l3_ref, uint8_t cause, uint8_t location)
{
    L3_to_L4_struct m = Message(L3L4mDISCONNECT, bchan_of_[l3_ref], 0, l3_ref);
    m.clearing.cause = cause;
    m.clearing.cause_location = location;
    far_cause_[l3_ref] = cause;
    queue_.push_back(m);
}

void SimIsdnNetwork::Error(uint16_t l4_ref, uint16_t l3_ref, uint8_t code)
{
    L3_to_L4_struct m = Message(L3L4mERROR, 0, l4_ref, l3_ref);
    m.error.code = code;
    queue_.push_back(m);
}

// The called party's side once the number is complete.
void SimIsdnNetwork::Answered(uint16_t l4_ref, uint16_t l3_ref, uint8_t bchannel)
{
    // After a SETUP ACK the network proceeds as for a number sent en bloc.
    queue_.push_back(Message(answer == Answer::Alerting ? L3L4mALERTING : L3L4mCALL_PROCEEDING, bchannel, l4_ref,
                             l3_ref));
    if (progress != 0) {
        L3_to_L4_struct p = Message(L3L4mPROGRESS, bchannel, l4_ref, l3_ref);
        p.clearing.cause = progress;
        queue_.push_back(p);
    }
    if (connect)
        queue_.push_back(Message(L3L4mCONNECT, bchannel, 0, l3_ref));
}

bool SimIsdnNetwork::OnSend(void *ctx, CECC_VSMI *, const L4_to_L3_struct *m)
{
    auto *self = static_cast<SimIsdnNetwork *>(ctx);
    self->sent.push_back(*m);
    if (self->on_send != nullptr)
        self->on_send(self->on_send_context, *m);
    if (self->fail_sends)
        return false;
    const uint16_t l4 = m->hdr.l4_ref, l3 = m->hdr.l3_ref;
    switch (m->hdr.message_type) {
    case L4L3mENABLE_PROTOCOL: {
        L3_to_L4_struct a = Message(L3L4mPROTOCOL_STATUS);
        a.hdr.interface_id = m->hdr.interface_id;
        a.status.status = L3L4_PORT_UP;
        self->queue_.push_back(a);
        break;
    }
    case L4L3mRESTART: {
        L3_to_L4_struct a = Message(L3L4mB_CHANNEL_STATUS, m->at12.bchannel);
        a.hdr.interface_id = m->hdr.interface_id;
        a.status.status = QISDNbcsIN_SERVICE;
        self->queue_.push_back(a);
        break;
    }
    case L4L3mCALL_REQUEST: {
        const uint16_t ref = self->next_l3_ref_++;
        self->last_l3_ref = ref;
        self->bchan_of_[ref] = m->call.bchannel;
        // A number sent en bloc (with Sending Complete) needs no SETUP ACK.
        const bool complete = m->call.ie_count != 0 && m->call.ie_data[0] == 0xA1;
        if (self->answer == Answer::SetupAck && !complete) {
            self->l4_of_[ref] = l4;
            self->queue_.push_back(Message(L3L4mSETUP_ACK, m->call.bchannel, l4, ref));
        } else if (self->answer != Answer::None) {
            self->Answered(l4, ref, m->call.bchannel);
        }
        break;
    }
    case L4L3mINFO_REQUEST:
        if (m->info.sending_complete != 0 && self->l4_of_.count(l3) != 0) {
            const uint16_t owner = self->l4_of_[l3];
            self->l4_of_.erase(l3);
            self->Answered(owner, l3, self->bchan_of_[l3]);
        }
        break;
    case L4L3mCONNECT_REQUEST:
        if (self->conn_ack)
            self->queue_.push_back(Message(L3L4mCONN_ACK_IND, self->bchan_of_[l3], l4, l3));
        break;
    case L4L3mCLEAR_REQUEST: {
        // The release: its cause is the far end's when it cleared first.
        L3_to_L4_struct a = Message(L3L4mCLEAR_REQUEST, l3 != 0 ? self->bchan_of_[l3] : 0, l4, l3);
        auto far = self->far_cause_.find(l3);
        a.clearing.cause = far != self->far_cause_.end() ? far->second : m->clear.cause;
        if (far != self->far_cause_.end())
            self->far_cause_.erase(far);
        self->queue_.push_back(a);
        break;
    }
    default: break;  // 131, 137, 138, 139 outside overlap sending: taken
    }
    return true;
}

int SimIsdnNetwork::Pump(int limit)
{
    int n = 0;
    while (!queue_.empty() && n < limit) {
        L3_to_L4_struct m = queue_.front();
        queue_.pop_front();
        port_->Process_L3L4m(&m);
        ++n;
    }
    return n;
}
