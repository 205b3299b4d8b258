/* The library in a host process of its own (the endpoint program, on the
 * plug-in's CIPI_ functions alone): it answers OPTIONS and closes on
 * SIGTERM; with 64 descriptors and 80 TCP connections offered, its loop
 * spends little processor time (the listener rests when descriptors run
 * out, instead of waking the loop again and again) and UDP is still
 * served. Under SIPp's flood of INVITEs that are never ACKed, each past
 * the sessions gets one 503 and OPTIONS are answered throughout; under
 * SIPp's flood of OPTIONS, the BYE of a DropCall and a REGISTER refresh
 * still leave, and each OPTIONS gets one answer. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "callleg_scenarios.h"
#include "qeltsip_harness.h"
#include "qeltsip_raw_peer.h"

namespace {

using namespace std::chrono;

#ifdef QELTSIP_ENDPOINT

std::vector<std::string> Keys(uint16_t port) {
  return {"sip_max_sessions=4", "sip_Contact=127.0.0.1:" + std::to_string(port), "sip_From=fax@127.0.0.1",
          "sip_tcp_enable=true"};
}

/* An OPTIONS from a raw UDP peer answered 200 within the limit. */
bool Answered(uint16_t port, const std::string& id, milliseconds limit) {
  qt::RawPeer peer(port);
  peer.Request("OPTIONS", id);
  auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (peer.Count(200).count(id) != 0) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

TEST(Endpoint, AnswersOptionsAndClosesOnSigterm) {
  uint16_t port = qt::FreePort();
  qt::Endpoint ep;
  ASSERT_TRUE(ep.Start(QELTSIP_ENDPOINT, Keys(port), seconds(10))) << ep.Output();
  EXPECT_TRUE(Answered(port, "ep-options-1", seconds(5))) << ep.Output();
  EXPECT_EQ(ep.Terminate(seconds(10)), 0) << ep.Output();
  EXPECT_NE(ep.Output().find("closed "), std::string::npos) << ep.Output();
}

TEST(Endpoint, EightyConnectionsOnSixtyFourDescriptorsCostLittleProcessor) {
  uint16_t port = qt::FreePort();
  std::vector<std::string> args{"--nofile", "64"};
  for (const std::string& k : Keys(port)) args.push_back(k);
  qt::Endpoint ep;
  ASSERT_TRUE(ep.Start(QELTSIP_ENDPOINT, args, seconds(10))) << ep.Output();
  std::vector<int> many;
  for (int i = 0; i < 80; ++i) {
    /* not waiting: connections past the listener's queue are left to the
     * kernel's SYN retries */
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    many.push_back(s);
  }
  std::this_thread::sleep_for(milliseconds(200));
  long before = ep.CpuMicros();
  std::this_thread::sleep_for(seconds(2));
  long after = ep.CpuMicros();
  ASSERT_GE(before, 0);
  ASSERT_GE(after, before);
  EXPECT_LT(after - before, 500000) << "processor time over two seconds, in microseconds";
  EXPECT_TRUE(Answered(port, "ep-options-2", seconds(5))) << "UDP is still served";
  for (int s : many) close(s);
  EXPECT_EQ(ep.Terminate(seconds(10)), 0) << ep.Output();
}

/* SIPp's counts of one scenario run (-trace_counts), by column name
 * ("4_503_Recv"), from the last line of its file; empty when unreadable. */
std::map<std::string, long> SippCounts(const std::string& path) {
  std::ifstream f(path);
  std::string head, line, last;
  if (!std::getline(f, head)) return {};
  while (std::getline(f, line))
    if (!line.empty()) last = line;
  std::map<std::string, long> counts;
  std::istringstream names(head), values(last);
  std::string name, value;
  while (std::getline(names, name, ';') && std::getline(values, value, ';'))
    counts[name] = strtol(value.c_str(), nullptr, 10);
  return counts;
}

/* SIPp on the scenario from port sp towards the endpoint's port, run in
 * the scenario's directory, where it writes its counts
 * ("<name>_<pid>_counts.csv"); the shell hands its pid on by exec. */
bool StartSipp(qt::Process& p, const std::string& sc, uint16_t sp, uint16_t port, const std::string& options) {
  const std::string dir = sc.substr(0, sc.rfind('/'));
  return p.Start({"/bin/sh", "-c",
                  "cd " + dir + " && exec " + qt::FindProgram("sipp") + " -sf " + sc + " -i 127.0.0.1 -p " +
                      std::to_string(sp) + " " + options + " -nd -nostdin -trace_counts -timeout 60s -t u1 127.0.0.1:" +
                      std::to_string(port)},
                 sc + ".log");
}

std::string CountsFile(const std::string& sc, pid_t pid) {
  std::string base = sc.substr(0, sc.rfind('.'));
  return base + "_" + std::to_string(pid) + "_counts.csv";
}

/* 3,000 INVITEs at 1,000 a second from SIPp, never ACKed and never
 * retransmitted (-nr), at the endpoint program with four sessions that
 * rings: four calls ring, and every other INVITE gets one 503, sent
 * statelessly (SIPp waits 1.7 s after it for a repeat that Timer G would
 * send at 0.5 and 1.5 s). An OPTIONS every 100 ms from another peer is
 * answered throughout, and one after the flood too. Only datagrams the
 * kernel dropped on loopback may go unanswered. */
TEST(EndpointFlood, UnackedInvitesPastTheSessionsGetOne503EachWhileOptionsAreAnswered) {
  PYRN_REQUIRE_TOOL("sipp");
  uint16_t port = qt::FreePort();
  qt::Endpoint ep;
  ASSERT_TRUE(ep.Start(QELTSIP_ENDPOINT, {"--ring", "sip_max_sessions=4", "sip_Contact=127.0.0.1:" + std::to_string(port),
                                          "sip_From=fax@127.0.0.1"},
                       seconds(10)))
      << ep.Output();
  const std::string xml = R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="invite flood">
  <send>
    <![CDATA[
      INVITE sip:fax@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: fax <sip:fax@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 INVITE
      Contact: <sip:sipp@[local_ip]:[local_port]>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=sipp 1 1 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio 6000 RTP/AVP 0
      a=rtpmap:0 PCMU/8000
    ]]>
  </send>
  <recv response="100" optional="true" timeout="8000" ontimeout="lost" />
  <recv response="180" optional="true" next="rang" timeout="8000" ontimeout="lost" />
  <recv response="183" optional="true" next="rang" timeout="8000" ontimeout="lost" />
  <recv response="503" timeout="8000" ontimeout="lost" />
  <recv response="503" timeout="1700" ontimeout="done" />
  <label id="lost" />
  <label id="rang" />
  <label id="done" />
</scenario>
)";
  const std::string sc = qt::WriteScenario("flood.xml", xml);
  ASSERT_FALSE(sc.empty());
  const uint16_t sp = qt::FreePort();
  qt::Process sipp;
  ASSERT_TRUE(StartSipp(sipp, sc, sp, port, "-m 3000 -r 1000 -l 5000 -nr"));
  const pid_t sipp_pid = sipp.pid();
  qt::RawPeer pinger(port);
  int pings = 0, status = -1;
  auto end = steady_clock::now() + seconds(60);
  while ((status = sipp.Wait(milliseconds(100))) == -1 && steady_clock::now() < end)
    pinger.Request("OPTIONS", "ping-" + std::to_string(pings++));
  ASSERT_NE(status, -1) << "SIPp ended";
  auto answered = [&] {
    int n = 0;
    for (int i = 0; i < pings; ++i) n += pinger.Answers("ping-" + std::to_string(i)) > 0;
    return n;
  };
  end = steady_clock::now() + seconds(5);
  while (answered() < pings && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_TRUE(Answered(port, "after-flood", seconds(5))) << "an OPTIONS after the flood is answered";
  const std::string counts_file = CountsFile(sc, sipp_pid);
  std::map<std::string, long> c = SippCounts(counts_file);
  ASSERT_FALSE(c.empty()) << "SIPp's counts in " << counts_file;
  long at_endpoint = qt::UdpDrops(port), at_sipp = qt::UdpDrops(sp), at_pinger = qt::UdpDrops(pinger.port());
  ASSERT_TRUE(at_endpoint >= 0 && at_sipp >= 0 && at_pinger >= 0) << "the kernel's UDP table is readable";
  const long dropped = at_endpoint + at_sipp + at_pinger;
  /* a call waits at whichever step it has reached: an unanswered one
   * times out there */
  const long rang = c["2_180_Recv"] + c["3_183_Recv"], refused = c["4_503_Recv"],
             lost = c["1_100_Timeout"] + c["2_180_Timeout"] + c["3_183_Timeout"] + c["4_503_Timeout"];
  EXPECT_EQ(c["0_INVITE_Sent"], 3000);
  EXPECT_EQ(c["5_503_Recv"], 0) << "no 503 was sent twice";
  EXPECT_LE(rang, 4) << "the four sessions";
  EXPECT_EQ(rang + refused + lost, 3000);
  EXPECT_LE(lost + (pings - answered()), dropped)
      << refused << " INVITEs refused, " << lost << " unanswered; " << answered() << " of " << pings
      << " OPTIONS answered; " << dropped << " datagrams dropped on loopback";
  EXPECT_EQ(ep.Terminate(seconds(10)), 0) << ep.Output();
}

/* The ringing endpoint answers now and registers at SIPp as registrar,
 * whose 200 grants 8 s: the refresh goes 3 s later (5 s before the end).
 * SIPp floods it with 400 OPTIONS at 80 a second (256 are held by
 * transactions, the share of one source; the rest are answered without
 * state), and a call from SIPp is dropped by the host 3.5 s after it went
 * Active, past the share: DropCall returns 0 and SIPp gets the BYE, the
 * REGISTER refresh reaches the registrar, and every OPTIONS gets one
 * answer but for what the kernel dropped on loopback. */
TEST(EndpointFlood, DropCallsByeAndARegisterRefreshLeaveDuringAnOptionsFlood) {
  PYRN_REQUIRE_TOOL("sipp");
  const uint16_t port = qt::FreePort(), rp = qt::FreePort(), cp = qt::FreePort(), fp = qt::FreePort();
  const std::string granted = "Expires: 8";
  const std::string registrar = qt::WriteScenario(
      "registrar.xml", qt::Scenario(qt::Recv("REGISTER") + qt::Reply(200, "OK", granted) +
                                    "  <recv request=\"REGISTER\" timeout=\"20000\" />\n" +
                                    qt::Reply(200, "OK", granted)));
  const std::string caller = qt::WriteScenario(
      "caller.xml", qt::Scenario(qt::UacInvite("", true) + qt::RecvResponse(100, true) +
                                 qt::RecvResponse(180, true) + qt::RecvResponse(183, true) +
                                 "  <recv response=\"200\" rrs=\"true\" />\n" + qt::UacRequest("ACK", 1) +
                                 "  <recv request=\"BYE\" timeout=\"20000\" />\n" + qt::Reply(200, "OK", "", false)));
  const std::string flood = qt::WriteScenario("options.xml", R"(<?xml version="1.0" encoding="ISO-8859-1" ?>
<scenario name="options flood">
  <send>
    <![CDATA[
      OPTIONS sip:fax@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: fax <sip:fax@[remote_ip]:[remote_port]>
      Call-ID: [call_id]
      CSeq: 1 OPTIONS
      Max-Forwards: 70
      Content-Length: 0
    ]]>
  </send>
  <recv response="200" timeout="8000" ontimeout="lost" />
  <recv response="200" timeout="1200" ontimeout="done" />
  <label id="lost" />
  <label id="done" />
</scenario>
)");
  ASSERT_FALSE(registrar.empty() || caller.empty() || flood.empty());
  qt::Process reg_sipp;
  ASSERT_TRUE(StartSipp(reg_sipp, registrar, rp, port, "-m 1"));
  ASSERT_TRUE(qt::WaitPortBound(rp, false, seconds(5))) << "the registrar listens";
  qt::Endpoint ep;
  ASSERT_TRUE(ep.Start(QELTSIP_ENDPOINT,
                       {"--answer", "--drop-after", "3500", "sip_max_sessions=4",
                        "sip_Contact=127.0.0.1:" + std::to_string(port), "sip_From=fax@127.0.0.1",
                        "sip_registration_server1=127.0.0.1:" + std::to_string(rp),
                        "sip_registration_server1_aor=fax@127.0.0.1", "sip_registration_server1_expires=8",
                        "sip_registration_interval=1"},
                       seconds(10)))
      << ep.Output();
  qt::Process flood_sipp, call_sipp;
  ASSERT_TRUE(StartSipp(flood_sipp, flood, fp, port, "-m 400 -r 80 -l 1000 -nr"));
  const pid_t flood_pid = flood_sipp.pid();
  ASSERT_TRUE(StartSipp(call_sipp, caller, cp, port, "-m 1"));
  EXPECT_EQ(call_sipp.Wait(seconds(30)), 0) << "SIPp's call got the BYE of the DropCall\n" << ep.Output();
  ASSERT_TRUE(ep.WaitFor("DropCall", seconds(1))) << ep.Output();
  const std::string out = ep.Output();
  const size_t at = out.find("DropCall");
  EXPECT_EQ(out.substr(out.find(" rc ", at), 6), " rc 0\n") << "DropCall returned 0\n" << out;
  EXPECT_EQ(reg_sipp.Wait(seconds(30)), 0) << "the registrar got the REGISTER and its refresh";
  ASSERT_NE(flood_sipp.Wait(seconds(30)), -1) << "the OPTIONS flood ended";
  std::map<std::string, long> c = SippCounts(CountsFile(flood, flood_pid));
  ASSERT_FALSE(c.empty()) << "SIPp's counts of the flood";
  long at_endpoint = qt::UdpDrops(port), at_sipp = qt::UdpDrops(fp);
  ASSERT_TRUE(at_endpoint >= 0 && at_sipp >= 0) << "the kernel's UDP table is readable";
  EXPECT_EQ(c["0_OPTIONS_Sent"], 400);
  EXPECT_EQ(c["2_200_Recv"], 0) << "no OPTIONS was answered twice";
  EXPECT_EQ(c["1_200_Recv"] + c["1_200_Timeout"], 400);
  EXPECT_LE(c["1_200_Timeout"], at_endpoint + at_sipp)
      << c["1_200_Recv"] << " of 400 OPTIONS answered; " << at_endpoint + at_sipp << " datagrams dropped on loopback";
  EXPECT_EQ(ep.Terminate(seconds(10)), 0) << ep.Output();
}

#endif

}  // namespace
