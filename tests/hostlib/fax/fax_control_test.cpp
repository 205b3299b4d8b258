// Fax session control on the scripted fax board, through the host core's
// own command dispatcher: the waits for the remote's identification, for
// training and through a poll move only as the board's events are
// dispatched, a T.30 hold-up reaches the application's function from inside
// a wait, and the resumable abort keeps its frame on the line's
// asynchronous stack from its first call to the one that finds the send no
// longer pending.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "async.h"
#include "config.h"
#include "scripted_device.h"
#include "scripted_fax_board.h"
#include "tovk_fax.h"
#include "tovk_infopkt.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

using pyrn::testing::addr;
using pyrn::testing::Bytes;
using pyrn::testing::FaxCommand;
using pyrn::testing::ScriptedDevice;
using pyrn::testing::ScriptedFaxBoard;
using pyrn::testing::SendResult;

const m_tovk_addr kBoardW = addr(0, 4, 2, 0);  // the waiting context's channel
const m_tovk_addr kBoard = addr(0, 3, 2, 0);   // the fax line's channel

::testing::AssertionResult res_is(const RES &r, uint32_t status, uint32_t code)
{
    if (r.status == status && r.code == code)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "RES (" << r.status << ", " << r.code << "), expected (" << status
                                         << ", " << code << ")";
}

// A T.30 frame as the board reports it: address, control (0x13 on the last
// frame of a sequence), frame code, FIF and two check bytes.
Bytes frame(uint8_t fcf, const Bytes &fif, bool final_frame)
{
    Bytes f = {0xFF, uint8_t(final_frame ? 0x13 : 0x03), fcf};
    for (uint8_t b : fif)
        f.push_back(b);
    f.push_back(0x5A);
    f.push_back(0xA5);
    return f;
}

// CSI/TSI: the 20 identification characters, right-aligned in blanks, go
// last one first (the blanks end the frame).
Bytes ident_frame(uint8_t fcf, const std::string &id)
{
    std::string padded = std::string(20 - id.size(), ' ') + id;
    return frame(fcf, Bytes(padded.rbegin(), padded.rend()), false);
}

const Bytes kDis = frame(0x80, {0x00, 0x4C, 0x00}, true);  // V.29/V.27 ter, fine, A4, unlimited

// The remote's frames, as the board reports received frames.
Bytes remote(const Bytes &f) { return ScriptedFaxBoard::fsk_event(false, f); }
Bytes ev(uint32_t e, const std::vector<Bytes> &tags = {}) { return ScriptedFaxBoard::event(e, tags); }

class FaxControl : public ::testing::Test {
protected:
    ScriptedDevice &dev = ScriptedDevice::instance();
    LINE_STRUCT *w_line = nullptr;  // waiting context of asynchronous calls
    LINE_STRUCT *line = nullptr;    // the fax line
    uint32_t w_session = 0;
    std::unique_ptr<ScriptedFaxBoard> board;

    void SetUp() override
    {
        dev.install();
        dev.add_unit(0, kBoardW);
        dev.add_unit(1, kBoard);
        // The fax line last: the scripted board answers the newest session.
        w_line = attach(0);
        w_session = dev.last_session();
        line = attach(1);
        ASSERT_NE(w_line, nullptr);
        ASSERT_NE(line, nullptr);
        while (dev.pop_sent()) {
        }
        board = std::make_unique<ScriptedFaxBoard>(dev, line, kBoard);
        line->line_state = 2;
        for (int cap : {CAP_FAX_XMIT, CAP_FAX_T30_HOLDUP})
            line->capabilities[cap / 8] |= uint8_t(1u << (cap % 8));
        line->phone_params[TOVK_PHONE_DATA_LEVEL] = static_cast<uint8_t>(-10);
        line->phone_params[TOVK_PHONE_REC_LEVEL] = static_cast<uint8_t>(-70);
        line->phone_params[TOVK_PHONE_MAX_BITRATE] = 5;
    }
    void TearDown() override
    {
        TovkIntMemAllocFuncsSet(nullptr, nullptr);
        board.reset();
        detach(line);
        detach(w_line);
        dev.uninstall();
    }
    static LINE_STRUCT *attach(int unit)
    {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = unit;
        return TovkSessionAttach(&la);
    }
    static void detach(LINE_STRUCT *&l)
    {
        if (l == nullptr)
            return;
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        TovkSessionDetach(l, &la);
        l = nullptr;
    }
    // The driver tells the waiting context that the fax line's pending send
    // has a buffer again; the activity wait names the line.
    void buffer_free()
    {
        dev.push_receive_to(w_session, ScriptedDevice::notification(w_line->session_addr, line->session_addr, 1));
        args_packet w;
        std::memset(&w, 0, sizeof(w));
        w.timeout = 100;
        ASSERT_EQ(TovkIntActivityWait(w_line, &w), line);
    }
    // The board completes the training: the wait for it returns in state 5
    // (trained), the session in phase 1.
    void expect_training_completed()
    {
        board->play({ev(FAXEV_TRAINING_COMPLETED)});
        args_fax t{};
        TovkFaxWaitForTraining(line, &t);
        EXPECT_TRUE(res_is(t.res, 0, 0));
        EXPECT_EQ(line->line_state, 5);
        EXPECT_EQ(line->fax_phase, 1);
    }
    // Receives made by the line so far (synchronous and asynchronous).
    size_t receives() const
    {
        return dev.request_count(TOVK_MSG_RECEIVE) + dev.request_count(TOVK_MSG_RECEIVE_ASYNC);
    }
    static bool is_abort(const FaxCommand &c)
    {
        return c.verb == TOVK_VERB_FINISH && c.specifier == FAXMODE_XMIT_RCV && c.prio && c.tags.empty();
    }
    // Starts an asynchronous abort whose send the driver leaves pending.
    void start_pending_abort()
    {
        dev.push_send_result(SendResult{GDI_STS_PENDING, std::nullopt, std::nullopt, false});
        args_fax a{};
        a.async_lp = w_line;
        TovkFaxAbort(line, &a);
        ASSERT_TRUE(res_is(a.res, ZQ_STATUS_CONTINUING, 0));
        ASSERT_GT(line->async_max_depth, 0u);
    }
};

// ---- The waits, through the dispatcher -------------------------------------------

TEST_F(FaxControl, RemoteInfoArrivesWithTheNegotiationsFinalFrame)
{
    const Bytes nsf = frame(0x20, {0xB5, 0x00, 0x01, 'x'}, false);
    board->play({remote(nsf)});
    board->play({remote(ident_frame(0x40, "+1 555 0100"))});
    board->play({remote(kDis)});
    args_fax a{};
    TovkFaxGetRemoteInfo(line, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(std::string(a.rem_id), "+1 555 0100") << "reversed, the padding dropped";
    EXPECT_EQ(a.nsf_nss[0], 4) << "the NSF's FIF length";
    EXPECT_EQ(std::memcmp(&a.nsf_nss[1], "\xB5\x00\x01x", 4), 0);
    EXPECT_EQ(line->line_state, 4) << "DIS seen: negotiated";
    EXPECT_EQ(line->Nsf_nss_data_size, 0u);
    EXPECT_EQ(line->dis_dtc[0], 0) << "the remote's DIS";

    // Training: the wait returns in state 5 with the flag set, and the
    // remote information is then at hand without another receive.
    line->Confirm = 2;
    expect_training_completed();
    EXPECT_EQ(line->Confirm, 0);
    const size_t before = receives();
    args_fax again{};
    TovkFaxGetRemoteInfo(line, &again);
    EXPECT_TRUE(res_is(again.res, 0, 0));
    EXPECT_EQ(std::string(again.rem_id), "+1 555 0100");
    EXPECT_EQ(receives(), before) << "trained: nothing more to receive";
}

TEST_F(FaxControl, DirectionChangeClearsTheTrainingFlagAndTheNextNegotiationIsAwaited)
{
    line->line_state = 4;
    board->play({ev(FAXEV_TRAINING_COMPLETED)});
    args_fax t{};
    TovkFaxWaitForTraining(line, &t);
    ASSERT_EQ(line->fax_phase, 1);
    // The turnaround reaches the line while its pages run (they receive
    // and dispatch the board's commands).
    board->play({ev(FAXEV_DIRECTION_CHANGE)});
    args_packet p;
    std::memset(&p, 0, sizeof(p));
    p.timeout = 100;
    TovkIntRcvProcessPkt(line, &p);
    ASSERT_EQ(line->line_state, 7);
    board->play({remote(ident_frame(0x42, "4930")), remote(frame(0x82, {0x00, 0x46, 0x00}, true))});
    args_fax a{};
    TovkFaxGetRemoteInfo(line, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(line->fax_phase, 0) << "cleared by DIRECTION_CHANGE";
    EXPECT_EQ(std::string(a.rem_id), "4930") << "the TSI of the new sender";
    EXPECT_EQ(line->line_state, 4);
}

// A fax server keeps its line across calls: one session trains and ends,
// the next call connects (state 2 again, no line reset) and its session
// starts from a clean fax state. Its remote information is the new
// remote's, awaited from the board, never the last session's; none of the
// last session's negotiation (training flag, frames, confirmations, ECM
// counters) is left for it to read.
TEST_F(FaxControl, EachSessionStartsFromACleanFaxStateOnALineKeptAcrossCalls)
{
    const Bytes nsf = frame(0x20, {0xB5, 0x00, 0x01, 'x'}, false);
    const Bytes dcs = frame(0x82, {0x00, 0x46, 0x00}, true);
    const Bytes pps = frame(0xBE, {0x2C, 0x00, 0x05, 0x03}, false);  // PPS-EOP, block 5 of 4 frames
    const Bytes ppr = frame(0xBC, Bytes(32, 0xFF), false);           // PPR
    const Bytes subaddress = frame(0xC2, {'1', '2'}, false);          // SUB
    struct Step {
        const char *who;
        std::vector<Bytes> negotiation;
    };
    const Step sessions[] = {
        {"+1 555 0100", {remote(nsf), remote(subaddress), remote(ident_frame(0x42, "+1 555 0100")), remote(pps),
                         remote(ppr), remote(dcs)}},
        {"+1 555 0200", {remote(ident_frame(0x42, "+1 555 0200")), remote(dcs)}},
        {"+1 555 0300", {remote(ident_frame(0x42, "+1 555 0300")), remote(dcs)}},
    };
    for (const Step &s : sessions) {
        SCOPED_TRACE(s.who);
        // the call is connected (call control leaves the line in state 2)
        line->line_state = 2;
        line->Disconnect = 0;
        args_fax b{};
        ASSERT_EQ(TovkFaxBeginReceive(line, &b), 0) << b.res.status << "," << b.res.code;
        EXPECT_EQ(line->fax_phase, 0) << "no training in this session yet";
        EXPECT_EQ(line->Info_res_buf.remote_id[0], 0) << "no remote identified in this session yet";
        EXPECT_EQ(line->Info_res_buf.subaddress[0], 0);
        EXPECT_EQ(line->Confirm, 0);
        EXPECT_EQ(line->Page_complete, 0);
        EXPECT_EQ(tovk_fax_ws_of(line)->ppr_count, 0u);
        EXPECT_EQ(tovk_fax_ws_of(line)->ecm_frames, 0u);
        EXPECT_EQ(tovk_fax_ws_of(line)->ppr_run, 0u);
        // the remote speaks only while the host waits
        const size_t before = receives();
        board->feed(s.negotiation);
        args_fax a{};
        TovkFaxGetRemoteInfo(line, &a);
        EXPECT_TRUE(res_is(a.res, 0, 0));
        EXPECT_EQ(std::string(a.rem_id), s.who) << "this session's remote";
        EXPECT_GT(receives(), before) << "awaited from the board";
        EXPECT_EQ(line->line_state, 4);
        expect_training_completed();
        // a page report, a confirmation, then the session's end
        line->Page_complete = 1;
        line->Confirm = 3;
        board->play({ev(FAXEV_XMIT_RCV_FINISHED, {ScriptedDevice::tag_u8(FAXTAG_TERMINATION_CODE, 0)})});
        args_packet p;
        std::memset(&p, 0, sizeof(p));
        p.timeout = 100;
        TovkIntRcvProcessPkt(line, &p);
        ASSERT_EQ(line->line_state, 0) << "the session ended";
    }
}

TEST_F(FaxControl, WaitForTrainingEndsWithTheSessionOrADirectionChange)
{
    struct Case {
        const char *what;
        std::vector<Bytes> events;
        int32_t state;
        uint32_t status;
    };
    const std::vector<Case> cases = {
        {"direction change", {ev(FAXEV_DIRECTION_CHANGE)}, 7, 0},
        {"session end", {ev(FAXEV_XMIT_RCV_FINISHED, {ScriptedDevice::tag_u8(FAXTAG_TERMINATION_CODE, 41)})}, 0,
         ZQ_STATUS_ERROR_HANGUP},
        {"frames, then training", {remote(kDis), ev(FAXEV_TRAINING_COMPLETED)}, 5, 0},
    };
    for (const Case &c : cases) {
        line->line_state = 4;
        line->Disconnect = 0;
        for (const Bytes &e : c.events)
            board->play({e});
        args_fax t{};
        TovkFaxWaitForTraining(line, &t);
        EXPECT_EQ(line->line_state, c.state) << c.what;
        EXPECT_EQ(t.res.status, c.status) << c.what;
        if (c.status == ZQ_STATUS_ERROR_HANGUP) {
            EXPECT_EQ(t.res.code, 41u) << "the termination code";
        }
    }
}

TEST_F(FaxControl, RemoteInfoEndsWithTheSessionsHangupOrTheReceiveTimeOut)
{
    board->play({remote(ident_frame(0x40, "1")),
                 ev(FAXEV_XMIT_RCV_FINISHED, {ScriptedDevice::tag_u8(FAXTAG_TERMINATION_CODE, 33)})});
    args_fax a{};
    TovkFaxGetRemoteInfo(line, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR_HANGUP, 33));
    EXPECT_EQ(line->line_state, 0);
    EXPECT_EQ(a.rem_id[0], 0) << "nothing copied";

    line->line_state = 2;
    line->user_config.max_timeout = 0;
    args_fax b{};
    TovkFaxGetRemoteInfo(line, &b);
    EXPECT_EQ(b.res.status, uint32_t(ZQ_STATUS_TIMEOUT)) << "the board says nothing";
}

// ---- The hold-up, met inside a wait ----------------------------------------------

struct HoldupSeen {
    int calls = 0;
    int section = -1;
    int32_t state = -1;
    uint32_t depth = 99;
    int answer = 0;
    int holdup_result = 0;
    RES async_abort{0, 0};
    void *w_line = nullptr;
};

int record_holdup(LINE_STRUCT *line, void *arg, int section)
{
    auto *s = static_cast<HoldupSeen *>(arg);
    ++s->calls;
    s->section = section;
    s->state = line->line_state;
    s->depth = line->async_max_depth;
    line->holdup_result = s->holdup_result;
    if (s->w_line != nullptr) {
        // An asynchronous abort from inside the callback is refused.
        args_fax a{};
        a.async_lp = s->w_line;
        TovkFaxAbort(line, &a);
        s->async_abort = a.res;
    }
    return s->answer;
}

class FaxHoldup : public FaxControl {
protected:
    HoldupSeen seen;
    void SetUp() override
    {
        FaxControl::SetUp();
        args_fax h{};
        h.holdup_mode = 2;
        h.func = record_holdup;
        h.arg = &seen;
        TovkFaxT30Holdup(line, &h);
        ASSERT_TRUE(res_is(h.res, 0, 0));
    }
    static Bytes holdup(uint8_t section) { return ev(FAXEV_T30_HOLDUP, {ScriptedDevice::tag_u8(FAXTAG_T30_HOLDUP_SECTION, section)}); }
};

TEST_F(FaxHoldup, NonzeroAnswerAbortsTheSessionAndTheWaitSeesItEnd)
{
    seen.answer = 1;
    board->on(TOVK_VERB_FINISH, FAXMODE_XMIT_RCV,
              {ev(FAXEV_XMIT_RCV_FINISHED, {ScriptedDevice::tag_u8(FAXTAG_TERMINATION_CODE, 50)})});
    board->play({holdup(3)});
    args_fax a{};
    TovkFaxGetRemoteInfo(line, &a);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.section, 3);
    EXPECT_EQ(seen.state, 9) << "inside the hold-up function";
    EXPECT_EQ(seen.depth, 0u);
    const auto cmds = board->take();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_TRUE(is_abort(cmds[0])) << "FINISH XMIT_RCV with priority";
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR_HANGUP, 50)) << "the session ended while awaited";
    EXPECT_EQ(line->line_state, 0);
}

TEST_F(FaxHoldup, ZeroAnswerContinuesWithTheSessionsParametersInSection5)
{
    line->can_xmit_cur = 1;
    line->can_rcv_cur = 0;
    line->Resolution_file = 1;
    line->Width_file = 2;
    line->eff_pt_file = 0;
    struct Case {
        uint8_t section;
        int holdup_result;
        size_t tags;
    };
    for (const Case c : {Case{5, 1, 5}, Case{5, 0, 0}, Case{2, 1, 0}}) {
        seen = HoldupSeen{};
        seen.holdup_result = c.holdup_result;
        line->line_state = 3;
        board->play({holdup(c.section)});
        board->feed({remote(kDis)});  // a held-up board speaks again once continued
        args_fax a{};
        TovkFaxGetRemoteInfo(line, &a);
        EXPECT_TRUE(res_is(a.res, 0, 0)) << "section " << int(c.section) << " calls " << seen.calls;
        EXPECT_EQ(seen.state, 9);
        EXPECT_EQ(line->line_state, 4) << "restored after the hold-up, then the DIS";
        const auto cmds = board->take();
        ASSERT_EQ(cmds.size(), 1u);
        EXPECT_EQ(cmds[0].verb, uint32_t(TOVK_VERB_REQUEST));
        EXPECT_EQ(cmds[0].specifier, uint32_t(FAXREQ_T30_CONTINUE));
        ASSERT_EQ(cmds[0].tags.size(), c.tags) << "section " << int(c.section) << " result " << c.holdup_result;
        if (c.tags != 0) {
            EXPECT_EQ(cmds[0].tag_ids(), (std::vector<uint32_t>{FAXTAG_CAN_XMIT, FAXTAG_CAN_RCV, FAXTAG_XMIT_PG_RES,
                                                                FAXTAG_XMIT_PG_WIDTH, FAXTAG_EFF_PAGE_TYPE}));
            EXPECT_EQ(cmds[0].find(FAXTAG_CAN_XMIT)->as_int(), 1);
            EXPECT_EQ(cmds[0].find(FAXTAG_XMIT_PG_WIDTH)->as_int(), 2);
        }
    }
}

TEST_F(FaxHoldup, EcmSectionWhileCorrectingOnlyMarksTheHoldupPending)
{
    line->dcs[TOVK_DCS_ECM] = 1;
    line->last_fsk_fcf = 0x82;
    line->line_state = 3;
    board->play({holdup(7)});
    board->feed({remote(kDis)});  // a held-up board speaks again once continued
    args_fax a{};
    TovkFaxGetRemoteInfo(line, &a);
    EXPECT_TRUE(res_is(a.res, 0, 0));
    EXPECT_EQ(seen.calls, 0);
    EXPECT_EQ(line->Holdup_mode & 0x80, 0x80);
    EXPECT_TRUE(board->take().empty());
}

// ---- The poll, through the dispatcher ----------------------------------------------

TEST_F(FaxControl, PollSwapsDirectionAtTheTurnaroundAndEndsWithTheSession)
{
    pyrn::config::of(line).max_pagelist = 30;
    unsigned char mem[64] = {};
    args_infopkt o{};
    o.buf = mem;
    o.buf_size = sizeof(mem);
    InfopktStream *rx = TovkIntInfopktOpenMem(&o);
    ASSERT_NE(rx, nullptr);
    // Receiving first: the caller identifies itself, and before any
    // training the board turns the session round, then ends it.
    board->feed({remote(ident_frame(0x40, "+44 20")), remote(kDis), ev(FAXEV_DIRECTION_CHANGE),
                 remote(ident_frame(0x40, "+44 21")),
                 ev(FAXEV_XMIT_RCV_FINISHED, {ScriptedDevice::tag_u8(FAXTAG_TERMINATION_CODE, 12),
                                              ScriptedDevice::tag_u32(FAXTAG_TIME_T1, 4321)})});
    args_fax a{};
    a.oa_flag = 90;
    a.r_ips = rx;
    TovkFaxPoll(line, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR_HANGUP, 12));
    EXPECT_EQ(std::string(a.fax_res.remote_id), "+44 20") << "copied after the first negotiation";
    EXPECT_EQ(a.fax_res.time_t1, 4321u) << "the session end's statistics went into the poll's record";
    EXPECT_EQ(a.fax_res.ffom, 7u);
    EXPECT_EQ(line->Fax_result, nullptr);
    EXPECT_EQ(line->fax_phase, 0);
    args_infopkt c{};
    c.ips = rx;
    TovkIntInfopktClose(&c);
}

TEST_F(FaxControl, PollWithoutAPageReportListKeepsNoResults)
{
    pyrn::config::of(line).max_pagelist = 0;
    unsigned char mem[16] = {};
    args_infopkt o{};
    o.buf = mem;
    o.buf_size = sizeof(mem);
    InfopktStream *rx = TovkIntInfopktOpenMem(&o);
    board->feed({ev(FAXEV_XMIT_RCV_FINISHED, {ScriptedDevice::tag_u8(FAXTAG_TERMINATION_CODE, 12),
                                              ScriptedDevice::tag_u32(FAXTAG_TIME_T1, 99)})});
    args_fax a{};
    a.oa_flag = 90;
    a.r_ips = rx;
    TovkFaxPoll(line, &a);
    EXPECT_EQ(a.res.status, uint32_t(ZQ_STATUS_ERROR_HANGUP));
    EXPECT_EQ(a.fax_res.time_t1, 0u);
    EXPECT_EQ(a.fax_res.ffom, 0u) << "no record was the session's";
    EXPECT_EQ(line->Fax_result, nullptr);
    args_infopkt c{};
    c.ips = rx;
    TovkIntInfopktClose(&c);
}

// ---- The asynchronous abort -----------------------------------------------------------

TEST_F(FaxControl, AsynchronousAbortPendingUntilTheDriverHasRoomThenSent)
{
    start_pending_abort();
    EXPECT_TRUE(board->take().empty()) << "the driver took nothing yet";
    buffer_free();
    args_fax b{};
    b.async_lp = TOVK_ASYNC_CONTINUE;
    b.oa_flag = 1234;
    TovkFaxAbort(line, &b);
    EXPECT_TRUE(res_is(b.res, 0, 0));
    EXPECT_EQ(b.oa_flag, 0) << "the frame's copy of the first call's block came back";
    EXPECT_EQ(line->async_max_depth, 0u);
    EXPECT_EQ(line->async_stack_cur, line->async_stack) << "every frame popped";
    const auto cmds = board->take();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_TRUE(is_abort(cmds[0]));

    // The stack stays: the next abort completes in one call.
    const uint64_t allocs = tovk_mem_alloc_calls();
    args_fax c{};
    c.async_lp = w_line;
    TovkFaxAbort(line, &c);
    EXPECT_TRUE(res_is(c.res, 0, 0));
    EXPECT_EQ(line->async_max_depth, 0u);
    EXPECT_EQ(tovk_mem_alloc_calls(), allocs);
    ASSERT_EQ(board->take().size(), 1u);
}

TEST_F(FaxControl, AsynchronousAbortWhoseSendTimedOutEndsWithStatus6)
{
    line->user_config.max_timeout = 0;  // the block's own time-out, not the configured one
    start_pending_abort();
    dev.push_receive_to(w_session, ScriptedDevice::notification(w_line->session_addr, line->session_addr, 3));
    args_packet w;
    std::memset(&w, 0, sizeof(w));
    w.timeout = 100;
    ASSERT_EQ(TovkIntActivityWait(w_line, &w), line);
    args_fax b{};
    b.async_lp = TOVK_ASYNC_CONTINUE;
    TovkFaxAbort(line, &b);
    EXPECT_EQ(b.res.status, uint32_t(ZQ_STATUS_TIMEOUT));
    EXPECT_EQ(line->async_max_depth, 0u);
    EXPECT_EQ(line->async_stack_cur, line->async_stack);
    EXPECT_TRUE(board->take().empty()) << "nothing sent";
}

TEST_F(FaxControl, AsynchronousAbortCarriesTheSendsFailure)
{
    dev.fail_next_status(TOVK_MSG_SEND_ASYNC, GDI_STS_SESSIONHANDLEBAD);
    args_fax a{};
    a.async_lp = w_line;
    TovkFaxAbort(line, &a);
    EXPECT_EQ(a.res.status, uint32_t(ZQ_STATUS_ERROR));
    EXPECT_NE(a.res.code, 0u);
    EXPECT_EQ(line->async_max_depth, 0u);
    EXPECT_EQ(line->async_stack_cur, line->async_stack);
}

TEST_F(FaxControl, ResumeRules)
{
    // Nothing pending: the resume marker has nothing to continue.
    args_fax m{};
    m.async_lp = TOVK_ASYNC_CONTINUE;
    TovkFaxAbort(line, &m);
    EXPECT_TRUE(res_is(m.res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR));
    EXPECT_NE(line->Reset_status & TOVK_RS_OP_ERROR, 0u);
    EXPECT_EQ(line->async_max_depth, 0u);

    start_pending_abort();
    line->Reset_status = 0;
    struct Case {
        const char *what;
        void *lp;
        uint32_t code;
        bool status_bit;
    };
    for (const Case &c : {Case{"a new context while pending", w_line, APIERR_ASYNC_LP_ERR, true},
                          Case{"a synchronous abort while pending", nullptr, APIERR_ASYNC_LP_ERR, false}}) {
        line->Reset_status = 0;
        args_fax b{};
        b.async_lp = c.lp;
        TovkFaxAbort(line, &b);
        EXPECT_TRUE(res_is(b.res, ZQ_STATUS_ERROR, c.code)) << c.what;
        EXPECT_EQ((line->Reset_status & TOVK_RS_OP_ERROR) != 0, c.status_bit) << c.what;
    }
    // Another operation may not continue the abort's chain.
    args_packet r;
    std::memset(&r, 0, sizeof(r));
    r.async_lp = TOVK_ASYNC_CONTINUE;
    r.timeout = 100;
    TovkIntReceivePkt(line, &r);
    EXPECT_TRUE(res_is(r.res, ZQ_STATUS_ERROR, APIERR_ASYNC_CONTEXT_ERR));
    EXPECT_TRUE(board->take().empty());

    // The chain survived every refusal.
    buffer_free();
    args_fax d{};
    d.async_lp = TOVK_ASYNC_CONTINUE;
    TovkFaxAbort(line, &d);
    EXPECT_TRUE(res_is(d.res, 0, 0));
    EXPECT_EQ(line->async_max_depth, 0u);
    ASSERT_EQ(board->take().size(), 1u);
}

TEST_F(FaxControl, AbortMayNotContinueAnotherOperationsChain)
{
    args_packet r;
    std::memset(&r, 0, sizeof(r));
    r.async_lp = w_line;
    r.timeout = 1000;
    ASSERT_EQ(TovkIntReceivePkt(line, &r), 1);
    ASSERT_TRUE(res_is(r.res, ZQ_STATUS_CONTINUING, 0)) << "nothing queued: the receive waits";
    line->Reset_status = 0;
    args_fax a{};
    a.async_lp = TOVK_ASYNC_CONTINUE;
    TovkFaxAbort(line, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_ASYNC_CONTEXT_ERR));
    EXPECT_NE(line->Reset_status & TOVK_RS_OP_ERROR, 0u);
    EXPECT_TRUE(board->take().empty());
    EXPECT_EQ(line->async_max_depth, 1u) << "the receive's frame is untouched";
}

TEST_F(FaxHoldup, AsynchronousAbortInsideTheHoldupFunctionIsRefusedWithoutTheStatusBit)
{
    seen.w_line = w_line;
    line->line_state = 3;
    line->Reset_status = 0;
    board->play({holdup(1)});
    board->feed({remote(kDis)});  // a held-up board speaks again once continued
    args_fax a{};
    TovkFaxGetRemoteInfo(line, &a);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(res_is(seen.async_abort, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR));
    EXPECT_EQ(line->Reset_status & TOVK_RS_OP_ERROR, 0u);
    const auto cmds = board->take();
    ASSERT_EQ(cmds.size(), 1u) << "only the T30_CONTINUE";
    EXPECT_EQ(cmds[0].specifier, uint32_t(FAXREQ_T30_CONTINUE));
}

void *refuse_the_async_stack(unsigned long size, int unit, int kind)
{
    return kind == TOVK_ALLOC_ASYNC_STACK ? nullptr : default_alloc_func(size, unit, kind);
}

TEST_F(FaxControl, NoMemoryForTheStackOrNoRoomLeftOnIt)
{
    TovkIntMemAllocFuncsSet(refuse_the_async_stack, nullptr);
    args_fax a{};
    a.async_lp = w_line;
    TovkFaxAbort(line, &a);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_MEMORY));
    EXPECT_NE(line->Reset_status & TOVK_RS_OP_ERROR, 0u);
    EXPECT_EQ(line->async_max_depth, 0u);
    EXPECT_TRUE(board->take().empty());
    TovkIntMemAllocFuncsSet(nullptr, nullptr);

    // An enclosing operation whose frame leaves less room than the
    // abort's frame and its copy of the fax block need: the abort is
    // entered one level deeper, as the dispatcher's hold-up does.
    args_fax first{};
    first.async_lp = w_line;
    TovkFaxAbort(line, &first);  // allocates the stack
    ASSERT_TRUE(res_is(first.res, 0, 0));
    board->take();
    auto *base = static_cast<unsigned char *>(line->async_stack);
    unsigned char *const outer_end = base + TOVK_ASYNC_STACK_SIZE - sizeof(args_fax);
    auto *outer = reinterpret_cast<pyrn::async::Frame *>(base);
    std::memset(outer, 0, sizeof(*outer));
    outer->next = outer_end;
    line->async_stack_cur = outer_end;
    line->async_max_depth = 1;
    line->async_cur_depth = 1;
    line->Reset_status = 0;
    args_fax inner{};
    inner.async_lp = TOVK_ASYNC_CONTINUE;
    TovkFaxAbort(line, &inner);
    EXPECT_TRUE(res_is(inner.res, ZQ_STATUS_ERROR, APIERR_MEMORY));
    EXPECT_NE(line->Reset_status & TOVK_RS_OP_ERROR, 0u);
    EXPECT_EQ(line->async_max_depth, 1u) << "nothing pushed";
    EXPECT_EQ(line->async_stack_cur, outer_end);
    EXPECT_TRUE(board->take().empty());
    line->async_max_depth = 0;
    line->async_cur_depth = 0;
    line->async_stack_cur = base;
}

}  // namespace
