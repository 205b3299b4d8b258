// The fax modem block: its command queue, its events, and one block's
// transmitter into another's receiver over samples through the data pump.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "faxm.h"

namespace {

using nhsp::QzxFAXM;

struct Host {
    std::vector<uint16_t> txWords;
    size_t txNext = 0;
    std::vector<uint16_t> rxWords;
    std::vector<int> events;
    std::vector<uint16_t> eventData;
};

void on_event(void *c, int code, int words, const uint16_t *data)
{
    Host *h = static_cast<Host *>(c);
    h->events.push_back(code);
    h->eventData.push_back(words ? data[0] : 0xFFFF);
}
int on_tx(void *c, uint16_t *w, int n)
{
    Host *h = static_cast<Host *>(c);
    int k = 0;
    while (k < n && h->txNext < h->txWords.size())
        w[k++] = h->txWords[h->txNext++];
    return k;
}
int on_rx(void *c, const uint16_t *w, int n)
{
    Host *h = static_cast<Host *>(c);
    h->rxWords.insert(h->rxWords.end(), w, w + n);
    return n;
}
int on_ecm(void *c, const uint16_t *w, int n, int) { return on_rx(c, w, n); }

struct Block {
    QzxFAXM *m;
    Host host;
    Block()
    {
        m = nhsp::qzxFAXMnew();
        nhsp::qzxFAXMregCallbacks(m, &host, on_event, on_tx, on_rx, on_ecm, nullptr);
    }
    int cmd(int code, std::vector<uint16_t> args, int force = 0)
    {
        return nhsp::qzxFAXMstoreCmd(m, code, int(args.size()), force, args.data());
    }
    void tick(const int16_t *in, int16_t *out)
    {
        static const int16_t silence[40] = {};
        nhsp::qzxFAXMrcv(m, in ? in : silence, 40);
        int16_t scratch[40];
        nhsp::qzxFAXMxmt(m, out ? out : scratch, 40);
    }
};

TEST(NhspFaxm, QueueAcceptsAt64FreeWordsAndRefusesAt63)
{
    Block b;
    std::vector<uint16_t> args(62, 0);
    // 64 words used leaves 64 free: accepted; then 63 free: refused unless forced.
    ASSERT_EQ(b.cmd(8, args), 0);
    EXPECT_EQ(b.cmd(8, {1}), 0); // 64 free before it
    EXPECT_EQ(b.cmd(8, {1}), 1); // 61 free
    EXPECT_EQ(b.cmd(8, {1}, 1), 0);
    // A forced command that does not fit in the free words is refused.
    std::vector<uint16_t> big(60, 0);
    EXPECT_EQ(b.cmd(8, big, 1), 1);
    // Codes outside 0 to 9 are refused when stored.
    Block c;
    EXPECT_EQ(c.cmd(10, {}), 1);
    EXPECT_EQ(c.cmd(-1, {}), 1);
    EXPECT_EQ(c.cmd(9, {1}), 0);
}

TEST(NhspFaxm, ExactlySixtyFourFree)
{
    Block b;
    std::vector<uint16_t> args(62, 0);
    ASSERT_EQ(b.cmd(8, args), 0); // 64 used, 64 free
    std::vector<uint16_t> one(0);
    ASSERT_EQ(b.cmd(4, one), 0); // 64 free: accepted; now 62 free
    Block d;
    std::vector<uint16_t> a63(63, 0);
    ASSERT_EQ(d.cmd(8, a63), 0); // 65 used, 63 free
    EXPECT_EQ(d.cmd(4, one), 1);
}

TEST(NhspFaxm, TxScanTimeGivesMinimumBitsPerLine)
{
    struct {
        uint16_t arg;
        uint32_t bits;
    } cases[] = {{0x1404, 192}, {0x0004, 0}, {0x0504, 48}, {0x0A08, 144}, {0x3308, 576}, {0x1400, 8}};
    for (auto &c : cases) {
        Block b;
        b.cmd(0, {3, c.arg}); // operation bits 3: nothing starts
        b.tick(nullptr, nullptr);
        EXPECT_EQ(b.m->minBits, c.bits) << std::hex << c.arg;
        EXPECT_EQ(b.m->state, 0);
    }
}

TEST(NhspFaxm, RxPowerWithAnArgumentDoesNothing)
{
    Block b;
    b.cmd(7, {0, 0});
    b.m->enable[13] = 1; // event 13 is the reply itself
    b.cmd(4, {5});
    b.tick(nullptr, nullptr);
    EXPECT_TRUE(b.host.events.empty());
    b.cmd(4, {});
    b.tick(nullptr, nullptr);
    b.tick(nullptr, nullptr);
    ASSERT_EQ(b.host.events.size(), 1u);
    EXPECT_EQ(b.host.events[0], 13);
}

TEST(NhspFaxm, EolTableOnKnownBytes)
{
    struct {
        int b, v;
    } cases[] = {{0x00, 0x88}, {0x01, 0x70}, {0x80, 0x07}, {0x28, 0x23}, {0xFF, 0x00}, {0x10, 0x34}};
    for (auto &c : cases)
        EXPECT_EQ(nhsp::qzxFAXMeol(c.b), c.v) << c.b;
}

// Runs A's transmission into B's receiver until A's carrier has gone and B
// has been stopped.
void run_pair(Block &a, Block &b, int rate, uint16_t txFlags, uint16_t rxFlags)
{
    a.cmd(6, {0x0F});
    a.cmd(0, {uint16_t(2 | txFlags), uint16_t(rate)});
    b.cmd(7, {0x0003 | 0x0200}); // lock, lock lost, frame end
    b.cmd(1, {uint16_t(1 | rxFlags), uint16_t(rate)});
    int16_t line[40];
    bool endQueued = false;
    int afterOff = -1;
    for (int blk = 0; blk < 30000; blk++) {
        a.tick(nullptr, line);
        b.tick(line, nullptr);
        if (!endQueued && a.host.txNext == a.host.txWords.size()) {
            a.cmd(0, {0});
            endQueued = true;
        }
        if (afterOff < 0 && !a.host.events.empty() && a.host.events.back() == 3)
            afterOff = blk;
        if (afterOff >= 0 && blk == afterOff + 40)
            b.cmd(1, {0});
        if (afterOff >= 0 && blk > afterOff + 45)
            break;
    }
    ASSERT_GE(afterOff, 0) << "the carrier never dropped";
}

std::vector<int> without(const std::vector<int> &ev, int code)
{
    std::vector<int> out;
    for (int e : ev)
        if (e != code)
            out.push_back(e);
    return out;
}

TEST(NhspFaxm, PageDataFromBlockToBlock)
{
    for (int rate : {2, 4, 8}) {
        Block a, b;
        std::vector<uint8_t> bytes;
        unsigned seed = unsigned(rate);
        for (int i = 0; i < 1200; i++) {
            seed = seed * 1103515245u + 12345u;
            bytes.push_back(uint8_t(seed >> 16));
        }
        for (size_t i = 0; i < bytes.size(); i += 2)
            a.host.txWords.push_back(uint16_t(bytes[i] | bytes[i + 1] << 8));
        run_pair(a, b, rate, 0, 0);
        std::vector<int> ev = without(a.host.events, 0);
        ev = without(ev, 1);
        EXPECT_EQ(ev, (std::vector<int>{2, 3})) << rate;
        std::vector<int> bev = b.host.events;
        EXPECT_EQ(bev, (std::vector<int>{4, 5})) << rate;
        std::vector<uint8_t> got;
        for (auto w : b.host.rxWords) {
            got.push_back(uint8_t(w));
            got.push_back(uint8_t(w >> 8));
        }
        ASSERT_GE(got.size(), bytes.size()) << rate;
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + long(bytes.size())), bytes) << rate;
    }
}

TEST(NhspFaxm, RawHdlcFramesFromBlockToBlockOverV21)
{
    Block a, b;
    std::vector<std::vector<uint8_t>> frames = {{0xFF, 0x03, 0x40, 0x31, 0x32, 0x33}, {0xFF, 0x13, 0x80, 0x00, 0xEE}};
    for (auto &f : frames) {
        for (auto x : f)
            a.host.txWords.push_back(x);
        a.host.txWords.push_back(0x8004);
    }
    // Raw HDLC receive data stays in the ring for the fetch.
    run_pair(a, b, 0, 0x08, 0x08);
    uint16_t words[600];
    int n = nhsp::qzxFAXMgetHdlcData(b.m, words, 600);
    std::vector<std::vector<uint8_t>> got;
    std::vector<uint16_t> status;
    std::vector<uint8_t> cur;
    for (int i = 0; i < n; i++) {
        if (words[i] & 0x8000) {
            ASSERT_GE(cur.size(), 2u);
            cur.resize(cur.size() - 2);
            got.push_back(cur);
            status.push_back(words[i]);
            cur.clear();
        } else {
            cur.push_back(uint8_t(words[i]));
        }
    }
    EXPECT_EQ(got, frames);
    // Stamped with 0x100 per frame while event 15 is enabled; good, final.
    EXPECT_EQ(status, (std::vector<uint16_t>{0x8004, 0x810C}));
}

TEST(NhspFaxm, GetHdlcDataCopiesAtMostTheSizeAndKeepsTheRest)
{
    Block b;
    for (int i = 0; i < 10; i++)
        b.m->ring[i] = uint16_t(i);
    b.m->rWrite = 10;
    uint16_t out[4];
    EXPECT_EQ(nhsp::qzxFAXMgetHdlcData(b.m, out, 4), 4);
    EXPECT_EQ(out[3], 3);
    uint16_t rest[16];
    EXPECT_EQ(nhsp::qzxFAXMgetHdlcData(b.m, rest, 16), 6);
    EXPECT_EQ(rest[0], 4);
    EXPECT_EQ(nhsp::qzxFAXMgetHdlcData(b.m, rest, 16), 0);
}

} // namespace
