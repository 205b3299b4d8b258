// The fax facility's rules on a channel record of the test's own: the tag
// post-functions, the verdict on a received page, the screening of received
// frames, the timers' generations and the adaptive T4 and T2 values.
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "faxfac.h"
#include "media_svc.h"
#include "oss.h"
#include "scripted_media.h"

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

// ---- capability negotiation -------------------------------------------------------------

namespace {

struct Negotiation : ::testing::Test {
    Record r;
    void SetUp() override
    {
        initChanStruct(r.get());
        faxFac.v33Supported = 0;
    }
    // A remote DIS FIF of n octets with the given octets set (extension
    // bits added where another octet follows).
    void remote(std::initializer_list<std::pair<int, uint8_t>> octets, int n)
    {
        memset(r->dtcFif, 0, sizeof r->dtcFif);
        for (auto &o : octets)
            r->dtcFif[o.first] |= o.second;
        for (int i = 2; i < n - 1; i++)
            r->dtcFif[i] |= 0x80;
        r->remoteCaps = r->dtcFif;
        r->remoteFifLength = uint8_t(n);
    }
};

TEST_F(Negotiation, DefaultDisIsFourOctetsAndTheFifthIsShort)
{
    faxMakeDIS_FIF(r.get());
    EXPECT_EQ(r->disFifLength, 4);
    EXPECT_EQ(r->disFif[3], 0x44); // ECM and T.6
    EXPECT_EQ(r->disFif[2] & 0x80, 0x80);
    EXPECT_EQ(r->disFif[1] & 0x3C, 0x2C); // V.17, V.29, V.27 ter
    EXPECT_EQ(r->disFif[2] & 0x70, 0x70); // MIN_SCAN_TIME 7: 0 ms
    // Colour asks for more octets; from the fifth DIS of the phase on only four.
    r->EFF_CAPS = 0x0001;
    r->EXTENDED_RESTRICT_RES = 0x040;
    for (int i = 2; i <= 5; i++) {
        faxMakeDIS_FIF(r.get());
        EXPECT_EQ(r->disFifLength, i < 5 ? 14 : 4) << "DIS " << i;
    }
    r->ECM_ENABLE = 0;
    r->EFF_CAPS = 0;
    faxMakeDIS_FIF(r.get());
    EXPECT_EQ(r->disFifLength, 3);
    EXPECT_EQ(r->disFif[2] & 0x80, 0);
}

TEST_F(Negotiation, NoV33OnThisMediumOffersV17)
{
    r->MODULATION_TYPE = 3; // V.33
    r->MAX_BIT_RATE = 5;
    faxMakeDIS_FIF(r.get());
    EXPECT_EQ(r->disFif[1] & 0x3C, 0x2C);
    faxFac.v33Supported = 1;
    faxMakeDIS_FIF(r.get());
    EXPECT_EQ(r->disFif[1] & 0x3C, 0x1C);
}

TEST_F(Negotiation, DcsResolutionScanTimeAndSpeed)
{
    // Remote: 200 x 200 (bit 15), 300 x 300 (bit 42), V.17 (code 11), ECM.
    remote({{1, 0x40 | 0x2C | 0x02}, {2, 0x30}, {3, 0x04}, {5, 0x02}}, 6);
    r->start.res = 6;
    r->ECM_ENABLE = 0;
    ASSERT_EQ(faxSetMode(r.get()), 0);
    EXPECT_EQ(r->pageResolution, 3);
    EXPECT_EQ(r->dcsFif[5] & 0x07, 0x02); // bit 42
    EXPECT_EQ(r->scanTimeClass, 1u);
    EXPECT_EQ(r->modulation, 8); // V.17 14400
    EXPECT_EQ(r->dcsFif[1] & 0x3C, 0x20);
    // Fine resolution without ECM: remote code 3 (20/10 ms) and MIN_SCAN_TIME 7 give 10 ms.
    Record s;
    initChanStruct(s.get());
    s->start.res = 1;
    s->ECM_ENABLE = 0;
    memcpy(s->dtcFif, r->dtcFif, sizeof r->dtcFif);
    s->remoteCaps = s->dtcFif;
    s->remoteFifLength = 6;
    ASSERT_EQ(faxSetMode(s.get()), 0);
    EXPECT_EQ(s->scanTimeIndex, 2);
    EXPECT_EQ(s->dcsFif[2] & 0x70, 0x20);
    // With ECM the scan time is 0 ms.
    s->ECM_ENABLE = 1;
    s->speedCeiling = 0;
    ASSERT_EQ(faxSetMode(s.get()), 0);
    EXPECT_EQ(s->scanTimeIndex, 0);
    EXPECT_EQ(s->dcsFif[2] & 0x70, 0x70);
    EXPECT_EQ(s->dcsFif[3] & 0x04, 0x04);
    EXPECT_EQ(s->ecmMode, 1);
}

TEST_F(Negotiation, EffCodingsTheRemoteLacks)
{
    remote({{1, 0x2C}, {3, 0x04}}, 9);
    r->start.effPageType = 0x100; // JBIG on a DIS of nine octets
    EXPECT_EQ(faxSetMode(r.get()), -2);
    remote({{1, 0x2C}, {3, 0x04}, {9, 0x20}}, 16);
    r->start.effPageType = 0x300; // JBIG with its option: bit 79 missing
    EXPECT_EQ(faxSetMode(r.get()), -3);
    r->start.effPageType = 0x100;
    EXPECT_EQ(faxSetMode(r.get()), 0);
    remote({{1, 0x2C}, {3, 0x04}}, 16);
    EXPECT_EQ(faxSetMode(r.get()), -2); // bit 78 missing
}

TEST_F(Negotiation, PageToSendNeedsAReceiverAndTheWidthMustFit)
{
    remote({{1, 0x2C}}, 4);
    r->morePages = 1;
    EXPECT_EQ(faxSetMode(r.get()), -1);
    remote({{1, 0x2C | 0x02}}, 4);
    EXPECT_EQ(faxSetMode(r.get()), 0);
    r->start.width = 1;
    r->WIDTH_RES_BEHAVIOR = 0;
    EXPECT_EQ(faxSetMode(r.get()), -1);
    r->WIDTH_RES_BEHAVIOR = 1;
    EXPECT_EQ(faxSetMode(r.get()), 0);
    EXPECT_EQ(r->width, 0);
}

TEST_F(Negotiation, TheV33Rule)
{
    // A remote of V.27 ter, V.29 and V.33 (code 7): its V.33 counts as V.29 9600.
    remote({{1, 0x1C}}, 4);
    ASSERT_EQ(faxSetMode(r.get()), 0);
    EXPECT_EQ(r->modulation, 4);
    // A ceiling of V.33 14400 against a V.17 remote: V.17 14400 here...
    remote({{1, 0x2C}}, 4);
    r->speedCeiling = 0;
    r->MAX_BIT_RATE = 25;
    ASSERT_EQ(faxSetMode(r.get()), 0);
    EXPECT_EQ(r->modulation, 8);
    // ...and V.33 14400 where the medium has V.33.
    faxFac.v33Supported = 1;
    r->speedCeiling = 0;
    ASSERT_EQ(faxSetMode(r.get()), 0);
    EXPECT_EQ(r->modulation, 10);
    faxFac.v33Supported = 0;
}

TEST_F(Negotiation, ReadingADcsGivesTheSameChoice)
{
    remote({{1, 0x40 | 0x2C | 0x02 | 0x80}, {2, 0x01}, {3, 0x04 | 0x40}, {5, 0x01}}, 6);
    r->start.res = 2;
    r->start.width = 1;
    ASSERT_EQ(faxSetMode(r.get()), 0);
    Record rx;
    initChanStruct(rx.get());
    memcpy(rx->dcsFif, r->dcsFif, sizeof r->dcsFif);
    rx->dcsFifLength = int16_t(faxCheckDCSLength(rx->dcsFif, 16));
    EXPECT_EQ(rx->dcsFifLength, r->dcsFifLength);
    ASSERT_EQ(faxSetCurrentParams(rx.get()), 1);
    EXPECT_EQ(rx->modulation, r->modulation);
    EXPECT_EQ(rx->pageResolution, r->pageResolution);
    EXPECT_EQ(rx->ecmMode, r->ecmMode);
    EXPECT_EQ(rx->coding, r->coding);
    EXPECT_EQ(rx->width, r->width);
    EXPECT_EQ(rx->coding, 2);
}

TEST_F(Negotiation, TcfJudgement)
{
    const struct {
        int16_t count, zeros;
        uint16_t eqm;
        int good;
    } cases[] = {{3600, 2700, 100, 1}, {3600, 2699, 100, 0}, {0, 0, 0, 0}, {3600, 3600, 512, 0}, {3600, 3600, 511, 1}};
    for (auto k : cases) {
        r->modulation = 8;
        r->tcfCount = k.count;
        r->tcfMaxZeroCount = k.zeros;
        r->tcfEqmValue = k.eqm;
        EXPECT_EQ(faxCheckTCF_Results(r.get()), k.good) << k.count << " " << k.zeros << " " << k.eqm;
    }
}

TEST_F(Negotiation, MaxBitRateBelowTheChosenSpeedAnswersFtt)
{
    r->MAX_BIT_RATE = 3; // 9600
    r->modulation = 7;   // V.17 12000
    r->tcfCount = 3600;
    r->tcfMaxZeroCount = 3600;
    r->tcfEqmValue = 0;
    faxSendResponseToTCF(r.get());
    EXPECT_EQ(r->cmdFrame[2] & 0xFE, FCF_FTT);
    r->MAX_BIT_RATE = 4;
    r->abortRequested = 0;
    faxSendResponseToTCF(r.get());
    EXPECT_EQ(r->cmdFrame[2] & 0xFE, FCF_CFR);
    EXPECT_EQ(r->trainingDone, 1);
}

} // namespace

// ---- what received frames leave in the record ----------------------------------------------

namespace {

const uint16_t kGood = 0x800C | (3 << 8); // frame 3, final, good FCS

// A received frame: address, control, FCF, the FIF octets, two FCS octets
// and the status word, in a buffer of the frame layer's size.
std::vector<uint16_t> frame(uint8_t fcf, const std::vector<uint8_t> &fif)
{
    std::vector<uint16_t> w = {0xFF, 0x13, fcf};
    w.insert(w.end(), fif.begin(), fif.end());
    w.push_back(0x5A);
    w.push_back(0xA5);
    w.push_back(kGood);
    w.resize(FAX_FRAME_WORDS, 0);
    return w;
}

std::vector<uint8_t> bytes(const uint8_t *p, size_t n) { return std::vector<uint8_t>(p, p + n); }

struct ReceivedFrames : ::testing::Test {
    Record r;
    void SetUp() override
    {
        initChanStruct(r.get());
        faxFac.v33Supported = 0;
    }
    void command(uint8_t fcf, const std::vector<uint8_t> &fif)
    {
        auto w = frame(fcf, fif);
        faxProcessCmdFrame(r.get(), w.data(), kGood);
    }
    void response(uint8_t fcf, const std::vector<uint8_t> &fif)
    {
        auto w = frame(fcf, fif);
        faxProcessResFrame(r.get(), w.data(), kGood);
    }
};

// A DCS replaces the one before it whole: its FIF octets only (no FCS), its
// length from the extension bits, and the reading follows it.
TEST_F(ReceivedFrames, DcsReplacesTheLastOneWithItsOwnLength)
{
    // Six octets: V.17 14400, fine, ECM, T.6 (octets 2 to 4 extended).
    const std::vector<uint8_t> longDcs = {0x00, 0x42 | 0x20, 0x80 | 0x70, 0x80 | 0x44, 0x80, 0x00};
    response(FCF_DCS | 1, longDcs);
    EXPECT_EQ(r->dcsFifLength, 6);
    EXPECT_EQ(bytes(r->dcsFif, 20), [&] { auto v = longDcs; v.resize(20, 0); return v; }());
    ASSERT_EQ(faxSetCurrentParams(r.get()), 1);
    EXPECT_EQ(r->modulation, 8);
    EXPECT_EQ(r->ecmMode, 1);
    // Three octets: V.29 9600, normal resolution, no ECM.
    const std::vector<uint8_t> shortDcs = {0x00, 0x02 | 0x04, 0x70};
    response(FCF_DCS, shortDcs);
    EXPECT_EQ(r->dcsFifLength, 3);
    EXPECT_EQ(bytes(r->dcsFif, 20), [&] { auto v = shortDcs; v.resize(20, 0); return v; }());
    ASSERT_EQ(faxSetCurrentParams(r.get()), 1);
    EXPECT_EQ(r->modulation, 4);
    EXPECT_EQ(r->ecmMode, 0);
    EXPECT_EQ(r->pageResolution, 0);
}

// The remote's DIS or DTC is what the DCS is chosen against, whether it
// came as a command or as a response; our own DIS echoed is not the remote's.
TEST_F(ReceivedFrames, RemoteDisOrDtcIsNegotiatedAgainst)
{
    // V.27 ter and V.29 only, a receiver, three octets.
    const std::vector<uint8_t> v29 = {0x00, 0x0C | 0x02, 0x70};
    struct Case {
        const char *what;
        bool asCommand;
        uint8_t fcf;
        const uint8_t *(*where)(FaxChannel *);
    } cases[] = {
        {"DIS as a command", true, FCF_DIS, [](FaxChannel *c) -> const uint8_t * { return c->disFif; }},
        {"DIS as a response", false, FCF_DIS, [](FaxChannel *c) -> const uint8_t * { return c->disFif; }},
        {"DTC as a command", true, FCF_DTC, [](FaxChannel *c) -> const uint8_t * { return c->dtcFif; }},
    };
    for (const Case &k : cases) {
        SetUp();
        faxMakeDIS_FIF(r.get()); // our own DIS offers V.17
        if (k.asCommand)
            command(k.fcf, v29);
        else
            response(k.fcf, v29);
        EXPECT_EQ(r->remoteCaps, k.where(r.get())) << k.what;
        EXPECT_EQ(r->remoteFifLength, 3) << k.what;
        EXPECT_EQ(bytes(r->remoteCaps, 4), (std::vector<uint8_t>{0x00, 0x0E, 0x70, 0x00})) << k.what;
        ASSERT_EQ(faxSetMode(r.get()), 0) << k.what;
        EXPECT_EQ(r->modulation, 4) << k.what; // V.29 9600, not our own V.17
    }
    // The echo of the DIS we sent leaves the remote's capabilities alone.
    SetUp();
    command(FCF_DIS, v29);
    r->lastSentFcf = FCF_DIS;
    command(FCF_DIS, {0x00, 0x2C | 0x02, 0x70});
    EXPECT_EQ(r->remoteCaps[1], 0x0E);
}

// Identities and non-standard frames hold the last frame's octets only,
// none of an earlier, longer one and no FCS; a new call starts empty.
TEST_F(ReceivedFrames, IdsAndNonStandardFramesHoldTheLastFrameOnly)
{
    struct Case {
        const char *what;
        bool asCommand;
        uint8_t fcf;
        uint8_t *(*field)(FaxChannel *);
        size_t size;
    } cases[] = {
        {"CSI", true, FCF_CSI, [](FaxChannel *c) { return c->remoteId; }, 20},
        {"TSI", false, FCF_TSI, [](FaxChannel *c) { return c->remoteId; }, 20},
        {"NSF", true, FCF_NSF, [](FaxChannel *c) { return c->remoteNsf; }, 113},
        {"NSS", false, FCF_NSS, [](FaxChannel *c) { return c->remoteNss; }, 113},
    };
    for (const Case &k : cases) {
        SetUp();
        std::vector<uint8_t> first(k.size), second = {'4', '3', '2', '1'};
        for (size_t i = 0; i < first.size(); i++)
            first[i] = uint8_t('A' + i % 26);
        for (const auto &fif : {first, second}) {
            if (k.asCommand)
                command(k.fcf, fif);
            else
                response(k.fcf, fif);
            auto expect = fif;
            expect.resize(k.size, 0);
            EXPECT_EQ(bytes(k.field(r.get()), k.size), expect) << k.what << " of " << fif.size();
        }
        initChanStruct(r.get());
        EXPECT_EQ(bytes(k.field(r.get()), k.size), std::vector<uint8_t>(k.size, 0)) << k.what << " after the call";
    }
}

} // namespace

// ---- media commands ------------------------------------------------------------------------

namespace {

struct FakeResource {
    uint32_t magic = 0x4E554C4Cu; // read as the null media resource of channel 2
    uint32_t channel = 2;
};

struct ModemCase {
    const char *what;
    std::function<void(FaxChannel *)> op;
    int mode, urgent;
    std::vector<std::pair<int, uint16_t>> words; // position, value
    uint16_t flagsAfter;                        // modemFlags after, from 0 (or from MF_RECEIVE|MF_HIGHSPEED)
};

TEST(FaxModemCommands, RequestWordsAndModemFlags)
{
    vbtest::ScriptedMedia &m = vbtest::ScriptedMedia::Get();
    FakeResource res;
    const ModemCase cases[] = {
        {"modem start", [](FaxChannel *c) { faxSetCallFlags(c, 4); StartFaxModem(c); }, 10, 0, {{6, 4}}, MF_STARTED},
        {"V.21 receive", [](FaxChannel *c) { faxReceiveV21Frames(c, 5181, 3); }, 11, 0,
         {{0, 0x2F23}, {1, 3}, {2, 9}, {3, 0}, {5, 5181}, {6, 0}}, MF_RECEIVE | MF_HDLC},
        {"V.21 transmit", [](FaxChannel *c) { faxTransmitV21Frames(c, 7296); }, 13, 0,
         {{0, 8}, {1, 10}, {2, 0}, {3, 7296}, {4, 15}, {5, 200}}, MF_TRANSMIT | MF_HDLC},
        {"transparent receive, long train", [](FaxChannel *c) { faxReceiveVxxTransparent(c, 8, 16384, 1, 3); }, 11, 0,
         {{0, 0x0FFF}, {1, 3}, {2, 1}, {3, 8}, {5, 16384}, {6, 1}}, MF_RECEIVE | MF_HIGHSPEED},
        {"transparent receive, short train", [](FaxChannel *c) { faxReceiveVxxTransparent(c, 4, 16384, 0, 0); }, 11, 0,
         {{2, 85}, {3, 4}}, MF_RECEIVE | MF_HIGHSPEED},
        // TCF is all zeros after the long training: mode 1, without the
        // short training (mode bit 2) and the fill remover (bit 6) of mode 85.
        {"TCF receive", [](FaxChannel *c) { c->modulation = 4; faxGetTCF_Training(c); }, 11, 0,
         {{1, 3}, {2, 1}, {3, 4}}, MF_RECEIVE | MF_HIGHSPEED},
        {"TCF transmit", [](FaxChannel *c) { faxTransmitVxxTransparent(c, 8, 7296, 1, 0, 0); }, 13, 0,
         {{0, 0x3F}, {1, 0x22}, {2, 8}, {3, 7296}, {4, 11}, {5, 0}}, MF_TRANSMIT | MF_HIGHSPEED},
        {"page transmit, 20 ms, MR", [](FaxChannel *c) { faxTransmitVxxTransparent(c, 4, 7296, 0, 3, 1); }, 13, 0,
         {{1, 0x86 & ~0x20}, {2, 4 | 20 << 8}, {4, 40}}, MF_TRANSMIT | MF_HIGHSPEED},
        {"HDLC receive, retrain", [](FaxChannel *c) { int16_t t = 1; faxReceiveVxxHDLC(c, 8, 16384, 524, &t, 0); }, 12, 0,
         {{0, 0x0DF3}, {2, 41}, {3, 8}, {4, 524}, {5, 16384}}, MF_RECEIVE | MF_HDLC | MF_HIGHSPEED},
        {"HDLC transmit", [](FaxChannel *c) { int16_t t = 0; faxTransmitVxxHDLC(c, 8, 7296, &t); }, 13, 0,
         {{0, 11}, {1, 0x6E}, {2, 8}, {4, 40}, {5, 43}}, MF_TRANSMIT | MF_HDLC | MF_HIGHSPEED},
        {"HDLC transmit V.29, retrain", [](FaxChannel *c) { int16_t t = 1; faxTransmitVxxHDLC(c, 4, 7296, &t); }, 13, 0,
         {{1, 0x4A}}, MF_TRANSMIT | MF_HDLC | MF_HIGHSPEED},
        {"delay", [](FaxChannel *c) { faxModemDelay(c, 75); }, 14, 0, {{0, 75}}, 0},
        {"line count", [](FaxChannel *c) { faxUpdateModemLineCnt(c, 12); }, 16, 1, {{0, 12}}, 0},
        {"fill bits", [](FaxChannel *c) { faxStartFillBitMode(c, 40); }, 15, 1, {{0, 40}}, MF_FILLBITS},
        {"fill bits off", [](FaxChannel *c) { faxDisableFillBits(c); }, 43, 1, {}, 0},
        {"power level", [](FaxChannel *c) { faxRequestPowerLevel(c); }, 21, 1, {}, 0},
        {"stop receive", [](FaxChannel *c) { c->modemFlags = MF_RECEIVE | MF_HIGHSPEED | MF_HDLC; faxStopReceive(c); }, 41, 0, {}, 0},
        {"T.38 log level", [](FaxChannel *c) { faxT38LogLevel(c, 0x55); }, 28, 0, {{6, 0x55}}, 0},
    };
    for (const ModemCase &k : cases) {
        Record r;
        r->media.iface = m.Interface();
        r->media.resource = &res;
        m.Install();
        m.Clear();
        k.op(r.get());
        std::vector<vbtest::MediaCall> calls = m.Calls();
        const vbtest::MediaCall *req = nullptr;
        for (const auto &c : calls)
            if (c.op == vbtest::MediaCall::Start || c.op == vbtest::MediaCall::Finish)
                req = &c;
        ASSERT_NE(req, nullptr) << k.what;
        EXPECT_EQ(req->channel, 2) << k.what;
        EXPECT_EQ(req->req.mode, k.mode) << k.what;
        EXPECT_EQ(req->req.urgent, k.urgent) << k.what;
        for (auto &w : k.words)
            EXPECT_EQ(req->req.words[w.first], w.second) << k.what << " word " << w.first;
        EXPECT_EQ(r->modemFlags, k.flagsAfter) << k.what;
    }
    m.Uninstall();
}

// V.34 in use: the V.21 commands reset the receive path and start nothing.
TEST(FaxModemCommands, V34LeavesTheV21StartsOut)
{
    vbtest::ScriptedMedia &m = vbtest::ScriptedMedia::Get();
    FakeResource res;
    Record r;
    r->media.iface = m.Interface();
    r->media.resource = &res;
    r->modemFlags = MF_V34;
    m.Install();
    m.Clear();
    faxReceiveV21Frames(r.get(), 0, 0);
    faxModemDelay(r.get(), 10);
    for (const auto &c : m.Calls())
        EXPECT_NE(c.op, vbtest::MediaCall::Start);
    ASSERT_FALSE(m.Calls().empty());
    EXPECT_EQ(m.Calls()[0].op, vbtest::MediaCall::Reset);
    EXPECT_EQ(m.Calls()[0].code, 1);
    m.Uninstall();
}

// ---- the page data path --------------------------------------------------------------------

// Phase C's time after the carrier has gone: by rate, ECM and (without ECM)
// the resolution, 10 s added; with V.34 by its rate index.
TEST(FaxDataPath, DropTimeByRateResolutionAndEcm)
{
    struct DropCase {
        int modulation, ecm, res, v34;
        uint32_t ms;
    };
    const DropCase cases[] = {
        {4, 0, 1, 0, 41660 * 2 + 10000}, // V.29 9600, fine: 93320
        {4, 0, 0, 0, 41660 + 10000},     // normal
        {4, 1, 1, 0, 57618 + 10000},     // ECM does not depend on the resolution
        {8, 0, 3, 0, 124965 + 10000},    // V.17 14400, 300 x 300: x 4.5
        {1, 0, 6, 0, 166660 * 24 + 10000}, // V.27 ter 2400 at the finest resolution
        {0, 0, 1, 0, 10000},             // no speed
        {3, 0, 0, 1, 76823 + 10000},     // V.34, rate index 3
        {14, 0, 0, 1, 16462 + 10000},
    };
    for (const DropCase &k : cases) {
        Record r;
        r->modulation = int16_t(k.modulation);
        r->ecmMode = uint8_t(k.ecm);
        r->pageResolution = uint8_t(k.res);
        r->modemFlags = k.v34 ? MF_V34 : 0;
        EXPECT_EQ(faxGetDropTime(r.get()), k.ms) << k.modulation << " " << k.ecm << " " << k.res << " " << k.v34;
    }
}

// Receive buffers: the lowest-numbered free one from the hint on (freeMap
// keeps buffer b in bit 31 - b mod 32), or strictly the next in order; a
// number past the 320 buffers only gives the debug text.
TEST(FaxDataPath, ReceiveBuffers)
{
    if (!faxFac.FAX_ECM_lock) {
        ASSERT_EQ(OSS_CreateCriticalRegion(&faxFac.FAX_ECM_lock), 0);
    }
    Record r;
    memset(r->freeMap, 0xFF, sizeof r->freeMap);
    EXPECT_EQ(faxGetFreeECMBuffer(r.get()), 0);
    EXPECT_EQ(faxGetFreeECMBuffer(r.get()), 1);
    EXPECT_EQ(r->freeMap[0], 0x3FFFFFFFu);
    faxFreeECMBuffer(r.get(), 0);
    EXPECT_EQ(r->freeMap[0], 0xBFFFFFFFu);
    r->nextFreeHint = 300; // the search starts at the hint's word
    EXPECT_EQ(faxGetFreeECMBuffer(r.get()), 288);
    r->freeMap[9] = 1; // only buffer 319 free there
    EXPECT_EQ(faxGetFreeECMBuffer(r.get()), 319);
    EXPECT_EQ(r->nextFreeHint, 0);
    EXPECT_EQ(faxGetFreeECMBuffer(r.get()), 0); // wrapped to word 0
    // Only the next in order, and only when it is free.
    r->nextFreeHint = 2;
    EXPECT_EQ(faxGetFreeBuffer(r.get()), 2);
    EXPECT_EQ(faxGetFreeBuffer(r.get()), 3);
    r->nextFreeHint = 1;
    EXPECT_EQ(faxGetFreeBuffer(r.get()), -1);
    // None free at all.
    memset(r->freeMap, 0, sizeof r->freeMap);
    EXPECT_EQ(faxGetFreeECMBuffer(r.get()), -1);

    faxDebugRing_Clear();
    uint32_t before[10];
    memcpy(before, r->freeMap, sizeof before);
    faxFreeECMBuffer(r.get(), 320);
    EXPECT_EQ(memcmp(before, r->freeMap, sizeof before), 0);
    char text[256];
    ASSERT_EQ(faxDebugRing_Count(), 1u);
    EXPECT_STREQ(faxDebugRing_Text(0, text, sizeof text), "2: faxFreeECMBuffer [2] index 320\n");
}

// The transmit ring offers slots up to the one where offering stops.
TEST(FaxDataPath, TransmitRingStopsAtItsLastFreeSlot)
{
    Record r;
    r->frameCount = 4;
    r->lastFreeFrame = 2;
    EXPECT_EQ(faxGetFreeFrame(r.get()), 0);
    EXPECT_EQ(faxGetFreeFrame(r.get()), 1);
    EXPECT_EQ(faxGetFreeFrame(r.get()), -1);
    r->lastFreeFrame = 1; // slots 2, 3 and 0 may go again
    EXPECT_EQ(faxGetFreeFrame(r.get()), 2);
    EXPECT_EQ(faxGetFreeFrame(r.get()), 3);
    EXPECT_EQ(faxGetFreeFrame(r.get()), 0);
    EXPECT_EQ(faxGetFreeFrame(r.get()), -1);
}

// An ECM share below 320 frames of 266 octets fails the start's first stage.
TEST(FaxStart, EcmShareTooSmall)
{
    int before = faxFac.ffActiveChannels;
    faxFac.ffActiveChannels = 200; // 0xA00000 / 200 is below 85120
    EXPECT_EQ(AllocateECMRegion(), -1);
    faxFac.ffActiveChannels = 120;
    EXPECT_EQ(AllocateECMRegion(), 0);
    EXPECT_GE(faxFac.ecmBufSize, 320u * 266u);
    faxFac.ffActiveChannels = before;
}

} // namespace
