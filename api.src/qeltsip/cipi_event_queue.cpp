/* Event queue and its timer engine.
 *
 * Adding copies the record to the tail and waits while the queue is full,
 * so a host that stops reading slows the stack down instead of losing
 * events. Taking waits for an element; on an empty queue a one-shot timer
 * posts the wake-up record (event code -1) at the head when the time-out
 * passes, with the engine's 100 ms resolution. The queue's element memory
 * grows with use and is reused: 2048 records of some 87 KB each are not
 * reserved up front. */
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

struct EventQueue {
  qs::TimerQueue timers{1024};
  qs::BoundedQueue queue{CIPI_EVENT_QUEUE_SIZE, sizeof(CIPI_evt)};
};

/* Shared so that a host thread still inside CIPI_GetEvent while the
 * library closes keeps the queue alive until it returns. */
std::shared_ptr<EventQueue> g_eq;

std::shared_ptr<EventQueue> queue() { return std::atomic_load(&g_eq); }

/* The wake-up record: only its event code matters. */
void post_wakeup(void*) {
  CIPI_evt* evt = CipiEventScratch();
  evt->event = Event_CIPI_WakeUp;
  if (auto q = queue()) q->queue.Send(evt, true);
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
  if (!q || evt == nullptr || q->queue.Send(evt, false) != QS_OK) {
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
  int rc = evt != nullptr ? q->queue.Receive(evt, sizeof *evt) : QS_ERR_NULLPTR;
  if (rc != QS_OK) {
    if (timed) q->timers.Cancel(timer);
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiEventQueueGetEvent:QueueReceive:1:%d", rc);
    return 1;
  }
  if (evt->event == Event_CIPI_WakeUp) return 3;
  if (timed) q->timers.Cancel(timer);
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
  /* a full queue has no waiting reader to free, and must not block here */
  if (q->queue.size() < CIPI_EVENT_QUEUE_SIZE) post_wakeup(nullptr);
  /* Let a host thread waiting in CIPI_GetEvent take the wake-up record:
   * wait until no reader waits, for at most a second. */
  for (int i = 0; i < 1000 && q->queue.waiting_readers() > 0 && q->queue.size() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  q->timers.StopEngine();
  q->queue.Stop();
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

size_t CipiEventQueueWaitingReaders() {
  auto q = queue();
  return q ? q->queue.waiting_readers() : 0;
}

size_t CipiEventQueueWaitingWriters() {
  auto q = queue();
  return q ? q->queue.waiting_writers() : 0;
}
