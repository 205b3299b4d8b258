/* Channel manager settings, the local-address rule and proxy failover. */
#include <gtest/gtest.h>

#include "cipi_api_internal.h"
#include "cipi_channel_mgr.h"
#include "cipi_trace.h"
#include "qeltsip_harness.h"

namespace {

// Each test gets freshly reset library state and an initialised channel manager. The trace member
// outlives SetUp and TearDown, so the callback is installed and removed while the capture object
// exists.
class ChannelMgr : public ::testing::Test {
 protected:
  void SetUp() override {
    CipiResetLibraryState();
    CipiSetTraceFunc(qt::TraceCapture::Callback);
    // Level and callback are set before CipiChannelMgrInit, so lines traced during the init are
    // captured too.
    CipiSetTraceLevel(CIPI_TRACE_ALL);
    CipiChannelMgrInit();
  }
  void TearDown() override {
    CipiChannelMgrEnd();
    CipiSetTraceFunc(nullptr);
    CipiResetLibraryState();
  }
  qt::TraceCapture trace;
};

// The return value shows what the setter settled on. 45 is raised to 90 by both setters, but 0
// stays 0 for the expiry and becomes 90 for Min-SE. Negative values pass through unclamped.
TEST_F(ChannelMgr, SessionTimerClamps) {
  struct {
    int in, expires, minse;
  } rows[] = {{45, 90, 90}, {0, 0, 90}, {-5, -5, -5}, {-1, -1, -1}, {1800, 1800, 1800}};
  for (auto& r : rows) {
    EXPECT_EQ(CipiChannelMgrSetSessionTimerSessionExpires(r.in), r.expires) << r.in;
    EXPECT_EQ(CipiChannelMgrSetSessionTimerMinSE(r.in), r.minse) << r.in;
  }
}

// "TRUE" in capitals is refused with 1 by the TCP setter, which leaves the flag off, while the RFC
// 6913 setter takes it and returns 0. An SRTP value of 2 is not kept: the getter reads 1.
TEST_F(ChannelMgr, TrueFalseSettersAreExactExceptRfc6913) {
  EXPECT_EQ(CipiChannelMgrSetSipOverTcpEnabled("TRUE"), 1);
  EXPECT_FALSE(CipiChannelMgrGetSipOverTcpEnabled());
  EXPECT_EQ(CipiChannelMgrSetRFC6913Enabled("TRUE"), 0);
  EXPECT_TRUE(CipiChannelMgrGetRFC6913Enabled());
  EXPECT_EQ(CipiChannelMgrSetSrtpAccepted(2), 1);
  EXPECT_EQ(CipiChannelMgrGetSrtpAccepted(), 1);
}

TEST_F(ChannelMgr, ALocalPortEqualToTheTlsPortIsPutBack) {
  // The TLS port is set first because the clash is looked for while the local address is being
  // set. The host part is still accepted, without its "sip:" prefix, and the call returns 0.
  CipiChannelMgrSetTLSPort(5061);
  EXPECT_EQ(CipiChannelMgrSetLocalAddress("sip:192.0.2.5:5061"), 0);
  EXPECT_EQ(CipiChannelMgrGetLocalPort(), 5060);
  EXPECT_STREQ(CipiChannelMgrGetLocalAddress(), "192.0.2.5");
  EXPECT_TRUE(trace.Contains("CipiChannelMgrSetLocalAddress: Resetting CipiChannelMgrLocalPort to 5060"));
  // An empty address is refused with 1 and leaves the earlier one in place.
  EXPECT_EQ(CipiChannelMgrSetLocalAddress(""), 1);
  EXPECT_STREQ(CipiChannelMgrGetLocalAddress(), "192.0.2.5");
}

// The setter returns the index of the new entry. A name without a port gets its port when it is
// added, 5061 under tls and 5060 under udp, so the first entry keeps 5061 after the switch to udp.
TEST_F(ChannelMgr, ProxyPortsFollowTheTransportAndTheEleventhIsRefused) {
  CipiChannelMgrSetSipTransportProtocol("tls");
  EXPECT_EQ(CipiChannelMgrSetProxyServer("p1.example.net"), 0);
  CipiChannelMgrSetSipTransportProtocol("udp");
  EXPECT_EQ(CipiChannelMgrSetProxyServer("p2.example.net"), 1);
  uint16_t port = 0;
  char host[256];
  CipiChannelMgrGetProxyServer(0, host, &port);
  EXPECT_EQ(port, 5061);
  CipiChannelMgrGetProxyServer(1, host, &port);
  EXPECT_EQ(port, 5060);
  // Two entries exist already, so this fills indexes 2 to 9, ten in all. The repeated name takes a
  // new slot each time; duplicates are not merged.
  for (int i = 2; i < 10; ++i) EXPECT_EQ(CipiChannelMgrSetProxyServer("p.example.net"), i);
  EXPECT_EQ(CipiChannelMgrSetProxyServer("p11.example.net"), -2);
  // The list is full here, yet the result is -1 and not -2: an empty name is rejected before room
  // is considered.
  EXPECT_EQ(CipiChannelMgrSetProxyServer(""), -1);
  EXPECT_EQ(CipiChannelMgrGetProxyServer(10, host, &port), -1);
}

// The argument is the proxy the failing call was using, and the result is the one to use next. The
// first call moves from 0 to 1. The second also reports 0, but the current index is already 1, so
// it gets 1 without a further step and no proxy is skipped.
TEST_F(ChannelMgr, FailoverRotatesOnceForCallsOnTheSameProxy) {
  CipiChannelMgrSetProxyServer("192.0.2.1");
  CipiChannelMgrSetProxyServer("192.0.2.2");
  CipiChannelMgrSetProxyServer("192.0.2.3");
  EXPECT_EQ(CipiChannelMgrSwitchToNextProxyServerForCalls(0), 1);
  EXPECT_EQ(CipiChannelMgrSwitchToNextProxyServerForCalls(0), 1);
  EXPECT_TRUE(trace.Contains("Calling Proxy Server Changed by OTHER channel to 1) 192.0.2.2:5060"));
  EXPECT_EQ(CipiChannelMgrSwitchToNextProxyServerForCalls(1), 2);
  EXPECT_EQ(CipiChannelMgrSwitchToNextProxyServerForCalls(2), 0) << "wraps";
}

TEST_F(ChannelMgr, OneProxyHasNoFailover) {
  CipiChannelMgrSetProxyServer("192.0.2.1");
  EXPECT_EQ(CipiChannelMgrSwitchToNextProxyServerForCalls(0), -1);
}

}  // namespace

#include "cipi_channel.h"
#include "stack/qs_stack.h"

namespace {

class StackConfig : public ChannelMgr {
 protected:
  // The return code is compared with expect, but the FIPS flag must stay false even when a failure
  // is expected. EXPECT is used because ASSERT cannot appear in a function that returns a value.
  qs::StackConfig Build(int expect = 0) {
    qs::StackConfig cfg;
    bool fips = false;
    EXPECT_EQ(CipiChannelMgrBuildStackConfig(&cfg, &fips), expect);
    EXPECT_FALSE(fips);
    return cfg;
  }
};

TEST_F(StackConfig, SessionTimerAndSupportedList) {
  struct {
    int expires;
    const char* supported;
    int stack_expires;
    // An expiry of 0 removes "timer" from the supported list and turns the manual timer off. A
    // negative one keeps both, but the stack is given 0.
    bool manual;
  } rows[] = {{0, "100rel", 0, false}, {1800, "timer,100rel", 1800, true}, {-5, "timer,100rel", 0, true}};
  for (auto& r : rows) {
    CipiChannelMgrSetSessionTimerSessionExpires(r.expires);
    qs::StackConfig cfg = Build();
    EXPECT_EQ(cfg.supportedExtensionList, r.supported) << r.expires;
    EXPECT_EQ(cfg.sessionExpires, r.stack_expires) << r.expires;
    EXPECT_EQ(cfg.manualSessionTimer, r.manual) << r.expires;
  }
}

TEST_F(StackConfig, LimitsAndFixedFields) {
  CipiChannelMgrSetNumOfChannels(256);
  qs::StackConfig cfg = Build();
  EXPECT_EQ(cfg.maxCallLegs, 256);
  EXPECT_EQ(cfg.maxTransactions, 2 * 256 + 6400);
  EXPECT_EQ(cfg.sendReceiveBufferSize, 8192);
  EXPECT_EQ(cfg.regAlertTimeout, 5000);
  EXPECT_TRUE(cfg.manualAckOn2xx);
  EXPECT_EQ(cfg.provisionalTimer, 210000);
  EXPECT_EQ(cfg.logFilterMask, 0) << "trace level 256 turns the stack's own log off";
}

// The addresses are stored once and only the preference changes, so each build picks again from
// the same settings. A "preferred" mode puts the other family in extraUdp; an "only" mode leaves
// that list empty.
TEST_F(StackConfig, AddressesByFamilyPreference) {
  CipiChannelMgrSetLocalAddress("192.0.2.5:5062");
  CipiChannelMgrSetLocalAddressV6("[2001:db8::5]:5064");
  struct {
    const char* pref;
    const char* main;
    uint16_t port;
    const char* extra;
  } rows[] = {{"ipv4_only", "192.0.2.5", 5062, nullptr},
              {"ipv6_only", "[2001:db8::5]", 5064, nullptr},
              {"ipv4_preferred", "192.0.2.5", 5062, "[2001:db8::5]"},
              {"ipv6_preferred", "[2001:db8::5]", 5064, "192.0.2.5"}};
  for (auto& r : rows) {
    CipiChannelMgrSetIPFamilyPreference(r.pref);
    qs::StackConfig cfg = Build();
    EXPECT_EQ(cfg.localUdp.ip, r.main) << r.pref;
    EXPECT_EQ(cfg.localTcp.ip, r.main) << r.pref;
    EXPECT_EQ(cfg.localUdp.port, r.port) << r.pref;
    if (r.extra == nullptr) {
      EXPECT_TRUE(cfg.extraUdp.empty()) << r.pref;
    } else {
      ASSERT_EQ(cfg.extraUdp.size(), 1u) << r.pref;
      EXPECT_EQ(cfg.extraUdp[0].ip, r.extra) << r.pref;
    }
  }
}

// The port warning is only traced: Build still expects 0 with both families bound.
TEST_F(StackConfig, EmptyAddressesBindTheUnspecifiedOnes) {
  CipiChannelMgrSetIPFamilyPreference("ipv4_preferred");
  qs::StackConfig cfg = Build();
  EXPECT_EQ(cfg.localUdp.ip, "0.0.0.0");
  ASSERT_EQ(cfg.extraUdp.size(), 1u);
  EXPECT_EQ(cfg.extraUdp[0].ip, "[0:0:0:0:0:0:0:0]");
  EXPECT_TRUE(trace.Contains("CipiChannelMgrStart: SIP Local IPv4 and IPv6 ports MUST be different on Linux"));
}

// The build itself clears the TLS setting and still returns 0, so the caller sees the change only
// through the getter and the trace.
TEST_F(StackConfig, TlsWithoutTcpIsSwitchedOffWithOneError) {
  CipiChannelMgrSetSipTlsEnabled("true");
  Build();
  EXPECT_FALSE(CipiChannelMgrGetSipTlsEnabled());
  EXPECT_EQ(trace.Count("TLS being DISABLED, TCP transport was not Enabled"), 1u);
}

TEST_F(StackConfig, FipsWithoutTlsOrSecureRtpIsNotSwitchedOn) {
  CipiChannelMgrSetFipsEnabled("true");
  Build(0);
  // This has to be checked before SRTP is enabled, because the capture is not cleared between the
  // two builds.
  EXPECT_FALSE(trace.Contains("FIPS"));
  CipiChannelMgrSetSrtpEnabled("true");
  Build(1); /* no FIPS provider loads here */
  EXPECT_TRUE(trace.Contains("CipiChannelMgrStart - FIPS enable failure"));
}

// The filter is matched as a whole value, not bit by bit: 3 combines the filters 1 and 2, which
// are both accepted alone, and is still dropped.
TEST_F(ChannelMgr, StackLogFiltersMapOntoTraceLevels) {
  struct {
    int filter;
    uint32_t level; /* 0: dropped */
  } rows[] = {{1, 4}, {2, 3}, {4, 2}, {8, 1}, {16, 1}, {32, 4}, {64, 4}, {128, 4}, {3, 0}, {256, 0}};
  for (auto& r : rows) {
    trace.Clear();
    CipiChannelMgrOnPrintLog(nullptr, r.filter, "stack line");
    auto lines = trace.lines();
    if (r.level == 0) {
      EXPECT_TRUE(lines.empty()) << r.filter;
    } else {
      ASSERT_EQ(lines.size(), 1u) << r.filter;
      EXPECT_EQ(lines[0].first, r.level) << r.filter;
      EXPECT_NE(lines[0].second.find("Stack: "), std::string::npos);
      EXPECT_NE(lines[0].second.find("stack line"), std::string::npos);
    }
  }
}

}  // namespace
