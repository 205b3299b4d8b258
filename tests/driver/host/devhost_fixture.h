// Shared extents of the driver host tests: a varneld process on a socket in
// a temporary folder, raw device requests through the host library's device
// seam, and board packets.
#ifndef DEVHOST_FIXTURE_H
#define DEVHOST_FIXTURE_H

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "varnel_ioctl.h"

namespace devhost_test {

// A driver host daemon of our own.
class Daemon {
public:
    // Starts varneld (--pause-ms 0) on <tmpdir>/varneld.sock and waits until
    // it serves; false when it did not come up.
    bool Start(const std::vector<std::string> &extra = {});
    // SIGTERM and wait: the exit status (-1 when it had to be killed).
    int Stop();
    ~Daemon();
    const std::string &socket() const { return socket_; }
    const std::string &dir() const { return dir_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    std::string dir_, socket_;
};

m_tovk_addr Addr(uint8_t f, uint8_t c, uint8_t m, uint8_t machine = 1);

// A board packet: length, flags, destination, reply, command length, verb,
// then the payload.
std::vector<uint8_t> Packet(m_tovk_addr dest, m_tovk_addr reply, const std::vector<uint8_t> &payload,
                            uint8_t verb = 8);

// Raw device requests on a descriptor of the host library's seam.
int Ioctl(int fd, uint32_t code, void *rec);  // 0 or the errno
tovk_session_create_destroy Create(int fd, m_tovk_addr addr, uint32_t options = 0);
// Sends a packet: the record's err, or 1000 + errno.
uint32_t Send(int fd, uint32_t h, const std::vector<uint8_t> &pkt);
// Receives: the record's err (or 1000 + errno); *out gets the packet.
uint32_t Receive(int fd, uint32_t h, std::vector<uint8_t> *out, uint32_t timeout_ms);

// A virtual module of number `module` on descriptor fd (option 4); drains
// the router's first requests to it. The record's err (1000 + errno).
uint32_t CreateVirtualModule(int fd, uint8_t module, uint32_t *h);
// Answers every packet on the module's session with the same payload,
// addressed back to its sender, until a receive fails with an errno (the
// descriptor closed) or *stop is set (when given; each wait is then at most
// wait_ms).
void EchoModule(int fd, uint32_t h, const volatile bool *stop, uint32_t wait_ms);

// Waits (real time, bounded at ms) until pred holds.
template <typename Pred> bool Eventually(Pred pred, int ms = 3000);

} // namespace devhost_test

#include <chrono>
#include <thread>

template <typename Pred> bool devhost_test::Eventually(Pred pred, int ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

#endif
