// A master board module with trunk ports on the simulated board: the ports
// come from the board's telephony port list through the factory, the event
// thread starts the ISDN link (firmware 7.0.80 only) and the alarm and
// error notifications, answers MODULE_INFO with the port lists, and hands
// every board and host command to the port it names. A test port class
// fills the factory's E1 ISDN row and records what reaches it.
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "board_peer.h"
#include "ecc_dchannel.h"
#include "inert_port.h"
#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_tables.h"
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "sim_board_module.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace {

namespace fs = std::filesystem;
using pyrn::testing::BoardPeer;
using pyrn::testing::SimBoardModule;
using Bytes = BoardPeer::Bytes;

constexpr uint8_t kModule = 2;
constexpr int kBoardKey = 7270;
constexpr QZxPortConfig kE1Isdn = 5;
constexpr uint32_t kE1Types = 0x200;

// What reached the test ports, from the event thread.
struct Seen {
    std::string what;  // handler
    uint32_t port;
    int arg;           // B-channel or reference; first byte of a layer-3 message
};

std::mutex g_seen_mu;
std::vector<Seen> g_seen;
std::atomic<bool> g_init_fails{false};

void seen(const char *what, uint32_t port, int arg)
{
    std::lock_guard<std::mutex> lk(g_seen_mu);
    g_seen.push_back(Seen{what, port, arg});
}

std::vector<Seen> seen_now()
{
    std::lock_guard<std::mutex> lk(g_seen_mu);
    return g_seen;
}

bool wait_seen(const std::string &what, size_t n = 1)
{
    for (int i = 0; i < 1000; ++i) {
        size_t c = 0;
        for (const Seen &s : seen_now())
            c += s.what == what;
        if (c >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

class TestPort : public pyrn::testing::InertPort<24, kE1Isdn> {
public:
    bool VSMIInitialise(LINE_STRUCT *lp, const QZxPortInfo *config, QZxLineEncoding law, uint32_t module,
                        uint32_t port, uint32_t num_dsp, const char *, CECC_Module *parent, bool srd) override
    {
        return !g_init_fails && InitialiseBase(lp, config, law, module, port, num_dsp, parent, srd);
    }
    void Process_L3L4m(L3_to_L4_struct *m) override
    {
        seen("l3l4", port_, reinterpret_cast<const unsigned char *>(m)[0]);
    }
    bool ProcessIPEvent(args_packet *, int ref) override
    {
        seen("ip", port_, ref);
        return true;
    }
    void ProcessPSTNEvent(args_packet *, int ref) override { seen("pstn_event", port_, ref); }
    void ProcessPSTNRequest(args_packet *, int ref) override { seen("pstn_request", port_, ref); }
    void ProcessPSTNData(args_packet *) override { seen("pstn_data", port_, 0); }
    void ProcessSigDetEvent(args_packet *, int b) override { seen("sigdet", port_, b); }
    void ProcessSigGenEvent(args_packet *, int b) override { seen("siggen", port_, b); }
    void ProcessStart() override { seen("start", port_, 0); }
    void TerminateProtocol() override { seen("terminate", port_, 0); }
};

std::string read_file(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class EccBoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> lk(g_seen_mu);
            g_seen.clear();
        }
        g_init_fails = false;
        previous_ = ecc_port_factory_set(kE1Isdn, ecc_construct_port<TestPort>);
        trace_ = fs::temp_directory_path() / ("ecc_board_" + std::to_string(getpid()) + ".txt");
        fs::remove(trace_);
        EccSetLogFile(trace_.c_str(), true);
        EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
        CECC_Module::SetWaitForTest(200);
    }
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
        (void)ecc_port_factory_set(kE1Isdn, previous_);
        EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_NONE, 0);
        EccSetTraceLevel(ECC_TRACE_HOST_MODULE, ECC_TRACE_NONE, 0);
        EccSetLogFile(nullptr, false);
        CECC_Module::SetWaitForTest(2000);
        fs::remove(trace_);
    }

    // A board with the H.100 bus as unit 0 and E1 trunks as units 1 and 2;
    // the configuration makes units 1 and 2 E1 ISDN ports.
    bool create(std::vector<SimBoardModule::Port> ports = {{0, 0x20}, {1, kE1Types}, {2, kE1Types}})
    {
        if (!board_.start(kModule, kBoardKey, std::move(ports)))
            return false;
        fill_record();
        master_.reset(new CECC_Module());
        return master_->Create(&rec_, kModule);
    }
    // The configuration of create().
    void fill_record()
    {
        rec_ = QZxModuleInfo{};
        rec_.module_id = kModule;
        for (QZxPortInfo &p : rec_.ports)
            p.fractional_channel_count = -1;
        rec_.ports[1].port_config = kE1Isdn;
        rec_.ports[2].port_config = kE1Isdn;
        rec_.ports[2].fractional_start_channel = 4;
        rec_.ports[2].fractional_channel_count = 30;
        rec_.pcm_law = 1;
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

    // Waits (bounded) until call control has recorded the port and
    // B-channel of a DSP channel.
    void wait_channel_recorded(int dsp)
    {
        for (int i = 0; i < 500; ++i) {
            CECC_DChannel *d = nullptr;
            int b = 0;
            std::lock_guard<std::recursive_timed_mutex> lk(master_->Mutex());
            if (master_->GetChannelDataInt(dsp, &d, &b))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // A call-control command from the application's session to the master.
    void send_ecc(uint32_t verb, uint32_t specifier, std::vector<std::pair<uint32_t, uint32_t>> tags)
    {
        unsigned char cmd[128];
        args_packet a;
        std::memset(&a, 0, sizeof(a));
        a.verb = verb;
        a.specifier = specifier;
        ASSERT_GT(ecc_form_cmd(&a, cmd, sizeof(cmd), 0, 0, 0, static_cast<void *>(nullptr)), 0);
        for (const auto &t : tags)
            ASSERT_GT(TovkIntFormAddTags(&a, int(t.first), int(TOVK_TYPE_SHORT), 0,
                                         reinterpret_cast<void *>(uintptr_t(t.second)), 0),
                      0);
        LINE_STRUCT *lp = app();
        ASSERT_NE(lp, nullptr);
        ASSERT_TRUE(ecc_send_formed(lp, ecc_session_addr(lp), master_->MasterAddress(), &a, 1000));
    }

    // The next call-control event on the application's session (its
    // command bytes), or empty.
    Bytes next_event(uint32_t *specifier)
    {
        unsigned char buf[TOVK_PKT_MAX_SIZE];
        args_packet r;
        std::memset(&r, 0, sizeof(r));
        r.pkt_buf = buf;
        r.pkt_len = sizeof(buf);
        r.timeout = 2000;
        r.no_hangup = 1;
        if (TovkIntReceivePkt(app(), &r) != 1 || TovkIntGetCmdFromPkt(&r) != 1)
            return {};
        Bytes cmd(r.cmd_ptr, r.cmd_ptr + r.cmd_len);
        if (TovkIntParseCmd(&r) != 0 || r.facility != TOVK_FAC_ECC || r.verb != TOVK_VERB_EVENT)
            return {};
        *specifier = r.specifier;
        return cmd;
    }

    bool traced(const std::string &text, int wait_ms = 1000)
    {
        for (int i = 0; i < wait_ms / 2; ++i) {
            if (read_file(trace_).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    SimBoardModule board_;
    QZxModuleInfo rec_{};
    std::unique_ptr<CECC_Module> master_;
    LINE_STRUCT *app_ = nullptr;
    EccPortConstructor previous_ = nullptr;
    fs::path trace_;
};

TEST_F(EccBoardTest, TrunkPortsComeFromThePortListAndTheLinkStarts)
{
    ASSERT_TRUE(create()) << read_file(trace_);
    ASSERT_TRUE(master_->IsRunning());
    const QZxModuleInfo &c = master_->Config();
    EXPECT_EQ(c.port_count, 3);
    EXPECT_EQ(c.ports[1].port_capabilities, kE1Types);
    // The bus port is what the hardware says.
    EXPECT_EQ(c.ports[0].port_config, 2);
    EXPECT_EQ(master_->GetDChannel(0), nullptr);
    ASSERT_NE(master_->GetDChannel(1), nullptr);
    ASSERT_NE(master_->GetDChannel(2), nullptr);
    EXPECT_EQ(master_->GetDChannel(2)->GetPort(), 2u);
    EXPECT_TRUE(master_->HasTrunkPorts());
    EXPECT_TRUE(wait_seen("start", 2));

    // The link: RESET, then CONTROL_TXRX with the expected version 7.0.80
    // (least significant first) and interface version 10.
    const auto isdn = board_.commands(TOVK_FAC_ISDN);
    ASSERT_GE(isdn.size(), 2u);
    EXPECT_EQ(isdn[0].verb, uint32_t(TOVK_VERB_REQUEST));
    EXPECT_EQ(isdn[0].specifier, 2u);
    EXPECT_EQ(isdn[1].verb, uint32_t(TOVK_VERB_START));
    EXPECT_EQ(SimBoardModule::tag_bytes(isdn[1], 2), (Bytes{80, 0, 7}));
    bool iface = false;
    for (const auto &t : SimBoardModule::int_tags(isdn[1]))
        iface = iface || (t.first == 4 && t.second == 10);
    EXPECT_TRUE(iface);
    EXPECT_EQ(master_->IsdnVersion()[2], 7);

    // Alarms then errors, each once the board confirmed the previous one.
    ASSERT_TRUE(board_.wait_for(TOVK_FAC_ADMIN, TOVK_VERB_START, 5, 2));
    std::vector<uint8_t> types;
    for (const auto &cmd : board_.commands(TOVK_FAC_ADMIN))
        if (cmd.verb == TOVK_VERB_START && cmd.specifier == 5)
            types.push_back(SimBoardModule::tag_bytes(cmd, 46).at(0));
    EXPECT_EQ(types, (std::vector<uint8_t>{1, 2}));

    // Stopping finishes both notifications and the link, and terminates
    // every port.
    master_->Destroy();
    EXPECT_EQ(board_.count(TOVK_FAC_ADMIN, TOVK_VERB_FINISH, 5), 2u);
    EXPECT_EQ(board_.count(TOVK_FAC_ISDN, TOVK_VERB_FINISH, 2), 1u);
    EXPECT_TRUE(wait_seen("terminate", 2));
}

TEST_F(EccBoardTest, FirmwareOtherThanTheExpectedVersionSkipsTheModule)
{
    board_.set_isdn_version(81, 0, 7);
    EXPECT_FALSE(create());
    EXPECT_FALSE(master_->IsRunning());
    EXPECT_TRUE(traced("Module 0x2, ISDN Firmware Version Mismatch. Expected 7.0.80, found 7.0.81"));
    EXPECT_TRUE(traced("Unable to start QISDN module 0x2, skipping..."));
    // The link that was started is finished again; no port was started.
    EXPECT_EQ(board_.count(TOVK_FAC_ISDN, TOVK_VERB_FINISH, 2), 1u);
    for (const Seen &s : seen_now())
        EXPECT_NE(s.what, "start");
}

struct RefusalCase {
    const char *name;
    uint32_t unit1_types;  // hardware of unit 1
    bool init_fails;
    const char *trace;
};

class EccBoardRefusalTest : public EccBoardTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(EccBoardRefusalTest, PortThatCannotBeServedRefusesTheModule)
{
    g_init_fails = GetParam().init_fails;
    EXPECT_FALSE(create({{0, 0x20}, {1, GetParam().unit1_types}, {2, kE1Types}}));
    EXPECT_TRUE(traced(GetParam().trace)) << read_file(trace_);
    EXPECT_TRUE(traced("Invalid configuration specified for module 0x2, skipping..."));
    EXPECT_EQ(master_->GetDChannel(1), nullptr);
    EXPECT_TRUE(board_.commands(TOVK_FAC_ISDN).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, EccBoardRefusalTest,
                         ::testing::Values(
                             // E1 ISDN configured on a T1 trunk: no class serves it.
                             RefusalCase{"T1Hardware", 0x100, false, "Port 1 invalid, module 0x2"},
                             RefusalCase{"InitFails", kE1Types, true, "Port 1 initialisation failed, module 0x2"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(EccBoardTest, ModuleInfoListsEachPortsChannelRange)
{
    ASSERT_TRUE(create());
    send_ecc(TOVK_VERB_REQUEST, 8, {});
    uint32_t spec = 0;
    const Bytes ev = next_event(&spec);
    ASSERT_EQ(spec, 9u) << read_file(trace_);
    // The PORT_INFO lists in slot order.
    SimBoardModule::Cmd c{};
    c.cmd = ev;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> lists;
    {
        Bytes buf(ev);
        args_packet a;
        std::memset(&a, 0, sizeof(a));
        a.cmd_ptr = buf.data();
        a.cmd_len = static_cast<uint32_t>(buf.size());
        ASSERT_EQ(TovkIntParseCmd(&a), 0);
        while (TovkIntGetTaggedValues(&a) == 1) {
            if (a.tag_id == 1) {
                args_packet v = a;
                EXPECT_EQ(TovkIntParseTaggedValueInt(&v), uint32_t(kModule));
            }
            if (a.tag_id != 32)
                continue;
            std::vector<std::pair<uint32_t, uint32_t>> items;
            unsigned char *cur = a.tag_data_ptr;
            uint32_t left = a.tag_data_len, len, id, type, vlen;
            unsigned char *val;
            while (left > 0 && _tovk_gettaggedvalues(&cur, &left, &len, &id, &type, &vlen, &val, TOVK_VERB_EVENT) == 1) {
                uint32_t taken = 0, v = 0;
                ASSERT_EQ(_tovk_parsetaggedvalueint(&val, &vlen, type, &taken, &v), 0);
                items.emplace_back(id, v);
            }
            lists.push_back(items);
        }
    }
    using L = std::vector<std::pair<uint32_t, uint32_t>>;
    ASSERT_EQ(lists.size(), 2u);
    // NUM_BCHANNEL, START_BCHANNEL, PORT_ID, PORT_CONFIG, LINE_ENCODING.
    EXPECT_EQ(lists[0], (L{{33, 24}, {34, 0}, {18, 1}, {46, 5}, {50, 1}}));
    // 24 B-channels from 4, 30 configured: 20 from 4.
    EXPECT_EQ(lists[1], (L{{33, 20}, {34, 4}, {18, 2}, {46, 5}, {50, 1}}));
}

TEST_F(EccBoardTest, BoardCommandsReachThePortTheyName)
{
    ASSERT_TRUE(create());
    const m_tovk_addr to = master_->MasterAddress();
    // Layer-3 messages: byte 0 is the line number times two (line 1 is
    // port 2).
    uint8_t msg[512] = {};
    msg[0] = 2;
    ASSERT_TRUE(board_.send_l3l4(to, msg, sizeof(msg)));
    ASSERT_TRUE(wait_seen("l3l4"));
    msg[0] = 40;
    ASSERT_TRUE(board_.send_l3l4(to, msg, sizeof(msg)));
    EXPECT_TRUE(traced("Unidentified VSMI message, module 0x2"));
    ASSERT_TRUE(board_.send_l3l4(to, msg, 500));
    EXPECT_TRUE(traced("Bad size VSMI message, module 0x2"));

    // A request naming DSP channel 5 on port 1, B-channel 3 records the
    // channel; the board's tone events of channel 5 then reach that port.
    send_ecc(TOVK_VERB_REQUEST, 5, {{13, 5}, {18, 1}, {19, 3}});
    wait_channel_recorded(5);
    ASSERT_TRUE(board_.send(to, TOVK_FAC_SIG_DET, 5, {BoardPeer::command(TOVK_VERB_EVENT, 2, {})}));
    ASSERT_TRUE(board_.send(to, TOVK_FAC_SIG_GEN, 5, {BoardPeer::command(TOVK_VERB_EVENT, 2, {})}));
    // Channel 6 names no port.
    ASSERT_TRUE(board_.send(to, TOVK_FAC_SIG_DET, 6, {BoardPeer::command(TOVK_VERB_EVENT, 2, {})}));
    ASSERT_TRUE(wait_seen("siggen"));
    std::vector<Seen> got;
    for (const Seen &s : seen_now())
        if (s.what == "l3l4" || s.what == "sigdet" || s.what == "siggen")
            got.push_back(s);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].port, 2u);
    EXPECT_EQ(got[0].arg, 2);
    EXPECT_EQ(got[1].what, "sigdet");
    EXPECT_EQ(got[1].port, 1u);
    EXPECT_EQ(got[1].arg, 3);
    EXPECT_EQ(got[2].port, 1u);
}

// Layer-3 messages, line alarms and the tone events of DSP channels are
// the board's own: another local process (a process key of its own)
// reaches no port with them. Writing facility 14, 1, 5 or 6 into its own
// reply address is refused by the driver (the reply address is a
// session's, whole); from sessions of its own at those facilities (on the
// DSP channel's number), its forged SETUP_IND-sized message, alarm, network
// error and tone events are traced and dropped by call control; the
// board's own commands sent after them are taken.
TEST_F(EccBoardTest, BoardCommandsForgedByAnotherProcessAreDropped)
{
    ASSERT_TRUE(create());
    const m_tovk_addr to = master_->MasterAddress();
    // DSP channel 5 carries port 1, B-channel 3.
    send_ecc(TOVK_VERB_REQUEST, 5, {{13, 5}, {18, 1}, {19, 3}});
    wait_channel_recorded(5);
    constexpr int kForgerKey = 7279;
    varnel_inproc_process_key_set(kForgerKey);
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
    LINE_STRUCT *forger = TovkIntSessionAttach(&la);
    varnel_inproc_process_key_set(-1);
    ASSERT_NE(forger, nullptr);
    uint8_t msg[512] = {};
    msg[0] = 2;  // line 1: port 2
    auto notify = [](uint8_t type, uint8_t unit, uint8_t value) {
        return BoardPeer::command(TOVK_VERB_EVENT, 16,
                                  {BoardPeer::tag_u8(46, type), BoardPeer::tag_u8(47, unit),
                                   BoardPeer::tag_u8(type == 1 ? 49 : 48, value)});
    };
    struct Row {
        const char *name;
        uint8_t facility;
        Bytes cmd;
    };
    const Row rows[] = {
        {"layer-3 message", TOVK_FAC_ISDN, SimBoardModule::data(0, msg, sizeof(msg))},
        {"network alarm", TOVK_FAC_ADMIN, notify(1, 1, 3)},
        {"network error", TOVK_FAC_ADMIN, notify(2, 1, 3)},
        {"tone detection", TOVK_FAC_SIG_DET, BoardPeer::command(TOVK_VERB_EVENT, 2, {})},
        {"tone generation", TOVK_FAC_SIG_GEN, BoardPeer::command(TOVK_VERB_EVENT, 2, {})},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Bytes cmd = r.cmd;
        args_packet a;
        std::memset(&a, 0, sizeof(a));
        a.cmd_ptr = cmd.data();
        a.cmd_len = static_cast<uint32_t>(cmd.size());
        m_tovk_addr from = ecc_session_addr(forger);
        from.mm_bFacility = r.facility;
        EccSendFlags flags;
        flags.reply_fac = true;
        EXPECT_FALSE(ecc_send_formed(forger, from, to, &a, 1000, flags)) << "another facility of its address";
        varnel_inproc_process_key_set(kForgerKey);
        args_line_admin fa;
        std::memset(&fa, 0, sizeof(fa));
        fa.unit = -1;
        fa.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
        fa.local_addr = m_tovk_addr{r.facility, 5, 0x60, 0};
        LINE_STRUCT *at = TovkIntSessionAttach(&fa);
        varnel_inproc_process_key_set(-1);
        ASSERT_NE(at, nullptr);
        std::memset(&a, 0, sizeof(a));
        a.cmd_ptr = cmd.data();
        a.cmd_len = static_cast<uint32_t>(cmd.size());
        EXPECT_TRUE(ecc_send_formed(at, ecc_session_addr(at), to, &a, 1000, flags)) << "as itself";
        std::memset(&fa, 0, sizeof(fa));
        TovkIntSessionDetach(at, &fa);
    }
    // Nor can it hold an address in the board's module.
    {
        varnel_inproc_process_key_set(kForgerKey);
        args_line_admin fa;
        std::memset(&fa, 0, sizeof(fa));
        fa.unit = -1;
        fa.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
        fa.local_addr = m_tovk_addr{TOVK_FAC_SIG_DET, 5, kModule, 0};
        LINE_STRUCT *in_board = TovkIntSessionAttach(&fa);
        varnel_inproc_process_key_set(-1);
        EXPECT_EQ(in_board, nullptr) << "a session in the board's module";
        if (in_board != nullptr) {
            std::memset(&fa, 0, sizeof(fa));
            TovkIntSessionDetach(in_board, &fa);
        }
    }
    // The board's own, queued behind the forgeries.
    msg[0] = 0;  // line 0: port 1
    ASSERT_TRUE(board_.send_l3l4(to, msg, sizeof(msg)));
    ASSERT_TRUE(board_.send_notify(to, 1, 2, 4));
    ASSERT_TRUE(board_.send(to, TOVK_FAC_SIG_DET, 5, {BoardPeer::command(TOVK_VERB_EVENT, 2, {})}));
    ASSERT_TRUE(wait_seen("l3l4"));
    ASSERT_TRUE(wait_seen("sigdet"));
    ASSERT_TRUE(traced("{2,B} < Layer 1 failure (alarm:4)")) << read_file(trace_);
    size_t l3 = 0;
    for (const Seen &s : seen_now())
        if (s.what == "l3l4") {
            ++l3;
            EXPECT_EQ(s.port, 1u) << "the forged message reached port " << s.port;
        }
    EXPECT_EQ(l3, 1u);
    size_t tones = 0;
    for (const Seen &s : seen_now())
        tones += s.what == "sigdet" || s.what == "siggen";
    EXPECT_EQ(tones, 1u) << "only the board's tone event";
    const std::string t = read_file(trace_);
    EXPECT_EQ(t.find("{2,A} < Layer 1 failure"), std::string::npos) << t;
    EXPECT_EQ(t.find("{2,A} < CRC error detected"), std::string::npos) << t;
    size_t refused = 0;
    for (size_t at = t.find("not the board"); at != std::string::npos; at = t.find("not the board", at + 1))
        ++refused;
    EXPECT_EQ(refused, 5u) << t;
    std::memset(&la, 0, sizeof(la));
    TovkIntSessionDetach(forger, &la);
    (void)varnel_inproc_process_end(kForgerKey);
}

// Facility 17 comes from the QSIG host stack's session and 19 from the IP
// call-control stack's: the reference's high 16 bits name the slot.
struct HostRefCase {
    const char *name;
    uint8_t facility;
    uint8_t verb;
    uint32_t tag;
    uint32_t ref;
    const char *handler;  // null: no port
    int arg;
    const char *trace;
};

class EccHostRefTest : public EccBoardTest, public ::testing::WithParamInterface<HostRefCase> {};

TEST_P(EccHostRefTest, ReferenceNamesTheSlot)
{
    ASSERT_TRUE(create());
    const HostRefCase &c = GetParam();
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.unit = -1;
    la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, 138, 0};
    la.local_addr = m_tovk_addr{c.facility, 1, 138, 0};
    LINE_STRUCT *stack = TovkIntSessionAttach(&la);
    ASSERT_NE(stack, nullptr) << la.res.status << "," << la.res.code;
    unsigned char cmd[64];
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.verb = c.verb;
    a.specifier = 3;
    ASSERT_GT(ecc_form_cmd(&a, cmd, sizeof(cmd), int(c.tag), int(TOVK_TYPE_LONG), 0,
                           reinterpret_cast<void *>(uintptr_t(c.ref)), 0, 0, 0, static_cast<void *>(nullptr)),
              0);
    EccSendFlags flags;
    flags.reply_fac = true;
    ASSERT_TRUE(ecc_send_formed(stack, ecc_session_addr(stack), master_->MasterAddress(), &a, 1000, flags));
    if (c.handler != nullptr) {
        ASSERT_TRUE(wait_seen(c.handler));
        for (const Seen &s : seen_now())
            if (s.what == c.handler) {
                EXPECT_EQ(s.port, 2u);
                EXPECT_EQ(s.arg, c.arg);
            }
    } else {
        EXPECT_TRUE(traced(c.trace));
    }
    TovkIntSessionDetach(stack, &la);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EccHostRefTest,
    ::testing::Values(HostRefCase{"PstnEvent", TOVK_FAC_PS, TOVK_VERB_EVENT, 1, 0x20005, "pstn_event", 5, nullptr},
                      HostRefCase{"PstnRequest", TOVK_FAC_PS, TOVK_VERB_REQUEST, 1, 0x20007, "pstn_request", 7,
                                  nullptr},
                      HostRefCase{"PstnNoPort", TOVK_FAC_PS, TOVK_VERB_EVENT, 1, 0x70001, nullptr, 0,
                                  "Unidentified PSTN message, module 0x2"},
                      HostRefCase{"IpEvent", TOVK_FAC_IP_CC, TOVK_VERB_EVENT, 2, 0x20009, "ip", 9, nullptr},
                      HostRefCase{"IpNoRef", TOVK_FAC_IP_CC, TOVK_VERB_EVENT, 3, 0x20009, nullptr, 0,
                                  "Unable to demultiplex event on module 0x2"},
                      HostRefCase{"IpNoPort", TOVK_FAC_IP_CC, TOVK_VERB_EVENT, 2, 0x50009, nullptr, 0,
                                  "Unidentified IPCC message, module 0x2"}),
    [](const auto &info) { return std::string(info.param.name); });

// Board notifications of a port: alarms and network errors are traced
// with the port as a letter; an error also goes to the status monitors.
TEST_F(EccBoardTest, NetworkErrorsAreTracedAndReported)
{
    ASSERT_TRUE(create());
    // A status monitor.
    LINE_STRUCT *lp = app();
    ASSERT_NE(lp, nullptr);
    const m_tovk_addr own = ecc_session_addr(lp);
    send_ecc(TOVK_VERB_START, 2, {{56, own.mm_bFacility}, {57, own.mm_bChannel}, {58, own.mm_bModule},
                                  {59, own.mm_bMachine}});
    uint32_t spec = 0;
    ASSERT_FALSE(next_event(&spec).empty());
    ASSERT_EQ(spec, 6u);

    const m_tovk_addr to = master_->MasterAddress();
    ASSERT_TRUE(board_.send_notify(to, 2, 1, 3));
    const Bytes update = next_event(&spec);
    ASSERT_EQ(spec, 8u);  // STATUS_UPDATE, layer 1 of port 1
    SimBoardModule::Cmd c{};
    c.cmd = update;
    bool port1 = false, layer1 = false;
    for (const auto &t : SimBoardModule::int_tags(c)) {
        port1 = port1 || (t.first == 18 && t.second == 1);
        layer1 = layer1 || t.first == 30;
    }
    EXPECT_TRUE(port1);
    EXPECT_TRUE(layer1);
    EXPECT_TRUE(traced("{2,A} < CRC error detected"));

    struct {
        uint8_t type, unit, value;
        const char *trace;
    } const cases[] = {
        {2, 2, 9, "{2,B} < Q4 Power error detected"},
        {2, 2, 40, "{2,B} < Network error 40 detected"},
        {1, 1, 1, "{2,A} < Layer 1 recover"},
        {1, 2, 3, "{2,B} < Layer 1 failure (alarm:3)"},
        {1, 5, 1, "Invalid port: module 2, port 5"},
    };
    for (const auto &k : cases) {
        ASSERT_TRUE(board_.send_notify(to, k.type, k.unit, k.value));
        EXPECT_TRUE(traced(k.trace)) << k.trace;
    }
}

struct FipsCase {
    uint32_t result;
    bool on;
};

class EccFipsTest : public EccBoardTest, public ::testing::WithParamInterface<FipsCase> {};

TEST_P(EccFipsTest, BoardAnswerDecidesFipsMode)
{
    board_.set_fips_result(GetParam().result);
    ASSERT_TRUE(create({}));
    EXPECT_EQ(master_->SetFipsMode(), GetParam().on);
    EXPECT_EQ(board_.count(TOVK_FAC_ADMIN, TOVK_VERB_REQUEST, 20), 1u);
}

INSTANTIATE_TEST_SUITE_P(Results, EccFipsTest, ::testing::Values(FipsCase{1, true}, FipsCase{0, false}));

// The trace configuration goes on the module's own session, from the
// module's call-control address: the board takes it from there only. It is
// sent before the event thread receives on that session (a master module's
// Create sends it then): here on a module that learnt the board and runs
// no thread.
TEST_F(EccBoardTest, TraceConfigurationGoesToTheBoardWithBothTexts)
{
    ASSERT_TRUE(board_.start(kModule, kBoardKey, {{0, 0x20}, {1, kE1Types}, {2, kE1Types}}));
    fill_record();
    master_.reset(new CECC_Module());
    master_->SetModuleNumberForTest(kModule);
    ASSERT_TRUE(master_->GetCapabilities());
    EXPECT_TRUE(master_->SetTraceConfigFile("/opt/vb/pyrnvb.cfg", "/opt/vb/"));
    ASSERT_TRUE(board_.wait_for(TOVK_FAC_ADMIN, TOVK_VERB_REQUEST, 19));
    for (const auto &c : board_.commands(TOVK_FAC_ADMIN)) {
        if (c.verb != TOVK_VERB_REQUEST || c.specifier != 19)
            continue;
        EXPECT_EQ(c.from.mm_bFacility & 0x7F, TOVK_FAC_ECC);
        EXPECT_EQ(c.from.mm_bChannel & 0x7F, 1);
        EXPECT_EQ(c.from.mm_bModule & 0x7F, kModule);
        EXPECT_EQ(c.channel, 1);
        const Bytes file = SimBoardModule::tag_bytes(c, 281), dir = SimBoardModule::tag_bytes(c, 282);
        EXPECT_EQ(std::string(file.begin(), file.end()), std::string("/opt/vb/pyrnvb.cfg", 19));
        EXPECT_EQ(std::string(dir.begin(), dir.end()), std::string("/opt/vb/", 9));
    }
}

// A slave holds no module session: nothing is sent.
TEST_F(EccBoardTest, ASlaveSendsNeitherTraceConfigurationNorFipsMode)
{
    ASSERT_TRUE(create({}));
    CECC_Module slave;
    const QZxModuleInfo rec = rec_;
    (void)slave.Create(&rec, kModule);
    EXPECT_FALSE(slave.SetTraceConfigFile("x", "y"));
    EXPECT_FALSE(slave.SetFipsMode());
}

}  // namespace
