/*
 * Records what a port sends towards its QSIG stack, its lines and the board, and plays the stack's
 * side back into the port. Outgoing packets arrive through OnPacket, which parses them into sent,
 * while board messages arrive through OnBoard and go unparsed into board; tests then filter both
 * lists by code or type. In the other direction Event, Request and Data form a real command and
 * call the port's handler directly, with no queue between. Whatever the port sends from within
 * that handler is therefore recorded by the time the call returns.
 */
#include "sim_qsig_stack.h"

#include <cstring>

namespace {

SimQsigStack::Tag read_tag(const args_packet &a)
{
    SimQsigStack::Tag t;
    t.type = a.tag_type;
    // Character data with the low two type bits clear is kept as bytes, and other types except
    // lists are read as an integer. A list leaves both value and bytes at their defaults.
    if ((a.tag_type & TOVK_TYPE_UNIT_MASK) == TOVK_TYPE_UNIT(TOVK_UNIT_CHAR) && (a.tag_type & 3) == 0) {
        size_t n = a.tag_data_len;
        // One closing zero at most is dropped: the four bytes "123" plus zero become "123", and an
        // empty string stays empty.
        if (n > 0 && a.tag_data_ptr[n - 1] == 0)
            --n;
        t.bytes.assign(reinterpret_cast<const char *>(a.tag_data_ptr), n);
    } else if ((a.tag_type & TOVK_TYPE_SIZE_MASK) != TOVK_TYPE_LIST) {
        // The parser takes a non-const packet, so it works on a copy and the caller's read
        // position is not disturbed.
        args_packet v = a;
        t.value = TovkIntParseTaggedValueInt(&v);
    }
    return t;
}

}  // namespace

void SimQsigStack::ReadTags(args_packet &a, std::map<uint32_t, Tag> *tags,
                            std::vector<std::map<uint32_t, Tag>> *facility, std::vector<uint32_t> *order)
{
    while (TovkIntGetTaggedValues(&a) == 1) {
        if (order != nullptr)
            order->push_back(a.tag_id);
        // Each facility list becomes a map of its own, so several elements in one packet stay
        // apart where the tags map would keep just the last. Its id still goes into order, but not
        // into tags.
        if (a.tag_id == N_CC_FACILITY_IE && (a.tag_type & TOVK_TYPE_SIZE_MASK) == TOVK_TYPE_LIST) {
            std::map<uint32_t, Tag> el;
            args_packet in;
            std::memset(&in, 0, sizeof in);
            in.tag_ptr = a.tag_data_ptr;
            // For a list, the data length is used as the number of tags inside it, not as a byte
            // count.
            in.tags_left = a.tag_data_len;
            while (TovkIntGetTaggedValues(&in) == 1)
                el[in.tag_id] = read_tag(in);
            facility->push_back(el);
            continue;
        }
        (*tags)[a.tag_id] = read_tag(a);
    }
}

SimQsigStack::SimQsigStack(CECC_VSMI *port) : port_(port)
{
    port_->SetSendHookForTest(&SimQsigStack::OnPacket, this);
    port_->SetVsmiHookForTest(&SimQsigStack::OnBoard, this);
}

SimQsigStack::~SimQsigStack()
{
    // Null after Forget, when the port may already be gone and must not be touched.
    if (port_ == nullptr)
        return;
    port_->SetSendHookForTest(nullptr, nullptr);
    port_->SetVsmiHookForTest(nullptr, nullptr);
}

bool SimQsigStack::OnPacket(void *ctx, CECC_DChannel *, const unsigned char *pkt, uint32_t len)
{
    auto *self = static_cast<SimQsigStack *>(ctx);
    // Parsing needs a writable buffer, and the packet comes in as const. Tags copy their bytes
    // into strings, so the record outlives this buffer.
    std::vector<unsigned char> buf(pkt, pkt + len);
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.pkt_buf = buf.data();
    a.pkt_len = len;
    // A packet that cannot be parsed is not recorded, and its send is reported as failed.
    if (TovkIntGetCmdFromPkt(&a) != 1 || TovkIntParseCmd(&a) != 0)
        return false;
    Packet p;
    std::memcpy(&p.to, &pkt[TOVK_PKT_OFF_DEST], 4);
    p.verb = a.verb;
    p.specifier = a.specifier;
    if (a.verb == TOVK_VERB_DATA) {
        // A DATA command carries raw bytes instead of tags. Its length is in bits and rounds down
        // to whole bytes, so 20 bits give 2 bytes.
        p.data.assign(reinterpret_cast<const char *>(a.tag_ptr), a.data_bits / 8);
    } else {
        ReadTags(a, &p.tags, &p.facility, &p.order);
    }
    self->sent.push_back(p);
    return !self->fail_sends;
}

bool SimQsigStack::OnBoard(void *ctx, CECC_VSMI *, const L4_to_L3_struct *m)
{
    auto *self = static_cast<SimQsigStack *>(ctx);
    self->board.push_back(*m);
    return !self->fail_sends;
}

std::vector<SimQsigStack::Packet> SimQsigStack::AppEvents(uint32_t code) const
{
    std::vector<Packet> out;
    // Takes events sent anywhere but the stack's facility, which makes it the complement of
    // Events.
    for (const Packet &p : sent)
        if (p.to.mm_bFacility != TOVK_PSTNCC_FACILITY && p.verb == TOVK_VERB_EVENT && p.specifier == code)
            out.push_back(p);
    return out;
}

std::vector<SimQsigStack::Packet> SimQsigStack::Requests(uint32_t code) const
{
    std::vector<Packet> out;
    for (const Packet &p : sent)
        if (p.to.mm_bFacility == TOVK_PSTNCC_FACILITY && p.verb == TOVK_VERB_REQUEST && p.specifier == code)
            out.push_back(p);
    return out;
}

std::vector<SimQsigStack::Packet> SimQsigStack::Events(uint32_t code) const
{
    std::vector<Packet> out;
    for (const Packet &p : sent)
        if (p.to.mm_bFacility == TOVK_PSTNCC_FACILITY && p.verb == TOVK_VERB_EVENT && p.specifier == code)
            out.push_back(p);
    return out;
}

std::vector<L4_to_L3_struct> SimQsigStack::Board(uint8_t type) const
{
    std::vector<L4_to_L3_struct> out;
    for (const L4_to_L3_struct &m : board)
        if (m.hdr.message_type == type)
            out.push_back(m);
    return out;
}

void SimQsigStack::Deliver(m_tovk_addr from, uint32_t verb, uint32_t code, int32_t stack_ref, const Fill &fill)
{
    EccCmd c(verb, code);
    const uint32_t port = port_->GetPort();
    // The reference goes in ahead of whatever fill adds. The ref argument below is derived from
    // the same port and stack_ref, so the tag and the argument agree.
    c.Int(N_CC_USER_REF, N_CC_TYPE_U32, tovk_pstncc_user_ref(port, stack_ref));
    if (fill)
        fill(c);
    args_packet a = *c.pa();
    a.facility = TOVK_PSTNCC_FACILITY;
    a.reply = from;
    const int ref = static_cast<int>(tovk_pstncc_user_ref_ref(tovk_pstncc_user_ref(port, stack_ref)));
    if (verb == TOVK_VERB_EVENT)
        port_->ProcessPSTNEvent(&a, ref);
    else
        port_->ProcessPSTNRequest(&a, ref);
}

void SimQsigStack::Event(uint32_t code, int32_t stack_ref, const Fill &fill)
{
    Deliver(tovk_pstncc_stack_addr(0), TOVK_VERB_EVENT, code, stack_ref, fill);
}

void SimQsigStack::EventFrom(uint8_t module, uint32_t code, int32_t stack_ref, const Fill &fill)
{
    m_tovk_addr from = tovk_pstncc_stack_addr(0);
    from.mm_bModule = module;
    Deliver(from, TOVK_VERB_EVENT, code, stack_ref, fill);
}

void SimQsigStack::EventFromAddr(m_tovk_addr from, uint32_t code, int32_t stack_ref, const Fill &fill)
{
    Deliver(from, TOVK_VERB_EVENT, code, stack_ref, fill);
}

void SimQsigStack::Request(uint32_t code, const Fill &fill)
{
    // A request is not tied to a call the stack already knows, so -1 stands in for the stack
    // reference.
    Deliver(tovk_pstncc_stack_addr(0), TOVK_VERB_REQUEST, code, -1, fill);
}

void SimQsigStack::Data(const std::string &frame, int64_t bits, uint32_t specifier)
{
    unsigned char cmd[2048];
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.verb = TOVK_VERB_DATA;
    // Specifier 0 selects the port's own number.
    a.specifier = specifier != 0 ? specifier : port_->GetPort();
    a.cmd_ptr = cmd;
    a.tag_ptr = reinterpret_cast<unsigned char *>(const_cast<char *>(frame.data()));
    a.data_bits = static_cast<uint32_t>(8 * frame.size());
    if (TovkIntFormCmd(&a, 0) < 0)
        return;
    // As the receive path leaves it: the data bytes behind tag_ptr.
    args_packet r;
    std::memset(&r, 0, sizeof(r));
    r.cmd_ptr = cmd;
    r.cmd_len = a.cmd_len;
    if (TovkIntParseCmd(&r) != 0)
        return;
    // Overridden only after parsing, so the bytes stay whole while the count disagrees: a 5-byte
    // frame normally says 40 bits, but with bits at 37 the port sees 37. A negative value keeps
    // the true count.
    if (bits >= 0)
        r.data_bits = static_cast<uint32_t>(bits);
    r.facility = TOVK_PSTNCC_FACILITY;
    r.reply = tovk_pstncc_stack_addr(0);
    port_->ProcessPSTNData(&r);
}

void SimQsigStack::FromBoard(const L3_to_L4_struct &m)
{
    // The handler takes a non-const message, so it gets a copy and the test can send the same one
    // again.
    L3_to_L4_struct copy = m;
    port_->Process_L3L4m(&copy);
}

void SimQsigStack::Element(EccCmd &c, uint32_t component, uint32_t invoke_id, uint32_t operation, const Fill &more)
{
    // The element's tags are gathered in a separate command and then added to c as one list; those
    // from more follow the three fixed ones.
    EccCmd el(TOVK_VERB_SET, 0);
    el.Int(N_CC_FACILITY_INVOKE_ID, N_CC_TYPE_U32, invoke_id)
        .Int(N_CC_FACILITY_COMPONENT, N_CC_TYPE_U8, component)
        .Int(N_CC_FACILITY_OP_VALUE, N_CC_TYPE_U8, operation);
    if (more)
        more(el);
    c.List(N_CC_FACILITY_IE, el);
}
