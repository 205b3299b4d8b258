/* Event queue and its timer engine.
 *
 * An event is queued as what it holds, not as the whole record: the
 * spans of the record that its event code gives meaning to (the fields
 * every event has, and the part of the union it carries, cut at its
 * counts: the descriptions of an offer, the used text of a header list),
 * each written as its offset, its length and its bytes into a slot of the
 * record queue, and written back at the same offsets into the host's
 * record on taking. So an event costs in proportion to its content, not
 * to the 87 KB of the record, and the host reads each field its event
 * carries as it was built. Slots are kept for reuse and grow to the
 * largest event they have carried.
 *
 * Adding waits while the queue is full, so a host that stops reading
 * slows the stack down instead of losing events. Taking waits for an
 * element; on an empty queue a one-shot timer wakes the reader when the
 * time-out passes, with the engine's 100 ms resolution, and the reader
 * answers with the wake-up record (event code -1). The wake-up is not a
 * record in the queue: it has a place of its own beside it, ahead of the
 * queued events, so the timer thread never waits for room in a full
 * queue (a reader held back while a burst fills the queue would otherwise
 * wait for ever in the timer's cancel, the stack thread behind it). A
 * reader that takes a real event withdraws its own wake-up if the timer
 * fired meanwhile, so the next wait is not ended at once. */
#include "cipi_event_queue.h"

#include <string.h>

#include <chrono>
#include <memory>
#include <thread>

#include "cipi_call.h"
#include "cipi_trace.h"
#include "stack/qs_runtime.h"

namespace {

const char kSource[] = "cipi_event_queue";

/* A span's header in a slot: offset and length in the record. A span
 * marked zero carries no bytes: the reader clears it. */
struct SpanHeader {
  uint32_t at;
  uint32_t len;
};
const uint32_t kZeroSpan = 0x80000000u;

/* The spans of one event, merged where they touch. */
struct Spans {
  static const int kMax = 48;
  SpanHeader span[kMax];
  int n = 0;
  size_t bytes = 0; /* of the slot: headers, bytes, padding */
  void Add(size_t at, size_t len) {
    if (len == 0) return;
    /* touching the last span, or no room for another (not reached by
     * the layouts below): the last span reaches to the end of this one */
    if (n > 0 && (span[n - 1].at + span[n - 1].len == at || n == kMax)) {
      bytes -= Padded(span[n - 1].len);
      span[n - 1].len = static_cast<uint32_t>(at + len - span[n - 1].at);
      bytes += Padded(span[n - 1].len);
      return;
    }
    span[n] = {static_cast<uint32_t>(at), static_cast<uint32_t>(len)};
    bytes += sizeof(SpanHeader) + Padded(len);
    ++n;
  }
  /* Last, and never merged with another. */
  void AddZero(size_t at, size_t len) {
    if (len == 0 || n == kMax) return;
    span[n++] = {static_cast<uint32_t>(at), static_cast<uint32_t>(len) | kZeroSpan};
    bytes += sizeof(SpanHeader);
  }
  static size_t Padded(size_t len) { return (len + 7) & ~static_cast<size_t>(7); }
};

const size_t kUnion = offsetof(CIPI_evt, u);

int Clamp(int32_t v, int max) { return v < 0 ? 0 : (v > max ? max : v); }

void AddOffer(const CIPI_media_offer& o, size_t at, Spans* s) {
  s->Add(at, offsetof(CIPI_media_offer, offers));
  int n = Clamp(o.count, 10);
  for (int i = 0; i < n; ++i) {
    const CIPI_single_offer& d = o.offers[i];
    size_t d_at = at + offsetof(CIPI_media_offer, offers) + static_cast<size_t>(i) * sizeof d;
    s->Add(d_at, offsetof(CIPI_single_offer, crypto) +
                     static_cast<size_t>(Clamp(d.crypto_count, 10)) * sizeof(CIPI_crypto_line));
    s->Add(d_at + offsetof(CIPI_single_offer, telephone_event_clock_rate),
           sizeof d - offsetof(CIPI_single_offer, telephone_event_clock_rate));
  }
  s->Add(at + offsetof(CIPI_media_offer, session_id),
         sizeof(CIPI_media_offer) - offsetof(CIPI_media_offer, session_id));
}

/* The used part of a header list's text area: the end of the last name,
 * value or node of the chain. A chain that leaves the area (not built
 * here) is carried whole. */
size_t UsedArea(const CIPI_sip_header_list& l) {
  const char* area = l.area;
  const char* end = area + sizeof l.area;
  auto inside = [&](const void* p) {
    const char* q = static_cast<const char*>(p);
    return q >= area && q < end;
  };
  size_t used = 0;
  const CIPI_SIP_HEADER_NODE* node = &l.first;
  for (int i = 0; i < l.count && node != nullptr; ++i) {
    if (node != &l.first) {
      if (!inside(node) || !inside(reinterpret_cast<const char*>(node) + sizeof *node - 1))
        return sizeof l.area;
      size_t e = static_cast<size_t>(reinterpret_cast<const char*>(node) + sizeof *node - area);
      if (e > used) used = e;
    }
    for (const char* text : {node->name, node->value}) {
      if (!inside(text)) return sizeof l.area;
      size_t room = static_cast<size_t>(end - text);
      size_t len = strnlen(text, room);
      size_t e = static_cast<size_t>(text - area) + (len < room ? len + 1 : len);
      if (e > used) used = e;
    }
    node = node->next;
  }
  return used;
}

void AddHeaders(const CIPI_sip_header_list& l, size_t at, Spans* s) {
  s->Add(at, offsetof(CIPI_sip_header_list, area));
  if (l.count > 0) s->Add(at + offsetof(CIPI_sip_header_list, area), UsedArea(l));
}

/* What an event of this code carries in its union. */
void Layout(const CIPI_evt& e, Spans* s) {
  s->Add(0, kUnion);
  switch (e.event) {
    case Event_CIPI_AlertingInbound:
      s->Add(kUnion, offsetof(CIPI_alerting, headers));
      AddHeaders(e.u.alerting.headers, kUnion + offsetof(CIPI_alerting, headers), s);
      break;
    case Event_CIPI_ProceedingOutbound:
    case Event_CIPI_InboundSIPHeaders:
      AddHeaders(e.u.headers, kUnion, s);
      break;
    case Event_CIPI_MediaAcknowledged:
    case Event_CIPI_MediaSelected:
    case Event_CIPI_MediaOffer:
    case Event_CIPI_OutboundInitiated:
    case Event_CIPI_MediaCapabilitiesOffer:
    case Event_CIPI_DelayedMediaOffer:
    case Event_CIPI_QuerySelectedMedia:
    case Event_CIPI_QueryConfiguredMedia:
    case Event_CIPI_RemoteCapabilities:
    case Event_CIPI_RenegotiateMediaAuthenticated:
    case Event_CIPI_InboundSrtpInitiated:
    case Event_CIPI_OutboundSrtpInitiated:
      AddOffer(e.u.offer, kUnion, s);
      break;
    case Event_CIPI_WakeUp:
    case Event_CIPI_Active:
    case Event_CIPI_AlertingOutbound:
    case Event_CIPI_CallError:
    case Event_CIPI_Idle:
    case Event_CIPI_MediaRefused:
    case Event_CIPI_Released:
    case Event_CIPI_SendMessageComplete:
    case Event_CIPI_SendMessageDetected:
    case Event_CIPI_MakeCallAuthenticated:
    case Event_CIPI_DNSLookupComplete:
      static_assert(sizeof(CIPI_cause) >= sizeof(CIPI_dns_result), "the cause covers the DNS result");
      s->Add(kUnion, sizeof(CIPI_cause));
      break;
    default: {
      /* the gateways' status pairs, and any other: the union up to its
       * last word that is not zero, and the rest of it zero, as the
       * host reads it (a builder's record starts zeroed) */
      const uint8_t* u = reinterpret_cast<const uint8_t*>(&e.u);
      size_t len = sizeof e.u;
      while (len >= 8) {
        uint64_t w;
        memcpy(&w, u + len - 8, 8);
        if (w != 0) break;
        len -= 8;
      }
      s->Add(kUnion, len);
      s->Add(offsetof(CIPI_evt, call_transport), sizeof(CIPI_evt) - offsetof(CIPI_evt, call_transport));
      s->AddZero(kUnion + len, sizeof e.u - len);
      return;
    }
  }
  s->Add(offsetof(CIPI_evt, call_transport), sizeof(CIPI_evt) - offsetof(CIPI_evt, call_transport));
}

void Pack(const CIPI_evt& e, const Spans& s, uint8_t* out) {
  const uint8_t* rec = reinterpret_cast<const uint8_t*>(&e);
  for (int i = 0; i < s.n; ++i) {
    memcpy(out, &s.span[i], sizeof s.span[i]);
    out += sizeof s.span[i];
    if (s.span[i].len & kZeroSpan) continue;
    memcpy(out, rec + s.span[i].at, s.span[i].len);
    out += Spans::Padded(s.span[i].len);
  }
}

/* Writes the spans back; a span that would leave the record ends the
 * reading (slots are only written by Pack). */
void Unpack(const uint8_t* in, size_t size, CIPI_evt* e) {
  uint8_t* rec = reinterpret_cast<uint8_t*>(e);
  const uint8_t* end = in + size;
  while (static_cast<size_t>(end - in) >= sizeof(SpanHeader)) {
    SpanHeader h;
    memcpy(&h, in, sizeof h);
    in += sizeof h;
    bool zero = (h.len & kZeroSpan) != 0;
    h.len &= ~kZeroSpan;
    if (h.at > sizeof *e || h.len > sizeof *e - h.at) break;
    if (zero) {
      memset(rec + h.at, 0, h.len);
      continue;
    }
    if (h.len > static_cast<size_t>(end - in)) break;
    memcpy(rec + h.at, in, h.len);
    size_t step = Spans::Padded(h.len);
    in += step < static_cast<size_t>(end - in) ? step : static_cast<size_t>(end - in);
  }
}

/* Every span of the largest event, with its header and padding. */
const size_t kLargestRecord = sizeof(CIPI_evt) + Spans::kMax * (sizeof(SpanHeader) + 8);

struct EventQueue {
  qs::TimerQueue timers{1024};
  qs::RecordQueue queue{CIPI_EVENT_QUEUE_SIZE, kLargestRecord};
};

/* Shared so that a host thread still inside CIPI_GetEvent while the
 * library closes keeps the queue alive until it returns. */
std::shared_ptr<EventQueue> g_eq;

std::shared_ptr<EventQueue> queue() { return std::atomic_load(&g_eq); }

int Send(EventQueue& q, const CIPI_evt& e) {
  Spans s;
  Layout(e, &s);
  qs::RecordQueue::Slot* slot;
  int rc = q.queue.Acquire(s.bytes, &slot);
  if (rc != QS_OK) return rc;
  Pack(e, s, slot->data);
  q.queue.Post(slot, false);
  return QS_OK;
}

/* The time-out's callback, on the timer thread: never waits. */
void post_wakeup(void*) {
  if (auto q = queue()) q->queue.Wake();
}

/* The wake-up record as the host reads it: event code -1 and the fields
 * an event of that code carries, zero. */
void PutWakeUp(CIPI_evt* evt) {
  evt->event = Event_CIPI_WakeUp;
  Spans s;
  Layout(*evt, &s);
  uint8_t* rec = reinterpret_cast<uint8_t*>(evt);
  for (int i = 0; i < s.n; ++i) memset(rec + s.span[i].at, 0, s.span[i].len & ~kZeroSpan);
  evt->event = Event_CIPI_WakeUp;
}

}  // namespace

CIPI_evt* CipiEventScratch() {
  thread_local std::unique_ptr<CIPI_evt> scratch;
  if (!scratch) scratch.reset(new CIPI_evt);
  memset(scratch.get(), 0, sizeof(CIPI_evt));
  return scratch.get();
}

int CipiEventQueueInit() {
  std::shared_ptr<EventQueue> q(new (std::nothrow) EventQueue);
  std::atomic_store(&g_eq, q);
  if (!q) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiEventQueueInit");
    return 1;
  }
  return 0;
}

int CipiEventQueueStart() {
  auto q = queue();
  if (!q || q->timers.StartEngine(100, "Timers", 50000, 1) != QS_OK) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiEventQueueStart");
    return 1;
  }
  return 0;
}

int CipiEventQueueAddEvent(const CIPI_evt* evt) {
  auto q = queue();
  if (!q || evt == nullptr || Send(*q, *evt) != QS_OK) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiEventQueueAddEvent");
    return 1;
  }
  return 0;
}

int CipiEventQueueGetEvent(CIPI_evt* evt, uint32_t timeout_ms) {
  auto q = queue();
  if (!q) return 1;
  uint64_t timer = 0;
  bool timed = false;
  if (q->queue.size() == 0) {
    int rc = q->timers.Start(static_cast<uint64_t>(timeout_ms) * 1000000ull, post_wakeup, nullptr,
                                &timer);
    if (rc != QS_OK)
      CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiEventQueueGetEvent:TimerStart:%d", rc);
    else
      timed = true;
  }
  qs::RecordQueue::Slot* slot = nullptr;
  int rc = evt != nullptr ? q->queue.Take(&slot) : QS_ERR_NULLPTR;
  if (rc == QS_ERR_TIMEOUT) {
    /* woken: by this wait's timer, or by the close (this wait's timer is
     * then cancelled, so it wakes no later wait) */
    if (timed) q->timers.Cancel(timer);
    PutWakeUp(evt);
    return 3;
  }
  if (rc == QS_OK) {
    Unpack(slot->data, slot->size, evt);
    q->queue.GiveBack(slot);
  }
  if (rc != QS_OK) {
    if (timed) q->timers.Cancel(timer);
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiEventQueueGetEvent:QueueReceive:1:%d", rc);
    return 1;
  }
  /* a real event: a timer that fired meanwhile left a wake-up that is
   * this wait's, not the next one's (the callback never waits, so
   * neither does the cancel) */
  if (timed && !q->timers.Cancel(timer)) q->queue.Unwake();
  /* a header list points into the record it was built in: the copy is
   * re-based onto itself */
  if (evt->event == Event_CIPI_AlertingInbound) CipiHeaderListRebase(&evt->u.alerting.headers);
  if (evt->event == Event_CIPI_ProceedingOutbound || evt->event == Event_CIPI_InboundSIPHeaders)
    CipiHeaderListRebase(&evt->u.headers);
  return 0;
}

int CipiEventQueueStop() {
  auto q = queue();
  if (!q) return 0;
  /* a waiting reader returns 3; the wake-up needs no room in the queue */
  q->queue.Wake();
  /* Let a host thread waiting in CIPI_GetEvent take it: wait until no
   * reader waits, for at most a second. */
  for (int i = 0; i < 1000 && q->queue.waiting_readers() > 0 && q->queue.wakeups() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  /* every waiter freed first (a writer waiting for room, a reader held
   * back past the second), then the timer thread joined */
  q->queue.Stop();
  q->timers.StopEngine();
  return 0;
}

int CipiEventQueueEnd() {
  std::atomic_store(&g_eq, std::shared_ptr<EventQueue>());
  return 0;
}

size_t CipiEventQueueAllocated() {
  auto q = queue();
  return q ? q->queue.allocated() : 0;
}

size_t CipiEventQueueBytes() {
  auto q = queue();
  return q ? q->queue.bytes() : 0;
}

size_t CipiEventQueueWaitingReaders() {
  auto q = queue();
  return q ? q->queue.waiting_readers() : 0;
}

size_t CipiEventQueueWaitingWriters() {
  auto q = queue();
  return q ? q->queue.waiting_writers() : 0;
}
