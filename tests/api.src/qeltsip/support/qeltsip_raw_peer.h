/* A raw SIP peer over UDP for tests of the stack layer: a socket bound to
 * a loopback address that sends request texts to the stack and counts,
 * on a thread of its own, the responses that come back by status and
 * Call-ID. Every wait is the caller's, bounded. Header only. */
#ifndef QELTSIP_RAW_PEER_H
#define QELTSIP_RAW_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace qt {

class RawPeer {
 public:
  /* bound to ip (a loopback address) at a port the system hands out */
  explicit RawPeer(uint16_t stack_port, const char* ip = "127.0.0.1") {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    socklen_t len = sizeof a;
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_ip = ip;
    m_port = ntohs(a.sin_port);
    m_to.sin_family = AF_INET;
    m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_to.sin_port = htons(stack_port);
    m_reader = std::thread([this] { Read(); });
  }
  ~RawPeer() {
    m_stop = true;
    m_reader.join();
    close(m_fd);
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  const std::string& ip() const { return m_ip; }
  uint16_t port() const { return m_port; }
  /* the Via line of a request from this peer */
  std::string Via(const std::string& branch) const {
    return "Via: SIP/2.0/UDP " + m_ip + ":" + std::to_string(m_port) + ";branch=z9hG4bK-" + branch + "\r\n";
  }
  void Send(const std::string& m) {
    sendto(m_fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to);
  }
  /* an out-of-dialog request of this method with Call-ID id */
  void Request(const char* method, const std::string& id, const std::string& to_tag = "") {
    Send(std::string(method) + " sip:qs@127.0.0.1 SIP/2.0\r\n" + Via(id) +
         "Max-Forwards: 70\r\nFrom: <sip:peer@" + m_ip + ">;tag=p" + id + "\r\nTo: <sip:qs@127.0.0.1>" +
         (to_tag.empty() ? "" : ";tag=" + to_tag) + "\r\nCall-ID: " + id + "\r\nCSeq: 1 " + method +
         "\r\nContact: <sip:peer@" + m_ip + ":" + std::to_string(m_port) + ">\r\nContent-Length: 0\r\n\r\n");
  }
  /* responses of that status, by Call-ID */
  std::map<std::string, int> Count(int status) {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_seen[status];
  }
  /* responses of any status to that Call-ID */
  int Answers(const std::string& id) {
    std::lock_guard<std::mutex> hold(m_lock);
    int n = 0;
    for (auto& s : m_seen) {
      auto it = s.second.find(id);
      if (it != s.second.end()) n += it->second;
    }
    return n;
  }
  /* the last response to that Call-ID */
  std::string Last(const std::string& id) {
    std::lock_guard<std::mutex> hold(m_lock);
    auto it = m_last.find(id);
    return it != m_last.end() ? it->second : std::string();
  }

 private:
  void Read() {
    char buf[8192];
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      ssize_t n = recv(m_fd, buf, sizeof buf - 1, 0);
      if (n <= 12 || strncmp(buf, "SIP/2.0 ", 8) != 0) continue;
      buf[n] = '\0';
      int status = atoi(buf + 8);
      const char* cid = strstr(buf, "\r\nCall-ID: ");
      if (cid == nullptr) continue;
      cid += 11;
      std::string id(cid, strcspn(cid, "\r"));
      std::lock_guard<std::mutex> hold(m_lock);
      m_seen[status][id]++;
      m_last[id] = std::string(buf, static_cast<size_t>(n));
    }
  }
  int m_fd = -1;
  std::string m_ip;
  uint16_t m_port = 0;
  sockaddr_in m_to{};
  std::atomic<bool> m_stop{false};
  std::thread m_reader;
  std::mutex m_lock;
  std::map<int, std::map<std::string, int>> m_seen;
  std::map<std::string, std::string> m_last;
};

}  // namespace qt

#endif
