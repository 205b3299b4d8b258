/* The event queue: order, the time-out at the engine's tick, a full queue
 * blocking its producer, a stop freeing a waiting reader, memory that
 * grows with use instead of being reserved, and each kind of event coming
 * out with what it carries while costing its content, not the record. */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cipi_call.h"
#include "cipi_event_queue.h"
#include "qeltsip_harness.h"
#include "stack/qs_message.h"

namespace {

using namespace std::chrono;

class EventQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(CipiEventQueueInit(), 0);
    ASSERT_EQ(CipiEventQueueStart(), 0);
  }
  void TearDown() override {
    CipiEventQueueStop();
    CipiEventQueueEnd();
  }
  static CIPI_evt* Make(int32_t code, uintptr_t ref) {
    CIPI_evt* e = CipiEventScratch();
    e->event = code;
    e->call_reference = reinterpret_cast<void*>(ref);
    return e;
  }
};

TEST_F(EventQueue, EventsComeOutInTheOrderAdded) {
  for (uintptr_t i = 1; i <= 5; ++i) ASSERT_EQ(CipiEventQueueAddEvent(Make(9, i)), 0);
  std::unique_ptr<CIPI_evt> out(new CIPI_evt);
  for (uintptr_t i = 1; i <= 5; ++i) {
    ASSERT_EQ(CipiEventQueueGetEvent(out.get(), 5000), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(out->call_reference), i);
  }
}

TEST_F(EventQueue, ZeroTimeOutOnAnEmptyQueueEndsAtTheNextTick) {
  std::unique_ptr<CIPI_evt> out(new CIPI_evt);
  auto t0 = steady_clock::now();
  EXPECT_EQ(CipiEventQueueGetEvent(out.get(), 0), 3);
  EXPECT_EQ(out->event, -1);
  /* bounded, not timed: the wait ended by itself */
  EXPECT_LT(steady_clock::now() - t0, seconds(5));
}

TEST_F(EventQueue, AFullQueueBlocksItsProducerUntilTheHostTakesOne) {
  for (int i = 0; i < CIPI_EVENT_QUEUE_SIZE; ++i) ASSERT_EQ(CipiEventQueueAddEvent(Make(1, i)), 0);
  std::atomic<bool> added{false};
  std::thread producer([&] {
    CipiEventQueueAddEvent(Make(2, 4242));
    added = true;
  });
  for (int i = 0; i < 5000 && CipiEventQueueWaitingWriters() == 0; ++i)
    std::this_thread::sleep_for(milliseconds(1));
  ASSERT_EQ(CipiEventQueueWaitingWriters(), 1u);
  EXPECT_FALSE(added.load()) << "the 2049th event waits for room";
  std::unique_ptr<CIPI_evt> out(new CIPI_evt);
  ASSERT_EQ(CipiEventQueueGetEvent(out.get(), 1000), 0);
  producer.join();
  EXPECT_TRUE(added.load());
  for (int i = 1; i < CIPI_EVENT_QUEUE_SIZE; ++i) ASSERT_EQ(CipiEventQueueGetEvent(out.get(), 1000), 0);
  ASSERT_EQ(CipiEventQueueGetEvent(out.get(), 1000), 0);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(out->call_reference), 4242u) << "nothing was dropped";
}

TEST_F(EventQueue, StopFreesAWaitingReaderWithTimeOut) {
  std::atomic<int> rc{-99};
  std::thread reader([&] {
    std::unique_ptr<CIPI_evt> out(new CIPI_evt);
    rc = CipiEventQueueGetEvent(out.get(), 60000);
  });
  for (int i = 0; i < 5000 && CipiEventQueueWaitingReaders() == 0; ++i)
    std::this_thread::sleep_for(milliseconds(1));
  CipiEventQueueStop();
  reader.join();
  EXPECT_EQ(rc.load(), 3);
}

TEST_F(EventQueue, MemoryGrowsWithUseAndIsReused) {
  EXPECT_EQ(CipiEventQueueAllocated(), 0u) << "nothing is reserved at set-up";
  std::unique_ptr<CIPI_evt> out(new CIPI_evt);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) CipiEventQueueAddEvent(Make(1, i));
    for (int i = 0; i < 4; ++i) CipiEventQueueGetEvent(out.get(), 1000);
  }
  EXPECT_EQ(CipiEventQueueAllocated(), 4u);
}

TEST(EventQueueOpen, SettingUpTheQueueReservesLittleMemory) {
  long before = qt::VmRSSKb();
  ASSERT_EQ(CipiEventQueueInit(), 0);
  long after = qt::VmRSSKb();
  CipiEventQueueEnd();
  /* 2048 records of some 87 KB would be about 179 MB */
  EXPECT_LT(after - before, 4 * 1024) << "kB after set-up";
  EXPECT_GT(sizeof(CIPI_evt), 80000u);
}

/* Builders of one event each, as the library's callbacks fill them. */
void FillCommon(CIPI_evt* e, int32_t code) {
  static int channel;
  e->channel = &channel;
  e->call_reference = reinterpret_cast<void*>(uintptr_t{0x1234});
  e->event = code;
  e->call_transport = 1;
  strcpy(e->call_id, "a84b4c76e66710@pc33.example.com");
}

void BuildIdle(CIPI_evt* e) {
  FillCommon(e, Event_CIPI_Idle);
  e->u.cause.cause = 16;
  e->u.cause.subcause = 487;
  e->u.cause.location = 5;
  e->u.cause.proxy_count = 3;
}

/* Two descriptions: PCMU with telephone-event, and a secure one with two
 * crypto lines of two keys each. */
void BuildOffer(CIPI_evt* e) {
  FillCommon(e, Event_CIPI_MediaOffer);
  CIPI_media_offer& o = e->u.offer;
  o.ip_family = 2;
  o.count = 2;
  o.master_slave = 1;
  o.session_id = 987654321;
  o.session_version = 7;
  for (int i = 0; i < 2; ++i) {
    CIPI_single_offer& d = o.offers[i];
    strcpy(d.media_class, "audio");
    d.transport = i == 0 ? CIPI_TRANSPORT_RTP : CIPI_TRANSPORT_RTP_SAVP;
    strcpy(d.connection_address, "192.0.2.33");
    d.port = static_cast<uint16_t>(4000 + 2 * i);
    d.ip_family = 2;
    d.format_count = 2;
    strcpy(d.formats[0].name, "pcmu");
    d.formats[0].payload_type = 0;
    strcpy(d.formats[1].name, "telephone-event");
    d.formats[1].payload_type = 101;
    d.parameter_count = 1;
    strcpy(d.parameters[0].name, "TelephoneEvents");
    strcpy(d.parameters[0].value, "0-15");
    d.telephone_event_clock_rate = 8000;
    if (i == 1) {
      d.crypto_count = 2;
      for (int c = 0; c < 2; ++c) {
        CIPI_crypto_line& l = d.crypto[c];
        l.tag = c + 1;
        strcpy(l.crypto_suite, c ? "AES_CM_128_HMAC_SHA1_32" : "AES_CM_128_HMAC_SHA1_80");
        l.key_count = 2;
        for (int k = 0; k < 2; ++k) {
          l.keys[k].master_key_length = 128;
          l.keys[k].master_salt_length = 112;
          memset(l.keys[k].master_key, 0x40 + c * 2 + k, 16);
          memset(l.keys[k].master_salt, 0x60 + c * 2 + k, 14);
          l.keys[k].mki_value = k + 1;
          l.keys[k].mki_length = 1;
        }
        l.kdr = 4;
        l.unauthenticated_srtp = static_cast<uint32_t>(c);
      }
    }
  }
}

const char kInvite[] =
    "INVITE sip:5551234@192.0.2.1 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.9:5060;branch=z9hG4bK74bf9\r\n"
    "From: \"Fax\" <sip:fax@192.0.2.9>;tag=9fxced76sl\r\n"
    "To: <sip:5551234@192.0.2.1>\r\n"
    "Call-ID: 3848276298220188511@192.0.2.9\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:fax@192.0.2.9:5060>\r\n"
    "X-Site: branch office;queue=fax\r\n"
    "Content-Length: 0\r\n\r\n";

void BuildHeaders(CIPI_sip_header_list* l) {
  std::unique_ptr<qs::Message> m(qs::Message::Parse(kInvite, strlen(kInvite)));
  ASSERT_NE(m, nullptr);
  char call_id[256];
  ASSERT_EQ(CipiChannelExtractSIPHeaders(*m, l, call_id), 0);
  ASSERT_GT(l->count, 8);
}

void BuildAlerting(CIPI_evt* e) {
  FillCommon(e, Event_CIPI_AlertingInbound);
  strcpy(e->u.alerting.calling_party, "fax");
  strcpy(e->u.alerting.called_party, "5551234");
  strcpy(e->u.alerting.referred_by, "<sip:operator@192.0.2.9>");
  e->u.alerting.sip_fax_preference = 2;
  e->u.alerting.ip_family = 2;
  BuildHeaders(&e->u.alerting.headers);
}

void BuildProceeding(CIPI_evt* e) {
  FillCommon(e, Event_CIPI_ProceedingOutbound);
  BuildHeaders(&e->u.headers);
}

void BuildGatewayStatus(CIPI_evt* e, int targets) {
  FillCommon(e, Event_CIPI_GatewayStatus);
  int32_t* pairs = reinterpret_cast<int32_t*>(&e->u);
  for (int i = 0; i < targets; ++i) {
    pairs[2 * i] = i % 2;
    pairs[2 * i + 1] = 200 + i;
  }
}

std::vector<std::pair<std::string, std::string>> HeaderPairs(const CIPI_sip_header_list& l) {
  std::vector<std::pair<std::string, std::string>> v;
  const CIPI_SIP_HEADER_NODE* n = &l.first;
  for (int i = 0; i < l.count && n != nullptr; ++i, n = n->next) v.emplace_back(n->name, n->value);
  return v;
}

/* The fields an event of each kind carries: those every event has and
 * its payload, cut at its counts. */
void ExpectSameContent(const CIPI_evt& want, const CIPI_evt& got) {
  EXPECT_EQ(got.channel, want.channel);
  EXPECT_EQ(got.call_reference, want.call_reference);
  EXPECT_EQ(got.event, want.event);
  EXPECT_EQ(got.call_transport, want.call_transport);
  EXPECT_STREQ(got.call_id, want.call_id);
  switch (want.event) {
    case Event_CIPI_Idle:
      EXPECT_EQ(memcmp(&got.u.cause, &want.u.cause, sizeof want.u.cause), 0);
      break;
    case Event_CIPI_MediaOffer: {
      const CIPI_media_offer &w = want.u.offer, &g = got.u.offer;
      EXPECT_EQ(g.ip_family, w.ip_family);
      ASSERT_EQ(g.count, w.count);
      EXPECT_EQ(g.master_slave, w.master_slave);
      EXPECT_EQ(g.session_id, w.session_id);
      EXPECT_EQ(g.session_version, w.session_version);
      for (int i = 0; i < w.count; ++i) {
        const CIPI_single_offer &wd = w.offers[i], &gd = g.offers[i];
        EXPECT_EQ(memcmp(&gd, &wd, offsetof(CIPI_single_offer, crypto_count)), 0) << i;
        ASSERT_EQ(gd.crypto_count, wd.crypto_count);
        EXPECT_EQ(memcmp(gd.crypto, wd.crypto, sizeof wd.crypto[0] * static_cast<size_t>(wd.crypto_count)), 0);
        EXPECT_EQ(gd.telephone_event_clock_rate, wd.telephone_event_clock_rate);
      }
      break;
    }
    case Event_CIPI_AlertingInbound:
      EXPECT_EQ(memcmp(&got.u.alerting, &want.u.alerting, offsetof(CIPI_alerting, headers)), 0);
      EXPECT_EQ(HeaderPairs(got.u.alerting.headers), HeaderPairs(want.u.alerting.headers));
      break;
    case Event_CIPI_ProceedingOutbound:
      EXPECT_EQ(HeaderPairs(got.u.headers), HeaderPairs(want.u.headers));
      break;
    case Event_CIPI_GatewayStatus:
      /* the pairs, and zeros after them to the end of the payload */
      EXPECT_EQ(memcmp(&got.u, &want.u, sizeof want.u), 0);
      break;
    default:
      FAIL() << "no case for " << want.event;
  }
}

struct ContentCase {
  const char* name;
  std::function<void(CIPI_evt*)> build;
  size_t most_bytes; /* of the queue's one slot */
};

/* Each kind of event comes out into a host record that held an earlier
 * event's bytes with what it was built with; its header list points into
 * the host's record; and the queue's memory for it is a small part of the
 * 87 KB record. */
TEST_F(EventQueue, EachEventComesOutWithWhatItCarriesAndCostsItsContent) {
  const ContentCase cases[] = {
      {"Idle", BuildIdle, 1024},
      {"MediaOffer", BuildOffer, 8192},
      {"AlertingInbound", BuildAlerting, 8192},
      {"ProceedingOutbound", BuildProceeding, 1024},
      {"GatewayStatus", [](CIPI_evt* e) { BuildGatewayStatus(e, 3); }, 1024},
      {"GatewayStatus all zero", [](CIPI_evt* e) { BuildGatewayStatus(e, 0); }, 1024},
  };
  std::unique_ptr<CIPI_evt> want(new CIPI_evt);
  std::unique_ptr<CIPI_evt> got(new CIPI_evt);
  memset(got.get(), 0xa5, sizeof *got);
  for (const ContentCase& c : cases) {
    SCOPED_TRACE(c.name);
    CipiEventQueueStop();
    CipiEventQueueEnd();
    ASSERT_EQ(CipiEventQueueInit(), 0);
    ASSERT_EQ(CipiEventQueueStart(), 0);
    CIPI_evt* e = CipiEventScratch();
    c.build(e);
    if (::testing::Test::HasFatalFailure()) return;
    memcpy(want.get(), e, sizeof *e);
    /* the copy's list still points into the builder's record */
    if (want->event == Event_CIPI_AlertingInbound) CipiHeaderListRebase(&want->u.alerting.headers);
    if (want->event == Event_CIPI_ProceedingOutbound) CipiHeaderListRebase(&want->u.headers);
    ASSERT_EQ(CipiEventQueueAddEvent(e), 0);
    memset(e, 0x5f, sizeof *e); /* the builder's record is free again at once */
    ASSERT_EQ(CipiEventQueueGetEvent(got.get(), 1000), 0);
    ExpectSameContent(*want, *got);
    const CIPI_sip_header_list* l = want->event == Event_CIPI_AlertingInbound ? &got->u.alerting.headers
                                    : want->event == Event_CIPI_ProceedingOutbound ? &got->u.headers
                                                                                   : nullptr;
    if (l != nullptr) {
      const char* lo = reinterpret_cast<const char*>(got.get());
      for (const CIPI_SIP_HEADER_NODE* n = &l->first; n != nullptr; n = n->next) {
        EXPECT_GE(n->name, lo);
        EXPECT_LT(n->value, lo + sizeof *got) << "the list points into the host's record";
      }
    }
    EXPECT_EQ(CipiEventQueueAllocated(), 1u);
    EXPECT_LE(CipiEventQueueBytes(), c.most_bytes);
  }
}

/* ---- a header list filled to its last byte ---------------------------- */

/* The end of the last text of a list, past its terminator, from the area. */
size_t TextEnd(const CIPI_sip_header_list& l) {
  size_t end = 0;
  const CIPI_SIP_HEADER_NODE* n = &l.first;
  for (int i = 0; i < l.count && n != nullptr; ++i, n = n->next)
    for (const char* t : {n->name, n->value}) end = std::max(end, static_cast<size_t>(t - l.area) + strlen(t) + 1);
  return end;
}

/* The library's builder fills a list with one header tuned to end its
 * text at the area's last byte, or one byte past it; the host's record,
 * which held other bytes before, gets every name and value ending where
 * its text ends, inside the area (or the builder refused the list). */
TEST_F(EventQueue, AHeaderListFilledToItsLastByteKeepsEveryTerminator) {
  const size_t area = sizeof(CIPI_sip_header_list::area);
  auto build = [](CIPI_evt* e, size_t fill) {
    std::string text = kInvite;
    text.insert(text.find("Content-Length"), "X-Fill: " + std::string(fill, 'f') + "\r\n");
    std::unique_ptr<qs::Message> m(qs::Message::Parse(text.c_str(), text.size()));
    e->event = Event_CIPI_ProceedingOutbound;
    char call_id[256];
    return m != nullptr && CipiChannelExtractSIPHeaders(*m, &e->u.headers, call_id) == 0;
  };
  CIPI_evt* e = CipiEventScratch();
  ASSERT_TRUE(build(e, 1));
  const size_t probe = TextEnd(e->u.headers);
  std::unique_ptr<CIPI_evt> want(new CIPI_evt);
  std::unique_ptr<CIPI_evt> got(new CIPI_evt);
  for (size_t target : {area, area + 1}) {
    SCOPED_TRACE("list text of " + std::to_string(target) + " bytes");
    e = CipiEventScratch();
    bool built = build(e, 1 + target - probe);
    if (target > area && !built) continue; /* refused: nothing reaches the host */
    ASSERT_TRUE(built) << "a list that fills the area exactly is built";
    memcpy(want.get(), e, sizeof *e);
    CipiHeaderListRebase(&want->u.headers);
    ASSERT_EQ(CipiEventQueueAddEvent(e), 0);
    memset(got.get(), 'g', sizeof *got);
    ASSERT_EQ(CipiEventQueueGetEvent(got.get(), 1000), 0);
    const CIPI_sip_header_list& l = got->u.headers;
    ASSERT_EQ(l.count, want->u.headers.count);
    const char* end = l.area + area;
    const CIPI_SIP_HEADER_NODE* n = &l.first;
    const CIPI_SIP_HEADER_NODE* w = &want->u.headers.first;
    for (int i = 0; i < l.count; ++i, n = n->next, w = w->next) {
      ASSERT_NE(n, nullptr);
      for (int k = 0; k < 2; ++k) {
        const char* t = k == 0 ? n->name : n->value;
        const char* wt = k == 0 ? w->name : w->value;
        ASSERT_GE(t, l.area);
        ASSERT_LT(t, end);
        size_t len = strnlen(t, static_cast<size_t>(end - t));
        ASSERT_LT(len, static_cast<size_t>(end - t)) << "entry " << i << " ends inside the area";
        EXPECT_EQ(len, strlen(wt)) << "entry " << i;
        EXPECT_EQ(std::string(t, len), std::string(wt)) << "entry " << i;
      }
    }
  }
}

/* ---- a reader held back while a burst fills the queue ------------------ */

/* The host's event thread held back, as a loaded machine holds a thread
 * off its processor: a signal handler that waits until the test lets it
 * go. A handler reaches only lock-free atomics, so these two live at file
 * scope. */
std::atomic<int> g_held{0};    /* 1 while a handler holds its thread */
std::atomic<int> g_release{0}; /* 1 lets the handler return */

void HoldThread(int) {
  g_held.store(1);
  while (g_release.load() == 0) {
    timespec ts{0, 1000000};
    nanosleep(&ts, nullptr);
  }
  g_held.store(0);
}

template <typename Pred>
bool WaitFor(Pred done, int seconds_at_most) {
  for (int i = 0; i < seconds_at_most * 1000 && !done(); ++i) std::this_thread::sleep_for(milliseconds(1));
  return done();
}

/* What the child reports by its exit status. */
enum HeldReaderResult { kHeldOk = 0, kHeldSetUp, kReaderHangs, kCloseHangs, kReaderFailed, kStaleWakeUp };

/* In the child: the queue started, SIGUSR1 the signal that holds a thread
 * back. */
void StartQueueWithHold() {
  if (CipiEventQueueInit() != 0 || CipiEventQueueStart() != 0) _exit(kHeldSetUp);
  struct sigaction sa {};
  sa.sa_handler = HoldThread;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGUSR1, &sa, nullptr) != 0) _exit(kHeldSetUp);
}

/* In the child: once the reader waits in the queue, it is held back. */
void HoldWaitingReader(std::thread& reader) {
  if (!WaitFor([] { return CipiEventQueueWaitingReaders() == 1; }, 30)) _exit(kHeldSetUp);
  pthread_kill(reader.native_handle(), SIGUSR1);
  if (!WaitFor([] { return g_held.load() == 1; }, 30)) _exit(kHeldSetUp);
}

/* In the child: a reader waits with a short time-out, is held back while
 * 2,049 events are added (the last one waiting for room) and the time-out
 * passes, then the reader is let go and the queue is closed, or the queue
 * is closed while the reader is still held. */
[[noreturn]] void RunHeldReader(bool close_while_held) {
  StartQueueWithHold();
  std::atomic<int> rc{-99};
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    std::unique_ptr<CIPI_evt> out(new CIPI_evt);
    rc = CipiEventQueueGetEvent(out.get(), 200);
    returned = true;
  });
  HoldWaitingReader(reader);
  std::thread writer([] {
    std::unique_ptr<CIPI_evt> e(new CIPI_evt);
    memset(e.get(), 0, sizeof *e);
    e->event = Event_CIPI_Idle;
    for (int i = 0; i <= CIPI_EVENT_QUEUE_SIZE; ++i)
      if (CipiEventQueueAddEvent(e.get()) != 0) break;
  });
  if (!WaitFor([] { return CipiEventQueueWaitingWriters() >= 1; }, 30)) _exit(kHeldSetUp);
  /* the 200 ms time-out passes at the engine's tick while the reader is held */
  std::this_thread::sleep_for(seconds(1));
  std::atomic<bool> closed{false};
  std::thread closer;
  if (close_while_held) {
    closer = std::thread([&] {
      CipiEventQueueStop();
      closed = true;
    });
    if (!WaitFor([&] { return closed.load(); }, 30)) _exit(kCloseHangs);
    g_release = 1;
    if (!WaitFor([&] { return returned.load(); }, 30)) _exit(kReaderHangs);
  } else {
    g_release = 1;
    if (!WaitFor([&] { return returned.load(); }, 30)) _exit(kReaderHangs);
    closer = std::thread([&] {
      CipiEventQueueStop();
      closed = true;
    });
    if (!WaitFor([&] { return closed.load(); }, 30)) _exit(kCloseHangs);
  }
  closer.join();
  reader.join();
  writer.join();
  CipiEventQueueEnd();
  /* let go before the close: an event or the time-out; after it: the
   * time-out or the stopped queue */
  if (close_while_held ? (rc != 3 && rc != 1) : (rc != 3 && rc != 0)) _exit(kReaderFailed);
  _exit(kHeldOk);
}

/* In the child: a reader waits with a short time-out and is held back
 * while a burst fills the queue to its last place and the time-out
 * passes; let go, it and the reads after it take the 2,048 events. The
 * time-out belonged to the first wait: once a real event has come out,
 * no wake-up ends a wait while events are queued. */
[[noreturn]] void RunHeldReaderThenDrain() {
  StartQueueWithHold();
  std::atomic<int> first{-99};
  std::atomic<bool> returned{false};
  std::unique_ptr<CIPI_evt> out(new CIPI_evt);
  std::thread reader([&] {
    first = CipiEventQueueGetEvent(out.get(), 200);
    returned = true;
  });
  HoldWaitingReader(reader);
  std::unique_ptr<CIPI_evt> e(new CIPI_evt);
  memset(e.get(), 0, sizeof *e);
  e->event = Event_CIPI_Idle;
  for (int i = 0; i < CIPI_EVENT_QUEUE_SIZE; ++i)
    if (CipiEventQueueAddEvent(e.get()) != 0) _exit(kHeldSetUp);
  std::this_thread::sleep_for(seconds(1));
  g_release = 1;
  if (!WaitFor([&] { return returned.load(); }, 30)) _exit(kReaderHangs);
  reader.join();
  int events = first == 0 ? 1 : 0;
  if (first != 0 && first != 3) _exit(kReaderFailed);
  while (events < CIPI_EVENT_QUEUE_SIZE) {
    int rc = CipiEventQueueGetEvent(out.get(), 5000);
    if (rc == 3 && events > 0) _exit(kStaleWakeUp);
    if (rc != 0 && rc != 3) _exit(kReaderFailed);
    if (rc == 0) ++events;
  }
  CipiEventQueueStop();
  CipiEventQueueEnd();
  _exit(kHeldOk);
}

/* Runs a child body, ended if it does not end; its exit status, -1 when
 * it was ended or died. */
int RunChild(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    body();
    _exit(kHeldOk);
  }
  int status = 0;
  bool reaped = false;
  bool ended = WaitFor([&] { return reaped || (reaped = waitpid(pid, &status, WNOHANG) == pid); }, 120);
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(EventQueueHeldReader, AWakeUpLeftByATimeOutThatMetARealEventEndsNoLaterWait) {
  int rc = RunChild([] { RunHeldReaderThenDrain(); });
  EXPECT_NE(rc, kStaleWakeUp) << "a later read returned 3 at once with events queued";
  EXPECT_EQ(rc, kHeldOk);
}

/* The time-out's wake-up never waits for room in a full queue, so neither
 * the reader nor the close waits for it. Each row runs in a child of its
 * own, which the test ends if it hangs. */
TEST(EventQueueHeldReader, AFullQueueNeitherHangsTheReaderNorTheClose) {
  for (bool close_while_held : {false, true}) {
    SCOPED_TRACE(close_while_held ? "closed while the reader is held" : "reader let go, then closed");
    int rc = RunChild([close_while_held] { RunHeldReader(close_while_held); });
    ASSERT_NE(rc, -1) << "the child did not end";
    EXPECT_NE(rc, kReaderHangs) << "CIPI_GetEvent does not return";
    EXPECT_NE(rc, kCloseHangs) << "the close does not return";
    EXPECT_EQ(rc, kHeldOk);
  }
}

}  // namespace
