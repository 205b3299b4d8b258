/* The library as the host uses it: open on 127.0.0.1 with ports the
 * system hands out, resolve names through command 19, exchange OPTIONS
 * with SIPp, close, and leave no thread; the results of the exported
 * functions in the closed and open states. */
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "cipi_api_internal.h"
#include "cipi_call.h"
#include "cipi_channel.h"
#include "cipi_channel_mgr.h"
#include "cipi_event_queue.h"
#include "cipi_media.h"
#include "cipi_module.h"
#include "cipi_reg_client.h"
#include "qeltsip_harness.h"
#include "sipp_scenarios.h"
#include "stack/qs_message.h"
#include "stack/qs_stack.h"

namespace {

using namespace std::chrono;

// The library keeps its state for the whole process, so the fixture resets it before and after
// each test. A test adds its own keys first and then calls Open, which reads them through the
// callback; trace collects what the library logs, and dns answers its name queries locally.
class Library : public ::testing::Test {
 protected:
  void SetUp() override {
    CipiResetLibraryState();
    // With ports handed out by the system, a test does not depend on 5060 being free on the
    // machine.
    CipiChannelMgrSetEphemeralPorts(true);
    CipiChannelMgrSetDnsServers(dns.server().c_str());
    dns.AddA("both.test", "192.0.2.50");
    dns.AddAAAA("both.test", "2001:db8::50");
    dns.AddA("a-only.test", "192.0.2.60");
    dns.Fail("fail.test");
    // This is also the size of the channel pool: tests that keep this value expect 4 free channels
    // once everything has been given back.
    keys.Set("sip_max_sessions", "4");
    keys.Set("sip_Contact", "127.0.0.1");
    keys.Set("sip_tcp_enable", "true");
    CIPI_SetTrace(4);
  }
  void TearDown() override {
    // Runs while keys, trace and dns still exist, since the fixture's members are destroyed only
    // after TearDown. For a test that never opened the library, or has closed it already, this
    // returns 5, which is ignored.
    CIPI_CloseLibrary(0);
    CipiChannelMgrSetEphemeralPorts(false);
    CipiChannelMgrSetDnsServers("");
    CipiResetLibraryState();
    CIPI_SetTrace(1);
  }
  // Returns the open's result unchecked, because several tests expect it to fail.
  int Open() {
    char version[50], build[50];
    return CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build);
  }
  qt::KeyTable keys;
  qt::TraceCapture trace;
  qt::DnsResponder dns;
};

TEST_F(Library, ClosedLibraryAnswersNotInitialized) {
  /* a failed open stores the callbacks of the attempt */
  keys.Set("sip_100_call_not_answered", "TRUE");
  EXPECT_EQ(Open(), 8);
  // Event records are large, roughly 87 kB each going by the 179 MB for 2048 of them named further
  // down, so the tests keep them on the heap.
  std::unique_ptr<CIPI_evt> evt(new CIPI_evt);
  CIPI_stats st;
  std::unique_ptr<CIPI_cmd> cmd(new CIPI_cmd{});
  EXPECT_EQ(CIPI_GetEvent(0, evt.get()), 5);
  EXPECT_EQ(CIPI_GetStats(&st), 5);
  EXPECT_EQ(CIPI_SendCommand(cmd.get()), 5);
  // The closed state decides the result even for a null command, yet the null is still traced. The
  // check below can see that line only because the failed open left its trace callback in place.
  EXPECT_EQ(CIPI_SendCommand(nullptr), 5);
  EXPECT_EQ(CIPI_ReconfigureLibrary(), 5);
  EXPECT_EQ(CIPI_CloseLibrary(0), 5);
  EXPECT_TRUE(trace.Contains("Null command is received ZfkCallRef=?, CallContext=?"));
}

TEST_F(Library, ErrorStringsAndCapability) {
  char buf[64];
  // The size counts the terminator: 10 bytes leave room for nine characters, so the text is cut
  // after "Null poin" and the call still returns 0.
  EXPECT_EQ(CIPI_GetErrorString(-2, 10, buf), 0);
  EXPECT_STREQ(buf, "Null poin");
  EXPECT_EQ(CIPI_GetErrorString(-1, sizeof buf, buf), 0);
  EXPECT_STREQ(buf, "Cannot allocate new call");
  // A code without a text gives 6, while a null buffer gives 1 even for a negative code.
  EXPECT_EQ(CIPI_GetErrorString(0, sizeof buf, buf), 6);
  EXPECT_EQ(CIPI_GetErrorString(-3, sizeof buf, nullptr), 1);
  int32_t cap = 0;
  EXPECT_EQ(CIPI_CapabilityQuery(0, 0, &cap), 0);
  EXPECT_EQ(cap, 1);
  char vendor[50], name[50], ver[50];
  CIPI_QueryLibraryInfo(vendor, name, ver);
  EXPECT_STREQ(name, "SIP");
}

TEST_F(Library, NullCallbacksOrBuffersAndBadConfiguration) {
  char version[50], build[50];
  // The keys are still valid here, so -2 comes from the missing buffer or callback alone; a
  // refused key value gives 8 instead.
  EXPECT_EQ(CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, nullptr), -2);
  EXPECT_EQ(CIPI_OpenLibrary(nullptr, qt::KeyTable::Callback, 0, version, build), -2);
  keys.Set("sip_ip_preference", "Ipv4_only");
  EXPECT_EQ(Open(), 8);
  EXPECT_TRUE(trace.Contains("Invalid value specified for 'sip_ip_preference' setting"));
  EXPECT_EQ(CIPI_CloseLibrary(0), 5) << "a failed open leaves it closed";
}

TEST_F(Library, FipsWithSecureRtpFailsTheOpen) {
  keys.Set("fips_enable", "true");
  keys.Set("srtp_enabled", "true");
  // Each of the two settings is a valid value, so this is not the 8 of a refused key but a general
  // failure, explained in the trace.
  EXPECT_EQ(Open(), 1);
  EXPECT_TRUE(trace.Contains("FIPS enable failure")) << trace.All();
}

TEST_F(Library, OpensResolvesAnswersOptionsClosesAndLeavesNoThread) {
  // Taken before the open as the baseline for the thread count after the close at the end of the
  // test.
  int threads = qt::ThreadCount();
  char version[50], build[50];
  // Cleared so that the check of the first character sees what the open wrote and not leftover
  // stack bytes.
  memset(build, 0, sizeof build);
  ASSERT_EQ(CIPI_OpenLibrary(qt::TraceCapture::Callback, qt::KeyTable::Callback, 0, version, build), 0)
      << trace.All();
  EXPECT_EQ(build[0], ' ');
  EXPECT_EQ(Open(), 0) << "a second open does nothing";
  uint16_t port = CipiChannelMgrGetLocalPort();
  ASSERT_NE(port, 0);
  ASSERT_NE(port, 5060) << "the system handed the port out";

  std::unique_ptr<CIPI_evt> evt(new CIPI_evt);
  // With a wait of 0 an open library answers 3 at once when no event is queued; 5 is kept for the
  // closed state.
  EXPECT_EQ(CIPI_GetEvent(0, evt.get()), 3);

  // A destination may carry a user part, which is dropped for the lookup. A name that cannot be
  // resolved is no error of the command: it completes with an event like the others, with both
  // found flags 0.
  struct Lookup {
    const char* destination;
    uint8_t v4, v6;
  } lookups[] = {{"fax@both.test", 1, 1}, {"a-only.test", 1, 0}, {"fail.test", 0, 0}};
  for (const Lookup& l : lookups) {
    std::unique_ptr<CIPI_cmd> cmd(new CIPI_cmd{});
    cmd->command = Command_CIPI_DNSLookup;
    // An arbitrary value that the library only has to hand back in the events of this channel.
    cmd->call_reference = reinterpret_cast<void*>(0x77);
    snprintf(cmd->u.call.destination, sizeof cmd->u.call.destination, "%s", l.destination);
    ASSERT_EQ(CIPI_SendCommand(cmd.get()), 0) << l.destination;
    // The command came in without a channel, so the library made one and wrote its handle back
    // into the command.
    ASSERT_NE(cmd->channel, nullptr);
    ASSERT_TRUE(qt::WaitForEvent(Event_CIPI_DNSLookupComplete, evt.get(), seconds(10))) << l.destination;
    EXPECT_EQ(evt->channel, cmd->channel);
    EXPECT_EQ(evt->call_reference, reinterpret_cast<void*>(0x77));
    EXPECT_EQ(evt->u.dns.ipv4_found, l.v4) << l.destination;
    EXPECT_EQ(evt->u.dns.ipv6_found, l.v6) << l.destination;
    // The same record is sent again and still holds the handle, so the release reaches the channel
    // of this lookup. The Released event then carries a null channel, as the handle is no longer
    // valid.
    cmd->command = Command_CIPI_Release;
    EXPECT_EQ(CIPI_SendCommand(cmd.get()), 0);
    ASSERT_TRUE(qt::WaitForEvent(Event_CIPI_Released, evt.get(), seconds(5)));
    EXPECT_EQ(evt->channel, nullptr);
  }
  EXPECT_EQ(CipiChannelMgrFreeChannels(), 4) << "every channel went back";

  /* an unknown command after a channel exists: 2, and the trace line */
  std::unique_ptr<CIPI_cmd> cmd(new CIPI_cmd{});
  cmd->command = 40;
  EXPECT_EQ(CIPI_SendCommand(cmd.get()), 2);
  EXPECT_TRUE(trace.Contains("Unknown command 40 is received"));

  {
    /* an out-of-call OPTIONS is answered with the methods and body type */
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The Via names port 9, but the socket is not bound to it. The answer can arrive here only if
    // the library sends it back to the address the request came from.
    std::string req =
        "OPTIONS sip:fax@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bKraw1\r\n"
        "From: <sip:t@127.0.0.1>;tag=1\r\nTo: <sip:fax@127.0.0.1>\r\nCall-ID: raw1@127.0.0.1\r\n"
        "CSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    ASSERT_GT(sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    timeval tv{5, 0};
    // Without a time limit a missing answer would block the test forever; now recv fails after
    // five seconds.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096] = {};
    // One byte is left out of the zeroed buffer, so the text stays terminated for the strlen
    // below.
    ASSERT_GT(recv(fd, buf, sizeof buf - 1, 0), 0);
    close(fd);
    std::unique_ptr<qs::Message> answer(qs::Message::Parse(buf, strlen(buf)));
    ASSERT_TRUE(answer) << buf;
    EXPECT_EQ(answer->status(), 200);
    std::string v;
    std::string allow;
    // Allow may come as several values; they are read by rising index until none is left and
    // joined with commas, so the check covers both the set of methods and their order.
    for (int i = 0; answer->GetHeaderByName("Allow", i, &v); ++i) allow += (i ? "," : "") + v;
    EXPECT_EQ(allow, "INVITE,ACK,CANCEL,BYE,OPTIONS");
    EXPECT_TRUE(answer->GetHeaderByName("Accept", 0, &v));
    EXPECT_EQ(v, "application/sdp");
  }

  std::string sipp = qt::FindProgram("sipp");
  // SIPp is optional: without it this part is a failure where the peer programs are required, and
  // otherwise only a printed note, so the rest of the test still runs.
  if (!sipp.empty()) {
    qt::Process p;
    std::string sc = qt::WriteScenario("uac.xml", qt::UacOptions());
    uint16_t sp = qt::FreePort();
    // SIPp makes one call and gives up by itself after 10 seconds, before the 15 seconds allowed
    // below run out, so a lost answer shows up as its exit code.
    ASSERT_TRUE(p.Start({sipp, "-sf", sc, "-i", "127.0.0.1", "-p", std::to_string(sp), "-m", "1",
                         "-timeout", "10s", "-nostdin", "-nd", "-t", "u1",
                         "127.0.0.1:" + std::to_string(port)},
                        sc + ".log"));
    EXPECT_EQ(p.Wait(seconds(15)), 0) << "SIPp got 200 for its OPTIONS";
    CIPI_stats st;
    EXPECT_EQ(CIPI_GetStats(&st), 0);
    EXPECT_GE(st.received, 1u);
  } else if (pyrn_test::PeersRequired()) {
    ADD_FAILURE() << "the OPTIONS exchange: " << pyrn_test::MissingPeerMessage("sipp", "sip-tester");
  } else {
    std::cout << "[  SKIPPED ] the OPTIONS exchange: sipp is not installed\n";
  }

  // Starts at -1, which none of the expected results uses, so a reader that never stored its
  // result cannot pass for one that got 3.
  std::atomic<int> rc{-1};
  std::thread reader([&] {
    std::unique_ptr<CIPI_evt> e(new CIPI_evt);
    rc = CIPI_GetEvent(60000, e.get());
  });
  // Waits up to about five seconds until the reader is really blocked in the queue. If the close
  // came first, the reader would find the library closed and get 5 instead of 3.
  for (int i = 0; i < 5000 && CipiEventQueueWaitingReaders() == 0; ++i)
    std::this_thread::sleep_for(milliseconds(1));
  // An EXPECT on purpose fits here: an ASSERT would leave the function before the join, and
  // destroying a thread that is still joinable ends the process.
  EXPECT_EQ(CIPI_CloseLibrary(0), 0);
  reader.join();
  EXPECT_EQ(rc.load(), 3) << "close frees the waiting reader";
  EXPECT_EQ(CIPI_GetEvent(0, evt.get()), 5);
  EXPECT_EQ(qt::ThreadCountSettled(threads), threads) << "no thread is left";
}

TEST_F(Library, ReleasingALookupInFlightForgetsIt) {
  dns.AddA("slow.test", "192.0.2.70");
  dns.AddAAAA("slow.test", "2001:db8::70");
  // The delay keeps the answer back long enough for the release to overtake it.
  dns.Delay("slow.test", milliseconds(150));
  ASSERT_EQ(Open(), 0) << trace.All();
  std::unique_ptr<CIPI_cmd> cmd(new CIPI_cmd{});
  cmd->command = Command_CIPI_DNSLookup;
  snprintf(cmd->u.call.destination, sizeof cmd->u.call.destination, "slow.test");
  ASSERT_EQ(CIPI_SendCommand(cmd.get()), 0);
  cmd->command = Command_CIPI_Release;
  ASSERT_EQ(CIPI_SendCommand(cmd.get()), 0);
  std::unique_ptr<CIPI_evt> evt(new CIPI_evt);
  ASSERT_TRUE(qt::WaitForEvent(Event_CIPI_Released, evt.get(), seconds(5)));
  /* the late answer arrives, and nothing is reported for the gone channel */
  auto end = steady_clock::now() + milliseconds(600);
  while (steady_clock::now() < end) {
    int rc = CIPI_GetEvent(100, evt.get());
    if (rc == 0) {
      EXPECT_NE(evt->event, Event_CIPI_DNSLookupComplete);
    }
  }
  // Shows that a query did reach the responder, so the lookup was really under way and not dropped
  // before it began.
  EXPECT_GE(dns.queries(), 1);
  EXPECT_EQ(CipiChannelMgrFreeChannels(), 4);
}

TEST_F(Library, AnIPv4QueryThatCannotStartStillCompletesTheLookup) {
  ASSERT_EQ(Open(), 0) << trace.All();
  // One query may still start and the next one fails. The IPv6 address is found and the IPv4
  // address is not, so the lookup asks for IPv6 first.
  CipiChannelMgrStack()->resolver().FailResolvesAfter(1);
  std::unique_ptr<CIPI_cmd> cmd(new CIPI_cmd{});
  cmd->command = Command_CIPI_DNSLookup;
  snprintf(cmd->u.call.destination, sizeof cmd->u.call.destination, "both.test");
  ASSERT_EQ(CIPI_SendCommand(cmd.get()), 0);
  std::unique_ptr<CIPI_evt> evt(new CIPI_evt);
  ASSERT_TRUE(qt::WaitForEvent(Event_CIPI_DNSLookupComplete, evt.get(), seconds(10)))
      << "the host is told although the IPv4 query never ran";
  EXPECT_EQ(evt->u.dns.ipv6_found, 1);
  EXPECT_EQ(evt->u.dns.ipv4_found, 0);
  EXPECT_TRUE(trace.Contains("CipiChannelDNSLookupEventHandler - ResolverResolveExt"));
}

/* A user header that would become more than one header is refused with
 * 10: the channel made for the command goes back to the pool unseen, and
 * a channel given again keeps what it held before. */
TEST_F(Library, InjectedUserHeadersAreRefusedAndNothingIsKept) {
  // The pool is smaller than the list of bad headers: if each refusal kept its channel, the third
  // command would already find no channel left.
  keys.Set("sip_max_sessions", "2");
  ASSERT_EQ(Open(), 0) << trace.All();
  int free_before = CipiChannelMgrFreeChannels();
  // Covers line breaks in the middle and at the end of a value, and names that are empty or hold a
  // space, a colon or a line break.
  const struct {
    const char* name;
    const char* value;
  } bad[] = {{"X-A", "v\r\nVia: SIP/2.0/UDP evil"}, {"X-A", "line\nbreak"}, {"X-A", "cr\r"},
             {"Bad Name", "v"}, {"X-A:", "v"}, {"", "v"}, {"X\r\nY", "v"}};
  for (const auto& b : bad) {
    std::unique_ptr<CIPI_cmd> a(new CIPI_cmd{});
    a->command = Command_CIPI_SetUserSIPHeaders;
    // A good header stands before the bad one, so a refusal shows that the list is judged as a
    // whole and not header by header.
    a->u.user_headers.count = 2;
    snprintf(a->u.user_headers.headers[0].name, 64, "X-Good");
    snprintf(a->u.user_headers.headers[0].value, 128, "fine");
    snprintf(a->u.user_headers.headers[1].name, 64, "%s", b.name);
    snprintf(a->u.user_headers.headers[1].value, 128, "%s", b.value);
    EXPECT_EQ(CIPI_SendCommand(a.get()), Error_CIPI_InvalidParameter) << b.name << " " << b.value;
    EXPECT_EQ(a->channel, nullptr);
    EXPECT_EQ(CipiChannelMgrFreeChannels(), free_before) << "no channel is held";
  }
  std::unique_ptr<CIPI_evt> evt(new CIPI_evt);
  EXPECT_NE(CIPI_GetEvent(0, evt.get()), 0) << "no Released for a channel the host never had";
  /* a good list, then a bad one on the same channel: the good one stays */
  std::unique_ptr<CIPI_cmd> a(new CIPI_cmd{});
  a->command = Command_CIPI_SetUserSIPHeaders;
  a->u.user_headers.count = 6; /* only the first five are read */
  for (int i = 0; i < 5; ++i) {
    snprintf(a->u.user_headers.headers[i].name, 64, "X-%d", i);
    snprintf(a->u.user_headers.headers[i].value, 128, "v");
  }
  /* a bad sixth entry just past the record's five, where a reader of
   * count entries would find it (inside the command's union) */
  char* sixth = reinterpret_cast<char*>(&a->u.user_headers) + sizeof a->u.user_headers;
  // Makes sure that the extra entry written next stays inside the command's union.
  ASSERT_LE(sixth + 64, reinterpret_cast<char*>(&a->u) + sizeof a->u);
  snprintf(sixth, 64, "bad name");
  ASSERT_EQ(CIPI_SendCommand(a.get()), 0);
  CipiChannel* c = static_cast<CipiChannel*>(a->channel);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->user_header_count, 5);
  EXPECT_EQ(CipiChannelSetUserSIPHeaders(c, &a->u.user_headers), 0);
  a->u.user_headers.count = 1;
  snprintf(a->u.user_headers.headers[0].value, 128, "x\r\ny");
  // The bad list has a single entry, so if it replaced anything the count would drop from 5 to 1.
  // The stored list has to stay as it was, values included.
  EXPECT_EQ(CipiChannelSetUserSIPHeaders(c, &a->u.user_headers), Error_CIPI_InvalidParameter);
  EXPECT_EQ(c->user_header_count, 5);
  EXPECT_STREQ(c->user_headers[0].value, "v");
  a->u.user_headers.count = 0;
  EXPECT_EQ(CipiChannelSetUserSIPHeaders(c, &a->u.user_headers), 0);
  EXPECT_EQ(c->user_header_count, 5) << "a count of 0 changes nothing";
}

/* Headers the stack writes itself cannot come from the host as well: a
 * second Content-Length breaks TCP framing, a second Call-ID or CSeq
 * another dialog. Such a list is refused whole (in any case, long or
 * compact form) and nothing of it is stored; other names pass. */
TEST_F(Library, UserHeadersOwnedByTheStackAreRefused) {
  ASSERT_EQ(Open(), 0) << trace.All();
  std::unique_ptr<CIPI_cmd> a(new CIPI_cmd{});
  a->command = Command_CIPI_SetUserSIPHeaders;
  a->u.user_headers.count = 1;
  snprintf(a->u.user_headers.headers[0].name, 64, "X-Kept");
  snprintf(a->u.user_headers.headers[0].value, 128, "first");
  ASSERT_EQ(CIPI_SendCommand(a.get()), 0);
  CipiChannel* c = static_cast<CipiChannel*>(a->channel);
  ASSERT_NE(c, nullptr);
  // The single letters are SIP's compact forms, such as v for Via, i for Call-ID, m for Contact
  // and l for Content-Length. They name the same headers, so they must be refused too, in either
  // case.
  const char* const owned[] = {"Via", "From", "To", "Call-ID", "CSeq", "Contact", "Max-Forwards",
                               "Content-Length", "Content-Type", "content-length", "CALL-ID",
                               "cseq", "max-forwards", "v", "f", "t", "i", "m", "l", "c", "L",
                               "I", "V"};
  for (const char* name : owned) {
    // The allowed Subject comes first: if the list were stored up to the refused entry, X-Kept
    // would be gone from the first place.
    CIPI_user_sip_headers h{};
    h.count = 2;
    snprintf(h.headers[0].name, 64, "Subject");
    snprintf(h.headers[0].value, 128, "s");
    snprintf(h.headers[1].name, 64, "%s", name);
    snprintf(h.headers[1].value, 128, "1");
    EXPECT_EQ(CipiChannelSetUserSIPHeaders(c, &h), Error_CIPI_InvalidParameter) << name;
    EXPECT_EQ(c->user_header_count, 1) << name;
    EXPECT_STREQ(c->user_headers[0].name, "X-Kept") << name;
  }
  // Near misses: names that only contain or extend an owned name, which shows that the whole name
  // is compared. The letter s is the compact form of Subject, which the host may set.
  const char* const kept[] = {"Subject", "X-Content-Length", "X-Via", "Contacts", "s", "Supported"};
  for (const char* name : kept) {
    CIPI_user_sip_headers h{};
    h.count = 1;
    snprintf(h.headers[0].name, 64, "%s", name);
    snprintf(h.headers[0].value, 128, "v");
    EXPECT_EQ(CipiChannelSetUserSIPHeaders(c, &h), 0) << name;
    // Each accepted list replaces the one before, so the newest name is always found in the first
    // place.
    EXPECT_STREQ(c->user_headers[0].name, name);
  }
}

// Builds an offer with two audio descriptions, each with one suite and two keys. The lengths are
// in bits: 128 is a key of 16 bytes and 112 a salt of 14, together 30 bytes, which make 40
// characters in base64, the length the test expects of key_text.
void SrtpOffer(CIPI_media_offer* o) {
  memset(o, 0, sizeof *o);
  o->count = 2;
  for (int r = 0; r < 2; ++r) {
    CIPI_single_offer& e = o->offers[r];
    strcpy(e.media_class, "audio");
    e.transport = CIPI_TRANSPORT_RTP_SAVP;
    e.crypto_count = 1;
    strcpy(e.crypto[0].crypto_suite, "AES_CM_128_HMAC_SHA1_80");
    e.crypto[0].key_count = 2;
    for (int k = 0; k < 2; ++k) {
      e.crypto[0].keys[k].master_key_length = 128;
      e.crypto[0].keys[k].master_salt_length = 112;
      e.crypto[0].keys[k].mki_length = 4;
    }
  }
}

// Stands in for the random source: it leaves the buffer untouched and returns 0, which the library
// takes as a failure.
int FailingRandom(unsigned char*, int) { return 0; }

TEST_F(Library, SrtpKeyCommandsGenerateAndShareKeys) {
  ASSERT_EQ(Open(), 0) << trace.All();
  std::unique_ptr<CIPI_cmd> out(new CIPI_cmd{});
  out->command = Command_CIPI_GenerateOutboundSrtpKeys;
  SrtpOffer(&out->u.offer);
  ASSERT_EQ(CIPI_SendCommand(out.get()), 0) << trace.All();
  ASSERT_NE(out->channel, nullptr) << "26 makes its channel";
  std::unique_ptr<CIPI_evt> evt(new CIPI_evt);
  ASSERT_TRUE(qt::WaitForEvent(Event_CIPI_OutboundSrtpInitiated, evt.get(), seconds(5)));
  // These refer into the event record itself, which the next wait fills again, so all checks on a
  // and b must come before the inbound command's event is fetched.
  const CIPI_single_offer& a = evt->u.offer.offers[0];
  const CIPI_single_offer& b = evt->u.offer.offers[1];
  EXPECT_EQ(strlen(a.crypto[0].keys[0].key_text), 40u);
  EXPECT_STRNE(a.crypto[0].keys[0].key_text, b.crypto[0].keys[0].key_text) << "each its own";
  EXPECT_EQ(a.crypto[0].keys[0].mki_value, 1);
  EXPECT_EQ(a.crypto[0].keys[1].mki_value, 2);
  EXPECT_EQ(b.crypto[0].keys[0].mki_value, 1) << "the count starts again per description";
  std::unique_ptr<CIPI_cmd> in(new CIPI_cmd{});
  in->command = Command_CIPI_GenerateInboundSrtpKeys;
  // With a handle given, the keys are made for the existing channel and no second one is taken
  // from the pool.
  in->channel = out->channel;
  SrtpOffer(&in->u.offer);
  ASSERT_EQ(CIPI_SendCommand(in.get()), 0);
  ASSERT_TRUE(qt::WaitForEvent(Event_CIPI_InboundSrtpInitiated, evt.get(), seconds(5)));
  const CIPI_single_offer& c = evt->u.offer.offers[0];
  const CIPI_single_offer& d = evt->u.offer.offers[1];
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(strlen(c.crypto[0].keys[k].key_text), 40u);
    EXPECT_STREQ(d.crypto[0].keys[k].key_text, c.crypto[0].keys[k].key_text)
        << "the second description carries the first one's keys";
    EXPECT_EQ(memcmp(d.crypto[0].keys[k].master_key, c.crypto[0].keys[k].master_key, 16), 0);
    EXPECT_EQ(memcmp(d.crypto[0].keys[k].master_salt, c.crypto[0].keys[k].master_salt, 14), 0);
  }
  /* a random generator that fails: 1, and no event */
  int free_before = CipiChannelMgrFreeChannels();
  // The source is shared by the whole process, so it must be set back with nullptr below or later
  // tests would fail to make keys.
  CipiMediaSetRandomSource(FailingRandom);
  std::unique_ptr<CIPI_cmd> bad(new CIPI_cmd{});
  bad->command = Command_CIPI_GenerateOutboundSrtpKeys;
  SrtpOffer(&bad->u.offer);
  // This command has no handle, so it takes a channel first and must give it back when the keys
  // fail; the free count below would show a lost one.
  EXPECT_EQ(CIPI_SendCommand(bad.get()), 1);
  EXPECT_EQ(bad->channel, nullptr);
  in->channel = out->channel;
  // The same failure on a channel the host already holds: the command is refused, but the channel
  // remains the host's.
  EXPECT_EQ(CIPI_SendCommand(in.get()), 1);
  CipiMediaSetRandomSource(nullptr);
  EXPECT_EQ(CipiChannelMgrFreeChannels(), free_before);
  EXPECT_NE(CIPI_GetEvent(50, evt.get()), 0) << "no SrtpInitiated event";
}

TEST_F(Library, ExhaustedPoolRefusesANewChannel) {
  keys.Set("sip_max_sessions", "1");
  ASSERT_EQ(Open(), 0) << trace.All();
  std::unique_ptr<CIPI_cmd> a(new CIPI_cmd{});
  a->command = Command_CIPI_SetUserSIPHeaders;
  // Takes the only channel of the pool, even though the command carries no headers.
  EXPECT_EQ(CIPI_SendCommand(a.get()), 0);
  std::unique_ptr<CIPI_cmd> b(new CIPI_cmd{});
  b->command = Command_CIPI_MakeCall;
  // -1 is the code whose text is "Cannot allocate new call"; the handle stays null.
  EXPECT_EQ(CIPI_SendCommand(b.get()), -1);
  EXPECT_EQ(b->channel, nullptr);
  std::unique_ptr<CIPI_cmd> d(new CIPI_cmd{});
  d->command = Command_CIPI_DropCall;
  // Dropping a call needs a channel that exists, so a missing handle is refused with 2 and no
  // channel is asked for, which would have given -1 here.
  EXPECT_EQ(CIPI_SendCommand(d.get()), 2) << "no handle";
  a->command = Command_CIPI_SetMediaCapabilities;
  // The full pool does not matter to a command that brings its own handle.
  EXPECT_EQ(CIPI_SendCommand(a.get()), 0);
}

TEST_F(Library, SettingsAndReconfigurationWhileOpen) {
  keys.Set("sip_RFC6913_enable", "true");
  keys.Set("sip_proxy_server1", "192.0.2.1");
  ASSERT_EQ(Open(), 0) << trace.All();
  EXPECT_EQ(CIPI_GetEvent(0, nullptr), 1);
  EXPECT_FALSE(CipiRegClientIsStarted()) << "RFC 6913 waits for the media settings";
  CIPI_T38Info t38{};
  t38.fax_transport_protocol = 2;
  // The first argument may be null, in which case the T.38 settings are taken alone. This call
  // also starts the registration client that the open held back.
  EXPECT_EQ(CIPI_SetMediaConfig(nullptr, &t38), 0);
  EXPECT_TRUE(CipiRegClientIsStarted());
  EXPECT_EQ(CipiChannelMgrGetT38Info()->fax_transport_protocol, 2);
  CIPI_SRTPConfig srtp{};
  srtp.srtp_accept = 0;
  // The value 7 is ignored and the earlier 0 stays, while the call still returns 0; the accept
  // setting in the same record is taken.
  srtp.srtp_enforce = 7; /* only 0 or 1 is taken */
  EXPECT_EQ(CIPI_SetSRTPConfig(&srtp), 0);
  EXPECT_EQ(CipiChannelMgrGetSrtpAccepted(), 0);
  EXPECT_EQ(CipiChannelMgrGetSrtpEnforced(), 0);
  keys.Set("sip_proxy_server2", "192.0.2.2");
  EXPECT_EQ(CIPI_ReconfigureLibrary(), 0);
  EXPECT_EQ(CipiChannelMgrGetProxyServerCount(), 2);
  keys.Set("sip_transport_protocol", "bogus");
  // The same kind of refused value that gives 8 at the open gives 1 here, and the library stays
  // open for the commands below.
  EXPECT_EQ(CIPI_ReconfigureLibrary(), 1);
  /* a header-only command always makes a new channel */
  std::unique_ptr<CIPI_cmd> a(new CIPI_cmd{});
  a->command = Command_CIPI_SetUserSIPHeaders;
  a->u.user_headers.count = 1;
  snprintf(a->u.user_headers.headers[0].name, 64, "X-Fax");
  ASSERT_EQ(CIPI_SendCommand(a.get()), 0);
  void* first = a->channel;
  // The record still holds the first handle, but this command ignores it and writes a new one over
  // it.
  ASSERT_EQ(CIPI_SendCommand(a.get()), 0);
  EXPECT_NE(a->channel, first);
  /* a handle that is no channel of the pool is not written through */
  std::unique_ptr<CIPI_cmd> bogus(new CIPI_cmd{});
  int not_a_channel = 0;
  // The address is valid memory but belongs to no channel. The result 2 and the untouched integer
  // show that the handle is checked against the pool before use.
  bogus->channel = &not_a_channel;
  bogus->command = Command_CIPI_Release;
  EXPECT_EQ(CIPI_SendCommand(bogus.get()), 2);
  EXPECT_EQ(not_a_channel, 0);
}

/* The threads that asked the host for keys, in order. */
std::mutex g_askers_lock;
std::vector<std::thread::id> g_askers;
// Notes the calling thread and then answers from the key table. The list needs its lock because
// the stack thread adds to it while the test thread clears and reads it; the lock is released
// before the table is asked.
int RecordingKeys(const char* key, uint32_t* length, char* value) {
  {
    std::lock_guard<std::mutex> hold(g_askers_lock);
    g_askers.push_back(std::this_thread::get_id());
  }
  return qt::KeyTable::Callback(key, length, value);
}

/* A reconfiguration rewrites the settings the stack thread, the OPTIONS
 * tick and the registration tick read: it reads the keys on the stack
 * thread, not beside it on the caller's; a refused key still reaches the
 * caller as the reading's result. */
TEST_F(Library, ReconfigurationReadsTheKeysOnTheStackThread) {
  char version[50], build[50];
  ASSERT_EQ(CIPI_OpenLibrary(qt::TraceCapture::Callback, RecordingKeys, 0, version, build), 0) << trace.All();
  ASSERT_TRUE(CipiRegClientIsStarted());
  std::thread::id stack;
  // Learns the stack thread's identity by running on it. The call returns only after the function
  // has run, so capturing the local variable by reference is sound and stack can be read at once.
  ASSERT_EQ(CipiRunOnStackThread([&stack] {
              stack = std::this_thread::get_id();
              return 0;
            }),
            0);
  ASSERT_NE(stack, std::this_thread::get_id());
  // One reading that succeeds and one that is refused. The proxy count is compared only after a
  // success.
  const struct {
    const char* proxy;
    const char* transport;
    int32_t result;
    int proxies;
  } cases[] = {
      {"192.0.2.2", "udp", 0, 2},
      {"192.0.2.3", "bogus", 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    {
      std::lock_guard<std::mutex> hold(g_askers_lock);
      // Drops the entries made by the open and by the case before, so that only this
      // reconfiguration's readings are judged.
      g_askers.clear();
    }
    keys.Set("sip_proxy_server1", "192.0.2.1");
    keys.Set("sip_proxy_server2", c.proxy);
    keys.Set("sip_transport_protocol", c.transport);
    EXPECT_EQ(CIPI_ReconfigureLibrary(), c.result);
    std::lock_guard<std::mutex> hold(g_askers_lock);
    // An empty list would let the loop below pass without checking anything.
    ASSERT_FALSE(g_askers.empty());
    for (const std::thread::id& t : g_askers) EXPECT_EQ(t, stack);
    if (c.result == 0) {
      EXPECT_EQ(CipiChannelMgrGetProxyServerCount(), c.proxies);
    }
  }
}

TEST_F(Library, OpeningWithManySessionsReservesLittle) {
  keys.Set("sip_max_sessions", "65535");
  // Resident memory counts only pages really in use, so the difference shows what the open touches
  // and not merely what it reserves.
  long before = qt::VmRSSKb();
  ASSERT_EQ(Open(), 0);
  long after = qt::VmRSSKb();
  /* the channel pool itself, not 2048 whole event records (~179 MB) */
  EXPECT_LT(after - before, 96 * 1024) << "kB";
}

#ifdef QELTSIP_LIBRARY
TEST(Plugin, TheConfigurationReadersBindingReadsTheLibrarys83Keys) {
  CIPI_Module m;
  char error[512] = "";
  ASSERT_EQ(m.CM_LoadModule(QELTSIP_LIBRARY, error, sizeof error), 0) << error;
  for (int e = 0; e < CIPI_Module::EntryCount; ++e)
    EXPECT_NE(m.entry(static_cast<CIPI_Module::Entry>(e)), nullptr) << CIPI_Module::kEntryNames[e];
  // One more than the highest index, 82, because the keys are counted from 0.
  EXPECT_EQ(m.CM_QueryNumberOfConfigurationKeys(), 83);
  CIPI_key_info k;
  EXPECT_EQ(m.CM_QueryConfigurationKeys(82, &k), 0);
  EXPECT_STREQ(k.name, "sip_registration_use_options");
  void* h = dlopen(QELTSIP_LIBRARY, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(h, nullptr);
  // An exported name is looked up first: since it is found, the handle works, and the nulls below
  // mean that the C++ names are hidden and not that every lookup fails.
  EXPECT_NE(dlsym(h, "CipiChannelMgrOnSdpLog"), nullptr);
  EXPECT_EQ(dlsym(h, "_Z21CipiReadConfigurationi"), nullptr) << "internals stay hidden";
  EXPECT_EQ(dlsym(h, "_Z7re_compPKc"), nullptr);
  dlclose(h);
}
#endif

}  // namespace
