// Call progress on the board's software DSP hearing tones that spandsp's
// tone generator makes, not ours: the far end of channel 3's line plays
// North American busy (480 + 620 Hz, 0.5 s on, 0.5 s off) or ringback
// (440 + 480 Hz, 2 s on, 4 s off) as G.711 frames, and the host of
// channel 3 gets the busy or ringback result as its first, frame by frame
// on the manual clock.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "channel_link.h"
#include "gni.h"
#include "pkt.h"
#include "vbclock.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {

using vbtest::Event;

const PhAddr kDet = {2, 12, 0x7E, 1};
constexpr int kBusy = 34, kRingback = 33;

// Moves the clock on 10 ms at a time, collecting what the board sends,
// until pred holds (at most 30 s of real time): the board's tasks may take
// their time on a loaded machine, so the clock goes on until they answer.
bool pump(std::vector<Event> *events, const std::function<bool()> &pred)
{
    return vbtest::WaitFor(
        [&] {
            vbclock_manual_advance(10);
            while (uint8_t *p = PH_FetchHostPacket()) {
                Event e;
                if (vbtest::ParseEvent(p, PB_Length(p), &e))
                    events->push_back(e);
                PH_Delivered(p);
            }
            return pred();
        },
        30000);
}

std::vector<int> results(const std::vector<Event> &v)
{
    std::vector<int> out;
    for (const Event &e : v)
        if (PH_AddrWord(e.dest) == PH_AddrWord(kDet) && e.spec == 6 && e.has(5))
            out.push_back(int(e.find(5)->u()));
    return out;
}

bool has(const std::vector<Event> &v, int spec)
{
    for (const Event &e : v)
        if (PH_AddrWord(e.dest) == PH_AddrWord(kDet) && e.spec == spec)
            return true;
    return false;
}

struct Case {
    const char *name;
    vbtest::ToneCadence tone;
    int result; // call progress's CP_VALUE first reported
};

class CallProgressHearsSpandsp : public ::testing::TestWithParam<Case> {};

TEST_P(CallProgressHearsSpandsp, TheFarEndsToneIsReported)
{
    const Case c = GetParam();
    auto r = vbtest::RunInChild([c] {
        vbclock_manual_install(1000);
        GNI_SetInterface(0, nullptr);
        vbtest::ChannelLink link;
        link.ToToneGenerator(c.tone);
        VirtBoardParams p;
        memset(&p, 0, sizeof p);
        p.moduleId = 5;
        p.channels = 4;
        VirtBoardStart(&p);
        ASSERT_EQ(p.status, 0u);
        ASSERT_TRUE(link.Attach(3));
        // The channel's reset, as the board's channel reset ends: the DSP
        // leaves the idle task of its start-up for the one whose ticks run
        // the inbound detectors.
        GniHandle h = {};
        ASSERT_EQ(GNI_Fetch(3, &h), 0);
        ASSERT_EQ(GNI_Reset(&h, 0, 1), 0);
        std::vector<Event> events;
        // START of call progress, with a silence time-out of 20 s.
        ASSERT_EQ(vbtest::PutCommand({5, 3, 127, 127}, kDet, 1, 3,
                                     [](uint8_t *t) { PB_AddTag(t, 56, 0x42, 0, 20000); }),
                  0);
        ASSERT_TRUE(pump(&events, [&] { return has(events, 2); })) << "no detection started";
        ASSERT_TRUE(pump(&events, [&] { return !results(events).empty(); })) << c.name;
        EXPECT_EQ(results(events)[0], c.result) << c.name;
        EXPECT_GT(link.FramesMoved(), 0u);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

vbtest::ToneCadence tone(int f1, int f2, int level, int on, int off)
{
    vbtest::ToneCadence t;
    t.freq1 = f1;
    t.freq2 = f2;
    t.levelDbm0 = level;
    t.onMs = on;
    t.offMs = off;
    return t;
}

INSTANTIATE_TEST_SUITE_P(Tones, CallProgressHearsSpandsp,
                         ::testing::Values(Case{"busy", tone(480, 620, -24, 500, 500), kBusy},
                                           Case{"ringback", tone(440, 480, -19, 2000, 4000), kRingback}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

} // namespace
