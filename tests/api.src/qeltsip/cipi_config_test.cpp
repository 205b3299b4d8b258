/* Reading the configuration through the host's callback, as a table of
 * cases: each sets some keys, reads in the first-open mode, and checks the
 * result, a trace line and the settings the values land in. */
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "cipi_api_internal.h"
#include "cipi_channel.h"
#include "cipi_channel_mgr.h"
#include "cipi_media.h"
#include "cipi_options.h"
#include "cipi_reg_client.h"
#include "cipi_trace.h"
#include "qeltsip_harness.h"

namespace {

// One row of the table: the keys to set, the expected return of CipiReadConfiguration, and what to
// look for afterwards.
struct Case {
  // Used as the test's name suffix, so it must be unique and hold only letters, digits and
  // underscores, or GoogleTest rejects it.
  const char* name;
  std::vector<std::pair<std::string, std::string>> keys;
  int result;
  const char* trace; /* a line that must appear, or null */
  // May be empty, in which case it is skipped. A failing ASSERT inside it leaves only the lambda,
  // not the test body.
  std::function<void()> check;
};

// Serves both the table-driven test and the TEST_F cases below. The latter have no parameter, so
// they must not call GetParam.
class CipiConfig : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    CipiResetLibraryState();
    // The callbacks are installed directly, so the configuration is read without CIPI_OpenLibrary.
    CipiSetConfigCallbackForTest(qt::KeyTable::Callback, qt::TraceCapture::Callback);
    CipiSetTraceLevel(CIPI_TRACE_ALL);
  }
  void TearDown() override {
    // Detached while keys and trace still exist, since both are destroyed after TearDown.
    CipiSetConfigCallbackForTest(nullptr, nullptr);
    CipiResetLibraryState();
  }
  qt::KeyTable keys;
  qt::TraceCapture trace;
};

// One letter and 63 digits, 64 characters in all. A registrar user name of this length is dropped
// whole, not shortened.
const char kLong64[] = "u123456789012345678901234567890123456789012345678901234567890123";

// A result of 1 marks a value that makes the reading fail. Rows with result 0 and a complaint in
// the trace show values that are refused or replaced while the reading still succeeds, such as
// "yes" for sip_tls_enabled, which becomes false.
std::vector<Case> Cases() {
  return {
      {"CapitalIPreferenceIsInvalid",
       {{"sip_ip_preference", "Ipv4_only"}},
       1,
       "Invalid value specified for 'sip_ip_preference' setting",
       [] { EXPECT_EQ(CipiChannelMgrGetIPFamilyPreference(), 0); }},
      {"TlsTransportWithoutTcp",
       {{"sip_tls_enabled", "true"}, {"sip_transport_protocol", "tls"}},
       1,
       "tls specified for 'sip_transport_protocol' when tcp support not enabled",
       [] { EXPECT_TRUE(CipiChannelMgrGetSipTlsEnabled()); }},
      {"TcpTransportWithoutTcp",
       {{"sip_transport_protocol", "tcp"}},
       1,
       "tcp specified for 'sip_transport_protocol' when tcp support not enabled",
       nullptr},
      {"SecondTcpKeyTurnsTcpOn",
       {{"sip_tcp_enable", "false"}, {"sip_tcp_enabled", "true"}, {"sip_transport_protocol", "tcp"}},
       0,
       nullptr,
       [] {
         // The "true" of the second key wins over the "false" of the first. TCP must be on by the
         // time the transport is judged, or "tcp" would be refused as in the row
         // TcpTransportWithoutTcp.
         EXPECT_TRUE(CipiChannelMgrGetSipOverTcpEnabled());
         EXPECT_EQ(CipiChannelMgrGetSipTransportProtocol(), 2);
       }},
      {"CapitalTrueTcpIsInvalid",
       {{"sip_tcp_enable", "TRUE"}},
       1,
       "Invalid value specified for 'sip_tcp_enable' setting",
       [] { EXPECT_FALSE(CipiChannelMgrGetSipOverTcpEnabled()); }},
      {"CapitalTrueRfc6913IsAccepted",
       {{"sip_RFC6913_enable", "TRUE"}},
       0,
       nullptr,
       [] { EXPECT_TRUE(CipiChannelMgrGetRFC6913Enabled()); }},
      {"CapitalTrue100TryingFails",
       {{"sip_100_call_not_answered", "TRUE"}},
       1,
       "Invalid value specified for 'sip_100_call_not_answered' setting",
       nullptr},
      {"InvalidTlsFlagOnlyTraces",
       {{"sip_tls_enabled", "yes"}},
       0,
       "Invalid value specified for 'sip_tls_enabled' setting, defaulting to false",
       [] { EXPECT_FALSE(CipiChannelMgrGetSipTlsEnabled()); }},
      {"ContactWithUserAndPort",
       {{"sip_Contact", "alice@192.0.2.10:5070"}},
       0,
       "IPv4 configured using sip_Contact",
       [] {
         // The one value is split several ways: the user alone, the contact with its port, and the
         // local address and port apart. The channel's contact joins them again as a SIP URI.
         EXPECT_STREQ(CipiGetConfiguredAddresses().user, "alice");
         EXPECT_STREQ(CipiGetConfiguredAddresses().contact, "192.0.2.10:5070");
         EXPECT_STREQ(CipiChannelMgrGetLocalAddress(), "192.0.2.10");
         EXPECT_EQ(CipiChannelMgrGetLocalPort(), 5070);
         EXPECT_STREQ(CipiChannelGetContact(), "sip:alice@192.0.2.10:5070");
       }},
      {"ContactOfZerosGivesTheDefault",
       {{"sip_Contact", "0.0.0.0"}},
       0,
       "IPv4 configured using default",
       [] {
         EXPECT_STREQ(CipiGetConfiguredAddresses().contact, "");
         EXPECT_STREQ(CipiGetConfiguredAddresses().kept, "");
         EXPECT_STREQ(CipiChannelMgrGetLocalAddress(), "");
       }},
      {"ContactWithPortZeroLosesThePort",
       {{"sip_Contact", "192.0.2.10:0"}},
       0,
       "IPv4 configured using \"192.0.2.10\"",
       [] { EXPECT_EQ(CipiChannelMgrGetLocalPort(), 5060); }},
      {"ScopedContactV6",
       {{"sip_ip_preference", "ipv6_only"}, {"sip_ContactV6", "[fe80::1%2]:5060"}},
       0,
       "IPv6 configured using \"[fe80::1]:5060\" and \"[fe80::1]%2:5060\"",
       [] {
         // The two forms differ on purpose: the local address carries the scope behind the
         // bracket, as the stack wants it, while the contact has no scope at all. The channel
         // manager keeps the scope with the address and holds the port apart.
         EXPECT_STREQ(CipiGetConfiguredAddresses().local_v6, "[fe80::1]%2:5060");
         EXPECT_STREQ(CipiGetConfiguredAddresses().contact_v6, "[fe80::1]:5060");
         EXPECT_STREQ(CipiChannelMgrGetLocalAddressV6(), "[fe80::1]%2");
         EXPECT_EQ(CipiChannelMgrGetLocalPortV6(), 5060);
       }},
      {"InterfaceWithoutIPv4FallsBackToContact",
       {{"sip_ip_interface", "no-such-if0"}, {"sip_Contact", "192.0.2.11"}},
       0,
       "IPv4 configured using sip_Contact",
       nullptr},
      {"LoopbackInterfaceWithPort",
       {{"sip_ip_interface", "lo"}, {"sip_ip_interface_port", "5090"}},
       0,
       "IPv4 configured using sip_ip_interface",
       [] { EXPECT_STREQ(CipiGetConfiguredAddresses().contact, "127.0.0.1:5090"); }},
      {"EmptySecondProxyAddsFirstAndThird",
       {{"sip_proxy_server1", "192.0.2.1"},
        {"sip_proxy_server2", ""},
        {"sip_proxy_server3", "192.0.2.3:5070"}},
       0,
       "Calling Proxy Server Initialized to 0) 192.0.2.1:5060",
       [] {
         // An empty key is skipped and does not end the list, so the third proxy moves up to index
         // 1.
         ASSERT_EQ(CipiChannelMgrGetProxyServerCount(), 2);
         char host[256];
         uint16_t port = 0;
         CipiChannelMgrGetProxyServer(1, host, &port);
         EXPECT_STREQ(host, "192.0.2.3");
         EXPECT_EQ(port, 5070);
       }},
      {"LongRegistrarUserIsEmpty",
       {{"sip_registration_server1", "192.0.2.20:5080"},
        {"sip_registration_server1_username", kLong64},
        {"sip_registration_server1_password", "secret"},
        {"sip_registration_server1_expires", "600"}},
       0,
       nullptr,
       [] {
         // Only the overlong user name is lost; the server is still registered with its password,
         // expiry and port. The count is asserted first because the pointer to server 0 is used
         // without a null check. With a registrar configured, the OPTIONS targets come from the
         // registrars.
         ASSERT_EQ(CipiRegClientGetNumberOfServers(), 1);
         const CipiRegServer* s = CipiRegClientGetServer(0);
         EXPECT_STREQ(s->username, "");
         EXPECT_STREQ(s->password, "secret");
         EXPECT_STREQ(s->host, "192.0.2.20");
         EXPECT_EQ(s->port, 5080);
         EXPECT_STREQ(s->uri, "sip:192.0.2.20:5080");
         EXPECT_EQ(s->expires, 600);
         EXPECT_EQ(CipiOptionsGetTargetOrigin(), CIPI_OPTIONS_REGISTRARS);
       }},
      {"EmptyExpiresRegistersForAnHour",
       {{"sip_registration_server1", "sip:192.0.2.21:5070"}, {"sip_registration_server1_expires", ""}},
       0,
       nullptr,
       [] {
         // An expiry key that is present but empty gives 3600 seconds, not 0. The "sip:" prefix is
         // removed from the host.
         const CipiRegServer* s = CipiRegClientGetServer(0);
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->expires, 3600);
         EXPECT_STREQ(s->host, "192.0.2.21");
         EXPECT_EQ(s->port, 5070);
       }},
      {"RegistrarPortAbove65535IsRefused",
       {{"sip_registration_server1", "sip:192.0.2.22:70000"},
        {"sip_registration_server2", "192.0.2.23:65535"}},
       0,
       "port out of range in server=sip:192.0.2.22:70000",
       [] {
         // 70000 drops that server alone and the result stays 0, so the second key's server takes
         // index 0. 65535 is the highest port that passes.
         ASSERT_EQ(CipiRegClientGetNumberOfServers(), 1);
         EXPECT_STREQ(CipiRegClientGetServer(0)->host, "192.0.2.23");
         EXPECT_EQ(CipiRegClientGetServer(0)->port, 65535);
       }},
      {"GatewayPortAbove65535IsRefused",
       {{"sip_default_gateway", "192.0.2.31:70000"}, {"sip_gateway2", "192.0.2.32:5064"}},
       0,
       "port out of range in 192.0.2.31:70000",
       [] {
         // The default gateway is refused for its port, so the one from the second key becomes the
         // current gateway.
         EXPECT_EQ(CipiChannelGetNumberOfGateways(), 1);
         EXPECT_STREQ(CipiChannelGetCurrentGateway(), "192.0.2.32");
         EXPECT_EQ(CipiChannelGetCurrentGatewayPort(), 5064);
       }},
      {"GatewaysSkipTheUnspecifiedOne",
       {{"sip_default_gateway", "[2001:db8::1]:5062"}, {"sip_gateway2", "0.0.0.0"}},
       0,
       nullptr,
       [] {
         // The unspecified address is not counted as a gateway, and an IPv6 host keeps its
         // brackets. With no registrar configured, the OPTIONS targets come from the gateways.
         EXPECT_EQ(CipiChannelGetNumberOfGateways(), 1);
         EXPECT_STREQ(CipiChannelGetCurrentGateway(), "[2001:db8::1]");
         EXPECT_EQ(CipiChannelGetCurrentGatewayPort(), 5062);
         EXPECT_EQ(CipiOptionsGetTargetOrigin(), CIPI_OPTIONS_GATEWAYS);
       }},
      {"GatewayPortsFollowTls",
       {{"sip_tcp_enable", "true"},
        {"sip_tls_enabled", "true"},
        {"sip_transport_protocol", "tls"},
        {"sip_default_gateway", "192.0.2.30"}},
       0,
       nullptr,
       [] {
         // The gateway names no port and gets 5061 because the transport is tls. The row also
         // enables TCP, without which a tls transport is refused.
         EXPECT_EQ(CipiChannelGetCurrentGatewayPort(), 5061);
         EXPECT_EQ(CipiChannelMgrUseSips(), 1);
       }},
      {"SessionTimersAreClamped",
       {{"sip_session_timer_session_expires", "45"}, {"sip_session_timer_minse", "0"}},
       0,
       nullptr,
       [] {
         // 45 and 0 are both raised to 90, the same clamping that the setters apply when called
         // directly.
         EXPECT_EQ(CipiChannelMgrGetSessionTimerSessionExpires(), 90);
         EXPECT_EQ(CipiChannelMgrGetSessionTimerMinSE(), 90);
       }},
      {"NatAddressLosesItsPort",
       {{"nat_sip_address", "198.51.100.7:5060"}, {"nat_media_address", "0.0.0.0"}},
       0,
       "'nat_media_address' is not set",
       [] {
         EXPECT_STREQ(CipiChannelGetNatSIPAddress(), "198.51.100.7");
         EXPECT_STREQ(CipiChannelGetNatMediaAddress(), "");
       }},
      {"SdpTextsAndUserAgent",
       {{"sip_username", "fax"}, {"sip_session_name", "T.38"}, {"sip_user_agent", "UA/2"},
        {"sip_multiple_m_lines", "false"}, {"sip_From", "<sip:fax@example.net>"}},
       0,
       nullptr,
       [] {
         // The values land in three places: user name, session name and the m-line flag in the
         // media settings, the user agent in the channel manager, and From in the channel, with
         // its angle brackets kept.
         EXPECT_STREQ(CipiMediaGetSettings().user_name, "fax");
         EXPECT_STREQ(CipiMediaGetSettings().session_name, "T.38");
         EXPECT_FALSE(CipiMediaGetSettings().multiple_m_lines);
         EXPECT_STREQ(CipiChannelMgrGetUserAgent(), "UA/2");
         EXPECT_STREQ(CipiChannelGetFrom(), "<sip:fax@example.net>");
       }},
  };
}

// The keys must be in the table before the read, since the callback answers from it. Mode 0 is the
// first-open reading.
TEST_P(CipiConfig, ReadsAsTheStepsSay) {
  const Case& c = GetParam();
  for (auto& kv : c.keys) keys.Set(kv.first, kv.second);
  EXPECT_EQ(CipiReadConfiguration(0), c.result) << trace.All();
  if (c.trace != nullptr) {
    EXPECT_TRUE(trace.Contains(c.trace)) << trace.All();
  }
  // A row with nullptr makes an empty std::function, and calling that would throw.
  if (c.check) c.check();
}

INSTANTIATE_TEST_SUITE_P(Cases, CipiConfig, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

// The library's reading order decides the outcome, not the order of the Set calls here. The
// failing key stops the reading but undoes nothing: Max-Forwards keeps its 33, while the TLS port
// stays at its default of 5061.
TEST_F(CipiConfig, KeysAfterAFailingOneAreNotRead) {
  keys.Set("sip_ip_preference", "bogus");
  keys.Set("sip_Max-Forwards", "33");
  keys.Set("sip_tls_port", "6000");
  EXPECT_EQ(CipiReadConfiguration(0), 1);
  EXPECT_EQ(CipiChannelMgrGetMaxForwards(), 33) << "read before the failing key";
  EXPECT_EQ(CipiChannelMgrGetTLSPort(), 5061) << "read after it";
}

// Runs at full trace level, so a password written at any level would show up in the capture.
TEST_F(CipiConfig, ThePasswordIsNeverTraced) {
  keys.Set("sip_registration_server1", "192.0.2.20");
  keys.Set("sip_registration_server1_password", "hunter2-secret");
  EXPECT_EQ(CipiReadConfiguration(0), 0);
  EXPECT_FALSE(trace.Contains("hunter2-secret")) << trace.All();
}

// A second reading must replace the lists, not add to them: two proxies stay two and do not become
// four. Mode 1 is the reconfiguration.
TEST_F(CipiConfig, AReconfigurationLeavesEveryListAsInTheFile) {
  keys.Set("sip_proxy_server1", "192.0.2.1");
  keys.Set("sip_proxy_server2", "192.0.2.2");
  keys.Set("sip_registration_server1", "192.0.2.20");
  keys.Set("sip_registration_server2", "192.0.2.21");
  ASSERT_EQ(CipiReadConfiguration(0), 0);
  ASSERT_EQ(CipiReadConfiguration(1), 0);
  EXPECT_EQ(CipiChannelMgrGetProxyServerCount(), 2);
  EXPECT_EQ(CipiRegClientGetNumberOfServers(), 2);
  /* the index in use stays while it is valid */
  EXPECT_EQ(CipiChannelMgrSwitchToNextProxyServerForCalls(0), 1);
  ASSERT_EQ(CipiReadConfiguration(1), 0);
  char host[256];
  // Index 1 was reached by the failover above and survives the reading because the list still has
  // two entries. The port pointer is null since only the index and host matter here.
  EXPECT_EQ(CipiChannelMgrGetCurrentProxyServerForCalls(host, nullptr), 1);
  /* ... and falls back to 0 when the list shrinks below it */
  keys.Erase("sip_proxy_server2");
  // One proxy is left, so index 1 no longer names an entry and the current one returns to 0.
  ASSERT_EQ(CipiReadConfiguration(1), 0);
  EXPECT_EQ(CipiChannelMgrGetProxyServerCount(), 1);
  EXPECT_EQ(CipiChannelMgrGetCurrentProxyServerForCalls(host, nullptr), 0);
  EXPECT_STREQ(host, "192.0.2.1");
  /* gateways likewise, when no registrar is configured */
  keys.Erase("sip_registration_server1");
  keys.Erase("sip_registration_server2");
  keys.Set("sip_default_gateway", "192.0.2.40");
  keys.Set("sip_gateway2", "192.0.2.41");
  ASSERT_EQ(CipiReadConfiguration(1), 0);
  // Read twice on purpose: if gateways were appended, the count would be 4 by now.
  ASSERT_EQ(CipiReadConfiguration(1), 0);
  EXPECT_EQ(CipiChannelGetNumberOfGateways(), 2);
  EXPECT_EQ(CipiRegClientGetNumberOfServers(), 0);
}

// The second reading succeeds but ignores the new 99, so a changed session limit raises no error
// and the count stays at 12.
TEST_F(CipiConfig, MaxSessionsIsTakenOnlyAtTheFirstReading) {
  keys.Set("sip_max_sessions", "12");
  ASSERT_EQ(CipiReadConfiguration(0), 0);
  keys.Set("sip_max_sessions", "99");
  ASSERT_EQ(CipiReadConfiguration(1), 0);
  EXPECT_EQ(CipiChannelMgrGetNumOfChannels(), 12);
}

struct Rewrite {
  const char* in;
  const char* out;
};

// The scope moves behind the bracket and stays ahead of the port. A scope that is not a number,
// such as eth0, becomes 0, and a port of 0 is dropped. Text without brackets or without a scope is
// left as it is, so "fe80::1%2" does not change.
TEST(ConvertToStackSyntax, MovesTheScopeBehindTheBracket) {
  const Rewrite cases[] = {
      {"[fe80::1%2]:5060", "[fe80::1]%2:5060"},
      {"[fe80::1%2]", "[fe80::1]%2"},
      {"[fe80::1%eth0]:5060", "[fe80::1]%0:5060"},
      {"[fe80::1%2]:0", "[fe80::1]%2"},
      {"[2001:db8::1]:5060", "[2001:db8::1]:5060"},
      {"192.0.2.1:5060", "192.0.2.1:5060"},
      {"fe80::1%2", "fe80::1%2"},
  };
  for (const Rewrite& r : cases) {
    char buf[256];
    // The conversion rewrites its argument in place, so each literal is first copied into a
    // writable buffer.
    snprintf(buf, sizeof buf, "%s", r.in);
    ConvertToStackSyntax(buf);
    EXPECT_STREQ(buf, r.out) << r.in;
  }
}

}  // namespace
