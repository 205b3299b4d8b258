// The user-space parameter loader: files and arguments into the module
// parameters, errors naming the line, and the record through the core's
// checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

extern "C" {
#include "varnel_params.h"
}

namespace {

class StartupParamsTest : public ::testing::Test {
protected:
    void SetUp() override { varnel_params_init(&p_); }
    void TearDown() override
    {
        // Tests that never call File leave path_ empty and have nothing to delete.
        if (!path_.empty())
            std::remove(path_.c_str());
    }
    std::string File(const std::string &text)
    {
        char tmpl[] = "/tmp/varnel_params_XXXXXX";
        int fd = mkstemp(tmpl);
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            close(fd);
        path_ = tmpl;
        // Binary mode hands the loader exactly these bytes, so the CRLF ending and the NUL byte
        // that some tests embed reach it untranslated.
        std::ofstream(path_, std::ios::binary) << text;
        return path_;
    }
    varnel_params p_{};
    char err_[512] = {};
    std::string path_;
};

TEST_F(StartupParamsTest, InitialValuesMakeTheDefaultRecord)
{
    tovk_config_info_t c, d;
    ASSERT_EQ(varnel_params_to_config(&p_, &c, err_, sizeof(err_)), 0) << err_;
    GDI_SYS_INT_ConfigDefaultsSet(&d);
    EXPECT_EQ(c.tovk_isa_hw_int, d.tovk_isa_hw_int);
    EXPECT_EQ(c.machine_id, 1u);
    EXPECT_EQ(c.tovk_phys_buf_size, 32768u);
    EXPECT_EQ(c.tovk_history_size, 1024000u);
    EXPECT_EQ(c.tovk_max_pci_hw_modules, 16u);
    EXPECT_EQ(c.tovk_mem_drv_alloc_min, 152u);  // 0 took its default
    EXPECT_EQ(p_.stOptions.uDiscoveryPauseMS, 3000u);
}

TEST_F(StartupParamsTest, GoodFileSetsEveryKindOfValue)
{
    std::string path = File(
        "# driver parameters\n"
        "\n"
        "tovk_machine_id = 7\n"
        "ntovk=2   # two boards\n"
        "tovk_isa_addrs=0x300, 0x340\n"
        "tovk_isa_hw_int=0x7FFFFFFF\n"
        "tovk_isa_dma_chan=-1\r\n"
        "tovk_app_buf_size=20480\n"
        "tovk_num_reserved_modules=1\n"
        "tovk_mod_vals=0x1234,245\n"
        "discovery_pause_ms=0\n"
        "unload_pause_ms=0");  // no final newline
    ASSERT_EQ(varnel_params_load_file(&p_, path.c_str(), err_, sizeof(err_)), 0) << err_;
    tovk_config_info_t c;
    ASSERT_EQ(varnel_params_to_config(&p_, &c, err_, sizeof(err_)), 0) << err_;
    EXPECT_EQ(c.machine_id, 7u);
    EXPECT_EQ(c.num_tovk_isa_addrs, 2u);
    EXPECT_EQ(c.tovk_isa_addrs[0], 0x300u);
    EXPECT_EQ(c.tovk_isa_addrs[1], 0x340u);
    // 0x7FFFFFFF in the file arrives in the record as -1, so the conversion changes this value,
    // while the -1 given for tovk_isa_dma_chan comes through as written.
    EXPECT_EQ(c.tovk_isa_hw_int, -1);
    EXPECT_EQ(c.tovk_isa_dma_chan, -1);
    // The single tovk_app_buf_size setting fills both the input and the output size.
    EXPECT_EQ(c.tovk_app_in_buf_size, 20480u);
    EXPECT_EQ(c.tovk_app_out_buf_size, 20480u);
    // The pair 0x1234,245 is flat in the file; its first value becomes the identifier and its
    // second the module number of reserved entry 0.
    EXPECT_EQ(c.reserved_modules[0].module_identifier, 0x1234u);
    EXPECT_EQ(c.reserved_modules[0].module_num, 245u);
    // An explicit 0 must survive as 0 here instead of falling back to the initial 3000. The pauses
    // are read from p_, where the loader left them.
    EXPECT_EQ(p_.stOptions.uDiscoveryPauseMS, 0u);
    EXPECT_EQ(p_.stOptions.uUnloadPauseMS, 0u);
}

TEST_F(StartupParamsTest, ArgumentsOverrideTheFile)
{
    std::string path = File("tovk_machine_id=7\n");
    ASSERT_EQ(varnel_params_load_file(&p_, path.c_str(), err_, sizeof(err_)), 0) << err_;
    char a1[] = "--tovk_machine_id=9", a2[] = "tovk_fc_interval=500";
    char *argv[] = {a1, a2};
    // Both loads write into the same p_, so the later one wins: 7 from the file becomes 9. The two
    // arguments also show that the leading -- is optional.
    ASSERT_EQ(varnel_params_load_args(&p_, 2, argv, err_, sizeof(err_)), 0) << err_;
    tovk_config_info_t c;
    ASSERT_EQ(varnel_params_to_config(&p_, &c, err_, sizeof(err_)), 0) << err_;
    EXPECT_EQ(c.machine_id, 9u);
    EXPECT_EQ(c.tovk_velr_recv_fc_poll_interval, 500u);
}

struct BadLine {
    const char *name;
    std::string text;
    const char *error;  // after "<path>:"
};

class StartupParamsBadLineTest : public StartupParamsTest, public ::testing::WithParamInterface<BadLine> {};

TEST_P(StartupParamsBadLineTest, FileStopsAtTheBadLineAndNamesIt)
{
    std::string path = File(std::string("tovk_machine_id=5\n# fine so far\n") + GetParam().text + "\nntovk=1\n");
    EXPECT_EQ(varnel_params_load_file(&p_, path.c_str(), err_, sizeof(err_)), -1);
    EXPECT_EQ(std::string(err_), path + ":" + GetParam().error);
    EXPECT_EQ(p_.stModule.ntovk, 0u);  // nothing after the bad line was taken
    EXPECT_EQ(p_.stModule.tovk_machine_id, 5u);
}

// Two numeric cases sit just outside the limits: 4294967296 is 2^32, one above the largest 32-bit
// unsigned value, and -2147483649 is one below the smallest signed one. The list_too_long case has
// nine values for eight places. The nul_byte case passes its length of 22 (17 characters, the NUL,
// 4 more), because without it the string would end at the NUL and the line would be a valid
// setting.
INSTANTIATE_TEST_SUITE_P(
    Lines, StartupParamsBadLineTest,
    ::testing::Values(
        BadLine{"no_equals", "tovk_machine_id 5", "3: expected name=value"},
        BadLine{"unknown", "tovk_colour=5", "3: unknown parameter 'tovk_colour'"},
        BadLine{"empty_value", "tovk_machine_id=", "3: no value for tovk_machine_id"},
        BadLine{"not_a_number", "tovk_machine_id=seven",
                "3: bad value 'seven' for tovk_machine_id (a 32-bit unsigned number)"},
        BadLine{"trailing_junk", "tovk_machine_id=5x",
                "3: bad value '5x' for tovk_machine_id (a 32-bit unsigned number)"},
        BadLine{"too_big", "tovk_history_size=4294967296",
                "3: bad value '4294967296' for tovk_history_size (a 32-bit unsigned number)"},
        BadLine{"negative_unsigned", "tovk_machine_id=-1",
                "3: bad value '-1' for tovk_machine_id (a 32-bit unsigned number)"},
        BadLine{"signed_too_small", "tovk_isa_hw_int=-2147483649",
                "3: bad value '-2147483649' for tovk_isa_hw_int (a 32-bit signed number)"},
        BadLine{"list_too_long", "tovk_isa_addrs=1,2,3,4,5,6,7,8,9", "3: more than 8 values for tovk_isa_addrs"},
        BadLine{"list_hole", "tovk_isa_addrs=1,,3", "3: bad value '' for tovk_isa_addrs (a 32-bit unsigned number)"},
        BadLine{"bare_hex", "tovk_machine_id=0x", "3: bad value '0x' for tovk_machine_id (a 32-bit unsigned number)"},
        BadLine{"nul_byte", std::string("tovk_machine_id=6\0junk", 22), "3: not a text line"}),
    [](const ::testing::TestParamInfo<BadLine> &i) { return std::string(i.param.name); });

TEST_F(StartupParamsTest, OverlongLineIsRefused)
{
    // The name and equals sign take 16 characters, so the line has 5016, beyond the 4096 limit.
    std::string path = File("tovk_machine_id=" + std::string(5000, '1') + "\n");
    EXPECT_EQ(varnel_params_load_file(&p_, path.c_str(), err_, sizeof(err_)), -1);
    EXPECT_EQ(std::string(err_), path + ":1: longer than 4096 characters");
}

TEST_F(StartupParamsTest, BadArgumentIsNamedByPosition)
{
    char a1[] = "tovk_machine_id=9", a2[] = "machine=3";
    char *argv[] = {a1, a2};
    EXPECT_EQ(varnel_params_load_args(&p_, 2, argv, err_, sizeof(err_)), -1);
    // Positions count from 1 within the array passed in, which has no program name in front.
    EXPECT_STREQ(err_, "argument 2: unknown parameter 'machine'");
}

TEST_F(StartupParamsTest, MissingFileIsReported)
{
    EXPECT_EQ(varnel_params_load_file(&p_, "/nonexistent/varnel.conf", err_, sizeof(err_)), -1);
    EXPECT_STREQ(err_, "/nonexistent/varnel.conf: cannot open: No such file or directory");
}

TEST_F(StartupParamsTest, OutOfRangeValuesFailTheCoreChecksWithTheirLines)
{
    std::string path = File("tovk_phy_buf_size=100\n\ntovk_machine_id=127\n");
    ASSERT_EQ(varnel_params_load_file(&p_, path.c_str(), err_, sizeof(err_)), 0) << err_;
    tovk_config_info_t c;
    EXPECT_EQ(varnel_params_to_config(&p_, &c, err_, sizeof(err_)), -1);
    EXPECT_EQ(std::string(err_), path + ":1: Invalid parameter tovk_phys_buf_size = 100 (set by tovk_phy_buf_size); " +
                                     path + ":3: Invalid parameter machine_id = 127 (set by tovk_machine_id)");
}

TEST_F(StartupParamsTest, CheckFailureOfAnUnsetParameterHasNoPlace)
{
    char a1[] = "tovk_history_enable=1", a2[] = "tovk_history_size=100";
    char *argv[] = {a1, a2};
    ASSERT_EQ(varnel_params_load_args(&p_, 2, argv, err_, sizeof(err_)), 0) << err_;
    tovk_config_info_t c;
    EXPECT_EQ(varnel_params_to_config(&p_, &c, err_, sizeof(err_)), -1);
    EXPECT_STREQ(err_, "argument 2: Invalid parameter tovk_history_size = 100 (set by tovk_history_size)");
    // Initialising again also forgets where values came from, and the direct write below records
    // no origin, so the message starts without a place.
    varnel_params_init(&p_);
    p_.stModule.tovk_do_reset = 3;
    EXPECT_EQ(varnel_params_to_config(&p_, &c, err_, sizeof(err_)), -1);
    EXPECT_STREQ(err_, "Invalid parameter do_initial_reset = 3 (set by tovk_do_reset)");
}

TEST_F(StartupParamsTest, SmallErrorBufferIsNeverOverrun)
{
    char small[16];
    std::memset(small, 'x', sizeof(small));
    char a1[] = "tovk_colour_of_the_driver=5";
    char *argv[] = {a1};
    EXPECT_EQ(varnel_params_load_args(&p_, 1, argv, small, 8), -1);
    // With a size of 8 the message is cut to 7 characters plus the NUL. The byte at index 8 lies
    // past the stated size and must keep its x.
    EXPECT_EQ(std::string(small, 8), std::string("argumen\0", 8));
    EXPECT_EQ(small[8], 'x');
    p_.stModule.tovk_machine_id = 0;
    p_.stModule.tovk_phy_buf_size = 1;
    tovk_config_info_t c;
    EXPECT_EQ(varnel_params_to_config(&p_, &c, small, 8), -1);
    EXPECT_EQ(small[8], 'x');
    EXPECT_LT(std::strlen(small), 8u);
}

}  // namespace
