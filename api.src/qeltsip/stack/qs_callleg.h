/* Call legs of our SIP stack layer: the dialog of one call (RFC 3261
 * section 12) with its INVITE client and server transactions (section
 * 17), CANCEL (section 9), BYE (section 15), reliable provisional
 * responses with PRACK (RFC 3262), re-INVITE, in-call transactions (UPDATE,
 * OPTIONS and others) and the per-leg transport details. Every call leg
 * has an owner handle that the layer passes back; every callback runs on
 * the stack thread, and every operation is called there.
 *
 * Numbering of states, modify states and reasons is the library's (its
 * trace tables name them). */
#ifndef QS_CALLLEG_H
#define QS_CALLLEG_H

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qs_auth.h"
#include "qs_message.h"
#include "qs_resolver.h"
#include "qs_runtime.h"
#include "qs_transaction.h"
#include "qs_transport.h"

namespace qs {

enum CallLegState {
  CALL_LEG_STATE_IDLE = 0,
  CALL_LEG_STATE_INVITING = 1,
  CALL_LEG_STATE_REDIRECTED = 2,
  CALL_LEG_STATE_UNAUTHENTICATED = 3,
  CALL_LEG_STATE_OFFERING = 4,
  CALL_LEG_STATE_ACCEPTED = 5,
  CALL_LEG_STATE_CONNECTED = 6,
  CALL_LEG_STATE_DISCONNECTED = 7,
  CALL_LEG_STATE_DISCONNECTING = 8,
  CALL_LEG_STATE_TERMINATED = 9,
  CALL_LEG_STATE_REMOTE_ACCEPTED = 10,
  CALL_LEG_STATE_CANCELLED = 11,
  CALL_LEG_STATE_CANCELLING = 12,
  CALL_LEG_STATE_PROCEEDING = 13,
  CALL_LEG_STATE_PROCEEDING_TIMEOUT = 14,
  CALL_LEG_STATE_MSG_SEND_FAILURE = 15
};

enum CallLegReason {
  CALL_LEG_REASON_LOCAL_INVITING = 0,
  CALL_LEG_REASON_REMOTE_INVITING = 1,
  CALL_LEG_REASON_LOCAL_ACCEPTED = 6,
  CALL_LEG_REASON_REMOTE_ACCEPTED = 7,
  CALL_LEG_REASON_REMOTE_ACK = 8,
  CALL_LEG_REASON_REDIRECTED = 9,
  CALL_LEG_REASON_LOCAL_REJECT = 10,
  CALL_LEG_REASON_REQUEST_FAILURE = 11,
  CALL_LEG_REASON_SERVER_FAILURE = 12,
  CALL_LEG_REASON_GLOBAL_FAILURE = 13,
  CALL_LEG_REASON_LOCAL_DISCONNECTING = 14,
  CALL_LEG_REASON_DISCONNECTED = 15,
  CALL_LEG_REASON_REMOTE_DISCONNECTED = 16,
  CALL_LEG_REASON_LOCAL_FAILURE = 17,
  CALL_LEG_REASON_LOCAL_TIME_OUT = 18,
  CALL_LEG_REASON_CALL_TERMINATED = 19,
  CALL_LEG_REASON_AUTH_NEEDED = 20,
  CALL_LEG_REASON_UNSUPPORTED_AUTH_PARAMS = 21,
  CALL_LEG_REASON_LOCAL_CANCELLING = 22,
  CALL_LEG_REASON_REMOTE_CANCELED = 23,
  CALL_LEG_REASON_ACK_SENT = 24,
  CALL_LEG_REASON_CALL_CONNECTED = 25,
  CALL_LEG_REASON_REMOTE_PROVISIONAL_RESP = 26,
  CALL_LEG_REASON_NETWORK_ERROR = 33,
  CALL_LEG_REASON_503_RECEIVED = 34,
  CALL_LEG_REASON_GIVE_UP_DNS = 35,
  CALL_LEG_REASON_OUT_OF_RESOURCES = 37
};

enum ModifyState {
  MODIFY_STATE_IDLE = 0,
  MODIFY_STATE_REINVITE_RCVD = 1,
  MODIFY_STATE_REINVITE_RESPONSE_SENT = 2,
  MODIFY_STATE_REINVITE_SENT = 3,
  MODIFY_STATE_REINVITE_RESPONSE_RCVD = 4,
  MODIFY_STATE_REINVITE_REMOTE_ACCEPTED = 5,
  MODIFY_STATE_REINVITE_CANCELLING = 6,
  MODIFY_STATE_REINVITE_PROCEEDING = 7,
  MODIFY_STATE_REINVITE_CANCELLED = 8,
  MODIFY_STATE_REINVITE_PROCEEDING_TIMEOUT = 9,
  MODIFY_STATE_MSG_SEND_FAILURE = 10,
  MODIFY_STATE_ACK_SENT = 11,
  MODIFY_STATE_ACK_RCVD = 12,
  MODIFY_STATE_TERMINATED = 13
};

enum CallLegDirection { CALL_LEG_DIRECTION_INCOMING = 0, CALL_LEG_DIRECTION_OUTGOING = 1 };

/* States of a BYE transaction and of an in-call transaction. */
enum LegTranscState {
  LEG_TRANSC_SERVER_REQUEST_RCVD = 1,
  LEG_TRANSC_SERVER_FINAL_RESPONSE_SENT = 2,
  LEG_TRANSC_BYE_TERMINATED = 3,
  LEG_TRANSC_CLIENT_FINAL_RESPONSE_RCVD = 6,
  LEG_TRANSC_CLIENT_MSG_SEND_FAILURE = 7
};

/* Session-timer notifications. */
enum SessionTimerNotice { SESSION_TIMER_EXPIRED = 0, SESSION_TIMER_422_RECEIVED = 1 };

class CallLeg;
class CallLegMgr;

/* The URI of a name-addr or addr-spec text ("Name <sip:a@b>;tag=x" gives
 * "sip:a@b"), "" when unreadable. */
std::string UriOfNameAddr(const std::string& text);
/* A new request of a dialog or registration: From and To (header values
 * with their tags), Call-ID, CSeq "cseq method" and Max-Forwards 70;
 * null when a value is refused. */
std::unique_ptr<Message> NewDialogRequest(const char* method, const std::string& request_uri,
                                          const std::string& from, const std::string& to,
                                          const std::string& call_id, uint32_t cseq);
/* A Call-ID of random tokens at the host that sends it. */
std::string NewCallId(const std::string& host);
/* The address of a SIP URI with an IP host (port 5060, or 5061 for sips,
 * when absent; TCP for ";transport=tcp"). */
bool UriAddress(const std::string& uri, TransportAddress* out);
/* The host part of a SIP URI or name-addr as written; "" when it does
 * not parse. */
std::string UriHost(const std::string& uri);

/* The thirteen call-leg callbacks. A callback left empty is skipped. */
struct CallLegEvents {
  /* An inbound INVITE made a new leg; the callee sets the owner. */
  std::function<void(CallLeg*)> created;
  std::function<void(CallLeg*, CallLegState, CallLegReason)> state_changed;
  /* Every message of the leg just before it is sent; the callee may add
   * headers. A result other than 0 stops the message. */
  std::function<int(CallLeg*, Message*)> msg_to_send;
  std::function<void(CallLeg*, const Message*)> msg_received;
  std::function<void(CallLeg*, ModifyState, CallLegReason)> modify_state_changed;
  std::function<void(CallLeg*)> session_refresh_alert;
  /* The session expired (no message), or a 422 arrived: the response,
   * which is the INVITE's, the re-INVITE's or an in-call UPDATE's. */
  std::function<void(CallLeg*, SessionTimerNotice, const Message*)> session_notification;
  /* A BYE arrived; setting *take keeps it for ByeAccept, else the layer
   * answers it at once. */
  std::function<void(CallLeg*, Transaction*, bool* take)> bye_created;
  std::function<void(CallLeg*, Transaction*, LegTranscState)> bye_state_changed;
  /* An in-call request other than BYE, ACK, CANCEL and PRACK; setting
   * *take keeps it for the callee, else the layer answers 501. */
  std::function<void(CallLeg*, Transaction*, bool* take)> transc_created;
  std::function<void(CallLeg*, Transaction*, LegTranscState)> transc_state_changed;
  /* The destination of a leg's message is known, before it is sent. */
  std::function<void(CallLeg*, Message*)> final_dest_resolved;
  std::function<void(CallLeg*, const Message*)> provisional_received;
};

struct CallLegSettings {
  bool manual_ack_2xx = true;      /* the owner sends the ACK of a 2xx */
  uint32_t provisional_timer_ms = 210000;
  std::string supported; /* the Supported list added to every INVITE and its 2xx */
  int session_expires = 0;
  int min_se = -1;
  std::string user_agent;
  /* answers to INVITEs sent without a call leg (400, 481, 500...) kept for
   * retransmissions and their ACK (Timer G); beyond this many the answer
   * goes out once, statelessly (RFC 3261 8.2.7) */
  size_t max_lingering = 1024;
  /* RFC 4028 4: the smallest session interval; a peer's shorter one is
   * raised to it, or to our own Min-SE when larger (tests lower it below
   * 90 s to time sessions in seconds, and then it stands alone) */
  int session_floor_s = 90;
};

class CallLeg {
 public:
  CallLegState state() const { return m_state; }
  ModifyState modify_state() const { return m_modify; }
  CallLegDirection direction() const { return m_direction; }
  void* owner() const { return m_owner; }
  void set_owner(void* o) { m_owner = o; }

  /* The last message received on the leg (null before any). */
  const Message* received() const { return m_received.get(); }
  /* The message into which the owner puts headers and a body for the
   * leg's next request or response; ResetOutbound drops what it holds. */
  Message* outbound();
  void ResetOutbound() { m_outbound.reset(); }

  const std::string& call_id() const { return m_call_id; }
  void set_call_id(const std::string& id) { m_call_id = id; }
  const std::string& from() const { return m_from; }
  const std::string& to() const { return m_to; }
  uint32_t local_cseq() const { return m_cseq; }
  void set_local_cseq(uint32_t c) { m_cseq = c; }
  /* The local Contact URI (empty: the transport's address) and the
   * remote target (from the peer's Contact). */
  const std::string& local_contact() const { return m_local_contact; }
  void set_local_contact(const std::string& c) { m_local_contact = c; }
  const std::string& remote_contact() const { return m_remote_target; }
  void set_remote_contact(const std::string& c) { m_remote_target = c; }
  const std::vector<std::string>& route_set() const { return m_route_set; }

  /* Outbound address: where the leg's requests go. With force set it is
   * used even when a route set or remote target would say otherwise. A
   * host name instead of an IP address is resolved when the INVITE goes
   * (as is a host name in the Request-URI without an outbound address). */
  int SetOutboundAddress(const char* ip, uint16_t port, TransportType type, bool force);
  TransportType transport() const { return m_transport; }
  /* Forces the leg's later messages onto TCP (a large message); a call
   * over TLS stays on TLS. */
  void ForceTcp() {
    if (m_transport != TransportType::Tls) m_transport = TransportType::Tcp;
  }
  /* The transport of a leg without an outbound address (the Request-URI
   * decides where it goes); TLS, TCP or UDP. */
  void SetTransport(TransportType t) { m_transport = t; }
  /* The address the leg's INVITE came from. */
  const TransportAddress& received_from() const { return m_received_from; }
  /* The owner gives up the addresses of the next hop: after a re-INVITE
   * that could not be sent, the layer reports modify IDLE with GIVE_UP_DNS
   * (at its next turn), the dialog's first hop becoming the address of
   * what follows (a BYE). */
  void GiveUpDns();

  /* Per-leg transaction timers: T1 and the INVITE retransmission count. */
  void SetTimers(uint32_t t1_ms, int invite_retransmissions);
  /* Set: a re-INVITE's Record-Route leaves the route set as it is and is
   * echoed in the responses to that re-INVITE (the layer always works
   * this way, whatever the configuration's INVITE-handling flag says).
   * Clear: such a Record-Route rebuilds the route set. */
  void SetIgnoreNonInitialRecordRoute(bool ignore) { m_ignore_rr = ignore; }
  bool ignore_non_initial_record_route() const { return m_ignore_rr; }

  /* Reliable provisional responses of an inbound INVITE: 1 when the INVITE
   * requires 100rel, 0 when it supports it, -1 when neither. */
  int remote_100rel() const { return m_remote_100rel; }
  /* The drop remembered while INVITING (RFC 3261 9.1: a CANCEL waits for a
   * provisional response). */
  bool drop_pending() const { return m_drop_pending; }

  /* Session timer (RFC 4028) preferences and the negotiated values; an
   * UPDATE names us as refresher unless name_refresher is clear (a request
   * repeated after a 422 leaves the choice to the peer). */
  void SetSessionTimerPreference(int session_expires, int min_se, bool name_refresher = true);
  int negotiated_session_expires() const { return m_se; }
  int negotiated_min_se() const { return m_min_se; }
  bool is_refresher() const { return m_refresher_local; }

  uint64_t id() const { return m_id; }

 private:
  friend class CallLegMgr;
  struct InviteClient;
  struct InviteServer;

  CallLegMgr* m_mgr = nullptr;
  uint64_t m_id = 0;
  void* m_owner = nullptr;
  CallLegState m_state = CALL_LEG_STATE_IDLE;
  ModifyState m_modify = MODIFY_STATE_IDLE;
  CallLegDirection m_direction = CALL_LEG_DIRECTION_OUTGOING;
  std::unique_ptr<Message> m_received;
  std::unique_ptr<Message> m_outbound;
  std::string m_call_id, m_from, m_to, m_local_tag, m_remote_tag;
  std::string m_request_uri; /* of the initial INVITE */
  uint32_t m_cseq = 0;
  uint32_t m_remote_cseq = 0;
  std::string m_local_contact, m_remote_target;
  std::vector<std::string> m_route_set;
  bool m_ignore_rr = false;
  std::vector<std::string> m_temp_rr; /* a flagged re-INVITE's Record-Route */
  bool m_has_outbound = false, m_force_outbound = false;
  TransportAddress m_outbound_addr;
  /* a destination by name: resolved before the INVITE goes */
  std::string m_outbound_host;
  uint16_t m_outbound_port = 0;
  uint64_t m_dns_query = 0;
  /* The next hop of in-dialog requests when it is a host name (RFC 3263
   * 4, as for the initial INVITE): the URI looked up, its address once
   * known, the query in flight and the requests waiting for it. */
  std::string m_hop_uri;
  TransportAddress m_hop_addr;
  bool m_hop_ready = false;
  uint64_t m_hop_query = 0;
  /* counts the hop's lookups: a completion of an earlier one, reported
   * after the hop changed, is stale and ignored */
  uint64_t m_hop_lookup = 0;
  std::unique_ptr<DnsList> m_hop_dns;
  std::vector<std::function<void(bool resolved)>> m_hop_waiting;
  /* the outbound host as it was given: the name looked up for the
   * INVITE, or the address text */
  std::string m_dest_name;
  std::unique_ptr<DnsList> m_dns;
  TransportType m_transport = TransportType::Udp;
  TransportAddress m_received_from;
  bool m_dns_given_up = false;
  /* where the initial INVITE went: the hop left when a later one fails */
  bool m_has_first_hop = false;
  TransportAddress m_first_hop;
  uint32_t m_t1 = 500;
  int m_invite_retx = 7;
  int m_remote_100rel = -1;
  bool m_drop_pending = false;
  bool m_cancel_sent = false;
  bool m_bye_after_2xx = false;
  bool m_connected_once = false;
  /* challenge of the last 401/407 */
  std::string m_challenged_request_uri;
  /* RFC 3262 */
  uint32_t m_rseq = 0;          /* our last RSeq */
  uint32_t m_remote_rseq = 0;   /* the peer's last RSeq that we PRACKed */
  uint64_t m_rel_timer = 0;
  std::string m_rel_response;   /* the reliable provisional being resent */
  uint32_t m_rel_interval = 0;
  uint32_t m_rel_elapsed = 0;
  /* session timer */
  int m_pref_se = 0, m_pref_min_se = -1;
  bool m_pref_refresher = true;
  int m_se = 0, m_min_se = 0;
  bool m_refresher_local = false;
  uint64_t m_session_timer = 0;
  std::unique_ptr<InviteClient> m_ic;
  std::unique_ptr<InviteServer> m_is;
  Transaction* m_bye = nullptr; /* a BYE received and kept by the owner */
};

class CallLegMgr {
 public:
  CallLegMgr(SelectEngine& engine, Transport& transport, TranscMgr& transc, Authenticator& auth,
             const TimerSettings& timers, size_t max_legs);
  ~CallLegMgr();

  void SetEvents(CallLegEvents e) { m_ev = std::move(e); }
  void SetSettings(const CallLegSettings& s) { m_set = s; }
  const CallLegSettings& settings() const { return m_set; }
  Authenticator& authenticator() { return m_auth; }
  void SetLog(std::function<void(int filter, const char*)> log) { m_log = std::move(log); }
  /* Resolves destinations given by host name (A, then AAAA). */
  void SetResolver(ResolverMgr* r) { m_resolver = r; }
  /* Told the host name a TLS server's certificate must carry when a
   * destination given by name resolved to an address. */
  void SetTlsNameSink(std::function<void(const TransportAddress&, const std::string&)> f) {
    m_tls_name = std::move(f);
  }
  /* The connection to the peer failed (a TLS connection or handshake):
   * an INVITE or re-INVITE that waits for its answer there fails as a
   * message that could not be sent. */
  void FailTo(const TransportAddress& peer);

  /* A new outgoing leg in IDLE with its owner; null when none is left. */
  CallLeg* Create(void* owner);
  /* Make: sends the INVITE with these From and To texts (name-addr or
   * URI); the Request-URI is the To URI. Connect: the INVITE of a leg
   * whose From and To were set. */
  int Make(CallLeg* leg, const char* from, const char* to);
  int SetFromTo(CallLeg* leg, const char* from, const char* to);
  int Connect(CallLeg* leg);
  /* re-INVITE (with the outbound message's body). */
  int Modify(CallLeg* leg);
  /* 200 to the INVITE or re-INVITE being offered. */
  int Accept(CallLeg* leg);
  /* A final error response to the INVITE or re-INVITE being offered. */
  int Reject(CallLeg* leg, int status, const char* reason = nullptr);
  /* A provisional response; reliable per RFC 3262 when the INVITE
   * allows it. */
  int Provisional(CallLeg* leg, int status, bool reliable);
  /* The ACK of a 2xx (INVITE or re-INVITE), with the outbound message's
   * body when it has one. */
  int Ack(CallLeg* leg);
  /* CANCEL before a final response (remembered while INVITING), BYE
   * after it. */
  int Disconnect(CallLeg* leg);
  /* The owner gave up the leg's next-hop addresses (CallLeg::GiveUpDns). */
  void DnsGivenUp(CallLeg* leg);
  /* Ends the leg without signalling: TERMINATED follows. */
  int Terminate(CallLeg* leg);
  /* A new IDLE leg for the same call: From, To, Call-ID, tag, CSeq,
   * Contacts, outbound address and timers of the old one (an INVITE
   * repeated after a 422, RFC 4028 section 6). */
  CallLeg* CreateLike(const CallLeg* old, void* owner);
  /* Drops an IDLE leg that never sent anything, without callbacks. */
  int Discard(CallLeg* leg);
  /* 200 to the BYE the owner kept. */
  int ByeAccept(CallLeg* leg, Transaction* bye);
  /* Re-sends the challenged INVITE with credentials from the
   * authenticator; QS_ERR_ILLEGAL_ACTION when no Authorization could be
   * formed (the secret hook refused). */
  int Authenticate(CallLeg* leg);
  /* A session refresh: a re-INVITE, or an UPDATE when method is "UPDATE". */
  int SessionRefresh(CallLeg* leg, const char* method);
  /* An in-call request of a method other than INVITE, ACK, BYE, CANCEL.
   * A next hop given by name that is not yet looked up: the request waits
   * for the lookup (null, *rc QS_OK), and waits again when the hop has
   * changed meanwhile; a failed lookup is reported as
   * LEG_TRANSC_CLIENT_MSG_SEND_FAILURE without a transaction. Any other
   * null sets *rc to the reason. */
  Transaction* SendInCall(CallLeg* leg, const char* method, int* rc);
  /* Answers an in-call server transaction the owner took. */
  int RespondInCall(CallLeg* leg, Transaction* t, int status,
                    const std::vector<std::pair<std::string, std::string>>& headers = {});

  /* Every received message; true when it belonged to the call-leg layer
   * (the layer then owns it). */
  bool OnMessage(Message* msg, const TransportAddress& from);
  /* The transaction manager's dispatcher for in-call requests. */
  bool Claim(const Message& msg, const TransportAddress& from, TranscMgr::OwnerCallback* cb);

  size_t count() const { return m_legs.size(); }
  size_t max() const { return m_max; }
  bool IsLeg(const CallLeg* leg) const;

 private:
  void SetState(CallLeg* leg, CallLegState s, CallLegReason r);
  void SetModify(CallLeg* leg, ModifyState s, CallLegReason r);
  void Destroy(CallLeg* leg);
  void PostTerminate(CallLeg* leg, CallLegReason r);
  int SendInvite(CallLeg* leg, bool reinvite, const std::string* auth_name,
                 const std::string* auth_value);
  std::unique_ptr<Message> NewInDialogRequest(CallLeg* leg, const char* method, uint32_t cseq);
  int Transmit(CallLeg* leg, Message* m, const TransportAddress& to, std::string* encoded);
  /* A request of the leg on a transaction of its own (BYE, CANCEL, PRACK,
   * UPDATE...): our Via (unless it has one), then the owner shapes it and
   * sees where it goes, as for every message of the leg. */
  Transaction* SendLegRequest(CallLeg* leg, std::unique_ptr<Message> m, TransportAddress to, int* rc);
  bool Destination(CallLeg* leg, bool initial, TransportAddress* to);
  /* The host a request goes to, as Destination picks it and as it was
   * given: the outbound host's configured name or address, the route's
   * or the target's host. */
  std::string DestinationHost(CallLeg* leg, bool initial);
  std::string LocalContact(CallLeg* leg, int family);
  void TakeBody(CallLeg* leg, Message* m, bool with_body = true);
  int SendAck(CallLeg* leg, uint32_t cseq, bool with_body);
  int SendBye(CallLeg* leg);
  int SendCancel(CallLeg* leg);
  void SendPrack(CallLeg* leg, const Message& response);
  void SendPrack(CallLeg* leg, const std::string& rack);
  int RespondInvite(CallLeg* leg, int status, const char* reason, bool with_body, bool reliable);
  void OnInviteResponse(CallLeg* leg, std::unique_ptr<Message> msg);
  void OnInviteRequest(std::unique_ptr<Message> msg, const TransportAddress& from);
  void OnAck(std::unique_ptr<Message> msg);
  void OnInDialogTransc(uint64_t leg_id, Transaction* t, TranscState s, TranscReason r);
  void OnClientTransc(uint64_t leg_id, Transaction* t, TranscState s, TranscReason r);
  void LoadDialogFromResponse(CallLeg* leg, const Message& m);
  void StartSessionTimer(CallLeg* leg, const Message& m);
  /* The provisional timer of a re-INVITE ended: CANCEL, then the time-out */
  void ReinviteTimedOut(uint64_t id);
  /* In-dialog next hop (RFC 3261 12.2.1.1): the first route entry, else
   * the remote target. AwaitHop is true when it is a name not yet
   * resolved: then is called (on the loop) once it is, or failed. */
  std::string NextHop(const CallLeg* leg) const;
  bool AwaitHop(CallLeg* leg, std::function<void(bool resolved)> then);
  int ResolveHop(CallLeg* leg, QueryFamily family);
  void OnHopResolved(uint64_t id, uint64_t lookup, QueryFamily family, bool error);
  void Log(int filter, const char* format, ...) __attribute__((format(printf, 3, 4)));
  CallLeg* Find(uint64_t id);
  CallLeg* FindDialog(const Message& m, bool incoming_request);
  void ArmInviteRetransmit(CallLeg* leg);
  /* A retransmission timer that re-arms itself: step runs when it fires,
   * sends, puts the next interval into *next_ms and returns where the
   * owner keeps the timer's id (null stops it; the owner looks itself up
   * again, since it may be gone). The first firing is after first_ms; its
   * id goes to *slot. */
  using RepeatStep = std::function<uint64_t*(uint32_t* next_ms)>;
  void Repeat(uint64_t* slot, uint32_t first_ms, RepeatStep step);
  int ResolveTarget(CallLeg* leg, QueryFamily family);
  void OnTargetResolved(uint64_t leg_id, QueryFamily family, bool error);
  void Linger(const std::string& branch, const std::string& bytes, const TransportAddress& to,
              bool until_ack, bool leg_less = false);

  SelectEngine& m_engine;
  Transport& m_transport;
  TranscMgr& m_transc;
  TimerSettings m_timers;
  size_t m_max;
  CallLegEvents m_ev;
  CallLegSettings m_set;
  Authenticator& m_auth;
  ResolverMgr* m_resolver = nullptr;
  std::function<void(const TransportAddress&, const std::string&)> m_tls_name;
  std::function<void(int, const char*)> m_log;
  uint64_t m_next_id = 1;
  std::map<uint64_t, std::unique_ptr<CallLeg>> m_legs;
  /* Final responses and ACKs kept after their leg moved on, to answer
   * retransmissions (RFC 3261 17.1.1.2 and 17.2.1): ours by our branch,
   * a server transaction's by its ServerTransactionKey. */
  struct Lingering {
    std::string bytes;
    TransportAddress to;
    uint64_t timer = 0;
    uint64_t end = 0;
    uint32_t interval = 0;
    bool leg_less = false; /* an answer sent without a call leg */
  };
  std::map<std::string, Lingering> m_linger;
  size_t m_leg_less = 0; /* entries of m_linger with leg_less set */

  /* INVITE server transactions "Accepted" (RFC 6026 7.1): for 64*T1
   * after their 2xx, copies of the request (same key) are absorbed,
   * and a merged copy (same Call-ID, From tag and CSeq, another branch)
   * is told apart for its 482. By ServerTransactionKey. */
  struct Accepted {
    std::string call_id, from_tag;
    uint32_t cseq = 0;
    uint64_t end = 0;
  };
  std::map<std::string, Accepted> m_accepted;
  void Accept2xx(const CallLeg& leg, const std::string& key, uint32_t cseq);
  /* A To-tag-less INVITE that another live or accepted transaction
   * (another key) already carries (RFC 3261 8.2.2.2). */
  bool Merged(const std::string& call_id, const std::string& from_tag, uint32_t cseq,
              const std::string& key) const;

 public:
  /* answers kept for retransmissions: all, and those sent without a leg */
  size_t lingering() const { return m_linger.size(); }
  size_t lingering_leg_less() const { return m_leg_less; }
};

}  // namespace qs

#endif
