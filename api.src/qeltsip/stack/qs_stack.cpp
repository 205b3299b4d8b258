/* The stack object of the layer. */
#include <sys/time.h>  // oSIP's headers expect struct timeval

#include "qs_stack.h"

#include <osipparser2/osip_parser.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "qs_request_check.h"

namespace qs {

// Builds the SIP stack in dependency order and connects its parts through callbacks. Construct
// binds the sockets, creates the managers on top of the transports, and installs the log, failure
// and receive sinks last, once their targets exist. A received request passes Screen first, then
// goes to the call legs, and reaches the stand-alone transactions only if the call legs decline
// it; responses skip Screen. Send failures travel the other way, from a transport to the
// transactions and then the call legs. The callbacks hold bare pointers to the stack, so the
// managers must not outlive it.
const char* StackVersion() { return "qs 1.0 on oSIP 5.3"; }

// The configuration is copied, so the caller's record may go away afterwards; what logContext
// points to must last as long as the stack logs.
Stack::Stack(const StackConfig& cfg) : m_cfg(cfg) {}

// Users go before what they use: the managers hold references to the transactions and transports,
// and the TLS transport refers to the plain one. The engine and the authenticator are members and
// outlive all of these resets.
Stack::~Stack() {
  m_regs.reset();
  m_calls.reset();
  m_resolver.reset();
  m_transc.reset();
  m_tls.reset();
  m_transport.reset();
}

void Stack::Log(int filter, const char* format, ...) {
  // One shared bit between filter and mask is enough to pass, and a rejected line costs no
  // formatting.
  if (m_cfg.logCallback == nullptr || (m_cfg.logFilterMask & filter) == 0) return;
  va_list ap;
  va_start(ap, format);
  LogFormatted([this](int f, const char* text) { m_cfg.logCallback(m_cfg.logContext, f, text); }, filter,
               format, ap);
  va_end(ap);
}

std::unique_ptr<Stack> Stack::Construct(const StackConfig& cfg) {
  // The constructor is private, so make_unique cannot reach it. Each early return below drops s
  // and with it whatever was built so far.
  std::unique_ptr<Stack> s(new Stack(cfg));
  if (!s->m_engine.ok()) return nullptr;
  s->m_transport.reset(new Transport(s->m_engine, static_cast<size_t>(cfg.sendReceiveBufferSize)));
  StreamLimits stream;
  // Without a configured deadline it follows T1: a t1_ms of 500 gives 64 * 500 = 32000 ms.
  stream.message_deadline_ms = cfg.tcpMessageDeadlineMs > 0 ? static_cast<uint32_t>(cfg.tcpMessageDeadlineMs)
                                                            : 64 * cfg.timers.t1_ms;
  // Zero or less becomes 0, which starts no idle timer on accepted TLS connections.
  stream.idle_ms = cfg.tcpIdleTimeoutMs > 0 ? static_cast<uint32_t>(cfg.tcpIdleTimeoutMs) : 0;
  stream.per_source = cfg.tcpConnectionsPerSource > 0 ? static_cast<size_t>(cfg.tcpConnectionsPerSource) : 1;
  stream.max_connections = cfg.tcpMaxConnections > 0 ? static_cast<size_t>(cfg.tcpMaxConnections) : 1;
  s->m_transport->SetLimits(stream);
  auto bind_both = [&](const StackAddress& udp, const StackAddress& tcp) {
    int family = udp.ip.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    /* With port 0 the system hands out the UDP port and TCP takes the same
     * one; when that TCP port is taken, both are asked for again. */
    for (int attempt = 0; attempt < 16; ++attempt) {
      if (s->m_transport->AddUdp(udp.ip.c_str(), udp.port) != QS_OK) {
        s->Log(LOG_ERROR, "transport: cannot bind UDP %s:%u", udp.ip.c_str(), udp.port);
        return false;
      }
      uint16_t bound = 0;
      std::string ip;
      // The empty loop runs to the end of the family's UDP addresses, so bound keeps the port of
      // the last one.
      for (int n = 0; s->m_transport->LocalAddress(TransportType::Udp, family, n, &ip, &bound); ++n) {
      }
      // With both ports 0 and UDP given 40000, TCP is tried on 40000 too.
      uint16_t port = tcp.port != 0 ? tcp.port : bound;
      if (!cfg.tcpEnabled || s->m_transport->AddTcp(tcp.ip.c_str(), port) == QS_OK) return true;
      // A fixed port would fail the same way again, so only a pair with both ports 0 is retried.
      if (udp.port != 0 || tcp.port != 0) break;
      // The UDP listener is given back first; otherwise each failed attempt would leave one bound.
      s->m_transport->RemoveListener(TransportType::Udp, family, bound);
    }
    s->Log(LOG_ERROR, "transport: cannot bind TCP %s:%u", tcp.ip.c_str(), tcp.port);
    return false;
  };
  if (!bind_both(cfg.localUdp, cfg.localTcp)) return nullptr;
  // An extra UDP address without a TCP partner lends its own: with three UDP entries and one TCP
  // entry, the second and third use their UDP address for both.
  for (size_t i = 0; i < cfg.extraUdp.size(); ++i)
    if (!bind_both(cfg.extraUdp[i], i < cfg.extraTcp.size() ? cfg.extraTcp[i] : cfg.extraUdp[i]))
      return nullptr;
  if (cfg.numOfTlsAddresses > 0) {
    size_t max = static_cast<size_t>(cfg.maxConnections > 0 ? cfg.maxConnections : 64);
    s->m_tls.reset(new TlsTransport(s->m_engine, *s->m_transport,
                                    static_cast<size_t>(cfg.sendReceiveBufferSize), max,
                                    cfg.connectionCapacityPercent));
    // The shorter of list and count wins: two addresses with a count of 1 open one listener.
    for (size_t i = 0; i < cfg.tls.size() && static_cast<int>(i) < cfg.numOfTlsAddresses; ++i) {
      if (s->m_tls->AddListener(cfg.tls[i].ip.c_str(), cfg.tls[i].port) != QS_OK) {
        s->Log(LOG_ERROR, "transport: cannot bind TLS %s:%u", cfg.tls[i].ip.c_str(), cfg.tls[i].port);
        return nullptr;
      }
    }
    s->m_tls->SetLimits(stream);
    TlsTransport* tls = s->m_tls.get();
    // The plain transport reaches TLS through these two functions only. They hold a bare pointer,
    // so they must not run once m_tls is reset.
    s->m_transport->SetTls(
        [tls](const std::string& b, const TransportAddress& to) { return tls->Send(b, to); },
        [tls](int family, int index, std::string* ip, uint16_t* port) {
          return tls->LocalAddress(family, index, ip, port);
        });
  }
  s->m_transc.reset(new TranscMgr(s->m_engine, *s->m_transport, cfg.timers,
                                  static_cast<size_t>(cfg.maxTransactions)));
  TranscLimits limits;
  // Negative settings are clamped before the cast, since -1 as size_t would become a huge limit.
  limits.reserve = cfg.transactionReserve < 0 ? 0 : static_cast<size_t>(cfg.transactionReserve);
  limits.per_source = cfg.transactionsPerSource < 1 ? 1 : static_cast<size_t>(cfg.transactionsPerSource);
  s->m_transc->SetLimits(limits);
  s->m_resolver.reset(new ResolverMgr(s->m_engine));
  if (!s->m_resolver->ok()) return nullptr;
  s->m_calls.reset(new CallLegMgr(s->m_engine, *s->m_transport, *s->m_transc, s->m_auth,
                                  cfg.timers, static_cast<size_t>(cfg.maxCallLegs)));
  s->m_regs.reset(new RegClientMgr(s->m_engine, *s->m_transc, s->m_auth, 16));
  s->m_regs->SetAlertTimeout(static_cast<uint32_t>(cfg.regAlertTimeout < 0 ? 0 : cfg.regAlertTimeout));
  s->m_regs->SetIgnoreContactMatching(cfg.ignoreRegContactMatching);
  CallLegSettings legs;
  legs.manual_ack_2xx = cfg.manualAckOn2xx;
  legs.provisional_timer_ms = static_cast<uint32_t>(cfg.provisionalTimer);
  legs.supported = cfg.supportedExtensionList;
  legs.session_expires = cfg.sessionExpires;
  legs.min_se = cfg.minSE;
  legs.max_lingering = cfg.maxLingeringAnswers < 0 ? 0 : static_cast<size_t>(cfg.maxLingeringAnswers);
  legs.session_floor_s = cfg.sessionFloor;
  s->m_calls->SetSettings(legs);
  s->m_calls->SetResolver(s->m_resolver.get());
  // The object stays where it is when the unique_ptr is returned, so callbacks may keep this
  // pointer.
  Stack* raw = s.get();
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  s->m_transc->SetLog([raw](const char* text) { raw->Log(LOG_ERROR, "%s", text); });
  s->m_calls->SetLog([raw](int filter, const char* text) { raw->Log(filter, "%s", text); });
  s->m_regs->SetLog([raw](int filter, const char* text) { raw->Log(filter, "%s", text); });
  s->m_transport->SetLog([raw](int filter, const char* text) { raw->Log(filter, "%s", text); });
  if (s->m_tls) s->m_tls->SetLog([raw](int filter, const char* text) { raw->Log(filter, "%s", text); });
  // The call legs were built on the transactions; this callback gives the transactions their way
  // back, to ask whether a call leg claims a message.
  s->m_transc->SetDispatcher(
      [raw](const Message& m, const TransportAddress& from, TranscMgr::OwnerCallback* cb) {
        return raw->m_calls->Claim(m, from, cb);
      });
  if (s->m_tls) {
    /* a TLS failure is a send failure of what waited on the connection */
    s->m_tls->SetFailureSink([raw](const TransportAddress& peer) {
      raw->m_transc->FailTo(peer);
      raw->m_calls->FailTo(peer);
    });
    TlsTransport* tls = s->m_tls.get();
    // The name given here becomes the one the peer's certificate is checked against. It is read
    // when Send opens the connection, so it must be set before the first send to that address.
    s->m_calls->SetTlsNameSink(
        [tls](const TransportAddress& to, const std::string& host) { tls->ExpectName(to, host); });
    s->m_regs->SetTlsNameSink(
        [tls](const TransportAddress& to, const std::string& host) { tls->ExpectName(to, host); });
  }
  s->m_transport->SetFailureSink([raw](const TransportAddress& peer) {
    raw->m_transc->FailTo(peer);
    raw->m_calls->FailTo(peer);
  });
  s->m_transport->SetReceiver([raw](Message* m, const TransportAddress& from) {
    // After a false from Screen the message is already deleted and must not be touched.
    if (m->is_request() && !raw->Screen(m, from)) return;
    if (!raw->m_calls->OnMessage(m, from)) raw->m_transc->OnMessage(m, from);
  });
  return s;
}

bool Stack::Screen(Message* m, const TransportAddress& from) {
  /* 100rel is always served; the configured list adds timer */
  const std::string& supported =
      m_cfg.supportedExtensionList.empty() ? std::string("100rel") : m_cfg.supportedExtensionList;
  RequestVerdict v = CheckRequest(*m, m->datagram_body(), supported, m->oversize());
  if (v.action == RequestVerdict::Pass) return true;
  // Ownership is taken only past the Pass return; from here every path frees the request and must
  // return false.
  std::unique_ptr<Message> req(m);
  if (v.action == RequestVerdict::Drop) {
    Log(LOG_WARN, "transport: a %s%s from %s:%u cannot be answered, dropped", req->method(),
        req->oversize() ? " larger than the receive buffer" : "", from.ip().c_str(), from.port());
    return false;
  }
  Log(LOG_WARN, "transport: %s from %s:%u answered %d %s", req->method(), from.ip().c_str(),
      from.port(), v.status, v.reason.c_str());
  std::unique_ptr<Message> r(Message::NewResponse(v.status, v.reason.c_str()));
  if (!r || r->CopyResponseHeaders(*req) != QS_OK) return false;
  osip_to_t* to = r->raw()->to;
  osip_generic_param_t* tag = nullptr;
  // A To that already carries a tag keeps it; a new one is added only when the lookup fails. The
  // tag is duplicated with osip_strdup because the message takes it over and frees it.
  if (to != nullptr && osip_generic_param_get_byname(&to->gen_params, const_cast<char*>("tag"), &tag) != 0)
    osip_to_set_tag(to, osip_strdup(NewTag().c_str()));
  if (!v.header_name.empty()) r->AddHeader(v.header_name.c_str(), v.header_value.c_str());
  osip_message_set_content_length(r->raw(), "0");
  std::string bytes;
  // No transaction is created for this answer, so a retransmitted request is screened anew.
  if (r->Encode(&bytes) >= 0) m_transport->Send(bytes, from);
  return false;
}

int Stack::GetFirstLocalAddressV6(std::string* ip, uint16_t* port) const {
  return m_transport->LocalAddress(TransportType::Udp, AF_INET6, 0, ip, port) ? QS_OK
                                                                               : QS_ERR_NOTSUPPORTED;
}

int Stack::GetLocalAddressV4(int index, std::string* ip, uint16_t* port) const {
  return m_transport->LocalAddress(TransportType::Udp, AF_INET, index, ip, port)
             ? QS_OK
             : QS_ERR_NOTSUPPORTED;
}

}  // namespace qs
