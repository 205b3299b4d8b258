// The count of tests/support/alloc_count.h sees each way the program's code
// and the C++ library allocate, once each; every block goes back by the
// form that matches its allocation (the sanitizer trees check the pairs).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alloc_count.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
} // namespace

void pyrn_test::CountAllocation(size_t)
{
    if (g_counting.load(std::memory_order_relaxed))
        g_allocations.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// Where each block is kept until it is freed, so that no pair is elided.
void *volatile g_kept;

struct alignas(64) Line {
    unsigned char bytes[64];
};

struct Case {
    const char *form;
    void *(*take)();
    void (*give)(void *);
};

const Case kCases[] = {
    {"malloc", [] { return std::malloc(24); }, [](void *p) { std::free(p); }},
    {"calloc", [] { return std::calloc(3, 8); }, [](void *p) { std::free(p); }},
    {"realloc", [] { return std::realloc(nullptr, 24); }, [](void *p) { std::free(p); }},
    {"aligned_alloc", [] { return aligned_alloc(64, 128); }, [](void *p) { std::free(p); }},
    {"posix_memalign",
     [] {
         void *p = nullptr;
         return posix_memalign(&p, 64, 128) == 0 ? p : nullptr;
     },
     [](void *p) { std::free(p); }},
    {"strdup", [] { return static_cast<void *>(strdup("a line")); }, [](void *p) { std::free(p); }},
    {"strndup", [] { return static_cast<void *>(strndup("a line", 3)); }, [](void *p) { std::free(p); }},
    {"new", [] { return static_cast<void *>(new int(1)); }, [](void *p) { delete static_cast<int *>(p); }},
    {"new[]", [] { return static_cast<void *>(new int[4]()); }, [](void *p) { delete[] static_cast<int *>(p); }},
    {"nothrow new", [] { return static_cast<void *>(new (std::nothrow) int(1)); },
     [](void *p) { delete static_cast<int *>(p); }},
    {"nothrow new[]", [] { return static_cast<void *>(new (std::nothrow) int[4]()); },
     [](void *p) { delete[] static_cast<int *>(p); }},
    {"over-aligned new", [] { return static_cast<void *>(new Line()); },
     [](void *p) { delete static_cast<Line *>(p); }},
    {"over-aligned new[]", [] { return static_cast<void *>(new Line[3]()); },
     [](void *p) { delete[] static_cast<Line *>(p); }},
    {"over-aligned nothrow new", [] { return static_cast<void *>(new (std::nothrow) Line()); },
     [](void *p) { delete static_cast<Line *>(p); }},
    {"operator new", [] { return ::operator new(40); }, [](void *p) { ::operator delete(p, 40); }},
    {"aligned operator new", [] { return ::operator new(128, std::align_val_t(128)); },
     [](void *p) { ::operator delete(p, 128, std::align_val_t(128)); }},
    // The C++ library's own code (std::string is built into libstdc++)
    // calls operator new from the shared library, past a link-time wrap.
    {"std::string growth",
     [] {
         auto *s = new std::string;
         s->append(200, 'x');
         return static_cast<void *>(s);
     },
     [](void *p) { delete static_cast<std::string *>(p); }},
    {"std::vector growth",
     [] {
         static std::vector<int> v;
         v.clear();
         v.shrink_to_fit();
         v.push_back(1);
         return static_cast<void *>(&v);
     },
     [](void *) {}},
    {"std::make_shared", [] { return static_cast<void *>(new std::shared_ptr<int>(std::make_shared<int>(1))); },
     [](void *p) { delete static_cast<std::shared_ptr<int> *>(p); }},
};

TEST(AllocCount, EachFormIsCountedOnce)
{
    for (const Case &c : kCases) {
        g_allocations = 0;
        g_counting = true;
        g_kept = c.take();
        g_counting = false;
        ASSERT_NE(g_kept, nullptr) << c.form;
        c.give(g_kept);
        g_kept = nullptr;
        // Counted: the form itself; the std::string case also its new
        // std::string, and the make_shared case the shared_ptr.
        long expected = std::strcmp(c.form, "std::string growth") == 0 || std::strcmp(c.form, "std::make_shared") == 0
                            ? 2
                            : 1;
        EXPECT_EQ(g_allocations.load(), expected) << c.form;
    }
}

TEST(AllocCount, AnOverAlignedBlockKeepsItsAlignment)
{
    auto *l = new Line();
    EXPECT_EQ(reinterpret_cast<uintptr_t>(l) % 64, 0u);
    delete l;
    void *p = ::operator new(100, std::align_val_t(256));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 256, 0u);
    ::operator delete(p, std::align_val_t(256));
}

TEST(AllocCount, NothingCountedWhileTheCountIsOff)
{
    g_allocations = 0;
    std::string s(300, 'y');
    g_kept = std::malloc(10);
    std::free(g_kept);
    EXPECT_EQ(g_allocations.load(), 0);
}

} // namespace
