// Error correction mode (T.30 Annex A) of the fax engine. The frame path
// on a channel record of the test's own (the ring of transmit slots and its
// block window, the checks on received frames); both sides of a call
// against a scripted far end on a started board and the manual clock: PPR,
// CTC, EOR, RR and RNR. What the engine hands to the formatter is seen
// through its FF_SendData, wrapped at the link.
#include <cstring>
#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "faxfac.h"
#include "gni_fax.h"
#include "media_svc.h"
#include "pkt.h"
#include "scripted_fax_board.h"
#include "scripted_media.h"
#include "vbclock.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

// ---- the formatter's input, wrapped ---------------------------------------------------------
namespace {
struct Handed {
    int channel;
    intptr_t owner;
    uint32_t bits;
    bool zeros; // every octet 0
};
std::mutex g_lock;
std::vector<Handed> g_handed;
bool g_forward = true;  // on to the real formatter
bool g_swallow = false; // receive frames kept here (the formatter "busy")
bool g_queueFull = false; // the formatter's input queue reads full to the receiver
std::vector<intptr_t> g_swallowed;

std::vector<Handed> handed()
{
    std::lock_guard<std::mutex> l(g_lock);
    return g_handed;
}
} // namespace

extern "C" {
int __real_FF_SendData(int channel, void *data, uint32_t bits, uint32_t callerValue, intptr_t owner, int freeOnReset);
int __real_FF_CheckQFull(int channel, int which);
int __real_FF_ReceiveData(int channel, void *buffer, uint32_t bits, uint32_t callerValue, intptr_t owner,
                          int freeOnReset);

int __wrap_FF_SendData(int channel, void *data, uint32_t bits, uint32_t callerValue, intptr_t owner, int freeOnReset)
{
    FaxChannel *c = faxChannelOf(channel);
    bool rx = !g_forward || (c && (c->callFlags & 2));
    bool keep = false;
    {
        std::lock_guard<std::mutex> l(g_lock);
        if (rx) {
            const uint8_t *p = static_cast<const uint8_t *>(data);
            bool zeros = true;
            for (uint32_t i = 0; i < bits / 8; i++)
                zeros = zeros && p[i] == 0;
            g_handed.push_back({channel, owner, bits, zeros});
        }
        if (rx && g_swallow) {
            g_swallowed.push_back(owner);
            keep = true;
        }
    }
    if (!g_forward || keep)
        return 1;
    return __real_FF_SendData(channel, data, bits, callerValue, owner, freeOnReset);
}
int __wrap_FF_CheckQFull(int channel, int which)
{
    if (!g_forward)
        return 0;
    if (__atomic_load_n(&g_queueFull, __ATOMIC_ACQUIRE) && which == 1)
        return 1;
    return __real_FF_CheckQFull(channel, which);
}
int __wrap_FF_ReceiveData(int channel, void *buffer, uint32_t bits, uint32_t callerValue, intptr_t owner,
                          int freeOnReset)
{
    return g_forward ? __real_FF_ReceiveData(channel, buffer, bits, callerValue, owner, freeOnReset) : 1;
}
} // extern "C"

namespace {

uint16_t u16(const uint8_t *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}

// =============================================================================================
// The frame path on a record of the test's own, its media a list of calls.
// =============================================================================================

struct Sent {
    intptr_t owner;
    uint32_t bits;
    uint32_t last;
    std::vector<uint8_t> octets;
};
std::vector<Sent> g_sent;
int g_finishes = 0;
int g_recvGiven = 0;
intptr_t g_lastGiven = -1; // the buffer the media got last

int m_reset(void *, int, int) { return 0; }
int m_start(void *, void *) { return 0; }
int m_finish(void *, void *)
{
    g_finishes++;
    return 0;
}
int m_send(void *, int, GniDataBuffer *b)
{
    const uint8_t *p = static_cast<const uint8_t *>(b->data);
    g_sent.push_back({b->owner, b->bits, b->endOfStream, std::vector<uint8_t>(p, p + b->bits / 8)});
    return 0;
}
int m_recv(void *, int, GniDataBuffer *b)
{
    g_recvGiven++;
    g_lastGiven = b->owner;
    return 0;
}
int m_config(void *, int, void *) { return 0; }
int m_ctrl(void *, int, void *) { return 0; }
const GniInterface kIface = {m_reset, m_start, m_finish, m_send, m_recv, m_config, m_ctrl, m_ctrl};

const uint32_t kSlots = 320;

struct Path {
    std::unique_ptr<FaxChannel> c{new FaxChannel()};
    std::vector<uint8_t> region = std::vector<uint8_t>(kSlots * 266, 0xEE);
    std::unique_ptr<FaxChannel[]> records{new FaxChannel[2]()};
    int resource = 0;
    Path()
    {
        g_forward = false;
        g_sent.clear();
        g_finishes = 0;
        g_recvGiven = 0;
        if (!faxFac.FAX_ECM_lock) {
            EXPECT_EQ(OSS_CreateCriticalRegion(&faxFac.FAX_ECM_lock), 0);
        }
        faxFac.faxChannelData = records.get(); // record 0 holds the RCP frame
        memset(c.get(), 0, sizeof(FaxChannel));
        EXPECT_EQ(OSS_CreateCriticalRegion(&c->logLock), 0);
        c->channel = 2;
        c->media.iface = &kIface;
        c->media.resource = &resource;
        c->ecmRegion = region.data();
        c->ecmMode = 1;
        c->frameCount = kSlots;
        c->phase = 2;
        faxSetCallFlags(c.get(), 1);
        faxFac.ecmBufSize = kSlots * 266;
        faxInitDataPath(c.get());
        faxStartTxPage(c.get());
    }
    ~Path()
    {
        OSS_DeleteCriticalRegion(&c->logLock);
        faxFac.faxChannelData = nullptr;
    }
    FaxChannel *get() { return c.get(); }

    // The formatter returns slot f filled with bits of data (octet k = f + k).
    void filled(uint32_t f, uint32_t bits, uint8_t mark)
    {
        uint8_t *d = region.data() + size_t(f) * 266 + 6;
        for (uint32_t k = 0; k < (bits + 7) / 8; k++)
            d[k] = uint8_t(f + k);
        uint8_t m[34] = {};
        memcpy(m + 6, &f, 4);
        memcpy(m + 10, &bits, 4);
        m[15] = mark;
        faxProcFFBufXmit(c.get(), m);
    }
};

// The frames (their numbers) and RCPs of the sends, in order: "f0 f1 ... R R R".
std::string sends_text(size_t from = 0)
{
    std::string s;
    for (size_t i = from; i < g_sent.size(); i++) {
        const Sent &x = g_sent[i];
        if (!s.empty())
            s += ' ';
        if (x.owner == 0x7FFF)
            s += x.last ? "R!" : "R";
        else
            s += std::to_string(x.octets.size() > 5 ? x.octets[5] : -1);
    }
    return s;
}

std::string numbers(int from, int to)
{
    std::string s;
    for (int f = from; f <= to; f++)
        s += (s.empty() ? "" : " ") + std::to_string(f);
    return s;
}

// A page that fills 256 frames ends the block on its frame 255: the block
// closes there (three RCPs) with the page's end queued. One octet more makes
// a second block of one frame, and the first block closes without the end.
TEST(FaxEcmFrames, PageSizesAroundABlock)
{
    struct SizeCase {
        const char *what;
        uint32_t octets;
        std::string block1, block2;
        bool endInBlock1;
        uint16_t nextBase; // the ring slot of the next block's frame 0
    };
    const SizeCase cases[] = {
        {"65536 octets: 256 frames", 65536, numbers(0, 255) + " R R R!", "", true, 256},
        {"65537 octets: 256 frames, then 1", 65537, numbers(0, 255) + " R R R!", "0 R R R!", false, 256},
        {"one frame", 100, "0 R R R!", "", true, 1},
    };
    for (const SizeCase &k : cases) {
        SCOPED_TRACE(k.what);
        Path p;
        FaxChannel *c = p.get();
        uint32_t frames = (k.octets + 255) / 256;
        for (uint32_t f = 0; f < frames; f++) {
            bool last = f + 1 == frames;
            uint32_t bits = last ? (k.octets - f * 256) * 8 : 2048;
            p.filled(f, bits, last ? 1 : 0);
        }
        EXPECT_EQ(sends_text(), k.block1);
        EXPECT_EQ(c->framesSent, 256 < frames ? 256 : int(frames));
        EXPECT_EQ((c->callFlags & 0x80) != 0, k.endInBlock1);
        EXPECT_EQ(c->dataState, 5u);
        EXPECT_EQ(g_finishes, 1);
        for (const Sent &x : g_sent)
            if (x.owner != 0x7FFF) {
                EXPECT_EQ(x.bits, 2112u);
                EXPECT_EQ(u16(x.octets.data()), 0x8104);
                EXPECT_EQ(u16(x.octets.data() + 262), 4); // the end word after the data
            }
        // The block confirmed: the window moves on to the rest of the page.
        faxBlockConfirmed(c);
        EXPECT_EQ(c->blockCount, 1);
        EXPECT_EQ(c->blockBase, k.nextBase);
        if (k.block2.empty()) {
            EXPECT_EQ(c->blockLastFrame, -1);
            EXPECT_EQ(c->pageEndSlot, kSlots);
            continue;
        }
        EXPECT_EQ(c->blockLastFrame, 0);
        size_t before = g_sent.size();
        c->nextSendFrame = 0;
        c->framesSent = 0;
        c->dataState = 0;
        c->rcpSent = 0;
        faxDataToModem(c);
        EXPECT_EQ(sends_text(before), k.block2);
        EXPECT_TRUE(c->callFlags & 0x80);
        // The page's last octet, then zeros up to the frame's end.
        const Sent &x = g_sent[before];
        EXPECT_EQ(x.octets[6], uint8_t(256));
        EXPECT_TRUE(std::all_of(x.octets.begin() + 7, x.octets.begin() + 262, [](uint8_t o) { return o == 0; }));
    }
}

// The last frame of an EFF page goes with its own length (header and end
// word right after its data); of any other page padded to the frame size.
TEST(FaxEcmFrames, LastFrameOfAnEffPage)
{
    struct EffCase {
        uint32_t eff;
        uint32_t lastBits;
        uint16_t header;
        uint32_t sentBits;
    };
    const EffCase cases[] = {
        {0x100, 100, 0x8004 + 13, (13 + 8) * 8}, // 100 bits: 13 octets
        {0x100, 2048, 0x8004 + 256, 2112},
        {0, 100, 0x8104, 2112},
    };
    for (const EffCase &k : cases) {
        SCOPED_TRACE(k.lastBits);
        Path p;
        FaxChannel *c = p.get();
        c->start.effPageType = k.eff;
        p.filled(0, 2048, 0);
        p.filled(1, 2048, 0);
        p.filled(2, k.lastBits, 1);
        ASSERT_EQ(sends_text(), "0 1 2 R R R!");
        const Sent &x = g_sent[2];
        EXPECT_EQ(u16(x.octets.data()), k.header);
        EXPECT_EQ(x.bits, k.sentBits);
        uint32_t octets = x.bits / 8 - 8;
        EXPECT_EQ(u16(x.octets.data() + 6 + octets), 4);
        EXPECT_EQ(g_sent[0].bits, 2112u); // the frames before it are whole
    }
}

// A repeat after PPR sends only the frames asked for, then the RCPs.
TEST(FaxEcmFrames, RepeatSendsOnlyTheAskedFrames)
{
    Path p;
    FaxChannel *c = p.get();
    for (uint32_t f = 0; f < 10; f++)
        p.filled(f, 2048, f == 9 ? 1 : 0);
    ASSERT_EQ(sends_text(), numbers(0, 9) + " R R R!");
    size_t before = g_sent.size();
    memset(c->pprMap, 0, sizeof c->pprMap);
    c->pprMap[0] = 0x88; // frames 3 and 7
    c->pprMap[31] = 0x80; // frame 255: past the block, not sent
    c->callFlags |= 0x40;
    c->nextSendFrame = 0;
    c->framesSent = 0;
    c->dataState = 0;
    c->rcpSent = 0;
    faxDataToModem(c);
    EXPECT_EQ(sends_text(before), "3 7 R R R!");
    EXPECT_EQ(c->framesSent, 2);
}

// A received frame is taken only when it is good (status 20, FCD, its whole
// length) and still missing; any other is dropped and its buffer is free
// again at once.
TEST(FaxEcmFrames, ReceivedFramesAreCheckedAndDuplicatesFreed)
{
    struct RxCase {
        const char *what;
        uint8_t fcd;
        uint16_t status;
        int lengthDelta; // octets delivered beyond the slot's
        bool duplicate;
        bool taken;
        uint16_t header = 262; // the first word: the octet count
    };
    const RxCase cases[] = {
        {"a good frame", 0x06, 20, 0, false, true},
        {"the same frame again", 0x06, 20, 0, true, false},
        {"a damaged frame", 0x06, 21, 0, false, false},
        {"a closed frame with a bad check", 0x06, 0x10, 0, false, false},
        {"not an FCD frame", 0x86, 20, 0, false, false},
        {"short of its length", 0x06, 20, -2, false, false},
        // The software modem's framed form: bit 15 of the count says a
        // status word follows, the status is the pump's (4, good check).
        {"a good frame from the software modem", 0x06, 4, 0, false, true, 0x8000 | 262},
        {"a bad check from the software modem", 0x06, 1, 0, false, false, 0x8000 | 262},
        {"a piece cut at the frame size", 0x06, 4, -2, false, false, 262},
    };
    for (const RxCase &k : cases) {
        SCOPED_TRACE(k.what);
        Path p;
        FaxChannel *c = p.get();
        c->phase = 5;
        faxSetCallFlags(c, 2);
        memset(c->freeMap, 0xFF, sizeof c->freeMap);
        memset(c->missingMap, 0xFF, sizeof c->missingMap);
        auto deliver = [&](uint8_t fcd, uint16_t status, int delta, uint16_t n) {
            int b = faxGetFreeECMBuffer(c);
            uint8_t *s = p.region.data() + size_t(b) * 266;
            memcpy(s, &n, 2);
            s[2] = 0xFF;
            s[3] = 0x03;
            s[4] = fcd;
            s[5] = 2;
            memcpy(s + 264, &status, 2);
            uint8_t m[34] = {};
            uint32_t bits = uint32_t(266 + delta) * 8;
            memcpy(m + 6, &b, 4);
            memcpy(m + 10, &bits, 4);
            ZQ_MSG msg;
            memcpy(&msg, m, sizeof m < sizeof msg ? sizeof m : sizeof msg);
            faxFac.common.message = &msg;
            _faxLDI_IB(c);
            faxFac.common.message = nullptr;
            return uint32_t(b);
        };
        uint32_t first = k.duplicate ? deliver(0x06, 20, 0, 262) : 0;
        uint32_t b = deliver(k.fcd, k.status, k.lengthDelta, k.header);
        // A dropped frame's buffer is free again: the lowest free one, it is
        // the one the media gets in its place.
        bool isFree = (c->freeMap[b / 32] >> (31 - b % 32)) & 1;
        bool stillMissing = (c->missingMap[0] >> 2) & 1;
        EXPECT_FALSE(isFree);
        EXPECT_EQ(g_lastGiven == intptr_t(b), !k.taken);
        EXPECT_EQ(stillMissing, !k.taken && !k.duplicate);
        if (k.taken) {
            EXPECT_EQ(c->frameBufferOf[2], b);
        }
        if (k.duplicate) {
            EXPECT_EQ(c->frameBufferOf[2], first); // the first copy is kept
        }
        EXPECT_GE(g_recvGiven, 1); // the media got a buffer in its place
    }
}

// =============================================================================================
// Calls against a scripted far end.
// =============================================================================================

using vbtest::Cat;
using vbtest::FaxAddress;
using vbtest::HostRecord;
using vbtest::kFaxHost;
using vbtest::MediaCall;
using vbtest::ScriptedMedia;
using vbtest::WhiteMhPage;
using Frame = vbtest::FaxFrame;

const int kCh = 2;

// DIS and DCS with ECM (bit 27 in the fourth octet).
Frame dis_ecm(uint8_t modems) { return {FCF_DIS, {0x00, uint8_t(0x02 | modems), 0xF0, 0x04}}; }
const uint8_t kV17 = 0x2C, kV27 = 0x08;
const int k14400 = 0x20, k12000 = 0x28, k9600v29 = 0x04;

// A block the channel sent: its frames' numbers, the RCPs.
struct Block {
    std::vector<int> frames;
    int rcps = 0;
    int modulation = -1;
};
class FarEnd : public vbtest::ScriptedFarEnd {
public:
    explicit FarEnd(ScriptedMedia &m) : ScriptedFarEnd(m, kCh) {}

    // The next frames sent over V.21: FCFs, and the FIF of the last one.
    bool frames(std::vector<uint8_t> *fcfs, std::vector<uint8_t> *fif, uint64_t advanceLimit = 120000)
    {
        std::vector<Frame> sent;
        if (!ScriptedFarEnd::frames(&sent, advanceLimit))
            return false;
        for (const Frame &f : sent) {
            fcfs->push_back(f.fcf);
            *fif = f.fif;
        }
        return true;
    }

    // The start of the high-speed HDLC transmitter, then the sends until
    // it finishes.
    bool block_out(Block *b)
    {
        MediaCall c;
        if (!next(vbtest::IsHdlcTransmitter, &c))
            return false;
        b->modulation = c.req.words[GNI_TX_MODULATION];
        return sends_until(
            [](const MediaCall &x) { return x.op == MediaCall::Finish && x.req.mode == GNI_FAX_FINISH_TRANSMIT; },
            &b->frames, &b->rcps);
    }

    // The high-speed HDLC receiver started: the far end's frames (the
    // numbers named) of the page, then the carrier off.
    bool block_in(const std::vector<std::vector<uint8_t>> &page, const std::vector<int> &send, int modulation = -1)
    {
        MediaCall c;
        if (!next(vbtest::IsHdlcReceiver, &c))
            return false;
        if (modulation >= 0) {
            EXPECT_EQ(c.req.words[GNI_RX_MODULATION], modulation);
        }
        m_.SetHoldData(true);
        ScriptedMedia::PostEvent(kCh, FAX_FACILITY, 11);
        for (int f : send)
            if (!fill_held(vbtest::EcmSlot(f, size_t(f) < page.size() ? page[size_t(f)] : std::vector<uint8_t>()),
                           false))
                return false;
        ScriptedMedia::PostEvent(kCh, FAX_FACILITY, 5);
        return true;
    }

    // The V.21 carrier where the channel waits with its high-speed receiver.
    bool v21() { return event_after(vbtest::IsHdlcReceiver, 8); }

    bool page_start()
    {
        MediaCall c;
        return next(vbtest::IsHdlcTransmitter, &c);
    }
};

void board()
{
    vbtest::StartScriptedFaxBoard();
    g_forward = true;
}

using Call = vbtest::FaxEcmCallStart;

void start_call(const Call &k)
{
    HostRecord() = vbtest::FaxCallRecord();
    vbtest::StartFaxEcmCall(kCh, k);
    EXPECT_TRUE(vbtest::WaitHostEvent(2, 3000));
}

void finish(int code)
{
    vbtest::RunClockUntilTheCallEnds(90);
    EXPECT_EQ(HostRecord().code, code);
}

// One step of a row: the far end acts or checks.
using Act = std::function<bool(FarEnd &)>;

Act sent(std::vector<uint8_t> fcfs, std::vector<uint8_t> fif = {}, int fifMask1 = -1)
{
    return [=](FarEnd &f) {
        std::vector<uint8_t> got, gotFif;
        if (!f.frames(&got, &gotFif))
            return false;
        EXPECT_EQ(got, fcfs);
        if (!fif.empty()) {
            EXPECT_EQ(gotFif, fif);
        }
        if (fifMask1 >= 0) {
            EXPECT_GE(gotFif.size(), 2u);
            if (gotFif.size() >= 2) {
                EXPECT_EQ(gotFif[1] & 0x3C, fifMask1);
            }
        }
        return true;
    };
}
Act reply(std::vector<Frame> fr, int afterMs = 0)
{
    return [=](FarEnd &f) { return f.answer(fr, afterMs); };
}
Act reply1(uint8_t fcf, int afterMs = 0) { return reply({{fcf, {}}}, afterMs); }
Act finish_with(int code)
{
    return [=](FarEnd &) {
        finish(code);
        return true;
    };
}

// The PPR's map of frames.
std::vector<uint8_t> ppr_map(std::initializer_list<int> frames)
{
    std::vector<uint8_t> m(32, 0);
    for (int f : frames)
        m[size_t(f / 8)] |= uint8_t(1u << (f % 8));
    return m;
}
Frame ppr(std::initializer_list<int> frames) { return {FCF_PPR, ppr_map(frames)}; }

void run_row(const Call &k, const std::vector<Act> &acts)
{
    ScriptedMedia &m = ScriptedMedia::Get();
    FarEnd far(m);
    // (The child inherits the results of the rows before it: only its own count.)
    const ::testing::TestResult *result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int before = result->total_part_count();
    auto failed = [&] {
        for (int i = before; i < result->total_part_count(); i++)
            if (result->GetTestPartResult(i).failed())
                return true;
        return false;
    };
    start_call(k);
    for (size_t i = 0; i < acts.size(); i++) {
        if (!acts[i](far)) {
            vbtest::DrainHost();
            ADD_FAILURE() << "step " << i << " did not happen (code " << HostRecord().code << ")"
                          << HostRecord().diagnostics;
            return;
        }
        if (failed()) {
            vbtest::DrainHost();
            ADD_FAILURE() << "at step " << i << " (code " << HostRecord().code << ")" << HostRecord().diagnostics;
            return;
        }
    }
}

// ---- sending ---------------------------------------------------------------------------------

const int kLines = 1500; // white MH lines: about 22 frames of 256 octets

struct SendState {
    int frames = 0; // of the first block
};

// The sender's start: DIS with ECM, DCS, TCF, CFR, then the host's page
// and the block it makes (every frame in order, three RCPs).
std::vector<Act> to_first_block(SendState *st, uint8_t modems = kV17, int speed = k14400, bool lastPage = true)
{
    return {
        reply({dis_ecm(modems)}),
        sent({FCF_TSI, FCF_DCS}, {}, speed),
        [](FarEnd &f) { return f.tcf(); },
        reply1(FCF_CFR),
        [=](FarEnd &f) {
            if (!f.page_start())
                return false;
            f.back();
            EXPECT_EQ(vbtest::PutFaxPage(kCh, WhiteMhPage(kLines, false)), 0);
            EXPECT_EQ(vbtest::PutCommand(FaxAddress(kCh), kFaxHost, 10, 3,
                                         [&](uint8_t *p) { PB_AddTag(p, 29, 0x20, 0, lastPage ? 1 : 0); }),
                      0);
            Block b;
            if (!f.block_out(&b))
                return false;
            st->frames = int(b.frames.size());
            EXPECT_GE(st->frames, 8);
            std::vector<int> all;
            for (int i = 0; i < st->frames; i++)
                all.push_back(i);
            EXPECT_EQ(b.frames, all);
            EXPECT_EQ(b.rcps, 3);
            return true;
        },
    };
}

Act block_out(std::vector<int> frames, int modulation = -1)
{
    return [=](FarEnd &f) {
        Block b;
        if (!f.block_out(&b))
            return false;
        EXPECT_EQ(b.frames, frames);
        EXPECT_EQ(b.rcps, 3);
        if (modulation >= 0) {
            EXPECT_EQ(b.modulation, modulation);
        }
        return true;
    };
}

// The PPS the channel sends: post-message command, page, block, frames - 1.
Act pps(const SendState *st, uint8_t fcf2, int page = 0, int block = 0)
{
    return [=](FarEnd &f) {
        return sent({FCF_PPS}, {fcf2, uint8_t(page), uint8_t(block), uint8_t(st->frames - 1)})(f);
    };
}

// The host's last page: its lines and its XMIT_EOP (the last page), at once.
Act last_page_from_host()
{
    return [](FarEnd &) {
        EXPECT_EQ(vbtest::PutFaxPage(kCh, WhiteMhPage(kLines, false)), 0);
        return vbtest::PutCommand(FaxAddress(kCh), kFaxHost, 10, 3,
                                  [&](uint8_t *p) { PB_AddTag(p, 29, 0x20, 0, 1); }) == 0;
    };
}

// The second page's block, as many frames as the first's (the same page).
Act second_page_block(const SendState *st)
{
    return [st](FarEnd &f) {
        Block b;
        if (!f.block_out(&b))
            return false;
        EXPECT_EQ(int(b.frames.size()), st->frames);
        return true;
    };
}

struct SendRow {
    const char *what;
    Call call;
    std::function<std::vector<Act>(SendState *)> script;
};

TEST(FaxEcmSender, BlocksAgainstAScriptedReceiver)
{
    const SendRow rows[] = {
        {"MCF to the first PPS", {},
         [](SendState *st) {
             return Cat({to_first_block(st), {pps(st, 0x2F), reply1(FCF_MCF), sent({FCF_DCN}),
                                              finish_with(HNG_NORMAL_XMIT)}});
         }},
        {"PPR for frames 3 and 7: only they again, the same PPS, MCF", {},
         [](SendState *st) {
             return Cat({to_first_block(st),
                         {pps(st, 0x2F), reply({ppr({3, 7})}), block_out({3, 7}), pps(st, 0x2F), reply1(FCF_MCF),
                          sent({FCF_DCN}), finish_with(HNG_NORMAL_XMIT)}});
         }},
        {"the fourth PPR at 14400: CTC with V.17 12000, CTR, only the asked frames", {},
         [](SendState *st) {
             return Cat({to_first_block(st),
                         {pps(st, 0x2F), reply({ppr({1, 2})}), block_out({1, 2}, 8), pps(st, 0x2F),
                          reply({ppr({2})}), block_out({2}), pps(st, 0x2F), reply({ppr({2})}), block_out({2}),
                          pps(st, 0x2F), reply({ppr({2, 5})}), sent({FCF_CTC}, {}, k12000), reply1(FCF_CTR),
                          block_out({2, 5}, 7), pps(st, 0x2F), reply1(FCF_MCF), sent({FCF_DCN}),
                          finish_with(HNG_NORMAL_XMIT)}});
         }},
        {"the fourth PPR at the lowest speed: EOR, ERR closes the page", {0, 16},
         [](SendState *st) {
             std::vector<Act> a = to_first_block(st, kV27, 0x00);
             for (int i = 0; i < 3; i++) {
                 a.push_back(pps(st, 0x2F));
                 a.push_back(reply({ppr({4})}));
                 a.push_back(block_out({4}, 1));
             }
             return Cat({a, {pps(st, 0x2F), reply({ppr({4})}), sent({FCF_EOR}, {0x2F}), reply1(FCF_ERR),
                             sent({FCF_DCN}), finish_with(HNG_XMITD_ERRRES_EOREOP)}});
         }},
        {"RNR, RR, RNR, RR, MCF", {},
         [](SendState *st) {
             return Cat({to_first_block(st), {pps(st, 0x2F), reply1(FCF_RNR), sent({FCF_RR}), reply1(FCF_RNR),
                                              sent({FCF_RR}), reply1(FCF_MCF), sent({FCF_DCN}),
                                              finish_with(HNG_NORMAL_XMIT)}});
         }},
        {"RNR until T5 (60 s)", {},
         [](SendState *st) {
             // Each RR answered RNR 2 s later (within T4): 29 of them fit
             // into T5 (its expiry may be taken after the answer that
             // crosses it).
             Act rrs = [](FarEnd &f) {
                 for (int i = 0; i < 45; i++) {
                     // (The clock moves only by the answers' 2 s.)
                     std::vector<uint8_t> got, fif;
                     if (!f.frames(&got, &fif, 0))
                         return false;
                     if (got == std::vector<uint8_t>{FCF_DCN}) {
                         EXPECT_GE(i, 29);
                         EXPECT_LE(i, 35);
                         return true;
                     }
                     EXPECT_EQ(got, std::vector<uint8_t>{FCF_RR});
                     if (!f.answer({{FCF_RNR, {}}}, 2000))
                         return false;
                 }
                 ADD_FAILURE() << "RR went on past T5";
                 return false;
             };
             return Cat({to_first_block(st), {pps(st, 0x2F), reply1(FCF_RNR, 2000), rrs,
                                              finish_with(HNG_XMITD_T5TO_RR)}});
         }},
        {"RR unanswered three times", {},
         [](SendState *st) {
             return Cat({to_first_block(st), {pps(st, 0x2F), reply1(FCF_RNR), sent({FCF_RR}), sent({FCF_RR}),
                                              sent({FCF_RR}), sent({FCF_DCN}), finish_with(HNG_XMITD_RR_NORES)}});
         }},
        {"PPS-EOP unanswered three times", {},
         [](SendState *st) {
             return Cat({to_first_block(st), {pps(st, 0x2F), pps(st, 0x2F), pps(st, 0x2F), sent({FCF_DCN}),
                                              finish_with(HNG_XMITD_PPSEOP_NORES)}});
         }},
        {"two pages: PPS-MPS, MCF, the second page's block counted from 0", {},
         [](SendState *st) {
             return Cat({to_first_block(st, kV17, k14400, false),
                         {pps(st, 0x4F), reply1(FCF_MCF), last_page_from_host(), second_page_block(st),
                          pps(st, 0x2F, 1, 0), reply1(FCF_MCF), sent({FCF_DCN}), finish_with(HNG_NORMAL_XMIT)}});
         }},
        {"two pages, the second handed over whole before the first's PPS: PPS-MPS all the same", {},
         [](SendState *st) {
             return Cat({to_first_block(st, kV17, k14400, false),
                         {last_page_from_host(), pps(st, 0x4F), reply1(FCF_MCF), second_page_block(st),
                          pps(st, 0x2F, 1, 0), reply1(FCF_MCF), sent({FCF_DCN}), finish_with(HNG_NORMAL_XMIT)}});
         }},
    };
    for (const SendRow &row : rows) {
        SCOPED_TRACE(row.what);
        vbtest::RunFaxRow([&] {
            board();
            SendState st;
            run_row(row.call, row.script(&st));
        });
    }
}

// ---- receiving -------------------------------------------------------------------------------

const Frame kDcsEcm = {FCF_DCS, {0x00, 0x02 | 0x04, 0xF0, 0x04}}; // V.29 9600, normal, ECM, 256-octet frames

std::vector<Act> to_cfr()
{
    return {sent({FCF_CSI, FCF_DIS}), reply({{FCF_TSI, {'9'}}, kDcsEcm}), [](FarEnd &f) { return f.send_tcf(); },
            sent({FCF_CFR})};
}

Act block_in(const std::vector<std::vector<uint8_t>> *page, std::vector<int> send)
{
    return [=](FarEnd &f) { return f.block_in(*page, send); };
}
Act v21()
{
    return [](FarEnd &f) { return f.v21(); };
}
Frame pps_frame(uint8_t fcf2, int frames, int page = 0, int block = 0)
{
    return {FCF_PPS, {fcf2, uint8_t(page), uint8_t(block), uint8_t(frames - 1)}};
}

std::vector<int> range(int from, int to)
{
    std::vector<int> v;
    for (int i = from; i <= to; i++)
        v.push_back(i);
    return v;
}
std::vector<int> without(std::vector<int> v, std::initializer_list<int> drop)
{
    for (int d : drop)
        v.erase(std::remove(v.begin(), v.end(), d), v.end());
    return v;
}

// The frames the formatter got (the frame numbers of their tags), and
// whether each was all zeros.
std::vector<int> frames_handed(std::vector<bool> *zeros = nullptr)
{
    std::vector<int> f;
    for (const Handed &h : handed()) {
        if (h.channel != kCh)
            continue;
        f.push_back(int(uint32_t(h.owner) >> 16));
        if (zeros)
            zeros->push_back(h.zeros);
    }
    return f;
}

struct RecvRow {
    const char *what;
    std::function<std::vector<Act>(const std::vector<std::vector<uint8_t>> *)> script;
    std::vector<int> handed; // the frames the formatter got, in order (empty: unchecked)
    int zeroFrame;           // the frame handed as zeros (-1 none)
    int lines;               // the page's lines (-1 unchecked)
};

TEST(FaxEcmReceiver, BlocksFromAScriptedSender)
{
    const int kPageLines = 700; // 10 frames of 256 octets
    std::vector<uint8_t> page = WhiteMhPage(kPageLines, true);
    const std::vector<std::vector<uint8_t>> frames = vbtest::EcmFrames(page);
    ASSERT_EQ(frames.size(), 10u);
    const int n = 10;
    // The same page in two blocks of five frames.
    static std::vector<std::vector<uint8_t>> firstHalf, secondHalf;
    firstHalf.assign(frames.begin(), frames.begin() + 5);
    secondHalf.assign(frames.begin() + 5, frames.end());
    const RecvRow rows[] = {
        {"a page in two blocks (PPS-NULL, then PPS-MPS), a second page: the counters follow",
         [&](const std::vector<std::vector<uint8_t>> *p) {
             return Cat({to_cfr(), {block_in(&firstHalf, range(0, 4)), reply({pps_frame(0x00, 5)}), sent({FCF_MCF}),
                                    block_in(&secondHalf, range(0, 4)), reply({pps_frame(0x4F, 5, 0, 1)}),
                                    sent({FCF_MCF}), block_in(p, range(0, 9)), reply({pps_frame(0x2F, n, 1, 0)}),
                                    sent({FCF_MCF}), reply1(FCF_DCN), finish_with(HNG_NORMAL_RCV)}});
         },
         Cat({range(0, 4), range(0, 4), range(0, 9)}), -1, kPageLines},
        {"a whole block, PPS-EOP: MCF",
         [&](const std::vector<std::vector<uint8_t>> *p) {
             return Cat({to_cfr(), {block_in(p, range(0, 9)), reply({pps_frame(0x2F, n)}), sent({FCF_MCF}),
                                    reply1(FCF_DCN), finish_with(HNG_NORMAL_RCV)}});
         },
         range(0, 9), -1, kPageLines},
        {"frames 3 and 7 missing: PPR for them, the resend, MCF",
         [&](const std::vector<std::vector<uint8_t>> *p) {
             return Cat({to_cfr(), {block_in(p, without(range(0, 9), {3, 7})), reply({pps_frame(0x2F, n)}),
                                    sent({FCF_PPR}, ppr_map({3, 7})), block_in(p, {3, 7}),
                                    reply({pps_frame(0x2F, n)}), sent({FCF_MCF}), reply1(FCF_DCN),
                                    finish_with(HNG_NORMAL_RCV)}});
         },
         range(0, 9), -1, kPageLines},
        {"a frame twice: the copy dropped",
         [&](const std::vector<std::vector<uint8_t>> *p) {
             return Cat({to_cfr(), {block_in(p, {0, 1, 2, 2, 3, 4, 5, 6, 7, 8, 9}), reply({pps_frame(0x2F, n)}),
                                    sent({FCF_MCF}), reply1(FCF_DCN), finish_with(HNG_NORMAL_RCV)}});
         },
         range(0, 9), -1, kPageLines},
        {"the PPS repeated (the MCF lost): MCF again",
         [&](const std::vector<std::vector<uint8_t>> *p) {
             return Cat({to_cfr(), {block_in(p, range(0, 9)), reply({pps_frame(0x2F, n)}), sent({FCF_MCF}),
                                    reply({pps_frame(0x2F, n)}), sent({FCF_MCF}), reply1(FCF_DCN),
                                    finish_with(HNG_NORMAL_RCV)}});
         },
         range(0, 9), -1, kPageLines},
        {"the PPS repeated after a PPR: the PPR again",
         [&](const std::vector<std::vector<uint8_t>> *p) {
             return Cat({to_cfr(), {block_in(p, without(range(0, 9), {6})), reply({pps_frame(0x2F, n)}),
                                    sent({FCF_PPR}, ppr_map({6})), v21(), reply({pps_frame(0x2F, n)}),
                                    sent({FCF_PPR}, ppr_map({6})), block_in(p, {6}), reply({pps_frame(0x2F, n)}),
                                    sent({FCF_MCF}), reply1(FCF_DCN), finish_with(HNG_NORMAL_RCV)}});
         },
         range(0, 9), -1, kPageLines},
        {"CTC after PPRs: CTR, the frames at the new speed",
         [&](const std::vector<std::vector<uint8_t>> *p) {
             return Cat({to_cfr(), {block_in(p, without(range(0, 9), {4})), reply({pps_frame(0x2F, n)}),
                                    sent({FCF_PPR}, ppr_map({4})), v21(), reply({{FCF_CTC, {0x00, 0x08}}}),
                                    sent({FCF_CTR}),
                                    // The receiver for the resent frames at V.27 ter 4800.
                                    [p](FarEnd &f) { return f.block_in(*p, {4}, 2); },
                                    reply({pps_frame(0x2F, n)}), sent({FCF_MCF}), reply1(FCF_DCN),
                                    finish_with(HNG_NORMAL_RCV)}});
         },
         range(0, 9), -1, kPageLines},
        {"EOR with frame 5 of 10 missing: 0 to 4 and a frame of zeros, 6 to 9 dropped, ERR",
         [&](const std::vector<std::vector<uint8_t>> *p) {
             return Cat({to_cfr(), {block_in(p, without(range(0, 9), {5})), reply({pps_frame(0x2F, n)}),
                                    sent({FCF_PPR}, ppr_map({5})), v21(), reply({{FCF_EOR, {0x2F}}}),
                                    sent({FCF_ERR}), reply1(FCF_DCN), finish_with(HNG_RCVD_EOR)}});
         },
         range(0, 5), 5, -1},
        {"EOR once the resend made the block whole: the whole block, no frame of zeros, ERR",
         [&](const std::vector<std::vector<uint8_t>> *p) {
             // The formatter takes nothing before the EOR: what it gets is what EOR kept.
             Act full = [](FarEnd &) {
                 __atomic_store_n(&g_queueFull, true, __ATOMIC_RELEASE);
                 return true;
             };
             Act eor = [](FarEnd &f) {
                 return f.answer({{FCF_EOR, {0x2F}}}, 0,
                                 [] { __atomic_store_n(&g_queueFull, false, __ATOMIC_RELEASE); });
             };
             return Cat({to_cfr(), {full, block_in(p, without(range(0, 9), {5})), reply({pps_frame(0x2F, n)}),
                                    sent({FCF_PPR}, ppr_map({5})), block_in(p, {5}), eor,
                                    sent({FCF_ERR}), reply1(FCF_DCN), finish_with(HNG_RCVD_EOR)}});
         },
         range(0, 9), -1, kPageLines},
        {"a PPS of another page: the call ends",
         [&](const std::vector<std::vector<uint8_t>> *p) {
             return Cat({to_cfr(), {block_in(p, range(0, 9)), reply({pps_frame(0x2F, n, 1)}),
                                    finish_with(HNG_RCVD_PGCT_ERR)}});
         },
         {}, -1, -1},
        {"a PPS of a block ahead: the call ends",
         [&](const std::vector<std::vector<uint8_t>> *p) {
             return Cat({to_cfr(), {block_in(p, range(0, 9)), reply({pps_frame(0x2F, n, 0, 2)}),
                                    finish_with(HNG_RCVD_BLKCT_ERR)}});
         },
         {}, -1, -1},
        {"an EOR with no post-message command the receiver knows: the call ends",
         [&](const std::vector<std::vector<uint8_t>> *p) {
             return Cat({to_cfr(), {block_in(p, range(0, 9)), reply({{FCF_EOR, {0x77}}}),
                                    finish_with(HNG_RCVD_COMREC_ERR)}});
         },
         {}, -1, -1},
    };
    for (const RecvRow &row : rows) {
        SCOPED_TRACE(row.what);
        vbtest::RunFaxRow([&] {
            board();
            run_row(Call{true}, row.script(&frames));
            std::vector<bool> zeros;
            std::vector<int> got = frames_handed(&zeros);
            if (!row.handed.empty()) {
                EXPECT_EQ(got, row.handed);
            }
            for (size_t i = 0; i < got.size() && i < zeros.size(); i++) {
                EXPECT_EQ(bool(zeros[i]), got[i] == row.zeroFrame) << "frame " << got[i];
            }
            if (row.lines >= 0) {
                EXPECT_EQ(HostRecord().pageLines, row.lines);
            }
        });
    }
}

// A block that never gets its frames: the same PPS again and again, each
// answered by PPR, 29 of them; the 30th ends the call.
TEST(FaxEcmReceiver, AtMost29PprsForOneBlock)
{
    vbtest::RunFaxRow([] {
        board();
        std::vector<uint8_t> page = WhiteMhPage(700, true);
        const std::vector<std::vector<uint8_t>> frames = vbtest::EcmFrames(page);
        std::vector<Act> a = Cat({to_cfr(), {block_in(&frames, without(range(0, 9), {2})),
                                             reply({pps_frame(0x2F, 10)}), sent({FCF_PPR}, ppr_map({2}))}});
        for (int i = 2; i <= 29; i++) {
            a.push_back(v21());
            a.push_back(reply({pps_frame(0x2F, 10)}));
            a.push_back(sent({FCF_PPR}, ppr_map({2})));
        }
        a.push_back(v21());
        a.push_back(reply({pps_frame(0x2F, 10)}));
        a.push_back(sent({FCF_DCN}));
        a.push_back(finish_with(HNG_ABORT));
        run_row(Call{true}, a);
    });
}

// The formatter does not take the block's frames: RNR each second, the
// sender's RR answered with RNR again, 30 times, then the call ends; or
// the formatter gets to them after three and the block is answered MCF.
TEST(FaxEcmReceiver, RnrWhileTheFormatterIsBusy)
{
    struct RnrRow {
        const char *what;
        int rnrs;     // RNRs before the formatter is done (-1: never)
        int code;
    };
    const RnrRow rows[] = {
        {"busy throughout: 30 RNRs, then the call ends", -1, HNG_RCVD_RNRTO},
        {"done after three RNRs: MCF", 3, HNG_RCVD_DCN_COMREC},
    };
    for (const RnrRow &row : rows) {
        SCOPED_TRACE(row.what);
        vbtest::RunFaxRow([&] {
            board();
            g_swallow = true;
            std::vector<uint8_t> page = WhiteMhPage(700, true);
            const std::vector<std::vector<uint8_t>> frames = vbtest::EcmFrames(page);
            // An inner block (no post-message command): the page's end is not awaited.
            std::vector<Act> a = Cat({to_cfr(), {block_in(&frames, range(0, 9)), reply({pps_frame(0x00, 10)})}});
            int rnrs = row.rnrs < 0 ? 30 : row.rnrs;
            for (int i = 0; i < rnrs; i++) {
                a.push_back(sent({FCF_RNR}));
                a.push_back(reply1(FCF_RR));
            }
            if (row.rnrs < 0) {
                a.push_back(sent({FCF_DCN}));
            } else {
                // The formatter takes the frames before the next RR comes.
                a.back() = [](FarEnd &f) {
                    std::vector<intptr_t> kept;
                    {
                        std::lock_guard<std::mutex> l(g_lock);
                        kept = g_swallowed;
                        g_swallowed.clear();
                        g_swallow = false;
                    }
                    for (intptr_t o : kept)
                        FAX_ReleaseInputDataCb(kCh, o, 0);
                    return reply1(FCF_RR)(f);
                };
                a.push_back(sent({FCF_MCF}));
                a.push_back(reply1(FCF_DCN));
            }
            a.push_back(finish_with(row.code));
            run_row(Call{true}, a);
        });
    }
}

} // namespace
