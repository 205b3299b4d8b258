/* The sample registrar of demo/sip (kamailio.cfg) with the registration
 * keys demo/sip/callctrl.cfg holds for it, as a user takes them: the
 * commented lines of the call-control file with their "#" taken off, and
 * kamailio started from the sample file on a port the system handed out
 * in place of its 5070. With the sample's keys the library registers the
 * number 2000 and its Contact carries the number (what a proxy relays to);
 * the sample registrar refuses a wrong password and a user name that is
 * not the number registering. The client's ticks come from the test. */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "cipi_channel_mgr.h"
#include "cipi_reg_client.h"
#include "kamailio_peer.h"
#include "qeltsip_harness.h"

namespace {

using namespace std::chrono;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

/* The keys of the commented "#sip_... = value" lines of the sample
 * call-control file. */
std::map<std::string, std::string> SampleRegistrationKeys() {
  std::map<std::string, std::string> keys;
  std::istringstream in(ReadFile(PYRN_DEMO_SIP_DIR "/callctrl.cfg"));
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 5, "#sip_") != 0) continue;
    size_t eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    keys[line.substr(1, eq - 1)] = line.substr(eq + 3);
  }
  return keys;
}

class SampleRegistrar {
 public:
  bool Start(uint16_t port) {
    std::string text = ReadFile(PYRN_DEMO_SIP_DIR "/kamailio.cfg");
    if (text.find("127.0.0.1:5070") == std::string::npos) return false;
    m_cfg = qt::WriteScenario("kamailio-demo-sample.cfg", Replaced(text, "127.0.0.1:5070",
                                                                   "127.0.0.1:" + std::to_string(port)));
    std::string exe = qt::FindProgram("kamailio");
    if (exe.empty()) exe = "/usr/sbin/kamailio";
    if (!m_proc.Start({exe, "-f", m_cfg, "-DD", "-E", "-P", m_cfg + ".pid", "-m", "16", "-M", "4"}, m_cfg + ".log"))
      return false;
    return qt::WaitPortBound(port, false, seconds(10));
  }
  std::string log() const { return ReadFile(m_cfg + ".log"); }
  bool Logged(const std::string& text, milliseconds limit) const {
    auto end = steady_clock::now() + limit;
    do {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(milliseconds(20));
    } while (steady_clock::now() < end);
    return false;
  }

 private:
  std::string m_cfg;
  qt::Process m_proc;
};

struct Case {
  const char* name;
  const char* key;    /* a sample key given another value, or nullptr */
  const char* value;
  const char* traced; /* what the library traces at the end */
  bool registered;
};

class DemoSampleRegistration : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    PYRN_REQUIRE_PEER(qt::HaveKamailio(), "kamailio", "kamailio");
    qt::StartLibraryTest(keys, qt::kRegistrationTicks);
    /* the library listens where sip_Contact says, as in a host module */
    CipiChannelMgrSetEphemeralPorts(false);
  }
  void TearDown() override { qt::EndLibraryTest(qt::kRegistrationTicks); }
  bool Traced(const std::string& text, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    do {
      if (trace.Contains(text)) return true;
      std::this_thread::sleep_for(milliseconds(5));
    } while (steady_clock::now() < end);
    return false;
  }
  qt::KeyTable keys;
  qt::TraceCapture trace;
};

TEST_P(DemoSampleRegistration, TheSampleKeysRegisterWithTheSampleRegistrar) {
  const Case& c = GetParam();
  std::map<std::string, std::string> sample = SampleRegistrationKeys();
  for (const char* k : {"sip_Contact", "sip_registration_server1", "sip_registration_server1_aor",
                        "sip_registration_server1_username", "sip_registration_server1_password",
                        "sip_registration_server1_expires", "sip_registration_interval",
                        "sip_registration_interval_delta"})
    ASSERT_EQ(sample.count(k), 1u) << k << " is not among the commented keys of demo/sip/callctrl.cfg";
  ASSERT_EQ(sample["sip_registration_server1"], "127.0.0.1:5070");
  uint16_t port = qt::FreePort();
  SampleRegistrar registrar;
  ASSERT_TRUE(registrar.Start(port)) << registrar.log();
  sample["sip_registration_server1"] = "127.0.0.1:" + std::to_string(port);
  /* the sample's Contact on a port of the system's in place of 5060 */
  std::string contact = sample["sip_Contact"];
  ASSERT_EQ(contact, "2000@127.0.0.1:5060");
  std::string ours = "2000@127.0.0.1:" + std::to_string(qt::FreePort());
  sample["sip_Contact"] = ours;
  if (c.key != nullptr) sample[c.key] = c.value;
  for (auto& kv : sample) keys.Set(kv.first, kv.second);
  char version[50], build[50];
  ASSERT_EQ(CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build), 0)
      << trace.All();
  ASSERT_TRUE(CipiRegClientAdvanceTicks(1));
  ASSERT_TRUE(Traced(c.traced, seconds(15))) << trace.All() << registrar.log();
  EXPECT_EQ(CipiRegClientIsRegistered(), c.registered);
  if (c.registered) {
    /* the binding kamailio keeps: the number at our address */
    EXPECT_TRUE(registrar.Logged("registered sip:2000@127.0.0.1 at <sip:" + ours + ">", seconds(5)))
        << registrar.log();
  } else {
    EXPECT_EQ(registrar.log().find("registered sip:2000@127.0.0.1 at"), std::string::npos) << registrar.log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, DemoSampleRegistration,
    ::testing::Values(Case{"AsInTheSample", nullptr, nullptr, "RegistrarClient[0]: Registered", true},
                      Case{"AnotherPassword", "sip_registration_server1_password", "not-the-sample-secret",
                           "RegistrarClient[0]: Authentication failed due to number of retries", false},
                      Case{"AUserNameThatIsNotTheNumber", "sip_registration_server1_username", "fax",
                           "RegistrarClient[0]: Failed to register", false}),
    [](const ::testing::TestParamInfo<Case>& i) { return i.param.name; });

}  // namespace
