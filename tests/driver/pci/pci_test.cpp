// The PCI transport and the Linux PCI glue inside the whole driver (started
// as the module load starts it), talking to fake PCI boards through the
// kernel-services layer's PCI, register and DMA calls, on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver_rig.h"
#include "fake_board.h"
#include "fake_pci.h"

extern "C" {
#include "dro_vak_obj.h"
#include "dro_vak_pkt.h"
#include "merosk_start.h"
#include "sorvik.h"
#include "tolvane.h"
}

namespace pci_test {
namespace {

using varnel_test::FakeBoard;
using varnel_test::FakePci;
using varnel_test::kForever;

constexpr varnel_core_options kNoPause{0, 0};
// Serial words: switch in bits 24-31, capability in 16-23 (bit 0 packet
// version 1, bit 1 I2O type 2), serial number in 0-15.
constexpr uint32_t Serial(uint32_t sw, uint32_t cap, uint32_t num)
{
    // The parts are not masked, so a value wider than its field would run into the next one.
    // Serial(3, 1, 0x200) gives 0x03010200.
    return sw << 24 | cap << 16 | num;
}

// Runs the driver against fake PCI boards. SetUp only fills in the configuration; a test adds its
// boards and sets their behaviour, then starts the driver once through Start, StartWithClock or
// StartAndSettle, because discovery runs inside the start. From then on time moves when a test
// moves it. The fake boards' state is read and changed under pci_.Lock(), and the guard is held in
// a block of its own wherever the driver is to run again afterwards.
class PciTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(varnel_test::ManualClockStart(1000, 1000), GDI_STS_OK);
        // The sink goes in before the start, so that messages of a start that fails are caught as
        // well; several tests look for the reason of a refusal in console_.
        kerndep_user_console_set(varnel_test::ConsoleCapture::Sink, &console_);
        GDI_SYS_INT_ConfigDefaultsSet(&cfg_);
        cfg_.tovk_history_enable = 1;
        cfg_.tovk_history_size = 256 * 1024;
        cfg_.tovk_num_hists_phy = 8;
        cfg_.tovk_hist_phy_admin_only = 0;
        cfg_.do_initial_reset = 0;  // reset by command: no pause on the manual clock
    }
    void TearDown() override
    {
        // Sessions and the packet pool are driver objects, so they are given back while the driver
        // still runs; varnel_core_stop comes after them.
        for (dstSession *s : sessions_)
            GDI_APL_VELR_SessionDestroy(s);
        if (pool_)
            DRO_VAK_ObjectDestroy(pool_);
        varnel_core_stop();
        // These counts mean something only after the stop, which is when the driver has let go of
        // its boards. They are checked for the tests whose start is refused too, so a failed start
        // must also give back what it had claimed.
        EXPECT_EQ(kerndep_user_regions_held(), 0u) << "the glue gives every region back";
        EXPECT_EQ(kerndep_user_mappings_held(), 0u) << "and every mapping";
        EXPECT_EQ(board_.strayAccesses(), 0u) << "no register access outside the windows the boards report";
        board_.Uninstall();
        // The sink was handed the address of console_, a member of this fixture, so it is taken
        // out before the fixture is destroyed.
        kerndep_user_console_set(nullptr, nullptr);
        kerndep_user_clock_real();
    }

    GDI_STS Start()
    {
        // The fake boards have to answer before the driver looks for them. The result is returned
        // rather than checked, since some tests expect the start to fail.
        board_.Install();
        return varnel_core_start(&cfg_, &kNoPause);
    }
    // A start whose resets sleep: it runs on a thread while the manual
    // clock moves on in 10 ms steps (bounded in real time).
    GDI_STS StartWithClock()
    {
        // The flag is atomic because the loop below polls it while the thread runs. The status is
        // a plain variable, read once the inner scope has ended the thread object, and it begins
        // as a failure so that an unfinished start cannot pass for a good one.
        std::atomic<bool> done{false};
        GDI_STS sts = GDI_STS_FAILED;
        {
            varnel_test::JoiningThread t([&] {
                sts = Start();
                done = true;
            });
            // The limit uses the real clock, because the manual one moves only through this loop
            // and could not end it if the driver hung.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!done && std::chrono::steady_clock::now() < deadline) {
                // Each step gives the driver 10 ms of its own time for about 50 microseconds of
                // real time, so a 10 second wait in the driver takes some 1000 steps and well
                // under a second in most runs.
                kerndep_user_clock_advance_ms(10);
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
        }
        EXPECT_TRUE(done);
        return sts;
    }
    // For boards whose start does not sleep, as nothing moves the clock during it. An ASSERT here
    // leaves only this helper and not the calling test, which is why the fixtures built on it
    // check pci_num_modules again themselves.
    void StartAndSettle()
    {
        ASSERT_EQ(Start(), GDI_STS_OK) << console_.Text();
        Poll();
        // What the boards took during the start and the first poll is forgotten, so a test can
        // count its own packets from taken[0]. The lock is taken after the poll, not across it.
        auto g = pci_.Lock();
        for (size_t i = 0; i < pci_.Count(); i++)
            pci_.P(static_cast<int>(i)).taken.clear();
    }
    // The 10 ms poll timer and the retry pass.
    static void Poll() { kerndep_user_clock_advance_ms(10); }

    // The index counts registered modules, not ports. With one four-processor bridge there are
    // five ports but four modules, and the children are found through port_to_module[1] to
    // port_to_module[4].
    static tovk_module_info &Mod(uint32_t i) { return pci_module_info_list[i]; }
    static uint32_t ModNum(uint32_t i) { return Mod(i).m_addr.mm_bModule; }
    // Takes the session of the first queue in the module's used list, so the module must be
    // registered and have at least one queue in use.
    static dstSession *AdminSession(uint32_t i) { return Mod(i).used_queues->sess_handle; }
    // Another queue of a module: a facility session at the module.
    static dstSession *FacilitySession(uint32_t i, uint8_t facility)
    {
        dstFacility *f = nullptr;
        // The address is a copy of the module's own with another facility and channel 1, so two
        // calls with different facilities give two separate queues at the same module.
        TOVKANOR_ADDRESS a = Mod(i).m_addr;
        a.mm_bFacility = facility;
        a.mm_bChannel = 1;
        // The facility is created with the driver lock held, and the lock is released before the
        // result is checked. On failure the function returns null, which callers test for.
        GDI_SYS_LockAll();
        GDI_STS sts = fnVELR_FacilityCreate(Mod(i).mod_handle, a, &f);
        GDI_SYS_UnlockAll();
        EXPECT_EQ(sts, GDI_STS_OK);
        return f ? f->mm_pstSession : nullptr;
    }

    // Queues a packet of `size` bytes in all (length field included) on a
    // module session and tells the transport, as the router would.
    std::vector<uint8_t> QueuePacket(dstSession *s, uint32_t size, uint8_t flags = 0x04)
    {
        // The size must be at least 3, since the flags go into byte 2. The length field is
        // little-endian and does not count itself: size 1024 stores 1022, bytes FE 03, and size
        // 1025 stores 1023, bytes FF 03.
        std::vector<uint8_t> b(size);
        b[0] = static_cast<uint8_t>(size - 2);
        b[1] = static_cast<uint8_t>((size - 2) >> 8);
        for (uint32_t i = 2; i < size; i++)
            b[i] = static_cast<uint8_t>(0x30 + i);
        // Written after the fill loop, which also covers byte 2. The loop's pattern reaches the
        // address bytes as well, so bytes 3 to 6 hold 33, 34, 35 and 36 hex whatever the size,
        // provided the packet is that long.
        b[2] = flags;
        // The pool is made at the first packet and shared by later ones; TearDown destroys it if
        // it exists.
        if (pool_ == nullptr) {
            EXPECT_EQ(DRO_VAK_BufferPoolCreate(&pool_, nullptr, 65536, 0, 4096, 0, 1, nullptr, nullptr), GDI_STS_OK);
        }
        // A pool of the test's own, so that even an oversize packet can be
        // queued.
        GDI_MESSAGE *m = varnel_test::PacketMessage(pool_, b);
        EXPECT_NE(m, nullptr);
        if (m == nullptr)
            return {};
        // The message has to be in the session before the transport is told, because the transport
        // fetches it from there. Tests on I2O boards look at the result straight after this call,
        // without a poll in between.
        EXPECT_EQ(fnGenericVELR_MsgPush(s, m), GDI_STS_OK);
        GDI_PHY_PDM_PCI_OnMsgAvailable(s);
        return b;
    }
    // Packets queued on a session, offered or held back (an inactive
    // module's session holds its packets back).
    static uint32_t Queued(dstSession *s)
    {
        // Both counts are added, so a packet that was put back is seen even when the session no
        // longer offers it, for example once its module is dead.
        uint32_t avail = 0, held = 0, state = 0;
        fnGenericVELR_MsgQuery(s, &avail, &held, &state);
        return avail + held;
    }
    dstSession *AppSession()
    {
        dstSession *s = nullptr;
        // The session is remembered for TearDown, so tests do not destroy it themselves. A failed
        // creation returns null and leaves nothing to clean up.
        EXPECT_EQ(varnel_test::DatagramSession(&s, varnel_test::Addr(0x90, 0x81, 0xFE, 1)), GDI_STS_OK);
        if (s)
            sessions_.push_back(s);
        return s;
    }
    // A board packet for the session, `length` bytes after the length field
    // (at least 12).
    static std::vector<uint8_t> BoardData(dstSession *to, uint32_t length)
    {
        // The subtraction is unsigned, so a length below 12 would wrap round to a huge size. A
        // length of 1022 gives a body of 1010 bytes and, with the length field, a packet of 1024.
        // The sender is module 0, which must be registered by then.
        std::vector<uint8_t> body(length - 12);
        for (size_t i = 0; i < body.size(); i++)
            body[i] = static_cast<uint8_t>(0xA0 + i);
        return varnel_test::BoardPacket(to->mm_stMASupported, Mod(0).m_addr, GDI_TOVK_VERB_DATA, body);
    }
    static std::vector<uint8_t> Receive(dstSession *s)
    {
        GDI_MESSAGE *m = nullptr;
        void *inst = nullptr;
        // An empty vector stands for nothing received. Otherwise the bytes are copied out first
        // and the message is freed at once, so the caller owns no driver buffer.
        if (GDI_APL_VELR_MsgReceive(s, &m, &inst) != GDI_STS_OK || m == nullptr)
            return {};
        std::vector<uint8_t> b = varnel_test::PacketBytes(m);
        DRO_VAK_BufferFree(m);
        return b;
    }
    static bool Logged(uint32_t mod, const char *fmt, uint32_t a = 0, uint32_t b = 0)
    {
        char line[160];
        std::snprintf(line, sizeof(line), fmt, mod, a, b);
        return varnel_test::HistoryHas(line, mod, 1) || varnel_test::HistoryHas(line, 0, 0);
    }
    // Takes every packet-sized buffer of the default and high-priority pools.
    std::vector<GDI_MESSAGE *> ExhaustPools()
    {
        // Sizes go from large to small, so that smaller buffers left after the 1024-byte requests
        // fail are taken too. A failed allocation ends only its own size; the bound of 4000 keeps
        // the loop finite if allocations went on succeeding. The caller owns the buffers and must
        // free them before the driver stops.
        std::vector<GDI_MESSAGE *> held;
        for (PBUFFER_POOL pool : {default_phy_pci_bufferpool, default_high_prio_bufferpool})
            for (uint32_t size : {1024u, 100u, 16u})
                for (int i = 0; i < 4000; i++) {
                    GDI_MESSAGE *m = nullptr;
                    void *pkt = nullptr;
                    if (DRO_VAK_TovPktAlloc(pool, &m, &pkt, nullptr, size) != GDI_STS_OK || m == nullptr)
                        break;
                    held.push_back(m);
                }
        return held;
    }

    tovk_config_info_t cfg_{};
    varnel_test::ConsoleCapture console_;
    // Must stay declared before pci_, whose constructor receives it: members are built in this
    // order and destroyed in the reverse one.
    FakeBoard board_;
    FakePci pci_{board_};
    std::vector<dstSession *> sessions_;
    PBUFFER_POOL pool_ = nullptr;
};

// ---- discovery ----

TEST_F(PciTest, WithoutBoardsNothingIsFoundAndTheVersionStays1)
{
    ASSERT_EQ(Start(), GDI_STS_OK) << console_.Text();
    EXPECT_EQ(pci_pdm_init, 1);
    EXPECT_EQ(tovk_num_pci_ports, 0u);
    EXPECT_EQ(pci_num_modules, 0u);
    EXPECT_EQ(gstVELRConfig.pkt_version, 1u);
    // The mask follows the packet version: 255 keeps the whole module byte under version 1, while
    // a driver that falls back to version 0 has 127.
    EXPECT_EQ(M_ADDR_MASK, 255);
}

TEST_F(PciTest, AFourProcessorBridgeGivesABridgePortAndFourChildren)
{
    // One board yields five ports: entry 0 for the bridge and entries 1 to 4 for its processors.
    // The returned index is that of the first processor in the fake.
    int c = pci_.AddBridge(4, true, Serial(0, 1, 0x100));
    ASSERT_EQ(Start(), GDI_STS_OK) << console_.Text();
    ASSERT_EQ(tovk_num_pci_ports, 5u);
    const tovk_pci_port &b = tovk_pci_ports[0];
    EXPECT_EQ(b.info, TOVK_PORT_BRIDGE);
    EXPECT_EQ(b.cpu_num, 4u);
    EXPECT_EQ(b.parent_device_num, 1u);
    for (uint32_t k = 0; k < 4; k++) {
        const tovk_pci_port &p = tovk_pci_ports[1 + k];
        EXPECT_EQ(p.info, TOVK_PORT_CHILD) << k;
        EXPECT_EQ(p.cpu_num, k);
        EXPECT_EQ(p.parent_device_num, 0u);
        // The bridge's own registers take the first 4096 bytes, so child k starts at 4096 * (k +
        // 1), while its memory starts at 4 MB * k. Child 3 is therefore at 0x4000 in the registers
        // and at 0xC00000 in memory, and child 0 shares the bridge's memory start.
        EXPECT_EQ(p.runtime_ptr - b.runtime_ptr, 4096 * static_cast<ptrdiff_t>(k + 1)) << "register windows 4096 apart";
        EXPECT_EQ(p.memory_ptr - b.memory_ptr, 0x400000 * static_cast<ptrdiff_t>(k)) << "memory windows 4 MB apart";
        EXPECT_EQ(p.window_size, 0x400000u);
        ASSERT_NE(port_to_module[1 + k], nullptr);
        EXPECT_EQ(port_to_module[1 + k]->i2o_enabled, 1) << "capability without bit 1: I2O type 1";
    }
    EXPECT_EQ(pci_num_modules, 4u);
    auto g = pci_.Lock();
    // Command 2 is the I2O type 1 enable, so it must come last, after the reset by command.
    EXPECT_EQ(pci_.P(c).commands.back(), 2u);
}

// 64-bit memory BARs above 4 GB: the windows are mapped where the boards
// put them (no access at the low alias, where the reset would write), and
// the boards come up as they do below 4 GB.
TEST_F(PciTest, WindowsAbove4GBAreMappedAtTheirOwnAddresses)
{
    // Cut to 32 bits these addresses would be 0xC0000000 and 0x40000000. A driver that dropped the
    // upper half would touch those places, and the fake counts that as stray accesses.
    pci_.SetNextWindows(0x1C0000000ull, 0x140000000ull);
    const int single = pci_.AddSingle(2, true, Serial(2, 1, 0x100));
    const int c = pci_.AddBridge(2, true, Serial(0, 1, 0x200));
    ASSERT_EQ(Start(), GDI_STS_OK) << console_.Text();
    EXPECT_EQ(board_.strayAccesses(), 0u) << "an access at a window's low 32-bit alias";
    // One single board and two bridge children; the bridge port itself is not a module.
    EXPECT_EQ(pci_num_modules, 3u) << console_.Text();
    auto g = pci_.Lock();
    EXPECT_FALSE(pci_.P(single).commands.empty()) << "the single processor's reset reached it";
    EXPECT_FALSE(pci_.P(c).commands.empty()) << "the bridge's first processor's reset reached it";
}

// A bridge that must be refused, with the console text that gives the reason.
struct BadBridge {
    uint32_t cpus;
    bool modctrl;
    uint32_t memSize;  // 0: 4 MB per processor
    const char *line;
};

class PciBadBridgeTest : public PciTest, public ::testing::WithParamInterface<BadBridge> {};

TEST_P(PciBadBridgeTest, FailsTypeSelectionAndTheStart)
{
    const BadBridge &c = GetParam();
    pci_.AddBridge(c.cpus, c.modctrl, Serial(0, 1, 1), 11, c.memSize);
    EXPECT_NE(Start(), GDI_STS_OK);
    EXPECT_NE(console_.Text().find(c.line), std::string::npos) << console_.Text();
}

// Each text names the fault wanted from its case. Five processors with 4 MB would also be short of
// memory, yet the count is what must be reported. The second bridge has its full 8 MB and lacks
// only the control register. The third has 4 MB where two processors need 8.
INSTANTIATE_TEST_SUITE_P(Cases, PciBadBridgeTest,
                         ::testing::Values(BadBridge{5, true, 0x400000, "Invalid number of processors 5"},
                                           BadBridge{2, false, 0, "PCI module control register for 2 modules missing."},
                                           BadBridge{2, true, 0x400000, "PCI Memory size insufficient for 2 modules."}));

// The transport reaches each board type's registers at fixed offsets (a
// bridge's processors 4096 bytes apart behind its own), so a board that
// reports a smaller register or module control window is refused before
// any register is touched; one exactly big enough runs through a hardware
// reset, which reaches the last registers.
struct WindowCase {
    uint32_t boardType;
    uint32_t cpus;     // 0: a single board
    uint32_t runSize;  // reported register window
    uint32_t modSize;  // reported module control window (0: as the board has it)
    const char *line;  // the refusal, or null when the board runs
};

class PciWindowTest : public PciTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(PciWindowTest, ARegisterWindowTooSmallForTheBoardTypeIsRefusedBeforeAnyAccess)
{
    const WindowCase &c = GetParam();
    // A board that runs goes through a hardware reset (which sleeps, so on
    // a clock that moves); a refused one must not get as far as a reset
    // by command.
    cfg_.do_initial_reset = c.line ? 0 : 1;
    // Board type 0 is added without I2O, as in the doorbell tests; the other single types are
    // added with it.
    int proc = c.cpus ? pci_.AddBridge(c.cpus, true, Serial(0, 1, 0x10), 11, 0, c.boardType)
                      : pci_.AddSingle(c.boardType, c.boardType != 0, Serial(0, 1, 0x10));
    pci_.SetRunSize(proc, c.runSize);
    if (c.modSize)
        pci_.SetModctrlSize(proc, c.modSize);
    if (c.line) {
        // A refused window fails the whole start and does not just leave that board out. Neither
        // kind of reset may have reached the board: the hardware reset count stays at 0 and the
        // command list stays empty.
        EXPECT_NE(Start(), GDI_STS_OK);
        EXPECT_NE(console_.Text().find(c.line), std::string::npos) << console_.Text();
        auto g = pci_.Lock();
        EXPECT_EQ(pci_.P(proc).resets, 0u);
        EXPECT_TRUE(pci_.P(proc).commands.empty());
    } else {
        ASSERT_EQ(StartWithClock(), GDI_STS_OK) << console_.Text();
        EXPECT_EQ(console_.Text().find("insufficient"), std::string::npos) << console_.Text();
        ASSERT_EQ(pci_num_modules, c.cpus ? c.cpus : 1u);
        for (uint32_t k = 0; k < pci_num_modules; k++)
            EXPECT_FALSE(Mod(k).dead) << k;
        auto g = pci_.Lock();
        // One hardware reset serves the whole board, also when it is a bridge with four
        // processors.
        EXPECT_EQ(pci_.P(proc).resets, 1u);
    }
}

// The cases come in pairs, one byte too small and exactly enough. For type 1 each further
// processor adds 0x1000: 0x106C for one, 0x406C for four. In the last pair the register window of
// 0x3000 is ample for two processors, so that only the control window, 0x13 against 0x14 bytes,
// decides.
INSTANTIATE_TEST_SUITE_P(
    Cases, PciWindowTest,
    ::testing::Values(
        WindowCase{0, 0, 0xFB, 0, "PCI runtime register size FB insufficient for board type 0, FC needed."},
        WindowCase{0, 0, 0xFC, 0, nullptr},
        WindowCase{2, 0, 0xE1F, 0, "PCI runtime register size E1F insufficient for board type 2, E20 needed."},
        WindowCase{2, 0, 0xE20, 0, nullptr},
        WindowCase{4, 0, 0x10D73, 0, "PCI runtime register size 10D73 insufficient for board type 4, 10D74 needed."},
        WindowCase{4, 0, 0x10D74, 0, nullptr},
        WindowCase{1, 1, 0x106B, 0, "PCI runtime register size 106B insufficient for board type 1, 106C needed."},
        WindowCase{1, 1, 0x106C, 0, nullptr},
        WindowCase{1, 4, 0x406B, 0, "PCI runtime register size 406B insufficient for board type 1, 406C needed."},
        WindowCase{1, 4, 0x406C, 0, nullptr},
        WindowCase{3, 2, 0x246B, 0, "PCI runtime register size 246B insufficient for board type 3, 246C needed."},
        WindowCase{3, 2, 0x246C, 0, nullptr},
        WindowCase{1, 2, 0x3000, 0x13, "PCI module control register size 13 insufficient, 14 needed."},
        WindowCase{1, 2, 0x3000, 0x14, nullptr}));

// The switch value in the serial word and the module number the first child must get; the other
// children follow on from it.
struct SwitchCase {
    uint32_t sw;
    uint32_t first;
};

class PciSwitchTest : public PciTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(PciSwitchTest, ChildrenRequestTheirNumbersFromTheSwitch)
{
    pci_.AddBridge(4, true, Serial(GetParam().sw, 1, 0x200));
    ASSERT_EQ(Start(), GDI_STS_OK) << console_.Text();
    ASSERT_EQ(pci_num_modules, 4u);
    for (uint32_t k = 0; k < 4; k++)
        EXPECT_EQ(port_to_module[1 + k]->m_addr.mm_bModule, GetParam().first + k) << k;
}

// Switch values 3 and 40 both lead to modules 40 to 43, so a small value is translated while 40 is
// taken as it stands.
INSTANTIATE_TEST_SUITE_P(Cases, PciSwitchTest, ::testing::Values(SwitchCase{3, 40}, SwitchCase{40, 40}));

TEST_F(PciTest, OneProcessorWithoutVersion1MakesTheWholeDriverRunVersion0)
{
    pci_.AddSingle(4, true, Serial(0, 1, 1));
    // Capability 0 lacks bit 0, so this board speaks no version 1. The packet version is one
    // setting for the driver, and the first board has to go down to version 0 with it.
    pci_.AddSingle(2, true, Serial(0, 0, 2));
    ASSERT_EQ(Start(), GDI_STS_OK) << console_.Text();
    EXPECT_EQ(gstVELRConfig.pkt_version, 0u);
    EXPECT_EQ(M_ADDR_MASK, 127);
    EXPECT_EQ(M_ADDR_WILDCARD, 127);
    ASSERT_EQ(pci_num_modules, 2u);
    EXPECT_LT(ModNum(0), 0x80u) << "module bytes are kept without bit 7";
    EXPECT_TRUE(varnel_test::HistoryHas("Tovkanor packet version 0 selected"));
}

TEST_F(PciTest, AnInvalidSerialWordLeavesThatBoardInState3AndTheOthersRegistered)
{
    // A PCI read that nothing answers gives all ones, so this word means that the bus did not
    // deliver a serial number. The board keeps its entry as port 0 in the error state but gets no
    // module, and the second board is still port 1.
    pci_.AddSingle(4, true, 0xFFFFFFFFu);
    pci_.AddSingle(4, true, Serial(0, 1, 7));
    ASSERT_EQ(Start(), GDI_STS_OK) << console_.Text();
    EXPECT_EQ(tovk_pci_ports[0].info, TOVK_PORT_SINGLE_ERR);
    EXPECT_EQ(port_to_module[0], nullptr);
    EXPECT_EQ(tovk_pci_ports[1].info, TOVK_PORT_SINGLE);
    ASSERT_NE(port_to_module[1], nullptr);
    EXPECT_EQ(pci_num_modules, 1u);
    EXPECT_TRUE(varnel_test::HistoryHas(
        "Serial number register contents invalid. Probable bus configuration error. Module dead."));
}

TEST_F(PciTest, ASerialWordThatNeverComesFailsTheBoardAfter10Seconds)
{
    int a = pci_.AddSingle(4, true, Serial(0, 1, 1));
    pci_.AddSingle(4, true, Serial(0, 1, 2));
    {
        auto g = pci_.Lock();
        // Set before the start, as the driver reads the word during it. The wait sleeps between
        // reads, hence the start on a moving clock; ten seconds are about 1000 clock steps.
        pci_.P(a).serialDelayReads = kForever;
    }
    ASSERT_EQ(StartWithClock(), GDI_STS_OK) << console_.Text();
    EXPECT_EQ(tovk_pci_ports[0].info, TOVK_PORT_SINGLE_ERR);
    EXPECT_EQ(tovk_pci_ports[1].info, TOVK_PORT_SINGLE);
    EXPECT_TRUE(varnel_test::HistoryHas("Serial # failure for bus 1 dev 1 func 0 and CPU 0, module dead"));
}

TEST_F(PciTest, ADelayedSerialWordIsWaitedFor)
{
    int a = pci_.AddSingle(0, false, Serial(0, 1, 1));
    {
        auto g = pci_.Lock();
        // The word becomes readable after a limited number of reads, which falls inside the
        // driver's waiting time, so the board must come up normally.
        pci_.P(a).serialDelayReads = 20;
    }
    ASSERT_EQ(StartWithClock(), GDI_STS_OK) << console_.Text();
    EXPECT_EQ(tovk_pci_ports[0].info, TOVK_PORT_SINGLE);
    EXPECT_EQ(pci_num_modules, 1u);
}

TEST_F(PciTest, AHotSwappedBoardThatWouldChangeThePacketVersionIsRefused)
{
    pci_.AddSingle(4, true, Serial(0, 1, 1));
    // The unreadable serial word makes the load fail this port, which leaves a free place for the
    // board that is swapped in below.
    int late = pci_.AddSingle(4, true, 0xFFFFFFFFu);
    ASSERT_EQ(Start(), GDI_STS_OK) << console_.Text();
    ASSERT_EQ(tovk_pci_ports[1].info, TOVK_PORT_SINGLE_ERR);
    {
        auto g = pci_.Lock();
        pci_.P(late).serial = Serial(0, 0, 2);  // the board that comes now speaks version 0 only
    }
    GDI_SYS_LockAll();
    // Moves the port out of its error state by hand, under the driver lock, so that the late
    // discovery treats it as a board to bring up.
    tovk_pci_ports[1].info = TOVK_PORT_SINGLE;
    GDI_SYS_UnlockAll();
    // Starts as success, the opposite of the expected result, so the check below cannot pass
    // unless the call has really set it.
    GDI_STS sts = GDI_STS_OK;
    {
        std::atomic<bool> done{false};
        varnel_test::JoiningThread t([&] {
            // The argument is the port index. The call sleeps, so it has a thread of its own while
            // this one moves the clock, and it is made without the driver lock, unlike the
            // reinitialisation in a later test.
            sts = GDI_PHY_PCI_INT_LateModuleDiscovery(1);
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            kerndep_user_clock_advance_ms(10);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    EXPECT_EQ(sts, GDI_STS_FAILED);
    EXPECT_NE(console_.Text().find("New module incompatible with negotiated packet version 1"), std::string::npos)
        << console_.Text();
    EXPECT_EQ(port_to_module[1], nullptr);
    // The module already running uses version 1, so the refusal must leave the negotiated version
    // alone.
    EXPECT_EQ(gstVELRConfig.pkt_version, 1u);
}

TEST_F(PciTest, AHotSwappedCompatibleBoardIsRegisteredAndCanBeRemoved)
{
    pci_.AddSingle(4, true, Serial(0, 1, 1));
    int late = pci_.AddSingle(4, true, 0xFFFFFFFFu);
    ASSERT_EQ(Start(), GDI_STS_OK) << console_.Text();
    {
        auto g = pci_.Lock();
        pci_.P(late).serial = Serial(0, 1, 2);
    }
    GDI_SYS_LockAll();
    tovk_pci_ports[1].info = TOVK_PORT_SINGLE;
    GDI_SYS_UnlockAll();
    GDI_STS sts = GDI_STS_FAILED;
    {
        std::atomic<bool> done{false};
        varnel_test::JoiningThread t([&] {
            sts = GDI_PHY_PCI_INT_LateModuleDiscovery(1);
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            kerndep_user_clock_advance_ms(10);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    ASSERT_EQ(sts, GDI_STS_OK) << console_.Text();
    ASSERT_NE(port_to_module[1], nullptr);
    // Kept before the removal, because port_to_module[1] is null afterwards and the number is
    // still needed to show that neither the transport nor the router can find the module.
    const uint32_t num = port_to_module[1]->m_addr.mm_bModule;
    EXPECT_EQ(port_to_module[1]->i2o_enabled, 1);
    EXPECT_EQ(GDI_PHY_PCI_INT_GetIndexFromModNum(num), 1);
    GDI_PHY_PCI_INT_EarlyModuleRemoval(1, 0, 1);
    EXPECT_EQ(port_to_module[1], nullptr);
    EXPECT_EQ(tovk_pci_ports[1].info, TOVK_PORT_FREE) << "the clear flag zeroes the board's port";
    EXPECT_EQ(GDI_PHY_PCI_INT_GetIndexFromModNum(num), -1);
    dstModule *h = nullptr;
    EXPECT_NE(fnGeneric_VELR_ModuleHandleFromNumberGet(num, &h), GDI_STS_OK) << "the router module is gone";
}

TEST_F(PciTest, ABoardThatNeverAnswersTheI2OEnableIsDeadAndTheOthersRun)
{
    int mute = pci_.AddSingle(4, true, Serial(0, 1, 1));
    pci_.AddSingle(4, true, Serial(0, 1, 2));
    {
        auto g = pci_.Lock();
        // The board gives its serial word but never acknowledges a command. Unlike a board without
        // a serial word it is registered, so two modules are counted, and it is then marked dead
        // with I2O left off.
        pci_.P(mute).answerCommands = false;
    }
    ASSERT_EQ(StartWithClock(), GDI_STS_OK) << console_.Text();
    ASSERT_EQ(pci_num_modules, 2u);
    EXPECT_TRUE(port_to_module[0]->dead);
    EXPECT_EQ(port_to_module[0]->i2o_enabled, 0);
    EXPECT_FALSE(port_to_module[1]->dead);
    EXPECT_EQ(port_to_module[1]->i2o_enabled, 1);
    char line[80];
    std::snprintf(line, sizeof(line), "M%X: I2O enable attempt failed. Module marked as dead.",
                  port_to_module[0]->m_addr.mm_bModule);
    EXPECT_TRUE(varnel_test::HistoryHas(line, port_to_module[0]->m_addr.mm_bModule, 1)) << line;
}

TEST_F(PciTest, DriverReinitialisationResetsAndRediscoversEveryBoardAndRetriesFailedOnes)
{
    int good = pci_.AddSingle(4, true, Serial(0, 1, 1));
    int late = pci_.AddSingle(4, true, 0xFFFFFFFFu);
    ASSERT_EQ(Start(), GDI_STS_OK) << console_.Text();
    // The reinitialisation must have a failed port to retry, so the test stops here if the load
    // did not leave one.
    ASSERT_EQ(tovk_pci_ports[1].info, TOVK_PORT_SINGLE_ERR);
    {
        auto g = pci_.Lock();
        pci_.P(late).serial = Serial(0, 1, 2);  // the bus is right now
    }
    GDI_STS sts = GDI_STS_FAILED;
    {
        std::atomic<bool> done{false};
        varnel_test::JoiningThread t([&] {
            GDI_SYS_LockAll();  // the device's request holds the lock
            sts = GDI_PHY_PCI_INT_DriverReinit();
            GDI_SYS_UnlockAll();
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            kerndep_user_clock_advance_ms(10);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    ASSERT_EQ(sts, GDI_STS_OK) << console_.Text();
    EXPECT_EQ(tovk_pci_ports[1].info, TOVK_PORT_SINGLE) << "the failed port was retried";
    ASSERT_NE(port_to_module[0], nullptr);
    ASSERT_NE(port_to_module[1], nullptr);
    EXPECT_EQ(port_to_module[1]->i2o_enabled, 1);
    EXPECT_TRUE(varnel_test::HistoryHas("Old pkt version 1; new pkt version 1."));
    auto g = pci_.Lock();
    // Reset by command: at load and again at the reinitialisation.
    EXPECT_EQ(std::count(pci_.P(good).commands.begin(), pci_.P(good).commands.end(), 6u), 2);
    // The late board also counts two resets although its serial word was invalid at load, which
    // shows that the reset comes before the serial word is judged.
    EXPECT_EQ(std::count(pci_.P(late).commands.begin(), pci_.P(late).commands.end(), 6u), 2);
}

TEST_F(PciTest, AnIrqSharedWithIsaIsRefused)
{
    cfg_.num_tovk_isa_addrs = 1;
    cfg_.tovk_isa_addrs[0] = 0x300;
    cfg_.tovk_isa_hw_int = 5;
    // The last argument is the interrupt number, here the same 5 as configured for ISA. The
    // conflict fails the whole start.
    pci_.AddSingle(4, true, Serial(0, 1, 1), 5);
    EXPECT_NE(Start(), GDI_STS_OK);
    EXPECT_NE(console_.Text().find("VARNEL PCI: Sharing IRQ with ISA not allowed."), std::string::npos)
        << console_.Text();
}

TEST_F(PciTest, AHardwareResetRunsWithItsPauseAndRegistersTheBoards)
{
    cfg_.do_initial_reset = 1;
    // Capability 3 sets bit 0, packet version 1, and bit 1, I2O type 2.
    int a = pci_.AddSingle(2, true, Serial(0, 3, 1));
    ASSERT_EQ(StartWithClock(), GDI_STS_OK) << console_.Text();
    ASSERT_EQ(pci_num_modules, 1u);
    EXPECT_EQ(Mod(0).i2o_enabled, 2) << "capability bit 1: I2O type 2";
    auto g = pci_.Lock();
    EXPECT_EQ(pci_.P(a).resets, 1u);
    // The whole list is compared: a hardware reset sends no reset command 6, and type 2 is enabled
    // with command 8 where type 1 uses 2.
    EXPECT_EQ(pci_.P(a).commands, std::vector<uint32_t>{8u});
}

// ---- I2O transfers ----

struct I2OCase {
    uint32_t boardType;
    uint32_t cap;  // 1: I2O type 1, 3: type 2
};

class PciI2OTest : public PciTest, public ::testing::WithParamInterface<I2OCase> {
protected:
    void SetUp() override
    {
        PciTest::SetUp();
        // The board is added after the base SetUp has prepared the clock and configuration, and
        // before the start that discovers it. Each case then checks that the wanted I2O type was
        // chosen, since otherwise the test bodies would exercise another path.
        proc_ = pci_.AddSingle(GetParam().boardType, true, Serial(0, GetParam().cap, 9));
        StartAndSettle();
        ASSERT_EQ(pci_num_modules, 1u);
        ASSERT_EQ(Mod(0).i2o_enabled, GetParam().cap == 3 ? 2 : 1);
    }
    int proc_ = 0;
};

TEST_P(PciI2OTest, IncomingLengths1022And1023)
{
    dstSession *app = AppSession();
    ASSERT_NE(app, nullptr);
    std::vector<uint8_t> ok = BoardData(app, 1022);
    ASSERT_TRUE(pci_.Post(proc_, ok));
    Poll();
    EXPECT_EQ(Receive(app), ok);
    EXPECT_FALSE(Mod(0).dead);

    std::vector<uint8_t> big = BoardData(app, 1022);
    // Only the length field is raised to 1023; the frame still carries the bytes of a 1022 packet.
    // So it is the announced length that the driver must reject, before it copies by it.
    big[0] = 0xFF;  // 1023
    big[1] = 0x03;
    ASSERT_TRUE(pci_.Post(proc_, big));
    Poll();
    EXPECT_TRUE(Receive(app).empty());
    // An impossible incoming length kills the module, whereas an oversize outgoing packet is
    // merely dropped.
    EXPECT_TRUE(Mod(0).dead);
    EXPECT_NE(console_.Text().find("Receive packet length 03FF too big! Module marked as dead."), std::string::npos);
}

// A board that keeps posting frames never reports its out queue empty: one
// pass takes a share and leaves the rest to the retry, so the driver lock
// is let go in between.
TEST_P(PciI2OTest, ABoardThatKeepsPostingIsTakenAPassAtATime)
{
    dstSession *app = AppSession();
    ASSERT_NE(app, nullptr);
    ASSERT_TRUE(pci_.Post(proc_, BoardData(app, 16)));
    const size_t kPosts = 3 * TOVK_PCI_RCV_PASS;
    {
        auto g = pci_.Lock();
        // front() on an empty list is undefined, so this must stop the test first. The one posted
        // frame is then reported again kPosts - 1 times, which makes three times the share of a
        // pass altogether.
        ASSERT_FALSE(pci_.P(proc_).posted.empty());
        const uint32_t frame = pci_.P(proc_).posted.front();
        for (size_t i = 1; i < kPosts; i++)
            pci_.P(proc_).forcedOutQueue.push_back(frame);
    }
    Poll();
    {
        auto g = pci_.Lock();
        EXPECT_FALSE(pci_.P(proc_).forcedOutQueue.empty()) << "one pass took everything";
    }
    for (int i = 0; i < 20; i++)
        Poll();
    {
        auto g = pci_.Lock();
        EXPECT_TRUE(pci_.P(proc_).forcedOutQueue.empty());
    }
    EXPECT_FALSE(Mod(0).dead);
}

TEST_P(PciI2OTest, OutgoingSizes1024And1025)
{
    dstSession *s = AdminSession(0);
    std::vector<uint8_t> b = QueuePacket(s, 1024);
    {
        auto g = pci_.Lock();
        ASSERT_EQ(pci_.P(proc_).taken.size(), 1u);
        EXPECT_EQ(pci_.P(proc_).taken[0].bytes, b);
    }
    // The 1025 byte packet is thrown away and not put back, so the session is empty afterwards and
    // the packet cannot come round again at each retry. The module stays alive.
    QueuePacket(s, 1025);
    {
        auto g = pci_.Lock();
        EXPECT_EQ(pci_.P(proc_).taken.size(), 1u) << "the oversize packet is dropped";
    }
    EXPECT_EQ(Queued(s), 0u);
    EXPECT_FALSE(Mod(0).dead);
    EXPECT_NE(console_.Text().find("Transmit packet length 0401 too big, skipping!"), std::string::npos);
}

TEST_P(PciI2OTest, NoFreeFramePutsThePacketBackAndIsDeadAfter2Seconds)
{
    {
        auto g = pci_.Lock();
        // Far more refusals than the polls below can use up, so no frame becomes free during the
        // test.
        pci_.P(proc_).refuseFrames = 100000;
    }
    dstSession *s = AdminSession(0);
    QueuePacket(s, 40);
    EXPECT_EQ(Queued(s), 1u) << "back at the front of its session";
    EXPECT_FALSE(Mod(0).dead);
    // 199 polls of 10 ms come to 1.99 s, just inside the limit; the five that follow reach 2.04 s.
    // The loop ends early if the module dies too soon, and the next check then reports it.
    for (int i = 0; i < 199 && !Mod(0).dead; i++)
        Poll();
    EXPECT_FALSE(Mod(0).dead) << "still within 2 s";
    for (int i = 0; i < 5; i++)
        Poll();
    EXPECT_TRUE(Mod(0).dead);
    uint32_t state = 0;
    ASSERT_EQ(fnGeneric_VELR_ModuleStateGet(ModNum(0), &state), GDI_STS_OK);
    // The router must agree with the transport: it gives state 2 for the dead module, and state 1
    // for one that a reset has brought back.
    EXPECT_EQ(state, 2u);
}

TEST_P(PciI2OTest, AFrameAddressTheHostNeverGaveMarksTheModuleDead)
{
    {
        auto g = pci_.Lock();
        pci_.P(proc_).forcedOutQueue.push_back(0x00ABC000u);
    }
    // Boards of type 0 announce a posted frame with interrupt bit 0x20, the other types here with
    // 0x2. Without the right bit the driver would not look at the forced address.
    pci_.Raise(proc_, GetParam().boardType == 0 ? 0x20 : 0x2);
    Poll();
    EXPECT_TRUE(Mod(0).dead);
    EXPECT_NE(console_.Text().find("I2O physical buffer 00ABC000 not found, module marked as dead."),
              std::string::npos);
}

TEST_P(PciI2OTest, ADirectTransferIsRefusedOnAnI2OModule)
{
    std::vector<uint8_t> in(16);
    // The fourth argument is the direction: 1 reads from the board, 0 writes to it. The refusal
    // must also leave the driver lock released.
    EXPECT_EQ(GDI_PHY_PCI_INT_DoDirectTransfer(ModNum(0), in.data(), 16, 1, 0), GDI_STS_REQUEST);
    EXPECT_EQ(GDI_SYS_LockDepth(), 0);
}

INSTANTIATE_TEST_SUITE_P(Boards, PciI2OTest,
                         ::testing::Values(I2OCase{4, 1}, I2OCase{4, 3}, I2OCase{2, 3}, I2OCase{0, 1}));

struct OffsetCase {
    uint32_t boardType;
    uint32_t size;        // length field included
    uint32_t fromEnd;     // offset = window - fromEnd
    bool dead;
};

class PciOffsetTest : public PciTest, public ::testing::WithParamInterface<OffsetCase> {};

TEST_P(PciOffsetTest, TheBoardsOffsetIsCheckedAgainstTheWindow)
{
    const OffsetCase &c = GetParam();
    int proc = pci_.AddSingle(c.boardType, true, Serial(0, 1, 3));
    StartAndSettle();
    ASSERT_EQ(Mod(0).i2o_enabled, 1);
    {
        auto g = pci_.Lock();
        // Offers the driver a frame that ends at or beyond the window. With 100 bytes, 0x400000 -
        // 100 just fits and 0x400000 - 99 is one byte over. On board type 2 a packet of 20 bytes
        // occupies 128 and one of 200 occupies 224, so the limits there are 128 and 224 from the
        // end.
        pci_.P(proc).forcedInQueue.push_back(0x400000u - c.fromEnd);
    }
    QueuePacket(AdminSession(0), c.size);
    EXPECT_EQ(Mod(0).dead != 0, c.dead);
    auto g = pci_.Lock();
    // A rejected offset must leave nothing written and nothing posted, so the board has taken no
    // packet.
    EXPECT_EQ(pci_.P(proc).taken.size(), c.dead ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, PciOffsetTest,
                         ::testing::Values(OffsetCase{4, 100, 100, false}, OffsetCase{4, 100, 99, true},
                                           // board type 2 pads to 128 bytes: the padding must fit too
                                           OffsetCase{2, 20, 128, false}, OffsetCase{2, 20, 127, true},
                                           OffsetCase{2, 200, 224, false}, OffsetCase{2, 200, 223, true}));

TEST_F(PciTest, ABoardWithASmallMemoryWindowIsCheckedAgainstItsRealWindow)
{
    int proc = pci_.AddSingle(4, true, Serial(0, 1, 3), 11, 0x10000);
    StartAndSettle();
    EXPECT_EQ(tovk_pci_ports[0].window_size, 0x10000u);
    {
        auto g = pci_.Lock();
        pci_.P(proc).forcedInQueue = {0x10000u - 100, 0x10000u};  // the second lies past the 64 KB window
    }
    QueuePacket(AdminSession(0), 100);
    EXPECT_FALSE(Mod(0).dead);
    QueuePacket(AdminSession(0), 100);
    EXPECT_TRUE(Mod(0).dead) << "inside 4 MB, but past what the board has";
    auto g = pci_.Lock();
    EXPECT_EQ(pci_.P(proc).taken.size(), 1u);
}

TEST_F(PciTest, WithEveryPoolExhaustedAnI2OPacketIsDroppedAndItsFrameGoesBack)
{
    int proc = pci_.AddSingle(4, true, Serial(0, 1, 3));
    StartAndSettle();
    dstSession *app = AppSession();
    std::vector<GDI_MESSAGE *> held = ExhaustPools();
    ASSERT_FALSE(held.empty());
    size_t framesBefore;
    {
        auto g = pci_.Lock();
        // Counted before the packet is posted. If a dropped packet kept its frame, the board would
        // have one frame fewer after each drop and would in the end be unable to send.
        framesBefore = pci_.P(proc).hostRcvFrames.size();
    }
    ASSERT_TRUE(pci_.Post(proc, BoardData(app, 100)));
    Poll();
    EXPECT_FALSE(Mod(0).dead);
    EXPECT_TRUE(Receive(app).empty());
    {
        auto g = pci_.Lock();
        EXPECT_EQ(pci_.P(proc).hostRcvFrames.size(), framesBefore) << "the frame went back to the board";
    }
    EXPECT_NE(console_.Text().find("Dropping incoming packet for sess"), std::string::npos);
    for (GDI_MESSAGE *m : held)
        DRO_VAK_BufferFree(m);
}

// ---- non-I2O doorbell protocol ----

class PciPlxTest : public PciTest {
protected:
    // Adds a type 0 board without I2O, so packets pass through the doorbell handshake: one side
    // announces a packet, the other answers with an offset or a refusal.
    void SetUp() override
    {
        PciTest::SetUp();
        proc_ = pci_.AddSingle(0, false, Serial(0, 1, 5));
        StartAndSettle();
        ASSERT_EQ(pci_num_modules, 1u);
        ASSERT_EQ(Mod(0).i2o_enabled, 0);
    }
    int proc_ = 0;
};

TEST_F(PciPlxTest, ARegisterWindowSmallerThanAPageIsReachedThroughItsPage)
{
    const tovk_pci_port &p = tovk_pci_ports[0];
    EXPECT_EQ(p.runtime_size, 0x100u);
    EXPECT_EQ(p.runtime_val & 0xFFFu, 0x800u);
    // Mapping works in whole pages, but this window is 0x100 bytes long and begins 0x800 into its
    // page. The mapped base is therefore kept apart from the pointer that the registers are
    // reached through.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p.runtime_ptr) & 0xFFFu, 0x800u) << "pointing into the mapped page";
    EXPECT_EQ(lin_pci_ports[0].runtime_map + 0x800, p.runtime_ptr);
}

TEST_F(PciPlxTest, IncomingLengths1022And1023)
{
    dstSession *app = AppSession();
    std::vector<uint8_t> ok = BoardData(app, 1022);
    uint32_t qmap = 0;
    // The announcement names the receiving queue by the first four bytes of its address, read as
    // one word.
    std::memcpy(&qmap, &app->mm_stMASupported, 4);
    // The length field is not sent in this protocol, so the first two bytes are left out. The
    // driver puts them back, and the packet received must equal the complete one. One poll starts
    // the transfer and the next finishes it; the 1023 byte offer after it fails at its first poll.
    pci_.Offer(proc_, qmap, std::vector<uint8_t>(ok.begin() + 2, ok.end()));
    Poll();
    Poll();
    EXPECT_EQ(Receive(app), ok);
    pci_.Offer(proc_, qmap, std::vector<uint8_t>(1023, 0x11));
    Poll();
    EXPECT_TRUE(Mod(0).dead);
    EXPECT_NE(console_.Text().find("Receive packet length 03FF too big! Module marked as dead."), std::string::npos);
}

TEST_F(PciPlxTest, OutgoingSizes1024And1025AndTheQueueMapWord)
{
    dstSession *s = AdminSession(0);
    std::vector<uint8_t> b = QueuePacket(s, 1024);
    Poll();
    QueuePacket(s, 1025);
    Poll();
    // Bit 0x40 in the flags marks the packet as high priority; the default flags are 0x04.
    QueuePacket(s, 30, 0x44);  // high priority
    Poll();
    auto g = pci_.Lock();
    const auto &t = pci_.P(proc_).taken;
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].bytes, b);
    // With the fill pattern of QueuePacket this is 0x36353433. Byte 6 is widened before the shift
    // because a promoted int shifted by 24 could run into the sign bit.
    uint32_t qmap = b[3] | b[4] << 8 | b[5] << 16 | static_cast<uint32_t>(b[6]) << 24;
    EXPECT_EQ(t[0].qmap, qmap) << "the destination address as one word, facility lowest";
    EXPECT_EQ(t[1].qmap, 0u) << "a high-priority packet is announced with word 0";
    EXPECT_NE(console_.Text().find("Transmit packet length 0401 too big, skipping!"), std::string::npos);
}

TEST_F(PciPlxTest, OffsetsAtTheWindowsEnd)
{
    {
        auto g = pci_.Lock();
        // The length field is not copied here, so a packet of 100 bytes needs 98 in the window:
        // the first offset fits exactly and the second is one byte over.
        pci_.P(proc_).forcedOffsets = {0x400000u - 98, 0x400000u - 97};
    }
    dstSession *s = AdminSession(0);
    QueuePacket(s, 100);  // 98 bytes after the length field
    Poll();
    EXPECT_FALSE(Mod(0).dead);
    QueuePacket(s, 100);
    Poll();
    EXPECT_TRUE(Mod(0).dead);
    auto g = pci_.Lock();
    // The packet is announced before the board gives its offset, so the second one is on record
    // although it was never copied. On an I2O board a bad offset leaves no record.
    EXPECT_EQ(pci_.P(proc_).taken.size(), 2u) << "one copied, one announced";
    EXPECT_EQ(pci_.P(proc_).taken[0].bytes.size(), 100u);
}

TEST_F(PciPlxTest, ARefusalSkipsOnlyThatQueueUntilTheNextRetryPass)
{
    dstSession *a = FacilitySession(0, 0x21);
    dstSession *b = FacilitySession(0, 0x22);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    {
        auto g = pci_.Lock();
        // Only the first request is refused. The offsets after it are ordinary ones, so what then
        // holds queue a back is the driver's own mark on that queue.
        pci_.P(proc_).forcedOffsets = {TOVK_REFUSED};
    }
    QueuePacket(a, 40);
    EXPECT_EQ(Queued(a), 1u) << "the refused packet is back in its session";
    QueuePacket(b, 50);
    {
        auto g = pci_.Lock();
        const auto &t = pci_.P(proc_).taken;
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].bytes.size(), 50u) << "the other queue is still served";
    }
    EXPECT_EQ(Queued(a), 1u) << "the refused queue waits for the retry pass";
    Poll();
    EXPECT_EQ(Queued(a), 0u) << "the next retry pass serves the refused queue again";
    auto g = pci_.Lock();
    ASSERT_EQ(pci_.P(proc_).taken.size(), 2u);
    EXPECT_EQ(pci_.P(proc_).taken[1].bytes.size(), 40u);
    EXPECT_FALSE(Mod(0).dead);
}

TEST_F(PciPlxTest, WithoutABufferThePacketIsRefusedAndTheModuleLives)
{
    dstSession *app = AppSession();
    std::vector<GDI_MESSAGE *> held = ExhaustPools();
    uint32_t qmap = 0;
    std::memcpy(&qmap, &app->mm_stMASupported, 4);
    std::vector<uint8_t> d = BoardData(app, 100);
    pci_.Offer(proc_, qmap, std::vector<uint8_t>(d.begin() + 2, d.end()));
    Poll();
    {
        auto g = pci_.Lock();
        // Here the board is told no and can offer the packet again, whereas on an I2O board the
        // frame has already arrived and the packet is lost.
        EXPECT_EQ(pci_.P(proc_).rcvRefusals, 1u);
    }
    EXPECT_FALSE(Mod(0).dead);
    for (GDI_MESSAGE *m : held)
        DRO_VAK_BufferFree(m);
    // The board offers it again; the next rcv_pending is handled normally.
    pci_.Offer(proc_, qmap, std::vector<uint8_t>(d.begin() + 2, d.end()));
    // The first poll accepts the repeated offer and the second completes it, now that the buffers
    // are free again.
    Poll();
    Poll();
    EXPECT_EQ(Receive(app), d);
}

TEST_F(PciPlxTest, AnXferDoneTimeoutFreesTheBufferOnce)
{
    dstSession *app = AppSession();
    {
        auto g = pci_.Lock();
        // The board accepts the transfer but does not report its end, so the receive stays in
        // progress until the driver's timeout.
        pci_.P(proc_).silentXferDone = true;
    }
    uint32_t qmap = 0;
    std::memcpy(&qmap, &app->mm_stMASupported, 4);
    pci_.Offer(proc_, qmap, std::vector<uint8_t>(60, 0x22));
    Poll();
    EXPECT_EQ(Mod(0).rcv_in_progress, 1);
    // 210 polls allow 2.1 s of manual time, a little more than the timeout needs.
    for (int i = 0; i < 210 && !Mod(0).dead; i++)
        Poll();
    EXPECT_TRUE(Mod(0).dead);
    EXPECT_EQ(Mod(0).rcv_in_progress, 0);
    // The pointer must be cleared together with the progress flag; a buffer still recorded here
    // could be freed a second time when the driver stops.
    EXPECT_EQ(Mod(0).cur_rcv_xfer_MsgBuffer, nullptr);
    char line[80];
    std::snprintf(line, sizeof(line), "M%X: MH_XFERDONE timeout expired. Module marked as dead. 00000000", ModNum(0));
    EXPECT_TRUE(varnel_test::HistoryHas(line, ModNum(0), 0) || varnel_test::HistoryHas(line, 0, 0) ||
                varnel_test::HistoryHas(line, ModNum(0), 1))
        << line;
}

TEST_F(PciPlxTest, DirectTransferRoundTripAndRefusals)
{
    std::vector<uint8_t> out(300), in(300);
    for (size_t i = 0; i < out.size(); i++)
        out[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(GDI_PHY_PCI_INT_DoDirectTransfer(ModNum(0), out.data(), 300, 0, 0x2000), GDI_STS_OK);
    // The block is read back from the same board offset it was written to, so equal buffers prove
    // both directions.
    EXPECT_EQ(GDI_PHY_PCI_INT_DoDirectTransfer(ModNum(0), in.data(), 300, 1, 0x2000), GDI_STS_OK);
    EXPECT_EQ(in, out);
    EXPECT_EQ(GDI_PHY_PCI_INT_DoDirectTransfer(ModNum(0) + 1, in.data(), 16, 1, 0), GDI_STS_ADDRESS_INVALID);
    // The transfer buffer is one page, so one byte more is refused before the window is
    // considered.
    std::vector<uint8_t> big(kerndep_PAGE_SIZE() + 1);
    EXPECT_EQ(GDI_PHY_PCI_INT_DoDirectTransfer(ModNum(0), big.data(), static_cast<uint32_t>(big.size()), 1, 0),
              GDI_STS_BUFFER_TOO_BIG)
        << "longer than the transfer buffer";
    // 16 bytes from this offset would end one byte past the 4 MB window.
    EXPECT_EQ(GDI_PHY_PCI_INT_DoDirectTransfer(ModNum(0), in.data(), 16, 1, 0x400000u - 15), GDI_STS_BUFFER_TOO_BIG)
        << "past the window";
    // Pretends that another transfer is running. The flag is put back at once, as no real transfer
    // will come to clear it.
    Mod(0).direct_xfer_in_progress = 1;
    EXPECT_EQ(GDI_PHY_PCI_INT_DoDirectTransfer(ModNum(0), in.data(), 16, 1, 0), GDI_STS_INUSE);
    Mod(0).direct_xfer_in_progress = 0;
    EXPECT_EQ(GDI_SYS_LockDepth(), 0);
}

TEST_F(PciPlxTest, ADirectTransferWhoseDmaNeverEndsMarksTheModuleDead)
{
    {
        auto g = pci_.Lock();
        // The DMA is started but never completes, so the call sleeps until its own time limit and
        // needs the clock moved from this thread.
        pci_.P(proc_).dmaWorks = false;
    }
    std::vector<uint8_t> in(64);
    std::atomic<bool> done{false};
    GDI_STS sts = GDI_STS_OK;
    {
        varnel_test::JoiningThread t([&] {
            sts = GDI_PHY_PCI_INT_DoDirectTransfer(ModNum(0), in.data(), 64, 1, 0);
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            kerndep_user_clock_advance_ms(1);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(sts, GDI_STS_FAILED);
    EXPECT_TRUE(Mod(0).dead);
    // A dead module gets the same answer as a number that does not exist.
    EXPECT_EQ(GDI_PHY_PCI_INT_DoDirectTransfer(ModNum(0), in.data(), 16, 1, 0), GDI_STS_ADDRESS_INVALID)
        << "a dead module";
}

TEST_F(PciPlxTest, ADirectTransferStartedDuringAReceiveWaitsForIt)
{
    dstSession *app = AppSession();
    {
        auto g = pci_.Lock();
        // Holds the receive open, so that the direct transfer finds it in progress.
        pci_.P(proc_).silentXferDone = true;
    }
    uint32_t qmap = 0;
    std::memcpy(&qmap, &app->mm_stMASupported, 4);
    std::vector<uint8_t> d = BoardData(app, 60);
    pci_.Offer(proc_, qmap, std::vector<uint8_t>(d.begin() + 2, d.end()));
    Poll();
    ASSERT_EQ(Mod(0).rcv_in_progress, 1);
    std::vector<uint8_t> in(32);
    std::atomic<bool> done{false};
    GDI_STS sts = GDI_STS_FAILED;
    {
        varnel_test::JoiningThread t([&] {
            sts = GDI_PHY_PCI_INT_DoDirectTransfer(ModNum(0), in.data(), 32, 1, 0x100);
            done = true;
        });
        // The transfer's task sets its handle under the driver lock.
        auto handle = [&] {
            GDI_SYS_LockAll();
            GDI_SLEEP_HANDLE h = Mod(0).dir_xfer_sleep_handle;
            GDI_SYS_UnlockAll();
            return h;
        };
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (handle() == nullptr && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        ASSERT_NE(handle(), nullptr);
        // The end of the receive may be raised only once the transfer is really asleep. Raised
        // earlier, it could end the receive before the transfer looked, and the test would show
        // nothing about waiting.
        ASSERT_TRUE(kerndep_user_wait_asleep(handle(), 5000));
        EXPECT_FALSE(done) << "it waits for the receive";
        pci_.Raise(proc_, 0x02);  // MH_XFERDONE at last
        Poll();
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(sts, GDI_STS_OK);
    // The received packet must be intact, so the waiting transfer did not disturb the receive it
    // had to wait for.
    EXPECT_EQ(Receive(app), d);
}

// ---- sessions and server requests ----

TEST_F(PciTest, The3841stSessionIsRefusedWithTheLockReleased)
{
    pci_.AddSingle(4, true, Serial(0, 1, 1));
    StartAndSettle();
    tovk_module_info &m = Mod(0);
    std::vector<uint32_t> filled;
    // Fills just the free queue entries, under the driver lock, and notes which ones. The real
    // sessions keep theirs, and the noted entries are emptied again below so that the stop does
    // not take a marker for a session.
    GDI_SYS_LockAll();
    for (uint32_t i = 0; i < TOVK_PCI_QUEUES; i++)
        if (m.queues[i].sess_handle == nullptr) {
            m.queues[i].sess_handle = reinterpret_cast<dstSession *>(&m);  // a marker, never touched
            filled.push_back(i);
        }
    GDI_SYS_UnlockAll();
    EXPECT_EQ(GDI_PHY_PDM_PCI_OnSessionCreate(nullptr, &m), GDI_STS_FAILED);
    // The refusal path must release the lock as well; a depth left above 0 would block the rest of
    // the driver.
    EXPECT_EQ(GDI_SYS_LockDepth(), 0);
    char line[64];
    std::snprintf(line, sizeof(line), "Phy-Pci Max sessions exceeded for module %X", ModNum(0));
    EXPECT_TRUE(varnel_test::HistoryHas(line));
    for (uint32_t i : filled)
        m.queues[i].sess_handle = nullptr;
}

TEST_F(PciTest, ServerStatusAndAResetBringsADeadModuleBack)
{
    int proc = pci_.AddSingle(4, true, Serial(0, 1, 0x4321));
    StartAndSettle();
    dstSession *s = AdminSession(0);
    dstSessionServerStatus st{};
    EXPECT_EQ(fnGeneric_VELR_SessionServerCallbackCall(s, GDI_SESS_SERV_CB_STATUS, &st), GDI_STS_OK);
    EXPECT_EQ(st.bus_type, 2u);
    EXPECT_EQ(st.hw_type, TOVK_PCI_DEVICE_MPC8241);
    // The hardware id is the whole serial word, here 0x00014321, not just its number part.
    EXPECT_EQ(st.hw_id, Serial(0, 1, 0x4321));
    EXPECT_EQ(st.pci_info.sub_id, TOVK_PCI_SUBID_TYPE4);
    EXPECT_EQ(st.hw_resource_info.mem_size, 0x400000u);
    // Request code 1 is not one the transport handles, and it must be refused without changing the
    // module.
    EXPECT_EQ(fnGeneric_VELR_SessionServerCallbackCall(s, 1, nullptr), GDI_STS_INVALID_VALUE);
    EXPECT_EQ(fnGeneric_VELR_SessionServerCallbackCall(s, GDI_SESS_SERV_CB_DEACTIVATE, nullptr), GDI_STS_OK);
    EXPECT_TRUE(Mod(0).dead);
    // Called directly, without a moving clock, because this configuration resets by command and
    // does not sleep. The test after this one uses the hardware reset and therefore needs a
    // thread.
    EXPECT_EQ(fnGeneric_VELR_SessionServerCallbackCall(s, GDI_SESS_SERV_CB_RESET, nullptr), GDI_STS_OK)
        << console_.Text();
    EXPECT_FALSE(Mod(0).dead);
    EXPECT_EQ(Mod(0).i2o_enabled, 1);
    uint32_t state = 0;
    ASSERT_EQ(fnGeneric_VELR_ModuleStateGet(ModNum(0), &state), GDI_STS_OK);
    EXPECT_EQ(state, 1u);
    auto g = pci_.Lock();
    EXPECT_EQ(pci_.P(proc).commands, (std::vector<uint32_t>{6, 2, 4, 6, 2}))
        << "reset, enable, disable at deactivation, reset, enable";
}

TEST_F(PciTest, ADeactivatedBoardsConfigurationIsRestoredBeforeItsHardwareReset)
{
    cfg_.do_initial_reset = 1;
    int proc = pci_.AddSingle(4, true, Serial(0, 1, 0x77));
    ASSERT_EQ(StartWithClock(), GDI_STS_OK) << console_.Text();
    dstSession *s = AdminSession(0);
    // The value saved while the board was healthy; a zero here would make the comparison at the
    // end pass with nothing restored.
    const uint32_t bar0 = Mod(0).saved_base_addrs[0];
    ASSERT_NE(bar0, 0u);
    EXPECT_EQ(fnGeneric_VELR_SessionServerCallbackCall(s, GDI_SESS_SERV_CB_DEACTIVATE, nullptr), GDI_STS_OK);
    {
        auto g = board_.Lock();
        // Offset 0x10 in PCI configuration space is the first base address register. Zeroing it
        // imitates a board that lost its setup while deactivated; without the saved value the
        // reset could not reach the registers.
        std::memset(pci_.Device(proc).config + 0x10, 0, 4);  // the board lost its configuration
    }
    std::atomic<bool> done{false};
    GDI_STS sts = GDI_STS_FAILED;
    {
        varnel_test::JoiningThread t([&] {
            sts = fnGeneric_VELR_SessionServerCallbackCall(s, GDI_SESS_SERV_CB_RESET, nullptr);
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            kerndep_user_clock_advance_ms(10);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(sts, GDI_STS_OK) << console_.Text();
    // The mark must be cleared once the configuration is back, so that the module counts as active
    // again.
    EXPECT_FALSE(Mod(0).deactivated);
    EXPECT_TRUE(varnel_test::HistoryHas("Restoring configuration space registers"));
    auto g = board_.Lock();
    uint32_t now = 0;
    std::memcpy(&now, pci_.Device(proc).config + 0x10, 4);
    EXPECT_EQ(now, bar0);
}

}  // namespace
}  // namespace pci_test
