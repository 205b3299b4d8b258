/* Registration clients. */
#include <sys/time.h>  // oSIP's headers expect struct timeval

#include "qs_regclient.h"

#include <osipparser2/osip_parser.h>
#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "qs_callleg.h"

namespace qs {

namespace {

/* Decimal delta-seconds; -1 for an empty or non-numeric text. Values
 * beyond 32 bits saturate. */
long long delta_seconds(const char* v) {
  // GrantedExpiry passes a parameter's gvalue straight in, so an expires without a value arrives
  // as null and counts as unreadable, not as 0.
  if (v == nullptr) return -1;
  while (*v == ' ' || *v == '\t' || *v == '"') ++v;
  // A sign is refused too, so a negative result can only mean unreadable text, never a negative
  // time.
  if (*v < '0' || *v > '9') return -1;
  long long n = 0;
  for (; *v >= '0' && *v <= '9'; ++v) {
    n = n * 10 + (*v - '0');
    // Clamping inside the loop keeps the next step within 64 bits however many digits follow:
    // 99999999999 ends as 4294967295.
    if (n > 0xffffffffLL) n = 0xffffffffLL;
  }
  while (*v == ' ' || *v == '\t' || *v == '"') ++v;
  // Anything left after the number spoils it: "3600" in quotes gives 3600, while "3600s" gives -1.
  return *v == '\0' ? n : -1;
}

/* Two SIP URIs name the same address: scheme, user, host (without regard
 * to case) and port, 5060 when absent (RFC 3261 19.1.4, for what a
 * registrar echoes). */
bool same_address(const std::string& a, const std::string& b) {
  // Both start as null because the chain below stops at its first failure; the frees at the end
  // then release just what was created.
  osip_uri_t *ua = nullptr, *ub = nullptr;
  bool same = false;
  if (osip_uri_init(&ua) == 0 && osip_uri_init(&ub) == 0 && osip_uri_parse(ua, a.c_str()) == 0 &&
      osip_uri_parse(ub, b.c_str()) == 0 && ua->host != nullptr && ub->host != nullptr) {
    // A missing user equals an empty one, and case counts here, unlike in the host: sip:Bob@h and
    // sip:bob@h differ.
    auto eq = [](const char* x, const char* y) {
      return strcmp(x != nullptr ? x : "", y != nullptr ? y : "") == 0;
    };
    auto port = [](const char* p) { return p != nullptr ? atoi(p) : 5060; };
    // URI parameters are left out of the comparison, so an echoed Contact that gained or lost one
    // still matches.
    same = strcasecmp(ua->scheme ? ua->scheme : "sip", ub->scheme ? ub->scheme : "sip") == 0 &&
           eq(ua->username, ub->username) && strcasecmp(ua->host, ub->host) == 0 &&
           port(ua->port) == port(ub->port);
  }
  if (ua != nullptr) osip_uri_free(ua);
  if (ub != nullptr) osip_uri_free(ub);
  return same;
}

/* The registrar's URI. The registrar is given as a Request-URI, so a
 * text without angle brackets is the URI whole, parameters and all
 * (";transport=tls" must stay: it is what the REGISTER asks to travel
 * by); in angle brackets the URI is what they hold. */
std::string registrar_uri(const std::string& text) {
  if (text.find('<') != std::string::npos) return UriOfNameAddr(text);
  size_t s = text.find_first_not_of(" \t");
  if (s == std::string::npos) return "";
  size_t e = text.find_last_not_of(" \t");
  return text.substr(s, e - s + 1);
}

const char* transport_text(TransportType t) {
  return t == TransportType::Tls ? "TLS" : t == TransportType::Tcp ? "TCP" : "UDP";
}

}  // namespace

int RegClient::SetRegistrarAddress(const char* ip, uint16_t port, TransportType type, const char* name) {
  TransportAddress a;
  // The address is checked before a field is written, so a refused call leaves the earlier
  // destination in force.
  if (!MakeAddress(ip, port, &a)) return QS_ERR_BADPARAM;
  m_address_name = name != nullptr && name[0] != '\0' ? name : ip;
  /* TLS stays TLS: a REGISTER never falls back to a weaker transport */
  a.type = type == TransportType::Tcp || type == TransportType::Tls ? type : TransportType::Udp;
  m_address = a;
  // From now on Send uses this address instead of resolving the registrar URI. Nothing turns the
  // flag off again: a later Make with another registrar still goes here, until a redirect or
  // another call replaces the address.
  m_has_address = true;
  return QS_OK;
}

// The default alert timer runs on the engine, which is held by reference and so must outlive the
// manager. SetAlertTimer replaces both hooks together.
RegClientMgr::RegClientMgr(SelectEngine& engine, TranscMgr& transc, Authenticator& auth, size_t max)
    : m_engine(engine), m_transc(transc), m_auth(auth), m_max(max) {
  m_timer.start = [this](uint32_t ms, std::function<void()> fire) {
    return m_engine.StartTimer(ms, std::move(fire));
  };
  m_timer.cancel = [this](uint64_t id) { m_engine.CancelTimer(id); };
}

// A pending alert's callback captures this manager, so it must not fire once the manager is gone.
RegClientMgr::~RegClientMgr() {
  for (auto& c : m_clients)
    if (c.second->m_alert != 0) m_timer.cancel(c.second->m_alert);
}

void RegClientMgr::Log(int filter, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  LogFormatted(m_log, filter, format, ap);
  va_end(ap);
}

// Timer and transaction callbacks keep a client's id and look it up here when they run, since the
// client may have been erased meanwhile. Ids come from a counter that only grows, so an old id
// does not find a newer client.
RegClient* RegClientMgr::Find(uint64_t id) {
  auto it = m_clients.find(id);
  return it == m_clients.end() ? nullptr : it->second.get();
}

// Sends nothing yet. The manager owns the client, and the pointer stays valid until Terminate
// erases it. The From tag is drawn once here, so refreshes and authenticated resends carry the
// same one. Null means the limit is reached.
RegClient* RegClientMgr::Create(void* owner) {
  if (m_clients.size() >= m_max) return nullptr;
  auto c = std::make_unique<RegClient>();
  c->m_id = m_next++;
  c->m_owner = owner;
  c->m_tag = NewTag();
  RegClient* raw = c.get();
  m_clients[raw->m_id] = std::move(c);
  return raw;
}

// The new state is stored before the callback, which may itself end the client and free c. For
// that reason callers must not touch c after this returns.
void RegClientMgr::SetState(RegClient* c, RegClientState s, RegClientReason r) {
  c->m_state = s;
  if (m_ev.state_changed) m_ev.state_changed(c, s, r);
}

// Stores the texts given, then sends. It is refused while an earlier REGISTER is being answered,
// and also from the state callback inside Terminate, where the client still exists but is about to
// be erased.
int RegClientMgr::Make(RegClient* c, const char* from, const char* to, const char* registrar,
                       const char* contact) {
  if (c == nullptr || Find(c->m_id) != c) return QS_ERR_BADPARAM;
  if (c->m_state == REG_CLIENT_STATE_REGISTERING || c->m_state == REG_CLIENT_STATE_TERMINATED)
    return QS_ERR_ILLEGAL_ACTION;
  auto set = [](std::string* field, const char* text) {
    if (text != nullptr && text[0] != '\0') *field = text;
  };
  // All four texts are checked before one is stored, so a refused text leaves the previous set
  // whole.
  for (const char* t : {from, to, registrar, contact})
    if (t != nullptr && !IsSafeValue(t)) return QS_ERR_BADPARAM;
  set(&c->m_from, from);
  set(&c->m_to, to);
  set(&c->m_registrar, registrar);
  set(&c->m_contact, contact);
  // The Contact may stay empty: Send then leaves that header out.
  if (c->m_from.empty() || c->m_to.empty() || c->m_registrar.empty()) return QS_ERR_BADPARAM;
  // A new REGISTER starts without credentials; if the registrar challenges it, Authenticate
  // computes fresh ones.
  c->m_auth_name.clear();
  c->m_auth_value.clear();
  int rc = Send(c);
  if (rc == QS_OK) SetState(c, REG_CLIENT_STATE_REGISTERING, REG_CLIENT_REASON_USER_REQUEST);
  return rc;
}

// Answers the challenge in the last received response: m_auth fills in a header name and value,
// and Send adds them to a new REGISTER. The owner calls this after a 401 or 407 was reported;
// nothing here does so by itself.
int RegClientMgr::Authenticate(RegClient* c) {
  if (c == nullptr || Find(c->m_id) != c || !c->m_received) return QS_ERR_BADPARAM;
  int status = c->m_received->status();
  if (status != 401 && status != 407) return QS_ERR_ILLEGAL_ACTION;
  // OnTransc drops the kept challenge on each new 401 or 407, so one found here belongs to
  // m_received. After ClearAuthentication it is picked from that same response again.
  if (!c->m_challenge) {
    Challenge ch;
    if (PickChallenge(*c->m_received, &ch)) c->m_challenge.reset(new Challenge(ch));
  }
  if (!c->m_challenge) return QS_ERR_NOTSUPPORTED;
  /* the digest's uri is the REGISTER's Request-URI (RFC 2617 3.2.2), not
   * the name-addr text the registrar may have been given as */
  std::string ruri = registrar_uri(c->m_registrar);
  /* the secret hook is told the host the REGISTER went to (a proxy's, or
   * the registrar's as configured) */
  std::string dest = c->m_has_address ? c->m_address_name : UriHost(ruri);
  int rc = m_auth.Answer(*c->m_challenge, "REGISTER", ruri.c_str(), "", dest, &c->m_auth_name,
                         &c->m_auth_value);
  if (rc != QS_OK) return rc;
  rc = Send(c);
  // A refresh that is challenged leaves a REGISTERED client in that state, so its owner does not
  // see the registration drop while the credentials are on their way.
  if (rc == QS_OK && c->m_state != REG_CLIENT_STATE_REGISTERED)
    SetState(c, REG_CLIENT_STATE_REGISTERING, REG_CLIENT_REASON_USER_REQUEST);
  return rc;
}

// Sends no REGISTER to remove the binding. The client is still alive during the TERMINATED
// callback and is freed right after it.
int RegClientMgr::Terminate(RegClient* c) {
  if (c == nullptr || Find(c->m_id) != c) return QS_ERR_BADPARAM;
  if (c->m_alert != 0) m_timer.cancel(c->m_alert);
  if (c->m_transc != nullptr && m_transc.Exists(c->m_transc)) m_transc.Terminate(c->m_transc);
  // Copied out because erase takes its key by reference, and c->m_id lies in the object being
  // destroyed.
  uint64_t id = c->m_id;
  SetState(c, REG_CLIENT_STATE_TERMINATED, REG_CLIENT_REASON_USER_REQUEST);
  m_clients.erase(id);
  return QS_OK;
}

// Builds one REGISTER and hands it to a new transaction, for Make and Authenticate alike. The
// state is left to the caller. A return before SendRequest leaves an earlier transaction running.
int RegClientMgr::Send(RegClient* c) {
  TransportAddress to;
  if (c->m_has_address) {
    to = c->m_address;
  } else if (!UriAddress(registrar_uri(c->m_registrar), &to)) {
    Log(LOG_ERROR, "registration client %p: no address for %s", static_cast<void*>(c),
        c->m_registrar.c_str());
    return QS_ERR_BADPARAM;
  }
  // Made at the first send, when the local host for this destination can be asked for, and then
  // kept through refreshes, credentials and redirects.
  if (c->m_call_id.empty()) {
    std::string host;
    uint16_t port = 0;
    m_transc.LocalSentBy(to.family(), to.type, &host, &port);
    c->m_call_id = NewCallId(host);
  }
  // The brackets keep URI parameters apart from header parameters: sip:a@h;transport=tls becomes
  // <sip:a@h;transport=tls>, and the ;tag= added after it belongs to the From header.
  auto name_addr = [](const std::string& t) {
    return t.find('<') != std::string::npos ? t : "<" + t + ">";
  };
  std::unique_ptr<Message> m = NewDialogRequest("REGISTER", registrar_uri(c->m_registrar),
                                                name_addr(c->m_from) + ";tag=" + c->m_tag,
                                                name_addr(c->m_to), c->m_call_id, ++c->m_cseq);
  if (!m) return QS_ERR_BADPARAM;
  if (!c->m_contact.empty()) {
    /* the library hands "Contact:<uri>" or a bare URI */
    std::string ct = c->m_contact;
    if (strncasecmp(ct.c_str(), "Contact:", 8) == 0) ct = ct.substr(8);
    while (!ct.empty() && ct.front() == ' ') ct.erase(ct.begin());
    if (osip_message_set_contact(m->raw(), name_addr(ct).c_str()) != 0) return QS_ERR_BADPARAM;
  }
  // -1 sends no Expires, while 0 is sent and asks the registrar to remove the binding.
  if (c->m_expires >= 0) m->AddHeader("Expires", std::to_string(c->m_expires).c_str());
  if (!c->m_auth_name.empty()) m->AddHeader(c->m_auth_name.c_str(), c->m_auth_value.c_str());
  osip_message_set_content_length(m->raw(), "0");
  {
    /* the Via goes on now, so that the owner sees (and may rewrite) the
     * whole request once its destination is known */
    std::string host;
    uint16_t port = 0;
    if (m_transc.LocalSentBy(to.family(), to.type, &host, &port)) {
      const char* proto = to.type == TransportType::Tcp ? "TCP" : to.type == TransportType::Tls ? "TLS" : "UDP";
      m->PushVia(proto, host.c_str(), port, NewBranch().c_str());
    }
  }
  // Both hooks may still change the message. The second can stop it, and does so before the
  // running transaction is touched; the CSeq number is used up all the same.
  if (m_ev.final_dest_resolved) m_ev.final_dest_resolved(c, m.get());
  if (m_ev.msg_to_send && m_ev.msg_to_send(c, m.get()) != 0) return QS_ERR_ILLEGAL_ACTION;
  if (c->m_transc != nullptr && m_transc.Exists(c->m_transc)) m_transc.Terminate(c->m_transc);
  int rc = QS_OK;
  // The callback captures the id, not c, because the client may be gone when the transaction
  // reports.
  uint64_t id = c->m_id;
  // Redirect measures a 3xx target against this transport.
  c->m_sent_type = to.type;
  c->m_transc = m_transc.SendRequest(std::move(m), to,
                                     [this, id](Transaction* t, TranscState s, TranscReason r) {
                                       OnTransc(id, t, s, r);
                                     },
                                     &rc);
  return rc;
}

bool RegClientMgr::Redirect(RegClient* c, std::string& target, TransportAddress* next) const {
  /* RFC 3261 26.2.2, RFC 5630: a redirect keeps the transport the
   * REGISTER went by (TLS stays TLS, with the name check on the new
   * host); a target asking for a weaker one is refused */
  TransportType kept = c->m_sent_type;
  if (!UriAddress(target, next)) return false;
  // Searched in lower case, while target keeps its spelling for the next Request-URI.
  std::string lower = target;
  for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  bool named = lower.find(";transport=") != std::string::npos;
  bool sips = lower.compare(0, 5, "sips:") == 0;
  if (named || sips) {
    auto rank = [](TransportType t) { return t == TransportType::Tls ? 2 : t == TransportType::Tcp ? 1 : 0; };
    // After TCP, a target naming udp ranks 0 against 1 and is refused, while one naming tls ranks
    // 2 and raises the transport kept.
    if (rank(next->type) < rank(kept)) return false;
    kept = next->type;
  } else if (kept != TransportType::Udp) {
    /* the Request-URI names the transport, as the configured one did */
    target += kept == TransportType::Tls ? ";transport=tls" : ";transport=tcp";
  }
  /* TLS without a port in the URI goes to 5061 (RFC 3261 19.1.2) */
  if (kept == TransportType::Tls && !sips && next->port() == 5060 &&
      target.find(":5060") == std::string::npos) {
    // An explicit :5060 in the target is respected; otherwise sip:b.example after TLS goes to port
    // 5061. The text is copied first because MakeAddress writes into the same object.
    std::string ip = next->ip();
    if (!MakeAddress(ip.c_str(), 5061, next)) return false;
  }
  // Set last, since MakeAddress is not told a transport.
  next->type = kept;
  return true;
}

int RegClientMgr::GrantedExpiry(const RegClient& c, const Message& ok) const {
  std::string registered = UriOfNameAddr(c.m_contact.compare(0, 8, "Contact:") == 0
                                             ? c.m_contact.substr(8)
                                             : c.m_contact);
  bool have = false, unreadable = false;
  long long kept = 0;
  std::string v;
  for (int i = 0; ok.GetHeader(HeaderType::Contact, i, &v); ++i) {
    osip_contact_t* ct = nullptr;
    if (osip_contact_init(&ct) != 0) continue;
    if (osip_contact_parse(ct, v.c_str()) == 0 && ct->url != nullptr) {
      char* u = nullptr;
      std::string uri;
      if (osip_uri_to_str(ct->url, &u) == 0 && u != nullptr) uri = u;
      // This text comes from oSIP's allocator. With the pool installed the pointer lies 16 bytes
      // into its malloc chunk, so plain free() would not do.
      osip_free(u);
      // A 2xx lists all bindings of the address, those of other devices included, and their times
      // say nothing about ours.
      bool counts = m_ignore_matching || same_address(uri, registered);
      osip_generic_param_t* e = nullptr;
      if (counts && osip_contact_param_get_byname(ct, const_cast<char*>("expires"), &e) == 0 &&
          e != nullptr) {
        long long n = delta_seconds(e->gvalue);
        if (n < 0) {
          unreadable = true;
        } else if (!have) {
          kept = n;
          have = true;
        } else if ((n != 0 && n < kept) || kept == 0) {
          // Keeps the smallest nonzero value: for 0, 3600, 600, 0 it goes from 0 to 3600 to 600
          // and stays there.
          kept = n;
        }
      }
    }
    osip_contact_free(ct);
  }
  // An unreadable time on a Contact that counts is not replaced by the Expires header, but one
  // readable Contact is enough to ignore it.
  if (unreadable && !have) return -1;
  /* a Contact that carries expires=0 grants nothing, whatever Expires
   * says (RFC 3261 10.2.4: the binding is gone) */
  if (have) return static_cast<int>(std::min<long long>(kept, 0x7fffffff));
  {
    std::string ex;
    if (ok.GetHeaderByName("Expires", 0, &ex)) {
      long long n = delta_seconds(ex.c_str());
      return n < 0 ? -1 : static_cast<int>(std::min<long long>(n, 0x7fffffff));
    }
    // The registrar named no time, so the requested one is taken; it is -1 when none was sent,
    // which the caller treats as unreadable.
    return c.m_expires;
  }
  return static_cast<int>(std::min<long long>(kept, 0x7fffffff));
}

void RegClientMgr::OnTransc(uint64_t id, Transaction* t, TranscState s, TranscReason r) {
  if (s != TRANSC_STATE_CLIENT_GEN_FINAL_RESPONSE_RCVD && s != TRANSC_STATE_CLIENT_MSG_SEND_FAILURE)
    return;
  RegClient* c = Find(id);
  // A transaction that Send has since replaced, or whose client is gone, is ended without touching
  // any client's state.
  if (c == nullptr || c->m_transc != t) {
    if (m_transc.Exists(t)) m_transc.Terminate(t);
    return;
  }
  c->m_transc = nullptr;
  const Message* got = t->received();
  // The response is copied by encoding and parsing it, as a Message cannot be copied. This has to
  // come before the transaction is terminated.
  if (got != nullptr) {
    std::string bytes;
    got->Encode(&bytes);
    c->m_received.reset(Message::Parse(bytes.data(), bytes.size()));
  }
  m_transc.Terminate(t);
  // A failure caused by a 503 goes on below, so that msg_received still gets to see the response.
  if (s == TRANSC_STATE_CLIENT_MSG_SEND_FAILURE && r != TRANSC_REASON_503_RECEIVED) {
    SetState(c, REG_CLIENT_STATE_MSG_SEND_FAILURE,
             r == TRANSC_REASON_TIME_OUT ? REG_CLIENT_REASON_TRANSACTION_TIMEOUT
                                         : REG_CLIENT_REASON_NETWORK_ERROR);
    return;
  }
  if (!c->m_received) return;
  const Message& m = *c->m_received;
  if (m_ev.msg_received) m_ev.msg_received(c, &m);
  // The callback may have terminated the client, which frees c and with it the message m refers
  // to, so the lookup comes before either is used.
  if ((c = Find(id)) == nullptr) return;
  int status = m.status();
  if (status == 503) {
    SetState(c, REG_CLIENT_STATE_MSG_SEND_FAILURE, REG_CLIENT_REASON_503_RECEIVED);
    return;
  }
  if (status >= 200 && status < 300) {
    c->m_challenge.reset();
    // The earlier grant's alert goes first, so that a client has at most one pending.
    if (c->m_alert != 0) m_timer.cancel(c->m_alert);
    c->m_alert = 0;
    c->m_alert_ms = 0;
    int expiry = GrantedExpiry(*c, m);
    if (expiry == 0) {
      /* a grant of 0 seconds is no registration: refreshing it at once
       * would send REGISTER after REGISTER; the owner's retry paces it */
      Log(LOG_WARN, "registration client %p: the 2xx grants 0 seconds, not registered",
          static_cast<void*>(c));
      SetState(c, REG_CLIENT_STATE_FAILED, REG_CLIENT_REASON_RESPONSE_SUCCESSFUL_RECVD);
      return;
    }
    if (expiry < 0) {
      Log(LOG_WARN, "registration client %p: unable to get the expires value, no alert is set",
          static_cast<void*>(c));
    } else if (expiry > 0) {
      uint64_t full = static_cast<uint64_t>(expiry) * 1000u;
      // With the default 5000 ms, a grant of 3600 s alerts after 3595000 ms. A grant of 5 s or
      // less leaves no room for the lead, so the alert comes at its very end.
      uint64_t ms = m_alert_timeout < full ? full - m_alert_timeout : full;
      // The timer takes 32 bits: a grant beyond about 49.7 days alerts early.
      if (ms > 0xffffffffu) ms = 0xffffffffu;
      c->m_alert_ms = static_cast<uint32_t>(ms);
      c->m_alert = m_timer.start(c->m_alert_ms, [this, id] {
        RegClient* rc = Find(id);
        if (rc == nullptr) return;
        // Cleared before the owner is told, so that a refresh started from the callback does not
        // later cancel a timer that has already fired.
        rc->m_alert = 0;
        if (m_ev.expired) m_ev.expired(rc);
      });
    }
    // Announced after the alert is set, so the callback can already read alert_ms().
    SetState(c, REG_CLIENT_STATE_REGISTERED, REG_CLIENT_REASON_RESPONSE_SUCCESSFUL_RECVD);
    return;
  }
  if (status == 401 || status == 407) {
    c->m_challenge.reset();
    if (c->m_state == REG_CLIENT_STATE_REGISTERED)
      SetState(c, REG_CLIENT_STATE_REGISTERED, REG_CLIENT_REASON_RESPONSE_UNAUTHENTICATED_RECVD);
    else
      SetState(c, REG_CLIENT_STATE_UNAUTHENTICATED, REG_CLIENT_REASON_RESPONSE_UNAUTHENTICATED_RECVD);
    return;
  }
  // Takes up the first Contact alone. Without a usable one the 3xx falls through to the end and is
  // reported as a request failure.
  if (status >= 300 && status < 400) {
    std::string contact;
    if (m.GetHeader(HeaderType::Contact, 0, &contact) && !UriOfNameAddr(contact).empty()) {
      std::string target = UriOfNameAddr(contact);
      TransportAddress next;
      if (!Redirect(c, target, &next)) {
        Log(LOG_ERROR, "registration client %p: a redirect to %s is refused: it would leave %s",
            static_cast<void*>(c), target.c_str(), transport_text(c->m_sent_type));
        SetState(c, REG_CLIENT_STATE_FAILED, REG_CLIENT_REASON_RESPONSE_REDIRECTION_RECVD);
        return;
      }
      // Nothing is sent from here: the new target is stored, and the owner's next Make, with null
      // texts if it likes, sends the REGISTER there.
      c->m_registrar = target;
      c->m_address = next;
      c->m_has_address = true;
      c->m_address_name = next.ip();
      if (next.type == TransportType::Tls && m_tls_name) m_tls_name(next, next.ip());
      /* credentials answered the old registrar's challenge: the new one
       * gets none until it challenges itself */
      c->m_auth_name.clear();
      c->m_auth_value.clear();
      c->m_challenge.reset();
      SetState(c, REG_CLIENT_STATE_REDIRECTED, REG_CLIENT_REASON_RESPONSE_REDIRECTION_RECVD);
      return;
    }
  }
  SetState(c, REG_CLIENT_STATE_FAILED,
           status >= 600   ? REG_CLIENT_REASON_RESPONSE_GLOBAL_FAILURE_RECVD
           : status >= 500 ? REG_CLIENT_REASON_RESPONSE_SERVER_FAILURE_RECVD
                           : REG_CLIENT_REASON_RESPONSE_REQUEST_FAILURE_RECVD);
}

}  // namespace qs
