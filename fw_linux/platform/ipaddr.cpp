// Socket-address helpers over the system's IPv4 (family 2) and IPv6
// (family 10) address records.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>

#include "fwutil.h"

namespace {

// The casts check nothing, so the caller must have tested sa_family first; an IPv6 record is also
// longer than a plain sockaddr.
const sockaddr_in *v4(const sockaddr *a) { return reinterpret_cast<const sockaddr_in *>(a); }
const sockaddr_in6 *v6(const sockaddr *a) { return reinterpret_cast<const sockaddr_in6 *>(a); }

} // namespace

extern "C" {

// Gives 1 for a match and 0 for a difference in what was asked: 0 port, 1 address, 2 both, 3 both
// and the IPv6 scope. 255 means the two cannot be compared; it is nonzero too, so a plain truth
// test takes it for a match.
int CompareIPAddress(const struct sockaddr *a, const struct sockaddr *b, int what)
{
    if (!a || !b || a->sa_family != b->sa_family || (a->sa_family != AF_INET && a->sa_family != AF_INET6) || what < 0 ||
        what > 3)
        return 255;
    bool port, addr, scope = false;
    if (a->sa_family == AF_INET) {
        port = v4(a)->sin_port == v4(b)->sin_port;
        addr = v4(a)->sin_addr.s_addr == v4(b)->sin_addr.s_addr;
        // IPv4 has no scope, so 3 gives the same answer as 2 here.
        scope = true;
    } else {
        port = v6(a)->sin6_port == v6(b)->sin6_port;
        addr = memcmp(&v6(a)->sin6_addr, &v6(b)->sin6_addr, sizeof(in6_addr)) == 0;
        // The same link-local address on two interfaces matches under 1 but differs under 3.
        scope = v6(a)->sin6_scope_id == v6(b)->sin6_scope_id;
    }
    switch (what) {
    case 0:
        return port;
    case 1:
        return addr;
    case 2:
        return port && addr;
    default:
        return port && addr && scope;
    }
}

// Zero reads the same in either byte order, so none is asked for. Null or another family also
// gives 0, which therefore does not prove that an address is set.
int IsIPAddressUnspecified(const struct sockaddr *a)
{
    if (!a)
        return 0;
    if (a->sa_family == AF_INET)
        return v4(a)->sin_addr.s_addr == 0;
    if (a->sa_family == AF_INET6) {
        static const in6_addr zero = {};
        return memcmp(&v6(a)->sin6_addr, &zero, sizeof zero) == 0;
    }
    return 0;
}

int IsIPPortUnspecified(const struct sockaddr *a)
{
    if (!a)
        return 0;
    if (a->sa_family == AF_INET)
        return v4(a)->sin_port == 0;
    if (a->sa_family == AF_INET6)
        return v6(a)->sin6_port == 0;
    return 0;
}

// Kinds 0 and 3 the address, 1 and 4 the port, 2 and 5 both. Kinds 0 to 2
// take an IPv4 address and the port in host byte order, 3 to 5 in network
// byte order; an IPv6 address is always in network order.
char *FormattedIPAddress(int kind, const struct sockaddr *address, char *buffer, int size)
{
    if (!address || !buffer || kind < 0 || kind > 5 || size < 1)
        return nullptr;
    bool network = kind >= 3;
    // Kind 5, for example, is network order with part 2, address and port.
    int part = kind % 3;
    char text[INET6_ADDRSTRLEN + 16];
    char host[INET6_ADDRSTRLEN];
    if (address->sa_family == AF_INET) {
        in_addr a = v4(address)->sin_addr;
        uint16_t port = v4(address)->sin_port;
        if (!network) {
            // inet_ntop reads network order: the host value 0x7F000001 must be swapped to print as
            // 127.0.0.1. The port is already printable in this case.
            a.s_addr = htonl(a.s_addr);
        } else {
            port = ntohs(port);
        }
        inet_ntop(AF_INET, &a, host, sizeof host);
        if (part == 0)
            snprintf(text, sizeof text, "%s", host);
        else if (part == 1)
            snprintf(text, sizeof text, "%d", port);
        else
            snprintf(text, sizeof text, "%s:%d", host, port);
    } else if (address->sa_family == AF_INET6) {
        uint16_t port = v6(address)->sin6_port;
        if (network)
            port = ntohs(port);
        inet_ntop(AF_INET6, &v6(address)->sin6_addr, host, sizeof host);
        // The brackets keep the port's colon apart from those of the address. The scope is not
        // printed.
        if (part == 0)
            snprintf(text, sizeof text, "%s", host);
        else if (part == 1)
            snprintf(text, sizeof text, "%d", port);
        else
            snprintf(text, sizeof text, "[%s]:%d", host, port);
    } else {
        // An unknown family still returns text, not null.
        snprintf(text, sizeof text, "Unsupported IP Address Family (0x%x)", address->sa_family);
    }
    size_t n = strlen(text);
    if (n > static_cast<size_t>(size - 1))
        n = static_cast<size_t>(size - 1);
    memcpy(buffer, text, n);
    buffer[n] = '\0';
    return buffer;
}

} // extern "C"
