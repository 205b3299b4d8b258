// Start and stop through the host service: pyrnhost runs as a child
// process, prints the start status, shows the board's tasks as its threads
// and stops on SIGTERM with none left.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the host program as a child process and judges it from outside, by its printed output, its
// thread names under /proc and its exit code. A test spawns a child, which yields a Host holding
// the pid, the read end of its stdout pipe and the text collected so far. Reading appends to that
// text and searches all of it, so a line that arrived during an earlier wait is still found.
// Waiting for the exit reaps the child and closes the pipe, so expected output must be read before
// it.
struct Host {
    pid_t pid = -1;
    int out = -1;
    std::string text;
};

Host spawn(const std::vector<std::string> &args)
{
    Host h;
    int fds[2];
    // On failure the pid stays -1, which the callers' ASSERT_GT catches.
    if (pipe(fds) != 0)
        return h;
    h.pid = fork();
    if (h.pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        setenv("PYRNVB_NO_RR", "1", 1);
        // The last argument 0 keeps a value already set in the environment, while the 1 above
        // replaces it.
        setenv("VARNEL_DEVICE", "/nonexistent/varnel", 0); // the board alone, no driver
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(PYRNHOST_PATH));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        // execv needs the closing null; the pointers before it borrow from args, which outlives
        // the call.
        argv.push_back(nullptr);
        execv(PYRNHOST_PATH, argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers copied from
        // the test process, and 127 differs from the codes 0, 1 and 2 the tests expect.
        _exit(127);
    }
    // While the parent held a write end, read would never report end of file after the child
    // exits.
    close(fds[1]);
    h.out = fds[0];
    fcntl(h.out, F_SETFL, O_NONBLOCK);
    return h;
}

// Reads the child's output until it holds want or timeoutMs passes.
bool read_until(Host &h, const std::string &want, int timeoutMs = 10000)
{
    // Each round counts as 10 ms even when poll returns early, so 10000 allows at most 1000
    // rounds.
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (h.text.find(want) != std::string::npos)
            return true;
        struct pollfd p = {h.out, POLLIN, 0};
        if (poll(&p, 1, 10) > 0) {
            char buf[512];
            ssize_t n = read(h.out, buf, sizeof buf);
            if (n > 0)
                h.text.append(buf, static_cast<size_t>(n));
            else if (n == 0)
                return h.text.find(want) != std::string::npos;
        }
    }
    return h.text.find(want) != std::string::npos;
}

// The exit code, or -1 after killing a child that did not end in time.
int wait_exit(Host &h, int timeoutMs = 15000)
{
    int status = 0;
    for (int waited = 0; waited < timeoutMs; waited++) {
        if (waitpid(h.pid, &status, WNOHANG) == h.pid) {
            read_until(h, "\x01", 0);
            close(h.out);
            // A child ended by a signal has no exit code and also gives -1.
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        struct timespec ts = {0, 1000000};
        nanosleep(&ts, nullptr);
    }
    kill(h.pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait ends and leaves no zombie.
    waitpid(h.pid, &status, 0);
    close(h.out);
    return -1;
}

// A multiset keeps repeated names, so a caller can tell one thread from two of the same name. It
// is empty if the process is gone.
std::multiset<std::string> threads_of(pid_t pid)
{
    std::multiset<std::string> names;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(dir + "/" + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        names.insert(name);
    }
    closedir(d);
    return names;
}

TEST(PyrnHost, ModuleOutOfRange)
{
    // The message prints the module in hexadecimal: 0x80 shows as 80, not 128.
    struct Case {
        const char *word;
        const char *line;
    } cases[] = {{"1", "status 1: Module 1 out of range.\n"},
                 {"0", "status 1: Module 0 out of range.\n"},
                 {"0x80", "status 1: Module 80 out of range.\n"}};
    for (const Case &c : cases) {
        Host h = spawn({"--module", c.word});
        ASSERT_GT(h.pid, 0);
        EXPECT_TRUE(read_until(h, c.line)) << h.text;
        EXPECT_EQ(wait_exit(h), 1) << c.word;
    }
}

TEST(PyrnHost, StartsShowsItsTasksAndStopsOnSigterm)
{
    const char *const tasks[] = {"TMR_", "HRTBT", "dmT", "dmT2", "FF", "tFax", "TDet", "TGN_", "VCM_"};
    struct Case {
        std::vector<std::string> args;
        int signal;
    } cases[] = {{{"--module", "0x105"}, SIGTERM},
                 {{"--module", "2", "--channels", "120"}, SIGTERM},
                 {{"--module", "127", "--verbose"}, SIGINT}};
    for (const Case &c : cases) {
        Host h = spawn(c.args);
        ASSERT_GT(h.pid, 0);
        // A 120-channel board under ThreadSanitizer on a busy machine takes
        // well over the default wait to start.
        if (!read_until(h, "status 0: root returns 0\n", 60000)) {
            // A board that did not start is not left running.
            ADD_FAILURE() << c.args[1] << ": " << h.text;
            kill(h.pid, SIGKILL);
            wait_exit(h);
            continue;
        }
        for (const char *t : tasks) {
            bool seen = false;
            for (int i = 0; i < 5000 && !seen; i++) {
                // Exactly one thread must bear the name; a duplicate fails like a missing one. Up
                // to 5000 looks, 1 ms apart, give a thread time to appear.
                seen = threads_of(h.pid).count(t) == 1;
                if (!seen) {
                    struct timespec ts = {0, 1000000};
                    nanosleep(&ts, nullptr);
                }
            }
            EXPECT_TRUE(seen) << t << " in " << c.args[1];
        }
        kill(h.pid, c.signal);
        EXPECT_TRUE(read_until(h, "stopped: 0 threads left\n")) << h.text;
        EXPECT_EQ(wait_exit(h), 0) << c.args[1];
    }
}

TEST(PyrnHost, BadArguments)
{
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"--module", "zz"}, {"--channels", "3"},
                                          {"--module", "5", "--library", "/nonexistent/libpyrnvb.so"}}) {
        Host h = spawn(args);
        ASSERT_GT(h.pid, 0);
        // Code 2 marks a refused command line or library, apart from the 1 for a module out of
        // range.
        EXPECT_EQ(wait_exit(h), 2);
    }
}

} // namespace
