/* Call legs: dialogs, INVITE transactions, CANCEL, BYE, PRACK, re-INVITE. */
#include <sys/time.h>  // oSIP's headers expect struct timeval

#include "qs_callleg.h"

#include <osipparser2/osip_parser.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

namespace qs {

namespace {

// Gives the transport token as a Via header writes it. Any value other than Tcp and Tls reads as
// "UDP", so the result is never null.
const char* transport_name(TransportType t) {
  return t == TransportType::Tcp ? "TCP" : t == TransportType::Tls ? "TLS" : "UDP";
}

/* The transport a SIP URI asks for: TLS for a SIPS URI (RFC 3261 section
 * 26.2.2) or ";transport=tls", TCP for ";transport=tcp", else UDP. */
TransportType uri_transport(osip_uri_t* u) {
  bool sips = u->scheme != nullptr && strcasecmp(u->scheme, "sips") == 0;
  osip_uri_param_t* tp = nullptr;
  // oSIP leaves tp null when the URI has no such parameter, and gvalue may be null for a bare
  // ";transport". Both cases end as a null t, which the comparisons below test for, so the URI
  // then falls through to UDP.
  const char* t = osip_uri_uparam_get_byname(u, const_cast<char*>("transport"), &tp) == 0 && tp != nullptr
                      ? tp->gvalue
                      : nullptr;
  // The scheme outranks the parameter: "sips:a@b;transport=tcp" gives TLS, not TCP.
  if (sips || (t != nullptr && strcasecmp(t, "tls") == 0)) return TransportType::Tls;
  if (t != nullptr && strcasecmp(t, "tcp") == 0) return TransportType::Tcp;
  return TransportType::Udp;
}

/* Our top Via says TCP once the owner moved the call to TCP. */
void via_to_tcp(Message* m) {
  osip_via_t* via = static_cast<osip_via_t*>(osip_list_get(&m->raw()->vias, 0));
  // A Via that already says TCP or TLS is left alone, so calling this twice on the same message
  // changes nothing the second time.
  if (via != nullptr && via->protocol != nullptr && strcasecmp(via->protocol, "UDP") == 0) {
    osip_free(via->protocol);
    via->protocol = osip_strdup("TCP");
    // oSIP may hand out the text of an earlier encoding of the message. Marking it as changed
    // makes the next encoding include the new protocol.
    osip_message_force_update(m->raw());
  }
}

/* The URI of a name-addr or addr-spec text ("Name <sip:a@b>;tag=x" gives
 * "sip:a@b"; "sip:a@b;tag=x" gives "sip:a@b" for a header value). */
std::string uri_of(const std::string& text) {
  // Inside angle brackets every parameter belongs to the URI and is kept: "<sip:a@b;lr>;tag=x"
  // gives "sip:a@b;lr". An opening bracket that is not closed gives an empty string, which callers
  // take as no URI.
  size_t lt = text.find('<');
  if (lt != std::string::npos) {
    size_t gt = text.find('>', lt);
    if (gt == std::string::npos) return "";
    return text.substr(lt + 1, gt - lt - 1);
  }
  size_t s = 0;
  while (s < text.size() && text[s] == ' ') ++s;
  size_t semi = text.find(';', s);
  std::string u = text.substr(s, semi == std::string::npos ? std::string::npos : semi - s);
  while (!u.empty() && u.back() == ' ') u.pop_back();
  return u;
}

/* Splits a From or To value into the text without its tag and the tag. */
bool split_tag(const char* value, std::string* without, std::string* tag) {
  // The value is parsed by oSIP, the tag parameter is unlinked, and what remains is written back
  // as text. SetFromTo stores that text, and NewInDialogRequest later appends the tags the dialog
  // uses.
  osip_from_t* f = nullptr;
  if (osip_from_init(&f) != 0) return false;
  if (osip_from_parse(f, value) != 0) {
    osip_from_free(f);
    return false;
  }
  // Emptied first, so that a value without a tag gives an empty tag and not what the caller's
  // string held from an earlier call.
  tag->clear();
  for (int i = 0;; ++i) {
    osip_generic_param_t* p = static_cast<osip_generic_param_t*>(osip_list_get(&f->gen_params, i));
    if (p == nullptr) break;
    if (p->gname != nullptr && strcasecmp(p->gname, "tag") == 0) {
      if (p->gvalue != nullptr) *tag = p->gvalue;
      // osip_list_remove only unlinks the entry. It has to be freed by hand here, because
      // osip_from_free no longer reaches it.
      osip_list_remove(&f->gen_params, i);
      osip_generic_param_free(p);
      break;
    }
  }
  char* s = nullptr;
  bool ok = osip_from_to_str(f, &s) == 0 && s != nullptr;
  if (ok) *without = s;
  osip_free(s);
  osip_from_free(f);
  return ok;
}

// A missing header, one that cannot be parsed and one without a tag all give an empty string.
// OnInviteRequest reads an empty To tag as a new call, and Claim reads it as a request outside a
// dialog.
std::string header_tag(const Message& m, HeaderType type) {
  std::string v, without, tag;
  if (!m.GetHeader(type, 0, &v) || !split_tag(v.c_str(), &without, &tag)) return "";
  return tag;
}

/* A URI's port text: 1 to 65535 in decimal, nothing else (a larger
 * number must not wrap round onto another port). */
bool uri_port(const char* text, uint16_t* port) {
  if (text == nullptr || *text == '\0') return false;
  unsigned long n = 0;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + static_cast<unsigned long>(*p - '0');
    // Tested after each digit, so n cannot grow beyond 655359 however long the text is. "65536" is
    // refused at its last digit, while leading zeros do no harm: "05060" gives 5060.
    if (n > 65535) return false;
  }
  if (n == 0) return false;
  *port = static_cast<uint16_t>(n);
  return true;
}

/* Host, port and transport of a SIP URI; false when the host is no IP
 * address (names are resolved before the call leg is made) or the port
 * is out of range. */
bool uri_address(const std::string& uri, TransportAddress* out) {
  osip_uri_t* u = nullptr;
  if (osip_uri_init(&u) != 0) return false;
  bool ok = false;
  if (osip_uri_parse(u, uri.c_str()) == 0 && u->host != nullptr) {
    /* no port: 5061 for TLS, asked by the scheme or the transport
     * parameter, else 5060 (RFC 3261 19.1.2) */
    TransportType type = uri_transport(u);
    uint16_t port = type == TransportType::Tls ? 5061 : 5060;
    // The default port stands when the URI names none. A port that is present but invalid makes ok
    // false, and the address is then not built at all.
    ok = u->port == nullptr || uri_port(u->port, &port);
    ok = ok && MakeAddress(u->host, port, out);
    if (ok) out->type = type;
  }
  osip_uri_free(u);
  return ok;
}

/* A DNS host name (RFC 1123 labels): letters, digits, '-' and '.', with
 * at least one letter so that it is no mangled address. */
bool host_name(const char* text) {
  // 253 characters is the longest a DNS name can be in text form.
  if (text == nullptr || *text == '\0' || strlen(text) > 253) return false;
  bool letter = false;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = true;
    else if (!((c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return letter && text[0] != '.' && text[0] != '-';
}

/* The host name, port and transport of a SIP URI whose host is a name. */
bool uri_name(const std::string& uri, std::string* host, uint16_t* port, TransportType* type) {
  // The counterpart of uri_address for hosts that need a lookup: "sip:example.com;transport=tls"
  // gives example.com, 5061 and TLS. The outputs may have been written even when the result is
  // false because of a bad port, so callers must test the result first.
  osip_uri_t* u = nullptr;
  if (osip_uri_init(&u) != 0) return false;
  bool ok = false;
  if (osip_uri_parse(u, uri.c_str()) == 0 && u->host != nullptr && host_name(u->host)) {
    *type = uri_transport(u);
    *port = *type == TransportType::Tls ? 5061 : 5060;
    ok = u->port == nullptr || uri_port(u->port, port);
    *host = u->host;
  }
  osip_uri_free(u);
  return ok;
}

// True when the option stands in any header of that name, whether the options come in one comma
// list or are spread over several headers. The comparison ignores case and the blanks around an
// item.
bool list_has(const Message& m, const char* header, const char* option) {
  std::string v;
  for (int i = 0; m.GetHeaderByName(header, i, &v); ++i) {
    size_t p = 0;
    while (p <= v.size()) {
      size_t e = v.find(',', p);
      if (e == std::string::npos) e = v.size();
      std::string item = v.substr(p, e - p);
      item.erase(0, item.find_first_not_of(" \t"));
      // For an item of blanks alone the line above has emptied the string. find_last_not_of then
      // gives npos, and npos + 1 wraps to 0, so this erase is a harmless one on an empty string.
      item.erase(item.find_last_not_of(" \t") + 1);
      if (strcasecmp(item.c_str(), option) == 0) return true;
      p = e + 1;
    }
  }
  return false;
}

/* An option tag in a comma list of our own settings. */
bool csv_has(const std::string& list, const char* option) {
  // Same splitting as list_has, but over one string. An empty list yields one empty item, which
  // matches no real option, so the answer is false.
  size_t p = 0;
  while (p <= list.size()) {
    size_t e = list.find(',', p);
    if (e == std::string::npos) e = list.size();
    std::string item = list.substr(p, e - p);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (strcasecmp(item.c_str(), option) == 0) return true;
    p = e + 1;
  }
  return false;
}

uint32_t number_of(const std::string& v) {
  // Reads the first run of digits wherever it starts: "1800;refresher=uac" gives 1800, and an RAck
  // of "7 2 INVITE" gives 7. Text without a digit gives 0, which the callers treat as no usable
  // value.
  size_t s = v.find_first_of("0123456789");
  if (s == std::string::npos) return 0;
  unsigned long long n = 0;
  for (size_t i = s; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + static_cast<unsigned>(v[i] - '0');
    // Saturates instead of wrapping. Leaving the loop here also keeps n small enough that the next
    // multiplication could not overflow 64 bits.
    if (n > 0xffffffffULL) return 0xffffffffu;
  }
  return static_cast<uint32_t>(n);
}

}  // namespace

std::string UriOfNameAddr(const std::string& text) { return uri_of(text); }

// Builds the part common to requests of a dialog: From, To, Call-ID, CSeq and Max-Forwards. The
// from and to texts must already carry their tags. Via, Contact, Route and Content-Length are left
// to the caller. If one header cannot be set, the half-built message is freed and null is
// returned.
std::unique_ptr<Message> NewDialogRequest(const char* method, const std::string& request_uri,
                                          const std::string& from, const std::string& to,
                                          const std::string& call_id, uint32_t cseq) {
  std::unique_ptr<Message> m(Message::NewRequest(method, request_uri.c_str()));
  if (!m) return nullptr;
  char cseq_text[64];
  snprintf(cseq_text, sizeof cseq_text, "%u %s", cseq, method);
  if (osip_message_set_from(m->raw(), from.c_str()) != 0 || osip_message_set_to(m->raw(), to.c_str()) != 0 ||
      osip_message_set_call_id(m->raw(), call_id.c_str()) != 0 ||
      osip_message_set_cseq(m->raw(), cseq_text) != 0 || m->AddHeader("Max-Forwards", "70") != QS_OK)
    return nullptr;
  return m;
}

// Two fresh tags make the part before the "@". The fixed host stands in when no local address is
// known yet, so a Call-ID can be made in every case.
std::string NewCallId(const std::string& host) {
  return NewTag() + NewTag() + "@" + (host.empty() ? "qs.invalid" : host);
}
bool UriAddress(const std::string& uri, TransportAddress* out) { return uri_address(uri, out); }

std::string UriHost(const std::string& text) {
  // Text without brackets goes to the parser whole, parameters included, so both a name-addr and a
  // plain URI are accepted. Unlike UriAddress this also works for a host given by name. An
  // unreadable URI gives an empty string.
  std::string uri = text.find('<') != std::string::npos ? uri_of(text) : text;
  osip_uri_t* u = nullptr;
  if (osip_uri_init(&u) != 0) return "";
  std::string host;
  if (osip_uri_parse(u, uri.c_str()) == 0 && u->host != nullptr) host = u->host;
  osip_uri_free(u);
  return host;
}

// State of the leg's latest INVITE sent. It stays in the leg after the final response, because the
// ACK needs its CSeq and late copies of the response are recognised by its branch. The next
// SendInvite replaces it.
struct CallLeg::InviteClient {
  bool reinvite = false;
  std::string branch;
  // The exact bytes sent. Timer A resends them unchanged, and SendCancel and the ACK of an error
  // response parse them again to copy headers from the INVITE as it really went out.
  std::string request; /* encoded */
  TransportAddress peer;
  uint32_t cseq = 0;
  uint32_t interval = 0;
  int retransmissions = 0;
  uint64_t timer_a = 0, timer_b = 0, timer_prov = 0;
  bool provisional = false;
  // Set by a final response, a time-out, a send failure or Terminate. The timer callbacks test it
  // and do nothing once it is true, so an INVITE is not ended twice.
  bool final = false;
};

// State of an INVITE received and not yet finished. For a 2xx it lives until the ACK arrives. A
// re-INVITE that is rejected or cancelled drops it at once, since the error response is then kept
// by Linger.
struct CallLeg::InviteServer {
  bool reinvite = false;
  std::unique_ptr<Message> request;
  std::string key; /* the INVITE's ServerTransactionKey */
  TransportAddress peer;
  uint32_t cseq = 0;
  // Sent again when a copy of the INVITE arrives. Empty until the first response has gone out, and
  // in that time copies are dropped without an answer.
  std::string last_response;
  bool final_sent = false;
  // True only between sending a 2xx and the end of the wait for its ACK. Timers G and H and OnAck
  // all depend on it.
  bool final_2xx = false;
  uint32_t interval = 0;
  uint64_t timer_g = 0, timer_h = 0;
};

// A holder the owner fills with extra headers and a body before the next send. Its own method and
// URI are not sent. TakeBody frees it, so the pointer returned here must not be kept across a
// send.
Message* CallLeg::outbound() {
  if (!m_outbound) m_outbound.reset(Message::NewRequest("INFO", "sip:outbound.invalid"));
  return m_outbound.get();
}

int CallLeg::SetOutboundAddress(const char* ip, uint16_t port, TransportType type, bool force) {
  TransportAddress a;
  if (ip != nullptr && !MakeAddress(ip, port, &a) && host_name(ip)) {
    /* a host name: resolved when the INVITE goes */
    m_outbound_host = ip;
    m_outbound_port = port != 0 ? port : 5060;
    // There is no address yet. Connect sees the stored name and starts a lookup, and
    // OnTargetResolved then fills in the address and sets this flag.
    m_has_outbound = false;
    m_force_outbound = force;
    m_transport = type == TransportType::Tcp || type == TransportType::Tls ? type : TransportType::Udp;
    return QS_OK;
  }
  if (ip == nullptr || !MakeAddress(ip, port, &a)) return QS_ERR_BADPARAM;
  // A name from an earlier call must go, or Connect would look it up and replace the address set
  // here.
  m_outbound_host.clear();
  m_dest_name = ip;
  /* TLS stays TLS: a call never falls back to a weaker transport */
  a.type = type == TransportType::Tcp || type == TransportType::Tls ? type : TransportType::Udp;
  m_outbound_addr = a;
  m_has_outbound = true;
  m_force_outbound = force;
  m_transport = a.type;
  return QS_OK;
}

// A T1 of 0 and a negative count mean "leave as it is". A count of 0 is valid: the INVITE is then
// sent once over UDP and not repeated.
void CallLeg::SetTimers(uint32_t t1_ms, int invite_retransmissions) {
  if (t1_ms > 0) m_t1 = t1_ms;
  if (invite_retransmissions >= 0) m_invite_retx = invite_retransmissions;
}

// With session_expires at 0 or below, an INVITE carries no Session-Expires, and an UPDATE falls
// back to the interval negotiated earlier. The refresher choice is used for UPDATE requests.
void CallLeg::SetSessionTimerPreference(int session_expires, int min_se, bool name_refresher) {
  m_pref_se = session_expires;
  m_pref_min_se = min_se;
  m_pref_refresher = name_refresher;
}

/* ---- manager ---------------------------------------------------------- */

CallLegMgr::CallLegMgr(SelectEngine& engine, Transport& transport, TranscMgr& transc,
                       Authenticator& auth, const TimerSettings& timers, size_t max_legs)
    : m_engine(engine),
      m_transport(transport),
      m_transc(transc),
      m_timers(timers),
      m_max(max_legs),
      m_auth(auth) {}

// Destroy erases the leg from the map, so the loop takes a new first element each time until none
// is left.
CallLegMgr::~CallLegMgr() {
  while (!m_legs.empty()) Destroy(m_legs.begin()->second.get());
  // These timers hold a pointer to the manager in their callbacks. They must be cancelled before
  // the manager goes, even though no leg owns them.
  for (auto& l : m_linger) {
    m_engine.CancelTimer(l.second.timer);
    m_engine.CancelTimer(l.second.end);
  }
  for (auto& a : m_accepted) m_engine.CancelTimer(a.second.end);
}

// Remembers an accepted INVITE longer than the leg's own server state, which the ACK removes.
// OnInviteRequest uses the entry to absorb late copies, and Merged uses it to recognise the same
// call arriving along another path.
void CallLegMgr::Accept2xx(const CallLeg& leg, const std::string& key, uint32_t cseq) {
  Accepted& a = m_accepted[key];
  // If the key is accepted again, the old expiry is cancelled first. Otherwise it would erase the
  // entry before the new period is over.
  m_engine.CancelTimer(a.end);
  a.call_id = leg.m_call_id;
  a.from_tag = leg.m_remote_tag;
  a.cseq = cseq;
  a.end = m_engine.StartTimer(64 * m_timers.t1_ms, [this, key] { m_accepted.erase(key); });
}

// True when a request with the same Call-ID, From tag and CSeq is already known under a different
// transaction key. The same key would be a plain retransmission, which OnInviteRequest has dealt
// with before it asks here.
bool CallLegMgr::Merged(const std::string& call_id, const std::string& from_tag, uint32_t cseq,
                        const std::string& key) const {
  for (const auto& e : m_legs) {
    const CallLeg* l = e.second.get();
    if (l->m_is && !l->m_is->reinvite && l->m_is->key != key && l->m_call_id == call_id &&
        l->m_remote_tag == from_tag && l->m_is->cseq == cseq)
      return true;
  }
  for (const auto& a : m_accepted)
    if (a.first != key && a.second.call_id == call_id && a.second.from_tag == from_tag &&
        a.second.cseq == cseq)
      return true;
  return false;
}

void CallLegMgr::Log(int filter, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  LogFormatted(m_log, filter, format, ap);
  va_end(ap);
}

// Both the id and the address must match the map, so null and a leg of another manager with the
// same id are refused. The public calls use this test before touching the leg.
bool CallLegMgr::IsLeg(const CallLeg* leg) const {
  return leg != nullptr && m_legs.count(leg->m_id) != 0 && m_legs.at(leg->m_id).get() == leg;
}

// Timers and posted callbacks keep a leg's id, not its pointer, and come here to get the leg back.
// Ids are handed out by counting up, so the id of a destroyed leg does not lead to a newer one.
CallLeg* CallLegMgr::Find(uint64_t id) {
  auto it = m_legs.find(id);
  return it == m_legs.end() ? nullptr : it->second.get();
}

void CallLegMgr::FailTo(const TransportAddress& peer) {
  // The ids are collected before anything is reported. The owner's callbacks may create or destroy
  // legs, which would upset a loop running over the map itself.
  std::vector<uint64_t> hit;
  for (auto& l : m_legs) {
    CallLeg::InviteClient* ic = l.second->m_ic.get();
    if (ic != nullptr && !ic->final && ic->peer.type == peer.type && SamePeer(ic->peer, peer))
      hit.push_back(l.first);
  }
  for (uint64_t id : hit) {
    CallLeg* l = Find(id);
    // Checked again, because the callback for an earlier leg in this list may have ended this one.
    if (l == nullptr || !l->m_ic || l->m_ic->final) continue;
    /* the INVITE was lost with its connection: a send failure, as when
     * it could not be sent at all, and nothing is tried over another
     * transport */
    l->m_ic->final = true;
    m_engine.CancelTimer(l->m_ic->timer_a);
    m_engine.CancelTimer(l->m_ic->timer_b);
    m_engine.CancelTimer(l->m_ic->timer_prov);
    l->m_ic->timer_a = l->m_ic->timer_b = l->m_ic->timer_prov = 0;
    if (l->m_ic->reinvite)
      SetModify(l, MODIFY_STATE_MSG_SEND_FAILURE, CALL_LEG_REASON_NETWORK_ERROR);
    else
      SetState(l, CALL_LEG_STATE_MSG_SEND_FAILURE, CALL_LEG_REASON_NETWORK_ERROR);
  }
}

// Returns null when the limit of legs is reached. The map owns the leg, and the caller gets a
// borrowed pointer that is good until Destroy. Timer and session settings start from the manager's
// and can be changed per leg afterwards.
CallLeg* CallLegMgr::Create(void* owner) {
  if (m_legs.size() >= m_max) return nullptr;
  auto leg = std::make_unique<CallLeg>();
  leg->m_mgr = this;
  leg->m_id = m_next_id++;
  leg->m_owner = owner;
  leg->m_t1 = m_timers.t1_ms;
  leg->m_pref_se = m_set.session_expires;
  leg->m_pref_min_se = m_set.min_se;
  // Chosen once for the life of the leg, so an INVITE sent again with credentials keeps the same
  // From tag as the first.
  leg->m_local_tag = NewTag();
  leg->m_cseq = 0;
  CallLeg* raw = leg.get();
  m_legs[raw->m_id] = std::move(leg);
  return raw;
}

// Removes a leg without telling the owner. Timers and lookups are stopped before the erase, and
// the caller's pointer is invalid afterwards.
void CallLegMgr::Destroy(CallLeg* leg) {
  if (leg->m_ic) {
    m_engine.CancelTimer(leg->m_ic->timer_a);
    m_engine.CancelTimer(leg->m_ic->timer_b);
    m_engine.CancelTimer(leg->m_ic->timer_prov);
  }
  if (leg->m_is) {
    m_engine.CancelTimer(leg->m_is->timer_g);
    m_engine.CancelTimer(leg->m_is->timer_h);
  }
  m_engine.CancelTimer(leg->m_rel_timer);
  m_engine.CancelTimer(leg->m_session_timer);
  // The resolver was given a list that the leg owns, so a running lookup must be cancelled before
  // that list is freed.
  if (leg->m_dns_query != 0 && m_resolver != nullptr) m_resolver->Cancel(leg->m_dns_query);
  if (leg->m_hop_query != 0 && m_resolver != nullptr) m_resolver->Cancel(leg->m_hop_query);
  m_legs.erase(leg->m_id);
}

// The state is stored before the callback, so the owner sees the new one. The owner may destroy
// the leg inside the callback: code that goes on afterwards must fetch the leg again with Find. A
// few places set m_state directly when a passing state is not to be reported.
void CallLegMgr::SetState(CallLeg* leg, CallLegState s, CallLegReason r) {
  leg->m_state = s;
  if (s == CALL_LEG_STATE_CONNECTED) leg->m_connected_once = true;
  if (m_ev.state_changed) m_ev.state_changed(leg, s, r);
}

void CallLegMgr::SetModify(CallLeg* leg, ModifyState s, CallLegReason r) {
  leg->m_modify = s;
  if (m_ev.modify_state_changed) m_ev.modify_state_changed(leg, s, r);
}

/* TERMINATED is reported at the stack's next turn, so an owner that asks
 * for it from inside a callback sees it after that callback; the leg is
 * gone once the TERMINATED callback returns. */
void CallLegMgr::PostTerminate(CallLeg* leg, CallLegReason r) {
  uint64_t id = leg->m_id;
  m_engine.Post([this, id, r] {
    CallLeg* l = Find(id);
    // Several posts may be waiting for the same leg. The first one reports and destroys it, and
    // the later ones find no leg and stop here.
    if (l == nullptr || l->m_state == CALL_LEG_STATE_TERMINATED) return;
    SetState(l, CALL_LEG_STATE_TERMINATED, r);
    // Looked up again, as the owner's TERMINATED callback may already have removed the leg.
    if ((l = Find(id)) != nullptr) Destroy(l);
  });
}

int CallLegMgr::SetFromTo(CallLeg* leg, const char* from, const char* to) {
  if (!IsLeg(leg) || from == nullptr || to == nullptr) return QS_ERR_BADPARAM;
  if (!IsSafeValue(from) || !IsSafeValue(to)) return QS_ERR_BADPARAM;
  std::string f, t, tag;
  // A bare URI is put in brackets so that its parameters stay part of the URI.
  // "sip:a@b;transport=tcp" becomes "<sip:a@b;transport=tcp>"; without the brackets the parameter
  // would count as one of the header.
  std::string fv = strchr(from, '<') || strchr(from, ' ') ? from : std::string("<") + from + ">";
  std::string tv = strchr(to, '<') || strchr(to, ' ') ? to : std::string("<") + to + ">";
  // Tags in the caller's text are dropped. The leg adds its own local tag when sending and learns
  // the remote one from the peer.
  if (!split_tag(fv.c_str(), &f, &tag) || !split_tag(tv.c_str(), &t, &tag)) return QS_ERR_BADPARAM;
  leg->m_from = f;
  leg->m_to = t;
  // The Request-URI is taken from To, so the first INVITE is addressed to the party it names.
  leg->m_request_uri = uri_of(t);
  return leg->m_request_uri.empty() ? QS_ERR_BADPARAM : QS_OK;
}

int CallLegMgr::Make(CallLeg* leg, const char* from, const char* to) {
  int rc = SetFromTo(leg, from, to);
  if (rc != QS_OK) return rc;
  return Connect(leg);
}

// A contact set by the owner wins and gets brackets if it has none. Otherwise one is built from
// our own address for the given family and the leg's transport. An empty result means no such
// address, and the callers shown then leave the header out.
std::string CallLegMgr::LocalContact(CallLeg* leg, int family) {
  if (!leg->m_local_contact.empty()) {
    return leg->m_local_contact.find('<') != std::string::npos ? leg->m_local_contact
                                                                : "<" + leg->m_local_contact + ">";
  }
  std::string host;
  uint16_t port = 0;
  if (!m_transc.LocalSentBy(family, leg->m_transport, &host, &port)) return "";
  char text[300];
  snprintf(text, sizeof text, "<sip:%s:%u%s>", host.c_str(), port,
           leg->m_transport == TransportType::Tcp   ? ";transport=tcp"
           : leg->m_transport == TransportType::Tls ? ";transport=tls"
                                                    : "");
  return text;
}

/* Headers and body the owner put into the leg's outbound message go into
 * the next message the leg sends, and the outbound message is emptied. */
void CallLegMgr::TakeBody(CallLeg* leg, Message* m, bool with_body) {
  if (!leg->m_outbound) return;
  osip_message* o = leg->m_outbound->raw();
  // In oSIP this list holds the headers that have no field of their own in the message. From, To,
  // Via and the like are therefore not carried over from the owner's message.
  for (int i = 0;; ++i) {
    osip_header_t* h = static_cast<osip_header_t*>(osip_list_get(&o->headers, i));
    if (h == nullptr) break;
    if (h->hname != nullptr && h->hvalue != nullptr) m->AddHeader(h->hname, h->hvalue);
  }
  std::string body = with_body ? leg->m_outbound->body() : "";
  if (!body.empty()) {
    std::string ct = leg->m_outbound->content_type();
    // A body without a content type is taken as SDP.
    m->SetBody(ct.empty() ? "application/sdp" : ct.c_str(), body.data(), body.size());
  }
  // Freed even when with_body is false, so a body the owner set does not slip into a later
  // message. For the same reason an INVITE that is sent again needs its body set again by the
  // owner.
  leg->m_outbound.reset();
}

bool CallLegMgr::Destination(CallLeg* leg, bool initial, TransportAddress* to) {
  // Order of choice: the outbound address if forced or for the first INVITE, then the first route,
  // then the remote target or Request-URI, and last an outbound address that was not forced. The
  // leg's transport replaces the stored one, so a later move to TCP takes effect here.
  if (leg->m_has_outbound && (leg->m_force_outbound || initial)) {
    *to = leg->m_outbound_addr;
    to->type = leg->m_transport;
    return true;
  }
  /* a named next hop, once resolved */
  bool resolved = !initial && leg->m_hop_ready && leg->m_hop_uri == NextHop(leg);
  if (!initial && !leg->m_route_set.empty()) {
    if (uri_address(uri_of(leg->m_route_set.front()), to)) {
      to->type = leg->m_transport;
      return true;
    }
    /* a named route entry is the next hop all the same: never skipped */
    if (!resolved) return false;
    *to = leg->m_hop_addr;
    return true;
  }
  // The first INVITE goes by the Request-URI. Later requests go to the peer's Contact, if it gave
  // one.
  const std::string& target = initial || leg->m_remote_target.empty() ? leg->m_request_uri
                                                                        : leg->m_remote_target;
  if (resolved) {
    *to = leg->m_hop_addr;
    return true;
  }
  if (uri_address(target, to)) {
    /* a call over TLS keeps to TLS whatever the target says, and a
     * target that asks for TLS gets TLS */
    if (to->type == TransportType::Udp || leg->m_transport == TransportType::Tls) to->type = leg->m_transport;
    return true;
  }
  // The last resort for a target that is a name with no resolved address: an outbound address that
  // was given without force.
  if (leg->m_has_outbound) {
    *to = leg->m_outbound_addr;
    to->type = leg->m_transport;
    return true;
  }
  return false;
}

// Names the host a request goes to, following the order used by Destination, as Authenticate
// passes it on with the challenge. For an outbound address it prefers the name that was given or
// looked up, and gives the IP text when there is none.
std::string CallLegMgr::DestinationHost(CallLeg* leg, bool initial) {
  auto outbound = [leg] { return !leg->m_dest_name.empty() ? leg->m_dest_name : leg->m_outbound_addr.ip(); };
  if (leg->m_has_outbound && (leg->m_force_outbound || initial)) return outbound();
  TransportAddress a;
  if (!initial && !leg->m_route_set.empty()) {
    std::string route = uri_of(leg->m_route_set.front());
    if (uri_address(route, &a)) return UriHost(route);
  }
  const std::string& target = initial || leg->m_remote_target.empty() ? leg->m_request_uri
                                                                        : leg->m_remote_target;
  if (uri_address(target, &a) || !leg->m_has_outbound) return UriHost(target);
  return outbound();
}

int CallLegMgr::Transmit(CallLeg* leg, Message* m, const TransportAddress& to,
                         std::string* encoded) {
  /* the owner shapes the message, then sees where it goes (RFC 3263's
   * resolution is done: the address is known) */
  if (m_ev.msg_to_send && m_ev.msg_to_send(leg, m) != 0) return QS_ERR_ILLEGAL_ACTION;
  if (m_ev.final_dest_resolved) m_ev.final_dest_resolved(leg, m);
  TransportAddress dest = to;
  // The transport is read again after the callbacks, because msg_to_send may have switched the leg
  // to TCP. The Via is rewritten for requests alone, since the Via of a response belongs to the
  // side that sent the request.
  dest.type = leg->m_transport == TransportType::Tcp ? TransportType::Tcp : to.type;
  /* the owner moved the call to TCP (a large message): our Via says so */
  if (dest.type == TransportType::Tcp && m->is_request()) via_to_tcp(m);
  /* written where the caller keeps it, without a copy */
  std::string bytes;
  std::string* out = encoded != nullptr ? encoded : &bytes;
  // The encoded bytes are left in the caller's string even if the send below fails. RespondInvite
  // and SendInvite keep them for retransmission and later lookups.
  if (m->Encode(out) < 0) return QS_ERR_BADPARAM;
  return m_transport.Send(*out, dest);
}

Transaction* CallLegMgr::SendLegRequest(CallLeg* leg, std::unique_ptr<Message> m, TransportAddress to,
                                        int* rc) {
  if (leg->m_transport == TransportType::Tcp) to.type = TransportType::Tcp;
  // A CANCEL arrives here with the Via of its INVITE and must keep it, since the branch is what
  // ties the two together. Other requests get a Via with a new branch.
  if (m->via_branch(0).empty()) {
    std::string host;
    uint16_t port = 0;
    if (!m_transc.LocalSentBy(to.family(), to.type, &host, &port)) {
      *rc = QS_ERR_NOTSUPPORTED;
      return nullptr;
    }
    if (m->PushVia(transport_name(to.type), host.c_str(), port, NewBranch().c_str()) != QS_OK) {
      *rc = QS_ERR_BADPARAM;
      return nullptr;
    }
  }
  if (m_ev.msg_to_send && m_ev.msg_to_send(leg, m.get()) != 0) {
    *rc = QS_ERR_ILLEGAL_ACTION;
    return nullptr;
  }
  // The same check as at the top, made once more because the callback just above may have moved
  // the leg to TCP. By now the Via is in place and has to be corrected as well.
  if (leg->m_transport == TransportType::Tcp && to.type != TransportType::Tcp) {
    to.type = TransportType::Tcp;
    via_to_tcp(m.get());
  }
  /* NAT rewriting sees our Via too */
  if (m_ev.final_dest_resolved) m_ev.final_dest_resolved(leg, m.get());
  // The transaction's callback holds the id and not the pointer, because the leg may be gone when
  // the answer arrives.
  uint64_t id = leg->m_id;
  return m_transc.SendRequest(std::move(m), to,
                              [this, id](Transaction* t, TranscState s, TranscReason r) {
                                OnClientTransc(id, t, s, r);
                              },
                              rc);
}

// The caller supplies the CSeq number: the ACK of a 2xx repeats that of its INVITE, while other
// requests count m_cseq up. An incomplete dialog is allowed, in which case the remote tag is left
// out and the Request-URI stands in for the target.
std::unique_ptr<Message> CallLegMgr::NewInDialogRequest(CallLeg* leg, const char* method,
                                                        uint32_t cseq) {
  std::string ruri = leg->m_remote_target.empty() ? leg->m_request_uri : leg->m_remote_target;
  // m_from and m_to keep the roles they had in the first INVITE. On an incoming call we are
  // therefore the To party, and the two are swapped so that From names us in our own requests.
  bool out = leg->m_direction == CALL_LEG_DIRECTION_OUTGOING;
  const std::string& local = out ? leg->m_from : leg->m_to;
  const std::string& remote = out ? leg->m_to : leg->m_from;
  std::string from = local + ";tag=" + leg->m_local_tag;
  std::string to = remote + (leg->m_remote_tag.empty() ? "" : ";tag=" + leg->m_remote_tag);
  std::unique_ptr<Message> m = NewDialogRequest(method, ruri, from, to, leg->m_call_id, cseq);
  if (!m) return nullptr;
  for (const std::string& r : leg->m_route_set) osip_message_set_route(m->raw(), r.c_str());
  return m;
}

/* ---- INVITE client transaction (RFC 3261 17.1.1) ---------------------- */

void CallLegMgr::ArmInviteRetransmit(CallLeg* leg) {
  CallLeg::InviteClient* ic = leg->m_ic.get();
  // Retransmission is needed over UDP alone. On a leg moved to TCP, or an INVITE sent over TCP or
  // TLS, no Timer A is started and Timer B does the waiting.
  if (ic->peer.type != TransportType::Udp || leg->m_transport == TransportType::Tcp) return;
  uint64_t id = leg->m_id;
  // With a T1 of 500 ms the copies go out 500, 1500 and 3500 ms after the first sending, as the
  // gaps are 500, 1000 and 2000 ms.
  ic->timer_a = m_engine.StartTimer(ic->interval, [this, id] {
    CallLeg* l = Find(id);
    if (l == nullptr || !l->m_ic || l->m_ic->provisional || l->m_ic->final) return;
    CallLeg::InviteClient* c = l->m_ic.get();
    c->timer_a = 0;
    // When the allowed number of copies is used up no more are sent, but Timer B keeps running and
    // ends the attempt if no answer comes.
    if (c->retransmissions >= l->m_invite_retx) return;
    ++c->retransmissions;
    m_transport.Send(c->request, c->peer);
    c->interval *= 2; /* Timer A doubles without a cap */
    ArmInviteRetransmit(l);
  });
}

void CallLeg::GiveUpDns() {
  m_dns_given_up = true;
  if (m_mgr != nullptr) m_mgr->DnsGivenUp(this);
}

void CallLegMgr::DnsGivenUp(CallLeg* leg) {
  // Applies only after a re-INVITE has failed to go out. In any other modify state the call has no
  // effect here.
  if (!IsLeg(leg) || leg->m_modify != MODIFY_STATE_MSG_SEND_FAILURE) return;
  /* what follows the failed re-INVITE (the owner's BYE) goes where the
   * dialog's INVITE went */
  if (!(leg->m_has_outbound && leg->m_force_outbound) && leg->m_has_first_hop) {
    // Storing the first INVITE's hop as a forced outbound address makes both AwaitHop and
    // Destination pass over the route set and the target. The requests that follow need no lookup.
    leg->m_outbound_addr = leg->m_first_hop;
    leg->m_has_outbound = true;
    leg->m_force_outbound = true;
  }
  uint64_t id = leg->m_id;
  // Posted, so that the owner's current callback returns before it gets the next state. The state
  // is tested again, because something else may have changed it in between.
  m_engine.Post([this, id] {
    CallLeg* l = Find(id);
    if (l != nullptr && l->m_modify == MODIFY_STATE_MSG_SEND_FAILURE)
      SetModify(l, MODIFY_STATE_IDLE, CALL_LEG_REASON_GIVE_UP_DNS);
  });
}

int CallLegMgr::SendInvite(CallLeg* leg, bool reinvite, const std::string* auth_name,
                           const std::string* auth_value) {
  uint64_t leg_id = leg->m_id;
  /* a re-INVITE that cannot leave (no address, or none of ours of its
   * family) is a network error, reported as for one that fails on the
   * wire */
  auto unsendable = [this, leg_id] {
    // Posted and not reported at once: the caller sets REINVITE_SENT after this returns QS_OK, and
    // the failure has to come after that state.
    m_engine.Post([this, leg_id] {
      CallLeg* l = Find(leg_id);
      if (l != nullptr) SetModify(l, MODIFY_STATE_MSG_SEND_FAILURE, CALL_LEG_REASON_NETWORK_ERROR);
    });
    return QS_OK;
  };
  if (reinvite) {
    /* a next hop given by name is looked up first (RFC 3263 4); the
     * re-INVITE leaves once it is known, and a failed lookup is its send
     * failure */
    bool has_auth = auth_name != nullptr && auth_value != nullptr;
    // Copied into the closure because the pointers refer to strings of the caller, as in
    // Authenticate, which are gone by the time the lookup ends.
    std::string an = has_auth ? *auth_name : std::string(), av = has_auth ? *auth_value : std::string();
    if (AwaitHop(leg, [this, leg_id, has_auth, an, av](bool resolved) {
          // When the name is known this calls SendInvite again. AwaitHop then finds the hop ready
          // and returns false, so the second pass goes on to send. If the leg has left the state
          // it waited in, nothing is sent.
          CallLeg* l = Find(leg_id);
          if (l == nullptr || l->m_state != CALL_LEG_STATE_CONNECTED || l->m_modify != MODIFY_STATE_REINVITE_SENT)
            return;
          if (!resolved || SendInvite(l, true, has_auth ? &an : nullptr, has_auth ? &av : nullptr) != QS_OK)
            SetModify(l, MODIFY_STATE_MSG_SEND_FAILURE, CALL_LEG_REASON_NETWORK_ERROR);
        }))
      return QS_OK;
  }
  TransportAddress to;
  if (!Destination(leg, !reinvite, &to)) {
    Log(LOG_ERROR, "call leg %p: no address to send the INVITE to", static_cast<void*>(leg));
    if (reinvite) return unsendable();
    return QS_ERR_BADPARAM;
  }
  // Made once and kept, so an INVITE repeated with credentials belongs to the same call.
  if (leg->m_call_id.empty()) {
    std::string host;
    uint16_t port = 0;
    m_transc.LocalSentBy(to.family(), to.type, &host, &port);
    leg->m_call_id = NewCallId(host);
  }
  // Each attempt takes a new number: a first INVITE has CSeq 1, and the one answering its
  // challenge has CSeq 2.
  uint32_t cseq = ++leg->m_cseq;
  std::unique_ptr<Message> m;
  if (reinvite) {
    m = NewInDialogRequest(leg, "INVITE", cseq);
  } else {
    m = NewDialogRequest("INVITE", leg->m_request_uri, leg->m_from + ";tag=" + leg->m_local_tag, leg->m_to,
                         leg->m_call_id, cseq);
  }
  if (!m) return QS_ERR_BADPARAM;
  std::string host;
  uint16_t port = 0;
  TransportType type = leg->m_transport == TransportType::Tcp ? TransportType::Tcp : to.type;
  if (!m_transc.LocalSentBy(to.family(), type, &host, &port)) {
    /* no address of ours of the target's family is a network error; a
     * transport we do not run is the caller's refusal, as it stands */
    bool family = !m_transc.LocalSentBy(to.family(), TransportType::Udp, &host, &port);
    Log(LOG_ERROR, "call leg %p: no local address for the INVITE", static_cast<void*>(leg));
    if (reinvite && family) return unsendable();
    return QS_ERR_NOTSUPPORTED;
  }
  if (!reinvite) {
    // Remembered for DnsGivenUp, which sends later requests here when the dialog's own next hop
    // cannot be reached by name.
    leg->m_first_hop = to;
    leg->m_first_hop.type = type;
    leg->m_has_first_hop = true;
  }
  auto ic = std::make_unique<CallLeg::InviteClient>();
  ic->reinvite = reinvite;
  ic->branch = NewBranch();
  ic->cseq = cseq;
  ic->peer = to;
  ic->peer.type = type;
  if (m->PushVia(transport_name(type), host.c_str(), port, ic->branch.c_str()) != QS_OK)
    return QS_ERR_BADPARAM;
  std::string contact = LocalContact(leg, to.family());
  if (!contact.empty()) osip_message_set_contact(m->raw(), contact.c_str());
  if (!m_set.supported.empty()) m->AddHeader("Supported", m_set.supported.c_str());
  m->AddHeader("Allow", "INVITE, ACK, CANCEL, BYE, OPTIONS, PRACK, UPDATE");
  if (leg->m_pref_se > 0) {
    m->AddHeader("Session-Expires", std::to_string(leg->m_pref_se).c_str());
    if (leg->m_pref_min_se > 0) m->AddHeader("Min-SE", std::to_string(leg->m_pref_min_se).c_str());
  }
  if (auth_name != nullptr && auth_value != nullptr &&
      m->AddHeader(auth_name->c_str(), auth_value->c_str()) != QS_OK)
    return QS_ERR_BADPARAM;
  // Must come before the Content-Length check, because a body from the owner brings its own
  // length. Only a message still without one gets "0".
  TakeBody(leg, m.get());
  if (m->raw()->content_length == nullptr) osip_message_set_content_length(m->raw(), "0");
  // Put into the leg before sending, because Transmit writes the encoded request straight into it.
  // From here on a response with this branch is matched to the new INVITE and not to the previous
  // one.
  leg->m_ic = std::move(ic);
  CallLeg::InviteClient* c = leg->m_ic.get();
  int rc = Transmit(leg, m.get(), c->peer, &c->request);
  /* on TCP the transaction's later messages follow, and nothing is
   * retransmitted (RFC 3261 17.1.1.2) */
  if (leg->m_transport == TransportType::Tcp) c->peer.type = TransportType::Tcp;
  uint64_t id = leg->m_id;
  if (rc != QS_OK) {
    c->final = true;
    // Posted, because the caller reports INVITING or REINVITE_SENT after this function returns,
    // and the failure must follow it.
    m_engine.Post([this, id, reinvite] {
      CallLeg* l = Find(id);
      if (l == nullptr) return;
      if (reinvite)
        SetModify(l, MODIFY_STATE_MSG_SEND_FAILURE, CALL_LEG_REASON_NETWORK_ERROR);
      else
        SetState(l, CALL_LEG_STATE_MSG_SEND_FAILURE, CALL_LEG_REASON_NETWORK_ERROR);
    });
    return QS_OK; /* the failure is reported as a state, as for a time-out */
  }
  // Timers start from the leg's own T1, which SetTimers may have changed. With 500 ms the limit
  // below is 64 * 500 = 32000 ms, and it applies over TCP and TLS as well.
  c->interval = leg->m_t1;
  ArmInviteRetransmit(leg);
  /* Timer B: 64*T1 */
  c->timer_b = m_engine.StartTimer(64 * leg->m_t1, [this, id] {
    CallLeg* l = Find(id);
    if (l == nullptr || !l->m_ic || l->m_ic->final) return;
    l->m_ic->timer_b = 0;
    l->m_ic->final = true;
    m_engine.CancelTimer(l->m_ic->timer_a);
    if (l->m_ic->reinvite) {
      // A re-INVITE that gets no answer does not end the call here. The owner is told and decides
      // what follows.
      SetModify(l, MODIFY_STATE_MSG_SEND_FAILURE, CALL_LEG_REASON_LOCAL_TIME_OUT);
      return;
    }
    SetState(l, CALL_LEG_STATE_DISCONNECTED, CALL_LEG_REASON_LOCAL_TIME_OUT);
    if ((l = Find(id)) != nullptr) PostTerminate(l, CALL_LEG_REASON_CALL_TERMINATED);
  });
  return QS_OK;
}

/* RFC 3263 in its A/AAAA form: the name of the outbound address, else
 * the Request-URI's host, is looked up (A first, then AAAA); the first
 * address found becomes the leg's outbound address and the INVITE goes
 * there. The continuation runs at the stack's next turn, outside the
 * resolver's lock. */
int CallLegMgr::ResolveTarget(CallLeg* leg, QueryFamily family) {
  // Starts one lookup for one address family. QS_OK means that OnTargetResolved will be called
  // later; any other result means no lookup is running.
  if (m_resolver == nullptr) return QS_ERR_NOTSUPPORTED;
  std::string host = leg->m_outbound_host;
  uint16_t port = leg->m_outbound_port;
  TransportType type = leg->m_transport;
  if (host.empty()) {
    if (!uri_name(leg->m_request_uri, &host, &port, &type)) return QS_ERR_BADPARAM;
    // The URI can raise the leg to TCP or TLS, but a URI without a transport does not turn a leg
    // already set to TCP or TLS back to UDP.
    if (type == TransportType::Tcp || type == TransportType::Tls) leg->m_transport = type;
  }
  leg->m_dest_name = host;
  if (!leg->m_dns) leg->m_dns.reset(new DnsList);
  leg->m_dns->Clear();
  uint64_t id = leg->m_id;
  return m_resolver->Resolve(host.c_str(), family, port, leg->m_transport, leg->m_dns.get(),
                             [this, id, family](bool error) {
                               m_engine.Post([this, id, family, error] { OnTargetResolved(id, family, error); });
                             },
                             &leg->m_dns_query);
}

void CallLegMgr::OnTargetResolved(uint64_t id, QueryFamily family, bool error) {
  CallLeg* leg = Find(id);
  // A late answer is ignored when the leg has gone, has left INVITING or already has an INVITE.
  // Without this test a second INVITE could go out.
  if (leg == nullptr || leg->m_state != CALL_LEG_STATE_INVITING || leg->m_ic) return;
  leg->m_dns_query = 0;
  if (leg->m_drop_pending) {
    /* dropped before anything was sent: nothing to cancel */
    leg->m_drop_pending = false;
    Terminate(leg);
    return;
  }
  if (!error && leg->m_dns && leg->m_dns->count > 0) {
    TransportAddress a = leg->m_dns->entries[0].address();
    a.type = leg->m_transport;
    /* over TLS the server's certificate must name the host looked up,
     * not the address it gave */
    if (a.type == TransportType::Tls && m_tls_name) m_tls_name(a, leg->m_dest_name);
    // From here on the call behaves as if the owner had given this address itself. The name is
    // cleared below so that it is not looked up again, and m_dest_name still holds it for
    // authentication.
    leg->m_outbound_addr = a;
    leg->m_has_outbound = true;
    leg->m_outbound_host.clear();
    if (SendInvite(leg, false, nullptr, nullptr) != QS_OK)
      SetState(leg, CALL_LEG_STATE_MSG_SEND_FAILURE, CALL_LEG_REASON_NETWORK_ERROR);
    return;
  }
  // An error and an empty answer are treated alike. IPv6 is tried once after IPv4, and if that
  // lookup starts, its own completion comes back here.
  if (family == QueryFamily::V4 && ResolveTarget(leg, QueryFamily::V6) == QS_OK) return;
  Log(LOG_ERROR, "call leg %p: the destination's name did not resolve", static_cast<void*>(leg));
  SetState(leg, CALL_LEG_STATE_MSG_SEND_FAILURE, CALL_LEG_REASON_NETWORK_ERROR);
}

// Sends the first INVITE, or starts the lookup that has to come before it. Both report INVITING
// and return QS_OK. On an error result the leg has reported nothing and is still IDLE, so the
// owner can discard it.
int CallLegMgr::Connect(CallLeg* leg) {
  if (!IsLeg(leg)) return QS_ERR_BADPARAM;
  if (leg->m_state != CALL_LEG_STATE_IDLE) return QS_ERR_ILLEGAL_ACTION;
  if (leg->m_request_uri.empty()) return QS_ERR_BADPARAM;
  leg->m_direction = CALL_LEG_DIRECTION_OUTGOING;
  {
    /* a SIPS Request-URI or one with ";transport=tls" makes the call TLS
     * from its INVITE on (RFC 3261 section 26.2.2); it never goes by a
     * weaker transport */
    TransportAddress a;
    std::string h;
    uint16_t p = 0;
    TransportType t = TransportType::Udp;
    if ((uri_address(leg->m_request_uri, &a) && a.type == TransportType::Tls) ||
        (uri_name(leg->m_request_uri, &h, &p, &t) && t == TransportType::Tls))
      leg->m_transport = TransportType::Tls;
  }
  TransportAddress probe;
  std::string name;
  uint16_t name_port = 0;
  TransportType name_type = TransportType::Udp;
  // A lookup is needed when the owner gave a name as outbound address, or when no address can be
  // found and the Request-URI's host is a name.
  if (!leg->m_outbound_host.empty() ||
      (!Destination(leg, true, &probe) && uri_name(leg->m_request_uri, &name, &name_port, &name_type))) {
    /* The call has its Call-ID from the start (RFC 3261 section 8.1.1.4),
     * although its INVITE waits for the name's address: the owner reports
     * the call as placed with it. */
    if (leg->m_call_id.empty()) {
      std::string host;
      uint16_t port = 0;
      // The family of the peer is not known yet, so our IPv4 address is tried first and then the
      // IPv6 one. It merely supplies the host part of the Call-ID.
      if (!m_transc.LocalSentBy(AF_INET, leg->m_transport, &host, &port))
        (void)m_transc.LocalSentBy(AF_INET6, leg->m_transport, &host, &port);
      leg->m_call_id = NewCallId(host);
    }
    int rc = ResolveTarget(leg, QueryFamily::V4);
    if (rc != QS_OK) return rc;
    // The lookup's completion is posted, so it cannot run before this state is set, and
    // OnTargetResolved insists on INVITING.
    SetState(leg, CALL_LEG_STATE_INVITING, CALL_LEG_REASON_LOCAL_INVITING);
    return QS_OK;
  }
  int rc = SendInvite(leg, false, nullptr, nullptr);
  if (rc != QS_OK) return rc;
  SetState(leg, CALL_LEG_STATE_INVITING, CALL_LEG_REASON_LOCAL_INVITING);
  return QS_OK;
}

int CallLegMgr::Modify(CallLeg* leg) {
  if (!IsLeg(leg)) return QS_ERR_BADPARAM;
  // One re-INVITE at a time: while one of either side is unfinished the modify state is not IDLE,
  // and a second is refused.
  if (leg->m_state != CALL_LEG_STATE_CONNECTED || leg->m_modify != MODIFY_STATE_IDLE)
    return QS_ERR_ILLEGAL_ACTION;
  int rc = SendInvite(leg, true, nullptr, nullptr);
  if (rc != QS_OK) return rc;
  SetModify(leg, MODIFY_STATE_REINVITE_SENT, CALL_LEG_REASON_LOCAL_INVITING);
  return QS_OK;
}

// Answers the 401 or 407 last received and sends the INVITE again. For a first INVITE the leg must
// be UNAUTHENTICATED; for a re-INVITE the leg is still CONNECTED. The challenge is read from
// m_received, so a later message that replaces it makes this fail.
int CallLegMgr::Authenticate(CallLeg* leg) {
  if (!IsLeg(leg) || !leg->m_received) return QS_ERR_BADPARAM;
  bool reinvite = leg->m_state == CALL_LEG_STATE_CONNECTED;
  if (!reinvite && leg->m_state != CALL_LEG_STATE_UNAUTHENTICATED) return QS_ERR_ILLEGAL_ACTION;
  const Message& r = *leg->m_received;
  int status = r.status();
  if (status != 401 && status != 407) return QS_ERR_ILLEGAL_ACTION;
  Challenge c;
  if (!PickChallenge(r, &c)) return QS_ERR_NOTSUPPORTED;
  // Has to be the same URI that the new INVITE will carry as its Request-URI, since the digest is
  // computed over it.
  std::string ruri = reinvite && !leg->m_remote_target.empty() ? leg->m_remote_target
                                                               : leg->m_request_uri;
  // This is the body the owner has set for the new INVITE, as the first sending emptied the
  // outbound message. TakeBody moves the same body into the request afterwards.
  std::string body = leg->m_outbound ? leg->m_outbound->body() : "";
  std::string hname, hvalue;
  /* the secret hook learns who challenged: the host the INVITE went to,
   * which need not be the Request-URI's */
  int rc = m_auth.Answer(c, "INVITE", ruri.c_str(), body, DestinationHost(leg, !reinvite), &hname, &hvalue);
  if (rc != QS_OK) return rc == QS_ERR_ILLEGAL_ACTION ? QS_ERR_ILLEGAL_ACTION : rc;
  rc = SendInvite(leg, reinvite, &hname, &hvalue);
  if (rc != QS_OK) return rc;
  if (reinvite)
    SetModify(leg, MODIFY_STATE_REINVITE_SENT, CALL_LEG_REASON_LOCAL_INVITING);
  else
    SetState(leg, CALL_LEG_STATE_INVITING, CALL_LEG_REASON_LOCAL_INVITING);
  return QS_OK;
}

// Acknowledges a 2xx. The number is that of the INVITE and m_cseq does not advance. If the next
// hop has to be looked up, QS_OK is returned at once, and a failure is reported later as a send
// failure.
int CallLegMgr::SendAck(CallLeg* leg, uint32_t cseq, bool with_body) {
  uint64_t id = leg->m_id;
  if (AwaitHop(leg, [this, id, cseq, with_body](bool resolved) {
        CallLeg* l = Find(id);
        if (l == nullptr) return;
        if (!resolved || SendAck(l, cseq, with_body) != QS_OK)
          SetState(l, CALL_LEG_STATE_MSG_SEND_FAILURE, CALL_LEG_REASON_NETWORK_ERROR);
      }))
    return QS_OK;
  std::unique_ptr<Message> ack = NewInDialogRequest(leg, "ACK", cseq);
  if (!ack) return QS_ERR_BADPARAM;
  TransportAddress to;
  if (!Destination(leg, false, &to)) return QS_ERR_BADPARAM;
  std::string host;
  uint16_t port = 0;
  if (!m_transc.LocalSentBy(to.family(), to.type, &host, &port)) return QS_ERR_NOTSUPPORTED;
  // The ACK of a 2xx is a transaction of its own and so needs a new branch, unlike the ACK of an
  // error response, which repeats the INVITE's.
  ack->PushVia(transport_name(to.type), host.c_str(), port, NewBranch().c_str());
  if (with_body) TakeBody(leg, ack.get());
  if (ack->raw()->content_length == nullptr) osip_message_set_content_length(ack->raw(), "0");
  // The encoded ACK is kept under the INVITE's branch, which a repeated 2xx carries. OnMessage and
  // OnInviteResponse send these bytes again without building a new ACK.
  std::string bytes;
  int rc = Transmit(leg, ack.get(), to, &bytes);
  /* a retransmitted 2xx gets the same ACK again (RFC 3261 13.2.2.4) */
  if (leg->m_ic) Linger(leg->m_ic->branch, bytes, to, false);
  return rc;
}

// For owners that acknowledge a 2xx themselves. Headers and a body set by the owner go into the
// ACK, whereas the automatic ACK takes neither.
int CallLegMgr::Ack(CallLeg* leg) {
  if (!IsLeg(leg) || !leg->m_ic) return QS_ERR_BADPARAM;
  bool re = leg->m_modify == MODIFY_STATE_REINVITE_REMOTE_ACCEPTED;
  if (leg->m_state != CALL_LEG_STATE_REMOTE_ACCEPTED && !re) return QS_ERR_ILLEGAL_ACTION;
  int rc = SendAck(leg, leg->m_ic->cseq, true);
  if (rc != QS_OK) return rc;
  if (re)
    SetModify(leg, MODIFY_STATE_IDLE, CALL_LEG_REASON_ACK_SENT);
  else
    SetState(leg, CALL_LEG_STATE_CONNECTED, CALL_LEG_REASON_CALL_CONNECTED);
  return QS_OK;
}

int CallLegMgr::SendCancel(CallLeg* leg) {
  CallLeg::InviteClient* ic = leg->m_ic.get();
  if (ic == nullptr) return QS_ERR_ILLEGAL_ACTION;
  /* CANCEL copies the INVITE's Request-URI, Call-ID, To, From, CSeq number
   * and top Via (RFC 3261 9.1) */
  std::unique_ptr<Message> inv(Message::Parse(ic->request.data(), ic->request.size()));
  if (!inv) return QS_ERR_BADPARAM;
  std::unique_ptr<Message> c(Message::NewRequest("CANCEL", inv->uri_text().c_str()));
  if (!c) return QS_ERR_BADPARAM;
  std::string via, from, to;
  char cseq_text[64];
  snprintf(cseq_text, sizeof cseq_text, "%u CANCEL", ic->cseq);
  inv->GetHeader(HeaderType::Via, 0, &via);
  inv->GetHeader(HeaderType::From, 0, &from);
  inv->GetHeader(HeaderType::To, 0, &to);
  osip_message_set_via(c->raw(), via.c_str());
  osip_message_set_from(c->raw(), from.c_str());
  osip_message_set_to(c->raw(), to.c_str());
  osip_message_set_call_id(c->raw(), leg->m_call_id.c_str());
  osip_message_set_cseq(c->raw(), cseq_text);
  for (int i = 0;; ++i) {
    osip_route_t* r = static_cast<osip_route_t*>(osip_list_get(&inv->raw()->routes, i));
    if (r == nullptr) break;
    char* s = nullptr;
    if (osip_route_to_str(r, &s) == 0) osip_message_set_route(c->raw(), s);
    osip_free(s);
  }
  c->AddHeader("Max-Forwards", "70");
  osip_message_set_content_length(c->raw(), "0");
  int rc = QS_OK;
  // Goes to the address the INVITE went to, without a fresh choice of destination, so that it
  // reaches the same server.
  SendLegRequest(leg, std::move(c), ic->peer, &rc);
  // Read when the INVITE's final answer comes: a 487 is then the expected end of the call, and a
  // 200 is acknowledged and followed by BYE.
  if (rc == QS_OK) leg->m_cancel_sent = true;
  return rc;
}

// Called when the provisional timer of a re-INVITE ends. It sends a CANCEL and uses timer_prov a
// second time for the wait that follows. If the CANCEL could not be sent, that wait is 0 ms and
// the re-INVITE ends at the next timer run.
void CallLegMgr::ReinviteTimedOut(uint64_t id) {
  CallLeg* leg = Find(id);
  if (leg == nullptr || !leg->m_ic || !leg->m_ic->reinvite || leg->m_ic->final) return;
  leg->m_ic->timer_prov = 0;
  Log(LOG_WARN, "call leg %p: the re-INVITE got no final answer in time, CANCEL",
      static_cast<void*>(leg));
  bool cancelled = SendCancel(leg) == QS_OK;
  /* the CANCEL is the re-INVITE's own: the call itself is not dropping */
  leg->m_cancel_sent = false;
  /* the 487 ends it as a failed re-INVITE; with no final answer 64*T1
   * later it ends as a re-INVITE time-out and the dialog with BYE
   * (RFC 3261 14.1) */
  leg->m_ic->timer_prov = m_engine.StartTimer(cancelled ? 64 * leg->m_t1 : 0, [this, id] {
    CallLeg* l = Find(id);
    if (l == nullptr || !l->m_ic || !l->m_ic->reinvite || l->m_ic->final) return;
    l->m_ic->final = true;
    l->m_ic->timer_prov = 0;
    m_engine.CancelTimer(l->m_ic->timer_a);
    m_engine.CancelTimer(l->m_ic->timer_b);
    l->m_ic->timer_a = l->m_ic->timer_b = 0;
    SetModify(l, MODIFY_STATE_MSG_SEND_FAILURE, CALL_LEG_REASON_LOCAL_TIME_OUT);
    // SetModify may have led the owner to end the call already, so the leg and its state are
    // checked first. If no BYE can be sent the leg is terminated without one.
    if ((l = Find(id)) != nullptr && l->m_state == CALL_LEG_STATE_CONNECTED && Disconnect(l) != QS_OK &&
        (l = Find(id)) != nullptr)
      Terminate(l);
  });
}

// AwaitHop stores this URI with its lookup, and Destination compares against it to see whether the
// resolved address still fits. Both must therefore take it from here.
std::string CallLegMgr::NextHop(const CallLeg* leg) const {
  if (!leg->m_route_set.empty()) return uri_of(leg->m_route_set.front());
  return leg->m_remote_target.empty() ? leg->m_request_uri : leg->m_remote_target;
}

// Returns true when the send has to wait; the caller must then stop, and "then" runs later.
// Returns false when it can go on now, and "then" is dropped. No wait is needed for a forced
// outbound address, an IP address or a name already resolved.
bool CallLegMgr::AwaitHop(CallLeg* leg, std::function<void(bool resolved)> then) {
  if (leg->m_has_outbound && leg->m_force_outbound) return false;
  std::string hop = NextHop(leg);
  TransportAddress literal;
  std::string host;
  uint16_t port = 0;
  TransportType type = leg->m_transport;
  if (uri_address(hop, &literal) || !uri_name(hop, &host, &port, &type)) return false;
  if (leg->m_hop_ready && leg->m_hop_uri == hop) return false;
  if (leg->m_hop_waiting.size() >= 16) return false; /* bounded: the send fails instead */
  leg->m_hop_waiting.push_back(std::move(then));
  // Several requests may wait on one lookup. Each has been queued above and all are served when it
  // completes.
  if (leg->m_hop_query != 0 && leg->m_hop_uri == hop) return true; /* in flight */
  // The next hop has changed since the lookup began. Requests already waiting stay in the queue
  // and are served by the new lookup.
  if (leg->m_hop_query != 0 && m_resolver != nullptr) m_resolver->Cancel(leg->m_hop_query);
  leg->m_hop_query = 0;
  leg->m_hop_uri = hop;
  leg->m_hop_ready = false;
  if (ResolveHop(leg, QueryFamily::V4) != QS_OK) {
    // The number is read after ResolveHop has run, so it matches whether or not that call counted
    // it up. Passing V6 tells OnHopResolved that no other family is left to try, and posting lets
    // the caller finish first.
    uint64_t id = leg->m_id, lookup = leg->m_hop_lookup;
    m_engine.Post([this, id, lookup] { OnHopResolved(id, lookup, QueryFamily::V6, true); });
  }
  return true;
}

int CallLegMgr::ResolveHop(CallLeg* leg, QueryFamily family) {
  if (m_resolver == nullptr) return QS_ERR_NOTSUPPORTED;
  std::string host;
  uint16_t port = 0;
  TransportType type = leg->m_transport;
  if (!uri_name(leg->m_hop_uri, &host, &port, &type)) return QS_ERR_BADPARAM;
  if (!leg->m_hop_dns) leg->m_hop_dns.reset(new DnsList);
  leg->m_hop_dns->Clear();
  // Each lookup has its own number, the second family's included. A completion still in the queue
  // from an older one is recognised by it and ignored.
  uint64_t id = leg->m_id, lookup = ++leg->m_hop_lookup;
  return m_resolver->Resolve(host.c_str(), family, port, leg->m_transport, leg->m_hop_dns.get(),
                             [this, id, lookup, family](bool error) {
                               m_engine.Post(
                                   [this, id, lookup, family, error] { OnHopResolved(id, lookup, family, error); });
                             },
                             &leg->m_hop_query);
}

void CallLegMgr::OnHopResolved(uint64_t id, uint64_t lookup, QueryFamily family, bool error) {
  CallLeg* leg = Find(id);
  /* the completion is posted: the hop may have changed and a lookup of
   * the new one started since, which this must not forget (its list
   * would be written after the leg is gone) nor answer for */
  if (leg == nullptr || lookup != leg->m_hop_lookup) return;
  leg->m_hop_query = 0;
  std::string host;
  uint16_t port = 0;
  TransportType type = leg->m_transport;
  bool named = uri_name(leg->m_hop_uri, &host, &port, &type);
  if (named && !error && leg->m_hop_dns && leg->m_hop_dns->count > 0) {
    // The first address of the list is used and the others are not tried.
    TransportAddress a = leg->m_hop_dns->entries[0].address();
    /* the call's transport holds; a hop asking for TCP or TLS gets it */
    a.type = leg->m_transport == TransportType::Udp ? type : leg->m_transport;
    if (a.type == TransportType::Tls && m_tls_name) m_tls_name(a, host);
    leg->m_hop_addr = a;
    leg->m_hop_ready = true;
  } else if (named && family == QueryFamily::V4 && ResolveHop(leg, QueryFamily::V6) == QS_OK) {
    return;
  } else {
    Log(LOG_ERROR, "call leg %p: the next hop %s did not resolve", static_cast<void*>(leg),
        leg->m_hop_uri.c_str());
  }
  // After a failure m_hop_ready is still false and no query is running, so the next request to
  // this hop starts a new lookup.
  bool ok = leg->m_hop_ready;
  std::vector<std::function<void(bool)>> waiting;
  // The queue is taken out of the leg before any entry runs. An entry may queue again or destroy
  // the leg, and from here on the leg is not touched.
  waiting.swap(leg->m_hop_waiting);
  for (auto& f : waiting) f(ok); /* each finds its leg again by id */
}

// Sends the BYE, or queues it behind the lookup of the next hop. QS_OK covers both. The end of the
// call is reported by OnClientTransc when the BYE is answered or fails.
int CallLegMgr::SendBye(CallLeg* leg) {
  uint64_t id = leg->m_id;
  if (AwaitHop(leg, [this, id](bool resolved) {
        CallLeg* l = Find(id);
        if (l == nullptr) return;
        /* a failed lookup is the BYE's send failure */
        if (!resolved || SendBye(l) != QS_OK)
          SetState(l, CALL_LEG_STATE_MSG_SEND_FAILURE, CALL_LEG_REASON_NETWORK_ERROR);
      }))
    return QS_OK;
  // The CSeq number is taken after the wait, not before, so a lookup does not use up a number and
  // the numbers follow the order of sending.
  std::unique_ptr<Message> bye = NewInDialogRequest(leg, "BYE", ++leg->m_cseq);
  if (!bye) return QS_ERR_BADPARAM;
  TransportAddress to;
  if (!Destination(leg, false, &to)) return QS_ERR_BADPARAM;
  osip_message_set_content_length(bye->raw(), "0");
  int rc = QS_OK;
  SendLegRequest(leg, std::move(bye), to, &rc);
  return rc;
}

void CallLegMgr::SendPrack(CallLeg* leg, const Message& response) {
  std::string rseq;
  if (!response.GetHeaderByName("RSeq", 0, &rseq)) return;
  uint32_t n = number_of(rseq);
  /* a retransmission of a reliable provisional response already PRACKed
   * (RFC 3262 section 4) */
  if (n == 0 || (leg->m_remote_rseq != 0 && n <= leg->m_remote_rseq)) return;
  leg->m_remote_rseq = n;
  char rack[64];
  // RAck quotes the RSeq, then the CSeq number and method of the INVITE: RSeq 7 on an INVITE with
  // CSeq 1 gives "7 1 INVITE".
  snprintf(rack, sizeof rack, "%u %u INVITE", n, response.cseq_number());
  SendPrack(leg, std::string(rack));
}

// The RAck text is fixed before the wait. By the time a lookup ends the leg may hold a newer
// response, and the PRACK must still name the one it was made for.
void CallLegMgr::SendPrack(CallLeg* leg, const std::string& rack) {
  uint64_t id = leg->m_id;
  /* a next hop given by name is looked up first */
  if (AwaitHop(leg, [this, id, rack](bool resolved) {
        CallLeg* l = Find(id);
        if (l == nullptr) return;
        if (resolved)
          SendPrack(l, rack);
        else
          Log(LOG_ERROR, "call leg %p: PRACK not sent: the next hop did not resolve", static_cast<void*>(l));
      }))
    return;
  std::unique_ptr<Message> p = NewInDialogRequest(leg, "PRACK", ++leg->m_cseq);
  if (!p) return;
  p->AddHeader("RAck", rack.c_str());
  osip_message_set_content_length(p->raw(), "0");
  TransportAddress to;
  if (!Destination(leg, false, &to)) return;
  int rc = QS_OK;
  SendLegRequest(leg, std::move(p), to, &rc);
  if (rc != QS_OK) Log(LOG_ERROR, "call leg %p: PRACK not sent (%d)", static_cast<void*>(leg), rc);
}

// Ends the call in the way its state demands: terminate without a message, CANCEL, BYE, or a note
// to do so later. QS_OK means that the end is under way; the states that follow tell when it is
// done.
int CallLegMgr::Disconnect(CallLeg* leg) {
  if (!IsLeg(leg)) return QS_ERR_BADPARAM;
  switch (leg->m_state) {
    case CALL_LEG_STATE_IDLE:
    case CALL_LEG_STATE_REDIRECTED:
    case CALL_LEG_STATE_UNAUTHENTICATED:
    case CALL_LEG_STATE_PROCEEDING_TIMEOUT:
    case CALL_LEG_STATE_MSG_SEND_FAILURE:
      // In these states there is no open INVITE or dialog to close with the peer, so the leg
      // simply ends.
      return Terminate(leg);
    case CALL_LEG_STATE_INVITING:
      /* RFC 3261 9.1: no CANCEL before a provisional response; it goes
       * out with the first one */
      leg->m_drop_pending = true;
      // The state stays INVITING. OnInviteResponse acts on the flag when the first provisional or
      // a final response comes, and OnTargetResolved does so if no INVITE has gone out yet.
      return QS_OK;
    case CALL_LEG_STATE_PROCEEDING: {
      int rc = SendCancel(leg);
      if (rc != QS_OK) return rc;
      SetState(leg, CALL_LEG_STATE_CANCELLING, CALL_LEG_REASON_LOCAL_CANCELLING);
      return QS_OK;
    }
    case CALL_LEG_STATE_ACCEPTED:
      /* RFC 3261 15: no BYE before the ACK of our 2xx arrives (or its
       * retransmissions time out) */
      leg->m_bye_after_2xx = true;
      // Reported now although no BYE has gone out. OnAck sends it, or Timer H does so through
      // another call of Disconnect.
      SetState(leg, CALL_LEG_STATE_DISCONNECTING, CALL_LEG_REASON_LOCAL_DISCONNECTING);
      return QS_OK;
    case CALL_LEG_STATE_REMOTE_ACCEPTED: {
      // The 2xx has to be acknowledged before the dialog can be ended, hence ACK first and then
      // BYE.
      int rc = SendAck(leg, leg->m_ic->cseq, false);
      if (rc != QS_OK) return rc;
    }
    /* fall through */
    case CALL_LEG_STATE_CONNECTED: {
      int rc = SendBye(leg);
      if (rc != QS_OK) return rc;
      SetState(leg, CALL_LEG_STATE_DISCONNECTING, CALL_LEG_REASON_LOCAL_DISCONNECTING);
      return QS_OK;
    }
    // An incoming call not yet answered comes here too: it is ended with Reject, not with
    // Disconnect.
    default:
      return QS_ERR_ILLEGAL_ACTION;
  }
}

// Ends the leg on our side without telling the peer. Marking the INVITE final makes late responses
// and timers harmless until the posted TERMINATED runs.
int CallLegMgr::Terminate(CallLeg* leg) {
  if (!IsLeg(leg)) return QS_ERR_BADPARAM;
  if (leg->m_state == CALL_LEG_STATE_TERMINATED) return QS_ERR_ILLEGAL_ACTION;
  if (leg->m_ic) {
    leg->m_ic->final = true;
    m_engine.CancelTimer(leg->m_ic->timer_a);
    m_engine.CancelTimer(leg->m_ic->timer_b);
    m_engine.CancelTimer(leg->m_ic->timer_prov);
  }
  PostTerminate(leg, CALL_LEG_REASON_CALL_TERMINATED);
  return QS_OK;
}

// Makes a new leg for another attempt at the same call. Parties, Call-ID, local tag, addresses and
// timers are taken over. The remote tag, route set and remote target are not, as they belong to
// the dialog of the old attempt.
CallLeg* CallLegMgr::CreateLike(const CallLeg* old, void* owner) {
  if (old == nullptr) return nullptr;
  CallLeg* leg = Create(owner);
  if (leg == nullptr) return nullptr;
  leg->m_from = old->m_from;
  leg->m_to = old->m_to;
  leg->m_request_uri = old->m_request_uri;
  leg->m_call_id = old->m_call_id;
  leg->m_local_tag = old->m_local_tag;
  // The count goes on: if the old leg last used CSeq 2, the INVITE of the new one has 3.
  leg->m_cseq = old->m_cseq;
  leg->m_local_contact = old->m_local_contact;
  leg->m_has_outbound = old->m_has_outbound;
  leg->m_force_outbound = old->m_force_outbound;
  leg->m_outbound_addr = old->m_outbound_addr;
  leg->m_outbound_host = old->m_outbound_host;
  leg->m_outbound_port = old->m_outbound_port;
  leg->m_transport = old->m_transport;
  leg->m_t1 = old->m_t1;
  leg->m_invite_retx = old->m_invite_retx;
  leg->m_ignore_rr = old->m_ignore_rr;
  return leg;
}

// For a leg that has not been used. It is removed at once and no state is reported, unlike
// Terminate.
int CallLegMgr::Discard(CallLeg* leg) {
  if (!IsLeg(leg)) return QS_ERR_BADPARAM;
  if (leg->m_state != CALL_LEG_STATE_IDLE) return QS_ERR_ILLEGAL_ACTION;
  Destroy(leg);
  return QS_OK;
}

/* ---- INVITE server side ----------------------------------------------- */

int CallLegMgr::RespondInvite(CallLeg* leg, int status, const char* reason, bool with_body,
                              bool reliable) {
  CallLeg::InviteServer* is = leg->m_is.get();
  // An INVITE gets one final response, so anything after it is refused.
  if (is == nullptr || is->final_sent) return QS_ERR_ILLEGAL_ACTION;
  std::unique_ptr<Message> r(Message::NewResponse(status, reason));
  if (!r) return QS_ERR_BADPARAM;
  r->CopyResponseHeaders(*is->request);
  if (status > 100 && r->raw()->to != nullptr) {
    osip_generic_param_t* tag = nullptr;
    // A re-INVITE already carries our tag in To and keeps it. For a first INVITE the leg's tag is
    // added, which creates our half of the dialog. oSIP takes over the copied string and frees it
    // with the message.
    if (osip_generic_param_get_byname(&r->raw()->to->gen_params, const_cast<char*>("tag"), &tag) != 0)
      osip_to_set_tag(r->raw()->to, osip_strdup(leg->m_local_tag.c_str()));
  }
  if (status > 100 && status < 300) {
    /* Record-Route: a flagged re-INVITE echoes its own list, every other
     * INVITE the leg's record-route list */
    const std::vector<std::string>* rr = &leg->m_route_set;
    std::vector<std::string> none;
    if (is->reinvite && leg->m_ignore_rr) rr = &leg->m_temp_rr;
    else if (leg->m_direction == CALL_LEG_DIRECTION_OUTGOING) rr = &none;
    // On a leg that we placed, an unflagged re-INVITE points to the empty list, so no Record-Route
    // is added. The route set there was stored in the order for sending.
    for (const std::string& h : *rr)
      if (osip_message_set_record_route(r->raw(), h.c_str()) != 0) {
        Log(LOG_ERROR, "call leg %p: a Record-Route could not be added; the response is not sent",
            static_cast<void*>(leg));
        return QS_ERR_BADPARAM;
      }
    std::string contact = LocalContact(leg, is->peer.family());
    if (!contact.empty()) osip_message_set_contact(r->raw(), contact.c_str());
  }
  if (status >= 200 && status < 300) {
    if (!m_set.supported.empty()) r->AddHeader("Supported", m_set.supported.c_str());
    r->AddHeader("Allow", "INVITE, ACK, CANCEL, BYE, OPTIONS, PRACK, UPDATE");
  }
  if (reliable) {
    r->AddHeader("Require", "100rel");
    // OnInDialogTransc accepts a PRACK only if it quotes this number, so the count is kept in the
    // leg.
    r->AddHeader("RSeq", std::to_string(++leg->m_rseq).c_str());
  }
  /* an error response takes the owner's headers (an Accept with a 415)
   * but no body */
  TakeBody(leg, r.get(), with_body);
  if (r->raw()->content_length == nullptr) osip_message_set_content_length(r->raw(), "0");
  std::string bytes;
  int rc = Transmit(leg, r.get(), is->peer, &bytes);
  // In these cases nothing was sent, and since final_sent is still false the owner can respond
  // again. After any other send error the response counts as given, and the retransmissions below
  // may still deliver it.
  if (rc == QS_ERR_ILLEGAL_ACTION || rc == QS_ERR_BADPARAM) return rc;
  is->last_response = bytes;
  if (status >= 200 && is->reinvite && leg->m_ignore_rr) leg->m_temp_rr.clear();
  uint64_t id = leg->m_id;
  if (reliable) {
    /* RFC 3262 section 3: resent at T1, doubling, until PRACKed, for 64*T1 */
    m_engine.CancelTimer(leg->m_rel_timer);
    leg->m_rel_response = bytes;
    leg->m_rel_interval = leg->m_t1;
    leg->m_rel_elapsed = 0;
    // With a T1 of 500 ms the response is sent again after 500, 1500, 3500, 7500, 15500 and 31500
    // ms. At the next run the elapsed time is over 64 * 500 = 32000 ms, and the repetition stops
    // with a warning.
    Repeat(&leg->m_rel_timer, leg->m_rel_interval, [this, id](uint32_t* next) -> uint64_t* {
      CallLeg* l = Find(id);
      if (l == nullptr || l->m_rel_response.empty() || !l->m_is) return nullptr;
      l->m_rel_timer = 0;
      l->m_rel_elapsed += l->m_rel_interval;
      if (l->m_rel_elapsed >= 64 * l->m_t1) {
        Log(LOG_WARN, "call leg %p: reliable provisional response never PRACKed",
            static_cast<void*>(l));
        l->m_rel_response.clear();
        return nullptr;
      }
      m_transport.Send(l->m_rel_response, l->m_is->peer);
      l->m_rel_interval *= 2;
      *next = l->m_rel_interval;
      return &l->m_rel_timer;
    });
  }
  if (status < 200) return QS_OK;
  // From here on a final response has gone out. A reliable provisional still waiting for its PRACK
  // is no longer repeated, as the final response overtakes it.
  is->final_sent = true;
  m_engine.CancelTimer(leg->m_rel_timer);
  leg->m_rel_response.clear();
  if (status < 300) {
    /* RFC 3261 13.3.1.4: the 2xx is resent by the core until the ACK */
    is->final_2xx = true;
    Accept2xx(*leg, is->key, is->cseq);
    is->interval = leg->m_t1;
    // Over TCP and TLS the 2xx is sent once. Timer H below still runs, because the ACK may fail to
    // come over any transport.
    if (is->peer.type == TransportType::Udp && leg->m_transport != TransportType::Tcp) {
      Repeat(&is->timer_g, is->interval, [this, id](uint32_t* next) -> uint64_t* {
        CallLeg* l = Find(id);
        if (l == nullptr || !l->m_is || !l->m_is->final_2xx) return nullptr;
        m_transport.Send(l->m_is->last_response, l->m_is->peer);
        // The gap doubles up to T2. With T1 at 500 ms and T2 at 4000 ms the gaps are 500, 1000,
        // 2000, 4000 and then 4000 each time.
        l->m_is->interval = std::min(l->m_is->interval * 2, m_timers.t2_ms);
        *next = l->m_is->interval;
        return &l->m_is->timer_g;
      });
    }
    is->timer_h = m_engine.StartTimer(64 * leg->m_t1, [this, id] {
      CallLeg* l = Find(id);
      if (l == nullptr || !l->m_is || !l->m_is->final_2xx) return;
      Log(LOG_WARN, "call leg %p: no ACK for the 2xx", static_cast<void*>(l));
      l->m_is->final_2xx = false;
      m_engine.CancelTimer(l->m_is->timer_g);
      if (l->m_is->reinvite) {
        // For a re-INVITE the missing ACK costs just this transaction. The call stays connected
        // and can be modified again.
        l->m_is.reset();
        SetModify(l, MODIFY_STATE_IDLE, CALL_LEG_REASON_LOCAL_TIME_OUT);
        return;
      }
      /* the dialog is confirmed without the ACK and ended by BYE */
      l->m_state = CALL_LEG_STATE_CONNECTED;
      // Works for a leg in ACCEPTED and for one already in DISCONNECTING with its BYE held back.
      // The state is set to CONNECTED without a report so that Disconnect takes its BYE path.
      Disconnect(l);
    });
    return QS_OK;
  }
  /* a final error response is kept, by its transaction, for the ACK */
  Linger(is->key, bytes, is->peer, true);
  return QS_OK;
}

// Runs step after first_ms and again after each delay it asks for. Step returns the place where
// the id of the next timer belongs, or null to stop. It is asked each time, because the object
// that held the first slot may have gone by then.
void CallLegMgr::Repeat(uint64_t* slot, uint32_t first_ms, RepeatStep step) {
  /* the pending timer holds the closure; the closure only a weak link to
   * itself, so a timer that is cancelled frees it */
  auto self = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weak = self;
  *self = [this, step, weak] {
    uint32_t next = 0;
    uint64_t* where = step(&next);
    if (where == nullptr) return;
    // Turns the weak link into a strong one for the next timer to hold. In that way exactly the
    // pending timer keeps the closure alive.
    auto again = weak.lock();
    if (!again) return;
    *where = m_engine.StartTimer(next, [again] { (*again)(); });
  };
  *slot = m_engine.StartTimer(first_ms, [self] { (*self)(); });
}

// Keeps a sent message for 64*T1, apart from any leg, to answer retransmissions. The key is the
// branch of our own INVITE for an ACK, or the server transaction key for an error response.
void CallLegMgr::Linger(const std::string& branch, const std::string& bytes,
                        const TransportAddress& to, bool until_ack, bool leg_less) {
  // A second message under the same key replaces the first. Its timers are stopped and its share
  // of the leg-less count is taken back before the entry is filled anew.
  auto old = m_linger.find(branch);
  if (old != m_linger.end()) {
    m_engine.CancelTimer(old->second.timer);
    m_engine.CancelTimer(old->second.end);
    if (old->second.leg_less) --m_leg_less;
    old->second.leg_less = false;
  } else if (leg_less && m_leg_less >= m_set.max_lingering) {
    /* a flood of requests no leg takes must not hold the stack's memory
     * and timers: this answer was sent once and is not kept */
    return;
  }
  Lingering& l = m_linger[branch];
  l.leg_less = leg_less;
  if (leg_less) ++m_leg_less;
  l.bytes = bytes;
  l.to = to;
  l.timer = 0;
  l.interval = m_timers.t1_ms;
  if (until_ack && to.type == TransportType::Udp) {
    /* Timer G: the error response is resent until its ACK */
    Repeat(&l.timer, l.interval, [this, branch](uint32_t* next) -> uint64_t* {
      auto it = m_linger.find(branch);
      if (it == m_linger.end()) return nullptr;
      m_transport.Send(it->second.bytes, it->second.to);
      it->second.interval = std::min(it->second.interval * 2, m_timers.t2_ms);
      *next = it->second.interval;
      return &it->second.timer;
    });
  }
  // The entry lives this long even when the ACK has come earlier, so that late copies of the
  // INVITE are still recognised as old.
  l.end = m_engine.StartTimer(64 * m_timers.t1_ms, [this, branch] {
    auto it = m_linger.find(branch);
    if (it == m_linger.end()) return;
    m_engine.CancelTimer(it->second.timer);
    // m_leg_less must equal the number of entries with this flag, or the limit on kept answers
    // would drift.
    if (it->second.leg_less) --m_leg_less;
    m_linger.erase(it);
  });
}

// Sends the 200 with the headers and body of the owner's outbound message. The state changes only
// after the response is accepted for sending, so after an error the owner can try again. The ACK
// then completes the change in OnAck.
int CallLegMgr::Accept(CallLeg* leg) {
  if (!IsLeg(leg) || !leg->m_is) return QS_ERR_BADPARAM;
  if (leg->m_is->reinvite) {
    if (leg->m_modify != MODIFY_STATE_REINVITE_RCVD) return QS_ERR_ILLEGAL_ACTION;
    int rc = RespondInvite(leg, 200, nullptr, true, false);
    if (rc != QS_OK) return rc;
    SetModify(leg, MODIFY_STATE_REINVITE_RESPONSE_SENT, CALL_LEG_REASON_LOCAL_ACCEPTED);
    return QS_OK;
  }
  if (leg->m_state != CALL_LEG_STATE_OFFERING) return QS_ERR_ILLEGAL_ACTION;
  int rc = RespondInvite(leg, 200, nullptr, true, false);
  if (rc != QS_OK) return rc;
  SetState(leg, CALL_LEG_STATE_ACCEPTED, CALL_LEG_REASON_LOCAL_ACCEPTED);
  return QS_OK;
}

int CallLegMgr::Reject(CallLeg* leg, int status, const char* reason) {
  if (!IsLeg(leg) || !leg->m_is) return QS_ERR_BADPARAM;
  if (status < 300 || status > 699) return QS_ERR_BADPARAM;
  if (leg->m_is->reinvite) {
    if (leg->m_modify != MODIFY_STATE_REINVITE_RCVD) return QS_ERR_ILLEGAL_ACTION;
    int rc = RespondInvite(leg, status, reason, false, false);
    if (rc != QS_OK) return rc;
    // The server state can go at once: Linger holds the error response and OnAck finds it there.
    // The call itself stays connected.
    leg->m_is.reset();
    SetModify(leg, MODIFY_STATE_IDLE, CALL_LEG_REASON_LOCAL_REJECT);
    return QS_OK;
  }
  if (leg->m_state != CALL_LEG_STATE_OFFERING) return QS_ERR_ILLEGAL_ACTION;
  int rc = RespondInvite(leg, status, reason, false, false);
  if (rc != QS_OK) return rc;
  SetState(leg, CALL_LEG_STATE_DISCONNECTED, CALL_LEG_REASON_LOCAL_REJECT);
  // The DISCONNECTED callback may have removed the leg already, hence the test.
  if (IsLeg(leg)) PostTerminate(leg, CALL_LEG_REASON_CALL_TERMINATED);
  return QS_OK;
}

int CallLegMgr::Provisional(CallLeg* leg, int status, bool reliable) {
  if (!IsLeg(leg) || !leg->m_is) return QS_ERR_BADPARAM;
  if (status < 100 || status > 199) return QS_ERR_BADPARAM;
  bool offering = leg->m_state == CALL_LEG_STATE_OFFERING ||
                  leg->m_modify == MODIFY_STATE_REINVITE_RCVD;
  if (!offering) return QS_ERR_ILLEGAL_ACTION;
  /* 100 is never sent reliably; reliability needs the INVITE's 100rel */
  bool rel = reliable && status > 100 && leg->m_remote_100rel >= 0;
  // When the peer did not offer 100rel, or the status is 100, the response is still sent, just not
  // reliably. m_remote_100rel is 1 for required, 0 for supported and -1 for neither.
  return RespondInvite(leg, status, nullptr, true, rel);
}

// Answers a BYE that the owner took over, or is called by OnInDialogTransc when it did not. The
// transaction must be the one stored in the leg and must still exist.
int CallLegMgr::ByeAccept(CallLeg* leg, Transaction* bye) {
  if (!IsLeg(leg) || bye == nullptr || leg->m_bye != bye || !m_transc.Exists(bye))
    return QS_ERR_BADPARAM;
  int rc = m_transc.Respond(bye, 200, nullptr);
  // Cleared before the callbacks run, so a second call with the same BYE is refused.
  leg->m_bye = nullptr;
  if (rc != QS_OK) return rc;
  if (m_ev.bye_state_changed) m_ev.bye_state_changed(leg, bye, LEG_TRANSC_BYE_TERMINATED);
  if (!IsLeg(leg)) return QS_OK;
  SetState(leg, CALL_LEG_STATE_DISCONNECTED, CALL_LEG_REASON_REMOTE_DISCONNECTED);
  if (IsLeg(leg)) PostTerminate(leg, CALL_LEG_REASON_CALL_TERMINATED);
  return QS_OK;
}

// "UPDATE" refreshes by UPDATE; null or any other name refreshes by re-INVITE, which has the
// conditions of Modify. QS_OK may also mean that the request waits for a lookup.
int CallLegMgr::SessionRefresh(CallLeg* leg, const char* method) {
  if (!IsLeg(leg)) return QS_ERR_BADPARAM;
  if (method != nullptr && strcasecmp(method, "UPDATE") == 0) {
    int rc = QS_OK;
    SendInCall(leg, "UPDATE", &rc);
    return rc;
  }
  return Modify(leg);
}

// A null result is not always an error. With rc at QS_OK the request waits for the next hop's
// address, and a later failure is reported with a null transaction.
Transaction* CallLegMgr::SendInCall(CallLeg* leg, const char* method, int* rc) {
  *rc = QS_ERR_BADPARAM;
  if (!IsLeg(leg) || method == nullptr || !IsToken(method)) {
    *rc = QS_ERR_BADPARAM;
    return nullptr;
  }
  // These four have their own paths, which keep the state of the leg in step, so they are refused
  // here.
  if (strcasecmp(method, "INVITE") == 0 || strcasecmp(method, "ACK") == 0 ||
      strcasecmp(method, "BYE") == 0 || strcasecmp(method, "CANCEL") == 0) {
    *rc = QS_ERR_ILLEGAL_ACTION;
    return nullptr;
  }
  if (leg->m_state != CALL_LEG_STATE_CONNECTED && leg->m_state != CALL_LEG_STATE_PROCEEDING &&
      leg->m_state != CALL_LEG_STATE_ACCEPTED) {
    *rc = QS_ERR_ILLEGAL_ACTION;
    return nullptr;
  }
  uint64_t id = leg->m_id;
  // Copied because the caller's text may be gone when the lookup completes and the method is
  // needed again.
  std::string name = method;
  if (AwaitHop(leg, [this, id, name](bool resolved) {
        CallLeg* l = Find(id);
        if (l == nullptr) return;
        int again = QS_OK;
        /* sent, or waiting again: the hop changed while its lookup ran */
        if (resolved && (SendInCall(l, name.c_str(), &again) != nullptr || again == QS_OK)) return;
        /* a failed lookup, or a request that cannot go now, is its send
         * failure; there is no transaction to name */
        Log(LOG_ERROR, "call leg %p: %s not sent (%d)", static_cast<void*>(l), name.c_str(),
            resolved ? again : QS_ERR_UNKNOWN);
        if (m_ev.transc_state_changed) m_ev.transc_state_changed(l, nullptr, LEG_TRANSC_CLIENT_MSG_SEND_FAILURE);
      })) {
    *rc = QS_OK; /* it waits for the next hop's lookup */
    return nullptr;
  }
  std::unique_ptr<Message> m = NewInDialogRequest(leg, method, ++leg->m_cseq);
  if (!m) {
    *rc = QS_ERR_BADPARAM;
    return nullptr;
  }
  if (strcasecmp(method, "UPDATE") == 0) {
    std::string contact = LocalContact(leg, AF_INET);
    if (!contact.empty()) osip_message_set_contact(m->raw(), contact.c_str());
    // The owner's preference comes first, then the interval last agreed with the peer. With
    // neither the header is left out. An interval of 1800 with the refresher named gives
    // "1800;refresher=uac".
    int se = leg->m_pref_se > 0 ? leg->m_pref_se : leg->m_se;
    if (se > 0) {
      m->AddHeader("Session-Expires",
                   (std::to_string(se) + (leg->m_pref_refresher ? ";refresher=uac" : "")).c_str());
      int mse = leg->m_pref_min_se > 0 ? leg->m_pref_min_se : leg->m_min_se;
      if (mse > 0) m->AddHeader("Min-SE", std::to_string(mse).c_str());
    }
  }
  // The owner's headers and body are taken only now that the request is built. While it waited for
  // a lookup they stayed in the leg.
  TakeBody(leg, m.get());
  if (m->raw()->content_length == nullptr) osip_message_set_content_length(m->raw(), "0");
  TransportAddress to;
  if (!Destination(leg, false, &to)) {
    *rc = QS_ERR_BADPARAM;
    return nullptr;
  }
  return SendLegRequest(leg, std::move(m), to, rc);
}

int CallLegMgr::RespondInCall(CallLeg* leg, Transaction* t, int status,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  if (!IsLeg(leg) || t == nullptr || !m_transc.Exists(t)) return QS_ERR_BADPARAM;
  int rc = m_transc.Respond(t, status, nullptr, headers);
  // Only a final response is reported; a provisional one leaves the transaction open for another
  // answer.
  if (rc == QS_OK && status >= 200 && m_ev.transc_state_changed)
    m_ev.transc_state_changed(leg, t, LEG_TRANSC_SERVER_FINAL_RESPONSE_SENT);
  return rc;
}

/* ---- received messages ------------------------------------------------ */

CallLeg* CallLegMgr::FindDialog(const Message& m, bool incoming_request) {
  std::string call_id;
  if (!m.GetHeader(HeaderType::CallId, 0, &call_id)) return nullptr;
  std::string from_tag = header_tag(m, HeaderType::From);
  std::string to_tag = header_tag(m, HeaderType::To);
  // Our own tag is in To of a request we receive and in From of messages that answer ours, so the
  // direction decides which tag is compared with which.
  const std::string& local = incoming_request ? to_tag : from_tag;
  const std::string& remote = incoming_request ? from_tag : to_tag;
  for (auto& e : m_legs) {
    CallLeg* l = e.second.get();
    if (l->m_call_id != call_id || l->m_local_tag != local) continue;
    // A different remote tag rules a leg out only when both are known. A leg that has not learned
    // the peer's tag yet is matched by Call-ID and our own tag.
    if (!l->m_remote_tag.empty() && !remote.empty() && l->m_remote_tag != remote) continue;
    return l;
  }
  return nullptr;
}

// True means the message was taken over and will be freed here; false leaves it with the caller.
// INVITE, ACK and all responses to INVITE are taken, and the rest is left to the caller.
bool CallLegMgr::OnMessage(Message* raw, const TransportAddress& from) {
  if (raw->is_request()) {
    if (strcasecmp(raw->method(), "INVITE") == 0) {
      OnInviteRequest(std::unique_ptr<Message>(raw), from);
      return true;
    }
    if (strcasecmp(raw->method(), "ACK") == 0) {
      OnAck(std::unique_ptr<Message>(raw));
      return true;
    }
    return false;
  }
  if (strcasecmp(raw->cseq_method().c_str(), "INVITE") != 0) return false;
  std::unique_ptr<Message> msg(raw);
  std::string branch = msg->via_branch(0);
  // The top Via of a response is the one we wrote, so its branch names the INVITE it answers. An
  // INVITE that was replaced by a newer one is no longer found here.
  for (auto& e : m_legs) {
    CallLeg* l = e.second.get();
    if (l->m_ic && l->m_ic->branch == branch) {
      OnInviteResponse(l, std::move(msg));
      return true;
    }
  }
  /* a retransmitted final response of a finished INVITE: the same ACK */
  auto it = m_linger.find(branch);
  if (it != m_linger.end() && msg->status() >= 200) m_transport.Send(it->second.bytes, it->second.to);
  return true;
}

// Takes the peer's tag, Contact and route from a response to the first INVITE. It runs for each
// provisional above 100 and for the 2xx, so the values of the latest response count, also when
// another branch of a fork answers.
void CallLegMgr::LoadDialogFromResponse(CallLeg* leg, const Message& m) {
  std::string tag = header_tag(m, HeaderType::To);
  if (!tag.empty()) leg->m_remote_tag = tag;
  std::string contact;
  if (m.GetHeader(HeaderType::Contact, 0, &contact)) {
    std::string u = uri_of(contact);
    if (!u.empty()) leg->m_remote_target = u;
  }
  /* the UAC's route set is the Record-Route of the response, reversed
   * (RFC 3261 12.1.2) */
  std::vector<std::string> rr;
  std::string v;
  for (int i = 0; m.GetHeader(HeaderType::RecordRoute, i, &v); ++i) rr.push_back(v);
  // A provisional response without Record-Route leaves the earlier list standing. A final one
  // replaces it even when it has none.
  if (!rr.empty() || m.status() >= 200) {
    // The proxy nearest the peer stands first in the response. "P2, P1" becomes "P1, P2", so our
    // requests go to P1 first.
    std::reverse(rr.begin(), rr.end());
    leg->m_route_set = rr;
  }
}

void CallLegMgr::StartSessionTimer(CallLeg* leg, const Message& m) {
  std::string se;
  // Without the header a timer already running goes on unchanged.
  if (!m.GetHeaderByName("Session-Expires", 0, &se)) return;
  /* RFC 4028 7.2, 9: a session timer runs only where both sides took it
   * up: in a response, when our request offered "timer"; in a peer's
   * request, when the peer offered it */
  bool offered = m.is_request() ? list_has(m, "Supported", "timer") || list_has(m, "Require", "timer")
                                : csv_has(m_set.supported, "timer");
  if (!offered) {
    Log(LOG_DEBUG, "call leg %p: Session-Expires without \"timer\" offered is not acted on",
        static_cast<void*>(leg));
    return;
  }
  uint32_t secs = number_of(se);
  if (secs == 0) return;
  /* a peer's interval of any size: kept within an int, timed in 64 bits */
  const uint32_t kMaxSecs = 0x7fffffffu;
  if (secs > kMaxSecs) secs = kMaxSecs;
  /* RFC 4028 5: never below 90 s, nor below our own Min-SE */
  int own_min = leg->m_pref_min_se > 0 ? leg->m_pref_min_se : m_set.min_se;
  /* a floor lowered below 90 s (tests) stands alone */
  uint32_t floor = static_cast<uint32_t>(
      m_set.session_floor_s < 90 ? std::max(m_set.session_floor_s, 1) : std::max({m_set.session_floor_s, own_min, 1}));
  if (secs < floor) secs = floor;
  leg->m_se = static_cast<int>(secs);
  std::string mse;
  if (m.GetHeaderByName("Min-SE", 0, &mse))
    leg->m_min_se = static_cast<int>(std::min<uint32_t>(number_of(mse), kMaxSecs));
  bool uac_refreshes = strcasestr(se.c_str(), "refresher=uas") == nullptr;
  bool we_are_uac = leg->m_direction == CALL_LEG_DIRECTION_OUTGOING;
  leg->m_refresher_local = uac_refreshes == we_are_uac;
  // Each accepted refresh comes through here, so the old timer is replaced and the session's time
  // starts again.
  m_engine.CancelTimer(leg->m_session_timer);
  uint64_t id = leg->m_id;
  /* RFC 4028 section 10: the refresher refreshes at half the interval;
   * the other side ends the session if nothing came by the interval less
   * min(32, interval/3) seconds */
  const uint64_t ms64 = leg->m_refresher_local ? uint64_t(secs) * 500u
                                                : uint64_t(secs - std::min<uint32_t>(32, secs / 3)) * 1000u;
  // For 1800 seconds the refresher is alerted after 900 s, and the other side expires after 1800 -
  // min(32, 600) = 1768 s. For 90 seconds these are 45 s and 90 - 30 = 60 s.
  const uint32_t ms = ms64 > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(ms64);
  leg->m_session_timer = m_engine.StartTimer(ms, [this, id] {
    CallLeg* l = Find(id);
    if (l == nullptr) return;
    l->m_session_timer = 0;
    if (l->m_refresher_local) {
      // Only an alert: the owner has to start the refresh, for instance with SessionRefresh. The
      // timer does not repeat by itself.
      if (m_ev.session_refresh_alert) m_ev.session_refresh_alert(l);
    } else if (m_ev.session_notification) {
      m_ev.session_notification(l, SESSION_TIMER_EXPIRED, nullptr);
    }
  });
}

// Handles each response to the current INVITE: first copies after the end, then provisional, 2xx
// and error responses. An owner callback may destroy the leg, so it is fetched again by id before
// the code goes on with it.
void CallLegMgr::OnInviteResponse(CallLeg* leg, std::unique_ptr<Message> msg) {
  CallLeg::InviteClient* ic = leg->m_ic.get();
  int status = msg->status();
  uint64_t id = leg->m_id;
  // The INVITE is already finished. A final response gets the stored ACK again, if there is one,
  // and provisional ones are dropped.
  if (ic->final) {
    if (status >= 200) {
      auto it = m_linger.find(ic->branch);
      if (it != m_linger.end()) m_transport.Send(it->second.bytes, it->second.to);
    }
    return;
  }
  m_engine.CancelTimer(ic->timer_a);
  ic->timer_a = 0;
  if (status < 200) {
    if (status == 100) {
      ic->provisional = true; /* Timer A stops: the peer has the INVITE */
      // A 100 is not passed on: the owner hears nothing, the leg stays INVITING and Timer B keeps
      // running. It does not trigger a pending drop either.
      return;
    }
    // An earlier 100 has already set the provisional flag. For a new call the state INVITING shows
    // that no response from 101 to 199 has come yet.
    bool first = !ic->provisional || leg->m_state == CALL_LEG_STATE_INVITING;
    ic->provisional = true;
    // The peer may now ring for longer than 64*T1, so Timer B must not end the call. What limits
    // the wait from here is the provisional timer, if one is set.
    m_engine.CancelTimer(ic->timer_b);
    ic->timer_b = 0;
    if (first && ic->reinvite && m_set.provisional_timer_ms > 0 && ic->timer_prov == 0) {
      /* a re-INVITE left at a provisional answer is CANCELled when the
       * provisional timer ends (RFC 3261 9.1) */
      ic->timer_prov = m_engine.StartTimer(m_set.provisional_timer_ms, [this, id] { ReinviteTimedOut(id); });
    }
    if (first && !ic->reinvite && m_set.provisional_timer_ms > 0) {
      ic->timer_prov = m_engine.StartTimer(m_set.provisional_timer_ms, [this, id] {
        CallLeg* l = Find(id);
        if (l == nullptr || !l->m_ic || l->m_ic->final) return;
        l->m_ic->final = true;
        SetState(l, CALL_LEG_STATE_PROCEEDING_TIMEOUT, CALL_LEG_REASON_LOCAL_TIME_OUT);
      });
    }
    if (!ic->reinvite) LoadDialogFromResponse(leg, *msg);
    bool reliable = list_has(*msg, "Require", "100rel");
    // The leg owns the last message received, so the pointer given to the callbacks holds until
    // the next message replaces it.
    leg->m_received = std::move(msg);
    if (m_ev.msg_received) m_ev.msg_received(leg, leg->m_received.get());
    if ((leg = Find(id)) == nullptr) return;
    if (reliable && m_ev.provisional_received) m_ev.provisional_received(leg, leg->m_received.get());
    if ((leg = Find(id)) == nullptr) return;
    // Sent after the callbacks, and only when our settings list supported extensions at all.
    if (reliable && !m_set.supported.empty()) SendPrack(leg, *leg->m_received);
    if (ic->reinvite) {
      if (leg->m_modify == MODIFY_STATE_REINVITE_SENT)
        SetModify(leg, MODIFY_STATE_REINVITE_PROCEEDING, CALL_LEG_REASON_REMOTE_PROVISIONAL_RESP);
      return;
    }
    if (leg->m_drop_pending && !leg->m_cancel_sent) {
      /* the drop remembered while INVITING: CANCEL now (RFC 3261 9.1) */
      leg->m_drop_pending = false;
      if (SendCancel(leg) == QS_OK)
        SetState(leg, CALL_LEG_STATE_CANCELLING, CALL_LEG_REASON_LOCAL_CANCELLING);
      return;
    }
    if (leg->m_state == CALL_LEG_STATE_INVITING)
      SetState(leg, CALL_LEG_STATE_PROCEEDING, CALL_LEG_REASON_REMOTE_PROVISIONAL_RESP);
    return;
  }
  ic->final = true;
  m_engine.CancelTimer(ic->timer_b);
  m_engine.CancelTimer(ic->timer_prov);
  ic->timer_b = ic->timer_prov = 0;
  if (status < 300) {
    if (!ic->reinvite) LoadDialogFromResponse(leg, *msg);
    else {
      std::string contact;
      // A re-INVITE's answer may move the peer's target, but the tag and the route set of the
      // dialog stay as they were.
      if (msg->GetHeader(HeaderType::Contact, 0, &contact) && !uri_of(contact).empty())
        leg->m_remote_target = uri_of(contact);
    }
    StartSessionTimer(leg, *msg);
    leg->m_received = std::move(msg);
    if (m_ev.msg_received) m_ev.msg_received(leg, leg->m_received.get());
    if ((leg = Find(id)) == nullptr) return;
    if (ic->reinvite) {
      // With manual ACK the leg waits here until the owner calls Ack, or Disconnect for a new
      // call. Otherwise the ACK goes out at once without a body.
      if (m_set.manual_ack_2xx) {
        SetModify(leg, MODIFY_STATE_REINVITE_REMOTE_ACCEPTED, CALL_LEG_REASON_REMOTE_ACCEPTED);
      } else {
        SendAck(leg, ic->cseq, false);
        SetModify(leg, MODIFY_STATE_IDLE, CALL_LEG_REASON_ACK_SENT);
      }
      return;
    }
    if (leg->m_drop_pending || leg->m_cancel_sent) {
      /* a 200 that crossed our CANCEL (or came before the CANCEL could
       * go): the call is ACKed, then ended with BYE */
      leg->m_drop_pending = false;
      SendAck(leg, ic->cseq, false);
      // Set without a report: the owner asked for the end of this call and is not shown a
      // connected one in between.
      leg->m_state = CALL_LEG_STATE_CONNECTED;
      if (SendBye(leg) == QS_OK)
        SetState(leg, CALL_LEG_STATE_DISCONNECTING, CALL_LEG_REASON_LOCAL_DISCONNECTING);
      else
        Terminate(leg);
      return;
    }
    if (m_set.manual_ack_2xx) {
      SetState(leg, CALL_LEG_STATE_REMOTE_ACCEPTED, CALL_LEG_REASON_REMOTE_ACCEPTED);
    } else {
      SendAck(leg, ic->cseq, false);
      SetState(leg, CALL_LEG_STATE_CONNECTED, CALL_LEG_REASON_CALL_CONNECTED);
    }
    return;
  }
  /* 300-699: the transaction ACKs it itself, on its own branch (17.1.1.3) */
  {
    std::unique_ptr<Message> ack(Message::NewRequest("ACK", leg->m_request_uri.c_str()));
    std::unique_ptr<Message> inv(Message::Parse(ic->request.data(), ic->request.size()));
    if (ack && inv) {
      std::string via, from, to;
      inv->GetHeader(HeaderType::Via, 0, &via);
      inv->GetHeader(HeaderType::From, 0, &from);
      // To is taken from the response and not from the INVITE, because the tag the peer added has
      // to be in the ACK.
      msg->GetHeader(HeaderType::To, 0, &to);
      char cseq_text[64];
      snprintf(cseq_text, sizeof cseq_text, "%u ACK", ic->cseq);
      osip_message_set_via(ack->raw(), via.c_str());
      osip_message_set_from(ack->raw(), from.c_str());
      osip_message_set_to(ack->raw(), to.c_str());
      osip_message_set_call_id(ack->raw(), leg->m_call_id.c_str());
      osip_message_set_cseq(ack->raw(), cseq_text);
      ack->AddHeader("Max-Forwards", "70");
      osip_message_set_content_length(ack->raw(), "0");
      std::string bytes;
      if (ack->Encode(&bytes) > 0) {
        m_transport.Send(bytes, ic->peer);
        // Kept under the INVITE's branch, so a repeated error response is answered with the same
        // ACK.
        Linger(ic->branch, bytes, ic->peer, false);
      }
    }
  }
  leg->m_received = std::move(msg);
  if (m_ev.msg_received) m_ev.msg_received(leg, leg->m_received.get());
  if ((leg = Find(id)) == nullptr) return;
  CallLegReason reason = status >= 600   ? CALL_LEG_REASON_GLOBAL_FAILURE
                         : status >= 500 ? CALL_LEG_REASON_SERVER_FAILURE
                                         : CALL_LEG_REASON_REQUEST_FAILURE;
  if (status == 422 && m_ev.session_notification) {
    // Reported ahead of the state change, so the owner can read the response, its Min-SE for
    // example, before it learns that the request failed.
    m_ev.session_notification(leg, SESSION_TIMER_422_RECEIVED, leg->m_received.get());
    if ((leg = Find(id)) == nullptr) return;
  }
  if (ic->reinvite) {
    if (status == 401 || status == 407) {
      // The leg remains CONNECTED and m_received holds the challenge, which is what Authenticate
      // needs to send the re-INVITE again.
      SetModify(leg, MODIFY_STATE_IDLE, CALL_LEG_REASON_AUTH_NEEDED);
      return;
    }
    SetModify(leg, MODIFY_STATE_REINVITE_RESPONSE_RCVD, reason);
    if ((leg = Find(id)) == nullptr) return;
    // The error response is reported first, and IDLE follows because the ACK has already gone. A
    // new re-INVITE is then possible.
    SetModify(leg, MODIFY_STATE_IDLE, CALL_LEG_REASON_ACK_SENT);
    return;
  }
  // True when the owner asked for the end of the call, whether or not the CANCEL has gone. Such a
  // call must not stop in a state that waits for the owner to try again.
  bool dropping = leg->m_drop_pending || leg->m_cancel_sent;
  if (leg->m_cancel_sent && status == 487) {
    SetState(leg, CALL_LEG_STATE_DISCONNECTED, CALL_LEG_REASON_LOCAL_CANCELLING);
  } else if (status >= 300 && status < 400 && !dropping) {
    SetState(leg, CALL_LEG_STATE_REDIRECTED, CALL_LEG_REASON_REDIRECTED);
    return; /* the owner terminates the leg */
  } else if ((status == 401 || status == 407) && !dropping) {
    SetState(leg, CALL_LEG_STATE_UNAUTHENTICATED, CALL_LEG_REASON_AUTH_NEEDED);
    return; /* the owner authenticates or terminates */
  } else if (status == 503 && !dropping) {
    SetState(leg, CALL_LEG_STATE_MSG_SEND_FAILURE, CALL_LEG_REASON_503_RECEIVED);
    return; /* the owner terminates, or tries another address */
  } else if (dropping && (status == 401 || status == 407 || (status >= 300 && status < 400))) {
    /* a dropped call is not authenticated or redirected: it ends here */
    leg->m_drop_pending = false;
    Terminate(leg);
    return;
  } else {
    // All other failures end the call, with the reason by class: a 486 is a request failure, a 500
    // a server failure and a 603 a global failure.
    SetState(leg, CALL_LEG_STATE_DISCONNECTED, reason);
  }
  if ((leg = Find(id)) != nullptr) PostTerminate(leg, CALL_LEG_REASON_CALL_TERMINATED);
}

// The checks go from cheap to costly and their order matters: known copies are absorbed or
// answered first, then malformed requests, then requests with a To tag, then merged ones, then the
// limit. Only what passes all of them gets a new leg.
void CallLegMgr::OnInviteRequest(std::unique_ptr<Message> msg, const TransportAddress& from) {
  /* the INVITE server transaction it belongs to (RFC 3261 17.2.3, with
   * RFC 2543's matching for a branch without the cookie) */
  const std::string key = ServerTransactionKey(*msg, "INVITE");
  /* a copy of an INVITE already accepted: absorbed, unanswered, unseen
   * by the owner (RFC 6026 7.1); the 2xx is resent by its own timer */
  if (m_accepted.count(key) != 0) return;
  /* a retransmitted INVITE: the last response again */
  for (auto& e : m_legs) {
    CallLeg* l = e.second.get();
    if (l->m_is && l->m_is->key == key) {
      // If the owner has not responded yet there is nothing to repeat, and the copy is dropped.
      if (!l->m_is->last_response.empty()) m_transport.Send(l->m_is->last_response, l->m_is->peer);
      return;
    }
  }
  auto it = m_linger.find(key);
  if (it != m_linger.end()) {
    m_transport.Send(it->second.bytes, it->second.to);
    return;
  }
  /* answers sent without a call leg; kept (bounded) for retransmissions
   * and the ACK unless stateless */
  auto answer = [&](int status, const char* extra_name = nullptr, const char* extra_value = nullptr,
                    bool stateless = false) {
    std::unique_ptr<Message> r(Message::NewResponse(status, nullptr));
    if (!r) return;
    r->CopyResponseHeaders(*msg);
    if (r->raw()->to != nullptr) {
      osip_generic_param_t* tag = nullptr;
      // No leg exists to lend its tag, so a new one is made. The stored bytes are repeated for
      // copies of the INVITE, which keeps that tag the same each time.
      if (osip_generic_param_get_byname(&r->raw()->to->gen_params, const_cast<char*>("tag"), &tag) != 0) osip_to_set_tag(r->raw()->to, osip_strdup(NewTag().c_str()));
    }
    if (extra_name != nullptr) r->AddHeader(extra_name, extra_value);
    osip_message_set_content_length(r->raw(), "0");
    std::string bytes;
    if (r->Encode(&bytes) > 0) {
      m_transport.Send(bytes, from);
      // Marked as leg-less, so Linger counts it against the limit. If the limit is reached the
      // answer has still been sent once.
      if (!stateless) Linger(key, bytes, from, true, true);
    }
  };
  std::string call_id, from_v, to_v;
  if (!msg->GetHeader(HeaderType::CallId, 0, &call_id) || !msg->GetHeader(HeaderType::From, 0, &from_v) ||
      !msg->GetHeader(HeaderType::To, 0, &to_v) || msg->raw()->cseq == nullptr) {
    answer(400);
    return;
  }
  std::string to_tag = header_tag(*msg, HeaderType::To);
  // A To tag means the INVITE claims to belong to an existing dialog. It is handled as a re-INVITE
  // and does not create a leg.
  if (!to_tag.empty()) {
    CallLeg* leg = FindDialog(*msg, true);
    if (leg == nullptr) {
      answer(481);
      return;
    }
    // The number must be higher than the last one seen from the peer. Retransmissions have been
    // dealt with above, so a lower or equal one here is out of order.
    if (msg->cseq_number() <= leg->m_remote_cseq) {
      answer(500);
      return;
    }
    if (leg->m_state != CALL_LEG_STATE_CONNECTED || leg->m_modify != MODIFY_STATE_IDLE) {
      /* RFC 3261 14.2: 491 while our own re-INVITE is pending, 500 with
       * Retry-After while another is being answered */
      if (leg->m_modify == MODIFY_STATE_REINVITE_SENT || leg->m_modify == MODIFY_STATE_REINVITE_PROCEEDING)
        answer(491);
      else
        answer(500, "Retry-After", "1");
      return;
    }
    leg->m_remote_cseq = msg->cseq_number();
    auto is = std::make_unique<CallLeg::InviteServer>();
    is->reinvite = true;
    is->key = key;
    is->peer = from;
    is->cseq = msg->cseq_number();
    std::string contact;
    if (msg->GetHeader(HeaderType::Contact, 0, &contact) && !uri_of(contact).empty())
      leg->m_remote_target = uri_of(contact);
    /* Record-Route of a re-INVITE on a connected leg */
    std::vector<std::string> rr;
    std::string v;
    for (int i = 0; msg->GetHeader(HeaderType::RecordRoute, i, &v); ++i) rr.push_back(v);
    if (!rr.empty()) {
      if (leg->m_ignore_rr) {
        // The flag keeps the dialog's route set as it is. The list is held only so that
        // RespondInvite can echo it, and it is dropped after the final response.
        leg->m_temp_rr = rr;
        Log(LOG_DEBUG, "call leg %p: temporary Record-Route headers were loaded",
            static_cast<void*>(leg));
      } else {
        /* a received request's Record-Route is taken in order (RFC 3261
         * 12.1.1), whichever side placed the call */
        leg->m_route_set = rr;
      }
    }
    leg->m_received = std::move(msg);
    /* the server transaction keeps its own copy of the request */
    std::string bytes;
    // Encoding and parsing again gives an independent copy. m_received is replaced by later
    // messages, while the responses must still copy their headers from this INVITE.
    leg->m_received->Encode(&bytes);
    is->request.reset(Message::Parse(bytes.data(), bytes.size()));
    if (!is->request) return;
    leg->m_is = std::move(is);
    uint64_t id = leg->m_id;
    if (m_ev.msg_received) m_ev.msg_received(leg, leg->m_received.get());
    if ((leg = Find(id)) == nullptr) return;
    StartSessionTimer(leg, *leg->m_received);
    SetModify(leg, MODIFY_STATE_REINVITE_RCVD, CALL_LEG_REASON_REMOTE_INVITING);
    return;
  }
  if (Merged(call_id, header_tag(*msg, HeaderType::From), msg->cseq_number(), key)) {
    /* the same request reached us along another path (a forking proxy
     * upstream): one of them is served, the others get 482 */
    answer(482);
    return;
  }
  if (m_legs.size() >= m_max) {
    /* no leg free: sent once, statelessly (RFC 3261 8.2.7), so that a
     * flood beyond the sessions costs one send per request and no state */
    answer(503, "Retry-After", "5", true);
    return;
  }
  CallLeg* leg = Create(nullptr);
  leg->m_direction = CALL_LEG_DIRECTION_INCOMING;
  leg->m_call_id = call_id;
  std::string tag;
  // From is the peer and its tag becomes the remote tag. The To text is kept without a tag, since
  // ours is added when we send.
  if (!split_tag(from_v.c_str(), &leg->m_from, &leg->m_remote_tag) ||
      !split_tag(to_v.c_str(), &leg->m_to, &tag)) {
    Destroy(leg);
    answer(400);
    return;
  }
  leg->m_request_uri = msg->uri_text();
  leg->m_remote_cseq = msg->cseq_number();
  leg->m_received_from = from;
  // Our own requests in this dialog go by the transport the call came in on.
  leg->m_transport = from.type == TransportType::Tcp || from.type == TransportType::Tls ? from.type
                                                                                     : TransportType::Udp;
  std::string contact;
  if (msg->GetHeader(HeaderType::Contact, 0, &contact)) leg->m_remote_target = uri_of(contact);
  std::string v;
  // In the order received, unlike LoadDialogFromResponse: for the called side the first entry is
  // already the nearest proxy.
  for (int i = 0; msg->GetHeader(HeaderType::RecordRoute, i, &v); ++i) leg->m_route_set.push_back(v);
  // Require outranks Supported when both name the option. Provisional reads the value to decide
  // whether a reliable response is allowed.
  leg->m_remote_100rel = list_has(*msg, "Require", "100rel")     ? 1
                         : list_has(*msg, "Supported", "100rel") ? 0
                                                                 : -1;
  auto is = std::make_unique<CallLeg::InviteServer>();
  is->key = key;
  is->peer = from;
  is->cseq = msg->cseq_number();
  std::string bytes;
  msg->Encode(&bytes);
  is->request.reset(Message::Parse(bytes.data(), bytes.size()));
  if (!is->request) {
    Destroy(leg);
    answer(400);
    return;
  }
  leg->m_is = std::move(is);
  leg->m_received = std::move(msg);
  uint64_t id = leg->m_id;
  // The owner first learns of the leg, then sees the INVITE, then gets OFFERING. It can attach its
  // data to the leg in the first step, and it may destroy the leg at each step.
  if (m_ev.created) m_ev.created(leg);
  if ((leg = Find(id)) == nullptr) return;
  if (m_ev.msg_received) m_ev.msg_received(leg, leg->m_received.get());
  if ((leg = Find(id)) == nullptr) return;
  // In this state the leg accepts Provisional, Accept and Reject.
  SetState(leg, CALL_LEG_STATE_OFFERING, CALL_LEG_REASON_REMOTE_INVITING);
}

void CallLegMgr::OnAck(std::unique_ptr<Message> msg) {
  /* the INVITE of an error response: by the ACK's To tag (a re-INVITE
   * carried it), or without it (the tag is the response's) */
  auto it = m_linger.find(ServerTransactionKey(*msg, "INVITE"));
  if (it == m_linger.end()) it = m_linger.find(ServerTransactionKey(*msg, "INVITE", false));
  if (it != m_linger.end()) {
    /* the ACK of an error response: Timer G stops */
    m_engine.CancelTimer(it->second.timer);
    // The entry itself stays until its end timer, so a late copy of the INVITE is not taken for a
    // new call.
    it->second.timer = 0;
    return;
  }
  CallLeg* leg = FindDialog(*msg, true);
  // The ACK of a 2xx has a branch of its own, so it is matched by dialog and CSeq, not by the
  // transaction key. The number has to be that of the INVITE we accepted.
  if (leg == nullptr || !leg->m_is || !leg->m_is->final_2xx ||
      msg->cseq_number() != leg->m_is->cseq)
    return; /* a retransmitted ACK, or a stray one */
  leg->m_is->final_2xx = false;
  m_engine.CancelTimer(leg->m_is->timer_g);
  m_engine.CancelTimer(leg->m_is->timer_h);
  bool reinvite = leg->m_is->reinvite;
  // The INVITE is complete. Late copies of it are absorbed through the entry made by Accept2xx.
  leg->m_is.reset();
  leg->m_received = std::move(msg);
  uint64_t id = leg->m_id;
  if (m_ev.msg_received) m_ev.msg_received(leg, leg->m_received.get());
  if ((leg = Find(id)) == nullptr) return;
  if (reinvite) {
    SetModify(leg, MODIFY_STATE_IDLE, CALL_LEG_REASON_REMOTE_ACK);
    return;
  }
  if (leg->m_bye_after_2xx) {
    leg->m_bye_after_2xx = false;
    // The call was dropped before this ACK came. The BYE held back since then goes now, and
    // CONNECTED is not reported.
    leg->m_state = CALL_LEG_STATE_CONNECTED;
    if (SendBye(leg) != QS_OK) Terminate(leg);
    return;
  }
  SetState(leg, CALL_LEG_STATE_CONNECTED, CALL_LEG_REASON_REMOTE_ACK);
}

// Decides whether a request belongs to a call leg. True means that cb has been set and will handle
// the transaction; false leaves the request to others.
bool CallLegMgr::Claim(const Message& msg, const TransportAddress& /*from*/,
                       TranscMgr::OwnerCallback* cb) {
  if (strcasecmp(msg.method(), "CANCEL") == 0) {
    /* the INVITE it cancels (RFC 3261 9.2) */
    const std::string key = ServerTransactionKey(msg, "INVITE");
    for (auto& e : m_legs) {
      CallLeg* l = e.second.get();
      // The key is computed as if the CANCEL were an INVITE, because the two share the branch. An
      // INVITE without server state left is not found, and the CANCEL gets 481.
      if (l->m_is && l->m_is->key == key) {
        uint64_t id = l->m_id;
        *cb = [this, id](Transaction* t, TranscState s, TranscReason r) {
          OnInDialogTransc(id, t, s, r);
        };
        return true;
      }
    }
    /* RFC 3261 9.2: a CANCEL that matches no transaction gets 481 */
    *cb = [this](Transaction* t, TranscState s, TranscReason) {
      if (s == TRANSC_STATE_SERVER_GEN_REQUEST_RCVD) m_transc.Respond(t, 481, nullptr);
    };
    return true;
  }
  // Without a To tag the request is outside any dialog and is not for a call leg.
  if (header_tag(msg, HeaderType::To).empty()) return false;
  CallLeg* leg = FindDialog(msg, true);
  // A tag that matches no leg is still claimed, with id 0. Find then gives null in
  // OnInDialogTransc, which answers 481.
  uint64_t id = leg != nullptr ? leg->m_id : 0;
  *cb = [this, id](Transaction* t, TranscState s, TranscReason r) { OnInDialogTransc(id, t, s, r); };
  return true;
}

void CallLegMgr::OnInDialogTransc(uint64_t id, Transaction* t, TranscState s, TranscReason) {
  if (s != TRANSC_STATE_SERVER_GEN_REQUEST_RCVD) return;
  CallLeg* leg = Find(id);
  const Message* req = t->received();
  if (leg == nullptr || req == nullptr) {
    m_transc.Respond(t, 481, nullptr);
    return;
  }
  const char* method = req->method();
  if (strcasecmp(method, "CANCEL") == 0) {
    // The CANCEL gets its own 200 first, whether or not it can still have an effect. If the INVITE
    // has its final response already, nothing more happens.
    m_transc.Respond(t, 200, nullptr);
    if (m_ev.msg_received) m_ev.msg_received(leg, req);
    if ((leg = Find(id)) == nullptr || !leg->m_is || leg->m_is->final_sent) return;
    bool reinvite = leg->m_is->reinvite;
    RespondInvite(leg, 487, nullptr, false, false);
    if (reinvite) {
      leg->m_is.reset();
      SetModify(leg, MODIFY_STATE_REINVITE_CANCELLED, CALL_LEG_REASON_REMOTE_CANCELED);
      // The cancelled re-INVITE is reported first and IDLE follows, so the connected call can be
      // modified again.
      if ((leg = Find(id)) != nullptr) SetModify(leg, MODIFY_STATE_IDLE, CALL_LEG_REASON_REMOTE_CANCELED);
      return;
    }
    SetState(leg, CALL_LEG_STATE_CANCELLED, CALL_LEG_REASON_REMOTE_CANCELED);
    if ((leg = Find(id)) != nullptr) PostTerminate(leg, CALL_LEG_REASON_CALL_TERMINATED);
    return;
  }
  uint32_t cseq = req->cseq_number();
  // A number equal to the last one is let through, and PRACK is exempt from the order check, as is
  // a request whose number reads as 0.
  if (cseq != 0 && cseq < leg->m_remote_cseq && strcasecmp(method, "PRACK") != 0) {
    m_transc.Respond(t, 500, nullptr); /* RFC 3261 12.2.2: out of order */
    return;
  }
  if (cseq > leg->m_remote_cseq) leg->m_remote_cseq = cseq;
  if (strcasecmp(method, "PRACK") == 0) {
    std::string rack;
    // number_of reads the first number of RAck, which is the RSeq. It must be that of the latest
    // reliable response, and that response must still be waiting.
    bool match = req->GetHeaderByName("RAck", 0, &rack) && number_of(rack) == leg->m_rseq &&
                 !leg->m_rel_response.empty();
    if (!match) {
      m_transc.Respond(t, 481, nullptr); /* RFC 3262 section 3 */
      return;
    }
    m_engine.CancelTimer(leg->m_rel_timer);
    leg->m_rel_timer = 0;
    // Emptying the stored response stops the repetition and makes a second PRACK for the same
    // number get 481.
    leg->m_rel_response.clear();
    m_transc.Respond(t, 200, nullptr);
    if (m_ev.msg_received) m_ev.msg_received(leg, req);
    return;
  }
  if (strcasecmp(method, "BYE") == 0) {
    bool take = false;
    // The owner may set take to answer the BYE later with ByeAccept. If it does not, the BYE is
    // answered with 200 below at once.
    if (m_ev.bye_created) m_ev.bye_created(leg, t, &take);
    if ((leg = Find(id)) == nullptr) return;
    if (leg->m_is && !leg->m_is->final_sent) {
      /* the INVITE still unanswered is ended with 487 (RFC 3261 15.1.2) */
      RespondInvite(leg, 487, nullptr, false, false);
    }
    if (take) {
      // ByeAccept compares against this pointer, so it has to be stored before the owner is told.
      leg->m_bye = t;
      if (m_ev.bye_state_changed) m_ev.bye_state_changed(leg, t, LEG_TRANSC_SERVER_REQUEST_RCVD);
      return;
    }
    leg->m_bye = t;
    ByeAccept(leg, t);
    return;
  }
  bool take = false;
  if (m_ev.transc_created) m_ev.transc_created(leg, t, &take);
  if ((leg = Find(id)) == nullptr) return;
  // A method nobody takes is answered with 501. When the owner takes it, it must answer with
  // RespondInCall.
  if (!take) {
    m_transc.Respond(t, 501, nullptr);
    return;
  }
  // An UPDATE restarts the session timer as soon as the owner takes it, before it has been
  // answered.
  if (strcasecmp(method, "UPDATE") == 0) StartSessionTimer(leg, *req);
  if (m_ev.transc_state_changed) m_ev.transc_state_changed(leg, t, LEG_TRANSC_SERVER_REQUEST_RCVD);
}

void CallLegMgr::OnClientTransc(uint64_t id, Transaction* t, TranscState s, TranscReason r) {
  // Other states of the transaction are passing ones. They leave the transaction running, and the
  // two tested here end it.
  if (s != TRANSC_STATE_CLIENT_GEN_FINAL_RESPONSE_RCVD && s != TRANSC_STATE_CLIENT_MSG_SEND_FAILURE)
    return;
  std::string method = t->method();
  CallLeg* leg = Find(id);
  if (leg != nullptr) {
    if (method == "BYE") {
      // Any final answer to the BYE ends the call, an error or a failed send included, as there is
      // nothing left to keep up.
      SetState(leg, CALL_LEG_STATE_DISCONNECTED, CALL_LEG_REASON_DISCONNECTED);
      if ((leg = Find(id)) != nullptr) PostTerminate(leg, CALL_LEG_REASON_CALL_TERMINATED);
    } else if (method != "CANCEL" && method != "PRACK") {
      if (t->received() != nullptr && t->received()->status() == 422 && m_ev.session_notification) {
        m_ev.session_notification(leg, SESSION_TIMER_422_RECEIVED, t->received());
        leg = Find(id);
      }
      if (leg != nullptr && t->received() != nullptr && method == "UPDATE" &&
          t->received()->status() < 300)
        StartSessionTimer(leg, *t->received());
      if (leg != nullptr && m_ev.transc_state_changed)
        m_ev.transc_state_changed(leg, t,
                                  s == TRANSC_STATE_CLIENT_MSG_SEND_FAILURE && r != TRANSC_REASON_503_RECEIVED
                                      ? LEG_TRANSC_CLIENT_MSG_SEND_FAILURE
                                      : LEG_TRANSC_CLIENT_FINAL_RESPONSE_RCVD);
    }
  }
  // The transaction is released here, unless a callback has ended it already. Owners must not keep
  // the pointer beyond their callback.
  if (m_transc.Exists(t)) m_transc.Terminate(t);
}

}  // namespace qs
