/* Name resolution of our SIP stack layer: c-ares on the stack thread's
 * select engine, one AAAA or A query into a DNS list of at most 10
 * addresses, the completion reported on the stack thread. */
#ifndef QS_RESOLVER_H
#define QS_RESOLVER_H

#include <stdint.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qs_runtime.h"
#include "qs_transport.h"

namespace qs {

struct DnsList {
  static constexpr size_t kCapacity = 10;
  std::vector<TransportAddress> entries;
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
  /* Starts a query for the name; 0, or a negative status. */
  int Resolve(const char* name, QueryFamily family, uint16_t port, TransportType transport,
              DnsList* list, Done done);
  size_t pending() const { return m_pending; }

 private:
  static void OnSocketState(void* data, int fd, int readable, int writable);
  void Pump();

  SelectEngine& m_engine;
  void* m_channel = nullptr; /* ares_channel */
  std::map<int, bool> m_fds;
  size_t m_pending = 0;
  uint64_t m_timer = 0;
};

}  // namespace qs

#endif
