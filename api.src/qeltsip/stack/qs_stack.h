/* Our SIP stack layer: one stack object built from a configuration
 * record, owning the select engine that the stack thread runs, the
 * transport, the stand-alone transactions and the resolver. */
#ifndef QS_STACK_H
#define QS_STACK_H

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "qs_callleg.h"
#include "qs_regclient.h"
#include "qs_resolver.h"
#include "qs_runtime.h"
#include "qs_tls.h"
#include "qs_transaction.h"
#include "qs_transport.h"

namespace qs {


using LogCallback = void (*)(void* context, int filter, const char* text);

struct StackAddress {
  std::string ip; /* "0.0.0.0", "[0:0:0:0:0:0:0:0]", ... */
  uint16_t port = 0;
};

struct StackConfig {
  int maxCallLegs = 10;
  int maxTransactions = 100;
  int sendReceiveBufferSize = 8192;
  int regAlertTimeout = 5000;
  LogCallback logCallback = nullptr;
  void* logContext = nullptr;
  int logFilterMask = LOG_ERROR | LOG_EXCEP | LOG_WARN;
  bool manualAckOn2xx = false;
  bool bOldInviteHandling = false;
  bool tcpEnabled = false;
  StackAddress localUdp, localTcp;
  std::vector<StackAddress> extraUdp, extraTcp;
  int numOfTlsAddresses = 0;
  std::vector<StackAddress> tls;
  int numOfTlsEngines = 0, maxTlsSessions = 0, maxConnections = 0;
  int ePersistencyLevel = 0, connectionCapacityPercent = 0;
  bool DLAEnabled = false;
  bool ignoreRegContactMatching = false;
  int sessionExpires = 0, minSE = -1;
  /* the smallest session interval taken (RFC 4028 4: 90 s); tests lower
   * it to time sessions in seconds, our own Min-SE then not holding */
  int sessionFloor = 90;
  bool manualSessionTimer = false;
  int provisionalTimer = 0;
  bool manualPrack = false;
  std::string supportedExtensionList;
  bool addSupportedListToMsg = false;
  TimerSettings timers;
  /* answers to INVITEs that no call leg took, kept for their
   * retransmissions and ACK; more go out statelessly */
  int maxLingeringAnswers = 1024;
  /* server transactions of requests from outside our calls: the slots of
   * the table they leave to client and in-dialog transactions, and the
   * most one source address holds */
  int transactionReserve = 64;
  int transactionsPerSource = 256;
  /* TCP connections, and those peers open over TLS (the TLS table is
   * maxConnections): a message begun must be whole within this (0: 64*T1);
   * an accepted connection idle this long with nothing queued is closed;
   * accepted connections of one source address; the table (never more
   * than the descriptor soft limit less 64) */
  int tcpMessageDeadlineMs = 0;
  int tcpIdleTimeoutMs = 120000;
  int tcpConnectionsPerSource = 64;
  int tcpMaxConnections = 4096;
};

class Stack {
 public:
  /* The stack, or null when its sockets or managers cannot be built. */
  static std::unique_ptr<Stack> Construct(const StackConfig& cfg);
  ~Stack();

  SelectEngine& engine() { return m_engine; }
  Transport& transport() { return *m_transport; }
  TranscMgr& transactions() { return *m_transc; }
  ResolverMgr& resolver() { return *m_resolver; }
  CallLegMgr& calls() { return *m_calls; }
  RegClientMgr& registrations() { return *m_regs; }
  /* The authenticator that call legs and registration clients share. */
  Authenticator& authenticator() { return m_auth; }
  const StackConfig& config() const { return m_cfg; }
  bool tls_available() const { return true; }
  /* The TLS transport; null when no TLS address was configured. */
  TlsTransport* tls() { return m_tls.get(); }

  /* Local addresses: the first IPv6, the IPv4 ones by index. */
  int GetFirstLocalAddressV6(std::string* ip, uint16_t* port) const;
  int GetLocalAddressV4(int index, std::string* ip, uint16_t* port) const;
  void Log(int filter, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  explicit Stack(const StackConfig& cfg);
  /* The first look at a received request: true lets it on; false when it
   * was answered statelessly or dropped (and deleted). */
  bool Screen(Message* m, const TransportAddress& from);
  StackConfig m_cfg;
  SelectEngine m_engine;
  std::unique_ptr<Transport> m_transport;
  std::unique_ptr<TlsTransport> m_tls;
  std::unique_ptr<TranscMgr> m_transc;
  std::unique_ptr<ResolverMgr> m_resolver;
  Authenticator m_auth;
  std::unique_ptr<CallLegMgr> m_calls;
  std::unique_ptr<RegClientMgr> m_regs;
};

/* The version text of the layer ("oSIP" and its version). */
const char* StackVersion();

}  // namespace qs

#endif
