// Sleep handles, sleeping and waking under the driver lock.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "kerndep_fixture.h"

namespace {

enum class Action {
    WakeBefore,    // the wake-up comes before the sleep is called
    WakeDuring,    // another task wakes the sleeper while it sleeps
    TimeOut,       // the time runs out
    Interrupt,     // the sleep is interrupted
};

struct SleepRow {
    const char *name;
    Action action;
    uint32_t timeout_ms;
    uint32_t start_ticks;
    int depth;          // lock levels the sleeper holds
    GDI_STS expected;
};

class KerndepSleepCases : public KerndepTest, public ::testing::WithParamInterface<SleepRow> {};

TEST_P(KerndepSleepCases, AnswersByWhatEndedTheSleepAndRestoresTheLockDepth)
{
    const SleepRow &row = GetParam();
    Restart(1000, row.start_ticks);
    GDI_SLEEP_HANDLE handle = nullptr;
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&handle), GDI_STS_OK);

    GDI_STS result = 0xFFFF;
    int depth_after = -1;
    JoiningThread sleeper([&] {
        for (int i = 0; i < row.depth; i++)
            GDI_SYS_LockAll();
        if (row.action == Action::WakeBefore)
            GDI_SYS_Wakeup(handle);
        result = GDI_SYS_Sleep(handle, row.timeout_ms);
        depth_after = GDI_SYS_LockDepth();
        for (int i = 0; i < row.depth; i++)
            GDI_SYS_UnlockAll();
    });
    ASSERT_TRUE(kerndep_user_wait_asleep(handle, 5000));

    // While it sleeps the lock is free for others.
    GDI_SYS_LockAll();
    GDI_SYS_UnlockAll();

    switch (row.action) {
    case Action::WakeDuring:
        EXPECT_EQ(GDI_SYS_Wakeup(handle), GDI_STS_OK);
        break;
    case Action::Interrupt:
        kerndep_user_interrupt(handle);
        break;
    case Action::WakeBefore:
    case Action::TimeOut:
        // Just short of the limit the sleeper still sleeps.
        kerndep_user_clock_advance_ms(row.timeout_ms - 1);
        EXPECT_TRUE(kerndep_user_asleep(handle));
        kerndep_user_clock_advance_ms(1);
        break;
    }
    sleeper.join();
    EXPECT_EQ(result, row.expected);
    EXPECT_EQ(depth_after, row.depth);
    EXPECT_EQ(GDI_SYS_SleepHandleFree(handle), GDI_STS_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KerndepSleepCases,
    ::testing::Values(
        SleepRow{"WokenBeforeIsCleared", Action::WakeBefore, 50, 1000, 1, GDI_STS_TIMEOUT},
        SleepRow{"WokenDuring", Action::WakeDuring, 50, 1000, 1, GDI_STS_OK},
        SleepRow{"WokenDuringAtDepthThree", Action::WakeDuring, 50, 1000, 3, GDI_STS_OK},
        SleepRow{"WokenDuringWithoutLock", Action::WakeDuring, 50, 1000, 0, GDI_STS_OK},
        SleepRow{"WokenDuringNoLimit", Action::WakeDuring, GDI_SYS_TIMEOUT_INFINITE, 1000, 1,
                 GDI_STS_OK},
        SleepRow{"TimesOut", Action::TimeOut, 50, 1000, 2, GDI_STS_TIMEOUT},
        SleepRow{"TimesOutAcrossTickWrap", Action::TimeOut, 100, 0xFFFFFFC0u, 1,
                 GDI_STS_TIMEOUT},
        SleepRow{"WokenAcrossTickWrap", Action::WakeDuring, 100, 0xFFFFFFFFu, 1, GDI_STS_OK},
        SleepRow{"Interrupted", Action::Interrupt, 50, 1000, 1, GDI_STS_INTR},
        SleepRow{"InterruptedNoLimit", Action::Interrupt, GDI_SYS_TIMEOUT_INFINITE, 1000, 2,
                 GDI_STS_INTR}),
    [](const ::testing::TestParamInfo<SleepRow> &info) { return std::string(info.param.name); });

TEST_F(KerndepTest, OneMillisecondSleepsTwoTicks)
{
    GDI_SLEEP_HANDLE handle = nullptr;
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&handle), GDI_STS_OK);
    GDI_STS result = 0xFFFF;
    JoiningThread sleeper([&] { result = GDI_SYS_Sleep(handle, 1); });
    ASSERT_TRUE(kerndep_user_wait_asleep(handle, 5000));
    kerndep_user_clock_advance_ticks(1);
    EXPECT_TRUE(kerndep_user_asleep(handle));
    kerndep_user_clock_advance_ticks(1);
    sleeper.join();
    EXPECT_EQ(result, GDI_STS_TIMEOUT);
    GDI_SYS_SleepHandleFree(handle);
}

TEST_F(KerndepTest, ZeroTimeoutDoesNotWait)
{
    GDI_SLEEP_HANDLE handle = nullptr;
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&handle), GDI_STS_OK);
    GDI_SYS_LockAll();
    // The manual clock stands still: any wait would hang here.
    EXPECT_EQ(GDI_SYS_Sleep(handle, 0), GDI_STS_TIMEOUT);
    EXPECT_EQ(GDI_SYS_LockDepth(), 1);
    GDI_SYS_UnlockAll();
    GDI_SYS_SleepHandleFree(handle);
}

TEST_F(KerndepTest, NoLimitSleepOutlastsAnyTime)
{
    GDI_SLEEP_HANDLE handle = nullptr;
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&handle), GDI_STS_OK);
    GDI_STS result = 0xFFFF;
    JoiningThread sleeper([&] { result = GDI_SYS_Sleep(handle, GDI_SYS_TIMEOUT_INFINITE); });
    ASSERT_TRUE(kerndep_user_wait_asleep(handle, 5000));
    kerndep_user_clock_advance_ms(0x7FFFFFFFu);
    kerndep_user_clock_advance_ms(0x7FFFFFFFu);
    EXPECT_TRUE(kerndep_user_asleep(handle));
    GDI_SYS_Wakeup(handle);
    sleeper.join();
    EXPECT_EQ(result, GDI_STS_OK);
    GDI_SYS_SleepHandleFree(handle);
}

// Deferred work that the sleeper's own release runs wakes it: the wake-up
// is not lost although it comes before the sleeper has gone to sleep.
struct WakeContext {
    GDI_SLEEP_HANDLE handle;
};
void WakeFromDeferredWork(void *ctx) { GDI_SYS_Wakeup(static_cast<WakeContext *>(ctx)->handle); }

TEST_F(KerndepTest, WakeupFromDeferredWorkRunByTheSleepersReleaseIsKept)
{
    WakeContext ctx{};
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&ctx.handle), GDI_STS_OK);
    kerndep_work_ops ops{};
    ops.pfnPciService = WakeFromDeferredWork;
    ops.pvContext = &ctx;
    kerndep_work_ops_set(&ops);

    GDI_SYS_LockAll();
    EXPECT_EQ(tovk_lock_dpc(KERNDEP_WORK_PCI), 1);   // an interrupt arrives meanwhile
    EXPECT_EQ(GDI_SYS_Sleep(ctx.handle, GDI_SYS_TIMEOUT_INFINITE), GDI_STS_OK);
    EXPECT_EQ(GDI_SYS_LockDepth(), 1);
    GDI_SYS_UnlockAll();
    kerndep_work_ops_set(nullptr);
    GDI_SYS_SleepHandleFree(ctx.handle);
}

// A timer whose callback wakes the sleeper, armed while the lock is held.
void WakeFromTimer(void *ctx) { GDI_SYS_Wakeup(static_cast<WakeContext *>(ctx)->handle); }

TEST_F(KerndepTest, TimerCallbackWakesASleeper)
{
    WakeContext ctx{};
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&ctx.handle), GDI_STS_OK);
    GDI_STS result = 0xFFFF;
    JoiningThread sleeper([&] {
        GDI_SYS_LockAll();
        GDI_SYS_TimeoutCallback(20, WakeFromTimer, &ctx);
        result = GDI_SYS_Sleep(ctx.handle, 1000);
        GDI_SYS_UnlockAll();
    });
    ASSERT_TRUE(kerndep_user_wait_asleep(ctx.handle, 5000));
    kerndep_user_clock_advance_ms(20);
    sleeper.join();
    EXPECT_EQ(result, GDI_STS_OK);
    GDI_SYS_SleepHandleFree(ctx.handle);
}

TEST_F(KerndepTest, SleepHandlesRunOutAtFortyThousand)
{
    std::vector<GDI_SLEEP_HANDLE> handles(KERNDEP_NUM_SLEEP_HANDLES);
    for (auto &h : handles)
        ASSERT_EQ(GDI_SYS_SleepHandleGet(&h), GDI_STS_OK);
    GDI_SLEEP_HANDLE extra = reinterpret_cast<GDI_SLEEP_HANDLE>(1);
    EXPECT_EQ(GDI_SYS_SleepHandleGet(&extra), GDI_STS_FAILED);
    EXPECT_EQ(extra, nullptr);
    // One freed comes back, under a value of its own: the freed one names
    // nothing any more.
    ASSERT_EQ(GDI_SYS_SleepHandleFree(handles[123]), GDI_STS_OK);
    EXPECT_EQ(GDI_SYS_SleepHandleGet(&extra), GDI_STS_OK);
    EXPECT_NE(extra, handles[123]);
    EXPECT_EQ(GDI_SYS_Wakeup(handles[123]), GDI_STS_INVALID_HANDLE);
    EXPECT_EQ(GDI_SYS_Wakeup(extra), GDI_STS_OK);
    handles[123] = extra;
    for (auto &h : handles)
        GDI_SYS_SleepHandleFree(h);
}

// The clock's advance looks at the entries given out so far: a timed sleep
// on the highest one ever given out, with every lower one freed again, still
// times out when the manual clock reaches its limit.
TEST_F(KerndepTest, ClockAdvanceReachesASleeperOnTheHighestHandleGivenOut)
{
    std::vector<GDI_SLEEP_HANDLE> handles(300);
    for (auto &h : handles)
        ASSERT_EQ(GDI_SYS_SleepHandleGet(&h), GDI_STS_OK);
    for (size_t i = 0; i + 1 < handles.size(); i++)
        ASSERT_EQ(GDI_SYS_SleepHandleFree(handles[i]), GDI_STS_OK);
    GDI_SLEEP_HANDLE last = handles.back();
    GDI_STS result = 0xFFFF;
    JoiningThread sleeper([&] { result = GDI_SYS_Sleep(last, 5); });
    ASSERT_TRUE(kerndep_user_wait_asleep(last, 5000));
    kerndep_user_clock_advance_ms(4);
    EXPECT_TRUE(kerndep_user_asleep(last));
    kerndep_user_clock_advance_ms(1);
    // Bounded: a sleeper the advance missed is woken so the thread ends.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (kerndep_user_asleep(last) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (kerndep_user_asleep(last))
        GDI_SYS_Wakeup(last);
    sleeper.join();
    EXPECT_EQ(result, GDI_STS_TIMEOUT);
    EXPECT_EQ(GDI_SYS_SleepHandleFree(last), GDI_STS_OK);
}

// A wake-up made without the driver lock on a handle its owner has just
// freed comes late: the entry (the only one free) is already the sleep
// handle of another task, asleep on it. The late wake-up must not end that
// sleep; only the new owner's wake-up does.
TEST_F(KerndepTest, LateWakeupOfAFreedHandleLeavesTheNextOwnersSleepAlone)
{
    std::vector<GDI_SLEEP_HANDLE> held(KERNDEP_NUM_SLEEP_HANDLES - 1);
    for (auto &h : held)
        ASSERT_EQ(GDI_SYS_SleepHandleGet(&h), GDI_STS_OK);
    GDI_SLEEP_HANDLE freed = nullptr, next = nullptr;
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&freed), GDI_STS_OK);
    ASSERT_EQ(GDI_SYS_SleepHandleFree(freed), GDI_STS_OK);
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&next), GDI_STS_OK);   // the same entry

    bool own_wakeup_sent = false;   // under the driver lock
    GDI_STS result = GDI_STS_FAILED;
    bool ended_by_own = false;
    {
        JoiningThread sleeper([&] {
            GDI_SYS_LockAll();
            result = GDI_SYS_Sleep(next, GDI_SYS_TIMEOUT_INFINITE);
            ended_by_own = own_wakeup_sent;
            GDI_SYS_UnlockAll();
        });
        ASSERT_TRUE(kerndep_user_wait_asleep(next, 5000));
        EXPECT_EQ(GDI_SYS_Wakeup(freed), GDI_STS_INVALID_HANDLE);
        EXPECT_TRUE(kerndep_user_asleep(next));
        GDI_SYS_LockAll();
        own_wakeup_sent = true;
        EXPECT_EQ(GDI_SYS_Wakeup(next), GDI_STS_OK);
        GDI_SYS_UnlockAll();
    }
    EXPECT_EQ(result, GDI_STS_OK);
    EXPECT_TRUE(ended_by_own);
    GDI_SYS_SleepHandleFree(next);
    for (auto &h : held)
        GDI_SYS_SleepHandleFree(h);
}

// Host and test threads wake handles without the driver lock, and such a
// wake-up may still be under way while the layer stops and starts again:
// it must touch no freed memory (the sanitizer trees watch), and a handle
// of an earlier run names nothing in a later one, though the same entry is
// given out again.
TEST_F(KerndepTest, UnlockedWakeupsRacingStopAndStartTouchNothingFreed)
{
    constexpr int kRestarts = 100;
    GDI_SLEEP_HANDLE first = nullptr;
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&first), GDI_STS_OK);
    std::atomic<GDI_SLEEP_HANDLE> target{first};
    std::atomic<bool> stop{false};
    std::atomic<long> wakeups{0};
    bool got_all = true;
    {
        JoiningThread waker([&] {
            while (!stop.load()) {
                GDI_SYS_Wakeup(target.load());
                wakeups++;
            }
        });
        for (int i = 0; i < kRestarts && got_all; i++) {
            Restart(1000, 1000);
            GDI_SLEEP_HANDLE h = nullptr;
            got_all = GDI_SYS_SleepHandleGet(&h) == GDI_STS_OK;
            target = h;
        }
        stop = true;
    }
    ASSERT_TRUE(got_all);
    EXPECT_GT(wakeups.load(), 0);
    Restart(1000, 1000);
    GDI_SLEEP_HANDLE again = nullptr;
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&again), GDI_STS_OK);
    EXPECT_EQ(GDI_SYS_Wakeup(first), GDI_STS_INVALID_HANDLE);
    EXPECT_EQ(GDI_SYS_Wakeup(again), GDI_STS_OK);
    GDI_SYS_SleepHandleFree(again);
}

TEST_F(KerndepTest, HandlesNotGivenOutAreRefused)
{
    GDI_SLEEP_HANDLE bogus = reinterpret_cast<GDI_SLEEP_HANDLE>(77);
    EXPECT_EQ(GDI_SYS_Sleep(nullptr, 10), GDI_STS_INVALID_HANDLE);
    EXPECT_EQ(GDI_SYS_Sleep(bogus, 10), GDI_STS_INVALID_HANDLE);
    EXPECT_EQ(GDI_SYS_Wakeup(bogus), GDI_STS_INVALID_HANDLE);
    EXPECT_EQ(GDI_SYS_SleepHandleFree(bogus), GDI_STS_INVALID_HANDLE);
    EXPECT_EQ(GDI_SYS_Sleep(reinterpret_cast<GDI_SLEEP_HANDLE>(KERNDEP_NUM_SLEEP_HANDLES + 1), 1),
              GDI_STS_INVALID_HANDLE);
}

TEST_F(KerndepTest, InterruptWorkMustNotSleep)
{
    GDI_SLEEP_HANDLE handle = nullptr;
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&handle), GDI_STS_OK);
    ASSERT_EQ(tovk_lock_dpc(KERNDEP_WORK_ISA), 0);
    EXPECT_EQ(GDI_SYS_Sleep(handle, 10), GDI_STS_FAILED);
    GDI_SYS_UnlockAll();
    GDI_SYS_SleepHandleFree(handle);
}

}  // namespace

namespace {

// Two tasks hand a turn back and forth: each checks the turn under the
// driver lock and sleeps without releasing the lock in between, the other
// sets the turn and wakes it under the lock. A lost wake-up would leave both
// asleep for good (the manual clock never ends the no-limit sleeps).
TEST_F(KerndepTest, PingPongLosesNoWakeup)
{
    constexpr int kRounds = 2000;
    GDI_SLEEP_HANDLE handles[2] = {};
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&handles[0]), GDI_STS_OK);
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&handles[1]), GDI_STS_OK);
    int turn = 0;       // guarded by the driver lock
    int passes[2] = {};
    auto player = [&](int me) {
        for (int round = 0; round < kRounds; round++) {
            GDI_SYS_LockAll();
            GDI_SYS_LockAll();   // sleeping works at any depth
            while (turn != me)
                GDI_SYS_Sleep(handles[me], GDI_SYS_TIMEOUT_INFINITE);
            passes[me]++;
            turn = 1 - me;
            GDI_SYS_Wakeup(handles[1 - me]);
            GDI_SYS_UnlockAll();
            GDI_SYS_UnlockAll();
        }
    };
    {
        JoiningThread a([&] { player(0); });
        JoiningThread b([&] { player(1); });
    }
    EXPECT_EQ(passes[0], kRounds);
    EXPECT_EQ(passes[1], kRounds);
    GDI_SYS_SleepHandleFree(handles[0]);
    GDI_SYS_SleepHandleFree(handles[1]);
}

}  // namespace

#include <atomic>
#include <chrono>
#include <chrono>

namespace {

// The same layer on the real monotonic clock: a timed sleep ends by itself
// no earlier than asked, and a router timer fires by itself.
class KerndepRealClockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kerndep_user_clock_real();
        ASSERT_EQ(kerndep_user_hz_set(1000), GDI_STS_OK);
        ASSERT_EQ(kerndep_init(), GDI_STS_OK);
    }
    void TearDown() override { kerndep_term(); }
};

void CountFire(void *ctx) { static_cast<std::atomic<int> *>(ctx)->fetch_add(1); }

TEST_F(KerndepRealClockTest, TimedSleepAndTimerRunOnTheirOwn)
{
    GDI_SLEEP_HANDLE handle = nullptr;
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&handle), GDI_STS_OK);
    auto start = std::chrono::steady_clock::now();
    GDI_SYS_LockAll();
    EXPECT_EQ(GDI_SYS_Sleep(handle, 20), GDI_STS_TIMEOUT);
    GDI_SYS_UnlockAll();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));
    GDI_SYS_SleepHandleFree(handle);

    std::atomic<int> fired{0};
    GDI_SYS_TimeoutCallback(5, CountFire, &fired);
    for (int i = 0; i < 5000 && fired.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(fired.load(), 1);
}

}  // namespace

namespace {

// A timed sleep that blocked under the manual clock waits without a
// deadline (only the clock's advance ends it); when the real clock comes back
// its time-out holds again and runs out on its own.
TEST_F(KerndepTest, TimedSleepBlockedUnderTheManualClockTimesOutOnceTheRealClockIsBack)
{
    GDI_SLEEP_HANDLE handle = nullptr;
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&handle), GDI_STS_OK);
    std::atomic<GDI_STS> result{0xFFFF};
    std::atomic<bool> done{false};
    JoiningThread sleeper([&] {
        GDI_SYS_LockAll();
        result = GDI_SYS_Sleep(handle, 5);
        GDI_SYS_UnlockAll();
        done = true;
    });
    ASSERT_TRUE(kerndep_user_wait_asleep(handle, 5000));
    kerndep_user_clock_real();
    for (int i = 0; i < 5000 && !done.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    bool timed_out_alone = done.load();
    if (!timed_out_alone)
        GDI_SYS_Wakeup(handle);  // ends the wait so the thread can be joined
    sleeper.join();
    EXPECT_TRUE(timed_out_alone);
    EXPECT_EQ(result.load(), GDI_STS_TIMEOUT);
    GDI_SYS_SleepHandleFree(handle);
}

TEST_F(KerndepTest, InterruptingATaskEndsItsSleep)
{
    GDI_SLEEP_HANDLE handle = nullptr;
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&handle), GDI_STS_OK);
    std::atomic<uintptr_t> task{0};
    GDI_STS result = 0xFFFF;
    JoiningThread sleeper([&] {
        task = kerndep_current();
        result = GDI_SYS_Sleep(handle, GDI_SYS_TIMEOUT_INFINITE);
    });
    ASSERT_TRUE(kerndep_user_wait_asleep(handle, 5000));
    kerndep_user_interrupt_task(kerndep_current());   // another task: no effect
    EXPECT_TRUE(kerndep_user_asleep(handle));
    kerndep_user_interrupt_task(task.load());
    sleeper.join();
    EXPECT_EQ(result, GDI_STS_INTR);
    GDI_SYS_SleepHandleFree(handle);
}

TEST(KerndepUserCopy, CopiesAndReportsFaults)
{
    char from[4] = "abc";
    char to[4] = {};
    EXPECT_EQ(GDI_APL_IOCTL_INT_CopyInOut(from, to, 4, 1), 0);
    EXPECT_STREQ(to, "abc");
    EXPECT_NE(tovk_lin64_CopyInOut(nullptr, to, 4, 1, 0x4607), 0);
    EXPECT_NE(GDI_APL_IOCTL_INT_CopyInOut(from, nullptr, 4, 0), 0);
    EXPECT_EQ(GDI_APL_IOCTL_INT_CopyInOut(nullptr, nullptr, 0, 0), 0);
    // A null pointer with an offset (a field of a null record) faults too.
    EXPECT_NE(GDI_APL_IOCTL_INT_CopyInOut(reinterpret_cast<const void *>(uintptr_t{3}), to, 4, 1), 0);
    EXPECT_NE(GDI_APL_IOCTL_INT_CopyInOut(from, reinterpret_cast<void *>(uintptr_t{4095}), 4, 0), 0);
    EXPECT_STREQ(to, "abc");
}

}  // namespace

namespace {

// Wake-ups racing the end of a sleep's time. The waker always holds the
// driver lock, as the driver's wakers do, and counts its wake-ups under it,
// so a sleep that answers GDI_STS_OK must have had a wake-up counted after
// it began: a wake-up kept from an earlier sleep (one that timed out while
// the wake-up was on its way) must not end a later one.
class KerndepWakeRaceTest : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override
    {
        kerndep_user_clock_real();
        ASSERT_EQ(kerndep_user_hz_set(1000), GDI_STS_OK);
        kerndep_user_spin_set(GetParam());
        ASSERT_EQ(kerndep_init(), GDI_STS_OK);
    }
    void TearDown() override
    {
        kerndep_term();
        kerndep_user_spin_set(100);
    }
};

TEST_P(KerndepWakeRaceTest, EverySleepEndsOnceByAWakeupOfItsOwnOrByItsTime)
{
    constexpr int kSleeps = 100;
    GDI_SLEEP_HANDLE handle = nullptr;
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&handle), GDI_STS_OK);
    int posted = 0;   // under the driver lock
    std::atomic<bool> done{false};
    int woken = 0, timed_out = 0, stale = 0, other = 0;
    {
        JoiningThread sleeper([&] {
            for (int i = 0; i < kSleeps; i++) {
                GDI_SYS_LockAll();
                int seen = posted;
                GDI_STS result = GDI_SYS_Sleep(handle, 1);   // two ticks
                int after = posted;
                GDI_SYS_UnlockAll();
                if (result == GDI_STS_OK)
                    (after > seen ? woken : stale)++;
                else if (result == GDI_STS_TIMEOUT)
                    timed_out++;
                else
                    other++;
            }
            done = true;
        });
        // Wake-ups at uneven times between none and a little more than a
        // sleep's time, so that they fall before, during and at its end.
        uint32_t lcg = 12345;
        while (!done.load()) {
            lcg = lcg * 1103515245u + 12345u;
            auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((lcg >> 8) % 2500);
            while (std::chrono::steady_clock::now() < until && !done.load()) {
            }
            GDI_SYS_LockAll();
            posted++;
            GDI_SYS_Wakeup(handle);
            GDI_SYS_UnlockAll();
        }
    }
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(woken + timed_out, kSleeps);
    EXPECT_GT(woken, 0);
    GDI_SYS_SleepHandleFree(handle);
}

// Spinning (a wake-up that comes soon finds the sleeper running) and
// blocking at once (every wake-up goes through the kernel).
INSTANTIATE_TEST_SUITE_P(Spin, KerndepWakeRaceTest, ::testing::Values(0u, 100u),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             return info.param == 0 ? std::string("Blocking") : std::string("Spinning");
                         });

// Under the manual clock: a wake-up and the advance that ends the sleep's
// time come at once from two tasks. Either may win; the sleep ends either
// way (a missed wake-up or clock advance would leave it asleep).
TEST_F(KerndepTest, WakeupRacingTheClockAdvanceEndsTheSleepEitherWay)
{
    constexpr int kRounds = 200;
    GDI_SLEEP_HANDLE handle = nullptr;
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&handle), GDI_STS_OK);
    int posted = 0;   // under the driver lock
    std::atomic<int> rounds_go{0};     // the sleeper starts a sleep only when told
    std::atomic<int> rounds_done{0};
    std::atomic<bool> stop{false};
    int woken = 0, timed_out = 0, stale = 0;
    {
        JoiningThread sleeper([&] {
            for (int i = 0; i < kRounds && !stop.load(); i++) {
                while (rounds_go.load() <= i && !stop.load())
                    std::this_thread::yield();
                GDI_SYS_LockAll();
                int seen = posted;
                GDI_STS result = GDI_SYS_Sleep(handle, 2);
                int after = posted;
                GDI_SYS_UnlockAll();
                if (result == GDI_STS_OK)
                    (after > seen ? woken : stale)++;
                else if (result == GDI_STS_TIMEOUT)
                    timed_out++;
                rounds_done++;
            }
        });
        for (int i = 0; i < kRounds; i++) {
            rounds_go = i + 1;
            if (!kerndep_user_wait_asleep(handle, 5000)) {
                stop = true;
                FAIL() << "no sleep in round " << i;
            }
            {
                JoiningThread waker([&] {
                    GDI_SYS_LockAll();
                    posted++;
                    GDI_SYS_Wakeup(handle);
                    GDI_SYS_UnlockAll();
                });
                kerndep_user_clock_advance_ms(2);
            }
            auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            bool ended = false;
            while (!(ended = rounds_done.load() > i) && std::chrono::steady_clock::now() < limit)
                std::this_thread::yield();
            if (!ended) {
                stop = true;
                kerndep_user_interrupt(handle);
                FAIL() << "the sleep of round " << i << " did not end";
            }
        }
    }
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(woken + timed_out, kRounds);
    GDI_SYS_SleepHandleFree(handle);
}

}  // namespace

namespace {

// The spinner's yields: a yield that came straight back (nothing else was
// ready on the processor) spaces the next ones out, doubling the gap up to
// its bound; one long enough for another task to have run, or after which
// what the spinner waits for has come (the task it waits for shares its
// processor and ran meanwhile), makes the next yields prompt again, whatever
// the gap had grown to. "Straight back" and "long" are measured from what a
// bare yield costs: where the system call alone takes over a microsecond
// (a virtual machine), a yield of that length ran nothing, and a change
// that came during it came from another processor.
TEST(KerndepYieldGap, BacksOffWhileYieldsReturnAtOnceAndComesBackWhenOneRanATask)
{
    struct Row {
        uint64_t gap_ns;
        uint64_t yield_ns;
        uint64_t bare_ns;
        int came;
        uint64_t next_ns;
    };
    const Row rows[] = {
        {0, 200, 0, 0, 250},           // first quick yield: the smallest gap
        {250, 200, 0, 0, 500},         // doubles
        {8000, 999, 0, 0, 16000},      // just short of a task having run
        {16000, 300, 0, 0, 32000},     // reaches the bound
        {32000, 300, 0, 0, 32000},     // stays there
        {20000, 300, 0, 0, 32000},     // never past it
        {32000, 1000, 0, 0, 0},        // another task ran: prompt again
        {0, 50000, 0, 0, 0},           // a long time away (preempted): still prompt
        {32000, 200, 0, 1, 0},         // quick, but the awaited change came
        {0, 200, 0, 1, 0},             // (bare cost not known yet)
        // A bare yield of 1.2 us, as on a virtual machine:
        {0, 1500, 1200, 0, 250},       // 1.5 us ran nothing: backs off
        {4000, 2199, 1200, 0, 8000},   // just short of a task having run
        {4000, 2200, 1200, 0, 0},      // a task ran
        {4000, 1300, 1200, 1, 8000},   // came during a bare yield: from another processor
        {4000, 1450, 1200, 1, 0},      // came during a yield that ran something here
        {32000, 1100, 1200, 1, 32000}, // shorter than the bare cost seen
    };
    for (const Row &r : rows)
        EXPECT_EQ(kerndep_user_yield_gap_next(r.gap_ns, r.yield_ns, r.bare_ns, r.came), r.next_ns)
            << "gap " << r.gap_ns << " yield " << r.yield_ns << " bare " << r.bare_ns << " came " << r.came;

    // A thread on a processor of its own yields at most once per bound
    // after eight quick yields, whatever a bare yield costs.
    for (uint64_t bare : {0u, 1200u}) {
        uint64_t gap = 0;
        int steps = 0;
        while (gap < 32000u && steps < 100) {
            gap = kerndep_user_yield_gap_next(gap, bare + 200, bare, 0);
            steps++;
        }
        EXPECT_EQ(steps, 8) << "bare " << bare;
    }
}

}  // namespace
