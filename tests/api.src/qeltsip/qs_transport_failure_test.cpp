/* A TCP connection that fails to connect, or closes with our bytes still
 * queued, fails what waits on it at once with a network error (RFC 3261
 * 17.1.4, 18.4): a stand-alone request and a registration to a TCP port
 * nobody listens on fail within a tick, long before Timer F. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "stack/qs_stack.h"

namespace {

using namespace std::chrono;

/* A loopback TCP port that refuses connections: bound, never listening. */
struct ClosedPort {
  // The descriptor stays open for as long as the fixture lives, so no other process can be given
  // the port and start listening on it.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  ClosedPort() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port is still 0 here, so the kernel picks a free port, and getsockname below reads back
    // which one.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~ClosedPort() { close(fd); }
};

class TcpFailure : public ::testing::Test {
 protected:
  void SetUp() override {
    qs::StackConfig cfg;
    cfg.localUdp = cfg.localTcp = {"127.0.0.1", 0};
    cfg.tcpEnabled = true;
    /* Timer F is 64*T1 = 32 s */
    cfg.timers.t1_ms = 500;
    stack = qs::Stack::Construct(cfg);
    ASSERT_TRUE(stack);
    // Both callbacks are set before the loop thread starts, so no state change can be missed or
    // race with the setting.
    stack->transactions().SetStateCallback([this](qs::Transaction*, qs::TranscState s, qs::TranscReason r) {
      Push(static_cast<int>(s), static_cast<int>(r));
    });
    qs::RegClientEvents ev;
    ev.state_changed = [this](qs::RegClient*, qs::RegClientState s, qs::RegClientReason) {
      // Registration states go into the same list as transaction states, moved up by 1000 so that
      // equal enum values are not confused. The reason is not kept, so 0 stands in its place.
      Push(1000 + static_cast<int>(s), 0);
    };
    stack->registrations().SetEvents(ev);
    loop = std::thread([this] {
      while (!stop) stack->engine().Wait(20);
    });
  }
  void TearDown() override {
    // The loop thread uses the stack on each pass, so it must be stopped and joined before the
    // stack is destroyed. It is not joinable when SetUp failed before starting it.
    stop = true;
    if (loop.joinable()) loop.join();
    stack.reset();
  }
  void Push(int state, int reason) {
    std::lock_guard<std::mutex> hold(lock);
    seen.emplace_back(state, reason);
    cv.notify_all();
  }
  bool Saw(int state, int* reason, milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock);
    // The predicate searches the whole list before the first wait, so a state pushed before this
    // call is found too. Entries are not removed, and the earliest match gives the reason.
    return cv.wait_for(hold, limit, [&] {
      for (auto& s : seen)
        if (s.first == state) {
          if (reason != nullptr) *reason = s.second;
          return true;
        }
      return false;
    });
  }
  // Posts fn to the engine and blocks until its result is there. The lambda holds fn and p by
  // reference, which works because get() returns only after set_value. fn must return a value.
  template <typename F>
  auto OnStack(F fn) -> decltype(fn()) {
    std::promise<decltype(fn())> p;
    auto f = p.get_future();
    stack->engine().Post([&] { p.set_value(fn()); });
    return f.get();
  }

  std::unique_ptr<qs::Stack> stack;
  std::thread loop;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::pair<int, int>> seen;
  ClosedPort closed;
};

TEST_F(TcpFailure, ARequestToARefusingPortFailsAtOnceWithANetworkError) {
  // Make is expected to succeed even though the port refuses; the failure has to arrive later
  // through the state callback.
  ASSERT_EQ(OnStack([&] {
              qs::Transaction* t = stack->transactions().Create(nullptr);
              stack->transactions().SetOutbound(t, "127.0.0.1", closed.port, qs::TransportType::Tcp);
              return stack->transactions().Make(t, "OPTIONS", "<sip:qs@127.0.0.1>;tag=1", "<sip:x@127.0.0.1>",
                                                "sip:x@127.0.0.1;transport=tcp", 1);
            }),
            QS_OK);
  int reason = -1;
  // Five seconds lies well below the 32 s of Timer F, so a failure brought only by that timer
  // would make Saw return false.
  ASSERT_TRUE(Saw(qs::TRANSC_STATE_CLIENT_MSG_SEND_FAILURE, &reason, seconds(5)))
      << "the failure comes with the refused connect, not at Timer F";
  EXPECT_EQ(reason, qs::TRANSC_REASON_NETWORK_ERROR);
}

TEST_F(TcpFailure, ARegistrationToARefusingPortFailsAtOnce) {
  ASSERT_EQ(OnStack([&] {
              qs::RegClient* c = stack->registrations().Create(nullptr);
              c->SetRegistrarAddress("127.0.0.1", closed.port, qs::TransportType::Tcp);
              c->SetExpires(600);
              return stack->registrations().Make(c, "sip:alice@example.com", "sip:alice@example.com",
                                                 "sip:example.com;transport=tcp",
                                                 "Contact:<sip:alice@127.0.0.1;transport=tcp>");
            }),
            QS_OK);
  // The 1000 matches the offset added in the registration callback.
  EXPECT_TRUE(Saw(1000 + qs::REG_CLIENT_STATE_MSG_SEND_FAILURE, nullptr, seconds(5)))
      << "so the next registrar is tried at the next tick";
}

}  // namespace
