/* Host harness of the SIP library's tests. */
#include "qeltsip_harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>
#include <sstream>

#include "cipi_api_internal.h"
#include "cipi_channel_mgr.h"
#include "cipi_options.h"
#include "cipi_reg_client.h"

namespace qt {

namespace {
// Gives a test the host side of the library and the peers around it. The two static callbacks take
// no context argument, so they find the current key table and trace list through the pointers kept
// here. StartLibraryTest and EndLibraryTest bracket a test, and between them the event helpers
// consume the library's event queue. Endpoint runs a program through Process and follows it by its
// log file, CertDir and ScenarioRoot own temporary folders, and DnsResponder answers from a thread
// of its own out of tables the test fills. The rest reads ports, threads, memory and dropped
// datagrams from /proc.
KeyTable* g_keys = nullptr;
// Guards both the g_trace pointer and the list behind it, since a trace line may come from another
// thread while a test reads, clears or ends the capture.
std::mutex g_trace_lock;
std::vector<std::pair<uint32_t, std::string>>* g_trace = nullptr;
}  // namespace

// The table made last becomes the one Callback reads.
KeyTable::KeyTable() { g_keys = this; }
KeyTable::~KeyTable() {
  // A table that a newer one has replaced leaves the newer one in place when it goes.
  if (g_keys == this) g_keys = nullptr;
}

// Returns 1 with the value copied, 0 for an unknown key or a null argument, and -1 when the buffer
// is too small. On -1, *length holds the size to ask again with.
int KeyTable::Callback(const char* key, uint32_t* length, char* value) {
  KeyTable* t = g_keys;
  if (t == nullptr || key == nullptr || length == nullptr) return 0;
  std::lock_guard<std::mutex> hold(t->m_lock);
  // Noted before the lookup, so asked() also lists keys that have no value, and lists a key once
  // for each time it was asked.
  t->m_asked.push_back(key);
  auto it = t->m_values.find(key);
  if (it == t->m_values.end()) {
    *length = 0;
    return 0;
  }
  // The length counts the terminating zero: the value "4" needs 2 bytes, so a *length of 1 on
  // entry gives -1 and comes back as 2.
  uint32_t need = static_cast<uint32_t>(it->second.size() + 1);
  if (need > *length) {
    *length = need;
    return -1;
  }
  memcpy(value, it->second.c_str(), need);
  *length = need;
  return 1;
}

std::vector<std::string> KeyTable::asked() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_asked;
}

TraceCapture::TraceCapture() {
  std::lock_guard<std::mutex> hold(g_trace_lock);
  g_trace = new std::vector<std::pair<uint32_t, std::string>>;
}

TraceCapture::~TraceCapture() {
  std::lock_guard<std::mutex> hold(g_trace_lock);
  delete g_trace;
  // Cleared under the lock, so a trace line that arrives after the capture has ended finds null
  // and is dropped.
  g_trace = nullptr;
}

void TraceCapture::Callback(uint32_t level, const char* format, ...) {
  char buf[8192];
  va_list ap;
  va_start(ap, format);
  // Formatted before the lock is taken, so threads wait for one another only while appending. Text
  // beyond 8191 characters is cut off.
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  std::lock_guard<std::mutex> hold(g_trace_lock);
  if (g_trace != nullptr) g_trace->emplace_back(level, buf);
}

std::vector<std::pair<uint32_t, std::string>> TraceCapture::lines() const {
  std::lock_guard<std::mutex> hold(g_trace_lock);
  // Hands out a copy, so the caller can walk it while new lines keep arriving.
  return g_trace ? *g_trace : std::vector<std::pair<uint32_t, std::string>>{};
}

bool TraceCapture::Contains(const std::string& text) const { return Count(text) > 0; }

// Counts lines, not occurrences: a line holding the text twice adds one. lines() takes
// g_trace_lock itself, so this must not be called with the lock held.
size_t TraceCapture::Count(const std::string& text) const {
  size_t n = 0;
  for (auto& l : lines())
    if (l.second.find(text) != std::string::npos) ++n;
  return n;
}

void TraceCapture::Clear() {
  std::lock_guard<std::mutex> hold(g_trace_lock);
  if (g_trace) g_trace->clear();
}

std::string TraceCapture::All() const {
  std::string s;
  for (auto& l : lines()) s += std::to_string(l.first) + " " + l.second + "\n";
  return s;
}

void StartLibraryTest(KeyTable& keys, int manual_ticks) {
  CipiResetLibraryState();
  CipiChannelMgrSetEphemeralPorts(true);
  // manual_ticks is a set of ManualTicks bits: 3 asks for both kinds, 0 for neither.
  if (manual_ticks & kRegistrationTicks) CipiRegClientSetManualTicks(true);
  if (manual_ticks & kOptionsTicks) CipiOptionsSetManualTicks(true);
  keys.Set("sip_max_sessions", "4");
  keys.Set("sip_Contact", "127.0.0.1");
  keys.Set("sip_From", "fax@127.0.0.1");
  CIPI_SetTrace(0);
}

// Needs the same manual_ticks as StartLibraryTest: a bit left out here leaves its manual ticking
// switched on for the next test.
void EndLibraryTest(int manual_ticks) {
  CIPI_CloseLibrary(0);
  if (manual_ticks & kRegistrationTicks) CipiRegClientSetManualTicks(false);
  if (manual_ticks & kOptionsTicks) CipiOptionsSetManualTicks(false);
  CipiChannelMgrSetEphemeralPorts(false);
  CipiResetLibraryState();
  CIPI_SetTrace(1);
}

std::vector<std::string> GatewayStatusChanges() {
  std::vector<std::string> out;
  std::unique_ptr<CIPI_evt> e(new CIPI_evt);
  // Drains the queue until a read returns non-zero. The events passed over are consumed too, so a
  // later WaitForEvent will not see them.
  while (CIPI_GetEvent(50, e.get()) == 0) {
    if (e->event != Event_CIPI_GatewayStatusChange) continue;
    // The event's payload is read as four 32-bit integers: 1, 200, 0, 503 becomes "1,200 0,503".
    const int32_t* p = reinterpret_cast<const int32_t*>(&e->u);
    out.push_back(std::to_string(p[0]) + "," + std::to_string(p[1]) + " " + std::to_string(p[2]) + "," +
                  std::to_string(p[3]));
  }
  return out;
}

// Events that do not match are consumed and lost, and out is overwritten by each one read. The
// limit is checked between reads, so a read under way at the end can run past it.
bool WaitForEvent(int32_t code, CIPI_evt* out, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int rc = CIPI_GetEvent(100, out);
    if (rc == 0 && out->event == code) return true;
    // A return of 3 keeps the wait going; another non-zero code ends it at once, before the limit.
    if (rc != 0 && rc != 3) return false;
  }
  return false;
}

/* Whether UDP and TCP can bind the port on ::1 (true where the machine
 * has no IPv6: nothing can take it there). */
static bool FreeOnIpv6Loopback(uint16_t port) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  a.sin6_port = htons(port);
  bool free = true;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int s = socket(AF_INET6, type, 0);
    // No IPv6 socket to be had means nothing can hold the port there, so this counts as free.
    if (s < 0) continue;
    int only = 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    // EADDRNOTAVAIL says the machine has no ::1, not that the port is taken.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EADDRNOTAVAIL) free = false;
    close(s);
  }
  return free;
}

/* A port free for UDP and TCP on 127.0.0.1 and on ::1 (the tests give the
 * same number to a stack's IPv6 contact). */
uint16_t FreePort() {
  for (int attempt = 0; attempt < 20; ++attempt) {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Binding to port 0 lets the system choose; getsockname then puts the chosen number into the
    // same address, which the TCP bind below tries again.
    bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    int t = socket(AF_INET, SOCK_STREAM, 0);
    int ok = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Both sockets are closed before the number is handed out, so that the peer can bind it
    // itself.
    close(t);
    close(u);
    if (ok == 0 && FreeOnIpv6Loopback(ntohs(a.sin_port))) return ntohs(a.sin_port);
  }
  // Zero, which is no usable port, tells the caller that 20 attempts found none.
  return 0;
}

/* Whether the kernel's socket table (/proc/net/udp, tcp and their IPv6
 * twins) shows a socket bound to the port: any for UDP, a listening one
 * (state 0A) for TCP. */
static bool PortInSocketTable(uint16_t port, bool tcp) {
  for (const char* path : tcp ? std::vector<const char*>{"/proc/net/tcp", "/proc/net/tcp6"}
                              : std::vector<const char*>{"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line); /* the column names */
    while (std::getline(f, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state;
      if (!(row >> slot >> local >> remote >> state)) continue;
      size_t colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is the hexadecimal part after the colon: "0100007F:13C4" gives 5060. The address
      // is not compared, so a socket on another local address matches as well.
      unsigned long p = strtoul(local.c_str() + colon + 1, nullptr, 16);
      if (p == port && (!tcp || state == "0A")) return true;
    }
  }
  return false;
}

/* The port is only looked up, never bound or connected to: a probe that
 * binds the port itself holds it for a moment, and a peer binding it at
 * that moment fails to start (a loaded machine makes the moment long);
 * a probe that connects hands a TCP peer a connection it did not expect. */
bool WaitPortBound(uint16_t port, bool tcp, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (PortInSocketTable(port, tcp)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the limit, so that a limit of 0 still checks once.
  return PortInSocketTable(port, tcp);
}

std::string FindProgram(const char* name) { return pyrn_test::FindProgram(name); }

CertDir::CertDir(const std::string& prefix) {
  m_openssl = FindProgram("openssl");
  if (m_openssl.empty()) return;
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  std::vector<char> t(tmpl.begin(), tmpl.end());
  // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated copy. If
  // it fails, m_dir stays empty and made() is false.
  t.push_back('\0');
  if (mkdtemp(t.data()) != nullptr) m_dir = t.data();
}

CertDir::~CertDir() {
  if (!m_dir.empty()) (void)std::system(("rm -rf '" + m_dir + "' >/dev/null 2>&1").c_str());
}

bool CertDir::Run(const std::string& args) {
  if (!made()) return false;
  // Once a command fails, m_good stays false and later commands are not run at all. The arguments
  // pass through a shell, so its quoting rules apply to them.
  m_good = m_good && std::system(("cd " + m_dir + " && " + m_openssl + " " + args + " >/dev/null 2>&1").c_str()) == 0;
  return m_good;
}

/* posix_spawn, not fork: a test's process has many threads, and a forked
 * child that allocates (or takes any lock) before its exec can hang on a
 * lock another thread held at the fork; a sanitizer's runtime makes that
 * likelier still. */
bool Process::Start(const std::vector<std::string>& argv, const std::string& log) {
  if (argv.empty()) return false;
  std::vector<char*> args;
  // Only pointers are stored, so the strings of argv must stay unchanged until posix_spawn
  // returns.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t io;
  if (posix_spawn_file_actions_init(&io) != 0) return false;
  // The order matters: descriptor 1 is opened on the log first, then 2 is made a copy of it, so
  // both outputs land in one file.
  bool ok = posix_spawn_file_actions_addopen(&io, 0, "/dev/null", O_RDONLY, 0) == 0 &&
            posix_spawn_file_actions_addopen(&io, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) == 0 &&
            posix_spawn_file_actions_adddup2(&io, 1, 2) == 0;
  pid_t pid = -1;
  // PATH is not searched, so argv[0] must be a path to the program, such as FindProgram returns.
  ok = ok && posix_spawn(&pid, args[0], &io, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&io);
  if (!ok) return false;
  m_pid = pid;
  m_status = -1;
  return true;
}

int Process::Wait(std::chrono::milliseconds limit) {
  // The process was already reaped or never started: gives the stored status, which is -1 if there
  // was no start.
  if (m_pid < 0) return m_status;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {  // looked at once at least (a limit of 0 asks whether it ended)
    int st = 0;
    pid_t r = waitpid(m_pid, &st, WNOHANG);
    if (r == m_pid) {
      // Once reaped, the pid may be reused by the system, so it is forgotten here and Stop will
      // not signal a stranger.
      m_pid = -1;
      // A process ended by a signal reports 128 plus its number: SIGTERM, 15, gives 143.
      m_status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return m_status;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Can take about four seconds: two for the process to heed SIGTERM and two more after SIGKILL.
void Process::Stop() {
  if (m_pid < 0) return;
  kill(m_pid, SIGTERM);
  if (Wait(std::chrono::milliseconds(2000)) == -1 && m_pid > 0) {
    kill(m_pid, SIGKILL);
    Wait(std::chrono::milliseconds(2000));
  }
}

Endpoint::~Endpoint() {
  // Stopped first, while its log is still in place. rmdir removes only an empty folder, so the log
  // has to go before it.
  m_proc.Stop();
  if (!m_log.empty()) unlink(m_log.c_str());
  if (!m_dir.empty()) rmdir(m_dir.c_str());
}

bool Endpoint::Start(const std::string& program, const std::vector<std::string>& args,
                     std::chrono::milliseconds limit) {
  char dir[] = "/tmp/qeltsip-endpoint-XXXXXX";
  if (mkdtemp(dir) == nullptr) return false;
  m_dir = dir;
  m_log = m_dir + "/endpoint.log";
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!m_proc.Start(argv, m_log)) return false;
  // The program must print "ready" and a newline. False can therefore also mean that it started
  // but stayed silent; it is then still stopped by the destructor.
  return WaitFor("ready\n", limit);
}

std::string Endpoint::Output() const {
  std::ifstream f(m_log);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Reads the whole log afresh on each pass, so text printed before the call counts too.
bool Endpoint::WaitFor(const std::string& text, std::chrono::milliseconds limit) const {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (Output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Unlike Stop, sends no SIGKILL: on -1 the process is still running and can be waited for again.
int Endpoint::Terminate(std::chrono::milliseconds limit) {
  if (m_proc.pid() < 0) return m_proc.Wait(std::chrono::milliseconds(0));
  kill(m_proc.pid(), SIGTERM);
  return m_proc.Wait(limit);
}

long Endpoint::CpuMicros() const {
  if (m_proc.pid() < 0) return -1;
  std::ifstream f("/proc/" + std::to_string(m_proc.pid()) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return -1;
  /* the fields after the command's closing parenthesis: state is the 3rd
   * field, utime the 14th and stime the 15th */
  size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips the parenthesis and the space after it, so the first word read is field 3. Searching for
  // the last parenthesis keeps a command name that contains spaces or parentheses from shifting
  // the count.
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  long utime = -1, stime = -1;
  for (int n = 3; rest >> field; ++n) {
    if (n == 14) utime = atol(field.c_str());
    if (n == 15) {
      stime = atol(field.c_str());
      break;
    }
  }
  if (utime < 0 || stime < 0) return -1;
  long hz = sysconf(_SC_CLK_TCK);
  // Clock ticks to microseconds: at 100 ticks a second, 12 user and 3 system ticks give 15 * 10000
  // = 150000.
  return (utime + stime) * (1000000L / (hz > 0 ? hz : 100));
}

long Endpoint::RssKb() const {
  if (m_proc.pid() < 0) return -1;
  std::ifstream f("/proc/" + std::to_string(m_proc.pid()) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.compare(0, 6, "VmRSS:") == 0) return atol(line.c_str() + 6);
  return -1;
}

ScenarioRoot::ScenarioRoot() : m_owner(getpid()) {
  char dir[] = "/tmp/qeltsip-sipp-XXXXXX";
  if (mkdtemp(dir) != nullptr) m_path = dir;
}

ScenarioRoot::~ScenarioRoot() {
  const pid_t self = getpid();
  // The error_code overload of remove_all reports failures here rather than throwing out of the
  // destructor.
  std::error_code ec;
  {
    std::lock_guard<std::mutex> g(m_lock);
    // A forked child inherits a copy of the parent's list, so the pid beside each folder tells
    // whose it is.
    for (const auto& m : m_made)
      if (m.first == self) std::filesystem::remove_all(m.second, ec);
    m_made.clear();
  }
  if (!m_path.empty() && self == m_owner) std::filesystem::remove_all(m_path, ec);
}

std::string ScenarioRoot::Write(const std::string& name, const std::string& xml) const {
  if (m_path.empty()) return "";
  std::string dir = m_path + "/s-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) return "";
  {
    std::lock_guard<std::mutex> g(m_lock);
    // Recorded before the file is written, so the folder is removed even if the write fails.
    m_made.emplace_back(getpid(), dir);
  }
  std::string path = dir + "/" + name;
  std::ofstream f(path);
  f << xml;
  // Flushed here so that a failed write, on a full disk for instance, shows as "" rather than as a
  // path to a cut-off file.
  return f.flush() ? path : "";
}

namespace {
ScenarioRoot& ProgramScenarios() {
  static ScenarioRoot root;
  return root;
}
/* made before main, so that a child forked later writes into it */
const bool g_scenarios_made_at_start = (ProgramScenarios(), true);
}  // namespace

std::string WriteScenario(const std::string& name, const std::string& xml) {
  return ProgramScenarios().Write(name, xml);
}

/* ---- DNS responder (RFC 1035 section 4) ---- */

DnsResponder::DnsResponder() {
  m_fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
  m_port = ntohs(a.sin_port);
  // Started last, when the socket and port are set; a query that comes earlier waits in the
  // socket's buffer.
  m_thread = std::thread([this] { Run(); });
}

DnsResponder::~DnsResponder() {
  // The thread notices the flag within about one 10 ms poll. The socket is closed only after the
  // join, as Run uses it until then; delayed replies not yet due are dropped.
  m_stop = true;
  m_thread.join();
  close(m_fd);
}

void DnsResponder::AddA(const std::string& n, const std::string& ip) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Repeated calls for a name add addresses, answered in the order they were added.
  m_a[n].push_back(ip);
}
void DnsResponder::AddAAAA(const std::string& n, const std::string& ip) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_aaaa[n].push_back(ip);
}
void DnsResponder::Fail(const std::string& n) {
  std::lock_guard<std::mutex> hold(m_lock);
  // Failing takes precedence over any addresses the name has.
  m_fail[n] = true;
}
void DnsResponder::Delay(const std::string& n, std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> hold(m_lock);
  m_delay[n] = d;
}

std::string DnsResponder::server() const { return "127.0.0.1:" + std::to_string(m_port); }

void DnsResponder::Run() {
  unsigned char q[512];
  while (!m_stop) {
    auto now = std::chrono::steady_clock::now();
    // Sends the delayed replies that have come due. Only this thread touches m_pending, so it
    // needs no lock. With a poll of at most 10 ms, an idle responder sends a reply little later
    // than its time.
    for (auto it = m_pending.begin(); it != m_pending.end();) {
      if (it->due > now) {
        ++it;
        continue;
      }
      sendto(m_fd, it->reply.data(), it->reply.size(), 0, reinterpret_cast<sockaddr*>(&it->to), it->len);
      ++m_answered;
      it = m_pending.erase(it);
    }
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, 10) <= 0) continue;
    sockaddr_in from{};
    socklen_t flen = sizeof from;
    ssize_t n = recvfrom(m_fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
    // A DNS header is 12 bytes; anything shorter is ignored and not counted as a query.
    if (n < 12) continue;
    ++m_queries;
    /* the question: labels, type, class */
    size_t pos = 12;
    std::string name;
    // Each label is a length byte and its text, and a zero ends the name: 2 "qs" 4 "test" 0
    // becomes "qs.test". The name must match the one given to AddA exactly, including its case.
    while (pos < static_cast<size_t>(n) && q[pos] != 0) {
      size_t l = q[pos++];
      if (pos + l > static_cast<size_t>(n)) break;
      if (!name.empty()) name += ".";
      name.append(reinterpret_cast<char*>(q + pos), l);
      pos += l;
    }
    ++pos;
    if (pos + 4 > static_cast<size_t>(n)) continue;
    uint16_t type = static_cast<uint16_t>(q[pos] << 8 | q[pos + 1]);
    // The reply copies the query only up to here, leaving out whatever follows the question, such
    // as an EDNS record.
    size_t qend = pos + 4;
    std::vector<std::string> answers;
    bool fail;
    bool known;
    std::chrono::milliseconds delay{0};
    {
      // Everything the reply needs is copied out under the lock, so the test can change the tables
      // while the reply is built and sent.
      std::lock_guard<std::mutex> hold(m_lock);
      if (m_delay.count(name)) delay = m_delay[name];
      fail = m_fail.count(name) != 0;
      // A name with only IPv4 addresses is still known when asked for IPv6: it gets a successful
      // reply with no answers, not NXDOMAIN.
      known = m_a.count(name) || m_aaaa.count(name);
      if (type == 1 && m_a.count(name)) answers = m_a[name];
      if (type == 28 && m_aaaa.count(name)) answers = m_aaaa[name];
    }
    // Starting from the query's own bytes keeps its id and question, which the asker matches the
    // reply against.
    std::vector<unsigned char> r(q, q + qend);
    r[2] = 0x81 | (q[2] & 0x01);                                 /* response, recursion desired */
    r[3] = static_cast<unsigned char>(0x80 | (fail ? 2 : (known ? 0 : 3))); /* RA, rcode */
    // The counts: one question, then the number of answers, then no authority or additional
    // records.
    r[4] = 0;
    r[5] = 1;
    r[6] = 0;
    r[7] = static_cast<unsigned char>(fail ? 0 : answers.size());
    r[8] = r[9] = r[10] = r[11] = 0;
    if (!fail) {
      for (const std::string& ip : answers) {
        unsigned char raw[16];
        int len = type == 1 ? 4 : 16;
        inet_pton(type == 1 ? AF_INET : AF_INET6, ip.c_str(), raw);
        // The record's name is a pointer (0xc0, 12) back to the question's name at offset 12.
        // After it come the type, class 1 (IN), a time to live of 60 seconds and the address
        // length.
        unsigned char rr[] = {0xc0, 12, 0, static_cast<unsigned char>(type), 0, 1, 0, 0, 0, 60, 0,
                              static_cast<unsigned char>(len)};
        r.insert(r.end(), rr, rr + sizeof rr);
        r.insert(r.end(), raw, raw + len);
      }
    }
    // Queued rather than slept on, so a slow name does not hold up the answers for others.
    if (delay.count() > 0) {
      Pending pend;
      pend.due = std::chrono::steady_clock::now() + delay;
      pend.reply = r;
      memcpy(&pend.to, &from, flen);
      pend.len = flen;
      m_pending.push_back(pend);
      continue;
    }
    sendto(m_fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    ++m_answered;
  }
}

long VmRSSKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

int ThreadCount() {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

int ThreadCountSettled(int n, int limit_ms) {
  int now = ThreadCount();
  for (int i = 0; i < limit_ms && now != n; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = ThreadCount();
  }
  // May still differ from n when the limit ran out, so the caller has to compare.
  return now;
}

long UdpDrops(uint16_t port) {
  long drops = 0;
  bool read_any = false;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(table);
    std::string line;
    if (!std::getline(f, line)) continue; /* the heading */
    read_any = true;
    while (std::getline(f, line)) {
      /* "sl local_address rem_address st ... drops": the local address
       * is hex "ADDR:PORT", and drops is the last column */
      std::istringstream in(line);
      std::string sl, local, field, last;
      if (!(in >> sl >> local)) continue;
      size_t colon = local.rfind(':');
      // Several sockets can share the port, and each matching row adds its drops to the sum.
      if (colon == std::string::npos || strtoul(local.c_str() + colon + 1, nullptr, 16) != port) continue;
      while (in >> field) last = field;
      drops += strtol(last.c_str(), nullptr, 10);
    }
  }
  // 0 can also mean that no socket is bound to the port; -1 is kept for when neither table could
  // be read.
  return read_any ? drops : -1;
}

}  // namespace qt
