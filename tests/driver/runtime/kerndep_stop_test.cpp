// Stopping the layer while other threads are still inside it: a test's
// clock thread advancing the manual clock, a host thread waiting for a
// sleeper. A driver start that fails stops the layer at any moment, so
// kerndep_term must neither leave them waiting for ever nor free what they
// wait on. A faulty layer hangs here rather than failing, so each case runs
// in a child process with an alarm: a hang ends the child and fails the
// test instead of blocking the run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

extern "C" {
#include "kerndep.h"
#include "kerndep_user.h"
}

namespace {

constexpr int kSkipped = 77;
// A hang is told from slowness by the alarm alone. Under ThreadSanitizer on
// a loaded two-processor machine the busy threads of the restart case take
// twenty times their usual second, so the alarm allows for it there.
#if defined(__SANITIZE_THREAD__)
constexpr unsigned kChildSeconds = 240;
#else
constexpr unsigned kChildSeconds = 20;
#endif

// Runs `body` in a child process that the alarm ends after kChildSeconds;
// the body's return value is the child's exit code (0 passed).
void RunInChild(const std::function<int()> &body)
{
    std::fflush(nullptr);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(kChildSeconds);
        _exit(body());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status)) {
        FAIL() << "the child hung (signal " << WTERMSIG(status) << ")";
    }
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kSkipped)
        GTEST_SKIP() << "no /proc/self/task state to see a thread blocked";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed check in the child";
}

// The scheduler state letter of one thread of this process ('S' sleeping
// in the kernel, 'R' running), or 0 when it cannot be read.
char ThreadState(pid_t tid)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/self/task/%d/stat", static_cast<int>(tid));
    FILE *f = std::fopen(path, "r");
    if (f == nullptr)
        return 0;
    char line[512] = {};
    size_t n = std::fread(line, 1, sizeof(line) - 1, f);
    std::fclose(f);
    line[n] = 0;
    // "tid (comm) S ...": the name may hold spaces and parentheses.
    const char *close = std::strrchr(line, ')');
    return close != nullptr && close[1] == ' ' ? close[2] : 0;
}

void Pause() { std::this_thread::sleep_for(std::chrono::microseconds(100)); }

// A poll-timer callback that holds the timer thread until released.
struct HeldTimer {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<int> runs{0};
};

void HoldTimerThread(void *ctx)
{
    auto *held = static_cast<HeldTimer *>(ctx);
    held->runs++;
    held->entered = true;
    while (!held->release.load())
        Pause();
}

void CountRun(void *ctx) { static_cast<HeldTimer *>(ctx)->runs++; }

int StartManual()
{
    if (kerndep_user_hz_set(1000) != GDI_STS_OK)
        return 1;
    kerndep_user_clock_manual();
    kerndep_user_ticks_set(1000);
    return kerndep_init() == GDI_STS_OK ? 0 : 1;
}

// The advance that made a timer due waits for the timer thread to catch
// up; the stop arrives while the timer thread is still in that timer's
// callback, so the thread leaves without catching up. The advance must
// return, the stop must finish, and the layer must start and run timers
// again afterwards.
TEST(KerndepStop, StopWhileAnAdvanceWaitsForTheTimerThreadLetsBothReturn)
{
    RunInChild([]() -> int {
        if (StartManual() != 0)
            return 1;
        HeldTimer held;
        kerndep_setup_intr_timer(kerndep_jiffies() + 1, HoldTimerThread, &held);
        std::atomic<bool> advanced{false};
        std::thread clock([&] {
            kerndep_user_clock_advance_ms(1);
            advanced = true;
        });
        while (!held.entered.load())
            Pause();

        std::atomic<pid_t> stopper_tid{0};
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            stopper_tid = static_cast<pid_t>(syscall(SYS_gettid));
            kerndep_term();
            stopped = true;
        });
        while (stopper_tid.load() == 0)
            Pause();
        // The stopper's only wait is for the timer thread to leave, and it
        // has told it to leave before waiting: once it sleeps in the kernel
        // the timer thread will stop rather than catch up.
        for (;;) {
            char state = ThreadState(stopper_tid.load());
            if (state == 0)
                return kSkipped;   // the threads stay held; _exit ends them
            if (state == 'S' || state == 'D')
                break;
            Pause();
        }
        if (advanced.load() || stopped.load())
            return 2;   // both must still wait for the held callback
        held.release = true;
        clock.join();
        stopper.join();

        // Stopped: an advance returns at once.
        kerndep_user_clock_advance_ms(5);

        // Started again, the timers run on the advance as before.
        if (kerndep_init() != GDI_STS_OK)
            return 3;
        HeldTimer counted;
        kerndep_setup_intr_timer(kerndep_jiffies() + 2, CountRun, &counted);
        kerndep_user_clock_advance_ms(1);
        if (counted.runs.load() != 0)
            return 4;
        kerndep_user_clock_advance_ms(1);
        if (counted.runs.load() != 1)
            return 5;
        kerndep_term();
        return held.runs.load() == 1 ? 0 : 6;
    });
}

// A test's clock thread advancing without pause while the layer stops and
// starts again and again (a rig whose driver start keeps failing), and a
// host thread waiting for a sleeper that never comes: neither hangs, the
// stops and starts all finish, and the sanitizer trees see nothing freed
// or remade under a waiter.
TEST(KerndepStop, ClockAndWaitingThreadsRunningThroughStopsAndStartsNeverHang)
{
    RunInChild([]() -> int {
        constexpr int kRestarts = 50;
        if (StartManual() != 0)
            return 1;
        GDI_SLEEP_HANDLE handle = nullptr;
        if (GDI_SYS_SleepHandleGet(&handle) != GDI_STS_OK)
            return 2;
        std::atomic<GDI_SLEEP_HANDLE> target{handle};
        std::atomic<bool> done{false};
        std::atomic<long> advances{0};
        HeldTimer counted;
        std::thread clock([&] {
            while (!done.load()) {
                kerndep_user_clock_advance_ms(1);
                advances++;
                std::this_thread::yield();
            }
        });
        std::thread watcher([&] {
            while (!done.load())
                kerndep_user_wait_asleep(target.load(), 1);
        });
        int failed_starts = 0;
        // At least kRestarts stops, and on until the clock thread has
        // advanced as often, so that advances fall across the stops.
        for (int i = 0; i < kRestarts || advances.load() < kRestarts; i++) {
            kerndep_setup_intr_timer(kerndep_jiffies() + 1, CountRun, &counted);
            kerndep_term();
            if (kerndep_init() != GDI_STS_OK)
                failed_starts++;
            GDI_SLEEP_HANDLE h = nullptr;
            if (GDI_SYS_SleepHandleGet(&h) == GDI_STS_OK)
                target = h;
        }
        done = true;
        clock.join();
        watcher.join();
        kerndep_term();
        kerndep_user_clock_real();
        return failed_starts == 0 ? 0 : 3;
    });
}

}  // namespace
