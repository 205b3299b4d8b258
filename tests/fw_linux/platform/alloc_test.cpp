// After the start, queue traffic, timers and data-mover jobs allocate
// nothing. Every allocation of the process, the C allocator's and the C++
// one's (alloc_count.h), is counted.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sched.h>

#include <virtboard.h>

#include "alloc_count.h"
#include "dm_sched.h"
#include "oss.h"
#include "pkt.h"
#include "timer_svc.h"
#include "vbclock.h"
#include "vbtest_support.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
void count()
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1);
}
} // namespace

// Every allocation of the process (tests/support/alloc_count.h).
void pyrn_test::CountAllocation(size_t)
{
    count();
}

namespace {

std::atomic<int> g_jobRuns{0};
// Counts down its runs left; the test reads them while the data movers run.
int job(void *obj)
{
    ++g_jobRuns;
    return --*static_cast<std::atomic<int> *>(obj) > 0;
}

TEST(NoAllocation, QueuesTimersAndJobsAfterTheStart)
{
    auto r = vbtest::RunInChild([] {
        vbclock_manual_install(1000);
        VirtBoardParams p;
        memset(&p, 0, sizeof p);
        p.moduleId = 5;
        VirtBoardStart(&p);
        ASSERT_EQ(p.status, 0u);
        // The set-up: a queue and timers, made before counting starts, and
        // the heartbeat running (its task is made when the data movers
        // first run).
        OSS_QueueId q = 0;
        ASSERT_EQ(OSS_CreateQueue("count", 16, ZQ_MSG_SIZE, 0, &q), 0);
        TsTimer *t[4];
        for (auto &x : t)
            ASSERT_NE(x = TS_CreateTimer(), nullptr);
        std::atomic<int> sentinelLeft{1 << 30};
        ASSERT_EQ(dmSchedule(&sentinelLeft, job, 2), 0);
        ASSERT_TRUE(vbtest::WaitFor([] {
            vbclock_manual_advance(10);
            return g_jobRuns.load() > 2;
        }));

        g_counting = true;
        ZQ_MSG m = {};
        int len;
        for (int i = 0; i < 1000; i++) {
            ASSERT_EQ(OSS_SendMessage(q, &m, 10, 0), 0);
            ASSERT_EQ(OSS_RecMessageNowait(q, &m, sizeof m, &len), 0);
        }
        for (int i = 0; i < 4; i++)
            TS_SetTimer(t[i], 10 * (i + 1), i, 2, q);
        TS_SetTimer(t[0], 5, 99, 2, q); // re-arm
        TS_CancelTimer(t[3]);
        std::atomic<int> runs[3];
        for (std::atomic<int> &left : runs) {
            left = 3;
            ASSERT_EQ(dmSchedule(&left, job, 3), 0);
        }
        std::atomic<int> urgent{2};
        dmScheduleUrgent(&urgent, job, 20);
        // The waits' conditions are handed over through one pointer each:
        // a std::function keeps so small a closure in place, where one of
        // three references would take a block from the heap.
        auto expiry = [&] { return OSS_RecMessageNowait(q, &m, sizeof m, &len) == 0; };
        auto ran = [&] {
            vbclock_manual_advance(10);
            return runs[2] == 0 && urgent == 0;
        };
        int expiries = 0;
        for (int i = 0; i < 100 && expiries < 3; i++) {
            vbclock_manual_advance(10);
            if (vbtest::WaitFor([&expiry] { return expiry(); }, 20))
                expiries++;
        }
        EXPECT_EQ(expiries, 3);
        EXPECT_TRUE(vbtest::WaitFor([&ran] { return ran(); }));
        g_counting = false;
        EXPECT_EQ(g_allocations.load(), 0);
        VirtBoardStop(&p);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// 10,000 host commands after the start, in batches of 16 (as many answers
// as a host queue holds): each a GET of BOARD_STATE for the admin facility,
// routed, parsed, dispatched and answered with EVENT 124, the answers taken
// as the host send task takes them. Nothing of it allocates.
TEST(NoAllocation, TenThousandHostCommandsThroughThePacketHandler)
{
    auto r = vbtest::RunInChild([] {
        VirtBoardParams p;
        memset(&p, 0, sizeof p);
        p.moduleId = 5;
        p.channels = 4;
        VirtBoardStart(&p);
        ASSERT_EQ(p.status, 0u);
        const PhAddr board = {1, 1, 127, 127};
        const PhAddr host = {2, 2, 0x7E, 1};
        int answered = 0, refused = 0, late = 0;
        auto round = [&](int n) {
            for (int i = 0; i < n; i++) {
                uint8_t *pkt = PH_AllocPacketAnon(0);
                if (!pkt) {
                    refused++;
                    continue;
                }
                PB_FormHeader(pkt, 0, &board, &host);
                PB_AddCmd(pkt, 6, 0);
                PB_AddTag(pkt, 45, 0, 0, 0);
                PB_FinishCmd(pkt, 0);
                if (PH_PutPacket(pkt) != 0) {
                    PH_FreePacket(pkt);
                    refused++;
                }
            }
            for (int got = 0; got < n;) {
                uint8_t *a = nullptr;
                // Bounded: about 5 s of yields for one answer.
                for (long spins = 0; !(a = PH_FetchHostPacket()) && spins < 5000000; spins++)
                    sched_yield();
                if (!a) {
                    late++;
                    return;
                }
                answered += a[13] == 8 && a[14] == 124;
                PH_Delivered(a);
                got++;
            }
        };
        round(16); // the host queue of the answers exists from now on
        // The data mover's first task makes the heartbeat task when it
        // first runs, which on a loaded machine can be after the start
        // returned: the start is over once that task is there.
        ASSERT_TRUE(vbtest::WaitFor([] { return vbtest::ThreadNames().count("HRTBT") == 1; }, 5000));
        PhStats before;
        PH_GetStats(&before);
        g_allocations = 0;
        g_counting = true;
        for (int b = 0; b < 625; b++)
            round(16);
        g_counting = false;
        EXPECT_EQ(g_allocations.load(), 0);
        EXPECT_EQ(refused, 0);
        EXPECT_EQ(late, 0);
        EXPECT_EQ(answered, 10016);
        PhStats st; // every slot back in its pool
        PH_GetStats(&st);
        EXPECT_EQ(st.mainFree, before.mainFree);
        EXPECT_EQ(st.secondFree, st.secondTotal);
        VirtBoardStop(&p);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
