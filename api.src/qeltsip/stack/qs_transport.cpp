/* UDP and TCP transport of the SIP stack layer. */
#include "qs_transport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qs {

namespace {

// Carries SIP messages between sockets and the stack, driven by descriptor events and timers of
// the select engine. Datagrams go from the socket straight to Deliver; TCP bytes first collect in
// their connection until the framing code can cut a whole message off the front. Deliver runs the
// owner's hooks, parses and hands the message to the receiver. Sending reuses a connection to the
// same peer or starts one, and bytes that cannot leave yet wait in its out buffer. Callbacks and
// timers may outlive a connection, so they find it again by descriptor and serial number.
constexpr size_t kMaxHeaderBytes = 16384;
// Bounds what one stream message can make a connection buffer: a larger Content-Length is refused
// when its header line is read, before its body is collected.
constexpr size_t kMaxBodyBytes = 65536;

}  // namespace

// Compares address and port alone: neither the transport type nor an IPv6 scope plays a part, so a
// caller that mixes types must check the type itself.
bool SamePeer(const TransportAddress& a, const TransportAddress& b) {
  if (a.family() != b.family()) return false;
  if (a.family() == AF_INET) {
    auto x = reinterpret_cast<const sockaddr_in*>(&a.addr);
    auto y = reinterpret_cast<const sockaddr_in*>(&b.addr);
    return x->sin_port == y->sin_port && x->sin_addr.s_addr == y->sin_addr.s_addr;
  }
  auto x = reinterpret_cast<const sockaddr_in6*>(&a.addr);
  auto y = reinterpret_cast<const sockaddr_in6*>(&b.addr);
  return x->sin6_port == y->sin6_port && memcmp(&x->sin6_addr, &y->sin6_addr, 16) == 0;
}

namespace {

/* The value of a Content-Length header line ("Content-Length" or "l"),
 * -1 when the line is another header, -2 when the value is no number. */
long content_length_of(const char* line, size_t len) {
  const char* colon = static_cast<const char*>(memchr(line, ':', len));
  if (colon == nullptr) return -1;
  // Spaces or tabs before the colon do not count as part of the name, so "Content-Length : 5" is
  // recognised as well.
  size_t nlen = static_cast<size_t>(colon - line);
  while (nlen > 0 && (line[nlen - 1] == ' ' || line[nlen - 1] == '\t')) --nlen;
  // OR with 0x20 turns 'L' into 'l', so the compact form matches in either case, as strncasecmp
  // does for the long name.
  bool match = (nlen == 14 && strncasecmp(line, "Content-Length", 14) == 0) ||
               (nlen == 1 && (line[0] | 0x20) == 'l');
  if (!match) return -1;
  const char* p = colon + 1;
  const char* end = line + len;
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // An empty value, a sign or a letter ends here, so "-5" is a bad length and not a negative
  // number.
  if (p == end || *p < '0' || *p > '9') return -2;
  long v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + (*p - '0');
    // Tested after each digit, so v cannot overflow however many digits follow: 65536 passes,
    // 65537 gives -2.
    if (v > static_cast<long>(kMaxBodyBytes)) return -2;
    ++p;
  }
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  // Anything but blanks after the digits spoils the value: "12 " gives 12, "12a" gives -2.
  return p == end ? v : -2;
}

}  // namespace

uint16_t TransportAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

// An address with no family set yields an empty string, since text starts empty and neither branch
// fills it.
std::string TransportAddress::ip() const {
  char text[INET6_ADDRSTRLEN] = "";
  if (family() == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  else if (family() == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  return text;
}

// Tries IPv4 first and IPv6 second on the same text. *out is reset before either attempt, so after
// a false return its former content may be gone; type is left at its default, Udp, and callers
// wanting another set it afterwards.
bool MakeAddress(const char* ip, uint16_t port, TransportAddress* out) {
  if (ip == nullptr || out == nullptr) return false;
  char buf[128];
  const char* p = ip;
  size_t len = strlen(ip);
  if (*p == '[') {
    const char* close = strchr(p, ']');
    if (close == nullptr) return false;
    // Takes what stands between the brackets; text after the closing one is ignored. For "[::1]"
    // close is at offset 4, so len is 3.
    len = static_cast<size_t>(close - p - 1);
    ++p;
  }
  // Leaves room for the terminating NUL, so at most 127 characters are accepted.
  if (len >= sizeof buf) return false;
  memcpy(buf, p, len);
  buf[len] = '\0';
  *out = TransportAddress{};
  sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&out->addr);
  if (inet_pton(AF_INET, buf, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    out->len = sizeof(sockaddr_in);
    return true;
  }
  sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&out->addr);
  // inet_pton does not take a scope, so the text is cut at '%' and the scope is kept apart for
  // sin6_scope_id.
  char* pct = strchr(buf, '%');
  uint32_t scope = 0;
  if (pct != nullptr) {
    *pct = '\0';
    char* end = nullptr;
    scope = static_cast<uint32_t>(strtoul(pct + 1, &end, 10));
    // No digits after '%' means an interface name: "%2" gives scope 2, while "%eth0" is looked up.
    // An unknown name gives 0, which is no scope.
    if (end == pct + 1) scope = if_nametoindex(pct + 1);
  }
  if (inet_pton(AF_INET6, buf, &v6->sin6_addr) != 1) return false;
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  v6->sin6_scope_id = scope;
  out->len = sizeof(sockaddr_in6);
  return true;
}

// Rescans from the front on each call and keeps no state between calls. *skip is set even when
// more bytes are needed, so the caller can drop keep-alives early; *msg_len is set only with a
// return of 1.
int FrameStreamMessage(const char* buf, size_t len, size_t* msg_len, size_t* skip) {
  size_t start = 0;
  while (start < len && (buf[start] == '\r' || buf[start] == '\n')) ++start;
  *skip = start;
  const char* p = buf + start;
  size_t n = len - start;
  long clen = -1;
  size_t line = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    // Without this bound a peer that never sends the empty line could make the input grow without
    // end.
    if (i >= kMaxHeaderBytes) return -1;
    if (p[i] != '\r' || p[i + 1] != '\n') continue;
    // line is the offset where the current line starts; a CRLF found right there means the line is
    // empty.
    if (i == line) {
      /* the empty line: headers end here */
      if (clen < 0) return -1; /* a stream message must carry Content-Length */
      // i is the offset of the empty line's CR. For "A", "l: 3", an empty line and "abc", that is
      // 9, so the total is 9 + 2 + 3 = 14 bytes.
      size_t total = i + 2 + static_cast<size_t>(clen);
      if (n < total) return 0;
      *msg_len = total;
      return 1;
    }
    if (line > 0) { /* not the start line */
      long v = content_length_of(p + line, i - line);
      if (v == -2) return -1;
      if (v >= 0) {
        // A repeated Content-Length is accepted if the values agree. Two different ones would
        // leave the end of the message, and so the start of the next, undefined.
        if (clen >= 0 && clen != v) return -1;
        clen = v;
      }
    }
    line = i + 2;
    // Together with the loop's own increment this steps over the LF, so i lands on the first byte
    // of the next line.
    ++i;
  }
  return n > kMaxHeaderBytes ? -1 : 0;
}

int TakeStreamMessage(std::string* in, std::string* one) {
  size_t len = 0, skip = 0;
  int r = FrameStreamMessage(in->data(), in->size(), &len, &skip);
  if (r < 0) return -1;
  if (r == 0) {
    // Keep-alives go even when no message is whole. Input made of CRLFs alone thus becomes empty,
    // and ArmDeadline does not take it for a message begun.
    in->erase(0, skip);
    return 0;
  }
  one->assign(*in, skip, len);
  in->erase(0, skip + len);
  return 1;
}

int ListenStream(const char* ip, uint16_t port, TransportType type, TransportAddress* local) {
  TransportAddress a;
  if (!MakeAddress(ip, port, &a)) return QS_ERR_BADPARAM;
  int fd = socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return QS_ERR_UNKNOWN;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // With IPv6 only, an IPv4 listener can be bound to the same port beside this one.
  if (a.family() == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a.addr), a.len) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return QS_ERR_UNKNOWN;
  }
  // Port 0 lets the system choose, so the address is read back; len must first hold the full room
  // of the storage again.
  a.len = sizeof a.addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a.addr), &a.len);
  a.type = type;
  *local = a;
  return fd;
}

int AcceptStream(int listen_fd, TransportType type, TransportAddress* peer) {
  *peer = TransportAddress();
  peer->type = type;
  peer->len = sizeof peer->addr;
  return accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer->addr), &peer->len,
                 SOCK_CLOEXEC | SOCK_NONBLOCK);
}

int ConnectStream(const TransportAddress& to) {
  int fd = socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A non-blocking connect normally reports EINPROGRESS; its outcome arrives later as an event on
  // the descriptor.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to.addr), to.len) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

// The extra byte of m_rx holds the NUL that OnUdp writes after a datagram filling the whole
// buffer. SetLimits runs here so that the descriptor limit applies from the start.
Transport::Transport(SelectEngine& engine, size_t buffer_size)
    : m_engine(engine), m_buffer_size(buffer_size), m_rx(buffer_size + 1) {
  SetLimits(StreamLimits{});
}

void Transport::SetLimits(const StreamLimits& l) {
  m_limits = l;
  m_max_connections = l.max_connections;
  /* each connection is a descriptor: leave the process 64 of its own */
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY) {
    // With a soft limit of 1024 the cap becomes at most 960. At 64 or below it is 0, and each
    // incoming connection is closed as soon as it is accepted.
    size_t room = r.rlim_cur > 64 ? static_cast<size_t>(r.rlim_cur - 64) : 0;
    if (room < m_max_connections) m_max_connections = room;
  }
}

// Restarts the limit for the message begun in the input, or just stops it when the input is empty.
// OnConnection must not call this for each piece read, or a peer sending a byte at a time would
// keep pushing the deadline back.
void Transport::ArmDeadline(Connection* c) {
  m_engine.CancelTimer(c->deadline_timer);
  c->deadline_timer = 0;
  if (c->in.empty() || m_limits.message_deadline_ms == 0) return;
  int fd = c->fd;
  uint64_t serial = c->serial;
  // The timer holds the descriptor and serial, not the pointer: the connection may be gone by then
  // and its descriptor number given to another, which must not be closed in its place.
  c->deadline_timer = m_engine.StartTimer(m_limits.message_deadline_ms, [this, fd, serial] {
    auto it = m_connections.find(fd);
    if (it == m_connections.end() || it->second->serial != serial) return;
    it->second->deadline_timer = 0;
    if (m_log) m_log(LOG_WARN, "TCP connection closed: a message begun was not complete in time");
    CloseConnection(fd);
  });
}

// One timer runs per accepted connection and is not restarted by traffic; when it fires it
// compares last_active and rests for what remains.
void Transport::ArmIdle(Connection* c, uint32_t ms) {
  int fd = c->fd;
  uint64_t serial = c->serial;
  c->idle_timer = m_engine.StartTimer(ms, [this, fd, serial] {
    auto it = m_connections.find(fd);
    if (it == m_connections.end() || it->second->serial != serial) return;
    Connection* k = it->second.get();
    k->idle_timer = 0;
    auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - k->last_active).count();
    // Unsent output or a message begun also keeps the connection, the latter being the deadline
    // timer's concern. With idle_ms 120000 and traffic 50000 ms ago it waits another 70000; when
    // the time is up but bytes are pending, it waits a full period.
    if (idle < static_cast<long>(m_limits.idle_ms) || !k->out.empty() || !k->in.empty()) {
      long left = static_cast<long>(m_limits.idle_ms) - idle;
      ArmIdle(k, static_cast<uint32_t>(left > 0 ? left : m_limits.idle_ms));
      return;
    }
    CloseConnection(fd);
  });
}

void Transport::PauseListener(int fd) {
  /* level-triggered, a listener whose queue cannot be taken would wake
   * the loop at once, again and again: it rests instead */
  m_engine.Remove(fd);
  if (!m_pause_traced && m_log) {
    m_log(LOG_ERROR, "TCP listener: no descriptor left for a connection; accepting pauses");
    // Stays set, so the log gets this message once per transport and not at each pause.
    m_pause_traced = true;
  }
  for (Listener& l : m_listeners) {
    if (l.fd != fd) continue;
    m_engine.CancelTimer(l.pause_timer);
    // The listener is looked up again when the rest ends, because it may have been removed
    // meanwhile. Connections still queued in the kernel are reported as soon as the descriptor is
    // added back.
    l.pause_timer = m_engine.StartTimer(m_limits.accept_pause_ms, [this, fd] {
      for (Listener& k : m_listeners) {
        if (k.fd != fd) continue;
        k.pause_timer = 0;
        m_engine.Add(fd, EPOLLIN, [this](int f, uint32_t) { OnAccept(f); });
      }
    });
  }
}

Transport::~Transport() { RemoveAll(); }

// Timers are cancelled and descriptors taken out of the engine before anything is freed, since
// their callbacks hold this object. Unlike CloseConnection, it does not tell the failure sink
// about unsent bytes.
void Transport::RemoveAll() {
  for (auto& c : m_connections) {
    m_engine.CancelTimer(c.second->deadline_timer);
    m_engine.CancelTimer(c.second->idle_timer);
    m_engine.Remove(c.first);
    close(c.first);
  }
  m_connections.clear();
  m_accepted_from.clear();
  for (Listener& l : m_listeners) {
    m_engine.CancelTimer(l.pause_timer);
    m_engine.Remove(l.fd);
    close(l.fd);
  }
  m_listeners.clear();
}

void Transport::RemoveListener(TransportType type, int family, uint16_t port) {
  for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
    // The port compared is the one actually bound, so a listener added with port 0 is found by the
    // port LocalAddress reports.
    if (it->type != type || it->local.family() != family || it->local.port() != port) continue;
    m_engine.CancelTimer(it->pause_timer);
    m_engine.Remove(it->fd);
    close(it->fd);
    m_listeners.erase(it);
    return;
  }
}

int Transport::AddUdp(const char* ip, uint16_t port) {
  TransportAddress a;
  if (!MakeAddress(ip, port, &a)) return QS_ERR_BADPARAM;
  int fd = socket(a.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return QS_ERR_UNKNOWN;
  int one = 1;
  if (a.family() == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // Asks for room for eight full buffers, so that a burst can wait in the kernel while the stack
  // thread is busy. The result is not checked: the socket works with a smaller buffer too.
  int size = static_cast<int>(m_buffer_size) * 8;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a.addr), a.len) != 0) {
    close(fd);
    return QS_ERR_UNKNOWN;
  }
  a.len = sizeof a.addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a.addr), &a.len);
  a.type = TransportType::Udp;
  if (m_engine.Add(fd, EPOLLIN, [this](int f, uint32_t) { OnUdp(f); }) != QS_OK) {
    close(fd);
    return QS_ERR_UNKNOWN;
  }
  // The address stored is the one read back from the socket, which LocalAddress later reports.
  m_listeners.push_back({TransportType::Udp, fd, a});
  return QS_OK;
}

int Transport::AddTcp(const char* ip, uint16_t port) {
  TransportAddress a;
  int fd = ListenStream(ip, port, TransportType::Tcp, &a);
  if (fd < 0) return fd;
  if (m_engine.Add(fd, EPOLLIN, [this](int f, uint32_t) { OnAccept(f); }) != QS_OK) {
    close(fd);
    return QS_ERR_UNKNOWN;
  }
  m_listeners.push_back({TransportType::Tcp, fd, a});
  return QS_OK;
}

bool Transport::LocalAddress(TransportType type, int family, int index, std::string* ip,
                             uint16_t* port) const {
  if (type == TransportType::Tls) return m_tls_local && m_tls_local(family, index, ip, port);
  int seen = 0;
  for (const Listener& l : m_listeners) {
    if (l.type != type || l.local.family() != family) continue;
    // The index counts listeners of this type and family alone: with UDP on IPv4, IPv6 and IPv4
    // again, index 1 for IPv4 is the third entry.
    if (seen++ != index) continue;
    if (ip != nullptr) *ip = l.local.ip();
    if (port != nullptr) *port = l.local.port();
    return true;
  }
  return false;
}

// Counts the message, then runs the buffer hook, the parser and the message hook in that order.
// The parsed message passes to the receiver, which owns it from then on; without a receiver it is
// deleted here.
void Transport::Deliver(const char* buf, size_t len, const TransportAddress& from, bool oversize) {
  ++m_received;
  std::string head;
  if (oversize) {
    /* the header lines read whole, closed by an empty line: enough to
     * read the start line and Via, no body */
    const char* end = static_cast<const char*>(memmem(buf, len, "\r\n\r\n", 4));
    // Adding 2 keeps the CRLF that ends the last header, and the one appended below forms the
    // empty line.
    size_t keep = end != nullptr ? static_cast<size_t>(end - buf) + 2 : 0;
    // No empty line was received, so this searches backwards for the last complete line. If the
    // text breaks off inside "Via: x", that partial header is dropped and the lines before it
    // stay.
    for (size_t i = len; keep == 0 && i >= 2; --i)
      if (buf[i - 2] == '\r' && buf[i - 1] == '\n') keep = i;
    head.assign(buf, keep);
    head += "\r\n";
    buf = head.data();
    len = head.size();
  }
  if (m_hooks.buffer) {
    int discard = 0;
    m_hooks.buffer(buf, len, from, &discard);
    if (discard != 0) return;
  }
  Message* m = Message::Parse(buf, len);
  bool header_only = false;
  if (m == nullptr && from.type == TransportType::Udp && !oversize) {
    /* a body that does not read (one shorter than its Content-Length,
     * say): the header alone, so that the request can still be answered */
    const char* end = static_cast<const char*>(memmem(buf, len, "\r\n\r\n", 4));
    if (end != nullptr) {
      /* without its Content-Type, oSIP reads no body */
      std::string head;
      const char* p = buf;
      // Stops after the last header's CRLF, so the loop sees header lines and not the empty one,
      // which is appended again afterwards.
      const char* stop = end + 2;
      while (p < stop) {
        const char* eol = static_cast<const char*>(memmem(p, static_cast<size_t>(stop - p), "\r\n", 2));
        const char* next = eol != nullptr ? eol + 2 : stop;
        bool type = strncasecmp(p, "Content-Type:", 13) == 0 || strncasecmp(p, "c:", 2) == 0 ||
                    strncasecmp(p, "c :", 3) == 0;
        if (!type) head.append(p, static_cast<size_t>(next - p));
        p = next;
      }
      head += "\r\n";
      m = Message::Parse(head.data(), head.size());
      header_only = m != nullptr;
    }
  }
  if (m == nullptr) { /* not SIP: dropped */
    if (m_hooks.bad_syntax) {
      /* a start line is "METHOD uri SIP/2.0" or "SIP/2.0 code reason" */
      const char* eol = static_cast<const char*>(memchr(buf, '\n', len));
      size_t n = eol != nullptr ? static_cast<size_t>(eol - buf) : len;
      std::string first(buf, n);
      // The hook's last argument is true when the start line itself is at fault, false when it
      // looks like SIP and the trouble lies further on.
      bool start_ok = first.compare(0, 8, "SIP/2.0 ") == 0 ||
                      first.find(" SIP/2.0") != std::string::npos;
      m_hooks.bad_syntax(buf, len, !start_ok);
    }
    return;
  }
  // SIZE_MAX stands for a stream, where framing has already matched the body to its
  // Content-Length. For a datagram the bytes after the empty line are counted from the buffer as
  // received, even if the header alone was parsed.
  size_t body = SIZE_MAX;
  if (from.type == TransportType::Udp) {
    const char* end = static_cast<const char*>(memmem(buf, len, "\r\n\r\n", 4));
    body = end != nullptr ? len - static_cast<size_t>(end + 4 - buf) : 0;
  }
  m->SetReceivedAs(oversize ? 0 : body, oversize, header_only);
  if (m_hooks.message) m_hooks.message(m, from);
  if (m_receiver)
    m_receiver(m, from);
  else
    delete m;
}

void Transport::OnUdp(int fd) {
  // At most 64 datagrams per event, so that one busy socket cannot keep the thread from timers and
  // other descriptors. What is left causes another event.
  for (int turns = 0; turns < 64; ++turns) {
    TransportAddress from;
    from.type = TransportType::Udp;
    from.len = sizeof from.addr;
    /* MSG_TRUNC gives the datagram's real size, so one larger than the
     * buffer is known as such and not read as a shorter message */
    ssize_t n = recvfrom(fd, m_rx.data(), m_buffer_size, MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&from.addr), &from.len);
    if (n <= 0) return;
    bool oversize = static_cast<size_t>(n) > m_buffer_size;
    // MSG_TRUNC may report more than was stored, so n is cut back before it serves as an index:
    // 9000 bytes into a buffer of 8000 gives oversize and n = 8000.
    if (oversize) n = static_cast<ssize_t>(m_buffer_size);
    m_rx[static_cast<size_t>(n)] = '\0';
    /* a lone CRLF keep-alive is no message */
    if (n <= 4 && strspn(m_rx.data(), "\r\n") == static_cast<size_t>(n)) continue;
    Deliver(m_rx.data(), static_cast<size_t>(n), from, oversize);
  }
}

void Transport::OnAccept(int fd) {
  for (int turns = 0; turns < 64; ++turns) {
    TransportAddress peer;
    int c = AcceptStream(fd, TransportType::Tcp, &peer);
    if (c < 0) {
      // Out of descriptors the connection stays in the queue, so the listener has to rest. On
      // other errors, such as an empty queue, there is nothing more to do in this event.
      if (errno == EMFILE || errno == ENFILE) PauseListener(fd);
      return;
    }
    std::string source = peer.ip();
    auto from = m_accepted_from.find(source);
    // The first test counts outgoing connections too, the second just those accepted from this
    // address: with per_source 64 the 65th is closed at once.
    if (m_connections.size() >= m_max_connections ||
        (from != m_accepted_from.end() && from->second >= m_limits.per_source)) {
      close(c); /* the table, or this source's share of it, is full */
      continue;
    }
    auto conn = std::make_unique<Connection>();
    conn->fd = c;
    conn->peer = peer;
    conn->connecting = false;
    // Marks the entry as counted in m_accepted_from, so that CloseConnection lowers the count for
    // exactly those that raised it.
    conn->accepted = true;
    conn->serial = m_next_serial++;
    conn->source = source;
    conn->last_active = Clock::now();
    if (m_engine.Add(c, EPOLLIN, [this](int f, uint32_t ev) { OnConnection(f, ev); }) != QS_OK) {
      close(c);
      continue;
    }
    Connection* raw = conn.get();
    m_connections[c] = std::move(conn);
    // Raised after the engine has taken the descriptor, so the failure path above has no count to
    // undo.
    ++m_accepted_from[source];
    if (m_limits.idle_ms != 0) ArmIdle(raw, m_limits.idle_ms);
  }
}

void Transport::CloseConnection(int fd) {
  auto it = m_connections.find(fd);
  // Worked out, like the copy of the peer, before the entry is erased, because both are needed for
  // the report at the end.
  bool pending = it != m_connections.end() && (it->second->connecting || !it->second->out.empty());
  TransportAddress peer = it != m_connections.end() ? it->second->peer : TransportAddress();
  if (it != m_connections.end()) {
    Connection* c = it->second.get();
    m_engine.CancelTimer(c->deadline_timer);
    m_engine.CancelTimer(c->idle_timer);
    if (c->accepted) {
      auto from = m_accepted_from.find(c->source);
      // The entry goes with its last connection, so the map holds just sources that are connected
      // now.
      if (from != m_accepted_from.end() && --from->second == 0) m_accepted_from.erase(from);
    }
  }
  m_engine.Remove(fd);
  close(fd);
  m_connections.erase(fd);
  /* a connect that failed, or a close with our bytes unsent: the
   * requests waiting on this connection fail now, not at their timers */
  if (pending && m_failed) m_failed(peer);
}

void Transport::OnConnection(int fd, uint32_t events) {
  auto it = m_connections.find(fd);
  if (it == m_connections.end()) return;
  Connection* c = it->second.get();
  if (events & EPOLLOUT) {
    // A failed connect may pass here as well. Its queued bytes then stay in out, and the read
    // below ends in CloseConnection, which reports the failure because out is not empty.
    c->connecting = false;
    while (!c->out.empty()) {
      ssize_t n = send(fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      c->out.erase(0, static_cast<size_t>(n));
    }
    // A writable socket would wake the loop constantly, so EPOLLOUT is watched only while bytes
    // are waiting.
    if (c->out.empty()) m_engine.Modify(fd, EPOLLIN);
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    for (;;) {
      ssize_t n = recv(fd, m_rx.data(), m_buffer_size, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        CloseConnection(fd);
        return;
      }
      if (n < 0) break;
      // Noted before the new bytes are added, to tell a message starting now from one continued.
      bool begun = !c->in.empty();
      c->in.append(m_rx.data(), static_cast<size_t>(n));
      c->last_active = Clock::now();
      uint64_t serial = c->serial;
      bool whole = false;
      for (;;) {
        std::string one;
        int r = TakeStreamMessage(&c->in, &one);
        if (r < 0) {
          CloseConnection(fd); /* not a SIP stream: nothing more can be framed */
          return;
        }
        if (r == 0) break;
        whole = true;
        // The peer is copied, and the message already sits in its own string, because the receiver
        // may close the connection while Deliver still uses both.
        TransportAddress peer = c->peer;
        Deliver(one.data(), one.size(), peer);
        auto again = m_connections.find(fd);
        // c may dangle after Deliver. The serial also rules out a new connection that got the same
        // descriptor number, so c is used again only if this very connection still exists.
        if (again == m_connections.end() || again->second->serial != serial) return;
      }
      /* the clock runs from a message's first bytes to its last */
      if (whole || !begun || c->in.empty()) ArmDeadline(c);
    }
  }
}

Transport::Connection* Transport::FindConnection(const TransportAddress& peer) {
  for (auto& c : m_connections)
    if (SamePeer(c.second->peer, peer)) return c.second.get();
  return nullptr;
}

// For TCP, QS_OK means the bytes were queued or written, not that they arrived; a later failure
// reaches the owner through the failure sink.
int Transport::Send(const std::string& bytes, const TransportAddress& to) {
  if (to.type == TransportType::Udp) {
    for (const Listener& l : m_listeners) {
      if (l.type != TransportType::Udp || l.local.family() != to.family()) continue;
      // Sent from the first listening socket of the family, so the peer sees a source port on
      // which this side also receives.
      ssize_t n = sendto(l.fd, bytes.data(), bytes.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to.addr), to.len);
      if (n != static_cast<ssize_t>(bytes.size())) return QS_ERR_UNKNOWN;
      ++m_sent;
      return QS_OK;
    }
    return QS_ERR_NOTSUPPORTED;
  }
  if (to.type == TransportType::Tls) return m_tls_send ? m_tls_send(bytes, to) : QS_ERR_NOTSUPPORTED;
  if (to.type != TransportType::Tcp) return QS_ERR_NOTSUPPORTED;
  Connection* c = FindConnection(to);
  if (c == nullptr) {
    int fd = ConnectStream(to);
    if (fd < 0) return QS_ERR_UNKNOWN;
    auto conn = std::make_unique<Connection>();
    conn->fd = fd;
    conn->peer = to;
    // Nothing is written until EPOLLOUT reports the connect finished; OnConnection then sends what
    // has queued up. As accepted stays false, neither the per-source count nor the idle timer
    // applies.
    conn->connecting = true;
    conn->serial = m_next_serial++;
    c = conn.get();
    if (m_engine.Add(fd, EPOLLIN | EPOLLOUT, [this](int f, uint32_t ev) { OnConnection(f, ev); }) != QS_OK) {
      close(fd);
      return QS_ERR_UNKNOWN;
    }
    m_connections[fd] = std::move(conn);
  }
  // Appended behind bytes still waiting, so messages leave in the order they were sent and are
  // never interleaved.
  c->out += bytes;
  c->last_active = Clock::now();
  if (!c->connecting) {
    while (!c->out.empty()) {
      ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      c->out.erase(0, static_cast<size_t>(n));
    }
    // A full socket buffer and a send error both end here; the following event either continues
    // writing or closes the connection, so this method never frees it.
    if (!c->out.empty()) m_engine.Modify(c->fd, EPOLLIN | EPOLLOUT);
  }
  ++m_sent;
  return QS_OK;
}

}  // namespace qs
