// Driver messages, segments and message queues.
#include "dro_vak_fixture.h"

using namespace drovak_test;

namespace {

// Tests typed segments, messages and message queues against a small buffer pool. The fixture
// registers one segment type and creates the pool; Msg takes buffers from it, and the tests queue,
// walk, remove or free them. Queue callbacks are plain functions, so they leave their results in
// globals that SetUp clears. TearDown expects the pool's destruction to succeed, so a test must
// have given its buffers back by then, either itself or through the queue.
struct Seg {
    GDI_SEGMENT seg;
    uint32_t payload;
};

// The object outlives a single test, so SetUp resets it before registering it; sizeof(Seg) is the
// size an append of 0 bytes falls back to.
OBJECT_TYPE g_seg = DRO_VAK_OBJECT_TYPE_INIT(DRO_VAK_SIG('T', 'S', 'E', 'G'), "Test Segment", sizeof(Seg), nullptr,
                                             nullptr, nullptr, nullptr, nullptr);

int g_available;
void *g_destroyed;
void OnAvailable(PMSG_Q) { g_available++; }
void OnDestroy(PMSG_Q q) { g_destroyed = q; }
GDI_STS Reject(PMSG_Q, void *) { return GDI_STS_FAILED; }

class MsgTest : public DroVakTest {
  protected:
    void SetUp() override
    {
        DroVakTest::SetUp();
        ResetType(&g_seg);
        ASSERT_EQ(DRO_VAK_ObjectTypeRegister(&g_seg), GDI_STS_OK);
        ASSERT_EQ(DRO_VAK_BufferPoolCreate(&pool_, nullptr, 64 * 1024, 0, 1000, 0, 0, nullptr, nullptr), GDI_STS_OK);
        g_available = 0;
        g_destroyed = nullptr;
    }
    void TearDown() override
    {
        EXPECT_EQ(DRO_VAK_ObjectDestroy(pool_), GDI_STS_OK);  // every buffer went back
        DroVakTest::TearDown();
    }
    // The caller owns the buffer and gets null if the allocation fails; EXPECT is used because
    // ASSERT cannot leave a function that returns a value.
    GDI_MESSAGE *Msg(uint32_t len = 200)
    {
        GDI_MESSAGE *m = nullptr;
        EXPECT_EQ(DRO_VAK_BufferAllocWait(pool_, &m, len, 0), GDI_STS_OK);
        return m;
    }
    PBUFFER_POOL pool_ = nullptr;
};

TEST_F(MsgTest, PutGetPushOrderAndCallbacks)
{
    PMSG_Q q = nullptr;
    ASSERT_EQ(DRO_VAK_MsgQueueCreate(&q, this, OnAvailable, OnDestroy, nullptr), GDI_STS_OK);
    GDI_MESSAGE *a = Msg(), *b = Msg(), *c = Msg();
    ASSERT_EQ(DRO_VAK_MsgQueueMsgPut(q, a), GDI_STS_OK);
    EXPECT_EQ(g_available, 1);
    ASSERT_EQ(DRO_VAK_MsgQueueMsgPut(q, b), GDI_STS_OK);
    // A push goes to the front, so after putting a and b and pushing c the gets must yield c, a,
    // b.
    ASSERT_EQ(DRO_VAK_MsgQueueMsgPush(q, c), GDI_STS_OK);
    EXPECT_EQ(g_available, 2);  // a push calls nothing
    GDI_MESSAGE *out = nullptr;
    ASSERT_EQ(DRO_VAK_MsgQueueMsgGet(q, &out), GDI_STS_OK);
    EXPECT_EQ(out, c);
    ASSERT_EQ(DRO_VAK_MsgQueueMsgGet(q, &out), GDI_STS_OK);
    EXPECT_EQ(out, a);
    ASSERT_EQ(DRO_VAK_MsgQueueMsgGet(q, &out), GDI_STS_OK);
    EXPECT_EQ(out, b);
    EXPECT_EQ(DRO_VAK_MsgQueueMsgGet(q, &out), GDI_STS_NODATA);
    EXPECT_EQ(q->mm_uMsgTotalCount, 3u);  // never lowered
    for (GDI_MESSAGE *m : {a, b, c})
        DRO_VAK_BufferFree(m);
    ASSERT_EQ(DRO_VAK_MsgQueueDestroy(q), GDI_STS_OK);
    EXPECT_EQ(g_destroyed, q);
    EXPECT_EQ(DRO_VAK_MsgQueueMsgPut(q, a), GDI_STS_SIGNATURE);  // a destroyed queue
}

TEST_F(MsgTest, RefusesWhatIsNotAMessage)
{
    PMSG_Q q = nullptr;
    ASSERT_EQ(DRO_VAK_MsgQueueCreate(&q, nullptr, nullptr, nullptr, nullptr), GDI_STS_OK);
    GDI_MESSAGE *m = Msg();
    DRO_VAK_BufferFree(m);
    EXPECT_EQ(DRO_VAK_MsgQueueMsgPut(q, m), GDI_STS_SIGNATURE);
    EXPECT_EQ(DRO_VAK_MsgQueueMsgPush(q, nullptr), GDI_STS_SIGNATURE);
    int local;
    // The freed m alone would give the signature status, as above, so the address status shows
    // that the queue is judged first.
    EXPECT_EQ(DRO_VAK_MsgQueueMsgPut(reinterpret_cast<PMSG_Q>(&local), m), GDI_STS_ADDRESS_INVALID);
    EXPECT_TRUE(HistoryHas("UTL: DRO_VAK_MsgQueueMsgPut DRO_VAK_MemAddressIsValid error = GDI_STS_ADDRESS_INVALID"));
    PMSG_Q rejected = nullptr;
    // A failing create callback is reported as GDI_STS_SERVER, not with its own GDI_STS_FAILED,
    // and no queue is handed out.
    EXPECT_EQ(DRO_VAK_MsgQueueCreate(&rejected, nullptr, nullptr, nullptr, Reject), GDI_STS_SERVER);
    EXPECT_EQ(rejected, nullptr);
    DRO_VAK_MsgQueueDestroy(q);
}

TEST_F(MsgTest, DestroyFreesLeftMessages)
{
    PMSG_Q q = nullptr;
    ASSERT_EQ(DRO_VAK_MsgQueueCreate(&q, nullptr, nullptr, nullptr, nullptr), GDI_STS_OK);
    // The test keeps no pointer to these messages, so destroying the queue is the one way their
    // buffers can go back.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(DRO_VAK_MsgQueueMsgPut(q, Msg()), GDI_STS_OK);
    HistoryClear();
    EXPECT_EQ(DRO_VAK_MsgQueueDestroy(q), GDI_STS_OK);
    EXPECT_TRUE(HistoryHas("UTL: DRO_VAK_MsgQueueDestroy warning: (3) msgs left in queue being freed"));
    EXPECT_EQ(pool_->mm_pstMemoryPool->mm_uAllocCur, 0u);
}

TEST_F(MsgTest, ExamineRemoveAndRemoveAll)
{
    PMSG_Q q = nullptr;
    ASSERT_EQ(DRO_VAK_MsgQueueCreate(&q, nullptr, nullptr, nullptr, nullptr), GDI_STS_OK);
    GDI_MESSAGE *m[4];
    for (auto &x : m) {
        x = Msg();
        DRO_VAK_MsgQueueMsgPut(q, x);
    }
    PLNODE cur = nullptr, second = nullptr;
    GDI_MESSAGE *seen = nullptr;
    int n = 0;
    while (DRO_VAK_MsgQueueFirstNextExamine(q, &cur, &seen) == GDI_STS_OK) {
        EXPECT_EQ(seen, m[n]);
        if (n == 1)
            second = cur;
        n++;
    }
    EXPECT_EQ(n, 4);
    // No buffer is freed by hand in this test, so the pool check in TearDown depends on the
    // removals releasing the messages as well as unlinking them.
    ASSERT_EQ(DRO_VAK_MsgQueueMsgRemove(q, second), GDI_STS_OK);
    uint32_t count = 0;
    DRO_VAK_MsgQueueMsgCount(q, &count);
    EXPECT_EQ(count, 3u);
    ASSERT_EQ(DRO_VAK_MsgQueueMsgRemoveAll(q, &count), GDI_STS_OK);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(DRO_VAK_MsgQueueFirstNextExamine(nullptr, &cur, &seen), GDI_STS_SIGNATURE);
    DRO_VAK_MsgQueueDestroy(q);
}

TEST_F(MsgTest, SegmentsAppendWalkAndLocate)
{
    GDI_MESSAGE *m = Msg(300);
    GDI_SEGMENT *s1 = nullptr, *s2 = nullptr, *s3 = nullptr;
    ASSERT_EQ(DRO_VAK_MsgSegmentAppend(&g_seg, m, &s1, 0), GDI_STS_OK);  // 0: the type's minimum
    EXPECT_EQ(s1->mm_stObject.mm_uObjectSize, sizeof(Seg));
    ASSERT_EQ(DRO_VAK_MsgSegmentAppend(&g_seg, m, &s2, 120), GDI_STS_OK);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(s2), reinterpret_cast<uint8_t *>(s1) + sizeof(Seg));
    // A refused append must leave the message as it was, so the free-space pointer is saved here
    // and compared after the failure.
    uint8_t *load = m->unFirstData.mm_abBufferFreeSpace;
    EXPECT_EQ(DRO_VAK_MsgSegmentAppend(&g_seg, m, &s3, 4096), GDI_STS_RESOURCES);
    EXPECT_EQ(s3, nullptr);
    EXPECT_EQ(m->unFirstData.mm_abBufferFreeSpace, load);
    // A null cursor starts the walk; at the end it is null again, so a caller has to stop on the
    // status.
    GDI_SEGMENT *cur = nullptr;
    ASSERT_EQ(DRO_VAK_MsgSegmentFirstNextGet(m, &cur), GDI_STS_OK);
    EXPECT_EQ(cur, s1);
    ASSERT_EQ(DRO_VAK_MsgSegmentFirstNextGet(m, &cur), GDI_STS_OK);
    EXPECT_EQ(cur, s2);
    EXPECT_EQ(DRO_VAK_MsgSegmentFirstNextGet(m, &cur), GDI_STS_MSG_END);
    EXPECT_EQ(cur, nullptr);
    GDI_MESSAGE *owner = nullptr;
    ASSERT_EQ(DRO_VAK_MsgSegmentMsgLocate(s2, &owner), GDI_STS_OK);
    EXPECT_EQ(owner, m);
    ASSERT_EQ(DRO_VAK_MsgReset(m), GDI_STS_OK);
    cur = nullptr;
    EXPECT_EQ(DRO_VAK_MsgSegmentFirstNextGet(m, &cur), GDI_STS_MSG_END);
    DRO_VAK_BufferFree(m);
}

}  // namespace
