/* The library's registration client and OPTIONS keep-alive, driven by
 * ticks the test hands over: scripted UDP registrars and gateways on
 * 127.0.0.1 answer as the case asks and record what came (the first
 * REGISTER on tick 1, failover at once and a retry after the interval, no
 * REGISTER with interval 0, 401 with digest and the sixth 401, 423 with
 * Min-Expires, a foreign realm, NAT hosts, Max-Forwards, RFC 6913 holding
 * REGISTER back), gateway status events and queries, and the registrar
 * keep-alive on its own port; kamailio as a digest registrar. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <functional>
#include <mutex>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

#include "cipi_api_internal.h"
#include "cipi_call.h"
#include "cipi_channel.h"
#include "cipi_channel_mgr.h"
#include "cipi_options.h"
#include "cipi_reg_client.h"
#include "qeltsip_harness.h"
#include "stack/qs_stack.h"

namespace {

using namespace std::chrono;

std::string HeaderOf(const std::string& msg, const std::string& name) {
  size_t p = 0;
  while ((p = msg.find("\r\n", p)) != std::string::npos) {
    p += 2;
    if (strncasecmp(msg.c_str() + p, (name + ":").c_str(), name.size() + 1) == 0) {
      size_t e = msg.find("\r\n", p);
      std::string v = msg.substr(p + name.size() + 1, e - p - name.size() - 1);
      while (!v.empty() && v[0] == ' ') v.erase(0, 1);
      return v;
    }
  }
  return "";
}

/* A UDP peer: every request is recorded and answered by the script (an
 * empty answer stays silent). */
class Peer {
 public:
  using Script = std::function<std::string(const std::string& request, int nth)>;
  explicit Peer(Script s) : m_script(std::move(s)) {
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &l);
    m_port = ntohs(a.sin_port);
    m_thread = std::thread([this] { Run(); });
  }
  ~Peer() {
    m_stop = true;
    m_thread.join();
    close(m_fd);
  }
  uint16_t port() const { return m_port; }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_requests;
  }
  size_t count() const { return requests().size(); }
  void SetScript(Script s) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_script = std::move(s);
  }
  /* The answer to a request: its Via, From, To (with a tag), Call-ID and
   * CSeq, then the extra header lines. */
  static std::string Answer(const std::string& req, int code, const char* reason, const std::string& extra = "") {
    std::string r = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
    r += "Via: " + HeaderOf(req, "Via") + "\r\nFrom: " + HeaderOf(req, "From") + "\r\nTo: " + HeaderOf(req, "To") +
         ";tag=peer1\r\nCall-ID: " + HeaderOf(req, "Call-ID") + "\r\nCSeq: " + HeaderOf(req, "CSeq") + "\r\n";
    r += extra;
    return r + "Content-Length: 0\r\n\r\n";
  }

 private:
  void Run() {
    char buf[8192];
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      sockaddr_in from{};
      socklen_t l = sizeof from;
      ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &l);
      if (n <= 0) continue;
      std::string req(buf, static_cast<size_t>(n));
      if (req.compare(0, 8, "SIP/2.0 ") == 0) continue;
      std::string answer;
      {
        std::lock_guard<std::mutex> hold(m_lock);
        m_requests.push_back(req);
        answer = m_script ? m_script(req, static_cast<int>(m_requests.size())) : "";
      }
      if (!answer.empty())
        sendto(m_fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), l);
    }
  }
  int m_fd = -1;
  uint16_t m_port = 0;
  Script m_script;
  mutable std::mutex m_lock;
  std::vector<std::string> m_requests;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

std::string Md5(const std::string& s) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  char out[33];
  for (unsigned i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
  return out;
}

std::string Param(const std::string& header, const std::string& name) {
  size_t p = header.find(name + "=");
  if (p == std::string::npos) return "";
  p += name.size() + 1;
  if (header[p] == '"') return header.substr(p + 1, header.find('"', p + 1) - p - 1);
  return header.substr(p, header.find_first_of(", ", p) - p);
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    qt::StartLibraryTest(keys, qt::kRegistrationTicks | qt::kOptionsTicks);
    keys.Set("sip_registration_interval", "2");
  }
  void TearDown() override { qt::EndLibraryTest(qt::kRegistrationTicks | qt::kOptionsTicks); }
  void Registrar(int n, uint16_t port, const std::string& extra_keys_expires = "600") {
    std::string k = "sip_registration_server" + std::to_string(n);
    keys.Set(k, "127.0.0.1:" + std::to_string(port));
    keys.Set(k + "_aor", "fax" + std::to_string(n) + "@example.com");
    keys.Set(k + "_username", "fax" + std::to_string(n));
    keys.Set(k + "_password", "Pw-" + std::to_string(n) + "-secret");
    keys.Set(k + "_expires", extra_keys_expires);
  }
  int Open() {
    char version[50], build[50];
    return CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build);
  }
  /* Hands over ticks and lets the stack answer in between. */
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(CipiRegClientAdvanceTicks(1));
      std::this_thread::sleep_for(milliseconds(2));
    }
  }
  /* Waits until the peer has seen n requests. */
  bool Saw(const Peer& p, size_t n, milliseconds limit = milliseconds(3000)) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      if (p.count() >= n) return true;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return p.count() >= n;
  }
  bool Traced(const std::string& text, size_t n = 1, milliseconds limit = milliseconds(3000)) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      if (trace.Count(text) >= n) return true;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return false;
  }
  bool Registered(milliseconds limit = milliseconds(3000)) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      if (CipiRegClientIsRegistered()) return true;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return false;
  }
  qt::KeyTable keys;
  qt::TraceCapture trace;
};

Peer::Script Ok() {
  return [](const std::string& r, int) { return Peer::Answer(r, 200, "OK", "Contact: " + HeaderOf(r, "Contact") + ";expires=600\r\n"); };
}

TEST_F(Registration, FirstRegisterOnTickOneAndNoneWithIntervalZero) {
  Peer reg(Ok());
  Registrar(1, reg.port());
  ASSERT_EQ(Open(), 0) << trace.All();
  EXPECT_EQ(reg.count(), 0u);
  Ticks(1);
  ASSERT_TRUE(Saw(reg, 1));
  std::string r = reg.requests()[0];
  EXPECT_EQ(r.find("REGISTER sip:127.0.0.1:" + std::to_string(reg.port()) + " SIP/2.0"), 0u) << r;
  EXPECT_EQ(HeaderOf(r, "Expires"), "600");
  EXPECT_NE(HeaderOf(r, "To").find("fax1@example.com"), std::string::npos);
  EXPECT_TRUE(Registered());
  Ticks(5); /* registered: nothing more until the refresh */
  EXPECT_EQ(reg.count(), 1u);
  CIPI_CloseLibrary(0);

  Peer idle(Ok());
  CipiResetLibraryState();
  CipiChannelMgrSetEphemeralPorts(true);
  Registrar(1, idle.port());
  keys.Set("sip_registration_interval", "0");
  ASSERT_EQ(Open(), 0);
  Ticks(200);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(idle.count(), 0u);
}

TEST_F(Registration, FailingRegistrarIsFollowedAtOnceAndRetriedAfterTheInterval) {
  Peer first([](const std::string& r, int) { return Peer::Answer(r, 403, "Forbidden"); });
  Peer second([](const std::string& r, int) { return Peer::Answer(r, 500, "Server Error"); });
  Registrar(1, first.port());
  Registrar(2, second.port());
  ASSERT_EQ(Open(), 0);
  Ticks(1);
  ASSERT_TRUE(Saw(first, 1));
  ASSERT_TRUE(Traced("RegistrarClient[1]: Failover"));
  Ticks(1); /* the next registrar on the next tick */
  ASSERT_TRUE(Saw(second, 1));
  ASSERT_TRUE(Traced("RegistrarClient[0]: Failover"));
  /* back at the first: tried again only interval x 60 ticks after its
   * attempt (2 minutes) */
  Ticks(115);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(first.count(), 1u);
  Ticks(10);
  EXPECT_TRUE(Saw(first, 2));
}

/* A 200 that grants 0 seconds registers nothing: the registrar is failed
 * over and asked again only after the interval, not refreshed at once
 * round after round; a grant of 300 s registers. */
TEST_F(Registration, AGrantOfZeroIsNoRegistrationAndWaitsForTheInterval) {
  struct Case {
    const char* extra; /* after our Contact */
    bool registered;
  };
  const Case cases[] = {
      {";expires=0\r\nExpires: 0\r\n", false},
      {";expires=0\r\n", false},
      {"\r\nExpires: 0\r\n", false},
      {";expires=300\r\n", true},
  };
  for (const Case& k : cases) {
    Peer reg([&](const std::string& r, int) {
      return Peer::Answer(r, 200, "OK", "Contact: " + HeaderOf(r, "Contact") + k.extra);
    });
    CipiResetLibraryState();
    CipiChannelMgrSetEphemeralPorts(true);
    Registrar(1, reg.port());
    trace.Clear();
    ASSERT_EQ(Open(), 0);
    Ticks(1);
    ASSERT_TRUE(Saw(reg, 1)) << k.extra;
    if (k.registered) {
      EXPECT_TRUE(Registered()) << k.extra;
    } else {
      ASSERT_TRUE(Traced("RegistrarClient[0]: Failover")) << k.extra << trace.All();
      EXPECT_TRUE(trace.Contains("Failed to register")) << k.extra;
      EXPECT_FALSE(CipiRegClientIsRegistered()) << k.extra;
    }
    Ticks(100);
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(reg.count(), 1u) << k.extra; /* no refresh storm */
    if (!k.registered) {
      Ticks(25); /* the interval, 2 minutes after the attempt */
      EXPECT_TRUE(Saw(reg, 2)) << k.extra;
    }
    CIPI_CloseLibrary(0);
  }
}

/* An interval of more minutes than the tick count can hold waits as the
 * longest one would: a failing registrar is not asked again on every
 * tick (the minutes in seconds must not wrap to a negative count). */
TEST_F(Registration, HugeIntervalNeverRetriesOnEveryTick) {
  Peer refusing([](const std::string& r, int) { return Peer::Answer(r, 403, "Forbidden"); });
  Registrar(1, refusing.port());
  keys.Set("sip_registration_interval", "40000000");
  ASSERT_EQ(Open(), 0);
  Ticks(1);
  ASSERT_TRUE(Saw(refusing, 1));
  ASSERT_TRUE(Traced("RegistrarClient[0]: Failover"));
  Ticks(5);
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(refusing.count(), 1u);
}

TEST_F(Registration, DigestAnswersOurRegistrarAndTheSixth401FailsOver) {
  std::atomic<int> challenges{0};
  Peer reg([&](const std::string& r, int) {
    std::string auth = HeaderOf(r, "Authorization");
    if (!auth.empty()) {
      /* RFC 2617 with the configured password */
      std::string ha1 = Md5(Param(auth, "username") + ":" + Param(auth, "realm") + ":Pw-1-secret");
      std::string ha2 = Md5("REGISTER:" + Param(auth, "uri"));
      if (Param(auth, "response") == Md5(ha1 + ":" + Param(auth, "nonce") + ":" + ha2) && challenges < 3)
        return Peer::Answer(r, 200, "OK", "Expires: 600\r\n");
    }
    ++challenges;
    return Peer::Answer(r, 401, "Unauthorized",
                        "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n" + std::to_string(challenges) + "\"\r\n");
  });
  Registrar(1, reg.port());
  ASSERT_EQ(Open(), 0);
  Ticks(1);
  ASSERT_TRUE(Registered());
  ASSERT_EQ(reg.count(), 2u);
  EXPECT_NE(HeaderOf(reg.requests()[1], "Authorization").find("username=\"fax1\""), std::string::npos);
  EXPECT_EQ(HeaderOf(reg.requests()[0], "Call-ID"), HeaderOf(reg.requests()[1], "Call-ID"));
  EXPECT_EQ(trace.All().find("Pw-1-secret"), std::string::npos);
  CIPI_CloseLibrary(0);

  /* a registrar that never accepts: five answers, then the failover */
  Peer never([](const std::string& r, int n) {
    return Peer::Answer(r, 401, "Unauthorized",
                        "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"x" + std::to_string(n) + "\"\r\n");
  });
  CipiResetLibraryState();
  CipiChannelMgrSetEphemeralPorts(true);
  Registrar(1, never.port());
  trace.Clear();
  ASSERT_EQ(Open(), 0);
  Ticks(1);
  ASSERT_TRUE(Saw(never, 6));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(never.count(), 6u);
  EXPECT_TRUE(trace.Contains("Authentication failed due to number of retries")) << trace.All();
  EXPECT_TRUE(trace.Contains("RegistrarClient[0]: Failover"));
}

/* A registrar offering SHA-256 before MD5 (RFC 8760 2.4) gets the MD5
 * answer, in the MD5 challenge's realm, to a 401 and to a 407 alike. */
TEST_F(Registration, AnMd5ChallengeBelowASha256OneIsAnswered) {
  for (int code : {401, 407}) {
    const std::string offer = code == 401 ? "WWW-Authenticate" : "Proxy-Authenticate";
    const std::string answer = code == 401 ? "Authorization" : "Proxy-Authorization";
    std::atomic<bool> verified{false};
    Peer reg([&](const std::string& r, int) {
      std::string auth = HeaderOf(r, answer);
      if (!auth.empty()) {
        std::string ha1 = Md5(Param(auth, "username") + ":md5.example:Pw-1-secret");
        std::string ha2 = Md5("REGISTER:" + Param(auth, "uri"));
        if (Param(auth, "realm") == "md5.example" && Param(auth, "nonce") == "m1" &&
            Param(auth, "response") == Md5(ha1 + ":m1:" + ha2)) {
          verified = true;
          return Peer::Answer(r, 200, "OK", "Expires: 600\r\n");
        }
        return Peer::Answer(r, 403, "Forbidden");
      }
      return Peer::Answer(r, code, "Challenge",
                          offer + ": Digest realm=\"sha.example\", nonce=\"s1\", algorithm=SHA-256\r\n" + offer +
                              ": Digest realm=\"md5.example\", nonce=\"m1\", algorithm=MD5\r\n");
    });
    CipiResetLibraryState();
    CipiChannelMgrSetEphemeralPorts(true);
    Registrar(1, reg.port());
    trace.Clear();
    ASSERT_EQ(Open(), 0);
    Ticks(1);
    EXPECT_TRUE(Registered()) << code << trace.All();
    EXPECT_TRUE(verified) << code;
    CIPI_CloseLibrary(0);
  }
}

TEST_F(Registration, MinExpiresAboveOursIsRetriedBelowFailsOver) {
  struct Case {
    const char* min;
    bool retried;
  };
  for (const Case& k : {Case{"3600", true}, Case{"300", false}}) {
    Peer reg([&](const std::string& r, int n) {
      if (n == 1) return Peer::Answer(r, 423, "Interval Too Brief", std::string("Min-Expires: ") + k.min + "\r\n");
      return Peer::Answer(r, 200, "OK", "Expires: 3600\r\n");
    });
    CipiResetLibraryState();
    CipiChannelMgrSetEphemeralPorts(true);
    Registrar(1, reg.port());
    trace.Clear();
    ASSERT_EQ(Open(), 0);
    Ticks(1);
    if (k.retried) {
      ASSERT_TRUE(Saw(reg, 2)) << k.min;
      EXPECT_EQ(HeaderOf(reg.requests()[1], "Expires"), "3600");
      EXPECT_TRUE(Registered());
    } else {
      /* the failover is awaited first (under load the REGISTER itself may
       * take a while); only then does a quiet spell show no retry */
      ASSERT_TRUE(Saw(reg, 1)) << k.min;
      ASSERT_TRUE(Traced("Failover")) << k.min;
      EXPECT_TRUE(trace.Contains("Min-Expires value can't be smaller than the sent Expires"));
      std::this_thread::sleep_for(milliseconds(100));
      EXPECT_EQ(reg.count(), 1u);
    }
    CIPI_CloseLibrary(0);
  }
}

/* A registrar that answers the retry with the same 423 again is failed
 * over: a retry would only send what it refused, round after round. */
TEST_F(Registration, A423RepeatingTheSentExpiresFailsOver) {
  Peer reg([](const std::string& r, int) {
    return Peer::Answer(r, 423, "Interval Too Brief", "Min-Expires: 3600\r\n");
  });
  Registrar(1, reg.port());
  ASSERT_EQ(Open(), 0);
  Ticks(1);
  ASSERT_TRUE(Saw(reg, 2));
  ASSERT_TRUE(Traced("Failover"));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(reg.count(), 2u);
  EXPECT_EQ(HeaderOf(reg.requests()[1], "Expires"), "3600");
}

/* Nor is one that asks for a little more on every retry followed for
 * ever: after five retries the next registrar is tried. */
TEST_F(Registration, A423RaisingItsMinExpiresEachTimeFailsOver) {
  Peer reg([](const std::string& r, int) {
    long sent = strtol(HeaderOf(r, "Expires").c_str(), nullptr, 10);
    return Peer::Answer(r, 423, "Interval Too Brief", "Min-Expires: " + std::to_string(sent + 1) + "\r\n");
  });
  Registrar(1, reg.port());
  ASSERT_EQ(Open(), 0);
  Ticks(1);
  ASSERT_TRUE(Traced("Failover")) << reg.count();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(reg.count(), 6u); /* the first and five retries */
}

/* A registrar that redirects to itself without end is failed over after
 * a few redirections instead of being asked again and again. */
TEST_F(Registration, EndlessRedirectionFailsOver) {
  std::atomic<uint16_t> port{0};
  Peer reg([&port](const std::string& r, int) {
    return Peer::Answer(r, 302, "Moved Temporarily", "Contact: <sip:127.0.0.1:" + std::to_string(port.load()) + ">\r\n");
  });
  port = reg.port();
  Registrar(1, reg.port());
  ASSERT_EQ(Open(), 0);
  Ticks(1);
  ASSERT_TRUE(Traced("Failover")) << reg.count();
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(reg.count(), 6u); /* the first and five redirections */
}

TEST_F(Registration, NatRewritesLiteralHostsAndMaxForwardsIsForced) {
  Peer reg(Ok());
  Registrar(1, reg.port());
  keys.Set("sip_registration_server1_aor", "fax1@registrar.example");
  keys.Set("nat_sip_address", "203.0.113.9");
  keys.Set("sip_Max-Forwards", "17");
  ASSERT_EQ(Open(), 0);
  Ticks(1);
  ASSERT_TRUE(Saw(reg, 1));
  std::string r = reg.requests()[0];
  EXPECT_NE(HeaderOf(r, "From").find("registrar.example"), std::string::npos) << r; /* a name stays */
  EXPECT_NE(HeaderOf(r, "Via").find("203.0.113.9"), std::string::npos) << r;
  EXPECT_NE(HeaderOf(r, "Contact").find("203.0.113.9"), std::string::npos) << r;
  EXPECT_EQ(HeaderOf(r, "Max-Forwards"), "17");
}

TEST_F(Registration, Rfc6913HoldsRegisterBackUntilTheMediaSettings) {
  Peer reg(Ok());
  Registrar(1, reg.port());
  keys.Set("sip_RFC6913_enable", "true");
  ASSERT_EQ(Open(), 0);
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(CipiRegClientIsStarted());
  CIPI_RTPInfo rtp{};
  CIPI_T38Info t38{};
  t38.fax_transport_protocol = 2;
  ASSERT_EQ(CIPI_SetMediaConfig(&rtp, &t38), 0);
  Ticks(1);
  ASSERT_TRUE(Saw(reg, 1));
  EXPECT_NE(HeaderOf(reg.requests()[0], "Contact").find("+sip.fax=\"passthrough\""), std::string::npos)
      << reg.requests()[0];
}

/* Proxied registration: a REGISTER that times out moves to the next proxy
 * and is sent again at the next tick, to the same registrar. */
TEST_F(Registration, TransactionTimeOutsMoveThroughTheProxies) {
  qs::TimerSettings fast;
  fast.t1_ms = 5;
  fast.t2_ms = 20;
  CipiChannelMgrSetStackTimers(fast);
  Peer silent([](const std::string&, int) { return std::string(); });
  Peer proxy2(Ok());
  Registrar(1, 5099);
  keys.Set("sip_registration_proxied", "true");
  keys.Set("sip_proxy_server1", "127.0.0.1:" + std::to_string(silent.port()));
  keys.Set("sip_proxy_server2", "127.0.0.1:" + std::to_string(proxy2.port()));
  ASSERT_EQ(Open(), 0) << trace.All();
  Ticks(1);
  ASSERT_TRUE(Saw(silent, 1));
  ASSERT_TRUE(Traced("RegistrarClient[0]: Proxy Failover")) << trace.All();
  Ticks(1);
  ASSERT_TRUE(Saw(proxy2, 1));
  /* the same registrar, through the second proxy */
  EXPECT_EQ(proxy2.requests()[0].find("REGISTER sip:127.0.0.1:5099 SIP/2.0"), 0u) << proxy2.requests()[0];
  EXPECT_TRUE(Registered());
  CipiChannelMgrSetStackTimers(qs::TimerSettings{});
}

/* RFC 1321's test suite through the MD5 handler: 32 lower-case hex
 * digits and a zero byte, 33 bytes in all. */
/* The message counters move on the stack thread while the host reads
 * them: every OPTIONS from outside is counted received and answered,
 * read by CIPI_GetStats on a host thread at the same time (a race
 * ThreadSanitizer reports if the counters are plain). */
TEST_F(Registration, StatisticsCountWhileTheHostReadsThem) {
  ASSERT_EQ(Open(), 0) << trace.All();
  uint16_t port = CipiChannelMgrGetLocalPort();
  ASSERT_NE(port, 0);
  CIPI_stats before{};
  ASSERT_EQ(CIPI_GetStats(&before), 0);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    CIPI_stats st{};
    while (!stop) CIPI_GetStats(&st);
  });
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const int kRequests = 20;
  int answered = 0;
  for (int i = 0; i < kRequests; ++i) {
    std::string n = std::to_string(i);
    std::string req = "OPTIONS sip:fax@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKst" + n +
                      "\r\nFrom: <sip:t@127.0.0.1>;tag=1\r\nTo: <sip:fax@127.0.0.1>\r\nCall-ID: st" + n +
                      "@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    ASSERT_GT(sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    char buf[4096];
    if (recv(fd, buf, sizeof buf, 0) > 0) ++answered;
  }
  close(fd);
  stop = true;
  reader.join();
  EXPECT_EQ(answered, kRequests);
  /* the stack thread counts an answer once its send returns, which may be
   * after the answer has reached us: a bounded wait for the last count */
  CIPI_stats after{};
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  do {
    ASSERT_EQ(CIPI_GetStats(&after), 0);
    if (after.sent - before.sent >= static_cast<uint32_t>(kRequests)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < end);
  EXPECT_GE(after.received - before.received, static_cast<uint32_t>(kRequests));
  EXPECT_GE(after.sent - before.sent, static_cast<uint32_t>(kRequests));
  EXPECT_EQ(CIPI_CloseLibrary(0), 0);
}

/* A host thread's late command names a channel that another host thread
 * releases and takes again at the same time: the reference the command
 * carries is written only into a record that is in use, never into one
 * that goes back to the pool or is being set up (a race
 * ThreadSanitizer reports otherwise). */
TEST_F(Registration, ALateCommandWritesNoReferenceIntoAReleasedChannel) {
  ASSERT_EQ(Open(), 0) << trace.All();
  std::atomic<void*> handle{nullptr};
  std::atomic<bool> stop{false};
  std::thread late([&] {
    std::unique_ptr<CIPI_cmd> cmd(new CIPI_cmd{});
    while (!stop) {
      cmd->command = 40; /* no such command: only the reference is taken */
      cmd->channel = handle.load();
      cmd->call_reference = reinterpret_cast<void*>(0xbad);
      if (cmd->channel != nullptr) CIPI_SendCommand(cmd.get());
    }
  });
  std::unique_ptr<CIPI_evt> evt(new CIPI_evt);
  int released = 0;
  for (int i = 0; i < 300; ++i) {
    std::unique_ptr<CIPI_cmd> cmd(new CIPI_cmd{});
    cmd->command = Command_CIPI_SetUserSIPHeaders;
    cmd->call_reference = reinterpret_cast<void*>(0x77);
    ASSERT_EQ(CIPI_SendCommand(cmd.get()), 0);
    ASSERT_NE(cmd->channel, nullptr);
    handle = cmd->channel;
    cmd->command = Command_CIPI_Release;
    cmd->call_reference = reinterpret_cast<void*>(0x77);
    CIPI_SendCommand(cmd.get());
    if (CIPI_GetEvent(1000, evt.get()) == 0 && evt->event == Event_CIPI_Released) ++released;
  }
  stop = true;
  late.join();
  EXPECT_EQ(released, 300);
  EXPECT_EQ(CipiChannelMgrFreeChannels(), 4) << "every channel went back";
  EXPECT_EQ(CIPI_CloseLibrary(0), 0);
}

TEST(Md5Handler, Rfc1321SuiteAndRfc2617Mufasa) {
  const char* const suite[][2] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (auto& k : suite) {
    char out[40];
    memset(out, 'x', sizeof out);
    ASSERT_TRUE(AppAuthenticationMD5Ev(k[0], strlen(k[0]), out));
    EXPECT_STREQ(out, k[1]) << k[0];
    EXPECT_EQ(out[33], 'x'); /* nothing past the 33 bytes */
  }
  char out[40];
  std::string longer(2048, 'a');
  EXPECT_FALSE(AppAuthenticationMD5Ev(longer.data(), longer.size(), out)); /* never hashed cut */
  /* RFC 2617 section 3.5 through the stack's authenticator */
  qs::Authenticator auth;
  auth.SetMd5Hook(AppAuthenticationMD5Ev);
  auth.SetSecretHook([](const std::string&, const std::string&, std::string* u, std::string* p) {
    *u = "Mufasa";
    *p = "Circle Of Life";
    return true;
  });
  auth.SetCnonceSource([] { return std::string("0a4f113b"); });
  qs::Challenge c;
  std::string v = "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                  "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";
  ASSERT_TRUE(qs::ParseChallenge(v.c_str(), v.size(), &c));
  std::string name, value;
  ASSERT_EQ(auth.Answer(c, "GET", "/dir/index.html", "", "www.example.com", &name, &value), 0);
  EXPECT_NE(value.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << value;
}

/* Credentials go only to the configured registrar's (or a proxy's) host,
 * in a realm it gave when it challenged REGISTER. */
TEST_F(Registration, CredentialsGoOnlyToTheRealmOfOurRegistrar) {
  Peer reg([](const std::string& r, int) {
    if (HeaderOf(r, "Authorization").empty())
      return Peer::Answer(r, 401, "Unauthorized", "WWW-Authenticate: Digest realm=\"example.com\", nonce=\"n1\"\r\n");
    return Peer::Answer(r, 200, "OK", "Expires: 600\r\n");
  });
  Registrar(1, reg.port());
  keys.Set("sip_proxy_server1", "192.0.2.77");
  ASSERT_EQ(Open(), 0);
  auto answer = [](const char* realm, const std::string& uri) {
    std::promise<int> p;
    auto f = p.get_future();
    qs::Stack* s = CipiChannelMgrStack();
    s->engine().Post([&] {
      qs::Challenge c;
      c.realm = realm;
      c.nonce = "abc";
      std::string n, v;
      p.set_value(s->authenticator().Answer(c, "INVITE", uri.c_str(), "", qs::UriHost(uri), &n, &v));
    });
    return f.wait_for(seconds(5)) == std::future_status::ready ? f.get() : -100;
  };
  std::string ours = "sip:bob@127.0.0.1:" + std::to_string(reg.port());
  /* before any REGISTER challenge nothing is answered */
  EXPECT_NE(answer("example.com", ours), 0);
  Ticks(1);
  ASSERT_TRUE(Registered());
  struct Case {
    const char* realm;
    std::string uri;
    bool answered;
  } cases[] = {
      {"example.com", ours, true},
      {"example.com", "sip:bob@192.0.2.77", true},  /* a configured proxy */
      {"evil.example", ours, false},                /* a foreign realm */
      {"example.com", "sip:bob@198.51.100.1", false}, /* another host */
  };
  for (const Case& k : cases) EXPECT_EQ(answer(k.realm, k.uri) == 0, k.answered) << k.realm << " " << k.uri;
  EXPECT_EQ(trace.All().find("Pw-1-secret"), std::string::npos);
}

/* ---- OPTIONS -------------------------------------------------------------- */

class Options : public Registration {
 protected:
  void OptionsTicks(int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(CipiOptionsAdvanceTicks(1));
      std::this_thread::sleep_for(milliseconds(2));
    }
  }
  /* Status change events so far, as "status,code status,code". */
  std::vector<std::string> Changes() { return qt::GatewayStatusChanges(); }
};

TEST_F(Options, SilentGatewayGoesDownAndComesBack) {
  std::atomic<bool> answer_first{false};
  Peer first([&](const std::string& r, int) { return answer_first ? Peer::Answer(r, 200, "OK") : std::string(); });
  Peer second([](const std::string& r, int) { return Peer::Answer(r, 200, "OK"); });
  keys.Set("sip_default_gateway", "127.0.0.1:" + std::to_string(first.port()));
  keys.Set("sip_gateway2", "127.0.0.1:" + std::to_string(second.port()));
  keys.Set("sip_options_up_interval", "60");
  keys.Set("sip_options_down_interval", "30");
  keys.Set("sip_registration_interval", "0");
  ASSERT_EQ(Open(), 0) << trace.All();
  EXPECT_EQ(CipiChannelGetCurrentGatewayIndex(), 0);
  OptionsTicks(60); /* the first OPTIONS after the up interval */
  ASSERT_TRUE(Saw(first, 1));
  ASSERT_TRUE(Saw(second, 1));
  EXPECT_EQ(HeaderOf(first.requests()[0], "Accept"), "application/sdp");
  std::this_thread::sleep_for(milliseconds(50));
  OptionsTicks(60); /* the first never answered within the up interval */
  EXPECT_EQ(Changes(), std::vector<std::string>{"0,0 1,200"});
  EXPECT_EQ(CipiChannelGetCurrentGatewayIndex(), 1);
  answer_first = true;
  OptionsTicks(30); /* polled again after the down interval */
  ASSERT_TRUE(Saw(first, 2));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(Changes(), std::vector<std::string>{"1,200 1,200"});
  EXPECT_EQ(CipiChannelGetCurrentGatewayIndex(), 0);
}

/* The DNS servers a test points the stack at, forgotten when it ends. */
struct TestDns {
  qt::DnsResponder dns;
  TestDns() { CipiChannelMgrSetDnsServers(dns.server().c_str()); }
  ~TestDns() { CipiChannelMgrSetDnsServers(""); }
};

/* A registrar given by a name that only the test's DNS responder knows,
 * answered slowly: the stack's resolver looks it up while the ticks go
 * on, and REGISTER leaves once the answer comes; a close while a lookup
 * is under way does not wait for it; a name that does not resolve is the
 * attempt's send failure, so the next registrar is tried on the next
 * tick. */
TEST_F(Registration, RegistrarNamesAreLookedUpWhileTheTicksGoOn) {
  TestDns names;
  names.dns.AddA("registrar.test", "127.0.0.1");
  names.dns.Delay("registrar.test", milliseconds(2000));
  Peer reg(Ok());
  Registrar(1, reg.port());
  keys.Set("sip_registration_server1", "registrar.test:" + std::to_string(reg.port()));
  ASSERT_EQ(Open(), 0) << trace.All();
  Ticks(1);
  auto asked = steady_clock::now() + seconds(2);
  while (names.dns.queries() == 0 && steady_clock::now() < asked) std::this_thread::sleep_for(milliseconds(2));
  ASSERT_GT(names.dns.queries(), 0) << "the registrar's name is asked of the stack's resolver";
  Ticks(5); /* the lookup holds no tick back */
  EXPECT_EQ(names.dns.answered(), 0) << "the ticks ran while the lookup was under way";
  ASSERT_TRUE(Saw(reg, 1, milliseconds(8000))) << trace.All();
  std::string r = reg.requests()[0];
  EXPECT_EQ(r.find("REGISTER sip:registrar.test:" + std::to_string(reg.port()) + " SIP/2.0"), 0u) << r;
  EXPECT_TRUE(Registered());
  CIPI_CloseLibrary(0);

  /* closed while the lookup is under way */
  Peer late(Ok());
  CipiResetLibraryState();
  CipiChannelMgrSetEphemeralPorts(true);
  CipiChannelMgrSetDnsServers(names.dns.server().c_str());
  names.dns.AddA("late.test", "127.0.0.1");
  names.dns.Delay("late.test", milliseconds(2000));
  Registrar(1, late.port());
  keys.Set("sip_registration_server1", "late.test:" + std::to_string(late.port()));
  ASSERT_EQ(Open(), 0);
  int before = names.dns.answered();
  Ticks(1);
  auto asked_late = steady_clock::now() + seconds(2);
  while (names.dns.queries() < 2 && steady_clock::now() < asked_late) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(CIPI_CloseLibrary(0), 0);
  EXPECT_EQ(names.dns.answered(), before) << "the close did not wait for the answer";
  auto answered = steady_clock::now() + seconds(4);
  while (names.dns.answered() == before && steady_clock::now() < answered) std::this_thread::sleep_for(milliseconds(5));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(late.count(), 0u) << "a forgotten lookup sends nothing";

  /* a name that does not resolve: failover at once */
  Peer second(Ok());
  CipiResetLibraryState();
  CipiChannelMgrSetEphemeralPorts(true);
  CipiChannelMgrSetDnsServers(names.dns.server().c_str());
  names.dns.Fail("gone.test");
  Registrar(1, 5060);
  keys.Set("sip_registration_server1", "gone.test:5060");
  Registrar(2, second.port());
  trace.Clear();
  ASSERT_EQ(Open(), 0);
  Ticks(1);
  ASSERT_TRUE(Traced("RegistrarClient[1]: Failover")) << trace.All();
  Ticks(1);
  EXPECT_TRUE(Saw(second, 1)) << trace.All();
  EXPECT_TRUE(Registered());
}

/* A gateway given up after the up interval, and one whose OPTIONS could
 * not even be sent (a name that does not resolve), leave no transaction
 * behind in the stack: poll after poll they would use up the stack's
 * transactions, and then nothing could be sent or answered. */
TEST_F(Options, GivenUpPollsLeaveNoTransactionBehind) {
  TestDns names;
  names.dns.Fail("gateway.invalid");
  Peer silent([](const std::string&, int) { return std::string(); });
  keys.Set("sip_default_gateway", "127.0.0.1:" + std::to_string(silent.port()));
  keys.Set("sip_gateway2", "gateway.invalid:5060");
  keys.Set("sip_options_up_interval", "5");
  keys.Set("sip_options_down_interval", "5");
  keys.Set("sip_registration_interval", "0");
  ASSERT_EQ(Open(), 0) << trace.All();
  auto transactions = [] {
    size_t n = 0;
    CipiRunOnStackThread([&n] {
      n = CipiChannelMgrStack()->transactions().count();
      return 0;
    });
    return n;
  };
  for (size_t round = 1; round <= 3; ++round) {
    OptionsTicks(5); /* polled */
    ASSERT_TRUE(Saw(silent, round));
    EXPECT_LE(transactions(), 1u) << "round " << round; /* only the outstanding one */
    OptionsTicks(5); /* given up */
    EXPECT_EQ(transactions(), 0u) << "round " << round;
  }
  EXPECT_EQ(CipiOptionsTargetStatus(0, nullptr), 0);
  EXPECT_EQ(CipiOptionsTargetStatus(1, nullptr), 0);
}

/* Gateways given by host name are looked up as a call's destination is
 * and polled at the address found; one whose name does not resolve is
 * down at once, as for a send failure. */
TEST_F(Options, GatewaysGivenByNameArePolledAtTheirAddress) {
  TestDns names;
  names.dns.AddA("gw.test", "127.0.0.1");
  names.dns.Fail("gone.test");
  Peer gw([](const std::string& r, int) { return Peer::Answer(r, 200, "OK"); });
  keys.Set("sip_default_gateway", "gw.test:" + std::to_string(gw.port()));
  keys.Set("sip_gateway2", "gone.test:5060");
  keys.Set("sip_options_up_interval", "60");
  keys.Set("sip_options_down_interval", "30");
  keys.Set("sip_registration_interval", "0");
  ASSERT_EQ(Open(), 0) << trace.All();
  OptionsTicks(60);
  ASSERT_TRUE(Saw(gw, 1)) << trace.All();
  EXPECT_EQ(gw.requests()[0].compare(0, 20 + std::to_string(gw.port()).size(),
                                     "OPTIONS sip:gw.test:" + std::to_string(gw.port())),
            0)
      << gw.requests()[0];
  auto end = steady_clock::now() + seconds(5);
  int code = -1;
  while ((CipiOptionsTargetStatus(1, nullptr) != 0 || CipiOptionsTargetStatus(0, &code) != 1 || code != 200) &&
         steady_clock::now() < end)
    std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(CipiOptionsTargetStatus(0, &code), 1);
  EXPECT_EQ(code, 200);
  EXPECT_EQ(CipiOptionsTargetStatus(1, nullptr), 0) << "the name that does not resolve";
  EXPECT_EQ(CipiChannelGetCurrentGatewayIndex(), 0);
}

TEST_F(Options, RetryAfterStretchesTheWaitAndA404IsAlive) {
  Peer busy([](const std::string& r, int) { return Peer::Answer(r, 503, "Busy", "Retry-After: 300\r\n"); });
  Peer missing([](const std::string& r, int) { return Peer::Answer(r, 404, "Not Found"); });
  keys.Set("sip_default_gateway", "127.0.0.1:" + std::to_string(busy.port()));
  keys.Set("sip_gateway2", "127.0.0.1:" + std::to_string(missing.port()));
  keys.Set("sip_options_up_interval", "60");
  keys.Set("sip_options_down_interval", "60");
  keys.Set("sip_registration_interval", "0");
  ASSERT_EQ(Open(), 0);
  OptionsTicks(60);
  ASSERT_TRUE(Saw(busy, 1));
  ASSERT_TRUE(Saw(missing, 1));
  std::this_thread::sleep_for(milliseconds(50));
  /* the change reports the picture at the 503: the 404 may come later */
  std::vector<std::string> changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].compare(0, 8, "0,503 1,"), 0) << changes[0];
  OptionsTicks(299);
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_EQ(busy.count(), 1u); /* 300 s, not the down interval of 60 */
  OptionsTicks(1);
  EXPECT_TRUE(Saw(busy, 2));
  int code = 0;
  EXPECT_EQ(CipiOptionsTargetStatus(1, &code), 1);
  EXPECT_EQ(code, 404);
}

TEST_F(Options, OneGatewayHasNoClientAndAQueryAnswersZeros) {
  Peer gw([](const std::string& r, int) { return Peer::Answer(r, 200, "OK"); });
  keys.Set("sip_default_gateway", "127.0.0.1:" + std::to_string(gw.port()));
  keys.Set("sip_registration_interval", "0");
  ASSERT_EQ(Open(), 0);
  EXPECT_FALSE(CipiOptionsIsStarted());
  std::unique_ptr<CIPI_cmd> cmd(new CIPI_cmd{});
  int ref = 0;
  cmd->command = Command_CIPI_QueryGatewayStatus;
  cmd->call_reference = &ref;
  ASSERT_EQ(CIPI_SendCommand(cmd.get()), 0);
  CIPI_evt evt;
  ASSERT_TRUE(qt::WaitForEvent(Event_CIPI_GatewayStatus, &evt, milliseconds(2000)));
  EXPECT_EQ(evt.call_reference, &ref);
  const int32_t* p = reinterpret_cast<const int32_t*>(&evt.u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(gw.count(), 0u);
}

TEST_F(Options, KeepAliveGoesOnlyToTheRegisteredRegistrarOnItsPort) {
  Peer first([](const std::string& r, int) { return Peer::Answer(r, 403, "Forbidden"); });
  Peer second([](const std::string& r, int) {
    if (r.compare(0, 7, "OPTIONS") == 0) return Peer::Answer(r, 200, "OK");
    return Peer::Answer(r, 200, "OK", "Expires: 600\r\n");
  });
  Registrar(1, first.port());
  Registrar(2, second.port());
  keys.Set("sip_registration_use_options", "true");
  keys.Set("sip_options_up_interval", "60");
  ASSERT_EQ(Open(), 0) << trace.All();
  ASSERT_TRUE(CipiOptionsIsStarted());
  Ticks(1);
  ASSERT_TRUE(Traced("RegistrarClient[1]: Failover"));
  Ticks(1);
  ASSERT_TRUE(Registered());
  OptionsTicks(61);
  auto options = [](const Peer& p) {
    int n = 0;
    for (const std::string& r : p.requests()) n += r.compare(0, 7, "OPTIONS") == 0;
    return n;
  };
  auto end = steady_clock::now() + seconds(3);
  while (options(second) == 0 && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(options(second), 1);
  EXPECT_EQ(options(first), 0);
  /* a query about registrars produces no event */
  std::unique_ptr<CIPI_cmd> cmd(new CIPI_cmd{});
  cmd->command = Command_CIPI_QueryGatewayStatus;
  EXPECT_EQ(CIPI_SendCommand(cmd.get()), 0);
  CIPI_evt evt;
  EXPECT_FALSE(qt::WaitForEvent(Event_CIPI_GatewayStatus, &evt, milliseconds(100)));
}

}  // namespace
