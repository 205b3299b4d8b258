// Fixture of the start-up tests: the manual clock, console capture, a
// configuration with the load's initial values, and the driver stopped and
// the driver's own component table back in place after every test.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include "ubrent.h"
#include "kerndep_hist.h"
#include "kerndep_user.h"
#include "merosk_start.h"
#include "velr.h"
}

namespace startup_test {

// A thread joined when it goes out of scope.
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

class StartupTest : public ::testing::Test {
public:
    // The driver history's bytes (texts are NUL-terminated inside).
    static std::string History()
    {
        const uint8_t *ring = nullptr;
        uint32_t start = 0, end = 0;
        GDI_SYS_LockAll();
        uint32_t size = DRO_VAK_HistoryBufGet(&ring, 0, 0, &start, &end);
        std::string out;
        if (size) {
            std::vector<uint8_t> buf(size);
            uint32_t n = DRO_VAK_HistoryRingCopy(ring, size, start, end, buf.data());
            out.assign(reinterpret_cast<const char *>(buf.data()), n);
        }
        GDI_SYS_UnlockAll();
        return out;
    }

protected:
    static constexpr varnel_core_options kNoPause{0, 0};

    void SetUp() override
    {
        ASSERT_EQ(kerndep_user_hz_set(1000), GDI_STS_OK);
        kerndep_user_clock_manual();
        kerndep_user_ticks_set(1000);
        kerndep_user_console_set(&StartupTest::Console, this);
        GDI_SYS_INT_ConfigDefaultsSet(&cfg_);
        cfg_.tovk_history_enable = 1;
        cfg_.tovk_history_size = 256 * 1024;
    }
    void TearDown() override
    {
        varnel_core_stop();
        GDI_SYS_INT_ComponentTableSet(nullptr, 0);
        GDI_SYS_INT_RetryHandlersSet(nullptr, nullptr);
        kerndep_user_console_set(nullptr, nullptr);
        kerndep_user_clock_real();
    }
    GDI_STS Start(const varnel_core_options *o = &kNoPause) { return varnel_core_start(&cfg_, o); }
    std::string ConsoleText()
    {
        std::lock_guard<std::mutex> g(mtx_);
        return console_;
    }
    bool ConsoleHas(const std::string &s) { return ConsoleText().find(s) != std::string::npos; }
    static bool HistoryHas(const std::string &s) { return History().find(s) != std::string::npos; }

    tovk_config_info_t cfg_{};

private:
    static void Console(int, const char *text, void *ctx)
    {
        auto *self = static_cast<StartupTest *>(ctx);
        std::lock_guard<std::mutex> g(self->mtx_);
        self->console_ += text;
    }
    std::mutex mtx_;
    std::string console_;
};

}  // namespace startup_test
