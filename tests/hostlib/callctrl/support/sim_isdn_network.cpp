/*
 * Stands in for the network side of an ISDN port. A hook on the port's send path hands each
 * layer-4 message to OnSend, which records it and queues layer-3 answers chosen by the test's
 * settings, while other methods queue events the far end starts. Queued messages reach the port
 * when Pump runs, in the order they were queued. Incoming and outgoing calls draw layer-3
 * references from one counter, and that reference is the key to each call's B-channel, pending
 * layer-4 reference and clearing cause.
 */
#include "sim_isdn_network.h"

#include <algorithm>
#include <cstring>

// The hook keeps this object's address as its context, so the object must stay where it is while
// hooked, and the port must outlive it because the destructor calls the port again.
SimIsdnNetwork::SimIsdnNetwork(CECC_VSMI *port) : port_(port)
{
    port_->SetVsmiHookForTest(&SimIsdnNetwork::OnSend, this);
}
SimIsdnNetwork::~SimIsdnNetwork() { port_->SetVsmiHookForTest(nullptr, nullptr); }

// Zeroing the whole structure first means fields a caller leaves alone, including the raw octets
// that overlay them, reach the port as zero rather than stack contents.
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

// Starts a call from the network and returns its layer-3 reference, which the test passes to Info,
// FarEndClear and the rest. The layer-4 reference is 0, as the port has not yet given the call
// one.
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
    // Later messages for the call take their B-channel from here. Looking up an unknown reference
    // with operator[] gives B-channel 0 and also adds an entry, which the scan for a plain execute
    // in OnFacility would then see.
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
    // Remembered so that the answer to the port's CLEAR_REQUEST quotes this cause instead of the
    // port's own.
    far_cause_[l3_ref] = cause;
    queue_.push_back(m);
}

void SimIsdnNetwork::Error(uint16_t l4_ref, uint16_t l3_ref, uint8_t code)
{
    L3_to_L4_struct m = Message(L3L4mERROR, 0, l4_ref, l3_ref);
    m.error.code = code;
    queue_.push_back(m);
}

// Like FarEndClear, with information elements added: their count sits at raw octet 228 and their
// octets start at 232, clipped to the structure's end. The count is sent as given, without
// comparing it to the octets.
void SimIsdnNetwork::FarEndClearWith(uint16_t l3_ref, uint8_t cause, uint8_t count,
                                     const std::vector<uint8_t> &elements)
{
    L3_to_L4_struct m = Message(L3L4mDISCONNECT, bchan_of_[l3_ref], 0, l3_ref);
    m.clearing.cause = cause;
    m.raw[228] = count;
    if (!elements.empty())
        std::memcpy(m.raw + 232, elements.data(), std::min(elements.size(), sizeof(m.raw) - 232));
    far_cause_[l3_ref] = cause;
    queue_.push_back(m);
}

// Carries a Q.931 message that has no layer-3 type of its own here: type at raw octet 16, element
// count at 36, elements from 40. In the port's direction, read by OnUniversal, each of these lies
// 8 octets earlier.
void SimIsdnNetwork::Universal(uint16_t l3_ref, uint8_t q931_type, uint8_t count, const std::vector<uint8_t> &elements)
{
    L3_to_L4_struct m = Message(L3L4mUNIVERSAL, bchan_of_[l3_ref], 0, l3_ref);
    m.raw[16] = q931_type;
    m.raw[36] = count;
    if (!elements.empty())
        std::memcpy(m.raw + 40, elements.data(), std::min(elements.size(), sizeof(m.raw) - 40));
    queue_.push_back(m);
}

// An INFO holding elements instead of digits. Its layout differs from Universal's: the count is at
// raw octet 17 and the elements start at 104.
void SimIsdnNetwork::InfoElements(uint16_t l3_ref, uint8_t count, const std::vector<uint8_t> &elements)
{
    L3_to_L4_struct m = Message(L3L4mINFO, bchan_of_[l3_ref], 0, l3_ref);
    m.raw[17] = count;
    if (!elements.empty())
        std::memcpy(m.raw + 104, elements.data(), std::min(elements.size(), sizeof(m.raw) - 104));
    queue_.push_back(m);
}

namespace {

// The invoke id INTEGER of a component (tag, one-octet length, 02 n id):
// its octets as they came, and its value.
bool InvokeIdOf(const uint8_t *c, size_t len, std::vector<uint8_t> *raw, uint32_t *value)
{
    // The length test comes first so that c[2] and c[3] can be read. At most 4 value octets are
    // accepted, which is what the 32-bit result can hold.
    if (len < 5 || c[2] != 0x02 || c[3] == 0 || c[3] > 4 || size_t(4 + c[3]) > len)
        return false;
    // The tag and length octets are kept with the value, so an answer can echo the id exactly as
    // the port encoded it.
    raw->assign(c + 2, c + 4 + c[3]);
    *value = 0;
    // Most significant octet first: 02 02 01 2C gives 0x012C, 300.
    for (int i = 0; i < c[3]; ++i)
        *value = (*value << 8) | c[4 + i];
    return true;
}

// A component of the tag around the invoke id and the rest.
std::vector<uint8_t> Component(uint8_t tag, const std::vector<uint8_t> &id, const std::vector<uint8_t> &rest)
{
    // The length is a single octet, so id and rest together must stay below 128 octets for the
    // short form. Tag A4 with id 02 01 05 and rest 81 01 00 gives A4 06 02 01 05 81 01 00.
    std::vector<uint8_t> c;
    c.reserve(2 + id.size() + rest.size());
    c.push_back(tag);
    c.push_back(static_cast<uint8_t>(id.size() + rest.size()));
    for (uint8_t b : id)
        c.push_back(b);
    for (uint8_t b : rest)
        c.push_back(b);
    return c;
}

// The element's length also counts the 91 octet ahead of the component: 8 octets of component give
// 1C 09 91 and then the 8, 11 in all.
std::vector<uint8_t> FacilityElement(const std::vector<uint8_t> &component)
{
    std::vector<uint8_t> e;
    e.reserve(3 + component.size());
    e.push_back(0x1C);
    e.push_back(static_cast<uint8_t>(component.size() + 1));
    e.push_back(0x91);
    for (uint8_t b : component)
        e.push_back(b);
    return e;
}

// Looks for the octets at every offset where they fit; a pattern longer than the buffer is simply
// not found.
bool Has(const uint8_t *p, size_t n, const std::vector<uint8_t> &what)
{
    for (size_t i = 0; i + what.size() <= n; ++i)
        if (std::memcmp(p + i, what.data(), what.size()) == 0)
            return true;
    return false;
}

}  // namespace

// Answers one invoke component from the port according to the facility setting. Error and Reject
// answer any invoke whose id can be read, whatever its operation; Result answers just the
// operations recognised below and stays silent on others.
void SimIsdnNetwork::OnFacility(uint16_t l3, const uint8_t *c, size_t len)
{
    if (len < 2 || c[0] != 0xA1)
        return;  // the port's results, errors and rejects are only recorded
    std::vector<uint8_t> id;
    uint32_t invoke = 0;
    if (!InvokeIdOf(c, len, &id, &invoke))
        return;
    // Sends back a one-octet id one higher than the port's, so 02 01 05 is answered as 02 01 06;
    // 255 wraps to 0.
    if (wrong_invoke_id)
        id = {0x02, 0x01, static_cast<uint8_t>(invoke + 1)};
    // The operation: a local value after the id, or an object identifier.
    const size_t after = 4 + c[3];
    // Both prefixes stop one octet short of the length they declare: this one announces 6 content
    // octets and lists 5. The octet that follows, op[7] here and op[8] for tbct, selects the
    // operation.
    const std::vector<uint8_t> ect{0x06, 0x06, 0x04, 0x00, 0x82, 0x71, 0x01};
    const std::vector<uint8_t> tbct{0x06, 0x07, 0x2A, 0x86, 0x48, 0xCE, 0x15, 0x00};
    const uint8_t *op = c + after;
    // InvokeIdOf has already checked that the id fits in len, so this cannot wrap below zero. It
    // may be 0, and then the length tests below make every operation false.
    const size_t op_len = len - after;
    const bool link_request = op_len >= 8 && Has(op, 8, ect) && op[7] == 0x04;
    const bool link_execute = op_len >= 8 && Has(op, 8, ect) && op[7] == 0x01;
    const bool plain_execute = op_len >= 3 && op[0] == 0x02 && op[1] == 0x01 && op[2] == 0x06;
    const bool dchannel_request = op_len >= 9 && Has(op, 9, tbct) && op[8] == 0x09;
    const bool tbct_execute = op_len >= 9 && Has(op, 9, tbct) && op[8] == 0x08;
    std::vector<uint8_t> answer;
    switch (facility) {
    case Facility::None:
        return;
    case Facility::Error:
        answer = Component(0xA3, id, {0x02, 0x01, 0x22});
        break;
    case Facility::Reject:
        answer = Component(0xA4, id, {0x81, 0x01, 0x00});
        break;
    case Facility::Result:
        if (link_request) {
            // Ties the link id to this call, so that an execute arriving on another call can name
            // this one.
            link_of_[next_link_id] = l3;
            // The sequence length 0B is 8 octets of object identifier plus 3 for the INTEGER
            // holding the link id.
            answer = Component(0xA2, id, {0x30, 0x0B, 0x06, 0x06, 0x04, 0x00, 0x82, 0x71, 0x01, 0x04, 0x02, 0x01,
                                          next_link_id});
            ++next_link_id;
        } else if (dchannel_request) {
            // The fixed 11 is 9 octets of object identifier plus the tag and length of the octet
            // string; a 4-character dchannel_id makes the sequence length 15.
            std::vector<uint8_t> rest{0x30, static_cast<uint8_t>(11 + dchannel_id.size()), 0x06, 0x07, 0x2A, 0x86,
                                      0x48, 0xCE, 0x15, 0x00, 0x09, 0x04, static_cast<uint8_t>(dchannel_id.size())};
            for (char ch : dchannel_id)
                rest.push_back(static_cast<uint8_t>(ch));
            answer = Component(0xA2, id, rest);
        } else if (link_execute || plain_execute || tbct_execute) {
            // The transfer is done: the network clears both calls.
            uint16_t other = 0;
            // The link id is looked up with count first, so an unknown one leaves other at 0 and
            // adds nothing to the map.
            if (link_execute && op_len >= 11 && op[8] == 0x02 && op[9] == 0x01 && link_of_.count(op[10]))
                other = link_of_[op[10]];
            if (tbct_execute) {
                // SEQUENCE { INTEGER the other call's board reference, ... }
                const uint8_t *a = op + 9;
                if (op_len >= 14 && a[0] == 0x30 && a[2] == 0x02 && a[3] >= 1 && a[3] <= 3) {
                    uint32_t v = 0;
                    for (int i = 0; i < a[3]; ++i)
                        v = (v << 8) | a[4 + i];
                    // An ASN.1 INTEGER is signed, so a reference of 0x8000 or more takes a leading
                    // zero octet: 02 03 00 80 01 comes out as 0x8001. This is why 3 octets are
                    // allowed for a 16-bit reference.
                    other = static_cast<uint16_t>(v);
                }
            }
            // This form names no second call, so the other one is the last reference in bchan_of_
            // that differs from l3.
            if (plain_execute)
                for (const auto &kv : bchan_of_)
                    if (kv.first != l3)
                        other = kv.first;
            if (clear_on_execute) {
                for (uint16_t call : {l3, other}) {
                    // 0 means no second call was identified; the executing call is still cleared.
                    if (call == 0)
                        continue;
                    transferred.push_back(call);
                    FarEndClear(call, 16);
                }
            }
            // An execute gets no result component; the queued DISCONNECTs, if enabled, are its
            // whole outcome.
            return;
        } else {
            return;
        }
        break;
    }
    Universal(l3, 98, 1, FacilityElement(answer));
}

// Handles the port's HOLD, RETRIEVE and Facility messages, read at raw offsets because they travel
// in the generic message. A service set to neither Ack nor Reject leaves the request unanswered.
void SimIsdnNetwork::OnUniversal(const L4_to_L3_struct &m)
{
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&m);
    const uint16_t l3 = m.hdr.l3_ref;
    const uint8_t type = raw[8];
    // The last octet of the cause element has its top bit set as Q.931's extension mark, so a
    // reject_cause of 29 is sent as 9D.
    const std::vector<uint8_t> cause{0x08, 0x02, 0x80, static_cast<uint8_t>(0x80 | reject_cause)};
    switch (type) {
    case 36:
        if (hold == Service::Ack)
            Universal(l3, 40, 0, {});
        else if (hold == Service::Reject)
            Universal(l3, 48, 1, cause);
        break;
    case 49:
        if (retrieve == Service::Ack)
            Universal(l3, 51, 0, {});
        else if (retrieve == Service::Reject)
            Universal(l3, 55, 1, cause);
        break;
    case 98:
        // Each Facility element from 32: 1C, length, 91, the component.
        for (size_t pos = 32, i = 0; i < raw[28] && pos + 3 <= sizeof(m); ++i) {
            const size_t len = raw[pos + 1];
            // Stops at the first element that is not a Facility or runs past the message. A zero
            // length must stop here too, since len - 1 below would wrap.
            if (raw[pos] != 0x1C || pos + 2 + len > sizeof(m) || len < 1)
                break;
            // The length counts the 91 octet, so the component is one shorter: 1C 09 91 at 32 puts
            // 8 octets of component at 35 and the next element at 43.
            OnFacility(l3, raw + pos + 3, len - 1);
            pos += 2 + len;
        }
        break;
    default:
        break;  // acknowledgements of the network's HOLD and RETRIEVE
    }
}

// The called party's side once the number is complete.
void SimIsdnNetwork::Answered(uint16_t l4_ref, uint16_t l3_ref, uint8_t bchannel)
{
    // After a SETUP ACK the network proceeds as for a number sent en bloc.
    queue_.push_back(Message(answer == Answer::Alerting ? L3L4mALERTING : L3L4mCALL_PROCEEDING, bchannel, l4_ref,
                             l3_ref));
    // The progress value travels in the cause field of the clearing layout; 0 sends no PROGRESS at
    // all.
    if (progress != 0) {
        L3_to_L4_struct p = Message(L3L4mPROGRESS, bchannel, l4_ref, l3_ref);
        p.clearing.cause = progress;
        queue_.push_back(p);
    }
    // Queued last, so the port sees the call proceeding or alerting before its answer. It carries
    // layer-4 reference 0, leaving the layer-3 reference to identify the call.
    if (connect)
        queue_.push_back(Message(L3L4mCONNECT, bchannel, 0, l3_ref));
}

// The port's send hook; its result tells the port whether the send succeeded. Answers are queued
// rather than delivered here, so the port finishes its send before Pump hands it the reply.
bool SimIsdnNetwork::OnSend(void *ctx, CECC_VSMI *, const L4_to_L3_struct *m)
{
    auto *self = static_cast<SimIsdnNetwork *>(ctx);
    self->sent.push_back(*m);
    if (self->on_send != nullptr)
        self->on_send(self->on_send_context, *m);
    // Tested after recording and the callback, so failed attempts still show in sent, but before
    // the switch, so a failed CALL_REQUEST uses up no layer-3 reference.
    if (self->fail_sends)
        return false;
    const uint16_t l4 = m->hdr.l4_ref, l3 = m->hdr.l3_ref;
    switch (m->hdr.message_type) {
    case L4L3mSET_HARDWARE: {
        L3_to_L4_struct a = Message(L3L4mLINE_STATUS);
        a.hdr.interface_id = m->hdr.interface_id;
        // Fills every entry of the array with the same state octet.
        std::memset(a.line.l1_state, self->layer1_state, sizeof(a.line.l1_state));
        self->queue_.push_back(a);
        break;
    }
    case L4L3mENABLE_PROTOCOL: {
        if (!self->link_up_on_enable)
            break;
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
        // The reference is allotted and recorded even when the answer setting is None, so a test
        // can still act on the call through last_l3_ref.
        const uint16_t ref = self->next_l3_ref_++;
        self->last_l3_ref = ref;
        self->bchan_of_[ref] = m->call.bchannel;
        // A number sent en bloc (with Sending Complete) needs no SETUP ACK.
        const bool complete = m->call.ie_count != 0 && m->call.ie_data[0] == 0xA1;
        if (self->answer == Answer::SetupAck && !complete) {
            // Keeps the port's reference until the number is complete, because the answers are
            // then triggered by an INFO_REQUEST instead of this message.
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
            // Forgetting the entry makes the answer happen once: a second INFO_REQUEST marked
            // complete finds nothing here and queues nothing.
            self->l4_of_.erase(l3);
            self->Answered(owner, l3, self->bchan_of_[l3]);
        }
        break;
    case L4L3mUNIVERSAL:
        self->OnUniversal(*m);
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
        // The stored cause serves one release; a further CLEAR_REQUEST on this reference would get
        // its own cause back.
        if (far != self->far_cause_.end())
            self->far_cause_.erase(far);
        // Same places as in FarEndClearWith: count at 228, elements from 232.
        a.raw[228] = self->release_element_count;
        if (!self->release_elements.empty())
            std::memcpy(a.raw + 232, self->release_elements.data(),
                        std::min(self->release_elements.size(), sizeof(a.raw) - 232));
        self->queue_.push_back(a);
        break;
    }
    default: break;  // 131, 137, 138, 139 outside overlap sending: taken
    }
    return true;
}

// Delivers queued messages until none are left or limit is reached, and returns how many went.
// Sends the port makes while processing append their answers to the same queue, so one call can
// carry a whole exchange; the limit ends one that keeps feeding itself.
int SimIsdnNetwork::Pump(int limit)
{
    int n = 0;
    while (!queue_.empty() && n < limit) {
        // Copied and popped before the port sees it, because processing may add to the queue
        // through OnSend.
        L3_to_L4_struct m = queue_.front();
        queue_.pop_front();
        port_->Process_L3L4m(&m);
        ++n;
    }
    return n;
}
