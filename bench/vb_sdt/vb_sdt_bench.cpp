// The signal facilities' cost per event on a board of 120 channels, every
// channel detecting DTMF (tone detection active) and playing a tone
// pattern that repeats until FINISH (tone generation), behind a media
// resource that takes every request at once:
//   BM_DigitEventToHostPacket   a DSP digit event handled as the task
//                               handles it, to the SIGNAL_DETECTION packet
//                               on the host's queue;
//   BM_SegmentEndToNextRequest  a DSP segment end to the next segment's
//                               request to the media resource.
// The board's own facility tasks stay idle: the messages are handed to the
// facilities' handlers on the benchmark's thread. The host's packets are
// taken by the board's own host-link task (nobody listens at the host
// address, so each is let go there); the benchmark waits for that outside
// the timing. It never takes them itself: the packet handler's host queue
// has one reader, and a second one beside that task would find the packet
// it fetched already gone ("host pointer error").
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <sched.h>

#include <virtboard.h>

#include "gni.h"
#include "pkt.h"
#include "sdt.h"
#include "tonegen.h"

namespace {

constexpr int kChannels = 120;
const PhAddr kHost = {2, 11, 0x7E, 1};

int m_reset(void *, int, int) { return 0; }
int m_request(void *, void *) { return 0; }
int m_data(void *, int, GniDataBuffer *) { return 0; }
int m_config(void *, int code, void *) { return code == 15 ? 257 : 0; }
int m_ctrl(void *, int, void *) { return 0; }
const GniInterface kMedia = {m_reset, m_request, m_request, m_data, m_data, m_config, m_ctrl, m_ctrl};

int free_slots()
{
    PhStats s;
    PH_GetStats(&s);
    return s.mainFree + s.secondFree;
}

// The packet slots free once the board is idle.
int g_idleSlots = 0;

// Waits until the host-link task has let go every packet queued for the
// host since the board was idle (at most 2 s).
void drain()
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (free_slots() < g_idleSlots && std::chrono::steady_clock::now() < until)
        sched_yield();
}

// At start-up: waits until the free count has stayed put for 100 ms (at
// most 5 s) and takes it as the idle count.
void settle()
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int last = free_slots();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        const int now = free_slots();
        if (now != last) {
            last = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(100))
            break;
        sched_yield();
    }
    g_idleSlots = last;
}

void command(int facility, int ch, int verb, int spec, void (*tags)(uint8_t *))
{
    uint8_t *p = PH_AllocPacketAnon(0);
    if (!p)
        return;
    PhAddr d = {uint8_t(facility), uint8_t(ch), 127, 127};
    PB_FormHeader(p, 0, &d, &kHost);
    PB_AddCmd(p, verb, spec);
    tags(p);
    PB_FinishCmd(p, 0);
    if (facility == SDT_FACILITY)
        SDT_DispatchPacket(p);
    else
        TGN_DispatchPacket(p);
    PH_FreePacket(p);
}

ZQ_MSG dsp_event(int ch, int code, uint16_t word)
{
    ZQ_MSG m;
    memset(&m, 0, sizeof m);
    m.source = ZQ_SRC_DSP_EVENT;
    uint16_t w[4] = {uint16_t(ch), uint16_t(code), 1, word};
    memcpy(m.body, w, sizeof w);
    return m;
}

bool board()
{
    static bool ready = [] {
        GNI_SetInterface(0, &kMedia);
        VirtBoardParams p;
        memset(&p, 0, sizeof p);
        p.moduleId = 5;
        p.channels = kChannels;
        VirtBoardStart(&p);
        if (p.status != 0)
            return false;
        for (int ch = 2; ch < 2 + kChannels; ch++) {
            command(SDT_FACILITY, ch, 1, 4, [](uint8_t *t) { PB_AddTag(t, 7, 0, 0, 12); });
            ZQ_MSG started = dsp_event(ch, 15, 0);
            SDF_HandleMessage(&started);
            command(TGN_FACILITY, ch, 1, 4, [](uint8_t *t) {
                for (int f : {697, 1209}) {
                    PB_AddTag(t, 6, 3, 0, 0);
                    PB_AddTag(t, 7, 3, 0, 0);
                    PB_AddTag(t, 8, 0x51, 0, uint32_t(f));
                    PB_FinishList(t);
                    PB_AddTag(t, 2, 0x42, 0, 50);
                    PB_FinishList(t);
                }
                PB_AddTag(t, 10, 2, 0, 0);
            });
        }
        settle();
        return true;
    }();
    return ready;
}

void BM_DigitEventToHostPacket(benchmark::State &state)
{
    if (!board()) {
        state.SkipWithError("the board did not start");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        ZQ_MSG digit = dsp_event(2 + i++ % kChannels, 13, 5);
        SDF_HandleMessage(&digit);
        state.PauseTiming();
        drain();
        state.ResumeTiming();
    }
    state.SetLabel("ns per digit, 120 channels detecting");
}
BENCHMARK(BM_DigitEventToHostPacket);

void BM_SegmentEndToNextRequest(benchmark::State &state)
{
    if (!board()) {
        state.SkipWithError("the board did not start");
        return;
    }
    int i = 0;
    for (auto _ : state) {
        ZQ_MSG end = dsp_event(2 + i++ % kChannels, 12, 0);
        TGN_HandleMessage(&end);
    }
    state.SetLabel("ns per segment, 120 channels generating");
}
BENCHMARK(BM_SegmentEndToNextRequest);

} // namespace

BENCHMARK_MAIN();
