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
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "qeltsip_harness.h"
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
  /* every INVITE past the four sessions got its 503, but for those the
   * kernel dropped on a full socket buffer on loopback (an INVITE at the
   * stack's socket, a 503 at the peer's): what the stack did is judged,
   * not what a loaded machine lost */
  long at_stack = qt::UdpDrops(port), at_peer = qt::UdpDrops(peer.port());
  ASSERT_TRUE(at_stack >= 0 && at_peer >= 0) << "the kernel's UDP table is readable";
  long dropped = at_stack + at_peer;
  EXPECT_LE(static_cast<long>(kInvites - 4) - static_cast<long>(refused.size()), dropped)
      << refused.size() << " INVITEs of " << kInvites - 4 << " past the sessions answered, " << dropped
      << " datagrams dropped on loopback";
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

/* The folder a scenario is written into goes when the process that made it
 * ends, and only then: a forked child that exits leaves it alone. */
TEST(WriteScenario, FolderGoesWithTheProcessThatMadeIt) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    const std::string path = qt::WriteScenario("s.xml", "<scenario/>");
    const std::string dir = path.substr(0, path.rfind('/'));
    const pid_t grandchild = fork();
    if (grandchild == 0) exit(0);
    int st = 0;
    waitpid(grandchild, &st, 0);
    struct stat sb;
    const bool kept = stat(dir.c_str(), &sb) == 0;
    const std::string out = (kept ? "1" : "0") + dir;
    (void)!write(fds[1], out.data(), out.size());
    close(fds[1]);
    exit(0);
  }
  close(fds[1]);
  char buf[256] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf - 1);
  close(fds[0]);
  int st = 0;
  ASSERT_EQ(waitpid(child, &st, 0), child);
  ASSERT_GT(n, 1);
  EXPECT_EQ(buf[0], '1') << "a forked child's exit removed its parent's folder";
  struct stat sb;
  EXPECT_NE(stat(buf + 1, &sb), 0) << buf + 1 << " is still there";
}

/* The flood tests judge what they miss against the kernel's drop count:
 * a socket that never reads, sent more than its buffer holds, shows the
 * datagrams it lost there, and one that was sent nothing shows none. */
TEST(UdpDrops, CountsWhatAFullSocketDropped) {
  auto bound = [](int* fd) {
    *fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a;
  };
  int full = -1, idle = -1;
  sockaddr_in to = bound(&full);
  sockaddr_in quiet = bound(&idle);
  int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const std::string datagram(500, 'x');
  for (int i = 0; i < 200; ++i)
    sendto(sender, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  int kept = 0;
  char buf[600];
  while (recv(full, buf, sizeof buf, MSG_DONTWAIT) > 0) ++kept;
  EXPECT_GT(kept, 0);
  EXPECT_EQ(qt::UdpDrops(ntohs(to.sin_port)), 200 - kept) << "every datagram was kept or dropped";
  EXPECT_EQ(qt::UdpDrops(ntohs(quiet.sin_port)), 0);
  close(sender);
  close(full);
  close(idle);
}

}  // namespace
