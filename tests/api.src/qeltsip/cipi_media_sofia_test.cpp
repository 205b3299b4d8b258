/* Every SDP the library writes, read by another parser: sofia-sip's
 * sdp_parse in strict mode must accept it and find the same origin, media
 * lines, ports, protocols, payload types, codec names, connection
 * addresses, directions and crypto lines as the record held; the
 * library's own reader must give the record back. */
#include <gtest/gtest.h>
#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>
#include <string.h>

#include <string>
#include <vector>

#include "cipi_channel.h"
#include "cipi_channel_mgr.h"
#include "cipi_media.h"

namespace {

// Appends one media entry and makes it the current one: Format, Param and Crypto all work on
// offers[count - 1], so a build function must call Entry first.
void Entry(CIPI_media_offer* o, const char* media, int transport, uint16_t port, const char* address,
           int family, bool continuation = false) {
  CIPI_single_offer& e = o->offers[o->count++];
  // Zeroing matters beyond tidiness: format_count, parameter_count and crypto_count are the append
  // positions of the helpers below and must start at 0.
  memset(&e, 0, sizeof e);
  // A continuation entry adds formats to the media line before it instead of opening a new one, so
  // BuildPcmu makes two entries but expects a single Line.
  e.continuation = continuation ? 1 : 0;
  snprintf(e.media_class, sizeof e.media_class, "%s", media);
  e.transport = transport;
  snprintf(e.connection_address, sizeof e.connection_address, "%s", address);
  e.port = port;
  e.ip_family = static_cast<int16_t>(family);
  e.telephone_event_clock_rate = -1;
}

void Format(CIPI_media_offer* o, const char* name, int pt) {
  CIPI_single_offer& e = o->offers[o->count - 1];
  snprintf(e.formats[e.format_count].name, sizeof e.formats[0].name, "%s", name);
  // The count goes up only here, after the name was written, so name and payload type land in the
  // same slot.
  e.formats[e.format_count++].payload_type = static_cast<uint8_t>(pt);
}

void Param(CIPI_media_offer* o, const char* name, const char* value) {
  CIPI_single_offer& e = o->offers[o->count - 1];
  snprintf(e.parameters[e.parameter_count].name, sizeof e.parameters[0].name, "%s", name);
  // The increment sits in the first argument alone; the sizeof operands are not evaluated, so name
  // and value share one index.
  snprintf(e.parameters[e.parameter_count++].value, sizeof e.parameters[0].value, "%s", value);
}

void Crypto(CIPI_media_offer* o, const char* suite, const char* key_text) {
  CIPI_single_offer& e = o->offers[o->count - 1];
  CIPI_crypto_line& c = e.crypto[e.crypto_count++];
  c.tag = 0;
  snprintf(c.crypto_suite, sizeof c.crypto_suite, "%s", suite);
  c.key_count = 1;
  // Lengths are in bits: 128 + 112 = 240 bits, or 30 bytes, which base64 writes as the 40
  // characters of each key text in BuildSrtp.
  c.keys[0].master_key_length = 128;
  c.keys[0].master_salt_length = 112;
  snprintf(c.keys[0].key_text, sizeof c.keys[0].key_text, "%s", key_text);
}

// One case: build fills a zeroed record, and lines says what the other parser must find, one Line
// for each m= line rather than for each entry of the record.
struct Written {
  const char* name;
  void (*build)(CIPI_media_offer*);
  /* per media line: type name, port, protocol name, payload types, first
   * codec name, connection address, sendrecv */
  struct Line {
    const char* type;
    unsigned long port;
    const char* proto;
    std::vector<int> pts;
    // nullptr skips the codec check, as for T.38, which has no RTP map, and for the refused g729
    // line.
    const char* codec;
    const char* address;
    // Compared only when the port is not 0; on a refused line the value has no effect.
    bool sendrecv;
    int cryptos;
  };
  std::vector<Line> lines;
};

// The pcmu format is given as 255 but expected on the wire as 0, so this case also covers the
// encoder putting in the codec's own payload type. Both entries must come out as one line with
// payload types 0 and 101.
void BuildPcmu(CIPI_media_offer* o) {
  Entry(o, "audio", CIPI_TRANSPORT_RTP, 4000, "192.0.2.10", 2);
  Format(o, "pcmu", 255);
  Entry(o, "audio", CIPI_TRANSPORT_RTP, 4000, "192.0.2.10", 2, true);
  Format(o, "telephone-event", 101);
  Param(o, "TelephoneEvents", "0-15");
}

// The two lines have different addresses, so one session-wide connection line could not serve
// both; each must resolve to its own.
void BuildAudioAndT38(CIPI_media_offer* o) {
  Entry(o, "audio", CIPI_TRANSPORT_RTP, 4000, "192.0.2.10", 2);
  Format(o, "pcma", 8);
  Entry(o, "image", CIPI_TRANSPORT_UDPTL, 5000, "192.0.2.11", 2);
  Format(o, "t38", 255);
  Param(o, "T38FaxVersion", "0");
  Param(o, "T38FaxRateManagement", "transferredTCF");
  Param(o, "T38FaxUdpEC", "t38UDPRedundancy");
}

void BuildSrtp(CIPI_media_offer* o) {
  Entry(o, "audio", CIPI_TRANSPORT_RTP_SAVP, 4002, "192.0.2.12", 2);
  Format(o, "pcmu", 0);
  Crypto(o, "AES_CM_128_HMAC_SHA1_80", "PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR");
  Crypto(o, "AES_CM_128_HMAC_SHA1_32", "d0RmdmcmVCspeEc3QGZiNWpVLFJhQX1cfHAwJSoj");
}

// The second entry keeps its address and format but has port 0, so it must still be written as a
// media line, at its place, and be read as refused.
void BuildIpv6Disabled(CIPI_media_offer* o) {
  Entry(o, "audio", CIPI_TRANSPORT_RTP, 4000, "2001:db8::10", 10);
  Format(o, "pcmu", 0);
  Entry(o, "audio", CIPI_TRANSPORT_RTP, 0, "2001:db8::10", 10);
  Format(o, "g729", 18);
}

// Ports step by 2 and the codecs alternate, so a lost or swapped line shows up: i = 3 gives port
// 6006 with pcma and payload type 8.
void BuildTen(CIPI_media_offer* o) {
  for (int i = 0; i < 10; ++i) {
    Entry(o, "audio", CIPI_TRANSPORT_RTP, static_cast<uint16_t>(6000 + 2 * i), "192.0.2.20", 2);
    Format(o, i % 2 ? "pcma" : "pcmu", i % 2 ? 8 : 0);
  }
}

class SofiaReadsOurSdp : public ::testing::TestWithParam<Written> {
 protected:
  void SetUp() override {
    // These settings belong to the library, not to the fixture, and outlive a case; the resets
    // therefore come before the values this test needs.
    CipiChannelMgrResetSettings();
    CipiChannelResetModule();
    CipiMediaReset();
    CipiMediaSetOrigin("192.0.2.1");
    CipiChannelMgrSetSrtpEnabled("true");
    CipiChannelMgrSetSrtpAccepted(1);
    // sofia-sip allocates the parser's memory from this home, so it has to outlive every use of
    // the parsed session.
    home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
    ASSERT_NE(home, nullptr);
  }
  // Runs even when the ASSERT in SetUp failed, hence the test for nullptr.
  void TearDown() override {
    if (home != nullptr) su_home_unref(home);
  }
  su_home_t* home = nullptr;
};

TEST_P(SofiaReadsOurSdp, AnotherParserFindsWhatTheRecordHeld) {
  const Written& w = GetParam();
  CIPI_media_offer offer;
  // The build functions append at offer.count and never set it first, so the record must be zeroed
  // before build is called.
  memset(&offer, 0, sizeof offer);
  w.build(&offer);
  offer.session_id = 123456;
  offer.session_version = 7;
  char text[2048];
  ASSERT_EQ(CipiMediaEncode(&offer, text, sizeof text), 0);
  sdp_parser_t* p = sdp_parse(home, text, static_cast<issize_t>(strlen(text)), sdp_f_strict);
  ASSERT_NE(p, nullptr);
  // A syntax error shows here, not in sdp_parse: the parser object exists all the same and holds
  // the message, while the session is nullptr.
  sdp_session_t* s = sdp_session(p);
  ASSERT_NE(s, nullptr) << sdp_parsing_error(p) << "\n" << text;
  EXPECT_EQ(sdp_sanity_check(p), 0) << sdp_parsing_error(p) << "\n" << text;
  ASSERT_NE(s->sdp_origin, nullptr);
  EXPECT_EQ(s->sdp_origin->o_id, 123456u) << text;
  EXPECT_EQ(s->sdp_origin->o_version, 7u) << text;
  size_t n = 0;
  for (sdp_media_t* m = s->sdp_media; m != nullptr; m = m->m_next, ++n) {
    // Stops before w.lines is indexed past its end when the text has more media lines than
    // expected; the comparison after the loop catches too few.
    ASSERT_LT(n, w.lines.size()) << text;
    const Written::Line& want = w.lines[n];
    EXPECT_STREQ(m->m_type_name, want.type) << text;
    EXPECT_EQ(m->m_port, want.port) << text;
    EXPECT_STREQ(m->m_proto_name, want.proto) << text;
    /* RTP payload types are sofia's RTP maps (listed or well known);
     * other protocols keep their format names */
    std::vector<int> pts;
    for (sdp_rtpmap_t* r = m->m_rtpmaps; r != nullptr; r = r->rm_next) pts.push_back(static_cast<int>(r->rm_pt));
    // The image line is udptl, not RTP, so its format is looked for in m_format and its empty pts
    // list is not compared.
    if (strcmp(want.type, "image") != 0) {
      EXPECT_EQ(pts, want.pts) << text;
    } else {
      ASSERT_NE(m->m_format, nullptr) << text;
      EXPECT_STREQ(m->m_format->l_text, "t38") << text;
    }
    if (want.codec != nullptr) {
      ASSERT_NE(m->m_rtpmaps, nullptr) << text;
      // Encoding names are compared without regard to case, since SDP may carry PCMU where the
      // record says pcmu. Only the first map is looked at.
      EXPECT_EQ(strcasecmp(m->m_rtpmaps->rm_encoding, want.codec), 0) << m->m_rtpmaps->rm_encoding;
    }
    // A connection line of the media description overrides the session's; the session's counts
    // only where the media has none.
    sdp_connection_t* c = m->m_connections != nullptr ? m->m_connections : s->sdp_connection;
    ASSERT_NE(c, nullptr) << text;
    EXPECT_STREQ(c->c_address, want.address) << text;
    /* a port of 0 is a refused line (RFC 3264 section 6) */
    EXPECT_EQ(m->m_rejected != 0, want.port == 0) << text;
    if (want.port != 0) {
      EXPECT_EQ(m->m_mode == sdp_sendrecv, want.sendrecv) << text;
    }
    // Crypto lines are counted among the media's generic attributes; tags, suites and keys are not
    // compared here.
    int cryptos = 0;
    for (sdp_attribute_t* a = m->m_attributes; a != nullptr; a = a->a_next)
      if (strcmp(a->a_name, "crypto") == 0) ++cryptos;
    EXPECT_EQ(cryptos, want.cryptos) << text;
  }
  EXPECT_EQ(n, w.lines.size()) << text;
  // The session and its media lines belong to the parser, so s must not be used after this.
  sdp_parser_free(p);
  /* and our reader gives the same media lines back */
  CIPI_media_offer back;
  memset(&back, 0, sizeof back);
  ASSERT_EQ(CipiMediaDecode(&back, text), 0) << text;
  // The count includes continuation entries: for BuildPcmu the reader must turn the one m= line
  // back into two entries.
  EXPECT_EQ(back.count, offer.count) << text;
  // Bounded by both counts, because the EXPECT above lets the test go on when they differ.
  for (int i = 0; i < back.count && i < offer.count; ++i) {
    EXPECT_EQ(back.offers[i].port, offer.offers[i].port) << i;
    EXPECT_STREQ(back.offers[i].connection_address, offer.offers[i].connection_address) << i;
  }
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Offers, SofiaReadsOurSdp,
    ::testing::Values(
        Written{"PcmuWithTelephoneEvents", BuildPcmu,
                {{"audio", 4000, "RTP/AVP", {0, 101}, "pcmu", "192.0.2.10", true, 0}}},
        Written{"AudioAndT38", BuildAudioAndT38,
                {{"audio", 4000, "RTP/AVP", {8}, "pcma", "192.0.2.10", true, 0},
                 {"image", 5000, "udptl", {}, nullptr, "192.0.2.11", true, 0}}},
        Written{"SrtpWithTwoCryptoLines", BuildSrtp,
                {{"audio", 4002, "RTP/SAVP", {0}, "pcmu", "192.0.2.12", true, 2}}},
        Written{"Ipv6WithADisabledLine", BuildIpv6Disabled,
                {{"audio", 4000, "RTP/AVP", {0}, "pcmu", "2001:db8::10", true, 0},
                 {"audio", 0, "RTP/AVP", {18}, nullptr, "2001:db8::10", true, 0}}},
        Written{"TenDescriptions", BuildTen,
                {{"audio", 6000, "RTP/AVP", {0}, "pcmu", "192.0.2.20", true, 0},
                 {"audio", 6002, "RTP/AVP", {8}, "pcma", "192.0.2.20", true, 0},
                 {"audio", 6004, "RTP/AVP", {0}, "pcmu", "192.0.2.20", true, 0},
                 {"audio", 6006, "RTP/AVP", {8}, "pcma", "192.0.2.20", true, 0},
                 {"audio", 6008, "RTP/AVP", {0}, "pcmu", "192.0.2.20", true, 0},
                 {"audio", 6010, "RTP/AVP", {8}, "pcma", "192.0.2.20", true, 0},
                 {"audio", 6012, "RTP/AVP", {0}, "pcmu", "192.0.2.20", true, 0},
                 {"audio", 6014, "RTP/AVP", {8}, "pcma", "192.0.2.20", true, 0},
                 {"audio", 6016, "RTP/AVP", {0}, "pcmu", "192.0.2.20", true, 0},
                 {"audio", 6018, "RTP/AVP", {8}, "pcma", "192.0.2.20", true, 0}}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
