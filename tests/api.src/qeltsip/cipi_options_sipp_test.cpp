/* The OPTIONS keep-alive against SIPp gateways on 127.0.0.1, ticks from
 * the test: two gateways, the first stopped and started again (the change
 * events report it down then up and the current gateway follows), and a
 * 503 with Retry-After beside a 404 (down; alive). */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "cipi_api_internal.h"
#include "cipi_channel.h"
#include "cipi_channel_mgr.h"
#include "cipi_options.h"
#include "cipi_reg_client.h"
#include "qeltsip_harness.h"

namespace {

using namespace std::chrono;

/* Answers every OPTIONS with the status (and Retry-After when given). */
std::string Answering(int status, const char* reason, int retry_after) {
  std::string extra = retry_after > 0 ? "      Retry-After: " + std::to_string(retry_after) + "\n" : "";
  return R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options gateway">
  <recv request="OPTIONS" />
  <send>
    <![CDATA[
      SIP/2.0 )" + std::to_string(status) + " " + reason + R"(
      [last_Via:]
      [last_From:]
      [last_To:];tag=[pid]gw[call_number]
      [last_Call-ID:]
      [last_CSeq:]
)" + extra + R"(      Content-Length: 0
    ]]>
  </send>
</scenario>
)";
}

class Gateways : public ::testing::Test {
 protected:
  void SetUp() override {
    sipp = qt::FindProgram("sipp");
    PYRN_REQUIRE_PEER(!sipp.empty(), "sipp", "sip-tester");
    qt::StartLibraryTest(keys, qt::kOptionsTicks);
    keys.Set("sip_options_up_interval", "60");
    keys.Set("sip_options_down_interval", "30");
  }
  void TearDown() override { qt::EndLibraryTest(qt::kOptionsTicks); }
  bool Gateway(qt::Process& p, uint16_t port, int status, const char* reason, int retry_after) {
    std::string sc = qt::WriteScenario("gw" + std::to_string(port) + ".xml", Answering(status, reason, retry_after));
    if (!p.Start({sipp, "-sf", sc, "-i", "127.0.0.1", "-p", std::to_string(port), "-nostdin", "-nd", "-t", "u1"},
                 sc + ".log"))
      return false;
    return qt::WaitPortBound(port, false, seconds(10));
  }
  int Open() {
    char version[50], build[50];
    return CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build);
  }
  /* Ticks, then a moment for the answers of the last one. */
  void Ticks(int n) {
    ASSERT_TRUE(CipiOptionsAdvanceTicks(n));
    std::this_thread::sleep_for(milliseconds(100));
  }
  std::vector<std::string> Changes() { return qt::GatewayStatusChanges(); }
  std::string sipp;
  qt::KeyTable keys;
  qt::TraceCapture trace;
};

TEST_F(Gateways, StatusFollowsAGatewayGoingDownAndUp) {
  uint16_t p1 = qt::FreePort(), p2 = qt::FreePort();
  qt::Process g1, g2;
  ASSERT_TRUE(Gateway(g1, p1, 200, "OK", 0));
  ASSERT_TRUE(Gateway(g2, p2, 200, "OK", 0));
  keys.Set("sip_default_gateway", "127.0.0.1:" + std::to_string(p1));
  keys.Set("sip_gateway2", "127.0.0.1:" + std::to_string(p2));
  ASSERT_EQ(Open(), 0) << trace.All();
  Ticks(60);
  EXPECT_TRUE(Changes().empty()); /* both answered: no change */
  EXPECT_EQ(CipiChannelGetCurrentGatewayIndex(), 0);
  g1.Stop();
  Ticks(60); /* the next OPTIONS finds no gateway */
  Ticks(60); /* and goes unanswered */
  EXPECT_EQ(Changes(), std::vector<std::string>{"0,0 1,200"});
  EXPECT_EQ(CipiChannelGetCurrentGatewayIndex(), 1);
  ASSERT_TRUE(Gateway(g1, p1, 200, "OK", 0));
  Ticks(30); /* polled again after the down interval */
  EXPECT_EQ(Changes(), std::vector<std::string>{"1,200 1,200"});
  EXPECT_EQ(CipiChannelGetCurrentGatewayIndex(), 0);
}

TEST_F(Gateways, A503IsDownAndA404IsAlive) {
  uint16_t p1 = qt::FreePort(), p2 = qt::FreePort();
  qt::Process g1, g2;
  ASSERT_TRUE(Gateway(g1, p1, 503, "Service Unavailable", 300));
  ASSERT_TRUE(Gateway(g2, p2, 404, "Not Found", 0));
  keys.Set("sip_default_gateway", "127.0.0.1:" + std::to_string(p1));
  keys.Set("sip_gateway2", "127.0.0.1:" + std::to_string(p2));
  ASSERT_EQ(Open(), 0);
  Ticks(60);
  std::vector<std::string> c = Changes();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].compare(0, 6, "0,503 "), 0) << c[0];
  int code = 0;
  EXPECT_EQ(CipiOptionsTargetStatus(1, &code), 1);
  EXPECT_EQ(code, 404);
  EXPECT_EQ(CipiChannelGetCurrentGatewayIndex(), 1);
}

}  // namespace
