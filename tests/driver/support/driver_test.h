// GoogleTest side of the driver bring-up: a fixture base that starts the
// rig with the options a test folder chooses and asserts on every step,
// and stops it (checking the terminations) after the test.
#pragma once

#include <gtest/gtest.h>

#include "driver_rig.h"

namespace varnel_test {

class DriverTest : public ::testing::Test {
protected:
    void TearDown() override { StopDriver(); }

    // Brings the driver up; a failing step is a fatal failure naming it
    // (check HasFatalFailure() before going on).
    void StartDriver(const DriverOptions &o);
    // Takes it down; a failing termination is a failure.
    void StopDriver();

    PBUFFER_POOL Pool() const { return rig_.Pool(); }
    static uint32_t MemInUse() { return gstUTL.mm_stMemoryPoolRoot.mm_uAllocCur; }
    // Runs the driver memory's consistency check (a failure would panic).
    static dstMemoryStatus CheckedMemory();

    DriverRig rig_;
};

// A fixture of router tests: the driver's test pool, sessions at exact
// addresses and DATA packets (each allocation and creation must succeed).
class RouterTest : public DriverTest {
public:
    // Pending receive requests of a session.
    static uint32_t PendingCount(dstSession *s) { return PendingReceives(s); }

protected:
    // The router tests' driver: an 8 MiB region, machine 0, the test pool.
    static constexpr uint32_t kRegion = 8u << 20;
    static constexpr uint8_t kMachine = 0;
    static DriverOptions RouterOptions();
    // Starts it and takes its pool.
    void StartRouter(const DriverOptions &o);

    // A session at an exact address (no callbacks unless given).
    dstSession *Session(TOVKANOR_ADDRESS a, PFN_SESSION_CALLBACK onAvail = nullptr, void *inst = nullptr);
    // A message holding a packet from reply to dest with `payload` data
    // bytes after the tag byte.
    GDI_MESSAGE *Packet(TOVKANOR_ADDRESS dest, TOVKANOR_ADDRESS reply, bool high = false, uint32_t payload = 0,
                        uint8_t tag = 0);
    // The tag byte (first data byte) of a received packet.
    static uint8_t Tag(GDI_MESSAGE *m) { return DataTag(m); }
    void CheckMemory() { CheckedMemory(); }

    PBUFFER_POOL pool_ = nullptr;
};

}  // namespace varnel_test
