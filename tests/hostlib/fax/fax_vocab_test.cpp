// The fax facility's numbers against the names the packet pretty-printer
// prints for facility 9: every constant names its slot, and every named slot
// of the printer has its constant.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tovk_fax_vocab.h"
#include "tovk_pkt.h"
#include "vocab_check.h"

namespace {

using pyrn::testing::VocabKind;

#define PYRN_ROW(n, name) {n, #name},

TEST(FaxVocabulary, AgreesWithThePrettyPrinter)
{
    const tovk_fac_names &fax = facility_list[TOVK_FAX_FACILITY];
    ASSERT_STREQ(fax.name, "FAX");
    VocabKind kinds[] = {
        {"mode", {TOVK_FAX_MODES(PYRN_ROW)}, fax.mode_names, fax.num_modes, TOVK_FAX_NUM_MODES},
        {"event", {TOVK_FAX_EVENTS(PYRN_ROW)}, fax.event_names, fax.num_events, TOVK_FAX_NUM_EVENTS},
        {"request", {TOVK_FAX_REQUESTS(PYRN_ROW)}, fax.request_names, fax.num_requests, TOVK_FAX_NUM_REQUESTS},
        {"tag", {TOVK_FAX_TAGS(PYRN_ROW)}, fax.tag_names, fax.num_tags, TOVK_FAX_NUM_TAGS},
    };
    for (const VocabKind &k : kinds)
        pyrn::testing::ExpectVocabularyAgrees(k);
    EXPECT_EQ(FAXTAG_T4_TIMER_ADAPT, 176);
    EXPECT_EQ(FAXEV_T4_ADAPT_INFO, 18);
}

}  // namespace
