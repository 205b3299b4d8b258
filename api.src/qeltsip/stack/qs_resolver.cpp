/* c-ares under the stack thread's select engine. */
#include "qs_resolver.h"

#include <arpa/inet.h>
#include <ares.h>
#include <arpa/nameser.h>
#include <string.h>
#include <sys/epoll.h>

#include <memory>
#include <mutex>

namespace qs {

// Turns a host name into addresses through c-ares, driven by the stack's SelectEngine. Resolve
// registers an id in m_live and hands c-ares a heap-allocated Query; on_answer takes it back,
// fills the caller's DnsList and runs the completion with the manager's lock held. OnSocketState
// mirrors c-ares's sockets into the engine, and Pump feeds it time-outs while queries are pending.
// Cancel marks an id unwanted, and Finish later removes it and says whether the completion may
// still run.
std::string DnsEntry::ip() const {
  char text[INET6_ADDRSTRLEN] = "";
  inet_ntop(family, addr, text, sizeof text);
  return text;
}

TransportAddress DnsEntry::address() const {
  TransportAddress a;
  a.type = static_cast<TransportType>(transport);
  if (family == AF_INET) {
    auto* s = reinterpret_cast<sockaddr_in*>(&a.addr);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    memcpy(&s->sin_addr, addr, 4);
    a.len = sizeof *s;
  } else {
    auto* s = reinterpret_cast<sockaddr_in6*>(&a.addr);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    memcpy(&s->sin6_addr, addr, 16);
    a.len = sizeof *s;
  }
  return a;
}

namespace {

// c-ares wants its global initialisation once per process, however many managers are built.
std::once_flag g_ares_once;

struct Query {
  ResolverMgr* mgr;
  uint64_t id;
  QueryFamily family;
  uint16_t port;
  TransportType transport;
  DnsList* list;
  ResolverMgr::Done done;
};

// Appends to what the list already holds; DnsList::Add drops an entry beyond the tenth. The zeroed
// entry leaves the last 12 address bytes 0 for IPv4.
void add_entry(Query* q, int family, const void* raw) {
  DnsEntry e{};
  e.family = static_cast<uint8_t>(family);
  e.transport = static_cast<uint8_t>(q->transport);
  e.port = q->port;
  memcpy(e.addr, raw, family == AF_INET ? 4 : 16);
  q->list->Add(e);
}

// Owns the Query from here on, so every return frees it. The lock is recursive because Finish
// takes it again and the completion may call back into the manager.
void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  std::unique_ptr<Query> q(static_cast<Query*>(arg));
  if (status == ARES_EDESTRUCTION) return; /* the manager is going away */
  std::lock_guard<std::recursive_mutex> hold(q->mgr->lock());
  // Counted before the cancelled check: a cancelled query was pending too, and Pump would go on
  // re-arming if it stayed counted.
  q->mgr->Answered();
  if (!q->mgr->Finish(q->id)) return; /* cancelled: the list may be gone */
  bool error = status != ARES_SUCCESS;
  if (!error) {
    if (q->family == QueryFamily::V4) {
      ares_addrttl ttls[DnsList::kCapacity];
      // n goes in as the array's room and comes back as the number of addresses parsed.
      int n = static_cast<int>(DnsList::kCapacity);
      if (ares_parse_a_reply(abuf, alen, nullptr, ttls, &n) == ARES_SUCCESS)
        for (int i = 0; i < n; ++i) add_entry(q.get(), AF_INET, &ttls[i].ipaddr);
      else
        error = true;
    } else {
      ares_addr6ttl ttls[DnsList::kCapacity];
      int n = static_cast<int>(DnsList::kCapacity);
      if (ares_parse_aaaa_reply(abuf, alen, nullptr, ttls, &n) == ARES_SUCCESS)
        for (int i = 0; i < n; ++i) add_entry(q.get(), AF_INET6, &ttls[i].ip6addr);
      else
        error = true;
    }
  }
  if (q->done) q->done(error);
}

}  // namespace

ResolverMgr::ResolverMgr(SelectEngine& engine) : m_engine(engine) {
  std::call_once(g_ares_once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  ares_options opts{};
  opts.sock_state_cb = &ResolverMgr::OnSocketState;
  opts.sock_state_cb_data = this;
  // Milliseconds, because ARES_OPT_TIMEOUTMS is in the mask below; c-ares reads just the fields
  // the mask names.
  opts.timeout = 1000;
  opts.tries = 2;
  ares_channel ch = nullptr;
  if (ares_init_options(&ch, &opts, ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) ==
      ARES_SUCCESS)
    m_channel = ch;
}

ResolverMgr::~ResolverMgr() {
  // The timer goes first since its callback holds this. ares_destroy then ends open queries with
  // ARES_EDESTRUCTION, which frees their Query objects.
  m_engine.CancelTimer(m_timer);
  if (m_channel != nullptr) ares_destroy(static_cast<ares_channel>(m_channel));
  for (auto& fd : m_fds) m_engine.Remove(fd.first);
}

int ResolverMgr::SetServers(const char* csv) {
  if (m_channel == nullptr || csv == nullptr) return QS_ERR_BADPARAM;
  return ares_set_servers_ports_csv(static_cast<ares_channel>(m_channel), csv) == ARES_SUCCESS
             ? QS_OK
             : QS_ERR_BADPARAM;
}

void ResolverMgr::OnSocketState(void* data, int fd, int readable, int writable) {
  ResolverMgr* self = static_cast<ResolverMgr*>(data);
  uint32_t ev = (readable ? EPOLLIN : 0u) | (writable ? EPOLLOUT : 0u);
  auto it = self->m_fds.find(fd);
  // Neither direction wanted means c-ares is done with the socket, so it leaves the engine before
  // its number can be reused.
  if (ev == 0) {
    if (it != self->m_fds.end()) {
      self->m_engine.Remove(fd);
      self->m_fds.erase(it);
    }
    return;
  }
  if (it == self->m_fds.end()) {
    // Errors and hang-ups are passed as readable, so that c-ares meets the failure when it reads.
    self->m_engine.Add(fd, ev, [self](int f, uint32_t e) {
      ares_process_fd(static_cast<ares_channel>(self->m_channel),
                      (e & (EPOLLIN | EPOLLERR | EPOLLHUP)) ? f : ARES_SOCKET_BAD,
                      (e & EPOLLOUT) ? f : ARES_SOCKET_BAD);
    });
    self->m_fds[fd] = true;
  } else {
    self->m_engine.Modify(fd, ev);
  }
}

/* Lets c-ares see its time-outs while queries are pending. */
void ResolverMgr::Pump() {
  m_timer = 0;
  if (m_pending == 0) return;
  // No socket is named, so this call handles time-outs alone. It can end the last query, hence the
  // second look at m_pending.
  ares_process_fd(static_cast<ares_channel>(m_channel), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  if (m_pending > 0) m_timer = m_engine.StartTimer(50, [this] { Pump(); });
}

void ResolverMgr::Cancel(uint64_t id) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  auto it = m_live.find(id);
  // The entry stays, marked false, until the answer arrives and Finish erases it.
  if (it != m_live.end()) it->second = false;
}

bool ResolverMgr::Finish(uint64_t id) {
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  auto it = m_live.find(id);
  if (it == m_live.end()) return false;
  bool wanted = it->second;
  m_live.erase(it);
  return wanted;
}

int ResolverMgr::Resolve(const char* name, QueryFamily family, uint16_t port,
                         TransportType transport, DnsList* list, Done done, uint64_t* id_out) {
  if (m_channel == nullptr || name == nullptr || name[0] == '\0' || list == nullptr)
    return QS_ERR_BADPARAM;
  std::lock_guard<std::recursive_mutex> hold(m_lock);
  // With 2 set, two calls pass (2 to 1 to 0), the third fails and resets the hook to -1.
  int fail = m_fail_after.load();
  if (fail == 0) {
    m_fail_after.store(-1);
    return QS_ERR_UNKNOWN;
  }
  if (fail > 0) m_fail_after.store(fail - 1);
  uint64_t id = m_next_id++;
  m_live[id] = true;
  if (id_out != nullptr) *id_out = id;
  auto* q = new Query{this, id, family, port, transport, list, nullptr};
  /* an address literal needs no query */
  unsigned char raw[16];
  int af = family == QueryFamily::V4 ? AF_INET : AF_INET6;
  std::string bare = name;
  // "[::1]" becomes "::1", which inet_pton can read.
  if (!bare.empty() && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (inet_pton(af, bare.c_str(), raw) == 1 ||
      inet_pton(af == AF_INET ? AF_INET6 : AF_INET, bare.c_str(), raw) == 1) {
    bool match = inet_pton(af, bare.c_str(), raw) == 1;
    if (match) add_entry(q, af, raw);
    delete q;
    // Posted, so the completion does not run inside Resolve and a Cancel before it still counts.
    m_engine.Post([this, id, done, match] {
      std::lock_guard<std::recursive_mutex> again(m_lock);
      if (Finish(id)) done(!match);
    });
    return QS_OK;
  }
  // Counted before ares_query, which may call on_answer before it returns; the check of m_pending
  // below allows for that as well.
  ++m_pending;
  q->done = done;
  ares_query(static_cast<ares_channel>(m_channel), name, ns_c_in,
             family == QueryFamily::V4 ? ns_t_a : ns_t_aaaa, on_answer, q);
  if (m_timer == 0 && m_pending > 0) m_timer = m_engine.StartTimer(50, [this] { Pump(); });
  return QS_OK;
}

}  // namespace qs
