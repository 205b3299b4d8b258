/* SIP over TLS in our stack layer (RFC 3261 section 26.2, RFC 5923), on
 * OpenSSL 3: the TLS engine (one SSL_CTX with its protocol versions, key,
 * certificate, trusted CAs and chain) and TLS connections on the stack's
 * epoll loop. A connection is handed to its owner in the state
 * "handshake ready" and the owner starts the handshake with an engine and
 * a certificate check. Once a client handshake is done, the server's
 * certificate must name the host that was connected to; when it does
 * not, the post-connection hook may assert the connection, and otherwise
 * the connection closes and every request sent on it fails. Nothing falls
 * back to TCP or UDP. */
#ifndef QS_TLS_H
#define QS_TLS_H

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qs_runtime.h"
#include "qs_transport.h"

namespace qs {

/* The configured method: 1 "sslv3" and 5 "tlsv1.3" take the highest
 * version both sides support, 2..4 exactly TLS 1.0, 1.1 or 1.2. The
 * system's security level stays in force, so versions it refuses stay
 * refused whatever the method. */
enum TlsMethod { TLS_METHOD_SSLV3 = 1, TLS_METHOD_TLSV10 = 2, TLS_METHOD_TLSV11 = 3,
                 TLS_METHOD_TLSV12 = 4, TLS_METHOD_TLSV13 = 5 };

class TlsEngine {
 public:
  /* An engine for the method, with an RSA key and certificate in DER
   * (either may be null) and the verification depth; null and *rc set
   * (QS_ERR_BADPARAM for an unknown method or unreadable DER). */
  static std::unique_ptr<TlsEngine> Construct(int method, const unsigned char* key_der,
                                              size_t key_len, const unsigned char* cert_der,
                                              size_t cert_len, int depth, int* rc);
  ~TlsEngine();
  TlsEngine(const TlsEngine&) = delete;
  TlsEngine& operator=(const TlsEngine&) = delete;

  SSL_CTX* ctx() { return m_ctx; }
  int AddTrustedCA(const unsigned char* der, size_t len);
  int AddChainCert(const unsigned char* der, size_t len);
  /* QS_OK when the private key belongs to the certificate. */
  int CheckKeyCert();

 private:
  TlsEngine() = default;
  SSL_CTX* m_ctx = nullptr;
};

enum TlsState {
  TLS_STATE_UNDEFINED = 0,
  TLS_STATE_HANDSHAKE_READY = 1,
  TLS_STATE_HANDSHAKE_STARTED = 2,
  TLS_STATE_HANDSHAKE_COMPLETED = 3,
  TLS_STATE_HANDSHAKE_FAILED = 4,
  TLS_STATE_CONNECTION_CLOSED = 5
};

enum TlsReason { TLS_REASON_UNDEFINED = 0, TLS_REASON_CLIENT_SIDE = 1, TLS_REASON_SERVER_SIDE = 2 };

/* OpenSSL's certificate check: preverify 1 passed, 0 failed; a result of
 * 1 or more accepts. */
using TlsVerifyCallback = int (*)(int preverify, X509_STORE_CTX* store);

class TlsConnection {
 public:
  const TransportAddress& peer() const { return m_peer; }
  /* The host connected to (the configured name or IP text); "" on the
   * server side. */
  const std::string& host() const { return m_host; }
  bool client() const { return m_client; }
  SSL* ssl() const { return m_ssl; }
  bool established() const { return m_established; }

 private:
  friend class TlsTransport;
  int m_fd = -1;
  /* the table's serial of this connection: a descriptor number comes back
   * for the next socket once its connection is closed, a serial never */
  uint64_t m_serial = 0;
  TransportAddress m_peer;
  std::string m_host;
  bool m_client = false;
  bool m_tcp_up = false;
  bool m_established = false;
  bool m_alias_reuse = false;
  uint64_t m_handshake_timer = 0;
  /* a connection the peer opened: its source address, and the timers of
   * its message deadline and idle time-out */
  std::string m_source;
  uint64_t m_deadline_timer = 0;
  uint64_t m_idle_timer = 0;
  Clock::time_point m_last_active;
  std::vector<TransportAddress> m_aliases;
  SSL* m_ssl = nullptr;
  std::string m_in, m_out;
};

struct TlsEvents {
  /* Handshake ready: the owner calls StartHandshake; a result other than
   * 0 closes the connection. */
  std::function<int(TlsConnection*, TlsState, TlsReason)> state_changed;
  /* The server's certificate does not name the host: *asserted 1 keeps
   * the connection anyway. */
  std::function<void(TlsConnection*, const char* host, int* asserted)> post_connection;
  /* A request came in on a connection the peer opened with ";alias" in its
   * Via: the owner may call EnableAliasReuse. */
  std::function<void(TlsConnection*)> server_reuse;
};

class TlsTransport {
 public:
  /* At most max connections in all (fewer when the descriptors allow
   * fewer). Those the peers open take at most capacity_percent of that
   * table (80 when 0 or above 100, at least one, and one less than the
   * table when it allows): the rest stays for the
   * connections we open, so that peers that connect and idle cannot keep
   * us from reaching a registrar, proxy or gateway. */
  TlsTransport(SelectEngine& engine, Transport& transport, size_t buffer_size, size_t max,
               int capacity_percent = 80);
  ~TlsTransport();
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  void SetEvents(TlsEvents e) { m_ev = std::move(e); }
  /* Told of every peer whose messages are lost: the connection or its
   * handshake failed (the stack fails the requests sent there). */
  void SetFailureSink(std::function<void(const TransportAddress& peer)> f) { m_failed = std::move(f); }
  /* How long a connection may take from its opening to the end of its
   * handshake before it is dropped as failed (32 s, Timer F's span). */
  void SetHandshakeTimeout(uint32_t ms) { m_handshake_ms = ms; }
  /* The limits of TCP for the connections peers open over TLS: message
   * deadline, idle time-out, the share of one source address, the
   * listener's rest when descriptors run out; the table never holds more
   * than the descriptor soft limit less 64. */
  void SetLimits(const StreamLimits& l);
  void SetLog(std::function<void(int filter, const char* text)> log) { m_log = std::move(log); }
  size_t max_connections() const { return m_cap; }
  int AddListener(const char* ip, uint16_t port);
  bool LocalAddress(int family, int index, std::string* ip, uint16_t* port) const;
  /* The host name that a certificate must carry for connections to this
   * address (the configured name); without one, the address's IP text. */
  void ExpectName(const TransportAddress& to, const std::string& host);
  /* Queues the bytes on the connection to the peer, opening one when
   * there is none. */
  int Send(const std::string& bytes, const TransportAddress& to);
  /* With a verify callback the peer must show a certificate (the client
   * side always checks the server; the server side asks for a client
   * certificate). */
  int StartHandshake(TlsConnection* c, TlsEngine* engine, TlsVerifyCallback verify);
  int EnableAliasReuse(TlsConnection* c);
  /* The peer's certificate as DER: with a null buffer only its length. */
  static int PeerCertificateDer(const TlsConnection* c, unsigned char* buf, int* len);
  /* Whether the certificate names the host: an IP text through its
   * iPAddress entries, a name through its DNS entries; the subject's
   * common name counts only when it has no subject-alternative names. */
  static bool CertificateNamesHost(X509* cert, const std::string& host);
  size_t count() const { return m_connections.size(); }
  void RemoveAll();

 private:
  struct Listener {
    int fd;
    TransportAddress local;
    uint64_t pause_timer = 0; /* its rest after EMFILE: each listener rests on its own */
  };
  void OnAccept(int fd);
  void OnEvent(int fd, uint32_t events);
  void Drive(TlsConnection* c);
  void Flush(TlsConnection* c);
  void ReadRecords(TlsConnection* c);
  void Fail(TlsConnection* c);
  /* Closes the connection; unless the table is being torn down, a close
   * with our bytes queued (or a connection of ours never established)
   * reports the peer to the failure sink once it is gone. */
  void Close(TlsConnection* c, bool report = true);
  void ArmDeadline(TlsConnection* c);
  void ArmIdle(TlsConnection* c, uint32_t ms);
  void PauseListener(int fd);
  void Ready(TlsConnection* c, TlsReason reason);
  void ArmHandshakeTimer(TlsConnection* c);
  TlsConnection* Find(const TransportAddress& peer);
  /* Whether the connection of that descriptor and serial is still open:
   * a callback may have closed it, and a socket opened after may have
   * its descriptor number. */
  bool Alive(int fd, uint64_t serial) const;
  TlsConnection* Add(std::unique_ptr<TlsConnection> c);

  SelectEngine& m_engine;
  Transport& m_transport;
  size_t m_buffer_size;
  size_t m_max;
  int m_capacity_percent;
  size_t m_max_inbound; /* the peers' share of m_cap */
  size_t m_inbound = 0; /* connections the peers opened */
  size_t m_cap;         /* m_max, within the descriptors */
  StreamLimits m_limits;
  std::map<std::string, size_t> m_accepted_from; /* connections the peers opened, by source address */
  bool m_pause_traced = false;
  std::function<void(int, const char*)> m_log;
  uint32_t m_handshake_ms = 32000;
  TlsEvents m_ev;
  std::function<void(const TransportAddress&)> m_failed;
  std::vector<Listener> m_listeners;
  std::map<int, std::unique_ptr<TlsConnection>> m_connections;
  uint64_t m_next_serial = 1;
  std::vector<std::pair<TransportAddress, std::string>> m_names;
  std::vector<char> m_rx;
};

}  // namespace qs

#endif
