/*
 * Stands in for the CAS engines of two trunk ports by hooking what each port sends out. Signalling
 * messages come in through OnBoard to Message, DSP packets through OnPacket to Dsp; both update
 * the B-channel's Chan and append their answers to queue_. Nothing returns to a port until the
 * test calls Pump, which delivers the answers in order. Side 0 is the first port given and side 1
 * the second, so 1 - s is the far side.
 */
#include "sim_cas_line.h"

#include <cstring>
#include <string>

extern "C" {
#include <spandsp.h>
}

#include "ecc_packet.h"
#include "tovk_pkt.h"

namespace pyrn::testing {

namespace {

constexpr uint8_t kDtmfDetector = 12, kMfDetector = 17;
constexpr int kMethodMf = 2;
constexpr size_t kBlock = 160;  // 20 ms at 8 kHz

void collect(void *user, const char *digits, int len) { static_cast<std::string *>(user)->append(digits, size_t(len)); }

}  // namespace

SimCasLine::SimCasLine(Mode mode, CECC_VSMI *a, CECC_VSMI *b) : mode_(mode), ports_{a, b}
{
    // Both ports must outlive this object, because the destructor calls them again to take the
    // hooks off.
    for (CECC_VSMI *p : ports_) {
        p->SetVsmiHookForTest(&SimCasLine::OnBoard, this);
        p->SetSendHookForTest(&SimCasLine::OnPacket, this);
    }
}

SimCasLine::~SimCasLine()
{
    // The hooks hold a plain pointer to this object, so they have to go before it does.
    for (CECC_VSMI *p : ports_) {
        p->SetVsmiHookForTest(nullptr, nullptr);
        p->SetSendHookForTest(nullptr, nullptr);
    }
}

bool SimCasLine::OnBoard(void *ctx, CECC_VSMI *port, const L4_to_L3_struct *m)
{
    auto *self = static_cast<SimCasLine *>(ctx);
    // Type 0 is not passed on, yet it is reported as handled like the rest.
    if (m->hdr.message_type != 0)
        self->Message(self->SideOf(port), m);
    return true;
}

bool SimCasLine::OnPacket(void *ctx, CECC_DChannel *port, const unsigned char *pkt, uint32_t len)
{
    auto *self = static_cast<SimCasLine *>(ctx);
    // A packet that ends with its header carries no command to read.
    if (len <= TOVK_PKT_OFF_CMDS)
        return true;
    m_tovk_addr to;
    // The address is copied out because the packet bytes need not be aligned for it.
    std::memcpy(&to, pkt + TOVK_PKT_OFF_DEST, sizeof to);
    if (to.mm_bFacility != TOVK_FAC_SIG_DET && to.mm_bFacility != TOVK_FAC_SIG_GEN)
        return true;  // the lines' notifications
    // The port's DSP channel d serves B-channel d - 1.
    self->Dsp(self->SideOf(port), int(to.mm_bChannel) - 1, to.mm_bFacility, pkt + TOVK_PKT_OFF_CMDS,
              len - TOVK_PKT_OFF_CMDS);
    return true;
}

// Finds the call a message belongs to, or -1. An R2 caller is matched by its own l4_ref first,
// since it has no board reference until ALERTING gives it one; otherwise the side's board
// reference decides.
int SimCasLine::ChannelOf(int side, const L4_to_L3_struct *m) const
{
    for (int b = 0; b < 32; ++b) {
        const Chan &c = chans_[b];
        if (!c.busy)
            continue;
        if (mode_ == Mode::kR2 && side == c.caller && m->hdr.l4_ref != 0 && c.l4 == m->hdr.l4_ref)
            return b;
    }
    for (int b = 0; b < 32; ++b)
        if (chans_[b].busy && chans_[b].ref[side] == m->hdr.l3_ref)
            return b;
    return -1;
}

// Queues a layer-3 message for a side. It stays at the back of queue_ until something else is
// queued, so a caller can fill in further fields there right after the call.
void SimCasLine::To(int side, uint8_t type, int bchannel, uint16_t l3_ref, uint16_t l4_ref, uint8_t cause)
{
    Item it{};
    it.side = side;
    it.bchannel = bchannel;
    std::memset(&it.m, 0, sizeof it.m);
    it.m.hdr.interface_id = ports_[side]->GetInterfaceId();
    it.m.hdr.message_type = type;
    it.m.hdr.l3_ref = l3_ref;
    it.m.hdr.l4_ref = l4_ref;
    it.m.hdr.bchannel = static_cast<uint8_t>(bchannel);
    it.m.clearing.cause = cause;
    queue_.push_back(it);
}

// Queues a DSP event. A negative tag, the default, means the event carries no tag at all.
void SimCasLine::Event(int side, int bchannel, uint32_t facility, uint32_t code, int tag, uint32_t value)
{
    Item it{};
    it.side = side;
    it.dsp = true;
    it.bchannel = bchannel;
    it.facility = facility;
    it.code = code;
    it.has_tag = tag >= 0;
    it.tag = tag >= 0 ? uint32_t(tag) : 0;
    it.value = value;
    queue_.push_back(it);
}

// Both messages are queued before the reset, because they read their references and the cause from
// the Chan. The reset clears busy, which lets the next CALL_REQUEST take the B-channel.
void SimCasLine::Release(int b)
{
    Chan &c = chans_[b];
    To(0, L3L4mCLEAR_REQUEST, b, c.ref[0], c.caller == 0 ? c.l4 : 0, c.cause);
    To(1, L3L4mCLEAR_REQUEST, b, c.ref[1], c.caller == 1 ? c.l4 : 0, c.cause);
    c = Chan{};
}

void SimCasLine::Message(int s, const L4_to_L3_struct *m)
{
    // Recorded before any check, so Sent also lists messages that are then ignored.
    sent_[s].push_back(m->hdr.message_type);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(m);
    switch (m->hdr.message_type) {
    case L4L3mENABLE_CAS:
        To(s, L3L4mCAS_STATUS, raw[12], 0);
        queue_.back().m.status.status = QISDNbcsIN_SERVICE;
        return;
    case L4L3mCALL_REQUEST: {
        const int b = m->call.bchannel;
        // A B-channel outside 0 to 31, or one with a call on it, gets no answer.
        if (b < 0 || b >= 32 || chans_[b].busy)
            return;
        Chan &c = chans_[b];
        // This also forgets the detector types, so a digit detector has to be started after the
        // call request to hear anything.
        c = Chan{};
        c.busy = true;
        c.caller = s;
        const int o = 1 - s;
        c.off_hook[s] = true;
        // The called side's reference: B-channel 5 gives 0x4005.
        c.ref[o] = static_cast<uint16_t>(0x4000 + b);
        if (mode_ == Mode::kWink) {
            // The calling side's reference: port 2, B-channel 5 gives 1 * 256 + 5 = 261.
            c.ref[s] = static_cast<uint16_t>((ports_[s]->GetPort() - 1) * 256 + b);
            To(o, L3L4mPRE_SEIZE, b, c.ref[o]);
            return;
        }
        c.l4 = m->hdr.l4_ref;
        Signal(b, "F00");  // seizure
        To(o, L3L4mPRE_SEIZE, b, c.ref[o]);
        Signal(b, "B11");  // seizure acknowledged
        // The register signals: the numbers reach the far stack whole.
        To(o, L3L4mSETUP_IND, b, c.ref[o]);
        // Refers to the SETUP_IND just queued, so nothing may be queued before the numbers are in.
        // A called number of 30 digits is cut to 24, a calling one to 26.
        L3_to_L4_struct &in = queue_.back().m;
        const size_t called = m->call.called_count < 24 ? m->call.called_count : 24;
        in.setup.called_count = uint16_t(called);
        std::memcpy(in.setup.called, m->call.called, called);
        const size_t calling = m->call.calling_count < 26 ? m->call.calling_count : 26;
        in.setup.calling_count = uint16_t(calling);
        std::memcpy(in.setup.calling, m->call.calling, calling);
        return;
    }
    default: break;
    }
    // The remaining types need a call in progress; without one they are dropped.
    const int b = ChannelOf(s, m);
    if (b < 0)
        return;
    Chan &c = chans_[b];
    const int o = 1 - s;
    switch (m->hdr.message_type) {
    case L4L3mTX_WINK:
        To(s, L3L4mTXWINK_END, b, c.ref[s]);
        To(o, L3L4mSEIZE_COMP, b, c.ref[o]);
        break;
    case L4L3mDIAL:
        // The digits are played first, so the far side's digit events stand in the queue ahead of
        // END_DIAL.
        Play(s, b, reinterpret_cast<const char *>(raw + 12), raw[8] < 24 ? raw[8] : 24, raw[36]);
        To(s, L3L4mEND_DIAL, b, c.ref[s]);
        break;
    case L4L3mCALL_INFORMATION_RECEIVED:
        // The far engine completes the seizure: the call's information.
        To(s, L3L4mSETUP_IND, b, c.ref[s]);
        break;
    case L4L3mALERTING_REQUEST:
        if (mode_ == Mode::kR2 && s != c.caller) {
            // Only now does the R2 caller get a board reference; its l4_ref goes along so that it
            // can tie the two together.
            c.ref[o] = static_cast<uint16_t>(0x5000 + b);
            To(o, L3L4mALERTING, b, c.ref[o], c.l4);
        }
        break;
    case L4L3mCONNECT_REQUEST:
        c.off_hook[s] = true;
        if (mode_ == Mode::kR2)
            Signal(b, "B01");  // answer
        To(o, L3L4mCONNECT, b, c.ref[o], o == c.caller ? c.l4 : 0);
        To(s, L3L4mCONNECT, b, c.ref[s]);
        break;
    case L4L3mTX_HOOKFLASH: To(s, L3L4mTX_HOOKFLASH_END, b, c.ref[s]); break;
    case L4L3mCLEAR_REQUEST: {
        c.off_hook[s] = false;
        c.cleared[s] = true;
        // The first side to clear sets the cause and the other gets DISCONNECT. The second clear
        // releases both sides, still with the first cause.
        if (!c.cleared[o]) {
            c.cause = m->clear.cause;
            if (mode_ == Mode::kR2)
                Signal(b, s == c.caller ? "F10" : "B11");  // clear-forward, clear-back
            To(o, L3L4mDISCONNECT, b, c.ref[o], o == c.caller ? c.l4 : 0, c.cause);
        } else {
            if (mode_ == Mode::kR2) {
                // If the caller clears last, F10 is still to come: B11, F10, B10. If it cleared
                // first, F10 is already recorded and only B10 follows.
                if (s == c.caller)
                    Signal(b, "F10");
                Signal(b, "B10");  // idle again
            }
            Release(b);
        }
        break;
    }
    default: break;
    }
}

void SimCasLine::Dsp(int s, int b, uint8_t facility, const unsigned char *cmd, size_t len)
{
    // The verb and the mode are bytes 2 and 3, so a shorter command cannot be read.
    if (b < 0 || b >= 32 || len < 4)
        return;
    const uint8_t verb = cmd[2], mode = cmd[3];
    if (facility == TOVK_FAC_SIG_DET && mode == 7) {  // digit detection
        if (verb == TOVK_VERB_START) {
            // The tone type is byte 7 if the command reaches that far; otherwise the detector is
            // taken as DTMF.
            chans_[b].detector[s] = len > 7 ? cmd[7] : kDtmfDetector;
            Event(s, b, TOVK_FAC_SIG_DET, 4);
        } else if (verb == TOVK_VERB_FINISH) {
            chans_[b].detector[s] = 0;
            Event(s, b, TOVK_FAC_SIG_DET, 5);
        }
    } else if (facility == TOVK_FAC_SIG_DET && mode == 3) {  // call progress
        Event(s, b, TOVK_FAC_SIG_DET, verb == TOVK_VERB_START ? 2 : 3);
    }
}

void SimCasLine::Play(int from, int b, const char *digits, size_t n, int method)
{
    const int to = 1 - from;
    // Only what the generators know (pauses are silence).
    std::string d;
    for (size_t i = 0; i < n; ++i)
        if (std::strchr("0123456789*#ABCD", digits[i]) != nullptr)
            d.push_back(digits[i]);
    // The type running on the far side picks the receiver below. With 0 or an unknown type no
    // receiver is made, and nothing is heard or reported.
    const uint8_t detector = chans_[b].detector[to];
    if (d.empty())
        return;
    std::string heard;
    dtmf_tx_state_t *dtx = nullptr;
    bell_mf_tx_state_t *mtx = nullptr;
    if (method == kMethodMf) {
        mtx = bell_mf_tx_init(nullptr);
        bell_mf_tx_put(mtx, d.c_str(), int(d.size()));
    } else {
        dtx = dtmf_tx_init(nullptr);
        dtmf_tx_put(dtx, d.c_str(), int(d.size()));
    }
    dtmf_rx_state_t *drx = detector == kDtmfDetector ? dtmf_rx_init(nullptr, collect, &heard) : nullptr;
    bell_mf_rx_state_t *mrx = detector == kMfDetector ? bell_mf_rx_init(nullptr, collect, &heard) : nullptr;
    int16_t amp[kBlock];
    // Bounded: 24 digits take well under 10 s of audio.
    for (int block = 0; block < 500; ++block) {
        const int got = mtx != nullptr ? bell_mf_tx(mtx, amp, int(kBlock)) : dtmf_tx(dtx, amp, int(kBlock));
        // A silent block is passed on at full length, while a tone block counts only the samples
        // generated.
        const int samples = got > 0 ? got : int(kBlock);
        if (got <= 0)
            std::memset(amp, 0, sizeof amp);  // the gap after the last digit
        if (drx != nullptr)
            dtmf_rx(drx, amp, samples);
        if (mrx != nullptr)
            bell_mf_rx(mrx, amp, samples);
        // Tested after the receivers had the silence. Short strings get silence up to block 11,
        // longer ones a single silent block.
        if (got <= 0 && block > 10)
            break;
    }
    if (dtx != nullptr)
        dtmf_tx_free(dtx);
    if (mtx != nullptr)
        bell_mf_tx_free(mtx);
    if (drx != nullptr)
        dtmf_rx_free(drx);
    if (mrx != nullptr)
        bell_mf_rx_free(mrx);
    heard_[to][b] += heard;
    // One event per digit, with the character code as its value: '5' is sent as 53.
    for (char c : heard)
        Event(to, b, TOVK_FAC_SIG_DET, 6, 4, uint8_t(c));
}

int SimCasLine::Pump(int limit)
{
    int n = 0;
    while (!queue_.empty() && n < limit) {
        // The item is copied and removed before delivery, because the port may answer through the
        // hooks and so append to queue_. Such answers are delivered in the same call, up to the
        // limit.
        Item it = queue_.front();
        queue_.pop_front();
        ++n;
        CECC_VSMI *p = ports_[it.side];
        if (!it.dsp) {
            p->Process_L3L4m(&it.m);
            continue;
        }
        EccCmd e(TOVK_VERB_EVENT, it.code);
        if (it.has_tag)
            e.Int(it.tag, TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_CHAR), it.value);
        if (it.facility == TOVK_FAC_SIG_DET)
            p->ProcessSigDetEvent(e.pa(), it.bchannel);
        else
            p->ProcessSigGenEvent(e.pa(), it.bchannel);
    }
    return n;
}

}  // namespace pyrn::testing
