// Call-control start-up and shut-down of a process over fixture files: the
// user preference file, the call-control file and the TLS and secure-RTP
// files, on the in-process driver. Host modules run as driver module n + 128
// in the host service: a test session on {1, 1, n + 128} plays it.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "board_peer.h"
#include "sim_board_module.h"
#include "sim_l3_peer.h"
#include "ecc_dchannel.h"
#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_tables.h"
#include "inert_port.h"
#include "tovk_cc.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace {

namespace fs = std::filesystem;
using pyrn::testing::BoardPeer;
using pyrn::testing::SimBoardModule;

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

// A session that holds a host module's administration address, as the
// host service does.
class HostService {
public:
    explicit HostService(int host_module)
    {
        std::memset(&la_, 0, sizeof(la_));
        la_.unit = -1;
        const auto module = static_cast<uint8_t>(host_module + 128);
        la_.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, module, 0};
        la_.local_addr = la_.dest_addr;
        lp_ = TovkIntSessionAttach(&la_);
    }
    ~HostService()
    {
        if (lp_ != nullptr)
            TovkIntSessionDetach(lp_, &la_);
    }
    bool held() const { return lp_ != nullptr; }

private:
    args_line_admin la_;
    LINE_STRUCT *lp_ = nullptr;
};

class StartupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BoardPeer::use_inproc_driver();
        // Parameterised names hold a '/': one folder all the same.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char &ch : name)
            if (ch == '/')
                ch = '_';
        dir_ = fs::temp_directory_path() / ("ecc_startup_" + std::to_string(getpid()) + "_" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        trace_ = dir_ / "ecc.txt";
        std::memset(&cc_, 0, sizeof(cc_));
    }
    void TearDown() override
    {
        EXPECT_EQ(CallCtrlClose(), 0);
        EXPECT_FALSE(g_initialised.load());
        (void)varnel_inproc_shutdown();
        fs::remove_all(dir_);
    }

    // Writes the preference file naming the call-control file and starts.
    int start(const std::string &cc_text, bool with_item = true)
    {
        prepare(cc_text, with_item);
        return CallCtrlInit(nullptr, &cc_);
    }
    // Writes the files start() reads and fills cc_ with their names.
    void prepare(const std::string &cc_text, bool with_item = true)
    {
        const fs::path cc = dir_ / "cc.cfg";
        write_file(cc, cc_text);
        pref_ = (dir_ / "zqcall.cfg").string();
        write_file(pref_, with_item ? "call_control = " + cc.string() + "\n" : "; no call control item\n");
        cc_.zqcall_file = pref_.c_str();
        log_ = trace_.string();
        cc_.set_log_file = 1;
        cc_.log_file = log_.c_str();
    }

    // A call-control file with host module n, its IP library and extra
    // key lines for its parameters section.
    static std::string host_module(int n, const std::string &params = "")
    {
        return "api_trace = verbose\ninternal_trace = verbose\n[host_module." + std::to_string(n) +
               "]\nenabled = true\nmodule_library = " ECC_TEST_PLUGIN "\n[host_module." + std::to_string(n) +
               "/parameters]\n" + params;
    }

    fs::path dir_;
    fs::path trace_;
    std::string pref_;
    std::string log_;
    args_cc cc_;
};

TEST_F(StartupTest, CloseWithoutStartAnswersZero) { EXPECT_EQ(CallCtrlClose(), 0); }

TEST_F(StartupTest, MissingCallControlFileIsRefused)
{
    pref_ = (dir_ / "zqcall.cfg").string();
    write_file(pref_, "call_control = " + (dir_ / "absent.cfg").string() + "\n");
    cc_.zqcall_file = pref_.c_str();
    EXPECT_EQ(CallCtrlInit(nullptr, &cc_), -2);
    EXPECT_EQ(cc_.res.status, 2u);
    EXPECT_EQ(cc_.res.code, 1u);
    EXPECT_FALSE(g_initialised.load());
}

TEST_F(StartupTest, FileWithoutModulesStartsNothing)
{
    EXPECT_EQ(start("api_trace = verbose\n"), -4);
    EXPECT_EQ(cc_.res.status, 2u);
    EXPECT_EQ(cc_.res.code, 4u);
    EXPECT_FALSE(g_initialised.load());
    EXPECT_NE(read_file(trace_).find("No valid configuration found"), std::string::npos) << read_file(trace_);
}

TEST_F(StartupTest, HostModuleServedElsewhereStartsAndStops)
{
    HostService service(3);
    ASSERT_TRUE(service.held());
    EXPECT_EQ(start(host_module(3)), 1);
    EXPECT_EQ(cc_.res.status, 0u);
    EXPECT_TRUE(g_initialised.load());
    EXPECT_NE(g_pHostModules[3], nullptr);
    // Running: a second start reads no file.
    fs::remove(dir_ / "cc.cfg");
    fs::remove(pref_);
    EXPECT_EQ(CallCtrlInit(nullptr, &cc_), 1);
    EXPECT_EQ(CallCtrlClose(), 0);
    EXPECT_FALSE(g_initialised.load());
    EXPECT_EQ(g_pHostModules[3], nullptr);
    const std::string t = read_file(trace_);
    EXPECT_NE(t.find("Host module 0x3 Initialised OK"), std::string::npos) << t;
    EXPECT_NE(t.find("Host module 0x3 Stopped OK"), std::string::npos) << t;
}

// Holds the start of one thread where it goes to wait for the start-up
// lock, until the test lets it go (at most 10 s).
struct StartGate {
    std::mutex m;
    std::condition_variable cv;
    std::thread::id held;
    bool waiting = false;
    bool go = false;
};
StartGate *g_gate = nullptr;

void hold_start()
{
    StartGate *g = g_gate;
    if (g == nullptr)
        return;
    std::unique_lock<std::mutex> lk(g->m);
    if (std::this_thread::get_id() != g->held)
        return;
    g->waiting = true;
    g->cv.notify_all();
    (void)g->cv.wait_for(lk, std::chrono::seconds(10), [g] { return g->go; });
}

// A start that waits for the start-up lock while another thread starts
// call control and a third closes it (and with it deletes the machine-wide
// mutexes) goes on once it has the lock: it finds call control stopped and
// starts it anew.
TEST_F(StartupTest, StartWaitingThroughAnotherStartAndCloseStartsAnew)
{
    HostService service(3);
    ASSERT_TRUE(service.held());
    prepare(host_module(3));
    StartGate gate;
    g_gate = &gate;
    ecc_set_start_wait_hook_for_test(hold_start);
    std::atomic<int> waited{0};
    std::thread waiter([&] {
        {
            std::lock_guard<std::mutex> lk(gate.m);
            gate.held = std::this_thread::get_id();
        }
        args_cc a = cc_;
        waited.store(CallCtrlInit(nullptr, &a));
    });
    bool held = false;
    {
        std::unique_lock<std::mutex> lk(gate.m);
        held = gate.cv.wait_for(lk, std::chrono::seconds(10), [&] { return gate.waiting; });
    }
    if (held) {
        args_cc b = cc_;
        EXPECT_EQ(CallCtrlInit(nullptr, &b), 1);
        EXPECT_TRUE(g_initialised.load());
        EXPECT_EQ(CallCtrlClose(), 0);
        EXPECT_FALSE(g_initialised.load());
    }
    {
        std::lock_guard<std::mutex> lk(gate.m);
        gate.go = true;
    }
    gate.cv.notify_all();
    waiter.join();
    ecc_set_start_wait_hook_for_test(nullptr);
    g_gate = nullptr;
    ASSERT_TRUE(held);
    EXPECT_EQ(waited.load(), 1);
    EXPECT_TRUE(g_initialised.load());
    EXPECT_NE(g_pHostModules[3], nullptr);
}

TEST_F(StartupTest, HostModuleNobodyServesLeavesCallControlStopped)
{
    EXPECT_EQ(start(host_module(4)), 1);
    EXPECT_FALSE(g_initialised.load());
    EXPECT_EQ(g_pHostModules[4], nullptr);
    const std::string t = read_file(trace_);
    EXPECT_NE(t.find("Error starting host module 0x4"), std::string::npos) << t;
    EXPECT_NE(t.find("Some host modules failed to initialize."), std::string::npos) << t;
}

TEST_F(StartupTest, PreferenceFileWithoutItemReadsTheDefaultFile)
{
    // "callctrl.cfg" of the working folder.
    const fs::path here = fs::current_path();
    fs::current_path(dir_);
    write_file(dir_ / "callctrl.cfg", "api_trace = verbose\n");
    const int r = start("", false);
    fs::current_path(here);
    EXPECT_EQ(r, -4);
    // Traced once the file's own trace levels are set.
    EXPECT_NE(read_file(trace_).find("Check call_control configuration file callctrl.cfg"), std::string::npos)
        << read_file(trace_);
}

// The secure-RTP crypto suite: empty and unknown suites fall back to the
// 80-bit one, the known ones stay.
struct SuiteCase {
    const char *suite;
    const char *trace;  // expected trace, or null for none
};

class SuiteTest : public StartupTest, public ::testing::WithParamInterface<SuiteCase> {};

TEST_P(SuiteTest, SuiteIsCheckedAfterReading)
{
    HostService service(2);
    ASSERT_TRUE(service.held());
    const fs::path srtp = dir_ / "s.cfg";
    write_file(srtp, std::string("srtp_accept = true\nsrtp_enforce = false\nsrtp_crypto_suite = ") +
                         GetParam().suite + "\n");
    EXPECT_EQ(start(host_module(2, "srtp_enabled = true\nsrtp_config_filename = " + srtp.string() + "\n")), 1);
    const std::string t = read_file(trace_);
    EXPECT_NE(t.find("Reading Secure RTP file"), std::string::npos) << t;
    if (GetParam().trace != nullptr)
        EXPECT_NE(t.find(GetParam().trace), std::string::npos) << t;
    else
        EXPECT_EQ(t.find("defaulting to"), std::string::npos) << t;
}

INSTANTIATE_TEST_SUITE_P(Suites, SuiteTest,
                         ::testing::Values(SuiteCase{"AES_CM_128_HMAC_SHA1_32", nullptr},
                                           SuiteCase{"AES_CM_128_HMAC_SHA1_80", nullptr},
                                           SuiteCase{"NULL_CIPHER", "Invalid srtp_crypto_suite 'NULL_CIPHER'"},
                                           SuiteCase{"\"\"", "srtp_crypto_suite empty"}));

TEST_F(StartupTest, TlsFileSecretsStayOutOfTheTraceFile)
{
    HostService service(1);
    ASSERT_TRUE(service.held());
    const fs::path tls = dir_ / "t.cfg";
    write_file(tls, "sip_tls_method = tlsv1.3\nlocal_rsa_private_key_password = correct horse battery staple\n");
    EXPECT_EQ(start(host_module(1, "sip_tls_enable = true\ntls_config_filename = " + tls.string() + "\n")), 1);
    const std::string t = read_file(trace_);
    EXPECT_NE(t.find("Reading SIP over TLS file"), std::string::npos) << t;
    EXPECT_NE(t.find("sip_tls_method"), std::string::npos) << "the file is dumped: " << t;
    EXPECT_EQ(t.find("correct horse"), std::string::npos) << t;
}

TEST_F(StartupTest, MissingTlsFileDisablesTlsAndStillStarts)
{
    HostService service(1);
    ASSERT_TRUE(service.held());
    EXPECT_EQ(start(host_module(1, "sip_tls_enabled = TRUE\n")), 1);
    EXPECT_TRUE(g_initialised.load());
    const std::string t = read_file(trace_);
    EXPECT_NE(t.find("SIP over TLS config file not specified, using default."), std::string::npos) << t;
    EXPECT_NE(t.find("Unable to open SIP over TLS configuration file siptls.cfg! TLS DISABLED"), std::string::npos)
        << t;
}

// An enable key the IP library declares a multi-string holds a text of
// just its own length: "true" still becomes "false" when the TLS file
// cannot be read.
TEST_F(StartupTest, MissingTlsFileDisablesAMultiStringEnableKey)
{
    HostService service(1);
    ASSERT_TRUE(service.held());
    ::setenv("ECC_TEST_PLUGIN_MULTI_STRING_KEY", "sip_tls_enabled", 1);
    const int r = start(host_module(1, "sip_tls_enabled = true\n"));
    ::unsetenv("ECC_TEST_PLUGIN_MULTI_STRING_KEY");
    EXPECT_EQ(r, 1);
    const std::string t = read_file(trace_);
    EXPECT_NE(t.find("Unable to open SIP over TLS configuration file siptls.cfg! TLS DISABLED"), std::string::npos)
        << t;
}

// Call control of a process that finds board module 2 served by another
// process: the test holds the module's driver name with a module object of
// its own and answers the slave's handshake as the master's event thread
// does.
class SlaveStartupTest : public StartupTest {
protected:
    void SetUp() override
    {
        StartupTest::SetUp();
        ASSERT_TRUE(board_.start(2, 7264));
        master_.reset(new CECC_Module());
        master_->SetModuleNumberForTest(2);
        ASSERT_TRUE(master_->GetCapabilities());
        ASSERT_FALSE(master_->IsSlave());
        thread_ = std::thread([this] { serve(); });
    }
    void TearDown() override
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        EXPECT_EQ(CallCtrlClose(), 0);
        master_.reset();  // its session goes before the driver
        board_.stop();
        StartupTest::TearDown();
    }
    void serve()
    {
        LINE_STRUCT *lp = master_->Session();
        while (!stop_) {
            unsigned char buf[TOVK_PKT_MAX_SIZE];
            args_packet r;
            std::memset(&r, 0, sizeof(r));
            r.pkt_buf = buf;
            r.pkt_len = sizeof(buf);
            r.timeout = 50;
            r.no_hangup = 1;
            if (TovkIntReceivePkt(lp, &r) != 1 || TovkIntGetCmdFromPkt(&r) != 1 || TovkIntParseCmd(&r) != 0 ||
                r.verb != TOVK_VERB_REQUEST || r.specifier != 7 /* SLAVE_CONNECT */)
                continue;
            unsigned char cmd[16];
            args_packet a;
            std::memset(&a, 0, sizeof(a));
            a.verb = TOVK_VERB_EVENT;
            a.specifier = 5;  // MASTER_READY
            (void)ecc_form_cmd(&a, cmd, sizeof(cmd), 0, 0, 0, static_cast<void *>(nullptr));
            m_tovk_addr from = ecc_session_addr(lp);
            from.mm_bFacility = TOVK_FAC_ECC;
            EccSendFlags flags;
            flags.reply_fac = true;
            (void)ecc_send_formed(lp, from, r.reply, &a, 0, flags);
        }
    }

    SimBoardModule board_;
    std::unique_ptr<CECC_Module> master_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
};

TEST_F(SlaveStartupTest, DefaultSectionStartsThePresentModuleAsSlave)
{
    // No section of module 2: the defaults' section serves every module
    // present.
    EXPECT_EQ(start("internal_trace = verbose\n[module.0]\n"), 1);
    EXPECT_TRUE(g_initialised.load());
    ASSERT_NE(g_pModules[2], nullptr);
    EXPECT_TRUE(g_pModules[2]->IsSlave());
    const m_tovk_addr want = master_->MasterAddress();
    EXPECT_EQ(std::memcmp(&g_module_addr[2], &want, sizeof(want)), 0);
    EXPECT_EQ(g_module_type[2], ECC_KIND_VIRTUAL);
    EXPECT_NE(g_channel_info[2], nullptr);
    EXPECT_EQ(g_pModules[3], nullptr);
    EXPECT_NE(read_file(trace_).find("Board module 0x2 Initialised OK"), std::string::npos) << read_file(trace_);
    EXPECT_EQ(CallCtrlClose(), 0);
    EXPECT_EQ(g_pModules[2], nullptr);
    EXPECT_EQ(g_channel_info[2], nullptr);
}

// FIPS mode needs the module's own session: a slave of a virtual board
// cannot switch it, and start-up fails; before secure RTP is on, the key
// has no effect.
TEST_F(SlaveStartupTest, FipsOnASlaveVirtualBoardFailsStartUp)
{
    HostService service(1);
    ASSERT_TRUE(service.held());
    const fs::path srtp = dir_ / "s.cfg";
    write_file(srtp, "srtp_accept = true\nsrtp_enforce = false\nsrtp_crypto_suite = AES_CM_128_HMAC_SHA1_80\n");
    const std::string cc = "[module.0]\n" + host_module(1, "srtp_enabled = true\nfips_enable = true\n"
                                                           "srtp_config_filename = " + srtp.string() + "\n");
    EXPECT_EQ(start(cc), -3);
    EXPECT_NE(read_file(trace_).find("*** Unable to enable FIPS on board module 2 ***"), std::string::npos)
        << read_file(trace_);
}

// The first process to start call control on a module serves it: its event
// thread answers a later process's handshake, and closing stops it.
class MasterStartupTest : public StartupTest {
protected:
    void SetUp() override
    {
        StartupTest::SetUp();
        // The H.100 bus as unit 0 and an E1 trunk as unit 1.
        ASSERT_TRUE(board_.start(2, 7265, {{0, 0x20}, {1, 0x200}}));
    }
    void TearDown() override
    {
        EXPECT_EQ(CallCtrlClose(), 0);
        board_.stop();
        StartupTest::TearDown();
    }
    SimBoardModule board_;
};

TEST_F(MasterStartupTest, FirstProcessServesTheModuleAndAnswersASlave)
{
    EXPECT_EQ(start("[module.0]\n"), 1);
    ASSERT_NE(g_pModules[2], nullptr);
    EXPECT_FALSE(g_pModules[2]->IsSlave());
    EXPECT_TRUE(g_pModules[2]->IsRunning());
    EXPECT_EQ(g_module_addr[2].mm_bFacility, TOVK_FAC_ECC);
    {
        CECC_Module other;
        QZxModuleInfo rec{};
        rec.module_id = 2;
        ASSERT_TRUE(other.Create(&rec, 2));
        EXPECT_TRUE(other.IsSlave());
        const m_tovk_addr seen = other.MasterAddress();
        EXPECT_EQ(std::memcmp(&g_module_addr[2], &seen, sizeof(seen)), 0);
    }
    EXPECT_EQ(CallCtrlClose(), 0);
    EXPECT_EQ(g_pModules[2], nullptr);
}

TEST_F(MasterStartupTest, ModuleWithTrunkPortsIsRefusedUntilTheirClassesExist)
{
    // A port configuration whose class is not there (its factory row
    // without a constructor).
    const EccPortConstructor old = ecc_port_factory_set(21, nullptr);
    EXPECT_EQ(start("internal_trace = verbose\n[module.2]\n[module.2/port.1]\nport_config = e1_qsig\n"), 1);
    (void)ecc_port_factory_set(21, old);
    EXPECT_EQ(g_pModules[2], nullptr);
    EXPECT_FALSE(g_initialised.load());
    const std::string t = read_file(trace_);
    EXPECT_NE(t.find("Error starting board module 0x2"), std::string::npos) << t;
}

TEST_F(SlaveStartupTest, FipsWithoutSecureRtpHasNoEffect)
{
    HostService service(1);
    ASSERT_TRUE(service.held());
    EXPECT_EQ(start("[module.0]\n" + host_module(1, "fips_enable = true\n")), 1);
    EXPECT_EQ(read_file(trace_).find("FIPS"), std::string::npos) << read_file(trace_);
}


// A master of a virtual board switches the board to FIPS mode when a host
// module enables it with secure RTP; a board that answers "not enabled"
// fails the start-up.
struct MasterFipsCase {
    uint32_t board_result;
    int start_result;
    const char *trace;
};

class MasterFipsTest : public MasterStartupTest, public ::testing::WithParamInterface<MasterFipsCase> {};

TEST_P(MasterFipsTest, BoardAnswerDecidesTheStartUp)
{
    board_.set_fips_result(GetParam().board_result);
    HostService service(1);
    ASSERT_TRUE(service.held());
    const fs::path srtp = dir_ / "s.cfg";
    write_file(srtp, "srtp_accept = true\nsrtp_enforce = false\nsrtp_crypto_suite = AES_CM_128_HMAC_SHA1_80\n");
    const std::string cc = host_module(1, "srtp_enabled = true\nfips_enable = true\n"
                                          "srtp_config_filename = " + srtp.string() + "\n") +
                           "[module.2]\n";
    EXPECT_EQ(start(cc), GetParam().start_result);
    EXPECT_NE(read_file(trace_).find(GetParam().trace), std::string::npos) << read_file(trace_);
    EXPECT_EQ(board_.count(TOVK_FAC_ADMIN, TOVK_VERB_REQUEST, 20), 1u);
}

INSTANTIATE_TEST_SUITE_P(Results, MasterFipsTest,
                         ::testing::Values(MasterFipsCase{1, 1, "*** FIPS mode enabled on board module 2 ***"},
                                           MasterFipsCase{0, -3, "*** Unable to enable FIPS on board module 2 ***"}));

// A trunk port whose protocol, when its module stops, reaches for port 1
// of another module, as a transfer to a leg there does.
class ReachingPort : public pyrn::testing::InertPort<1> {
public:
    void TerminateProtocol() override
    {
        if (reached != nullptr)
            reached->store(GetDChannel(reach_module, 1) ? 1 : 0);
        if (init_answer != nullptr) {
            args_cc a;
            std::memset(&a, 0, sizeof(a));
            init_answer->store(CallCtrlInit(nullptr, &a));
        }
    }

    uint32_t reach_module = 0;
    // Outlive the port: -1 until the port stops, then whether it reached,
    // and what a start of call control from its event thread answered.
    std::atomic<int> *reached = nullptr;
    std::atomic<int> *init_answer = nullptr;
};

class TwoMastersTest : public StartupTest {
protected:
    void SetUp() override
    {
        StartupTest::SetUp();
        ASSERT_TRUE(board2_.start(2, 7266));
        ASSERT_TRUE(board3_.start(3, 7267));
    }
    void TearDown() override
    {
        EXPECT_EQ(CallCtrlClose(), 0);
        board3_.stop();
        board2_.stop();
        StartupTest::TearDown();
    }
    // Puts a port into slot 1 of a running module, under the module's
    // mutex as its event thread handles packets.
    static void install(CECC_Module *m, ReachingPort *p)
    {
        std::lock_guard<std::recursive_timed_mutex> lk(m->Mutex());
        m->SetDChannelForTest(1, p);
    }
    SimBoardModule board2_, board3_;
};

// Closing stops every module's event thread before it deletes any module:
// a port of module 3 that calls into module 2 while its thread stops finds
// module 2 still there (deleted first, its mutex would have been freed
// under the call).
TEST_F(TwoMastersTest, EveryEventThreadStopsBeforeAnyModuleGoes)
{
    ASSERT_EQ(start("internal_trace = basic\n[module.0]\n"), 1);
    ASSERT_NE(g_pModules[2], nullptr);
    ASSERT_NE(g_pModules[3], nullptr);
    ASSERT_TRUE(g_pModules[2]->IsRunning());
    ASSERT_TRUE(g_pModules[3]->IsRunning());
    install(g_pModules[2], static_cast<ReachingPort *>(ecc_construct_port<ReachingPort>()));
    std::atomic<int> reached{-1};
    auto *reaching = static_cast<ReachingPort *>(ecc_construct_port<ReachingPort>());
    reaching->reach_module = 2;
    reaching->reached = &reached;
    install(g_pModules[3], reaching);
    EXPECT_EQ(CallCtrlClose(), 0);
    EXPECT_EQ(reached.load(), 1);
    // Each module's stop is still traced before its removal.
    const std::string t = read_file(trace_);
    for (const char *n : {"0x2", "0x3"}) {
        const size_t stopping = t.find(std::string("Stopping board module ") + n);
        const size_t stopped = t.find(std::string("Board module ") + n + " Stopped OK");
        ASSERT_NE(stopping, std::string::npos) << t;
        ASSERT_NE(stopped, std::string::npos) << t;
        EXPECT_LT(stopping, stopped) << t;
    }
}

// An event thread that asks for call control while a close stops it gets
// its answer at once (running), rather than wait for the close, which
// waits for the thread.
TEST_F(TwoMastersTest, EventThreadAskingForCallControlDuringTheCloseIsAnswered)
{
    ASSERT_EQ(start("[module.0]\n"), 1);
    ASSERT_NE(g_pModules[2], nullptr);
    std::atomic<int> answer{0};
    auto *asking = static_cast<ReachingPort *>(ecc_construct_port<ReachingPort>());
    asking->init_answer = &answer;
    install(g_pModules[2], asking);
    EXPECT_EQ(CallCtrlClose(), 0);
    EXPECT_EQ(answer.load(), 1);
    EXPECT_FALSE(g_initialised.load());
}

// What a call into port 1 of module 2 from another module's event thread
// got while module 2 made its port 2 (its port 1 made already).
std::atomic<int> g_reach_while_made{-1};
int g_ports_made = 0;

CECC_DChannel *make_port_reaching_back()
{
    if (++g_ports_made == 2)
        g_reach_while_made.store(ecc_lock_port(2, 1) ? 1 : 0);
    return ecc_construct_port<EccTestPort>();
}

// A module being made is out of other modules' reach until it has started:
// their event threads would find ports still being made, and a module that
// then fails to start is deleted under them.
TEST_F(StartupTest, ModuleBeingMadeIsOutOfOtherModulesReach)
{
    SimBoardModule board;
    // The H.100 bus as unit 0, E1 trunks as units 1 and 2.
    ASSERT_TRUE(board.start(2, 7268, {{0, 0x20}, {1, 0x200}, {2, 0x200}}));
    const EccPortConstructor previous = ecc_port_factory_set(5, make_port_reaching_back);
    EccTestPort::next_bchannels = 30;
    g_ports_made = 0;
    g_reach_while_made.store(-1);
    (void)start("[module.2]\n[module.2/port.1]\nport_config = e1_isdn\n[module.2/port.2]\nport_config = e1_isdn\n");
    EXPECT_EQ(g_ports_made, 2);
    EXPECT_EQ(g_reach_while_made.load(), 0);
    EXPECT_EQ(CallCtrlClose(), 0);
    (void)ecc_port_factory_set(5, previous);
    board.stop();
}

}  // namespace
