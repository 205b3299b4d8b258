/* Address checks of the host's network interfaces. */
#include "ccc_sysdep.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>

namespace {

int system_list(void*, std::vector<ccc_netif>& out) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return -1;
  for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    ccc_netif n{};
    n.name = a->ifa_name;
    n.up = (a->ifa_flags & IFF_UP) != 0;
    n.running = (a->ifa_flags & IFF_RUNNING) != 0;
    n.family = family;
    if (family == AF_INET) {
      n.v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    } else {
      const sockaddr_in6* s6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      n.v6 = s6->sin6_addr;
      n.scope_id = s6->sin6_scope_id;
    }
    out.push_back(n);
  }
  freeifaddrs(all);
  return 0;
}

const ccc_netif_ops kSystemOps = {system_list, nullptr};

std::string format_address(const ccc_netif& n) {
  char text[INET6_ADDRSTRLEN + 32];
  if (n.family == AF_INET) {
    if (!n.running) return "0.0.0.0";
    inet_ntop(AF_INET, &n.v4, text, sizeof text);
    return text;
  }
  if (!n.running) return "[::]";
  char a[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, &n.v6, a, sizeof a);
  if (n.scope_id != 0)
    snprintf(text, sizeof text, "[%s%%%u]", a, n.scope_id);
  else
    snprintf(text, sizeof text, "[%s]", a);
  return text;
}

/* The IPv6 text without brackets and without a scope suffix. */
std::string bare_v6(const char* address) {
  std::string s = address;
  if (!s.empty() && s[0] == '[') {
    s = s.substr(1);
    size_t close = s.find(']');
    if (close != std::string::npos) s = s.substr(0, close);
  }
  size_t pct = s.find('%');
  if (pct != std::string::npos) s = s.substr(0, pct);
  return s;
}

}  // namespace

const ccc_netif_ops* ccc_system_netif_ops() { return &kSystemOps; }

int CECC_IsUnspecifiedIPAddress(const char* address, QZxIPFamily family) {
  if (address == nullptr || address[0] == '\0') return 0;
  if (family == QZX_IP_FAMILY_V4) {
    std::string s = address;
    s = s.substr(0, s.find(':'));
    return inet_addr(s.c_str()) == 0 ? 1 : 0;
  }
  in6_addr a;
  if (inet_pton(AF_INET6, bare_v6(address).c_str(), &a) != 1) return 0;
  return IN6_IS_ADDR_UNSPECIFIED(&a) ? 1 : 0;
}

int CECC_IsValidIpAddress(const char* address, QZxIPFamily family) {
  if (address == nullptr) return 0;
  if (CECC_IsUnspecifiedIPAddress(address, family)) return 0;
  if (family == QZX_IP_FAMILY_V4) {
    std::string s = address;
    s = s.substr(0, s.find(':'));
    return s == "127.0.0.1" ? 0 : 1;
  }
  in6_addr a;
  if (inet_pton(AF_INET6, bare_v6(address).c_str(), &a) == 1 && IN6_IS_ADDR_LOOPBACK(&a)) return 0;
  return 1;
}

int CECC_ConvertAdapterNameToIpAddress(const ccc_netif_ops* ops, const char* name, char* out,
                                       int size, QZxIPFamily family) {
  if (ops == nullptr || name == nullptr || out == nullptr || size <= 0) return -1;
  int want = family == QZX_IP_FAMILY_V6 ? AF_INET6 : AF_INET;
  std::string base = name;
  int index = 0;
  if (base.find(':') != std::string::npos) {
    char iface[256];
    if (sscanf(name, "%255[^:]:%d", iface, &index) != 2 || index < 0) return -1;
    base = iface;
  }
  /* interface names count up to their first 19 characters */
  base = base.substr(0, 19);
  std::vector<ccc_netif> list;
  if (ops->list(ops->context, list) != 0) return -1;
  int seen = 0;
  for (const ccc_netif& n : list) {
    if (!n.up || n.family != want) continue;
    std::string text = format_address(n);
    if (base.empty()) {
      if (!CECC_IsValidIpAddress(text.c_str(), family)) continue;
    } else {
      std::string own = n.name.substr(0, n.name.find(':')).substr(0, 19);
      if (own != base) continue;
      if (seen++ != index) continue;
    }
    snprintf(out, static_cast<size_t>(size), "%s", text.c_str());
    return 0;
  }
  return 1;
}
