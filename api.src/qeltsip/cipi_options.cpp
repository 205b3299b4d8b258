/* OPTIONS keep-alive and gateway status. */
#include "cipi_options.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cipi_call.h"
#include "cipi_channel.h"
#include "cipi_channel_mgr.h"
#include "cipi_event_queue.h"
#include "cipi_reg_client.h"
#include "cipi_ticker.h"
#include "cipi_tls.h"
#include "cipi_trace.h"
#include "cipi_utils.h"
#include "stack/qs_resolver.h"
#include "stack/qs_stack.h"

namespace {

const char kSource[] = "cipi_options";

enum { STATE_IDLE = 0, STATE_WAITING = 1, STATE_OUTSTANDING = 2 };

struct Target {
  char from[256];
  char to[256];
  char request_uri[256];
  char address[256];
  int32_t port;
  int32_t cseq;
  int32_t countdown;
  int32_t status;
  int32_t state;
  int32_t last_code;
  qs::Transaction* transaction;
  int32_t active;
  /* a target given by name: the lookup under way for this poll (its
   * serial, never reused, and the resolver's id) */
  uint64_t lookup;
  uint64_t lookup_id;
};

struct Options {
  int up = 120; /* the keys' defaults */
  int down = 60;
  CipiOptionsOrigin origin = CIPI_OPTIONS_GATEWAYS;
  bool started = false;
};
Options g_opt;

/* The lock lives for the library's life: a status query made while the
 * client is stopped never meets a destroyed lock. */
std::mutex g_lock;
std::vector<Target> g_targets; /* under g_lock */
std::atomic<bool> g_running{false};
std::thread g_thread;
CipiTicker g_ticker;
uint64_t g_lookups = 0; /* the last lookup serial, on the stack thread */

int transport() { return CipiChannelMgrGetSipTransportProtocol(); }

/* "X:<uri>" or "X:uri" when the URI has its own brackets. */
void header_text(char* out, const char* name, const char* text) {
  char uri[256];
  CipiConvertToSIPURI(uri, text, sizeof uri, CipiChannelMgrUseSips());
  if (strchr(uri, '<') != nullptr)
    snprintf(out, 256, "%s:%.250s", name, uri);
  else
    snprintf(out, 256, "%s:<%.248s>", name, uri);
}

/* Under the lock: the change event of the gateways. */
int queue_status(void* reference, int change) {
  if (g_opt.origin != CIPI_OPTIONS_GATEWAYS) return 0;
  CIPI_evt* evt = CipiEventScratch(); /* a heap record of this thread */
  static int marker;
  evt->channel = &marker; /* not null, and no channel */
  evt->call_reference = change ? nullptr : reference;
  evt->event = change ? Event_CIPI_GatewayStatusChange : Event_CIPI_GatewayStatus;
  int32_t* pairs = reinterpret_cast<int32_t*>(&evt->u);
  size_t max = sizeof evt->u / (2 * sizeof(int32_t));
  for (size_t i = 0; i < g_targets.size() && i < max; ++i) {
    pairs[2 * i] = g_targets[i].status;
    pairs[2 * i + 1] = g_targets[i].last_code;
  }
  return CipiEventQueueAddEvent(evt);
}

void update_current_gateway() {
  int index = -1;
  for (size_t i = 0; i < g_targets.size(); ++i)
    if (g_targets[i].active && g_targets[i].state != STATE_IDLE && g_targets[i].status == 1) {
      index = static_cast<int>(i);
      break;
    }
  CipiChannelSetCurrentGatewayIndex(index);
}

int terminate_try_again(qs::Transaction* t) {
  qs::Stack* s = CipiChannelMgrStack();
  if (s == nullptr) return QS_ERR_NULLPTR;
  int rc = s->transactions().Terminate(t);
  int tries = 0;
  while (rc == QS_ERR_TRY_AGAIN && tries < 101) {
    usleep(1000);
    ++tries;
    rc = s->transactions().Terminate(t);
  }
  CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "tryAgainCounter=%d  status=%d", tries, rc);
  return rc;
}

bool ip_literal(const char* host) {
  return CipiIsIPv4(host) || CipiIsIPv6(host) || host[0] == '[';
}

/* Under the lock, on the stack thread: the OPTIONS to the target at ip
 * (its address, or what its name resolved to). */
int send_request(Target& t, const char* to) {
  qs::Stack* s = CipiChannelMgrStack();
  if (s == nullptr) return QS_ERR_NULLPTR;
  qs::Transaction* tr = s->transactions().Create(&t);
  t.transaction = tr;
  if (tr == nullptr) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiOptionsSendRequest: Failed to create a new transaction");
    return QS_ERR_OUTOFRESOURCES;
  }
  int tp = transport();
  qs::TransportType type = tp == 3 ? qs::TransportType::Tls : tp == 2 ? qs::TransportType::Tcp : qs::TransportType::Udp;
  char ip[256];
  CipiStrncpy(ip, to, sizeof ip);
  if (s->transactions().SetOutbound(tr, ip, static_cast<uint16_t>(t.port), type) != QS_OK)
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiOptionsSendRequest: Failed to set outbound transport to UDP");
  if (type == qs::TransportType::Tls && s->tls() != nullptr) {
    qs::TransportAddress a;
    if (qs::MakeAddress(ip, static_cast<uint16_t>(t.port), &a)) {
      a.type = qs::TransportType::Tls;
      std::string h = t.address;
      if (!h.empty() && h[0] == '[') h = h.substr(1, h.size() - 2);
      s->tls()->ExpectName(a, h);
    }
  }
  s->transactions().AddOutboundHeader(tr, "Accept", "application/sdp");
  int rc = s->transactions().Make(tr, "OPTIONS", t.from + 5, t.to + 3, t.request_uri, static_cast<uint32_t>(t.cseq));
  if (rc != QS_OK) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiOptionsSendRequest: RvSipTransactionMake Failed");
    /* nothing went out: the transaction would stay in the stack for ever */
    s->transactions().Terminate(tr);
    t.transaction = nullptr;
    return rc;
  }
  ++t.cseq;
  return 0;
}

void mark_down(Target& t);

/* Under the lock, on the stack thread: a send failure of the poll (no
 * OPTIONS went out); the target is down until the down interval ends. */
void poll_failed(Target& t) {
  t.last_code = 0;
  mark_down(t);
  t.countdown = g_opt.down;
  t.state = STATE_WAITING;
}

void on_resolved(size_t index, uint64_t serial, qs::QueryFamily family, bool error,
                 const std::shared_ptr<qs::DnsList>& list);

/* Under the lock, on the stack thread: a target given by name is looked
 * up as a call's destination is (A, then AAAA), and polled at the first
 * address found. */
int start_lookup(Target& t, qs::QueryFamily family) {
  qs::Stack* s = CipiChannelMgrStack();
  if (s == nullptr) return QS_ERR_NULLPTR;
  size_t index = static_cast<size_t>(&t - g_targets.data());
  uint64_t serial = t.lookup;
  auto list = std::make_shared<qs::DnsList>();
  int tp = transport();
  qs::TransportType type = tp == 3 ? qs::TransportType::Tls : tp == 2 ? qs::TransportType::Tcp : qs::TransportType::Udp;
  int rc = s->resolver().Resolve(t.address, family, static_cast<uint16_t>(t.port), type, list.get(),
                                 [s, index, serial, family, list](bool error) {
                                   /* the resolver's lock is held here: the
                                    * answer is taken at the next turn */
                                   s->engine().Post([index, serial, family, error, list] {
                                     on_resolved(index, serial, family, error, list);
                                   });
                                 },
                                 &t.lookup_id);
  if (rc != QS_OK) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiOptionsSendRequest: cannot look up %s (%d)", t.address, rc);
    t.lookup = 0;
    t.lookup_id = 0;
  }
  return rc;
}

void on_resolved(size_t index, uint64_t serial, qs::QueryFamily family, bool error,
                 const std::shared_ptr<qs::DnsList>& list) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_running || index >= g_targets.size()) return;
  Target& t = g_targets[index];
  if (t.lookup != serial || t.state != STATE_OUTSTANDING) return; /* given up, or another poll's */
  t.lookup_id = 0;
  if (!error && list->count > 0) {
    t.lookup = 0;
    std::string ip = list->entries[0].ip();
    send_request(t, ip.c_str());
    return;
  }
  if (family == qs::QueryFamily::V4 && start_lookup(t, qs::QueryFamily::V6) == QS_OK) return;
  CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiOptionsSendRequest: %s did not resolve", t.address);
  t.lookup = 0;
  poll_failed(t);
}

/* Under the lock, on the stack thread: the poll of a target. */
void poll_target(Target& t) {
  if (ip_literal(t.address)) {
    send_request(t, t.address);
    return;
  }
  t.lookup = ++g_lookups;
  if (start_lookup(t, qs::QueryFamily::V4) != QS_OK) poll_failed(t);
}

/* Under the lock, on the stack thread: a lookup of the target that is
 * under way is forgotten. */
void drop_lookup(Target& t) {
  qs::Stack* s = CipiChannelMgrStack();
  if (t.lookup_id != 0 && s != nullptr) s->resolver().Cancel(t.lookup_id);
  t.lookup = 0;
  t.lookup_id = 0;
}

void mark_down(Target& t) {
  if (t.status != 1) return;
  t.status = 0;
  if (g_opt.origin == CIPI_OPTIONS_GATEWAYS) {
    /* the current gateway moves first: a host that calls on the event
     * already goes to the gateway that is up */
    update_current_gateway();
    queue_status(nullptr, 1);
  }
}

/* One tick, on the stack thread. */
int tick() {
  std::lock_guard<std::mutex> hold(g_lock);
  for (Target& t : g_targets) {
    if (!t.active || t.state == STATE_IDLE) continue;
    if (--t.countdown >= 1) continue;
    if (t.state == STATE_WAITING) {
      /* over TLS or not at all: nothing is sent before TLS is set up */
      t.state = STATE_OUTSTANDING;
      t.countdown = g_opt.up;
      if (transport() != 3 || CIPI_getTransportTlsEngineHandle() != nullptr) poll_target(t);
    } else {
      t.last_code = 0;
      mark_down(t);
      t.state = STATE_WAITING;
      t.countdown = g_opt.down;
      drop_lookup(t);
      /* given up: the transaction ends here, as no answer or time-out of
       * it will find its target any more (a late answer is a stray) */
      if (t.transaction != nullptr) {
        qs::Stack* s = CipiChannelMgrStack();
        if (s != nullptr) s->transactions().Terminate(t.transaction);
      }
      t.transaction = nullptr;
    }
  }
  return 0;
}

void thread_body() {
  while (g_running && g_ticker.Wait()) {
    CipiRunOnStackThread(tick);
    g_ticker.Done();
  }
}

Target* find(qs::Transaction* tr) {
  for (Target& t : g_targets)
    if (t.transaction == tr && tr != nullptr) return &t;
  return nullptr;
}

}  // namespace

void CipiOptionsReset() {
  g_opt = Options{};
}
int CipiOptionsSetUpInterval(int s) { return g_opt.up = s; }
int CipiOptionsGetUpInterval() { return g_opt.up; }
int CipiOptionsSetDownInterval(int s) { return g_opt.down = s; }
int CipiOptionsGetDownInterval() { return g_opt.down; }
void CipiOptionsSetTargetOrigin(CipiOptionsOrigin o) { g_opt.origin = o; }
CipiOptionsOrigin CipiOptionsGetTargetOrigin() { return g_opt.origin; }
bool CipiOptionsIsStarted() { return g_opt.started; }

int CipiOptionsGetRetryAfterHeaderValue(const qs::Message* m) {
  std::string v;
  if (m == nullptr || !m->GetHeaderByName("Retry-After", 0, &v)) return 0;
  const char* p = v.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  char* end = nullptr;
  long r = strtol(p, &end, 10);
  if (end == p || r < 0) return 0;
  return r > 86400 ? 86400 : static_cast<int>(r); /* a day at most: a peer cannot silence a target for ever */
}

int CipiOptionsStart() {
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource, "CipiOptionsClientStart - Initializing SIP OPTIONS Client Processing");
  int n = g_opt.origin == CIPI_OPTIONS_GATEWAYS ? CipiChannelGetNumberOfGateways() : CipiRegClientGetNumberOfServers();
  if (n <= 0) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiOptionsClientStart - No Valid SIP OPTIONS Targets Configured");
    return 8;
  }
  std::vector<Target> targets(static_cast<size_t>(n));
  bool any = false;
  for (int i = 0; i < n; ++i) {
    Target& t = targets[static_cast<size_t>(i)];
    memset(&t, 0, sizeof t);
    const char* addr = nullptr;
    if (g_opt.origin == CIPI_OPTIONS_GATEWAYS) {
      addr = CipiChannelGetGateway(i);
    } else {
      const CipiRegServer* r = CipiRegClientGetServer(i);
      addr = r != nullptr ? r->host : nullptr;
    }
    if (addr == nullptr || addr[0] == '\0') continue; /* idle */
    CipiStrncpy(t.address, addr, sizeof t.address);
    if (g_opt.origin == CIPI_OPTIONS_GATEWAYS) {
      t.port = CipiChannelGetGatewayPort(i);
      t.active = 1;
    } else {
      /* the registrar's own port when its URI has one */
      const CipiRegServer* r = CipiRegClientGetServer(i);
      t.port = r->port != 0 ? r->port : (transport() == 3 ? 5061 : 5060);
      t.active = 0;
    }
    char dest[300];
    if (t.port != 0)
      snprintf(dest, sizeof dest, "%s:%u", t.address, static_cast<unsigned>(t.port));
    else
      snprintf(dest, sizeof dest, "%s", t.address);
    header_text(t.from, "From", CipiChannelGetFrom());
    header_text(t.to, "To", dest);
    char uri[256];
    CipiConvertToSIPURI(uri, dest, sizeof uri, CipiChannelMgrUseSips());
    std::string u = uri;
    if (!u.empty() && u.front() == '<') u = u.substr(1);
    if (!u.empty() && u.back() == '>') u.pop_back();
    CipiStrncpy(t.request_uri, u.c_str(), sizeof t.request_uri);
    if (t.port == 0) t.port = transport() == 3 ? 5061 : 5060;
    t.cseq = 1;
    t.status = 1;
    t.state = STATE_WAITING;
    t.countdown = g_opt.up;
    if (!any && g_opt.origin == CIPI_OPTIONS_GATEWAYS) CipiChannelSetCurrentGatewayIndex(i);
    any = true;
  }
  if (!any) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiOptionsClientStart - No Valid SIP OPTIONS Targets Configured");
    return 8;
  }
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_targets = std::move(targets);
  }
  if (g_thread.joinable()) CipiOptionsStop(); /* a thread of an earlier start that was never stopped */
  g_ticker.Reset();
  g_running = true;
  try {
    g_thread = std::thread(thread_body);
  } catch (...) {
    g_running = false;
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiOptionsClientStart - Initialization Failed");
    return 1;
  }
  pthread_setname_np(g_thread.native_handle(), "OptionsClientThrd");
  g_opt.started = true;
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource, "CipiOptionsClientStart - SIP OPTIONS Client Processing Initialized");
  return 0;
}

int CipiOptionsStop() {
  if (!g_running) {
    if (g_thread.joinable()) g_thread.join();
    g_opt.started = false;
    return 0;
  }
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource, "CipiOptionsClientStop - Stopping SIP OPTIONS Client Processing");
  g_running = false;
  g_ticker.Stop();
  if (g_thread.joinable()) g_thread.join();
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_targets.clear();
  }
  g_opt.started = false;
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource, "CipiOptionsClientStop - SIP OPTIONS Client Processing Stopped");
  return 0;
}

int CipiOptionsHandleOptionsResponse(qs::Transaction* tr, const qs::Message* m) {
  if (m == nullptr || m->is_request()) return 0;
  std::lock_guard<std::mutex> hold(g_lock);
  Target* t = find(tr);
  if (t == nullptr) return 0;
  int code = m->status();
  t->last_code = code;
  int r = CipiOptionsGetRetryAfterHeaderValue(m);
  bool failure = code == 503 || code == 505; /* any other final answer shows the peer alive */
  int rc = 0;
  if (failure) {
    t->countdown = g_opt.down > r ? g_opt.down : r;
    if (t->status == 1) {
      t->status = 0;
      if (g_opt.origin == CIPI_OPTIONS_GATEWAYS) {
        update_current_gateway();
        rc = queue_status(nullptr, 1);
      }
    }
  } else {
    t->countdown = g_opt.up > r ? g_opt.up : r;
    if (t->status == 0) {
      t->status = 1;
      if (g_opt.origin == CIPI_OPTIONS_GATEWAYS) {
        update_current_gateway();
        rc = queue_status(nullptr, 1);
      }
    }
  }
  t->state = STATE_WAITING;
  if (terminate_try_again(tr) != 0) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiOptionsHandleOptionsResponse: RvSipTransactionTerminate Failed");
    return 1;
  }
  t->transaction = nullptr;
  return rc;
}

int CipiOptionsHandleOptionsSendFailure(qs::Transaction* tr) {
  std::lock_guard<std::mutex> hold(g_lock);
  Target* t = find(tr);
  if (t == nullptr) return 0;
  t->last_code = 0;
  mark_down(*t);
  t->countdown = g_opt.down;
  t->state = STATE_WAITING;
  if (terminate_try_again(tr) != 0) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiOptionsHandleOptionsSendFailure: RvSipTransactionTerminate Failed");
    return 1;
  }
  t->transaction = nullptr;
  return 0;
}

bool CipiOptionsOnTransaction(qs::Transaction* tr, int state, int reason) {
  if (!g_running || tr == nullptr || tr->method() != "OPTIONS") return false;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (find(tr) == nullptr) return false;
  }
  if (state == qs::TRANSC_STATE_CLIENT_GEN_FINAL_RESPONSE_RCVD ||
      (state == qs::TRANSC_STATE_CLIENT_MSG_SEND_FAILURE && reason == qs::TRANSC_REASON_503_RECEIVED)) {
    CipiOptionsHandleOptionsResponse(tr, tr->received());
    return true;
  }
  if (state == qs::TRANSC_STATE_CLIENT_MSG_SEND_FAILURE) {
    CipiOptionsHandleOptionsSendFailure(tr);
    return true;
  }
  return true;
}

int CipiOptionsSendGatewayStatusEvent(void* reference, int change) {
  if (g_opt.origin != CIPI_OPTIONS_GATEWAYS) return 0;
  if (change) return queue_status(reference, 1); /* the caller holds the lock */
  std::lock_guard<std::mutex> hold(g_lock);
  return queue_status(reference, 0);
}

int CipiOptionsHandleRegistrationChanged(int index) {
  if (g_opt.origin != CIPI_OPTIONS_REGISTRARS || !g_running) return 0;
  std::lock_guard<std::mutex> hold(g_lock);
  if (index >= static_cast<int>(g_targets.size())) return 8;
  for (size_t i = 0; i < g_targets.size(); ++i) {
    Target& t = g_targets[i];
    if (static_cast<int>(i) == index) {
      if (!t.active && t.address[0] != '\0') {
        CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource, "CipiOptionsHandleRegistrationChanged(): activating OPTIONS target %d (%s)",
                   index, t.address);
        t.active = 1;
        t.status = 1;
        t.state = STATE_WAITING;
        t.countdown = g_opt.up;
        t.last_code = 0;
        t.transaction = nullptr;
      }
    } else {
      t.active = 0;
    }
  }
  return 0;
}

void CipiOptionsUpdateCurrentGatewayIndex() {
  std::lock_guard<std::mutex> hold(g_lock);
  update_current_gateway();
}

void CipiOptionsSetManualTicks(bool on) { g_ticker.SetManual(on); }
bool CipiOptionsAdvanceTicks(int n) { return g_ticker.Advance(n, std::chrono::milliseconds(20000)); }

int CipiOptionsTargetStatus(int i, int* last_code) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (i < 0 || i >= static_cast<int>(g_targets.size())) return -1;
  if (last_code != nullptr) *last_code = g_targets[static_cast<size_t>(i)].last_code;
  return g_targets[static_cast<size_t>(i)].status;
}

int CipiOptionsTargetCount() {
  std::lock_guard<std::mutex> hold(g_lock);
  return static_cast<int>(g_targets.size());
}
