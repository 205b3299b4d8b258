/* IP address helpers: network-adapter names and address texts turned into
 * IP addresses, and address texts classified. One implementation serves the
 * Ethernet-section reader (ip_interface, ip_address and their IPv6 forms),
 * call control and the host modules (media and gateway addresses).
 *
 * Address texts: IPv4 dotted text, optionally followed by ":port", which
 * every function ignores; IPv6 text, optionally in brackets "[...]" and
 * optionally with a scope suffix "%n". A family of 10 means IPv6, any other
 * value IPv4. Working copies of an input text hold at most 127 characters
 * (longer input is cut). The functions keep no state and are reentrant.
 *
 * The interface list comes through an operations table so that tests can
 * inject one; the system table reads getifaddrs. */
#ifndef CCC_SYSDEP_H
#define CCC_SYSDEP_H

#include <netinet/in.h>
#include <stdarg.h>
#include <stdint.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "ccconf.h"
#include "pyrn_export.h"

/* One address of one interface, in the system's list order. */
struct ccc_netif {
  std::string name;  /* interface name, as the system gives it */
  bool up;
  bool running;
  int family;        /* AF_INET or AF_INET6 */
  in_addr v4;
  in6_addr v6;
  uint32_t scope_id; /* IPv6 interface scope; 0 none */
};

struct ccc_netif_ops {
  /* Fills the list; 0, or -1 when the system's list cannot be read. */
  int (*list)(void* context, std::vector<ccc_netif>& out);
  void* context;
};

/* The system's interfaces (getifaddrs). */
PYRN_API const ccc_netif_ops* ccc_system_netif_ops();

/* Where the adapter look-up traces (call control's trace, filter Internal,
 * once call control is linked in); null: silent. Level: ECC_TRACE_LEVEL. */
typedef void (*ccc_sysdep_trace_fn)(int level, const char* format, va_list args);
PYRN_API void ccc_sysdep_set_trace(ccc_sysdep_trace_fn fn);

class PYRN_API CECC_SysDep {
 public:
  /* The address of an adapter "name" or "name:index" (index from 0, among
   * the addresses of the family listed under that name; the empty name
   * picks the first valid address of the family). 0 and the address in
   * out (IPv4 dotted, IPv6 "[addr]" or "[addr%scope]", cut to size), 1 when
   * no adapter or address matches, -1 for bad arguments, an unparsable
   * index or an unreadable interface list. */
  static int ConvertAdapterNameToIpAddress(const char* name, char* out, int size, QZxIPFamily family);
  /* The same on a given interface list. */
  static int ConvertAdapterNameToIpAddress(const ccc_netif_ops* ops, const char* name, char* out,
                                           int size, QZxIPFamily family);
  /* 1 when the text is neither the unspecified nor the loopback address of
   * the family (it classifies, it does not check syntax), else 0. */
  static int IsValidIpAddress(const char* address, QZxIPFamily family);
  /* Parses the text into a socket address of the family (only the family
   * and the address fields are written); *size is the socket address's
   * size (at least 16 for IPv4, 28 for IPv6). 0 parsed, 1 not parsed or
   * too small. */
  static int ConvertStringToIPAddress(const char* address, QZxIPFamily family, sockaddr* out,
                                      socklen_t* size);
  /* The text after "[" (or the whole text) up to "]", at most size - 1
   * characters. 0, or -1 for a missing text or buffer or size 0. */
  static int extractIpv6Addr(const char* text, char* out, int size);
  /* 127.0.0.1 or ::1 (a scope suffix makes an IPv6 text neither). */
  static int IsLoopbackIPAddress(const char* address, QZxIPFamily family);
  /* 0.0.0.0 or :: (a scope suffix makes an IPv6 text neither). */
  static int IsUnspecifiedIPAddress(const char* address, QZxIPFamily family);
  /* The same, IPv4 when the text reads as four dotted decimal numbers. */
  static int IsLoopbackIPAddress(const char* address);
  static int IsUnspecifiedIPAddress(const char* address);
  /* 1 when the text parses as an IPv4 or an IPv6 address (no name
   * resolution), else 0. */
  static int IsIPAddressSpecified(const char* address);
};

#endif
