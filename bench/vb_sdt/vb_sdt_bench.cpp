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
// taken outside the timing.
#include <benchmark/benchmark.h>
#include <cstring>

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

void drain()
{
    while (uint8_t *p = PH_FetchHostPacket())
        PH_Delivered(p);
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
        drain();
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
