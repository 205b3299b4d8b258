// Network configuration on a line attached to the scripted device: the
// board is a send hook that answers each TELE_CTRL request with the event a
// test scripts, and the requests sent are checked byte by byte.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_device.h"
#include "tovk_line.h"
#include "tovk_net.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

using pyrn::testing::addr;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedDevice;

const m_tovk_addr kBoard = addr(0, 3, 2, 0);  // unit 0: channel 3 of module 2

// Filled by Sink and emptied in SetUp, so TraceCount sees only what the current test caused.
std::vector<std::string> g_trace;
void Sink(LINE_STRUCT *, int, const char *text) { g_trace.emplace_back(text); }
// Counts the trace texts that contain s, not its occurrences: a text holding s twice adds one.
int TraceCount(const std::string &s)
{
    int n = 0;
    for (const std::string &t : g_trace)
        n += t.find(s) != std::string::npos;
    return n;
}

// A test sets answerEvent and answer and then calls the line. The hook installed in SetUp records
// the request and queues the answer during the send, so the call finds its reply without a second
// thread.
class NetworkTest : public ::testing::Test {
protected:
    ScriptedDevice &dev = ScriptedDevice::instance();
    LINE_STRUCT *line = nullptr;
    // Read when a request is sent, not when the hook is installed, so a test can change it between
    // two calls. It stays in force until it is replaced.
    std::vector<Bytes> answer;   // tags of the next answering event
    uint32_t answerEvent = 0;
    // Each entry starts at the command's length byte, which puts the verb at index 2 and the
    // specifier at index 3.
    std::vector<Bytes> requests; // commands the line sent

    void SetUp() override
    {
        dev.install();
        dev.add_unit(0, kBoard);
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        line = TovkSessionAttach(&la);
        ASSERT_NE(line, nullptr);
        // Attaching the line sends packets of its own; they are drained here so that the device's
        // queue starts empty.
        while (dev.pop_sent()) {
        }
        // Capabilities 70 and 71.
        line->capabilities[70 / 8] |= 1u << (70 % 8);
        // Both bits share byte 8 of the array: 70 is mask 0x40 and 71 is mask 0x80. Tests that
        // clear 70 again leave 71 set.
        line->capabilities[71 / 8] |= 1u << (71 % 8);
        const uint32_t session = dev.last_session();
        // Installed only after the attach, so its traffic is neither recorded in requests nor
        // answered with a scripted event. The session is captured by value, while answer and
        // answerEvent are reached through this.
        dev.set_send_hook([this, session](const pyrn::testing::SentPacket &p) {
            // The command after the 11-byte header.
            requests.emplace_back(p.bytes.begin() + 11, p.bytes.end());
            // The answer goes to the line's own address, with the facility switched to the one the
            // request was made on.
            m_tovk_addr d = line->src_addr;
            d.mm_bFacility = TOVK_FAC_TELE_CTRL;
            m_tovk_addr r = addr(TOVK_FAC_TELE_CTRL, 1, 2, 0);
            dev.push_receive_to(
                session, ScriptedDevice::packet(d, r, 0, {ScriptedDevice::command(TOVK_VERB_EVENT, answerEvent, answer)}, 1));
        });
        // Cleared before the sink is set, so the counts begin at zero for each test.
        g_trace.clear();
        tovk_trace_set_sink(Sink);
    }
    void TearDown() override
    {
        tovk_trace_set_sink(nullptr);
        // The device is a shared instance and the hook holds this, so it must go before the
        // fixture object does. Removing it ahead of the detach also keeps the detach from being
        // answered with the test's leftover answer.
        dev.set_send_hook(nullptr);
        // TearDown runs even when the assertion in SetUp failed, and line is null then.
        if (line) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkSessionDetach(line, &la);
        }
        dev.uninstall();
    }
    // Holds for a command of at least four bytes whose length fits in one byte; a longer length
    // field would shift the tags.
    static Bytes Tags(const Bytes &cmd) { return Bytes(cmd.begin() + 4, cmd.end()); }  // after length, verb, specifier
    // Joins the parts without gaps, so comparing with the result checks the order of the tags as
    // well as their contents.
    static Bytes Cat(const std::vector<Bytes> &parts)
    {
        Bytes out;
        for (const Bytes &p : parts)
            out.insert(out.end(), p.begin(), p.end());
        return out;
    }
};

// Zeroing leaves every set_ switch off, so a test turns on just the fields it is about.
args_network_config Config(uint32_t unit)
{
    args_network_config a;
    std::memset(&a, 0, sizeof(a));
    a.unit = unit;
    return a;
}

// Callers count units from 1 and the wire counts from 0. The call writes the converted number back
// into the caller's structure, so unit must be set again before the structure is reused.
TEST_F(NetworkTest, SetSendsUnitZeroAndTurnsTheUnitInPlace)
{
    answerEvent = 12;
    answer = {ScriptedDevice::tag_u8(120, 0)};
    args_network_config a = Config(1);
    EXPECT_EQ(TovkNetworkConfigSet(line, &a), 0);
    EXPECT_EQ(a.unit, 0u);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0][2], TOVK_VERB_REQUEST);
    EXPECT_EQ(requests[0][3], 10) << "NETWORK_CONFIG_SET";
    EXPECT_EQ(Tags(requests[0]), ScriptedDevice::tag_u8(63, 0)) << "all switches clear: only UNIT";
    // The same structure again: unit 0 now.
    EXPECT_EQ(TovkNetworkConfigSet(line, &a), -1);
    EXPECT_EQ(a.res.status, 2u);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_BADPARAMETER));
    EXPECT_EQ(requests.size(), 1u);
}

TEST_F(NetworkTest, SetWithEverySwitchSendsTheTagsInOrder)
{
    answerEvent = 12;
    answer = {ScriptedDevice::tag_u8(120, 0)};
    args_network_config a = Config(2);
    a.set_localNetmask = 1;
    std::memcpy(a.localNetmask.sin_addr, "\xFF\xFF\xFF\x00", 4);
    a.set_gateway1 = 1;
    std::memcpy(a.gateway1.sin_addr, "\x0A\x00\x00\x01", 4);
    a.set_localAddr = 1;
    a.localAddr.sin_family = 2;
    std::memcpy(a.localAddr.sin_addr, "\x0A\x00\x00\x07", 4);
    a.set_speed = 1, a.speed = 2;
    a.set_duplex = 1, a.duplex = 1;
    a.set_flowControl = 1, a.flowControl = 3;
    a.set_ARPTimeout = 1, a.ARPTimeout = 30000;
    a.ARPflush = 1;
    EXPECT_EQ(TovkNetworkConfigSet(line, &a), 0);
    ASSERT_EQ(requests.size(), 1u);
    // The order is fixed but does not follow the tag numbers: netmask and gateway come before
    // family and address. Unit 2 goes out as 1, and the timeout 30000 is 0x7530, sent low byte
    // first as 30 75 00 00.
    EXPECT_EQ(Tags(requests[0]),
              Cat({ScriptedDevice::tag_u8(63, 1), ScriptedDevice::tag(66, 0, {0xFF, 0xFF, 0xFF, 0}),
                   ScriptedDevice::tag(67, 0, {10, 0, 0, 1}), ScriptedDevice::tag_u16(64, 2),
                   ScriptedDevice::tag(65, 0, {10, 0, 0, 7}), ScriptedDevice::tag_u8(68, 2),
                   ScriptedDevice::tag_u8(69, 1), ScriptedDevice::tag_u8(70, 3),
                   ScriptedDevice::tag(72, 0x42, {0x30, 0x75, 0, 0}), ScriptedDevice::tag(73, 0x20, {1})}));
}

TEST_F(NetworkTest, SetRefusals)
{
    // Each edit spoils a single field and turns on its switch, so the refusal has one possible
    // cause.
    struct Case {
        const char *name;
        std::function<void(args_network_config &)> edit;
    };
    const std::vector<Case> cases{
        {"family 10", [](args_network_config &a) { a.set_localAddr = 1, a.localAddr.sin_family = 10; }},
        {"speed 3", [](args_network_config &a) { a.set_speed = 1, a.speed = 3; }},
        {"duplex 0", [](args_network_config &a) { a.set_duplex = 1, a.duplex = 0; }},
        {"flow 4", [](args_network_config &a) { a.set_flowControl = 1, a.flowControl = 4; }},
    };
    for (const Case &c : cases) {
        args_network_config a = Config(1);
        c.edit(a);
        EXPECT_EQ(TovkNetworkConfigSet(line, &a), -1) << c.name;
        EXPECT_EQ(a.res.code, uint32_t(APIERR_BADPARAMETER)) << c.name;
    }
    EXPECT_TRUE(requests.empty()) << "nothing sent";
    EXPECT_EQ(TraceCount("Bad network address family value 10."), 1);
    // A board result code is the result.
    answerEvent = 12;
    // A non-zero code from the board is returned as it is, here 7, whereas a local refusal returns
    // -1. This request does go out, which is why requests holds one entry from here on.
    answer = {ScriptedDevice::tag_u8(120, 7)};
    args_network_config a = Config(1);
    EXPECT_EQ(TovkNetworkConfigSet(line, &a), 7);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_FIRMWARE_ERR_DETECTED));
    EXPECT_EQ(line->err_context, 10u);
    EXPECT_EQ(line->err_value, 7u);
    // Without the capability nothing is sent.
    line->capabilities[70 / 8] &= uint8_t(~(1u << (70 % 8)));
    // Built afresh because Set leaves unit at 0, which is itself refused; this way the cleared
    // capability is the only cause.
    a = Config(1);
    EXPECT_EQ(TovkNetworkConfigSet(line, &a), -1);
    EXPECT_EQ(a.res.code, uint32_t(APIERR_BOARDCAPABILITY));
    EXPECT_EQ(requests.size(), 1u);
}

TEST_F(NetworkTest, GetFillsWhatTheBoardSent)
{
    answerEvent = 13;
    answer = {ScriptedDevice::tag_u16(64, 2), ScriptedDevice::tag(65, 0, {192, 168, 1, 9}),
              ScriptedDevice::tag(66, 0, {255, 255, 0, 0}), ScriptedDevice::tag(67, 0, {192, 168, 1, 1}),
              ScriptedDevice::tag_u8(68, 1), ScriptedDevice::tag_u8(69, 2), ScriptedDevice::tag_u8(70, 0),
              ScriptedDevice::tag_u32(72, 1234), ScriptedDevice::tag(71, 0, {1, 2, 3, 4, 5, 6}),
              ScriptedDevice::tag_u8(99, 1)};
    // Even without the capability the request goes out.
    line->capabilities[70 / 8] &= uint8_t(~(1u << (70 % 8)));
    args_network_config a = Config(1);
    // The return value is 1 when a known tag was found. Tag 99 is unknown and is skipped without
    // spoiling the rest.
    EXPECT_EQ(TovkNetworkConfigGet(line, &a), 1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0][3], 11);
    EXPECT_EQ(a.localAddr.sin_family, 2);
    EXPECT_EQ(std::memcmp(a.localAddr.sin_addr, "\xC0\xA8\x01\x09", 4), 0);
    EXPECT_EQ(std::memcmp(a.localNetmask.sin_addr, "\xFF\xFF\x00\x00", 4), 0);
    EXPECT_EQ(std::memcmp(a.gateway1.sin_addr, "\xC0\xA8\x01\x01", 4), 0);
    EXPECT_EQ(a.speed, 1u);
    EXPECT_EQ(a.duplex, 2u);
    EXPECT_EQ(a.ARPTimeout, 1234u);
    EXPECT_EQ(std::memcmp(a.MAC, "\x01\x02\x03\x04\x05\x06", 6), 0);
    // An answer without a known tag: 0, nothing changed.
    answer = {ScriptedDevice::tag_u8(99, 1)};
    args_network_config b = Config(1);
    EXPECT_EQ(TovkNetworkConfigGet(line, &b), 0);
    // The unit is still turned from 1 to 0, so the expected structure is an all-zero one. The
    // comparison covers the whole structure, res included.
    args_network_config want = Config(0);
    EXPECT_EQ(std::memcmp(&b, &want, sizeof(b)), 0);
}

// An address or MAC of the wrong length fails the whole call, whether too long or, as with the
// MAC, too short.
TEST_F(NetworkTest, GetRefusesWhatItsFieldsCannotHold)
{
    struct Case {
        const char *name;
        Bytes tag;
    };
    const std::vector<Case> cases{
        {"family 10", ScriptedDevice::tag_u16(64, 10)},
        {"address of 5 bytes", ScriptedDevice::tag(65, 0, {1, 2, 3, 4, 5})},
        {"netmask of 8 bytes", ScriptedDevice::tag(66, 0, {1, 2, 3, 4, 5, 6, 7, 8})},
        {"MAC of 5 bytes", ScriptedDevice::tag(71, 0, {1, 2, 3, 4, 5})},
    };
    answerEvent = 13;
    for (const Case &c : cases) {
        answer = {c.tag};
        args_network_config a = Config(1);
        EXPECT_EQ(TovkNetworkConfigGet(line, &a), -1) << c.name;
        EXPECT_EQ(a.res.code, uint32_t(APIERR_INVALID_BOARD_PARAM)) << c.name;
        // The address bytes sent are all non-zero, so a stray one would show against the zeroed
        // structure.
        EXPECT_EQ(a.unused_80[0], 0) << c.name << ": nothing written past the address";
    }
}

// Save carries no unit tag, and a unit of 0, which Set refuses, is accepted here.
TEST_F(NetworkTest, SaveReportsTheResultCode)
{
    answerEvent = 14;
    answer = {ScriptedDevice::tag_u8(120, 0)};
    args_network_config a = Config(0);
    EXPECT_EQ(TovkNetworkConfigSave(line, &a), 0);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0][3], 12);
    EXPECT_EQ(requests[0].size(), 4u) << "no tags";
    answer = {ScriptedDevice::tag_u8(120, 3)};
    EXPECT_EQ(TovkNetworkConfigSave(line, &a), 3);
    // The context is not the request's specifier: save sends 12 and records 9, while a failed set
    // records 10.
    EXPECT_EQ(line->err_context, 9u);
    EXPECT_EQ(TraceCount("Network config parameter save error, result code 3"), 1);
}

// Builds one table entry: a list tag 113 holding an optional physical address, tag 110, followed
// by the network address, tag 111.
Bytes ArpEntry(uint8_t i, const Bytes &net)
{
    return ScriptedDevice::tag(113, TOVK_TYPE_LIST,
                               [&] {
                                   // Physical addresses for the first two only: the
                                   // answer stays within one packet.
                                   Bytes b = i <= 2 ? ScriptedDevice::tag(110, 0, {i, i, i, i, i, i}) : Bytes{};
                                   Bytes n = ScriptedDevice::tag(111, 0, net);
                                   b.insert(b.end(), n.begin(), n.end());
                                   return b;
                               }());
}

TEST_F(NetworkTest, QueryFillsCountersAndSixtyArpEntries)
{
    answerEvent = 15;
    Bytes table;
    // One entry more than the table in the query structure can take. Entry i lands in arp[i - 1],
    // and its address ends in i, except for entry 2 with its short address.
    for (uint8_t i = 1; i <= 61; i++) {
        Bytes e = ArpEntry(i, i == 2 ? Bytes{10, 20} : Bytes{10, 0, 0, i});
        table.insert(table.end(), e.begin(), e.end());
    }
    // The table tag's length passes 127: an extensible length byte.
    answer = {ScriptedDevice::tag_u32(93, 555), ScriptedDevice::tag_u32(86, 7), ScriptedDevice::tag_u32(108, 9),
              ScriptedDevice::tag(103, 0, {9, 8, 7, 6, 5, 4}), ScriptedDevice::tag(112, TOVK_TYPE_LIST, table)};
    args_network_query q;
    std::memset(&q, 0, sizeof(q));
    q.unit = 1;
    q.report_mask = 0x40;
    EXPECT_EQ(TovkNetworkQuery(line, &q), 0) << q.res.status << "," << q.res.code;
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(Tags(requests[0]), Cat({ScriptedDevice::tag_u8(63, 0), ScriptedDevice::tag_u16(74, 0x40)}));
    EXPECT_EQ(q.ifHCInOctets, 555u);
    EXPECT_EQ(q.dot3xRxFlowControls, 7u);
    EXPECT_EQ(q.udpOutDatagrams, 9u);
    EXPECT_EQ(std::memcmp(q.ifPhysAddress, "\x09\x08\x07\x06\x05\x04", 6), 0);
    EXPECT_EQ(q.arp[59].net_addr[3], 60);
    EXPECT_EQ(q.arp[0].phys_addr[0], 1);
    // The other two bytes keep the zeros of the memset. Unlike the configuration call, the query
    // accepts an address of fewer than four bytes.
    EXPECT_EQ(std::memcmp(q.arp[1].net_addr, "\x0A\x14\x00\x00", 4), 0) << "a 2-byte ATNETADDRESS fills 2 bytes";
    EXPECT_EQ(q.udpInDatagrams, 0u) << "the 61st entry went nowhere";
    // The surplus entry costs a trace text but not the call, which returned 0 above.
    EXPECT_EQ(TraceCount("Too many arp entries"), 1);
    // Refusals before anything is sent.
    q.unit = 1;
    // With unit set to 1 again, the mask is the only thing left to refuse.
    q.report_mask = 0x02;
    EXPECT_EQ(TovkNetworkQuery(line, &q), -1);
    EXPECT_EQ(q.res.code, uint32_t(APIERR_BADPARAMETER));
    EXPECT_EQ(requests.size(), 1u);
}

}  // namespace
