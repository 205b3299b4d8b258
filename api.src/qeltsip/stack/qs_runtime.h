/* Run-time services of our SIP stack layer: the select engine that the
 * stack thread runs (epoll, with the stack's own timers), the timer queue
 * with its ticking engine thread, a bounded queue of fixed-size elements
 * that can add at its head, a bounded queue of records written and read in
 * place, threads with a name, priority and stack size,
 * and fixed object pools. Results follow the stack layer's convention:
 * 0 success, negative failures (QS_ERR_*). */
#ifndef QS_RUNTIME_H
#define QS_RUNTIME_H

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#define QS_OK 0
#define QS_ERR_UNKNOWN -1
#define QS_ERR_OUTOFRESOURCES -2
#define QS_ERR_BADPARAM -3
#define QS_ERR_NULLPTR -4
#define QS_ERR_DESTRUCTED -6
#define QS_ERR_NOTSUPPORTED -7
#define QS_ERR_TIMEOUT -8
#define QS_ERR_TRY_AGAIN -9       /* the stack is busy: ask again */
#define QS_ERR_ILLEGAL_ACTION -10 /* not allowed in this state */

namespace qs {

using Clock = std::chrono::steady_clock;

/* The stack's log filters. */
enum LogFilter {
  LOG_DEBUG = 1,
  LOG_INFO = 2,
  LOG_WARN = 4,
  LOG_ERROR = 8,
  LOG_EXCEP = 16,
  LOG_LOCKDBG = 32,
  LOG_ENTER = 64,
  LOG_LEAVE = 128
};

/* The layer's log lines: formatted into a bounded line (longer ones are
 * cut) and handed to the sink with their filter; nothing without a sink. */
using LogSink = std::function<void(int filter, const char* text)>;
void LogFormatted(const LogSink& sink, int filter, const char* format, va_list ap);

/* ---- select engine ---------------------------------------------------- */

/* One epoll set with a wake-up descriptor and the stack's timers, kept
 * ordered by due time (then by start) so that starting, cancelling and
 * firing each cost O(log n) however many are armed; every callback runs
 * on the thread that calls Wait.
 *
 * Wait holds the engine's lock except while it sleeps in epoll_wait. A
 * thread with work for the engine runs it itself while the engine's
 * thread sleeps (RunIfIdle), holding that lock, so the engine's state
 * still has one writer at a time; the sleeper, woken meanwhile, waits for
 * the lock. That saves the two thread switches of handing the work over
 * (the engine's thread woken through the wake-up descriptor, the caller
 * put to sleep until the answer) whenever the engine has nothing else to
 * do. */
class SelectEngine {
 public:
  using FdCallback = std::function<void(int fd, uint32_t events)>;
  using TimerCallback = std::function<void()>;

  SelectEngine();
  ~SelectEngine();
  SelectEngine(const SelectEngine&) = delete;
  SelectEngine& operator=(const SelectEngine&) = delete;

  bool ok() const { return m_epoll >= 0 && m_wake >= 0; }
  int Add(int fd, uint32_t events, FdCallback cb);
  int Modify(int fd, uint32_t events);
  int Remove(int fd);
  /* A one-shot timer on this engine; its id (never 0). */
  uint64_t StartTimer(uint32_t ms, TimerCallback cb);
  void CancelTimer(uint64_t id);
  size_t timers() const { return m_timers.size(); }
  /* Waits at most max_ms for descriptors and timers and dispatches them;
   * 0, or a negative status when the wait failed. */
  int Wait(uint32_t max_ms);
  /* Wakes a thread in Wait (from any thread). */
  void Wake();
  /* Runs fn on the engine's thread at its next turn (from any thread);
   * wakes the thread only when it sleeps in Wait. */
  void Post(std::function<void()> fn);
  /* Runs fn(arg) on the calling thread, with the engine's lock, when the
   * engine's thread sleeps in Wait: true. false, and fn not run, when the
   * engine's thread is at work, or outside Wait (not started, stopping),
   * or another thread holds the lock: Post it then. A timer that fn
   * starts ahead of the sleeper's wake-up wakes it. */
  bool RunIfIdle(void (*fn)(void*), void* arg);
  /* Whether the calling thread works for an engine now: in Wait's
   * dispatch, or in a RunIfIdle. */
  static bool InEngine();

 private:
  /* due time, then id: timers due at the same moment fire in the order
   * they were started */
  using TimerKey = std::pair<Clock::time_point, uint64_t>;
  int m_epoll;
  int m_wake;
  int m_alarm; /* timerfd: wakes the sleeper for a timer started beside it */
  std::vector<std::pair<int, FdCallback>> m_fds;
  std::map<TimerKey, TimerCallback> m_timers;
  std::unordered_map<uint64_t, Clock::time_point> m_timer_due; /* by id */
  uint64_t m_next_timer = 1;
  std::mutex m_post_lock;
  std::vector<std::function<void()>> m_posted;
  /* set before Wait looks at m_posted and sleeps, cleared once it has
   * the lock again; both under m_run_lock */
  std::atomic<bool> m_sleeping{false};
  /* held by Wait except while it sleeps, and by RunIfIdle */
  std::mutex m_run_lock;
  Clock::time_point m_deadline; /* when the sleeper wakes by itself */
};

/* ---- timers with an engine thread ------------------------------------- */

/* A fixed queue of timers served by an engine thread that ticks every
 * period; a timer fires at the first tick at or after its time. */
class TimerQueue {
 public:
  using Callback = void (*)(void* ctx);
  explicit TimerQueue(size_t capacity);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  /* Starts the engine thread; 0 or QS_ERR_UNKNOWN. */
  int StartEngine(uint32_t period_ms, const char* name, size_t stack_size, int priority);
  void StopEngine();
  /* 0 and the timer's id, or QS_ERR_OUTOFRESOURCES when the queue is full. */
  int Start(uint64_t delay_ns, Callback cb, void* ctx, uint64_t* id);
  /* Cancels; waits for a callback of this timer that runs at the moment.
   * true when the timer was cancelled before its callback began, false
   * when the callback has run (or the id is unknown). */
  bool Cancel(uint64_t id);
  size_t active() const;

 private:
  struct Slot {
    uint64_t id = 0; /* 0: free */
    Clock::time_point due;
    Callback cb = nullptr;
    void* ctx = nullptr;
  };
  void Run();

  std::vector<Slot> m_slots;
  mutable std::mutex m_lock;
  std::condition_variable m_cv;
  std::condition_variable m_done;
  uint64_t m_next = 1;
  uint64_t m_running = 0; /* id whose callback runs now */
  uint32_t m_period_ms = 100;
  bool m_stop = false;
  bool m_started = false;
  pthread_t m_thread{};
};

/* ---- bounded queue of whole records ----------------------------------- */

/* A queue of at most capacity elements of elem_size bytes each. Element
 * memory is taken as the queue grows and kept for reuse, so a queue that
 * never fills never holds capacity elements' worth of memory. Adding waits
 * while the queue is full; taking waits while it is empty; Stop frees both
 * with QS_ERR_DESTRUCTED. */
class BoundedQueue {
 public:
  BoundedQueue(size_t capacity, size_t elem_size);
  ~BoundedQueue();
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  /* Copies elem_size bytes in; at_head puts the element before all others. */
  int Send(const void* elem, bool at_head);
  /* Copies the next element out (at most out_size bytes). */
  int Receive(void* out, size_t out_size);
  void Stop();
  size_t size() const;
  size_t allocated() const; /* element buffers held */
  size_t waiting_readers() const;
  size_t waiting_writers() const;

 private:
  size_t m_capacity;
  size_t m_elem_size;
  std::vector<void*> m_ring; /* capacity pointers */
  size_t m_head = 0;
  size_t m_count = 0;
  std::vector<void*> m_free;
  size_t m_allocated = 0;
  size_t m_readers = 0;
  size_t m_writers = 0;
  bool m_stopped = false;
  mutable std::mutex m_lock;
  std::condition_variable m_not_empty;
  std::condition_variable m_not_full;
};

/* ---- queue of records handed over ------------------------------------ */

/* A bounded queue of records of up to max_record bytes each, written and
 * read in place: a writer takes a slot (Acquire, which waits while
 * capacity records are queued or being written), fills it and hands it
 * over (Post); a reader takes the oldest (Take, which waits while none is
 * queued), reads it and gives it back (GiveBack). A slot's buffer grows to
 * the largest record it has carried and is kept for reuse, so once the
 * slots in use have met the largest records, nothing is allocated; and a
 * queue that never fills never holds capacity slots. A record above
 * max_record is refused (QS_ERR_BADPARAM); Stop frees every waiter with
 * QS_ERR_DESTRUCTED.
 *
 * A wake-up (Wake) ends one reader's wait without a record: it takes no
 * slot and no place, so it never waits, even in a full queue. A pending
 * wake-up comes before every queued record (Take answers QS_ERR_TIMEOUT)
 * and can be withdrawn (Unwake) by a reader that no longer needs it. */
class RecordQueue {
 public:
  struct Slot {
    uint8_t* data = nullptr;
    size_t size = 0; /* bytes of the record */
    size_t room = 0; /* bytes of the buffer */
    Slot* next = nullptr;
    uint8_t where = 0; /* free, written, queued or taken */
  };

  RecordQueue(size_t capacity, size_t max_record);
  ~RecordQueue();
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  /* A slot with room for size bytes, its size set; reserves a place. */
  int Acquire(size_t size, Slot** slot);
  /* Queues an acquired slot at the tail, or before all others. */
  int Post(Slot* slot, bool at_head);
  /* Returns an acquired slot unqueued, freeing its place. */
  int Abandon(Slot* slot);
  /* The oldest queued slot, out of the queue until given back. */
  int Take(Slot** slot);
  /* A slot not in the state each of these wants (given back twice, say)
   * is refused with QS_ERR_ILLEGAL_ACTION and changes nothing. */
  int GiveBack(Slot* slot);
  /* Ends a reader's wait, or the next reader's Take, with QS_ERR_TIMEOUT. */
  void Wake();
  /* Withdraws a wake-up no reader has taken yet; false when none is left. */
  bool Unwake();
  void Stop();
  size_t size() const;      /* records queued */
  size_t wakeups() const;   /* wake-ups not yet taken */
  size_t allocated() const; /* slots held (queued, in use or free) */
  size_t bytes() const;     /* bytes of the slots' buffers */
  size_t waiting_readers() const;
  size_t waiting_writers() const;

 private:
  void Release(Slot* slot); /* onto the free list, under the lock */

  size_t m_capacity;
  size_t m_max_record;
  std::vector<Slot*> m_ring; /* capacity pointers */
  size_t m_head = 0;
  size_t m_count = 0;
  size_t m_writing = 0; /* acquired, not yet posted */
  size_t m_wakeups = 0; /* posted by Wake, not yet taken */
  Slot* m_free = nullptr;
  size_t m_allocated = 0;
  size_t m_bytes = 0;
  size_t m_readers = 0;
  size_t m_writers = 0;
  bool m_stopped = false;
  mutable std::mutex m_lock;
  std::condition_variable m_not_empty;
  std::condition_variable m_not_full;
};

/* ---- threads ---------------------------------------------------------- */

/* The thread-local storage of the modules loaded in the process (an upper
 * bound): the C library carves a thread's static thread-locals out of its
 * stack allocation, so a host with large ones would leave a library thread
 * too little room for its frames. */
size_t StaticTlsSize();

/* Creates a joinable thread with the given stack size (rounded up to the
 * system's minimum, the process's thread-locals added) and name; priority is the stack's scale (0..19) and is
 * mapped onto nothing here: every library thread runs under the default
 * scheduler, which keeps the timer and stack threads running under load. */
int CreateThread(pthread_t* thread, size_t stack_size, int priority, const char* name,
                 void* (*body)(void*), void* arg);

/* The stack size that a library thread asks for; sanitizer builds need
 * more room for their instrumentation, so they scale it. */
size_t ThreadStackSize(size_t wanted);

/* ---- fixed pools ------------------------------------------------------ */

/* A pool of exactly n elements of a given size, allocated at construction;
 * Take gives null when all are out. Each element's state (free or taken)
 * is kept beside it, so a second Give of the same element is refused in
 * O(1) instead of putting it on the free list twice (two later Takes would
 * then share one element). */
class ObjectPool {
 public:
  ObjectPool(size_t count, size_t elem_size);
  ~ObjectPool();
  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;
  bool ok() const { return m_memory != nullptr || m_count == 0; }
  void* Take();
  /* false, and nothing changes, for an element that is not this pool's
   * or is free already */
  bool Give(void* p);
  size_t free_count() const;
  size_t count() const { return m_count; }
  bool owns(const void* p) const;
  /* an element of this pool that a Take handed out and no Give returned */
  bool taken(const void* p) const;

 private:
  size_t index_of(const void* p) const { return static_cast<size_t>(static_cast<const unsigned char*>(p) - m_memory) / m_elem_size; }
  size_t m_count;
  size_t m_elem_size;
  unsigned char* m_memory;
  std::vector<void*> m_free;
  std::vector<uint8_t> m_is_free; /* by element index */
  mutable std::mutex m_lock;
};

}  // namespace qs

#endif
