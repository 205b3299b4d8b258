/* A call placed through the library's exported functions, through a
 * record-routing kamailio (the library's proxy), to baresip answering
 * automatically with G.711 from a file source: the offer goes out, the
 * answer comes back as MediaSelected, the call is Active, the host drops
 * it (BYE through the proxy) and releases it. */
#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cipi_api_internal.h"
#include "cipi_channel_mgr.h"
#include "kamailio_peer.h"
#include "qeltsip_harness.h"

namespace {

using namespace std::chrono;

/* One second of a 440 Hz tone, 8 kHz 16-bit mono WAV. */
void WriteTone(const std::string& path) {
  std::ofstream f(path, std::ios::binary);
  // One second at 8000 samples per second, two bytes each: 16000 bytes of sound data.
  const uint32_t n = 8000;
  // Writes the value's bytes as they lie in memory, which matches the little-endian WAV format
  // only on a little-endian host.
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  f.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 36 + 16000 = 16036 for a file of 16044 bytes.
  u32(36 + n * 2);
  f.write("WAVEfmt ", 8);
  // Length of the format block; the six values after it are PCM, one channel, sample rate, bytes
  // per second (8000 * 2), bytes per frame and bits per sample.
  u32(16);
  u16(1);
  u16(1);
  u32(8000);
  u32(16000);
  u16(2);
  u16(16);
  f.write("data", 4);
  u32(n * 2);
  // The cast to int16_t comes first because converting a negative double straight to an unsigned
  // type is undefined. The peak of 8000 stays well below 32767.
  for (uint32_t i = 0; i < n; ++i) u16(static_cast<uint16_t>(static_cast<int16_t>(8000 * sin(2 * M_PI * 440 * i / 8000.0))));
}

class Baresip {
 public:
  bool Start(uint16_t port) {
    std::string exe = qt::FindProgram("baresip");
    if (exe.empty()) return false;
    // baresip reads its settings from a directory, so the file must be called "accounts", and the
    // next line cuts the returned path back to its directory for the other files.
    std::string dir = qt::WriteScenario("accounts", "<sip:bare@127.0.0.1>;regint=0;answermode=auto;audio_codecs=PCMU\n");
    dir = dir.substr(0, dir.rfind('/'));
    WriteTone(dir + "/tone.wav");
    // The stream is a temporary that closes at the end of the statement, so the configuration is
    // complete on disk before baresip starts.
    std::ofstream(dir + "/config") << "module_path /usr/lib/baresip/modules\nmodule g711.so\n"
                                      "module aufile.so\nmodule account.so\n"
                                      "sip_listen 127.0.0.1:" << port << "\n"
                                      "audio_source aufile," << dir << "/tone.wav\n"
                                      "audio_player aufile," << dir << "/heard.wav\n"
                                      "audio_alert aufile," << dir << "/alert.wav\n";
    if (!m_proc.Start({exe, "-f", dir, "-n", "127.0.0.1"}, dir + "/baresip.log")) return false;
    // Waits for the UDP port, as an INVITE sent before baresip listens would find nobody there.
    return qt::WaitPortBound(port, false, seconds(10));
  }

 private:
  qt::Process m_proc;
};

class BaresipCall : public ::testing::Test {
 protected:
  void SetUp() override {
    PYRN_REQUIRE_TOOL("baresip");
    PYRN_REQUIRE_PEER(qt::HaveKamailio(), "kamailio", "kamailio");
    CipiResetLibraryState();
    CipiChannelMgrSetEphemeralPorts(true);
    keys.Set("sip_max_sessions", "2");
    keys.Set("sip_Contact", "127.0.0.1");
    keys.Set("sip_From", "fax@127.0.0.1");
    CIPI_SetTrace(4);
  }
  // googletest also runs this when a failed ASSERT leaves the test early, so the library is closed
  // and the process-wide settings are put back for the next test.
  void TearDown() override {
    CIPI_CloseLibrary(0);
    CipiChannelMgrSetEphemeralPorts(false);
    CipiResetLibraryState();
    CIPI_SetTrace(1);
  }
  // Takes events off the queue and records each one, the wanted one included. A later call goes on
  // from there and cannot find an event already passed, so callers must wait in the order the
  // events come.
  bool Until(int32_t code, milliseconds limit = milliseconds(10000)) {
    auto end = steady_clock::now() + limit;
    std::unique_ptr<CIPI_evt> e(new CIPI_evt);
    while (steady_clock::now() < end) {
      if (CIPI_GetEvent(100, e.get()) != 0) continue;
      codes.push_back(e->event);
      // Copied out because the same record is filled again by the next event.
      if (e->event == Event_CIPI_MediaSelected) answer.reset(new CIPI_media_offer(e->u.offer));
      if (e->event == Event_CIPI_Idle) {
        idle_subcause = e->u.cause.subcause;
        idle_location = e->u.cause.location;
      }
      if (e->event == code) return true;
    }
    return false;
  }
  qt::KeyTable keys;
  qt::TraceCapture trace;
  std::vector<int32_t> codes;
  std::unique_ptr<CIPI_media_offer> answer;
  long idle_subcause = 0, idle_location = 0;
};

TEST_F(BaresipCall, PlacedThroughKamailioAnsweredAndDropped) {
  uint16_t kp = qt::FreePort(), bp = qt::FreePort();
  qt::Kamailio proxy;
  ASSERT_TRUE(proxy.Start(kp, 0));
  Baresip bare;
  ASSERT_TRUE(bare.Start(bp));
  // Set before the library is opened. The destination below still names baresip's own port, while
  // the INVITE goes to kamailio first.
  keys.Set("sip_proxy_server1", "127.0.0.1:" + std::to_string(kp));
  char version[50], build[50];
  ASSERT_EQ(CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build), 0)
      << trace.All();
  std::unique_ptr<CIPI_cmd> cmd(new CIPI_cmd{});
  cmd->command = Command_CIPI_MakeCall;
  snprintf(cmd->u.call.destination, sizeof cmd->u.call.destination, "bare@127.0.0.1:%u", bp);
  cmd->u.call.ip_family = 2;
  CIPI_media_offer& o = cmd->u.call.offer;
  o.count = 2;
  // The two entries share address and port and differ only in the codec: PCMU has the static
  // payload type 0, PCMA 8.
  for (int i = 0; i < 2; ++i) {
    CIPI_single_offer& e = o.offers[i];
    e.continuation = static_cast<uintptr_t>(i);
    strcpy(e.media_class, "audio");
    e.transport = CIPI_TRANSPORT_RTP;
    strcpy(e.connection_address, "127.0.0.1");
    e.port = 42000;
    e.ip_family = 2;
    e.format_count = 1;
    strcpy(e.formats[0].name, i == 0 ? "pcmu" : "pcma");
    e.formats[0].payload_type = i == 0 ? 0 : 8;
    e.telephone_event_clock_rate = -1;
  }
  ASSERT_EQ(CIPI_SendCommand(cmd.get()), 0) << trace.All();
  // Kept from the MakeCall record, since the drop and the release must name the same channel.
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_Active)) << trace.All();
  ASSERT_TRUE(answer) << "the answer came back";
  ASSERT_GE(answer->count, 1);
  // Both codecs were offered, but baresip's account allows PCMU alone. The comparison is
  // case-sensitive: the answer is in capitals although the offer was written in small letters.
  EXPECT_STREQ(answer->offers[0].formats[0].name, "PCMU");
  EXPECT_NE(answer->offers[0].port, 0);
  std::unique_ptr<CIPI_cmd> drop(new CIPI_cmd{});
  drop->command = Command_CIPI_DropCall;
  drop->channel = ch;
  drop->u.drop.cause = 16;
  ASSERT_EQ(CIPI_SendCommand(drop.get()), 0);
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  EXPECT_EQ(idle_subcause, 200);
  // A call ended by the host's own drop; the SIPp tests expect location 5 where the far end sends
  // the BYE.
  EXPECT_EQ(idle_location, 1);
  std::unique_ptr<CIPI_cmd> rel(new CIPI_cmd{});
  rel->command = Command_CIPI_Release;
  rel->channel = ch;
  ASSERT_EQ(CIPI_SendCommand(rel.get()), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  EXPECT_EQ(codes.front(), Event_CIPI_OutboundInitiated);
}

}  // namespace
