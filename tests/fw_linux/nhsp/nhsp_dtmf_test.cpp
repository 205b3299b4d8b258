// The software DSP's DTMF detector on our own dual tones.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blocks.h"
#include "dtmf.h"
#include "fwutil.h"

namespace {

using namespace nhsp;

const int kRows[4] = {697, 770, 852, 941}, kCols[4] = {1209, 1336, 1477, 1633};
// The digit codes by 4 × column + row.
const int kCodes[16] = {1, 4, 7, 11, 2, 5, 8, 10, 3, 6, 9, 12, 13, 14, 15, 0};

class NhspDtmf : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(initializeMemoryManager(), 0); }
    void SetUp() override
    {
        dd = qzxDDnew();
        tg = qzxTGnew();
        ASSERT_NE(dd, nullptr);
        ASSERT_NE(tg, nullptr);
    }
    // Feeds `blocks` 40-sample blocks of a tone (amplitudes 0: silence) and
    // returns the detector's result per block.
    std::vector<uint16_t> feed(int row, int col, int blocks, int amp1 = 2000, int amp2 = 2000)
    {
        TgToneParams p = {row >= 0 ? kRows[row] : 0, row >= 0 ? amp1 : 0, col >= 0 ? kCols[col] : 0,
                          col >= 0 ? amp2 : 0, TG_DUAL, 40 * blocks};
        qzxTGsetConfig(tg, &p);
        std::vector<uint16_t> out;
        for (int b = 0; b < blocks; b++) {
            int16_t x[40];
            qzxTGgenerateTone(tg, x, 40);
            out.push_back(qzxDDdetectDtmf(dd, x, 40));
        }
        return out;
    }
    static std::vector<std::pair<int, uint16_t>> events(const std::vector<uint16_t> &r)
    {
        std::vector<std::pair<int, uint16_t>> e;
        for (size_t i = 0; i < r.size(); i++)
            if (r[i] != DD_NOTHING)
                e.push_back({int(i), r[i]});
        return e;
    }
    QzxDD *dd = nullptr;
    QzxTG *tg = nullptr;
};

TEST_F(NhspDtmf, DigitIsConfirmedInTheThirdAnalysisOnceThenItsToneEnds)
{
    auto r = feed(1, 1, 30); // digit 5
    auto e = events(r);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0], (std::pair<int, uint16_t>{8, 5})); // analyses end blocks 2, 5, 8
    auto quiet = feed(-1, -1, 12);
    e = events(quiet);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].second, DD_TONE_END);
    // Blocks in phases 0 and 1 never report.
    for (size_t i = 0; i < quiet.size(); i++)
        if (i % 3 != 2) {
            EXPECT_EQ(quiet[i], DD_NOTHING);
        }
}

TEST_F(NhspDtmf, EverySixteenDigitsGiveTheirCodes)
{
    for (int col = 0; col < 4; col++)
        for (int row = 0; row < 4; row++) {
            auto e = events(feed(row, col, 18));
            ASSERT_FALSE(e.empty()) << row << "/" << col;
            EXPECT_EQ(e[0].second, kCodes[4 * col + row]) << row << "/" << col;
            EXPECT_EQ(e.size(), 1u);
            feed(-1, -1, 12);
        }
}

TEST_F(NhspDtmf, PersistenceAndBurstsAndTwist)
{
    // Persistence 5, 6 and 7 never confirm.
    for (uint16_t p : {5, 6, 7}) {
        qzxDDinitMedia(dd, 1);
        uint16_t w = uint16_t((DD_IDLE_WORD & ~7u) | p);
        ASSERT_EQ(qzxDDsetConfig(dd, 3, &w), 0);
        auto e = events(feed(0, 0, 60));
        EXPECT_TRUE(e.empty()) << p;
    }
    // A 20 ms burst is two analyses at most: not a digit.
    qzxDDinitMedia(dd, 1);
    feed(-1, -1, 6);
    EXPECT_TRUE(events(feed(2, 2, 4)).empty());
    EXPECT_TRUE(events(feed(-1, -1, 12)).empty());
    // A twist of 12 dB fails the default limits; with index 0 any twist in
    // that direction passes.
    qzxDDinitMedia(dd, 1);
    EXPECT_TRUE(events(feed(0, 0, 30, 500, 2000)).empty());
    feed(-1, -1, 12);
    uint16_t w = uint16_t(DD_IDLE_WORD & ~(7u << 7));
    ASSERT_EQ(qzxDDsetConfig(dd, 3, &w), 0);
    auto e = events(feed(0, 0, 30, 500, 2000));
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e[0].second, 1);
    EXPECT_EQ(qzxDDsetConfig(dd, 4, &w), 1);
    EXPECT_EQ(qzxDDgetConfig(dd, 0, &w), 1);
}

TEST_F(NhspDtmf, ConfirmedDigitBlocksTheNextUntilItIsGone)
{
    // 5 then 9 with no gap: 9 needs 5 to be missing from two analyses
    // (three with the continuation bit) before it can be confirmed.
    auto five = events(feed(1, 1, 18));
    ASSERT_EQ(five.size(), 1u);
    auto nine = events(feed(2, 2, 30));
    ASSERT_FALSE(nine.empty());
    EXPECT_EQ(nine[0].second, 9);
    EXPECT_GE(nine[0].first, 8);
    EXPECT_EQ(std::count_if(nine.begin(), nine.end(), [](auto &p) { return p.second == 9; }), 1);
    // Energy falling through the gate releases it at once.
    feed(-1, -1, 6);
    auto again = events(feed(2, 2, 12));
    ASSERT_FALSE(again.empty());
    EXPECT_EQ(again.back().second, 9);
}

} // namespace
