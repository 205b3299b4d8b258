// The fax data pump on its own: our transmitter into our receiver over
// samples through a table of rates, levels and lines, and each side against
// spandsp's own modems as an independent peer.
#include <math.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <spandsp.h>
}

#include "faxm.h"
#include "faxpump/faxpump.h"
#include "vbtest_support.h"

namespace {

using nhsp::FaxModemIf;

const int kBlock = 40;
const int FAXM_RING_WORDS = nhsp::FAXM_RING;
const int kBytesPerBlock[11] = {1, 2, 4, 5, 7, 5, 7, 9, 10, 9, 10};

struct Pump {
    FaxModemIf f;
    uint16_t out[64];
    int16_t samples[kBlock];
    Pump() : f()
    {
        f.pump = nhsp::fax_pump_new();
        f.blockLen = kBlock;
        f.rxOut = out;
        f.rxOutSize = 512;
        f.rxFlagValue = 4;
        f.txSamples = samples;
    }
    ~Pump() { nhsp::fax_pump_delete(f.pump); }
    void start(int dir, int rate, bool hdlc, uint16_t level = 5376)
    {
        f.control = uint16_t(dir | (rate << 5));
        f.restart = 1;
        f.rxFraming = uint16_t(hdlc ? 0x1A : 0x0A);
        f.txOptions = uint16_t(0x10 | (hdlc ? 2 : 0));
        f.txLevel = level;
        f.txMore = 1;
        f.txEndMark = 32;
    }
};

// Transmits words (page bytes, or HDLC bytes with 0x8004 frame ends) and
// returns the line samples, carrier on to carrier off.
std::vector<int16_t> transmit(int rate, bool hdlc, const std::vector<uint16_t> &words, uint16_t level = 5376,
                              int *maxAbs = nullptr, std::vector<int> *txStates = nullptr)
{
    Pump p;
    p.start(nhsp::FAXPUMP_DIR_TX, rate, hdlc, level);
    std::vector<int16_t> line;
    size_t next = 0;
    int peak = 0;
    for (int blk = 0; blk < 20000; blk++) {
        uint16_t chunk[16];
        p.f.txCount = 0;
        p.f.txData = chunk;
        if (blk > 0 && p.f.txDataRequest) {
            int n = 0;
            while (n < kBytesPerBlock[rate] && next < words.size())
                chunk[n++] = words[next++];
            p.f.txCount = uint16_t(n);
        }
        if (next == words.size())
            p.f.txMore = 0;
        EXPECT_EQ(nhsp::fax_modem(&p.f), 0);
        if (txStates)
            txStates->push_back(p.f.txState);
        for (int i = 0; i < kBlock; i++) {
            line.push_back(p.samples[i]);
            peak = std::max(peak, abs(p.samples[i]));
        }
        if (blk > 0 && p.f.txState == 0)
            break;
    }
    if (maxAbs)
        *maxAbs = peak;
    return line;
}

struct RxResult {
    std::vector<uint16_t> words;
    bool locked = false, flags = false;
    int lockBlocks = 0;
    int power = -1;
    int mse = -1;
    // Blocks at which receive state 3 rose and fell, the first received
    // word came, receive state 2 first rose and then fell, and whether
    // state 2 was ever up (-1: never).
    int state3Up = -1, state3Down = -1, firstWord = -1;
    int state2Up = -1, state2Down = -1;
    int lockDown = -1; // the first block at which the lock fell
    bool state2 = false;
};

// The pump receives the line as the fax modem block hands it over: after
// the block's default receive gain, which doubles each sample.
RxResult receive(int rate, bool hdlc, const std::vector<int16_t> &line, int leadBlocks = 10)
{
    Pump p;
    p.start(nhsp::FAXPUMP_DIR_RX, rate, hdlc);
    RxResult r;
    std::vector<int16_t> all(size_t(leadBlocks * kBlock), 0);
    for (int16_t x : line)
        all.push_back(int16_t(x * 2));
    all.insert(all.end(), size_t(kBlock * 40), 0);
    int blk = 0;
    for (size_t at = 0; at + kBlock <= all.size(); at += kBlock, blk++) {
        p.f.rxSamples = &all[at];
        EXPECT_EQ(nhsp::fax_modem(&p.f), 0);
        if (p.f.rxState3 && r.state3Up < 0)
            r.state3Up = blk;
        if (!p.f.rxState3 && r.state3Up >= 0 && r.state3Down < 0)
            r.state3Down = blk;
        r.state2 |= p.f.rxState2 != 0;
        if (p.f.rxState2 && r.state2Up < 0)
            r.state2Up = blk;
        if (!p.f.rxState2 && r.state2Up >= 0 && r.state2Down < 0)
            r.state2Down = blk;
        if (p.f.rxOutCount && r.firstWord < 0)
            r.firstWord = blk;
        for (int i = 0; i < p.f.rxOutCount; i++)
            r.words.push_back(p.out[i]);
        if (!p.f.rxLock && r.locked && r.lockDown < 0)
            r.lockDown = blk;
        if (p.f.rxLock) {
            r.locked = true;
            if (++r.lockBlocks == 50) {
                r.power = p.f.rxPower;
                r.mse = p.f.rxMse;
            }
        }
        r.flags |= p.f.rxFlagState != 0;
    }
    return r;
}

std::vector<uint16_t> page_bytes(int n, unsigned seed)
{
    std::vector<uint16_t> v;
    for (int i = 0; i < n; i++) {
        seed = seed * 1103515245u + 12345u;
        v.push_back(uint16_t((seed >> 16) & 0xFF));
    }
    return v;
}

enum Line { CLEAN, MINUS20, NOISE30, G711 };
unsigned gNoiseSeed = 12345;

// The line between the two pumps.
std::vector<int16_t> through(const std::vector<int16_t> &in, Line line)
{
    std::vector<int16_t> out(in);
    if (line == MINUS20) {
        for (auto &x : out)
            x = int16_t(x / 10);
    } else if (line == NOISE30) {
        double power = 0;
        for (auto x : in)
            power += double(x) * x;
        double rms = sqrt(power / double(in.size()) / 1000.0);
        unsigned seed = gNoiseSeed;
        for (auto &x : out) {
            // A seeded Gaussian from the sum of twelve uniforms.
            double g = -6;
            for (int k = 0; k < 12; k++) {
                seed = seed * 1664525u + 1013904223u;
                g += double(seed >> 8) / double(1u << 24);
            }
            int v = int(lrint(x + g * rms));
            x = int16_t(v > 8191 ? 8191 : v < -8191 ? -8191 : v);
        }
    } else if (line == G711) {
        for (auto &x : out)
            x = int16_t(ulaw_to_linear(linear_to_ulaw(x * 4)) / 4);
    }
    return out;
}

// Frames to words: bytes, then a 0x8004 frame end.
std::vector<uint16_t> frame_words(const std::vector<std::vector<uint8_t>> &frames)
{
    std::vector<uint16_t> w;
    for (auto &f : frames) {
        for (auto b : f)
            w.push_back(b);
        w.push_back(0x8004);
    }
    return w;
}

// Received words back to frames with their status; the two check bytes are
// checked and cut.
struct RxFrame {
    std::vector<uint8_t> bytes;
    uint16_t status;
};
std::vector<RxFrame> split_frames(const std::vector<uint16_t> &words)
{
    std::vector<RxFrame> out;
    std::vector<uint8_t> cur;
    for (auto w : words) {
        if (w & 0x8000) {
            RxFrame f{cur, w};
            if ((w & 7) == 4) {
                EXPECT_GE(cur.size(), 2u);
                EXPECT_TRUE(crc_itu16_check(cur.data(), int(cur.size())));
                f.bytes.resize(cur.size() - 2);
            }
            out.push_back(f);
            cur.clear();
        } else {
            cur.push_back(uint8_t(w));
        }
    }
    return out;
}

const std::vector<std::vector<uint8_t>> kFrames = {
    {0xFF, 0x03, 0x40, 0x20, 0x20, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x30, 0x20, 0x20, 0x20,
     0x20, 0x20, 0x20, 0x20, 0x20},
    {0xFF, 0x13, 0x80, 0x00, 0xEE, 0xF8, 0x80, 0x80, 0x91, 0x80, 0x80, 0x80, 0x18}};

struct Case {
    int rate;
    uint16_t level;
    Line line;
};

TEST(NhspFaxPump, LoopBackTableOverRatesLevelsAndLines)
{
    const uint16_t levels[] = {5376, 2688, 7594}; // nominal, -6 dB, +3 dB
    const Line lines[] = {CLEAN, MINUS20, NOISE30, G711};
    for (int rate = 0; rate <= 8; rate++)
        for (uint16_t level : levels)
            for (Line line : lines) {
                std::string what = "rate " + std::to_string(rate) + " level " + std::to_string(level) + " line " +
                                   std::to_string(int(line));
                // Noise 30 dB below a carrier of -10 dBm0 or louder is above the
                // receivers' -43 dBm0 carrier threshold: spandsp's V.27ter and
                // V.29 receivers then mostly fail to train, fed by spandsp's own
                // transmitters as well as by ours (V.17 and V.21 hold). Those
                // rates are checked in noise at -16 dBm0.
                if (rate >= 1 && rate <= 4 && line == NOISE30 && level > 2688)
                    continue;
                bool hdlc = rate == 0;
                std::vector<uint16_t> data = hdlc ? frame_words(kFrames) : page_bytes(400, unsigned(rate + level));
                int peak = 0;
                std::vector<int16_t> sent = transmit(rate, hdlc, data, level, &peak);
                EXPECT_LE(peak, 8191) << what;
                RxResult r = receive(rate, hdlc, through(sent, line));
                EXPECT_TRUE(r.locked) << what;
                if (hdlc) {
                    std::vector<RxFrame> got = split_frames(r.words);
                    ASSERT_EQ(got.size(), kFrames.size()) << what;
                    for (size_t i = 0; i < got.size(); i++) {
                        EXPECT_EQ(got[i].bytes, kFrames[i]) << what;
                        EXPECT_EQ(got[i].status, 0x8004 | (i == 1 ? 8 : 0)) << what;
                    }
                    EXPECT_TRUE(r.flags) << what;
                } else {
                    if (r.words.size() < data.size()) {
                        ADD_FAILURE() << what << " got " << r.words.size();
                        continue;
                    }
                    EXPECT_EQ(std::vector<uint16_t>(r.words.begin(), r.words.begin() + long(data.size())), data)
                        << what;
                }
            }
}

// Received power in 0.5 dB steps below 0 dBm0, of the samples as the block
// hands them over: the nominal level is about -10 dBm0 on the line, -4
// after the default gain's doubling, and 20 dB less reads 40 steps more.
TEST(NhspFaxPump, ReceivedPowerFollowsTheLevel)
{
    for (int rate : {0, 2, 4, 8}) {
        std::vector<uint16_t> data = rate == 0 ? frame_words(kFrames) : page_bytes(800, 7);
        std::vector<int16_t> sent = transmit(rate, rate == 0, data);
        RxResult clean = receive(rate, rate == 0, sent);
        RxResult quiet = receive(rate, rate == 0, through(sent, MINUS20));
        EXPECT_GE(clean.power, 2) << rate;
        EXPECT_LE(clean.power, 18) << rate;
        EXPECT_NEAR(quiet.power - clean.power, 40, 3) << rate;
    }
}

// White noise at a signal-to-noise ratio, seeded.
std::vector<int16_t> with_snr(const std::vector<int16_t> &in, double snrDb, unsigned seed)
{
    double power = 0;
    for (auto x : in)
        power += double(x) * x;
    double rms = sqrt(power / double(in.size()) / pow(10.0, snrDb / 10));
    std::vector<int16_t> out(in);
    for (auto &x : out) {
        double g = -6;
        for (int k = 0; k < 12; k++) {
            seed = seed * 1664525u + 1013904223u;
            g += double(seed >> 8) / double(1u << 24);
        }
        int v = int(lrint(x + g * rms));
        x = int16_t(v > 8191 ? 8191 : v < -8191 ? -8191 : v);
    }
    return out;
}

// The error measure against the constellation's energy: below the V.17
// 14400 training threshold (512) at 30 dB SNR on the line, above it at 16
// dB (the receive filter takes about 2 dB of the line noise away).
TEST(NhspFaxPump, MseAgainstTheTrainingThreshold)
{
    std::vector<int16_t> sent = transmit(8, false, page_bytes(3000, 11));
    RxResult good = receive(8, false, with_snr(sent, 30, 99));
    RxResult poor = receive(8, false, with_snr(sent, 16, 99));
    ASSERT_TRUE(good.locked);
    ASSERT_TRUE(poor.locked);
    EXPECT_LT(good.mse, 512);
    EXPECT_GT(poor.mse, 512);
    RxResult v21 = receive(0, true, transmit(0, true, frame_words(kFrames)));
    EXPECT_EQ(v21.mse, 0);
}

// The transmit state is 1 from the first block until the modulator has
// sent the end of the data, then 0; the loudest level stays in 14 bits.
TEST(NhspFaxPump, TransmitStateAndLoudestLevel)
{
    for (int rate = 0; rate <= 8; rate++) {
        std::vector<int> states;
        int peak = 0;
        transmit(rate, rate == 0, rate == 0 ? frame_words(kFrames) : page_bytes(100, 3), 0x7FFF, &peak, &states);
        ASSERT_GT(states.size(), 3u);
        EXPECT_EQ(states.front(), 1) << rate;
        EXPECT_EQ(states.back(), 0) << rate;
        size_t firstOff = 0;
        while (states[firstOff] == 1)
            firstOff++;
        EXPECT_EQ(firstOff, states.size() - 1) << rate;
        EXPECT_LE(peak, 8191) << rate;
        EXPECT_GT(peak, 2000) << rate;
    }
}

// V.33 keeps its slots but has no modem: the pump answers 1, sends silence
// and never raises a carrier.
TEST(NhspFaxPump, V33IsANullPump)
{
    for (int rate : {9, 10}) {
        for (int dir : {int(nhsp::FAXPUMP_DIR_TX), int(nhsp::FAXPUMP_DIR_RX)}) {
            Pump p;
            p.start(dir, rate, false);
            std::vector<int16_t> in(kBlock, 1000);
            for (int blk = 0; blk < 20; blk++) {
                std::fill(p.samples, p.samples + kBlock, int16_t(77));
                p.f.rxSamples = in.data();
                EXPECT_EQ(nhsp::fax_modem(&p.f), 1);
                EXPECT_EQ(p.f.txState, 0);
                EXPECT_EQ(p.f.rxLock, 0);
                EXPECT_EQ(p.f.rxOutCount, 0);
                if (dir == nhsp::FAXPUMP_DIR_TX) {
                    for (int i = 0; i < kBlock; i++)
                        ASSERT_EQ(p.samples[i], 0);
                }
            }
        }
    }
}

// spandsp's V.21 receiver with its HDLC receiver reads our frames with good
// check sequences.
struct SpanFrames {
    std::vector<std::vector<uint8_t>> good;
    int bad = 0;
};
void span_frame(void *user, const uint8_t *msg, int len, int ok)
{
    SpanFrames *s = static_cast<SpanFrames *>(user);
    if (len < 0)
        return;
    if (ok)
        s->good.emplace_back(msg, msg + len);
    else
        s->bad++;
}

TEST(NhspFaxPump, SpandspReadsOurV21Frames)
{
    std::vector<int16_t> line = transmit(0, true, frame_words(kFrames));
    SpanFrames got;
    hdlc_rx_state_t *hdlc = hdlc_rx_init(nullptr, false, true, 4, span_frame, &got);
    fsk_rx_state_t *fsk = fsk_rx_init(nullptr, &preset_fsk_specs[FSK_V21CH2], FSK_FRAME_MODE_SYNC,
                                      reinterpret_cast<put_bit_func_t>(hdlc_rx_put_bit), hdlc);
    std::vector<int16_t> amp(line.size());
    for (size_t i = 0; i < line.size(); i++)
        amp[i] = int16_t(line[i] * 4);
    fsk_rx(fsk, amp.data(), int(amp.size()));
    EXPECT_EQ(got.good, kFrames);
    EXPECT_EQ(got.bad, 0);
    fsk_rx_free(fsk);
    hdlc_rx_free(hdlc);
}

struct SpanBits {
    std::vector<uint16_t> bytes;
    int byte = 0, bits = 0;
    bool trained = false;
};
void span_put_bit(void *user, int bit)
{
    SpanBits *s = static_cast<SpanBits *>(user);
    if (bit < 0) {
        if (bit == SIG_STATUS_TRAINING_SUCCEEDED)
            s->trained = true;
        return;
    }
    s->byte |= (bit & 1) << s->bits;
    if (++s->bits == 8) {
        s->bytes.push_back(uint16_t(s->byte));
        s->byte = s->bits = 0;
    }
}
struct SpanSource {
    const std::vector<uint16_t> *data;
    size_t next = 0;
    int bits = 0;
    int byte = 0;
};
int span_get_bit(void *user)
{
    SpanSource *s = static_cast<SpanSource *>(user);
    if (s->bits == 0) {
        if (s->next == s->data->size())
            return SIG_STATUS_END_OF_DATA;
        s->byte = (*s->data)[s->next++];
        s->bits = 8;
    }
    int b = s->byte & 1;
    s->byte >>= 1;
    s->bits--;
    return b;
}

// spandsp's V.17, V.29 and V.27ter receivers recover our page bytes, and our
// receiver recovers the bytes of spandsp's transmitters.
TEST(NhspFaxPump, PageBytesAgainstSpandspModems)
{
    struct {
        int rate, bps;
    } cases[] = {{8, 14400}, {5, 7200}, {4, 9600}, {3, 7200}, {2, 4800}, {1, 2400}};
    for (auto &c : cases) {
        std::vector<uint16_t> data = page_bytes(500, unsigned(c.bps));
        // Ours to spandsp's.
        std::vector<int16_t> line = transmit(c.rate, false, data);
        line.insert(line.end(), 400, 0);
        std::vector<int16_t> amp(line.size());
        for (size_t i = 0; i < line.size(); i++)
            amp[i] = int16_t(line[i] * 4);
        SpanBits got;
        if (c.rate >= 5) {
            v17_rx_state_t *rx = v17_rx_init(nullptr, c.bps, span_put_bit, &got);
            v17_rx(rx, amp.data(), int(amp.size()));
            v17_rx_free(rx);
        } else if (c.rate >= 3) {
            v29_rx_state_t *rx = v29_rx_init(nullptr, c.bps, span_put_bit, &got);
            v29_rx(rx, amp.data(), int(amp.size()));
            v29_rx_free(rx);
        } else {
            v27ter_rx_state_t *rx = v27ter_rx_init(nullptr, c.bps, span_put_bit, &got);
            v27ter_rx(rx, amp.data(), int(amp.size()));
            v27ter_rx_free(rx);
        }
        EXPECT_TRUE(got.trained) << c.bps;
        ASSERT_GE(got.bytes.size(), data.size()) << c.bps;
        EXPECT_EQ(std::vector<uint16_t>(got.bytes.begin(), got.bytes.begin() + long(data.size())), data) << c.bps;

        // spandsp's to ours.
        SpanSource src{&data};
        std::vector<int16_t> theirs;
        int16_t chunk[160];
        int n = 160;
        if (c.rate >= 5) {
            v17_tx_state_t *tx = v17_tx_init(nullptr, c.bps, false, span_get_bit, &src);
            v17_tx_power(tx, -10);
            for (int k = 0; k < 400 && n == 160; k++) {
                n = v17_tx(tx, chunk, 160);
                theirs.insert(theirs.end(), chunk, chunk + n);
            }
            v17_tx_free(tx);
        } else if (c.rate >= 3) {
            v29_tx_state_t *tx = v29_tx_init(nullptr, c.bps, false, span_get_bit, &src);
            v29_tx_power(tx, -10);
            for (int k = 0; k < 400 && n == 160; k++) {
                n = v29_tx(tx, chunk, 160);
                theirs.insert(theirs.end(), chunk, chunk + n);
            }
            v29_tx_free(tx);
        } else {
            v27ter_tx_state_t *tx = v27ter_tx_init(nullptr, c.bps, false, span_get_bit, &src);
            v27ter_tx_power(tx, -10);
            for (int k = 0; k < 400 && n == 160; k++) {
                n = v27ter_tx(tx, chunk, 160);
                theirs.insert(theirs.end(), chunk, chunk + n);
            }
            v27ter_tx_free(tx);
        }
        ASSERT_LT(n, 160) << c.bps;
        for (auto &x : theirs)
            x = int16_t(x / 4);
        RxResult r = receive(c.rate, false, theirs);
        ASSERT_GE(r.words.size(), data.size()) << c.bps;
        EXPECT_EQ(std::vector<uint16_t>(r.words.begin(), r.words.begin() + long(data.size())), data) << c.bps;
    }
}

// Receive state 3 rises as the high-speed training begins and falls once it
// has succeeded, no later than the first data: its fall is what the fax
// engine waits for to hand out its receive buffers. A burst cut short in
// its training leaves it up (no data follow), and state 2 is never raised.
TEST(NhspFaxPump, ReceiveState3FallsWhenTrainedBeforeTheData)
{
    struct Case {
        const char *what;
        int rate;
        int keepBlocks; // blocks of the burst the line carries (0: all)
        bool trained;
    };
    const Case cases[] = {
        {"V.27 ter 4800", 2, 0, true},      {"V.29 9600", 4, 0, true},          {"V.17 14400", 8, 0, true},
        {"V.29 cut in its training", 4, 25, false}, {"V.17 cut in its training", 8, 100, false},
    };
    for (const Case &c : cases) {
        std::vector<int16_t> line = transmit(c.rate, false, page_bytes(400, 7));
        if (c.keepBlocks)
            line.resize(size_t(c.keepBlocks * kBlock));
        RxResult r = receive(c.rate, false, line);
        EXPECT_GE(r.state3Up, 0) << c.what;
        EXPECT_FALSE(r.state2) << c.what;
        if (c.trained) {
            ASSERT_GE(r.state3Down, 0) << c.what;
            ASSERT_GE(r.firstWord, 0) << c.what;
            EXPECT_LE(r.state3Down, r.firstWord) << c.what;
        } else {
            EXPECT_LT(r.state3Down, 0) << c.what;
            EXPECT_TRUE(r.words.empty()) << c.what;
        }
    }
}

// While a high-speed receiver waits for its training, V.21 flags on the
// line raise receive state 2 and their end lowers it: that is how the fax
// engine learns that the far end sends a T.30 command (a DCS repeated after
// a TCF we missed) and goes back to V.21. The same holds when a training
// has failed just before and the high-speed receiver is parked.
TEST(NhspFaxPump, V21FlagsDuringAHighSpeedReceptionRaiseState2)
{
    struct Case {
        const char *what;
        int rate;
        int cutBlocks; // a high-speed burst cut in its training first (0: none)
    };
    const Case cases[] = {
        {"V.27 ter 4800", 2, 0},
        {"V.29 9600", 4, 0},
        {"V.17 14400", 8, 0},
        {"V.17 12000 after a failed training", 7, 100},
        {"V.29 7200 after a failed training", 3, 25},
    };
    // A DCS-like command: flags, two frames, the carrier's end.
    std::vector<int16_t> v21 = transmit(0, true, frame_words(kFrames));
    const int lead = 10;
    for (const Case &c : cases) {
        std::vector<int16_t> line;
        if (c.cutBlocks) {
            line = transmit(c.rate, false, page_bytes(400, 7));
            line.resize(size_t(c.cutBlocks * kBlock));
        }
        int v21From = lead + int(line.size()) / kBlock;
        int v21To = v21From + int(v21.size()) / kBlock;
        line.insert(line.end(), v21.begin(), v21.end());
        RxResult r = receive(c.rate, false, line, lead);
        if (c.cutBlocks) {
            EXPECT_GE(r.state3Up, 0) << c.what;
            EXPECT_LT(r.state3Down, 0) << c.what; // the training never succeeded
        }
        ASSERT_GE(r.state2Up, 0) << c.what;
        EXPECT_GT(r.state2Up, v21From) << c.what;
        // Within the V.21 preamble's flags (32 at 300 bit/s, about 170 blocks).
        EXPECT_LT(r.state2Up, v21From + 170) << c.what;
        ASSERT_GE(r.state2Down, 0) << c.what;
        EXPECT_GE(r.state2Down, v21To - 10) << c.what;
        EXPECT_LE(r.state2Down, v21To + 30) << c.what;
        EXPECT_FALSE(r.locked) << c.what;
        EXPECT_TRUE(r.words.empty()) << c.what;
    }
}

// Line noise between the V.21 carrier's on and off thresholds keeps the
// energy detector up after a command; its final frame still ends the lock,
// so the fax engine takes the frames at once instead of when the next signal
// (the TCF that follows a DCS) has gone, and the noise after it gives no
// frames.
TEST(NhspFaxPump, V21LockEndsWithTheCommandInNoise)
{
    std::vector<int16_t> burst = transmit(0, true, frame_words(kFrames));
    const int lead = 10;
    const int burstEnd = lead + int(burst.size()) / kBlock;
    for (float noiseDbm0 : {-99.0f, -44.0f, -42.0f}) {
        std::vector<int16_t> line = burst;
        line.insert(line.end(), size_t(400 * kBlock), 0); // 2 s after the command
        if (noiseDbm0 > -90) {
            awgn_state_t *n = awgn_init_dbm0(nullptr, 4321, noiseDbm0);
            // The noise runs from the start of the burst (spandsp's scale
            // is four times the line's).
            for (auto &x : line)
                x = int16_t(std::max(-8191, std::min(8191, x + awgn(n) / 4)));
            awgn_free(n);
        }
        RxResult r = receive(0, true, line, lead);
        std::vector<RxFrame> got = split_frames(r.words);
        ASSERT_EQ(got.size(), kFrames.size()) << noiseDbm0;
        for (size_t i = 0; i < got.size(); i++)
            EXPECT_EQ(got[i].bytes, kFrames[i]) << noiseDbm0;
        ASSERT_GE(r.lockDown, 0) << noiseDbm0;
        EXPECT_LE(r.lockDown, burstEnd + 20) << noiseDbm0;
    }
}

// Our V.21 receiver reads frames from spandsp's HDLC and FSK transmitters.
TEST(NhspFaxPump, OurV21ReceiverReadsSpandspFrames)
{
    // spandsp's HDLC transmitter holds one frame: one burst per frame.
    std::vector<int16_t> line;
    for (auto &f : kFrames) {
        hdlc_tx_state_t *h = hdlc_tx_init(nullptr, false, 2, false, nullptr, nullptr);
        hdlc_tx_flags(h, 40);
        hdlc_tx_frame(h, f.data(), f.size());
        hdlc_tx_frame(h, nullptr, 0);
        fsk_tx_state_t *fsk = fsk_tx_init(nullptr, &preset_fsk_specs[FSK_V21CH2],
                                          reinterpret_cast<get_bit_func_t>(hdlc_tx_get_bit), h);
        fsk_tx_power(fsk, -10);
        std::vector<int16_t> amp(8000 * 3);
        int n = fsk_tx(fsk, amp.data(), int(amp.size()));
        for (int i = 0; i < n; i++)
            line.push_back(int16_t(amp[size_t(i)] / 4));
        line.insert(line.end(), 800, 0);
        fsk_tx_free(fsk);
        hdlc_tx_free(h);
    }
    RxResult r = receive(0, true, line);
    std::vector<RxFrame> got = split_frames(r.words);
    ASSERT_EQ(got.size(), kFrames.size());
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i].bytes, kFrames[i]);
}

// The nominal transmit level is about -10 dBm0 at every rate (a 14-bit
// full-scale sine is +3.17 dBm0), and doubling the level adds 6 dB.
double dbm0_of(const std::vector<int16_t> &line)
{
    // The middle half of the burst, away from training and end.
    double p = 0;
    size_t from = line.size() / 4, to = line.size() * 3 / 4;
    for (size_t i = from; i < to; i++)
        p += double(line[i]) * line[i];
    p /= double(to - from);
    return 10 * log10(p / (8159.0 * 8159.0 / 2)) + 3.17;
}

TEST(NhspFaxPump, NominalLevelIsAboutMinus10dBm0)
{
    for (int rate = 0; rate <= 8; rate++) {
        std::vector<uint16_t> data = rate == 0 ? frame_words(kFrames) : page_bytes(1500, 9);
        double nominal = dbm0_of(transmit(rate, rate == 0, data, 5376));
        double doubled = dbm0_of(transmit(rate, rate == 0, data, 10752));
        EXPECT_NEAR(nominal, -10.0, 1.0) << rate;
        EXPECT_NEAR(doubled - nominal, 6.0, 0.5) << rate;
    }
}

// The RX SET FLAG value is the HDLC receiver's framing threshold: with more
// flags asked for than the preamble has, no framing and no frame.
TEST(NhspFaxPump, FlagValueIsTheFramingThreshold)
{
    std::vector<int16_t> line = transmit(0, true, frame_words({kFrames[0]}));
    for (uint16_t flags : {4, 20, 200}) {
        Pump p;
        p.start(nhsp::FAXPUMP_DIR_RX, 0, true);
        p.f.rxFlagValue = flags;
        std::vector<int16_t> all(line);
        all.insert(all.end(), 1600, 0);
        bool framing = false;
        std::vector<uint16_t> words;
        for (size_t at = 0; at + kBlock <= all.size(); at += kBlock) {
            p.f.rxSamples = &all[at];
            nhsp::fax_modem(&p.f);
            framing |= p.f.rxFlagState != 0;
            words.insert(words.end(), p.out, p.out + p.f.rxOutCount);
        }
        EXPECT_EQ(framing, flags <= 20) << flags;
        EXPECT_EQ(split_frames(words).size(), flags <= 20 ? 1u : 0u) << flags;
    }
}

// A block lost on the way (no samples) is filled in by the receiver: it
// keeps its lock through the gaps and keeps delivering, and the bytes
// before the first gap arrive intact.
TEST(NhspFaxPump, ErasureBlocksAreFilledIn)
{
    std::vector<uint16_t> data = page_bytes(1200, 4);
    std::vector<int16_t> line = transmit(4, false, data);
    Pump p;
    p.start(nhsp::FAXPUMP_DIR_RX, 4, false);
    std::vector<uint16_t> words;
    size_t blocks = line.size() / kBlock;
    int lockedAt = -1, lostAt = -1, erased = 0;
    for (size_t b = 0; b < blocks + 40; b++) {
        static const int16_t silence[kBlock] = {};
        bool erase = lockedAt >= 0 && b > size_t(lockedAt) + 20 && b + 20 < blocks && b % 25 == 0;
        erased += erase;
        p.f.rxSamples = b < blocks ? (erase ? nullptr : &line[b * kBlock]) : silence;
        ASSERT_EQ(nhsp::fax_modem(&p.f), 0);
        words.insert(words.end(), p.out, p.out + p.f.rxOutCount);
        if (p.f.rxLock && lockedAt < 0)
            lockedAt = int(b);
        if (!p.f.rxLock && lockedAt >= 0 && lostAt < 0)
            lostAt = int(b);
    }
    ASSERT_GE(lockedAt, 0);
    EXPECT_GE(erased, 5);
    EXPECT_GE(lostAt, int(blocks) - 2) << "the lock held through the gaps";
    EXPECT_GE(words.size(), data.size() * 9 / 10);
    ASSERT_GE(words.size(), 60u);
    EXPECT_EQ(std::vector<uint16_t>(words.begin(), words.begin() + 60), std::vector<uint16_t>(data.begin(), data.begin() + 60));
}

// The null V.33 pump says it is absent once per process, under the debug
// mask only: in a process of its own, so that a repeated run starts afresh.
TEST(NhspFaxPump, V33AbsenceIsSaidOnceUnderTheDebugMask)
{
    vbtest::ChildResult r = vbtest::RunInChild([] {
    auto run = [] {
        Pump p;
        p.start(nhsp::FAXPUMP_DIR_TX, 10, false);
        for (int i = 0; i < 3; i++)
            nhsp::fax_modem(&p.f);
    };
    nhsp::gFaxPumpDebug = 0;
    testing::internal::CaptureStderr();
    run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    nhsp::gFaxPumpDebug = 1;
    testing::internal::CaptureStderr();
    run();
    run();
    std::string said = testing::internal::GetCapturedStderr();
    nhsp::gFaxPumpDebug = 0;
    EXPECT_NE(said.find("V.33"), std::string::npos);
    EXPECT_EQ(said.find("V.33"), said.rfind("V.33"));
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

// A frame that arrives with a bad check sequence is delivered with its
// bytes, two zero check bytes and the bad-check status; the good frame
// after it is unaffected.
TEST(NhspFaxPump, BadCheckSequenceGivesItsStatus)
{
    std::vector<int16_t> line;
    for (int k = 0; k < 2; k++) {
        hdlc_tx_state_t *h = hdlc_tx_init(nullptr, false, 2, false, nullptr, nullptr);
        hdlc_tx_flags(h, 40);
        hdlc_tx_frame(h, kFrames[size_t(k)].data(), kFrames[size_t(k)].size());
        if (k == 0)
            hdlc_tx_corrupt_frame(h);
        hdlc_tx_frame(h, nullptr, 0);
        fsk_tx_state_t *fsk = fsk_tx_init(nullptr, &preset_fsk_specs[FSK_V21CH2],
                                          reinterpret_cast<get_bit_func_t>(hdlc_tx_get_bit), h);
        fsk_tx_power(fsk, -10);
        std::vector<int16_t> amp(8000 * 3);
        int n = fsk_tx(fsk, amp.data(), int(amp.size()));
        for (int i = 0; i < n; i++)
            line.push_back(int16_t(amp[size_t(i)] / 4));
        line.insert(line.end(), 800, 0);
        fsk_tx_free(fsk);
        hdlc_tx_free(h);
    }
    RxResult r = receive(0, true, line);
    std::vector<uint16_t> statuses;
    for (auto w : r.words)
        if (w & 0x8000)
            statuses.push_back(w);
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], 0x8000 | nhsp::FAXPUMP_HDLC_BAD_FCS);
    EXPECT_EQ(statuses[1], 0x8000 | nhsp::FAXPUMP_HDLC_GOOD | nhsp::FAXPUMP_HDLC_FINAL);
    std::vector<RxFrame> got = split_frames(r.words);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].bytes, kFrames[1]);
}

// V.17 short training (control bit 4) after a long one: the same pumps
// carry a second burst with a much shorter training.
TEST(NhspFaxPump, V17ShortTrainingAfterALongOne)
{
    Pump tx, rx;
    std::vector<uint16_t> data = page_bytes(300, 11);
    std::vector<int> trainBlocks;
    for (int burst = 0; burst < 2; burst++) {
        tx.start(nhsp::FAXPUMP_DIR_TX, 8, false);
        rx.start(nhsp::FAXPUMP_DIR_RX, 8, false);
        if (burst == 1) {
            tx.f.control |= nhsp::FAXPUMP_CTRL_SHORT_TRAIN;
            rx.f.control |= nhsp::FAXPUMP_CTRL_SHORT_TRAIN;
        }
        std::vector<uint16_t> words;
        size_t next = 0;
        int locked = -1;
        for (int blk = 0; blk < 2000; blk++) {
            uint16_t chunk[16];
            int n = 0;
            if (blk > 0 && tx.f.txDataRequest)
                while (n < 10 && next < data.size())
                    chunk[n++] = data[next++];
            tx.f.txData = chunk;
            tx.f.txCount = uint16_t(n);
            if (next == data.size())
                tx.f.txMore = 0;
            nhsp::fax_modem(&tx.f);
            rx.f.rxSamples = tx.samples;
            nhsp::fax_modem(&rx.f);
            words.insert(words.end(), rx.out, rx.out + rx.f.rxOutCount);
            if (locked < 0 && rx.f.rxLock)
                locked = blk;
            if (blk > 0 && tx.f.txState == 0)
                break;
        }
        ASSERT_GE(locked, 0) << burst;
        trainBlocks.push_back(locked);
        ASSERT_GE(words.size(), data.size()) << burst;
        EXPECT_EQ(std::vector<uint16_t>(words.begin(), words.begin() + long(data.size())), data) << burst;
        // Let the receiver see the carrier go before the next burst.
        static const int16_t silence[40] = {};
        for (int k = 0; k < 20; k++) {
            rx.f.rxSamples = silence;
            nhsp::fax_modem(&rx.f);
        }
    }
    EXPECT_LT(trainBlocks[1] * 3, trainBlocks[0]) << trainBlocks[0] << " " << trainBlocks[1];
}

// ---- The fax modem block over the pump, against spandsp's transmitters.

// The board's allocator never frees a fax modem block; the blocks stay
// reachable here (a vector never destroyed).
std::vector<nhsp::QzxFAXM *> *gBlocks = new std::vector<nhsp::QzxFAXM *>;

// A fax modem block with a host that keeps its events and hands it
// transmit words.
struct HostBlock {
    nhsp::QzxFAXM *m = nhsp::qzxFAXMnew();
    std::vector<uint16_t> tx;
    size_t txNext = 0;
    std::vector<int> events;
    std::vector<uint16_t> eventData;
    static void on_event(void *c, int code, int words, const uint16_t *data)
    {
        HostBlock *h = static_cast<HostBlock *>(c);
        h->events.push_back(code);
        h->eventData.push_back(words ? data[0] : 0xFFFF);
    }
    static int on_tx(void *c, uint16_t *w, int n)
    {
        HostBlock *h = static_cast<HostBlock *>(c);
        int k = 0;
        while (k < n && h->txNext < h->tx.size())
            w[k++] = h->tx[h->txNext++];
        return k;
    }
    static int on_rx(void *, const uint16_t *, int n) { return n; }
    static int on_ecm(void *, const uint16_t *, int n, int) { return n; }
    HostBlock()
    {
        gBlocks->push_back(m);
        nhsp::qzxFAXMregCallbacks(m, this, on_event, on_tx, on_rx, on_ecm, nullptr);
    }
    void cmd(int code, std::vector<uint16_t> args)
    {
        ASSERT_EQ(nhsp::qzxFAXMstoreCmd(m, code, int(args.size()), 0, args.data()), 0);
    }
    void tick(const int16_t *in)
    {
        static const int16_t silence[kBlock] = {};
        int16_t out[kBlock];
        nhsp::qzxFAXMrcv(m, in ? in : silence, kBlock);
        nhsp::qzxFAXMxmt(m, out, kBlock);
    }
    int first(int code) const
    {
        auto it = std::find(events.begin(), events.end(), code);
        return it == events.end() ? -1 : int(it - events.begin());
    }
};

// Pseudo-random data bits for spandsp's transmitters.
int random_bit(void *user)
{
    unsigned *seed = static_cast<unsigned *>(user);
    *seed = *seed * 1103515245u + 12345u;
    return int((*seed >> 16) & 1);
}

// Seconds of a spandsp V.29 or V.17 transmitter at a level in dBm0, on the
// board's 14-bit sample scale.
std::vector<int16_t> span_carrier(bool v17, int bps, float dbm0, double seconds)
{
    unsigned seed = 99;
    std::vector<int16_t> amp(size_t(8000 * seconds));
    int n = 0;
    if (v17) {
        v17_tx_state_t *tx = v17_tx_init(nullptr, bps, false, random_bit, &seed);
        v17_tx_power(tx, dbm0);
        n = v17_tx(tx, amp.data(), int(amp.size()));
        v17_tx_free(tx);
    } else {
        v29_tx_state_t *tx = v29_tx_init(nullptr, bps, false, random_bit, &seed);
        v29_tx_power(tx, dbm0);
        n = v29_tx(tx, amp.data(), int(amp.size()));
        v29_tx_free(tx);
    }
    amp.resize(size_t(n));
    for (auto &x : amp)
        x = int16_t(x / 4);
    return amp;
}

// A block receiving a line at a receive gain (the default 0x4000 doubles
// the samples, 0x2000 keeps them), events of the carrier, the lock and the
// lock's power average enabled.
HostBlock *block_receiving(int rate, const std::vector<int16_t> &line, uint16_t gain = 0x4000)
{
    HostBlock *b = new HostBlock;
    b->cmd(7, {0x01FF, 0x0006});
    b->cmd(1, {0x01, uint16_t(rate), 128, gain});
    for (int blk = 0; blk < 10; blk++)
        b->tick(nullptr);
    for (size_t at = 0; at + kBlock <= line.size(); at += kBlock)
        b->tick(&line[at]);
    for (int blk = 0; blk < 20; blk++)
        b->tick(nullptr);
    return b;
}

// The received power the block reports is that of its samples after its
// receive gain, in 0.5 dB steps: the default gain (0x4000) doubles the
// line's samples, so -20 dBm0 on the line reads -14 (28); a gain of 0x2000
// (unity) reports the line itself.
TEST(NhspFaxPump, BlockReportsTheLineLevelAtTheDefaultGain)
{
    struct Case {
        const char *name;
        bool v17;
        int rate, bps;
        float dbm0;
        uint16_t gain;
        int halves;
    } cases[] = {
        {"V.29 -10", false, 4, 9600, -10, 0x4000, 8},
        {"V.29 -30", false, 4, 9600, -30, 0x4000, 48},
        {"V.17 -10", true, 8, 14400, -10, 0x4000, 8},
        {"V.17 -20", true, 8, 14400, -20, 0x4000, 28},
        {"V.17 -30", true, 8, 14400, -30, 0x4000, 48},
        {"V.29 -10, gain 0x2000", false, 4, 9600, -10, 0x2000, 20},
    };
    for (const Case &c : cases) {
        std::unique_ptr<HostBlock> b(block_receiving(c.rate, span_carrier(c.v17, c.bps, c.dbm0, 2.5), c.gain));
        int at = b->first(25);
        ASSERT_GE(at, 0) << c.name;
        EXPECT_NEAR(int(b->eventData[size_t(at)]), c.halves, 2) << c.name;
    }
}

// The carrier threshold, -43 dBm0, applies on the line.
TEST(NhspFaxPump, CarrierThresholdAppliesOnTheLine)
{
    struct Case {
        float dbm0;
        bool detected;
    } cases[] = {{-46, false}, {-40, true}};
    for (const Case &c : cases) {
        std::unique_ptr<HostBlock> b(block_receiving(4, span_carrier(false, 9600, c.dbm0, 2.5)));
        EXPECT_EQ(b->first(6) >= 0, c.detected) << c.dbm0; // carrier up
    }
}

// The host ring holds the host's transmit words while the block sends; an
// abort discards those it never sent, so a raw HDLC fetch after it returns
// received words only.
TEST(NhspFaxPump, RawFetchAfterAnAbortReturnsOnlyReceivedWords)
{
    HostBlock b;
    // 40 frames of 100 bytes, far more than the ring holds.
    for (int f = 0; f < 40; f++) {
        for (int i = 0; i < 100; i++)
            b.tx.push_back(uint16_t(0x40 + i % 32));
        b.tx.push_back(0x8004);
    }
    b.cmd(6, {0x0F});
    b.cmd(0, {0x0A, 0}); // raw HDLC transmit, V.21
    int on = -1;
    for (int blk = 0; blk < 400 && on < 0; blk++) {
        b.tick(nullptr);
        if (b.first(2) >= 0)
            on = blk;
    }
    ASSERT_GE(on, 0);
    for (int blk = 0; blk < 50; blk++)
        b.tick(nullptr); // well into the frames
    b.cmd(0, {0x01});    // abort mid-frame
    b.cmd(1, {0x09, 0}); // raw HDLC receive, V.21
    // Until the receive has started, nothing to fetch.
    uint16_t out[FAXM_RING_WORDS];
    bool started = false;
    for (int blk = 0; blk < 400 && !started; blk++) {
        b.tick(nullptr);
        started = b.m->state == 5 || b.m->state == 6;
        if (b.m->state == 0 || b.m->state == 5) {
            ASSERT_EQ(nhsp::qzxFAXMgetHdlcData(b.m, out, FAXM_RING_WORDS), 0) << "state " << b.m->state;
        }
    }
    ASSERT_TRUE(started);
    ASSERT_EQ(nhsp::qzxFAXMgetHdlcData(b.m, out, FAXM_RING_WORDS), 0);
    // spandsp's V.21 transmitter sends two frames; the block receives them.
    std::vector<int16_t> line;
    for (auto &f : kFrames) {
        // spandsp's HDLC transmitter holds one frame: one burst per frame.
        hdlc_tx_state_t *h = hdlc_tx_init(nullptr, false, 2, false, nullptr, nullptr);
        hdlc_tx_flags(h, 40);
        hdlc_tx_frame(h, f.data(), f.size());
        hdlc_tx_frame(h, nullptr, 0);
        fsk_tx_state_t *fsk = fsk_tx_init(nullptr, &preset_fsk_specs[FSK_V21CH2],
                                          reinterpret_cast<get_bit_func_t>(hdlc_tx_get_bit), h);
        fsk_tx_power(fsk, -10);
        std::vector<int16_t> amp(8000 * 3);
        int n = fsk_tx(fsk, amp.data(), int(amp.size()));
        for (int i = 0; i < n; i++)
            line.push_back(int16_t(amp[size_t(i)] / 4));
        line.insert(line.end(), 800, 0);
        fsk_tx_free(fsk);
        hdlc_tx_free(h);
    }
    line.insert(line.end(), 1600, 0);
    std::vector<uint16_t> got;
    for (size_t at = 0; at + kBlock <= line.size(); at += kBlock) {
        b.tick(&line[at]);
        int n = nhsp::qzxFAXMgetHdlcData(b.m, out, FAXM_RING_WORDS);
        got.insert(got.end(), out, out + n);
    }
    std::vector<RxFrame> frames = split_frames(got);
    ASSERT_EQ(frames.size(), kFrames.size());
    for (size_t i = 0; i < frames.size(); i++)
        EXPECT_EQ(frames[i].bytes, kFrames[i]) << i;
}

} // namespace
