// The PCI and I/O calls of the user-space kernel-services layer: a process
// without a fake board has no PCI and no ISA; with one, configuration
// space, BARs, mappings, interrupt lines, ports and DMA pages reach it.
#include <gtest/gtest.h>

#include <vector>

#include "driver_rig.h"
#include "fake_board.h"

namespace kerndep_io_test {
namespace {

using varnel_test::FakeBoard;

TEST(KerndepIo, WithoutABoardThereIsNoPciAndPortsFloat)
{
    // Set explicitly, so the result does not depend on a board that was installed earlier in the
    // process.
    kerndep_user_board_set(nullptr);
    EXPECT_EQ(kerndep_pci_get_device(0xFFFF, 0xFFFF, nullptr), nullptr);
    // Reads without a board give all ones at each width. ISA discovery relies on this value to
    // recognise an address where nothing answers.
    EXPECT_EQ(kerndep_inw(0x300), 0xFFFF);
    EXPECT_EQ(kerndep_inb(0x300), 0xFF);
    EXPECT_EQ(kerndep_inl(0x300), 0xFFFFFFFFu);
    kerndep_outw(0x1234, 0x300);  // goes nowhere
    EXPECT_EQ(kerndep_ioremap(0xF0000000u, 4096), nullptr);
    EXPECT_LT(kerndep_request_irq_shared(11, [](int, void *) { return kerndep_IRQ_HANDLED; }, nullptr, "t"), 0);
}

// Two devices in a fixed order: the first has two BARs and an interrupt line, the second only its
// ids. The search test depends on that order.
class KerndepIoBoard : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto &a = board_.AddPci();
        a.vendor = 0x10B5;
        a.device = 0x9050;
        a.irq = 11;
        // The vendor id is held twice, in the field used for searching and here as config bytes,
        // low byte first. The interrupt line at 0x3C repeats a.irq in the same way, so change both
        // together.
        a.config[0] = 0xB5;
        a.config[1] = 0x10;
        a.config[0x3C] = 11;
        a.bars[0].start = 0xF0000000u;
        a.bars[0].flags = KERNDEP_PCI_RES_MEM;
        // The size of the byte vector is the length reported for the BAR, here 256. A BAR without
        // bytes counts as absent.
        a.bars[0].bytes.assign(0x100, 0);
        a.bars[1].start = 0xE000;
        a.bars[1].flags = KERNDEP_PCI_RES_IO;
        a.bars[1].bytes.assign(0x80, 0);
        auto &b = board_.AddPci();
        b.vendor = 0x8086;
        b.device = 0xB555;
        board_.Install();
    }
    FakeBoard board_;
};

TEST_F(KerndepIoBoard, DevicesAreFoundByIdsInOrder)
{
    kerndep_pci_dev *plx = kerndep_pci_get_device(0x10B5, 0x9050, nullptr);
    ASSERT_NE(plx, nullptr);
    // The last argument is the device to continue after, so a search past the only match ends with
    // null.
    EXPECT_EQ(kerndep_pci_get_device(0x10B5, 0x9050, plx), nullptr);
    // 0xFFFF matches any vendor or device, which makes this a walk over all devices in the order
    // they were added.
    kerndep_pci_dev *any = kerndep_pci_get_device(0xFFFF, 0xFFFF, nullptr);
    EXPECT_EQ(any, plx);
    kerndep_pci_dev *bridge = kerndep_pci_get_device(0xFFFF, 0xFFFF, any);
    ASSERT_NE(bridge, nullptr);
    EXPECT_EQ(kerndep_pci_get_device(0x8086, 0xB555, nullptr), bridge);
    EXPECT_EQ(kerndep_pci_irq(plx), 11u);
    EXPECT_EQ(kerndep_pci_enable_device(plx), 0);
}

TEST_F(KerndepIoBoard, ConfigurationSpaceReadsAndWrites)
{
    kerndep_pci_dev *d = kerndep_pci_get_device(0x10B5, 0x9050, nullptr);
    ASSERT_NE(d, nullptr);
    uint16_t w = 0;
    uint32_t l = 0;
    uint8_t b = 0;
    EXPECT_EQ(kerndep_pci_read_config_word(d, 0, &w), 0);
    EXPECT_EQ(w, 0x10B5);
    EXPECT_EQ(kerndep_pci_read_config_byte(d, 0x3C, &b), 0);
    EXPECT_EQ(b, 11);
    EXPECT_EQ(kerndep_pci_write_config_dword(d, 0x10, 0xF0000000u), 0);
    EXPECT_EQ(kerndep_pci_read_config_dword(d, 0x10, &l), 0);
    EXPECT_EQ(l, 0xF0000000u);
    // A dword needs an offset that is a multiple of 4, so 0x11 fails. The space has 256 bytes,
    // which makes 252 the last valid dword offset.
    EXPECT_NE(kerndep_pci_read_config_dword(d, 0x11, &l), 0) << "unaligned";
    EXPECT_NE(kerndep_pci_read_config_dword(d, 256, &l), 0) << "past the space";
}

TEST_F(KerndepIoBoard, BarsRegionsAndMappedRegisters)
{
    kerndep_pci_dev *d = kerndep_pci_get_device(0x10B5, 0x9050, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(kerndep_pci_resource_start(d, 0), 0xF0000000u);
    EXPECT_EQ(kerndep_pci_resource_len(d, 0), 0x100u);
    EXPECT_EQ(kerndep_pci_resource_flags(d, 0), KERNDEP_PCI_RES_MEM);
    EXPECT_EQ(kerndep_pci_resource_flags(d, 1), KERNDEP_PCI_RES_IO);
    EXPECT_EQ(kerndep_pci_resource_len(d, 2), 0u);
    EXPECT_EQ(kerndep_pci_request_region(d, 0, "t"), 0);
    EXPECT_NE(kerndep_pci_request_region(d, 0, "t"), 0) << "taken already";
    EXPECT_NE(kerndep_pci_request_region(d, 2, "t"), 0) << "no such BAR";
    // Only the first of the three requests counts; the refused ones leave nothing to release.
    EXPECT_EQ(kerndep_user_regions_held(), 1u);
    kerndep_pci_release_region(d, 0);
    EXPECT_EQ(kerndep_user_regions_held(), 0u);

    std::vector<std::pair<uint64_t, uint32_t>> writes;
    // The hook records the bus address and width of each write. It refers to the local vector, so
    // no register may be written once the test body has ended.
    board_.onMemWrite = [&](uint64_t bus, uint32_t width, uint32_t) { writes.emplace_back(bus, width); };
    auto *regs = static_cast<uint8_t *>(kerndep_ioremap(0xF0000000u, 0x100));
    ASSERT_NE(regs, nullptr);
    EXPECT_EQ(kerndep_user_mappings_held(), 1u);
    kerndep_writel(0x11223344u, regs + 0x64);
    EXPECT_EQ(kerndep_readl(regs + 0x64), 0x11223344u);
    // The value is stored low byte first as 44 33 22 11 from 0x64 on, so the word at 0x66 is
    // 0x1122 and the byte at 0x64 is 0x44.
    EXPECT_EQ(kerndep_readw(regs + 0x66), 0x1122);
    EXPECT_EQ(kerndep_readb(regs + 0x64), 0x44);
    kerndep_writeb(0x5A, regs + 0x10);
    // Reads do not reach the hook. The count is checked before the block copy below, which could
    // add more writes.
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(writes[0], std::make_pair(uint64_t{0xF0000064u}, 4u));
    EXPECT_EQ(writes[1], std::make_pair(uint64_t{0xF0000010u}, 1u));
    // Seven bytes, so the copy also has to handle a tail that does not fill a word or dword.
    const uint8_t src[7] = {1, 2, 3, 4, 5, 6, 7};
    uint8_t back[7] = {};
    kerndep_memcpy_toio(regs + 0x20, src, sizeof(src));
    kerndep_memcpy_fromio(back, regs + 0x20, sizeof(back));
    EXPECT_EQ(0, std::memcmp(src, back, sizeof(src)));
    kerndep_iounmap(regs);
    EXPECT_EQ(kerndep_user_mappings_held(), 0u);
}

TEST_F(KerndepIoBoard, SharedInterruptLinesRunEveryHandler)
{
    // Static because handlers passed as plain function pointers cannot capture locals; the counts
    // are therefore set to zero at each run.
    static int calls[2];
    calls[0] = calls[1] = 0;
    auto h0 = [](int, void *) { calls[0]++; return kerndep_IRQ_HANDLED; };
    auto h1 = [](int, void *) { calls[1]++; return kerndep_IRQ_NONE; };
    int a0 = 0, a1 = 0;
    // The address given with each handler identifies it on the shared line, and the same one must
    // be used to free it.
    ASSERT_EQ(kerndep_request_irq_shared(11, h0, &a0, "t"), 0);
    ASSERT_EQ(kerndep_request_irq_shared(11, h1, &a1, "t"), 0);
    EXPECT_EQ(kerndep_user_irq_raise(11), 1);
    EXPECT_EQ(kerndep_user_irq_raise(5), 0);
    kerndep_free_irq(11, &a0);
    // Only the second handler is left. It runs, but reports that the interrupt was not its own, so
    // the result is 0 while its count reaches 2.
    EXPECT_EQ(kerndep_user_irq_raise(11), 0);
    kerndep_free_irq(11, &a1);
    EXPECT_EQ(calls[0], 1);
    EXPECT_EQ(calls[1], 2);
}

TEST_F(KerndepIoBoard, DmaPagesHaveBusAddressesInsideThem)
{
    kerndep_pci_dev *d = kerndep_pci_get_device(0x10B5, 0x9050, nullptr);
    ASSERT_NE(d, nullptr);
    auto *page = static_cast<uint8_t *>(kerndep_get_free_page(d));
    ASSERT_NE(page, nullptr);
    const uint64_t bus = kerndep_virt_to_bus(page);
    EXPECT_NE(bus, 0u);
    // The inverted mask keeps the offset within a page; with 4096-byte pages that is the low 12
    // bits, which must be zero.
    EXPECT_EQ(bus & ~kerndep_PAGE_MASK(), 0u) << "page aligned";
    EXPECT_EQ(kerndep_virt_to_bus(page + 100), bus + 100);
    // Zero means that there is no bus address, which is why the page itself must never get address
    // 0.
    EXPECT_EQ(kerndep_virt_to_bus(page + kerndep_PAGE_SIZE()), 0u) << "past the page";
    EXPECT_LE(bus + kerndep_PAGE_SIZE(), 0x100000000ull) << "a board with a 32-bit DMA mask reaches it";
    EXPECT_EQ(kerndep_user_dma_at(bus + 100, 8), page + 100) << "the board sees the page at its bus address";
    // The range starts 4 bytes before the end and is 8 long, so half of it lies outside. A range
    // is refused whole, even if its start is inside the page.
    EXPECT_EQ(kerndep_user_dma_at(bus + kerndep_PAGE_SIZE() - 4, 8), nullptr) << "a range past the page";
    kerndep_free_page(page);
    EXPECT_EQ(kerndep_get_free_page(nullptr), nullptr);
}

}  // namespace
}  // namespace kerndep_io_test
