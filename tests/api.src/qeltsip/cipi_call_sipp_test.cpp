/* Calls through the library's exported functions against SIPp: outcomes of
 * placed calls by the host's event order (answer and far-end BYE, 486
 * without failover, 503 with failover through the proxy list, no answer
 * with 480 at location 3), an inbound call offered, rung, answered and
 * released, a text/plain INVITE refused with 415 and Accept, a SIPS
 * Request-URI refused with 416, the drop while INVITING, and MakeCall's
 * refusals: TLS without an engine (9, nothing sent), injected From or
 * destination (10). */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <netinet/in.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "callleg_scenarios.h"
#include "cipi_api_internal.h"
#include "cipi_channel.h"
#include "cipi_channel_mgr.h"
#include "cipi_reg_client.h"
#include "qeltsip_harness.h"
#include "qeltsip_wire.h"
#include "stack/qs_stack.h"

namespace {

using namespace std::chrono;

/* Runs fn on the library's stack thread and waits (bounded) for it. */
bool OnLibraryStack(const std::function<void()>& fn) {
  qs::Stack* s = CipiChannelMgrStack();
  if (s == nullptr) return false;
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto done = std::make_shared<bool>(false);
  s->engine().Post([state, done, fn] {
    fn();
    std::lock_guard<std::mutex> hold(state->first);
    *done = true;
    state->second.notify_all();
  });
  std::unique_lock<std::mutex> hold(state->first);
  return state->second.wait_for(hold, std::chrono::seconds(5), [&] { return *done; });
}

bool Md5Hex(const char* text, size_t len, char* out) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text, len, d, &n, EVP_md5(), nullptr) != 1 || n != 16) return false;
  for (unsigned i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
  return true;
}

struct Seen {
  int32_t event;
  void* ref;
  long cause, subcause, location;
  int proxy_count;
};

class Calls : public ::testing::Test {
 protected:
  void SetUp() override {
    PYRN_REQUIRE_TOOL("sipp");
    CipiResetLibraryState();
    CipiChannelMgrSetEphemeralPorts(true);
    keys.Set("sip_max_sessions", "4");
    keys.Set("sip_Contact", "127.0.0.1");
    keys.Set("sip_From", "fax@127.0.0.1");
    CIPI_SetTrace(4);
  }
  void TearDown() override {
    CIPI_CloseLibrary(0);
    CipiChannelMgrSetSessionFloor(90);
    CipiChannelMgrSetProvisionalTimer(0);
    CipiChannelMgrSetEphemeralPorts(false);
    CipiResetLibraryState();
    CIPI_SetTrace(1);
  }
  int Open() {
    char version[50], build[50];
    int rc = CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build);
    port = CipiChannelMgrGetLocalPort();
    return rc;
  }
  /* Events until the one wanted (kept in order), for at most the limit. */
  bool Until(int32_t code, milliseconds limit = milliseconds(10000)) {
    auto end = steady_clock::now() + limit;
    std::unique_ptr<CIPI_evt> e(new CIPI_evt);
    while (steady_clock::now() < end) {
      if (CIPI_GetEvent(100, e.get()) != 0) continue;
      Seen s{e->event, e->call_reference, e->u.cause.cause, e->u.cause.subcause, e->u.cause.location,
             e->u.cause.proxy_count};
      seen.push_back(s);
      if (e->event == Event_CIPI_ProceedingOutbound) {
        proceeding = std::move(e);
        e.reset(new CIPI_evt);
        if (code == Event_CIPI_ProceedingOutbound) return true;
        continue;
      }
      if (e->event == Event_CIPI_AlertingInbound) {
        /* kept as handed out: its header list points into this record */
        alerting = std::move(e);
        e.reset(new CIPI_evt);
        if (code == Event_CIPI_AlertingInbound) return true;
        continue;
      }
      if (e->event == Event_CIPI_MediaAcknowledged) {
        acknowledged = std::move(e);
        e.reset(new CIPI_evt);
        if (code == Event_CIPI_MediaAcknowledged) return true;
        continue;
      }
      if (e->event == Event_CIPI_OutboundInitiated) initiated_call_id = e->call_id;
      if (e->event == Event_CIPI_MediaOffer || e->event == Event_CIPI_MediaSelected ||
          e->event == Event_CIPI_DelayedMediaOffer)
        channel = e->channel;
      if (e->event == code) return true;
    }
    return false;
  }
  std::vector<int32_t> Codes() const {
    std::vector<int32_t> r;
    for (const Seen& s : seen) r.push_back(s.event);
    return r;
  }
  const Seen* Find(int32_t code) const {
    for (const Seen& s : seen)
      if (s.event == code) return &s;
    return nullptr;
  }
  static void Pcmu(CIPI_media_offer* o, uint16_t rtp_port) {
    memset(o, 0, sizeof *o);
    o->count = 1;
    CIPI_single_offer& e = o->offers[0];
    strcpy(e.media_class, "audio");
    e.transport = CIPI_TRANSPORT_RTP;
    strcpy(e.connection_address, "127.0.0.1");
    e.port = rtp_port;
    e.ip_family = 2;
    e.format_count = 1;
    strcpy(e.formats[0].name, "pcmu");
    e.formats[0].payload_type = 0;
    e.telephone_event_clock_rate = -1;
  }
  int MakeCall(const std::string& destination, int transport = 0) {
    cmd.reset(new CIPI_cmd{});
    cmd->command = Command_CIPI_MakeCall;
    cmd->call_reference = &host_ref;
    snprintf(cmd->u.call.destination, sizeof cmd->u.call.destination, "%s", destination.c_str());
    cmd->u.call.transport = transport;
    cmd->u.call.ip_family = 2;
    Pcmu(&cmd->u.call.offer, 40000);
    return CIPI_SendCommand(cmd.get());
  }
  int Command(int32_t code, void* ch) {
    std::unique_ptr<CIPI_cmd> c(new CIPI_cmd{});
    c->command = code;
    c->channel = ch;
    c->call_reference = &host_ref;
    return CIPI_SendCommand(c.get());
  }
  /* the host's media for an inbound call: the 200 goes out */
  int AnswerWithPcmu(void* ch) {
    std::unique_ptr<CIPI_cmd> c(new CIPI_cmd{});
    c->command = Command_CIPI_SetMediaStream;
    c->channel = ch;
    c->call_reference = &host_ref;
    Pcmu(&c->u.offer, 41000);
    return CIPI_SendCommand(c.get());
  }
  bool StartSipp(qt::Process& p, const std::string& xml, bool uac, uint16_t* sp,
                 const std::vector<std::string>& extra = {}, const char* transport = "u1") {
    std::string sc = qt::WriteScenario("call.xml", qt::Scenario(xml));
    *sp = qt::FreePort();
    std::vector<std::string> argv = {qt::FindProgram("sipp"), "-sf", sc, "-i", "127.0.0.1", "-p",
                                     std::to_string(*sp), "-m", "1", "-timeout", "10s",
                                     "-nostdin", "-nd", "-t", transport};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (uac) argv.push_back("127.0.0.1:" + std::to_string(port));
    if (!p.Start(argv, sc + ".log")) return false;
    return uac || qt::WaitPortBound(*sp, transport[0] == 't', seconds(10));
  }

  qt::KeyTable keys;
  qt::TraceCapture trace;
  uint16_t port = 0;
  int host_ref = 0;
  std::unique_ptr<CIPI_cmd> cmd;
  std::vector<Seen> seen;
  std::unique_ptr<CIPI_evt> alerting;
  std::unique_ptr<CIPI_evt> proceeding;
  std::unique_ptr<CIPI_evt> acknowledged;
  void* channel = nullptr;
  std::string initiated_call_id; /* of the last OutboundInitiated */
  /* SIPp answers the first INVITE with a 422 carrying min_se and reads the
   * repeated INVITE with the ereg actions in checks (their variables in
   * refs), then ends the call with a 486; the host answers the query for
   * the configured media that the 422 brings, and sees no Idle for it. */
  void Repeat422(const std::string& min_se, const std::string& checks, const std::string& refs,
                 const char* what) {
    qt::Process sipp;
    uint16_t sp = 0;
    std::string xml = qt::Recv("INVITE") + qt::Reply(422, "Session Interval Too Small", "Min-SE: " + min_se) +
                      qt::Recv("ACK") + "  <recv request=\"INVITE\">\n    <action>\n" + checks +
                      "    </action>\n  </recv>\n  <Reference variables=\"" + refs + "\" />\n" +
                      qt::Reply(486, "Busy Here") + qt::Recv("ACK");
    ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
    keys.Set("sip_session_timer_session_expires", "90");
    ASSERT_EQ(Open(), 0) << trace.All();
    ASSERT_EQ(MakeCall("sipp@127.0.0.1:" + std::to_string(sp)), 0) << trace.All();
    void* ch = cmd->channel;
    ASSERT_TRUE(Until(Event_CIPI_QueryConfiguredMedia)) << trace.All();
    EXPECT_EQ(Find(Event_CIPI_Idle), nullptr) << "no Idle for the 422";
    std::unique_ptr<CIPI_cmd> q(new CIPI_cmd{});
    q->command = Command_CIPI_QueryConfiguredMedia;
    q->channel = ch;
    Pcmu(&q->u.query.offer, 40000);
    ASSERT_EQ(CIPI_SendCommand(q.get()), 0) << trace.All();
    ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
    EXPECT_EQ(Find(Event_CIPI_Idle)->subcause, 486);
    EXPECT_EQ(sipp.Wait(seconds(10)), 0) << what;
    ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
    ASSERT_TRUE(Until(Event_CIPI_Released));
  }
};

std::string AnsweredWithBye() {
  return qt::SaveInvite() + qt::Reply(180, "Ringing") + qt::Reply(200, "OK", "", true, true) +
         qt::Recv("ACK") + qt::Pause(50) + qt::UasBye();
}

TEST_F(Calls, AnsweredCallEndsWithTheFarEndsBye) {
  ASSERT_EQ(Open(), 0) << trace.All();
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, AnsweredWithBye(), false, &sp));
  ASSERT_EQ(MakeCall("sipp@127.0.0.1:" + std::to_string(sp)), 0) << trace.All();
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  EXPECT_EQ(Codes(), (std::vector<int32_t>{Event_CIPI_OutboundInitiated, Event_CIPI_AlertingOutbound,
                                           Event_CIPI_MediaAcknowledged, Event_CIPI_MediaSelected,
                                           Event_CIPI_Active, Event_CIPI_Idle}));
  const Seen* idle = Find(Event_CIPI_Idle);
  EXPECT_EQ(idle->subcause, 200);
  EXPECT_EQ(idle->location, 5);
  EXPECT_EQ(idle->ref, &host_ref);
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "SIPp got the 200 for its BYE";
  /* Released is queued just before the record goes back to the pool */
  for (int i = 0; i < 100 && CipiChannelMgrFreeChannels() != 4; ++i) usleep(10000);
  EXPECT_EQ(CipiChannelMgrFreeChannels(), 4) << "the channel is back in the pool";
}

struct Outcome {
  const char* name;
  std::string scenario;
  long subcause, location;
  int proxy_count; /* two proxies configured: 2 when the call fails over */
};

class LibraryCallOutcomes : public Calls, public ::testing::WithParamInterface<Outcome> {};

/* SIPp is the first proxy of the list; the second is never reached. */
TEST_P(LibraryCallOutcomes, IdleCarriesTheCauseAndTheFailover) {
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, GetParam().scenario, false, &sp));
  keys.Set("sip_proxy_server1", "127.0.0.1:" + std::to_string(sp));
  keys.Set("sip_proxy_server2", "127.0.0.1:9");
  keys.Set("sip_T1_timeout", "10");
  keys.Set("sip_max_invite_retransmissions", "2");
  ASSERT_EQ(Open(), 0) << trace.All();
  ASSERT_EQ(MakeCall("fax"), 0) << trace.All();
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  const Seen* idle = Find(Event_CIPI_Idle);
  EXPECT_EQ(idle->subcause, GetParam().subcause);
  EXPECT_EQ(idle->location, GetParam().location);
  EXPECT_EQ(idle->proxy_count, GetParam().proxy_count);
  char host[256];
  uint16_t p = 0;
  EXPECT_EQ(CipiChannelMgrGetCurrentProxyServerForCalls(host, &p), GetParam().proxy_count ? 1 : 0);
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  if (GetParam().subcause != 480) {
    EXPECT_EQ(sipp.Wait(seconds(10)), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Uas, LibraryCallOutcomes,
    ::testing::Values(
        Outcome{"Busy486NoFailover", qt::Recv("INVITE") + qt::Reply(486, "Busy Here") + qt::Recv("ACK"),
                486, 5, 0},
        Outcome{"Unavailable503FailsOver",
                qt::Recv("INVITE") + qt::Reply(503, "Service Unavailable") + qt::Recv("ACK"), 503, 5, 2},
        Outcome{"NoAnswerIs480AtLocation3", qt::Recv("INVITE") + qt::Pause(3000), 480, 3, 2}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Calls, InboundCallIsOfferedRungAnsweredAndReleased) {
  ASSERT_EQ(Open(), 0) << trace.All();
  std::string xml = qt::UacInvite("", true) + qt::RecvResponse(180) +
                    "  <recv response=\"200\">\n    <action><ereg regexp=\"m=audio 41000\" "
                    "search_in=\"body\" check_it=\"true\" assign_to=\"m\" /></action>\n  </recv>\n"
                    "  <Reference variables=\"m\" />\n" +
                    qt::UacRequest("ACK", 1) + qt::Pause(50) + qt::UacRequest("BYE", 2) +
                    qt::RecvResponse(200);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, true, &sp));
  ASSERT_TRUE(Until(Event_CIPI_MediaOffer)) << trace.All();
  ASSERT_TRUE(alerting);
  EXPECT_STREQ(alerting->u.alerting.calling_party, "sipp");
  EXPECT_STREQ(alerting->u.alerting.called_party, "qs");
  /* the header list was re-based onto the copy the host holds */
  const CIPI_sip_header_list& h = alerting->u.alerting.headers;
  ASSERT_GT(h.count, 5);
  const char* lo = reinterpret_cast<const char*>(&h);
  const char* hi = lo + sizeof h;
  int n = 0;
  bool call_id = false;
  for (const CIPI_SIP_HEADER_NODE* node = &h.first; node != nullptr; node = node->next, ++n) {
    ASSERT_TRUE(node->name >= lo && node->name < hi);
    ASSERT_TRUE(node->value >= lo && node->value < hi);
    if (strcmp(node->name, "Call-ID") == 0) call_id = strcmp(node->value, alerting->call_id) == 0;
  }
  EXPECT_EQ(n, h.count);
  EXPECT_TRUE(call_id);
  void* ch = channel;
  ASSERT_EQ(Command(Command_CIPI_SendAlerting, ch), 0);
  ASSERT_EQ(AnswerWithPcmu(ch), 0) << trace.All();
  ASSERT_EQ(Command(Command_CIPI_AnswerCall, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  EXPECT_EQ(Codes(), (std::vector<int32_t>{Event_CIPI_AlertingInbound, Event_CIPI_MediaOffer,
                                           Event_CIPI_MediaAcknowledged, Event_CIPI_Active,
                                           Event_CIPI_Idle}));
  ASSERT_TRUE(acknowledged);
  EXPECT_EQ(acknowledged->u.offer.count, 0) << "the ACK carried no SDP";
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "the BYE was answered by the Release";
}

TEST_F(Calls, TextPlainInviteGets415WithAcceptAndTheHostSeesNoCall) {
  /* proxies are configured, but an inbound call never moves their rotation */
  keys.Set("sip_proxy_server1", "127.0.0.1:9");
  keys.Set("sip_proxy_server2", "127.0.0.1:11");
  ASSERT_EQ(Open(), 0) << trace.All();
  std::string invite = qt::UacInvite("", false);
  invite.replace(invite.find("Content-Length: 0"), 17,
                 "Content-Type: text/plain\n      Content-Length: [len]\n\n      hello");
  std::string xml = invite +
                    "  <recv response=\"415\">\n    <action><ereg regexp=\"application/sdp\" "
                    "search_in=\"hdr\" header=\"Accept:\" check_it=\"true\" assign_to=\"a\" /></action>\n"
                    "  </recv>\n  <Reference variables=\"a\" />\n" +
                    qt::UacRequest("ACK", 1, "", true, "z9hG4bK-inv-[pid]-[call_number]");
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, true, &sp));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "SIPp got 415 with Accept";
  ASSERT_TRUE(Until(Event_CIPI_Released, seconds(5))) << trace.All();
  EXPECT_EQ(Find(Event_CIPI_AlertingInbound), nullptr);
  const Seen* idle = Find(Event_CIPI_Idle);
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->subcause, 415);
  EXPECT_EQ(idle->location, 1);
  EXPECT_EQ(idle->ref, nullptr);
  EXPECT_EQ(idle->proxy_count, 0);
  EXPECT_EQ(Find(Event_CIPI_Released)->cause, 79);
  char host[256];
  uint16_t p = 0;
  EXPECT_EQ(CipiChannelMgrGetCurrentProxyServerForCalls(host, &p), 0);
}

/* Without a proxy the call goes to the current gateway, whose address
 * completes a destination without "@"; a 503 from it fails the call
 * without any proxy rotation. */
TEST_F(Calls, GatewayCallTakesTheGatewayAddress) {
  qt::Process sipp;
  uint16_t sp = 0;
  std::string xml =
      "  <recv request=\"INVITE\">\n    <action><ereg regexp=\"^INVITE sip:fax@127.0.0.1:[0-9]+ \" "
      "search_in=\"msg\" check_it=\"true\" assign_to=\"ru\" /></action>\n  </recv>\n"
      "  <Reference variables=\"ru\" />\n" +
      qt::Reply(503, "Service Unavailable") + qt::Recv("ACK");
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  keys.Set("sip_default_gateway", "127.0.0.1:" + std::to_string(sp));
  ASSERT_EQ(Open(), 0) << trace.All();
  ASSERT_EQ(MakeCall("fax"), 0) << trace.All();
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  EXPECT_EQ(Find(Event_CIPI_Idle)->subcause, 503);
  EXPECT_EQ(Find(Event_CIPI_Idle)->proxy_count, 0);
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "the Request-URI named the gateway";
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
}

TEST_F(Calls, SipsRequestUriWithoutTlsGets416) {
  ASSERT_EQ(Open(), 0) << trace.All();
  std::string invite = qt::UacInvite("", true);
  invite.replace(invite.find("INVITE sip:"), 11, "INVITE sips:");
  std::string xml = invite + qt::RecvResponse(416) +
                    qt::UacRequest("ACK", 1, "", true, "z9hG4bK-inv-[pid]-[call_number]");
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, true, &sp));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
  Until(Event_CIPI_Released, seconds(2));
  EXPECT_EQ(Find(Event_CIPI_AlertingInbound), nullptr);
  EXPECT_EQ(Find(Event_CIPI_MediaOffer), nullptr);
}

TEST_F(Calls, DropWhileInvitingIsKeptForTheFirstProvisional) {
  ASSERT_EQ(Open(), 0) << trace.All();
  std::string xml = qt::SaveInvite() + qt::Pause(200) + qt::Reply(180, "Ringing") + qt::Recv("CANCEL") +
                    qt::Reply(200, "OK") + qt::InviteReply(487, "Request Terminated") + qt::Recv("ACK");
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  ASSERT_EQ(MakeCall("sipp@127.0.0.1:" + std::to_string(sp)), 0);
  void* ch = cmd->channel;
  std::unique_ptr<CIPI_cmd> drop(new CIPI_cmd{});
  drop->command = Command_CIPI_DropCall;
  drop->channel = ch;
  drop->u.drop.cause = 16;
  EXPECT_EQ(CIPI_SendCommand(drop.get()), 0) << "the drop is remembered";
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  EXPECT_EQ(Find(Event_CIPI_Idle)->subcause, 487);
  EXPECT_EQ(Find(Event_CIPI_Idle)->location, 3);
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "CANCEL came after the 180, never before";
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
}

/* A 183 with more headers than the list's text area holds: the entries
 * that fit, in order, with a count that matches them. */
TEST_F(Calls, HeaderListOverflowKeepsWhatFitsWithAMatchingCount) {
  ASSERT_EQ(Open(), 0) << trace.All();
  std::string pad;
  for (int i = 0; i < 40; ++i)
    pad += (i ? "\n      " : "") + std::string("X-Pad-") + std::to_string(i) + ": " + std::string(120, 'a' + i % 26);
  std::string xml = qt::Recv("INVITE") + qt::Reply(183, "Session Progress", pad) +
                    qt::Reply(486, "Busy Here") + qt::Recv("ACK");
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  ASSERT_EQ(MakeCall("sipp@127.0.0.1:" + std::to_string(sp)), 0);
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_ProceedingOutbound)) << trace.All();
  const CIPI_sip_header_list& h = proceeding->u.headers;
  const char* lo = reinterpret_cast<const char*>(&h);
  const char* hi = lo + sizeof h;
  int n = 0;
  std::string last;
  for (const CIPI_SIP_HEADER_NODE* node = &h.first; node != nullptr; node = node->next, ++n) {
    ASSERT_TRUE(node->name >= lo && node->name < hi && node->value >= lo && node->value < hi);
    last = node->name;
  }
  EXPECT_EQ(n, h.count);
  EXPECT_GT(h.count, 10);
  EXPECT_LT(h.count, 50) << "not all forty pads fit";
  EXPECT_STREQ(h.first.name, "To");
  EXPECT_EQ(strncasecmp(last.c_str(), "X-Pad-", 6), 0) << last << " of " << h.count;
  EXPECT_TRUE(trace.Contains("Insufficient memory for SIP header"));
  ASSERT_TRUE(Until(Event_CIPI_Idle));
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

/* In a call: OPTIONS is answered 200 with five Allow headers and Accept;
 * UPDATE without a body 200, with one 488. */
TEST_F(Calls, InCallOptionsAndUpdateAreAnswered) {
  ASSERT_EQ(Open(), 0) << trace.All();
  std::string body_update = qt::UacRequest("UPDATE", 4);
  body_update.replace(body_update.find("Content-Length: 0"), 17,
                      "Content-Type: application/sdp\n      Content-Length: [len]\n\n      v=0");
  std::string xml =
      qt::UacInvite("", true) + qt::RecvResponse(200) + qt::UacRequest("ACK", 1) +
      qt::UacRequest("OPTIONS", 2) +
      "  <recv response=\"200\">\n    <action>\n"
      "      <ereg regexp=\"Allow: INVITE.*Allow: ACK.*Allow: CANCEL.*Allow: BYE.*Allow: OPTIONS\" "
      "search_in=\"msg\" check_it=\"true\" assign_to=\"allow\" />\n"
      "      <ereg regexp=\"application/sdp\" search_in=\"hdr\" header=\"Accept:\" check_it=\"true\" "
      "assign_to=\"acc\" />\n    </action>\n  </recv>\n  <Reference variables=\"allow,acc\" />\n" +
      qt::UacRequest("UPDATE", 3) + qt::RecvResponse(200) + body_update + qt::RecvResponse(488) +
      qt::UacRequest("BYE", 5) + qt::RecvResponse(200);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, true, &sp));
  ASSERT_TRUE(Until(Event_CIPI_MediaOffer)) << trace.All();
  void* ch = channel;
  std::unique_ptr<CIPI_cmd> answer(new CIPI_cmd{});
  answer->command = Command_CIPI_SetMediaStream;
  answer->channel = ch;
  Pcmu(&answer->u.offer, 41000);
  ASSERT_EQ(CIPI_SendCommand(answer.get()), 0);
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "each answer as SIPp expected";
}

/* Crypto lines while secure RTP is off: 606 "Not Acceptable" with the
 * Warning 306 first among the headers that follow the fixed ones. */
TEST_F(Calls, CryptoMismatchIsAnswered606WithTheWarning) {
  ASSERT_EQ(Open(), 0) << trace.All();
  std::string invite = qt::UacInvite("", true);
  invite.replace(invite.find("RTP/AVP 0"), 9, "RTP/SAVP 0");
  invite.replace(invite.find("\n\n    ]]>"), 0,
                 "\n      a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR");
  std::string xml = invite +
                    "  <recv response=\"606\">\n    <action><ereg regexp=\"306 .Secure RTP/RTP mismatch.\" "
                    "search_in=\"hdr\" header=\"Warning:\" check_it=\"true\" assign_to=\"w\" /></action>\n"
                    "  </recv>\n  <Reference variables=\"w\" />\n" +
                    qt::UacRequest("ACK", 1, "", true, "z9hG4bK-inv-[pid]-[call_number]");
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, true, &sp));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released, seconds(5))) << trace.All();
  EXPECT_EQ(Find(Event_CIPI_AlertingInbound), nullptr);
  EXPECT_EQ(Find(Event_CIPI_Idle)->subcause, 606);
}

/* An INVITE above 1300 bytes with TCP enabled and UDP chosen goes by TCP
 * (SIPp listens on TCP only), and so does its ACK. */
TEST_F(Calls, LargeInviteGoesByTcp) {
  keys.Set("sip_tcp_enable", "true");
  ASSERT_EQ(Open(), 0) << trace.All();
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, qt::Recv("INVITE") + qt::Reply(486, "Busy Here") + qt::Recv("ACK"), false,
                        &sp, {}, "t1"));
  cmd.reset(new CIPI_cmd{});
  cmd->command = Command_CIPI_MakeCall;
  snprintf(cmd->u.call.destination, sizeof cmd->u.call.destination, "sipp@127.0.0.1:%u", sp);
  CIPI_media_offer& o = cmd->u.call.offer;
  o.count = 5;
  for (int i = 0; i < 5; ++i) {
    CIPI_single_offer& e = o.offers[i];
    strcpy(e.media_class, "audio");
    e.transport = CIPI_TRANSPORT_RTP;
    strcpy(e.connection_address, "127.0.0.1");
    e.port = static_cast<uint16_t>(40000 + 2 * i);
    e.ip_family = 2;
    e.format_count = 8;
    for (int f = 0; f < 8; ++f) {
      snprintf(e.formats[f].name, sizeof e.formats[f].name, "X-CODEC-%d", f);
      e.formats[f].payload_type = static_cast<uint8_t>(96 + f);
    }
    e.telephone_event_clock_rate = -1;
  }
  ASSERT_EQ(CIPI_SendCommand(cmd.get()), 0) << trace.All();
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  EXPECT_EQ(Find(Event_CIPI_Idle)->subcause, 486);
  EXPECT_TRUE(trace.Contains("set to TCP"));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "INVITE and ACK came by TCP";
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
}

/* Transports without TCP: 2 is refused with 9 like TLS, nothing is sent. */
TEST_F(Calls, TcpAskedWithoutTcpIsRefused) {
  keys.Set("sip_tcp_enable", "false");
  ASSERT_EQ(Open(), 0) << trace.All();
  EXPECT_EQ(MakeCall("x@127.0.0.1:9", 2), Error_CIPI_BadTransport);
  EXPECT_EQ(MakeCall("x@127.0.0.1:9", 3), Error_CIPI_BadTransport);
  EXPECT_EQ(MakeCall("x@127.0.0.1:9", 7), Error_CIPI_BadTransport) << "no such transport";
  EXPECT_EQ(cmd->channel, nullptr);
  EXPECT_EQ(CipiChannelMgrFreeChannels(), 4);
  EXPECT_TRUE(trace.Contains("Invalid Transport Specified"));
}

/* RFC 6913 fax kinds: the Accept-Contact the INVITE carries, or 10. */
TEST_F(Calls, FaxKindsUnderRfc6913) {
  keys.Set("sip_RFC6913_enable", "true");
  ASSERT_EQ(Open(), 0) << trace.All();
  CIPI_T38Info t38{};
  t38.fax_transport_protocol = 2; /* never T.38 */
  ASSERT_EQ(CIPI_SetMediaConfig(nullptr, &t38), 0);
  cmd.reset(new CIPI_cmd{});
  cmd->command = Command_CIPI_MakeCall;
  snprintf(cmd->u.call.destination, sizeof cmd->u.call.destination, "x@127.0.0.1:9");
  Pcmu(&cmd->u.call.offer, 40000);
  cmd->u.call.fax_kind = 1; /* T.38 asked while it is never sent */
  EXPECT_EQ(CIPI_SendCommand(cmd.get()), Error_CIPI_InvalidParameter);
  EXPECT_EQ(cmd->channel, nullptr);
  qt::Process sipp;
  uint16_t sp = 0;
  std::string xml =
      "  <recv request=\"INVITE\">\n    <action><ereg regexp=\"\\*;\\+sip.fax=.passthrough.\" "
      "search_in=\"hdr\" header=\"Accept-Contact:\" check_it=\"true\" assign_to=\"ac\" /></action>\n"
      "  </recv>\n  <Reference variables=\"ac\" />\n" +
      qt::Reply(486, "Busy Here") + qt::Recv("ACK");
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  cmd.reset(new CIPI_cmd{});
  cmd->command = Command_CIPI_MakeCall;
  snprintf(cmd->u.call.destination, sizeof cmd->u.call.destination, "fax@127.0.0.1:%u", sp);
  Pcmu(&cmd->u.call.offer, 40000);
  cmd->u.call.fax_kind = 0; /* the tag follows the setting: passthrough */
  ASSERT_EQ(CIPI_SendCommand(cmd.get()), 0) << trace.All();
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "the INVITE carried the passthrough tag";
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
}

/* RFC 4028 with the library refreshing: the alert asks the host for the
 * media (QuerySelectedMedia), its answer (command 15) goes out as a
 * re-INVITE, and the answer to that is selected and acknowledged. */
TEST_F(Calls, SessionRefreshAsksTheHostAndReinvites) {
  /* our INVITE offers timer; the 1 s interval stands (as a test's) */
  keys.Set("sip_session_timer_session_expires", "90");
  CipiChannelMgrSetSessionFloor(1);
  ASSERT_EQ(Open(), 0) << trace.All();
  qt::Process sipp;
  uint16_t sp = 0;
  std::string xml = qt::SaveInvite() +
                    qt::Reply(200, "OK", "Session-Expires: 1;refresher=uac", true, true) + qt::Recv("ACK") +
                    qt::Recv("INVITE") + qt::Reply(200, "OK", "", false, true) + qt::Recv("ACK") +
                    qt::UasBye();
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  ASSERT_EQ(MakeCall("sipp@127.0.0.1:" + std::to_string(sp)), 0) << trace.All();
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_QuerySelectedMedia, seconds(5))) << trace.All();
  std::unique_ptr<CIPI_cmd> q(new CIPI_cmd{});
  q->command = Command_CIPI_QuerySelectedMedia;
  q->channel = ch;
  Pcmu(&q->u.query.offer, 40000);
  ASSERT_EQ(CIPI_SendCommand(q.get()), 0) << trace.All();
  size_t before = seen.size();
  ASSERT_TRUE(Until(Event_CIPI_MediaSelected)) << trace.All();
  EXPECT_EQ(seen[before].event, Event_CIPI_MediaAcknowledged);
  ASSERT_EQ(Command(Command_CIPI_MediaSelectAck, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "SIPp got the re-INVITE and its ACK";
}

/* NAT and identity as the wire shows them: the IPv4 hosts of From, Via
 * and Contact become the NAT SIP address, the asserted identity names
 * the caller (then NAT-rewritten too) with Privacy none. */
TEST_F(Calls, NatAddressAndAssertedIdentityOnTheInvite) {
  qt::Process sipp;
  uint16_t sp = 0;
  auto check = [](const char* header, const char* re, const char* var) {
    return std::string("      <ereg regexp=\"") + re + "\" search_in=\"hdr\" header=\"" + header +
           "\" check_it=\"true\" assign_to=\"" + var + "\" />\n";
  };
  std::string xml = "  <recv request=\"INVITE\">\n    <action>\n" +
                    check("Via:", "203\\.0\\.113\\.9", "v") + check("From:", "fax@203\\.0\\.113\\.9", "f") +
                    check("Contact:", "203\\.0\\.113\\.9", "c") +
                    check("P-Asserted-Identity:", "sip:fax@203\\.0\\.113\\.9>", "p") +
                    check("Privacy:", "none", "n") +
                    "    </action>\n  </recv>\n  <Reference variables=\"v,f,c,p,n\" />\n" +
                    qt::Reply(486, "Busy Here") + qt::Recv("ACK");
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  keys.Set("nat_sip_address", "203.0.113.9");
  keys.Set("sip_RFC3325_Identity", "1");
  ASSERT_EQ(Open(), 0) << trace.All();
  ASSERT_EQ(MakeCall("sipp@127.0.0.1:" + std::to_string(sp)), 0) << trace.All();
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "the INVITE's hosts and identity as expected";
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
}

/* A 422 with Min-SE on the INVITE: the host is asked for the configured
 * media, and the INVITE goes again on the same Call-ID (SIPp keeps it in
 * the same call) with Session-Expires and Min-SE of 1800; the host sees
 * no Idle for the 422. */
TEST_F(Calls, A422IsRepeatedWithTheMinSe) {
  Repeat422("1800",
            "      <ereg regexp=\"^ *1800\" search_in=\"hdr\" header=\"Session-Expires:\" check_it=\"true\" assign_to=\"se\" />\n"
            "      <ereg regexp=\"^ *1800\" search_in=\"hdr\" header=\"Min-SE:\" check_it=\"true\" assign_to=\"ms\" />\n"
            "      <ereg regexp=\"^ *2 INVITE\" search_in=\"hdr\" header=\"CSeq:\" check_it=\"true\" assign_to=\"cs\" />\n",
            "se,ms,cs", "the second INVITE as expected");
}

/* A Min-SE too large for our intervals is taken as the largest we keep,
 * never as what is left of it cut to 32 bits (4294967386 would give 90,
 * far below what the peer asked, and the repeat would be refused). */
TEST_F(Calls, A422WithAHugeMinSeIsRepeatedWithTheLargestInterval) {
  Repeat422("4294967386",
            "      <ereg regexp=\"^ *2147483647\" search_in=\"hdr\" header=\"Session-Expires:\" check_it=\"true\" assign_to=\"se\" />\n"
            "      <ereg regexp=\"^ *2147483647\" search_in=\"hdr\" header=\"Min-SE:\" check_it=\"true\" assign_to=\"ms\" />\n",
            "se,ms", "the second INVITE with the largest interval");
}

/* RenegotiateMedia on an answered call: the host's new offer goes out as a
 * re-INVITE; its 200 is acknowledged and selected (the host's
 * MediaSelectAck sends the ACK), a refusal is MediaRefused, a 422 with
 * Min-SE asks the host for the selected media again, whose answer
 * (command 15) repeats the re-INVITE with that interval as both
 * Session-Expires and Min-SE, and a 401 asks the host
 * (RenegotiateMediaAuthenticated), whose answer (command 20) repeats the
 * re-INVITE with digest credentials and the offer. */
struct Reoffer {
  const char* name;
  std::string peer; /* SIPp's part after it received the re-INVITE */
  int32_t outcome;  /* the event that ends the renegotiation */
  int32_t asked;    /* the event the host answers before the outcome, or 0 */
  /* the provisional timer shortened to 1 s and T1 to 20 ms; whether the
   * call ends with our BYE (SIPp's otherwise) */
  bool short_timers = false;
  bool our_bye = false;
};

class LibraryRenegotiation : public Calls, public ::testing::WithParamInterface<Reoffer> {};

TEST_P(LibraryRenegotiation, TheReofferEndsAsThePeerAnswers) {
  const Reoffer& p = GetParam();
  qt::Process sipp;
  uint16_t sp = 0;
  std::string xml = qt::SaveInvite() + qt::Reply(200, "OK", "", true, true) + qt::Recv("ACK") +
                    "  <recv request=\"INVITE\">\n    <action><ereg regexp=\"m=audio 40002 \" "
                    "search_in=\"body\" check_it=\"true\" assign_to=\"re\" /></action>\n  </recv>\n"
                    "  <Reference variables=\"re\" />\n" +
                    p.peer + (p.our_bye ? qt::Recv("BYE") + qt::Reply(200, "OK", "", false) : qt::UasBye());
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  if (p.short_timers) {
    CipiChannelMgrSetProvisionalTimer(1000);
    keys.Set("sip_T1_timeout", "20");
  }
  ASSERT_EQ(Open(), 0) << trace.All();
  ASSERT_TRUE(OnLibraryStack([] {
    qs::Authenticator& a = CipiChannelMgrStack()->authenticator();
    a.SetMd5Hook(Md5Hex);
    a.SetSecretHook([](const std::string&, const std::string&, std::string* u, std::string* pw) {
      *u = "fax";
      *pw = "pw";
      return true;
    });
  }));
  ASSERT_EQ(MakeCall("sipp@127.0.0.1:" + std::to_string(sp)), 0) << trace.All();
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_Active)) << trace.All();
  std::unique_ptr<CIPI_cmd> re(new CIPI_cmd{});
  re->command = Command_CIPI_RenegotiateMedia;
  re->channel = ch;
  re->call_reference = &host_ref;
  Pcmu(&re->u.offer, 40002);
  size_t before = seen.size();
  ASSERT_EQ(CIPI_SendCommand(re.get()), 0) << trace.All();
  if (p.asked != 0) {
    ASSERT_TRUE(Until(p.asked)) << trace.All();
    std::unique_ptr<CIPI_cmd> q(new CIPI_cmd{});
    q->channel = ch;
    if (p.asked == Event_CIPI_QuerySelectedMedia) {
      q->command = Command_CIPI_QuerySelectedMedia;
      Pcmu(&q->u.query.offer, 40002);
    } else {
      q->command = Command_CIPI_RenegotiateMediaAuthenticated;
      Pcmu(&q->u.call.offer, 40002);
    }
    ASSERT_EQ(CIPI_SendCommand(q.get()), 0) << trace.All();
  }
  ASSERT_TRUE(Until(p.outcome)) << trace.All();
  std::vector<int32_t> after;
  for (size_t i = before; i < seen.size(); ++i) after.push_back(seen[i].event);
  if (p.outcome == Event_CIPI_MediaSelected) {
    std::vector<int32_t> want = {Event_CIPI_MediaAcknowledged, Event_CIPI_MediaSelected};
    if (p.asked != 0) want.insert(want.begin(), p.asked);
    EXPECT_EQ(after, want) << "no MediaRefused for a re-INVITE that is repeated";
    ASSERT_EQ(Command(Command_CIPI_MediaSelectAck, ch), 0);
  } else {
    EXPECT_EQ(after, std::vector<int32_t>{p.outcome});
  }
  if (p.short_timers && !p.our_bye) {
    /* the failed re-INVITE leaves the call up: the peer's BYE ends it */
    EXPECT_EQ(Find(Event_CIPI_Idle), nullptr) << "the call goes on";
  }
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "SIPp saw the re-INVITEs and ACKs it expected";
}

INSTANTIATE_TEST_SUITE_P(
    Uas, LibraryRenegotiation,
    ::testing::Values(
        Reoffer{"AnsweredIsSelected", qt::Reply(200, "OK", "", false, true) + qt::Recv("ACK"),
                Event_CIPI_MediaSelected, 0},
        Reoffer{"RefusedIsMediaRefused", qt::Reply(488, "Not Acceptable Here", "", false) + qt::Recv("ACK"),
                Event_CIPI_MediaRefused, 0},
        Reoffer{"A422IsRepeatedWithTheMinSe",
                qt::Reply(422, "Session Interval Too Small", "Min-SE: 1800", false) + qt::Recv("ACK") +
                    "  <recv request=\"INVITE\">\n    <action>\n"
                    "      <ereg regexp=\"^ *1800 *$\" search_in=\"hdr\" header=\"Session-Expires:\" "
                    "check_it=\"true\" assign_to=\"se\" />\n"
                    "      <ereg regexp=\"^ *1800\" search_in=\"hdr\" header=\"Min-SE:\" check_it=\"true\" "
                    "assign_to=\"ms\" />\n"
                    "    </action>\n  </recv>\n  <Reference variables=\"se,ms\" />\n" +
                    qt::Reply(200, "OK", "", false, true) + qt::Recv("ACK"),
                Event_CIPI_MediaSelected, Event_CIPI_QuerySelectedMedia},
        Reoffer{"A401IsRepeatedWithCredentials",
                qt::Reply(401, "Unauthorized", "WWW-Authenticate: Digest realm=\"pbx.test\", nonce=\"n2\"", false) +
                    qt::Recv("ACK") +
                    "  <recv request=\"INVITE\">\n    <action>\n"
                    "      <verifyauth assign_to=\"ok\" username=\"fax\" password=\"pw\" />\n"
                    "      <ereg regexp=\"m=audio 40002 \" search_in=\"body\" check_it=\"true\" assign_to=\"m2\" />\n"
                    "    </action>\n  </recv>\n  <Reference variables=\"m2\" />\n"
                    "  <nop test=\"ok\" next=\"good\" />\n" +
                    qt::Reply(403, "Forbidden", "", false) + qt::Recv("ACK") +
                    "  <nop next=\"end\" />\n  <label id=\"good\" />\n" +
                    qt::Reply(200, "OK", "", false, true) + qt::Recv("ACK") + "  <label id=\"end\" />\n",
                Event_CIPI_MediaSelected, Event_CIPI_RenegotiateMediaAuthenticated},
        /* a re-INVITE left at 180 is CANCELled when the provisional timer
         * ends (RFC 3261 9.1): its 487 is a failed re-INVITE, MediaRefused,
         * and the call goes on */
        Reoffer{"LeftAtA180IsCancelledAndTheCallGoesOn",
                qt::Reply(180, "Ringing", "", false) +
                    "  <recv request=\"CANCEL\">\n    <action><ereg regexp=\"[0-9]+\" search_in=\"hdr\" "
                    "header=\"CSeq:\" assign_to=\"cn\" /></action>\n  </recv>\n" +
                    qt::Reply(200, "OK", "", false) +
                    "  <send>\n    <![CDATA[\n      SIP/2.0 487 Request Terminated\n      [last_Via:]\n"
                    "      [last_From:]\n      [last_To:]\n      [last_Call-ID:]\n      CSeq: [$cn] INVITE\n"
                    "      Content-Length: 0\n\n    ]]>\n  </send>\n" +
                    qt::Recv("ACK") + "  <Reference variables=\"cn\" />\n",
                Event_CIPI_MediaRefused, 0, true, false},
        /* the peer ignores the CANCEL too: 64*T1 later the re-INVITE has
         * timed out, MediaRefused, and the call is dropped by our BYE */
        Reoffer{"ACancelIgnoredEndsTheCall", qt::Reply(180, "Ringing", "", false) + qt::Recv("CANCEL"),
                Event_CIPI_MediaRefused, 0, true, true}),
    [](const auto& i) { return std::string(i.param.name); });

/* A session refresh by UPDATE answered 422 with Min-SE goes again on a
 * new UPDATE with that interval as Session-Expires and Min-SE, without
 * naming a refresher; the host is not asked. */
TEST_F(Calls, AnUpdateAnswered422IsRepeatedWithTheMinSe) {
  qt::Process sipp;
  uint16_t sp = 0;
  std::string xml = qt::SaveInvite() +
                    qt::Reply(200, "OK", "Session-Expires: 1;refresher=uac", true, true) + qt::Recv("ACK") +
                    qt::Recv("UPDATE") + qt::Reply(422, "Session Interval Too Small", "Min-SE: 1800", false) +
                    "  <recv request=\"UPDATE\">\n    <action>\n"
                    "      <ereg regexp=\"^ *1800 *$\" search_in=\"hdr\" header=\"Session-Expires:\" "
                    "check_it=\"true\" assign_to=\"se\" />\n"
                    "      <ereg regexp=\"^ *1800\" search_in=\"hdr\" header=\"Min-SE:\" check_it=\"true\" "
                    "assign_to=\"ms\" />\n"
                    "    </action>\n  </recv>\n  <Reference variables=\"se,ms\" />\n" +
                    qt::Reply(200, "OK", "", false) + qt::UasBye();
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  keys.Set("sip_session_timer_refresh_method", "1");
  keys.Set("sip_session_timer_session_expires", "90");
  CipiChannelMgrSetSessionFloor(1);
  ASSERT_EQ(Open(), 0) << trace.All();
  ASSERT_EQ(MakeCall("sipp@127.0.0.1:" + std::to_string(sp)), 0) << trace.All();
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  EXPECT_EQ(Find(Event_CIPI_QuerySelectedMedia), nullptr) << "an UPDATE refresh needs no media";
  EXPECT_EQ(Find(Event_CIPI_Idle)->subcause, 200);
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "the second UPDATE carried 1800 twice";
}

/* The Referred-By of an inbound INVITE (RFC 3892), long or compact form,
 * reaches the host in AlertingInbound; without one the text is empty. */
struct Referrer {
  const char* name;
  const char* header;
  const char* expected;
};

class LibraryReferredBy : public Calls, public ::testing::WithParamInterface<Referrer> {};

TEST_P(LibraryReferredBy, AlertingInboundCarriesTheReferrer) {
  ASSERT_EQ(Open(), 0) << trace.All();
  std::string xml = qt::UacInvite(GetParam().header, true) + qt::RecvResponse(486) +
                    qt::UacRequest("ACK", 1, "", true, "z9hG4bK-inv-[pid]-[call_number]");
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, true, &sp));
  ASSERT_TRUE(Until(Event_CIPI_MediaOffer)) << trace.All();
  ASSERT_TRUE(alerting);
  EXPECT_STREQ(alerting->u.alerting.referred_by, GetParam().expected);
  std::unique_ptr<CIPI_cmd> drop(new CIPI_cmd{});
  drop->command = Command_CIPI_DropCall;
  drop->channel = channel;
  drop->u.drop.cause = 17;
  drop->u.drop.subcause = 486;
  ASSERT_EQ(CIPI_SendCommand(drop.get()), 0) << trace.All();
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  ASSERT_EQ(Command(Command_CIPI_Release, channel), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "the call was refused with 486";
}

INSTANTIATE_TEST_SUITE_P(
    Uac, LibraryReferredBy,
    ::testing::Values(Referrer{"LongForm", "Referred-By: <sip:boss@example.com>;cid=\"1@x\"",
                               "<sip:boss@example.com>;cid=\"1@x\""},
                      Referrer{"CompactForm", "b: <sip:desk@192.0.2.4>", "<sip:desk@192.0.2.4>"},
                      Referrer{"None", "", ""}),
    [](const auto& i) { return std::string(i.param.name); });

/* RenegotiateMedia while the peer's offer waits for the host's answer:
 * MediaRefused, nothing is sent, and the answer still goes out later. */
TEST_F(Calls, RenegotiateWhileAnOfferIsPendingIsRefused) {
  ASSERT_EQ(Open(), 0) << trace.All();
  std::string xml = qt::UacInvite("", true) +
                    "  <recv response=\"200\">\n    <action><ereg regexp=\"m=audio 41000 \" "
                    "search_in=\"body\" check_it=\"true\" assign_to=\"m\" /></action>\n  </recv>\n"
                    "  <Reference variables=\"m\" />\n" +
                    qt::UacRequest("ACK", 1) + qt::UacRequest("BYE", 2) + qt::RecvResponse(200);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, true, &sp));
  ASSERT_TRUE(Until(Event_CIPI_MediaOffer)) << trace.All();
  void* ch = channel;
  std::unique_ptr<CIPI_cmd> re(new CIPI_cmd{});
  re->command = Command_CIPI_RenegotiateMedia;
  re->channel = ch;
  Pcmu(&re->u.offer, 40002);
  ASSERT_EQ(CIPI_SendCommand(re.get()), 0) << trace.All();
  ASSERT_TRUE(Until(Event_CIPI_MediaRefused, seconds(2))) << trace.All();
  std::unique_ptr<CIPI_cmd> answer(new CIPI_cmd{});
  answer->command = Command_CIPI_SetMediaStream;
  answer->channel = ch;
  Pcmu(&answer->u.offer, 41000);
  ASSERT_EQ(CIPI_SendCommand(answer.get()), 0) << trace.All();
  ASSERT_EQ(Command(Command_CIPI_AnswerCall, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "the 200 carried the answer, not the refused offer";
}

/* SIPp, the called side, sends a re-INVITE with an offer and its
 * Contact, reads the 200 and ACKs it. */
std::string UasReinvite(int cseq, const std::string& contact) {
  std::string n = std::to_string(cseq);
  return "  <send>\n    <![CDATA[\n      INVITE [$ict] SIP/2.0\n"
         "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "      From:[$ito];tag=[pid]SIPpTag01[call_number]\n      To:[$ifr]\n      [last_Call-ID:]\n"
         "      CSeq: " + n + " INVITE\n      Contact: <" + contact + ">\n      Max-Forwards: 70\n"
         "      Content-Type: application/sdp\n      Content-Length: [len]\n\n"
         "      v=0\n      o=sipp 1 " + n + " IN IP4 [local_ip]\n      s=-\n      c=IN IP4 [local_ip]\n"
         "      t=0 0\n      m=audio 6000 RTP/AVP 0\n\n    ]]>\n  </send>\n"
         "  <recv response=\"200\" />\n"
         "  <send>\n    <![CDATA[\n      ACK [$ict] SIP/2.0\n"
         "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
         "      From:[$ito];tag=[pid]SIPpTag01[call_number]\n      To:[$ifr]\n      [last_Call-ID:]\n"
         "      CSeq: " + n + " ACK\n      Max-Forwards: 70\n      Content-Length: 0\n\n    ]]>\n  </send>\n";
}

/* A re-offer that cannot be sent (the peer's Contact has moved to TCP,
 * and we do not run SIP over TCP) fails, and its SDP is not kept: the
 * next SDP we send (the answer to the peer's next re-INVITE, from a UDP
 * Contact again) is one version up from the last that went out, and
 * carries no leftover of the failed offer. */
TEST_F(Calls, AReofferThatCannotBeSentLeavesNoSdpBehind) {
  qt::Process sipp;
  uint16_t sp = 0;
  std::string xml = qt::SaveInvite() + qt::Reply(200, "OK", "", true, true) + qt::Recv("ACK") +
                    UasReinvite(2, "sip:sipp@[local_ip]:[local_port];transport=tcp") + qt::Pause(300) +
                    UasReinvite(3, "sip:sipp@[local_ip]:[local_port]") +
                    "  <send>\n    <![CDATA[\n      BYE [$ict] SIP/2.0\n"
                    "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
                    "      From:[$ito];tag=[pid]SIPpTag01[call_number]\n      To:[$ifr]\n      [last_Call-ID:]\n"
                    "      CSeq: 4 BYE\n      Max-Forwards: 70\n      Content-Length: 0\n\n    ]]>\n  </send>\n"
                    "  <recv response=\"200\" />\n";
  std::string messages = qt::WriteScenario("messages.log", "");
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp, {"-trace_msg", "-message_file", messages}));
  ASSERT_EQ(Open(), 0) << trace.All();
  ASSERT_EQ(MakeCall("sipp@127.0.0.1:" + std::to_string(sp)), 0) << trace.All();
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_Active)) << trace.All();
  auto answer = [&](uint16_t rtp) {
    std::unique_ptr<CIPI_cmd> a(new CIPI_cmd{});
    a->command = Command_CIPI_SetMediaStream;
    a->channel = ch;
    Pcmu(&a->u.offer, rtp);
    /* the host names its session; the library counts its version on */
    a->u.offer.session_id = 77;
    a->u.offer.session_version = 5;
    return CIPI_SendCommand(a.get());
  };
  ASSERT_TRUE(Until(Event_CIPI_MediaOffer)) << trace.All();
  ASSERT_EQ(answer(40002), 0) << trace.All();
  ASSERT_TRUE(Until(Event_CIPI_MediaAcknowledged)) << trace.All();
  /* the 200 went back, the ACK came: the peer's target is now on TCP */
  std::unique_ptr<CIPI_cmd> re(new CIPI_cmd{});
  re->command = Command_CIPI_RenegotiateMedia;
  re->channel = ch;
  re->call_reference = &host_ref;
  Pcmu(&re->u.offer, 40004);
  EXPECT_NE(CIPI_SendCommand(re.get()), 0) << "nothing can carry the re-offer";
  seen.clear();
  ASSERT_TRUE(Until(Event_CIPI_MediaOffer)) << trace.All();
  ASSERT_EQ(answer(40006), 0) << trace.All();
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
  /* the o= versions of the SDPs we sent, in order */
  std::ifstream f(messages);
  std::string line;
  std::vector<long> versions;
  std::vector<std::string> ports;
  while (std::getline(f, line)) {
    if (line.compare(0, 2, "o=") == 0 && line.compare(0, 6, "o=sipp") != 0) {
      std::istringstream o(line.substr(2));
      std::string user, id;
      long version = -1;
      o >> user >> id >> version;
      versions.push_back(version);
    }
    if (line.compare(0, 8, "m=audio ") == 0 && line.compare(0, 13, "m=audio 6000 ") != 0)
      ports.push_back(line.substr(8, 5));
  }
  ASSERT_EQ(versions.size(), 3u) << "the INVITE and the two answers";
  EXPECT_EQ(versions[1], 5);
  EXPECT_EQ(versions[2], 6) << "the failed offer took no version";
  EXPECT_EQ(ports, (std::vector<std::string>{"40000", "40002", "40006"})) << "no SDP of port 40004 went out";
}

/* Destinations by host name: the Request-URI's host, or a proxy given by
 * name, is looked up through the configured DNS server (a responder of
 * the test's) and the INVITE goes to the address found; a name that does
 * not resolve ends the call as a send failure (502 at location 3). */
struct NamedDestination {
  const char* name;
  const char* destination; /* PORT is SIPp's port */
  const char* proxy;       /* "" for none */
  bool peer;               /* SIPp answers 486 */
  long subcause, location;
};

class LibraryNamedDestinations : public Calls, public ::testing::WithParamInterface<NamedDestination> {
 protected:
  void TearDown() override {
    Calls::TearDown();
    CipiChannelMgrSetDnsServers("");
  }
};

TEST_P(LibraryNamedDestinations, TheNameIsResolvedBeforeTheInvite) {
  const NamedDestination& p = GetParam();
  qt::DnsResponder dns;
  dns.AddA("sipp.test", "127.0.0.1");
  dns.AddA("proxy.test", "127.0.0.1");
  dns.Fail("gone.test");
  CipiChannelMgrSetDnsServers(dns.server().c_str());
  qt::Process sipp;
  uint16_t sp = 0;
  if (p.peer) {
    std::string xml =
        "  <recv request=\"INVITE\">\n    <action><ereg regexp=\"^INVITE sip:[a-z]+@[a-z.]+test:[0-9]+ \" "
        "search_in=\"msg\" check_it=\"true\" assign_to=\"ru\" /></action>\n  </recv>\n"
        "  <Reference variables=\"ru\" />\n" +
        qt::Reply(486, "Busy Here") + qt::Recv("ACK");
    ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  }
  auto with_port = [&](std::string text) {
    size_t at = text.find("PORT");
    if (at != std::string::npos) text.replace(at, 4, std::to_string(sp));
    return text;
  };
  if (p.proxy[0] != '\0') keys.Set("sip_proxy_server1", with_port(p.proxy));
  ASSERT_EQ(Open(), 0) << trace.All();
  ASSERT_EQ(MakeCall(with_port(p.destination)), 0) << trace.All();
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  EXPECT_FALSE(initiated_call_id.empty()) << "the call is reported placed with its Call-ID before the lookup ends";
  EXPECT_EQ(Find(Event_CIPI_Idle)->subcause, p.subcause);
  EXPECT_EQ(Find(Event_CIPI_Idle)->location, p.location);
  EXPECT_GE(dns.queries(), 1);
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  if (p.peer) {
    EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "the INVITE reached the resolved address";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Dns, LibraryNamedDestinations,
    ::testing::Values(NamedDestination{"RequestUriHost", "sipp@sipp.test:PORT", "", true, 486, 5},
                      NamedDestination{"ProxyByName", "fax", "proxy.test:PORT", true, 486, 5},
                      NamedDestination{"UnresolvedName", "fax@gone.test:5060", "", false, 502, 3}),
    [](const auto& i) { return std::string(i.param.name); });

/* The test's DNS responder as the stack's servers, forgotten at the end. */
struct StackDns {
  qt::DnsResponder dns;
  StackDns() { CipiChannelMgrSetDnsServers(dns.server().c_str()); }
  ~StackDns() { CipiChannelMgrSetDnsServers(""); }
};

/* The far end's 200 names its host in the Contact: DropCall returns 0,
 * and the ACK and the BYE reach the address the name resolves to (the
 * lookup runs on the stack's resolver); the host sees Idle and Released
 * as for any drop. */
TEST_F(Calls, DropCallReachesANamedContact) {
  StackDns names;
  names.dns.AddA("peer.test", "127.0.0.1");
  std::string ok = qt::Reply(200, "OK", "", true, true);
  const std::string contact = "<sip:sipp@[local_ip]:[local_port];transport=[transport]>";
  ok.replace(ok.find(contact), contact.size(), "<sip:sipp@peer.test:[local_port]>");
  std::string xml = qt::Recv("INVITE") + ok + qt::Recv("ACK") + qt::Recv("BYE") + qt::Reply(200, "OK", "", false);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  ASSERT_EQ(Open(), 0) << trace.All();
  ASSERT_EQ(MakeCall("sipp@127.0.0.1:" + std::to_string(sp)), 0) << trace.All();
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_Active)) << trace.All();
  std::unique_ptr<CIPI_cmd> drop(new CIPI_cmd{});
  drop->command = Command_CIPI_DropCall;
  drop->channel = ch;
  drop->u.drop.cause = 16;
  EXPECT_EQ(CIPI_SendCommand(drop.get()), 0) << trace.All();
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "the BYE reached the named Contact";
}

/* The far end's 200 carries a Record-Route naming a proxy by its host
 * name (a second SIPp): the ACK and the BYE go to that proxy, not to the
 * Contact (RFC 3261 12.2.1.1), after the name's lookup. */
TEST_F(Calls, AckAndByeGoThroughANamedRecordRoute) {
  StackDns names;
  names.dns.AddA("proxy.test", "127.0.0.1");
  /* the proxy: takes the ACK and the BYE, answers the BYE */
  qt::Process proxy;
  uint16_t pp = 0;
  ASSERT_TRUE(StartSipp(proxy, qt::Recv("ACK") + qt::Recv("BYE") + qt::Reply(200, "OK", "", false), false, &pp));
  std::string ok = qt::Reply(200, "OK", "Record-Route: <sip:proxy.test:" + std::to_string(pp) + ";lr>", true, true);
  std::string xml = qt::Recv("INVITE") + ok + qt::Pause(2000);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  ASSERT_EQ(Open(), 0) << trace.All();
  ASSERT_EQ(MakeCall("sipp@127.0.0.1:" + std::to_string(sp)), 0) << trace.All();
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_Active)) << trace.All();
  EXPECT_EQ(Command(Command_CIPI_DropCall, ch), 0) << trace.All();
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  EXPECT_EQ(proxy.Wait(seconds(10)), 0) << "the ACK and the BYE reached the proxy named in the Record-Route";
}

/* A re-INVITE that cannot leave: the caller's Contact is an IPv6 address
 * and the library runs IPv4 only. The host hears MediaRefused, the call
 * is dropped by a BYE to the address the call came from, and Idle
 * follows. */
TEST_F(Calls, AReinviteThatCannotLeaveIsMediaRefusedThenByeAndIdle) {
  std::string invite = qt::UacInvite("", true);
  const std::string contact = "<sip:sipp@[local_ip]:[local_port];transport=[transport]>";
  /* SIPp reads brackets as its keywords: the IPv6 host comes from -key */
  invite.replace(invite.find(contact), contact.size(), "<sip:sipp@[v6host]:[local_port]>");
  std::string xml = invite + qt::RecvResponse(100, true) + qt::RecvResponse(180, true) +
                    "  <recv response=\"200\" rrs=\"true\" />\n" + qt::UacRequest("ACK", 1) + qt::Recv("BYE") +
                    qt::Reply(200, "OK", "", false);
  ASSERT_EQ(Open(), 0) << trace.All();
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, true, &sp, {"-key", "v6host", "[::1]"}));
  ASSERT_TRUE(Until(Event_CIPI_MediaOffer)) << trace.All();
  void* ch = channel;
  ASSERT_EQ(Command(Command_CIPI_SendAlerting, ch), 0);
  ASSERT_EQ(AnswerWithPcmu(ch), 0) << trace.All();
  ASSERT_EQ(Command(Command_CIPI_AnswerCall, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Active)) << trace.All();
  std::unique_ptr<CIPI_cmd> re(new CIPI_cmd{});
  re->command = Command_CIPI_RenegotiateMedia;
  re->channel = ch;
  re->call_reference = &host_ref;
  Pcmu(&re->u.offer, 41002);
  size_t before = seen.size();
  ASSERT_EQ(CIPI_SendCommand(re.get()), 0) << trace.All();
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  std::vector<int32_t> after;
  for (size_t i = before; i < seen.size(); ++i) after.push_back(seen[i].event);
  EXPECT_EQ(after, (std::vector<int32_t>{Event_CIPI_MediaRefused, Event_CIPI_Idle}));
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "the BYE reached the caller where the call came from";
}

/* The library's own out-of-call OPTIONS (the keep-alive's request) leave
 * with the NAT SIP address as the IPv4 host of From and of the first Via. */
TEST_F(Calls, StandAloneOptionsCarryTheNatAddress) {
  qt::Process sipp;
  uint16_t sp = 0;
  std::string xml =
      "  <recv request=\"OPTIONS\">\n    <action>\n"
      "      <ereg regexp=\"203\\.0\\.113\\.9\" search_in=\"hdr\" header=\"Via:\" check_it=\"true\" assign_to=\"v\" />\n"
      "      <ereg regexp=\"fax@203\\.0\\.113\\.9\" search_in=\"hdr\" header=\"From:\" check_it=\"true\" "
      "assign_to=\"f\" />\n"
      "    </action>\n  </recv>\n  <Reference variables=\"v,f\" />\n" +
      qt::Reply(200, "OK");
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  keys.Set("nat_sip_address", "203.0.113.9");
  ASSERT_EQ(Open(), 0) << trace.All();
  qs::Stack* s = CipiChannelMgrStack();
  ASSERT_NE(s, nullptr);
  std::mutex m;
  std::condition_variable cv;
  int rc = 1;
  bool done = false;
  s->engine().Post([&] {
    qs::Transaction* t = s->transactions().Create(nullptr);
    int r = t == nullptr ? -1 : s->transactions().SetOutbound(t, "127.0.0.1", sp, qs::TransportType::Udp);
    std::string ruri = "sip:127.0.0.1:" + std::to_string(sp);
    if (r == QS_OK) r = s->transactions().Make(t, "OPTIONS", "<sip:fax@127.0.0.1>", ("<" + ruri + ">").c_str(),
                                              ruri.c_str(), 1);
    std::lock_guard<std::mutex> hold(m);
    rc = r;
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> hold(m);
    ASSERT_TRUE(cv.wait_for(hold, seconds(5), [&] { return done; }));
  }
  EXPECT_EQ(rc, QS_OK);
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "From and Via named the NAT address";
}

/* A call challenged with 401: the host is asked (MakeCallAuthenticated)
 * and its command 17 sends the INVITE again with digest credentials from
 * the installed hooks and the host's offer; a drop in that state ends the
 * call leg without signalling, and a secret hook that refuses fails the
 * command with 1 and sends nothing more. */
struct Challenged {
  const char* name;
  std::string peer; /* after SIPp's 401 and the ACK */
  bool refuse;      /* the secret hook refuses */
  bool drop;        /* the host drops instead of authenticating */
};

class LibraryChallenges : public Calls, public ::testing::WithParamInterface<Challenged> {};

TEST_P(LibraryChallenges, TheHostAnswersTheChallenge) {
  const Challenged& p = GetParam();
  qt::Process sipp;
  uint16_t sp = 0;
  std::string xml = qt::SaveInvite() +
                    qt::Reply(401, "Unauthorized", "WWW-Authenticate: Digest realm=\"pbx.test\", nonce=\"n1\"") +
                    qt::Recv("ACK") + p.peer;
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  ASSERT_EQ(Open(), 0) << trace.All();
  bool refuse = p.refuse;
  ASSERT_TRUE(OnLibraryStack([refuse] {
    qs::Authenticator& a = CipiChannelMgrStack()->authenticator();
    a.SetMd5Hook(Md5Hex);
    a.SetSecretHook([refuse](const std::string& realm, const std::string&, std::string* u, std::string* pw) {
      *u = "fax";
      *pw = "pw";
      return !refuse && realm == "pbx.test";
    });
  }));
  ASSERT_EQ(MakeCall("sipp@127.0.0.1:" + std::to_string(sp)), 0) << trace.All();
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_MakeCallAuthenticated)) << trace.All();
  EXPECT_EQ(Find(Event_CIPI_Idle), nullptr) << "a challenge is no end of the call";
  if (p.drop) {
    std::unique_ptr<CIPI_cmd> drop(new CIPI_cmd{});
    drop->command = Command_CIPI_DropCall;
    drop->channel = ch;
    drop->u.drop.cause = 16;
    EXPECT_EQ(CIPI_SendCommand(drop.get()), 0) << trace.All();
  } else {
    std::unique_ptr<CIPI_cmd> again(new CIPI_cmd{});
    again->command = Command_CIPI_MakeCallAuthenticated;
    again->channel = ch;
    again->call_reference = &host_ref;
    Pcmu(&again->u.call.offer, 40000);
    EXPECT_EQ(CIPI_SendCommand(again.get()), p.refuse ? 1 : 0) << trace.All();
    if (p.refuse) Command(Command_CIPI_DropCall, ch);
  }
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  if (!p.drop && !p.refuse) {
    EXPECT_EQ(Codes(), (std::vector<int32_t>{Event_CIPI_OutboundInitiated, Event_CIPI_MakeCallAuthenticated,
                                             Event_CIPI_MediaAcknowledged, Event_CIPI_MediaSelected,
                                             Event_CIPI_Active, Event_CIPI_Idle}));
    EXPECT_EQ(Find(Event_CIPI_Idle)->subcause, 200);
  }
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Uas, LibraryChallenges,
    ::testing::Values(
        Challenged{"CredentialsThenAnswered",
                   "  <recv request=\"INVITE\">\n    <action>\n"
                   "      <verifyauth assign_to=\"ok\" username=\"fax\" password=\"pw\" />\n"
                   "      <ereg regexp=\"m=audio 40000 \" search_in=\"body\" check_it=\"true\" assign_to=\"m\" />\n"
                   "    </action>\n  </recv>\n  <Reference variables=\"m\" />\n"
                   "  <nop test=\"ok\" next=\"good\" />\n" +
                       qt::Reply(403, "Forbidden") + qt::Recv("ACK") +
                       "  <nop next=\"end\" />\n  <label id=\"good\" />\n" +
                       qt::Reply(200, "OK", "", true, true) + qt::Recv("ACK") + qt::Pause(50) + qt::UasBye() +
                       "  <label id=\"end\" />\n",
                   false, false},
        Challenged{"DroppedWhileUnauthenticated", qt::Pause(300), false, true},
        Challenged{"RefusingHookSendsNothing", qt::Pause(300), true, false}),
    [](const auto& i) { return std::string(i.param.name); });

/* A drop while INVITING as the wire shows it: the CANCEL leaves only after
 * the 180, and a 200 that crosses it is ACKed and then ended with BYE. */
struct DropOnWire {
  const char* name;
  std::string peer;
  long subcause, location;
  bool crossing;
};

class LibraryDropOnTheWire : public Calls, public ::testing::WithParamInterface<DropOnWire> {};

size_t IndexOf(const std::vector<std::string>& seq, const std::string& what) {
  for (size_t i = 0; i < seq.size(); ++i)
    if (seq[i] == what) return i;
  return seq.size();
}

std::string Joined(const std::vector<std::string>& seq) {
  std::string s;
  for (const std::string& x : seq) s += x + " ";
  return s;
}

TEST_P(LibraryDropOnTheWire, TsharkSeesTheDecidedOrder) {
  const DropOnWire& p = GetParam();
  ASSERT_EQ(Open(), 0) << trace.All();
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, p.peer, false, &sp));
  qt::WireCapture wire;
  std::string why;
  PYRN_REQUIRE_TOOL("tshark");
  if (!wire.Start({sp}, &why)) GTEST_SKIP() << why;
  ASSERT_EQ(MakeCall("sipp@127.0.0.1:" + std::to_string(sp)), 0);
  void* ch = cmd->channel;
  std::unique_ptr<CIPI_cmd> drop(new CIPI_cmd{});
  drop->command = Command_CIPI_DropCall;
  drop->channel = ch;
  drop->u.drop.cause = 16;
  EXPECT_EQ(CIPI_SendCommand(drop.get()), 0) << "the drop is remembered";
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  EXPECT_EQ(Find(Event_CIPI_Idle)->subcause, p.subcause);
  EXPECT_EQ(Find(Event_CIPI_Idle)->location, p.location);
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
  std::vector<std::string> seq =
      qt::WireCapture::Sequence(wire.Stop({"sip.Method", "sip.Status-Code", "sip.CSeq.method"}));
  size_t n = seq.size();
  size_t inv = IndexOf(seq, "INVITE"), ringing = IndexOf(seq, "180/INVITE"), cancel = IndexOf(seq, "CANCEL");
  ASSERT_LT(inv, n) << Joined(seq);
  ASSERT_LT(ringing, n) << Joined(seq);
  ASSERT_LT(cancel, n) << Joined(seq);
  EXPECT_LT(ringing, cancel) << "no CANCEL before a provisional response: " << Joined(seq);
  if (p.crossing) {
    size_t ok = IndexOf(seq, "200/INVITE"), ack = IndexOf(seq, "ACK"), bye = IndexOf(seq, "BYE");
    ASSERT_LT(bye, n) << Joined(seq);
    EXPECT_LT(ok, ack) << Joined(seq);
    EXPECT_LT(ack, bye) << "the crossing 200 is ACKed, then ended: " << Joined(seq);
    EXPECT_LT(IndexOf(seq, "200/BYE"), n) << Joined(seq);
  } else {
    EXPECT_LT(cancel, IndexOf(seq, "487/INVITE")) << Joined(seq);
    EXPECT_EQ(IndexOf(seq, "BYE"), n) << Joined(seq);
  }
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
}

INSTANTIATE_TEST_SUITE_P(
    Uas, LibraryDropOnTheWire,
    ::testing::Values(
        DropOnWire{"CancelAfterThe180",
                   qt::SaveInvite() + qt::Pause(200) + qt::Reply(180, "Ringing") + qt::Recv("CANCEL") +
                       qt::Reply(200, "OK") + qt::InviteReply(487, "Request Terminated") + qt::Recv("ACK"),
                   487, 3, false},
        DropOnWire{"Crossing200IsAckedThenEndedWithBye",
                   /* the peer answers the INVITE 200 although it has the
                    * CANCEL (its 200 left first, as far as it knows) */
                   qt::SaveInvite() + qt::Pause(200) + qt::Reply(180, "Ringing") + qt::Recv("CANCEL") +
                       qt::Reply(200, "OK") + qt::InviteReply(200, "OK") +
                       qt::Recv("ACK") + qt::Recv("BYE") + qt::Reply(200, "OK"),
                   200, 1, true}),
    [](const auto& i) { return std::string(i.param.name); });

/* NAT and identity as tshark decodes the INVITE: From, the first Via's
 * sent-by, Contact and the asserted identity name the NAT address, and
 * Privacy is none. */
TEST_F(Calls, NatAndIdentityAsTsharkDecodesThem) {
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, qt::Recv("INVITE") + qt::Reply(486, "Busy Here") + qt::Recv("ACK"), false, &sp));
  keys.Set("nat_sip_address", "203.0.113.9");
  keys.Set("sip_RFC3325_Identity", "1");
  ASSERT_EQ(Open(), 0) << trace.All();
  qt::WireCapture wire;
  std::string why;
  PYRN_REQUIRE_TOOL("tshark");
  if (!wire.Start({sp}, &why)) GTEST_SKIP() << why;
  ASSERT_EQ(MakeCall("sipp@127.0.0.1:" + std::to_string(sp)), 0) << trace.All();
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
  auto frames = wire.Stop({"sip.Method", "sip.from.host", "sip.Via.sent-by.address", "sip.contact.host",
                           "sip.pai.host", "sip.Privacy"});
  const qt::WireCapture::Frame* invite = nullptr;
  for (const auto& f : frames)
    if (f.at("sip.Method") == "INVITE") invite = &f;
  ASSERT_NE(invite, nullptr) << frames.size() << " SIP frames";
  EXPECT_EQ(invite->at("sip.from.host"), "203.0.113.9");
  EXPECT_EQ(invite->at("sip.Via.sent-by.address").substr(0, 11), "203.0.113.9");
  EXPECT_EQ(invite->at("sip.contact.host"), "203.0.113.9");
  EXPECT_EQ(invite->at("sip.pai.host"), "203.0.113.9");
  EXPECT_EQ(invite->at("sip.Privacy"), "none");
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
}

/* Credentials go only to the realm our registrar challenged REGISTER
 * with: before any such challenge, a call challenged in a foreign realm
 * is not answered. The host's MakeCallAuthenticated fails, and tshark
 * shows a single INVITE, without Authorization and without the
 * registrar's password. */
TEST_F(Calls, AForeignRealmGetsNoAuthorizationOnTheWire) {
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp,
                        qt::Recv("INVITE") +
                            qt::Reply(401, "Unauthorized",
                                      "WWW-Authenticate: Digest realm=\"evil.example\", nonce=\"e1\"") +
                            qt::Recv("ACK") + qt::Pause(300),
                        false, &sp));
  /* a registrar with credentials, whose REGISTER never goes (ticks are
   * the test's, and none is given) */
  CipiRegClientSetManualTicks(true);
  keys.Set("sip_registration_server1", "127.0.0.1:" + std::to_string(qt::FreePort()));
  keys.Set("sip_registration_server1_aor", "fax@127.0.0.1");
  keys.Set("sip_registration_server1_username", "fax");
  keys.Set("sip_registration_server1_password", "Reg-Pw-9");
  keys.Set("sip_registration_interval", "1");
  qt::WireCapture wire;
  std::string why;
  bool capturing = wire.Start({sp}, &why);
  ASSERT_EQ(Open(), 0) << trace.All();
  ASSERT_EQ(MakeCall("sipp@127.0.0.1:" + std::to_string(sp)), 0) << trace.All();
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_MakeCallAuthenticated)) << trace.All();
  std::unique_ptr<CIPI_cmd> again(new CIPI_cmd{});
  again->command = Command_CIPI_MakeCallAuthenticated;
  again->channel = ch;
  again->call_reference = &host_ref;
  Pcmu(&again->u.call.offer, 40000);
  EXPECT_EQ(CIPI_SendCommand(again.get()), 1) << "no credentials for a foreign realm";
  Command(Command_CIPI_DropCall, ch);
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
  CipiRegClientSetManualTicks(false);
  EXPECT_EQ(trace.All().find("Reg-Pw-9"), std::string::npos);
  PYRN_REQUIRE_TOOL("tshark");
  if (!capturing) GTEST_SKIP() << "no wire check: " << why;
  auto frames = wire.Stop({"sip.Method", "sip.Authorization", "sip.Proxy-Authorization"});
  int invites = 0;
  for (auto& f : frames) {
    if (f["sip.Method"] != "INVITE") continue;
    ++invites;
    EXPECT_EQ(f["sip.Authorization"], "");
    EXPECT_EQ(f["sip.Proxy-Authorization"], "");
  }
  EXPECT_EQ(invites, 1);
}

/* NAT on the requests of an answered call that go on transactions of
 * their own: the host's drop sends a BYE whose first Via and From name
 * the NAT address, like the INVITE's and the ACK's. */
TEST_F(Calls, NatAddressOnTheAckAndTheBye) {
  qt::Process sipp;
  uint16_t sp = 0;
  auto nat = [](const char* method, const char* var) {
    return std::string("  <recv request=\"") + method + "\">\n    <action>\n" +
           "      <ereg regexp=\"203\\.0\\.113\\.9\" search_in=\"hdr\" header=\"Via:\" check_it=\"true\" "
           "assign_to=\"" + var + "v\" />\n"
           "      <ereg regexp=\"fax@203\\.0\\.113\\.9\" search_in=\"hdr\" header=\"From:\" check_it=\"true\" "
           "assign_to=\"" + var + "f\" />\n"
           "    </action>\n  </recv>\n  <Reference variables=\"" + var + "v," + var + "f\" />\n";
  };
  std::string xml = qt::Recv("INVITE") + qt::Reply(200, "OK", "", true, true) + nat("ACK", "a") +
                    nat("BYE", "b") + qt::Reply(200, "OK");
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  keys.Set("nat_sip_address", "203.0.113.9");
  ASSERT_EQ(Open(), 0) << trace.All();
  ASSERT_EQ(MakeCall("sipp@127.0.0.1:" + std::to_string(sp)), 0) << trace.All();
  void* ch = cmd->channel;
  ASSERT_TRUE(Until(Event_CIPI_Active)) << trace.All();
  std::unique_ptr<CIPI_cmd> drop(new CIPI_cmd{});
  drop->command = Command_CIPI_DropCall;
  drop->channel = ch;
  drop->u.drop.cause = 16;
  ASSERT_EQ(CIPI_SendCommand(drop.get()), 0) << trace.All();
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  EXPECT_EQ(Find(Event_CIPI_Idle)->location, 1);
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "the ACK and the BYE named the NAT address";
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
}

/* Two gateways configured and none up (the keep-alive left the current
 * index at -1): MakeCall fails with 12, sends nothing and holds no
 * channel. */
TEST_F(Calls, NoGatewayUpIsResult12) {
  keys.Set("sip_default_gateway", "127.0.0.1:9");
  keys.Set("sip_gateway2", "127.0.0.1:11");
  ASSERT_EQ(Open(), 0) << trace.All();
  ASSERT_EQ(CipiChannelSetCurrentGatewayIndex(-1), 0);
  EXPECT_EQ(MakeCall("fax"), Error_CIPI_NoGatewayAvailable);
  EXPECT_EQ(cmd->channel, nullptr);
  EXPECT_EQ(CipiChannelMgrFreeChannels(), 4);
  EXPECT_TRUE(trace.Contains("No Gateway Available"));
}

/* A delayed offer (an INVITE without SDP): DelayedMediaOffer, the host's
 * offer goes in the 200, and the answer the ACK carries reaches the host
 * in MediaAcknowledged (RFC 3264 section 5). */
TEST_F(Calls, DelayedOfferAnswerInTheAckReachesTheHost) {
  ASSERT_EQ(Open(), 0) << trace.All();
  std::string ack = qt::UacRequest("ACK", 1);
  ack.replace(ack.find("Content-Length: 0"), 17,
              "Content-Type: application/sdp\n      Content-Length: [len]\n\n      v=0\n"
              "      o=sipp 1 1 IN IP4 [local_ip]\n      s=-\n      c=IN IP4 [local_ip]\n      t=0 0\n"
              "      m=audio 6010 RTP/AVP 0");
  std::string xml = qt::UacInvite("", false) +
                    "  <recv response=\"200\">\n    <action><ereg regexp=\"m=audio 41000 \" "
                    "search_in=\"body\" check_it=\"true\" assign_to=\"m\" /></action>\n  </recv>\n"
                    "  <Reference variables=\"m\" />\n" +
                    ack + qt::Pause(50) + qt::UacRequest("BYE", 2) + qt::RecvResponse(200);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, true, &sp));
  ASSERT_TRUE(Until(Event_CIPI_DelayedMediaOffer)) << trace.All();
  void* ch = channel;
  std::unique_ptr<CIPI_cmd> offer(new CIPI_cmd{});
  offer->command = Command_CIPI_SetMediaStream;
  offer->channel = ch;
  Pcmu(&offer->u.offer, 41000);
  ASSERT_EQ(CIPI_SendCommand(offer.get()), 0) << trace.All();
  ASSERT_EQ(Command(Command_CIPI_AnswerCall, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Active)) << trace.All();
  ASSERT_TRUE(acknowledged) << trace.All();
  ASSERT_EQ(acknowledged->u.offer.count, 1);
  EXPECT_EQ(acknowledged->u.offer.offers[0].port, 6010);
  ASSERT_TRUE(Until(Event_CIPI_Idle)) << trace.All();
  ASSERT_EQ(Command(Command_CIPI_Release, ch), 0);
  ASSERT_TRUE(Until(Event_CIPI_Released));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "the 200 carried the host's offer";
}

TEST_F(Calls, MakeCallRefusalsSendNothing) {
  keys.Set("sip_tcp_enable", "true");
  ASSERT_EQ(Open(), 0) << trace.All();
  int quiet = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len);
  std::string to = "x@127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  EXPECT_EQ(MakeCall(to, 3), Error_CIPI_BadTransport) << "TLS asked, no TLS engine";
  EXPECT_EQ(cmd->channel, nullptr);
  EXPECT_EQ(MakeCall(to + "\r\nX-Evil: 1"), Error_CIPI_InvalidParameter);
  EXPECT_EQ(cmd->channel, nullptr);
  cmd.reset(new CIPI_cmd{});
  cmd->command = Command_CIPI_MakeCall;
  snprintf(cmd->u.call.from, sizeof cmd->u.call.from, "a@b\nVia: evil");
  snprintf(cmd->u.call.destination, sizeof cmd->u.call.destination, "%s", to.c_str());
  Pcmu(&cmd->u.call.offer, 40000);
  EXPECT_EQ(CIPI_SendCommand(cmd.get()), Error_CIPI_InvalidParameter);
  EXPECT_EQ(CipiChannelMgrFreeChannels(), 4) << "no channel is held";
  usleep(100000);
  char buf[2048];
  EXPECT_LT(recv(quiet, buf, sizeof buf, MSG_DONTWAIT), 0) << "nothing reached the peer";
  close(quiet);
}

/* A destination's URI headers and the parameters that redirect or alter
 * the request (maddr, ttl, method) would reach the Request-URI and To as
 * they stand (RFC 3261 19.1.1 table, 19.1.5): MakeCall refuses them and
 * sends nothing. */
TEST_F(Calls, MakeCallRefusesUriHeadersAndRequestParameters) {
  ASSERT_EQ(Open(), 0) << trace.All();
  int quiet = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len);
  std::string to = "x@127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const std::string bad[] = {
      to + "?Subject=hi",
      "sip:" + to + "?Route=%3Csip:evil.example%3E",
      to + ";maddr=192.0.2.66",
      to + ";MADDR=192.0.2.66",
      to + ";transport=udp;ttl=5",
      to + ";method=BYE",
      "<sip:" + to + ";maddr=192.0.2.66>",
      to + ";lr;Method=REGISTER",
  };
  for (const std::string& d : bad) {
    EXPECT_EQ(MakeCall(d), Error_CIPI_InvalidParameter) << d;
    EXPECT_EQ(cmd->channel, nullptr) << d;
  }
  EXPECT_EQ(CipiChannelMgrFreeChannels(), 4) << "no channel is held";
  usleep(100000);
  char buf[2048];
  EXPECT_LT(recv(quiet, buf, sizeof buf, MSG_DONTWAIT), 0) << "nothing reached the peer";
  close(quiet);
}

}  // namespace
