/* Run-time services of the stack layer: the fixed object pool refuses an
 * element given back twice (two later takes would share it), the select
 * engine's timers fire in due order with starts and cancels made from
 * inside their callbacks, among many armed at once, work is run beside a
 * sleeping engine without racing it, and the record queue
 * hands slots over and takes them back, waits when full and refuses a
 * record above its largest. */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "stack/qs_runtime.h"

namespace {

using qs::RecordQueue;

/* Waits, bounded (about 5 s), until cond holds; cond is evaluated once a
 * try, so a condition that acts (RunIfIdle's work) acts once when it holds. */
template <typename F>
bool WaitFor(F cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return cond();
}

RecordQueue::Slot* PostRecord(RecordQueue& q, size_t size, uint8_t fill, bool at_head = false) {
  RecordQueue::Slot* s = nullptr;
  if (q.Acquire(size, &s) != QS_OK) return nullptr;
  memset(s->data, fill, size);
  q.Post(s, at_head);
  return s;
}

TEST(RecordQueue, ASlotIsReadInPlaceAndGivenBackForTheNextRecord) {
  RecordQueue q(4, 8192);
  RecordQueue::Slot* w = PostRecord(q, 100, 0x5a);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(q.size(), 1u);
  RecordQueue::Slot* r = nullptr;
  ASSERT_EQ(q.Take(&r), QS_OK);
  ASSERT_EQ(r, w) << "the reader gets the writer's slot, not a copy";
  ASSERT_EQ(r->size, 100u);
  EXPECT_EQ(std::count(r->data, r->data + 100, 0x5a), 100);
  EXPECT_EQ(q.size(), 0u);
  ASSERT_EQ(q.GiveBack(r), QS_OK);
  EXPECT_EQ(q.GiveBack(r), QS_ERR_ILLEGAL_ACTION) << "given back twice";
  EXPECT_EQ(q.Post(r, false), QS_ERR_ILLEGAL_ACTION) << "a free slot is not queued";
  /* the slot given back is the next one handed out, and only one is held */
  RecordQueue::Slot* again = nullptr;
  ASSERT_EQ(q.Acquire(60, &again), QS_OK);
  EXPECT_EQ(again, w);
  RecordQueue::Slot* second = nullptr;
  ASSERT_EQ(q.Acquire(60, &second), QS_OK);
  EXPECT_NE(second, again) << "a slot given back twice would be handed out twice";
  ASSERT_EQ(q.Abandon(again), QS_OK);
  ASSERT_EQ(q.Abandon(second), QS_OK);
  EXPECT_EQ(q.allocated(), 2u);
  EXPECT_EQ(q.size(), 0u);
}

/* A wake-up takes no place: it is posted into a full queue without
 * waiting (a writer beside it still waits), comes out ahead of the
 * records, and one that is withdrawn ends no wait. */
TEST(RecordQueue, AWakeUpTakesNoPlaceAndComesFirst) {
  RecordQueue q(2, 64);
  ASSERT_NE(PostRecord(q, 8, 1), nullptr);
  RecordQueue::Slot* held = nullptr;
  ASSERT_EQ(q.Acquire(8, &held), QS_OK) << "the last place, held by a writer";
  q.Wake();
  q.Wake();
  EXPECT_EQ(q.wakeups(), 2u);
  EXPECT_TRUE(q.Unwake());
  RecordQueue::Slot* r = nullptr;
  EXPECT_EQ(q.Take(&r), QS_ERR_TIMEOUT);
  EXPECT_EQ(r, nullptr);
  EXPECT_FALSE(q.Unwake()) << "none left";
  ASSERT_EQ(q.Take(&r), QS_OK);
  EXPECT_EQ(r->data[0], 1);
  ASSERT_EQ(q.GiveBack(r), QS_OK);
  ASSERT_EQ(q.Abandon(held), QS_OK);
  /* a reader waiting on an empty queue is ended by a wake-up */
  std::atomic<int> rc{0};
  std::thread reader([&] {
    RecordQueue::Slot* s = nullptr;
    rc = q.Take(&s);
  });
  ASSERT_TRUE(WaitFor([&] { return q.waiting_readers() == 1; }));
  q.Wake();
  reader.join();
  EXPECT_EQ(rc.load(), QS_ERR_TIMEOUT);
  EXPECT_EQ(q.wakeups(), 0u);
}

TEST(RecordQueue, RecordsComeOutInOrderAndAtHeadGoesFirst) {
  RecordQueue q(8, 1024);
  for (uint8_t i = 1; i <= 3; ++i) ASSERT_NE(PostRecord(q, 8, i), nullptr);
  ASSERT_NE(PostRecord(q, 8, 9, true), nullptr);
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) {
    RecordQueue::Slot* r = nullptr;
    ASSERT_EQ(q.Take(&r), QS_OK);
    got.push_back(r->data[0]);
    q.GiveBack(r);
  }
  EXPECT_EQ(got, (std::vector<int>{9, 1, 2, 3}));
}

/* Slots being written count against the capacity as queued ones do: a
 * full queue makes the next writer wait until a reader takes one, or a
 * writer gives up its slot. */
TEST(RecordQueue, AFullQueueMakesTheWriterWaitForRoom) {
  RecordQueue q(2, 1024);
  ASSERT_NE(PostRecord(q, 8, 1), nullptr);
  RecordQueue::Slot* held = nullptr;
  ASSERT_EQ(q.Acquire(8, &held), QS_OK);
  std::atomic<int> rc{1};
  std::thread writer([&] {
    RecordQueue::Slot* s = nullptr;
    rc = q.Acquire(8, &s);
    if (s) {
      s->data[0] = 3;
      q.Post(s, false);
    }
  });
  ASSERT_TRUE(WaitFor([&] { return q.waiting_writers() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(rc.load(), 1) << "still waiting";
  ASSERT_EQ(q.Abandon(held), QS_OK);
  writer.join();
  EXPECT_EQ(rc.load(), QS_OK);
  EXPECT_EQ(q.size(), 2u);
  /* full again: this time a take makes the room */
  std::thread writer2([&] { PostRecord(q, 8, 4); });
  ASSERT_TRUE(WaitFor([&] { return q.waiting_writers() == 1; }));
  RecordQueue::Slot* r = nullptr;
  ASSERT_EQ(q.Take(&r), QS_OK);
  EXPECT_EQ(r->data[0], 1);
  q.GiveBack(r);
  writer2.join();
  std::vector<int> rest;
  while (q.size() > 0) {
    ASSERT_EQ(q.Take(&r), QS_OK);
    rest.push_back(r->data[0]);
    q.GiveBack(r);
  }
  EXPECT_EQ(rest, (std::vector<int>{3, 4})) << "nothing dropped";
  EXPECT_LE(q.allocated(), 3u);
}

/* A slot's buffer grows in powers of two from 1 KB to the largest record
 * it has carried and is kept; a record above the largest is refused and
 * holds nothing. */
TEST(RecordQueue, ASlotGrowsToItsLargestRecordAndALargerOneIsRefused) {
  const size_t kMax = 10000;
  struct Case {
    size_t size;
    int rc;
    size_t bytes_after; /* of the one slot */
  } cases[] = {
      {0, QS_OK, 0},         {1, QS_OK, 1024},        {1024, QS_OK, 1024}, {1025, QS_OK, 2048},
      {600, QS_OK, 2048},    {kMax, QS_OK, 16384},    {kMax + 1, QS_ERR_BADPARAM, 16384},
      {~size_t{0}, QS_ERR_BADPARAM, 16384},           {3000, QS_OK, 16384},
  };
  RecordQueue q(4, kMax);
  for (const Case& c : cases) {
    RecordQueue::Slot* s = nullptr;
    ASSERT_EQ(q.Acquire(c.size, &s), c.rc) << c.size;
    if (c.rc == QS_OK) {
      ASSERT_NE(s, nullptr);
      EXPECT_GE(s->room, c.size);
      if (c.size) memset(s->data, 0x33, c.size); /* the whole record is writable */
      ASSERT_EQ(q.Post(s, false), QS_OK);
      RecordQueue::Slot* r = nullptr;
      ASSERT_EQ(q.Take(&r), QS_OK);
      EXPECT_EQ(r->size, c.size);
      q.GiveBack(r);
    } else {
      EXPECT_EQ(s, nullptr);
    }
    EXPECT_EQ(q.bytes(), c.bytes_after) << c.size;
    EXPECT_EQ(q.allocated(), 1u) << c.size;
    EXPECT_EQ(q.size(), 0u);
  }
  /* the refusals left no place reserved: the full capacity is there */
  for (int i = 0; i < 4; ++i) ASSERT_NE(PostRecord(q, 8, 1), nullptr);
  EXPECT_EQ(q.size(), 4u);
}

TEST(RecordQueue, StopFreesAWaitingReaderAndWriter) {
  RecordQueue q(1, 64);
  std::atomic<int> read_rc{1}, write_rc{1};
  std::thread reader([&] {
    RecordQueue::Slot* r = nullptr;
    read_rc = q.Take(&r);
  });
  ASSERT_TRUE(WaitFor([&] { return q.waiting_readers() == 1; }));
  RecordQueue::Slot* held = nullptr;
  q.Stop();
  reader.join();
  EXPECT_EQ(read_rc.load(), QS_ERR_DESTRUCTED);
  EXPECT_EQ(q.Acquire(8, &held), QS_ERR_DESTRUCTED);
  EXPECT_EQ(held, nullptr);
  RecordQueue q2(1, 64);
  ASSERT_EQ(q2.Acquire(8, &held), QS_OK);
  std::thread writer([&] {
    RecordQueue::Slot* s = nullptr;
    write_rc = q2.Acquire(8, &s);
  });
  ASSERT_TRUE(WaitFor([&] { return q2.waiting_writers() == 1; }));
  q2.Stop();
  writer.join();
  EXPECT_EQ(write_rc.load(), QS_ERR_DESTRUCTED);
  EXPECT_EQ(q2.Abandon(held), QS_OK);
}

/* Jobs posted from other threads run without waiting out the engine's
 * long waits, whether the engine sleeps or is busy when they come: a
 * post that neither wakes a sleeping engine nor is seen before it sleeps
 * would stall for the whole minute. */
TEST(SelectEngine, PostedJobsRunWhetherTheEngineSleepsOrIsBusy) {
  qs::SelectEngine engine;
  ASSERT_TRUE(engine.ok());
  std::atomic<bool> stop{false};
  std::atomic<int> ran{0};
  std::thread loop([&] {
    while (!stop) engine.Wait(60000);
  });
  /* one at a time, each waited for: the engine sleeps at each post */
  for (int i = 0; i < 50; ++i) {
    int want = ran.load() + 1;
    engine.Post([&] { ran.fetch_add(1); });
    ASSERT_TRUE(WaitFor([&] { return ran.load() >= want; })) << "post " << i << " stalled";
  }
  /* from two threads at once, while the engine runs the earlier ones */
  const int kEach = 20000;
  auto poster = [&] {
    for (int i = 0; i < kEach; ++i) engine.Post([&] { ran.fetch_add(1); });
  };
  std::thread a(poster), b(poster);
  a.join();
  b.join();
  EXPECT_TRUE(WaitFor([&] { return ran.load() == 50 + 2 * kEach; })) << ran.load();
  stop = true;
  engine.Post([] {});
  loop.join();
}

/* Work run by another thread while the engine's thread sleeps in a long
 * Wait: it runs there and then, on that thread, with the engine held (a
 * job posted meanwhile waits until it is done); a timer it starts fires
 * on the engine's thread when due, not when the minute's sleep ends; and
 * an engine whose thread is not in Wait runs nothing of it. */
TEST(SelectEngine, WorkRunBesideASleepingEngineHoldsItAndItsTimerFiresWhenDue) {
  qs::SelectEngine engine;
  ASSERT_TRUE(engine.ok());
  struct Work {
    qs::SelectEngine* engine;
    std::atomic<bool> posted_ran{false}, posted_ran_inside{false}, fired{false};
    std::thread::id ran_on, fired_on;
    bool in_engine = false;
  } w;
  w.engine = &engine;
  /* the timer alone: nothing else wakes the sleeper */
  auto timer = [](void* a) {
    Work* w = static_cast<Work*>(a);
    w->ran_on = std::this_thread::get_id();
    w->in_engine = qs::SelectEngine::InEngine();
    w->engine->StartTimer(20, [w] {
      w->fired_on = std::this_thread::get_id();
      w->fired = true;
    });
  };
  auto post = [](void* a) {
    Work* w = static_cast<Work*>(a);
    w->engine->Post([w] { w->posted_ran = true; });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w->posted_ran_inside = w->posted_ran.load();
  };
  EXPECT_FALSE(engine.RunIfIdle(timer, &w)) << "no thread sleeps in Wait";
  EXPECT_EQ(w.ran_on, std::thread::id());
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    while (!stop) engine.Wait(60000);
  });
  const std::thread::id loop_id = loop.get_id();
  ASSERT_TRUE(WaitFor([&] { return engine.RunIfIdle(timer, &w); }));
  EXPECT_EQ(w.ran_on, std::this_thread::get_id());
  EXPECT_TRUE(w.in_engine);
  EXPECT_FALSE(qs::SelectEngine::InEngine());
  EXPECT_TRUE(WaitFor([&] { return w.fired.load(); })) << "the timer waits for the sleeper's minute";
  EXPECT_EQ(w.fired_on, loop_id);
  ASSERT_TRUE(WaitFor([&] { return engine.RunIfIdle(post, &w); }));
  EXPECT_FALSE(w.posted_ran_inside) << "the engine ran a job while the work held it";
  EXPECT_TRUE(WaitFor([&] { return w.posted_ran.load(); }));
  stop = true;
  engine.Post([] {});
  loop.join();
}

TEST(ObjectPool, ASecondGiveChangesNothing) {
  qs::ObjectPool pool(2, 64);
  ASSERT_TRUE(pool.ok());
  void* a = pool.Take();
  void* b = pool.Take();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(pool.taken(a));
  EXPECT_TRUE(pool.Give(a));
  EXPECT_FALSE(pool.taken(a));
  EXPECT_FALSE(pool.Give(a)) << "already free";
  EXPECT_EQ(pool.free_count(), 1u);
  int foreign = 0;
  EXPECT_FALSE(pool.Give(&foreign));
  EXPECT_FALSE(pool.Give(static_cast<unsigned char*>(b) + 1)) << "inside an element, not its start";
  EXPECT_EQ(pool.free_count(), 1u);
  void* c = pool.Take();
  EXPECT_EQ(c, a);
  EXPECT_EQ(pool.Take(), nullptr) << "the pool holds two elements, never three";
  EXPECT_TRUE(pool.Give(b));
  EXPECT_TRUE(pool.Give(c));
  EXPECT_EQ(pool.free_count(), 2u);
}

/* 100,000 timers over a second, armed in one go; every tenth callback
 * cancels a timer still pending and starts a new one. Each fires once, no
 * earlier than its due time, the cancelled never, and in due order: a
 * timer never fires after one due later than itself by more than the time
 * that arming the whole batch took (the test knows each due time only to
 * that accuracy). */
TEST(SelectEngine, ManyTimersFireInDueOrderWithCancelsAndStartsInCallbacks) {
  using namespace std::chrono;
  qs::SelectEngine engine;
  ASSERT_TRUE(engine.ok());
  constexpr int kTimers = 100000;
  std::mt19937 rng(4711);
  std::uniform_int_distribution<int> delay(0, 999), later(0, 100);
  struct Armed {
    uint64_t id = 0;
    qs::Clock::time_point due;
    int fired = 0;
    bool cancelled = false;
  };
  std::vector<Armed> armed;
  armed.reserve(kTimers + kTimers / 10 + 16);
  std::vector<size_t> order;
  order.reserve(armed.capacity());
  size_t pending = 0, next_victim = 0;
  std::function<void(size_t)> start;
  start = [&](size_t slot) {
    qs::Clock::time_point now = qs::Clock::now();
    int ms = slot < kTimers ? delay(rng) : later(rng);
    armed[slot].due = now + milliseconds(ms);
    armed[slot].id = engine.StartTimer(static_cast<uint32_t>(ms), [&, slot] {
      armed[slot].fired++;
      EXPECT_GE(qs::Clock::now(), armed[slot].due);
      order.push_back(slot);
      --pending;
      if (order.size() % 10 != 0) return;
      /* cancel some timer that has not fired yet, start another */
      for (; next_victim < armed.size(); ++next_victim) {
        Armed& v = armed[(next_victim * 7919) % armed.size()];
        if (v.fired == 0 && !v.cancelled && v.id != 0) {
          v.cancelled = true;
          engine.CancelTimer(v.id);
          --pending;
          break;
        }
      }
      armed.emplace_back();
      ++pending;
      start(armed.size() - 1);
    });
  };
  qs::Clock::time_point before = qs::Clock::now();
  for (int i = 0; i < kTimers; ++i) {
    armed.emplace_back();
    ++pending;
    start(armed.size() - 1);
  }
  auto spread = qs::Clock::now() - before;
  EXPECT_EQ(engine.timers(), static_cast<size_t>(kTimers));
  auto limit = steady_clock::now() + seconds(30);
  while (pending > 0 && steady_clock::now() < limit) engine.Wait(20);
  ASSERT_EQ(pending, 0u) << "every timer fired or was cancelled within the limit";
  EXPECT_EQ(engine.timers(), 0u);
  size_t cancelled = 0;
  for (const Armed& a : armed) {
    if (a.cancelled) {
      ++cancelled;
      EXPECT_EQ(a.fired, 0);
    } else {
      EXPECT_EQ(a.fired, 1);
    }
  }
  EXPECT_GT(cancelled, 1000u);
  size_t misordered = 0;
  qs::Clock::time_point latest = qs::Clock::time_point::min();
  for (size_t slot : order) {
    if (armed[slot].due + spread < latest) ++misordered;
    latest = std::max(latest, armed[slot].due);
  }
  EXPECT_EQ(misordered, 0u);
}

}  // namespace
