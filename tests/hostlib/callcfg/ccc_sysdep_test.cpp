/* The IP address helpers: classification and parsing of address texts, the
 * adapter look-up's traces, and the look-up on a real interface list (a veth
 * pair in a network namespace of its own) against what `ip -o addr` lists. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ccc_sysdep.h"
#include "peer_required.h"

namespace {

constexpr QZxIPFamily V4 = QZX_IP_FAMILY_V4;
constexpr QZxIPFamily V6 = QZX_IP_FAMILY_V6;

struct ClassCase {
  const char* text;
  QZxIPFamily family;
  int valid, loopback, unspecified;
};

TEST(SysDepClassify, AddressTextsByFamily) {
  const ClassCase cases[] = {
      {"192.168.1.20:5060", V4, 1, 0, 0},  // the port is ignored
      {"127.0.0.1", V4, 0, 1, 0},
      {"127.0.0.1:5060", V4, 0, 1, 0},
      {"0.0.0.0", V4, 0, 0, 1},
      {"0", V4, 0, 0, 1},                  // the dotted text converts to 0.0.0.0
      {"not an address", V4, 1, 0, 0},     // classifies, does not validate
      {"", V4, 1, 0, 0},
      {"[::]", V6, 0, 0, 1},
      {"::", V6, 0, 0, 1},
      {"::1", V6, 0, 1, 0},
      {"[::1]", V6, 0, 1, 0},
      {"[::1%3]", V6, 1, 0, 0},            // a scope suffix makes it neither
      {"[2001:db8::20]:5060", V6, 1, 0, 0},
      {"fe80::1", V6, 1, 0, 0},
      {"host.example", V6, 1, 0, 0},
      {"::1", 7, 1, 0, 0},                 // any family but 10 is IPv4
  };
  for (const ClassCase& c : cases) {
    EXPECT_EQ(CECC_SysDep::IsValidIpAddress(c.text, c.family), c.valid) << c.text << " " << c.family;
    EXPECT_EQ(CECC_SysDep::IsLoopbackIPAddress(c.text, c.family), c.loopback) << c.text;
    EXPECT_EQ(CECC_SysDep::IsUnspecifiedIPAddress(c.text, c.family), c.unspecified) << c.text;
  }
  EXPECT_EQ(CECC_SysDep::IsValidIpAddress(nullptr, V4), 0);
  EXPECT_EQ(CECC_SysDep::IsLoopbackIPAddress(nullptr, V6), 0);
}

struct GuessCase {
  const char* text;
  int loopback, unspecified, specified;
};

TEST(SysDepClassify, FamilyGuessedFromTheText) {
  const GuessCase cases[] = {
      {"127.0.0.1", 1, 0, 1},   {"0.0.0.0", 0, 1, 1},     {"10.1.2.3:80", 0, 0, 1},
      {"::1", 1, 0, 1},         {"[::]", 0, 1, 1},        {"[fe80::1%2]", 0, 0, 1},
      {"host.example", 0, 0, 0}, {"", 0, 0, 0},           {"1.2.3", 0, 0, 0},
  };
  for (const GuessCase& c : cases) {
    EXPECT_EQ(CECC_SysDep::IsLoopbackIPAddress(c.text), c.loopback) << c.text;
    EXPECT_EQ(CECC_SysDep::IsUnspecifiedIPAddress(c.text), c.unspecified) << c.text;
    EXPECT_EQ(CECC_SysDep::IsIPAddressSpecified(c.text), c.specified) << c.text;
  }
  EXPECT_EQ(CECC_SysDep::IsIPAddressSpecified(nullptr), 0);
}

TEST(SysDepParse, StringToSocketAddress) {
  sockaddr_in6 s6;
  memset(&s6, 0xAB, sizeof s6);
  socklen_t size = sizeof s6;
  ASSERT_EQ(CECC_SysDep::ConvertStringToIPAddress("[fe80::12%4]:5060", V6,
                                                  reinterpret_cast<sockaddr*>(&s6), &size),
            0);
  EXPECT_EQ(size, sizeof s6) << "the size is read, not written";
  EXPECT_EQ(s6.sin6_family, AF_INET6);
  char text[64];
  inet_ntop(AF_INET6, &s6.sin6_addr, text, sizeof text);
  EXPECT_STREQ(text, "fe80::12");
  EXPECT_EQ(s6.sin6_port, 0xABAB) << "the port is not touched";

  sockaddr_in s4;
  socklen_t small = sizeof s4;
  EXPECT_EQ(CECC_SysDep::ConvertStringToIPAddress("::1", V6, reinterpret_cast<sockaddr*>(&s4), &small),
            1)
      << "16 bytes are too few for IPv6";
  ASSERT_EQ(CECC_SysDep::ConvertStringToIPAddress("10.0.0.7:5060", V4, reinterpret_cast<sockaddr*>(&s4),
                                                  &small),
            0);
  EXPECT_EQ(s4.sin_family, AF_INET);
  EXPECT_EQ(s4.sin_addr.s_addr, inet_addr("10.0.0.7"));
  EXPECT_EQ(CECC_SysDep::ConvertStringToIPAddress("10.0.0", V4, reinterpret_cast<sockaddr*>(&s4), &small),
            1);
  socklen_t tiny = 8;
  EXPECT_EQ(CECC_SysDep::ConvertStringToIPAddress("10.0.0.7", V4, reinterpret_cast<sockaddr*>(&s4), &tiny),
            1);
  EXPECT_EQ(CECC_SysDep::ConvertStringToIPAddress(nullptr, V4, reinterpret_cast<sockaddr*>(&s4), &small),
            1);
}

TEST(SysDepParse, ExtractIpv6Address) {
  char out[64];
  struct {
    const char* text;
    int size;
    const char* want;
  } cases[] = {
      {"[2001:db8::1]:5060", 64, "2001:db8::1"},
      {"2001:db8::1", 64, "2001:db8::1"},
      {"[fe80::1%2]", 64, "fe80::1%2"},
      {"[2001:db8::1]", 5, "2001"},  // cut to size - 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CECC_SysDep::extractIpv6Addr(c.text, out, c.size), 0) << c.text;
    EXPECT_STREQ(out, c.want) << c.text;
  }
  EXPECT_EQ(CECC_SysDep::extractIpv6Addr(nullptr, out, 64), -1);
  EXPECT_EQ(CECC_SysDep::extractIpv6Addr("::1", nullptr, 64), -1);
  EXPECT_EQ(CECC_SysDep::extractIpv6Addr("::1", out, 0), -1);
  // a text far longer than the working copy is cut, never overrun
  std::string long_text(4000, 'a');
  EXPECT_EQ(CECC_SysDep::IsValidIpAddress(long_text.c_str(), V6), 1);
  EXPECT_EQ(CECC_SysDep::IsIPAddressSpecified(long_text.c_str()), 0);
}

// ---- Adapter look-up ---------------------------------------------------------

std::vector<std::string>* g_lines = nullptr;

void Capture(int, const char* format, va_list args) {
  char text[512];
  vsnprintf(text, sizeof text, format, args);
  if (g_lines != nullptr) g_lines->push_back(text);
}

int NoList(void*, std::vector<ccc_netif>&) { return -1; }
int OneDown(void*, std::vector<ccc_netif>& out) {
  ccc_netif n{};
  n.name = "eth7";
  n.up = true;
  n.running = false;
  n.family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::7", &n.v6);
  n.scope_id = 0;
  out.push_back(n);
  return 0;
}

TEST(SysDepAdapter, RefusalsAndTheirTraces) {
  std::vector<std::string> lines;
  g_lines = &lines;
  ccc_sysdep_set_trace(Capture);
  const ccc_netif_ops none = {NoList, nullptr};
  const ccc_netif_ops down = {OneDown, nullptr};
  char out[64] = "";
  EXPECT_EQ(CECC_SysDep::ConvertAdapterNameToIpAddress(&down, "eth7:", out, sizeof out, V4), -1);
  EXPECT_EQ(CECC_SysDep::ConvertAdapterNameToIpAddress(&down, "eth7:x", out, sizeof out, V4), -1);
  EXPECT_EQ(CECC_SysDep::ConvertAdapterNameToIpAddress(&down, nullptr, out, sizeof out, V4), -1);
  EXPECT_EQ(CECC_SysDep::ConvertAdapterNameToIpAddress(&down, "eth7", out, 0, V4), -1);
  EXPECT_EQ(CECC_SysDep::ConvertAdapterNameToIpAddress(&none, "eth0", out, sizeof out, V4), -1);
  // a matched IPv6 adapter that is not running reads as the unspecified address
  EXPECT_EQ(CECC_SysDep::ConvertAdapterNameToIpAddress(&down, "eth7", out, sizeof out, V6), 0);
  EXPECT_STREQ(out, "[::]");
  // the empty name wants a valid address: none here
  EXPECT_EQ(CECC_SysDep::ConvertAdapterNameToIpAddress(&down, "", out, sizeof out, V6), 1);
  // the address is cut to the buffer
  char four[4] = "xxx";
  EXPECT_EQ(CECC_SysDep::ConvertAdapterNameToIpAddress(&down, "eth7", four, sizeof four, V6), 0);
  EXPECT_STREQ(four, "[::");
  ccc_sysdep_set_trace(nullptr);
  g_lines = nullptr;
  auto has = [&](const char* text) {
    for (const std::string& l : lines)
      if (l == text) return true;
    return false;
  };
  EXPECT_TRUE(has("ConvertAdapterNameToIpAddress: Unable to parse IP interface index, using default 0"));
  EXPECT_TRUE(has("ConvertAdapterNameToIpAddress: invalid parameters"));
  EXPECT_TRUE(has("ConvertAdapterNameToIpAddress: Unable to retrieve interface eth0 information"));
  EXPECT_TRUE(has("ConvertAdapterNameToIpAddress: searching for adapter=eth7"));
  EXPECT_TRUE(has("ConvertAdapterNameToIpAddress: status=Down, adapter=eth7, IPAddress=::"));
}

// The addresses `ip -o addr` lists for one family under one interface, in
// its order ("dev" empty: every interface, as "dev address").
std::vector<std::string> IpAddr(const char* family, const char* dev) {
  std::string cmd = std::string("ip -o ") + family + " addr show";
  if (dev[0] != '\0') cmd += std::string(" dev ") + dev;
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char line[512];
  while (fgets(line, sizeof line, p) != nullptr) {
    char idx[16], name[64], fam[16], addr[128];
    if (sscanf(line, "%15s %63s %15s %127s", idx, name, fam, addr) != 4) continue;
    if (char* slash = strchr(addr, '/')) *slash = '\0';
    out.push_back(dev[0] != '\0' ? std::string(addr) : std::string(name) + " " + addr);
  }
  pclose(p);
  return out;
}

std::string Lookup(const char* name, QZxIPFamily family, int* rc) {
  char out[128] = "";
  *rc = CECC_SysDep::ConvertAdapterNameToIpAddress(name, out, sizeof out, family);
  return out;
}

/* In a network namespace of its own: qa0 (veth, running) with two IPv4
 * addresses and a link-local IPv6 address; qd0 up but its peer down (not
 * running); qx0 administratively down. Exit codes name the failed check. */
int veth_child() {
  if (unshare(CLONE_NEWNET) != 0) return 77;
  const char* setup =
      "ip link add qa0 type veth peer name qa1 && ip link set qa0 addrgenmode none && "
      "ip addr add 10.201.0.1/24 dev qa0 && ip addr add 10.201.0.2/24 dev qa0 && "
      "ip -6 addr add fe80::1234/64 dev qa0 nodad && "
      "ip link add qd0 type veth peer name qd1 && ip addr add 10.202.0.1/24 dev qd0 && "
      "ip link add qx0 type veth peer name qx1 && ip addr add 10.203.0.1/24 dev qx0 && "
      "ip link set qa1 up && ip link set qa0 up && ip link set qd0 up && ip link set lo up";
  if (system(setup) != 0) return 77;
  int rc = 0;
  /* The kernel's link watcher marks qa0 running a moment after it is up
   * (at most once a second for the machine); bounded at 10 s. */
  for (int i = 0; i < 1000; ++i) {
    if (Lookup("qa0", V4, &rc) == "10.201.0.1") break;
    usleep(10000);
  }
  const std::vector<std::string> v4 = IpAddr("-4", "qa0");
  if (v4.size() != 2) return 10;
  for (size_t i = 0; i < v4.size(); ++i) {
    const std::string name = "qa0:" + std::to_string(i);
    if (Lookup(name.c_str(), V4, &rc) != v4[i] || rc != 0) return 11 + int(i);
  }
  if (Lookup("qa0", V4, &rc) != v4[0] || rc != 0) return 13;
  Lookup("qa0:2", V4, &rc);
  if (rc != 1) return 14;
  const std::vector<std::string> v6 = IpAddr("-6", "qa0");
  if (v6.size() != 1) return 20;
  char want[128];
  snprintf(want, sizeof want, "[%s%%%u]", v6[0].c_str(), if_nametoindex("qa0"));
  for (int i = 0; i < 1000; ++i) {
    if (Lookup("qa0", V6, &rc) == want) break;
    usleep(10000);
  }
  if (Lookup("qa0", V6, &rc) != want || rc != 0) return 21;
  // up without carrier: listed, not running, reads 0.0.0.0
  if (Lookup("qd0", V4, &rc) != "0.0.0.0" || rc != 0) return 30;
  // administratively down: not counted
  Lookup("qx0", V4, &rc);
  if (rc != 1) return 31;
  // the empty name: the first listed address that is valid and running,
  // that is the first one `ip` lists outside lo and qd0
  std::string first;
  for (const std::string& l : IpAddr("-4", "")) {
    if (l.compare(0, 3, "lo ") == 0 || l.compare(0, 4, "qd0 ") == 0 || l.compare(0, 4, "qx0 ") == 0) continue;
    first = l.substr(l.find(' ') + 1);
    break;
  }
  if (first.empty() || Lookup("", V4, &rc) != first || rc != 0) return 40;
  return 0;
}

TEST(SysDepAdapter, LookupOnVethPairsAgainstIpAddr) {
  PYRN_REQUIRE_PEER(access("/usr/sbin/ip", X_OK) == 0 || access("/sbin/ip", X_OK) == 0, "ip", "iproute2");
  fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(veth_child());
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no network namespace for this user";
  EXPECT_EQ(WEXITSTATUS(st), 0) << "check number that failed";
}

}  // namespace
