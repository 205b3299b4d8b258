// The telephony side of a master board module on the simulated board: each
// port's line settings as the board receives them, the H.100 bus clocks,
// the board's critical section 1 (configured once, released also after a
// failed step), the connection file and the automatic connections.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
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
#include "ecc_timer.h"
#include "ecc_trace.h"
#include "inert_port.h"
#include "sim_board_module.h"
#include "tovk_debug.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_telctrl.h"
#include "tt_state.h"
#include "varnel_inproc.h"

namespace {

namespace fs = std::filesystem;
using pyrn::testing::BoardPeer;
using pyrn::testing::SimBoardModule;
using Bytes = BoardPeer::Bytes;
using Tags = std::vector<std::pair<uint32_t, int32_t>>;

// The expected traces print this number as "module 0x2", so the trace texts in the tests change
// with it.
constexpr uint8_t kModule = 2;
constexpr int kBoardKey = 7280;

// Stands in for the real port class in the factory. It forwards the arguments to InitialiseBase
// without the unnamed string. The 24 of the base is the number of B-channels that the auto-connect
// test expects from a whole trunk.
class E1Port : public pyrn::testing::InertPort<24> {
public:
    bool VSMIInitialise(LINE_STRUCT *lp, const QZxPortInfo *config, QZxLineEncoding law, uint32_t module,
                        uint32_t port, uint32_t num_dsp, const char *, CECC_Module *parent, bool srd) override
    {
        return InitialiseBase(lp, config, law, module, port, num_dsp, parent, srd);
    }
};

// Copies the whole file through its stream buffer. A file that cannot be opened gives an empty
// text, so a search in it simply finds nothing.
std::string read_file(const fs::path &p)
{
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Integer items of a list value.
Tags list_items(const Bytes &value)
{
    Tags out;
    // The parser moves non-const pointers through its input, so it works on a copy and the
    // caller's bytes stay as received.
    Bytes buf(value);
    unsigned char *cur = buf.data(), *val = nullptr;
    uint32_t left = static_cast<uint32_t>(buf.size()), len, id, type, vlen;
    // Each call steps cur and left past one item. The loop ends when no bytes are left or when the
    // parser returns something other than 1, and the items read so far are kept.
    while (left > 0 && _tovk_gettaggedvalues(&cur, &left, &len, &id, &type, &vlen, &val, TOVK_VERB_SET) == 1) {
        uint32_t taken = 0, v = 0;
        // An item that does not parse as an integer is dropped from the result, so a comparison
        // with an expected list covers the integer items only.
        if (_tovk_parsetaggedvalueint(&val, &vlen, type, &taken, &v) == 0)
            out.emplace_back(id, static_cast<int32_t>(v));
    }
    return out;
}

// Turns the unsigned tag values into signed ones, so that a gain of -30, which int_tags gives as
// 4294967266, compares equal to the -30 of the table.
Tags tags_of(const SimBoardModule::Cmd &c)
{
    Tags out;
    for (const auto &t : SimBoardModule::int_tags(c))
        out.emplace_back(t.first, static_cast<int32_t>(t.second));
    return out;
}

class EccTelephonyTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Configurations 5 and 6 build E1Port objects for the length of a test. The constructors
        // they replace are kept in previous_ for TearDown to put back.
        for (QZxPortConfig c : {5, 6})
            previous_.emplace_back(c, ecc_port_factory_set(c, ecc_construct_port<E1Port>));
        // A parameterised test has a name like "PortGetsItsLineSettings/Bri". With the slash left
        // in, dir_ would be a nested directory, and removing it would leave its parent behind.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char &ch : name)
            if (ch == '/')
                ch = '_';
        // The process id keeps test processes that run at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("ecc_teleph_" + std::to_string(getpid()) + "_" + name);
        // Process ids come round again, so a directory left by an earlier run is cleared before
        // this test reads or writes there.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        trace_ = dir_ / "ecc.txt";
        // Many tests judge a step by the text it traces, so the log goes to a file of the test's
        // own, at the verbose level, before a module object exists.
        EccSetLogFile(trace_.c_str(), true);
        EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_VERBOSE, ECC_OUT_FILE);
        // Shorter waits for the module objects of the test; TearDown sets 2000 again.
        CECC_Module::SetWaitForTest(200);
        rec_ = QZxModuleInfo{};
        rec_.module_id = kModule;
        // With -1 a port is not fractional: in the auto-connect test port 1 keeps this value and
        // gets all its channels, while port 2, set to 2, gets two. A port left at 0 by the line
        // above would not say the same.
        for (QZxPortInfo &p : rec_.ports)
            p.fractional_channel_count = -1;
    }
    void TearDown() override
    {
        // The module object goes first, while the board it talks to is still running. The timer
        // singleton, the board and the in-process transport follow in that order.
        master_.reset();
        CEccTimer::CloseSingleton();
        board_.stop();
        (void)varnel_inproc_shutdown();
        // The factory table outlives the test, so the constructors saved in SetUp go back for
        // whatever runs next in this process.
        for (const auto &p : previous_)
            (void)ecc_port_factory_set(p.first, p.second);
        // Tracing stops and the log file is let go before the directory that holds it is removed.
        EccSetTraceLevel(ECC_TRACE_INTERNAL, ECC_TRACE_NONE, 0);
        EccSetLogFile(nullptr, false);
        CECC_Module::SetWaitForTest(2000);
        fs::remove_all(dir_);
    }

    // The H.100 bus as unit 0, then `trunks` E1 units.
    bool start_board(int trunks = 2)
    {
        // Unit 0 is the bus and trunks are numbered from 1, so the default of 2 gives units 0, 1
        // and 2. The tests find unit n on channel n + 2: the bus on channel 2, the first trunk on
        // channel 3.
        std::vector<SimBoardModule::Port> ports{{0, 0x20}};
        for (int i = 1; i <= trunks; ++i)
            ports.push_back({uint32_t(i), 0x280});
        return board_.start(kModule, kBoardKey, ports);
    }
    // A module object that learnt the board, with the test's record.
    void probe()
    {
        // Leaves out Create, so that a test can call one configuration step by itself. The module
        // number must be set before the capabilities are asked for, and the test must have filled
        // rec_ before it calls this, since the record is handed over at the end.
        master_.reset(new CECC_Module());
        master_->SetModuleNumberForTest(kModule);
        ASSERT_TRUE(master_->GetCapabilities());
        master_->SetConfigForTest(rec_);
    }
    // The telephony SETs of a channel.
    std::vector<SimBoardModule::Cmd> sets(uint8_t channel, uint8_t facility = TOVK_FAC_TELE_CTRL)
    {
        // Keeps the SETs of one channel in the order in which board_ lists them, which lets a test
        // compare both their number and their sequence. Requests and other verbs are left out.
        std::vector<SimBoardModule::Cmd> out;
        for (const auto &c : board_.commands(facility))
            if (c.verb == TOVK_VERB_SET && c.channel == channel)
                out.push_back(c);
        return out;
    }
    // Reads the file afresh on each call, so it sees what was traced since the last one. It
    // searches the trace of the whole test, not just that of the latest step.
    bool traced(const std::string &text) { return read_file(trace_).find(text) != std::string::npos; }

    // Declared before master_ and so destroyed after it: a module object never outlives the
    // simulated board.
    SimBoardModule board_;
    // The configuration record that a test changes before it calls probe() or Create().
    QZxModuleInfo rec_{};
    std::unique_ptr<CECC_Module> master_;
    // Pairs of configuration and former port constructor, filled by SetUp and played back by
    // TearDown.
    std::vector<std::pair<QZxPortConfig, EccPortConstructor>> previous_;
    fs::path dir_, trace_;
};

// One SET per port, byte for byte: PORT_TYPE (20), LINE_TYPE (5),
// T1_LINE_BUILD_OUT (13), LINE_ENCODING (19), T1_SIGNAL_PROTOCOL (11),
// LINE_LOOPBACK (8), then LINE_CODING (7), FACILITIES_DATA_LINK (10),
// SIGNAL_MODE (9) and the analog INPUT_GAIN (61), OUTPUT_GAIN (62) and
// LINE_IMPEDANCE (114).
struct TelephonyCase {
    const char *name;
    QZxPortConfig config;
    // Gets the module record as well as the port's, because one case sets a module-wide field
    // (clock_compatibility). Null where the cleared record will do.
    void (*fill)(QZxPortInfo &p, QZxModuleInfo &m);
    Tags expected;  // null: the step fails
    bool fails;
};

class TelephonyTableTest : public EccTelephonyTest, public ::testing::WithParamInterface<TelephonyCase> {};

// Configures port 1 alone and looks for the result on channel 3. The tags are compared as a
// sequence, so a changed order fails the test as surely as a changed value.
TEST_P(TelephonyTableTest, PortGetsItsLineSettings)
{
    const TelephonyCase &c = GetParam();
    ASSERT_TRUE(start_board());
    // Set for all rows alike; each row that succeeds expects LINE_ENCODING (19) to be 1.
    rec_.pcm_law = 1;
    rec_.ports[1].port_config = c.config;
    // Runs before probe(), which passes the finished record to the module object.
    if (c.fill != nullptr)
        c.fill(rec_.ports[1], rec_);
    probe();
    EXPECT_EQ(master_->ConfigureTelephony(1), !c.fails);
    if (c.fails) {
        // A failed step must not have sent a part of the settings. The test ends here, since the
        // wait below is for a SET that does not come.
        EXPECT_TRUE(sets(3).empty());
        return;
    }
    // Waits until the SET has reached the board; counted earlier, the list could still be empty.
    ASSERT_TRUE(board_.wait_for(TOVK_FAC_TELE_CTRL, TOVK_VERB_SET, 0));
    const auto got = sets(3);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(tags_of(got[0]), c.expected);
}

// The rows differ in PORT_TYPE (20) and in the optional tags at the end. The six tags from 20 to 8
// are present in each row that succeeds, even for an inactive port, while configuration 12 is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, TelephonyTableTest,
    ::testing::Values(
        TelephonyCase{"E1CasWithCrc", 6,
                      [](QZxPortInfo &p, QZxModuleInfo &) {
                          // The crc flag picks LINE_TYPE (5): 6 with it, 7 in the next case, which
                          // is otherwise the same. The impedance 1 comes out as tag 13 and the
                          // coding 2 as tag 7.
                          p.u.e1_cas.crc = 1;
                          p.u.e1_cas.line_impedance = 1;
                          p.u.e1_cas.line_coding = 2;
                      },
                      {{20, 0x80}, {5, 6}, {13, 1}, {19, 1}, {11, 255}, {8, 1}, {7, 2}, {9, 3}}, false},
        TelephonyCase{"E1CasWithoutCrc", 6,
                      [](QZxPortInfo &p, QZxModuleInfo &) {
                          p.u.e1_cas.line_impedance = 1;
                          p.u.e1_cas.line_coding = 2;
                      },
                      {{20, 0x80}, {5, 7}, {13, 1}, {19, 1}, {11, 255}, {8, 1}, {7, 2}, {9, 3}}, false},
        TelephonyCase{"E1IsdnWithCrc", 5, [](QZxPortInfo &p, QZxModuleInfo &) { p.u.e1_isdn.crc = 1; },
                      {{20, 0x200}, {5, 4}, {13, 0}, {19, 1}, {11, 255}, {8, 1}, {7, 0}, {9, 4}}, false},
        TelephonyCase{"T1RobbedBit", 4,
                      [](QZxPortInfo &p, QZxModuleInfo &) {
                          // Line type, build-out and coding go through unchanged as tags 5, 13 and
                          // 7, with the values 3, 2 and 1. This is the one case that also expects
                          // tag 10.
                          p.u.t1_robbed_bit.line_type = 3;
                          p.u.t1_robbed_bit.line_build_out = 2;
                          p.u.t1_robbed_bit.line_coding = 1;
                      },
                      {{20, 0x40}, {5, 3}, {13, 2}, {19, 1}, {11, 255}, {8, 1}, {7, 1}, {10, 2}, {9, 3}}, false},
        TelephonyCase{"Bri", 9, nullptr,
                      {{20, 0x800}, {5, 4}, {13, 0}, {19, 1}, {11, 255}, {8, 1}, {7, 3}, {9, 4}}, false},
        TelephonyCase{"AnalogGainsInTenths", 10,
                      [](QZxPortInfo &p, QZxModuleInfo &) {
                          // Gains are sent in tenths of the configured unit: -3 becomes -30 in tag
                          // 61 and 6 becomes 60 in tag 62. The negative value also checks that the
                          // sign survives.
                          p.u.analog.input_gain = -3;
                          p.u.analog.output_gain = 6;
                      },
                      {{20, 0x1}, {5, 0}, {13, 0}, {19, 1}, {11, 255}, {8, 1}, {9, 3}, {61, -30}, {62, 60}}, false},
        TelephonyCase{"AnalogDid", 11,
                      [](QZxPortInfo &p, QZxModuleInfo &) {
                          // The output gain is not set and is still sent, as 0. The line
                          // coefficient 4 adds tag 114, which the plain analog case does not have.
                          p.u.analog_did.input_gain = 1;
                          p.u.analog_did.line_coef = 4;
                      },
                      {{20, 0x2}, {5, 0}, {13, 0}, {19, 1}, {11, 255}, {8, 1}, {9, 3}, {61, 10}, {62, 0}, {114, 4}},
                      false},
        TelephonyCase{"H1x0WithMvipCompatibility", 2,
                      [](QZxPortInfo &, QZxModuleInfo &m) { m.clock_compatibility = 1; },
                      {{20, 0x8000}, {5, 0}, {13, 0}, {19, 1}, {11, 255}, {8, 1}}, false},
        TelephonyCase{"Inactive", 0, nullptr, {{20, 0x1000}, {5, 0}, {13, 0}, {19, 1}, {11, 255}, {8, 1}}, false},
        TelephonyCase{"UnknownConfiguration", 12, nullptr, {}, true}),
    [](const auto &info) { return std::string(info.param.name); });

// An analog port's line coefficients come from its protocol file and go to
// the board (REQUEST DOWNLOAD_LINE_COEFFICIENTS, the block as the bytes of
// LINE_COEFFICIENTS) before its line settings; a file that cannot be read
// is traced and the line settings still go.
struct CoefficientCase {
    const char *name;
    QZxPortConfig config;
    int file;  // 0 none, 1 good, 2 bad checksum, 3 kind "analog" of a wrong size
    // Whether the REQUEST with the block is expected ahead of the line settings; if not, the load
    // failure must be in the trace.
    bool downloads;
};

class CoefficientTest : public EccTelephonyTest, public ::testing::WithParamInterface<CoefficientCase> {};

// Builds a coefficient file, good or spoilt in one way, configures port 1 and checks what channel
// 3 received. The step succeeds in each case, because a file that fails to load costs only the
// download.
TEST_P(CoefficientTest, AnalogPortDownloadsItsLineCoefficients)
{
    const CoefficientCase &k = GetParam();
    ASSERT_TRUE(start_board());
    // The good block has 164 bytes. In case 3 the checksum fits the 100 bytes, so that the size
    // alone is wrong.
    std::vector<uint8_t> block(k.file == 3 ? 100 : 164);
    // The pattern passes 127 and wraps at 256, so the block holds bytes of both signs, which
    // matters for the checksum.
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = uint8_t(i * 7 + 3);
    int16_t sum = 0;
    // The checksum adds the bytes as signed values in 16 bits. Byte 18 of the block is 18 * 7 + 3
    // = 129 and therefore adds -127.
    for (uint8_t b : block)
        sum = int16_t(sum + int8_t(b));
    const uint16_t checksum = uint16_t(k.file == 2 ? sum + 1 : sum);
    const fs::path file = dir_ / "qslac.prot";
    if (k.file != 0) {
        const uint16_t kind = 7, size = uint16_t(block.size());
        // Twelve header bytes come before the block. Size, kind and checksum are written low byte
        // first, so a size of 164 gives A4 00.
        std::vector<uint8_t> f = {0x4D, 0x3C, 12, 0, 0, 0, uint8_t(size), uint8_t(size >> 8),
                                  uint8_t(kind), uint8_t(kind >> 8), uint8_t(checksum), uint8_t(checksum >> 8)};
        f.insert(f.end(), block.begin(), block.end());
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the module reads it.
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char *>(f.data()), std::streamsize(f.size()));
    }
    rec_.ports[1].port_config = k.config;
    // The two analog configurations keep the file name in different parts of the port record; 10
    // uses analog and 11 uses analog_did.
    char *name = k.config == 10 ? rec_.ports[1].u.analog.protocol_file : rec_.ports[1].u.analog_did.protocol_file;
    if (k.file != 0)
        std::snprintf(name, 256, "%s", file.c_str());
    probe();
    ASSERT_TRUE(master_->ConfigureTelephony(1));
    ASSERT_TRUE(board_.wait_for(TOVK_FAC_TELE_CTRL, TOVK_VERB_SET, 0));
    std::vector<SimBoardModule::Cmd> on_port;
    // Takes all verbs, unlike sets(), because the order of the REQUEST and the SET is what is
    // being tested.
    for (const auto &c : board_.commands(TOVK_FAC_TELE_CTRL))
        if (c.channel == 3)
            on_port.push_back(c);
    ASSERT_EQ(on_port.size(), k.downloads ? 2u : 1u);
    if (k.downloads) {
        EXPECT_EQ(on_port[0].verb, uint32_t(TOVK_VERB_REQUEST));
        EXPECT_EQ(on_port[0].specifier, 8u);
        // The block must arrive without the file's header and with each byte unchanged.
        EXPECT_EQ(SimBoardModule::tag_bytes(on_port[0], 59), Bytes(block.begin(), block.end()));
    } else {
        EXPECT_TRUE(traced("Unable to load qslac  module 0x2")) << read_file(trace_);
    }
    EXPECT_EQ(on_port.back().verb, uint32_t(TOVK_VERB_SET)) << "the line settings come last";
}

INSTANTIATE_TEST_SUITE_P(Files, CoefficientTest,
                         ::testing::Values(CoefficientCase{"Analog", 10, 1, true},
                                           CoefficientCase{"AnalogDid", 11, 1, true},
                                           CoefficientCase{"BadChecksum", 10, 2, false},
                                           CoefficientCase{"WrongSizeForAnalog", 10, 3, false},
                                           CoefficientCase{"NoFile", 11, 0, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Runs the clock step alone and checks both halves of its result: the variables of the bus on
// channel 2, and one clock role for each trunk on channels 3 to 6.
TEST_F(EccTelephonyTest, H100MasterClockedByTrunkCWithFallbackClockA)
{
    ASSERT_TRUE(start_board(4));
    // The bus port and the four trunks.
    rec_.port_count = 5;
    rec_.ports[0].port_config = 2;
    for (int p = 1; p <= 4; ++p)
        rec_.ports[p].port_config = 5;
    rec_.clock_mode = 1;     // master
    rec_.clock_source = 3;   // trunkc
    // Comes out on the bus channel as {45, 8}.
    rec_.ports[0].u.h1x0.master_ref_fallback = 8;
    rec_.ports[0].u.h1x0.master_drive = 1;
    rec_.ports[0].u.h1x0.bus_speed = 2;
    probe();
    ASSERT_TRUE(master_->ConfigH100Clock(0));
    // Five bus variables and four CLK_CONFIG.
    ASSERT_TRUE(board_.wait_for(TOVK_FAC_TELE_CTRL, TOVK_VERB_SET, 0, 9));
    EXPECT_EQ(board_.count(TOVK_FAC_CALL_SW, TOVK_VERB_REQUEST, 4), 1u);  // CLEAR_CONNECTIONS
    // Bus settings on channel 2, one variable each.
    Tags bus;
    // Joins the tags of all SETs on the bus channel into one list, so the comparison below covers
    // their values and their order.
    for (const auto &c : sets(2))
        for (const auto &t : tags_of(c))
            bus.push_back(t);
    EXPECT_EQ(bus, (Tags{{3, 0}, {42, 1}, {44, 2}, {45, 8}, {21, 2}}));
    // Port 3 clocks the bus; the other trunks follow; the bus port itself
    // gets no CLK_CONFIG.
    for (int p = 1; p <= 4; ++p) {
        // Trunk p is on channel p + 2, so port 3, the clock source, is looked up on channel 5. It
        // must have the value 1, the other three the value 2.
        const auto c = sets(uint8_t(p + 2));
        ASSERT_EQ(c.size(), 1u) << p;
        EXPECT_EQ(tags_of(c[0]), (Tags{{6, p == 3 ? 1 : 2}})) << p;
    }
}

// A clock mode and source of which one is out of range, with the trace that names it. The second
// case has a valid mode, 1, so the step gets as far as the source.
struct ClockFaultCase {
    int mode, source;
    const char *trace;
};

class H100ClockFaultTest : public EccTelephonyTest, public ::testing::WithParamInterface<ClockFaultCase> {};

TEST_P(H100ClockFaultTest, InvalidSettingFailsTheStep)
{
    ASSERT_TRUE(start_board(1));
    rec_.port_count = 2;
    rec_.ports[0].port_config = 2;
    rec_.clock_mode = GetParam().mode;
    rec_.clock_source = GetParam().source;
    // ConfigH100Clock is called directly here, so its own return value is tested and not that of
    // Create.
    probe();
    EXPECT_FALSE(master_->ConfigH100Clock(0));
    EXPECT_TRUE(traced(GetParam().trace)) << read_file(trace_);
}

INSTANTIATE_TEST_SUITE_P(Cases, H100ClockFaultTest,
                         ::testing::Values(ClockFaultCase{3, 0, "Invalid clock_mode, module 0x2"},
                                           ClockFaultCase{1, 9, "Invalid clock_source, module 0x2"}));

// The whole configuration through Create: configured once under the
// board's critical section; a second process (a second master object after
// the first is gone) finds the board configured and sends nothing.
TEST_F(EccTelephonyTest, SecondProcessFindsTheBoardConfigured)
{
    ASSERT_TRUE(start_board());
    rec_.ports[1].port_config = 5;
    rec_.ports[2].port_config = 5;
    master_.reset(new CECC_Module());
    ASSERT_TRUE(master_->Create(&rec_, kModule)) << read_file(trace_);
    EXPECT_TRUE(traced("Telephony configured OK, module 0x2"));
    EXPECT_TRUE(board_.configured());
    // Ports 0 to 2 set and reset.
    EXPECT_EQ(board_.count(TOVK_FAC_TELE_CTRL, TOVK_VERB_REQUEST, 3), 3u);
    // Channel 2 belongs to port 0, whose configuration is still 0: an inactive port is sent its
    // settings too.
    for (uint8_t ch : {2, 3, 4})
        EXPECT_FALSE(sets(ch).empty()) << int(ch);
    // The first object must be gone before the second is made, as it would be if its process had
    // ended. The board keeps running and keeps its configured state.
    master_.reset();
    // The board's list goes on growing through the test, so this mark separates the commands of
    // the first object from those of the second.
    const size_t before = board_.commands(TOVK_FAC_TELE_CTRL).size();

    master_.reset(new CECC_Module());
    ASSERT_TRUE(master_->Create(&rec_, kModule));
    EXPECT_TRUE(traced("Telephony already configured, module 0x2"));
    size_t sets_after = 0;
    const auto all = board_.commands(TOVK_FAC_TELE_CTRL);
    // Counts SETs only. Other commands of the second object are not held against it.
    for (size_t i = before; i < all.size(); ++i)
        sets_after += all[i].verb == TOVK_VERB_SET;
    EXPECT_EQ(sets_after, 0u);
}

TEST_F(EccTelephonyTest, FailedControllerResetStillReleasesTheSection)
{
    ASSERT_TRUE(start_board());
    // Makes the board answer the reset with an error, so that the step fails after the critical
    // section has been entered.
    board_.set_reset_result(5);
    rec_.ports[1].port_config = 5;
    master_.reset(new CECC_Module());
    EXPECT_FALSE(master_->Create(&rec_, kModule));
    EXPECT_TRUE(traced("Error reseting telephony, module 0x2"));
    EXPECT_TRUE(traced("Unable to configure ports module 0x2, skipping..."));
    // Without the release on this failure path, another process would wait for a section that
    // nobody is working in.
    EXPECT_TRUE(board_.wait_for(TOVK_FAC_ADMIN, TOVK_VERB_REQUEST, 12));  // CRIT_SEC_RELEASE
    // The board must not count as configured after a failed step, or the next object would skip
    // the configuration.
    EXPECT_FALSE(board_.configured());
}

// Connection-file lines as one table.
struct LineCase {
    const char *line;
    // 1 for a parsed connection, 0 for a line with nothing to do, -1 for a line that does not
    // parse. The connection c is compared only for 1.
    int result;
    EccConnection c;
};

class ConnectionLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(ConnectionLineTest, LineParses)
{
    EccConnection c{};
    EXPECT_EQ(ecc_parse_connection_line(GetParam().line, &c), GetParam().result) << GetParam().line;
    if (GetParam().result == 1) {
        EXPECT_EQ(std::memcmp(&c, &GetParam().c, sizeof(c)), 0) << GetParam().line;
    }
}

// Numbers are read as hexadecimal in either case: "1f" gives 0x1F and "E" gives 0xE. Blanks before
// the keyword and a missing newline are accepted, and a # after blanks still starts a comment. Too
// few fields, another keyword, a keyword that is too long and a field that is no number all give
// -1.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConnectionLineTest,
    ::testing::Values(LineCase{"connect 3 0 2 0 0 f 0 0 1\n", 1, {3, 0, 2, 0, 0, 0xF, 0, 0, 1}},
                      LineCase{"  connect a 1f 7 1 2 E 3 4 5", 1, {0xA, 0x1F, 7, 1, 2, 0xE, 3, 4, 5}},
                      LineCase{"# connect 3 0 2 0 0 f 0 0 1\n", 0, {}}, LineCase{"   #x\n", 0, {}},
                      LineCase{"\n", 0, {}}, LineCase{"", 0, {}}, LineCase{"connect 3 0 2\n", -1, {}},
                      LineCase{"disconnect 3 0 2 0 0 f 0 0 1\n", -1, {}},
                      LineCase{"connectconnectconnect 3 0 2 0 0 f 0 0 1\n", -1, {}},
                      LineCase{"connect x 0 2 0 0 f 0 0 1\n", -1, {}}));

// Mixes one good line with a comment, an empty line and two bad ones. The good line must be
// connected, and Create must succeed in spite of the others.
TEST_F(EccTelephonyTest, ConnectionFileMakesEachConnectLine)
{
    ASSERT_TRUE(start_board());
    const fs::path file = dir_ / "connections.txt";
    {
        std::ofstream out(file);
        out << "# DSP channel 2 to the first trunk's timeslot 1\n"
            << "connect 3 0 2 0 0 f 0 0 1\n"
            << std::string(600, 'w') << " 3 0 2 0 0 f 0 0 1\n"
            << "\n"
            << "connect 3 0 2\n";
    }
    std::snprintf(rec_.connections, sizeof(rec_.connections), "%s", file.c_str());
    master_.reset(new CECC_Module());
    ASSERT_TRUE(master_->Create(&rec_, kModule)) << read_file(trace_);
    const auto conns = board_.commands(TOVK_FAC_CALL_SW);
    std::vector<SimBoardModule::Cmd> pcm;
    // Specifier 2 is the connect request; clearing connections uses the same facility with another
    // specifier.
    for (const auto &c : conns)
        if (c.verb == TOVK_VERB_REQUEST && c.specifier == 2)
            pcm.push_back(c);
    ASSERT_EQ(pcm.size(), 1u);
    EXPECT_EQ(tags_of(pcm[0]).at(0), (std::pair<uint32_t, int32_t>{3, 3}));  // CONN_MODE
    // The line "connect 3 0 2 0 0 f 0 0 1" splits into the mode 3, four numbers for the source and
    // four for the destination. The source 0 2 0 0 appears here as tags 16, 6, 7 and 8.
    EXPECT_EQ(list_items(SimBoardModule::tag_bytes(pcm[0], 4)), (Tags{{16, 0}, {6, 2}, {7, 0}, {8, 0}}));
    // The destination f 0 0 1, in the same tag order.
    EXPECT_EQ(list_items(SimBoardModule::tag_bytes(pcm[0], 9)), (Tags{{16, 0xF}, {6, 0}, {7, 0}, {8, 1}}));
    const std::string t = read_file(trace_);
    const std::string bad = "Cannot parse connection file " + file.string() + ", line ";
    EXPECT_NE(t.find(bad + "3."), std::string::npos) << t;
    EXPECT_NE(t.find(bad + "5."), std::string::npos) << t;
    // One trace for the long line, none for the comment or the empty line.
    size_t n = 0;
    // Starts again one character after each hit and so counts all traces of this kind, including
    // one for a line that should not have any.
    for (size_t at = t.find(bad); at != std::string::npos; at = t.find(bad, at + 1))
        ++n;
    EXPECT_EQ(n, 2u);
}

TEST_F(EccTelephonyTest, RefusedConnectionIsTracedAndReadingGoesOn)
{
    ASSERT_TRUE(start_board());
    board_.set_connect_result(4);
    const fs::path file = dir_ / "connections.txt";
    {
        std::ofstream out(file);
        out << "connect 3 0 2 0 0 f 0 0 1\nconnect 3 0 3 0 0 f 0 0 2\n";
    }
    std::snprintf(rec_.connections, sizeof(rec_.connections), "%s", file.c_str());
    master_.reset(new CECC_Module());
    ASSERT_TRUE(master_->Create(&rec_, kModule));
    // Both requests reached the board, so the refusal of the first did not stop the reading.
    EXPECT_EQ(board_.count(TOVK_FAC_CALL_SW, TOVK_VERB_REQUEST, 2), 2u);
    EXPECT_TRUE(traced("Connection failed (status 2) file " + file.string() + ", line 2. Module 0x2"));
}

// A NUL byte inside a line makes that line one that does not parse; the
// line after it is read as any other.
TEST_F(EccTelephonyTest, NulByteSpoilsOnlyItsOwnLine)
{
    ASSERT_TRUE(start_board());
    const fs::path file = dir_ / "connections.txt";
    {
        std::ofstream out(file, std::ios::binary);
        // The length is given because the string would otherwise end at the NUL: 25 characters,
        // the NUL and 6 more make 32. The part before the NUL would parse as a connection by
        // itself, so the test shows that it is not taken for one.
        out << std::string("connect 3 0 2 0 0 f 0 0 1\0 rest\n", 32) << "connect 3 0 3 0 0 f 0 0 2\n";
    }
    std::snprintf(rec_.connections, sizeof(rec_.connections), "%s", file.c_str());
    master_.reset(new CECC_Module());
    ASSERT_TRUE(master_->Create(&rec_, kModule)) << read_file(trace_);
    std::vector<SimBoardModule::Cmd> pcm;
    for (const auto &c : board_.commands(TOVK_FAC_CALL_SW))
        if (c.verb == TOVK_VERB_REQUEST && c.specifier == 2)
            pcm.push_back(c);
    ASSERT_EQ(pcm.size(), 1u) << read_file(trace_);
    // Source unit 3 comes from the second line; unit 2 would mean that the spoilt line had been
    // connected.
    EXPECT_EQ(list_items(SimBoardModule::tag_bytes(pcm[0], 4)), (Tags{{16, 0}, {6, 3}, {7, 0}, {8, 0}}));
    const std::string bad = "Cannot parse connection file " + file.string() + ", line ";
    EXPECT_TRUE(traced(bad + "1."));
    EXPECT_FALSE(traced(bad + "2."));
}

TEST_F(EccTelephonyTest, MissingConnectionFileSkipsTheModule)
{
    ASSERT_TRUE(start_board());
    // Names a file that is never written. A file that cannot be found fails Create, whereas a bad
    // line inside a file does not.
    std::snprintf(rec_.connections, sizeof(rec_.connections), "%s", (dir_ / "none.txt").c_str());
    master_.reset(new CECC_Module());
    EXPECT_FALSE(master_->Create(&rec_, kModule));
    EXPECT_TRUE(traced("cannot find connections file"));
    EXPECT_TRUE(traced("Unable to make autoconnect module 0x2, skipping..."));
}

// Automatic connections: each trunk B-channel in turn takes the next DSP
// channel; a fractional trunk only its configured run.
TEST_F(EccTelephonyTest, AutoConnectWalksTheTrunksBChannels)
{
    ASSERT_TRUE(start_board());
    rec_.auto_connect = 1;
    rec_.ports[1].port_config = 5;
    rec_.ports[2].port_config = 5;
    // Port 2 offers only the two channels 4 and 5.
    rec_.ports[2].fractional_start_channel = 4;
    rec_.ports[2].fractional_channel_count = 2;
    master_.reset(new CECC_Module());
    ASSERT_TRUE(master_->Create(&rec_, kModule)) << read_file(trace_);
    const int dsp = master_->NumDspChannels();
    std::vector<std::pair<Tags, Tags>> made;
    // Keeps the source list (tag 4) and the destination list (tag 9) of each connect request, in
    // the order of the requests.
    for (const auto &c : board_.commands(TOVK_FAC_CALL_SW))
        if (c.verb == TOVK_VERB_REQUEST && c.specifier == 2)
            made.emplace_back(list_items(SimBoardModule::tag_bytes(c, 4)), list_items(SimBoardModule::tag_bytes(c, 9)));
    // The simulated board has more DSP channels than the 24 + 2 B-channels.
    ASSERT_GE(dsp, 26);
    ASSERT_EQ(made.size(), 26u);
    // DSP channels start at unit 2 and go up by one with each connection, so connection 0 has
    // source unit 2 and connection 23 has 2 + 23 = 25.
    EXPECT_EQ(made[0].first, (Tags{{16, 0}, {6, 2}, {7, 0}, {8, 0}}));
    EXPECT_EQ(made[0].second, (Tags{{16, 15}, {6, 0}, {7, 0}, {8, 0}}));
    EXPECT_EQ(made[23].first, (Tags{{16, 0}, {6, 25}, {7, 0}, {8, 0}}));
    // The first trunk uses up connections 0 to 23. Connection 24 is therefore on the second trunk,
    // counted as 1 from zero, and begins at its start channel 4.
    EXPECT_EQ(made[24].second, (Tags{{16, 15}, {6, 1}, {7, 0}, {8, 4}}));
    EXPECT_EQ(made[25].second, (Tags{{16, 15}, {6, 1}, {7, 0}, {8, 5}}));
    // Each DSP channel learns its trunk and B-channel.
    const auto vars = sets(2, TOVK_FAC_CALL_SW);
    ASSERT_EQ(vars.size(), 1u);
    EXPECT_EQ(tags_of(vars[0]), (Tags{{39, 10}, {37, 1}, {38, 0}}));
    EXPECT_TRUE(traced("Autoconnect OK, module 0x2"));
}

// The call-progress tone table of the module's line goes to a board whose
// signal detection holds tone tables: loaded from the configured file and
// installed into table 1; the tone library's errors are only traced (host
// library debug trace) and the module starts.
struct ToneCase {
    const char *name;
    // The capability bits the simulated board reports for signal detection. 0x2 stands for a board
    // with tone tables and 0x1 for one without.
    uint32_t sig_det_caps;
    bool loads;
    bool file;  // a valid table file (else none: the load gives 61)
};

class ToneTableTest : public EccTelephonyTest, public ::testing::WithParamInterface<ToneCase> {};

// A table file of one tone (busy on 480 + 620 Hz).
void write_tone_table(const fs::path &p)
{
    // The stream closes when the function returns, so the file is complete before a module is
    // created.
    std::ofstream out(p);
    out << "/*\n\t{ #Busy#, 31, 31, 0x0000, 0, 0 }\n*/\n"
           "struct PcpmParam2_s pcpm_table = {\n"
           " 434, 0x0200, 2500, 312, 3, 0,\n"
           " 0, 4, 2, 7, 7, 1, 1, 2, 7, 2, 5, 5, 3, 70, 1, 1, 1, 1, 0, 0,\n"
           " 187, 156, 34, 32, { 0 }, 1, 0,\n"
           " { { 480, 620, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 },\n"
           "   { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, 2, 4096, 8192, 16384 },\n"
           " {\n  { 0x0000, { { 480, 620, 28, 34 }, { 0, 0, 28, 34 } }, 7, 0 }\n }\n};\n";
}

TEST_P(ToneTableTest, TableIsLoadedWhenTheBoardHoldsTables)
{
    ASSERT_TRUE(start_board());
    // Must come before Create, in which the module asks the board for its capabilities.
    board_.set_capabilities(TOVK_FAC_SIG_DET, GetParam().sig_det_caps);
    const fs::path tones = dir_ / "tones.tbl";
    // Without the file the preference entry still names its path, so the load is tried and fails
    // with error 61.
    if (GetParam().file)
        write_tone_table(tones);
    const fs::path pref = dir_ / "user.cfg";
    {
        std::ofstream out(pref);
        out << "pcpm_table " << tones.string() << "\n";
    }
    std::snprintf(rec_.preference_file, sizeof(rec_.preference_file), "%s", pref.c_str());
    const std::string debug = (dir_ / "host.log").string();
    // Sends the library's debug trace to a file of this test, because the errors of the tone
    // library are looked for there and not in the module's own trace.
    TovkDebugModeSet(0x0C);
    args_debug_mode a;
    std::memset(&a, 0, sizeof(a));
    a.debug_options = TOVK_DBGOPT_FILES;
    a.debug_fname1 = debug.c_str();
    TovkIntDebugModeSetAdv(&a);
    master_.reset(new CECC_Module());
    const bool created = master_->Create(&rec_, kModule);
    // The debug trace is switched off and its file name cleared before the first ASSERT. A failed
    // ASSERT leaves the test at once and would otherwise leave the setting on for later tests,
    // with a path that TearDown removes.
    TovkDebugModeSet(0);
    std::memset(&a, 0, sizeof(a));
    a.debug_options = TOVK_DBGOPT_FILES;
    TovkIntDebugModeSetAdv(&a);
    ASSERT_TRUE(created) << read_file(trace_);
    // The board is asked once in each case, whether or not it turns out to hold tables.
    EXPECT_EQ(board_.count(TOVK_FAC_SIG_DET, TOVK_VERB_REQUEST, 127), 1u);
    const std::string t = read_file(debug);
    const std::string load = "Loading PCPM table from file " + tones.string() + ".";
    EXPECT_EQ(t.find(load) != std::string::npos, GetParam().loads) << t;
    // Error 61 is expected only when a load is tried and the file is missing. On a board without
    // tables there is no attempt and so no error.
    EXPECT_EQ(t.find("Error 61 loading PCPM table from file " + tones.string() + ".") != std::string::npos,
              GetParam().loads && !GetParam().file)
        << t;
    EXPECT_EQ(t.find("storing PCPM table") != std::string::npos, false) << t;
    // The installed table: one START LOAD_PCPM_TABLE on the first DSP
    // channel, into table 1, with the file's tone.
    const bool installs = GetParam().loads && GetParam().file;
    size_t loads = 0;
    for (const auto &c : board_.commands(TOVK_FAC_SIG_DET)) {
        // Other commands on this facility are passed over; 1282 with START is the installation of
        // a table.
        if (c.verb != TOVK_VERB_START || c.specifier != 1282)
            continue;
        ++loads;
        EXPECT_EQ(c.channel, 2);
        const auto tags = SimBoardModule::int_tags(c);
        ASSERT_GE(tags.size(), 2u);
        EXPECT_EQ(tags[0], (std::pair<uint32_t, uint32_t>{1324, 1}));
        EXPECT_EQ(tags[1], (std::pair<uint32_t, uint32_t>{1282, 1}));
    }
    // Also catches the cases with no installation at all, in which the checks inside the loop
    // never run.
    EXPECT_EQ(loads, installs ? 1u : 0u) << t;
}

INSTANTIATE_TEST_SUITE_P(Boards, ToneTableTest,
                         ::testing::Values(ToneCase{"HoldsTables", 0x2, true, false},
                                           ToneCase{"NoTables", 0x1, false, false},
                                           ToneCase{"InstallsTheFile", 0x2, true, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Call control points the tone library's report function at its own trace
// when a module that holds tone tables comes up, while a thread of the
// application may be reporting through it (here: displaying a table). The
// write and the reads must not race (run under ThreadSanitizer).
int quiet_report(const char *, ...) { return 0; }

TEST_F(EccTelephonyTest, ReportHookIsPointedAtTheTraceWhileAnotherThreadReports)
{
    ASSERT_TRUE(start_board());
    board_.set_capabilities(TOVK_FAC_SIG_DET, 0x2);
    const fs::path tones = dir_ / "tones.tbl";
    write_tone_table(tones);
    const fs::path pref = dir_ / "user.cfg";
    {
        std::ofstream out(pref);
        out << "pcpm_table " << tones.string() << "\n";
    }
    std::snprintf(rec_.preference_file, sizeof(rec_.preference_file), "%s", pref.c_str());
    // The report function is global to the process, so the value found here is put back at the
    // end.
    int (*const saved)(const char *, ...) = zumelib_printf;
    // A known starting value that prints nothing. If the hook still has it after Create, the
    // module has not set its own.
    zumelib_printf = quiet_report;
    std::atomic<bool> done{false};
    std::atomic<int> displays{0};
    std::thread reporter([&] {
        // The thread has its own cleared table, so the report function is what it shares with the
        // module under test, apart from the two atomics.
        PcpmBoardTable b;
        std::memset(&b, 0, sizeof(b));
        // Bounded: the module's creation ends within its waits.
        for (int i = 0; i < 200000 && !done.load(); ++i) {
            pyrn::pcpm::DisplayToneTable(b);
            displays.fetch_add(1);
        }
    });
    master_.reset(new CECC_Module());
    const bool created = master_->Create(&rec_, kModule);
    // Stops the reporter, which is joined before anything can leave the test: destroying a thread
    // that is still joinable would end the process.
    done = true;
    reporter.join();
    // Read and restored only after the join, so that the test itself does not write the pointer
    // while the other thread calls through it.
    int (*const hook)(const char *, ...) = zumelib_printf;
    zumelib_printf = saved;
    ASSERT_TRUE(created) << read_file(trace_);
    EXPECT_NE(hook, &quiet_report) << "call control did not put its trace in place";
    // Shows that the thread really displayed tables; without that the test would have had no
    // reader.
    EXPECT_GT(displays.load(), 0);
}

// The switch connection of the voice library: time-division classes only;
// a board result other than 0 is the firmware error (2, 26).
struct SwitchCase {
    // The classes and the board's answer go in; ret, status and code are what the caller gets.
    // sent is the number of connect requests that reach the board, 0 when the library refuses the
    // classes itself.
    uint32_t src_class, dest_class, board_result;
    int ret;
    uint32_t status, code;
    size_t sent;
};

class SwitchConnectTest : public EccTelephonyTest, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(SwitchConnectTest, ConnectAnswersTheBoardsResult)
{
    const SwitchCase &c = GetParam();
    ASSERT_TRUE(start_board());
    board_.set_connect_result(c.board_result);
    // Needed for the session that the connect call below takes from master_.
    probe();
    args_tel_ctrl_call_sw t;
    std::memset(&t, 0, sizeof(t));
    // The same connection as the line "connect 3 0 2 0 0 f 0 0 1" of the connection file when the
    // destination class is 15.
    t.conn_mode = 3;
    t.src_port_class = c.src_class;
    t.src_port_unit = 2;
    t.dest_port_class = c.dest_class;
    t.dest_slot = 1;
    // A refusal by the board is returned as the board's own number, 3 in the second case, while a
    // refused class returns -1 with code 5.
    EXPECT_EQ(TovkIntCallSWConnect(master_->Session(), &t), c.ret);
    EXPECT_EQ(t.res.status, c.status);
    EXPECT_EQ(t.res.code, c.code);
    EXPECT_EQ(board_.count(TOVK_FAC_CALL_SW, TOVK_VERB_REQUEST, 2), c.sent);
}

// The last two cases put the refused class first on the source side (12) and then on the
// destination side (19), so both checks are covered.
INSTANTIATE_TEST_SUITE_P(Cases, SwitchConnectTest,
                         ::testing::Values(SwitchCase{0, 15, 0, 0, 0, 0, 1}, SwitchCase{0, 15, 3, 3, 2, 26, 1},
                                           SwitchCase{12, 0, 0, -1, 2, 5, 0}, SwitchCase{0, 19, 0, -1, 2, 5, 0}));

TEST(EccFileStat, StatusByErrno)
{
    struct stat st;
    EXPECT_EQ(GetFileStat("/", &st), 0);
    EXPECT_EQ(GetFileStat("/nonexistent/pyrn/file", &st), 12);   // ENOENT
    // /etc/passwd is a regular file, so going below it fails for another reason than a missing
    // name.
    EXPECT_EQ(GetFileStat("/etc/passwd/below", &st), 19);        // ENOTDIR
    // 5000 characters are more than the 4096 that Linux allows for a path.
    EXPECT_EQ(GetFileStat(std::string(5000, 'a').c_str(), &st), 14);  // ENAMETOOLONG
}

TEST(EccIpBytes, DottedTextToFourBytes)
{
    uint8_t b[4];
    ipToByteArray("192.168.1.20", b);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{192, 168, 1, 20}));
    // The buffer still holds the bytes of the first address, so the two zeros at the end show that
    // missing parts are written as 0 and not left as they were.
    ipToByteArray("10.2", b);
    EXPECT_EQ(std::vector<uint8_t>(b, b + 4), (std::vector<uint8_t>{10, 2, 0, 0}));
}

}  // namespace
