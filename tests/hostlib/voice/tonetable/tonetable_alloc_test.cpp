// The per-sample work of learning and test runs (blip decoding, cadence
// tracking, histogram entry, the filter adjuster) allocates nothing.
#if defined(__GNUC__) && !defined(__clang__)
// The counting operator new below hands out malloc's memory, freed by the
// matching operator delete: GCC sees only the free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <atomic>
#include <cstdlib>
#include <new>

#include "tonetable_fixture.h"

// Every allocation of the program, counted (not under AddressSanitizer,
// whose own operator new must pair with its delete).
#if defined(__SANITIZE_ADDRESS__)
#define PYRN_COUNTS_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PYRN_COUNTS_NEW 0
#endif
#endif
#ifndef PYRN_COUNTS_NEW
#define PYRN_COUNTS_NEW 1
#endif
namespace {
std::atomic<uint64_t> g_news{0};
}
#if PYRN_COUNTS_NEW
void *operator new(std::size_t n)
{
    ++g_news;
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
#endif

namespace pyrn::testing {
namespace {

using namespace pyrn::pcpm;

TEST_F(ToneTableTest, SamplingAllocatesNothing)
{
#if !PYRN_COUNTS_NEW
    GTEST_SKIP() << "allocations are not counted under AddressSanitizer";
#endif
    Learner &L = st().learn;
    ASSERT_TRUE(histogram_make(&L.freq, 5, 280, 1720));
    ASSERT_TRUE(histogram_make(&L.on, 15, 30, 10000));
    ASSERT_TRUE(histogram_make(&L.off, 15, 30, 10000));
    L.spike_ms = 112;
    PcpmFilter2_s bank = golden_image().Table.Filter;
    init_adjuster();
    const uint64_t before = g_news.load();
    for (int n = 0; n < 2000; ++n) {
        const bool on = (n / 33) % 2 == 0;
        const RawSample s{uint16_t(on ? 0x9021 : 0), uint16_t(on ? 1 : 0)};
        const int32_t pair = decode_blip(s, -1, false, nullptr, bank, true, nullptr);
        detected(&L.freq, uint32_t(pair));
        cadence();
        (void)FilterAdjuster(uint32_t(pair), 1, &bank);
    }
    EXPECT_EQ(g_news.load(), before);
    double peaks[3], widths[3];
    EXPECT_EQ(sample_peaks(L.on, 0.4, 0.04, peaks, widths, false, 0), 1);
    EXPECT_EQ(int(peaks[0]), 495);
    histogram_free(&L.freq);
    histogram_free(&L.on);
    histogram_free(&L.off);
}

}  // namespace
}  // namespace pyrn::testing
