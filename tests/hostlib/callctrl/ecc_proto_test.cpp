// The call-control facility's numbers against the names the packet
// pretty-printer prints for facility 18: every constant names its slot, and
// every named slot of the printer has its constant.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ecc_proto.h"
#include "tovk_pkt.h"
#include "vocab_check.h"

namespace {

using pyrn::testing::VocabKind;

#define PYRN_ROW(n, name) {n, #name},

TEST(EccVocabulary, AgreesWithThePrettyPrinter)
{
    const tovk_fac_names &ecc = facility_list[TOVK_ECC_FACILITY];
    ASSERT_STREQ(ecc.name, "ECC");
    VocabKind kinds[] = {
        {"mode", {TOVK_ECC_MODES(PYRN_ROW)}, ecc.mode_names, ecc.num_modes, TOVK_ECC_NUM_MODES},
        {"event", {TOVK_ECC_EVENTS(PYRN_ROW)}, ecc.event_names, ecc.num_events, TOVK_ECC_NUM_EVENTS},
        {"request", {TOVK_ECC_REQUESTS(PYRN_ROW)}, ecc.request_names, ecc.num_requests, TOVK_ECC_NUM_REQUESTS},
        {"tag", {TOVK_ECC_TAGS(PYRN_ROW)}, ecc.tag_names, ecc.num_tags, TOVK_ECC_NUM_TAGS},
    };
    for (const VocabKind &k : kinds) {
        pyrn::testing::ExpectVocabularyAgrees(k);
        // Entry 0 is unnamed in each list, and each list runs without a gap.
        EXPECT_EQ(k.ours.count(0), 0u) << k.what;
        EXPECT_EQ(static_cast<int>(k.ours.size()), k.want_slots - 1) << k.what;
    }
}

// The call states are one run from IDLE to DIAL_DONE, bounded by MAX.
TEST(EccVocabulary, CallStatesRunWithoutGaps)
{
    const std::map<int, std::string> states = {TOVK_VSMI_EVENTS(PYRN_ROW)};
    ASSERT_EQ(static_cast<int>(states.size()), VSMI_EVENT_MAX);
    int expect = 0;
    for (const auto &s : states)
        EXPECT_EQ(s.first, expect++) << s.second;
    EXPECT_EQ(VSMI_INVALID, -1);
    EXPECT_EQ(states.at(VSMI_SIP_HEADER), "VSMI_SIP_HEADER");
    EXPECT_EQ(states.at(IPCC_CP), "IPCC_CP");
    EXPECT_EQ(VSMI_DIAL_DONE, 21);
}

}  // namespace
