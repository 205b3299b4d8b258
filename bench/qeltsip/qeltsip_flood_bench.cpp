/* OPTIONS during an INVITE flood: the library in the endpoint program of
 * its own with 4 sessions (calls ring and are never answered), 2,000
 * INVITEs a second from one UDP source, none ever ACKed, for 30 s (the
 * environment's QELTSIP_FLOOD_SECONDS shortens it), and an OPTIONS from
 * another source every 100 ms. Figures: median and slowest OPTIONS
 * answer, pings lost, 503s per INVITE (each should get one), INVITEs left
 * unanswered, and the endpoint's resident set at the start and the end.
 * A figure, never a verdict. */
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "qeltsip_harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono;

/* A UDP source on 127.0.0.1 that sends requests to the endpoint and keeps,
 * on a reader thread of its own, when each Call-ID got which answers. */
class Source {
 public:
  explicit Source(uint16_t to_port) {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 4 << 20;
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
    m_port = ntohs(a.sin_port);
    m_to.sin_family = AF_INET;
    m_to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    m_to.sin_port = htons(to_port);
    m_reader = std::thread([this] { Read(); });
  }
  ~Source() {
    m_stop = true;
    m_reader.join();
    close(m_fd);
  }
  void Request(const char* method, const std::string& id) {
    std::string m = std::string(method) + " sip:qs@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                    std::to_string(m_port) + ";branch=z9hG4bK-" + id +
                    "\r\nMax-Forwards: 70\r\nFrom: <sip:peer@127.0.0.1>;tag=p" + id +
                    "\r\nTo: <sip:qs@127.0.0.1>\r\nCall-ID: " + id + "\r\nCSeq: 1 " + method +
                    "\r\nContact: <sip:peer@127.0.0.1:" + std::to_string(m_port) + ">\r\nContent-Length: 0\r\n\r\n";
    {
      std::lock_guard<std::mutex> hold(m_lock);
      m_sent_at[id] = Clock::now();
    }
    sendto(m_fd, m.data(), m.size(), 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to);
  }
  /* final answers of that status by Call-ID, and when the first answer of
   * any final status came, in microseconds after its request */
  std::unordered_map<std::string, int> Finals(int status) {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_finals[status];
  }
  std::unordered_map<std::string, long> FirstFinalUs() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_first_us;
  }

 private:
  void Read() {
    char buf[8192];
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      ssize_t n = recv(m_fd, buf, sizeof buf - 1, 0);
      auto now = Clock::now();
      if (n <= 12 || strncmp(buf, "SIP/2.0 ", 8) != 0) continue;
      buf[n] = '\0';
      int status = atoi(buf + 8);
      if (status < 200) continue;
      const char* cid = strstr(buf, "\r\nCall-ID: ");
      if (cid == nullptr) continue;
      cid += 11;
      std::string id(cid, strcspn(cid, "\r"));
      std::lock_guard<std::mutex> hold(m_lock);
      m_finals[status][id]++;
      auto sent = m_sent_at.find(id);
      if (sent != m_sent_at.end() && m_first_us.count(id) == 0)
        m_first_us[id] = static_cast<long>(duration_cast<microseconds>(now - sent->second).count());
    }
  }
  int m_fd = -1;
  uint16_t m_port = 0;
  sockaddr_in m_to{};
  std::atomic<bool> m_stop{false};
  std::thread m_reader;
  std::mutex m_lock;
  std::unordered_map<std::string, Clock::time_point> m_sent_at;
  std::map<int, std::unordered_map<std::string, int>> m_finals;
  std::unordered_map<std::string, long> m_first_us;
};

void BM_OptionsDuringInviteFlood(benchmark::State& state) {
#ifndef QELTSIP_ENDPOINT
  state.SkipWithError("no endpoint program in this tree");
  return;
#else
  long seconds_of_flood = 30;
  if (const char* s = getenv("QELTSIP_FLOOD_SECONDS")) seconds_of_flood = std::max(1L, atol(s));
  const int kRate = 2000; /* INVITEs a second */
  for (auto _ : state) {
    uint16_t port = qt::FreePort();
    qt::Endpoint ep;
    if (!ep.Start(QELTSIP_ENDPOINT,
                  {"--ring", "sip_max_sessions=4", "sip_Contact=127.0.0.1:" + std::to_string(port),
                   "sip_From=fax@127.0.0.1"},
                  std::chrono::seconds(10))) {
      state.SkipWithError(("the endpoint did not start: " + ep.Output()).c_str());
      return;
    }
    long rss_start = ep.RssKb();
    long cpu_start = ep.CpuMicros();
    Source flood(port), pinger(port);
    std::atomic<bool> done{false};
    int pings = 0;
    std::thread ping([&] {
      auto next = Clock::now();
      while (!done) {
        pinger.Request("OPTIONS", "ping-" + std::to_string(pings++));
        next += milliseconds(100);
        std::this_thread::sleep_until(next);
      }
    });
    int invites = 0;
    auto start = Clock::now();
    auto end = start + std::chrono::seconds(seconds_of_flood);
    auto next = start;
    while (Clock::now() < end) {
      /* 20 every 10 ms */
      for (int i = 0; i < kRate / 100; ++i) flood.Request("INVITE", "flood-" + std::to_string(invites++));
      next += milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    done = true;
    ping.join();
    /* the answers still under way, and Timer G's repeats if any */
    std::this_thread::sleep_for(std::chrono::seconds(3));
    long rss_end = ep.RssKb();
    long cpu_end = ep.CpuMicros();
    ep.Terminate(std::chrono::seconds(10));

    std::vector<long> rtt;
    for (auto& r : pinger.FirstFinalUs()) rtt.push_back(r.second);
    std::sort(rtt.begin(), rtt.end());
    auto busy = flood.Finals(503);
    long answers503 = 0, most503 = 0;
    for (auto& b : busy) {
      answers503 += b.second;
      most503 = std::max<long>(most503, b.second);
    }
    auto first = flood.FirstFinalUs();
    state.counters["invites"] = invites;
    state.counters["invites_unanswered"] = static_cast<double>(invites - static_cast<long>(first.size()));
    state.counters["503_per_invite"] = busy.empty() ? 0.0 : static_cast<double>(answers503) / busy.size();
    state.counters["503_most_to_one"] = static_cast<double>(most503);
    state.counters["pings"] = pings;
    state.counters["pings_lost"] = static_cast<double>(pings - static_cast<long>(rtt.size()));
    state.counters["ping_median_ms"] = rtt.empty() ? -1.0 : rtt[rtt.size() / 2] / 1000.0;
    state.counters["ping_slowest_ms"] = rtt.empty() ? -1.0 : rtt.back() / 1000.0;
    state.counters["rss_start_kb"] = static_cast<double>(rss_start);
    state.counters["rss_end_kb"] = static_cast<double>(rss_end);
    state.counters["endpoint_cpu_s"] = (cpu_end - cpu_start) / 1e6;
  }
#endif
}
BENCHMARK(BM_OptionsDuringInviteFlood)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
