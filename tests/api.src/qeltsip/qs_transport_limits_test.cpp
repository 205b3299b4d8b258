/* Time and count limits of TCP connections at the stack layer, with short
 * settings: a peer stalled in the middle of a message is closed at the
 * message deadline, an accepted connection with nothing to do at the idle
 * time-out (a connection of ours stays), and one source address holds at
 * most its share of accepted connections while another is still served. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "stack/qs_stack.h"

namespace {

using namespace std::chrono;

/* A TCP connection to the stack from a loopback source address. */
struct Client {
  int fd = -1;
  Client(uint16_t port, const char* source = "127.0.0.1") {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~Client() {
    if (fd >= 0) close(fd);
  }
  void Send(const std::string& s) { send(fd, s.data(), s.size(), MSG_NOSIGNAL); }
  /* true when the other end closed within the limit (bytes before the end
   * are kept in got) */
  bool Closed(milliseconds limit, std::string* got = nullptr) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
      if (got != nullptr) got->append(buf, static_cast<size_t>(n));
    }
    return false;
  }
};

std::string Options(const std::string& id) {
  return "OPTIONS sip:qs@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK-" + id +
         "\r\nMax-Forwards: 70\r\nFrom: <sip:p@127.0.0.1>;tag=1\r\nTo: <sip:qs@127.0.0.1>\r\nCall-ID: " + id +
         "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

class StreamLimits : public ::testing::Test {
 protected:
  void Start(int deadline_ms, int idle_ms, int per_source) {
    qs::StackConfig cfg;
    cfg.localUdp = cfg.localTcp = {"127.0.0.1", 0};
    cfg.tcpEnabled = true;
    cfg.tcpMessageDeadlineMs = deadline_ms;
    cfg.tcpIdleTimeoutMs = idle_ms;
    cfg.tcpConnectionsPerSource = per_source;
    stack = qs::Stack::Construct(cfg);
    ASSERT_TRUE(stack);
    ASSERT_TRUE(stack->transport().LocalAddress(qs::TransportType::Tcp, AF_INET, 0, nullptr, &port));
    stack->transactions().SetStateCallback([this](qs::Transaction* t, qs::TranscState s, qs::TranscReason) {
      if (s == qs::TRANSC_STATE_SERVER_GEN_REQUEST_RCVD) stack->transactions().Respond(t, 200, nullptr);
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
  std::unique_ptr<qs::Stack> stack;
  uint16_t port = 0;
  std::thread loop;
  std::atomic<bool> stop{false};
};

TEST_F(StreamLimits, APeerStalledMidHeaderIsClosedAtTheDeadline) {
  Start(300, 60000, 64);
  Client stalled(port), talking(port);
  ASSERT_GE(stalled.fd, 0);
  stalled.Send("OPTIONS sip:qs@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TCP 127.0.0.1:5999;branch=z9hG4bK-s\r\n");
  /* whole messages keep no clock running */
  talking.Send(Options("t1"));
  EXPECT_TRUE(stalled.Closed(seconds(5))) << "closed at the message deadline";
  std::string got;
  EXPECT_FALSE(talking.Closed(milliseconds(600), &got)) << "a connection whose messages were whole stays";
  EXPECT_NE(got.find("SIP/2.0 200"), std::string::npos) << got;
}

TEST_F(StreamLimits, AnIdleAcceptedConnectionIsClosedAndOursStays) {
  Start(0, 300, 64);
  /* our own connection to a peer's listener */
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  uint16_t peer_port = ntohs(a.sin_port);
  ASSERT_EQ(OnStack([&] {
              qs::TransportAddress to;
              qs::MakeAddress("127.0.0.1", peer_port, &to);
              to.type = qs::TransportType::Tcp;
              return stack->transport().Send(Options("ours"), to);
            }),
            QS_OK);
  pollfd p{lfd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1);
  Client ours_at_peer(0);
  close(ours_at_peer.fd);
  ours_at_peer.fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(ours_at_peer.fd, 0);
  Client idle(port);
  ASSERT_GE(idle.fd, 0);
  EXPECT_TRUE(idle.Closed(seconds(5))) << "closed at the idle time-out";
  EXPECT_FALSE(ours_at_peer.Closed(milliseconds(700))) << "our own connection stays";
  close(lfd);
}

TEST_F(StreamLimits, OneSourceHoldsItsShareAndAnotherIsAnswered) {
  Start(0, 60000, 4);
  std::vector<std::unique_ptr<Client>> many;
  for (int i = 0; i < 7; ++i) {
    many.emplace_back(new Client(port));
    ASSERT_GE(many.back()->fd, 0);
  }
  /* every accept is made before the other source connects */
  auto limit = steady_clock::now() + seconds(5);
  while (OnStack([&] { return stack->transport().connections(); }) < 4 && steady_clock::now() < limit)
    std::this_thread::sleep_for(milliseconds(10));
  int closed = 0;
  for (auto& c : many) closed += c->Closed(milliseconds(300));
  EXPECT_EQ(closed, 3) << "the fifth connection on are closed";
  Client other(port, "127.0.0.2");
  ASSERT_GE(other.fd, 0);
  other.Send(Options("other"));
  std::string got;
  other.Closed(seconds(2), &got);
  EXPECT_NE(got.find("SIP/2.0 200"), std::string::npos) << "another source is served: " << got;
  EXPECT_EQ(OnStack([&] { return stack->transport().connections(); }), 5u);
}

/* A stack whose process has 128 descriptors, so that its table takes at
 * most 64; the child then uses up its descriptors but four, and 80
 * connections are offered. The table stays within the descriptors, and
 * the listener that meets EMFILE rests instead of waking the loop again
 * and again. The stack runs in a child process of its own (the limit is
 * the process's); the child reports the table's limit, whether its
 * listener met EMFILE, the connections it holds, and the processor time
 * its loop used over two seconds. */
TEST(StreamDescriptors, EightyConnectionsOnSixtyFourDescriptorsCostLittleProcessor) {
  int to_child[2], to_parent[2];
  ASSERT_EQ(pipe(to_child), 0);
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(to_child[1]);
    close(to_parent[0]);
    rlimit r{128, 128};
    setrlimit(RLIMIT_NOFILE, &r);
    qs::StackConfig cfg;
    cfg.localUdp = cfg.localTcp = {"127.0.0.1", 0};
    cfg.tcpEnabled = true;
    std::unique_ptr<qs::Stack> stack = qs::Stack::Construct(cfg);
    uint16_t port = 0;
    if (!stack || !stack->transport().LocalAddress(qs::TransportType::Tcp, AF_INET, 0, nullptr, &port)) _exit(2);
    bool rested = false;
    stack->transport().SetLog([&](int, const char* text) {
      if (strstr(text, "no descriptor left") != nullptr) rested = true;
    });
    /* every descriptor but four taken */
    std::vector<int> spent;
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      spent.push_back(fd);
    }
    for (int i = 0; i < 4 && !spent.empty(); ++i) {
      close(spent.back());
      spent.pop_back();
    }
    long report[4] = {static_cast<long>(stack->transport().max_connections()), static_cast<long>(port), 0, 0};
    if (write(to_parent[1], report, sizeof report) != sizeof report) _exit(3);
    /* serve until the parent has connected, then measure two seconds */
    char go = 0;
    for (;;) {
      pollfd p{to_child[0], POLLIN, 0};
      if (poll(&p, 1, 0) == 1) break;
      stack->engine().Wait(20);
    }
    if (read(to_child[0], &go, 1) != 1) _exit(4);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto end = steady_clock::now() + seconds(2);
    while (steady_clock::now() < end) stack->engine().Wait(20);
    getrusage(RUSAGE_SELF, &after);
    report[0] = rested ? 1 : 0;
    report[1] = static_cast<long>(stack->transport().connections());
    report[2] = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1000000L +
                (after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
                (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1000000L +
                (after.ru_stime.tv_usec - before.ru_stime.tv_usec);
    if (write(to_parent[1], report, sizeof report) != sizeof report) _exit(5);
    _exit(0);
  }
  close(to_child[0]);
  close(to_parent[1]);
  long first[4] = {-1, 0, 0, 0}, last[4] = {-1, -1, -1, -1};
  pollfd p{to_parent[0], POLLIN, 0};
  bool started = poll(&p, 1, 10000) == 1 && read(to_parent[0], first, sizeof first) == sizeof first;
  std::vector<int> many;
  if (started)
    for (int i = 0; i < 80; ++i) {
      /* not waiting: connections past the listener's queue are left to
       * the kernel's SYN retries */
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(first[1]));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
      many.push_back(s);
    }
  std::this_thread::sleep_for(milliseconds(200));
  bool reported = false;
  if (started && write(to_child[1], "g", 1) == 1) {
    p = {to_parent[0], POLLIN, 0};
    reported = poll(&p, 1, 10000) == 1 && read(to_parent[0], last, sizeof last) == sizeof last;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  for (int s : many) close(s);
  close(to_child[1]);
  close(to_parent[0]);
  ASSERT_TRUE(started) << "the child's stack started";
  ASSERT_TRUE(reported) << "the child reported";
  EXPECT_EQ(first[0], 64) << "128 descriptors less the 64 the process keeps";
  EXPECT_EQ(last[0], 1) << "the listener met EMFILE and rested";
  EXPECT_LE(last[1], 4) << "connections held: no more than the descriptors left";
  EXPECT_LT(last[2], 500000) << "processor time of the stack's loop over two seconds, in microseconds";
}

/* Two TCP listeners, one process, no descriptor left: the first listener
 * meets EMFILE and rests, then the second does. Once descriptors are
 * free again, each listener must come back after its own rest and take
 * its waiting connection; a rest of one listener must not end another's.
 * In a child process of its own (the limit is the process's), which
 * exits with 10 plus the connections it holds. */
TEST(StreamDescriptors, EachListenerComesBackAfterItsOwnRest) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit r{128, 128};
    setrlimit(RLIMIT_NOFILE, &r);
    qs::SelectEngine engine;
    qs::Transport transport(engine, 8192);
    qs::StreamLimits limits;
    limits.accept_pause_ms = 300;
    transport.SetLimits(limits);
    if (transport.AddTcp("127.0.0.1", 0) != QS_OK || transport.AddTcp("127.0.0.1", 0) != QS_OK) _exit(2);
    uint16_t ports[2] = {0, 0};
    if (!transport.LocalAddress(qs::TransportType::Tcp, AF_INET, 0, nullptr, &ports[0]) ||
        !transport.LocalAddress(qs::TransportType::Tcp, AF_INET, 1, nullptr, &ports[1]))
      _exit(3);
    int peers[2];
    for (int& s : peers) s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    /* every descriptor taken */
    std::vector<int> spent;
    for (;;) {
      int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      spent.push_back(fd);
    }
    auto pump = [&](milliseconds span) {
      auto end = steady_clock::now() + span;
      while (steady_clock::now() < end) engine.Wait(10);
    };
    for (int i = 0; i < 2; ++i) {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(ports[i]);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(peers[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
      /* the listener meets EMFILE and rests; the second one within the
       * first one's rest */
      pump(milliseconds(100));
    }
    if (transport.connections() != 0) _exit(4);
    for (int fd : spent) close(fd);
    pump(milliseconds(1000));
    _exit(10 + static_cast<int>(transport.connections()));
  }
  int status = 0;
  auto end = steady_clock::now() + seconds(10);
  pid_t done = 0;
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && steady_clock::now() < end)
    std::this_thread::sleep_for(milliseconds(10));
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by itself";
  EXPECT_EQ(WEXITSTATUS(status), 12) << "10 plus the connections the two listeners took once descriptors were free";
}

}  // namespace
