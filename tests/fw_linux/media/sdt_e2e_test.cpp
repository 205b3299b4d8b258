// Tone generation on one channel heard by tone detection on another, both
// on the board's software DSP: channel 2's DSP output is channel 3's input
// over the channel link, frame by frame on the data movers, on the manual
// clock.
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
// until pred holds (at most 30 s of real time).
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

int count(const std::vector<Event> &v, PhAddr to, int spec)
{
    int n = 0;
    for (const Event &e : v)
        n += PH_AddrWord(e.dest) == PH_AddrWord(to) && e.spec == spec;
    return n;
}

std::string describe(const std::vector<Event> &v)
{
    std::string s;
    for (const Event &e : v)
        s += std::to_string(e.dest.channel) + "/" + std::to_string(e.reply.facility) + ":" + std::to_string(e.spec) + " ";
    return s;
}

TEST(SignalDetectionEndToEnd, GeneratedDigitsAreDetectedOnTheLinkedChannel)
{
    auto r = vbtest::RunInChild([] {
        vbclock_manual_install(1000);
        GNI_SetInterface(0, nullptr);
        VirtBoardParams p;
        memset(&p, 0, sizeof p);
        p.moduleId = 5;
        p.channels = 4;
        VirtBoardStart(&p);
        ASSERT_EQ(p.status, 0u);
        ASSERT_TRUE(vbtest::DspPairLink::Join(2, 3));
        std::vector<Event> events;
        put({5, 3, 127, 127}, kDet, 1, 4, [](uint8_t *t) { PB_AddTag(t, 7, 0, 0, 12); });
        ASSERT_TRUE(pump(&events, [&] { return count(events, kDet, 4) == 1; })) << "TONE_DETECT_STARTED";
        const std::string digits = "0123456789*#ABCD";
        for (size_t i = 0; i < digits.size(); i++) {
            uint8_t d = uint8_t(digits[i]);
            put({6, 2, 127, 127}, kGen, 1, 2, [&](uint8_t *t) { PB_AddTag(t, 4, 16, 1, reinterpret_cast<uintptr_t>(&d)); });
            ASSERT_TRUE(pump(&events, [&] {
                return count(events, kGen, 3) == int(i + 1) && count(events, kDet, 6) >= int(i + 1);
            })) << "digit " << digits[i] << ": " << describe(events);
        }
        // A little more time: no digit is reported twice.
        for (int k = 0; k < 30; k++)
            pump(&events, [] { return true; });
        std::string heard;
        for (const Event &e : events) {
            if (PH_AddrWord(e.dest) != PH_AddrWord(kDet) || e.spec != 6)
                continue;
            ASSERT_TRUE(e.has(4));
            heard += char(e.find(4)->value.at(0));
            EXPECT_EQ(e.find(7)->u(), 12u);
        }
        EXPECT_EQ(heard, digits);
        EXPECT_EQ(count(events, kGen, 2), int(digits.size())); // DTMF_STARTED
        VirtBoardStop(nullptr);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
