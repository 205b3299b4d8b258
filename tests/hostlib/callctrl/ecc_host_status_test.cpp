// Host-status notification and host-module reconfiguration on the
// in-process driver, against a scripted host module (a board peer serving
// facility 19 on channel 1): the query, the subscription and its events
// reaching the application's callback, and the reconfiguration's answer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "board_peer.h"
#include "ecc_packet.h"
#include "tovk_ipcc.h"
#include "tovk_ipnotify.h"
#include "tovk_line.h"
#include "tovk_pkt.h"
#include "varnel_inproc.h"

namespace {

using pyrn::testing::BoardPeer;
using Bytes = BoardPeer::Bytes;

// Exercises host-status notification and host-module reconfiguration against a peer whose replies
// the fixture scripts. A test sets the fixture's reply fields, makes the call, then checks the
// result block, the recorded requests and the line's own state. Commands reach the peer through
// answer(), which logs those for facility 19 and builds the matching event. Status changes take a
// second path: change() pokes the peer, receive_for() takes the resulting event in, and on_status
// copies it through g_seen into the fixture's Seen. Reply fields must therefore be set before the
// call that makes the peer answer.
constexpr uint8_t kModule = 7;
constexpr int kPeerKey = 7150;
// A request of the line that makes the scripted host module send a change.
constexpr uint32_t kPoke = 0x3F01;

// The value goes out low byte first: 200 becomes C8 00, and 0x1234 would become 34 12.
Bytes u16(uint32_t id, uint16_t v) { return BoardPeer::tag(id, IP_CC_TYPE_U16, Bytes{uint8_t(v), uint8_t(v >> 8)}); }

// A host-status report of n gateways (status 10 + i, response 200 + i).
Bytes status_event(uint32_t code, int gateways)
{
    std::vector<Bytes> tags = {u16(IP_CC_HOST_STATUS_NOTIFY_TYPE_TAG, 1)};
    // The tags carry no gateway index, so position alone tells gateways apart and each status must
    // be followed by its own response. Two gateways give 10, 200, 11, 201 after the type tag.
    for (int i = 0; i < gateways; ++i) {
        tags.push_back(u16(IP_CC_HOST_STATUS_GATEWAY_STATUS_TAG, uint16_t(10 + i)));
        tags.push_back(u16(IP_CC_HOST_STATUS_GATEWAY_RESPONSE_TAG, uint16_t(200 + i)));
    }
    return BoardPeer::command(TOVK_VERB_EVENT, code, tags);
}

// What the callback last received. The count is raised after type and block are written, so code
// that sees the new count also sees the values belonging to it.
struct Seen {
    std::atomic<int> calls{0};
    uint32_t type = 0;
    args_ipcallcontrol_notify block{};
};
// The callback's signature has no room for a context pointer, so it finds the running test's
// record here. Null outside a test, when on_status ignores what it is given.
Seen *g_seen = nullptr;

int on_status(LINE_STRUCT *, uint32_t type, void *block)
{
    if (g_seen != nullptr) {
        g_seen->type = type;
        // Copied rather than kept as a pointer, so the checks made after the wait do not depend on
        // how long the caller's block lives.
        std::memcpy(&g_seen->block, block, sizeof(g_seen->block));
        g_seen->calls++;
    }
    return 0;
}

class HostStatusTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_seen = &seen;
        BoardPeer::use_inproc_driver();
        ASSERT_TRUE(peer.start(kModule, kPeerKey, {{TOVK_FAC_IP_CC, 1, 1}}));
        ASSERT_TRUE(peer.configured());
        // Installed before the attach so that the peer is fully scripted once a line exists. The
        // lambda holds this, so the peer has to be ended while the fixture is still alive.
        peer.set_handler([this](const Bytes &in) { return answer(in); });
        args_line_admin la;
        std::memset(&la, 0, sizeof(la));
        la.unit = -1;
        la.dest_addr = m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, 0};
        la.present = 1;
        line = TovkIntSessionAttach(&la);
        // A failure here skips the test body but not TearDown, which is why TearDown tests line
        // for null.
        ASSERT_NE(line, nullptr) << la.res.status << "," << la.res.code;
    }
    void TearDown() override
    {
        if (line != nullptr) {
            args_line_admin la;
            std::memset(&la, 0, sizeof(la));
            TovkIntSessionDetach(line, &la);
        }
        // Ended after the line has detached and before the driver shuts down.
        // FailedSubscriptionKeepsTheCallbackInPlace has already ended the peer itself, so this can
        // be a second call.
        peer.end_process();
        (void)varnel_inproc_shutdown();
        g_seen = nullptr;
    }

    // The scripted host module.
    std::vector<Bytes> answer(const Bytes &in)
    {
        uint32_t facility = 0, verb = 0, specifier = 0, tag = 0;
        if (!BoardPeer::first_command(in, &facility, &verb, &specifier, &tag))
            return {};
        // Checked ahead of the facility filter because the poke is addressed to the admin
        // facility. It returns before requests is touched, so change() does not disturb what
        // requests.back() shows.
        if (facility == TOVK_FAC_ADMIN && verb == TOVK_VERB_REQUEST && specifier == kPoke) {
            m_tovk_addr to;
            std::memcpy(&to, &in[TOVK_PKT_OFF_REPLY], 4);
            // The event is sent to the poke's reply address, and its source is facility 19 on
            // channel 1 rather than the admin address that was poked.
            return {BoardPeer::packet(to, m_tovk_addr{TOVK_FAC_IP_CC, 1, kModule, to.mm_bMachine},
                                      {status_event(IP_CC_HOST_STATUS_CHANGE_NOTIFY_EVENT, pending_change)})};
        }
        if (facility != TOVK_FAC_IP_CC)
            return {};
        // Logged before any matching, so a facility 19 command that gets no reply still shows up
        // in the tests' checks.
        requests.push_back({verb, specifier});
        if (verb == TOVK_VERB_REQUEST && specifier == IP_CC_HOST_STATUS_REQUEST)
            return {BoardPeer::reply(in, {status_event(IP_CC_HOST_STATUS_NOTIFY_EVENT, gateways)})};
        if (specifier == IP_CC_HOST_STATUS_NOTIFY_REQUEST && (verb == TOVK_VERB_START || verb == TOVK_VERB_FINISH)) {
            const uint32_t ev = verb == TOVK_VERB_START ? IP_CC_HOST_STATUS_NOTIFY_STARTED_EVENT
                                                       : IP_CC_HOST_STATUS_NOTIFY_FINISHED_EVENT;
            return {BoardPeer::reply(
                in, {BoardPeer::command(TOVK_VERB_EVENT, ev, {BoardPeer::tag_u32(IP_CC_ERROR_CODE_TAG, 0)})})};
        }
        if (verb == TOVK_VERB_REQUEST && specifier == IP_CC_RECONFIGURE_REQUEST) {
            std::vector<Bytes> tags;
            // A negative code leaves the tag out altogether, which the caller must tell apart from
            // a tag holding 0.
            if (reconfigure_code >= 0)
                tags.push_back(BoardPeer::tag_u32(IP_CC_ERROR_CODE_TAG, uint32_t(reconfigure_code)));
            return {BoardPeer::reply(in, {BoardPeer::command(TOVK_VERB_EVENT, IP_CC_RECONFIGURE_EVENT, tags)})};
        }
        return {};
    }

    // A status change from the host module to the line: the line pokes the
    // peer, whose answer is the change (the driver lets a module's
    // serving thread answer any of its addresses).
    void change(int n)
    {
        // Set before the poke is sent, since answer() reads it while building the event.
        pending_change = n;
        const m_tovk_addr own = *TovkLineSrcAddrAccess(line);
        unsigned char cmd[16];
        args_packet a;
        std::memset(&a, 0, sizeof(a));
        a.verb = TOVK_VERB_REQUEST;
        a.specifier = kPoke;
        ASSERT_GT(ecc_form_cmd(&a, cmd, sizeof(cmd), 0, 0, 0, static_cast<void *>(nullptr)), 0);
        ASSERT_TRUE(ecc_send_formed(line, own, m_tovk_addr{TOVK_FAC_ADMIN, 1, kModule, own.mm_bMachine}, &a, 1000));
    }
    // Receives on the line for a while (bounded), so that arriving events
    // are dispatched.
    void receive_for(uint32_t ms)
    {
        args_packet w;
        std::memset(&w, 0, sizeof(w));
        w.facility = TOVK_FAC_IP_CC;
        w.verb = TOVK_VERB_EVENT;
        // The peer sends no event with this specifier, so the wait is not satisfied by a status
        // change and goes on receiving until the timeout.
        w.specifier = 999;
        w.timeout = ms;
        w.no_hangup = 1;
        (void)TovkIntWaitCmd(line, &w);
    }
    // Builds a zeroed request block. The two arguments select the exchange: with a callback,
    // enable 1 sends START and enable 0 sends FINISH; without one, either value sends a plain
    // status query, and enable still sets or clears the notify bit.
    args_ipcallcontrol_notify block(uint32_t enable, TOVK_IPCC_NOTIFY_CB cb)
    {
        args_ipcallcontrol_notify b;
        std::memset(&b, 0, sizeof(b));
        b.enable = enable;
        b.notify_type = TOVK_IPCC_NOTIFY_HOST_STATUS;
        b.callback = cb;
        return b;
    }

    // Declared first and so destroyed last, after the fields its handler uses; TearDown ends it
    // before that can matter.
    BoardPeer peer;
    LINE_STRUCT *line = nullptr;
    Seen seen;
    std::vector<std::pair<uint32_t, uint32_t>> requests;
    // More than the four entries the query test reads back, so the default reply also covers a
    // surplus.
    int gateways = 6;
    int reconfigure_code = -1;
    int pending_change = 0;
};

TEST_F(HostStatusTest, QueryOfSixGatewaysFillsFour)
{
    args_ipcallcontrol_notify b = block(1, nullptr);
    TovkIPCallControlNotify(line, &b);
    ASSERT_EQ(b.res.status, uint32_t(ZQ_STATUS_OK)) << b.res.code;
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], std::make_pair(uint32_t(TOVK_VERB_REQUEST), uint32_t(IP_CC_HOST_STATUS_REQUEST)));
    // Entries 0 to 3 must hold 10 to 13 and 200 to 203; the reported pairs 14, 204 and 15, 205
    // have no entry to go to.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(b.gateways[i].gateway_status, uint32_t(10 + i)) << i;
        EXPECT_EQ(b.gateways[i].gateway_response, uint32_t(200 + i)) << i;
    }
    EXPECT_EQ(line->notify_mask & 1u, 1u) << "a query with enable set sets the bit";
}

TEST_F(HostStatusTest, SubscriptionDeliversChangesUntilStopped)
{
    args_ipcallcontrol_notify b = block(1, on_status);
    TovkIPCallControlNotify(line, &b);
    ASSERT_EQ(b.res.status, uint32_t(ZQ_STATUS_OK)) << b.res.code;
    EXPECT_EQ(requests.back(), std::make_pair(uint32_t(TOVK_VERB_START), uint32_t(IP_CC_HOST_STATUS_NOTIFY_REQUEST)));
    change(2);
    receive_for(300);
    ASSERT_EQ(seen.calls.load(), 1);
    EXPECT_EQ(seen.type, 1u);
    EXPECT_EQ(seen.block.gateways[1].gateway_status, 11u);
    EXPECT_EQ(seen.block.gateways[1].gateway_response, 201u);
    // The event named gateways 0 and 1, so entry 2 must reach the callback as zero, not as
    // leftover data.
    EXPECT_EQ(seen.block.gateways[2].gateway_status, 0u) << "two pairs reported";
    EXPECT_EQ(line->in_callback, 0u) << "the callback frame is closed";

    // stopped (the callback stays stored): an event is read and dropped
    b = block(0, on_status);
    TovkIPCallControlNotify(line, &b);
    ASSERT_EQ(b.res.status, uint32_t(ZQ_STATUS_OK));
    EXPECT_EQ(requests.back(), std::make_pair(uint32_t(TOVK_VERB_FINISH), uint32_t(IP_CC_HOST_STATUS_NOTIFY_REQUEST)));
    EXPECT_EQ(line->notify_mask & 1u, 0u);
    change(1);
    receive_for(300);
    EXPECT_EQ(seen.calls.load(), 1) << "nothing called while the bit is clear";
}

TEST_F(HostStatusTest, StopWithoutCallbackQueriesAndClearsTheBit)
{
    args_ipcallcontrol_notify b = block(1, on_status);
    TovkIPCallControlNotify(line, &b);
    ASSERT_EQ(line->notify_mask & 1u, 1u);
    b = block(0, nullptr);
    TovkIPCallControlNotify(line, &b);
    ASSERT_EQ(b.res.status, uint32_t(ZQ_STATUS_OK));
    // Despite the earlier subscription, a null callback sends the query and not FINISH.
    EXPECT_EQ(requests.back(), std::make_pair(uint32_t(TOVK_VERB_REQUEST), uint32_t(IP_CC_HOST_STATUS_REQUEST)));
    EXPECT_EQ(line->notify_mask & 1u, 0u);
    // The block is filled even when the call clears the bit: entry 3 holds 200 + 3.
    EXPECT_EQ(b.gateways[3].gateway_response, 203u);
}

// Does nothing, but its address differs from on_status, so a wrongly stored callback shows up in
// the pointer comparison.
int other_status(LINE_STRUCT *, uint32_t, void *) { return 0; }

// The line's callback is the one of the last exchange the host module
// answered: a start or stop that never reached it (the module gone) leaves
// the callback and the bit as they were.
TEST_F(HostStatusTest, FailedSubscriptionKeepsTheCallbackInPlace)
{
    args_ipcallcontrol_notify b = block(1, on_status);
    TovkIPCallControlNotify(line, &b);
    ASSERT_EQ(b.res.status, uint32_t(ZQ_STATUS_OK));
    ASSERT_EQ(line->Notify_func, reinterpret_cast<TOVK_NOTIFY_FUNC>(on_status));
    peer.end_process();
    for (uint32_t enable : {1u, 0u}) {
        // With the outer loop this covers START, FINISH and both forms of the query, each of which
        // must fail and leave the line's state alone.
        for (TOVK_IPCC_NOTIFY_CB cb : {static_cast<TOVK_IPCC_NOTIFY_CB>(other_status), TOVK_IPCC_NOTIFY_CB(nullptr)}) {
            b = block(enable, cb);
            TovkIPCallControlNotify(line, &b);
            EXPECT_NE(b.res.status, uint32_t(ZQ_STATUS_OK)) << enable;
            EXPECT_EQ(line->Notify_func, reinterpret_cast<TOVK_NOTIFY_FUNC>(on_status)) << enable << " " << (cb != nullptr);
            EXPECT_EQ(line->notify_mask & 1u, 1u) << enable;
        }
    }
}

TEST_F(HostStatusTest, NotificationTypes)
{
    args_ipcallcontrol_notify b = block(1, nullptr);
    b.notify_type = 0;
    // A marker value: finding 77 afterwards shows that the result was not written at all.
    b.res.status = 77;
    TovkIPCallControlNotify(line, &b);
    EXPECT_EQ(b.res.status, 77u) << "type 0 does nothing, not even the result";
    EXPECT_TRUE(requests.empty());
    b.notify_type = 2;
    TovkIPCallControlNotify(line, &b);
    EXPECT_EQ(b.res.status, uint32_t(ZQ_STATUS_ERROR));
    EXPECT_EQ(b.res.code, uint32_t(APIERR_BADPARAMETER));
    // Type 2 is rejected locally, before anything is sent to the host module.
    EXPECT_TRUE(requests.empty());
}

TEST_F(HostStatusTest, ReconfigurationReturnsTheHostModulesAnswer)
{
    // The operation addresses module (host_module - 127) mod 256: 134 is
    // module 7, the scripted host module here (0 would be 0x81, host
    // module 1).
    EXPECT_EQ(TovkCallReconfigureHostModule(134), 2) << "no ERROR_CODE: 2";
    EXPECT_EQ(requests.back(), std::make_pair(uint32_t(TOVK_VERB_REQUEST), uint32_t(IP_CC_RECONFIGURE_REQUEST)));
    // An explicit code of 0 must come back as 0, unlike the missing tag above, which gives 2.
    reconfigure_code = 0;
    EXPECT_EQ(TovkCallReconfigureHostModule(134), 0);
    reconfigure_code = 9;
    EXPECT_EQ(TovkCallReconfigureHostModule(134), 9);
    // 135 - 127 is 8, a module that no peer serves here.
    EXPECT_EQ(TovkCallReconfigureHostModule(135), int(ZQ_STATUS_ERROR)) << "no module 8: the attach's status";
}

}  // namespace
