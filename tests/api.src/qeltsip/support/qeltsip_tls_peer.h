/* A small scripted SIP peer over TLS on OpenSSL, for tests that need a far
 * end speaking SIP over TLS on 127.0.0.1: it listens on a port the system
 * hands out (or connects to ours), shakes hands, and the test reads the
 * messages that arrive and writes the answers itself. Every read and
 * handshake is bounded by a time-out on the socket. Header only: the
 * suites that use it link OpenSSL through the library already. */
#ifndef QELTSIP_TLS_PEER_H
#define QELTSIP_TLS_PEER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "stack/qs_transport.h"

namespace qt {

/* Writes with MSG_NOSIGNAL: a stack that closed the connection must give
 * the peer EPIPE, not a SIGPIPE that ends the test. */
inline BIO_METHOD* TlsPeerSocketMethod() {
  static BIO_METHOD* m = [] {
    const BIO_METHOD* s = BIO_s_socket();
    BIO_METHOD* n = BIO_meth_new(BIO_TYPE_SOCKET, "tls peer socket");
    BIO_meth_set_write(n, [](BIO* b, const char* data, int len) {
      int fd = -1;
      BIO_get_fd(b, &fd);
      errno = 0;
      ssize_t r = send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
      BIO_clear_retry_flags(b);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) BIO_set_retry_write(b);
      return static_cast<int>(r);
    });
    BIO_meth_set_read(n, BIO_meth_get_read(s));
    BIO_meth_set_puts(n, BIO_meth_get_puts(s));
    BIO_meth_set_ctrl(n, BIO_meth_get_ctrl(s));
    BIO_meth_set_create(n, BIO_meth_get_create(s));
    BIO_meth_set_destroy(n, BIO_meth_get_destroy(s));
    return n;
  }();
  return m;
}

class TlsPeer {
 public:
  TlsPeer() = default;
  ~TlsPeer() {
    Drop();
    if (m_listen >= 0) close(m_listen);
    SSL_CTX_free(m_ctx);
  }
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  /* A server with this certificate and key (PEM files), listening on
   * 127.0.0.1 at a port the system chooses. */
  bool Listen(const std::string& cert, const std::string& key) {
    if (!Context(true) || SSL_CTX_use_certificate_file(m_ctx, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
      return false;
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(m_listen, 8) != 0 || getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    m_port = ntohs(a.sin_port);
    return true;
  }
  uint16_t port() const { return m_port; }

  /* Takes the next connection and shakes hands; false after the limit. */
  bool Accept(std::chrono::milliseconds limit) {
    if (!Pending(limit)) return false;
    int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return false;
    ++m_accepted;
    return Shake(fd, false, limit);
  }
  /* Whether a connection waits on the listener (within the limit). */
  bool Pending(std::chrono::milliseconds limit) {
    pollfd p{m_listen, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
  int accepted() const { return m_accepted; }

  /* A client connection to 127.0.0.1:port from a port the system
   * chooses (a Via with ";alias" then names the listening port, RFC
   * 5923); the server's certificate is not checked. */
  bool Connect(uint16_t port, std::chrono::milliseconds limit, const char* source = "127.0.0.1",
               int receive_buffer = 0) {
    if (m_ctx == nullptr && !Context(false)) return false;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    /* a small receive buffer lets the other end's bytes queue up there */
    if (receive_buffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, source, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return false;
    }
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (fd >= 0) close(fd);
      return false;
    }
    sockaddr_in self{};
    socklen_t len = sizeof self;
    getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
    m_source_port = ntohs(self.sin_port);
    return Shake(fd, true, limit);
  }
  uint16_t source_port() const { return m_source_port; }

  /* The next whole SIP message on the connection; false after the limit
   * or when the connection closed. */
  bool Read(std::string* msg, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t len = 0, skip = 0;
      int r = qs::FrameStreamMessage(m_in.data(), m_in.size(), &len, &skip);
      if (r < 0) return false;
      if (r == 1) {
        *msg = m_in.substr(skip, len);
        m_in.erase(0, skip + len);
        return true;
      }
      if (m_ssl == nullptr || std::chrono::steady_clock::now() >= end) return false;
      char buf[4096];
      int n = SSL_read(m_ssl, buf, sizeof buf);
      if (n <= 0) {
        int e = SSL_get_error(m_ssl, n);
        ERR_clear_error();
        if (e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && errno == EAGAIN)) continue;
        return false;
      }
      m_in.append(buf, static_cast<size_t>(n));
    }
  }
  /* Whether the other end closed the connection within the limit
   * (messages before the end are kept for Read). */
  bool Closed(std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (m_ssl != nullptr && std::chrono::steady_clock::now() < end) {
      char buf[4096];
      int n = SSL_read(m_ssl, buf, sizeof buf);
      if (n > 0) {
        m_in.append(buf, static_cast<size_t>(n));
        continue;
      }
      int e = SSL_get_error(m_ssl, n);
      ERR_clear_error();
      if (e == SSL_ERROR_WANT_READ || (e == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
      return true;
    }
    return m_ssl == nullptr;
  }
  bool Write(const std::string& text) {
    return m_ssl != nullptr && SSL_write(m_ssl, text.data(), static_cast<int>(text.size())) ==
                                   static_cast<int>(text.size());
  }
  /* The highest protocol version this peer offers or accepts (for
   * example TLS1_2_VERSION, where renegotiation exists); before Listen or
   * Connect. */
  void SetMaxVersion(int version) { m_max_version = version; }
  /* Asks the other end for a new handshake on the open connection (TLS
   * 1.2: a HelloRequest from a server, a ClientHello from a client) and
   * drives it as far as it goes without waiting; false when the
   * connection failed at once. */
  bool Renegotiate() {
    if (m_ssl == nullptr || SSL_renegotiate(m_ssl) != 1) return false;
    int r = SSL_do_handshake(m_ssl);
    ERR_clear_error();
    return r == 1 || SSL_get_error(m_ssl, r) == SSL_ERROR_WANT_READ;
  }
  /* Handshakes the other end took part in (the hellos it sent: a
   * ClientHello to a server, a ServerHello to a client), and the
   * no_renegotiation alerts (RFC 5246 section 7.2.2) it sent. */
  int handshakes() const { return m_handshakes; }
  int refusals() const { return m_refusals; }
  void Drop() {
    if (m_ssl != nullptr) {
      SSL_shutdown(m_ssl);
      SSL_free(m_ssl);
      m_ssl = nullptr;
    }
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_in.clear();
  }

 private:
  bool Context(bool server) {
    (void)server;
    m_ctx = SSL_CTX_new(TLS_method());
    if (m_ctx == nullptr) return false;
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_NONE, nullptr);
    if (m_max_version != 0) SSL_CTX_set_max_proto_version(m_ctx, m_max_version);
    SSL_CTX_set_msg_callback(m_ctx, [](int write, int, int type, const void* buf, size_t len, SSL* ssl, void*) {
      const unsigned char* b = static_cast<const unsigned char*>(buf);
      TlsPeer* self = static_cast<TlsPeer*>(SSL_get_app_data(ssl));
      if (write || len < 1) return;
      if (type == SSL3_RT_ALERT && len >= 2 && b[1] == SSL_AD_NO_RENEGOTIATION) ++self->m_refusals;
      if (type == SSL3_RT_HANDSHAKE && (b[0] == SSL3_MT_CLIENT_HELLO || b[0] == SSL3_MT_SERVER_HELLO))
        ++self->m_handshakes;
    });
    return true;
  }
  bool Shake(int fd, bool client, std::chrono::milliseconds limit) {
    Drop();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    m_fd = fd;
    m_ssl = SSL_new(m_ctx);
    SSL_set_app_data(m_ssl, this);
    BIO* bio = BIO_new(TlsPeerSocketMethod());
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    SSL_set_bio(m_ssl, bio, bio);
    int r = client ? SSL_connect(m_ssl) : SSL_accept(m_ssl);
    ERR_clear_error();
    if (r != 1) {
      Drop();
      return false;
    }
    /* later reads come back at short intervals so Read keeps its limit */
    tv.tv_sec = 0;
    tv.tv_usec = 50000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
  }

  SSL_CTX* m_ctx = nullptr;
  SSL* m_ssl = nullptr;
  int m_listen = -1;
  int m_fd = -1;
  uint16_t m_port = 0;
  uint16_t m_source_port = 0;
  int m_accepted = 0;
  int m_max_version = 0;
  int m_handshakes = 0;
  int m_refusals = 0;
  std::string m_in;
};

}  // namespace qt

#endif
