// Synchronous sends and receives on access sessions: whole packets, bulk
// DATA streams, destination-buffer sends and the overflow report.
#include "ubrent_io_fixture.h"

namespace ubrent_io_test {
namespace {

// Little-endian read with no range check: at + 1 must lie inside the vector, so callers check the
// packet's size first.
uint32_t Le16(const std::vector<uint8_t> &b, size_t at)
{
    return b[at] | (b[at + 1] << 8);
}

// Space allocated from the pool at this moment. The tests compare two readings, before and after a
// step, so that they do not depend on what else the pool already holds.
uint32_t PoolInUse(PBUFFER_POOL p)
{
    dstBufferPoolStatus st{};
    EXPECT_EQ(DRO_VAK_BufferPoolStatus(p, &st), GDI_STS_OK);
    return st.mm_uSpaceAllocTotal;
}

// Two access sessions on two device handles: a_ on kDevA sends and b_ on kDevB receives, so each
// test crosses from one session's queue and pools to the other's.
class UbrentIoSend : public IoTest {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        // A fatal failure in the base SetUp returns from that function alone, so it has to be
        // checked here before sessions are opened on a router that did not start.
        if (HasFatalFailure())
            return;
        a_ = Create(kDevA, Addr(2, 2, 40));
        b_ = Create(kDevB, Addr(2, 3, 40));
    }
    Sess a_, b_;
};

TEST_F(UbrentIoSend, OnePacketArrivesByteForByte)
{
    auto pkt = Packet(b_.addr, a_.addr, 20, 8, 0x11);
    tovk_send_rcv r = Send(a_, pkt);
    EXPECT_EQ(r.err, GDI_STS_OK);
    EXPECT_EQ(r.msg_len, pkt.size());
    std::vector<uint8_t> got;
    r = Receive(b_, 1024, &got);
    ASSERT_EQ(r.err, GDI_STS_OK);
    EXPECT_EQ(got, pkt);
    EXPECT_EQ(Queued(b_), 0u);
}

TEST_F(UbrentIoSend, PacketTooLargeWithoutBulkIsRefusedAndNothingSent)
{
    // One byte more than the 1024 of a full DATA packet in the bulk test below (1006 data bytes +
    // 18 header bytes).
    std::vector<uint8_t> big(1025, 0);
    tovk_send_rcv r = Send(a_, big);
    EXPECT_EQ(r.err, GDI_STS_SIZE);
    EXPECT_EQ(r.msg_len, 0u);
    EXPECT_EQ(Queued(b_), 0u);
    EXPECT_NE(ConsoleText().find("Packet size 1025 too large!"), std::string::npos);
}

TEST_F(UbrentIoSend, ZeroLengthEndsAtOnce)
{
    // The null buffer would make a copy fail with 14, as the copy-fault tests show, so an OK
    // result proves that a zero length returns before the user buffer is touched.
    tovk_send_rcv r = SendRec(a_, nullptr, 0);
    ASSERT_EQ(Ioctl(a_.dev, TOVK_MSG_SEND, &r), 0);
    EXPECT_EQ(r.err, GDI_STS_OK);
    EXPECT_EQ(Queued(b_), 0u);
}

// 2500 bulk bytes go as DATA packets of 1006, 1006 and 488 data bytes with
// the bit counts 8048, 8048 and B - 16096.
TEST_F(UbrentIoSend, BulkSendSplitsIntoDataPackets)
{
    std::vector<uint8_t> data(2500);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7);
    tovk_send_rcv r = SendRec(a_, data.data(), 2500, TOVK_SR_FLAG_BULK, TOVK_TIMEOUT_INFINITE);
    r.bulk_dest_addr = b_.addr;
    r.bulk_src_addr = a_.addr;
    r.bulk_bits = 20000;
    r.bulk_stream = 0x12345;
    ASSERT_EQ(Ioctl(a_.dev, TOVK_MSG_SEND, &r), 0);
    EXPECT_EQ(r.err, GDI_STS_OK);
    EXPECT_EQ(r.msg_len, 2500u);
    // Fatal on purpose, because the loop below takes exactly three packets off the queue.
    ASSERT_EQ(Queued(b_), 3u);

    const uint32_t sizes[] = {1006, 1006, 488};
    // The caller's 20000 bits are 2500 * 8. The two full packets carry 2 * 8048 = 16096 of them,
    // which leaves 3904, or 488 * 8, for the last.
    const uint32_t bits[] = {8048, 8048, 20000 - 16096};
    size_t off = 0;
    for (int i = 0; i < 3; i++) {
        std::vector<uint8_t> p;
        tovk_send_rcv rr = Receive(b_, 1024, &p);
        ASSERT_EQ(rr.err, GDI_STS_OK) << i;
        // The 18 bytes before the data are length 2, flags 1, destination 4, source 4, command
        // length 2, command 1, bit count 2 and stream 2.
        ASSERT_EQ(p.size(), sizes[i] + 18) << i;
        EXPECT_EQ(Le16(p, 0), sizes[i] + 16);            // length - 2
        EXPECT_EQ(p[2], 0x04);                           // packet version 1, normal priority
        EXPECT_TRUE(Same(*reinterpret_cast<TOVKANOR_ADDRESS *>(&p[3]), b_.addr));
        EXPECT_TRUE(Same(*reinterpret_cast<TOVKANOR_ADDRESS *>(&p[7]), a_.addr));
        // The command length counts the command byte, the bit count and the stream besides the
        // data: 1 + 2 + 2 = 5, so 1011 for a full packet.
        EXPECT_EQ(Le16(p, 11), sizes[i] + 5);            // command length
        EXPECT_EQ(p[13], 3);                             // DATA
        EXPECT_EQ(Le16(p, 14), bits[i]);
        EXPECT_EQ(Le16(p, 16), 0x2345u);                 // 16 bits of the stream travel
        EXPECT_TRUE(std::equal(p.begin() + 18, p.end(), data.begin() + off)) << i;
        off += sizes[i];
    }
}

TEST_F(UbrentIoSend, HighPriorityBulkCarriesPriorityBit)
{
    std::vector<uint8_t> data(10, 1);
    tovk_send_rcv r = SendRec(a_, data.data(), 10, TOVK_SR_FLAG_BULK | TOVK_SR_FLAG_HIGH_PRIO);
    r.bulk_dest_addr = b_.addr;
    r.bulk_src_addr = a_.addr;
    ASSERT_EQ(Ioctl(a_.dev, TOVK_MSG_SEND, &r), 0);
    ASSERT_EQ(r.err, GDI_STS_OK);
    std::vector<uint8_t> p;
    ASSERT_EQ(Receive(b_, 1024, &p).err, GDI_STS_OK);
    ASSERT_GE(p.size(), 3u);
    // The 0x04 of a normal-priority packet with the bit 0x40 added.
    EXPECT_EQ(p[2], 0x44);
}

// A bulk receive with a 4096-byte buffer and DATA packets of 1006, 1006 and
// 300 data bytes returns 2312 bytes after the third, the bit counts summed.
TEST_F(UbrentIoSend, BulkReceiveCollectsUntilShortPacket)
{
    std::vector<uint8_t> data(2312);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i);
    tovk_send_rcv s = SendRec(a_, data.data(), 2312, TOVK_SR_FLAG_BULK, TOVK_TIMEOUT_INFINITE);
    s.bulk_dest_addr = b_.addr;
    s.bulk_src_addr = a_.addr;
    s.bulk_bits = 2312 * 8;
    // Fits in the 16 bits that travel, so the receiver gets the same number back. The 0x12345 of
    // the test above would arrive as 0x2345.
    s.bulk_stream = 7;
    ASSERT_EQ(Ioctl(a_.dev, TOVK_MSG_SEND, &s), 0);
    ASSERT_EQ(s.msg_len, 2312u);
    // A packet behind the block stays for the next request.
    ASSERT_EQ(Send(a_, Packet(b_.addr, a_.addr, 4)).err, GDI_STS_OK);

    std::vector<uint8_t> got;
    tovk_send_rcv r = Receive(b_, 4096, &got, TOVK_SR_FLAG_BULK, 100);
    ASSERT_EQ(r.err, GDI_STS_OK);
    EXPECT_EQ(r.msg_len, 2312u);
    EXPECT_EQ(got, data);
    // 8048 + 8048 + 2400 = 18496, the sum over the three packets.
    EXPECT_EQ(r.bulk_bits, 2312u * 8);
    EXPECT_EQ(r.bulk_stream, 7u);
    EXPECT_TRUE(Same(r.bulk_dest_addr, b_.addr));
    EXPECT_TRUE(Same(r.bulk_src_addr, a_.addr));
    EXPECT_TRUE(r.flags & TOVK_SR_FLAG_BULK);
    EXPECT_EQ(Queued(b_), 1u);
}

TEST_F(UbrentIoSend, BulkReceiveOfNonDataPacketDeliversItWhole)
{
    auto pkt = Packet(b_.addr, a_.addr, 30, 8);
    ASSERT_EQ(Send(a_, pkt).err, GDI_STS_OK);
    std::vector<uint8_t> got;
    tovk_send_rcv r = Receive(b_, 4096, &got, TOVK_SR_FLAG_BULK);
    ASSERT_EQ(r.err, GDI_STS_OK);
    EXPECT_EQ(got, pkt);
    // The request asked for bulk, and the cleared flag tells the caller that the buffer holds a
    // complete packet, header included, instead of bare data.
    EXPECT_FALSE(r.flags & TOVK_SR_FLAG_BULK);
}

TEST_F(UbrentIoSend, BulkReceiveStopsBeforeNonDataPacket)
{
    // Exactly one full packet, so its size does not mark the end of the block. The 4096-byte
    // buffer still has room, and it is the following non-DATA packet that ends the receive.
    std::vector<uint8_t> data(1006, 3);
    tovk_send_rcv s = SendRec(a_, data.data(), 1006, TOVK_SR_FLAG_BULK);
    s.bulk_dest_addr = b_.addr;
    s.bulk_src_addr = a_.addr;
    ASSERT_EQ(Ioctl(a_.dev, TOVK_MSG_SEND, &s), 0);
    auto other = Packet(b_.addr, a_.addr, 5, 8, 0x77);
    ASSERT_EQ(Send(a_, other).err, GDI_STS_OK);

    std::vector<uint8_t> got;
    tovk_send_rcv r = Receive(b_, 4096, &got, TOVK_SR_FLAG_BULK);
    ASSERT_EQ(r.err, GDI_STS_OK);
    EXPECT_EQ(r.msg_len, 1006u);
    EXPECT_TRUE(r.flags & TOVK_SR_FLAG_BULK);
    ASSERT_EQ(Queued(b_), 1u);
    r = Receive(b_, 1024, &got);
    ASSERT_EQ(r.err, GDI_STS_OK);
    EXPECT_EQ(got, other);
}

TEST_F(UbrentIoSend, ReceiveIntoSmallBufferKeepsPacketFirst)
{
    // The two packets differ in size and content, so getting the first one back shows that it
    // returned to the head of the queue and not behind the second.
    auto first = Packet(b_.addr, a_.addr, 40, 8, 0x01);
    auto second = Packet(b_.addr, a_.addr, 4, 8, 0x02);
    ASSERT_EQ(Send(a_, first).err, GDI_STS_OK);
    ASSERT_EQ(Send(a_, second).err, GDI_STS_OK);
    tovk_send_rcv r = Receive(b_, 20, nullptr);
    EXPECT_EQ(r.err, GDI_STS_LENGTHBAD);
    EXPECT_EQ(r.msg_len, 0u);
    std::vector<uint8_t> got;
    ASSERT_EQ(Receive(b_, 1024, &got).err, GDI_STS_OK);
    EXPECT_EQ(got, first);
}

TEST_F(UbrentIoSend, CopyFaultOnReceivePutsPacketBack)
{
    auto pkt = Packet(b_.addr, a_.addr, 4);
    ASSERT_EQ(Send(a_, pkt).err, GDI_STS_OK);
    tovk_send_rcv r = SendRec(b_, nullptr, 1024);  // the default user copy faults on a null buffer
    // A failed user copy is the ioctl's own result, 14 (EFAULT). Refusals by the driver, such as a
    // foreign session, make the ioctl return 0 and put their status in r.err.
    EXPECT_EQ(Ioctl(b_.dev, TOVK_MSG_RECEIVE, &r), 14);
    EXPECT_EQ(Queued(b_), 1u);
    // The session is free again for the next request, which gets the packet.
    std::vector<uint8_t> got;
    EXPECT_EQ(Receive(b_, 1024, &got).err, GDI_STS_OK);
    EXPECT_EQ(got, pkt);
}

TEST_F(UbrentIoSend, CopyFaultOnSendReturnsEfault)
{
    // A null buffer with a length other than zero, so that the copy is really tried.
    tovk_send_rcv r = SendRec(a_, nullptr, 40);
    EXPECT_EQ(Ioctl(a_.dev, TOVK_MSG_SEND, &r), 14);
    EXPECT_EQ(Queued(b_), 0u);
}

// ---- destination-buffer sends ----

TEST_F(UbrentIoSend, DestinationBufferSendChargesReceiverPool)
{
    access_session_info *asA = Record(a_), *asB = Record(b_);
    // An ordinary send is charged to the sender's outgoing pool. With the flag the space comes
    // from the receiver's incoming pool and is given back once the receiver has taken the packet.
    uint32_t ownBefore = PoolInUse(asA->BufferPoolHandle_out), destBefore = PoolInUse(asB->BufferPoolHandle_in);
    ASSERT_EQ(Send(a_, Packet(b_.addr, a_.addr, 200), TOVK_SR_FLAG_DEST_BUF).err, GDI_STS_OK);
    EXPECT_EQ(PoolInUse(asA->BufferPoolHandle_out), ownBefore);
    EXPECT_GT(PoolInUse(asB->BufferPoolHandle_in), destBefore);
    std::vector<uint8_t> got;
    ASSERT_EQ(Receive(b_, 1024, &got).err, GDI_STS_OK);
    EXPECT_EQ(PoolInUse(asB->BufferPoolHandle_in), destBefore);
}

TEST_F(UbrentIoSend, SessionOptionMakesEverySendDestinationBuffered)
{
    Sess c = Create(kDevA, Addr(2, 4, 40), UBRENT_OPT_DEST_BUFFER);
    access_session_info *asB = Record(b_);
    uint32_t destBefore = PoolInUse(asB->BufferPoolHandle_in);
    // No send flag here: the option given when the session was created has to bring about the same
    // charge on its own.
    ASSERT_EQ(Send(c, Packet(b_.addr, c.addr, 100)).err, GDI_STS_OK);
    EXPECT_GT(PoolInUse(asB->BufferPoolHandle_in), destBefore);
}

TEST_F(UbrentIoSend, DestinationWithoutApplicationSessionFallsBackToOwnPool)
{
    // A router session that is no access session.
    dstSession *plain = nullptr;
    TOVKANOR_ADDRESS want = Addr(3, 3, 41), got{};
    GDI_STS reason = GDI_STS_OK;
    ASSERT_EQ(GDI_APL_VELR_DatagramSessionCreate(&plain, &want, &got, nullptr, nullptr, nullptr, nullptr, &reason),
              GDI_STS_OK);
    access_session_info *asA = Record(a_);
    uint32_t ownBefore = PoolInUse(asA->BufferPoolHandle_out);
    ASSERT_EQ(Send(a_, Packet(want, a_.addr, 100), TOVK_SR_FLAG_DEST_BUF).err, GDI_STS_OK);
    EXPECT_GT(PoolInUse(asA->BufferPoolHandle_out), ownBefore);
    GDI_MESSAGE *m = nullptr;
    ASSERT_EQ(GDI_APL_VELR_MsgReceive(plain, &m, nullptr), GDI_STS_OK);
    // Whoever receives a message directly from the router owns its buffer and has to free it, or
    // the space stays charged to the pool.
    DRO_VAK_BufferFree(m);
    EXPECT_EQ(GDI_APL_VELR_SessionDestroy(plain), GDI_STS_OK);
}

// A destination-buffer send into a full receive pool (high priority, no
// waiting) drops the packet; the receiver's next request reports it.
TEST_F(UbrentIoSend, DropIntoFullDestinationPoolIsReportedToReceiver)
{
    auto pkt = Packet(b_.addr, a_.addr, 900);
    int sent = 0;
    tovk_send_rcv r{};
    // Ten is only a bound. The check that fewer than ten were sent proves that the pool filled up
    // and the loop did not just run out.
    for (int i = 0; i < 10; i++) {
        r = Send(a_, pkt, TOVK_SR_FLAG_DEST_BUF | TOVK_SR_FLAG_HIGH_PRIO);
        if (r.err != GDI_STS_OK)
            break;
        sent++;
    }
    ASSERT_GT(sent, 0);
    ASSERT_LT(sent, 10);
    EXPECT_EQ(r.err, GDI_STS_RESOURCES);
    EXPECT_EQ(Queued(b_), static_cast<uint32_t>(sent));
    // The receiver's address in hexadecimal: Addr(2, 3, 40) prints as 02 03 28 00.
    EXPECT_NE(ConsoleText().find("VARNEL: Dropping dest buf packet for sess 02 03 28 00!"), std::string::npos);

    tovk_send_rcv rr = Receive(b_, 1024, nullptr);
    EXPECT_EQ(rr.err, GDI_STS_OVERFLOW);
    // With an overflow status, msg_len holds the number of dropped packets. It is 1 because the
    // loop above stopped at its first failure.
    EXPECT_EQ(rr.msg_len, 1u);
    // Reported once: the queued packets follow.
    std::vector<uint8_t> got;
    EXPECT_EQ(Receive(b_, 1024, &got).err, GDI_STS_OK);
    EXPECT_EQ(got, pkt);
}

TEST_F(UbrentIoSend, SendReportsOverflowAndDoesNothingElse)
{
    // Set by hand, so the report can be tested without filling a pool. The send hands back the
    // count, clears it and sends nothing; the caller has to send the packet again.
    Record(a_)->buffer_overflow = 3;
    tovk_send_rcv r = Send(a_, Packet(b_.addr, a_.addr, 4));
    EXPECT_EQ(r.err, GDI_STS_OVERFLOW);
    EXPECT_EQ(r.msg_len, 3u);
    EXPECT_EQ(Queued(b_), 0u);
    EXPECT_EQ(Record(a_)->buffer_overflow, 0u);
    EXPECT_EQ(Send(a_, Packet(b_.addr, a_.addr, 4)).err, GDI_STS_OK);
}

TEST_F(UbrentIoSend, RequestOnForeignSessionIsRefused)
{
    tovk_send_rcv r = SendRec(b_, nullptr, 0);
    r.hSession = a_.h;  // process B names A's session
    ASSERT_EQ(Ioctl(kDevB, TOVK_MSG_RECEIVE, &r), 0);
    EXPECT_EQ(r.err, GDI_STS_SESSIONHANDLEBAD);
}

}  // namespace
}  // namespace ubrent_io_test
