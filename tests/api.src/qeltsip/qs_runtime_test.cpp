/* Run-time services of the stack layer: the fixed object pool refuses an
 * element given back twice (two later takes would share it), and the
 * select engine's timers fire in due order with starts and cancels made
 * from inside their callbacks, among many armed at once. */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include "stack/qs_runtime.h"

namespace {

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
