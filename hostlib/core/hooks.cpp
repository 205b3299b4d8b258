// Defaults for the services of neighbouring modules that the line and
// session operations call: tracing, the driver-status mapping, the system
// load monitor of call control and the module information of board
// administration. Each is a weak definition; the module that owns the
// service supplies the real one and the linker takes it instead.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "tovk_fax.h"
#include "tovk_os.h"

#define TOVK_WEAK __attribute__((weak))


extern "C" {

// The monitors belong to call control; without it there is nothing to start.
PYRN_API TOVK_WEAK void InitSystemLoadMonitor(void)
{
    void *cs = _tovk_sysdep_enter_crit_sec(TOVK_CRIT_SEC_LOAD_MONITOR);
    _tovk_sysdep_leave_crit_sec(cs);
}

// The module record, asked on a device opened for the call.
PYRN_API TOVK_WEAK int _tovk_module_info_noline(uint32_t mod_num, tovk_mod_info *info, RES *res)
{
    int fd = -1;
    tovk_ver ver;
    if (_tovk_establish_driver_access(&fd, &ver) != 0) {
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_DRV_OPEN_ERR);
        return -1;
    }
    std::memset(info, 0, sizeof(*info));
    info->mod_num = mod_num;
    int rc = tovk_ioctl(fd, TOVK_MODULE_INFO, info);
    int saved = errno;
    _tovk_destroy_driver_access(&fd);
    if (rc < 0) {
        _tovk_debug(nullptr, TOVK_DBG_ALWAYS, "ioctl %s: %s", "MODULE_INFO", _tovk_sysdep_get_perror_msg(saved));
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_DRV_IOCTL_ERR);
        return -1;
    }
    return 0;
}

// Media negotiation belongs to call control: no line has IP call control
// yet, so after the block's checks there is nothing to negotiate.
PYRN_API TOVK_WEAK int TovkIntNegotiateMedia(LINE_STRUCT *line, args_media *args)
{
    if (args->media_type != 2 && args->media_type != 3) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return -1;
    }
    if (line == nullptr || line->line_state == 0) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_NOTCONNECTED);
        return -1;
    }
    return 0;
}

} // extern "C"
