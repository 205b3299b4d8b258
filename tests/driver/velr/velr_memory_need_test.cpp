// Memory sizing of the router with configuration values whose figure no
// longer fits 32 bits: refused, not reported as a small block.
#include "velr_fixture.h"

namespace velr_test {
namespace {

struct WrapCase {
    const char *name;
    uint32_t memMinKiB, lnodeInit;
};

class MemoryNeedWrapTest : public ::testing::TestWithParam<WrapCase> {};

TEST_P(MemoryNeedWrapTest, FigureBeyond32BitsIsRefused)
{
    dstVELRConfig saved = gstVELRConfig;
    gstVELRConfig.tovk_velr_mem_min = GetParam().memMinKiB;
    gstVELRConfig.tovk_lnode_init = GetParam().lnodeInit;
    uint32_t reg = 1, dma = 1;
    const GDI_STS sts = GDI_SYS_VELR_InitMemoryNeeded(&reg, &dma);
    gstVELRConfig = saved;
    gstUTL.mm_uMemDeclared = 0;
    gstUTL.mm_uMemoryRegNeededVelr = 0;
    EXPECT_EQ(sts, GDI_STS_OVERFLOW);
}

INSTANTIATE_TEST_SUITE_P(Figures, MemoryNeedWrapTest,
                         ::testing::Values(WrapCase{"memory_minimum", 0x400000, 1024},   // 4 GiB of KiB
                                           WrapCase{"node_count", 178, 0xFFFFFFFFu},
                                           WrapCase{"sum", 0x3FFFFF, 0x10000000}),
                         [](const ::testing::TestParamInfo<WrapCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace velr_test
