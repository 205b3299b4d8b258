/* TLS engine and connections of the SIP stack layer. */
#include "qs_tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qs {

namespace {

constexpr int kMaxPendingBytes = 1 << 20;

bool is_ip_literal(const std::string& host) {
  std::string h = host;
  if (!h.empty() && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

/* A socket BIO that writes with MSG_NOSIGNAL: a peer that has gone away
 * must give EPIPE, not a SIGPIPE that ends the host's process. */
int nosignal_write(BIO* b, const char* data, int len) {
  int fd = -1;
  BIO_get_fd(b, &fd);
  errno = 0;
  ssize_t n = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
  BIO_clear_retry_flags(b);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

BIO_METHOD* nosignal_socket() {
  static BIO_METHOD* m = [] {
    const BIO_METHOD* s = BIO_s_socket();
    BIO_METHOD* n = BIO_meth_new(BIO_TYPE_SOCKET, "qs socket");
    if (n == nullptr) return n;
    BIO_meth_set_write(n, nosignal_write);
    BIO_meth_set_read(n, BIO_meth_get_read(s));
    BIO_meth_set_puts(n, BIO_meth_get_puts(s));
    BIO_meth_set_ctrl(n, BIO_meth_get_ctrl(s));
    BIO_meth_set_create(n, BIO_meth_get_create(s));
    BIO_meth_set_destroy(n, BIO_meth_get_destroy(s));
    return n;
  }();
  return m;
}

}  // namespace

/* ---- engine ----------------------------------------------------------- */

std::unique_ptr<TlsEngine> TlsEngine::Construct(int method, const unsigned char* key_der,
                                                size_t key_len, const unsigned char* cert_der,
                                                size_t cert_len, int depth, int* rc) {
  int min = 0, max = 0;
  switch (method) {
    case TLS_METHOD_SSLV3:
    case TLS_METHOD_TLSV13:
      break; /* version-flexible: the highest both sides allow */
    case TLS_METHOD_TLSV10: min = max = TLS1_VERSION; break;
    case TLS_METHOD_TLSV11: min = max = TLS1_1_VERSION; break;
    case TLS_METHOD_TLSV12: min = max = TLS1_2_VERSION; break;
    default:
      *rc = QS_ERR_BADPARAM;
      return nullptr;
  }
  std::unique_ptr<TlsEngine> e(new TlsEngine());
  e->m_ctx = SSL_CTX_new(TLS_method());
  if (e->m_ctx == nullptr) {
    *rc = QS_ERR_OUTOFRESOURCES;
    return nullptr;
  }
  if ((min != 0 && SSL_CTX_set_min_proto_version(e->m_ctx, min) != 1) ||
      (max != 0 && SSL_CTX_set_max_proto_version(e->m_ctx, max) != 1)) {
    *rc = QS_ERR_BADPARAM;
    return nullptr;
  }
  if (key_der != nullptr &&
      SSL_CTX_use_PrivateKey_ASN1(EVP_PKEY_RSA, e->m_ctx, key_der, static_cast<long>(key_len)) != 1) {
    *rc = QS_ERR_BADPARAM;
    return nullptr;
  }
  if (cert_der != nullptr &&
      SSL_CTX_use_certificate_ASN1(e->m_ctx, static_cast<int>(cert_len), cert_der) != 1) {
    *rc = QS_ERR_BADPARAM;
    return nullptr;
  }
  /* peers are checked by the callbacks each handshake is started with */
  SSL_CTX_set_verify(e->m_ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_verify_depth(e->m_ctx, depth);
  ERR_clear_error();
  *rc = QS_OK;
  return e;
}

TlsEngine::~TlsEngine() { SSL_CTX_free(m_ctx); }

int TlsEngine::AddTrustedCA(const unsigned char* der, size_t len) {
  const unsigned char* p = der;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(len));
  if (x == nullptr) return QS_ERR_BADPARAM;
  int ok = X509_STORE_add_cert(SSL_CTX_get_cert_store(m_ctx), x);
  X509_free(x);
  ERR_clear_error();
  return ok == 1 ? QS_OK : QS_ERR_UNKNOWN;
}

int TlsEngine::AddChainCert(const unsigned char* der, size_t len) {
  const unsigned char* p = der;
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(len));
  if (x == nullptr) return QS_ERR_BADPARAM;
  if (SSL_CTX_add_extra_chain_cert(m_ctx, x) != 1) { /* takes x on success */
    X509_free(x);
    return QS_ERR_UNKNOWN;
  }
  return QS_OK;
}

int TlsEngine::CheckKeyCert() {
  int ok = SSL_CTX_check_private_key(m_ctx);
  ERR_clear_error();
  return ok == 1 ? QS_OK : QS_ERR_BADPARAM;
}

/* ---- connections ------------------------------------------------------ */

namespace {

size_t inbound_share(size_t max, int percent) {
  if (percent <= 0 || percent > 100) percent = 80;
  size_t n = max * static_cast<size_t>(percent) / 100;
  if (max >= 2 && n > max - 1) n = max - 1;
  return n < 1 ? 1 : n;
}

}  // namespace

TlsTransport::TlsTransport(SelectEngine& engine, Transport& transport, size_t buffer_size,
                           size_t max, int capacity_percent)
    : m_engine(engine), m_transport(transport), m_buffer_size(buffer_size), m_max(max),
      m_capacity_percent(capacity_percent), m_max_inbound(inbound_share(max, capacity_percent)), m_cap(max),
      m_rx(buffer_size + 1) {
  SetLimits(StreamLimits{});
}

TlsTransport::~TlsTransport() { RemoveAll(); }

void TlsTransport::SetLimits(const StreamLimits& l) {
  m_limits = l;
  m_cap = m_max;
  /* each connection is a descriptor: leave the process 64 of its own */
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
    size_t room = r.rlim_cur > 64 ? static_cast<size_t>(r.rlim_cur - 64) : 0;
    if (room < m_cap) m_cap = room;
  }
  /* the peers' share is of what the table can really hold */
  m_max_inbound = inbound_share(m_cap, m_capacity_percent);
}

void TlsTransport::RemoveAll() {
  while (!m_connections.empty()) Close(m_connections.begin()->second.get(), false);
  m_accepted_from.clear();
  for (Listener& l : m_listeners) {
    m_engine.CancelTimer(l.pause_timer);
    m_engine.Remove(l.fd);
    close(l.fd);
  }
  m_listeners.clear();
}

int TlsTransport::AddListener(const char* ip, uint16_t port) {
  TransportAddress a;
  int fd = ListenStream(ip, port, TransportType::Tls, &a);
  if (fd < 0) return fd;
  if (m_engine.Add(fd, EPOLLIN, [this](int f, uint32_t) { OnAccept(f); }) != QS_OK) {
    close(fd);
    return QS_ERR_UNKNOWN;
  }
  m_listeners.push_back({fd, a});
  return QS_OK;
}

bool TlsTransport::LocalAddress(int family, int index, std::string* ip, uint16_t* port) const {
  int seen = 0;
  for (const Listener& l : m_listeners) {
    if (l.local.family() != family || seen++ != index) continue;
    if (ip != nullptr) *ip = l.local.ip();
    if (port != nullptr) *port = l.local.port();
    return true;
  }
  return false;
}

void TlsTransport::ExpectName(const TransportAddress& to, const std::string& host) {
  for (auto& n : m_names)
    if (SamePeer(n.first, to)) {
      n.second = host;
      return;
    }
  /* the oldest name goes when the table is full: a destination must
   * never be left checked against a stale or missing name */
  if (m_names.size() >= 64) m_names.erase(m_names.begin());
  m_names.emplace_back(to, host);
}

bool TlsTransport::Alive(int fd, uint64_t serial) const {
  auto it = m_connections.find(fd);
  return it != m_connections.end() && it->second->m_serial == serial;
}

TlsConnection* TlsTransport::Add(std::unique_ptr<TlsConnection> c) {
  c->m_serial = m_next_serial++;
  TlsConnection* raw = c.get();
  m_connections[c->m_fd] = std::move(c);
  return raw;
}

TlsConnection* TlsTransport::Find(const TransportAddress& peer) {
  for (auto& c : m_connections) {
    /* a connection we opened, or one the peer opened from exactly that
     * address: responses go back on the connection of their request
     * (RFC 3261 section 18.2.2) */
    if (SamePeer(c.second->m_peer, peer)) return c.second.get();
    if (!c.second->m_alias_reuse) continue;
    for (const TransportAddress& a : c.second->m_aliases)
      if (SamePeer(a, peer)) return c.second.get();
  }
  return nullptr;
}

void TlsTransport::OnAccept(int fd) {
  /* a bounded number per turn: a flood of connections must not hold the
   * loop from everything else */
  for (int turns = 0; turns < 64; ++turns) {
    TransportAddress peer;
    int s = AcceptStream(fd, TransportType::Tls, &peer);
    if (s < 0) {
      if (errno == EMFILE || errno == ENFILE) PauseListener(fd);
      return;
    }
    std::string source = peer.ip();
    auto from = m_accepted_from.find(source);
    if (m_connections.size() >= m_cap || m_inbound >= m_max_inbound ||
        (from != m_accepted_from.end() && from->second >= m_limits.per_source)) {
      close(s); /* the table, the peers' share of it, or this source's, is full */
      continue;
    }
    auto c = std::make_unique<TlsConnection>();
    c->m_fd = s;
    c->m_peer = peer;
    c->m_tcp_up = true;
    c->m_source = source;
    c->m_last_active = Clock::now();
    if (m_engine.Add(s, EPOLLIN, [this](int f, uint32_t ev) { OnEvent(f, ev); }) != QS_OK) {
      close(s);
      continue;
    }
    TlsConnection* raw = Add(std::move(c));
    ++m_inbound;
    ++m_accepted_from[source];
    if (m_limits.idle_ms != 0) ArmIdle(raw, m_limits.idle_ms);
    ArmHandshakeTimer(raw);
    Ready(raw, TLS_REASON_SERVER_SIDE);
    /* the owner's callback may have torn the listeners down */
    bool listening = false;
    for (const Listener& l : m_listeners) listening = listening || l.fd == fd;
    if (!listening) return;
  }
}

void TlsTransport::PauseListener(int fd) {
  /* level-triggered, a listener whose queue cannot be taken would wake
   * the loop at once, again and again: it rests instead */
  m_engine.Remove(fd);
  if (!m_pause_traced && m_log) {
    m_log(LOG_ERROR, "TLS listener: no descriptor left for a connection; accepting pauses");
    m_pause_traced = true;
  }
  for (Listener& l : m_listeners) {
    if (l.fd != fd) continue;
    m_engine.CancelTimer(l.pause_timer);
    l.pause_timer = m_engine.StartTimer(m_limits.accept_pause_ms, [this, fd] {
      for (Listener& k : m_listeners) {
        if (k.fd != fd) continue;
        k.pause_timer = 0;
        m_engine.Add(fd, EPOLLIN, [this](int f, uint32_t) { OnAccept(f); });
      }
    });
  }
}

/* A message a peer has begun on its connection must be whole within the
 * deadline: a peer that stalls in the middle would hold its descriptor
 * for good. */
void TlsTransport::ArmDeadline(TlsConnection* c) {
  m_engine.CancelTimer(c->m_deadline_timer);
  c->m_deadline_timer = 0;
  if (c->m_client || c->m_in.empty() || m_limits.message_deadline_ms == 0) return;
  int fd = c->m_fd;
  uint64_t serial = c->m_serial;
  c->m_deadline_timer = m_engine.StartTimer(m_limits.message_deadline_ms, [this, fd, serial] {
    if (!Alive(fd, serial)) return;
    TlsConnection* k = m_connections[fd].get();
    k->m_deadline_timer = 0;
    if (m_log) m_log(LOG_WARN, "TLS connection closed: a message begun was not complete in time");
    Close(k);
  });
}

/* A connection a peer opened and left with nothing to do is closed (ours
 * stay open, to be used again). */
void TlsTransport::ArmIdle(TlsConnection* c, uint32_t ms) {
  int fd = c->m_fd;
  uint64_t serial = c->m_serial;
  c->m_idle_timer = m_engine.StartTimer(ms, [this, fd, serial] {
    if (!Alive(fd, serial)) return;
    TlsConnection* k = m_connections[fd].get();
    k->m_idle_timer = 0;
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - k->m_last_active).count();
    if (idle < static_cast<long>(m_limits.idle_ms) || !k->m_out.empty() || !k->m_in.empty()) {
      long left = static_cast<long>(m_limits.idle_ms) - idle;
      ArmIdle(k, static_cast<uint32_t>(left > 0 ? left : m_limits.idle_ms));
      return;
    }
    Close(k);
  });
}

/* A peer that opens a connection and never finishes its handshake would
 * hold a slot of the connection table for good, and one we connected to
 * would keep our requests queued on it for good: either is dropped as
 * failed once the handshake has taken too long. */
void TlsTransport::ArmHandshakeTimer(TlsConnection* c) {
  int fd = c->m_fd;
  uint64_t serial = c->m_serial;
  c->m_handshake_timer = m_engine.StartTimer(m_handshake_ms, [this, fd, serial, c] {
    if (!Alive(fd, serial)) return;
    c->m_handshake_timer = 0;
    if (!c->m_established) Fail(c);
  });
}

void TlsTransport::Ready(TlsConnection* c, TlsReason reason) {
  int fd = c->m_fd;
  uint64_t serial = c->m_serial;
  int rc = m_ev.state_changed ? m_ev.state_changed(c, TLS_STATE_HANDSHAKE_READY, reason)
                              : QS_ERR_NOTSUPPORTED;
  if (!Alive(fd, serial)) return;
  if (rc != QS_OK || c->m_ssl == nullptr) Fail(c);
}

int TlsTransport::Send(const std::string& bytes, const TransportAddress& to) {
  TlsConnection* c = Find(to);
  if (c == nullptr) {
    if (m_connections.size() >= m_cap) return QS_ERR_OUTOFRESOURCES;
    int fd = ConnectStream(to);
    if (fd < 0) return QS_ERR_UNKNOWN;
    auto conn = std::make_unique<TlsConnection>();
    conn->m_fd = fd;
    conn->m_peer = to;
    conn->m_peer.type = TransportType::Tls;
    conn->m_client = true;
    conn->m_host = to.ip();
    for (auto& n : m_names)
      if (SamePeer(n.first, to)) conn->m_host = n.second;
    if (m_engine.Add(fd, EPOLLIN | EPOLLOUT, [this](int f, uint32_t ev) { OnEvent(f, ev); }) != QS_OK) {
      close(fd);
      return QS_ERR_UNKNOWN;
    }
    c = Add(std::move(conn));
    ArmHandshakeTimer(c);
  }
  if (c->m_out.size() + bytes.size() > static_cast<size_t>(kMaxPendingBytes)) return QS_ERR_OUTOFRESOURCES;
  c->m_out += bytes;
  c->m_last_active = Clock::now();
  if (c->m_established) Flush(c);
  return QS_OK;
}

int TlsTransport::StartHandshake(TlsConnection* c, TlsEngine* engine, TlsVerifyCallback verify) {
  if (c == nullptr || engine == nullptr || c->m_ssl != nullptr) return QS_ERR_BADPARAM;
  SSL* ssl = SSL_new(engine->ctx());
  if (ssl == nullptr) return QS_ERR_OUTOFRESOURCES;
  BIO* bio = nosignal_socket() != nullptr ? BIO_new(nosignal_socket()) : nullptr;
  if (bio == nullptr) {
    SSL_free(ssl);
    return QS_ERR_OUTOFRESOURCES;
  }
  BIO_set_fd(bio, c->m_fd, BIO_NOCLOSE);
  SSL_set_bio(ssl, bio, bio);
  /* a write left half done on a full socket is taken up again from the
   * connection's queue, which later sends grow and may move: OpenSSL must
   * accept the moved buffer, and it may take part of it (Flush keeps the
   * rest) */
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (c->m_client) {
    SSL_set_verify(ssl, verify != nullptr ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, verify);
    std::string h = c->m_host;
    if (!h.empty() && !is_ip_literal(h)) SSL_set_tlsext_host_name(ssl, h.c_str());
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_verify(ssl, verify != nullptr ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_NONE,
                   verify);
    SSL_set_accept_state(ssl);
  }
  c->m_ssl = ssl;
  m_engine.Post([this, fd = c->m_fd, serial = c->m_serial] {
    if (Alive(fd, serial)) Drive(m_connections[fd].get());
  });
  return QS_OK;
}

int TlsTransport::EnableAliasReuse(TlsConnection* c) {
  if (c == nullptr) return QS_ERR_BADPARAM;
  bool open = false;
  for (auto& e : m_connections) open = open || e.second.get() == c;
  if (!open) return QS_ERR_BADPARAM;
  c->m_alias_reuse = true;
  return QS_OK;
}

bool TlsTransport::CertificateNamesHost(X509* cert, const std::string& host) {
  if (cert == nullptr || host.empty()) return false;
  std::string h = host;
  if (h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  bool has_san = X509_get_ext_by_NID(cert, NID_subject_alt_name, -1) >= 0;
  if (is_ip_literal(h)) {
    if (X509_check_ip_asc(cert, h.c_str(), 0) == 1) return true;
    if (has_san) return false;
    /* no alternative names: the common name must be the address text */
    char cn[256] = "";
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    return n > 0 && static_cast<size_t>(n) == h.size() && h == cn;
  }
  /* X509_check_host on its own falls back to the common name whenever
   * there is no DNS name, also beside alternative names that hold only
   * addresses; the common name counts only without any (RFC 5922 7.1) */
  unsigned flags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | (has_san ? X509_CHECK_FLAG_NEVER_CHECK_SUBJECT : 0u);
  return X509_check_host(cert, h.c_str(), h.size(), flags, nullptr) == 1;
}

int TlsTransport::PeerCertificateDer(const TlsConnection* c, unsigned char* buf, int* len) {
  if (c == nullptr || c->m_ssl == nullptr || len == nullptr) return QS_ERR_BADPARAM;
  X509* x = SSL_get0_peer_certificate(c->m_ssl);
  if (x == nullptr) return QS_ERR_NOTSUPPORTED;
  int need = i2d_X509(x, nullptr);
  if (need <= 0) return QS_ERR_UNKNOWN;
  if (buf == nullptr) {
    *len = need;
    return QS_OK;
  }
  if (*len < need) {
    *len = need;
    return QS_ERR_OUTOFRESOURCES;
  }
  unsigned char* p = buf;
  *len = i2d_X509(x, &p);
  return QS_OK;
}

void TlsTransport::OnEvent(int fd, uint32_t events) {
  auto it = m_connections.find(fd);
  if (it == m_connections.end()) return;
  TlsConnection* c = it->second.get();
  if (!c->m_tcp_up) {
    if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
    int err = 0;
    socklen_t l = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) != 0 || err != 0 || (events & EPOLLERR)) {
      Fail(c);
      return;
    }
    c->m_tcp_up = true;
    m_engine.Modify(fd, EPOLLIN);
    Ready(c, TLS_REASON_CLIENT_SIDE);
    return;
  }
  if (c->m_ssl == nullptr) return;
  Drive(c);
}

void TlsTransport::Drive(TlsConnection* c) {
  int fd = c->m_fd;
  uint64_t serial = c->m_serial;
  if (!c->m_established) {
    ERR_clear_error();
    int r = SSL_do_handshake(c->m_ssl);
    if (r != 1) {
      int e = SSL_get_error(c->m_ssl, r);
      if (e == SSL_ERROR_WANT_READ) {
        m_engine.Modify(fd, EPOLLIN);
        return;
      }
      if (e == SSL_ERROR_WANT_WRITE) {
        m_engine.Modify(fd, EPOLLIN | EPOLLOUT);
        return;
      }
      ERR_clear_error();
      Fail(c);
      return;
    }
    if (c->m_client && !CertificateNamesHost(SSL_get0_peer_certificate(c->m_ssl), c->m_host)) {
      int asserted = 0;
      if (m_ev.post_connection) m_ev.post_connection(c, c->m_host.c_str(), &asserted);
      if (!Alive(fd, serial)) return;
      if (asserted == 0) {
        Fail(c);
        return;
      }
    }
    c->m_established = true;
    m_engine.CancelTimer(c->m_handshake_timer);
    c->m_handshake_timer = 0;
    m_engine.Modify(fd, EPOLLIN);
  }
  Flush(c);
  if (!Alive(fd, serial)) return;
  ReadRecords(c);
}

void TlsTransport::Flush(TlsConnection* c) {
  while (!c->m_out.empty()) {
    ERR_clear_error();
    int n = SSL_write(c->m_ssl, c->m_out.data(), static_cast<int>(c->m_out.size()));
    if (n > 0) {
      c->m_out.erase(0, static_cast<size_t>(n));
      continue;
    }
    int e = SSL_get_error(c->m_ssl, n);
    if (e == SSL_ERROR_WANT_WRITE) {
      m_engine.Modify(c->m_fd, EPOLLIN | EPOLLOUT);
      return;
    }
    if (e == SSL_ERROR_WANT_READ) return;
    Fail(c);
    return;
  }
  m_engine.Modify(c->m_fd, EPOLLIN);
}

void TlsTransport::ReadRecords(TlsConnection* c) {
  int fd = c->m_fd;
  uint64_t serial = c->m_serial;
  for (;;) {
    ERR_clear_error();
    int n = SSL_read(c->m_ssl, m_rx.data(), static_cast<int>(m_buffer_size));
    if (n <= 0) {
      int e = SSL_get_error(c->m_ssl, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      ERR_clear_error();
      Close(c); /* closed by the peer, or broken */
      return;
    }
    bool begun = !c->m_in.empty();
    bool whole = false;
    c->m_in.append(m_rx.data(), static_cast<size_t>(n));
    c->m_last_active = Clock::now();
    for (;;) {
      std::string one;
      int r = TakeStreamMessage(&c->m_in, &one);
      if (r < 0) {
        Close(c);
        return;
      }
      if (r == 0) break;
      whole = true;
      TransportAddress peer = c->m_peer;
      if (!c->m_client && m_ev.server_reuse && !c->m_alias_reuse && one.find(";alias") != std::string::npos) {
        /* RFC 5923: a request whose top Via carries ";alias" lets us send
         * our requests for its sent-by back over this connection */
        std::unique_ptr<Message> m(Message::Parse(one.data(), one.size()));
        if (m && m->is_request()) {
          std::string via;
          int port = 0;
          std::string host = m->via_host(0, &port);
          if (m->GetHeader(HeaderType::Via, 0, &via) && via.find(";alias") != std::string::npos) {
            m_ev.server_reuse(c);
            if (!Alive(fd, serial)) return;
            TransportAddress a;
            /* the alias names the peer's own end: a sent-by of another
             * host would hand this peer our requests for that host past
             * that host's certificate check */
            if (c->m_alias_reuse && port >= 0 &&
                MakeAddress(host.c_str(), static_cast<uint16_t>(port ? port : 5061), &a) &&
                a.ip() == c->m_peer.ip()) {
              a.type = TransportType::Tls;
              bool known = false;
              for (auto& x : c->m_aliases) known = known || SamePeer(x, a);
              if (!known && c->m_aliases.size() < 4) c->m_aliases.push_back(a);
            }
          }
        }
      }
      m_transport.Deliver(one.data(), one.size(), peer);
      if (!Alive(fd, serial)) return;
    }
    /* the clock runs from a message's first bytes to its last */
    if (whole || !begun || c->m_in.empty()) ArmDeadline(c);
  }
}

void TlsTransport::Fail(TlsConnection* c) { Close(c); }

void TlsTransport::Close(TlsConnection* c, bool report) {
  int fd = c->m_fd;
  TransportAddress peer = c->m_peer;
  /* our bytes unsent, on either side's connection, or a connection of
   * ours that never came up: what waited on it fails now (RFC 3261 18.4) */
  bool pending = !c->m_out.empty() || (c->m_client && !c->m_established);
  if (c->m_handshake_timer != 0) m_engine.CancelTimer(c->m_handshake_timer);
  if (c->m_deadline_timer != 0) m_engine.CancelTimer(c->m_deadline_timer);
  if (c->m_idle_timer != 0) m_engine.CancelTimer(c->m_idle_timer);
  if (!c->m_client) {
    auto from = m_accepted_from.find(c->m_source);
    if (from != m_accepted_from.end() && --from->second == 0) m_accepted_from.erase(from);
  }
  m_engine.Remove(fd);
  if (c->m_ssl != nullptr) {
    if (c->m_established) SSL_shutdown(c->m_ssl);
    SSL_free(c->m_ssl);
    ERR_clear_error();
  }
  close(fd);
  if (!c->m_client && m_inbound > 0) --m_inbound;
  m_connections.erase(fd);
  if (report && pending && m_failed) m_failed(peer);
}

}  // namespace qs
