// Trace connection: the framed TCP stream between the trace client and the
// trace server, the listener on which the server may connect back, and the
// private reactor thread that serves every socket event of the client.
//
// Frame, in both directions:
//   bytes 0-3           total length including these 4 bytes, big-endian
//   bytes 4..length-2   the text (an XML message, or "ClientInit")
//   byte length-1       NUL
// A receiver accepts lengths 5 to 8196. On a connection the server opened,
// its first 8-byte frame carries the server's port in bytes 4-7 instead.
#ifndef QELT_CONNECTION_H
#define QELT_CONNECTION_H

#include <ace/Acceptor.h>
#include <ace/Reactor.h>
#include <ace/SOCK_Acceptor.h>
#include <ace/SOCK_Stream.h>
#include <ace/Strategies_T.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

constexpr uint32_t kTraceFrameMin = 5;
constexpr uint32_t kTraceFrameMax = 8196;
constexpr uint32_t kTracePortFrame = 8;
// Time a whole frame may take to arrive or to go out.
constexpr int kTraceIoSeconds = 2;

// True for a length a receiver accepts.
inline bool TraceFrameLengthValid(uint32_t length) {
  return length >= kTraceFrameMin && length <= kTraceFrameMax;
}

inline void PutBigEndian32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

inline uint32_t GetBigEndian32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The local IPv4 address, in dotted form, from which this machine reaches
// host (a name or a dotted address): the address the system would give a
// connection to it. "127.0.0.1" when host is on this machine's loopback, or
// cannot be resolved or reached.
std::string LocalAddressTowards(const char *host);

// The client's private reactor and the one thread that runs its event loop.
class CKwoReactor {
 public:
  CKwoReactor();
  ~CKwoReactor();
  CKwoReactor(const CKwoReactor &) = delete;
  CKwoReactor &operator=(const CKwoReactor &) = delete;

  ACE_Reactor *reactor() { return reactor_; }
  // Starts the event-loop thread once; 0, or -1 when it cannot start.
  int run_reactor();
  // Ends the event loop and joins the thread.
  void stop_reactor();

 private:
  void run_reactor_i();

  ACE_Reactor *reactor_;
  std::mutex mu1_;  // serialises starting and stopping the thread
  std::thread thread_;
  bool running_ = false;
};

class CKwoConnectionHandler;
class CKwoConnectionListener;

// Receives each frame (length in host order in its first 4 bytes) and owns
// it (free()).
typedef int (*KwoInputCallback)(CKwoConnectionHandler *handler, char *frame, uint32_t length,
                                void *context);
typedef void (*KwoCloseCallback)(CKwoConnectionHandler *handler, void *context);
// 0 accepts an inbound connection, anything else refuses it.
typedef int (*KwoOpenCallback)(CKwoConnectionHandler *handler, void *context);

class CKwoConnectionHandler : public ACE_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH> {
 public:
  explicit CKwoConnectionHandler(ACE_Thread_Manager *thread_manager = nullptr);
  ~CKwoConnectionHandler() override;

  void SetInputCallBack(KwoInputCallback fn, void *context) {
    input_ = fn;
    input_context_ = context;
  }
  void SetCloseCallBack(KwoCloseCallback fn, void *context) {
    close_ = fn;
    close_context_ = context;
  }
  void SetRemotePort(uint32_t port) { remote_port_ = port; }
  void SetLocalPort(uint32_t port) { local_port_ = port; }
  // How long a whole frame may take, from its first byte, to arrive or to
  // go out; the connection is closed when it passes.
  void SetFrameDeadline(int milliseconds) { frame_deadline_ms_ = milliseconds; }
  uint32_t RemotePort() const { return remote_port_; }
  uint32_t LocalPort() const { return local_port_; }
  bool ConnectingSide() const { return connecting_; }

  // Connects to host at the remote port over IPv4, synchronously. 0, or -1
  // after the handler was closed (its close callback has run).
  int connect(const char *host, KwoInputCallback fn);
  int open(void *arg) override;
  // Reads what the socket holds without waiting, gathering the frame in
  // this handler across calls; hands each complete frame on.
  int handle_input(ACE_HANDLE fd) override;
  // The frame's deadline passed: the socket is shut down, so that the
  // reactor closes the connection through handle_input.
  int handle_timeout(const ACE_Time_Value &now, const void *act) override;
  int handle_close(ACE_HANDLE fd, ACE_Reactor_Mask mask) override;
  // Sends a frame whose first 4 bytes hold the length in host order; the
  // whole frame must go out within the frame deadline, and by the absolute
  // time limit when one is given (steady clock). A frame that does not
  // leaves the stream out of step: the connection is shut down.
  int send_msg(char *frame, uint32_t length);
  int send_msg(char *frame, uint32_t length, const std::chrono::steady_clock::time_point *limit);
  // Closes without running the close callback.
  void close_connection();
  // The peer's IPv4 address in dotted form (IPv4-mapped IPv6 addresses are
  // written as IPv4); false when it cannot be read.
  bool PeerAddress(char *buffer, size_t size);
  int svc() override;

 private:
  KwoInputCallback input_ = nullptr;
  void *input_context_ = nullptr;
  KwoCloseCallback close_ = nullptr;
  void *close_context_ = nullptr;
  // -1 closes the connection; 0 needs more bytes; 1 a frame was handed on.
  int ReadSome(ACE_HANDLE fd);
  void Deliver(char *frame, uint32_t length);
  void CancelDeadline();

  bool connecting_ = false;
  bool closed_ = false;
  uint32_t remote_port_ = 0;
  uint32_t local_port_ = 0;
  int frame_deadline_ms_ = kTraceIoSeconds * 1000;
  // The frame being gathered: its length bytes, then the frame itself.
  unsigned char head_[4] = {};
  size_t head_got_ = 0;
  char *frame_ = nullptr;
  uint32_t frame_length_ = 0;
  size_t frame_got_ = 0;
  long deadline_timer_ = -1;
  bool expired_ = false;
};

// The strategies of the listener, kept in a base so that they outlive the
// acceptor that uses them.
struct CKwoListenerStrategies {
  explicit CKwoListenerStrategies(ACE_Reactor *reactor);
  ACE_Creation_Strategy<CKwoConnectionHandler> creation;
  ACE_Accept_Strategy<CKwoConnectionHandler, ACE_SOCK_Acceptor> accept;
  ACE_Reactive_Strategy<CKwoConnectionHandler> concurrency;
  ACE_Schedule_All_Reactive_Strategy<CKwoConnectionHandler> scheduling;
};

class CKwoConnectionListener
    : private CKwoListenerStrategies,
      public ACE_Strategy_Acceptor<CKwoConnectionHandler, ACE_SOCK_Acceptor> {
 public:
  explicit CKwoConnectionListener(ACE_Reactor *reactor);
  ~CKwoConnectionListener() override;

  // Listens on *port (0: any free port) of bind_addr (null or empty: every
  // local IPv4 address); the bound port is read back into *port.
  int listen(uint16_t *port, const char *bind_addr);
  int close() override;
  void SetOpenCallBack(KwoOpenCallback fn, void *context) {
    open_ = fn;
    open_context_ = context;
  }
  KwoOpenCallback GetOpenCallBack() const { return open_; }
  void *GetCalBackData() const { return open_context_; }
  uint16_t GetLocalPort() const { return local_port_; }

 private:
  ACE_Reactor *reactor_;
  KwoOpenCallback open_ = nullptr;
  void *open_context_ = nullptr;
  uint16_t local_port_ = 0;
  bool listening_ = false;
};

#endif
