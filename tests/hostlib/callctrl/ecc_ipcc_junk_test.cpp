// The IP call-control port under junk: seeded random scripts of requests
// and facility-19 events (the fuzz target's script) keep the call records
// whole and never name a released record in a request.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "ipcc_event_script.h"

namespace {

TEST(IpccJunk, SeededScriptsKeepRecordsWhole)
{
    std::mt19937 rng(20261216);
    for (int i = 0; i < 3000; ++i) {
        std::vector<uint8_t> bytes(rng() % 700);
        for (uint8_t &b : bytes)
            b = static_cast<uint8_t>(rng());
        const char *why = "";
        ASSERT_TRUE(pyrn::testing::RunIpccEventScript(bytes.data(), bytes.size(), &why)) << "script " << i << ": " << why;
    }
}

}  // namespace
