/* SIP over TLS against openssl s_server and s_client on 127.0.0.1: the
 * engine built from the host's TLS settings, a REGISTER sent over TLS and
 * read back decrypted by s_server, the certificate checks (trusted CA,
 * revocation, self-signed, the host name the certificate must carry), the
 * protocol methods, the Diffie-Hellman rules, blocked listeners and the
 * ";alias" of RFC 5923. Certificates are made by the test at run time. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "cipi_api_internal.h"
#include "cipi_channel_mgr.h"
#include "cipi_channel.h"
#include "cipi_options.h"
#include "cipi_reg_client.h"
#include "cipi_tls.h"
#include "cipi_trace.h"
#include "qeltsip_harness.h"
#include "qeltsip_tls_peer.h"
#include "stack/qs_stack.h"

namespace {

using namespace std::chrono;

std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}


/* The certificates of the whole suite, made once in a fresh directory:
 * a small CA with a CRL, server certificates it issues with various
 * names (one revoked), self-signed ones, our own RSA key and certificate,
 * and the DH fixtures. */
class Pki {
 public:
  static Pki& Get() {
    static Pki p;
    return p;
  }
  bool ok = false;
  std::string dir;
  std::string Path(const std::string& f) const { return dir + "/" + f; }

 private:
  qt::CertDir m_certs{"qstls"};
  Pki() {
    if (!m_certs.made()) return;
    dir = m_certs.dir();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    bool good = true;
    auto run = [&](const std::string& c) { good = m_certs.Run(c); };
    std::ofstream(dir + "/ca.cnf") << "[ca]\ndefault_ca=d\n[d]\ndir=" << dir
                                   << "\ndatabase=$dir/index.txt\nnew_certs_dir=$dir\n"
                                      "serial=$dir/serial\ncrlnumber=$dir/crlnumber\ndefault_md=sha256\n"
                                      "default_days=2\ndefault_crl_days=2\npolicy=p\ncopy_extensions=copy\n"
                                      "unique_subject=no\n[p]\ncommonName=optional\norganizationName=optional\n";
    std::ofstream(dir + "/index.txt");
    std::ofstream(dir + "/serial") << "1000\n";
    std::ofstream(dir + "/crlnumber") << "1000\n";
    run("req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=Test-CA");
    /* issued certificates: name, subject, extension */
    const char* const issued[][3] = {
        {"ip", "/CN=sip-server", "subjectAltName=IP:127.0.0.1"},
        {"other", "/CN=127.0.0.1", "subjectAltName=DNS:other.example"},
        {"byname", "/CN=proxy.example", "subjectAltName=DNS:proxy.example"},
        {"cnip", "/CN=127.0.0.1", ""},
        {"nonames", "/O=No Names", ""},
        {"revoked", "/CN=revoked", "subjectAltName=IP:127.0.0.1"},
        {"ipaltname", "/CN=proxy.example", "subjectAltName=IP:127.0.0.1"},
    };
    for (auto& c : issued) {
      std::string n = c[0];
      run("req" + ec + " -keyout " + n + ".key -out " + n + ".csr -subj '" + c[1] + "'" +
          (c[2][0] ? std::string(" -addext ") + c[2] : std::string()));
      run("ca -batch -config ca.cnf -keyfile ca.key -cert ca.pem -in " + n + ".csr -out " + n + ".pem");
    }
    run("ca -config ca.cnf -keyfile ca.key -cert ca.pem -revoke revoked.pem");
    run("ca -config ca.cnf -keyfile ca.key -cert ca.pem -gencrl -out ca.crl");
    run("req -x509" + ec + " -keyout self.key -out self.pem -days 2 -subj /CN=self -addext subjectAltName=IP:127.0.0.1");
    run("req -x509" + ec + " -keyout selfother.key -out selfother.pem -days 2 -subj /CN=self -addext "
        "subjectAltName=DNS:other.example");
    run("req -x509 -newkey rsa:2048 -nodes -keyout our.key -out our.pem -days 2 -subj /CN=127.0.0.1");
    run("req -x509 -newkey rsa:2048 -keyout ourpw.key -passout pass:s3cret-Pw -out ourpw.pem -days 2 "
        "-subj /CN=127.0.0.1");
    run("genpkey -genparam -algorithm DH -pkeyopt group:ffdhe2048 -out ffdhe2048.pem");
    run("dhparam -dsaparam -out dsa2048.pem 2048");
    run("dhparam -dsaparam -out dh1024.pem 1024");
    /* a CA file with two good entries and a damaged third */
    std::string ca = Slurp(dir + "/ca.pem"), self = Slurp(dir + "/self.pem");
    std::ofstream(dir + "/cas-damaged.pem")
        << ca << self << "-----BEGIN CERTIFICATE-----\nMIIBdamaged!!\n-----END CERTIFICATE-----\n" << ca;
    ok = good;
  }
};

/* A stack with a TLS listener and a loop thread; the TLS set-up runs on
 * the loop, as the library runs it on the stack thread. */
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    PYRN_REQUIRE_TOOL("openssl");
    ASSERT_TRUE(Pki::Get().ok) << "openssl cannot make the certificates";
    CipiSetTraceFunc(qt::TraceCapture::Callback);
    CipiSetTraceLevel(CIPI_TRACE_ALL);
    qs::StackConfig cfg;
    cfg.localUdp = cfg.localTcp = {"127.0.0.1", 0};
    cfg.tcpEnabled = true;
    cfg.timers.t1_ms = 20;
    cfg.timers.t2_ms = 80;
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
  }
  void TearDown() override {
    stop = true;
    if (loop.joinable()) loop.join();
    CipiTlsEnd();
    stack.reset();
    CipiSetTraceFunc(nullptr);
  }
  CIPI_TLSConfig Settings(int method) {
    CIPI_TLSConfig c;
    memset(&c, 0, sizeof c);
    c.method = static_cast<uint16_t>(method);
    return c;
  }
  int Init(const CIPI_TLSConfig& c) {
    std::promise<int> p;
    auto f = p.get_future();
    stack->engine().Post([&] { p.set_value(CIPI_InitTlsSecurity(&c, stack.get())); });
    return f.wait_for(seconds(20)) == std::future_status::ready ? f.get() : -100;
  }
  /* Our own RSA key and certificate, for a stack that serves TLS. */
  static void OurKey(CIPI_TLSConfig* c) {
    snprintf(c->rsa_key_file, sizeof c->rsa_key_file, "%s", Pki::Get().Path("our.key").c_str());
    snprintf(c->rsa_cert_file, sizeof c->rsa_cert_file, "%s", Pki::Get().Path("our.pem").c_str());
  }
  /* Hands every message the stack takes in to on (on the loop thread,
   * which deletes it after); returns once it is in place. */
  void Receive(std::function<void(qs::Message*, const qs::TransportAddress&)> on) {
    std::promise<void> set;
    stack->engine().Post([&] {
      stack->transport().SetReceiver([on](qs::Message* m, const qs::TransportAddress& from) {
        on(m, from);
        delete m;
      });
      set.set_value();
    });
    set.get_future().wait();
  }
  /* Starts s_client against our TLS listener with request as all its
   * input; the path of its log, empty when it could not start. */
  std::string Connect(qt::Process& client, const std::string& name, const std::string& request) {
    std::string ip;
    uint16_t tls = 0;
    if (!stack->tls()->LocalAddress(AF_INET, 0, &ip, &tls)) return "";
    std::string req = Pki::Get().Path(name + ".txt");
    std::ofstream(req) << request;
    std::string log = Pki::Get().Path("s_client-" + name + ".log");
    if (!client.Start({"/bin/sh", "-c",
                       "exec " + qt::FindProgram("openssl") + " s_client -quiet -connect 127.0.0.1:" +
                           std::to_string(tls) + " < " + req},
                      log))
      return "";
    return log;
  }
  /* Sends bytes from the loop thread, as the stack sends. */
  int SendOnLoop(const std::string& bytes, const qs::TransportAddress& to) {
    std::promise<int> sent;
    stack->engine().Post([&] { sent.set_value(stack->transport().Send(bytes, to)); });
    return sent.get_future().get();
  }
  /* s_client sends an OPTIONS whose top Via carries ";alias" with the
   * sent-by via_host and a port of its own; once the stack has it, a
   * NOTIFY for user@via_host goes over TLS to that sent-by. The send's
   * result in *sent, s_client's log in *log. The sent-by port is one the
   * system hands out, or sent_by; the Via may show via_port instead. */
  void AliasThenNotify(qt::Process& client, const std::string& name, const std::string& via_host,
                       const std::string& user, int* sent, std::string* log, uint16_t sent_by = 0,
                       long via_port = 0) {
    std::promise<void> arrived;
    std::once_flag once;
    Receive([&](qs::Message*, const qs::TransportAddress&) { std::call_once(once, [&] { arrived.set_value(); }); });
    if (sent_by == 0) sent_by = qt::FreePort();
    if (via_port == 0) via_port = sent_by;
    std::ostringstream req;
    req << "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n"
           "Via: SIP/2.0/TLS " << via_host << ":" << via_port << ";branch=z9hG4bK" << name << ";alias\r\n"
           "Max-Forwards: 70\r\nTo: <sip:bob@127.0.0.1>\r\nFrom: <sip:alice@127.0.0.1>;tag=9\r\n"
           "Call-ID: " << name << "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
    *log = Connect(client, name, req.str());
    ASSERT_FALSE(log->empty());
    auto f = arrived.get_future();
    ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
    qs::TransportAddress to;
    qs::MakeAddress(via_host.c_str(), sent_by, &to);
    to.type = qs::TransportType::Tls;
    *sent = SendOnLoop("NOTIFY sip:" + user + "@" + via_host + " SIP/2.0\r\nContent-Length: 0\r\n\r\n", to);
    Receive([](qs::Message*, const qs::TransportAddress&) {}); /* arrived and once end here */
  }
  /* Whether text shows in a log within limit. */
  static bool Shows(const std::string& log, const std::string& text, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    while (Slurp(log).find(text) == std::string::npos && steady_clock::now() < end)
      std::this_thread::sleep_for(milliseconds(10));
    return Slurp(log).find(text) != std::string::npos;
  }
  /* Starts s_server with a certificate and waits for its port, on another
   * port when another process took the one chosen before s_server bound it. */
  bool Serve(const std::string& cert, const std::vector<std::string>& extra = {}) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (ServeOnce(cert, extra)) return true;
      server.Stop();
    }
    return false;
  }
  bool ServeOnce(const std::string& cert, const std::vector<std::string>& extra) {
    port = qt::FreePort();
    std::string openssl = qt::FindProgram("openssl");
    std::string cmd = "exec " + openssl + " s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                      Pki::Get().Path(cert + ".pem") + " -key " + Pki::Get().Path(cert + ".key");
    for (const std::string& e : extra) cmd += " " + e;
    /* s_server stops at the end of its input: it reads a FIFO that it
     * holds open itself, which never ends */
    std::string fifo = Pki::Get().Path("in." + std::to_string(port));
    mkfifo(fifo.c_str(), 0600);
    cmd += " <> " + fifo;
    /* a log of its own: an older one of the same port must not answer */
    static int serial = 0;
    log = Pki::Get().Path("s_server." + std::to_string(port) + "." + std::to_string(++serial) + ".log");
    if (!server.Start({"/bin/sh", "-c", cmd}, log)) return false;
    /* s_server ends after a connection that never shakes hands, so no
     * probe connects: it prints ACCEPT once it listens */
    auto limit = steady_clock::now() + seconds(10);
    while (steady_clock::now() < limit) {
      const std::string text = Slurp(log);
      if (text.find("ACCEPT") != std::string::npos) return true;
      if (text.find("unable to bind") != std::string::npos) return false;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }
  /* Sends one REGISTER over TLS to s_server, the certificate to carry
   * host; true when it reached s_server decrypted. */
  bool Register(const std::string& host = "") {
    std::promise<int> p;
    auto f = p.get_future();
    stack->engine().Post([&] {
      qs::RegClient* c = stack->registrations().Create(nullptr);
      qs::TransportAddress to;
      qs::MakeAddress("127.0.0.1", port, &to);
      to.type = qs::TransportType::Tls;
      if (!host.empty()) stack->tls()->ExpectName(to, host);
      c->SetRegistrarAddress("127.0.0.1", port, qs::TransportType::Tls);
      c->SetExpires(600);
      p.set_value(stack->registrations().Make(c, "sip:alice@example.com", "sip:alice@example.com",
                                              "sip:example.com;transport=tls",
                                              "Contact:<sip:alice@127.0.0.1;transport=tls>"));
    });
    if (f.wait_for(seconds(5)) != std::future_status::ready || f.get() != QS_OK) return false;
    auto limit = steady_clock::now() + seconds(10);
    while (steady_clock::now() < limit) {
      if (Slurp(log).find("REGISTER sip:example.com") != std::string::npos) return true;
      {
        std::lock_guard<std::mutex> hold(lock);
        for (auto s : states)
          if (s == qs::REG_CLIENT_STATE_MSG_SEND_FAILURE) return false;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  bool SawSendFailure() {
    std::unique_lock<std::mutex> hold(lock);
    return cv.wait_for(hold, seconds(10), [&] {
      for (auto s : states)
        if (s == qs::REG_CLIENT_STATE_MSG_SEND_FAILURE) return true;
      return false;
    });
  }

  qt::TraceCapture trace;
  std::unique_ptr<qs::Stack> stack;
  std::thread loop;
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable cv;
  std::vector<qs::RegClientState> states;
  qt::Process server;
  uint16_t port = 0;
  std::string log;
  std::string ca_path, crl_path;
  const char* ca_list[1] = {nullptr};
  const char* crl_list[1] = {nullptr};
};

struct PeerCase {
  const char* name;
  const char* cert;     /* the server's certificate */
  const char* host;     /* the name we connected to ("" the IP text) */
  bool trust_ca;        /* our CA file holds the test CA */
  bool crl;             /* and its revocation list */
  uint32_t self_signed; /* allow self-signed */
  bool accepted;
  const char* refused_by; /* the trace of the check that refused */
};

const char kName[] = "assertion failed";       /* the certificate does not name the host */
const char kChain[] = "certificate problem";   /* the chain did not verify */

const PeerCase kPeers[] = {
    {"CaIssuedNamingTheAddress", "ip", "", true, false, 0, true, ""},
    {"CertificateForAnotherHost", "other", "", true, false, 0, false, kName},
    {"CertificateForAnotherHostThoughCnIsTheAddress", "other", "", true, false, 1, false, kName},
    {"CertificateNamingTheConfiguredProxy", "byname", "proxy.example", true, false, 0, true, ""},
    {"CertificateWithoutNames", "nonames", "", true, false, 1, false, kName},
    {"CnEqualToTheAddressWhenConnectedByName", "cnip", "proxy.example", true, false, 1, false, kName},
    {"CnEqualToTheAddressWhenConnectedByAddress", "cnip", "", true, false, 0, true, ""},
    /* alternative names that hold only an address: the common name no
     * longer counts, so it cannot stand in for the name */
    {"CnNamingTheHostBesideAnAddressOnlyAltName", "ipaltname", "proxy.example", true, false, 0, false, kName},
    {"RevokedCertificate", "revoked", "", true, true, 0, false, kChain},
    {"UnrevokedCertificateWithCrl", "ip", "", true, true, 0, true, ""},
    {"UnknownIssuer", "ip", "", false, false, 1, false, kChain},
    {"SelfSignedAllowed", "self", "", false, false, 1, true, ""},
    {"SelfSignedRefused", "self", "", false, false, 0, false, kChain},
    {"SelfSignedAllowedButForAnotherHost", "selfother", "", false, false, 1, false, kName},
};

class TlsPeers : public Tls, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(TlsPeers, CertificateDecidesAndNothingFallsBack) {
  const PeerCase& k = GetParam();
  CIPI_TLSConfig c = Settings(qs::TLS_METHOD_TLSV13);
  ca_path = Pki::Get().Path("ca.pem");
  crl_path = Pki::Get().Path("ca.crl");
  ca_list[0] = ca_path.c_str();
  crl_list[0] = crl_path.c_str();
  if (k.trust_ca) {
    c.ca_cert_number = 1;
    c.ca_cert_files = ca_list;
  }
  if (k.crl) {
    c.crl_number = 1;
    c.crl_files = crl_list;
  }
  c.allow_self_signed = k.self_signed;
  ASSERT_EQ(Init(c), 0) << trace.All();
  ASSERT_TRUE(Serve(k.cert));
  uint64_t udp_before = stack->transport().sent();
  bool reached = Register(k.host);
  EXPECT_EQ(reached, k.accepted) << Slurp(log) << trace.All();
  if (!k.accepted) {
    EXPECT_TRUE(SawSendFailure()); /* at once, not after Timer F */
    EXPECT_EQ(Slurp(log).find("REGISTER"), std::string::npos);
    EXPECT_TRUE(trace.Contains(k.refused_by)) << trace.All();
  }
  EXPECT_EQ(stack->transport().sent(), udp_before); /* nothing went over UDP or TCP */
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsPeers, ::testing::ValuesIn(kPeers),
                         [](const ::testing::TestParamInfo<PeerCase>& i) { return i.param.name; });

struct MethodCase {
  const char* name;
  int method;
  std::vector<std::string> server;
  bool accepted;
  const char* protocol; /* in s_server's report, when accepted: TLS 1.3
                         * suites are named TLS_..., TLS 1.2 ones ECDHE-... */
};

class TlsMethods : public Tls, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(TlsMethods, MethodSetsTheVersions) {
  const MethodCase& k = GetParam();
  CIPI_TLSConfig c = Settings(k.method);
  c.allow_self_signed = 1;
  ASSERT_EQ(Init(c), 0) << trace.All();
  ASSERT_TRUE(Serve("self", k.server));
  EXPECT_EQ(Register(), k.accepted) << Slurp(log);
  if (k.accepted) {
    EXPECT_NE(Slurp(log).find(k.protocol), std::string::npos) << Slurp(log);
  }
}

const MethodCase kMethods[] = {
    {"Tls12AgainstTls11Server", qs::TLS_METHOD_TLSV12, {"-tls1_1"}, false, ""},
    {"Tls12AgainstDefaultServer", qs::TLS_METHOD_TLSV12, {}, true, "CIPHER is ECDHE"},
    {"Sslv3NegotiatesTheHighest", qs::TLS_METHOD_SSLV3, {}, true, "CIPHER is TLS_AES"},
    {"Tls10RefusedBySecurityLevel", qs::TLS_METHOD_TLSV10, {}, false, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, TlsMethods, ::testing::ValuesIn(kMethods),
                         [](const ::testing::TestParamInfo<MethodCase>& i) { return i.param.name; });

TEST_F(Tls, UnknownMethodFailsTheSetUpAndDisabledLeavesNoEngine) {
  EXPECT_EQ(Init(Settings(9)), 9);
  EXPECT_EQ(Init(Settings(-1)), 0);
  EXPECT_EQ(CIPI_getTransportTlsEngineHandle(), nullptr);
  EXPECT_TRUE(trace.Contains("<<CIPI_InitTlsSecurity is disabled"));
}

TEST_F(Tls, DamagedThirdCaEntryLoadsTheFirstTwo) {
  CIPI_TLSConfig c = Settings(qs::TLS_METHOD_SSLV3);
  ca_path = Pki::Get().Path("cas-damaged.pem");
  std::string missing = Pki::Get().Path("no-such-ca.pem");
  const char* files[2] = {missing.c_str(), ca_path.c_str()};
  c.ca_cert_number = 2;
  c.ca_cert_files = files;
  EXPECT_EQ(Init(c), 0) << trace.All();
  EXPECT_TRUE(trace.Contains("A total of 2 CA certificates successfully loaded")) << trace.All();
  EXPECT_TRUE(trace.Contains("PEM_read_bio_X509 function error"));
  EXPECT_TRUE(trace.Contains("can not read CA certificate file " + missing));
}

struct DhCase {
  const char* name;
  const char* file512;
  const char* file1024;
  const char* file2048;
  int result;
  const char* traced;
};

class TlsDh : public Tls, public ::testing::WithParamInterface<DhCase> {};

TEST_P(TlsDh, OnlyGroupsOf2048BitsOrMoreAreUsed) {
  const DhCase& k = GetParam();
  CIPI_TLSConfig c = Settings(qs::TLS_METHOD_SSLV3);
  auto put = [](char* field, const char* f) {
    if (f[0] != '\0') snprintf(field, 257, "%s", Pki::Get().Path(f).c_str());
  };
  put(c.dh_param_512, k.file512);
  put(c.dh_param_1024, k.file1024);
  put(c.dh_param_2048, k.file2048);
  EXPECT_EQ(Init(c), k.result) << trace.All();
  if (k.traced[0] != '\0') {
    EXPECT_TRUE(trace.Contains(k.traced)) << trace.All();
  }
  if (k.result == 0)
    for (int len : {512, 1024, 2048, 4096}) {
      EVP_PKEY* p = TransportTlsTmpDHCB(len);
      ASSERT_NE(p, nullptr);
      EXPECT_GE(EVP_PKEY_get_bits(p), 2048) << len;
      EVP_PKEY_free(p);
    }
}

const DhCase kDh[] = {
    {"BuiltInGroup", "", "", "", 0, ""},
    {"Ffdhe2048File", "", "", "ffdhe2048.pem", 0, ""},
    {"NonSafePrime", "", "", "dsa2048.pem", 9, "DH_check failed"},
    {"ShortPrimeInThe2048Slot", "", "", "dh1024.pem", 9, "DH_check failed"},
    {"Weak1024FileNotUsed", "", "dh1024.pem", "", 0, "dh param 1024 file"},
    {"Weak512SlotNotUsed", "dh1024.pem", "", "", 0, "dh param 512 file"},
    {"Missing2048File", "", "", "none.pem", 1, "open dh param 2048 file"},
};

INSTANTIATE_TEST_SUITE_P(Cases, TlsDh, ::testing::ValuesIn(kDh),
                         [](const ::testing::TestParamInfo<DhCase>& i) { return i.param.name; });

/* A set-up that fails leaves TLS not set up: no engine stays behind that
 * lacks what failed (a revocation list would let a revoked certificate
 * through), neither the half-built new one nor an earlier one. */
struct SpoilCase {
  const char* name;
  void (*spoil)(CIPI_TLSConfig* c);
  int result;
};

class TlsSpoiled : public Tls, public ::testing::WithParamInterface<SpoilCase> {};

TEST_P(TlsSpoiled, FailedSetUpLeavesNoEngine) {
  const SpoilCase& k = GetParam();
  ASSERT_EQ(Init(Settings(qs::TLS_METHOD_SSLV3)), 0) << trace.All();
  ASSERT_NE(CIPI_getTransportTlsEngineHandle(), nullptr);
  CIPI_TLSConfig c = Settings(qs::TLS_METHOD_SSLV3);
  k.spoil(&c);
  EXPECT_EQ(Init(c), k.result) << trace.All();
  EXPECT_EQ(CIPI_getTransportTlsEngineHandle(), nullptr);
}

const char* const* OneFile(const std::string& name) {
  static std::string path;
  static const char* list[1];
  path = Pki::Get().Path(name);
  list[0] = path.c_str();
  return list;
}

const SpoilCase kSpoiled[] = {
    {"MissingCrlFile",
     [](CIPI_TLSConfig* c) {
       c->crl_number = 1;
       c->crl_files = OneFile("no-such.crl");
     },
     9},
    {"MissingChainFile",
     [](CIPI_TLSConfig* c) {
       c->chain_cert_number = 1;
       c->chain_cert_files = OneFile("no-such-chain.pem");
     },
     1},
    {"UnknownCipherSuite", [](CIPI_TLSConfig* c) { snprintf(c->cipher_suite, 257, "NO-SUCH-CIPHER"); }, 9},
    {"NonSafeDhPrime",
     [](CIPI_TLSConfig* c) { snprintf(c->dh_param_2048, 257, "%s", Pki::Get().Path("dsa2048.pem").c_str()); }, 9},
    {"KeyOfAnotherCertificate",
     [](CIPI_TLSConfig* c) {
       snprintf(c->rsa_key_file, 257, "%s", Pki::Get().Path("our.key").c_str());
       snprintf(c->rsa_cert_file, 257, "%s", Pki::Get().Path("ourpw.pem").c_str());
     },
     9},
};

INSTANTIATE_TEST_SUITE_P(Cases, TlsSpoiled, ::testing::ValuesIn(kSpoiled),
                         [](const ::testing::TestParamInfo<SpoilCase>& i) { return i.param.name; });

TEST_F(Tls, KeyPasswordOpensTheKeyAndIsNeverTraced) {
  CIPI_TLSConfig c = Settings(qs::TLS_METHOD_SSLV3);
  snprintf(c.rsa_key_file, sizeof c.rsa_key_file, "%s", Pki::Get().Path("ourpw.key").c_str());
  snprintf(c.rsa_cert_file, sizeof c.rsa_cert_file, "%s", Pki::Get().Path("ourpw.pem").c_str());
  snprintf(c.rsa_key_password, sizeof c.rsa_key_password, "wrong");
  EXPECT_EQ(Init(c), 1);
  snprintf(c.rsa_key_password, sizeof c.rsa_key_password, "s3cret-Pw");
  EXPECT_EQ(Init(c), 0) << trace.All();
  EXPECT_TRUE(trace.Contains("Key and private certificate match succeeded"));
  EXPECT_EQ(trace.All().find("s3cret-Pw"), std::string::npos);
  /* a key that is not the certificate's */
  snprintf(c.rsa_cert_file, sizeof c.rsa_cert_file, "%s", Pki::Get().Path("our.pem").c_str());
  EXPECT_EQ(Init(c), 9);
}

/* RFC 5923: a peer that opened a connection with ";alias" in its Via gets
 * our requests for its sent-by over that same connection. */
TEST_F(Tls, AliasReuseSendsOverThePeersConnection) {
  CIPI_TLSConfig c = Settings(qs::TLS_METHOD_SSLV3);
  OurKey(&c);
  c.persistence = 1;
  ASSERT_EQ(Init(c), 0) << trace.All();
  qt::Process client;
  std::string log;
  int sent = -1;
  AliasThenNotify(client, "alias1", "127.0.0.1", "alice", &sent, &log);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(trace.Contains("Enable Connection by alias"));
  ASSERT_EQ(sent, QS_OK);
  EXPECT_TRUE(Shows(log, "NOTIFY sip:alice", seconds(10))) << Slurp(log);
  EXPECT_EQ(stack->tls()->count(), 1u); /* no second connection was opened */
  client.Stop();
}

/* What goes back to the address a peer's connection came from (the
 * response to a request it sent) goes over that connection (RFC 3261
 * 18.2.2), not over a new one to its ephemeral port, which nobody
 * listens on. */
TEST_F(Tls, AnswerToAPeersRequestGoesBackOverItsConnection) {
  CIPI_TLSConfig c = Settings(qs::TLS_METHOD_SSLV3);
  OurKey(&c);
  ASSERT_EQ(Init(c), 0) << trace.All();
  std::promise<qs::TransportAddress> arrived;
  std::once_flag once;
  Receive([&](qs::Message*, const qs::TransportAddress& from) {
    std::call_once(once, [&] { arrived.set_value(from); });
  });
  qt::Process client;
  std::string log = Connect(client, "options-answer",
                            "OPTIONS sip:bob@127.0.0.1 SIP/2.0\r\n"
                            "Via: SIP/2.0/TLS 127.0.0.1:5999;branch=z9hG4bKan1\r\n"
                            "Max-Forwards: 70\r\nTo: <sip:bob@127.0.0.1>\r\nFrom: <sip:alice@127.0.0.1>;tag=9\r\n"
                            "Call-ID: answer1@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n");
  ASSERT_FALSE(log.empty());
  auto f = arrived.get_future();
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  qs::TransportAddress from = f.get();
  ASSERT_EQ(SendOnLoop("SIP/2.0 200 OK\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n", from), QS_OK);
  EXPECT_TRUE(Shows(log, "SIP/2.0 200 OK", seconds(5))) << Slurp(log);
  EXPECT_EQ(stack->tls()->count(), 1u); /* no second connection was opened */
  client.Stop();
}

/* An alias names the peer's own end of the connection: a sent-by of
 * another host does not make our requests for that host go to this peer
 * (they would pass by that host's certificate check). */
TEST_F(Tls, AliasOfAnotherHostIsNotTaken) {
  CIPI_TLSConfig c = Settings(qs::TLS_METHOD_SSLV3);
  OurKey(&c);
  c.persistence = 1;
  ASSERT_EQ(Init(c), 0) << trace.All();
  qt::Process client;
  std::string log;
  int sent = -1;
  AliasThenNotify(client, "alias2", "127.0.0.2", "carol", &sent, &log);
  ASSERT_FALSE(HasFatalFailure());
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(Slurp(log).find("NOTIFY sip:carol"), std::string::npos) << Slurp(log);
  client.Stop();
}

/* A Via port above 65535 is no port: cut to 16 bits it would name
 * another (here the port 65,536 below, where we listen), and our requests
 * for that one would go over this peer's connection. The alias is not
 * taken: the NOTIFY opens a connection of its own. */
TEST_F(Tls, AliasWithAPortAbove65535IsNotTaken) {
  CIPI_TLSConfig c = Settings(qs::TLS_METHOD_SSLV3);
  OurKey(&c);
  c.persistence = 1;
  ASSERT_EQ(Init(c), 0) << trace.All();
  int other = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(other, 4), 0);
  socklen_t l = sizeof a;
  getsockname(other, reinterpret_cast<sockaddr*>(&a), &l);
  uint16_t cut = ntohs(a.sin_port);
  qt::Process client;
  std::string log;
  int sent = -1;
  AliasThenNotify(client, "alias3", "127.0.0.1", "dave", &sent, &log, cut, 65536L + cut);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(sent, QS_OK);
  pollfd p{other, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 10000), 1) << "the NOTIFY opened a connection to the port below";
  close(other);
  client.Stop();
}

/* A connection whose handshake never ends is dropped: a peer that
 * connects and stays silent, and a server that accepts and never
 * answers, would otherwise each hold a connection for good (and the
 * REGISTER queued on the second would wait there for ever). */
TEST_F(Tls, ConnectionsThatNeverShakeHandsAreDropped) {
  ASSERT_EQ(Init(Settings(qs::TLS_METHOD_SSLV3)), 0) << trace.All();
  std::promise<void> set;
  stack->engine().Post([&] {
    stack->tls()->SetHandshakeTimeout(200);
    set.set_value();
  });
  set.get_future().wait();
  auto count = [&] {
    std::promise<size_t> n;
    stack->engine().Post([&] { n.set_value(stack->tls()->count()); });
    return n.get_future().get();
  };
  auto dropped = [&] {
    auto end = steady_clock::now() + seconds(5);
    while (count() != 0 && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(10));
    return count() == 0;
  };
  std::string ip;
  uint16_t tls = 0;
  ASSERT_TRUE(stack->tls()->LocalAddress(AF_INET, 0, &ip, &tls));
  int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(tls);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto end = steady_clock::now() + seconds(5);
  while (count() == 0 && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(count(), 1u);
  EXPECT_TRUE(dropped()) << "the silent peer's connection";
  close(silent);

  int mute = socket(AF_INET, SOCK_STREAM, 0);
  a.sin_port = 0;
  ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(mute, 4), 0);
  socklen_t l = sizeof a;
  getsockname(mute, reinterpret_cast<sockaddr*>(&a), &l);
  port = ntohs(a.sin_port);
  EXPECT_FALSE(Register());
  EXPECT_TRUE(dropped()) << "the connection to the server that never answers";
  close(mute);
}

bool CanBind(uint16_t port, int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST_F(Tls, BlockedUdpAndTcpListenersAreReallyClosed) {
  std::string ip;
  uint16_t udp = 0, tcp = 0;
  ASSERT_TRUE(stack->transport().LocalAddress(qs::TransportType::Udp, AF_INET, 0, &ip, &udp));
  ASSERT_TRUE(stack->transport().LocalAddress(qs::TransportType::Tcp, AF_INET, 0, &ip, &tcp));
  EXPECT_FALSE(CanBind(udp, SOCK_DGRAM));
  CIPI_TLSConfig c = Settings(qs::TLS_METHOD_SSLV3);
  c.block_udp = c.block_tcp = 1;
  ASSERT_EQ(Init(c), 0);
  EXPECT_TRUE(trace.Contains("block UDP port succeeded"));
  EXPECT_TRUE(trace.Contains("block TCP port succeeded"));
  EXPECT_FALSE(stack->transport().LocalAddress(qs::TransportType::Udp, AF_INET, 0, &ip, nullptr));
  EXPECT_TRUE(CanBind(udp, SOCK_DGRAM));
  EXPECT_TRUE(CanBind(tcp, SOCK_STREAM));
  uint16_t tls = 0;
  EXPECT_TRUE(stack->tls()->LocalAddress(AF_INET, 0, &ip, &tls));
  /* nothing left to block */
  EXPECT_EQ(Init(c), 0);
  EXPECT_TRUE(trace.Contains("unable to block non exist UDP port"));
}

/* s_client connects to our TLS listener and sends an INVITE; with
 * persistence on, its first Via gains ";alias" before the stack sees it. */
TEST_F(Tls, PersistenceAddsAliasToAnIncomingInvitesViaAndClientCertificatesAreChecked) {
  struct Case {
    uint32_t persistence;
    uint32_t client_cert_required;
    bool alias;
  };
  /* with client certificates required, s_client (which shows none) is
   * refused and nothing reaches the stack */
  for (const Case& k : {Case{1, 0, true}, Case{0, 0, false}, Case{1, 1, false}}) {
    CIPI_TLSConfig c = Settings(qs::TLS_METHOD_SSLV3);
    OurKey(&c);
    c.persistence = k.persistence;
    c.client_cert_required = k.client_cert_required;
    ASSERT_EQ(Init(c), 0) << trace.All();
    std::promise<std::string> via;
    auto got = via.get_future();
    std::once_flag once;
    Receive([&](qs::Message* m, const qs::TransportAddress&) {
      std::string v;
      m->GetHeader(qs::HeaderType::Via, 0, &v);
      std::call_once(once, [&] { via.set_value(v); });
    });
    qt::Process client;
    std::string log = Connect(client, "invite",
                              "INVITE sip:bob@127.0.0.1 SIP/2.0\r\n"
                              "Via: SIP/2.0/TLS 127.0.0.1:5999;branch=z9hG4bK776asdhds\r\n"
                              "Max-Forwards: 70\r\nTo: <sip:bob@127.0.0.1>\r\n"
                              "From: <sip:alice@127.0.0.1>;tag=1928301774\r\n"
                              "Call-ID: a84b4c76e66710@127.0.0.1\r\nCSeq: 314159 INVITE\r\n"
                              "Contact: <sip:alice@127.0.0.1;transport=tls>\r\nContent-Length: 0\r\n\r\n");
    ASSERT_FALSE(log.empty());
    if (k.client_cert_required) {
      EXPECT_NE(client.Wait(seconds(10)), -1); /* the handshake ended it */
      EXPECT_NE(got.wait_for(milliseconds(50)), std::future_status::ready);
      client.Stop();
      continue;
    }
    ASSERT_EQ(got.wait_for(seconds(10)), std::future_status::ready) << Slurp(log);
    EXPECT_EQ(got.get().find(";alias") != std::string::npos, k.alias);
    client.Stop();
  }
}

/* A UDP socket that only notes whether anything came. */
class Peer {
 public:
  Peer() {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &l);
    m_port = ntohs(a.sin_port);
  }
  ~Peer() { close(m_fd); }
  uint16_t port() const { return m_port; }
  bool got() const {
    char b[16];
    return recv(m_fd, b, sizeof b, 0) > 0;
  }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
};

/* The library over TLS: nothing leaves before CIPI_SetTLSConfig has set
 * TLS up, and then the first REGISTER goes on the third tick, over TLS
 * only, and s_server reads it decrypted. */
class LibraryTls : public ::testing::Test {
 protected:
  void SetUp() override {
    PYRN_REQUIRE_TOOL("openssl");
    ASSERT_TRUE(Pki::Get().ok) << "openssl cannot make the certificates";
    qt::StartLibraryTest(keys, qt::kRegistrationTicks);
    keys.Set("sip_tcp_enable", "true");
    keys.Set("sip_tls_enabled", "true");
    keys.Set("sip_transport_protocol", "tls");
    keys.Set("sip_registration_interval", "1");
  }
  void TearDown() override { qt::EndLibraryTest(qt::kRegistrationTicks); }
  /* s_server with a certificate of the PKI; its log file. */
  std::string Serve(qt::Process& p, uint16_t port, const std::string& cert) {
    std::string fifo = Pki::Get().Path("lib-in." + std::to_string(port));
    mkfifo(fifo.c_str(), 0600);
    static int serial = 0;
    std::string log =
        Pki::Get().Path("lib-s_server." + std::to_string(port) + "." + std::to_string(++serial) + ".log");
    if (!p.Start({"/bin/sh", "-c",
                  "exec " + qt::FindProgram("openssl") + " s_server -accept 127.0.0.1:" + std::to_string(port) +
                      " -cert " + Pki::Get().Path(cert + ".pem") + " -key " + Pki::Get().Path(cert + ".key") +
                      " <> " + fifo},
                 log))
      return "";
    auto end = steady_clock::now() + seconds(10);
    for (std::string text; steady_clock::now() < end; std::this_thread::sleep_for(milliseconds(5))) {
      text = Slurp(log);
      if (text.find("ACCEPT") != std::string::npos || text.find("unable to bind") != std::string::npos) break;
    }
    return log;
  }
  /* s_server on a port free when chosen; chosen again when another process
   * took it before s_server could bind it. */
  std::string ServeOnAFreePort(qt::Process& p, uint16_t* port, const std::string& cert) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      *port = qt::FreePort();
      std::string log = Serve(p, *port, cert);
      if (!log.empty() && Slurp(log).find("ACCEPT") != std::string::npos) return log;
      p.Stop();
    }
    return "";
  }
  /* With our own key and certificate when we must serve TLS too. */
  int SetUpTls(bool serve = false) {
    CIPI_TLSConfig c;
    memset(&c, 0, sizeof c);
    c.method = qs::TLS_METHOD_TLSV13;
    if (serve) {
      snprintf(c.rsa_key_file, sizeof c.rsa_key_file, "%s", Pki::Get().Path("our.key").c_str());
      snprintf(c.rsa_cert_file, sizeof c.rsa_cert_file, "%s", Pki::Get().Path("our.pem").c_str());
    }
    static std::string ca;
    ca = Pki::Get().Path("ca.pem");
    static const char* cas[1];
    cas[0] = ca.c_str();
    c.ca_cert_number = 1;
    c.ca_cert_files = cas;
    return CIPI_SetTLSConfig(&c);
  }
  bool Traced(const std::string& text, milliseconds limit = milliseconds(10000)) {
    auto end = steady_clock::now() + limit;
    while (!trace.Contains(text) && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
    return trace.Contains(text);
  }
  qt::KeyTable keys;
  qt::TraceCapture trace;
  qt::Process server;
};

/* A registrar whose certificate names another host is a send failure of
 * the REGISTER: the next registrar is tried, over TLS again. */
TEST_F(LibraryTls, RefusedCertificateFailsOverToTheNextRegistrar) {
  qt::Process other, good;
  uint16_t p1 = 0, p2 = 0;
  std::string log1 = ServeOnAFreePort(other, &p1, "other"), log2 = ServeOnAFreePort(good, &p2, "ip");
  ASSERT_FALSE(log1.empty());
  ASSERT_FALSE(log2.empty());
  for (int n : {1, 2}) {
    std::string k = "sip_registration_server" + std::to_string(n);
    keys.Set(k, "127.0.0.1:" + std::to_string(n == 1 ? p1 : p2));
    keys.Set(k + "_aor", "fax@127.0.0.1");
    keys.Set(k + "_expires", "600");
  }
  char version[50], build[50];
  ASSERT_EQ(CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build), 0);
  ASSERT_EQ(SetUpTls(), 0) << trace.All();
  ASSERT_TRUE(CipiRegClientAdvanceTicks(3));
  ASSERT_TRUE(Traced("RegistrarClient[1]: Failover")) << trace.All();
  EXPECT_TRUE(trace.Contains("Failed to send register"));
  ASSERT_TRUE(CipiRegClientAdvanceTicks(1));
  auto end = steady_clock::now() + seconds(10);
  while (Slurp(log2).find("REGISTER sips:") == std::string::npos && steady_clock::now() < end)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_NE(Slurp(log2).find("REGISTER sips:127.0.0.1:" + std::to_string(p2)), std::string::npos) << Slurp(log2);
  EXPECT_EQ(Slurp(log1).find("REGISTER"), std::string::npos);
}

/* A call that asks for TLS: refused with 9 while TLS is not set up, and
 * nothing leaves; once it is, the INVITE goes over TLS to a scripted
 * peer, with a SIPS Request-URI, a TLS Via and a Contact for TLS, and the
 * peer's refusal ends the call. */
TEST_F(LibraryTls, MakeCallAskingForTlsGoesOverTlsOnceItIsSetUp) {
  keys.Set("sip_registration_interval", "0");
  qt::TlsPeer peer;
  ASSERT_TRUE(peer.Listen(Pki::Get().Path("ip.pem"), Pki::Get().Path("ip.key")));
  char version[50], build[50];
  ASSERT_EQ(CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build), 0);
  int ref = 0;
  auto make_call = [&](int transport) {
    std::unique_ptr<CIPI_cmd> cmd(new CIPI_cmd{});
    cmd->command = Command_CIPI_MakeCall;
    cmd->call_reference = &ref;
    snprintf(cmd->u.call.destination, sizeof cmd->u.call.destination, "peer@127.0.0.1:%u", peer.port());
    cmd->u.call.transport = transport;
    cmd->u.call.ip_family = 2;
    CIPI_single_offer& e = cmd->u.call.offer.offers[0];
    cmd->u.call.offer.count = 1;
    strcpy(e.media_class, "audio");
    e.transport = CIPI_TRANSPORT_RTP;
    strcpy(e.connection_address, "127.0.0.1");
    e.port = 40000;
    e.ip_family = 2;
    e.format_count = 1;
    strcpy(e.formats[0].name, "pcmu");
    e.telephone_event_clock_rate = -1;
    return CIPI_SendCommand(cmd.get());
  };
  EXPECT_EQ(make_call(3), Error_CIPI_BadTransport) << "TLS is not set up yet";
  EXPECT_FALSE(peer.Pending(milliseconds(100))) << "nothing may leave before TLS is set up";
  ASSERT_EQ(SetUpTls(), 0) << trace.All();
  ASSERT_EQ(make_call(3), 0) << trace.All();
  ASSERT_TRUE(peer.Accept(seconds(5))) << trace.All();
  std::string m;
  ASSERT_TRUE(peer.Read(&m, seconds(5)));
  const std::string at = "127.0.0.1:" + std::to_string(peer.port());
  EXPECT_EQ(m.substr(0, m.find("\r\n")), "INVITE sips:peer@" + at + " SIP/2.0");
  EXPECT_NE(m.find("\r\nVia: SIP/2.0/TLS "), std::string::npos) << m;
  size_t contact = m.find("\r\nContact: ");
  ASSERT_NE(contact, std::string::npos);
  EXPECT_NE(m.substr(contact, m.find("\r\n", contact + 2) - contact).find(";transport=tls"), std::string::npos)
      << m;
  /* the peer refuses: 486 over the same connection, our ACK comes back */
  std::string r = "SIP/2.0 486 Busy Here\r\n";
  for (const char* h : {"Via", "From", "To", "Call-ID", "CSeq"}) {
    size_t p = m.find(std::string("\r\n") + h + ": ");
    ASSERT_NE(p, std::string::npos) << h;
    std::string line = m.substr(p + 2, m.find("\r\n", p + 2) - p - 2);
    r += line + (std::string(h) == "To" ? ";tag=busy" : "") + "\r\n";
  }
  ASSERT_TRUE(peer.Write(r + "Content-Length: 0\r\n\r\n"));
  ASSERT_TRUE(peer.Read(&m, seconds(5)));
  EXPECT_EQ(m.compare(0, 4, "ACK "), 0) << m;
  CIPI_evt evt;
  ASSERT_TRUE(qt::WaitForEvent(Event_CIPI_Idle, &evt, milliseconds(10000))) << trace.All();
  EXPECT_EQ(evt.u.cause.subcause, 486);
  EXPECT_EQ(peer.accepted(), 1);
}

/* With TLS set up, an inbound call to a SIPS Request-URI over TLS reaches
 * the host as AlertingInbound and is not refused with 416. */
TEST_F(LibraryTls, InboundSipsCallOverTlsIsOffered) {
  keys.Set("sip_registration_interval", "0");
  char version[50], build[50];
  ASSERT_EQ(CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build), 0);
  ASSERT_EQ(SetUpTls(true), 0) << trace.All();
  uint16_t tls_port = 0;
  ASSERT_TRUE(CipiChannelMgrStack()->tls()->LocalAddress(AF_INET, 0, nullptr, &tls_port));
  qt::TlsPeer peer;
  ASSERT_TRUE(peer.Connect(tls_port, seconds(5)));
  const std::string sdp = "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
                          "m=audio 40002 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";
  const std::string at = "127.0.0.1:" + std::to_string(peer.source_port());
  ASSERT_TRUE(peer.Write("INVITE sips:fax@127.0.0.1:" + std::to_string(tls_port) + " SIP/2.0\r\n"
                         "Via: SIP/2.0/TLS " + at + ";branch=z9hG4bK-sips1\r\n"
                         "From: <sips:peer@127.0.0.1>;tag=p1\r\n"
                         "To: <sips:fax@127.0.0.1>\r\n"
                         "Call-ID: sips-in@127.0.0.1\r\n"
                         "CSeq: 1 INVITE\r\n"
                         "Contact: <sips:peer@" + at + ">\r\n"
                         "Max-Forwards: 70\r\n"
                         "Content-Type: application/sdp\r\n"
                         "Content-Length: " + std::to_string(sdp.size()) + "\r\n\r\n" + sdp));
  CIPI_evt evt;
  ASSERT_TRUE(qt::WaitForEvent(Event_CIPI_AlertingInbound, &evt, milliseconds(10000))) << trace.All();
  EXPECT_STREQ(evt.u.alerting.called_party, "fax");
  std::string m;
  while (peer.Read(&m, milliseconds(300))) EXPECT_NE(m.compare(0, 11, "SIP/2.0 416"), 0) << m;
  EXPECT_FALSE(trace.Contains("reject with 416"));
}

/* A gateway whose TLS handshake fails goes down at once. */
TEST_F(LibraryTls, GatewayWithARefusedCertificateGoesDown) {
  qt::Process other, good;
  uint16_t p1 = 0, p2 = 0;
  ASSERT_FALSE(ServeOnAFreePort(other, &p1, "other").empty());
  ASSERT_FALSE(ServeOnAFreePort(good, &p2, "ip").empty());
  keys.Set("sip_default_gateway", "127.0.0.1:" + std::to_string(p1));
  keys.Set("sip_gateway2", "127.0.0.1:" + std::to_string(p2));
  keys.Set("sip_options_up_interval", "60");
  keys.Set("sip_registration_interval", "0");
  CipiOptionsSetManualTicks(true);
  char version[50], build[50];
  ASSERT_EQ(CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build), 0);
  ASSERT_EQ(SetUpTls(), 0);
  ASSERT_TRUE(CipiOptionsAdvanceTicks(60));
  CIPI_evt evt;
  ASSERT_TRUE(qt::WaitForEvent(Event_CIPI_GatewayStatusChange, &evt, milliseconds(10000))) << trace.All();
  const int32_t* pairs = reinterpret_cast<const int32_t*>(&evt.u);
  EXPECT_EQ(pairs[0], 0);
  EXPECT_EQ(pairs[1], 0);
  EXPECT_EQ(CipiChannelGetCurrentGatewayIndex(), 1);
  CIPI_CloseLibrary(0);
  CipiOptionsSetManualTicks(false);
}

/* Before CIPI_SetTLSConfig no keep-alive OPTIONS is sent: no TLS
 * connection is opened, and nothing goes over TCP or UDP instead. */
TEST_F(LibraryTls, NoOptionsBeforeTlsIsSetUp) {
  Peer udp_guard;
  keys.Set("sip_default_gateway", "127.0.0.1:" + std::to_string(udp_guard.port()));
  keys.Set("sip_gateway2", "127.0.0.1:" + std::to_string(udp_guard.port() + 1));
  keys.Set("sip_options_up_interval", "60");
  keys.Set("sip_registration_interval", "0");
  CipiOptionsSetManualTicks(true);
  char version[50], build[50];
  ASSERT_EQ(CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build), 0);
  ASSERT_TRUE(CipiOptionsAdvanceTicks(61));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(CipiChannelMgrStack()->tls()->count(), 0u);
  EXPECT_EQ(CipiChannelMgrStack()->transport().sent(), 0u);
  EXPECT_FALSE(udp_guard.got());
  /* no connection was tried, so none failed: the gateways are still up */
  EXPECT_EQ(CipiOptionsTargetStatus(0, nullptr), 1);
  CIPI_evt evt;
  EXPECT_FALSE(qt::WaitForEvent(Event_CIPI_GatewayStatusChange, &evt, milliseconds(50)));
  CIPI_CloseLibrary(0);
  CipiOptionsSetManualTicks(false);
}

/* The key passwords open the keys once; the library keeps no copy of
 * them in its settings afterwards. */
TEST_F(LibraryTls, KeyPasswordsAreNotKeptAfterTheSetUp) {
  char version[50], build[50];
  ASSERT_EQ(CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build), 0);
  CIPI_TLSConfig c;
  memset(&c, 0, sizeof c);
  c.method = qs::TLS_METHOD_TLSV13;
  snprintf(c.rsa_key_file, sizeof c.rsa_key_file, "%s", Pki::Get().Path("ourpw.key").c_str());
  snprintf(c.rsa_cert_file, sizeof c.rsa_cert_file, "%s", Pki::Get().Path("ourpw.pem").c_str());
  snprintf(c.rsa_key_password, sizeof c.rsa_key_password, "s3cret-Pw");
  snprintf(c.dss_key_password, sizeof c.dss_key_password, "other-s3cret");
  ASSERT_EQ(CIPI_SetTLSConfig(&c), 0) << trace.All();
  const CIPI_TLSConfig* kept = CipiChannelMgrGetTLSInfo();
  EXPECT_EQ(std::string(kept->rsa_key_password, sizeof kept->rsa_key_password).find_first_not_of('\0'),
            std::string::npos);
  EXPECT_EQ(std::string(kept->dss_key_password, sizeof kept->dss_key_password).find_first_not_of('\0'),
            std::string::npos);
  EXPECT_STREQ(kept->rsa_key_file, c.rsa_key_file); /* the rest stays */
}

TEST_F(LibraryTls, RegisterOnTheThirdTickOnceTlsIsSetUp) {
  uint16_t port = 0;
  std::string log = ServeOnAFreePort(server, &port, "ip");
  ASSERT_FALSE(log.empty()) << "s_server did not listen";
  keys.Set("sip_registration_server1", "127.0.0.1:" + std::to_string(port));
  keys.Set("sip_registration_server1_aor", "fax@127.0.0.1");
  keys.Set("sip_registration_server1_expires", "600");
  char version[50], build[50];
  ASSERT_EQ(CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build), 0)
      << trace.All();
  /* not set up yet: no REGISTER, and none falls back to TCP or UDP */
  ASSERT_TRUE(CipiRegClientAdvanceTicks(5));
  EXPECT_TRUE(trace.Contains("TLS is not set up, no REGISTER is sent")) << trace.All();
  CIPI_CloseLibrary(0);
  trace.Clear();
  CipiChannelMgrSetEphemeralPorts(true);
  ASSERT_EQ(CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build), 0);
  CIPI_TLSConfig c;
  memset(&c, 0, sizeof c);
  c.method = qs::TLS_METHOD_TLSV13;
  std::string ca = Pki::Get().Path("ca.pem");
  const char* cas[1] = {ca.c_str()};
  c.ca_cert_number = 1;
  c.ca_cert_files = cas;
  ASSERT_EQ(CIPI_SetTLSConfig(&c), 0) << trace.All();
  ASSERT_TRUE(CipiRegClientAdvanceTicks(2));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(Slurp(log).find("REGISTER"), std::string::npos);
  EXPECT_FALSE(trace.Contains("Initiating registration"));
  ASSERT_TRUE(CipiRegClientAdvanceTicks(1));
  auto end = steady_clock::now() + seconds(10);
  while (Slurp(log).find("REGISTER sips:127.0.0.1:") == std::string::npos && steady_clock::now() < end)
    std::this_thread::sleep_for(milliseconds(10));
  std::string got = Slurp(log);
  EXPECT_NE(got.find("REGISTER sips:127.0.0.1:" + std::to_string(port)), std::string::npos)
      << got << trace.All();
  EXPECT_NE(got.find("Via: SIP/2.0/TLS"), std::string::npos) << got;
  EXPECT_NE(got.find(";transport=tls>"), std::string::npos) << got; /* the Contact */
}

}  // namespace
