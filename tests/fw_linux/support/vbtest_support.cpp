#include <cstring>
#include <cstdio>
#include "vbtest_support.h"
#include "media_svc.h"
#include <virtboard.h>

#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace vbtest {

namespace {

// The tests never ask for round-robin priorities: as root the request
// succeeds, and one spinning task would stall a small runner.
struct NoRoundRobin {
    NoRoundRobin() { setenv(OSS_NO_RR_ENV, "1", 0); }
} g_noRoundRobin;

// The tests read what the UDPTL transport's control routine was asked in
// the media call logs.
struct MediaLogOn {
    MediaLogOn() { MediaLog_SetRecording(1); }
} g_mediaLogOn;

void sleep_ms(int ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

std::string read_all(int fd)
{
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, off)) > 0; off += n)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

} // namespace

const char *const kNoDriver = "/nonexistent/varnel";

// Waits for a child to end, bounded; false when it had not ended in time.
// Sleeps on a descriptor of the child where the kernel has them (a test's
// child lives for seconds: polling it each millisecond cost a wake-up a
// millisecond beside the board's own).
static bool wait_child(pid_t pid, int *status, int timeoutMs)
{
    const int pfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pfd >= 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int rc;
        do {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p = {pfd, POLLIN, 0};
            rc = poll(&p, 1, left.count() > 0 ? int(left.count()) : 0);
        } while (rc < 0 && errno == EINTR);
        close(pfd);
        return rc > 0 && waitpid(pid, status, 0) == pid;
    }
    for (int waited = 0; waited < timeoutMs; waited++) {
        if (waitpid(pid, status, WNOHANG) == pid)
            return true;
        sleep_ms(1);
    }
    return waitpid(pid, status, WNOHANG) == pid;
}

ChildResult RunInChild(const std::function<void()> &body, int timeoutMs)
{
    ChildResult r;
    int errFd = memfd_create("child-stderr", 0);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        if (errFd >= 0)
            dup2(errFd, STDERR_FILENO);
        // A board of its own, without a driver: the host link finds no
        // device and waits for the stop. Tests of the host link name one.
        setenv("VARNEL_DEVICE", kNoDriver, 0);
        // The child inherits the test's results so far: only what fails in
        // the child is its failure (an earlier child's failure, recorded in
        // the parent, is not).
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        const ::testing::TestResult *result = info != nullptr ? info->result() : nullptr;
        const int before = result != nullptr ? result->total_part_count() : 0;
        body();
        fflush(stdout);
        fflush(stderr);
        bool failed = result == nullptr && ::testing::Test::HasFailure();
        for (int i = before; result != nullptr && i < result->total_part_count(); ++i)
            failed = failed || result->GetTestPartResult(i).failed();
        _exit(failed ? 1 : 0);
    }
    if (pid < 0) {
        r.err = "fork failed";
        return r;
    }
    int status = 0;
    if (!wait_child(pid, &status, timeoutMs)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        r.err = errFd >= 0 ? read_all(errFd) : std::string();
        close(errFd);
        ADD_FAILURE() << "child did not end within " << timeoutMs << " ms";
        return r;
    }
    r.exited = WIFEXITED(status);
    r.code = r.exited ? WEXITSTATUS(status) : -1;
    if (errFd >= 0) {
        r.err = read_all(errFd);
        close(errFd);
    }
    // The child leaves by _exit, which skips the exit code a thread
    // sanitizer gives a process that reported a race: its report is the
    // failure.
    if (r.err.find("WARNING: ThreadSanitizer:") != std::string::npos)
        ADD_FAILURE() << "ThreadSanitizer reported in the child:\n" << r.err;
    return r;
}

std::string CommandOutput(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

uint32_t StartVirtBoard(int channels)
{
    VirtBoardParams p;
    memset(&p, 0, sizeof p);
    p.moduleId = 5;
    p.channels = channels;
    VirtBoardStart(&p);
    return p.status;
}

bool WaitFor(const std::function<bool()> &pred, int timeoutMs)
{
    for (int i = 0; i <= timeoutMs; i++) {
        if (pred())
            return true;
        sleep_ms(1);
    }
    return pred();
}

bool WaitMessage(OSS_QueueId q, void *buf, int len, int *outLen, int timeoutMs)
{
    return WaitFor([&] { return OSS_RecMessageNowait(q, buf, len, outLen) == 0; }, timeoutMs);
}

std::multiset<std::string> ThreadNames()
{
    std::multiset<std::string> names;
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        names.insert(name);
    }
    closedir(d);
    return names;
}

// The main thread and the board's tasks, which all carry their task names.
// Threads that keep the main thread's name are the host API library's own
// (its trace client), which the host link brings into the process and
// which outlive the board by design.
int ThreadCount()
{
    char self[32] = "";
    FILE *f = fopen("/proc/self/comm", "r");
    if (f) {
        if (fgets(self, sizeof self, f))
            self[strcspn(self, "\n")] = '\0';
        fclose(f);
    }
    int n = 1;
    for (const std::string &name : ThreadNames())
        if (name != self)
            n++;
    return n;
}

std::string CaptureStderr(const std::function<void()> &body)
{
    int fd = memfd_create("stderr", 0);
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    body();
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::string out = read_all(fd);
    close(fd);
    return out;
}

} // namespace vbtest
