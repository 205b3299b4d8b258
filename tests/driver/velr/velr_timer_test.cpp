// Request ids, the sorted timers on the one router timer, execution and
// cancellation.
#include "velr_fixture.h"

#include <string>

namespace velr_test {
namespace {

using TimerTest = VelrTest;

// Shared record of the timer callbacks: each call's instance value with its status, in the order
// they ran. The answer field is what Record returns to the driver, where 0 ends a timer and 1
// makes it run again.
struct Fired {
    std::vector<std::pair<uintptr_t, GDI_STS>> calls;
    uint32_t answer = 0;
};
// Global because the callback is a plain function; each test that uses it resets it first.
Fired g_fired;

uint32_t Record(GDI_STS sts, void *inst)
{
    g_fired.calls.emplace_back(reinterpret_cast<uintptr_t>(inst), sts);
    return g_fired.answer;
}

// Carries a small number in the instance pointer as a label for the timer. It is only converted
// back, not dereferenced.
void *Inst(uintptr_t v) { return reinterpret_cast<void *>(v); }

TEST_F(TimerTest, FireInExpiryOrder)
{
    g_fired = Fired();
    EXPECT_EQ(fnGeneric_VELR_TimerIntervalCallback(100, Record, Inst(100), nullptr), GDI_STS_PENDING);
    // The id of the system timer request shows from outside whether a new timer caused a re-arm:
    // an earlier expiry has to change it, a later one must not.
    uint32_t first = gstVELR.mm_uTimerRequestIDScheduled;
    EXPECT_EQ(fnGeneric_VELR_TimerIntervalCallback(50, Record, Inst(50), nullptr), GDI_STS_PENDING);
    EXPECT_NE(gstVELR.mm_uTimerRequestIDScheduled, first) << "the 50 ms timer re-armed the system timer";
    uint32_t second = gstVELR.mm_uTimerRequestIDScheduled;
    EXPECT_EQ(fnGeneric_VELR_TimerIntervalCallback(200, Record, Inst(200), nullptr), GDI_STS_PENDING);
    EXPECT_EQ(gstVELR.mm_uTimerRequestIDScheduled, second) << "a later expiry leaves the timer alone";
    // The steps add up to 49, 50, 100 and 200 ms, so the first timer is checked on both sides of
    // its expiry.
    kerndep_user_clock_advance_ms(49);
    EXPECT_TRUE(g_fired.calls.empty());
    kerndep_user_clock_advance_ms(1);
    kerndep_user_clock_advance_ms(50);
    kerndep_user_clock_advance_ms(100);
    ASSERT_EQ(g_fired.calls.size(), 3u);
    EXPECT_EQ(g_fired.calls[0].first, 50u);
    EXPECT_EQ(g_fired.calls[1].first, 100u);
    EXPECT_EQ(g_fired.calls[2].first, 200u);
    for (auto &c : g_fired.calls)
        EXPECT_EQ(c.second, GDI_STS_TIMEOUT);
    EXPECT_EQ(gstVELR.mm_pstListTimerRequests->mm_uItemCountCurrent, 0u);
}

// Record answers 1 at 10 and 20 ms and 0 at 30 ms, so the step to 40 ms finds no timer and the
// count stays at 3.
TEST_F(TimerTest, RepeatingTimerRunsAgainUntilItAnswersZero)
{
    g_fired = Fired();
    g_fired.answer = 1;
    fnGeneric_VELR_TimerIntervalCallback(10, Record, Inst(1), nullptr);
    kerndep_user_clock_advance_ms(10);
    kerndep_user_clock_advance_ms(10);
    g_fired.answer = 0;
    kerndep_user_clock_advance_ms(10);
    kerndep_user_clock_advance_ms(10);
    EXPECT_EQ(g_fired.calls.size(), 3u);
}

// The callback has run by the time the call returns, which is why the result is OK and not
// PENDING. The callback itself still sees TIMEOUT.
TEST_F(TimerTest, LapseZeroRunsAtOnce)
{
    g_fired = Fired();
    EXPECT_EQ(fnGeneric_VELR_TimerIntervalCallback(0, Record, Inst(7), nullptr), GDI_STS_OK);
    ASSERT_EQ(g_fired.calls.size(), 1u);
    EXPECT_EQ(g_fired.calls[0].second, GDI_STS_TIMEOUT);
}

// Option 1 reports the cancellation through the callback, option 0 drops the timer silently; calls
// is the number of callbacks expected in total.
struct CancelCase {
    const char *name;
    uint32_t option;
    size_t calls;
};
class CancelTest : public VelrTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(CancelTest, CancelReportsByOptionOnceAndIsStaleAfter)
{
    g_fired = Fired();
    dstCallbackContext *c = nullptr;
    // The context returned here identifies the timer for cancelling. It outlives the timer, and
    // the test destroys it at the end.
    ASSERT_EQ(fnGeneric_VELR_TimerIntervalCallback(100, Record, Inst(1), &c), GDI_STS_PENDING);
    EXPECT_EQ(fnGeneric_VELR_CallbackCancel(c, GetParam().option), GDI_STS_OK);
    EXPECT_EQ(fnGeneric_VELR_CallbackCancel(c, GetParam().option), GDI_STS_NODATA);
    // Goes past the original 100 ms, so a timer that survived its cancellation would show up as an
    // extra call.
    kerndep_user_clock_advance_ms(200);
    ASSERT_EQ(g_fired.calls.size(), GetParam().calls);
    if (GetParam().calls) {
        EXPECT_EQ(g_fired.calls[0].second, GDI_STS_CANCELLED);
    }
    DRO_VAK_ObjectDestroy(c);
}

INSTANTIATE_TEST_SUITE_P(Options, CancelTest,
                         ::testing::Values(CancelCase{"with_callback", 1, 1}, CancelCase{"silent", 0, 0}),
                         [](const ::testing::TestParamInfo<CancelCase> &i) { return std::string(i.param.name); });

// The 50 ms timer is the one the system timer is set for. After its cancellation the 100 ms timer
// must still fire on time, and option 0 keeps the cancelled one out of the record.
TEST_F(TimerTest, CancellingTheHeadRearmsForTheNext)
{
    g_fired = Fired();
    dstCallbackContext *c = nullptr;
    fnGeneric_VELR_TimerIntervalCallback(50, Record, Inst(50), &c);
    fnGeneric_VELR_TimerIntervalCallback(100, Record, Inst(100), nullptr);
    ASSERT_EQ(fnGeneric_VELR_CallbackCancel(c, 0), GDI_STS_OK);
    kerndep_user_clock_advance_ms(100);
    ASSERT_EQ(g_fired.calls.size(), 1u);
    EXPECT_EQ(g_fired.calls[0].first, 100u);
    DRO_VAK_ObjectDestroy(c);
}

// The expiry comes due while the driver lock is held (so it is deferred) and
// the timer is cancelled before the deferred expiry runs: exactly one call.
TEST_F(TimerTest, CancelRacingExpiryCallsOnce)
{
    g_fired = Fired();
    dstCallbackContext *c = nullptr;
    fnGeneric_VELR_TimerIntervalCallback(100, Record, Inst(1), &c);
    GDI_SYS_LockAll();
    kerndep_user_clock_advance_ms(100);
    EXPECT_TRUE(g_fired.calls.empty()) << "the expiry waits for the lock";
    // The cancel runs under the lock and claims the one callback. The expiry released by the
    // unlock then has to find nothing left to report.
    EXPECT_EQ(fnGeneric_VELR_CallbackCancel(c, 1), GDI_STS_OK);
    GDI_SYS_UnlockAll();
    ASSERT_EQ(g_fired.calls.size(), 1u);
    EXPECT_EQ(g_fired.calls[0].second, GDI_STS_CANCELLED);
    EXPECT_EQ(fnGeneric_VELR_CallbackCancel(c, 1), GDI_STS_NODATA);
    DRO_VAK_ObjectDestroy(c);
}

// And the other order: the expiry ran first, the cancel finds nothing.
TEST_F(TimerTest, CancelAfterExpiryIsStale)
{
    g_fired = Fired();
    dstCallbackContext *c = nullptr;
    fnGeneric_VELR_TimerIntervalCallback(100, Record, Inst(1), &c);
    kerndep_user_clock_advance_ms(100);
    EXPECT_EQ(fnGeneric_VELR_CallbackCancel(c, 1), GDI_STS_NODATA);
    ASSERT_EQ(g_fired.calls.size(), 1u);
    EXPECT_EQ(g_fired.calls[0].second, GDI_STS_TIMEOUT);
    DRO_VAK_ObjectDestroy(c);
}

std::vector<int> g_order;
uint32_t Inner(GDI_STS, void *)
{
    g_order.push_back(2);
    return 0;
}
// Starts a zero-lapse timer from inside a callback. Inner is put off until Outer has returned, so
// 3 is recorded before 2.
uint32_t Outer(GDI_STS, void *)
{
    g_order.push_back(1);
    fnGeneric_VELR_TimerIntervalCallback(0, Inner, nullptr, nullptr);
    g_order.push_back(3);
    return 0;
}

TEST_F(TimerTest, CompletionInsideCallbackRunsAfterItBeforeOuterReturns)
{
    // The order is complete as soon as this call returns, so the deferred Inner has run within it.
    g_order.clear();
    fnGeneric_VELR_TimerIntervalCallback(0, Outer, nullptr, nullptr);
    EXPECT_EQ(g_order, (std::vector<int>{1, 3, 2}));
}

// The increment would wrap to 0, which is skipped as a request id.
TEST_F(TimerTest, RequestIdAfterAllOnesIsOne)
{
    gstVELR.mm_uRequestID = 0xFFFFFFFFu;
    EXPECT_EQ(fnVELR_DriverRequestIDGet(), 1u);
}

TEST_F(TimerTest, ExpiryOrderHoldsAcrossClockWrap)
{
    g_fired = Fired();
    // The clock starts 31 ticks before the wrap. The 20 ms timer expires at 0xFFFFFFF5 and the 60
    // ms timer at 29, so comparing the plain values would put the later one first.
    kerndep_user_ticks_set(0xFFFFFFFFu - 30);
    fnGeneric_VELR_TimerIntervalCallback(60, Record, Inst(60), nullptr);
    fnGeneric_VELR_TimerIntervalCallback(20, Record, Inst(20), nullptr);
    kerndep_user_clock_advance_ms(70);
    ASSERT_EQ(g_fired.calls.size(), 2u);
    EXPECT_EQ(g_fired.calls[0].first, 20u);
    EXPECT_EQ(g_fired.calls[1].first, 60u);
}

}  // namespace
}  // namespace velr_test
