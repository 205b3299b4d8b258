// The map of available lines: one byte per unit, 3 for every ordinal channel
// of a hardware module that the driver knows.
#include <cstring>

#include "compat_call.h"
#include "tovk_admin.h"
#include "tovk_line.h"
#include "tovk_os.h"

extern "C" {

// Asks TovkIntModuleInfo about one module number after another and marks the ordinals it reports.
// On success the caller receives the buffer obtained from _tovk_alloc_func. On failure the result
// is null, args->res holds the reason and no buffer is left allocated.
PYRN_API unsigned char *TovkIntLinesAvail(args_line_admin *args)
{
    _tovk_debug_func_entry(nullptr, "ZfkLinesAvail", nullptr);
    if (args->async_lp) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        _tovk_debug_func_exit(nullptr, "ZfkLinesAvail", &args->res, "ret=0x%p", (void *)nullptr);
        return nullptr;
    }
    auto *map = static_cast<unsigned char *>(_tovk_alloc_func(TOVK_LINES_AVAIL_MAP_SIZE, -1, TOVK_ALLOC_LINES_AVAIL));
    if (!map) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_MEMORY);
        _tovk_debug_func_exit(nullptr, "ZfkLinesAvail", &args->res, "ret=0x%p", (void *)nullptr);
        return nullptr;
    }
    std::memset(map, 0, TOVK_LINES_AVAIL_MAP_SIZE);
    // The highest module number depends on the packet version: 2 to 126 for version 0, 2 to 254
    // otherwise.
    const uint32_t last = _tovk_pkt_version == 0 ? 126 : 254;
    for (uint32_t mod = 2; mod <= last; ++mod) {
        args_addr_info info;
        std::memset(&info, 0, sizeof(info));
        info.mod_num = mod;
        TovkIntModuleInfo(nullptr, &info);
        // One failed query gives up the whole map, so a caller is not handed a partly filled one.
        if (info.res.status != ZQ_STATUS_OK) {
            args->res = info.res;
            _tovk_free_func(map, -1, TOVK_ALLOC_LINES_AVAIL);
            _tovk_debug_func_exit(nullptr, "ZfkLinesAvail", &args->res, "ret=0x%p", (void *)nullptr);
            return nullptr;
        }
        // For a module that passes, ordinal_start 24 with num_ordinals 4 marks map[24] to map[27].
        if (!info.exists || !info.hardware || !info.num_channels)
            continue;
        for (uint32_t j = 0; j < info.num_ordinals; ++j) {
            // The sum is made in 64 bits so that it cannot wrap: a start of 0xFFFFFFFF with j = 1
            // gives 0x100000000 and fails the bound check, where a 32-bit sum would give index 0.
            uint64_t idx = uint64_t(info.ordinal_start) + j;
            if (idx >= TOVK_LINES_AVAIL_MAP_SIZE)
                break;  // entries outside the map are not written
            map[idx] = 3;
        }
    }
    _tovk_debug_func_exit(nullptr, "ZfkLinesAvail", &args->res, "ret=0x%p", (void *)map);
    return map;
}

PYRN_API unsigned char *TovkLinesAvail(args_line_admin *args)
{
    return pyrn::compat::call(args_line_admin_compat_info, nullptr, args, nullptr, static_cast<unsigned char *>(nullptr), pyrn::compat::Exit::full, [&](args_line_admin *a) { return TovkIntLinesAvail(a); });
}

} // extern "C"
