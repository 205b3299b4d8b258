// Receive with wait and with callback; destruction of a session with waiters.
#include "velr_fixture.h"

namespace velr_test {
namespace {

using WaitTest = VelrTest;

// Polls for up to 5000 real sleeps of 1 ms until exactly n requests are queued. The tests need
// this before they move the driver clock or send, because a waiting thread may not have reached
// its wait yet. It returns false instead of polling forever.
bool WaitPending(dstSession *s, uint32_t n)
{
    for (int i = 0; i < 5000; i++) {
        if (VelrTest::PendingCount(s) == n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// No other thread is needed: with a time-out of 0 the call comes straight back, and no request is
// left on the session.
TEST_F(WaitTest, TimeOutZeroReturnsAtOnceWithoutRequest)
{
    dstSession *s = Session(Addr(1, 1, 5, 0));
    GDI_MESSAGE *m = nullptr;
    EXPECT_EQ(GDI_APL_VELR_MsgReceiveWait(s, &m, nullptr, 0), GDI_STS_NODATA);
    EXPECT_EQ(PendingCount(s), 0u);
}

TEST_F(WaitTest, WaitTimesOut)
{
    dstSession *s = Session(Addr(1, 1, 5, 0));
    // Written by the waiting thread and read by the test. VOID marks a wait that has not returned
    // a status.
    std::atomic<GDI_STS> r{GDI_STS_VOID};
    {
        JoiningThread t([&] {
            GDI_MESSAGE *m = nullptr;
            r = GDI_APL_VELR_MsgReceiveWait(s, &m, nullptr, 500);
        });
        // If the clock moved before the request was queued, the 500 ms would start afterwards and
        // nothing would end the wait.
        ASSERT_TRUE(WaitPending(s, 1));
        kerndep_user_clock_advance_ms(500);
    }
    EXPECT_EQ(r.load(), GDI_STS_TIMEOUT);
    EXPECT_EQ(PendingCount(s), 0u);
}

// Both are woken by one message; one takes it, the other waits again, but
// only for what is left of its own time-out.
TEST_F(WaitTest, TwoWaitersOneMessageLoserKeepsRemainingTime)
{
    dstSession *s = Session(Addr(1, 1, 5, 0));
    std::atomic<GDI_STS> r1{GDI_STS_VOID}, r2{GDI_STS_VOID};
    std::atomic<int> done{0};
    GDI_MESSAGE *got1 = nullptr, *got2 = nullptr;
    {
        JoiningThread a([&] {
            r1 = GDI_APL_VELR_MsgReceiveWait(s, &got1, nullptr, 1000);
            done++;
        });
        JoiningThread b([&] {
            r2 = GDI_APL_VELR_MsgReceiveWait(s, &got2, nullptr, 1000);
            done++;
        });
        ASSERT_TRUE(WaitPending(s, 2));
        // Uses up 400 of both waiters' 1000 ms before the message arrives.
        kerndep_user_clock_advance_ms(400);
        ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 1, 2, 0))), GDI_STS_OK);
        for (int i = 0; i < 5000 && done.load() == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(done.load(), 1);
        // The loser is back on the pending list, which has to happen before the clock moves again.
        // The remaining 600 ms complete its 1000; a wait restarted in full would last until 1400.
        ASSERT_TRUE(WaitPending(s, 1));
        kerndep_user_clock_advance_ms(600);
    }
    EXPECT_EQ(done.load(), 2) << "the loser's wait ended at the caller's 1000 ms";
    // Either thread may win the message, so both outcomes are accepted, but not two successes or
    // two time-outs.
    EXPECT_TRUE((r1 == GDI_STS_OK && r2 == GDI_STS_TIMEOUT) || (r1 == GDI_STS_TIMEOUT && r2 == GDI_STS_OK));
    DRO_VAK_BufferFree(got1 ? got1 : got2);
}

// Sleeping receives of a session reuse one request and sleep handle, which
// the session gives back at its destruction; a wake-up left on the kept
// handle (no receiver asleep) does not end the next wait.
TEST_F(WaitTest, ReceiveWaitsReuseTheSessionsKeptRequestAndItsDestructionReturnsIt)
{
    uint32_t before = MemInUse();
    dstSession *s = Session(Addr(1, 1, 5, 0));
    // Runs one complete wait that ends by time-out and returns its status. The check inside is an
    // EXPECT because the ASSERT macros return without a value and cannot be used in a lambda that
    // returns one.
    auto waitOut = [&](uint32_t uMs) {
        std::atomic<GDI_STS> r{GDI_STS_VOID};
        {
            JoiningThread t([&] {
                GDI_MESSAGE *m = nullptr;
                r = GDI_APL_VELR_MsgReceiveWait(s, &m, nullptr, uMs);
            });
            EXPECT_TRUE(WaitPending(s, 1));
            kerndep_user_clock_advance_ms(uMs);
        }
        return r.load();
    };
    ASSERT_EQ(waitOut(100), GDI_STS_TIMEOUT);
    ASSERT_NE(s->mm_pstWaitReqKept, nullptr);
    // Taken after the first wait, so the kept request and its sleep handle are already counted;
    // another wait may not raise it.
    uint32_t kept = MemInUse();
    dstMsgRequestPending *req = s->mm_pstWaitReqKept;
    // Copied out because the handle is tried again after the session, and the request that holds
    // it, are gone.
    GDI_SLEEP_HANDLE h = req->mm_stReqPendHdr.mm_hSleep;

    ASSERT_EQ(GDI_SYS_Wakeup(h), GDI_STS_OK);  // a late wake-up, nobody asleep
    std::atomic<GDI_STS> r{GDI_STS_VOID};
    GDI_MESSAGE *got = nullptr;
    {
        JoiningThread t([&] { r = GDI_APL_VELR_MsgReceiveWait(s, &got, nullptr, 500); });
        ASSERT_TRUE(WaitPending(s, 1));
        ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 1, 2, 0))), GDI_STS_OK);
    }
    EXPECT_EQ(r.load(), GDI_STS_OK) << "the wake-up before the sleep did not end it";
    ASSERT_NE(got, nullptr);
    DRO_VAK_BufferFree(got);
    // The same request and the same handle, not merely equal memory use, show that the second wait
    // reused them.
    EXPECT_EQ(s->mm_pstWaitReqKept, req);
    EXPECT_EQ(s->mm_pstWaitReqKept->mm_stReqPendHdr.mm_hSleep, h);
    EXPECT_EQ(MemInUse(), kept) << "the second wait made nothing new";

    EXPECT_EQ(GDI_APL_VELR_SessionDestroy(s), GDI_STS_OK);
    EXPECT_EQ(MemInUse(), before);
    EXPECT_EQ(GDI_SYS_Wakeup(h), GDI_STS_INVALID_HANDLE) << "the kept handle was freed";
}

// Result of the last completion callback and the number of calls. VOID as the first status shows a
// callback that has not run.
struct CbResult {
    int calls = 0;
    GDI_STS status = GDI_STS_VOID;
    uint32_t type = 0;
    void *inst = nullptr;
};
CbResult g_cb;
// Copies the fields out of p during the call, so the tests need not touch the parameter block
// afterwards.
GDI_STS OnDone(dstCallbackParms *p)
{
    g_cb.calls++;
    g_cb.status = p->mm_uStatus;
    g_cb.type = p->mm_uTypeId;
    g_cb.inst = p->mm_pvCallbackInstanceValueReturned;
    return GDI_STS_OK;
}

TEST_F(WaitTest, CallbackReceiveCompletesOnceOnMessage)
{
    g_cb = CbResult();
    dstSession *s = Session(Addr(1, 1, 5, 0));
    GDI_MESSAGE *m = nullptr;
    dstCallbackContext *c = nullptr;
    int tag = 0;
    ASSERT_EQ(GDI_APL_VELR_MsgReceiveWithCallback(s, &m, nullptr, &tag, &c, 1000, OnDone), GDI_STS_PENDING);
    ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 1, 2, 0))), GDI_STS_OK);
    // Checked directly after the send, without moving the clock: the callback completes within the
    // sending call.
    EXPECT_EQ(g_cb.calls, 1);
    EXPECT_EQ(g_cb.status, GDI_STS_OK);
    EXPECT_EQ(g_cb.type, GDI_CALLBACK_PARMS_TYPE_REQ_MSG);
    EXPECT_EQ(g_cb.inst, &tag);
    // Passes the 1000 ms of the request, so a time-out still armed would make a second call.
    kerndep_user_clock_advance_ms(2000);
    EXPECT_EQ(g_cb.calls, 1) << "the timer was stopped";
    EXPECT_EQ(fnGeneric_VELR_CallbackCancel(c, 1), GDI_STS_NODATA);
    // The callback only announces the message. It is still queued and has to be received and freed
    // here.
    ASSERT_EQ(GDI_APL_VELR_MsgReceive(s, &m, nullptr), GDI_STS_OK);
    DRO_VAK_BufferFree(m);
    DRO_VAK_ObjectDestroy(c);
}

TEST_F(WaitTest, CallbackReceiveTimesOut)
{
    g_cb = CbResult();
    uint32_t before = MemInUse();
    dstSession *s = Session(Addr(1, 1, 5, 0));
    // Two baselines: one with the session alone, to show that the finished request leaves nothing
    // behind, and the one before it for the session's own memory.
    uint32_t withSession = MemInUse();
    GDI_MESSAGE *m = nullptr;
    dstCallbackContext *c = nullptr;
    ASSERT_EQ(GDI_APL_VELR_MsgReceiveWithCallback(s, &m, nullptr, nullptr, &c, 300, OnDone), GDI_STS_PENDING);
    kerndep_user_clock_advance_ms(300);
    EXPECT_EQ(g_cb.calls, 1);
    EXPECT_EQ(g_cb.status, GDI_STS_TIMEOUT);
    EXPECT_EQ(PendingCount(s), 0u);
    // The context belongs to the test and counts as memory in use, so it goes before the
    // comparison.
    DRO_VAK_ObjectDestroy(c);
    EXPECT_EQ(MemInUse(), withSession) << "context, requests and timer all gone";
    GDI_APL_VELR_SessionDestroy(s);
    EXPECT_EQ(MemInUse(), before);
}

// Destruction has to end both kinds of receive. The sleeping one waits without limit, so only the
// destruction can wake it.
TEST_F(WaitTest, DestroyingSessionCancelsWaitersAndCallbacks)
{
    g_cb = CbResult();
    dstSession *s = Session(Addr(1, 1, 5, 0));
    dstCallbackContext *c = nullptr;
    GDI_MESSAGE *m = nullptr;
    ASSERT_EQ(GDI_APL_VELR_MsgReceiveWithCallback(s, &m, nullptr, nullptr, &c, 1000, OnDone), GDI_STS_PENDING);
    std::atomic<GDI_STS> r{GDI_STS_VOID};
    {
        JoiningThread t([&] {
            GDI_MESSAGE *w = nullptr;
            r = GDI_APL_VELR_MsgReceiveWait(s, &w, nullptr, GDI_SYS_TIMEOUT_INFINITE);
        });
        // Two requests: the callback receive from above and the sleeping thread.
        ASSERT_TRUE(WaitPending(s, 2));
        EXPECT_EQ(GDI_APL_VELR_SessionDestroy(s), GDI_STS_OK);
    }
    EXPECT_EQ(r.load(), GDI_STS_CANCELLED);
    EXPECT_EQ(g_cb.calls, 1);
    EXPECT_EQ(g_cb.status, GDI_STS_CANCELLED);
    // Passes the callback's 1000 ms to show that its timer ended with the session and does not
    // report a second time.
    kerndep_user_clock_advance_ms(2000);
    EXPECT_EQ(g_cb.calls, 1);
    DRO_VAK_ObjectDestroy(c);
    CheckMemory();
}

}  // namespace
}  // namespace velr_test
