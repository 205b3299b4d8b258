// Conversion of argument blocks between the layout an application was
// built with and the library's current layout.
//
// Each argument family has a constant table of its layouts in ascending
// version order. Between two layouts a structure may change only by
// embedded arrays that grow (longer strings, more or larger elements,
// recursively) and by fields added at its end; the bytes between arrays keep
// their layout. So a copy walks the two descriptor lists side by side,
// copying the plain bytes between arrays and each array element by element,
// zero-filling (on the way in) or dropping (on the way out) what the other
// layout lacks. Arrays reached through pointer fields are converted into
// arrays allocated for the duration of one call.
#include <cstdlib>
#include <cstring>

#include "tovk_cc.h"
#include "tovk_os.h"
#include "tovk_res.h"
#include "tovk_types.h"

namespace {

// Bounded copy between two structures: never reads past the source's size
// nor writes past the destination's, whatever the table says.
void copy_bytes(unsigned char *dst, uint64_t dpos, uint64_t dsize, const unsigned char *src,
                uint64_t spos, uint64_t ssize, uint64_t n)
{
    if (dpos >= dsize || spos >= ssize)
        return;
    if (n > dsize - dpos)
        n = dsize - dpos;
    if (n > ssize - spos)
        n = ssize - spos;
    std::memcpy(dst + dpos, src + spos, n);
}

void zero_bytes(unsigned char *dst, uint64_t dpos, uint64_t dsize, uint64_t n)
{
    if (dpos >= dsize)
        return;
    if (n > dsize - dpos)
        n = dsize - dpos;
    std::memset(dst + dpos, 0, n);
}

inline uint32_t count_of(const tovk_emb_array *d) { return d->count == 0 ? 1 : d->count; }

const tovk_compat_entry *last_entry(const tovk_compat_entry *e)
{
    while (e[1].version != 0)
        ++e;
    return e;
}

// Reads and writes a pointer field at a byte offset of a packed structure.
void *get_ptr(const void *s, uint64_t offset)
{
    void *p;
    std::memcpy(&p, static_cast<const unsigned char *>(s) + offset, sizeof(p));
    return p;
}
void set_ptr(void *s, uint64_t offset, void *p)
{
    std::memcpy(static_cast<unsigned char *>(s) + offset, &p, sizeof(p));
}

// Pointed-to arrays. On the way in every pointer field of the local block is
// nulled before any is converted, so that whatever the local block points at
// afterwards was allocated here. Each array the application passes (not
// null) is replaced for the call by a temporary in the current layout, sized
// from the count on entry: converted from the application's elements with
// TOVK_EMBP_IN, zeroed for an array the operation only fills. On the way out
// at most min(count on entry, count on exit) elements are converted back
// into the application's own array, whose size the count on entry gave; the
// count field keeps what the operation reported. Nothing is allocated on the
// way out, so the copy-back cannot fail half-way. The operation works on the
// temporaries and never replaces the pointers of its block.
bool ptr_field_fits(uint64_t offset, uint32_t size)
{
    return offset <= size && size - offset >= sizeof(void *);
}

void *alloc_elements(uint32_t n, uint32_t elsize)
{
    const uint64_t bytes = uint64_t(n) * elsize;
    if (n > TOVK_EMBP_MAX_COUNT || bytes == 0 || bytes > (uint64_t(1) << 31))
        return nullptr;
    return _tovk_alloc_func(static_cast<unsigned long>(bytes), 0, TOVK_ALLOC_WORK);
}

void free_elements(void *p)
{
    if (p != nullptr)
        _tovk_free_func(p, 0, TOVK_ALLOC_WORK);
}

void null_local_arrays(const tovk_compat_entry *cur_entry, void *local)
{
    const tovk_emb_ptr *nl = cur_entry->pointers;
    for (int i = 0; nl != nullptr && i < TOVK_EMBP_MAX && nl[i].elsize != 0; ++i)
        if (ptr_field_fits(nl[i].offset, cur_entry->size))
            set_ptr(local, nl[i].offset, nullptr);
}

// Frees the temporaries the local block points at and nulls their fields.
void free_local_arrays(const tovk_compat_entry *cur_entry, void *local)
{
    const tovk_emb_ptr *nl = cur_entry->pointers;
    for (int i = 0; nl != nullptr && i < TOVK_EMBP_MAX && nl[i].elsize != 0; ++i) {
        if (!ptr_field_fits(nl[i].offset, cur_entry->size))
            continue;
        free_elements(get_ptr(local, nl[i].offset));
        set_ptr(local, nl[i].offset, nullptr);
    }
}

// Finds the application's layout: -1 refused, 0 with *entry (null: current).
int find_entry(const tovk_compat_entry *table, const tovk_compat_entry **entry)
{
    *entry = nullptr;
    if (table[0].version == 0)
        return 0;  // a family with one layout only
    const uint32_t app = _tovk_api_ver_compiled;
    if (tovk_ver_order(app, table[0].version) < 0) {
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "App version %u lower than lowest compat table version %u!", app,
                    table[0].version);
        return -1;
    }
    const tovk_compat_entry *e = table;
    while (e[1].version != 0 && tovk_ver_order(e[1].version, app) <= 0)
        ++e;
    if (e[1].version == 0)
        return 0;  // at or above the current layout
    *entry = e;
    return 0;
}

}  // namespace

extern "C" {

const tovk_compat_entry *tovk_compat_current(const tovk_compat_entry *entry)
{
    return entry == nullptr ? nullptr : last_entry(entry);
}

void copy_emb_struct_old_to_new(const void *old_s, const tovk_emb_array *old_list, uint32_t old_size,
                                void *new_s, const tovk_emb_array *new_list, uint32_t new_size, int zero_fill)
{
    const auto *src = static_cast<const unsigned char *>(old_s);
    auto *dst = static_cast<unsigned char *>(new_s);
    uint64_t op = 0, np = 0;
    for (size_t i = 0; old_list != nullptr && new_list != nullptr && old_list[i].elsize != 0 &&
                       new_list[i].elsize != 0;
         ++i) {
        const tovk_emb_array &od = old_list[i];
        const tovk_emb_array &nd = new_list[i];
        if (od.offset < op || nd.offset < np || od.offset > old_size || nd.offset > new_size)
            break;  // a malformed table: keep to the plain copy of the rest
        copy_bytes(dst, np, new_size, src, op, old_size, od.offset - op);
        op = od.offset;
        np = nd.offset;
        const uint32_t oc = count_of(&od), nc = count_of(&nd);
        const uint32_t common = oc < nc ? oc : nc;
        // Only the elements that lie inside both structures are visited.
        for (uint32_t k = 0; k < common; ++k) {
            const uint64_t o = op + uint64_t(k) * od.elsize, n = np + uint64_t(k) * nd.elsize;
            if (o + od.elsize > old_size || n + nd.elsize > new_size)
                break;
            copy_emb_struct_old_to_new(src + o, od.nested, od.elsize, dst + n, nd.nested, nd.elsize, zero_fill);
        }
        if (zero_fill && nc > common)
            zero_bytes(dst, np + uint64_t(common) * nd.elsize, new_size, uint64_t(nc - common) * nd.elsize);
        op += uint64_t(oc) * od.elsize;
        np += uint64_t(nc) * nd.elsize;
    }
    if (op < old_size) {
        copy_bytes(dst, np, new_size, src, op, old_size, old_size - op);
        np += old_size - op;
    }
    if (zero_fill && np < new_size)
        zero_bytes(dst, np, new_size, new_size - np);
}

void copy_emb_struct_new_to_old(void *old_s, const tovk_emb_array *old_list, uint32_t old_size,
                                const void *new_s, const tovk_emb_array *new_list, uint32_t new_size)
{
    auto *dst = static_cast<unsigned char *>(old_s);
    const auto *src = static_cast<const unsigned char *>(new_s);
    uint64_t op = 0, np = 0;
    for (size_t i = 0; old_list != nullptr && new_list != nullptr && old_list[i].elsize != 0 &&
                       new_list[i].elsize != 0;
         ++i) {
        const tovk_emb_array &od = old_list[i];
        const tovk_emb_array &nd = new_list[i];
        if (od.offset < op || nd.offset < np || od.offset > old_size || nd.offset > new_size)
            break;
        copy_bytes(dst, op, old_size, src, np, new_size, od.offset - op);
        op = od.offset;
        np = nd.offset;
        const uint32_t oc = count_of(&od), nc = count_of(&nd);
        const uint32_t common = oc < nc ? oc : nc;
        for (uint32_t k = 0; k < common; ++k) {
            const uint64_t o = op + uint64_t(k) * od.elsize, n = np + uint64_t(k) * nd.elsize;
            if (o + od.elsize > old_size || n + nd.elsize > new_size)
                break;
            copy_emb_struct_new_to_old(dst + o, od.nested, od.elsize, src + n, nd.nested, nd.elsize);
        }
        // Elements the current layout lacks stay as they were; those the old
        // layout cannot hold are dropped.
        if (od.zero_last)
            zero_bytes(dst, op + uint64_t(oc - 1) * od.elsize, old_size, od.elsize);
        op += uint64_t(oc) * od.elsize;
        np += uint64_t(nc) * nd.elsize;
    }
    if (op < old_size)
        copy_bytes(dst, op, old_size, src, np, new_size, old_size - op);
}

int copy_emb_structp_old_to_new(const tovk_compat_entry *app_entry, const tovk_compat_entry *cur_entry,
                                const void *app, void *local, void *saved[TOVK_EMBP_MAX], int zero_fill)
{
    for (int i = 0; i < TOVK_EMBP_MAX; ++i)
        saved[i] = nullptr;
    const tovk_emb_ptr *ol = app_entry->pointers;
    const tovk_emb_ptr *nl = cur_entry->pointers;
    if (ol == nullptr)
        return 0;
    // The structure copy brought the application's pointers into the local
    // block: none of them may be freed by a failure below.
    null_local_arrays(cur_entry, local);
    for (int i = 0; i < TOVK_EMBP_MAX && ol[i].elsize != 0; ++i) {
        if (nl == nullptr || nl[i].elsize == 0 || ol[i].count == nullptr || nl[i].count == nullptr) {
            _tovk_debug(nullptr, TOVK_DBG_ERROR, "Embedded structure pointer function NULL!");
            return -1;
        }
        if (!ptr_field_fits(ol[i].offset, app_entry->size) || !ptr_field_fits(nl[i].offset, cur_entry->size)) {
            _tovk_debug(nullptr, TOVK_DBG_ERROR, "Embedded structure pointer outside its structure!");
            return -1;
        }
        void *ap = get_ptr(app, ol[i].offset);
        saved[i] = ap;
        if (ap == nullptr)
            continue;
        const bool in = (ol[i].flags & TOVK_EMBP_IN) != 0;
        const uint32_t n = ol[i].count(app);
        if (n == 0) {
            if (!in)
                continue;  // nothing to fill: the operation gets no array
            _tovk_debug(nullptr, TOVK_DBG_ERROR, "Embedded structure pointer function returned 0!");
            return -1;
        }
        void *arr = alloc_elements(n, nl[i].elsize);
        if (arr == nullptr) {
            _tovk_debug(nullptr, TOVK_DBG_ERROR, "Embedded structure pointer memory allocation failure, num els %u!",
                        n);
            return -1;
        }
        set_ptr(local, nl[i].offset, arr);
        if (!in) {
            std::memset(arr, 0, size_t(n) * nl[i].elsize);
            continue;
        }
        for (uint32_t k = 0; k < n; ++k)
            copy_emb_struct_old_to_new(static_cast<const unsigned char *>(ap) + size_t(k) * ol[i].elsize,
                                       ol[i].nested, ol[i].elsize,
                                       static_cast<unsigned char *>(arr) + size_t(k) * nl[i].elsize,
                                       nl[i].nested, nl[i].elsize, zero_fill);
    }
    return 0;
}

int copy_emb_structp_new_to_old(const tovk_compat_entry *app_entry, const tovk_compat_entry *cur_entry, void *app,
                                void *local, void *saved[TOVK_EMBP_MAX])
{
    const tovk_emb_ptr *ol = app_entry->pointers;
    const tovk_emb_ptr *nl = cur_entry->pointers;
    if (ol == nullptr || nl == nullptr)
        return 0;
    for (int i = 0; i < TOVK_EMBP_MAX && ol[i].elsize != 0 && nl[i].elsize != 0; ++i) {
        if (!ptr_field_fits(ol[i].offset, app_entry->size) || !ptr_field_fits(nl[i].offset, cur_entry->size))
            break;
        void *lp = get_ptr(local, nl[i].offset);
        void *ap = saved[i];
        if (lp != nullptr && ap != nullptr && (ol[i].flags & TOVK_EMBP_OUT) && ol[i].count != nullptr &&
            nl[i].count != nullptr) {
            // The application's block still holds the count the arrays were
            // sized from; the operation may have reported more or fewer.
            uint32_t n = ol[i].count(app);
            const uint32_t reported = nl[i].count(local);
            if (reported < n)
                n = reported;
            if (n > TOVK_EMBP_MAX_COUNT)
                n = TOVK_EMBP_MAX_COUNT;
            for (uint32_t k = 0; k < n; ++k)
                copy_emb_struct_new_to_old(static_cast<unsigned char *>(ap) + size_t(k) * ol[i].elsize,
                                           ol[i].nested, ol[i].elsize,
                                           static_cast<const unsigned char *>(lp) + size_t(k) * nl[i].elsize,
                                           nl[i].nested, nl[i].elsize);
        }
        free_elements(lp);
        set_ptr(local, nl[i].offset, nullptr);
        set_ptr(app, ol[i].offset, ap);
    }
    return 0;
}

// Puts the application's own pointers back after the structure copy-back
// (which carried the local block's fields over them).
static void restore_app_pointers(const tovk_compat_entry *app_entry, void *app, void *const saved[TOVK_EMBP_MAX])
{
    const tovk_emb_ptr *ol = app_entry->pointers;
    if (ol == nullptr)
        return;
    for (int i = 0; i < TOVK_EMBP_MAX && ol[i].elsize != 0; ++i) {
        if (!ptr_field_fits(ol[i].offset, app_entry->size))
            break;
        set_ptr(app, ol[i].offset, saved[i]);
    }
}

int do_compat_entry(const tovk_compat_entry *table, const void *app, void *local,
                    const tovk_compat_entry **entry, void *saved[TOVK_EMBP_MAX])
{
    *entry = nullptr;
    for (int i = 0; i < TOVK_EMBP_MAX; ++i)
        saved[i] = nullptr;
    if (table == nullptr) {
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "Compatibility table NULL!");
        return -1;
    }
    if (_tovk_version_compare(table, app) != 0)
        return -1;
    const tovk_compat_entry *found;
    if (find_entry(table, &found) != 0)
        return -1;
    if (found == nullptr)
        return 0;
    const tovk_compat_entry *cur = last_entry(found);
    if (found->size == 0 || cur->size == 0) {
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "Compatibility structure size 0!");
        return -1;
    }
    copy_emb_struct_old_to_new(app, found->arrays, found->size, local, cur->arrays, cur->size, 1);
    if (copy_emb_structp_old_to_new(found, cur, app, local, saved, 1) != 0) {
        free_local_arrays(cur, local);
        return -1;
    }
    *entry = found;
    return 0;
}

void do_compat_exit(const tovk_compat_entry *entry, void *app, void *local, void *saved[TOVK_EMBP_MAX])
{
    if (entry == nullptr)
        return;
    const tovk_compat_entry *cur = last_entry(entry);
    // The arrays first, while the application's block still holds its counts
    // on entry; then the block itself, then the application's pointers.
    copy_emb_structp_new_to_old(entry, cur, app, local, saved);
    copy_emb_struct_new_to_old(app, entry->arrays, entry->size, local, cur->arrays, cur->size);
    restore_app_pointers(entry, app, saved);
}

void do_compat_empty_exit(const tovk_compat_entry *entry, void *local)
{
    if (entry == nullptr)
        return;
    free_local_arrays(last_entry(entry), local);
}

int do_compat_cb_start(const tovk_compat_entry *table, const void *lib, void *app_buf,
                       const tovk_compat_entry **entry)
{
    *entry = nullptr;
    if (table == nullptr) {
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "Compatibility table NULL!");
        return -1;
    }
    const tovk_compat_entry *found;
    if (find_entry(table, &found) != 0)
        return -1;
    if (found == nullptr)
        return 0;
    const tovk_compat_entry *cur = last_entry(found);
    copy_emb_struct_new_to_old(app_buf, found->arrays, found->size, lib, cur->arrays, cur->size);
    *entry = found;
    return 0;
}

void do_compat_cb_end(const tovk_compat_entry *entry, void *lib, const void *app_buf)
{
    if (entry == nullptr)
        return;
    const tovk_compat_entry *cur = last_entry(entry);
    copy_emb_struct_old_to_new(app_buf, entry->arrays, entry->size, lib, cur->arrays, cur->size, 0);
}

// ---- Tables ---------------------------------------------------------------

// Line and session operations: interface 25 added the session mode at 221.
const tovk_compat_entry args_line_admin_compat_info[] = {
    {104800, 221, nullptr, nullptr},
    {2505000, 225, nullptr, nullptr},
    {0, 0, nullptr, nullptr},
};

// Families with one layout for every version: only the version check.
const tovk_compat_entry args_packet_compat_info[] = {{0, 0, nullptr, nullptr}};
const tovk_compat_entry args_debug_mode_compat_info[] = {{0, 0, nullptr, nullptr}};

// The call result record of the telephony and call-control blocks: five
// strings that grew from 128 to 256 bytes, then further fields at the end.
#define TOVK_STR(off, n) {off, 1, n, 1, nullptr}
#define TOVK_END {0, 0, 0, 0, nullptr}
static const tovk_emb_array call_result_48[] = {
    TOVK_STR(4, 128), TOVK_STR(132, 128), TOVK_STR(260, 128), TOVK_STR(388, 128), TOVK_STR(516, 128), TOVK_END};
static const tovk_emb_array call_result_49[] = {
    TOVK_STR(4, 256), TOVK_STR(260, 256), TOVK_STR(516, 256), TOVK_STR(772, 256), TOVK_STR(1028, 256), TOVK_END};
static const tovk_emb_array call_result_51[] = {TOVK_STR(4, 256),    TOVK_STR(260, 256),  TOVK_STR(516, 256),
                                                TOVK_STR(772, 256),  TOVK_STR(1028, 256), TOVK_STR(1296, 51),
                                                TOVK_END};
static const tovk_emb_array call_result_61[] = {TOVK_STR(4, 256),    TOVK_STR(260, 256),  TOVK_STR(516, 256),
                                                TOVK_STR(772, 256),  TOVK_STR(1028, 256), TOVK_STR(1296, 51),
                                                TOVK_STR(1351, 32),  TOVK_END};
static const tovk_emb_array call_result_614[] = {TOVK_STR(4, 256),   TOVK_STR(260, 256),  TOVK_STR(516, 256),
                                                 TOVK_STR(772, 256), TOVK_STR(1028, 256), TOVK_STR(1296, 51),
                                                 TOVK_STR(1351, 32), TOVK_STR(2767, 256), TOVK_END};

#define TOVK_REC(off, size, list) {off, size, 1, 0, list}
static const tovk_emb_array tel_48[] = {TOVK_REC(8, 648, call_result_48), TOVK_END};
static const tovk_emb_array tel_49[] = {TOVK_REC(8, 1288, call_result_49), TOVK_END};
static const tovk_emb_array tel_51[] = {TOVK_REC(8, 1383, call_result_51), TOVK_END};
static const tovk_emb_array tel_61[] = {TOVK_REC(8, 2767, call_result_61), TOVK_END};
static const tovk_emb_array tel_614[] = {TOVK_REC(8, 3023, call_result_614), TOVK_END};

const tovk_compat_entry args_telephone_compat_info[] = {
    {104800, 850, tel_48, nullptr},    {104900, 1490, tel_49, nullptr},   {2305100, 1585, tel_51, nullptr},
    {2806102, 2969, tel_61, nullptr},  {3006300, 2977, tel_61, nullptr},  {3306600, 2981, tel_61, nullptr},
    {3506601, 2993, tel_61, nullptr},  {3606700, 2997, tel_61, nullptr},  {3706701, 3001, tel_61, nullptr},
    {4006703, 3013, tel_61, nullptr},  {604801400, 3273, tel_614, nullptr}, {0, 0, nullptr, nullptr},
};

// The call-control block: the original called number grew from 128 to 256
// bytes (moving the result block from 178 to 306), the call result record
// grew as above, and the presented name joined after the transfer fields.
static const tovk_emb_array cc_48[] = {TOVK_STR(28, 128), TOVK_REC(186, 648, call_result_48), TOVK_END};
static const tovk_emb_array cc_49[] = {TOVK_STR(28, 256), TOVK_REC(314, 1288, call_result_49), TOVK_END};
static const tovk_emb_array cc_51[] = {TOVK_STR(28, 256), TOVK_REC(314, 1383, call_result_51), TOVK_STR(1781, 51),
                                       TOVK_END};
static const tovk_emb_array cc_61[] = {TOVK_STR(28, 256), TOVK_REC(314, 2767, call_result_61), TOVK_STR(3165, 51),
                                       TOVK_END};
static const tovk_emb_array cc_614[] = {TOVK_STR(28, 256), TOVK_REC(314, 3023, call_result_614),
                                        TOVK_STR(3421, 51), TOVK_END};

const tovk_compat_entry args_cc_compat_info[] = {
    {104800, 918, cc_48, nullptr},     {104900, 1686, cc_49, nullptr},    {5000, 1686, cc_49, nullptr},
    {2405100, 1876, cc_51, nullptr},   {2505200, 1876, cc_51, nullptr},   {2605302, 1878, cc_51, nullptr},
    {2806102, 3262, cc_61, nullptr},   {3006300, 3266, cc_61, nullptr},   {3306600, 3270, cc_61, nullptr},
    {3506601, 3282, cc_61, nullptr},   {3606700, 3286, cc_61, nullptr},   {3706701, 3290, cc_61, nullptr},
    {4006703, 3302, cc_61, nullptr},   {604501100, 3304, cc_61, nullptr}, {604801400, 3573, cc_614, nullptr},
    {0, 0, nullptr, nullptr},
};

#undef TOVK_STR
#undef TOVK_REC
#undef TOVK_END

}  // extern "C"
