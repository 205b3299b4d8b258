// The host-module object in the host API library: a host module is started
// only when another process (the host service) holds its administration
// address {1, 1, n + 128}.
#include <cstring>

#include <gtest/gtest.h>

#include "board_peer.h"
#include "hostmod.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace {

using pyrn::testing::BoardPeer;

class HostModuleTest : public ::testing::Test {
protected:
    void SetUp() override { BoardPeer::use_inproc_driver(); }
    void TearDown() override { (void)varnel_inproc_shutdown(); }
};

TEST_F(HostModuleTest, ServedByAnotherProcessStarts)
{
    // The host service's session on {1, 1, 131}.
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, 131, 0};
    la.local_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, 131, 0};
    LINE_STRUCT *service = TovkIntSessionAttach(&la);
    ASSERT_NE(service, nullptr) << la.res.status << "," << la.res.code;
    QZxHostModuleInfo rec{};
    rec.module_id = 3;
    CHostModule hm;
    EXPECT_EQ(hm.Create(&rec, nullptr), 1);
    EXPECT_EQ(hm.DriverModule(), 131u);
    TovkIntSessionDetach(service, &la);
}

TEST_F(HostModuleTest, NobodyServingFailsAndHoldsNothing)
{
    QZxHostModuleInfo rec{};
    rec.module_id = 4;
    CHostModule hm;
    EXPECT_EQ(hm.Create(&rec, nullptr), 0);
    // The test attach was let go: the address is free again.
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, 132, 0};
    la.local_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, 132, 0};
    LINE_STRUCT *again = TovkIntSessionAttach(&la);
    EXPECT_NE(again, nullptr);
    if (again != nullptr)
        TovkIntSessionDetach(again, &la);
    EXPECT_FALSE(CHostModule::InitQSIG());
}

}  // namespace
