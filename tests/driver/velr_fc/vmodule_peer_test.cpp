// The test peer itself: a peer that goes while the router still runs takes
// its module with it, so the router never calls into a peer that is gone.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "velr_fc_fixture.h"

namespace velr_fc_test {
namespace {

class PeerLifeTest : public FlowTest {
protected:
    // A configured peer of this test's own, with one facility (9, 1).
    std::unique_ptr<VirtualModulePeer> OwnPeer()
    {
        auto p = std::make_unique<VirtualModulePeer>();
        EXPECT_EQ(p->Attach(pool_), GDI_STS_OK);
        if (p->Module() == nullptr)
            return p;
        EXPECT_EQ(p->Configure({varnel_test::AddressInfo(p->Admin()),
                                varnel_test::AddressInfo(Addr(9, 1, p->Admin().mm_bModule, 0))}),
                  GDI_STS_OK);
        EXPECT_EQ(p->Module()->mm_uReconfigStatus, GDI_STS_OK);
        return p;
    }
    static bool ModuleExists(uint8_t number)
    {
        dstModule *m = nullptr;
        return fnGeneric_VELR_ModuleHandleFromNumberGet(number, &m) == GDI_STS_OK && m != nullptr;
    }
};

TEST_F(PeerLifeTest, APeerGoneBeforeItsRouterTakesItsModuleWithIt)
{
    std::unique_ptr<VirtualModulePeer> p = OwnPeer();
    ASSERT_NE(p->Module(), nullptr);
    const uint8_t number = p->Number();
    const TOVKANOR_ADDRESS line = Addr(9, 1, number, 0);
    dstSession *h = Host(Addr(9, 2, 40, 0));
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(p->Register(h->mm_stMASupported), GDI_STS_OK);
    const size_t before = p->Received().size();
    Traffic(line, h->mm_stMASupported);
    ASSERT_EQ(p->Received().size(), before + 1);

    p.reset();
    EXPECT_FALSE(ModuleExists(number));
    dstSession *gone = nullptr;
    EXPECT_NE(fnGeneric_VELR_SessionHandleFromMAGet(line, &gone), GDI_STS_OK);
    // The host session's end withdraws its address from the modules that
    // registered it, and a packet for the module's line finds no session:
    // neither reaches the peer.
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(h), GDI_STS_OK);
    GDI_MESSAGE *m = Packet(line, Addr(9, 3, 40, 0));
    ASSERT_NE(m, nullptr);
    EXPECT_NE(GDI_PHY_VELR_MsgSend(m), GDI_STS_OK);
    DRO_VAK_BufferFree(m);
    CheckMemory();
}

TEST_F(PeerLifeTest, APeerGoesWhileAnotherTaskSendsToItsModule)
{
    std::unique_ptr<VirtualModulePeer> p = OwnPeer();
    ASSERT_NE(p->Module(), nullptr);
    const TOVKANOR_ADDRESS line = Addr(9, 1, p->Number(), 0);
    const TOVKANOR_ADDRESS from = Addr(9, 2, 40, 0);
    std::atomic<int> delivered{0}, refused{0};
    std::atomic<bool> gone{false};
    std::thread sender([&] {
        // Sends until 50 packets were refused after the peer went (at most
        // 100000 in all).
        for (int i = 0; i < 100000 && refused.load() < 50; i++) {
            GDI_MESSAGE *m = varnel_test::DataPacket(pool_, line, from, false, 8, 0);
            if (m == nullptr)
                continue;
            if (GDI_PHY_VELR_MsgSend(m) == GDI_STS_OK) {
                ++delivered;
            } else {
                DRO_VAK_BufferFree(m);
                if (gone.load())
                    ++refused;
            }
        }
    });
    for (int ms = 0; ms < 5000 && delivered.load() < 20; ms++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    p.reset();
    gone = true;
    sender.join();
    EXPECT_GE(delivered.load(), 20);
    EXPECT_EQ(refused.load(), 50);
    CheckMemory();
}

}  // namespace
}  // namespace velr_fc_test
