/* Stand-alone (non-INVITE) transactions of our SIP stack layer, RFC 3261
 * section 17.1.2 (client) and 17.2.2 (server). A client transaction ends
 * in state 23 with its final response, or in state 27 (message send
 * failure) after Timer F or with a 503, the reason telling the two apart.
 * A request that matches no server transaction makes a new one in state 1.
 * Every callback runs on the stack thread. */
#ifndef QS_TRANSACTION_H
#define QS_TRANSACTION_H

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qs_message.h"
#include "qs_runtime.h"
#include "qs_transport.h"

namespace qs {

enum TranscState {
  TRANSC_STATE_IDLE = 0,
  TRANSC_STATE_SERVER_GEN_REQUEST_RCVD = 1,
  TRANSC_STATE_SERVER_GEN_FINAL_RESPONSE_SENT = 2,
  TRANSC_STATE_CLIENT_GEN_REQUEST_SENT = 20,
  TRANSC_STATE_CLIENT_GEN_PROCEEDING = 21,
  TRANSC_STATE_CLIENT_GEN_FINAL_RESPONSE_RCVD = 23,
  TRANSC_STATE_CLIENT_MSG_SEND_FAILURE = 27,
  TRANSC_STATE_TERMINATED = 30
};

enum TranscReason {
  TRANSC_REASON_UNDEFINED = 0,
  TRANSC_REASON_RESPONSE_RCVD = 1,
  TRANSC_REASON_TIME_OUT = 2,
  TRANSC_REASON_503_RECEIVED = 3,
  TRANSC_REASON_NETWORK_ERROR = 4
};

struct TimerSettings {
  uint32_t t1_ms = 500;
  uint32_t t2_ms = 4000;
  uint32_t t4_ms = 5000;
};

class TranscMgr;

class Transaction {
 public:
  TranscState state() const { return m_state; }
  void* app() const { return m_app; }
  void set_app(void* a) { m_app = a; }
  /* The received request (server) or the final response (client). */
  const Message* received() const { return m_received.get(); }
  const std::string& method() const { return m_method; }
  const TransportAddress& peer() const { return m_peer; }

 private:
  friend class TranscMgr;
  bool m_client = false;
  TranscState m_state = TRANSC_STATE_IDLE;
  void* m_app = nullptr;
  std::string m_method;
  std::string m_branch; /* a client's branch; a server's ServerTransactionKey */
  std::string m_request; /* encoded, for retransmission */
  std::vector<std::pair<std::string, std::string>> m_extra; /* headers the owner adds to Make's request */
  std::string m_response;
  std::unique_ptr<Message> m_received;
  TransportAddress m_peer;
  bool m_has_dest = false;
  uint32_t m_interval = 0;
  uint64_t m_timer_e = 0;
  uint64_t m_timer_f = 0;
  uint64_t m_timer_k = 0;
  /* a transaction of a call leg reports to its leg, not to the manager's
   * callback */
  std::function<void(Transaction*, TranscState, TranscReason)> m_owner_cb;
  std::string m_source; /* an out-of-dialog server transaction: its source address */
  std::string m_merge_key; /* a server transaction: its Call-ID, From tag and CSeq (MergeKey) */
};

/* What out-of-dialog server transactions (requests from anyone) may take
 * of the table, so that a flood of them never keeps our own requests,
 * nor requests within our calls, from a slot. */
struct TranscLimits {
  size_t reserve = 64;      /* slots kept for client and in-dialog transactions */
  size_t per_source = 256;  /* out-of-dialog server transactions of one source address */
};

class TranscMgr {
 public:
  using StateCallback = std::function<void(Transaction*, TranscState, TranscReason)>;
  TranscMgr(SelectEngine& engine, Transport& transport, const TimerSettings& timers, size_t max);
  ~TranscMgr();

  void SetStateCallback(StateCallback cb) { m_on_state = std::move(cb); }
  /* A stand-alone request built by Make, once its destination is known
   * and before it is encoded: the owner may rewrite its addresses (NAT). */
  using DestCallback = std::function<void(Transaction*, Message*)>;
  void SetFinalDestResolved(DestCallback cb) { m_on_dest = std::move(cb); }
  /* Where the manager reports what it refused (the stack's log). */
  void SetLog(std::function<void(const char*)> log) { m_log = std::move(log); }
  /* A new client transaction owned by app; null when none is left. */
  Transaction* Create(void* app);
  int SetOutbound(Transaction* t, const char* ip, uint16_t port, TransportType type);
  /* A header that Make adds to the request (name and value as the
   * message layer checks them). */
  int AddOutboundHeader(Transaction* t, const char* name, const char* value);
  /* Builds and sends the request (From and To as header values). */
  int Make(Transaction* t, const char* method, const char* from, const char* to,
           const char* request_uri, uint32_t cseq);
  /* Answers a server transaction, with extra headers (name, value) in
   * order; a header the message layer refuses is left out. */
  int Respond(Transaction* t, int status, const char* reason,
              const std::vector<std::pair<std::string, std::string>>& headers = {});
  int Terminate(Transaction* t);
  /* Sends a request built by its owner (a call leg's BYE, CANCEL, PRACK or
   * UPDATE): a Via with a new branch is put on top, unless the request
   * already carries one (a CANCEL takes its INVITE's branch). The owner's
   * callback gets this transaction's states; the transaction, or null with
   * *rc set when it cannot be sent. */
  using OwnerCallback = std::function<void(Transaction*, TranscState, TranscReason)>;
  Transaction* SendRequest(std::unique_ptr<Message> req, const TransportAddress& to,
                           OwnerCallback cb, int* rc);
  /* A request that opens a new server transaction is first offered to the
   * dispatcher (the call-leg layer): when it fills in a callback, that
   * transaction reports there. */
  using Dispatcher = std::function<bool(const Message&, const TransportAddress&, OwnerCallback*)>;
  void SetDispatcher(Dispatcher d) { m_dispatch = std::move(d); }
  void SetLimits(const TranscLimits& l) { m_limits = l; }
  /* A request past the limits is answered once, statelessly (RFC 3261
   * 8.2.7): the status (and headers) this gives, 503 without it. */
  using StatelessAnswer = std::function<int(const Message& req, std::vector<std::pair<std::string, std::string>>* headers)>;
  void SetStatelessAnswer(StatelessAnswer a) { m_stateless = std::move(a); }
  uint64_t answered_statelessly() const { return m_stateless_count; }
  /* Answers with a message built by the owner (headers copied from the
   * request are added here when absent). */
  int RespondWith(Transaction* t, std::unique_ptr<Message> resp);
  bool Exists(const Transaction* t) const {
    return m_transactions.count(const_cast<Transaction*>(t)) != 0;
  }
  bool LocalSentBy(int family, TransportType type, std::string* host, uint16_t* port) const;
  size_t count() const { return m_transactions.size(); }
  /* The connection to the peer failed (a TLS connection or handshake):
   * every client transaction waiting on it fails as a send failure. */
  void FailTo(const TransportAddress& peer);
  /* Called by the stack with every received message. */
  void OnMessage(Message* msg, const TransportAddress& from);
  uint64_t sent() const { return m_sent; }
  uint64_t received_count() const { return m_received; }

 private:
  void SetState(Transaction* t, TranscState s, TranscReason r);
  void Fail(Transaction* t, TranscReason r);
  void ArmRetransmit(Transaction* t);
  int Launch(Transaction* t);
  int SendFinal(Transaction* t, Message* r, int status);
  /* Answers without state: the status given, or (0) the stateless-answer
   * hook's for a request past the limits. */
  void AnswerStatelessly(const Message& req, const TransportAddress& from, int fixed = 0);
  /* A request without a To tag whose Call-ID, From tag and CSeq are a
   * live server transaction's (on another branch: a retransmission has
   * matched before). */
  bool Merged(const Message& req) const;
  /* Call-ID, From tag and CSeq of a request, which a merged copy shares;
   * "" without a Call-ID. */
  static std::string MergeKey(const Message& req);
  /* Adds a transaction to the table, indexed under its branch (which may
   * still be empty) or, a server's, its key; Rebranch moves it to a new
   * branch, Unindex takes it out before it goes. */
  void Insert(std::unique_ptr<Transaction> t);
  void Rebranch(Transaction* t, std::string branch);
  void Unindex(Transaction* t);
  /* The transaction a received message belongs to (RFC 3261 17.1.3: a
   * response by the top Via's branch and its CSeq method; 17.2.3: a
   * request by its ServerTransactionKey), or null. Of several, the one
   * the table holds first. */
  Transaction* Match(const std::string& branch, bool client, const char* method) const;

  SelectEngine& m_engine;
  Transport& m_transport;
  TimerSettings m_timers;
  size_t m_max;
  StateCallback m_on_state;
  DestCallback m_on_dest;
  Dispatcher m_dispatch;
  std::function<void(const char*)> m_log;
  std::map<Transaction*, std::unique_ptr<Transaction>> m_transactions;
  /* every transaction of the table by its branch: a received message is
   * matched without a walk of the table, which a flood fills to thousands */
  std::unordered_multimap<std::string, Transaction*> m_by_branch;
  TranscLimits m_limits;
  StatelessAnswer m_stateless;
  size_t m_out_of_dialog = 0;                      /* server transactions with m_source */
  std::map<std::string, size_t> m_per_source;      /* of those, by source address */
  std::map<std::string, size_t> m_merge_keys;      /* server transactions by MergeKey */
  uint64_t m_stateless_count = 0;
  uint64_t m_sent = 0;
  uint64_t m_received = 0;
};

/* The name of the server transaction a received request belongs to, as
 * one of method's (RFC 3261 17.2.3): an ACK and a CANCEL are looked up
 * as "INVITE" to find the INVITE they acknowledge or cancel. With the
 * magic cookie "z9hG4bK" the top Via's branch, its sent-by and the
 * method; without it (an RFC 2543 peer: another branch, or none), the
 * Request-URI, the To tag, the From tag, the Call-ID, the CSeq number,
 * the top Via and the method. with_to_tag false leaves the To tag out:
 * an ACK carries the tag of the response, which its INVITE did not. Two
 * requests with equal names are one transaction. */
std::string ServerTransactionKey(const Message& req, const char* method, bool with_to_tag = true);

/* Random tokens for branches ("z9hG4bK" and hex) and tags. */
std::string NewBranch();
std::string NewTag();

}  // namespace qs

#endif
