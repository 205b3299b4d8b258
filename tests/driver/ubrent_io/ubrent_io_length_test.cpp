// Lengths a caller gives are outside input: an asynchronous bulk send whose
// length wraps past 32 bits once the DATA head is added must be refused as
// too long, before any buffer is taken or any byte is copied.
#include "ubrent_io_fixture.h"

namespace ubrent_io_test {
namespace {

// Watches the copies touching the caller's data buffer: the largest one
// asked for, and a fault for any that runs past the buffer, as the kernel's
// copy would fault past the caller's mapping.
struct CopyWatch {
    const uint8_t *buf;
    size_t size;
    uint32_t largest;
};

int WatchedCopy(const void *src, void *dst, uint32_t n, int in, void *ctx)
{
    auto *w = static_cast<CopyWatch *>(ctx);
    const uint8_t *user = static_cast<const uint8_t *>(in ? src : static_cast<const void *>(dst));
    if (user >= w->buf && user < w->buf + w->size) {
        if (n > w->largest)
            w->largest = n;
        if (n > static_cast<size_t>(w->buf + w->size - user))
            return 1;
    }
    if (n == 0)
        return 0;
    if (src == nullptr || dst == nullptr)
        return 1;
    std::memmove(dst, src, n);
    return 0;
}

class UbrentIoLength : public IoTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void SetUp() override
    {
        IoTest::SetUp();
        if (HasFatalFailure())
            return;
        a_ = Create(kDevA, Addr(2, 2, 40));
        b_ = Create(kDevB, Addr(2, 3, 40));
    }
    Sess a_, b_;
};

TEST_P(UbrentIoLength, AsyncBulkLengthWrappingWithTheDataHeadIsRefused)
{
    std::vector<uint8_t> data(64, 0x5A);
    CopyWatch w{data.data(), data.size(), 0};
    tovk_send_rcv r = SendRec(a_, data.data(), GetParam(), TOVK_SR_FLAG_BULK, 0);
    r.bulk_dest_addr = b_.addr;
    r.bulk_src_addr = a_.addr;
    r.notif_addr = a_.addr;
    kerndep_user_copy_set(WatchedCopy, &w);
    const int e = Ioctl(a_.dev, TOVK_MSG_SEND_ASYNC, &r);
    kerndep_user_copy_set(nullptr, nullptr);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(r.err, GDI_STS_SIZE);
    EXPECT_EQ(w.largest, 0u) << "nothing of the caller's data was copied";
    EXPECT_EQ(Queued(b_), 0u);
    EXPECT_EQ(Record(a_)->saved_async_msg, nullptr);
    EXPECT_EQ(Record(a_)->async_context, nullptr);
}

// L + 18 wraps to 17, to 0 and to 1, and the first length that would no
// longer fit one packet.
INSTANTIATE_TEST_SUITE_P(Lengths, UbrentIoLength,
                         ::testing::Values(0xFFFFFFFFu, 0xFFFFFFEEu, 0xFFFFFFEFu, UBRENT_PKT_MAX - UBRENT_BULK_HEAD + 1));

}  // namespace
}  // namespace ubrent_io_test
