// The line call API and the divert through a second channel, against the
// scripted module: what each operation asks of the module, in which order,
// and what reaches the caller's record.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <stdlib.h>

#include <gtest/gtest.h>

#include "ecc_line_fixture.h"
#include "ecc_proto.h"
#include "tovk_dialdb.h"
#include "tovk_tel.h"

namespace {

using namespace ecc_test;
using pyrn::testing::EccCommand;

Bytes idle(uint16_t cause, std::vector<Bytes> more = {})
{
    more.insert(more.begin(), u16(ECCTAG_IDLE_CAUSE, cause));
    return state(VSMI_IDLE, more);
}
Bytes capabilities(uint8_t type, uint32_t group)
{
    return EccModulePeer::event(ECCEV_CAPABILITIES,
                                {u8(ECCTAG_TRANSFER_TYPE, type), ScriptedDevice::tag_u32(ECCTAG_TRANSFER_GROUP, group)});
}

int sentinel_callback(LINE_STRUCT *, args_packet *) { return 0; }

class EccLineCall : public EccLine {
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
    static args_telephone tel(int64_t timeout = 5000)
    {
        args_telephone t;
        std::memset(&t, 0, sizeof(t));
        t.timeout = timeout;
        t.call_protocol_code = 2;
        return t;
    }
    // The facility-18 requests the module received, by specifier.
    std::vector<EccCommand> requests(uint32_t specifier) const
    {
        std::vector<EccCommand> out;
        for (const EccCommand &c : ecc())
            if (c.verb == TOVK_VERB_REQUEST && c.specifier == specifier)
                out.push_back(c);
        return out;
    }
};

// The network asks for a retry (retry number 2): the origination places
// the call again with that number and stops when a wait brings 0.
TEST_F(EccLineCall, OriginationRepeatsWhileTheNetworkAsksForARetry)
{
    peer->feed({{idle(16, {u8(ECCTAG_RETRY_NUMBER, 2)})}, {state(VSMI_ACTIVE)}});
    char number[] = "5551234";
    args_telephone t = tel();
    t.phonenum = number;
    TovkIntLineOriginateCallISDN(line, &t);
    EXPECT_EQ(+t.res.status, 0u);
    EXPECT_EQ(+t.res.code, 333u);  // answered
    const auto calls = requests(ECCREQ_MAKE_CALL);
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_NE(calls[0].find(ECCTAG_RETRY_NUMBER), nullptr);
    EXPECT_EQ(calls[0].find(ECCTAG_RETRY_NUMBER)->as_int(), 0);
    ASSERT_NE(calls[1].find(ECCTAG_RETRY_NUMBER), nullptr);
    EXPECT_EQ(calls[1].find(ECCTAG_RETRY_NUMBER)->as_int(), 2);
    EXPECT_EQ(calls[1].find(ECCTAG_CALLED_PARTY)->as_text(), "5551234");
}

// A set-up that fails is reported as it is and nothing is waited for.
TEST_F(EccLineCall, OriginationWhoseSetupFailsDoesNotWait)
{
    on_trunk(0);  // the DSP channel is on no trunk: no call control
    args_telephone t = tel();
    char number[] = "123";
    t.phonenum = number;
    t.cause_code = 77;
    TovkIntLineOriginateCallISDN(line, &t);
    EXPECT_EQ(+t.res.status, uint32_t(ZQ_STATUS_ERROR));
    EXPECT_NE(+t.res.code, 0u);
    EXPECT_TRUE(requests(ECCREQ_MAKE_CALL).empty());
    EXPECT_EQ(+t.cause_code, 77u);  // no completion to copy from
}

// With no database, the check lets every number through: the call is
// placed and its outcome handed to the (absent) database.
TEST_F(EccLineCall, OriginationThroughTheDialDatabaseWithoutOne)
{
    peer->feed({{state(VSMI_ACTIVE)}});
    char number[] = "5551234";
    args_telephone t = tel();
    t.phonenum = number;
    t.raw_number = number;
    TovkIntLineOrigCallDBISDN(line, &t);
    EXPECT_EQ(+t.res.status, 0u);
    // The record is packed: its fields are read by value.
    const int64_t wait_time = t.wait_time;
    RES *const db_res = t.db_res;
    EXPECT_EQ(wait_time, 0);
    EXPECT_EQ(requests(ECCREQ_MAKE_CALL).size(), 1u);
    EXPECT_EQ(db_res, &t.res);
}

// The database's clock for the origination through a database file.
uint32_t g_dial_now = 1700000000;
uint32_t dial_clock() { return g_dial_now; }

// Through a database whose country rules pause a number 29 s after an
// unsuccessful attempt: a busy attempt recorded, the origination answers
// (2, 8 TOOSOON) with the 30 s still to wait (reason 2) and places no call;
// once the pause is over the call is placed, and its answer clears the
// number's record.
TEST_F(EccLineCall, OriginationThroughTheDialDatabaseWaitsOutAPause)
{
    char tmpl[] = "/tmp/pyrn-origdb-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, db = dir + "/dial.db";
    tovk_dialdb_set_clock(dial_clock);
    uint8_t *p = line->phone_params;
    p[174] = 0x01;  // records per number
    p[176] = 0;     // no limit of unsuccessful attempts in a window
    p[188] = 29;    // first pause after an unsuccessful attempt, s (16 bits)
    p[189] = 0;
    char number[] = "5551234";
    args_telephone t = tel();
    t.phonenum = number;
    t.raw_number = number;
    t.db_file = db.c_str();
    const RES busy = {0, 301};
    t.db_res = const_cast<RES *>(&busy);
    ASSERT_EQ(TovkIntDialDBUpdate(line, &t), 0) << t.res.status << " " << t.res.code;

    t = tel();
    t.phonenum = number;
    t.raw_number = number;
    t.db_file = db.c_str();
    TovkIntLineOrigCallDBISDN(line, &t);
    EXPECT_EQ(+t.res.status, uint32_t(ZQ_STATUS_ERROR));
    EXPECT_EQ(+t.res.code, uint32_t(APIERR_TOOSOON));
    const int64_t wait_time = t.wait_time;
    const uint32_t reason = t.reason;
    EXPECT_EQ(wait_time, 30);
    EXPECT_EQ(reason, 2u);
    EXPECT_TRUE(requests(ECCREQ_MAKE_CALL).empty()) << "no call while the number waits";

    g_dial_now += 30;
    peer->feed({{state(VSMI_ACTIVE)}});
    t = tel();
    t.phonenum = number;
    t.raw_number = number;
    t.db_file = db.c_str();
    TovkIntLineOrigCallDBISDN(line, &t);
    EXPECT_EQ(+t.res.status, 0u);
    EXPECT_EQ(+t.res.code, 333u);  // answered
    EXPECT_EQ(requests(ECCREQ_MAKE_CALL).size(), 1u);
    t = tel();
    t.raw_number = number;
    t.db_file = db.c_str();
    EXPECT_EQ(TovkIntDialDBCheck(line, &t), 0);
    const int64_t after = t.wait_time;
    EXPECT_EQ(after, 0) << "the answer removed the number's record";
    tovk_dialdb_set_clock(nullptr);
    (void)std::system(("rm -rf '" + dir + "'").c_str());
}

// Dial string: on an idle line it places a call and returns at alerting.
TEST_F(EccLineCall, DialStringOnAnIdleLinePlacesACallAndWaitsForAlerting)
{
    // The number is dialled out, then the far end alerts.
    peer->feed({{state(VSMI_OUTGOING_ALERTING)}, {state(VSMI_DIAL_DONE)}});
    char number[] = "4711";
    args_telephone t = tel();
    t.phonenum = number;
    TovkIntLineDialStringISDN(line, &t);
    EXPECT_EQ(+t.res.status, 0u);
    ASSERT_EQ(requests(ECCREQ_MAKE_CALL).size(), 1u);
    EXPECT_TRUE(peer->tones().empty());
}

// Dial string on a line with an active call plays the digits on it.
TEST_F(EccLineCall, DialStringOnAnActiveCallPlaysTheDigits)
{
    peer->set_bchannel_state(VSMI_ACTIVE);
    line->line_state = 2;
    cap_on(93);  // DTMF generation
    char digits[] = "12#";
    args_telephone t = tel();
    t.phonenum = digits;
    TovkIntLineDialStringISDN(line, &t);
    EXPECT_EQ(peer->tones(), "12#");
    EXPECT_TRUE(requests(ECCREQ_MAKE_CALL).empty());
}

// Waiting for a call: a time limit that runs out disarms ring detection;
// a negative one waits as long but leaves it armed.
TEST_F(EccLineCall, WaitForCallDisarmsRingDetectionOnlyForAPositiveTimeout)
{
    const struct {
        int64_t timeout;
        size_t ring_detects;
    } cases[] = {{5000, 2}, {-5000, 1}};
    for (const auto &c : cases) {
        peer->clear_seen();
        args_telephone t = tel(c.timeout);
        TovkIntLineWaitForCallISDN(line, &t);
        EXPECT_EQ(+t.res.status, 0u) << c.timeout;
        EXPECT_EQ(+t.res.code, 353u) << c.timeout;
        const auto rd = requests(ECCREQ_RING_DETECT);
        ASSERT_EQ(rd.size(), c.ring_detects) << c.timeout;
        EXPECT_EQ(rd[0].find(ECCTAG_RING_MODE)->as_int(), 1);
        if (c.ring_detects == 2) {
            EXPECT_EQ(rd[1].find(ECCTAG_RING_MODE)->as_int(), 0);
        }
    }
}

// The transfer modes the port reports decide the starter; a line state
// the transfer cannot start from is refused before anything is asked.
TEST_F(EccLineCall, TransferModesAndStates)
{
    const struct {
        uint32_t line_state;
        int mode;  // -1: no capability answer expected
        bool second;
        uint32_t status, code;
        size_t holds;
    } cases[] = {
        {102, -1, false, 2, APIERR_BADPARAMETER, 0},
        {109, 0, false, 2, APIERR_BOARDCAPABILITY, 0},
        {109, 5, false, 2, APIERR_BOARDCAPABILITY, 0},
        {109, 2, false, 2, APIERR_BADPARAMETER, 0},
        {109, 4, false, 2, APIERR_BADPARAMETER, 0},
        // Single channel: the call is put on hold first (refused here, so
        // the transfer is cancelled).
        {109, 1, false, 2, APIERR_BADSTATE, 0},
        {109, 3, false, 2, APIERR_BADSTATE, 0},
    };
    for (const auto &c : cases) {
        peer->clear_seen();
        if (c.mode >= 0) {
            peer->on(TOVK_VERB_REQUEST, ECCREQ_GET_CAPABILITIES, {capabilities(uint8_t(c.mode), 7)});
            // The cancel asks again.
            peer->on(TOVK_VERB_REQUEST, ECCREQ_GET_CAPABILITIES, {capabilities(uint8_t(c.mode), 7)});
        }
        line->line_state = 0;  // hold refuses a line without a call
        args_telephone t = tel();
        t.transfer_line_state = c.line_state;
        TovkIntLineTransfer(line, &t);
        EXPECT_EQ(+t.res.status, c.status) << c.line_state << "/" << c.mode;
        EXPECT_EQ(+t.res.code, c.code) << c.line_state << "/" << c.mode;
        EXPECT_EQ(requests(ECCREQ_GET_CAPABILITIES).empty(), c.mode < 0) << c.line_state << "/" << c.mode;
        EXPECT_EQ(requests(ECCREQ_HOLD_CALL).size(), c.holds);
        EXPECT_TRUE(requests(ECCREQ_MAKE_CALL).empty());
    }
}

// An unsupervised single-channel transfer from an active call: hold, the
// enquiry call answered, COMPLETE_TRANSFER, TRANSFER_COMPLETED and the
// release, all within the one call.
TEST_F(EccLineCall, UnsupervisedSingleChannelTransferCompletesInTheSameCall)
{
    peer->set_bchannel_state(VSMI_ACTIVE);
    line->line_state = 2;
    peer->on(TOVK_VERB_REQUEST, ECCREQ_GET_CAPABILITIES, {capabilities(1, 0)});
    peer->on(TOVK_VERB_REQUEST, ECCREQ_HOLD_CALL, {EccModulePeer::event(ECCEV_CALL_ON_HOLD, {u8(19, 3)})});
    peer->set_state_after(TOVK_VERB_REQUEST, ECCREQ_HOLD_CALL, VSMI_IDLE, 1);
    peer->set_state_after(TOVK_VERB_REQUEST, ECCREQ_MAKE_CALL, VSMI_ACTIVE, 1);
    peer->set_state_after(TOVK_VERB_REQUEST, ECCREQ_COMPLETE_TRANSFER, VSMI_IDLE, 0);
    peer->feed({{state(VSMI_OUTGOING_PROCEEDING)}, {state(VSMI_ACTIVE)}});
    char number[] = "200";
    args_telephone t = tel();
    t.phonenum = number;
    t.transfer_line_state = 109;
    // The enquiry is up; the module finds one call held and completes.
    peer->on(TOVK_VERB_REQUEST, ECCREQ_COMPLETE_TRANSFER,
             {EccModulePeer::event(ECCEV_TRANSFER_COMPLETED, {u8(19, 3)}), idle(16)});
    TovkIntLineTransfer(line, &t);
    EXPECT_EQ(+t.res.status, 0u) << t.res.code;
    const std::vector<uint32_t> order = [&] {
        std::vector<uint32_t> o;
        for (const EccCommand &c : ecc())
            if (c.verb == TOVK_VERB_REQUEST &&
                (c.specifier == ECCREQ_HOLD_CALL || c.specifier == ECCREQ_MAKE_CALL ||
                 c.specifier == ECCREQ_COMPLETE_TRANSFER || c.specifier == ECCREQ_DROP_CALL))
                o.push_back(c.specifier);
        return o;
    }();
    EXPECT_EQ(order, (std::vector<uint32_t>{ECCREQ_HOLD_CALL, ECCREQ_MAKE_CALL, ECCREQ_COMPLETE_TRANSFER}));
    const auto mk = requests(ECCREQ_MAKE_CALL);
    ASSERT_EQ(mk.size(), 1u);
    EXPECT_EQ(mk[0].find(ECCTAG_ENQUIRY)->as_int(), 1);
}

// The protocol query on the bus returns h1x0 without asking the module.
TEST_F(EccLineCall, ProtocolOfABusLineIsKnownWithoutAsking)
{
    on_trunk(14);
    args_telephone t = tel();
    EXPECT_EQ(TovkIntLineCCProtocolGet(line, &t), 2);
    EXPECT_TRUE(requests(ECCREQ_GET_PROTOCOL).empty());
}

// Loop-current detection on a line without a call is a plain success;
// with a call, enable starts the B-channel's event monitor and disable
// filters the event out again.
TEST_F(EccLineCall, LoopCurrentDetection)
{
    RES r{9, 9};
    TovkIntLoopCurrentDetectEnableISDN(line, &r);
    EXPECT_EQ(+r.status, 0u);
    EXPECT_TRUE(ecc().empty());

    line->line_state = 2;
    peer->set_bchannel_state(VSMI_ACTIVE);
    TovkIntLoopCurrentDetectEnableISDN(line, &r);
    EXPECT_EQ(+r.status, 0u);
    ASSERT_FALSE(ecc().empty());
    EXPECT_EQ(ecc().back().verb, uint32_t(TOVK_VERB_START));
    EXPECT_EQ(ecc().back().find(ECCTAG_AUTO_RESET)->as_int(), 1);
    peer->clear_seen();
    peer->on(TOVK_VERB_REQUEST, ECCREQ_EVENT_FILTER, {});
    TovkIntLoopCurrentDetectDisableISDN(line, &r);
    const auto f = requests(ECCREQ_EVENT_FILTER);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].find(ECCTAG_EVENT_FILTER)->as_int(), 1);
}

// ---- Divert through a second channel ----------------------------------------

constexpr uint8_t kSecondChannel = 8;  // channel record index 6

class EccDivert : public EccLineCall {
protected:
    LINE_STRUCT *second = nullptr;
    void SetUp() override
    {
        EccLineCall::SetUp();
        cap_on(87);  // call switching
        peer->set_pcm_conn_reply(0);
        peer->set_bchannel_state(VSMI_INCOMING_ALERTING);
        line->line_state = 1;
        // Line A on B-channel 3 of trunk port 1, the second line on
        // B-channel 4 of the same port (their lookups are remembered).
        fill(kChannel, 1, 3);
        fill(kSecondChannel, 1, 4);
    }
    void TearDown() override
    {
        if (second != nullptr) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkSessionDetach(second, &la);
        }
        EccLineCall::TearDown();
    }
    void fill(uint8_t channel, uint32_t port, uint32_t bchannel, uint32_t port_class = 15)
    {
        ecc_channel_record &r = records[channel - 2];
        r.port = port;
        r.bchannel = bchannel;
        r.flags = port_class;
        r.used = 1;
    }
    // A second line attached on channel 8 of the module.
    LINE_STRUCT *attach_second()
    {
        dev.add_unit(1, addr(0, kSecondChannel, kModule, 1));
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.dest_addr.mm_bChannel = 1;  // unit 1
        LINE_STRUCT *l = TovkSessionAttach(&la);
        EXPECT_NE(l, nullptr);
        if (l != nullptr)
            peer->add_line(dev.last_session(), VSMI_IDLE);
        return l;
    }
    struct Conn {
        uint32_t mode, src_class, src_unit, src_slot, dst_class, dst_unit, dst_slot;
        bool operator==(const Conn &o) const
        {
            return mode == o.mode && src_class == o.src_class && src_unit == o.src_unit && src_slot == o.src_slot &&
                   dst_class == o.dst_class && dst_unit == o.dst_unit && dst_slot == o.dst_slot;
        }
    };
    // The PCM_CONN requests the switch received, in order.
    std::vector<Conn> connections() const
    {
        std::vector<Conn> out;
        for (const EccCommand &c : peer->seen(TOVK_FAC_CALL_SW)) {
            if (c.verb != TOVK_VERB_REQUEST || c.specifier != 2)
                continue;
            Conn k{};
            for (const auto &t : c.tags) {
                if (t.id == 3)
                    k.mode = uint32_t(t.as_int());
            }
            // The endpoints are lists: class (16), unit (6), slot (8).
            auto endpoint = [&](uint32_t id, uint32_t *cls, uint32_t *unit, uint32_t *slot) {
                const auto *l = c.find(id);
                if (l == nullptr)
                    return;
                // Each tag of the list: its length (of what follows), id,
                // type, then the value, little-endian.
                const Bytes &v = l->value;
                size_t i = 0;
                while (i < v.size()) {
                    const size_t len = v[i];
                    if (len < 2 || i + 1 + len > v.size())
                        break;
                    const uint32_t tid = v[i + 1];
                    uint32_t val = 0;
                    for (size_t b = len - 2; b > 0; --b)
                        val = val << 8 | v[i + 2 + b];
                    if (tid == 16)
                        *cls = val;
                    else if (tid == 6)
                        *unit = val;
                    else if (tid == 8)
                        *slot = val;
                    i += 1 + len;
                }
            };
            endpoint(4, &k.src_class, &k.src_unit, &k.src_slot);
            endpoint(9, &k.dst_class, &k.dst_unit, &k.dst_slot);
            out.push_back(k);
        }
        return out;
    }
};

// The divert's switch connections, in order: both trunk B-channels off
// their DSP channels and joined, the forward divert, the second line's
// call cleared, every connection put back.
TEST_F(EccDivert, SwitchConnectionsAroundTheForwardDivert)
{
    second = attach_second();
    ASSERT_NE(second, nullptr);
    peer->on(TOVK_VERB_REQUEST, ECCREQ_FORWARD_DIVERT, {EccModulePeer::event(ECCEV_CALL_DIVERTED, {u8(19, 3)})});
    args_cc cc;
    std::memset(&cc, 0, sizeof(cc));
    cc.timeout = 5000;
    cc.lp_second_channel = second;
    TovkIntCallWaitForDivert(line, &cc);
    EXPECT_EQ(+cc.res.status, 0u) << cc.res.code;
    const std::vector<Conn> want = {
        {0, 15, 0, 3, 0, kChannel, 0},       {0, 15, 0, 4, 0, kSecondChannel, 0},
        {3, 15, 0, 3, 15, 0, 4},             {0, 15, 0, 3, 15, 0, 4},
        {0, 15, 0, 4, 15, 0, 3},             {1, 0, kChannel, 0, 15, 0, 3},
        {1, 0, kSecondChannel, 0, 15, 0, 4},
    };
    EXPECT_EQ(connections(), want);
    const auto fwd = requests(ECCREQ_FORWARD_DIVERT);
    ASSERT_EQ(fwd.size(), 1u);
    EXPECT_EQ(fwd[0].find(ECCTAG_SECOND_CHANNEL_ID)->as_int(), kSecondChannel);
    EXPECT_EQ(fwd[0].find(ECCTAG_SECOND_BCHANNEL_ID)->as_int(), 4);
}

// The forward divert's outcomes as the wait reports them.
TEST_F(EccDivert, OutcomesOfTheForwardDivert)
{
    second = attach_second();
    ASSERT_NE(second, nullptr);
    const struct {
        const char *what;
        std::vector<Bytes> answer;
        uint32_t status, code;
    } cases[] = {
        {"diverted", {EccModulePeer::event(ECCEV_CALL_DIVERTED, {u8(19, 3)})}, 0, 0},
        {"rejected", {EccModulePeer::event(ECCEV_CALL_DIVERT_REJECTED, {u8(19, 3)})}, 2, 300},
        {"timed out in the network", {EccModulePeer::event(ECCEV_CALL_DIVERT_TIMEOUT, {u8(19, 3)})}, 2, 301},
        {"no answer here", {}, ZQ_STATUS_TIMEOUT, 0},
    };
    for (const auto &c : cases) {
        peer->clear_seen();
        peer->on(TOVK_VERB_REQUEST, ECCREQ_FORWARD_DIVERT, c.answer);
        args_cc cc;
        std::memset(&cc, 0, sizeof(cc));
        cc.timeout = 2000;
        cc.lp_second_channel = second;
        TovkIntCallWaitForDivert(line, &cc);
        EXPECT_EQ(+cc.res.status, c.status) << c.what;
        EXPECT_EQ(+cc.res.code, c.code) << c.what;
        // The switch is put back whatever the outcome.
        EXPECT_EQ(connections().size(), 7u) << c.what;
    }
}

// A second line of another module is refused and the switch left alone.
TEST_F(EccDivert, SecondLineOfAnotherModuleIsRefused)
{
    dev.add_unit(1, addr(0, 4, 3, 1));
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    la.dest_addr.mm_bChannel = 1;  // unit 1
    second = TovkSessionAttach(&la);
    ASSERT_NE(second, nullptr);
    args_cc cc;
    std::memset(&cc, 0, sizeof(cc));
    cc.lp_second_channel = second;
    TovkIntCallWaitForDivert(line, &cc);
    EXPECT_EQ(+cc.res.status, 2u);
    EXPECT_EQ(+cc.res.code, uint32_t(APIERR_BADPARAMETER));
    EXPECT_TRUE(peer->seen(TOVK_FAC_CALL_SW).empty());
    EXPECT_TRUE(requests(ECCREQ_FORWARD_DIVERT).empty());
}

// Without a second line the first channel of the module nobody holds is
// taken, used and detached again; with every channel held nothing is.
TEST_F(EccDivert, FreeChannelOfTheModuleIsFoundAndGivenBack)
{
    // Channel 8 of the module, machine 0, is the only other address; the
    // line found there is answered like any second line.
    dev.add_address(addr(0, kSecondChannel, kModule, 0));
    peer->add_line(0, VSMI_IDLE);
    const uint32_t before = dev.last_session();
    LINE_STRUCT *found = FindFirstAvailableOnModule(line, 0, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->dest_addr.mm_bChannel, kSecondChannel);
    EXPECT_GT(dev.last_session(), before);
    // Held now: the search finds nothing more.
    EXPECT_EQ(FindFirstAvailableOnModule(line, 0, 0), nullptr);
    args_line_admin la;
    std::memset(&la, 0, sizeof(la));
    TovkIntSessionDetach(found, &la);

    // The wait attaches it, and gives it back at the end.
    peer->on(TOVK_VERB_REQUEST, ECCREQ_FORWARD_DIVERT, {EccModulePeer::event(ECCEV_CALL_DIVERTED, {u8(19, 3)})});
    args_cc cc;
    std::memset(&cc, 0, sizeof(cc));
    cc.timeout = 2000;
    TovkIntCallWaitForDivert(line, &cc);
    LINE_STRUCT *again = FindFirstAvailableOnModule(line, 0, 0);
    EXPECT_NE(again, nullptr);
    if (again != nullptr)
        TovkIntSessionDetach(again, &la);
}

}  // namespace
