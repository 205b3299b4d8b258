// Arrays reached through pointer fields of an older application's block:
// converted into temporaries for the call and back into the application's
// own arrays, whatever the counts do, whichever conversion is refused and
// whichever allocation fails.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_res.h"

namespace {

// The block of a family with up to three pointed-to arrays, the same in both
// layouts: only the elements change size.
struct Block {
    RES res;
    uint32_t count[3];
    uint32_t pad;
    void *arr[3];
};
// RES, three counts and pad take 24 bytes, and three pointers of 8 bytes bring the total to 48.
// The lists below compute pointer offsets as 8 times the index, so this check also guards that
// step.
static_assert(sizeof(Block) == 48, "Block");

// A count function receives the block but no index, so the arrays cannot share one; the template
// makes one for each index.
template <int I>
uint32_t count_fn(const void *s)
{
    Block b;
    std::memcpy(&b, s, sizeof(b));
    return b.count[I];
}
const TOVK_COMPAT_COUNT_FUNC kCount[3] = {count_fn<0>, count_fn<1>, count_fn<2>};

// The replaceable allocator, counting live blocks and failing on request.
std::set<void *> g_live;
int g_fail_at = 0;  // fail the n-th allocation from 1; 0: none
int g_allocs = 0;
int g_foreign_frees = 0;

void *test_alloc(unsigned long size, int unit, int kind)
{
    // The counter rises before the comparison, so the first allocation is number 1 and a g_fail_at
    // of 0 matches none.
    if (++g_allocs == g_fail_at)
        return nullptr;
    void *p = default_alloc_func(size, unit, kind);
    g_live.insert(p);
    return p;
}
void test_free(void *p, int unit, int kind)
{
    // Erasing doubles as the ownership check. A second free of the same block also counts as
    // foreign, because the first one took it out of g_live.
    if (g_live.erase(p) == 0)
        ++g_foreign_frees;  // not ours: never handed to the system's free
    else
        default_free_func(p, unit, kind);
}

constexpr uint32_t kMax = TOVK_EMBP_MAX_COUNT;
constexpr uint32_t IN = TOVK_EMBP_IN, OUT = TOVK_EMBP_OUT, INOUT = TOVK_EMBP_IN | TOVK_EMBP_OUT;

struct Arr {
    uint32_t flags;
    uint32_t count_in;   // the application's count
    uint32_t count_out;  // the count the operation reports
};

struct PtrCase {
    std::string name;
    uint32_t old_el, new_el;  // element sizes of the application's and the current layout
    std::vector<Arr> arrs;
    int fail_alloc = 0;       // the n-th allocation fails
    bool refused = false;     // the entry conversion must fail
    bool empty_exit = false;  // the operation returns only RES
};

// The two patterns cannot be confused, since app_byte keeps the top bit clear and op_byte sets it.
// For array 1, element 2, byte 3 the first gives 13 + 10 + 3 + 1 = 27 and the second 0x80 | (31 +
// 14 + 3) = 0xB0.
unsigned char app_byte(int a, uint32_t k, uint32_t b) { return static_cast<unsigned char>((a * 13 + k * 5 + b + 1) & 0x7F); }
unsigned char op_byte(int a, uint32_t k, uint32_t b) { return static_cast<unsigned char>(0x80 | ((a * 31 + k * 7 + b) & 0x7F)); }

class PointerArrays : public ::testing::TestWithParam<PtrCase> {
protected:
    void SetUp() override
    {
        // Selects the first row of the test's table, the one with the old element size.
        _tovk_api_ver_compiled = 104800;
        g_live.clear();
        g_allocs = 0;
        g_fail_at = 0;
        g_foreign_frees = 0;
        TovkMemAllocFuncsSet(test_alloc, test_free);
    }
    void TearDown() override
    {
        // The allocator and the version word are process-wide. TearDown runs even when an ASSERT
        // ends the test body early, so later tests do not inherit them.
        TovkMemAllocFuncsSet(nullptr, nullptr);
        _tovk_api_ver_compiled = ZQ_API_VERSION;
    }
};

TEST_P(PointerArrays, ApplicationKeepsItsArraysAndGetsExactlyTheConvertedElements)
{
    const PtrCase &c = GetParam();
    const int n = static_cast<int>(c.arrs.size());
    // Four slots for at most three arrays: the zeroed slots left over end the list.
    tovk_emb_ptr old_list[4] = {}, new_list[4] = {};
    for (int i = 0; i < n; ++i) {
        old_list[i] = {offsetof(Block, arr) + 8u * i, c.old_el, c.arrs[i].flags, kCount[i], nullptr};
        new_list[i] = {offsetof(Block, arr) + 8u * i, c.new_el, c.arrs[i].flags, kCount[i], nullptr};
    }
    // entry will point into this table, so the table and both lists must live until the exit
    // conversion is done.
    const tovk_compat_entry table[] = {{104800, sizeof(Block), nullptr, old_list},
                                       {3506700, sizeof(Block), nullptr, new_list},
                                       {0, 0, nullptr, nullptr}};

    // The application's arrays, each exactly as large as its count says
    // (ASan sees any access past them).
    std::vector<std::vector<unsigned char>> arrays(n);
    Block app{};
    for (int a = 0; a < n; ++a) {
        // With count 0 one element is still allocated, so that data() is not null and the case
        // stays distinct from a null pointer. With kMax + 1 the array really has that many
        // elements.
        arrays[a].resize(size_t(std::max(c.arrs[a].count_in, 1u)) * c.old_el);
        for (size_t i = 0; i < arrays[a].size(); ++i)
            arrays[a][i] = app_byte(a, uint32_t(i / c.old_el), uint32_t(i % c.old_el));
        app.count[a] = c.arrs[a].count_in;
        app.arr[a] = arrays[a].data();
    }
    const Block app_before = app;
    const auto arrays_before = arrays;

    g_fail_at = c.fail_alloc;
    Block local;
    // A fill other than zero, so that a null pointer found in local was put there by the
    // conversion.
    std::memset(&local, 0x5A, sizeof(local));
    const tovk_compat_entry *entry = nullptr;
    void *saved[TOVK_EMBP_MAX];
    const int rc = do_compat_entry(table, &app, &local, &entry, saved);
    // Failures are armed for the entry conversion alone.
    g_fail_at = 0;

    if (c.refused) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(std::memcmp(&app, &app_before, sizeof(app)), 0) << "the application's block is untouched";
    } else {
        ASSERT_EQ(rc, 0);
        ASSERT_NE(entry, nullptr);
        // What the operation sees: its own temporaries in the current layout.
        const uint32_t common_el = std::min(c.old_el, c.new_el);
        for (int a = 0; a < n; ++a) {
            auto *t = static_cast<unsigned char *>(local.arr[a]);
            // An array that is only filled may have count 0 and then gets no temporary. Skipping
            // the rest leaves its count at 0, which equals count_out in that case.
            if (c.arrs[a].count_in == 0 || c.arrs[a].count_in > kMax) {
                EXPECT_EQ(t, nullptr) << "array " << a;
                continue;
            }
            ASSERT_NE(t, nullptr) << "array " << a;
            ASSERT_TRUE(g_live.count(t)) << "array " << a << " is a temporary of the engine";
            for (uint32_t k = 0; k < c.arrs[a].count_in; ++k)
                for (uint32_t b = 0; b < c.new_el; ++b) {
                    // With IN, a grown element carries the application's 12 bytes followed by 4
                    // zeros. Without IN the temporary must be zero throughout, so the operation
                    // does not see the application's old contents.
                    const unsigned char want =
                        (c.arrs[a].flags & IN) && b < common_el ? app_byte(a, k, b) : 0;
                    ASSERT_EQ(t[size_t(k) * c.new_el + b], want) << "array " << a << " element " << k << " byte " << b;
                }
            // The operation fills its array and reports a count.
            for (uint32_t k = 0; k < c.arrs[a].count_in; ++k)
                for (uint32_t b = 0; b < c.new_el; ++b)
                    t[size_t(k) * c.new_el + b] = op_byte(a, k, b);
            local.count[a] = c.arrs[a].count_out;
        }
        local.res = {2, 7};
        // do_compat_empty_exit is not given the application's block. It can release the
        // temporaries but copy nothing back, so the counts and arrays must stay as they were.
        if (c.empty_exit)
            do_compat_empty_exit(entry, &local);
        else
            do_compat_exit(entry, &app, &local, saved);

        for (int a = 0; a < n; ++a) {
            EXPECT_EQ(app.arr[a], arrays[a].data()) << "array " << a << ": the application's own pointer";
            EXPECT_EQ(local.arr[a], nullptr) << "array " << a;
            EXPECT_EQ(app.count[a], c.empty_exit ? c.arrs[a].count_in : c.arrs[a].count_out) << "array " << a;
            const bool back = !c.empty_exit && (c.arrs[a].flags & OUT) && c.arrs[a].count_in <= kMax;
            // The application's array has room for count_in elements, whatever count the operation
            // reports. With 3 in and 8 out, 3 elements are copied although the count becomes 8;
            // with 8 in and 3 out, the first 3 are copied and the other 5 keep their contents.
            const uint32_t copied = back ? std::min(c.arrs[a].count_in, c.arrs[a].count_out) : 0;
            for (size_t i = 0; i < arrays[a].size(); ++i) {
                const uint32_t k = uint32_t(i / c.old_el), b = uint32_t(i % c.old_el);
                // When the application's elements have 16 bytes and the current ones 12, bytes 12
                // to 15 have no source and must keep their old values.
                const unsigned char want = k < copied && b < common_el ? op_byte(a, k, b) : arrays_before[a][i];
                ASSERT_EQ(arrays[a][i], want) << "array " << a << " element " << k << " byte " << b;
            }
        }
        if (!c.empty_exit) {
            EXPECT_EQ(app.res.status, 2u);
        }
    }
    if (c.refused) {
        EXPECT_EQ(arrays, arrays_before) << "a refused call leaves the arrays alone";
    }
    // Checked after refusals as well: temporaries made before the failing array must have been
    // released.
    EXPECT_TRUE(g_live.empty()) << g_live.size() << " temporaries left";
    EXPECT_EQ(g_foreign_frees, 0) << "the engine freed memory it did not allocate";
}

std::vector<PtrCase> pointer_cases()
{
    std::vector<PtrCase> v;
    const struct {
        uint32_t o, n;
        const char *name;
    } sizes[] = {{12, 16, "Grow"}, {16, 12, "Shrink"}};
    const struct {
        uint32_t f;
        const char *name;
    } flags[] = {{IN, "In"}, {OUT, "Out"}, {INOUT, "InOut"}};
    for (const auto &s : sizes)
        for (const auto &f : flags) {
            // Both limits from either side: 1 and kMax are the outermost accepted counts, 0 and
            // kMax + 1 the first beyond them.
            for (uint32_t count : {0u, 1u, kMax, kMax + 1}) {
                PtrCase c;
                c.name = std::string(f.name) + s.name + "Count" + std::to_string(count);
                c.old_el = s.o;
                c.new_el = s.n;
                c.arrs = {{f.f, count, count}};
                // An array to convert in needs elements; one to fill may be empty.
                c.refused = count > kMax || (count == 0 && (f.f & IN));
                v.push_back(c);
            }
            v.push_back({std::string(f.name) + s.name + "CountGrows", s.o, s.n, {{f.f, 3, 8}}});
            v.push_back({std::string(f.name) + s.name + "CountShrinks", s.o, s.n, {{f.f, 8, 3}}});
            v.push_back({std::string(f.name) + s.name + "CountToZero", s.o, s.n, {{f.f, 4, 0}}});
            // The trailing values are fail_alloc, refused and empty_exit.
            v.push_back({std::string(f.name) + s.name + "ResOnly", s.o, s.n, {{f.f, 3, 5}}, 0, false, true});
        }
    // Two and three arrays with a refusal at each position (count 0, then
    // too many), the others valid.
    for (int n : {2, 3})
        for (int at = 0; at < n; ++at)
            for (uint32_t bad : {0u, kMax + 1}) {
                PtrCase c;
                c.name = std::to_string(n) + "ArraysRefusedAt" + std::to_string(at) + (bad ? "TooMany" : "Zero");
                c.old_el = 12;
                c.new_el = 16;
                // INOUT is what makes count 0 an error here; with OUT alone it would be accepted.
                // The valid arrays differ in length, so a mix-up between their counts would show.
                for (int a = 0; a < n; ++a)
                    c.arrs.push_back({INOUT, a == at ? bad : 3u + a, a == at ? bad : 3u + a});
                c.refused = true;
                v.push_back(c);
            }
    // An allocation failure at each step of three conversions.
    for (int step = 1; step <= 3; ++step) {
        PtrCase c;
        c.name = "AllocationFailsAtStep" + std::to_string(step);
        c.old_el = 16;
        c.new_el = 12;
        // All three counts are valid and need a temporary, so failing allocation 1, 2 or 3 leaves
        // none, one or two earlier ones to release.
        c.arrs = {{INOUT, 2, 2}, {OUT, 5, 4}, {IN, 1, 1}};
        c.fail_alloc = step;
        c.refused = true;
        v.push_back(c);
    }
    // Mixed arrays, all converted.
    v.push_back({"ThreeMixed", 12, 16, {{IN, 2, 2}, {OUT, 4, 6}, {INOUT, 5, 2}}});
    return v;
}

// GoogleTest needs test names that are unique and free of spaces and punctuation, so a new case
// must get a name of that kind.
INSTANTIATE_TEST_SUITE_P(Table, PointerArrays, ::testing::ValuesIn(pointer_cases()),
                         [](const ::testing::TestParamInfo<PtrCase> &i) { return i.param.name; });

TEST(PointerArraysNull, NullApplicationPointerStaysNullAndCostsNothing)
{
    // There is no fixture here, so the globals are set and put back by hand. g_fail_at is left
    // alone because the cases above reset it to 0.
    _tovk_api_ver_compiled = 104800;
    g_live.clear();
    g_foreign_frees = 0;
    TovkMemAllocFuncsSet(test_alloc, test_free);
    const tovk_emb_ptr old_list[] = {{offsetof(Block, arr), 12, INOUT, kCount[0], nullptr},
                                     {offsetof(Block, arr) + 8, 12, OUT, kCount[1], nullptr},
                                     {0, 0, 0, nullptr, nullptr}};
    const tovk_emb_ptr new_list[] = {{offsetof(Block, arr), 16, INOUT, kCount[0], nullptr},
                                     {offsetof(Block, arr) + 8, 16, OUT, kCount[1], nullptr},
                                     {0, 0, 0, nullptr, nullptr}};
    const tovk_compat_entry table[] = {{104800, sizeof(Block), nullptr, old_list},
                                       {3506700, sizeof(Block), nullptr, new_list},
                                       {0, 0, nullptr, nullptr}};
    Block app{};
    // A count of 4 would normally call for a temporary. The null pointers must prevent that
    // without causing a refusal, even for array 0, which is marked IN.
    app.count[0] = app.count[1] = 4;
    Block local{};
    const tovk_compat_entry *entry = nullptr;
    void *saved[TOVK_EMBP_MAX];
    ASSERT_EQ(do_compat_entry(table, &app, &local, &entry, saved), 0);
    EXPECT_EQ(local.arr[0], nullptr);
    EXPECT_EQ(local.arr[1], nullptr);
    EXPECT_TRUE(g_live.empty());
    // The count is an ordinary field of the block, so it goes back to the application even though
    // there is no array to copy.
    local.count[0] = 9;
    do_compat_exit(entry, &app, &local, saved);
    EXPECT_EQ(app.arr[0], nullptr);
    EXPECT_EQ(app.arr[1], nullptr);
    EXPECT_EQ(app.count[0], 9u);
    EXPECT_EQ(g_foreign_frees, 0);
    TovkMemAllocFuncsSet(nullptr, nullptr);
    _tovk_api_ver_compiled = ZQ_API_VERSION;
}

}  // namespace
