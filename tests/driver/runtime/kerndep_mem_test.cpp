// Blocks of the driver memory region obtained and returned by the system
// layer. No region is declared here, so the region refuses every block
// (GDI_STS_INIT): what is checked is how the layer obtains blocks and that a
// refused block goes back.
#include <string>

#include "kerndep_fixture.h"

extern "C" {
#include "kerndep_hist.h"
}

namespace {

struct Console {
    std::string text;
};
void Capture(int, const char *text, void *ctx) { static_cast<Console *>(ctx)->text += text; }

class KerndepMemBlocksTest : public KerndepTest {
protected:
    void TearDown() override
    {
        kerndep_user_alloc_fail_next(0);
        kerndep_user_console_set(nullptr, nullptr);
        KerndepTest::TearDown();
    }
};

TEST_F(KerndepMemBlocksTest, RegionRefusalIsPassedOnAndTheBlockReturned)
{
    EXPECT_EQ(GDI_SYS_MemExpand(65536), GDI_STS_INIT);
}

TEST_F(KerndepMemBlocksTest, NoMemoryIsAFailure)
{
    kerndep_user_alloc_fail_next(1);
    EXPECT_EQ(GDI_SYS_MemExpand(65536), GDI_STS_FAILED);
}

struct ExpandRow {
    uint32_t failures;   // allocations that fail before one succeeds
    GDI_STS expected;
};
class KerndepMemExpandInInterruptWork : public KerndepMemBlocksTest,
                                 public ::testing::WithParamInterface<ExpandRow> {};

// In interrupt work the size is halved after each failed atomic allocation,
// down to eighths; beyond that the expansion fails.
TEST_P(KerndepMemExpandInInterruptWork, HalvesDownToEighths)
{
    ASSERT_EQ(tovk_lock_dpc(KERNDEP_WORK_PCI), 0);
    ASSERT_TRUE(kerndep_in_interrupt());
    kerndep_user_alloc_fail_next(GetParam().failures);
    EXPECT_EQ(GDI_SYS_MemExpand(65536), GetParam().expected);
    GDI_SYS_UnlockAll();
}

INSTANTIATE_TEST_SUITE_P(Table, KerndepMemExpandInInterruptWork,
                         ::testing::Values(ExpandRow{0, GDI_STS_INIT}, ExpandRow{1, GDI_STS_INIT},
                                           ExpandRow{3, GDI_STS_INIT},
                                           ExpandRow{4, GDI_STS_FAILED}));

TEST_F(KerndepMemBlocksTest, FreeingAnUnknownBlockIsReportedAndIgnored)
{
    DRO_VAK_HISTORY_CONFIG config{1, 4096, 0, 0, 1};
    ASSERT_EQ(DRO_VAK_HistoryInit(&config), GDI_STS_OK);
    Console console;
    kerndep_user_console_set(Capture, &console);
    int not_a_block = 0;
    GDI_SYS_MemFree(&not_a_block, 4);
    char expected[128];
    snprintf(expected, sizeof(expected),
             "VARNEL: Warning: Memory ptr 0x%016llX for free not found in list\n",
             static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&not_a_block)));
    EXPECT_EQ(console.text, expected);
    const uint8_t *ring = nullptr;
    uint32_t start = 0;
    uint32_t end = 0;
    ASSERT_EQ(DRO_VAK_HistoryBufGet(&ring, 0, 0, &start, &end), 4096u);
    EXPECT_GT(end, start);
    DRO_VAK_HistoryTerm();
}

}  // namespace
