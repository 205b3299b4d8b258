/* oSIP's allocator: blocks handed out again by class, a thread's kept
 * bytes bounded, blocks freed on another thread kept there, large blocks
 * not kept, growth keeping the content, and a message parsed and written
 * again taking its blocks from the lists. */
#include <gtest/gtest.h>

#include <sys/time.h>  // oSIP's headers expect struct timeval

#include <osipparser2/osip_port.h>
#include <string.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stack/qs_message.h"
#include "stack/qs_osip_pool.h"

namespace {

using qs::OsipPoolAlloc;
using qs::OsipPoolFree;
using qs::OsipPoolHeldByThisThread;
using qs::OsipPoolRealloc;

TEST(OsipPool, AFreedBlockIsHandedOutAgainForItsClassOnly) {
  /* a new thread's lists start empty */
  std::thread t([] {
    // The counts are per thread, so on this new thread they can be checked as absolute numbers,
    // whatever other tests left on theirs.
    size_t held = OsipPoolHeldByThisThread().blocks;
    EXPECT_EQ(held, 0u);
    void* a = OsipPoolAlloc(40);
    // ASSERT macros return from the function they stand in. Here that is the lambda, which must
    // return void; the test body goes on after join.
    ASSERT_NE(a, nullptr);
    memset(a, 0x11, 40);
    OsipPoolFree(a);
    EXPECT_EQ(OsipPoolHeldByThisThread().blocks, held + 1);
    /* 33 to 48 bytes share a class; 49 is the next one */
    void* other = OsipPoolAlloc(49);
    EXPECT_NE(other, a);
    // 33 bytes round up to the 48-byte class, like the 40 asked for first, so the block comes off
    // that list and the count drops back to 0.
    void* again = OsipPoolAlloc(33);
    EXPECT_EQ(again, a);
    EXPECT_EQ(OsipPoolHeldByThisThread().blocks, held);
    OsipPoolFree(other);
    OsipPoolFree(again);
    // One block is kept in the 48-byte class and one in the 64-byte class.
    EXPECT_EQ(OsipPoolHeldByThisThread().blocks, 2u);
  });
  t.join();
  EXPECT_EQ(qs::OsipPoolClassBytes(33), 48u);
  EXPECT_EQ(qs::OsipPoolClassBytes(49), 64u);
  EXPECT_EQ(qs::OsipPoolClassBytes(8001), 8192u);
  // 0 is the answer for a size that belongs to no class.
  EXPECT_EQ(qs::OsipPoolClassBytes(16385), 0u);
}

TEST(OsipPool, AThreadKeepsAtMostItsBoundPerClassAndNoLargeBlocks) {
  // The bound is set in bytes per class, so the number of blocks follows from the class size that
  // 2000 rounds up to, not from 2000 itself.
  const size_t bound = qs::kOsipPoolKeptBytes / qs::OsipPoolClassBytes(2000);
  std::thread t([&] {
    std::vector<void*> blocks;
    // All blocks are taken before the first is freed. Freeing each at once would hand the same
    // block out again and never fill the list.
    for (size_t i = 0; i < bound + 100; ++i) blocks.push_back(OsipPoolAlloc(2000));
    for (void* b : blocks) OsipPoolFree(b);
    EXPECT_EQ(OsipPoolHeldByThisThread().blocks, bound);
    // This equality holds only while the class size divides kOsipPoolKeptBytes without remainder;
    // keep that in mind when changing either.
    EXPECT_EQ(OsipPoolHeldByThisThread().bytes, qs::kOsipPoolKeptBytes);
    void* large = OsipPoolAlloc(100000);
    ASSERT_NE(large, nullptr);
    memset(large, 0x22, 100000);
    OsipPoolFree(large);
    // The class of 2000 is full, yet a large block would still show here if it were kept, as the
    // count spans the thread's lists.
    EXPECT_EQ(OsipPoolHeldByThisThread().blocks, bound);
  });
  t.join();
}

TEST(OsipPool, ABlockFreedOnAnotherThreadIsKeptThere) {
  void* a = OsipPoolAlloc(100);
  ASSERT_NE(a, nullptr);
  // Taken after the allocation, so an equal count at the end means that the free on the other
  // thread added nothing here.
  size_t here = OsipPoolHeldByThisThread().blocks;
  size_t there = 0;
  void* reused = nullptr;
  std::thread t([&] {
    OsipPoolFree(a);
    there = OsipPoolHeldByThisThread().blocks;
    // 100 and 128 bytes share a class, so the block this thread has just freed serves the request.
    reused = OsipPoolAlloc(128);
    OsipPoolFree(reused);
  });
  // join comes before there and reused are read; it makes the other thread's writes visible here.
  // The block is already freed, and only its address is compared.
  t.join();
  EXPECT_EQ(there, 1u);
  EXPECT_EQ(reused, a);
  EXPECT_EQ(OsipPoolHeldByThisThread().blocks, here);
}

TEST(OsipPool, GrowingKeepsTheContentAndStaysWithinAClassInPlace) {
  // Growing from null is a plain allocation.
  char* p = static_cast<char*>(OsipPoolRealloc(nullptr, 20));
  ASSERT_NE(p, nullptr);
  // 19 characters and the NUL fill the 20 bytes exactly.
  memcpy(p, "0123456789abcdefghi", 20);
  // 20 and 32 bytes fall into one class, so the block stays where it is and p remains valid for
  // the next call.
  EXPECT_EQ(OsipPoolRealloc(p, 32), p);
  char* q = static_cast<char*>(OsipPoolRealloc(p, 3000));
  ASSERT_NE(q, nullptr);
  EXPECT_STREQ(q, "0123456789abcdefghi");
  // The fill starts on the old NUL at index 19 and runs to index 2998 (19 + 2980 = 2999). With the
  // new NUL in the last byte, strlen is 2999, which shows below whether a move copied everything.
  memset(q + 19, 'x', 2980);
  q[2999] = '\0';
  char* r = static_cast<char*>(OsipPoolRealloc(q, 50000));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(strncmp(r, "0123456789abcdefghi", 19), 0);
  EXPECT_EQ(strlen(r), 2999u);
  // 50000 to 60000 bytes grows a block that is already large, a different case from the step out
  // of a class before it.
  r = static_cast<char*>(OsipPoolRealloc(r, 60000));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(strlen(r), 2999u);
  OsipPoolFree(r);
  OsipPoolFree(nullptr);
}

// Content-Length matches the 4 bytes of the body. The many headers matter as well: the test
// expects more than 20 blocks to come back from one such message.
const char kInvite[] =
    "INVITE sip:fax@192.0.2.1:5060 SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.9:5070;branch=z9hG4bK776asdhds;rport\r\n"
    "From: \"A\" <sip:a@192.0.2.9>;tag=1928301774\r\n"
    "To: <sip:fax@192.0.2.1>\r\n"
    "Call-ID: a84b4c76e66710@192.0.2.9\r\n"
    "CSeq: 1 INVITE\r\n"
    "Contact: <sip:a@192.0.2.9:5070;transport=udp>\r\n"
    "Max-Forwards: 70\r\n"
    "Content-Type: application/sdp\r\n"
    "Content-Length: 4\r\n"
    "\r\n"
    "v=0\n";

TEST(OsipPool, IsOsipsAllocatorAndAMessageParsedAgainTakesItsBlocksFromTheLists) {
  std::thread t([] {
    std::string first, second;
    // The message is destroyed at the end of each round, which returns its blocks before the next
    // parse asks for them.
    for (int round = 0; round < 3; ++round) {
      std::unique_ptr<qs::Message> m(qs::Message::Parse(kInvite, sizeof kInvite - 1));
      ASSERT_TRUE(m);
      std::string out;
      ASSERT_GT(m->Encode(&out), 0);
      if (round == 0) first = out;
      second = out;
    }
    /* everything oSIP allocated for a round came back to the lists, and
     * the next round took the same blocks again */
    size_t held = OsipPoolHeldByThisThread().blocks;
    EXPECT_GT(held, 20u);
    {
      std::unique_ptr<qs::Message> m(qs::Message::Parse(kInvite, sizeof kInvite - 1));
      ASSERT_TRUE(m);
      // While the message lives, its blocks are missing from the lists, so the count must be lower
      // than before.
      EXPECT_LT(OsipPoolHeldByThisThread().blocks, held);
    }
    // The same count as before the parse: had a block been newly allocated, its release would have
    // raised it.
    EXPECT_EQ(OsipPoolHeldByThisThread().blocks, held);
    // Equal text from the first and the last round shows that old content in reused blocks does
    // not reach the output.
    EXPECT_EQ(first, second);
  });
  t.join();
  EXPECT_EQ(osip_malloc_func, &OsipPoolAlloc);
  EXPECT_EQ(osip_free_func, &OsipPoolFree);
}

}  // namespace
