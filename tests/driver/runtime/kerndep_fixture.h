// Fixture for tests of the user-space kernel-services layer: a manual clock
// at a chosen tick value, the layer started and stopped around each test.
#pragma once

#include <gtest/gtest.h>

#include <thread>
#include <utility>

extern "C" {
#include "kerndep.h"
#include "kerndep_user.h"
}

class KerndepTest : public ::testing::Test {
protected:
    void StartLayer(uint32_t hz, uint32_t start_ticks)
    {
        ASSERT_EQ(kerndep_user_hz_set(hz), GDI_STS_OK);
        kerndep_user_clock_manual();
        kerndep_user_ticks_set(start_ticks);
        ASSERT_EQ(kerndep_init(), GDI_STS_OK);
        started_ = true;
    }
    void SetUp() override { StartLayer(1000, 1000); }
    void TearDown() override
    {
        if (started_) {
            kerndep_work_ops_set(nullptr);
            kerndep_term();
        }
        kerndep_user_clock_real();
    }
    // Restarts with another rate or tick start.
    void Restart(uint32_t hz, uint32_t start_ticks)
    {
        kerndep_term();
        started_ = false;
        StartLayer(hz, start_ticks);
    }

private:
    bool started_ = false;
};

// A thread that is joined when it goes out of scope, so that a failed
// assertion in the test body does not end the process.
class JoiningThread {
public:
    template <typename F>
    explicit JoiningThread(F &&f) : thread_(std::forward<F>(f)) {}
    ~JoiningThread() { join(); }
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }

private:
    std::thread thread_;
};
