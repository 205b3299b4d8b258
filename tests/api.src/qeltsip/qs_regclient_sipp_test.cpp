/* Registration clients of the stack layer against a SIPp registrar: the
 * expiry the 2xx grants (Contacts matched to ours or, with the switch on,
 * any Contact; the smallest nonzero expires; the Expires header; the
 * requested value) sets the alert at expiry x 1000 less the alert timeout,
 * read from an alert timer the test hands in; a 401 answered with digest
 * on the same Call-ID; a refresh on the alert; 423 and 503 outcomes. */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "callleg_scenarios.h"
#include "qeltsip_harness.h"
#include "stack/qs_stack.h"

namespace {

using namespace std::chrono;

// Writes 32 hex digits and a NUL, so out needs 33 bytes. Each snprintf puts two digits and a NUL
// that the next one overwrites; the last, for i = 15, leaves its NUL at index 32. It returns false
// when OpenSSL fails or the digest is not 16 bytes long.
bool Md5Hex(const char* text, size_t len, char* out) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text, len, d, &n, EVP_md5(), nullptr) != 1 || n != 16) return false;
  for (unsigned i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
  return true;
}

/* A registrar's answer to the last REGISTER. */
std::string RegReply(int code, const char* reason, const std::string& extra) {
  // The [last_...] keywords make SIPp copy those headers from the request it received; the To tag
  // is added here. extra may hold several headers, joined by a newline and six spaces to match the
  // indentation of the others.
  std::string s = "  <send>\n    <![CDATA[\n      SIP/2.0 " + std::to_string(code) + " " + reason +
                  "\n      [last_Via:]\n      [last_From:]\n      [last_To:];tag=reg[call_number]\n"
                  "      [last_Call-ID:]\n      [last_CSeq:]\n";
  if (!extra.empty()) s += "      " + extra + "\n";
  return s + "      Content-Length: 0\n\n    ]]>\n  </send>\n";
}

// Fixture that runs a stack on a thread of its own. Callbacks arrive on that thread and leave a
// trace in states and alerts; the test thread waits for a number of states and reaches into the
// stack through OnStack. Start comes first, then hooks and SIPp, then the REGISTER.
class Registrations : public ::testing::Test {
 protected:
  // t1 is far below SIP's usual 500 ms so that retransmissions and timeouts end quickly; t2
  // follows as 4 x t1, which is 80 ms by default.
  void Start(bool any_contact, int alert_timeout_ms = 5000, uint32_t t1 = 20, bool tcp = false) {
    qs::StackConfig cfg;
    cfg.localUdp = {"127.0.0.1", 0};
    cfg.localTcp = {"127.0.0.1", 0};
    cfg.tcpEnabled = tcp;
    cfg.timers.t1_ms = t1;
    cfg.timers.t2_ms = 4 * t1;
    cfg.regAlertTimeout = alert_timeout_ms;
    cfg.ignoreRegContactMatching = any_contact;
    stack = qs::Stack::Construct(cfg);
    ASSERT_TRUE(stack);
    // Port 0 above lets the system choose, so the real port must be read back before a test can
    // build its Contact.
    ASSERT_EQ(stack->GetLocalAddressV4(0, &ip, &port), QS_OK);
    qs::AlertTimer fake;
    // Nothing runs out by itself: the delay is noted and the callback kept, for a test to fire by
    // hand. The ids are the count of alerts so far and start at 1.
    fake.start = [this](uint32_t ms, std::function<void()> fire) {
      std::lock_guard<std::mutex> hold(lock);
      alerts.push_back(ms);
      pending = std::move(fire);
      return static_cast<uint64_t>(alerts.size());
    };
    fake.cancel = [this](uint64_t) { pending = nullptr; };
    stack->registrations().SetAlertTimer(fake);
    qs::RegClientEvents ev;
    ev.state_changed = [this](qs::RegClient* c, qs::RegClientState s, qs::RegClientReason r) {
      {
        // The lock covers only the record. on_state runs after it is released, because it calls
        // back into the stack, and a state reported from there would lock this non-recursive mutex
        // again on the same thread.
        std::lock_guard<std::mutex> hold(lock);
        // States are compared as numbers in the form "state/reason"; a granted registration ends
        // in "5/2", for example.
        states.push_back(std::to_string(s) + "/" + std::to_string(r));
        cv.notify_all();
      }
      if (on_state) on_state(c, s, r);
    };
    ev.expired = [this](qs::RegClient* c) {
      // Four nulls mean that the client keeps the addresses it has; this sends the refresh.
      EXPECT_EQ(stack->registrations().Make(c, nullptr, nullptr, nullptr, nullptr), QS_OK);
    };
    stack->registrations().SetEvents(ev);
    stack->authenticator().SetMd5Hook(Md5Hex);
    // Started last, so the timer, the events and the MD5 hook are in place before anything runs on
    // this thread.
    loop = std::thread([this] {
      while (!stop) stack->engine().Wait(20);
    });
  }
  void TearDown() override {
    stop = true;
    // Start may have stopped at a failed ASSERT before the thread existed, and joining then would
    // throw. The join also has to come before the members go, as the loop uses the stack.
    if (loop.joinable()) loop.join();
  }
  // Runs fn on the loop thread and hands back its result. The lambda holds references to this
  // frame, which stays until get() has the value. Calling it from a callback would block the very
  // thread that must run fn. fn must return a value, hence the "return 0" in callers with nothing
  // to tell.
  template <typename F>
  auto OnStack(F fn) -> decltype(fn()) {
    std::promise<decltype(fn())> p;
    auto f = p.get_future();
    stack->engine().Post([&] { p.set_value(fn()); });
    return f.get();
  }
  // n counts from the start of the test, not from this call. States that came before the wait
  // count too, since the condition is checked first; false means the limit passed.
  bool WaitStates(size_t n, milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock);
    return cv.wait_for(hold, limit, [&] { return states.size() >= n; });
  }
  bool StartSipp(qt::Process& p, const std::string& xml, uint16_t* sp, const char* transport = "u1") {
    std::string sipp = qt::FindProgram("sipp");
    if (sipp.empty()) return false;
    std::string sc = qt::WriteScenario("reg.xml", qt::Scenario(xml));
    *sp = qt::FreePort();
    // "-m 1" ends SIPp after one call, so its exit code 0 later means that the whole scenario was
    // played as written. The timeout keeps a scenario that hangs from holding up the test.
    if (!p.Start({sipp, "-sf", sc, "-i", "127.0.0.1", "-p", std::to_string(*sp), "-m", "1",
                  "-timeout", "10s", "-nostdin", "-nd", "-t", transport},
                 sc + ".log"))
      return false;
    // The first letter of the transport tells whether a TCP or a UDP port is awaited. Without this
    // wait the REGISTER could leave before SIPp listens.
    return qt::WaitPortBound(*sp, transport[0] == 't', seconds(10));
  }
  // Creates the client and sends the first REGISTER, all on the loop thread. The result is that of
  // Make, or -1 when no client could be created.
  int Register(uint16_t sp, int expires) {
    return OnStack([&] {
      client = stack->registrations().Create(this);
      if (client == nullptr) return -1;
      client->SetExpires(expires);
      std::string reg = "sip:127.0.0.1:" + std::to_string(sp);
      std::string contact = "Contact:<sip:fax@127.0.0.1:" + std::to_string(port) + ">";
      return stack->registrations().Make(client, "sip:fax@example.test", "sip:fax@example.test",
                                         reg.c_str(), contact.c_str());
    });
  }
  std::vector<std::string> States() {
    // Returns a copy made under the lock, as the loop thread may append while the caller compares.
    std::lock_guard<std::mutex> hold(lock);
    return states;
  }

  std::unique_ptr<qs::Stack> stack;
  std::string ip;
  uint16_t port = 0;
  std::thread loop;
  // Set by TearDown and read by the loop thread between two Waits.
  std::atomic<bool> stop{false};
  // Held where the loop thread appends to states and alerts.
  std::mutex lock;
  std::condition_variable cv;
  std::vector<std::string> states;
  std::vector<uint32_t> alerts;
  // The callback of the latest alert, empty before the first start and after a cancel.
  std::function<void()> pending;
  qs::RegClient* client = nullptr;
  // Optional reaction of a test to a state, called once the state is recorded. Set it after Start
  // and before the client is created, since no state is reported without a client.
  std::function<void(qs::RegClient*, qs::RegClientState, qs::RegClientReason)> on_state;
};

#define REQUIRE_SIPP() \
  PYRN_REQUIRE_TOOL("sipp")

struct ExpiryCase {
  const char* name;
  bool any_contact;   /* the switch */
  std::string extra;  /* Contact and Expires headers of the 200; OWN is our Contact */
  int requested;
  // The expected alert delay; 0 marks a case in which the 2xx must end as a failure without an
  // alert.
  uint32_t alert_ms;
};

class GrantedExpiry : public Registrations, public ::testing::WithParamInterface<ExpiryCase> {};

TEST_P(GrantedExpiry, AlertIsExpiryLessTheAlertTimeout) {
  REQUIRE_SIPP();
  const ExpiryCase& c = GetParam();
  Start(c.any_contact);
  std::string extra = c.extra;
  std::string own = "sip:fax@127.0.0.1:" + std::to_string(port);
  // OWN can be filled in only now, after Start has bound the port. The loop replaces each
  // occurrence and ends because the URI put in does not contain "OWN".
  for (size_t at; (at = extra.find("OWN")) != std::string::npos;) extra.replace(at, 3, own);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, qt::Recv("REGISTER") + RegReply(200, "OK", extra), &sp));
  ASSERT_EQ(Register(sp, c.requested), QS_OK);
  // Two states are due: REGISTER sent, then its outcome.
  ASSERT_TRUE(WaitStates(2, seconds(10)));
  if (c.alert_ms == 0) {
    /* a grant of 0 registers nothing: the 2xx is a failure, no alert (a
     * refresh at once would be a REGISTER storm) */
    EXPECT_EQ(States(), (std::vector<std::string>{"2/1", "6/2"}));
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_TRUE(alerts.empty());
  } else {
    EXPECT_EQ(States(), (std::vector<std::string>{"2/1", "5/2"}));
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], c.alert_ms);
  }
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

// With the alert timeout of 5000 ms: 300 s gives 300000 - 5000 = 295000. With the switch off a
// foreign Contact is passed over, so the requested 3600 s gives 3595000, and beside a foreign 60
// our own 120 gives 115000. Of 0, 600 and 300 the 0 is left out and 300 wins. 3 s is shorter than
// the timeout, so the alert comes at the full 3000. An own Contact with expires=0 outweighs even
// "Expires: 600".
INSTANTIATE_TEST_SUITE_P(
    Registrar, GrantedExpiry,
    ::testing::Values(
        ExpiryCase{"ForeignContactWithTheSwitchOn", true,
                   "Contact: <sip:other@192.0.2.9:5070>;expires=300", 3600, 295000},
        ExpiryCase{"ForeignContactWithTheSwitchOffTakesTheRequest", false,
                   "Contact: <sip:other@192.0.2.9:5070>;expires=300", 3600, 3595000},
        ExpiryCase{"Contacts0And600And300Give300", true,
                   "Contact: <OWN>;expires=0\n      Contact: <sip:b@192.0.2.9>;expires=600\n"
                   "      Contact: <sip:c@192.0.2.9>;expires=300",
                   3600, 295000},
        ExpiryCase{"OwnContactCountsWithTheSwitchOff", false,
                   "Contact: <sip:other@192.0.2.9>;expires=60\n      Contact: <OWN>;expires=120",
                   3600, 115000},
        ExpiryCase{"ExpiresHeaderWithoutContactExpires", false, "Expires: 200", 3600, 195000},
        ExpiryCase{"ShorterThanTheAlertTimeoutFiresAtExpiry", true,
                   "Contact: <OWN>;expires=3", 3600, 3000},
        /* alert 0: the 2xx grants nothing */
        ExpiryCase{"ContactExpires0AndExpires0GrantNothing", false,
                   "Contact: <OWN>;expires=0\n      Expires: 0", 3600, 0},
        ExpiryCase{"ContactExpires0AloneGrantsNothing", false, "Contact: <OWN>;expires=0", 3600, 0},
        ExpiryCase{"ContactExpires0OverAnExpiresHeaderGrantsNothing", false,
                   "Contact: <OWN>;expires=0\n      Expires: 600", 3600, 0},
        ExpiryCase{"Expires0WithoutContactExpiresGrantsNothing", false,
                   "Contact: <OWN>\n      Expires: 0", 3600, 0},
        ExpiryCase{"Expires300IsRefreshedBeforeItEnds", false, "Contact: <OWN>;expires=300", 3600,
                   295000}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Registrations, UnreadableExpiresSetsNoAlert) {
  REQUIRE_SIPP();
  Start(true);
  qt::Process sipp;
  uint16_t sp = 0;
  // The switch is on, so this foreign Contact counts although its expires is no number.
  ASSERT_TRUE(StartSipp(sipp, qt::Recv("REGISTER") +
                                  RegReply(200, "OK", "Contact: <sip:x@192.0.2.1>;expires=soon"),
                        &sp));
  ASSERT_EQ(Register(sp, 600), QS_OK);
  ASSERT_TRUE(WaitStates(2, seconds(10)));
  // The registration still succeeds, but the requested 600 s is not put in place of the unreadable
  // value: no alert is set at all.
  EXPECT_EQ(States().back(), "5/2");
  EXPECT_TRUE(alerts.empty());
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

/* A 401 is answered with digest on the same Call-ID (SIPp keeps it in the
 * same call), and the alert's refresh sends REGISTER once more. */
TEST_F(Registrations, ChallengeThenRefreshOnTheAlert) {
  REQUIRE_SIPP();
  Start(true);
  // The hook supplies user and password and says by its result whether they apply, here for the
  // realm "reg.test" only.
  stack->authenticator().SetSecretHook(
      [](const std::string& realm, const std::string&, std::string* u, std::string* p) {
        *u = "fax";
        *p = "pw";
        return realm == "reg.test";
      });
  // The stack does not answer a challenge by itself; the application has to call Authenticate when
  // this state is reported.
  on_state = [this](qs::RegClient* c, qs::RegClientState s, qs::RegClientReason) {
    if (s == qs::REG_CLIENT_STATE_UNAUTHENTICATED) {
      EXPECT_EQ(stack->registrations().Authenticate(c), QS_OK);
    }
  };
  // verifyauth stores its verdict in "ok". If it holds, the nop jumps to "good" and the 200;
  // otherwise the script falls through to the 403 and on to "end". The ereg demands CSeq 2 on the
  // answer. The Reference line is there because SIPp objects to a variable that is assigned but
  // never used.
  std::string xml =
      qt::Recv("REGISTER") +
      RegReply(401, "Unauthorized", "WWW-Authenticate: Digest realm=\"reg.test\", nonce=\"r1\"") +
      R"(  <recv request="REGISTER">
    <action>
      <verifyauth assign_to="ok" username="fax" password="pw" />
      <ereg regexp="^ *2 REGISTER" search_in="hdr" header="CSeq:" check_it="true" assign_to="cs" />
    </action>
  </recv>
  <Reference variables="cs" />
  <nop test="ok" next="good" />
)" + RegReply(403, "Forbidden", "") +
      "  <nop next=\"end\" />\n  <label id=\"good\" />\n" +
      RegReply(200, "OK", "Expires: 60") + qt::Recv("REGISTER") + RegReply(200, "OK", "Expires: 60") +
      "  <label id=\"end\" />\n";
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, &sp));
  ASSERT_EQ(Register(sp, 60), QS_OK);
  ASSERT_TRUE(WaitStates(4, seconds(10)));
  // Sent, challenged, sent again with the digest, granted.
  EXPECT_EQ(States(), (std::vector<std::string>{"2/1", "4/10", "2/1", "5/2"}));
  OnStack([&] {
    // Copied before the call, because the refresh can set or cancel the alert and so replace
    // pending while it is running.
    std::function<void()> fire = pending;
    if (fire) fire();
    return 0;
  });
  ASSERT_TRUE(WaitStates(6, seconds(10)));
  // The refresh adds two states, sent and granted, so the outcome is the sixth entry.
  EXPECT_EQ(States()[5], "5/2");
  // One for the first REGISTER, one for the authenticated one, one for the refresh: the count goes
  // on within one client, and the refresh was not challenged again.
  EXPECT_EQ(OnStack([&] { return client->cseq(); }), 3u);
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

/* A registrar offering SHA-256 above MD5 (RFC 8760 2.4): the REGISTER
 * answers the MD5 challenge, in its realm, and SIPp's verifyauth finds
 * the MD5 response right. (verifyauth reads Authorization only: the 407
 * form, Proxy-Authorization, is checked by the library suite's own
 * digest check.) */
TEST_F(Registrations, AnMd5AnswerBelowASha256ChallengePassesVerifyauth) {
  REQUIRE_SIPP();
  // The code picks header name and reason phrase together; with 401 the offer is WWW-Authenticate.
  const int code = 401;
  const std::string offer = code == 401 ? "WWW-Authenticate" : "Proxy-Authenticate";
  Start(true);
  stack->authenticator().SetSecretHook(
      [](const std::string& realm, const std::string&, std::string* u, std::string* p) {
        *u = "fax";
        *p = "pw";
        // Credentials exist only for the realm of the MD5 challenge, so answering the SHA-256 one,
        // in "sha.test", would find none.
        return realm == "reg.test";
      });
  on_state = [this](qs::RegClient* c, qs::RegClientState s, qs::RegClientReason) {
    if (s == qs::REG_CLIENT_STATE_UNAUTHENTICATED) {
      EXPECT_EQ(stack->registrations().Authenticate(c), QS_OK);
    }
  };
  // Both challenges travel in one 401, the SHA-256 one on top. The ereg requires "reg.test" in the
  // second REGISTER, which shows which of the two was answered, and verifyauth then checks the
  // response itself.
  std::string xml =
      qt::Recv("REGISTER") +
      RegReply(code, code == 401 ? "Unauthorized" : "Proxy Authentication Required",
               offer + ": Digest realm=\"sha.test\", nonce=\"s1\", algorithm=SHA-256\n      " + offer +
                   ": Digest realm=\"reg.test\", nonce=\"r1\", algorithm=MD5") +
      R"(  <recv request="REGISTER">
    <action>
      <verifyauth assign_to="ok" username="fax" password="pw" />
      <ereg regexp="realm=\"reg.test\"" search_in="msg" check_it="true" assign_to="realm" />
    </action>
  </recv>
  <Reference variables="realm" />
  <nop test="ok" next="good" />
)" + RegReply(403, "Forbidden", "") +
      "  <nop next=\"end\" />\n  <label id=\"good\" />\n" + RegReply(200, "OK", "Expires: 60") +
      "  <label id=\"end\" />\n";
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, &sp));
  ASSERT_EQ(Register(sp, 60), QS_OK);
  ASSERT_TRUE(WaitStates(4, seconds(10)));
  EXPECT_EQ(States(), (std::vector<std::string>{"2/1", "4/10", "2/1", "5/2"})) << "verifyauth passed: 200";
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

/* The digest of a challenged REGISTER names the Request-URI, also when
 * the registrar was given as name-addr text; a 302 then moves the client
 * to the registrar of its Contact, and the REGISTER sent there carries no
 * Authorization of the old registrar's challenge. */
TEST_F(Registrations, DigestNamesTheRequestUriAndARedirectDropsIt) {
  REQUIRE_SIPP();
  Start(true);
  stack->authenticator().SetSecretHook(
      [](const std::string&, const std::string&, std::string* u, std::string* p) {
        *u = "fax";
        *p = "pw";
        return true;
      });
  on_state = [this](qs::RegClient* c, qs::RegClientState s, qs::RegClientReason) {
    if (s == qs::REG_CLIENT_STATE_UNAUTHENTICATED) {
      EXPECT_EQ(stack->registrations().Authenticate(c), QS_OK);
    }
    // Like a challenge, a redirect waits for the application: Make with nulls sends the REGISTER
    // to the new registrar. Without it the client would stay in this state.
    if (s == qs::REG_CLIENT_STATE_REDIRECTED) {
      EXPECT_EQ(stack->registrations().Make(c, nullptr, nullptr, nullptr, nullptr), QS_OK);
    }
  };
  // The dots around the URI in the first ereg stand for its quotes. The 302 names SIPp's own port,
  // so the redirected REGISTER comes back to the same script. There check_it_inverse fails the
  // call if "Authorization" occurs anywhere in the message, which covers Proxy-Authorization too.
  std::string xml =
      qt::Recv("REGISTER") +
      RegReply(401, "Unauthorized", "WWW-Authenticate: Digest realm=\"reg.test\", nonce=\"r1\"") +
      R"(  <recv request="REGISTER">
    <action>
      <verifyauth assign_to="ok" username="fax" password="pw" />
      <ereg regexp="uri=.sip:127\.0\.0\.1:[0-9]+.," search_in="hdr" header="Authorization:"
            check_it="true" assign_to="u" />
    </action>
  </recv>
  <Reference variables="u" />
  <nop test="ok" next="good" />
)" + RegReply(403, "Forbidden", "") +
      "  <nop next=\"end\" />\n  <label id=\"good\" />\n" +
      RegReply(302, "Moved Temporarily", "Contact: <sip:127.0.0.1:[local_port]>") +
      R"(  <recv request="REGISTER">
    <action>
      <ereg regexp="Authorization" search_in="msg" check_it_inverse="true" assign_to="a" />
    </action>
  </recv>
  <Reference variables="a" />
)" + RegReply(200, "OK", "Expires: 60") + "  <label id=\"end\" />\n";
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, &sp));
  ASSERT_EQ(OnStack([&] {
              client = stack->registrations().Create(this);
              client->SetExpires(60);
              // A display name and angle brackets surround the URI. Were this text copied into the
              // digest as it stands, the pattern "uri=.sip:" would not match.
              std::string reg = "Registrar <sip:127.0.0.1:" + std::to_string(sp) + ">";
              return stack->registrations().Make(client, "sip:fax@example.test", "sip:fax@example.test",
                                                 reg.c_str(), nullptr);
            }),
            QS_OK);
  ASSERT_TRUE(WaitStates(6, seconds(10)));
  // Sent, challenged, sent with the digest, redirected (3/9), sent to the new registrar, granted.
  EXPECT_EQ(States(), (std::vector<std::string>{"2/1", "4/10", "2/1", "3/9", "2/1", "5/2"}));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "uri named the Request-URI; no Authorization after the 302";
}

struct FailureCase {
  const char* name;
  int status;
  // The expected outcome as "state/reason", in the form that States() returns.
  std::string state;
};

class RegFailures : public Registrations, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RegFailures, StateTellsTheFailureApart) {
  REQUIRE_SIPP();
  Start(true);
  qt::Process sipp;
  uint16_t sp = 0;
  // Each status carries the same Min-Expires, which has a meaning only for 423. Its 3600 lies
  // above the 60 requested below.
  ASSERT_TRUE(StartSipp(sipp,
                        qt::Recv("REGISTER") +
                            RegReply(GetParam().status, "No", "Min-Expires: 3600"),
                        &sp));
  ASSERT_EQ(Register(sp, 60), QS_OK);
  ASSERT_TRUE(WaitStates(2, seconds(10)));
  // The second state is already the failure: after a 423 the client does not go on to send again
  // with the longer interval.
  EXPECT_EQ(States()[1], GetParam().state);
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

// 423, 500 and 603 share state 6 and differ in the reason. 503 ends in state 7 instead, the one a
// REGISTER without any answer also reaches.
INSTANTIATE_TEST_SUITE_P(Registrar, RegFailures,
                         ::testing::Values(FailureCase{"IntervalTooBrief423", 423, "6/3"},
                                           FailureCase{"Unavailable503", 503, "7/12"},
                                           FailureCase{"ServerError500", 500, "6/4"},
                                           FailureCase{"Decline603", 603, "6/5"}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Registrations, NoAnswerIsASendFailureWithTimeOut) {
  // Timer F is 64 x T1, so a t1 of 5 ms gives the 320 ms; with the default of 20 ms it would be
  // 1280 ms.
  Start(true, 5000, 5); /* Timer F: 320 ms */
  uint16_t quiet = qt::FreePort();
  ASSERT_EQ(Register(quiet, 60), QS_OK);
  ASSERT_TRUE(WaitStates(2, seconds(10)));
  EXPECT_EQ(States()[1], "7/7");
}

/* A 3xx keeps the transport the REGISTER went by: over TCP the REGISTER
 * to the Contact of the 302 goes by TCP (never by UDP, which a plain sip:
 * URI would give); a Contact asking for UDP is refused as a failure
 * (RFC 3261 26.2.2, RFC 5630). */
struct RedirectCase {
  const char* name;
  // Put inside the angle brackets, so these are parameters of the URI and not of the Contact
  // header.
  const char* contact_params;
  // The whole expected sequence; its last entry also decides which scenario SIPp plays.
  std::vector<std::string> states;
};

class RegRedirects : public Registrations, public ::testing::WithParamInterface<RedirectCase> {};

TEST_P(RegRedirects, TheTransportIsKept) {
  REQUIRE_SIPP();
  const RedirectCase& k = GetParam();
  Start(true, 5000, 20, true);
  on_state = [this](qs::RegClient* c, qs::RegClientState s, qs::RegClientReason) {
    if (s == qs::REG_CLIENT_STATE_REDIRECTED) {
      EXPECT_EQ(stack->registrations().Make(c, nullptr, nullptr, nullptr, nullptr), QS_OK);
    }
  };
  // A refused redirect sends no second REGISTER. The script must then end after the 302, or SIPp
  // would wait for a request that never comes and exit with an error.
  bool refused = k.states.back() == "6/9";
  std::string xml = qt::Recv("REGISTER") +
                    RegReply(302, "Moved Temporarily",
                             std::string("Contact: <sip:127.0.0.1:[local_port]") + k.contact_params + ">");
  if (!refused) xml += qt::Recv("REGISTER") + RegReply(200, "OK", "Expires: 60");
  qt::Process sipp;
  uint16_t sp = 0;
  // "t1" makes SIPp listen on TCP only, so a REGISTER sent by UDP would never reach the script.
  ASSERT_TRUE(StartSipp(sipp, xml, &sp, "t1"));
  ASSERT_EQ(OnStack([&] {
              client = stack->registrations().Create(this);
              client->SetExpires(60);
              // The transport parameter sends the first REGISTER by TCP; that is the transport the
              // redirect must keep.
              std::string reg = "sip:127.0.0.1:" + std::to_string(sp) + ";transport=tcp";
              return stack->registrations().Make(client, "sip:fax@example.test", "sip:fax@example.test",
                                                 reg.c_str(), nullptr);
            }),
            QS_OK);
  ASSERT_TRUE(WaitStates(k.states.size(), seconds(10))) << k.name;
  // WaitStates is content with at least this many states. The pause gives a surplus one, such as a
  // send after the refusal, time to appear before the exact comparison.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(States(), k.states) << k.name;
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "the second REGISTER came by TCP";
}

// The first two rows expect the same four states, whether the Contact names TCP or no transport.
// In the third the redirected state 3/9 is never reported: the 302 itself ends in 6/9, so on_state
// has nothing to follow.
INSTANTIATE_TEST_SUITE_P(
    Registrar, RegRedirects,
    ::testing::Values(RedirectCase{"PlainSipStaysOnTcp", "", {"2/1", "3/9", "2/1", "5/2"}},
                      RedirectCase{"TcpAskedStaysOnTcp", ";transport=tcp", {"2/1", "3/9", "2/1", "5/2"}},
                      RedirectCase{"UdpAskedIsRefused", ";transport=udp", {"2/1", "6/9"}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
