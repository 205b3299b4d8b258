// After the start, the fax task handles media events, stale timer expiries
// and host settings without a heap allocation. Every allocation of the
// process (the C allocator's and the C++ one's, alloc_count.h) is seen;
// the fax task's are counted while the test counts.
#include <atomic>
#include <cstdlib>
#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include "alloc_count.h"
#include "faxfac.h"
#include "gni.h"
#include "pkt.h"
#include "vbhost_packets.h"
#include "vbtest_support.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
// Only the fax task's allocations count (the board's other tasks run on).
void count()
{
    if (g_counting.load(std::memory_order_relaxed) && pthread_equal(pthread_self(), faxFac.task))
        g_allocations.fetch_add(1);
}
} // namespace

// Every allocation of the process (tests/support/alloc_count.h).
void pyrn_test::CountAllocation(size_t)
{
    count();
}

namespace {

// Waits (bounded, without allocating) until the channel's log has moved by n.
bool wait_log(FaxChannel *c, int16_t from, int n)
{
    for (long i = 0; i < 20000000L; i++) {
        int16_t now = __atomic_load_n(&c->logCount, __ATOMIC_ACQUIRE);
        if ((now - from + 128) % 128 >= n)
            return true;
        sched_yield();
    }
    return false;
}

TEST(FaxNoAllocation, EventsAfterTheStart)
{
    auto r = vbtest::RunInChild([] {
        ASSERT_EQ(vbtest::StartVirtBoard(4), 0u);
        FaxChannel *c = faxChannelOf(3);
        ASSERT_NE(c, nullptr);
        // A message of each kind once before counting (first uses).
        makeFakeDspEvent(3, FAX_FACILITY, 25, 1, 40);
        ASSERT_TRUE(wait_log(c, 0, 1));
        g_allocations = 0;
        g_counting = true;
        int16_t from = __atomic_load_n(&c->logCount, __ATOMIC_ACQUIRE);
        const int kEvents = 60;
        for (int i = 0; i < kEvents; i++) {
            if (i % 3 == 2) {
                // A timer expiry of an earlier arming: logged nowhere, dropped.
                uint8_t m[10] = {ZQ_SRC_TIMER, 0, 3, 0, 0, 0, 0x77, 5, 0, 0};
                OSS_SendMessage(facMsgQId[FAX_FACILITY], m, sizeof m, 0);
            }
            makeFakeDspEvent(3, FAX_FACILITY, i % 2 ? 25 : 13, 1, 40 + i);
        }
        bool done = wait_log(c, from, kEvents);
        // Host settings: each SET is one command and one log entry.
        for (int i = 0; i < 10 && done; i++) {
            int16_t at = __atomic_load_n(&c->logCount, __ATOMIC_ACQUIRE);
            vbtest::PutCommand(PhAddr{9, 3, 127, 127}, PhAddr{2, 11, 0x7E, 1}, 4, 0,
                               [i](uint8_t *pk) { PB_AddTag(pk, 160, 0x41, 0, uint32_t(1000 * i)); });
            done = wait_log(c, at, 1);
        }
        g_counting = false;
        EXPECT_TRUE(done);
        EXPECT_EQ(g_allocations.load(), 0) << "allocations on the fax task's events";
    });
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
