/* Every heap allocation of a test program, seen by one hook the program
 * defines: the C allocator's entry points as the program's own objects call
 * them, and every C++ allocation of the process, the C++ library's
 * containers and strings included.
 *
 * A link-time wrap (pyrn_count_allocations(<target>) in CMake adds it)
 * sees only the calls made from objects linked into the program: a call
 * from a shared library, such as libstdc++'s own operator new calling
 * malloc, goes past it. So the global operator new and delete are replaced
 * here as well, in all their forms (plain, array, nothrow, sized and
 * over-aligned). They take their blocks from the C allocator and give them
 * back to it, so that AddressSanitizer and ThreadSanitizer see malloc and
 * free pairs only, whatever form allocated and whatever form freed.
 *
 * Not seen: an allocation inside another shared library's own code
 * (libc's fopen or asprintf, OpenSSL's internal ones, which a test can count
 * with CRYPTO_set_mem_functions).
 *
 * Include it in exactly one source of the program (the definitions are
 * the program's own), and define the hook there: */
#ifndef PYRN_ALLOC_COUNT_H
#define PYRN_ALLOC_COUNT_H

#include <cstddef>
#include <cstdlib>
#include <new>

namespace pyrn_test {

/* Called on every allocation, from whichever thread makes it, before
 * main and after it too: it must itself allocate nothing and take no lock
 * an allocating thread may hold. `bytes` is the size asked for (n * m for
 * calloc, the new size for realloc). */
void CountAllocation(size_t bytes);

}  // namespace pyrn_test

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
void *__real_aligned_alloc(size_t, size_t);
int __real_posix_memalign(void **, size_t, size_t);
char *__real_strdup(const char *);
char *__real_strndup(const char *, size_t);

void *__wrap_malloc(size_t n)
{
    pyrn_test::CountAllocation(n);
    return __real_malloc(n);
}
void *__wrap_calloc(size_t n, size_t m)
{
    pyrn_test::CountAllocation(n * m);
    return __real_calloc(n, m);
}
void *__wrap_realloc(void *p, size_t n)
{
    pyrn_test::CountAllocation(n);
    return __real_realloc(p, n);
}
void *__wrap_aligned_alloc(size_t a, size_t n)
{
    pyrn_test::CountAllocation(n);
    return __real_aligned_alloc(a, n);
}
int __wrap_posix_memalign(void **p, size_t a, size_t n)
{
    pyrn_test::CountAllocation(n);
    return __real_posix_memalign(p, a, n);
}
char *__wrap_strdup(const char *s)
{
    pyrn_test::CountAllocation(__builtin_strlen(s) + 1);
    return __real_strdup(s);
}
char *__wrap_strndup(const char *s, size_t n)
{
    pyrn_test::CountAllocation(n + 1);
    return __real_strndup(s, n);
}
}

namespace pyrn_test::alloc_count_detail {

inline void *Take(size_t n)
{
    CountAllocation(n);
    return __real_malloc(n == 0 ? 1 : n);
}

inline void *TakeAligned(size_t n, std::align_val_t a)
{
    CountAllocation(n);
    size_t align = static_cast<size_t>(a);
    if (align < sizeof(void *))
        align = sizeof(void *);
    void *p = nullptr;
    return __real_posix_memalign(&p, align, n == 0 ? 1 : n) == 0 ? p : nullptr;
}

}  // namespace pyrn_test::alloc_count_detail

/* The compiler sees a new paired with free below and cannot know that
 * this operator new is malloc's. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void *operator new(size_t n)
{
    if (void *p = pyrn_test::alloc_count_detail::Take(n))
        return p;
    throw std::bad_alloc();
}
void *operator new[](size_t n)
{
    if (void *p = pyrn_test::alloc_count_detail::Take(n))
        return p;
    throw std::bad_alloc();
}
void *operator new(size_t n, const std::nothrow_t &) noexcept { return pyrn_test::alloc_count_detail::Take(n); }
void *operator new[](size_t n, const std::nothrow_t &) noexcept { return pyrn_test::alloc_count_detail::Take(n); }
void *operator new(size_t n, std::align_val_t a)
{
    if (void *p = pyrn_test::alloc_count_detail::TakeAligned(n, a))
        return p;
    throw std::bad_alloc();
}
void *operator new[](size_t n, std::align_val_t a)
{
    if (void *p = pyrn_test::alloc_count_detail::TakeAligned(n, a))
        return p;
    throw std::bad_alloc();
}
void *operator new(size_t n, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return pyrn_test::alloc_count_detail::TakeAligned(n, a);
}
void *operator new[](size_t n, std::align_val_t a, const std::nothrow_t &) noexcept
{
    return pyrn_test::alloc_count_detail::TakeAligned(n, a);
}

void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void *p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept { std::free(p); }

#endif
