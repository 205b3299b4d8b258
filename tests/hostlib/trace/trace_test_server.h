// A small trace server for the tests: real loopback sockets on 127.0.0.1,
// every wait bounded. It accepts the client's connection or connects to the
// client's listener, sends frames and reads the client's frames, checking
// that each XML message is well-formed.
#ifndef TRACE_TEST_SERVER_H
#define TRACE_TEST_SERVER_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Parsed view of one message, as a test needs it.
struct TestMessage {
  bool well_formed = false;
  std::string type;                               // attribute "type" of the root
  std::map<std::string, std::string> fields;      // child element texts
  std::vector<std::map<std::string, std::string>> settings;  // "setting" attributes
};

// Parses text with expat; well_formed is false when expat refuses it.
TestMessage ParseTestMessage(const std::string &text);

class TestTraceServer {
 public:
  TestTraceServer();  // listens on 127.0.0.1, any free port
  ~TestTraceServer();

  uint16_t port() const { return port_; }
  // Accepts the client's connection.
  bool Accept(int timeout_ms = 5000);
  // Connects to the client's listener from 127.0.0.1.
  bool ConnectTo(uint16_t port, int timeout_ms = 5000);
  // Connects to ip:port (an IPv4 address of this machine); false when the
  // connection is refused.
  bool ConnectToAddress(const char *ip, uint16_t port);
  bool SendPortFrame(uint32_t port);
  bool SendText(const std::string &text);
  bool SendRaw(const void *data, size_t size);
  // One frame's text (up to its NUL); nothing on time-out or close.
  std::optional<std::string> ReadFrame(int timeout_ms = 5000);
  // Reads frames until one of the given type arrives; every XML frame read
  // on the way must be well-formed (else *bad is set).
  std::optional<TestMessage> ReadMessage(const std::string &type, int timeout_ms = 5000,
                                         bool *bad = nullptr);
  // True when the client closed the connection within the time.
  bool WaitPeerClosed(int timeout_ms = 5000);
  void CloseConnection();
  int connection_fd() const { return conn_; }

 private:
  bool ReadExact(void *buf, size_t n, int timeout_ms);
  int listen_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on at the moment of the call.
uint16_t UnusedLoopbackPort();
// An IPv4 address of this machine that is not a loopback address, or "".
std::string NonLoopbackAddress();
// Listens on 127.0.0.1:port; -1 when the port is taken.
int OccupyLoopbackPort(uint16_t port);

// Waits until pred holds, at most timeout_ms.
bool WaitFor(const std::function<bool()> &pred, int timeout_ms = 5000);

// A temporary folder removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }
  std::string File(const std::string &name) const { return path_ + "/" + name; }
  void Write(const std::string &name, const std::string &text) const;
  std::string Read(const std::string &name) const;
  bool Exists(const std::string &name) const;

 private:
  std::string path_;
};

// Collects the client's reports.
struct ReportLog {
  static void Callback(void *ctx, int level, const char *text, const char *file, int line);
  bool Contains(const std::string &text) const;
  std::vector<std::pair<int, std::string>> entries;
};

#endif
