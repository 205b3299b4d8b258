/* Digest authentication of the stack layer: the challenge reader on a
 * table of good and bad values, and the answer against RFC 2617's own
 * example (section 3.5), with MD5 from OpenSSL in the hook. */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include "stack/qs_auth.h"
#include "stack/qs_message.h"
#include "stack/qs_runtime.h"

namespace {

// Writes 32 lowercase hex digits and a terminating zero, so out needs room for 33 chars. On
// failure it returns before touching out.
bool Md5Hex(const char* text, size_t len, char* out) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text, len, d, &n, EVP_md5(), nullptr) != 1 || n != 16) return false;
  // Each pass writes two digits and a zero, and the next pass overwrites that zero: i = 15 fills
  // out[30] and out[31] and leaves the final zero at out[32].
  for (unsigned i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
  return true;
}

// One row of the table; realm and nonce matter only for a value that is accepted, so refused rows
// leave them empty.
struct ParseCase {
  const char* value;
  bool ok;
  const char* realm;
  const char* nonce;
};

TEST(DigestChallenge, ReadsGoodValuesAndRefusesBadOnes) {
  // The second row packs several liberties into one good value: a lower-case scheme, two spaces
  // after it, an escaped quote that must come back as a"b, an unquoted nonce and a space before a
  // comma.
  const ParseCase cases[] = {
      {"Digest realm=\"a.test\", nonce=\"n1\"", true, "a.test", "n1"},
      {"digest  realm=\"a\\\"b\",nonce=tok , qop=\"auth\"", true, "a\"b", "tok"},
      {"Digest nonce=\"n\", realm=\"r\", stale=TRUE, algorithm=MD5, opaque=\"o\"", true, "r", "n"},
      {"Basic realm=\"a\"", false, "", ""},
      {"Digest realm=\"a\"", false, "", ""},          /* no nonce */
      {"Digest nonce=\"n\"", false, "", ""},          /* no realm */
      {"Digest realm=\"a, nonce=\"n\"", false, "", ""}, /* a quote that never closes */
      {"Digest realm", false, "", ""},
      {"Digest realm=\"a\" nonce=\"n\"", false, "", ""}, /* no comma */
      {"Digestrealm=\"a\", nonce=\"n\"", false, "", ""},
      {"", false, "", ""},
  };
  for (const ParseCase& c : cases) {
    qs::Challenge ch;
    bool ok = qs::ParseChallenge(c.value, strlen(c.value), &ch);
    EXPECT_EQ(ok, c.ok) << c.value;
    // Tests what the parser returned, not c.ok: a good value that is refused fails once above,
    // without further noise from fields that were never filled.
    if (ok) {
      EXPECT_EQ(ch.realm, c.realm) << c.value;
      EXPECT_EQ(ch.nonce, c.nonce) << c.value;
    }
  }
}

// The response is a hash over the credentials, method, URI, nonce, count, cnonce and qop, so every
// one of them has to be the RFC's for the expected digits to come out.
TEST(DigestChallenge, AnswerMatchesTheRfc2617Example) {
  const char* www =
      "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
      "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  qs::Challenge c;
  ASSERT_TRUE(qs::ParseChallenge(www, strlen(www), &c));
  qs::Authenticator a;
  a.SetMd5Hook(Md5Hex);
  std::string asked_realm, asked_destination;
  // Hands out the example's user and password and notes what it was asked for, so the test can
  // check which realm and destination reach the hook.
  a.SetSecretHook([&](const std::string& realm, const std::string& destination, std::string* u,
                      std::string* p) {
    asked_realm = realm;
    asked_destination = destination;
    *u = "Mufasa";
    *p = "Circle Of Life";
    return true;
  });
  // The cnonce goes into the hash; a random one would give another response on each run.
  a.SetCnonceSource([] { return std::string("0a4f113b"); });
  std::string header, value;
  // Must be the first answer to this nonce: the count is hashed too, and the expected response
  // belongs to nc=00000001.
  ASSERT_EQ(a.Answer(c, "GET", "/dir/index.html", "", "www.example.com", &header, &value), QS_OK);
  EXPECT_EQ(header, "Authorization");
  EXPECT_EQ(asked_realm, "testrealm@host.com");
  EXPECT_EQ(asked_destination, "www.example.com") << "where the request went, not its URI";
  EXPECT_NE(value.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << value;
  EXPECT_NE(value.find("nc=00000001"), std::string::npos);
  EXPECT_NE(value.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos);
  /* the same nonce again counts on */
  ASSERT_EQ(a.Answer(c, "GET", "/dir/index.html", "", "www.example.com", &header, &value), QS_OK);
  EXPECT_NE(value.find("nc=00000002"), std::string::npos);
}

// One Authenticator and one challenge are changed step by step, so each result depends on the
// settings left by the steps before it; moving a step changes what it proves.
TEST(DigestChallenge, RefusalsAndUnsupportedChallengesGiveNoAnswer) {
  qs::Challenge c;
  // Filled by hand instead of parsed, so the fields not set here keep their defaults until a step
  // below changes them.
  c.realm = "r";
  c.nonce = "n";
  qs::Authenticator a;
  std::string h, v;
  EXPECT_EQ(a.Answer(c, "INVITE", "sip:x@h", "", "h", &h, &v), QS_ERR_NOTSUPPORTED) << "no hooks";
  a.SetMd5Hook(Md5Hex);
  // A hook returning false means there are no credentials for this realm; that has an error code
  // of its own, distinct from a challenge that can't be handled.
  a.SetSecretHook([](const std::string&, const std::string&, std::string*, std::string*) {
    return false;
  });
  EXPECT_EQ(a.Answer(c, "INVITE", "sip:x@h", "", "h", &h, &v), QS_ERR_ILLEGAL_ACTION);
  EXPECT_TRUE(v.empty());
  // From here on the credentials are available, so the refusals that follow can only come from the
  // challenge itself.
  a.SetSecretHook([](const std::string&, const std::string&, std::string* u, std::string* p) {
    *u = "u";
    *p = "p";
    return true;
  });
  c.algorithm = "SHA-256";
  EXPECT_EQ(a.Answer(c, "INVITE", "sip:x@h", "", "h", &h, &v), QS_ERR_NOTSUPPORTED);
  // Cleared again so that the next refusal is due to the qop alone. The last call shows that an
  // empty algorithm is accepted.
  c.algorithm = "";
  c.qop = "auth-conf";
  EXPECT_EQ(a.Answer(c, "INVITE", "sip:x@h", "", "h", &h, &v), QS_ERR_NOTSUPPORTED);
  c.qop = "";
  // With no qop the answer succeeds although this test sets no cnonce source; the proxy flag alone
  // switches the header name.
  c.proxy = true;
  EXPECT_EQ(a.Answer(c, "INVITE", "sip:x@h", "", "h", &h, &v), QS_OK);
  EXPECT_EQ(h, "Proxy-Authorization");
}

/* A response offering several challenges (RFC 8760 2.4: the preferred
 * algorithm first) is answered with the topmost one we can answer, and in
 * its realm; none we can answer gives none. */
TEST(DigestChallenge, TheTopmostAnswerableChallengeIsTaken) {
  struct Case {
    int status;
    const char* headers;
    bool found;
    const char* realm;
    const char* nonce;
  };
  // The first two rows skip an algorithm, the third has two usable challenges and must keep the
  // first, and the fourth skips a qop, so the choice rests on more than the algorithm.
  const Case cases[] = {
      {401,
       "WWW-Authenticate: Digest realm=\"sha.test\", nonce=\"s1\", algorithm=SHA-256\r\n"
       "WWW-Authenticate: Digest realm=\"md5.test\", nonce=\"m1\", algorithm=MD5\r\n",
       true, "md5.test", "m1"},
      {407,
       "Proxy-Authenticate: Digest realm=\"sha.test\", nonce=\"s1\", algorithm=SHA-256\r\n"
       "Proxy-Authenticate: Digest realm=\"md5.test\", nonce=\"m1\"\r\n",
       true, "md5.test", "m1"},
      {401,
       "WWW-Authenticate: Digest realm=\"a.test\", nonce=\"a1\"\r\n"
       "WWW-Authenticate: Digest realm=\"b.test\", nonce=\"b1\"\r\n",
       true, "a.test", "a1"},
      {401,
       "WWW-Authenticate: Digest realm=\"q.test\", nonce=\"q1\", qop=\"auth-conf\"\r\n"
       "WWW-Authenticate: Digest realm=\"md5.test\", nonce=\"m1\", qop=\"auth\"\r\n",
       true, "md5.test", "m1"},
      {401, "WWW-Authenticate: Digest realm=\"sha.test\", nonce=\"s1\", algorithm=SHA-256\r\n", false,
       "", ""},
      /* the other header name is not this status's challenge */
      {401, "Proxy-Authenticate: Digest realm=\"p.test\", nonce=\"p1\"\r\n", false, "", ""},
  };
  for (const Case& k : cases) {
    // Each row's headers end in their own CRLF, so they can be spliced in before Content-Length
    // without breaking the message.
    std::string text = "SIP/2.0 " + std::to_string(k.status) +
                       " Challenge\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKx\r\n"
                       "From: <sip:a@h>;tag=1\r\nTo: <sip:a@h>;tag=2\r\nCall-ID: c1\r\n"
                       "CSeq: 1 REGISTER\r\n" +
                       std::string(k.headers) + "Content-Length: 0\r\n\r\n";
    std::unique_ptr<qs::Message> m(qs::Message::Parse(text.data(), text.size()));
    ASSERT_TRUE(m) << k.headers;
    qs::Challenge c;
    ASSERT_EQ(qs::PickChallenge(*m, &c), k.found) << k.headers;
    if (!k.found) continue;
    EXPECT_EQ(c.realm, k.realm) << k.headers;
    EXPECT_EQ(c.nonce, k.nonce) << k.headers;
    // The flag has to follow the status, since Answer chooses between Authorization and
    // Proxy-Authorization by it.
    EXPECT_EQ(c.proxy, k.status == 407) << k.headers;
  }
}

}  // namespace
