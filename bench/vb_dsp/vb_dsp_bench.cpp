// The software DSP's per-frame cost. 120 channels run behind their
// resources on the manual clock, each linked to a transport that hands in
// one 80-byte line frame per 10 ms and takes one out:
//   channels 2 to 41    play mu-law with the compander on, DTMF detection
//                       on digits heard on the line;
//   channels 42 to 81   call progress with the calling tone (CNG) sent,
//                       busy tone on the line;
//   channels 82 to 121  a dual tone generated, low noise on the line.
// Every benchmark runs 1000 frames (10 s of audio) and reports the thread's
// CPU time spent in the pollers: per channel per 10 ms frame, and, for the
// whole board, the share of one 10 ms heartbeat that 60 channels (one
// data-mover thread's half) take. The digits heard, busy reports and play
// buffers used up over the run show that the channels did their work.
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "dm_sched.h"
#include "fwutil.h"
#include "gni.h"
#include "hsp_req.h"
#include "llist.h"
#include "nhsp.h"
#include "nhspd.h"
#include "ods.h"
#include "oss.h"
#include "resreg.h"
#include "vbclock.h"

namespace {

constexpr int kChannels = 120;
constexpr int kGroup = kChannels / 3;
constexpr int kFrames = 1000; // 10 s of audio
constexpr int kLine = 80;     // one 10 ms line frame of G.711
constexpr int kBuffers = 3;   // play buffers in flight per channel
constexpr int kPlayBytes = 160;

enum Group { PLAY_DTMF = 0, CALL_PROGRESS = 1, TONES = 2 };

// A transport that loops over 10 s of line audio and discards what the
// channel sends.
struct Transport {
    uint8_t *inBuffer = nullptr;
    uint32_t inControl[2] = {1, 0};
    uint8_t outBuffer[1024] = {};
    uint8_t *outCell = nullptr; // the outbound cell: where the DSP writes its frame
    uint32_t outControl[2] = {0, 0}; // kind, length
    const std::vector<uint8_t> *audio = nullptr;
    size_t pos = 0;
};
int tl_in(void *t)
{
    Transport *x = static_cast<Transport *>(t);
    x->inBuffer = const_cast<uint8_t *>(x->audio->data() + x->pos);
    x->inControl[0] = 3;
    x->inControl[1] = kLine;
    x->pos = (x->pos + kLine) % x->audio->size();
    return 0;
}
int tl_out(void *) { return 1; }
int tl_ctl(void *, uint32_t, void *) { return 0; }

struct Rig {
    nhsp::HspChannel *channels = nullptr;
    GniHandle handle[kChannels] = {};
    Transport tl[kChannels];
    OSS_QueueId facility[16] = {};
    OSS_QueueId data = 0;
    std::vector<uint8_t> dtmfLine, busyLine, noiseLine, playAudio;
    bool ok = false;
};
Rig *g_rig = nullptr;

// What came back over a run, to show the channels did their work: digits
// (signal detection 13), busy reports (34), play buffers used up.
struct Tally {
    long digits, busy, played;
};
Tally g_tally;

// 10 s of mu-law: the sum of the given tones (amplitudes in the 14-bit
// scale of the codec), switched on and off in the cadence given in ms.
std::vector<uint8_t> line_audio(const std::vector<std::pair<double, double>> &tones, int onMs, int offMs,
                                double noise = 0)
{
    std::vector<int16_t> x(size_t(kFrames) * kLine);
    uint32_t seed = 12345;
    for (size_t i = 0; i < x.size(); i++) {
        double t = double(i) / 8000, v = 0;
        int ms = int(i / 8);
        bool on = offMs == 0 || ms % (onMs + offMs) < onMs;
        if (on)
            for (const auto &f : tones)
                v += f.second * std::sin(2 * M_PI * f.first * t);
        seed = seed * 1103515245u + 12345u;
        v += noise * (double((seed >> 16) & 0x7FFF) / 16384.0 - 1.0);
        x[i] = int16_t(std::lround(v));
    }
    std::vector<uint8_t> out(x.size());
    nhsp::codecFunctions.law[0].fromLinear(x.data(), out.data(), x.size());
    return out;
}

HspRequest request(int mode)
{
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = mode;
    return q;
}

GniDataBuffer play_buffer(int channel, int slot)
{
    Rig &g = *g_rig;
    return GniDataBuffer{g.playAudio.data() + size_t(slot) * kPlayBytes, kPlayBytes * 8, g.data,
                         intptr_t(channel * kBuffers + slot), 0};
}

void poll_all(int first, int count)
{
    for (int c = first; c < first + count; c++)
        nHSPr_pPoll(g_rig->handle[c].resource);
}

// What the facilities do between frames: take the events, give every play
// buffer the channel handed back to it once more.
void service()
{
    Rig &g = *g_rig;
    uint8_t m[ZQ_MSG_SIZE];
    int len = 0;
    for (OSS_QueueId q : g.facility)
        if (q)
            while (OSS_RecMessageNowait(q, m, sizeof m, &len) == 0) {
                uint16_t w[3];
                memcpy(w, m, sizeof w);
                if (w[0] == ZQ_SRC_DSP_EVENT && q == g.facility[5]) {
                    g_tally.digits += w[2] == 13;
                    g_tally.busy += w[2] == 34;
                }
            }
    while (OSS_RecMessageNowait(g.data, m, sizeof m, &len) == 0) {
        HspDataMsg d;
        memcpy(&d, m, sizeof d);
        if (d.direction != 1 || d.owner < 0)
            continue;
        g_tally.played++;
        int channel = d.owner / kBuffers, slot = d.owner % kBuffers;
        GniDataBuffer b = play_buffer(channel, slot);
        GNI_SendData(&g.handle[channel], 0, &b);
    }
}

bool start_board()
{
    if (g_rig)
        return g_rig->ok;
    g_rig = new Rig;
    Rig &g = *g_rig;
    nhspdDbgBitMask = 0;
    nhsprDbgBitMask = 0;
    vbclock_manual_install(1000);
    if (ODS_Init(100) != 0 || OSS_init() != 0 || OSS_InitQueues(42) != 0)
        return false;
    initializeMemoryManager();
    LIST_Init();
    ResReg_Reset();
    dmTask_InitStart();
    if (dmTask_InitFinish() != 0)
        return false;
    g.channels = new nhsp::HspChannel[kChannels];
    for (int u = 0; u < kChannels; u++)
        if (nhsp::nHSPd_init(&g.channels[u], uint32_t(u)) != 0)
            return false;
    nhsp::nHSPd_setChannels(g.channels, 0, kChannels);
    if (DevReg_RegisterUnits(DEV_DSP, HSP_DEVICE_ID, kChannels, nhsp::nHSPd_methods()) != 0 ||
        ResReg_CreateResources() != 0)
        return false;
    for (int f : {1, 2, 5, 6, 9}) {
        if (OSS_CreateQueue("fac", 1024, ZQ_MSG_SIZE, 0, &g.facility[f]) != 0)
            return false;
        facMsgQId[f] = g.facility[f];
    }
    if (OSS_CreateQueue("data", 2 * kChannels * kBuffers, ZQ_MSG_SIZE, 0, &g.data) != 0)
        return false;

    // Digits of 100 ms with 100 ms between them; busy tone 500 / 500 ms;
    // noise some 40 dB down.
    g.dtmfLine = line_audio({{770, 1800}, {1336, 2200}}, 100, 100);
    g.busyLine = line_audio({{480, 1800}, {620, 1800}}, 500, 500);
    g.noiseLine = line_audio({}, 0, 0, 40);
    std::vector<uint8_t> speech = line_audio({{300, 2000}, {1100, 900}, {2300, 400}}, 0, 0, 200);
    g.playAudio.assign(speech.begin(), speech.begin() + kChannels * kBuffers * kPlayBytes);

    for (int c = 0; c < kChannels; c++) {
        GniHandle &h = g.handle[c];
        if (GNI_Fetch(c + 2, &h) != 0 || h.iface != &dsp_interface)
            return false;
        nHSPr_pPoll(h.resource); // the first run only notes the time
        GNI_Reset(&h, 0, 1);
    }
    vbclock_manual_advance(10);
    poll_all(0, kChannels);
    for (int c = 0; c < kChannels; c++) {
        GniHandle &h = g.handle[c];
        Transport &t = g.tl[c];
        t.audio = c < kGroup ? &g.dtmfLine : c < 2 * kGroup ? &g.busyLine : &g.noiseLine;
        GniTransportLink in = {&t.inBuffer, t.inControl, tl_in, tl_ctl, &t};
        t.outCell = t.outBuffer;
        GniTransportLink out = {&t.outCell, t.outControl, tl_out, tl_ctl, &t};
        GniMediaParams mp = {nullptr, 10, 0};
        if (GNI_Config(&h, 23, &mp) != 0 || GNI_Config(&h, 20, &in) != 0 || GNI_Config(&h, 19, &out) != 0)
            return false;
        if (c < kGroup) {
            HspRequest dtmf = request(6);
            dtmf.dtmf = HspDtmfValues{0, {45, 45, 2, 2, 60, 30}, {45, 45, 2, 2, 60, 30}, 1};
            HspRequest play = request(1);
            play.play = HspPlayValues{0, 0, 0, 1, 1, 1, 0, 0};
            if (GNI_Start(&h, &dtmf) != 0 || GNI_Start(&h, &play) != 0)
                return false;
            for (int s = 0; s < kBuffers; s++) {
                GniDataBuffer b = play_buffer(c, s);
                if (GNI_SendData(&h, 0, &b) != 0)
                    return false;
            }
        } else if (c < 2 * kGroup) {
            HspRequest cp = request(4);
            cp.cp.option1 = 1; // with the calling tone
            cp.cp.busyMs = 300;
            cp.cp.reorderMs = 300;
            cp.cp.longToneMs = 6500;
            cp.cp.longSilenceMs = 7000;
            if (GNI_Start(&h, &cp) != 0)
                return false;
        } else {
            HspRequest tone = request(3);
            tone.tone = HspToneValues{3000, 3000, 350, 440, 60000, 0};
            if (GNI_Start(&h, &tone) != 0)
                return false;
        }
    }
    vbclock_manual_advance(10);
    poll_all(0, kChannels);
    service();
    g.ok = true;
    return true;
}

double thread_cpu_s()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// One 10 ms frame per iteration for `count` channels from `first`; the
// time reported is the CPU time in their pollers.
void run_frames(benchmark::State &state, int first, int count)
{
    if (!start_board()) {
        state.SkipWithError("the DSP board did not start");
        return;
    }
    // The pollers of channels not run lately catch up here, untimed.
    vbclock_manual_advance(10);
    poll_all(first, count);
    service();
    double total = 0;
    g_tally = Tally{};
    for (auto _ : state) {
        vbclock_manual_advance(10);
        double t0 = thread_cpu_s();
        poll_all(first, count);
        double t = thread_cpu_s() - t0;
        total += t;
        state.SetIterationTime(t);
        service();
    }
    double perFrame = total / double(state.iterations());
    state.counters["us_per_channel_frame"] = perFrame / count * 1e6;
    state.counters["digits"] = double(g_tally.digits);
    state.counters["busy_reports"] = double(g_tally.busy);
    state.counters["play_buffers"] = double(g_tally.played);
    if (count == kChannels)
        state.counters["share_of_10ms_60ch"] = perFrame / 2 / 0.010;
}

void BM_PlayWithDtmfDetection(benchmark::State &state) { run_frames(state, PLAY_DTMF * kGroup, kGroup); }
void BM_CallProgressWithCng(benchmark::State &state) { run_frames(state, CALL_PROGRESS * kGroup, kGroup); }
void BM_ToneGeneration(benchmark::State &state) { run_frames(state, TONES * kGroup, kGroup); }
void BM_Board120Channels(benchmark::State &state) { run_frames(state, 0, kChannels); }

BENCHMARK(BM_PlayWithDtmfDetection)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CallProgressWithCng)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ToneGeneration)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Board120Channels)->Iterations(kFrames)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
