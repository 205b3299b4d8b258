// The board-module object: the master and slave decision through the
// driver's name service, the slave's handshake with its master, and the
// map from DSP channels to trunk ports. The simulated board is a virtual
// module on the in-process driver; the test plays the master's event
// thread where one is needed.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <ace/Init_ACE.h>

#include "board_peer.h"
#include "scripted_device.h"
#include "sim_board_module.h"
#include "ecc_dchannel.h"
#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_tables.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "inert_port.h"
#include "qeltlog.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace {

using pyrn::testing::BoardPeer;
using pyrn::testing::ScriptedDevice;
using pyrn::testing::SentPacket;
using pyrn::testing::SimBoardModule;

// A test that traces starts the trace client, and with it ACE
// (ACE::init); the matching ACE::fini ends the client's threads and frees
// their records before the process exits.
class ClientShutdown : public ::testing::Environment {
public:
    void TearDown() override
    {
        if (QeltLogInitialized())
            ACE::fini();
    }
};
const ::testing::Environment *const kClientShutdown = ::testing::AddGlobalTestEnvironment(new ClientShutdown);

constexpr uint8_t kModule = 2;
constexpr int kPeerKey = 7263;
constexpr uint32_t kSlaveConnect = 7;
constexpr uint32_t kMasterReady = 5;

// A trunk port with nothing behind it: the map only needs distinct objects.
using MapPort = pyrn::testing::InertPort<30>;

bool same(m_tovk_addr a, m_tovk_addr b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

class EccModuleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BoardPeer::use_inproc_driver();
        ASSERT_TRUE(board_.start(kModule, kPeerKey));
        CECC_Module::SetWaitForTest(200);
    }
    void TearDown() override
    {
        stop_ = true;
        if (master_thread_.joinable())
            master_thread_.join();
        CECC_Module::SetWaitForTest(2000);
        board_.stop();
        (void)varnel_inproc_shutdown();
    }

    // Stops the master's thread when it goes out of scope. Declared after
    // the master's module, it ends before the module detaches the session
    // the thread receives on.
    class Serving {
    public:
        explicit Serving(EccModuleTest *t) : t_(t) {}
        Serving(const Serving &) = delete;
        Serving &operator=(const Serving &) = delete;
        ~Serving() { t_->stop_serving(); }

    private:
        EccModuleTest *t_;
    };

    void stop_serving()
    {
        stop_ = true;
        if (master_thread_.joinable())
            master_thread_.join();
    }

    // The count of SLAVE_CONNECT requests once it reaches n or 2 s pass:
    // the master's thread may take the last one after the slave gave up.
    int connects_reaching(int n)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (connects_.load() < n && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return connects_.load();
    }

    // Plays the master's event thread on its session: counts the
    // SLAVE_CONNECT requests and, when asked, answers MASTER_READY from the
    // call-control address, as the event thread does.
    [[nodiscard]] Serving serve_master(LINE_STRUCT *lp, bool answer)
    {
        master_thread_ = std::thread([this, lp, answer] {
            while (!stop_) {
                unsigned char buf[TOVK_PKT_MAX_SIZE];
                args_packet r;
                std::memset(&r, 0, sizeof(r));
                r.pkt_buf = buf;
                r.pkt_len = sizeof(buf);
                r.timeout = 50;
                r.no_hangup = 1;
                if (TovkIntReceivePkt(lp, &r) != 1 || TovkIntGetCmdFromPkt(&r) != 1 || TovkIntParseCmd(&r) != 0)
                    continue;
                if (r.verb != TOVK_VERB_REQUEST || r.specifier != kSlaveConnect)
                    continue;
                ++connects_;
                if (!answer)
                    continue;
                unsigned char cmd[16];
                args_packet a;
                std::memset(&a, 0, sizeof(a));
                a.verb = TOVK_VERB_EVENT;
                a.specifier = kMasterReady;
                (void)ecc_form_cmd(&a, cmd, sizeof(cmd), 0, 0, 0, static_cast<void *>(nullptr));
                m_tovk_addr from = ecc_session_addr(lp);
                from.mm_bFacility = TOVK_FAC_ECC;
                EccSendFlags flags;
                flags.reply_fac = true;
                (void)ecc_send_formed(lp, from, r.reply, &a, 0, flags);
            }
        });
        return Serving(this);
    }

    static QZxModuleInfo record(int64_t set_api = 0)
    {
        QZxModuleInfo rec{};
        rec.module_id = kModule;
        rec.set_api = set_api;
        return rec;
    }

    SimBoardModule board_;
    std::thread master_thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connects_{0};
};

TEST_F(EccModuleTest, FirstRegistersTheNameLaterOnesFindTheMaster)
{
    CECC_Module master;
    master.SetModuleNumberForTest(kModule);
    ASSERT_TRUE(master.GetCapabilities());
    EXPECT_FALSE(master.IsSlave());
    EXPECT_EQ(master.Kind(), ECC_KIND_VIRTUAL);
    const m_tovk_addr addr = master.MasterAddress();
    EXPECT_EQ(addr.mm_bFacility, TOVK_FAC_ECC);
    EXPECT_EQ(addr.mm_bModule, kModule);

    CECC_Module slave;
    slave.SetModuleNumberForTest(kModule);
    ASSERT_TRUE(slave.GetCapabilities());
    EXPECT_TRUE(slave.IsSlave());
    EXPECT_TRUE(same(slave.MasterAddress(), addr));
    EXPECT_EQ(slave.Kind(), ECC_KIND_VIRTUAL);
}

TEST_F(EccModuleTest, SlaveConnectsToAnsweringMasterAndDropsItsSession)
{
    // The master answers: the slave's wait only bounds a failure. A short
    // one would let a late answer count as silence and the slave ask again.
    CECC_Module::SetWaitForTest(5000);
    CECC_Module master;
    master.SetModuleNumberForTest(kModule);
    ASSERT_TRUE(master.GetCapabilities());
    const Serving serving = serve_master(master.Session(), true);

    CECC_Module slave;
    const QZxModuleInfo rec = record();
    ASSERT_TRUE(slave.Create(&rec, kModule));
    EXPECT_TRUE(slave.IsCreated());
    EXPECT_TRUE(slave.IsSlave());
    EXPECT_EQ(slave.Session(), nullptr);
    EXPECT_TRUE(same(slave.MasterAddress(), master.MasterAddress()));
    EXPECT_EQ(connects_.load(), 1);
    // Created once only.
    EXPECT_FALSE(slave.Create(&rec, kModule));
}

TEST_F(EccModuleTest, SilentMasterIsAskedTwiceThenTheModuleIsSkipped)
{
    CECC_Module master;
    master.SetModuleNumberForTest(kModule);
    ASSERT_TRUE(master.GetCapabilities());
    const Serving serving = serve_master(master.Session(), false);

    CECC_Module slave;
    const QZxModuleInfo rec = record();
    EXPECT_FALSE(slave.Create(&rec, kModule));
    EXPECT_FALSE(slave.IsCreated());
    // Both requests were sent before the second wait ran out.
    EXPECT_EQ(connects_reaching(2), 2);
}

TEST_F(EccModuleTest, SlaveDrivingTheSignallingItselfDoesNotContactTheMaster)
{
    CECC_Module master;
    master.SetModuleNumberForTest(kModule);
    ASSERT_TRUE(master.GetCapabilities());
    const Serving serving = serve_master(master.Session(), false);

    CECC_Module slave;
    const QZxModuleInfo rec = record(1);
    EXPECT_TRUE(slave.Create(&rec, kModule));
    EXPECT_TRUE(slave.IsSlave());
    stop_serving();
    EXPECT_EQ(connects_.load(), 0);
}

TEST_F(EccModuleTest, AbsentModuleIsRefused)
{
    CECC_Module m;
    const QZxModuleInfo rec = record();
    EXPECT_FALSE(m.Create(&rec, 9));
    EXPECT_FALSE(m.IsCreated());
}

// The name service's answer to the query is neither "not registered" nor
// "found" (here a line alert that reached the new session first): the
// process cannot tell whether another serves the module, so it serves
// nothing, rather than run a master that never registered the name, which
// no slave finds and which the next process would double.
TEST(EccNameQueryTest, AnswerOtherThanTheNameServicesStartsNoMaster)
{
    ScriptedDevice &dev = ScriptedDevice::instance();
    dev.install();
    dev.add_address(m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0});
    size_t name_requests = 0;
    dev.set_send_hook([&](const SentPacket &p) {
        ++name_requests;
        dev.alert(p.session, 1);
    });
    CECC_Module::SetWaitForTest(200);
    {
        CECC_Module m;
        m.SetModuleNumberForTest(kModule);
        LINE_STRUCT *lp = m.OpenSession();
        EXPECT_EQ(lp, nullptr);
        EXPECT_FALSE(m.IsSlave());
        EXPECT_EQ(name_requests, 1u);  // the query only: no NAME_ADD
        size_t open = 0;
        for (const auto &s : dev.sessions())
            open += s.open ? 1 : 0;
        EXPECT_EQ(open, 0u);
        if (lp != nullptr) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkIntSessionDetach(lp, &la);
        }
    }
    CECC_Module::SetWaitForTest(2000);
    dev.set_send_hook(nullptr);
    dev.uninstall();
}

// The DSP channel count comes from the driver's module info. A module's
// channels are the channel bytes 2 to 254 of its address (255 is the
// wildcard), so no module has more than 253; a larger count is a driver
// record gone wrong and must not size the channel map: the module is
// refused with a trace, its session closed.
struct DspCountCase {
    uint32_t num_ordinals;
    bool accepted;
};

class DspChannelCountTest : public ::testing::TestWithParam<DspCountCase> {};

TEST_P(DspChannelCountTest, CountBeyondAModulesChannelsRefusesTheModule)
{
    const DspCountCase c = GetParam();
    ScriptedDevice &dev = ScriptedDevice::instance();
    dev.install();
    dev.add_address(m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0});
    tovk_mod_info info;
    std::memset(&info, 0, sizeof(info));
    info.mod_num = kModule;
    info.exists = 1;
    info.is_hardware = 1;
    info.num_channels = 64;
    info.bus_type = 3;  // virtual board: the map is sized by the count
    info.num_ordinals = c.num_ordinals;
    dev.set_module(kModule, info);
    // The name service: the name is not registered, and the registration
    // succeeds; this process is the master.
    dev.set_send_hook([&dev](const SentPacket &p) {
        const auto s = dev.session(p.session);
        if (!s)
            return;
        dev.push_receive_to(p.session,
                            ScriptedDevice::packet(s->addr, m_tovk_addr{TOVK_FAC_HOST_CTRL, 0, kModule, 0}, 0,
                                                   {ScriptedDevice::command(TOVK_VERB_EVENT, 3, {})},
                                                   dev.pkt_version()));
    });
    char tmpl[] = "/tmp/ecc_dsp_count_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string trace = std::string(tmpl) + "/cc.log";
    EccSetLogFile(trace.c_str(), false);
    EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, ECC_OUT_FILE);
    CECC_Module::SetWaitForTest(200);
    {
        CECC_Module m;
        m.SetModuleNumberForTest(kModule);
        const bool got = m.GetCapabilities();
        EXPECT_FALSE(m.IsSlave());
        if (c.accepted) {
            EXPECT_EQ(m.NumDspChannels(), int(c.num_ordinals));
            EXPECT_TRUE(m.ValidChannel(2 + int(c.num_ordinals) - 1));
        } else {
            EXPECT_FALSE(got);
            EXPECT_EQ(m.Session(), nullptr);
            size_t open = 0;
            for (const auto &s : dev.sessions())
                open += s.open ? 1 : 0;
            EXPECT_EQ(open, 0u);
        }
    }
    EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_NONE, 0);
    EccSetLogFile(nullptr, false);
    std::ifstream f(trace);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_EQ(text.str().find("Invalid DSP channel count") != std::string::npos, !c.accepted) << text.str();
    (void)std::system((std::string("rm -rf '") + tmpl + "'").c_str());
    CECC_Module::SetWaitForTest(2000);
    dev.set_send_hook(nullptr);
    dev.uninstall();
}

INSTANTIATE_TEST_SUITE_P(Counts, DspChannelCountTest,
                         ::testing::Values(DspCountCase{253, true}, DspCountCase{254, false},
                                           DspCountCase{100000, false}, DspCountCase{0xFFFFFFFFu, false}));

// A master of a virtual board without ports: its event thread answers the
// module-level requests of the call-control protocol and stops through the
// 0xBBBB wake-up, with or without the timer service.
class EccMasterTest : public EccModuleTest {
protected:
    void SetUp() override
    {
        EccModuleTest::SetUp();
        rec_ = record();
        ASSERT_TRUE(master_.Create(&rec_, kModule));
        ASSERT_TRUE(master_.IsRunning());
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = -1;
        la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
        app_ = TovkIntSessionAttach(&la);
        ASSERT_NE(app_, nullptr);
    }
    void TearDown() override
    {
        master_.Destroy();
        if (app_ != nullptr) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkIntSessionDetach(app_, &la);
        }
        CEccTimer::CloseSingleton();
        EccModuleTest::TearDown();
    }
    // Sends a call-control command to the master from the application's
    // session.
    void send(uint32_t verb, uint32_t specifier, int port = -1)
    {
        unsigned char cmd[64];
        args_packet a;
        std::memset(&a, 0, sizeof(a));
        a.verb = verb;
        a.specifier = specifier;
        const m_tovk_addr own = ecc_session_addr(app_);
        if (port >= 0)
            ASSERT_GT(ecc_form_cmd(&a, cmd, sizeof(cmd), 18, int(TOVK_TYPE_SHORT), 0,
                                   reinterpret_cast<void *>(uintptr_t(port)), 19, int(TOVK_TYPE_SHORT), 0,
                                   reinterpret_cast<void *>(uintptr_t(1)), 0, 0, 0, static_cast<void *>(nullptr)),
                      0);
        else
            ASSERT_GT(ecc_form_cmd(&a, cmd, sizeof(cmd), 56, int(TOVK_TYPE_BYTE), 0,
                                   reinterpret_cast<void *>(uintptr_t(own.mm_bFacility)), 57, int(TOVK_TYPE_BYTE), 0,
                                   reinterpret_cast<void *>(uintptr_t(own.mm_bChannel)), 0, 0, 0,
                                   static_cast<void *>(nullptr)),
                      0);
        ASSERT_TRUE(ecc_send_formed(app_, own, master_.MasterAddress(), &a, 1000));
    }
    // The next call-control event on the application's session: its
    // specifier and the integer tags it holds.
    bool next_event(uint32_t *specifier, std::vector<std::pair<uint32_t, uint32_t>> *tags = nullptr)
    {
        unsigned char buf[TOVK_PKT_MAX_SIZE];
        args_packet r;
        std::memset(&r, 0, sizeof(r));
        r.pkt_buf = buf;
        r.pkt_len = sizeof(buf);
        r.timeout = 2000;
        r.no_hangup = 1;
        if (TovkIntReceivePkt(app_, &r) != 1 || TovkIntGetCmdFromPkt(&r) != 1 || TovkIntParseCmd(&r) != 0 ||
            r.facility != TOVK_FAC_ECC || r.verb != TOVK_VERB_EVENT)
            return false;
        *specifier = r.specifier;
        while (tags != nullptr && TovkIntGetTaggedValues(&r) == 1) {
            args_packet v = r;
            tags->emplace_back(r.tag_id, static_cast<uint32_t>(TovkIntParseTaggedValueInt(&v)));
        }
        return true;
    }

    QZxModuleInfo rec_{};
    CECC_Module master_;
    LINE_STRUCT *app_ = nullptr;
};

TEST_F(EccMasterTest, SlaveObjectConnectsToTheRunningMaster)
{
    CECC_Module slave;
    ASSERT_TRUE(slave.Create(&rec_, kModule));
    EXPECT_TRUE(slave.IsSlave());
    EXPECT_TRUE(same(slave.MasterAddress(), master_.MasterAddress()));
}

TEST_F(EccMasterTest, ModuleInfoNamesTheModule)
{
    send(TOVK_VERB_REQUEST, 8);
    uint32_t spec = 0;
    std::vector<std::pair<uint32_t, uint32_t>> tags;
    ASSERT_TRUE(next_event(&spec, &tags));
    EXPECT_EQ(spec, 9u);
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags[0], std::make_pair(1u, uint32_t(kModule)));
}

TEST_F(EccMasterTest, StatusMonitorKeepsOneEntryPerClient)
{
    for (int i = 0; i < 2; ++i) {
        send(TOVK_VERB_START, 2);
        uint32_t spec = 0;
        ASSERT_TRUE(next_event(&spec));
        EXPECT_EQ(spec, 6u);
    }
    EXPECT_EQ(master_.StatusClientCount(), 1u);
    send(TOVK_VERB_FINISH, 2);
    uint32_t spec = 0;
    ASSERT_TRUE(next_event(&spec));
    EXPECT_EQ(spec, 7u);
    EXPECT_EQ(master_.StatusClientCount(), 0u);
}

TEST_F(EccMasterTest, PortRequestWithoutChannelGetsInvalidState)
{
    send(TOVK_VERB_REQUEST, 2, 3);
    uint32_t spec = 0;
    std::vector<std::pair<uint32_t, uint32_t>> tags;
    ASSERT_TRUE(next_event(&spec, &tags));
    EXPECT_EQ(spec, 2u);  // COMMAND_ERROR
    bool error6 = false;
    for (const auto &t : tags)
        error6 = error6 || (t.first == 15 && t.second == 6);
    EXPECT_TRUE(error6);
}

TEST_F(EccMasterTest, StopsWithoutTheTimerService)
{
    // The wake-up then goes out on the module session itself.
    CEccTimer::CloseSingleton();
    master_.Destroy();
    EXPECT_FALSE(master_.IsRunning());
    EXPECT_FALSE(master_.IsCreated());
}

// Host-control events only the driver (or the timer service) may send,
// forged by an application session in their name (host control in its
// reply address): the module's thread goes on, answers, and traces each
// refusal; its real stop still works. (No drain at the stop, so a thread
// that a forgery ended answers nothing after it.)
TEST_F(EccMasterTest, ForgedHostControlEventsChangeNothing)
{
    using B = ScriptedDevice;
    CECC_Module::SetDrainLimitForTest(0);
    char tmpl[] = "/tmp/ecc_forged_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string trace = std::string(tmpl) + "/cc.log";
    EccSetLogFile(trace.c_str(), false);
    EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_WARNING, ECC_OUT_FILE);
    auto status = [](uint32_t context) {
        std::vector<uint8_t> list = B::tag_u32(5, 0);
        for (uint8_t b : B::tag_u32(3, context))
            list.push_back(b);
        return B::tag(11, TOVK_TYPE_LIST, list);
    };
    struct Row {
        const char *name;
        std::vector<uint8_t> cmd;
    };
    const Row rows[] = {
        {"SESSION_TERM of the module's own registration", B::command(TOVK_VERB_EVENT, 4, {status(1)})},
        {"SESSION_SUSP", B::command(TOVK_VERB_EVENT, 7, {status(1)})},
        {"RETURN_STATUS", B::command(TOVK_VERB_EVENT, 3, {status(0x10001)})},
        {"timer ALERT", B::command(TOVK_VERB_EVENT, 2, {B::tag_u16(3, 1), B::tag_u16(14, 1), B::tag_u32(2, 5)})},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> cmd = r.cmd;
        args_packet a;
        std::memset(&a, 0, sizeof(a));
        a.cmd_ptr = cmd.data();
        a.cmd_len = static_cast<uint32_t>(cmd.size());
        m_tovk_addr from = ecc_session_addr(app_);
        from.mm_bFacility = TOVK_FAC_HOST_CTRL;
        EccSendFlags flags;
        flags.reply_fac = true;
        ASSERT_TRUE(ecc_send_formed(app_, from, master_.MasterAddress(), &a, 1000, flags));
        // Handled in order: the answer to the next request shows the thread
        // went on past the forgery.
        send(TOVK_VERB_REQUEST, 8);
        uint32_t spec = 0;
        ASSERT_TRUE(next_event(&spec)) << "the module's thread stopped";
        EXPECT_EQ(spec, 9u);
        EXPECT_TRUE(master_.IsRunning());
    }
    master_.Destroy();
    CECC_Module::SetDrainLimitForTest(2000);
    EXPECT_FALSE(master_.IsRunning());
    EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_NONE, 0);
    EccSetLogFile(nullptr, false);
    std::ifstream f(trace);
    std::stringstream text;
    text << f.rdbuf();
    for (const char *what : {"Host control event 4 from", "Host control event 7 from", "Host control event 3 from",
                             "Timer event from"})
        EXPECT_NE(text.str().find(what), std::string::npos) << what << "\n" << text.str();
    (void)std::system((std::string("rm -rf '") + tmpl + "'").c_str());
}

// The wake-up ALERT of the stop (channel 0xBBBB, context 0) sent to a
// master's session from a session of the test's own.
void wake_master(m_tovk_addr to)
{
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
    LINE_STRUCT *lp = TovkIntSessionAttach(&la);
    ASSERT_NE(lp, nullptr);
    unsigned char cmd[32];
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.verb = TOVK_VERB_EVENT;
    a.specifier = 2;
    ASSERT_GT(ecc_form_cmd(&a, cmd, sizeof(cmd), 3, int(TOVK_TYPE_SHORT), 0, static_cast<void *>(nullptr), 14,
                           int(TOVK_TYPE_SHORT), 0, reinterpret_cast<void *>(uintptr_t(0xBBBB)), 0, 0, 0,
                           static_cast<void *>(nullptr)),
              0);
    m_tovk_addr from = ecc_session_addr(lp);
    from.mm_bFacility = TOVK_FAC_HOST_CTRL;
    EccSendFlags flags;
    flags.reply_fac = true;
    EXPECT_TRUE(ecc_send_formed(lp, from, to, &a, 0, flags));
    TovkIntSessionDetach(lp, &la);
}

// The timer thread failed to start (the system refused a thread): the
// service says so in the trace and arms nothing, and the stop's wake-up
// goes out at once instead of as a timer that would never expire, so the
// stop does not wait out the event thread's 30-minute receive.
TEST_F(EccMasterTest, StopsWhenTheTimerThreadDidNotStart)
{
    char tmpl[] = "/tmp/ecc_timer_thread_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string trace = std::string(tmpl) + "/cc.log";
    EccSetLogFile(trace.c_str(), false);
    EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_ERROR, ECC_OUT_FILE);
    CEccTimer::CloseSingleton();
    CEccTimer::SetThreadStartFailsForTest(true);
    CEccTimer *t = CEccTimer::Instance();
    CEccTimer::SetThreadStartFailsForTest(false);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->IsRunning());
    EXPECT_EQ(t->CreateTimer(100, 1, kModule, master_.MasterAddress(), 7), 0u);
    EXPECT_EQ(t->ArmedCount(), 0u);

    std::promise<void> stopped;
    std::future<void> done = stopped.get_future();
    std::thread stopper([&] {
        master_.Destroy();
        stopped.set_value();
    });
    const bool in_time = done.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    if (!in_time)
        wake_master(master_.MasterAddress());  // ends the stuck stop, so the test can end
    stopper.join();
    EXPECT_TRUE(in_time) << "the stop waited for a wake-up that never came";
    EXPECT_FALSE(master_.IsRunning());
    EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_NONE, 0);
    EccSetLogFile(nullptr, false);
    std::ifstream f(trace);
    std::stringstream text;
    text << f.rdbuf();
    EXPECT_NE(text.str().find("Unable to start timer thread"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find("Unable to create timer, timer thread not running"), std::string::npos);
    (void)std::system((std::string("rm -rf '") + tmpl + "'").c_str());
}

// A peer that keeps sending while the master stops (applications of other
// processes, a chatty board) does not hold the stop: the drain of the
// queue has a limit of its own.
TEST_F(EccMasterTest, StopEndsWhilePeersKeepSending)
{
    CECC_Module::SetDrainLimitForTest(200);
    std::atomic<bool> destroyed{false}, sending{true};
    std::thread peer([&] {
        // A call-control command the module ignores, every 50 ms, for at
        // most 10 s.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!destroyed.load() && std::chrono::steady_clock::now() < end) {
            unsigned char cmd[16];
            args_packet a;
            std::memset(&a, 0, sizeof(a));
            a.verb = TOVK_VERB_SET;
            if (ecc_form_cmd(&a, cmd, sizeof(cmd), 0, 0, 0, static_cast<void *>(nullptr)) > 0)
                (void)ecc_send_formed(app_, ecc_session_addr(app_), master_.MasterAddress(), &a, 1000);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        sending.store(false);
    });
    master_.Destroy();
    const bool under_traffic = sending.load();
    destroyed.store(true);
    peer.join();
    CECC_Module::SetDrainLimitForTest(2000);
    EXPECT_TRUE(under_traffic) << "the stop waited until the peer fell silent";
    EXPECT_FALSE(master_.IsRunning());
}

// DSP channels (from 2) to trunk ports: BRI two per port from slot 1,
// analog one per port from slot 1, digital and virtual by what call-control
// requests recorded.
struct MapCase {
    int kind;
    int channel;
    int slot;      // -1: no D-channel
    int bchannel;
};

class ChannelMapTest : public ::testing::TestWithParam<MapCase> {};

TEST_P(ChannelMapTest, ChannelLeadsToItsPort)
{
    CECC_Module m;
    m.SetBoardForTest(GetParam().kind, 8);
    for (uint32_t s = 1; s <= 8; ++s)
        m.SetDChannelForTest(s, static_cast<CECC_DChannel *>(ecc_construct_port<MapPort>()));
    // A request named DSP channel 5 on the port of slot 3, B-channel 17.
    m.UpdateChannelData(5, m.GetDChannel(3), 17);
    CECC_DChannel *dc = nullptr;
    int b = -1;
    const bool found = m.GetChannelDataInt(GetParam().channel, &dc, &b);
    if (GetParam().slot < 0) {
        EXPECT_FALSE(found);
        return;
    }
    ASSERT_TRUE(found);
    EXPECT_EQ(dc, m.GetDChannel(static_cast<uint32_t>(GetParam().slot)));
    EXPECT_EQ(b, GetParam().bchannel);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChannelMapTest,
                         ::testing::Values(MapCase{ECC_KIND_BRI, 2, 1, 0}, MapCase{ECC_KIND_BRI, 3, 1, 1},
                                           MapCase{ECC_KIND_BRI, 4, 2, 0}, MapCase{ECC_KIND_BRI, 5, 2, 1},
                                           MapCase{ECC_KIND_BRI, 1, -1, 0}, MapCase{ECC_KIND_BRI, 10, -1, 0},
                                           MapCase{ECC_KIND_ANALOG, 2, 1, 0}, MapCase{ECC_KIND_ANALOG, 9, 8, 0},
                                           MapCase{ECC_KIND_DIGITAL, 5, 3, 17}, MapCase{ECC_KIND_DIGITAL, 4, -1, 0},
                                           MapCase{ECC_KIND_VIRTUAL, 5, 3, 17},
                                           MapCase{ECC_KIND_VIRTUAL, 10, -1, 0}));

}  // namespace
