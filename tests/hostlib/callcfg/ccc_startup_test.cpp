/* Call control's start-up sequence over a realistic deployment: the user
 * preference file names the call-control file; its records, the TLS and
 * secure-RTP files and the routing table are read; the dumps hold no
 * secret; the file writes back and reads again into the same records. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <memory>

#include "ccc_parser.h"
#include "ccc_test_util.h"
#include "rtconf.h"

namespace {

// Runs the start-up as one chain and checks the records it leaves. SetUp sets the environment
// before a test opens any file; OpenCallControl then opens the call-control file, replaces the
// interface list, reads the configuration and, last, the parameters of each host module found. The
// first test goes on to the TLS, secure-RTP and routing files, lending its own objects to a host
// module record. The second writes a copy of the file back and compares the records byte by byte.
const std::string kData = CCC_TEST_DATA;

// A fixed list with one running IPv4 adapter, so that addresses looked up by adapter name do not
// depend on the machine running the test.
int EthernetOnly(void*, std::vector<ccc_netif>& out) {
  ccc_netif n{};
  n.name = "eth0";
  n.up = n.running = true;
  n.family = AF_INET;
  inet_pton(AF_INET, "192.168.1.20", &n.v4);
  out.push_back(n);
  return 0;
}
const ccc_netif_ops kHost = {EthernetOnly, nullptr};

class CccStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("CALLCFG_DATA", kData.c_str(), 1);
    setenv("CALLCFG_PLUGIN", CCC_TEST_PLUGIN, 1);
  }
  ccc_handle* OpenCallControl(const std::string& path) {
    // Opened with 1 so that the records are not read yet: the interface list must be replaced
    // before ccc_read_configuration looks addresses up.
    ccc_handle* h = ccc_open(path.c_str(), 0, CollectingCallback, 1);
    if (h == nullptr) return nullptr;
    h->netif = &kHost;
    if (ccc_read_configuration(h) != 0) {
      // The caller gets only a null pointer on failure, so the handle has to be closed here,
      // without writing.
      ccc_close(h, 0, 0);
      return nullptr;
    }
    uint64_t c;
    // This needs the host module list, which exists only once the configuration has been read.
    for (QZxHostModuleInfo* m = ccc_get_first_host_mod(h, &c); m; m = ccc_get_next_host_mod(h, &c))
      ccc_read_host_module_parameters(h, m->module_id);
    return h;
  }
  MessageCollector messages;
  ScratchDir dir;
};

TEST_F(CccStartupTest, ReadsTheDeployment) {
  ccc_handle* pref = ccc_open((kData + "/zqcall.cfg").c_str(), 0, CollectingCallback, 1);
  ASSERT_NE(pref, nullptr);
  char name[256];
  ASSERT_EQ(ccc_read_cfg_item(pref, CCC_CALL_CONTROL_ITEM, name, sizeof name), 0);
  // The name was copied into the local buffer, so it outlives this handle.
  ccc_close(pref, 0, 0);
  EXPECT_EQ(std::string(name), kData + "/gateway.cfg");

  ccc_handle* h = OpenCallControl(name);
  ASSERT_NE(h, nullptr) << messages.all();
  EXPECT_EQ(ccc_mod_count(h), 3);
  EXPECT_EQ(ccc_host_mod_count(h), 2);
  QZxModuleInfo* vb = ccc_get_mod(h, 4, 0);
  ASSERT_NE(vb, nullptr);
  // This is the address that EthernetOnly reports for eth0.
  EXPECT_STREQ(vb->ethernet[1].primary_address, "192.168.1.20");
  EXPECT_EQ(+vb->ethernet[1].address_count, 2);
  EXPECT_EQ(+vb->host_cc[2].did_offset, 24);
  EXPECT_EQ(+ccc_get_mod(h, 3, 0)->ports[2].port_config, QZX_PORT_ANALOG);
  QZxHostModuleInfo* sip = ccc_get_host_mod(h, 1, 0);
  EXPECT_EQ(+sip->t38.t38_max_bit_rate, 5);
  EXPECT_EQ(+ccc_get_host_mod(h, 2, 0)->t38.fax_transport_protocol, 1);
  const QZxHostModuleKey* port = ccc_find_host_module_key(sip, "sip_port");
  ASSERT_NE(port, nullptr);
  uint32_t v;
  // The value is kept as raw bytes; memcpy reads it without assuming its alignment.
  memcpy(&v, port->value, sizeof v);
  EXPECT_EQ(v, 5061u);

  std::string dump = DumpToString(ccc_dump, h);
  EXPECT_EQ(dump.find("gateway-secret"), std::string::npos) << dump;
  // The messages are checked as well as the dump, since reading could also echo a setting there.
  EXPECT_EQ(messages.all().find("gateway-secret"), std::string::npos) << messages.all();

  /* TLS and secure RTP, into records of the host module */
  std::unique_ptr<QZxTLSInfo> tls(new QZxTLSInfo());
  QZxSRTPInfo srtp;
  memset(&srtp, 0, sizeof srtp);
  ccc_handle* t = ccc_open((kData + "/siptls.cfg").c_str(), 0, CollectingCallback, 1);
  ASSERT_NE(t, nullptr);
  std::string tlsDump = DumpToString(ccc_dump_nopw, t);
  EXPECT_EQ(tlsDump.find("correct horse"), std::string::npos) << tlsDump;
  EXPECT_EQ(ccc_read_hm_siptls_settings(t, tls.get()), 0);
  ccc_close(t, 0, 0);
  ccc_handle* s = ccc_open((kData + "/srtp.cfg").c_str(), 0, CollectingCallback, 1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(ccc_read_hm_srtp_settings(s, &srtp), 0);
  ccc_close(s, 0, 0);
  // The record only borrows these two: one is owned by the unique_ptr, the other lies on the
  // stack. Both must be taken out again before the close.
  sip->tls = tls.get();
  sip->srtp = &srtp;
  EXPECT_EQ(ccc_write_hm_siptls_settings(h, 1), 0);
  // Only host module 1 was given a secure-RTP record above; the call for module 2 returns -2.
  EXPECT_EQ(ccc_write_hm_srtp_settings(h, 2), -2);
  EXPECT_EQ(+tls->sip_tls_method, 5);

  /* the routing table of the first host module that names one */
  int32_t types[RTC_MODULE_COUNT] = {}, channels[RTC_MODULE_COUNT] = {};
  // Both tables are indexed by module id. Module 3 gets no channels, and module 4 takes its count
  // from the record just read.
  types[2] = 1;
  channels[2] = 30;
  types[3] = 2;
  channels[3] = 0;
  types[4] = 4;
  channels[4] = vb->channels;
  rtc_handle* r = rtc_open(sip->routing_table, CollectingCallback);
  ASSERT_NE(r, nullptr);
  rtc_set_module_tables(r, types, channels);
  rtc_read_routing_info_from_cfg(r, sip);
  rtc_close(r);
  EXPECT_EQ(+sip->routing_rule_count, 3) << messages.all();
  EXPECT_EQ(+sip->routing_rules[2].max_channel, 69) << "46 to 69 lies inside 30 to 77";
  // Closing frees what a record owns, so leaving these pointers set would free the test's own
  // objects.
  sip->tls = nullptr;
  sip->srtp = nullptr;
  EXPECT_EQ(ccc_close(h, 0, 0), 0);
}

TEST_F(CccStartupTest, WritesBackAndReadsTheSameRecords) {
  std::string copy = dir.path("gateway.cfg");
  // The write-back changes the file, so it works on a copy and the shared test data stays as it
  // is.
  std::filesystem::copy_file(kData + "/gateway.cfg", copy);
  ccc_handle* h = OpenCallControl(copy);
  ASSERT_NE(h, nullptr) << messages.all();
  std::vector<QZxModuleInfo> before;
  uint64_t c;
  for (QZxModuleInfo* m = ccc_get_first_mod(h, &c); m; m = ccc_get_next_mod(h, &c))
    before.push_back(*m);
  strcpy(ccc_get_mod(h, 2, 0)->connections, "/etc/zq/conn2.cfg");
  ASSERT_EQ(ccc_close(h, 0, 1), 0);
  // The snapshot was taken before the change, so it gets the same edit. The list runs by ascending
  // id and 2 is the lowest, so module 2 is before[0].
  strcpy(before[0].connections, "/etc/zq/conn2.cfg");

  messages.messages.clear();
  h = OpenCallControl(copy);
  ASSERT_NE(h, nullptr) << messages.all() << ReadFile(copy);
  size_t i = 0;
  for (QZxModuleInfo* m = ccc_get_first_mod(h, &c); m; m = ccc_get_next_mod(h, &c), ++i) {
    // Stops at a surplus record before the snapshot is overrun; the count check after the loop
    // catches missing ones.
    ASSERT_LT(i, before.size());
    QZxModuleInfo expected = before[i];
    /* the section counters count what was read; written sections add none */
    expected.port_count = m->port_count;
    expected.ethernet_count = m->ethernet_count;
    expected.host_cc_count = m->host_cc_count;
    size_t at = 0;
    const unsigned char* a = reinterpret_cast<const unsigned char*>(m);
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&expected);
    while (at < sizeof expected && a[at] == b[at]) ++at;
    // The scan stops at the first byte that differs, so reaching the full size means equal
    // records, and any other value is the offset to look up in the struct.
    EXPECT_EQ(at, sizeof expected) << "module " << m->module_id << " differs at offset " << at
                                   << "\n" << ReadFile(copy);
  }
  EXPECT_EQ(i, before.size());
  ccc_close(h, 0, 0);
}

}  // namespace
