// The software DSP's call-progress detector on tones of our generator.
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "blocks.h"
#include "cpd.h"
#include "fwutil.h"

namespace {

using namespace nhsp;

// One report of the detector, stamped with the index of the qzxCPDdetectCP call during which it
// came, so tests can check timing as well as content.
struct Event {
    int call, code;
    std::vector<uint16_t> data;
};

// Joins a detector to a tone generator: the detector's data callback draws samples from the
// generator, its event callback fills `events`, and run() drives both. A fresh pair is made for
// each test.
class NhspCpd : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initializeMemoryManager(), 0); }
    void SetUp() override
    {
        cpd = qzxCPDnew();
        tg = qzxTGnew();
        ASSERT_NE(cpd, nullptr);
        ASSERT_NE(tg, nullptr);
        // The callbacks are captureless lambdas, so the fixture travels through the context
        // pointer.
        qzxCPDregDataCb(cpd, this, [](void *ctx, int16_t *buf, int n) {
            NhspCpd *t = static_cast<NhspCpd *>(ctx);
            // Built anew for each buffer with the buffer's own length n, so a change of freq or
            // amplitude is heard from the next buffer on. Silence needs amplitude 0 as well as
            // frequency 0.
            TgToneParams p = {t->freq, t->freq ? t->amplitude : 0, 0, 0, TG_DUAL, n};
            qzxTGsetConfig(t->tg, &p);
            qzxTGgenerateTone(t->tg, buf, n);
        });
        qzxCPDregEventCb(cpd, this, [](void *ctx, int code, int words, const uint16_t *data) {
            NhspCpd *t = static_cast<NhspCpd *>(ctx);
            // The words are copied into the event, so nothing depends on `data` after the callback
            // returns.
            t->events.push_back({t->call, code, std::vector<uint16_t>(data, data + words)});
        });
    }
    // Ticks of 10 ms (two calls each) of a tone at freq (0: silence).
    void run(int f, int ticks, int mode, int32_t power = 150, int32_t quiet = 0)
    {
        freq = f;
        // `call` moves on only after the detector returns, so an event carries the index of the
        // call that raised it. It runs on across successive run() calls until a test resets it.
        for (int i = 0; i < 2 * ticks; i++, call++)
            qzxCPDdetectCP(cpd, power, quiet, mode, nullptr);
    }
    std::vector<int> codes() const
    {
        std::vector<int> v;
        for (const Event &e : events)
            v.push_back(e.code);
        return v;
    }
    QzxCPD *cpd = nullptr;
    QzxTG *tg = nullptr;
    int freq = 0, call = 0;
    // Level of the generated samples only; the power handed to the detector is a separate argument
    // of run().
    int32_t amplitude = 4000;
    std::vector<Event> events;
};

TEST_F(NhspCpd, CallingToneTemplateFiresEveryTenTicks)
{
    struct Case {
        int mode;
        int code;
        std::vector<uint16_t> data;
    } cases[] = {{1, 38, {}}, {0, 43, {38}}, {2, 43, {38}}};
    for (const Case &c : cases) {
        qzxCPDinit(cpd, 1);
        events.clear();
        call = 0;
        run(1100, 30, c.mode);
        ASSERT_EQ(events.size(), 3u) << c.mode;
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(events[size_t(i)].code, c.code);
            EXPECT_EQ(events[size_t(i)].data, c.data);
            // Two calls make a tick, so the tenth tick is calls 18 and 19 and the event falls on
            // the first of them; the next ones come at 38 and 58, within the 60 calls made.
            EXPECT_EQ(events[size_t(i)].call, 18 + 20 * i); // the 10th, 20th, 30th spectral half
        }
    }
}

TEST_F(NhspCpd, RingbackInFullAnalysisOnlyAndBusyEveryPeriod)
{
    // 2 s on, 4 s off: ringback (33) at the end of every regular tone in
    // mode 1, nothing in mode 0.
    for (int mode : {1, 0}) {
        qzxCPDinit(cpd, 1);
        events.clear();
        std::vector<int> ends;
        for (int period = 0; period < 4; period++) {
            run(440, 200, mode);
            // Taken between tone and silence, so `ends` lists only the periods whose event came
            // after the tone stopped. The first two periods give none.
            size_t before = events.size();
            run(0, 400, mode, 0);
            if (events.size() > before)
                ends.push_back(period);
        }
        if (mode == 1) {
            EXPECT_EQ(codes(), (std::vector<int>{33, 33})) << mode;
            EXPECT_EQ(ends, (std::vector<int>{2, 3}));
        } else {
            EXPECT_TRUE(events.empty()) << codes().size();
        }
    }
    // 500 ms on, 500 ms off: busy (34) once the cadence repeats.
    for (int mode : {1, 0}) {
        qzxCPDinit(cpd, 1);
        events.clear();
        for (int period = 0; period < 5; period++) {
            run(440, 50, mode);
            run(0, 50, mode, 0);
        }
        // Five periods give three reports in either mode; mode 0 wraps the busy code in event 43.
        std::vector<int> want = mode == 1 ? std::vector<int>{34, 34, 34} : std::vector<int>{43, 43, 43};
        EXPECT_EQ(codes(), want) << mode;
        if (mode == 0) {
            EXPECT_EQ(events[0].data, (std::vector<uint16_t>{34}));
        }
    }
}

TEST_F(NhspCpd, ShortToneInsideAGapIsPartOfTheGap)
{
    uint16_t on = 1;
    ASSERT_EQ(qzxCPDsetConfig(cpd, 0, &on), 0); // segment reports
    run(0, 30, 1, 0);
    run(440, 5, 1);
    run(0, 30, 1, 0);
    run(440, 40, 1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].code, 57);
    // 30 + 5 + 30 ticks: the 50 ms tone neither splits the gap nor is left out of its length. The
    // gap is reported once the long tone has followed it.
    EXPECT_EQ(events[0].data, (std::vector<uint16_t>{0, 65}));
}

TEST_F(NhspCpd, SpecialInformationToneClasses)
{
    struct Case {
        int t950, t1400;
        // Lengths are in ticks: 35 is 350 ms and 25 is 250 ms. The long or short choice of the
        // first two tones selects the code, and a first tone of 100 ms gives none.
        int code; // 0: nothing
    } cases[] = {{35, 35, 70}, {35, 25, 68}, {25, 35, 69}, {25, 25, 40}, {10, 35, 0}};
    for (const Case &c : cases) {
        qzxCPDinit(cpd, 1);
        events.clear();
        run(950, c.t950, 1);
        run(1400, c.t1400, 1);
        run(1776, 12, 1);
        std::vector<int> got;
        for (int code : codes())
            if (code != 37 && code != 57)
                got.push_back(code);
        EXPECT_EQ(got, c.code ? std::vector<int>{c.code} : std::vector<int>{}) << c.t950 << "/" << c.t1400;
    }
}

TEST_F(NhspCpd, QuietTimeOutInModeTwo)
{
    int16_t minimum = 250, threshold = 600;
    ASSERT_EQ(qzxCPDsetConfig(cpd, 10, &minimum), 0);
    ASSERT_EQ(qzxCPDsetConfig(cpd, 11, &threshold), 0);
    run(0, 700, 2, 0, 300);
    ASSERT_EQ(events.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(events[i].code, 43);
        EXPECT_EQ(events[i].data, (std::vector<uint16_t>{42}));
        // Calls 600 and 1202, the first calls of ticks 301 and 602. A third report would fall at
        // call 1804, past the 1400 calls made here.
        EXPECT_EQ(events[i].call, int(2 * 301 * (i + 1) - 2));
    }
}

// A loud tone that never ends: the voice detector's sums and frame count
// stay in range however long it lasts (no run of more than 100 frames is
// voice), and the silence after it gives no voice event.
TEST_F(NhspCpd, EndlessToneKeepsTheVoiceSumsInRange)
{
    amplitude = 8000;
    // 600000 ticks are 100 minutes of line time, or 1.2 million calls.
    run(500, 600000, 1, 5000);
    EXPECT_GT(cpd->voiceFrames, 0);
    // A signed sum that had wrapped around would show up as negative.
    for (int b = 4; b <= 39; b++)
        EXPECT_GE(cpd->voiceSums[b], 0) << "bin " << b;
    run(0, 20, 1, 0);
    for (const Event &e : events)
        EXPECT_NE(e.code, 37) << "at call " << e.call;
}

TEST_F(NhspCpd, TemplateConfigurationAndInit)
{
    CpdTemplateArg a = {};
    // Both template settings read their slot from this one index: 16 is refused for a tone and 12
    // for a cadence, with result 1, while 3 is accepted by both.
    a.index = 16;
    a.tone = {500, 0, 30, 2, 15, 61};
    EXPECT_EQ(qzxCPDsetConfig(cpd, 12, &a), 1);
    a.index = 12;
    a.cadence = {{50, 50, 0, 0}, 1, 75};
    EXPECT_EQ(qzxCPDsetConfig(cpd, 13, &a), 1);
    a.index = 3;
    EXPECT_EQ(qzxCPDsetConfig(cpd, 12, &a), 0);
    EXPECT_EQ(qzxCPDsetConfig(cpd, 13, &a), 0);
    EXPECT_EQ(qzxCPDsetConfig(cpd, 14, &a), 1);
    EXPECT_EQ(qzxCPDgetConfig(cpd, 0, &a), 1);
    // A user tone template fires in its own code.
    run(500, 2, 1);
    // 61 is the last value of the tone template stored in slot 3 above.
    EXPECT_EQ(codes(), (std::vector<int>{61}));
    // Init without full keeps it; with full the defaults come back.
    int16_t limit = 40;
    ASSERT_EQ(qzxCPDsetConfig(cpd, 8, &limit), 0);
    qzxCPDinit(cpd, 0);
    EXPECT_EQ(cpd->tones[3].code, 61);
    EXPECT_EQ(cpd->busyLimit, 40);
    qzxCPDinit(cpd, 1);
    EXPECT_EQ(cpd->tones[3].code, 0);
    // 29 is the default that the 40 set through setting 8 had replaced; cadence 8 carries the
    // ringback code seen in the cadence test.
    EXPECT_EQ(cpd->busyLimit, 29);
    EXPECT_EQ(cpd->cadences[8].code, 33);
}

} // namespace
