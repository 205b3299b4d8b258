// Call progress on the board's software DSP: channel 2's tone generation
// heard by channel 3's call-progress detection over the channel link,
// frame by frame on the manual clock. Busy and ringback reach the host of
// channel 3 as their results; a silent line is reported as silence, and in
// fax mode as quiet at the CED time-out.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <virtboard.h>

#include "dsp_pair_link.h"
#include "gni.h"
#include "pkt.h"
#include "vbclock.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {

using vbtest::Event;

const PhAddr kGen = {2, 11, 0x7E, 1}, kDet = {2, 12, 0x7E, 1};

void put(PhAddr dest, PhAddr from, int verb, int spec, const std::function<void(uint8_t *)> &tags)
{
    ASSERT_EQ(vbtest::PutCommand(dest, from, verb, spec, tags), 0);
}

// Moves the clock on 10 ms at a time, collecting what the board sends,
// until pred holds (at most 20 s of real time).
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
        20000);
}

// The call-progress results channel 3's host heard.
std::vector<int> results(const std::vector<Event> &v)
{
    std::vector<int> out;
    for (const Event &e : v)
        if (PH_AddrWord(e.dest) == PH_AddrWord(kDet) && e.spec == 6 && e.has(5))
            out.push_back(int(e.find(5)->u()));
    return out;
}

bool has(const std::vector<Event> &v, PhAddr to, int spec)
{
    for (const Event &e : v)
        if (PH_AddrWord(e.dest) == PH_AddrWord(to) && e.spec == spec)
            return true;
    return false;
}

std::string describe(const std::vector<Event> &v)
{
    std::string s;
    for (const Event &e : v)
        s += std::to_string(e.dest.channel) + "/" + std::to_string(e.reply.facility) + ":" + std::to_string(e.spec) +
             (e.has(5) ? "=" + std::to_string(e.find(5)->u()) : "") + " ";
    return s;
}

void start_linked_board()
{
    vbclock_manual_install(1000);
    GNI_SetInterface(0, nullptr);
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    p.channels = 4;
    VirtBoardStart(&p);
    ASSERT_EQ(p.status, 0u);
    ASSERT_TRUE(vbtest::DspPairLink::Join(2, 3));
}

// Starts call progress on channel 3 (with a silence time-out) and waits
// for the DSP's started event.
void start_detection(std::vector<Event> *events, uint32_t silenceMs)
{
    put({5, 3, 127, 127}, kDet, 1, 3, [=](uint8_t *t) { PB_AddTag(t, 56, 0x42, 0, silenceMs); });
    ASSERT_TRUE(pump(events, [&] { return has(*events, kDet, 2); })) << describe(*events);
}

bool heard(const std::vector<Event> &v, int result)
{
    for (int r : results(v))
        if (r == result)
            return true;
    return false;
}

struct Tone {
    const char *name;
    int cpValue; // tone generation's CP_VALUE
    int result;  // call progress's CP_VALUE
};

class CallProgressEndToEnd : public ::testing::TestWithParam<Tone> {};

TEST_P(CallProgressEndToEnd, AToneOnChannel2IsReportedOnChannel3)
{
    const Tone t = GetParam();
    auto r = vbtest::RunInChild([t] {
        start_linked_board();
        std::vector<Event> events;
        start_detection(&events, 60000);
        put({6, 2, 127, 127}, kGen, 1, 3, [&](uint8_t *p) { PB_AddTag(p, 5, 0, 0, uint32_t(t.cpValue)); });
        ASSERT_TRUE(pump(&events, [&] { return heard(events, t.result); })) << t.name << ": " << describe(events);
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Tones, CallProgressEndToEnd,
                         ::testing::Values(Tone{"busy", 3, 34}, Tone{"ringback", 2, 33}),
                         [](const ::testing::TestParamInfo<Tone> &i) { return std::string(i.param.name); });

TEST(CallProgressEndToEndSilence, ASilentLineIsSilenceAndInFaxModeQuietAtTheTimeOut)
{
    auto r = vbtest::RunInChild([] {
        start_linked_board();
        std::vector<Event> events;
        start_detection(&events, 2000);
        ASSERT_TRUE(pump(&events, [&] { return heard(events, 31); })) << describe(events);
        EXPECT_EQ(results(events), std::vector<int>{31});
        // Fax mode: the DSP's quiet is held and reported when the CED timer
        // expires.
        put({5, 3, 127, 127}, kDet, 2, 3, nullptr);
        events.clear();
        ASSERT_TRUE(pump(&events, [&] { return has(events, kDet, 3); })) << describe(events);
        put({5, 3, 127, 127}, kDet, 4, 0, [](uint8_t *t) { PB_AddTag(t, 37, 0x42, 0, 3000); });
        put({5, 3, 127, 127}, kDet, 1, 3, [](uint8_t *t) {
            PB_AddTag(t, 2, 0, 0, 1);
            PB_AddTag(t, 3, 0, 0, 0);
            PB_AddTag(t, 56, 0x42, 0, 1000);
        });
        events.clear();
        ASSERT_TRUE(pump(&events, [&] { return heard(events, 52); })) << describe(events);
        EXPECT_EQ(results(events), std::vector<int>{52});
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
