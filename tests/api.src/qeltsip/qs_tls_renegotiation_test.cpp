/* TLS 1.2 renegotiation is refused in both roles (RFC 5746 leaves it to
 * the application; a SIP connection never needs it, and each new
 * handshake is a peer's free way to load our processor): a registrar that
 * asks for a new handshake after our REGISTER gets a no_renegotiation
 * alert and its 200 still registers us; a caller that asks on the
 * connection it opened to us gets the same alert, and no second handshake
 * begins in either case. The engine is set up as the library sets it up,
 * against the harness's scripted TLS peer; certificates are made at run
 * time. */
#include <gtest/gtest.h>

#include "peer_required.h"
#include <strings.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "cipi_tls.h"
#include "cipi_trace.h"
#include "qeltsip_harness.h"
#include "qeltsip_tls_peer.h"
#include "stack/qs_stack.h"

namespace {

using namespace std::chrono;

/* One certificate naming 127.0.0.1, self-signed, with its RSA key: the
 * peer's and our own. */
class RenegCerts {
 public:
  static RenegCerts& Get() {
    static RenegCerts c;
    return c;
  }
  bool ok = false;
  std::string Path(const std::string& f) const { return m_certs.Path(f); }

 private:
  qt::CertDir m_certs{"qsreneg"};
  RenegCerts() {
    if (!m_certs.made()) return;
    ok = m_certs.Run("req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem -days 2 -subj /CN=127.0.0.1 "
                     "-addext subjectAltName=IP:127.0.0.1");
  }
};

/* A response to a request text: its Vias, From, To (with a tag), Call-ID
 * and CSeq. */
std::string Answer(const std::string& req, int code, const char* reason) {
  std::string r = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
  size_t p = 0;
  while ((p = req.find("\r\n", p)) != std::string::npos) {
    p += 2;
    if (req.compare(p, 2, "\r\n") == 0) break;
    std::string line = req.substr(p, req.find("\r\n", p) - p);
    for (const char* h : {"Via:", "From:", "Call-ID:", "CSeq:", "Contact:"})
      if (strncasecmp(line.c_str(), h, strlen(h)) == 0) r += line + "\r\n";
    if (strncasecmp(line.c_str(), "To:", 3) == 0) r += line + ";tag=reg1\r\n";
  }
  return r + "Expires: 600\r\nContent-Length: 0\r\n\r\n";
}

class Renegotiation : public ::testing::Test {
 protected:
  void SetUp() override {
    PYRN_REQUIRE_TOOL("openssl");
    ASSERT_TRUE(RenegCerts::Get().ok) << "openssl cannot make the certificates";
    CipiSetTraceFunc(qt::TraceCapture::Callback);
    CipiSetTraceLevel(CIPI_TRACE_ALL);
    qs::StackConfig cfg;
    cfg.localUdp = cfg.localTcp = {"127.0.0.1", 0};
    cfg.tcpEnabled = true;
    cfg.timers.t1_ms = 100;
    cfg.tls.push_back({"127.0.0.1", 0});
    cfg.numOfTlsAddresses = 1;
    cfg.maxConnections = 8;
    stack = qs::Stack::Construct(cfg);
    ASSERT_TRUE(stack);
    ASSERT_TRUE(stack->tls() != nullptr);
    qs::RegClientEvents ev;
    ev.state_changed = [this](qs::RegClient*, qs::RegClientState s, qs::RegClientReason) {
      std::lock_guard<std::mutex> hold(lock);
      states.push_back(s);
      cv.notify_all();
    };
    stack->registrations().SetEvents(ev);
    loop = std::thread([this] {
      while (!stop) stack->engine().Wait(20);
    });
    CIPI_TLSConfig c;
    memset(&c, 0, sizeof c);
    c.method = qs::TLS_METHOD_TLSV12;
    snprintf(c.rsa_key_file, sizeof c.rsa_key_file, "%s", RenegCerts::Get().Path("k.pem").c_str());
    snprintf(c.rsa_cert_file, sizeof c.rsa_cert_file, "%s", RenegCerts::Get().Path("c.pem").c_str());
    c.allow_self_signed = 1;
    std::promise<int> p;
    stack->engine().Post([&] { p.set_value(CIPI_InitTlsSecurity(&c, stack.get())); });
    auto f = p.get_future();
    ASSERT_EQ(f.wait_for(seconds(20)), std::future_status::ready);
    ASSERT_EQ(f.get(), 0) << trace.All();
    peer.SetMaxVersion(TLS1_2_VERSION);
  }
  void TearDown() override {
    stop = true;
    if (loop.joinable()) loop.join();
    CipiTlsEnd();
    stack.reset();
    CipiSetTraceFunc(nullptr);
  }
  bool Registered() {
    std::unique_lock<std::mutex> hold(lock);
    return cv.wait_for(hold, seconds(5), [&] {
      for (auto s : states)
        if (s == qs::REG_CLIENT_STATE_REGISTERED) return true;
      return false;
    });
  }
  /* Reads from the peer's connection until the limit or its end: where
   * the other end's answer to a renegotiation shows. */
  void Drain(milliseconds limit) {
    std::string m;
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end && peer.Read(&m, milliseconds(50))) {
    }
  }

  qt::TraceCapture trace;
  std::unique_ptr<qs::Stack> stack;
  std::thread loop;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable cv;
  std::vector<qs::RegClientState> states;
  qt::TlsPeer peer;
};

TEST_F(Renegotiation, ARegistrarAskingForANewHandshakeIsRefusedAndItsAnswerStillRegisters) {
  ASSERT_TRUE(peer.Listen(RenegCerts::Get().Path("c.pem"), RenegCerts::Get().Path("k.pem")));
  std::promise<int> made;
  stack->engine().Post([&] {
    qs::RegClient* c = stack->registrations().Create(nullptr);
    c->SetRegistrarAddress("127.0.0.1", peer.port(), qs::TransportType::Tls);
    c->SetExpires(600);
    made.set_value(stack->registrations().Make(c, "sip:alice@example.com", "sip:alice@example.com",
                                               "sip:example.com;transport=tls",
                                               "Contact:<sip:alice@127.0.0.1;transport=tls>"));
  });
  ASSERT_EQ(made.get_future().get(), QS_OK);
  ASSERT_TRUE(peer.Accept(seconds(5))) << trace.All();
  std::string reg;
  ASSERT_TRUE(peer.Read(&reg, seconds(5))) << trace.All();
  ASSERT_EQ(reg.compare(0, 9, "REGISTER "), 0) << reg;
  /* the HelloRequest goes out, then the 200 right behind it */
  ASSERT_TRUE(peer.Renegotiate());
  ASSERT_TRUE(peer.Write(Answer(reg, 200, "OK")));
  EXPECT_TRUE(Registered()) << trace.All();
  Drain(milliseconds(500));
  EXPECT_EQ(peer.handshakes(), 1) << "no second handshake was made";
  EXPECT_EQ(peer.refusals(), 1) << "our end answered no_renegotiation";
}

TEST_F(Renegotiation, ACallerAskingForANewHandshakeIsRefused) {
  uint16_t port = 0;
  ASSERT_TRUE(stack->tls()->LocalAddress(AF_INET, 0, nullptr, &port));
  ASSERT_TRUE(peer.Connect(port, seconds(5))) << trace.All();
  peer.Renegotiate();
  Drain(milliseconds(500));
  EXPECT_EQ(peer.handshakes(), 1) << "no second handshake was made";
  EXPECT_EQ(peer.refusals(), 1) << "our end answered no_renegotiation";
}

}  // namespace
