/* Calls of the stack layer over SIP over TLS, against a scripted TLS peer
 * on 127.0.0.1: a SIPS call with a reliable 180 and its PRACK, the ACK,
 * a re-INVITE, an in-call UPDATE and our BYE, all on the one connection;
 * a CANCEL; a server certificate that does not name the host we called,
 * which fails the call with nothing sent over TCP or UDP; and an inbound
 * call whose first Via carries ";alias" (RFC 5923), answered and ended by
 * our BYE on the connection the peer opened; REGISTER's Request-URI as
 * the registrar was given; a TLS registrar's 302, which keeps the
 * registration on TLS; and what tshark can read of such a call.
 * Certificates are made by the test at run time. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "qeltsip_harness.h"
#include "qeltsip_tls_peer.h"
#include "qeltsip_wire.h"
#include "stack/qs_stack.h"

namespace {

using namespace std::chrono;


std::string Bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

/* Certificates made once: the peer's (one naming 127.0.0.1, one naming
 * another host only) and our own RSA key and certificate in DER. */
class Certs {
 public:
  static Certs& Get() {
    static Certs c;
    return c;
  }
  bool ok = false;
  std::string dir;
  std::string Path(const std::string& f) const { return dir + "/" + f; }

 private:
  qt::CertDir m_certs{"qscalltls"};
  Certs() {
    if (!m_certs.made()) return;
    dir = m_certs.dir();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
    bool good = true;
    auto run = [&](const std::string& c) { good = m_certs.Run(c); };
    run("req -x509" + ec + " -keyout ip.key -out ip.pem -subj /CN=peer -addext subjectAltName=IP:127.0.0.1");
    run("req -x509" + ec + " -keyout other.key -out other.pem -subj /CN=127.0.0.1 -addext "
        "subjectAltName=DNS:other.example");
    run("req -x509" + ec + " -keyout name.key -out name.pem -subj /CN=proxy.example -addext "
        "subjectAltName=DNS:proxy.example");
    run("x509 -in ip.pem -outform DER -out ip.der");
    run("x509 -in name.pem -outform DER -out name.der");
    run("x509 -in other.pem -outform DER -out other.der");
    run("req -x509 -newkey rsa:2048 -nodes -keyout our.key -out our.pem -days 2 -subj /CN=127.0.0.1");
    run("rsa -in our.key -outform DER -traditional -out our.key.der");
    run("x509 -in our.pem -outform DER -out our.der");
    ok = good;
  }
};

/* The first value of a header of a SIP message text ("" when absent). */
std::string Hdr(const std::string& msg, const char* name) {
  size_t n = strlen(name);
  size_t p = 0;
  while ((p = msg.find("\r\n", p)) != std::string::npos) {
    p += 2;
    if (msg.compare(p, 2, "\r\n") == 0) break;
    if (strncasecmp(msg.c_str() + p, name, n) == 0 && msg[p + n] == ':') {
      size_t e = msg.find("\r\n", p);
      std::string v = msg.substr(p + n + 1, e - p - n - 1);
      return v.substr(v.find_first_not_of(' '));
    }
  }
  return "";
}

std::string StartLine(const std::string& msg) { return msg.substr(0, msg.find("\r\n")); }

/* A response to a request text: its Vias, From, To (with our tag), Call-ID
 * and CSeq, and the extra header lines. */
std::string Response(const std::string& req, int code, const char* reason, const std::string& extra = "") {
  std::string r = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
  size_t p = 0;
  while ((p = req.find("\r\n", p)) != std::string::npos) {
    p += 2;
    if (req.compare(p, 2, "\r\n") == 0) break;
    size_t e = req.find("\r\n", p);
    std::string line = req.substr(p, e - p);
    if (strncasecmp(line.c_str(), "Via:", 4) == 0 || strncasecmp(line.c_str(), "From:", 5) == 0 ||
        strncasecmp(line.c_str(), "Call-ID:", 8) == 0 || strncasecmp(line.c_str(), "CSeq:", 5) == 0)
      r += line + "\r\n";
    if (strncasecmp(line.c_str(), "To:", 3) == 0)
      r += line + (line.find("tag=") == std::string::npos ? ";tag=peer1" : "") + "\r\n";
  }
  return r + extra + "Content-Length: 0\r\n\r\n";
}

int Verify(int preverify, X509_STORE_CTX*) { return preverify; }

class TlsCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    PYRN_REQUIRE_TOOL("openssl");
    ASSERT_TRUE(Certs::Get().ok) << "openssl cannot make the certificates";
    qs::StackConfig cfg;
    cfg.localUdp = cfg.localTcp = {"127.0.0.1", 0};
    cfg.tcpEnabled = true;
    cfg.maxCallLegs = 8;
    cfg.maxTransactions = 64;
    cfg.manualAckOn2xx = true;
    cfg.supportedExtensionList = "100rel";
    cfg.timers.t1_ms = 50;
    cfg.timers.t2_ms = 200;
    cfg.tls.push_back({"127.0.0.1", 0});
    cfg.numOfTlsAddresses = 1;
    cfg.maxConnections = 8;
    stack = qs::Stack::Construct(cfg);
    ASSERT_TRUE(stack);
    ASSERT_TRUE(stack->tls() != nullptr);
    ASSERT_TRUE(stack->tls()->LocalAddress(AF_INET, 0, nullptr, &tls_port));
    std::string key = Bytes(Certs::Get().Path("our.key.der")), cert = Bytes(Certs::Get().Path("our.der"));
    int rc = 0;
    engine = qs::TlsEngine::Construct(qs::TLS_METHOD_TLSV13, reinterpret_cast<const unsigned char*>(key.data()),
                                      key.size(), reinterpret_cast<const unsigned char*>(cert.data()),
                                      cert.size(), 5, &rc);
    ASSERT_TRUE(engine) << rc;
    for (const char* trusted : {"ip.der", "other.der", "name.der"}) {
      std::string der = Bytes(Certs::Get().Path(trusted));
      ASSERT_EQ(engine->AddTrustedCA(reinterpret_cast<const unsigned char*>(der.data()), der.size()), QS_OK);
    }
    qs::TlsEvents tev;
    tev.state_changed = [this](qs::TlsConnection* c, qs::TlsState s, qs::TlsReason) {
      if (s != qs::TLS_STATE_HANDSHAKE_READY) return 0;
      /* we check the server; as a server we ask for no certificate */
      return stack->tls()->StartHandshake(c, engine.get(), c->client() ? Verify : nullptr);
    };
    tev.server_reuse = [this](qs::TlsConnection* c) { stack->tls()->EnableAliasReuse(c); };
    stack->tls()->SetEvents(tev);
    qs::CallLegEvents ev;
    ev.created = [this](qs::CallLeg* l) {
      l->set_owner(this);
      leg = l;
    };
    ev.state_changed = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason r) {
      Push('S', s, r);
      if (s == qs::CALL_LEG_STATE_REMOTE_ACCEPTED) stack->calls().Ack(l);
      if (s == qs::CALL_LEG_STATE_OFFERING) stack->calls().Accept(l);
      if (s == qs::CALL_LEG_STATE_MSG_SEND_FAILURE) stack->calls().Terminate(l);
    };
    ev.modify_state_changed = [this](qs::CallLeg* l, qs::ModifyState s, qs::CallLegReason r) {
      Push('M', s, r);
      if (s == qs::MODIFY_STATE_REINVITE_REMOTE_ACCEPTED) stack->calls().Ack(l);
    };
    ev.transc_state_changed = [this](qs::CallLeg*, qs::Transaction*, qs::LegTranscState s) { Push('T', s, 0); };
    stack->calls().SetEvents(ev);
    loop = std::thread([this] {
      while (!stop) stack->engine().Wait(20);
    });
  }
  void TearDown() override {
    stop = true;
    if (loop.joinable()) loop.join();
  }
  void Push(char kind, int a, int b) {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(std::string(1, kind) + std::to_string(a) + "/" + std::to_string(b));
    cv.notify_all();
  }
  bool WaitFor(const std::string& e, milliseconds limit = seconds(5)) {
    std::unique_lock<std::mutex> hold(lock);
    return cv.wait_for(hold, limit, [&] { return std::find(events.begin(), events.end(), e) != events.end(); });
  }
  std::vector<std::string> Kind(char k) {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> r;
    for (const std::string& e : events)
      if (e[0] == k) r.push_back(e.substr(1));
    return r;
  }
  template <typename F>
  auto OnStack(F fn) -> decltype(fn()) {
    std::promise<decltype(fn())> p;
    auto f = p.get_future();
    stack->engine().Post([&] { p.set_value(fn()); });
    return f.get();
  }
  int Call(const std::string& to) {
    return OnStack([&] {
      leg = stack->calls().Create(this);
      return leg == nullptr ? -1 : stack->calls().Make(leg, "<sip:qs@127.0.0.1>", to.c_str());
    });
  }
  /* The next request of that method (responses and other requests before
   * it are skipped into *skipped). */
  bool Next(qt::TlsPeer& peer, const std::string& method, std::string* msg, std::string* skipped = nullptr) {
    auto end = steady_clock::now() + seconds(5);
    while (steady_clock::now() < end) {
      if (!peer.Read(msg, duration_cast<milliseconds>(end - steady_clock::now()))) return false;
      if (msg->compare(0, method.size() + 1, method + " ") == 0) return true;
      if (skipped != nullptr) *skipped += StartLine(*msg) + "\n";
    }
    return false;
  }

  std::unique_ptr<qs::Stack> stack;
  std::unique_ptr<qs::TlsEngine> engine;
  uint16_t tls_port = 0;
  std::thread loop;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::string> events;
  qs::CallLeg* leg = nullptr;
};

TEST_F(TlsCalls, ASipsCallRunsWholeOnOneConnection) {
  qt::TlsPeer peer;
  ASSERT_TRUE(peer.Listen(Certs::Get().Path("ip.pem"), Certs::Get().Path("ip.key")));
  const std::string at = "127.0.0.1:" + std::to_string(peer.port());
  const std::string contact = "Contact: <sip:peer@" + at + ";transport=tls>\r\n";
  ASSERT_EQ(Call("<sips:peer@" + at + ">"), QS_OK);
  ASSERT_TRUE(peer.Accept(seconds(5)));
  std::string m;
  ASSERT_TRUE(Next(peer, "INVITE", &m));
  EXPECT_EQ(StartLine(m), "INVITE sips:peer@" + at + " SIP/2.0");
  EXPECT_EQ(Hdr(m, "Via").compare(0, 12, "SIP/2.0/TLS "), 0) << Hdr(m, "Via");
  EXPECT_NE(Hdr(m, "Contact").find(";transport=tls"), std::string::npos) << Hdr(m, "Contact");
  std::string invite = m;
  /* RFC 3262: a reliable 180, PRACKed over the same connection */
  ASSERT_TRUE(peer.Write(Response(invite, 180, "Ringing", contact + "Require: 100rel\r\nRSeq: 1\r\n")));
  ASSERT_TRUE(Next(peer, "PRACK", &m));
  EXPECT_EQ(StartLine(m), "PRACK sip:peer@" + at + ";transport=tls SIP/2.0");
  EXPECT_EQ(Hdr(m, "Via").compare(0, 12, "SIP/2.0/TLS "), 0);
  ASSERT_TRUE(peer.Write(Response(m, 200, "OK")));
  ASSERT_TRUE(peer.Write(Response(invite, 200, "OK", contact)));
  ASSERT_TRUE(Next(peer, "ACK", &m));
  ASSERT_TRUE(WaitFor("S6/25"));
  /* re-INVITE, then an in-call UPDATE */
  ASSERT_EQ(OnStack([&] { return stack->calls().Modify(leg); }), QS_OK);
  ASSERT_TRUE(Next(peer, "INVITE", &m));
  EXPECT_NE(Hdr(m, "To").find("tag=peer1"), std::string::npos);
  ASSERT_TRUE(peer.Write(Response(m, 200, "OK", contact)));
  ASSERT_TRUE(Next(peer, "ACK", &m));
  ASSERT_TRUE(WaitFor("M0/24")) << "the re-INVITE's ACK went";
  int rc = -1;
  ASSERT_TRUE(OnStack([&] { return stack->calls().SendInCall(leg, "UPDATE", &rc); }) != nullptr) << rc;
  ASSERT_TRUE(Next(peer, "UPDATE", &m));
  EXPECT_EQ(Hdr(m, "Via").compare(0, 12, "SIP/2.0/TLS "), 0);
  ASSERT_TRUE(peer.Write(Response(m, 200, "OK")));
  ASSERT_TRUE(WaitFor("T6/0"));
  ASSERT_EQ(OnStack([&] { return stack->calls().Disconnect(leg); }), QS_OK);
  ASSERT_TRUE(Next(peer, "BYE", &m));
  EXPECT_EQ(StartLine(m), "BYE sip:peer@" + at + ";transport=tls SIP/2.0");
  ASSERT_TRUE(peer.Write(Response(m, 200, "OK")));
  ASSERT_TRUE(WaitFor("S9/19"));
  EXPECT_EQ(peer.accepted(), 1);
  EXPECT_FALSE(peer.Pending(milliseconds(0))) << "a second connection was opened";
}

TEST_F(TlsCalls, ACancelGoesOverTheInvitesConnection) {
  qt::TlsPeer peer;
  ASSERT_TRUE(peer.Listen(Certs::Get().Path("ip.pem"), Certs::Get().Path("ip.key")));
  const std::string at = "127.0.0.1:" + std::to_string(peer.port());
  ASSERT_EQ(Call("<sip:peer@" + at + ";transport=tls>"), QS_OK);
  ASSERT_TRUE(peer.Accept(seconds(5)));
  std::string invite, m;
  ASSERT_TRUE(Next(peer, "INVITE", &invite));
  ASSERT_TRUE(peer.Write(Response(invite, 180, "Ringing")));
  ASSERT_TRUE(WaitFor("S13/26"));
  ASSERT_EQ(OnStack([&] { return stack->calls().Disconnect(leg); }), QS_OK);
  ASSERT_TRUE(Next(peer, "CANCEL", &m));
  EXPECT_EQ(Hdr(m, "Via"), Hdr(invite, "Via")) << "the CANCEL's Via is the INVITE's";
  ASSERT_TRUE(peer.Write(Response(m, 200, "OK")));
  ASSERT_TRUE(peer.Write(Response(invite, 487, "Request Terminated")));
  ASSERT_TRUE(Next(peer, "ACK", &m));
  ASSERT_TRUE(WaitFor("S9/19"));
  EXPECT_EQ(peer.accepted(), 1);
}

/* A server certificate that does not name the host we called fails the
 * call as a message that could not be sent; nothing goes over TCP or UDP
 * instead, and no second connection is tried. */
struct Refusal {
  const char* name;
  const char* cert;
  const char* host; /* the destination's host */
};

class TlsNameCheck : public TlsCalls, public ::testing::WithParamInterface<Refusal> {};

TEST_P(TlsNameCheck, FailsTheCallWithoutFallback) {
  qt::TlsPeer peer;
  ASSERT_TRUE(peer.Listen(Certs::Get().Path(std::string(GetParam().cert) + ".pem"),
                          Certs::Get().Path(std::string(GetParam().cert) + ".key")));
  /* a UDP socket on the same port sees whatever falls back to UDP */
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(peer.port());
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  /* names resolve through our own responder */
  qt::DnsResponder dns;
  dns.AddA("proxy.example", "127.0.0.1");
  ASSERT_EQ(OnStack([&] { return stack->resolver().SetServers(dns.server().c_str()); }), QS_OK);
  ASSERT_EQ(Call(std::string("<sips:peer@") + GetParam().host + ":" + std::to_string(peer.port()) + ">"), QS_OK);
  peer.Accept(seconds(5)); /* the handshake may complete on its side */
  ASSERT_TRUE(WaitFor("S15/33"));
  ASSERT_TRUE(WaitFor("S9/19"));
  std::string m;
  EXPECT_FALSE(peer.Read(&m, milliseconds(200))) << StartLine(m);
  EXPECT_FALSE(peer.Pending(milliseconds(100))) << "a second connection was tried";
  EXPECT_EQ(peer.accepted(), 1);
  char buf[64];
  EXPECT_LT(recv(udp, buf, sizeof buf, 0), 0) << "the INVITE fell back to UDP";
  close(udp);
}

INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsNameCheck,
    ::testing::Values(
        /* the certificate names another host (its CN is our address, but
         * it has alternative names, so the CN does not count) */
        Refusal{"AnotherHost", "other", "127.0.0.1"},
        /* we called by name: an address in the certificate is no name */
        Refusal{"AddressForAName", "ip", "proxy.example"}),
    [](const ::testing::TestParamInfo<Refusal>& i) { return i.param.name; });

TEST_F(TlsCalls, AnInboundCallWithAliasIsEndedOverThePeersConnection) {
  qt::TlsPeer peer;
  ASSERT_TRUE(peer.Listen(Certs::Get().Path("ip.pem"), Certs::Get().Path("ip.key")));
  ASSERT_TRUE(peer.Connect(tls_port, seconds(5)));
  const std::string at = "127.0.0.1:" + std::to_string(peer.port());
  const std::string invite = "INVITE sips:qs@127.0.0.1:" + std::to_string(tls_port) +
                             " SIP/2.0\r\n"
                             "Via: SIP/2.0/TLS " + at + ";branch=z9hG4bK-alias1;alias\r\n"
                             "From: <sip:peer@127.0.0.1>;tag=p1\r\n"
                             "To: <sips:qs@127.0.0.1>\r\n"
                             "Call-ID: alias-call@127.0.0.1\r\n"
                             "CSeq: 1 INVITE\r\n"
                             "Contact: <sip:peer@" + at + ";transport=tls>\r\n"
                             "Max-Forwards: 70\r\n"
                             "Content-Length: 0\r\n\r\n";
  ASSERT_TRUE(peer.Write(invite));
  /* the answer comes back on the connection of the INVITE */
  std::string m;
  auto end = steady_clock::now() + seconds(5);
  bool ok = false;
  while (!ok && steady_clock::now() < end && peer.Read(&m, seconds(5))) ok = m.compare(0, 11, "SIP/2.0 200") == 0;
  ASSERT_TRUE(ok);
  EXPECT_NE(Hdr(m, "Contact").find(";transport=tls"), std::string::npos) << Hdr(m, "Contact");
  std::string tag = Hdr(m, "To");
  ASSERT_TRUE(peer.Write("ACK sip:qs@127.0.0.1:" + std::to_string(tls_port) + ";transport=tls SIP/2.0\r\n"
                         "Via: SIP/2.0/TLS " + at + ";branch=z9hG4bK-alias2;alias\r\n"
                         "From: <sip:peer@127.0.0.1>;tag=p1\r\n"
                         "To: " + tag + "\r\n"
                         "Call-ID: alias-call@127.0.0.1\r\n"
                         "CSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n"));
  ASSERT_TRUE(WaitFor("S6/8"));
  ASSERT_EQ(OnStack([&] { return stack->calls().Disconnect(leg); }), QS_OK);
  ASSERT_TRUE(Next(peer, "BYE", &m)) << "our BYE did not come on the peer's connection";
  EXPECT_EQ(StartLine(m), "BYE sip:peer@" + at + ";transport=tls SIP/2.0");
  ASSERT_TRUE(peer.Write(Response(m, 200, "OK")));
  ASSERT_TRUE(WaitFor("S9/19"));
  EXPECT_FALSE(peer.Pending(milliseconds(0))) << "the BYE opened a connection of its own";
}

/* The registrar given as a Request-URI keeps its parameters whether or
 * not it is in angle brackets, and a SIPS registrar without an address
 * of its own is reached over TLS. "@" stands for the peer's address. */
struct RegistrarText {
  const char* name;
  const char* registrar;
  bool address; /* the registrar's address is set beside the text */
  const char* start_line;
};

class TlsRegistrar : public TlsCalls, public ::testing::WithParamInterface<RegistrarText> {};

std::string WithPeer(std::string text, const std::string& at) {
  size_t p = text.find('@');
  if (p != std::string::npos) text.replace(p, 1, at);
  return text;
}

TEST_P(TlsRegistrar, RequestUriIsTheRegistrarsUri) {
  qt::TlsPeer peer;
  ASSERT_TRUE(peer.Listen(Certs::Get().Path("ip.pem"), Certs::Get().Path("ip.key")));
  const std::string at = "127.0.0.1:" + std::to_string(peer.port());
  const std::string registrar = WithPeer(GetParam().registrar, at);
  ASSERT_EQ(OnStack([&] {
              qs::RegClient* c = stack->registrations().Create(nullptr);
              if (c == nullptr) return -1;
              if (GetParam().address) c->SetRegistrarAddress("127.0.0.1", peer.port(), qs::TransportType::Tls);
              return stack->registrations().Make(c, "sip:alice@127.0.0.1", "sip:alice@127.0.0.1",
                                                 registrar.c_str(), "<sip:alice@127.0.0.1;transport=tls>");
            }),
            QS_OK);
  ASSERT_TRUE(peer.Accept(seconds(5))) << "the REGISTER did not come over TLS";
  std::string m;
  ASSERT_TRUE(Next(peer, "REGISTER", &m));
  EXPECT_EQ(StartLine(m), WithPeer(GetParam().start_line, at));
  EXPECT_EQ(Hdr(m, "Via").compare(0, 12, "SIP/2.0/TLS "), 0) << Hdr(m, "Via");
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TlsRegistrar,
    ::testing::Values(
        RegistrarText{"Bare", "sip:@;transport=tls", true, "REGISTER sip:@;transport=tls SIP/2.0"},
        RegistrarText{"InAngleBrackets", "<sip:@;transport=tls>", true, "REGISTER sip:@;transport=tls SIP/2.0"},
        RegistrarText{"SipsWithoutAddress", "sips:@", false, "REGISTER sips:@ SIP/2.0"},
        RegistrarText{"TlsParameterWithoutAddress", "sip:@;transport=tls", false,
                      "REGISTER sip:@;transport=tls SIP/2.0"}),
    [](const ::testing::TestParamInfo<RegistrarText>& i) { return i.param.name; });

/* A TLS registrar's 302 to a plain sip: URI keeps the registration on TLS
 * (RFC 3261 26.2.2, RFC 5630): the next REGISTER goes over TLS to the
 * second TLS peer at the Contact's port, its certificate checked against
 * the new host (one naming another host fails the attempt), and nothing
 * is sent by UDP to that port; a Contact asking for TCP or UDP under TLS
 * is refused as a failure, with nothing sent to it. */
struct TlsRedirectCase {
  const char* name;
  const char* contact_params;
  const char* second_cert; /* the second peer's certificate */
  int state, reason;       /* how the redirected attempt ends */
};

class TlsRedirects : public TlsCalls, public ::testing::WithParamInterface<TlsRedirectCase> {};

TEST_P(TlsRedirects, TheRegistrationStaysOnTls) {
  const TlsRedirectCase& k = GetParam();
  qt::TlsPeer first, second;
  ASSERT_TRUE(first.Listen(Certs::Get().Path("ip.pem"), Certs::Get().Path("ip.key")));
  ASSERT_TRUE(second.Listen(Certs::Get().Path(std::string(k.second_cert) + ".pem"),
                            Certs::Get().Path(std::string(k.second_cert) + ".key")));
  /* UDP on the second peer's port, to see that nothing comes by UDP */
  int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(second.port());
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  qs::RegClientEvents rev;
  rev.state_changed = [this](qs::RegClient* c, qs::RegClientState s, qs::RegClientReason r) {
    Push('R', s, r);
    if (s == qs::REG_CLIENT_STATE_REDIRECTED) stack->registrations().Make(c, nullptr, nullptr, nullptr, nullptr);
  };
  OnStack([&] {
    stack->registrations().SetEvents(rev);
    return 0;
  });
  const std::string at = "127.0.0.1:" + std::to_string(first.port());
  ASSERT_EQ(OnStack([&] {
              qs::RegClient* c = stack->registrations().Create(nullptr);
              if (c == nullptr) return -1;
              c->SetExpires(60);
              c->SetRegistrarAddress("127.0.0.1", first.port(), qs::TransportType::Tls);
              return stack->registrations().Make(c, "sip:alice@127.0.0.1", "sip:alice@127.0.0.1",
                                                 ("sip:" + at + ";transport=tls").c_str(),
                                                 "<sip:alice@127.0.0.1;transport=tls>");
            }),
            QS_OK);
  ASSERT_TRUE(first.Accept(seconds(5)));
  std::string m;
  ASSERT_TRUE(Next(first, "REGISTER", &m));
  ASSERT_TRUE(first.Write(Response(m, 302, "Moved Temporarily",
                                   "Contact: <sip:127.0.0.1:" + std::to_string(second.port()) + k.contact_params +
                                       ">\r\n")));
  const std::string end = "R" + std::to_string(k.state) + "/" + std::to_string(k.reason);
  if (k.state == qs::REG_CLIENT_STATE_REGISTERED) {
    ASSERT_TRUE(second.Accept(seconds(5))) << "the redirected REGISTER did not come over TLS";
    ASSERT_TRUE(Next(second, "REGISTER", &m));
    EXPECT_EQ(StartLine(m), "REGISTER sip:127.0.0.1:" + std::to_string(second.port()) + ";transport=tls SIP/2.0");
    EXPECT_EQ(Hdr(m, "Via").compare(0, 12, "SIP/2.0/TLS "), 0) << Hdr(m, "Via");
    ASSERT_TRUE(second.Write(Response(m, 200, "OK", "Expires: 60\r\n")));
    EXPECT_TRUE(WaitFor(end));
  } else if (k.state == qs::REG_CLIENT_STATE_MSG_SEND_FAILURE) {
    second.Accept(seconds(5)); /* our side ends the handshake on the name */
    EXPECT_TRUE(WaitFor(end)) << "the certificate of another host fails the attempt";
    EXPECT_FALSE(Next(second, "REGISTER", &m)) << "no REGISTER past the name check";
  } else {
    EXPECT_TRUE(WaitFor(end));
    EXPECT_FALSE(second.Pending(milliseconds(200))) << "nothing goes to a weaker transport's target";
  }
  pollfd p{udp, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0) << "nothing came by UDP";
  close(udp);
}

INSTANTIATE_TEST_SUITE_P(
    Registrar, TlsRedirects,
    ::testing::Values(TlsRedirectCase{"PlainSipStaysOnTls", "", "ip", qs::REG_CLIENT_STATE_REGISTERED,
                                      qs::REG_CLIENT_REASON_RESPONSE_SUCCESSFUL_RECVD},
                      TlsRedirectCase{"TlsAskedStaysOnTls", ";transport=tls", "ip", qs::REG_CLIENT_STATE_REGISTERED,
                                      qs::REG_CLIENT_REASON_RESPONSE_SUCCESSFUL_RECVD},
                      TlsRedirectCase{"AnotherHostsCertificateFails", "", "other", qs::REG_CLIENT_STATE_MSG_SEND_FAILURE,
                                      qs::REG_CLIENT_REASON_NETWORK_ERROR},
                      TlsRedirectCase{"TcpAskedIsRefused", ";transport=tcp", "ip", qs::REG_CLIENT_STATE_FAILED,
                                      qs::REG_CLIENT_REASON_RESPONSE_REDIRECTION_RECVD},
                      TlsRedirectCase{"UdpAskedIsRefused", ";transport=udp", "ip", qs::REG_CLIENT_STATE_FAILED,
                                      qs::REG_CLIENT_REASON_RESPONSE_REDIRECTION_RECVD}),
    [](const ::testing::TestParamInfo<TlsRedirectCase>& i) { return std::string(i.param.name); });

/* On the wire a call over TLS shows only its handshake: the ClientHello
 * names the host the call was placed to (SNI), and no SIP is readable on
 * UDP or TCP. */
TEST_F(TlsCalls, OnTheWireOnlyTheHandshakeIsReadable) {
  qt::TlsPeer peer;
  ASSERT_TRUE(peer.Listen(Certs::Get().Path("name.pem"), Certs::Get().Path("name.key")));
  qt::WireCapture wire;
  std::string why;
  PYRN_REQUIRE_TOOL("tshark");
  if (!wire.Start({peer.port()}, &why, false)) GTEST_SKIP() << why;
  qt::DnsResponder dns;
  dns.AddA("proxy.example", "127.0.0.1");
  ASSERT_EQ(OnStack([&] { return stack->resolver().SetServers(dns.server().c_str()); }), QS_OK);
  ASSERT_EQ(Call("<sips:peer@proxy.example:" + std::to_string(peer.port()) + ">"), QS_OK);
  ASSERT_TRUE(peer.Accept(seconds(5)));
  std::string invite, m;
  ASSERT_TRUE(Next(peer, "INVITE", &invite)) << "the certificate names the host called";
  ASSERT_TRUE(peer.Write(Response(invite, 486, "Busy Here")));
  ASSERT_TRUE(Next(peer, "ACK", &m));
  ASSERT_TRUE(WaitFor("S9/19"));
  std::vector<qt::WireCapture::Frame> sip = wire.Stop({"sip.Method", "sip.Status-Code"});
  EXPECT_TRUE(sip.empty()) << sip.size() << " SIP frames readable in clear";
  std::vector<qt::WireCapture::Frame> hello =
      wire.Stop({"tls.handshake.extensions_server_name"}, "tls.handshake.type == 1");
  ASSERT_EQ(hello.size(), 1u);
  EXPECT_EQ(hello[0]["tls.handshake.extensions_server_name"], "proxy.example");
  /* INVITE, 486 and ACK went as TLS application data */
  EXPECT_GE(wire.Stop({"frame.number"}, "tls.record.content_type == 23 || tls.record.opaque_type == 23").size(), 3u);
}

}  // namespace
