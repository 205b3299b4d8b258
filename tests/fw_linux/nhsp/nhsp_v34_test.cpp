// The V.34 fax modem block: with the library's null pump, and with a fake
// pump of the test tree that records what the block asks of it, replays
// notifications and loops frames back.
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "faxm.h"

namespace {

using nhsp::QzxV34FAXM;

struct FakePump {
    int created = 0, deleted = 0;
    void *block = nullptr;
    bool loop = false; // each run asks for a frame and hands it back received
    std::vector<int> notify; // notifications to replay, one per run
    nhsp::V34Config config{};
    std::vector<int> requests;
    uint8_t rateCalling = 0, rateAnswering = 0;
    int ctrlResult = 1;
} gFake;

void *fake_new(const nhsp::V34Config *c, const nhsp::V34Params *, void *block)
{
    gFake.created++;
    gFake.config = *c;
    gFake.block = block;
    return block;
}
int fake_run(void *, const int16_t *in, int16_t *out, int n)
{
    for (int i = 0; i < n; i++)
        out[i] = int16_t(in[i] + 1);
    if (gFake.loop) {
        uint8_t *f;
        int len;
        uint8_t flag;
        if (nhsp::dp_get_hdlc_frame(gFake.block, &f, &len, &flag)) {
            std::vector<uint8_t> copy(f, f + len);
            nhsp::dp_put_hdlc_frame(gFake.block, copy.data(), len);
        }
    }
    if (!gFake.notify.empty()) {
        nhsp::dp_event_notify(gFake.block, gFake.notify.front(), 0);
        gFake.notify.erase(gFake.notify.begin());
    }
    return 0;
}
int fake_ctrl(void *, int request, const void *, int)
{
    gFake.requests.push_back(request);
    return gFake.ctrlResult;
}
int fake_status(void *, uint8_t *status)
{
    status[26] = gFake.rateCalling;
    status[27] = gFake.rateAnswering;
    return 0;
}
void fake_delete(void *) { gFake.deleted++; }
const nhsp::V34PumpOps kFake = {nullptr, fake_new, fake_run, fake_ctrl, fake_status, fake_delete};

struct Host {
    std::vector<std::vector<uint16_t>> ev64;
    std::vector<int> events;
    std::vector<std::vector<uint8_t>> txBuffers;
    size_t txNext = 0;
    bool txEnd = false;
    std::vector<uint8_t> rxBuffer;
    int rxWords = -1;
    int rxBufs = 1;
};
void on_event(void *c, int code, int n, const uint16_t *d)
{
    Host *h = static_cast<Host *>(c);
    h->events.push_back(code);
    if (code == 64)
        h->ev64.emplace_back(d, d + n);
}
uint8_t *on_tx(void *c, int32_t *bytes)
{
    Host *h = static_cast<Host *>(c);
    if (h->txNext == h->txBuffers.size()) {
        *bytes = h->txEnd ? -1 : 0;
        return nullptr;
    }
    std::vector<uint8_t> &b = h->txBuffers[h->txNext++];
    *bytes = int32_t(b.size());
    return b.data();
}
uint8_t *on_ecm(void *c, int32_t *bits)
{
    Host *h = static_cast<Host *>(c);
    if (!h->rxBufs)
        return nullptr;
    h->rxBufs--;
    *bits = int32_t(h->rxBuffer.size() * 8);
    return h->rxBuffer.data();
}
void on_full(void *c, int words) { static_cast<Host *>(c)->rxWords = words; }

// The board's allocator never frees; the blocks stay reachable here.
// (a vector never destroyed, so they are still reachable at exit)
std::vector<QzxV34FAXM *> *gAllBlocks = new std::vector<QzxV34FAXM *>;

struct V34 : ::testing::Test {
    QzxV34FAXM *m;
    Host host;
    void SetUp() override
    {
        gFake = FakePump();
        nhsp::qzxV34FAXMsetPump(&kFake);
        m = nhsp::qzxV34FAXMnew(3);
        gAllBlocks->push_back(m);
        nhsp::qzxV34FAXMinit(m);
        nhsp::qzxV34FAXMregCallbacks(m, &host, on_event, on_tx, on_ecm, on_full);
        host.rxBuffer.assign(600, 0xEE);
    }
    void TearDown() override { nhsp::qzxV34FAXMsetPump(nullptr); }
    int start(uint16_t role, uint32_t mode, uint32_t mask, uint16_t flags)
    {
        uint16_t v[10] = {1,
                          role,
                          uint16_t(mode >> 16),
                          uint16_t(mode),
                          0,
                          0,
                          uint16_t(mask >> 16),
                          uint16_t(mask),
                          0,
                          flags};
        return nhsp::qzxV34FAXMprocCmd(m, 17, 10, v);
    }
};

TEST(V34NullPump, SubCommandOneFailsAndTheSamplePathsAreSilent)
{
    nhsp::qzxV34FAXMsetPump(nullptr);
    QzxV34FAXM *m = nhsp::qzxV34FAXMnew(1);
    gAllBlocks->push_back(m);
    nhsp::qzxV34FAXMinit(m);
    uint16_t v[10] = {1, 0, 0, 0x8000, 0, 0, 0, 0x0400, 0, 0};
    EXPECT_EQ(nhsp::qzxV34FAXMprocCmd(m, 17, 10, v), 1);
    EXPECT_EQ(m->modem, nullptr);
    int16_t in[40], out[40];
    for (int i = 0; i < 40; i++)
        in[i] = 1000, out[i] = 5;
    nhsp::qzxV34FAXMrcv(m, in, 40);
    nhsp::qzxV34FAXMxmt(m, out, 40);
    for (int16_t x : out)
        EXPECT_EQ(x, 0);
    uint16_t w[300];
    EXPECT_EQ(nhsp::qzxV34FAXMgetHdlcData(m, w, 300), 0);
    // Codes other than 17 and unknown sub-commands fail.
    uint16_t s21 = 21, s99 = 99;
    EXPECT_EQ(nhsp::qzxV34FAXMprocCmd(m, 16, 1, &s21), 1);
    EXPECT_EQ(nhsp::qzxV34FAXMprocCmd(m, 17, 1, &s21), 0);
    EXPECT_EQ(nhsp::qzxV34FAXMprocCmd(m, 17, 1, &s99), 1);
}

TEST_F(V34, RateMaskGivesTheMaximumRateCode)
{
    struct {
        uint32_t mask;
        int result, rate;
    } cases[] = {{0x0400, 0, 11}, {1u << 18, 0, 19}, {0x7FFFF, 0, 19}, {0x1, 0, 1}, {0x80000, 1, -1}, {0, 1, -1},
                 {0x80400, 0, 11}};
    for (auto &c : cases) {
        gFake.created = 0;
        EXPECT_EQ(start(1, 0x8000, c.mask, 0), c.result) << std::hex << c.mask;
        if (c.rate > 0) {
            EXPECT_EQ(gFake.created, 1);
            EXPECT_EQ(gFake.config.head[4], c.rate) << std::hex << c.mask;
            EXPECT_EQ(gFake.config.head[6], c.rate);
            EXPECT_EQ(gFake.config.head[1], 1); // answering
        } else {
            EXPECT_EQ(gFake.created, 0);
        }
    }
}

TEST_F(V34, Event64TableInBothRoles)
{
    for (uint16_t role : {0, 1}) {
        host.ev64.clear();
        ASSERT_EQ(start(role, 0x8000, 0x0400, 0), 0);
        gFake.rateCalling = 12;
        gFake.rateAnswering = 9;
        for (int e = 100; e <= 106; e++)
            nhsp::dp_event_notify(m, e, 1);
        nhsp::dp_event_notify(m, 5, 0);
        nhsp::dp_event_notify(m, 39, 0);
        nhsp::dp_event_notify(m, 99, 0);
        nhsp::dp_event_notify(m, 7, 0);
        std::vector<std::vector<uint16_t>> want = {{0, 0x41, 0, 30}};
        if (role == 0)
            want.push_back({0, 0x40, 0, 23});
        want.push_back({0, 0x41, 0, 31, 0});
        for (uint16_t code : {26, 31, 104, 105, 101})
            want.push_back({0, 0x40, 0, code});
        want.push_back({0, 13});
        want.push_back({0, 14});
        want.push_back({0, 0x40, 0, 102, 0, uint16_t(role == 0 ? 7 : 4)});
        EXPECT_EQ(host.ev64, want) << role;

        // Carrier lost: answering only; primary channel, then control channel.
        host.ev64.clear();
        gFake.requests.clear();
        uint8_t eq[2000] = {};
        nhsp::dp_store_equalizer(m, eq, 2000);
        EXPECT_EQ(m->eqLen, nhsp::V34_EQ);
        m->controlChannel = 0;
        nhsp::dp_event_notify(m, 2, 0);
        nhsp::dp_event_notify(m, 2, 0);
        if (role == 0) {
            EXPECT_TRUE(host.ev64.empty());
        } else {
            EXPECT_EQ(host.ev64, (std::vector<std::vector<uint16_t>>{{0, 0x40, 0, 106}, {0, 0x40, 0, 103}, {0, 13}}));
            EXPECT_EQ(gFake.requests, std::vector<int>{5});
        }
    }
}

TEST_F(V34, SubCommand38AndTheChannelSwitches)
{
    uint16_t s38 = 38;
    EXPECT_EQ(nhsp::qzxV34FAXMprocCmd(m, 17, 1, &s38), 0);
    EXPECT_EQ(host.ev64, (std::vector<std::vector<uint16_t>>{{0, 34}, {0, 13}, {0, 14}}));
    ASSERT_EQ(start(0, 0x8000, 0x0400, 0), 0);
    EXPECT_EQ(m->controlChannel, 1);
    EXPECT_EQ(start(0, 0x8000, 0x0400, 0x80), 0);
    EXPECT_EQ(m->controlChannel, 0);
    EXPECT_EQ(m->primaryDelay, 19);
    EXPECT_EQ(start(0, 0x10000, 0x0400, 0), 0);
    EXPECT_EQ(m->controlChannel, 1);
    EXPECT_EQ(gFake.requests, (std::vector<int>{6, 1, 7}));
    // Mode 0x10000, answering, bit 7: only the frame paths switch.
    gFake.requests.clear();
    m->controlChannel = 0;
    EXPECT_EQ(start(1, 0x10000, 0x0400, 0x80), 0);
    EXPECT_EQ(m->controlChannel, 1);
    EXPECT_TRUE(gFake.requests.empty());
    // A pump request answering 0 fails the sub-command.
    gFake.ctrlResult = 0;
    EXPECT_EQ(start(0, 0x10000, 0x0400, 0x80), 1);
}

TEST_F(V34, PrimaryFrameOf63BytesTakes34Words)
{
    ASSERT_EQ(start(0, 0x8000, 0x0400, 0), 0);
    ASSERT_EQ(start(1, 0x8000, 0x0400, 0x80), 0); // primary channel
    std::vector<uint8_t> frame(63);
    for (int i = 0; i < 63; i++)
        frame[size_t(i)] = uint8_t(i + 1);
    nhsp::dp_put_hdlc_frame(m, frame.data(), 63);
    ASSERT_EQ(host.rxWords, 34);
    uint16_t head, tail;
    memcpy(&head, host.rxBuffer.data(), 2);
    memcpy(&tail, host.rxBuffer.data() + 66, 2);
    EXPECT_EQ(head, 0x8000 | 63);
    EXPECT_EQ(std::vector<uint8_t>(host.rxBuffer.begin() + 2, host.rxBuffer.begin() + 65), frame);
    EXPECT_EQ(host.rxBuffer[65], 0);
    EXPECT_EQ(tail, 20);
    // No buffer: the frame is lost with event 16, once; a buffer brings 17.
    host.rxBufs = 0;
    nhsp::dp_put_hdlc_frame(m, frame.data(), 63);
    nhsp::dp_put_hdlc_frame(m, frame.data(), 63);
    host.rxBufs = 1;
    nhsp::dp_put_hdlc_frame(m, frame.data(), 10);
    EXPECT_EQ(host.events, (std::vector<int>{16, 17}));
    EXPECT_EQ(host.rxWords, 7);
}

// The receive buffer is asked for at each frame: after a frame too big for
// it, the next frame goes to what the channel hands out then (here another
// buffer, as after a reset gave the first one back), never to the old one.
std::vector<std::vector<uint8_t>> gEcmBufs;
size_t gEcmNext;
uint8_t *next_ecm(void *, int32_t *bits)
{
    if (gEcmNext == gEcmBufs.size())
        return nullptr;
    std::vector<uint8_t> &b = gEcmBufs[gEcmNext++];
    *bits = int32_t(b.size() * 8);
    return b.data();
}

TEST_F(V34, PrimaryFrameGoesToTheBufferHandedOutForIt)
{
    ASSERT_EQ(start(0, 0x8000, 0x0400, 0), 0);
    ASSERT_EQ(start(1, 0x8000, 0x0400, 0x80), 0); // primary channel
    nhsp::qzxV34FAXMregCallbacks(m, &host, on_event, on_tx, next_ecm, on_full);
    gEcmBufs = {std::vector<uint8_t>(40, 0xAA), std::vector<uint8_t>(200, 0xBB)};
    gEcmNext = 0;
    std::vector<uint8_t> frame(63, 0x11);
    nhsp::dp_put_hdlc_frame(m, frame.data(), 63); // 34 words: not in 20
    EXPECT_EQ(host.rxWords, -1);
    nhsp::dp_put_hdlc_frame(m, frame.data(), 10);
    EXPECT_EQ(host.rxWords, 7);
    EXPECT_EQ(gEcmBufs[0], std::vector<uint8_t>(40, 0xAA));
    uint16_t head;
    memcpy(&head, gEcmBufs[1].data(), 2);
    EXPECT_EQ(head, 0x8000 | 10);
}

TEST_F(V34, ControlFrameOf300BytesIsKeptAs256)
{
    ASSERT_EQ(start(0, 0x8000, 0x0400, 0), 0);
    std::vector<uint8_t> frame(300, 0x55);
    frame[1] = 0x13; // final
    nhsp::dp_put_hdlc_frame(m, frame.data(), 300);
    EXPECT_EQ(host.events, (std::vector<int>{12, 15}));
    uint16_t small[100];
    EXPECT_EQ(nhsp::qzxV34FAXMgetHdlcData(m, small, 100), 0); // does not fit: kept
    uint16_t w[300];
    ASSERT_EQ(nhsp::qzxV34FAXMgetHdlcData(m, w, 300), 257);
    EXPECT_EQ(w[255], 0x55);
    EXPECT_EQ(w[256], 0x800C);
    EXPECT_EQ(host.events.back(), 5);
    // The next frame's stamp advances.
    nhsp::dp_put_hdlc_frame(m, frame.data(), 3);
    frame[1] = 0x03;
    nhsp::dp_put_hdlc_frame(m, frame.data(), 3);
    ASSERT_EQ(nhsp::qzxV34FAXMgetHdlcData(m, w, 300), 4);
    EXPECT_EQ(w[3], 0x8204);
}

std::vector<uint8_t> words_of(std::vector<uint16_t> w)
{
    std::vector<uint8_t> b(w.size() * 2);
    memcpy(b.data(), w.data(), b.size());
    return b;
}

TEST_F(V34, ControlChannelHostFrames)
{
    ASSERT_EQ(start(0, 0x8000, 0x0400, 0), 0);
    std::vector<uint16_t> buf = {0xFF, 0x03, 0x80, 0x8000, 0x8000, 0x11};
    std::vector<uint16_t> big(300, 0x22);
    big.push_back(0x8000);
    big.push_back(0x33);
    big.push_back(0x8000);
    host.txBuffers = {words_of(buf), words_of(big)};
    uint8_t *f;
    int len;
    uint8_t flag = 9;
    ASSERT_EQ(nhsp::dp_get_hdlc_frame(m, &f, &len, &flag), 1);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(std::vector<uint8_t>(f, f + len), (std::vector<uint8_t>{0xFF, 0x03, 0x80}));
    ASSERT_EQ(nhsp::dp_get_hdlc_frame(m, &f, &len, &flag), 1);
    EXPECT_EQ(len, 0); // begins with an end word
    // A buffer without a closing end word ends at its own end.
    ASSERT_EQ(nhsp::dp_get_hdlc_frame(m, &f, &len, &flag), 1);
    EXPECT_EQ(std::vector<uint8_t>(f, f + len), std::vector<uint8_t>{0x11});
    // Over 262 bytes: cut there, the rest skipped to its end word.
    ASSERT_EQ(nhsp::dp_get_hdlc_frame(m, &f, &len, &flag), 1);
    EXPECT_EQ(len, 262);
    ASSERT_EQ(nhsp::dp_get_hdlc_frame(m, &f, &len, &flag), 1);
    EXPECT_EQ(std::vector<uint8_t>(f, f + len), std::vector<uint8_t>{0x33});
    // Nothing left: underrun once while data is expected, then the end.
    uint16_t s513 = 513;
    nhsp::qzxV34FAXMprocCmd(m, 17, 1, &s513);
    EXPECT_EQ(nhsp::dp_get_hdlc_frame(m, &f, &len, &flag), 0);
    EXPECT_EQ(nhsp::dp_get_hdlc_frame(m, &f, &len, &flag), 0);
    host.txEnd = true;
    EXPECT_EQ(nhsp::dp_get_hdlc_frame(m, &f, &len, &flag), 0);
    EXPECT_EQ(host.events, (std::vector<int>{0, 3}));
}

TEST_F(V34, PrimaryHostFrameLengthIsTheSmallest)
{
    ASSERT_EQ(start(0, 0x8000, 0x0400, 0), 0);
    ASSERT_EQ(start(0, 0x8000, 0x0400, 0x80), 0);
    std::vector<uint8_t> a(2 + 10, 7), b(2 + 400, 8), c(2 + 300, 9);
    uint16_t h = 100; // more than the buffer holds
    memcpy(a.data(), &h, 2);
    h = 0x1FF; // 511: more than 262
    memcpy(b.data(), &h, 2);
    h = 0x205; // low 9 bits: 5
    memcpy(c.data(), &h, 2);
    host.txBuffers = {a, b, c};
    uint8_t *f;
    int len;
    uint8_t flag;
    for (int i = 0; i < 19; i++)
        EXPECT_EQ(nhsp::dp_get_hdlc_frame(m, &f, &len, &flag), 0); // start delay
    ASSERT_EQ(nhsp::dp_get_hdlc_frame(m, &f, &len, &flag), 1);
    EXPECT_EQ(len, 10);
    ASSERT_EQ(nhsp::dp_get_hdlc_frame(m, &f, &len, &flag), 1);
    EXPECT_EQ(len, 262);
    ASSERT_EQ(nhsp::dp_get_hdlc_frame(m, &f, &len, &flag), 1);
    EXPECT_EQ(len, 5);
}

// A host buffer shorter than the length word holds no frame: the frame is
// empty and nothing past the buffer's one byte is read.
TEST_F(V34, PrimaryHostBufferOfOneByteGivesAnEmptyFrame)
{
    ASSERT_EQ(start(0, 0x8000, 0x0400, 0), 0);
    ASSERT_EQ(start(0, 0x8000, 0x0400, 0x80), 0);
    host.txBuffers = {std::vector<uint8_t>(1, 0x05)};
    uint8_t *f;
    int len = -1;
    uint8_t flag;
    for (int i = 0; i < 19; i++)
        ASSERT_EQ(nhsp::dp_get_hdlc_frame(m, &f, &len, &flag), 0); // start delay
    ASSERT_EQ(nhsp::dp_get_hdlc_frame(m, &f, &len, &flag), 1);
    EXPECT_EQ(len, 0);
}

TEST_F(V34, SampleRingBetweenPumpAndLine)
{
    int16_t out[40];
    // Before any receive the block sends zeros and the ring stays empty.
    ASSERT_EQ(start(0, 0x8000, 0x0400, 0), 0);
    nhsp::qzxV34FAXMxmt(m, out, 40);
    for (int16_t x : out)
        EXPECT_EQ(x, 0);
    int16_t in[40];
    for (int i = 0; i < 40; i++)
        in[i] = int16_t(i);
    nhsp::qzxV34FAXMrcv(m, in, 40);
    nhsp::qzxV34FAXMxmt(m, out, 40);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(out[i], i + 1);
    // A full ring drops the newest block.
    for (int k = 0; k < 60; k++)
        nhsp::qzxV34FAXMrcv(m, in, 40);
    EXPECT_LT((m->ringWrite - m->ringRead + nhsp::V34_RING) % nhsp::V34_RING, nhsp::V34_RING - 39);
}

// Through the pump: the fake loops each control-channel frame the host
// gives back to the block as received, and replays notifications from
// within its runs, as a pump calls back while it runs.
TEST_F(V34, FramesLoopBackThroughThePumpRuns)
{
    ASSERT_EQ(start(0, 0x8000, 0x0400, 0), 0);
    gFake.loop = true;
    gFake.notify = {100, 5};
    gFake.rateCalling = 15;
    std::vector<uint16_t> frames = {0xFF, 0x13, 0x80, 0x8000, 0xFF, 0x03, 0x41, 0x42, 0x8000};
    host.txBuffers = {words_of(frames)};
    int16_t in[40] = {}, out[40];
    std::vector<std::vector<uint16_t>> got;
    for (int blk = 0; blk < 4; blk++) {
        nhsp::qzxV34FAXMrcv(m, in, 40);
        nhsp::qzxV34FAXMxmt(m, out, 40);
        uint16_t w[300];
        int n = nhsp::qzxV34FAXMgetHdlcData(m, w, 300);
        if (n)
            got.emplace_back(w, w + n);
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (std::vector<uint16_t>{0xFF, 0x13, 0x80, 0x800C}));
    EXPECT_EQ(got[1], (std::vector<uint16_t>{0xFF, 0x03, 0x41, 0x42, 0x8104}));
    EXPECT_EQ(host.ev64, (std::vector<std::vector<uint16_t>>{
                             {0, 0x41, 0, 30}, {0, 13}, {0, 14}, {0, 0x40, 0, 102, 0, 10}}));
    // Events: frame held (12) and its status (15) per frame, and the final
    // frame's fetch gives 5.
    EXPECT_EQ(std::count(host.events.begin(), host.events.end(), 12), 2);
    EXPECT_EQ(std::count(host.events.begin(), host.events.end(), 15), 2);
    EXPECT_EQ(std::count(host.events.begin(), host.events.end(), 5), 1);
}

} // namespace
