// Asynchronous sends and receives: the pending answer, the host-control
// callback notification that completes them, the second send request that
// takes the kept buffer, the refusals of a second operation, cancellation;
// and the send that waits for a buffer or an incoming packet.
#include "ubrent_io_fixture.h"

#include <atomic>
#include <chrono>
#include <map>

extern "C" {
#include "velr_hostctrl.h"
}

namespace ubrent_io_test {
namespace {

// A callback notification as the notified session receives it.
struct Notice {
    // Set only after the whole parameter list has parsed, so a caller must test it before relying
    // on the other fields.
    bool ok = false;
    TOVKANOR_ADDRESS from{};
    TOVKANOR_ADDRESS about{};
    uint32_t type = 0;
    uint32_t instance = 0;
};

// Decodes a packet by fixed offsets: the sender's address at 7, a little-endian length at 11, the
// verb at 13, the event code at 14 and tagged parameters from 15. A packet that is too short, of
// another kind or malformed comes back with ok false.
Notice Parse(const std::vector<uint8_t> &p)
{
    Notice n;
    if (p.size() < 16 || p[13] != GDI_TOVK_VERB_EVENT || p[14] != HOST_CTRL_CALLBACK_NOTIFY_EVENT)
        return n;
    std::memcpy(&n.from, &p[7], 4);
    // The length counts from the verb at 13, so it includes the verb and the event code. With a
    // length of 20 the parameters run from byte 15 up to byte 33, which must not lie past the end
    // of the packet.
    const uint8_t *end = p.data() + 13 + (p[11] | (p[12] << 8));
    if (end > p.data() + p.size())
        return n;
    const uint8_t *pos = p.data() + 15;
    while (pos < end) {
        dstParseTagValue t{};
        if (DRO_VAK_TovPktParseTagValue(pos, end, &t) != GDI_STS_OK)
            return n;
        uint32_t v = 0;
        // The address is copied as four raw bytes, and this branch comes first so that it is not
        // treated as an integer.
        if (t.mm_uID == HOST_CTRL_SESSION_ADDRESS_PAR && t.mm_pvItemNext - t.mm_pvData == 4)
            std::memcpy(&n.about, t.mm_pvData, 4);
        else if (DRO_VAK_TovPktParseTagValueToInt(&t, &v) == GDI_STS_OK && t.mm_uID == HOST_CTRL_NOTIFY_TYPE_PAR)
            n.type = v;
        else if (t.mm_uID == HOST_CTRL_INSTANCE_VALUE_PAR)
            n.instance = v;
        pos = t.mm_pvItemNext;
    }
    n.ok = true;
    return n;
}

// Sessions a_ and b_ exchange the packets, while waitA_ and waitB_ are the addresses named for
// notifications. Keeping them apart lets a test count notifications without counting traffic.
class UbrentIoAsync : public IoTest {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        // A fatal assertion in the base SetUp returns only from that function, so the failure has
        // to be checked here before sessions are created.
        if (HasFatalFailure())
            return;
        a_ = Create(kDevA, Addr(2, 2, 40));
        waitA_ = Create(kDevA, Addr(2, 5, 40));
        b_ = Create(kDevB, Addr(2, 3, 40));
        waitB_ = Create(kDevB, Addr(2, 4, 40));
    }
    tovk_send_rcv Async(const Sess &s, uint32_t code, void *buf, uint32_t len, TOVKANOR_ADDRESS notif,
                        uint32_t flags = 0, uint32_t timeout = TOVK_TIMEOUT_INFINITE)
    {
        // The call itself is expected to return 0 in every case. The outcome of the operation,
        // pending included, is in the err field of the returned record.
        tovk_send_rcv r = SendRec(s, buf, len, flags, timeout);
        r.notif_addr = notif;
        EXPECT_EQ(Ioctl(s.dev, code, &r), 0);
        return r;
    }
    // The next notification queued for a waiting-context session.
    Notice Next(const Sess &w)
    {
        std::vector<uint8_t> p;
        // With nothing to receive, the result is a default Notice, with ok false and type 0.
        if (Receive(w, 1024, &p, 0, 0).err != GDI_STS_OK)
            return Notice{};
        return Parse(p);
    }
    // Fills A's send pool with packets that B leaves queued; returns how many.
    int FillSendPoolOfA()
    {
        auto p = Packet(b_.addr, a_.addr, 900);
        int n = 0;
        // The loop ends at the first send that fails, and the limit of 20 keeps it finite if none
        // does. Callers assert a count above 0, since their cases depend on packets being queued
        // at B.
        while (n < 20 && Send(a_, p).err == GDI_STS_OK)
            n++;
        return n;
    }
    Sess a_, waitA_, b_, waitB_;
};

TEST_F(UbrentIoAsync, ReceiveWithPacketThereCompletesAtOnce)
{
    auto pkt = Packet(b_.addr, a_.addr, 10, 8, 0x33);
    ASSERT_EQ(Send(a_, pkt).err, GDI_STS_OK);
    std::vector<uint8_t> buf(1024);
    tovk_send_rcv r = Async(b_, TOVK_MSG_RECEIVE_ASYNC, buf.data(), 1024, waitB_.addr);
    ASSERT_EQ(r.err, GDI_STS_OK);
    // The request replaces the buffer capacity in msg_len with the packet's size, so the buffer is
    // cut to that size before it is compared.
    ASSERT_EQ(r.msg_len, pkt.size());
    buf.resize(r.msg_len);
    EXPECT_EQ(buf, pkt);
    // A receive that completes within the request sends no notification.
    EXPECT_EQ(Queued(waitB_), 0u);
}

// A pending receive answers 38; the packet's arrival sends a type-2
// notification (the packet stays queued) and the repeated request takes it.
TEST_F(UbrentIoAsync, PendingReceiveIsCompletedByNotification)
{
    std::vector<uint8_t> buf(1024);
    tovk_send_rcv r = Async(b_, TOVK_MSG_RECEIVE_ASYNC, buf.data(), 1024, waitB_.addr);
    ASSERT_EQ(r.err, GDI_STS_PENDING);
    // A non-null async_context marks the operation as pending. The tests use it to tell a waiting
    // session from an idle one.
    EXPECT_NE(Record(b_)->async_context, nullptr);
    auto pkt = Packet(b_.addr, a_.addr, 10, 8, 0x44);
    ASSERT_EQ(Send(a_, pkt).err, GDI_STS_OK);

    Notice n = Next(waitB_);
    ASSERT_TRUE(n.ok);
    EXPECT_EQ(n.type, HOST_CTRL_NOTIFY_MSG_AVAILABLE_DEF);
    EXPECT_EQ(n.instance, 1u);
    EXPECT_TRUE(Same(n.about, b_.addr));
    EXPECT_TRUE(Same(n.from, gstVELR.mm_stMAHostControl));
    // The notification has already ended the pending operation, although the packet has not been
    // taken. The repeated request below is therefore a new one that finds the packet waiting.
    EXPECT_EQ(Record(b_)->async_context, nullptr);
    EXPECT_EQ(Queued(b_), 1u);

    r = Async(b_, TOVK_MSG_RECEIVE_ASYNC, buf.data(), 1024, waitB_.addr);
    ASSERT_EQ(r.err, GDI_STS_OK);
    buf.resize(r.msg_len);
    EXPECT_EQ(buf, pkt);
}

TEST_F(UbrentIoAsync, ReceiveTimeoutSendsTimerNotification)
{
    std::vector<uint8_t> buf(1024);
    ASSERT_EQ(Async(b_, TOVK_MSG_RECEIVE_ASYNC, buf.data(), 1024, waitB_.addr, 0, 30).err, GDI_STS_PENDING);
    // The timeout is 30 ms: at 20 ms nothing may have been sent, and a further 15 ms brings the
    // clock to 35, past the limit.
    kerndep_user_clock_advance_ms(20);
    EXPECT_EQ(Queued(waitB_), 0u);
    kerndep_user_clock_advance_ms(15);
    Notice n = Next(waitB_);
    ASSERT_TRUE(n.ok);
    EXPECT_EQ(n.type, HOST_CTRL_NOTIFY_TIMER_DEF);
    EXPECT_EQ(Record(b_)->async_context, nullptr);
}

TEST_F(UbrentIoAsync, ReceiveWithTimeoutZeroAndNothingQueuedIsNoData)
{
    std::vector<uint8_t> buf(1024);
    // A zero timeout answers at once with no data instead of pending, and so leaves no context
    // behind.
    EXPECT_EQ(Async(b_, TOVK_MSG_RECEIVE_ASYNC, buf.data(), 1024, waitB_.addr, 0, 0).err, GDI_STS_NODATA);
    EXPECT_EQ(Record(b_)->async_context, nullptr);
}

TEST_F(UbrentIoAsync, SendWithBufferFreeGoesAtOnce)
{
    auto pkt = Packet(b_.addr, a_.addr, 100);
    tovk_send_rcv r = Async(a_, TOVK_MSG_SEND_ASYNC, pkt.data(), static_cast<uint32_t>(pkt.size()), waitA_.addr);
    ASSERT_EQ(r.err, GDI_STS_OK);
    std::vector<uint8_t> got;
    ASSERT_EQ(Receive(b_, 1024, &got).err, GDI_STS_OK);
    EXPECT_EQ(got, pkt);
    EXPECT_EQ(Queued(waitA_), 0u);
}

// Pool exhausted: 38; the freeing receive readies a buffer (type-1
// notification); the second request with the same length sends from it.
TEST_F(UbrentIoAsync, PendingSendTakesKeptBufferOnSecondRequest)
{
    // The count is kept because these packets lie ahead of the asynchronous one in B's queue and
    // must be drained before it can be compared.
    int queued = FillSendPoolOfA();
    ASSERT_GT(queued, 0);
    auto pkt = Packet(b_.addr, a_.addr, 500, 8, 0x66);
    uint32_t len = static_cast<uint32_t>(pkt.size());
    tovk_send_rcv r = Async(a_, TOVK_MSG_SEND_ASYNC, pkt.data(), len, waitA_.addr);
    ASSERT_EQ(r.err, GDI_STS_PENDING);

    // A second send while the first is pending changes nothing.
    r = Async(a_, TOVK_MSG_SEND_ASYNC, pkt.data(), len, waitA_.addr);
    // OK here does not mean that the packet was sent. The context is still set, so the first
    // request goes on waiting.
    EXPECT_EQ(r.err, GDI_STS_OK);
    EXPECT_NE(Record(a_)->async_context, nullptr);
    // A receive while a send is pending is refused.
    std::vector<uint8_t> buf(1024);
    EXPECT_EQ(Async(a_, TOVK_MSG_RECEIVE_ASYNC, buf.data(), 1024, waitA_.addr).err, GDI_STS_REQUEST);

    ASSERT_EQ(Receive(b_, 1024, nullptr).err, GDI_STS_OK);  // frees one of A's buffers
    Notice n = Next(waitA_);
    ASSERT_TRUE(n.ok);
    EXPECT_EQ(n.type, HOST_CTRL_NOTIFY_BUFFER_ALLOC_DEF);
    EXPECT_TRUE(Same(n.about, a_.addr));
    // The readied buffer is held in the session record until a second request uses it or it is
    // freed.
    EXPECT_NE(Record(a_)->saved_async_msg, nullptr);

    r = Async(a_, TOVK_MSG_SEND_ASYNC, pkt.data(), len, waitA_.addr);
    ASSERT_EQ(r.err, GDI_STS_OK);
    EXPECT_EQ(Record(a_)->saved_async_msg, nullptr);
    std::vector<uint8_t> got;
    // Counting starts at 1 because one packet was already received to free a buffer. With 5
    // queued, 4 more are drained here, and the next receive yields the asynchronous packet.
    for (int i = 1; i < queued; i++)
        ASSERT_EQ(Receive(b_, 1024, nullptr).err, GDI_STS_OK);
    ASSERT_EQ(Receive(b_, 1024, &got).err, GDI_STS_OK);
    EXPECT_EQ(got, pkt);
}

TEST_F(UbrentIoAsync, SecondRequestWithOtherLengthFreesKeptBuffer)
{
    ASSERT_GT(FillSendPoolOfA(), 0);
    auto pkt = Packet(b_.addr, a_.addr, 500);
    ASSERT_EQ(Async(a_, TOVK_MSG_SEND_ASYNC, pkt.data(), static_cast<uint32_t>(pkt.size()), waitA_.addr).err,
              GDI_STS_PENDING);
    ASSERT_EQ(Receive(b_, 1024, nullptr).err, GDI_STS_OK);
    ASSERT_EQ(Next(waitA_).type, HOST_CTRL_NOTIFY_BUFFER_ALLOC_DEF);
    // Taken after the receive that freed the buffer, so that an unchanged count proves the refused
    // request sent nothing.
    uint32_t queued = Queued(b_);
    // One byte less than the pending request asked for is enough to be refused, and the kept
    // buffer is given up as well.
    tovk_send_rcv r = Async(a_, TOVK_MSG_SEND_ASYNC, pkt.data(), static_cast<uint32_t>(pkt.size()) - 1, waitA_.addr);
    EXPECT_EQ(r.err, GDI_STS_SIZE);
    EXPECT_EQ(Record(a_)->saved_async_msg, nullptr);
    EXPECT_EQ(Queued(b_), queued);
}

TEST_F(UbrentIoAsync, SendTimeoutSendsTimerNotification)
{
    ASSERT_GT(FillSendPoolOfA(), 0);
    auto pkt = Packet(b_.addr, a_.addr, 500);
    ASSERT_EQ(Async(a_, TOVK_MSG_SEND_ASYNC, pkt.data(), static_cast<uint32_t>(pkt.size()), waitA_.addr, 0, 40).err,
              GDI_STS_PENDING);
    // 45 ms passes the 40 ms timeout while the pool is still full, so the wait ends by the timer
    // and no buffer is kept.
    kerndep_user_clock_advance_ms(45);
    Notice n = Next(waitA_);
    ASSERT_TRUE(n.ok);
    EXPECT_EQ(n.type, HOST_CTRL_NOTIFY_TIMER_DEF);
    EXPECT_EQ(Record(a_)->async_context, nullptr);
    EXPECT_EQ(Record(a_)->saved_async_msg, nullptr);
}

TEST_F(UbrentIoAsync, SendWhileReceivePendingIsRefused)
{
    std::vector<uint8_t> buf(1024);
    ASSERT_EQ(Async(a_, TOVK_MSG_RECEIVE_ASYNC, buf.data(), 1024, waitA_.addr).err, GDI_STS_PENDING);
    auto pkt = Packet(b_.addr, a_.addr, 10);
    EXPECT_EQ(Async(a_, TOVK_MSG_SEND_ASYNC, pkt.data(), static_cast<uint32_t>(pkt.size()), waitA_.addr).err,
              GDI_STS_REQUEST);
    // Repeating the receive answers OK although no packet has arrived, just as a repeated send
    // does while one is pending.
    EXPECT_EQ(Async(a_, TOVK_MSG_RECEIVE_ASYNC, buf.data(), 1024, waitA_.addr).err, GDI_STS_OK);
    EXPECT_EQ(Queued(b_), 0u);
}

TEST_F(UbrentIoAsync, CancelWithdrawsPendingReceive)
{
    std::vector<uint8_t> buf(1024);
    ASSERT_EQ(Async(b_, TOVK_MSG_RECEIVE_ASYNC, buf.data(), 1024, waitB_.addr).err, GDI_STS_PENDING);
    // The second value is 99 here and 0 in the other cancel tests, and the request succeeds with
    // both.
    tovk_async_cancel c{b_.h, 99};
    ASSERT_EQ(Ioctl(b_.dev, TOVK_ASYNC_CANCEL, &c), 0);
    EXPECT_EQ(c.err, GDI_STS_OK);
    EXPECT_EQ(Record(b_)->async_context, nullptr);
    auto pkt = Packet(b_.addr, a_.addr, 10);
    ASSERT_EQ(Send(a_, pkt).err, GDI_STS_OK);
    EXPECT_EQ(Queued(waitB_), 0u) << "a cancelled receive sends no notification";
    // The packet was queued without a notification, so a new receive finds it and completes at
    // once.
    tovk_send_rcv r = Async(b_, TOVK_MSG_RECEIVE_ASYNC, buf.data(), 1024, waitB_.addr);
    EXPECT_EQ(r.err, GDI_STS_OK);
    EXPECT_EQ(r.msg_len, pkt.size());
}

TEST_F(UbrentIoAsync, CancelFreesKeptBuffer)
{
    ASSERT_GT(FillSendPoolOfA(), 0);
    auto pkt = Packet(b_.addr, a_.addr, 500);
    ASSERT_EQ(Async(a_, TOVK_MSG_SEND_ASYNC, pkt.data(), static_cast<uint32_t>(pkt.size()), waitA_.addr).err,
              GDI_STS_PENDING);
    ASSERT_EQ(Receive(b_, 1024, nullptr).err, GDI_STS_OK);
    ASSERT_EQ(Next(waitA_).type, HOST_CTRL_NOTIFY_BUFFER_ALLOC_DEF);
    // The notification has been sent by now, so what the cancel has to clean up is the kept buffer
    // and not a waiting request.
    ASSERT_NE(Record(a_)->saved_async_msg, nullptr);
    tovk_async_cancel c{a_.h, 0};
    ASSERT_EQ(Ioctl(a_.dev, TOVK_ASYNC_CANCEL, &c), 0);
    EXPECT_EQ(c.err, GDI_STS_OK);
    EXPECT_EQ(Record(a_)->saved_async_msg, nullptr);
    // The freed buffer serves the next send.
    EXPECT_EQ(Send(a_, pkt).err, GDI_STS_OK);
}

TEST_F(UbrentIoAsync, CancelWithNothingPendingIsHarmless)
{
    tovk_async_cancel c{a_.h, 0};
    ASSERT_EQ(Ioctl(a_.dev, TOVK_ASYNC_CANCEL, &c), 0);
    EXPECT_EQ(c.err, GDI_STS_OK);
}

// A notification that cannot be delivered is charged to the notified
// session as an overflow and shown on the console.
TEST_F(UbrentIoAsync, UndeliverableNotificationIsCountedAtItsSession)
{
    std::vector<uint8_t> buf(1024);
    ASSERT_EQ(Async(b_, TOVK_MSG_RECEIVE_ASYNC, buf.data(), 1024, waitB_.addr).err, GDI_STS_PENDING);
    // The waiting context cannot take the notification: its input is off.
    Record(waitB_)->SessionHandle->mm_bInQFCStateCurrent = 1;
    // The sender still gets OK: the lost notification concerns the waiting context, not the
    // packet, which was sent.
    ASSERT_EQ(Send(a_, Packet(b_.addr, a_.addr, 10)).err, GDI_STS_OK);
    Record(waitB_)->SessionHandle->mm_bInQFCStateCurrent = 0;
    EXPECT_EQ(Record(waitB_)->buffer_overflow, 1u);
    // The text shows the address of waitB_ in hex: module 2, channel 4 and 40, which is 28.
    EXPECT_NE(ConsoleText().find("Dropping notification packet to 02 04 28 00!"), std::string::npos);
}

// ---- the send that waits for a buffer or an incoming packet ----

TEST_F(UbrentIoAsync, SyncSendWaitingForBufferIsEndedByIncomingPacket)
{
    ASSERT_GT(FillSendPoolOfA(), 0);
    auto in = Packet(a_.addr, b_.addr, 8, 8, 0x21);
    // B's packet must be queued before A sends, so that the wait finds it there. B can still send
    // because only A's pool was filled.
    ASSERT_EQ(Send(b_, in).err, GDI_STS_OK);
    auto pkt = Packet(b_.addr, a_.addr, 900);
    tovk_send_rcv r = Send(a_, pkt, TOVK_SR_FLAG_RCV_WAIT, 50);
    EXPECT_EQ(r.err, GDI_STS_RESOURCES);
    // The flag left set in the returned record goes with a wait ended by an incoming packet. A
    // send that gets its buffer returns with it cleared.
    EXPECT_TRUE(r.flags & TOVK_SR_FLAG_RCV_WAIT);
    std::vector<uint8_t> got;
    ASSERT_EQ(Receive(a_, 1024, &got).err, GDI_STS_OK) << "the packet stays queued";
    EXPECT_EQ(got, in);
}

TEST_F(UbrentIoAsync, SyncSendWaitingForBufferGetsOneWhenFreed)
{
    ASSERT_GT(FillSendPoolOfA(), 0);
    auto pkt = Packet(b_.addr, a_.addr, 900, 8, 0x31);
    // Atomic because it is read while the thread may still be running. The record r is not, so it
    // is read only after the join.
    std::atomic<bool> done{false};
    tovk_send_rcv r{};
    JoiningThread t([&] {
        r = Send(a_, pkt, TOVK_SR_FLAG_RCV_WAIT, TOVK_TIMEOUT_INFINITE);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done.load());
    // The send has no timeout and no packet comes in for A, so this receive, which frees a buffer,
    // is what lets the join return.
    ASSERT_EQ(Receive(b_, 1024, nullptr).err, GDI_STS_OK);
    t.join();
    EXPECT_EQ(r.err, GDI_STS_OK);
    EXPECT_FALSE(r.flags & TOVK_SR_FLAG_RCV_WAIT);
}

TEST_F(UbrentIoAsync, AsyncSendWithIncomingPacketSetsFlag)
{
    ASSERT_GT(FillSendPoolOfA(), 0);
    ASSERT_EQ(Send(b_, Packet(a_.addr, b_.addr, 8)).err, GDI_STS_OK);
    auto pkt = Packet(b_.addr, a_.addr, 500);
    tovk_send_rcv r = Async(a_, TOVK_MSG_SEND_ASYNC, pkt.data(), static_cast<uint32_t>(pkt.size()), waitA_.addr,
                            TOVK_SR_FLAG_RCV_WAIT);
    // The packet was there before the request, so the send is answered at once instead of pending,
    // and no notification has to be awaited.
    EXPECT_EQ(r.err, GDI_STS_RESOURCES);
    EXPECT_TRUE(r.flags & TOVK_SR_FLAG_RCV_WAIT);
    EXPECT_EQ(Record(a_)->async_context, nullptr);
    EXPECT_EQ(Queued(a_), 1u);
}

TEST_F(UbrentIoAsync, AsyncSendWaitingForPacketIsCompletedByIt)
{
    ASSERT_GT(FillSendPoolOfA(), 0);
    auto pkt = Packet(b_.addr, a_.addr, 500);
    tovk_send_rcv r = Async(a_, TOVK_MSG_SEND_ASYNC, pkt.data(), static_cast<uint32_t>(pkt.size()), waitA_.addr,
                            TOVK_SR_FLAG_RCV_WAIT);
    ASSERT_EQ(r.err, GDI_STS_PENDING);
    ASSERT_EQ(Send(b_, Packet(a_.addr, b_.addr, 8)).err, GDI_STS_OK);
    Notice n = Next(waitA_);
    ASSERT_TRUE(n.ok);
    // The type tells the sender why its wait ended: a packet came in, and no buffer was readied.
    // The packet itself stays queued for A to receive.
    EXPECT_EQ(n.type, HOST_CTRL_NOTIFY_MSG_AVAILABLE_DEF);
    EXPECT_EQ(Queued(a_), 1u);
}

}  // namespace
}  // namespace ubrent_io_test
