// Drives the conversion of an older application's block with random
// pointer tables, counts, element layouts and contents: entry, a fake
// operation that fills its arrays and reports new counts, then one of the
// two exits. After every input the application's block holds its own
// pointers, its arrays were touched only within their sizes (ASan), nothing
// the engine did not allocate was freed and every temporary is gone.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_res.h"

namespace {

constexpr int kArrays = 4;
constexpr uint32_t kCountsAt = 8, kPtrsAt = 24, kBlockSize = 56;

std::set<void *> g_live;
int g_fail_at = 0, g_allocs = 0;

void *fz_alloc(unsigned long size, int unit, int kind)
{
    if (++g_allocs == g_fail_at)
        return nullptr;
    void *p = default_alloc_func(size, unit, kind);
    g_live.insert(p);
    return p;
}
void fz_free(void *p, int unit, int kind)
{
    if (g_live.erase(p) == 0)
        __builtin_trap();  // the engine freed memory it did not allocate
    default_free_func(p, unit, kind);
}

template <int I>
uint32_t count_fn(const void *s)
{
    uint32_t c;
    std::memcpy(&c, static_cast<const unsigned char *>(s) + kCountsAt + 4 * I, 4);
    return c;
}
const TOVK_COMPAT_COUNT_FUNC kCount[kArrays] = {count_fn<0>, count_fn<1>, count_fn<2>, count_fn<3>};

// Element layouts: none, a string that grows or shrinks, a small array.
const tovk_emb_array kStr4[] = {{0, 1, 4, 1, nullptr}, {0, 0, 0, 0, nullptr}};
const tovk_emb_array kStr8[] = {{0, 1, 8, 1, nullptr}, {0, 0, 0, 0, nullptr}};
const tovk_emb_array kPair2[] = {{2, 2, 2, 0, nullptr}, {0, 0, 0, 0, nullptr}};
const tovk_emb_array kPair5[] = {{2, 2, 5, 0, nullptr}, {0, 0, 0, 0, nullptr}};
const tovk_emb_array *const kNested[] = {nullptr, kStr4, kStr8, kPair2, kPair5};

struct Reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (--n, *p++) : 0; }
};

uint32_t count_of(uint8_t b)
{
    if (b < 200)
        return b % 16;
    if (b < 254)
        return 16u + (b - 200u);
    return b == 254 ? TOVK_EMBP_MAX_COUNT : TOVK_EMBP_MAX_COUNT + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Reader r{data, size};
    const int n = 1 + r.byte() % kArrays;
    tovk_emb_ptr old_list[kArrays + 1] = {}, new_list[kArrays + 1] = {};
    uint32_t count_in[kArrays] = {}, count_out[kArrays] = {};
    bool null_ptr[kArrays] = {};
    for (int i = 0; i < n; ++i) {
        const uint8_t f = r.byte();
        const uint32_t flags = f & 3;
        const uint32_t oe = 1 + r.byte() % 32, ne = 1 + r.byte() % 32;
        const uint8_t nest = r.byte();
        uint64_t off = kPtrsAt + 8u * i;
        if ((f & 0xF0) == 0xF0)
            off = kBlockSize - 4;  // a malformed table: a pointer field past the block
        old_list[i] = {off, oe, flags, (f & 4) ? nullptr : kCount[i], kNested[nest % 5]};
        new_list[i] = {kPtrsAt + 8u * i, ne, flags, kCount[i], kNested[(nest / 5) % 5]};
        count_in[i] = count_of(r.byte());
        count_out[i] = count_of(r.byte());
        null_ptr[i] = (f & 8) != 0;
    }
    const uint8_t mode = r.byte();
    const tovk_compat_entry table[] = {{104800, kBlockSize, nullptr, old_list},
                                       {3506700, kBlockSize, nullptr, new_list},
                                       {0, 0, nullptr, nullptr}};

    unsigned char app[kBlockSize];
    for (unsigned char &b : app)
        b = r.byte();
    std::vector<std::vector<unsigned char>> arrays(n);
    for (int i = 0; i < n; ++i) {
        std::memcpy(app + kCountsAt + 4 * i, &count_in[i], 4);
        void *p = nullptr;
        if (!null_ptr[i]) {
            const uint32_t c = count_in[i] > TOVK_EMBP_MAX_COUNT ? 1 : (count_in[i] == 0 ? 1 : count_in[i]);
            arrays[i].resize(size_t(c) * old_list[i].elsize);
            for (unsigned char &b : arrays[i])
                b = r.byte();
            p = arrays[i].data();
        }
        std::memcpy(app + kPtrsAt + 8 * i, &p, sizeof(p));
    }
    unsigned char app_ptrs[8 * kArrays];
    std::memcpy(app_ptrs, app + kPtrsAt, sizeof(app_ptrs));

    _tovk_api_ver_compiled = 104800;
    g_live.clear();
    g_allocs = 0;
    g_fail_at = mode & 7;
    TovkMemAllocFuncsSet(fz_alloc, fz_free);

    unsigned char local[kBlockSize];
    std::memset(local, 0xA5, sizeof(local));
    const tovk_compat_entry *entry = nullptr;
    void *saved[TOVK_EMBP_MAX];
    if (do_compat_entry(table, app, local, &entry, saved) == 0 && entry != nullptr) {
        // The operation: fills each temporary it was given, reports a count.
        for (int i = 0; i < n; ++i) {
            void *t;
            std::memcpy(&t, local + kPtrsAt + 8 * i, sizeof(t));
            if (t != nullptr) {
                if (!g_live.count(t))
                    __builtin_trap();  // the operation got the application's array
                std::memset(t, r.byte(), size_t(count_in[i]) * new_list[i].elsize);
            }
            std::memcpy(local + kCountsAt + 4 * i, &count_out[i], 4);
        }
        if (mode & 8)
            do_compat_empty_exit(entry, local);
        else
            do_compat_exit(entry, app, local, saved);
    }
    TovkMemAllocFuncsSet(nullptr, nullptr);
    _tovk_api_ver_compiled = ZQ_API_VERSION;
    if (std::memcmp(app + kPtrsAt, app_ptrs, 8 * size_t(n)) != 0)
        __builtin_trap();  // the application lost its own pointers
    if (!g_live.empty())
        __builtin_trap();  // a temporary was left behind
    return 0;
}
