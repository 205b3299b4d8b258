// Helpers of the virtual board's tests. A test that starts a board runs it
// in a forked child (one board per process); every wait is bounded in real
// time.
#ifndef VBTEST_SUPPORT_H
#define VBTEST_SUPPORT_H

#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include "oss.h"

namespace vbtest {

struct ChildResult {
    bool exited = false; // ended by itself (not killed at the time limit)
    int code = -1;       // exit code; 0 when no expectation failed in the child
    std::string err;     // what the child wrote to standard error
};

// The device path that names no driver; children get it unless VARNEL_DEVICE
// is set.
extern const char *const kNoDriver;

// Runs body in a forked child; its EXPECT failures are printed by the child
// and make its exit code 1. The child is killed after timeoutMs: two
// minutes by default, as a board started under a sanitizer on a loaded
// machine takes many times its usual second or two (the limit catches a
// hang, it does not time the body).
ChildResult RunInChild(const std::function<void()> &body, int timeoutMs = 120000);

// Starts the board (module 5) with this many channels; the start's status,
// 0 when it started.
uint32_t StartVirtBoard(int channels);

// Polls pred every millisecond of real time, at most timeoutMs.
bool WaitFor(const std::function<bool()> &pred, int timeoutMs = 5000);

// Receives one message without blocking on the board's clock; false when
// none came within timeoutMs of real time.
bool WaitMessage(OSS_QueueId q, void *buf, int len, int *outLen, int timeoutMs = 5000);

// The names of this process's threads.
std::multiset<std::string> ThreadNames();
int ThreadCount();

// What a shell command writes to its standard output; empty when it could
// not be run.
std::string CommandOutput(const std::string &cmd);

// Standard error of the calling process while a function runs.
std::string CaptureStderr(const std::function<void()> &body);

} // namespace vbtest

#endif
