// A simulated E1 board brought up the way an application brings up call
// control: a user preference file names the call-control file, whose
// module section asks for an E1 ISDN trunk, H.100 clocks and a connection
// file. The process becomes the module's master; the trunk is the test
// port class of the factory's E1 ISDN row; the board's signalling stack is
// the simulated board's scripted one on facility 14. A monitoring line
// talks to the master over the in-process driver only: its monitor starts
// and requests go through the module's event thread to the port, and the
// B-channel states come back as the line would see them.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board_peer.h"
#include "ecc_dchannel.h"
#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_tables.h"
#include "sim_board_module.h"
#include "sim_l3_peer.h"
#include "tovk_cc.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace {

namespace fs = std::filesystem;
using pyrn::testing::BoardPeer;
using pyrn::testing::SimBoardModule;
using Tags = std::vector<std::pair<uint32_t, uint32_t>>;

constexpr uint8_t kModule = 2;
constexpr int kBoardKey = 7290;
constexpr int kBChannels = 30;
constexpr uint32_t kE1Types = 0x200;
constexpr uint32_t kH100Types = 0x20;
// Telephony control (facility 8).
constexpr uint32_t kTcTagPortType = 20, kTcTagLineType = 5, kTcTagLineCoding = 7, kTcTagSignalMode = 9;
constexpr uint32_t kTcTagClkConfig = 6, kTcTagMasterRef = 44, kTcTagMasterRefFallbk = 45;
constexpr uint32_t kTcReqResetController = 3;
constexpr uint32_t kCsReqPcmConn = 2;
constexpr uint32_t kAdmReqCritSecRelease = 12;
constexpr uint8_t kL4L3EnableProtocol = 182;

std::string read_file(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path &p, const std::string &text)
{
    std::ofstream out(p);
    out << text;
}

uint32_t tag_of(const Tags &tags, uint32_t id)
{
    for (const auto &t : tags)
        if (t.first == id)
            return t.second;
    return 0xDEADBEEF;
}

struct Event {
    uint32_t specifier = 0;
    Tags tags;
    std::map<uint32_t, std::string> bytes;
    uint32_t at(uint32_t id) const { return tag_of(tags, id); }
};

class E1Bringup : public ::testing::Test {
protected:
    void SetUp() override
    {
        BoardPeer::use_inproc_driver();
        previous_ = ecc_port_factory_set(5, ecc_construct_port<EccTestPort>);
        EccTestPort::next_bchannels = kBChannels;
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char &ch : name)
            if (ch == '/')
                ch = '_';
        dir_ = fs::temp_directory_path() / ("ecc_e1_" + std::to_string(getpid()) + "_" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::memset(&cc_, 0, sizeof(cc_));
        ASSERT_TRUE(board_.start(kModule, kBoardKey, {{0, kH100Types}, {1, kE1Types}}));
        CECC_Module::SetWaitForTest(200);
    }
    void TearDown() override
    {
        for (LINE_STRUCT *l : {line_, other_})
            if (l != nullptr) {
                args_line_admin la;
                std::memset(&la, 0, sizeof(la));
                TovkIntSessionDetach(l, &la);
            }
        EXPECT_EQ(CallCtrlClose(), 0);
        board_.stop();
        (void)varnel_inproc_shutdown();
        (void)ecc_port_factory_set(5, previous_);
        CECC_Module::SetWaitForTest(2000);
        fs::remove_all(dir_);
    }

    // The configuration files of an E1 ISDN trunk on port 1, the H.100 bus
    // clocked from it with clock A as fallback, one fixed connection; call
    // control started from them. `port_extra` adds keys to the port.
    void start(const std::string &port_extra = "")
    {
        const fs::path conn = dir_ / "connections.cfg";
        write_file(conn, "# DSP channel 2 to timeslot 1 of the trunk\nconnect 3 0 2 0 0 f 0 0 1\n");
        const fs::path cc = dir_ / "callctrl.cfg";
        write_file(cc, "internal_trace = verbose\n"
                       "[module.2]\n"
                       "connections = " + conn.string() + "\n"
                       "[module.2/clock_config]\n"
                       "clock_mode = master\n"
                       "clock_source = trunka\n"
                       "master_ref_fallback = clock_a\n"
                       "[module.2/port.1]\n"
                       "port_config = e1_isdn\n"
                       "crc = true\n"
                       "line_coding = hdb3\n" +
                           port_extra);
        pref_ = (dir_ / "zqcall.cfg").string();
        write_file(pref_, "call_control = " + cc.string() + "\n");
        log_ = (dir_ / "ecc.txt").string();
        cc_.zqcall_file = pref_.c_str();
        cc_.set_log_file = 1;
        cc_.log_file = log_.c_str();
        ASSERT_EQ(CallCtrlInit(nullptr, &cc_), 1) << read_file(log_);
        ASSERT_NE(g_pModules[kModule], nullptr) << read_file(log_);
        master_ = g_pModules[kModule];
        ASSERT_TRUE(master_->IsRunning());
        port_ = dynamic_cast<EccTestPort *>(master_->GetDChannel(1));
        ASSERT_NE(port_, nullptr) << "the factory's E1 ISDN row serves port 1";
        line_ = attach();
        ASSERT_NE(line_, nullptr);
    }
    static LINE_STRUCT *attach()
    {
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = -1;
        la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
        return TovkIntSessionAttach(&la);
    }
    // A call-control command of `lp` to the master for B-channel b of port 1.
    bool send(LINE_STRUCT *lp, EccCmd &c)
    {
        return ecc_send_formed(lp, ecc_session_addr(lp), master_->MasterAddress(), c.pa(), 1000);
    }
    bool request(uint32_t code, int b, LINE_STRUCT *lp = nullptr)
    {
        EccCmd c(TOVK_VERB_REQUEST, code);
        c.Int(ECCTAG_PORT_ID, ECCTYPE_U8, 1).Int(ECCTAG_BCHANNEL_ID, ECCTYPE_U8, uint32_t(b))
            .Int(ECCTAG_CHANNEL_ID, ECCTYPE_U8, uint32_t(b + 2));
        return send(lp != nullptr ? lp : line_, c);
    }
    // The line becomes the event monitor of every B-channel; the state each
    // reports at the start.
    std::vector<uint32_t> monitor_all()
    {
        for (int b = 0; b < kBChannels; ++b) {
            EccCmd c(TOVK_VERB_START, ECCMODE_EVENT_MONITOR);
            c.Int(ECCTAG_PORT_ID, ECCTYPE_U8, 1).Int(ECCTAG_BCHANNEL_ID, ECCTYPE_U8, uint32_t(b))
                .Int(ECCTAG_CHANNEL_ID, ECCTYPE_U8, uint32_t(b + 2));
            EXPECT_TRUE(send(line_, c)) << b;
        }
        std::vector<uint32_t> state(kBChannels, 0xDEADBEEF);
        Event e;
        for (int i = 0; i < kBChannels && next_event(&e); ++i) {
            EXPECT_EQ(e.specifier, uint32_t(ECCEV_EVENT_MONITOR_STARTED));
            const uint32_t b = e.at(ECCTAG_BCHANNEL_ID);
            if (b < uint32_t(kBChannels))
                state[b] = e.at(ECCTAG_BCHANNEL_STATE);
        }
        return state;
    }
    // The board's network alarm "no alarm" for port 1: layer 1 recovers.
    bool alarm_clear() { return board_.send_notify(master_->MasterAddress(), 1, 1, 1); }
    bool next_event(Event *e, uint32_t timeout_ms = 2000, LINE_STRUCT *lp = nullptr)
    {
        unsigned char buf[TOVK_PKT_MAX_SIZE];
        args_packet r;
        std::memset(&r, 0, sizeof(r));
        r.pkt_buf = buf;
        r.pkt_len = sizeof(buf);
        r.timeout = timeout_ms;
        r.no_hangup = 1;
        if (TovkIntReceivePkt(lp != nullptr ? lp : line_, &r) != 1 || TovkIntGetCmdFromPkt(&r) != 1 ||
            TovkIntParseCmd(&r) != 0 || r.facility != TOVK_FAC_ECC || r.verb != TOVK_VERB_EVENT)
            return false;
        e->specifier = r.specifier;
        e->tags.clear();
        e->bytes.clear();
        while (TovkIntGetTaggedValues(&r) == 1) {
            e->bytes[r.tag_id] = std::string(reinterpret_cast<const char *>(r.tag_data_ptr), r.tag_data_len);
            args_packet v = r;
            e->tags.emplace_back(r.tag_id, static_cast<uint32_t>(TovkIntParseTaggedValueInt(&v)));
        }
        return true;
    }
    // Brings the port up and waits (bounded) until B-channel 0 answers idle.
    bool bring_up()
    {
        if (!alarm_clear())
            return false;
        Event e;
        for (int i = 0; i < 100; ++i) {
            if (!request(ECCREQ_BCHANNEL_STATE, 0))
                return false;
            while (next_event(&e))
                if (e.specifier == uint32_t(ECCEV_BCHANNEL_STATE_CHANGE) && e.at(ECCTAG_BCHANNEL_ID) == 0)
                    break;
            if (e.at(ECCTAG_BCHANNEL_STATE) == uint32_t(VSMI_IDLE))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Runs `work` on the module's event thread (a call record's timer
    // expires there and the test port runs it) and waits until it ran.
    bool on_event_thread(std::function<void()> work)
    {
        auto done = std::make_shared<std::atomic<bool>>(false);
        {
            std::lock_guard<std::recursive_timed_mutex> lk(master_->Mutex());
            port_->on_timer = [work, done](int32_t) {
                work();
                done->store(true);
            };
            const int32_t cref = port_->GetNewCall();
            if (cref == 0)
                return false;
            port_->SetTimer(cref, 1);
        }
        for (int i = 0; i < 1000 && !done->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return done->load();
    }
    // An incoming call the protocol reports alerting on B-channel b.
    int32_t incoming(int b)
    {
        CALL_EVENT e;
        std::memset(&e, 0, sizeof(e));
        e.code = VSMI_INCOMING_ALERTING;
        e.cref = port_->GetNewCall();
        e.incoming.bchannel = b;
        std::strcpy(e.incoming.called, "100");
        std::strcpy(e.incoming.calling, "555");
        e.incoming.stack_cref = 40;
        port_->ProcessCallEvent(&e);
        return e.cref;
    }
    // A SIP header of the call, as the protocol reports it.
    void sip_header(int32_t cref, const char *h)
    {
        CALL_EVENT e;
        std::memset(&e, 0, sizeof(e));
        e.code = VSMI_SIP_HEADER;
        e.cref = cref;
        e.sip.length = static_cast<int32_t>(std::strlen(h));
        std::memcpy(e.sip.data, h, std::strlen(h));
        port_->ProcessCallEvent(&e);
    }
    // Arms ring detection on B-channel b from the line: it takes calls.
    void arm(int b)
    {
        EccCmd c(TOVK_VERB_REQUEST, ECCREQ_RING_DETECT);
        c.Int(ECCTAG_PORT_ID, ECCTYPE_U8, 1).Int(ECCTAG_BCHANNEL_ID, ECCTYPE_U8, uint32_t(b))
            .Int(ECCTAG_CHANNEL_ID, ECCTYPE_U8, uint32_t(b + 2)).Int(ECCTAG_RING_MODE, ECCTYPE_BOOL, 1);
        ASSERT_TRUE(send(line_, c));
        expect_only_state_of(b, "ring detection armed");
    }
    // The next event of the line, which must be the state of B-channel b
    // it asked for: nothing else came before it.
    void expect_only_state_of(int b, const char *what)
    {
        ASSERT_TRUE(request(ECCREQ_BCHANNEL_STATE, b));
        Event e;
        ASSERT_TRUE(next_event(&e)) << what;
        EXPECT_EQ(e.specifier, uint32_t(ECCEV_BCHANNEL_STATE_CHANGE)) << what << ": error " << e.at(ECCTAG_ERROR_CODE);
        EXPECT_EQ(e.at(ECCTAG_BCHANNEL_ID), uint32_t(b)) << what;
    }
    // What the port was asked for so far (read under the module's lock).
    std::vector<std::string> port_calls()
    {
        std::lock_guard<std::recursive_timed_mutex> lk(master_->Mutex());
        return port_->calls;
    }
    std::vector<SimBoardModule::Cmd> sets(uint8_t channel)
    {
        std::vector<SimBoardModule::Cmd> out;
        for (const auto &c : board_.commands(TOVK_FAC_TELE_CTRL))
            if (c.verb == TOVK_VERB_SET && c.channel == channel)
                out.push_back(c);
        return out;
    }

    SimBoardModule board_;
    EccPortConstructor previous_ = nullptr;
    fs::path dir_;
    std::string pref_, log_;
    args_cc cc_;
    CECC_Module *master_ = nullptr;
    EccTestPort *port_ = nullptr;
    LINE_STRUCT *line_ = nullptr;
    LINE_STRUCT *other_ = nullptr;
};

// The whole start-up from the files: telephony, clocks, controller reset
// and the connection under the board's critical section; then the board's
// "no alarm" brings layer 1 up, the port enables its protocol, the stack
// reports the port up, and the monitoring line sees every B-channel go
// from out of service (7) to idle (0).
TEST_F(E1Bringup, ConfiguredFromFilesThePortComesUpAndEveryBChannelGoesIdle)
{
    start();
    // The trunk's line settings, one SET on its channel (port + 2).
    const auto trunk = sets(3);
    ASSERT_FALSE(trunk.empty());
    const Tags line = SimBoardModule::int_tags(trunk[0]);
    EXPECT_EQ(tag_of(line, kTcTagPortType), kE1Types);
    EXPECT_EQ(tag_of(line, kTcTagLineType), 4u) << "E1 with CRC";
    EXPECT_EQ(tag_of(line, kTcTagLineCoding), 3u) << "HDB3";
    EXPECT_EQ(tag_of(line, kTcTagSignalMode), 4u);
    // The H.100 bus (channel 2): master referenced to trunk A, clock A as
    // fallback; the trunk clocks the bus.
    Tags bus;
    for (const auto &c : sets(2))
        for (const auto &t : SimBoardModule::int_tags(c))
            bus.push_back(t);
    EXPECT_EQ(tag_of(bus, kTcTagMasterRef), 0u);
    EXPECT_EQ(tag_of(bus, kTcTagMasterRefFallbk), 8u);
    Tags trunk_clock;
    for (const auto &c : trunk)
        for (const auto &t : SimBoardModule::int_tags(c))
            if (t.first == kTcTagClkConfig)
                trunk_clock.push_back(t);
    EXPECT_EQ(trunk_clock, (Tags{{kTcTagClkConfig, 1}}));
    // Both controllers reset, the connection of the file made, the section
    // released as configured.
    EXPECT_EQ(board_.count(TOVK_FAC_TELE_CTRL, TOVK_VERB_REQUEST, kTcReqResetController), 2u);
    EXPECT_EQ(board_.count(TOVK_FAC_CALL_SW, TOVK_VERB_REQUEST, kCsReqPcmConn), 1u);
    EXPECT_EQ(board_.count(TOVK_FAC_ADMIN, TOVK_VERB_REQUEST, kAdmReqCritSecRelease), 1u);
    EXPECT_TRUE(board_.configured());

    // Before the board reports its line: every B-channel out of service.
    const std::vector<uint32_t> first = monitor_all();
    EXPECT_EQ(std::count(first.begin(), first.end(), uint32_t(VSMI_OUT_OF_SERVICE)), kBChannels);

    ASSERT_TRUE(alarm_clear());
    // Each B-channel's states as the line sees them, in order.
    std::map<uint32_t, std::vector<uint32_t>> seen;
    int idle = 0;
    Event e;
    while (idle < kBChannels && next_event(&e)) {
        ASSERT_EQ(e.specifier, uint32_t(ECCEV_BCHANNEL_STATE_CHANGE));
        const uint32_t b = e.at(ECCTAG_BCHANNEL_ID);
        ASSERT_LT(b, uint32_t(kBChannels));
        seen[b].push_back(e.at(ECCTAG_BCHANNEL_STATE));
        idle += e.at(ECCTAG_BCHANNEL_STATE) == uint32_t(VSMI_IDLE);
    }
    ASSERT_EQ(idle, kBChannels) << read_file(log_);
    for (int b = 0; b < kBChannels; ++b) {
        const std::vector<uint32_t> &s = seen[uint32_t(b)];
        ASSERT_FALSE(s.empty()) << b;
        EXPECT_EQ(s.back(), uint32_t(VSMI_IDLE)) << b;
        EXPECT_EQ(std::count(s.begin(), s.end(), uint32_t(VSMI_IDLE)), 1) << b;
        for (size_t i = 0; i + 1 < s.size(); ++i)
            EXPECT_EQ(s[i], uint32_t(VSMI_OUT_OF_SERVICE)) << b;
    }
    // The protocol was enabled over the board's signalling interface.
    size_t enables = 0;
    for (const auto &c : board_.commands(TOVK_FAC_ISDN))
        enables += c.verb == TOVK_VERB_DATA && c.cmd.size() > 8 && c.cmd[8] == kL4L3EnableProtocol;
    EXPECT_EQ(enables, 1u);
    const auto calls = port_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("EnableProtocol")), 1);
    // Asked now, a B-channel answers idle.
    ASSERT_TRUE(request(ECCREQ_BCHANNEL_STATE, 17));
    ASSERT_TRUE(next_event(&e));
    EXPECT_EQ(e.specifier, uint32_t(ECCEV_BCHANNEL_STATE_CHANGE));
    EXPECT_EQ(e.at(ECCTAG_BCHANNEL_ID), 17u);
    EXPECT_EQ(e.at(ECCTAG_BCHANNEL_STATE), uint32_t(VSMI_IDLE));
}

// Requests of a line reach the port through the driver and the module's
// event thread: codes the port does not serve give error 9; a B-channel
// the port does not have gets no answer at all; DROP_CALL on an idle
// channel succeeds silently.
TEST_F(E1Bringup, LineRequestsThroughTheEventThread)
{
    start();
    ASSERT_TRUE(bring_up()) << read_file(log_);
    struct Case {
        const char *what;
        uint32_t code;
        int bchannel;
        int error;  // of the COMMAND_ERROR answer; 0: none
    };
    const Case cases[] = {
        {"SLAVE_CONNECT on a port", ECCREQ_SLAVE_CONNECT, 2, 9},
        {"MODULE_INFO on a port", ECCREQ_MODULE_INFO, 2, 9},
        {"an unknown code", 24, 2, 9},
        {"SLAVE_CONNECT, no such B-channel", ECCREQ_SLAVE_CONNECT, kBChannels, 0},
        {"MAKE_CALL, no such B-channel", ECCREQ_MAKE_CALL, kBChannels, 0},
        {"BCHANNEL_STATE, no such B-channel", ECCREQ_BCHANNEL_STATE, 200, 0},
        {"DROP_CALL on an idle channel", ECCREQ_DROP_CALL, 4, 0},
    };
    for (const Case &k : cases) {
        ASSERT_TRUE(request(k.code, k.bchannel)) << k.what;
        if (k.error != 0) {
            Event e;
            ASSERT_TRUE(next_event(&e)) << k.what;
            EXPECT_EQ(e.specifier, uint32_t(ECCEV_COMMAND_ERROR)) << k.what;
            EXPECT_EQ(e.at(ECCTAG_ERROR_CODE), uint32_t(k.error)) << k.what;
            EXPECT_EQ(e.at(ECCTAG_PORT_ID), 1u) << k.what;
            EXPECT_EQ(e.at(ECCTAG_BCHANNEL_ID), uint32_t(k.bchannel)) << k.what;
        }
        expect_only_state_of(0, k.what);
    }
    const auto calls = port_calls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string &c) { return c.rfind("DropCall", 0) == 0 || c.rfind("MakeCall", 0) == 0; }),
              0);
}

// MAKE_CALL while the port is still down: with a wait-for-service time the
// call waits (the channel reports state 6) and is placed with the kept
// values once the port comes up; without one it is refused with error 6.
struct DelayedCase {
    const char *name;
    int wait_s;
    bool waits;
};

class DelayedMakeCall : public E1Bringup, public ::testing::WithParamInterface<DelayedCase> {};

TEST_P(DelayedMakeCall, WaitsForThePortOrIsRefused)
{
    const DelayedCase &k = GetParam();
    start("wait_for_service_timeout = " + std::to_string(k.wait_s) + "\n");
    EccCmd c(TOVK_VERB_REQUEST, ECCREQ_MAKE_CALL);
    c.Int(ECCTAG_PORT_ID, ECCTYPE_U8, 1).Int(ECCTAG_BCHANNEL_ID, ECCTYPE_U8, 3).Int(ECCTAG_CHANNEL_ID, ECCTYPE_U8, 5)
        .Text(ECCTAG_CALLED_PARTY, "0815", 255).Int(ECCTAG_CALL_TYPE, ECCTYPE_U8, 2);
    ASSERT_TRUE(send(line_, c));
    if (!k.waits) {
        Event e;
        ASSERT_TRUE(next_event(&e));
        EXPECT_EQ(e.specifier, uint32_t(ECCEV_COMMAND_ERROR));
        EXPECT_EQ(e.at(ECCTAG_ERROR_CODE), 6u);
        EXPECT_EQ(e.at(ECCTAG_BCHANNEL_ID), 3u);
        return;
    }
    ASSERT_TRUE(request(ECCREQ_BCHANNEL_STATE, 3));
    Event e;
    ASSERT_TRUE(next_event(&e));
    ASSERT_EQ(e.specifier, uint32_t(ECCEV_BCHANNEL_STATE_CHANGE)) << "accepted, no error";
    EXPECT_EQ(e.at(ECCTAG_BCHANNEL_STATE), uint32_t(VSMI_OUTGOING_STARTED));
    EXPECT_TRUE(port_calls().empty()) << "nothing placed while the port is down";
    ASSERT_TRUE(bring_up());
    const auto calls = port_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("MakeCall 3 0815")), 1);
    std::lock_guard<std::recursive_timed_mutex> lk(master_->Mutex());
    EXPECT_EQ(port_->last_call_type, 2) << "the kept call type";
    EXPECT_EQ(port_->GetBChannelState(3), VSMI_OUTGOING_STARTED) << "the placed call";
}

// A waiting call whose wait-for-service time runs out (its timer expiry
// handled on the event thread) ends with idle cause 1000, and the
// monitoring line hears it: the call is gone and the channel, its port
// still down, is out of service again.
TEST_F(E1Bringup, DelayedMakeCallThatExpiresReportsCause1000)
{
    start();
    EccCmd m(TOVK_VERB_START, ECCMODE_EVENT_MONITOR);
    m.Int(ECCTAG_PORT_ID, ECCTYPE_U8, 1).Int(ECCTAG_BCHANNEL_ID, ECCTYPE_U8, 3).Int(ECCTAG_CHANNEL_ID, ECCTYPE_U8, 5);
    ASSERT_TRUE(send(line_, m));
    Event e;
    ASSERT_TRUE(next_event(&e));
    ASSERT_EQ(e.specifier, uint32_t(ECCEV_EVENT_MONITOR_STARTED));
    EccCmd c(TOVK_VERB_REQUEST, ECCREQ_MAKE_CALL);
    c.Int(ECCTAG_PORT_ID, ECCTYPE_U8, 1).Int(ECCTAG_BCHANNEL_ID, ECCTYPE_U8, 3).Int(ECCTAG_CHANNEL_ID, ECCTYPE_U8, 5)
        .Text(ECCTAG_CALLED_PARTY, "0815", 255);
    ASSERT_TRUE(send(line_, c));
    expect_only_state_of(3, "the waiting call");
    // The waiting call's timer (ten seconds by default) expires now.
    ASSERT_TRUE(on_event_thread([this] {
        const int32_t waiting = port_->GetOurCrefFromBChannel(3, ECC_ACTIVE_CALL);
        if (waiting != 0)
            port_->CECC_VSMI::ProcessTimer(waiting);
    }));
    ASSERT_TRUE(next_event(&e));
    ASSERT_EQ(e.specifier, uint32_t(ECCEV_BCHANNEL_STATE_CHANGE));
    EXPECT_EQ(e.at(ECCTAG_BCHANNEL_ID), 3u);
    EXPECT_EQ(e.at(ECCTAG_BCHANNEL_STATE), uint32_t(VSMI_OUT_OF_SERVICE));
    EXPECT_EQ(e.at(ECCTAG_IDLE_CAUSE), 1000u);
    {
        std::lock_guard<std::recursive_timed_mutex> lk(master_->Mutex());
        EXPECT_EQ(port_->GetOurCrefFromBChannel(3, ECC_ACTIVE_CALL), 0) << "the waiting call is cleared";
    }
    EXPECT_TRUE(port_calls().empty()) << "nothing was placed";
}

// GET_SIP_HEADERS from the line hands out the call's headers one request
// at a time, then an empty block flagged 0x10 as the end, then the first
// again.
TEST_F(E1Bringup, SipHeadersOneRequestAtATimeThroughTheEventThread)
{
    start();
    ASSERT_TRUE(bring_up());
    arm(5);
    ASSERT_TRUE(on_event_thread([this] {
        const int32_t c = incoming(5);
        for (const char *h : {"Via: SIP/2.0/UDP a", "From: <sip:b>", "To: <sip:c>"})
            sip_header(c, h);
    }));
    const char *want[] = {"Via: SIP/2.0/UDP a", "From: <sip:b>", "To: <sip:c>", "", "Via: SIP/2.0/UDP a"};
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(request(ECCREQ_GET_SIP_HEADERS, 5)) << i;
        Event e;
        ASSERT_TRUE(next_event(&e)) << i;
        ASSERT_EQ(e.specifier, uint32_t(ECCEV_BCHANNEL_STATE_CHANGE)) << i;
        EXPECT_EQ(e.at(ECCTAG_BCHANNEL_ID), 5u) << i;
        EXPECT_EQ(e.at(ECCTAG_BCHANNEL_STATE), uint32_t(VSMI_SIP_HEADER)) << i;
        EXPECT_EQ(e.at(ECCTAG_SIP_HEADER_DATA_LEN), std::strlen(want[i])) << i;
        EXPECT_EQ(e.at(ECCTAG_SIP_HEADER_DATA_FLAGS), i == 3 ? 0x10u : 0u) << i;
        if (want[i][0] != '\0') {
            ASSERT_EQ(e.bytes.count(ECCTAG_SIP_HEADER_DATA), 1u) << i;
            EXPECT_EQ(e.bytes.at(ECCTAG_SIP_HEADER_DATA), want[i]) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Waits, DelayedMakeCall,
                         ::testing::Values(DelayedCase{"TenSeconds", 10, true}, DelayedCase{"None", 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// DROP_CALL right after an incoming call alerted, before the line received
// that call's state, is ignored; once the line has the state it drops.
TEST_F(E1Bringup, DropCallWhileTheAlertingIsPendingIsIgnored)
{
    start();
    ASSERT_TRUE(bring_up());
    arm(1);
    // The line does not monitor the channel: the alerting state stays
    // undelivered.
    ASSERT_TRUE(on_event_thread([this] { (void)incoming(1); }));
    ASSERT_TRUE(request(ECCREQ_DROP_CALL, 1));
    ASSERT_TRUE(request(ECCREQ_BCHANNEL_STATE, 1));  // delivers the state
    Event e;
    ASSERT_TRUE(next_event(&e));
    ASSERT_EQ(e.specifier, uint32_t(ECCEV_BCHANNEL_STATE_CHANGE)) << "the ignored DROP_CALL is not refused";
    EXPECT_EQ(e.at(ECCTAG_BCHANNEL_STATE), uint32_t(VSMI_INCOMING_ALERTING));
    auto calls = port_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("DropCall 0")), 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("SendAlerting 2")), 1);
    ASSERT_TRUE(request(ECCREQ_DROP_CALL, 1));
    expect_only_state_of(1, "the drop");
    calls = port_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("DropCall 0")), 1);
}

}  // namespace
