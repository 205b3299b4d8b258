/* Transport of our SIP stack layer: UDP sockets and TCP listeners on the
 * main and extra local addresses, TCP connections framed by Content-Length
 * over partial reads (RFC 3261 section 18.3), and sending to an address. */
#ifndef QS_TRANSPORT_H
#define QS_TRANSPORT_H

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qs_message.h"
#include "qs_runtime.h"

namespace qs {

enum class TransportType { Undefined = 0, Udp = 1, Tcp = 2, Tls = 3 };

struct TransportAddress {
  TransportType type = TransportType::Udp;
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family() const { return addr.ss_family; }
  uint16_t port() const;
  std::string ip() const; /* text without brackets or scope */
};

/* Reads "a.b.c.d", "[v6]" or "v6" (with an optional "%scope") and a port. */
bool MakeAddress(const char* ip, uint16_t port, TransportAddress* out);

/* Frames one SIP message at the start of a TCP byte stream: 1 and its
 * length when complete, 0 when more bytes are needed, -1 when the stream
 * cannot be SIP (no Content-Length, a bad one, or headers too long).
 * Leading CRLF keep-alives are counted into *skip. */
int FrameStreamMessage(const char* buf, size_t len, size_t* msg_len, size_t* skip);

bool SamePeer(const TransportAddress& a, const TransportAddress& b);

/* Takes the next whole message off the front of a stream's input (dropping
 * the CRLF keep-alives before it): 1 with *one filled, 0 when more bytes
 * are needed, -1 when the stream cannot be framed as SIP. */
int TakeStreamMessage(std::string* in, std::string* one);

/* Stream sockets shared by the TCP and TLS transports, all non-blocking and
 * close-on-exec. A listener bound to ip:port (SO_REUSEADDR, IPv6 only on a
 * v6 address); *local gets the bound address marked with type. Returns the
 * descriptor, or QS_ERR_BADPARAM for an address that does not read and
 * QS_ERR_UNKNOWN when the socket cannot listen. */
int ListenStream(const char* ip, uint16_t port, TransportType type, TransportAddress* local);
/* The next pending connection of a listener, its peer marked with type;
 * -1 when none is waiting. */
int AcceptStream(int listen_fd, TransportType type, TransportAddress* peer);
/* A connection started towards to; -1 when it cannot even be started. */
int ConnectStream(const TransportAddress& to);

/* What the owner sees of every received buffer and message: the buffer
 * before parsing (*discard 1 drops it), text that is no SIP message, and
 * each parsed message before the stack takes it. */
struct ReceiveHooks {
  std::function<void(const char* buf, size_t len, const TransportAddress& from, int* discard)> buffer;
  std::function<void(const char* buf, size_t len, bool start_line)> bad_syntax;
  std::function<void(Message* msg, const TransportAddress& from)> message;
};

/* Time and count limits of TCP connections, so that no peer holds a
 * descriptor for ever or takes them all. */
struct StreamLimits {
  uint32_t message_deadline_ms = 32000; /* a started message completes within 64*T1 */
  uint32_t idle_ms = 120000;            /* an accepted connection with nothing to do is closed */
  size_t per_source = 64;               /* accepted connections of one source address */
  size_t max_connections = 4096;        /* and no more than the descriptor soft limit less 64 */
  uint32_t accept_pause_ms = 1000;      /* the listener rests this long when descriptors run out */
};

class Transport {
 public:
  using Receiver = std::function<void(Message* msg, const TransportAddress& from)>;
  Transport(SelectEngine& engine, size_t buffer_size);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  void SetReceiver(Receiver r) { m_receiver = std::move(r); }
  void SetReceiveHooks(ReceiveHooks h) { m_hooks = std::move(h); }
  /* Told the peer of a TCP connection that closed or failed to connect
   * with bytes of ours still queued: what waited on it failed (RFC 3261
   * 18.4). Runs after the connection is gone. */
  void SetFailureSink(std::function<void(const TransportAddress& peer)> f) { m_failed = std::move(f); }
  void SetLimits(const StreamLimits& l);
  void SetLog(std::function<void(int filter, const char* text)> log) { m_log = std::move(log); }
  size_t connections() const { return m_connections.size(); }
  size_t max_connections() const { return m_max_connections; }
  /* Where messages to a TLS address go, and the TLS listening addresses
   * (the TLS transport). */
  void SetTls(std::function<int(const std::string&, const TransportAddress&)> send,
              std::function<bool(int family, int index, std::string*, uint16_t*)> local) {
    m_tls_send = std::move(send);
    m_tls_local = std::move(local);
  }
  /* One whole message read from a stream or datagram of the peer;
   * oversize: a datagram cut at the receive buffer, of which only the
   * header lines wholly read are parsed (to answer 513). */
  void Deliver(const char* buf, size_t len, const TransportAddress& from, bool oversize = false);
  /* Binds a listening address; port 0 lets the system choose. */
  int AddUdp(const char* ip, uint16_t port);
  int AddTcp(const char* ip, uint16_t port);
  /* Local addresses in the order they were added; the port actually bound. */
  bool LocalAddress(TransportType type, int family, int index, std::string* ip, uint16_t* port) const;
  int Send(const std::string& bytes, const TransportAddress& to);
  void RemoveAll();
  /* Closes the listener of that type bound to the port. */
  void RemoveListener(TransportType type, int family, uint16_t port);
  uint64_t sent() const { return m_sent; }
  uint64_t received() const { return m_received; }

 private:
  struct Listener {
    TransportType type;
    int fd;
    TransportAddress local;
    uint64_t pause_timer = 0; /* its rest after EMFILE: each listener rests on its own */
  };
  struct Connection {
    int fd;
    TransportAddress peer;
    std::string in;
    std::string out;
    bool connecting;
    bool accepted = false;
    uint64_t serial = 0;        /* tells this connection from a later one on the same descriptor */
    std::string source;         /* an accepted connection: the peer's address */
    uint64_t deadline_timer = 0; /* the message begun in `in` must be whole by then */
    uint64_t idle_timer = 0;
    Clock::time_point last_active;
  };
  void OnUdp(int fd);
  void OnAccept(int fd);
  void OnConnection(int fd, uint32_t events);
  void CloseConnection(int fd);
  void ArmDeadline(Connection* c);
  void ArmIdle(Connection* c, uint32_t ms);
  void PauseListener(int fd);
  Connection* FindConnection(const TransportAddress& peer);

  SelectEngine& m_engine;
  size_t m_buffer_size;
  Receiver m_receiver;
  ReceiveHooks m_hooks;
  std::function<void(const TransportAddress&)> m_failed;
  std::function<void(int, const char*)> m_log;
  StreamLimits m_limits;
  size_t m_max_connections = 4096;
  std::map<std::string, size_t> m_accepted_from; /* accepted connections by source address */
  uint64_t m_next_serial = 1;
  bool m_pause_traced = false;
  std::function<int(const std::string&, const TransportAddress&)> m_tls_send;
  std::function<bool(int, int, std::string*, uint16_t*)> m_tls_local;
  std::vector<Listener> m_listeners;
  std::map<int, std::unique_ptr<Connection>> m_connections;
  std::vector<char> m_rx;
  uint64_t m_sent = 0;
  uint64_t m_received = 0;
};

}  // namespace qs

#endif
