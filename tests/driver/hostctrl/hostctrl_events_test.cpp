// Termination and suspension notices, their cancellation, stored event
// messages, completion notifications, history texts and the response dump.
#include "hostctrl_fixture.h"

#include <algorithm>

namespace hostctrl_test {
namespace {

// Gives a test two client sessions: watcher_, which asks host control for notices, and watched_,
// which the notices are about. Their addresses 20,1,5 and 21,1,6 come back in expected history
// texts as hex, (14 01 05 00) and (15 01 06 00), and as bytes in expected packets, so changing
// them here means changing those too. After a test destroys a session its member still holds the
// old pointer, which may be compared but not used.
class HostCtrlEventsTest : public HostCtrlTest {
protected:
    void SetUp() override
    {
        // The base must run first: it starts the driver and makes the pool that Session() attaches
        // to both clients.
        HostCtrlTest::SetUp();
        watcher_ = Session(Addr(20, 1, 5));
        watched_ = Session(Addr(21, 1, 6));
    }
    // One accepted watch puts an entry in the watched session's list and another in the watcher's,
    // so tests count both sides to see that neither is left behind.
    uint32_t EventRequests(dstSession *s)
    {
        uint32_t n = 0;
        DRO_VAK_ListItemCount(s->mm_pstEventRequestList, &n);
        return n;
    }
    // Asks to be told of the watched session's end; returns the token.
    uint32_t Watch(uint32_t ctx, uint32_t index = 1)
    {
        std::vector<Bytes> cmds;
        // Filler test commands push the notify request to position index in the packet. With index
        // 3, two fillers go first and the answer must name command 3, which proves that the
        // position is counted and not fixed.
        for (uint32_t i = 1; i < index; i++)
            cmds.push_back(Request(HOST_CTRL_TEST_REQUEST, {TagLong(HOST_CTRL_CONTEXT_ID_PAR, 0)}));
        cmds.push_back(Request(HOST_CTRL_SESSION_TERM_NOTIFY_REQUEST,
                               {TagLong(HOST_CTRL_CONTEXT_ID_PAR, ctx), TagAddr(watched_->mm_stMASupported)}));
        // The answer is read right after Send, so the handler must have run and queued its reply
        // by the time the send returns.
        EXPECT_EQ(Send(watcher_->mm_stMASupported, Cat(cmds)), GDI_STS_OK);
        ReadPacket r = Receive(watcher_);
        EXPECT_EQ(r.commands.size(), index);
        // The EXPECT above does not stop the helper, and back() on an empty vector is undefined,
        // so a wrong count ends here with 0, a value no accepted request may have as its token.
        if (r.commands.size() != index)
            return 0;
        std::map<uint32_t, uint32_t> st = r.commands.back().Status();
        EXPECT_EQ(st[HOST_CTRL_STATUS_PAR], GDI_STS_PENDING);
        EXPECT_EQ(st[HOST_CTRL_CONTEXT_ID_PAR], ctx);
        EXPECT_EQ(st[HOST_CTRL_INDEX_CMD_PAR], index);
        // Uses count() because operator[] would insert a 0 for a missing item and make absent look
        // the same as zero.
        EXPECT_EQ(st.count(HOST_CTRL_INDEX_PARM_PAR), 0u);
        EXPECT_NE(st[HOST_CTRL_CONTEXT_ID_PENDING_PAR], 0u);
        return st[HOST_CTRL_CONTEXT_ID_PENDING_PAR];
    }
    // Cancels by token; returns the cancel's own answer and keeps the
    // packets that came before it in notices_.
    ReadCommand Cancel(uint32_t token, dstSession *from)
    {
        EXPECT_EQ(Send(from->mm_stMASupported,
                       Request(HOST_CTRL_CANCEL_REQUEST,
                               {TagLong(HOST_CTRL_CONTEXT_ID_PAR, 0x99), TagLong(HOST_CTRL_CONTEXT_ID_PENDING_PAR, token)})),
                  GDI_STS_OK);
        // Starts from an empty list so that a second cancel in the same test does not see notices
        // of the first.
        notices_.clear();
        ReadPacket r;
        // Each pass stores the packet read by the pass before, so the last one read stays in r and
        // is taken as the cancel's answer. With a notice and an answer queued, pass one stores
        // nothing and reads the notice, pass two stores the notice and reads the answer.
        while (Queued(from)) {
            if (r.ok)
                notices_.push_back(r);
            r = Receive(from);
        }
        EXPECT_EQ(r.commands.size(), 1u);
        return r.commands.empty() ? ReadCommand{} : r.commands[0];
    }
    // Checks one notice about the watched session.
    void ExpectNotice(const ReadPacket &r, uint32_t event, GDI_STS status, uint32_t ctx, uint32_t index)
    {
        ASSERT_TRUE(r.ok);
        EXPECT_TRUE(Same(r.reply, hcAddr_));
        EXPECT_TRUE(Same(r.dest, watcher_->mm_stMASupported));
        ASSERT_EQ(r.commands.size(), 1u);
        EXPECT_EQ(r.commands[0].verb, GDI_TOVK_VERB_EVENT);
        EXPECT_EQ(r.commands[0].code, event);
        // Compares the whole map, so an extra status item, such as a parameter index, fails as
        // well as a wrong value. The context and command index are those of the original notify
        // request.
        EXPECT_EQ(r.commands[0].Status(), (std::map<uint32_t, uint32_t>{
                                              {HOST_CTRL_STATUS_PAR, status}, {HOST_CTRL_CONTEXT_ID_PAR, ctx},
                                              {HOST_CTRL_INDEX_CMD_PAR, index}}));
        // The address is looked up on the command itself, beside the status items compared above.
        // Its data is facility, channel, module, machine.
        const ReadTag *a = r.commands[0].Find(HOST_CTRL_SESSION_ADDRESS_PAR);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->type, 0u);
        EXPECT_EQ(a->data, (Bytes{21, 1, 6, 0}));
    }

    dstSession *watcher_ = nullptr;
    dstSession *watched_ = nullptr;
    std::vector<ReadPacket> notices_;
};

TEST_F(HostCtrlEventsTest, TerminationNoticeWhenTheWatchedSessionIsDestroyed)
{
    // Index 2 differs from the default of 1, so the notice must have kept the position of the
    // request that asked for it.
    Watch(0x5150, 2);
    EXPECT_EQ(EventRequests(watched_), 1u);
    EXPECT_EQ(EventRequests(watcher_), 1u);
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(watched_), GDI_STS_OK);
    ExpectNotice(Receive(watcher_), HOST_CTRL_SESSION_TERM_EVENT, GDI_STS_OK, 0x5150, 2);
    EXPECT_EQ(EventRequests(watcher_), 0u);
    // Counts live pending-command objects over the whole driver, which catches an object that left
    // both lists without being destroyed.
    EXPECT_EQ(gobCommandPending.mm_pstObjectTypeInDriverMemory->mm_uObjectsCurrent, 0u);
    EXPECT_NE(History().find("VELR: fnVELR_SessionEventDeclare Host Cntrl: Sending HOST_CTRL_SESSION_TERM_EVENT to: "
                             "(14 01 05 00); about: (15 01 06 00)"),
              std::string::npos);
}

TEST_F(HostCtrlEventsTest, SuspensionNoticeOnceAndNothingAtTheLaterDestruction)
{
    Watch(7);
    // Going inactive is what raises the suspension event. The same term-notify request covers
    // suspension and destruction, and whichever comes first uses it up.
    ASSERT_EQ(fnGeneric_VELR_SessionStateSet(watched_, GDI_SESSION_STATE_INACTIVE), GDI_STS_OK);
    ExpectNotice(Receive(watcher_), HOST_CTRL_SESSION_SUSP_EVENT, GDI_STS_OK, 7, 1);
    EXPECT_EQ(EventRequests(watched_), 0u);
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(watched_), GDI_STS_OK);
    // Destruction finds no entry in the watched session's list any more, so no second notice is
    // queued.
    EXPECT_EQ(Queued(watcher_), 0u);
}

TEST_F(HostCtrlEventsTest, RequesterGoingAwayDropsTheRequestSilently)
{
    Watch(7);
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(watcher_), GDI_STS_OK);
    EXPECT_EQ(EventRequests(watched_), 0u);
    EXPECT_EQ(gobCommandPending.mm_pstObjectTypeInDriverMemory->mm_uObjectsCurrent, 0u);
    // A new session takes the old requester's address, so a notice still sent to that address
    // would land in its queue and be counted below.
    watcher_ = Session(Addr(20, 1, 5));
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(watched_), GDI_STS_OK);
    EXPECT_EQ(Queued(watcher_), 0u);
}

TEST_F(HostCtrlEventsTest, RequesterSuspendedDropsItsRequestToo)
{
    Watch(7);
    // Suspending the requester clears the entries on both sides, just as destroying it does,
    // although its session still exists.
    ASSERT_EQ(fnGeneric_VELR_SessionStateSet(watcher_, GDI_SESSION_STATE_INACTIVE), GDI_STS_OK);
    EXPECT_EQ(EventRequests(watched_), 0u);
    EXPECT_EQ(EventRequests(watcher_), 0u);
}

TEST_F(HostCtrlEventsTest, CancelAnswersCancelledThenZeroAndTheTokenDies)
{
    // Context 0x42 and index 3 differ from the cancel's own context 0x99 and index 1, so the two
    // answers cannot be mistaken for each other.
    uint32_t token = Watch(0x42, 3);
    ReadCommand c = Cancel(token, watcher_);
    // First the cancelled request's own answer, then the cancel's.
    ASSERT_EQ(notices_.size(), 1u);
    ExpectNotice(notices_[0], HOST_CTRL_RETURN_STATUS_EVENT, GDI_STS_CANCELLED, 0x42, 3);
    // The cancel reports its own context and its own place in its packet, not those of the request
    // it ended.
    EXPECT_EQ(c.Status(), (std::map<uint32_t, uint32_t>{
                              {HOST_CTRL_STATUS_PAR, 0}, {HOST_CTRL_CONTEXT_ID_PAR, 0x99}, {HOST_CTRL_INDEX_CMD_PAR, 1}}));
    EXPECT_EQ(EventRequests(watched_), 0u);
    EXPECT_EQ(EventRequests(watcher_), 0u);
    // A second cancel of the same token finds nothing; destruction tells
    // nobody.
    EXPECT_EQ(Cancel(token, watcher_).Status()[HOST_CTRL_STATUS_PAR], GDI_STS_SIGNATURE);
    EXPECT_TRUE(notices_.empty());
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(watched_), GDI_STS_OK);
    EXPECT_EQ(Queued(watcher_), 0u);
}

TEST_F(HostCtrlEventsTest, TokensOfLiveRequestsDiffer)
{
    // Both requests come from the same watcher about the same session, so just the token tells
    // them apart when one is cancelled.
    uint32_t a = Watch(1), b = Watch(2);
    EXPECT_NE(a, b);
    EXPECT_EQ(Cancel(b, watcher_).Status()[HOST_CTRL_STATUS_PAR], 0u);
    ASSERT_EQ(notices_.size(), 1u);
    ExpectNotice(notices_[0], HOST_CTRL_RETURN_STATUS_EVENT, GDI_STS_CANCELLED, 2, 1);
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(watched_), GDI_STS_OK);
    // Cancelling the second request must leave the first in place: the notice carries context 1,
    // and nothing for context 2 follows it.
    ExpectNotice(Receive(watcher_), HOST_CTRL_SESSION_TERM_EVENT, GDI_STS_OK, 1, 1);
    EXPECT_EQ(Queued(watcher_), 0u);
    (void)a;
}

TEST_F(HostCtrlEventsTest, SessionWatchingItselfIsToldOnceAndLeavesNothing)
{
    ASSERT_EQ(Send(watched_->mm_stMASupported,
                   Request(HOST_CTRL_SESSION_TERM_NOTIFY_REQUEST,
                           {TagLong(HOST_CTRL_CONTEXT_ID_PAR, 1), TagAddr(watched_->mm_stMASupported)})),
              GDI_STS_OK);
    EXPECT_EQ(Receive(watched_).commands.at(0).Status()[HOST_CTRL_STATUS_PAR], GDI_STS_PENDING);
    // One session is both requester and subject here, so both entries of the single request sit in
    // the same list.
    EXPECT_EQ(EventRequests(watched_), 2u);
    ASSERT_EQ(fnGeneric_VELR_SessionStateSet(watched_, GDI_SESSION_STATE_INACTIVE), GDI_STS_OK);
    // The walk over this list has to cope with losing two entries for one request: taking out the
    // entry being handled also takes out its partner further along the same list.
    EXPECT_EQ(EventRequests(watched_), 0u);
    EXPECT_EQ(gobCommandPending.mm_pstObjectTypeInDriverMemory->mm_uObjectsCurrent, 0u);
}

TEST_F(HostCtrlEventsTest, SessionDestroyedWithoutTheEventWalkLeavesNoDanglingEntry)
{
    Watch(5);
    // A router without the event hook (or an entry the walk left) tears the
    // watched session's list down plainly.
    gstVELRHooks.mm_pfnSessionEventDeclare = nullptr;
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(watched_), GDI_STS_OK);
    // The watcher's entry must go together with the watched session's. If it stayed, destroying
    // the watcher next would reach a request whose other session no longer exists.
    EXPECT_EQ(EventRequests(watcher_), 0u);
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(watcher_), GDI_STS_OK);
}

// ---- flow-control withdrawal requests ----

struct WithdrawLog {
    int calls = 0;
    dstSession *session = nullptr;
    void *request = nullptr;
};
// The callback type has no argument for test data, so RecordWithdraw finds its log through this
// pointer. It must be set before an event can call the function and cleared before the log goes
// out of scope.
WithdrawLog *g_withdraw = nullptr;

// Records the call and leaves the request alone, so whatever destroys the request object
// afterwards is the driver and not this function.
GDI_STS RecordWithdraw(dstSession *s, void *r)
{
    g_withdraw->calls++;
    g_withdraw->session = s;
    g_withdraw->request = r;
    return GDI_STS_OK;
}

TEST_F(HostCtrlEventsTest, FlowControlWithdrawalRunsOnceAtDestructionAndIsDestroyed)
{
    ASSERT_EQ(fnVELR_ObjectTypesRegister(), GDI_STS_OK);
    dstQMapFCMsgGen *g = nullptr;
    ASSERT_EQ(DRO_VAK_ObjectSubordinateCreate(&gobQMapFCMsgGen, reinterpret_cast<void **>(&g), 0, nullptr, nullptr),
              GDI_STS_OK);
    g->mm_uMode = VELR_EVENT_REQUEST_MODE_QMAP_FC;
    g->mm_uEventId = GDI_EVT_SESSION_DESTROY;
    // Puts the request straight into the watched session's list, without a notify command. The
    // test never destroys it, since the session's teardown is expected to do so.
    ASSERT_EQ(DRO_VAK_ListItemAppend(watched_->mm_pstEventRequestList, g, nullptr), GDI_STS_OK);
    WithdrawLog log;
    g_withdraw = &log;
    fnVELR_SessionEventFlowControlFnSet(RecordWithdraw);
    // Suspension is not its event.
    ASSERT_EQ(fnGeneric_VELR_SessionStateSet(watched_, GDI_SESSION_STATE_INACTIVE), GDI_STS_OK);
    EXPECT_EQ(log.calls, 0);
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(watched_), GDI_STS_OK);
    EXPECT_EQ(log.calls, 1);
    // Compares pointer values and nothing more: the session and the request have both been
    // destroyed by now.
    EXPECT_EQ(log.session, watched_);
    EXPECT_EQ(log.request, g);
    // The request object is gone although the callback did not free it.
    EXPECT_EQ(gobQMapFCMsgGen.mm_pstObjectTypeInDriverMemory->mm_uObjectsCurrent, 0u);
    // Removes the hook and the pointer while log still exists, so a later session event cannot
    // write to a dead local.
    fnVELR_SessionEventFlowControlFnSet(nullptr);
    g_withdraw = nullptr;
}

// ---- stored event messages ----

class HostCtrlStoredTest : public HostCtrlEventsTest {
protected:
    // Builds a data packet from the watched session to the watcher, with tag as its one payload
    // byte, and returns it unsent. The caller owns the message until a SessionEventMsgRequest call
    // accepts it.
    GDI_MESSAGE *Stored(uint8_t tag)
    {
        // The packet is laid out as length in bytes 0 and 1, flags in 2, destination in 3 to 6,
        // sender in 7 to 10, then the command: its length in 11 and 12, verb in 13 and the tag in
        // 14. The copies below replace both addresses.
        Bytes b = Packet(watcher_->mm_stMASupported, Command(GDI_TOVK_VERB_DATA, {tag}));
        // From the watched session to the watcher.
        std::memcpy(&b[3], &watcher_->mm_stMASupported, 4);
        std::memcpy(&b[7], &watched_->mm_stMASupported, 4);
        GDI_MESSAGE *m = nullptr;
        void *pkt = nullptr;
        EXPECT_EQ(DRO_VAK_TovPktAlloc(pool_, &m, &pkt, nullptr, static_cast<uint32_t>(b.size())), GDI_STS_OK);
        std::memcpy(pkt, b.data(), b.size());
        return m;
    }
    std::vector<uint8_t> ReceivedTags()
    {
        std::vector<uint8_t> tags;
        while (Queued(watcher_)) {
            ReadPacket r = Receive(watcher_);
            // Byte 14 is where Stored() put the tag. A packet too short to have one gives 0xEE,
            // which no test here stores, so it shows up as a mismatch.
            tags.push_back(r.raw.size() > 14 ? r.raw[14] : 0xEE);
        }
        return tags;
    }
};

TEST_F(HostCtrlStoredTest, FirstModeMessagesGoOutAndFallbacksAreOnlyFreed)
{
    // Taken before the messages are allocated. The final check is "at most" because destroying the
    // session also gives back memory that was in use at this point.
    uint32_t before = MemInUse();
    ASSERT_EQ(fnGeneric_VELR_SessionEventMsgRequest(watched_, 1, GDI_EVT_SESSION_DESTROY, Stored(0xA1), nullptr),
              GDI_STS_OK);
    ASSERT_EQ(fnGeneric_VELR_SessionEventMsgRequest(watched_, 2, GDI_EVT_SESSION_DESTROY, Stored(0xB1), nullptr),
              GDI_STS_OK);
    ASSERT_EQ(fnGeneric_VELR_SessionEventMsgRequest(watched_, 2, GDI_EVT_SESSION_DESTROY, Stored(0xB2), nullptr),
              GDI_STS_OK);
    // Mode 2 but for the other event. It ends up first in the list as C1, B2, B1, A1, and the walk
    // for destruction must pass over it without sending.
    ASSERT_EQ(fnGeneric_VELR_SessionEventMsgRequest(watched_, 2, GDI_EVT_SESSION_SUSPEND, Stored(0xC1), nullptr),
              GDI_STS_OK);
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(watched_), GDI_STS_OK);
    // Mode 2 entries go to the front: the later one first; the fallback and
    // the other event's message are freed with the session.
    EXPECT_EQ(ReceivedTags(), (std::vector<uint8_t>{0xB2, 0xB1}));
    EXPECT_EQ(gobEventMsgReference.mm_pstObjectTypeInDriverMemory->mm_uObjectsCurrent, 0u);
    EXPECT_LE(MemInUse(), before);
}

TEST_F(HostCtrlStoredTest, DeclareCountsTheMessagesSentAndKeepsTheRest)
{
    ASSERT_EQ(fnGeneric_VELR_SessionEventMsgRequest(watched_, 1, GDI_EVT_SESSION_SUSPEND, Stored(0xA1), nullptr),
              GDI_STS_OK);
    ASSERT_EQ(fnGeneric_VELR_SessionEventMsgRequest(watched_, 2, GDI_EVT_SESSION_SUSPEND, Stored(0xB1), nullptr),
              GDI_STS_OK);
    ASSERT_EQ(fnGeneric_VELR_SessionEventMsgRequest(watched_, 2, GDI_EVT_SESSION_DESTROY, Stored(0xC1), nullptr),
              GDI_STS_OK);
    // Starts at 99 so that the 1 expected below must have been written by the call.
    uint32_t count = 99;
    ASSERT_EQ(fnVELR_SessionEventDeclare(watched_, GDI_EVT_SESSION_SUSPEND, &count), GDI_STS_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(ReceivedTags(), (std::vector<uint8_t>{0xB1}));
    // Three requests less the one sent leaves two: the fallback A1, passed over because B1 went
    // out, and C1, which waits for destruction.
    EXPECT_EQ(EventRequests(watched_), 2u);
}

TEST_F(HostCtrlStoredTest, FallbackGoesOutWhenNothingWasSentBeforeIt)
{
    // With no mode 2 message for the event, the mode 1 message is the one sent.
    ASSERT_EQ(fnGeneric_VELR_SessionEventMsgRequest(watched_, 1, GDI_EVT_SESSION_DESTROY, Stored(0xA1), nullptr),
              GDI_STS_OK);
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(watched_), GDI_STS_OK);
    EXPECT_EQ(ReceivedTags(), (std::vector<uint8_t>{0xA1}));
}

TEST_F(HostCtrlStoredTest, RefusedRequestsLeaveTheMessageWithTheCaller)
{
    // The same message is offered to two calls that refuse it, which works because a refusal does
    // not take ownership.
    GDI_MESSAGE *m = Stored(1);
    EXPECT_EQ(fnGeneric_VELR_SessionEventMsgRequest(watched_, 3, GDI_EVT_SESSION_DESTROY, m, nullptr),
              GDI_STS_INVALID_VALUE);
    EXPECT_EQ(fnGeneric_VELR_SessionEventMsgRequest(nullptr, 1, GDI_EVT_SESSION_DESTROY, m, nullptr),
              GDI_STS_ADDRESS_INVALID);
    GDI_MESSAGE *plain = nullptr;
    // A bare buffer holds no packet, and is refused for that reason with a session, mode and event
    // that are otherwise accepted.
    ASSERT_EQ(DRO_VAK_BufferAllocWait(pool_, &plain, 64, 0), GDI_STS_OK);
    EXPECT_EQ(fnGeneric_VELR_SessionEventMsgRequest(watched_, 1, GDI_EVT_SESSION_DESTROY, plain, nullptr),
              GDI_STS_MSG_END);
    EXPECT_EQ(EventRequests(watched_), 0u);
    // The frees must succeed, which shows that the refused calls neither freed nor kept the
    // messages.
    EXPECT_EQ(DRO_VAK_BufferFree(m), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_BufferFree(plain), GDI_STS_OK);
}

TEST_F(HostCtrlStoredTest, MessageIsHandedOverOnce)
{
    ASSERT_EQ(fnGeneric_VELR_SessionEventMsgRequest(watched_, 1, GDI_EVT_SESSION_SUSPEND, Stored(1), nullptr),
              GDI_STS_OK);
    // Reads the request out of the list node directly; it is the one entry there, so the first
    // node is the right one.
    auto *r = static_cast<dstEventMsgRequest *>(watched_->mm_pstEventRequestList->mm_pLNodeFirst->mm_vpListObject);
    GDI_MESSAGE *m = nullptr;
    EXPECT_EQ(fnVELR_EventMsgReferenceMsgGet(r, &m), GDI_STS_OK);
    ASSERT_NE(m, nullptr);
    GDI_MESSAGE *again = nullptr;
    EXPECT_EQ(fnVELR_EventMsgReferenceMsgGet(r, &again), GDI_STS_NODATA);
    EXPECT_EQ(again, nullptr);
    // The first get passed ownership to the test, so it has to free the message. The request stays
    // in the list, now empty.
    DRO_VAK_BufferFree(m);
    // Its entry now ends the walk with GDI_STS_NODATA.
    uint32_t count = 0;
    // The walk reports the empty request as an error, yet still removes its entry.
    EXPECT_EQ(fnVELR_SessionEventDeclare(watched_, GDI_EVT_SESSION_SUSPEND, &count), GDI_STS_NODATA);
    EXPECT_EQ(EventRequests(watched_), 0u);
}

// ---- completion notifications ----

TEST_F(HostCtrlEventsTest, CallbackNotifyPacketBytes)
{
    ASSERT_EQ(fnGeneric_VELR_MsgCallbackNotifyBuildAndSend(pool_, watcher_, watched_,
                                                           HOST_CTRL_NOTIFY_MSG_AVAILABLE_DEF, 0x01020304),
              GDI_STS_OK);
    ReadPacket r = Receive(watcher_);
    // The length 0x22 is 34, the packet's 36 bytes less the two of the length itself. Each item
    // begins with 6 for its id, type and four data bytes, and numbers go low byte first, so
    // 0x01020304 is sent as 04 03 02 01.
    Bytes want = {0x22, 0x00, 0x64, 20, 1, 5, 0, 11, 1, 1, 0,  // header: to the watcher from host control
                  0x17, 0x00, 0x08, 0x06,                      // EVENT CALLBACK_NOTIFY
                  0x06, 0x04, 0x00, 21, 1, 6, 0,               // SESSION_ADDRESS: the session concerned
                  0x06, 0x10, 0x02, 0x04, 0x03, 0x02, 0x01,    // INSTANCE_VALUE
                  0x06, 0x0F, 0x02, 0x02, 0x00, 0x00, 0x00};   // NOTIFY_TYPE
    EXPECT_EQ(r.raw, want);
}

TEST_F(HostCtrlEventsTest, CallbackNotifyUnderPacketVersionZeroHasFlags0x60)
{
    // Must be set before the packet is built. The same call with the started driver's setting
    // gives flags 0x64, as the byte test above shows, so version 0 leaves out the 0x04 bit.
    gstUTLConfig.pkt_version = 0;
    ASSERT_EQ(fnGeneric_VELR_MsgCallbackNotifyBuildAndSend(pool_, watcher_, watched_, HOST_CTRL_NOTIFY_TIMER_DEF, 1),
              GDI_STS_OK);
    EXPECT_EQ(Receive(watcher_).flags, 0x60u);
}

// One refused call: which sessions to pass, which type, and the status expected. The name becomes
// part of the test's name, so it may hold just letters, digits and underscores.
struct NotifyCase {
    const char *name;
    uint32_t type;
    int notify;  // 0 null, 1 watcher, 2 a pool (not a session)
    // Uses the same codes as notify.
    int about;
    GDI_STS expect;
};

class HostCtrlNotifyTest : public HostCtrlEventsTest, public ::testing::WithParamInterface<NotifyCase> {};

TEST_P(HostCtrlNotifyTest, RefusesBadArguments)
{
    // Turns a case's code into a session pointer when the test runs, because the sessions do not
    // exist yet when the case table is built. The pool cast to a session gives a real driver
    // object of the wrong type.
    auto pick = [this](int w) -> dstSession * {
        return w == 1 ? watcher_ : w == 2 ? reinterpret_cast<dstSession *>(pool_) : nullptr;
    };
    uint32_t before = MemInUse();
    EXPECT_EQ(fnGeneric_VELR_MsgCallbackNotifyBuildAndSend(pool_, pick(GetParam().notify), pick(GetParam().about),
                                                           GetParam().type, 0),
              GetParam().expect);
    // A refusal must neither reach the watcher nor keep a message buffer that was allocated before
    // the bad argument was found.
    EXPECT_EQ(Queued(watcher_), 0u);
    EXPECT_EQ(MemInUse(), before);
}

// Types 0 and 5 lie just outside the accepted notification types, though
// fnVELR_HostControlNotifyText has a name for both.
INSTANTIATE_TEST_SUITE_P(HostCtrl, HostCtrlNotifyTest,
                         ::testing::Values(NotifyCase{"type_0", 0, 1, 1, GDI_STS_INVALID_VALUE},
                                           NotifyCase{"type_5", 5, 1, 1, GDI_STS_INVALID_VALUE},
                                           NotifyCase{"no_notified", 1, 0, 1, GDI_STS_ADDRESS_INVALID},
                                           NotifyCase{"pool_as_notified", 1, 2, 1, GDI_STS_TYPE},
                                           NotifyCase{"no_about", 1, 1, 0, GDI_STS_ADDRESS_INVALID}),
                         [](const ::testing::TestParamInfo<NotifyCase> &i) { return std::string(i.param.name); });

// ---- history texts ----

TEST_F(HostCtrlEventsTest, HistoryStringIsWrittenAsDataAndCapped)
{
    // The conversions would read or write missing arguments if the text were used as a format
    // string; they must come back unchanged. The 300 letters make it 318 characters long, to run
    // into the cap.
    std::string text = "fax %s %n %x line " + std::string(300, 'z');
    ASSERT_EQ(Send(watcher_->mm_stMASupported,
                   Request(HOST_CTRL_HISTORY_STRING_WRITE_REQUEST,
                           {TagLong(HOST_CTRL_CONTEXT_ID_PAR, 3), TagText(HOST_CTRL_STRING_PAR, text),
                            TagLong(HOST_CTRL_MODULE_PAR, 0), TagLong(HOST_CTRL_CHANNEL_PAR, 0)})),
              GDI_STS_OK);
    EXPECT_EQ(Receive(watcher_).commands.at(0).Status()[HOST_CTRL_STATUS_PAR], 0u);
    std::vector<std::string> h = HistoryTexts();
    // Two records are written: a heading with the sender's address in hex, then the text itself.
    // The check that a next record exists has to come before at[1] reads it.
    auto at = std::find(h.begin(), h.end(), "VELR: HostCntrl (14 01 05 00); text:");
    ASSERT_NE(at, h.end());
    ASSERT_NE(at + 1, h.end());
    EXPECT_EQ(at[1], text.substr(0, VELR_HOST_CTRL_HISTORY_TEXT_MAX));
}

TEST_F(HostCtrlEventsTest, HistoryStringWithoutNulGoesToTheModuleRing)
{
    // The ring for module 3, channel 2 has to exist before the request names it.
    ASSERT_EQ(DRO_VAK_HistoryBufAllocApl(3, 2), GDI_STS_OK);
    ASSERT_EQ(Send(watcher_->mm_stMASupported,
                   Request(HOST_CTRL_HISTORY_STRING_WRITE_REQUEST,
                           {TagLong(HOST_CTRL_CONTEXT_ID_PAR, 3), TagText(HOST_CTRL_STRING_PAR, "no nul here", false),
                            TagLong(HOST_CTRL_MODULE_PAR, 3), TagLong(HOST_CTRL_CHANNEL_PAR, 2)})),
              GDI_STS_OK);
    EXPECT_EQ(Receive(watcher_).commands.at(0).Status()[HOST_CTRL_STATUS_PAR], 0u);
    // Looks in that ring and not in the driver's own. The text must end at its given length, since
    // no terminating zero follows it in the packet.
    std::vector<std::string> h = HistoryTexts(3, 2);
    EXPECT_NE(std::find(h.begin(), h.end(), "no nul here"), h.end());
}

// ---- response dump ----

TEST_F(HostCtrlEventsTest, ResponseDumpNamesEveryItem)
{
    Watch(0x10);
    ASSERT_EQ(GDI_APL_VELR_SessionDestroy(watched_), GDI_STS_OK);
    GDI_MESSAGE *m = nullptr;
    // Takes the message itself and not a parsed copy, because the dump reads a driver message; the
    // test then has to free it.
    ASSERT_EQ(GDI_APL_VELR_MsgReceive(watcher_, &m, nullptr), GDI_STS_OK);
    // Sending the notice also writes to the history, so the ring is emptied to leave the dump's
    // lines alone in it.
    DRO_VAK_HistoryClear(0, 0);
    EXPECT_EQ(fnVELR_HCResponseDump(m), GDI_STS_OK);
    DRO_VAK_BufferFree(m);
    std::string h = History();
    // Addresses are dumped in hex by part: the watched session's facility 21 appears as 0x15.
    for (const char *line : {"VELR: fnVELR_HCResponseDump: Host Cntrl: TOVK_VERB_EVENT",
                             "VELR: fnVELR_HCResponseDump: Host Cntrl: HOST_CTRL_SESSION_TERM_EVENT",
                             "VELR: fnVELR_HCResponseDump: Host Cntrl: HOST_CTRL_STATUS_LIST_PAR",
                             "VELR: fnVELR_HCResponseDump: Host Cntrl: HOST_CTRL_STATUS_PAR = GDI_STS_OK",
                             "VELR: fnVELR_HCResponseDump: Host Cntrl: HOST_CTRL_CONTEXT_ID_PAR = 0x10",
                             "VELR: fnVELR_HCResponseDump: Host Cntrl: HOST_CTRL_INDEX_CMD_PAR = 0x1",
                             "VELR: fnVELR_HCResponseDump: Host Cntrl: HOST_CTRL_SESSION_ADDRESS_PAR facility = 0x15 "
                             "channel = 0x1 module = 0x6 machine = 0x0"})
        EXPECT_NE(h.find(line), std::string::npos) << line;
}

TEST_F(HostCtrlEventsTest, ResponseDumpRefusesWhatIsNoStatusAnswer)
{
    // A completion notification is an event too, but it has no status list. Its code 0x06 is the
    // mode named in the refusal text below.
    ASSERT_EQ(fnGeneric_VELR_MsgCallbackNotifyBuildAndSend(pool_, watcher_, watched_, 1, 1), GDI_STS_OK);
    GDI_MESSAGE *m = nullptr;
    ASSERT_EQ(GDI_APL_VELR_MsgReceive(watcher_, &m, nullptr), GDI_STS_OK);
    EXPECT_EQ(fnVELR_HCResponseDump(m), GDI_STS_NOT_SUPPORTED);
    EXPECT_NE(History().find("VELR: fnVELR_HCResponseDump: Host Cntrl: error mode 0x6 not supported"),
              std::string::npos);
    DRO_VAK_BufferFree(m);
}

// Needs no fixture, as the text functions are called without a running driver. Numbers without a
// name give "?", while 5 still has a name of its own.
TEST(HostCtrlTexts, NotificationAndModeNames)
{
    EXPECT_STREQ(fnVELR_HostControlNotifyText(0), "HOST_CTRL_NOTIFY_NULL_DEF (0x00)");
    EXPECT_STREQ(fnVELR_HostControlNotifyText(5), "HOST_CTRL_NOTIFY_BAD_INDEX_DEF (0x05)");
    EXPECT_STREQ(fnVELR_HostControlNotifyText(6), "?");
    EXPECT_STREQ(fnVELR_HostControlNameModeText(1), "HOST_CTRL_NAME_UNIQUE_DEF (0x01)");
    EXPECT_STREQ(fnVELR_HostControlNameModeText(2), "HOST_CTRL_NAME_SHARED_DEF (0x02)");
    EXPECT_STREQ(fnVELR_HostControlNameModeText(0), "?");
}

}  // namespace
}  // namespace hostctrl_test
