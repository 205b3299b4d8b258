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

#include "ecc_client_cmd.h"
#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_proto.h"
#include "tovk_line.h"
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
        if (app_ != nullptr) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkIntSessionDetach(app_, &la);
        }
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
        rec_.ports[1].u.e1_isdn.max_overlapped_digits = 20;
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

    LINE_STRUCT *app()
    {
        if (app_ == nullptr) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            la.unit = -1;
            la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
            app_ = TovkIntSessionAttach(&la);
        }
        return app_;
    }
    bool send(EccCmd &c)
    {
        LINE_STRUCT *lp = app();
        return lp != nullptr && c.ok() && ecc_send_formed(lp, ecc_session_addr(lp), master_->MasterAddress(), c.pa(), 1000);
    }
    // The B-channel state of the next BCHANNEL_STATE_CHANGE on the
    // application's session, or kConnected for the CONNECT event of a
    // remote answer (other events skipped); -1 when none came.
    static constexpr int kConnected = 1000;
    int next_state()
    {
        for (int i = 0; i < 20; ++i) {
            unsigned char buf[TOVK_PKT_MAX_SIZE];
            args_packet r;
            std::memset(&r, 0, sizeof(r));
            r.pkt_buf = buf;
            r.pkt_len = sizeof(buf);
            r.timeout = 2000;
            r.no_hangup = 1;
            if (TovkIntReceivePkt(app(), &r) != 1 || TovkIntGetCmdFromPkt(&r) != 1 || TovkIntParseCmd(&r) != 0)
                return -1;
            if (r.facility != TOVK_FAC_ECC || r.verb != TOVK_VERB_EVENT)
                continue;
            const uint32_t event = r.specifier;
            while (TovkIntGetTaggedValues(&r) == 1) {
                if (event == ECCEV_BCHANNEL_STATE_CHANGE && r.tag_id == ECCTAG_BCHANNEL_STATE)
                    return static_cast<int>(TovkIntParseTaggedValueInt(&r));
                if (event == ECCEV_CONNECT && r.tag_id == ECCTAG_CP_VALUE && TovkIntParseTaggedValueInt(&r) == 46)
                    return kConnected;
            }
        }
        return -1;
    }

    SimBoardModule board_;
    LINE_STRUCT *app_ = nullptr;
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

// An outbound call from the application's request to the network's
// answer: the line hears the call's states, then the remote answer.
TEST_F(IsdnBoardTest, OutboundCallConnectsThroughTheBoard)
{
    ASSERT_TRUE(create());
    const m_tovk_addr to = master_->MasterAddress();
    ASSERT_TRUE(board_.send_notify(to, 1, 1, 1));
    ASSERT_EQ(wait_l4(182).size(), 512u);
    uint8_t status[512] = {};
    status[1] = 33;
    status[16] = 2;
    ASSERT_TRUE(board_.send_l3l4(to, status, sizeof(status)));

    EccCmd monitor(TOVK_VERB_START, ECCMODE_EVENT_MONITOR);
    monitor.Int(ECCTAG_PORT_ID, ECCTYPE_U8, 1).Int(ECCTAG_BCHANNEL_ID, ECCTYPE_U8, 0).Int(ECCTAG_CHANNEL_ID, ECCTYPE_U8, 3);
    ASSERT_TRUE(send(monitor));
    EccRequest make(TOVK_VERB_REQUEST, ECCREQ_MAKE_CALL);
    make.u8(ECCTAG_PORT_ID, 1).u8(ECCTAG_BCHANNEL_ID, 0).u8(ECCTAG_CHANNEL_ID, 3).text(ECCTAG_CALLED_PARTY, "0123");
    ASSERT_TRUE(make.ok());
    ASSERT_TRUE(ecc_send_formed(app(), ecc_session_addr(app()), master_->MasterAddress(), make.packet(), 1000));
    const std::vector<uint8_t> req = wait_l4(129);
    ASSERT_EQ(req.size(), 512u);
    EXPECT_EQ(req[12], 1) << "logical 0 is timeslot 1";
    EXPECT_EQ(req[56], 4);
    EXPECT_EQ(std::memcmp(&req[64], "0123", 4), 0);
    const uint8_t l4_lo = req[2], l4_hi = req[3];

    uint8_t answer[512] = {};
    answer[1] = 58;  // CALL PROCEEDING
    answer[2] = l4_lo;
    answer[3] = l4_hi;
    answer[4] = 0x33;
    answer[6] = 1;
    ASSERT_TRUE(board_.send_l3l4(to, answer, sizeof(answer)));
    answer[1] = 4;  // CONNECT, on the board's reference only
    answer[2] = answer[3] = 0;
    ASSERT_TRUE(board_.send_l3l4(to, answer, sizeof(answer)));
    std::vector<int> states;
    for (int s = next_state(); s != -1; s = states.back() == kConnected ? -1 : next_state())
        states.push_back(s);
    EXPECT_EQ(states, (std::vector<int>{VSMI_DIAL_DONE, VSMI_OUTGOING_ALERTING, kConnected}));
}

}  // namespace
