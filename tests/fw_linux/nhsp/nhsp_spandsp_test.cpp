// The software DSP's G.711 laws against spandsp's, in one binary that also
// calls spandsp's own g711_init beside ours.
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <spandsp.h>
}

#include "blocks.h"
#include "dsplib/dsplib.h"
#include "dtmf.h"
#include "fwutil.h"
#include "hsp_util.h"
#include "nhspd.h"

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

// Our tone generator's samples over a mu-law line, as spandsp hears them.
std::vector<int16_t> over_the_line(nhsp::QzxTG *tg, const nhsp::TgToneParams &p, int samples)
{
    nhsp::qzxTGsetConfig(tg, &p);
    std::vector<int16_t> lin(static_cast<size_t>(samples)), heard(static_cast<size_t>(samples));
    for (int i = 0; i < samples; i += 40)
        nhsp::qzxTGgenerateTone(tg, lin.data() + i, 40);
    std::vector<uint8_t> line(static_cast<size_t>(samples));
    nhsp::codecFunctions.law[0].fromLinear(lin.data(), line.data(), line.size());
    for (size_t i = 0; i < line.size(); i++)
        heard[i] = ulaw_to_linear(line[i]);
    return heard;
}

TEST(NhspSpandsp, DtmfReceiverReadsOurDualTones)
{
    ASSERT_EQ(initializeMemoryManager(), 0);
    nhsp::g711_init();
    nhsp::QzxTG *tg = nhsp::qzxTGnew();
    ASSERT_NE(tg, nullptr);
    dtmf_rx_state_t *rx = dtmf_rx_init(nullptr, nullptr, nullptr);
    ASSERT_NE(rx, nullptr);
    const char *digits = "123A456B789C*0#D";
    const int rows[4] = {697, 770, 852, 941}, cols[4] = {1209, 1336, 1477, 1633};
    for (int d = 0; d < 16; d++) {
        nhsp::TgToneParams on = {rows[d / 4], 2000, cols[d % 4], 2000, nhsp::TG_DUAL, 640};
        auto tone = over_the_line(tg, on, 640);
        nhsp::TgToneParams off = {0, 0, 0, 0, nhsp::TG_DUAL, 640};
        auto gap = over_the_line(tg, off, 640);
        dtmf_rx(rx, tone.data(), int(tone.size()));
        dtmf_rx(rx, gap.data(), int(gap.size()));
    }
    char got[32] = {};
    dtmf_rx_get(rx, got, 31);
    EXPECT_STREQ(got, digits);
    dtmf_rx_free(rx);
}

// spandsp's DTMF over a mu-law line into our detector, 14-bit samples as
// the channel hands them over.
std::string detect(nhsp::QzxDD *dd, const std::vector<int16_t> &amp)
{
    std::string got;
    const char *codes = "D1234567890*#ABC";
    for (size_t i = 0; i + 40 <= amp.size(); i += 40) {
        uint8_t line[40];
        int16_t x[40];
        for (int k = 0; k < 40; k++)
            line[k] = linear_to_ulaw(amp[i + size_t(k)]);
        nhsp::codecFunctions.law[0].toLinear(line, x, 40);
        uint16_t r = nhsp::qzxDDdetectDtmf(dd, x, 40);
        if (r < 16)
            got += codes[r];
    }
    return got;
}

std::vector<int16_t> dtmf_audio(const char *digits, int level, int twist, int onMs, int offMs)
{
    dtmf_tx_state_t *tx = dtmf_tx_init(nullptr);
    dtmf_tx_set_level(tx, level, twist);
    dtmf_tx_set_timing(tx, onMs, offMs);
    dtmf_tx_put(tx, digits, -1);
    std::vector<int16_t> all;
    int16_t buf[160];
    int n;
    while ((n = dtmf_tx(tx, buf, 160)) > 0)
        all.insert(all.end(), buf, buf + n);
    all.insert(all.end(), 1600, 0);
    dtmf_tx_free(tx);
    return all;
}

TEST(NhspSpandsp, OurDetectorConfirmsEachSpandspDigitOnceInOrder)
{
    ASSERT_EQ(initializeMemoryManager(), 0);
    nhsp::g711_init();
    nhsp::QzxDD *dd = nhsp::qzxDDnew();
    ASSERT_NE(dd, nullptr);
    const char *digits = "123A456B789C*0#D";
    struct Case {
        int level, twist;
    } cases[] = {{-4, 0}, {-10, 0}, {-20, 0}, {-24, 0}, {-10, 4}, {-10, -4}, {-20, 4}};
    for (const Case &c : cases) {
        nhsp::qzxDDinitMedia(dd, 1);
        EXPECT_EQ(detect(dd, dtmf_audio(digits, c.level, c.twist, 70, 60)), digits)
            << c.level << " dBm0, twist " << c.twist;
    }
    // 20 ms bursts are not digits.
    nhsp::qzxDDinitMedia(dd, 1);
    EXPECT_EQ(detect(dd, dtmf_audio("1590", -10, 0, 20, 60)), "");
}

int g_ansamCode = -1;
void ansam_report(void *, int code, int, int)
{
    if (code != MODEM_CONNECT_TONES_NONE)
        g_ansamCode = code;
}

TEST(NhspSpandsp, ConnectToneReceiverHearsAnsamWithReversals)
{
    ASSERT_EQ(initializeMemoryManager(), 0);
    nhsp::g711_init();
    nhsp::QzxTG *tg = nhsp::qzxTGnew();
    ASSERT_NE(tg, nullptr);
    modem_connect_tones_rx_state_t *rx =
        modem_connect_tones_rx_init(nullptr, MODEM_CONNECT_TONES_ANSAM_PR, ansam_report, nullptr);
    ASSERT_NE(rx, nullptr);
    nhsp::TgToneParams p = {0, 0, 0, 0, nhsp::TG_ANSAM, 8000 * 3};
    auto heard = over_the_line(tg, p, 8000 * 3);
    modem_connect_tones_rx(rx, heard.data(), int(heard.size()));
    EXPECT_EQ(g_ansamCode, MODEM_CONNECT_TONES_ANSAM_PR);
    modem_connect_tones_rx_free(rx);
}


// The calling tone a channel sends while call progress runs with options
// {1, 0}: the channel's outbound frames over mu-law, as spandsp hears them,
// until call progress stops.
void no_move(void *) {}
uint8_t *no_buffer(void *, int32_t *bits, int32_t *)
{
    *bits = 0;
    return nullptr;
}
void buffer_done(void *, int32_t, int32_t) {}

struct CngReport {
    int code;
    size_t sample;
};
std::vector<CngReport> g_cng;
size_t g_heardSoFar = 0;
void cng_report(void *, int code, int, int)
{
    g_cng.push_back({code, g_heardSoFar});
}

// The power at f in a block relative to the block's power (1 for a pure
// tone at f), Goertzel's recurrence.
double goertzel_share(const int16_t *x, int n, double f)
{
    double k = 2 * std::cos(2 * M_PI * f / 8000), s1 = 0, s2 = 0, energy = 0;
    for (int i = 0; i < n; i++) {
        double s = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s;
        energy += double(x[i]) * x[i];
    }
    double power = s1 * s1 + s2 * s2 - k * s1 * s2;
    return energy > 0 ? power / (energy * n / 2) : 0;
}

TEST(NhspSpandsp, ChannelCallingToneIsFaxCngWithItsCadence)
{
    ASSERT_EQ(initializeMemoryManager(), 0);
    static nhsp::HspChannel ch;
    nhspdDbgBitMask = 0;
    ASSERT_EQ(nhsp::nHSPd_init(&ch, 0), 0);
    nhsp::nHSPd_setChannels(&ch, 0, 1);
    static int owner;
    void *u = nhsp::nHSPd_open(0, &owner, no_move);
    ASSERT_NE(u, nullptr);
    nhsp::nHSPd_regGetTxBuffCb(u, no_buffer);
    nhsp::nHSPd_regGetRxBuffCb(u, no_buffer);
    nhsp::nHSPd_regRxBuffFullCb(u, buffer_done);
    nhsp::nHSPd_regFreeTxBuffCb(u, buffer_done);
    // The call-progress task, then the detector started with options
    // {1, 0} (operation 11: start).
    HspCmdRecord cmd = {2, 10, {3, 0, 1, 2, 2, 4, 3, 11, 1, 0}};
    ASSERT_EQ(nhsp::nHSPd_issueCmd(u, &cmd), 0);

    modem_connect_tones_rx_state_t *rx =
        modem_connect_tones_rx_init(nullptr, MODEM_CONNECT_TONES_FAX_CNG, cng_report, nullptr);
    ASSERT_NE(rx, nullptr);
    g_cng.clear();
    g_heardSoFar = 0;
    // 12 s of frames; each 10 ms block is "on" when 1100 Hz carries most
    // of its power.
    std::vector<bool> on;
    for (int f = 0; f < 1200; f++) {
        HspFrame in = {HSP_IB_SILENCE, nullptr, 0};
        nhsp::nHSPd_procIbData(u, &in);
        uint8_t line[80];
        HspFrame out = {0, line, 0};
        nhsp::nHSPd_procObData(u, &out);
        ASSERT_EQ(out.length, 80u);
        int16_t heard[80];
        for (int i = 0; i < 80; i++)
            heard[i] = ulaw_to_linear(line[i]);
        g_heardSoFar += 80;
        modem_connect_tones_rx(rx, heard, 80);
        on.push_back(goertzel_share(heard, 80, 1100) > 0.8);
    }
    // Call progress stopped (operation 13) in the silence after the fourth
    // burst: no burst comes at 14 s.
    HspCmdRecord stop = {1, 4, {2, 4, 1, 13}};
    ASSERT_EQ(nhsp::nHSPd_issueCmd(u, &stop), 0);
    int afterStop = 0;
    for (int f = 0; f < 400; f++) {
        HspFrame in = {HSP_IB_SILENCE, nullptr, 0};
        nhsp::nHSPd_procIbData(u, &in);
        uint8_t line[80];
        HspFrame out = {0, line, 0};
        nhsp::nHSPd_procObData(u, &out);
        int16_t heard[80];
        for (int i = 0; i < 80; i++)
            heard[i] = ulaw_to_linear(line[i]);
        afterStop += goertzel_share(heard, 80, 1100) > 0.8;
    }
    EXPECT_EQ(afterStop, 0);
    modem_connect_tones_rx_free(rx);

    // The runs of on and off blocks, in 10 ms.
    std::vector<std::pair<bool, int>> runs;
    for (bool b : on) {
        if (runs.empty() || runs.back().first != b)
            runs.push_back({b, 0});
        runs.back().second++;
    }
    // 12 s: 500 ms on, 3 s off, repeated, from the first frame; the last
    // run is cut by the end of the capture.
    ASSERT_GE(runs.size(), 7u);
    EXPECT_TRUE(runs[0].first);
    for (size_t i = 0; i + 1 < runs.size(); i++)
        EXPECT_EQ(runs[i].second, runs[i].first ? 50 : 300) << "run " << i << (runs[i].first ? " on" : " off");
    // spandsp hears fax CNG once in each of the four bursts, while the
    // burst lasts or in the silence right after it.
    int bursts = 0;
    for (const CngReport &r : g_cng) {
        if (r.code != MODEM_CONNECT_TONES_FAX_CNG)
            continue;
        size_t start = size_t(bursts) * 3500 * 8;
        EXPECT_GE(r.sample, start) << bursts;
        EXPECT_LE(r.sample, start + 1000 * 8) << bursts;
        bursts++;
    }
    EXPECT_EQ(bursts, 4);
}

} // namespace
