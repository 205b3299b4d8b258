// Driver memory: the block allocator, regions, pools, waits and the
// consistency check.
#include "dro_vak_fixture.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace drovak_test;

namespace {

constexpr uint32_t B = sizeof(MEM_BLK);

class MemTest : public DroVakTest {};

TEST_F(MemTest, DefaultGeometryAndBlockLengths)
{
    EXPECT_EQ(DRO_VAK_MemAllocMinGet(), 256u);
    EXPECT_EQ(DRO_VAK_MemAllocQuantaGet(), 128u);
    struct Case {
        uint32_t n, len;
    } cases[] = {{1, 256}, {256 - B, 256}, {257 - B, 384}, {384 - B, 384}, {385 - B, 512}};
    for (const Case &c : cases) {
        void *p = DRO_VAK_MemAlloc(c.n);
        ASSERT_NE(p, nullptr);
        uint32_t usable = 0;
        ASSERT_EQ(DRO_VAK_MemAllocLengthGet(p, &usable), GDI_STS_OK);
        EXPECT_EQ(usable + B, c.len) << "request " << c.n;
        DRO_VAK_MemFree(p);
    }
    CheckedStatus();
}

struct GeometryCase {
    uint32_t min, quanta, effMin, effQuanta;
};

class MemGeometryTest : public DroVakTest, public ::testing::WithParamInterface<GeometryCase> {
  protected:
    void SetUp() override { Start(kRegion, kSecondary, GetParam().min, GetParam().quanta); }
};

TEST_P(MemGeometryTest, EffectiveMinimumAndQuantum)
{
    EXPECT_EQ(DRO_VAK_MemAllocMinGet(), GetParam().effMin);
    EXPECT_EQ(DRO_VAK_MemAllocQuantaGet(), GetParam().effQuanta);
    CheckedStatus();
}

INSTANTIATE_TEST_SUITE_P(Config, MemGeometryTest,
                         ::testing::Values(GeometryCase{0, 0, 256, 128}, GeometryCase{152, 128, 256, 128},
                                           GeometryCase{300, 128, 384, 128}, GeometryCase{152, 10, 192, 64},
                                           GeometryCase{10, 64, 128, 64}));

// The first block of a region lies inside the range the address checks accept.
TEST_F(MemTest, FirstBlockInsideCheckedRange)
{
    Stop();
    Start(kRegion + 63, kSecondary, 0, 0);  // a size that is not a multiple of 64
    auto *r = static_cast<MEM_BLK_POOL *>(gstUTL.mm_pvMemoryReg);
    auto *f = r->mm_pstMemBlkFreeFirst;
    EXPECT_LE(reinterpret_cast<uintptr_t>(f) + f->mm_uBlkLen, reinterpret_cast<uintptr_t>(gstUTL.mm_pvMemMax));
    // The whole region can be handed out and every block freed again.
    std::vector<void *> all;
    void *p;
    while ((p = DRO_VAK_MemAlloc(4000)) != nullptr && gstUTL.mm_pstMemBlkPoolLast == r)
        all.push_back(p);
    if (p)
        all.push_back(p);
    for (void *q : all)
        DRO_VAK_MemFree(q);
    CheckedStatus();
}

TEST_F(MemTest, FreeMergesNeighbours)
{
    void *a = DRO_VAK_MemAlloc(100), *b = DRO_VAK_MemAlloc(100), *c = DRO_VAK_MemAlloc(100);
    void *guard = DRO_VAK_MemAlloc(100);
    dstMemoryStatus s0 = CheckedStatus();
    DRO_VAK_MemFree(a);
    DRO_VAK_MemFree(c);
    dstMemoryStatus s1 = CheckedStatus();
    EXPECT_EQ(s1.mm_uMemoryBlocksFreeTotal, s0.mm_uMemoryBlocksFreeTotal + 2);
    DRO_VAK_MemFree(b);  // between two free blocks: one free block remains
    dstMemoryStatus s2 = CheckedStatus();
    EXPECT_EQ(s2.mm_uMemoryBlocksFreeTotal, s0.mm_uMemoryBlocksFreeTotal + 1);
    EXPECT_EQ(s2.mm_uPoolBlocksFreeSizeTotal, s0.mm_uPoolBlocksFreeSizeTotal + 3 * 256);
    DRO_VAK_MemFree(guard);
    CheckedStatus();
}

// Random allocation and free sequences with the full consistency check after
// every step.
class MemRandomTest : public DroVakTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(MemRandomTest, ConsistentAfterEveryStep)
{
    std::mt19937 rng(GetParam());
    std::vector<std::pair<uint8_t *, uint32_t>> live;
    const MEMORY_POOL *root = &gstUTL.mm_stMemoryPoolRoot;
    uint32_t rootBase = root->mm_uAllocCur;
    for (int step = 0; step < 1500; step++) {
        bool alloc = live.empty() || (rng() % 100) < 55;
        if (alloc) {
            uint32_t n = (rng() % 4 == 0) ? 1 + rng() % 6000 : 1 + rng() % 300;
            auto *p = static_cast<uint8_t *>(DRO_VAK_MemAlloc(n));
            if (p) {
                uint32_t usable = 0;
                ASSERT_EQ(DRO_VAK_MemAllocLengthGet(p, &usable), GDI_STS_OK);
                ASSERT_GE(usable, n);
                std::memset(p, static_cast<int>(step & 0xFF), n);
                live.emplace_back(p, n);
            }
        } else {
            size_t i = rng() % live.size();
            auto [p, n] = live[i];
            // The caller's bytes were not touched by other allocations.
            for (uint32_t k = 2 * sizeof(void *); k < n; k += 97)
                ASSERT_EQ(p[k], p[2 * sizeof(void *)]);
            DRO_VAK_MemFree(p);
            live.erase(live.begin() + static_cast<long>(i));
        }
        dstMemoryStatus st;
        ASSERT_EQ(DRO_VAK_MemStatus(&st), GDI_STS_OK);
        ASSERT_EQ(st.mm_uPoolBlocksAllocSizeTotal, st.mm_uPoolBlocksSizeTotal - st.mm_uPoolBlocksFreeSizeTotal);
    }
    for (auto &e : live)
        DRO_VAK_MemFree(e.first);
    dstMemoryStatus st = CheckedStatus();
    EXPECT_EQ(root->mm_uAllocCur, rootBase);
    EXPECT_EQ(st.mm_uMemoryBlocksFreeTotal, st.mm_uPoolBlocksTotal);  // one free block per region again
}

INSTANTIATE_TEST_SUITE_P(Seeds, MemRandomTest, ::testing::Values(1u, 7u, 42u, 2024u));

TEST_F(MemTest, DoubleFreeIsDetectedAndIgnored)
{
    void *a = DRO_VAK_MemAlloc(500);
    void *b = DRO_VAK_MemAlloc(500);
    DRO_VAK_MemFree(a);
    dstMemoryStatus before = CheckedStatus();
    HistoryClear();
    DRO_VAK_MemFree(a);
    dstMemoryStatus after = CheckedStatus();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
    std::string h = History();
    size_t at = h.find("UTL: DRO_VAK_MemFree 1 at 0x");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(h.find("GDI_SIG_MEMBLKALLOC error", at), std::string::npos);
    EXPECT_EQ(h.find("UTL: DRO_VAK_MemFree 1 at 0x", at + 1), std::string::npos);  // once
    DRO_VAK_MemFree(b);
    CheckedStatus();
}

TEST_F(MemTest, FreeOutsideDriverMemoryChangesNothing)
{
    int local = 0;
    dstMemoryStatus before = CheckedStatus();
    DRO_VAK_MemFree(&local);
    DRO_VAK_MemFree(nullptr);
    dstMemoryStatus after = CheckedStatus();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(before)), 0);
    EXPECT_TRUE(HistoryHas("UTL: DRO_VAK_MemFree DRO_VAK_MemAddressIsValid (pvMemoryToFree) error = "
                           "GDI_STS_ADDRESS_INVALID"));
}

TEST_F(MemTest, CorruptedNeighbourPanics)
{
    auto *a = static_cast<uint8_t *>(DRO_VAK_MemAlloc(100));
    auto *b = static_cast<uint8_t *>(DRO_VAK_MemAlloc(100));
    ASSERT_NE(b, nullptr);
    // b was carved below a (tails are handed out first); overwrite a's header.
    MEM_BLK *ha = reinterpret_cast<MEM_BLK *>(a) - 1;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            ha->mm_uSignature = 0x12345678;
            DRO_VAK_MemFree(b);
        },
        "Driver Managed Memory Error|Memory Failure");
}

TEST_F(MemTest, ExpansionAndOversizeRequests)
{
    dstMemoryStatus s0 = CheckedStatus();
    EXPECT_EQ(DRO_VAK_MemAlloc(kRegion), nullptr);  // larger than any region has or can be added
    EXPECT_EQ(CheckedStatus().mm_uPoolBlocksTotal, 1u);
    std::vector<void *> v;
    for (uint32_t used = 0; used < kRegion + kSecondary / 2; used += 60000) {
        void *p = DRO_VAK_MemAlloc(60000 - B);
        ASSERT_NE(p, nullptr);
        v.push_back(p);
    }
    dstMemoryStatus s1 = CheckedStatus();
    EXPECT_GE(s1.mm_uPoolBlockSecondaryCount, 1u);
    EXPECT_EQ(s1.mm_uPoolBlocksTotal, 1 + s1.mm_uPoolBlockSecondaryCount);
    EXPECT_GT(s1.mm_uPoolBlocksSizeTotal, s0.mm_uPoolBlocksSizeTotal);
    // A block in a later region passes the address checks.
    EXPECT_EQ(DRO_VAK_MemAddressIsValid(v.back()), GDI_STS_OK);
    for (void *p : v)
        DRO_VAK_MemFree(p);
    CheckedStatus();
}

TEST_F(MemTest, PoolLimitsAndTree)
{
    PMEMORY_POOL parent = nullptr, child = nullptr, tooBig = nullptr;
    ASSERT_EQ(DRO_VAK_MemPoolCreate(&parent, nullptr, 4096, nullptr, nullptr), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_MemPoolCreate(&tooBig, parent, 8192, nullptr, nullptr), GDI_STS_SIZE);
    EXPECT_EQ(tooBig, nullptr);
    ASSERT_EQ(DRO_VAK_MemPoolCreate(&child, parent, 4096, nullptr, nullptr), GDI_STS_OK);
    std::vector<void *> v;
    void *p;
    while ((p = DRO_VAK_MemAllocPool(child, (1024 - B))) != nullptr)
        v.push_back(p);
    EXPECT_EQ(v.size(), 4u);  // four (1024 - B)-byte blocks fill 4096
    EXPECT_EQ(child->mm_uAllocCur, 4096u);
    EXPECT_EQ(parent->mm_uAllocCur, 4096u);
    EXPECT_EQ(DRO_VAK_MemAllocPool(parent, 1), nullptr);  // the parent is full through its child
    void *out = reinterpret_cast<void *>(1);
    EXPECT_EQ(DRO_VAK_MemAllocPoolWait(child, &out, (1024 - B), 0), GDI_STS_POOL_MAX);
    EXPECT_EQ(out, nullptr);
    EXPECT_TRUE(HistoryHas("pidreq/fail = 0x"));
    for (void *q : v)
        DRO_VAK_MemFree(q);
    EXPECT_EQ(parent->mm_uAllocCur, 0u);
    EXPECT_EQ(parent->mm_uAllocHighWaterMark, 4096u);
    EXPECT_EQ(DRO_VAK_MemPoolDestroy(child), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_MemPoolDestroy(parent), GDI_STS_OK);
    CheckedStatus();
}

int g_poolDestroyed;
void *g_poolDestroyedValue;
void OnPoolDestroy(PMEMORY_POOL, void *v)
{
    g_poolDestroyed++;
    g_poolDestroyedValue = v;
}

TEST_F(MemTest, DeferredDestructionCompletesOnLastFree)
{
    g_poolDestroyed = 0;
    int owner;
    PMEMORY_POOL pool = nullptr;
    ASSERT_EQ(DRO_VAK_MemPoolCreate(&pool, nullptr, 8192, &owner, OnPoolDestroy), GDI_STS_OK);
    void *a = DRO_VAK_MemAllocPool(pool, 100), *b = DRO_VAK_MemAllocPool(pool, 100);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(DRO_VAK_MemPoolDestroy(pool), GDI_STS_PENDING);
    EXPECT_EQ(DRO_VAK_MemAllocPool(pool, 100), nullptr);  // refused while pending
    void *w = nullptr;
    EXPECT_EQ(DRO_VAK_MemAllocPoolWait(pool, &w, 100, 0), GDI_STS_DESTROY_PENDING);
    DRO_VAK_MemFree(a);
    EXPECT_EQ(g_poolDestroyed, 0);
    EXPECT_EQ(DRO_VAK_ObjectIsValid(pool), GDI_STS_OK);
    DRO_VAK_MemFree(b);
    EXPECT_EQ(g_poolDestroyed, 1);
    EXPECT_EQ(g_poolDestroyedValue, &owner);
    EXPECT_NE(DRO_VAK_ObjectIsValid(pool), GDI_STS_OK);
    CheckedStatus();
}

TEST_F(MemTest, ImmediateDestructionCallsNoCallback)
{
    g_poolDestroyed = 0;
    PMEMORY_POOL pool = nullptr;
    ASSERT_EQ(DRO_VAK_MemPoolCreate(&pool, nullptr, 8192, nullptr, OnPoolDestroy), GDI_STS_OK);
    EXPECT_EQ(DRO_VAK_MemPoolDestroy(pool), GDI_STS_OK);
    EXPECT_EQ(g_poolDestroyed, 0);
}

TEST_F(MemTest, PercentOf)
{
    EXPECT_EQ(fnPercentOf(50, 200), 25u);
    EXPECT_EQ(fnPercentOf(5, 0), 0u);
    EXPECT_EQ(fnPercentOf(0x19999999u, 1000), 0x19999999u / 10u);
    EXPECT_EQ(fnPercentOf(0x10000000u, 0x20000000u), 50u);
}

// ---- waits ------------------------------------------------------------------

// Waits (bounded) until a list holds n requests.
bool WaitListed(PLIST l, uint32_t n)
{
    for (int i = 0; i < 5000; i++) {
        uint32_t c = 0;
        GDI_SYS_LockAll();
        DRO_VAK_ListItemCount(l, &c);
        GDI_SYS_UnlockAll();
        if (c == n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(MemTest, WaiterIsWokenByFree)
{
    PMEMORY_POOL pool = nullptr;
    ASSERT_EQ(DRO_VAK_MemPoolCreate(&pool, nullptr, 1024, nullptr, nullptr), GDI_STS_OK);
    void *a = DRO_VAK_MemAllocPool(pool, (1024 - B));
    ASSERT_NE(a, nullptr);
    std::atomic<GDI_STS> result{GDI_STS_VOID};
    void *got = nullptr;
    std::thread t([&] { result = DRO_VAK_MemAllocPoolWait(pool, &got, (1024 - B), 60000); });
    ASSERT_TRUE(WaitListed(pool->mm_pstListPending, 1));
    DRO_VAK_MemFree(a);
    t.join();
    EXPECT_EQ(result.load(), GDI_STS_OK);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(pool->mm_uAllocCur, 1024u);
    DRO_VAK_MemFree(got);
    DRO_VAK_MemPoolDestroy(pool);
    CheckedStatus();
}

TEST_F(MemTest, WaiterTimesOutOnTheClock)
{
    kerndep_user_clock_manual();
    PMEMORY_POOL pool = nullptr;
    ASSERT_EQ(DRO_VAK_MemPoolCreate(&pool, nullptr, 1024, nullptr, nullptr), GDI_STS_OK);
    void *a = DRO_VAK_MemAllocPool(pool, (1024 - B));
    std::atomic<GDI_STS> result{GDI_STS_VOID};
    void *got = nullptr;
    std::thread t([&] { result = DRO_VAK_MemAllocPoolWait(pool, &got, (1024 - B), 100); });
    ASSERT_TRUE(WaitListed(pool->mm_pstListPending, 1));
    kerndep_user_clock_advance_ms(150);
    t.join();
    kerndep_user_clock_real();
    EXPECT_EQ(result.load(), GDI_STS_TIMEOUT);
    EXPECT_EQ(got, nullptr);
    uint32_t n = 9;
    DRO_VAK_ListItemCount(pool->mm_pstListPending, &n);
    EXPECT_EQ(n, 0u);  // the request took itself out
    DRO_VAK_MemFree(a);
    DRO_VAK_MemPoolDestroy(pool);
    CheckedStatus();
}

TEST_F(MemTest, WaiterOfDestroyedPoolIsCancelledAndCompletesDestruction)
{
    g_poolDestroyed = 0;
    PMEMORY_POOL pool = nullptr;
    ASSERT_EQ(DRO_VAK_MemPoolCreate(&pool, nullptr, 1024, nullptr, OnPoolDestroy), GDI_STS_OK);
    void *a = DRO_VAK_MemAllocPool(pool, (1024 - B));
    std::atomic<GDI_STS> result{GDI_STS_VOID};
    void *got = nullptr;
    std::thread t([&] { result = DRO_VAK_MemAllocPoolWait(pool, &got, (1024 - B), 60000); });
    ASSERT_TRUE(WaitListed(pool->mm_pstListPending, 1));
    EXPECT_EQ(DRO_VAK_MemPoolDestroy(pool), GDI_STS_PENDING);
    t.join();
    EXPECT_EQ(result.load(), GDI_STS_CANCELLED);
    EXPECT_EQ(g_poolDestroyed, 0);
    DRO_VAK_MemFree(a);
    EXPECT_EQ(g_poolDestroyed, 1);
    CheckedStatus();
}

// After a wait for physical memory the pool's limit is looked at again: a
// pool that another caller filled meanwhile is not overdrawn.
TEST_F(MemTest, PhysicalWaitRechecksPoolLimit)
{
    Stop();
    Start(64 * 1024, 64 * 1024, 0, 0);
    gstUTL.mm_uMemoryRegSizeMax = gstUTL.mm_uMemoryRegSizeTotal;  // no expansion possible
    // Exhaust physical memory.
    std::vector<void *> fill;
    void *p;
    while ((p = DRO_VAK_MemAlloc(2000)) != nullptr)
        fill.push_back(p);
    ASSERT_GE(fill.size(), 2u);
    PMEMORY_POOL pool = nullptr;
    ASSERT_EQ(DRO_VAK_MemPoolCreate(&pool, nullptr, 2048, nullptr, nullptr), GDI_STS_OK);
    std::atomic<GDI_STS> result{GDI_STS_VOID};
    void *got = nullptr;
    kerndep_user_clock_manual();
    std::thread t([&] { result = DRO_VAK_MemAllocPoolWait(pool, &got, 2000, (1024 - B)); });
    ASSERT_TRUE(WaitListed(gstUTL.mm_pstListPendingPhyMemPool, 1));
    // Two blocks come free while the waiter sleeps; before it runs, another
    // caller fills its pool with one of them. Physical memory is there, the
    // pool has no room.
    GDI_SYS_LockAll();
    DRO_VAK_MemFree(fill.back());  // wakes the waiter, who needs the lock
    fill.pop_back();
    DRO_VAK_MemFree(fill.back());
    fill.pop_back();
    void *other = DRO_VAK_MemAllocPool(pool, 2000);
    GDI_SYS_UnlockAll();
    ASSERT_NE(other, nullptr);
    // The waiter now finds its pool full and waits for room; time runs out.
    ASSERT_TRUE(WaitListed(pool->mm_pstListPending, 1));
    kerndep_user_clock_advance_ms(2000);
    t.join();
    kerndep_user_clock_real();
    EXPECT_EQ(result.load(), GDI_STS_TIMEOUT);
    EXPECT_EQ(got, nullptr);
    EXPECT_LE(pool->mm_uAllocCur, pool->mm_uAllocMax);
    DRO_VAK_MemFree(other);
    for (void *q : fill)
        DRO_VAK_MemFree(q);
    DRO_VAK_MemPoolDestroy(pool);
    CheckedStatus();
}

TEST_F(MemTest, MemSetStaysInDriverMemory)
{
    auto *p = static_cast<uint8_t *>(DRO_VAK_MemAlloc(100));
    EXPECT_EQ(DRO_VAK_MemSet(p, 0x1A5, 100), GDI_STS_OK);
    EXPECT_EQ(p[99], 0xA5);
    int local;
    EXPECT_EQ(DRO_VAK_MemSet(&local, 0, sizeof(local)), GDI_STS_ADDRESS_INVALID);
    EXPECT_EQ(DRO_VAK_MemSet(p, 0, 0x7FFFFFFF), GDI_STS_ADDRESS_INVALID);
    DRO_VAK_MemFree(p);
}

TEST_F(MemTest, ReportWritesTheStatusLines)
{
    HistoryClear();
    EXPECT_EQ(DRO_VAK_MemStatusReport(nullptr, 0), GDI_STS_OK);
    EXPECT_TRUE(HistoryHas("UTL: DRO_VAK_MemStatusReport Memory Status: Pool Blocks:"));
    EXPECT_TRUE(HistoryHas("UTL: DRO_VAK_MemStatusReport root pool:"));
    EXPECT_EQ(fnMemFreeDisplay(), GDI_STS_OK);
    EXPECT_TRUE(HistoryHas("\n\tTotal Free Blocks = 1\n"));
    // Region sizes are shown with thousands separators.
    std::string h = History();
    size_t at = h.find("\n\tMemory = ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(h.substr(at, 30).find(','), std::string::npos);
}

// ---- Notes of the lines a request works on -----------------------------------

// Notes are taken only between the start of a request and its end, in the
// order the steps take them; the next start asks for them and begins anew,
// keeping how many the one before took.
TEST_F(MemTest, PrefetchNotesAreTakenOnlyWhileARequestTakesThem)
{
    dstPrefetchNotes n{};
    int a = 0, b = 0, c = 0;

    DRO_VAK_PrefetchNote(&a);  // no request under way
    DRO_VAK_PrefetchNotesStart(&n);
    EXPECT_EQ(gpstPrefetchNotes, &n);
    EXPECT_EQ(n.mm_uCount, 0u);
    DRO_VAK_PrefetchNote(&a);
    DRO_VAK_PrefetchNote(nullptr);  // a record a step did not find
    DRO_VAK_PrefetchAndNote(&b);
    ASSERT_EQ(n.mm_uCount, 2u);
    EXPECT_EQ(n.mm_apvLine[0], &a);
    EXPECT_EQ(n.mm_apvLine[1], &b);
    DRO_VAK_PrefetchNotesStart(nullptr);
    EXPECT_EQ(gpstPrefetchNotes, nullptr);
    DRO_VAK_PrefetchNote(&c);
    EXPECT_EQ(n.mm_uCount, 2u);

    DRO_VAK_PrefetchNotesStart(&n);
    EXPECT_EQ(n.mm_uCount, 0u);
    EXPECT_EQ(n.mm_uCountLast, 2u);
    DRO_VAK_PrefetchNote(&c);
    EXPECT_EQ(n.mm_apvLine[0], &c);
    EXPECT_EQ(n.mm_apvLine[1], &b);  // the older note stays a hint
    DRO_VAK_PrefetchNotesStart(nullptr);
}

// A noted record may be gone by the next request: asking for its line is
// harmless (nothing is read through a note).
TEST_F(MemTest, PrefetchNotesOfFreedRecordsAreOnlyAskedFor)
{
    dstPrefetchNotes n{};
    void *p = DRO_VAK_MemAlloc(200);
    ASSERT_NE(p, nullptr);

    DRO_VAK_PrefetchNotesStart(&n);
    DRO_VAK_PrefetchNote(p);
    DRO_VAK_PrefetchNote(static_cast<uint8_t *>(p) + 150);
    DRO_VAK_PrefetchNotesStart(nullptr);
    DRO_VAK_MemFree(p);
    DRO_VAK_PrefetchNotesStart(&n);
    DRO_VAK_PrefetchNotesResume(&n);
    EXPECT_EQ(n.mm_uCountLast, 2u);
    DRO_VAK_PrefetchNotesStart(nullptr);
}

// More steps than the notes hold: the notes stop at their capacity, the
// later steps overwrite none of them, and the next start asks for exactly
// the notes held.
TEST_F(MemTest, PrefetchNotesStopAtTheirCapacity)
{
    auto n = std::make_unique<dstPrefetchNotes>();
    std::vector<int> lines(DRO_VAK_PREFETCH_NOTES + 8);

    DRO_VAK_PrefetchNotesStart(n.get());
    for (int &l : lines)
        DRO_VAK_PrefetchNote(&l);
    EXPECT_EQ(n->mm_uCount, DRO_VAK_PREFETCH_NOTES);
    for (uint32_t i = 0; i < DRO_VAK_PREFETCH_NOTES; i++)
        EXPECT_EQ(n->mm_apvLine[i], &lines[i]) << "note " << i;
    DRO_VAK_PrefetchNotesStart(n.get());
    EXPECT_EQ(n->mm_uCountLast, DRO_VAK_PREFETCH_NOTES);
    EXPECT_EQ(n->mm_uCount, 0u);
    DRO_VAK_PrefetchNotesStart(nullptr);
}

// A request that slept finds its notes again: others served meanwhile have
// ended the taking of notes (or taken their own); the resume makes its
// notes the current ones again and they go on where they stood.
TEST_F(MemTest, PrefetchNotesResumeAfterASleep)
{
    dstPrefetchNotes mine{}, other{};
    int a = 0, b = 0, c = 0;

    DRO_VAK_PrefetchNotesStart(&mine);
    DRO_VAK_PrefetchNote(&a);
    // The sleep: another request runs under the lock.
    DRO_VAK_PrefetchNotesStart(&other);
    DRO_VAK_PrefetchNote(&b);
    DRO_VAK_PrefetchNotesStart(nullptr);
    DRO_VAK_PrefetchNotesResume(&mine);
    EXPECT_EQ(gpstPrefetchNotes, &mine);
    DRO_VAK_PrefetchNote(&c);
    ASSERT_EQ(mine.mm_uCount, 2u);
    EXPECT_EQ(mine.mm_apvLine[0], &a);
    EXPECT_EQ(mine.mm_apvLine[1], &c);
    EXPECT_EQ(other.mm_uCount, 1u);
    DRO_VAK_PrefetchNotesStart(nullptr);
}

}  // namespace
