/*
 * Wraps the rig's start, stop and memory check in GoogleTest assertions, so a failure reports the
 * step or address involved. StartRouter must run before Packet, because Packet allocates from the
 * pool that StartRouter caches.
 */
#include "driver_test.h"

namespace varnel_test {

void DriverTest::StartDriver(const DriverOptions &o)
{
    ASSERT_EQ(rig_.Start(o), GDI_STS_OK) << "driver bring-up failed at " << rig_.FailedStep();
}

void DriverTest::StopDriver()
{
    EXPECT_EQ(rig_.Stop(), GDI_STS_OK) << "a termination failed";
}

dstMemoryStatus DriverTest::CheckedMemory()
{
    dstMemoryStatus st;
    EXPECT_EQ(DRO_VAK_MemStatus(&st), GDI_STS_OK);
    return st;
}

DriverOptions RouterTest::RouterOptions()
{
    DriverOptions o;
    o.machine = kMachine;
    o.regionBytes = kRegion;
    o.pool.max = 2000000;
    return o;
}

void RouterTest::StartRouter(const DriverOptions &o)
{
    // A failed ASSERT leaves only StartDriver, so the next line still runs; check
    // HasFatalFailure() before relying on pool_.
    StartDriver(o);
    pool_ = Pool();
}

dstSession *RouterTest::Session(TOVKANOR_ADDRESS a, PFN_SESSION_CALLBACK onAvail, void *inst)
{
    dstSession *s = nullptr;
    EXPECT_EQ(DatagramSession(&s, a, onAvail, inst), GDI_STS_OK) << AddrText(a);
    return s;
}

GDI_MESSAGE *RouterTest::Packet(TOVKANOR_ADDRESS dest, TOVKANOR_ADDRESS reply, bool high, uint32_t payload,
                                uint8_t tag)
{
    GDI_MESSAGE *m = DataPacket(pool_, dest, reply, high, payload, tag);
    EXPECT_NE(m, nullptr) << "packet allocation";
    return m;
}

}  // namespace varnel_test
