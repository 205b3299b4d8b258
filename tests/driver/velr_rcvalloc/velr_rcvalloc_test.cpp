// Receive-or-allocate waits: a sender whose pool is full waits for a packet
// of its own or a free buffer, whichever comes first.
#include "rcvalloc_fixture.h"

#include <functional>
#include <string>

namespace rcvalloc_test {
namespace {

constexpr uint32_t kLen = 1000;  // data length of every buffer of the small pool

// Chooses which of the three waiting calls RunWait makes. Mem asks the memory pool beneath the
// buffer pool for raw memory, Buffer asks for a message buffer, and Packet asks for a buffer with
// a packet laid out in it.
enum class Kind { Mem, Buffer, Packet };

const char *KindName(Kind k)
{
    switch (k) {
    case Kind::Mem:
        return "Mem";
    case Kind::Buffer:
        return "Buffer";
    case Kind::Packet:
        return "Packet";
    }
    return "?";
}

// The size asked of each form so that it needs exactly one buffer's block.
uint32_t SizeFor(Kind k)
{
    switch (k) {
    case Kind::Mem:
        // Raw memory has to cover what a buffer's block holds, the data plus the GDI_MESSAGE
        // header, rounded up to a multiple of 8. With a header of 100 bytes, for example, 1000 +
        // 100 + 7 = 1107, and 1107 / 8 * 8 gives 1104.
        return ((kLen + static_cast<uint32_t>(sizeof(GDI_MESSAGE)) + 7) / 8) * 8;
    case Kind::Buffer:
        return kLen;
    case Kind::Packet:
        // The segment header lies in the buffer's data in front of the packet, so it is taken off
        // here to make header and packet together come to kLen.
        return kLen - DRO_VAK_PKT_SEGMENT_HEADER;
    }
    return 0;
}

// Everything one waiting call hands back. Both statuses start as GDI_STS_VOID, so a status the
// call did not write cannot pass for a result. The holder owns m, mem and buf and gives them back
// with Release; pkt and seg are not freed on their own.
struct Outcome {
    GDI_STS msg = GDI_STS_VOID;
    GDI_STS alloc = GDI_STS_VOID;
    GDI_MESSAGE *m = nullptr;
    void *mem = nullptr;
    GDI_MESSAGE *buf = nullptr;
    void *pkt = nullptr;
    GDI_SEGMENT *seg = nullptr;

    bool HasAlloc() const { return mem != nullptr || buf != nullptr; }
    // Clears the three owned pointers after freeing them, so a second call frees nothing twice.
    void Release()
    {
        if (m)
            DRO_VAK_BufferFree(m);
        if (mem)
            DRO_VAK_MemFree(mem);
        if (buf)
            DRO_VAK_BufferFree(buf);
        m = nullptr;
        mem = nullptr;
        buf = nullptr;
    }
};

// Makes the waiting call for k on the calling thread and blocks until it ends. A test that has to
// act during the wait therefore runs this on a second thread.
Outcome RunWait(Kind k, dstSession *s, PBUFFER_POOL bp, uint32_t size, uint32_t timeout)
{
    Outcome o;
    switch (k) {
    case Kind::Mem:
        GDI_APL_VELR_MsgReceive_MemAllocPool_Wait(s, bp->mm_pstMemoryPool, size, timeout, &o.m, nullptr, &o.mem,
                                                  &o.msg, &o.alloc);
        break;
    case Kind::Buffer:
        GDI_APL_VELR_MsgReceive_BufferAlloc_Wait(s, bp, size, timeout, &o.m, nullptr, &o.buf, &o.msg, &o.alloc);
        break;
    case Kind::Packet:
        GDI_APL_VELR_MsgReceive_TovPktAlloc_Wait(s, bp, size, timeout, &o.m, nullptr, &o.buf, &o.pkt, &o.seg, &o.msg,
                                                 &o.alloc);
        break;
    }
    return o;
}

// Polls pred up to 5000 times with a real sleep of 1 ms between tries, so it gives up after
// roughly five seconds. The manual clock is not moved, and no time-out under test can expire
// because of the polling.
bool WaitFor(const std::function<bool()> &pred)
{
    for (int i = 0; i < 5000; i++) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Waits (real time) for a waiter to end; one that does not is released by
// moving the clock far ahead, so a fault fails the test instead of hanging it.
bool Ended(const std::atomic<bool> &done)
{
    if (WaitFor([&] { return done.load(); }))
        return true;
    // 10,000,000 ms is far beyond the longest time-out a waiting test passes, 100,000 ms, so a
    // stuck waiter times out and its thread can end.
    kerndep_user_clock_advance_ms(10000000);
    return false;
}

// A sender's session, a small pool that two buffers fill, and the buffers
// that fill it.
class RcvAllocWaitTest : public RcvAllocTest {
protected:
    // Leaves the pool full, so a test's request has to queue unless the test makes room first. The
    // order matters: memory use is noted before the session and pool exist, and the pool's counts
    // are noted before Fill lowers them.
    void SetUp() override
    {
        RcvAllocTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so the failure has
        // to be looked for here before the router is used.
        if (HasFatalFailure())
            return;
        baseline_ = MemInUse();
        s_ = Session(Addr(1, 1, 5, kMachine));
        ASSERT_EQ(DRO_VAK_BufferPoolCreate(&bp_, nullptr, 2 * kLen, 32, kLen, 8, PoolMode(), nullptr, nullptr),
                  GDI_STS_OK);
        mp_ = bp_->mm_pstMemoryPool;
        packetsAtStart_ = bp_->mm_PacketsAvail;
        bytesAtStart_ = bp_->mm_SizeAvailWithoutOverhead;
        Fill();
    }
    // Buffers go back before the pool is destroyed, because a pool with buffers out only becomes
    // pending for destruction. Tests that end the session or the pool themselves must set s_ or
    // bp_ to null, or it would be destroyed a second time here.
    void TearDown() override
    {
        for (GDI_MESSAGE *b : fill_)
            DRO_VAK_BufferFree(b);
        fill_.clear();
        if (bp_)
            DRO_VAK_ObjectDestroy(bp_);
        if (s_)
            GDI_APL_VELR_SessionDestroy(s_);
        // A failed test may have stopped halfway and still hold objects, so the memory comparison
        // is made only when nothing failed; otherwise it would bury the real failure under a
        // second one.
        if (!HasFailure()) {
            EXPECT_EQ(MemInUse(), baseline_) << "every request, context and buffer was given back";
            CheckMemory();
        }
        RcvAllocTest::TearDown();
    }
    // Allocates with time-out 0 until the pool refuses, so it never waits. It adds to what fill_
    // already holds and can be called again to close a gap that a test opened.
    void Fill()
    {
        GDI_MESSAGE *b = nullptr;
        while (DRO_VAK_BufferAllocWait(bp_, &b, kLen, 0) == GDI_STS_OK)
            fill_.push_back(b);
        ASSERT_GE(fill_.size(), 2u);
    }
    // Makes room for one buffer. The pointer leaves fill_ at once so that TearDown does not free
    // it again.
    void FreeOne()
    {
        ASSERT_FALSE(fill_.empty());
        DRO_VAK_BufferFree(fill_.back());
        fill_.pop_back();
    }
    // Adds the requests waiting on this pool to those waiting on the router-wide physical memory
    // list, so a request left in either one is noticed. Both are read under the lock to give one
    // consistent figure. The signature check keeps a destroyed pool's list from being read.
    uint32_t PoolPending()
    {
        uint32_t n = 0;
        GDI_SYS_LockAll();
        if (DRO_VAK_ObjectAndTypeAreValid(mp_, GDI_SIG_MEMORYPOOL) == GDI_STS_OK)
            n = mp_->mm_pstListPending->mm_uItemCountCurrent;
        n += gstUTL.mm_pstListPendingPhyMemPool->mm_uItemCountCurrent;
        GDI_SYS_UnlockAll();
        return n;
    }
    // A waiter's thread queues in its own time. Acting before its request stands in both the
    // session's and the pool's list would test the immediate path instead of the wait, so tests
    // call this first.
    bool BothQueued()
    {
        return WaitFor([&] { return PendingCount(s_) == 1 && PoolPending() == 1; });
    }
    // Sends a packet to the address of s_ itself, from another address. The tag lets a test
    // recognise the packet when it comes out again.
    void SendOwn(uint8_t tag = 7) { ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, kMachine), Addr(1, 1, 2, kMachine), false, 0, tag)), GDI_STS_OK); }
    // bp_ stays set after this call, so every use has to be followed by ForgetPool once the waiter
    // has ended.
    void DestroyPool()
    {
        EXPECT_EQ(DRO_VAK_ObjectDestroy(bp_), GDI_STS_PENDING) << "buffers are out: the destruction waits for them";
    }
    void ForgetPool()
    {
        // Freeing the last buffer completes the deferred destruction.
        for (GDI_MESSAGE *b : fill_)
            DRO_VAK_BufferFree(b);
        fill_.clear();
        // With the last buffer back, the handle must no longer name a live pool. Clearing bp_ then
        // keeps TearDown away from it.
        EXPECT_NE(DRO_VAK_ObjectAndTypeAreValid(bp_, GDI_SIG_BUFFERPOOL), GDI_STS_OK);
        bp_ = nullptr;
    }

    // 1: the pool counts packets and packet bytes (packet mode).
    virtual uint32_t PoolMode() const { return 0; }

    // Memory in use before the session and the pool were created; TearDown expects exactly this
    // figure again.
    uint32_t baseline_ = 0;
    // Packet and byte counts of the untouched pool, taken before Fill. PacketModePool compares
    // against them after every buffer has been returned.
    int32_t packetsAtStart_ = 0;
    int32_t bytesAtStart_ = 0;
    dstSession *s_ = nullptr;
    PBUFFER_POOL bp_ = nullptr;
    PMEMORY_POOL mp_ = nullptr;
    std::vector<GDI_MESSAGE *> fill_;
};

// Checks that an allocation is usable in the way its form promises. The fatal assertions return
// only from this helper, so the calling test goes on to its own checks and its Release.
void CheckAllocation(Kind k, const Outcome &o, uint32_t size)
{
    if (k == Kind::Mem) {
        uint32_t len = 0;
        ASSERT_NE(o.mem, nullptr);
        EXPECT_EQ(DRO_VAK_MemAllocLengthGet(o.mem, &len), GDI_STS_OK);
        // The length may exceed the request, since an allocation can be rounded up, but it must
        // not fall short of it.
        EXPECT_GE(len, size);
        return;
    }
    ASSERT_NE(o.buf, nullptr);
    uint32_t id = 0;
    EXPECT_EQ(DRO_VAK_BufferIDGet(o.buf, &id), GDI_STS_OK);
    EXPECT_NE(id, 0u);
    if (k == Kind::Packet) {
        ASSERT_NE(o.pkt, nullptr);
        ASSERT_NE(o.seg, nullptr);
        const uint8_t *p = static_cast<const uint8_t *>(o.pkt);
        // The length is stored low byte first in the first two bytes. A size of 258, for example,
        // is stored as 2 and 1, and 2 | (1 << 8) gives 258 again.
        EXPECT_EQ(p[0] | (p[1] << 8), static_cast<int>(size)) << "the packet's length field is preset";
        // The segment header must end exactly where the packet data starts.
        EXPECT_EQ(reinterpret_cast<uint8_t *>(o.seg) + DRO_VAK_PKT_SEGMENT_HEADER, p);
    }
}

// ---- waiting forms ---------------------------------------------------------

enum class First { Message, Buffer };

using OrderParam = std::tuple<Kind, First>;
class WhicheverFirst : public RcvAllocWaitTest, public ::testing::WithParamInterface<OrderParam> {};

// The waiter queues on both sides, then one side is served. The call must return that side's
// result and also withdraw the request on the other side, which is why both lists are checked for
// being empty at the end.
TEST_P(WhicheverFirst, EndsOnTheFirstAndLeavesNoRequest)
{
    Kind k = std::get<0>(GetParam());
    First first = std::get<1>(GetParam());
    // The outcome is written by the waiting thread without a lock. It is declared outside the
    // inner block and read only after that block has closed the thread's scope.
    Outcome o;
    std::atomic<bool> done{false};
    {
        JoiningThread t([&] {
            o = RunWait(k, s_, bp_, SizeFor(k), 1000);
            // Set last, so that a test that sees done knows the call has returned and its outcome
            // is stored.
            done = true;
        });
        EXPECT_TRUE(BothQueued());
        if (first == First::Message)
            SendOwn(42);
        else
            FreeOne();
        EXPECT_TRUE(Ended(done));
    }
    if (first == First::Message) {
        EXPECT_EQ(o.msg, GDI_STS_OK);
        EXPECT_EQ(o.alloc, GDI_STS_PENDING) << "the message wins; nothing allocated";
        ASSERT_NE(o.m, nullptr);
        EXPECT_EQ(Tag(o.m), 42);
        EXPECT_FALSE(o.HasAlloc());
    } else {
        // The message side reports no data, not pending, when the allocation is what ended the
        // wait.
        EXPECT_EQ(o.msg, GDI_STS_NODATA);
        EXPECT_EQ(o.alloc, GDI_STS_OK);
        EXPECT_EQ(o.m, nullptr);
        CheckAllocation(k, o, SizeFor(k));
    }
    EXPECT_EQ(PendingCount(s_), 0u);
    EXPECT_EQ(PoolPending(), 0u);
    o.Release();
}

// Three forms times two orders give six cases, with names such as Mem_MessageFirst.
INSTANTIATE_TEST_SUITE_P(RcvAlloc, WhicheverFirst,
                         ::testing::Combine(::testing::Values(Kind::Mem, Kind::Buffer, Kind::Packet),
                                            ::testing::Values(First::Message, First::Buffer)),
                         [](const ::testing::TestParamInfo<OrderParam> &i) {
                             return std::string(KindName(std::get<0>(i.param))) +
                                    (std::get<1>(i.param) == First::Message ? "_MessageFirst" : "_BufferFirst");
                         });

// Runs each test below once for every waiting form, so the three calls are held to the same rules
// apart from the differences a test names.
class EachForm : public RcvAllocWaitTest, public ::testing::WithParamInterface<Kind> {};

TEST_P(EachForm, MessageAndRoomAtOnceFillBothOutputs)
{
    Kind k = GetParam();
    // Room and message are both there before the call, so it has nothing to wait for and can run
    // on the test's own thread. It must then take both, not stop at the first one it finds.
    FreeOne();
    SendOwn(9);
    Outcome o = RunWait(k, s_, bp_, SizeFor(k), 1000);
    EXPECT_EQ(o.msg, GDI_STS_OK);
    EXPECT_EQ(o.alloc, GDI_STS_OK);
    ASSERT_NE(o.m, nullptr);
    EXPECT_EQ(Tag(o.m), 9);
    CheckAllocation(k, o, SizeFor(k));
    EXPECT_EQ(PendingCount(s_), 0u);
    o.Release();
}

TEST_P(EachForm, TimeOutZeroAtTheLimitDoesNotWait)
{
    Kind k = GetParam();
    // This is safe to call without a second thread only because a time-out of 0 may not block.
    Outcome o = RunWait(k, s_, bp_, SizeFor(k), 0);
    EXPECT_EQ(o.msg, GDI_STS_NODATA);
    // The memory wait reports "not obtained" as pending; the buffer forms
    // turn the pool's limit into no data.
    EXPECT_EQ(o.alloc, k == Kind::Mem ? GDI_STS_PENDING : GDI_STS_NODATA);
    EXPECT_FALSE(o.HasAlloc());
    EXPECT_EQ(PendingCount(s_), 0u);
    EXPECT_EQ(PoolPending(), 0u);
}

TEST_P(EachForm, TimesOutOnTheCallersClock)
{
    Kind k = GetParam();
    Outcome o;
    std::atomic<bool> done{false};
    {
        JoiningThread t([&] {
            o = RunWait(k, s_, bp_, SizeFor(k), 500);
            done = true;
        });
        EXPECT_TRUE(BothQueued());
        // 499 ms leaves the wait one millisecond short of its 500, and the second step reaches the
        // limit exactly. An early end and a late end would both show.
        kerndep_user_clock_advance_ms(499);
        EXPECT_FALSE(done.load());
        kerndep_user_clock_advance_ms(1);
        EXPECT_TRUE(Ended(done)) << "the wait ends at the caller's time-out";
    }
    EXPECT_EQ(o.msg, GDI_STS_TIMEOUT);
    EXPECT_EQ(o.alloc, GDI_STS_TIMEOUT);
    EXPECT_FALSE(o.HasAlloc());
    EXPECT_EQ(PendingCount(s_), 0u) << "no request left in any list";
    EXPECT_EQ(PoolPending(), 0u);
}

TEST_P(EachForm, DestroyingTheSessionCancelsTheWait)
{
    Kind k = GetParam();
    Outcome o;
    std::atomic<bool> done{false};
    {
        JoiningThread t([&] {
            // The long time-out, on a clock that this test does not move, leaves the destruction
            // as the only thing that can end the wait.
            o = RunWait(k, s_, bp_, SizeFor(k), 100000);
            done = true;
        });
        EXPECT_TRUE(BothQueued());
        EXPECT_EQ(GDI_APL_VELR_SessionDestroy(s_), GDI_STS_OK);
        // The session is gone, so TearDown must not destroy it again, and its request list can no
        // longer be asked for a count.
        s_ = nullptr;
        EXPECT_TRUE(Ended(done));
    }
    EXPECT_EQ(o.msg, GDI_STS_CANCELLED);
    // Only the side whose object went away reports the cancellation; the other one reports no
    // data. DestroyingThePoolCancelsTheWait expects the same with the sides exchanged.
    EXPECT_EQ(o.alloc, GDI_STS_NODATA);
    EXPECT_FALSE(o.HasAlloc());
    EXPECT_EQ(PoolPending(), 0u);
}

TEST_P(EachForm, DestroyingThePoolCancelsTheWait)
{
    Kind k = GetParam();
    Outcome o;
    std::atomic<bool> done{false};
    {
        JoiningThread t([&] {
            o = RunWait(k, s_, bp_, SizeFor(k), 100000);
            done = true;
        });
        EXPECT_TRUE(BothQueued());
        DestroyPool();
        EXPECT_TRUE(Ended(done));
    }
    EXPECT_EQ(o.msg, GDI_STS_NODATA);
    EXPECT_EQ(o.alloc, GDI_STS_CANCELLED);
    EXPECT_FALSE(o.HasAlloc());
    EXPECT_EQ(PendingCount(s_), 0u);
    // Comes after the waiter's thread has ended, since freeing the remaining buffers is what
    // finally removes the pool the waiter was using.
    ForgetPool();
}

TEST_P(EachForm, InterruptionEndsBothSides)
{
    Kind k = GetParam();
    Outcome o;
    std::atomic<bool> done{false};
    {
        JoiningThread t([&] {
            o = RunWait(k, s_, bp_, SizeFor(k), 1000);
            done = true;
        });
        EXPECT_TRUE(BothQueued());
        GDI_SLEEP_HANDLE h = nullptr;
        // The sleep handle is found through the waiter's request at the head of the session's
        // list. The lock keeps that request from being taken off while it is read.
        GDI_SYS_LockAll();
        PLNODE first = s_->mm_pstMsgRequestPendingList->mm_pLNodeFirst;
        if (first)
            h = static_cast<dstRequestPendingHdr *>(first->mm_vpListObject)->mm_hSleep;
        GDI_SYS_UnlockAll();
        EXPECT_NE(h, nullptr);
        // One interrupt on the one sleep handle has to end the whole wait, so both statuses are
        // expected to say interrupted and both requests must be gone.
        if (h)
            kerndep_user_interrupt(h);
        EXPECT_TRUE(Ended(done));
    }
    EXPECT_EQ(o.msg, GDI_STS_INTR);
    EXPECT_EQ(o.alloc, GDI_STS_INTR);
    EXPECT_FALSE(o.HasAlloc());
    EXPECT_EQ(PendingCount(s_), 0u);
    EXPECT_EQ(PoolPending(), 0u);
}

// The room a free meant for a waiter whose message won goes to the next
// waiter of the pool instead of being lost until its time-out.
TEST_P(EachForm, RoomNotTakenPassesToTheNextWaiter)
{
    Kind k = GetParam();
    Outcome o;
    std::atomic<bool> doneA{false}, doneB{false};
    GDI_STS rb = GDI_STS_VOID;
    GDI_MESSAGE *b = nullptr;
    {
        JoiningThread a([&] {
            o = RunWait(k, s_, bp_, SizeFor(k), 1000);
            doneA = true;
        });
        // The first waiter has to be in the list before the second thread starts, because the
        // order in the pool's list decides whom the freed room is offered to.
        EXPECT_TRUE(BothQueued());
        JoiningThread other([&] {
            rb = DRO_VAK_BufferAllocWait(bp_, &b, kLen, 1000);
            doneB = true;
        });
        EXPECT_TRUE(WaitFor([&] { return PoolPending() == 2; }));
        // Holding the lock over both steps keeps the first waiter from running after the free and
        // simply taking the room. When it does run, the message is there as well, it ends with the
        // message, and the room has to be passed on.
        GDI_SYS_LockAll();
        FreeOne();
        SendOwn(3);
        GDI_SYS_UnlockAll();
        EXPECT_TRUE(Ended(doneA));
        EXPECT_TRUE(Ended(doneB));
    }
    EXPECT_EQ(o.msg, GDI_STS_OK);
    EXPECT_EQ(o.alloc, GDI_STS_PENDING);
    EXPECT_EQ(rb, GDI_STS_OK) << "the other waiter got the room without waiting for its time-out";
    // The second waiter's buffer joins fill_, so TearDown gives it back with the others.
    if (b)
        fill_.push_back(b);
    EXPECT_EQ(PoolPending(), 0u);
    o.Release();
}

// A message and freed memory in the same moment: the message wins and the
// memory stays free for others.
TEST_P(EachForm, MessageWinsOverMemoryFreedInTheSameMoment)
{
    Kind k = GetParam();
    Outcome o;
    std::atomic<bool> done{false};
    {
        JoiningThread t([&] {
            o = RunWait(k, s_, bp_, SizeFor(k), 1000);
            done = true;
        });
        EXPECT_TRUE(BothQueued());
        // The free comes first and the send second, under one lock, so the message has to win by
        // rule and not because it arrived earlier.
        GDI_SYS_LockAll();
        FreeOne();
        SendOwn(11);
        GDI_SYS_UnlockAll();
        EXPECT_TRUE(Ended(done));
    }
    EXPECT_EQ(o.msg, GDI_STS_OK);
    EXPECT_EQ(o.alloc, GDI_STS_PENDING);
    ASSERT_NE(o.m, nullptr);
    EXPECT_EQ(Tag(o.m), 11);
    EXPECT_FALSE(o.HasAlloc());
    EXPECT_EQ(PendingCount(s_), 0u);
    EXPECT_EQ(PoolPending(), 0u);
    GDI_MESSAGE *b = nullptr;
    // With time-out 0 this succeeds only if the room is free at this moment. It would fail if the
    // waiter had kept the room while reporting pending.
    EXPECT_EQ(DRO_VAK_BufferAllocWait(bp_, &b, kLen, 0), GDI_STS_OK) << "the freed room was not taken";
    if (b)
        fill_.push_back(b);
    o.Release();
}

INSTANTIATE_TEST_SUITE_P(RcvAlloc, EachForm, ::testing::Values(Kind::Mem, Kind::Buffer, Kind::Packet),
                         [](const ::testing::TestParamInfo<Kind> &i) { return std::string(KindName(i.param)); });

// A side that loses a race waits again, but only for what is left of the
// caller's time-out.
enum class Race { MessageTakenByAnother, MemoryTakenByAnother };
using RaceParam = std::tuple<Kind, Race>;
class LostRace : public RcvAllocWaitTest, public ::testing::WithParamInterface<RaceParam> {};

// The waiter is woken, finds that what it was woken for is gone, and has to queue again. The
// figures are 400 ms before the wake-up and 599 + 1 ms after it, which add up to the caller's
// 1000. A wait that started over with its full time-out would last until 1400 ms and fail.
TEST_P(LostRace, RequeuedWaitKeepsTheRemainingTime)
{
    Kind k = std::get<0>(GetParam());
    Race race = std::get<1>(GetParam());
    Outcome o;
    std::atomic<bool> done{false};
    {
        JoiningThread t([&] {
            o = RunWait(k, s_, bp_, SizeFor(k), 1000);
            done = true;
        });
        EXPECT_TRUE(BothQueued());
        kerndep_user_clock_advance_ms(400);
        // Complete the waiter's request and take what it was woken for
        // before it can run.
        GDI_SYS_LockAll();
        if (race == Race::MessageTakenByAnother) {
            SendOwn();
            GDI_MESSAGE *m = nullptr;
            // Takes the message away on this thread while the lock still keeps the waiter from
            // running.
            EXPECT_EQ(GDI_APL_VELR_MsgReceive(s_, &m, nullptr), GDI_STS_OK);
            DRO_VAK_BufferFree(m);
        } else {
            FreeOne();
            GDI_MESSAGE *b = nullptr;
            // Takes the freed room in the same way. The buffer goes into fill_, so the pool is
            // full again when the waiter looks.
            EXPECT_EQ(DRO_VAK_BufferAllocWait(bp_, &b, kLen, 0), GDI_STS_OK);
            fill_.push_back(b);
        }
        GDI_SYS_UnlockAll();
        // The clock may move on only after the waiter has queued again; otherwise the remaining
        // time would not be what is measured.
        EXPECT_TRUE(BothQueued()) << "the waiter queued again";
        kerndep_user_clock_advance_ms(599);
        EXPECT_FALSE(done.load());
        kerndep_user_clock_advance_ms(1);
        EXPECT_TRUE(Ended(done)) << "the requeued wait ends at the caller's 1000 ms";
    }
    EXPECT_EQ(o.msg, GDI_STS_TIMEOUT);
    EXPECT_EQ(o.alloc, GDI_STS_TIMEOUT);
    EXPECT_EQ(PendingCount(s_), 0u);
    EXPECT_EQ(PoolPending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(RcvAlloc, LostRace,
                         ::testing::Combine(::testing::Values(Kind::Mem, Kind::Buffer, Kind::Packet),
                                            ::testing::Values(Race::MessageTakenByAnother,
                                                              Race::MemoryTakenByAnother)),
                         [](const ::testing::TestParamInfo<RaceParam> &i) {
                             return std::string(KindName(std::get<0>(i.param))) +
                                    (std::get<1>(i.param) == Race::MessageTakenByAnother ? "_Message" : "_Memory");
                         });

TEST_F(RcvAllocWaitTest, LengthNoBufferCanHoldIsRefusedAtOnce)
{
    // Both requests come to kLen + DRO_VAK_PKT_SEGMENT_HEADER + 1 bytes of data, since the packet
    // form adds the header itself. That is refused for its size whether or not the pool has room,
    // and the 1000 ms time-out must not be used: nobody moves the clock here, so a wait would not
    // end.
    Outcome b = RunWait(Kind::Buffer, s_, bp_, kLen + DRO_VAK_PKT_SEGMENT_HEADER + 1, 1000);
    EXPECT_EQ(b.msg, GDI_STS_NODATA);
    EXPECT_EQ(b.alloc, GDI_STS_BUFFER_TOO_BIG);
    Outcome p = RunWait(Kind::Packet, s_, bp_, kLen + 1, 1000);
    EXPECT_EQ(p.msg, GDI_STS_NODATA);
    EXPECT_EQ(p.alloc, GDI_STS_BUFFER_TOO_BIG);
    EXPECT_EQ(PendingCount(s_), 0u);
}

TEST_F(RcvAllocWaitTest, MemoryWaitWithoutPoolTakesFromTheRoot)
{
    GDI_MESSAGE *m = nullptr;
    void *mem = nullptr;
    GDI_STS rm = GDI_STS_VOID, ra = GDI_STS_VOID;
    uint32_t before = MemInUse();
    // Without a pool the request does not depend on the test's own pool, which is full at this
    // point, so it is met at once. The memory figure must rise with the allocation and return to
    // its old value after the free.
    GDI_APL_VELR_MsgReceive_MemAllocPool_Wait(s_, nullptr, 100, 1000, &m, nullptr, &mem, &rm, &ra);
    EXPECT_EQ(rm, GDI_STS_NODATA);
    EXPECT_EQ(ra, GDI_STS_OK);
    ASSERT_NE(mem, nullptr);
    EXPECT_GT(MemInUse(), before);
    DRO_VAK_MemFree(mem);
    EXPECT_EQ(MemInUse(), before);
}

TEST_F(RcvAllocWaitTest, InvalidSessionIsRefusedWithoutWaiting)
{
    // The pool is passed in place of the session. It is a live object of another type, so the
    // refusal has to come from checking the type and not just from finding a null pointer. No
    // request may reach the pool's list.
    Outcome o = RunWait(Kind::Buffer, reinterpret_cast<dstSession *>(bp_), bp_, kLen, 1000);
    EXPECT_NE(o.msg, GDI_STS_OK);
    EXPECT_NE(o.msg, GDI_STS_NODATA);
    EXPECT_EQ(o.alloc, GDI_STS_NODATA);
    EXPECT_EQ(PoolPending(), 0u);
}

// In packet mode a buffer that a wait obtained is counted like one the pool
// handed out itself, so the counts are whole again once it is freed.
enum class How { Wait, Callback };
using PacketModeParam = std::tuple<Kind, How>;
// Repeats the wait on a pool that keeps counts. Only the buffer and packet forms take part,
// because the raw memory form yields no buffer that could be counted.
class PacketModePool : public RcvAllocWaitTest, public ::testing::WithParamInterface<PacketModeParam> {
protected:
    // SetUp asks for the mode through this virtual function when it creates the pool, so
    // overriding it is all a subclass has to do.
    uint32_t PoolMode() const override { return 1; }
};

// Declared ahead of the test that registers it; the definition follows the test. The instance
// value must point to a GDI_MESSAGE pointer.
GDI_STS OnBufferKept(dstCallbackParms *p);

TEST_P(PacketModePool, CountsStayBalanced)
{
    Kind k = std::get<0>(GetParam());
    How how = std::get<1>(GetParam());
    // The number of buffers out at the start. With two out, the pool must show two packets fewer
    // than when it was untouched.
    const int32_t outPackets = static_cast<int32_t>(fill_.size());
    EXPECT_EQ(bp_->mm_PacketsAvail, packetsAtStart_ - outPackets);
    GDI_MESSAGE *got = nullptr;
    if (how == How::Wait) {
        Outcome o;
        std::atomic<bool> done{false};
        {
            JoiningThread t([&] {
                o = RunWait(k, s_, bp_, SizeFor(k), 1000);
                done = true;
            });
            EXPECT_TRUE(BothQueued());
            // The count rises by one for this free and falls by one for the buffer given to the
            // waiter, so the figure checked below equals the one before.
            FreeOne();
            EXPECT_TRUE(Ended(done));
        }
        EXPECT_EQ(o.alloc, GDI_STS_OK);
        got = o.buf;
    } else {
        GDI_MESSAGE *m = nullptr, *b = nullptr;
        void *pkt = nullptr;
        GDI_SEGMENT *seg = nullptr;
        dstCallbackContext *c = nullptr;
        GDI_STS rm = GDI_STS_VOID, rb = GDI_STS_VOID;
        if (k == Kind::Buffer)
            GDI_APL_VELR_MsgReceive_BufferAlloc_WithCallback(s_, bp_, SizeFor(k), &got, 500, OnBufferKept, &m, nullptr,
                                                             &b, &c, &rm, &rb);
        else
            GDI_APL_VELR_MsgReceive_TovPktAlloc_WithCallback(s_, bp_, SizeFor(k), &got, 500, OnBufferKept, &m, nullptr,
                                                             &b, &pkt, &seg, &c, &rm, &rb);
        // Only the allocation status is checked: pending means that the callback was registered.
        // The address of got was passed as the instance value, so the callback stores the buffer
        // there.
        ASSERT_EQ(rb, GDI_STS_PENDING);
        // The callback runs before this returns, so got can be checked straight away and the
        // context can be destroyed.
        FreeOne();
        DRO_VAK_ObjectDestroy(c);
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(bp_->mm_PacketsAvail, packetsAtStart_ - outPackets) << "one freed, one handed to the waiter";
    DRO_VAK_BufferFree(got);
    for (GDI_MESSAGE *b : fill_)
        DRO_VAK_BufferFree(b);
    fill_.clear();
    EXPECT_EQ(bp_->mm_PacketsAvail, packetsAtStart_);
    // The bytes are checked as well as the packets, since a buffer counted out with one size and
    // back with another would still leave the packet count right.
    EXPECT_EQ(bp_->mm_SizeAvailWithoutOverhead, bytesAtStart_);
}

GDI_STS OnBufferKept(dstCallbackParms *p)
{
    GDI_MESSAGE **out = static_cast<GDI_MESSAGE **>(p->mm_pvCallbackInstanceValueReturned);
    // The type id tells which member of the union is filled, so it has to be looked at before the
    // buffer is read. On a failure *out stays null, and the test's own check reports it.
    if (p->mm_uStatus == GDI_STS_OK)
        *out = p->mm_uTypeId == GDI_CALLBACK_PARMS_TYPE_REQ_TOVPKT ? p->mm_unParms.mm_stTovPkt.mm_pstMsgBuffer
                                                                    : p->mm_unParms.mm_stBuffer.mm_pstMsgBuffer;
    return GDI_STS_OK;
}

INSTANTIATE_TEST_SUITE_P(RcvAlloc, PacketModePool,
                         ::testing::Combine(::testing::Values(Kind::Buffer, Kind::Packet),
                                            ::testing::Values(How::Wait, How::Callback)),
                         [](const ::testing::TestParamInfo<PacketModeParam> &i) {
                             return std::string(KindName(std::get<0>(i.param))) +
                                    (std::get<1>(i.param) == How::Wait ? "_Wait" : "_Callback");
                         });

// ---- callback forms --------------------------------------------------------

struct Completion {
    // Counts every call, so a second completion shows up even if it brings the same values as the
    // first.
    int calls = 0;
    uint32_t type = 0;
    GDI_STS status = GDI_STS_VOID;
    GDI_MESSAGE *buf = nullptr;
    GDI_SEGMENT *seg = nullptr;
    void *pkt = nullptr;
    void *session = nullptr;
};

// Records what a completion brought. The type id selects the union member to read; whatever is
// neither a buffer nor a packet completion is read as a message completion, which carries the
// session and no buffer.
GDI_STS OnCompletion(dstCallbackParms *p)
{
    Completion *c = static_cast<Completion *>(p->mm_pvCallbackInstanceValueReturned);
    c->calls++;
    c->type = p->mm_uTypeId;
    c->status = p->mm_uStatus;
    if (p->mm_uTypeId == GDI_CALLBACK_PARMS_TYPE_REQ_BUFFER) {
        c->buf = p->mm_unParms.mm_stBuffer.mm_pstMsgBuffer;
    } else if (p->mm_uTypeId == GDI_CALLBACK_PARMS_TYPE_REQ_TOVPKT) {
        c->buf = p->mm_unParms.mm_stTovPkt.mm_pstMsgBuffer;
        c->seg = p->mm_unParms.mm_stTovPkt.mm_pstSegment;
        c->pkt = p->mm_unParms.mm_stTovPkt.mm_pvTovPacketData;
    } else {
        c->session = p->mm_unParms.mm_stMsg.mm_hSessionHandleReturned;
    }
    return GDI_STS_OK;
}

enum class CbKind { Buffer, Packet };

// The immediate results of a callback form, before any callback. The cancel context is set when
// something was registered, and the test then has to destroy it. It stays null when the call was
// answered at once.
struct CbOutcome {
    GDI_STS msg = GDI_STS_VOID;
    GDI_STS alloc = GDI_STS_VOID;
    GDI_MESSAGE *m = nullptr;
    GDI_MESSAGE *buf = nullptr;
    void *pkt = nullptr;
    GDI_SEGMENT *seg = nullptr;
    dstCallbackContext *cancel = nullptr;
};

// Registers c as the instance value, so c has to outlive the registration: OnCompletion writes to
// it whenever the request completes.
CbOutcome RunCallback(CbKind k, dstSession *s, PBUFFER_POOL bp, uint32_t size, uint32_t timeout, Completion *c)
{
    CbOutcome o;
    if (k == CbKind::Buffer)
        GDI_APL_VELR_MsgReceive_BufferAlloc_WithCallback(s, bp, size, c, timeout, OnCompletion, &o.m, nullptr, &o.buf,
                                                         &o.cancel, &o.msg, &o.alloc);
    else
        GDI_APL_VELR_MsgReceive_TovPktAlloc_WithCallback(s, bp, size, c, timeout, OnCompletion, &o.m, nullptr, &o.buf,
                                                         &o.pkt, &o.seg, &o.cancel, &o.msg, &o.alloc);
    return o;
}

uint32_t CbSize(CbKind k)
{
    return k == CbKind::Buffer ? kLen : kLen - DRO_VAK_PKT_SEGMENT_HEADER;
}

uint32_t AllocType(CbKind k)
{
    return k == CbKind::Buffer ? GDI_CALLBACK_PARMS_TYPE_REQ_BUFFER : GDI_CALLBACK_PARMS_TYPE_REQ_TOVPKT;
}

// The ways a registered request can end. CancelSilent is the only one that ends it without a
// callback.
enum class Event { Message, Buffer, TimeOut, CancelReported, CancelSilent, SessionDestroyed, PoolDestroyed };

const char *EventName(Event e)
{
    switch (e) {
    case Event::Message:
        return "Message";
    case Event::Buffer:
        return "Buffer";
    case Event::TimeOut:
        return "TimeOut";
    case Event::CancelReported:
        return "CancelReported";
    case Event::CancelSilent:
        return "CancelSilent";
    case Event::SessionDestroyed:
        return "SessionDestroyed";
    case Event::PoolDestroyed:
        return "PoolDestroyed";
    }
    return "?";
}

using CbParam = std::tuple<CbKind, Event>;
class CallbackForm : public RcvAllocWaitTest, public ::testing::WithParamInterface<CbParam> {};

// Registers a request, lets one event end it, and then sets off what else could complete it. The
// callback must have run once, or not at all for a silent cancellation, and both request lists
// must be empty. Everything happens on this thread, so the recorded values can be read right after
// each event.
TEST_P(CallbackForm, CompletesExactlyOnceAndFreesEverything)
{
    CbKind k = std::get<0>(GetParam());
    Event e = std::get<1>(GetParam());
    Completion c;
    CbOutcome o = RunCallback(k, s_, bp_, CbSize(k), 500, &c);
    ASSERT_EQ(o.msg, GDI_STS_PENDING);
    ASSERT_EQ(o.alloc, GDI_STS_PENDING);
    ASSERT_NE(o.cancel, nullptr);
    EXPECT_EQ(PendingCount(s_), 1u);
    EXPECT_EQ(PoolPending(), 1u);
    EXPECT_EQ(c.calls, 0);

    // The expected result, preset to one call with success; each event changes just what differs
    // for it.
    int calls = 1;
    uint32_t type = 0;
    GDI_STS status = GDI_STS_OK;
    switch (e) {
    case Event::Message:
        SendOwn();
        type = GDI_CALLBACK_PARMS_TYPE_REQ_MSG;
        break;
    case Event::Buffer:
        FreeOne();
        type = AllocType(k);
        break;
    case Event::TimeOut:
        kerndep_user_clock_advance_ms(499);
        EXPECT_EQ(c.calls, 0);
        kerndep_user_clock_advance_ms(1);
        // Named as a buffer completion for both forms here and turned into the form's own type
        // further down.
        type = GDI_CALLBACK_PARMS_TYPE_REQ_BUFFER;
        status = GDI_STS_TIMEOUT;
        break;
    case Event::CancelReported:
        EXPECT_EQ(fnGeneric_VELR_CallbackCancel(o.cancel, GDI_YES), GDI_STS_OK);
        type = GDI_CALLBACK_PARMS_TYPE_REQ_MSG;
        status = GDI_STS_CANCELLED;
        break;
    case Event::CancelSilent:
        // With GDI_NO the request is withdrawn and nobody is told, so type and status are not
        // compared.
        EXPECT_EQ(fnGeneric_VELR_CallbackCancel(o.cancel, GDI_NO), GDI_STS_OK);
        calls = 0;
        break;
    case Event::SessionDestroyed:
        EXPECT_EQ(GDI_APL_VELR_SessionDestroy(s_), GDI_STS_OK);
        s_ = nullptr;
        type = GDI_CALLBACK_PARMS_TYPE_REQ_MSG;
        status = GDI_STS_CANCELLED;
        break;
    case Event::PoolDestroyed:
        DestroyPool();
        type = GDI_CALLBACK_PARMS_TYPE_REQ_BUFFER;
        // The callback receives the pool's own state, destruction pending because buffers are
        // still out. The waiting forms report the same event as cancelled.
        status = GDI_STS_DESTROY_PENDING;
        break;
    }
    EXPECT_EQ(c.calls, calls);
    if (calls) {
        // The packet form reports its buffer side as packet completions.
        uint32_t want = type == GDI_CALLBACK_PARMS_TYPE_REQ_BUFFER ? AllocType(k) : type;
        // For the packet form a time-out, set above as REQ_BUFFER, is thus expected as REQ_TOVPKT,
        // while a message completion keeps its type in both forms.
        EXPECT_EQ(c.type, want);
        EXPECT_EQ(c.status, status);
    }
    if (e == Event::Buffer) {
        ASSERT_NE(c.buf, nullptr);
        uint32_t id = 0;
        EXPECT_EQ(DRO_VAK_BufferIDGet(c.buf, &id), GDI_STS_OK);
        if (k == CbKind::Packet) {
            ASSERT_NE(c.pkt, nullptr);
            const uint8_t *p = static_cast<const uint8_t *>(c.pkt);
            EXPECT_EQ(p[0] | (p[1] << 8), static_cast<int>(CbSize(k)));
        }
    } else {
        // Every other event must leave the buffer pointer empty, so nothing was allocated that the
        // test would have to free.
        EXPECT_EQ(c.buf, nullptr);
    }
    if (e == Event::Message) {
        EXPECT_EQ(c.session, s_);
    }

    // Nothing that happens later completes it again.
    if (s_) {
        EXPECT_EQ(PendingCount(s_), 0u);
    }
    EXPECT_EQ(PoolPending(), 0u);
    // The context still exists but has nothing left to cancel, so it answers no data. Although
    // reporting is asked for, this must not lead to another call.
    EXPECT_EQ(fnGeneric_VELR_CallbackCancel(o.cancel, GDI_YES), GDI_STS_NODATA);
    // Goes well past the 500 ms of the request, so a timer that was left running would fire here.
    kerndep_user_clock_advance_ms(1000);
    if (s_)
        SendOwn();
    if (e != Event::Buffer && e != Event::PoolDestroyed)
        FreeOne();
    EXPECT_EQ(c.calls, calls);

    if (c.buf)
        DRO_VAK_BufferFree(c.buf);
    if (s_) {
        GDI_MESSAGE *m = nullptr;
        // A message completion only tells that a message is there. The message stays in the
        // session, together with the one sent afterwards, and both have to be taken and freed
        // before the memory check.
        while (GDI_APL_VELR_MsgReceive(s_, &m, nullptr) == GDI_STS_OK)
            DRO_VAK_BufferFree(m);
    }
    // The context belongs to the caller even after completion; without this, TearDown would find
    // its memory still in use.
    DRO_VAK_ObjectDestroy(o.cancel);
    if (e == Event::PoolDestroyed)
        ForgetPool();
}

INSTANTIATE_TEST_SUITE_P(RcvAlloc, CallbackForm,
                         ::testing::Combine(::testing::Values(CbKind::Buffer, CbKind::Packet),
                                            ::testing::Values(Event::Message, Event::Buffer, Event::TimeOut,
                                                              Event::CancelReported, Event::CancelSilent,
                                                              Event::SessionDestroyed, Event::PoolDestroyed)),
                         [](const ::testing::TestParamInfo<CbParam> &i) {
                             return std::string(std::get<0>(i.param) == CbKind::Buffer ? "Buffer_" : "Packet_") +
                                    EventName(std::get<1>(i.param));
                         });

class CallbackAtOnce : public RcvAllocWaitTest, public ::testing::WithParamInterface<CbKind> {};

// Goes through four calls that must be answered without a callback: a message is waiting, the pool
// has room, the time-out is 0, and the length is too great. One Completion serves all of them, so
// a call from any of the four would show in its count at the end.
TEST_P(CallbackAtOnce, NoRegistrationWhenSomethingIsThere)
{
    CbKind k = GetParam();
    Completion c;
    SendOwn(5);
    CbOutcome o = RunCallback(k, s_, bp_, CbSize(k), 500, &c);
    EXPECT_EQ(o.msg, GDI_STS_OK);
    EXPECT_EQ(o.alloc, GDI_STS_NODATA) << "the pool is at its limit";
    ASSERT_NE(o.m, nullptr);
    EXPECT_EQ(Tag(o.m), 5);
    EXPECT_EQ(o.cancel, nullptr);
    DRO_VAK_BufferFree(o.m);

    FreeOne();
    o = RunCallback(k, s_, bp_, CbSize(k), 500, &c);
    EXPECT_EQ(o.msg, GDI_STS_NODATA);
    EXPECT_EQ(o.alloc, GDI_STS_OK);
    ASSERT_NE(o.buf, nullptr);
    if (k == CbKind::Packet) {
        ASSERT_NE(o.pkt, nullptr);
        ASSERT_NE(o.seg, nullptr);
        const uint8_t *p = static_cast<const uint8_t *>(o.pkt);
        EXPECT_EQ(p[0] | (p[1] << 8), static_cast<int>(CbSize(k)));
    }
    DRO_VAK_BufferFree(o.buf);
    // The freed room has to be taken again, or the next call would get a buffer instead of meeting
    // the limit.
    Fill();

    o = RunCallback(k, s_, bp_, CbSize(k), 0, &c);
    EXPECT_EQ(o.msg, GDI_STS_NODATA);
    EXPECT_EQ(o.alloc, GDI_STS_NODATA) << "time-out 0 at the limit";
    // For the buffer form this asks for 2000 bytes where a buffer holds 1000. The time-out is not
    // 0, so the refusal must come from the length and must happen before anything is registered.
    o = RunCallback(k, s_, bp_, CbSize(k) + kLen, 500, &c);
    EXPECT_EQ(o.msg, GDI_STS_NODATA);
    EXPECT_EQ(o.alloc, GDI_STS_BUFFER_TOO_BIG);
    EXPECT_EQ(c.calls, 0);
    EXPECT_EQ(PendingCount(s_), 0u);
    EXPECT_EQ(PoolPending(), 0u);
}

TEST_P(CallbackAtOnce, WithoutTimeLimitWaitsWithoutATimer)
{
    CbKind k = GetParam();
    Completion c;
    CbOutcome o = RunCallback(k, s_, bp_, CbSize(k), GDI_SYS_TIMEOUT_INFINITE, &c);
    ASSERT_EQ(o.msg, GDI_STS_PENDING);
    ASSERT_EQ(o.alloc, GDI_STS_PENDING);
    // 200 times the limit used elsewhere for callbacks. No call may come, but the registration has
    // to survive, as the free below shows.
    kerndep_user_clock_advance_ms(100000);
    EXPECT_EQ(c.calls, 0);
    FreeOne();
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.type, AllocType(k));
    EXPECT_EQ(c.status, GDI_STS_OK);
    ASSERT_NE(c.buf, nullptr);
    DRO_VAK_BufferFree(c.buf);
    DRO_VAK_ObjectDestroy(o.cancel);
}

INSTANTIATE_TEST_SUITE_P(RcvAlloc, CallbackAtOnce, ::testing::Values(CbKind::Buffer, CbKind::Packet),
                         [](const ::testing::TestParamInfo<CbKind> &i) {
                             return std::string(i.param == CbKind::Buffer ? "Buffer" : "Packet");
                         });

// Cancelling on one thread while the other completes: the callback runs
// exactly once, whichever wins.
using RaceCbParam = std::tuple<CbKind, First>;
class CancelRace : public RcvAllocWaitTest, public ::testing::WithParamInterface<RaceCbParam> {};

// Starts a cancellation and a completing event on two threads at nearly the same moment, 100 times
// over. Either may win, but each round must end with one callback and with no request left in
// either list.
TEST_P(CancelRace, CallbackRunsExactlyOnce)
{
    CbKind k = std::get<0>(GetParam());
    First by = std::get<1>(GetParam());
    int cancelledWins = 0, completionWins = 0;
    for (int i = 0; i < 100; i++) {
        Completion c;
        CbOutcome o = RunCallback(k, s_, bp_, CbSize(k), 500, &c);
        ASSERT_EQ(o.msg, GDI_STS_PENDING);
        ASSERT_EQ(o.alloc, GDI_STS_PENDING);
        // Taken out of fill_ before the threads start, so neither of them changes the vector; in
        // the message case the buffer is simply put back later.
        GDI_MESSAGE *freed = fill_.back();
        fill_.pop_back();
        std::atomic<int> go{0};
        {
            JoiningThread a([&] {
                // Each thread raises go and spins until it reads 2, so neither acts before both
                // are running. This narrows the gap between the two calls and makes a real
                // collision more likely.
                go++;
                while (go.load() < 2) {
                }
                fnGeneric_VELR_CallbackCancel(o.cancel, GDI_YES);
            });
            JoiningThread b([&] {
                go++;
                while (go.load() < 2) {
                }
                if (by == First::Message)
                    SendOwn();
                else
                    DRO_VAK_BufferFree(freed);
            });
        }
        ASSERT_EQ(c.calls, 1) << "iteration " << i;
        // A cancelled status means that the cancellation got there first; any other status came
        // from the message or the free.
        if (c.status == GDI_STS_CANCELLED)
            cancelledWins++;
        else
            completionWins++;
        EXPECT_EQ(PendingCount(s_), 0u);
        EXPECT_EQ(PoolPending(), 0u);
        if (c.buf)
            DRO_VAK_BufferFree(c.buf);
        GDI_MESSAGE *m = nullptr;
        // The packet was sent whichever side won, so it has to be taken out each time. A message
        // left over would answer the next registration at once instead of letting it wait.
        while (GDI_APL_VELR_MsgReceive(s_, &m, nullptr) == GDI_STS_OK)
            DRO_VAK_BufferFree(m);
        // Restores the full pool for the next round. A message round did not free the buffer, so
        // it returns to the list. In a free round the room is open again, either unused or given
        // back through c.buf above, and Fill takes it.
        if (by == First::Message)
            fill_.push_back(freed);
        else
            Fill();
        DRO_VAK_ObjectDestroy(o.cancel);
    }
    EXPECT_EQ(cancelledWins + completionWins, 100);
}

INSTANTIATE_TEST_SUITE_P(RcvAlloc, CancelRace,
                         ::testing::Combine(::testing::Values(CbKind::Buffer, CbKind::Packet),
                                            ::testing::Values(First::Message, First::Buffer)),
                         [](const ::testing::TestParamInfo<RaceCbParam> &i) {
                             return std::string(std::get<0>(i.param) == CbKind::Buffer ? "Buffer" : "Packet") +
                                    (std::get<1>(i.param) == First::Message ? "_Message" : "_Free");
                         });

// The packet adapter given a link that is not one: the buffer it was handed
// goes back to its pool and nobody is called.
TEST_F(RcvAllocWaitTest, PacketAdapterRefusesAStaleLink)
{
    // Frees one buffer and allocates it anew, so that b is held by this test alone and is not in
    // fill_, where TearDown would free it a second time.
    FreeOne();
    GDI_MESSAGE *b = nullptr;
    ASSERT_EQ(DRO_VAK_BufferAllocWait(bp_, &b, kLen, 0), GDI_STS_OK);
    // Built by hand to look like the completion of a successful buffer request. The instance value
    // is the only part that is wrong, so the refusal can have no other cause.
    dstCallbackParms p{};
    p.mm_uTypeId = GDI_CALLBACK_PARMS_TYPE_REQ_BUFFER;
    p.mm_uStatus = GDI_STS_OK;
    p.mm_pvCallbackInstanceValueReturned = bp_;  // a live object of another type
    p.mm_unParms.mm_stBuffer.mm_pstMsgBuffer = b;
    EXPECT_NE(fnMsgRecv_TovPktAllocWithCallback_OnCallback(&p), GDI_STS_OK);
    uint32_t id = 0;
    // The signature error shows that b no longer names a live buffer, so the test must not free
    // it.
    EXPECT_EQ(DRO_VAK_BufferIDGet(b, &id), GDI_STS_SIGNATURE) << "the buffer was freed";
    // Takes back the room of the freed buffer, and its own check for at least two buffers also
    // confirms that the room really returned to the pool.
    Fill();
}

}  // namespace
}  // namespace rcvalloc_test
