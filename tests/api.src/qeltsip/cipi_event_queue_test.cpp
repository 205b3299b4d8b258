/* The event queue: order, the time-out at the engine's tick, a full queue
 * blocking its producer, a stop freeing a waiting reader, and memory that
 * grows with use instead of being reserved. */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cipi_event_queue.h"
#include "qeltsip_harness.h"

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

}  // namespace
