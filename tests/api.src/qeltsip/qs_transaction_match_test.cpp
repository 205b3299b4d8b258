/* How a received message finds its stand-alone transaction (RFC 3261
 * 17.1.3 and 17.2.3): a response by the top Via's branch and its CSeq
 * method (without regard to case) among the client transactions, a
 * request by branch and method among the server transactions; anything
 * else is stray or opens a new server transaction. The table is indexed by
 * branch, so the cases run among a thousand other transactions, and a
 * transaction that is gone is never matched again. Driven on the test's
 * thread, the stack's loop not running. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>

#include "stack/qs_stack.h"

namespace {

constexpr int kOthers = 1000;

std::string Request(const char* method, const std::string& branch, const std::string& id) {
  return std::string(method) + " sip:peer@127.0.0.1 SIP/2.0\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=" + branch + "\r\n"
         "From: <sip:qs@127.0.0.1>;tag=q" + id + "\r\nTo: <sip:peer@127.0.0.1>\r\n"
         "Call-ID: " + id + "@127.0.0.1\r\nCSeq: 1 " + method + "\r\n"
         "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

std::string Response(int status, const std::string& branch, const char* cseq_method) {
  return "SIP/2.0 " + std::to_string(status) + " Answer\r\n"
         "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=" + branch + "\r\n"
         "From: <sip:qs@127.0.0.1>;tag=q1\r\nTo: <sip:peer@127.0.0.1>;tag=p1\r\n"
         "Call-ID: r@127.0.0.1\r\nCSeq: 1 " + cseq_method + "\r\nContent-Length: 0\r\n\r\n";
}

class TransactionMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    /* the far end: a socket of ours, so that what the stack sends goes nowhere else */
    peer_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(peer_fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(peer_fd, reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_TRUE(qs::MakeAddress("127.0.0.1", ntohs(a.sin_port), &peer));
    qs::StackConfig cfg;
    cfg.localUdp = {"127.0.0.1", 0};
    cfg.maxCallLegs = 4;
    cfg.maxTransactions = 4 * kOthers;
    cfg.transactionReserve = 0;
    cfg.transactionsPerSource = 4 * kOthers;
    stack = qs::Stack::Construct(cfg);
    ASSERT_TRUE(stack);
    transc().SetStateCallback([this](qs::Transaction* t, qs::TranscState s, qs::TranscReason) {
      states[t] = s;
      ++reports;
    });
    /* a thousand client and server transactions that nothing below matches */
    for (int i = 0; i < kOthers; ++i) {
      ASSERT_NE(Send("OPTIONS", "z9hG4bKother-c" + std::to_string(i)), nullptr);
      Deliver(Request("OPTIONS", "z9hG4bKother-s" + std::to_string(i), "s" + std::to_string(i)));
    }
    ASSERT_EQ(transc().count(), 2u * kOthers);
    reports = 0;
    states.clear();
  }
  void TearDown() override {
    stack.reset();
    if (peer_fd >= 0) close(peer_fd);
  }
  qs::TranscMgr& transc() { return stack->transactions(); }
  /* a client transaction of ours on that branch */
  qs::Transaction* Send(const char* method, const std::string& branch) {
    std::string text = Request(method, branch, branch);
    std::unique_ptr<qs::Message> m(qs::Message::Parse(text.data(), text.size()));
    if (!m) return nullptr;
    int rc = 0;
    qs::Transaction* t = transc().SendRequest(std::move(m), peer, nullptr, &rc);
    return rc == QS_OK ? t : nullptr;
  }
  void Deliver(const std::string& text) {
    qs::Message* m = qs::Message::Parse(text.data(), text.size());
    ASSERT_NE(m, nullptr) << text;
    transc().OnMessage(m, peer);
  }

  int peer_fd = -1;
  qs::TransportAddress peer;
  std::unique_ptr<qs::Stack> stack;
  std::map<qs::Transaction*, qs::TranscState> states;
  int reports = 0;
};

/* A response among client transactions: which one it ends, if any. */
struct ResponseCase {
  const char* name;
  const char* branch;       /* the response's top Via branch */
  const char* cseq_method;  /* its CSeq method */
  int status;
  int ends;                 /* index of the transaction it reaches (0 OPTIONS, 1 CANCEL), -1 none */
  qs::TranscState state;
};

class ResponseMatch : public TransactionMatch, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(ResponseMatch, ReachesOnlyItsTransaction) {
  const ResponseCase& c = GetParam();
  /* two transactions on one branch (a CANCEL takes its INVITE's branch) */
  qs::Transaction* ours[2] = {Send("OPTIONS", "z9hG4bKmine"), Send("CANCEL", "z9hG4bKmine")};
  ASSERT_NE(ours[0], nullptr);
  ASSERT_NE(ours[1], nullptr);
  Deliver(Response(c.status, c.branch, c.cseq_method));
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(ours[i]->state(), i == c.ends ? c.state : qs::TRANSC_STATE_CLIENT_GEN_REQUEST_SENT) << i;
  EXPECT_EQ(reports, c.ends >= 0 && c.status >= 200 ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseMatch,
    ::testing::Values(
        ResponseCase{"FinalEndsIt", "z9hG4bKmine", "OPTIONS", 200, 0, qs::TRANSC_STATE_CLIENT_GEN_FINAL_RESPONSE_RCVD},
        ResponseCase{"MethodWithoutCase", "z9hG4bKmine", "options", 486, 0,
                     qs::TRANSC_STATE_CLIENT_GEN_FINAL_RESPONSE_RCVD},
        ResponseCase{"SameBranchOtherMethod", "z9hG4bKmine", "CANCEL", 200, 1,
                     qs::TRANSC_STATE_CLIENT_GEN_FINAL_RESPONSE_RCVD},
        ResponseCase{"ProvisionalOnlyProceeds", "z9hG4bKmine", "OPTIONS", 100, 0,
                     qs::TRANSC_STATE_CLIENT_GEN_PROCEEDING},
        ResponseCase{"ServiceUnavailableIsASendFailure", "z9hG4bKmine", "OPTIONS", 503, 0,
                     qs::TRANSC_STATE_CLIENT_MSG_SEND_FAILURE},
        ResponseCase{"MethodOfNoneIsStray", "z9hG4bKmine", "INFO", 200, -1, qs::TRANSC_STATE_IDLE},
        ResponseCase{"OtherBranchIsStray", "z9hG4bKyours", "OPTIONS", 200, -1, qs::TRANSC_STATE_IDLE},
        ResponseCase{"ServerBranchIsNoClients", "z9hG4bKother-s7", "OPTIONS", 200, -1, qs::TRANSC_STATE_IDLE}),
    [](const auto& info) { return std::string(info.param.name); });

/* A transaction that is gone is not found again by its branch, and a
 * repeated final response is absorbed. */
TEST_F(TransactionMatch, AFinishedOrTerminatedTransactionIsNoLongerMatched) {
  qs::Transaction* t = Send("OPTIONS", "z9hG4bKonce");
  ASSERT_NE(t, nullptr);
  Deliver(Response(200, "z9hG4bKonce", "OPTIONS"));
  Deliver(Response(200, "z9hG4bKonce", "OPTIONS"));
  EXPECT_EQ(reports, 1) << "the retransmitted final response is absorbed";
  ASSERT_EQ(transc().Terminate(t), QS_OK);
  Deliver(Response(200, "z9hG4bKonce", "OPTIONS"));
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(transc().count(), 2u * kOthers);
}

/* A request on a branch a server transaction holds is its retransmission
 * (no new transaction); another method on that branch, or the same
 * request once its transaction is gone, opens a new one. */
TEST_F(TransactionMatch, ARetransmittedRequestOpensNoSecondTransaction) {
  Deliver(Request("MESSAGE", "z9hG4bKtheirs", "m1"));
  ASSERT_EQ(reports, 1);
  ASSERT_EQ(states.size(), 1u);
  qs::Transaction* first = states.begin()->first;
  ASSERT_EQ(transc().Respond(first, 200, nullptr), QS_OK);
  Deliver(Request("MESSAGE", "z9hG4bKtheirs", "m1"));
  EXPECT_EQ(reports, 1) << "answered again from the transaction, not reported";
  EXPECT_EQ(transc().count(), 2u * kOthers + 1);
  Deliver(Request("INFO", "z9hG4bKtheirs", "m2"));
  EXPECT_EQ(reports, 2);
  EXPECT_EQ(transc().count(), 2u * kOthers + 2);
  ASSERT_EQ(transc().Terminate(first), QS_OK);
  Deliver(Request("MESSAGE", "z9hG4bKtheirs", "m3"));
  EXPECT_EQ(reports, 3);
  EXPECT_EQ(transc().count(), 2u * kOthers + 2);
}

}  // namespace
