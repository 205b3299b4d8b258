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

#include "tovk_os.h"
#include "tovk_res.h"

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
        for (uint32_t k = 0; k < oc && k < nc; ++k) {
            if (op + od.elsize <= old_size && np + nd.elsize <= new_size)
                copy_emb_struct_old_to_new(src + op, od.nested, od.elsize, dst + np, nd.nested, nd.elsize,
                                           zero_fill);
            op += od.elsize;
            np += nd.elsize;
        }
        for (uint32_t k = oc; k < nc; ++k) {
            if (zero_fill)
                zero_bytes(dst, np, new_size, nd.elsize);
            np += nd.elsize;
        }
        for (uint32_t k = nc; k < oc; ++k)
            op += od.elsize;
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
        const uint64_t array_start = op;
        for (uint32_t k = 0; k < oc && k < nc; ++k) {
            if (op + od.elsize <= old_size && np + nd.elsize <= new_size)
                copy_emb_struct_new_to_old(dst + op, od.nested, od.elsize, src + np, nd.nested, nd.elsize);
            op += od.elsize;
            np += nd.elsize;
        }
        for (uint32_t k = nc; k < oc; ++k)
            op += od.elsize;  // elements the current layout lacks stay as they were
        if (od.zero_last)
            zero_bytes(dst, array_start + uint64_t(oc - 1) * od.elsize, old_size, od.elsize);
        for (uint32_t k = oc; k < nc; ++k)
            np += nd.elsize;  // dropped: the old layout cannot hold them
    }
    if (op < old_size)
        copy_bytes(dst, op, old_size, src, np, new_size, old_size - op);
}

int copy_emb_structp_old_to_new(const tovk_compat_entry *app_entry, const tovk_compat_entry *cur_entry,
                                const void *app, void *local, void *saved[TOVK_EMBP_MAX], int zero_fill)
{
    const tovk_emb_ptr *ol = app_entry->pointers;
    const tovk_emb_ptr *nl = cur_entry->pointers;
    if (ol == nullptr)
        return 0;
    for (int i = 0; i < TOVK_EMBP_MAX && ol[i].elsize != 0; ++i) {
        if (nl == nullptr || nl[i].elsize == 0 || ol[i].count == nullptr || nl[i].count == nullptr) {
            _tovk_debug(nullptr, TOVK_DBG_ERROR, "Embedded structure pointer function NULL!");
            return -1;
        }
        void *ap = get_ptr(app, ol[i].offset);
        saved[i] = ap;
        if (!(ol[i].flags & TOVK_EMBP_IN)) {
            set_ptr(local, nl[i].offset, ap);  // the library works on the application's array
            continue;
        }
        // Until converted the field holds null, so that a failure frees only
        // what the conversion allocated.
        set_ptr(local, nl[i].offset, nullptr);
        if (ap == nullptr)
            continue;
        const uint32_t n = ol[i].count(app);
        if (n == 0) {
            _tovk_debug(nullptr, TOVK_DBG_ERROR, "Embedded structure pointer function returned 0!");
            return -1;
        }
        // count times size must not wrap around.
        void *arr = (uint64_t(n) * nl[i].elsize > (uint64_t(1) << 31)) ? nullptr
                                                                     : std::malloc(size_t(n) * nl[i].elsize);
        if (arr == nullptr) {
            _tovk_debug(nullptr, TOVK_DBG_ERROR, "Embedded structure pointer memory allocation failure, num els %u!", n);
            set_ptr(local, nl[i].offset, nullptr);
            return -1;
        }
        for (uint32_t k = 0; k < n; ++k)
            copy_emb_struct_old_to_new(static_cast<const unsigned char *>(ap) + size_t(k) * ol[i].elsize,
                                       ol[i].nested, ol[i].elsize,
                                       static_cast<unsigned char *>(arr) + size_t(k) * nl[i].elsize,
                                       nl[i].nested, nl[i].elsize, zero_fill);
        set_ptr(local, nl[i].offset, arr);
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
    int result = 0;
    for (int i = 0; i < TOVK_EMBP_MAX && ol[i].elsize != 0 && nl[i].elsize != 0; ++i) {
        void *app_ptr = saved[i];
        set_ptr(app, ol[i].offset, app_ptr);
        void *lp = get_ptr(local, nl[i].offset);
        if (lp == nullptr)
            continue;
        const bool converted = (ol[i].flags & TOVK_EMBP_IN) && app_ptr != nullptr;
        if ((ol[i].flags & TOVK_EMBP_OUT) && nl[i].count != nullptr) {
            const uint32_t n = nl[i].count(local);
            void *dst = converted ? app_ptr : nullptr;
            if (dst == nullptr && n != 0) {
                dst = (uint64_t(n) * ol[i].elsize > (uint64_t(1) << 31)) ? nullptr
                                                                        : std::malloc(size_t(n) * ol[i].elsize);
                if (dst == nullptr) {
                    _tovk_debug(nullptr, TOVK_DBG_ERROR,
                                "Embedded structure pointer memory allocation failure, num els %u!", n);
                    if (lp != app_ptr)
                        std::free(lp);
                    set_ptr(local, nl[i].offset, nullptr);
                    result = -1;
                    break;
                }
                set_ptr(app, ol[i].offset, dst);
            }
            if (dst != lp)
                for (uint32_t k = 0; k < n; ++k)
                    copy_emb_struct_new_to_old(static_cast<unsigned char *>(dst) + size_t(k) * ol[i].elsize,
                                               ol[i].nested, ol[i].elsize,
                                               static_cast<const unsigned char *>(lp) + size_t(k) * nl[i].elsize,
                                               nl[i].nested, nl[i].elsize);
        }
        // Only arrays allocated on the way in belong to the conversion.
        if (converted && lp != app_ptr)
            std::free(lp);
        set_ptr(local, nl[i].offset, nullptr);
    }
    return result;
}

int do_compat_entry(const tovk_compat_entry *table, const void *app, void *local,
                    const tovk_compat_entry **entry, void *saved[TOVK_EMBP_MAX])
{
    *entry = nullptr;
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
    for (int i = 0; i < TOVK_EMBP_MAX; ++i)
        saved[i] = nullptr;
    copy_emb_struct_old_to_new(app, found->arrays, found->size, local, cur->arrays, cur->size, 1);
    if (copy_emb_structp_old_to_new(found, cur, app, local, saved, 1) != 0) {
        do_compat_empty_exit(found, local);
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
    copy_emb_struct_new_to_old(app, entry->arrays, entry->size, local, cur->arrays, cur->size);
    copy_emb_structp_new_to_old(entry, cur, app, local, saved);
}

void do_compat_empty_exit(const tovk_compat_entry *entry, void *local)
{
    if (entry == nullptr)
        return;
    const tovk_compat_entry *cur = last_entry(entry);
    const tovk_emb_ptr *ol = entry->pointers;
    const tovk_emb_ptr *nl = cur->pointers;
    if (ol == nullptr || nl == nullptr)
        return;
    for (int i = 0; i < TOVK_EMBP_MAX && ol[i].elsize != 0 && nl[i].elsize != 0; ++i) {
        if (!(ol[i].flags & TOVK_EMBP_IN))
            continue;  // the application's own array
        void *lp = get_ptr(local, nl[i].offset);
        std::free(lp);
        set_ptr(local, nl[i].offset, nullptr);
    }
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

#undef TOVK_STR
#undef TOVK_REC
#undef TOVK_END

}  // extern "C"
