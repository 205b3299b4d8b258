/* The next hop of in-dialog requests when the peer's Contact names its
 * host (RFC 3261 12.2.1.1, RFC 3263 4), against the stack layer over UDP
 * on 127.0.0.1 from a plain socket and the harness's DNS responder: a
 * lookup's completion that arrives after the hop has changed belongs to
 * the old hop and is ignored; the requests waiting go where the new hop's
 * lookup says. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qeltsip_harness.h"
#include "qeltsip_udp_peer.h"
#include "stack/qs_stack.h"

namespace {

using namespace std::chrono;

using Peer = qt::UdpPeer;

class NextHop : public ::testing::Test {
 protected:
  void Start() {
    stack = qt::LoopbackUdpStack(4, &port);
    ASSERT_TRUE(stack);
    qs::CallLegEvents ev;
    ev.created = [this](qs::CallLeg* l) {
      l->set_owner(this);
      leg = l;
    };
    ev.state_changed = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
      state = s;
      if (s == qs::CALL_LEG_STATE_OFFERING) {
        l->outbound()->SetBody("application/sdp", "v=0\r\n", 5);
        stack->calls().Accept(l);
      }
    };
    ev.transc_state_changed = [this](qs::CallLeg*, qs::Transaction*, qs::LegTranscState s) {
      if (s == qs::LEG_TRANSC_CLIENT_MSG_SEND_FAILURE) ++send_failures;
    };
    stack->calls().SetEvents(ev);
    loop.Start(stack.get());
  }
  void TearDown() override {
    loop.Stop();
    stack.reset();
  }
  template <typename F>
  auto OnStack(F fn) -> decltype(fn()) {
    std::promise<decltype(fn())> p;
    auto f = p.get_future();
    stack->engine().Post([&] { p.set_value(fn()); });
    return f.get();
  }
  /* A call from the peer, answered and ACKed, whose Contact names
   * contact_host; the To header of the dialog ("To: ...\r\n"), or "". */
  std::string Connect(Peer& peer, const std::string& contact_host) {
    peer.Send("INVITE sip:qs@127.0.0.1 SIP/2.0\r\n" + Via(peer, "inv") + "Max-Forwards: 70\r\n" + From() +
              "To: <sip:qs@127.0.0.1>\r\nCall-ID: hop-1\r\nCSeq: 1 INVITE\r\nContact: <sip:peer@" + contact_host +
              ":" + std::to_string(peer.port()) + ">\r\nContent-Length: 0\r\n\r\n");
    std::string ok = peer.Next("SIP/2.0 200", seconds(5));
    if (ok.empty()) return "";
    std::string to = "To: " + qt::HeaderValue(ok, "To") + "\r\n";
    peer.Send("ACK sip:qs@127.0.0.1 SIP/2.0\r\n" + Via(peer, "ack") + "Max-Forwards: 70\r\n" + From() + to +
              "Call-ID: hop-1\r\nCSeq: 1 ACK\r\nContent-Length: 0\r\n\r\n");
    auto end = steady_clock::now() + seconds(5);
    while (state != qs::CALL_LEG_STATE_CONNECTED && steady_clock::now() < end)
      std::this_thread::sleep_for(milliseconds(5));
    return state == qs::CALL_LEG_STATE_CONNECTED ? to : "";
  }
  /* The peer's re-INVITE moving the target to contact_host. */
  static std::string Reinvite(const Peer& peer, const std::string& to, const std::string& contact_host) {
    return "INVITE sip:qs@127.0.0.1 SIP/2.0\r\n" + Via(peer, "re") + "Max-Forwards: 70\r\n" + From() + to +
           "Call-ID: hop-1\r\nCSeq: 2 INVITE\r\nContact: <sip:peer@" + contact_host + ":" +
           std::to_string(peer.port()) + ">\r\nContent-Length: 0\r\n\r\n";
  }
  static std::string Via(const Peer& peer, const std::string& branch) {
    return "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) + ";branch=z9hG4bK-" + branch + "\r\n";
  }
  static std::string From() { return "From: <sip:peer@127.0.0.1>;tag=p1\r\n"; }
  /* The message handed to the stack as if it came from the peer now. */
  void Deliver(const Peer& peer, const std::string& m) {
    qs::TransportAddress a;
    qs::MakeAddress("127.0.0.1", peer.port(), &a);
    stack->transport().Deliver(m.data(), m.size(), a);
  }

  std::unique_ptr<qs::Stack> stack;
  uint16_t port = 0;
  qt::EngineLoop loop;
  qs::CallLeg* leg = nullptr;
  std::atomic<int> state{-1};
  std::atomic<int> send_failures{0};
};

/* Our OPTIONS waits on the lookup of the Contact's host, and that lookup
 * cannot start: its failure is reported at the stack's next turn. In the
 * same turn, the peer's re-INVITE moves the target to another name and a
 * second OPTIONS starts that name's lookup. The late failure is the old
 * hop's: it must neither fail the requests nor forget the lookup under
 * way; both OPTIONS reach the address the new name resolves to. */
TEST_F(NextHop, ALateCompletionOfTheOldHopIsIgnored) {
  qt::DnsResponder dns;
  dns.AddA("new.test", "127.0.0.1");
  dns.Delay("new.test", milliseconds(200));
  Start();
  ASSERT_EQ(OnStack([&] { return stack->resolver().SetServers(dns.server().c_str()); }), QS_OK);
  Peer peer(port);
  const std::string to = Connect(peer, "old.test");
  ASSERT_FALSE(to.empty()) << "the call is up";
  const std::string reinvite = Reinvite(peer, to, "new.test");
  std::vector<int> rcs = OnStack([&] {
    std::vector<int> r(2, -1);
    stack->resolver().FailResolvesAfter(0);
    qs::Transaction* first = stack->calls().SendInCall(leg, "OPTIONS", &r[0]);
    Deliver(peer, reinvite);
    qs::Transaction* second = stack->calls().SendInCall(leg, "OPTIONS", &r[1]);
    if (first != nullptr || second != nullptr) r.push_back(-2);
    return r;
  });
  ASSERT_EQ(rcs, std::vector<int>({QS_OK, QS_OK})) << "both wait for a lookup";
  int reached = 0;
  for (int i = 0; i < 2; ++i) reached += peer.Next("OPTIONS ", seconds(3)).empty() ? 0 : 1;
  EXPECT_EQ(reached, 2) << "both OPTIONS went where the new name resolves";
  EXPECT_EQ(send_failures, 0) << "the old hop's late failure failed nothing";
}

/* Our OPTIONS waits on the lookup of the Contact's host; before the
 * answer, the peer's re-INVITE moves the target to another name. When
 * the first lookup ends, the OPTIONS must wait again, for the new name:
 * it is not reported failed, and it reaches the peer. */
TEST_F(NextHop, ARequestWaitingAgainForANewHopIsNotReportedFailed) {
  qt::DnsResponder dns;
  dns.AddA("old.test", "127.0.0.1");
  dns.AddA("new.test", "127.0.0.1");
  dns.Delay("old.test", milliseconds(200));
  dns.Delay("new.test", milliseconds(200));
  Start();
  ASSERT_EQ(OnStack([&] { return stack->resolver().SetServers(dns.server().c_str()); }), QS_OK);
  Peer peer(port);
  const std::string to = Connect(peer, "old.test");
  ASSERT_FALSE(to.empty()) << "the call is up";
  const std::string reinvite = Reinvite(peer, to, "new.test");
  int rc = OnStack([&] {
    int r = -1;
    if (stack->calls().SendInCall(leg, "OPTIONS", &r) != nullptr) return -2;
    Deliver(peer, reinvite);
    return r;
  });
  ASSERT_EQ(rc, QS_OK) << "the OPTIONS waits for the lookup";
  std::string options = peer.Next("OPTIONS ", seconds(5));
  EXPECT_FALSE(options.empty()) << "the OPTIONS reached the peer";
  EXPECT_EQ(send_failures, 0) << "a request that waits again is not a failed one";
}

}  // namespace
