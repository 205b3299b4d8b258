/* Growable arrays: the growth rule, index checks, ordered insertion and
 * the string array's sorting and searching. */
#include <gtest/gtest.h>

#include <string>

#include "cfgContainers.h"

namespace {

// Compares instead of subtracting, since the difference of two longs may not fit into the int
// result.
int compareLongs(long a, long b) { return a < b ? -1 : a > b ? 1 : 0; }
// sort() hands over pointers to the elements, unlike the ordered add() and index(), which pass the
// values.
int comparePointedLongs(const void* a, const void* b) {
  return compareLongs(*static_cast<const long*>(a), *static_cast<const long*>(b));
}

struct GrowthCase {
  unsigned long capacity;   /* capacity (and count) before the add */
  // The table follows one rule: a capacity below 16 grows by 16 (3 to 19), a larger one by half
  // (40 to 60), but by no more than 4096 (10000 to 14096, not 15000).
  unsigned long want;       /* capacity after one more add */
};
class CfgArrayGrowth : public ::testing::TestWithParam<GrowthCase> {};
TEST_P(CfgArrayGrowth, FullArrayGrowsByTheStep) {
  auto c = GetParam();
  ArrayOfLongs a;
  a.allocate(c.capacity);
  for (unsigned long i = 0; i < c.capacity; ++i) a.add(static_cast<long>(i));
  // Filling the array exactly must not make it grow; the next add does.
  ASSERT_EQ(a.capacity(), c.capacity);
  a.add(-1);
  EXPECT_EQ(a.capacity(), c.want);
  EXPECT_EQ(a.count(), c.capacity + 1);
  for (unsigned long i = 0; i < c.capacity; ++i) ASSERT_EQ(a[i], static_cast<long>(i));

  // The pointer array has to follow the same rule, so it gets the same capacities.
  ArrayOfVoidPointers p;
  p.allocate(c.capacity);
  for (unsigned long i = 0; i < c.capacity; ++i) p.add(&a);
  p.add(nullptr);
  EXPECT_EQ(p.capacity(), c.want);
}
INSTANTIATE_TEST_SUITE_P(Table, CfgArrayGrowth,
                         ::testing::Values(GrowthCase{16, 24}, GrowthCase{8, 24}, GrowthCase{3, 19},
                                           GrowthCase{10000, 14096}, GrowthCase{40, 60}));

TEST(CfgArray, EmptyArrayStartsWithSixteenSlots) {
  ArrayOfLongs a;
  a.add(1);
  EXPECT_EQ(a.capacity(), 16u);
  ArrayOfLongs b;
  // Adds 40 copies of 7 in one call.
  b.add(7, 40); /* more than 16 needed at once */
  EXPECT_EQ(b.capacity(), 40u);
  EXPECT_EQ(b.count(), 40u);
}

TEST(CfgArray, ShrinkThenAddGrowsBySixteen) {
  ArrayOfLongs a;
  a.add(1);
  a.add(2);
  a.add(3);
  a.shrink();
  EXPECT_EQ(a.capacity(), 3u);
  a.add(4);
  // The shrunk capacity of 3 is below 16, so the step is 16 and not half of 3.
  EXPECT_EQ(a.capacity(), 19u);
  ArrayOfLongs copy(a);
  EXPECT_EQ(copy.capacity(), 4u); /* a copy is sized to the count */
  EXPECT_EQ(copy[3], 4);
}

TEST(CfgArray, IndexPastTheCountThrowsItsText) {
  ArrayOfLongs a;
  a.add(5);
  try {
    a.item(1);
    FAIL() << "no throw";
  } catch (const char* text) {
    EXPECT_STREQ(text, "ArrayOfLongs.item(size_t idx)=> invalid index");
  }
  ArrayOfVoidPointers p;
  try {
    // The brackets throw the same text as item(), and on an empty array even index 0 is out of
    // range.
    p[0];
    FAIL() << "no throw";
  } catch (const char* text) {
    EXPECT_STREQ(text, "ArrayOfVoidPointers.item(size_t idx)=> invalid index");
  }
}

TEST(CfgArray, OrderedInsertAndSearch) {
  ArrayOfLongs a;
  // Each value goes to its place by the comparison, so the array is in order after every add, as
  // the searches below require.
  for (long v : {50L, 10L, 40L, 20L, 30L}) a.add(v, compareLongs);
  ASSERT_EQ(a.count(), 5u);
  for (unsigned long i = 0; i < 5; ++i) EXPECT_EQ(a[i], static_cast<long>(10 * (i + 1)));
  EXPECT_EQ(a.index(30, compareLongs), 2u);
  EXPECT_EQ(static_cast<int>(a.index(35, compareLongs)), -1);
  // 35 belongs between 30 at index 2 and 40 at index 3, and the result is the index it would take.
  EXPECT_EQ(a.indexForInsert(35, compareLongs), 3u);
  EXPECT_EQ(static_cast<int>(a.index(99)), -1);
  // "Not found" is 0xFFFFFFFF in an unsigned long. Where long has 64 bits that does not equal -1,
  // so callers must cast to int before comparing with -1.
  EXPECT_EQ(a.index(99), 0xFFFFFFFFUL);
}

TEST(CfgArray, InsertAndRemoveIgnoreRangesOutside) {
  ArrayOfLongs a;
  a.add(1);
  a.add(2);
  a.insert(5, 9);     /* past the count: nothing */
  a.insert(1, 7, 0);  /* no copies: nothing */
  a.removeAt(2);      /* at the count: nothing */
  // A range that passes the end is dropped whole, not cut to fit.
  a.removeAt(1, 5);   /* passes the end: nothing */
  EXPECT_EQ(a.count(), 2u);
  // Gives 1, 7, 7, 2. The remove(7) further down takes the first match alone and leaves 1, 7, 2.
  a.insert(1, 7, 2);
  EXPECT_EQ(a.count(), 4u);
  EXPECT_EQ(a[1], 7);
  EXPECT_EQ(a[2], 7);
  a.remove(7);
  EXPECT_EQ(a.count(), 3u);
  EXPECT_EQ(a[1], 7);
  EXPECT_EQ(a.index(7, true), 1u);
  a.remove(42); /* absent: nothing */
  EXPECT_EQ(a.count(), 3u);
  a.add(0);
  a.sort(comparePointedLongs);
  EXPECT_EQ(a[0], 0);
  EXPECT_EQ(a[3], 7);
}

TEST(CfgStringArray, SortedArrayKeepsByteOrder) {
  cfgStringArray sorted(true);
  sorted.add("b");
  sorted.add("a");
  sorted.add("c");
  ASSERT_EQ(sorted.count(), 3u);
  EXPECT_STREQ(sorted[0].c_str(), "a");
  EXPECT_STREQ(sorted[1].c_str(), "b");
  EXPECT_STREQ(sorted[2].c_str(), "c");
  EXPECT_EQ(static_cast<int>(sorted.index("B", true)), -1); /* byte-wise, flags unused */
  EXPECT_EQ(sorted.index("c"), 2u);

  cfgStringArray plain;
  plain.add("b");
  plain.add("a");
  plain.add("b");
  EXPECT_EQ(plain.index("B", true), 0u);
  // The third argument searches from the end, so the last "b" is found, at index 2, instead of the
  // first.
  EXPECT_EQ(plain.index("B", true, true), 2u);
  EXPECT_EQ(static_cast<int>(plain.index("B")), -1);
}

TEST(CfgStringArray, RemoveOfAMissingTextChangesNothing) {
  cfgStringArray a;
  a.add("x");
  a.add("y");
  a.remove("z");
  EXPECT_EQ(a.count(), 2u);
  a.remove("x");
  ASSERT_EQ(a.count(), 1u);
  EXPECT_STREQ(a[0].c_str(), "y");
}

int byLength(const cfgString& a, const cfgString& b) {
  // The lengths are cast before subtracting, because an unsigned difference would wrap when a is
  // the shorter one.
  return static_cast<int>(a.length()) - static_cast<int>(b.length());
}

TEST(CfgStringArray, SortsBothWaysAndByAComparison) {
  cfgStringArray a;
  for (const char* s : {"bb", "a", "ccc", "dddd"}) a.add(s);
  a.sort(true);
  EXPECT_STREQ(a[0].c_str(), "dddd");
  EXPECT_STREQ(a[3].c_str(), "a");
  a.sort(false);
  EXPECT_STREQ(a[0].c_str(), "a");
  EXPECT_STREQ(a[3].c_str(), "dddd");
  a.add("zz");
  // "bb" and "zz" tie at length 2, so the checks look at the ends, whose places are certain.
  a.sort(byLength);
  EXPECT_EQ(a[0].length(), 1u);
  EXPECT_EQ(a[4].length(), 4u);
}

TEST(CfgStringArray, CopiesOwnTheirStrings) {
  cfgStringArray a(true);
  // Twenty entries go past the first 16 slots, so growth is covered too. The order is by bytes,
  // which puts "10" before "2".
  for (int i = 0; i < 20; ++i) a.add(cfgString() << i);
  cfgStringArray b;
  b = a;
  EXPECT_TRUE(b == a);
  EXPECT_TRUE(b.isSorted());
  b[0] = "changed";
  EXPECT_FALSE(b == a);
  cfgStringArray c(a);
  EXPECT_TRUE(c == a);
  cfgString* flat = a.asStringArray();
  ASSERT_NE(flat, nullptr);
  EXPECT_EQ(flat[0], a[0]);
  // asStringArray() returns a new array that the caller must free with delete[]; an empty source
  // gives a null pointer.
  delete[] flat;
  cfgStringArray none;
  EXPECT_EQ(none.asStringArray(), nullptr);
  // Setting the count does not keep the old strings: c[2] was "10" and is empty afterwards.
  c.count(3);
  EXPECT_EQ(c.count(), 3u);
  EXPECT_TRUE(c[2].empty());
  c.clear();
  EXPECT_TRUE(c.isEmpty());
  EXPECT_EQ(c.capacity(), 0u);
}

}  // namespace
