// A trunk port of the test class in a running master on the simulated
// board (a virtual module on the in-process driver): a status monitor
// receives the port's layer-1 and layer-2 reports, and a monitoring line
// sees its B-channels go from out of service to idle when the port comes
// up through the scripted layer-3 stack.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "board_peer.h"
#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_timer.h"
#include "sim_board_module.h"
#include "sim_l3_peer.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace {

using pyrn::testing::BoardPeer;
using pyrn::testing::SimBoardModule;

constexpr uint8_t kModule = 2;
constexpr int kPeerKey = 7264;

struct Event {
    uint32_t specifier = 0;
    std::vector<std::pair<uint32_t, uint32_t>> tags;
    uint32_t at(uint32_t id) const
    {
        for (const auto &t : tags)
            if (t.first == id)
                return t.second;
        return 0xDEADBEEF;
    }
};

class PortMaster : public ::testing::Test {
protected:
    void SetUp() override
    {
        BoardPeer::use_inproc_driver();
        // A board with no ports of its own: the tests install theirs.
        ASSERT_TRUE(board_.start(kModule, kPeerKey));
        CECC_Module::SetWaitForTest(200);
        rec_.module_id = kModule;
        ASSERT_TRUE(master_.Create(&rec_, kModule));
        ASSERT_TRUE(master_.IsRunning());
        app_ = attach();
        port_lp_ = attach();
        ASSERT_NE(app_, nullptr);
        ASSERT_NE(port_lp_, nullptr);
    }
    void TearDown() override
    {
        master_.Destroy();
        for (LINE_STRUCT *l : {app_, port_lp_})
            if (l != nullptr) {
                args_line_admin la;
                std::memset(&la, 0, sizeof(la));
                TovkIntSessionDetach(l, &la);
            }
        CEccTimer::CloseSingleton();
        CECC_Module::SetWaitForTest(2000);
        board_.stop();
        (void)varnel_inproc_shutdown();
    }
    static LINE_STRUCT *attach()
    {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = -1;
        la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
        return TovkIntSessionAttach(&la);
    }
    // A port of `bchannels` B-channels in slot 1 of the master, on the
    // module's session like the ports the master makes.
    EccTestPort *install(int bchannels)
    {
        EccTestPort *p = MakeTestPort(kModule, 1, &master_, bchannels);
        if (p == nullptr)
            return nullptr;
        p->SetLP(master_.Session());
        master_.SetDChannelForTest(1, p);
        return p;
    }
    // Runs `work` on the module's event thread: a timer of a call record
    // of no B-channel expires there and the test port runs it.
    void on_event_thread(EccTestPort *port, std::function<void()> work)
    {
        std::lock_guard<std::recursive_timed_mutex> lk(master_.Mutex());
        port->on_timer = [work](int32_t) { work(); };
        const int32_t cref = port->GetNewCall();
        ASSERT_NE(cref, 0);
        port->SetTimer(cref, 1);
    }
    bool next_event(Event *e, uint32_t timeout_ms = 2000)
    {
        unsigned char buf[TOVK_PKT_MAX_SIZE];
        args_packet r;
        std::memset(&r, 0, sizeof(r));
        r.pkt_buf = buf;
        r.pkt_len = sizeof(buf);
        r.timeout = timeout_ms;
        r.no_hangup = 1;
        if (TovkIntReceivePkt(app_, &r) != 1 || TovkIntGetCmdFromPkt(&r) != 1 || TovkIntParseCmd(&r) != 0 ||
            r.facility != TOVK_FAC_ECC || r.verb != TOVK_VERB_EVENT)
            return false;
        e->specifier = r.specifier;
        e->tags.clear();
        while (TovkIntGetTaggedValues(&r) == 1) {
            args_packet v = r;
            e->tags.emplace_back(r.tag_id, static_cast<uint32_t>(TovkIntParseTaggedValueInt(&v)));
        }
        return true;
    }

    SimBoardModule board_;
    QZxModuleInfo rec_{};
    CECC_Module master_;
    LINE_STRUCT *app_ = nullptr;
    LINE_STRUCT *port_lp_ = nullptr;
};

TEST_F(PortMaster, StatusMonitorSeesLayer1ThenRunsOfLayer2)
{
    EccTestPort *port = install(4);
    ASSERT_NE(port, nullptr);
    // The application registers as status monitor.
    const m_tovk_addr own = ecc_session_addr(app_);
    EccCmd c(TOVK_VERB_START, ECCMODE_STATUS_MONITOR);
    c.Int(ECCTAG_MONITOR_FACILITY, ECCTYPE_U8, own.mm_bFacility)
        .Int(ECCTAG_MONITOR_CHANNEL, ECCTYPE_U8, own.mm_bChannel)
        .Int(ECCTAG_MONITOR_MODULE, ECCTYPE_U8, own.mm_bModule)
        .Int(ECCTAG_MONITOR_MACHINE, ECCTYPE_U8, own.mm_bMachine);
    ASSERT_TRUE(ecc_send_formed(app_, own, master_.MasterAddress(), c.pa(), 1000));
    Event e;
    // The started answer, and whatever reports the module adds for its ports.
    ASSERT_TRUE(next_event(&e));
    ASSERT_EQ(e.specifier, uint32_t(ECCEV_STATUS_MONITOR_STARTED));
    while (next_event(&e, 200)) {
    }
    on_event_thread(port, [port] {
        port->Layer1(true);
        const bool l2[] = {true, true, false, true};
        for (int b = 0; b < 4; ++b)
            port->GetBChannelRecord(b)->layer2 = l2[b];
        port->SendStatusUpdate();
    });
    struct Want {
        uint32_t layer_tag, state, first, last;
    };
    const Want want[] = {{ECCTAG_LAYER1_STATE, 1, 0, 0},
                         {ECCTAG_LAYER2_STATE, 1, 0, 1},
                         {ECCTAG_LAYER2_STATE, 0, 2, 2},
                         {ECCTAG_LAYER2_STATE, 1, 3, 3}};
    for (const Want &w : want) {
        ASSERT_TRUE(next_event(&e));
        ASSERT_EQ(e.specifier, uint32_t(ECCEV_STATUS_UPDATE));
        EXPECT_EQ(e.at(w.layer_tag), w.state);
        EXPECT_EQ(e.at(ECCTAG_PORT_ID), 1u);
        if (w.layer_tag == ECCTAG_LAYER2_STATE) {
            EXPECT_EQ(e.at(ECCTAG_START_BCHANNEL), w.first);
            EXPECT_EQ(e.at(ECCTAG_END_BCHANNEL), w.last);
        }
    }
}

TEST_F(PortMaster, MonitoringLineSeesItsBChannelsComeUp)
{
    EccTestPort *port = install(30);
    ASSERT_NE(port, nullptr);
    SimL3Peer stack(port);
    const m_tovk_addr own = ecc_session_addr(app_);
    {
        std::lock_guard<std::recursive_timed_mutex> lk(master_.Mutex());
        for (int b = 0; b < 30; ++b) {
            port->GetBChannelRecord(b)->SetNotifyAddr(&own, 9, false, true);
            port->GetBChannelRecord(b)->context_addr = own;
        }
    }
    on_event_thread(port, [port] {
        port->SetNetworkAlarm(1);
        port->Layer1Recover();  // enables the protocol
    });
    Event e;
    int out_of_service = 0;
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(next_event(&e)) << i;
        ASSERT_EQ(e.specifier, uint32_t(ECCEV_BCHANNEL_STATE_CHANGE));
        out_of_service += e.at(ECCTAG_BCHANNEL_STATE) == uint32_t(VSMI_OUT_OF_SERVICE);
    }
    EXPECT_EQ(out_of_service, 30) << "layer 1 alone leaves them out of service";
    ASSERT_FALSE(stack.sent.empty());
    EXPECT_EQ(stack.sent[0].hdr.message_type, L4L3mENABLE_PROTOCOL);
    on_event_thread(port, [&stack] { (void)stack.Pump(); });  // PROTOCOL_STATUS: port up
    std::vector<bool> idle(30, false);
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(next_event(&e)) << i;
        ASSERT_EQ(e.specifier, uint32_t(ECCEV_BCHANNEL_STATE_CHANGE));
        EXPECT_EQ(e.at(ECCTAG_BCHANNEL_STATE), uint32_t(VSMI_IDLE));
        const uint32_t b = e.at(ECCTAG_BCHANNEL_ID);
        ASSERT_LT(b, 30u);
        idle[b] = true;
    }
    EXPECT_EQ(std::count(idle.begin(), idle.end(), true), 30);
}

// The port's messages reach the board's signalling stack as the 512 data
// bytes of one DATA command on facility 14 of the port's module.
TEST_F(PortMaster, MessagesGoToTheBoardAsBulkDataOnFacility14)
{
    std::unique_ptr<EccTestPort> port(MakeTestPort(kModule, 1, &master_, 30));
    ASSERT_NE(port, nullptr);
    port->SetLP(port_lp_);
    const size_t before = board_.peer().received().size();
    L4_to_L3_struct m{};
    m.hdr.message_type = L4L3mRESTART;
    m.hdr.l4_ref = 0x1234;
    m.at12.bchannel = 7;
    m.at12.ff13 = 0xFF;
    m.body[503] = 0x5A;  // the last byte of the message
    ASSERT_TRUE(port->SendVSMIMsg(&m));
    // Other packets of the port's start-up (its trace SET) may come in
    // between: the message is the DATA among those received since.
    std::vector<uint8_t> data;
    for (size_t n = before + 1; data.empty() && n <= before + 8; ++n) {
        const auto got = board_.peer().received(n);
        if (got.size() < n)
            break;
        uint32_t facility = 0, verb = 0, specifier = 0, tag_id = 0;
        if (BoardPeer::first_command(got[n - 1], &facility, &verb, &specifier, &tag_id) && verb == TOVK_VERB_DATA)
            data = got[n - 1];
    }
    ASSERT_FALSE(data.empty()) << "no DATA reached the board";
    ASSERT_GE(data.size(), 512u + TOVK_PKT_HDR_LEN);
    EXPECT_EQ(data[TOVK_PKT_OFF_DEST], TOVK_FAC_ISDN);
    EXPECT_EQ(data[TOVK_PKT_OFF_DEST + 2], kModule);
    EXPECT_EQ(std::memcmp(data.data() + data.size() - 512, &m, 512), 0) << "the message closes the packet";
}

}  // namespace
