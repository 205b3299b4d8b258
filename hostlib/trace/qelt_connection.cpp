// Trace connection: frames over TCP, the listener and the private reactor.
#include "qelt_connection.h"

#include <ace/Connector.h>
#include <ace/Dev_Poll_Reactor.h>
#include <ace/INET_Addr.h>
#include <ace/SOCK_Connector.h>
#include <ace/Time_Value.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

std::string LocalAddressTowards(const char *host) {
  const std::string loopback = "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *found = nullptr;
  if (!host || !*host || getaddrinfo(host, "9", &hints, &found) != 0 || !found) return loopback;
  std::string local = loopback;
  // Connecting a datagram socket sends nothing: it only asks the routing
  // table which source address a connection to host would carry.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in own{};
    socklen_t len = sizeof own;
    char text[INET_ADDRSTRLEN];
    if (connect(fd, found->ai_addr, found->ai_addrlen) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&own), &len) == 0 &&
        own.sin_addr.s_addr != htonl(INADDR_ANY) &&
        inet_ntop(AF_INET, &own.sin_addr, text, sizeof text))
      local = text;
    close(fd);
  }
  freeaddrinfo(found);
  return local;
}

// ---- Private reactor ----

// An epoll reactor: unlike select, it serves descriptors beyond 1024, which
// a busy telephony process soon hands out.
CKwoReactor::CKwoReactor() : reactor_(new ACE_Reactor(new ACE_Dev_Poll_Reactor, true)) {}

CKwoReactor::~CKwoReactor() {
  stop_reactor();
  delete reactor_;
}

int CKwoReactor::run_reactor() {
  std::lock_guard<std::mutex> lock(mu1_);
  if (running_) return 0;
  try {
    thread_ = std::thread(&CKwoReactor::run_reactor_i, this);
  } catch (const std::system_error &) {
    return -1;
  }
  running_ = true;
  return 0;
}

void CKwoReactor::run_reactor_i() {
  // The application's signals are not this thread's: one taken here (a
  // child's SIGCHLD, say) ends the epoll wait with EINTR, which ACE logs
  // through its global log lock, also while ACE is being torn down.
  sigset_t all;
  sigfillset(&all);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, s);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  reactor_->owner(ACE_Thread::self());
  while (!reactor_->reactor_event_loop_done()) reactor_->run_reactor_event_loop();
}

void CKwoReactor::stop_reactor() {
  std::lock_guard<std::mutex> lock(mu1_);
  if (!running_) return;
  reactor_->end_reactor_event_loop();
  if (thread_.joinable()) thread_.join();
  running_ = false;
  // Handlers closed after the loop ended are removed from this thread.
  reactor_->owner(ACE_Thread::self());
}

// ---- Connection handler ----

CKwoConnectionHandler::CKwoConnectionHandler(ACE_Thread_Manager *thread_manager)
    : ACE_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH>(thread_manager, nullptr, nullptr) {}

CKwoConnectionHandler::~CKwoConnectionHandler() = default;

int CKwoConnectionHandler::connect(const char *host, KwoInputCallback fn) {
  connecting_ = true;
  if (fn) input_ = fn;
  ACE_INET_Addr addr;
  // IPv4 explicitly: the library would otherwise prefer IPv6.
  if (addr.set(static_cast<u_short>(remote_port_), host, 1, AF_INET) != 0) {
    handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::ALL_EVENTS_MASK);
    return -1;
  }
  ACE_Strategy_Connector<CKwoConnectionHandler, ACE_SOCK_Connector> connector(reactor());
  CKwoConnectionHandler *self = this;
  // On failure the connector closes the handler, which runs handle_close.
  if (connector.connect(self, addr) == -1) return -1;
  return 0;
}

int CKwoConnectionHandler::open(void *arg) {
  if (connecting_) return reactor()->register_handler(this, ACE_Event_Handler::READ_MASK);
  // An accepted handler: the argument is the acceptor of the listener.
  auto *acceptor =
      static_cast<ACE_Strategy_Acceptor<CKwoConnectionHandler, ACE_SOCK_Acceptor> *>(arg);
  auto *listener = static_cast<CKwoConnectionListener *>(acceptor);
  local_port_ = listener->GetLocalPort();
  if (KwoOpenCallback fn = listener->GetOpenCallBack())
    return fn(this, listener->GetCalBackData()) == 0 ? 0 : -1;
  return 0;
}

int CKwoConnectionHandler::handle_input(ACE_HANDLE fd) {
  // A bounded number of frames per call: the other sockets of the reactor
  // get their turn, and what is left is reported readable again.
  for (int frames = 0; frames < 16; ++frames) {
    const int rc = ReadSome(fd);
    if (rc <= 0) return rc;
  }
  return 0;
}

int CKwoConnectionHandler::ReadSome(ACE_HANDLE fd) {
  if (expired_) return -1;
  for (;;) {
    void *to;
    size_t want;
    if (!frame_) {
      to = head_ + head_got_;
      want = sizeof head_ - head_got_;
    } else {
      to = frame_ + frame_got_;
      want = frame_length_ - frame_got_;
    }
    ssize_t n = recv(fd, to, want, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (n <= 0) return -1;  // closed by the peer, or failed
    if (!frame_) {
      // The frame's time starts with its first byte.
      if (head_got_ == 0 && deadline_timer_ == -1 && reactor()) {
        const ACE_Time_Value limit(frame_deadline_ms_ / 1000, (frame_deadline_ms_ % 1000) * 1000);
        deadline_timer_ = reactor()->schedule_timer(this, nullptr, limit);
      }
      head_got_ += static_cast<size_t>(n);
      if (head_got_ < sizeof head_) continue;
      const uint32_t length = GetBigEndian32(head_);
      if (!TraceFrameLengthValid(length)) return -1;
      frame_ = static_cast<char *>(malloc(length));
      if (!frame_) return -1;
      memcpy(frame_, &length, 4);
      frame_length_ = length;
      frame_got_ = 4;
      continue;
    }
    frame_got_ += static_cast<size_t>(n);
    if (frame_got_ < frame_length_) continue;
    CancelDeadline();
    char *frame = frame_;
    const uint32_t length = frame_length_;
    frame_ = nullptr;
    frame_length_ = 0;
    frame_got_ = 0;
    head_got_ = 0;
    Deliver(frame, length);
    return 1;
  }
}

void CKwoConnectionHandler::Deliver(char *frame, uint32_t length) {
  if (remote_port_ != 0) {
    if (input_)
      input_(this, frame, length, input_context_);
    else
      free(frame);
    return;
  }
  // Until the server's port frame has arrived every frame is dropped.
  if (!connecting_ && length == kTracePortFrame)
    remote_port_ = GetBigEndian32(reinterpret_cast<unsigned char *>(frame) + 4);
  free(frame);
}

int CKwoConnectionHandler::handle_timeout(const ACE_Time_Value &, const void *) {
  deadline_timer_ = -1;
  expired_ = true;
  // The socket reports itself readable (end of stream) at once, and the
  // close runs where every close runs: after handle_input.
  ::shutdown(peer().get_handle(), SHUT_RDWR);
  return 0;
}

void CKwoConnectionHandler::CancelDeadline() {
  if (deadline_timer_ != -1 && reactor()) reactor()->cancel_timer(deadline_timer_);
  deadline_timer_ = -1;
}

int CKwoConnectionHandler::handle_close(ACE_HANDLE, ACE_Reactor_Mask) {
  if (closed_) return 0;
  closed_ = true;
  CancelDeadline();
  free(frame_);
  frame_ = nullptr;
  if (close_) close_(this, close_context_);
  if (reactor() && peer().get_handle() != ACE_INVALID_HANDLE)
    reactor()->remove_handler(this,
                              ACE_Event_Handler::ALL_EVENTS_MASK | ACE_Event_Handler::DONT_CALL);
  destroy();
  return 0;
}

void CKwoConnectionHandler::close_connection() {
  input_ = nullptr;
  input_context_ = nullptr;
  close_ = nullptr;
  close_context_ = nullptr;
  handle_close(ACE_INVALID_HANDLE, ACE_Event_Handler::ALL_EVENTS_MASK);
}

int CKwoConnectionHandler::send_msg(char *frame, uint32_t length) {
  return send_msg(frame, length, nullptr);
}

int CKwoConnectionHandler::send_msg(char *frame, uint32_t length,
                                    const std::chrono::steady_clock::time_point *limit) {
  if (length < 4) return -1;
  PutBigEndian32(reinterpret_cast<unsigned char *>(frame), length);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(frame_deadline_ms_);
  if (limit && *limit < deadline) deadline = *limit;
  const ACE_HANDLE fd = peer().get_handle();
  size_t sent = 0;
  while (sent < length) {
    // MSG_NOSIGNAL: a peer that went away must not raise SIGPIPE.
    ssize_t n = send(fd, frame + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() > 0) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) >= 0 || errno == EINTR) continue;
      }
    }
    break;
  }
  if (sent == length) return 0;
  // Part of a frame went out, or the peer takes nothing: the stream cannot
  // be resumed in step, so the connection ends. The reactor sees the end
  // of stream and closes the handler on its own thread.
  ::shutdown(fd, SHUT_RDWR);
  return -1;
}

bool CKwoConnectionHandler::PeerAddress(char *buffer, size_t size) {
  ACE_INET_Addr addr;
  if (peer().get_remote_addr(addr) != 0) return false;
  if (addr.get_type() == AF_INET || addr.is_ipv4_mapped_ipv6()) {
    struct in_addr in;
    in.s_addr = htonl(addr.get_ip_address());
    return inet_ntop(AF_INET, &in, buffer, static_cast<socklen_t>(size)) != nullptr;
  }
  return addr.get_host_addr(buffer, static_cast<int>(size)) != nullptr;
}

int CKwoConnectionHandler::svc() {
  // As a thread of its own the handler waits for its socket itself.
  for (;;) {
    pollfd p{peer().get_handle(), POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno != EINTR) break;
    if (handle_input(peer().get_handle()) < 0) break;
  }
  return 0;
}

// ---- Listener ----

CKwoListenerStrategies::CKwoListenerStrategies(ACE_Reactor *reactor)
    : creation(nullptr, reactor),
      accept(reactor),
      concurrency(reactor, ACE_Event_Handler::READ_MASK),
      scheduling(nullptr) {}

CKwoConnectionListener::CKwoConnectionListener(ACE_Reactor *reactor)
    : CKwoListenerStrategies(reactor), reactor_(reactor) {}

CKwoConnectionListener::~CKwoConnectionListener() { close(); }

int CKwoConnectionListener::listen(uint16_t *port, const char *bind_addr) {
  ACE_INET_Addr local;
  int rc = bind_addr && *bind_addr ? local.set(*port, bind_addr, 1, AF_INET)
                                   : local.set(*port, static_cast<ACE_UINT32>(INADDR_ANY));
  if (rc != 0) return -1;
  if (open(local, reactor_, &creation, &accept, &concurrency, &scheduling) != 0) {
    close();
    return -1;
  }
  listening_ = true;
  ACE_INET_Addr bound;
  if (acceptor().get_local_addr(bound) == 0) *port = bound.get_port_number();
  local_port_ = *port;
  return 0;
}

int CKwoConnectionListener::close() {
  ACE_Strategy_Acceptor<CKwoConnectionHandler, ACE_SOCK_Acceptor>::close();
  CKwoListenerStrategies::accept.acceptor().close();
  listening_ = false;
  return 0;
}
