/* What a hostile offer costs the library, through its exported functions
 * over UDP from a raw socket: an INVITE of 7 KB with 3,400 payload types
 * is refused with 400 after one pass over its text, and an OPTIONS sent
 * 50 ms behind it is answered within two seconds (the stack thread was
 * not held). */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "cipi_api_internal.h"
#include "cipi_channel_mgr.h"
#include "qeltsip_harness.h"
#include "qeltsip_raw_peer.h"

namespace {

using namespace std::chrono;

class SdpCost : public ::testing::Test {
 protected:
  void SetUp() override {
    CipiResetLibraryState();
    CipiChannelMgrSetEphemeralPorts(true);
    keys.Set("sip_max_sessions", "2");
    keys.Set("sip_Contact", "127.0.0.1");
    keys.Set("sip_From", "fax@127.0.0.1");
    char version[50], build[50];
    ASSERT_EQ(CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build), 0)
        << trace.All();
    port = CipiChannelMgrGetLocalPort();
  }
  void TearDown() override {
    CIPI_CloseLibrary(0);
    CipiChannelMgrSetEphemeralPorts(false);
    CipiResetLibraryState();
  }
  qt::KeyTable keys;
  qt::TraceCapture trace;
  uint16_t port = 0;
};

TEST_F(SdpCost, ThousandsOfPayloadTypesAreRefusedAndTheStackAnswersNextDoor) {
  qt::RawPeer peer(port);
  std::string sdp = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\nm=audio 4000 RTP/AVP";
  for (int i = 0; i < 3400; ++i) sdp += " 0";
  sdp += "\r\n";
  std::string invite = "INVITE sip:qs@127.0.0.1 SIP/2.0\r\n" + peer.Via("big") +
                       "Max-Forwards: 70\r\nFrom: <sip:peer@127.0.0.1>;tag=pbig\r\nTo: <sip:qs@127.0.0.1>\r\n"
                       "Call-ID: big\r\nCSeq: 1 INVITE\r\nContact: <sip:peer@127.0.0.1:" +
                       std::to_string(peer.port()) +
                       ">\r\nContent-Type: application/sdp\r\nContent-Length: " + std::to_string(sdp.size()) +
                       "\r\n\r\n" + sdp;
  ASSERT_LT(invite.size(), 8192u) << "one datagram the stack reads whole";
  peer.Send(invite);
  std::this_thread::sleep_for(milliseconds(50));
  peer.Request("OPTIONS", "ping");
  auto limit = steady_clock::now() + seconds(2);
  while (peer.Count(200)["ping"] == 0 && steady_clock::now() < limit) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(peer.Count(200)["ping"], 1) << "the OPTIONS was answered within two seconds";
  limit = steady_clock::now() + seconds(5);
  while (peer.Count(400)["big"] == 0 && steady_clock::now() < limit) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_GE(peer.Count(400)["big"], 1) << trace.All();
}

}  // namespace
