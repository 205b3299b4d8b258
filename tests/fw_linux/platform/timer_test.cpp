// The timer service and the heartbeat on the manual clock. Each test runs
// the service in a forked child.
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include "ods.h"
#include "oss.h"
#include "timer_svc.h"
#include "vbclock.h"
#include "vbtest_support.h"

namespace {

// The least board for the timers: directory, queues, the service's task.
void start_timer_service()
{
    vbclock_manual_install(5000);
    ASSERT_EQ(ODS_Init(-50), 0);
    ASSERT_EQ(OSS_init(), 0);
    ASSERT_EQ(OSS_InitQueues(4), 0);
    ASSERT_EQ(TimerTask_InitStart(), 0);
    uintptr_t fn = 0;
    ASSERT_EQ(ODS_Lookup("/TIMERINFO/InitFunc", ODS_function, &fn), 0);
    ASSERT_EQ(reinterpret_cast<int (*)(void)>(fn)(), 0);
    ASSERT_EQ(OSS_StartTasks(), 0);
}

OSS_QueueId owner_queue()
{
    OSS_QueueId q = 0;
    EXPECT_EQ(OSS_CreateQueue("own", 64, ZQ_MSG_SIZE, 0, &q), 0);
    return q;
}

// The next expiry on q: its cookie, or -1 when none came in time.
long next_cookie(OSS_QueueId q, int waitMs = 5000)
{
    ZQ_MSG m;
    int len = 0;
    if (!vbtest::WaitMessage(q, &m, sizeof m, &len, waitMs))
        return -1;
    ZqTimerExpiry e;
    memcpy(&e, &m, sizeof e);
    uint32_t cookie = e.cookie;
    return e.source == ZQ_SRC_TIMER ? long(cookie) : -2;
}

void end_child()
{
    TS_StopTimerSvc();
    // A joined thread leaves the task list once the kernel has reaped it.
    EXPECT_TRUE(vbtest::WaitFor([] { return vbtest::ThreadCount() == 1; }, 2000)) << vbtest::ThreadCount();
}

TEST(Timers, ExpiryMessageAndSameMillisecondOrder)
{
    auto r = vbtest::RunInChild([] {
        start_timer_service();
        OSS_QueueId q = owner_queue();
        TsTimer *a = TS_CreateTimer(), *b = TS_CreateTimer(), *c = TS_CreateTimer();
        ASSERT_TRUE(a && b && c);
        EXPECT_EQ(TS_SetTimer(b, 20, 2, 7, q), 1);
        EXPECT_EQ(TS_SetTimer(a, 20, 1, 7, q), 1);
        EXPECT_EQ(TS_SetTimer(c, 40, 3, 0x12345, q), 1);
        EXPECT_EQ(next_cookie(q, 30), -1); // not before its time
        vbclock_manual_advance(20);
        EXPECT_EQ(next_cookie(q), 2); // set first, expires first
        EXPECT_EQ(next_cookie(q), 1);
        vbclock_manual_advance(20);
        ZQ_MSG m;
        int len = 0;
        ASSERT_TRUE(vbtest::WaitMessage(q, &m, sizeof m, &len));
        ZqTimerExpiry e;
        memcpy(&e, &m, sizeof e);
        uint16_t source = e.source, channel = e.channel; // packed fields are read by value
        uint32_t cookie = e.cookie;
        EXPECT_EQ(source, 1);
        EXPECT_EQ(channel, 0x2345); // the low 16 bits travel
        EXPECT_EQ(cookie, 3u);
        end_child();
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(Timers, ZeroMillisecondsAndTheFiringWindow)
{
    auto r = vbtest::RunInChild([] {
        start_timer_service();
        OSS_QueueId q = owner_queue();
        TsTimer *t = TS_CreateTimer();
        ASSERT_NE(t, nullptr);
        // The set itself wakes the timer task, which finds it due.
        EXPECT_EQ(TS_SetTimer(t, 0, 9, 1, q), 1);
        EXPECT_EQ(next_cookie(q), 9);
        // Timers due within 10 ms of the wake-up fire together.
        TsTimer *u = TS_CreateTimer();
        EXPECT_EQ(TS_SetTimer(t, 10, 10, 1, q), 1);
        EXPECT_EQ(TS_SetTimer(u, 19, 19, 1, q), 1);
        vbclock_manual_advance(10);
        EXPECT_EQ(next_cookie(q), 10);
        EXPECT_EQ(next_cookie(q), 19);
        end_child();
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// The generation of the arming an expiry was sent for, or -1 when none
// came in time.
long next_generation(OSS_QueueId q)
{
    ZQ_MSG m;
    int len = 0;
    if (!vbtest::WaitMessage(q, &m, sizeof m, &len))
        return -1;
    ZqTimerExpiry e;
    memcpy(&e, &m, sizeof e);
    return e.generation;
}

// An expiry carries the generation of the arming it ends: the owner tells
// an expiry still queued from before a cancel, a delete or a new set by a
// generation that is no longer the timer's.
TEST(Timers, ExpiryCarriesTheArmingsGeneration)
{
    auto r = vbtest::RunInChild([] {
        start_timer_service();
        OSS_QueueId q = owner_queue();
        TsTimer *t = TS_CreateTimer();
        ASSERT_NE(t, nullptr);
        struct Step {
            const char *name;
            void (*after)(TsTimer *, OSS_QueueId); // done while the expiry waits
            bool current;
        } steps[] = {
            {"nothing", [](TsTimer *, OSS_QueueId) {}, true},
            {"set again", [](TsTimer *x, OSS_QueueId o) { TS_SetTimer(x, 60000, 5, 1, o); }, false},
            {"cancelled", [](TsTimer *x, OSS_QueueId) { TS_CancelTimer(x); }, false},
        };
        for (const Step &st : steps) {
            TS_CancelTimer(t);
            ASSERT_EQ(TS_SetTimer(t, 0, 5, 1, q), 1);
            uint16_t armed = TS_TimerGeneration(t);
            ZQ_MSG m;
            int len = 0;
            ASSERT_TRUE(vbtest::WaitMessage(q, &m, sizeof m, &len)) << st.name;
            ZqTimerExpiry e;
            memcpy(&e, &m, sizeof e);
            EXPECT_EQ(e.generation, armed) << st.name;
            st.after(t, q);
            EXPECT_EQ(e.generation == TS_TimerGeneration(t), st.current) << st.name;
        }
        // Deleted and created again (the same record comes back): an expiry
        // of the old arming is not the new one's.
        TS_CancelTimer(t);
        ASSERT_EQ(TS_SetTimer(t, 0, 5, 1, q), 1);
        long old = next_generation(q);
        ASSERT_GE(old, 0);
        EXPECT_EQ(TS_DeleteTimer(t), 1);
        TsTimer *again = TS_CreateTimer();
        ASSERT_EQ(again, t);
        ASSERT_EQ(TS_SetTimer(again, 60000, 5, 1, q), 1);
        EXPECT_NE(uint16_t(old), TS_TimerGeneration(again));
        end_child();
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(Timers, RearmCancelDelete)
{
    auto r = vbtest::RunInChild([] {
        start_timer_service();
        OSS_QueueId q = owner_queue();
        TsTimer *t = TS_CreateTimer(), *marker = TS_CreateTimer();
        ASSERT_TRUE(t && marker);
        // Re-arming moves the timer: only the last deadline expires.
        EXPECT_EQ(TS_SetTimer(t, 50, 1, 0, q), 1);
        EXPECT_EQ(TS_SetTimer(t, 100, 2, 0, q), 1);
        EXPECT_EQ(TS_SetTimer(marker, 70, 70, 0, q), 1);
        vbclock_manual_advance(70);
        EXPECT_EQ(next_cookie(q), 70);
        EXPECT_EQ(next_cookie(q, 20), -1);
        vbclock_manual_advance(30);
        EXPECT_EQ(next_cookie(q), 2);
        // A cancelled timer does not expire.
        EXPECT_EQ(TS_SetTimer(t, 10, 3, 0, q), 1);
        EXPECT_EQ(TS_SetTimer(marker, 20, 71, 0, q), 1);
        EXPECT_EQ(TS_CancelTimer(t), 1);
        EXPECT_EQ(TS_CancelTimer(t), 0); // idle now
        vbclock_manual_advance(20);
        EXPECT_EQ(next_cookie(q), 71);
        EXPECT_EQ(next_cookie(q, 20), -1);
        EXPECT_EQ(TS_DeleteTimer(t), 1);
        EXPECT_EQ(TS_DeleteTimer(t), 0);
        EXPECT_EQ(t->state, TS_FREE);
        EXPECT_EQ(TS_CreateTimer(), t); // a deleted timer is handed out first
        end_child();
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(Timers, InvalidHandlesAreRefusedBeforeAnyFieldIsRead)
{
    auto r = vbtest::RunInChild([] {
        start_timer_service();
        OSS_QueueId q = owner_queue();
        TsTimer *t = TS_CreateTimer();
        ASSERT_NE(t, nullptr);
        unsigned char outside[sizeof(TsTimer)] = {};
        TsTimer *bad[] = {nullptr, reinterpret_cast<TsTimer *>(outside),
                          reinterpret_cast<TsTimer *>(reinterpret_cast<unsigned char *>(t) + 8), t + TS_POOL_SIZE * 4};
        for (TsTimer *b : bad) {
            EXPECT_EQ(TS_SetTimer(b, 1, 1, 1, q), 0);
            EXPECT_EQ(TS_CancelTimer(b), 0);
            EXPECT_EQ(TS_DeleteTimer(b), 0);
        }
        end_child();
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("TS_SetTimer(): attempt to set a timer with an invalid handle"), std::string::npos);
    EXPECT_NE(r.err.find("TS_CancelTimer(): attempt to cancel a timer with an invalid handle"), std::string::npos);
}

TEST(Timers, PoolGivesOut1558)
{
    auto r = vbtest::RunInChild([] {
        start_timer_service();
        std::vector<TsTimer *> all;
        for (int i = 0; i < TS_POOL_SIZE - 1; i++) {
            TsTimer *t = TS_CreateTimer();
            ASSERT_NE(t, nullptr) << i;
            EXPECT_EQ(t->state, TS_IDLE);
            all.push_back(t);
        }
        EXPECT_EQ(TS_CreateTimer(), nullptr); // the 1559th
        EXPECT_EQ(TS_DeleteTimer(all.back()), 1);
        EXPECT_NE(TS_CreateTimer(), nullptr);
        end_child();
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("TS_CreateTimer(): all timers allocated"), std::string::npos);
}

TEST(Timers, StopFiresWhatIsStillArmed)
{
    auto r = vbtest::RunInChild([] {
        start_timer_service();
        OSS_QueueId q = owner_queue();
        TsTimer *a = TS_CreateTimer(), *b = TS_CreateTimer();
        TS_SetTimer(a, 900, 9, 0, q);
        TS_SetTimer(b, 500, 5, 0, q);
        end_child();
        EXPECT_EQ(next_cookie(q, 0), 5);
        EXPECT_EQ(next_cookie(q, 0), 9);
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

// Waits, advancing the manual clock by step each time, until the event has
// bits; returns them (0 when none came).
uint32_t advance_until_bits(OSS_Event e, uint32_t step)
{
    uint32_t bits = 0;
    for (int i = 0; i < 200 && bits == 0; i++) {
        vbclock_manual_advance(step);
        vbtest::WaitFor([&] { return OSS_RecEvent(e, 0, -1, &bits) == 0; }, 200);
    }
    return bits;
}

uint32_t bits_within(OSS_Event e, int ms)
{
    uint32_t bits = 0;
    vbtest::WaitFor([&] { return OSS_RecEvent(e, 0, -1, &bits) == 0; }, ms);
    return bits;
}

// The second data mover registers with the period already running: the
// beat that is due still comes on time (a fresh grid would put it off).
TEST(Heartbeat, ASecondRegistrationWithTheRunningPeriodKeepsTheBeat)
{
    auto r = vbtest::RunInChild([] {
        start_timer_service();
        OSS_Event a = nullptr, b = nullptr;
        ASSERT_EQ(OSS_CreateEvent(&a, 0, 0xFF), 0);
        ASSERT_EQ(OSS_CreateEvent(&b, 0, 0xFF), 0);
        ASSERT_EQ(TS_SetPeriodicEvent(a, 1, 10), 1);
        EXPECT_EQ(advance_until_bits(a, 10), 1u);
        vbclock_manual_advance(5);
        ASSERT_EQ(TS_SetPeriodicEvent(b, 2, 10), 1);
        EXPECT_EQ(bits_within(a, 20), 0u); // the heartbeat takes the command meanwhile
        vbclock_manual_advance(5);
        EXPECT_EQ(bits_within(a, 5000), 1u);
        EXPECT_EQ(bits_within(b, 5000), 2u);
        end_child();
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(Heartbeat, TwoSlotsShareTheLastPeriod)
{
    auto r = vbtest::RunInChild([] {
        start_timer_service();
        OSS_Event a = nullptr, b = nullptr;
        ASSERT_EQ(OSS_CreateEvent(&a, 0, 0xFF), 0);
        ASSERT_EQ(OSS_CreateEvent(&b, 0, 0xFF), 0);
        ASSERT_EQ(TS_SetPeriodicEvent(a, 1, 10), 1);
        EXPECT_EQ(advance_until_bits(a, 10), 1u);
        // Ticks every 10 ms now, on slot 0 only.
        vbclock_manual_advance(5);
        EXPECT_EQ(bits_within(a, 20), 0u);
        vbclock_manual_advance(5);
        EXPECT_EQ(bits_within(a, 5000), 1u);
        EXPECT_EQ(bits_within(b, 0), 0u);
        EXPECT_EQ(vbtest::ThreadNames().count("HRTBT"), 1u);

        // Bits 2 fill the second slot; both run at the later period.
        ASSERT_EQ(TS_SetPeriodicEvent(b, 2, 20), 1);
        EXPECT_EQ(advance_until_bits(b, 20), 2u);
        bits_within(a, 0);
        vbclock_manual_advance(10);
        EXPECT_EQ(bits_within(a, 20), 0u);
        vbclock_manual_advance(10);
        EXPECT_EQ(bits_within(a, 5000), 1u);
        EXPECT_EQ(bits_within(b, 5000), 2u);
        end_child();
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
