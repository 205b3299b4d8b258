/* The host side of the SIP library's tests: a configuration callback over
 * a key table, trace capture, an event reader, launchers for peers (SIPp)
 * on 127.0.0.1 with ports the system hands out, and a small DNS responder.
 * Every wait is bounded; peers are stopped by pid; a missing peer makes
 * its test skip with a message, or fail under CI (peer_required.h). */
#ifndef QELTSIP_HARNESS_H
#define QELTSIP_HARNESS_H

#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cipi_api.h"
#include "peer_required.h"

namespace qt {

/* The configuration the library asks for, as the host keeps it: every
 * value is text. The callback reads the table of the current harness. */
class KeyTable {
 public:
  KeyTable();
  ~KeyTable();
  void Set(const std::string& key, const std::string& value) { m_values[key] = value; }
  void Erase(const std::string& key) { m_values.erase(key); }
  void Clear() { m_values.clear(); }
  static int Callback(const char* key, uint32_t* length, char* value);
  std::vector<std::string> asked() const;

 private:
  std::map<std::string, std::string> m_values;
  mutable std::mutex m_lock;
  std::vector<std::string> m_asked;
};

/* The host's trace callback, keeping every line with its level. */
class TraceCapture {
 public:
  TraceCapture();
  ~TraceCapture();
  static void Callback(uint32_t level, const char* format, ...);
  std::vector<std::pair<uint32_t, std::string>> lines() const;
  bool Contains(const std::string& text) const;
  size_t Count(const std::string& text) const;
  void Clear();
  std::string All() const;
};

/* The library as a suite's fixture drives it, from SetUp to TearDown:
 * fresh state, listeners on ports the system hands out, the registration
 * and OPTIONS threads ticked by the test where asked, a host of four
 * sessions known as fax@127.0.0.1, and no trace to the console. */
enum ManualTicks { kRegistrationTicks = 1, kOptionsTicks = 2 };
void StartLibraryTest(KeyTable& keys, int manual_ticks);
/* Closes the library and undoes StartLibraryTest. */
void EndLibraryTest(int manual_ticks);

/* The gateway status changes waiting in the event queue, each as
 * "status,code status,code" (before, after); other events are passed by. */
std::vector<std::string> GatewayStatusChanges();

/* Reads events until one matches, for at most the given time. */
bool WaitForEvent(int32_t code, CIPI_evt* out, std::chrono::milliseconds limit);

/* A free port of the system for both UDP and TCP on 127.0.0.1. */
uint16_t FreePort();

/* Whether a peer holds the port on 127.0.0.1 (UDP, or TCP), checked until
 * the limit. */
bool WaitPortBound(uint16_t port, bool tcp, std::chrono::milliseconds limit);

/* A peer process started by a test and stopped by its pid. */
class Process {
 public:
  Process() = default;
  ~Process() { Stop(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  /* False when the program cannot be started. */
  bool Start(const std::vector<std::string>& argv, const std::string& log);
  /* Waits for the exit, at most limit; the exit status, -1 on time-out. */
  int Wait(std::chrono::milliseconds limit);
  void Stop();
  pid_t pid() const { return m_pid; }

 private:
  pid_t m_pid = -1;
  int m_status = -1;
};

/* The library's endpoint program (qeltsip_endpoint) in a process of its
 * own: its options and key=value pairs, its output in a log file of its
 * own below /tmp. Start waits, at most the limit, for it to say the
 * library is open. */
class Endpoint {
 public:
  Endpoint() = default;
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  bool Start(const std::string& program, const std::vector<std::string>& args, std::chrono::milliseconds limit);
  std::string Output() const;
  /* Whether the output holds the text, checked until the limit. */
  bool WaitFor(const std::string& text, std::chrono::milliseconds limit) const;
  /* SIGTERM, then the exit status (-1 when it did not end in the limit). */
  int Terminate(std::chrono::milliseconds limit);
  pid_t pid() const { return m_proc.pid(); }
  /* Processor time the process has used (user and system), in
   * microseconds, and its resident set in kilobytes; -1 when unreadable. */
  long CpuMicros() const;
  long RssKb() const;

 private:
  Process m_proc;
  std::string m_dir;
  std::string m_log;
};

/* Full path of a program on PATH, "" when missing. */
std::string FindProgram(const char* name);

/* A directory of its own below /tmp for the keys and certificates a suite
 * makes with openssl at run time; removed with the object. made() is false
 * when openssl is missing or the directory cannot be made. Run() gives
 * openssl its arguments in the directory, quietly, and says whether every
 * command so far has succeeded. */
class CertDir {
 public:
  explicit CertDir(const std::string& prefix);
  ~CertDir();
  CertDir(const CertDir&) = delete;
  CertDir& operator=(const CertDir&) = delete;
  bool made() const { return !m_dir.empty(); }
  const std::string& dir() const { return m_dir; }
  std::string Path(const std::string& f) const { return m_dir + "/" + f; }
  bool Run(const std::string& args);

 private:
  std::string m_openssl;
  std::string m_dir;
  bool m_good = true;
};

/* A folder under /tmp for SIPp scenarios, one fresh subfolder each. When
 * the object ends (for the program's own, when a process exits), each
 * process removes the subfolders it made itself, and the process that made
 * the root removes the root with all it holds: the subfolders of forked
 * children that ended with _exit too (a test body run in a child does),
 * which run no exit handler of their own. */
class ScenarioRoot {
 public:
  ScenarioRoot();
  ~ScenarioRoot();
  ScenarioRoot(const ScenarioRoot&) = delete;
  ScenarioRoot& operator=(const ScenarioRoot&) = delete;
  const std::string& path() const { return m_path; }
  /* Writes a scenario into a fresh subfolder; its path ("" when it could
   * not). */
  std::string Write(const std::string& name, const std::string& xml) const;

 private:
  std::string m_path;
  pid_t m_owner;
  mutable std::mutex m_lock;
  mutable std::vector<std::pair<pid_t, std::string>> m_made; /* by whom */
};

/* Writes a SIPp scenario into a fresh file under the program's scenario
 * root (made as the program starts, in the process that starts it); its
 * path. */
std::string WriteScenario(const std::string& name, const std::string& xml);

/* A DNS responder on 127.0.0.1 (UDP, a port of the system's): names with
 * their IPv4 and IPv6 addresses; a name marked failing answers SERVFAIL;
 * unknown names answer NXDOMAIN. */
class DnsResponder {
 public:
  DnsResponder();
  ~DnsResponder();
  void AddA(const std::string& name, const std::string& ip);
  void AddAAAA(const std::string& name, const std::string& ip);
  void Fail(const std::string& name);
  /* Answers for the name only after the delay. */
  void Delay(const std::string& name, std::chrono::milliseconds delay);
  uint16_t port() const { return m_port; }
  std::string server() const; /* "127.0.0.1:port" */
  int queries() const { return m_queries.load(); }
  int answered() const { return m_answered.load(); } /* replies sent, delayed ones once due */

 private:
  void Run();
  int m_fd = -1;
  uint16_t m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_queries{0};
  std::atomic<int> m_answered{0};
  std::mutex m_lock;
  std::map<std::string, std::vector<std::string>> m_a, m_aaaa;
  std::map<std::string, bool> m_fail;
  std::map<std::string, std::chrono::milliseconds> m_delay;
  struct Pending {
    std::chrono::steady_clock::time_point due;
    std::vector<unsigned char> reply;
    sockaddr_storage to;
    unsigned len;
  };
  std::vector<Pending> m_pending;
  std::thread m_thread;
};

/* The resident set size of this process in kilobytes. */
long VmRSSKb();
/* The number of threads of this process. */
int ThreadCount();
/* Waits, at most limit_ms, until the process has n threads: the kernel
 * lists a joined thread in /proc/self/task for a moment after
 * pthread_join has returned. The count then, n when it settled. */
int ThreadCountSettled(int n, int limit_ms = 5000);
/* Datagrams the kernel dropped (a full receive buffer) on the UDP sockets
 * bound to this local port, over IPv4 and IPv6; -1 when unreadable. A
 * flood test judges the answers it misses against these. */
long UdpDrops(uint16_t port);

}  // namespace qt

#endif
