/* For tests of the stack layer over UDP on 127.0.0.1: a plain UDP peer
 * that sends request texts to the stack and reads what comes back on the
 * caller's thread (each read bounded by the caller's limit), a header's
 * value in a message text, and the thread that runs a stack's engine for
 * the length of a test. Header only. */
#ifndef QELTSIP_UDP_PEER_H
#define QELTSIP_UDP_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stack/qs_stack.h"

namespace qt {

/* A UDP peer on 127.0.0.1 at a port the system hands out, sending to the
 * stack's port. */
class UdpPeer {
 public:
  explicit UdpPeer(uint16_t stack_port) {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_to.sin_family = AF_INET;
    m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_to.sin_port = htons(stack_port);
  }
  ~UdpPeer() { close(m_fd); }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;
  uint16_t port() const { return m_port; }
  void Send(const std::string& m) {
    sendto(m_fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to);
  }
  /* the next datagram that starts with first and holds each of the
   * texts, within limit; others are passed over; "" when none came */
  std::string Next(const std::string& first, const std::vector<std::string>& texts,
                   std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    char buf[8192];
    while (std::chrono::steady_clock::now() < end) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      ssize_t n = recv(m_fd, buf, sizeof buf, 0);
      if (n <= 0) continue;
      std::string m(buf, static_cast<size_t>(n));
      bool all = m.compare(0, first.size(), first) == 0;
      for (const std::string& t : texts) all = all && m.find(t) != std::string::npos;
      if (all) return m;
    }
    return "";
  }
  std::string Next(const std::string& first, std::chrono::milliseconds limit) { return Next(first, {}, limit); }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;
  sockaddr_in m_to{};
};

/* The value of the first header of that name in a message text, "" when
 * it has none. */
inline std::string HeaderValue(const std::string& m, const std::string& name) {
  size_t p = m.find("\r\n" + name + ": ");
  if (p == std::string::npos) return "";
  p += name.size() + 4;
  return m.substr(p, m.find("\r\n", p) - p);
}

/* A stack on UDP at 127.0.0.1, at a port the system hands out (port),
 * with room for max_legs call legs; nullptr when it does not start. */
inline std::unique_ptr<qs::Stack> LoopbackUdpStack(int max_legs, uint16_t* port) {
  qs::StackConfig cfg;
  cfg.localUdp = {"127.0.0.1", 0};
  cfg.maxCallLegs = max_legs;
  std::unique_ptr<qs::Stack> stack = qs::Stack::Construct(cfg);
  std::string ip;
  if (!stack || stack->GetLocalAddressV4(0, &ip, port) != QS_OK) return nullptr;
  return stack;
}

/* A thread that runs a stack's engine (Wait in steps of 20 ms) from Start
 * until Stop; Stop comes before the stack goes. */
class EngineLoop {
 public:
  ~EngineLoop() { Stop(); }
  void Start(qs::Stack* stack) {
    m_thread = std::thread([this, stack] {
      while (!m_stop) stack->engine().Wait(20);
    });
  }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
};

}  // namespace qt

#endif
