/* Diversion headers of an inbound INVITE (RFC 5806) read into the
 * alerting payload: first and last redirecting party, reasons and the
 * counter, which saturates at 32 bits. */
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <vector>

#include "cipi_call.h"
#include "cipi_channel_mgr.h"

namespace {

// Table-driven checks of the two header parsers. Each row gives the Diversion values of one call
// in arrival order and the payload they must leave. The parser is called once per value on the
// same payload, so what an earlier header stored decides where the next one goes.
struct Case {
  const char* what;
  std::vector<const char*> headers;
  const char* first;
  uint32_t first_reason;
  // Stays empty until a second usable header arrives; each later one replaces it, so three headers
  // give "3", not "2".
  const char* last;
  uint32_t last_reason;
  // A header without a counter adds one, except when it is the first: 4294967290 + 3 + 1 gives
  // 4294967294, while a lone header without one leaves 0.
  uint32_t counter;
};

TEST(Diversion, HeadersFillTheRedirectingParties) {
  CipiChannelMgrResetSettings();
  const Case cases[] = {
      {"two headers", {"<sip:100@a.test>;reason=user-busy;counter=1", "<sip:200@b.test>;reason=no-answer"},
       "100", 1, "200", 2, 2},
      {"sips reads the same", {"<sips:100@a.test>;reason=unconditional"}, "100", 15, "", 0, 0},
      {"no @ is ignored", {"<sip:nobody>;reason=user-busy"}, "", 0, "", 0, 0},
      {"no scheme is ignored", {"<tel:+123>;counter=3"}, "", 0, "", 0, 0},
      {"unknown reason", {"<sip:1@a>;reason=elsewhere;counter=4"}, "1", 0, "", 0, 4},
      {"a counter beyond 32 bits saturates",
       {"<sip:1@a>;counter=99999999999999999999", "<sip:2@b>;counter=5", "<sip:3@c>"}, "1", 0, "3", 0,
       4294967295u},
      {"counters add up", {"<sip:1@a>;counter=4294967290", "<sip:2@b>;counter=3", "<sip:3@c>"}, "1", 0,
       "3", 0, 4294967294u},
  };
  for (const Case& c : cases) {
    // Zeroed for each row, since the expected empty strings and zeros are fields the parser must
    // leave untouched.
    std::unique_ptr<CIPI_alerting> a(new CIPI_alerting{});
    for (const char* h : c.headers) CipiParseDiversionHeader(a.get(), h);
    EXPECT_STREQ(a->first_redirecting_party, c.first) << c.what;
    EXPECT_EQ(a->first_redirection_reason, c.first_reason) << c.what;
    EXPECT_STREQ(a->last_redirecting_party, c.last) << c.what;
    EXPECT_EQ(a->last_redirection_reason, c.last_reason) << c.what;
    EXPECT_EQ(a->redirection_counter, c.counter) << c.what;
  }
}

TEST(Diversion, RedirectAsCallingPartyTakesPrivacy) {
  CipiChannelMgrResetSettings();
  CipiChannelMgrSetRedirectAsCallingParty(1);
  CipiChannelMgrSetRedirectAsCalledParty(1);
  std::unique_ptr<CIPI_alerting> a(new CIPI_alerting{});
  strcpy(a->calling_party, "orig");
  CipiParseDiversionHeader(a.get(), "<sip:300@a.test>;privacy=off");
  EXPECT_STREQ(a->calling_party, "300");
  EXPECT_STREQ(a->called_party, "300");
  EXPECT_EQ(a->presentation_indicator, 1);
  // The switches outlive the test, so they are put back; the EXPECT checks above don't return
  // early, so this runs even after a failure.
  CipiChannelMgrResetSettings();
}

TEST(AcceptContact, SipFaxPreference) {
  const struct {
    const char* value;
    int result;
    // Stays 0 unless the value carries require; an unknown but required value gives -1 along with
    // result 10.
    int32_t preference;
  } cases[] = {
      {"*;+sip.fax=\"t38\";require;explicit", 0, 1},
      {"*;+SIP.FAX=\"passthrough\";explicit;require", 0, 2},
      {"*;+sip.fax=\"t38\"", 0, 0}, /* not required */
      {"*;+sip.fax=\"g3\";require", 10, -1},
      {"*;+sip.fax", 6, 0},
      {"*;audio", 6, 0},
  };
  for (const auto& c : cases) {
    std::unique_ptr<CIPI_alerting> a(new CIPI_alerting{});
    EXPECT_EQ(CipiParseAcceptContactHeader(a.get(), c.value), c.result) << c.value;
    EXPECT_EQ(a->sip_fax_preference, c.preference) << c.value;
  }
}

}  // namespace
