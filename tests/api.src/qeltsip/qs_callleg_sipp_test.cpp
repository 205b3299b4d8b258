/* Call legs of the stack layer against SIPp over UDP: outcomes of calls
 * the stack places (answer and far-end BYE, 486, 503, 3xx, 401 with
 * digest, no answer), reliable provisional responses both ways, the drop
 * while INVITING (CANCEL waits for the 180; a 200 crossing the CANCEL is
 * ACKed, then ended by BYE), an inbound call answered and released, a
 * CANCEL received, and the Record-Route of a re-INVITE with the
 * ignore-non-initial-Record-Route flag set and clear. */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>

#include "callleg_scenarios.h"
#include "qeltsip_harness.h"
#include "stack/qs_stack.h"

namespace {

using namespace std::chrono;

// The callbacks set up in Start push further kinds beside those listed: C for a created leg, A for
// a session refresh alert, N for a session notice and T for the state of an in-call transaction.
// For S and M, a is the state and b the reason; for R and P, a is the message's status; text holds
// the method of a received request and is empty otherwise.
struct Ev {
  char kind; /* S state, M modify, B BYE, R message received, P reliable provisional */
  int a, b;
  std::string text;
};

// The MD5 hook handed to the authenticator in Start. It writes 32 lower-case hex digits and a
// closing NUL, so out needs room for 33 bytes. On a failed digest it returns false and leaves out
// untouched.
bool Md5Hex(const char* text, size_t len, char* out) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text, len, d, &n, EVP_md5(), nullptr) != 1 || n != 16) return false;
  // The size 3 covers two digits and a NUL. Each NUL is overwritten by the next pair, and the last
  // one, for i = 15, lands on out[32]. A byte 0x0a gives "0a", as the %02x keeps the leading zero.
  for (unsigned i = 0; i < 16; ++i) snprintf(out + 2 * i, 3, "%02x", d[i]);
  return true;
}

// One stack per test, driven by its own thread. The callbacks run on that thread, record an Ev
// under the lock and then call the test's hook if one is set; the test thread waits on the
// recorded events and reaches the stack through OnStack. The hooks are read without the lock, so a
// test assigns them before it places a call or lets a peer send one.
class CallLegs : public ::testing::Test {
 protected:
  // The fields supported, session_floor and provisional_ms are copied into the configuration here,
  // so a test that changes them must do so before Start. The event callbacks are set before the
  // thread starts, so no event can come before them.
  void Start(bool manual_ack = true, uint32_t t1 = 20) {
    qs::StackConfig cfg;
    // Port 0 lets the system choose a free port. GetLocalAddressV4 below reads the chosen one into
    // port, which StartSipp and the raw peers use as their target.
    cfg.localUdp = {"127.0.0.1", 0};
    cfg.maxCallLegs = 8;
    cfg.maxTransactions = 64;
    cfg.manualAckOn2xx = manual_ack;
    cfg.supportedExtensionList = supported;
    cfg.timers.t1_ms = t1; /* 20 ms: Timer B is then 1280 ms */
    // T2 follows T1: the default 20 ms gives 80 ms, and the 100 ms of the CANCEL crossing test
    // gives 400 ms with a Timer B of 6400 ms.
    cfg.timers.t2_ms = 4 * t1;
    stack = qs::Stack::Construct(cfg);
    ASSERT_TRUE(stack);
    ASSERT_EQ(stack->GetLocalAddressV4(0, &ip, &port), QS_OK);
    // The settings are read, changed in two places and written back, so the others keep the values
    // the stack came with.
    qs::CallLegSettings legs = stack->calls().settings();
    legs.session_floor_s = session_floor;
    legs.provisional_timer_ms = provisional_ms;
    stack->calls().SetSettings(legs);
    qs::CallLegEvents ev;
    ev.created = [this](qs::CallLeg* l) {
      l->set_owner(this);
      // The flag is read once for each leg reported here, so ignore_rr has to be set before the
      // call arrives.
      l->SetIgnoreNonInitialRecordRoute(ignore_rr);
      Push({'C', 0, 0, ""});
    };
    ev.state_changed = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason r) {
      // The state is recorded before the hook runs, so a state the hook brings about, by Terminate
      // for instance, is listed after the one that caused it. Push has let go of the lock by then,
      // so a nested event can take it again without a deadlock on the plain mutex.
      Push({'S', s, r, ""});
      if (on_state) on_state(l, s, r);
    };
    ev.modify_state_changed = [this](qs::CallLeg* l, qs::ModifyState s, qs::CallLegReason r) {
      Push({'M', s, r, ""});
      if (on_modify) on_modify(l, s, r);
    };
    ev.msg_received = [this](qs::CallLeg* l, const qs::Message* m) {
      // The method is asked for only on a request; a response is recorded with its status and an
      // empty text.
      Push({'R', m->status(), 0, m->is_request() ? m->method() : ""});
      if (on_received) on_received(l, m);
    };
    ev.provisional_received = [this](qs::CallLeg*, const qs::Message* m) {
      Push({'P', m->status(), 0, ""});
    };
    ev.session_refresh_alert = [this](qs::CallLeg* l) {
      Push({'A', 0, 0, ""});
      if (on_alert) on_alert(l);
    };
    ev.session_notification = [this](qs::CallLeg*, qs::SessionTimerNotice n, const qs::Message*) { Push({'N', n, 0, ""}); };
    // Setting take hands the BYE to the test's own code, and bye_state_changed below then answers
    // it with ByeAccept. The two callbacks belong together: a BYE taken here has no other place in
    // the fixture that answers it.
    ev.bye_created = [this](qs::CallLeg*, qs::Transaction*, bool* take) {
      *take = true;
      Push({'B', 1, 0, ""});
    };
    ev.bye_state_changed = [this](qs::CallLeg* l, qs::Transaction* t, qs::LegTranscState s) {
      // Only the state that reports the request's arrival is answered; later states of the same
      // transaction pass without a second ByeAccept.
      if (s == qs::LEG_TRANSC_SERVER_REQUEST_RCVD) stack->calls().ByeAccept(l, t);
    };
    ev.transc_state_changed = [this](qs::CallLeg*, qs::Transaction*, qs::LegTranscState s) { Push({'T', s, 0, ""}); };
    stack->calls().SetEvents(ev);
    stack->calls().authenticator().SetMd5Hook(Md5Hex);
    // This thread runs the stack's engine, and with it the callbacks. TearDown's join relies on
    // Wait coming back regularly so that stop is looked at again.
    loop = std::thread([this] {
      while (!stop) stack->engine().Wait(20);
    });
  }
  // The thread has to end before the fixture's members go, as it uses the stack, the lock and the
  // events, and destroying a std::thread that is still joinable ends the process. The joinable
  // check covers a test that left before Start and the one that joins the thread itself.
  void TearDown() override {
    stop = true;
    if (loop.joinable()) loop.join();
  }
  /* the Supported list offered, and the smallest session interval taken
   * (RFC 4028's 90 s; lowered where a test times a session in seconds) */
  std::string supported = "100rel";
  int session_floor = 90;
  // At 210 s this timer lies far beyond the 10 s waits of the tests, so it plays no part unless a
  // test lowers it, as the re-INVITE test does with 300 ms.
  uint32_t provisional_ms = 210000;
  void Push(const Ev& e) {
    std::lock_guard<std::mutex> hold(lock);
    events.push_back(e);
    cv.notify_all();
  }
  // Runs fn on the stack's thread and blocks until its result is there, so a test does not touch
  // legs while the engine is working on them. Capturing by reference holds because the caller's
  // frame stays alive in f.get(). It needs the loop running, and fn must return a value. Hooks are
  // on that thread already and call the stack directly.
  template <typename F>
  auto OnStack(F fn) -> decltype(fn()) {
    std::promise<decltype(fn())> p;
    auto f = p.get_future();
    stack->engine().Post([&] { p.set_value(fn()); });
    return f.get();
  }
  // Looks through all the events recorded so far on each wake-up, so a state that was already
  // passed counts and the call returns at once. It can't be used to wait for a state's second
  // occurrence. False means the limit ran out.
  bool WaitState(int state, milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock);
    return cv.wait_for(hold, limit, [&] {
      for (const Ev& e : events)
        if (e.kind == 'S' && e.a == state) return true;
      return false;
    });
  }
  /* The call-leg states in order, as "state/reason". */
  std::vector<std::string> States() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> r;
    for (const Ev& e : events)
      if (e.kind == 'S') r.push_back(std::to_string(e.a) + "/" + std::to_string(e.b));
    return r;
  }
  // The same form for the modify states: "0/35" is state 0 (idle) with reason 35, which the
  // GIVE_UP_DNS test looks for.
  std::vector<std::string> Modifies() {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<std::string> r;
    for (const Ev& e : events)
      if (e.kind == 'M') r.push_back(std::to_string(e.a) + "/" + std::to_string(e.b));
    return r;
  }
  // With uac set SIPp places the call, so Start must have filled port and the hooks must be in
  // place before this returns. Without it SIPp waits for our INVITE, and the function holds until
  // its port is bound, or the first INVITE could go to a closed port. False means SIPp was not
  // found, did not start or did not bind within 10 s.
  bool StartSipp(qt::Process& p, const std::string& xml, bool uac, uint16_t* sipp_port,
                 std::string* message_file = nullptr) {
    std::string sipp = qt::FindProgram("sipp");
    if (sipp.empty()) return false;
    std::string sc = qt::WriteScenario("s.xml", qt::Scenario(xml));
    *sipp_port = qt::FreePort();
    // One call (-m 1) lets SIPp exit by itself, and its exit status 0 is what the tests take as
    // proof that the scenario ran through. The -timeout ends a scenario that hangs. With -nd SIPp
    // sends nothing of its own accord for an unexpected message, so the peer does just what the
    // scenario says.
    std::vector<std::string> argv = {sipp, "-sf", sc, "-i", "127.0.0.1", "-p",
                                     std::to_string(*sipp_port), "-m", "1", "-timeout", "10s",
                                     "-nostdin", "-nd", "-t", "u1"};
    std::string own_file;
    // Setting QS_SIPP_TRACE in the environment turns on the message log for tests that did not ask
    // for one. Pointing message_file at the local string lets the branch below serve both cases.
    if (message_file == nullptr && getenv("QS_SIPP_TRACE") != nullptr) message_file = &own_file;
    if (message_file != nullptr) {
      *message_file = sc + ".msg";
      argv.insert(argv.end(), {"-trace_msg", "-message_file", *message_file});
    }
    // SIPp takes the address to call as its last argument; only the calling side has one.
    if (uac) argv.push_back("127.0.0.1:" + std::to_string(port));
    if (!p.Start(argv, sc + ".log")) return false;
    return uac || qt::WaitPortBound(*sipp_port, false, seconds(10));
  }
  // Places a call to SIPp and keeps the leg in the member for later steps. The result is -1 when
  // no leg could be created, otherwise what Make returned. The member is written on the stack's
  // thread, and the future inside OnStack orders that write before the test's next step.
  int Call(uint16_t to_port) {
    return OnStack([&] {
      leg = stack->calls().Create(this);
      if (leg == nullptr) return -1;
      return stack->calls().Make(leg, "<sip:qs@127.0.0.1>",
                                 ("<sip:sipp@127.0.0.1:" + std::to_string(to_port) + ">").c_str());
    });
  }

  std::unique_ptr<qs::Stack> stack;
  std::string ip;
  uint16_t port = 0;
  std::thread loop;
  // Atomic because the test thread sets it while the loop reads it without the lock.
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::condition_variable cv;
  std::vector<Ev> events;
  // Set by Call for a leg we place, and by the offering hook in the tests that need an inbound leg
  // later. Tests use it inside OnStack and before they wait for TERMINATED, so they do not rely on
  // the leg after its end.
  qs::CallLeg* leg = nullptr;
  bool ignore_rr = false;
  std::function<void(qs::CallLeg*, qs::CallLegState, qs::CallLegReason)> on_state;
  std::function<void(qs::CallLeg*, qs::ModifyState, qs::CallLegReason)> on_modify;
  std::function<void(qs::CallLeg*, const qs::Message*)> on_received;
  std::function<void(qs::CallLeg*)> on_alert;
  // Like WaitState, but the first event of the kind satisfies it whatever its values are. The
  // tests also use it the other way round, with EXPECT_FALSE, to show that a timer stays quiet for
  // the whole limit.
  bool WaitKind(char kind, milliseconds limit) {
    std::unique_lock<std::mutex> hold(lock);
    return cv.wait_for(hold, limit, [&] {
      for (const Ev& e : events)
        if (e.kind == kind) return true;
      return false;
    });
  }
  // The value of the first session notice, or -1 when none was recorded. It does not wait, so it
  // is called after WaitKind('N') or after the leg has terminated.
  int Notice() {
    std::lock_guard<std::mutex> hold(lock);
    for (const Ev& e : events)
      if (e.kind == 'N') return e.a;
    return -1;
  }
};

#define REQUIRE_SIPP() \
  PYRN_REQUIRE_TOOL("sipp")

/* Outcomes of a call the stack places, by the called side's answer. The
 * owner ACKs a 2xx and terminates a redirected or 503-refused leg, as the
 * library does. */
struct Outcome {
  // Becomes the last part of the test's name through the suite's name function, so it has to be
  // unique and made of letters and digits.
  const char* name;
  std::string scenario;
  std::vector<std::string> states;
};

// CallLegs is a Test already, so the parameter comes from WithParamInterface; TestWithParam would
// bring in a second Test base.
class CallOutcomes : public CallLegs, public ::testing::WithParamInterface<Outcome> {};

TEST_P(CallOutcomes, StatesFollowTheAnswer) {
  REQUIRE_SIPP();
  Start();
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    // Start ran with manual_ack true, so after a 2xx the owner has to send the ACK; without it the
    // leg would not get from REMOTE_ACCEPTED to CONNECTED and SIPp would wait in vain for its ACK.
    if (s == qs::CALL_LEG_STATE_REMOTE_ACCEPTED) stack->calls().Ack(l);
    // These two states do not lead on to TERMINATED by themselves here, while the rows that end in
    // state 7 need no call from the owner.
    if (s == qs::CALL_LEG_STATE_REDIRECTED || s == qs::CALL_LEG_STATE_MSG_SEND_FAILURE)
      stack->calls().Terminate(l);
  };
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, GetParam().scenario, false, &sp));
  ASSERT_EQ(Call(sp), QS_OK);
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  // Compared only after TERMINATED was seen, so the list is complete. The comparison is exact: an
  // extra, missing or reordered state fails the row.
  EXPECT_EQ(States(), GetParam().states);
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "SIPp saw every message it expected";
  // Shows that the terminated leg was also taken out of the stack's call list.
  EXPECT_EQ(OnStack([&] { return stack->calls().count(); }), 0u);
}

// The one row in which the call is set up: 180, 200, our ACK, a short pause in the connected
// state, then the far end's BYE.
std::string Answered() {
  return qt::SaveInvite() + qt::Reply(180, "Ringing") + qt::Reply(200, "OK", "", true, true) +
         qt::Recv("ACK") + qt::Pause(50) + qt::UasBye();
}

// Each string is a state and its reason. A final error runs 1/0, 7/x, 9/19, where x tells the
// class: 11 for the 486, 12 for the 500, 13 for the 603. The 503 goes through state 15 in place of
// 7, and the 302 through state 2; those are the states in which the test's hook terminates the
// leg.
INSTANTIATE_TEST_SUITE_P(
    Uas, CallOutcomes,
    ::testing::Values(
        /* INVITING, PROCEEDING, REMOTE_ACCEPTED, CONNECTED, DISCONNECTED by
         * the far end's BYE, TERMINATED */
        Outcome{"AnsweredThenFarEndBye", Answered(),
                {"1/0", "13/26", "10/7", "6/25", "7/16", "9/19"}},
        Outcome{"Busy486", qt::Recv("INVITE") + qt::Reply(486, "Busy Here") + qt::Recv("ACK"),
                {"1/0", "7/11", "9/19"}},
        Outcome{"Unavailable503",
                qt::Recv("INVITE") + qt::Reply(503, "Service Unavailable") + qt::Recv("ACK"),
                {"1/0", "15/34", "9/19"}},
        Outcome{"Decline603", qt::Recv("INVITE") + qt::Reply(603, "Decline") + qt::Recv("ACK"),
                {"1/0", "7/13", "9/19"}},
        Outcome{"ServerError500",
                qt::Recv("INVITE") + qt::Reply(500, "Server Internal Error") + qt::Recv("ACK"),
                {"1/0", "7/12", "9/19"}},
        Outcome{"Redirect302",
                qt::Recv("INVITE") +
                    qt::Reply(302, "Moved Temporarily", "Contact: <sip:other@127.0.0.1:9>") +
                    qt::Recv("ACK"),
                {"1/0", "2/9", "9/19"}}),
    [](const auto& i) { return std::string(i.param.name); });

// The peer is a bound socket that nobody reads until the end. It has to be bound: a datagram to a
// closed loopback port can come back as an ICMP error and end the call for another reason than
// silence.
TEST_F(CallLegs, NoAnswerEndsAtTimerBWithLocalTimeOut) {
  Start();
  int quiet = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in a is 0, so bind picks a free one and getsockname writes it back into a for the
  // address that Make is given.
  bind(quiet, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(quiet, reinterpret_cast<sockaddr*>(&a), &len);
  ASSERT_EQ(OnStack([&] {
              leg = stack->calls().Create(this);
              // Set before Make, so that the values apply to the first INVITE. The 3 is the number
              // of retransmissions counted at the end.
              leg->SetTimers(5, 3);
              return stack->calls().Make(leg, "<sip:qs@127.0.0.1>",
                                         ("sip:x@127.0.0.1:" + std::to_string(ntohs(a.sin_port))).c_str());
            }),
            QS_OK);
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  // The reason 18 is the local time-out; the same number shows up as "10/18" when a re-INVITE
  // times out.
  EXPECT_EQ(States(), (std::vector<std::string>{"1/0", "7/18", "9/19"}));
  /* the INVITE and exactly the three retransmissions asked for */
  char buf[4096];
  // The datagrams have been waiting in the socket's buffer, so they can be counted after the call
  // is over; MSG_DONTWAIT ends the loop once it is empty. Every datagram counts, so 1 + 3 = 4 also
  // shows that nothing else, such as a CANCEL, was sent.
  int copies = 0;
  while (recv(quiet, buf, sizeof buf, MSG_DONTWAIT) > 0) ++copies;
  EXPECT_EQ(copies, 4);
  close(quiet);
}

// The path is INVITE, 401, the leg's UNAUTHENTICATED state, Authenticate with the name and
// password from the secret hook, and a second INVITE that SIPp checks. The leg is then dropped
// from our side as soon as it is connected.
TEST_F(CallLegs, ChallengeIsAnsweredWithDigestFromTheHooks) {
  REQUIRE_SIPP();
  Start();
  std::string asked_realm, asked_destination;
  // The hook runs on the stack's thread and writes to the test's locals. They are read only after
  // TERMINATED was seen, which comes later than the hook and is passed on under the lock.
  stack->calls().authenticator().SetSecretHook(
      [&](const std::string& realm, const std::string& dest, std::string* user, std::string* pw) {
        asked_realm = realm;
        asked_destination = dest;
        *user = "alice";
        *pw = "secret";
        return true;
      });
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    if (s == qs::CALL_LEG_STATE_UNAUTHENTICATED) {
      EXPECT_EQ(stack->calls().Authenticate(l), QS_OK);
    }
    if (s == qs::CALL_LEG_STATE_REMOTE_ACCEPTED) stack->calls().Ack(l);
    if (s == qs::CALL_LEG_STATE_CONNECTED) stack->calls().Disconnect(l);
  };
  // The ACK after the 401 belongs to the first INVITE. For the second, verifyauth works out the
  // digest from the same name and password and sets authok; if it matches, the nop jumps to the
  // label good, otherwise SIPp sends 403 and jumps to end. That second path also finishes with
  // exit status 0, so it is the state list that tells a wrong digest from a right one.
  std::string xml =
      qt::Recv("INVITE") +
      qt::Reply(401, "Unauthorized",
                "WWW-Authenticate: Digest realm=\"example.test\", nonce=\"n0nce\", qop=\"auth\"") +
      qt::Recv("ACK") +
      R"(  <recv request="INVITE">
    <action><verifyauth assign_to="authok" username="alice" password="secret" /></action>
  </recv>
  <nop test="authok" next="good" />
)" + qt::Reply(403, "Forbidden") +
      qt::Recv("ACK") + "  <nop next=\"end\" />\n  <label id=\"good\" />\n" +
      qt::Reply(200, "OK", "", true, true) + qt::Recv("ACK") + qt::Recv("BYE") +
      qt::Reply(200, "OK", "", false) + "  <label id=\"end\" />\n";
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  ASSERT_EQ(Call(sp), QS_OK);
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  // The second "1/0" is the leg going back to INVITING for the INVITE with credentials. From 6/25
  // on, our own Disconnect gives 8/14 and then 7/15, where a BYE from the far end gives 7/16.
  EXPECT_EQ(States(), (std::vector<std::string>{"1/0", "3/20", "1/0", "10/7", "6/25", "8/14",
                                                "7/15", "9/19"}));
  EXPECT_EQ(asked_realm, "example.test");
  EXPECT_EQ(asked_destination, "127.0.0.1") << "the host the INVITE went to";
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

/* The secret hook is told who challenged: the outbound host the INVITE
 * went to, not the host its Request-URI names (a gateway in the path
 * must not get the credentials of the host it routes to). */
TEST_F(CallLegs, TheSecretHookIsToldTheHostTheInviteWentTo) {
  REQUIRE_SIPP();
  Start();
  // Guards the list, which the hook fills on the stack's thread and the test reads while that
  // thread is still running.
  std::mutex seen_lock;
  std::vector<std::string> asked;
  stack->calls().authenticator().SetSecretHook(
      [&](const std::string&, const std::string& dest, std::string*, std::string*) {
        std::lock_guard<std::mutex> hold(seen_lock);
        asked.push_back(dest);
        // Refusing is enough, as the test only wants to know which host was passed. Authenticate
        // then has nothing to send, so the state hook terminates the leg.
        return false;
      });
  on_state = [&](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    if (s == qs::CALL_LEG_STATE_UNAUTHENTICATED) {
      stack->calls().Authenticate(l);
      stack->calls().Terminate(l);
    }
  };
  std::string xml = qt::Recv("INVITE") +
                    qt::Reply(407, "Proxy Authentication Required",
                              "Proxy-Authenticate: Digest realm=\"reg.test\", nonce=\"x\"") +
                    qt::Recv("ACK");
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  // The different codes -1 and -2 show in the failure text which step went wrong. The host in the
  // Request-URI is a documentation address where nothing answers, so the call can reach SIPp only
  // through the outbound address.
  ASSERT_EQ(OnStack([&] {
              leg = stack->calls().Create(this);
              if (leg == nullptr) return -1;
              /* the Request-URI names the registrar; the gateway is SIPp */
              if (leg->SetOutboundAddress("127.0.0.1", sp, qs::TransportType::Udp, false) != QS_OK) return -2;
              return stack->calls().Make(leg, "<sip:qs@127.0.0.1>", "<sip:bob@192.0.2.1>");
            }),
            QS_OK);
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  std::lock_guard<std::mutex> hold(seen_lock);
  // Compares the whole list, so it checks both the host and that the hook was asked exactly once.
  EXPECT_EQ(asked, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

TEST_F(CallLegs, ARefusingSecretHookSendsNoAuthorization) {
  REQUIRE_SIPP();
  Start();
  stack->calls().authenticator().SetSecretHook(
      [](const std::string&, const std::string&, std::string*, std::string*) { return false; });
  // Written by the state hook on the stack's thread and read by the test, hence atomic.
  std::atomic<int> rc{1};
  on_state = [&](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    if (s == qs::CALL_LEG_STATE_UNAUTHENTICATED) {
      rc = stack->calls().Authenticate(l);
      stack->calls().Terminate(l);
    }
  };
  std::string xml = qt::Recv("INVITE") +
                    qt::Reply(407, "Proxy Authentication Required",
                              "Proxy-Authenticate: Digest realm=\"p.test\", nonce=\"x\"") +
                    qt::Recv("ACK");
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  ASSERT_EQ(Call(sp), QS_OK);
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  EXPECT_EQ(rc.load(), QS_ERR_ILLEGAL_ACTION);
  // There is no second "1/0" after 3/20, so the leg did not go back to INVITING.
  EXPECT_EQ(States(), (std::vector<std::string>{"1/0", "3/20", "9/19"}));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "no second INVITE reached SIPp";
}

TEST_F(CallLegs, AReliable180IsPrackedBeforeThe200) {
  REQUIRE_SIPP();
  Start();
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    if (s == qs::CALL_LEG_STATE_REMOTE_ACCEPTED) stack->calls().Ack(l);
    if (s == qs::CALL_LEG_STATE_CONNECTED) stack->calls().Disconnect(l);
  };
  // The PRACK must name what it acknowledges: RSeq 7 from our peer's 180, then the CSeq number and
  // method of the INVITE, so "7 1 INVITE". With check_it a mismatch fails the call. The Reference
  // line is there because SIPp rejects a scenario with a variable that is set and not used. The
  // plain 200 answers the PRACK, by then the latest request, and InviteReply answers the INVITE.
  std::string xml = qt::SaveInvite() + qt::Reply(180, "Ringing", "Require: 100rel\n      RSeq: 7") +
                    R"(  <recv request="PRACK">
    <action><ereg regexp="^ *7 1 INVITE" search_in="hdr" header="RAck:" check_it="true" assign_to="rack" /></action>
  </recv>
  <Reference variables="rack" />
)" + qt::Reply(200, "OK", "", false) +
                    qt::InviteReply(200, "OK") + qt::Recv("ACK") + qt::Recv("BYE") +
                    qt::Reply(200, "OK", "", false);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  ASSERT_EQ(Call(sp), QS_OK);
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  EXPECT_EQ(States(), (std::vector<std::string>{"1/0", "13/26", "10/7", "6/25", "8/14", "7/15",
                                                "9/19"}));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

/* A drop while INVITING is remembered: the CANCEL goes with the first
 * provisional response (RFC 3261 9.1), and SIPp would fail on a CANCEL
 * before its 180. */
TEST_F(CallLegs, DropWhileInvitingCancelsAfterThe180) {
  REQUIRE_SIPP();
  Start();
  // The pause before the 180 holds the leg in INVITING long enough for the test to drop it. A
  // CANCEL sent at once would reach SIPp while it still has to send the 180.
  std::string xml = qt::SaveInvite() + qt::Pause(200) + qt::Reply(180, "Ringing") +
                    qt::Recv("CANCEL") + qt::Reply(200, "OK") +
                    qt::InviteReply(487, "Request Terminated") + qt::Recv("ACK");
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  ASSERT_EQ(Call(sp), QS_OK);
  // Runs right after Make returned, during SIPp's pause, so the drop comes before any response.
  ASSERT_EQ(OnStack([&] { return stack->calls().Disconnect(leg); }), QS_OK);
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  // State 13 (PROCEEDING) does not appear although a 180 arrives: the leg was already being
  // dropped. The reason 22 stays with it through states 12 and 7.
  EXPECT_EQ(States(), (std::vector<std::string>{"1/0", "12/22", "7/22", "9/19"}));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

TEST_F(CallLegs, A200CrossingTheCancelIsAckedThenEndedWithBye) {
  REQUIRE_SIPP();
  Start(true, 100);
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    // The 180 is the signal to drop, so the CANCEL can leave at once, unlike in the test before.
    if (s == qs::CALL_LEG_STATE_PROCEEDING) {
      EXPECT_EQ(stack->calls().Disconnect(l), QS_OK);
    }
  };
  /* the 200 answers the INVITE after the CANCEL left; SIPp leaves the
   * CANCEL unanswered, and T1 of 100 ms keeps its retransmission behind
   * the end of the scenario */
  std::string xml = qt::SaveInvite() + qt::Reply(180, "Ringing") + qt::Recv("CANCEL") +
                    qt::InviteReply(200, "OK") + qt::Recv("ACK") + qt::Recv("BYE") +
                    qt::Reply(200, "OK", "", false);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  ASSERT_EQ(Call(sp), QS_OK);
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  // The states 10 and 6 are missing because the leg does not come back from cancelling to an
  // accepted or connected call. SIPp still gets its ACK, though the test's hook does not call Ack.
  EXPECT_EQ(States(), (std::vector<std::string>{"1/0", "13/26", "12/22", "8/14", "7/15", "9/19"}));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

/* ---- calls offered by SIPp ---- */

TEST_F(CallLegs, InboundCallIsRungAnsweredAndReleasedByTheFarEnd) {
  REQUIRE_SIPP();
  Start();
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    if (s != qs::CALL_LEG_STATE_OFFERING) return;
    EXPECT_EQ(stack->calls().Provisional(l, 180, false), QS_OK);
    // The body is set on the leg before Accept so that the 200 carries it. The 5 is the length of
    // "v=0" with CR and LF; so short a body will do, as the scenario looks only at the
    // Content-Type.
    l->outbound()->SetBody("application/sdp", "v=0\r\n", 5);
    EXPECT_EQ(stack->calls().Accept(l), QS_OK);
  };
  // The ACK repeats the INVITE's CSeq number 1, as SIP asks, and the BYE takes the next one, 2.
  std::string xml = qt::UacInvite("", true) + qt::RecvResponse(180) +
                    "  <recv response=\"200\" rrs=\"true\">\n"
                    "    <action><ereg regexp=\"application/sdp\" search_in=\"hdr\" "
                    "header=\"Content-Type:\" check_it=\"true\" assign_to=\"ct\" /></action>\n"
                    "  </recv>\n  <Reference variables=\"ct\" />\n" +
                    qt::UacRequest("ACK", 1) + qt::Pause(50) + qt::UacRequest("BYE", 2) +
                    qt::RecvResponse(200);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, true, &sp));
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  // Offered, accepted, connected by the far end's ACK (reason 8; for a call we place it is 25),
  // disconnected by its BYE, terminated.
  EXPECT_EQ(States(), (std::vector<std::string>{"4/1", "5/6", "6/8", "7/16", "9/19"}));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

TEST_F(CallLegs, InboundReliable180IsAnsweredAfterItsPrack) {
  REQUIRE_SIPP();
  Start();
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    if (s == qs::CALL_LEG_STATE_OFFERING) {
      // The INVITE carries Require: 100rel, and the leg must have noted this before a reliable 180
      // is sent.
      EXPECT_EQ(l->remote_100rel(), 1);
      EXPECT_EQ(stack->calls().Provisional(l, 180, true), QS_OK);
    }
  };
  // Accept waits for the PRACK here and is not called in the offering state, which is how the test
  // gets the order 180, PRACK, 200.
  on_received = [this](qs::CallLeg* l, const qs::Message* m) {
    if (m->is_request() && strcmp(m->method(), "PRACK") == 0) {
      EXPECT_EQ(stack->calls().Accept(l), QS_OK);
    }
  };
  // The ereg takes the number out of our RSeq and the PRACK sends it back in RAck, so an RSeq of 1
  // gives "RAck: 1 1 INVITE". The PRACK uses CSeq 2 and the BYE 3, while the ACK keeps the
  // INVITE's 1. Of the two 200s before the ACK, one answers the PRACK and one the INVITE.
  std::string xml = qt::UacInvite("Require: 100rel", false) +
                    "  <recv response=\"180\">\n    <action><ereg regexp=\"[0-9]+\" search_in=\"hdr\" "
                    "header=\"RSeq:\" check_it=\"true\" assign_to=\"rseq\" /></action>\n  </recv>\n" +
                    qt::UacRequest("PRACK", 2, "RAck: [$rseq] 1 INVITE") + qt::RecvResponse(200) +
                    qt::RecvResponse(200) + qt::UacRequest("ACK", 1) + qt::UacRequest("BYE", 3) +
                    qt::RecvResponse(200);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, true, &sp));
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  EXPECT_EQ(States(), (std::vector<std::string>{"4/1", "5/6", "6/8", "7/16", "9/19"}));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

TEST_F(CallLegs, InboundCancelGets200And487) {
  REQUIRE_SIPP();
  Start();
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    // The call is rung and not answered, so the INVITE is still open when the CANCEL comes.
    if (s == qs::CALL_LEG_STATE_OFFERING) stack->calls().Provisional(l, 180, false);
  };
  // The CANCEL and the ACK for the 487 are matched to the INVITE by its branch, so both must carry
  // the same one. It has to stay equal to the branch UacInvite writes.
  const char* branch = "z9hG4bK-inv-[pid]-[call_number]";
  std::string xml = qt::UacInvite("", false) + qt::RecvResponse(180) +
                    qt::UacRequest("CANCEL", 1, "", false, branch) + qt::RecvResponse(200) +
                    qt::RecvResponse(487) + qt::UacRequest("ACK", 1, "", true, branch);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, true, &sp));
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  // A received CANCEL leads through state 11 straight to TERMINATED, without the DISCONNECTED
  // state 7 that a BYE gives.
  EXPECT_EQ(States(), (std::vector<std::string>{"4/1", "11/23", "9/19"}));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

/* A raw peer that keeps quiet: our reliable 180 comes again and again
 * until its PRACK (RFC 3262 section 3), then stops. */
TEST_F(CallLegs, OurReliable180IsResentUntilPracked) {
  Start();
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    if (s == qs::CALL_LEG_STATE_OFFERING) stack->calls().Provisional(l, 180, true);
  };
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof me;
  bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me);
  getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
  std::string mp = std::to_string(ntohs(me.sin_port));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send_text = [&](const std::string& s) {
    sendto(fd, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  };
  // The Via and From of the INVITE. The PRACK below has its own branch but must repeat this From
  // tag and the Call-ID, or it would not belong to the same dialog.
  std::string head = "Via: SIP/2.0/UDP 127.0.0.1:" + mp +
                     ";branch=z9hG4bKrel1\r\nFrom: <sip:p@127.0.0.1>;tag=pt\r\n";
  send_text("INVITE sip:qs@127.0.0.1 SIP/2.0\r\n" + head +
            "To: <sip:qs@127.0.0.1>\r\nCall-ID: rel@127.0.0.1\r\nCSeq: 1 INVITE\r\n"
            "Contact: <sip:p@127.0.0.1:" + mp + ">\r\nRequire: 100rel\r\nContent-Length: 0\r\n\r\n");
  // The receive limit of 400 ms is longer than the gaps between the first copies, so a recv that
  // returns nothing means the stack has gone quiet.
  timeval tv{0, 400000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  int ringing = 0;
  std::string tag;
  // With T1 at 20 ms and doubling, copies leave at 0, 20, 60 and 140 ms, so four fit into the 300
  // ms. The check below asks for three, which leaves some room on a slow machine.
  auto deadline = steady_clock::now() + milliseconds(300);
  while (steady_clock::now() < deadline) {
    ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) break;
    buf[n] = '\0';
    std::string r(buf);
    // Skips other responses, such as a 100. Searching backwards from position 0 tests only the
    // start of the text.
    if (r.rfind("SIP/2.0 180", 0) != 0) continue;
    ++ringing;
    // Each copy must repeat the same RSeq; the PRACK below relies on it with its fixed "RAck: 1 1
    // INVITE".
    EXPECT_NE(r.find("RSeq: 1\r\n"), std::string::npos) << r;
    // Starts at the To line so that the tag of a From line before it is not taken. From ";tag=abc"
    // and the line end it cuts "abc": t + 4 skips "tag=", and the value stops at a semicolon, CR
    // or closing bracket.
    size_t t = r.find("tag=", r.find("\r\nTo:"));
    tag = r.substr(t + 4, r.find_first_of(";\r>", t + 4) - t - 4);
  }
  EXPECT_GE(ringing, 3) << "resent at T1 doubling (20, 40, 80 ms...)";
  send_text("PRACK sip:qs@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" + mp +
            ";branch=z9hG4bKrel2\r\nFrom: <sip:p@127.0.0.1>;tag=pt\r\nTo: <sip:qs@127.0.0.1>;tag=" +
            tag + "\r\nCall-ID: rel@127.0.0.1\r\nCSeq: 2 PRACK\r\nRAck: 1 1 INVITE\r\n"
            "Content-Length: 0\r\n\r\n");
  bool prack_ok = false;
  int after = 0;
  deadline = steady_clock::now() + milliseconds(400);
  while (steady_clock::now() < deadline) {
    ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
    if (n <= 0) break;
    buf[n] = '\0';
    std::string r(buf);
    // A 180 counts against the stack only once the 200 to the PRACK has been read, so copies
    // already on their way when the PRACK was sent do no harm.
    if (r.rfind("SIP/2.0 200", 0) == 0 && r.find("PRACK") != std::string::npos) prack_ok = true;
    else if (prack_ok && r.rfind("SIP/2.0 180", 0) == 0) ++after;
  }
  EXPECT_TRUE(prack_ok);
  EXPECT_EQ(after, 0) << "no 180 after its PRACK";
  close(fd);
}

/* RFC 4028: the refresher (here the caller, refresher=uac) is alerted at
 * half the interval and refreshes by UPDATE; the other side is told at
 * the interval's end less min(32, interval/3) that the session expired. */
TEST_F(CallLegs, SessionTimerAlertsTheRefresherAndRefreshesByUpdate) {
  REQUIRE_SIPP();
  // The list must include timer, or the Session-Expires in the 200 would not count, and the floor
  // of 1 lets the one-second interval stand. Both are set before Start, which reads them.
  supported = "timer,100rel";
  session_floor = 1;
  Start();
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    if (s == qs::CALL_LEG_STATE_REMOTE_ACCEPTED) stack->calls().Ack(l);
  };
  // The alert leaves the refresh to the owner. The hook runs on the stack's thread, so it calls
  // SessionRefresh directly.
  on_alert = [this](qs::CallLeg* l) {
    EXPECT_TRUE(l->is_refresher());
    EXPECT_EQ(stack->calls().SessionRefresh(l, "UPDATE"), QS_OK);
  };
  // With an interval of 1 s the alert is due after 0.5 s. The ereg requires our UPDATE to carry
  // the same interval and refresher, and its 200 confirms them. The far end's BYE follows at once,
  // so the scenario needs no second refresh.
  std::string xml = qt::SaveInvite() +
                    qt::Reply(200, "OK", "Session-Expires: 1;refresher=uac\n      Require: timer", true, true) +
                    qt::Recv("ACK") +
                    "  <recv request=\"UPDATE\">\n    <action><ereg regexp=\"^ *1;refresher=uac\" "
                    "search_in=\"hdr\" header=\"Session-Expires:\" check_it=\"true\" assign_to=\"se\" />"
                    "</action>\n  </recv>\n  <Reference variables=\"se\" />\n" +
                    qt::Reply(200, "OK", "Session-Expires: 1;refresher=uac", false) + qt::UasBye();
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  ASSERT_EQ(Call(sp), QS_OK);
  ASSERT_TRUE(WaitKind('A', seconds(5))) << "the refresh alert";
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "SIPp got the UPDATE with Session-Expires";
}

TEST_F(CallLegs, SessionTimerExpiryIsToldToTheSideThatDoesNotRefresh) {
  REQUIRE_SIPP();
  supported = "timer,100rel";
  session_floor = 1;
  Start();
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    if (s == qs::CALL_LEG_STATE_REMOTE_ACCEPTED) stack->calls().Ack(l);
  };
  // The 200 names the far end as refresher, but the scenario sends no refresh, so the session runs
  // out on our side.
  std::string xml = qt::SaveInvite() +
                    qt::Reply(200, "OK", "Session-Expires: 1;refresher=uas", true, true) +
                    qt::Recv("ACK") + qt::Recv("BYE") + qt::Reply(200, "OK", "", false);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  ASSERT_EQ(Call(sp), QS_OK);
  ASSERT_TRUE(WaitKind('N', seconds(5)));
  EXPECT_EQ(Notice(), qs::SESSION_TIMER_EXPIRED);
  /* the owner ends the expired session */
  ASSERT_EQ(OnStack([&] { return stack->calls().Disconnect(leg); }), QS_OK);
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

/* An interval whose milliseconds do not fit 32 bits (4,295,000 s) is not cut
 * to a short timer: the session does not expire within seconds. */
TEST_F(CallLegs, AHugeSessionIntervalDoesNotWrapIntoAShortTimer) {
  REQUIRE_SIPP();
  supported = "timer,100rel";
  session_floor = 1;
  Start();
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    if (s == qs::CALL_LEG_STATE_REMOTE_ACCEPTED) stack->calls().Ack(l);
  };
  std::string xml = qt::SaveInvite() +
                    qt::Reply(200, "OK", "Session-Expires: 4295000;refresher=uas", true, true) +
                    qt::Recv("ACK") + qt::Recv("BYE") + qt::Reply(200, "OK", "", false);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  ASSERT_EQ(Call(sp), QS_OK);
  // The 2 s are long enough to catch a wrapped value. Less the 32 s, the interval is 4,294,968 s
  // or 4,294,968,000 ms; cut to 32 bits (modulo 4,294,967,296) that would leave 704 ms, and the
  // notice would come in the first second.
  EXPECT_FALSE(WaitKind('N', seconds(2))) << "the session timer fired at once";
  ASSERT_EQ(OnStack([&] { return stack->calls().Disconnect(leg); }), QS_OK);
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

/* Session-Expires in a 200 counts only when our INVITE offered "timer"
 * (RFC 4028 7.2); an interval below 90 s is raised to 90 (section 5). */
TEST_F(CallLegs, SessionExpiresCountsOnlyWhenTimerWasOffered) {
  REQUIRE_SIPP();
  for (bool offered : {false, true}) {
    // The fixture is used twice in one test, so what the first pass left behind is undone here:
    // stop would end the new thread at once, and old events would satisfy the waits of the second
    // pass. No loop thread runs at this point, so clearing without the lock is in order.
    stop = false;
    events.clear();
    supported = offered ? "timer,100rel" : "100rel";
    Start();
    on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
      if (s == qs::CALL_LEG_STATE_REMOTE_ACCEPTED) stack->calls().Ack(l);
    };
    std::string xml = qt::SaveInvite() +
                      qt::Reply(200, "OK", "Session-Expires: 1;refresher=uac", true, true) +
                      qt::Recv("ACK") + qt::Recv("BYE") + qt::Reply(200, "OK", "", false);
    qt::Process sipp;
    uint16_t sp = 0;
    ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
    ASSERT_EQ(Call(sp), QS_OK);
    ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_REMOTE_ACCEPTED, seconds(5)));
    // If the interval of 1 s were taken as it stands, the alert would come after 0.5 s, well
    // within this wait. The floor is left at 90 in this test, so the alert must stay away in both
    // passes.
    EXPECT_FALSE(WaitKind('A', milliseconds(1500))) << offered << ": no refresh a second in";
    int negotiated = OnStack([&] { return leg->negotiated_session_expires(); });
    // Without timer in the INVITE nothing was negotiated and the value is 0; with it the 1 s must
    // have been raised to at least 90.
    if (offered)
      EXPECT_GE(negotiated, 90);
    else
      EXPECT_EQ(negotiated, 0);
    ASSERT_EQ(OnStack([&] { return stack->calls().Disconnect(leg); }), QS_OK);
    ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
    EXPECT_EQ(sipp.Wait(seconds(10)), 0);
    // The order matters: the thread uses the stack, so it is stopped and joined before the stack
    // goes. The join also lets the next Start assign a new thread to loop, as assigning over a
    // joinable one ends the process, and it makes TearDown's joinable check false after the last
    // pass.
    stop = true;
    loop.join();
    stack.reset();
  }
}

/* A re-INVITE answered only by 180 is CANCELled when the provisional
 * timer ends (RFC 3261 9.1): its 487 ends it as a failed re-INVITE and
 * the call goes on; a CANCEL left unanswered ends it 64*T1 later as a
 * re-INVITE time-out, and the call with BYE. */
class ReinviteProvisional : public CallLegs, public ::testing::WithParamInterface<bool> {};

TEST_P(ReinviteProvisional, TheTimerCancelsTheReinvite) {
  REQUIRE_SIPP();
  const bool answered = GetParam();
  // Set before Start, which copies it. The CANCEL is then due 300 ms after the 180, and an ignored
  // CANCEL ends the re-INVITE 64 * 20 = 1280 ms later, well inside the 10 s waits.
  provisional_ms = 300;
  Start(true, 20);
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    if (s == qs::CALL_LEG_STATE_REMOTE_ACCEPTED) stack->calls().Ack(l);
  };
  // The headers are kept because the 487 is sent after the CANCEL, when SIPp's last_ keywords
  // stand for the CANCEL and would give a CSeq with the wrong method. A captured value begins with
  // the blank after the colon, so the 487 writes "Via:[$rv]" without one. The Reference line is
  // needed for the CancelIgnored case, which does not use the variables.
  std::string reinvite = R"(  <recv request="INVITE">
    <action>
      <ereg regexp=".*" search_in="hdr" header="Via:" assign_to="rv" />
      <ereg regexp=".*" search_in="hdr" header="From:" assign_to="rf" />
      <ereg regexp=".*" search_in="hdr" header="To:" assign_to="rt" />
      <ereg regexp=".*" search_in="hdr" header="CSeq:" assign_to="rc" />
    </action>
  </recv>
  <Reference variables="rv,rf,rt,rc" />
)";
  std::string xml = qt::Recv("INVITE") + qt::Reply(200, "OK", "", true, true) + qt::Recv("ACK") + reinvite +
                    qt::Reply(180, "Ringing", "", false) + qt::Recv("CANCEL");
  // In the answered case SIPp gives the CANCEL its 200 and the re-INVITE its 487, and waits for
  // the ACK. In the other case it stays silent and goes straight on to the BYE, which the stack
  // must then send without being asked.
  if (answered)
    xml += qt::Reply(200, "OK", "", false) +
           "  <send>\n    <![CDATA[\n      SIP/2.0 487 Request Terminated\n      Via:[$rv]\n      From:[$rf]\n"
           "      To:[$rt]\n      [last_Call-ID:]\n      CSeq:[$rc]\n      Content-Length: 0\n\n    ]]>\n"
           "  </send>\n" +
           qt::Recv("ACK");
  xml += qt::Recv("BYE") + qt::Reply(200, "OK", "", false);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  ASSERT_EQ(Call(sp), QS_OK);
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_CONNECTED, seconds(10)));
  ASSERT_EQ(OnStack([&] {
              leg->outbound()->SetBody("application/sdp", "v=0\r\n", 5);
              return stack->calls().Modify(leg);
            }),
            QS_OK);
  // Looks for one exact "state/reason" among all the modify events so far, wherever it stands in
  // the list.
  auto has = [this](const std::string& m) {
    std::vector<std::string> all = Modifies();
    return std::find(all.begin(), all.end(), m) != all.end();
  };
  // The test polls for the return to idle; if it does not come within 10 s, the checks below
  // report it. Only here does the test itself drop the call, since the leg must have stayed
  // connected.
  if (answered) {
    auto end = steady_clock::now() + seconds(10);
    while (!has("0/24") && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(10));
    EXPECT_TRUE(has("4/11")) << "a failed re-INVITE";
    EXPECT_TRUE(has("0/24"));
    EXPECT_EQ(OnStack([&] { return static_cast<int>(leg->state()); }), qs::CALL_LEG_STATE_CONNECTED)
        << "the call goes on";
    ASSERT_EQ(OnStack([&] { return stack->calls().Disconnect(leg); }), QS_OK);
  }
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  // A time-out is expected only when the CANCEL was ignored. State 10 is the modify side's send
  // failure, the same state the GIVE_UP_DNS test sees with reason 33.
  EXPECT_EQ(has("10/18"), !answered) << "the re-INVITE time-out";
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "CANCEL, then BYE";
}

INSTANTIATE_TEST_SUITE_P(Peer, ReinviteProvisional, ::testing::Values(true, false),
                         [](const auto& i) { return std::string(i.param ? "Answered487" : "CancelIgnored"); });

/* A 200 whose Contact names its host: the ACK and the BYE go to the
 * address the name resolves to (RFC 3261 12.2.1.1, RFC 3263 4), after
 * waiting for the lookup; a name that does not resolve is the BYE's send
 * failure. */
TEST_F(CallLegs, InDialogRequestsGoToANamedContact) {
  REQUIRE_SIPP();
  qt::DnsResponder dns;
  // The responder gives the loopback address for the name, so requests to it come back to SIPp.
  // SetServers below is called before the call is placed, so that the lookup goes to this
  // responder.
  dns.AddA("peer.test", "127.0.0.1");
  Start(true, 20);
  ASSERT_EQ(OnStack([&] { return stack->resolver().SetServers(dns.server().c_str()); }), QS_OK);
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    if (s == qs::CALL_LEG_STATE_REMOTE_ACCEPTED) stack->calls().Ack(l);
  };
  std::string ok = "  <send>\n    <![CDATA[\n      SIP/2.0 200 OK\n      [last_Via:]\n      [last_From:]\n"
                   "      [last_To:];tag=[pid]SIPpTag01[call_number]\n      [last_Call-ID:]\n      [last_CSeq:]\n"
                   "      Contact: <sip:sipp@peer.test:[local_port]>\n      Content-Length: 0\n\n    ]]>\n  </send>\n";
  std::string xml = qt::Recv("INVITE") + ok + qt::Recv("ACK") + qt::Recv("BYE") + qt::Reply(200, "OK", "", false);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  ASSERT_EQ(Call(sp), QS_OK);
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_CONNECTED, seconds(10)));
  ASSERT_EQ(OnStack([&] { return stack->calls().Disconnect(leg); }), QS_OK);
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "the ACK and the BYE reached the named Contact";
}

/* The peer's Contact names its host, and our first request to it in the
 * dialog is a re-INVITE, an UPDATE or an OPTIONS: the request waits for
 * the name's lookup and goes to the address found (RFC 3261 12.2.1.1,
 * RFC 3263 4), and so does the BYE after it. */
class NamedTarget : public CallLegs, public ::testing::WithParamInterface<const char*> {};

TEST_P(NamedTarget, OurInDialogRequestReachesTheNamedContact) {
  REQUIRE_SIPP();
  const std::string method = GetParam();
  qt::DnsResponder dns;
  dns.AddA("peer.test", "127.0.0.1");
  // The delay makes the wait visible: for 200 ms there is no address, and the request must neither
  // fail nor be lost in that time.
  dns.Delay("peer.test", milliseconds(200));
  Start(true, 20);
  ASSERT_EQ(OnStack([&] { return stack->resolver().SetServers(dns.server().c_str()); }), QS_OK);
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    if (s != qs::CALL_LEG_STATE_OFFERING) return;
    // The call comes from SIPp, so Call is not used, and the leg for the later request is taken
    // from the offering event.
    leg = l;
    l->outbound()->SetBody("application/sdp", "v=0\r\n", 5);
    EXPECT_EQ(stack->calls().Accept(l), QS_OK);
  };
  // Our own re-INVITE also gets a 2xx under manual ACK, so the owner has to send that ACK as well;
  // for UPDATE and OPTIONS this state does not matter.
  on_modify = [this](qs::CallLeg* l, qs::ModifyState s, qs::CallLegReason) {
    if (s == qs::MODIFY_STATE_REINVITE_REMOTE_ACCEPTED) stack->calls().Ack(l);
  };
  // Puts the name in place of the first Contact of SIPp's usual form and keeps the port. A text
  // without that form comes back unchanged.
  auto named = [](std::string x) {
    const std::string from = "<sip:sipp@[local_ip]:[local_port];transport=[transport]>";
    size_t p = x.find(from);
    if (p != std::string::npos) x.replace(p, from.size(), "<sip:sipp@peer.test:[local_port]>");
    return x;
  };
  // The INVITE and the ACK both pass through named, and the leg's target is then peer.test when
  // the test sends its own request. Only a re-INVITE is answered with a body and followed by an
  // ACK.
  std::string xml = named(qt::UacInvite("", true)) + qt::RecvResponse(100, true) +
                    "  <recv response=\"200\" rrs=\"true\" />\n" + named(qt::UacRequest("ACK", 1)) +
                    qt::Recv(method.c_str()) + qt::Reply(200, "OK", "", false, method == "INVITE");
  if (method == "INVITE") xml += qt::Recv("ACK");
  xml += qt::Recv("BYE") + qt::Reply(200, "OK", "", false);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, true, &sp));
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_CONNECTED, seconds(10))) << ::testing::PrintToString(States());
  // SendInCall reports its result through this variable; the -1 stays if it is not set, and the
  // assertion fails.
  int rc = -1;
  ASSERT_EQ(OnStack([&] {
              if (method == "INVITE") {
                leg->outbound()->SetBody("application/sdp", "v=0\r\n", 5);
                return stack->calls().Modify(leg);
              }
              stack->calls().SendInCall(leg, method.c_str(), &rc);
              return rc;
            }),
            QS_OK);
  /* the 200 to our request: the re-INVITE's is a message of the call,
   * the others end their transactions */
  auto answered = [&] {
    std::lock_guard<std::mutex> hold(lock);
    for (const Ev& e : events)
      if (method == "INVITE" ? e.kind == 'R' && e.a == 200
                             : e.kind == 'T' && e.a == qs::LEG_TRANSC_CLIENT_FINAL_RESPONSE_RCVD)
        return true;
    return false;
  };
  auto end = steady_clock::now() + seconds(10);
  while (!answered() && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(answered()) << method << " did not reach the named Contact: "
                          << ::testing::PrintToString(Modifies());
  // The 200 is recorded on arrival, before the hook has sent the ACK. The wait lets that ACK leave
  // first, since the scenario expects the ACK and then the BYE.
  if (method == "INVITE") std::this_thread::sleep_for(milliseconds(100)); /* its ACK */
  ASSERT_EQ(OnStack([&] { return stack->calls().Disconnect(leg); }), QS_OK);
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << method << " and the BYE reached the named Contact";
}

INSTANTIATE_TEST_SUITE_P(Methods, NamedTarget, ::testing::Values("INVITE", "UPDATE", "OPTIONS"),
                         [](const auto& i) { return std::string(i.param); });

/* A reliable 180 whose Contact names the peer's host: its PRACK waits for
 * the lookup and reaches the address found. */
TEST_F(CallLegs, ThePrackOfAReliable180GoesToItsNamedContact) {
  REQUIRE_SIPP();
  qt::DnsResponder dns;
  dns.AddA("peer.test", "127.0.0.1");
  Start();
  ASSERT_EQ(OnStack([&] { return stack->resolver().SetServers(dns.server().c_str()); }), QS_OK);
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    if (s == qs::CALL_LEG_STATE_REMOTE_ACCEPTED) stack->calls().Ack(l);
    if (s == qs::CALL_LEG_STATE_CONNECTED) stack->calls().Disconnect(l);
  };
  auto named = [](std::string x) {
    const std::string from = "<sip:sipp@[local_ip]:[local_port];transport=[transport]>";
    size_t p = x.find(from);
    if (p != std::string::npos) x.replace(p, from.size(), "<sip:sipp@peer.test:[local_port]>");
    return x;
  };
  // Both the 180 and the 200 name the host, so the PRACK depends on the lookup before the call is
  // answered, and the ACK and BYE after it.
  std::string xml = qt::SaveInvite() + named(qt::Reply(180, "Ringing", "Require: 100rel\n      RSeq: 7")) +
                    qt::Recv("PRACK") + qt::Reply(200, "OK", "", false) + named(qt::InviteReply(200, "OK")) +
                    qt::Recv("ACK") + qt::Recv("BYE") + qt::Reply(200, "OK", "", false);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  ASSERT_EQ(Call(sp), QS_OK);
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "the PRACK, the ACK and the BYE reached the named Contact";
}

/* A re-INVITE that cannot leave (the peer's target refresh named a host
 * the re-INVITE has no address for) is a network error: modify
 * MSG_SEND_FAILURE / NETWORK_ERROR; once the owner gives up its
 * addresses, IDLE / GIVE_UP_DNS follows, and the owner's BYE reaches the
 * peer where the call came from. */
TEST_F(CallLegs, AReinviteThatCannotLeaveEndsInGiveUpDns) {
  REQUIRE_SIPP();
  /* the name is looked up first: the test's DNS fails it at once */
  qt::DnsResponder dns;
  // The name fails at the local responder, so the result does not depend on the machine's own DNS
  // or on a long time-out.
  dns.Fail("nowhere.invalid");
  Start(true, 20);
  ASSERT_EQ(OnStack([&] { return stack->resolver().SetServers(dns.server().c_str()); }), QS_OK);
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    if (s != qs::CALL_LEG_STATE_OFFERING) return;
    leg = l;
    l->outbound()->SetBody("application/sdp", "v=0\r\n", 5);
    EXPECT_EQ(stack->calls().Accept(l), QS_OK);
  };
  // The hook plays the owner in three steps. It accepts the peer's re-INVITE, which moves the
  // target to the bad name; it gives up the addresses when our own re-INVITE fails; and on the
  // idle state that follows it sets the outbound address to where the call came from and drops the
  // leg. Without that address the BYE would aim at the same dead name.
  on_modify = [this](qs::CallLeg* l, qs::ModifyState s, qs::CallLegReason r) {
    if (s == qs::MODIFY_STATE_REINVITE_RCVD) {
      l->outbound()->SetBody("application/sdp", "v=0\r\n", 5);
      EXPECT_EQ(stack->calls().Accept(l), QS_OK);
    } else if (s == qs::MODIFY_STATE_MSG_SEND_FAILURE && r == qs::CALL_LEG_REASON_NETWORK_ERROR) {
      l->GiveUpDns();
    } else if (s == qs::MODIFY_STATE_IDLE && r == qs::CALL_LEG_REASON_GIVE_UP_DNS) {
      std::string from = l->received_from().ip();
      l->SetOutboundAddress(from.c_str(), l->received_from().port(), qs::TransportType::Udp, true);
      EXPECT_EQ(stack->calls().Disconnect(l), QS_OK);
    }
  };
  // Sent by hand because its Contact must name the failing host. The From tag and Call-ID have to
  // be those of the first INVITE so that it counts as part of the dialog, and the CSeq of 2 makes
  // it a new request; its ACK then uses 2 as well.
  std::string reinvite = R"(  <send>
    <![CDATA[
      INVITE sip:qs@[remote_ip]:[remote_port] SIP/2.0
      Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]
      From: sipp <sip:sipp@[local_ip]:[local_port]>;tag=[pid]SIPpTag00[call_number]
      To: qs <sip:qs@[remote_ip]:[remote_port]>[peer_tag_param]
      Call-ID: [call_id]
      CSeq: 2 INVITE
      Contact: <sip:sipp@nowhere.invalid:5060>
      Max-Forwards: 70
      Content-Type: application/sdp
      Content-Length: [len]

      v=0
      o=sipp 1 2 IN IP4 [local_ip]
      s=-
      c=IN IP4 [local_ip]
      t=0 0
      m=audio 6000 RTP/AVP 0

    ]]>
  </send>
)";
  std::string xml = qt::UacInvite("", true) + "  <recv response=\"200\" rrs=\"true\" />\n" +
                    qt::UacRequest("ACK", 1) + reinvite + qt::RecvResponse(200) +
                    qt::UacRequest("ACK", 2) + qt::Recv("BYE") + qt::Reply(200, "OK", "", false);
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, true, &sp));
  auto has = [this](const std::string& m) {
    std::vector<std::string> all = Modifies();
    return std::find(all.begin(), all.end(), m) != all.end();
  };
  // Waits until the peer's re-INVITE is over: state 0 is idle and reason 8 the received ACK. Our
  // own re-INVITE must not start while the other is still open.
  auto end = steady_clock::now() + seconds(10);
  while (!has("0/8") && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(has("0/8")) << "the peer's re-INVITE was ACKed: " << ::testing::PrintToString(Modifies())
                          << ::testing::PrintToString(States());
  ASSERT_EQ(OnStack([&] {
              leg->outbound()->SetBody("application/sdp", "v=0\r\n", 5);
              return stack->calls().Modify(leg);
            }),
            QS_OK);
  // The test does not drop the leg itself; the Disconnect comes from the last step of on_modify.
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  EXPECT_TRUE(has("10/33")) << "the re-INVITE's network error";
  EXPECT_TRUE(has("0/35")) << "GIVE_UP_DNS";
  EXPECT_EQ(sipp.Wait(seconds(10)), 0) << "the BYE reached the peer";
}

TEST_F(CallLegs, A422IsNotifiedBeforeTheFailure) {
  REQUIRE_SIPP();
  Start();
  std::string xml = qt::Recv("INVITE") + qt::Reply(422, "Session Interval Too Small", "Min-SE: 1800") +
                    qt::Recv("ACK");
  qt::Process sipp;
  uint16_t sp = 0;
  ASSERT_TRUE(StartSipp(sipp, xml, false, &sp));
  ASSERT_EQ(Call(sp), QS_OK);
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  // The leg has terminated by now, so the notice can be read without waiting. The states show the
  // usual 4xx end with a single INVITING: the stack does not try again by itself with the longer
  // interval.
  EXPECT_EQ(Notice(), qs::SESSION_TIMER_422_RECEIVED);
  EXPECT_EQ(States(), (std::vector<std::string>{"1/0", "7/11", "9/19"}));
  EXPECT_EQ(sipp.Wait(seconds(10)), 0);
}

/* A re-INVITE through a new proxy carries Record-Route R1, R2. With the
 * flag set the route set stays (the BYE carries no Route) and the 200
 * echoes R1, R2 in order; the next re-INVITE without Record-Route gets a
 * 200 without. With it clear the BYE is routed through R1, R2. */
class ReinviteRecordRoute : public CallLegs, public ::testing::WithParamInterface<bool> {};

// Cuts SIPp's message log into the messages it received. Each piece starts at the first line of
// the message, so the caller can tell a response or a BYE by how the text begins, and it runs up
// to the next mark. A file that can't be read gives an empty list.
std::vector<std::string> Received(const std::string& file) {
  std::ifstream in(file);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> r;
  const std::string mark = "message received";
  size_t p = all.find(mark);
  while (p != std::string::npos) {
    // Goes to the end of the line with the mark; the loop below then passes over empty lines so
    // that the piece starts with the message.
    size_t start = all.find('\n', p);
    while (start + 1 < all.size() && all[start + 1] == '\n') ++start;
    size_t next = all.find(mark, p + 1);
    r.push_back(all.substr(start + 1, next == std::string::npos ? std::string::npos : next - start - 1));
    p = next;
  }
  return r;
}

TEST_P(ReinviteRecordRoute, RouteSetAndEchoFollowTheFlag) {
  REQUIRE_SIPP();
  ignore_rr = GetParam();
  Start();
  // Touched only by on_modify on the stack's thread, so it needs no lock.
  int acked = 0;
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    if (s == qs::CALL_LEG_STATE_OFFERING) stack->calls().Accept(l);
  };
  on_modify = [&](qs::CallLeg* l, qs::ModifyState s, qs::CallLegReason r) {
    // Each re-INVITE gets a 180 and a 200, which is why at least two responses are counted for
    // each below.
    if (s == qs::MODIFY_STATE_REINVITE_RCVD) {
      stack->calls().Provisional(l, 180, false);
      stack->calls().Accept(l);
    }
    // The count goes up only when a re-INVITE has been ACKed, as the && tests the state and reason
    // first. The second ACK, the one with CSeq 3, starts the BYE.
    if (s == qs::MODIFY_STATE_IDLE && r == qs::CALL_LEG_REASON_REMOTE_ACK && ++acked == 2)
      stack->calls().Disconnect(l);
  };
  // Both routes point to SIPp's own port, so a BYE routed through them still arrives there. The r
  // parameter tells the two apart. The line break with six blanks keeps the second header aligned
  // inside the scenario's message.
  std::string rr =
      "Record-Route: <sip:127.0.0.1:[local_port];lr;r=1>\n"
      "      Record-Route: <sip:127.0.0.1:[local_port];lr;r=2>";
  std::string xml = qt::UacInvite("", true) + qt::RecvResponse(200) + qt::UacRequest("ACK", 1) +
                    qt::Pause(30) + qt::UacRequest("INVITE", 2, rr) + qt::RecvResponse(180) +
                    qt::RecvResponse(200) + qt::UacRequest("ACK", 2) + qt::Pause(30) +
                    qt::UacRequest("INVITE", 3) + qt::RecvResponse(180) + qt::RecvResponse(200) +
                    qt::UacRequest("ACK", 3) + qt::Recv("BYE") + qt::Reply(200, "OK", "", false);
  qt::Process sipp;
  uint16_t sp = 0;
  std::string file;
  ASSERT_TRUE(StartSipp(sipp, xml, true, &sp, &file));
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_TERMINATED, seconds(10)));
  // The log is read only after SIPp has ended, so it is complete.
  ASSERT_EQ(sipp.Wait(seconds(10)), 0);
  std::string r1 = "Record-Route: <sip:127.0.0.1:" + std::to_string(sp) + ";lr;r=1>";
  std::string r2 = "Record-Route: <sip:127.0.0.1:" + std::to_string(sp) + ";lr;r=2>";
  int responses2 = 0, responses3 = 0, byes = 0;
  for (const std::string& m : Received(file)) {
    bool reinvite2 = m.find("CSeq: 2 INVITE") != std::string::npos;
    bool reinvite3 = m.find("CSeq: 3 INVITE") != std::string::npos;
    // Only responses are checked here, picked out by their first word; the CSeq tells which
    // re-INVITE they answer.
    if (m.rfind("SIP/2.0 ", 0) == 0 && (reinvite2 || reinvite3)) {
      size_t a = m.find(r1), b = m.find(r2);
      if (reinvite2 && GetParam()) {
        // Both must be there and R1 must come first, since the order of Record-Route is the order
        // of the path.
        EXPECT_TRUE(a != std::string::npos && b != std::string::npos && a < b) << m;
      } else if (reinvite3 && GetParam()) {
        EXPECT_EQ(m.find("Record-Route"), std::string::npos) << m;
      }
      ++(reinvite2 ? responses2 : responses3);
    }
    if (m.rfind("BYE ", 0) == 0) {
      // The line break before Route keeps a Record-Route header from matching.
      bool routed = m.find("\nRoute: ") != std::string::npos;
      EXPECT_EQ(routed, !GetParam()) << m;
      ++byes;
    }
  }
  /* a 200 or BYE may come twice: retransmitted before its answer */
  EXPECT_GE(responses2, 2) << "180 and 200";
  EXPECT_GE(responses3, 2);
  EXPECT_GE(byes, 1);
}

INSTANTIATE_TEST_SUITE_P(Flag, ReinviteRecordRoute, ::testing::Values(true, false),
                         [](const auto& i) { return std::string(i.param ? "Set" : "Clear"); });

/* A scripted UDP peer for requests SIPp cannot repeat as they stand
 * (the same branch again, the same request on two branches). */
class RawUdp {
 public:
  // Binds to a free loopback port and reads it back, as the peer must write its port into its Via
  // and Contact.
  RawUdp() {
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &l);
    m_port = ntohs(a.sin_port);
  }
  ~RawUdp() { close(m_fd); }
  uint16_t port() const { return m_port; }
  void Send(const std::string& text, uint16_t to) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(m_fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  /* The next datagram within the limit; empty when none came. */
  std::string Recv(milliseconds limit) {
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
    char buf[8192];
    ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    // A receive error and an empty datagram both come back as an empty string, the same as no
    // datagram in time.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  /* The next response with that status, skipping others. */
  std::string RecvStatus(int status, milliseconds limit) {
    // Reads in steps of 50 ms, so it can run past the limit by about one step. The 12 characters
    // compared are "SIP/2.0 ", three digits and a blank, as in "SIP/2.0 200 ". What is passed over
    // goes into skipped, which the tests print when the expected response did not come.
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      std::string m = Recv(milliseconds(50));
      if (m.compare(0, 12, "SIP/2.0 " + std::to_string(status) + " ") == 0) return m;
      if (!m.empty()) skipped += m;
    }
    return "";
  }

 private:
  int m_fd = -1;
  uint16_t m_port = 0;

 public:
  std::string skipped; /* what RecvStatus passed over */
};

// Two calls that differ only in branch give the same From tag, Call-ID and CSeq, which is what
// makes the second a merged request; two with the same branch give an exact copy.
std::string RawInvite(uint16_t from_port, uint16_t to_port, const std::string& branch) {
  std::string me = "127.0.0.1:" + std::to_string(from_port);
  return "INVITE sip:fax@127.0.0.1:" + std::to_string(to_port) + " SIP/2.0\r\n"
         "Via: SIP/2.0/UDP " + me + ";branch=" + branch + "\r\n"
         "From: <sip:peer@" + me + ">;tag=pt1\r\nTo: <sip:fax@127.0.0.1>\r\n"
         "Call-ID: copy-1@127.0.0.1\r\nCSeq: 1 INVITE\r\nContact: <sip:peer@" + me + ">\r\n"
         "Max-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

// Returns the first such header as a whole line, name included and without its line end, or an
// empty string. The leading CR LF ties the match to the start of a line, so "To" does not match
// inside another header.
std::string HeaderLine(const std::string& msg, const std::string& name) {
  size_t p = msg.find("\r\n" + name + ":");
  if (p == std::string::npos) return "";
  size_t e = msg.find("\r\n", p + 2);
  return msg.substr(p + 2, e - p - 2);
}

/* A copy of the INVITE that comes after its 2xx was ACKed is absorbed:
 * no second call, no answer (RFC 6026 7.1). */
TEST_F(CallLegs, AnInviteCopyAfterTheAckIsNoSecondCall) {
  Start(true, 20);
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    if (s == qs::CALL_LEG_STATE_OFFERING) {
      EXPECT_EQ(stack->calls().Accept(l), QS_OK);
    }
  };
  RawUdp peer;
  const std::string invite = RawInvite(peer.port(), port, "z9hG4bKcopy1");
  peer.Send(invite, port);
  std::string ok = peer.RecvStatus(200, milliseconds(5000));
  ASSERT_FALSE(ok.empty()) << peer.skipped;
  std::string me = "127.0.0.1:" + std::to_string(peer.port());
  // The ACK of a 2xx is a transaction of its own and so has a new branch. It takes the To line
  // from the 200 because the stack's tag in it identifies the dialog.
  std::string ack = "ACK sip:fax@127.0.0.1:" + std::to_string(port) + " SIP/2.0\r\n"
                    "Via: SIP/2.0/UDP " + me + ";branch=z9hG4bKack1\r\n"
                    "From: <sip:peer@" + me + ">;tag=pt1\r\n" + HeaderLine(ok, "To") + "\r\n"
                    "Call-ID: copy-1@127.0.0.1\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  peer.Send(ack, port);
  ASSERT_TRUE(WaitState(qs::CALL_LEG_STATE_CONNECTED, seconds(5)));
  // Lets copies of the 200 that crossed the ACK arrive and then reads until 50 ms pass without
  // one; otherwise such a copy would look like an answer to the repeated INVITE.
  std::this_thread::sleep_for(milliseconds(200));
  while (!peer.Recv(milliseconds(50)).empty()) {
  } /* 2xx copies sent before the ACK arrived */
  peer.Send(invite, port);
  EXPECT_EQ(peer.Recv(milliseconds(400)), "") << "the copy is not answered";
  std::lock_guard<std::mutex> hold(lock);
  int created = 0;
  // Adds 1 for each created leg, as the comparison gives 0 or 1. The lock is held since the
  // stack's thread is still running.
  for (const Ev& e : events) created += e.kind == 'C';
  EXPECT_EQ(created, 1) << "one call";
}

/* The same INVITE on a second branch (merged upstream) gets 482 while
 * the first is being served (RFC 3261 8.2.2.2). */
TEST_F(CallLegs, AMergedInviteGets482) {
  Start(true, 20);
  on_state = [this](qs::CallLeg* l, qs::CallLegState s, qs::CallLegReason) {
    if (s == qs::CALL_LEG_STATE_OFFERING) {
      // Only rung and not accepted, so the first INVITE is still being served when the second
      // arrives.
      EXPECT_EQ(stack->calls().Provisional(l, 180, false), QS_OK);
    }
  };
  RawUdp peer;
  peer.Send(RawInvite(peer.port(), port, "z9hG4bKpath1"), port);
  // Waits for the 180 so that the first INVITE is known to the stack before the one on the other
  // branch is sent.
  ASSERT_FALSE(peer.RecvStatus(180, milliseconds(5000)).empty()) << peer.skipped;
  peer.Send(RawInvite(peer.port(), port, "z9hG4bKpath2"), port);
  std::string merged = peer.RecvStatus(482, milliseconds(3000));
  ASSERT_FALSE(merged.empty()) << peer.skipped;
  // A response repeats the Via of its request, so the second branch in it shows that the 482
  // answers the second INVITE and not the first.
  EXPECT_NE(merged.find("z9hG4bKpath2"), std::string::npos) << merged;
  std::lock_guard<std::mutex> hold(lock);
  int created = 0;
  for (const Ev& e : events) created += e.kind == 'C';
  EXPECT_EQ(created, 1);
}

}  // namespace
