// The configuration checks, one row per check and boundary, the module
// parameters' conversion into the record, and the board-identity
// associations.
#include "startup_fixture.h"

namespace startup_test {
namespace {

// One row of the table: a name, an edit to a default record, and the texts the check must then
// report.
struct CheckCase {
    const char *name;
    // A plain function pointer, so the lambda made by ROW must capture nothing and reaches the
    // record only through its argument.
    void (*change)(tovk_config_info_t *);
    std::vector<std::string> messages;  // in order; empty: the check passes
};

class StartupConfigCheckTest : public StartupTest, public ::testing::WithParamInterface<CheckCase> {};

// Report callback for GDI_SYS_INT_ConfigCheck. The context pointer must be a vector of strings;
// each text is copied into it, so the texts stay usable after the check returns.
void Collect(const char *field, const char *text, void *ctx)
{
    static_cast<std::vector<std::string> *>(ctx)->push_back(text);
    (void)field;
}

TEST_P(StartupConfigCheckTest, ReportsExactlyTheFailingChecks)
{
    tovk_config_info_t c;
    // The record starts uninitialised, so the defaults must be set before the row's change. What a
    // row reports then comes from its own edit alone.
    GDI_SYS_INT_ConfigDefaultsSet(&c);
    GetParam().change(&c);
    std::vector<std::string> got;
    GDI_STS sts = GDI_SYS_INT_ConfigCheck(&c, Collect, &got);
    // The whole list is compared, so a missing, extra or misplaced report fails the row, as does a
    // wrong number in the text.
    EXPECT_EQ(got, GetParam().messages);
    EXPECT_EQ(sts, GetParam().messages.empty() ? GDI_STS_OK : GDI_STS_FAILED);
}

// The preprocessor splits arguments at commas, so a body with several assignments needs its own
// parentheses. Whatever follows the body becomes the message list, and nothing there gives an
// empty list, meaning the record must pass.
#define ROW(n, body, ...) CheckCase{n, [](tovk_config_info_t *c) { body; }, {__VA_ARGS__}}
INSTANTIATE_TEST_SUITE_P(
    Checks, StartupConfigCheckTest,
    ::testing::Values(
        ROW("defaults", (void)c),
        ROW("isa_8", c->num_tovk_isa_addrs = 8),
        ROW("isa_9", c->num_tovk_isa_addrs = 9, "Invalid parameter num_tovk_isa_addrs = 9"),
        ROW("pci_56", c->tovk_max_pci_hw_modules = 56),
        ROW("pci_57", c->tovk_max_pci_hw_modules = 57, "Invalid parameter tovk_max_pci_hw_modules = 57"),
        ROW("phys_32768", c->tovk_phys_buf_size = 32768),
        ROW("phys_32767", c->tovk_phys_buf_size = 32767, "Invalid parameter tovk_phys_buf_size = 32767"),
        ROW("app_out_10239", c->tovk_app_out_buf_size = 10239, "Invalid parameter tovk_app_out_buf_size = 10239"),
        ROW("app_in_10239", c->tovk_app_in_buf_size = 10239, "Invalid parameter tovk_app_in_buf_size = 10239"),
        ROW("machine_126", c->machine_id = 126),
        ROW("machine_127", c->machine_id = 127, "Invalid parameter machine_id = 127"),
        ROW("machine_0", c->machine_id = 0, "Invalid parameter machine_id = 0"),
        ROW("machine_255", c->machine_id = 255, "Invalid parameter machine_id = 255",
            "Invalid parameter machine_id = 255"),
        ROW("reset_2", c->do_initial_reset = 2, "Invalid parameter do_initial_reset = 2"),
        ROW("reset_minus1", c->do_initial_reset = -1, "Invalid parameter do_initial_reset = -1"),
        ROW("history_enable_2", c->tovk_history_enable = 2, "Invalid parameter tovk_history_enable = 2"),
        ROW("history_100_off", c->tovk_history_size = 100),
        ROW("history_100_on", (c->tovk_history_enable = 1, c->tovk_history_size = 100),
            "Invalid parameter tovk_history_size = 100"),
        ROW("history_1024_on", (c->tovk_history_enable = 1, c->tovk_history_size = 1024)),
        ROW("history_max_on", (c->tovk_history_enable = 1, c->tovk_history_size = 0x20000000)),
        ROW("history_over_on", (c->tovk_history_enable = 1, c->tovk_history_size = 0x20000001),
            "Invalid parameter tovk_history_size = 536870913"),
        ROW("admin_only_2", c->tovk_hist_phy_admin_only = 2, "Invalid parameter tovk_hist_phy_admin_only = 2"),
        ROW("frames_0", c->num_I2O_frames_per_module = 0),
        ROW("frames_64", c->num_I2O_frames_per_module = 64),
        ROW("frames_128", c->num_I2O_frames_per_module = 128, "Invalid parameter num_I2O_frames_per_module = 128"),
        ROW("frames_24", c->num_I2O_frames_per_module = 24, "Invalid parameter num_I2O_frames_per_module = 24"),
        ROW("frames_256", c->num_I2O_frames_per_module = 256, "Invalid parameter num_I2O_frames_per_module = 256"),
        ROW("fc_0", c->tovk_velr_recv_fc_poll_interval = 0),
        ROW("fc_50", c->tovk_velr_recv_fc_poll_interval = 50),
        ROW("fc_49", c->tovk_velr_recv_fc_poll_interval = 49,
            "Invalid parameter tovk_velr_recv_fc_poll_interval = 49"),
        ROW("reserved_32", c->num_reserved_modules = 32),
        ROW("reserved_33", c->num_reserved_modules = 33, "Invalid parameter num_reserved_modules = 33"),
        ROW("all_in_order", (c->num_tovk_isa_addrs = 9, c->tovk_phys_buf_size = 1, c->machine_id = 200,
                             c->num_reserved_modules = 40),
            "Invalid parameter num_tovk_isa_addrs = 9", "Invalid parameter tovk_phys_buf_size = 1",
            "Invalid parameter num_reserved_modules = 40", "Invalid parameter machine_id = 200")),
    [](const ::testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });
#undef ROW

// The check also writes to the record: zeros in these four fields are replaced in place and count
// as valid. Callers must therefore use the record as it stands after the check. The null callback
// shows that reports are optional.
TEST_F(StartupTest, ZerosTakeTheirDefaults)
{
    tovk_config_info_t c;
    GDI_SYS_INT_ConfigDefaultsSet(&c);
    c.num_I2O_frames_per_module = 0;
    c.tovk_velr_recv_fc_poll_interval = 0;
    c.tovk_mem_drv_alloc_min = 0;
    c.tovk_mem_drv_alloc_quanta = 0;
    EXPECT_EQ(GDI_SYS_INT_ConfigCheck(&c, nullptr, nullptr), GDI_STS_OK);
    EXPECT_EQ(c.num_I2O_frames_per_module, 16u);
    EXPECT_EQ(c.tovk_velr_recv_fc_poll_interval, 250u);
    EXPECT_EQ(c.tovk_mem_drv_alloc_min, 152u);
    EXPECT_EQ(c.tovk_mem_drv_alloc_quanta, 128u);
}

TEST_F(StartupTest, ModuleParametersFillTheRecord)
{
    tovk_module_params_t p{};
    p.ntovk = 2;
    p.tovk_isa_addrs[0] = 0x300;
    p.tovk_isa_addrs[1] = 0x340;
    // The marker for an absent value turns into -1 in the record and in the parameters themselves,
    // so the conversion changes its input too.
    p.tovk_isa_hw_int = TOVK_PARAM_NONE;
    p.tovk_isa_dma_chan = 3;
    // One parameter feeds both the input and the output buffer size.
    p.tovk_app_buf_size = 20000;
    p.tovk_num_reserved_modules = 2;
    // The values are a flat list of pairs, identity first: pair i takes its identity from index 2i
    // and its number from 2i + 1. Pair 1 is thus 0x99 with 246, and a count of 2 ends at index 3.
    p.tovk_mod_vals[0] = 0x1234;
    p.tovk_mod_vals[1] = 245;
    p.tovk_mod_vals[2] = 0x99;
    p.tovk_mod_vals[3] = 246;
    p.tovk_mod_vals[4] = 0x77;  // beyond the count: not taken
    p.tovk_mod_vals[5] = 247;
    p.tovk_test1 = 1;
    tovk_config_info_t c;
    GDI_SYS_INT_ConfigDefaultsSet(&c);
    tovk_module_params_to_config(&p, &c);
    EXPECT_EQ(c.num_tovk_isa_addrs, 2u);
    EXPECT_EQ(c.tovk_isa_addrs[1], 0x340u);
    EXPECT_EQ(c.tovk_isa_hw_int, -1);
    EXPECT_EQ(p.tovk_isa_hw_int, -1);
    EXPECT_EQ(c.tovk_isa_dma_chan, 3);
    EXPECT_EQ(c.tovk_app_in_buf_size, 20000u);
    EXPECT_EQ(c.tovk_app_out_buf_size, 20000u);
    EXPECT_EQ(c.reserved_modules[0].module_identifier, 0x1234u);
    EXPECT_EQ(c.reserved_modules[1].module_num, 246u);
    EXPECT_EQ(c.reserved_modules[2].module_num, 0u);
    EXPECT_EQ(c.stop_hist_mod_term, 1u);
    EXPECT_EQ(c.pkt_version, 1u);  // not a parameter: the initial value stays
    EXPECT_EQ(c.tovk_velr_mem_min, 178u);
    // A count above the record's 32 pairs never reads past the parameters.
    p.tovk_num_reserved_modules = 1000;
    tovk_module_params_to_config(&p, &c);
    // The count is carried over unclamped, which lets the configuration check see 1000 and refuse
    // it; clamping here would hide the error.
    EXPECT_EQ(c.num_reserved_modules, 1000u);
    EXPECT_EQ(GDI_SYS_INT_ConfigCheck(&c, nullptr, nullptr), GDI_STS_FAILED);
}

// Setting takes number then identity, while looking up goes from identity to number and gives 0
// when none is known.
TEST_F(StartupTest, AssociationsKeepTheFirstPairPerNumberAndRunOut)
{
    ASSERT_EQ(GDI_SYS_INT_SetAssocModNum(245, 0), GDI_STS_OK);  // identity 0: ignored
    EXPECT_EQ(GDI_SYS_INT_GetAssocModNum(0), 0u);
    ASSERT_EQ(GDI_SYS_INT_SetAssocModNum(245, 0x1234), GDI_STS_OK);
    ASSERT_EQ(GDI_SYS_INT_SetAssocModNum(245, 0x9999), GDI_STS_OK);  // number known: unchanged
    EXPECT_EQ(GDI_SYS_INT_GetAssocModNum(0x1234), 245u);
    EXPECT_EQ(GDI_SYS_INT_GetAssocModNum(0x9999), 0u);
    // The pair for 245 holds one entry and the two ignored calls hold none, so the remaining
    // TOVK_NUM_MOD_ASSOCS - 1 entries just fit and the next new number is refused.
    for (uint32_t n = 1; n < TOVK_NUM_MOD_ASSOCS; n++)
        ASSERT_EQ(GDI_SYS_INT_SetAssocModNum(1000 + n, 0x10000 + n), GDI_STS_OK) << n;
    EXPECT_EQ(GDI_SYS_INT_SetAssocModNum(5000, 0x5000), GDI_STS_RESOURCES);
    EXPECT_EQ(GDI_SYS_INT_GetAssocModNum(0x10000 + 255), 1255u);
    // A start begins with no associations.
    ASSERT_EQ(Start(), GDI_STS_OK) << ConsoleText();
    EXPECT_EQ(GDI_SYS_INT_GetAssocModNum(0x1234), 0u);
}

}  // namespace
}  // namespace startup_test
