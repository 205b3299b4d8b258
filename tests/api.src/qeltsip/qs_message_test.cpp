/* Messages of the stack layer: headers by type and name, compact forms,
 * URI and Via hosts, body, encoded size, and the refusal of unsafe
 * headers; TCP framing over partial reads; SDP objects. */
#include <gtest/gtest.h>

#include <string>

#include "stack/qs_message.h"
#include "stack/qs_runtime.h"
#include "stack/qs_sdp.h"
#include "stack/qs_transport.h"

namespace {

// Compact and long header names are mixed on purpose, and Via comes once as "v" and once in full.
// "l: 4" counts the body "v=0\n" exactly; the framing test cuts a stream by that number, so a
// changed body needs a changed length.
const char kOptions[] =
    "OPTIONS sip:fax@192.0.2.1:5060 SIP/2.0\r\n"
    "v: SIP/2.0/UDP 192.0.2.9:5070;branch=z9hG4bK776asdhds\r\n"
    "Via: SIP/2.0/TCP [2001:db8::9]:5072;branch=z9hG4bKother\r\n"
    "f: <sip:a@192.0.2.9>;tag=1928301774\r\n"
    "t: <sip:fax@192.0.2.1>\r\n"
    "i: a84b4c76e66710@192.0.2.9\r\n"
    "CSeq: 63104 OPTIONS\r\n"
    "k: 100rel\r\n"
    "Accept: application/sdp\r\n"
    "WWW-Authenticate: Digest realm=\"pbx\", nonce=\"abc\"\r\n"
    "X-Custom: one\r\n"
    "X-Custom: two\r\n"
    "c: application/sdp\r\n"
    "l: 4\r\n"
    "\r\n"
    "v=0\n";

TEST(Message, HeadersByTypeAndNameWithCompactForms) {
  // sizeof counts the terminating NUL of the literal; without the - 1 a stray byte would follow
  // the four of the body.
  std::unique_ptr<qs::Message> m(qs::Message::Parse(kOptions, sizeof kOptions - 1));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->is_request());
  EXPECT_STREQ(m->method(), "OPTIONS");
  EXPECT_EQ(m->uri_user(), "fax");
  EXPECT_EQ(m->uri_host(), "192.0.2.1");
  int port = 0;
  EXPECT_EQ(m->via_host(0, &port), "192.0.2.9");
  EXPECT_EQ(port, 5070);
  // Index 0 is the topmost Via. The brackets of the IPv6 reference are not part of the host, and
  // the port argument may be left out.
  EXPECT_EQ(m->via_host(1), "2001:db8::9");
  EXPECT_EQ(m->via_branch(0), "z9hG4bK776asdhds");
  std::string v;
  // Lookup works both ways: a short name finds a header, and the long names Call-ID and Supported
  // find what was sent as "i" and "k".
  EXPECT_TRUE(m->GetHeaderByName("i", 0, &v));
  EXPECT_EQ(v, "a84b4c76e66710@192.0.2.9");
  EXPECT_TRUE(m->GetHeaderByName("Call-ID", 0, &v));
  EXPECT_TRUE(m->GetHeaderByName("Supported", 0, &v));
  EXPECT_EQ(v, "100rel");
  // The index counts from 0 among headers of one name, whatever the case of the letters, so 1 is
  // the second X-Custom.
  EXPECT_TRUE(m->GetHeaderByName("x-custom", 1, &v));
  EXPECT_EQ(v, "two");
  EXPECT_EQ(m->CountHeaderByName("X-Custom"), 2);
  EXPECT_TRUE(m->GetHeaderByName("accept", 0, &v));
  EXPECT_EQ(v, "application/sdp");
  EXPECT_TRUE(m->GetHeaderByName("WWW-Authenticate", 0, &v));
  EXPECT_NE(v.find("realm=\"pbx\""), std::string::npos) << v;
  // The count for "v" takes in the header written as "Via", so both spellings fall under one name.
  EXPECT_EQ(m->CountHeaderByName("v"), 2);
  EXPECT_FALSE(m->GetHeaderByName("Expires", 0, &v));
  EXPECT_EQ(m->cseq_number(), 63104u);
  EXPECT_EQ(m->body(), "v=0\n");
  EXPECT_EQ(m->content_type(), "application/sdp");
  std::string out;
  // Encode returns the number of bytes written, which has to equal the size foretold by
  // EncodedSize. Parsing the output again then shows that the text is a whole message and that its
  // length and body still agree.
  EXPECT_EQ(m->Encode(&out), m->EncodedSize());
  std::unique_ptr<qs::Message> again(qs::Message::Parse(out.data(), out.size()));
  ASSERT_TRUE(again) << out;
  EXPECT_TRUE(again->GetHeaderByName("Content-Length", 0, &v));
  EXPECT_EQ(v, "4");
  EXPECT_EQ(again->body(), "v=0\n");
}

TEST(Message, UnsafeHeadersAreRefusedAndLeftOut) {
  std::unique_ptr<qs::Message> m(qs::Message::NewRequest("OPTIONS", "sip:a@192.0.2.1"));
  ASSERT_TRUE(m);
  // Each row is one header and the code AddHeader must return. Spaces, colons and an empty string
  // are refused in names; a CR LF or a lone LF is refused in values, as it would begin a new
  // header line.
  struct {
    const char* name;
    const char* value;
    int rc;
  } rows[] = {
      {"X-Ok", "fine value", QS_OK},
      {"X Bad", "v", QS_ERR_BADPARAM},
      {"X-Bad:", "v", QS_ERR_BADPARAM},
      {"", "v", QS_ERR_BADPARAM},
      {"X-Inject", "v\r\nVia: evil", QS_ERR_BADPARAM},
      {"X-Lf", "v\nx", QS_ERR_BADPARAM},
      {"X-Null", nullptr, QS_ERR_BADPARAM},
  };
  for (auto& r : rows) EXPECT_EQ(m->AddHeader(r.name, r.value), r.rc) << r.name;
  // The return code alone would not show that a refused header stayed out. No Via may be counted
  // either, which proves that the line inside the X-Inject value did not become a header.
  EXPECT_EQ(m->CountHeaderByName("X-Ok"), 1);
  EXPECT_EQ(m->CountHeaderByName("X-Inject"), 0);
  EXPECT_EQ(m->CountHeaderByName("Via"), 0);
}

TEST(Message, GarbageIsNoMessage) {
  // In order: no bytes at all, a word that is no start line, a status line whose code is not a
  // number, and a request line lacking URI and version.
  const char* junk[] = {"", "hello", "SIP/2.0 abc\r\n\r\n", "OPTIONS\r\n\r\n"};
  for (const char* j : junk) {
    std::unique_ptr<qs::Message> m(qs::Message::Parse(j, strlen(j)));
    EXPECT_FALSE(m) << j;
  }
}

TEST(StreamFraming, ContentLengthOverPartialReads) {
  std::string msg = kOptions;
  // Two blank lines come first and must be skipped, not taken for an empty message. The second
  // copy behind the first shows that the length stops at the end of one message.
  std::string stream = "\r\n\r\n" + msg + msg;
  size_t len = 0, skip = 0;
  /* every prefix short of the first message needs more bytes */
  for (size_t n = 0; n < 4 + msg.size(); ++n)
    ASSERT_EQ(qs::FrameStreamMessage(stream.data(), n, &len, &skip), 0) << n;
  ASSERT_EQ(qs::FrameStreamMessage(stream.data(), stream.size(), &len, &skip), 1);
  // skip and len are separate: the message starts at byte 4 and len leaves those 4 bytes out, so
  // the next message begins at skip + len.
  EXPECT_EQ(skip, 4u);
  EXPECT_EQ(len, msg.size());
  // On a stream nothing but Content-Length tells where a body ends. The result is -1, not 0,
  // because 0 asks for more bytes and no further byte could mend this header.
  std::string no_length = "OPTIONS sip:a@b SIP/2.0\r\nVia: x\r\n\r\n";
  EXPECT_EQ(qs::FrameStreamMessage(no_length.data(), no_length.size(), &len, &skip), -1);
  // A number with trailing text is an error; it is not read as 12.
  std::string bad = "OPTIONS sip:a@b SIP/2.0\r\nContent-Length: 12x\r\n\r\n";
  EXPECT_EQ(qs::FrameStreamMessage(bad.data(), bad.size(), &len, &skip), -1);
  // The compact and the long form count as the same header, so 1 and 2 contradict each other and
  // neither is picked.
  std::string two = "OPTIONS sip:a@b SIP/2.0\r\nl: 1\r\nContent-Length: 2\r\n\r\nab";
  EXPECT_EQ(qs::FrameStreamMessage(two.data(), two.size(), &len, &skip), -1);
}

TEST(Sdp, ParseReadAndBuild) {
  const char text[] =
      "v=0\r\no=fax 1234567890 1234567890 IN IP4 192.0.2.1\r\ns=T.38\r\nc=IN IP4 192.0.2.1\r\n"
      "t=0 0\r\nm=image 4000 udptl t38\r\na=T38FaxVersion:0\r\na=T38FaxFillBitRemoval\r\n"
      "m=audio 4002 RTP/AVP 0 101\r\na=rtpmap:101 telephone-event/8000\r\n";
  std::unique_ptr<qs::Sdp> s(qs::Sdp::Parse(text));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->origin_user(), "fax");
  EXPECT_EQ(s->media_count(), 2);
  EXPECT_EQ(s->media_type(0), "image");
  EXPECT_EQ(s->media_port(0), 4000);
  EXPECT_EQ(s->media_proto(0), "udptl");
  // The audio line lists "0 101" after the protocol: two formats, with "101" at index 1.
  EXPECT_EQ(s->format_count(1), 2);
  EXPECT_EQ(s->format(1, 1), "101");
  std::string v;
  EXPECT_TRUE(s->FindAttribute(0, "T38FaxVersion", &v));
  EXPECT_EQ(v, "0");
  // An attribute without a value is found too, and a caller that only asks whether it is there may
  // pass null.
  EXPECT_TRUE(s->FindAttribute(0, "T38FaxFillBitRemoval", nullptr));
  // The audio part has no c= line of its own, so the address comes from the one at session level.
  EXPECT_EQ(s->connection_address(1), "192.0.2.1");
  qs::Sdp b;
  ASSERT_EQ(b.SetOrigin("-", "1", "1", "IP4", "192.0.2.5"), QS_OK);
  ASSERT_EQ(b.SetSessionName("-"), QS_OK);
  // Index -1 stands for the session; media are numbered from 0, so AddFormat(0, ...) below needs
  // the AddMedia before it.
  ASSERT_EQ(b.SetConnection(-1, "IP4", "192.0.2.5"), QS_OK);
  ASSERT_EQ(b.AddMedia("audio", 5004, "RTP/AVP"), QS_OK);
  ASSERT_EQ(b.AddFormat(0, "0"), QS_OK);
  // Written out unchanged, this value would end the a= line and open a second media line. It is
  // refused, and the search for "evil" below confirms that nothing of it was kept.
  EXPECT_EQ(b.AddAttribute(0, "x", "a\r\nm=evil"), QS_ERR_BADPARAM);
  std::string out;
  ASSERT_GT(b.Encode(&out), 0);
  EXPECT_NE(out.find("m=audio 5004 RTP/AVP 0"), std::string::npos) << out;
  EXPECT_EQ(out.find("evil"), std::string::npos);
}

}  // namespace
