// The ISA transport inside the whole driver (started as the module load
// starts it), talking to fake ISA boards through the kernel-services
// layer's port calls, on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "driver_rig.h"
#include "fake_board.h"

extern "C" {
#include "dro_vak_pkt.h"
#include "merosk_start.h"
#include "qadrel.h"
#include "tolvane.h"
}

namespace isa_test {
namespace {

using varnel_test::FakeBoard;
using varnel_test::FakeIsaBoard;
using varnel_test::kForever;

constexpr varnel_core_options kNoPause{0, 0};

// Fixture for the tests here. A test first describes its boards with Boards(), may then script a
// board's behaviour, and only then calls Start() or StartAndSettle(), because the core is given
// cfg_ at its start and looks for the boards during it.
class IsaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The manual clock is set before the driver starts, so retry passes and timeouts happen
        // only when a test advances the time. A failure here skips the test body, but TearDown
        // still runs.
        ASSERT_EQ(varnel_test::ManualClockStart(1000, 1000), GDI_STS_OK);
        // The sink is handed a pointer to this fixture's console_, which is why TearDown takes it
        // out again before the fixture is destroyed.
        kerndep_user_console_set(varnel_test::ConsoleCapture::Sink, &console_);
        GDI_SYS_INT_ConfigDefaultsSet(&cfg_);
        // The history must be on, since several tests look for the driver's messages there with
        // HistoryHas.
        cfg_.tovk_history_enable = 1;
        cfg_.tovk_history_size = 256 * 1024;
        cfg_.tovk_num_hists_phy = 8;
        cfg_.tovk_hist_phy_admin_only = 0;
    }
    void TearDown() override
    {
        // The order matters: the sessions go while the core still runs, and the fake board stays
        // installed until the core has stopped, so port calls made during the stop still reach it.
        for (dstSession *s : sessions_)
            GDI_APL_VELR_SessionDestroy(s);
        varnel_core_stop();
        board_.Uninstall();
        kerndep_user_console_set(nullptr, nullptr);
        kerndep_user_clock_real();
    }

    // Boards at these addresses with these identification words.
    void Boards(const std::vector<std::pair<uint32_t, uint16_t>> &boards)
    {
        // The position in the list becomes the module index, so boards[2] is later Mod(2). A
        // second call starts again at index 0 and replaces the earlier list.
        cfg_.num_tovk_isa_addrs = static_cast<uint32_t>(boards.size());
        for (size_t i = 0; i < boards.size(); i++) {
            cfg_.tovk_isa_addrs[i] = boards[i].first;
            // The lock covers one iteration only. Every access to the board's state goes through
            // it, because driver code may be using the ports on another thread.
            auto g = board_.Lock();
            board_.Isa(boards[i].first).id = boards[i].second;
        }
    }
    GDI_STS Start()
    {
        // The board goes in before the core starts because discovery, which is part of the start,
        // already reads and resets through the ports.
        board_.Install();
        return varnel_core_start(&cfg_, &kNoPause);
    }
    // Starts and lets the first retry pass send the router's configuration
    // requests, then forgets what the boards received.
    void StartAndSettle()
    {
        ASSERT_EQ(Start(), GDI_STS_OK) << console_.Text();
        // The tests count 10 ms as one retry pass. The lock is taken after it, since the pass
        // itself talks to the board.
        kerndep_user_clock_advance_ms(10);
        auto g = board_.Lock();
        for (uint32_t i = 0; i < cfg_.num_tovk_isa_addrs; i++) {
            // Only the sent packets and commands are forgotten. The reset count stays, so a test
            // can still see the reset made at discovery.
            board_.Isa(cfg_.tovk_isa_addrs[i]).received.clear();
            board_.Isa(cfg_.tovk_isa_addrs[i]).commands.clear();
        }
    }

    // A reference into the driver's own list, so each call sees the present state of the module
    // and not a copy from the start.
    static tovk_isa_module_info &Mod(uint32_t i) { return isa_module_info_list[i]; }
    static uint32_t ModNum(uint32_t i) { return Mod(i).m_addr.mm_bModule; }
    // The module's administration session (the one the router made).
    static dstSession *AdminSession(uint32_t i) { return Mod(i).used_queues->sess_handle; }

    // Queues a packet of `size` data bytes (after its length field) on a
    // board session and tells the transport, as the router would.
    std::vector<uint8_t> QueuePacket(dstSession *s, uint32_t size, uint8_t flags = 0)
    {
        std::vector<uint8_t> b(size + 2);
        // The length field has its low byte first and does not count itself: a size of 300 (0x12C)
        // gives 0x2C, 0x01 and a vector of 302 bytes.
        b[0] = static_cast<uint8_t>(size);
        b[1] = static_cast<uint8_t>(size >> 8);
        for (uint32_t i = 0; i < size; i++)
            b[2 + i] = static_cast<uint8_t>(0x30 + i);
        // The flags are the first data byte, so they replace the 0x30 just written there, and the
        // size must be at least 1.
        b[2] = flags;
        GDI_MESSAGE *m = varnel_test::PacketMessage(default_phy_isa_bufferpool, b);
        EXPECT_NE(m, nullptr);
        if (m == nullptr)
            return {};
        // The push only puts the message on the session's queue; the call after it makes the
        // transport look there. The first attempt to send therefore happens before this method
        // returns, without any advance of the clock.
        EXPECT_EQ(fnGenericVELR_MsgPush(s, m), GDI_STS_OK);
        GDI_PHY_PDM_ISA_OnMsgAvailable(s);
        // The length field is left out because the fake board's Bytes() holds the data without it,
        // so tests can compare the two directly.
        return std::vector<uint8_t>(b.begin() + 2, b.end());
    }
    uint32_t Queued(dstSession *s)
    {
        uint32_t avail = 0, held = 0, state = 0;
        fnGenericVELR_MsgQuery(s, &avail, &held, &state);
        return avail;
    }

    // An application session and a board packet for it of `length` bytes
    // after the length field.
    dstSession *AppSession()
    {
        dstSession *s = nullptr;
        EXPECT_EQ(varnel_test::DatagramSession(&s, varnel_test::Addr(0x90, 0x81, 0xFE, 1)), GDI_STS_OK);
        // Listed so that TearDown destroys it. On failure the caller gets null and has to check
        // for it.
        if (s)
            sessions_.push_back(s);
        return s;
    }
    // A board packet for it with one DATA command, `length` bytes after
    // the length field (at least 12), flags of packet version 0.
    static std::vector<uint8_t> BoardData(dstSession *to, uint32_t length)
    {
        // The 12 bytes are flags (1), destination (4), reply address (4), command length (2) and
        // verb (1). A length of 40 leaves 28 body bytes; one below 12 would wrap round in the
        // unsigned subtraction.
        std::vector<uint8_t> body(length - 12);
        for (size_t i = 0; i < body.size(); i++)
            body[i] = static_cast<uint8_t>(0xA0 + i);
        // The reply address is that of module 0, so the driver must have been started before a
        // packet is built.
        std::vector<uint8_t> b =
            varnel_test::BoardPacket(to->mm_stMASupported, Mod(0).m_addr, GDI_TOVK_VERB_DATA, body);
        // Clearing the flags byte makes this a version 0 packet, the version in use while ISA
        // boards are configured. The length field is then cut off, as the board offers data
        // without it and the driver puts it back: 40 bytes offered arrive as 42.
        b[2] = 0;
        return std::vector<uint8_t>(b.begin() + 2, b.end());
    }
    static std::vector<uint8_t> Receive(dstSession *s)
    {
        GDI_MESSAGE *m = nullptr;
        void *inst = nullptr;
        // An empty vector means that no packet was waiting, which tests also use to show that
        // nothing more arrives.
        if (GDI_APL_VELR_MsgReceive(s, &m, &inst) != GDI_STS_OK || m == nullptr)
            return {};
        // The bytes are copied out before the message is freed, so the result does not depend on
        // the buffer.
        std::vector<uint8_t> b = varnel_test::PacketBytes(m);
        DRO_VAK_BufferFree(m);
        return b;
    }
    // Runs the ISA work directly on the test's thread. Tests look at the outcome right after it,
    // without moving the clock.
    static void Interrupt() { kerndep_work_enter(KERNDEP_WORK_ISA); }

    tovk_config_info_t cfg_{};
    varnel_test::ConsoleCapture console_;
    FakeBoard board_;
    // Holds only sessions made by AppSession(). The administration sessions belong to the router
    // and must not be added.
    std::vector<dstSession *> sessions_;
};

TEST_F(IsaTest, WithoutAddressesNothingRunsAndTheVersionStays1)
{
    ASSERT_EQ(Start(), GDI_STS_OK) << console_.Text();
    EXPECT_EQ(isa_pdm_init, 0);
    EXPECT_EQ(gstVELRConfig.pkt_version, 1u);
    EXPECT_EQ(board_.portReads(), 0u);
    // Even a direct call of the ISA work must leave the ports alone when no address was
    // configured.
    Interrupt();
    EXPECT_EQ(board_.portReads(), 0u);
}

TEST_F(IsaTest, DiscoveryRegistersBoardsResetsThemAndRunsVersion0)
{
    // The top four bits of the identification word give the data mover type: 0x1000 is type 1 and
    // 0x2000 type 2. 0xFFFF is what a port reads when nothing answers.
    Boards({{0x300, 0x1000}, {0x310, 0xFFFF}, {0x320, 0x2000}});
    ASSERT_EQ(Start(), GDI_STS_OK) << console_.Text();
    EXPECT_EQ(gstVELRConfig.pkt_version, 0u);
    // The silent address is counted and keeps its place in the list, so the third board is still
    // Mod(2).
    ASSERT_EQ(isa_num_modules, 3u);
    EXPECT_NE(Mod(0).mod_handle, nullptr);
    EXPECT_EQ(Mod(0).data_mover_type, 1u);
    EXPECT_TRUE(Mod(1).dead);
    EXPECT_EQ(Mod(1).mod_handle, nullptr) << "no router module for an address that does not answer";
    EXPECT_NE(Mod(2).mod_handle, nullptr);
    EXPECT_EQ(Mod(2).data_mover_type, 2u);
    EXPECT_NE(ModNum(0), ModNum(2));
    EXPECT_LT(ModNum(0), 0x80u) << "module bytes are kept without bit 7";
    EXPECT_TRUE(varnel_test::HistoryHas("Address 310, invalid data mover value, board dead"));
    char line[64];
    std::snprintf(line, sizeof(line), "Board at addr 320 assigned mod num %X", ModNum(2));
    EXPECT_TRUE(varnel_test::HistoryHas(line));
    auto g = board_.Lock();
    EXPECT_EQ(board_.Isa(0x300).resets, 1u);
    EXPECT_EQ(board_.Isa(0x310).resets, 0u) << "a dead board is not reset";
    EXPECT_EQ(board_.Isa(0x320).resets, 1u);
}

TEST_F(IsaTest, TheRoutersConfigurationRequestGoesToTheBoardAfterDiscovery)
{
    Boards({{0x300, 0x1000}});
    ASSERT_EQ(Start(), GDI_STS_OK) << console_.Text();
    {
        // The guard has its own scope so that the lock is released before the clock moves and the
        // pass reaches the board.
        auto g = board_.Lock();
        EXPECT_TRUE(board_.Isa(0x300).received.empty()) << "nothing is sent before the first retry pass";
    }
    kerndep_user_clock_advance_ms(10);
    auto g = board_.Lock();
    ASSERT_EQ(board_.Isa(0x300).received.size(), 1u);
    const auto &r = board_.Isa(0x300).received[0];
    // Only the high byte is compared, as the low byte may carry a queue map id.
    EXPECT_EQ(r.command & 0xFF00, 0x8000);
    std::vector<uint8_t> b = r.Bytes();
    // Byte 0 holds the flags and bytes 1 to 4 the destination address, whose third byte, b[3], is
    // the module.
    ASSERT_GE(b.size(), 5u);
    EXPECT_EQ(b[3], 0x80 | ModNum(0)) << "addressed to the module, bit 7 set under version 0";
}

TEST_F(IsaTest, AResetThatDoesNotEndIn5SecondsMarksTheBoardDead)
{
    Boards({{0x300, 0x1000}, {0x320, 0x1000}});
    {
        auto g = board_.Lock();
        // One board never finishes its reset and the other does after a few reads, which shows
        // that the first does not take the second down with it.
        board_.Isa(0x300).resetReads = kForever;
        board_.Isa(0x320).resetReads = 3;
    }
    std::atomic<bool> done{false};
    GDI_STS started = GDI_STS_FAILED;
    {
        // The start sleeps on the manual clock while it waits for the resets, so it needs a thread
        // of its own while this one moves the time.
        varnel_test::JoiningThread t([&] {
            started = Start();
            // Set after the result is stored, so whoever sees done as true also sees the value of
            // started.
            done = true;
        });
        // The start runs on real time until it sleeps between reset
        // passes; each advance then wakes it once (bounded in real time).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            // The 5 seconds of the timeout are some 500 steps of 10 ms.
            kerndep_user_clock_advance_ms(10);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    }
    ASSERT_TRUE(done);
    ASSERT_EQ(started, GDI_STS_OK) << console_.Text();
    EXPECT_TRUE(Mod(0).dead);
    EXPECT_FALSE(Mod(1).dead);
    uint32_t state = 0;
    // Unlike an address that never answered, this board was registered before its reset failed, so
    // the router still knows the module and reports a state for it.
    ASSERT_EQ(fnGeneric_VELR_ModuleStateGet(ModNum(0), &state), GDI_STS_OK);
    EXPECT_EQ(state, 2u);
    char line[80];
    std::snprintf(line, sizeof(line), "M%X: reset timeout expired. Module marked as dead. 8000", ModNum(0));
    EXPECT_TRUE(varnel_test::HistoryHas(line, ModNum(0), 1)) << line;
}

// One row: a packet of `size` data bytes sent to a board with this identification word must arrive
// as `words` 16-bit words.
struct WordsCase {
    uint16_t id;
    uint32_t size;
    uint32_t words;
};

class IsaWordsTest : public IsaTest, public ::testing::WithParamInterface<WordsCase> {};

// A type-2 data mover takes one more word for sizes 0 or 3 modulo 4; that
// word (and the high byte of an odd size's last word) is zero.
TEST_P(IsaWordsTest, DataWordsPerDataMover)
{
    const WordsCase c = GetParam();
    Boards({{0x300, c.id}});
    StartAndSettle();
    std::vector<uint8_t> sent = QueuePacket(AdminSession(0), c.size);
    auto g = board_.Lock();
    // Exactly one, because StartAndSettle() has already removed the router's own request from the
    // list.
    ASSERT_EQ(board_.Isa(0x300).received.size(), 1u);
    const auto &r = board_.Isa(0x300).received[0];
    // The length told to the board is the real size, without the padding that the word count
    // includes.
    EXPECT_EQ(r.length, c.size);
    EXPECT_EQ(r.words.size(), c.words);
    EXPECT_EQ(r.Bytes(), sent);
    // Walks the bytes after the data, low byte of a word first. For size 11 on type 2 there are 7
    // words, so bytes 11, 12 and 13 are checked: the high half of word 5 and both halves of word
    // 6.
    for (size_t i = c.size; i < 2 * r.words.size(); i++)
        EXPECT_EQ((i % 2 ? r.words[i / 2] >> 8 : r.words[i / 2] & 0xFF), 0) << "byte " << i << " is padding";
}

// The base is the size halved and rounded up. Type 2 turns 4 words into 5 for size 8 and 6 into 7
// for size 11, while sizes 9 and 10 stay at 5.
INSTANTIATE_TEST_SUITE_P(Sizes, IsaWordsTest,
                         ::testing::Values(WordsCase{0x2000, 8, 5}, WordsCase{0x2000, 9, 5}, WordsCase{0x2000, 10, 5},
                                           WordsCase{0x2000, 11, 7}, WordsCase{0x1000, 8, 4},
                                           WordsCase{0x1000, 9, 5}, WordsCase{0x1000, 11, 6}));

TEST_F(IsaTest, AHighPriorityPacketGoesWithoutQueueMapId)
{
    Boards({{0x300, 0x1000}});
    StartAndSettle();
    // The 0x40 in the flags byte marks the packet as high priority.
    QueuePacket(AdminSession(0), 12, 0x40);
    auto g = board_.Lock();
    ASSERT_EQ(board_.Isa(0x300).received.size(), 1u);
    // The whole command word is compared here, so the low byte has to be zero.
    EXPECT_EQ(board_.Isa(0x300).received[0].command, 0x8000);
}

TEST_F(IsaTest, ARefusedSendIsRetriedOnTheNextPass)
{
    Boards({{0x300, 0x2000}});
    StartAndSettle();
    {
        auto g = board_.Lock();
        // One refusal only: the attempt made inside QueuePacket() uses it up and the next one is
        // accepted.
        board_.Isa(0x300).refuseSends = 1;
    }
    std::vector<uint8_t> sent = QueuePacket(AdminSession(0), 20);
    {
        auto g = board_.Lock();
        EXPECT_EQ(board_.Isa(0x300).sendsRefused, 1u);
        EXPECT_TRUE(board_.Isa(0x300).received.empty());
    }
    EXPECT_EQ(Queued(AdminSession(0)), 1u) << "the packet is back at the front of its session";
    kerndep_user_clock_advance_ms(10);
    auto g = board_.Lock();
    ASSERT_EQ(board_.Isa(0x300).received.size(), 1u);
    EXPECT_EQ(board_.Isa(0x300).received[0].Bytes(), sent);
    // A refusal is an answer from the board, so it does not count towards declaring it dead.
    EXPECT_FALSE(Mod(0).dead);
}

TEST_F(IsaTest, ABoardThatNeverTakesTheDataIsDeadAfter2SecondsAndKeepsThePacket)
{
    Boards({{0x300, 0x1000}});
    StartAndSettle();
    {
        auto g = board_.Lock();
        // Here the board neither refuses nor takes the data, so the transfer stays open and the
        // driver keeps the packet while it polls.
        board_.Isa(0x300).acceptSilentReads = kForever;
    }
    QueuePacket(AdminSession(0), 20);
    // The value 1 stands for a waiting send and 2 for a waiting receive; 0 means that no transfer
    // is held.
    EXPECT_EQ(Mod(0).retrying_xfer_in_progress, 1);
    // 195 steps of 10 ms are 1950 ms, just under the limit. The 10 further steps below bring it to
    // 2050 ms, just over it.
    for (int i = 0; i < 195; i++)
        kerndep_user_clock_advance_ms(10);
    EXPECT_FALSE(Mod(0).dead) << "1.95 s";
    for (int i = 0; i < 10; i++)
        kerndep_user_clock_advance_ms(10);
    EXPECT_TRUE(Mod(0).dead);
    EXPECT_EQ(Mod(0).retrying_xfer_in_progress, 0);
    // Giving up on the board does not free the packet; it is returned to its session's queue.
    EXPECT_EQ(Queued(AdminSession(0)), 1u);
    char line[80];
    std::snprintf(line, sizeof(line), "M%X: active on timeout expired. Module marked as dead.", ModNum(0));
    EXPECT_TRUE(varnel_test::HistoryHas(std::string(line) + " 0000", ModNum(0), 1));
}

// A reset while a transfer waits for the board: a held send packet goes
// back to the front of its session and is delivered after the reset; a
// held receive is dropped (the board offers the packet again) and the
// packet arrives once.
class IsaResetTest : public IsaTest, public ::testing::WithParamInterface<bool> {};

TEST_P(IsaResetTest, AResetDuringAWaitingTransferLosesNothing)
{
    // True runs the case with a waiting send, false the one with a waiting receive.
    const bool send = GetParam();
    {
        Boards({{0x300, 0x1000}});
        StartAndSettle();
        dstSession *app = AppSession();
        ASSERT_NE(app, nullptr);
        const std::vector<uint8_t> data = BoardData(app, 40);
        {
            // The conditional picks which of the two counters is set. Five silent reads outlast
            // the first attempt, so the transfer is still open when the reset comes.
            auto g = board_.Lock();
            (send ? board_.Isa(0x300).acceptSilentReads : board_.Isa(0x300).offerSilentReads) = 5;
        }
        std::vector<uint8_t> sent;
        if (send) {
            sent = QueuePacket(AdminSession(0), 20);
        } else {
            board_.Offer(0x300, 0, data);
            Interrupt();
        }
        ASSERT_EQ(Mod(0).retrying_xfer_in_progress, send ? 1 : 2) << "the transfer waits for the board";
        {
            auto g = board_.Lock();
            // The silence is lifted before the reset, so that nothing but the reset decides what
            // becomes of the held transfer.
            board_.Isa(0x300).acceptSilentReads = board_.Isa(0x300).offerSilentReads = 0;
        }
        ASSERT_EQ(GDI_PHY_PDM_ISA_OnServerCallback(AdminSession(0), GDI_SESS_SERV_CB_RESET, nullptr), GDI_STS_OK);
        EXPECT_EQ(Mod(0).retrying_xfer_in_progress, 0);
        if (send) {
            EXPECT_EQ(Queued(AdminSession(0)), 1u) << "back at the front of its session";
        }
        // One retry pass must finish the work in both directions; the receive case gets no second
        // interrupt.
        kerndep_user_clock_advance_ms(10);
        if (send) {
            auto g = board_.Lock();
            ASSERT_EQ(board_.Isa(0x300).received.size(), 1u);
            EXPECT_EQ(board_.Isa(0x300).received[0].Bytes(), sent);
        } else {
            std::vector<uint8_t> got = Receive(app);
            ASSERT_EQ(got.size(), data.size() + 2);
            EXPECT_EQ(std::vector<uint8_t>(got.begin() + 2, got.end()), data);
            // A second packet here would mean that the held receive was delivered as well as the
            // one offered again.
            EXPECT_TRUE(Receive(app).empty()) << "once";
        }
        EXPECT_FALSE(Mod(0).dead);
    }
}

INSTANTIATE_TEST_SUITE_P(SendAndReceive, IsaResetTest, ::testing::Bool());

// One row: the packet's length without its length field, and whether the session should get it. A
// row with false also expects the board to be marked dead.
struct ReceiveCase {
    uint32_t length;
    bool delivered;
};

class IsaReceiveTest : public IsaTest, public ::testing::WithParamInterface<ReceiveCase> {};

TEST_P(IsaReceiveTest, IncomingLengths)
{
    const ReceiveCase c = GetParam();
    Boards({{0x300, 0x1000}});
    StartAndSettle();
    dstSession *app = AppSession();
    ASSERT_NE(app, nullptr);
    std::vector<uint8_t> data = BoardData(app, c.length);
    board_.Offer(0x300, 0, data);
    Interrupt();
    std::vector<uint8_t> got = Receive(app);
    if (c.delivered) {
        ASSERT_EQ(got.size(), c.length + 2);
        // Checks the length field the driver puts in front, low byte first: 1022 is 0x3FE, so the
        // bytes are 0xFE and 0x03.
        EXPECT_EQ(got[0] | got[1] << 8, static_cast<int>(c.length));
        EXPECT_EQ(std::vector<uint8_t>(got.begin() + 2, got.end()), data);
        EXPECT_FALSE(Mod(0).dead);
    } else {
        EXPECT_TRUE(got.empty());
        EXPECT_TRUE(Mod(0).dead);
        char line[96];
        std::snprintf(line, sizeof(line), "M%X: Receive packet length %04X too big! Module marked as dead.", ModNum(0),
                      c.length);
        EXPECT_TRUE(console_.Has(line)) << console_.Text();
    }
}

// 13 and 14 cover an odd and an even length. 1022 is the longest accepted, 1024 bytes with its
// length field; 1023 is one too many.
INSTANTIATE_TEST_SUITE_P(Lengths, IsaReceiveTest,
                         ::testing::Values(ReceiveCase{13, true}, ReceiveCase{14, true}, ReceiveCase{1022, true},
                                           ReceiveCase{1023, false}));

// A board that always has a packet to offer does not hold the service:
// one pass takes at most TOVK_PCI_RCV_PASS packets and leaves the rest to
// the retry passes, which take them all in the end, in order.
TEST_F(IsaTest, AnEndlessOfferIsTakenOverManyBoundedPasses)
{
    Boards({{0x300, 0x1000}});
    StartAndSettle();
    // Packets for an address no session serves: the router frees each, so
    // no pool runs dry and only the bound ends a pass.
    constexpr size_t kOffered = 20000;
    // The address differs from the one AppSession() uses in its third value, 0xFD instead of 0xFE.
    // The packet is then prepared as in BoardData(): flags cleared and length field removed.
    std::vector<uint8_t> data = varnel_test::BoardPacket(varnel_test::Addr(0x90, 0x81, 0xFD, 1), Mod(0).m_addr,
                                                         GDI_TOVK_VERB_DATA, std::vector<uint8_t>(4, 0xA5));
    data[2] = 0;
    data.erase(data.begin(), data.begin() + 2);
    for (size_t i = 0; i < kOffered; i++)
        board_.Offer(0x300, 0, data);
    // Takes the lock just for the count, so it is free again whenever the clock is advanced.
    auto left = [&] {
        auto g = board_.Lock();
        return board_.Isa(0x300).offers.size();
    };
    Interrupt();
    EXPECT_EQ(left(), kOffered - TOVK_PCI_RCV_PASS) << "one bounded pass";
    // Starts at 1 for the pass made by Interrupt(). The limit of 1000 makes a driver that stops
    // taking packets fail the test instead of looping for ever.
    int passes = 1;
    for (; passes < 1000 && left() > 0; passes++)
        kerndep_user_clock_advance_ms(10);
    EXPECT_EQ(left(), 0u) << "the retry passes take the rest";
    // As no pass may take more than the bound, emptying the board needs at least the offered
    // number divided by it.
    EXPECT_GE(passes, int(kOffered / TOVK_PCI_RCV_PASS));
    EXPECT_FALSE(Mod(0).dead);
}

TEST_F(IsaTest, WithoutABufferThePacketIsRefusedAndFetchedByTheRetryPass)
{
    Boards({{0x300, 0x1000}});
    StartAndSettle();
    dstSession *app = AppSession();
    ASSERT_NE(app, nullptr);
    std::vector<GDI_MESSAGE *> held;
    // The sizes go down so that buffers too small for the 1000-byte requests are used up too. Each
    // round ends at the first failed allocation, or after 2000.
    for (uint32_t size : {1000u, 100u, 16u}) {
        for (int i = 0; i < 2000; i++) {
            GDI_MESSAGE *m = nullptr;
            void *pkt = nullptr;
            if (DRO_VAK_TovPktAlloc(default_phy_isa_bufferpool, &m, &pkt, nullptr, size) != GDI_STS_OK || m == nullptr)
                break;
            held.push_back(m);
        }
    }
    ASSERT_FALSE(held.empty());
    std::vector<uint8_t> data = BoardData(app, 100);
    board_.Offer(0x300, 0, data);
    Interrupt();
    {
        auto g = board_.Lock();
        EXPECT_EQ(board_.Isa(0x300).refusalsSeen, 1u) << "one refusal ends the board's pass";
    }
    EXPECT_FALSE(Mod(0).dead);
    EXPECT_TRUE(Receive(app).empty());
    // The buffers go back before the clock moves, so the retry pass can allocate one. No new
    // interrupt is raised: the pass must fetch the packet by itself.
    for (GDI_MESSAGE *m : held)
        DRO_VAK_BufferFree(m);
    kerndep_user_clock_advance_ms(10);
    std::vector<uint8_t> got = Receive(app);
    ASSERT_EQ(got.size(), 102u);
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + 2, got.end()), data);
}

TEST_F(IsaTest, ServerCallbacks)
{
    Boards({{0x300, 0x3000}});
    StartAndSettle();
    dstSessionServerStatus st{};
    // The status is derived from the board: type 3 from the identification word 0x3000, and the
    // port address as hardware id.
    ASSERT_EQ(GDI_PHY_PDM_ISA_OnServerCallback(AdminSession(0), GDI_SESS_SERV_CB_STATUS, &st), GDI_STS_OK);
    EXPECT_EQ(st.bus_type, 1u);
    EXPECT_EQ(st.hw_type, 3u);
    EXPECT_EQ(st.hw_id, 0x300u);
    EXPECT_EQ(GDI_PHY_PDM_ISA_OnServerCallback(AdminSession(0), 1, nullptr), GDI_STS_FAILED);
    ASSERT_EQ(GDI_PHY_PDM_ISA_OnServerCallback(AdminSession(0), GDI_SESS_SERV_CB_DEACTIVATE, nullptr), GDI_STS_OK);
    EXPECT_TRUE(Mod(0).dead);
    // The reset request still reports success on a deactivated board, but does nothing to it, as
    // the reset count below shows.
    EXPECT_EQ(GDI_PHY_PDM_ISA_OnServerCallback(AdminSession(0), GDI_SESS_SERV_CB_RESET, nullptr), GDI_STS_OK);
    EXPECT_TRUE(Mod(0).dead) << "a deactivated board stays dead";
    auto g = board_.Lock();
    EXPECT_EQ(board_.Isa(0x300).resets, 1u) << "only the reset at discovery";
}

}  // namespace
}  // namespace isa_test
