/*
 * Plays the remote end of the trace connection for the tests and supplies their temporary folders,
 * port helpers and report log. The server holds one listening socket and at most one connection,
 * got either by accepting the client or by connecting to it; a new connection replaces the old
 * one. Outgoing text is framed with a big-endian length and a closing NUL. Incoming data passes
 * from ReadExact through ReadFrame to ReadMessage, which parses each frame with expat and skips
 * types the caller did not ask for. Waits are bounded by timeouts, so a silent client fails a test
 * instead of hanging it.
 */
#include "trace_test_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <expat.h>
#include <fcntl.h>
#include <ftw.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

// One lock for all report logs, so that a callback on one thread and a search on another can use
// the same entries.
std::mutex g_report_mutex;

struct ParseCtx {
  TestMessage *msg = nullptr;
  // Number of open elements: 0 before the root, 1 directly inside it, 2 inside one of its
  // children.
  int depth = 0;
  std::string current;
  std::string text;
};

// The depth is tested before it is raised, so 0 means the root itself and 1 a direct child. Deeper
// elements only change the count. Expat passes attributes as name and value in turn, ended by a
// null pointer, hence the steps of two.
void XMLCALL Start(void *u, const XML_Char *name, const XML_Char **attrs) {
  auto *c = static_cast<ParseCtx *>(u);
  if (c->depth == 0) {
    for (int i = 0; attrs[i]; i += 2)
      if (strcmp(attrs[i], "type") == 0) c->msg->type = attrs[i + 1];
  } else if (c->depth == 1) {
    c->current = name;
    c->text.clear();
    // Settings carry their data in attributes and may repeat, so they go into a list in message
    // order.
    if (c->current == "setting") {
      std::map<std::string, std::string> s;
      for (int i = 0; attrs[i]; i += 2) s[attrs[i]] = attrs[i + 1];
      c->msg->settings.push_back(s);
    }
  }
  c->depth++;
}

void XMLCALL End(void *u, const XML_Char *) {
  auto *c = static_cast<ParseCtx *>(u);
  c->depth--;
  // The depth has already been lowered, so 1 means that a direct child of the root has just
  // closed. If a field occurs twice, the last one wins.
  if (c->depth == 1 && c->current != "setting") c->msg->fields[c->current] = c->text;
}

// Expat may deliver one text in several pieces, so they are appended, and by length, because the
// piece has no terminator. Blanks between the children arrive at depth 1 and are dropped.
void XMLCALL Chars(void *u, const XML_Char *s, int len) {
  auto *c = static_cast<ParseCtx *>(u);
  if (c->depth == 2) c->text.append(s, static_cast<size_t>(len));
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Also true when poll reports a hangup or an error; the next call on the socket then shows it. A
// negative fd is ignored by poll, so the wait just runs out.
bool WaitFd(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

}  // namespace

TestMessage ParseTestMessage(const std::string &text) {
  TestMessage msg;
  XML_Parser p = XML_ParserCreate(nullptr);
  ParseCtx ctx;
  ctx.msg = &msg;
  XML_SetUserData(p, &ctx);
  XML_SetElementHandler(p, Start, End);
  XML_SetCharacterDataHandler(p, Chars);
  // Passed as the final piece, so an element left open counts as an error. What was read before an
  // error stays in the message.
  msg.well_formed =
      XML_Parse(p, text.data(), static_cast<int>(text.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(p);
  return msg;
}

TestTraceServer::TestTraceServer() {
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the system choose a free port, which getsockname reads back below. Once listening,
  // the kernel completes connections by itself, so a client can connect before Accept is called.
  sockaddr_in a = Loopback(0);
  if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(listen_, 4) == 0) {
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
}

TestTraceServer::~TestTraceServer() {
  CloseConnection();
  if (listen_ >= 0) close(listen_);
}

bool TestTraceServer::Accept(int timeout_ms) {
  // Waits before closing anything: on a timeout the previous connection is still usable.
  if (!WaitFd(listen_, POLLIN, timeout_ms)) return false;
  CloseConnection();
  conn_ = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  return conn_ >= 0;
}

bool TestTraceServer::ConnectTo(uint16_t port, int timeout_ms) {
  CloseConnection();
  conn_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  (void)timeout_ms;  // loopback connects at once or is refused
  return connect(conn_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
}

bool TestTraceServer::ConnectToAddress(const char *ip, uint16_t port) {
  CloseConnection();
  conn_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, ip, &a.sin_addr) != 1) return false;
  // An address of this machine connects at once or is refused.
  if (connect(conn_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return true;
  CloseConnection();
  return false;
}

// MSG_NOSIGNAL turns a send to a closed peer into an error; without it SIGPIPE could end the test
// program. A partial send counts as failure.
bool TestTraceServer::SendRaw(const void *data, size_t size) {
  return conn_ >= 0 && send(conn_, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
}

bool TestTraceServer::SendPortFrame(uint32_t port) {
  // The length, most significant byte first, counts its own four bytes as well: 4 + 4 = 8.
  unsigned char f[8] = {0, 0, 0, 8, static_cast<unsigned char>(port >> 24),
                        static_cast<unsigned char>(port >> 16), static_cast<unsigned char>(port >> 8),
                        static_cast<unsigned char>(port)};
  return SendRaw(f, sizeof f);
}

bool TestTraceServer::SendText(const std::string &text) {
  // Four bytes of length plus the closing NUL: the text "abc" gives 3 + 5 = 8.
  uint32_t len = static_cast<uint32_t>(text.size() + 5);
  std::string f(4, '\0');
  f[0] = static_cast<char>(len >> 24);
  f[1] = static_cast<char>(len >> 16);
  f[2] = static_cast<char>(len >> 8);
  f[3] = static_cast<char>(len);
  f += text;
  f += '\0';
  return SendRaw(f.data(), f.size());
}

bool TestTraceServer::ReadExact(void *buf, size_t n, int timeout_ms) {
  auto *p = static_cast<char *>(buf);
  // A fixed point in time, so data trickling in piece by piece can't extend the wait. After a
  // failure the bytes already taken are gone, and the stream is no longer at the start of a frame.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (n > 0) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0 || !WaitFd(conn_, POLLIN, left)) return false;
    ssize_t got = recv(conn_, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

std::optional<std::string> TestTraceServer::ReadFrame(int timeout_ms) {
  if (conn_ < 0) return std::nullopt;
  unsigned char head[4];
  if (!ReadExact(head, 4, timeout_ms)) return std::nullopt;
  uint32_t len = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) |
                 head[3];
  // The smallest frame is the length itself plus the NUL, or 5 bytes. The check also keeps the
  // subtraction below from wrapping round and limits the allocation.
  if (len < 5 || len > 8196) return std::nullopt;
  std::string body(len - 4, '\0');
  if (!ReadExact(&body[0], body.size(), timeout_ms)) return std::nullopt;
  if (body.back() != '\0') return std::nullopt;  // every frame ends in NUL
  body.pop_back();
  return body;
}

// Messages of other types are read and discarded, so a test must ask for messages in the order
// they are sent. A timeout, a closed connection and an invalid frame all give an empty result. The
// flag is only ever set, never cleared, so the caller has to start it at false.
std::optional<TestMessage> TestTraceServer::ReadMessage(const std::string &type, int timeout_ms,
                                                        bool *bad) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return std::nullopt;
    auto frame = ReadFrame(left);
    if (!frame) return std::nullopt;
    // This greeting is plain text, not XML. Parsing it would wrongly set the flag for malformed
    // messages.
    if (*frame == "ClientInit") {
      if (type == "ClientInit") return TestMessage{true, "ClientInit", {}, {}};
      continue;
    }
    TestMessage m = ParseTestMessage(*frame);
    if (!m.well_formed && bad) *bad = true;
    if (m.type == type) {
      // Keeps the raw frame next to the fields. An XML name can't begin with "#", so no element
      // can collide with this key.
      m.fields["#text"] = *frame;
      return m;
    }
  }
}

// Data still waiting is thrown away until recv reports the end or an error. Having no connection
// counts as closed.
bool TestTraceServer::WaitPeerClosed(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buf[4096];
  while (conn_ >= 0) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0 || !WaitFd(conn_, POLLIN, left)) return false;
    ssize_t got = recv(conn_, buf, sizeof buf, 0);
    if (got <= 0) return true;
  }
  return true;
}

void TestTraceServer::CloseConnection() {
  if (conn_ >= 0) close(conn_);
  // Marks the connection as gone, so a repeated call does not close a descriptor that has since
  // been reused.
  conn_ = -1;
}

// The socket is bound to learn a free port but never listens, and it is closed before the return.
// Nothing reserves the port afterwards.
uint16_t UnusedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The caller owns the returned descriptor, and the port stays taken until it is closed.
int OccupyLoopbackPort(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WaitFor(const std::function<bool()> &pred, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the clock, so it is evaluated at least once even with a timeout
  // of 0.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::string NonLoopbackAddress() {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs *i = list; i && found.empty(); i = i->ifa_next) {
    // An interface may have no address at all, so the null test must come before the family is
    // read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || (i->ifa_flags & IFF_LOOPBACK) ||
        !(i->ifa_flags & IFF_UP))
      continue;
    char text[INET_ADDRSTRLEN];
    auto *in = reinterpret_cast<sockaddr_in *>(i->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

TempDir::TempDir() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/qelt_trace_XXXXXX";
  path_ = mkdtemp(tmpl);
}

namespace {
// The walk below visits a folder after its contents, so remove finds it empty. A result other than
// 0 would end the walk.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
  return remove(path);
}
}  // namespace

// Everything under the folder goes, folders too; links are removed, never
// followed.
TempDir::~TempDir() { nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS); }

void TempDir::Write(const std::string &name, const std::string &text) const {
  // The stream is a temporary, so the file is flushed and closed by the end of this statement.
  std::ofstream(File(name), std::ios::binary) << text;
}

// A missing file reads as an empty string; Exists tells the two apart.
std::string TempDir::Read(const std::string &name) const {
  std::ifstream in(File(name), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TempDir::Exists(const std::string &name) const {
  struct stat st;
  // Follows links, so a link whose target is missing counts as absent.
  return stat(File(name).c_str(), &st) == 0;
}

void ReportLog::Callback(void *ctx, int level, const char *text, const char *, int) {
  std::lock_guard<std::mutex> g(g_report_mutex);
  // The context must point to a ReportLog that outlives the client's use of this callback.
  static_cast<ReportLog *>(ctx)->entries.emplace_back(level, text);
}

bool ReportLog::Contains(const std::string &text) const {
  std::lock_guard<std::mutex> g(g_report_mutex);
  for (const auto &e : entries)
    if (e.second.find(text) != std::string::npos) return true;
  return false;
}
