// Fixture of the router tests: a fresh kernel-services layer with a manual
// clock, history, driver memory region, runtime and router for every test,
// a buffer pool and helpers that form board packets.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include "kerndep_hist.h"
#include "kerndep_user.h"
#include "velr.h"
}

namespace velr_test {

inline TOVKANOR_ADDRESS Addr(uint8_t f, uint8_t c, uint8_t m, uint8_t mach)
{
    TOVKANOR_ADDRESS a;
    a.mm_bFacility = f;
    a.mm_bChannel = c;
    a.mm_bModule = m;
    a.mm_bMachine = mach;
    return a;
}

inline bool Same(const TOVKANOR_ADDRESS &a, const TOVKANOR_ADDRESS &b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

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

class VelrTest : public ::testing::Test {
public:
    // Pending receive requests of a session.
    static uint32_t PendingCount(dstSession *s);

protected:
    static constexpr uint32_t kRegion = 8u << 20;
    static constexpr uint8_t kMachine = 0;

    void SetUp() override;
    // Configuration set before the driver memory is obtained.
    virtual void Configure() {}
    // Size of the first driver memory region.
    virtual uint32_t RegionBytes() { return kRegion; }
    // The driver's own history ring as bytes (texts appear in it as written).
    static std::string History();
    // Puts the fixture's console sink back (after a test captured it).
    static void ConsoleDefault();
    void TearDown() override;

    // A session at an exact address (no callbacks unless given).
    dstSession *Session(TOVKANOR_ADDRESS a, PFN_SESSION_CALLBACK onAvail = nullptr, void *inst = nullptr);
    // A message holding a packet from reply to dest with uPayload data bytes.
    GDI_MESSAGE *Packet(TOVKANOR_ADDRESS dest, TOVKANOR_ADDRESS reply, bool high = false, uint32_t payload = 0,
                        uint8_t tag = 0);
    // The tag byte (first data byte) of a received packet.
    static uint8_t Tag(GDI_MESSAGE *m);
    uint32_t MemInUse() const { return gstUTL.mm_stMemoryPoolRoot.mm_uAllocCur; }
    void CheckMemory()
    {
        dstMemoryStatus st;
        EXPECT_EQ(DRO_VAK_MemStatus(&st), GDI_STS_OK);
    }

    PBUFFER_POOL pool_ = nullptr;
    void *region_ = nullptr;
    bool started_ = false;
};

}  // namespace velr_test
