// The software DSP's G.711 laws against spandsp's, in one binary that also
// calls spandsp's own g711_init beside ours.
#include <cstring>

#include <gtest/gtest.h>

extern "C" {
#include <spandsp.h>
}

#include "dsplib/dsplib.h"
#include "hsp_util.h"

namespace {

TEST(NhspSpandsp, G711LawsMatchSpandspsInlineLaws)
{
    nhsp::g711_init();
    for (int c = 0; c < 256; c++) {
        uint8_t b = uint8_t(c);
        int16_t s;
        nhsp::codecFunctions.law[0].toLinear(&b, &s, 1);
        EXPECT_EQ(s, ulaw_to_linear(b) / 4) << c;
        nhsp::codecFunctions.law[1].toLinear(&b, &s, 1);
        EXPECT_EQ(s, alaw_to_linear(b) / 4) << c;
    }
    for (int x = -32768; x <= 32767; x++) {
        int16_t v = int16_t(x);
        uint8_t mu, a;
        nhsp::codecFunctions.law[0].fromLinear(&v, &mu, 1);
        nhsp::codecFunctions.law[1].fromLinear(&v, &a, 1);
        int clipped = (x > 8191 ? 8191 : x < -8191 ? -8191 : x) * 4;
        ASSERT_EQ(mu, linear_to_ulaw(clipped)) << x;
        ASSERT_EQ(a, linear_to_alaw(clipped)) << x;
        // The formulas on any 16-bit value, multiples of 4 or not.
        ASSERT_EQ(nhsp::dsp::mulawCompress(x), linear_to_ulaw(x)) << x;
        ASSERT_EQ(nhsp::dsp::alawCompress(x), linear_to_alaw(x)) << x;
    }
}

TEST(NhspSpandsp, BothG711InitsLinkAndWork)
{
    g711_state_t *st = g711_init(nullptr, G711_ULAW);
    ASSERT_NE(st, nullptr);
    nhsp::g711_init();
    int16_t amp[4] = {1000, -1000, 8000, 0};
    uint8_t theirs[4], ours[4];
    EXPECT_EQ(g711_encode(st, theirs, amp, 4), 4);
    int16_t quarter[4];
    for (int i = 0; i < 4; i++)
        quarter[i] = int16_t(amp[i] / 4);
    nhsp::codecFunctions.law[0].fromLinear(quarter, ours, 4);
    EXPECT_EQ(memcmp(theirs, ours, 4), 0);
    g711_free(st);
}

} // namespace
