// The line alert: wakes lines (of this or other processes) that are blocked
// in a receive by sending them a HOST_CTRL ALERT event with priority. The
// alerted line's command dispatcher reports it as an alert result.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "compat_call.h"
#include "tovk_line.h"
#include "tovk_os.h"
#include "tovk_pkt.h"
#include "pktcodec.h"

namespace {

constexpr uint32_t kEvtAlert = 2;
constexpr uint32_t kTagAlertValue = 2;
constexpr uint32_t kLookupOnly = 0xFFFFFFFFu;

bool nonzero(m_tovk_addr a) { return a.mm_bFacility != 0; }

// Forms a command into a buffer of ours, never past its end.
int form_cmd_in(args_packet *pa, unsigned char *buf, size_t size, ...)
{
    pa->cmd_ptr = buf;
    va_list ap;
    va_start(ap, size);
    int len = pyrn::pkt::form_cmd(pa, buf + size, &ap);
    va_end(ap);
    return len;
}


// Sends one ALERT to target from the temporary line; false when the send
// failed (its RES is copied to res).
bool send_alert(LINE_STRUCT *tmp, m_tovk_addr target, uint8_t value, RES *res)
{
    unsigned char cmd[32];
    args_packet pa;
    std::memset(&pa, 0, sizeof(pa));
    pa.verb = TOVK_VERB_EVENT;
    pa.specifier = kEvtAlert;
    int len = form_cmd_in(&pa, cmd, sizeof(cmd), int(kTagAlertValue), int(TOVK_TYPE_BYTE), 0,
                          (void *)(uintptr_t)value, 0, 0, 0, (void *)nullptr);
    if (len < 0) {
        *res = pa.res;
        return false;
    }
    unsigned char pkt[TOVK_PKT_HDR_LEN + sizeof(cmd)];
    args_packet sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.pkt_buf = pkt;
    sa.pkt_flags = TOVK_PKT_FLAG_PRIO;
    sa.reply_fac = 1;
    sa.dest = target;
    sa.reply = tmp->src_addr;
    sa.reply.mm_bFacility = TOVK_FAC_HOST_CTRL;
    sa.cmd_len = static_cast<uint32_t>(len);
    int hdr = pyrn::pkt::form_pkt_header(&sa, pkt + sizeof(pkt));
    if (hdr < 0 || static_cast<size_t>(hdr) + static_cast<size_t>(len) > sizeof(pkt)) {
        *res = sa.res;
        tovk_res_set(res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
        return false;
    }
    std::memcpy(pkt + hdr, cmd, static_cast<size_t>(len));
    sa.pkt_buf = pkt;
    sa.pkt_len = static_cast<uint32_t>(hdr + len);
    sa.timeout = 0;
    int bits = TovkIntSendPkt(tmp, &sa);
    if (bits & TOVK_SEND_FAILED) {
        *res = sa.res;
        return false;
    }
    return true;
}

} // namespace

extern "C" {

PYRN_API void TovkIntLineAlert(args_line_admin *args)
{
    _tovk_debug_func_entry(nullptr, "ZfkLineAlert", "unit=%d,alert_value=%u", args->unit, args->alert_value);
    if (args->async_lp) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        _tovk_debug_func_exit(nullptr, "ZfkLineAlert", &args->res, nullptr);
        return;
    }
    // A temporary session addressed to module 1 (no unit, no association
    // that could fail for want of a channel).
    args_line_admin ta;
    std::memset(&ta, 0, sizeof(ta));
    ta.dest_addr = m_tovk_addr{0, 0, 1, 0};
    LINE_STRUCT *tmp = TovkIntSessionAttach(&ta);
    if (!tmp) {
        args->res = ta.res;
        _tovk_debug_func_exit(nullptr, "ZfkLineAlert", &args->res, nullptr);
        return;
    }
    const uint8_t value = args->alert_value ? args->alert_value : 1;
    // A given local address or board address names one target; otherwise
    // the unit, or with a negative unit every unit in turn.
    const bool single = nonzero(args->local_addr) || nonzero(args->dest_addr) || args->unit >= 0;
    for (int u = args->unit >= 0 ? args->unit : 0; u < TOVK_MAX_UNITS; ++u) {
        m_tovk_addr target;
        if (nonzero(args->local_addr)) {
            target = args->local_addr;
        } else {
            tovk_addr_assoc aa;
            std::memset(&aa, 0, sizeof(aa));
            aa.hSession = kLookupOnly;
            aa.assoc_addr = nonzero(args->dest_addr) ? args->dest_addr : m_tovk_addr{uint8_t(u >> 8), uint8_t(u), 0, 0};
            if (tovk_ioctl(tmp->driver_handle, TOVK_ADDRESS_ASSOC, &aa) < 0) {
                _tovk_debug(tmp, TOVK_DBG_ERROR, "ADDRESS_ASSOC: %s", _tovk_sysdep_get_perror_msg(errno));
                tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_DRV_IOCTL_ERR);
                break;
            }
            if (aa.err == GDI_STS_PORTNOTEXIST) {
                if (single)
                    break;
                continue;  // nobody holds this unit
            }
            if (aa.err == GDI_STS_NODATA && args->unit < 0 && !single)
                break;  // past the last unit
            if (aa.err != GDI_STS_OK) {
                m_tovk_addr q = aa.assoc_addr;
                _tovk_debug(tmp, TOVK_DBG_ERROR, "Error checking for addr %02X.%02X.%02X.%02X: %s", q.mm_bFacility,
                            q.mm_bChannel, q.mm_bModule, q.mm_bMachine, _tovk_gdi_sts_name(aa.err));
                tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_INVALID_DEST_ADDR);
                break;
            }
            target = aa.assoc_addr;
        }
        if (!send_alert(tmp, target, value, &args->res))
            break;
        if (single)
            break;
    }
    args_line_admin da;
    std::memset(&da, 0, sizeof(da));
    TovkIntSessionDetach(tmp, &da);
    _tovk_debug_func_exit(nullptr, "ZfkLineAlert", &args->res, nullptr);
}

PYRN_API void TovkLineAlert(args_line_admin *args)
{
    (void)pyrn::compat::call(args_line_admin_compat_info, nullptr, args, nullptr, 0, pyrn::compat::Exit::full, [&](args_line_admin *a) { TovkIntLineAlert(a);
        return 0; });
}

} // extern "C"
