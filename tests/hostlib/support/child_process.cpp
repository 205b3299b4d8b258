// A test's child process (child_process.h).
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace pyrn::testing {

// True means only that the fork worked. When execv fails, the child ends with code 127, which
// terminate() can then report.
bool ChildProcess::start(const std::vector<std::string> &argv, const std::string &device, const std::string &errors)
{
    // An object can be started again: the earlier child is ended and its pipe closed before pid_
    // and out_ are overwritten.
    end();
    int fds[2];
    if (argv.empty() || pipe(fds) != 0)
        return false;
    errors_ = errors;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(fds[1], STDOUT_FILENO);
        const int err = errors.empty() ? open("/dev/null", O_WRONLY)
                                       : open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0)
            dup2(err, STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        setenv("PYRNVB_NO_RR", "1", 1);
        if (!device.empty())
            setenv("VARNEL_DEVICE", device.c_str(), 1);
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // _exit skips the exit handlers and stdio buffers that the child copied from the test
        // process.
        _exit(127);
    }
    // The pipe reports end of file only when no write end is open, so with this copy left open
    // read_until() would never see the child close its output.
    close(fds[1]);
    if (pid_ < 0) {
        close(fds[0]);
        return false;
    }
    out_ = fds[0];
    // Without O_NONBLOCK, drain() would hang when a grandchild still holds the write end open.
    fcntl(out_, F_SETFL, O_NONBLOCK);
    text_.clear();
    return true;
}

bool ChildProcess::read_until(const std::string &want, int timeout_ms)
{
    // A deadline of the clock, not a count of polls: output that keeps
    // coming does not shorten the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (text_.find(want) == std::string::npos && out_ >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            break;
        pollfd p{out_, POLLIN, 0};
        // One poll lasts at most 50 ms, then the deadline is checked again; with 20 ms left it
        // waits 20.
        if (poll(&p, 1, left < 50 ? int(left) : 50) > 0) {
            char buf[1024];
            const ssize_t n = read(out_, buf, sizeof buf);
            if (n > 0)
                text_.append(buf, size_t(n));
            else if (n == 0)
                break;  // the program closed its output
        }
    }
    return text_.find(want) != std::string::npos;
}

int ChildProcess::terminate(int timeout_ms)
{
    if (pid_ <= 0) {
        kill_now();
        return -1;
    }
    kill(pid_, SIGTERM);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The order matters: the child is already reaped, so pid_ is cleared to keep
            // kill_now() from signalling it, and drain() runs before kill_now() closes the pipe.
            pid_ = -1;
            drain();
            kill_now();
            // An end by SIGTERM (15) gives 128 + 15 = 143.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_now();
    return -1;
}

void ChildProcess::kill_now()
{
    // The guard matters: kill() with pid -1 would signal every process the user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
    if (out_ >= 0)
        close(out_);
    out_ = -1;
}

void ChildProcess::drain()
{
    char buf[1024];
    ssize_t n;
    while (out_ >= 0 && (n = read(out_, buf, sizeof buf)) > 0)
        text_.append(buf, size_t(n));
}

std::string ChildProcess::errors() const
{
    if (errors_.empty())
        return "";
    std::ifstream in(errors_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace pyrn::testing
