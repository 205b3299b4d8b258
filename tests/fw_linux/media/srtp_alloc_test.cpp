// The SRTP and SRTCP paths allocate nothing per packet: OpenSSL's allocator,
// the C allocator and the C++ one (alloc_count.h) are counted while a sender and a receiver
// exchange packets of both protocols (the first packet of each derives the
// session keys, which may allocate; the counting starts after it).
#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "alloc_count.h"
#include "srtp_fixture.h"

using namespace srtp_test;

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocs{0};
void count()
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocs.fetch_add(1);
}
void *ossl_malloc(size_t n, const char *, int)
{
    count();
    return malloc(n);
}
void *ossl_realloc(void *p, size_t n, const char *, int)
{
    count();
    return realloc(p, n);
}
void ossl_free(void *p, const char *, int) { free(p); }
// Before OpenSSL allocates anything.
const bool g_installed = CRYPTO_set_mem_functions(ossl_malloc, ossl_realloc, ossl_free) == 1;
} // namespace

// Every allocation of the process (tests/support/alloc_count.h).
void pyrn_test::CountAllocation(size_t)
{
    count();
}

namespace {

TEST(SrtpAlloc, PacketsOfBothProtocolsAllocateNothing)
{
    ASSERT_TRUE(g_installed);
    for (uint32_t mki : {0u, 4u}) {
        KeySpec k;
        k.mkiLength = mki;
        Pair pair(direction(1, {k}));
        std::vector<uint8_t> packet(1500), control(1500);
        auto plain = rtp(0);
        auto report = rtcp();
        for (uint32_t s = 0; s < 2000; s++) {
            if (s == 1)
                g_counting = true;
            memcpy(packet.data(), plain.data(), plain.size());
            packet[2] = uint8_t(s >> 8);
            packet[3] = uint8_t(s);
            uint32_t len = uint32_t(plain.size());
            srtpFromRtp(pair.tx, packet.data(), &len, 1500);
            ASSERT_NE(len, 0u);
            srtpToRtp(pair.rx, packet.data(), &len);
            ASSERT_EQ(len, plain.size());
            memcpy(control.data(), report.data(), report.size());
            len = uint32_t(report.size());
            srtcpFromRtcp(pair.tx, control.data(), &len, 1500);
            ASSERT_NE(len, 0u);
            srtcpToRtcp(pair.rx, control.data(), &len);
            ASSERT_EQ(len, report.size());
        }
        g_counting = false;
        EXPECT_EQ(g_allocs.exchange(0), 0) << "mki " << mki;
    }
}

} // namespace
