/* The stack layer against SIPp over UDP and TCP: OPTIONS both ways through
 * a test's transaction callback, no answer (state 27 after Timer F with T1
 * shortened), a 503 told apart, a message split across TCP reads, and the
 * resolver against the harness's DNS responder. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <future>
#include <mutex>
#include <thread>

#include "qeltsip_harness.h"
#include "qeltsip_wire.h"
#include "sipp_scenarios.h"
#include "stack/qs_stack.h"

namespace {

using namespace std::chrono;

// Copies taken inside the callback, so the test thread can look at them later without touching a
// Transaction that the callback may already have terminated.
struct Seen {
  qs::TranscState state;
  qs::TranscReason reason;
  // 0 when the transaction has no received message, as after a time-out.
  int status;
  std::string method;
};

// Two threads share this fixture. The loop thread runs the engine, and with it the state callback;
// the test thread hands work in through OnStack and learns the outcome by waiting on states. Calls
// that change transactions therefore stay on the loop thread.
class StackLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    qs::StackConfig cfg;
    cfg.localUdp = {"127.0.0.1", 0};
    cfg.localTcp = {"127.0.0.1", 0};
    cfg.tcpEnabled = true;
    cfg.timers.t1_ms = 10; /* Timer F is then 640 ms */
    // The gaps between retransmissions double from T1 until they reach T2: 10, 20, 40, 40 ms and
    // so on.
    cfg.timers.t2_ms = 40;
    stack = qs::Stack::Construct(cfg);
    ASSERT_TRUE(stack);
    // Port 0 in the configuration lets the system choose, so the number is read back here. The t1
    // cases connect to this same number, so they rely on the TCP listener sharing it.
    ASSERT_TRUE(stack->GetLocalAddressV4(0, &ip, &port) == QS_OK);
    // Set before the loop thread starts, so no event can arrive while the callback is being
    // installed.
    stack->transactions().SetStateCallback(
        [this](qs::Transaction* t, qs::TranscState s, qs::TranscReason r) {
          // Taken before Respond or Terminate below, which may change the transaction. The
          // received message can be null, hence the check.
          Seen seen{s, r, t->received() ? t->received()->status() : 0, t->method()};
          if (s == qs::TRANSC_STATE_SERVER_GEN_REQUEST_RCVD && answer_status != 0)
            stack->transactions().Respond(t, answer_status, nullptr);
          // A finished client transaction is ended here, whether it got its final response or
          // failed to send.
          if (s == qs::TRANSC_STATE_CLIENT_GEN_FINAL_RESPONSE_RCVD ||
              s == qs::TRANSC_STATE_CLIENT_MSG_SEND_FAILURE)
            stack->transactions().Terminate(t);
          // The mutex is taken only after the calls into the stack. std::mutex is not recursive,
          // so a callback raised from inside Respond or Terminate would otherwise lock it twice on
          // one thread.
          std::lock_guard<std::mutex> hold(lock);
          states.push_back(seen);
          cv.notify_all();
        });
    // The flag is looked at only between two calls of Wait, so the join in TearDown lasts as long
    // as the call in progress.
    loop = std::thread([this] {
      while (!stop) stack->engine().Wait(50);
    });
  }
  // The thread has to be gone before the members are: they are destroyed in reverse order, so
  // states, cv and lock go before the stack whose callback uses them. joinable() is false when an
  // ASSERT in SetUp returned before the thread was made.
  void TearDown() override {
    stop = true;
    if (loop.joinable()) loop.join();
  }
  /* Runs fn on the stack thread and waits for it. */
  template <typename F>
  auto OnStack(F fn) -> decltype(fn()) {
    // The promise and fn are captured by reference, which holds because get() keeps this frame
    // alive until the posted job has run. Never call this from the loop thread: it would wait for
    // a job that only it can run. fn must return a value, since set_value(fn()) does not compile
    // for void.
    std::promise<decltype(fn())> p;
    auto f = p.get_future();
    stack->engine().Post([&] { p.set_value(fn()); });
    return f.get();
  }
  // n counts all states since the test began, not those since the last call. A test that sends
  // more than once must add to the size it saw before. Returns false when the limit passes first.
  bool WaitFor(size_t n, milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock);
    return cv.wait_for(hold, limit, [&] { return states.size() >= n; });
  }
  // Returns -1 when no transaction can be created, else the code of the step that failed or of
  // Make. QS_OK says only that the request was started; its outcome arrives in states.
  int SendOptions(uint16_t to, qs::TransportType type) {
    return OnStack([&] {
      qs::Transaction* t = stack->transactions().Create(nullptr);
      if (t == nullptr) return -1;
      int rc = stack->transactions().SetOutbound(t, "127.0.0.1", to, type);
      if (rc != QS_OK) return rc;
      return stack->transactions().Make(t, "OPTIONS", "<sip:qs@127.0.0.1>",
                                        "<sip:peer@127.0.0.1>", "sip:peer@127.0.0.1", 1);
    });
  }
  // True means the process was started, not that its port is open, so tests in which SIPp is the
  // server call WaitPortBound next. The chosen port goes out through sipp_port.
  bool StartSipp(qt::Process& p, const std::string& scenario, const std::vector<std::string>& extra,
                 uint16_t* sipp_port) {
    std::string sipp = qt::FindProgram("sipp");
    if (sipp.empty()) return false;
    *sipp_port = qt::FreePort();
    // One call (-m 1) ends SIPp, and -timeout ends it when no call completes, so Wait has an exit
    // code to collect. The extra arguments go last, which is where a calling scenario puts the
    // remote address.
    std::vector<std::string> argv = {sipp, "-sf", scenario, "-i", "127.0.0.1", "-p",
                                     std::to_string(*sipp_port), "-m", "1", "-timeout", "10s",
                                     "-nostdin", "-nd"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return p.Start(argv, scenario + ".log");
  }

  std::unique_ptr<qs::Stack> stack;
  std::string ip;
  uint16_t port = 0;
  std::thread loop;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable cv;
  // Written on the loop thread under lock, in the order the callbacks came.
  std::vector<Seen> states;
  // The status the callback gives to each incoming request; 0 leaves the request unanswered.
  std::atomic<int> answer_status{200};
};

#define REQUIRE_SIPP()                                                  \
  PYRN_REQUIRE_TOOL("sipp")

// One transport named twice, as SIPp's -t value and as the stack's type. The two must agree, or
// each side would use a different transport.
struct Transport {
  const char* flag;
  qs::TransportType type;
};

class StackLayerBoth : public StackLayer, public ::testing::WithParamInterface<Transport> {};

TEST_P(StackLayerBoth, OptionsToSippGetsItsAnswer) {
  REQUIRE_SIPP();
  qt::Process sipp;
  uint16_t sp = 0;
  std::string sc = qt::WriteScenario("uas.xml", qt::UasOptions(200, "OK"));
  ASSERT_TRUE(StartSipp(sipp, sc, {"-t", GetParam().flag}, &sp));
  // SIPp must be listening before the request leaves. Timer F runs only 640 ms, so a slow start
  // could use it up over UDP, and over TCP the connect would be refused.
  ASSERT_TRUE(qt::WaitPortBound(sp, GetParam().type == qs::TransportType::Tcp, seconds(10)));
  int rc = SendOptions(sp, GetParam().type);
  ASSERT_EQ(rc, QS_OK);
  ASSERT_TRUE(WaitFor(1, seconds(10)));
  EXPECT_EQ(states[0].state, qs::TRANSC_STATE_CLIENT_GEN_FINAL_RESPONSE_RCVD);
  EXPECT_EQ(states[0].status, 200);
  // SIPp exits with 0 only if its scenario ran through, so this checks the exchange from the
  // peer's side too.
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

TEST_P(StackLayerBoth, OptionsFromSippIsAnsweredThroughTheCallback) {
  REQUIRE_SIPP();
  qt::Process sipp;
  uint16_t sp = 0;
  std::string sc = qt::WriteScenario("uac.xml", qt::UacOptions());
  // No wait for a port is needed in this direction: SIPp is the caller, and the stack has been
  // listening since SetUp.
  ASSERT_TRUE(StartSipp(sipp, sc, {"-t", GetParam().flag, "127.0.0.1:" + std::to_string(port)}, &sp));
  ASSERT_TRUE(WaitFor(1, seconds(10)));
  EXPECT_EQ(states[0].state, qs::TRANSC_STATE_SERVER_GEN_REQUEST_RCVD);
  EXPECT_EQ(states[0].method, "OPTIONS");
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "SIPp got its 200";
}

// The first letter of the flag picks the test name: "u1" ends in /Udp and "t1" in /Tcp.
INSTANTIATE_TEST_SUITE_P(Transports, StackLayerBoth,
                         ::testing::Values(Transport{"u1", qs::TransportType::Udp},
                                           Transport{"t1", qs::TransportType::Tcp}),
                         [](const auto& i) { return std::string(i.param.flag[0] == 'u' ? "Udp" : "Tcp"); });

TEST_F(StackLayer, NoAnswerEndsInSendFailureWithTimeOut) {
  /* a bound socket that never answers */
  int quiet = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the zeroed address is 0, so the system picks one and getsockname reads it back.
  // Being bound matters: the requests queue up in the socket, where a closed port would draw an
  // ICMP error and could end the transaction for another reason.
  bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(SendOptions(ntohs(a.sin_port), qs::TransportType::Udp), QS_OK);
  ASSERT_TRUE(WaitFor(1, seconds(10)));
  EXPECT_EQ(states[0].state, qs::TRANSC_STATE_CLIENT_MSG_SEND_FAILURE);
  EXPECT_EQ(states[0].reason, qs::TRANSC_REASON_TIME_OUT);
  /* Timer E retransmitted the request before Timer F fired */
  char buf[2048];
  int copies = 0;
  while (recv(quiet, buf, sizeof buf, MSG_DONTWAIT) > 0) ++copies;
  // With sends at 0, 10, 30, 70 ms and then every 40 ms, about 18 copies fit into 640 ms. Asking
  // for more than 3 leaves room for a slow machine.
  EXPECT_GT(copies, 3);
  close(quiet);
}

TEST_F(StackLayer, A503IsToldApartFromATimeOut) {
  REQUIRE_SIPP();
  qt::Process sipp;
  uint16_t sp = 0;
  std::string sc = qt::WriteScenario("uas503.xml", qt::UasOptions(503, "Service Unavailable"));
  ASSERT_TRUE(StartSipp(sipp, sc, {"-t", "u1"}, &sp));
  ASSERT_TRUE(qt::WaitPortBound(sp, false, seconds(10)));
  ASSERT_EQ(SendOptions(sp, qs::TransportType::Udp), QS_OK);
  ASSERT_TRUE(WaitFor(1, seconds(10)));
  // The same state as for a time-out; only the reason and the status tell the two apart.
  EXPECT_EQ(states[0].state, qs::TRANSC_STATE_CLIENT_MSG_SEND_FAILURE);
  EXPECT_EQ(states[0].reason, qs::TRANSC_REASON_503_RECEIVED);
  EXPECT_EQ(states[0].status, 503);
  sipp.Wait(seconds(10));
}

TEST_F(StackLayer, ARefusedResponseHeaderIsLoggedAndLeftOut) {
  std::vector<std::string> logged;
  /* a stack of its own, with a log callback */
  qs::StackConfig cfg;
  cfg.localUdp = {"127.0.0.1", 0};
  // A static can be reached without a capture, so the lambda can still become a plain function
  // pointer. logged is declared before own and so outlives the stack that writes to it.
  static std::vector<std::string>* sink;
  sink = &logged;
  cfg.logCallback = [](void*, int, const char* text) { sink->push_back(text); };
  auto own = qs::Stack::Construct(cfg);
  ASSERT_TRUE(own);
  std::string oip;
  uint16_t oport = 0;
  ASSERT_EQ(own->GetLocalAddressV4(0, &oip, &oport), QS_OK);
  // The value of X-Bad holds a CR LF, which on the wire would end that header and begin a Via line
  // of its own. X-Ok beside it shows that one refused header does not cost the others.
  own->transactions().SetStateCallback([&](qs::Transaction* t, qs::TranscState s, qs::TranscReason) {
    if (s == qs::TRANSC_STATE_SERVER_GEN_REQUEST_RCVD)
      own->transactions().Respond(t, 200, nullptr, {{"X-Ok", "1"}, {"X-Bad", "a\r\nVia: evil"}});
  });
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(oport);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The Via names port 9 and carries no rport, yet the answer is awaited on fd, the socket the
  // datagram came from.
  std::string req =
      "OPTIONS sip:x@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKref1\r\n"
      "From: <sip:t@127.0.0.1>;tag=1\r\nTo: <sip:x@127.0.0.1>\r\nCall-ID: ref1@h\r\n"
      "CSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
  sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  char buf[4096] = {};
  // This stack has no thread: the test drives its engine itself, so the callbacks run here and
  // logged needs no lock. A recv with nothing to read leaves buf zeroed and the loop goes on, for
  // up to 100 rounds.
  for (int i = 0; i < 100 && buf[0] == 0; ++i) {
    own->engine().Wait(20);
    recv(fd, buf, sizeof buf - 1, MSG_DONTWAIT);
  }
  close(fd);
  std::string answer = buf;
  EXPECT_NE(answer.find("X-Ok: 1"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("evil"), std::string::npos) << answer;
  // Exactly one entry, so any other log line during the exchange fails the test as well.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("left out"), std::string::npos);
}

TEST_F(StackLayer, AMessageSplitAcrossTcpReadsIsOneRequest) {
  std::string tcp_ip;
  uint16_t tcp_port = 0;
  ASSERT_TRUE(stack->transport().LocalAddress(qs::TransportType::Tcp, AF_INET, 0, &tcp_ip, &tcp_port));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(tcp_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string msg =
      "OPTIONS sip:fax@127.0.0.1 SIP/2.0\r\n"
      "Via: SIP/2.0/TCP 127.0.0.1:1;branch=z9hG4bKsplit1\r\n"
      "From: <sip:t@127.0.0.1>;tag=1\r\nTo: <sip:fax@127.0.0.1>\r\n"
      "Call-ID: split@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\n"
      "Content-Length: 0\r\n\r\n";
  // Four pieces: "OPTIONS", then up to just after "Via: " (the first line is 35 bytes long), then
  // all but the last 3 bytes, then "\n\r\n". The last cut falls inside a CR LF, so the end of the
  // headers is itself split.
  size_t cuts[] = {0, 7, 40, msg.size() - 3, msg.size()};
  for (int i = 0; i + 1 < 5; ++i) {
    ASSERT_GT(send(fd, msg.data() + cuts[i], cuts[i + 1] - cuts[i], 0), 0);
    // The pause gives the stack time to read each piece by itself; sent back to back they could
    // arrive in one read.
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_TRUE(WaitFor(1, seconds(5)));
  EXPECT_EQ(states.size(), 1u);
  char buf[2048] = {};
  // Without a receive time-out a missing answer would block the test for good instead of failing
  // it.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf).rfind("SIP/2.0 200 OK\r\n", 0), 0u) << buf;
  close(fd);
}

// error is what the completion callback must report, count the number of addresses the list must
// hold afterwards.
struct DnsCase {
  const char* name;
  qs::QueryFamily family;
  bool error;
  size_t count;
};

TEST_F(StackLayer, ResolverAnswersFromTheResponder) {
  qt::DnsResponder dns;
  dns.AddA("both.test", "192.0.2.50");
  dns.AddA("both.test", "192.0.2.51");
  dns.AddAAAA("both.test", "2001:db8::50");
  dns.AddA("a-only.test", "192.0.2.60");
  dns.Fail("fail.test");
  ASSERT_EQ(OnStack([&] { return stack->resolver().SetServers(dns.server().c_str()); }), QS_OK);
  const DnsCase cases[] = {
      {"both.test", qs::QueryFamily::V4, false, 2},   {"both.test", qs::QueryFamily::V6, false, 1},
      {"a-only.test", qs::QueryFamily::V6, true, 0},  {"a-only.test", qs::QueryFamily::V4, false, 1},
      {"fail.test", qs::QueryFamily::V4, true, 0},    {"missing.test", qs::QueryFamily::V4, true, 0},
      {"192.0.2.99", qs::QueryFamily::V4, false, 1},
  };
  for (const DnsCase& c : cases) {
    qs::DnsList list;
    std::promise<bool> done;
    auto f = done.get_future();
    // The callback may run inside Resolve or later on the loop thread; the future was taken
    // beforehand, so either works. list is read only once the future is ready.
    ASSERT_EQ(OnStack([&] {
                return stack->resolver().Resolve(c.name, c.family, 5060, qs::TransportType::Udp, &list,
                                                 [&](bool e) { done.set_value(e); });
              }),
              QS_OK);
    ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready) << c.name;
    EXPECT_EQ(f.get(), c.error) << c.name;
    EXPECT_EQ(list.count, c.count) << c.name;
  }
}

}  // namespace

namespace {

/* What we put on the wire, as Wireshark's SIP dissector reads it: OPTIONS
 * both ways over UDP and TCP; no packet is malformed. */
TEST_F(StackLayer, TsharkFindsNoMalformedPacket) {
  REQUIRE_SIPP();
  std::string tshark = qt::FindProgram("tshark");
  PYRN_REQUIRE_PEER(!tshark.empty(), "tshark", "tshark");
  std::string pcap = qt::WriteScenario("capture.pcap", "");
  // Chosen before the capture starts, because the capture filter needs both port numbers. Every
  // SIPp run below then binds this one port.
  uint16_t sp = qt::FreePort();
  std::string filter = "port " + std::to_string(port) + " or port " + std::to_string(sp);
  qt::Process cap;
  /* the capture ends when the test stops it; its own limit only ends one
   * left behind, and is far beyond what a loaded machine takes for the
   * test (at 20 s the capture could end before the last OPTIONS) */
  ASSERT_TRUE(cap.Start({tshark, "-i", "lo", "-f", filter, "-w", pcap, "-a", "duration:300"},
                        pcap + ".log"));
  /* dumpcap writes the file header once it captures */
  bool capturing = false;
  for (int i = 0; i < 500 && !capturing; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    std::ifstream log(pcap + ".log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    capturing = text.find("Capturing on") != std::string::npos;
  }
  if (!capturing) GTEST_SKIP() << "tshark cannot capture on lo here";
  /* the capture runs once a probe datagram shows up in the file */
  auto file_size = [&] {
    // Opened at its end, so the read position is the file's size.
    std::ifstream f(pcap, std::ios::binary | std::ios::ate);
    return f.good() ? static_cast<long>(f.tellg()) : 0L;
  };
  // Sends to SIPp's port, which the filter lets through even while nobody listens there, until the
  // file outgrows its size at the start of the call. Gives up after 300 tries 10 ms apart, about 3
  // s.
  auto probe_until_written = [&] {
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(sp);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    long start = file_size();
    bool grown = false;
    for (int i = 0; i < 300 && !grown; ++i) {
      sendto(probe, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      std::this_thread::sleep_for(milliseconds(10));
      grown = file_size() > start;
    }
    close(probe);
    return grown;
  };
  bool seen = probe_until_written();
  ASSERT_TRUE(seen) << "the capture did not start";
  for (const char* t : {"u1", "t1"}) {
    bool tcp = t[0] == 't';
    qt::Process uas;
    std::string sc = qt::WriteScenario("uas.xml", qt::UasOptions(200, "OK"));
    std::string sipp = qt::FindProgram("sipp");
    ASSERT_TRUE(uas.Start({sipp, "-sf", sc, "-i", "127.0.0.1", "-p", std::to_string(sp), "-m", "1",
                           "-timeout", "10s", "-nostdin", "-nd", "-t", t},
                          sc + ".log"));
    ASSERT_TRUE(qt::WaitPortBound(sp, tcp, seconds(10)));
    // Earlier rounds leave their states behind, so the wait below is for one more than there are
    // now.
    size_t before = 0;
    {
      std::lock_guard<std::mutex> hold(lock);
      before = states.size();
    }
    ASSERT_EQ(SendOptions(sp, tcp ? qs::TransportType::Tcp : qs::TransportType::Udp), QS_OK);
    ASSERT_TRUE(WaitFor(before + 1, seconds(10)));
    // The server must have exited before the caller starts, since both bind the same port.
    EXPECT_EQ(uas.Wait(seconds(10)), 0);
    qt::Process uac;
    std::string sc2 = qt::WriteScenario("uac.xml", qt::UacOptions());
    ASSERT_TRUE(uac.Start({sipp, "-sf", sc2, "-i", "127.0.0.1", "-p", std::to_string(sp), "-m", "1",
                           "-timeout", "10s", "-nostdin", "-nd", "-t", t,
                           "127.0.0.1:" + std::to_string(port)},
                          sc2 + ".log"));
    EXPECT_EQ(uac.Wait(seconds(10)), 0);
  }
  EXPECT_TRUE(probe_until_written()) << "everything before the probe is in the file";
  cap.Stop();
  // The stack's port is one the system picked, so tshark has to be told to read it as SIP. It is
  // at one end of every SIP packet here, so SIPp's port needs no rule; the probes do not touch it
  // and are not forced through the SIP dissector.
  std::string decode = "udp.port==" + std::to_string(port) + ",sip";
  std::string decode_tcp = "tcp.port==" + std::to_string(port) + ",sip";
  auto count = [&](const std::string& display) {
    std::string out = pcap + ".count";
    qt::Process r;
    r.Start({tshark, "-r", pcap, "-d", decode, "-d", decode_tcp, "-Y", display}, out);
    r.Wait(seconds(30));
    std::ifstream f(out);
    int lines = 0;
    std::string line;
    // tshark prints one line per matching packet; its notice about running as root is not a packet
    // and is passed over.
    while (std::getline(f, line))
      if (!line.empty() && line.find("Running as user") == std::string::npos) ++lines;
    return lines;
  };
  // Two transports times two directions make 4; retransmissions can add more, hence "at least".
  EXPECT_GE(count("sip.Method == \"OPTIONS\""), 4) << "both directions, both transports";
  EXPECT_EQ(count("_ws.malformed || _ws.expert.severity == \"error\""), 0);
}

}  // namespace

namespace {

/* Malformed requests as raw datagrams: each gets its one answer (RFC 3261
 * 8.2, 18.3), or none where no answer can go back. */
struct Malformed {
  const char* name;
  std::string datagram;
  int status; /* 0: no answer */
  const char* reason_or_header; /* text the answer must hold */
};

// Adds a line end only after the start line, so every header passed in must bring its own. The
// default tail closes the header section with an empty body.
std::string Request(const std::string& start, const std::string& headers, const std::string& tail = "Content-Length: 0\r\n\r\n") {
  return start + "\r\n" + headers + tail;
}

// The cases share one branch and Call-ID. MalformedRequests gives each a fresh stack, but the
// tshark test sends them all to one, where RFC 3261 matches requests by branch, so reordering the
// cases can change an answer.
const std::string kVia = "Via: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKbad1\r\n";
const std::string kFrom = "From: <sip:a@127.0.0.1>;tag=f1\r\n";
const std::string kTo = "To: <sip:b@127.0.0.1>\r\n";
const std::string kCallId = "Call-ID: bad1@127.0.0.1\r\n";
const std::string kCseq = "CSeq: 1 OPTIONS\r\n";
// Must stay below the strings it joins: globals in one file are initialised in the order they are
// written.
const std::string kAll = kVia + kFrom + kTo + kCallId + kCseq;

std::vector<Malformed> MalformedCases() {
  // Where this padding stands decides the case. Behind the Via, a 513 is expected;
  // OversizeWithoutVia does have a Via, but more than 9000 bytes in, and expects silence.
  std::string big = "X-Pad: " + std::string(9000, 'p') + "\r\n";
  // 4294967296 is 2^32, which would wrap to 0 in 32 bits and pass for an empty body.
  // ContentLengthBeyondTheBody announces 50 bytes and brings 3. With "foo, 100rel" the Unsupported
  // header must begin with foo, as 100rel is accepted in the next case.
  return {
      {"MissingCallId", Request("OPTIONS sip:b@127.0.0.1 SIP/2.0", kVia + kFrom + kTo + kCseq), 400, "Call-ID"},
      {"MissingCseq", Request("OPTIONS sip:b@127.0.0.1 SIP/2.0", kVia + kFrom + kTo + kCallId), 400, "CSeq"},
      {"MissingFrom", Request("OPTIONS sip:b@127.0.0.1 SIP/2.0", kVia + kTo + kCallId + kCseq), 400, "From"},
      {"MissingTo", Request("OPTIONS sip:b@127.0.0.1 SIP/2.0", kVia + kFrom + kCallId + kCseq), 400, "To"},
      {"MissingCallIdAndFromNamesCallId", Request("OPTIONS sip:b@127.0.0.1 SIP/2.0", kVia + kTo + kCseq), 400, "Call-ID"},
      {"NoViaIsDropped", Request("OPTIONS sip:b@127.0.0.1 SIP/2.0", kFrom + kTo + kCallId + kCseq), 0, ""},
      {"Version3", Request("OPTIONS sip:b@127.0.0.1 SIP/3.0", kAll), 505, "Version"},
      {"ContentLengthNotDecimal", Request("OPTIONS sip:b@127.0.0.1 SIP/2.0", kAll, "Content-Length: abc\r\n\r\n"), 400, "Content-Length"},
      {"ContentLengthNegative", Request("OPTIONS sip:b@127.0.0.1 SIP/2.0", kAll, "Content-Length: -1\r\n\r\n"), 400, "Content-Length"},
      {"ContentLengthBeyond32Bits", Request("OPTIONS sip:b@127.0.0.1 SIP/2.0", kAll, "Content-Length: 4294967296\r\n\r\n"), 400, "Content-Length"},
      {"ContentLengthBeyondTheBody", Request("OPTIONS sip:b@127.0.0.1 SIP/2.0", kAll, "Content-Type: text/plain\r\nContent-Length: 50\r\n\r\nabc"), 400, "Content-Length"},
      {"RequireUnknown", Request("OPTIONS sip:b@127.0.0.1 SIP/2.0", kAll + "Require: foo, 100rel\r\n"), 420, "Unsupported: foo"},
      {"RequireSupportedPasses", Request("OPTIONS sip:b@127.0.0.1 SIP/2.0", kAll + "Require: 100rel\r\n"), 200, "OK"},
      {"CancelWithRequireIsNot420",
       Request("CANCEL sip:b@127.0.0.1 SIP/2.0", kVia + kFrom + kTo + kCallId + "CSeq: 1 CANCEL\r\nRequire: foo\r\n"), 481, ""},
      {"AckIsNeverAnswered", Request("ACK sip:b@127.0.0.1 SIP/2.0", kVia + kFrom + kTo + "CSeq: 1 ACK\r\nRequire: foo\r\n"), 0, ""},
      {"ByeWithoutToTag", Request("BYE sip:b@127.0.0.1 SIP/2.0", kVia + kFrom + kTo + kCallId + "CSeq: 2 BYE\r\n"), 481, ""},
      {"OversizeWithVia", Request("OPTIONS sip:b@127.0.0.1 SIP/2.0", kAll + big), 513, ""},
      {"OversizeWithoutVia", "OPTIONS sip:b@127.0.0.1 SIP/2.0\r\n" + big + kAll + "Content-Length: 0\r\n\r\n", 0, ""},
      {"WellFormedGetsItsAnswer", Request("OPTIONS sip:b@127.0.0.1 SIP/2.0", kAll), 200, "OK"},
  };
}

/* Sends the case's datagram from a socket of its own and gathers what comes
 * back: the first answer within 2 s (a silence of 300 ms where none is
 * due), then 300 ms more for any second one. */
std::vector<std::string> Exchange(uint16_t port, const Malformed& k) {
  std::vector<std::string> answers;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  // EXPECT and a return by hand, because ASSERT works only in functions returning void.
  EXPECT_GE(fd, 0);
  if (fd < 0) return answers;
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(sendto(fd, k.datagram.data(), k.datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(k.datagram.size()));
  auto end = steady_clock::now() + milliseconds(k.status == 0 ? 300 : 2000);
  while (steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Short waits, so that the end time is looked at again about every 20 ms.
    if (poll(&p, 1, 20) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) continue;
    answers.emplace_back(buf, static_cast<size_t>(n));
    // Only the first answer moves the end. One that comes after 50 ms closes the window at 350 ms
    // instead of 2000; later ones are gathered but do not extend it.
    if (answers.size() == 1) end = steady_clock::now() + milliseconds(300);
  }
  close(fd);
  return answers;
}

class MalformedRequests : public StackLayer, public ::testing::WithParamInterface<Malformed> {};

TEST_P(MalformedRequests, EachGetsItsOneAnswer) {
  const Malformed& k = GetParam();
  std::vector<std::string> answers = Exchange(port, k);
  if (k.status == 0) {
    // The text after << is evaluated only when the check fails, so answers[0] is not touched while
    // the vector is empty.
    EXPECT_TRUE(answers.empty()) << answers[0];
    return;
  }
  ASSERT_EQ(answers.size(), 1u) << (answers.empty() ? "no answer" : answers[0]);
  const std::string start = "SIP/2.0 " + std::to_string(k.status) + " ";
  EXPECT_EQ(answers[0].compare(0, start.size(), start), 0) << answers[0];
  // An empty text is found in any answer, so cases that give "" are judged by their status alone.
  EXPECT_NE(answers[0].find(k.reason_or_header), std::string::npos) << answers[0];
}

/* The same requests on the wire as Wireshark's SIP dissector reads them:
 * from the stack's port exactly one response per request that has one,
 * with its status, in the order sent, and none of them malformed. */
TEST_F(StackLayer, TsharkSeesOneAnswerPerMalformedRequest) {
  PYRN_REQUIRE_TOOL("tshark");
  qt::WireCapture wire;
  std::string why;
  if (!wire.Start({port}, &why)) GTEST_SKIP() << why;
  std::vector<std::string> expected;
  for (const Malformed& k : MalformedCases()) {
    // The answers are dropped because the capture is what is judged here. Exchange still matters
    // for its waiting: it keeps one request's answer ahead of the next request, so the order can
    // be compared.
    Exchange(port, k);
    if (k.status != 0) expected.push_back(std::to_string(k.status));
  }
  const std::string ours = "udp.srcport == " + std::to_string(port);
  std::vector<std::string> seen;
  for (const auto& f : wire.Stop({"sip.Status-Code"}, ours + " && sip.Status-Line")) seen.push_back(f.at("sip.Status-Code"));
  // Comparing the whole lists checks the number, the order and the status of the answers at once:
  // a second answer to one request would shift all that follow.
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(wire.Stop({"frame.number"}, ours + " && (_ws.malformed || _ws.expert.severity == \"error\")").empty());
}

// The case names become test names, so they must be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Raw, MalformedRequests, ::testing::ValuesIn(MalformedCases()),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
