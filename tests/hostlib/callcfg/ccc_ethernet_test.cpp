/* Ethernet sections and the interface address queries, on an injected
 * interface list (the build machine may have only loopback). */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "ccc_parser.h"
#include "ccc_test_util.h"

namespace {

// Checks how the configuration parser turns Ethernet sections into port addresses, against a fixed
// interface list in place of the build machine's own. Host() builds that list, and FakeInterfaces
// serves it through the same ops table the parser queries. The first tests call the CECC_SysDep
// address helpers directly; the later ones write a configuration, open it raw, set the handle's
// netif pointer and only then start the section walk. That order matters, because the walk is what
// looks up addresses. Results are read from the module's ethernet array and from the collected
// messages.
ccc_netif V4(const char* name, const char* addr, bool up = true, bool running = true) {
  ccc_netif n{};
  n.name = name;
  n.up = up;
  n.running = running;
  n.family = AF_INET;
  inet_pton(AF_INET, addr, &n.v4);
  return n;
}

// The scope travels as a separate argument because inet_pton takes no zone suffix: "fe80::1" with
// scope 2 is later expected back as "[fe80::1%2]", while scope 0 adds no suffix.
ccc_netif V6(const char* name, const char* addr, uint32_t scope) {
  ccc_netif n{};
  n.name = name;
  n.up = n.running = true;
  n.family = AF_INET6;
  inet_pton(AF_INET6, addr, &n.v6);
  n.scope_id = scope;
  return n;
}

struct FakeInterfaces {
  std::vector<ccc_netif> list;
  bool fail = false;
  // Has the plain function signature the ops table needs, so the object arrives as ctx. A set fail
  // flag returns -1 and leaves out untouched, which imitates a system query that failed, as
  // opposed to a list that is empty.
  static int List(void* ctx, std::vector<ccc_netif>& out) {
    FakeInterfaces* f = static_cast<FakeInterfaces*>(ctx);
    if (f->fail) return -1;
    out = f->list;
    return 0;
  }
  ccc_netif_ops ops{List, this};
};

// The order of the entries carries the tests. Loopback comes first and eth1, which is down, comes
// before eth0, so a default lookup that took the first IPv4 entry, or ignored the up flag, would
// not arrive at 192.168.1.20. The eth0:1 alias has an IPv4 entry but no IPv6 one, and eth0 has two
// IPv6 addresses, so the alias number can be tried in both families.
FakeInterfaces Host() {
  FakeInterfaces f;
  f.list = {V4("lo", "127.0.0.1"),        V6("lo", "::1", 0),
            V4("eth1", "172.16.0.9", false), V4("eth0", "192.168.1.20"),
            V4("eth0:1", "10.0.0.5"),       V6("eth0", "fe80::1", 2),
            V6("eth0", "2001:db8::20", 0)};
  return f;
}

struct AdapterCase {
  const char* name;
  QZxIPFamily family;
  // 0 means an address was written, 1 that no usable address matched, and -1 that the name or the
  // query itself was in error.
  int result;
  const char* address;
};

class CccAdapterQuery : public ::testing::TestWithParam<AdapterCase> {};

TEST_P(CccAdapterQuery, PicksTheInterfaceAddress) {
  FakeInterfaces f = Host();
  char out[128] = "";
  EXPECT_EQ(CECC_SysDep::ConvertAdapterNameToIpAddress(&f.ops, GetParam().name, out, sizeof out,
                                               GetParam().family),
            GetParam().result);
  // The buffer is compared on success alone, so these cases set no rule for its content after a
  // refusal.
  if (GetParam().result == 0) {
    EXPECT_STREQ(out, GetParam().address);
  }
}

// An empty name asks for the default adapter. For IPv6, "eth0:1" matches no entry by name and
// yields the second eth0 address, so the number counts from 0: fe80::1 is 0 and 2001:db8::20 is 1.
// In IPv4, "eth0:2" is well formed but absent and gives 1, whereas "eth0:x" has no number after
// the colon and gives -1. The eth1 case gives 1 although the entry exists, because the interface
// is down.
INSTANTIATE_TEST_SUITE_P(
    Names, CccAdapterQuery,
    ::testing::Values(AdapterCase{"", QZX_IP_FAMILY_V4, 0, "192.168.1.20"},
                      AdapterCase{"eth0", QZX_IP_FAMILY_V4, 0, "192.168.1.20"},
                      AdapterCase{"eth0:1", QZX_IP_FAMILY_V4, 0, "10.0.0.5"},
                      AdapterCase{"eth0:2", QZX_IP_FAMILY_V4, 1, ""},
                      AdapterCase{"eth1", QZX_IP_FAMILY_V4, 1, ""},
                      AdapterCase{"", QZX_IP_FAMILY_V6, 0, "[fe80::1%2]"},
                      AdapterCase{"eth0:1", QZX_IP_FAMILY_V6, 0, "[2001:db8::20]"},
                      AdapterCase{"eth0:x", QZX_IP_FAMILY_V4, -1, ""},
                      AdapterCase{"wlan0", QZX_IP_FAMILY_V4, 1, ""}));

TEST(CccAddressChecks, ValidAndUnspecified) {
  EXPECT_EQ(CECC_SysDep::IsUnspecifiedIPAddress("0.0.0.0", QZX_IP_FAMILY_V4), 1);
  EXPECT_EQ(CECC_SysDep::IsUnspecifiedIPAddress("0", QZX_IP_FAMILY_V4), 1);
  EXPECT_EQ(CECC_SysDep::IsUnspecifiedIPAddress("", QZX_IP_FAMILY_V4), 0);
  EXPECT_EQ(CECC_SysDep::IsUnspecifiedIPAddress("[::]", QZX_IP_FAMILY_V6), 1);
  // Loopback is what this check turns down, also with a port appended or in brackets. Anything
  // else passes, even text that is no address, so callers need their own syntax check.
  EXPECT_EQ(CECC_SysDep::IsValidIpAddress("127.0.0.1:5060", QZX_IP_FAMILY_V4), 0);
  EXPECT_EQ(CECC_SysDep::IsValidIpAddress("[::1]", QZX_IP_FAMILY_V6), 0);
  EXPECT_EQ(CECC_SysDep::IsValidIpAddress("not an address", QZX_IP_FAMILY_V4), 1) << "no syntax check";
  FakeInterfaces f;
  // With the query failing, even the default lookup must report -1 and not the 1 of a list without
  // a match.
  f.fail = true;
  char out[16];
  EXPECT_EQ(CECC_SysDep::ConvertAdapterNameToIpAddress(&f.ops, "", out, sizeof out, QZX_IP_FAMILY_V4), -1);
  EXPECT_EQ(CECC_SysDep::ConvertAdapterNameToIpAddress(&f.ops, "", out, 0, QZX_IP_FAMILY_V4), -1);
}

class CccEthernetTest : public ::testing::Test {
 protected:
  /* Opens the text raw, injects the interfaces, then walks it. */
  ccc_handle* Walk(const std::string& text) {
    std::string p = dir.write("e.cfg", text);
    ccc_handle* h = ccc_open(p.c_str(), 0, CollectingCallback, 1);
    // A null handle goes back to the test, whose ASSERT_NE then ends it before anything is
    // dereferenced.
    if (h == nullptr) return nullptr;
    // Must precede ccc_read_configuration, or the walk would not see the injected list.
    h->netif = &host.ops;
    EXPECT_EQ(ccc_read_configuration(h), 0);
    return h;
  }
  MessageCollector messages;
  ScratchDir dir;
  // The handle stores a pointer to host.ops, so the list is a fixture member and outlives the
  // handle a test closes.
  FakeInterfaces host = Host();
};

TEST_F(CccEthernetTest, Ipv6PreferredWithScopedAddress) {
  ccc_handle* h = Walk("[module.2]\nmodel = QZ770\n[module.2/ethernet.1]\n"
                       "ip_preference = ipv6_preferred\nip_address = 192.168.7.7\n"
                       "ip_addressV6 = [fe80::20%2]\nip_netmask = 255.255.255.0\n"
                       "media_port_min = 1000\n");
  ASSERT_NE(h, nullptr);
  // The array is indexed by the section's own number: ethernet.1 is element 1, not element 0.
  const QZxEthernetInfo& e = ccc_get_mod(h, 2, 0)->ethernet[1];
  EXPECT_STREQ(e.primary_address, "fe80::20");
  // The bracketed text is split: the address loses its brackets and "%2", and the zone becomes the
  // number 2. Unary plus hands EXPECT_EQ a temporary value, so no reference is bound to the
  // struct's field.
  EXPECT_EQ(+e.ipv6_scope_id, 2);
  EXPECT_STREQ(e.secondary_address, "192.168.7.7");
  EXPECT_EQ(+e.address_count, 2);
  // The section asks for 1000 and the walk still succeeds, so a port this low is replaced, neither
  // stored nor treated as an error.
  EXPECT_EQ(+e.media_port_min, 56000);
  EXPECT_STREQ(e.ip_netmask, "255.255.255.0");
  uint32_t pref = 0;
  ccc_get_ip_preference(h, &pref);
  EXPECT_EQ(pref, 3u);
  // The literal holds two percent signs, so the message is expected with the zone sign doubled,
  // unlike the value in the file.
  EXPECT_TRUE(messages.contains("info: module.2/ethernet.1 IPv6 configured using \"[fe80::20%%2]\""))
      << messages.all();
  ccc_close(h, 0, 0);
}

TEST_F(CccEthernetTest, UnspecifiedAddressOnHardwareLeavesPortUnconfigured) {
  ccc_handle* h = Walk("[module.2]\nmodel = QZ4820E\n[module.2/ethernet.1]\nip_address = 0.0.0.0\n"
                       "[module.3]\nmodel = qz770-vb\n[module.3/ethernet.1]\nip_address = 0.0.0.0\n"
                       "ip_netmask = 255.0.0.0\n[module.4]\nvb_firm = vb.bin\n"
                       "[module.4/ethernet.2]\nip_interface = eth0:1\nip_netmask = 255.0.0.0\n");
  ASSERT_NE(h, nullptr);
  const QZxEthernetInfo& hw = ccc_get_mod(h, 2, 0)->ethernet[1];
  EXPECT_EQ(+hw.address_count, 0);
  EXPECT_STREQ(hw.ip_netmask, "") << "nothing after the address is read";
  EXPECT_TRUE(messages.contains(
      "module.2/ethernet.1 IPv4 address NOT configured - Unspecified IP address"));
  const QZxEthernetInfo& vb = ccc_get_mod(h, 3, 0)->ethernet[1];
  EXPECT_STREQ(vb.primary_address, "192.168.1.20") << "the default interface";
  EXPECT_EQ(+vb.address_count, 1);
  const QZxEthernetInfo& named = ccc_get_mod(h, 4, 0)->ethernet[2];
  EXPECT_STREQ(named.primary_address, "10.0.0.5");
  EXPECT_TRUE(messages.contains("module.4/ethernet.2 IPv4 configured using ip_interface"));
  ccc_close(h, 0, 0);
}

TEST_F(CccEthernetTest, MissingInterfaceIsAnErrorNotTheDefault) {
  std::string p = dir.write("e.cfg", "[module.2]\nmodel = QZ770\n[module.2/ethernet.1]\n"
                                     "ip_interface = wlan0\nip_netmask = 255.0.0.0\n");
  ccc_handle* h = ccc_open(p.c_str(), 0, CollectingCallback, 1);
  ASSERT_NE(h, nullptr);
  h->netif = &host.ops;
  // Walk() is not used here because it expects the walk to return 0. The handle remains usable
  // after the failure, which lets the test inspect the port.
  EXPECT_EQ(ccc_read_configuration(h), -1);
  EXPECT_TRUE(messages.contains(
      "error: module.2/ethernet.1 ip_interface = wlan0: no IPv4 address on that interface"))
      << messages.all();
  EXPECT_STRNE(ccc_get_mod(h, 2, 0)->ethernet[1].primary_address, "192.168.1.20")
      << "never the default adapter instead of the named one";
  EXPECT_EQ(+ccc_get_mod(h, 2, 0)->ethernet[1].address_count, 0);
  ccc_close(h, 0, 0);
}

/* Which address an Ethernet section gives: what the file names is used or
 * refused with an error naming the key and value; loopback serves a module
 * whose media run on this host (a virtual board, or a module without a
 * model whose board call control checks at start-up); only a section that
 * names no address takes the default adapter. */
struct AddressCase {
  const char* what;
  const char* module;  /* the module section's own lines */
  const char* ethernet;
  int result;
  const char* primary; /* when result is 0 */
  // Looked for in the collected text on success as well as on refusal.
  const char* message;
};

class CccEthernetAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(CccEthernetAddress, UsesOrRefusesWhatTheFileNames) {
  const AddressCase& c = GetParam();
  MessageCollector messages;
  ScratchDir dir;
  FakeInterfaces host = Host();
  // The pieces are joined without separators, so module and ethernet must each end in a newline or
  // be empty. Otherwise the next header or the netmask would run into the previous value.
  std::string p = dir.write("e.cfg", std::string("[module.2]\n") + c.module +
                                         "[module.2/ethernet.1]\n" + c.ethernet +
                                         "ip_netmask = 255.0.0.0\n");
  ccc_handle* h = ccc_open(p.c_str(), 0, CollectingCallback, 1);
  ASSERT_NE(h, nullptr);
  h->netif = &host.ops;
  EXPECT_EQ(ccc_read_configuration(h), c.result) << messages.all();
  const QZxEthernetInfo& e = ccc_get_mod(h, 2, 0)->ethernet[1];
  if (c.result == 0) {
    EXPECT_STREQ(e.primary_address, c.primary);
    EXPECT_EQ(+e.address_count, 1);
  } else {
    EXPECT_EQ(+e.address_count, 0) << "a refused port is not configured";
  }
  EXPECT_TRUE(messages.contains(c.message)) << messages.all();
  ccc_close(h, 0, 0);
}

const char kVirtual[] = "model = QZ770 virtual board\n";
const char kNoModel[] = "vb_firm = vb.bin\n";
const char kHardware[] = "model = QZ4820E\n";

INSTANTIATE_TEST_SUITE_P(
    Sources, CccEthernetAddress,
    ::testing::Values(
        AddressCase{"virtual, loopback address", kVirtual, "ip_address = 127.0.0.1\n", 0,
                    "127.0.0.1", "module.2/ethernet.1 IPv4 configured using ip_address"},
        AddressCase{"virtual, lo", kVirtual, "ip_interface = lo\n", 0, "127.0.0.1",
                    "module.2/ethernet.1 IPv4 configured using ip_interface"},
        AddressCase{"no model, lo", kNoModel, "ip_interface = lo\n", 0, "127.0.0.1",
                    "IPv4 configured using \"127.0.0.1\""},
        AddressCase{"virtual, IPv6 loopback", kVirtual,
                    "ip_preference = ipv6_only\nip_addressV6 = [::1]\n", 0, "::1",
                    "IPv6 configured using ip_addressV6"},
        AddressCase{"virtual, lo for IPv6", kVirtual, "ip_preference = ipv6_only\nip_interfaceV6 = lo\n",
                    0, "::1", "IPv6 configured using ip_interfaceV6"},
        AddressCase{"virtual, an address not of this host's interfaces", kVirtual,
                    "ip_address = 10.9.9.9\n", 0, "10.9.9.9", "IPv4 configured using ip_address"},
        AddressCase{"virtual, nothing named", kVirtual, "", 0, "192.168.1.20",
                    "module.2/ethernet.1 IPv4 configured using default"},
        AddressCase{"hardware, nothing named", kHardware, "", 0, "192.168.1.20",
                    "module.2/ethernet.1 IPv4 configured using default"},
        AddressCase{"hardware, loopback address", kHardware, "ip_address = 127.0.0.1\n", -1, "",
                    "error: module.2/ethernet.1 ip_address = 127.0.0.1: address refused, a loopback "
                    "address serves only a virtual board"},
        AddressCase{"hardware, lo", kHardware, "ip_interface = lo\n", -1, "",
                    "error: module.2/ethernet.1 ip_interface = lo: address 127.0.0.1 refused"},
        AddressCase{"virtual, interface missing", kVirtual, "ip_interface = wlan0\n", -1, "",
                    "error: module.2/ethernet.1 ip_interface = wlan0: no IPv4 address"},
        AddressCase{"virtual, interface name unparsable", kVirtual, "ip_interface = eth0:x\n", -1, "",
                    "error: module.2/ethernet.1 ip_interface = eth0:x: error reading IPv4 adapter"},
        AddressCase{"virtual, not an IPv4 address", kVirtual, "ip_address = 192.168.1.300\n", -1,
                    "", "error: module.2/ethernet.1 ip_address = 192.168.1.300: address refused, not an "
                        "IPv4 address"},
        AddressCase{"virtual, not an IPv6 address", kVirtual,
                    "ip_preference = ipv6_only\nip_addressV6 = fe80::zz\n", -1, "",
                    "error: module.2/ethernet.1 ip_addressV6 = fe80::zz: address refused"},
        AddressCase{"virtual, the IPv6 half of two refused", kVirtual,
                    "ip_preference = ipv4_preferred\nip_address = 127.0.0.1\nip_interfaceV6 = wlan0\n",
                    -1, "", "error: module.2/ethernet.1 ip_interfaceV6 = wlan0: no IPv6 address"}));

/* Through ccc_open as call control opens the file: the refused address
 * fails the load (no handle), and the message names the key and value. */
TEST_F(CccEthernetTest, RefusedAddressFailsTheLoad) {
  std::string p = dir.write("e.cfg", "[module.2]\nmodel = QZ4820E\n[module.2/ethernet.1]\n"
                                     "ip_address = 127.0.0.1\nip_netmask = 255.0.0.0\n");
  // The last argument 0 makes ccc_open walk the file itself, so there is no moment to inject
  // interfaces. The case therefore names a literal address and not an interface. With no handle
  // returned, there is nothing to close.
  EXPECT_EQ(ccc_open(p.c_str(), 0, CollectingCallback, 0), nullptr);
  EXPECT_TRUE(messages.contains("ip_address = 127.0.0.1: address refused")) << messages.all();
}

}  // namespace
