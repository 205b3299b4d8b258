// A receive-or-allocate context completes once. While one of its requests is
// being completed (its callback queued behind a running callback), a free
// that reaches the context's memory request is ignored for that context:
// the room it made must still reach the next waiter of the pool.
#include "rcvalloc_fixture.h"

#include <vector>

namespace rcvalloc_test {
namespace {

constexpr uint32_t kLen = 1000;  // data length of every buffer of the small pool

struct Completion {
    int calls = 0;
    uint32_t type = 0;
    GDI_STS status = GDI_STS_VOID;
    GDI_MESSAGE *buf = nullptr;
};

GDI_STS OnCompletion(dstCallbackParms *p)
{
    Completion *c = static_cast<Completion *>(p->mm_pvCallbackInstanceValueReturned);
    c->calls++;
    c->type = p->mm_uTypeId;
    c->status = p->mm_uStatus;
    if (p->mm_uTypeId == GDI_CALLBACK_PARMS_TYPE_REQ_BUFFER)
        c->buf = p->mm_unParms.mm_stBuffer.mm_pstMsgBuffer;
    return GDI_STS_OK;
}

class RcvAllocWindowTest : public RcvAllocTest {
protected:
    void SetUp() override
    {
        RcvAllocTest::SetUp();
        if (HasFatalFailure())
            return;
        baseline_ = MemInUse();
        s_ = Session(Addr(1, 1, 5, kMachine));
        ASSERT_NE(s_, nullptr);
        ASSERT_EQ(DRO_VAK_BufferPoolCreate(&bp_, nullptr, 2 * kLen, 32, kLen, 8, 0, nullptr, nullptr), GDI_STS_OK);
        GDI_MESSAGE *b = nullptr;
        while (DRO_VAK_BufferAllocWait(bp_, &b, kLen, 0) == GDI_STS_OK)
            fill_.push_back(b);
        ASSERT_GE(fill_.size(), 2u);
    }
    void TearDown() override
    {
        for (GDI_MESSAGE *b : fill_)
            DRO_VAK_BufferFree(b);
        if (bp_)
            DRO_VAK_ObjectDestroy(bp_);
        if (s_)
            GDI_APL_VELR_SessionDestroy(s_);
        if (!HasFailure()) {
            EXPECT_EQ(MemInUse(), baseline_) << "every request, context and buffer was given back";
            CheckMemory();
        }
        RcvAllocTest::TearDown();
    }

    // Runs inside a callback execution: a packet for the session completes
    // the context's message request (its callback is queued), then a buffer
    // of the full pool is freed.
    static uint32_t MessageThenFree(GDI_STS uStatus, void *pvInstance)
    {
        RcvAllocWindowTest *t = static_cast<RcvAllocWindowTest *>(pvInstance);
        EXPECT_EQ(uStatus, GDI_STS_TIMEOUT);
        EXPECT_EQ(GDI_APL_VELR_MsgSend(t->Packet(Addr(1, 1, 5, kMachine), Addr(1, 1, 2, kMachine), false, 0, 7)),
                  GDI_STS_OK);
        EXPECT_EQ(t->ctx_.calls, 0) << "the context's callback waits for the running one";
        DRO_VAK_BufferFree(t->fill_.back());
        t->fill_.pop_back();
        return 0;
    }

    uint32_t baseline_ = 0;
    dstSession *s_ = nullptr;
    PBUFFER_POOL bp_ = nullptr;
    std::vector<GDI_MESSAGE *> fill_;
    Completion ctx_;
};

TEST_F(RcvAllocWindowTest, FreeWhileTheContextCompletesServesTheNextWaiter)
{
    GDI_MESSAGE *m = nullptr, *buf = nullptr, *bufNext = nullptr;
    dstCallbackContext *cancel = nullptr, *cancelNext = nullptr;
    GDI_STS stsMsg = GDI_STS_VOID, stsBuf = GDI_STS_VOID;
    Completion next;

    // The context waits first in the pool's list, a plain allocation after it.
    GDI_APL_VELR_MsgReceive_BufferAlloc_WithCallback(s_, bp_, kLen, &ctx_, 500, OnCompletion, &m, nullptr, &buf,
                                                     &cancel, &stsMsg, &stsBuf);
    ASSERT_EQ(stsMsg, GDI_STS_PENDING);
    ASSERT_EQ(stsBuf, GDI_STS_PENDING);
    ASSERT_EQ(DRO_VAK_BufferAllocWithCallback(bp_, &bufNext, kLen, &next, &cancelNext, 500, OnCompletion),
              GDI_STS_PENDING);
    ASSERT_EQ(bp_->mm_pstMemoryPool->mm_pstListPending->mm_uItemCountCurrent, 2u);

    // A lapse of 0 runs the callback at once, inside a callback execution.
    ASSERT_EQ(fnGeneric_VELR_TimerIntervalCallback(0, MessageThenFree, this, nullptr), GDI_STS_OK);

    EXPECT_EQ(ctx_.calls, 1) << "the context completes exactly once";
    EXPECT_EQ(ctx_.type, GDI_CALLBACK_PARMS_TYPE_REQ_MSG);
    EXPECT_EQ(ctx_.status, GDI_STS_OK);
    EXPECT_EQ(next.calls, 1) << "the room the free made reached the next waiter";
    EXPECT_EQ(next.status, GDI_STS_OK);
    ASSERT_NE(next.buf, nullptr);
    EXPECT_EQ(bp_->mm_pstMemoryPool->mm_pstListPending->mm_uItemCountCurrent, 0u);

    // The waiting message is the caller's to take.
    GDI_MESSAGE *got = nullptr;
    EXPECT_EQ(GDI_APL_VELR_MsgReceive(s_, &got, nullptr), GDI_STS_OK);
    if (got)
        DRO_VAK_BufferFree(got);
    DRO_VAK_BufferFree(next.buf);
    DRO_VAK_ObjectDestroy(cancel);
    DRO_VAK_ObjectDestroy(cancelNext);

    // Nothing is left to fire.
    kerndep_user_clock_advance_ms(1000);
    EXPECT_EQ(ctx_.calls, 1);
    EXPECT_EQ(next.calls, 1);
}

}  // namespace
}  // namespace rcvalloc_test
