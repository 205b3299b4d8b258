// The fax modem block: its command queue, its events, and one block's
// transmitter into another's receiver over samples through the data pump.
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "faxm.h"
#include "nhsp_fax_record.h"
#include "fwutil.h"
#include "nhspd.h"

namespace {

using nhsp::QzxFAXM;

struct Host {
    std::vector<uint16_t> txWords;
    size_t txNext = 0;
    int hold = 0, ticks = 0; // no transmit data before this many blocks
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
    while (k < n && h->ticks >= h->hold && h->txNext < h->txWords.size())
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

// The board's allocator never frees; the blocks stay reachable here.
// (a vector never destroyed, so they are still reachable at exit)
std::vector<QzxFAXM *> *gAllBlocks = new std::vector<QzxFAXM *>;

struct Block {
    QzxFAXM *m;
    Host host;
    Block()
    {
        m = nhsp::qzxFAXMnew();
        gAllBlocks->push_back(m);
        nhsp::qzxFAXMregCallbacks(m, &host, on_event, on_tx, on_rx, on_ecm, nullptr);
    }
    int cmd(int code, std::vector<uint16_t> args, int force = 0)
    {
        return nhsp::qzxFAXMstoreCmd(m, code, int(args.size()), force, args.data());
    }
    void tick(const int16_t *in, int16_t *out)
    {
        static const int16_t silence[40] = {};
        host.ticks++;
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

// Announced lines add up over a transmission; a host announcing more than
// a 32-bit count holds does not wrap it to a negative count (which would
// start stretching and white lines as if none were announced).
TEST(NhspFaxm, AnnouncedLinesStopAtTheLargestCount)
{
    Block b;
    for (int i = 0; i < 32770; i++) {
        ASSERT_EQ(b.cmd(8, {0xFFFF}), 0);
        b.tick(nullptr, nullptr);
    }
    EXPECT_EQ(b.m->linesAnnounced, 0x7FFFFFFF);
    EXPECT_EQ(b.m->fillActive, 0);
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
    b.cmd(7, {0x0003 | 0x0200 | 0x0100 | 0x2000}); // lock, lock lost, frame end, flags, first data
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
    // Flags seen (12) before the first data (21), then the frame ends (15).
    std::vector<int> ev = b.host.events;
    auto pos = [&](int code) { return std::find(ev.begin(), ev.end(), code) - ev.begin(); };
    EXPECT_LT(pos(4), pos(12));
    EXPECT_LT(pos(12), pos(21));
    EXPECT_LT(pos(21), pos(15));
    EXPECT_EQ(std::count(ev.begin(), ev.end(), 21), 1);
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

// A frame longer than the HDLC transmitter can send (400 bytes) is not
// sent at all, rather than cut and sent with a good check sequence as if it
// were whole; the frames after it go out, also after one longer than the
// pump's queue (which once filled it and stalled the transmitter).
TEST(NhspFaxm, OverlongHdlcFrameIsNotSentCut)
{
    for (size_t longLen : {size_t(401), size_t(1500)}) {
        SCOPED_TRACE(longLen);
        Block a, b;
        std::vector<std::vector<uint8_t>> frames = {std::vector<uint8_t>(longLen, 0x55), {0xFF, 0x13, 0x80, 0x00, 0xEE}};
        for (auto &f : frames) {
            for (auto x : f)
                a.host.txWords.push_back(x);
            a.host.txWords.push_back(0x8004);
        }
        run_pair(a, b, 8, 0x08, 0x08);
        uint16_t words[600];
        int n = nhsp::qzxFAXMgetHdlcData(b.m, words, 600);
        std::vector<std::vector<uint8_t>> got;
        std::vector<uint8_t> cur;
        for (int i = 0; i < n; i++) {
            if (words[i] & 0x8000) {
                ASSERT_GE(cur.size(), 2u);
                cur.resize(cur.size() - 2);
                got.push_back(cur);
                cur.clear();
            } else {
                cur.push_back(uint8_t(words[i]));
            }
        }
        EXPECT_EQ(got, std::vector<std::vector<uint8_t>>{frames[1]});
    }
}

// Raw HDLC receive with a host that fetches now and then: words the full
// ring could not take are lost, and a frame that lost words (or ran into
// the next one) never comes with a good status.
TEST(NhspFaxm, FrameThatLostWordsInAnOverrunIsNotGood)
{
    Block a, b;
    std::vector<std::vector<uint8_t>> frames;
    for (int f = 0; f < 24; f++) {
        std::vector<uint8_t> bytes(120);
        for (size_t i = 0; i < bytes.size(); i++)
            bytes[i] = uint8_t(f * 31 + int(i));
        frames.push_back(bytes);
        for (auto x : bytes)
            a.host.txWords.push_back(x);
        a.host.txWords.push_back(0x8004);
    }
    a.cmd(0, {uint16_t(2 | 0x08), 8});
    b.cmd(7, {0x0600}); // frame end and overrun events
    b.cmd(1, {uint16_t(1 | 0x08), 8});
    std::vector<uint16_t> words;
    int16_t line[40];
    bool endQueued = false;
    for (int blk = 0; blk < 3000; blk++) {
        a.tick(nullptr, line);
        b.tick(line, nullptr);
        if (!endQueued && a.host.txNext == a.host.txWords.size()) {
            a.cmd(0, {0});
            endQueued = true;
        }
        if (blk % 97 == 0) { // seldom: the ring runs full in between
            uint16_t out[600];
            int n = nhsp::qzxFAXMgetHdlcData(b.m, out, 600);
            words.insert(words.end(), out, out + n);
        }
    }
    uint16_t out[600];
    int n = nhsp::qzxFAXMgetHdlcData(b.m, out, 600);
    words.insert(words.end(), out, out + n);
    EXPECT_NE(std::count(b.host.events.begin(), b.host.events.end(), 16), 0) << "no overrun";
    int good = 0, bad = 0;
    std::vector<uint8_t> cur;
    for (uint16_t w : words) {
        if (!(w & 0x8000)) {
            cur.push_back(uint8_t(w));
            continue;
        }
        if ((w & 0xF) == nhsp::FAXPUMP_HDLC_GOOD) {
            good++;
            ASSERT_GE(cur.size(), 2u);
            cur.resize(cur.size() - 2);
            EXPECT_NE(std::find(frames.begin(), frames.end(), cur), frames.end()) << "a good frame of " << cur.size();
        } else {
            bad++;
        }
        cur.clear();
    }
    EXPECT_GT(good, 0);
    EXPECT_GT(bad, 0);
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

// The raw fetch takes received words only: in framed receive never past the
// last frame closed (the open one is still being written behind its
// header), and nothing of what the host queued to send.
TEST(NhspFaxm, GetHdlcDataTakesNoOpenFrameAndNoTransmitData)
{
    struct Case {
        const char *name;
        uint16_t flags, state;
        int got;
    } cases[] = {
        {"raw HDLC receive", 0x09, 6, 6},
        {"framed receive", 0x29, 6, 3},
        {"transmit", 0x0A, 2, 0},
        {"transmit ending", 0x0A, 3, 0},
    };
    for (const Case &c : cases) {
        Block b;
        for (int i = 0; i < 6; i++)
            b.m->ring[i] = uint16_t(0x100 + i);
        b.m->rWrite = 6;
        b.m->rPublished = 3; // one frame closed; the next open
        b.m->cmdFlags = c.flags;
        b.m->state = c.state;
        uint16_t out[16];
        EXPECT_EQ(nhsp::qzxFAXMgetHdlcData(b.m, out, 16), c.got) << c.name;
        EXPECT_EQ(b.m->rRead, c.got) << c.name;
    }
}

// ---- Bit streams: page data as the line carries it, earliest bit first.

struct Bits {
    std::vector<int> b;
    void zeros(int n) { b.insert(b.end(), size_t(n), 0); }
    void eol() { zeros(11), b.push_back(1); }
    // A line of n bits in all: the end-of-line, then 1010... data.
    void line(int n)
    {
        eol();
        for (int i = 0; i < n - 12; i++)
            b.push_back((i & 1) ? 1 : 0);
    }
    std::vector<uint16_t> words() const
    {
        std::vector<uint8_t> bytes((b.size() + 15) / 16 * 2, 0);
        for (size_t i = 0; i < b.size(); i++)
            bytes[i / 8] = uint8_t(bytes[i / 8] | b[i] << (i % 8));
        std::vector<uint16_t> w;
        for (size_t i = 0; i < bytes.size(); i += 2)
            w.push_back(uint16_t(bytes[i] | bytes[i + 1] << 8));
        return w;
    }
};

std::vector<int> bits_of(const std::vector<uint16_t> &words)
{
    std::vector<int> out;
    for (auto w : words)
        for (int i = 0; i < 16; i++)
            out.push_back(w >> i & 1);
    return out;
}

// The lengths of the lines between end-of-lines (11 or more zeros then a
// one), and the zero run before each end-of-line's one bit.
void lines_of(const std::vector<int> &bits, std::vector<int> *lengths, std::vector<int> *runs)
{
    int zeros = 0;
    long last = -1;
    for (size_t i = 0; i < bits.size(); i++) {
        if (!bits[i]) {
            zeros++;
            continue;
        }
        if (zeros >= 11) {
            if (last >= 0 && lengths)
                lengths->push_back(int(long(i) - last));
            if (runs)
                runs->push_back(zeros);
            last = long(i);
        }
        zeros = 0;
    }
}

// A's page data into B over V.29 9600 with the given commands before the
// start and B's receive flags.
void page_pair(Block &a, Block &b, uint16_t scan, uint16_t rxFlags, const std::vector<std::vector<uint16_t>> &fill = {})
{
    a.cmd(6, {0x3F});
    a.cmd(0, {2, scan});
    for (auto &c : fill)
        a.cmd(uint16_t(c[0]), std::vector<uint16_t>(c.begin() + 1, c.end()));
    b.cmd(7, {0x03});
    b.cmd(1, {uint16_t(1 | rxFlags), 4});
    int16_t line[40];
    bool endQueued = false;
    int afterOff = -1;
    for (int blk = 0; blk < 40000; blk++) {
        a.tick(nullptr, line);
        b.tick(line, nullptr);
        if (!endQueued && a.host.txNext == a.host.txWords.size() && blk > 10) {
            a.cmd(0, {0});
            endQueued = true;
        }
        if (afterOff < 0 && !a.host.events.empty() && a.host.events.back() == 3)
            afterOff = blk;
        if (afterOff >= 0 && blk == afterOff + 30)
            b.cmd(1, {0});
        if (afterOff >= 0 && blk > afterOff + 35)
            break;
    }
    ASSERT_GE(afterOff, 0);
}

TEST(NhspFaxm, ShortLinesGetFillToTheMinimumScanTime)
{
    Block a, b;
    Bits page;
    page.zeros(16);
    for (int n : {100, 60, 100, 60, 12, 12})
        page.line(n);
    page.eol();
    page.zeros(16);
    a.host.txWords = page.words();
    page_pair(a, b, 0x0A04, 0); // 9600, 10 ms: 96 bits a line
    EXPECT_EQ(a.m->minBits, 96u);
    std::vector<int> lengths;
    lines_of(bits_of(b.host.rxWords), &lengths, nullptr);
    ASSERT_GE(lengths.size(), 6u);
    // 100 passes, 60 gets 36 zeros before the next end-of-line; lines of the
    // end-of-line alone are not padded.
    EXPECT_EQ(std::vector<int>(lengths.begin(), lengths.begin() + 6), (std::vector<int>{100, 96, 100, 96, 12, 12}));
}

TEST(NhspFaxm, FillRemovalKeeps14ZerosBeforeAnEndOfLine)
{
    Block a, b;
    Bits page;
    page.zeros(16);
    page.line(40);
    page.zeros(29); // 40 zeros before the next end-of-line's one bit
    page.line(50);
    page.zeros(3); // 14 zeros: kept as they are
    page.line(30);
    page.eol();
    page.zeros(16);
    a.host.txWords = page.words();
    page_pair(a, b, 0x0004, 0x40);
    std::vector<int> runs;
    lines_of(bits_of(b.host.rxWords), nullptr, &runs);
    ASSERT_GE(runs.size(), 4u);
    EXPECT_EQ(runs[1], 14);
    EXPECT_EQ(runs[2], 14);
    EXPECT_EQ(runs[3], 11);
    // Without removal the 40 stay.
    Block c, d;
    c.host.txWords = page.words();
    page_pair(c, d, 0x0004, 0);
    runs.clear();
    lines_of(bits_of(d.host.rxWords), nullptr, &runs);
    ASSERT_GE(runs.size(), 4u);
    EXPECT_EQ(runs[1], 40);
}

TEST(NhspFaxm, LowWaterStretchesLinesUntilMoreAreAnnounced)
{
    Block a, b;
    Bits page;
    page.zeros(16);
    for (int i = 0; i < 6; i++)
        page.line(100);
    page.eol();
    page.zeros(16);
    a.host.txWords = page.words();
    a.host.hold = 10; // the commands first
    // Fill on, low water 16, stretch 10 blocks (480 bits at 9600); 10 lines
    // announced, so every line is stretched.
    page_pair(a, b, 0x0004, 0, {{8, 10}, {9, 1, 16, 10}});
    std::vector<int> lengths;
    lines_of(bits_of(b.host.rxWords), &lengths, nullptr);
    ASSERT_GE(lengths.size(), 5u);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(lengths[size_t(i)], 480) << i;
    EXPECT_EQ(std::count(a.host.events.begin(), a.host.events.end(), 19), 1);
}

TEST(NhspFaxm, EveryAnnouncedLineSentBringsWhiteLines)
{
    Block a, b;
    Bits page;
    page.zeros(16);
    page.line(100);
    page.line(100);
    a.host.txWords = page.words();
    a.host.hold = 10; // the commands first, as the host announces its lines before their data
    // Fill on, two lines announced (the first end-of-line ends none).
    page_pair(a, b, 0x0004, 0, {{9, 1, 0, 900}, {8, 1}});
    std::vector<uint8_t> got;
    for (auto w : b.host.rxWords) {
        got.push_back(uint8_t(w));
        got.push_back(uint8_t(w >> 8));
    }
    const uint8_t white[6] = {0x00, 0x00, 0x28, 0x9B, 0x15, 0x00};
    int found = 0;
    for (size_t i = 0; i + 6 <= got.size(); i++)
        if (memcmp(&got[i], white, 6) == 0)
            found++;
    EXPECT_GE(found, 2);
    // Each white line counts as announced and sent.
    EXPECT_GT(a.m->linesAnnounced, 2);
    EXPECT_GE(a.m->lines, a.m->linesAnnounced);
}

// Framed HDLC over V.17 14400: a 300-byte frame with a frame size of 128
// reaches the channel as 128 and 128 without status, then 44 with it.
struct Piece {
    int count;
    bool status;
    uint16_t st;
};
std::vector<Piece> pieces_of(const std::vector<uint16_t> &w)
{
    std::vector<Piece> out;
    size_t i = 0;
    while (i < w.size()) {
        uint16_t h = w[i++];
        Piece p{h & 0x7FFF, (h & 0x8000) != 0, 0};
        i += size_t((p.count + 1) / 2);
        if (p.status && i < w.size())
            p.st = w[i++];
        out.push_back(p);
    }
    return out;
}

TEST(NhspFaxm, FramedFrameArrivesInPiecesOfTheFrameSize)
{
    Block a, b;
    std::vector<uint8_t> frame(300);
    for (int i = 0; i < 300; i++)
        frame[size_t(i)] = uint8_t(i * 7 + 1);
    a.host.txWords.push_back(0x8000 | 300);
    for (size_t i = 0; i < frame.size(); i += 2)
        a.host.txWords.push_back(uint16_t(frame[i] | frame[i + 1] << 8));
    a.host.txWords.push_back(0x0004);
    a.cmd(6, {0x0F});
    a.cmd(0, {uint16_t(2 | 0x08 | 0x40), 8});
    b.cmd(7, {0x0203});
    b.cmd(1, {uint16_t(1 | 0x08 | 0x20), 8, 128});
    int16_t line[40];
    bool endQueued = false;
    int off = -1;
    for (int blk = 0; blk < 4000 && (off < 0 || blk < off + 40); blk++) {
        a.tick(nullptr, line);
        b.tick(line, nullptr);
        if (!endQueued && a.host.txNext == a.host.txWords.size() && blk > 10) {
            a.cmd(0, {0});
            endQueued = true;
        }
        if (off < 0 && !a.host.events.empty() && a.host.events.back() == 3)
            off = blk;
    }
    std::vector<Piece> got = pieces_of(b.host.rxWords);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].count, 128);
    EXPECT_FALSE(got[0].status);
    EXPECT_EQ(got[1].count, 128);
    EXPECT_FALSE(got[1].status);
    EXPECT_EQ(got[2].count, 44 + 2); // the last bytes and the two check bytes
    EXPECT_TRUE(got[2].status);
    EXPECT_EQ(got[2].st, 0x0004);
    // The bytes, in order, across the pieces.
    std::vector<uint8_t> bytes;
    size_t i = 0;
    for (auto &p : got) {
        i++;
        for (int k = 0; k < p.count; k++)
            bytes.push_back(uint8_t(b.host.rxWords[i + size_t(k / 2)] >> (8 * (k & 1))));
        i += size_t((p.count + 1) / 2) + (p.status ? 1 : 0);
    }
    bytes.resize(300);
    EXPECT_EQ(bytes, frame);
    EXPECT_EQ(std::count(b.host.events.begin(), b.host.events.end(), 15), 1);

    // A receive stop while the frame is open publishes it without status.
    Block c, d;
    c.host.txWords = a.host.txWords;
    c.cmd(0, {uint16_t(2 | 0x08 | 0x40), 8});
    d.cmd(1, {uint16_t(1 | 0x08 | 0x20), 8, 512});
    endQueued = false;
    bool stopped = false;
    for (int blk = 0; blk < 4000; blk++) {
        c.tick(nullptr, line);
        d.tick(line, nullptr);
        if (!endQueued && c.host.txNext == c.host.txWords.size() && blk > 10) {
            c.cmd(0, {0});
            endQueued = true;
        }
        // The pump hands the frame out over several blocks: stop in between.
        if (!stopped && d.m->frameSub == 2 && d.m->frameCount > 20) {
            d.cmd(1, {0});
            stopped = true;
        }
        if (stopped && d.m->state == 0)
            break;
    }
    ASSERT_TRUE(stopped);
    got = pieces_of(d.host.rxWords);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].status);
    EXPECT_GT(got[0].count, 20);
    EXPECT_LT(got[0].count, 300);
}

// The receive data callback takes nothing for a while: the ring fills,
// event 16 comes once, and 17 once room returns.
int refuse_rx(void *, const uint16_t *, int) { return 0; }

TEST(NhspFaxm, UnderrunAndOverrunEventsOncePerGap)
{
    Block a, b;
    std::vector<uint16_t> data(3000, 0x5A5A);
    // Transmit: the host has nothing for a while in the middle.
    a.cmd(6, {0x0F});
    a.cmd(0, {2, 4});
    b.cmd(7, {uint16_t(0x03 | 0x0C00)}); // lock, lock lost, overrun, room again
    b.cmd(1, {1, 4});
    nhsp::qzxFAXMregCallbacks(b.m, &b.host, on_event, on_tx, refuse_rx, on_ecm, nullptr);
    int16_t line[40];
    size_t fed = 0;
    for (int blk = 0; blk < 1500; blk++) {
        // Host data arrives in two spells with a gap between.
        if ((blk > 5 && blk < 400) || blk > 600)
            while (a.host.txWords.size() < fed + 20 && fed < data.size())
                a.host.txWords.push_back(data[fed++]);
        a.tick(nullptr, line);
        b.tick(line, nullptr);
        if (blk == 1000)
            nhsp::qzxFAXMregCallbacks(b.m, &b.host, on_event, on_tx, on_rx, on_ecm, nullptr);
    }
    EXPECT_EQ(std::count(b.host.events.begin(), b.host.events.end(), 16), 1);
    EXPECT_EQ(std::count(b.host.events.begin(), b.host.events.end(), 17), 1);
    std::vector<int> ur;
    for (int e : a.host.events)
        if (e == 0 || e == 1)
            ur.push_back(e);
    ASSERT_GE(ur.size(), 2u);
    for (size_t i = 0; i < ur.size(); i++)
        EXPECT_EQ(ur[i], int(i % 2)) << i; // 0, 1, 0, 1 ...: once per gap
}

TEST(NhspFaxm, ReceiveAfterTransmitWaitsForCarrierAndIdleDelay)
{
    Block a;
    a.host.txWords.assign(100, 0x1234);
    a.cmd(6, {0x0F});
    a.tick(nullptr, nullptr); // one command per block
    a.cmd(0, {2, 8});
    a.cmd(1, {1, 8}); // queued at once behind the start
    a.cmd(7, {0x03}); // and a mask behind it
    a.tick(nullptr, nullptr); // TX start runs; the carrier comes on in xmt
    EXPECT_EQ(a.m->state, 2);
    a.tick(nullptr, nullptr); // RX still waits: the flag went up in this xmt
    EXPECT_EQ(a.m->state, 2);
    a.tick(nullptr, nullptr); // now RX leaves the queue
    EXPECT_EQ(a.m->state, 5);
    EXPECT_EQ(a.host.events, std::vector<int>{2});

    // After an end: RX waits until the carrier dropped and two idle blocks.
    Block c;
    c.host.txWords.assign(100, 0x1234);
    c.cmd(6, {0x0F});
    c.cmd(0, {2, 8});
    c.cmd(0, {0});
    c.cmd(1, {1, 8});
    int off = -1, rx = -1;
    for (int blk = 0; blk < 3000 && rx < 0; blk++) {
        c.tick(nullptr, nullptr);
        if (off < 0 && !c.host.events.empty() && c.host.events.back() == 3)
            off = blk;
        if (c.m->state == 5)
            rx = blk;
    }
    ASSERT_GE(off, 0);
    ASSERT_GE(rx, 0);
    EXPECT_EQ(rx - off, 3); // two blocks of delay, then the command
}

// Through the channel: a command record's bundle index is the force, so
// only a record's first bundle meets the 64-word test; fax modem actions 16
// and 17 go to the V.34 block and switch the task to 9, the others back to 1.
HspCmdRecord record(std::vector<std::vector<uint16_t>> bundles) { return nhsptest::fax_modem_record(bundles); }

TEST(NhspFaxm, ChannelForcesLaterBundlesAndSwitchesTasks)
{
    ASSERT_EQ(initializeMemoryManager(), 0);
    static nhsp::HspChannel ch;
    ASSERT_EQ(nhsp::nHSPd_init(&ch, 0), 0);
    HspCmdRecord start;
    memset(&start, 0, sizeof start);
    start.bundles = 1;
    start.words = 4;
    uint16_t task1[4] = {3, 0, 1, 1}; // common bundle, start task 1
    memcpy(start.word, task1, sizeof task1);
    ASSERT_EQ(nhsp::nHSPd_issueCmd(&ch, &start), 0);
    ASSERT_EQ(ch.task, 1);
    std::vector<uint16_t> big(41, 0), mid(21, 0);
    big[0] = 8;
    mid[0] = 8;
    HspCmdRecord r1 = record({big});
    ASSERT_EQ(nhsp::nHSPd_issueCmd(&ch, &r1), 0); // 42 words
    HspCmdRecord r2 = record({mid});
    ASSERT_EQ(nhsp::nHSPd_issueCmd(&ch, &r2), 0); // 64 used, 64 free
    HspCmdRecord r3 = record({{8, 1}, {8, 1}});
    EXPECT_EQ(nhsp::nHSPd_issueCmd(&ch, &r3), 0); // 64 free, then forced at 61
    HspCmdRecord r4 = record({{8, 1}});
    EXPECT_EQ(nhsp::nHSPd_issueCmd(&ch, &r4), 1); // 58 free: refused
    // A code outside 0 to 9 is refused when stored.
    nhsp::qzxFAXMinit(ch.faxm);
    HspCmdRecord r5 = record({{12, 0}});
    EXPECT_EQ(nhsp::nHSPd_issueCmd(&ch, &r5), 1);
    // V.34 sub-command 21 (nothing) moves the task to 9; a fax modem command
    // moves it back.
    HspCmdRecord r6 = record({{17, 21}});
    EXPECT_EQ(nhsp::nHSPd_issueCmd(&ch, &r6), 0);
    EXPECT_EQ(ch.task, 9);
    HspCmdRecord r7 = record({{2, 0}});
    EXPECT_EQ(nhsp::nHSPd_issueCmd(&ch, &r7), 0);
    EXPECT_EQ(ch.task, 1);
    // With the library's null pump, V.34 start fails with 1.
    HspCmdRecord r8 = record({{17, 1, 0, 0, 0x8000, 0, 0, 0, 0x0400, 0, 0}});
    EXPECT_EQ(nhsp::nHSPd_issueCmd(&ch, &r8), 1);
}

// The receive events with their averages: lock (4), end-of-line time-out
// (18) 1000 blocks after the last end-of-line, the power averages of the
// first lock (25) and of the reception's start (26), and the mean square
// error average (14), each once.
TEST(NhspFaxm, ReceiveAveragesAndTheEndOfLineTimeOut)
{
    Block a, b;
    Bits page;
    page.zeros(16);
    page.line(100);
    page.line(100);
    // Then 7 s of ones at 9600 bit/s: no end-of-line.
    for (int i = 0; i < 9600 * 7; i++)
        page.b.push_back(1);
    a.host.txWords = page.words();
    a.cmd(6, {0x0F});
    a.cmd(0, {2, 4});
    b.cmd(7, {uint16_t(0x0001 | 0x1000), 0x0007}); // lock, time-out; mask2 14, 25, 26
    b.cmd(1, {1, 4});
    int16_t line[40];
    int lockBlk = -1, lastEolBlk = -1;
    int32_t lines = 0;
    std::vector<int> blkOf;
    for (int blk = 0; blk < 2500; blk++) {
        a.tick(nullptr, line);
        b.tick(line, nullptr);
        if (lockBlk < 0 && !b.host.events.empty())
            lockBlk = blk;
        if (b.m->lines != lines) {
            lines = b.m->lines;
            lastEolBlk = blk;
        }
        while (blkOf.size() < b.host.events.size())
            blkOf.push_back(blk);
    }
    std::vector<int> ev = b.host.events;
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(std::count(ev.begin(), ev.end(), 4), 1);
    EXPECT_EQ(lines, 2);
    auto at = [&](int code) {
        auto it = std::find(ev.begin(), ev.end(), code);
        return it == ev.end() ? -1 : int(it - ev.begin());
    };
    ASSERT_GE(at(18), 0);
    EXPECT_EQ(blkOf[size_t(at(18))] - lastEolBlk, 1000);
    for (int code : {14, 25, 26})
        EXPECT_EQ(std::count(ev.begin(), ev.end(), code), 1) << code;
    // -10 dBm0 on the line, in 0.5 dB steps below 0 dBm0, averaged: -4
    // after the default receive gain, which doubles the samples.
    ASSERT_GE(at(25), 0);
    EXPECT_NEAR(b.host.eventData[size_t(at(25))], 8, 3);
    ASSERT_GE(at(26), 0);
    EXPECT_LE(b.host.eventData[size_t(at(26))], 130);
    // The power average of the start comes before the lock's.
    EXPECT_LT(at(26), at(25));
}

// A stretch in progress ends at once when enough lines are announced again:
// event 19 when the first stretch starts, 20 when it is called off.
TEST(NhspFaxm, StretchEndsWhenLinesAreAnnounced)
{
    Block a;
    Bits page;
    page.zeros(16);
    for (int i = 0; i < 8; i++)
        page.line(100);
    a.host.txWords = page.words();
    a.host.hold = 10;
    a.cmd(6, {0x3F});
    a.cmd(0, {2, 4});
    a.cmd(8, {10});
    a.cmd(9, {1, 16, 900}); // 900 blocks: a stretch outlasts the test's wait
    int started = -1;
    for (int blk = 0; blk < 400; blk++) {
        a.tick(nullptr, nullptr);
        if (started < 0 && std::count(a.host.events.begin(), a.host.events.end(), 19))
            started = blk;
        if (started >= 0 && blk == started + 20)
            a.cmd(8, {20});
    }
    ASSERT_GE(started, 0);
    EXPECT_EQ(std::count(a.host.events.begin(), a.host.events.end(), 19), 1);
    EXPECT_EQ(std::count(a.host.events.begin(), a.host.events.end(), 20), 1);
    EXPECT_EQ(a.m->fillPending, 0u);
    EXPECT_EQ(a.m->fillState, 0xFFFF);
}

// An abort stops the transmission at once, whatever data still waits, in
// page and in HDLC mode; the block goes idle after its two-block delay.
TEST(NhspFaxm, AbortEndsTheCarrierWithoutTheRestOfTheData)
{
    for (uint16_t flags : {uint16_t(2), uint16_t(2 | 0x08)}) {
        Block a;
        // 16 s of page data at 2400 bit/s, or 40 frames of 100 bytes.
        if (flags & 0x08) {
            for (int f = 0; f < 40; f++) {
                for (int i = 0; i < 100; i++)
                    a.host.txWords.push_back(uint16_t(i));
                a.host.txWords.push_back(0x8004);
            }
        } else {
            a.host.txWords.assign(2400, 0x3C3C);
        }
        a.cmd(6, {0x0F});
        a.cmd(0, {flags, uint16_t(flags & 0x08 ? 0 : 1)});
        int on = -1, off = -1;
        for (int blk = 0; blk < 4000 && off < 0; blk++) {
            a.tick(nullptr, nullptr);
            if (on < 0 && std::count(a.host.events.begin(), a.host.events.end(), 2))
                on = blk;
            if (on >= 0 && blk == on + 100)
                a.cmd(0, {1}); // abort
            if (std::count(a.host.events.begin(), a.host.events.end(), 3))
                off = blk;
        }
        ASSERT_GE(on, 0) << flags;
        ASSERT_GE(off, 0) << flags;
        EXPECT_LT(off - on, 100 + 120) << flags;
        a.tick(nullptr, nullptr);
        a.tick(nullptr, nullptr);
        a.tick(nullptr, nullptr);
        EXPECT_EQ(a.m->state, 0) << flags;
        EXPECT_EQ(a.m->ready, 1) << flags;
    }
}

// A rate without a pump (V.33) raises no carrier: its transmit start
// returns the block to idle and ready at once, so the commands queued
// behind it run instead of waiting for a channel reset.
TEST(NhspFaxm, TransmitAtARateWithoutAPumpLeavesTheQueueMoving)
{
    for (uint16_t rate : {uint16_t(9), uint16_t(10)}) {
        Block a;
        a.host.txWords.assign(100, 0x1234);
        a.cmd(0, {2, rate});
        a.cmd(0, {0});    // TX end
        a.cmd(1, {1, 8}); // RX at V.17
        bool ran = false;
        for (int blk = 0; blk < 10 && !ran; blk++) {
            a.tick(nullptr, nullptr);
            ran = a.m->qRead == a.m->qWrite && (a.m->state == 5 || a.m->state == 6);
        }
        EXPECT_TRUE(ran) << "rate " << rate << ": state " << a.m->state << ", ready " << a.m->ready;
    }
}

// Framed pieces the channel refuses wait whole in the ring and go out,
// unbroken, once it takes them again.
int gRefuseEcm = 0;
int picky_ecm(void *c, const uint16_t *w, int n, int k)
{
    if (gRefuseEcm)
        return 0;
    return on_ecm(c, w, n, k);
}

TEST(NhspFaxm, RefusedFramedPiecesGoOutWholeLater)
{
    Block a, b;
    nhsp::qzxFAXMregCallbacks(b.m, &b.host, on_event, on_tx, on_rx, picky_ecm, nullptr);
    a.host.txWords.push_back(0x8000 | 300);
    for (int i = 0; i < 150; i++)
        a.host.txWords.push_back(uint16_t(i * 0x0101 + 0x0102));
    a.host.txWords.push_back(0x0004);
    a.cmd(6, {0x0F});
    a.cmd(0, {uint16_t(2 | 0x08 | 0x40), 8});
    b.cmd(1, {uint16_t(1 | 0x08 | 0x20), 8, 128});
    gRefuseEcm = 1;
    int16_t line[40];
    bool endQueued = false;
    int off = -1;
    for (int blk = 0; blk < 4000 && (off < 0 || blk < off + 60); blk++) {
        a.tick(nullptr, line);
        b.tick(line, nullptr);
        if (!endQueued && a.host.txNext == a.host.txWords.size() && blk > 10) {
            a.cmd(0, {0});
            endQueued = true;
        }
        if (off < 0 && !a.host.events.empty() && a.host.events.back() == 3)
            off = blk;
        // Accept again in the middle of the frame's pieces arriving.
        if (gRefuseEcm && b.m->frameSub == 2 && b.m->frameCount > 100 && b.m->rPublished != b.m->rRead)
            gRefuseEcm = 0;
    }
    EXPECT_EQ(gRefuseEcm, 0);
    std::vector<Piece> got = pieces_of(b.host.rxWords);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].count, 128);
    EXPECT_EQ(got[1].count, 128);
    EXPECT_EQ(got[2].count, 46);
    EXPECT_TRUE(got[2].status);
    gRefuseEcm = 0;
}

// With frames cut into pieces of one byte each byte takes two ring words
// (its piece's header and itself). While the channel takes nothing the ring
// fills up to its end and no further: nothing written laps what waits.
TEST(NhspFaxm, OneBytePiecesNeverOverrunTheRing)
{
    // Rates and a first frame's length; a second frame of 300 bytes follows.
    struct Case {
        uint16_t rate, first;
    } cases[] = {{8, 100}, {8, 101}, {8, 102}, {8, 103}, {8, 104}, {7, 100}, {4, 100}, {4, 101}};
    for (const Case &c : cases) {
        Block a, b;
        nhsp::qzxFAXMregCallbacks(b.m, &b.host, on_event, on_tx, on_rx, picky_ecm, nullptr);
        for (uint16_t len : {c.first, uint16_t(300)}) {
            a.host.txWords.push_back(uint16_t(0x8000 | len));
            for (int i = 0; i < (len + 1) / 2; i++)
                a.host.txWords.push_back(uint16_t(i * 0x0101 + 0x0102));
            a.host.txWords.push_back(0x0004);
        }
        a.cmd(0, {uint16_t(2 | 0x08 | 0x40), c.rate});
        b.cmd(1, {uint16_t(1 | 0x08 | 0x20), c.rate, 1});
        gRefuseEcm = 1;
        int16_t line[40];
        bool endQueued = false;
        int used = 0, most = 0;
        for (int blk = 0; blk < 2000; blk++) {
            a.tick(nullptr, line);
            b.tick(line, nullptr);
            if (!endQueued && a.host.txNext == a.host.txWords.size() && blk > 10) {
                a.cmd(0, {0});
                endQueued = true;
            }
            int now = (b.m->rWrite - b.m->rRead + nhsp::FAXM_RING) % nhsp::FAXM_RING;
            ASSERT_GE(now, used) << "rate " << c.rate << " first frame " << c.first << " block " << blk;
            used = now;
            most = std::max(most, now);
        }
        EXPECT_GT(most, nhsp::FAXM_RING - 30) << "rate " << c.rate << " first frame " << c.first;
    }
    gRefuseEcm = 0;
}

// The channel's data callbacks behind the blocks, with an owner that hands
// out buffers of given sizes and records what comes back.
struct Owner {
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<int32_t> sizes; // bits
    size_t next = 0;
    int32_t noneBits = 0; // what a fetch with nothing left reports
    std::vector<std::pair<int32_t, int32_t>> full, freed; // (bits, id)
};
Owner gOwner;
uint8_t *owner_get(void *, int32_t *bits, int32_t *id)
{
    if (gOwner.next == gOwner.bufs.size()) {
        *bits = gOwner.noneBits;
        return nullptr;
    }
    *id = int32_t(gOwner.next);
    *bits = gOwner.sizes[gOwner.next];
    return gOwner.bufs[gOwner.next++].data();
}
void owner_full(void *, int32_t bits, int32_t id) { gOwner.full.push_back({bits, id}); }
void owner_free(void *, int32_t bits, int32_t id) { gOwner.freed.push_back({bits, id}); }
void owner_move(void *) {}

nhsp::HspChannel *owned_channel()
{
    // One channel for the tests of this process (its blocks are never
    // freed), brought back to its start each time.
    static nhsp::HspChannel c[1];
    static bool made = false;
    if (!made) {
        EXPECT_EQ(initializeMemoryManager(), 0);
        EXPECT_EQ(nhsp::nHSPd_init(&c[0], 0), 0);
        nhsp::nHSPd_setChannels(c, 0, 1);
        made = true;
    }
    nhsp::qzxFAXMinit(c[0].faxm);
    nhsp::qzxV34FAXMinit(c[0].v34);
    c[0].srcPos = c[0].snkPos = nullptr;
    c[0].srcBitsLeft = c[0].srcSize = c[0].snkBitsLeft = c[0].snkSize = 0;
    c[0].lastBuf = c[0].underrun = 0;
    static int owner;
    void *u = nhsp::nHSPd_open(0, &owner, owner_move);
    nhsp::nHSPd_regGetTxBuffCb(u, owner_get);
    nhsp::nHSPd_regGetRxBuffCb(u, owner_get);
    nhsp::nHSPd_regRxBuffFullCb(u, owner_full);
    nhsp::nHSPd_regFreeTxBuffCb(u, owner_free);
    gOwner = Owner();
    return static_cast<nhsp::HspChannel *>(u);
}

void give(std::vector<int32_t> bits)
{
    for (int32_t b : bits) {
        gOwner.bufs.emplace_back(size_t(b / 8 + 2), 0xAA);
        gOwner.sizes.push_back(b);
    }
}

TEST(NhspFaxmChannel, EcmFramesOnePerBuffer)
{
    nhsp::HspChannel *ch = owned_channel();
    nhsp::QzxFAXM *m = ch->faxm;
    m->rxInit(m->rxContext);
    give({16 * 5, 16 * 66, 16 * 2, 16 * 8});
    // A frame of 5 bytes with status: header, 3 words, status.
    const uint16_t f1[5] = {0x8005, 0x0201, 0x0403, 0x0005, 0x0004};
    EXPECT_EQ(m->rxEcm(m->rxContext, f1, 5, 0), 5);
    // A piece cut at 128 bytes has no status: 65 words, not 66.
    std::vector<uint16_t> f2(65, 0x1111);
    f2[0] = 128;
    f2.push_back(0x8003); // the next frame's header, 3 bytes with status
    f2.push_back(0x0302);
    EXPECT_EQ(m->rxEcm(m->rxContext, f2.data(), int(f2.size()), 0), int(f2.size()));
    ASSERT_EQ(gOwner.full.size(), 2u);
    EXPECT_EQ(gOwner.full[0], std::make_pair(int32_t(80), int32_t(0)));
    EXPECT_EQ(gOwner.full[1], std::make_pair(int32_t(65 * 16), int32_t(1)));
    // The 3-byte frame does not fit its 2-word buffer: refused, its words
    // taken as they come, the buffer kept; the rest arrives continued.
    const uint16_t rest[2] = {0x0001, 0x0004};
    EXPECT_EQ(m->rxEcm(m->rxContext, rest, 2, 1), 2);
    EXPECT_EQ(gOwner.full.size(), 2u);
    // The kept buffer takes the next frame that fits it: two words, no
    // status.
    const uint16_t f3[2] = {0x0002, 0x0201};
    EXPECT_EQ(m->rxEcm(m->rxContext, f3, 2, 0), 2);
    ASSERT_EQ(gOwner.full.size(), 3u);
    EXPECT_EQ(gOwner.full[2], std::make_pair(int32_t(32), int32_t(2)));
    // No buffer at all: nothing taken.
    gOwner.bufs.clear();
    gOwner.sizes.clear();
    gOwner.next = 0;
    EXPECT_EQ(m->rxEcm(m->rxContext, f1, 5, 0), 0);
}

// A buffer that page data has partly filled goes back with what it holds
// before a frame is put in a buffer: the frame never lands past the words
// already written, beyond the buffer's end.
TEST(NhspFaxmChannel, FrameAfterPageDataTakesABufferOfItsOwn)
{
    struct Case {
        const char *name;
        bool v34;
    } cases[] = {{"framed receive", false}, {"V.34 primary channel", true}};
    for (const Case &c : cases) {
        nhsp::HspChannel *ch = owned_channel();
        nhsp::QzxFAXM *m = ch->faxm;
        m->rxInit(m->rxContext);
        give({16 * 4, 16 * 4});
        gOwner.bufs[0].resize(8); // exactly its four words
        const uint16_t page[2] = {7, 8};
        ASSERT_EQ(m->rxData(m->rxContext, page, 2), 2) << c.name; // half of buffer 0
        ASSERT_TRUE(gOwner.full.empty()) << c.name;
        if (!c.v34) {
            // 3 bytes with status: header, two words, status.
            const uint16_t f[4] = {0x8003, 0x0201, 0x0003, 0x0004};
            EXPECT_EQ(m->rxEcm(m->rxContext, f, 4, 0), 4) << c.name;
        } else {
            int32_t bits = 0;
            uint8_t *b = ch->v34->rxEcm(ch->v34->context, &bits);
            EXPECT_EQ(b, gOwner.bufs[1].data()) << c.name;
            EXPECT_EQ(bits, 16 * 4) << c.name;
            ch->v34->rxFull(ch->v34->context, 4);
        }
        EXPECT_EQ(gOwner.full, (std::vector<std::pair<int32_t, int32_t>>{{32, 0}, {64, 1}})) << c.name;
        EXPECT_EQ(gOwner.bufs[0][2], 8) << c.name;
    }
}

// The channel reset ends the call: HDLC words and a V.34 control-channel
// frame that its host never fetched are not handed to the next call.
TEST(NhspFaxmChannel, ResetDropsHdlcDataTheHostNeverFetched)
{
    nhsp::HspChannel *ch = owned_channel();
    for (int i = 0; i < 10; i++)
        ch->faxm->ring[i] = uint16_t(0x100 + i);
    ch->faxm->rWrite = 10;
    ch->v34->controlChannel = 1;
    const uint8_t cc[3] = {0xFF, 0x13, 0x20};
    nhsp::dp_put_hdlc_frame(ch->v34, cc, 3);
    HspCmdRecord reset = record({});
    reset.bundles = 1;
    reset.words = 3;
    const uint16_t normalize[3] = {3, 6, 0};
    memcpy(reset.word, normalize, sizeof normalize);
    ASSERT_EQ(nhsp::nHSPd_issueCmd(ch, &reset), 0);
    uint8_t out[64];
    EXPECT_EQ(nhsp::nHSPd_getHdlcCmdFrame(ch, out, sizeof out), 0) << "V.34 control channel";
    HspCmdRecord task1 = reset;
    task1.words = 4;
    const uint16_t start[4] = {3, 0, 1, 1};
    memcpy(task1.word, start, sizeof start);
    ASSERT_EQ(nhsp::nHSPd_issueCmd(ch, &task1), 0);
    ASSERT_EQ(ch->task, 1);
    EXPECT_EQ(nhsp::nHSPd_getHdlcCmdFrame(ch, out, sizeof out), 0) << "fax modem ring";
}

// A host buffer the channel has given back (an outbound flush, the end of
// the call) is not read again: the V.34 block's next control-channel frame
// comes from the next buffer.
TEST(NhspFaxmChannel, V34FramesNeverComeFromABufferGivenBack)
{
    nhsp::HspChannel *ch = owned_channel();
    nhsp::QzxV34FAXM *v = ch->v34;
    v->controlChannel = 1;
    give({16 * 4, 16 * 2});
    const uint16_t two[4] = {0x0A, 0x8000, 0x0B, 0x8000}; // frames A and B
    memcpy(gOwner.bufs[0].data(), two, sizeof two);
    const uint16_t one[2] = {0x0C, 0x8000}; // frame C
    memcpy(gOwner.bufs[1].data(), one, sizeof one);
    uint8_t *f;
    int len;
    uint8_t flag;
    ASSERT_EQ(nhsp::dp_get_hdlc_frame(v, &f, &len, &flag), 1);
    ASSERT_EQ(len, 1);
    EXPECT_EQ(f[0], 0x0A);
    nhsp::nHSPd_relTxBuff(ch);
    ASSERT_EQ(gOwner.freed.size(), 1u);
    ASSERT_EQ(nhsp::dp_get_hdlc_frame(v, &f, &len, &flag), 1);
    ASSERT_EQ(len, 1);
    EXPECT_EQ(f[0], 0x0C);
}

// A bundle with no values may end a full record: no action reads a value
// past the record's last word (the record below ends its allocation, so a
// read past it is caught).
TEST(NhspFaxmChannel, BundleWithoutValuesAtTheRecordsEndReadsNothingPastIt)
{
    nhsp::HspChannel *ch = owned_channel();
    struct Table {
        uint16_t id, actions;
    } tables[] = {{0, 34}, {1, 18}, {2, 17}, {3, 12}, {6, 5}};
    std::vector<HspCmdRecord> rec(1);
    for (const Table &t : tables) {
        for (uint16_t a = 0; a < t.actions; a++) {
            if (t.id == 3 && a == 11)
                continue; // the capture command opens files
            HspCmdRecord &r = rec[0];
            memset(&r, 0, sizeof r);
            r.bundles = 2;
            r.words = HSP_CMD_WORDS;
            // A filler bundle of 58 values, then the one under test.
            r.word[0] = 0;
            r.word[1] = 5; // an action without a handler
            r.word[2] = HSP_CMD_WORDS - 6;
            r.word[HSP_CMD_WORDS - 3] = t.id;
            r.word[HSP_CMD_WORDS - 2] = a;
            r.word[HSP_CMD_WORDS - 1] = 0;
            nhsp::nHSPd_issueCmd(ch, &r);
        }
    }
}

TEST(NhspFaxmChannel, PageDataWordsAndTheV34Buffers)
{
    nhsp::HspChannel *ch = owned_channel();
    nhsp::QzxFAXM *m = ch->faxm;
    give({16 * 3, 40}); // a 3-word buffer, then one of 2.5 words
    for (int i = 0; i < 3; i++)
        memcpy(gOwner.bufs[0].data() + 2 * i, &i, 2);
    uint16_t w[8] = {};
    EXPECT_EQ(m->txData(m->context, w, 8), 5);
    EXPECT_EQ(w[1], 1);
    ASSERT_EQ(gOwner.freed.size(), 2u);
    EXPECT_EQ(gOwner.freed[0], std::make_pair(int32_t(48), int32_t(0)));
    // Receive page data: words into buffers, handed back when full.
    give({16 * 2});
    const uint16_t in[3] = {7, 8, 9};
    EXPECT_EQ(m->rxData(m->rxContext, in, 3), 2); // no third buffer: overrun
    ASSERT_EQ(gOwner.full.size(), 1u);
    EXPECT_EQ(gOwner.full[0].first, 32);

    // V.34: each frame buffer goes back whole when the next is asked for;
    // with none left, -1 after the last buffer, 0 in an underrun.
    nhsp::QzxV34FAXM *v = ch->v34;
    gOwner = Owner();
    give({80, 160});
    int32_t bytes = 0;
    EXPECT_NE(v->txData(v->context, &bytes), nullptr);
    EXPECT_EQ(bytes, 10);
    EXPECT_NE(v->txData(v->context, &bytes), nullptr);
    EXPECT_EQ(bytes, 20);
    EXPECT_EQ(gOwner.freed, (std::vector<std::pair<int32_t, int32_t>>{{80, 0}}));
    EXPECT_EQ(v->txData(v->context, &bytes), nullptr);
    EXPECT_EQ(bytes, 0);
    gOwner.noneBits = -1;
    EXPECT_EQ(v->txData(v->context, &bytes), nullptr);
    EXPECT_EQ(bytes, -1);
    give({320});
    int32_t bits = 0;
    EXPECT_NE(v->rxEcm(v->context, &bits), nullptr);
    EXPECT_EQ(bits, 320);
    v->rxFull(v->context, 7);
    EXPECT_EQ(gOwner.full.back(), std::make_pair(int32_t(7 * 16), int32_t(2)));
}

} // namespace
