// The call-switch and telephony-control numbers against the names the
// packet pretty-printer prints for facilities 7 and 8: every constant names
// its slot, and every named slot of the printer has its constant.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tovk_pkt.h"
#include "tovk_telctrl_vocab.h"
#include "vocab_check.h"

namespace {

using pyrn::testing::VocabKind;

// Turns one entry of a vocabulary list into an initialiser of number and name. The trailing comma
// lets a whole list expand inside one pair of braces.
#define PYRN_ROW(n, name) {n, #name},

TEST(TelctrlVocabulary, CallSwitchAgreesWithThePrettyPrinter)
{
    // Asserted rather than expected, because this number indexes facility_list on the next line;
    // the name check then confirms that the right entry was picked.
    ASSERT_EQ(TOVK_CALL_SW_FACILITY, TOVK_FAC_CALL_SW);
    const tovk_fac_names &f = facility_list[TOVK_CALL_SW_FACILITY];
    ASSERT_STREQ(f.name, "CALL_SW");
    // Each row pairs the constants with the printer's own table, and the printer's count with the
    // count the header declares, so that an entry missing on either side can be noticed.
    VocabKind kinds[] = {
        {"event", {TOVK_CALL_SW_EVENTS(PYRN_ROW)}, f.event_names, f.num_events, TOVK_CALL_SW_NUM_EVENTS},
        {"request", {TOVK_CALL_SW_REQUESTS(PYRN_ROW)}, f.request_names, f.num_requests, TOVK_CALL_SW_NUM_REQUESTS},
        {"tag", {TOVK_CALL_SW_TAGS(PYRN_ROW)}, f.tag_names, f.num_tags, TOVK_CALL_SW_NUM_TAGS},
    };
    for (const VocabKind &k : kinds)
        pyrn::testing::ExpectVocabularyAgrees(k);
    EXPECT_EQ(f.num_modes, TOVK_CALL_SW_NUM_MODES) << "call switching has no modes";
    // Numbers the operations and the board depend on.
    EXPECT_EQ(CALLSW_REQ_PCM_CONN, 2);
    // Written as plain numbers because comparing the two lists would not notice both of them
    // shifting together.
    EXPECT_EQ(CALLSW_REQ_QUERY_SINGLE_CONN, 6);
    EXPECT_EQ(CALLSW_EV_CONN_LIST, 4);
    EXPECT_EQ(CALLSW_TAG_PCM_CONN_REPLY, 10);
    EXPECT_EQ(CALLSW_TAG_PORT_CLASS, 16);
    EXPECT_EQ(CALLSW_TAG_MEDIA_TYPE, 39);
    EXPECT_EQ(CALLSW_TAG_JITTER_DEPTH, 53);
    EXPECT_EQ(CALLSW_TAG_REMOTE_RTCP_IPV6, 63);
    EXPECT_EQ(CALLSW_TAG_KEEP_IP_PORT_OPEN, 70);
    EXPECT_EQ(CALLSW_TAG_SRTP_RX_KEY_DERIVATION_RATE, 99);
    EXPECT_EQ(CALLSW_TAG_DTMF_PAYLOAD_TYPE, 104);
}

TEST(TelctrlVocabulary, TelephonyControlAgreesWithThePrettyPrinter)
{
    ASSERT_EQ(TOVK_TELE_CTRL_FACILITY, TOVK_FAC_TELE_CTRL);
    const tovk_fac_names &f = facility_list[TOVK_TELE_CTRL_FACILITY];
    ASSERT_STREQ(f.name, "TELE_CTRL");
    // Unlike call switching, this facility has modes, hence the fourth row.
    VocabKind kinds[] = {
        {"mode", {TOVK_TELE_CTRL_MODES(PYRN_ROW)}, f.mode_names, f.num_modes, TOVK_TELE_CTRL_NUM_MODES},
        {"event", {TOVK_TELE_CTRL_EVENTS(PYRN_ROW)}, f.event_names, f.num_events, TOVK_TELE_CTRL_NUM_EVENTS},
        {"request", {TOVK_TELE_CTRL_REQUESTS(PYRN_ROW)}, f.request_names, f.num_requests,
         TOVK_TELE_CTRL_NUM_REQUESTS},
        {"tag", {TOVK_TELE_CTRL_TAGS(PYRN_ROW)}, f.tag_names, f.num_tags, TOVK_TELE_CTRL_NUM_TAGS},
    };
    for (const VocabKind &k : kinds)
        pyrn::testing::ExpectVocabularyAgrees(k);
    EXPECT_EQ(TELCTRL_MODE_SIG_MON, 2);
    // The port listing tests script the board with bare numbers: request 2, event 2 and tags 15,
    // 16 and 18. If one of the constants here moves, those tests have to change with it.
    EXPECT_EQ(TELCTRL_REQ_RESOURCE_LIST, 2);
    EXPECT_EQ(TELCTRL_REQ_PARAMS_SAVE, 7);
    EXPECT_EQ(TELCTRL_EV_HARDWARE_LIST, 2);
    EXPECT_EQ(TELCTRL_EV_PARAMS_SAVED, 10);
    EXPECT_EQ(TELCTRL_TAG_HARDWARE_DESC, 15);
    EXPECT_EQ(TELCTRL_TAG_PORT_UNIT, 16);
    EXPECT_EQ(TELCTRL_TAG_PORT_TYPES, 18);
    EXPECT_EQ(TELCTRL_TAG_COUNTRY_CODE, 115);
}

}  // namespace
