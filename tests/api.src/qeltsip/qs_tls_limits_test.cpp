/* Time and count limits of the TLS connections peers open, at the stack
 * layer with short settings, against scripted TLS peers on 127.0.0.1: a
 * peer stalled in the middle of a message is closed at the message
 * deadline, an accepted connection with nothing to do at the idle
 * time-out (a connection of ours stays), and one source address holds at
 * most its share of accepted connections while another is still served.
 * A connection a peer opened that closes with our bytes still queued
 * fails what waited on it at once, not at its transaction timer.
 * Certificates are made by the test at run time. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qeltsip_harness.h"
#include "qeltsip_tls_peer.h"
#include "stack/qs_stack.h"

namespace {

using namespace std::chrono;

std::string Bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

/* Our RSA key and certificate in DER, and a peer's in PEM, made once. */
class Certs {
 public:
  static Certs& Get() {
    static Certs c;
    return c;
  }
  bool ok = false;
  std::string Path(const std::string& f) const { return m_certs.Path(f); }

 private:
  qt::CertDir m_certs{"qstlslimits"};
  Certs() {
    if (!m_certs.made()) return;
    bool good = m_certs.Run("req -x509 -newkey rsa:2048 -nodes -keyout our.key -out our.pem -days 2 -subj /CN=127.0.0.1");
    good = good && m_certs.Run("rsa -in our.key -outform DER -traditional -out our.key.der");
    good = good && m_certs.Run("x509 -in our.pem -outform DER -out our.der");
    good = good && m_certs.Run("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                               "-keyout peer.key -out peer.pem -subj /CN=peer -addext subjectAltName=IP:127.0.0.1");
    ok = good;
  }
};

std::string Options(const std::string& id) {
  return "OPTIONS sip:qs@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.1:5999;branch=z9hG4bK-" + id +
         "\r\nMax-Forwards: 70\r\nFrom: <sip:p@127.0.0.1>;tag=1\r\nTo: <sip:qs@127.0.0.1>\r\nCall-ID: " + id +
         "\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

class TlsStreamLimits : public ::testing::Test {
 protected:
  void Start(int deadline_ms, int idle_ms, int per_source, int t1_ms = 500) {
    PYRN_REQUIRE_TOOL("openssl");
    ASSERT_TRUE(Certs::Get().ok) << "openssl cannot make the certificates";
    qs::StackConfig cfg;
    cfg.localUdp = cfg.localTcp = {"127.0.0.1", 0};
    cfg.tcpEnabled = true;
    cfg.tls.push_back({"127.0.0.1", 0});
    cfg.numOfTlsAddresses = 1;
    cfg.maxConnections = 32;
    cfg.timers.t1_ms = static_cast<uint32_t>(t1_ms);
    cfg.tcpMessageDeadlineMs = deadline_ms;
    cfg.tcpIdleTimeoutMs = idle_ms;
    cfg.tcpConnectionsPerSource = per_source;
    stack = qs::Stack::Construct(cfg);
    ASSERT_TRUE(stack);
    ASSERT_TRUE(stack->tls() != nullptr);
    ASSERT_TRUE(stack->tls()->LocalAddress(AF_INET, 0, nullptr, &port));
    std::string key = Bytes(Certs::Get().Path("our.key.der")), cert = Bytes(Certs::Get().Path("our.der"));
    int rc = 0;
    engine = qs::TlsEngine::Construct(qs::TLS_METHOD_TLSV13, reinterpret_cast<const unsigned char*>(key.data()),
                                      key.size(), reinterpret_cast<const unsigned char*>(cert.data()),
                                      cert.size(), 5, &rc);
    ASSERT_TRUE(engine) << rc;
    qs::TlsEvents tev;
    tev.state_changed = [this](qs::TlsConnection* c, qs::TlsState s, qs::TlsReason) {
      if (s != qs::TLS_STATE_HANDSHAKE_READY) return 0;
      return stack->tls()->StartHandshake(c, engine.get(), nullptr);
    };
    /* a peer certificate naming another host is taken: these tests are
     * about the connections, not the names */
    tev.post_connection = [](qs::TlsConnection*, const char*, int* asserted) { *asserted = 1; };
    stack->tls()->SetEvents(tev);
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
  std::unique_ptr<qs::TlsEngine> engine;
  uint16_t port = 0;
  std::thread loop;
  std::atomic<bool> stop{false};
};

TEST_F(TlsStreamLimits, APeerStalledMidHeaderIsClosedAtTheDeadline) {
  Start(300, 60000, 64);
  qt::TlsPeer stalled, talking;
  ASSERT_TRUE(stalled.Connect(port, seconds(5)));
  ASSERT_TRUE(talking.Connect(port, seconds(5)));
  ASSERT_TRUE(stalled.Write("OPTIONS sip:qs@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/TLS 127.0.0.1:5999;branch=z9hG4bK-s\r\n"));
  /* whole messages keep no clock running */
  ASSERT_TRUE(talking.Write(Options("t1")));
  std::string got;
  ASSERT_TRUE(talking.Read(&got, seconds(5)));
  EXPECT_EQ(got.compare(0, 11, "SIP/2.0 200"), 0) << got;
  EXPECT_TRUE(stalled.Closed(seconds(5))) << "closed at the message deadline";
  EXPECT_FALSE(talking.Closed(milliseconds(600))) << "a connection whose messages were whole stays";
}

TEST_F(TlsStreamLimits, AnIdleAcceptedConnectionIsClosedAndOursStays) {
  Start(0, 300, 64);
  /* our own connection to a peer's TLS listener */
  qt::TlsPeer server;
  ASSERT_TRUE(server.Listen(Certs::Get().Path("peer.pem"), Certs::Get().Path("peer.key")));
  ASSERT_EQ(OnStack([&] {
              qs::TransportAddress to;
              qs::MakeAddress("127.0.0.1", server.port(), &to);
              to.type = qs::TransportType::Tls;
              return stack->transport().Send(Options("ours"), to);
            }),
            QS_OK);
  ASSERT_TRUE(server.Accept(seconds(5)));
  std::string got;
  ASSERT_TRUE(server.Read(&got, seconds(5)));
  qt::TlsPeer idle;
  ASSERT_TRUE(idle.Connect(port, seconds(5)));
  EXPECT_TRUE(idle.Closed(seconds(5))) << "closed at the idle time-out";
  EXPECT_FALSE(server.Closed(milliseconds(700))) << "our own connection stays";
}

TEST_F(TlsStreamLimits, OneSourceHoldsItsShareAndAnotherIsAnswered) {
  Start(0, 60000, 4);
  std::vector<std::unique_ptr<qt::TlsPeer>> many;
  int connected = 0;
  for (int i = 0; i < 7; ++i) {
    many.emplace_back(new qt::TlsPeer());
    /* a connection past the share is closed before its handshake */
    connected += many.back()->Connect(port, seconds(5)) ? 1 : 0;
  }
  EXPECT_EQ(connected, 4) << "the fifth connection on are closed";
  qt::TlsPeer other;
  ASSERT_TRUE(other.Connect(port, seconds(5), "127.0.0.2"));
  ASSERT_TRUE(other.Write(Options("other")));
  std::string got;
  ASSERT_TRUE(other.Read(&got, seconds(5)));
  EXPECT_EQ(got.compare(0, 11, "SIP/2.0 200"), 0) << "another source is served: " << got;
  EXPECT_EQ(OnStack([&] { return stack->tls()->count(); }), 5u);
}

/* Bytes sent while the socket is full wait in the connection's queue,
 * which grows (and moves) on later sends: the TLS layer must take the
 * moved queue for the rest of a write it began, and everything reaches
 * the peer in order once it reads. */
TEST_F(TlsStreamLimits, BytesSentBehindAFullSocketAllReachThePeer) {
  Start(0, 60000, 64);
  qt::TlsPeer peer;
  ASSERT_TRUE(peer.Connect(port, seconds(5), "127.0.0.1", 4096));
  ASSERT_TRUE(peer.Write(Options("first")));
  std::string got;
  ASSERT_TRUE(peer.Read(&got, seconds(5)));
  qs::TransportAddress to;
  ASSERT_TRUE(qs::MakeAddress("127.0.0.1", peer.source_port(), &to));
  to.type = qs::TransportType::Tls;
  /* messages of 32 KB, their bodies lettered in turn, sent at once until
   * the connection's queue refuses one (1 MB): the sockets are full long
   * before */
  int sent = OnStack([&] {
    int n = 0;
    while (n < 512) {
      std::string body(32 * 1024, static_cast<char>('a' + n % 26));
      std::string m = "MESSAGE sip:p@127.0.0.1 SIP/2.0\r\nCSeq: " + std::to_string(n + 1) +
                      " MESSAGE\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      if (stack->tls()->Send(m, to) != QS_OK) break;
      ++n;
    }
    return n;
  });
  ASSERT_LT(sent, 512) << "the queue refused a message at last";
  for (int i = 0; i < sent; ++i) {
    ASSERT_TRUE(peer.Read(&got, seconds(5))) << "message " << i + 1 << " of " << sent;
    EXPECT_NE(got.find("CSeq: " + std::to_string(i + 1) + " MESSAGE"), std::string::npos) << i;
    EXPECT_EQ(got.back(), static_cast<char>('a' + i % 26)) << i;
  }
  EXPECT_EQ(OnStack([&] { return stack->tls()->count(); }), 1u) << "the connection stays up";
}

/* A request of ours queued on a connection the peer opened, behind bytes
 * the peer does not read, and the peer goes away: the request fails at once, as a network error
 * (RFC 3261 18.4), not when Timer F runs out 32 s later. */
TEST_F(TlsStreamLimits, APeersConnectionClosingWithOurBytesQueuedFailsTheRequestAtOnce) {
  Start(0, 60000, 64, 500);
  qt::TlsPeer peer;
  ASSERT_TRUE(peer.Connect(port, seconds(5), "127.0.0.1", 4096));
  ASSERT_TRUE(peer.Write(Options("first")));
  std::string got;
  ASSERT_TRUE(peer.Read(&got, seconds(5)));
  qs::TransportAddress to;
  ASSERT_TRUE(qs::MakeAddress("127.0.0.1", peer.source_port(), &to));
  to.type = qs::TransportType::Tls;
  std::mutex lock;
  std::atomic<bool> ended{false};
  int reason = -1;
  ASSERT_EQ(OnStack([&] {
              /* bytes the peer will never read fill the socket's buffers
               * and then the connection's own queue, until it refuses
               * more (1 MB): the request below waits behind them */
              const std::string blob(128 * 1024, 'x');
              int chunks = 0;
              while (chunks < 64 && stack->tls()->Send(blob, to) == QS_OK) ++chunks;
              if (chunks == 64) return -1;
              std::unique_ptr<qs::Message> m =
                  qs::NewDialogRequest("OPTIONS", "sip:p@127.0.0.1", "<sip:qs@127.0.0.1>;tag=q1", "<sip:p@127.0.0.1>",
                                       "queued-1", 1);
              if (!m) return -2;
              int rc = QS_OK;
              stack->transactions().SendRequest(
                  std::move(m), to,
                  [&](qs::Transaction*, qs::TranscState s, qs::TranscReason r) {
                    std::lock_guard<std::mutex> hold(lock);
                    if (s == qs::TRANSC_STATE_CLIENT_MSG_SEND_FAILURE || s == qs::TRANSC_STATE_TERMINATED) {
                      reason = r;
                      ended = true;
                    }
                  },
                  &rc);
              return rc;
            }),
            QS_OK);
  ASSERT_FALSE(ended) << "the request waits on the connection";
  ASSERT_EQ(OnStack([&] { return stack->tls()->count(); }), 1u) << "the peer's connection, still up";
  peer.Drop(); /* gone with our bytes unread */
  auto end = steady_clock::now() + seconds(10);
  while (!ended && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_TRUE(ended) << "the request failed when the connection closed";
  std::lock_guard<std::mutex> hold(lock);
  EXPECT_EQ(reason, qs::TRANSC_REASON_NETWORK_ERROR);
}

}  // namespace
