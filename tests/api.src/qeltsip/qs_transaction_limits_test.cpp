/* The transaction table under requests from outside our calls, against
 * the stack layer over UDP from raw sockets: out-of-dialog server
 * transactions leave a reserve for our own requests and each source
 * address holds a bounded share; a request past either limit is answered
 * once, statelessly (an OPTIONS 200 with what the owner adds, anything
 * else 503), never dropped; a merged copy of a request gets 482. */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "qeltsip_raw_peer.h"
#include "stack/qs_stack.h"

namespace {

using namespace std::chrono;

class TableLimits : public ::testing::Test {
 protected:
  void Start(int table, int reserve, int per_source, uint32_t t1_ms = 500) {
    qs::StackConfig cfg;
    cfg.timers.t1_ms = t1_ms;
    cfg.localUdp = {"127.0.0.1", 0};
    cfg.maxCallLegs = 4;
    cfg.maxTransactions = table;
    cfg.transactionReserve = reserve;
    cfg.transactionsPerSource = per_source;
    stack = qs::Stack::Construct(cfg);
    ASSERT_TRUE(stack);
    std::string ip;
    ASSERT_EQ(stack->GetLocalAddressV4(0, &ip, &port), QS_OK);
    /* answered at once, as the library answers an OPTIONS: the slot is
     * then held for Timer J (64*T1) */
    stack->transactions().SetStateCallback([this](qs::Transaction* t, qs::TranscState s, qs::TranscReason) {
      if (s == qs::TRANSC_STATE_SERVER_GEN_REQUEST_RCVD) {
        ++requests;
        stack->transactions().Respond(t, 200, nullptr, {{"Allow", "OPTIONS"}});
      }
      if (s == qs::TRANSC_STATE_CLIENT_GEN_FINAL_RESPONSE_RCVD) ++finals;
    });
    stack->transactions().SetStatelessAnswer(
        [](const qs::Message& req, std::vector<std::pair<std::string, std::string>>* h) {
          if (strcmp(req.method(), "OPTIONS") != 0) return 503;
          h->push_back({"Allow", "OPTIONS"});
          return 200;
        });
    loop = std::thread([this] {
      while (!stop) stack->engine().Wait(20);
    });
  }
  void TearDown() override {
    stop = true;
    if (loop.joinable()) loop.join();
    stack.reset();
  }
  template <typename F>
  auto OnStack(F fn) -> decltype(fn()) {
    std::promise<decltype(fn())> p;
    auto f = p.get_future();
    stack->engine().Post([&] { p.set_value(fn()); });
    return f.get();
  }
  /* waits (bounded) until every Call-ID of the batch has an answer */
  static bool AllAnswered(qt::RawPeer& peer, const std::string& prefix, int n) {
    auto limit = steady_clock::now() + seconds(10);
    for (;;) {
      int answered = 0;
      for (int i = 0; i < n; ++i) answered += peer.Answers(prefix + std::to_string(i)) > 0;
      if (answered == n) return true;
      if (steady_clock::now() >= limit) return false;
      std::this_thread::sleep_for(milliseconds(10));
    }
  }

  std::unique_ptr<qs::Stack> stack;
  uint16_t port = 0;
  std::thread loop;
  std::atomic<bool> stop{false};
  std::atomic<int> finals{0};
  std::atomic<int> requests{0};
};

/* A table of 200 with a reserve of 72 (2N + 64 for four sessions) and 400
 * OPTIONS: 128 held, the rest answered statelessly, each exactly once;
 * our own request still finds a slot and completes. */
TEST_F(TableLimits, OptionsPastTheShareAreAnsweredOnceAndOurRequestsStillLeave) {
  Start(200, 72, 256);
  qt::RawPeer peer(port);
  /* in batches, each answered before the next goes: no datagram is lost
   * to a full socket buffer on a busy machine */
  for (int b = 0; b < 400; b += 20) {
    for (int i = b; i < b + 20; ++i) peer.Request("OPTIONS", "opt-" + std::to_string(i));
    ASSERT_TRUE(AllAnswered(peer, "opt-", b + 20)) << "every OPTIONS was answered";
  }
  std::this_thread::sleep_for(milliseconds(100));
  for (int i = 0; i < 400; ++i) {
    std::string id = "opt-" + std::to_string(i);
    EXPECT_EQ(peer.Answers(id), 1) << id;
    EXPECT_NE(peer.Last(id).find("Allow: OPTIONS"), std::string::npos) << peer.Last(id);
  }
  EXPECT_EQ(OnStack([&] { return stack->transactions().count(); }), 128u);
  EXPECT_EQ(OnStack([&] { return stack->transactions().answered_statelessly(); }), 272u);
  /* our own request (a REGISTER refresh, a BYE) takes a slot of the reserve */
  qt::RawPeer registrar(0);
  int rc = OnStack([&] {
    qs::Transaction* t = stack->transactions().Create(nullptr);
    if (t == nullptr) return -100;
    stack->transactions().SetOutbound(t, "127.0.0.1", port, qs::TransportType::Udp);
    return stack->transactions().Make(t, "MESSAGE", "<sip:qs@127.0.0.1>;tag=1", "<sip:qs@127.0.0.1>",
                                      "sip:qs@127.0.0.1", 1);
  });
  EXPECT_EQ(rc, QS_OK) << "the reserve is left to our requests";
}

/* One source holds at most its share; another source still gets a slot. */
TEST_F(TableLimits, OneSourceHoldsItsShareAndAnotherIsServed) {
  Start(200, 72, 10);
  qt::RawPeer one(port, "127.0.0.1");
  for (int i = 0; i < 20; ++i) one.Request("OPTIONS", "one-" + std::to_string(i));
  ASSERT_TRUE(AllAnswered(one, "one-", 20));
  EXPECT_EQ(OnStack([&] { return stack->transactions().count(); }), 10u);
  qt::RawPeer two(port, "127.0.0.2");
  two.Request("OPTIONS", "two-0");
  two.Request("NOTIFY", "two-1");
  ASSERT_TRUE(AllAnswered(two, "two-", 2));
  EXPECT_EQ(OnStack([&] { return stack->transactions().count(); }), 12u) << "the other source's two were taken";
  one.Request("NOTIFY", "one-notify");
  auto limit = steady_clock::now() + seconds(5);
  while (one.Answers("one-notify") == 0 && steady_clock::now() < limit) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(one.Count(503)["one-notify"], 1) << "past its share, a request other than OPTIONS gets 503";
}

/* A request without a To tag whose Call-ID, From tag and CSeq are those
 * of a live transaction, on another branch, reached us twice by two
 * paths: the copy gets 482 (RFC 3261 8.2.2.2) and the owner sees the
 * request once; another CSeq, or another From tag, is a request of its
 * own. */
TEST_F(TableLimits, AMergedRequestGets482AndTheOwnerSeesItOnce) {
  Start(200, 72, 256);
  qt::RawPeer peer(port);
  auto options = [&](const std::string& branch, const std::string& from_tag, int cseq) {
    peer.Send("OPTIONS sip:qs@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) +
              ";branch=z9hG4bK-" + branch + "\r\nMax-Forwards: 70\r\nFrom: <sip:peer@127.0.0.1>;tag=" + from_tag +
              "\r\nTo: <sip:qs@127.0.0.1>\r\nCall-ID: merged-1\r\nCSeq: " + std::to_string(cseq) +
              " OPTIONS\r\nContent-Length: 0\r\n\r\n");
  };
  auto answers = [&](int status) {
    auto m = peer.Count(status);
    auto it = m.find("merged-1");
    return it == m.end() ? 0 : it->second;
  };
  auto wait_answers = [&](int n) {
    auto end = steady_clock::now() + seconds(5);
    while (answers(200) + answers(482) < n && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
  };
  options("first", "a", 1);
  wait_answers(1);
  options("second", "a", 1); /* the same request by another path */
  wait_answers(2);
  EXPECT_EQ(answers(200), 1);
  EXPECT_EQ(answers(482), 1) << "the merged copy";
  EXPECT_EQ(requests, 1) << "the owner saw the request once";
  options("third", "a", 2);  /* the next request of that peer */
  options("fourth", "b", 1); /* another peer's */
  wait_answers(4);
  EXPECT_EQ(answers(200), 3);
  EXPECT_EQ(answers(482), 1);
  EXPECT_EQ(requests, 3);
}

/* A source at its share sends a copy of its live request on another
 * branch: the limits judge first, so the copy is answered statelessly
 * like every other request past the share (an OPTIONS 200), without the
 * table being searched for a merged request; the owner sees the request
 * once. */
TEST_F(TableLimits, ASourcePastItsShareIsAnsweredBeforeTheMergeCheck) {
  Start(200, 72, 1);
  qt::RawPeer peer(port);
  auto options = [&](const std::string& branch) {
    peer.Send("OPTIONS sip:qs@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) +
              ";branch=z9hG4bK-" + branch + "\r\nMax-Forwards: 70\r\nFrom: <sip:peer@127.0.0.1>;tag=a" +
              "\r\nTo: <sip:qs@127.0.0.1>\r\nCall-ID: share-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
  };
  options("first");
  auto end = steady_clock::now() + seconds(5);
  while (peer.Answers("share-1") < 1 && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
  options("second");
  end = steady_clock::now() + seconds(5);
  while (peer.Answers("share-1") < 2 && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(peer.Count(200)["share-1"], 2) << "the held request's answer and the stateless one";
  EXPECT_EQ(peer.Count(482)["share-1"], 0);
  EXPECT_EQ(requests, 1) << "the owner saw the request once";
  EXPECT_EQ(OnStack([&] { return stack->transactions().answered_statelessly(); }), 1u);
}

/* Once the first transaction has ended (Timer J, 64*T1 with a short T1),
 * the same request on another branch is no merged copy: it is served as
 * a request of its own. */
TEST_F(TableLimits, ACopyAfterTheFirstTransactionEndedIsServed) {
  Start(200, 72, 256, 10);
  qt::RawPeer peer(port);
  auto options = [&](const std::string& branch) {
    peer.Send("OPTIONS sip:qs@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + std::to_string(peer.port()) +
              ";branch=z9hG4bK-" + branch + "\r\nMax-Forwards: 70\r\nFrom: <sip:peer@127.0.0.1>;tag=a" +
              "\r\nTo: <sip:qs@127.0.0.1>\r\nCall-ID: ended-1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
  };
  options("first");
  auto end = steady_clock::now() + seconds(5);
  while ((peer.Answers("ended-1") < 1 || OnStack([&] { return stack->transactions().count(); }) != 0) &&
         steady_clock::now() < end)
    std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(OnStack([&] { return stack->transactions().count(); }), 0u) << "the first transaction ended";
  options("second");
  end = steady_clock::now() + seconds(5);
  while (peer.Answers("ended-1") < 2 && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(peer.Count(200)["ended-1"], 2);
  EXPECT_EQ(peer.Count(482)["ended-1"], 0);
  EXPECT_EQ(requests, 2) << "the owner saw both";
}

}  // namespace
