// Memory sizing of the device interface: the figure for the initial access
// sessions is computed without wrapping; application buffer sizes whose
// figure no longer fits 32 bits are refused, not reported as a small block.
#include <gtest/gtest.h>

#include <cstdint>

extern "C" {
#include "ubrent.h"
}

namespace {

struct NeedCase {
    const char *name;
    uint32_t in, out;
    bool fits;
};

class UbrentMemoryNeed : public ::testing::TestWithParam<NeedCase> {};

TEST_P(UbrentMemoryNeed, RegularNeedOrOverflow)
{
    const NeedCase &c = GetParam();
    const ubrent_config saved = gstUbrentConfig;
    gstUbrentConfig.tovk_app_in_buf_size = c.in;
    gstUbrentConfig.tovk_app_out_buf_size = c.out;
    uint32_t reg = 0, dma = 1;
    const GDI_STS sts = GDI_SYS_APL_IOCTL_InitMemoryNeeded(&reg, &dma);
    gstUbrentConfig = saved;
    if (!c.fits) {
        EXPECT_EQ(sts, GDI_STS_OVERFLOW);
        return;
    }
    const uint64_t expect = (uint64_t(c.in) + c.out + sizeof(access_session_info)) * UBRENT_SESSIONS_INITIAL +
                            UBRENT_OPEN_COUNT_SLOTS * sizeof(tovk_open_count) +
                            UBRENT_ORDINALS_MAX * sizeof(tovk_channel_ordinal) + UBRENT_HIGH_PRIO_POOL_SIZE +
                            UBRENT_SESSIONS_MAX * sizeof(access_session_info *);
    ASSERT_EQ(sts, GDI_STS_OK);
    EXPECT_EQ(reg, expect);
    EXPECT_EQ(dma, 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, UbrentMemoryNeed,
                         ::testing::Values(NeedCase{"defaults", 10240, 10240, true},
                                           NeedCase{"large_but_fitting", 0x2000000, 0x2000000, true},
                                           // 72 MiB each: sixty sessions no longer fit 32 bits
                                           NeedCase{"product_wraps", 0x4800000, 0x4800000, false},
                                           // the sum of the two sizes wraps on its own
                                           NeedCase{"sum_wraps", 0xFFFFFFFFu, 0xFFFFFFFFu, false}),
                         [](const ::testing::TestParamInfo<NeedCase> &i) { return std::string(i.param.name); });

}  // namespace
