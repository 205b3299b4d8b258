/* Cause tables, URI helpers, address helpers and name tables. */
#include <gtest/gtest.h>

#include <string>

#include <net/if.h>
#include <string.h>

#include "cipi_sysdep.h"
#include "cipi_utils.h"
#include "peer_required.h"

namespace {

/* ISDN cause to SIP status against RFC 3398 section 7.2.4.1. Rows where
 * the library differs from the RFC are marked: each is deliberate and kept
 * because the boards' call control relies on it. */
struct CauseRow {
  int cause;
  int status;
  int rfc; /* the RFC's status */
};
const CauseRow kCauseRows[] = {
    {1, 404, 404},  {2, 404, 404},  {3, 404, 404},  {16, 200, 0},   /* 16 is BYE in the RFC */
    {17, 486, 486}, {18, 408, 408}, {19, 480, 480}, {20, 480, 480},
    {21, 603, 403}, /* deliberate: a rejected call declines (603) */
    {22, 410, 410}, {23, 410, 410}, {26, 404, 404}, {27, 502, 502}, {28, 484, 484},
    {29, 501, 501}, {31, 480, 480}, {34, 503, 503}, {38, 503, 503}, {41, 503, 503},
    {42, 503, 503}, {47, 503, 503}, {55, 403, 403}, {57, 403, 403}, {58, 503, 503},
    {65, 488, 488}, {70, 488, 488}, {79, 501, 501}, {87, 403, 403}, {88, 503, 503},
    {102, 504, 504}, {127, 500, 500},
};

TEST(CauseMapping, IsdnToSipFollowsRfc3398WithTheListedDifferences) {
  int differences = 0;
  for (const CauseRow& r : kCauseRows) {
    EXPECT_EQ(ConvertISDNccToSIPsc(r.cause), r.status) << r.cause;
    if (r.status != r.rfc) ++differences;
  }
  EXPECT_EQ(differences, 2);
  EXPECT_EQ(ConvertISDNccToSIPsc(99), 500);
  EXPECT_EQ(ConvertISDNccToSIPsc(0), 500);
}

/* SIP status to ISDN cause against RFC 3398 section 8.2.6.1. */
struct StatusRow {
  int status;
  int cause;
  int rfc;
};
const StatusRow kStatusRows[] = {
    {200, 16, 16}, /* not in the RFC's table: normal clearing */
    {301, 22, 22},  {302, 22, 22},  {400, 41, 41},  {401, 21, 21},  {402, 21, 21},
    {403, 21, 21},  {404, 1, 1},    {405, 63, 63},  {406, 79, 79},  {407, 21, 21},
    {408, 102, 102}, {409, 102, 41}, /* deliberate: a conflict is treated as a time-out */
    {410, 22, 22},  {413, 127, 127}, {414, 127, 127}, {415, 79, 79}, {416, 127, 127},
    {420, 127, 127}, {423, 127, 127}, {480, 18, 18}, {481, 41, 41}, {482, 25, 25},
    {483, 25, 25},  {484, 28, 28},  {485, 1, 1},    {486, 17, 17},  {487, 21, 127}, /* deliberate */
    {488, 31, 127}, /* deliberate: not acceptable here is normal, unspecified */
    {500, 41, 41},  {501, 79, 79},  {502, 38, 38},  {503, 41, 41},  {504, 102, 102},
    {505, 127, 127}, {513, 127, 127}, {600, 17, 17}, {603, 21, 21}, {604, 1, 1},
    {606, 31, 58}, /* deliberate */
};

TEST(CauseMapping, SipToIsdnFollowsRfc3398WithTheListedDifferences) {
  int differences = 0;
  for (const StatusRow& r : kStatusRows) {
    EXPECT_EQ(ConvertSIPscToISDNcc(r.status), r.cause) << r.status;
    if (r.cause != r.rfc) ++differences;
  }
  EXPECT_EQ(differences, 4) << "409, 487, 488 and 606";
  EXPECT_EQ(ConvertSIPscToISDNcc(486), 17);
  EXPECT_EQ(ConvertSIPscToISDNcc(421), 127);
}

struct UriCase {
  const char* text;
  int secure;
  const char* want;
};

TEST(UriHelpers, ConvertToSipUri) {
  const UriCase cases[] = {
      {"1234", 0, "sip:1234"},
      {"1234", 1, "sips:1234"},
      {"\"Fax\" <1234@192.0.2.1>", 0, "\"Fax\" <sip:1234@192.0.2.1>"},
      {"sip:1234@host", 1, "sip:1234@host"},
      {"", 0, ""},
  };
  for (const UriCase& c : cases) {
    char out[256];
    CipiConvertToSIPURI(out, c.text, sizeof out, c.secure);
    EXPECT_STREQ(out, c.want) << c.text;
  }
}

TEST(UriHelpers, ContactUri) {
  char out[256];
  CipiConvertToSIPContactURI(out, "1000", "192.0.2.1:5060", sizeof out, 0);
  EXPECT_STREQ(out, "sip:1000@192.0.2.1:5060");
  CipiConvertToSIPContactURI(out, "1000", "sip:192.0.2.1", sizeof out, 1);
  EXPECT_STREQ(out, "sip:1000@192.0.2.1");
  CipiConvertToSIPContactURI(out, "", "192.0.2.1", sizeof out, 1);
  EXPECT_STREQ(out, "sips:192.0.2.1");
  EXPECT_EQ(CipiConvertToSIPContactURI(out, "u", nullptr, sizeof out, 0), 0);
}

TEST(UriHelpers, UpdateSipUri) {
  char uri[256] = "sip:1234";
  UpdateSIPURI(uri, sizeof uri, "192.0.2.7", 5062);
  EXPECT_STREQ(uri, "sip:1234@192.0.2.7:5062");
  char uri2[256] = "sip:1234";
  UpdateSIPURI(uri2, sizeof uri2, "192.0.2.7", 0);
  EXPECT_STREQ(uri2, "sip:1234@192.0.2.7");
  UpdateSIPURI(uri2, sizeof uri2, "other", 1);
  EXPECT_STREQ(uri2, "sip:1234@192.0.2.7");
}

TEST(AddressHelpers, PortAndAddress) {
  uint16_t port = 9;
  EXPECT_EQ(CipiGetPort("[fe80::1]:5080", &port), 0);
  EXPECT_EQ(port, 5080);
  port = 9;
  CipiGetPort("192.0.2.1:0", &port);
  EXPECT_EQ(port, 9);
  CipiGetPort("192.0.2.1:70000", &port);
  EXPECT_EQ(port, 9);
  EXPECT_EQ(CipiGetPort("sip:192.0.2.1", &port), 0);
  EXPECT_EQ(port, 9);
  EXPECT_EQ(CipiGetPort("", &port), 1);
  char a[256];
  CipiGetIPAddress("sips:[2001:db8::5]:5061", a, sizeof a);
  EXPECT_STREQ(a, "[2001:db8::5]");
  EXPECT_TRUE(CipiIsIPv4("192.0.2.1:5060"));
  EXPECT_FALSE(CipiIsIPv4("192.0.2"));
  EXPECT_TRUE(CipiIsIPv6("[::1]"));
  EXPECT_TRUE(CipiIsHostname("pbx.example.net"));
}

TEST(AddressHelpers, LoopbackAndUnspecified) {
  EXPECT_FALSE(IsLoopbackIPAddress("127.0.0.2", 2));
  EXPECT_TRUE(IsLoopbackIPAddress("127.0.0.1:5060", 2));
  EXPECT_TRUE(IsUnspecifiedIPAddress("0.0.0.0:5060", 2));
  EXPECT_TRUE(IsUnspecifiedIPAddress("[::]:5060", 10));
  EXPECT_TRUE(IsLoopbackIPAddress("[::1]", 10));
  EXPECT_FALSE(IsUnspecifiedIPAddress("no address", 10));
}

TEST(AddressHelpers, AdapterLookupOnLoopback) {
  char out[256];
  ASSERT_EQ(ConvertAdapterNameToIpAddress("lo", out, sizeof out, 2), 0);
  EXPECT_STREQ(out, "127.0.0.1");
  EXPECT_EQ(ConvertAdapterNameToIpAddress("lo:x", out, sizeof out, 2), 0) << "index read as 0";
  EXPECT_EQ(ConvertAdapterNameToIpAddress("lo:1", out, sizeof out, 2), 1);
  EXPECT_EQ(ConvertAdapterNameToIpAddress("no-such-if0", out, sizeof out, 2), 1);
  EXPECT_EQ(ConvertAdapterNameToIpAddress(nullptr, out, sizeof out, 2), -1);
  if (ConvertAdapterNameToIpAddress("lo", out, sizeof out, 10) == 0) {
    EXPECT_STREQ(out, "[::1]");
  }
  char v4[256];
  if (ConvertAdapterNameToIpAddress("", v4, sizeof v4, 2) == 0) {
    EXPECT_NE(std::string(v4), "127.0.0.1") << "the empty name picks no loopback";
  }
}

TEST(NameTables, ValuesOutsideTheTablesAreUnknown) {
  EXPECT_STREQ(CipiGetStackStateName(16), "UNKNOWN");
  EXPECT_STREQ(CipiGetStackStateName(0), "CALL_LEG_STATE_IDLE");
  EXPECT_STREQ(CipiGetStackStateName(-1), "CALL_LEG_STATE_UNDEFINED");
  EXPECT_STREQ(CipiGetStackReasonName(34), "CALL_LEG_REASON_503_RECEIVED");
  EXPECT_STREQ(CipiGetConnectionName(0), "not set");
  EXPECT_STREQ(CipiGetRequestMethodStr(1), "ACK");
  EXPECT_STREQ(CipiGetRequestMethodStr(-1), "UNDEFINED");
  EXPECT_STREQ(RFC3551CodecName(0), "PCMU");
  EXPECT_STREQ(RFC3551CodecName(18), "G729");
  EXPECT_STREQ(RFC3551CodecName(34), "H263");
  EXPECT_EQ(RFC3551CodecName(19), nullptr);
  EXPECT_EQ(RFC3551CodecName(35), nullptr);
}

TEST(StringHelpers, CaseBlindCompare) {
  EXPECT_EQ(CipiStricmp("true", "TRUE"), 0);
  EXPECT_EQ(CipiStricmp("truer", "TRUE"), 1);
  EXPECT_EQ(CipiStricmp("tru", "TRUE"), -1);
  EXPECT_EQ(CipiStrnicmp("SIPS:x", "sips:y", 5), 0);
  EXPECT_STREQ(CipiStrCaseStr("a;Transport=TCP", "transport"), "Transport=TCP");
  char buf[10];
  CipiStrncpy(buf, "Null pointer parameter", sizeof buf);
  EXPECT_STREQ(buf, "Null poin");
}

}  // namespace

#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace {

/* In a network namespace of its own (where the system allows one), a veth
 * pair with two IPv4 addresses and a link-local IPv6 address: "qv0:1" is
 * the second IPv4 address, a scoped IPv6 address carries its scope. */
int veth_child() {
  if (unshare(CLONE_NEWNET) != 0) return 77;
  const char* setup =
      "ip link add qv0 type veth peer name qv1 && ip link set qv0 addrgenmode none && "
      "ip addr add 10.200.0.1/24 dev qv0 && "
      "ip addr add 10.200.0.2/24 dev qv0 && ip -6 addr add fe80::1234/64 dev qv0 nodad && "
      "ip link set qv1 up && ip link set qv0 up && ip link set lo up";
  if (system(setup) != 0) return 77;
  char out[256];
  /* Until the kernel's link watcher has run, the interface is up but not
   * yet running and every address of it reads 0.0.0.0; the watcher runs at
   * most once a second for the whole machine, later still under load. */
  for (int i = 0; i < 1000; ++i) {
    if (ConvertAdapterNameToIpAddress("qv0", out, sizeof out, 2) == 0 && strcmp(out, "10.200.0.1") == 0) break;
    usleep(10000);
  }
  if (ConvertAdapterNameToIpAddress("qv0", out, sizeof out, 2) != 0 || strcmp(out, "10.200.0.1") != 0)
    return 1;
  if (ConvertAdapterNameToIpAddress("qv0:1", out, sizeof out, 2) != 0 || strcmp(out, "10.200.0.2") != 0)
    return 2;
  if (ConvertAdapterNameToIpAddress("qv0:2", out, sizeof out, 2) != 1) return 3;
  char want[64];
  snprintf(want, sizeof want, "[fe80::1234]%%%u", if_nametoindex("qv0"));
  /* the interface may need a moment before it reports running */
  for (int i = 0; i < 1000; ++i) {
    if (ConvertAdapterNameToIpAddress("qv0", out, sizeof out, 10) == 0 && strcmp(out, want) == 0) break;
    usleep(10000);
  }
  if (strcmp(out, want) != 0) return 4;
  if (ConvertAdapterNameToIpAddress("", out, sizeof out, 2) != 0 || strcmp(out, "10.200.0.1") != 0)
    return 5; /* the empty name skips the loopback */
  return 0;
}

TEST(AddressHelpers, AdapterLookupOnVethInANamespace) {
  PYRN_REQUIRE_PEER(access("/usr/sbin/ip", X_OK) == 0 || access("/sbin/ip", X_OK) == 0, "ip", "iproute2");
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(veth_child());
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no network namespace for this user";
  EXPECT_EQ(WEXITSTATUS(st), 0) << "check number that failed";
}

}  // namespace
