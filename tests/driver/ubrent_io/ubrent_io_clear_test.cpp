// Purging queued packets (TOVK_CLEAR_OUTPUT, TOVK_CLEAR_INPUT) and the
// refusals of packets whose addresses the sender may not use.
#include "ubrent_io_fixture.h"

namespace ubrent_io_test {
namespace {

class UbrentIoClear : public IoTest {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        if (HasFatalFailure())
            return;
        a_ = Create(kDevA, Addr(2, 2, 40));
        c_ = Create(kDevA, Addr(2, 6, 40));
        b_ = Create(kDevB, Addr(2, 3, 40));
        d_ = Create(kDevB, Addr(3, 3, 40));
    }
    void SendN(const Sess &from, const Sess &to, int n)
    {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(Send(from, Packet(to.addr, from.addr, 4)).err, GDI_STS_OK);
    }
    Sess a_, c_, b_, d_;
};

// Only the packets this session sent leave the listed sessions' queues.
TEST_F(UbrentIoClear, ClearOutputPurgesOwnPacketsFromMatchingSessions)
{
    SendN(a_, b_, 3);
    SendN(c_, b_, 1);
    SendN(a_, d_, 2);
    tovk_clear_io r = Clear(a_, TOVK_CLEAR_OUTPUT, b_.addr, 0);
    EXPECT_EQ(r.err, GDI_STS_OK);
    EXPECT_EQ(Queued(b_), 1u);
    EXPECT_EQ(Queued(d_), 2u);
    std::vector<uint8_t> got;
    ASSERT_EQ(Receive(b_, 1024, &got).err, GDI_STS_OK);
    EXPECT_TRUE(Same(*reinterpret_cast<TOVKANOR_ADDRESS *>(&got[7]), c_.addr));
}

TEST_F(UbrentIoClear, ClearOutputWithWildcardsAndClearAllPurgesEverything)
{
    SendN(a_, b_, 2);
    SendN(c_, b_, 1);
    SendN(a_, d_, 2);
    tovk_clear_io r = Clear(a_, TOVK_CLEAR_OUTPUT, Addr(0xFF, 0xFF, 40, 0), 1);
    EXPECT_EQ(r.err, GDI_STS_OK);
    EXPECT_EQ(Queued(b_), 0u);
    EXPECT_EQ(Queued(d_), 0u);
}

TEST_F(UbrentIoClear, ClearOutputToNoSessionIsNoError)
{
    SendN(a_, b_, 1);
    tovk_clear_io r = Clear(a_, TOVK_CLEAR_OUTPUT, Addr(9, 9, 99, 0), 0);
    EXPECT_EQ(r.err, GDI_STS_OK);
    EXPECT_EQ(Queued(b_), 1u);
}

TEST_F(UbrentIoClear, ClearInputEmptiesOwnQueueAndOverflowCount)
{
    SendN(a_, b_, 3);
    SendN(c_, b_, 2);
    Record(b_)->buffer_overflow = 2;
    tovk_clear_io r = Clear(b_, TOVK_CLEAR_INPUT, Addr(0, 0, 0, 0), 0);
    EXPECT_EQ(r.err, GDI_STS_OK);
    EXPECT_EQ(Queued(b_), 0u);
    EXPECT_EQ(Record(b_)->buffer_overflow, 0u);
    EXPECT_EQ(Receive(b_, 1024, nullptr).err, GDI_STS_NODATA);
}

TEST_F(UbrentIoClear, ClearInputWithClearAllOnlyClearsOverflowCount)
{
    SendN(a_, b_, 3);
    Record(b_)->buffer_overflow = 4;
    tovk_clear_io r = Clear(b_, TOVK_CLEAR_INPUT, Addr(0, 0, 0, 0), 1);
    EXPECT_EQ(r.err, GDI_STS_OK);
    EXPECT_EQ(Queued(b_), 3u);
    EXPECT_EQ(Record(b_)->buffer_overflow, 0u);
    EXPECT_EQ(Receive(b_, 1024, nullptr).err, GDI_STS_OK);
}

// ---- refusals ----

enum class Path { Sync, Bulk, DestBuffer, Async, AsyncBulk };
enum class Reply { Own, OtherProcess, Unknown, OwnOtherFacility, OwnHostControl };
enum class Dest { Peer, RouterAdmin, OwnSession };

struct Refusal {
    const char *name;
    Path path;
    Reply reply;
    Dest dest;
    uint32_t payload;   // bytes behind the command verb (Sync/DestBuffer/Async) or bulk data length
    uint32_t wantErr;
};

std::ostream &operator<<(std::ostream &os, const Refusal &r)
{
    return os << r.name;
}

class UbrentIoRefusal : public IoTest, public ::testing::WithParamInterface<Refusal> {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        if (HasFatalFailure())
            return;
        a_ = Create(kDevA, Addr(2, 2, 40));
        waitA_ = Create(kDevA, Addr(2, 5, 40));
        b_ = Create(kDevB, Addr(2, 3, 40));
    }
    Sess a_, waitA_, b_;
};

TEST_P(UbrentIoRefusal, PacketIsRefusedAndNothingQueued)
{
    const Refusal &c = GetParam();
    TOVKANOR_ADDRESS reply = a_.addr;
    switch (c.reply) {
    case Reply::Own:
        break;
    case Reply::OtherProcess:
        reply = b_.addr;
        break;
    case Reply::Unknown:
        reply = Addr(2, 9, 200);
        break;
    case Reply::OwnOtherFacility:
        reply.mm_bFacility = 12;
        break;
    case Reply::OwnHostControl:
        reply.mm_bFacility = 11;
        break;
    }
    TOVKANOR_ADDRESS dest = c.dest == Dest::Peer         ? b_.addr
                            : c.dest == Dest::OwnSession ? waitA_.addr
                                                         : gstVELR.mm_stMAAdmin;
    ASSERT_TRUE(gstVELR.mm_stMAAdmin.mm_bModule != 0) << "the router has an administration address";

    uint32_t code = (c.path == Path::Async || c.path == Path::AsyncBulk) ? TOVK_MSG_SEND_ASYNC : TOVK_MSG_SEND;
    uint32_t flags = 0;
    std::vector<uint8_t> buf;
    if (c.path == Path::Bulk || c.path == Path::AsyncBulk) {
        flags = TOVK_SR_FLAG_BULK;
        buf.assign(c.payload, 0x11);
    } else {
        buf = Packet(dest, reply, c.payload);
        if (c.path == Path::DestBuffer)
            flags = TOVK_SR_FLAG_DEST_BUF;
    }
    tovk_send_rcv r = SendRec(a_, buf.data(), static_cast<uint32_t>(buf.size()), flags, 0);
    r.bulk_dest_addr = dest;
    r.bulk_src_addr = reply;
    r.notif_addr = waitA_.addr;
    ASSERT_EQ(Ioctl(a_.dev, code, &r), 0);
    EXPECT_EQ(r.err, c.wantErr);
    uint32_t admin = 0;
    dstSession *adm = nullptr;
    ASSERT_EQ(fnGeneric_VELR_SessionHandleFromMAGet(gstVELR.mm_stMAAdmin, &adm), GDI_STS_OK);
    DRO_VAK_MsgQueueMsgCount(adm->mm_pstMsgQOut, &admin);
    const Sess &to = c.dest == Dest::OwnSession ? waitA_ : b_;
    if (c.wantErr != GDI_STS_OK) {
        EXPECT_EQ(Queued(to), 0u);
        EXPECT_EQ(admin, 0u);
    } else {
        EXPECT_EQ(Queued(to), 1u);
    }
}

const Refusal kRefusals[] = {
    {"SyncOwnReplyGoes", Path::Sync, Reply::Own, Dest::Peer, 10, GDI_STS_OK},
    {"SyncReplyOfOtherProcess", Path::Sync, Reply::OtherProcess, Dest::Peer, 10, GDI_STS_ADDRESS_INVALID},
    {"SyncUnknownReply", Path::Sync, Reply::Unknown, Dest::Peer, 10, GDI_STS_ADDRESS_INVALID},
    // Another facility of its own channel (host control too): only to a
    // session of its own.
    {"SyncOwnChannelHostControlToAnotherProcess", Path::Sync, Reply::OwnHostControl, Dest::Peer, 10,
     GDI_STS_ADDRESS_INVALID},
    {"SyncOwnChannelHostControlToItselfGoes", Path::Sync, Reply::OwnHostControl, Dest::OwnSession, 10, GDI_STS_OK},
    {"SyncOwnChannelOtherFacilityToAnotherProcess", Path::Sync, Reply::OwnOtherFacility, Dest::Peer, 10,
     GDI_STS_ADDRESS_INVALID},
    {"SyncOwnChannelOtherFacilityToItselfGoes", Path::Sync, Reply::OwnOtherFacility, Dest::OwnSession, 10,
     GDI_STS_OK},
    {"BulkOwnChannelOtherFacilityToAnotherProcess", Path::Bulk, Reply::OwnOtherFacility, Dest::Peer, 100,
     GDI_STS_ADDRESS_INVALID},
    {"AsyncOwnChannelOtherFacilityToAnotherProcess", Path::Async, Reply::OwnOtherFacility, Dest::Peer, 10,
     GDI_STS_ADDRESS_INVALID},
    {"SyncToRouterAdmin", Path::Sync, Reply::Own, Dest::RouterAdmin, 10, GDI_STS_ADDRESS_INVALID},
    {"BulkReplyOfOtherProcess", Path::Bulk, Reply::OtherProcess, Dest::Peer, 100, GDI_STS_ADDRESS_INVALID},
    {"BulkToRouterAdmin", Path::Bulk, Reply::Own, Dest::RouterAdmin, 100, GDI_STS_ADDRESS_INVALID},
    {"DestBufferReplyOfOtherProcess", Path::DestBuffer, Reply::OtherProcess, Dest::Peer, 10,
     GDI_STS_ADDRESS_INVALID},
    {"AsyncReplyOfOtherProcess", Path::Async, Reply::OtherProcess, Dest::Peer, 10, GDI_STS_ADDRESS_INVALID},
    {"AsyncToRouterAdmin", Path::Async, Reply::Own, Dest::RouterAdmin, 10, GDI_STS_ADDRESS_INVALID},
    {"AsyncBulkReplyOfOtherProcess", Path::AsyncBulk, Reply::OtherProcess, Dest::Peer, 100,
     GDI_STS_ADDRESS_INVALID},
    {"AsyncOf1024Goes", Path::Async, Reply::Own, Dest::Peer, 1010, GDI_STS_OK},
    {"AsyncOver1024", Path::Async, Reply::Own, Dest::Peer, 1011, GDI_STS_SIZE},
    {"AsyncBulkOf1006Goes", Path::AsyncBulk, Reply::Own, Dest::Peer, 1006, GDI_STS_OK},
    {"AsyncBulkOver1024", Path::AsyncBulk, Reply::Own, Dest::Peer, 1007, GDI_STS_SIZE},
};

INSTANTIATE_TEST_SUITE_P(Cases, UbrentIoRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal> &i) { return std::string(i.param.name); });

// A packet whose length field claims more bytes than the caller gave is
// refused: the rest of the buffer is not the caller's to send.
TEST_F(UbrentIoClear, PacketLongerThanGivenIsRefused)
{
    auto pkt = Packet(b_.addr, a_.addr, 20);
    pkt[0] = static_cast<uint8_t>(pkt[0] + 8);
    tovk_send_rcv r = Send(a_, pkt);
    EXPECT_EQ(r.err, GDI_STS_LENGTHBAD);
    EXPECT_EQ(Queued(b_), 0u);
}

TEST_F(UbrentIoClear, PacketShorterThanHeaderIsRefused)
{
    std::vector<uint8_t> pkt = {8, 0, 4, 2, 3, 40, 0};
    tovk_send_rcv r = Send(a_, pkt);
    EXPECT_EQ(r.err, GDI_STS_LENGTHBAD);
    EXPECT_EQ(Queued(b_), 0u);
}

}  // namespace
}  // namespace ubrent_io_test
