/* The library's registration client against kamailio as registrar
 * (usrloc in memory, digest with pv_www_authenticate and a password in
 * its configuration), over UDP and TCP: registered through digest,
 * refreshed at expiry minus the delta, and failing over from a
 * registrar that refuses our password (the sixth 401) to the next one.
 * The client's ticks come from the test. */
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "cipi_api_internal.h"
#include "cipi_channel_mgr.h"
#include "cipi_options.h"
#include "cipi_reg_client.h"
#include "kamailio_peer.h"
#include "qeltsip_harness.h"
#include "qeltsip_wire.h"

namespace {

using namespace std::chrono;

std::string RegistrarConfig(uint16_t port, const std::string& password) {
  return "#!KAMAILIO\ndebug=2\nlog_stderror=yes\nchildren=1\nauto_aliases=no\n"
         "listen=udp:127.0.0.1:" + std::to_string(port) + "\nlisten=tcp:127.0.0.1:" + std::to_string(port) + "\n"
         "mpath=\"/usr/lib/x86_64-linux-gnu/kamailio/modules/\"\n"
         "loadmodule \"tm.so\"\nloadmodule \"sl.so\"\nloadmodule \"pv.so\"\nloadmodule \"textops.so\"\n"
         "loadmodule \"usrloc.so\"\nloadmodule \"registrar.so\"\nloadmodule \"auth.so\"\n"
         "modparam(\"usrloc\", \"db_mode\", 0)\nmodparam(\"registrar\", \"min_expires\", 60)\n"
         "request_route {\n"
         "  if (is_method(\"REGISTER\")) {\n"
         "    if (!pv_www_authenticate(\"$td\", \"" + password + "\", \"0\")) { www_challenge(\"$td\", \"0\"); exit; }\n"
         "    if (!save(\"location\")) sl_reply_error();\n    exit;\n  }\n"
         "  sl_send_reply(\"404\", \"Not here\");\n}\n";
}

class Registrar {
 public:
  bool Start(uint16_t port, const std::string& password) {
    std::string exe = qt::FindProgram("kamailio");
    // kamailio is often installed in sbin, which an ordinary user's PATH may leave out.
    if (exe.empty()) exe = "/usr/sbin/kamailio";
    std::string cfg = qt::WriteScenario("kamailio-registrar.cfg", RegistrarConfig(port, password));
    if (!m_proc.Start({exe, "-f", cfg, "-DD", "-E", "-P", cfg + ".pid", "-m", "16", "-M", "4"}, cfg + ".log"))
      return false;
    // Waiting for the port keeps the first REGISTER from going out before anyone listens.
    return qt::WaitPortBound(port, false, seconds(10));
  }

 private:
  qt::Process m_proc;
};

struct Case {
  const char* name;
  const char* transport;
};

class KamailioRegistration : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    PYRN_REQUIRE_PEER(qt::HaveKamailio(), "kamailio", "kamailio");
    qt::StartLibraryTest(keys, qt::kRegistrationTicks);
    // The interval counts in units of 60 ticks. The test hands over two ticks in all, so the
    // refusing registrar is not tried again within it.
    keys.Set("sip_registration_interval", "1");
    /* the alert comes one second after the grant of 60 s */
    keys.Set("sip_registration_interval_delta", "59");
    if (strcmp(GetParam().transport, "tcp") == 0) {
      keys.Set("sip_tcp_enable", "true");
      keys.Set("sip_transport_protocol", "tcp");
    }
  }
  void TearDown() override { qt::EndLibraryTest(qt::kRegistrationTicks); }
  // Servers are numbered from 1 in the keys but from 0 in the trace: Server(1, ...) is
  // RegistrarClient[0].
  void Server(int n, uint16_t port, const char* password) {
    std::string k = "sip_registration_server" + std::to_string(n);
    keys.Set(k, "127.0.0.1:" + std::to_string(port));
    keys.Set(k + "_aor", "fax@127.0.0.1");
    keys.Set(k + "_username", "fax");
    keys.Set(k + "_password", password);
    keys.Set(k + "_expires", "60");
  }
  // Counts occurrences over the whole trace, so waiting for a repeated event needs the total: n =
  // 2 for the second "Registered".
  bool Traced(const std::string& text, size_t n, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      if (trace.Count(text) >= n) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }
  int Open() {
    char version[50], build[50];
    return CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build);
  }
  qt::KeyTable keys;
  qt::TraceCapture trace;
};

TEST_P(KamailioRegistration, DigestRefreshAndFailover) {
  uint16_t refusing = qt::FreePort(), good = qt::FreePort();
  Registrar a, b;
  // Both servers are configured with Kam-Pw-2 below; only this registrar expects another password,
  // so each digest sent to it fails.
  ASSERT_TRUE(a.Start(refusing, "not-our-password"));
  ASSERT_TRUE(b.Start(good, "Kam-Pw-2"));
  Server(1, refusing, "Kam-Pw-2");
  Server(2, good, "Kam-Pw-2");
  keys.Set("sip_Max-Forwards", "17");
  /* the wire as tshark decodes it, when it may capture here */
  qt::WireCapture wire;
  std::string why;
  // Started before the library opens, so that the capture holds the very first REGISTER. A failure
  // here ends only the wire checks, not the test.
  bool capturing = wire.Start({refusing, good}, &why);
  ASSERT_EQ(Open(), 0) << trace.All();
  ASSERT_TRUE(CipiRegClientAdvanceTicks(1));
  /* the first answers our digest with 401 each time: the sixth ends it */
  ASSERT_TRUE(Traced("RegistrarClient[0]: Authentication failed due to number of retries", 1, seconds(10)))
      << trace.All();
  // The first 401 answers a REGISTER without credentials and the next five answer digests; the
  // sixth 401 brings no new attempt, which leaves five.
  EXPECT_EQ(trace.Count("RegistrarClient[0]: Authenticating"), 5u);
  ASSERT_TRUE(Traced("RegistrarClient[1]: Failover", 1, seconds(5)));
  // The failover only selects the next registrar; its REGISTER leaves on the next tick.
  ASSERT_TRUE(CipiRegClientAdvanceTicks(1));
  ASSERT_TRUE(Traced("RegistrarClient[1]: Registered", 1, seconds(10))) << trace.All();
  EXPECT_TRUE(CipiRegClientIsRegistered());
  char uri[300];
  CipiRegClientGetRegistrar(uri, sizeof uri);
  // Checked both ways: the parameter must be there over TCP and must be absent over UDP.
  EXPECT_EQ(strstr(uri, ";transport=tcp") != nullptr, strcmp(GetParam().transport, "tcp") == 0) << uri;
  /* refreshed on the stack's alert, through the same digest */
  ASSERT_TRUE(Traced("RegistrarClient[1]: Refreshing registration", 1, seconds(10))) << trace.All();
  // No tick is handed over for this one; the grant of 60 s less the delta of 59 makes it due after
  // about a second, well inside the limit.
  ASSERT_TRUE(Traced("RegistrarClient[1]: Registered", 2, seconds(10))) << trace.All();
  EXPECT_EQ(trace.All().find("Kam-Pw-2"), std::string::npos); /* the password is never traced */
  PYRN_REQUIRE_TOOL("tshark");
  // The wire checks stand last, so that a machine that may not capture has already run all the
  // others.
  if (!capturing) GTEST_SKIP() << "no wire check: " << why;
  std::vector<qt::WireCapture::Frame> frames =
      wire.Stop({"sip.Method", "sip.Status-Code", "sip.auth.username", "sip.auth.realm", "sip.auth.uri",
                 "sip.Contact", "sip.Max-Forwards", "sip.Authorization"});
  int registers = 0, answered = 0;
  for (auto& f : frames) {
    // Responses carry a status code and no method, so they are passed over here.
    if (f["sip.Method"] != "REGISTER") continue;
    ++registers;
    EXPECT_EQ(f["sip.Max-Forwards"], "17");
    // Position 0 also shows that the Contact has no user part, although the address of record has
    // one.
    EXPECT_EQ(f["sip.Contact"].find("<sip:127.0.0.1"), 0u) << f["sip.Contact"];
    EXPECT_EQ(f["sip.Contact"].find(";transport=tcp") != std::string::npos,
              strcmp(GetParam().transport, "tcp") == 0)
        << f["sip.Contact"];
    EXPECT_EQ(f["sip.Authorization"].find("Kam-Pw-2"), std::string::npos) << "the password went on the wire";
    // The first REGISTER to a registrar carries no credentials, so the digest checks do not apply
    // to it.
    if (f["sip.Authorization"].empty()) continue;
    /* digest in the realm kamailio challenged with, for the registrar's URI */
    ++answered;
    // tshark gives these values with the quotes they have in the header.
    EXPECT_EQ(f["sip.auth.username"], "\"fax\"");
    EXPECT_EQ(f["sip.auth.realm"], "\"127.0.0.1\"");
    EXPECT_EQ(f["sip.auth.uri"].find("\"sip:127.0.0.1:"), 0u) << f["sip.auth.uri"];
  }
  EXPECT_GE(registers, 8) << "six to the refusing registrar, two to the good one at least";
  // Five digests to the refusing registrar and at least one to the good one; the refresh can add
  // more, so both totals are lower bounds.
  EXPECT_GE(answered, 6);
}

// The whole sequence of refusal, failover and refresh runs once for each transport.
INSTANTIATE_TEST_SUITE_P(Transports, KamailioRegistration,
                         ::testing::Values(Case{"Udp", "udp"}, Case{"Tcp", "tcp"}),
                         [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
