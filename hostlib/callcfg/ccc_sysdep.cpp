/* IP address helpers: adapter look-up and address classification. */
#include "ccc_sysdep.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {

/* Working copies of an input text. */
constexpr size_t kCopy = 128;
/* Interface names count up to this many characters. */
constexpr size_t kIfName = 19;

// Shared by all threads that trace, hence atomic. It starts as null, so nothing is traced until a
// function is installed.
std::atomic<ccc_sysdep_trace_fn> g_trace{nullptr};

// The attribute lets the compiler check the arguments from the third on against the format in the
// second.
void trace(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void trace(int level, const char* format, ...) {
  // The pointer is loaded once into a local, so the null test and the call use the same function
  // even if another thread replaces it in between. A thread may thus still call the old function
  // shortly after a change.
  ccc_sysdep_trace_fn fn = g_trace.load(std::memory_order_acquire);
  if (fn == nullptr) return;
  va_list ap;
  va_start(ap, format);
  fn(level, format, ap);
  va_end(ap);
}

// Makes one entry per address, so an interface with one IPv4 and two IPv6 addresses appears three
// times under its name. On failure the list is left as it was. The context is not used.
int system_list(void*, std::vector<ccc_netif>& out) {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return -1;
  for (ifaddrs* a = all; a != nullptr; a = a->ifa_next) {
    // getifaddrs also reports interfaces that have no address; their ifa_addr is null and must not
    // be read.
    if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
    int family = a->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    // Zeroing the entry leaves the address of the other family all zero, and scope_id 0 for IPv4.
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
  // The name and the addresses have been copied into the entries by now, so nothing in the list
  // points into the freed memory.
  freeifaddrs(all);
  return 0;
}

const ccc_netif_ops kSystemOps = {system_list, nullptr};

bool is_v6(QZxIPFamily family) { return family == QZX_IP_FAMILY_V6; }

/* A copy of at most 127 characters, cut at the first `stop` character. */
void copy_cut(char (&out)[kCopy], const char* text, char stop) {
  // The text is shortened first and searched afterwards, so a stop character beyond the first 127
  // characters has no effect.
  snprintf(out, sizeof out, "%s", text);
  if (char* c = strchr(out, stop)) *c = '\0';
}

/* The IPv4 address of a text, its ":port" ignored. */
bool parse_v4(const char* text, in_addr* out) {
  char copy[kCopy];
  copy_cut(copy, text, ':');
  // inet_aton also takes short forms, so "127.1" reads as 127.0.0.1. ConvertStringToIPAddress uses
  // inet_pton, which wants all four numbers.
  return inet_aton(copy, out) != 0;
}

/* The IPv6 address of a text without its brackets; a scope suffix stays
 * and makes the text unparsable. */
bool parse_v6_bracketed(const char* text, in6_addr* out) {
  char copy[kCopy];
  if (CECC_SysDep::extractIpv6Addr(text, copy, sizeof copy) != 0) return false;
  return inet_pton(AF_INET6, copy, out) == 1;
}

/* Four decimal numbers separated by dots. */
bool looks_v4(const char* text) {
  int a, b, c, d;
  return sscanf(text, "%d.%d.%d.%d", &a, &b, &c, &d) == 4;
}

/* The entry's address text, without brackets or scope. */
void plain_text(const ccc_netif& n, char* out, size_t size) {
  if (n.family == AF_INET) {
    if (!n.running || inet_ntop(AF_INET, &n.v4, out, static_cast<socklen_t>(size)) == nullptr)
      snprintf(out, size, "0.0.0.0");
  } else {
    if (!n.running || inet_ntop(AF_INET6, &n.v6, out, static_cast<socklen_t>(size)) == nullptr)
      snprintf(out, size, "::");
  }
}

/* The interface name an address is listed under: an IPv4 alias label
 * ("eth0:1") counts under its interface, cut to 19 characters. */
void own_name(const ccc_netif& n, char (&out)[kIfName + 1]) {
  size_t len = n.name.find(':');
  if (len == std::string::npos) len = n.name.size();
  // The same 19-character cut is applied to the requested name, so longer names still compare
  // equal.
  if (len > kIfName) len = kIfName;
  memcpy(out, n.name.data(), len);
  out[len] = '\0';
}

}  // namespace

const ccc_netif_ops* ccc_system_netif_ops() { return &kSystemOps; }

// The release store pairs with the acquire load in trace, so whatever the caller set up before
// installing the function is visible to the threads that call it.
void ccc_sysdep_set_trace(ccc_sysdep_trace_fn fn) { g_trace.store(fn, std::memory_order_release); }

// "[fe80::1%2]:5060" gives "fe80::1%2": the port goes with the bracket, the scope stays. Text
// without "[" is copied from its start.
int CECC_SysDep::extractIpv6Addr(const char* text, char* out, int size) {
  if (text == nullptr || out == nullptr || size <= 0) return -1;
  const char* open = strchr(text, '[');
  const char* from = open != nullptr ? open + 1 : text;
  snprintf(out, static_cast<size_t>(size), "%s", from);
  if (char* close = strchr(out, ']')) *close = '\0';
  return 0;
}

int CECC_SysDep::IsLoopbackIPAddress(const char* address, QZxIPFamily family) {
  if (address == nullptr) return 0;
  if (is_v6(family)) {
    in6_addr a;
    return parse_v6_bracketed(address, &a) && IN6_IS_ADDR_LOOPBACK(&a) ? 1 : 0;
  }
  in_addr a;
  return parse_v4(address, &a) && a.s_addr == htonl(INADDR_LOOPBACK) ? 1 : 0;
}

int CECC_SysDep::IsUnspecifiedIPAddress(const char* address, QZxIPFamily family) {
  if (address == nullptr) return 0;
  if (is_v6(family)) {
    in6_addr a;
    // The address is looked at only after a successful parse, since it is not set otherwise.
    // Unparsable text gives 0.
    return parse_v6_bracketed(address, &a) && IN6_IS_ADDR_UNSPECIFIED(&a) ? 1 : 0;
  }
  in_addr a;
  return parse_v4(address, &a) && a.s_addr == htonl(INADDR_ANY) ? 1 : 0;
}

int CECC_SysDep::IsLoopbackIPAddress(const char* address) {
  if (address == nullptr) return 0;
  // Text that does not look like IPv4 is tried as IPv6, where a host name fails to parse and gives
  // 0. "127.1" also takes that path and gives 0, although the form with an explicit IPv4 family
  // gives 1.
  return IsLoopbackIPAddress(address, looks_v4(address) ? QZX_IP_FAMILY_V4 : QZX_IP_FAMILY_V6);
}

int CECC_SysDep::IsUnspecifiedIPAddress(const char* address) {
  if (address == nullptr) return 0;
  return IsUnspecifiedIPAddress(address, looks_v4(address) ? QZX_IP_FAMILY_V4 : QZX_IP_FAMILY_V6);
}

int CECC_SysDep::IsValidIpAddress(const char* address, QZxIPFamily family) {
  if (address == nullptr) return 0;
  // Both tests give 0 for text they cannot parse, so a host name comes out as 1 here.
  if (IsUnspecifiedIPAddress(address, family) || IsLoopbackIPAddress(address, family)) return 0;
  return 1;
}

// Returns 0 for success, the reverse of the Is... functions. The family field is already written
// when the parse fails, so the output is meaningful only after a 0.
int CECC_SysDep::ConvertStringToIPAddress(const char* address, QZxIPFamily family, sockaddr* out,
                                          socklen_t* size) {
  if (address == nullptr || out == nullptr || size == nullptr) return 1;
  char copy[kCopy];
  if (is_v6(family)) {
    if (*size < sizeof(sockaddr_in6)) return 1;
    sockaddr_in6* s6 = reinterpret_cast<sockaddr_in6*>(out);
    s6->sin6_family = AF_INET6;
    const char* open = strchr(address, '[');
    snprintf(copy, sizeof copy, "%s", open != nullptr ? open + 1 : address);
    if (char* c = strchr(copy, ']')) *c = '\0';
    // Unlike in the classifying functions, the scope is cut off, so "[fe80::1%2]" parses as
    // fe80::1. The scope number is not stored in the result.
    if (char* c = strchr(copy, '%')) *c = '\0';
    return inet_pton(AF_INET6, copy, &s6->sin6_addr) == 1 ? 0 : 1;
  }
  if (*size < sizeof(sockaddr_in)) return 1;
  sockaddr_in* s4 = reinterpret_cast<sockaddr_in*>(out);
  s4->sin_family = AF_INET;
  copy_cut(copy, address, ':');
  return inet_pton(AF_INET, copy, &s4->sin_addr) == 1 ? 0 : 1;
}

int CECC_SysDep::IsIPAddressSpecified(const char* address) {
  if (address == nullptr) return 0;
  // The IPv6 structure is the larger one, so it can hold the result of either attempt.
  sockaddr_in6 storage;
  socklen_t size = sizeof(sockaddr_in);
  // Trying IPv4 first is harmless for IPv6 text: "::1" is cut at its first colon to an empty
  // string, which does not parse, and the IPv6 attempt follows.
  if (ConvertStringToIPAddress(address, QZX_IP_FAMILY_V4, reinterpret_cast<sockaddr*>(&storage),
                               &size) == 0)
    return 1;
  size = sizeof(sockaddr_in6);
  return ConvertStringToIPAddress(address, QZX_IP_FAMILY_V6, reinterpret_cast<sockaddr*>(&storage),
                                  &size) == 0
             ? 1
             : 0;
}

int CECC_SysDep::ConvertAdapterNameToIpAddress(const char* name, char* out, int size,
                                               QZxIPFamily family) {
  return ConvertAdapterNameToIpAddress(&kSystemOps, name, out, size, family);
}

int CECC_SysDep::ConvertAdapterNameToIpAddress(const ccc_netif_ops* ops, const char* name,
                                               char* out, int size, QZxIPFamily family) {
  if (ops == nullptr || name == nullptr || out == nullptr || size <= 0) {
    trace(ECC_TRACE_ERROR, "ConvertAdapterNameToIpAddress: invalid parameters");
    return -1;
  }
  trace(ECC_TRACE_VERBOSE, "ConvertAdapterNameToIpAddress: searching for adapter=%s", name);
  char base[kIfName + 1];
  // A name without an index means the first address listed for that adapter.
  int index = 0;
  if (strchr(name, ':') == nullptr) {
    snprintf(base, sizeof base, "%.*s", int(kIfName), name);
  } else {
    char iface[kCopy];
    // Both parts must be present: "eth0:1" gives "eth0" and 1, while "eth0:" and ":1" end in -1.
    // The width 127 leaves room in iface for the terminating null.
    if (sscanf(name, "%127[^:]:%d", iface, &index) != 2 || index < 0) {
      trace(ECC_TRACE_ERROR,
            "ConvertAdapterNameToIpAddress: Unable to parse IP interface index, using default %d", 0);
      return -1;
    }
    snprintf(base, sizeof base, "%.*s", int(kIfName), iface);
  }
  std::vector<ccc_netif> list;
  if (ops->list(ops->context, list) != 0) {
    trace(ECC_TRACE_ERROR, "ConvertAdapterNameToIpAddress: Unable to retrieve interface %s information",
          name);
    return -1;
  }
  const int want = is_v6(family) ? AF_INET6 : AF_INET;
  bool found = false;
  int seen = 0;
  for (const ccc_netif& n : list) {
    // Interfaces that are not up are dropped before counting, so they take no index.
    if (!n.up) continue;
    if (n.family != AF_INET && n.family != AF_INET6) {
      if (!n.running)
        trace(ECC_TRACE_VERBOSE, "ConvertAdapterNameToIpAddress: status=Down, adapter=%s IPAddress=N/A",
              n.name.c_str());
      continue;
    }
    char text[INET6_ADDRSTRLEN];
    plain_text(n, text, sizeof text);
    const char* status = n.running ? "Up" : "Down";
    if (n.family == AF_INET) {
      trace(ECC_TRACE_VERBOSE, "ConvertAdapterNameToIpAddress: status=%s, adapter=%s, IPAddress=%s", status,
            n.name.c_str(), text);
    } else {
      char scope[16] = "";
      if (n.scope_id != 0) snprintf(scope, sizeof scope, "%%%u", n.scope_id);
      trace(ECC_TRACE_VERBOSE, "ConvertAdapterNameToIpAddress: status=%s, adapter=%s, IPAddress=%s%s", status,
            n.name.c_str(), text, scope);
    }
    // The loop runs on after a match so that the remaining adapters are still traced; this test
    // keeps a later one from replacing the result.
    if (found || n.family != want) continue;
    bool match;
    if (base[0] == '\0') {
      match = IsValidIpAddress(text, family) != 0;
    } else {
      char own[kIfName + 1];
      own_name(n, own);
      // seen advances only when the name matches, so the index counts this adapter's addresses of
      // the wanted family. With eth0 and its alias eth0:1 listed in that order, "eth0:1" skips the
      // first, where seen is 0, and takes the second. The number is thus a position in the list,
      // not the alias label.
      match = strcmp(own, base) == 0 && seen++ == index;
    }
    if (!match) continue;
    if (n.family == AF_INET)
      snprintf(out, static_cast<size_t>(size), "%s", text);
    else if (n.scope_id != 0 && n.running)
      snprintf(out, static_cast<size_t>(size), "[%s%%%u]", text, n.scope_id);
    else
      snprintf(out, static_cast<size_t>(size), "[%s]", text);
    found = true;
  }
  // out is written only on a match; with a result of 1 it still holds what the caller had in it.
  return found ? 0 : 1;
}
