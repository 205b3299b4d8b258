/* The Record-Route flag of a call leg through two kamailio proxies in
 * line, both record-routing: the stack calls SIPp through A and B; SIPp
 * then sends a re-INVITE back through B and A, which add Record-Route
 * headers of their own (marked ";re=1"). With the flag set the route set
 * stays (the BYE is routed as the call was) and the 200 echoes the
 * re-INVITE's Record-Route in order; with it clear the route set becomes
 * that Record-Route. */
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "callleg_scenarios.h"
#include "kamailio_peer.h"
#include "qeltsip_harness.h"
#include "stack/qs_stack.h"

namespace {

using namespace std::chrono;

// Runs the stack on a thread of its own and steers the call from its callbacks: ACK the 200,
// accept the re-INVITE, hang up once that is ACKed. On the way they record the Record-Route and
// Route headers the test compares. The test thread enters the stack only through OnStack and waits
// on cv for done. The parameter is the value of the leg's Record-Route flag.
class TwoProxies : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    PYRN_REQUIRE_TOOL("sipp");
    PYRN_REQUIRE_PEER(qt::HaveKamailio(), "kamailio", "kamailio");
    qs::StackConfig cfg;
    cfg.localUdp = {"127.0.0.1", 0};
    cfg.maxCallLegs = 4;
    cfg.maxTransactions = 64;
    // Leaves the ACK of a 2xx to the application, which is why state_changed has to call Ack;
    // without that call SIPp would wait for its ACK in vain.
    cfg.manualAckOn2xx = true;
    cfg.timers.t1_ms = 50;
    cfg.timers.t2_ms = 200;
    stack = qs::Stack::Construct(cfg);
    ASSERT_TRUE(stack);
    ASSERT_EQ(stack->GetLocalAddressV4(0, &ip, &port), QS_OK);
    qs::CallLegEvents ev;
    ev.state_changed = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
      // Called before the lock is taken: if Ack changes the state at once, this callback is
      // entered again, and a std::mutex can't be locked twice by one thread.
      if (s == qs::CALL_LEG_STATE_REMOTE_ACCEPTED) stack->calls().Ack(l);
      std::lock_guard<std::mutex> hold(lock);
      if (s == qs::CALL_LEG_STATE_TERMINATED) done = true;
      cv.notify_all();
    };
    // The re-INVITE's Record-Route values are collected top first, then it is accepted. Only the
    // peer's ACK of that exchange leads to the BYE, so the BYE shows the route set as the
    // re-INVITE left it.
    ev.modify_state_changed = [this](qs::CallLeg* l, qs::ModifyState s, qs::CallLegReason r) {
      if (s == qs::MODIFY_STATE_REINVITE_RCVD) {
        std::string v;
        for (int i = 0; l->received()->GetHeader(qs::HeaderType::RecordRoute, i, &v); ++i)
          reinvite_rr.push_back(v);
        stack->calls().Accept(l);
      }
      if (s == qs::MODIFY_STATE_IDLE && r == qs::CALL_LEG_REASON_REMOTE_ACK)
        stack->calls().Disconnect(l);
    };
    // Looks at outgoing messages for the two that matter. CSeq 2 is the number SIPp's scenario
    // gives its re-INVITE, so the 200 with that number is the answer to it.
    ev.msg_to_send = [this](qs::CallLeg*, qs::Message* m) {
      std::string v;
      if (m->is_request() && strcmp(m->method(), "BYE") == 0)
        for (int i = 0; m->GetHeader(qs::HeaderType::Route, i, &v); ++i) bye_route.push_back(v);
      if (!m->is_request() && m->status() == 200 && m->cseq_number() == 2)
        for (int i = 0; m->GetHeader(qs::HeaderType::RecordRoute, i, &v); ++i) ok_rr.push_back(v);
      return 0;
    };
    stack->calls().SetEvents(ev);
    loop = std::thread([this] {
      while (!stop) stack->engine().Wait(20);
    });
  }
  // The thread has to be joined before the stack member is destroyed, as it uses the engine until
  // it sees stop. joinable() covers a SetUp that ended before the thread was started.
  void TearDown() override {
    stop = true;
    if (loop.joinable()) loop.join();
  }
  // Runs fn on the loop's thread and blocks for its result. Capturing by reference works because
  // the locals outlive the wait. Called from a stack callback it would wait for itself forever.
  template <typename F>
  auto OnStack(F fn) -> decltype(fn()) {
    std::promise<decltype(fn())> p;
    auto f = p.get_future();
    stack->engine().Post([&] { p.set_value(fn()); });
    return f.get();
  }

  std::unique_ptr<qs::Stack> stack;
  std::string ip;
  uint16_t port = 0;
  std::thread loop;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  // Filled by callbacks without the lock. The test reads them after it has seen done under the
  // lock, which makes the writes that came before it visible.
  std::vector<std::string> reinvite_rr, bye_route, ok_rr;
};

TEST_P(TwoProxies, ReinviteRecordRouteFollowsTheFlag) {
  bool flag = GetParam();
  // SIPp's port is chosen up front because the call's target URI has to name it before SIPp is
  // asked anything.
  uint16_t pa = qt::FreePort(), pb = qt::FreePort(), ps = qt::FreePort();
  qt::Kamailio a, b;
  // A passes new requests on to B, whatever their Request-URI; B has no next port and relays to
  // the Request-URI, which is SIPp's address.
  ASSERT_TRUE(a.Start(pa, pb));
  ASSERT_TRUE(b.Start(pb, 0));
  /* SIPp answers with the Record-Route of the INVITE, then re-INVITEs
   * along its route set (B, then A) */
  std::string xml =
      "  <recv request=\"INVITE\" rrs=\"true\">\n    <action>\n"
      "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"From:\" assign_to=\"ifr\" />\n"
      "      <ereg regexp=\".*\" search_in=\"hdr\" header=\"To:\" assign_to=\"ito\" />\n"
      "      <ereg regexp=\"sip:[^>]*\" search_in=\"hdr\" header=\"Contact:\" assign_to=\"ict\" />\n"
      "    </action>\n  </recv>\n"
      "  <send>\n    <![CDATA[\n      SIP/2.0 200 OK\n      [last_Via:]\n      [last_From:]\n"
      "      [last_To:];tag=[pid]SIPpTag01[call_number]\n      [last_Call-ID:]\n      [last_CSeq:]\n"
      "      [last_Record-Route:]\n"
      "      Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>\n"
      "      Content-Length: 0\n\n    ]]>\n  </send>\n" +
      qt::Recv("ACK") + qt::Pause(50) +
      "  <send retrans=\"500\">\n    <![CDATA[\n      INVITE [$ict] SIP/2.0\n"
      "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "      From:[$ito];tag=[pid]SIPpTag01[call_number]\n      To:[$ifr]\n      [last_Call-ID:]\n"
      "      CSeq: 2 INVITE\n      [routes]\n"
      "      Contact: <sip:sipp@[local_ip]:[local_port];transport=[transport]>\n"
      "      Max-Forwards: 70\n      Content-Length: 0\n\n    ]]>\n  </send>\n" +
      qt::RecvResponse(100, true) + qt::RecvResponse(200) +
      "  <send>\n    <![CDATA[\n      ACK [$ict] SIP/2.0\n"
      "      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n"
      "      From:[$ito];tag=[pid]SIPpTag01[call_number]\n      To:[$ifr]\n      [last_Call-ID:]\n"
      "      CSeq: 2 ACK\n      [routes]\n      Max-Forwards: 70\n      Content-Length: 0\n\n"
      "    ]]>\n  </send>\n" +
      qt::Recv("BYE") + qt::Reply(200, "OK", "", false);
  std::string sipp_exe = qt::FindProgram("sipp");
  std::string sc = qt::WriteScenario("uas.xml", qt::Scenario(xml));
  qt::Process sipp;
  ASSERT_TRUE(sipp.Start({sipp_exe, "-sf", sc, "-i", "127.0.0.1", "-p", std::to_string(ps), "-m",
                          "1", "-timeout", "10s", "-nostdin", "-nd", "-t", "u1"},
                         sc + ".log"));
  // An INVITE relayed before SIPp has its socket would find nobody listening.
  ASSERT_TRUE(qt::WaitPortBound(ps, false, seconds(10)));
  // Creation, flag, outbound address and call happen in one posted function, so the flag and the
  // first hop are in place before the INVITE is built.
  ASSERT_EQ(OnStack([&] {
              qs::CallLeg* leg = stack->calls().Create(this);
              leg->SetIgnoreNonInitialRecordRoute(flag);
              // Sends the call to A first although the target URI names SIPp; otherwise the
              // proxies would be bypassed.
              leg->SetOutboundAddress("127.0.0.1", pa, qs::TransportType::Udp, false);
              return stack->calls().Make(leg, "<sip:qs@127.0.0.1>",
                                         ("<sip:sipp@127.0.0.1:" + std::to_string(ps) + ">").c_str());
            }),
            QS_OK);
  {
    std::unique_lock<std::mutex> hold(lock);
    // The predicate also covers a call that ended before the wait began.
    ASSERT_TRUE(cv.wait_for(hold, seconds(10), [&] { return done; }));
  }
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "SIPp saw its 200 and the BYE";
  std::string ra = "127.0.0.1:" + std::to_string(pa), rb = "127.0.0.1:" + std::to_string(pb);
  // The re-INVITE passes B and then A, and each proxy puts its header on top, so A's value comes
  // first.
  ASSERT_EQ(reinvite_rr.size(), 2u) << "both proxies record-routed the re-INVITE";
  EXPECT_NE(reinvite_rr[0].find(ra), std::string::npos) << reinvite_rr[0];
  EXPECT_NE(reinvite_rr[1].find(rb), std::string::npos) << reinvite_rr[1];
  ASSERT_EQ(bye_route.size(), 2u);
  EXPECT_NE(bye_route[0].find(ra), std::string::npos) << "the BYE goes to A first";
  EXPECT_NE(bye_route[1].find(rb), std::string::npos);
  // The order is A, B in either mode: the caller reverses the first INVITE's B, A, while the
  // re-INVITE's A, B is taken as it stands. Only the re=1 mark, which the proxies add to in-dialog
  // INVITEs, tells the old route set from the new one.
  for (const std::string& r : bye_route)
    EXPECT_EQ(r.find("re=1") != std::string::npos, !flag) << r;
  if (flag) {
    ASSERT_EQ(ok_rr, reinvite_rr) << "the 200 echoes R1, R2 in order";
  } else {
    EXPECT_TRUE(ok_rr.empty());
  }
}

// Names the two runs Set and Clear in place of the default index.
INSTANTIATE_TEST_SUITE_P(Flag, TwoProxies, ::testing::Values(true, false),
                         [](const auto& i) { return std::string(i.param ? "Set" : "Clear"); });

}  // namespace
