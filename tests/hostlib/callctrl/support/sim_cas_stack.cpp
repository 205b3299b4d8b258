/*
 * Plays the CAS signalling of trunk ports inside the simulated board. Once attached, handle is
 * offered the board's commands: layer-3 messages of a known line go to message, digit detection
 * and tone commands of a connected DSP channel to dsp, and the rest is refused so that the board
 * answers it. Lines are declared with cross_connect or far_end and DSP channels with connect
 * before they are used. Answers are appended to `out`, while the far_ functions that return bytes
 * hand the test a message to send itself. The shared state is guarded by mu_, which line_of,
 * message, dsp and play expect to be held already.
 */
#include "sim_cas_stack.h"

#include <cstring>

extern "C" {
#include <spandsp.h>
}

#include "ecc_vsmi.h"
#include "tovk_pkt.h"

namespace pyrn::testing {

namespace {

// A layer-3 DATA command is thus 7 + 512 = 519 bytes long, which handle checks exactly.
constexpr size_t kDataHeaderLen = 7;  // length, verb, bit count, stream
constexpr size_t kMsg = 512;
// Signal detection: digit detection and its events.
constexpr uint32_t kDetDigits = 7;
constexpr uint32_t kTagToneType = 7;
constexpr uint32_t kEvDetStarted = 4, kEvDetFinished = 5, kEvSignal = 6;
// Used both ways: it carries the digit in a detector's report and names the digit a generator is
// to play.
constexpr uint32_t kTagDtmfValue = 4;
constexpr uint8_t kDtmfDetector = 12, kMfDetector = 17;
// Signal generation: a tone (a digit by its generator type).
constexpr uint32_t kGenTone = 2;
constexpr uint32_t kEvGenStarted = 2, kEvGenFinished = 3;
constexpr uint32_t kTagToneGenType = 14;
constexpr uint8_t kGenMf = 17;
// DIAL: the digit count at 8, the digits from 12, the method at 36 (2 MF).
constexpr size_t kDialCount = 8, kDialDigits = 12, kDialMethod = 36;
constexpr uint8_t kMethodMf = 2;
constexpr size_t kBlock = 160;  // 20 ms at 8 kHz

// spandsp calls this from inside the receiver functions; `user` is the string being filled, so it
// has to outlive the receiver.
void collect(void *user, const char *digits, int len) { static_cast<std::string *>(user)->append(digits, size_t(len)); }

// What the receivers hear of `digits` played by the generator.
std::string hear(const std::string &digits, bool mf, uint8_t detector)
{
    std::string heard;
    if (digits.empty() || (detector != kDtmfDetector && detector != kMfDetector))
        return heard;
    dtmf_tx_state_t *dtx = nullptr;
    bell_mf_tx_state_t *mtx = nullptr;
    // The generator follows `mf` and the receiver follows `detector`, independently of each other,
    // so a test can play MF digits to a DTMF receiver.
    if (mf) {
        mtx = bell_mf_tx_init(nullptr);
        bell_mf_tx_put(mtx, digits.c_str(), int(digits.size()));
    } else {
        dtx = dtmf_tx_init(nullptr);
        dtmf_tx_put(dtx, digits.c_str(), int(digits.size()));
    }
    // The check at the top leaves just these two types, so exactly one receiver exists from here
    // on.
    dtmf_rx_state_t *drx = detector == kDtmfDetector ? dtmf_rx_init(nullptr, collect, &heard) : nullptr;
    bell_mf_rx_state_t *mrx = detector == kMfDetector ? bell_mf_rx_init(nullptr, collect, &heard) : nullptr;
    int16_t amp[kBlock];
    // Bounded: 24 digits take well under 10 s of audio.
    for (int block = 0, quiet = 0; block < 500 && quiet < 10; ++block) {
        const int got = mtx != nullptr ? bell_mf_tx(mtx, amp, int(kBlock)) : dtmf_tx(dtx, amp, int(kBlock));
        // Ten silent blocks, 200 ms, follow the digits before the loop ends, so the receiver can
        // see the last digit finish.
        if (got <= 0) {
            std::memset(amp, 0, sizeof amp);  // the gap after the last digit
            ++quiet;
        }
        if (drx != nullptr)
            dtmf_rx(drx, amp, int(kBlock));
        if (mrx != nullptr)
            bell_mf_rx(mrx, amp, int(kBlock));
    }
    if (dtx != nullptr)
        dtmf_tx_free(dtx);
    if (mtx != nullptr)
        bell_mf_tx_free(mtx);
    if (drx != nullptr)
        dtmf_rx_free(drx);
    if (mrx != nullptr)
        bell_mf_rx_free(mrx);
    return heard;
}

}  // namespace

// The board keeps a callback holding `this`, so this object must stay alive as long as the board
// may call it. The board calls it under its own lock and handle then takes mu_; taking the board's
// lock while holding mu_ would reverse that order and could deadlock.
void SimCasStack::attach(SimBoardModule &board)
{
    board_ = &board;
    board.set_stack([this](const SimBoardModule::Cmd &c, const Bytes &in, std::vector<Bytes> &out) {
        return handle(c, in, out);
    });
}

// Port a becomes side 0 and port b side 1. A port should be on one line only, as line_of returns
// the first match.
void SimCasStack::cross_connect(uint8_t a, uint8_t b, Mode mode)
{
    std::lock_guard<std::mutex> lk(mu_);
    Line l;
    l.mode = mode;
    l.port[0] = a;
    l.port[1] = b;
    lines_.push_back(std::move(l));
}

// Only side 0 gets a port. A 0 on the other side marks the scripted far end, which receives no
// messages.
void SimCasStack::far_end(uint8_t p, Mode mode)
{
    std::lock_guard<std::mutex> lk(mu_);
    Line l;
    l.mode = mode;
    l.port[0] = p;
    lines_.push_back(std::move(l));
}

// Connecting the same DSP channel again replaces its earlier place.
void SimCasStack::connect(uint8_t dsp, uint8_t p, uint8_t bchannel)
{
    std::lock_guard<std::mutex> lk(mu_);
    dsp_of_[dsp] = Where{p, bchannel};
}

// When on, the scripted far end answers a DIAL with CONNECT by itself, provided the DIAL held at
// least one digit.
void SimCasStack::set_far_answers(bool on)
{
    std::lock_guard<std::mutex> lk(mu_);
    far_answers_ = on;
}

// Finds a port's line and which side of it the port is; `side` is left untouched when there is
// none. Port 0 is never matched, since it would otherwise find the open side of a far_end line.
// The pointer is for use under mu_.
SimCasStack::Line *SimCasStack::line_of(uint8_t p, int *side)
{
    for (Line &l : lines_)
        for (int s : {0, 1})
            if (l.port[s] == p && p != 0) {
                *side = s;
                return &l;
            }
    return nullptr;
}

SimCasStack::Bytes SimCasStack::to(uint8_t p, uint8_t type, int bchannel, uint16_t l3_ref, uint16_t l4_ref,
                                   uint8_t cause)
{
    L3_to_L4_struct m;
    std::memset(&m, 0, sizeof m);
    // Port 3 becomes interface 4; handle turns it back with 4 / 2 + 1 = 3.
    m.hdr.interface_id = uint8_t((p - 1) * 2);
    m.hdr.message_type = type;
    m.hdr.l3_ref = l3_ref;
    m.hdr.l4_ref = l4_ref;
    m.hdr.bchannel = uint8_t(bchannel);
    m.clearing.cause = cause;
    return Bytes(m.raw, m.raw + sizeof m.raw);
}

// Builds the CONNECT of an answering far end for the test to send. It is empty when the port has
// no line or the B-channel never had a call.
std::vector<uint8_t> SimCasStack::far_answer(uint8_t p, uint8_t bchannel)
{
    std::lock_guard<std::mutex> lk(mu_);
    int side = 0;
    Line *l = line_of(p, &side);
    if (l == nullptr || l->chans.count(bchannel) == 0)
        return {};
    Chan &c = l->chans[bchannel];
    signal(*l, bchannel, "0:off-hook");
    return to(p, L3L4mCONNECT, bchannel, c.ref[side]);
}

std::vector<uint8_t> SimCasStack::far_clear(uint8_t p, uint8_t bchannel, uint8_t cause)
{
    std::lock_guard<std::mutex> lk(mu_);
    int side = 0;
    Line *l = line_of(p, &side);
    if (l == nullptr || l->chans.count(bchannel) == 0)
        return {};
    Chan &c = l->chans[bchannel];
    // Marks the far side as already cleared, so the port's own CLEAR_REQUEST later releases the
    // call at once and reports this cause.
    c.cleared[1 - side] = true;
    c.cause = cause;
    signal(*l, bchannel, "0:on-hook");
    return to(p, L3L4mDISCONNECT, bchannel, c.ref[side], 0, cause);
}

// When off, a CLEAR_REQUEST towards the scripted far end stays unanswered until far_release.
void SimCasStack::set_far_releases(bool on)
{
    std::lock_guard<std::mutex> lk(mu_);
    far_releases_ = on;
}

std::vector<uint8_t> SimCasStack::far_release(uint8_t p, uint8_t bchannel)
{
    std::lock_guard<std::mutex> lk(mu_);
    int side = 0;
    Line *l = line_of(p, &side);
    // Applies only to a scripted far end, and only after the port itself has cleared a call still
    // in place. The count comes before the lookups because operator[] would create a missing
    // channel.
    if (l == nullptr || l->port[1 - side] != 0 || l->chans.count(bchannel) == 0 || !l->chans[bchannel].busy ||
        !l->chans[bchannel].cleared[side])
        return {};
    Chan &c = l->chans[bchannel];
    // Built before the reset, which wipes the reference and the cause.
    const Bytes m = to(p, L3L4mCLEAR_REQUEST, bchannel, c.ref[side], 0, c.cause);
    c = Chan{};
    return m;
}

bool SimCasStack::handle(const SimBoardModule::Cmd &c, const Bytes &in, std::vector<Bytes> &out)
{
    std::lock_guard<std::mutex> lk(mu_);
    // The exact size guarantees that message can read all 512 bytes.
    if (c.facility == TOVK_FAC_ISDN && c.verb == TOVK_VERB_DATA && c.cmd.size() == kDataHeaderLen + kMsg) {
        const uint8_t *m = &c.cmd[kDataHeaderLen];
        const uint8_t p = uint8_t(m[0] / 2 + 1);
        int side = 0;
        if (line_of(p, &side) == nullptr)
            return false;  // an ISDN port: the board's layer-3 stack
        message(p, m, in, out);
        return true;
    }
    if ((c.facility == TOVK_FAC_SIG_DET && c.specifier == kDetDigits) ||
        (c.facility == TOVK_FAC_SIG_GEN && c.specifier == kGenTone)) {
        // A DSP channel that connect never placed is left to the board.
        if (dsp_of_.count(c.channel) == 0)
            return false;
        dsp(c, in, out);
        return true;
    }
    return false;
}

void SimCasStack::message(uint8_t p, const uint8_t *raw, const Bytes &in, std::vector<Bytes> &out)
{
    L4_to_L3_struct m;
    // The copy gives aligned access to the fields; `raw` is still used for the bytes read by
    // offset.
    std::memcpy(&m, raw, sizeof m);
    sent_[p].push_back(m.hdr.message_type);
    int s = 0;
    // Cannot be null here: handle looked the line up under the same lock.
    Line &l = *line_of(p, &s);
    const int o = 1 - s;
    const uint8_t op = l.port[o];  // 0: the scripted far end
    // Wraps a message as a reply to the packet in hand. Port 0 is skipped, so the cases below need
    // no check for a scripted far end.
    auto send = [&](uint8_t port, const Bytes &msg) {
        if (port != 0)
            out.push_back(BoardPeer::reply(in, {SimBoardModule::data(0, msg.data(), msg.size())}));
    };
    switch (m.hdr.message_type) {
    case L4L3mENABLE_CAS: {
        ++enables_[p];
        Bytes st = to(p, L3L4mCAS_STATUS, raw[12], 0);
        // The status is written by offset into the finished message.
        st[16] = QISDNbcsIN_SERVICE;
        send(p, st);
        return;
    }
    case L4L3mCALL_REQUEST: {
        const int b = m.call.bchannel;
        if (b >= 32 || (l.chans.count(b) != 0 && l.chans[b].busy))
            return;  // a glare the tests do not play
        Chan &c = l.chans[b];
        // A released channel keeps its map entry, so the old references and clear flags are wiped
        // here.
        c = Chan{};
        c.busy = true;
        c.caller = s;
        // Port 2, B-channel 5 gives the caller 1 * 256 + 5 = 261 and the called side 0x4005, so
        // the two sides never share a number here.
        c.ref[s] = uint16_t((p - 1) * 256 + b);
        c.ref[o] = uint16_t(0x4000 + b);
        c.l4 = m.hdr.l4_ref;
        if (l.mode == Mode::kWink) {
            signal(l, b, who(l, s) + "off-hook");
            if (op == 0) {
                // The far switch acknowledges the seizure with a wink.
                signal(l, b, who(l, o) + "wink");
                send(p, to(p, L3L4mSEIZE_COMP, b, c.ref[s]));
            } else {
                // With a real port opposite, the caller gets SEIZE_COMP only once that port sends
                // TX_WINK.
                send(op, to(op, L3L4mPRE_SEIZE, b, c.ref[o]));
            }
            return;
        }
        signal(l, b, "F00");  // seizure
        // An R2 call to a scripted far end records the seizure and goes no further by itself.
        if (op == 0)
            return;
        send(op, to(op, L3L4mPRE_SEIZE, b, c.ref[o]));
        signal(l, b, "B11");  // seizure acknowledged
        // The register signals: the numbers reach the far stack whole.
        L3_to_L4_struct setup;
        std::memset(&setup, 0, sizeof setup);
        // Supplies the header; the numbers are then laid over the copy, cut to 24 called and 26
        // calling digits.
        const Bytes h = to(op, L3L4mSETUP_IND, b, c.ref[o]);
        std::memcpy(setup.raw, h.data(), sizeof setup.raw);
        const size_t called = m.call.called_count < 24 ? m.call.called_count : 24;
        setup.setup.called_count = uint16_t(called);
        std::memcpy(setup.setup.called, m.call.called, called);
        const size_t calling = m.call.calling_count < 26 ? m.call.calling_count : 26;
        setup.setup.calling_count = uint16_t(calling);
        std::memcpy(setup.setup.calling, m.call.calling, calling);
        send(op, Bytes(setup.raw, setup.raw + sizeof setup.raw));
        return;
    }
    default: break;
    }
    // The B-channel of a call message: by the caller's own reference (R2),
    // else by the board reference of the side.
    int b = -1;
    for (auto &[ch, c] : l.chans)
        if (c.busy && l.mode == Mode::kR2 && s == c.caller && m.hdr.l4_ref != 0 && c.l4 == m.hdr.l4_ref)
            b = ch;
    if (b < 0)
        for (auto &[ch, c] : l.chans)
            if (c.busy && c.ref[s] == m.hdr.l3_ref)
                b = ch;
    // A message without a call is ignored, though sent still lists it.
    if (b < 0)
        return;
    Chan &c = l.chans[b];
    switch (m.hdr.message_type) {
    case L4L3mTX_WINK:
        signal(l, b, who(l, s) + "wink");
        send(p, to(p, L3L4mTXWINK_END, b, c.ref[s]));
        send(op, to(op, L3L4mSEIZE_COMP, b, c.ref[o]));
        break;
    case L4L3mDIAL: {
        // A count of 30 is read as 24.
        const size_t n = raw[kDialCount] < 24 ? raw[kDialCount] : 24;
        // Only what the generators know (pauses are silence).
        std::string d;
        // The zero byte needs its own test, because strchr also finds the string's terminator.
        for (size_t i = 0; i < n; ++i)
            if (std::strchr("0123456789*#ABCD", char(raw[kDialDigits + i])) != nullptr && raw[kDialDigits + i] != 0)
                d.push_back(char(raw[kDialDigits + i]));
        // No audio is made for a scripted far end; the digits are just noted for dialled.
        if (op == 0)
            l.dialled[b] += d;
        else
            play(l, s, b, d, raw[kDialMethod] == kMethodMf, in, out);
        // Follows the played digits, so the far detector's reports precede END_DIAL in `out`.
        send(p, to(p, L3L4mEND_DIAL, b, c.ref[s]));
        if (op == 0 && far_answers_ && !d.empty()) {
            signal(l, b, "0:off-hook");
            send(p, to(p, L3L4mCONNECT, b, c.ref[s]));
        }
        break;
    }
    case L4L3mCALL_INFORMATION_RECEIVED: send(p, to(p, L3L4mSETUP_IND, b, c.ref[s])); break;
    case L4L3mALERTING_REQUEST:
        if (l.mode == Mode::kR2 && s != c.caller) {
            // Replaces the caller's first reference; its messages are still found by l4_ref as
            // well.
            c.ref[o] = uint16_t(0x5000 + b);
            send(op, to(op, L3L4mALERTING, b, c.ref[o], c.l4));
        }
        break;
    case L4L3mCONNECT_REQUEST:
        signal(l, b, l.mode == Mode::kR2 ? "B01" : who(l, s) + "off-hook");  // answer
        send(op, to(op, L3L4mCONNECT, b, c.ref[o], o == c.caller && l.mode == Mode::kR2 ? c.l4 : 0));
        send(p, to(p, L3L4mCONNECT, b, c.ref[s]));
        break;
    case L4L3mTX_HOOKFLASH:
        // The loop breaks for the flash and closes again.
        signal(l, b, who(l, s) + "flash");
        send(p, to(p, L3L4mTX_HOOKFLASH_END, b, c.ref[s]));
        break;
    case L4L3mCLEAR_REQUEST: {
        const bool r2 = l.mode == Mode::kR2;
        // far_release also relies on this flag to know that the port has hung up.
        c.cleared[s] = true;
        const uint16_t l4s = s == c.caller && r2 ? c.l4 : 0, l4o = o == c.caller && r2 ? c.l4 : 0;
        // The first clear between two real ports only disconnects the other side and keeps the
        // cause for the release.
        if (!c.cleared[o] && op != 0) {
            c.cause = m.clear.cause;
            signal(l, b, r2 ? (s == c.caller ? "F10" : "B11") : who(l, s) + "on-hook");  // clear-forward, clear-back
            send(op, to(op, L3L4mDISCONNECT, b, c.ref[o], l4o, c.cause));
            break;
        }
        if (!c.cleared[o] && op == 0 && !far_releases_) {
            // The exchange releases when the test says so.
            c.cause = m.clear.cause;
            signal(l, b, who(l, s) + "on-hook");
            break;
        }
        // Both on-hook (the scripted far end follows at once): released.
        if (r2) {
            // When the caller clears last the order is F10, then B10; when it cleared first, F10
            // is already recorded.
            if (s == c.caller)
                signal(l, b, "F10");
            signal(l, b, "B10");  // idle again
        } else {
            signal(l, b, who(l, s) + "on-hook");
        }
        // With a scripted far end that had not cleared, this message is the first clear and so
        // sets the cause.
        if (!c.cleared[o] && op == 0)
            c.cause = m.clear.cause;
        // Taken out before the reset, because both messages below still need them.
        const uint8_t cause = c.cause;
        const uint16_t rs = c.ref[s], ro = c.ref[o];
        c = Chan{};
        send(p, to(p, L3L4mCLEAR_REQUEST, b, rs, l4s, cause));
        send(op, to(op, L3L4mCLEAR_REQUEST, b, ro, l4o, cause));
        break;
    }
    default: break;
    }
}

void SimCasStack::play(Line &l, int from, int bchannel, const std::string &digits, bool mf, const Bytes &in,
                       std::vector<Bytes> &out)
{
    const uint8_t far = l.port[1 - from];
    // Each DSP channel with a running detector at the far port and B-channel hears the digits
    // through its own receiver type, so several can report the same digit.
    for (auto &[d, w] : dsp_of_) {
        if (w.port != far || w.bchannel != bchannel || detectors_.count(d) == 0)
            continue;
        const Detector &det = detectors_[d];
        const std::string got = hear(digits, mf, det.type);
        heard_[d] += got;
        // The reports come from the detector's own address and go to whoever started it, since the
        // packet in hand belongs to the dialling side.
        const m_tovk_addr self{TOVK_FAC_SIG_DET, uint8_t(d), board_->module(), det.machine};
        for (char ch : got)
            out.push_back(BoardPeer::packet(
                det.owner, self,
                {BoardPeer::command(TOVK_VERB_EVENT, kEvSignal,
                                    {BoardPeer::tag(kTagDtmfValue, TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_CHAR),
                                                    Bytes{uint8_t(ch)})})}));
    }
    (void)in;
}

void SimCasStack::dsp(const SimBoardModule::Cmd &c, const Bytes &in, std::vector<Bytes> &out)
{
    const int d = c.channel;
    if (c.facility == TOVK_FAC_SIG_DET) {
        if (c.verb == TOVK_VERB_START) {
            Detector det;
            // Stands unless the START carries a tone type tag.
            det.type = kDtmfDetector;
            for (const auto &t : SimBoardModule::int_tags(c))
                if (t.first == kTagToneType)
                    det.type = uint8_t(t.second);
            det.owner = c.from;
            // The machine number is kept from the START packet for the digit reports, with 0 if
            // the packet is too short to hold it.
            det.machine = in.size() > 6 ? in[6] : 0;
            detectors_[d] = det;
            out.push_back(BoardPeer::reply(in, {BoardPeer::command(TOVK_VERB_EVENT, kEvDetStarted, {})}));
        } else if (c.verb == TOVK_VERB_FINISH) {
            // FINISH is answered even when no detector was running.
            detectors_.erase(d);
            out.push_back(BoardPeer::reply(in, {BoardPeer::command(TOVK_VERB_EVENT, kEvDetFinished, {})}));
        }
        return;
    }
    if (c.verb != TOVK_VERB_START)
        return;
    // The order in `out` matters: started, then the digit reports at the far end, then finished.
    out.push_back(BoardPeer::reply(in, {BoardPeer::command(TOVK_VERB_EVENT, kEvGenStarted, {})}));
    const Bytes digit = SimBoardModule::tag_bytes(c, kTagDtmfValue);
    if (!digit.empty()) {
        bool mf = false;
        for (const auto &t : SimBoardModule::int_tags(c))
            if (t.first == kTagToneGenType)
                mf = t.second == kGenMf;
        // handle has checked that this channel is connected, so the lookup creates no entry.
        const Where w = dsp_of_[d];
        int side = 0;
        // Between two real ports the digit is played as audio; towards a scripted far end it is
        // only noted. Without a line it goes nowhere, yet the tone still finishes.
        if (Line *l = line_of(w.port, &side); l != nullptr && l->port[1 - side] != 0)
            play(*l, side, w.bchannel, std::string(1, char(digit[0])), mf, in, out);
        else if (l != nullptr)
            l->dialled[w.bchannel] += char(digit[0]);
    }
    out.push_back(BoardPeer::reply(in, {BoardPeer::command(TOVK_VERB_EVENT, kEvGenFinished, {})}));
}

std::vector<std::string> SimCasStack::bits(uint8_t p, uint8_t bchannel) const
{
    std::lock_guard<std::mutex> lk(mu_);
    // Either port of a cross-connected line gives the same record, as the signals are kept per
    // line and not per side.
    for (const Line &l : lines_)
        if (l.port[0] == p || l.port[1] == p) {
            auto it = l.bits.find(bchannel);
            return it == l.bits.end() ? std::vector<std::string>{} : it->second;
        }
    return {};
}

// Collects over the whole test: restarting the detector does not clear what was heard before.
std::string SimCasStack::heard(uint8_t dsp) const
{
    std::lock_guard<std::mutex> lk(mu_);
    auto it = heard_.find(dsp);
    return it == heard_.end() ? std::string() : it->second;
}

std::string SimCasStack::dialled(uint8_t p, uint8_t bchannel) const
{
    std::lock_guard<std::mutex> lk(mu_);
    // Looks at side 0 alone, which is where far_end puts its port.
    for (const Line &l : lines_)
        if (l.port[0] == p) {
            auto it = l.dialled.find(bchannel);
            return it == l.dialled.end() ? std::string() : it->second;
        }
    return {};
}

// Covers only ports with a line, since handle passes no other port's messages to message.
std::vector<uint8_t> SimCasStack::sent(uint8_t p) const
{
    std::lock_guard<std::mutex> lk(mu_);
    auto it = sent_.find(p);
    return it == sent_.end() ? std::vector<uint8_t>{} : it->second;
}

// Counts the ENABLE_CAS messages of a port, 0 if none came.
size_t SimCasStack::enables(uint8_t p) const
{
    std::lock_guard<std::mutex> lk(mu_);
    auto it = enables_.find(p);
    return it == enables_.end() ? 0 : it->second;
}

}  // namespace pyrn::testing
