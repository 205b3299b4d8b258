// The per-sample work of learning and test runs (blip decoding, cadence
// tracking, histogram entry, the filter adjuster) allocates nothing.
#include <atomic>

#include "tonetable_fixture.h"

#include "alloc_count.h"

// Every allocation of the program, counted: the C allocator as the
// program's own objects call it and every C++ allocation.
namespace {
std::atomic<uint64_t> g_news{0};
}
void pyrn_test::CountAllocation(size_t) { g_news.fetch_add(1, std::memory_order_relaxed); }

namespace pyrn::testing {
namespace {

using namespace pyrn::pcpm;

TEST_F(ToneTableTest, SamplingAllocatesNothing)
{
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
