/* Address checks of the host's network interfaces, as the Ethernet-section
 * reader uses them. The interface list comes through an operations table so
 * that tests can inject one; the system table reads getifaddrs. */
#ifndef CCC_SYSDEP_H
#define CCC_SYSDEP_H

#include <netinet/in.h>
#include <stdint.h>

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

/* 0 and the address written (at most size characters), 1 when none was
 * found, -1 for a bad argument, an unparsable "name:index" or an unreadable
 * interface list. The empty name picks the first interface with a valid
 * address of the family; "name" its first address, "name:index" its
 * address number index (from 0). */
PYRN_API int CECC_ConvertAdapterNameToIpAddress(const ccc_netif_ops* ops, const char* name,
                                                char* out, int size, QZxIPFamily family);
/* 1 unless the address is unspecified or the loopback address. */
PYRN_API int CECC_IsValidIpAddress(const char* address, QZxIPFamily family);
/* 1 for the family's unspecified address ("0.0.0.0", "0", "::", "[::]"). */
PYRN_API int CECC_IsUnspecifiedIPAddress(const char* address, QZxIPFamily family);

#endif
