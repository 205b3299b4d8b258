// UDP sockets and ports of a test on 127.0.0.1. Need nothing of the host
// library, so any test can link them (pyrn_child_process).
#ifndef PYRN_TESTS_LOOPBACK_UDP_H
#define PYRN_TESTS_LOOPBACK_UDP_H

#include <cstdint>

namespace pyrn::testing {

// A UDP socket bound to 127.0.0.1:*port (0: the system's choice, written
// back); -1 when it could not be bound.
int loopback_udp(uint16_t *port);
// Whether 127.0.0.1:port could be bound for UDP a moment ago.
bool loopback_udp_free(uint16_t port);
// An even port number that was free a moment ago with the next one (RTP's,
// with RTCP on the next one); 0 when none was found.
uint16_t free_even_port();

} // namespace pyrn::testing

#endif
