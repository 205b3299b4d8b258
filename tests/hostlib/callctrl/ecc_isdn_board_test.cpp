// An E1 ISDN port of a board module on the simulated board, in process:
// the port's class from the factory row, its layer-4 messages reaching the
// board as DATA on facility 14 and the board's layer-3 messages reaching
// the port.
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ecc_module.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "sim_board_module.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace {

using pyrn::testing::SimBoardModule;

constexpr uint8_t kModule = 2;
constexpr int kBoardKey = 7281;
constexpr QZxPortConfig kE1Isdn = 5;
constexpr uint32_t kE1Types = 0x200;

class IsdnBoardTest : public ::testing::Test {
protected:
    void SetUp() override { CECC_Module::SetWaitForTest(200); }
    void TearDown() override
    {
        master_.reset();
        CEccTimer::CloseSingleton();
        board_.stop();
        (void)varnel_inproc_shutdown();
        CECC_Module::SetWaitForTest(2000);
    }

    bool create()
    {
        if (!board_.start(kModule, kBoardKey, {{0, 0x20}, {1, kE1Types}}))
            return false;
        rec_ = QZxModuleInfo{};
        rec_.module_id = kModule;
        for (QZxPortInfo &p : rec_.ports)
            p.fractional_channel_count = -1;
        rec_.ports[1].port_config = kE1Isdn;
        rec_.ports[1].u.e1_isdn.protocol = 6;  // euro
        rec_.ports[1].u.e1_isdn.switch_type = 1;
        rec_.ports[1].u.e1_isdn.presentation = 255;
        rec_.ports[1].u.e1_isdn.screening = 255;
        rec_.pcm_law = 0;
        master_.reset(new CECC_Module());
        return master_->Create(&rec_, kModule);
    }

    // The layer-4 messages the board received so far.
    std::vector<std::vector<uint8_t>> l4_messages() const
    {
        std::vector<std::vector<uint8_t>> out;
        for (const SimBoardModule::Cmd &c : board_.commands(TOVK_FAC_ISDN))
            if (c.verb == TOVK_VERB_DATA && c.cmd.size() >= 7 + 512)
                out.emplace_back(c.cmd.end() - 512, c.cmd.end());
        return out;
    }
    // Waits (bounded) for a layer-4 message of a type; empty when none came.
    std::vector<uint8_t> wait_l4(uint8_t type, size_t nth = 0)
    {
        for (int i = 0; i < 1000; ++i) {
            size_t seen = 0;
            for (const auto &m : l4_messages())
                if (m[1] == type && seen++ == nth)
                    return m;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return {};
    }

    SimBoardModule board_;
    QZxModuleInfo rec_{};
    std::unique_ptr<CECC_Module> master_;
};

TEST_F(IsdnBoardTest, LayerOneUpEnablesTheStackAndAnUnwatchedChannelRefusesItsCall)
{
    ASSERT_TRUE(create());
    const m_tovk_addr to = master_->MasterAddress();
    // Layer 1 of the trunk comes up: the board's stack is started with the
    // port's configuration.
    ASSERT_TRUE(board_.send_notify(to, 1, 1, 1));
    const std::vector<uint8_t> enable = wait_l4(182);
    ASSERT_EQ(enable.size(), 512u);
    EXPECT_EQ(enable[0], 0) << "line 0: port 1";
    EXPECT_EQ(enable[112], 1);
    EXPECT_EQ(enable[116], 1) << "switch type";
    EXPECT_EQ(enable[118], 6) << "euro";
    EXPECT_EQ(enable[240], 0);
    EXPECT_EQ(enable[323], 1);

    // The data link comes up, then a call arrives on timeslot 1 of a
    // B-channel no application watches: it is refused as busy.
    uint8_t status[512] = {};
    status[1] = 33;
    status[16] = 2;
    ASSERT_TRUE(board_.send_l3l4(to, status, sizeof(status)));
    uint8_t setup[512] = {};
    setup[1] = 1;
    setup[4] = 0x01;
    setup[5] = 0x01;  // l3_ref 0x101
    setup[6] = 1;
    setup[16] = 1;  // speech
    setup[56] = 4;
    std::memcpy(&setup[64], "1234", 4);
    setup[358] = 1;  // sending complete
    ASSERT_TRUE(board_.send_l3l4(to, setup, sizeof(setup)));
    const std::vector<uint8_t> clear = wait_l4(133);
    ASSERT_EQ(clear.size(), 512u);
    EXPECT_EQ(clear[4] | clear[5] << 8, 0x101);
    EXPECT_EQ(clear[10], 34);
}

}  // namespace
