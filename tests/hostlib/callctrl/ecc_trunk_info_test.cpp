// Trunk information and status monitor: the decoding of MODULE_INFO and
// STATUS_UPDATE into TRUNK_INFO, and the four operations against a
// scripted call control of a module on the in-process driver.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board_peer.h"
#include "ecc_client.h"
#include "ecc_packet.h"
#include "ecc_proto.h"
#include "ecc_tables.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "tovk_trunk.h"
#include "varnel_inproc.h"

namespace {

using pyrn::testing::BoardPeer;
using Bytes = BoardPeer::Bytes;

// Exercises trunk queries at two depths. The decoder tests build commands with EccCmd, parse them
// through walk() and hand the result straight to the decoders, so they need neither a line nor a
// driver. The fixture tests attach a line and call the TovkTrunk operations, while BoardPeer
// passes arriving packets to answer(), which plays the module's side and keeps monitor requests
// for inspection. Those tests depend on the process-wide g_module_addr and g_initialised, which
// the fixture saves and puts back.
constexpr uint32_t kU8 = TOVK_TYPE_BYTE, kU16 = TOVK_TYPE_SHORT;

// A PORT_INFO list's content.
struct PortInfo {
    // A value of -1 leaves the tag out of the list, so 0 can still be sent as a real value.
    int port = -1, count = -1, start = -1, config = -1, encoding = -1;
};

// Parses a copy of the command's packet state, so the decoders advance the copy and not the
// command itself. The copy carries the same pkt_buf pointer, so keep the command alive while the
// result is in use. The check is an EXPECT because an ASSERT cannot be used in a function that
// returns a value.
args_packet walk(EccCmd &c)
{
    args_packet w = *c.pa();
    EXPECT_EQ(TovkIntParseCmd(&w), 0);
    return w;
}

// Collects the tags in a separate command and nests them in c as one PORT_INFO list. Calling it
// again appends another list, which is how a module with several ports is described.
void add_port(EccCmd &c, const PortInfo &p)
{
    EccCmd in(TOVK_VERB_SET, 0);
    if (p.port >= 0)
        in.Int(ECCTAG_PORT_ID, kU16, uint32_t(p.port));
    if (p.count >= 0)
        in.Int(ECCTAG_NUM_BCHANNEL, kU16, uint32_t(p.count));
    if (p.start >= 0)
        in.Int(ECCTAG_START_BCHANNEL, kU16, uint32_t(p.start));
    if (p.config >= 0)
        in.Int(ECCTAG_PORT_CONFIG, kU8, uint32_t(p.config));
    if (p.encoding >= 0)
        in.Int(ECCTAG_LINE_ENCODING, kU8, uint32_t(p.encoding));
    in.Int(99, kU8, 1);  // an unknown tag is skipped
    c.List(ECCTAG_PORT_INFO, in);
}

// The decoders add to port_count and keep status fields that a packet does not carry, so a test
// needs a record with known contents to start from.
TRUNK_INFO cleared()
{
    TRUNK_INFO t;
    std::memset(&t, 0, sizeof t);
    return t;
}

// A list counts when it has both a port and a B-channel count. Of the four lists the second and
// third are dropped, and the stored entries stay adjacent: port 10 comes fourth in the packet but
// lands in ports[1].
TEST(TrunkInfoDecode, OnlyCompletePortListsCount)
{
    EccCmd c(TOVK_VERB_EVENT, ECCEV_MODULE_INFO);
    c.Int(ECCTAG_MODULE_ID, kU8, 7);
    add_port(c, {1, 30, 1, 5, 2});
    add_port(c, {2, -1, 1, 5, 2});   // no B-channel count
    add_port(c, {-1, 23, -1, -1, -1});  // no port
    add_port(c, {10, 4, -1, -1, -1});  // defaults for what it lacks
    ASSERT_TRUE(c.ok());
    TRUNK_INFO t = cleared();
    args_packet w = walk(c);
    ASSERT_TRUE(EccDecodeModuleInfo(nullptr, &w, &t));
    // The unary plus hands the macro a promoted copy of the field instead of a reference to it, so
    // a byte-wide field is also printed as a number and not as a character.
    EXPECT_EQ(+t.module, 7);
    ASSERT_EQ(+t.port_count, 2);
    EXPECT_EQ(+t.ports[0].port, 1);
    EXPECT_EQ(+t.ports[0].num_bchannels, 30);
    EXPECT_EQ(+t.ports[0].start_bchannel, 1);
    EXPECT_EQ(+t.ports[0].port_config, 5);
    EXPECT_EQ(+t.ports[0].line_encoding, 2);
    EXPECT_EQ(+t.ports[1].port, 10);
    // The fourth list gave no start, configuration or encoding, so the decoder's defaults appear
    // here: 0, 24 and 1.
    EXPECT_EQ(+t.ports[1].start_bchannel, 0);
    EXPECT_EQ(+t.ports[1].port_config, 24);
    EXPECT_EQ(+t.ports[1].line_encoding, 1);
}

// The array holds nine entries and decoding appends at port_count. With 2 already there and 18
// lists, ports 0 to 6 go into entries 2 to 8 and the count stops at 9.
TEST(TrunkInfoDecode, EighteenListsStoreNineAndTheCountIsAddedTo)
{
    struct Case {
        int64_t count_before;
        int lists;
        int64_t count_after;
        int first_port;  // port of the entry stored at count_before, or -1
    } cases[] = {
        {0, 18, 9, 0},
        {2, 18, 9, 0},   // adds to the value it finds
        {9, 3, 9, -1},   // a caller's count of 9 leaves no room
        {-1, 3, -1, -1}, // nor does a negative one
        {0, 5, 5, 0},
    };
    for (const Case &k : cases) {
        EccCmd c(TOVK_VERB_EVENT, ECCEV_MODULE_INFO);
        for (int i = 0; i < k.lists; ++i)
            add_port(c, {i, 2, -1, -1, -1});
        ASSERT_TRUE(c.ok()) << k.lists;
        TRUNK_INFO t = cleared();
        t.port_count = k.count_before;
        // The lists carry ports 0 to 17, so 0x5A5A cannot come from the packet. A zero could not
        // be told from a stored port 0.
        for (auto &p : t.ports)
            p.port = 0x5A5A;
        args_packet w = walk(c);
        // Running out of room is not a decode failure: the result is true even when lists are left
        // out.
        ASSERT_TRUE(EccDecodeModuleInfo(nullptr, &w, &t));
        EXPECT_EQ(+t.port_count, k.count_after) << k.count_before << " " << k.lists;
        if (k.first_port >= 0)
            EXPECT_EQ(+t.ports[k.count_before].port, k.first_port);
        else
            for (auto &p : t.ports)
                EXPECT_EQ(+p.port, 0x5A5A) << "nothing stored";
    }
}

TEST(TrunkInfoDecode, PortInfoThatIsNoListIsAParseError)
{
    EccCmd c(TOVK_VERB_EVENT, ECCEV_MODULE_INFO);
    c.Int(ECCTAG_PORT_INFO, kU16, 3);
    TRUNK_INFO t = cleared();
    args_packet w = walk(c);
    EXPECT_FALSE(EccDecodeModuleInfo(nullptr, &w, &t));
    EXPECT_EQ(+t.res.status, uint32_t(ZQ_STATUS_ERROR));
    EXPECT_EQ(+t.res.code, uint32_t(APIERR_PACKET_PARSE));
}

// Two updates are decoded into the same record. The tag picks the layer, counted from zero:
// LAYER1_STATE gives layer 0 and LAYER2_STATE gives layer 1, with the tag's value as link_state.
// The module, port, alarm and error values from the first update must survive the second.
TEST(TrunkInfoDecode, StatusUpdateKeepsWhatItDoesNotCarry)
{
    TRUNK_INFO t = cleared();
    EccCmd first(TOVK_VERB_EVENT, ECCEV_STATUS_UPDATE);
    first.Int(ECCTAG_MODULE_ID, kU8, 7)
        .Int(ECCTAG_PORT_ID, kU16, 3)
        .Int(ECCTAG_LAYER1_STATE, kU8, 1)
        .Int(ECCTAG_NETWORK_ALARM, kU8, 5)
        .Int(ECCTAG_NETWORK_ERROR, kU8, 6);
    args_packet w = walk(first);
    EccDecodeStatusUpdate(&w, &t);
    EXPECT_EQ(+t.status.layer, 0);
    EXPECT_EQ(+t.status.link_state, 1);
    EccCmd second(TOVK_VERB_EVENT, ECCEV_STATUS_UPDATE);
    second.Int(ECCTAG_LAYER2_STATE, kU8, 0).Int(ECCTAG_START_BCHANNEL, kU16, 4).Int(ECCTAG_END_BCHANNEL, kU16, 9);
    w = walk(second);
    EccDecodeStatusUpdate(&w, &t);
    EXPECT_EQ(+t.status.layer, 1);
    EXPECT_EQ(+t.status.link_state, 0);
    EXPECT_EQ(+t.status.start_bchannel, 4);
    EXPECT_EQ(+t.status.end_bchannel, 9);
    EXPECT_EQ(+t.status.module, 7);
    EXPECT_EQ(+t.status.port, 3);
    EXPECT_EQ(+t.status.alarm_bits, 5);
    EXPECT_EQ(+t.status.error_bits, 6);
}

// ---- The operations against a scripted call control --------------------------

constexpr uint8_t kModule = 9;
constexpr int kPeerKey = 7160;

// Gives each test a line attached through the in-process driver, with a peer acting as module 9.
class TrunkInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BoardPeer::use_inproc_driver();
        ASSERT_TRUE(peer.start(kModule, kPeerKey, {{TOVK_FAC_ECC, 1, 1}}));
        ASSERT_TRUE(peer.configured());
        peer.set_handler([this](const Bytes &in) { return answer(in); });
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = -1;
        la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
        la.present = 1;
        line = TovkIntSessionAttach(&la);
        ASSERT_NE(line, nullptr);
        // The module's call control as the start-up records it.
        saved_addr = g_module_addr[kModule];
        // The flag is only saved here. Tests that start monitoring set it themselves, since
        // starting fails with -2 while it is false.
        saved_init = g_initialised.load();
        // The machine number is taken from the attached line, so this has to follow the attach.
        g_module_addr[kModule] = m_tovk_addr{TOVK_FAC_ECC, 1, kModule, TovkLineSrcAddrAccess(line)->mm_bMachine};
    }
    // The line is detached while the peer and the driver are still up, and the driver is shut down
    // last. The null check covers a SetUp that stopped before a line was attached.
    void TearDown() override
    {
        g_module_addr[kModule] = saved_addr;
        g_initialised.store(saved_init);
        if (line != nullptr) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkIntSessionDetach(line, &la);
        }
        peer.end_process();
        (void)varnel_inproc_shutdown();
    }
    // Returns the packets the peer sends back. An empty result means no reply, which is what other
    // facilities and unhandled commands get.
    std::vector<Bytes> answer(const Bytes &in)
    {
        uint32_t facility = 0, verb = 0, specifier = 0, tag = 0;
        if (!BoardPeer::first_command(in, &facility, &verb, &specifier, &tag) || facility != TOVK_FAC_ECC)
            return {};
        if (verb == TOVK_VERB_REQUEST && specifier == ECCREQ_MODULE_INFO) {
            // Port and count go out as byte values here, while add_port() sends them as shorts.
            // The decoder has to accept both widths.
            Bytes port = BoardPeer::tag_u8(ECCTAG_PORT_ID, 1);
            Bytes n = BoardPeer::tag_u8(ECCTAG_NUM_BCHANNEL, 30);
            port.insert(port.end(), n.begin(), n.end());
            return {BoardPeer::reply(in, {BoardPeer::command(TOVK_VERB_EVENT, ECCEV_MODULE_INFO,
                                                             {BoardPeer::tag_u8(ECCTAG_MODULE_ID, kModule),
                                                              BoardPeer::tag(ECCTAG_PORT_INFO, TOVK_TYPE_LIST, port)})})};
        }
        if ((verb == TOVK_VERB_START || verb == TOVK_VERB_FINISH) && specifier == ECCMODE_STATUS_MONITOR) {
            // Stored before the reply is returned, so a test can look at the request once its call
            // has completed. A finish request replaces the start request.
            monitor_request = in;
            const uint32_t ev = verb == TOVK_VERB_START ? ECCEV_STATUS_MONITOR_STARTED : ECCEV_STATUS_MONITOR_FINISHED;
            return {BoardPeer::reply(in, {BoardPeer::command(TOVK_VERB_EVENT, ev, {})})};
        }
        return {};
    }

    BoardPeer peer;
    LINE_STRUCT *line = nullptr;
    m_tovk_addr saved_addr{};
    bool saved_init = false;
    Bytes monitor_request;
};

TEST_F(TrunkInfoTest, InfoGetAsksTheModulesCallControl)
{
    TRUNK_INFO t = cleared();
    t.timeout = 0;  // the library's default
    ASSERT_EQ(TovkTrunkInfoGet(line, &t), 0) << t.res.status << "," << t.res.code;
    EXPECT_EQ(+t.module, kModule);
    ASSERT_EQ(+t.port_count, 1);
    EXPECT_EQ(+t.ports[0].num_bchannels, 30);
    TRUNK_INFO none = cleared();
    EXPECT_EQ(TovkTrunkInfoGet(nullptr, &none), -1);
    EXPECT_EQ(+none.res.status, uint32_t(ZQ_STATUS_ERROR));
}

// The operation fills the record's list from its start: a count left in
// the record (a second call on the same record, or one never cleared)
// neither shifts the module's ports nor leaves them out.
TEST_F(TrunkInfoTest, InfoGetFillsTheListFromItsStartWhateverCountTheRecordHolds)
{
    // The decoder alone would append after a held count: 5 would put the port in ports[5], and 9
    // or -3 would store nothing. The operation has to discard the held value first. The last value
    // does not fit in 32 bits, so a truncated comparison would show up too.
    for (int64_t held : {int64_t(0), int64_t(1), int64_t(5), int64_t(9), int64_t(-3), int64_t(1) << 40}) {
        TRUNK_INFO t = cleared();
        t.timeout = 2000;
        t.port_count = held;
        for (auto &p : t.ports)
            p.port = 0x5A5A;
        ASSERT_EQ(TovkTrunkInfoGet(line, &t), 0) << held;
        EXPECT_EQ(+t.port_count, 1) << held;
        EXPECT_EQ(+t.ports[0].port, 1) << held;
        EXPECT_EQ(+t.ports[0].num_bchannels, 30) << held;
    }
    TRUNK_INFO again = cleared();
    again.timeout = 2000;
    ASSERT_EQ(TovkTrunkInfoGet(line, &again), 0);
    ASSERT_EQ(TovkTrunkInfoGet(line, &again), 0);
    EXPECT_EQ(+again.port_count, 1) << "a second call on the same record";
}

// An all-zero monitor_addr stands for the line's own address, which the call writes back into the
// record as facility, channel, module and machine.
TEST_F(TrunkInfoTest, MonitorStartWithoutAddressRegistersTheLinesOwn)
{
    TRUNK_INFO t = cleared();
    t.timeout = 2000;
    g_initialised.store(false);
    EXPECT_EQ(TovkTrunkMonitorStart(line, &t), -2);
    EXPECT_EQ(+t.res.code, uint32_t(APIERR_NOTCONNECTED));
    g_initialised.store(true);
    ASSERT_EQ(TovkTrunkMonitorStart(line, &t), 0) << t.res.status << "," << t.res.code;
    const m_tovk_addr own = *TovkLineSrcAddrAccess(line);
    EXPECT_EQ(+t.monitor_addr[0], own.mm_bFacility);
    EXPECT_EQ(+t.monitor_addr[1], own.mm_bChannel);
    EXPECT_EQ(+t.monitor_addr[2], own.mm_bModule);
    EXPECT_EQ(+t.monitor_addr[3], own.mm_bMachine);
    // the request named that address
    args_packet a;
    std::memset(&a, 0, sizeof a);
    // The packet is parsed from a local copy, which must outlive a because a.pkt_buf points into
    // it.
    Bytes pkt = monitor_request;
    a.pkt_buf = pkt.data();
    a.pkt_len = uint32_t(pkt.size());
    ASSERT_EQ(TovkIntGetCmdFromPkt(&a), 1);
    ASSERT_EQ(TovkIntParseCmd(&a), 0);
    std::vector<uint32_t> seen;
    while (TovkIntGetTaggedValues(&a) == 1) {
        // The value is read through a copy, so reading it cannot disturb the position the loop
        // continues from.
        args_packet v = a;
        seen.push_back(TovkIntParseTaggedValueInt(&v));
    }
    // Comparing the whole vector checks the order and also fails on any extra tag.
    EXPECT_EQ(seen, (std::vector<uint32_t>{own.mm_bFacility, own.mm_bChannel, own.mm_bModule, own.mm_bMachine}));
    // The record now holds the address filled in by the start, so this stop names the line's own
    // address explicitly.
    EXPECT_EQ(TovkTrunkMonitorStop(line, &t), 0);
    // no update comes: the bounded wait fails
    t.timeout = 200;
    // The peer sends nothing unasked, so the wait runs into its 200 timeout.
    EXPECT_EQ(TovkTrunkMonitorEventGet(line, &t), -3);
    EXPECT_NE(t.res.status, uint32_t(ZQ_STATUS_OK));
}

// Monitoring is registered for the line itself: an address naming any
// other session (another application's line, or one that does not exist)
// would let this line stop that one's monitoring or send its updates
// elsewhere, so it is refused before anything is sent.
TEST_F(TrunkInfoTest, MonitorNamingAnotherAddressIsRefused)
{
    // Without this a start would fail with -2 before the address check under test could give -3.
    g_initialised.store(true);
    const m_tovk_addr own = *TovkLineSrcAddrAccess(line);
    struct Case {
        const char *what;
        // The first four cases change one byte of the line's own address. Adding 1 gives a
        // different value even at 255, where the cast wraps to 0.
        uint8_t a[4];
    } cases[] = {
        {"another channel", {own.mm_bFacility, uint8_t(own.mm_bChannel + 1), own.mm_bModule, own.mm_bMachine}},
        {"another facility", {uint8_t(own.mm_bFacility + 1), own.mm_bChannel, own.mm_bModule, own.mm_bMachine}},
        {"another module", {own.mm_bFacility, own.mm_bChannel, uint8_t(own.mm_bModule + 1), own.mm_bMachine}},
        {"another machine", {own.mm_bFacility, own.mm_bChannel, own.mm_bModule, uint8_t(own.mm_bMachine + 1)}},
        {"the board's call control", {TOVK_FAC_ECC, 1, kModule, own.mm_bMachine}},
    };
    for (const Case &k : cases) {
        for (bool start : {true, false}) {
            TRUNK_INFO t = cleared();
            t.timeout = 2000;
            std::memcpy(t.monitor_addr, k.a, 4);
            // Cleared for each call, so a request seen afterwards can only come from that call.
            monitor_request.clear();
            const int ret = start ? TovkTrunkMonitorStart(line, &t) : TovkTrunkMonitorStop(line, &t);
            EXPECT_EQ(ret, -3) << k.what << " " << start;
            EXPECT_EQ(+t.res.status, uint32_t(ZQ_STATUS_ERROR)) << k.what;
            EXPECT_EQ(+t.res.code, uint32_t(APIERR_BADPARAMETER)) << k.what;
            EXPECT_TRUE(monitor_request.empty()) << k.what << ": nothing sent";
            EXPECT_EQ(std::memcmp(t.monitor_addr, k.a, 4), 0) << k.what << ": the caller's address is left";
        }
    }
    // the line's own address, given explicitly, is the same as none
    TRUNK_INFO t = cleared();
    t.timeout = 2000;
    t.monitor_addr[0] = own.mm_bFacility;
    t.monitor_addr[1] = own.mm_bChannel;
    t.monitor_addr[2] = own.mm_bModule;
    t.monitor_addr[3] = own.mm_bMachine;
    EXPECT_EQ(TovkTrunkMonitorStart(line, &t), 0);
    // The last refused call left this empty, so its content now shows that the start reached the
    // peer.
    EXPECT_FALSE(monitor_request.empty());
    EXPECT_EQ(TovkTrunkMonitorStop(line, &t), 0);
}

}  // namespace
