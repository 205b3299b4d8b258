#include "channel_link.h"

#include <cmath>
#include <cstring>
#include <random>

extern "C" {
// The T.30's phase (for the seeded loss in phase C) is in its record.
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>
}

namespace vbtest {

namespace {
constexpr int kFrame = 80; // 10 ms of 8 kHz G.711
// spandsp's T.30 phases (t30.c): the document, received or sent; and its
// states of the TCF (sent, received), which spend phase C without a page.
constexpr int kPhaseCNonEcmRx = 5, kPhaseCNonEcmTx = 6, kPhaseCEcmRx = 7, kPhaseCEcmTx = 8;
constexpr int kStateSendTcf = 5, kStateReceiveTcf = 7;
} // namespace

struct ChannelLink::Impl {
    std::mutex lock;
    FarEnd far = None;
    LineModel line;
    float gain = 1.0f;
    awgn_state_t *noise = nullptr;
    bool noisy = false;
    // Transport cells the DSP reads and writes.
    uint8_t *inBuffer = nullptr;
    uint32_t inControl[2] = {1, 0};
    uint8_t outBuffer[1024] = {};
    uint8_t *outCell = nullptr; // the outbound cell: where the DSP writes its frame
    uint32_t outControl[2] = {0, 0}; // kind, length
    uint8_t inFrame[kFrame];
    // The far end.
    fsk_rx_state_t *fsk = nullptr;
    hdlc_rx_state_t *hdlc = nullptr;
    fax_state_t *fax = nullptr;
    tone_gen_descriptor_t *toneDescriptor = nullptr;
    tone_gen_state_t *tone = nullptr;
    ChannelLink *peer = nullptr;
    uint8_t peerFrame[kFrame];
    bool peerFresh = false;
    std::vector<HeardFrame> frames;
    uint32_t moved = 0;
    FrameObserver observer = nullptr;
    void *observerUser = nullptr;
    uint32_t answerToneFrames = 0;
    // Seeded loss in phase C: the phase periods seen, the windows of the
    // current one (frame numbers of moved), and whether they spoil the
    // DSP's outbound signal (the far end receives) or its inbound one.
    std::mt19937 rng;
    bool inPhaseC = false, lossOutbound = true;
    int phaseCPeriods = 0, windowsLost = 0;
    std::vector<uint32_t> windows;

    // Follows the far end's T.30 into and out of phase C.
    void follow_phase()
    {
        if (!fax || line.phaseCWindows <= 0)
            return;
        const t30_state_t *t = fax_get_t30_state(fax);
        const int ph = t->phase;
        const bool tcf = t->state == kStateSendTcf || t->state == kStateReceiveTcf;
        const bool rx = !tcf && (ph == kPhaseCNonEcmRx || ph == kPhaseCEcmRx);
        const bool tx = !tcf && (ph == kPhaseCNonEcmTx || ph == kPhaseCEcmTx);
        if ((rx || tx) && !inPhaseC) {
            inPhaseC = true;
            lossOutbound = rx;
            windows.clear();
            if (phaseCPeriods++ < line.phaseCLossPhases)
                for (int i = 0; i < line.phaseCWindows; i++)
                    windows.push_back(moved + line.phaseCFrom + uint32_t(rng() % std::max<uint32_t>(line.phaseCSpan, 1)));
        } else if (!rx && !tx) {
            inPhaseC = false;
        }
    }
    // Whether this frame of the phase C signal is lost (a window is 2 frames).
    bool phase_c_lost(bool outbound)
    {
        if (!inPhaseC || outbound != lossOutbound)
            return false;
        for (uint32_t w : windows)
            if (moved >= w && moved < w + 2) {
                if (moved == w)
                    windowsLost++;
                return true;
            }
        return false;
    }
    // The board channel whose transport cells are ours (unlinked first
    // when the link goes: its poll reads them under the resource's lock).
    GniHandle board = {};
    bool attached = false;

    int16_t line_sample(int16_t s, bool toBoard = true)
    {
        float v = float(s) * gain;
        if (noisy && (toBoard || !line.noiseToBoardOnly))
            v += float(awgn(noise));
        if (v > 32767)
            v = 32767;
        if (v < -32768)
            v = -32768;
        return int16_t(v);
    }
    bool lost(uint32_t frame) const
    {
        for (auto &w : line.lost)
            if (frame >= w.first && frame < w.second)
                return true;
        return false;
    }
};

namespace {

void heard(void *user, const uint8_t *pkt, int len, int ok)
{
    auto *impl = static_cast<ChannelLink::Impl *>(user);
    if (len <= 0)
        return; // status reports (carrier up, down, framing)
    HeardFrame f;
    f.octets.assign(pkt, pkt + len);
    f.goodFcs = ok != 0;
    impl->frames.push_back(f);
}

void t30_frames(t30_state_t *, void *user, int direction, const uint8_t *msg, int len)
{
    auto *impl = static_cast<ChannelLink::Impl *>(user);
    if (!direction || len <= 0)
        return; // the terminal's own frames
    HeardFrame f;
    f.octets.assign(msg, msg + len);
    f.goodFcs = true; // the terminal's T.30 sees only frames with a good FCS
    impl->frames.push_back(f);
}

void put_bit(void *hdlc, int bit) { hdlc_rx_put_bit(static_cast<hdlc_rx_state_t *>(hdlc), bit); }

// A frame whose power is nearly all at 2100 Hz (Goertzel over the frame,
// against the frame's whole power), and loud enough to be a signal.
bool answer_tone(const int16_t *s, int n)
{
    const double w = 2.0 * M_PI * 2100.0 / 8000.0, k = 2.0 * std::cos(w);
    double q1 = 0, q2 = 0, energy = 0;
    for (int i = 0; i < n; i++) {
        const double q0 = k * q1 - q2 + s[i];
        q2 = q1;
        q1 = q0;
        energy += double(s[i]) * s[i];
    }
    const double tone = (q1 * q1 + q2 * q2 - k * q1 * q2) * 2.0 / n; // the tone's share of the energy
    return energy > n * 100.0 * 100.0 && tone > 0.8 * energy;
}

} // namespace

ChannelLink::ChannelLink() : impl_(new Impl) {}

ChannelLink::~ChannelLink()
{
    if (impl_->attached) {
        (void)GNI_Config(&impl_->board, 21, nullptr);
        (void)GNI_Config(&impl_->board, 22, nullptr);
    }
    if (impl_->fsk)
        fsk_rx_free(impl_->fsk);
    if (impl_->hdlc)
        hdlc_rx_free(impl_->hdlc);
    if (impl_->fax)
        fax_free(impl_->fax);
    if (impl_->noise)
        awgn_free(impl_->noise);
    if (impl_->tone)
        tone_gen_free(impl_->tone);
    if (impl_->toneDescriptor)
        tone_gen_descriptor_free(impl_->toneDescriptor);
    delete impl_;
}

void ChannelLink::SetLine(const LineModel &line)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->line = line;
    impl_->gain = std::pow(10.0f, line.gainDb / 20.0f);
    impl_->noisy = line.noiseDbm0 > -100;
    if (impl_->noisy && !impl_->noise)
        impl_->noise = awgn_init_dbm0(nullptr, line.seed, line.noiseDbm0);
    impl_->noisy = impl_->noise != nullptr;
    impl_->rng.seed(uint32_t(line.seed));
}

void ChannelLink::ToV21Receiver()
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->far = V21Receiver;
    impl_->hdlc = hdlc_rx_init(nullptr, false, true, 5, heard, impl_);
    impl_->fsk = fsk_rx_init(nullptr, &preset_fsk_specs[FSK_V21CH2], FSK_FRAME_MODE_SYNC, put_bit,
                             impl_->hdlc);
}

void ChannelLink::ToFaxTerminal(bool caller)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->far = FaxTerminal;
    impl_->fax = fax_init(nullptr, caller);
    t30_state_t *t = fax_get_t30_state(impl_->fax);
    t30_set_real_time_frame_handler(t, t30_frames, impl_);
}

void ChannelLink::ToDspChannel(ChannelLink *other)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->far = DspChannel;
    impl_->peer = other;
}

void ChannelLink::ToToneGenerator(const ToneCadence &t)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->far = ToneGenerator;
    if (impl_->tone)
        tone_gen_free(impl_->tone);
    if (impl_->toneDescriptor)
        tone_gen_descriptor_free(impl_->toneDescriptor);
    impl_->toneDescriptor = tone_gen_descriptor_init(nullptr, t.freq1, t.levelDbm0, t.freq2, t.levelDbm0,
                                                     t.onMs, t.offMs, 0, 0, true);
    impl_->tone = tone_gen_init(nullptr, impl_->toneDescriptor);
}

bool ChannelLink::Attach(int channel)
{
    GniHandle h = {};
    if (GNI_Fetch(channel, &h) != 0)
        return false;
    return Attach(h);
}

bool ChannelLink::Attach(GniHandle h)
{
    Impl &x = *impl_;
    GniTransportLink in = {&x.inBuffer, x.inControl, MoveIn, Control, this};
    x.outCell = x.outBuffer;
    GniTransportLink out = {&x.outCell, x.outControl, MoveOut, Control, this};
    GniMediaParams mp = {nullptr, 10, 0};
    const bool ok = GNI_Config(&h, 23, &mp) == 0 && GNI_Config(&h, 20, &in) == 0 && GNI_Config(&h, 19, &out) == 0;
    x.board = h;
    x.attached = true;
    return ok;
}

std::vector<HeardFrame> ChannelLink::Frames()
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->frames;
}

t30_state_s *ChannelLink::T30()
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->fax ? fax_get_t30_state(impl_->fax) : nullptr;
}

void ChannelLink::Observe(FrameObserver observer, void *user)
{
    std::lock_guard<std::mutex> g(impl_->lock);
    impl_->observer = observer;
    impl_->observerUser = user;
}

uint32_t ChannelLink::FramesMoved()
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->moved;
}

int ChannelLink::PhaseCWindowsLost()
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->windowsLost;
}

uint32_t ChannelLink::AnswerToneFrames()
{
    std::lock_guard<std::mutex> g(impl_->lock);
    return impl_->answerToneFrames;
}

// The DSP's next inbound frame: what the far end sends.
int ChannelLink::MoveIn(void *link)
{
    Impl &x = *static_cast<ChannelLink *>(link)->impl_;
    std::lock_guard<std::mutex> g(x.lock);
    int16_t s[kFrame];
    memset(s, 0, sizeof s);
    if (x.far == FaxTerminal) {
        int n = fax_tx(x.fax, s, kFrame);
        for (int i = n; i < kFrame; i++)
            s[i] = 0;
        x.follow_phase();
        const bool lost = x.phase_c_lost(false);
        for (int i = 0; i < kFrame; i++)
            x.inFrame[i] = linear_to_ulaw(lost ? 0 : x.line_sample(s[i]));
        if (x.observer)
            x.observer(x.observerUser, false, s, kFrame);
    } else if (x.far == ToneGenerator) {
        int n = tone_gen(x.tone, s, kFrame);
        for (int i = n; i < kFrame; i++)
            s[i] = 0;
        for (int i = 0; i < kFrame; i++)
            x.inFrame[i] = linear_to_ulaw(x.line_sample(s[i]));
    } else if (x.far == DspChannel && x.peerFresh) {
        memcpy(x.inFrame, x.peerFrame, kFrame);
        x.peerFresh = false;
    } else {
        memset(x.inFrame, 0xFF, kFrame); // mu-law silence
    }
    x.inBuffer = x.inFrame;
    x.inControl[0] = 3; // payload
    x.inControl[1] = kFrame;
    return 0;
}

// The DSP's outbound frame: to the far end through the line.
int ChannelLink::MoveOut(void *link)
{
    Impl &x = *static_cast<ChannelLink *>(link)->impl_;
    ChannelLink *peer = nullptr;
    uint8_t carried[kFrame];
    {
        std::lock_guard<std::mutex> g(x.lock);
        x.follow_phase();
        bool lost = x.lost(x.moved) || x.phase_c_lost(true);
        x.moved++;
        int16_t s[kFrame];
        for (int i = 0; i < kFrame; i++)
            s[i] = lost ? 0 : x.line_sample(ulaw_to_linear(x.outBuffer[i]), false);
        if (x.observer)
            x.observer(x.observerUser, true, s, kFrame);
        if (answer_tone(s, kFrame))
            x.answerToneFrames++;
        if (x.far == V21Receiver)
            fsk_rx(x.fsk, s, kFrame);
        else if (x.far == FaxTerminal)
            fax_rx(x.fax, s, kFrame);
        for (int i = 0; i < kFrame; i++)
            carried[i] = linear_to_ulaw(s[i]);
        peer = x.far == DspChannel ? x.peer : nullptr;
    }
    if (peer) {
        Impl &p = *peer->impl_;
        std::lock_guard<std::mutex> g(p.lock);
        memcpy(p.peerFrame, carried, kFrame);
        p.peerFresh = true;
    }
    return 1;
}

int ChannelLink::Control(void *, uint32_t, void *) { return 0; }

} // namespace vbtest
