// The replaceable allocator: every allocation and free of the library goes
// through one process-wide pair of functions, the system's malloc and free
// until an application installs its own. Each block is freed with the same
// unit and kind it was allocated with.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "tovk_line.h"
#include "tovk_os.h"

namespace {

struct AllocPair {
    TOVK_MEM_ALLOC_FUNC alloc;
    TOVK_MEM_FREE_FUNC free;
};

// The pair is replaced as a whole; each call takes one consistent copy.
std::mutex g_pair_mu;
AllocPair g_pair = {default_alloc_func, default_free_func};
std::atomic<uint64_t> g_alloc_calls{0};
std::atomic<uint64_t> g_free_calls{0};

AllocPair current_pair()
{
    std::lock_guard<std::mutex> g(g_pair_mu);
    return g_pair;
}

} // namespace

extern "C" {

PYRN_API void *default_alloc_func(unsigned long size, int, int) { return std::malloc(size); }

PYRN_API void default_free_func(void *ptr, int, int) { std::free(ptr); }

PYRN_API void TovkIntMemAllocFuncsSet(TOVK_MEM_ALLOC_FUNC alloc_func, TOVK_MEM_FREE_FUNC free_func)
{
    _tovk_debug_func_entry(nullptr, "ZfkMemAllocFuncsSet", "alloc_func_ptr=0x%p,free_func_ptr=0x%p",
                           reinterpret_cast<void *>(alloc_func), reinterpret_cast<void *>(free_func));
    {
        std::lock_guard<std::mutex> g(g_pair_mu);
        g_pair.alloc = alloc_func ? alloc_func : default_alloc_func;
        g_pair.free = free_func ? free_func : default_free_func;
    }
    _tovk_debug_func_exit(nullptr, "ZfkMemAllocFuncsSet", nullptr, nullptr);
}

PYRN_API void TovkMemAllocFuncsSet(TOVK_MEM_ALLOC_FUNC alloc_func, TOVK_MEM_FREE_FUNC free_func)
{
    TovkIntMemAllocFuncsSet(alloc_func, free_func);
}

PYRN_API void *_tovk_alloc_func(unsigned long size, int unit, int kind)
{
    g_alloc_calls.fetch_add(1, std::memory_order_relaxed);
    return current_pair().alloc(size, unit, kind);
}

PYRN_API void _tovk_free_func(void *ptr, int unit, int kind)
{
    g_free_calls.fetch_add(1, std::memory_order_relaxed);
    current_pair().free(ptr, unit, kind);
}

PYRN_API uint64_t tovk_mem_alloc_calls(void) { return g_alloc_calls.load(); }
PYRN_API uint64_t tovk_mem_free_calls(void) { return g_free_calls.load(); }

} // extern "C"
