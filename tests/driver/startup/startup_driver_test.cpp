// The driver's own components started and stopped: the router and the
// device interface come up with the load's configuration, the initial
// module numbers are reserved, and stopping returns every byte.
#include "startup_fixture.h"

#include <algorithm>

namespace startup_test {
namespace {

class StartupDriverTest : public StartupTest {};

uint32_t RootInUse() { return gstUTL.mm_stMemoryPoolRoot.mm_uAllocCur; }

TEST_F(StartupDriverTest, StartsAndStopsWithTheDriversComponents)
{
    ASSERT_EQ(Start(), GDI_STS_OK) << ConsoleText();
    EXPECT_TRUE(varnel_core_running());
    EXPECT_EQ(M_ADDR_WILDCARD, 255u);
    EXPECT_NE(gstVELR.mm_pstSessionAdmin, nullptr);
    EXPECT_EQ(tovk_driver_unload, 0);
    EXPECT_TRUE(ConsoleHas(std::string(tovk_driver_version_string) + "\n"));
    EXPECT_TRUE(ConsoleHas("    installed for ISA interrupt 5, ISA dma -1, history size 262144,\n"));
    EXPECT_TRUE(ConsoleHas("    phys buffer size 32768, machine ID 1,\n"));
    EXPECT_FALSE(ConsoleHas("ISA addrs:"));
    // The router writes the configuration into the history at its start.
    EXPECT_TRUE(HistoryHas("tovk_config_info.machine_id = 1"));
    EXPECT_TRUE(HistoryHas("tovk_config_info.tovk_velr_mem_min = 178"));
    varnel_core_stop();
    EXPECT_FALSE(varnel_core_running());
    EXPECT_EQ(tovk_driver_unload, 1);
    EXPECT_EQ(gstUTL.mm_pvMemoryReg, nullptr);
    EXPECT_FALSE(ConsoleHas("not found in list")) << ConsoleText();
    EXPECT_TRUE(ConsoleHas("VARNEL driver unloaded.\n"));
}

TEST_F(StartupDriverTest, IdentificationTextFollowsTheMarker)
{
    EXPECT_STREQ(tovk_driver_version_string - 4, "@(#)VARNEL Driver V1.0.0/VELR V5.112/Ioctl Int V36");
}

TEST_F(StartupDriverTest, RepeatedStartsUseTheSameMemory)
{
    uint32_t first = 0;
    for (int round = 0; round < 3; round++) {
        ASSERT_EQ(Start(), GDI_STS_OK) << "round " << round << "\n" << ConsoleText();
        if (round == 0)
            first = RootInUse();
        EXPECT_EQ(RootInUse(), first) << "round " << round;
        varnel_core_stop();
        EXPECT_EQ(gstUTL.mm_pvMemoryReg, nullptr);
    }
}

TEST_F(StartupDriverTest, InitialModuleNumbersAreReserved)
{
    ASSERT_EQ(Start(), GDI_STS_OK) << ConsoleText();
    GDI_SYS_LockAll();
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberReserve(2), GDI_STS_ALREADY_DONE);
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberReserve(239), GDI_STS_ALREADY_DONE);
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberReserve(240), GDI_STS_OK);
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberUnreserve(240), GDI_STS_OK);
    // Released in the same order; the dense application module, set by the
    // first post-discovery, was not reserved at discovery, so the release
    // ends there with GDI_STS_NODATA after the range went.
    ASSERT_EQ(tovk_dense_app_module, 254u);
    EXPECT_EQ(GDI_SYS_INT_UnreserveInitialModNums(), GDI_STS_NODATA);
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberUnreserve(2), GDI_STS_NODATA);
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberUnreserve(239), GDI_STS_NODATA);
    // Reserved again, now with the dense module, and released completely.
    EXPECT_EQ(GDI_SYS_INT_ReserveInitialModNums(), GDI_STS_OK);
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberReserve(111), GDI_STS_ALREADY_DONE);
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberReserve(254), GDI_STS_ALREADY_DONE);
    EXPECT_EQ(GDI_SYS_INT_UnreserveInitialModNums(), GDI_STS_OK);
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberReserve(2), GDI_STS_OK);
    GDI_SYS_UnlockAll();
}

TEST_F(StartupDriverTest, ConfiguredNumberAboveTheRangeIsReservedAndAssociated)
{
    cfg_.num_reserved_modules = 3;
    cfg_.reserved_modules[0] = {0x1234, 245};
    cfg_.reserved_modules[1] = {0, 250};      // no identity: ignored
    cfg_.reserved_modules[2] = {0x5678, 0};   // no number: ignored
    ASSERT_EQ(Start(), GDI_STS_OK) << ConsoleText();
    EXPECT_EQ(GDI_SYS_INT_GetAssocModNum(0x1234), 245u);
    EXPECT_EQ(GDI_SYS_INT_GetAssocModNum(0x5678), 0u);
    GDI_SYS_LockAll();
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberReserve(245), GDI_STS_ALREADY_DONE);
    EXPECT_EQ(fnGeneric_VELR_ModuleNumberReserve(250), GDI_STS_OK);
    GDI_SYS_UnlockAll();
}

TEST_F(StartupDriverTest, ConfiguredNumberInsideTheRangeFailsTheLoad)
{
    cfg_.num_reserved_modules = 1;
    cfg_.reserved_modules[0] = {0x1234, 5};
    EXPECT_EQ(Start(), GDI_STS_ALREADY_DONE);
    EXPECT_FALSE(varnel_core_running());
    EXPECT_TRUE(ConsoleHas("VARNEL: Error reserving module_numbers.\n")) << ConsoleText();
    EXPECT_TRUE(ConsoleHas("VARNEL: Error discovering modules.\n"));
    EXPECT_EQ(gstUTL.mm_pvMemoryReg, nullptr);
}

TEST_F(StartupDriverTest, BadConfigurationIsRefusedBeforeAnythingStarts)
{
    cfg_.tovk_phys_buf_size = 32767;
    cfg_.machine_id = 0;
    EXPECT_EQ(Start(), GDI_STS_FAILED);
    EXPECT_FALSE(varnel_core_running());
    // Every failure is reported, in the order of the checks.
    std::string c = ConsoleText();
    size_t a = c.find("Invalid parameter tovk_phys_buf_size = 32767");
    size_t b = c.find("Invalid parameter machine_id = 0");
    EXPECT_NE(a, std::string::npos) << c;
    EXPECT_NE(b, std::string::npos) << c;
    EXPECT_LT(a, b);
    cfg_.tovk_phys_buf_size = 32768;
    cfg_.machine_id = 126;
    EXPECT_EQ(Start(), GDI_STS_OK) << ConsoleText();
}

TEST_F(StartupDriverTest, ReconfigureTakesTheNewPollIntervalAndBufferSizes)
{
    ASSERT_EQ(Start(), GDI_STS_OK) << ConsoleText();
    tovk_new_config = tovk_config_info;
    tovk_new_config.tovk_velr_recv_fc_poll_interval = 500;
    tovk_new_config.tovk_app_in_buf_size = 20480;
    EXPECT_EQ(GDI_SYS_INT_Reconfigure(nullptr), GDI_STS_OK) << ConsoleText();
    EXPECT_EQ(gstVELRConfig.tovk_velr_recv_fc_poll_interval, 500u);
    EXPECT_EQ(tovk_config_info.tovk_velr_recv_fc_poll_interval, 500u);
    EXPECT_EQ(tovk_config_info.tovk_app_in_buf_size, 20480u);
    EXPECT_TRUE(HistoryHas("tovk_config_info.tovk_velr_recv_fc_poll_interval = 500"));
}

TEST_F(StartupDriverTest, ModuleLoadWithoutConfigurationVariablesIsRefused)
{
    tovk_module_params = tovk_module_params_t{};
    EXPECT_EQ(tovk_init_module(), -22);
    EXPECT_TRUE(ConsoleHas("VARNEL: Configuration variables not set.\n"));
    EXPECT_FALSE(varnel_core_running());
}

// The module parameters as an installer sets them for the load's defaults.
tovk_module_params_t InstallerParams()
{
    tovk_module_params_t p{};
    p.tovk_config_vars_set = 1;
    p.tovk_isa_hw_int = TOVK_PARAM_NONE;
    p.tovk_isa_dma_chan = TOVK_PARAM_NONE;
    p.tovk_phy_buf_size = 32768;
    p.tovk_app_buf_size = 10240;
    p.tovk_machine_id = 1;
    p.tovk_do_reset = 1;
    p.tovk_history_enable = 1;
    p.tovk_history_size = 65536;
    p.tovk_hist_phy_admin_only = 1;
    p.tovk_mphm = 16;
    return p;
}

TEST_F(StartupDriverTest, ModuleLoadWithBadParameterFailsWithEinval)
{
    tovk_module_params = InstallerParams();
    tovk_module_params.tovk_machine_id = 127;
    EXPECT_EQ(tovk_init_module(), -22);
    EXPECT_TRUE(ConsoleHas("Invalid parameter machine_id = 127")) << ConsoleText();
    EXPECT_FALSE(varnel_core_running());
}

// The load hook pauses 3 s before post-discovery and the unload 1 s before
// the terminations, both on the driver clock.
TEST_F(StartupDriverTest, ModuleLoadAndUnloadPauseOnTheDriverClock)
{
    tovk_module_params = InstallerParams();
    int rc = 1;
    {
        JoiningThread t([&] { rc = tovk_init_module(); });
        GDI_SLEEP_HANDLE h = nullptr;
        for (int i = 0; i < 5000 && h == nullptr; i++) {
            h = varnel_core_pause_handle();
            if (h == nullptr)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(kerndep_user_wait_asleep(h, 5000));
        EXPECT_EQ(gstVELR.mm_uFlags & 1u, 0u);  // no post-discovery yet
        kerndep_user_clock_advance_ms(2999);
        EXPECT_TRUE(kerndep_user_wait_asleep(h, 5000));
        kerndep_user_clock_advance_ms(1);
    }
    EXPECT_EQ(rc, 0) << ConsoleText();
    EXPECT_TRUE(varnel_core_running());
    EXPECT_EQ(tovk_config_info.tovk_isa_hw_int, -1);
    EXPECT_EQ(tovk_module_params.tovk_isa_hw_int, -1);
    EXPECT_EQ(tovk_config_info.tovk_history_size, 65536u);
    EXPECT_EQ(gstVELR.mm_uFlags & 1u, 1u);
    {
        JoiningThread t([&] { tovk_cleanup_module(); });
        GDI_SLEEP_HANDLE h = nullptr;
        for (int i = 0; i < 5000 && h == nullptr; i++) {
            h = varnel_core_pause_handle();
            if (h == nullptr)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(kerndep_user_wait_asleep(h, 5000));
        kerndep_user_clock_advance_ms(999);
        EXPECT_TRUE(kerndep_user_wait_asleep(h, 5000));
        // The clock must not be advanced while the unload tears the layer
        // down, so the last millisecond is cut short by an interruption
        // (the pause then ends with a plain delay, at once on this clock).
        kerndep_user_interrupt(h);
    }
    EXPECT_FALSE(varnel_core_running());
    EXPECT_TRUE(ConsoleHas("VARNEL driver unloaded.\n"));
}


// A host that brought the kernel-services layer up itself keeps it.
TEST_F(StartupDriverTest, LayerStartedByTheHostIsLeftToIt)
{
    ASSERT_EQ(kerndep_init(), GDI_STS_OK);
    ASSERT_EQ(Start(), GDI_STS_OK) << ConsoleText();
    varnel_core_stop();
    EXPECT_EQ(kerndep_init(), GDI_STS_ALREADY_DONE);  // still up
    kerndep_term();
    ASSERT_EQ(Start(), GDI_STS_OK) << ConsoleText();
    varnel_core_stop();
    EXPECT_EQ(kerndep_init(), GDI_STS_OK);  // the start's own layer went with the stop
    kerndep_term();
}


// The kinds of the driver history's records, oldest first.
std::vector<int> HistoryKinds()
{
    std::string h = StartupTest::History();
    std::vector<int> kinds;
    size_t pos = 0;
    while (pos + 12 <= h.size()) {
        uint32_t len = static_cast<uint8_t>(h[pos]) | (static_cast<uint8_t>(h[pos + 1]) << 8);
        if (len < 10)
            break;
        kinds.push_back(static_cast<uint8_t>(h[pos + 10]) & 0x7F);
        pos += 2 + len;
    }
    return kinds;
}

TEST_F(StartupDriverTest, SoftwareInitialisationEndsWithItsHistoryRecord)
{
    ASSERT_EQ(Start(), GDI_STS_OK) << ConsoleText();
    std::vector<int> kinds = HistoryKinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), DRO_VAK_HIST_KIND_INIT_DONE), 1);
}

TEST_F(StartupDriverTest, BannerListsTheConfiguredIsaAddresses)
{
    cfg_.num_tovk_isa_addrs = 2;
    cfg_.tovk_isa_addrs[0] = 0x300;
    cfg_.tovk_isa_addrs[1] = 0x2A0;
    ASSERT_EQ(Start(), GDI_STS_OK) << ConsoleText();
    EXPECT_TRUE(ConsoleHas("    ISA addrs: 0x300 0x2A0.\n")) << ConsoleText();
}


TEST_F(StartupDriverTest, StartsWithTheLoadDefaultsAndNoHistory)
{
    GDI_SYS_INT_ConfigDefaultsSet(&cfg_);
    ASSERT_EQ(cfg_.tovk_history_enable, 0u);
    ASSERT_EQ(Start(), GDI_STS_OK) << ConsoleText();
    EXPECT_EQ(History(), "");
    EXPECT_TRUE(ConsoleHas("    installed for ISA interrupt 5, ISA dma -1, history size 1024000,\n"));
    varnel_core_stop();
    EXPECT_EQ(gstUTL.mm_pvMemoryReg, nullptr);
}

}  // namespace
}  // namespace startup_test
