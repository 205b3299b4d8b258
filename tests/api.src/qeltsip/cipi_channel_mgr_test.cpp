/* Channel manager settings, the local-address rule and proxy failover. */
#include <gtest/gtest.h>

#include "cipi_api_internal.h"
#include "cipi_channel_mgr.h"
#include "cipi_trace.h"
#include "qeltsip_harness.h"

namespace {

class ChannelMgr : public ::testing::Test {
 protected:
  void SetUp() override {
    CipiResetLibraryState();
    CipiSetTraceFunc(qt::TraceCapture::Callback);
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

TEST_F(ChannelMgr, SessionTimerClamps) {
  struct {
    int in, expires, minse;
  } rows[] = {{45, 90, 90}, {0, 0, 90}, {-5, -5, -5}, {-1, -1, -1}, {1800, 1800, 1800}};
  for (auto& r : rows) {
    EXPECT_EQ(CipiChannelMgrSetSessionTimerSessionExpires(r.in), r.expires) << r.in;
    EXPECT_EQ(CipiChannelMgrSetSessionTimerMinSE(r.in), r.minse) << r.in;
  }
}

TEST_F(ChannelMgr, TrueFalseSettersAreExactExceptRfc6913) {
  EXPECT_EQ(CipiChannelMgrSetSipOverTcpEnabled("TRUE"), 1);
  EXPECT_FALSE(CipiChannelMgrGetSipOverTcpEnabled());
  EXPECT_EQ(CipiChannelMgrSetRFC6913Enabled("TRUE"), 0);
  EXPECT_TRUE(CipiChannelMgrGetRFC6913Enabled());
  EXPECT_EQ(CipiChannelMgrSetSrtpAccepted(2), 1);
  EXPECT_EQ(CipiChannelMgrGetSrtpAccepted(), 1);
}

TEST_F(ChannelMgr, ALocalPortEqualToTheTlsPortIsPutBack) {
  CipiChannelMgrSetTLSPort(5061);
  EXPECT_EQ(CipiChannelMgrSetLocalAddress("sip:192.0.2.5:5061"), 0);
  EXPECT_EQ(CipiChannelMgrGetLocalPort(), 5060);
  EXPECT_STREQ(CipiChannelMgrGetLocalAddress(), "192.0.2.5");
  EXPECT_TRUE(trace.Contains("CipiChannelMgrSetLocalAddress: Resetting CipiChannelMgrLocalPort to 5060"));
  EXPECT_EQ(CipiChannelMgrSetLocalAddress(""), 1);
  EXPECT_STREQ(CipiChannelMgrGetLocalAddress(), "192.0.2.5");
}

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
  for (int i = 2; i < 10; ++i) EXPECT_EQ(CipiChannelMgrSetProxyServer("p.example.net"), i);
  EXPECT_EQ(CipiChannelMgrSetProxyServer("p11.example.net"), -2);
  EXPECT_EQ(CipiChannelMgrSetProxyServer(""), -1);
  EXPECT_EQ(CipiChannelMgrGetProxyServer(10, host, &port), -1);
}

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
