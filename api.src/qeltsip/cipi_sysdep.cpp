/* Address helpers over the system's interface list (getifaddrs). */
#include "cipi_sysdep.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cipi_trace.h"

namespace {
// Answers two kinds of question: whether an address text is loopback or unspecified, and which
// address a network adapter has. The checks share parse_v4 and parse_v6, which cut a port or
// brackets off the text before the system parses it. ConvertAdapterNameToIpAddress walks the
// getifaddrs list once, applies those checks when no adapter is named, and writes the first
// address that fits. Families are the plain numbers 2 for IPv4 and 10 for IPv6, as Linux defines
// them.
const char kSource[] = "cipi_sysdep";

// Copies at most size - 1 bytes and always terminates, so a longer text is cut and not refused.
// The text needs no terminator at len, which lets callers pass a slice.
void copy_cut(char* out, size_t size, const char* text, size_t len) {
  if (size == 0) return;
  if (len > size - 1) len = size - 1;
  memcpy(out, text, len);
  out[len] = '\0';
}

bool parse_v4(const char* text, in_addr_t* out) {
  char buf[64];
  const char* colon = strchr(text, ':');
  size_t len = colon ? static_cast<size_t>(colon - text) : strlen(text);
  copy_cut(buf, sizeof buf, text, len);
  *out = inet_addr(buf); /* the system's dotted reading, INADDR_NONE when none */
  return true;
}

bool parse_v6(const char* text, in6_addr* out) {
  char buf[256];
  // inet_pton takes neither brackets nor a scope, so "[fe80::1]%2" must become "fe80::1" first.
  // The callers have already refused a null text, so buf is filled here.
  extractIpv6Addr(text, buf, sizeof buf);
  return inet_pton(AF_INET6, buf, out) == 1;
}
}  // namespace

// Gives the text between the brackets, or the whole text when there is no '['. If ']' is absent,
// everything after '[' is taken. Whatever follows ']', such as a port or scope, is dropped.
int extractIpv6Addr(const char* text, char* out, size_t size) {
  if (text == nullptr || out == nullptr) return -1;
  const char* open = strchr(text, '[');
  if (open != nullptr) {
    const char* close = strchr(open + 1, ']');
    size_t len = close ? static_cast<size_t>(close - open - 1) : strlen(open + 1);
    copy_cut(out, size, open + 1, len);
  } else {
    copy_cut(out, size, text, strlen(text));
  }
  return 0;
}

int IsLoopbackIPAddress(const char* text, uint16_t family) {
  if (text == nullptr) return 0;
  if (family == 2) {
    in_addr_t a;
    parse_v4(text, &a);
    return a == htonl(INADDR_LOOPBACK);
  }
  in6_addr a;
  return parse_v6(text, &a) && IN6_IS_ADDR_LOOPBACK(&a);
}

int IsUnspecifiedIPAddress(const char* text, uint16_t family) {
  if (text == nullptr) return 0;
  if (family == 2) {
    in_addr_t a;
    parse_v4(text, &a);
    return a == 0;
  }
  in6_addr a;
  return parse_v6(text, &a) && IN6_IS_ADDR_UNSPECIFIED(&a);
}

int IsValidIpAddress(const char* text, uint16_t family) {
  return !IsLoopbackIPAddress(text, family) && !IsUnspecifiedIPAddress(text, family);
}

int ConvertAdapterNameToIpAddress(const char* adapter, char* out, size_t size, int family) {
  if (adapter == nullptr || out == nullptr || size == 0) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "ConvertAdapterNameToIpAddress: invalid parameters");
    return -1;
  }
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource, "ConvertAdapterNameToIpAddress: searching for adapter=%s",
             adapter);
  char name[20];
  int index = 0;
  const char* colon = strchr(adapter, ':');
  // The part before the colon is the name: "eth0:1" gives name "eth0" and index 1, the second
  // address of the wanted family. ":1" leaves the name empty, and then the index plays no part.
  copy_cut(name, sizeof name, adapter, colon ? static_cast<size_t>(colon - adapter) : strlen(adapter));
  if (colon != nullptr) {
    char* end = nullptr;
    long v = strtol(colon + 1, &end, 10);
    // No digits after the colon, or a negative number, falls back to the first address instead of
    // failing.
    if (end == colon + 1 || v < 0) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource,
                 "ConvertAdapterNameToIpAddress: Unable to parse IP interface index, using default %d",
                 0);
      index = 0;
    } else {
      index = static_cast<int>(v);
    }
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource,
               "ConvertAdapterNameToIpAddress: Unable to retrieve interface %s information", adapter);
    return -1;
  }
  bool found = false;
  int seen = 0;
  for (ifaddrs* e = list; e != nullptr; e = e->ifa_next) {
    // Entries without an address exist in the list, so this test must come before sa_family is
    // read.
    if (e->ifa_addr == nullptr || !(e->ifa_flags & IFF_UP)) continue;
    bool running = (e->ifa_flags & IFF_RUNNING) != 0;
    int af = e->ifa_addr->sa_family;
    if (af == AF_INET) {
      // An interface that is up but not running keeps this text, which the search without a name
      // rejects as unspecified.
      char text[INET_ADDRSTRLEN] = "0.0.0.0";
      if (running)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(e->ifa_addr)->sin_addr, text, sizeof text);
      CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource,
                 "ConvertAdapterNameToIpAddress: status=%s, adapter=%s, IPAddress=%s",
                 running ? "Up" : "Down", adapter, text);
      // After a match the loop goes on only to trace the remaining interfaces; the result no
      // longer changes.
      if (found || family != 2) continue;
      bool pick = false;
      if (name[0] == '\0') {
        pick = IsValidIpAddress(text, 2);
      } else if (strcmp(e->ifa_name, name) == 0) {
        // seen counts entries of this name and family only. With index 1 the first entry compares
        // 0 and is passed over, the second compares 1 and is picked.
        pick = seen++ == index;
      }
      if (pick) {
        copy_cut(out, size, text, strlen(text));
        found = true;
      }
    } else if (af == AF_INET6) {
      const sockaddr_in6* s6 = reinterpret_cast<sockaddr_in6*>(e->ifa_addr);
      char text[INET6_ADDRSTRLEN] = "::";
      if (running) inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
      char scope[16] = "";
      if (s6->sin6_scope_id != 0) snprintf(scope, sizeof scope, "%%%u", s6->sin6_scope_id);
      CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource,
                 "ConvertAdapterNameToIpAddress: status=%s, adapter=%s, IPAddress=%s%s",
                 running ? "Up" : "Down", adapter, text, scope);
      if (found || family != 10) continue;
      bool pick = false;
      if (name[0] == '\0') {
        pick = IsValidIpAddress(text, 10);
      } else if (strcmp(e->ifa_name, name) == 0) {
        pick = seen++ == index;
      }
      if (pick) {
        char result[INET6_ADDRSTRLEN + 24];
        // The scope goes outside the brackets, as in "[fe80::1]%2", a form that extractIpv6Addr
        // can take apart again.
        if (s6->sin6_scope_id != 0)
          snprintf(result, sizeof result, "[%s]%%%u", text, s6->sin6_scope_id);
        else
          snprintf(result, sizeof result, "[%s]", text);
        copy_cut(out, size, result, strlen(result));
        found = true;
      }
    } else if (!running) {
      CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource,
                 "ConvertAdapterNameToIpAddress: status=Down, adapter=%s IPAddress=N/A", e->ifa_name);
    }
  }
  freeifaddrs(list);
  return found ? 0 : 1;
}
