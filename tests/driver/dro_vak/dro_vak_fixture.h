// Test fixture of the driver runtime: a fresh kernel-services layer, history
// and driver memory region for every test, and a small stand-in for the
// router's request machinery used by callback allocations.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include "kerndep_hist.h"
#include "kerndep_user.h"
#include "dro_vak_pkt.h"
}

namespace drovak_test {

// Clears every process-wide record of the runtime and the registration of
// its static type descriptors.
inline void ResetType(OBJECT_TYPE *t)
{
    t->mm_pstObjectTypeInDriverMemory = nullptr;
    t->mm_pstObjectTypeMemoryPool = nullptr;
    t->mm_uObjectsCurrent = t->mm_uObjectsTotal = t->mm_uObjectsCurrentHWM = t->mm_uObjectsNotUsingMemory = 0;
}

struct FakeTimer {
    PFN_TIMER_INTERVAL_CALLBACK fn = nullptr;
    void *inst = nullptr;
    uint32_t lapse = 0;
    bool active = false;
};

// The stand-in router: request types and services for callback allocations.
struct FakeRouter {
    std::vector<FakeTimer> timers;
    int executed = 0;
};

FakeRouter &Router();
void InstallFakeRouter();
// Fires the timer of a registered callback allocation as the timer service would.
void FireTimer(size_t index);

class DroVakTest : public ::testing::Test {
  protected:
    static constexpr uint32_t kRegion = 1u << 20;
    static constexpr uint32_t kSecondary = 256u * 1024u;

    void SetUp() override { Start(kRegion, kSecondary, 0, 0); }
    void TearDown() override { Stop(); }

    void Start(uint32_t region, uint32_t secondary, uint32_t min, uint32_t quanta);
    void Stop();

    // The general history as one text (string records as they stand).
    std::string History();
    bool HistoryHas(const std::string &text) { return History().find(text) != std::string::npos; }
    void HistoryClear() { DRO_VAK_HistoryClear(0, 0); }

    // Runs the consistency check (a failure would panic) and returns the status.
    dstMemoryStatus CheckedStatus()
    {
        dstMemoryStatus st;
        EXPECT_EQ(DRO_VAK_MemStatus(&st), GDI_STS_OK);
        return st;
    }

    void *region_ = nullptr;
    bool started_ = false;
};

}  // namespace drovak_test
