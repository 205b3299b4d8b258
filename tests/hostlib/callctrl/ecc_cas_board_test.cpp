// CAS calls end to end on the simulated board, in process and through the
// driver host daemon: call control started from its configuration files
// with two cross-connected trunk ports of one module on the board's CAS
// stack, and an application line on each port's DSP channel placing,
// taking, answering and clearing calls through the call commands and
// waits. Digits travel as audio between the DSP channels.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ecc_board_fixture.h"
#include "ecc_callevent.h"
#include "ecc_vsmi.h"
#include "protocol_file_writer.h"
#include "sim_cas_stack.h"
#ifdef PYRN_WITH_DIAL_DB
#include "tovk_dialdb.h"
#endif

namespace {

namespace fs = std::filesystem;
using pyrn::testing::BoardPeer;
using pyrn::testing::CallArgs;
using pyrn::testing::ReadFile;
using pyrn::testing::SimBoardModule;
using pyrn::testing::SimCasStack;

constexpr uint8_t kModule = 2;
constexpr int kBoardKey = 7311;
constexpr uint32_t kH100Types = 0x20;
constexpr uint32_t kT1RobbedBitTypes = 0x40;
constexpr uint32_t kE1CasTypes = 0x80;
constexpr uint8_t kDspA = 3, kDspB = 4;  // the lines' DSP channels: port 1 and port 2, B-channel 0
constexpr uint32_t kArrived = 352, kConnected = 333;

// Two trunk ports on one line: their port_config, each port's own keys and
// the line's signalling.
struct Trunks {
    const char *config;
    uint32_t types;
    std::string keys_a, keys_b;
    SimCasStack::Mode mode;
    bool far_ends = false;  // each port faces the scripted far end instead
};

class CasBoard : public ::testing::Test {
protected:
    void SetUp() override {}
    // The board and call control on the in-process driver, or (inproc
    // false) on the driver in use.
    void begin(const Trunks &t)
    {
        const bool inproc = driver();
        if (inproc)
            BoardPeer::use_inproc_driver();
        inproc_ = inproc;
        dir_ = pyrn::testing::FreshTestDir("ecc_cas_board");
        if (t.far_ends) {
            stack_.far_end(1, t.mode);
            stack_.far_end(2, t.mode);
        } else {
            stack_.cross_connect(1, 2, t.mode);
        }
        stack_.connect(kDspA, 1, 0);
        stack_.connect(kDspB, 2, 0);
        stack_.attach(board_);
        ASSERT_TRUE(board_.start(kModule, kBoardKey, {{0, kH100Types}, {1, t.types}, {2, t.types}}, inproc));
        board_.set_connection(kDspA, 1, 0);
        board_.set_connection(kDspB, 2, 0);
        CECC_Module::SetWaitForTest(200);
        started_ = true;
        start(t);
    }
    void TearDown() override
    {
        if (!started_)
            return;
        for (LINE_STRUCT *l : {a_, b_})
            pyrn::testing::DetachLine(l);
        EXPECT_EQ(TovkCallCtrlClose(), 0);
        end_board();
        CECC_Module::SetWaitForTest(2000);
        fs::remove_all(dir_);
    }
    // Makes the driver ready; true: the in-process one.
    virtual bool driver() { return true; }
    virtual void end_board() { pyrn::testing::StopBoard(board_, inproc_); }

    void start(const Trunks &t)
    {
        const std::string file = (dir_ / "cas.bin").string();
        const bool r2 = t.mode == SimCasStack::Mode::kR2;
        ASSERT_TRUE(r2 ? pyrn::testing::WriteProtocolFile(file, 5, std::vector<uint8_t>(168, 0x20))
                       : pyrn::testing::WriteProtocolFile(file, 0, pyrn::testing::CasBlock(0)));
        const std::string port = std::string("port_config = ") + t.config + "\nprotocol_file = " + file + "\n";
        ASSERT_EQ(pyrn::testing::StartCallControl(dir_,
                                                  "internal_trace = verbose\n"
                                                  "api_trace = verbose\n"
                                                  "[module.2]\n"
                                                  "[module.2/port.1]\n" +
                                                      port + t.keys_a + "[module.2/port.2]\n" + port + t.keys_b,
                                                  &pref_, &log_),
                  1)
            << ReadFile(log_);
        ASSERT_NE(g_pModules[kModule], nullptr) << ReadFile(log_);
        master_ = g_pModules[kModule]->MasterAddress();
        g_module_type[kModule] = ECC_KIND_DIGITAL;
        // Both trunks' layer 1 comes up: each port enables its B-channels.
        ASSERT_TRUE(board_.send_notify(master_, 1, 1, 1));
        ASSERT_TRUE(board_.send_notify(master_, 1, 2, 1));
        a_ = pyrn::testing::AttachDspLine(kModule, kDspA);
        b_ = pyrn::testing::AttachDspLine(kModule, kDspB);
        ASSERT_NE(a_, nullptr);
        ASSERT_NE(b_, nullptr);
        // The DSP channels can analyse call progress.
        for (LINE_STRUCT *l : {a_, b_})
            pyrn::testing::EnableCallProgress(l);
        ASSERT_TRUE(idle(a_, 1)) << ReadFile(log_);
        ASSERT_TRUE(idle(b_, 2)) << ReadFile(log_);
    }
    // Waits (bounded) until B-channel 0 of the port is idle and in service.
    static bool idle(LINE_STRUCT *line, int port)
    {
        for (int i = 0; i < 1000; ++i) {
            int enabled = 0, err = 0;
            EccCallEvent ev;
            RES res{};
            GetBChannelState(line, port, 0, &enabled, nullptr, &ev, &err, &res);
            if (res.status == ZQ_STATUS_OK && ev.state == VSMI_IDLE)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Line b takes calls; line a calls `number`.
    void place(const char *number)
    {
        args_cc rd = CallArgs();
        rd.mode = 1;
        TovkCallRingDetect(b_, &rd);
        ASSERT_EQ(+rd.res.status, 0u) << rd.res.code << ReadFile(log_);
        args_cc s = CallArgs();
        std::string n = number;
        s.phonenum = n.data();
        TovkCallSetup(a_, &s);
        ASSERT_EQ(+s.res.status, 0u) << s.res.code << ReadFile(log_);
    }
    // The set-up wait of line b: the call's arrival code and called number.
    std::pair<uint32_t, std::string> arrival(int64_t timeout = 3000)
    {
        args_cc w = CallArgs(timeout);
        (void)TovkCallWaitForSetup(b_, &w);
        EXPECT_EQ(+w.res.status, 0u) << w.res.code << ReadFile(log_);
        return {uint32_t(w.res.code), std::string(w.cres.called_pn)};
    }
    // Line b answers; line a's completion wait sees the answer.
    void answer()
    {
        args_cc acc = CallArgs();
        TovkCallAccept(b_, &acc);
        ASSERT_EQ(+acc.res.status, 0u) << acc.res.code << ReadFile(log_);
        args_cc c = CallArgs();
        EXPECT_EQ(TovkCallWaitForComplete(a_, &c), 1) << ReadFile(log_);
        EXPECT_EQ(+c.res.code, kConnected) << ReadFile(log_);
    }
    // `by` clears with the cause; both release waits report it.
    void clear(LINE_STRUCT *by, uint32_t cause)
    {
        args_cc d = CallArgs();
        d.cause = cause;
        TovkCallDisconnect(by, &d);
        ASSERT_EQ(+d.res.status, 0u) << d.res.code << ReadFile(log_);
        for (LINE_STRUCT *l : {a_, b_}) {
            SCOPED_TRACE(l == a_ ? "the caller's release" : "the called side's release");
            args_cc w = CallArgs();
            TovkCallWaitForRelease(l, &w);
            EXPECT_EQ(+w.res.status, 0u) << w.res.code << ReadFile(log_);
            if (l != by) {
                EXPECT_EQ(+w.cause, cause) << "the far side hears the clearing cause";
            }
        }
        EXPECT_TRUE(idle(a_, 1));
        EXPECT_TRUE(idle(b_, 2));
    }
    // The arguments of a line's originate or transfer command to `number`.
    static args_telephone telephone(char *number)
    {
        args_telephone t;
        std::memset(&t, 0, sizeof(t));
        t.timeout = 3000;
        t.call_protocol_code = 2;
        t.phonenum = number;
        return t;
    }
    // A whole call: line a dials `number`, line b takes it with `called` as
    // the called number and answers, then `by` clears with the cause.
    void call_and_clear(const char *number, const std::string &called, LINE_STRUCT *by, uint32_t cause)
    {
        place(number);
        const auto got = arrival();
        EXPECT_EQ(got.first, kArrived);
        EXPECT_EQ(got.second, called);
        answer();
        clear(by, cause);
    }

    SimBoardModule board_;
    SimCasStack stack_;
    bool inproc_ = true, started_ = false;
    fs::path dir_;
    std::string pref_, log_;
    m_tovk_addr master_{};
    LINE_STRUCT *a_ = nullptr, *b_ = nullptr;
};

const Trunks kRobbedBit = {"t1_robbed_bit", kT1RobbedBitTypes, "require_answer_signal = yes\n",
                           "max_did_digits = 7\ndid_mode = pre_connect\ndid_encoding = dtmf\n",
                           SimCasStack::Mode::kWink};

// T1 robbed bit, wink start: the seven DID digits go as DTMF audio, the
// called side is presented with them as its number, answers, and either
// side clears with its cause.
TEST_F(CasBoard, RobbedBitCallWithDtmfDidDigitsClearedFromEitherSide)
{
    begin(kRobbedBit);
    // Every B-channel of both T1 ports is configured (the ports go on
    // enabling theirs while B-channel 0 is already idle).
    for (uint8_t p : {1, 2}) {
        for (int i = 0; i < 1000 && stack_.enables(p) < 24; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(stack_.enables(p), 24u) << "port " << int(p);
    }
    for (const bool caller_clears : {true, false}) {
        SCOPED_TRACE(caller_clears ? "the caller clears" : "the called side clears");
        place("5551234");
        const auto got = arrival();
        EXPECT_EQ(got.first, kArrived);
        EXPECT_EQ(got.second, "5551234") << "the DID digits are the called number";
        EXPECT_EQ(stack_.heard(kDspB).substr(stack_.heard(kDspB).size() - 7), "5551234")
            << "the called side's DSP channel heard the digits";
        answer();
        clear(caller_clears ? a_ : b_, caller_clears ? 16 : 17);
    }
    std::vector<std::string> first = stack_.bits(1, 0);
    first.resize(5);
    EXPECT_EQ(first, (std::vector<std::string>{"1:off-hook", "2:wink", "2:off-hook", "1:on-hook", "2:on-hook"}))
        << "seizure, wink, answer, clearing";
}

// E1 CAS, the digits dialled as MF: a called side detecting MF takes them
// as its number; one detecting DTMF hears nothing, its DID wait times out
// and the call is presented without a number.
// A seizure on a B-channel that takes no calls (its line has not armed
// ring detection) is refused without a line signal: no wink, so the
// caller's seizure is never acknowledged and nothing reaches the called
// line. When the caller gives up, both ports clear and the B-channels are
// idle and free again for the next call.
TEST_F(CasBoard, RefusedSeizureIsNotWinkedAndClearsWhenTheCallerGivesUp)
{
    begin(kRobbedBit);
    args_cc s = CallArgs();
    char number[] = "5551234";
    s.phonenum = number;
    TovkCallSetup(a_, &s);
    ASSERT_EQ(+s.res.status, 0u) << s.res.code << ReadFile(log_);
    args_cc c = CallArgs(500);
    (void)TovkCallWaitForComplete(a_, &c);
    EXPECT_NE(+c.res.code, kConnected);
    const std::vector<uint8_t> refused = stack_.sent(2);
    EXPECT_EQ(std::count(refused.begin(), refused.end(), L4L3mTX_WINK), 0) << "the seizure is not acknowledged";
    EXPECT_EQ(std::count(refused.begin(), refused.end(), L4L3mCLEAR_REQUEST), 0) << "nor cleared";
    EXPECT_EQ(stack_.heard(kDspB), "");

    args_cc d = CallArgs();
    d.cause = 16;
    TovkCallDisconnect(a_, &d);
    args_cc w = CallArgs();
    TovkCallWaitForRelease(a_, &w);
    EXPECT_EQ(+w.res.status, 0u) << w.res.code << ReadFile(log_);
    EXPECT_TRUE(idle(a_, 1)) << ReadFile(log_);
    EXPECT_TRUE(idle(b_, 2)) << ReadFile(log_);
    EXPECT_EQ(stack_.bits(1, 0).back(), "2:on-hook") << "both ports on-hook: the line is released";

    // The next call, now taken, goes through.
    call_and_clear("5551234", "5551234", a_, 16);
}

// A line that stops taking calls while it has an answered call drops it
// (cause 34, no circuit): the port goes on-hook, the far side hears the
// cause, and both B-channels are free again.
TEST_F(CasBoard, StoppingRingDetectionClearsAnAnsweredCall)
{
    begin(kRobbedBit);
    place("5551234");
    ASSERT_EQ(arrival().first, kArrived);
    answer();
    args_cc rd = CallArgs();
    rd.mode = 0;
    TovkCallRingDetect(b_, &rd);
    ASSERT_EQ(+rd.res.status, 0u) << rd.res.code << ReadFile(log_);
    for (LINE_STRUCT *l : {a_, b_}) {
        SCOPED_TRACE(l == a_ ? "the caller's release" : "the called side's release");
        args_cc w = CallArgs();
        TovkCallWaitForRelease(l, &w);
        EXPECT_EQ(+w.res.status, 0u) << w.res.code << ReadFile(log_);
        if (l == a_) {
            EXPECT_EQ(+w.cause, 34u);
        }
    }
    std::vector<std::string> bits = stack_.bits(1, 0);
    ASSERT_GE(bits.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(bits.end() - 2, bits.end()), (std::vector<std::string>{"2:on-hook", "1:on-hook"}))
        << "the called port went on-hook, then the caller";
    EXPECT_TRUE(idle(a_, 1));
    EXPECT_TRUE(idle(b_, 2));
}

// The line call API on a robbed-bit port facing an exchange: the line
// places a call, then transfers it unsupervised by hook flash: the call is
// held, the flash and the enquiry's digits go to the exchange, the line goes
// on-hook and the transfer is reported completed, then the call is gone.
TEST_F(CasBoard, LineTransfersACallByHookFlash)
{
    Trunks t = kRobbedBit;
    t.far_ends = true;
    begin(t);
    stack_.set_far_answers(true);
    char number[] = "5551234";
    args_telephone o = telephone(number);
    TovkIntLineOriginateCallISDN(a_, &o);
    ASSERT_EQ(+o.res.status, 0u) << o.res.code << ReadFile(log_);
    EXPECT_EQ(+o.res.code, kConnected);
    EXPECT_EQ(stack_.dialled(1, 0), "5551234");

    char enquiry[] = "200";
    args_telephone x = telephone(enquiry);
    x.transfer_line_state = 109;  // the call is active
    TovkIntLineTransfer(a_, &x);
    EXPECT_EQ(+x.res.status, 0u) << x.res.code << ReadFile(log_);
    EXPECT_EQ(stack_.dialled(1, 0), "5551234200") << "the enquiry's digits follow the flash";
    EXPECT_EQ(stack_.bits(1, 0),
              (std::vector<std::string>{"1:off-hook", "0:wink", "0:off-hook", "1:flash", "0:off-hook", "1:on-hook"}))
        << "seizure, wink, answer, flash, the enquiry answered, on-hook";
    const std::vector<uint8_t> sent = stack_.sent(1);
    const auto flash = std::find(sent.begin(), sent.end(), L4L3mTX_HOOKFLASH);
    ASSERT_NE(flash, sent.end());
    const auto dial = std::find(flash, sent.end(), L4L3mDIAL);
    ASSERT_NE(dial, sent.end()) << "the enquiry is dialled after the flash";
    EXPECT_NE(std::find(dial, sent.end(), L4L3mCLEAR_REQUEST), sent.end()) << "and the line goes on-hook";
    EXPECT_TRUE(idle(a_, 1)) << ReadFile(log_);
}

#ifdef PYRN_WITH_DIAL_DB
// The dial database's clock for the test.
std::atomic<uint32_t> g_db_now{1700000000};
uint32_t db_clock() { return g_db_now.load(); }

// Origination through the dial database on the line call API: after a busy
// attempt the country's rules ask for a 30 s pause; a call inside it is
// refused as too soon with the wait and its reason and nothing reaches the
// line; once the pause is over the call is placed.
TEST_F(CasBoard, DialDatabasePauseRefusesTheCallUntilItIsOver)
{
    Trunks t = kRobbedBit;
    t.far_ends = true;
    begin(t);
    stack_.set_far_answers(true);
    g_db_now = 1700000000;
    tovk_dialdb_set_clock(db_clock);
    // The rules: unsuccessful attempts counted, 29 s after the first.
    uint8_t *p = a_->phone_params;
    p[174] = 0x01;
    p[176] = 3;
    const uint16_t words[] = {0, 3600, 0, 0, 29, 60};
    for (int i = 0; i < 6; ++i) {
        p[180 + 2 * i] = uint8_t(words[i]);
        p[181 + 2 * i] = uint8_t(words[i] >> 8);
    }
    const std::string db = (dir_ / "dial.db").string();
    char number[] = "5551234";
    auto attempt = [&] {
        args_telephone o = telephone(number);
        o.raw_number = number;
        o.db_file = db.c_str();
        TovkIntLineOrigCallDBISDN(a_, &o);
        return o;
    };
    args_telephone busy;
    std::memset(&busy, 0, sizeof(busy));
    const RES kBusy = {0, 301};
    busy.db_file = db.c_str();
    busy.raw_number = number;
    busy.db_res = const_cast<RES *>(&kBusy);
    ASSERT_EQ(TovkDialDBUpdate(a_, &busy), 0);

    args_telephone o = attempt();
    EXPECT_EQ(+o.res.status, 2u);
    EXPECT_EQ(+o.res.code, uint32_t(APIERR_TOOSOON));
    const int64_t wait = o.wait_time;
    EXPECT_EQ(wait, 30);
    const uint32_t reason = o.reason;
    EXPECT_EQ(reason, 2u) << "the pause after an unsuccessful attempt";
    const std::vector<uint8_t> sent = stack_.sent(1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), L4L3mCALL_REQUEST), 0) << "no seizure";

    g_db_now += 30;
    o = attempt();
    EXPECT_EQ(+o.res.status, 0u) << o.res.code << ReadFile(log_);
    EXPECT_EQ(+o.res.code, kConnected);
    EXPECT_EQ(stack_.dialled(1, 0), "5551234");
    tovk_dialdb_set_clock(nullptr);
    args_cc d = CallArgs();
    d.cause = 16;
    TovkCallDisconnect(a_, &d);
    args_cc w = CallArgs();
    TovkCallWaitForRelease(a_, &w);
}
#endif

// The exchange releases the transferred call only after the line has
// started to wait for the release: the wait still hears the line go idle.
TEST_F(CasBoard, TransferCompletesWhenTheExchangeReleasesLate)
{
    Trunks t = kRobbedBit;
    t.far_ends = true;
    begin(t);
    stack_.set_far_answers(true);
    stack_.set_far_releases(false);
    char number[] = "5551234";
    args_telephone o = telephone(number);
    TovkIntLineOriginateCallISDN(a_, &o);
    ASSERT_EQ(+o.res.status, 0u) << o.res.code << ReadFile(log_);
    // The exchange: once the line has gone on-hook it lets a moment pass
    // (the line meanwhile waits for the release), then releases.
    std::atomic<bool> released{false};
    std::thread exchange([&] {
        for (int i = 0; i < 3000 && !released; ++i) {
            const std::vector<uint8_t> m = stack_.far_release(1, 0);
            if (!m.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                released = board_.send_l3l4(master_, m.data(), m.size());
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    char enquiry[] = "200";
    args_telephone x = telephone(enquiry);
    x.transfer_line_state = 109;
    TovkIntLineTransfer(a_, &x);
    exchange.join();
    EXPECT_TRUE(released.load());
    EXPECT_EQ(+x.res.status, 0u) << x.res.code << ReadFile(log_);
    EXPECT_TRUE(idle(a_, 1)) << ReadFile(log_);
}

class CasBoardE1 : public CasBoard, public ::testing::WithParamInterface<bool> {};

TEST_P(CasBoardE1, MfDidDigitsReachOnlyAnMfListener)
{
    const bool mf = GetParam();
    begin({"e1_cas", kE1CasTypes, "require_answer_signal = yes\n",
           std::string("max_did_digits = 4\ndid_timeout = 1\ndid_mode = pre_connect\ndid_encoding = ") +
               (mf ? "mf\n" : "dtmf\n"),
           SimCasStack::Mode::kWink});
    place("M1234");
    const auto got = arrival();
    EXPECT_EQ(got.first, kArrived);
    EXPECT_EQ(got.second, mf ? "1234" : "") << "the number is what the detector heard";
    EXPECT_EQ(stack_.heard(kDspB), mf ? "1234" : "");
    answer();
    clear(a_, 16);
}

INSTANTIATE_TEST_SUITE_P(Listeners, CasBoardE1, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Mf" : "Dtmf"; });

const Trunks kR2 = {"e1_r2_cas", kE1CasTypes, "default_caller_id = 5551\nmax_did_digits = 4\n",
                    "default_caller_id = 5552\nmax_did_digits = 4\n", SimCasStack::Mode::kR2};

// Two R2 ports: the call is placed, alerted, answered and cleared from
// either side, the line signals following ITU-T Q.421.
TEST_F(CasBoard, R2CallFollowsTheLineSignalsOfQ421)
{
    begin(kR2);
    const struct {
        bool forward_first;
        std::vector<std::string> bits;
    } cases[] = {
        {true, {"F00", "B11", "B01", "F10", "B10"}},         // clear-forward, then idle
        {false, {"F00", "B11", "B01", "B11", "F10", "B10"}},  // clear-back, clear-forward, idle
    };
    size_t before = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.forward_first ? "clear-forward first" : "clear-back first");
        place("1234");
        args_cc w = CallArgs();
        (void)TovkCallWaitForSetup(b_, &w);
        EXPECT_EQ(+w.res.code, kArrived) << ReadFile(log_);
        EXPECT_STREQ(w.cres.called_pn, "1234");
        EXPECT_STREQ(w.cres.calling_pn, "5551") << "the caller's default number";
        answer();
        const std::vector<uint8_t> sent = stack_.sent(2);
        const auto alerting = std::find(sent.begin(), sent.end(), L4L3mALERTING_REQUEST);
        EXPECT_NE(alerting, sent.end()) << "the called side alerts";
        EXPECT_NE(std::find(alerting, sent.end(), L4L3mCONNECT_REQUEST), sent.end()) << "then answers";
        clear(c.forward_first ? a_ : b_, 16);
        const std::vector<std::string> all = stack_.bits(1, 0);
        ASSERT_GE(all.size(), before);
        EXPECT_EQ(std::vector<std::string>(all.begin() + long(before), all.end()), c.bits)
            << "seizure, acknowledged, answer, clearing, idle";
        before = all.size();
    }
}

#ifdef VARNELD_PATH
// The same calls with the board and this process apart, through the driver
// host daemon.
class CasBoardVarneld : public CasBoard {
protected:
    bool driver() override
    {
        EXPECT_TRUE(daemon_.start());
        return false;
    }
    void end_board() override { daemon_.stop(board_); }
    pyrn::testing::DaemonDriver daemon_;
};

TEST_F(CasBoardVarneld, RobbedBitCallWithDtmfDidDigits)
{
    begin(kRobbedBit);
    call_and_clear("5551234", "5551234", b_, 17);
}

TEST_F(CasBoardVarneld, E1CasMfDigitsTimeOutAtADtmfListener)
{
    begin({"e1_cas", kE1CasTypes, "require_answer_signal = yes\n",
           "max_did_digits = 4\ndid_timeout = 1\ndid_mode = pre_connect\ndid_encoding = dtmf\n",
           SimCasStack::Mode::kWink});
    call_and_clear("M1234", "", a_, 16);
}

TEST_F(CasBoardVarneld, R2CallPlacedAnsweredAndCleared)
{
    begin(kR2);
    call_and_clear("1234", "1234", a_, 16);
    EXPECT_EQ(stack_.bits(1, 0), (std::vector<std::string>{"F00", "B11", "B01", "F10", "B10"}));
}
#endif

}  // namespace
