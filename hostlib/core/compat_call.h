// The pattern of every public operation of the library: an application
// built against the library's own version calls the implementation
// directly; an older one has its argument block converted into the current
// layout on the way in and back on the way out.
#ifndef PYRN_CORE_COMPAT_CALL_H
#define PYRN_CORE_COMPAT_CALL_H

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "tovk_os.h"
#include "tovk_res.h"

namespace pyrn::compat {

enum class Exit { full, res_only };

// Runs impl(args') with args' in the current layout. name: the trace name
// of the operation ("Zfk...") for its entry and exit traces, or null when
// the implementation traces them itself; fail: the operation's failure
// value. A refused conversion is traced as the exit of "unknown". res_at:
// for a family whose result block moved between layouts, its offset in the
// application's layout of `entry` (null: where the current layout has it).
template <typename Args, typename R, typename Impl>
R call(const tovk_compat_entry *table, LINE_STRUCT *line, Args *args, const char *name, R fail, Exit exit,
       Impl &&impl, std::size_t (*res_at)(const tovk_compat_entry *entry) = nullptr)
{
    if (name != nullptr)
        _tovk_debug_func_entry(line, name, nullptr);
    if (_tovk_api_ver_compiled == ZQ_API_VERSION || args == nullptr) {
        R r = impl(args);
        if (name != nullptr)
            _tovk_debug_func_exit(line, name, args ? &args->res : nullptr, nullptr);
        return r;
    }
    Args local;
    std::memset(&local, 0, sizeof(local));
    const tovk_compat_entry *entry = nullptr;
    void *saved[TOVK_EMBP_MAX] = {};
    if (do_compat_entry(table, args, &local, &entry, saved) != 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_VERSION);
        _tovk_debug_func_exit(line, "unknown", &args->res, nullptr);
        return fail;
    }
    if (entry == nullptr) {
        R r = impl(args);
        if (name != nullptr)
            _tovk_debug_func_exit(line, name, &args->res, nullptr);
        return r;
    }
    R r = impl(&local);
    if (exit == Exit::full) {
        do_compat_exit(entry, args, &local, saved);
    } else {
        do_compat_empty_exit(entry, &local);
        if (res_at != nullptr)
            std::memcpy(reinterpret_cast<unsigned char *>(args) + res_at(entry), &local.res, sizeof(RES));
        else
            std::memcpy(&args->res, &local.res, sizeof(RES));
    }
    if (name != nullptr)
        _tovk_debug_func_exit(line, name, &args->res, nullptr);
    return r;
}

}  // namespace pyrn::compat

#endif
