/* The channel pool against calls SIPp places, with two sessions: an INVITE
 * refused on arrival (400, 415, 416, 606) returns its record once, with an
 * Idle that names no handle and one Released, so that two calls ringing
 * afterwards hold two different records; a second Release of the host's,
 * and any command on a record back in the pool, change nothing. */
#include <gtest/gtest.h>

#include "peer_required.h"
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "callleg_scenarios.h"
#include "cipi_api_internal.h"
#include "cipi_channel_mgr.h"
#include "qeltsip_harness.h"

namespace {

using namespace std::chrono;

struct Got {
  int32_t event;
  void* channel;
  long subcause;
};

class ChannelPool : public ::testing::Test {
 protected:
  void SetUp() override {
    PYRN_REQUIRE_TOOL("sipp");
    CipiResetLibraryState();
    CipiChannelMgrSetEphemeralPorts(true);
    keys.Set("sip_max_sessions", "2");
    keys.Set("sip_Contact", "127.0.0.1");
    keys.Set("sip_From", "fax@127.0.0.1");
    CIPI_SetTrace(4);
    char version[50], build[50];
    ASSERT_EQ(CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build), 0)
        << trace.All();
    port = CipiChannelMgrGetLocalPort();
  }
  void TearDown() override {
    CIPI_CloseLibrary(0);
    CipiChannelMgrSetEphemeralPorts(false);
    CipiResetLibraryState();
    CIPI_SetTrace(1);
  }
  /* Collects events for the limit; stops early at the wanted count of code.
   * A host would release every call an Idle names: so does this one. */
  void Collect(int32_t code, int count, milliseconds limit, bool release_idle) {
    auto end = steady_clock::now() + limit;
    std::unique_ptr<CIPI_evt> e(new CIPI_evt);
    while (steady_clock::now() < end) {
      if (CIPI_GetEvent(50, e.get()) != 0) continue;
      got.push_back({e->event, e->channel, e->u.cause.subcause});
      if (release_idle && e->event == Event_CIPI_Idle && e->channel != nullptr)
        Command(Command_CIPI_Release, e->channel);
      if (e->event == code && Count(code) >= count) return;
    }
  }
  int Count(int32_t code) const {
    int n = 0;
    for (const Got& g : got) n += g.event == code;
    return n;
  }
  std::vector<void*> Channels(int32_t code) const {
    std::vector<void*> r;
    for (const Got& g : got)
      if (g.event == code) r.push_back(g.channel);
    return r;
  }
  int Command(int32_t code, void* ch, uint32_t subcause = 0) {
    std::unique_ptr<CIPI_cmd> c(new CIPI_cmd{});
    c->command = code;
    c->channel = ch;
    c->call_reference = &host_ref;
    c->u.drop.cause = 17;
    c->u.drop.subcause = subcause;
    return CIPI_SendCommand(c.get());
  }
  bool Sipp(qt::Process& p, const std::string& xml, int calls) {
    std::string sc = qt::WriteScenario("pool.xml", qt::Scenario(xml));
    uint16_t sp = qt::FreePort();
    return p.Start({qt::FindProgram("sipp"), "-sf", sc, "-i", "127.0.0.1", "-p", std::to_string(sp), "-m",
                    std::to_string(calls), "-timeout", "15s", "-nostdin", "-nd", "-t", "u1",
                    "127.0.0.1:" + std::to_string(port)},
                   sc + ".log");
  }

  qt::KeyTable keys;
  qt::TraceCapture trace;
  uint16_t port = 0;
  int host_ref = 0;
  std::vector<Got> got;
};

std::string InviteWith(const std::string& body_headers, const std::string& body, bool sips = false) {
  std::string invite = qt::UacInvite("", false);
  if (sips) invite.replace(invite.find("INVITE sip:"), 11, "INVITE sips:");
  invite.replace(invite.find("Content-Length: 0"), 17,
                 body_headers + "\n      Content-Length: [len]\n\n      " + body);
  return invite;
}

const char kSdp[] =
    "v=0\n      o=sipp 1 1 IN IP4 [local_ip]\n      s=-\n      c=IN IP4 [local_ip]\n      t=0 0\n      ";

struct Refusal {
  const char* name;
  int status;
  std::string invite;
};

class RefusedInvite : public ChannelPool, public ::testing::WithParamInterface<int> {};

const std::vector<Refusal>& Refusals() {
  static const std::vector<Refusal> rows = {
      /* an SDP body that holds nothing but its version */
      {"sdp_version_only", 400, InviteWith("Content-Type: application/sdp", "v=0")},
      /* a body the library cannot read at all */
      {"text_plain", 415, InviteWith("Content-Type: text/plain", "hello")},
      /* a SIPS Request-URI while no TLS is set up */
      {"sips_without_tls", 416,
       InviteWith("Content-Type: application/sdp", std::string(kSdp) + "m=audio 6000 RTP/AVP 0", true)},
      /* keys for secure RTP while secure RTP is off */
      {"crypto_without_srtp", 606,
       InviteWith("Content-Type: application/sdp",
                  std::string(kSdp) +
                      "m=audio 6000 RTP/SAVP 0\n      a=crypto:1 AES_CM_128_HMAC_SHA1_80 "
                      "inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR")},
  };
  return rows;
}

TEST_P(RefusedInvite, TheRecordReturnsOnceAndTwoLaterCallsHoldTwoRecords) {
  const Refusal& r = Refusals()[static_cast<size_t>(GetParam())];
  {
    qt::Process sipp;
    std::string xml = r.invite + qt::RecvResponse(100, true) + qt::RecvResponse(r.status) +
                      qt::UacRequest("ACK", 1, "", true, "z9hG4bK-inv-[pid]-[call_number]");
    ASSERT_TRUE(Sipp(sipp, xml, 1));
    EXPECT_EQ(sipp.Wait(seconds(15)), 0) << "SIPp got " << r.status;
  }
  Collect(Event_CIPI_Released, 1, seconds(8), true);
  /* a second Released (or a second return to the pool) would come now */
  Collect(Event_CIPI_Released, 2, milliseconds(500), true);
  EXPECT_EQ(Count(Event_CIPI_AlertingInbound), 0);
  ASSERT_EQ(Count(Event_CIPI_Idle), 1) << trace.All();
  EXPECT_EQ(Channels(Event_CIPI_Idle)[0], nullptr) << "the Idle names no record";
  EXPECT_EQ(Count(Event_CIPI_Released), 1);
  EXPECT_EQ(CipiChannelMgrFreeChannels(), 2);

  /* two calls ring at once: each holds a record of its own */
  got.clear();
  qt::Process sipp;
  std::string xml = qt::UacInvite("", true) + qt::RecvResponse(100, true) + qt::RecvResponse(180) +
                    qt::RecvResponse(486) + qt::UacRequest("ACK", 1, "", true, "z9hG4bK-inv-[pid]-[call_number]");
  ASSERT_TRUE(Sipp(sipp, xml, 2));
  Collect(Event_CIPI_MediaOffer, 2, seconds(8), false);
  std::vector<void*> offered = Channels(Event_CIPI_MediaOffer);
  ASSERT_EQ(offered.size(), 2u) << trace.All();
  EXPECT_NE(offered[0], offered[1]);
  for (void* ch : offered) EXPECT_EQ(Command(Command_CIPI_SendAlerting, ch), 0);
  for (void* ch : offered) EXPECT_EQ(Command(Command_CIPI_DropCall, ch, 486), 0);
  EXPECT_EQ(sipp.Wait(seconds(15)), 0) << "each call rang and was refused with 486";
  Collect(Event_CIPI_Idle, 2, seconds(8), false);
  EXPECT_EQ(Count(Event_CIPI_Idle), 2);
  for (void* ch : offered) EXPECT_EQ(Command(Command_CIPI_Release, ch), 0);
  Collect(Event_CIPI_Released, 2, seconds(8), false);
  EXPECT_EQ(Count(Event_CIPI_Released), 2);
  EXPECT_EQ(CipiChannelMgrFreeChannels(), 2);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedInvite, ::testing::Range(0, 4),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return std::string(Refusals()[static_cast<size_t>(i.param)].name);
                         });

/* The host lets go twice, then names the record after it went back to the
 * pool: the second Release is refused (4) and queues nothing, later
 * commands find no call (2), and the pool holds its two records, never
 * three. */
TEST_F(ChannelPool, ASecondReleaseAndALateCommandChangeNothing) {
  qt::Process sipp;
  std::string xml = qt::UacInvite("", true) + qt::RecvResponse(100, true) + qt::RecvResponse(486) +
                    qt::UacRequest("ACK", 1, "", true, "z9hG4bK-inv-[pid]-[call_number]");
  ASSERT_TRUE(Sipp(sipp, xml, 1));
  Collect(Event_CIPI_MediaOffer, 1, seconds(8), false);
  std::vector<void*> offered = Channels(Event_CIPI_MediaOffer);
  ASSERT_EQ(offered.size(), 1u) << trace.All();
  void* ch = offered[0];
  /* the host lets go while the call is still offered: the record waits
   * for the stack's end */
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  EXPECT_EQ(Command(Command_CIPI_Release, ch), Error_CIPI_BadFunctionForState) << "the host let go already";
  ASSERT_EQ(Command(Command_CIPI_DropCall, ch, 486), 0);
  EXPECT_EQ(sipp.Wait(seconds(15)), 0);
  Collect(Event_CIPI_Released, 1, seconds(8), false);
  ASSERT_EQ(Count(Event_CIPI_Released), 1) << trace.All();
  EXPECT_EQ(CipiChannelMgrFreeChannels(), 2);
  EXPECT_EQ(Command(Command_CIPI_Release, ch), Error_CIPI_BadCall) << "the record is back in the pool";
  EXPECT_EQ(Command(Command_CIPI_SendAlerting, ch), Error_CIPI_BadCall);
  Collect(Event_CIPI_Released, 2, milliseconds(300), false);
  EXPECT_EQ(Count(Event_CIPI_Released), 1);
  EXPECT_EQ(CipiChannelMgrFreeChannels(), 2);
}

}  // namespace
