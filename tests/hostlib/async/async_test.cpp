// Asynchronous operations on lines of the scripted device, whose
// asynchronous receive answers "pending" when nothing is queued; the tests
// send the driver's notifications to the waiting context themselves.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_device.h"
#include "scripted_fax_board.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

using pyrn::testing::addr;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedDevice;
using pyrn::testing::ScriptedFaxBoard;
using pyrn::testing::SendResult;

// Two units, because an asynchronous operation involves two lines: the one that works and the one
// on which its notifications arrive.
const m_tovk_addr kBoardA = addr(0, 3, 2, 0);
const m_tovk_addr kBoardW = addr(0, 4, 2, 0);
constexpr uint8_t kFac = TOVK_FAC_VTTY;

// Zeroed arguments for one call. lp decides its kind: nullptr is a synchronous call, a line
// pointer starts an asynchronous one with that line as waiting context, and TOVK_ASYNC_CONTINUE
// resumes the pending one. The time-out is 0 until the caller sets it, which for a receive means
// that it does not wait.
args_packet fresh(void *lp = nullptr)
{
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.async_lp = lp;
    return a;
}

// The trace sink is a plain function without a user pointer, so the captured lines are kept in
// static storage and cleared in SetUp().
std::vector<std::string> &traces()
{
    static std::vector<std::string> t;
    return t;
}
void capture(LINE_STRUCT *, int, const char *text) { traces().push_back(text); }

::testing::AssertionResult res_is(const RES &r, uint32_t status, uint32_t code)
{
    if (r.status == status && r.code == code)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "RES (" << r.status << ", " << r.code << "), expected (" << status << ", "
                                         << code << ")";
}

// Holds a working line and its waiting context. The usual cycle is: start an operation on a_line
// with w_line as context, let it go pending, queue what it waits for, send the notification to
// w_line, take it with wait_activity(), and continue on a_line with fresh arguments.
class AsyncTest : public ::testing::Test {
protected:
    ScriptedDevice &dev = ScriptedDevice::instance();
    LINE_STRUCT *a_line = nullptr;  // the working line
    LINE_STRUCT *w_line = nullptr;  // its waiting context
    uint32_t a_session = 0, w_session = 0;

    void SetUp() override
    {
        dev.install();
        dev.add_unit(0, kBoardA);
        dev.add_unit(1, kBoardW);
        a_line = attach(0, &a_session);
        w_line = attach(1, &w_session);
        // Drops the packets of both attaches, so that tests can count from zero.
        while (dev.pop_sent()) {
        }
        traces().clear();
        // The sink is set after the attaches and removed before the detaches, so traces() holds
        // what the test itself caused.
        tovk_trace_set_sink(capture);
    }
    void TearDown() override
    {
        tovk_trace_set_sink(nullptr);
        detach(a_line);
        detach(w_line);
        dev.uninstall();
    }
    // The session is read directly after the attach, because last_session() moves on with the next
    // one. Tests need it to put packets into the queue of one particular line.
    LINE_STRUCT *attach(int unit, uint32_t *session)
    {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = unit;
        LINE_STRUCT *l = TovkLineAttach(&la);
        EXPECT_NE(l, nullptr) << la.res.status << "," << la.res.code;
        *session = dev.last_session();
        return l;
    }
    // Takes the pointer by reference and clears it, so a test may detach a line itself and
    // TearDown() then passes over it.
    static void detach(LINE_STRUCT *&l)
    {
        if (!l)
            return;
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        TovkSessionDetach(l, &la);
        l = nullptr;
    }
    // Builds a packet from board A to the working line. Both addresses get the same facility, so
    // the packet looks like an answer from the facility the line talks to.
    Bytes to_a(uint8_t fac, const std::vector<Bytes> &cmds)
    {
        m_tovk_addr d = a_line->src_addr;
        d.mm_bFacility = fac;
        m_tovk_addr r = kBoardA;
        r.mm_bFacility = fac;
        return ScriptedDevice::packet(d, r, 0, cmds, 1);
    }
    // Queues the driver's notice on the session of the waiting line, not on that of the line it is
    // about. The tests use type 1 when a refused send may be tried again, 2 when a packet can be
    // received and 3 when the request has timed out.
    void notify(LINE_STRUCT *about, uint32_t type)
    {
        dev.push_receive_to(w_session, ScriptedDevice::notification(w_line->session_addr, about->session_addr, type));
    }
    // Starts an asynchronous receive on the working line that goes pending.
    void start_pending_receive(uint32_t timeout = 1000)
    {
        // r ends with this function while the receive is still pending. That works because a
        // continuation brings its own args_packet, and the result is delivered into that one.
        args_packet r = fresh(w_line);
        r.timeout = timeout;
        ASSERT_EQ(TovkIntReceivePkt(a_line, &r), 1);
        ASSERT_TRUE(res_is(r.res, ZQ_STATUS_CONTINUING, 0));
    }
    // Waits synchronously on the waiting line and returns the line that the notification names, or
    // nullptr on a time-out or an error; res tells these two apart.
    LINE_STRUCT *wait_activity(RES *res = nullptr, uint32_t timeout = 100)
    {
        args_packet w = fresh();
        w.timeout = timeout;
        LINE_STRUCT *l = TovkIntActivityWait(w_line, &w);
        if (res)
            *res = w.res;
        return l;
    }
};

// ---------------------------------------------------------------------------
// The context rules.
// ---------------------------------------------------------------------------

TEST_F(AsyncTest, ContextRules)
{
    args_packet r = fresh(TOVK_ASYNC_CONTINUE);
    r.timeout = 100;
    EXPECT_EQ(TovkIntReceivePkt(a_line, &r), TOVK_RCV_NONE);
    EXPECT_TRUE(res_is(r.res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR)) << "nothing to continue";
    // A refused call must leave no frame behind, or the next call would find a chain that was
    // never started.
    EXPECT_EQ(a_line->async_max_depth, 0u);

    start_pending_receive();
    struct Case {
        const char *what;
        void *lp;
        bool send;  // continue with another operation
        uint32_t code;
    };
    // The two codes separate two mistakes: a context argument that does not fit the state of the
    // line, and a proper continue that names a different operation from the one waiting.
    for (const Case &c : {Case{"a line pointer while a chain is pending", w_line, false, APIERR_ASYNC_LP_ERR},
                          Case{"another operation than the pending one", TOVK_ASYNC_CONTINUE, true,
                               APIERR_ASYNC_CONTEXT_ERR},
                          Case{"a synchronous call while a chain is pending", nullptr, false,
                               APIERR_ASYNC_LP_ERR}}) {
        args_packet b = fresh(c.lp);
        b.timeout = 100;
        // The contents do not matter, as the call is to be refused for its context.
        unsigned char pkt[16] = {};
        if (c.send) {
            b.pkt_buf = pkt;
            b.pkt_len = sizeof(pkt);
            TovkIntSendPkt(a_line, &b);
        } else {
            TovkIntReceivePkt(a_line, &b);
        }
        EXPECT_TRUE(res_is(b.res, ZQ_STATUS_ERROR, c.code)) << c.what;
    }
    args_packet clr = fresh(w_line);
    TovkIntClearInput(a_line, &clr);
    EXPECT_TRUE(res_is(clr.res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR)) << "the clears have no asynchronous form";

    // The chain survived every refusal: a packet and its notification let
    // it complete.
    dev.push_receive_to(a_session, to_a(kFac, {ScriptedDevice::command(8, 4, {})}));
    // The packet is queued before the notification, since the continued receive goes to fetch it
    // and would otherwise find nothing.
    notify(a_line, 2);
    EXPECT_EQ(wait_activity(), a_line);
    args_packet c = fresh(TOVK_ASYNC_CONTINUE);
    EXPECT_EQ(TovkIntReceivePkt(a_line, &c), TOVK_RCV_TAKEN);
    EXPECT_TRUE(res_is(c.res, 0, 0));
    // The length covers the whole packet with its header, not just the command, hence the
    // comparison with an identical packet built again.
    EXPECT_EQ(c.pkt_len, to_a(kFac, {ScriptedDevice::command(8, 4, {})}).size());
    EXPECT_EQ(a_line->async_max_depth, 0u);
}

TEST_F(AsyncTest, ReceiveWithTimeout0NeverGoesPending)
{
    args_packet r = fresh(w_line);
    // A time-out of 0 only looks into the queue, so even with a context there is nothing to wait
    // for. The request count shows that no asynchronous request reached the driver.
    r.timeout = 0;
    EXPECT_EQ(TovkIntReceivePkt(a_line, &r), TOVK_RCV_NONE);
    EXPECT_TRUE(res_is(r.res, ZQ_STATUS_TIMEOUT, 0));
    EXPECT_EQ(a_line->async_max_depth, 0u);
    EXPECT_EQ(dev.request_count(TOVK_MSG_RECEIVE_ASYNC), 0u);
}

// Starts at -1, which no expected code equals, so a callback that did not run cannot pass for a
// refusal.
int g_async_in_callback_status = -1;
int callback_tries_async(LINE_STRUCT *line, args_packet *)
{
    args_packet a = fresh(TOVK_ASYNC_CONTINUE);
    a.facility = kFac;
    a.verb = TOVK_VERB_EVENT;
    a.specifier = 3;
    a.timeout = 10;
    TovkIntWaitCmd(line, &a);
    g_async_in_callback_status = static_cast<int>(a.res.code);
    return 0;
}

TEST_F(AsyncTest, AsynchronousCallInsideACallbackIsRefused)
{
    a_line->Incoming_cmd_func = callback_tries_async;
    dev.push_receive_to(a_session, to_a(kFac, {ScriptedDevice::command(8, 4, {})}));
    // The outer receive is synchronous and dispatches the packet, which brings the callback into
    // play; the asynchronous call comes from within that dispatch.
    args_packet p = fresh();
    p.timeout = 10;
    TovkIntRcvProcessPkt(a_line, &p);
    EXPECT_EQ(g_async_in_callback_status, static_cast<int>(APIERR_ASYNC_LP_ERR));
}

// ---------------------------------------------------------------------------
// Time-outs of pending requests.
// ---------------------------------------------------------------------------

TEST_F(AsyncTest, PendingReceiveThatTimesOutEndsWithStatus6)
{
    // A notification of type 3 ends the wait with no packet queued. The continue then has to
    // report the time-out from the notification alone.
    start_pending_receive(50);
    notify(a_line, 3);
    EXPECT_EQ(wait_activity(), a_line);
    args_packet c = fresh(TOVK_ASYNC_CONTINUE);
    EXPECT_EQ(TovkIntReceivePkt(a_line, &c), TOVK_RCV_NONE);
    EXPECT_TRUE(res_is(c.res, ZQ_STATUS_TIMEOUT, 0));
    EXPECT_EQ(dev.request_count(TOVK_MSG_RECEIVE_ASYNC), 1u) << "a timed-out frame asks the driver no more";
}

TEST_F(AsyncTest, PendingReceiveWithTheConfiguredTimeoutEndsWithHangup505)
{
    // 0xFFFFFFFF stands for the line's configured time-out, here 5. The notification is the same
    // type 3 as in the test before, but running out of the configured time is reported as a
    // hangup, not as status 6.
    a_line->user_config.max_timeout = 5;
    start_pending_receive(0xFFFFFFFFu);
    notify(a_line, 3);
    EXPECT_EQ(wait_activity(), a_line);
    args_packet c = fresh(TOVK_ASYNC_CONTINUE);
    EXPECT_EQ(TovkIntReceivePkt(a_line, &c), TOVK_RCV_NONE);
    EXPECT_TRUE(res_is(c.res, ZQ_STATUS_ERROR_HANGUP, 505));
}

// ---------------------------------------------------------------------------
// Activity wait and trigger.
// ---------------------------------------------------------------------------

TEST_F(AsyncTest, TriggerMakesTheWaitReturnTheLine)
{
    // The trigger is called on the line to be reported, and the context argument names the line
    // that is to wake up. No operation has to be pending on either.
    args_packet t = fresh(w_line);
    TovkIntActivityTrigger(a_line, &t);
    EXPECT_TRUE(res_is(t.res, 0, 0));
    EXPECT_EQ(wait_activity(), a_line);
    RES r;
    // The second wait gets a short time-out, because it is expected to run out.
    EXPECT_EQ(wait_activity(&r, 20), nullptr);
    EXPECT_TRUE(res_is(r, ZQ_STATUS_TIMEOUT, 0)) << "one trigger, one activity";
}

TEST_F(AsyncTest, TriggerWithoutAWaitingContextSendsNothing)
{
    // The cast gives both list elements the type void *; a bare nullptr has a type of its own and
    // the list would not compile.
    for (void *lp : {static_cast<void *>(nullptr), TOVK_ASYNC_CONTINUE}) {
        args_packet t = fresh(lp);
        TovkIntActivityTrigger(a_line, &t);
        EXPECT_TRUE(res_is(t.res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR));
    }
    EXPECT_EQ(dev.sent_count(), 0u);
}

TEST_F(AsyncTest, NotificationsForUnknownSessionsAreSkipped)
{
    start_pending_receive();
    // The unknown address comes first in the queue, so a single wait has to step over it to reach
    // the notification for a_line.
    dev.push_receive_to(w_session, ScriptedDevice::notification(w_line->session_addr, addr(9, 9, 9, 9), 2));
    notify(a_line, 2);
    EXPECT_EQ(wait_activity(), a_line);
    bool warned = false;
    for (const auto &t : traces())
        warned = warned || t.find("Warning: Notification for unknown addr 09 09 09 09") != std::string::npos;
    EXPECT_TRUE(warned);

    // Only unknown ones until the time-out: (6, 0).
    dev.push_receive_to(w_session, ScriptedDevice::notification(w_line->session_addr, addr(9, 9, 9, 9), 2));
    RES r;
    EXPECT_EQ(wait_activity(&r, 50), nullptr);
    EXPECT_TRUE(res_is(r, ZQ_STATUS_TIMEOUT, 0));
}

TEST_F(AsyncTest, NotificationWithAShortAddressOrNoTypeIsRefused)
{
    // These notifications are put together by hand, since the helper always builds complete ones.
    // The first has three address bytes instead of four, the second a full address but no type in
    // tag 15.
    const m_tovk_addr ctl = addr(11, 1, 1, 0);
    for (const Bytes &cmd :
         {ScriptedDevice::command(8, 6, {ScriptedDevice::tag(4, 0, Bytes{1, 2, 3}), ScriptedDevice::tag_u32(15, 2)}),
          ScriptedDevice::command(8, 6, {ScriptedDevice::tag(4, 0, Bytes{1, 2, 3, 4})})}) {
        dev.push_receive_to(w_session, ScriptedDevice::packet(w_line->session_addr, ctl, 0x20, {cmd}, 1));
        RES r;
        // Unlike a notification for an unknown address, a malformed one is not skipped: it ends
        // the wait with an error.
        EXPECT_EQ(wait_activity(&r), nullptr);
        EXPECT_TRUE(res_is(r, ZQ_STATUS_ERROR, APIERR_INVALID_BOARD_PARAM));
    }
}

// ---------------------------------------------------------------------------
// Sends and chains of inner operations.
// ---------------------------------------------------------------------------

TEST_F(AsyncTest, Mode3SendMeetingAPacketDispatchesItAsynchronously)
{
    // The packet is waiting before the send begins and comes from another facility than the one
    // the command goes to, so it cannot be taken for an answer to it.
    dev.push_receive_to(a_session, to_a(TOVK_FAC_SPEECH, {ScriptedDevice::command(8, 16, {})}));
    unsigned char cmd[] = {0x02, 0x00, 0x08, 0x03};
    args_packet s = fresh(w_line);
    s.facility = kFac;
    s.cmd_ptr = cmd;
    s.cmd_len = sizeof(cmd);
    s.incoming_flag = 3;
    s.timeout = 1000;
    // The context allows the call to go pending, but the packet is already there, so the final
    // result comes back from the first call.
    EXPECT_EQ(TovkIntSendCmd(a_line, &s), TOVK_SEND_DISPATCHED);
    EXPECT_TRUE(res_is(s.res, 0, 0));
    EXPECT_EQ(a_line->vad_state, 1u) << "the incoming packet reached the dispatcher";
    EXPECT_EQ(dev.sent_count(), 0u) << "mode 3 returns after the dispatch, unsent";
    EXPECT_EQ(a_line->async_max_depth, 0u);
}

TEST_F(AsyncTest, GetVarContinuesThroughItsInnerOperations)
{
    // The GET is sent at once and the chain stops in the wait for the answer, with a frame for
    // each nested operation. Depth and sent count show how far it got.
    args_packet g = fresh(w_line);
    g.facility = kFac;
    g.tag_id = 5;
    TovkIntGetVar(a_line, &g);
    ASSERT_TRUE(res_is(g.res, ZQ_STATUS_CONTINUING, 0));
    EXPECT_EQ(dev.sent_count(), 1u) << "the GET went out";
    EXPECT_GE(a_line->async_max_depth, 3u) << "get, wait, receive of commands, receive";

    // The answer carries tag 5, the one asked for, with the value 4242.
    dev.push_receive_to(a_session, to_a(kFac, {ScriptedDevice::command(8, 124, {ScriptedDevice::tag_u32(5, 4242)})}));
    notify(a_line, 2);
    ASSERT_EQ(wait_activity(), a_line);
    // The continue repeats neither facility nor tag; they have to come from the suspended frames.
    // One call on the outermost operation carries the whole chain to its end.
    args_packet c = fresh(TOVK_ASYNC_CONTINUE);
    TovkIntGetVar(a_line, &c);
    EXPECT_TRUE(res_is(c.res, 0, 0));
    EXPECT_EQ(c.var_value, 4242u);
    EXPECT_EQ(a_line->async_max_depth, 0u);
}

TEST_F(AsyncTest, NoAllocationAfterTheFirstAsynchronousCall)
{
    // One complete pending receive. A failing ASSERT leaves just the lambda, so the loop below
    // would go on with its next round.
    auto cycle = [&] {
        start_pending_receive();
        dev.push_receive_to(a_session, to_a(kFac, {ScriptedDevice::command(8, 4, {})}));
        notify(a_line, 2);
        ASSERT_EQ(wait_activity(), a_line);
        args_packet c = fresh(TOVK_ASYNC_CONTINUE);
        ASSERT_EQ(TovkIntReceivePkt(a_line, &c), TOVK_RCV_TAKEN);
    };
    // The first cycle may allocate what the line keeps for asynchronous work. The count is taken
    // after it, and five more cycles must not raise it.
    cycle();
    const uint64_t before = tovk_mem_alloc_calls();
    for (int i = 0; i < 5; ++i)
        cycle();
    EXPECT_EQ(tovk_mem_alloc_calls(), before);
}

// ---------------------------------------------------------------------------
// Detach.
// ---------------------------------------------------------------------------

TEST_F(AsyncTest, DetachOfAPendingLineCancelsItsRequestAndLeavesTheList)
{
    start_pending_receive();
    // Saved first, because detach() clears a_line and the address is needed for the late
    // notification.
    const m_tovk_addr gone = a_line->session_addr;
    detach(a_line);
    EXPECT_EQ(dev.request_count(TOVK_ASYNC_CANCEL), 1u);
    // The driver's late notice about the gone line is an unknown address.
    dev.push_receive_to(w_session, ScriptedDevice::notification(w_line->session_addr, gone, 2));
    RES r;
    EXPECT_EQ(wait_activity(&r, 20), nullptr);
    EXPECT_TRUE(res_is(r, ZQ_STATUS_TIMEOUT, 0));
    // The waiting line keeps a list of lines that may notify it. An entry left behind would point
    // to a line that no longer exists.
    EXPECT_EQ(w_line->notify_head, nullptr);
}

TEST_F(AsyncTest, DetachOfTheWaitingContextFailsTheNextContinuation)
{
    start_pending_receive();
    detach(w_line);
    // The working line must not keep a pointer to the detached context. The chain itself is
    // noticed as lost by the next continue, which reports the context error and clears it away.
    EXPECT_EQ(a_line->cur_async_lp, nullptr);
    args_packet c = fresh(TOVK_ASYNC_CONTINUE);
    EXPECT_EQ(TovkIntReceivePkt(a_line, &c), TOVK_RCV_NONE);
    EXPECT_TRUE(res_is(c.res, ZQ_STATUS_ERROR, APIERR_ASYNC_CONTEXT_ERR));
    // The chain is gone with its context: the line works synchronously again.
    dev.push_receive_to(a_session, to_a(kFac, {ScriptedDevice::command(8, 4, {})}));
    args_packet s = fresh();
    s.timeout = 10;
    EXPECT_EQ(TovkIntReceivePkt(a_line, &s), TOVK_RCV_TAKEN);
}

// ---------------------------------------------------------------------------
// The dispatcher's own asynchronous steps: the fax holdup's T30_CONTINUE and
// an alert the application turned into another command.
// ---------------------------------------------------------------------------

struct HoldupSeen {
    // The starting values -1 and 99 differ from what the tests expect, so a section or a depth of
    // 0 has to come from a real call.
    int calls = 0;
    int section = -1;
    uint32_t depth_in_callback = 99;
    uint32_t in_callback = 0;
    int closing_calls = 0;
};
HoldupSeen g_holdup;

// Notes the state of the line as the application sees it during the callback. Returning 0 lets the
// fax go on; holdup_abort() below returns 1 for the opposite.
int holdup_continue(LINE_STRUCT *line, void *, int section)
{
    ++g_holdup.calls;
    g_holdup.section = section;
    g_holdup.depth_in_callback = line->async_max_depth;
    g_holdup.in_callback = line->in_callback;
    line->holdup_result = 1;  // section 5: send the current capabilities
    return 0;
}
// Installed as the incoming command callback, which the dispatcher calls when it closes a
// dispatch. The count shows whether that happened before or after the pending send.
int count_closing(LINE_STRUCT *, args_packet *)
{
    ++g_holdup.closing_calls;
    return 0;
}

// Prepares the working line for a fax holdup. The line state 6 is the one to be restored, as
// opposed to 9 during the holdup, and the capability values differ from each other so that a
// mixed-up tag shows.
class AsyncHoldupTest : public AsyncTest {
protected:
    void SetUp() override
    {
        // The base has to run first, as it creates a_line.
        AsyncTest::SetUp();
        g_holdup = HoldupSeen{};
        a_line->Holdup_func = holdup_continue;
        a_line->Incoming_cmd_func = count_closing;
        a_line->line_state = 6;
        a_line->can_xmit_cur = 0x1234;
        a_line->can_rcv_cur = 0x56;
        a_line->Resolution_file = 1;
        a_line->Width_file = 2;
        a_line->eff_pt_file = 0x20000;
    }
    // Tag 75 carries the section number that the callback is given.
    Bytes holdup(uint8_t section)
    {
        return to_a(TOVK_FAC_FAX, {ScriptedFaxBoard::event(16, {ScriptedDevice::tag_u8(75, section)})});
    }
    // Starts an asynchronous receive-and-dispatch of what is queued.
    int rcv_process(args_packet *r, void *lp)
    {
        *r = fresh(lp);
        r->timeout = 1000;
        return TovkIntRcvProcessPkt(a_line, r);
    }
};

TEST_F(AsyncHoldupTest, PendingContinueResumesAndClosesTheDispatch)
{
    ScriptedFaxBoard fax(dev, a_line, kBoardA);
    dev.push_receive_to(a_session, holdup(5));
    SendResult busy;
    busy.err = GDI_STS_PENDING;  // no driver buffer for the continue yet
    // The attempt that finds no buffer is kept out of the record. So fax.commands() stays empty
    // until the resumed send and then holds one command, not two.
    busy.record = false;
    dev.push_send_result(busy);

    args_packet r;
    // The dispatch has received the packet and called the application, and stops at the send. A
    // result of 1 together with the continuing status means that it is not finished.
    EXPECT_EQ(rcv_process(&r, w_line), 1);
    ASSERT_TRUE(res_is(r.res, ZQ_STATUS_CONTINUING, 0));
    EXPECT_EQ(g_holdup.calls, 1);
    EXPECT_EQ(g_holdup.section, 5);
    EXPECT_EQ(g_holdup.depth_in_callback, 0u) << "the callback sees no chain";
    EXPECT_EQ(g_holdup.in_callback, 1u);
    EXPECT_EQ(g_holdup.closing_calls, 0) << "the dispatch closes once the continue is sent";
    EXPECT_EQ(a_line->line_state, 9) << "in holdup until the continue is sent";
    EXPECT_TRUE(fax.commands().empty());

    // Type 1, as the operation waits for a send to become possible. No packet is queued this time:
    // the continue takes up the send and must not ask the application again.
    notify(a_line, 1);
    ASSERT_EQ(wait_activity(), a_line);
    args_packet c = fresh(TOVK_ASYNC_CONTINUE);
    EXPECT_EQ(TovkIntRcvProcessPkt(a_line, &c), TOVK_RCV_TAKEN);
    EXPECT_TRUE(res_is(c.res, 0, 0));
    EXPECT_EQ(g_holdup.calls, 1) << "the application is asked once";
    EXPECT_EQ(g_holdup.closing_calls, 1);
    EXPECT_EQ(a_line->line_state, 6);
    EXPECT_EQ(a_line->async_max_depth, 0u);

    const auto cmds = fax.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].verb, uint32_t(TOVK_VERB_REQUEST));
    EXPECT_EQ(cmds[0].specifier, 5u);
    EXPECT_TRUE(cmds[0].prio);
    EXPECT_EQ(cmds[0].tag_ids(), (std::vector<uint32_t>{3, 4, 5, 6, 73}));
    // The capabilities travel as 32-bit values here.
    ASSERT_NE(cmds[0].find(3), nullptr);
    EXPECT_EQ(cmds[0].find(3)->value.size(), 4u);
    // Tag 3 carries can_xmit_cur, tag 4 can_rcv_cur and tag 73 eff_pt_file, as set in SetUp().
    // 0x20000 would not fit into 16 bits.
    EXPECT_EQ(cmds[0].find(3)->as_int(), 0x1234);
    EXPECT_EQ(cmds[0].find(4)->as_int(), 0x56);
    EXPECT_EQ(cmds[0].find(73)->as_int(), 0x20000);
}

TEST_F(AsyncHoldupTest, ContinueSentAtOnceNeverGoesPending)
{
    ScriptedFaxBoard fax(dev, a_line, kBoardA);
    // No busy result is queued, so the first attempt succeeds and the whole dispatch ends within
    // one call although a context was given.
    dev.push_receive_to(a_session, holdup(3));
    args_packet r;
    EXPECT_EQ(rcv_process(&r, w_line), TOVK_RCV_TAKEN);
    EXPECT_TRUE(res_is(r.res, 0, 0));
    EXPECT_EQ(g_holdup.closing_calls, 1);
    EXPECT_EQ(a_line->line_state, 6);
    EXPECT_EQ(a_line->async_max_depth, 0u);
    const auto cmds = fax.commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].specifier, 5u);
    EXPECT_TRUE(cmds[0].tags.empty()) << "only section 5 carries the capabilities";
}

TEST_F(AsyncHoldupTest, FailedContinueIsTheDispatchResult)
{
    dev.push_receive_to(a_session, holdup(3));
    SendResult refused;
    // Pending means try again later, failed is final: the dispatch ends with an error instead of
    // waiting. The line must still leave the holdup state and drop its frames.
    refused.err = GDI_STS_FAILED;
    dev.push_send_result(refused);
    args_packet r;
    EXPECT_EQ(rcv_process(&r, w_line), TOVK_RCV_NONE);
    EXPECT_EQ(r.res.status, uint32_t(ZQ_STATUS_ERROR));
    EXPECT_EQ(a_line->line_state, 6);
    EXPECT_EQ(a_line->async_max_depth, 0u);
}

// The callback hands out a pointer into this buffer, and the dispatch may go pending while it uses
// the command. A local in the callback would be gone by then.
Bytes g_holdup_cmd;
// Replaces the alert by changing the facility and pointing the command at other bytes. The
// replaced command no longer meets the condition, so a second call with it leaves it as it is.
int alert_into_holdup(LINE_STRUCT *, args_packet *cmd)
{
    if (cmd->facility == TOVK_FAC_HOST_CTRL && cmd->specifier == 2) {
        cmd->facility = TOVK_FAC_FAX;
        cmd->cmd_ptr = g_holdup_cmd.data();
        cmd->cmd_len = static_cast<uint32_t>(g_holdup_cmd.size());
    }
    return 0;
}

TEST_F(AsyncHoldupTest, AlertChangedIntoAHoldupResumesThroughTheInnerDispatch)
{
    ScriptedFaxBoard fax(dev, a_line, kBoardA);
    g_holdup_cmd = ScriptedFaxBoard::event(16, {ScriptedDevice::tag_u8(75, 3)});
    a_line->Incoming_cmd_func = alert_into_holdup;
    // The dispatch starts with an alert this time. The changed command is handled one level
    // further in, and the send that goes pending belongs to that inner dispatch.
    dev.alert(a_session, 4);
    SendResult busy;
    busy.err = GDI_STS_PENDING;
    busy.record = false;
    dev.push_send_result(busy);

    args_packet r;
    EXPECT_EQ(rcv_process(&r, w_line), 1);
    ASSERT_TRUE(res_is(r.res, ZQ_STATUS_CONTINUING, 0));
    EXPECT_EQ(g_holdup.calls, 1);
    EXPECT_EQ(g_holdup.section, 3);

    notify(a_line, 1);
    ASSERT_EQ(wait_activity(), a_line);
    args_packet c = fresh(TOVK_ASYNC_CONTINUE);
    EXPECT_EQ(TovkIntRcvProcessPkt(a_line, &c), TOVK_RCV_TAKEN);
    EXPECT_TRUE(res_is(c.res, 0, 0)) << "the changed command is no alert";
    // Send_alert must be 0 at the end, or the line would go on to treat the changed command as an
    // alert.
    EXPECT_EQ(a_line->Send_alert, 0);
    EXPECT_EQ(g_holdup.calls, 1);
    EXPECT_EQ(a_line->async_max_depth, 0u);
    EXPECT_EQ(a_line->line_state, 6);
    ASSERT_EQ(fax.commands().size(), 1u);
    EXPECT_EQ(fax.commands()[0].specifier, 5u);
}

// Unlike holdup_continue(), this leaves holdup_result alone; the return value of 1 decides.
int holdup_abort(LINE_STRUCT *, void *, int section)
{
    ++g_holdup.calls;
    g_holdup.section = section;
    return 1;  // the fax is to be aborted
}

TEST_F(AsyncHoldupTest, AbortAskedByTheCallbackGoesPendingAndResumes)
{
    ScriptedFaxBoard fax(dev, a_line, kBoardA);
    // Replaces the callback that SetUp() installed. From here the test runs like the one for the
    // continue, with a FINISH in place of the request.
    a_line->Holdup_func = holdup_abort;
    dev.push_receive_to(a_session, holdup(3));
    SendResult busy;
    busy.err = GDI_STS_PENDING;  // no driver buffer for the FINISH yet
    busy.record = false;
    dev.push_send_result(busy);

    args_packet r;
    EXPECT_EQ(rcv_process(&r, w_line), 1);
    ASSERT_TRUE(res_is(r.res, ZQ_STATUS_CONTINUING, 0)) << "the abort is resumable under a context";
    EXPECT_EQ(g_holdup.calls, 1);
    // The dispatch stays open while the FINISH waits, so the closing call has to come after the
    // resume.
    EXPECT_EQ(g_holdup.closing_calls, 0);
    EXPECT_TRUE(fax.commands().empty());

    notify(a_line, 1);
    ASSERT_EQ(wait_activity(), a_line);
    args_packet c = fresh(TOVK_ASYNC_CONTINUE);
    EXPECT_EQ(TovkIntRcvProcessPkt(a_line, &c), TOVK_RCV_TAKEN);
    EXPECT_TRUE(res_is(c.res, 0, 0));
    EXPECT_EQ(g_holdup.calls, 1) << "the application is asked once";
    EXPECT_EQ(g_holdup.closing_calls, 1);
    EXPECT_EQ(a_line->line_state, 6);
    EXPECT_EQ(a_line->async_max_depth, 0u) << "every frame popped";
    const auto cmds = fax.commands();
    ASSERT_EQ(cmds.size(), 1u);
    // The verb shows that the callback's answer was kept over the pending time: a FINISH goes out,
    // not the request with specifier 5.
    EXPECT_EQ(cmds[0].verb, uint32_t(TOVK_VERB_FINISH));
    EXPECT_TRUE(cmds[0].prio);
}

TEST_F(AsyncHoldupTest, FailedAbortIsTheDispatchResult)
{
    // The counterpart of FailedContinueIsTheDispatchResult for the abort: a refused FINISH also
    // has to reach the caller, with the line state back at 6 and no frame left.
    a_line->Holdup_func = holdup_abort;
    dev.push_receive_to(a_session, holdup(3));
    SendResult refused;
    refused.err = GDI_STS_FAILED;
    dev.push_send_result(refused);
    args_packet r;
    EXPECT_EQ(rcv_process(&r, w_line), TOVK_RCV_NONE);
    EXPECT_EQ(r.res.status, uint32_t(ZQ_STATUS_ERROR));
    EXPECT_EQ(a_line->line_state, 6);
    EXPECT_EQ(a_line->async_max_depth, 0u);
}

}  // namespace
