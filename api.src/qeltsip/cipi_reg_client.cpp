/* Registration client settings and its registrar table. */
#include "cipi_reg_client.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <osipparser2/osip_parser.h>
#include <sys/socket.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "cipi_call.h"
#include "cipi_channel.h"
#include "cipi_channel_mgr.h"
#include "cipi_options.h"
#include "cipi_ticker.h"
#include "cipi_tls.h"
#include "stack/qs_stack.h"
#include "cipi_trace.h"
#include "cipi_utils.h"

namespace {

const char kSource[] = "cipi_reg_client";

struct RegTable {
  CipiRegServer servers[CIPI_REG_MAX_SERVERS];
  int count;
};

struct RegClient {
  RegTable table;
  RegTable staged;
  bool staging;
  int index;
  int interval;
  int interval_delta;
  int max_forwards;
  int proxied;
  int use_options;
  char contact[256];
  char contact_v6[256];
  bool started;
  std::atomic<uint32_t> sent, received;
};

RegClient g_reg;
std::mutex g_reg_lock;

/* The Expires to send: the decimal value of the key's text. An empty,
 * zero or non-numeric text would send Expires 0, which removes the
 * binding (RFC 3261 10.2.2) instead of registering: it gives the key's
 * default of 3600 seconds. */
int32_t expires_of(const char* text) {
  if (text == nullptr) return 3600;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (end == text || v <= 0) return 3600;
  return v > 1000000 ? 1000000 : static_cast<int32_t>(v);
}

}  // namespace

void CipiRegClientReset() {
  std::lock_guard<std::mutex> hold(g_reg_lock);
  /* the counters are atomics: cleared one by one */
  g_reg.table = RegTable{};
  g_reg.staged = RegTable{};
  g_reg.staging = false;
  g_reg.index = g_reg.interval = g_reg.proxied = g_reg.use_options = 0;
  g_reg.contact[0] = g_reg.contact_v6[0] = '\0';
  g_reg.started = false;
  g_reg.sent = 0;
  g_reg.received = 0;
  g_reg.interval_delta = 5;
  g_reg.max_forwards = 70;
}

int CipiRegClientAddRegistrationServer(const char* text, const char* aor, const char* username,
                                       const char* password, const char* expires) {
  RegTable& t = g_reg.staging ? g_reg.staged : g_reg.table;
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource,
             "CipiRegClientAddRegistrationServer: server=%s, aor=%s, count=%d", text ? text : "",
             aor ? aor : "", t.count);
  if (text == nullptr || t.count >= CIPI_REG_MAX_SERVERS) return 0;
  CipiRegServer& s = t.servers[t.count++];
  memset(&s, 0, sizeof s);
  char work[256];
  CipiStrncpy(work, text, sizeof work);
  /* The port separator follows a leading scheme, whose own colon is none:
   * "sip:host:5070" has the port 5070, not the host "sip". */
  char* body = work;
  if (strncmp(body, "sips:", 5) == 0)
    body += 5;
  else if (strncmp(body, "sip:", 4) == 0)
    body += 4;
  char* close = strchr(body, ']');
  char* sep = strchr(close != nullptr ? close : body, ':');
  if (sep != nullptr) {
    /* a port is 1 to 65535: a larger one would reach another port once
     * cut to 16 bits, so the entry is refused as malformed */
    char* end = nullptr;
    long v = strtol(sep + 1, &end, 10);
    if (end == sep + 1) v = 0; /* no digits */
    if (v < 0 || v > 65535) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource,
                 "CipiRegClientAddRegistrationServer: port out of range in server=%s, entry ignored", text);
      memset(&s, 0, sizeof s);
      --t.count;
      return 0;
    }
    s.port = static_cast<int32_t>(v);
    if (s.port == 0) *sep = '\0';
  }
  CipiConvertToSIPURI(s.uri, work, sizeof s.uri, CipiChannelMgrUseSips());
  if (sep != nullptr) *sep = '\0';
  /* the host without a scheme: the OPTIONS client sends to it */
  const char* host = work;
  if (strncmp(host, "sips:", 5) == 0)
    host += 5;
  else if (strncmp(host, "sip:", 4) == 0)
    host += 4;
  CipiStrncpy(s.host, host, sizeof s.host);
  CipiStrncpy(s.aor, aor != nullptr ? aor : "", sizeof s.aor);
  CipiStrncpy(s.username, username != nullptr ? username : "", sizeof s.username);
  CipiStrncpy(s.password, password != nullptr ? password : "", sizeof s.password);
  s.expires = expires_of(expires);
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource,
             "CipiRegClientAddRegistrationServer: [%d] host=%s, port=%d, uri=%s, aor=%s, "
             "expires=%d, count=%d",
             t.count - 1, s.host, s.port, s.uri, s.aor, s.expires, t.count);
  return 0;
}

void CipiRegClientBeginServerList() {
  memset(&g_reg.staged, 0, sizeof g_reg.staged);
  g_reg.staging = true;
}

void CipiRegClientCommitServerList() {
  std::lock_guard<std::mutex> hold(g_reg_lock);
  g_reg.table = g_reg.staged;
  g_reg.staging = false;
  if (g_reg.index < 0 || g_reg.index >= g_reg.table.count) g_reg.index = 0;
}

int CipiRegClientGetNumberOfServers() { return g_reg.table.count; }
const CipiRegServer* CipiRegClientGetServer(int i) {
  return i >= 0 && i < g_reg.table.count ? &g_reg.table.servers[i] : nullptr;
}
int CipiRegClientGetIndex() { return g_reg.index; }

/* Minutes: the ticks count them in seconds, so more than fit are the
 * most that fit. */
int CipiRegClientSetRegistrationInterval(int m) { return g_reg.interval = m > INT_MAX / 60 ? INT_MAX / 60 : m; }
int CipiRegClientGetRegistrationInterval() { return g_reg.interval; }
int CipiRegClientSetRegistrationIntervalDelta(int s) { return g_reg.interval_delta = s; }
int CipiRegClientGetRegistrationIntervalDelta() { return g_reg.interval_delta; }
int CipiRegClientSetMaxForwards(int n) { return g_reg.max_forwards = n; }
int CipiRegClientGetMaxForwards() { return g_reg.max_forwards; }
int CipiRegClientSetProxied(int on) { return g_reg.proxied = on; }
int CipiRegClientGetProxied() { return g_reg.proxied; }

int CipiRegClientSetUseOptions(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  if (strcmp(text, "true") == 0) return g_reg.use_options = 1, 0;
  if (strcmp(text, "false") == 0) return g_reg.use_options = 0, 0;
  return 1;
}
int CipiRegClientGetUseOptions() { return g_reg.use_options; }

int CipiRegClientSetContact(const char* user, const char* address) {
  char uri[256];
  CipiConvertToSIPContactURI(uri, user, address, sizeof uri, CipiChannelMgrUseSips());
  snprintf(g_reg.contact, sizeof g_reg.contact, "Contact:%.247s", uri);
  return 0;
}

int CipiRegClientSetContactV6(const char* user, const char* address) {
  char uri[256];
  CipiConvertToSIPContactURI(uri, user, address, sizeof uri, CipiChannelMgrUseSips());
  snprintf(g_reg.contact_v6, sizeof g_reg.contact_v6, "Contact:%.247s", uri);
  return 0;
}

const char* CipiRegClientGetContactStored() { return g_reg.contact; }
const char* CipiRegClientGetContactV6Stored() { return g_reg.contact_v6; }


/* ---- the registration cycle -------------------------------------------- */

namespace {

/* State of the running client. The thread and the stack thread share the
 * flags and counters as whole words; the stack handle and the learned
 * realms belong to the stack thread. */
struct Runtime {
  std::atomic<int> registered{0};
  std::atomic<int> retry{0};
  std::atomic<int> auth_retries{0};
  std::atomic<int> redirections{0}; /* and 423 retries: new tries of one attempt */
  std::atomic<int> proxy_index{0};
  std::atomic<unsigned> proxy_failures{0};
  std::atomic<int> last_attempt{0};
  std::atomic<bool> busy{false}; /* an attempt posted or a client object alive */
  std::atomic<bool> running{false};
  std::atomic<bool> tls_warned{false};
  int last_index = 0;
  bool v6 = false;
  qs::RegClient* handle = nullptr;
  std::vector<std::string> realms; /* realms our registrar or proxy challenged REGISTER with */
  uint64_t lookup_serial = 0; /* the registrar's name being looked up (stack thread) */
  uint64_t lookup_id = 0;     /* its query in the stack's resolver, 0 none */
  std::thread thread;
  CipiTicker ticker;
};
Runtime g_rt;

int transport() { return CipiChannelMgrGetSipTransportProtocol(); }
qs::TransportType stack_transport() {
  int t = transport();
  return t == 3 ? qs::TransportType::Tls : t == 2 ? qs::TransportType::Tcp : qs::TransportType::Udp;
}

CipiRegServer current_server() {
  std::lock_guard<std::mutex> hold(g_reg_lock);
  CipiRegServer s;
  memset(&s, 0, sizeof s);
  if (g_reg.index >= 0 && g_reg.index < g_reg.table.count) s = g_reg.table.servers[g_reg.index];
  return s;
}

/* The host of a URI: no scheme, no user, no port, no parameters. */
std::string host_of(const std::string& uri) {
  std::string t = uri;
  size_t lt = t.find('<');
  if (lt != std::string::npos) t = t.substr(lt + 1);
  if (t.compare(0, 5, "sips:") == 0)
    t = t.substr(5);
  else if (t.compare(0, 4, "sip:") == 0)
    t = t.substr(4);
  size_t at = t.find('@');
  if (at != std::string::npos) t = t.substr(at + 1);
  if (!t.empty() && t[0] == '[') {
    size_t close = t.find(']');
    return close == std::string::npos ? t : t.substr(0, close + 1);
  }
  size_t end = t.find_first_of(":;>?");
  return end == std::string::npos ? t : t.substr(0, end);
}

void notify_options() { NotifyOptionsClientRegistrationChanged(); }

void failover(qs::RegClient* c);

void terminate_client(qs::RegClient* c) {
  qs::Stack* s = CipiChannelMgrStack();
  if (c != nullptr && s != nullptr) s->registrations().Terminate(c);
  g_rt.handle = nullptr;
  g_rt.busy = false;
}

/* Registrar failover: the next registrar with a URI, wrapping to 0. */
void failover(qs::RegClient* c) {
  g_rt.registered = 0;
  g_rt.retry = 0;
  notify_options();
  terminate_client(c != nullptr ? c : g_rt.handle);
  g_rt.realms.clear();
  {
    std::lock_guard<std::mutex> hold(g_reg_lock);
    int next = g_reg.index + 1;
    if (next >= g_reg.table.count || next >= CIPI_REG_MAX_SERVERS || g_reg.table.servers[next].uri[0] == '\0')
      next = 0;
    g_reg.index = next;
  }
  g_rt.proxy_failures = 0;
  CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "RegistrarClient[%d]: Failover", g_reg.index);
}

void proxy_failover(qs::RegClient* c) {
  unsigned count = static_cast<unsigned>(CipiRegClientGetRegistrationProxyServerCount());
  if (++g_rt.proxy_failures >= count) {
    failover(c);
    return;
  }
  int next = g_rt.proxy_index + 1;
  g_rt.proxy_index = next >= static_cast<int>(count) ? 0 : next;
  g_rt.registered = 0;
  g_rt.retry = 0;
  notify_options();
  terminate_client(c);
  g_rt.last_attempt = g_reg.interval * 60;
  CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "RegistrarClient[%d]: Proxy Failover", g_reg.index);
}

/* Where one attempt sends REGISTER: the configured host (a name or an IP
 * literal) and port. A name is looked up by the stack's resolver on the
 * stack thread when the attempt starts, never on the registration
 * thread, whose ticks must go on while a slow DNS server answers. */
struct Destination {
  std::string host;
  uint16_t port = 0;
};

Destination destination_of(const CipiRegServer& srv) {
  Destination d;
  char host[256] = "";
  uint16_t port = 0;
  if (g_reg.proxied && CipiChannelMgrGetProxyServerCount() > 0) {
    CipiChannelMgrGetProxyServer(g_rt.proxy_index, host, &port);
  } else {
    CipiGetIPAddress(srv.uri, host, sizeof host);
    CipiGetPort(srv.uri, &port);
  }
  if (port == 0) port = transport() == 3 ? 5061 : 5060;
  d.host = host;
  d.port = port;
  return d;
}

bool ip_literal(const std::string& host) {
  return CipiIsIPv4(host.c_str()) || CipiIsIPv6(host.c_str()) || (!host.empty() && host[0] == '[');
}

/* The REGISTER of one attempt to the address found, on the stack thread. */
void register_at(const Destination& dest, const std::string& ip) {
  qs::Stack* s = CipiChannelMgrStack();
  int index = g_reg.index;
  g_rt.last_attempt = 0;
  g_rt.auth_retries = 0;
  g_rt.redirections = 0;
  g_rt.retry = 0;
  if (s == nullptr) {
    g_rt.busy = false;
    return;
  }
  CipiRegServer srv = current_server();
  qs::RegClient* c = s->registrations().Create(nullptr);
  if (c == nullptr) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "RegistrarClient[%d]: Failed to create Registrar client, %d", index, -2);
    failover(nullptr);
    return;
  }
  g_rt.handle = c;
  char to[256], from[256];
  if (CipiRegClientSetTo(to, srv.aor) == 0) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource,
               g_rt.v6 ? "RegistrarClient[%d]: Unable to set IPv6 To header with AOR"
                       : "RegistrarClient[%d]: Unable to set To header with AOR",
               index);
    failover(c);
    return;
  }
  CipiRegClientSetFrom(from, srv.aor);
  c->SetExpires(srv.expires);
  if (c->SetRegistrarAddress(ip.c_str(), dest.port, stack_transport(), dest.host.c_str()) != QS_OK)
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "RegistrarClient[%d]: Unable to set Registrar %s, Port=%d, Transport=%d, status=%d",
               index, dest.host.c_str(), dest.port, transport(), -1);
  if (stack_transport() == qs::TransportType::Tls && s->tls() != nullptr) {
    /* the registrar's certificate must carry the name we were given */
    qs::TransportAddress a;
    if (qs::MakeAddress(ip.c_str(), dest.port, &a)) {
      a.type = qs::TransportType::Tls;
      std::string h = dest.host;
      if (!h.empty() && h[0] == '[') h = h.substr(1, h.size() - 2);
      s->tls()->ExpectName(a, h);
    }
  }
  char registrar[300], contact[300];
  CipiRegClientGetRegistrar(registrar, sizeof registrar);
  CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "RegistrarClient[%d]: Initiating registration", index);
  if (g_rt.v6)
    CipiRegClientGetContactV6(contact, sizeof contact);
  else
    CipiRegClientGetContact(contact, sizeof contact);
  int rc = s->registrations().Make(c, from + 5, to + 3, registrar, contact);
  if (rc != QS_OK) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "RegistrarClient[%d]: Unable to initiate registration, %d", index, rc);
    failover(c);
  }
}

void on_resolved(const Destination& dest, uint64_t serial, bool error, const std::shared_ptr<qs::DnsList>& list);

/* One registration attempt, on the stack thread: a registrar given by
 * name is looked up first (A, or AAAA when IPv6 is preferred), as a
 * call's destination is; the attempt stays busy until the answer. */
void attempt(const Destination& dest) {
  if (!g_rt.running) {
    g_rt.busy = false;
    return;
  }
  if (ip_literal(dest.host)) {
    register_at(dest, dest.host);
    return;
  }
  qs::Stack* s = CipiChannelMgrStack();
  if (s == nullptr) {
    g_rt.busy = false;
    return;
  }
  uint64_t serial = ++g_rt.lookup_serial;
  auto list = std::make_shared<qs::DnsList>();
  int rc = s->resolver().Resolve(dest.host.c_str(), g_rt.v6 ? qs::QueryFamily::V6 : qs::QueryFamily::V4, dest.port,
                                 stack_transport(), list.get(),
                                 [s, dest, serial, list](bool error) {
                                   /* the resolver's lock is held here: the
                                    * answer is taken at the next turn */
                                   s->engine().Post([dest, serial, error, list] { on_resolved(dest, serial, error, list); });
                                 },
                                 &g_rt.lookup_id);
  if (rc != QS_OK) {
    g_rt.lookup_id = 0;
    on_resolved(dest, serial, true, list);
  }
}

/* The answer for the registrar's name, on the stack thread; one that
 * found nothing is the attempt's send failure: the next registrar. */
void on_resolved(const Destination& dest, uint64_t serial, bool error, const std::shared_ptr<qs::DnsList>& list) {
  if (serial != g_rt.lookup_serial) return; /* a lookup forgotten by a close */
  g_rt.lookup_id = 0;
  if (!g_rt.running) {
    g_rt.busy = false;
    return;
  }
  if (!error && list->count > 0) {
    register_at(dest, list->entries[0].ip());
    return;
  }
  CIPI_TRACE(CIPI_TRACE_ERROR, kSource,
             "RegistrarClient[%d]: Failed to send register. It may be unreachable. Reason %d (%s did not resolve)",
             g_reg.index, qs::REG_CLIENT_REASON_NETWORK_ERROR, dest.host.c_str());
  failover(nullptr);
}

void authenticate(qs::RegClient* c, int index, const char* what) {
  if (++g_rt.auth_retries > 5) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "RegistrarClient[%d]: Authentication failed due to number of retries", index);
    failover(c);
    return;
  }
  CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "RegistrarClient[%d]: %s", index, what);
  qs::Stack* s = CipiChannelMgrStack();
  if (s != nullptr && s->registrations().Authenticate(c) != QS_OK) {
    /* no credentials for this challenge: the cycle ends with its 401/407 */
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "RegistrarClient[%d]: Failed to register. Reason %d", index,
               qs::REG_CLIENT_REASON_RESPONSE_UNAUTHENTICATED_RECVD);
    failover(c);
  }
}

void on_state(qs::RegClient* c, qs::RegClientState st, qs::RegClientReason reason) {
  if (c != g_rt.handle) return; /* a client already given up */
  int index = g_reg.index;
  switch (st) {
    case qs::REG_CLIENT_STATE_TERMINATED:
      CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "RegistrarClient: Terminated");
      break;
    case qs::REG_CLIENT_STATE_REGISTERING:
      CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "RegistrarClient[%d]: Registering", index);
      break;
    case qs::REG_CLIENT_STATE_REDIRECTED: {
      CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "RegistrarClient[%d]: Redirected", index);
      if (++g_rt.redirections > 5) {
        /* a registrar that redirects in a circle is given up as for a
         * sixth challenge */
        CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "RegistrarClient[%d]: Registration failed due to number of redirections", index);
        failover(c);
        break;
      }
      qs::Stack* s = CipiChannelMgrStack();
      if (s != nullptr && s->registrations().Make(c, nullptr, nullptr, nullptr, nullptr) != QS_OK) failover(c);
      break;
    }
    case qs::REG_CLIENT_STATE_UNAUTHENTICATED:
      authenticate(c, index, "Authenticating");
      break;
    case qs::REG_CLIENT_STATE_REGISTERED:
      CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "RegistrarClient[%d]: Registered", index);
      if (reason == qs::REG_CLIENT_REASON_RESPONSE_UNAUTHENTICATED_RECVD) {
        authenticate(c, index, "Registered and Authenticating");
        break;
      }
      g_rt.registered = 1;
      g_rt.auth_retries = 0;
      notify_options();
      break;
    case qs::REG_CLIENT_STATE_FAILED:
      if (g_rt.retry && ++g_rt.redirections > 5) {
        /* a registrar raising its Min-Expires on every retry is given up
         * as one that keeps redirecting */
        g_rt.retry = 0;
        CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "RegistrarClient[%d]: Registration failed due to number of 423 retries", index);
        failover(c);
        break;
      }
      if (g_rt.retry) {
        g_rt.retry = 0;
        CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "RegistrarClient[%d]: Retry registration with new Expires value", index);
        qs::Stack* s = CipiChannelMgrStack();
        int rc = s != nullptr ? s->registrations().Make(c, nullptr, nullptr, nullptr, nullptr) : QS_ERR_NULLPTR;
        if (rc != QS_OK) {
          CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "RegistrarClient[%d]: Failed retry registration with new Expires value, %d",
                     index, rc);
          failover(c);
        }
        break;
      }
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "RegistrarClient[%d]: Failed to register. Reason %d", index, reason);
      failover(c);
      break;
    case qs::REG_CLIENT_STATE_MSG_SEND_FAILURE:
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "RegistrarClient[%d]: Failed to send register. It may be unreachable. Reason %d",
                 index, reason);
      if (reason == qs::REG_CLIENT_REASON_TRANSACTION_TIMEOUT && CipiRegClientGetRegistrationProxyServerCount() > 1)
        proxy_failover(c);
      else
        failover(c);
      break;
    default:
      break;
  }
}

void on_received(qs::RegClient* c, const qs::Message* m) {
  ++g_reg.received;
  if (c != g_rt.handle || m->cseq_method() != "REGISTER") return;
  int index = g_reg.index;
  int code = m->status();
  if (code == 200) {
    g_rt.retry = 0;
  } else if (code == 401 || code == 407) {
    g_rt.retry = 0;
    c->ClearAuthentication();
    /* the realm our registrar (or proxy) challenges REGISTER with is the
     * one credentials may later go to */
    qs::Challenge ch;
    if (qs::PickChallenge(*m, &ch)) {
      /* the realm of the challenge that will be answered */
      bool known = false;
      for (const std::string& r : g_rt.realms) known = known || r == ch.realm;
      if (!known && g_rt.realms.size() < 8) g_rt.realms.push_back(ch.realm);
    }
  } else if (code == 423) {
    g_rt.retry = 0;
    std::string v;
    if (!m->GetHeaderByName("Min-Expires", 0, &v)) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "RegistrarClient[%d]: Min-Expires header not present in SIP 423 Interval Too Brief",
                 index);
      return;
    }
    char* end = nullptr;
    long min = strtol(v.c_str(), &end, 10);
    if (end == v.c_str() || min < 0 || min > 0x7fffffffL) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "RegistrarClient[%d]: Failed to get Min-Expires Value", index);
      return;
    }
    if (c->expires() >= 0 && min < c->expires()) {
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "RegistrarClient[%d]: SIP 423 Min-Expires value can't be smaller than the sent Expires",
                 index);
      return;
    }
    if (c->expires() >= 0 && min == c->expires()) {
      /* the Expires refused is the one asked for: a retry would send it
       * again, answered by the same 423 round after round */
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "RegistrarClient[%d]: SIP 423 Min-Expires value is the sent Expires", index);
      return;
    }
    c->SetExpires(static_cast<int>(min));
    g_rt.retry = 1;
  }
}

int on_to_send(qs::RegClient*, qs::Message* m) {
  osip_header_t* h = nullptr;
  int pos = osip_message_header_get_byname(m->raw(), "max-forwards", 0, &h);
  if (pos >= 0 && h != nullptr) {
    osip_list_remove(&m->raw()->headers, pos);
    osip_header_free(h);
  }
  if (m->is_request()) m->AddHeader("Max-Forwards", std::to_string(g_reg.max_forwards).c_str());
  ++g_reg.sent;
  return 0;
}

void on_expired(qs::RegClient* c) {
  if (c != g_rt.handle || !g_rt.registered) return;
  int index = g_reg.index;
  CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "RegistrarClient[%d]: Refreshing registration", index);
  qs::Stack* s = CipiChannelMgrStack();
  int rc = s != nullptr ? s->registrations().Make(c, nullptr, nullptr, nullptr, nullptr) : QS_ERR_NULLPTR;
  if (rc != QS_OK) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "RegistrarClient[%d]: Unable to refresh registration, %d", index, rc);
    failover(c);
  }
}

/* NAT: the IPv4-literal hosts of From, To, the first Via and the first
 * Contact become the NAT SIP address; host names stay. */
int rewrite_url(osip_uri_t* url, const char* nat, const char* step, const char* skip) {
  if (url == nullptr) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "%s", step);
    return -1;
  }
  if (url->host == nullptr || !CipiIsIPv4(url->host)) {
    CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "%s", skip);
    return 0;
  }
  osip_free(url->host);
  url->host = osip_strdup(nat);
  return 0;
}

void on_final_dest(qs::RegClient*, qs::Message* m) {
  const char* nat = CipiChannelGetNatSIPAddress();
  if (nat == nullptr || nat[0] == '\0') return;
  if (m == nullptr) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "translateRegNetworkAddresses: hMsg is NULL.");
    return;
  }
  osip_message_t* raw = m->raw();
  if (raw->from == nullptr)
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "translateRegFromAddress: Message doesn't contain a From header.");
  else
    rewrite_url(raw->from->url, nat, "translateRegFromAddress: Message hFrom address doesn't exist.",
                "translateRegFromAddress: From field does not have an IPv4 address, so don't replace it.");
  if (raw->to == nullptr)
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "translateRegToAddress: Message doesn't contain a To header.");
  else
    rewrite_url(raw->to->url, nat, "translateRegToAddress: Message hTo address doesn't exist.",
                "translateRegToAddress: To field does not have an IPv4 address, so don't replace it.");
  osip_via_t* via = nullptr;
  if (osip_message_get_via(raw, 0, &via) < 0 || via == nullptr) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "translateRegViaAddress: Via header not found.");
  } else if (via->host == nullptr || !CipiIsIPv4(via->host)) {
    CIPI_TRACE(CIPI_TRACE_BASIC, kSource, "translateRegViaAddress: Via field does not have an IPv4 address, so don't replace it.");
  } else {
    osip_free(via->host);
    via->host = osip_strdup(nat);
  }
  osip_contact_t* ct = nullptr;
  if (osip_message_get_contact(raw, 0, &ct) < 0 || ct == nullptr)
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "translateRegContactAddress: Contact header not found.");
  else
    rewrite_url(ct->url, nat, "translateRegContactAddress: GetAddrSpec returned NULL.",
                "translateRegContactAddress: Contact field does not have an IPv4 address, so don't replace it.");
}

/* The tick of "regClientThread", on the stack thread. */
void tick() {
  int interval = g_reg.interval;
  if (g_rt.registered) {
    g_rt.last_attempt = interval * 60;
    g_rt.last_index = g_reg.index;
  }
  ++g_rt.last_attempt;
  CipiRegServer srv = current_server();
  if (g_rt.registered || g_rt.busy || interval <= 0 || srv.uri[0] == '\0') return;
  g_rt.proxy_failures = 0;
  if (g_reg.index == g_rt.last_index && g_rt.last_attempt < interval * 60) return;
  if (transport() == 3 && CIPI_getTransportTlsEngineHandle() == nullptr) {
    /* over TLS or not at all: nothing is sent before TLS is set up */
    if (!g_rt.tls_warned.exchange(true))
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "RegistrarClient[%d]: TLS is not set up, no REGISTER is sent", g_reg.index);
    return;
  }
  qs::Stack* s = CipiChannelMgrStack();
  if (s == nullptr) return;
  Destination d = destination_of(srv);
  g_rt.busy = true;
  s->engine().Post([d] { attempt(d); });
}

/* The thread only paces the client: its start and every tick run on the
 * stack thread, which owns the settings they read (a reconfiguration
 * rewrites them there) and the attempts they start. */
void thread_body() {
  CipiRunOnStackThread([] {
    g_rt.last_index = g_reg.index;
    int pref = CipiChannelMgrGetIPFamilyPreference();
    g_rt.v6 = pref == 1 || pref == 3;
    g_rt.last_attempt = g_reg.interval * 60 - (transport() == 3 ? 3 : 0);
    return 0;
  });
  while (g_rt.running && g_rt.ticker.Wait()) {
    CipiRunOnStackThread([] {
      tick();
      return 0;
    });
    g_rt.ticker.Done();
  }
}

/* The user name and password of the current registrar, for a challenge
 * of our registrar's or a configured proxy's host in a realm it gave when
 * it challenged REGISTER; any other challenge gets none. */
/* A host without the brackets of an IPv6 reference. */
std::string bare_host(const std::string& h) {
  return h.size() >= 2 && h.front() == '[' && h.back() == ']' ? h.substr(1, h.size() - 2) : h;
}

/* The stack names the host the challenged request was sent to (past any
 * outbound proxy or gateway), as configured: credentials go only when
 * that host is our registrar or a configured proxy. */
bool shared_secret(const std::string& realm, const std::string& destination, std::string* user,
                   std::string* password) {
  bool uri = destination.find('<') != std::string::npos || destination.compare(0, 4, "sip:") == 0 ||
             destination.compare(0, 5, "sips:") == 0;
  std::string host = bare_host(uri ? host_of(destination) : destination);
  CipiRegServer srv = current_server();
  bool ours = !host.empty() && CipiStricmp(host.c_str(), bare_host(srv.host).c_str()) == 0;
  char proxy[256];
  for (int i = 0; !ours && !host.empty() && i < CipiChannelMgrGetProxyServerCount(); ++i)
    if (CipiChannelMgrGetProxyServer(i, proxy, nullptr) >= 0 &&
        CipiStricmp(host.c_str(), bare_host(proxy).c_str()) == 0)
      ours = true;
  bool realm_known = false;
  for (const std::string& r : g_rt.realms) realm_known = realm_known || r == realm;
  if (!ours || !realm_known) {
    CIPI_TRACE(CIPI_TRACE_WARNING, kSource,
               "AuthenticationSharedSecretEv: no credentials for realm %s at %s", realm.c_str(), host.c_str());
    return false;
  }
  *user = srv.username;
  *password = srv.password;
  return true;
}

}  // namespace

bool AppAuthenticationMD5Ev(const char* text, size_t len, char* out) {
  /* the stack's digest strings are far shorter; a longer one is refused
   * rather than hashed cut, which would give a wrong answer */
  if (text == nullptr || out == nullptr || len > 2047) return false;
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text, len, d, &n, EVP_md5(), nullptr) != 1 || n != 16) return false;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned i = 0; i < 16; ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 15];
  }
  out[32] = '\0';
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource, "AppAuthenticationMD5Ev called");
  return true;
}

int CipiRegClientSetTo(char* out, const char* aor) {
  char uri[256];
  if (aor == nullptr || aor[0] == '\0') return out[0] = '\0', 0;
  CipiConvertToSIPURI(uri, aor, sizeof uri, CipiChannelMgrUseSips());
  snprintf(out, 256, "To:%.252s", uri);
  return static_cast<int>(strlen(uri));
}

int CipiRegClientSetFrom(char* out, const char* aor) {
  char uri[256];
  if (aor == nullptr || aor[0] == '\0') return out[0] = '\0', 0;
  CipiConvertToSIPURI(uri, aor, sizeof uri, CipiChannelMgrUseSips());
  snprintf(out, 256, "From:%.250s", uri);
  return static_cast<int>(strlen(uri));
}

int CipiRegClientGetRegistrar(char* out, int size) {
  if (size < 1) return 1;
  CipiRegServer srv = current_server();
  int t = transport();
  snprintf(out, static_cast<size_t>(size), "%s%s", srv.uri, t == 3 ? ";transport=tls" : t == 2 ? ";transport=tcp" : "");
  return 0;
}

static int contact_text(const char* stored, bool v4, char* out, int size) {
  if (size < 1) return 1;
  int t = transport();
  const char* param = t == 3 ? ";transport=tls" : t == 2 ? ";transport=tcp" : "";
  std::string c = stored;
  if (param[0] != '\0') {
    size_t gt = c.find('>');
    if (gt != std::string::npos) {
      c.insert(gt, param);
    } else {
      size_t colon = c.find(':');
      c = "Contact:<" + (colon == std::string::npos ? c : c.substr(colon + 1)) + param + ">";
    }
  }
  if (v4 && CipiChannelMgrGetRFC6913Enabled()) {
    std::string body = c;
    if (CipiStrnicmp(body.c_str(), "Contact:", 8) == 0) body = body.substr(8);
    if (body.find('>') == std::string::npos) body = "<" + body + ">";
    const CIPI_T38Info* t38 = CipiChannelMgrGetT38Info();
    bool pass = t38 != nullptr && t38->fax_transport_protocol == 2;
    c = "Contact:" + body + ";+sip.fax=" + (pass ? "\"passthrough\"" : "\"t38\"");
  }
  CipiStrncpy(out, c.c_str(), static_cast<size_t>(size));
  return 0;
}

int CipiRegClientGetContact(char* out, int size) { return contact_text(g_reg.contact, true, out, size); }
int CipiRegClientGetContactV6(char* out, int size) { return contact_text(g_reg.contact_v6, false, out, size); }

int CipiRegClientGetRegistrationProxyServerCount() {
  return g_reg.proxied ? CipiChannelMgrGetProxyServerCount() : 0;
}

int NotifyOptionsClientRegistrationChanged() {
  if (!g_reg.use_options) return 0;
  int index = g_rt.registered ? g_reg.index : -1;
  CIPI_TRACE(CIPI_TRACE_VERBOSE, kSource,
             "NotifyOptionsClientRegistrationChanged(): calling CipiOptionsHandleRegistrationChanged(newRegServerIndex=%d)",
             index);
  return CipiOptionsHandleRegistrationChanged(index);
}

bool CipiRegClientIsStarted() { return g_reg.started; }
bool CipiRegClientIsRegistered() { return g_rt.registered != 0; }

int CipiRegClientStart() {
  qs::Stack* s = CipiChannelMgrStack();
  if (s == nullptr || g_rt.running) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiRegClientStart");
    return 1;
  }
  int rc = CipiRunOnStackThread([s] {
    qs::RegClientEvents ev;
    ev.state_changed = on_state;
    ev.msg_received = on_received;
    ev.msg_to_send = on_to_send;
    ev.expired = on_expired;
    ev.final_dest_resolved = on_final_dest;
    s->registrations().SetEvents(ev);
    s->authenticator().SetMd5Hook(AppAuthenticationMD5Ev);
    s->authenticator().SetSecretHook(shared_secret);
    return 0;
  });
  if (rc != 0) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiRegClientStart");
    return 1;
  }
  g_rt.registered = 0;
  g_rt.retry = 0;
  g_rt.busy = false;
  g_rt.handle = nullptr;
  g_rt.proxy_index = 0;
  g_rt.proxy_failures = 0;
  g_rt.tls_warned = false;
  g_rt.realms.clear();
  if (g_rt.thread.joinable()) g_rt.thread.join();
  g_rt.ticker.Reset();
  g_rt.running = true;
  try {
    g_rt.thread = std::thread(thread_body);
  } catch (...) {
    g_rt.running = false;
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiRegClientStart");
    return 1;
  }
  pthread_setname_np(g_rt.thread.native_handle(), "regClientThread");
  g_reg.started = true;
  return 0;
}

int CipiRegClientStop() {
  if (g_rt.running) {
    g_rt.running = false;
    g_rt.ticker.Stop();
    if (g_rt.thread.joinable()) g_rt.thread.join();
  }
  g_rt.registered = 0;
  g_rt.retry = 0;
  if (g_reg.started) notify_options();
  qs::Stack* s = CipiChannelMgrStack();
  if (s != nullptr) {
    CipiRunOnStackThread([s] {
      /* a lookup under way is forgotten: its answer sends nothing */
      ++g_rt.lookup_serial;
      if (g_rt.lookup_id != 0) s->resolver().Cancel(g_rt.lookup_id);
      g_rt.lookup_id = 0;
      if (g_rt.handle != nullptr) terminate_client(g_rt.handle);
      return 0;
    });
  }
  g_rt.handle = nullptr;
  g_rt.busy = false;
  g_reg.started = false;
  return 0;
}

void CipiRegClientSetManualTicks(bool on) { g_rt.ticker.SetManual(on); }
bool CipiRegClientAdvanceTicks(int n) { return g_rt.ticker.Advance(n, std::chrono::milliseconds(10000)); }

uint32_t CipiRegClientMsgSent() { return g_reg.sent; }
uint32_t CipiRegClientMsgReceived() { return g_reg.received; }
