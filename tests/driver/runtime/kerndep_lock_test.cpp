// The recursive driver lock and the deferral of timer and interrupt work to
// its last release.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kerndep_fixture.h"

namespace {

// What the deferred work saw when it ran.
struct WorkLog {
    std::mutex mtx;
    std::vector<int> order;           // kerndep_work values in run order
    std::vector<std::thread::id> threads;
    std::vector<int> depth;           // lock depth seen inside the work
    std::vector<int> in_interrupt;

    void Note(int work)
    {
        std::lock_guard<std::mutex> lock(mtx);
        order.push_back(work);
        threads.push_back(std::this_thread::get_id());
        depth.push_back(GDI_SYS_LockDepth());
        in_interrupt.push_back(kerndep_in_interrupt());
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mtx);
        return order.size();
    }
};

void NotePci(void *log) { static_cast<WorkLog *>(log)->Note(KERNDEP_WORK_PCI); }
void NoteIsa(void *log) { static_cast<WorkLog *>(log)->Note(KERNDEP_WORK_ISA); }
void NoteRetry(void *log) { static_cast<WorkLog *>(log)->Note(KERNDEP_WORK_RETRY); }
void NoteVelr(void *log) { static_cast<WorkLog *>(log)->Note(KERNDEP_WORK_VELR_TIMER); }
void NoteVelrSecond(void *log) { static_cast<WorkLog *>(log)->Note(100); }

class KerndepLockTest : public KerndepTest {
protected:
    void SetUp() override
    {
        KerndepTest::SetUp();
        ops_.pfnPciService = NotePci;
        ops_.pfnIsaService = NoteIsa;
        ops_.pfnRetryAction = NoteRetry;
        ops_.pvContext = &log_;
        kerndep_work_ops_set(&ops_);
    }
    WorkLog log_;
    kerndep_work_ops ops_{};
};

TEST_F(KerndepLockTest, ThreeTakesNeedThreeReleasesAndDeferredWorkRunsAtTheThird)
{
    GDI_SYS_LockAll();
    GDI_SYS_LockAll();
    GDI_SYS_LockAll();
    EXPECT_EQ(GDI_SYS_LockDepth(), 3);

    // Interrupt work finds the lock busy: flagged, not run.
    EXPECT_EQ(tovk_lock_dpc(KERNDEP_WORK_PCI), 1);

    std::atomic<bool> other_has_lock{false};
    JoiningThread other([&] {
        GDI_SYS_LockAll();
        other_has_lock = true;
        GDI_SYS_UnlockAll();
    });

    GDI_SYS_UnlockAll();
    GDI_SYS_UnlockAll();
    EXPECT_EQ(log_.Count(), 0u);
    EXPECT_FALSE(other_has_lock.load());
    GDI_SYS_UnlockAll();
    other.join();

    ASSERT_EQ(log_.Count(), 1u);
    EXPECT_EQ(log_.threads[0], std::this_thread::get_id());
    EXPECT_EQ(log_.depth[0], 1);       // still held while it runs
    EXPECT_TRUE(other_has_lock.load());
    EXPECT_EQ(GDI_SYS_LockDepth(), 0);
}

TEST_F(KerndepLockTest, TimerFiringWhileLockHeldRunsOnceAtLastReleaseInHolderContext)
{
    GDI_SYS_LockAll();
    GDI_SYS_LockAll();
    GDI_SYS_TimeoutCallback(10, NoteVelr, &log_);
    kerndep_user_clock_advance_ms(9);
    kerndep_user_clock_advance_ms(5);   // the timer fires and finds the lock held
    EXPECT_EQ(log_.Count(), 0u);
    GDI_SYS_UnlockAll();
    EXPECT_EQ(log_.Count(), 0u);
    GDI_SYS_UnlockAll();

    ASSERT_EQ(log_.Count(), 1u);
    EXPECT_EQ(log_.order[0], KERNDEP_WORK_VELR_TIMER);
    EXPECT_EQ(log_.threads[0], std::this_thread::get_id());
    EXPECT_EQ(log_.depth[0], 1);

    // One shot: nothing more, however long the time runs on.
    kerndep_user_clock_advance_ms(1000);
    GDI_SYS_LockAll();
    GDI_SYS_UnlockAll();
    EXPECT_EQ(log_.Count(), 1u);
}

TEST_F(KerndepLockTest, TimerFiringWithLockFreeRunsInTimerContextUnderTheMarker)
{
    GDI_SYS_TimeoutCallback(5, NoteVelr, &log_);
    kerndep_user_clock_advance_ms(5);
    ASSERT_EQ(log_.Count(), 1u);
    EXPECT_NE(log_.threads[0], std::this_thread::get_id());
    EXPECT_EQ(log_.in_interrupt[0], 1);
    EXPECT_EQ(log_.depth[0], 1);
    EXPECT_EQ(GDI_SYS_LockDepth(), 0);
    // The lock was given back: this task can take it.
    GDI_SYS_LockAll();
    EXPECT_EQ(kerndep_in_interrupt(), 0);
    GDI_SYS_UnlockAll();
}

TEST_F(KerndepLockTest, DeferredWorkRunsInTheFixedOrderWhateverTheArrivalOrder)
{
    GDI_SYS_LockAll();
    GDI_PHY_SYS_INT_RetrySchedule();
    kerndep_user_clock_advance_ms(10);             // retry fires first
    GDI_SYS_TimeoutCallback(1, NoteVelr, &log_);
    kerndep_user_clock_advance_ms(1);              // then the router timer
    EXPECT_EQ(tovk_lock_dpc(KERNDEP_WORK_ISA), 1);  // then ISA
    EXPECT_EQ(tovk_lock_dpc(KERNDEP_WORK_PCI), 1);  // then PCI
    EXPECT_EQ(log_.Count(), 0u);
    GDI_SYS_UnlockAll();

    std::vector<int> expected = {KERNDEP_WORK_PCI, KERNDEP_WORK_ISA, KERNDEP_WORK_VELR_TIMER,
                                 KERNDEP_WORK_RETRY};
    EXPECT_EQ(log_.order, expected);
}

TEST_F(KerndepLockTest, SecondTimeoutCallbackBeforeExpiryReplacesTheFirst)
{
    GDI_SYS_TimeoutCallback(50, NoteVelr, &log_);
    GDI_SYS_TimeoutCallback(20, NoteVelrSecond, &log_);
    kerndep_user_clock_advance_ms(100);
    ASSERT_EQ(log_.Count(), 1u);
    EXPECT_EQ(log_.order[0], 100);
}

TEST_F(KerndepLockTest, RetryScheduleArmsOnlyOnceUntilItRuns)
{
    GDI_PHY_SYS_INT_RetrySchedule();
    GDI_PHY_SYS_INT_RetrySchedule();
    kerndep_user_clock_advance_ms(9);
    EXPECT_EQ(log_.Count(), 0u);
    kerndep_user_clock_advance_ms(1);
    EXPECT_EQ(log_.Count(), 1u);
    kerndep_user_clock_advance_ms(50);
    EXPECT_EQ(log_.Count(), 1u);
    // Pending mark cleared by the run: a new schedule arms again.
    GDI_PHY_SYS_INT_RetrySchedule();
    kerndep_user_clock_advance_ms(10);
    EXPECT_EQ(log_.Count(), 2u);
}

TEST_F(KerndepLockTest, StoppedTimersIgnoreArming)
{
    GDI_SYS_TimeoutCallback(5, NoteVelr, &log_);
    GDI_SYS_TimersStop();
    GDI_SYS_TimeoutCallback(5, NoteVelr, &log_);
    GDI_PHY_SYS_INT_RetrySchedule();
    kerndep_user_clock_advance_ms(100);
    EXPECT_EQ(log_.Count(), 0u);
}

// Work flagged while the deferred work runs is run by the same release.
struct ChainContext {
    WorkLog log;
    int isa_runs = 0;
};
void PciThatRaisesIsa(void *ctx)
{
    auto *c = static_cast<ChainContext *>(ctx);
    c->log.Note(KERNDEP_WORK_PCI);
    // Interrupt work arriving now: the lock is still held by the releaser.
    EXPECT_EQ(tovk_lock_dpc(KERNDEP_WORK_ISA), 1);
}
void IsaThatRaisesPciOnce(void *ctx)
{
    auto *c = static_cast<ChainContext *>(ctx);
    c->log.Note(KERNDEP_WORK_ISA);
    if (c->isa_runs++ == 0) {
        EXPECT_EQ(tovk_lock_dpc(KERNDEP_WORK_PCI), 1);
    }
}

TEST_F(KerndepTest, WorkFlaggedDuringDeferredWorkRunsBeforeTheLockIsFreed)
{
    ChainContext chain;
    kerndep_work_ops ops{};
    ops.pfnPciService = PciThatRaisesIsa;
    ops.pfnIsaService = IsaThatRaisesPciOnce;
    ops.pvContext = &chain;
    kerndep_work_ops_set(&ops);

    GDI_SYS_LockAll();
    EXPECT_EQ(tovk_lock_dpc(KERNDEP_WORK_PCI), 1);
    GDI_SYS_UnlockAll();
    std::vector<int> expected = {KERNDEP_WORK_PCI, KERNDEP_WORK_ISA, KERNDEP_WORK_PCI,
                                 KERNDEP_WORK_ISA};
    EXPECT_EQ(chain.log.order, expected);
    EXPECT_EQ(GDI_SYS_LockDepth(), 0);
    kerndep_work_ops_set(nullptr);
}

TEST_F(KerndepLockTest, WorkEnteredWithLockFreeRunsAtOnceAndFreesTheLock)
{
    kerndep_work_enter(KERNDEP_WORK_ISA);
    ASSERT_EQ(log_.Count(), 1u);
    EXPECT_EQ(log_.in_interrupt[0], 1);
    EXPECT_EQ(GDI_SYS_LockDepth(), 0);
    EXPECT_EQ(tovk_lock_dpc(KERNDEP_WORK_ISA), 0);   // free again
    GDI_SYS_UnlockAll();
}

TEST_F(KerndepTest, MillisecondClockRunsOnAcrossTheTickWrap)
{
    Restart(250, 0xFFFFFFFEu);
    uint32_t before = GDI_SYS_ClockMillisecondGet();
    EXPECT_EQ(kerndep_jiffies(), 0xFFFFFFFEu);
    kerndep_user_clock_advance_ticks(5);
    EXPECT_EQ(kerndep_jiffies(), 3u);
    EXPECT_EQ(GDI_SYS_ClockMillisecondGet() - before, 20u);
    EXPECT_EQ(GDI_SYS_ClockUnitGet(), 250u);
}

// The tick counter is read without the layer's mutex while the clock is
// advanced and switched between the manual and the real source (each switch
// keeps the elapsed time continuous). A reading made of some fields from
// before a change and some from after it (the manual time of an earlier
// manual stretch, say) would step back; every reading must be at least the
// one before it.
TEST_F(KerndepTest, ClockReadWithoutTheMutexNeverStepsBack)
{
    constexpr int kChanges = 400;
    std::atomic<bool> stop{false};
    std::atomic<int> backwards{0};
    std::atomic<long> readings{0};
    auto reader = [&] {
        uint32_t last = kerndep_jiffies();
        while (!stop.load()) {
            uint32_t now = kerndep_jiffies();
            if (static_cast<int32_t>(now - last) < 0)
                backwards++;
            last = now;
            readings++;
        }
    };
    {
        JoiningThread a(reader);
        JoiningThread b(reader);
        // On a loaded machine the readers may wait for a processor longer
        // than the changes take: the changes start once they read.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (readings.load() < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        for (int i = 0; i < kChanges; i++) {
            if (i % 2 == 0) {
                kerndep_user_clock_real();
            } else {
                kerndep_user_clock_manual();
                kerndep_user_clock_advance_ms(1);
            }
        }
        stop = true;
    }
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_GT(readings.load(), 0);
}

struct MsTicksRow {
    uint32_t hz;
    uint32_t ms;
    uint32_t ticks;
};
class KerndepMsToTicks : public KerndepTest, public ::testing::WithParamInterface<MsTicksRow> {};

TEST_P(KerndepMsToTicks, RoundsUp)
{
    Restart(GetParam().hz, 0);
    EXPECT_EQ(cvt_ms_to_ticks(GetParam().ms), GetParam().ticks);
}

INSTANTIATE_TEST_SUITE_P(Rates, KerndepMsToTicks,
                         ::testing::Values(MsTicksRow{1000, 0, 0}, MsTicksRow{1000, 1, 1},
                                           MsTicksRow{1000, 10, 10}, MsTicksRow{250, 1, 1},
                                           MsTicksRow{250, 4, 1}, MsTicksRow{250, 5, 2},
                                           MsTicksRow{250, 10, 3},
                                           MsTicksRow{100, 0xFFFFFFFFu, 429496730u}));

TEST(KerndepRate, RefusesRatesThatDoNotDivideAThousand)
{
    EXPECT_EQ(kerndep_user_hz_set(300), GDI_STS_INVALID_VALUE);
    EXPECT_EQ(kerndep_user_hz_set(0), GDI_STS_INVALID_VALUE);
    EXPECT_EQ(kerndep_user_hz_set(1000), GDI_STS_OK);
}

TEST_F(KerndepTest, RateCannotChangeWhileTheLayerRuns)
{
    EXPECT_EQ(kerndep_user_hz_set(250), GDI_STS_INUSE);
    EXPECT_EQ(GDI_SYS_ClockUnitGet(), 1000u);
}

TEST_F(KerndepTest, HighResolutionLapseSubtractsLowParts)
{
    GDI_TIME_LARGE start{0xFFFFFFF0u, 0};
    GDI_TIME_LARGE end{0x10u, 7};
    GDI_SYS_TimeHighResolutionLapseGet(&start, &end);
    EXPECT_EQ(end.uLowPart, 0x20u);
    EXPECT_EQ(end.uHighPart, 0u);
}

}  // namespace

extern "C" {
#include "dro_vak_mem.h"
#include "dro_vak_text.h"
}

namespace {

TEST_F(KerndepTest, DriverRunningTimeCountsFromTheNotedStartAcrossTheWrap)
{
    Restart(1000, 0xFFFFFF00u);
    uint32_t saved = gstUTL.mm_uDriverTimeStartMS;
    gstUTL.mm_uDriverTimeStartMS = GDI_SYS_ClockMillisecondGet();
    kerndep_user_clock_advance_ms(3000);
    EXPECT_EQ(DRO_VAK_TimeDriverRunningInMSGet(), 3000u);
    char text[16];
    EXPECT_STREQ(DRO_VAK_TimeInMSToStringCvt(DRO_VAK_TimeDriverRunningInMSGet(), text, 15),
                 "00:00:03.000");
    gstUTL.mm_uDriverTimeStartMS = saved;
}

}  // namespace

namespace {

// Tasks and timer work never run inside the driver at the same time.
struct Exclusion {
    int inside = 0;      // guarded by the driver lock
    int overlaps = 0;
    int timer_runs = 0;
};
void EnterAndLeave(Exclusion *x)
{
    if (x->inside++ != 0)
        x->overlaps++;
    x->inside--;
}
void TimerBody(void *ctx)
{
    auto *x = static_cast<Exclusion *>(ctx);
    EnterAndLeave(x);
    x->timer_runs++;
}

TEST_F(KerndepTest, TasksAndTimerWorkAreMutuallyExclusive)
{
    Exclusion x;
    constexpr int kThreads = 4;
    constexpr int kLoops = 2000;
    {
        std::vector<std::unique_ptr<JoiningThread>> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.push_back(std::make_unique<JoiningThread>([&] {
                for (int i = 0; i < kLoops; i++) {
                    GDI_SYS_LockAll();
                    GDI_SYS_LockAll();
                    EnterAndLeave(&x);
                    GDI_SYS_UnlockAll();
                    GDI_SYS_UnlockAll();
                }
            }));
        }
        for (int i = 0; i < 200; i++) {
            GDI_SYS_TimeoutCallback(1, TimerBody, &x);
            kerndep_user_clock_advance_ms(1);
        }
    }
    // A timer that fired with the lock taken ran at some task's release.
    GDI_SYS_LockAll();
    GDI_SYS_UnlockAll();
    EXPECT_EQ(x.overlaps, 0);
    EXPECT_EQ(x.timer_runs, 200);
}

// The flag an interrupt raises and a timer takes, both without the driver
// lock: a take sees a raise once, and lowers the flag in the same step.
TEST(KerndepFlag, ATakeSeesEachRaiseOnceAndLowersTheFlag)
{
    kerndep_flag flag{};
    EXPECT_EQ(kerndep_flag_take(&flag), 0);
    kerndep_flag_raise(&flag);
    kerndep_flag_raise(&flag);   // raises before a take are one
    EXPECT_NE(kerndep_flag_take(&flag), 0);
    EXPECT_EQ(kerndep_flag_take(&flag), 0);
    kerndep_flag_raise(&flag);
    kerndep_flag_lower(&flag);
    EXPECT_EQ(kerndep_flag_take(&flag), 0);
}

// An interrupt thread and a timer thread hand the flag back and forth: the
// raiser raises again as soon as the taker has taken, so raises and takes
// meet all the time. Every raise is taken exactly once (a lost raise leaves
// the raiser waiting, bounded; a doubled one shows as an extra take).
TEST(KerndepFlag, RaisesMeetingTakesOnOtherThreadsAreTakenExactlyOnce)
{
    constexpr int kRounds = 2000;
    kerndep_flag flag{};
    std::atomic<int> taken{0};
    std::atomic<bool> give_up{false};
    int extra = 0;
    {
        JoiningThread taker([&] {
            while (taken.load() < kRounds && !give_up.load()) {
                if (kerndep_flag_take(&flag))
                    taken++;
                else
                    std::this_thread::yield();
            }
            for (int i = 0; i < 1000; i++)
                extra += kerndep_flag_take(&flag) != 0;
        });
        for (int i = 0; i < kRounds && !give_up.load(); i++) {
            kerndep_flag_raise(&flag);
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (taken.load() <= i) {
                if (std::chrono::steady_clock::now() > deadline) {
                    give_up = true;
                    break;
                }
                std::this_thread::yield();
            }
        }
    }
    EXPECT_FALSE(give_up.load());
    EXPECT_EQ(taken.load(), kRounds);
    EXPECT_EQ(extra, 0);
}

}  // namespace
