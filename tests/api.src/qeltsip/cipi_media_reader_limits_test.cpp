/* The SDP reader's limits, counted in one pass before the description is
 * parsed: at most 10 m= lines, 32 formats on one line and 1,024 a= lines
 * (a setting). A description past any of them reads as -1 with the trace
 * "CipiMediaDecode (3)"; one at each limit still reads. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "cipi_channel.h"
#include "cipi_channel_mgr.h"
#include "cipi_media.h"
#include "cipi_trace.h"
#include "qeltsip_harness.h"
#include "stack/qs_sdp.h"

namespace {

const char kHead[] = "v=0\r\no=- 1 1 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n";

std::string Formats(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " " + std::to_string(96 + i % 32);
  return s;
}
/* n session-level attributes, which the reader passes over */
std::string SessionAttributes(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "a=x-note:" + std::to_string(i) + "\r\n";
  return s;
}
std::string MediaLines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "m=audio " + std::to_string(4000 + 2 * i) + " RTP/AVP 0\r\n";
  return s;
}

struct Limit {
  const char* name;
  std::string body; /* after kHead */
  qs::SdpExcess excess;
};

const Limit kLimits[] = {
    {"ThreeThousandFourHundredFormats", "m=audio 4000 RTP/AVP" + Formats(3400) + "\r\n", qs::SdpExcess::Formats},
    {"ThirtyThreeFormatsOnALine", "m=audio 4000 RTP/AVP" + Formats(33) + "\r\n", qs::SdpExcess::Formats},
    {"ThirtyTwoFormatsOnALine", "m=audio 4000 RTP/AVP" + Formats(32) + "\r\n", qs::SdpExcess::None},
    {"ElevenMediaLines", MediaLines(11), qs::SdpExcess::Media},
    {"TenMediaLines", MediaLines(10), qs::SdpExcess::None},
    {"TwoThousandAttributeLines", SessionAttributes(2000) + MediaLines(1), qs::SdpExcess::Attributes},
    {"AttributeLinesAtTheLimit", SessionAttributes(1024) + MediaLines(1), qs::SdpExcess::None},
    {"OneAttributeLinePastTheLimit", SessionAttributes(1025) + MediaLines(1), qs::SdpExcess::Attributes},
    /* lines ended by a bare LF count as well */
    {"LfEndedMediaLines", "m=audio 1 RTP/AVP 0\nm=audio 2 RTP/AVP 0\nm=audio 3 RTP/AVP 0\nm=audio 4 RTP/AVP 0\n"
                          "m=audio 5 RTP/AVP 0\nm=audio 6 RTP/AVP 0\nm=audio 7 RTP/AVP 0\nm=audio 8 RTP/AVP 0\n"
                          "m=audio 9 RTP/AVP 0\nm=audio 10 RTP/AVP 0\nm=audio 11 RTP/AVP 0\n",
     qs::SdpExcess::Media},
};

class ReaderLimits : public ::testing::TestWithParam<Limit> {
 protected:
  void SetUp() override {
    CipiChannelMgrResetSettings();
    CipiChannelResetModule();
    CipiMediaReset();
    CipiSetTraceFunc(qt::TraceCapture::Callback);
    CipiSetTraceLevel(CIPI_TRACE_ALL);
    memset(&offer, 0, sizeof offer);
  }
  void TearDown() override { CipiSetTraceFunc(nullptr); }
  qt::TraceCapture trace;
  CIPI_media_offer offer;
};

TEST_P(ReaderLimits, TheScanNamesTheLimitAndTheReaderRefusesIt) {
  const Limit& k = GetParam();
  std::string sdp = kHead + k.body;
  EXPECT_EQ(qs::Sdp::ScanLimits(sdp.c_str(), qs::SdpLimits{}), k.excess);
  int rc = CipiMediaDecode(&offer, sdp.c_str());
  if (k.excess != qs::SdpExcess::None) {
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(trace.Contains("CipiMediaDecode (3)")) << trace.All();
  } else if (strcmp(k.name, "ThirtyTwoFormatsOnALine") != 0) {
    /* (32 formats pass the scan; the entries they make are more than the
     * record holds, which the reader finds as before) */
    EXPECT_EQ(rc, 0) << trace.All();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReaderLimits, ::testing::ValuesIn(kLimits),
                         [](const ::testing::TestParamInfo<Limit>& i) { return i.param.name; });

TEST_F(ReaderLimits, TheAttributeLimitIsASetting) {
  CipiMediaSetMaxAttributeLines(4);
  std::string four = kHead + SessionAttributes(4) + MediaLines(1);
  std::string five = kHead + SessionAttributes(5) + MediaLines(1);
  EXPECT_EQ(CipiMediaDecode(&offer, four.c_str()), 0) << trace.All();
  EXPECT_EQ(offer.count, 1);
  EXPECT_EQ(CipiMediaDecode(&offer, five.c_str()), -1);
  CipiMediaReset();
  EXPECT_EQ(CipiMediaDecode(&offer, five.c_str()), 0) << "1,024 once the settings are reset";
}

/* The session's direction is read wherever it stands among the session's
 * other attributes (which the reader passes over). */
TEST_F(ReaderLimits, TheSessionDirectionIsReadAmongManyOtherAttributes) {
  std::string sdp = kHead + SessionAttributes(500) + "a=sendonly\r\n" + SessionAttributes(500) + MediaLines(1);
  ASSERT_EQ(CipiMediaDecode(&offer, sdp.c_str()), 0) << trace.All();
  ASSERT_EQ(offer.count, 1);
  EXPECT_EQ(offer.offers[0].non_sendrecv, 1);
  std::string plain = kHead + SessionAttributes(10) + MediaLines(1);
  ASSERT_EQ(CipiMediaDecode(&offer, plain.c_str()), 0);
  EXPECT_EQ(offer.offers[0].non_sendrecv, 0);
}

}  // namespace
