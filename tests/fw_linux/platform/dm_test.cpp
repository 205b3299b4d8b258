// The data mover on a started board with the manual clock: heartbeat ticks,
// urgent work on the task that serves the channel, the job pool.
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include <virtboard.h>

#include "dm_sched.h"
#include "vb_start.h"
#include "vbclock.h"
#include "board_settle.h"
#include "vbtest_support.h"

namespace {

void start_board()
{
    vbclock_manual_install(1000);
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5; // 30 channels
    VirtBoardStart(&p);
    ASSERT_EQ(p.status, 0u);
}

struct Counter {
    std::atomic<int> runs{0};
    int stopAfter = -1; // returns 0 on this run; -1 never
    char thread[16] = {};
};

int count_job(void *obj)
{
    Counter *c = static_cast<Counter *>(obj);
    // The task's name is noted on the first run only: the test reads it
    // once it has seen that run counted, while later runs go on.
    if (c->runs.load() == 0)
        pthread_getname_np(pthread_self(), c->thread, sizeof c->thread);
    int n = ++c->runs;
    return n == c->stopAfter ? 0 : 1;
}

// One heartbeat of the manual clock, once the board's tasks are idle: a step
// taken while the heartbeat or a data mover is still busy with the last one
// (a loaded machine) would run late, and a test that counts runs after one
// step cannot step again.
void step_once()
{
    vbtest::SettleBoard(std::chrono::milliseconds(2000));
    vbclock_manual_advance(10);
}

// One heartbeat: advance 10 ms and wait until the sentinel ran once more.
// Jobs run in the order they were scheduled, so a sentinel scheduled last
// has run after every other job of the tick.
bool tick(Counter &sentinel)
{
    int before = sentinel.runs.load();
    step_once();
    return vbtest::WaitFor([&] { return sentinel.runs.load() > before; });
}

// Ticks until both data movers have registered with the heartbeat and a
// sentinel job runs on every tick.
void wait_ticking(Counter &sentinel)
{
    ASSERT_EQ(dmSchedule(&sentinel, count_job, 2), 0);
    bool ran = false;
    for (int i = 0; i < 100 && !ran; i++) {
        vbclock_manual_advance(10);
        ran = vbtest::WaitFor([&] { return sentinel.runs.load() > 0; }, 50);
    }
    ASSERT_TRUE(ran);
}

void stop_board()
{
    VirtBoardStop(nullptr);
    // A joined thread leaves the task list once the kernel has reaped it.
    EXPECT_TRUE(vbtest::WaitFor([] { return vbtest::ThreadCount() == 1; }, 2000)) << vbtest::ThreadCount();
}

TEST(DataMover, JobRunsOnEachTickUntilItReturnsZero)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        Counter sentinel, job;
        wait_ticking(sentinel);
        job.stopAfter = 3; // returns 1, 1, then 0
        ASSERT_EQ(dmSchedule(&job, count_job, 3), 0);
        Counter last;
        ASSERT_EQ(dmSchedule(&last, count_job, 3), 0);
        for (int k = 1; k <= 5; k++) {
            ASSERT_TRUE(tick(last));
            EXPECT_EQ(job.runs.load(), k < 3 ? k : 3) << "tick " << k;
        }
        EXPECT_STREQ(job.thread, "dmT");
        stop_board();
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// A job that schedules itself again and returns 0 (a step that re-arms
// itself), stamping each run with the tick it ran on: the run count of a
// sentinel scheduled before it.
struct Rearm {
    const Counter *clock = nullptr;
    int channel = 3;
    int want = 4;
    std::atomic<int> runs{0};
    int stamp[8] = {};
};

int rearm_job(void *obj)
{
    Rearm *r = static_cast<Rearm *>(obj);
    int n = r->runs.load();
    r->stamp[n] = r->clock->runs.load();
    r->runs = n + 1;
    if (n + 1 < r->want) {
        EXPECT_EQ(dmSchedule(r, rearm_job, r->channel), 0);
    }
    return 0;
}

TEST(DataMover, JobScheduledDuringAWalkRunsFromTheNextTick)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        Counter sentinel, last;
        wait_ticking(sentinel);
        Rearm job;
        job.clock = &sentinel;
        ASSERT_EQ(dmSchedule(&job, rearm_job, job.channel), 0);
        // Work after it on the same list, so a walk that followed links
        // appended during it would reach the re-armed job again.
        ASSERT_EQ(dmSchedule(&last, count_job, job.channel), 0);
        for (int i = 0; i < 20 && job.runs.load() < job.want; i++)
            ASSERT_TRUE(tick(last));
        ASSERT_EQ(job.runs.load(), job.want);
        ASSERT_TRUE(tick(last));
        ASSERT_TRUE(tick(last));
        EXPECT_EQ(job.runs.load(), job.want);
        for (int k = 1; k < job.want; k++)
            EXPECT_EQ(job.stamp[k], job.stamp[0] + k) << "run " << k << " is one tick after the one before";
        stop_board();
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// Facility tasks schedule work while both data movers walk their lists:
// every job runs exactly its count and every node goes back to the pool.
TEST(DataMover, JobsScheduledByOtherTasksWhileTheMoversRunEachRunTheirCount)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        Counter sentinel;
        wait_ticking(sentinel);
        constexpr int kPerTask = 300;
        static Counter jobs[2][kPerTask];
        std::atomic<int> refused{0};
        std::atomic<int> scheduling{2};
        auto schedule = [&](int t) {
            // Channel 3 is on dmT's cluster, 20 on dmT2's.
            int channel = t == 0 ? 3 : 20;
            for (Counter &c : jobs[t]) {
                c.stopAfter = 2;
                if (dmSchedule(&c, count_job, channel) != 0)
                    ++refused;
            }
            --scheduling;
        };
        std::thread a(schedule, 0), b(schedule, 1);
        auto all_done = [&] {
            for (auto &list : jobs)
                for (Counter &c : list)
                    if (c.runs.load() < 2)
                        return false;
            return true;
        };
        // 600 jobs of two runs each, the clock moved 10 ms at a time: on a
        // loaded machine under a sanitizer this takes several seconds.
        bool done = vbtest::WaitFor([&] {
            vbclock_manual_advance(10);
            return scheduling.load() == 0 && all_done();
        }, 60000);
        a.join();
        b.join();
        ASSERT_TRUE(done);
        EXPECT_EQ(refused.load(), 0);
        ASSERT_TRUE(tick(sentinel));
        ASSERT_TRUE(tick(sentinel));
        int wrong = 0;
        for (auto &list : jobs)
            for (Counter &c : list)
                wrong += c.runs.load() != 2;
        EXPECT_EQ(wrong, 0);
        // The pool is whole again: the pollers and the sentinel hold theirs.
        static Counter idle;
        dmSetCluster(40, 3); // cluster 3 never ticks
        int free = 0;
        while (free <= DM_POOL_SIZE && dmSchedule(&idle, count_job, 40) == 0)
            free++;
        EXPECT_EQ(free, DM_POOL_SIZE - VB_ActiveChannels() - 1);
        stop_board();
    }, 90000);
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(DataMover, UrgentWorkRunsOnTheTaskOfItsChannel)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        Counter sentinel;
        wait_ticking(sentinel);
        // 30 channels: below 30 / 2 + 2 = 17 is dmT's half.
        struct Case {
            int channel;
            const char *task;
        } cases[] = {{16, "dmT"}, {17, "dmT2"}, {2, "dmT"}, {31, "dmT2"}};
        for (const Case &c : cases) {
            Counter u;
            u.stopAfter = 1;
            EXPECT_EQ(dmScheduleUrgent(&u, count_job, c.channel), 0);
            EXPECT_EQ(u.runs.load(), 1); // it has run when the call returns
            EXPECT_STREQ(u.thread, c.task) << c.channel;
        }
        // An urgent function that returns nonzero is then scheduled on its
        // channel's cluster until it returns 0.
        Counter again;
        again.stopAfter = 3;
        EXPECT_EQ(dmScheduleUrgent(&again, count_job, 5), 0);
        EXPECT_EQ(again.runs.load(), 1);
        Counter last;
        ASSERT_EQ(dmSchedule(&last, count_job, 5), 0);
        ASSERT_TRUE(tick(last));
        EXPECT_EQ(again.runs.load(), 2);
        ASSERT_TRUE(tick(last));
        ASSERT_TRUE(tick(last));
        EXPECT_EQ(again.runs.load(), 3);
        stop_board();
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// A job of a data mover that asks for urgent work on a channel once and
// notes what the request answered.
struct Asker {
    int channel = 0;        // the channel the urgent work is asked for
    Counter urgent;         // the urgent function's runs
    std::atomic<int> rc{-1}; // the request's answer, -1 until it returned
};

int ask_job(void *obj)
{
    Asker *a = static_cast<Asker *>(obj);
    a->rc = dmScheduleUrgent(&a->urgent, count_job, a->channel);
    return 0;
}

// Urgent work asked for from the data mover that serves the channel runs
// there at once (waiting for itself would never end); asked for from the
// other data mover it is refused, since each would wait for the other.
TEST(DataMover, UrgentWorkAskedForOnADataMoverNeverWaitsForADataMover)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        Counter sentinel;
        wait_ticking(sentinel);
        // A job on dmT (channel 3) asks for dmT's channel 5; its function
        // asks to stay scheduled once.
        Asker own;
        own.channel = 5;
        own.urgent.stopAfter = 2;
        ASSERT_EQ(dmSchedule(&own, ask_job, 3), 0);
        step_once();
        ASSERT_TRUE(vbtest::WaitFor([&] { return own.rc.load() != -1; }, 10000)) << "the request never returned";
        EXPECT_EQ(own.rc.load(), 0);
        EXPECT_EQ(own.urgent.runs.load(), 1);
        EXPECT_STREQ(own.urgent.thread, "dmT");
        Counter last;
        ASSERT_EQ(dmSchedule(&last, count_job, 5), 0);
        ASSERT_TRUE(tick(last));
        EXPECT_EQ(own.urgent.runs.load(), 2); // scheduled since it returned 1

        // Crossed: dmT asks for dmT2's channel 20 while dmT2 asks for dmT's
        // channel 3, on the same tick.
        EXPECT_EQ(dmSetCluster(20, 1), 20);
        Counter sentinel2;
        ASSERT_EQ(dmSchedule(&sentinel2, count_job, 20), 0);
        ASSERT_TRUE(vbtest::WaitFor([&] {
            vbclock_manual_advance(10);
            return sentinel2.runs.load() > 0;
        }));
        Asker fromT, fromT2;
        fromT.channel = 20;
        fromT2.channel = 3;
        fromT.urgent.stopAfter = fromT2.urgent.stopAfter = 1;
        ASSERT_EQ(dmSchedule(&fromT, ask_job, 3), 0);
        ASSERT_EQ(dmSchedule(&fromT2, ask_job, 20), 0);
        step_once();
        bool both = vbtest::WaitFor([&] { return fromT.rc.load() != -1 && fromT2.rc.load() != -1; }, 10000);
        ASSERT_TRUE(both) << "dmT " << fromT.rc.load() << ", dmT2 " << fromT2.rc.load();
        EXPECT_EQ(fromT.rc.load(), 1);
        EXPECT_EQ(fromT2.rc.load(), 1);
        EXPECT_EQ(fromT.urgent.runs.load(), 0);
        EXPECT_EQ(fromT2.urgent.runs.load(), 0);
        // Other tasks are still served.
        Counter u;
        u.stopAfter = 1;
        EXPECT_EQ(dmScheduleUrgent(&u, count_job, 20), 0);
        EXPECT_EQ(u.runs.load(), 1);
        stop_board();
    }, 40000);
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(DataMover, SecondClusterRunsOnDmT2)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        Counter sentinel, job;
        wait_ticking(sentinel);
        EXPECT_EQ(dmSetCluster(20, 1), 20);
        ASSERT_EQ(dmSchedule(&job, count_job, 20), 0);
        EXPECT_TRUE(vbtest::WaitFor([&] {
            vbclock_manual_advance(10);
            return job.runs.load() > 0;
        }));
        EXPECT_STREQ(job.thread, "dmT2");
        stop_board();
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(DataMover, The1025thJobIsRefused)
{
    auto r = vbtest::RunInChild([] {
        start_board();
        static Counter idle;
        dmSetCluster(40, 3); // cluster 3 never ticks
        // The software DSP's pollers hold one job per channel.
        for (int i = 0; i < DM_POOL_SIZE - VB_ActiveChannels(); i++)
            ASSERT_EQ(dmSchedule(&idle, count_job, 40), 0) << i;
        EXPECT_EQ(dmSchedule(&idle, count_job, 40), 1);
        EXPECT_EQ(dmSetSyncPath(&idle, count_job, 1, 2, 40), 1);
        stop_board();
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
