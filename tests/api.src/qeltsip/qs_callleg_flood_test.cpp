/* INVITEs that no call leg takes, against the stack layer over UDP on
 * 127.0.0.1 from a raw socket: past the sessions each gets one 503, sent
 * statelessly and never repeated; other answers sent without a leg (481
 * for an unknown dialog) are kept for their retransmissions up to a
 * bound, past which they go out once too. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "qeltsip_raw_peer.h"
#include "stack/qs_stack.h"

namespace {

using namespace std::chrono;

class Flood : public ::testing::Test {
 protected:
  void Start(int lingering) {
    qs::StackConfig cfg;
    cfg.localUdp = {"127.0.0.1", 0};
    cfg.maxCallLegs = 4;
    cfg.maxTransactions = 64;
    /* short timers: Timer G would repeat an answer every few tens of ms */
    cfg.timers.t1_ms = 20;
    cfg.timers.t2_ms = 80;
    cfg.maxLingeringAnswers = lingering;
    stack = qs::Stack::Construct(cfg);
    ASSERT_TRUE(stack);
    std::string ip;
    ASSERT_EQ(stack->GetLocalAddressV4(0, &ip, &port), QS_OK);
    qs::CallLegEvents ev;
    /* the legs are taken and never answered: the sessions stay full */
    ev.created = [this](qs::CallLeg* l) { l->set_owner(this); };
    stack->calls().SetEvents(ev);
    loop = std::thread([this] {
      while (!stop) stack->engine().Wait(20);
    });
  }
  void TearDown() override {
    stop = true;
    if (loop.joinable()) loop.join();
    stack.reset();
  }
  size_t LingeringLegLess() {
    std::promise<size_t> p;
    stack->engine().Post([&] { p.set_value(stack->calls().lingering_leg_less()); });
    auto f = p.get_future();
    return f.wait_for(seconds(5)) == std::future_status::ready ? f.get() : 99999;
  }

  std::unique_ptr<qs::Stack> stack;
  uint16_t port = 0;
  std::thread loop;
  std::atomic<bool> stop{false};
};

TEST_F(Flood, EachInvitePastTheSessionsGetsOne503) {
  Start(1024);
  qt::RawPeer peer(port);
  constexpr int kInvites = 3000;
  /* 1,000 a second, in bursts of 50; a burst goes once the last one's
   * answers are in (or after at most 500 ms), so that a slow machine (a
   * sanitizer tree beside other tests) loses no datagram to a full socket
   * buffer on loopback, which would look like an unanswered INVITE */
  for (int i = 0; i < kInvites; ++i) {
    peer.Request("INVITE", "flood-" + std::to_string(i));
    if (i % 50 != 49) continue;
    std::this_thread::sleep_for(milliseconds(50));
    const size_t due = static_cast<size_t>(i + 1 - 4);
    auto limit = steady_clock::now() + milliseconds(500);
    while (peer.Count(503).size() < due && steady_clock::now() < limit)
      std::this_thread::sleep_for(milliseconds(5));
  }
  /* Timer G would have repeated each 503 several times by now */
  std::this_thread::sleep_for(milliseconds(700));
  std::map<std::string, int> refused = peer.Count(503);
  int repeated = 0;
  for (const auto& r : refused) repeated += r.second > 1;
  EXPECT_EQ(repeated, 0) << "a 503 was sent more than once";
  EXPECT_GE(refused.size(), static_cast<size_t>(kInvites - 4 - kInvites / 50))
      << "nearly every INVITE past the four sessions was answered";
  EXPECT_EQ(LingeringLegLess(), 0u) << "no 503 is kept";
}

TEST_F(Flood, AnswersWithoutALegAreKeptUpToTheBound) {
  Start(16);
  qt::RawPeer peer(port);
  for (int i = 0; i < 50; ++i) peer.Request("INVITE", "flood-" + std::to_string(i), "gone");
  auto limit = steady_clock::now() + seconds(5);
  while (peer.Count(481).size() < 50 && steady_clock::now() < limit) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(peer.Count(481).size(), 50u) << "each unknown dialog was answered";
  EXPECT_EQ(LingeringLegLess(), 16u);
  /* kept answers are repeated until their ACK; the others are not */
  std::this_thread::sleep_for(milliseconds(300));
  int repeated = 0;
  for (const auto& r : peer.Count(481)) repeated += r.second > 1;
  EXPECT_EQ(repeated, 16);
  /* and they end after 64*T1 */
  limit = steady_clock::now() + seconds(5);
  while (LingeringLegLess() != 0 && steady_clock::now() < limit) std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(LingeringLegLess(), 0u);
}

}  // namespace
