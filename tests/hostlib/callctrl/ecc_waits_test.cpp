// The waits of a line's call and the call-progress run, against a
// scripted module that plays the network: state events fed one packet per
// receive, on the scripted device's virtual clock.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "ecc_line_fixture.h"
#include "ecc_proto.h"

namespace {

using namespace ecc_test;
using pyrn::testing::EccCommand;

Bytes idle(uint16_t cause) { return state(VSMI_IDLE, {u16(ECCTAG_IDLE_CAUSE, cause)}); }
// A call-progress report of the DSP channel (facility 5).
Bytes cp_report(uint8_t code) { return ScriptedDevice::command(TOVK_VERB_EVENT, 6, {u8(5, code)}); }

int sentinel_callback(LINE_STRUCT *, args_packet *) { return 0; }

class EccWaits : public EccLine {
protected:
    void SetUp() override
    {
        EccLine::SetUp();
        on_trunk();
        peer->set_bchannel_state(VSMI_IDLE);
        peer->set_dsp(true);
        line->Incoming_cmd_func = sentinel_callback;
    }
    void TearDown() override
    {
        line->Incoming_cmd_func = nullptr;
        EccLine::TearDown();
    }
    args_cc cc(int64_t timeout = 5000) const
    {
        args_cc a;
        std::memset(&a, 0, sizeof(a));
        a.timeout = timeout;
        a.call_protocol_code = 2;
        return a;
    }
    // Board packets of the DSP channel come from its own facility.
    void feed_dsp(const std::vector<Bytes> &cmds) { dsp_feed.push_back(cmds); }
    std::vector<std::vector<Bytes>> dsp_feed;
    void expect_restored()
    {
        EXPECT_EQ(line->Incoming_cmd_func, &sentinel_callback);
        EXPECT_TRUE(tovk_cc_ws_of(line)->ecc_data == nullptr);
        EXPECT_EQ(line->cp_det_mode & TOVK_CP_ECC_WAIT, 0);
    }
};

// Outcomes of the completion wait by the call's last state and cause.
TEST_F(EccWaits, CompletionOutcomes)
{
    const struct {
        const char *what;
        std::vector<Bytes> events;
        int ret;
        uint32_t status, code, cause, location;
    } cases[] = {
        {"cause 1004", {idle(1004)}, 1, 3, 270, 1004, 1},
        {"out of service", {state(VSMI_OUT_OF_SERVICE)}, 1, 3, 259, 38, 0},
        {"cause 38", {idle(38)}, 1, 3, 259, 38, 0},
        {"cause 1000", {idle(1000)}, 1, 3, 258, 1000, 0},
        {"cause 1005", {idle(1005)}, 1, 2, 37, 1005, 0},
        {"user busy", {idle(17)}, 1, 0, 301, 17, 0},
        {"answered", {state(VSMI_ACTIVE)}, 1, 0, 333, 0, 0},
        // Cause 0 is a normal event of class 0.
        {"loop current lost without cause", {EccModulePeer::event(ECCEV_LOOP_CUR_LOST, {u8(19, 3)})}, 1, 0, 301, 0, 0},
    };
    for (const auto &c : cases) {
        std::vector<std::vector<Bytes>> f;
        for (const Bytes &e : c.events)
            f.push_back({e});
        peer->feed(f);
        args_cc a = cc();
        const int ret = TovkIntCallWaitForComplete(line, &a);
        EXPECT_EQ(ret, c.ret) << c.what;
        EXPECT_EQ(+a.res.status, c.status) << c.what;
        EXPECT_EQ(+a.res.code, c.code) << c.what;
        EXPECT_EQ(+a.cause, c.cause) << c.what;
        EXPECT_EQ(+a.cause_location, c.location) << c.what;
        expect_restored();
    }
}

// Alerting before dialling is done keeps the completion wait going; after
// DIAL_DONE it ends the wait and call-progress analysis takes the answer.
TEST_F(EccWaits, CompletionAfterDialDone)
{
    const Bytes answer = EccModulePeer::event(ECCEV_CONNECT, {u8(19, 3), u8(ECCTAG_CP_VALUE, 46)});
    peer->feed({{state(VSMI_OUTGOING_ALERTING)}, {state(VSMI_DIAL_DONE)}, {answer}});
    args_cc a = cc();
    EXPECT_EQ(TovkIntCallWaitForComplete(line, &a), 1);
    EXPECT_EQ(+a.res.status, 0u);
    EXPECT_EQ(+a.res.code, 333u);
    EXPECT_EQ(line->line_state, 2);
    EXPECT_EQ(tovk_cc_ws_of(line)->cp_milestones & 1, 1);
    // The monitor stays for the connected call: nothing went to the module.
    EXPECT_TRUE(ecc().empty());
    expect_restored();

    peer->feed({{state(VSMI_OUTGOING_ALERTING)}, {idle(16)}});
    args_cc b = cc();
    EXPECT_EQ(TovkIntCallWaitForComplete(line, &b), 1);
    EXPECT_EQ(+b.res.code, 325u);  // normal clearing while alerting
    EXPECT_EQ(+b.cause, 16u);
}

TEST_F(EccWaits, CompletionTimesOut)
{
    args_cc a = cc(3000);
    EXPECT_EQ(TovkIntCallWaitForComplete(line, &a), 0);
    EXPECT_EQ(+a.res.status, uint32_t(ZQ_STATUS_TIMEOUT));
    EXPECT_EQ(+a.res.code, 0u);
    // The monitor is stopped.
    EXPECT_EQ(ecc().back().verb, uint32_t(TOVK_VERB_FINISH));
}

TEST_F(EccWaits, HeaderBufferSizes)
{
    std::vector<char> buf(64);
    args_cc a = cc();
    a.sip_headers_buf = buf.data();
    a.sip_headers_buf_size = 27;
    EXPECT_EQ(TovkIntCallWaitForComplete(line, &a), -1);
    EXPECT_EQ(+a.res.status, 2u);
    EXPECT_EQ(+a.res.code, uint32_t(APIERR_INSUFF_BUFFER));
    EXPECT_TRUE(ecc().empty());
    args_cc s = cc();
    s.sip_headers_buf = buf.data();
    s.sip_headers_buf_size = 27;
    EXPECT_EQ(TovkIntCallWaitForSetup(line, &s), -1);
    EXPECT_EQ(+s.res.code, uint32_t(APIERR_INSUFF_BUFFER));

    // 28 bytes: the wait runs, and the first header marks it overflowed.
    const std::string chunk = std::string("Subject") + '\0' + "x" + '\0';
    peer->feed({{state(VSMI_PROCEEDING_SIP_HEADER,
                       {u16(ECCTAG_SIP_HEADER_DATA_LEN, uint16_t(chunk.size())), u16(ECCTAG_SIP_HEADER_DATA_FLAGS, 0x3F),
                        EccModulePeer::bytes(ECCTAG_SIP_HEADER_DATA, Bytes(chunk.begin(), chunk.end()))})},
                {state(VSMI_ACTIVE)}});
    args_cc b = cc();
    b.sip_headers_buf = buf.data();
    b.sip_headers_buf_size = 28;
    EXPECT_EQ(TovkIntCallWaitForComplete(line, &b), 1);
    EXPECT_EQ(+b.sip_headers_buf_size, ECC_SIP_BUF_OVERFLOW);
    EXPECT_EQ(+b.res.status, 0u);
}

// The wait for an inbound call: offered, refused for its fax tag, timed out.
TEST_F(EccWaits, SetupOutcomes)
{
    const std::vector<Bytes> offered = {u8(ECCTAG_PRESENTATION, 1), EccModulePeer::text(ECCTAG_CALLING_PARTY, "100"),
                                        EccModulePeer::text(ECCTAG_CALLED_PARTY, "200"),
                                        EccModulePeer::text(ECCTAG_NAME_IDENT, "Bob"),
                                        EccModulePeer::text(ECCTAG_SIP_CALL_ID, "abc@host")};
    peer->feed({{}, {state(VSMI_INCOMING_ALERTING, offered)}});
    args_cc a = cc();
    EXPECT_EQ(TovkIntCallWaitForSetup(line, &a), 1);
    EXPECT_EQ(+a.res.status, 0u);
    EXPECT_EQ(+a.res.code, 352u);
    EXPECT_STREQ(a.cres.calling_pn, "100");
    EXPECT_STREQ(a.cres.called_pn, "200");
    EXPECT_STREQ(a.cres.name_ident, "Bob");
    EXPECT_EQ(+a.cres.name_char_set, 0);  // none given: -1 in the event, stored as 0
    EXPECT_STREQ(a.cres.sip_call_id, "abc@host");
    EXPECT_EQ(+a.cres.call_type, 4u);
    EXPECT_EQ(+a.calling_party_presentation, 1);
    EXPECT_EQ(line->line_state, 1);

    peer->clear_seen();
    peer->feed({{}, {state(VSMI_INCOMING_ALERTING, {ScriptedDevice::tag(ECCTAG_FAX_MEDIA_FEATURE_TAG, ECCTYPE_I16, {0xFF, 0xFF})})}});
    args_cc b = cc();
    EXPECT_EQ(TovkIntCallWaitForSetup(line, &b), -1);
    EXPECT_EQ(+b.res.status, 2u);
    EXPECT_EQ(+b.res.code, uint32_t(APIERR_CALL_CONTROL));
    EXPECT_EQ(ecc().back().verb, uint32_t(TOVK_VERB_FINISH));

    args_cc t = cc(2000);
    EXPECT_EQ(TovkIntCallWaitForSetup(line, &t), 0);
    EXPECT_EQ(+t.res.status, 0u);
    EXPECT_EQ(+t.res.code, 353u);
}

// SIP headers of an inbound call: collected from the first chunk of a set;
// when the call is offered before the last one, the wait asks for them
// again.
TEST_F(EccWaits, SetupCollectsSipHeaders)
{
    const auto chunk = [](const std::string &text, uint16_t flags) {
        return state(VSMI_SIP_HEADER, {u16(ECCTAG_SIP_HEADER_DATA_LEN, uint16_t(text.size())),
                                       u16(ECCTAG_SIP_HEADER_DATA_FLAGS, flags),
                                       EccModulePeer::bytes(ECCTAG_SIP_HEADER_DATA, Bytes(text.begin(), text.end()))});
    };
    const std::string first = std::string("Subject") + '\0' + " Hello" + '\0';
    const std::string second = std::string("To") + '\0' + "b" + '\0';
    peer->feed({{}, {chunk(second, 0x0F)}, {chunk(first, 0x2F)}, {state(VSMI_INCOMING_ALERTING)}});
    // Asked again, the module hands its stored blocks over one per request,
    // from the first of the set.
    peer->on(TOVK_VERB_REQUEST, ECCREQ_GET_SIP_HEADERS, {chunk(first, 0x2F)});
    peer->on(TOVK_VERB_REQUEST, ECCREQ_GET_SIP_HEADERS, {chunk(second, 0x1F)});
    std::vector<char> buf(256);
    args_cc a = cc();
    a.sip_headers_buf = buf.data();
    a.sip_headers_buf_size = uint32_t(buf.size());
    EXPECT_EQ(TovkIntCallWaitForSetup(line, &a), 1);
    EXPECT_EQ(+a.res.code, 352u);
    uint32_t count;
    std::memcpy(&count, buf.data(), 4);
    EXPECT_EQ(count, 2u);
    EccSipHeaderNode n;
    std::memcpy(&n, buf.data() + 4, sizeof(n));
    EXPECT_STREQ(n.name, "Subject");
    EXPECT_STREQ(n.value, "Hello");
    ASSERT_NE(n.next, nullptr);
    EccSipHeaderNode m;
    std::memcpy(&m, n.next, sizeof(m));
    EXPECT_STREQ(m.name, "To");
    EXPECT_EQ(+a.sip_headers_buf_size, 42u + 24 + 3 + 2);
    EXPECT_EQ(peer->seen(TOVK_FAC_ECC).back().specifier, uint32_t(ECCREQ_GET_SIP_HEADERS));
}

TEST_F(EccWaits, ReleaseAndAccept)
{
    // A lost loop current already recorded: released at once, nothing asked.
    line->Disconnect = 3;
    args_cc a = cc();
    TovkIntCallWaitForRelease(line, &a);
    EXPECT_EQ(+a.res.status, 0u);
    EXPECT_EQ(line->Disconnect, 0);
    EXPECT_TRUE(ecc().empty());

    peer->set_bchannel_state(VSMI_ACTIVE);
    peer->feed({{state(VSMI_IDLE, {u16(ECCTAG_IDLE_CAUSE, 16), u16(ECCTAG_IDLE_CAUSE_LOCATION, 2),
                                   u8(ECCTAG_AOC_TYPE, 1), ScriptedDevice::tag_u32(ECCTAG_AOC_CHARGE, 42)})}});
    args_cc r = cc();
    TovkIntCallWaitForRelease(line, &r);
    EXPECT_EQ(+r.res.status, 0u);
    EXPECT_EQ(+r.cause, 16u);
    EXPECT_EQ(+r.cause_location, 2u);
    int64_t charge;
    std::memcpy(&charge, line->aoc_info + 8, 8);
    EXPECT_EQ(charge, 42);

    peer->set_bchannel_state(VSMI_INCOMING_ALERTING);
    peer->feed({{state(VSMI_ACTIVE)}});
    args_cc c = cc();
    TovkIntCallWaitForAccept(line, &c);
    EXPECT_EQ(+c.res.status, 0u);
    EXPECT_EQ(line->line_state, 2);

    peer->feed({{idle(21)}});
    args_cc d = cc();
    TovkIntCallWaitForAccept(line, &d);
    EXPECT_EQ(+d.res.status, 2u);
    EXPECT_EQ(+d.res.code, uint32_t(APIERR_NOTCONNECTED));
    EXPECT_EQ(+d.cause, 21u);
}

TEST_F(EccWaits, AcknowledgementWaits)
{
    const struct {
        const char *what;
        void (*run)(LINE_STRUCT *, args_cc *);
        Bytes answer;
        uint32_t status, code;
        int line_state;
    } cases[] = {
        {"divert timeout", TovkIntCallWaitForForwardDivert, EccModulePeer::event(ECCEV_CALL_DIVERT_TIMEOUT), 2, 301, -1},
        {"divert rejected", TovkIntCallWaitForForwardDivert, EccModulePeer::event(ECCEV_CALL_DIVERT_REJECTED), 2, 300, -1},
        {"diverted", TovkIntCallWaitForForwardDivert, EccModulePeer::event(ECCEV_CALL_DIVERTED), 0, 0, -1},
        {"retrieved active", TovkIntCallWaitForRetrieve,
         EccModulePeer::event(ECCEV_CALL_RETRIEVED, {u8(ECCTAG_BCHANNEL_STATE, VSMI_ACTIVE)}), 0, 0, 2},
        {"retrieved alerting", TovkIntCallWaitForRetrieve,
         EccModulePeer::event(ECCEV_CALL_RETRIEVED, {u8(ECCTAG_BCHANNEL_STATE, VSMI_OUTGOING_ALERTING)}), 0, 0, 6},
        {"held", TovkIntCallWaitForHold, EccModulePeer::event(ECCEV_CALL_ON_HOLD), 0, 0, 0},
    };
    for (const auto &c : cases) {
        line->line_state = 9;
        peer->feed({{c.answer}});
        args_cc a = cc();
        c.run(line, &a);
        EXPECT_EQ(+a.res.status, c.status) << c.what;
        EXPECT_EQ(+a.res.code, c.code) << c.what;
        if (c.line_state >= 0) {
            EXPECT_EQ(line->line_state, c.line_state) << c.what;
        }
    }
    // A COMMAND_ERROR instead of the answer: the forward divert keeps its
    // own code.
    peer->feed({{EccModulePeer::event(ECCEV_COMMAND_ERROR, {u8(ECCTAG_ERROR_CODE, 6)})}});
    args_cc e = cc();
    TovkIntCallWaitForForwardDivert(line, &e);
    EXPECT_EQ(+e.res.status, 2u);
    EXPECT_EQ(+e.res.code, uint32_t(APIERR_NON_SUPPORTED_FEATURE));
}

// The wait for a state change: a time-out of 0 does not wait; a lost loop
// current ends it idle with its cause fields (0 without a cause); a SIP
// block is copied for the smaller of its announced and received length.
TEST_F(EccWaits, StateChangeDecoding)
{
    EccCallEvent ev{};
    RES res{};
    const uint32_t before = dev.now_ms();
    EXPECT_EQ(WaitForStateChange(line, 0, &ev, nullptr, &res), -1);
    EXPECT_EQ(dev.now_ms(), before);

    ev.cause = 99;
    peer->feed({{EccModulePeer::event(ECCEV_LOOP_CUR_LOST, {u8(19, 3)})}});
    EXPECT_EQ(WaitForStateChange(line, 1000, &ev, nullptr, &res), 0);
    EXPECT_EQ(ev.state, VSMI_IDLE);
    EXPECT_EQ(ev.cause, 0);

    const Bytes data = {'a', 'b', 'c', 0, 'd', 0};
    peer->feed({{state(VSMI_SIP_HEADER, {u16(ECCTAG_SIP_HEADER_DATA_LEN, 900), u16(ECCTAG_SIP_HEADER_DATA_FLAGS, 0x2F),
                                         EccModulePeer::bytes(ECCTAG_SIP_HEADER_DATA, data)})}});
    EXPECT_EQ(WaitForStateChange(line, 1000, &ev, nullptr, &res), 0);
    EXPECT_EQ(ev.state, VSMI_SIP_HEADER);
    EXPECT_EQ(ev.sip_len, data.size());
    EXPECT_EQ(ev.sip_flags, 0x2Fu);
    EXPECT_EQ(std::memcmp(ev.sip_data, data.data(), data.size()), 0);

    // A COMMAND_ERROR ends the wait with the dispatcher's result.
    peer->feed({{EccModulePeer::event(ECCEV_COMMAND_ERROR, {u8(ECCTAG_ERROR_CODE, 8)})}});
    EXPECT_EQ(WaitForStateChange(line, 1000, &ev, nullptr, &res), -3);
    EXPECT_EQ(res.status, 3u);
    EXPECT_EQ(res.code, 266u);

    // Kept as the protocol has it: a SIP_CALL_ID before a state change in
    // the same wait is cleared by the state's decoding.
    peer->feed({{EccModulePeer::event(ECCEV_SIP_CALL_ID, {EccModulePeer::text(ECCTAG_SIP_CALL_ID, "out@x")}),
                 state(VSMI_OUTGOING_ALERTING)}});
    EXPECT_EQ(WaitForStateChange(line, 1000, &ev, nullptr, &res), 0);
    EXPECT_EQ(ev.state, VSMI_OUTGOING_ALERTING);
    EXPECT_STREQ(ev.outbound_sip_call_id, "");
    // Alone it is kept for the caller.
    peer->feed({{EccModulePeer::event(ECCEV_SIP_CALL_ID, {EccModulePeer::text(ECCTAG_SIP_CALL_ID, "out@x")})},
                {EccModulePeer::event(ECCEV_CONNECT, {u8(19, 3)})}});
    EXPECT_EQ(WaitForStateChange(line, 0, &ev, nullptr, &res), -1);
    EXPECT_STREQ(ev.outbound_sip_call_id, "out@x");

    EXPECT_STREQ(GetVsmiEventString(22), "VSMI_INVALID");
    EXPECT_STREQ(GetVsmiEventString(-5), "VSMI_INVALID");
    EXPECT_STREQ(GetVsmiEventString(21), "VSMI_DIAL_DONE");
}

// Call-progress reports of the board reach the line's queue while
// detection runs or a call-control wait watches the line; some boards'
// own codes are mapped first.
TEST_F(EccWaits, CallProgressReportsQueued)
{
    const struct {
        uint8_t mode;
        uint8_t code;
        int queued_kind, queued_value;  // -1: nothing queued
        uint32_t latest;
    } cases[] = {
        {TOVK_CP_ECC_WAIT, 54, 2, 32, 32}, {TOVK_CP_ECC_WAIT, 56, 3, 0, 39}, {0x01, 34, 2, 34, 34},
        {0x00, 34, -1, -1, 7},
    };
    for (const auto &c : cases) {
        tovk_cc_ws *ws = tovk_cc_ws_of(line);
        ws->cp_queue_read = ws->cp_queue_write = 0;
        line->cp_det_mode = c.mode;
        line->Final_call_progress = 7;
        peer->feed_from(TOVK_FAC_SIG_DET, {{cp_report(c.code)}});
        args_packet rp;
        std::memset(&rp, 0, sizeof(rp));
        rp.timeout = 100;
        ASSERT_EQ(TovkIntRcvProcessPkt(line, &rp), 1);
        EXPECT_EQ(+line->Final_call_progress, c.latest) << int(c.code);
        if (c.queued_kind < 0) {
            EXPECT_EQ(+ws->cp_queue_write, 0);
            continue;
        }
        ASSERT_EQ(+ws->cp_queue_write, 2);
        EXPECT_EQ(+ws->cp_queue[0], c.queued_kind);
        EXPECT_EQ(+ws->cp_queue[1], c.queued_value);
    }
    line->cp_det_mode = 0;
    // The write index wraps to 0 at 128 (an empty queue whose indices
    // stand at the ring's last pair).
    tovk_cc_ws *ws = tovk_cc_ws_of(line);
    ws->cp_queue_read = ws->cp_queue_write = 126;
    line->cp_det_mode = TOVK_CP_ECC_WAIT;
    peer->feed_from(TOVK_FAC_SIG_DET, {{cp_report(33)}});
    args_packet rp;
    std::memset(&rp, 0, sizeof(rp));
    rp.timeout = 100;
    ASSERT_EQ(TovkIntRcvProcessPkt(line, &rp), 1);
    EXPECT_EQ(+ws->cp_queue_write, 0);
    EXPECT_EQ(+ws->cp_queue[127], 33);
    line->cp_det_mode = 0;
    ws->cp_queue_read = ws->cp_queue_write = 0;
}

// The enquiry call of a transfer by the state the transfer needs.
TEST_F(EccWaits, EnquiryCall)
{
    cap_on(86);
    // 104 with the default poll: a tone waiting and ring-back queued end
    // the wait as ring-back heard.
    line->Tone_buffer[0] = '1';
    line->Tone_buffer_in = 1;
    line->Tone_buffer_out = 0;
    tovk_cc_ws *ws = tovk_cc_ws_of(line);
    ws->cp_queue[0] = 2;
    ws->cp_queue[1] = 33;
    ws->cp_queue_read = 0;
    ws->cp_queue_write = 2;
    peer->feed({{state(VSMI_OUTGOING_PROCEEDING)}, {state(VSMI_OUTGOING_ALERTING)}});
    args_cc a = cc();
    MakeEnquiryCall(line, 104, &a);
    EXPECT_EQ(+a.res.status, 0u);
    EXPECT_EQ(+a.res.code, 308u);
    const auto mk = [&] {
        for (const EccCommand &c : ecc())
            if (c.specifier == ECCREQ_MAKE_CALL && c.verb == TOVK_VERB_REQUEST)
                return c;
        return EccCommand{};
    }();
    ASSERT_NE(mk.find(ECCTAG_ENQUIRY), nullptr);
    EXPECT_EQ(mk.find(ECCTAG_ENQUIRY)->as_int(), 1);
    EXPECT_TRUE(a.func == nullptr);
    line->Tone_buffer_in = line->Tone_buffer_out = 0;

    // 104 ending busy on a line left in call progress: the transfer failed.
    peer->feed({{idle(17)}});
    args_cc b = cc();
    MakeEnquiryCall(line, 104, &b);
    EXPECT_EQ(+b.res.status, uint32_t(ZQ_STATUS_ERROR_TRANSFER));
    EXPECT_EQ(+b.res.code, 301u);

    args_cc c = cc();
    MakeEnquiryCall(line, 105, &c);
    EXPECT_EQ(+c.res.status, 2u);
    EXPECT_EQ(+c.res.code, uint32_t(APIERR_BADPARAMETER));
}

// Texts longer than the protocol's limits are cut by the decoder; which
// fields an event keeps depends on its state.
TEST_F(EccWaits, DecoderLimitsAndStates)
{
    const std::string long_number(300, '9'), long_name(60, 'N'), long_conn(40, '7');
    const std::vector<Bytes> incoming = {EccModulePeer::text(ECCTAG_CALLED_PARTY, long_number),
                                         EccModulePeer::text(ECCTAG_NAME_IDENT, long_name),
                                         EccModulePeer::text(ECCTAG_CONNECTED_NUM, long_conn),
                                         u16(ECCTAG_IDLE_CAUSE, 17), u16(ECCTAG_TRANSPORT_TYPE, 2)};
    EccCallEvent ev{};
    RES res{};
    peer->feed({{state(VSMI_INCOMING_STARTED, incoming)}});
    ASSERT_EQ(WaitForStateChange(line, 1000, &ev, nullptr, &res), 0);
    EXPECT_EQ(std::string(ev.called), long_number.substr(0, 255));
    EXPECT_EQ(std::string(ev.name), long_name.substr(0, 50));
    EXPECT_EQ(std::string(ev.connected_num), long_conn.substr(0, 31));
    EXPECT_EQ(ev.cause, 0);  // an idle field, not kept for an incoming call
    EXPECT_EQ(ev.transport, 2);
    EXPECT_EQ(ev.name_char_set, -1);

    peer->feed({{state(VSMI_IDLE, incoming)}});
    ASSERT_EQ(WaitForStateChange(line, 1000, &ev, nullptr, &res), 0);
    EXPECT_EQ(ev.cause, 17);
    EXPECT_STREQ(ev.called, "");
    EXPECT_EQ(ev.transport, 0);

    // A CONNECT keeps a connected number up to 255 characters; one that
    // reports the remote answer starts the event again as active.
    EccCallEvent cev{};
    peer->feed({{EccModulePeer::event(ECCEV_CONNECT, {u8(19, 3), EccModulePeer::text(ECCTAG_CONNECTED_NUM, long_conn)})}});
    int needs_cp = 0;
    EXPECT_EQ(WaitForStateChange(line, 0, &cev, &needs_cp, &res), -1);
    EXPECT_EQ(std::string(cev.connected_num), long_conn);
    peer->feed({{EccModulePeer::event(ECCEV_CONNECT, {u8(19, 3), EccModulePeer::text(ECCTAG_CONNECTED_NUM, long_conn),
                                                      u8(ECCTAG_CP_VALUE, 46)})}});
    ASSERT_EQ(WaitForStateChange(line, 1000, &cev, &needs_cp, &res), 0);
    EXPECT_EQ(cev.state, VSMI_ACTIVE);
    EXPECT_EQ(+line->Final_call_progress, 46u);
}

// ---- Call progress during set-up ----------------------------------------

class EccCallProgress : public EccWaits {
protected:
    void SetUp() override
    {
        EccWaits::SetUp();
        cap_on(86);
    }
    struct Run {
        int rc;
        RES res;
        EccCallEvent ev;
    };
    Run run(int protocol, int start_state, int needs_cp, int64_t timeout = 0,
            int (*func)(LINE_STRUCT *, void *) = nullptr)
    {
        Run r{};
        r.ev.state = start_state;
        args_telephone tel{};
        tel.call_protocol_code = uint32_t(protocol);
        tel.timeout = timeout;
        tel.func = func;
        args_cc a = cc();
        r.rc = RunCallProgress(line, 1, 3, &tel, &a, &r.ev, needs_cp);
        r.res = tel.res;
        return r;
    }
    std::vector<EccCommand> detector() const { return peer->seen(TOVK_FAC_SIG_DET); }
    static Bytes dsp(const Bytes &cmd) { return cmd; }
};

TEST_F(EccCallProgress, ConnectedAtStartWithALineAnswerCode)
{
    const Run r = run(2, VSMI_ACTIVE, 0);
    EXPECT_EQ(+r.rc, 0);
    EXPECT_EQ(+r.res.code, 333u);
    EXPECT_EQ(line->line_state, 2);
    EXPECT_TRUE(detector().empty());
    expect_restored();
}

// A busy report decides after busy_ct reports in a row; another result in
// between starts the count again.
TEST_F(EccCallProgress, BusyCount)
{
    const struct {
        int busy_ct;
        std::vector<uint8_t> reports;
        uint32_t fcp;
    } cases[] = {
        {0, {34}, 301}, {1, {34}, 301}, {3, {34, 34, 34}, 301}, {3, {34, 34, 32, 34, 34}, 328},
        {3, {34, 32, 34, 34, 34}, 301},
    };
    for (const auto &c : cases) {
        pyrn::config::of(line).busy_ct = uint8_t(c.busy_ct);
        std::vector<std::vector<Bytes>> f;
        for (uint8_t v : c.reports)
            f.push_back({cp_report(v)});
        peer->feed_from(TOVK_FAC_SIG_DET, f);
        const Run r = run(1, VSMI_OUTGOING_ALERTING, 0);
        EXPECT_EQ(+r.rc, 0);
        EXPECT_EQ(+r.res.status, 0u);
        EXPECT_EQ(+r.res.code, c.fcp) << c.busy_ct << " " << c.reports.size();
        expect_restored();
        EXPECT_EQ(line->cp_det_mode & 0x0F, 0) << "detection stopped";
    }
}

TEST_F(EccCallProgress, TimeOutsByMilestone)
{
    const struct {
        uint8_t milestones;
        uint32_t fcp;
    } cases[] = {{1, 325}, {2, 325}, {0, 328}};
    for (const auto &c : cases) {
        tovk_cc_ws_of(line)->cp_milestones = c.milestones;
        const Run r = run(1, VSMI_OUTGOING_ALERTING, 0);
        EXPECT_EQ(+r.rc, 0);
        EXPECT_EQ(+r.res.code, c.fcp) << int(c.milestones);
        expect_restored();
    }
}

// CED_TIMEOUT goes only with the tone-answer detection and only when more
// than 1000 ms remain.
TEST_F(EccCallProgress, CedTimeoutOnlyForToneAnswer)
{
    line->phone_params[25] = 100;  // Wait_for_CED: 1000 ms + 1000 ms
    line->phone_params[26] = 0;
    for (int protocol : {1, 2}) {
        peer->clear_seen();
        (void)run(protocol, VSMI_OUTGOING_ALERTING, 1);
        bool ced = false;
        for (const EccCommand &c : detector())
            if (c.verb == TOVK_VERB_SET && c.find(37) != nullptr)
                ced = true;
        EXPECT_EQ(ced, protocol == 1) << protocol;
        ASSERT_FALSE(detector().empty());
        const EccCommand start = [&] {
            for (const EccCommand &c : detector())
                if (c.verb == TOVK_VERB_START)
                    return c;
            return EccCommand{};
        }();
        EXPECT_EQ(start.find(2)->as_int(), protocol == 1 ? 1 : 0);
    }
}

TEST_F(EccCallProgress, T38MediaGivesAnswerTone)
{
    peer->on(TOVK_VERB_REQUEST, ECCREQ_NEGOTIATE_MEDIA,
             {EccModulePeer::event(ECCEV_MEDIA_NEGOTIATED, {u8(19, 3), u8(ECCTAG_MEDIA_TYPE, 2)})});
    const Run r = run(3, VSMI_OUTGOING_ALERTING, 2);
    EXPECT_EQ(+r.rc, 0);
    EXPECT_EQ(+r.res.code, 339u);
    EXPECT_EQ(line->line_state, 2);
    const auto nm = peer->seen(TOVK_FAC_ECC);
    bool asked = false;
    for (const EccCommand &c : nm)
        if (c.specifier == ECCREQ_NEGOTIATE_MEDIA && c.find(ECCTAG_MEDIA_TYPE)->as_int() == 2)
            asked = true;
    EXPECT_TRUE(asked);
    expect_restored();
}

TEST_F(EccCallProgress, LoopCurrentLostAndUserEnd)
{
    peer->feed({{EccModulePeer::event(ECCEV_LOOP_CUR_LOST, {u8(19, 3), u16(ECCTAG_IDLE_CAUSE, 16)})}});
    Run r = run(1, VSMI_OUTGOING_ALERTING, 0);
    EXPECT_EQ(+r.rc, -4);
    EXPECT_EQ(r.ev.state, VSMI_IDLE);
    EXPECT_EQ(r.ev.cause, 16);
    EXPECT_EQ(line->line_state, 0);
    expect_restored();

    // A tone is waiting when a report comes: the application's function
    // ends the run.
    line->Tone_buffer[0] = '5';
    line->Tone_buffer_in = 1;
    line->Tone_buffer_out = 0;
    peer->feed_from(TOVK_FAC_SIG_DET, {{cp_report(33)}});
    r = run(1, VSMI_OUTGOING_ALERTING, 0, 0, [](LINE_STRUCT *, void *) { return 1; });
    EXPECT_EQ(+r.rc, -5);
    EXPECT_EQ(+r.res.status, uint32_t(ZQ_STATUS_USER_TERMINATED));
    EXPECT_EQ(line->line_state, 6);
    expect_restored();
}

}  // namespace
