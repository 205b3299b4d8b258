/* Which request is a retransmission and which is a new one (RFC 3261
 * 17.2.3): a branch with the magic cookie "z9hG4bK" names a transaction
 * together with the top Via's sent-by and the method; a branch without
 * it, or none, falls back to RFC 2543's matching (Request-URI, To tag,
 * From tag, Call-ID, CSeq and top Via). Raw UDP peers on 127.0.0.1 place
 * calls on the stack layer, whose owner answers each; every INVITE and
 * every BYE that is a request of its own must reach the owner, and a
 * retransmission must not. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qeltsip_udp_peer.h"
#include "stack/qs_stack.h"

namespace {

using namespace std::chrono;

using Peer = qt::UdpPeer;

/* One call of a case: from which of the two peers, the branch of its
 * INVITE and of its BYE ("" for none), and how often each is sent. */
struct CallSpec {
  int peer;
  const char* invite_branch;
  const char* bye_branch;
  int copies = 1;
};

struct KeyCase {
  const char* name;
  std::vector<CallSpec> calls;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class TransactionKey : public ::testing::TestWithParam<KeyCase> {
 protected:
  void SetUp() override {
    stack = qt::LoopbackUdpStack(8, &port);
    ASSERT_TRUE(stack);
    qs::CallLegEvents ev;
    ev.created = [this](qs::CallLeg* l) {
      l->set_owner(this);
      ++created;
    };
    ev.state_changed = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
      if (s == qs::CALL_LEG_STATE_OFFERING) {
        l->outbound()->SetBody("application/sdp", "v=0\r\n", 5);
        stack->calls().Accept(l);
      }
      if (s == qs::CALL_LEG_STATE_DISCONNECTED) ++ended;
    };
    stack->calls().SetEvents(ev);
    loop.Start(stack.get());
  }
  void TearDown() override {
    loop.Stop();
    stack.reset();
  }
  static std::string Via(const Peer& p, const char* branch) {
    std::string v = "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(p.port());
    if (branch[0] != '\0') v += std::string(";branch=") + branch;
    return v + "\r\n";
  }
  static std::string Dialog(const Peer& p, const std::string& id, const std::string& to, int cseq,
                            const char* method) {
    return "Max-Forwards: 70\r\nFrom: <sip:peer@127.0.0.1>;tag=f-" + id + "\r\n" + to + "Call-ID: " + id +
           "\r\nCSeq: " + std::to_string(cseq) + " " + method + "\r\nContact: <sip:peer@127.0.0.1:" +
           std::to_string(p.port()) + ">\r\nContent-Length: 0\r\n\r\n";
  }

  std::unique_ptr<qs::Stack> stack;
  uint16_t port = 0;
  qt::EngineLoop loop;
  std::atomic<int> created{0};
  std::atomic<int> ended{0};
};

TEST_P(TransactionKey, EachRequestOfItsOwnReachesTheOwner) {
  const KeyCase& c = GetParam();
  Peer peers[2] = {Peer(port), Peer(port)};
  const size_t n = c.calls.size();
  std::vector<std::string> ids(n), tos(n);
  for (size_t i = 0; i < n; ++i) ids[i] = std::string(c.name) + "-" + std::to_string(i) + "@127.0.0.1";
  /* every INVITE first, so that each meets the others' transactions */
  for (size_t i = 0; i < n; ++i) {
    const CallSpec& s = c.calls[i];
    Peer& p = peers[s.peer];
    std::string invite = "INVITE sip:qs@127.0.0.1 SIP/2.0\r\n" + Via(p, s.invite_branch) +
                         Dialog(p, ids[i], "To: <sip:qs@127.0.0.1>\r\n", 1, "INVITE");
    for (int k = 0; k < s.copies; ++k) p.Send(invite);
  }
  for (size_t i = 0; i < n; ++i) {
    Peer& p = peers[c.calls[i].peer];
    std::string ok = p.Next("SIP/2.0 200", {"Call-ID: " + ids[i], "CSeq: 1 INVITE"}, seconds(10));
    ASSERT_FALSE(ok.empty()) << "call " << i << " is answered as a call of its own";
    tos[i] = "To: " + qt::HeaderValue(ok, "To") + "\r\n";
    p.Send("ACK sip:qs@127.0.0.1 SIP/2.0\r\n" + Via(p, ("z9hG4bK-ack" + std::to_string(i)).c_str()) +
           Dialog(p, ids[i], tos[i], 1, "ACK"));
  }
  /* the dialogs are up: each ACK reached its leg before the BYEs come */
  std::this_thread::sleep_for(milliseconds(100));
  for (size_t i = 0; i < n; ++i) {
    const CallSpec& s = c.calls[i];
    Peer& p = peers[s.peer];
    std::string bye = "BYE sip:peer-side@127.0.0.1 SIP/2.0\r\n" + Via(p, s.bye_branch) +
                      Dialog(p, ids[i], tos[i], 2, "BYE");
    for (int k = 0; k < s.copies; ++k) p.Send(bye);
  }
  for (size_t i = 0; i < n; ++i) {
    Peer& p = peers[c.calls[i].peer];
    EXPECT_FALSE(p.Next("SIP/2.0 200", {"Call-ID: " + ids[i], "CSeq: 2 BYE"}, seconds(10)).empty())
        << "call " << i << "'s BYE is answered as a request of its own";
  }
  for (int i = 0; i < 500 && ended.load() < static_cast<int>(n); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(created.load(), static_cast<int>(n)) << "one call for each INVITE, none for a copy";
  EXPECT_EQ(ended.load(), static_cast<int>(n)) << "each BYE ended its call";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransactionKey,
    ::testing::Values(
        /* control: RFC 3261 callers, a branch each */
        KeyCase{"DistinctBranches", {{0, "z9hG4bK-i1", "z9hG4bK-b1"}, {0, "z9hG4bK-i2", "z9hG4bK-b2"}}},
        /* RFC 2543 callers: no branch at all, or one without the cookie */
        KeyCase{"BranchlessInvites", {{0, "", "z9hG4bK-b1"}, {0, "", "z9hG4bK-b2"}}},
        KeyCase{"OldFormBranchesAlike", {{0, "1", "z9hG4bK-b1"}, {0, "1", "z9hG4bK-b2"}}},
        /* one branch from two sent-by addresses: two transactions */
        KeyCase{"OneBranchTwoSentBy", {{0, "z9hG4bK-same", "z9hG4bK-b1"}, {1, "z9hG4bK-same", "z9hG4bK-b2"}}},
        KeyCase{"BranchlessByes", {{0, "z9hG4bK-i1", ""}, {0, "z9hG4bK-i2", ""}}},
        /* retransmissions stay retransmissions, of either form */
        KeyCase{"CopiesWithBranches", {{0, "z9hG4bK-i1", "z9hG4bK-b1", 2}}},
        KeyCase{"CopiesWithoutBranches", {{0, "", "", 2}, {1, "", "", 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
