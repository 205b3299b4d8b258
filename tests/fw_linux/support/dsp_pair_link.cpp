#include "dsp_pair_link.h"

#include <cstring>
#include <mutex>

#include "gni.h"
#include "nhsp.h"

namespace vbtest {
namespace {

constexpr int kFrame = 80; // 10 ms of G.711

struct Side {
    // The cells the DSP's poller reads and writes.
    uint8_t *inBuffer = nullptr;
    uint32_t inControl[2] = {HSP_IB_SILENCE, 0};
    uint8_t outBuffer[1024] = {};
    uint8_t *outCell = nullptr; // the outbound cell: where the DSP writes its frame
    uint32_t outControl[2] = {0, 0}; // kind, length
    // What the peer sent, handed in frame by frame in order (a poll may
    // run several frames at once on either side).
    static constexpr int kRing = 64;
    uint8_t ring[kRing][kFrame] = {};
    int head = 0, count = 0;
    // A talk spurt is handed in once two frames wait: the two sides are
    // polled by two tasks in either order, and a receiver polled just
    // before its peer's frame came would otherwise put a silent frame in
    // the middle of a tone (a digit heard twice).
    bool primed = false;
    uint8_t inFrame[kFrame] = {};
    Side *peer = nullptr;
    std::vector<uint8_t> sent;
};

std::mutex g_lock; // the two sides may be polled on the two data movers
Side g_sides[2];

int side_in(void *t)
{
    Side *s = static_cast<Side *>(t);
    std::lock_guard<std::mutex> g(g_lock);
    if (s->count == 0)
        s->primed = false;
    else if (s->count >= 2)
        s->primed = true;
    if (s->primed) {
        memcpy(s->inFrame, s->ring[s->head], kFrame);
        s->head = (s->head + 1) % Side::kRing;
        s->count--;
        s->inBuffer = s->inFrame;
        s->inControl[0] = HSP_IB_PAYLOAD;
        s->inControl[1] = kFrame;
    } else {
        s->inControl[0] = HSP_IB_SILENCE;
        s->inControl[1] = 0;
    }
    return 0;
}

int side_out(void *t)
{
    Side *s = static_cast<Side *>(t);
    std::lock_guard<std::mutex> g(g_lock);
    uint8_t frame[kFrame];
    if (s->outControl[0] == HSP_OB_SOUND)
        memcpy(frame, s->outBuffer, kFrame);
    else
        memset(frame, 0xFF, kFrame);
    s->sent.insert(s->sent.end(), frame, frame + kFrame);
    Side *p = s->peer;
    if (p->count == Side::kRing) { // the oldest goes
        p->head = (p->head + 1) % Side::kRing;
        p->count--;
    }
    memcpy(p->ring[(p->head + p->count) % Side::kRing], frame, kFrame);
    p->count++;
    return 1;
}

int side_ctl(void *, uint32_t, void *) { return 0; }

bool link(int channel, Side &s)
{
    GniHandle h = {};
    if (GNI_Fetch(channel, &h) != 0 || h.iface != &dsp_interface || !h.resource)
        return false;
    GniTransportLink in = {&s.inBuffer, s.inControl, side_in, side_ctl, &s};
    s.outCell = s.outBuffer;
    GniTransportLink out = {&s.outCell, s.outControl, side_out, side_ctl, &s};
    GniMediaParams mp = {nullptr, 10, 0};
    // The channel's reset, as the board's channel reset ends: the DSP's
    // command state is normalized (from the idle task of its start-up to
    // signal generation, whose ticks run the inbound detectors).
    return GNI_Config(&h, 23, &mp) == 0 && GNI_Config(&h, 20, &in) == 0 && GNI_Config(&h, 19, &out) == 0 &&
           GNI_Reset(&h, 0, 1) == 0;
}

} // namespace

bool DspPairLink::Join(int a, int b)
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_sides[0] = Side{};
        g_sides[1] = Side{};
        g_sides[0].peer = &g_sides[1];
        g_sides[1].peer = &g_sides[0];
    }
    return link(a, g_sides[0]) && link(b, g_sides[1]);
}

std::vector<uint8_t> DspPairLink::Sent(int side)
{
    std::lock_guard<std::mutex> g(g_lock);
    return g_sides[side & 1].sent;
}

} // namespace vbtest
