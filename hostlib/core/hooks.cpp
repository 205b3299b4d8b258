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

#include "tovk_os.h"

#define TOVK_WEAK __attribute__((weak))

namespace {

std::atomic<TOVK_TRACE_SINK> g_sink{nullptr};

void emit(LINE_STRUCT *line, int mask, const char *fmt, va_list ap)
{
    TOVK_TRACE_SINK sink = g_sink.load(std::memory_order_acquire);
    if (!sink)
        return;
    char text[1024];
    std::vsnprintf(text, sizeof(text), fmt, ap);
    sink(line, mask, text);
}

} // namespace

extern "C" {

PYRN_API void tovk_trace_set_sink(TOVK_TRACE_SINK sink) { g_sink.store(sink, std::memory_order_release); }

PYRN_API TOVK_WEAK void _tovk_debug(LINE_STRUCT *line, int mask, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit(line, mask, fmt, ap);
    va_end(ap);
}

PYRN_API TOVK_WEAK void _tovk_debug_func_entry(LINE_STRUCT *line, const char *name, const char *fmt, ...)
{
    (void)line;
    (void)name;
    (void)fmt;
}

PYRN_API TOVK_WEAK void _tovk_debug_func_exit(LINE_STRUCT *line, const char *name, RES *res,
                                              const char *fmt, ...)
{
    (void)line;
    (void)name;
    (void)res;
    (void)fmt;
}

PYRN_API TOVK_WEAK void _tovk_debug_pkt(LINE_STRUCT *line, const unsigned char *pkt, unsigned len,
                                        int sent)
{
    (void)line;
    (void)pkt;
    (void)len;
    (void)sent;
}

// The monitors belong to call control; without it there is nothing to start.
PYRN_API TOVK_WEAK void InitSystemLoadMonitor(void)
{
    void *cs = _tovk_sysdep_enter_crit_sec(TOVK_CRIT_SEC_LOAD_MONITOR);
    _tovk_sysdep_leave_crit_sec(cs);
}

PYRN_API TOVK_WEAK void _tovk_handle_ext_dbg_req(LINE_STRUCT *line, struct args_packet *args)
{
    (void)line;
    (void)args;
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

} // extern "C"
