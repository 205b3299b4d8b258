// Hand-offs of the user-space kernel-services layer that the driver hosts
// lean on: wake-ups made under the driver lock reach their sleepers when
// the lock is let go (none lost, however many), a sleeper that held the lock
// gets it back at its depth, and interruptions end a spinning sleep as they
// end a blocked one. Each case runs with spinning on and off.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kerndep_user.h"

namespace {

class KerndepHandoff : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override
    {
        saved_ = kerndep_user_spin_get();
        kerndep_user_spin_set(GetParam());
        ASSERT_EQ(kerndep_init(), GDI_STS_OK);
    }
    void TearDown() override
    {
        kerndep_term();
        kerndep_user_spin_set(saved_);
    }
    uint32_t saved_ = 0;
};

// Two tasks pass a token back and forth, each waking the other while it
// holds the driver lock, as the core wakes a receiver from a send.
TEST_P(KerndepHandoff, PingPongUnderTheLockLosesNoWakeup)
{
    GDI_SLEEP_HANDLE a = nullptr, b = nullptr;
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&a), GDI_STS_OK);
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&b), GDI_STS_OK);
    const int kRounds = 500;
    std::atomic<int> failures{0};
    std::atomic<int> turn{0};  // 0: ping's turn, 1: pong's
    auto player = [&](int me, GDI_SLEEP_HANDLE mine, GDI_SLEEP_HANDLE other) {
        for (int i = 0; i < kRounds; i++) {
            GDI_SYS_LockAll();
            while (turn.load() != me) {
                // Sleeps with the lock held at depth 1: given back on waking.
                GDI_STS s = GDI_SYS_Sleep(mine, 2000);
                if (s != GDI_STS_OK && turn.load() != me) {
                    failures++;
                    break;
                }
            }
            if (GDI_SYS_LockDepth() != 1)
                failures++;
            turn = 1 - me;
            GDI_SYS_Wakeup(other);
            GDI_SYS_UnlockAll();
        }
    };
    std::thread pong(player, 1, b, a);
    player(0, a, b);
    pong.join();
    EXPECT_EQ(failures.load(), 0);
    GDI_SYS_SleepHandleFree(a);
    GDI_SYS_SleepHandleFree(b);
}

// More sleepers than the lock holder keeps signals for: every one of them
// wakes, with GDI_STS_OK.
TEST_P(KerndepHandoff, ManyWakeupsUnderOneHoldAllArrive)
{
    const int kSleepers = 48;
    std::vector<GDI_SLEEP_HANDLE> h(kSleepers, nullptr);
    for (auto &x : h)
        ASSERT_EQ(GDI_SYS_SleepHandleGet(&x), GDI_STS_OK);
    std::vector<GDI_STS> got(kSleepers, GDI_STS_FAILED);
    std::vector<std::thread> t;
    for (int i = 0; i < kSleepers; i++)
        t.emplace_back([&, i] { got[i] = GDI_SYS_Sleep(h[i], 5000); });
    for (auto x : h)
        ASSERT_TRUE(kerndep_user_wait_asleep(x, 3000));
    GDI_SYS_LockAll();
    GDI_SYS_LockAll();
    for (auto x : h)
        EXPECT_EQ(GDI_SYS_Wakeup(x), GDI_STS_OK);
    GDI_SYS_UnlockAll();
    GDI_SYS_UnlockAll();
    for (auto &th : t)
        th.join();
    for (int i = 0; i < kSleepers; i++)
        EXPECT_EQ(got[i], GDI_STS_OK) << i;
    for (auto x : h)
        GDI_SYS_SleepHandleFree(x);
}

// A wake-up made by the lock's holder is posted when the holder lets the
// lock go: until then its sleeper sleeps on (it could not go on without the
// lock), then wakes with GDI_STS_OK. The holder's wake-up of a handle freed
// meanwhile is refused as at any other time.
TEST_P(KerndepHandoff, WakeupUnderTheLockIsPostedAtTheRelease)
{
    GDI_SLEEP_HANDLE h = nullptr, freed = nullptr;
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&h), GDI_STS_OK);
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&freed), GDI_STS_OK);
    ASSERT_EQ(GDI_SYS_SleepHandleFree(freed), GDI_STS_OK);
    std::atomic<GDI_STS> st{GDI_STS_FAILED};
    std::thread s([&] {
        GDI_SYS_LockAll();
        st = GDI_SYS_Sleep(h, 5000);
        GDI_SYS_UnlockAll();
    });
    ASSERT_TRUE(kerndep_user_wait_asleep(h, 3000));
    GDI_SYS_LockAll();
    EXPECT_EQ(GDI_SYS_Wakeup(h), GDI_STS_OK);
    EXPECT_EQ(GDI_SYS_Wakeup(h), GDI_STS_OK);  // once more: one post
    EXPECT_EQ(GDI_SYS_Wakeup(freed), GDI_STS_INVALID_HANDLE);
    EXPECT_TRUE(kerndep_user_asleep(h));
    GDI_SYS_UnlockAll();
    s.join();
    EXPECT_EQ(st.load(), GDI_STS_OK);
    GDI_SYS_SleepHandleFree(h);
}

// A sleeper that held the lock twice over gets it back twice over.
TEST_P(KerndepHandoff, SleeperGetsTheLockBackAtItsDepth)
{
    GDI_SLEEP_HANDLE h = nullptr;
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&h), GDI_STS_OK);
    std::atomic<int> depth{-1};
    std::atomic<GDI_STS> st{GDI_STS_FAILED};
    std::thread s([&] {
        GDI_SYS_LockAll();
        GDI_SYS_LockAll();
        st = GDI_SYS_Sleep(h, 5000);
        depth = GDI_SYS_LockDepth();
        GDI_SYS_UnlockAll();
        GDI_SYS_UnlockAll();
    });
    ASSERT_TRUE(kerndep_user_wait_asleep(h, 3000));
    GDI_SYS_LockAll();  // the sleeper let the lock go
    GDI_SYS_Wakeup(h);
    GDI_SYS_UnlockAll();
    s.join();
    EXPECT_EQ(st.load(), GDI_STS_OK);
    EXPECT_EQ(depth.load(), 2);
    EXPECT_EQ(GDI_SYS_LockDepth(), 0);
    GDI_SYS_SleepHandleFree(h);
}

TEST_P(KerndepHandoff, InterruptEndsTheSleep)
{
    GDI_SLEEP_HANDLE h = nullptr;
    ASSERT_EQ(GDI_SYS_SleepHandleGet(&h), GDI_STS_OK);
    std::atomic<GDI_STS> st{GDI_STS_FAILED};
    std::atomic<uintptr_t> task{0};
    std::thread s([&] {
        task = kerndep_current();
        st = GDI_SYS_Sleep(h, GDI_SYS_TIMEOUT_INFINITE);
    });
    ASSERT_TRUE(kerndep_user_wait_asleep(h, 3000));
    kerndep_user_interrupt_task(task.load());
    s.join();
    EXPECT_EQ(st.load(), GDI_STS_INTR);
    GDI_SYS_SleepHandleFree(h);
}

INSTANTIATE_TEST_SUITE_P(Spin, KerndepHandoff, ::testing::Values(0u, 50u, 1000u),
                         [](const ::testing::TestParamInfo<uint32_t> &i) {
                             return "Spin" + std::to_string(i.param) + "us";
                         });

TEST(KerndepSpin, SetIsBoundedAndReadBack)
{
    uint32_t saved = kerndep_user_spin_get();
    kerndep_user_spin_set(5000);
    EXPECT_EQ(kerndep_user_spin_get(), 1000u);
    kerndep_user_spin_set(0);
    EXPECT_EQ(kerndep_user_spin_get(), 0u);
    kerndep_user_spin_set(saved);
}

} // namespace
