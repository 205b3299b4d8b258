/* Run-time services of the stack layer: the fixed object pool refuses an
 * element given back twice (two later takes would share it). */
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

}  // namespace
