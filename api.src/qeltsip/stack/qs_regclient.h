/* Registration clients of our SIP stack layer (RFC 3261 section 10): a
 * REGISTER with its Expires, sent again with the same Call-ID and a higher
 * CSeq (RFC 3261 10.2.4), digest answers to 401/407 through the layer's
 * authenticator, redirection, and an expiry alert before the granted time
 * ends. Every callback runs on the stack thread. */
#ifndef QS_REGCLIENT_H
#define QS_REGCLIENT_H

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qs_auth.h"
#include "qs_message.h"
#include "qs_runtime.h"
#include "qs_transaction.h"
#include "qs_transport.h"

namespace qs {

enum RegClientState {
  REG_CLIENT_STATE_IDLE = 0,
  REG_CLIENT_STATE_TERMINATED = 1,
  REG_CLIENT_STATE_REGISTERING = 2,
  REG_CLIENT_STATE_REDIRECTED = 3,
  REG_CLIENT_STATE_UNAUTHENTICATED = 4,
  REG_CLIENT_STATE_REGISTERED = 5,
  REG_CLIENT_STATE_FAILED = 6,
  REG_CLIENT_STATE_MSG_SEND_FAILURE = 7
};

enum RegClientReason {
  REG_CLIENT_REASON_UNDEFINED = 0,
  REG_CLIENT_REASON_USER_REQUEST = 1,
  REG_CLIENT_REASON_RESPONSE_SUCCESSFUL_RECVD = 2,
  REG_CLIENT_REASON_RESPONSE_REQUEST_FAILURE_RECVD = 3,
  REG_CLIENT_REASON_RESPONSE_SERVER_FAILURE_RECVD = 4,
  REG_CLIENT_REASON_RESPONSE_GLOBAL_FAILURE_RECVD = 5,
  REG_CLIENT_REASON_LOCAL_FAILURE = 6,
  REG_CLIENT_REASON_TRANSACTION_TIMEOUT = 7,
  REG_CLIENT_REASON_NORMAL_TERMINATION = 8,
  REG_CLIENT_REASON_RESPONSE_REDIRECTION_RECVD = 9,
  REG_CLIENT_REASON_RESPONSE_UNAUTHENTICATED_RECVD = 10,
  REG_CLIENT_REASON_NETWORK_ERROR = 11,
  REG_CLIENT_REASON_503_RECEIVED = 12
};

class RegClient;

/* The five registration-client callbacks; an empty one is skipped. */
struct RegClientEvents {
  std::function<void(RegClient*, RegClientState, RegClientReason)> state_changed;
  std::function<void(RegClient*, const Message*)> msg_received;
  /* the REGISTER just before it is sent; a result other than 0 stops it */
  std::function<int(RegClient*, Message*)> msg_to_send;
  /* the granted registration is about to end */
  std::function<void(RegClient*)> expired;
  std::function<void(RegClient*, Message*)> final_dest_resolved;
};

/* Starts and cancels the expiry alert's timer; tests hand their own. */
struct AlertTimer {
  std::function<uint64_t(uint32_t ms, std::function<void()> fire)> start;
  std::function<void(uint64_t id)> cancel;
};

class RegClient {
 public:
  RegClientState state() const { return m_state; }
  void* owner() const { return m_owner; }
  /* The Expires sent (delta-seconds); -1 when none is set. */
  int expires() const { return m_expires; }
  void SetExpires(int seconds) { m_expires = seconds; }
  /* Where REGISTER goes when the registrar URI's host is not where it
   * should be sent (a proxy, or a resolved name); name is that host as it
   * was configured (null: the address), which the secret hook is told. */
  int SetRegistrarAddress(const char* ip, uint16_t port, TransportType type, const char* name = nullptr);
  const std::string& call_id() const { return m_call_id; }
  uint32_t cseq() const { return m_cseq; }
  /* The received final response (null before any). */
  const Message* received() const { return m_received.get(); }
  /* The alert delay set by the last 2xx, in ms; 0 when none is set. */
  uint32_t alert_ms() const { return m_alert_ms; }
  /* Removes the challenges kept for authentication. */
  void ClearAuthentication() { m_challenge.reset(); }

 private:
  friend class RegClientMgr;
  uint64_t m_id = 0;
  void* m_owner = nullptr;
  RegClientState m_state = REG_CLIENT_STATE_IDLE;
  int m_expires = -1;
  std::string m_from, m_to, m_registrar, m_contact, m_call_id, m_tag;
  uint32_t m_cseq = 0;
  bool m_has_address = false;
  TransportAddress m_address;
  std::string m_address_name;
  std::unique_ptr<Message> m_received;
  std::unique_ptr<Challenge> m_challenge;
  std::string m_auth_name, m_auth_value;
  uint64_t m_alert = 0;
  uint32_t m_alert_ms = 0;
  Transaction* m_transc = nullptr;
  TransportType m_sent_type = TransportType::Udp; /* the last REGISTER's transport */
};

class RegClientMgr {
 public:
  RegClientMgr(SelectEngine& engine, TranscMgr& transc, Authenticator& auth, size_t max);
  ~RegClientMgr();

  void SetEvents(RegClientEvents e) { m_ev = std::move(e); }
  /* ms before the granted expiry at which the alert fires */
  void SetAlertTimeout(uint32_t ms) { m_alert_timeout = ms; }
  /* RFC 3261 10.2.4 matches a 2xx's Contacts to the ones registered; on,
   * every Contact of the answer counts for the expiry. */
  void SetIgnoreContactMatching(bool on) { m_ignore_matching = on; }
  void SetAlertTimer(AlertTimer t) { m_timer = std::move(t); }
  void SetLog(std::function<void(int filter, const char*)> log) { m_log = std::move(log); }
  /* Told the host a REGISTER redirected over TLS goes to, whose
   * certificate must name it. */
  void SetTlsNameSink(std::function<void(const TransportAddress&, const std::string&)> f) {
    m_tls_name = std::move(f);
  }

  RegClient* Create(void* owner);
  /* Sends REGISTER with these texts (From, To, registrar URI, Contact).
   * Null or empty texts keep the previous ones: a refresh. */
  int Make(RegClient* c, const char* from, const char* to, const char* registrar,
           const char* contact);
  /* Sends the challenged REGISTER again with credentials. */
  int Authenticate(RegClient* c);
  /* Ends the client: no more messages, TERMINATED follows at once. */
  int Terminate(RegClient* c);
  size_t count() const { return m_clients.size(); }

  /* The expiry granted by a 2xx: the smallest nonzero expires of the
   * Contacts that count (0 when they carry only 0), else the Expires
   * header, else the requested value; -1 when unreadable. A grant of 0
   * ends the attempt as FAILED. */
  int GrantedExpiry(const RegClient& c, const Message& ok) const;

 private:
  int Send(RegClient* c);
  void OnTransc(uint64_t id, Transaction* t, TranscState s, TranscReason r);
  /* Where a 3xx's target takes the REGISTER: false when it asks for a
   * weaker transport than the one used; target gains the transport kept. */
  bool Redirect(RegClient* c, std::string& target, TransportAddress* next) const;
  void SetState(RegClient* c, RegClientState s, RegClientReason r);
  RegClient* Find(uint64_t id);
  void Log(int filter, const char* format, ...) __attribute__((format(printf, 3, 4)));

  SelectEngine& m_engine;
  TranscMgr& m_transc;
  Authenticator& m_auth;
  size_t m_max;
  RegClientEvents m_ev;
  uint32_t m_alert_timeout = 5000;
  bool m_ignore_matching = false;
  AlertTimer m_timer;
  std::function<void(int, const char*)> m_log;
  std::function<void(const TransportAddress&, const std::string&)> m_tls_name;
  uint64_t m_next = 1;
  std::map<uint64_t, std::unique_ptr<RegClient>> m_clients;
};

}  // namespace qs

#endif
