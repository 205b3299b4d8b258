/* The library over SIP over TLS through kamailio's TLS module, with
 * certificates the test makes with openssl (a small CA, a server
 * certificate naming 127.0.0.1 and one naming another host only):
 * - a call through kamailio, record-routing from TLS to SIPp answering on
 *   UDP: the INVITE, the ACK and our BYE all cross kamailio over TLS;
 * - the same call when kamailio's certificate names another host: the
 *   handshake is refused, the call ends and nothing reaches kamailio;
 * - digest registration with two kamailio registrars over TLS: the one
 *   whose certificate names another host is refused (nothing reaches it),
 *   the client fails over and registers with the next.
 * kamailio logs each request it takes with its transport, which the
 * tests read. */
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "callleg_scenarios.h"
#include "cipi_api_internal.h"
#include "cipi_channel_mgr.h"
#include "cipi_reg_client.h"
#include "cipi_tls.h"
#include "kamailio_peer.h"
#include "qeltsip_harness.h"
#include "stack/qs_stack.h"

namespace {

using namespace std::chrono;

// Drives the library's calls and registration against real kamailio processes. Pki makes the
// certificates, TlsKamailio writes the configuration around one of them and starts the server, and
// the KamailioTls fixture opens the library, sends commands and waits for events or trace text.
// Each test starts its servers and sets its keys before Open, which also hands over the trusted
// CA. What reached kamailio is then judged from its log, read whole from disk; a file that cannot
// be read counts as empty text.
std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Moves on by one character after each hit, so overlapping hits count too: "aa" occurs twice in
// "aaa".
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

/* The CA and the two server certificates it issues, made once. */
class Pki {
 public:
  // The static is built on the first call and shared by the later tests of the process, so openssl
  // runs for the first test only.
  static Pki& Get() {
    static Pki p;
    return p;
  }
  // Stays false when the certificate directory could not be made, because the constructor then
  // returns early.
  bool ok = false;
  std::string Path(const std::string& f) const { return m_certs.Path(f); }

 private:
  qt::CertDir m_certs{"qskamtls"};
  Pki() {
    if (!m_certs.made()) return;
    const std::string dir = m_certs.dir();
    // -nodes leaves the private keys unencrypted, so neither openssl nor kamailio stops to ask for
    // a passphrase.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    bool good = true;
    auto run = [&](const std::string& c) { good = m_certs.Run(c); };
    // copy_extensions=copy is what carries the subjectAltName from a request into the issued
    // certificate. Without it openssl ca drops the name and neither certificate would name any
    // host in that field.
    std::ofstream(dir + "/ca.cnf") << "[ca]\ndefault_ca=d\n[d]\ndir=" << dir
                                   << "\ndatabase=$dir/index.txt\nnew_certs_dir=$dir\nserial=$dir/serial\n"
                                      "default_md=sha256\ndefault_days=2\npolicy=p\ncopy_extensions=copy\n"
                                      "unique_subject=no\n[p]\ncommonName=optional\n";
    // openssl ca wants its database and serial file in place before it signs; the database may
    // start empty.
    std::ofstream(dir + "/index.txt");
    std::ofstream(dir + "/serial") << "1000\n";
    run("req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=Kamailio-Test-CA");
    const char* const issued[][3] = {
        {"ip", "/CN=sip-proxy", "subjectAltName=IP:127.0.0.1"},
        {"other", "/CN=127.0.0.1", "subjectAltName=DNS:other.example"},
    };
    for (auto& c : issued) {
      // The first column becomes the base name of the .key, .csr and .pem files;
      // TlsKamailio::Start finds the key and certificate by that same name.
      std::string n = c[0];
      run("req" + ec + " -keyout " + n + ".key -out " + n + ".csr -subj '" + c[1] + "' -addext " + c[2]);
      run("ca -batch -config ca.cnf -keyfile ca.key -cert ca.pem -in " + n + ".csr -out " + n + ".pem");
    }
    ok = good;
  }
};

/* kamailio on 127.0.0.1 with a TLS listener serving one of the PKI's
 * certificates, and a UDP one on the same port: a registrar (digest with
 * a password of its configuration, usrloc in memory) and a record-routing
 * proxy that sends new calls to next_port over UDP. */
class TlsKamailio {
 public:
  // Returns true only once both listeners are bound, each within ten seconds, so a caller may send
  // at once. The port is part of the file names, which keeps two servers in one test apart.
  // next_port matters only for calls and password only for REGISTER; a test passes a filler for
  // the one it does not use.
  bool Start(uint16_t port, const std::string& cert, uint16_t next_port, const std::string& password) {
    std::string exe = qt::FindProgram("kamailio");
    if (exe.empty()) exe = "/usr/sbin/kamailio";
    const std::string p = std::to_string(port);
    // kamailio asks the client for no certificate, so the only identity checked in these tests is
    // the server's, by the library.
    std::string tls = qt::WriteScenario("kamailio-tls-" + p + ".cfg",
                                        "[server:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                                        "require_certificate = no\nprivate_key = " + Pki::Get().Path(cert + ".key") +
                                            "\ncertificate = " + Pki::Get().Path(cert + ".pem") +
                                            "\n\n[client:default]\nmethod = TLSv1.2+\nverify_certificate = no\n"
                                            "require_certificate = no\n");
    // The xlog line stands first in request_route, so a request is logged even if it is then
    // challenged or refused; the tests rely on this to prove that nothing arrived. New calls are
    // record-routed and their URI and destination rewritten to next_port over UDP, keeping the
    // user part. Requests with a To tag, such as the ACK and the BYE, follow the recorded route
    // instead. A REGISTER without valid credentials gets a challenge and is saved only when
    // repeated with them.
    std::string cfg = qt::WriteScenario(
        "kamailio-" + p + ".cfg",
        "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\nauto_aliases=no\nenable_tls=yes\n"
        "listen=tls:127.0.0.1:" + p + "\nlisten=udp:127.0.0.1:" + p + "\n"
        "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
        "loadmodule \"tls.so\"\nmodparam(\"tls\", \"config\", \"" + tls + "\")\n"
        "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"rr.so\"\nloadmodule \"pv.so\"\n"
        "loadmodule \"maxfwd.so\"\nloadmodule \"siputils.so\"\nloadmodule \"textops.so\"\n"
        "loadmodule \"xlog.so\"\nloadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\nloadmodule \"auth.so\"\n"
        "modparam(\"usrloc\", \"db_mode\", 0)\nmodparam(\"registrar\", \"min_expires\", 60)\n"
        "request_route {\n"
        "  xlog(\"L_NOTICE\", \"took $rm over $pr\\n\");\n"
        "  if (!mf_process_maxfwd_header(\"10\")) { sl_send_reply(\"483\", \"Too Many Hops\"); exit; }\n"
        "  if (is_method(\"REGISTER\")) {\n"
        "    if (!pv_www_authenticate(\"$td\", \"" + password + "\", \"0\")) { www_challenge(\"$td\", \"0\"); exit; }\n"
        "    if (!save(\"location\")) sl_reply_error();\n    exit;\n  }\n"
        "  if (has_totag()) {\n"
        "    if (loose_route()) { t_relay(); exit; }\n"
        "    if (is_method(\"ACK\")) { if (t_check_trans()) t_relay(); exit; }\n"
        "    sl_send_reply(\"404\", \"Not here\");\n    exit;\n  }\n"
        "  if (is_method(\"CANCEL\")) { if (t_check_trans()) t_relay(); exit; }\n"
        "  record_route();\n"
        "  $ru = \"sip:\" + $rU + \"@127.0.0.1:" + std::to_string(next_port) + "\";\n"
        "  $du = \"sip:127.0.0.1:" + std::to_string(next_port) + ";transport=udp\";\n"
        "  t_relay();\n}\n");
    m_log = cfg + ".log";
    // -DD keeps kamailio from detaching, so m_proc holds the real process, and -E sends its log to
    // stderr, which goes to m_log.
    if (!m_proc.Start({exe, "-f", cfg, "-DD", "-E", "-P", cfg + ".pid", "-m", "64", "-M", "8"}, m_log))
      return false;
    return qt::WaitPortBound(port, true, seconds(10)) && qt::WaitPortBound(port, false, seconds(10));
  }
  // Reads the file anew on each call, so lines written since the last call are seen.
  std::string log() const { return Slurp(m_log); }

 private:
  qt::Process m_proc;
  std::string m_log;
};

/* SIPp answering a call: the 200 with SDP echoes the Record-Route, the
 * ACK and the BYE come through the proxy. */
std::string AnsweringScenario() {
  // The echoed Record-Route is how the library learns to send its ACK and BYE through kamailio.
  // Without it they would go straight to SIPp, and the log counts for both would be 0.
  return qt::Scenario("  <recv request=\"INVITE\" />\n" +
                      qt::Reply(200, "OK", "[last_Record-Route:]", true, true) +
                      "  <recv request=\"ACK\" />\n  <recv request=\"BYE\" />\n" + qt::Reply(200, "OK"));
}

class KamailioTls : public ::testing::Test {
 protected:
  void SetUp() override {
    PYRN_REQUIRE_PEER(qt::HaveKamailio(), "kamailio", "kamailio");
    PYRN_REQUIRE_PEER(access("/usr/lib/x86_64-linux-gnu/kamailio/modules/tls.so", R_OK) == 0,
                      "kamailio's TLS module", "kamailio-tls-modules");
    PYRN_REQUIRE_TOOL("openssl");
    ASSERT_TRUE(Pki::Get().ok) << "openssl cannot make the certificates";
    qt::StartLibraryTest(keys, qt::kRegistrationTicks);
    // Shared by the tests here; each adds its own proxy or registrar keys before it calls Open.
    keys.Set("sip_tcp_enable", "true");
    keys.Set("sip_tls_enabled", "true");
    keys.Set("sip_transport_protocol", "tls");
  }
  void TearDown() override { qt::EndLibraryTest(qt::kRegistrationTicks); }
  // Returns the first non-zero code, from opening the library or from setting its TLS
  // configuration, so 0 means that both worked.
  int Open() {
    char version[50], build[50];
    int rc = CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build);
    if (rc != 0) return rc;
    /* the test's CA is the one trusted */
    CIPI_TLSConfig c;
    memset(&c, 0, sizeof c);
    c.method = qs::TLS_METHOD_TLSV13;
    // The configuration holds only pointers. Static storage keeps the path and the array valid
    // after Open returns, and the path is assigned before its c_str() is taken.
    static std::string ca;
    ca = Pki::Get().Path("ca.pem");
    static const char* cas[1];
    cas[0] = ca.c_str();
    c.ca_cert_number = 1;
    c.ca_cert_files = cas;
    return CIPI_SetTLSConfig(&c);
  }
  // The destination names SIPp's own port, not the proxy's; the call passes through kamailio
  // because of the sip_proxy_server1 key.
  int MakeCall(uint16_t callee) {
    std::unique_ptr<CIPI_cmd> cmd(new CIPI_cmd{});
    cmd->command = Command_CIPI_MakeCall;
    cmd->call_reference = &ref;
    snprintf(cmd->u.call.destination, sizeof cmd->u.call.destination, "sipp@127.0.0.1:%u", callee);
    cmd->u.call.transport = 3; /* TLS */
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
    int rc = CIPI_SendCommand(cmd.get());
    // CIPI_SendCommand leaves the call's channel in the command; Command needs it to address the
    // same call later.
    channel = cmd->channel;
    return rc;
  }
  // Acts on the call that MakeCall placed last, so MakeCall has to come first.
  int Command(int32_t code) {
    std::unique_ptr<CIPI_cmd> c(new CIPI_cmd{});
    c->command = code;
    c->channel = channel;
    c->call_reference = &ref;
    if (code == Command_CIPI_DropCall) c->u.drop.cause = 16;
    return CIPI_SendCommand(c.get());
  }
  /* Reads events until one with this code, at most limit. */
  bool Until(int32_t code, CIPI_evt* got, milliseconds limit = seconds(10)) {
    // Events with other codes are read and lost, so tests must wait for events in the order in
    // which they occur.
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end)
      if (CIPI_GetEvent(100, got) == 0 && got->event == code) return true;
    return false;
  }
  bool Traced(const std::string& text, milliseconds limit = seconds(10)) {
    auto end = steady_clock::now() + limit;
    while (!trace.Contains(text) && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
    // Looks once more after the loop, so text that arrives just as the time runs out still counts.
    return trace.Contains(text);
  }
  bool Logged(const TlsKamailio& k, const std::string& text, milliseconds limit = seconds(10)) {
    auto end = steady_clock::now() + limit;
    while (k.log().find(text) == std::string::npos && steady_clock::now() < end)
      std::this_thread::sleep_for(milliseconds(10));
    return k.log().find(text) != std::string::npos;
  }
  qt::KeyTable keys;
  qt::TraceCapture trace;
  // Only its address is used, as the call reference; the value plays no part.
  int ref = 0;
  void* channel = nullptr;
};

TEST_F(KamailioTls, CallThroughTheProxyOverTlsIsAnsweredAndDropped) {
  PYRN_REQUIRE_TOOL("sipp");
  keys.Set("sip_registration_interval", "0");
  uint16_t kp = qt::FreePort(), sp = qt::FreePort();
  qt::Process sipp;
  std::string sc = qt::WriteScenario("kamtls-uas.xml", AnsweringScenario());
  // -m 1 makes SIPp exit after one call, which lets the Wait below collect the result of the whole
  // scenario.
  ASSERT_TRUE(sipp.Start({qt::FindProgram("sipp"), "-sf", sc, "-i", "127.0.0.1", "-p", std::to_string(sp), "-m",
                          "1", "-timeout", "20s", "-nostdin", "-nd", "-t", "u1"},
                         sc + ".log"));
  // SIPp has to be listening before the call starts, or the INVITE that kamailio forwards could be
  // lost.
  ASSERT_TRUE(qt::WaitPortBound(sp, false, seconds(10)));
  TlsKamailio proxy;
  ASSERT_TRUE(proxy.Start(kp, "ip", sp, "unused")) << proxy.log();
  keys.Set("sip_proxy_server1", "127.0.0.1:" + std::to_string(kp));
  ASSERT_EQ(Open(), 0) << trace.All();
  ASSERT_EQ(MakeCall(sp), 0) << trace.All();
  std::unique_ptr<CIPI_evt> e(new CIPI_evt);
  ASSERT_TRUE(Until(Event_CIPI_Active, e.get())) << trace.All() << proxy.log();
  // The order is drop, wait for Idle, then release: the Idle event carries the answer to the BYE,
  // and the channel is still needed until then.
  ASSERT_EQ(Command(Command_CIPI_DropCall), 0);
  ASSERT_TRUE(Until(Event_CIPI_Idle, e.get())) << trace.All() << proxy.log();
  EXPECT_EQ(e->u.cause.subcause, 200) << "the BYE was answered";
  ASSERT_EQ(Command(Command_CIPI_Release), 0);
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << Slurp(sc + ".log") << proxy.log();
  /* every request of ours crossed kamailio over TLS */
  std::string log = proxy.log();
  // Exactly one of each: a missing ACK or BYE would mean that it bypassed the proxy, and a second
  // INVITE that the call was tried twice.
  EXPECT_EQ(Count(log, "took INVITE over tls"), 1u) << log;
  EXPECT_EQ(Count(log, "took ACK over tls"), 1u) << log;
  EXPECT_EQ(Count(log, "took BYE over tls"), 1u) << log;
  // kamailio also listens on UDP at the same port, so a fallback from TLS would be taken and
  // logged here. Its own UDP leg to SIPp does not appear, since the log line is written for
  // received requests.
  EXPECT_EQ(Count(log, "over udp"), 0u) << "nothing of ours went over UDP to kamailio\n" << log;
}

TEST_F(KamailioTls, CallRefusedWhenTheProxysCertificateNamesAnotherHost) {
  keys.Set("sip_registration_interval", "0");
  uint16_t kp = qt::FreePort(), sp = qt::FreePort();
  TlsKamailio proxy;
  // Nothing is started on sp, because the INVITE must not get as far as being forwarded.
  ASSERT_TRUE(proxy.Start(kp, "other", sp, "unused")) << proxy.log();
  keys.Set("sip_proxy_server1", "127.0.0.1:" + std::to_string(kp));
  ASSERT_EQ(Open(), 0) << trace.All();
  ASSERT_EQ(MakeCall(sp), 0) << trace.All();
  std::unique_ptr<CIPI_evt> e(new CIPI_evt);
  ASSERT_TRUE(Until(Event_CIPI_Idle, e.get())) << trace.All() << proxy.log();
  EXPECT_NE(e->u.cause.subcause, 200);
  ASSERT_EQ(Command(Command_CIPI_Release), 0);
  // Gives a request that did get through time to reach the log before its absence is checked.
  std::this_thread::sleep_for(milliseconds(200));
  // The search text has neither method nor transport, so any request on either listener fails the
  // test.
  EXPECT_EQ(proxy.log().find("took "), std::string::npos) << "a request reached kamailio\n" << proxy.log();
}

TEST_F(KamailioTls, RegistrationRefusesTheOtherHostsCertificateAndRegistersWithTheNext) {
  uint16_t refused = qt::FreePort(), good = qt::FreePort();
  TlsKamailio a, b;
  // Both registrars take the same password, so the certificate is what sets them apart. The next
  // port is 0 as no call is made.
  ASSERT_TRUE(a.Start(refused, "other", 0, "Kam-Tls-Pw")) << a.log();
  ASSERT_TRUE(b.Start(good, "ip", 0, "Kam-Tls-Pw")) << b.log();
  keys.Set("sip_registration_interval", "1");
  for (int n : {1, 2}) {
    std::string k = "sip_registration_server" + std::to_string(n);
    // The refused registrar comes first in the list, so reaching the good one proves the failover.
    keys.Set(k, "127.0.0.1:" + std::to_string(n == 1 ? refused : good));
    keys.Set(k + "_aor", "fax@127.0.0.1");
    keys.Set(k + "_username", "fax");
    keys.Set(k + "_password", "Kam-Tls-Pw");
    // Equal to min_expires in the kamailio configuration, so the registrar has no need to raise
    // it.
    keys.Set(k + "_expires", "60");
  }
  ASSERT_EQ(Open(), 0) << trace.All();
  /* the first REGISTER goes on the third tick once TLS is set up */
  ASSERT_TRUE(CipiRegClientAdvanceTicks(3));
  // Wait for the failover before moving the ticks on: the next tick is meant to drive the attempt
  // at the second registrar.
  ASSERT_TRUE(Traced("RegistrarClient[1]: Failover")) << trace.All();
  EXPECT_TRUE(trace.Contains("Failed to send register")) << trace.All();
  ASSERT_TRUE(CipiRegClientAdvanceTicks(1));
  ASSERT_TRUE(Traced("RegistrarClient[1]: Registered")) << trace.All() << b.log();
  EXPECT_TRUE(CipiRegClientIsRegistered());
  // kamailio challenges the first REGISTER, so this line shows that the client answered with
  // credentials.
  EXPECT_TRUE(trace.Contains("RegistrarClient[1]: Authenticating")) << "registered through digest\n" << trace.All();
  char uri[300];
  CipiRegClientGetRegistrar(uri, sizeof uri);
  // The port tells which registrar is in use, and the sips scheme that it is reached securely.
  EXPECT_NE(strstr(uri, ("sips:127.0.0.1:" + std::to_string(good)).c_str()), nullptr) << uri;
  EXPECT_NE(b.log().find("took REGISTER over tls"), std::string::npos) << b.log();
  EXPECT_EQ(b.log().find("over udp"), std::string::npos) << b.log();
  EXPECT_EQ(a.log().find("took "), std::string::npos) << "a request reached the refused registrar\n" << a.log();
  EXPECT_EQ(trace.All().find("Kam-Tls-Pw"), std::string::npos); /* the password is never traced */
}

}  // namespace
