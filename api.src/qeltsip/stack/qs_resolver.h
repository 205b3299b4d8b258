/* Name resolution of our SIP stack layer: c-ares on the stack thread's
 * select engine, one AAAA or A query into a DNS list of at most 10
 * addresses, the completion reported on the stack thread. */
#ifndef QS_RESOLVER_H
#define QS_RESOLVER_H

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qs_runtime.h"
#include "qs_transport.h"

namespace qs {

/* One address a query found, compact. */
struct DnsEntry {
  uint8_t family;  /* AF_INET or AF_INET6 */
  uint8_t transport; /* TransportType */
  uint16_t port;
  uint8_t addr[16];
  std::string ip() const;
  TransportAddress address() const;
};

/* The addresses a query found, held in place: a list allocates nothing
 * and fits one page of the application pool. */
struct DnsList {
  static constexpr size_t kCapacity = 10;
  DnsEntry entries[kCapacity];
  size_t count = 0;
  bool Add(const DnsEntry& a) {
    if (count >= kCapacity) return false;
    entries[count++] = a;
    return true;
  }
  void Clear() { count = 0; }
  const DnsEntry* begin() const { return entries; }
  const DnsEntry* end() const { return entries + count; }
};

enum class QueryFamily { V4, V6 };

class Resolver;

class ResolverMgr {
 public:
  explicit ResolverMgr(SelectEngine& engine);
  ~ResolverMgr();
  ResolverMgr(const ResolverMgr&) = delete;
  ResolverMgr& operator=(const ResolverMgr&) = delete;
  bool ok() const { return m_channel != nullptr; }
  /* Servers as "ip:port,ip:port" (tests); the system's otherwise. */
  int SetServers(const char* csv);

  /* (error flag) once the query ended; the list holds what it found. */
  using Done = std::function<void(bool error)>;
  /* Starts a query for the name; 0 and its id, or a negative status. The
   * completion runs with the manager's lock held, so that Cancel from
   * another thread waits for a completion that runs at that moment. */
  int Resolve(const char* name, QueryFamily family, uint16_t port, TransportType transport,
              DnsList* list, Done done, uint64_t* id = nullptr);
  /* Forgets a query (any thread): its list is not written and its
   * completion does not run. */
  void Cancel(uint64_t id);
  /* For the query's completion. */
  bool Finish(uint64_t id);
  void Answered() {
    if (m_pending > 0) --m_pending;
  }
  std::recursive_mutex& lock() { return m_lock; }
  size_t pending() const { return m_pending; }
  /* Fault hook of the tests: after n more queries start, the next one
   * fails to start (QS_ERR_UNKNOWN); -1 turns it off. */
  void FailResolvesAfter(int n) { m_fail_after.store(n); }

 private:
  static void OnSocketState(void* data, int fd, int readable, int writable);
  void Pump();

  SelectEngine& m_engine;
  void* m_channel = nullptr; /* ares_channel */
  std::map<int, bool> m_fds;
  size_t m_pending = 0;
  uint64_t m_timer = 0;
  std::recursive_mutex m_lock;
  std::map<uint64_t, bool> m_live; /* id -> still wanted */
  uint64_t m_next_id = 1;
  std::atomic<int> m_fail_after{-1};
};

}  // namespace qs

#endif
