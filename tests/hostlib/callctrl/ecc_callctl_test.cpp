// Application requests on a trunk port and the generic call state machine,
// on the test port class: what the monitoring line receives (captured from
// the port's sends), what the protocol is asked for, and the call records.
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ecc_module.h"
#include "ecc_packet.h"
#include "ecc_tables.h"
#include "ecc_timer.h"
#include "sim_l3_peer.h"

namespace {

// Drives one test port through application requests, protocol call events and layer changes, then
// checks the outcome. A request is built as a real packet, parsed again and handed to the port; a
// protocol event is a zeroed structure with a few fields set. Results show up in three places:
// packets the port sends, decoded by a hook into a list, the protocol calls the port class logs as
// text, and the port's own channel and call records. The lists keep growing, so a test clears them
// before the step it measures. Layers must be up before a channel counts as in service.
const m_tovk_addr kLine{18, 7, 3, 1};  // the application line's session
const m_tovk_addr kModule{18, 1, 3, 1};

// One sent packet, decoded and copied so that it outlives the send. A tag's raw bytes go into one
// map, and a tag of at most four bytes is also kept as an integer. If a tag occurs twice, the
// later one replaces the earlier.
struct Sent {
    m_tovk_addr to{};
    uint32_t verb = 0, specifier = 0;
    std::map<uint32_t, uint32_t> ints;
    std::map<uint32_t, std::string> bytes;
    bool has(uint32_t id) const { return ints.count(id) != 0 || bytes.count(id) != 0; }
    // A missing tag gives 0xDEADBEEF instead of throwing, so a comparison fails with a value that
    // stands out. A tag longer than four bytes gives it too, although has() is true for it; read
    // such a tag through bytes.
    uint32_t at(uint32_t id) const { return ints.count(id) ? ints.at(id) : 0xDEADBEEF; }
};

// Send hook of the port: ctx is the test's vector of Sent. A packet that does not parse as a
// command is not recorded and the hook returns false, so it shows up in a test only as an absent
// entry.
bool capture(void *ctx, CECC_DChannel *, const unsigned char *pkt, uint32_t len)
{
    // The parser takes a writable buffer while the hook gets const bytes, so it works on a copy.
    // That copy dies on return, which is why everything kept in Sent is copied out.
    std::vector<unsigned char> buf(pkt, pkt + len);
    args_packet a;
    std::memset(&a, 0, sizeof(a));
    a.pkt_buf = buf.data();
    a.pkt_len = len;
    if (TovkIntGetCmdFromPkt(&a) != 1 || TovkIntParseCmd(&a) != 0)
        return false;
    Sent s;
    // The destination address is the four bytes at offset 3 of the packet; memcpy reads them
    // whatever their alignment.
    std::memcpy(&s.to, &pkt[3], 4);
    s.verb = a.verb;
    s.specifier = a.specifier;
    while (TovkIntGetTaggedValues(&a) == 1) {
        // The explicit length keeps zero bytes, including the terminator of a text tag: the number
        // "2001" arrives as five bytes, so tests compare it with std::string("2001", 5).
        s.bytes[a.tag_id] = std::string(reinterpret_cast<const char *>(a.tag_data_ptr), a.tag_data_len);
        if (a.tag_data_len <= 4) {
            // The integer is parsed through a copy, so nothing that parse changes in the structure
            // can disturb the walk over the remaining tags.
            args_packet v = a;
            s.ints[a.tag_id] = TovkIntParseTaggedValueInt(&v);
        }
    }
    static_cast<std::vector<Sent> *>(ctx)->push_back(s);
    return true;
}

// Fixture with a fresh port for each test. Its helpers play the two sides of the port: request()
// is the application, incoming() and event() are the protocol stack.
class CallCtl : public ::testing::Test {
protected:
    std::unique_ptr<EccTestPort> port;
    // Built on the raw pointer of the port, so it must be destroyed before the port and rebuilt
    // whenever the port is replaced.
    std::unique_ptr<SimL3Peer> peer;
    // The port's send hook holds the address of this vector, so it must outlive the port.
    std::vector<Sent> sent;
    // Backs the packet that req() returns. The next req() overwrites it, so a returned packet has
    // to be processed before another one is built.
    std::vector<unsigned char> pkt_;

    void SetUp() override { make(30); }
    void TearDown() override
    {
        // The explicit resets matter: members are destroyed in reverse order of declaration, which
        // would end the sent list before the port whose hook points to it.
        peer.reset();
        port.reset();
        // A port's timers start the timer service; its thread is ended here,
        // as call control's own shutdown ends it, not left running into the
        // process's exit, where ACE frees its thread records under it.
        CEccTimer::CloseSingleton();
    }
    // Replaces the port and its peer, so a test can call it again to start a table case without
    // calls or settings left from the previous one. The new port starts with its layers down; up()
    // is a separate step. The wait is in seconds, and 0 means a call on a channel out of service
    // is refused at once.
    void make(int bchannels, int64_t wait_for_service = 0)
    {
        peer.reset();
        sent.clear();
        port.reset(MakeTestPort(3, 1, nullptr, bchannels));
        ASSERT_NE(port, nullptr);
        peer = std::make_unique<SimL3Peer>(port.get());
        port->SetSendHookForTest(capture, &sent);
        QZxPortInfo cfg = port->PortConfig();
        (void)cfg;
        wait_ = wait_for_service;
        set_wait(wait_for_service);
    }
    // Writes into the port's own configuration through the const reference PortConfig() returns,
    // so the value takes effect without building a new port.
    void set_wait(int64_t seconds) { const_cast<QZxPortInfo &>(port->PortConfig()).wait_for_service_timeout = seconds; }
    // Sets the layer 2 flags directly instead of running the recovery handling. Tests that need
    // recovery itself, such as placing a waiting call, call Layer2Recover() or Layer1Recover().
    void up()
    {
        port->Layer1(true);
        for (int b = 0; b < port->GetBChannelCount(); ++b)
            port->GetBChannelRecord(b)->layer2 = true;
    }
    // The line monitors B-channel b.
    void monitor(int b, bool auto_reset = false)
    {
        // The 7 is the notify channel that later checks look for; 0 there means the monitor is
        // gone.
        port->GetBChannelRecord(b)->SetNotifyAddr(&kLine, 7, auto_reset, true);
        port->GetBChannelRecord(b)->context_addr = kLine;  // no session watch packets
    }
    // The line arms ring detection on B-channel b: it takes incoming calls.
    void arm(int b)
    {
        EccCmd c(TOVK_VERB_REQUEST, ECCREQ_RING_DETECT);
        c.Int(ECCTAG_RING_MODE, ECCTYPE_BOOL, 1).Int(ECCTAG_CHANNEL_ID, ECCTYPE_U8, 7);
        request(ECCREQ_RING_DETECT, b, &c);
        // A failed ASSERT here leaves only this helper, not the calling test, which then goes on
        // with an unarmed channel.
        ASSERT_FALSE(port->GetBChannelRecord(b)->reject);
        ASSERT_TRUE(port->RingDetectionActive(b));
    }
    // A request packet as the module's event thread hands it to the port.
    args_packet req(uint32_t verb, uint32_t code, EccCmd &c)
    {
        // This structure only serves to form the header. It points at a local buffer, so the
        // packet that is returned is set up anew on pkt_.
        args_packet h;
        std::memset(&h, 0, sizeof(h));
        unsigned char buf[TOVK_PKT_MAX_SIZE];
        h.dest = kModule;
        h.reply = kLine;
        h.pkt_buf = buf;
        const int hl = TovkIntFormPktHeader(&h);
        // Header and command are joined into one packet, with the tags copied from the command.
        // The caller's command is therefore left as it was and can be sent again.
        pkt_.assign(buf, buf + hl);
        pkt_.insert(pkt_.end(), c.pa()->cmd_ptr, c.pa()->cmd_ptr + c.pa()->cmd_len);
        args_packet a;
        std::memset(&a, 0, sizeof(a));
        a.pkt_buf = pkt_.data();
        a.pkt_len = static_cast<uint32_t>(pkt_.size());
        // Parsing leaves the structure at the command with verb and specifier filled in, the state
        // in which the port's handlers receive it.
        EXPECT_EQ(TovkIntGetCmdFromPkt(&a), 1);
        EXPECT_EQ(TovkIntParseCmd(&a), 0);
        // The port answers to this address. A test that wants another requester overwrites it
        // after req() returns.
        a.reply = kLine;
        EXPECT_EQ(a.verb, verb);
        EXPECT_EQ(a.specifier, code);
        return a;
    }
    // Without tags a bare command with the given code is sent. With tags, their command must carry
    // the same code, which req() checks.
    void request(uint32_t code, int b, EccCmd *tags = nullptr)
    {
        EccCmd none(TOVK_VERB_REQUEST, code);
        EccCmd &c = tags != nullptr ? *tags : none;
        args_packet a = req(TOVK_VERB_REQUEST, code, c);
        port->ProcessEccRequest(&a, b);
    }
    // Events only, in the order they were sent. The result is a copy, so an element needed beyond
    // one statement must itself be copied.
    std::vector<Sent> of(uint32_t event) const
    {
        std::vector<Sent> v;
        for (const Sent &s : sent)
            if (s.verb == TOVK_VERB_EVENT && s.specifier == event)
                v.push_back(s);
        return v;
    }
    // An incoming call event of the protocol.
    int32_t incoming(int b, int code, const char *called = "100", const char *calling = "555")
    {
        // The call record has to exist before the event, since the event refers to the call by
        // this reference.
        const int32_t c = port->GetNewCall();
        CALL_EVENT e;
        std::memset(&e, 0, sizeof(e));
        e.code = code;
        e.cref = c;
        e.incoming.bchannel = b;
        // Unchecked copies: the numbers passed in must fit the event's fields, terminator
        // included.
        std::strcpy(e.incoming.called, called);
        std::strcpy(e.incoming.calling, calling);
        // Offset by 40 so that the stack's reference never equals the port's own reference for the
        // same call.
        e.incoming.stack_cref = 40 + c;
        port->ProcessCallEvent(&e);
        return c;
    }
    void event(int32_t cref, int code, int32_t cause = 0)
    {
        CALL_EVENT e;
        std::memset(&e, 0, sizeof(e));
        e.code = code;
        e.cref = cref;
        // Written for any code, but it has a meaning only for the idle events. Other callers leave
        // it 0, which changes nothing in the zeroed event.
        e.idle.cause = cause;
        port->ProcessCallEvent(&e);
    }
    int64_t wait_ = 0;
};

// ---- Requests -----------------------------------------------------------------------

TEST_F(CallCtl, ModuleRequestsOnAPortAreUnsupportedAndBadChannelsHearNothing)
{
    up();
    for (uint32_t code : {7u, 8u, 24u}) {
        sent.clear();
        request(code, 2);
        ASSERT_EQ(sent.size(), 1u) << code;
        EXPECT_EQ(sent[0].specifier, uint32_t(ECCEV_COMMAND_ERROR));
        EXPECT_EQ(sent[0].at(ECCTAG_ERROR_CODE), 9u);
        EXPECT_EQ(sent[0].at(ECCTAG_PORT_ID), 1u);
        // No monitor was set up here, so the error goes to the address that made the request, not
        // to a monitoring line.
        EXPECT_EQ(std::memcmp(&sent[0].to, &kLine, 4), 0);
    }
    sent.clear();
    // Channels 30 and -1 lie just outside 0 to 29. Code 7 is answered with an error on channel 2
    // but with silence here, so the channel is checked before the request code.
    for (uint32_t code : {2u, 7u, 5u}) {
        request(code, 30);
        request(code, -1);
    }
    EXPECT_TRUE(sent.empty());
}

TEST_F(CallCtl, MakeCallOnAnIdleChannelKeepsItsValues)
{
    up();
    EccCmd c(TOVK_VERB_REQUEST, ECCREQ_MAKE_CALL);
    c.Text(ECCTAG_CALLED_PARTY, "4711", 255).Int(ECCTAG_CALL_TYPE, ECCTYPE_U8, 1).Int(ECCTAG_CHANNEL_ID, ECCTYPE_U8, 9);
    request(ECCREQ_MAKE_CALL, 4, &c);
    ASSERT_EQ(port->calls.size(), 1u);
    EXPECT_EQ(port->calls[0], "MakeCall 4 4711");
    EXPECT_STREQ(port->GetBChannelRecord(4)->number, "4711");
    EXPECT_EQ(port->GetBChannelRecord(4)->dsp_channel, 9u);
    EXPECT_TRUE(of(ECCEV_COMMAND_ERROR).empty());
    // A second call on the busy channel is refused.
    request(ECCREQ_MAKE_CALL, 4, &c);
    ASSERT_EQ(of(ECCEV_COMMAND_ERROR).size(), 1u);
    EXPECT_EQ(of(ECCEV_COMMAND_ERROR)[0].at(ECCTAG_ERROR_CODE), 6u);
    // A clearing call gives 8.
    port->SetClearing(port->GetOurCrefFromBChannel(4, ECC_ACTIVE_CALL));
    request(ECCREQ_MAKE_CALL, 4, &c);
    EXPECT_EQ(of(ECCEV_COMMAND_ERROR).back().at(ECCTAG_ERROR_CODE), 8u);
}

TEST_F(CallCtl, DelayedMakeCallWaitsForTheDataLink)
{
    struct Case {
        int64_t wait;
        bool accepted;
    };
    // The two cases differ only in the configured wait: with 10 seconds the call is held until
    // layer 2 returns, with 0 it gets error 6 straight away.
    for (const Case k : {Case{10, true}, Case{0, false}}) {
        sent.clear();
        make(30, k.wait);
        port->Layer1(true);  // layer 2 still down: out of service
        monitor(3);
        EccCmd c(TOVK_VERB_REQUEST, ECCREQ_MAKE_CALL);
        c.Text(ECCTAG_CALLED_PARTY, "0815", 255).Int(ECCTAG_CALL_TYPE, ECCTYPE_U8, 2);
        request(ECCREQ_MAKE_CALL, 3, &c);
        if (!k.accepted) {
            ASSERT_EQ(of(ECCEV_COMMAND_ERROR).size(), 1u);
            EXPECT_EQ(of(ECCEV_COMMAND_ERROR)[0].at(ECCTAG_ERROR_CODE), 6u);
            continue;
        }
        EXPECT_TRUE(of(ECCEV_COMMAND_ERROR).empty());
        EXPECT_TRUE(port->calls.empty()) << "nothing is placed yet";
        // The channel already reports an outgoing call, though the call record itself is in
        // VSMI_WAIT_FOR_SERVICE and the protocol has heard nothing.
        EXPECT_EQ(port->GetBChannelState(3), VSMI_OUTGOING_STARTED);
        port->Layer2Recover(3);
        ASSERT_EQ(port->calls.size(), 1u);
        EXPECT_EQ(port->calls[0], "MakeCall 3 0815");
        // Type 2 from the request must survive the wait, because the call is placed later from
        // what the waiting record kept.
        EXPECT_EQ(port->last_call_type, 2);
        EXPECT_EQ(port->GetNumCalls(), 1) << "the waiting record is gone, the placed one remains";
    }
}

TEST_F(CallCtl, DelayedMakeCallExpiresWithCause1000)
{
    make(30, 10);
    port->Layer1(true);
    monitor(3);
    EccCmd c(TOVK_VERB_REQUEST, ECCREQ_MAKE_CALL);
    c.Text(ECCTAG_CALLED_PARTY, "0815", 255);
    request(ECCREQ_MAKE_CALL, 3, &c);
    const int32_t waiting = port->GetOurCrefFromBChannel(3, ECC_ACTIVE_CALL);
    ASSERT_NE(waiting, 0);
    sent.clear();
    // The timer's expiry is delivered by hand with the call's reference, so the test does not have
    // to sleep through the 10 seconds.
    port->ProcessTimer(waiting);
    const auto states = of(ECCEV_BCHANNEL_STATE_CHANGE);
    // A call that was never placed ends with a state change carrying the cause, and its record is
    // freed.
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].at(ECCTAG_IDLE_CAUSE), 1000u);
    EXPECT_EQ(port->GetNumCalls(), 0);
}

TEST_F(CallCtl, DropCallIdleAndDuringPendingAlerting)
{
    up();
    monitor(1);
    arm(1);
    // With no call on the channel the drop is a silent no-op: no error to the line and nothing
    // asked of the protocol.
    request(ECCREQ_DROP_CALL, 1);
    EXPECT_TRUE(sent.empty());
    EXPECT_TRUE(port->calls.empty());
    const int32_t c = incoming(1, VSMI_INCOMING_ALERTING);
    ASSERT_EQ(port->GetBChannelState(1), VSMI_INCOMING_ALERTING);
    // The line got the state change: nothing pending. Mark it pending again
    // as if a second call's alerting were on its way.
    port->GetBChannelRecord(1)->incoming_alerting_pending = true;
    port->calls.clear();
    request(ECCREQ_DROP_CALL, 1);
    EXPECT_TRUE(port->calls.empty()) << "ignored";
    port->GetBChannelRecord(1)->incoming_alerting_pending = false;
    request(ECCREQ_DROP_CALL, 1);
    ASSERT_EQ(port->calls.size(), 1u);
    // The number logged after DropCall is the clearing cause. The request named none, so it is 0;
    // refusals made by the port itself show 34 or 28.
    EXPECT_EQ(port->calls[0], "DropCall 0");
    EXPECT_TRUE(port->GetBChannelRecord(1)->manual_hangup);
    (void)c;
}

TEST_F(CallCtl, AnswerOnAPostConnectDidPortIsLocal)
{
    up();
    monitor(2);
    // Both settings must be in place before the call arrives, because they decide whether the port
    // alerts at all. Mode 1 is the post-connect mode.
    port->did.needed = true;
    port->did.mode = 1;
    arm(2);
    (void)incoming(2, VSMI_INCOMING_ALERTING);
    EXPECT_EQ(std::count(port->calls.begin(), port->calls.end(), std::string("SendAlerting 3")), 0)
        << "no alerting in post-connect mode";
    sent.clear();
    port->calls.clear();
    request(ECCREQ_ANSWER_CALL, 2);
    EXPECT_TRUE(port->calls.empty()) << "no protocol request";
    EXPECT_EQ(port->GetBChannelState(2), VSMI_ACTIVE);
    ASSERT_EQ(of(ECCEV_BCHANNEL_STATE_CHANGE).size(), 1u);
    EXPECT_EQ(of(ECCEV_BCHANNEL_STATE_CHANGE)[0].at(ECCTAG_BCHANNEL_STATE), uint32_t(VSMI_ACTIVE));
}

TEST_F(CallCtl, SipHeadersOneAtATimeThenTheEndThenAgain)
{
    up();
    arm(5);
    const int32_t c = incoming(5, VSMI_INCOMING_ALERTING);
    sent.clear();
    request(ECCREQ_GET_SIP_HEADERS, 5);
    ASSERT_EQ(sent.size(), 1u);
    // State 255 marks a call without any stored header. Once headers exist, the end of the list is
    // reported differently, by an empty block with flag 0x10.
    EXPECT_EQ(sent[0].at(ECCTAG_BCHANNEL_STATE), 255u) << "no stored headers";
    EXPECT_FALSE(sent[0].has(ECCTAG_SIP_HEADER_DATA));
    for (const char *h : {"Via: a", "From: b", "To: c"}) {
        CALL_EVENT e;
        std::memset(&e, 0, sizeof(e));
        e.code = VSMI_SIP_HEADER;
        e.cref = c;
        e.sip.length = static_cast<int32_t>(std::strlen(h));
        std::memcpy(e.sip.data, h, std::strlen(h));
        port->ProcessCallEvent(&e);
    }
    sent.clear();
    // Three headers and five requests: the first three return one header each, the fourth the
    // empty end block, and the fifth starts again at "Via: a". The read position is therefore kept
    // between requests and wraps after the end.
    for (int i = 0; i < 5; ++i)
        request(ECCREQ_GET_SIP_HEADERS, 5);
    ASSERT_EQ(sent.size(), 5u);
    const char *want[] = {"Via: a", "From: b", "To: c", "", "Via: a"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(sent[i].at(ECCTAG_BCHANNEL_STATE), uint32_t(VSMI_SIP_HEADER)) << i;
        EXPECT_EQ(sent[i].at(ECCTAG_SIP_HEADER_DATA_LEN), std::strlen(want[i])) << i;
        if (want[i][0] != '\0')
            EXPECT_EQ(sent[i].bytes.at(ECCTAG_SIP_HEADER_DATA), want[i]) << i;
        else
            EXPECT_FALSE(sent[i].has(ECCTAG_SIP_HEADER_DATA)) << "an empty block carries no data";
        EXPECT_EQ(sent[i].at(ECCTAG_SIP_HEADER_DATA_FLAGS), i == 3 ? 0x10u : 0u) << i;
    }
}

TEST_F(CallCtl, FiftyOneSipHeadersKeepFifty)
{
    up();
    arm(5);
    const int32_t c = incoming(5, VSMI_INCOMING_ALERTING);
    for (int i = 0; i < 51; ++i) {
        CALL_EVENT e;
        std::memset(&e, 0, sizeof(e));
        e.code = VSMI_SIP_HEADER;
        e.cref = c;
        e.sip.length = 1;
        // The letters repeat after 26 headers; only the number stored is checked, not the
        // contents.
        e.sip.data[0] = static_cast<uint8_t>('A' + i % 26);
        port->ProcessCallEvent(&e);
    }
    // The 51st header is dropped without disturbing the call.
    EXPECT_EQ(port->GetSipHeaderCount(c), 50);
    EXPECT_EQ(port->GetCallState(c), VSMI_INCOMING_ALERTING) << "the state comes back after each header";
}

TEST_F(CallCtl, DivertCallCountsItsRedirectionsUpTo255)
{
    up();
    EccCmd c(TOVK_VERB_REQUEST, ECCREQ_DIVERT_CALL);
    c.Text(ECCTAG_REDIRECT_PARTY, "999", 255).Int(ECCTAG_REDIRECT_REASON, ECCTYPE_U8, 2);
    // All 255 diversions are accepted and bring the counter to its limit; the 256th, sent below,
    // is refused with error 6 instead of wrapping to 0.
    for (int i = 0; i < 255; ++i) {
        EccCmd d(TOVK_VERB_REQUEST, ECCREQ_DIVERT_CALL);
        d.Text(ECCTAG_REDIRECT_PARTY, "999", 255).Int(ECCTAG_REDIRECT_REASON, ECCTYPE_U8, 2);
        request(ECCREQ_DIVERT_CALL, 6, &d);
    }
    EXPECT_TRUE(of(ECCEV_COMMAND_ERROR).empty());
    EXPECT_EQ(port->RedirCounter(6), 255u);
    EXPECT_STREQ(port->RedirNumber(6), "999");
    EXPECT_EQ(port->RedirOrigReason(6), 2u);
    request(ECCREQ_DIVERT_CALL, 6, &c);
    ASSERT_EQ(of(ECCEV_COMMAND_ERROR).size(), 1u);
    EXPECT_EQ(of(ECCEV_COMMAND_ERROR)[0].at(ECCTAG_ERROR_CODE), 6u);
    port->diversion = false;
    // Channel 7 has no redirections yet, so error 9 can come only from diversion being switched
    // off, not from the counter limit.
    request(ECCREQ_DIVERT_CALL, 7, &c);
    EXPECT_EQ(of(ECCEV_COMMAND_ERROR).back().at(ECCTAG_ERROR_CODE), 9u);
}

TEST_F(CallCtl, CompleteTransferPicksTheHeldCallForTheSameChannel)
{
    up();
    const int32_t active = port->AddCall(8, VSMI_ACTIVE, 11);
    const int32_t held = port->AddCall(8, VSMI_ACTIVE, 12, true);
    struct Case {
        int second_bchannel;
        int32_t call;
    };
    // The request is made on channel 8 both times. A second leg on channel 8 itself means the two
    // calls share the channel, so the held one is transferred; a second leg on channel 9 selects
    // the active one.
    for (const Case k : {Case{8, held}, Case{9, active}}) {
        port->calls.clear();
        EccCmd c(TOVK_VERB_REQUEST, ECCREQ_COMPLETE_TRANSFER);
        c.Int(ECCTAG_SECOND_MODULE_ID, ECCTYPE_U8, 3)
            .Int(ECCTAG_SECOND_PORT_ID, ECCTYPE_U8, 1)
            .Int(ECCTAG_SECOND_BCHANNEL_ID, ECCTYPE_U8, uint32_t(k.second_bchannel))
            .Int(ECCTAG_SECOND_CHANNEL_ID, ECCTYPE_U8, 21);
        request(ECCREQ_COMPLETE_TRANSFER, 8, &c);
        ASSERT_EQ(port->calls.size(), 1u);
        EXPECT_EQ(port->calls[0], "SendCompleteTransfer " + std::to_string(k.call));
        EXPECT_EQ(port->last_leg.channel, 21);
        EXPECT_EQ(port->last_leg.bchannel, k.second_bchannel);
    }
    port->transfer_ok = false;
    request(ECCREQ_COMPLETE_TRANSFER, 8);
    EXPECT_EQ(of(ECCEV_COMMAND_ERROR).back().at(ECCTAG_ERROR_CODE), 3u);
}

TEST_F(CallCtl, TransferInfoToAPortNotReachedGivesError5)
{
    up();
    const int32_t c = port->AddCall(1, VSMI_ACTIVE, 3);
    const channel_info other{4, 0, 0x33, 2, 0};  // module 0x33 does not exist
    port->SetTransferChannel(c, &other);
    int err = 0;
    EXPECT_FALSE(port->RequestTransferInfo(c, &err));
    EXPECT_EQ(err, 5);
    // Cleared so that the second 5 must come from SendTransferInfo() and not be left over from the
    // request before.
    err = 0;
    transfer_info info{};
    EXPECT_FALSE(port->SendTransferInfo(c, &info, 1, &err));
    EXPECT_EQ(err, 5);
}

// The other leg's port answers, on this module or, through the module
// table and that module's lock, on another one.
TEST_F(CallCtl, TransferInfoReachesTheOtherLegsPort)
{
    for (uint32_t other_module : {3u, 5u}) {
        CECC_Module here, there;
        here.SetModuleNumberForTest(3);
        there.SetModuleNumberForTest(5);
        EccTestPort *a = MakeTestPort(3, 1, &here, 4);
        // For module 3 both ports hang on the same module object; for module 5 the second port
        // belongs to the other one, found through the global table.
        EccTestPort *b = MakeTestPort(other_module, 2, other_module == 3 ? &here : &there, 4);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        here.SetDChannelForTest(1, a);
        (other_module == 3 ? here : there).SetDChannelForTest(2, b);
        // The global table outlives this loop, while the entry put in points to a local module.
        // The old entry has to be put back before that module goes out of scope.
        CECC_Module *saved = g_pModules[5];
        g_pModules[5] = &there;
        const int32_t c = a->AddCall(0, VSMI_ACTIVE, 1);
        const int32_t d = b->AddCall(1, VSMI_ACTIVE, 2);
        const channel_info leg{d, 0, int32_t(other_module), 2, 1};
        a->SetTransferChannel(c, &leg);
        // Starts at -1 so that the 0 expected below proves the call wrote it.
        int err = -1;
        EXPECT_TRUE(a->RequestTransferInfo(c, &err)) << other_module;
        EXPECT_EQ(err, 0);
        transfer_info info{};
        EXPECT_TRUE(a->SendTransferInfo(c, &info, 7, &err));
        ASSERT_EQ(b->calls.size(), 2u) << other_module;
        // The request carries the asking call first and the other leg's call second, so the other
        // port knows whom to answer. The information sent afterwards names only the receiving
        // call.
        EXPECT_EQ(b->calls[0], "TransferInfoRequest " + std::to_string(c) + " " + std::to_string(d));
        EXPECT_EQ(b->calls[1], "TransferInfo " + std::to_string(d) + " 7");
        g_pModules[5] = saved;
    }
}

TEST_F(CallCtl, MonitorStartAnswersWithTheChannelState)
{
    up();
    EccCmd c(TOVK_VERB_START, ECCMODE_EVENT_MONITOR);
    c.Int(ECCTAG_CHANNEL_ID, ECCTYPE_U16, 7).Int(ECCTAG_AUTO_RESET, ECCTYPE_BOOL, 1);
    args_packet a = req(TOVK_VERB_START, ECCMODE_EVENT_MONITOR, c);
    port->GetBChannelRecord(4)->context_addr = kLine;
    port->ProcessEccStart(&a, 4);
    ASSERT_EQ(of(ECCEV_EVENT_MONITOR_STARTED).size(), 1u);
    const Sent s = of(ECCEV_EVENT_MONITOR_STARTED)[0];
    EXPECT_EQ(s.at(ECCTAG_BCHANNEL_STATE), 0u);
    // The idle cause is included although no call has been cleared on this channel yet.
    EXPECT_TRUE(s.has(ECCTAG_IDLE_CAUSE));
    EXPECT_EQ(port->GetBChannelRecord(4)->notify_channel, 7);
    EXPECT_TRUE(port->GetBChannelRecord(4)->auto_reset);
    // CHANNEL_ID 0: nothing happens.
    sent.clear();
    EccCmd z(TOVK_VERB_FINISH, ECCMODE_EVENT_MONITOR);
    z.Int(ECCTAG_CHANNEL_ID, ECCTYPE_U16, 0);
    args_packet f0 = req(TOVK_VERB_FINISH, ECCMODE_EVENT_MONITOR, z);
    // The ignored finish must also leave the monitor in place: the finish for channel 7 below is
    // still answered, and only then does the notify channel become 0.
    port->ProcessEccFinish(&f0, 4);
    EXPECT_TRUE(sent.empty());
    EccCmd f(TOVK_VERB_FINISH, ECCMODE_EVENT_MONITOR);
    f.Int(ECCTAG_CHANNEL_ID, ECCTYPE_U16, 7);
    args_packet f1 = req(TOVK_VERB_FINISH, ECCMODE_EVENT_MONITOR, f);
    port->ProcessEccFinish(&f1, 4);
    EXPECT_EQ(of(ECCEV_EVENT_MONITOR_FINISHED).size(), 1u);
    EXPECT_EQ(port->GetBChannelRecord(4)->notify_channel, 0);
}

// A request from a session on another machine moves the session watch:
// the old watch is cancelled at its machine, the new one asked at the new.
TEST_F(CallCtl, RequestFromAnotherMachineMovesTheSessionWatch)
{
    up();
    request(ECCREQ_BCHANNEL_STATE, 4);  // from kLine, machine 1
    // The acknowledgement completes the first watch, so the move to another machine has an
    // established watch to cancel.
    port->ProcessHostSessionAck(4, 0x55);
    sent.clear();
    EccCmd c(TOVK_VERB_REQUEST, ECCREQ_BCHANNEL_STATE);
    args_packet a = req(TOVK_VERB_REQUEST, ECCREQ_BCHANNEL_STATE, c);
    a.reply = m_tovk_addr{18, 9, 3, 2};
    port->ProcessEccRequest(&a, 4);
    // The order counts: cancel at the old machine, watch at the new one, then the answer to the
    // request, already sent to the new address.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent[0].to.mm_bFacility, TOVK_FAC_HOST_CTRL);
    EXPECT_EQ(sent[0].specifier, 6u) << "cancel";
    EXPECT_EQ(sent[0].to.mm_bMachine, 1);
    EXPECT_EQ(sent[1].specifier, 2u) << "watch";
    EXPECT_EQ(sent[1].to.mm_bMachine, 2);
    EXPECT_EQ(sent[2].specifier, uint32_t(ECCEV_BCHANNEL_STATE_CHANGE));
    EXPECT_EQ(sent[2].to.mm_bMachine, 2);
}

TEST_F(CallCtl, SessionCloseResetsTheChannel)
{
    up();
    monitor(4);
    arm(4);
    const int32_t c = incoming(4, VSMI_INCOMING_ALERTING);
    ASSERT_NE(c, 0);
    port->calls.clear();
    // A close from any other session must leave the channel alone, otherwise one application's
    // exit would drop another's call.
    port->ProcessHostSessionClose(4, m_tovk_addr{18, 9, 9, 9});  // not the channel's session
    EXPECT_TRUE(port->calls.empty());
    port->ProcessHostSessionClose(4, kLine);
    EXPECT_FALSE(port->RingDetectionActive(4));
    EXPECT_TRUE(port->GetBChannelRecord(4)->reject);
    EXPECT_EQ(port->GetBChannelRecord(4)->notify_channel, 0);
    ASSERT_FALSE(port->calls.empty());
    EXPECT_EQ(port->calls[0], "DropCall 0") << "the reset of the active call";
}

// ---- The state machine -----------------------------------------------------------------------

TEST_F(CallCtl, IncomingOnABusyChannelIsRefusedSilently)
{
    up();
    monitor(2);
    (void)port->AddCall(2, VSMI_ACTIVE, 1);
    // Reject is switched off so that the refusal can come only from the channel being busy; a
    // rejecting channel would give the same cause 34.
    port->GetBChannelRecord(2)->reject = false;
    sent.clear();
    (void)incoming(2, VSMI_INCOMING_ALERTING);
    ASSERT_EQ(port->calls.size(), 1u);
    EXPECT_EQ(port->calls[0], "DropCall 34");
    EXPECT_TRUE(sent.empty()) << "the line hears nothing";
}

TEST_F(CallCtl, IncomingCallsAlertAndSplitOrAreRefused)
{
    struct Case {
        bool reject, valid_did;
        const char *first_call;
    };
    // An accepted call alerts, a channel that rejects calls clears with 34, and a called number
    // that is not valid clears with 28. In the refused cases the line gets no state change.
    for (const Case k : {Case{false, true, "SendAlerting 3"}, Case{true, true, "DropCall 34"},
                         Case{false, false, "DropCall 28"}}) {
        make(30);
        up();
        monitor(2);
        port->GetBChannelRecord(2)->reject = k.reject;
        port->valid_did = k.valid_did;
        const int32_t c = incoming(2, VSMI_INCOMING_ALERTING, "2001", "555");
        ASSERT_FALSE(port->calls.empty()) << k.first_call;
        EXPECT_EQ(port->calls[0], k.first_call);
        // rfind() with position 0 tests whether the text starts with "DropCall", which covers both
        // refusal causes.
        if (std::string(k.first_call).rfind("DropCall", 0) == 0) {
            EXPECT_EQ(port->GetCallState(c), VSMI_IDLE);
            EXPECT_TRUE(of(ECCEV_BCHANNEL_STATE_CHANGE).empty());
            continue;
        }
        const auto st = of(ECCEV_BCHANNEL_STATE_CHANGE);
        ASSERT_EQ(st.size(), 1u);
        EXPECT_EQ(st[0].at(ECCTAG_BCHANNEL_STATE), uint32_t(VSMI_INCOMING_ALERTING));
        EXPECT_EQ(st[0].bytes.at(ECCTAG_CALLED_PARTY), std::string("2001", 5));
        EXPECT_FALSE(port->GetBChannelRecord(2)->incoming_alerting_pending) << "the line has it now";
    }
}

TEST_F(CallCtl, ExtraDidDigitsStopAt255Characters)
{
    up();
    port->GetBChannelRecord(2)->reject = false;
    const int32_t c = incoming(2, VSMI_INCOMING_STARTED, "12");
    CALL_EVENT e;
    std::memset(&e, 0, sizeof(e));
    e.code = VSMI_EXTRA_DDI_DIGITS;
    e.cref = c;
    // The number already holds "12", so 2 + 255 = 257 characters are offered and 255 are kept.
    std::memset(e.ddi.digits, '9', 255);
    port->ProcessCallEvent(&e);
    EXPECT_EQ(std::strlen(port->GetCalledParty(c)), 255u);
    EXPECT_EQ(port->GetCallState(c), VSMI_INCOMING_STARTED) << "digits not complete yet";
    std::memset(&e, 0, sizeof(e));
    e.code = VSMI_EXTRA_DDI_DIGITS;
    e.cref = c;
    // An event with the complete flag and no digits is enough to move the call from started to
    // alerting.
    e.ddi.complete = 1;
    port->ProcessCallEvent(&e);
    EXPECT_EQ(port->GetCallState(c), VSMI_INCOMING_ALERTING);
}

TEST_F(CallCtl, EventFilterBit0SuppressesTheDisconnectButNotTheCallId)
{
    up();
    monitor(3);
    const int32_t c = port->AddCall(3, VSMI_ACTIVE, 9);
    std::strcpy(port->GetCallInfo(c)->sip_call_id, "abc@host");
    EccCmd f(TOVK_VERB_REQUEST, ECCREQ_EVENT_FILTER);
    f.Int(ECCTAG_EVENT_FILTER, ECCTYPE_U16, 1).Int(ECCTAG_EVENT_FILTER_ENABLE, ECCTYPE_BOOL, 1);
    request(ECCREQ_EVENT_FILTER, 3, &f);
    sent.clear();
    // The filter affects only what the line is told: the disconnect is held back, but the call
    // identifier is still sent and the call record is freed as usual.
    event(c, VSMI_IDLE, 16);
    ASSERT_EQ(of(ECCEV_SIP_CALL_ID).size(), 1u);
    EXPECT_EQ(of(ECCEV_SIP_CALL_ID)[0].bytes.at(ECCTAG_SIP_CALL_ID), std::string("abc@host", 9));
    EXPECT_TRUE(of(ECCEV_LOOP_CUR_LOST).empty());
    EXPECT_EQ(port->GetNumCalls(), 0);
}

TEST_F(CallCtl, RedialOfAReleasedOutboundCall)
{
    struct Case {
        int32_t cause;
        bool dropped_by_line;
        bool redialled;
    };
    // Cause 41 alone leads to a redial, and only if the line has not dropped the call itself.
    // Causes 44 and 17 are reported to the line as an ordinary loss.
    for (const Case k : {Case{41, false, true}, Case{44, false, false}, Case{41, true, false}, Case{17, false, false}}) {
        make(30);
        up();
        monitor(4);
        EccCmd c(TOVK_VERB_REQUEST, ECCREQ_MAKE_CALL);
        c.Text(ECCTAG_CALLED_PARTY, "777", 255).Int(ECCTAG_CALL_TYPE, ECCTYPE_U8, 1);
        request(ECCREQ_MAKE_CALL, 4, &c);
        const int32_t call = port->GetOurCrefFromBChannel(4, ECC_ACTIVE_CALL);
        CALL_EVENT s;
        std::memset(&s, 0, sizeof(s));
        s.code = VSMI_OUTGOING_STARTED;
        s.cref = call;
        s.outgoing.bchannel = 4;
        // The stack must allow the redial in its started event; this is set in all cases, so the
        // cause and the line's drop are what differ.
        s.outgoing.redial_allowed = 1;
        port->ProcessCallEvent(&s);
        event(call, VSMI_OUTGOING_ALERTING);
        if (k.dropped_by_line)
            request(ECCREQ_DROP_CALL, 4);
        // Cleared after the optional drop, so that neither the first MakeCall nor that DropCall is
        // taken for a redial.
        port->calls.clear();
        sent.clear();
        event(call, VSMI_IDLE, k.cause);
        if (k.redialled) {
            ASSERT_EQ(port->calls.size(), 1u) << k.cause;
            EXPECT_EQ(port->calls[0], "MakeCall 4 777");
            // The redial is marked by call type 100 in place of the 1 requested. The line sees no
            // loss, since for it the call is still being set up.
            EXPECT_EQ(port->last_call_type, 100);
            EXPECT_TRUE(of(ECCEV_LOOP_CUR_LOST).empty());
        } else {
            EXPECT_TRUE(port->calls.empty()) << k.cause;
            ASSERT_EQ(of(ECCEV_LOOP_CUR_LOST).size(), 1u) << k.cause;
            EXPECT_EQ(of(ECCEV_LOOP_CUR_LOST)[0].at(ECCTAG_IDLE_CAUSE), uint32_t(k.cause));
        }
    }
}

TEST_F(CallCtl, AutoResetKeepsTheMonitorWhileAHeldCallRemains)
{
    up();
    monitor(5, true);
    const int32_t active = port->AddCall(5, VSMI_ACTIVE, 1);
    const int32_t held = port->AddCall(5, VSMI_ACTIVE, 2, true);
    event(active, VSMI_IDLE, 16);
    EXPECT_EQ(of(ECCEV_LOOP_CUR_LOST).size(), 1u);
    EXPECT_EQ(port->GetBChannelRecord(5)->notify_channel, 7) << "the held call keeps the monitor";
    event(held, VSMI_IDLE, 16);
    // The second loss still reaches the line, so the notification goes out before the auto reset
    // removes the monitor.
    EXPECT_EQ(of(ECCEV_LOOP_CUR_LOST).size(), 2u);
    EXPECT_EQ(port->GetBChannelRecord(5)->notify_channel, 0);
}

TEST_F(CallCtl, Layer1LostWithTwoBusyChannels)
{
    up();
    monitor(1);
    monitor(2);
    monitor(3);
    (void)port->AddCall(1, VSMI_ACTIVE, 1);
    (void)port->AddCall(2, VSMI_OUTGOING_ALERTING, 2);
    port->Layer1Fail();
    const auto lost = of(ECCEV_LOOP_CUR_LOST);
    // Channel 3 is monitored but has no call, so three monitors yield only two losses. The
    // protocol is disabled once for the port, not once per call.
    ASSERT_EQ(lost.size(), 2u);
    for (const Sent &s : lost)
        EXPECT_EQ(s.at(ECCTAG_IDLE_CAUSE), 38u);
    EXPECT_EQ(port->GetNumCalls(), 0);
    EXPECT_EQ(std::count(port->calls.begin(), port->calls.end(), std::string("DisableProtocol")), 1);
}

TEST_F(CallCtl, NotificationKindsAndTheirEvents)
{
    struct Case {
        int kind;
        uint32_t event;
        uint32_t tag, value;  // a tag the event must carry, and its value
    };
    // The kind chooses the event, and kinds can share one: 0, 3 and 9 all give a state change,
    // while 4 and 6 both give a connect, told apart by the values 46 and 39.
    const Case cases[] = {
        {0, ECCEV_BCHANNEL_STATE_CHANGE, ECCTAG_BCHANNEL_STATE, VSMI_ACTIVE},
        {2, ECCEV_COMMAND_ERROR, ECCTAG_TRUNK_ID, 255},
        {3, ECCEV_BCHANNEL_STATE_CHANGE, ECCTAG_BCHANNEL_STATE, VSMI_ACTIVE},
        {4, ECCEV_CONNECT, ECCTAG_CP_VALUE, 46},
        {5, ECCEV_FLASH_HOOK_SENT, ECCTAG_BCHANNEL_ID, 6},
        {6, ECCEV_CONNECT, ECCTAG_CP_VALUE, 39},
        {7, ECCEV_MEDIA_NEGOTIATED, ECCTAG_MEDIA_TYPE, 3},
        {9, ECCEV_BCHANNEL_STATE_CHANGE, ECCTAG_BCHANNEL_STATE, VSMI_ACTIVE},
    };
    up();
    monitor(6);
    const int32_t c = port->AddCall(6, VSMI_ACTIVE, 3);
    port->SetMediaType(c, 3);
    for (const Case &k : cases) {
        sent.clear();
        port->NotifyLP(c, k.kind);
        ASSERT_FALSE(sent.empty()) << k.kind;
        EXPECT_EQ(sent[0].specifier, k.event) << k.kind;
        EXPECT_EQ(sent[0].at(k.tag), k.value) << k.kind;
        EXPECT_EQ(sent[0].at(ECCTAG_PORT_ID), 1u);
    }
    // The AOC alert is followed by a state change and noted once.
    sent.clear();
    port->NotifyLP(c, 2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].specifier, uint32_t(ECCEV_BCHANNEL_STATE_CHANGE));
    // Kind 2 has now been notified twice, once from the table and once here, yet one read returns
    // the 2 and clears it, so the next gives 0.
    EXPECT_EQ(port->CheckClearAlert(6), 2u);
    EXPECT_EQ(port->CheckClearAlert(6), 0u);
    // An unmonitored channel hears nothing.
    sent.clear();
    const int32_t quiet = port->AddCall(7, VSMI_ACTIVE, 4);
    port->NotifyLP(quiet, 3);
    EXPECT_TRUE(sent.empty());
}

TEST_F(CallCtl, Layer2LossOfOneChannelKeepsAWaitingCall)
{
    make(30, 10);
    up();
    monitor(1);
    monitor(2);
    (void)port->AddCall(1, VSMI_ACTIVE, 1);
    port->Layer2Fail(1);
    ASSERT_EQ(of(ECCEV_LOOP_CUR_LOST).size(), 1u);
    EXPECT_EQ(of(ECCEV_LOOP_CUR_LOST)[0].at(ECCTAG_BCHANNEL_ID), 1u);
    EXPECT_EQ(port->GetOurCrefFromBChannel(1, ECC_ACTIVE_CALL), 0) << "its calls are cleared";
    EXPECT_EQ(port->GetBChannelState(2), VSMI_IDLE) << "the other channels keep their link";
    // A call waiting for service stays through a data-link loss.
    EccCmd mc(TOVK_VERB_REQUEST, ECCREQ_MAKE_CALL);
    mc.Text(ECCTAG_CALLED_PARTY, "1", 255);
    request(ECCREQ_MAKE_CALL, 1, &mc);
    const int32_t waiting = port->GetOurCrefFromBChannel(1, ECC_ACTIVE_CALL);
    ASSERT_NE(waiting, 0);
    EXPECT_EQ(port->GetCallState(waiting), VSMI_WAIT_FOR_SERVICE);
    // -1 names no single channel. The active call above was cleared by a layer 2 loss, but a
    // waiting call exists precisely because the link is down, so it keeps its reference.
    port->Layer2Fail(-1);
    EXPECT_EQ(port->GetOurCrefFromBChannel(1, ECC_ACTIVE_CALL), waiting);
}

TEST_F(CallCtl, IdleGuardHoldsTheCallForItsTime)
{
    up();
    monitor(3);
    // With a guard time of 0 the event is handled as a plain idle and the call is gone at once.
    // With 200 ms the call stays, its cause is stored and the line hears nothing yet.
    for (uint32_t guard : {0u, 200u}) {
        sent.clear();
        port->idle_guard_ms = guard;
        const int32_t c = port->AddCall(3, VSMI_ACTIVE, 8);
        event(c, VSMI_IDLE_GUARD_STARTED, 16);
        if (guard == 0) {
            EXPECT_EQ(of(ECCEV_LOOP_CUR_LOST).size(), 1u) << "handled as idle";
            EXPECT_EQ(port->GetOurCrefFromBChannel(3, ECC_ACTIVE_CALL), 0);
        } else {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(port->GetCallState(c), VSMI_IDLE_GUARD_STARTED);
            EXPECT_EQ(port->GetBChannelRecord(3)->idle_cause, 16u);
            // The guarded call still occupies the channel, so the test clears it by hand instead
            // of waiting for the time to run out.
            port->ClearCall(c);
        }
    }
}

TEST_F(CallCtl, NeedsCallProgressIsResentWhileAlerting)
{
    up();
    monitor(3);
    const int32_t c = port->AddCall(3, VSMI_OUTGOING_ALERTING, 8);
    port->SetNeedsCallProgress(c, 1);
    port->SetNeedsCallProgress(c, 1);  // unchanged: nothing
    const auto st = of(ECCEV_BCHANNEL_STATE_CHANGE);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].at(ECCTAG_NEEDS_CALL_PROGRESS), 1u);
}

TEST_F(CallCtl, NetworkAlarmsAndErrors)
{
    struct Case {
        uint32_t code;
        uint32_t errors;
    };
    // Errors accumulate as bit code - 2: code 2 sets 0x1, 9 adds 0x80, 11 adds 0x200, giving
    // 0x281. Code 12 changes nothing, and code 1 clears them all.
    for (const Case k : {Case{2, 0x1}, Case{9, 0x81}, Case{11, 0x281}, Case{12, 0x281}, Case{1, 0}}) {
        port->SetNetworkError(k.code);
        EXPECT_EQ(port->GetNetworkError(), k.errors) << k.code;
    }
    port->SetNetworkAlarm(3);
    port->SetNetworkAlarm(4);
    // Alarms use the same rule: 3 sets 0x2 and 4 sets 0x4, together 0x6. Code 5 adds nothing and 1
    // clears.
    EXPECT_EQ(port->GetNetworkAlarm(), 0x6);
    port->SetNetworkAlarm(5);
    EXPECT_EQ(port->GetNetworkAlarm(), 0x6);
    port->SetNetworkAlarm(1);
    EXPECT_EQ(port->GetNetworkAlarm(), 0);
}

TEST_F(CallCtl, RemoteAnswerSendsConnectWithTheAnswerValue)
{
    up();
    monitor(6);
    const int32_t c = port->AddCall(6, VSMI_OUTGOING_ALERTING, 3);
    port->SetConnectedAddr(c, "321", 3);
    event(c, VSMI_ACTIVE);
    const auto conn = of(ECCEV_CONNECT);
    // The answer is reported as a connect instead of a state change, not in addition to one, so
    // the line hears of it once.
    ASSERT_EQ(conn.size(), 1u);
    EXPECT_EQ(conn[0].at(ECCTAG_CP_VALUE), 46u);
    EXPECT_EQ(conn[0].bytes.at(ECCTAG_CONNECTED_NUM), std::string("321", 4));
    EXPECT_TRUE(of(ECCEV_BCHANNEL_STATE_CHANGE).empty());
}

// The port comes up through its scripted stack: layer 1, ENABLE_PROTOCOL,
// PROTOCOL_STATUS "port up", and a monitoring line sees its B-channel go
// from out of service to idle.
TEST_F(CallCtl, PortUpThroughTheScriptedStack)
{
    // The monitors are set while the port is still down, so that they witness the change from out
    // of service to idle.
    for (int b = 0; b < 30; ++b)
        monitor(b);
    EXPECT_EQ(port->GetBChannelState(0), VSMI_OUT_OF_SERVICE);
    port->Layer1Recover();
    ASSERT_FALSE(peer->sent.empty());
    EXPECT_EQ(peer->sent[0].hdr.message_type, L4L3mENABLE_PROTOCOL);
    const auto before = of(ECCEV_BCHANNEL_STATE_CHANGE);
    // Enabling the protocol alone must not bring a channel into service: any event sent so far
    // still says out of service. The loop also accepts that none was sent.
    for (const Sent &s : before)
        EXPECT_EQ(s.at(ECCTAG_BCHANNEL_STATE), uint32_t(VSMI_OUT_OF_SERVICE));
    sent.clear();
    // Pump() delivers the stack's one pending answer, and that single message brings all 30
    // channels to idle with one event each.
    EXPECT_EQ(peer->Pump(), 1);
    const auto after = of(ECCEV_BCHANNEL_STATE_CHANGE);
    ASSERT_EQ(after.size(), 30u);
    for (const Sent &s : after)
        EXPECT_EQ(s.at(ECCTAG_BCHANNEL_STATE), uint32_t(VSMI_IDLE));
    EXPECT_EQ(port->GetBChannelState(29), VSMI_IDLE);
}

}  // namespace
