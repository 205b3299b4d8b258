// Fixture of the router tests: a fresh kernel-services layer with a manual
// clock, history, driver memory region, runtime and router for every test,
// a buffer pool and helpers that form board packets.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "driver_test.h"
#include "vmodule_peer.h"

namespace velr_test {

using varnel_test::Addr;
using varnel_test::JoiningThread;
using varnel_test::Same;

class VelrTest : public varnel_test::RouterTest {
protected:
    void SetUp() override;
    // Configuration set before the driver memory is obtained.
    virtual void Configure() {}
    // Size of the first driver memory region.
    virtual uint32_t RegionBytes() { return kRegion; }
    // The driver's own history ring as bytes (texts appear in it as written).
    static std::string History() { return varnel_test::HistoryBytes(); }
    // Puts the fixture's console sink back (after a test captured it).
    static void ConsoleDefault() { kerndep_user_console_set(varnel_test::ConsoleToStderr, nullptr); }

};

}  // namespace velr_test
