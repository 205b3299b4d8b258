// Test fixture of the driver runtime: a fresh kernel-services layer, history
// and driver memory region for every test, and a small stand-in for the
// router's request machinery used by callback allocations.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "driver_test.h"

extern "C" {
#include "dro_vak_pkt.h"
}

namespace drovak_test {

using varnel_test::Addr;

// Forgets the registration of a test's own static type descriptor.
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

class DroVakTest : public varnel_test::DriverTest {
  protected:
    static constexpr uint32_t kRegion = 1u << 20;
    static constexpr uint32_t kSecondary = 256u * 1024u;

    void SetUp() override { Start(kRegion, kSecondary, 0, 0); }
    void TearDown() override { Stop(); }

    void Start(uint32_t region, uint32_t secondary, uint32_t min, uint32_t quanta);
    void Stop();

    // The general history as one text (string records as they stand).
    static std::string History() { return varnel_test::HistoryBytes(); }
    static bool HistoryHas(const std::string &text) { return varnel_test::HistoryHas(text); }
    void HistoryClear() { DRO_VAK_HistoryClear(0, 0); }

    // Runs the consistency check (a failure would panic) and returns the status.
    dstMemoryStatus CheckedStatus() { return CheckedMemory(); }
};

}  // namespace drovak_test
