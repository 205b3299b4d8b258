// The fax facility's rules on a channel record of the test's own: the tag
// post-functions, the verdict on a received page, the screening of received
// frames, the timers' generations and the adaptive T4 and T2 values.
#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "faxfac.h"

namespace {

struct Record {
    std::unique_ptr<FaxChannel> c{new FaxChannel()};
    Record()
    {
        memset(c.get(), 0, sizeof(FaxChannel));
        c->channel = 2;
    }
    FaxChannel *operator->() { return c.get(); }
    FaxChannel *get() { return c.get(); }
};

// ---- post-functions -------------------------------------------------------------------

struct PostCase {
    int tag;
    int32_t value;
    uint32_t expect; // the field after the post-function (or its translation)
};

uint32_t set_and_post(FaxChannel *c, int tag, int32_t v)
{
    switch (tag) {
    case 160: c->T4_XMIT_TIMER = uint16_t(v); faxRunPostFunction(c, tag); return c->T4_XMIT_TIMER;
    case 159: c->T4_RECV_TIMER = uint16_t(v); faxRunPostFunction(c, tag); return c->T4_RECV_TIMER;
    case 170: c->T4_TIMER_MODE = uint8_t(v); faxRunPostFunction(c, tag); return c->T4_TIMER_MODE;
    case 171: c->T4_TIMER_INCREMENT = uint16_t(v); faxRunPostFunction(c, tag); return c->T4_TIMER_INCREMENT;
    case 176: c->T4_TIMER_ADAPT = uint16_t(v); faxRunPostFunction(c, tag); return c->T4_TIMER_ADAPT;
    case 169: c->T2_TIMER = uint32_t(v); faxRunPostFunction(c, tag); return c->T2_TIMER;
    case 166: c->IAF_MAX_BIT_RATE = uint32_t(v); faxRunPostFunction(c, tag); return c->IAF_MAX_BIT_RATE;
    case 91: c->V34_CONTROL_DELAY = uint8_t(v); faxRunPostFunction(c, tag); return c->V34_CONTROL_DELAY;
    case 80: c->DATA_LEVEL = int16_t(v); faxRunPostFunction(c, tag); return c->txGain;
    case 81: c->RECEIVE_LEVEL = int16_t(v); faxRunPostFunction(c, tag); return c->rxThreshold;
    default: return 0xDEAD;
    }
}

TEST(FaxPostFunctions, ClampAndTranslate)
{
    const PostCase cases[] = {
        {160, 1000, 3000},  {160, 0, 0},        {160, 20000, 15000}, {159, 5000, 5000},
        {170, 5, 0},        {170, 2, 2},        {171, 50, 100},      {171, 2000, 1000},
        {176, 1000, 3000},  {169, 1000, 3000},  {169, 0, 0},         {169, 100000, 90000},
        {166, 0, 0xFFFFFFFFu}, {166, 9600, 9600}, {91, 200, 150},    {91, 10, 70},
        {80, -100, 7296},   {80, 10, 22784},    {80, -300, 1280},    {80, -85, 8704},
        {81, -500, 16384},  {81, -340, 5181},   {81, -440, 16384},   {81, -435, 15467},
    };
    for (const PostCase &k : cases) {
        Record r;
        EXPECT_EQ(set_and_post(r.get(), k.tag, k.value), k.expect) << "tag " << k.tag << " value " << k.value;
    }
}

TEST(FaxPostFunctions, MaxBitRateCarriesIntoTheV34CeilingOnlyWithV34)
{
    Record r;
    r->MAX_BIT_RATE = 20;
    r->V34MAX_BIT_RATE = 255;
    faxRunPostFunction(r.get(), 63);
    EXPECT_EQ(r->V34MAX_BIT_RATE, 255);
    r->V34_ENABLE = 1;
    faxRunPostFunction(r.get(), 63);
    EXPECT_EQ(r->V34MAX_BIT_RATE, 5);
    r->MAX_BIT_RATE = 9;
    faxRunPostFunction(r.get(), 63);
    EXPECT_EQ(r->V34MAX_BIT_RATE, 9);
}

// ---- page verdict ---------------------------------------------------------------------

struct VerdictCase {
    int32_t lines;
    uint32_t bad, run;
    uint8_t minLength, resolution;
    uint32_t expect;
};

TEST(FaxPageVerdict, ByBadLinesLengthAndRuns)
{
    const VerdictCase cases[] = {
        {1000, 10, 0, 0, 0, 1},     // MCF
        {1000, 150, 0, 0, 0, 4},    // RTP
        {1000, 300, 0, 0, 0, 0},    // RTN
        {1000, 0xBADF, 0, 0, 0, 3}, // bad MMR data
        {1000, 0, 0, 100, 0, 1},    // 100 x 10 is not above 1000 lines
        {1000, 0, 0, 200, 0, 0},    // MIN_LENGTH is limited to 110: 1100 > 1000
        {1000, 0, 2, 0, 1, 1},      // a run of 2 at fine resolution: below 3 x 2
        {1000, 0, 6, 0, 1, 0},      // a run of 6 reaches ERROR_THRESH x 2
        {1000, 0, 3, 0, 0, 0},      // a run of 3 at normal resolution
    };
    for (const VerdictCase &k : cases) {
        Record r;
        r->RTP_MULT = 20;
        r->ERROR_MULT = 10;
        r->ERROR_THRESH = 3;
        r->MIN_LENGTH = k.minLength;
        r->pageResolution = k.resolution;
        EXPECT_EQ(faxPageVerdict(r.get(), k.lines, k.bad, k.run), k.expect)
            << k.lines << " lines, " << k.bad << " bad, run " << k.run;
    }
}

// ---- frame screening ------------------------------------------------------------------

std::vector<uint16_t> words(std::initializer_list<uint16_t> w)
{
    std::vector<uint16_t> v(w);
    v.resize(FAX_FRAME_WORDS, 0);
    return v;
}

TEST(FaxFrameScreening, FrameTest)
{
    uint16_t st = uint16_t(0x800C | (7 << 8)); // frame number 7, final, good FCS
    // A frame at the start.
    auto a = words({0xFF, 0x13, 0x80, 0x00, 0x11, 0x22, st});
    EXPECT_TRUE(faxFrameTest(a.data(), st));
    // Noise first: the frame is moved to the start.
    auto b = words({0x12, 0x34, 0xFF, 0x13, 0xFA, 0x11, 0x22, st});
    EXPECT_TRUE(faxFrameTest(b.data(), st));
    EXPECT_EQ(b[0], 0xFF);
    EXPECT_EQ(b[2], 0xFA);
    EXPECT_EQ(b[5], st);
    // Another frame number than the event's.
    auto c = words({0xFF, 0x03, 0x40, 0x41, uint16_t(0x8004 | (8 << 8))});
    EXPECT_FALSE(faxFrameTest(c.data(), st));
    // No frame start at all.
    auto d = words({0x01, 0x02, 0x03, st});
    EXPECT_FALSE(faxFrameTest(d.data(), st));
    // 256 words without a status word: the search ends at the buffer's end.
    std::vector<uint16_t> e(FAX_FRAME_WORDS, 0x55);
    e[0] = 0xFF;
    e[1] = 0x03;
    e[2] = 0x20;
    EXPECT_FALSE(faxFrameTest(e.data(), st));
}

TEST(FaxFrameScreening, ValidFrameNeedsAddressControlAndLength)
{
    Record r;
    EXPECT_TRUE(faxValidFSKFrame(r.get(), words({0xFF, 0x13, 0x80, 0x00, 0x11, 0x22, 0x8004}).data()));
    EXPECT_FALSE(faxValidFSKFrame(r.get(), words({0xFE, 0x13, 0x80, 0x00, 0x11, 0x8004}).data()));
    EXPECT_FALSE(faxValidFSKFrame(r.get(), words({0xFF, 0x12, 0x80, 0x00, 0x11, 0x8004}).data()));
    EXPECT_FALSE(faxValidFSKFrame(r.get(), words({0xFF, 0x13, 0xFF, 0x00, 0x11, 0x8004}).data()));
    // A status word in positions 1 to 4: too short.
    for (int at = 3; at <= 4; at++) {
        auto w = words({0xFF, 0x13, 0x80, 0x00, 0x11, 0x22});
        w[size_t(at)] = 0x8004;
        EXPECT_FALSE(faxValidFSKFrame(r.get(), w.data())) << at;
    }
}

TEST(FaxFrameScreening, SaveFskDataStopsAtTheStatusWordOrTheLimit)
{
    uint8_t dst[32] = {};
    auto w = words({0x41, 0x42, 0x43, 0x01, 0x02, 0x8004});
    EXPECT_EQ(SaveFskData(dst, w.data(), 20), 3); // five octets, two of them the FCS
    EXPECT_EQ(dst[2], 0x43);
    EXPECT_EQ(SaveFskData(dst, words({0x8004}).data(), 20), -2);
    std::vector<uint16_t> longer(40, 0x30);
    EXPECT_EQ(SaveFskData(dst, longer.data(), 20), 18);
}

// ---- timers -------------------------------------------------------------------------------

struct T4Case {
    uint8_t mode;
    uint16_t xmit;
    uint16_t increment;
    uint32_t transport;
    uint32_t expect[3];
};

TEST(FaxTimers, T4DurationsByMode)
{
    const T4Case cases[] = {
        {0, 0, 500, FAX_TRANSPORT_MODEM, {3400, 3400, 5120}},
        {0, 4000, 500, FAX_TRANSPORT_MODEM, {4000, 4000, 4000}},
        {1, 4000, 700, FAX_TRANSPORT_MODEM, {4000, 4700, 5120}},
        {1, 6000, 700, FAX_TRANSPORT_MODEM, {6000, 6000, 6000}},
        {1, 0, 500, FAX_TRANSPORT_MODEM, {3400, 3900, 5120}},
        {0, 0, 500, FAX_TRANSPORT_T38, {5120, 5120, 9000}},
    };
    for (const T4Case &k : cases) {
        Record r;
        r->T4_TIMER_MODE = k.mode;
        r->T4_XMIT_TIMER = k.xmit;
        r->T4_TIMER_INCREMENT = k.increment;
        r->transport = k.transport;
        r->origAns = 0;
        faxSetTimerDefaults(r.get());
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(r->timers[FAX_T4].duration[i], k.expect[i]) << "mode " << int(k.mode) << " x " << k.xmit;
    }
}

TEST(FaxTimers, T2OverT38AndItsOwnValue)
{
    Record r;
    r->transport = FAX_TRANSPORT_T38;
    faxSetTimerDefaults(r.get());
    EXPECT_EQ(r->timers[FAX_T2].duration[0], 6950u);
    r->transport = FAX_TRANSPORT_MODEM;
    faxSetTimerDefaults(r.get());
    EXPECT_EQ(r->timers[FAX_T2].duration[0], 6000u);
    r->T2_TIMER = 9000;
    faxSetTimerDefaults(r.get());
    EXPECT_EQ(r->timers[FAX_T2].duration[2], 9000u);
}

uint32_t g_now = 0;
uint32_t manual_clock() { return g_now; }

// A response d ms after a repeated command sets the second attempt's T4.
TEST(FaxTimers, AdaptiveT4LearnsFromARepeatedCommand)
{
    faxSetClock(manual_clock);
    const struct {
        uint32_t d, second;
    } cases[] = {{4000, 4500}, {5000, 5120}, {2000, 3400}};
    for (auto k : cases) {
        Record r;
        faxSetTimerDefaults(r.get());
        EXPECT_EQ(r->timers[FAX_T4].duration[0], 3400u);
        r->retriesLeft = 2; // the command went out a second time
        g_now = 1000;
        faxSetAdaptiveT4Timer(r.get());
        g_now = 1000 + k.d;
        r->lastEvent = 12;
        faxUpdateAdaptiveT4Timer(r.get());
        EXPECT_EQ(r->timers[FAX_T4].duration[1], k.second) << k.d;
        EXPECT_EQ(r->t4Longest, k.d);
        EXPECT_EQ(r->t4Valid, 2u);
        EXPECT_EQ(r->t4Open, 0u);
    }
    faxSetClock(nullptr);
}

TEST(FaxTimers, EveryArmingAndCancelMakesOlderExpiriesStale)
{
    Record r;
    faxSetTimerDefaults(r.get());
    uint8_t g0 = r->timers[FAX_TSTEP].generation;
    faxSetTimer(FAX_TSTEP, 200, r.get());
    uint8_t g1 = r->timers[FAX_TSTEP].generation;
    EXPECT_NE(g0, g1);
    faxCancelTimer(FAX_TSTEP, r.get());
    EXPECT_NE(r->timers[FAX_TSTEP].generation, g1);
    faxSetTimer(99, 200, r.get()); // no such timer: nothing happens
}

// ---- IAF speeds ------------------------------------------------------------------------------

TEST(FaxIaf, MaxSpeedAndTheLadderDown)
{
    Record r;
    r->IAF_MAX_BIT_RATE = 0xFFFFFFFFu;
    EXPECT_EQ(IAF_MaxSpeed(r.get()), 2400000u);
    r->IAF_MAX_BIT_RATE = 9600;
    EXPECT_EQ(IAF_MaxSpeed(r.get()), 14400u);
    const struct {
        uint32_t from, to;
        int result;
    } drops[] = {{150000, 75000, 1}, {33600, 14400, 1}, {14400, 14400, 0}, {5000000, 2400000, 1}, {100000, 75000, 1}};
    for (auto d : drops) {
        r->iafSpeed = d.from;
        EXPECT_EQ(IAF_DropSpeed(r.get()), d.result) << d.from;
        EXPECT_EQ(r->iafSpeed, d.to) << d.from;
    }
}

} // namespace
