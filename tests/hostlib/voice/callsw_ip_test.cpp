// IP call switching on a line attached to the scripted voice board: the
// T.38 and RTP endpoint blocks and options as the board reads them, the
// options' ranges, the IPv4 and IPv6 forms, the addresses the board's
// reply assigns, the connection listing, and the address texts.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_device.h"
#include "scripted_voice_board.h"
#include "scripted_voice_line.h"
#include "tovk_debug.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "tovk_telctrl.h"
#include "tovk_telctrl_vocab.h"

namespace {

using pyrn::testing::res_is;
using pyrn::testing::set_cap;
using pyrn::testing::addr;
using pyrn::testing::BoardCommand;
using pyrn::testing::BoardTag;
using pyrn::testing::Bytes;
using pyrn::testing::ScriptedDevice;
using VB = pyrn::testing::ScriptedVoiceBoard;
using Ids = std::vector<uint32_t>;


// Concatenates already encoded tags, in the given order, into one byte string that serves as the
// value of a list tag. No parts give an empty value.
Bytes join(const std::vector<Bytes> &parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs the library's own tag reader over the value of a list tag and collects what it yields. The
// loop ends at the first return other than 1, so a value the reader cannot go on with gives a
// shorter result; callers therefore compare the whole id list before they index into it.
std::vector<BoardTag> nested(const BoardTag &list)
{
    std::vector<BoardTag> out;
    // The reader wants a writable pointer, which the const list cannot give. The copy has to live
    // as long as the loop, because the packet record points into it.
    Bytes v = list.value;
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.verb = TOVK_VERB_REQUEST;
    a.tag_ptr = v.data();
    a.tags_left = uint32_t(v.size());
    while (TovkIntGetTaggedValues(&a) == 1) {
        BoardTag t;
        t.id = a.tag_id;
        t.type = a.tag_type;
        // The bytes are copied out, so the returned tags stay valid once v is gone.
        t.value.assign(a.tag_data_ptr, a.tag_data_ptr + a.tag_data_len);
        out.push_back(t);
    }
    return out;
}

// Keeps the order and any duplicates, so one comparison with an Ids list checks which tags are
// there, how often and in what sequence.
Ids ids_of(const std::vector<BoardTag> &tags)
{
    Ids ids;
    for (const BoardTag &t : tags)
        ids.push_back(t.id);
    return ids;
}

void set_v4(tovk_ip4_addr *a, uint16_t port, std::initializer_list<uint8_t> ip)
{
    a->sin_family = 2;
    a->sin_port = port;
    std::copy(ip.begin(), ip.end(), a->sin_addr);
}

// An IPv4 address tag as the board sends it: the address's number, little-endian.
Bytes ip4_tag(uint32_t id, std::initializer_list<uint8_t> ip)
{
    // {127, 0, 0, 1} becomes {1, 0, 0, 127}, the low byte first encoding of 0x7F000001.
    Bytes b(ip);
    std::reverse(b.begin(), b.end());
    return ScriptedDevice::tag(id, CALLSW_TYPE_U32, b);
}

// A T.38 request that the connect accepts as it stands; the tests change single fields of it.
// Three values are deliberately larger than what the board gets: the buffer 9000, the send
// datagram 2000 and keep_ip_port_open 7.
args_tel_ctrl_call_sw t38_args()
{
    args_tel_ctrl_call_sw a;
    // Zeroing also leaves the family of each Ng address record at 0, which keeps the request in
    // the IPv4 form. A family set in one of them switches the form and makes the IPv6 capability
    // necessary.
    std::memset(&a, 0, sizeof(a));
    // Mode 3 sends the local and the remote address. Mode 2 sends the local one alone, and bit
    // 0x80 turns the request into a disconnect.
    a.conn_mode = 3;
    a.src_port_unit = 2;
    a.dest_port_class = CALLSW_CLASS_UDPTL;
    tovk_udptl_opts &o = a.destOptions.UDPTLopts;
    set_v4(&o.localAddr, 4000, {127, 0, 0, 1});
    set_v4(&o.remoteAddr, 5000, {192, 168, 1, 9});
    o.t38_version = 0;
    o.t38_max_bit_rate = 13;
    o.t38_fax_rate_management = 9;
    o.t38_fax_max_buffer = 9000;
    o.t38_fax_max_datagram_recv = 400;
    o.t38_fax_max_datagram_send = 2000;
    o.t38_fax_udp_EC = 6;
    o.t38_UDPTL_redundancy_depth_control = 5;
    o.t38_UDPTL_redundancy_depth_image = 2;
    o.t38_type_of_service = 46;
    a.keep_ip_port_open = 7;
    return a;
}

// The RTP counterpart of t38_args. The four ports all differ, and so do the local and remote
// addresses, so a value sent under the wrong tag shows up in the comparisons.
args_tel_ctrl_call_sw rtp_args()
{
    args_tel_ctrl_call_sw a;
    std::memset(&a, 0, sizeof(a));
    a.conn_mode = 3;
    a.src_port_unit = 2;
    a.dest_port_class = CALLSW_CLASS_RTP;
    tovk_rtp_opts &o = a.destOptions.RTPopts;
    set_v4(&o.localRTPAddr, 6000, {127, 0, 0, 1});
    set_v4(&o.localRTCPAddr, 6001, {127, 0, 0, 1});
    set_v4(&o.remoteRTPAddr, 7000, {127, 0, 0, 2});
    set_v4(&o.remoteRTCPAddr, 7001, {127, 0, 0, 2});
    o.codec = 8;
    o.frame_duration = 20;
    o.silence_control = 236;
    o.playout_delay = 60;
    o.type_of_service = 10;
    return a;
}

// Brings the line up with plain call switching alone, so a test of the IPv6 request form has to
// add that capability itself.
class CallSwitchIp : public pyrn::testing::ScriptedVoiceLine {
protected:
    void SetUp() override { bring_up({CAP_CALL_SWITCHING}); }
    // Scripts the board's reply to a connect request and has to run before the connect. An empty
    // tag list still produces a reply, one without a result code, which the connect takes as
    // success.
    void answer_connect(std::vector<Bytes> tags)
    {
        board->on(TOVK_FAC_CALL_SW, TOVK_VERB_REQUEST, CALLSW_REQ_PCM_CONN,
                  {ScriptedDevice::command(TOVK_VERB_EVENT, CALLSW_EV_PCM_CONN_REPLY, tags)});
    }
    // Facility and verb are shared with the connection queries, so the specifier picks out the
    // connects. Tests that run several cases call board->take() in between, so that the count
    // covers the current case alone.
    std::vector<BoardCommand> connects() const
    {
        std::vector<BoardCommand> out;
        for (const BoardCommand &c : board->sent(TOVK_FAC_CALL_SW, TOVK_VERB_REQUEST))
            if (c.specifier == CALLSW_REQ_PCM_CONN)
                out.push_back(c);
        return out;
    }
    // Counts the SET commands that carry the media type tag with the IP value. The tag pointer is
    // tested before it is read, so a SET without that tag is passed over.
    size_t media_sets() const
    {
        size_t n = 0;
        for (const BoardCommand &c : board->sent(TOVK_FAC_CALL_SW, TOVK_VERB_SET))
            if (const BoardTag *t = c.find(CALLSW_TAG_MEDIA_TYPE); t != nullptr && t->as_int() == CALLSW_MEDIA_IP)
                ++n;
        return n;
    }
};

// ---- Connect -----------------------------------------------------------------

TEST_F(CallSwitchIp, T38ConnectSendsTheEndpointAndTheOptionsInOrder)
{
    answer_connect({ScriptedDevice::tag_u8(CALLSW_TAG_PCM_CONN_REPLY, 0)});
    args_tel_ctrl_call_sw a = t38_args();
    EXPECT_EQ(TovkIntCallSWConnectIP(line, &a), 0);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_OK, 0));
    EXPECT_EQ(media_sets(), 1u) << "the line's media is set to IP first";
    const auto c = connects();
    ASSERT_EQ(c.size(), 1u);
    // The first three tags are the mode, the source block and the destination block; the fifteen
    // after them are the T.38 options. The list comparison fixes their order as well as their
    // presence.
    EXPECT_EQ(c[0].tag_ids(),
              (Ids{3, 4, 9, 29, 24, 30, 31, 32, 33, 34, 35, 26, 25, 27, 28, 36, 56, 70}));
    // The source block holds class, unit, stream and slot. Class 0 comes from the zeroed record
    // and unit 2 from t38_args.
    const auto src = nested(c[0].tags[1]);
    EXPECT_EQ(ids_of(src), (Ids{16, 6, 7, 8}));
    EXPECT_EQ(src[0].as_int(), 0);
    EXPECT_EQ(src[1].as_int(), 2);
    // The destination block holds the class, then the local port and address, then the remote port
    // and address. Index 2 is therefore the local address and index 4 the remote one.
    const auto dst = nested(c[0].tags[2]);
    EXPECT_EQ(ids_of(dst), (Ids{16, 22, 18, 23, 19}));
    EXPECT_EQ(dst[0].as_int(), CALLSW_CLASS_UDPTL);
    EXPECT_EQ(dst[1].as_int(), 4000);
    EXPECT_EQ(dst[2].value, (Bytes{1, 0, 0, 127})) << "the address's number, as the board reads a u32";
    EXPECT_EQ(dst[2].type, uint32_t(CALLSW_TYPE_U32));
    EXPECT_EQ(dst[4].value, (Bytes{9, 1, 168, 192}));
    EXPECT_EQ(c[0].find(CALLSW_TAG_MAX_DATAGRAM)->as_int(), 1024) << "datagram sizes above 1023 go as 1024";
    // This tag carries the receive size, 400, which is below the cap and goes unchanged. The
    // maximum datagram tag above carries the send size, 2000, cut to 1024.
    EXPECT_EQ(c[0].find(CALLSW_TAG_PACKET_SIZE)->as_int(), 400);
    EXPECT_EQ(c[0].find(CALLSW_TAG_MAX_BUFFER)->as_int(), 8192) << "buffers above 8191 go as 8192";
    EXPECT_EQ(c[0].find(CALLSW_TAG_T38_TOS)->as_int(), 46);
    // The record holds 7; any value but 0 or 1 would not fit a boolean tag, and here it goes out
    // as 1.
    EXPECT_EQ(c[0].find(CALLSW_TAG_KEEP_IP_PORT_OPEN)->as_int(), 1);
    EXPECT_EQ(c[0].find(CALLSW_TAG_KEEP_IP_PORT_OPEN)->type, uint32_t(CALLSW_TYPE_BOOLEAN));
}

TEST_F(CallSwitchIp, RtpConnectSendsBothAddressPairsAndTheMediaOptions)
{
    // The reply carries no result tag, so the return of 0 below also shows that a missing result
    // counts as success.
    answer_connect({});
    args_tel_ctrl_call_sw a = rtp_args();
    EXPECT_EQ(TovkIntCallSWConnectIP(line, &a), 0);
    const auto c = connects();
    ASSERT_EQ(c.size(), 1u);
    // Mode, source and destination come first as for T.38, followed by eight media options.
    EXPECT_EQ(c[0].tag_ids(), (Ids{3, 4, 9, 48, 49, 53, 54, 51, 50, 55, 70}));
    const auto dst = nested(c[0].tags[2]);
    // After the class come four pairs of port and address: local RTP, local RTCP, remote RTP and
    // remote RTCP. Ports thus sit at the odd indexes 1, 3, 5 and 7, and index 6 is the remote RTP
    // address.
    EXPECT_EQ(ids_of(dst), (Ids{16, 42, 40, 46, 44, 43, 41, 47, 45}));
    EXPECT_EQ(dst[1].as_int(), 6000);
    EXPECT_EQ(dst[3].as_int(), 6001);
    EXPECT_EQ(dst[5].as_int(), 7000);
    EXPECT_EQ(dst[6].value, (Bytes{2, 0, 0, 127}));
    EXPECT_EQ(c[0].find(CALLSW_TAG_CODEC)->as_int(), 8);
    // The playout delay of 60 from rtp_args is what travels as the jitter depth, as a 32-bit
    // value.
    EXPECT_EQ(c[0].find(CALLSW_TAG_JITTER_DEPTH)->as_int(), 60);
    EXPECT_EQ(c[0].find(CALLSW_TAG_JITTER_DEPTH)->type, uint32_t(CALLSW_TYPE_U32));
    // rtp_args sets no reorder option, yet the tag is sent with the zero of the cleared record
    // rather than left out.
    EXPECT_EQ(c[0].find(CALLSW_TAG_REORDER_ENABLE)->as_int(), 0);
    EXPECT_EQ(c[0].find(CALLSW_TAG_SILENCE_CTRL)->as_int(), 236);
}

TEST_F(CallSwitchIp, ModeTwoLeavesTheRemoteOutAndADisconnectSendsNoOptions)
{
    struct Case {
        const char *what;
        args_tel_ctrl_call_sw args;
        uint32_t mode;
        Ids top, dest;
    };
    // The two parts of the mode act separately. 0x83 is 0x80 | 3: a disconnect, so no options, but
    // with both address pairs. 0x82 is 0x80 | 2: again no options, and the remote tags are missing
    // from the destination too.
    const Case cases[] = {
        {"T.38 receive only", t38_args(), 2, {3, 4, 9, 29, 24, 30, 31, 32, 33, 34, 35, 26, 25, 27, 28, 36, 56, 70},
         {16, 22, 18}},
        {"RTP receive only", rtp_args(), 2, {3, 4, 9, 48, 49, 53, 54, 51, 50, 55, 70}, {16, 42, 40, 46, 44}},
        {"RTP disconnect", rtp_args(), 0x83, {3, 4, 9}, {16, 42, 40, 46, 44, 43, 41, 47, 45}},
        {"T.38 receive-only disconnect", t38_args(), 0x82, {3, 4, 9}, {16, 22, 18}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the commands of the case before, so that exactly one connect is expected each time
        // round.
        board->take();
        answer_connect({});
        // The connect writes its result and the reply's addresses into the record, so each case
        // works on a copy.
        args_tel_ctrl_call_sw a = c.args;
        a.conn_mode = c.mode;
        EXPECT_EQ(TovkIntCallSWConnectIP(line, &a), 0);
        const auto sent = connects();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].tag_ids(), c.top);
        EXPECT_EQ(ids_of(nested(sent[0].tags[2])), c.dest);
    }
}

TEST_F(CallSwitchIp, OptionsOutOfRangeAreRefusedAfterTheMediaIsSet)
{
    struct Case {
        const char *what;
        args_tel_ctrl_call_sw args;
    };
    std::vector<Case> cases;
    // Builds a case from the accepted T.38 record with one option changed, so a refusal can come
    // from that option alone. The parameter is auto so that each lambda below can be passed
    // directly.
    auto t38 = [&](const char *what, auto change) {
        args_tel_ctrl_call_sw a = t38_args();
        change(a.destOptions.UDPTLopts);
        cases.push_back({what, a});
    };
    auto rtp = [&](const char *what, auto change) {
        args_tel_ctrl_call_sw a = rtp_args();
        change(a.destOptions.RTPopts);
        cases.push_back({what, a});
    };
    // The accepted record uses 13, so 14 is the first value past the upper end.
    t38("bit rate 14", [](tovk_udptl_opts &o) { o.t38_max_bit_rate = 14; });
    t38("rate management 7", [](tovk_udptl_opts &o) { o.t38_fax_rate_management = 7; });
    t38("buffer 63", [](tovk_udptl_opts &o) { o.t38_fax_max_buffer = 63; });
    // A buffer of 65536 is refused, while the 9000 of t38_args is accepted and merely sent as
    // 8192. The range check and the cap are two separate steps.
    t38("buffer 65536", [](tovk_udptl_opts &o) { o.t38_fax_max_buffer = 65536; });
    t38("receive datagram 65536", [](tovk_udptl_opts &o) { o.t38_fax_max_datagram_recv = 65536; });
    t38("send datagram 0", [](tovk_udptl_opts &o) { o.t38_fax_max_datagram_send = 0; });
    t38("error correction 5", [](tovk_udptl_opts &o) { o.t38_fax_udp_EC = 5; });
    t38("type of service 64", [](tovk_udptl_opts &o) { o.t38_type_of_service = 64; });
    // t38_args has error correction 6, which makes the depths count. Its image depth 2 and control
    // depth 5 pass, so 3 here and 6 below are one step too far.
    t38("image redundancy 3", [](tovk_udptl_opts &o) { o.t38_UDPTL_redundancy_depth_image = 3; });
    t38("control redundancy 6", [](tovk_udptl_opts &o) { o.t38_UDPTL_redundancy_depth_control = 6; });
    rtp("codec 2", [](tovk_rtp_opts &o) { o.codec = 2; });
    rtp("frame 25 ms", [](tovk_rtp_opts &o) { o.frame_duration = 25; });
    // rtp_args passes with 236; 235 lies just below it.
    rtp("silence control 235", [](tovk_rtp_opts &o) { o.silence_control = 235; });
    rtp("playout delay 501", [](tovk_rtp_opts &o) { o.playout_delay = 501; });
    rtp("type of service 64", [](tovk_rtp_opts &o) { o.type_of_service = 64; });
    {
        // Mode 3 lacks the 0x80 bit, and the class for all IP connections can only be used to end
        // them. The same class with mode 0x83 is accepted in EveryIpConnectionOfTheUnitEnded.
        args_tel_ctrl_call_sw a = t38_args();
        a.dest_port_class = CALLSW_CLASS_IP_ANY;
        cases.push_back({"every IP connection without the disconnect bit", a});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        board->take();
        args_tel_ctrl_call_sw a = c.args;
        EXPECT_EQ(TovkIntCallSWConnectIP(line, &a), -1);
        EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER));
        // The options are checked after the media has been set, so a refused call still leaves one
        // SET behind. Moving the check forward would change what the board sees.
        EXPECT_EQ(media_sets(), 1u) << "the media stays set to IP";
        EXPECT_TRUE(connects().empty());
    }
    // Redundancy depths count only with redundancy (error correction 6).
    board->take();
    answer_connect({});
    args_tel_ctrl_call_sw a = t38_args();
    // With error correction 7 in place of 6 the depths are not checked, so an image depth of 9
    // passes although 3 was refused above.
    a.destOptions.UDPTLopts.t38_fax_udp_EC = 7;
    a.destOptions.UDPTLopts.t38_UDPTL_redundancy_depth_image = 9;
    EXPECT_EQ(TovkIntCallSWConnectIP(line, &a), 0);
    EXPECT_EQ(connects().size(), 1u);
}

TEST_F(CallSwitchIp, EveryIpConnectionOfTheUnitEnded)
{
    answer_connect({});
    args_tel_ctrl_call_sw a;
    std::memset(&a, 0, sizeof(a));
    // 0x80 | 3. Without the disconnect bit this class is a bad parameter.
    a.conn_mode = 0x83;
    a.src_port_unit = 2;
    a.dest_port_class = CALLSW_CLASS_IP_ANY;
    a.dest_port_unit = 2;
    EXPECT_EQ(TovkIntCallSWConnectIP(line, &a), 0);
    const auto c = connects();
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].tag_ids(), (Ids{3, 4, 9}));
    const auto dst = nested(c[0].tags[2]);
    // For this class the destination takes the circuit form of class, unit, stream and slot. There
    // are no addresses in it, because the unit alone says which connections end.
    EXPECT_EQ(ids_of(dst), (Ids{16, 6, 7, 8}));
    EXPECT_EQ(dst[0].as_int(), CALLSW_CLASS_IP_ANY);
    EXPECT_EQ(dst[1].as_int(), 2);

    // A class that is no IP endpoint is refused before anything is sent.
    board->take();
    // Unlike an option out of range, a wrong class is found before the media is set, so the
    // board's command record stays completely empty.
    a.dest_port_class = 15;
    EXPECT_EQ(TovkIntCallSWConnectIP(line, &a), -1);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER));
    EXPECT_TRUE(board->commands().empty());
}

TEST_F(CallSwitchIp, Ipv6FormNeedsItsCapability)
{
    args_tel_ctrl_call_sw a = t38_args();
    tovk_udptl_opts &o = a.destOptions.UDPTLopts;
    // A nonzero family here selects the IPv6 form. The IPv4 records from t38_args keep their ports
    // 4000 and 5000, so the 4002 and 5002 expected below prove which records were read.
    o.localAddrNg.family = 10;
    o.localAddrNg.port = 4002;
    // 2001:db8::1 in network byte order. These sixteen bytes go to the board unchanged, whereas an
    // IPv4 address is sent as a number with its low byte first.
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(o.localAddrNg.sin6_addr, v6, 16);
    o.localAddrNg.sin6_scope_id = 3;
    // The remote end stays IPv4, as each end has its own family and the two may differ within one
    // request.
    o.remoteAddrNg.family = 2;
    o.remoteAddrNg.port = 5002;
    o.remoteAddrNg.sin_addr[0] = 10;
    o.remoteAddrNg.sin_addr[3] = 7;
    // The call writes its result into the record it gets, so the refused attempt uses a copy and a
    // stays as prepared for the second attempt.
    args_tel_ctrl_call_sw refused = a;
    EXPECT_EQ(TovkIntCallSWConnectIP(line, &refused), -1);
    EXPECT_TRUE(res_is(refused.res, ZQ_STATUS_ERROR, APIERR_BOARDCAPABILITY));
    EXPECT_TRUE(board->commands().empty()) << "nothing sent, not even the media";

    set_cap(line, CAP_CALL_SWITCHING_IPV6, true);
    answer_connect({});
    EXPECT_EQ(TovkIntCallSWConnectIP(line, &a), 0);
    const auto c = connects();
    ASSERT_EQ(c.size(), 1u);
    const auto dst = nested(c[0].tags[2]);
    // Ids 22, 58 and 64 are the local port, the IPv6 address and its scope; 23 and 19 are the
    // remote port and IPv4 address, the same ids as in the IPv4 form.
    EXPECT_EQ(ids_of(dst), (Ids{16, 22, 58, 64, 23, 19})) << "an IPv6 local end with its scope, an IPv4 remote";
    EXPECT_EQ(dst[1].as_int(), 4002) << "ports from the IPv6-capable records";
    EXPECT_EQ(dst[2].value, Bytes(v6, v6 + 16));
    EXPECT_EQ(dst[3].as_int(), 3);
    EXPECT_EQ(dst[4].as_int(), 5002);
    EXPECT_EQ(dst[5].value, (Bytes{7, 0, 0, 10})) << "10.0.0.7 as its number";
}

TEST_F(CallSwitchIp, ReplyFillsTheDestinationOptions)
{
    // fe80::9, sixteen bytes, which is the one length accepted for an IPv6 address.
    const Bytes v6 = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
    answer_connect({ScriptedDevice::tag_u8(CALLSW_TAG_PCM_CONN_REPLY, 0),
                    ScriptedDevice::tag(CALLSW_TAG_PCM_CONN_DEST, TOVK_TYPE_LIST,
                                        join({ScriptedDevice::tag_u16(CALLSW_TAG_LOCAL_RTP_PORT, 16384),
                                              ip4_tag(CALLSW_TAG_LOCAL_RTP_IP, {10, 1, 2, 3}),
                                              ScriptedDevice::tag_u16(CALLSW_TAG_LOCAL_RTCP_PORT, 16385),
                                              ip4_tag(CALLSW_TAG_LOCAL_RTCP_IP, {10, 1, 2, 3}),
                                              // Not addresses: neither stored nor counted.
                                              ScriptedDevice::tag(CALLSW_TAG_REMOTE_RTP_IP, CALLSW_TYPE_BYTE,
                                                                  Bytes{1, 2, 3}),
                                              ScriptedDevice::tag(CALLSW_TAG_REMOTE_RTP_IPV6, CALLSW_TYPE_BYTE,
                                                                  Bytes{1, 2, 3, 4, 5, 6, 7, 8}),
                                              ScriptedDevice::tag(CALLSW_TAG_REMOTE_RTCP_IPV6, CALLSW_TYPE_BYTE, v6)}))});
    args_tel_ctrl_call_sw a = rtp_args();
    // A leftover that no reply tag overwrites. It and the family 2 from rtp_args can only read 0
    // afterwards if the whole record was cleared first.
    a.destOptions.RTPopts.remoteRTPAddr.sin_zero[0] = 0x77;  // cleared before the reply is read
    EXPECT_EQ(TovkIntCallSWConnectIP(line, &a), 0);
    const tovk_rtp_opts &o = a.destOptions.RTPopts;
    EXPECT_EQ(o.localRTPAddr.sin_family, 2);
    EXPECT_EQ(o.localRTPAddr.sin_port, 16384);
    EXPECT_EQ(Bytes(o.localRTPAddr.sin_addr, o.localRTPAddr.sin_addr + 4), (Bytes{10, 1, 2, 3}));
    EXPECT_EQ(o.localRTCPAddr.sin_port, 16385);
    EXPECT_EQ(o.remoteRTPAddr.sin_family, 0) << "a three-byte address is no address";
    EXPECT_EQ(o.remoteRTPAddr.sin_zero[0], 0);
    // The unary plus passes gtest a promoted copy of the value in place of a reference to the
    // field.
    EXPECT_EQ(+o.remoteRTPAddrNg.family, 0) << "an eight-byte IPv6 address is no address";
    // The reply's IPv6 address fills the Ng record although the request went out in the IPv4 form
    // and this test never turns the IPv6 capability on.
    EXPECT_EQ(+o.remoteRTCPAddrNg.family, 10);
    EXPECT_EQ(Bytes(o.remoteRTCPAddrNg.sin6_addr, o.remoteRTCPAddrNg.sin6_addr + 16), v6);
}

TEST_F(CallSwitchIp, ReplyInTheIpv6FormTakesTheFamilyOfTheLastTag)
{
    set_cap(line, CAP_CALL_SWITCHING_IPV6, true);
    answer_connect({ScriptedDevice::tag(CALLSW_TAG_PCM_CONN_DEST, TOVK_TYPE_LIST,
                                        join({ScriptedDevice::tag_u16(CALLSW_TAG_LOCAL_PORT, 4100),
                                              ip4_tag(CALLSW_TAG_LOCAL_IP, {10, 0, 0, 1}),
                                              ip4_tag(CALLSW_TAG_REMOTE_IP, {10, 0, 0, 2}),
                                              ScriptedDevice::tag_u16(CALLSW_TAG_REMOTE_PORT, 4200)}))});
    args_tel_ctrl_call_sw a = t38_args();
    // The family in this one record is enough to choose the form, even though T.38 connects send
    // no RTCP address.
    a.destOptions.UDPTLopts.localRTCPAddrNg.family = 2;  // the IPv6 form
    EXPECT_EQ(TovkIntCallSWConnectIP(line, &a), 0);
    const tovk_udptl_opts &o = a.destOptions.UDPTLopts;
    // In this form a port tag sets family 10 and an IPv4 address tag sets 2, and the later tag
    // wins. The local end gets 10, then 2; the remote end, with its tags the other way round, gets
    // 2, then 10.
    EXPECT_EQ(+o.localAddrNg.family, 2) << "port, then address: the address decides";
    EXPECT_EQ(+o.localAddrNg.port, 4100);
    EXPECT_EQ(o.localAddrNg.sin_addr[3], 1);
    EXPECT_EQ(+o.remoteAddrNg.family, 10) << "address, then port: the port decides";
    EXPECT_EQ(o.localAddr.sin_family, 0) << "the IPv4 records are not used in the IPv6 form";
}

TEST_F(CallSwitchIp, RefusedConnectTakesTheBoardsResult)
{
    answer_connect({ScriptedDevice::tag_u8(CALLSW_TAG_PCM_CONN_REPLY, 20)});
    args_tel_ctrl_call_sw a = rtp_args();
    // The board's result comes back as a positive number, which separates a refusal by the board
    // from the library's own -1.
    EXPECT_EQ(TovkIntCallSWConnectIP(line, &a), 20);
    EXPECT_TRUE(res_is(a.res, ZQ_STATUS_ERROR, APIERR_FIRMWARE_ERR_DETECTED));
    EXPECT_EQ(line->Reset_status, 0x40000000u | 0x200000u);
    // Context 3 stands for a connect here, and err_value keeps the raw result beside it.
    EXPECT_EQ(line->err_context, 3u);
    EXPECT_EQ(line->err_value, 20u);
}

// ---- Connection listing ----------------------------------------------------------

Bytes endpoint(uint32_t tag, uint8_t cls, uint16_t unit, uint16_t stream, uint16_t slot, uint32_t type,
               std::vector<Bytes> more = {})
{
    // The five values every endpoint of a listing carries. A connection with an endpoint that
    // lacks its part counts as incomplete.
    std::vector<Bytes> in = {ScriptedDevice::tag_u8(CALLSW_TAG_PORT_CLASS, cls),
                             ScriptedDevice::tag_u32(CALLSW_TAG_PORT_TYPE, type),
                             ScriptedDevice::tag_u16(CALLSW_TAG_PORT_UNIT, unit),
                             ScriptedDevice::tag_u16(CALLSW_TAG_PORT_STREAM, stream),
                             ScriptedDevice::tag_u16(CALLSW_TAG_PORT_STREAM_SLOT, slot)};
    // Extra tags such as the addresses go inside the same list, after the common five, and not
    // beside the endpoint block.
    in.insert(in.end(), more.begin(), more.end());
    return ScriptedDevice::tag(tag, TOVK_TYPE_LIST, join(in));
}

std::vector<Bytes> conn_list(std::vector<Bytes> tags)
{
    return {ScriptedDevice::command(TOVK_VERB_EVENT, CALLSW_EV_CONN_LIST, tags)};
}

std::vector<Bytes> rtp_ends()
{
    // One port and address for each side and no RTCP pair. The listing accepts an RTP endpoint
    // with just these.
    return {ScriptedDevice::tag_u16(CALLSW_TAG_LOCAL_RTP_PORT, 6000), ip4_tag(CALLSW_TAG_LOCAL_RTP_IP, {127, 0, 0, 1}),
            ScriptedDevice::tag_u16(CALLSW_TAG_REMOTE_RTP_PORT, 7000),
            ip4_tag(CALLSW_TAG_REMOTE_RTP_IP, {127, 0, 0, 2})};
}

// Adds scripted connection queries. The library asks for one connection per call, and iter_state
// carries the position from one call to the next.
class ConnectionListing : public CallSwitchIp {
protected:
    // Each call adds the answer for one query, and queries use them up in order. A query with no
    // answer left gets none, which is how a listing reaches its end.
    void answer(std::vector<Bytes> tags)
    {
        board->on(TOVK_FAC_CALL_SW, TOVK_VERB_REQUEST, CALLSW_REQ_QUERY_CONN, conn_list(std::move(tags)));
    }
    // The connection numbers requested so far, in order. This is where the tests can see how
    // iter_state is turned into a query.
    std::vector<int64_t> asked() const
    {
        std::vector<int64_t> n;
        for (const BoardCommand &c : board->sent(TOVK_FAC_CALL_SW, TOVK_VERB_REQUEST))
            if (c.specifier == CALLSW_REQ_QUERY_CONN && c.find(CALLSW_TAG_CONN_NUMBER) != nullptr)
                n.push_back(c.find(CALLSW_TAG_CONN_NUMBER)->as_int());
        return n;
    }
};

TEST_F(ConnectionListing, TwoConnectionsThenTheEndThenFromTheStart)
{
    answer({ScriptedDevice::tag_u8(CALLSW_TAG_CONN_MODE, 3), endpoint(CALLSW_TAG_PCM_CONN_SOURCE, 0, 2, 0, 0, 0x10),
            endpoint(CALLSW_TAG_PCM_CONN_DEST, 15, 1, 0, 17, 0x20)});
    answer({ScriptedDevice::tag_u8(CALLSW_TAG_CONN_MODE, 3), endpoint(CALLSW_TAG_PCM_CONN_SOURCE, 0, 3, 0, 0, 0x10),
            endpoint(CALLSW_TAG_PCM_CONN_DEST, CALLSW_CLASS_RTP, 3, 0, 0, 0x40, rtp_ends())});
    // The same record goes through all the calls. A cleared iter_state starts at connection 1;
    // clearing the record between calls would restart the listing.
    args_tel_ctrl_call_sw a;
    std::memset(&a, 0, sizeof(a));
    ASSERT_EQ(TovkIntCallSWGetConns(line, &a), 1);
    EXPECT_EQ(a.conn_mode, 3u);
    EXPECT_EQ(a.src_port_unit, 2u);
    EXPECT_EQ(a.src_port_type, 0x10u);
    EXPECT_EQ(a.dest_port_class, 15u);
    EXPECT_EQ(a.dest_slot, 17u);
    EXPECT_EQ(a.dest_port_type, 0x20u);
    ASSERT_EQ(TovkIntCallSWGetConns(line, &a), 1);
    EXPECT_EQ(a.dest_port_class, uint32_t(CALLSW_CLASS_RTP));
    EXPECT_EQ(a.destOptions.RTPopts.localRTPAddr.sin_port, 6000);
    EXPECT_EQ(a.destOptions.RTPopts.remoteRTPAddr.sin_addr[3], 2);
    EXPECT_EQ(TovkIntCallSWGetConns(line, &a), 0) << "the board does not answer for a third";
    EXPECT_EQ(a.iter_state, nullptr);
    answer({ScriptedDevice::tag_u8(CALLSW_TAG_CONN_MODE, 1), endpoint(CALLSW_TAG_PCM_CONN_SOURCE, 0, 2, 0, 0, 0x10),
            endpoint(CALLSW_TAG_PCM_CONN_DEST, 15, 1, 0, 18, 0x20)});
    ASSERT_EQ(TovkIntCallSWGetConns(line, &a), 1);
    EXPECT_EQ(a.dest_slot, 18u);
    // Three queries for the first listing, the last one unanswered, then 1 again because the end
    // reset iter_state to null.
    EXPECT_EQ(asked(), (std::vector<int64_t>{1, 2, 3, 1}));
}

TEST_F(ConnectionListing, RefusedAndIncompleteAnswers)
{
    struct Case {
        const char *what;
        std::vector<Bytes> tags;
        int ret;
        uint32_t status, code;
        bool incorrect_traced;
    };
    // The cases fall into three groups: contradictory or malformed answers fail with -1,
    // incomplete ones end the listing with 0 and a trace, and an answer with nothing of interest
    // ends it with 0 and no trace.
    const Case cases[] = {
        {"both endpoints RTP",
         {ScriptedDevice::tag_u8(CALLSW_TAG_CONN_MODE, 3),
          endpoint(CALLSW_TAG_PCM_CONN_SOURCE, CALLSW_CLASS_RTP, 2, 0, 0, 1, rtp_ends()),
          endpoint(CALLSW_TAG_PCM_CONN_DEST, CALLSW_CLASS_RTP, 3, 0, 0, 1, rtp_ends())},
         -1,
         ZQ_STATUS_ERROR,
         APIERR_PACKET_PARSE,
         false},
        {"an endpoint that is not a list",
         {ScriptedDevice::tag_u8(CALLSW_TAG_CONN_MODE, 3), ScriptedDevice::tag_u32(CALLSW_TAG_PCM_CONN_SOURCE, 1)},
         -1,
         ZQ_STATUS_ERROR,
         APIERR_INVALID_BOARD_PARAM,
         false},
        {"too few values",
         {ScriptedDevice::tag_u8(CALLSW_TAG_CONN_MODE, 3), endpoint(CALLSW_TAG_PCM_CONN_SOURCE, 0, 2, 0, 0, 1)},
         0,
         ZQ_STATUS_OK,
         0,
         true},
        {"an RTP endpoint without its addresses",
         {ScriptedDevice::tag_u8(CALLSW_TAG_CONN_MODE, 3), endpoint(CALLSW_TAG_PCM_CONN_SOURCE, 0, 2, 0, 0, 1),
          endpoint(CALLSW_TAG_PCM_CONN_DEST, CALLSW_CLASS_RTP, 3, 0, 0, 1)},
         0,
         ZQ_STATUS_OK,
         0,
         true},
        {"nothing the listing reads", {ScriptedDevice::tag_u8(CALLSW_TAG_BCHAN, 3)}, 0, ZQ_STATUS_OK, 0, false},
    };
    std::vector<std::string> traced;
    // The sink is installed as a plain function pointer, so its lambda may capture nothing. A
    // static local can be used without a capture and leads it to this test's vector.
    static std::vector<std::string> *g = nullptr;
    g = &traced;
    tovk_trace_set_sink([](LINE_STRUCT *, int mask, const char *text) {
        if (g != nullptr && mask == TOVK_DBG_ERROR)
            g->push_back(text);
    });
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        traced.clear();
        answer(c.tags);
        args_tel_ctrl_call_sw a;
        std::memset(&a, 0, sizeof(a));
        // iter_state holds the number of the last connection delivered, as a pointer value. With 4
        // in it the next query asks for 5.
        a.iter_state = reinterpret_cast<void *>(uintptr_t(4));  // the fifth connection
        EXPECT_EQ(TovkIntCallSWGetConns(line, &a), c.ret);
        EXPECT_TRUE(res_is(a.res, c.status, c.code));
        EXPECT_EQ(a.iter_state, nullptr) << "the next call starts again at connection 1";
        bool incorrect = false;
        for (const std::string &t : traced)
            incorrect = incorrect || t.find("Connection response contained incorrect elements.") != std::string::npos;
        EXPECT_EQ(incorrect, c.incorrect_traced);
    }
    // The sink goes before the vector it writes to leaves scope; otherwise a later trace would
    // follow a dangling pointer.
    tovk_trace_set_sink(nullptr);
    g = nullptr;
    // The record of commands is not emptied between cases, so it holds one query per case. There
    // are five cases and each asked for connection 5, hence five fives.
    EXPECT_EQ(asked(), (std::vector<int64_t>(std::size(cases), 5)));
}

// ---- Address texts ------------------------------------------------------------

TEST(CallSwitchAddressText, BothRecordsAsText)
{
    // One buffer serves all the calls, and each overwrites the text before it, so every result is
    // compared at once.
    char buf[256];
    tovk_ip4_addr v4{};
    set_v4(&v4, 5004, {192, 168, 0, 10});
    EXPECT_STREQ(GetFormattedIPAddress(&v4, buf), "sin_family=2, sin_port=5004, sin_addr=(192,168,0,10)");
    tovk_ipng_addr ng{};
    ng.family = 10;
    ng.port = 6000;
    // The IPv6 text prints eight groups of four hex digits and never shortens zeros to a double
    // colon: bytes 0xab, 0x01 give ab01 and an empty group gives 0000.
    const uint8_t a6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0x01};
    std::memcpy(ng.sin6_addr, a6, 16);
    ng.sin6_scope_id = 4;
    EXPECT_STREQ(GetNgFormattedIPAddress(&ng, buf),
                 "sin6_family=10, sin6_port=6000, sin6_addr=[2001:0db8:0000:0000:0000:0000:0000:ab01], sin6_scope_id=4");
    // The same record prints as IPv4 once its family is 2. The family alone selects the fields
    // shown; the scope set above no longer appears.
    ng.family = 2;
    ng.sin_addr[0] = 10;
    ng.sin_addr[3] = 1;
    EXPECT_STREQ(GetNgFormattedIPAddress(&ng, buf), "sin_family=2, sin_port=6000, sin_addr=(10,0,0,1)");
    // An unknown family still yields a text, while a null record or a null buffer yields a null
    // pointer.
    ng.family = 7;
    EXPECT_STREQ(GetNgFormattedIPAddress(&ng, buf), "Unknown IP Family Type: 7");
    EXPECT_EQ(GetFormattedIPAddress(nullptr, buf), nullptr);
    EXPECT_EQ(GetNgFormattedIPAddress(&ng, nullptr), nullptr);
}

}  // namespace
