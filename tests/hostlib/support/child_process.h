// A program a test starts as a child process and reads: its standard output
// through a pipe, its standard error into a file or thrown away; ended by
// SIGTERM with its exit status, or killed. Needs nothing of the host
// library, so any test can link it (pyrn_child_process). Every wait is
// bounded.
#ifndef PYRN_TESTS_CHILD_PROCESS_H
#define PYRN_TESTS_CHILD_PROCESS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace pyrn::testing {

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess() { end(); }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // Runs argv[0] with the arguments; VARNEL_DEVICE is set to device
    // when it is not empty. Its standard error goes to the file errors
    // names (written anew), to /dev/null when that is empty. False when it
    // could not be started.
    bool start(const std::vector<std::string> &argv, const std::string &device, const std::string &errors = "");
    // Reads the output until it holds want, at most timeout_ms (less when
    // the program closes its output first).
    bool read_until(const std::string &want, int timeout_ms);
    // SIGTERM, and the exit status within timeout_ms: the code of a normal
    // end, 128 + the signal of an end by a signal; -1 when it was not
    // running or did not end in time (then it is killed). The output it
    // wrote before its end is read.
    int terminate(int timeout_ms);
    // SIGTERM, then SIGKILL after 5 s; waits for the end.
    void end() { (void)terminate(5000); }
    // SIGKILL at once; waits for the end.
    void kill_now();

    pid_t pid() const { return pid_; }
    const std::string &text() const { return text_; }
    // What the program wrote on its standard error ("" when it went to
    // /dev/null).
    std::string errors() const;

private:
    void drain();

    pid_t pid_ = -1;
    int out_ = -1;
    std::string text_, errors_;
};

} // namespace pyrn::testing

#endif
