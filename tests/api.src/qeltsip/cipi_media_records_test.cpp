/* Offer and answer records as SDP: the writer's and the reader's edge
 * cases, RFC 4568's example crypto line, RFC 4648's base64 vectors, key
 * generation, the secure-RTP mismatch results, and round trips. */
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "cipi_channel.h"
#include "cipi_channel_mgr.h"
#include "cipi_media.h"

namespace {

// The fixture holds one offer record that a test either fills with Entry, Format and Param and
// turns into SDP with Encode, or hands to CipiMediaDecode to be filled. The settings behind the
// calls belong to the modules rather than to the record, so SetUp resets them; otherwise a
// secure-RTP or m= line setting made by one test could change the next one's result.
class MediaRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    CipiChannelMgrResetSettings();
    CipiChannelResetModule();
    CipiMediaReset();
    // Set after the resets so that it stands when the test runs; tests that encode without an
    // origin of their own get this address in the o= line.
    CipiMediaSetOrigin("192.0.2.1");
    // The zeros matter to the helpers: Format and Param append at format_count and
    // parameter_count, and Entry leaves both as they are.
    memset(&offer, 0, sizeof offer);
  }
  // Fills entry i in place and returns a reference into offer, so later Format and Param calls
  // change the record itself. A continuation of 0 starts a new m= line and 1 adds the entry to the
  // line before it. Calling it again for the same i keeps the formats and parameters already
  // there, which is why tests that reuse an entry clear offer first.
  CIPI_single_offer& Entry(int i, const char* media, int transport, uint16_t port,
                           uintptr_t continuation = 0) {
    CIPI_single_offer& e = offer.offers[i];
    e.continuation = continuation;
    strcpy(e.media_class, media);
    e.transport = transport;
    strcpy(e.connection_address, "192.0.2.10");
    e.port = port;
    // 2 goes with an IPv4 connection address; the origin test changes it to 10 together with an
    // IPv6 one.
    e.ip_family = 2;
    // With -1 here the writer still puts telephone-event/8000 in the rtpmap line, as the first
    // test expects.
    e.telephone_event_clock_rate = -1;
    // The count only grows: filling entry 1 and then entry 0 leaves it at 2.
    if (offer.count < i + 1) offer.count = i + 1;
    return e;
  }
  // Appends one format. The name is stored before the increment in the second statement, so both
  // land in the same slot. The caller keeps within the array and the name's size, and pt must fit
  // 8 bits. 255 stands for no number: the writer turns pcmu with 255 into payload type 0 and
  // writes t38 by its name.
  static void Format(CIPI_single_offer& e, const char* name, int pt) {
    strcpy(e.formats[e.format_count].name, name);
    e.formats[e.format_count++].payload_type = static_cast<uint8_t>(pt);
  }
  // Appends a name and value in the same way as Format; the overload with two arguments looks a
  // value up instead.
  static void Param(CIPI_single_offer& e, const char* name, const char* value) {
    strcpy(e.parameters[e.parameter_count].name, name);
    strcpy(e.parameters[e.parameter_count++].value, value);
  }
  // Gives the SDP text, or "FAILED" for any nonzero result, including a description that does not
  // fit in 2048 bytes. A comparison with "FAILED" cannot be mistaken for a description, since SDP
  // begins with v=.
  std::string Encode() {
    char buf[2048];
    if (CipiMediaEncode(&offer, buf, sizeof buf) != 0) return "FAILED";
    return buf;
  }
  static std::string Param(const CIPI_single_offer& e, const char* name) {
    for (int i = 0; i < e.parameter_count; ++i)
      if (strcmp(e.parameters[i].name, name) == 0) return e.parameters[i].value;
    return "<none>";
  }
  CIPI_media_offer offer;
};

// The added CRLF ties the end of the line, so "m=audio 4000 RTP/AVP 0" is not found in a line that
// goes on with " 8". The start is not tied, so callers pass the line from its type letter.
bool Has(const std::string& sdp, const std::string& line) {
  return sdp.find(line + "\r\n") != std::string::npos;
}

TEST_F(MediaRecords, PcmuWithTelephoneEventsWritesOneLine) {
  Format(Entry(0, "audio", CIPI_TRANSPORT_RTP, 4000), "pcmu", 255);
  // Continuation 1 makes this entry share the m= line of entry 0, so 101 follows 0 there and no
  // second m= line appears.
  CIPI_single_offer& te = Entry(1, "audio", CIPI_TRANSPORT_RTP, 4000, 1);
  Format(te, "telephone-event", 101);
  // The TelephoneEvents value comes out as the fmtp text of the entry's own payload type:
  // "a=fmtp:101 0-15".
  Param(te, "TelephoneEvents", "0-15");
  std::string sdp = Encode();
  EXPECT_TRUE(Has(sdp, "m=audio 4000 RTP/AVP 0 101")) << sdp;
  EXPECT_TRUE(Has(sdp, "a=rtpmap:0 pcmu/8000")) << sdp;
  EXPECT_TRUE(Has(sdp, "a=rtpmap:101 telephone-event/8000")) << sdp;
  EXPECT_TRUE(Has(sdp, "a=fmtp:101 0-15")) << sdp;
  EXPECT_TRUE(Has(sdp, "c=IN IP4 192.0.2.10")) << sdp;
  EXPECT_TRUE(Has(sdp, "o=- 0000000000 0000000000 IN IP4 192.0.2.1")) << sdp;
  EXPECT_EQ(sdp.find("m=", sdp.find("m=") + 1), std::string::npos) << "one media line";
}

/* The origin is the contact address alone: no scheme, no SIP port, and
 * an IPv6 address without the brackets of a SIP host (RFC 4566 5.2). */
TEST_F(MediaRecords, TheOriginKeepsTheAddressOfTheContact) {
  // v6 selects both the setter and the family of the entry. The last row has colons but no
  // brackets, and must be kept whole rather than lose its final group as a port.
  struct Case {
    const char* contact;
    bool v6;
    const char* origin;
  };
  const Case cases[] = {
      {"127.0.0.1:25060", false, "IN IP4 127.0.0.1"},
      {"sip:h:5060", false, "IN IP4 h"},
      {"sips:h.example:5061", false, "IN IP4 h.example"},
      {"192.0.2.7", false, "IN IP4 192.0.2.7"},
      {"[2001:db8::1]:5070", true, "IN IP6 2001:db8::1"},
      {"[2001:db8::2]", true, "IN IP6 2001:db8::2"},
      {"sip:[2001:db8::3]:5060", true, "IN IP6 2001:db8::3"},
      {"2001:db8::4", true, "IN IP6 2001:db8::4"},
  };
  for (const Case& k : cases) {
    // Each row starts from reset settings and an empty record, so an origin or a format from the
    // row before cannot satisfy this one.
    CipiMediaReset();
    memset(&offer, 0, sizeof offer);
    if (k.v6)
      EXPECT_EQ(CipiMediaSetOriginV6(k.contact), 0);
    else
      EXPECT_EQ(CipiMediaSetOrigin(k.contact), 0);
    CIPI_single_offer& e = Entry(0, "audio", CIPI_TRANSPORT_RTP, 4000);
    if (k.v6) {
      e.ip_family = 10;
      strcpy(e.connection_address, "2001:db8::10");
    }
    Format(e, "pcmu", 0);
    std::string sdp = Encode();
    EXPECT_TRUE(Has(sdp, std::string("o=- 0000000000 0000000000 ") + k.origin)) << k.contact << "\n" << sdp;
  }
}

TEST_F(MediaRecords, T38ImageLineWritesTrueAsBareAndSkipsFalse) {
  CIPI_single_offer& e = Entry(0, "image", CIPI_TRANSPORT_UDPTL, 5000);
  Format(e, "t38", 255);
  Param(e, "T38FaxVersion", "0");
  // The value true leaves just the attribute name. Has proves it, because a ":true" after the name
  // would stand between it and the CRLF.
  Param(e, "T38FaxFillBitRemoval", "true");
  Param(e, "T38FaxTranscodingMMR", "false");
  std::string sdp = Encode();
  EXPECT_TRUE(Has(sdp, "m=image 5000 udptl t38")) << sdp;
  EXPECT_TRUE(Has(sdp, "a=T38FaxVersion:0")) << sdp;
  EXPECT_TRUE(Has(sdp, "a=T38FaxFillBitRemoval")) << sdp;
  EXPECT_EQ(sdp.find("MMR"), std::string::npos) << sdp;
}

TEST_F(MediaRecords, PtimeIsWrittenOnlyWithSeveralFormats) {
  CIPI_single_offer& one = Entry(0, "audio", CIPI_TRANSPORT_RTP, 4000);
  Format(one, "pcmu", 0);
  Param(one, "ptime", "20");
  EXPECT_EQ(Encode().find("ptime"), std::string::npos);
  // one still refers to entry 0, so this second format is all that differs between the two Encode
  // calls. It brings ptime in, as an fmtp of the first payload type, 0.
  Format(one, "pcma", 8);
  std::string sdp = Encode();
  EXPECT_TRUE(Has(sdp, "a=fmtp:0 ptime=20")) << sdp;
  EXPECT_TRUE(Has(sdp, "m=audio 4000 RTP/AVP 0 8")) << sdp;
}

TEST_F(MediaRecords, BadEntriesCannotBeWritten) {
  // Each row spoils one field of an entry that could otherwise be written, so a failure points to
  // that field.
  struct Case {
    const char* what;
    int transport;
    const char* format;
    int pt;
    const char* address;
  } cases[] = {
      {"transport 5", CIPI_TRANSPORT_RTP_TX_ONLY, "pcmu", 0, "192.0.2.10"},
      {"transport above 9", 10, "pcmu", 0, "192.0.2.10"},
      {"payload type 255 of another name", CIPI_TRANSPORT_RTP, "g729", 255, "192.0.2.10"},
      {"empty connection address", CIPI_TRANSPORT_RTP, "pcmu", 0, ""},
  };
  for (const Case& c : cases) {
    memset(&offer, 0, sizeof offer);
    CIPI_single_offer& e = Entry(0, "audio", c.transport, 4000);
    strcpy(e.connection_address, c.address);
    Format(e, c.format, c.pt);
    EXPECT_EQ(Encode(), "FAILED") << c.what;
  }
  // Continuation 1 on entry 0 has no earlier m= line to join.
  memset(&offer, 0, sizeof offer);
  Format(Entry(0, "audio", CIPI_TRANSPORT_RTP, 4000, 1), "pcmu", 0);
  EXPECT_EQ(Encode(), "FAILED") << "a first entry that continues";
  char tiny[40];
  memset(&offer, 0, sizeof offer);
  Format(Entry(0, "audio", CIPI_TRANSPORT_RTP, 4000), "pcmu", 0);
  EXPECT_EQ(CipiMediaEncode(&offer, tiny, sizeof tiny), -1) << "does not fit";
}

TEST_F(MediaRecords, EqualAudioLinesMergeWithoutMultipleMLines) {
  // Both entries have continuation 0, so they give two m= lines even though media, transport, port
  // and address are equal.
  Format(Entry(0, "audio", CIPI_TRANSPORT_RTP, 4000), "pcmu", 0);
  Format(Entry(1, "audio", CIPI_TRANSPORT_RTP, 4000), "pcma", 8);
  std::string two = Encode();
  EXPECT_TRUE(Has(two, "m=audio 4000 RTP/AVP 0")) << two;
  EXPECT_TRUE(Has(two, "m=audio 4000 RTP/AVP 8")) << two;
  // The record stays the same and only the setting changes, so the merged line "0 8" in the second
  // text comes from the writer and not from a continuation.
  ASSERT_EQ(CipiMediaSetMultipleMLines("false"), 0);
  std::string one = Encode();
  EXPECT_TRUE(Has(one, "m=audio 4000 RTP/AVP 0 8")) << one;
  EXPECT_TRUE(Has(one, "a=rtpmap:0 pcmu/8000")) << one;
  EXPECT_TRUE(Has(one, "a=rtpmap:8 pcma/8000")) << one;
}

TEST_F(MediaRecords, NatMediaAddressReplacesOnlyIpv4Connections) {
  ASSERT_EQ(CipiChannelSetNatMediaAddress("203.0.113.7"), 0);
  Format(Entry(0, "audio", CIPI_TRANSPORT_RTP, 4000), "pcmu", 0);
  EXPECT_TRUE(Has(Encode(), "c=IN IP4 203.0.113.7"));
  memset(&offer, 0, sizeof offer);
  CIPI_single_offer& e = Entry(0, "audio", CIPI_TRANSPORT_RTP, 4000);
  // ip_family is still 2 here, yet the host name is kept: the replacement depends on the address
  // being a numeric IPv4 one, not on the family field.
  strcpy(e.connection_address, "media.example.test");
  Format(e, "pcmu", 0);
  EXPECT_TRUE(Has(Encode(), "c=IN IP4 media.example.test"));
}

const char kAudio[] =
    "v=0\r\no=- 7 8 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n"
    "m=audio 4002 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\n";

// The reader makes one entry per format, unlike the writer, which accepts several in one. The
// first has continuation 0 and the others 1. Types 0 and 8 have no rtpmap line and get their names
// from the static payload types, in capitals.
TEST_F(MediaRecords, AudioLineReadsAsThreeEntries) {
  ASSERT_EQ(CipiMediaDecode(&offer, kAudio), 0);
  ASSERT_EQ(offer.count, 3);
  const CIPI_single_offer& a = offer.offers[0];
  const CIPI_single_offer& b = offer.offers[1];
  const CIPI_single_offer& c = offer.offers[2];
  EXPECT_STREQ(a.formats[0].name, "PCMU");
  EXPECT_EQ(a.formats[0].payload_type, 0);
  EXPECT_EQ(a.continuation, 0u);
  // The rtpmap text is found on the line's first entry, although it describes payload type 101;
  // the fmtp text goes to the 101 entry as TelephoneEvents.
  EXPECT_EQ(Param(a, "rtpmap"), "101 telephone-event/8000");
  EXPECT_STREQ(b.formats[0].name, "PCMA");
  EXPECT_EQ(b.continuation, 1u);
  EXPECT_STREQ(c.formats[0].name, "telephone-event");
  EXPECT_EQ(c.formats[0].payload_type, 101);
  EXPECT_EQ(Param(c, "TelephoneEvents"), "0-15");
  EXPECT_EQ(c.telephone_event_clock_rate, 8000);
  EXPECT_EQ(c.continuation, 1u);
  EXPECT_EQ(a.port, 4002);
  // The m= section has no c= line of its own, so the session's address applies.
  EXPECT_STREQ(a.connection_address, "192.0.2.2");
  EXPECT_EQ(a.transport, CIPI_TRANSPORT_RTP);
  EXPECT_EQ(offer.session_id, 7u);
  EXPECT_EQ(offer.session_version, 8u);
}

/* An o= or c= address longer than 255 characters, or written in dotted
 * digits without being an IPv4 address, makes the description unreadable
 * (-1, answered 400); names and IPv6 addresses pass (RFC 4566 5.2, 5.7). */
TEST_F(MediaRecords, OriginAndConnectionAddressesMustFit) {
  // One character past the limit; the row with 255 shows that the limit itself still reads.
  const std::string longname(256, 'a');
  struct Case {
    // An empty media_c means that no c= line follows the m= line, leaving just the session's.
    std::string origin, session_c, media_c;
    int result;
  };
  const Case cases[] = {
      {"192.0.2.2", "192.0.2.2", "", 0},
      {"host.example", "media.example", "", 0},
      {"192.0.2.2", "192.0.2.2", "2001:db8::5", 0},
      {"192.0.2.2", "224.2.1.1/127/3", "", 0},
      {std::string(255, 'a'), "192.0.2.2", "", 0},
      {longname, "192.0.2.2", "", -1},
      {"192.0.2.2", longname, "", -1},
      {"192.0.2.2", "192.0.2.2", longname, -1},
      {"192.0.2.2", "999.0.2.2", "", -1},
      {"1.2.3", "192.0.2.2", "", -1},
      {"192.0.2.2", "192.0.2.2", "10.0.0.300", -1},
  };
  for (const Case& k : cases) {
    std::string sdp = "v=0\r\no=- 7 8 IN IP4 " + k.origin + "\r\ns=-\r\nc=IN IP4 " + k.session_c +
                      "\r\nt=0 0\r\nm=audio 4002 RTP/AVP 0\r\n";
    // A colon marks the address as IPv6 and picks IP6 for the line; both session-level addresses
    // are written as IP4 whatever they hold.
    if (!k.media_c.empty()) sdp += "c=IN IP" + std::string(k.media_c.find(':') != std::string::npos ? "6 " : "4 ") + k.media_c + "\r\n";
    memset(&offer, 0, sizeof offer);
    EXPECT_EQ(CipiMediaDecode(&offer, sdp.c_str()), k.result) << k.origin.substr(0, 20) << " " << k.session_c.substr(0, 20) << " " << k.media_c.substr(0, 20);
  }
}

TEST_F(MediaRecords, T38LineReadsAsOneEntryWithItsAttributes) {
  const char sdp[] =
      "v=0\r\no=- 1 1 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n"
      "m=image 6000 udptl t38\r\na=T38FaxVersion:0\r\na=T38MaxBitRate:14400\r\n"
      "a=T38FaxFillBitRemoval\r\na=T38FaxRateManagement:transferredTCF\r\n"
      "a=T38FaxMaxBuffer:262\r\na=T38FaxUdpEC:t38UDPRedundancy\r\n";
  ASSERT_EQ(CipiMediaDecode(&offer, sdp), 0);
  ASSERT_EQ(offer.count, 1);
  const CIPI_single_offer& e = offer.offers[0];
  EXPECT_EQ(e.transport, CIPI_TRANSPORT_UDPTL);
  EXPECT_STREQ(e.formats[0].name, "t38");
  // udptl names its format instead of numbering it, so the payload type reads as 255, the value
  // the writer takes for t38. The bare attribute likewise comes back as "true", the form the
  // writer turns into a bare name.
  EXPECT_EQ(e.formats[0].payload_type, 255);
  EXPECT_EQ(e.parameter_count, 6);
  EXPECT_EQ(Param(e, "T38FaxFillBitRemoval"), "true");
  EXPECT_EQ(Param(e, "T38MaxBitRate"), "14400");
}

TEST_F(MediaRecords, ElevenFormatsFailToRead) {
  // Eleven formats pass the scan's limit of 32 but would make eleven entries, more than the record
  // holds.
  std::string sdp =
      "v=0\r\no=- 1 1 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n"
      "m=audio 4000 RTP/AVP 0 1 3 4 5 6 7 8 9 10 11\r\n";
  EXPECT_EQ(CipiMediaDecode(&offer, sdp.c_str()), -1);
  EXPECT_EQ(CipiMediaDecode(&offer, "not sdp at all"), -1);
}

// crypto goes last so that it belongs to the m= line, and must bring its own CRLF. With an empty
// text the line still says RTP/SAVP but offers no key.
std::string SavpWith(const std::string& crypto) {
  return "v=0\r\no=- 1 1 IN IP4 192.0.2.2\r\ns=-\r\nc=IN IP4 192.0.2.2\r\nt=0 0\r\n"
         "m=audio 4000 RTP/SAVP 0\r\n" +
         crypto;
}

/* RFC 4568 section 4's example line */
const char kRfc4568[] =
    "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:4\r\n";

TEST_F(MediaRecords, Rfc4568ExampleKeyReads) {
  // Needed before the decode: with secure RTP off, a crypto line gives result 1 and disables the
  // entry.
  ASSERT_EQ(CipiChannelMgrSetSrtpEnabled("true"), 0);
  ASSERT_EQ(CipiMediaDecode(&offer, SavpWith(kRfc4568).c_str()), 0);
  const CIPI_single_offer& e = offer.offers[0];
  EXPECT_EQ(e.transport, CIPI_TRANSPORT_RTP_SAVP);
  ASSERT_EQ(e.crypto_count, 1);
  const CIPI_crypto_line& c = e.crypto[0];
  EXPECT_EQ(c.tag, 1);
  EXPECT_STREQ(c.crypto_suite, "AES_CM_128_HMAC_SHA1_80");
  ASSERT_EQ(c.key_count, 1);
  const CIPI_inline_parameter& k = c.keys[0];
  // The 40 base64 characters hold 30 bytes: the first 16 are the master key and the last 14 the
  // salt. The record gives both lengths in bits, 128 and 112.
  const uint8_t key[16] = {0x3d, 0x2d, 0x6e, 0x40, 0x25, 0x5e, 0x78, 0x21,
                           0x42, 0x6a, 0x75, 0x66, 0x72, 0x39, 0x29, 0x3f};
  const uint8_t salt[14] = {0x2c, 0x23, 0x35, 0x68, 0x5c, 0x60, 0x3d,
                            0x26, 0x5d, 0x7b, 0x71, 0x69, 0x50, 0x51};
  EXPECT_EQ(memcmp(k.master_key, key, 16), 0);
  EXPECT_EQ(memcmp(k.master_salt, salt, 14), 0);
  EXPECT_EQ(k.master_key_length, 128);
  EXPECT_EQ(k.master_salt_length, 112);
  // The lifetime is kept as the exponent of 2^20, and lifetime_above_17 is what exceeds 17: 20 -
  // 17 = 3. The last field, 1:4, is the MKI value 1 in 4 bytes.
  EXPECT_EQ(k.lifetime, 20);
  EXPECT_EQ(k.lifetime_above_17, 3);
  EXPECT_EQ(k.mki_value, 1);
  EXPECT_EQ(k.mki_length, 4);
  EXPECT_STREQ(k.key_text, "PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR");
}

TEST_F(MediaRecords, LifetimeOutOfRangeAndOversizedMki) {
  ASSERT_EQ(CipiChannelMgrSetSrtpEnabled("true"), 0);
  // 2^49 lies above the 2^48 packets that SRTP allows for one key. The line is still accepted,
  // with its lifetime stored as 0.
  ASSERT_EQ(CipiMediaDecode(&offer, SavpWith("a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                                             "inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^49\r\n")
                                        .c_str()),
            0);
  EXPECT_EQ(offer.offers[0].crypto[0].keys[0].lifetime, 0);
  /* an MKI of 5 bytes does not fit the record: the line stays out, and the
   * entry left without crypto is disabled as a mismatch */
  EXPECT_EQ(CipiMediaDecode(&offer, SavpWith("a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                                             "inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:5\r\n")
                                        .c_str()),
            2);
  EXPECT_EQ(offer.offers[0].crypto_count, 0);
  EXPECT_EQ(offer.offers[0].port, 0);
  /* beside a usable line it is simply left out */
  ASSERT_EQ(CipiMediaDecode(&offer,
                            SavpWith("a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                                     "inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR|2^20|1:5\r\n" +
                                     std::string(kRfc4568))
                                .c_str()),
            0);
  EXPECT_EQ(offer.offers[0].crypto_count, 1);
  EXPECT_EQ(offer.offers[0].port, 4000);
}

TEST_F(MediaRecords, SecureRtpMismatchesDisableTheEntry) {
  struct Case {
    const char* what;
    const char* enabled;
    int enforced, accepted;
    bool crypto;
    int result;
  } cases[] = {
      {"crypto while secure RTP is off", "false", 0, 1, true, 1},
      {"no crypto while enforced", "true", 1, 1, false, 2},
      {"crypto not accepted", "true", 0, 0, true, 3},
      {"crypto accepted", "true", 0, 1, true, 0},
      {"plain RTP, secure RTP optional", "true", 0, 1, false, 0},
  };
  for (const Case& c : cases) {
    // The settings last from row to row, so each row sets all three. A result of 1, 2 or 3 tells
    // which rule was broken, and in each of those cases the entry is disabled by a port of 0.
    CipiChannelMgrSetSrtpEnabled(c.enabled);
    CipiChannelMgrSetSrtpEnforced(c.enforced);
    CipiChannelMgrSetSrtpAccepted(c.accepted);
    std::string sdp = SavpWith(c.crypto ? kRfc4568 : "");
    EXPECT_EQ(CipiMediaDecode(&offer, sdp.c_str()), c.result) << c.what;
    EXPECT_EQ(offer.offers[0].port, c.result == 0 ? 4000 : 0) << c.what;
  }
}

TEST(Base64, Rfc4648Vectors) {
  const struct {
    const char* in;
    const char* out;
  } v[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
           {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : v) {
    // 64 is the size the encoder's cut is made for: 63 characters and the terminator.
    char out[64];
    int n = static_cast<int>(strlen(c.in));
    EncodeBase64(reinterpret_cast<const uint8_t*>(c.in), n, n * 8, out);
    EXPECT_STREQ(out, c.out);
    uint8_t key[32] = {0}, salt[16] = {0};
    // Starts at -1 so that the 0 expected below must have been written by the decoder. All n * 8
    // bits are asked for as key, which leaves none for the salt.
    int salt_bits = -1;
    DecodeBase64(c.out, static_cast<int>(strlen(c.out)), n * 8, key, salt, &salt_bits);
    EXPECT_EQ(memcmp(key, c.in, static_cast<size_t>(n)), 0) << c.out;
    EXPECT_EQ(salt_bits, 0) << c.out;
  }
  /* bits beyond the count are cleared; the text is cut to 63 characters */
  const uint8_t ff[1] = {0xff};
  char out[64];
  // Keeping 4 bits turns 0xff into 0xf0. Its first six bits, 111100, are 60, which is "8"; the
  // remaining 00 padded with zeros is "A".
  EncodeBase64(ff, 1, 4, out);
  EXPECT_STREQ(out, "8A==");
  uint8_t big[48];
  memset(big, 0xab, sizeof big);
  // 46 bytes need 16 groups of four, 64 characters, so the last one is cut; 45 bytes would give 60
  // and not reach the limit.
  EncodeBase64(big, 46, 46 * 8, out);
  EXPECT_EQ(strlen(out), 63u);
}

TEST(SrtpKeys, GeneratedKeyReadsBack) {
  CIPI_inline_parameter k;
  // The text must be empty before the call, because a key that already has one is not generated
  // anew. The two lengths are input, in bits, and have to be set first.
  memset(&k, 0, sizeof k);
  k.master_key_length = 128;
  k.master_salt_length = 112;
  ASSERT_EQ(CipiGenerateSrtpKeys(&k), 0);
  // 128 + 112 bits are 30 bytes, a multiple of 3, so base64 gives 40 characters and no padding.
  EXPECT_EQ(strlen(k.key_text), 40u);
  EXPECT_EQ(strchr(k.key_text, '='), nullptr);
  uint8_t key[32], salt[16];
  int salt_bits = 0;
  // The first 128 bits go to key and the rest to salt, so salt_bits becomes 240 - 128 = 112.
  DecodeBase64(k.key_text, 40, 128, key, salt, &salt_bits);
  EXPECT_EQ(memcmp(key, k.master_key, 16), 0);
  EXPECT_EQ(memcmp(salt, k.master_salt, 14), 0);
  EXPECT_EQ(salt_bits, 112);
  /* a key with a text is left alone */
  CIPI_inline_parameter again = k;
  ASSERT_EQ(CipiGenerateSrtpKeys(&again), 0);
  EXPECT_EQ(memcmp(&again, &k, sizeof k), 0);
}

// Writes a record and reads it into a second one, so the comparison is never of a record with
// itself. Some values change on the way: the two formats of entry 0 return as two entries, which
// moves t38 to index 2 and makes the count 3, and the names PCMU and PCMA come back in capitals.
TEST_F(MediaRecords, RoundTripKeepsWhatTheRecordSays) {
  CipiChannelMgrSetSrtpEnabled("true");
  CIPI_single_offer& a = Entry(0, "audio", CIPI_TRANSPORT_RTP, 4000);
  Format(a, "pcmu", 0);
  Format(a, "pcma", 8);
  a.crypto_count = 1;
  // A tag of 0 leaves the numbering to the writer, and the line reads back with tag 1.
  a.crypto[0].tag = 0;
  strcpy(a.crypto[0].crypto_suite, "AES_CM_128_HMAC_SHA1_80");
  a.crypto[0].key_count = 1;
  a.crypto[0].keys[0].master_key_length = 128;
  a.crypto[0].keys[0].master_salt_length = 112;
  a.crypto[0].keys[0].lifetime = 31;
  a.crypto[0].kdr = 2;
  a.crypto[0].unencrypted_srtcp = 1;
  // Comes after the lengths, which it reads, and before Encode, which writes the key text it
  // makes.
  ASSERT_EQ(CipiGenerateSrtpKeys(&a.crypto[0].keys[0]), 0);
  CIPI_single_offer& t = Entry(1, "image", CIPI_TRANSPORT_UDPTL, 5000);
  Format(t, "t38", 255);
  Param(t, "T38FaxVersion", "0");
  offer.session_id = 42;
  offer.session_version = 3;
  std::string sdp = Encode();
  ASSERT_NE(sdp, "FAILED");
  CIPI_inline_parameter written = a.crypto[0].keys[0];
  CIPI_media_offer back;
  memset(&back, 0, sizeof back);
  ASSERT_EQ(CipiMediaDecode(&back, sdp.c_str()), 0) << sdp;
  ASSERT_EQ(back.count, 3) << sdp;
  EXPECT_EQ(back.offers[0].transport, CIPI_TRANSPORT_RTP_SAVP) << "crypto makes RTP/SAVP";
  EXPECT_STREQ(back.offers[0].formats[0].name, "PCMU");
  EXPECT_STREQ(back.offers[1].formats[0].name, "PCMA");
  ASSERT_EQ(back.offers[0].crypto_count, 1);
  const CIPI_inline_parameter& k = back.offers[0].crypto[0].keys[0];
  EXPECT_EQ(memcmp(k.master_key, written.master_key, 16), 0);
  EXPECT_EQ(memcmp(k.master_salt, written.master_salt, 14), 0);
  EXPECT_EQ(k.lifetime, 31);
  EXPECT_EQ(back.offers[0].crypto[0].tag, 1);
  EXPECT_EQ(back.offers[0].crypto[0].kdr, 2u);
  EXPECT_EQ(back.offers[0].crypto[0].unencrypted_srtcp, 1u);
  EXPECT_STREQ(back.offers[2].formats[0].name, "t38");
  EXPECT_EQ(Param(back.offers[2], "T38FaxVersion"), "0");
  EXPECT_EQ(back.session_id, 42u);
  EXPECT_EQ(back.session_version, 3u);
}

}  // namespace
