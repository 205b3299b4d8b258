// A test's UDP sockets and ports on 127.0.0.1 (loopback_udp.h).
#include "loopback_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pyrn::testing {

int loopback_udp(uint16_t *port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(*port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &l);
    *port = ntohs(a.sin_port);
    return fd;
}

bool loopback_udp_free(uint16_t port)
{
    const int fd = loopback_udp(&port);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

uint16_t free_even_port()
{
    // The system's port rounded down to even is another port, and RTCP's
    // is the one after it: both of the pair are bound (and let go) here, so
    // a port some other socket of the machine holds is not handed out.
    for (int attempt = 0; attempt < 200; ++attempt) {
        uint16_t probe = 0;
        const int any = loopback_udp(&probe);
        if (any < 0)
            return 0;
        close(any);
        uint16_t even = uint16_t(probe & ~1u), odd = uint16_t(even + 1);
        if (even < 1024)
            continue;
        const int a = loopback_udp(&even);
        const int b = a >= 0 ? loopback_udp(&odd) : -1;
        if (a >= 0)
            close(a);
        if (b >= 0) {
            close(b);
            return even;
        }
    }
    return 0;
}

} // namespace pyrn::testing
