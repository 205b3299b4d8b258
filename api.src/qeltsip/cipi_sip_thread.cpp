/* The stack thread. */
#include "cipi_sip_thread.h"

#include <errno.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>

#include "cipi_channel_mgr.h"
#include "cipi_trace.h"
#include "stack/qs_stack.h"

namespace {

// A single background thread starts the channel manager, drives its stack's engine in a loop and
// tears the manager down itself. Start blocks on a semaphore until the thread has set the run flag
// or given up; Stop clears the flag, wakes the engine and joins. Init comes before Start, and Stop
// before End.
const char kSource[] = "cipi_sip_thread";

struct SipThread {
  pthread_t thread{};
  bool created = false;
  sem_t started;
  bool sem_ok = false;
  std::atomic<int> run{0};
  std::mutex stopping; /* held while the closing thread wakes the loop */
};

SipThread g_thread;

void* CipiSipThreadFunc(void*) {
  // The semaphore is posted on failure too, or Start would wait forever; Start tells the failure
  // by run still being 0.
  if (CipiChannelMgrStart() != 0) {
    sem_post(&g_thread.started);
    return nullptr;
  }
  qs::SelectEngine& engine = CipiChannelMgrStack()->engine();
  g_thread.run.store(1);
  sem_post(&g_thread.started);
  while (g_thread.run.load() == 1) {
    // The pause keeps a failing engine from spinning the processor.
    if (engine.Wait(1000) != QS_OK) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::lock_guard<std::mutex> hold(g_thread.stopping);
  CipiChannelMgrStop();
  return nullptr;
}

}  // namespace

int CipiSipThreadInit() {
  CipiChannelMgrInit();
  if (sem_init(&g_thread.started, 0, 0) != 0) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiSipThreadInit");
    return 1;
  }
  g_thread.sem_ok = true;
  g_thread.run.store(0);
  return 0;
}

int CipiSipThreadStart() {
  /* the thread object is created and started in one step here */
  if (qs::CreateThread(&g_thread.thread, 50000, 19, "eventThread", CipiSipThreadFunc, nullptr) !=
      QS_OK) {
    CIPI_TRACE(CIPI_TRACE_ERROR, kSource, "CipiSipThreadStart");
    return 1;
  }
  g_thread.created = true;
  int rc;
  do {
    rc = sem_wait(&g_thread.started);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || g_thread.run.load() != 1) {
    pthread_join(g_thread.thread, nullptr);
    g_thread.created = false;
    return 1;
  }
  return 0;
}

int CipiSipThreadStop() {
  if (g_thread.run.load() == 1) {
    {
      /* the stack cannot go away while the wake-up is written */
      std::lock_guard<std::mutex> hold(g_thread.stopping);
      g_thread.run.store(0);
      if (qs::Stack* s = CipiChannelMgrStack()) s->engine().Wake();
    }
    // The lock is released by now: the thread takes it before its teardown, so joining while
    // holding it would never return.
    if (g_thread.created) pthread_join(g_thread.thread, nullptr);
    g_thread.created = false;
  }
  return 0;
}

int CipiSipThreadEnd() {
  // The thread posts this semaphore, so it must have been joined first.
  if (g_thread.sem_ok) sem_destroy(&g_thread.started);
  g_thread.sem_ok = false;
  CipiChannelMgrEnd();
  return 0;
}

// Already false while the thread is still tearing down.
bool CipiSipThreadRunning() { return g_thread.run.load() == 1; }
