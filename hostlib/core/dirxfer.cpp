// Direct transfer between a host buffer and a board's memory, through the
// board driver.
#include <cerrno>
#include <cstring>

#include "compat_call.h"
#include "tovk_admin.h"
#include "tovk_os.h"

extern "C" {

// The line must not be null, as its session and descriptor are used unchecked. This function
// writes res only on failure.
void TovkIntDirectXfer(LINE_STRUCT *line, args_direct_xfer *args)
{
    _tovk_debug_func_entry(line, "ZfkDirectXfer", "buf=0x%lX,size=%u,mod_num=0x%X,mod_addr=0x%X,direction=%d",
                           static_cast<unsigned long>(reinterpret_cast<uintptr_t>(args->buf)), args->size,
                           args->mod_num, args->mod_addr, args->direction);
    tovk_direct_xfer x;
    std::memset(&x, 0, sizeof(x));
    x.hSession = line->session_handle;
    x.mod_num = args->mod_num;
    x.buf = args->buf;
    x.buf_len = args->size;
    // The history printer shows a nonzero direction as a read from the board and 0 as a write to
    // it.
    x.direction = args->direction;
    x.mod_addr = args->mod_addr;
    // Failure comes at two levels: the request itself fails and sets errno, or it gets through and
    // the driver reports a status in err. Only the first touches the line's state.
    if (_tovk_sysdep_ioctl(line, TOVK_DIRECT_XFER, &x) < 0) {
        // Saved first, because the calls below may change errno.
        line->last_errno = errno;
        _tovk_p_e(line, "DIRECT_XFER");
        line->line_state = 0;
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_DRV_IOCTL_ERR);
    } else if (x.err != GDI_STS_OK) {
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "Error doing dirxfer %s", _tovk_gdi_sts_name(x.err));
        _tovk_set_res_gdi_sts_int(&args->res, x.err);
        // This must follow the general mapping, since it replaces the code set there for a
        // timeout.
        if (x.err == GDI_STS_TIMEOUT)
            args->res.code = APIERR_MEMORY;
    }
    _tovk_debug_func_exit(line, "ZfkDirectXfer", &args->res, nullptr);
}

void TovkDirectXfer(LINE_STRUCT *line, args_direct_xfer *args)
{
    (void)pyrn::compat::call(args_direct_xfer_compat_info, line, args, nullptr, 0, pyrn::compat::Exit::full,
                             [&](args_direct_xfer *a) {
                                 TovkIntDirectXfer(line, a);
                                 return 0;
                             });
}

}  // extern "C"
