// Send, queueing by priority, dispatch, receive, push, purge, suspend.
#include "velr_fixture.h"

namespace velr_test {
namespace {

using SendTest = VelrTest;

// Counts callback runs across sessions; each test that reads it sets it to zero first.
std::atomic<int> g_avail{0};
void CountAvail(dstSession *) { g_avail++; }

TEST_F(SendTest, UnknownDestinationLeavesMessageWithSender)
{
    GDI_MESSAGE *m = Packet(Addr(1, 1, 77, 0), Addr(1, 1, 2, 0));
    EXPECT_EQ(GDI_APL_VELR_MsgSend(m), GDI_STS_ADDRESS_INVALID);
    EXPECT_EQ(DRO_VAK_BufferFree(m), GDI_STS_OK) << "the sender still owns it";
}

TEST_F(SendTest, HighPriorityOvertakesAndPassesCreditBlock)
{
    dstSession *s = Session(Addr(1, 1, 5, 0));
    ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 1, 2, 0), false, 0, 1)), GDI_STS_OK);
    ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 1, 2, 0), false, 0, 2)), GDI_STS_OK);
    // Sent last but high in priority (third argument), so it must be received first.
    ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 1, 2, 0), true, 0, 3)), GDI_STS_OK);
    // Credits block the normal queue.
    s->mm_bOutQFCStatusMsg = 1;
    s->mm_uOutQFCCreditMsg = 0;
    GDI_MESSAGE *m = nullptr;
    ASSERT_EQ(GDI_APL_VELR_MsgReceive(s, &m, nullptr), GDI_STS_OK);
    EXPECT_EQ(Tag(m), 3);
    DRO_VAK_BufferFree(m);
    // BLOCKED and not NODATA: messages 1 and 2 are still queued and only wait for credit.
    EXPECT_EQ(GDI_APL_VELR_MsgReceive(s, &m, nullptr), GDI_STS_BLOCKED);
    s->mm_uOutQFCCreditMsg = 5;
    s->mm_bOutQFCStateCurrent = GDI_VALUE_FC_OPEN;
    ASSERT_EQ(GDI_APL_VELR_MsgReceive(s, &m, nullptr), GDI_STS_OK);
    EXPECT_EQ(Tag(m), 1);
    DRO_VAK_BufferFree(m);
    ASSERT_EQ(GDI_APL_VELR_MsgReceive(s, &m, nullptr), GDI_STS_OK);
    EXPECT_EQ(Tag(m), 2);
    DRO_VAK_BufferFree(m);
    // Five credits less the two normal messages. The high priority one was received at zero credit
    // and used none of them.
    EXPECT_EQ(s->mm_uOutQFCCreditMsg, 3u);
    EXPECT_EQ(GDI_APL_VELR_MsgReceive(s, &m, nullptr), GDI_STS_NODATA);
}

// A send passes the empty input queue by (its callback would hand the
// message on at once), but the input queue still counts every message, as
// its status line shows, and each lands in its ready queue.
TEST_F(SendTest, MessagesPassingTheInputQueueByAreStillCountedThere)
{
    dstSession *s = Session(Addr(1, 1, 5, 0));
    ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 1, 2, 0), false, 0, 1)), GDI_STS_OK);
    ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 1, 2, 0), true, 0, 2)), GDI_STS_OK);
    ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 1, 2, 0), false, 0, 3)), GDI_STS_OK);
    EXPECT_EQ(s->mm_pstMsgQIn->mm_uMsgTotalCount, 3u);
    EXPECT_EQ(s->mm_pstMsgQIn->mm_hList->mm_uItemCountCurrent, 0u);
    EXPECT_EQ(s->mm_pstMsgQHighOut->mm_uMsgTotalCount, 1u);
    EXPECT_EQ(s->mm_pstMsgQOut->mm_uMsgTotalCount, 2u);
    EXPECT_EQ(s->mm_uMsgInOrOutCount, 3u);
    for (int want : {2, 1, 3}) {
        GDI_MESSAGE *m = nullptr;
        ASSERT_EQ(GDI_APL_VELR_MsgReceive(s, &m, nullptr), GDI_STS_OK);
        EXPECT_EQ(Tag(m), want);
        DRO_VAK_BufferFree(m);
    }
}

TEST_F(SendTest, OnMsgAvailableFiresOnlyOnChangeToReceivable)
{
    g_avail = 0;
    dstSession *s = Session(Addr(1, 1, 5, 0), CountAvail);
    // Only the first send turns an empty session into a receivable one; the next two find messages
    // waiting and raise no callback.
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 1, 2, 0))), GDI_STS_OK);
    EXPECT_EQ(g_avail.load(), 1);
    GDI_MESSAGE *m = nullptr;
    // The session must be emptied here, otherwise the next send would be no change and the count
    // would stay at 1.
    while (GDI_APL_VELR_MsgReceive(s, &m, nullptr) == GDI_STS_OK)
        DRO_VAK_BufferFree(m);
    ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 1, 2, 0))), GDI_STS_OK);
    EXPECT_EQ(g_avail.load(), 2);
}

TEST_F(SendTest, ByteCreditBlocksAtQueueingWithoutCallback)
{
    g_avail = 0;
    dstSession *s = Session(Addr(1, 1, 5, 0), CountAvail);
    s->mm_bOutQFCStatusByte = 1;
    // The packet built for 120 bytes exceeds the credit of 100, so the flow state turns to blocked
    // while the send queues it. The send itself still succeeds, and the callback stays silent
    // because nothing can be received.
    s->mm_uOutQFCCreditByte = 100;
    ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 1, 2, 0), false, 120)), GDI_STS_OK);
    EXPECT_EQ(s->mm_bOutQFCStateCurrent, GDI_VALUE_FC_BLOCKED);
    EXPECT_EQ(g_avail.load(), 0);
    GDI_MESSAGE *m = nullptr;
    EXPECT_EQ(GDI_APL_VELR_MsgReceive(s, &m, nullptr), GDI_STS_BLOCKED);
    // Credits arrive: the dispatch raises the callback once.
    s->mm_uOutQFCCreditByte = 1000;
    // This state tells the dispatch that the flow has just opened, which is why it raises the
    // callback that the send held back.
    s->mm_bOutQFCStateCurrent = GDI_VALUE_FC_OPENED_NOW;
    EXPECT_EQ(fnVELR_MsgServerDispatch(s), GDI_STS_OK);
    EXPECT_EQ(g_avail.load(), 1);
    ASSERT_EQ(GDI_APL_VELR_MsgReceive(s, &m, nullptr), GDI_STS_OK);
    DRO_VAK_BufferFree(m);
}

TEST_F(SendTest, PushedMessageComesBackFirst)
{
    dstSession *s = Session(Addr(1, 1, 5, 0));
    ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 1, 2, 0), false, 0, 1)), GDI_STS_OK);
    ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 1, 2, 0), false, 0, 2)), GDI_STS_OK);
    GDI_MESSAGE *m = nullptr;
    ASSERT_EQ(GDI_APL_VELR_MsgReceive(s, &m, nullptr), GDI_STS_OK);
    // The push gives the message back to the session at the head of its queue, so m is not freed
    // here but after it is received again, ahead of message 2.
    ASSERT_EQ(fnGenericVELR_MsgPush(s, m), GDI_STS_OK);
    GDI_MESSAGE *again = nullptr;
    ASSERT_EQ(GDI_APL_VELR_MsgReceive(s, &again, nullptr), GDI_STS_OK);
    EXPECT_EQ(again, m);
    DRO_VAK_BufferFree(again);
}

TEST_F(SendTest, PurgeBySelectorRemovesOnlyMatchingReplies)
{
    dstSession *s = Session(Addr(1, 1, 5, 0));
    // All four go to the same session; the selector is compared with the sender. The first two
    // match 1, 1, 5 with 255 standing for any last part, whatever their priority. The third
    // differs in the second part and the fourth in the third part, so 2 of 4 are purged.
    ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 1, 5, 3), false)), GDI_STS_OK);
    ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 1, 5, 4), true)), GDI_STS_OK);
    ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 2, 5, 3), false)), GDI_STS_OK);
    ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 1, 6, 3), false)), GDI_STS_OK);
    uint32_t before = MemInUse();
    TOVKANOR_ADDRESS sel = Addr(1, 1, 5, 255);
    uint32_t n = 0;
    ASSERT_EQ(fnGeneric_VELR_MsgPurge(s, &sel, &n), GDI_STS_OK);
    EXPECT_EQ(n, 2u);
    // The purge frees the buffers and does not just unlink the messages.
    EXPECT_LT(MemInUse(), before);
    uint32_t avail = 0, held = 0, state = 0;
    ASSERT_EQ(fnGenericVELR_MsgQuery(s, &avail, &held, &state), GDI_STS_OK);
    EXPECT_EQ(avail, 2u);
    CheckMemory();
}

TEST_F(SendTest, SuspendPurgesAndRefusesUntilResumed)
{
    dstSession *s = Session(Addr(1, 1, 5, 0));
    ASSERT_EQ(GDI_APL_VELR_MsgSend(Packet(Addr(1, 1, 5, 0), Addr(1, 1, 2, 0))), GDI_STS_OK);
    ASSERT_EQ(fnGeneric_VELR_SessionStateSet(s, GDI_SESSION_STATE_INACTIVE), GDI_STS_OK);
    EXPECT_EQ(fnGeneric_VELR_SessionStateSet(s, GDI_SESSION_STATE_INACTIVE), GDI_STS_ALREADY_DONE);
    GDI_MESSAGE *m = nullptr;
    // The message queued before the suspension was purged, so the queue is empty rather than
    // blocked.
    EXPECT_EQ(GDI_APL_VELR_MsgReceive(s, &m, nullptr), GDI_STS_NODATA);
    GDI_MESSAGE *p = Packet(Addr(1, 1, 5, 0), Addr(1, 1, 2, 0));
    // Ownership stays with the sender on refusal, which lets p be sent again after the session is
    // resumed.
    EXPECT_EQ(GDI_APL_VELR_MsgSend(p), GDI_STS_INACTIVE);
    ASSERT_EQ(fnGeneric_VELR_SessionStateSet(s, GDI_SESSION_STATE_ACTIVE), GDI_STS_OK);
    EXPECT_EQ(GDI_APL_VELR_MsgSend(p), GDI_STS_OK);
    EXPECT_EQ(fnGeneric_VELR_SessionStateSet(s, 7), GDI_STS_INVALID_VALUE);
}

TEST_F(SendTest, PacketLongerThanItsBufferIsRefused)
{
    // The session makes the destination valid, so the refusal below comes from the length and not
    // from the address.
    Session(Addr(1, 1, 5, 0));
    GDI_MESSAGE *m = Packet(Addr(1, 1, 5, 0), Addr(1, 1, 2, 0));
    uint8_t *last = m->mm_pstBufferByteLast;
    void *pkt = nullptr;
    ASSERT_EQ(DRO_VAK_TovPktLocate(m, &pkt, nullptr, nullptr), GDI_STS_OK);
    m->mm_pstBufferByteLast = static_cast<uint8_t *>(pkt) + 5;  // as if the buffer ended inside the packet
    EXPECT_EQ(GDI_APL_VELR_MsgSend(m), GDI_STS_LENGTHBAD);
    // The true end is restored before the free, so that the pool gets the buffer back as it was
    // handed out.
    m->mm_pstBufferByteLast = last;
    EXPECT_EQ(DRO_VAK_BufferFree(m), GDI_STS_OK);
}

}  // namespace
}  // namespace velr_test
