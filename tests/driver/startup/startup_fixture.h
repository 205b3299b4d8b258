// Fixture of the start-up tests: the manual clock, console capture, a
// configuration with the load's initial values, and the driver stopped and
// the driver's own component table back in place after every test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "driver_rig.h"

extern "C" {
#include "merosk_start.h"
}

namespace startup_test {

using varnel_test::JoiningThread;

class StartupTest : public ::testing::Test {
public:
    // The driver history's bytes (texts are NUL-terminated inside).
    static std::string History() { return varnel_test::HistoryBytes(); }

protected:
    static constexpr varnel_core_options kNoPause{0, 0};

    void SetUp() override
    {
        ASSERT_EQ(varnel_test::ManualClockStart(1000, 1000), GDI_STS_OK);
        kerndep_user_console_set(varnel_test::ConsoleCapture::Sink, &console_);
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
    std::string ConsoleText() const { return console_.Text(); }
    bool ConsoleHas(const std::string &s) const { return console_.Has(s); }
    static bool HistoryHas(const std::string &s) { return varnel_test::HistoryHas(s); }

    tovk_config_info_t cfg_{};

private:
    varnel_test::ConsoleCapture console_;
};

}  // namespace startup_test
