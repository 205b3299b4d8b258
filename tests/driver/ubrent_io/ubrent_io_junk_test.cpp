// Junk input from user space: random packets, lengths and flags through the
// send and receive requests never crash the driver, never queue a packet
// with a foreign reply address and never leak a packet buffer.
#include "ubrent_io_fixture.h"

#include <random>

namespace ubrent_io_test {
namespace {

uint32_t PoolInUse(PBUFFER_POOL p)
{
    dstBufferPoolStatus st{};
    EXPECT_EQ(DRO_VAK_BufferPoolStatus(p, &st), GDI_STS_OK);
    return st.mm_uSpaceAllocTotal;
}

class UbrentIoJunk : public IoTest {};

TEST_F(UbrentIoJunk, RandomSendsAndReceivesStayContained)
{
    Sess a = Create(kDevA, Addr(2, 2, 40));
    Sess b = Create(kDevB, Addr(2, 3, 40));
    access_session_info *asA = Record(a), *asB = Record(b);
    const uint32_t outA = PoolInUse(asA->BufferPoolHandle_out), inB = PoolInUse(asB->BufferPoolHandle_in);
    std::mt19937 rng(20261215);
    const uint32_t flagsChoice[] = {0,
                                    TOVK_SR_FLAG_BULK,
                                    TOVK_SR_FLAG_HIGH_PRIO,
                                    TOVK_SR_FLAG_DEST_BUF,
                                    TOVK_SR_FLAG_BULK | TOVK_SR_FLAG_DEST_BUF,
                                    TOVK_SR_FLAG_BULK | TOVK_SR_FLAG_HIGH_PRIO,
                                    0xFFFFFFF0u};
    const uint32_t codes[] = {TOVK_MSG_SEND, TOVK_MSG_SEND_ASYNC};
    for (int i = 0; i < 3000; i++) {
        uint32_t len = rng() % 1200;
        std::vector<uint8_t> buf(len + 1);
        for (auto &x : buf)
            x = static_cast<uint8_t>(rng());
        if (len >= 11 && (rng() & 1)) {
            // A plausible header: right length, towards B, with A's reply.
            uint32_t claim = (rng() & 3) ? len - 2 : static_cast<uint32_t>(rng() & 0xFFFF);
            buf[0] = static_cast<uint8_t>(claim);
            buf[1] = static_cast<uint8_t>(claim >> 8);
            std::memcpy(&buf[3], &b.addr, 4);
            if (rng() & 3)
                std::memcpy(&buf[7], &a.addr, 4);
        }
        tovk_send_rcv r = SendRec(a, buf.data(), len, flagsChoice[rng() % 7], rng() % 3);
        r.bulk_dest_addr = b.addr;
        r.bulk_src_addr = (rng() & 3) ? a.addr : Addr(static_cast<uint8_t>(rng()), 9, 99);
        r.bulk_bits = rng();
        r.bulk_stream = rng();
        r.notif_addr = (rng() & 1) ? a.addr : Addr(0, 0, 0);
        int e = Ioctl(a.dev, codes[rng() % 2], &r);
        ASSERT_TRUE(e == 0) << "request " << i << " errno " << e;
        if (r.err == GDI_STS_PENDING) {
            tovk_async_cancel c{a.h, 0};
            ASSERT_EQ(Ioctl(a.dev, TOVK_ASYNC_CANCEL, &c), 0);
        }
        if (Queued(b) > 2 || (rng() % 5) == 0) {
            // Everything that was queued carries A's reply address.
            for (;;) {
                std::vector<uint8_t> got;
                uint32_t space = (rng() & 1) ? 1024 : rng() % 1100;
                uint32_t flags = (rng() & 1) ? TOVK_SR_FLAG_BULK : 0;
                tovk_send_rcv rr = Receive(b, space, &got, flags, 0);
                if (rr.err == GDI_STS_LENGTHBAD)
                    rr = Receive(b, 1024, &got, 0, 0);
                if (rr.err != GDI_STS_OK)
                    break;
                if (!(rr.flags & TOVK_SR_FLAG_BULK)) {
                    ASSERT_GE(got.size(), 11u);
                    EXPECT_TRUE(Same(*reinterpret_cast<TOVKANOR_ADDRESS *>(&got[7]), a.addr));
                } else {
                    EXPECT_TRUE(Same(rr.bulk_src_addr, a.addr));
                }
            }
        }
        // Keep the own queue of A (notifications) short.
        while (Receive(a, 1024, nullptr, 0, 0).err == GDI_STS_OK) {
        }
    }
    Clear(b, TOVK_CLEAR_INPUT, Addr(0, 0, 0), 0);
    tovk_async_cancel c{a.h, 0};
    ASSERT_EQ(Ioctl(a.dev, TOVK_ASYNC_CANCEL, &c), 0);
    EXPECT_EQ(PoolInUse(asA->BufferPoolHandle_out), outA);
    EXPECT_EQ(PoolInUse(asB->BufferPoolHandle_in), inB);
}

}  // namespace
}  // namespace ubrent_io_test
