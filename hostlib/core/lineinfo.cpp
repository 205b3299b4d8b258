// Line information: whether a unit exists, found by attaching a temporary
// session to it.
#include <cstring>

#include "compat_call.h"
#include "tovk_line.h"
#include "tovk_os.h"

extern "C" {

// Probes whether a unit can be attached. After turning away an async call and an out-of-range
// unit, it attaches a session through a local argument block and detaches it at once. The answer
// goes to type: 3 when a line comes back, 0 when the address is refused as invalid, and both
// return 0. Any other attach failure returns 1 with its result copied to the caller.
PYRN_API int TovkIntLineInfo(args_line_admin *args)
{
    _tovk_debug_func_entry(nullptr, "ZfkLineInfo", "unit=%d", args->unit);
    if (args->async_lp) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        _tovk_debug_func_exit(nullptr, "ZfkLineInfo", &args->res, "ret=1");
        return 1;
    }
    args->port = 0;
    args->base = 0;
    args_line_admin ta;
    std::memset(&ta, 0, sizeof(ta));
    if (args->unit < 0 || args->unit >= TOVK_MAX_UNITS) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        _tovk_debug_func_exit(nullptr, "ZfkLineInfo", &args->res, "ret=1");
        return 1;
    }
    ta.unit = args->unit;
    // High byte first: unit 258 would become 1, 2. The range check above has already excluded
    // negative numbers.
    ta.dest_addr = m_tovk_addr{uint8_t(args->unit >> 8), uint8_t(args->unit), 0, 0};
    ta.present = 1;
    LINE_STRUCT *line = TovkIntSessionAttach(&ta);
    if (line) {
        args->type = 3;
        // The detach gets its own zeroed block, so its result does not reach the caller's.
        args_line_admin da;
        std::memset(&da, 0, sizeof(da));
        TovkIntSessionDetach(line, &da);
    } else if (ta.res.status == ZQ_STATUS_ERROR && ta.res.code == APIERR_INVALID_DEST_ADDR) {
        args->type = 0;
    } else {
        args->res = ta.res;
        _tovk_debug_func_exit(nullptr, "ZfkLineInfo", &args->res, "ret=1");
        return 1;
    }
    _tovk_debug_func_exit(nullptr, "ZfkLineInfo", &args->res, "ret=0,type=%d,port=0x%X,base=0x%X", args->type,
                          args->port, args->base);
    return 0;
}

PYRN_API int TovkLineInfo(args_line_admin *args)
{
    return pyrn::compat::call(args_line_admin_compat_info, nullptr, args, nullptr, 1, pyrn::compat::Exit::full, [&](args_line_admin *a) { return TovkIntLineInfo(a); });
}

} // extern "C"
