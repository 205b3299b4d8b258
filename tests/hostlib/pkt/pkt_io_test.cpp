// Packet send, receive and wait on a line attached to the scripted device:
// configured time-outs ending as hangups, the send results of the modes
// that watch incoming traffic, the DATA put-back, command waits, variables,
// and malformed packets from the board.
#include <cerrno>
#include <cstring>
#include <ostream>
#include <vector>

#include <algorithm>

#include <gtest/gtest.h>

#include "scripted_device.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"

namespace {

using pyrn::testing::addr;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedDevice;
using pyrn::testing::SendResult;

// All ones, the unsigned form of -1. As a time-out it sets no limit of its own: the line's
// max_timeout then decides how long the call waits, and with max_timeout 0 the value goes to the
// driver unchanged.
constexpr uint32_t kMinusOne = 0xFFFFFFFFu;
const m_tovk_addr kBoard = addr(0, 3, 2, 0);  // unit 0: channel 3 of module 2
// Commands of a facility that no handler of the dispatcher consumes.
constexpr uint8_t kFac = TOVK_FAC_VTTY;

// Returns a block with every byte zero, so a test sets just the fields it depends on. The rest
// read as null buffers, time-out 0, mode 0 and no bulk.
args_packet fresh()
{
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    return a;
}

// Attaches a real line to the shared scripted device for each test and detaches it afterwards. The
// helpers build packets in both directions from the addresses of that line, so they may be used
// only once SetUp has succeeded.
class PktLineTest : public ::testing::Test {
protected:
    ScriptedDevice &dev = ScriptedDevice::instance();
    LINE_STRUCT *line = nullptr;
    uint32_t session = 0;

    void SetUp() override
    {
        // The device and its unit have to be in place before the attach, which already talks to
        // them.
        dev.install();
        dev.add_unit(0, kBoard);
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.dest_addr = addr(0, 0, 0, 0);
        line = TovkSessionAttach(&la);
        // A fatal failure here skips the test body, but TearDown still runs, which is why line
        // starts as null and is checked there.
        ASSERT_NE(line, nullptr) << la.res.status << "," << la.res.code;
        session = dev.last_session();
        // Drops whatever the attach sent, so that the first pop_sent and a sent_count of 0 in a
        // test refer to that test's own traffic.
        while (dev.pop_sent()) {
        }
    }

    void TearDown() override
    {
        // The line is null when the attach failed. Otherwise it is detached while the device is
        // still installed, since uninstall comes last.
        if (line) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkSessionDetach(line, &la);
        }
        dev.uninstall();
    }

    // A packet from the board's channel for facility fac.
    Bytes from_board(uint8_t fac, const std::vector<Bytes> &cmds)
    {
        // The line's own address becomes the destination and the board's channel the reply
        // address. Both carry the same facility, which is what the waits and the dispatcher select
        // on.
        m_tovk_addr d = line->src_addr;
        d.mm_bFacility = fac;
        m_tovk_addr r = kBoard;
        r.mm_bFacility = fac;
        return ScriptedDevice::packet(d, r, 0, cmds, 1);
    }

    // An EVENT command whose specifier tells the events apart. Tags are optional, and a command
    // without any still parses.
    static Bytes event(uint32_t specifier, const std::vector<Bytes> &tags = {})
    {
        return ScriptedDevice::command(TOVK_VERB_EVENT, specifier, tags);
    }

    // A DATA command byte by byte: length 7 (the bytes after the length field), verb 3, bit count
    // 12, stream 1, then two data bytes. Twelve bits need two bytes, the low half of the second
    // being padding.
    static Bytes data_cmd() { return {0x07, 0x00, 0x03, 0x0C, 0x00, 0x01, 0x00, 0xAB, 0xC0}; }

    // A packet from the line to its board channel.
    Bytes to_board()
    {
        // Mirror image of from_board: the board's channel is the destination and the line's
        // address the reply address.
        m_tovk_addr d = kBoard;
        d.mm_bFacility = kFac;
        return ScriptedDevice::packet(d, line->src_addr, 0, {event(124)}, 1);
    }

    Bytes simple_packet()
    {
        // Written out by hand: length 2, the EVENT verb 0x08 and specifier 0x7C, which is 124. It
        // is traffic that no test waits for.
        unsigned char cmd[] = {0x02, 0x00, 0x08, 0x7C};
        Bytes p = from_board(kFac, {Bytes(cmd, cmd + 4)});
        return p;
    }
};

// ---------------------------------------------------------------------------
// Configured time-outs.
// ---------------------------------------------------------------------------

struct MaxTimeoutCase {
    // The configured value as a user would enter it, which may be in seconds or in milliseconds,
    // next to the wait in milliseconds that it has to produce.
    uint32_t max_timeout;
    uint32_t waited_ms;
};

// Found by GoogleTest through argument-dependent lookup. Without it a failing case would be shown
// as a dump of the struct's bytes.
void PrintTo(const MaxTimeoutCase &c, std::ostream *os) { *os << "max_timeout " << c.max_timeout; }

class PktConfiguredTimeout : public PktLineTest,
                          public ::testing::WithParamInterface<MaxTimeoutCase> {};

// A receive without a limit of its own ends after max_timeout, and as a hangup (status 4, code
// 505) rather than as the ordinary time-out of status 6. The line state drops to 0 with it.
TEST_P(PktConfiguredTimeout, ReceiveExpiresAsHangup505)
{
    line->user_config.max_timeout = GetParam().max_timeout;
    std::vector<uint32_t> timeouts;
    // Records the time-out of each receive request. One entry equal to the full wait shows that
    // the limit was handed to the driver in one piece, not polled in slices.
    dev.set_receive_hook([&](uint32_t, uint32_t t) { timeouts.push_back(t); });
    const uint32_t start = dev.now_ms();
    args_packet a = fresh();
    a.timeout = kMinusOne;
    EXPECT_EQ(TovkIntReceivePkt(line, &a), 2);
    EXPECT_EQ(a.res.status, 4u);
    EXPECT_EQ(a.res.code, 505u);
    EXPECT_EQ(line->line_state, 0);
    ASSERT_EQ(timeouts.size(), 1u);
    EXPECT_EQ(timeouts[0], GetParam().waited_ms);
    EXPECT_EQ(dev.now_ms() - start, GetParam().waited_ms);
}

// The same limit seen through the command wait. A hangup makes it return -1, where an ordinary
// time-out returns 0.
TEST_P(PktConfiguredTimeout, WaitExpiresAsHangup505)
{
    line->user_config.max_timeout = GetParam().max_timeout;
    const uint32_t start = dev.now_ms();
    args_packet a = fresh();
    a.facility = kFac;
    a.verb = TOVK_VERB_EVENT;
    a.specifier = 3;
    a.timeout = kMinusOne;
    EXPECT_EQ(TovkIntWaitCmd(line, &a), -1);
    EXPECT_EQ(a.res.status, 4u);
    EXPECT_EQ(a.res.code, 505u);
    EXPECT_EQ(dev.now_ms() - start, GetParam().waited_ms);
}

TEST_P(PktConfiguredTimeout, SendWithoutBufferExpiresAsHangup505)
{
    line->user_config.max_timeout = GetParam().max_timeout;
    // The driver reports that it has no buffer and took 0 bytes. The send then waits for room, and
    // that wait is under the configured limit too.
    dev.push_send_result(SendResult{GDI_STS_RESOURCES, 0u, std::nullopt, false});
    Bytes p = to_board();
    args_packet a = fresh();
    a.pkt_buf = p.data();
    a.pkt_len = static_cast<uint32_t>(p.size());
    a.timeout = kMinusOne;
    EXPECT_EQ(TovkIntSendPkt(line, &a), 2);
    EXPECT_EQ(a.res.status, 4u);
    EXPECT_EQ(a.res.code, 505u);
}

// Both units of max_timeout: 30 is taken as seconds and gives 30000 ms, while 2000 is taken as
// milliseconds and stays 2000.
INSTANTIATE_TEST_SUITE_P(Seconds_and_ms, PktConfiguredTimeout,
                         ::testing::Values(MaxTimeoutCase{30, 30000}, MaxTimeoutCase{2000, 2000}));

TEST_F(PktLineTest, NoConfiguredTimeoutWaitsWithoutLimit)
{
    line->user_config.max_timeout = 0;
    std::vector<uint32_t> timeouts;
    dev.set_receive_hook([&](uint32_t, uint32_t t) { timeouts.push_back(t); });
    args_packet a = fresh();
    a.timeout = kMinusOne;
    EXPECT_EQ(TovkIntReceivePkt(line, &a), 2);
    ASSERT_EQ(timeouts.size(), 1u);
    // With max_timeout 0 there is nothing to substitute, so the unlimited value reaches the driver
    // as it is.
    EXPECT_EQ(timeouts[0], kMinusOne);
    EXPECT_EQ(a.res.status, 6u);  // an ordinary time-out, not a hangup
}

// A time-out given by the caller is used instead of the configured 30 seconds. When it runs out
// the call has simply received nothing: status 6, code 0, and the line is not marked as
// disconnected.
TEST_F(PktLineTest, OrdinaryTimeoutIsStatus6)
{
    line->user_config.max_timeout = 30;
    args_packet a = fresh();
    a.timeout = 250;
    EXPECT_EQ(TovkIntReceivePkt(line, &a), 2);
    EXPECT_EQ(a.res.status, 6u);
    EXPECT_EQ(a.res.code, 0u);
    EXPECT_EQ(line->Disconnect, 0);
}

// ---------------------------------------------------------------------------
// Sending.
// ---------------------------------------------------------------------------

TEST_F(PktLineTest, Mode1WithAPacketWaitingIsHeldAndSendsNothing)
{
    // Mode 1 gives way to incoming traffic: with a packet already queued the send is held, nothing
    // goes out, and the packet stays queued for the caller to receive.
    dev.push_receive(simple_packet());
    Bytes p = to_board();
    args_packet a = fresh();
    a.pkt_buf = p.data();
    a.pkt_len = static_cast<uint32_t>(p.size());
    a.incoming_flag = 1;
    a.timeout = 1000;
    EXPECT_EQ(TovkIntSendPkt(line, &a), TOVK_SEND_HELD);
    EXPECT_EQ(dev.sent_count(), 0u);
    EXPECT_EQ(dev.pending(session), 1u);
}

TEST_F(PktLineTest, Mode3ReturnsAfterDispatchingTheIncomingPacket)
{
    // Mode 3 handles the incoming packet and then returns without sending, so the caller must send
    // again if it still wants the packet out. The queue is empty afterwards because the packet was
    // consumed, unlike in mode 1.
    dev.push_receive(simple_packet());
    Bytes p = to_board();
    args_packet a = fresh();
    a.pkt_buf = p.data();
    a.pkt_len = static_cast<uint32_t>(p.size());
    a.incoming_flag = 3;
    a.timeout = 1000;
    EXPECT_EQ(TovkIntSendPktProcess(line, &a), TOVK_SEND_DISPATCHED);
    EXPECT_EQ(dev.pending(session), 0u);
    EXPECT_EQ(dev.sent_count(), 0u);
    EXPECT_EQ(a.incoming_flag, 3u);  // the block's mode is restored
}

TEST_F(PktLineTest, Mode2DispatchesThenSends)
{
    // Mode 2 also consumes the waiting packet but then carries on with the send. The result is a
    // set of bits, so callers have to test for the sent bit rather than compare with
    // TOVK_SEND_SENT.
    dev.push_receive(simple_packet());
    Bytes p = to_board();
    args_packet a = fresh();
    a.pkt_buf = p.data();
    a.pkt_len = static_cast<uint32_t>(p.size());
    a.incoming_flag = 2;
    a.timeout = 1000;
    EXPECT_EQ(TovkIntSendPktProcess(line, &a), TOVK_SEND_SENT | TOVK_SEND_DISPATCHED);
    EXPECT_EQ(dev.pending(session), 0u);
    auto sent = dev.pop_sent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->bytes, p);
    // The request asks the driver to give up when traffic comes in, which is how the library gets
    // the chance to dispatch it.
    EXPECT_EQ(sent->flags & TOVK_MSG_FLAG_GIVE_UP, TOVK_MSG_FLAG_GIVE_UP);
}

TEST_F(PktLineTest, SendInterruptedAfterTheDriverTookThePacketCountsAsSent)
{
    Bytes p = to_board();
    // An interrupted status together with a full byte count: the driver already owns the packet.
    // Treating this as a failure would make a caller send it twice.
    dev.push_send_result(SendResult{GDI_STS_INTR, static_cast<uint32_t>(p.size()), std::nullopt, true});
    args_packet a = fresh();
    a.pkt_buf = p.data();
    a.pkt_len = static_cast<uint32_t>(p.size());
    EXPECT_EQ(TovkIntSendPkt(line, &a), TOVK_SEND_SENT);
    // hdr_len returns the number of bytes the driver took.
    EXPECT_EQ(a.hdr_len, p.size());
}

// Bulk data has no packet header in its buffer, so the addresses, the bit count (8 * 2000 = 16000)
// and the stream number in var_value travel in fields of the block. The buffer goes out at its own
// size.
TEST_F(PktLineTest, BulkSendCarriesItsAddressesAndStreamInTheRecord)
{
    unsigned char data[2000];
    std::memset(data, 0x3C, sizeof(data));
    args_packet a = fresh();
    a.pkt_buf = data;
    a.pkt_len = sizeof(data);  // bulk data is not limited to one packet
    a.bulk = 1;
    a.dest = kBoard;
    a.reply = line->src_addr;
    a.data_bits = 8 * sizeof(data);
    a.var_value = 2;
    EXPECT_EQ(TovkIntSendPkt(line, &a), TOVK_SEND_SENT);
    auto sent = dev.pop_sent();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->flags, static_cast<uint32_t>(TOVK_MSG_FLAG_BULK));
    EXPECT_EQ(sent->bytes.size(), sizeof(data));
}

TEST_F(PktLineTest, OrdinaryPacketAboveTheDriversLimitIsRefused)
{
    // One byte above the 1024 that an ordinary packet may have. It is refused with code 18 before
    // anything is sent.
    std::vector<unsigned char> p(1025, 0);
    args_packet a = fresh();
    a.pkt_buf = p.data();
    a.pkt_len = 1025;
    EXPECT_EQ(TovkIntSendPkt(line, &a), TOVK_SEND_FAILED);
    EXPECT_EQ(a.res.code, 18u);
    EXPECT_EQ(dev.sent_count(), 0u);
}

TEST_F(PktLineTest, PacketOfAHeaderAloneIsRefusedBeforeTheDriver)
{
    // A packet holds one or more commands; the driver refuses a bare header,
    // so the library says so itself instead of reporting a send error.
    args_packet f = fresh();
    unsigned char hdr[TOVK_PKT_HDR_LEN];
    f.pkt_buf = hdr;
    f.dest = kBoard;
    f.reply = line->src_addr;
    // Fills hdr, which is uninitialised until here, with a valid header, so the refusal below can
    // only be due to the absence of commands.
    ASSERT_EQ(TovkIntFormPktHeader(&f), TOVK_PKT_HDR_LEN);
    args_packet a = fresh();
    a.pkt_buf = hdr;
    a.pkt_len = sizeof(hdr);
    EXPECT_EQ(TovkIntSendPkt(line, &a), TOVK_SEND_FAILED);
    EXPECT_EQ(a.res.status, 2u);
    EXPECT_EQ(a.res.code, 20u);
    // Counts requests rather than sent packets, so an attempt that the driver turned down would
    // show up as well.
    EXPECT_EQ(dev.request_count(TOVK_MSG_SEND), 0u);

    RES r{};
    // The lower-level send applies the same rule to an empty command list and reports the same
    // code.
    EXPECT_EQ(_tovk_host_ctrl_send(line, nullptr, 0, 100, &r), TOVK_SEND_FAILED);
    EXPECT_EQ(r.code, 20u);
    EXPECT_EQ(dev.request_count(TOVK_MSG_SEND), 0u);
}

TEST_F(PktLineTest, InvalidAddressMarksTheModuleGone)
{
    // The driver rejects the address itself. Besides failing the send with code 19, the library
    // records the condition in Reset_status, where it outlasts the call.
    dev.push_send_result(SendResult{GDI_STS_ADDRESS_INVALID, std::nullopt, std::nullopt, false});
    Bytes p = to_board();
    args_packet a = fresh();
    a.pkt_buf = p.data();
    a.pkt_len = static_cast<uint32_t>(p.size());
    EXPECT_EQ(TovkIntSendPkt(line, &a), TOVK_SEND_FAILED);
    EXPECT_EQ(a.res.status, 2u);
    EXPECT_EQ(a.res.code, 19u);
    EXPECT_NE(line->Reset_status & TOVK_RS_MODULE_GONE, 0u);
}

TEST_F(PktLineTest, SetSingleVarSendsTheWorkedSetToTheLinesChannel)
{
    args_packet a = fresh();
    a.facility = kFac;
    a.tag_id = 5;
    a.tag_type = 0x02;
    a.var_value = 1000;
    EXPECT_EQ(TovkIntSetSingleVar(line, &a), TOVK_SEND_SENT);
    // The command is built in storage that ends with the call, so the block must not keep a
    // pointer to it. The unary plus yields a plain value, so the macro's reference does not bind
    // to the field itself.
    EXPECT_EQ(+a.cmd_ptr, nullptr);
    auto sent = dev.pop_sent();
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->bytes.size(), 21u);
    // Length 8, verb 4 (SET), then one tag: 6 bytes follow its length byte, id 5, type 2 and the
    // value 1000 (0x3E8) low byte first. With the 11-byte header that makes the 21 bytes checked
    // above.
    const Bytes cmd = {0x08, 0x00, 0x04, 0x06, 0x05, 0x02, 0xE8, 0x03, 0x00, 0x00};
    EXPECT_EQ(Bytes(sent->bytes.begin() + 11, sent->bytes.end()), cmd);
    EXPECT_EQ(sent->bytes[3], kFac);  // facility
    EXPECT_EQ(sent->bytes[4], kBoard.mm_bChannel);
    EXPECT_EQ(sent->bytes[5], kBoard.mm_bModule);
    // The reply address is the line's own, at bytes 7 to 10 of the header, so that an answer finds
    // its way back to this line.
    EXPECT_EQ(std::memcmp(&sent->bytes[7], &line->src_addr, 4), 0);
}

TEST_F(PktLineTest, SetVarsWithAnEmptyListIsABadParameter)
{
    args_packet a = fresh();
    a.facility = kFac;
    // The list of tags ends at an id of 0, so a 0 in first place means no tags at all. That is
    // reported as code 5 instead of sending an empty SET.
    EXPECT_EQ(TovkIntSetVars(line, &a, 0), TOVK_SEND_FAILED);
    EXPECT_EQ(a.res.code, 5u);
    EXPECT_EQ(dev.sent_count(), 0u);
}

// A list with tags is sent as one SET on the line's channel (an emptiness
// check that read the tag count after it was restored refused every list).
TEST_F(PktLineTest, SetVarsWithTagsSendsOneSet)
{
    unsigned char first[3] = {0x01, 0x02, 0x03};
    unsigned char second[2] = {0xA0, 0xB0};
    args_packet a = fresh();
    a.facility = kFac;
    // Each tag takes four arguments, here id, 0, length and data pointer, and a last 0 ends the
    // list. Leaving it out would make the call read arguments that were not passed.
    EXPECT_EQ(TovkIntSetVars(line, &a, 5, 0, 3, first, 9, 0, 2, second, 0), TOVK_SEND_SENT);
    EXPECT_EQ(+a.cmd_ptr, nullptr);
    auto sent = dev.pop_sent();
    ASSERT_TRUE(sent);
    ASSERT_GT(sent->bytes.size(), 14u);
    EXPECT_EQ(sent->bytes[3], kFac);
    // The verb sits at byte 13, after the 11-byte header and the two-byte command length.
    EXPECT_EQ(sent->bytes[13], TOVK_VERB_SET);
    // The data of the second tag closes the packet, so the tags keep the order in which they were
    // passed.
    const Bytes tail(sent->bytes.end() - 2, sent->bytes.end());
    EXPECT_EQ(tail, (Bytes{0xA0, 0xB0}));
    EXPECT_NE(std::search(sent->bytes.begin(), sent->bytes.end(), first, first + 3), sent->bytes.end());
    EXPECT_EQ(dev.sent_count(), 0u);
}

TEST_F(PktLineTest, SetVarsThatOverflowTheOwnBufferFailsWithoutWritingPastIt)
{
    // Either tag of 600 bytes would fit alone, but both need more than 1200. The overflow
    // therefore appears while the second is added, and nothing of the half-built command may be
    // sent.
    std::vector<unsigned char> big(600, 0x11);
    args_packet a = fresh();
    a.facility = kFac;
    EXPECT_EQ(TovkIntSetVars(line, &a, 1, 0, 600, big.data(), 2, 0, 600, big.data(), 0),
              TOVK_SEND_FAILED);
    EXPECT_EQ(a.res.status, 2u);
    EXPECT_EQ(a.res.code, 20u);
    EXPECT_EQ(dev.sent_count(), 0u);
}

// A command length, counting its own two length bytes, and the result expected from the send.
struct CmdSizeCase {
    uint32_t cmd_len;
    int result;
};

void PrintTo(const CmdSizeCase &c, std::ostream *os) { *os << c.cmd_len << " bytes"; }

class PktSendCmdSize : public PktLineTest, public ::testing::WithParamInterface<CmdSizeCase> {};

TEST_P(PktSendCmdSize, PacketMustFitTheDriversLimit)
{
    std::vector<unsigned char> cmd(GetParam().cmd_len, 0);
    // The length field is low byte first and does not count itself. For 1013 bytes it holds 1011,
    // which is 0x03F3, stored as F3 03.
    cmd[0] = static_cast<unsigned char>(cmd.size() - 2);
    cmd[1] = static_cast<unsigned char>((cmd.size() - 2) >> 8);
    cmd[2] = TOVK_VERB_SET;
    args_packet a = fresh();
    a.cmd_ptr = cmd.data();
    a.cmd_len = GetParam().cmd_len;
    a.facility = kFac;
    EXPECT_EQ(TovkIntSendCmd(line, &a), GetParam().result);
    if (GetParam().result == TOVK_SEND_SENT) {
        auto sent = dev.pop_sent();
        ASSERT_TRUE(sent);
        EXPECT_EQ(sent->bytes.size(), 11 + GetParam().cmd_len);
    } else {
        EXPECT_EQ(a.res.code, 18u);
        EXPECT_EQ(dev.sent_count(), 0u);
    }
    EXPECT_EQ(+a.pkt_buf, nullptr);  // no pointer into the call's own stack
}

// The header adds 11 bytes: 1013 + 11 = 1024 just fits and 1014 gives 1025, one too many. In the
// last case the command is over the limit even without a header.
INSTANTIATE_TEST_SUITE_P(Limits, PktSendCmdSize,
                         ::testing::Values(CmdSizeCase{1013, TOVK_SEND_SENT},
                                           CmdSizeCase{1014, TOVK_SEND_FAILED},
                                           CmdSizeCase{1025, TOVK_SEND_FAILED}));

// ---------------------------------------------------------------------------
// Receiving.
// ---------------------------------------------------------------------------

TEST_F(PktLineTest, ReceiveDuringSpeechCallbackTimesOutWithoutTheDriver)
{
    // During a speech callback a receive must not enter the driver. It reports a time-out at once
    // although a packet is queued, and the second receive, with the flag cleared, shows that the
    // packet was not lost.
    dev.push_receive(simple_packet());
    line->in_speech_callback = 1;
    const size_t before = dev.request_count(TOVK_MSG_RECEIVE);
    args_packet a = fresh();
    a.timeout = 5000;
    EXPECT_EQ(TovkIntReceivePkt(line, &a), 2);
    EXPECT_EQ(a.res.status, 6u);
    EXPECT_EQ(dev.request_count(TOVK_MSG_RECEIVE), before);
    line->in_speech_callback = 0;
    a = fresh();
    EXPECT_EQ(TovkIntReceivePkt(line, &a), 1);
}

TEST_F(PktLineTest, DataPutBackSurvivesReuseOfTheCallersBuffer)
{
    // A DATA packet is not consumed by the processing call: it is put back for a later receive,
    // and the call itself ends as a time-out. The line must hold its own copy, as the caller may
    // overwrite the buffer straight away.
    const Bytes pkt = from_board(2, {data_cmd()});
    dev.push_receive(pkt);
    unsigned char buf[200];
    args_packet a = fresh();
    a.pkt_buf = buf;
    a.pkt_len = sizeof(buf);
    EXPECT_EQ(TovkIntRcvProcessPkt(line, &a), 2);
    EXPECT_EQ(a.res.status, 6u);
    std::memset(buf, 0xEE, sizeof(buf));  // the caller reuses its buffer

    const size_t before = dev.request_count(TOVK_MSG_RECEIVE);
    args_packet b = fresh();
    EXPECT_EQ(TovkIntReceivePkt(line, &b), 1);
    // This block offers no buffer, so pkt_buf is set by the library. The bytes must match the
    // original packet, and the request count shows that they did not come from the driver.
    EXPECT_EQ(Bytes(+b.pkt_buf, +b.pkt_buf + b.pkt_len), pkt);
    EXPECT_EQ(dev.request_count(TOVK_MSG_RECEIVE), before);
}

TEST_F(PktLineTest, BulkReceiveOfAPutBackDataPacketSkipsItsHead)
{
    // The packet has 20 bytes. Its head is 11 of header, 2 of length, 1 verb, 2 of bit count and 2
    // of stream, 18 in all, so a bulk receive hands out just the last two and returns bit count
    // and stream in the block.
    dev.push_receive(from_board(2, {data_cmd()}));
    args_packet a = fresh();
    EXPECT_EQ(TovkIntRcvProcessPkt(line, &a), 2);
    args_packet b = fresh();
    b.bulk = 1;
    EXPECT_EQ(TovkIntReceivePkt(line, &b), 1);
    EXPECT_EQ(b.bulk, 1u);
    EXPECT_EQ(b.data_bits, 12u);
    EXPECT_EQ(b.var_value, 1u);
    EXPECT_EQ(Bytes(+b.pkt_buf, +b.pkt_buf + b.pkt_len), (Bytes{0xAB, 0xC0}));
}

TEST_F(PktLineTest, BulkPutBackShorterThanTheHeadIsHandedOutWhole)
{
    // 14 bytes whose byte 13 is 3: too short for a bit count and a stream.
    // Held on the heap at its exact size, so a read past it is caught.
    std::vector<unsigned char> held = {0x0C, 0x00, 0x04, 0x02, 0x03, 0x02, 0x00,
                                       0x00, 0x01, 0x7D, 0x00, 0x01, 0x00, 0x03};
    // Places the put-back packet directly. The line gets a bare pointer, so held has to outlive
    // the receive below.
    line->Saved_data_buf = held.data();
    line->Saved_data_size = static_cast<uint32_t>(held.size());
    args_packet b = fresh();
    b.bulk = 1;
    EXPECT_EQ(TovkIntReceivePkt(line, &b), 1);
    // The cleared bulk flag tells the caller that these 14 bytes are a whole packet with its
    // header, not data from which an 18-byte head was removed.
    EXPECT_EQ(b.bulk, 0u);
    EXPECT_EQ(b.pkt_len, 14u);
    EXPECT_EQ(b.data_bits, 0u);
}

TEST_F(PktLineTest, RcvCmdsWithTimeout0AfterTheLastCommandReceivesNothing)
{
    dev.push_receive(from_board(kFac, {event(3), event(4)}));
    args_packet a = fresh();
    a.timeout = 1000;
    a.raw_cmds = 1;
    // The same block is passed each time, because the calls step through the two commands of one
    // packet.
    ASSERT_EQ(TovkIntRcvCmds(line, &a), 1);
    ASSERT_EQ(TovkIntRcvCmds(line, &a), 1);
    dev.push_receive(simple_packet());
    const size_t before = dev.request_count(TOVK_MSG_RECEIVE);
    a.timeout = 0;
    // Both commands are used up, so going on would take a new packet. With time-out 0 the call
    // reports a time-out without asking the driver and leaves the queued packet alone.
    EXPECT_EQ(TovkIntRcvCmds(line, &a), 2);
    EXPECT_EQ(a.res.status, 6u);
    EXPECT_EQ(dev.request_count(TOVK_MSG_RECEIVE), before);
    EXPECT_EQ(dev.pending(session), 1u);
}

TEST_F(PktLineTest, OverrunIsHangup501)
{
    // The request itself succeeds but its status says that incoming packets were lost. The stream
    // of commands can no longer be relied on, so the receive ends as a hangup and the overrun is
    // noted on the line.
    dev.fail_next_status(TOVK_MSG_RECEIVE, GDI_STS_OVERFLOW);
    args_packet a = fresh();
    a.timeout = 100;
    EXPECT_EQ(TovkIntReceivePkt(line, &a), 2);
    EXPECT_EQ(a.res.status, 4u);
    EXPECT_EQ(a.res.code, 501u);
    EXPECT_EQ(line->intr_overrun, 1u);
}

TEST_F(PktLineTest, FailedRequestIsAnIoctlError)
{
    // Here the request fails as a system call, unlike the status in the overrun case. The errno is
    // kept in last_errno, since the block has just the general code 11.
    dev.fail_next(TOVK_MSG_RECEIVE, EIO);
    args_packet a = fresh();
    EXPECT_EQ(TovkIntReceivePkt(line, &a), 2);
    EXPECT_EQ(a.res.code, 11u);
    EXPECT_EQ(line->last_errno, EIO);
    EXPECT_NE(line->Reset_status & TOVK_RS_IOCTL_FAILED, 0u);
}

// ---------------------------------------------------------------------------
// Waiting for a command.
// ---------------------------------------------------------------------------

TEST_F(PktLineTest, WaitFindsTheCommandAndKeepsItCurrent)
{
    // The wait has to pass over EVENT 4 and stop at EVENT 3. The found command stays current in
    // the block, so its tag can be read without receiving again.
    dev.push_receive(from_board(kFac, {event(4), event(3, {ScriptedDevice::tag_u16(7, 0x1234)})}));
    args_packet a = fresh();
    a.facility = kFac;
    a.verb = TOVK_VERB_EVENT;
    a.specifier = 3;
    a.timeout = 1000;
    ASSERT_EQ(TovkIntWaitCmd(line, &a), 1);
    ASSERT_EQ(TovkIntGetTaggedValues(&a), 1);
    EXPECT_EQ(a.tag_id, 7u);
    EXPECT_EQ(TovkIntParseTaggedValueInt(&a), 0x1234u);
}

TEST_F(PktLineTest, WaitOutlastedByUnrelatedTrafficTimesOut)
{
    // Every receive finds a fresh unrelated packet 300 ms later.
    dev.set_receive_hook([&](uint32_t s, uint32_t) {
        dev.advance_ms(300);
        dev.push_receive_to(s, from_board(kFac, {event(4), event(5)}));
    });
    args_packet a = fresh();
    a.facility = kFac;
    a.verb = TOVK_VERB_EVENT;
    a.specifier = 3;
    a.timeout = 1000;
    EXPECT_EQ(TovkIntWaitCmd(line, &a), 0);
    EXPECT_EQ(a.res.status, 6u);
    EXPECT_EQ(a.res.code, 0u);
}

TEST_F(PktLineTest, LoopCurrentLostEndsAChannelStateWait)
{
    // EVENT 16 of facility 18 is not the awaited specifier 1, but it means that the call is gone.
    // The wait ends at once as a hangup with code 3 instead of running into its time-out.
    dev.push_receive(from_board(18, {event(16)}));
    args_packet a = fresh();
    a.facility = 18;
    a.verb = TOVK_VERB_EVENT;
    a.specifier = 1;
    a.timeout = 1000;
    EXPECT_EQ(TovkIntWaitCmd(line, &a), -1);
    EXPECT_EQ(a.res.status, 4u);
    EXPECT_EQ(a.res.code, 3u);
    EXPECT_EQ(line->Disconnect, 3);
}

TEST_F(PktLineTest, FlushAfterTheFoundCommandReportsAMalformedFollower)
{
    // The awaited EVENT 3, then a command whose START lacks its specifier.
    const Bytes bad = {0x01, 0x00, 0x01};
    // With no_flush 0 the rest of the packet is processed before the wait returns, so the
    // malformed follower turns the result into -1. With no_flush 1 the wait stops at the found
    // command and the follower goes unnoticed.
    for (uint32_t no_flush : {0u, 1u}) {
        dev.push_receive(from_board(kFac, {event(3), bad}));
        args_packet a = fresh();
        a.facility = kFac;
        a.verb = TOVK_VERB_EVENT;
        a.specifier = 3;
        a.timeout = 1000;
        a.no_flush = no_flush;
        if (no_flush) {
            EXPECT_EQ(TovkIntWaitCmd(line, &a), 1);
        } else {
            EXPECT_EQ(TovkIntWaitCmd(line, &a), -1);
            EXPECT_EQ(a.res.code, 21u);
            EXPECT_EQ(a.verb, TOVK_VERB_EVENT);  // the found command stays current
            EXPECT_EQ(a.specifier, 3u);
        }
    }
}

struct MalformedPkt {
    const char *name;
    Bytes command;
};

void PrintTo(const MalformedPkt &c, std::ostream *os) { *os << c.name; }

class PktMalformedFromBoard : public PktLineTest, public ::testing::WithParamInterface<MalformedPkt> {};

TEST_P(PktMalformedFromBoard, IsAPacketParseError)
{
    // The same packet is sent through both entry points. Both report code 21, but processing
    // returns 2 and the wait returns -1.
    dev.push_receive(from_board(kFac, {GetParam().command}));
    args_packet a = fresh();
    a.timeout = 100;
    EXPECT_EQ(TovkIntRcvProcessPkt(line, &a), 2);
    EXPECT_EQ(a.res.status, 2u);
    EXPECT_EQ(a.res.code, 21u);

    dev.push_receive(from_board(kFac, {GetParam().command}));
    args_packet w = fresh();
    w.facility = kFac;
    w.verb = TOVK_VERB_EVENT;
    w.specifier = 3;
    w.timeout = 100;
    EXPECT_EQ(TovkIntWaitCmd(line, &w), -1);
    EXPECT_EQ(w.res.code, 21u);
}

// In order: a length of 48 with two bytes behind it, an EVENT whose length covers the verb alone,
// one byte where the length field needs two, and a DATA command that ends after its bit count. The
// names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PktMalformedFromBoard,
    ::testing::Values(MalformedPkt{"command_past_packet", {0x30, 0x00, 0x08, 0x03}},
                      MalformedPkt{"event_without_specifier", {0x01, 0x00, 0x08}},
                      MalformedPkt{"truncated_length_field", {0x05}},
                      MalformedPkt{"data_without_stream", {0x03, 0x00, 0x03, 0x01, 0x00}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PktLineTest, PacketTooShortForAHeaderIsAParseError)
{
    // Ten bytes, one less than a header. The length field is 8 and agrees with the size, so the
    // header check alone can reject it.
    dev.push_receive(Bytes{0x08, 0x00, 0x04, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
    args_packet a = fresh();
    EXPECT_EQ(TovkIntRcvProcessPkt(line, &a), 2);
    EXPECT_EQ(a.res.code, 21u);
}

// ---------------------------------------------------------------------------
// Reading a variable.
// ---------------------------------------------------------------------------

TEST_F(PktLineTest, GetVarReadsTheAnsweredTag)
{
    // Answers from within the send, so the reply is queued only once the GET has gone out. Tag 4
    // comes first to show that the tag is chosen by its id and not by its position.
    dev.set_send_hook([&](const pyrn::testing::SentPacket &) {
        dev.push_receive_to(session, from_board(kFac, {event(124, {ScriptedDevice::tag_u8(4, 1),
                                                                 ScriptedDevice::tag_u32(5, 777)})}));
    });
    args_packet a = fresh();
    a.facility = kFac;
    a.tag_id = 5;
    TovkIntGetVar(line, &a);
    EXPECT_EQ(a.res.status, 0u);
    EXPECT_EQ(a.var_value, 777u);
    EXPECT_EQ(a.tag_data_len, 4u);
    ASSERT_NE(+a.tag_data_ptr, nullptr);
    // 777 is 0x0309 and stored low byte first, so the raw data starts with 0x09.
    EXPECT_EQ(+a.tag_data_ptr[0], 777 & 0xFF);
    auto sent = dev.pop_sent();
    ASSERT_TRUE(sent);
    // Length 3, verb 6, then 1 and the tag id 5. A GET carries no value.
    EXPECT_EQ(Bytes(sent->bytes.begin() + 11, sent->bytes.end()),
              (Bytes{0x03, 0x00, 0x06, 0x01, 0x05}));
}

TEST_F(PktLineTest, GetVarWithoutTheTagInTheAnswerTimesOutAfterOneSecond)
{
    dev.set_send_hook([&](const pyrn::testing::SentPacket &) {
        // An answer does arrive, but without tag 5, so it must not end the wait.
        dev.push_receive_to(session, from_board(kFac, {event(124, {ScriptedDevice::tag_u8(4, 1)})}));
    });
    const uint32_t start = dev.now_ms();
    args_packet a = fresh();
    a.facility = kFac;
    a.tag_id = 5;
    TovkIntGetVar(line, &a);
    EXPECT_EQ(a.res.status, 6u);
    // The block's own time-out is 0 here, so the second comes from the call itself.
    EXPECT_EQ(dev.now_ms() - start, 1000u);
    EXPECT_EQ(dev.sent_count(), 1u);  // the GET is sent once
}

// ---------------------------------------------------------------------------
// Allocation: the receive path works in the line's and the caller's buffers.
// ---------------------------------------------------------------------------

TEST_F(PktLineTest, ReceivePathAllocatesNothingAfterAttach)
{
    // The counter is read after the attach, which may allocate. From here on a matched wait, a
    // DATA put-back and its pick-up must leave it unchanged.
    const uint64_t before = tovk_mem_alloc_calls();
    for (int i = 0; i < 3; ++i) {
        dev.push_receive(from_board(kFac, {event(4), event(3)}));
        args_packet a = fresh();
        a.facility = kFac;
        a.verb = TOVK_VERB_EVENT;
        a.specifier = 3;
        a.timeout = 100;
        EXPECT_EQ(TovkIntWaitCmd(line, &a), 1);
        dev.push_receive(from_board(2, {data_cmd()}));
        args_packet r = fresh();
        EXPECT_EQ(TovkIntRcvProcessPkt(line, &r), 2);
        args_packet b = fresh();
        // Picks up the packet put back just above, so the next round starts with nothing held on
        // the line.
        EXPECT_EQ(TovkIntReceivePkt(line, &b), 1);
    }
    EXPECT_EQ(tovk_mem_alloc_calls(), before);
}

}  // namespace
