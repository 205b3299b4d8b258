// The operating services: queues, events, semaphores, critical regions,
// times, and tasks held at the start gate.
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <thread>

#include "ods.h"
#include "oss.h"
#include "vbclock.h"
#include "vbtest_support.h"

namespace {

class Oss : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_EQ(ODS_Init(-50), 0);
        ASSERT_EQ(OSS_init(), 0);
        ASSERT_EQ(OSS_InitQueues(8), 0);
    }
    void SetUp() override { vbclock_manual_install(1000); }
    void TearDown() override
    {
        for (OSS_QueueId q : made_)
            OSS_DestroyQueue(q);
        vbclock_install(nullptr);
    }
    OSS_QueueId queue(int slots, int size)
    {
        OSS_QueueId q = 0;
        EXPECT_EQ(OSS_CreateQueue("q", slots, size, 0, &q), 0);
        made_.push_back(q);
        return q;
    }
    std::vector<OSS_QueueId> made_;
};

TEST_F(Oss, QueueEdgeCases)
{
    OSS_QueueId q = queue(5, ZQ_MSG_SIZE);
    EXPECT_EQ(q & OSS_QID_BIT, OSS_QID_BIT);
    unsigned char msg[200];
    memset(msg, 0x5A, sizeof msg);
    // Table of sends on a 5-slot queue of 106-byte slots.
    struct Send {
        int length;
        int want;
    } sends[] = {{10, 0}, {106, 0}, {107, OSS_TOOLONG}, {1, 0}, {2, 0}, {3, 0}, {4, OSS_BADQUEUE}};
    for (const Send &s : sends)
        EXPECT_EQ(OSS_SendMessage(q, msg, s.length, 0), s.want) << s.length;

    // The oldest first; the caller's length, at most the slot, is copied.
    unsigned char got[200];
    memset(got, 0, sizeof got);
    int len = 0;
    ASSERT_EQ(OSS_RecMessageNowait(q, got, 200, &len), 0);
    EXPECT_EQ(len, 106);
    EXPECT_EQ(got[9], 0x5A);
    EXPECT_EQ(got[10], 0); // the slot was zeroed at creation
    EXPECT_EQ(got[106], 0); // nothing past the slot
    EXPECT_EQ(OSS_SendMessage(q, msg, 4, 0), 0); // a receive freed a slot
    ASSERT_EQ(OSS_RecMessageNowait(q, got, 50, &len), 0);
    EXPECT_EQ(len, 50);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(OSS_RecMessageNowait(q, got, 106, &len), 0);
    EXPECT_EQ(OSS_RecMessageNowait(q, got, 106, &len), OSS_QEMPTY);
    EXPECT_EQ(vbclock_manual_ms(), 1000u); // no wait
}

TEST_F(Oss, QueueIdsOutsideTheTableOrUnused)
{
    OSS_QueueId q = queue(2, 12);
    OSS_QueueId unused = (q + 1) | OSS_QID_BIT;
    int len = 77;
    char buf[12];
    for (OSS_QueueId id : {unused, OSS_QID_BIT | 999u, 999u}) {
        EXPECT_EQ(OSS_SendMessage(id, buf, 4, 0), OSS_BADQUEUE);
        EXPECT_EQ(OSS_RecMessage(id, buf, 4, &len, 0), OSS_BADQUEUE);
        EXPECT_EQ(OSS_RecMessage(id, buf, 4, &len, -1), OSS_BADQUEUE);
    }
    EXPECT_EQ(len, 77);
    // The index is what counts; bit 31 is masked off.
    EXPECT_EQ(OSS_SendMessage(q & ~OSS_QID_BIT, buf, 4, 0), 0);
    EXPECT_EQ(OSS_DestroyQueue(q), 0);
    EXPECT_EQ(OSS_SendMessage(q, buf, 4, 0), OSS_BADQUEUE);
    EXPECT_EQ(OSS_DestroyQueue(q), 0);
}

// True once the thread tid of this process sleeps in the kernel (state S),
// polled every millisecond for at most a second.
bool sleeps(pid_t tid)
{
    for (int ms = 0; ms < 1000; ms++) {
        std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        size_t at = stat.rfind(')');
        if (at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'S')
            return true;
        usleep(1000);
    }
    return false;
}

// A task waits on a queue without limit and another task destroys the
// queue: the waiter wakes with BADQUEUE (it touches neither a freed slot
// list nor a destroyed lock), and the next queue made on that control block
// starts empty.
TEST_F(Oss, DestroyingAQueueWakesItsWaiterWithBadQueue)
{
    OSS_QueueId q = 0;
    ASSERT_EQ(OSS_CreateQueue("q", 2, 12, 0, &q), 0);
    std::atomic<pid_t> tid{0};
    std::atomic<int> rc{1};
    std::thread waiter([&] {
        tid = pid_t(syscall(SYS_gettid));
        char buf[12];
        int len = 0;
        rc = OSS_RecMessage(q, buf, sizeof buf, &len, 0);
    });
    while (tid.load() == 0)
        std::this_thread::yield();
    EXPECT_TRUE(sleeps(tid.load()));
    EXPECT_EQ(OSS_DestroyQueue(q), 0);
    waiter.join();
    EXPECT_EQ(rc.load(), OSS_BADQUEUE);
    EXPECT_EQ(OSS_SendMessage(q, "x", 1, 0), OSS_BADQUEUE);
    OSS_QueueId again = queue(2, 12);
    EXPECT_EQ(again, q) << "the same control block";
    char buf[12];
    int len = 0;
    EXPECT_EQ(OSS_RecMessage(again, buf, sizeof buf, &len, -1), OSS_QEMPTY);
}

TEST_F(Oss, TimedReceivePollsEvery50ms)
{
    OSS_QueueId q = queue(2, 12);
    char buf[12];
    int len = 0;
    struct Case {
        int timeout;
        uint64_t elapsed;
    } cases[] = {{120, 150}, {50, 50}, {1, 50}, {100, 100}};
    for (const Case &c : cases) {
        uint64_t t0 = vbclock_manual_ms();
        EXPECT_EQ(OSS_RecMessage(q, buf, 12, &len, c.timeout), OSS_TIMEOUT) << c.timeout;
        EXPECT_EQ(vbclock_manual_ms() - t0, c.elapsed) << c.timeout;
    }
    ASSERT_EQ(OSS_SendMessage(q, "hi", 3, 0), 0);
    uint64_t t0 = vbclock_manual_ms();
    EXPECT_EQ(OSS_RecMessage(q, buf, 12, &len, 120), 0);
    EXPECT_EQ(vbclock_manual_ms(), t0);
    EXPECT_STREQ(buf, "hi");
}

TEST_F(Oss, BlockingReceiveWakesOnSend)
{
    OSS_QueueId q = queue(2, 12);
    std::thread sender([q] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        OSS_SendMessage(q, "x", 2, 0);
    });
    char buf[12];
    int len = 0;
    EXPECT_EQ(OSS_RecMessage(q, buf, 12, &len, 0), 0);
    EXPECT_STREQ(buf, "x");
    sender.join();
}

TEST_F(Oss, EventEdgeCases)
{
    OSS_Event e = nullptr;
    ASSERT_EQ(OSS_CreateEvent(&e, 0, 0x0F), 0);
    uint32_t bits = 99;
    // Bits outside the enable mask are never set.
    EXPECT_EQ(OSS_SendEvent(e, 0x30), 0);
    EXPECT_EQ(OSS_RecEvent(e, 0, -1, &bits), OSS_TIMEOUT);
    EXPECT_EQ(bits, 0u);
    // Two sends before one receive deliver the union once.
    OSS_SendEvent(e, 0x1);
    OSS_SendEvent(e, 0x4 | 0x10);
    EXPECT_EQ(OSS_RecEvent(e, 0, -1, &bits), 0);
    EXPECT_EQ(bits, 0x5u);
    EXPECT_EQ(OSS_RecEvent(e, 0, -1, &bits), OSS_TIMEOUT);
    // Pending bits come at once with any timeout.
    for (int timeout : {0, 100}) {
        OSS_SendEvent(e, 0x2);
        uint64_t t0 = vbclock_manual_ms();
        EXPECT_EQ(OSS_RecEvent(e, 0, timeout, &bits), 0);
        EXPECT_EQ(bits, 0x2u);
        EXPECT_EQ(vbclock_manual_ms(), t0);
    }
    // A timed wait ends when its time has passed on the board clock. The
    // clock moves on until the wait is over: a single step taken before
    // the wait began would only move its deadline, and it would wait for
    // ever on a clock nobody moves.
    std::atomic<bool> ended{false};
    std::thread mover([&ended] {
        while (!ended.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            vbclock_manual_advance(100);
        }
    });
    bits = 99;
    const uint64_t waited_from = vbclock_manual_ms();
    EXPECT_EQ(OSS_RecEvent(e, 0, 100, &bits), OSS_TIMEOUT);
    EXPECT_GE(vbclock_manual_ms() - waited_from, 100u);
    ended = true;
    EXPECT_EQ(bits, 0u);
    mover.join();
    // A wake-up without bits: the bits sent were all masked off. The sender
    // goes on until the wait is over, as a send before the wait began
    // wakes nobody.
    std::atomic<bool> over{false};
    std::thread masked([e, &over] {
        while (!over.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            OSS_SendEvent(e, 0x100);
        }
    });
    EXPECT_EQ(OSS_RecEvent(e, 0, 0, &bits), OSS_TIMEOUT);
    over = true;
    masked.join();
    EXPECT_EQ(OSS_DestroyEvent(&e), 0);
    EXPECT_EQ(e, nullptr);
}

// A condition on the board clock, its mutex, and a deadline 100 ms ahead.
struct ManualWait {
    pthread_cond_t cond;
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    struct timespec deadline;
    ManualWait()
    {
        EXPECT_EQ(vbclock_condinit(&cond), 0);
        vbclock_now(&deadline);
        vbclock_add_ms(&deadline, 100);
    }
    ~ManualWait() { pthread_cond_destroy(&cond); }
    int wait() { return vbclock_ops()->cond_wait_until(&cond, &mutex, &deadline); }
};

// A signal that meets the manual clock's slice of real time timing out is
// not seen by the waiter, so the wait comes back as a wake-up and the caller
// checks its condition again: a board task whose wake-up was lost that way
// would otherwise sleep until its deadline on a clock no one moves.
TEST_F(Oss, ManualConditionWaitComesBackWithoutASignal)
{
    ManualWait w;
    std::atomic<int> rc{-1};
    std::thread waiter([&] {
        pthread_mutex_lock(&w.mutex);
        rc = w.wait();
        pthread_mutex_unlock(&w.mutex);
    });
    const bool back = vbtest::WaitFor([&] { return rc.load() != -1; }, 2000);
    if (!back)
        vbclock_manual_advance(100); // let the waiter go
    waiter.join();
    EXPECT_TRUE(back) << "the wait held on without a signal";
    EXPECT_EQ(rc.load(), back ? 0 : ETIMEDOUT);
    vbclock_manual_advance(100);
    pthread_mutex_lock(&w.mutex);
    EXPECT_EQ(w.wait(), ETIMEDOUT);
    pthread_mutex_unlock(&w.mutex);
}

// A test that moves the manual clock waits for the board to be idle first;
// a waiter whose deadline the clock has passed still sleeps out its slice of
// real time, and must count as work to come until it has woken.
TEST_F(Oss, AManualWaitWhoseDeadlinePassedIsDueUntilItWakes)
{
    ManualWait w;
    std::atomic<bool> waiting{false};
    std::atomic<int> rc{-1};
    std::thread waiter([&] {
        pthread_mutex_lock(&w.mutex);
        waiting = true;
        int r;
        while ((r = w.wait()) == 0) {
        }
        rc = r;
        pthread_mutex_unlock(&w.mutex);
    });
    ASSERT_TRUE(vbtest::WaitFor([&] { return waiting.load(); }, 2000));
    // The waiter holds the mutex but inside the wait: holding it here keeps
    // the waiter in there.
    pthread_mutex_lock(&w.mutex);
    EXPECT_EQ(vbclock_manual_waits_due(), 0);
    vbclock_manual_advance(100);
    EXPECT_EQ(vbclock_manual_waits_due(), 1);
    pthread_mutex_unlock(&w.mutex);
    waiter.join();
    EXPECT_EQ(rc.load(), ETIMEDOUT);
    EXPECT_EQ(vbclock_manual_waits_due(), 0);
}

TEST_F(Oss, SemaphoresAndRegions)
{
    OSS_Sem s = nullptr;
    ASSERT_EQ(OSS_CreateSem("s", 1, &s), 0);
    EXPECT_EQ(OSS_TakeSem(s, -1), 0);
    EXPECT_EQ(OSS_TakeSem(s, -1), OSS_TIMEOUT);
    uint64_t t0 = vbclock_manual_ms();
    EXPECT_EQ(OSS_TakeSem(s, 250), OSS_TIMEOUT);
    EXPECT_EQ(vbclock_manual_ms() - t0, 300u); // three 100 ms sleeps
    OSS_GiveSem(s);
    EXPECT_EQ(OSS_TakeSem(s, 0), 0);
    OSS_DestroySem(s);

    OSS_CritRegion r = 0;
    ASSERT_EQ(OSS_CreateCriticalRegion(&r), 0);
    EXPECT_EQ(OSS_EnterCriticalRegion(&r), 0);
    EXPECT_EQ(OSS_EnterCriticalRegion(&r), 0); // nestable by its owner
    std::atomic<bool> entered{false};
    std::thread other([&] {
        OSS_EnterCriticalRegion(&r);
        entered = true;
        OSS_LeaveCriticalRegion(&r);
    });
    EXPECT_EQ(OSS_LeaveCriticalRegion(&r), 0);
    EXPECT_FALSE(entered.load());
    EXPECT_EQ(OSS_LeaveCriticalRegion(&r), 0);
    other.join();
    EXPECT_TRUE(entered.load());
    EXPECT_EQ(OSS_DeleteCriticalRegion(&r), 0);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(OSS_DeleteCriticalRegion(&r), OSS_FAIL);
}

TEST_F(Oss, ElapsedTimesWrap)
{
    EXPECT_EQ(OSS_ElapsedMilli(0xFFFFFF00u, 0x00000100u), 0u); // 512 us
    EXPECT_EQ(OSS_ElapsedMilli(0, 1999), 1u);
    EXPECT_EQ(OSS_ElapsedMicro(0xFFFFFF00u, 0x00000100u), 0x200u);
    EXPECT_EQ(OSS_ElapsedSecs(0xFFF0BDC0u, 0x000F4240u + 0x000F4240u), 3u); // 1 s before the wrap, 2 s after
    EXPECT_EQ(OSS_TimeInTicks(37), 37u);
}

TEST_F(Oss, ClockReadsWrapAt32Bits)
{
    vbclock_manual_install(0xFFFFFFFFull - 4); // ms
    uint32_t a = OSS_TimeInMsec();
    EXPECT_EQ(a, 0xFFFFFFFBu);
    OSS_Sleep(10);
    uint32_t b = OSS_TimeInMsec();
    EXPECT_EQ(b, 5u);
    EXPECT_EQ(b - a, 10u);
    uint32_t u0 = OSS_TimeInMicroSec();
    vbclock_manual_advance(3);
    EXPECT_EQ(OSS_ElapsedMilli(u0, OSS_TimeStamp()), 3u);
    int y, mo, d, h, mi, s, ms;
    EXPECT_EQ(OSS_TimeGet(&y, &mo, &d, &h, &mi, &s, &ms), 0);
    EXPECT_GE(y, 70); // counted from 1900
    EXPECT_LE(mo, 11); // counted from 0
    uint32_t date = 0, time = 0;
    OSS_TimeGet2(&date, &time, &ms);
    EXPECT_EQ(date >> 16, static_cast<uint32_t>(y));
}

std::atomic<int> g_ran{0};
void count_task(void *arg) { g_ran += static_cast<int>(reinterpret_cast<intptr_t>(arg)); }

TEST(OssTasks, HeldAtTheGateUntilTheStart)
{
    vbtest::ChildResult r = vbtest::RunInChild([] {
        ASSERT_EQ(ODS_Init(-50), 0);
        OSS_TaskId a, b, c;
        ASSERT_EQ(OSS_CreateTask("gateA", 100, 4096, 0, count_task, reinterpret_cast<void *>(1), &a), 0);
        ASSERT_EQ(OSS_CreateTask("gateB", 100, 4096, 0, count_task, reinterpret_cast<void *>(10), &b), 0);
        EXPECT_FALSE(vbtest::WaitFor([] { return g_ran.load() != 0; }, 30));
        EXPECT_EQ(vbtest::ThreadNames().count("gateA"), 1u);
        ASSERT_EQ(OSS_StartTasks(), 0);
        EXPECT_TRUE(vbtest::WaitFor([] { return g_ran.load() == 11; }));
        // Created after the start: runs at once, and is not in the table.
        ASSERT_EQ(OSS_CreateTask("late", 100, 4096, 0, count_task, reinterpret_cast<void *>(100), &c), 0);
        EXPECT_TRUE(vbtest::WaitFor([] { return g_ran.load() == 111; }));
        EXPECT_EQ(OSS_DestroyTask(c), OSS_BADTASK);
        OSS_JoinTask(c);
        OSS_JoinTaskAll();
        // A joined thread leaves the task list once the kernel has reaped it.
        EXPECT_TRUE(vbtest::WaitFor([] { return vbtest::ThreadCount() == 1; }, 2000)) << vbtest::ThreadCount();
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

void wait_queue_task(void *arg)
{
    OSS_QueueId q = static_cast<OSS_QueueId>(reinterpret_cast<uintptr_t>(arg));
    for (;;) {
        ZQ_MSG m;
        int len;
        if (OSS_RecMessage(q, &m, sizeof m, &len, 0) == 0 && m.source == ZQ_SRC_TASK_STOP)
            return;
    }
}

void spin_forever(void *) {
    for (;;)
        pthread_testcancel();
}

TEST(OssTasks, StopReachesEachTasksOwnQueue)
{
    vbtest::ChildResult r = vbtest::RunInChild([] {
        ASSERT_EQ(ODS_Init(-50), 0);
        ASSERT_EQ(OSS_InitQueues(4), 0);
        OSS_QueueId q1, q2;
        ASSERT_EQ(OSS_CreateQueue("q1", 4, ZQ_MSG_SIZE, 0, &q1), 0);
        ASSERT_EQ(OSS_CreateQueue("q2", 4, ZQ_MSG_SIZE, 0, &q2), 0);
        OSS_TaskId t1, t2, t3;
        ASSERT_EQ(OSS_CreateTaskQ("wq1", 100, 4096, q1, wait_queue_task, reinterpret_cast<void *>(uintptr_t(q1)), &t1), 0);
        ASSERT_EQ(OSS_CreateTaskQ("wq2", 100, 4096, q2, wait_queue_task, reinterpret_cast<void *>(uintptr_t(q2)), &t2), 0);
        OSS_StartTasks();
        EXPECT_EQ(OSS_DestroyTask(t1), 0);
        ASSERT_TRUE(vbtest::WaitFor([] { return vbtest::ThreadNames().count("wq1") == 0; }));
        EXPECT_EQ(vbtest::ThreadNames().count("wq2"), 1u);
        OSS_DestroyAllTasks();
        OSS_JoinTaskAll();
        // A joined thread leaves the task list once the kernel has reaped it.
        EXPECT_TRUE(vbtest::WaitFor([] { return vbtest::ThreadCount() == 1; }, 2000)) << vbtest::ThreadCount();
        (void)t3;
    });
    EXPECT_EQ(r.code, 0) << r.err;
}

TEST(OssTasks, TaskThatIgnoresTheStopIsCancelledAfterThreeSeconds)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reports the stack of a cancelled thread as it unwinds";
#endif
    vbtest::ChildResult r = vbtest::RunInChild([] {
        ASSERT_EQ(ODS_Init(-50), 0);
        OSS_TaskId t;
        ASSERT_EQ(OSS_CreateTask("spin", 100, 4096, 0, spin_forever, nullptr, &t), 0);
        OSS_StartTasks();
        OSS_DestroyAllTasks();
        OSS_JoinTaskAll();
        // A joined thread leaves the task list once the kernel has reaped it.
        EXPECT_TRUE(vbtest::WaitFor([] { return vbtest::ThreadCount() == 1; }, 2000)) << vbtest::ThreadCount();
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("task spin still running, cancelled"), std::string::npos) << r.err;
}

TEST(OssTasks, TableOfThirty)
{
    vbtest::ChildResult r = vbtest::RunInChild([] {
        ASSERT_EQ(ODS_Init(-50), 0);
        g_ran = 0;
        OSS_TaskId ids[31];
        for (int i = 0; i < 31; i++)
            ASSERT_EQ(OSS_CreateTask("many", 100, 4096, 0, count_task, reinterpret_cast<void *>(1), &ids[i]), 0);
        OSS_StartTasks();
        EXPECT_TRUE(vbtest::WaitFor([] { return g_ran.load() == 31; })); // the 31st runs too
        OSS_JoinTask(ids[30]);
        OSS_JoinTaskAll();
        // A joined thread leaves the task list once the kernel has reaped it.
        EXPECT_TRUE(vbtest::WaitFor([] { return vbtest::ThreadCount() == 1; }, 2000)) << vbtest::ThreadCount();
    });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("toStart array too small"), std::string::npos);
}

} // namespace
