/*
 * Starts a router for each test and builds the peers, host sessions and traffic the tests act on.
 * Module discovery has to succeed before a peer can attach and be configured. Sessions and pools
 * made here are recorded, so that teardown can destroy whatever a test left alive, under the
 * all-locks and before the base class's own teardown.
 */
#include "velr_fc_fixture.h"

namespace velr_fc_test {

void FlowTest::SetUp()
{
    varnel_test::DriverOptions o = RouterOptions();
    o.fcPollInterval = 250;
    StartRouter(o);
    // A fatal assertion inside StartRouter leaves only that function, so discovery needs this
    // check to be skipped.
    if (HasFatalFailure())
        return;
    ASSERT_EQ(GDI_SYS_VELR_ModuleDiscovery(), GDI_STS_OK);
}

void FlowTest::TearDown()
{
    GDI_SYS_LockAll();
    // Tests destroy some of these sessions themselves; the signature check passes over them.
    // Sessions go before the pools they point to.
    for (dstSession *s : hosts_)
        if (DRO_VAK_ObjectAndTypeAreValid(s, GDI_SIG_SESSION) == GDI_STS_OK)
            GDI_APL_VELR_SessionDestroy(s);
    for (PBUFFER_POOL p : pools_)
        if (DRO_VAK_ObjectAndTypeAreValid(p, GDI_SIG_BUFFERPOOL) == GDI_STS_OK)
            DRO_VAK_ObjectDestroy(p);
    GDI_SYS_UnlockAll();
    RouterTest::TearDown();
}

VirtualModulePeer &FlowTest::Peer(uint32_t number, const std::vector<TOVKANOR_ADDRESS> &facilities, PBUFFER_POOL pool)
{
    peers_.push_back(std::make_unique<VirtualModulePeer>());
    VirtualModulePeer &p = *peers_.back();
    EXPECT_EQ(p.Attach(pool ? pool : pool_, number), GDI_STS_OK);
    if (p.Module() == nullptr)
        return p;
    std::vector<Bytes> infos{varnel_test::AddressInfo(p.Admin())};
    for (TOVKANOR_ADDRESS a : facilities) {
        // The module number is known only after Attach, so callers leave that byte open.
        a.mm_bModule = p.Admin().mm_bModule;
        infos.push_back(varnel_test::AddressInfo(a));
    }
    EXPECT_EQ(p.Configure(infos), GDI_STS_OK);
    EXPECT_EQ(p.Module()->mm_uReconfigStatus, GDI_STS_OK);
    return p;
}

dstSession *FlowTest::Host(TOVKANOR_ADDRESS a, uint32_t poolMax)
{
    dstSession *s = Session(a);
    PBUFFER_POOL pool = nullptr;
    EXPECT_EQ(DRO_VAK_BufferPoolCreate(&pool, nullptr, poolMax, 0, 2000, 0, 1, nullptr, nullptr), GDI_STS_OK);
    if (s == nullptr || pool == nullptr)
        return s;
    s->mm_hBufferPool = pool;
    hosts_.push_back(s);
    pools_.push_back(pool);
    return s;
}

void FlowTest::Traffic(TOVKANOR_ADDRESS to, TOVKANOR_ADDRESS from, uint32_t payload, bool high)
{
    GDI_MESSAGE *m = Packet(to, from, high, payload);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(GDI_PHY_VELR_MsgSend(m), GDI_STS_OK);
}

}  // namespace velr_fc_test
