// V.34 half-duplex fax (T.30 Annex F) on a scripted V.34 modem: a started
// board on the manual clock whose media answers with the V.34 control
// events a modem would raise (V.8 results, the phases of the answerer, the
// control and primary channels coming up and going off). The software
// modem has no V.34; the board's query is turned on for these calls.
// Each row follows the channel's states and the V.34 starts it asks of the
// media, and ends with the call's termination code.
#include <cstring>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_settle.h"
#include "faxfac.h"
#include "gni_fax.h"
#include "pkt.h"
#include "scripted_fax_board.h"
#include "scripted_media.h"
#include "vbclock.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {
const int kCh = 2;
std::mutex g_stateLock;
std::vector<uint32_t> g_states; // the channel's states in the order entered
} // namespace

// Every state change of the channel, seen at the link.
extern "C" {
void __real_faxChangeState(uint32_t state, FaxChannel *c);
void __wrap_faxChangeState(uint32_t state, FaxChannel *c)
{
    if (c && c->channel == kCh) {
        std::lock_guard<std::mutex> l(g_stateLock);
        g_states.push_back(state);
    }
    __real_faxChangeState(state, c);
}
} // extern "C"

namespace {

using vbtest::FaxAddress;
using vbtest::HostRecord;
using vbtest::kFaxHost;
using vbtest::MediaCall;
using vbtest::ScriptedMedia;
using vbtest::WhiteMhPage;
using Frame = vbtest::FaxFrame;

std::vector<uint32_t> states()
{
    std::lock_guard<std::mutex> l(g_stateLock);
    return g_states;
}
uint32_t state_now() { return __atomic_load_n(&faxChannelOf(kCh)->state, __ATOMIC_ACQUIRE); }

// DIS with ECM (bit 27), V.17 and V.27 ter/V.29 (bits 11-14); V.8 (bit 6) when asked.
Frame dis_ecm(bool v8 = false) { return {FCF_DIS, {uint8_t(v8 ? 0x20 : 0x00), 0x02 | 0x2C, 0xF0, 0x04}}; }
const Frame kDcsEcm = {FCF_DCS, {0x00, 0x02 | 0x04, 0xF0, 0x04}};   // ECM, 256-octet frames
const Frame kDcsNoEcm = {FCF_DCS, {0x00, 0x02 | 0x04, 0x70}};      // without ECM
Frame pps_frame(uint8_t fcf2, int frames) { return {FCF_PPS, {fcf2, 0, 0, uint8_t(frames - 1)}}; }

// V.34 control sub-codes.
enum : uint16_t {
    CONTROL_A = 0x0D, CONTROL_B = 0x0E, STARTUP_END = 0x14, MODE_OFF = 0x22, PRIMARY_END = 0x25, FALLBACK = 0x2E,
    STATUS = 0x40, STARTUP = 0x41,
};
const uint16_t kNegative = 0xFFFF; // a second data word below 0

// A V.34 start record's values, read out of the packed record.
struct V34Start {
    uint16_t answering = 0, interpolator = 0, controlDelay = 0, primary = 0;
    uint32_t channel = 0, rateMask = 0, word252 = 0, options = 0, word01000000 = 0, word005233B0 = 0;
};

// The scripted V.34 modem and the remote behind it.
// The scripted V.34 modem and the remote behind it. The far end waits for
// the channel's calls without moving the clock: the tests move it.
class FarEnd : public vbtest::ScriptedFarEnd {
public:
    explicit FarEnd(ScriptedMedia &m) : ScriptedFarEnd(m, kCh, 0, 10000) {}

    // A V.34 control event (media event 0x40) with its data words.
    static void v34(uint16_t sub, uint16_t first = 0, uint16_t second = 0)
    {
        ScriptedMedia::PostEvent(kCh, FAX_FACILITY, 0x40, {0, sub, 0, first, second});
    }
    static void event(int code) { ScriptedMedia::PostEvent(kCh, FAX_FACILITY, code); }

    // Until pred holds; the line's time runs meanwhile, 10 ms for every
    // 2 ms of real time without it, each step once the board has taken the
    // last (a loaded machine must not see the time run ahead of the call).
    static bool until(const std::function<bool()> &pred, uint32_t maxMs)
    {
        for (uint32_t ms = 0, spins = 0; ms <= maxMs; spins++) {
            vbtest::DrainHost();
            if (pred())
                return true;
            usleep(1000);
            if (spins % 2 == 1) {
                vbtest::SettleBoard(std::chrono::milliseconds(200));
                vbclock_manual_advance(10);
                ms += 10;
            }
        }
        return false;
    }
    // Until the channel is in state s.
    bool in_state(uint32_t s, uint32_t maxMs = 40000)
    {
        if (until([s] { return state_now() == s; }, maxMs))
            return true;
        ADD_FAILURE() << "state " << s << " never came (now " << state_now() << ")";
        return false;
    }

    // The next V.34 start the channel asks of the media.
    bool v34_start(V34Start *out)
    {
        MediaCall c;
        if (!next([](const MediaCall &x) { return x.op == MediaCall::Start && x.req.mode == GNI_FAX_V34_START; }, &c))
            return false;
        const GniFaxV34Start &r = c.v34;
        out->answering = r.answering;
        out->interpolator = r.interpolator;
        out->controlDelay = r.controlDelay;
        out->primary = r.primary;
        out->channel = r.channel;
        out->rateMask = r.rateMask;
        out->word252 = r.word252;
        out->options = r.options;
        out->word01000000 = r.word01000000;
        out->word005233B0 = r.word005233B0;
        return true;
    }


    // The next frames the channel sends (their FCFs), and the FIF of the
    // last; on the V.34 control channel the transmitter's end (its CTS off)
    // follows, which the modem answers with event 3.
    bool frames(std::vector<uint8_t> *fcfs, std::vector<uint8_t> *fif = nullptr)
    {
        std::vector<Frame> sent;
        if (!ScriptedFarEnd::frames(&sent))
            return false;
        for (const Frame &f : sent) {
            fcfs->push_back(f.fcf);
            if (fif)
                *fif = f.fif;
        }
        MediaCall c;
        return next(
            [](const MediaCall &x) {
                return (x.op == MediaCall::Start && x.req.mode == GNI_FAX_V34_CTS) ||
                       (x.op == MediaCall::Finish && x.req.mode == GNI_FAX_FINISH_TRANSMIT);
            },
            &c);
    }

    // The remote's frames (the V.34 modem has no V.21 receiver to wait
    // for) once the board has taken what it had, its transmitter's end
    // among them, as on the line: flags, each frame, the carrier's end.
    void answer(const std::vector<Frame> &frames)
    {
        vbtest::SettleBoard(std::chrono::milliseconds(1000));
        post_frames(frames);
    }

    // The sends of an ECM block on the primary channel, to its end (the
    // control channel's CTS): the frame numbers and the RCPs.
    bool block_out(std::vector<int> *numbers, int *rcps)
    {
        return sends_until([](const MediaCall &x) { return x.op == MediaCall::Start && x.req.mode == GNI_FAX_V34_CTS; },
                           numbers, rcps);
    }

    // The remote's ECM frames into the buffers the channel gave the media.
    bool block_in(const std::vector<uint8_t> &page, int frames)
    {
        const std::vector<std::vector<uint8_t>> cut = vbtest::EcmFrames(page);
        for (int f = 0; f < frames; f++)
            if (!fill_held(vbtest::EcmSlot(f, size_t(f) < cut.size() ? cut[size_t(f)] : std::vector<uint8_t>()), false,
                           false))
                return false;
        return true;
    }
};

void board()
{
    ScriptedMedia &m = ScriptedMedia::Get();
    m.SetHoldData(true);
    // The V.34 modem's transmitter is done once its CTS goes off.
    m.SetHook([](const MediaCall &x) {
        if (x.op == MediaCall::Start && x.req.mode == GNI_FAX_V34_CTS)
            ScriptedMedia::PostEvent(x.channel, FAX_FACILITY, 3);
    });
    vbtest::StartScriptedFaxBoard();
    faxFac.v34Supported = 1;
}

using Call = vbtest::FaxEcmCallStart;

void start_call(Call k)
{
    HostRecord() = vbtest::FaxCallRecord();
    {
        std::lock_guard<std::mutex> l(g_stateLock);
        g_states.clear();
    }
    if (k.ci < 0)
        k.ci = 0; // V34_CI_ENABLE is set on every call
    vbtest::StartFaxEcmCall(kCh, k);
}

// The clock runs until the call has ended with a code.
void finish(int code)
{
    // (Each second of the line waits until the tasks have taken the last:
    // a loaded machine must not see the time run ahead of the call.)
    auto ended = [] {
        vbtest::DrainHost();
        return HostRecord().code >= 0;
    };
    for (int k = 0; k < 90 && !vbtest::WaitFor(ended, 50); k++) {
        vbtest::SettleBoard(std::chrono::milliseconds(200));
        vbclock_manual_advance(1000);
    }
    vbtest::WaitFor(ended, 5000);
    EXPECT_EQ(HostRecord().code, code) << HostRecord().diagnostics << HostRecord().errors;
}

bool sent(FarEnd &f, std::vector<uint8_t> want, std::vector<uint8_t> *fif = nullptr)
{
    std::vector<uint8_t> fcfs;
    if (!f.frames(&fcfs, fif)) {
        ADD_FAILURE() << "no frames sent";
        return false;
    }
    EXPECT_EQ(fcfs, want);
    return fcfs == want;
}

// States in order: each of want appears, in this order, among the states
// entered.
::testing::AssertionResult went_through(const std::vector<uint32_t> &want)
{
    std::vector<uint32_t> all = states();
    size_t at = 0;
    for (uint32_t s : all)
        if (at < want.size() && s == want[at])
            at++;
    if (at == want.size())
        return ::testing::AssertionSuccess();
    std::string seen;
    for (uint32_t s : all)
        seen += std::to_string(s) + " ";
    return ::testing::AssertionFailure() << "state " << want[at] << " missing in order; seen: " << seen;
}

// The primary channel's V.34 start (the page's channel): its channel and
// options, and the side's role (answering and primary: 0 caller, 1 answerer).
void primary_start(FarEnd &f, uint16_t role)
{
    V34Start primary;
    ASSERT_TRUE(f.v34_start(&primary));
    EXPECT_EQ(primary.channel, 0x8000u);
    EXPECT_EQ(primary.options, 0xFFFF18B0u);
    EXPECT_EQ(primary.answering, role);
    EXPECT_EQ(primary.primary, role);
}

// ---- the caller ------------------------------------------------------------------------------

// The caller's V.8 start-up, up to its control channel (state 73).
bool caller_startup(FarEnd &f, V34Start *first)
{
    if (!f.v34_start(first) || !f.in_state(68))
        return false;
    FarEnd::v34(STARTUP, 30);
    FarEnd::v34(STARTUP, 31, kNegative);
    return f.in_state(73);
}

// The caller's page: DIS, DCS, CFR, the block on the primary channel,
// PPS-EOP on the control channel, MCF, DCN. controlFirst: the control
// channel's mode event that comes first after the block (A: transmit).
void caller_page(FarEnd &f, uint16_t controlFirst)
{
    FarEnd::v34(CONTROL_A);
    ASSERT_TRUE(f.in_state(32));
    f.answer({{FCF_CSI, {'5'}}, dis_ecm()});
    ASSERT_TRUE(sent(f, {FCF_TSI, FCF_DCS}));
    ASSERT_TRUE(f.in_state(36));
    f.answer({{FCF_CFR, {}}});
    // The control channel off, the primary channel on.
    ASSERT_TRUE(f.in_state(69));
    FarEnd::v34(MODE_OFF);
    ASSERT_NO_FATAL_FAILURE(primary_start(f, 0));
    ASSERT_TRUE(f.in_state(70));
    FarEnd::v34(CONTROL_B);
    ASSERT_TRUE(f.in_state(41));
    EXPECT_EQ(vbtest::PutFaxPage(kCh, WhiteMhPage(700, false)), 0);
    EXPECT_EQ(vbtest::PutCommand(FaxAddress(kCh), kFaxHost, 10, 3, [](uint8_t *p) { PB_AddTag(p, 29, 0x20, 0, 1); }),
              0);
    std::vector<int> numbers;
    int rcps = 0;
    ASSERT_TRUE(f.block_out(&numbers, &rcps));
    ASSERT_GE(numbers.size(), 5u);
    for (size_t i = 0; i < numbers.size(); i++) {
        EXPECT_EQ(numbers[i], int(i));
    }
    EXPECT_EQ(rcps, 3);
    // The primary channel off, the control channel back for PPS.
    ASSERT_TRUE(f.in_state(71));
    FarEnd::v34(MODE_OFF);
    V34Start control;
    ASSERT_TRUE(f.v34_start(&control));
    EXPECT_EQ(control.channel, 0x10000u);
    EXPECT_EQ(control.options, 0xFFFF18B0u);
    ASSERT_TRUE(f.in_state(64));
    FarEnd::v34(controlFirst);
    ASSERT_TRUE(f.in_state(controlFirst == CONTROL_A ? 65 : 66));
    FarEnd::v34(controlFirst == CONTROL_A ? CONTROL_B : CONTROL_A);
    std::vector<uint8_t> fif;
    ASSERT_TRUE(sent(f, {FCF_PPS}, &fif));
    ASSERT_EQ(fif.size(), 4u);
    EXPECT_EQ(fif[0], 0x2F); // EOP
    EXPECT_EQ(int(fif[3]), int(numbers.size()) - 1);
    f.answer({{FCF_MCF, {}}});
    ASSERT_TRUE(sent(f, {FCF_DCN}));
    finish(HNG_NORMAL_XMIT);
}

TEST(FaxV34Caller, APageThroughTheControlAndPrimaryChannels)
{
    struct Row {
        const char *what;
        Call call;
        uint16_t controlFirst;
        uint32_t mask;  // of the first V.34 start
        int rateAfter;  // V34MAX_BIT_RATE after it
    };
    const Row rows[] = {
        {"no rate limit, MAX_BIT_RATE 20: 33600 and below (mask 0x7FFF0)", {false, 20, 255}, CONTROL_A, 0x7FFF0, 13},
        {"V34MAX_BIT_RATE 0: the lowest two rates (mask 0x30); the control channel receives first",
         {false, -1, 0}, CONTROL_B, 0x30, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        vbtest::RunFaxRow([&] {
            board();
            FarEnd f(ScriptedMedia::Get());
            start_call(row.call);
            V34Start first;
            ASSERT_TRUE(caller_startup(f, &first));
            EXPECT_EQ(first.answering, 0);
            EXPECT_EQ(first.channel, 0x8000u);
            EXPECT_EQ(first.rateMask, row.mask);
            EXPECT_EQ(first.options, 0xFFFF1830u);
            EXPECT_EQ(first.word252, 252u);
            EXPECT_EQ(first.word01000000, 0x01000000u);
            EXPECT_EQ(first.word005233B0, 0x005233B0u);
            EXPECT_EQ(first.controlDelay, 70);
            EXPECT_EQ(int(faxChannelOf(kCh)->V34MAX_BIT_RATE), row.rateAfter);
            caller_page(f, row.controlFirst);
            EXPECT_TRUE(went_through({68, 73, 32, 36, 69, 70, 41, 71, 64, uint32_t(row.controlFirst == CONTROL_A ? 65 : 66)}));
            EXPECT_EQ(HostRecord().v34Info, (std::vector<int>{1, 4}));
        });
    }
}

// The caller's start-up ends without V.34: phase B over V.21 (the V.34
// modem cleared down, the media reset for V.21) or, after the V.8 offer
// with CI to a remote whose DIS offers V.8, V.34 again.
TEST(FaxV34Caller, StartUpThatEndsFallsBackToV21)
{
    struct Row {
        const char *what;
        std::function<void(FarEnd &)> end;
        bool v34EnableAfter;
        const char *text; // in the diagnostics ("" none)
    };
    const Row rows[] = {
        {"the answerer's result takes no V.34 (second word 0): V.34 off for the call",
         [](FarEnd &) { FarEnd::v34(STARTUP, 31, 0); }, false, ""},
        {"the start-up watch runs out", [](FarEnd &) {}, true, "\n faxV34Monitor timed out"},
        {"the modem ends the start-up (0x7014)", [](FarEnd &) { FarEnd::v34(STARTUP_END); }, true, ""},
        {"the caller's own end of start-up (0x7040 with 20)", [](FarEnd &) { FarEnd::v34(STATUS, 20); }, true, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        vbtest::RunFaxRow([&] {
            board();
            ScriptedMedia &m = ScriptedMedia::Get();
            FarEnd f(m);
            start_call({});
            V34Start first;
            ASSERT_TRUE(f.v34_start(&first));
            ASSERT_TRUE(f.in_state(68));
            row.end(f);
            ASSERT_TRUE(f.in_state(32, 10000));
            FaxChannel *c = faxChannelOf(kCh);
            EXPECT_EQ(c->modemFlags & MF_V34, 0);
            EXPECT_EQ(bool(c->V34_ENABLE), row.v34EnableAfter);
            // Cleared down, the media reset for V.21, and a V.21 receiver.
            EXPECT_TRUE(m.WaitCall([](const MediaCall &x) {
                return x.channel == kCh && x.op == MediaCall::Finish && x.req.mode == GNI_FAX_V34_CLEARDOWN;
            }));
            EXPECT_TRUE(m.WaitCall([](const MediaCall &x) {
                return x.channel == kCh && x.op == MediaCall::Reset && x.code == 0 && x.flags == 6;
            }));
            EXPECT_TRUE(m.WaitCall([](const MediaCall &x) {
                return x.channel == kCh && x.op == MediaCall::Start && x.req.mode == GNI_FAX_RECEIVE &&
                       x.req.words[GNI_RX_FRAMING] == 9;
            }));
            if (*row.text) {
                EXPECT_NE(HostRecord().diagnostics.find(row.text), std::string::npos) << HostRecord().diagnostics;
            }
            finish(HNG_T1_TIMEOUT);
        });
    }
}

// After a start-up that timed out, the remote's DIS offers V.8: the V.8
// offer with CI (state 72); CI answered brings the control channel and
// phase B on it, a CI that is not answered the V.21 procedure (DCS).
TEST(FaxV34Caller, TheV8OfferWithCi)
{
    for (bool answered : {true, false}) {
        SCOPED_TRACE(answered ? "CI answered" : "CI not answered");
        vbtest::RunFaxRow([&] {
            board();
            FarEnd f(ScriptedMedia::Get());
            Call k;
            k.ci = true;
            start_call(k);
            V34Start first;
            ASSERT_TRUE(f.v34_start(&first));
            ASSERT_TRUE(f.in_state(68));
            ASSERT_TRUE(f.in_state(32, 10000)); // the watch ran out
            f.answer({dis_ecm(true)});
            ASSERT_TRUE(f.in_state(72)); // after the line noise measurement
            V34Start ci;
            ASSERT_TRUE(f.v34_start(&ci));
            EXPECT_EQ(ci.options, 0xFFFF1832u);
            EXPECT_EQ(ci.channel, 0x8000u);
            if (answered) {
                FarEnd::v34(STATUS, 23);
                ASSERT_TRUE(f.in_state(73));
                FarEnd::v34(CONTROL_A);
                ASSERT_TRUE(f.in_state(32));
                EXPECT_NE(faxChannelOf(kCh)->modemFlags & MF_V34, 0);
                EXPECT_EQ(HostRecord().v34Info, (std::vector<int>{4}));
                finish(HNG_T1_TIMEOUT);
            } else {
                FarEnd::v34(STARTUP_END);
                // The V.34 modem cleared down, then the V.21 procedure: DCS
                // (and TCF) at once, on the V.21 transmitter.
                ASSERT_TRUE(sent(f, {FCF_TSI, FCF_DCS}));
                std::vector<MediaCall> calls = ScriptedMedia::Get().Calls(kCh);
                auto ci = std::find_if(calls.begin(), calls.end(), [](const MediaCall &x) {
                    return x.op == MediaCall::Start && x.req.mode == GNI_FAX_V34_START && x.v34.options == 0xFFFF1832u;
                });
                ASSERT_NE(ci, calls.end());
                auto down = std::find_if(ci, calls.end(), [](const MediaCall &x) {
                    return x.op == MediaCall::Finish && x.req.mode == GNI_FAX_V34_CLEARDOWN;
                });
                ASSERT_NE(down, calls.end());
                EXPECT_NE(std::find_if(down, calls.end(),
                                       [](const MediaCall &x) {
                                           return x.op == MediaCall::Start && x.req.mode == GNI_FAX_TRANSMIT &&
                                                  x.req.words[GNI_TX_MODE] == 8;
                                       }),
                          calls.end());
            }
        });
    }
}

// ---- the answerer ----------------------------------------------------------------------------

// The answerer's start-up: CNG watch (its time runs out), V.8 as answerer,
// the phases 2 (twice, once back from 3), 3 and 4, then DIS on the control
// channel.
void answerer_startup(FarEnd &f, V34Start *first)
{
    ASSERT_TRUE(f.in_state(76));
    ASSERT_TRUE(f.in_state(74)); // after the CNG watch's 1.6 s
    ASSERT_TRUE(f.v34_start(first));
    FarEnd::v34(STARTUP, 31, kNegative);
    ASSERT_TRUE(f.in_state(77));
    FarEnd::v34(STATUS, 31);
    ASSERT_TRUE(f.in_state(78));
    FarEnd::v34(STATUS, 26);
    ASSERT_TRUE(f.in_state(77));
    FarEnd::v34(STATUS, 31);
    ASSERT_TRUE(f.in_state(78));
    FarEnd::v34(STATUS, 105);
    ASSERT_TRUE(f.in_state(79));
    FarEnd::v34(STATUS, 101);
    FarEnd::v34(CONTROL_A);
    ASSERT_TRUE(sent(f, {FCF_CSI, FCF_DIS}));
    ASSERT_TRUE(f.in_state(50));
}

TEST(FaxV34Answerer, APageThroughThePrimaryChannel)
{
    for (uint16_t controlFirst : {CONTROL_A, CONTROL_B}) {
        SCOPED_TRACE(controlFirst == CONTROL_A ? "control channel: transmit first" : "receive first");
        vbtest::RunFaxRow([&] {
            board();
            FarEnd f(ScriptedMedia::Get());
            Call k;
            k.answer = true;
            start_call(k);
            V34Start first;
            answerer_startup(f, &first);
            EXPECT_EQ(first.answering, 1);
            EXPECT_EQ(first.channel, 0x8000u);
            EXPECT_EQ(first.options, 0xFFFF1830u);
            f.answer({{FCF_TSI, {'7'}}, kDcsEcm});
            // No TCF in V.34: CFR at once.
            ASSERT_TRUE(sent(f, {FCF_CFR}));
            ASSERT_TRUE(f.in_state(55));
            FarEnd::v34(STATUS, 103);
            ASSERT_NO_FATAL_FAILURE(primary_start(f, 1));
            ASSERT_TRUE(f.in_state(75));
            FarEnd::v34(CONTROL_A);
            ASSERT_TRUE(f.in_state(16));
            std::vector<uint8_t> page = WhiteMhPage(700, true); // 10 frames
            ASSERT_TRUE(f.block_in(page, 10));
            FarEnd::v34(PRIMARY_END);
            ASSERT_TRUE(f.in_state(64));
            FarEnd::v34(controlFirst);
            ASSERT_TRUE(f.in_state(controlFirst == CONTROL_A ? 65 : 66));
            FarEnd::v34(controlFirst == CONTROL_A ? CONTROL_B : CONTROL_A);
            ASSERT_TRUE(f.in_state(55));
            // The block's frames in the formatter before the PPS (the data
            // pump moves them each 200 ms of the line), so that the answer
            // is MCF and not RNR on a slow machine.
            ASSERT_TRUE(f.until(
                [] {
                    OSS_EnterCriticalRegion(&faxFac.FAX_ECM_lock);
                    uint32_t n = faxChannelOf(kCh)->framesFromFormatter;
                    OSS_LeaveCriticalRegion(&faxFac.FAX_ECM_lock);
                    return n >= 10;
                },
                5000));
            f.answer({pps_frame(0x2F, 10)});
            ASSERT_TRUE(sent(f, {FCF_MCF}));
            f.answer({{FCF_DCN, {}}});
            finish(HNG_NORMAL_RCV);
            EXPECT_TRUE(went_through({76, 74, 77, 78, 77, 78, 79, 50, 55, 75, 16, 64,
                                      uint32_t(controlFirst == CONTROL_A ? 65 : 66), 55}));
            EXPECT_EQ(HostRecord().v34Info, (std::vector<int>{4}));
        });
    }
}

// The primary channel carries ECM frames only: a DCS without ECM ends the
// call when the page begins.
TEST(FaxV34Answerer, APageWithoutEcmIsRefused)
{
    vbtest::RunFaxRow([] {
        board();
        FarEnd f(ScriptedMedia::Get());
        Call k;
        k.answer = true;
        start_call(k);
        V34Start first;
        answerer_startup(f, &first);
        f.answer({kDcsNoEcm});
        ASSERT_TRUE(sent(f, {FCF_CFR}));
        ASSERT_TRUE(f.in_state(55));
        FarEnd::v34(STATUS, 103);
        ASSERT_TRUE(f.in_state(75));
        FarEnd::v34(CONTROL_A);
        finish(255);
        const std::string &errors = HostRecord().errors;
        EXPECT_NE(errors.find("In faxV34RecvImage() in Non ECM Mode!"), std::string::npos) << errors;
    });
}

// A remote that answers the V.34 receiver's DIS with DIS or DTC wants to
// turn the call around: not in V.34.
TEST(FaxV34Answerer, PollingIsRefused)
{
    for (uint8_t fcf : {FCF_DIS, FCF_DTC}) {
        SCOPED_TRACE(fcf == FCF_DIS ? "DIS" : "DTC");
        vbtest::RunFaxRow([&] {
            board();
            FarEnd f(ScriptedMedia::Get());
            Call k;
            k.answer = true;
            // (The answerer could send: only V.34 refuses.)
            k.canXmit = true;
            start_call(k);
            V34Start first;
            answerer_startup(f, &first);
            f.answer({{fcf, {0x00, 0x02 | 0x2C, 0xF0, 0x04}}});
            finish(HNG_INVALID_POLLING_ATTEMPT);
            const std::string &diagnostics = HostRecord().diagnostics;
            EXPECT_NE(diagnostics.find("V.34 polling not supported"), std::string::npos) << diagnostics;
        });
    }
}

// The receiver asks for a lower rate at each page (0x702E): the control
// channel restarts a rate lower each time, 3 -> 1 -> 2 -> 0 (the rate codes
// 1 and 2 lie in reverse order of speed); the request after the lowest rate
// ends the call with 2. The next call starts from its own rate again.
void fall_back_to_the_end(FarEnd &f)
{
    Call k;
    k.answer = true;
    k.v34MaxRate = 3;
    start_call(k);
    V34Start first;
    answerer_startup(f, &first);
    EXPECT_EQ(first.rateMask, 0x1F0u); // 3: rate index 4
    f.answer({{FCF_TSI, {'7'}}, kDcsEcm});
    ASSERT_TRUE(sent(f, {FCF_CFR}));
    const uint32_t masks[] = {0xF0, 0x70, 0x30}; // codes 1, 2, 0
    const int codes[] = {1, 2, 0};
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE("fall-back " + std::to_string(round + 1));
        ASSERT_TRUE(f.in_state(55));
        FarEnd::v34(STATUS, 103);
        ASSERT_TRUE(f.in_state(75));
        FarEnd::v34(CONTROL_A);
        ASSERT_TRUE(f.in_state(16));
        V34Start control;
        ASSERT_TRUE(f.v34_start(&control)); // the primary channel
        ASSERT_TRUE(f.v34_start(&control)); // on a modem line the control channel at once
        EXPECT_EQ(control.channel, 0x10000u);
        EXPECT_EQ(control.options, 0xFFFF18B0u);
        FarEnd::v34(FALLBACK);
        ASSERT_TRUE(f.in_state(59));
        FarEnd::v34(PRIMARY_END); // in 40 ms the command wait on the control channel
        if (round == 3)
            break;
        ASSERT_TRUE(f.in_state(64));
        ASSERT_TRUE(f.v34_start(&control));
        EXPECT_EQ(control.channel, 0x10000u);
        EXPECT_EQ(control.options, 0xFFFF1830u);
        EXPECT_EQ(control.rateMask, masks[round]);
        EXPECT_EQ(int(faxChannelOf(kCh)->V34MAX_BIT_RATE), codes[round]);
        FarEnd::v34(CONTROL_A);
        ASSERT_TRUE(f.in_state(65));
        FarEnd::v34(CONTROL_B);
    }
    finish(HNG_ABORT);
    const std::string &diagnostics = HostRecord().diagnostics;
    EXPECT_NE(diagnostics.find("\nV.34 kFallbackRequested \n"), std::string::npos) << diagnostics;
}

TEST(FaxV34Answerer, RateFallBackToTheLowestThenTheCallEnds)
{
    vbtest::RunFaxRow([] {
        board();
        FarEnd f(ScriptedMedia::Get());
        for (int call = 1; call <= 2; call++) {
            SCOPED_TRACE("call " + std::to_string(call));
            fall_back_to_the_end(f);
            ASSERT_FALSE(::testing::Test::HasFatalFailure());
            ASSERT_TRUE(f.in_state(0));
        }
    });
}

// The answerer loses V.34 in its phases 2 to 4, or never hears CM: the
// V.21 procedure, its DIS over V.21 (V34_INFO 7 where V.34 is given up).
TEST(FaxV34Answerer, StartUpThatEndsFallsBackToV21)
{
    struct Row {
        const char *what;
        uint32_t waitIn;           // the state whose time runs out, or in which the event comes
        std::function<void()> end; // null: the time runs out
        std::vector<int> info;
        bool v34EnableAfter;
    };
    const Row rows[] = {
        {"no CM (0x7040 with 25)", 74, [] { FarEnd::v34(STATUS, 25); }, {}, true},
        {"no CM: the time runs out", 74, nullptr, {}, true},
        {"phase 2 runs out", 77, nullptr, {4, 7}, false},
        {"phase 4 runs out", 79, nullptr, {4, 7}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        vbtest::RunFaxRow([&] {
            board();
            FarEnd f(ScriptedMedia::Get());
            Call k;
            k.answer = true;
            start_call(k);
            ASSERT_TRUE(f.in_state(74));
            if (row.waitIn >= 77) {
                FarEnd::v34(STARTUP, 31, kNegative);
                ASSERT_TRUE(f.in_state(77));
            }
            if (row.waitIn == 79) {
                FarEnd::v34(STATUS, 31);
                ASSERT_TRUE(f.in_state(78));
                FarEnd::v34(STATUS, 105);
                ASSERT_TRUE(f.in_state(79));
            }
            if (row.end)
                row.end();
            else
                ASSERT_TRUE(f.until([&] { return state_now() != row.waitIn; }, 30000));
            // DIS over V.21 (its transmitter started for it).
            ASSERT_TRUE(sent(f, {FCF_CSI, FCF_DIS}));
            FaxChannel *c = faxChannelOf(kCh);
            EXPECT_EQ(c->modemFlags & MF_V34, 0);
            EXPECT_EQ(bool(c->V34_ENABLE), row.v34EnableAfter);
            EXPECT_TRUE(ScriptedMedia::Get().WaitCall([](const MediaCall &x) {
                return x.channel == kCh && x.op == MediaCall::Start && x.req.mode == GNI_FAX_TRANSMIT &&
                       x.req.words[GNI_TX_MODE] == 8;
            }));
            vbtest::DrainHost();
            EXPECT_EQ(HostRecord().v34Info, row.info);
        });
    }
}

// V.34 given up at the start-up but still enabled with CI: after its DIS
// over V.21 the answerer listens for the caller's CI (state 58); a CI
// starts the V.34 answer again, none lets V.21 go on.
TEST(FaxV34Answerer, CiAfterTheDis)
{
    for (bool ci : {true, false}) {
        SCOPED_TRACE(ci ? "CI heard" : "no CI");
        vbtest::RunFaxRow([&] {
            board();
            FarEnd f(ScriptedMedia::Get());
            Call k;
            k.answer = true;
            k.ci = true;
            start_call(k);
            ASSERT_TRUE(f.in_state(74));
            FarEnd::v34(STATUS, 25); // no CM: V.21
            ASSERT_TRUE(sent(f, {FCF_CSI, FCF_DIS}));
            ASSERT_TRUE(f.in_state(58));
            if (ci) {
                FarEnd::event(23);
                ASSERT_TRUE(f.in_state(74));
                V34Start again; // (the first was before the DIS)
                ASSERT_TRUE(f.v34_start(&again));
                EXPECT_EQ(again.answering, 1);
                EXPECT_EQ(again.options, 0xFFFF1830u);
            } else {
                FarEnd::event(3);
                ASSERT_TRUE(f.in_state(50));
                EXPECT_EQ(faxChannelOf(kCh)->V34_CI_ENABLE, 0);
            }
        });
    }
}

// The rate mask by the rate codes (a record of the test's own).
TEST(FaxV34Rules, RateMaskByRateCode)
{
    struct Row {
        int v34Max, max;
        uint32_t mask;
        int v34MaxAfter;
    };
    const Row rows[] = {
        {255, 20, 0x7FFF0, 13}, {255, 5, 0x7F0, 5}, {0, 0, 0x30, 0},   {1, 0, 0xF0, 1},
        {2, 0, 0x70, 2},        {3, 0, 0x1F0, 3},   {13, 0, 0x7FFF0, 13}, {200, 0, 0x7FFF0, 13},
    };
    for (const Row &row : rows) {
        FaxChannel c;
        memset(&c, 0, sizeof c);
        c.V34MAX_BIT_RATE = uint8_t(row.v34Max);
        c.MAX_BIT_RATE = uint8_t(row.max);
        EXPECT_EQ(V34_PrimaryRate(&c), row.mask) << row.v34Max << " " << row.max;
        EXPECT_EQ(int(c.V34MAX_BIT_RATE), row.v34MaxAfter) << row.v34Max << " " << row.max;
        EXPECT_EQ(int(c.MAX_BIT_RATE), row.max);
    }
}

} // namespace
