// The signal-detection and tone-generation numbers against the names the
// packet pretty-printer prints for facilities 5 and 6: every constant names
// its slot, and every named slot of the printer has its constant. The
// printer shows the DTMF player and idle-detector timings (tags 1329 to
// 1340) under board-neutral names: the same names after their prefix.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tovk_pkt.h"
#include "tovk_voice_vocab.h"
#include "vocab_check.h"

namespace {

using pyrn::testing::VocabKind;

#define PYRN_ROW(n, name) {n, #name},

std::map<int, std::string> neutral(std::map<int, std::string> tags)
{
    int renamed = 0;
    for (auto &[n, name] : tags)
        if (n >= 1329 && n <= 1340 && name.rfind("RHET_", 0) == 0) {
            name = "DUVE_" + name.substr(5);
            ++renamed;
        }
    EXPECT_EQ(renamed, 12);
    return tags;
}

TEST(VoiceVocabulary, SignalDetectionAgreesWithThePrettyPrinter)
{
    const tovk_fac_names &f = facility_list[TOVK_SIG_DET_FACILITY];
    ASSERT_STREQ(f.name, "SIG_DET");
    VocabKind kinds[] = {
        {"mode", {TOVK_SIG_DET_MODES(PYRN_ROW)}, f.mode_names, f.num_modes, TOVK_SIG_DET_NUM_MODES},
        {"event", {TOVK_SIG_DET_EVENTS(PYRN_ROW)}, f.event_names, f.num_events, TOVK_SIG_DET_NUM_EVENTS},
        {"request", {TOVK_SIG_DET_REQUESTS(PYRN_ROW)}, f.request_names, f.num_requests, TOVK_SIG_DET_NUM_REQUESTS},
        {"tag", neutral({TOVK_SIG_DET_TAGS(PYRN_ROW)}), f.tag_names, f.num_tags, TOVK_SIG_DET_NUM_TAGS},
    };
    for (const VocabKind &k : kinds)
        pyrn::testing::ExpectVocabularyAgrees(k);
    // A few numbers the operations depend on, as the board reads them.
    EXPECT_EQ(SIGDET_MODE_DISS, 2);
    EXPECT_EQ(SIGDET_MODE_CALL_PROGRESS_DETECT, 3);
    EXPECT_EQ(SIGDET_EV_SIGNAL_DETECTION, 6);
    EXPECT_EQ(SIGDET_EV_PCPM_TABLE_NOT_LOADED, 1283);
    EXPECT_EQ(SIGDET_REQ_CP_DIS_PROGRAM_CADENCE, 5);
    EXPECT_EQ(SIGDET_TAG_CP_TONE_LIST, 31);
    EXPECT_EQ(SIGDET_TAG_CP_SILENCE_DURATION, 56);
    EXPECT_EQ(SIGDET_TAG_RHET_DTMF_IDLE_LO_TO_HI_TWIST, 1340);
}

TEST(VoiceVocabulary, ToneGenerationAgreesWithThePrettyPrinter)
{
    const tovk_fac_names &f = facility_list[TOVK_SIG_GEN_FACILITY];
    ASSERT_STREQ(f.name, "SIG_GEN");
    VocabKind kinds[] = {
        {"mode", {TOVK_SIG_GEN_MODES(PYRN_ROW)}, f.mode_names, f.num_modes, TOVK_SIG_GEN_NUM_MODES},
        {"event", {TOVK_SIG_GEN_EVENTS(PYRN_ROW)}, f.event_names, f.num_events, TOVK_SIG_GEN_NUM_EVENTS},
        {"tag", {TOVK_SIG_GEN_TAGS(PYRN_ROW)}, f.tag_names, f.num_tags, TOVK_SIG_GEN_NUM_TAGS},
    };
    for (const VocabKind &k : kinds)
        pyrn::testing::ExpectVocabularyAgrees(k);
    EXPECT_EQ(f.num_requests, 0) << "tone generation has no requests";
    EXPECT_EQ(SIGGEN_MODE_TONE_PAT, 4);
    EXPECT_EQ(SIGGEN_EV_TONE_PAT_FINISHED, 7);
    EXPECT_EQ(SIGGEN_TAG_LEVEL, 15);
}

}  // namespace
