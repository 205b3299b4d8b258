/* Run-time services of the SIP stack layer. */
#include "qs_runtime.h"

#include <stdio.h>

#include <errno.h>
#include <limits.h>
#include <link.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <new>

namespace qs {

// Supplies the stack's event loop, timers, queues, threads and memory pools, plus log formatting
// that cuts a line at 1023 characters. One thread sits in SelectEngine::Wait, which dispatches
// descriptors, then posted functions, then due timers; others reach it through Post, or borrow it
// through RunIfIdle while it sleeps. TimerQueue runs callbacks on a thread of its own, made by
// CreateThread. BoundedQueue copies elements in and out, while RecordQueue hands over the buffers
// themselves. The queues and pools guard their state with one mutex each and reuse memory instead
// of freeing it.
void LogFormatted(const LogSink& sink, int filter, const char* format, va_list ap) {
  if (!sink) return;
  char text[1024];
  vsnprintf(text, sizeof text, format, ap);
  sink(filter, text);
}


/* ---- select engine ---------------------------------------------------- */

SelectEngine::SelectEngine()
    : m_epoll(epoll_create1(EPOLL_CLOEXEC)),
      m_wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_alarm(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {
  if (m_epoll >= 0 && m_wake >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_wake;
    epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &ev);
  }
  if (m_epoll >= 0 && m_alarm >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = m_alarm;
    // Without a registered alarm m_alarm is -1, and RunIfIdle falls back to waking the sleeper.
    if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_alarm, &ev) != 0) {
      close(m_alarm);
      m_alarm = -1;
    }
  }
}

SelectEngine::~SelectEngine() {
  if (m_alarm >= 0) close(m_alarm);
  if (m_wake >= 0) close(m_wake);
  if (m_epoll >= 0) close(m_epoll);
}

// Registers with epoll first, so a refused descriptor leaves no callback behind.
int SelectEngine::Add(int fd, uint32_t events, FdCallback cb) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0) return QS_ERR_UNKNOWN;
  m_fds.emplace_back(fd, std::move(cb));
  return QS_OK;
}

int SelectEngine::Modify(int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  return epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &ev) == 0 ? QS_OK : QS_ERR_UNKNOWN;
}

int SelectEngine::Remove(int fd) {
  // The result is ignored: a descriptor closed earlier has already left epoll, and its callback
  // must still go.
  epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
  auto it = std::find_if(m_fds.begin(), m_fds.end(), [fd](auto& p) { return p.first == fd; });
  if (it == m_fds.end()) return QS_ERR_BADPARAM;
  m_fds.erase(it);
  return QS_OK;
}

// The key pairs due time with id, so equal due times stay distinct and fire in the order they were
// started. m_timer_due keeps the due time by id for CancelTimer to rebuild the key. No lock is
// taken here, so this belongs in engine work, which runs under m_run_lock.
uint64_t SelectEngine::StartTimer(uint32_t ms, TimerCallback cb) {
  uint64_t id = m_next_timer++;
  Clock::time_point due = Clock::now() + std::chrono::milliseconds(ms);
  m_timers.emplace(TimerKey(due, id), std::move(cb));
  m_timer_due.emplace(id, due);
  return id;
}

void SelectEngine::CancelTimer(uint64_t id) {
  auto it = m_timer_due.find(id);
  // A timer that has fired is already out of both maps, so cancelling it late does nothing.
  if (it == m_timer_due.end()) return;
  m_timers.erase(TimerKey(it->second, id));
  m_timer_due.erase(it);
}

void SelectEngine::Wake() {
  uint64_t one = 1;
  // The write can be refused when the counter is full, but the descriptor is readable then and the
  // wake-up is pending anyway.
  ssize_t n = write(m_wake, &one, sizeof one);
  (void)n;
}

void SelectEngine::Post(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> hold(m_post_lock);
    m_posted.push_back(std::move(fn));
  }
  /* An engine not asleep looks at the posted list before it sleeps: it
   * marks itself asleep first, and this looks after adding, so one of
   * the two sees the other. */
  if (m_sleeping.load()) Wake();
}

namespace {
/* Depth of engine work on this thread (Wait's dispatch, RunIfIdle). */
thread_local int t_in_engine = 0;
// A depth rather than a flag, so that leaving an inner scope does not make the thread look outside
// the engine while an outer one is open.
struct InEngineScope {
  InEngineScope() { ++t_in_engine; }
  ~InEngineScope() { --t_in_engine; }
};
}  // namespace

bool SelectEngine::InEngine() { return t_in_engine > 0; }

// Runs fn on the calling thread in place of the engine thread. It returns false without running fn
// if the engine is dispatching (the lock is taken) or nobody is asleep in Wait. While fn runs, a
// sleeper that wakes is held at run.lock(), so engine state keeps one user at a time.
bool SelectEngine::RunIfIdle(void (*fn)(void*), void* arg) {
  std::unique_lock<std::mutex> run(m_run_lock, std::try_to_lock);
  if (!run.owns_lock() || !m_sleeping.load()) return false;
  {
    InEngineScope in;
    fn(arg);
  }
  /* The sleeper's time-out was reckoned without the timers fn started.
   * One due before it sets the alarm descriptor, which wakes the sleeper
   * then, not now (a call's first timer, its retransmission, is mostly
   * cancelled long before it is due); without one it is woken now. */
  if (!m_timers.empty() && m_timers.begin()->first.first < m_deadline) {
    Clock::time_point due = m_timers.begin()->first.first;
    // A due time of 5.25 s is 5250000000 ns, which splits into tv_sec 5 and tv_nsec 250000000.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count();
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    at.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) at.it_value.tv_nsec = 1; /* 0 disarms */
    // Moving m_deadline to the new due time lets a later call leave the alarm alone unless its
    // timer is earlier still.
    if (m_alarm >= 0 && timerfd_settime(m_alarm, TFD_TIMER_ABSTIME, &at, nullptr) == 0)
      m_deadline = due;
    else
      Wake();
  }
  return true;
}

// One round of the engine: sleeps up to max_ms or the first due timer, then dispatches. m_run_lock
// is held throughout except during the sleep itself.
int SelectEngine::Wait(uint32_t max_ms) {
  std::unique_lock<std::mutex> run(m_run_lock);
  InEngineScope in;
  auto now = Clock::now();
  int wait_ms = static_cast<int>(max_ms);
  if (!m_timers.empty()) {
    /* rounded up: a wake-up before the first due time would find nothing */
    auto left = std::chrono::ceil<std::chrono::milliseconds>(m_timers.begin()->first.first - now).count();
    // An overdue timer gives 0, a poll without sleep; one due in 1.2 ms was rounded up to 2.
    if (left < 0) left = 0;
    if (left < wait_ms) wait_ms = static_cast<int>(left);
  }
  epoll_event events[32];
  m_deadline = now + std::chrono::milliseconds(wait_ms);
  m_sleeping.store(true);
  {
    std::lock_guard<std::mutex> hold(m_post_lock);
    // Catches a function posted before m_sleeping was set, whose Post sent no wake-up.
    if (!m_posted.empty()) wait_ms = 0;
  }
  // Released for the sleep, which is what lets RunIfIdle in.
  run.unlock();
  int n = epoll_wait(m_epoll, events, 32, wait_ms);
  run.lock();
  m_sleeping.store(false);
  // After a signal n is -1 with EINTR: the event loop below is skipped, but posted functions and
  // timers still get their turn.
  if (n < 0 && errno != EINTR) return QS_ERR_UNKNOWN;
  for (int i = 0; i < n; ++i) {
    int fd = events[i].data.fd;
    if (fd == m_wake || fd == m_alarm) {
      uint64_t v;
      // Reading resets the descriptor; left unread it would stay readable and end the next sleep
      // at once.
      ssize_t r = read(fd, &v, sizeof v);
      (void)r;
      continue;
    }
    /* look the callback up each time: an earlier one may have removed it */
    auto it = std::find_if(m_fds.begin(), m_fds.end(), [fd](auto& p) { return p.first == fd; });
    if (it == m_fds.end()) continue;
    // A copy, because the callback may Remove its own descriptor and so destroy the stored
    // function while it runs.
    FdCallback cb = it->second;
    cb(fd, events[i].events);
  }
  std::vector<std::function<void()>> posted;
  {
    std::lock_guard<std::mutex> hold(m_post_lock);
    // Taken out under the lock and run outside it, so a function may Post again; what it posts
    // waits for the next round.
    posted.swap(m_posted);
  }
  for (auto& fn : posted) fn();
  /* the list's room goes back for the next posts */
  posted.clear();
  {
    std::lock_guard<std::mutex> hold(m_post_lock);
    if (m_posted.empty() && posted.capacity() > m_posted.capacity()) m_posted.swap(posted);
  }
  // Read again since the callbacks above took time. It then stays fixed, so a timer that keeps
  // restarting itself with a delay cannot hold this loop.
  now = Clock::now();
  /* in due order; a callback may start or cancel timers (itself gone) */
  while (!m_timers.empty() && m_timers.begin()->first.first <= now) {
    auto it = m_timers.begin();
    // Moved out and erased before the call, so that the callback can change the timer maps freely.
    TimerCallback cb = std::move(it->second);
    m_timer_due.erase(it->first.second);
    m_timers.erase(it);
    cb();
  }
  return QS_OK;
}

/* ---- timers with an engine thread ------------------------------------- */

TimerQueue::TimerQueue(size_t capacity) : m_slots(capacity) {}

TimerQueue::~TimerQueue() { StopEngine(); }

// An engine that already runs is left as it is, with its old period, and QS_OK is returned.
int TimerQueue::StartEngine(uint32_t period_ms, const char* name, size_t stack_size, int priority) {
  std::unique_lock<std::mutex> hold(m_lock);
  if (m_started) return QS_OK;
  m_period_ms = period_ms;
  m_stop = false;
  hold.unlock();
  int rc = CreateThread(
      &m_thread, stack_size, priority, name,
      [](void* self) -> void* {
        static_cast<TimerQueue*>(self)->Run();
        return nullptr;
      },
      this);
  if (rc != QS_OK) return QS_ERR_UNKNOWN;
  hold.lock();
  m_started = true;
  return QS_OK;
}

void TimerQueue::StopEngine() {
  std::unique_lock<std::mutex> hold(m_lock);
  if (!m_started) return;
  m_stop = true;
  m_cv.notify_all();
  // Run needs the lock to see m_stop and finish, so joining with it held would never end. Timers
  // not yet due stay in their slots.
  hold.unlock();
  pthread_join(m_thread, nullptr);
  hold.lock();
  m_started = false;
}

// Takes a free slot, marked by id 0, and fails when none is left. The engine is not woken: it
// looks at slots once per period, so with ticks every 10 ms a 12 ms delay started on a tick fires
// at about 20 ms.
int TimerQueue::Start(uint64_t delay_ns, Callback cb, void* ctx, uint64_t* id) {
  std::lock_guard<std::mutex> hold(m_lock);
  for (Slot& s : m_slots) {
    if (s.id != 0) continue;
    s.id = m_next++;
    s.due = Clock::now() + std::chrono::nanoseconds(delay_ns);
    s.cb = cb;
    s.ctx = ctx;
    if (id != nullptr) *id = s.id;
    return QS_OK;
  }
  return QS_ERR_OUTOFRESOURCES;
}

// True means the callback will not run. False means it has run or the id is unknown, and a
// callback in progress is waited for, so after either result ctx is no longer in use by this
// timer. A callback must therefore not cancel its own id.
bool TimerQueue::Cancel(uint64_t id) {
  std::unique_lock<std::mutex> hold(m_lock);
  /* ids are not reused: the first match is the only one */
  for (Slot& s : m_slots) {
    if (s.id != id) continue;
    s = Slot{};
    return true;
  }
  m_done.wait(hold, [&] { return m_running != id; });
  return false;
}

size_t TimerQueue::active() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return static_cast<size_t>(
      std::count_if(m_slots.begin(), m_slots.end(), [](const Slot& s) { return s.id != 0; }));
}

void TimerQueue::Run() {
  std::unique_lock<std::mutex> hold(m_lock);
  auto next_tick = Clock::now() + std::chrono::milliseconds(m_period_ms);
  while (!m_stop) {
    m_cv.wait_until(hold, next_tick, [&] { return m_stop; });
    if (m_stop) break;
    auto now = Clock::now();
    next_tick += std::chrono::milliseconds(m_period_ms);
    // After a long delay the missed ticks are skipped, not made up. With a 10 ms period, a tick
    // due at 100 handled at 135 would give 110, so the next one is set to 145.
    if (next_tick < now) next_tick = now + std::chrono::milliseconds(m_period_ms);
    for (Slot& s : m_slots) {
      if (s.id == 0 || s.due > now) continue;
      // Copied and cleared before the lock is dropped, so the callback may start a timer in this
      // same slot.
      Slot fire = s;
      s = Slot{};
      // Set in the same locked stretch that empties the slot, so Cancel finds the timer either
      // waiting or running.
      m_running = fire.id;
      hold.unlock();
      fire.cb(fire.ctx);
      hold.lock();
      m_running = 0;
      m_done.notify_all();
      if (m_stop) break;
    }
  }
}

/* ---- bounded queue ---------------------------------------------------- */

BoundedQueue::BoundedQueue(size_t capacity, size_t elem_size)
    : m_capacity(capacity), m_elem_size(elem_size), m_ring(capacity, nullptr) {}

// Elements still queued are freed along with the spare buffers.
BoundedQueue::~BoundedQueue() {
  for (size_t i = 0; i < m_count; ++i) free(m_ring[(m_head + i) % m_capacity]);
  for (void* p : m_free) free(p);
}

// Blocks while the queue is full, then copies elem_size bytes, so the caller keeps its own
// element. Stop ends the wait with QS_ERR_DESTRUCTED.
int BoundedQueue::Send(const void* elem, bool at_head) {
  std::unique_lock<std::mutex> hold(m_lock);
  ++m_writers;
  m_not_full.wait(hold, [&] { return m_stopped || m_count < m_capacity; });
  --m_writers;
  if (m_stopped) return QS_ERR_DESTRUCTED;
  void* buf;
  if (!m_free.empty()) {
    buf = m_free.back();
    m_free.pop_back();
  } else {
    // Reached when no spare buffer is left, so no more than m_capacity buffers are ever allocated.
    buf = malloc(m_elem_size);
    if (buf == nullptr) return QS_ERR_OUTOFRESOURCES;
    ++m_allocated;
  }
  memcpy(buf, elem, m_elem_size);
  if (at_head) {
    // Adding the capacity first keeps the unsigned value from wrapping: with capacity 4, head 0
    // becomes 3.
    m_head = (m_head + m_capacity - 1) % m_capacity;
    m_ring[m_head] = buf;
  } else {
    // With capacity 4, head 3 and 2 elements queued, the new one goes to place 1.
    m_ring[(m_head + m_count) % m_capacity] = buf;
  }
  ++m_count;
  m_not_empty.notify_one();
  return QS_OK;
}

int BoundedQueue::Receive(void* out, size_t out_size) {
  std::unique_lock<std::mutex> hold(m_lock);
  ++m_readers;
  m_not_empty.wait(hold, [&] { return m_stopped || m_count > 0; });
  --m_readers;
  // Stop wins over waiting elements: they are no longer delivered and are freed by the destructor.
  if (m_stopped) return QS_ERR_DESTRUCTED;
  void* buf = m_ring[m_head];
  m_head = (m_head + 1) % m_capacity;
  --m_count;
  // A smaller out gets the start of the element; a larger one keeps its remaining bytes as they
  // were.
  memcpy(out, buf, out_size < m_elem_size ? out_size : m_elem_size);
  m_free.push_back(buf);
  m_not_full.notify_one();
  return QS_OK;
}

void BoundedQueue::Stop() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_stopped = true;
  m_not_empty.notify_all();
  m_not_full.notify_all();
}

size_t BoundedQueue::size() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_count;
}
size_t BoundedQueue::allocated() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_allocated;
}
size_t BoundedQueue::waiting_readers() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_readers;
}
size_t BoundedQueue::waiting_writers() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_writers;
}

/* ---- queue of records handed over ------------------------------------ */

namespace {
// A slot goes from free to written (Acquire), queued (Post), taken (Take) and back to free
// (GiveBack); Abandon leads from written straight to free. The methods refuse a slot in the wrong
// state, such as one posted twice.
enum : uint8_t { kSlotFree, kSlotWritten, kSlotQueued, kSlotTaken };

/* Buffers grow in powers of two from 1 KB, so a slot meets a record a
 * little larger than its last one without a new buffer each time. */
size_t RecordRoom(size_t size) {
  // 1024 bytes stay at 1024, while 1500 get 2048.
  size_t room = 1024;
  while (room < size) room *= 2;
  return room;
}
}  // namespace

RecordQueue::RecordQueue(size_t capacity, size_t max_record)
    : m_capacity(capacity), m_max_record(max_record), m_ring(capacity, nullptr) {}

// Reaches queued and free slots, so holders must post, abandon or give back theirs first.
RecordQueue::~RecordQueue() {
  for (size_t i = 0; i < m_count; ++i) {
    Slot* s = m_ring[(m_head + i) % m_capacity];
    free(s->data);
    delete s;
  }
  while (m_free != nullptr) {
    Slot* s = m_free;
    m_free = s->next;
    free(s->data);
    delete s;
  }
}

// Reserves a place in the ring and lends the caller a slot to fill. Slots being written count
// towards the capacity, so Post finds room without waiting. With capacity 4, three queued and one
// being written make the next Acquire wait.
int RecordQueue::Acquire(size_t size, Slot** slot) {
  if (slot == nullptr) return QS_ERR_NULLPTR;
  *slot = nullptr;
  if (size > m_max_record) return QS_ERR_BADPARAM;
  Slot* s;
  {
    std::unique_lock<std::mutex> hold(m_lock);
    ++m_writers;
    m_not_full.wait(hold, [&] { return m_stopped || m_count + m_writing < m_capacity; });
    --m_writers;
    if (m_stopped) return QS_ERR_DESTRUCTED;
    if (m_free != nullptr) {
      s = m_free;
      m_free = s->next;
    } else {
      s = new (std::nothrow) Slot;
      if (s == nullptr) return QS_ERR_OUTOFRESOURCES;
      ++m_allocated;
    }
    ++m_writing;
    s->where = kSlotWritten;
  }
  if (s->room < size) {
    // The buffer grows outside the lock, as the slot is the caller's alone by now. Its old
    // contents are not carried over.
    size_t room = RecordRoom(size);
    uint8_t* grown = static_cast<uint8_t*>(malloc(room));
    if (grown == nullptr) {
      // Gives the reserved place back and lets another waiting writer have it.
      Abandon(s);
      return QS_ERR_OUTOFRESOURCES;
    }
    free(s->data);
    std::lock_guard<std::mutex> hold(m_lock);
    // Counts the difference: growing from 1024 to 4096 adds 3072.
    m_bytes += room - s->room;
    s->data = grown;
    s->room = room;
  }
  s->size = size;
  s->next = nullptr;
  *slot = s;
  return QS_OK;
}

int RecordQueue::Post(Slot* slot, bool at_head) {
  if (slot == nullptr) return QS_ERR_NULLPTR;
  std::lock_guard<std::mutex> hold(m_lock);
  if (slot->where != kSlotWritten) return QS_ERR_ILLEGAL_ACTION;
  slot->where = kSlotQueued;
  --m_writing;
  if (at_head) {
    m_head = (m_head + m_capacity - 1) % m_capacity;
    m_ring[m_head] = slot;
  } else {
    m_ring[(m_head + m_count) % m_capacity] = slot;
  }
  ++m_count;
  m_not_empty.notify_one();
  return QS_OK;
}

// Called with m_lock held. The slot keeps its buffer and room for the next Acquire.
void RecordQueue::Release(Slot* slot) {
  slot->where = kSlotFree;
  slot->size = 0;
  slot->next = m_free;
  m_free = slot;
}

int RecordQueue::Abandon(Slot* slot) {
  if (slot == nullptr) return QS_ERR_NULLPTR;
  std::lock_guard<std::mutex> hold(m_lock);
  if (slot->where != kSlotWritten) return QS_ERR_ILLEGAL_ACTION;
  --m_writing;
  Release(slot);
  m_not_full.notify_one();
  return QS_OK;
}

int RecordQueue::Take(Slot** slot) {
  if (slot == nullptr) return QS_ERR_NULLPTR;
  *slot = nullptr;
  std::unique_lock<std::mutex> hold(m_lock);
  ++m_readers;
  m_not_empty.wait(hold, [&] { return m_stopped || m_count > 0 || m_wakeups > 0; });
  --m_readers;
  // Wake-ups come before both Stop and queued records. One is used up per call, and QS_ERR_TIMEOUT
  // with a null slot tells the reader that no record came.
  if (m_wakeups > 0) {
    --m_wakeups;
    return QS_ERR_TIMEOUT;
  }
  if (m_stopped) return QS_ERR_DESTRUCTED;
  *slot = m_ring[m_head];
  (*slot)->where = kSlotTaken;
  m_ring[m_head] = nullptr;
  m_head = (m_head + 1) % m_capacity;
  --m_count;
  // The place is free as soon as the record is taken, not when it is given back, so the slots in
  // existence can outnumber the capacity.
  m_not_full.notify_one();
  return QS_OK;
}

// No writer is notified, since Take has already freed the place in the ring.
int RecordQueue::GiveBack(Slot* slot) {
  if (slot == nullptr) return QS_ERR_NULLPTR;
  std::lock_guard<std::mutex> hold(m_lock);
  if (slot->where != kSlotTaken) return QS_ERR_ILLEGAL_ACTION;
  Release(slot);
  return QS_OK;
}

// Counted, so a wake-up sent while nobody waits is kept for the next Take.
void RecordQueue::Wake() {
  std::lock_guard<std::mutex> hold(m_lock);
  ++m_wakeups;
  m_not_empty.notify_one();
}

// Withdraws one wake-up; false means none was left, for instance because a reader has used it.
bool RecordQueue::Unwake() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_wakeups == 0) return false;
  --m_wakeups;
  return true;
}

// Lasting: nothing here clears m_stopped, and waiting readers and writers are all released.
void RecordQueue::Stop() {
  std::lock_guard<std::mutex> hold(m_lock);
  m_stopped = true;
  m_not_empty.notify_all();
  m_not_full.notify_all();
}

size_t RecordQueue::size() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_count;
}
size_t RecordQueue::wakeups() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_wakeups;
}
size_t RecordQueue::allocated() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_allocated;
}
size_t RecordQueue::bytes() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_bytes;
}
size_t RecordQueue::waiting_readers() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_readers;
}
size_t RecordQueue::waiting_writers() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_writers;
}

/* ---- threads ---------------------------------------------------------- */

size_t ThreadStackSize(size_t wanted) {
#if defined(QELTSIP_SANITIZED_STACKS)
  // A build with sanitized stacks gets eight times the room, so 64 KB becomes 512 KB.
  return wanted * 8;
#else
  return wanted;
#endif
}

// Sums the PT_TLS segments of the modules loaded at this moment. Adding each one's alignment
// leaves room for the padding before it.
size_t StaticTlsSize() {
  size_t total = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type == PT_TLS) *static_cast<size_t*>(data) += ph.p_memsz + ph.p_align;
        }
        return 0;
      },
      &total);
  return total;
}

int CreateThread(pthread_t* thread, size_t stack_size, int priority, const char* name,
                 void* (*body)(void*), void* arg) {
  (void)priority;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return QS_ERR_UNKNOWN;
  /* the thread's own frames, and beside them the thread-locals of every
   * module of the host process, which come out of the same allocation */
  size_t size = ThreadStackSize(stack_size) + StaticTlsSize();
  long page = sysconf(_SC_PAGESIZE);
  // Rounded up to whole pages: with 4096-byte pages, 10000 becomes 12288.
  if (page > 0) size = (size + static_cast<size_t>(page) - 1) / static_cast<size_t>(page) * static_cast<size_t>(page);
  if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = static_cast<size_t>(PTHREAD_STACK_MIN);
  pthread_attr_setstacksize(&attr, size);
  int rc = pthread_create(thread, &attr, body, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) return QS_ERR_UNKNOWN;
  if (name != nullptr) {
    // Linux refuses thread names longer than 15 characters and the closing zero, so a longer one
    // is cut instead of lost.
    char shortname[16];
    strncpy(shortname, name, sizeof shortname - 1);
    shortname[sizeof shortname - 1] = '\0';
    pthread_setname_np(*thread, shortname);
  }
  return QS_OK;
}

/* ---- fixed pools ------------------------------------------------------ */

ObjectPool::ObjectPool(size_t count, size_t elem_size)
    : m_count(count),
      m_elem_size((elem_size + 15) / 16 * 16),
      m_memory(count ? static_cast<unsigned char*>(calloc(count, (elem_size + 15) / 16 * 16)) : nullptr) {
  // With no memory the free list stays empty, so Take returns null and owns is false for any
  // pointer.
  if (m_memory == nullptr) return;
  m_free.reserve(count);
  m_is_free.assign(count, 1);
  // Filled from the last element down, so the first Take returns the one at the start of the
  // block.
  for (size_t i = count; i-- > 0;) m_free.push_back(m_memory + i * m_elem_size);
}

ObjectPool::~ObjectPool() { free(m_memory); }

// Memory is zero on an element's first use; afterwards it still holds what its last user left.
void* ObjectPool::Take() {
  std::lock_guard<std::mutex> hold(m_lock);
  if (m_free.empty()) return nullptr;
  void* p = m_free.back();
  m_free.pop_back();
  m_is_free[index_of(p)] = 0;
  return p;
}

// Refuses null, a pointer that is not the start of an element here, and an element already free,
// so a second Give cannot put it on the list twice.
bool ObjectPool::Give(void* p) {
  if (p == nullptr || !owns(p)) return false;
  std::lock_guard<std::mutex> hold(m_lock);
  uint8_t& is_free = m_is_free[index_of(p)];
  if (is_free) return false;
  is_free = 1;
  m_free.push_back(p);
  return true;
}

bool ObjectPool::taken(const void* p) const {
  if (p == nullptr || !owns(p)) return false;
  std::lock_guard<std::mutex> hold(m_lock);
  return m_is_free[index_of(p)] == 0;
}

size_t ObjectPool::free_count() const {
  std::lock_guard<std::mutex> hold(m_lock);
  return m_free.size();
}

// Needs no lock, as it reads values set at construction. With 20-byte elements rounded up to 32,
// offset 64 is accepted and 70 is not.
bool ObjectPool::owns(const void* p) const {
  const unsigned char* c = static_cast<const unsigned char*>(p);
  return m_memory != nullptr && c >= m_memory && c < m_memory + m_count * m_elem_size &&
         (static_cast<size_t>(c - m_memory) % m_elem_size) == 0;
}

}  // namespace qs
