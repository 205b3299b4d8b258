// Module reset and reconfiguration through the board driver, as the board
// test and firmware downloads use them.
#include <cerrno>
#include <cstring>

#include "tovk_admin.h"
#include "tovk_os.h"

extern "C" {

int _tovk_module_reset(LINE_STRUCT *line, RES *res)
{
    tovk_mod_reset r;
    std::memset(&r, 0, sizeof(r));
    r.mod_num = line->dest_addr.mm_bModule;
    if (_tovk_sysdep_ioctl(line, TOVK_MODULE_RESET, &r) < 0) {
        line->last_errno = errno;
        _tovk_p_e(line, "MODULE_RESET");
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_DRV_IOCTL_ERR);
        return -1;
    }
    if (r.err == GDI_STS_OK)
        return 0;
    _tovk_debug(line, TOVK_DBG_ERROR, "Reset error %s", _tovk_gdi_sts_name(r.err));
    if (r.err == GDI_STS_FAILED)
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_MODULE_RESET_FAILURE);
    else if (r.err == GDI_STS_INIT)
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_MODULE_I2O_FAILURE);
    else
        _tovk_set_res_gdi_sts_int(res, r.err);
    return -1;
}

int _tovk_module_reconfig(LINE_STRUCT *line, uint32_t config_spec, RES *res)
{
    tovk_mod_reconfig r;
    std::memset(&r, 0, sizeof(r));
    r.mod_num = line->dest_addr.mm_bModule;
    r.config_option = config_spec;
    if (_tovk_sysdep_ioctl(line, TOVK_MODULE_RECONFIG, &r) < 0) {
        line->last_errno = errno;
        _tovk_p_e(line, "MODULE_RECONFIG");
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_DRV_IOCTL_ERR);
        return -1;
    }
    if (r.err == GDI_STS_OK)
        return 0;
    _tovk_debug(line, TOVK_DBG_ERROR, "Reconfiguration error %s", _tovk_gdi_sts_name(r.err));
    if (r.err == GDI_STS_TIMEOUT)
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_MODULE_CONFIG_TIMEOUT);
    else
        _tovk_set_res_gdi_sts_int(res, r.err);
    return -1;
}

}  // extern "C"
