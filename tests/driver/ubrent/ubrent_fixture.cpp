/*
 * Starts and stops the driver around a test and turns device requests into calls that return the
 * driver's answer. Start sets the options and caches the buffer pool that Board builds modules
 * with; Stop frees leftover sessions, shuts the driver down and drops the pool, so the other
 * helpers belong between the two. The request helpers check the ioctl's return value separately
 * from the status the driver writes into the record's err field.
 */
#include "ubrent_fixture.h"

namespace ubrent_test {

void UbrentTest::Start(uint32_t pktVersion)
{
    console_.Clear();
    varnel_test::DriverOptions o;
    o.console = varnel_test::ConsoleCapture::Sink;
    o.consoleCtx = &console_;
    o.history = {1, 256 * 1024, 8, 64, 0};
    o.types = varnel_test::TypeReset::kHostControl;
    o.pktVersion = pktVersion;
    o.machine = kMachine;
    o.regionBytes = kRegion;
    o.fcPollInterval = 250;
    o.discovery = true;
    o.postDiscovery = true;
    o.pool.max = 2000000;
    o.device = true;
    o.physBufSize = 32768;
    o.appOutBufSize = 10240;
    o.appInBufSize = 10240;
    StartDriver(o);
    pool_ = Pool();
}

void UbrentTest::Stop()
{
    // Sessions a test left open are freed while the runtime is still up; a record with a null
    // SessionHandle holds none and is skipped.
    if (rig_.RuntimeUp())
        for (uint32_t i = 0; i < tovk_num_access_sessions; i++)
            if (tovk_access_sessions[i]->SessionHandle)
                free_access_session_resources(tovk_access_sessions[i]);
    StopDriver();
    pool_ = nullptr;
}

tovk_session_create_destroy UbrentTest::Create(int dev, TOVKANOR_ADDRESS addr, uint32_t options, int *pErrno)
{
    tovk_session_create_destroy rec{};
    rec.our_addr = addr;
    rec.options = options;
    // Preset to a value the tests do not expect, so an err the driver left unwritten fails the
    // comparison.
    rec.err = 0xEEEE;
    int e = Ioctl(dev, TOVK_SESSION_CREATE, &rec);
    // A caller that passes pErrno takes over the check of the ioctl result.
    if (pErrno)
        *pErrno = e;
    else
        EXPECT_EQ(e, 0);
    return rec;
}

uint32_t UbrentTest::Destroy(int dev, uint32_t hSession)
{
    tovk_session_create_destroy rec{};
    rec.hSession = hSession;
    rec.err = 0xEEEE;
    EXPECT_EQ(Ioctl(dev, TOVK_SESSION_DESTROY, &rec), 0);
    return rec.err;
}

tovk_addr_assoc UbrentTest::Assoc(int dev, uint32_t hSession, TOVKANOR_ADDRESS addr)
{
    tovk_addr_assoc rec{};
    rec.hSession = hSession;
    rec.assoc_addr = addr;
    rec.err = 0xEEEE;
    EXPECT_EQ(Ioctl(dev, TOVK_ADDRESS_ASSOC, &rec), 0);
    return rec;
}

dstModule *UbrentTest::Board(uint8_t module, const std::vector<TOVKANOR_ADDRESS> &sessions)
{
    dstModule *m = nullptr;
    TOVKANOR_ADDRESS admin{};
    // An already reserved number is accepted, so a test can build the same module twice.
    GDI_STS r = fnGeneric_VELR_ModuleNumberReserve(module);
    EXPECT_TRUE(r == GDI_STS_OK || r == GDI_STS_ALREADY_DONE) << r;
    EXPECT_EQ(fnGenericVELR_ModuleDiscovered(&admin, pool_, nullptr, nullptr, nullptr, nullptr, nullptr, &m, module, 0),
              GDI_STS_OK);
    if (m == nullptr)
        return nullptr;
    EXPECT_EQ(varnel_test::ConfigurationAnswer(pool_, m), GDI_STS_OK);
    for (const TOVKANOR_ADDRESS &a : sessions) {
        dstFacility *f = nullptr;
        EXPECT_EQ(fnVELR_FacilityCreate(m, a, &f), GDI_STS_OK) << Text(a);
    }
    return m;
}

dstSession *UbrentTest::RouterSession(TOVKANOR_ADDRESS a)
{
    dstSession *s = nullptr;
    EXPECT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(a, &s), GDI_STS_OK) << Text(a);
    return s;
}

std::vector<uint8_t> UbrentTest::TakePacket(dstSession *s)
{
    GDI_MESSAGE *m = nullptr;
    void *inst = nullptr;
    if (GDI_PHY_VELR_MsgReceive(s, &m, &inst) != GDI_STS_OK || m == nullptr)
        return {};
    std::vector<uint8_t> out = varnel_test::PacketBytes(m);
    // The bytes are copied before the buffer goes back.
    DRO_VAK_BufferFree(m);
    return out;
}

}  // namespace ubrent_test
