// A caller's data pointer is outside input: a null `msg` with a non-zero
// length, on a send (plain, destination-buffer, bulk) or on a receive with
// a packet waiting, faults like any bad user address (EFAULT) without the
// driver forming an address from the null pointer itself, and the packet
// traffic stays as it was.
#include "ubrent_io_fixture.h"

namespace ubrent_io_test {
namespace {

// The kernel's copy faults on the zero page; other addresses are this
// process's buffers.
int ZeroPageFaults(const void *src, void *dst, uint32_t n, int in, void *)
{
    if (n == 0)
        return 0;
    const void *user = in ? src : static_cast<const void *>(dst);
    if (reinterpret_cast<uintptr_t>(user) < 4096)
        return 1;
    std::memmove(dst, src, n);
    return 0;
}

struct NullCase {
    const char *name;
    uint32_t code;
    uint32_t flags;
    uint32_t len;
};

class UbrentIoNullMsg : public IoTest, public ::testing::WithParamInterface<NullCase> {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        kerndep_user_thread_copy_set(ZeroPageFaults, nullptr);
    }
};

TEST_P(UbrentIoNullMsg, FaultsWithoutTouchingTheTraffic)
{
    const NullCase &c = GetParam();
    Sess a = Create(kDevA, Addr(2, 2, 40));
    Sess b = Create(kDevB, Addr(2, 3, 40));
    // One packet waits for B, so that a receive has something to deliver.
    std::vector<uint8_t> pkt = Packet(b.addr, a.addr, 12);
    tovk_send_rcv sent = Send(a, pkt);
    ASSERT_EQ(sent.err, GDI_STS_OK);
    ASSERT_EQ(Queued(b), 1u);

    const Sess &who = c.code == TOVK_MSG_RECEIVE ? b : a;
    tovk_send_rcv r = SendRec(who, nullptr, c.len, c.flags, 0);
    r.bulk_dest_addr = b.addr;
    r.bulk_src_addr = a.addr;
    r.bulk_bits = 8 * c.len;
    EXPECT_EQ(Ioctl(who.dev, c.code, &r), UBRENT_EFAULT);
    EXPECT_EQ(Queued(b), 1u) << "the waiting packet is neither lost nor joined by another";

    std::vector<uint8_t> got;
    tovk_send_rcv rr = Receive(b, 1024, &got);
    EXPECT_EQ(rr.err, GDI_STS_OK);
    EXPECT_EQ(got, pkt);
}

INSTANTIATE_TEST_SUITE_P(Requests, UbrentIoNullMsg,
                         ::testing::Values(NullCase{"Send", TOVK_MSG_SEND, 0, 20},
                                           NullCase{"SendDestBuf", TOVK_MSG_SEND, TOVK_SR_FLAG_DEST_BUF, 20},
                                           NullCase{"SendBulk", TOVK_MSG_SEND, TOVK_SR_FLAG_BULK, 20},
                                           NullCase{"SendAsync", TOVK_MSG_SEND_ASYNC, 0, 20},
                                           NullCase{"Receive", TOVK_MSG_RECEIVE, 0, 1024}),
                         [](const ::testing::TestParamInfo<NullCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace ubrent_io_test
