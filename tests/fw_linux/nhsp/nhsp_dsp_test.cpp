// The software DSP's sample ring, G.711 table and FFT.
#include <cmath>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "dsplib/dsplib.h"
#include "fwutil.h"
#include "hsp_util.h"

namespace {

using namespace nhsp;

// ITU-T G.711 expansion in 16-bit terms written from the law's segment
// tables, independent of the code under test: mu-law segment s step 2^(s+1)
// starting at 33·(2^s − 1)·... as 14-bit values, A-law 13-bit values.
int mulaw_ref(uint8_t code)
{
    int c = uint8_t(~code);
    int seg = (c >> 4) & 7, step = c & 15;
    // 14-bit magnitude: ((2·step + 33) << seg) − 33
    int mag = ((2 * step + 33) << seg) - 33;
    return ((c & 0x80) ? -mag : mag) * 4;
}
int alaw_ref(uint8_t code)
{
    int a = code ^ 0x55;
    int seg = (a >> 4) & 7, step = a & 15;
    // 13-bit magnitude: segment 0 (2·step + 1), else (2·step + 33) << (seg − 1)
    int mag = seg == 0 ? 2 * step + 1 : (2 * step + 33) << (seg - 1);
    return ((a & 0x80) ? mag : -mag) * 8;
}

TEST(NhspG711, DecodingIsTheStandardExpansionOverFour)
{
    g711_init();
    for (int law = 0; law < 2; law++)
        for (int c = 0; c < 256; c++) {
            uint8_t b = uint8_t(c);
            int16_t s = 0;
            codecFunctions.law[law].toLinear(&b, &s, 1);
            int want = (law == 0 ? mulaw_ref(b) : alaw_ref(b)) / 4;
            EXPECT_EQ(s, want) << "law " << law << " code " << c;
        }
    uint8_t ext[4] = {0x80, 0x00, 0xAA, 0x2A};
    int16_t s[4];
    codecFunctions.law[0].toLinear(ext, s, 2);
    codecFunctions.law[1].toLinear(ext + 2, s + 2, 2);
    EXPECT_EQ(s[0], 8031);
    EXPECT_EQ(s[1], -8031);
    EXPECT_EQ(s[2], 8064);
    EXPECT_EQ(s[3], -8064);
    uint8_t zero = 0xFF;
    codecFunctions.law[0].toLinear(&zero, s, 1);
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(codecFunctions.law[0].sampleSize(), 8);
    EXPECT_EQ(codecFunctions.law[1].sampleSize(), 8);
}

// The nearest code of each law by search over the reference expansion:
// G.711 compression picks the decision interval the value falls in, which
// for a value 4·clip(x) is the interval of the reference expansions.
TEST(NhspG711, EncodingEveryInputIsTheLawOfTheClippedValue)
{
    g711_init();
    std::vector<int16_t> all(65536);
    for (int i = 0; i < 65536; i++)
        all[size_t(i)] = int16_t(i - 32768);
    std::vector<uint8_t> mu(65536), a(65536);
    // Any count: the converters go through their work area in chunks.
    codecFunctions.law[0].fromLinear(all.data(), mu.data(), all.size());
    codecFunctions.law[1].fromLinear(all.data(), a.data(), all.size());
    for (int i = 0; i < 65536; i++) {
        int x = i - 32768;
        int v = (x > 8191 ? 8191 : x < -8191 ? -8191 : x) * 4;
        ASSERT_EQ(mu[size_t(i)], dsp::mulawCompress(v)) << x;
        ASSERT_EQ(a[size_t(i)], dsp::alawCompress(v)) << x;
    }
    EXPECT_EQ(all[0], -32768); // the source is left as it was
    // Each value lies in its code's decision interval: within half the
    // segment's step of the code's expansion, or beyond the law's largest
    // expansion for the largest code.
    for (int v = -32764; v <= 32764; v += 4) {
        uint8_t m = dsp::mulawCompress(v), a = dsp::alawCompress(v);
        int mseg = (uint8_t(~m) >> 4) & 7, aseg = ((a ^ 0x55) >> 4) & 7;
        int mhalf = 4 << mseg, ahalf = aseg == 0 ? 8 : 8 << (aseg - 1);
        int mref = mulaw_ref(m), aref = alaw_ref(a);
        bool mTop = std::abs(mref) == 32124 && std::abs(v) >= 32124;
        bool aTop = std::abs(aref) == 32256 && std::abs(v) >= 32256;
        ASSERT_TRUE(mTop || std::abs(mref - v) <= mhalf) << v << " mu-law " << mref;
        ASSERT_TRUE(aTop || std::abs(aref - v) <= ahalf) << v << " A-law " << aref;
    }
    // 9000 and -9000 give the largest magnitudes of each law.
    int16_t big[2] = {9000, -9000};
    uint8_t out[2];
    codecFunctions.law[0].fromLinear(big, out, 2);
    EXPECT_EQ(out[0], dsp::mulawCompress(32764));
    EXPECT_EQ(out[1], dsp::mulawCompress(-32764));
    EXPECT_EQ(out[0], 0x80);
    EXPECT_EQ(out[1], 0x00);
    codecFunctions.law[1].fromLinear(big, out, 2);
    EXPECT_EQ(out[0], 0xAA);
    EXPECT_EQ(out[1], 0x2A);
}

TEST(NhspG711, RoundTripOfEveryCodeGivesTheCode)
{
    g711_init();
    for (int law = 0; law < 2; law++)
        for (int c = 0; c < 256; c++) {
            uint8_t b = uint8_t(c), back = 0;
            int16_t s;
            codecFunctions.law[law].toLinear(&b, &s, 1);
            codecFunctions.law[law].fromLinear(&s, &back, 1);
            // Mu-law has two zeros (0x7F and 0xFF); both decode to 0.
            if (law == 0 && c == 0x7F)
                EXPECT_EQ(back, 0xFF);
            else
                EXPECT_EQ(back, b) << "law " << law << " code " << c;
        }
}

TEST(NhspRing, NewestSamplesWrapAroundTheEnd)
{
    ASSERT_EQ(initializeMemoryManager(), 0);
    CircularBuffer *cb = CB_new(480);
    ASSERT_NE(cb, nullptr);
    for (int i = 0; i < 480; i++)
        cb->data[i] = int16_t(i);
    struct Case {
        uint32_t write, n;
        int firstStart;
        uint32_t firstCount, secondCount;
    } cases[] = {{40, 80, 440, 40, 40}, {40, 40, 0, 40, 0}, {80, 80, 0, 80, 0}, {0, 480, 0, 480, 0},
                 {0, 80, 400, 80, 0},   {479, 480, 479, 1, 479}};
    for (const Case &c : cases) {
        cb->writeIndex = c.write;
        CbSegments s;
        CB_getReadAddr(cb, c.n, &s);
        EXPECT_EQ(s.first - cb->data, c.firstStart) << c.write << "/" << c.n;
        EXPECT_EQ(s.firstCount, c.firstCount) << c.write << "/" << c.n;
        EXPECT_EQ(s.secondCount, c.secondCount) << c.write << "/" << c.n;
        if (c.secondCount) {
            EXPECT_EQ(s.second, cb->data);
        }
    }
    cb->writeIndex = 440;
    CB_updateWriteAddr(cb, 40);
    EXPECT_EQ(cb->writeIndex, 0u);
    EXPECT_EQ(CB_getWriteAddr(cb), cb->data);
    CB_updateWriteAddr(cb, 40);
    EXPECT_EQ(CB_getWriteAddr(cb), cb->data + 40);
    CB_reset(cb);
    EXPECT_EQ(cb->writeIndex, 0u);
    EXPECT_EQ(cb->data[479], 0);
}

TEST(NhspDsp, FftMatchesADoublePrecisionDftWithinOneStep)
{
    const double pi = 3.14159265358979323846;
    struct Signal {
        const char *name;
        double (*f)(int);
    } signals[] = {
        {"full-scale square", [](int n) { return n % 16 < 8 ? 32767.0 : -32768.0; }},
        {"1000 Hz", [](int n) { return 20000 * std::sin(2 * 3.14159265358979323846 * 1000 * n / 8000); }},
        {"two tones", [](int n) {
             return 9000 * std::sin(2 * 3.14159265358979323846 * 350 * n / 8000) +
                    9000 * std::cos(2 * 3.14159265358979323846 * 440 * n / 8000);
         }},
        {"impulse", [](int n) { return n == 3 ? -32768.0 : 0.0; }},
        {"dc", [](int) { return 32767.0; }},
        {"noise", [](int n) { return double(int16_t(uint16_t(n * 40503u + 12345u))); }},
    };
    for (const Signal &sig : signals) {
        int16_t x[128];
        for (int n = 0; n < 128; n++)
            x[n] = dsp::sat16(int32_t(std::lround(sig.f(n))));
        int16_t re[64], im[64];
        dsp::fft128(x, re, im);
        for (int k = 0; k < 64; k++) {
            double r = 0, i = 0;
            for (int n = 0; n < 128; n++) {
                r += x[n] * std::cos(2 * pi * k * n / 128);
                i -= x[n] * std::sin(2 * pi * k * n / 128);
            }
            r /= 128;
            i /= 128;
            r = std::max(-32768.0, std::min(32767.0, r));
            i = std::max(-32768.0, std::min(32767.0, i));
            EXPECT_LE(std::fabs(re[k] - r), 1.0) << sig.name << " bin " << k;
            EXPECT_LE(std::fabs(im[k] - i), 1.0) << sig.name << " bin " << k;
        }
    }
}

TEST(NhspDsp, VectorOperationsSaturateAndShift)
{
    EXPECT_EQ(dsp::init(), 0);
    int16_t v[5] = {-32768, -9000, 0, 8191, 32767};
    int16_t out[5];
    dsp::thresholdAbs(v, out, 5, 8191);
    EXPECT_EQ(std::vector<int16_t>(out, out + 5), (std::vector<int16_t>{-8191, -8191, 0, 8191, 8191}));
    dsp::abs16(v, out, 5);
    EXPECT_EQ(std::vector<int16_t>(out, out + 5), (std::vector<int16_t>{32767, 9000, 0, 8191, 32767}));
    dsp::lshift(v, out, 5, 2);
    EXPECT_EQ(std::vector<int16_t>(out, out + 5), (std::vector<int16_t>{0, -36000 + 65536, 0, 32764, -4}));
    dsp::copy(v, out, 5);
    dsp::rshift(out, 5, 2);
    EXPECT_EQ(std::vector<int16_t>(out, out + 5), (std::vector<int16_t>{-8192, -2250, 0, 2047, 8191}));
    dsp::zero(out, 5);
    EXPECT_EQ(out[4], 0);
}

} // namespace
