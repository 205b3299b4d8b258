/* The TLS connection table of the stack layer, driven on the test's own
 * thread against plain TCP sockets (no handshake is needed for what is
 * checked here): a connection closed from inside its owner's callback is
 * never touched again, also when the next socket takes its descriptor
 * number; the connections peers open leave room for ours; the table
 * stays within the process's descriptors, and a listener that finds none
 * left rests instead of waking the loop again and again. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "stack/qs_tls.h"

namespace {

using namespace std::chrono;

/* A plain TCP listener on 127.0.0.1 with a port the system hands out. */
struct PlainListener {
  int fd = -1;
  uint16_t port = 0;
  PlainListener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 16) != 0) return;
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~PlainListener() { close(fd); }
  qs::TransportAddress address() const {
    qs::TransportAddress a;
    qs::MakeAddress("127.0.0.1", port, &a);
    a.type = qs::TransportType::Tls;
    return a;
  }
};

class TlsTable : public ::testing::Test {
 protected:
  void Make(size_t max, int capacity_percent = 80) {
    tls.reset(new qs::TlsTransport(engine, transport, 8192, max, capacity_percent));
    tls->SetFailureSink([this](const qs::TransportAddress& p) { failed.push_back(p.port()); });
  }
  /* Runs the loop until done() or five seconds have gone. */
  bool Pump(const std::function<bool()>& done) {
    auto end = steady_clock::now() + seconds(5);
    while (!done() && steady_clock::now() < end) engine.Wait(10);
    return done();
  }
  qs::SelectEngine engine;
  qs::Transport transport{engine, 8192};
  std::unique_ptr<qs::TlsTransport> tls;
  std::vector<uint16_t> failed;
};

/* The owner tears the table down from inside the "handshake ready"
 * callback and opens a connection to another peer, which gets the closed
 * connection's descriptor number: the new connection is not taken for
 * the old one (and so neither failed nor closed). */
TEST_F(TlsTable, AConnectionClosedInItsCallbackIsNotMistakenForTheNextOnItsDescriptor) {
  Make(8);
  PlainListener first, second;
  ASSERT_NE(first.port, 0);
  ASSERT_NE(second.port, 0);
  bool called = false;
  int second_rc = -1;
  qs::TlsEvents ev;
  ev.state_changed = [&](qs::TlsConnection*, qs::TlsState, qs::TlsReason) {
    if (called) return QS_ERR_UNKNOWN;
    called = true;
    tls->RemoveAll();
    second_rc = tls->Send("OPTIONS", second.address());
    /* no handshake is started for the first: the table would fail it */
    return QS_OK;
  };
  tls->SetEvents(ev);
  /* the descriptor the first connection takes is free again once the
   * callback has closed it, and the second takes it */
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  close(probe);
  ASSERT_EQ(tls->Send("OPTIONS", first.address()), QS_OK);
  ASSERT_TRUE(Pump([&] { return called; }));
  EXPECT_EQ(second_rc, QS_OK);
  EXPECT_EQ(tls->count(), 1u) << "the connection to the second peer stays open";
  EXPECT_TRUE(failed.empty()) << "nothing failed: the second connection is still coming up";
  int again = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_NE(again, probe) << "the second connection holds the first one's descriptor";
  close(again);
}

/* Peers that connect and never speak fill their share of the table (80
 * of its hundred, here 4 of 5) and no more: one more is refused, and our
 * own connections to a registrar or gateway still open, up to the
 * table's limit. */
TEST_F(TlsTable, PeersThatConnectAndIdleLeaveRoomForOurConnections) {
  Make(5);
  ASSERT_EQ(tls->AddListener("127.0.0.1", 0), QS_OK);
  std::string ip;
  uint16_t port = 0;
  ASSERT_TRUE(tls->LocalAddress(AF_INET, 0, &ip, &port));
  int rc = 0;
  std::unique_ptr<qs::TlsEngine> engine_of_tls =
      qs::TlsEngine::Construct(qs::TLS_METHOD_SSLV3, nullptr, 0, nullptr, 0, 5, &rc);
  ASSERT_TRUE(engine_of_tls);
  qs::TlsEvents ev;
  ev.state_changed = [&](qs::TlsConnection* c, qs::TlsState, qs::TlsReason) {
    return tls->StartHandshake(c, engine_of_tls.get(), nullptr);
  };
  tls->SetEvents(ev);
  /* the peers never send their hello: their connections stay in the
   * handshake */
  std::vector<int> peers;
  for (int i = 0; i < 5; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    peers.push_back(s);
  }
  /* each peer is either in the table or closed by it */
  auto refused = [&] {
    int n = 0;
    char b;
    for (int s : peers) n += recv(s, &b, 1, MSG_DONTWAIT | MSG_PEEK) == 0 ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(Pump([&] { return tls->count() + static_cast<size_t>(refused()) == peers.size(); }))
      << tls->count() << " in the table, " << refused() << " refused";
  EXPECT_EQ(tls->count(), 4u);
  EXPECT_EQ(refused(), 1);
  PlainListener registrar, gateway;
  EXPECT_EQ(tls->Send("REGISTER", registrar.address()), QS_OK) << "the place kept for us";
  EXPECT_EQ(tls->count(), 5u);
  EXPECT_EQ(tls->Send("OPTIONS", gateway.address()), QS_ERR_OUTOFRESOURCES) << "the table's limit";
  for (int s : peers) close(s);
}

/* In a child process of its own (the limit is the process's): 128
 * descriptors, so the table takes at most 64 whatever it was given; the
 * child then uses up its descriptors but 4, and 80 peers connect. The
 * listener that meets EMFILE leaves the loop for its rest; the child
 * reports the table's limit, the connections it holds, and the processor
 * time its loop used over two seconds. */
TEST(TlsDescriptors, EightyPeersOnTooFewDescriptorsCostLittleProcessor) {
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
    qs::SelectEngine engine;
    qs::Transport transport(engine, 8192);
    qs::TlsTransport tls(engine, transport, 8192, 1000, 100);
    int rc = 0;
    std::unique_ptr<qs::TlsEngine> e = qs::TlsEngine::Construct(qs::TLS_METHOD_SSLV3, nullptr, 0, nullptr, 0, 5, &rc);
    if (!e || tls.AddListener("127.0.0.1", 0) != QS_OK) _exit(2);
    qs::TlsEvents ev;
    ev.state_changed = [&](qs::TlsConnection* c, qs::TlsState, qs::TlsReason) {
      return tls.StartHandshake(c, e.get(), nullptr);
    };
    tls.SetEvents(ev);
    uint16_t port = 0;
    if (!tls.LocalAddress(AF_INET, 0, nullptr, &port)) _exit(3);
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
    long report[4] = {static_cast<long>(tls.max_connections()), static_cast<long>(port), 0, 0};
    if (write(to_parent[1], report, sizeof report) != sizeof report) _exit(4);
    char go = 0;
    for (;;) {
      pollfd p{to_child[0], POLLIN, 0};
      if (poll(&p, 1, 0) == 1) break;
      engine.Wait(20);
    }
    if (read(to_child[0], &go, 1) != 1) _exit(5);
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    auto end = steady_clock::now() + seconds(2);
    while (steady_clock::now() < end) engine.Wait(20);
    getrusage(RUSAGE_SELF, &after);
    report[2] = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) * 1000000L +
                (after.ru_utime.tv_usec - before.ru_utime.tv_usec) +
                (after.ru_stime.tv_sec - before.ru_stime.tv_sec) * 1000000L +
                (after.ru_stime.tv_usec - before.ru_stime.tv_usec);
    report[3] = static_cast<long>(tls.count());
    if (write(to_parent[1], report, sizeof report) != sizeof report) _exit(6);
    _exit(0);
  }
  close(to_child[0]);
  close(to_parent[1]);
  long first[4] = {-1, 0, 0, 0}, last[4] = {-1, -1, -1, -1};
  pollfd p{to_parent[0], POLLIN, 0};
  bool started = poll(&p, 1, 10000) == 1 && read(to_parent[0], first, sizeof first) == sizeof first;
  std::vector<int> peers;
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
      peers.push_back(s);
    }
  std::this_thread::sleep_for(milliseconds(200));
  bool reported = false;
  if (started && write(to_child[1], "g", 1) == 1) {
    p = {to_parent[0], POLLIN, 0};
    reported = poll(&p, 1, 10000) == 1 && read(to_parent[0], last, sizeof last) == sizeof last;
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  for (int s : peers) close(s);
  close(to_child[1]);
  close(to_parent[0]);
  ASSERT_TRUE(started) << "the child's table started";
  ASSERT_TRUE(reported) << "the child reported";
  EXPECT_EQ(first[0], 64) << "128 descriptors less the 64 the process keeps";
  EXPECT_LE(last[3], 4) << "connections held: no more than the descriptors left";
  EXPECT_LT(last[2], 500000) << "processor time of the loop over two seconds, in microseconds";
}

/* Two listeners, one process, no descriptor left: the first listener
 * meets EMFILE and rests, then the second does. Once descriptors are
 * free again, each listener must come back after its own rest and take
 * its waiting connection; a rest of one listener must not end another's.
 * In a child process of its own (the limit is the process's), which
 * exits with 10 plus the connections its table holds. */
TEST(TlsDescriptors, EachListenerComesBackAfterItsOwnRest) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit r{128, 128};
    setrlimit(RLIMIT_NOFILE, &r);
    qs::SelectEngine engine;
    qs::Transport transport(engine, 8192);
    qs::TlsTransport tls(engine, transport, 8192, 1000, 100);
    qs::StreamLimits limits;
    limits.accept_pause_ms = 300;
    tls.SetLimits(limits);
    int rc = 0;
    std::unique_ptr<qs::TlsEngine> e = qs::TlsEngine::Construct(qs::TLS_METHOD_SSLV3, nullptr, 0, nullptr, 0, 5, &rc);
    if (!e || tls.AddListener("127.0.0.1", 0) != QS_OK || tls.AddListener("127.0.0.1", 0) != QS_OK) _exit(2);
    qs::TlsEvents ev;
    ev.state_changed = [&](qs::TlsConnection* c, qs::TlsState, qs::TlsReason) {
      return tls.StartHandshake(c, e.get(), nullptr);
    };
    tls.SetEvents(ev);
    uint16_t ports[2] = {0, 0};
    if (!tls.LocalAddress(AF_INET, 0, nullptr, &ports[0]) || !tls.LocalAddress(AF_INET, 1, nullptr, &ports[1])) _exit(3);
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
    if (tls.count() != 0) _exit(4);
    for (int fd : spent) close(fd);
    pump(milliseconds(1000));
    _exit(10 + static_cast<int>(tls.count()));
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

/* The descriptors lower the table (74 less the 64 the process keeps: 10,
 * though 1,000 were asked for), and the peers' share is taken of what
 * the table can really hold: 8 of the 10. Ten peers connect and idle;
 * our own connection to a registrar must still find room. In a child
 * process of its own (the limit is the process's), which reports the
 * table's limit, the peers' connections held, and whether ours opened. */
TEST(TlsDescriptors, TheTableLoweredByTheDescriptorsKeepsRoomForOurs) {
  int to_parent[2];
  ASSERT_EQ(pipe(to_parent), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(to_parent[0]);
    rlimit r{74, 74};
    setrlimit(RLIMIT_NOFILE, &r);
    qs::SelectEngine engine;
    qs::Transport transport(engine, 8192);
    qs::TlsTransport tls(engine, transport, 8192, 1000, 80);
    int rc = 0;
    std::unique_ptr<qs::TlsEngine> e = qs::TlsEngine::Construct(qs::TLS_METHOD_SSLV3, nullptr, 0, nullptr, 0, 5, &rc);
    if (!e || tls.AddListener("127.0.0.1", 0) != QS_OK) _exit(2);
    qs::TlsEvents ev;
    ev.state_changed = [&](qs::TlsConnection* c, qs::TlsState, qs::TlsReason) {
      return tls.StartHandshake(c, e.get(), nullptr);
    };
    tls.SetEvents(ev);
    uint16_t port = 0;
    if (!tls.LocalAddress(AF_INET, 0, nullptr, &port)) _exit(3);
    /* the peers never send their hello: their connections stay in the
     * handshake */
    std::vector<int> peers;
    for (int i = 0; i < 10; ++i) {
      int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(4);
      peers.push_back(s);
    }
    auto end = steady_clock::now() + milliseconds(500);
    while (steady_clock::now() < end) engine.Wait(10);
    long report[3] = {static_cast<long>(tls.max_connections()), static_cast<long>(tls.count()), 0};
    PlainListener registrar;
    report[2] = tls.Send("REGISTER", registrar.address()) == QS_OK ? 1 : 0;
    if (write(to_parent[1], report, sizeof report) != sizeof report) _exit(5);
    _exit(0);
  }
  close(to_parent[1]);
  long report[3] = {-1, -1, -1};
  pollfd p{to_parent[0], POLLIN, 0};
  bool reported = poll(&p, 1, 10000) == 1 && read(to_parent[0], report, sizeof report) == sizeof report;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(to_parent[0]);
  ASSERT_TRUE(reported) << "the child reported";
  EXPECT_EQ(report[0], 10) << "74 descriptors less the 64 the process keeps";
  EXPECT_EQ(report[1], 8) << "the peers' connections held: 80 % of the table's 10";
  EXPECT_EQ(report[2], 1) << "our connection to the registrar opened";
}

}  // namespace
