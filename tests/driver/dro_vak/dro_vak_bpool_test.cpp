// Buffer pools: sizing, waiting and callback allocation, fast mode and the
// packet-mode accounting.
#include "dro_vak_fixture.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace drovak_test;

namespace {

// Offset of the free space in a fresh buffer: mm_abBufferFreeSpace starts this many bytes after
// the message address.
constexpr uint32_t H = sizeof(GDI_MESSAGE);
// Added to each packet-mode request, because the accounting there takes one segment header off
// again: a request of 300 + S is charged as 300.
constexpr uint32_t S = sizeof(GDI_SEGMENT);
// Header that sits directly in front of the address an allocation returns, so a request of n - B
// fills a block of n bytes.
constexpr uint32_t B = sizeof(MEM_BLK);

// Counts the destruction callbacks of pools made with Pool(); SetUp clears it, so a test can read
// it as an absolute number.
int g_ownerCalls;
void *g_ownerValue;
// Keeps the owner value handed over at creation, so a test can tell both that the callback ran and
// that it got its own pointer back.
void OnBufferPoolDestroy(PBUFFER_POOL, void *v)
{
    g_ownerCalls++;
    g_ownerValue = v;
}

class BpoolTest : public DroVakTest {
  protected:
    void SetUp() override
    {
        DroVakTest::SetUp();
        // The fake router records timers instead of letting them run, so tests read them through
        // Router() and expire them by hand with FireTimer.
        InstallFakeRouter();
        g_ownerCalls = 0;
        g_ownerValue = nullptr;
    }
    // Creates a pool with owner_ and the counting callback. A failure is reported with EXPECT,
    // because the ASSERT macros cannot be used in a function that returns a value; the result may
    // then be null, which some callers check themselves.
    PBUFFER_POOL Pool(uint32_t max, uint32_t amin, uint32_t amax, uint32_t packet = 0)
    {
        PBUFFER_POOL bp = nullptr;
        EXPECT_EQ(DRO_VAK_BufferPoolCreate(&bp, nullptr, max, amin, amax, 0, packet, &owner_, OnBufferPoolDestroy),
                  GDI_STS_OK);
        return bp;
    }
    // Only its address matters: it is the owner value the pool hands back to OnBufferPoolDestroy.
    int owner_ = 0;
};

TEST_F(BpoolTest, CreationRaisesLimitsAndRefusesBadOnes)
{
    // With zero for every limit the pool falls back on its own minimums: a largest buffer of 256
    // bytes and room for exactly one of that kind.
    PBUFFER_POOL bp = Pool(0, 0, 0);
    ASSERT_NE(bp, nullptr);
    EXPECT_EQ(bp->mm_uBufAllocationMax, 256u);
    uint32_t maxPkt = bp->mm_MaxPktSize;
    EXPECT_EQ(bp->mm_uMemoryBlocksSizeMax, maxPkt);  // one largest buffer
    // Starts as a non-null value, so the check for nullptr below proves that a refused creation
    // clears the caller's pointer.
    PBUFFER_POOL bad = reinterpret_cast<PBUFFER_POOL>(1);
    // The buffer maximum of 0 is raised to 256 before the limits are compared, so the minimum of
    // 1000 is refused against 256, as the history text shows.
    EXPECT_EQ(DRO_VAK_BufferPoolCreate(&bad, nullptr, 0, 1000, 0, 0, 0, nullptr, nullptr), GDI_STS_INVALID_VALUE);
    EXPECT_EQ(bad, nullptr);
    EXPECT_TRUE(HistoryHas("uBufAllocationMax (256) < uBufAllocationMin (1000)"));
    // Here the buffer limits agree with each other, but a pool of 500 bytes could not hold a
    // single buffer of 1000.
    EXPECT_EQ(DRO_VAK_BufferPoolCreate(&bad, nullptr, 500, 0, 1000, 0, 0, nullptr, nullptr), GDI_STS_INVALID_VALUE);
    // No buffer is out, so the pool goes at once and the owner callback has run by the time the
    // call returns. The refused creations passed no callback and add nothing to the count.
    EXPECT_EQ(DRO_VAK_ObjectDestroy(bp), GDI_STS_OK);
    EXPECT_EQ(g_ownerCalls, 1);
    CheckedStatus();
}

TEST_F(BpoolTest, PacketModeSizingAndAccountingBalance)
{
    // Packet mode counts payload and packets apart from the bytes of the blocks: 4000 / 1000 gives
    // n = 4 largest packets, and the packet credit is twice that, 8.
    PBUFFER_POOL bp = Pool(4000, 0, 1000, 1);
    ASSERT_NE(bp, nullptr);
    uint32_t n = 4000 / 1000;
    EXPECT_EQ(bp->mm_PacketsAvail, static_cast<int32_t>(2 * n));
    EXPECT_EQ(bp->mm_SizeAvailWithoutOverhead, 4000);
    // Room for n buffers of the largest size plus n of the smallest, each pair less 15 bytes,
    // rounded up to a multiple of 128.
    uint32_t size = fnRoundUp(n * (bp->mm_MaxPktSize + bp->mm_MinPktSize - 15), 128);
    EXPECT_EQ(bp->mm_uMemoryBlocksSizeMax, size);
    GDI_MESSAGE *m1 = nullptr, *m2 = nullptr;
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &m1, 300 + S, 0), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &m2, 1000 + S, 0), GDI_STS_OK);  // exactly the maximum
    GDI_MESSAGE *m3 = nullptr;
    // One byte over the limit is refused for its size and not for lack of room, and it leaves both
    // credits alone: the checks below see only the two buffers taken, 4000 - 300 - 1000 = 2700
    // bytes and 8 - 2 = 6 packets.
    EXPECT_EQ(DRO_VAK_BufferAllocWait(bp, &m3, 1001 + S, 0), GDI_STS_BUFFER_TOO_BIG);
    EXPECT_EQ(bp->mm_SizeAvailWithoutOverhead, 4000 - 300 - 1000);
    EXPECT_EQ(bp->mm_PacketsAvail, static_cast<int32_t>(2 * n - 2));
    uint32_t bytes = 0;
    uint16_t packets = 0;
    ASSERT_EQ(DRO_VAK_BufferPoolSpaceAvailable(bp, &bytes, &packets), GDI_STS_OK);
    EXPECT_EQ(bytes, 2700u);
    EXPECT_EQ(packets, 2 * n - 2);
    EXPECT_EQ(DRO_VAK_BufferFree(m1), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_BufferFree(m2), GDI_STS_OK);
    // Each free credits back exactly what its allocation took, so both counters end where they
    // began; a drift here would slowly shrink or inflate the pool.
    EXPECT_EQ(bp->mm_SizeAvailWithoutOverhead, 4000);
    EXPECT_EQ(bp->mm_PacketsAvail, static_cast<int32_t>(2 * n));
    EXPECT_EQ(DRO_VAK_BufferFree(m1), GDI_STS_SIGNATURE);  // freed once only
    DRO_VAK_ObjectDestroy(bp);
}

TEST_F(BpoolTest, BufferLayoutAndAccessors)
{
    PBUFFER_POOL bp = Pool(8192, 0, 1000);
    GDI_MESSAGE *m = nullptr;
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &m, 500, 0), GDI_STS_OK);
    uint32_t id = 0, len = 0;
    void *data = nullptr;
    EXPECT_EQ(DRO_VAK_BufferIDGet(m, &id), GDI_STS_OK);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(DRO_VAK_BufferDataLengthGet(m, &len), GDI_STS_OK);
    // The data length counts everything after the BUFFER header, including the rest of the message
    // header, so adding sizeof(BUFFER) gives the whole buffer, which must hold the 500 bytes asked
    // for besides H.
    EXPECT_GE(len + sizeof(BUFFER), 500u + H);
    EXPECT_EQ(DRO_VAK_BufferDataAddressGet(m, &data), GDI_STS_OK);
    // The data address lies directly behind BUFFER, while the free space for segments begins
    // later, behind the whole GDI_MESSAGE.
    EXPECT_EQ(data, reinterpret_cast<uint8_t *>(m) + sizeof(BUFFER));
    EXPECT_EQ(m->unFirstData.mm_abBufferFreeSpace, reinterpret_cast<uint8_t *>(m) + H);
    // The last-byte pointer is inclusive, hence the - 1.
    EXPECT_EQ(m->mm_pstBufferByteLast, reinterpret_cast<uint8_t *>(m) + sizeof(BUFFER) + len - 1);
    DRO_VAK_BufferFree(m);
    EXPECT_EQ(DRO_VAK_BufferIDGet(m, &id), GDI_STS_SIGNATURE);
    // Puts the counter at its top so that the next buffer wraps it. The id goes to 1 and passes
    // over 0, keeping ids nonzero as checked above.
    gstUTL.mm_uBufferID = 0xFFFFFFFFu;
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &m, 10, 0), GDI_STS_OK);
    EXPECT_EQ(m->stBuffer.mm_uBufferId, 1u);
    DRO_VAK_BufferFree(m);
    DRO_VAK_ObjectDestroy(bp);
}

TEST_F(BpoolTest, WaitAllocationIsWokenByFree)
{
    // The pool has room for one buffer of 1000, so the second request has to wait for the first to
    // be freed.
    PBUFFER_POOL bp = Pool(1000, 0, 1000);
    GDI_MESSAGE *m = nullptr;
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &m, 1000, 0), GDI_STS_OK);
    GDI_MESSAGE *none = nullptr;
    // A wait time of 0 fails at once instead of queueing.
    EXPECT_EQ(DRO_VAK_BufferAllocWait(bp, &none, 1000, 0), GDI_STS_POOL_MAX);
    std::atomic<GDI_STS> result{GDI_STS_VOID};
    GDI_MESSAGE *got = nullptr;
    std::thread t([&] { result = DRO_VAK_BufferAllocWait(bp, &got, 1000, 60000); });
    // Waits, for at least five seconds before giving up, until the thread's request is in the
    // pending list. Freeing m earlier could let the thread find room straight away, and the
    // wake-up would go untested.
    for (int i = 0; i < 5000; i++) {
        uint32_t c = 0;
        // The other thread changes the pending list, so it is read under the lock, which is
        // released before the sleep to let that thread get on.
        GDI_SYS_LockAll();
        DRO_VAK_ListItemCount(bp->mm_pstMemoryPool->mm_pstListPending, &c);
        GDI_SYS_UnlockAll();
        if (c)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(DRO_VAK_BufferFree(m), GDI_STS_OK);
    // The join comes before got is read: got is a plain pointer written by the thread, and only
    // the join makes it visible here.
    t.join();
    EXPECT_EQ(result.load(), GDI_STS_OK);
    ASSERT_NE(got, nullptr);
    DRO_VAK_BufferFree(got);
    DRO_VAK_ObjectDestroy(bp);
    CheckedStatus();
}

// A freed buffer's block stays with its pool for the next buffer of its
// length, with the same charges as a fresh one; the pool's destruction gives
// the blocks it kept back to the driver memory.
TEST_F(BpoolTest, AFreedBufferComesBackForTheNextOfItsLengthAndThePoolGivesItBack)
{
    // Taken before the pool exists, so that the last check covers the pool's own memory as well as
    // its blocks.
    uint32_t freeBefore = CheckedStatus().mm_uPoolBlocksFreeSizeTotal;
    PBUFFER_POOL bp = Pool(8192, 0, 1000);
    PMEMORY_POOL mp = bp->mm_pstMemoryPool;
    uint32_t rootBefore = MemInUse();
    GDI_MESSAGE *m1 = nullptr, *m2 = nullptr, *big = nullptr;
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &m1, 500, 0), GDI_STS_OK);
    // The charge of one buffer of 500, both in the pool and in the driver total, kept to compare
    // with the reused block later.
    uint32_t charged = mp->mm_uAllocCur, rootCharged = MemInUse();
    ASSERT_EQ(DRO_VAK_BufferFree(m1), GDI_STS_OK);
    EXPECT_EQ(mp->mm_uAllocCur, 0u) << "the kept block is no longer charged";
    EXPECT_EQ(MemInUse(), rootBefore);
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &big, 900, 0), GDI_STS_OK);
    EXPECT_NE(big, m1) << "another length takes another block";
    // Measured with the 900 byte buffer in use, so the differences below show the charge of m2
    // alone.
    uint32_t withBig = mp->mm_uAllocCur, rootWithBig = MemInUse();
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &m2, 500, 0), GDI_STS_OK);
    EXPECT_EQ(m2, m1) << "the same length takes the kept block";
    EXPECT_EQ(mp->mm_uAllocCur - withBig, charged) << "charged as a fresh one";
    EXPECT_EQ(MemInUse() - rootWithBig, rootCharged - rootBefore);
    EXPECT_EQ(m2->stBuffer.mm_uSignature, static_cast<uint32_t>(GDI_SIG_BUFFER));
    EXPECT_EQ(DRO_VAK_BufferFree(m2), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_BufferFree(big), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_BufferFree(m2), GDI_STS_SIGNATURE) << "a kept block is freed once only";
    // Both blocks are uncharged now but not yet given back: the driver's free total stays below
    // its start until the pool is destroyed.
    EXPECT_EQ(mp->mm_uAllocCur, 0u);
    EXPECT_LT(CheckedStatus().mm_uPoolBlocksFreeSizeTotal, freeBefore);
    DRO_VAK_ObjectDestroy(bp);
    EXPECT_EQ(CheckedStatus().mm_uPoolBlocksFreeSizeTotal, freeBefore) << "nothing held back after the pool went";
}

// Blocks that pools keep go back to the driver memory before an allocation
// would need more of it: with every other byte taken, the kept block serves
// an allocation of its size without the region growing.
TEST_F(BpoolTest, KeptBlocksGoBackBeforeTheDriverMemoryWouldGrow)
{
    PBUFFER_POOL bp = Pool(8192, 0, 1000);
    GDI_MESSAGE *m = nullptr;
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &m, 1000, 0), GDI_STS_OK);
    // The block header lies directly before the message. Its length is read while the buffer is
    // still allocated, and includes the header, which is why the later request asks for L - B.
    uint32_t L = (reinterpret_cast<MEM_BLK *>(m) - 1)->mm_uBlkLen;
    ASSERT_EQ(DRO_VAK_BufferFree(m), GDI_STS_OK);
    ASSERT_NE(bp->mm_pstMemoryPool->mm_pvBlockKept, nullptr);
    std::vector<void *> fill;
    // Takes the largest free block again and again, rounded down to the allocation quantum and
    // less the header, until what is left is smaller than the least allocation. After that only
    // the kept block can serve a request without growth.
    for (;;) {
        uint32_t largest = fnRoundDown(CheckedStatus().mm_uMemoryBlockFreeSizeLargest, DRO_VAK_MemAllocQuantaGet());
        if (largest < DRO_VAK_MemAllocMinGet())
            break;
        void *p = DRO_VAK_MemAlloc(largest - B);
        ASSERT_NE(p, nullptr);
        fill.push_back(p);
    }
    // Read after the filling, so only the next allocation can change it.
    uint32_t total = gstUTL.mm_uMemoryRegSizeTotal;
    void *p = DRO_VAK_MemAlloc(L - B);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, static_cast<void *>(m)) << "the kept block itself";
    EXPECT_EQ(gstUTL.mm_uMemoryRegSizeTotal, total) << "the region did not grow";
    // The pool has let go of the block; had it kept a pointer, the same memory could be handed out
    // twice.
    EXPECT_EQ(bp->mm_pstMemoryPool->mm_pvBlockKept, nullptr);
    // The block is plain driver memory by now and no longer a buffer, so it goes back with
    // DRO_VAK_MemFree.
    DRO_VAK_MemFree(p);
    for (void *f : fill)
        DRO_VAK_MemFree(f);
    DRO_VAK_ObjectDestroy(bp);
    CheckedStatus();
}

// ---- allocation with callback ------------------------------------------------

struct CallbackLog {
    int calls = 0;
    // Stays at GDI_STS_VOID until a callback has run.
    GDI_STS status = GDI_STS_VOID;
    void *value = nullptr;
    GDI_MESSAGE *buffer = nullptr;
};
// Holds the last callback only. A test that expects several must save the buffer before the next
// one overwrites it, or it cannot free it.
CallbackLog g_cb;

// Runs inside the call that completes the request, so tests check g_cb right after a free, a
// cancel or a fired timer. A buffer it records belongs to the test, which has to free it.
GDI_STS RecordCallback(dstCallbackParms *p)
{
    g_cb.calls++;
    g_cb.status = p->mm_uStatus;
    g_cb.value = p->mm_pvCallbackInstanceValueReturned;
    g_cb.buffer = p->mm_unParms.mm_stBuffer.mm_pstMsgBuffer;
    return GDI_STS_OK;
}

class BpoolCallbackTest : public BpoolTest {
  protected:
    void SetUp() override
    {
        BpoolTest::SetUp();
        g_cb = CallbackLog();
    }
};

TEST_F(BpoolCallbackTest, ImmediateWhenThereIsRoom)
{
    PBUFFER_POOL bp = Pool(4000, 0, 1000);
    GDI_MESSAGE *m = nullptr;
    dstCallbackContext *cancel = nullptr;
    // With room in the pool the buffer comes back through m and the status is GDI_STS_OK; the
    // callback is not used and no timer is started.
    EXPECT_EQ(DRO_VAK_BufferAllocWithCallback(bp, &m, 100, this, &cancel, 1000, RecordCallback), GDI_STS_OK);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(g_cb.calls, 0);
    EXPECT_TRUE(Router().timers.empty());
    DRO_VAK_BufferFree(m);
    DRO_VAK_ObjectDestroy(bp);
}

TEST_F(BpoolCallbackTest, FullPoolWithoutTimeRegistersNothing)
{
    PBUFFER_POOL bp = Pool(1000, 0, 1000);
    GDI_MESSAGE *m = nullptr, *none = nullptr;
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &m, 1000, 0), GDI_STS_OK);
    // No time to wait means no pending request: the caller gets GDI_STS_POOL_MAX, and neither a
    // timer nor a list entry is left to complete later.
    EXPECT_EQ(DRO_VAK_BufferAllocWithCallback(bp, &none, 1000, this, nullptr, 0, RecordCallback), GDI_STS_POOL_MAX);
    EXPECT_TRUE(Router().timers.empty());
    EXPECT_EQ(bp->mm_pstMemoryPool->mm_pstListPending->mm_uItemCountCurrent, 0u);
    DRO_VAK_BufferFree(m);
    DRO_VAK_ObjectDestroy(bp);
}

TEST_F(BpoolCallbackTest, FreeCompletesWaitingRequestWithAccounting)
{
    PBUFFER_POOL bp = Pool(1000, 0, 1000, 1);
    GDI_MESSAGE *m = nullptr, *none = nullptr;
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &m, 900 + S, 0), GDI_STS_OK);
    // 100 bytes of payload credit are left here, 1000 - 900, too few for the 700 asked for next.
    int32_t availOne = bp->mm_SizeAvailWithoutOverhead;
    dstCallbackContext *cancel = nullptr;
    ASSERT_EQ(DRO_VAK_BufferAllocWithCallback(bp, &none, 700 + S, this, &cancel, 5000, RecordCallback),
              GDI_STS_PENDING);
    EXPECT_EQ(none, nullptr);
    ASSERT_EQ(Router().timers.size(), 1u);
    EXPECT_EQ(Router().timers[0].lapse, 5000u);
    EXPECT_EQ(DRO_VAK_BufferFree(m), GDI_STS_OK);
    EXPECT_EQ(g_cb.calls, 1);
    EXPECT_EQ(g_cb.status, GDI_STS_OK);
    EXPECT_EQ(g_cb.value, this);
    ASSERT_NE(g_cb.buffer, nullptr);
    EXPECT_FALSE(Router().timers[0].active);  // the timer was stopped
    // The delivered buffer is counted as the free credits it back.
    EXPECT_EQ(bp->mm_SizeAvailWithoutOverhead, availOne + 900 - 700);
    EXPECT_EQ(DRO_VAK_BufferFree(g_cb.buffer), GDI_STS_OK);
    EXPECT_EQ(bp->mm_SizeAvailWithoutOverhead, 1000);
    EXPECT_EQ(bp->mm_PacketsAvail, 2);
    DRO_VAK_ObjectDestroy(bp);
    CheckedStatus();
}

// One free serves the waiting requests in arrival order as far as the room
// it made goes; the rest keep waiting and complete with later frees.
TEST_F(BpoolCallbackTest, WaitersAreServedInOrderAsRoomAllows)
{
    PBUFFER_POOL bp = Pool(2000, 0, 1000);
    GDI_MESSAGE *m1 = nullptr, *m2 = nullptr, *none = nullptr;
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &m1, 1000, 0), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &m2, 1000, 0), GDI_STS_OK);
    // Only the addresses are used, to tell the two requests apart in the callback.
    int first, second;
    ASSERT_EQ(DRO_VAK_BufferAllocWithCallback(bp, &none, 1000, &first, nullptr, 500, RecordCallback), GDI_STS_PENDING);
    ASSERT_EQ(DRO_VAK_BufferAllocWithCallback(bp, &none, 1000, &second, nullptr, 500, RecordCallback),
              GDI_STS_PENDING);
    EXPECT_EQ(DRO_VAK_BufferFree(m1), GDI_STS_OK);
    EXPECT_EQ(g_cb.calls, 1);
    EXPECT_EQ(g_cb.value, &first);
    // Saved now, because the second callback overwrites g_cb.buffer.
    GDI_MESSAGE *b1 = g_cb.buffer;
    ASSERT_NE(b1, nullptr);
    // The room of one freed buffer serves one waiter of 1000 bytes; the second stays queued, and
    // the pool never goes over its maximum to please it.
    EXPECT_EQ(bp->mm_pstMemoryPool->mm_pstListPending->mm_uItemCountCurrent, 1u);
    EXPECT_LE(bp->mm_pstMemoryPool->mm_uAllocCur, bp->mm_pstMemoryPool->mm_uAllocMax);
    EXPECT_EQ(DRO_VAK_BufferFree(m2), GDI_STS_OK);
    EXPECT_EQ(g_cb.calls, 2);
    EXPECT_EQ(g_cb.value, &second);
    ASSERT_NE(g_cb.buffer, nullptr);
    DRO_VAK_BufferFree(g_cb.buffer);
    DRO_VAK_BufferFree(b1);
    EXPECT_EQ(DRO_VAK_ObjectDestroy(bp), GDI_STS_OK);
    CheckedStatus();
}

TEST_F(BpoolCallbackTest, TimerExpiryReportsTimeout)
{
    PBUFFER_POOL bp = Pool(1000, 0, 1000);
    GDI_MESSAGE *m = nullptr, *none = nullptr;
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &m, 1000, 0), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_BufferAllocWithCallback(bp, &none, 1000, this, nullptr, 50, RecordCallback), GDI_STS_PENDING);
    // Expires the request's timer by hand, so the test does not depend on real time. The request
    // must leave the pending list too, or the free below would complete it a second time.
    FireTimer(0);
    EXPECT_EQ(g_cb.calls, 1);
    EXPECT_EQ(g_cb.status, GDI_STS_TIMEOUT);
    EXPECT_EQ(g_cb.buffer, nullptr);
    EXPECT_EQ(bp->mm_pstMemoryPool->mm_pstListPending->mm_uItemCountCurrent, 0u);
    DRO_VAK_BufferFree(m);  // nobody waits any more
    EXPECT_EQ(g_cb.calls, 1);
    DRO_VAK_ObjectDestroy(bp);
    CheckedStatus();
}

TEST_F(BpoolCallbackTest, PoolDestructionCompletesWaiterAndDefers)
{
    PBUFFER_POOL bp = Pool(1000, 0, 1000);
    GDI_MESSAGE *m = nullptr, *none = nullptr;
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &m, 1000, 0), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_BufferAllocWithCallback(bp, &none, 1000, this, nullptr, GDI_TIMEOUT_INFINITE, RecordCallback),
              GDI_STS_PENDING);
    // One buffer is still out, so the pool cannot go yet. Its waiter is completed at once with
    // GDI_STS_DESTROY_PENDING, even though it asked to wait forever.
    EXPECT_EQ(DRO_VAK_ObjectDestroy(bp), GDI_STS_PENDING);
    EXPECT_EQ(g_cb.calls, 1);
    EXPECT_EQ(g_cb.status, GDI_STS_DESTROY_PENDING);
    EXPECT_EQ(DRO_VAK_ObjectDestroy(bp), GDI_STS_ALREADY_DONE);
    EXPECT_EQ(g_ownerCalls, 0);
    // The free of the last buffer finishes the destruction, and only then does the owner hear of
    // it; until that point the owner must keep what its value points to.
    EXPECT_EQ(DRO_VAK_BufferFree(m), GDI_STS_OK);
    EXPECT_EQ(g_ownerCalls, 1);
    EXPECT_EQ(g_ownerValue, &owner_);
    EXPECT_NE(DRO_VAK_ObjectIsValid(bp), GDI_STS_OK);
    CheckedStatus();
}

TEST_F(BpoolCallbackTest, CancelledRequestCallsBackOnlyWithOption)
{
    PBUFFER_POOL bp = Pool(1000, 0, 1000);
    GDI_MESSAGE *m = nullptr, *none = nullptr;
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &m, 1000, 0), GDI_STS_OK);
    dstCallbackContext *cancel = nullptr;
    ASSERT_EQ(DRO_VAK_BufferAllocWithCallback(bp, &none, 1000, this, &cancel, 500, RecordCallback), GDI_STS_PENDING);
    ASSERT_NE(cancel, nullptr);
    // The second argument chooses whether the cancelled request still gets its callback: 1 reports
    // GDI_STS_CANCELLED, while 0 further down removes the request silently and the count stays at
    // 1.
    EXPECT_EQ(gstUTLRequestServices.mm_pfnCallbackCancel(cancel, 1), GDI_STS_OK);
    EXPECT_EQ(g_cb.calls, 1);
    EXPECT_EQ(g_cb.status, GDI_STS_CANCELLED);
    EXPECT_EQ(gstUTLRequestServices.mm_pfnCallbackCancel(cancel, 1), GDI_STS_NODATA);  // stale
    dstCallbackContext *cancel2 = nullptr;
    ASSERT_EQ(DRO_VAK_BufferAllocWithCallback(bp, &none, 1000, this, &cancel2, 500, RecordCallback), GDI_STS_PENDING);
    EXPECT_EQ(gstUTLRequestServices.mm_pfnCallbackCancel(cancel2, 0), GDI_STS_OK);
    EXPECT_EQ(g_cb.calls, 1);
    EXPECT_EQ(bp->mm_pstMemoryPool->mm_pstListPending->mm_uItemCountCurrent, 0u);
    DRO_VAK_BufferFree(m);
    DRO_VAK_ObjectDestroy(bp);
    CheckedStatus();
}

// ---- fast mode ------------------------------------------------------------------

TEST_F(BpoolTest, FastModeKeepsAndReusesBuffers)
{
    PBUFFER_POOL bp = Pool(16384, 0, 1000);
    // The odd start value of mode shows that the 1 read below was written by the call.
    uint32_t mode = 9, len = 0, retain = 0;
    // The fast length can be read only while fast mode is on.
    EXPECT_EQ(DRO_VAK_BufferPoolFastLengthGet(bp, &len), GDI_STS_REQUEST);
    ASSERT_EQ(DRO_VAK_BufferPoolFastModeSet(bp, 1), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_BufferPoolFastModeSet(bp, 1), GDI_STS_ALREADY_DONE);
    EXPECT_EQ(DRO_VAK_BufferPoolFastModeGet(bp, &mode), GDI_STS_OK);
    EXPECT_EQ(mode, 1u);
    EXPECT_EQ(DRO_VAK_BufferPoolFastRetainGet(bp, &retain), GDI_STS_OK);
    EXPECT_EQ(retain, 3u);
    EXPECT_EQ(DRO_VAK_BufferPoolFastModeGet(bp, nullptr), GDI_STS_INVALID_VALUE);

    GDI_MESSAGE *m[4] = {};
    GDI_MESSAGE *big = nullptr;
    // In fast mode the request limit is the fast length, here 64, and no longer the pool's maximum
    // of 1000, so 65 is refused.
    EXPECT_EQ(DRO_VAK_BufferAllocWait(bp, &big, 65, 0), GDI_STS_SIZE);
    for (auto &x : m)
        ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &x, 10, 0), GDI_STS_OK);
    uint32_t cur = bp->mm_pstMemoryPool->mm_uAllocCur;
    for (auto &x : m)
        EXPECT_EQ(DRO_VAK_BufferFree(x), GDI_STS_OK);
    dstBufferPoolStatus st;
    ASSERT_EQ(DRO_VAK_BufferPoolStatus(bp, &st), GDI_STS_OK);
    EXPECT_EQ(st.mm_uFastBuffersRetainedCurrent, 3u);  // the fourth was freed for real
    EXPECT_LT(st.mm_uSpaceAllocTotal, cur);
    // A kept buffer comes back without the allocator; its segments forgotten.
    GDI_MESSAGE *again = nullptr;
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &again, 64, 0), GDI_STS_OK);
    // Kept buffers come back last in, first out: m[0] to m[2] were kept and m[3] was released, so
    // m[2] is next.
    EXPECT_EQ(again, m[2]);
    EXPECT_EQ(again->unFirstData.mm_abBufferFreeSpace, reinterpret_cast<uint8_t *>(again) + H);
    DRO_VAK_BufferFree(again);

    // Lowering the retain count frees every kept buffer; raising it frees none.
    EXPECT_EQ(DRO_VAK_BufferPoolFastRetainSet(bp, 2), GDI_STS_OK);
    ASSERT_EQ(DRO_VAK_BufferPoolStatus(bp, &st), GDI_STS_OK);
    EXPECT_EQ(st.mm_uFastBuffersRetainedCurrent, 0u);
    // A length giving the same buffer size changes nothing.
    uint32_t before = 0;
    DRO_VAK_BufferPoolFastLengthGet(bp, &before);
    // 63 rounds to the same buffer size as 64, so the call reports GDI_STS_ALREADY_DONE and the
    // stored request stays 64.
    EXPECT_EQ(DRO_VAK_BufferPoolFastLengthSet(bp, 63), GDI_STS_ALREADY_DONE);
    EXPECT_EQ(bp->mm_uBufFastSizeRequest, 64u);
    EXPECT_EQ(DRO_VAK_BufferPoolFastLengthSet(bp, 800), GDI_STS_OK);
    EXPECT_EQ(bp->mm_uBufFastSizeRequest, 800u);
    DRO_VAK_BufferPoolFastLengthGet(bp, &len);
    EXPECT_GT(len, before);
    ASSERT_EQ(DRO_VAK_BufferPoolFastModeSet(bp, 0), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_BufferPoolFastModeSet(bp, 0), GDI_STS_ALREADY_DONE);
    EXPECT_EQ(DRO_VAK_BufferPoolFastModeSet(bp, 5), GDI_STS_INVALID_VALUE);
    EXPECT_EQ(DRO_VAK_ObjectDestroy(bp), GDI_STS_OK);
    CheckedStatus();
}

TEST_F(BpoolTest, DestroyWithFastBuffersKeptFreesThem)
{
    PBUFFER_POOL bp = Pool(16384, 0, 1000);
    ASSERT_EQ(DRO_VAK_BufferPoolFastModeSet(bp, 1), GDI_STS_OK);
    GDI_MESSAGE *m = nullptr;
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp, &m, 10, 0), GDI_STS_OK);
    DRO_VAK_BufferFree(m);
    // A kept buffer does not count as one still out: the destruction frees it and ends with
    // GDI_STS_OK, where a buffer in use would give GDI_STS_PENDING.
    EXPECT_EQ(DRO_VAK_ObjectDestroy(bp), GDI_STS_OK);
    EXPECT_EQ(g_ownerCalls, 1);
    CheckedStatus();
}

}  // namespace
