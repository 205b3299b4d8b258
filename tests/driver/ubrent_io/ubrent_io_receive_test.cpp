// Receives that wait (time-outs on the manual clock, a wake-up by a send) and
// virtual-module receives from the ring of active queues.
#include "ubrent_io_fixture.h"

#include <atomic>
#include <chrono>

namespace ubrent_io_test {
namespace {

// Real-time bound for a thread to reach its sleep (never a timed assertion
// of the code under test: the clock the code sees is the manual one).
constexpr auto kReach = std::chrono::seconds(5);

template <typename Pred>
bool WaitFor(Pred pred)
{
    auto until = std::chrono::steady_clock::now() + kReach;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A receive waiting on the router: its request is listed at the session.
bool RouterWaiting(const Sess &s)
{
    uint32_t n = 0;
    GDI_SYS_LockAll();
    access_session_info *as = ubrent_session_get(s.h);
    if (as && as->SessionHandle)
        DRO_VAK_ListItemCount(as->SessionHandle->mm_pstMsgRequestPendingList, &n);
    GDI_SYS_UnlockAll();
    return n > 0;
}

// A virtual-module receive asleep on its module.
bool VmSleeping(const Sess &s)
{
    GDI_SYS_LockAll();
    access_session_info *as = ubrent_session_get(s.h);
    bool asleep = as && as->vm_info.sleeping && as->vm_info.hSleepHandle &&
                  kerndep_user_asleep(as->vm_info.hSleepHandle);
    GDI_SYS_UnlockAll();
    return asleep;
}

class UbrentIoReceive : public IoTest {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        if (HasFatalFailure())
            return;
        a_ = Create(kDevA, Addr(2, 2, 40));
        b_ = Create(kDevB, Addr(2, 3, 40));
    }
    Sess a_, b_;
};

TEST_F(UbrentIoReceive, TimeoutZeroReturnsNoDataAtOnce)
{
    tovk_send_rcv r = Receive(b_, 1024, nullptr, 0, 0);
    EXPECT_EQ(r.err, GDI_STS_NODATA);
    EXPECT_EQ(r.msg_len, 0u);
}

// A receive with a time-out of n ms stays asleep until n ms have passed on
// the manual clock and then reports GDI_STS_NODATA.
TEST_F(UbrentIoReceive, TimeoutOfNmsEndsAfterNms)
{
    std::atomic<bool> done{false};
    tovk_send_rcv r{};
    JoiningThread t([&] {
        r = Receive(b_, 1024, nullptr, 0, 50);
        done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return RouterWaiting(b_); }));
    kerndep_user_clock_advance_ms(40);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    kerndep_user_clock_advance_ms(20);
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    t.join();
    EXPECT_EQ(r.err, GDI_STS_NODATA);
}

TEST_F(UbrentIoReceive, InfiniteWaitIsWokenBySend)
{
    std::atomic<bool> done{false};
    std::vector<uint8_t> got;
    tovk_send_rcv r{};
    JoiningThread t([&] {
        r = Receive(b_, 1024, &got, 0, TOVK_TIMEOUT_INFINITE);
        done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return RouterWaiting(b_); }));
    kerndep_user_clock_advance_ms(100000);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(done.load());
    auto pkt = Packet(b_.addr, a_.addr, 12, 8, 0x42);
    ASSERT_EQ(Send(a_, pkt).err, GDI_STS_OK);
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    t.join();
    EXPECT_EQ(r.err, GDI_STS_OK);
    EXPECT_EQ(got, pkt);
}

// While one request waits on a session, a second request on it is refused
// instead of waiting.
TEST_F(UbrentIoReceive, SecondRequestWhileOneWaitsIsRefused)
{
    std::atomic<bool> done{false};
    tovk_send_rcv r{};
    JoiningThread t([&] {
        r = Receive(b_, 1024, nullptr, 0, TOVK_TIMEOUT_INFINITE);
        done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return RouterWaiting(b_); }));
    EXPECT_EQ(Receive(b_, 1024, nullptr, 0, 0).err, GDI_STS_INUSE);
    EXPECT_EQ(Clear(b_, TOVK_CLEAR_INPUT, Addr(0, 0, 0), 0).err, GDI_STS_INUSE);
    ASSERT_EQ(Send(a_, Packet(b_.addr, a_.addr, 4)).err, GDI_STS_OK);
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    t.join();
    EXPECT_EQ(r.err, GDI_STS_OK);
}

TEST_F(UbrentIoReceive, BulkReceiveTimingOutWithDataEndsWithoutError)
{
    std::vector<uint8_t> data(1006, 9);
    tovk_send_rcv s = SendRec(a_, data.data(), 1006, TOVK_SR_FLAG_BULK);
    s.bulk_dest_addr = b_.addr;
    s.bulk_src_addr = a_.addr;
    ASSERT_EQ(Ioctl(a_.dev, TOVK_MSG_SEND, &s), 0);
    std::atomic<bool> done{false};
    tovk_send_rcv r{};
    std::vector<uint8_t> got;
    JoiningThread t([&] {
        r = Receive(b_, 4096, &got, TOVK_SR_FLAG_BULK, 30);
        done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return RouterWaiting(b_) || done.load(); }));
    kerndep_user_clock_advance_ms(40);
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    t.join();
    EXPECT_EQ(r.err, GDI_STS_OK);
    EXPECT_EQ(r.msg_len, 1006u);
    EXPECT_EQ(got, data);
}

// ---- virtual modules ----

class UbrentIoVirtual : public IoTest {
protected:
    static constexpr uint8_t kMod = 5;
    void SetUp() override
    {
        IoTest::SetUp();
        if (HasFatalFailure())
            return;
        vm_ = CreateVirtual(kDevB, kMod, {{2, 2}, {2, 3}, {3, 7}});
        app_ = Create(kDevA, Addr(2, 2, 40));
    }
    // Sends a packet to {f, c, kMod} whose first payload byte is tag.
    void SendTo(uint8_t f, uint8_t c, uint8_t tag)
    {
        auto p = Packet(Addr(f, c, kMod), app_.addr, 3, 8, tag);
        ASSERT_EQ(Send(app_, p).err, GDI_STS_OK);
    }
    // Receives on the module's session; the tag and the destination's channel.
    std::pair<int, int> Take(uint32_t timeout = 0)
    {
        std::vector<uint8_t> got;
        tovk_send_rcv r = Receive(vm_, 1024, &got, 0, timeout);
        if (r.err != GDI_STS_OK)
            return {-static_cast<int>(r.err), -1};
        return {got.at(14), got.at(4)};
    }
    Sess vm_, app_;
};

TEST_F(UbrentIoVirtual, NothingActiveWithTimeoutZeroIsNoData)
{
    EXPECT_EQ(Take(0).first, -static_cast<int>(GDI_STS_NODATA));
}

// Every packet for any address of the module arrives through the one
// session; each active queue is emptied before the next is served, in the
// order the queues became active.
TEST_F(UbrentIoVirtual, QueuesAreServedInTurnEachEmptiedFirst)
{
    SendTo(2, 3, 1);
    SendTo(2, 2, 2);
    SendTo(2, 3, 3);
    SendTo(3, 7, 4);
    SendTo(2, 2, 5);
    const std::pair<int, int> want[] = {{1, 3}, {3, 3}, {2, 2}, {5, 2}, {4, 7}};
    for (auto w : want)
        EXPECT_EQ(Take(), w);
    EXPECT_EQ(Take(0).first, -static_cast<int>(GDI_STS_NODATA));
    // A queue that was emptied becomes active again with its next packet.
    SendTo(2, 3, 6);
    EXPECT_EQ(Take(), std::make_pair(6, 3));
}

TEST_F(UbrentIoVirtual, PacketTooLongStaysAndItsQueueStaysActive)
{
    SendTo(2, 2, 1);
    tovk_send_rcv r = Receive(vm_, 10, nullptr);
    EXPECT_EQ(r.err, GDI_STS_LENGTHBAD);
    EXPECT_EQ(Take(), std::make_pair(1, 2));
}

// The module's session sends from the virtual-module pool, with the reply
// address of any channel of its module; another module's address is refused.
TEST_F(UbrentIoVirtual, ModuleSendsWithReplyOfAnyOfItsChannels)
{
    auto p = Packet(app_.addr, Addr(3, 7, kMod), 6, 8, 0x5C);
    ASSERT_EQ(Send(vm_, p).err, GDI_STS_OK);
    std::vector<uint8_t> got;
    ASSERT_EQ(Receive(app_, 1024, &got).err, GDI_STS_OK);
    EXPECT_EQ(got, p);
    EXPECT_EQ(Send(vm_, Packet(app_.addr, Addr(2, 2, kMod + 1), 6)).err, GDI_STS_ADDRESS_INVALID);
    EXPECT_EQ(Queued(app_), 0u);
}

TEST_F(UbrentIoVirtual, SleepingReceiverIsWokenByTraffic)
{
    std::atomic<bool> done{false};
    std::pair<int, int> got{0, 0};
    JoiningThread t([&] {
        got = Take(TOVK_TIMEOUT_INFINITE);
        done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return VmSleeping(vm_); }));
    SendTo(3, 7, 9);
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    t.join();
    EXPECT_EQ(got, std::make_pair(9, 7));
}

TEST_F(UbrentIoVirtual, SleepEndsWithNoDataWhenTimeRunsOut)
{
    std::atomic<bool> done{false};
    std::pair<int, int> got{0, 0};
    JoiningThread t([&] {
        got = Take(25);
        done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return VmSleeping(vm_); }));
    kerndep_user_clock_advance_ms(30);
    ASSERT_TRUE(WaitFor([&] { return done.load(); }));
    t.join();
    EXPECT_EQ(got.first, -static_cast<int>(GDI_STS_NODATA));
}

// A packet wakes the sleeping receiver, but its queue is emptied before the
// receiver runs: the receive looks again and sleeps on with what is left of
// its time-out, not the whole time-out once more.
TEST_F(UbrentIoVirtual, WaitAfterAnEmptiedQueueKeepsTheRestOfItsTime)
{
    std::atomic<bool> done{false};
    std::pair<int, int> got{0, 0};
    JoiningThread t([&] {
        got = Take(100);
        done = true;
    });
    ASSERT_TRUE(WaitFor([&] { return VmSleeping(vm_); }));
    kerndep_user_clock_advance_ms(60);

    dstSession *queue = nullptr;
    TOVKANOR_ADDRESS from = app_.addr;
    uint32_t purged = 0;
    GDI_SYS_LockAll();  // the receiver cannot run before the purge
    auto p = Packet(Addr(2, 2, kMod), app_.addr, 3, 8, 1);
    const uint32_t sent = Send(app_, p).err;
    const GDI_STS found = fnGeneric_VELR_SessionHandleFromMAGet(Addr(2, 2, kMod, vm_.addr.mm_bMachine), &queue);
    const GDI_STS purge = found == GDI_STS_OK ? fnGeneric_VELR_MsgPurge(queue, &from, &purged) : found;
    GDI_SYS_UnlockAll();
    EXPECT_EQ(sent, GDI_STS_OK);
    EXPECT_EQ(purge, GDI_STS_OK);
    EXPECT_EQ(purged, 1u);

    EXPECT_TRUE(WaitFor([&] { return VmSleeping(vm_) || done.load(); }));
    kerndep_user_clock_advance_ms(40);
    const bool ended = WaitFor([&] { return done.load(); });
    if (!ended)
        kerndep_user_clock_advance_ms(1000);  // let the thread go
    t.join();
    EXPECT_TRUE(ended) << "still asleep 100 ms after the receive began";
    EXPECT_EQ(got.first, -static_cast<int>(GDI_STS_NODATA));
}

}  // namespace
}  // namespace ubrent_io_test
