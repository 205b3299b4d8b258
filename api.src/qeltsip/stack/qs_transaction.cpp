/* Stand-alone transactions. */
#include <sys/time.h>  // oSIP's headers expect struct timeval

#include "qs_transaction.h"

#include <osipparser2/osip_parser.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <random>

namespace qs {

namespace {
std::string random_hex(int digits) {
  // Each thread seeds and keeps its own generator, so calls from several threads share no
  // generator state and need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  // Masking with 15 gives an index from 0 to 15, so each digit adds four random bits; 16 digits
  // make 64 bits.
  for (int i = 0; i < digits; ++i) s += kHex[rng() & 15];
  return s;
}
const char* transport_name(TransportType t) {
  return t == TransportType::Tcp ? "TCP" : t == TransportType::Tls ? "TLS" : "UDP";
}
}  // namespace

// The prefix is the RFC 3261 magic cookie, which says that the branch is unique to its
// transaction; ServerTransactionKey tests for the same prefix on incoming requests.
std::string NewBranch() { return "z9hG4bK" + random_hex(16); }
std::string NewTag() { return random_hex(10); }

TranscMgr::TranscMgr(SelectEngine& engine, Transport& transport, const TimerSettings& timers,
                     size_t max)
    : m_engine(engine), m_transport(transport), m_timers(timers), m_max(max) {}

// The timer callbacks capture this manager, so they are cancelled before the table goes; one that
// fired later would use a destroyed object.
TranscMgr::~TranscMgr() {
  for (auto& t : m_transactions) {
    m_engine.CancelTimer(t.second->m_timer_e);
    m_engine.CancelTimer(t.second->m_timer_f);
    m_engine.CancelTimer(t.second->m_timer_k);
  }
}

// Makes an idle client transaction, or returns null when the table is full. The table owns it, and
// the pointer holds until Terminate. It is indexed under an empty branch until Make gives it a
// real one through Rebranch.
Transaction* TranscMgr::Create(void* app) {
  if (m_transactions.size() >= m_max) return nullptr;
  auto t = std::make_unique<Transaction>();
  t->m_client = true;
  t->m_app = app;
  Transaction* raw = t.get();
  Insert(std::move(t));
  return raw;
}

int TranscMgr::SetOutbound(Transaction* t, const char* ip, uint16_t port, TransportType type) {
  // The pointer is looked up in the table before it is dereferenced, so one that is no longer
  // there is refused without reading its memory. The other entry points that take a transaction do
  // the same.
  if (t == nullptr || m_transactions.count(t) == 0) return QS_ERR_BADPARAM;
  if (!MakeAddress(ip, port, &t->m_peer)) return QS_ERR_BADPARAM;
  /* TLS stays TLS: a request never falls back to a weaker transport */
  t->m_peer.type = type == TransportType::Tcp || type == TransportType::Tls ? type : TransportType::Udp;
  t->m_has_dest = true;
  return QS_OK;
}

int TranscMgr::AddOutboundHeader(Transaction* t, const char* name, const char* value) {
  // The headers are kept aside, at most 16 of them, and go into the message when Make builds it;
  // one added after Make has sent the request has no effect on it.
  if (t == nullptr || m_transactions.count(t) == 0 || name == nullptr || value == nullptr || !IsToken(name) ||
      !IsSafeValue(value) || t->m_extra.size() >= 16)
    return QS_ERR_BADPARAM;
  t->m_extra.emplace_back(name, value);
  return QS_OK;
}

bool TranscMgr::LocalSentBy(int family, TransportType type, std::string* host, uint16_t* port) const {
  if (!m_transport.LocalAddress(type, family, 0, host, port)) return false;
  // An IPv6 host needs brackets in a Via, or its colons would run into the one before the port:
  // "::1" becomes "[::1]".
  if (family == AF_INET6) *host = "[" + *host + "]";
  return true;
}

// Reports a state to the transaction's own callback or, when it has none, to the manager-wide one.
// Either may call Terminate and free the transaction, so a caller must not touch it after this
// returns.
void TranscMgr::SetState(Transaction* t, TranscState s, TranscReason r) {
  t->m_state = s;
  if (t->m_owner_cb) {
    // The copy keeps the running function alive: Terminate destroys the transaction together with
    // its stored callback.
    OwnerCallback cb = t->m_owner_cb; /* the owner may terminate t */
    cb(t, s, r);
  } else if (m_on_state) {
    m_on_state(t, s, r);
  }
}

// Ends a client transaction without a response. Both timers are stopped before the report, because
// the callback may free the transaction. The entry itself stays in the table until Terminate is
// called.
void TranscMgr::Fail(Transaction* t, TranscReason r) {
  m_engine.CancelTimer(t->m_timer_e);
  m_engine.CancelTimer(t->m_timer_f);
  t->m_timer_e = t->m_timer_f = 0;
  SetState(t, TRANSC_STATE_CLIENT_MSG_SEND_FAILURE, r);
}

// Fails the client requests still waiting for a final response from this peer over this transport.
// The matches are gathered first, since a callback run by Fail may change the table and invalidate
// the iterator.
void TranscMgr::FailTo(const TransportAddress& peer) {
  std::vector<Transaction*> hit;
  for (auto& t : m_transactions)
    if (t.second->m_client && t.second->m_peer.type == peer.type && SamePeer(t.second->m_peer, peer) &&
        (t.second->m_state == TRANSC_STATE_CLIENT_GEN_REQUEST_SENT ||
         t.second->m_state == TRANSC_STATE_CLIENT_GEN_PROCEEDING))
      hit.push_back(t.first);
  // The callback of an earlier hit may have terminated a later one, so each pointer is looked up
  // again before use.
  for (Transaction* t : hit)
    if (m_transactions.count(t) != 0) Fail(t, TRANSC_REASON_NETWORK_ERROR);
}

void TranscMgr::ArmRetransmit(Transaction* t) {
  /* Timer E: T1, doubling up to T2, on unreliable transport only */
  if (t->m_peer.type != TransportType::Udp) return;
  // With t1_ms 500 and t2_ms 4000, copies go out 500, 1500, 3500 and 7500 ms after the first
  // sending, then every 4000 ms. A copy that fails to send does not end the series; a provisional
  // or final response or Timer F does.
  t->m_timer_e = m_engine.StartTimer(t->m_interval, [this, t] {
    if (m_transactions.count(t) == 0 || t->m_state != TRANSC_STATE_CLIENT_GEN_REQUEST_SENT) return;
    t->m_timer_e = 0;
    if (m_transport.Send(t->m_request, t->m_peer) == QS_OK) ++m_sent;
    t->m_interval = std::min(t->m_interval * 2, m_timers.t2_ms);
    ArmRetransmit(t);
  });
}

// Builds and sends a request outside any dialog from an idle transaction with a destination.
// INVITE and ACK are refused. An error return leaves the state idle, so the call can be repeated,
// and each attempt that gets as far as Rebranch takes a new branch.
int TranscMgr::Make(Transaction* t, const char* method, const char* from, const char* to,
                    const char* request_uri, uint32_t cseq) {
  if (t == nullptr || m_transactions.count(t) == 0 || !t->m_client) return QS_ERR_BADPARAM;
  if (t->m_state != TRANSC_STATE_IDLE) return QS_ERR_ILLEGAL_ACTION;
  if (!t->m_has_dest || method == nullptr || strcasecmp(method, "INVITE") == 0 ||
      strcasecmp(method, "ACK") == 0)
    return QS_ERR_BADPARAM;
  std::unique_ptr<Message> m(Message::NewRequest(method, request_uri));
  if (!m) return QS_ERR_BADPARAM;
  std::string host;
  uint16_t port = 0;
  // The Via needs a local address of the peer's family and transport; without one the request
  // cannot be sent.
  if (!LocalSentBy(t->m_peer.family(), t->m_peer.type, &host, &port)) return QS_ERR_NOTSUPPORTED;
  Rebranch(t, NewBranch());
  t->m_method = method;
  char cseq_text[64];
  snprintf(cseq_text, sizeof cseq_text, "%u %s", cseq, method);
  // A From that already carries a tag keeps it; otherwise a new one is appended. The To goes in as
  // given.
  std::string from_tagged = std::string(from) + (strstr(from, "tag=") ? "" : ";tag=" + NewTag());
  std::string call_id = NewTag() + NewTag() + "@" + host;
  if (m->PushVia(transport_name(t->m_peer.type), host.c_str(), port, t->m_branch.c_str()) != QS_OK ||
      !IsSafeValue(from) || !IsSafeValue(to) ||
      osip_message_set_from(m->raw(), from_tagged.c_str()) != 0 ||
      osip_message_set_to(m->raw(), to) != 0 ||
      osip_message_set_call_id(m->raw(), call_id.c_str()) != 0 ||
      osip_message_set_cseq(m->raw(), cseq_text) != 0 || m->AddHeader("Max-Forwards", "70") != QS_OK ||
      osip_message_set_content_length(m->raw(), "0") != 0)
    return QS_ERR_BADPARAM;
  for (const auto& h : t->m_extra)
    if (m->AddHeader(h.first.c_str(), h.second.c_str()) != QS_OK) return QS_ERR_BADPARAM;
  // The hook runs before the encoding, so what it changes in the message is part of the stored
  // bytes that are sent and retransmitted.
  if (m_on_dest) m_on_dest(t, m.get());
  if (m->Encode(&t->m_request) < 0) return QS_ERR_BADPARAM;
  return Launch(t);
}

// Sends the encoded request and starts its timers. The state is set directly, so the owner gets no
// callback for the sending itself.
int TranscMgr::Launch(Transaction* t) {
  t->m_state = TRANSC_STATE_CLIENT_GEN_REQUEST_SENT;
  if (m_transport.Send(t->m_request, t->m_peer) != QS_OK) {
    /* the failure is reported on the stack thread, as for a time-out */
    m_engine.Post([this, t] {
      if (m_transactions.count(t) != 0) Fail(t, TRANSC_REASON_NETWORK_ERROR);
    });
    return QS_OK;
  }
  ++m_sent;
  t->m_interval = m_timers.t1_ms;
  ArmRetransmit(t);
  /* Timer F: 64*T1 */
  t->m_timer_f = m_engine.StartTimer(64 * m_timers.t1_ms, [this, t] {
    if (m_transactions.count(t) == 0) return;
    t->m_timer_f = 0;
    if (t->m_state == TRANSC_STATE_CLIENT_GEN_REQUEST_SENT ||
        t->m_state == TRANSC_STATE_CLIENT_GEN_PROCEEDING)
      Fail(t, TRANSC_REASON_TIME_OUT);
  });
  return QS_OK;
}

// Sends a ready-made request with a callback of its own. The message is freed on return and its
// encoded bytes stay in the transaction. Null means that nothing was entered in the table and *rc
// tells why; a failed sending still returns the transaction and reaches the callback later.
Transaction* TranscMgr::SendRequest(std::unique_ptr<Message> req, const TransportAddress& to,
                                    OwnerCallback cb, int* rc) {
  *rc = QS_ERR_BADPARAM;
  if (!req || !req->is_request()) return nullptr;
  if (m_transactions.size() >= m_max) {
    *rc = QS_ERR_OUTOFRESOURCES;
    return nullptr;
  }
  // A request that already has a Via branch keeps it, and responses are matched on that value;
  // otherwise a Via with a new branch is pushed.
  std::string branch = req->via_branch(0);
  if (branch.empty()) {
    std::string host;
    uint16_t port = 0;
    if (!LocalSentBy(to.family(), to.type, &host, &port)) {
      *rc = QS_ERR_NOTSUPPORTED;
      return nullptr;
    }
    branch = NewBranch();
    if (req->PushVia(transport_name(to.type), host.c_str(), port, branch.c_str()) != QS_OK)
      return nullptr;
  }
  auto t = std::make_unique<Transaction>();
  t->m_client = true;
  t->m_method = req->method();
  t->m_branch = branch;
  t->m_peer = to;
  t->m_has_dest = true;
  t->m_owner_cb = std::move(cb);
  if (req->Encode(&t->m_request) < 0) return nullptr;
  Transaction* raw = t.get();
  Insert(std::move(t));
  *rc = Launch(raw);
  return raw;
}

// Encodes, stores and sends a response. The stored bytes answer retransmitted requests in
// OnMessage, so a failed sending is not reported as an error. A status below 200 leaves the state
// as it is, and a further response may follow.
int TranscMgr::SendFinal(Transaction* t, Message* r, int status) {
  if (r->Encode(&t->m_response) < 0) return QS_ERR_BADPARAM;
  if (m_transport.Send(t->m_response, t->m_peer) == QS_OK) ++m_sent;
  if (status >= 200) {
    t->m_state = TRANSC_STATE_SERVER_GEN_FINAL_RESPONSE_SENT;
    /* Timer J: absorb retransmissions for 64*T1 on UDP, then end */
    uint32_t wait = t->m_peer.type == TransportType::Udp ? 64 * m_timers.t1_ms : 0;
    // The Timer K field serves server transactions here. On TCP and TLS the wait is 0, yet the end
    // still goes through a timer and not a direct Terminate.
    t->m_timer_k = m_engine.StartTimer(wait, [this, t] {
      if (m_transactions.count(t) == 0) return;
      t->m_timer_k = 0;
      Terminate(t);
    });
  }
  return QS_OK;
}

int TranscMgr::RespondWith(Transaction* t, std::unique_ptr<Message> r) {
  if (t == nullptr || m_transactions.count(t) == 0 || t->m_client || !r) return QS_ERR_BADPARAM;
  if (t->m_state != TRANSC_STATE_SERVER_GEN_REQUEST_RCVD) return QS_ERR_ILLEGAL_ACTION;
  if (!t->m_received) return QS_ERR_BADPARAM;
  // A missing Call-ID is the sign that the request's headers have not been copied yet; a response
  // that has one is left as the caller built it. Unlike Respond, this adds no To tag itself.
  if (r->raw()->call_id == nullptr) r->CopyResponseHeaders(*t->m_received);
  if (r->raw()->content_length == nullptr) osip_message_set_content_length(r->raw(), "0");
  return SendFinal(t, r.get(), r->status());
}

int TranscMgr::Respond(Transaction* t, int status, const char* reason,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  if (t == nullptr || m_transactions.count(t) == 0 || t->m_client) return QS_ERR_BADPARAM;
  if (t->m_state != TRANSC_STATE_SERVER_GEN_REQUEST_RCVD) return QS_ERR_ILLEGAL_ACTION;
  std::unique_ptr<Message> r(Message::NewResponse(status, reason));
  if (!r || !t->m_received) return QS_ERR_BADPARAM;
  // The copy comes before the tag test below, since the To of the response is taken from the
  // request: a tag the request already carries is kept, and a new one is made when there is none.
  r->CopyResponseHeaders(*t->m_received);
  osip_to_t* to = r->raw()->to;
  osip_generic_param_t* tag = nullptr;
  /* oSIP's osip_to_get_tag hands a string literal to a char* */
  if (to != nullptr && osip_generic_param_get_byname(&to->gen_params, const_cast<char*>("tag"), &tag) != 0)
    osip_to_set_tag(to, osip_strdup(NewTag().c_str()));
  // A header that is refused is logged and left out; the response still goes out with the others.
  for (const auto& h : headers)
    if (r->AddHeader(h.first.c_str(), h.second.c_str()) != QS_OK && m_log)
      m_log("response: a header with a name that is no token or a value with CR or LF was left out");
  osip_message_set_content_length(r->raw(), "0");
  return SendFinal(t, r.get(), status);
}

// The one place that removes a transaction. It undoes what OnMessage counted, takes the entry out
// of the branch index and then frees it; the pointer is invalid afterwards.
int TranscMgr::Terminate(Transaction* t) {
  auto it = m_transactions.find(t);
  if (it == m_transactions.end()) return QS_ERR_BADPARAM;
  m_engine.CancelTimer(t->m_timer_e);
  m_engine.CancelTimer(t->m_timer_f);
  m_engine.CancelTimer(t->m_timer_k);
  // A source is set just for requests from outside our calls, so this mirrors the counting in
  // OnMessage. Entries that reach 0 are erased, which keeps the map from growing with every
  // address ever seen.
  if (!t->m_source.empty()) {
    --m_out_of_dialog;
    auto src = m_per_source.find(t->m_source);
    if (src != m_per_source.end() && --src->second == 0) m_per_source.erase(src);
  }
  if (!t->m_merge_key.empty()) {
    auto key = m_merge_keys.find(t->m_merge_key);
    if (key != m_merge_keys.end() && --key->second == 0) m_merge_keys.erase(key);
  }
  // This has to precede the erase: it reads the transaction's branch, and an index entry left
  // behind would point to freed memory.
  Unindex(t);
  m_transactions.erase(it);
  return QS_OK;
}

void TranscMgr::Insert(std::unique_ptr<Transaction> t) {
  Transaction* raw = t.get();
  m_by_branch.emplace(raw->m_branch, raw);
  m_transactions[raw] = std::move(t);
}

// Several transactions can share a branch, so the pointer picks the entry to remove.
void TranscMgr::Unindex(Transaction* t) {
  auto range = m_by_branch.equal_range(t->m_branch);
  for (auto it = range.first; it != range.second; ++it)
    if (it->second == t) {
      m_by_branch.erase(it);
      return;
    }
}

// The index is keyed by m_branch, so the old entry must go before the field changes. Setting the
// field alone would leave an entry that Unindex could no longer find.
void TranscMgr::Rebranch(Transaction* t, std::string branch) {
  Unindex(t);
  t->m_branch = std::move(branch);
  m_by_branch.emplace(t->m_branch, t);
}

// Client transactions are indexed by their Via branch and server ones by the text from
// ServerTransactionKey; both share one index, and the client flag keeps them apart. Server methods
// are compared exactly.
Transaction* TranscMgr::Match(const std::string& branch, bool client, const char* method) const {
  /* the table's own order (by address) decides between several, as a walk
   * of the table would */
  Transaction* found = nullptr;
  auto range = m_by_branch.equal_range(branch);
  for (auto it = range.first; it != range.second; ++it) {
    Transaction* t = it->second;
    if (t->m_client != client) continue;
    /* a response's CSeq method is matched without regard to case */
    if (client ? strcasecmp(t->m_method.c_str(), method) != 0 : t->m_method != method) continue;
    if (found == nullptr || std::less<Transaction*>()(t, found)) found = t;
  }
  return found;
}

namespace {

// A missing header, a missing tag and a tag without a value all give an empty string. It serves To
// headers as well as From.
std::string tag_of(osip_from_t* f) {
  osip_generic_param_t* tag = nullptr;
  if (f == nullptr || osip_generic_param_get_byname(&f->gen_params, const_cast<char*>("tag"), &tag) != 0 ||
      tag == nullptr || tag->gvalue == nullptr)
    return "";
  return tag->gvalue;
}

}  // namespace

std::string ServerTransactionKey(const Message& req, const char* method, bool with_to_tag) {
  static const char kCookie[] = "z9hG4bK";
  std::string branch = req.via_branch(0);
  std::string key;
  if (branch.compare(0, sizeof kCookie - 1, kCookie) == 0) {
    /* RFC 3261 17.2.3: branch, sent-by (the host without regard to case)
     * and method */
    int port = 0;
    std::string host = req.via_host(0, &port);
    for (char& ch : host) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    key.reserve(branch.size() + host.size() + 16);
    key.append("3\n").append(branch).append("\n").append(host).append(":").append(std::to_string(port));
  } else {
    /* RFC 2543 17.2.3 fallback: the fields of the request that made the
     * transaction, the top Via whole */
    std::string uri = req.uri_text(), call_id, via;
    req.GetHeader(HeaderType::CallId, 0, &call_id);
    req.GetHeader(HeaderType::Via, 0, &via);
    key.append("2\n").append(uri).append("\n");
    // Without the To tag its line stays empty, so the fields after it keep their places.
    if (with_to_tag) key.append(tag_of(req.raw()->to));
    key.append("\n").append(tag_of(req.raw()->from)).append("\n").append(call_id).append("\n");
    key.append(std::to_string(req.cseq_number())).append("\n").append(via);
  }
  key.append("\n").append(method != nullptr ? method : "");
  return key;
}

// The key leaves out the Via branch, so one request arriving over two paths gives the same key
// though its branches differ. Without a Call-ID it is empty, and such a request is neither counted
// nor treated as merged.
std::string TranscMgr::MergeKey(const Message& req) {
  std::string call_id;
  if (!req.GetHeader(HeaderType::CallId, 0, &call_id)) return "";
  return call_id + '\n' + tag_of(req.raw()->from) + '\n' + std::to_string(req.cseq_number()) + ' ' +
         req.cseq_method();
}

bool TranscMgr::Merged(const Message& req) const {
  /* only a request outside any dialog: RFC 3261 8.2.2.2; the live server
   * transactions are indexed by their key, so no request costs a walk
   * of the table */
  if (!tag_of(req.raw()->to).empty()) return false;
  std::string key = MergeKey(req);
  return !key.empty() && m_merge_keys.count(key) != 0;
}

// Answers without a table entry, so nothing is stored and a retransmission is handled afresh. A
// nonzero fixed status wins, then the hook's choice, then 503; a result outside 200 to 699 also
// becomes 503.
void TranscMgr::AnswerStatelessly(const Message& req, const TransportAddress& from, int fixed) {
  std::vector<std::pair<std::string, std::string>> headers;
  int status = fixed != 0 ? fixed : m_stateless ? m_stateless(req, &headers) : 503;
  if (status < 200 || status > 699) status = 503;
  std::unique_ptr<Message> r(Message::NewResponse(status, nullptr));
  if (!r) return;
  r->CopyResponseHeaders(req);
  osip_to_t* to = r->raw()->to;
  osip_generic_param_t* tag = nullptr;
  if (to != nullptr && osip_generic_param_get_byname(&to->gen_params, const_cast<char*>("tag"), &tag) != 0)
    osip_to_set_tag(to, osip_strdup(NewTag().c_str()));
  if (status == 503) r->AddHeader("Retry-After", "5");
  for (const auto& h : headers) r->AddHeader(h.first.c_str(), h.second.c_str());
  osip_message_set_content_length(r->raw(), "0");
  std::string bytes;
  if (r->Encode(&bytes) < 0) return;
  if (m_transport.Send(bytes, from) == QS_OK) ++m_sent;
  // Answers with a fixed status, such as the 482 for a merged request, stay out of this count.
  if (fixed == 0) ++m_stateless_count;
}

// Takes ownership of the message. A response goes to its client transaction; a request passes the
// retransmission test, the dispatcher, the limits and the merge test in that order before it
// becomes a server transaction.
void TranscMgr::OnMessage(Message* raw, const TransportAddress& from) {
  std::unique_ptr<Message> msg(raw);
  ++m_received;
  std::string branch = msg->via_branch(0);
  if (!msg->is_request()) {
    std::string method = msg->cseq_method();
    if (Transaction* t = Match(branch, true, method.c_str())) {
      if (t->m_state != TRANSC_STATE_CLIENT_GEN_REQUEST_SENT &&
          t->m_state != TRANSC_STATE_CLIENT_GEN_PROCEEDING)
        return; /* a retransmitted final response */
      int status = msg->status();
      if (status < 200) {
        t->m_state = TRANSC_STATE_CLIENT_GEN_PROCEEDING;
        // A provisional response ends the retransmissions, while Timer F keeps running.
        m_engine.CancelTimer(t->m_timer_e);
        t->m_timer_e = 0;
        return;
      }
      m_engine.CancelTimer(t->m_timer_e);
      m_engine.CancelTimer(t->m_timer_f);
      t->m_timer_e = t->m_timer_f = 0;
      // The status was read beforehand because msg is null after this move. The response is stored
      // before the report so that the callback can find it in the transaction.
      t->m_received = std::move(msg);
      if (status == 503)
        SetState(t, TRANSC_STATE_CLIENT_MSG_SEND_FAILURE, TRANSC_REASON_503_RECEIVED);
      else
        SetState(t, TRANSC_STATE_CLIENT_GEN_FINAL_RESPONSE_RCVD, TRANSC_REASON_RESPONSE_RCVD);
      return;
    }
    return; /* a stray response is dropped (RFC 3261 18.1.2) */
  }
  if (strcasecmp(msg->method(), "ACK") == 0) return; /* no stand-alone ACK */
  const std::string key = ServerTransactionKey(*msg, msg->method());
  // This test comes before the dispatcher, so a retransmission is not shown to an owner twice, and
  // before the merge test, which would otherwise answer it with 482. While no response exists yet,
  // it is absorbed silently.
  if (Transaction* t = Match(key, false, msg->method())) {
    /* a retransmitted request: repeat the last response */
    if (!t->m_response.empty()) m_transport.Send(t->m_response, t->m_peer);
    return;
  }
  OwnerCallback owner;
  if (m_dispatch) m_dispatch(*msg, from, &owner);
  /* Requests from outside our calls leave a reserve of the table for our
   * own requests and for requests within our calls, and each source
   * address takes a bounded share; a request past either limit is
   * answered at once without state, never dropped. */
  bool in_dialog = static_cast<bool>(owner);
  std::string source = in_dialog ? std::string() : from.ip();
  // The placeholder keeps the source non-empty, since Terminate takes an empty source to mean a
  // request that was not counted.
  if (!in_dialog && source.empty()) source = "?";
  // With m_max 100 and a reserve of 20, requests from outside our calls stop at 80 of their own,
  // while those within calls may fill the table to 100. A reserve as large as the table leaves no
  // room for outside requests.
  size_t room = in_dialog ? m_max : (m_max > m_limits.reserve ? m_max - m_limits.reserve : 0);
  bool full = m_transactions.size() >= m_max || (!in_dialog && m_out_of_dialog >= room);
  if (!full && !in_dialog) {
    auto src = m_per_source.find(source);
    full = src != m_per_source.end() && src->second >= m_limits.per_source;
  }
  if (full) {
    AnswerStatelessly(*msg, from);
    return;
  }
  if (strcasecmp(msg->method(), "INVITE") != 0 && Merged(*msg)) {
    /* the same request reached us by another path: answered 482 (Loop
     * Detected), unseen by the owner; INVITEs are the call legs' */
    AnswerStatelessly(*msg, from, 482);
    return;
  }
  auto t = std::make_unique<Transaction>();
  t->m_client = false;
  t->m_method = msg->method();
  t->m_branch = key;
  /* the response goes to the source address and port (RFC 3581 rport) */
  t->m_peer = from;
  t->m_owner_cb = std::move(owner);
  if (!in_dialog) {
    t->m_source = source;
    ++m_out_of_dialog;
    ++m_per_source[t->m_source];
  }
  // INVITEs and requests within calls skip or may pass the merge test, so several live
  // transactions can hold the same key; hence a count and not a plain set.
  t->m_merge_key = MergeKey(*msg);
  if (!t->m_merge_key.empty()) ++m_merge_keys[t->m_merge_key];
  t->m_received = std::move(msg);
  Transaction* tp = t.get();
  Insert(std::move(t));
  // This comes last because the owner may answer or terminate the transaction inside the callback;
  // by now it is indexed and counted, which both of these need.
  SetState(tp, TRANSC_STATE_SERVER_GEN_REQUEST_RCVD, TRANSC_REASON_UNDEFINED);
}

}  // namespace qs
