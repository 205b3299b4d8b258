// After creation, 10 s of frames on busy software DSP channels allocate
// nothing. The C allocator's entry points are wrapped and the global
// operator new and delete replaced (alloc_count.h), so every allocation of
// the board's code and of the C++ library's containers is counted.
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include <gtest/gtest.h>

#include "alloc_count.h"
#include "gni.h"
#include "hsp_req.h"
#include "nhsp.h"
#include "nhsp_fake.h"
#include "nhspd.h"
#include "resreg.h"
#include "vbclock.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
void count()
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1);
}
} // namespace

// Every allocation of the process (tests/support/alloc_count.h).
void pyrn_test::CountAllocation(size_t)
{
    count();
}

namespace {

using nhspfake::expect_child_ok;

constexpr int kChannels = 4;
constexpr int kFrames = 1000; // 10 s
constexpr int kLine = 80;

// Each channel's transport hands in the frame its script gives.
struct Transport {
    uint8_t *inBuffer = nullptr;
    uint32_t inControl[2] = {1, 0};
    uint8_t outBuffer[1024] = {};
    uint8_t *outCell = nullptr; // the outbound cell: where the DSP writes its frame
    uint32_t outControl[2] = {0, 0}; // kind, length
    int channel = 0;
    int frame = 0;
    long sounded = 0; // outbound frames with sound
};
Transport g_tl[kChannels];
nhsp::HspChannel g_chans[kChannels];
GniHandle g_h[kChannels];
OSS_QueueId g_fac[16], g_data;

uint8_t g_dtmf[kFrames * kLine], g_busy[kFrames * kLine], g_play[3][160], g_sink[3][160];
uint8_t g_event[9];

void fill(uint8_t *out, double f1, double f2, int onMs, int offMs)
{
    static int16_t x[kFrames * kLine];
    for (int i = 0; i < kFrames * kLine; i++) {
        bool on = (i / 8) % (onMs + offMs) < onMs;
        double t = i / 8000.0;
        x[i] = on ? int16_t(std::lround(1800 * (std::sin(2 * M_PI * f1 * t) + std::sin(2 * M_PI * f2 * t)))) : 0;
    }
    nhsp::codecFunctions.law[0].fromLinear(x, out, kFrames * kLine);
}

// Channel 0 hears digits, 1 busy tone, 2 nothing, 3 telephone events:
// a digit every 200 ms, its packets for 100 ms and then its end packet.
int tl_in(void *t)
{
    Transport *x = static_cast<Transport *>(t);
    int f = x->frame++ % kFrames;
    uint32_t code = 3;
    x->inBuffer = nullptr;
    switch (x->channel) {
    case 0: x->inBuffer = g_dtmf + f * kLine; break;
    case 1: x->inBuffer = g_busy + f * kLine; break;
    case 2: code = 1; break;
    case 3: {
        int phase = f % 20;
        if (phase <= 10) {
            uint32_t ts = uint32_t(f / 20) * 1600;
            uint8_t e[9] = {uint8_t((f / 20) % 16), uint8_t(phase == 10 ? 0x8A : 0x0A), 0, uint8_t(phase * 80), 0,
                            uint8_t(ts >> 16), uint8_t(ts >> 8), uint8_t(ts), 0};
            e[4] = uint8_t(ts >> 24);
            memcpy(g_event, e, sizeof e);
            x->inBuffer = g_event;
            code = phase % 2 == 0 || phase == 10 ? 4 : 5;
        } else {
            x->inBuffer = g_busy; // voice frames between the digits
        }
        break;
    }
    }
    x->inControl[0] = code;
    x->inControl[1] = code == 4 ? 9 : kLine;
    return 0;
}
int tl_out(void *t)
{
    Transport *x = static_cast<Transport *>(t);
    if (x->outControl[0] == HSP_OB_SOUND)
        x->sounded++;
    return 1;
}
int tl_ctl(void *, uint32_t, void *) { return 0; }

HspRequest req(int mode)
{
    HspRequest q;
    memset(&q, 0, sizeof q);
    q.mode = mode;
    return q;
}

struct Tally {
    long events[16][128];
    long played, recorded;
};
Tally g_tally;

// The facilities' part between frames: events counted, buffers handed
// back given again.
void service()
{
    uint8_t m[ZQ_MSG_SIZE];
    int len = 0;
    for (int f : {1, 2, 5, 6, 9})
        while (OSS_RecMessageNowait(g_fac[f], m, sizeof m, &len) == 0) {
            uint16_t w[3];
            memcpy(w, m, sizeof w);
            if (w[0] == ZQ_SRC_DSP_EVENT && w[2] < 128)
                g_tally.events[f][w[2]]++;
        }
    while (OSS_RecMessageNowait(g_data, m, sizeof m, &len) == 0) {
        HspDataMsg d;
        memcpy(&d, m, sizeof d);
        GniDataBuffer b;
        if (d.direction == 1) {
            g_tally.played++;
            b = GniDataBuffer{g_play[d.owner], 160 * 8, g_data, d.owner, 0};
            GNI_SendData(&g_h[0], 0, &b);
        } else if (d.bits > 0) {
            g_tally.recorded++;
            b = GniDataBuffer{g_sink[d.owner], 160 * 8, g_data, d.owner, 0};
            GNI_RecvData(&g_h[3], 0, &b);
        }
    }
}

void setup()
{
    nhspfake::base();
    nhspdDbgBitMask = 0;
    nhsprDbgBitMask = 0;
    for (uint32_t u = 0; u < kChannels; u++)
        ASSERT_EQ(nhsp::nHSPd_init(&g_chans[u], u), 0);
    nhsp::nHSPd_setChannels(g_chans, 0, kChannels);
    ASSERT_EQ(DevReg_RegisterUnits(DEV_DSP, HSP_DEVICE_ID, kChannels, nhsp::nHSPd_methods()), 0);
    ASSERT_EQ(ResReg_CreateResources(), 0);
    for (int f : {1, 2, 5, 6, 9}) {
        ASSERT_EQ(OSS_CreateQueue("fac", 512, ZQ_MSG_SIZE, 0, &g_fac[f]), 0);
        facMsgQId[f] = g_fac[f];
    }
    ASSERT_EQ(OSS_CreateQueue("data", 64, ZQ_MSG_SIZE, 0, &g_data), 0);
    fill(g_dtmf, 852, 1477, 100, 100);
    fill(g_busy, 480, 620, 500, 500);
    for (int c = 0; c < kChannels; c++) {
        ASSERT_EQ(GNI_Fetch(c + 2, &g_h[c]), 0);
        ASSERT_EQ(g_h[c].iface, &dsp_interface);
        nHSPr_pPoll(g_h[c].resource);
        ASSERT_EQ(GNI_Reset(&g_h[c], 0, 1), 0);
    }
    vbclock_manual_advance(10);
    for (GniHandle &h : g_h)
        nHSPr_pPoll(h.resource);
    for (int c = 0; c < kChannels; c++) {
        Transport &t = g_tl[c];
        t = Transport{};
        t.channel = c;
        GniTransportLink in = {&t.inBuffer, t.inControl, tl_in, tl_ctl, &t};
        t.outCell = t.outBuffer;
        GniTransportLink out = {&t.outCell, t.outControl, tl_out, tl_ctl, &t};
        GniMediaParams mp = {nullptr, 10, 0};
        ASSERT_EQ(GNI_Config(&g_h[c], 23, &mp), 0);
        ASSERT_EQ(GNI_Config(&g_h[c], 20, &in), 0);
        ASSERT_EQ(GNI_Config(&g_h[c], 19, &out), 0);
    }
    // 0: play with the compander on and DTMF detection; 1: call progress
    // sending CNG; 2: a dual tone; 3: record with telephone events.
    HspRequest dtmf = req(6);
    dtmf.dtmf = HspDtmfValues{0, {45, 45, 2, 2, 60, 30}, {45, 45, 2, 2, 60, 30}, 1};
    ASSERT_EQ(GNI_Start(&g_h[0], &dtmf), 0);
    HspRequest play = req(1);
    play.play = HspPlayValues{0, 1, 0, 1, 1, 1, 0, 0};
    ASSERT_EQ(GNI_Start(&g_h[0], &play), 0);
    HspRequest cp = req(4);
    cp.cp.option1 = 1;
    cp.cp.busyMs = 300;
    cp.cp.reorderMs = 300;
    cp.cp.longToneMs = 6500;
    cp.cp.longSilenceMs = 7000;
    ASSERT_EQ(GNI_Start(&g_h[1], &cp), 0);
    HspRequest tone = req(3);
    tone.tone = HspToneValues{3000, 3000, 350, 440, 60000, 0};
    ASSERT_EQ(GNI_Start(&g_h[2], &tone), 0);
    HspRequest ev = req(31);
    ASSERT_EQ(GNI_Start(&g_h[3], &ev), 0);
    HspRequest rec = req(2);
    ASSERT_EQ(GNI_Start(&g_h[3], &rec), 0);
    for (int b = 0; b < 3; b++) {
        memset(g_play[b], 0x20 + b, sizeof g_play[b]);
        GniDataBuffer d = {g_play[b], 160 * 8, g_data, b, 0};
        ASSERT_EQ(GNI_SendData(&g_h[0], 0, &d), 0);
        GniDataBuffer s = {g_sink[b], 160 * 8, g_data, b, 0};
        ASSERT_EQ(GNI_RecvData(&g_h[3], 0, &s), 0);
    }
}

TEST(NhspNoAllocation, TenSecondsOfFramesOnBusyChannels)
{
    expect_child_ok(vbtest::RunInChild([] {
        setup();
        if (testing::Test::HasFatalFailure())
            return;
        memset(&g_tally, 0, sizeof g_tally);
        g_allocations = 0;
        g_counting = true;
        for (int f = 0; f < kFrames; f++) {
            vbclock_manual_advance(10);
            for (GniHandle &h : g_h)
                nHSPr_pPoll(h.resource);
            service();
        }
        g_counting = false;
        EXPECT_EQ(g_allocations.load(), 0);
        // The channels did their work: the counts show every path ran.
        EXPECT_GE(g_tally.played, 499);          // 1000 frames of 80 from 160-byte buffers
        EXPECT_GE(g_tally.recorded, 499);
        EXPECT_EQ(g_tally.events[5][13], 100);   // 50 digits heard on channel 0, 50 events on 3
        EXPECT_EQ(g_tally.events[5][14], 100);
        EXPECT_EQ(g_tally.events[2][13], 50);    // the tone detector tells voice too
        EXPECT_GE(g_tally.events[5][34], 2);     // busy tone
        EXPECT_GT(g_tl[1].sounded, 100);         // CNG bursts
        EXPECT_GE(g_tl[2].sounded, kFrames - 1); // the tone all along, once started
    }));
}

} // namespace
