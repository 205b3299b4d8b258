// Shared helpers of the packet send and receive paths: time-outs, the
// hangup and alert a waiting operation reports, driver overruns, failed
// device requests and the packet a receive puts back for the next one.
#include <cerrno>
#include <cstring>

#include "pktcodec.h"
#include "tovk_res.h"

namespace pyrn::pkt {

namespace {

constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

}  // namespace

Deadline Deadline::resolve(const LINE_STRUCT *line, uint32_t timeout)
{
    Deadline d;
    d.start = _tovk_sysdep_millitime();
    if (timeout == kNoLimit) {
        const uint32_t max = tovk_line_max_timeout(line);
        if (max == 0) {
            d.infinite = true;
            return d;
        }
        d.total = max <= 999 ? max * 1000 : max;
        d.from_config = true;
        return d;
    }
    d.total = timeout;
    return d;
}

bool Deadline::expired() const
{
    return !infinite && _tovk_sysdep_millitime() - start >= total;
}

uint32_t Deadline::left() const
{
    if (infinite)
        return kNoLimit;
    const uint32_t elapsed = _tovk_sysdep_millitime() - start;
    return elapsed >= total ? 0 : total - elapsed;
}

int set_res_hangup(LINE_STRUCT *line, uint32_t no_hangup, RES *res)
{
    return _tovk_set_res_hangup_int(line, no_hangup, res);
}

void timeout_outcome(LINE_STRUCT *line, args_packet *args, bool from_config)
{
    if (!from_config) {
        set_res(args, ZQ_STATUS_TIMEOUT, 0);
        return;
    }
    line->line_state = 0;
    if (line->Disconnect == 0)
        line->Disconnect = TOVK_HNG_MAX_TIMEOUT;
    set_res(args, ZQ_STATUS_OK, 0);
    set_res_hangup(line, args->no_hangup, &args->res);
}

void overrun(LINE_STRUCT *line, args_packet *args, uint32_t count)
{
    _tovk_debug(line, TOVK_DBG_ERROR, "Packet receive/interrupt overrun (count %u)", count);
    line->intr_overrun = 1;
    line->Disconnect = TOVK_HNG_OVERRUN;
    set_res(args, ZQ_STATUS_ERROR_HANGUP, TOVK_HNG_OVERRUN);
    line->Reset_status |= TOVK_RS_OP_ERROR | TOVK_RS_HANGUP_500;
}

void ioctl_failed(LINE_STRUCT *line, args_packet *args, const char *request)
{
    const int err = errno;
    _tovk_debug(line, TOVK_DBG_ERROR, "ioctl %s: %s", request, _tovk_sysdep_get_perror_msg(err));
    line->line_state = 0;
    set_res(args, ZQ_STATUS_ERROR, APIERR_DRV_IOCTL_ERR);
    line->last_errno = err;
    line->Reset_status |= TOVK_RS_IOCTL_FAILED;
}

bool async_refused(const LINE_STRUCT *line, args_packet *args, bool only_with_timeout)
{
    // Asynchronous operation is not available on this build: an
    // asynchronous context is refused like a busy line.
    if (args->async_lp != nullptr ||
        (line->async_max_depth != 0 && (!only_with_timeout || args->timeout != 0))) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_ASYNC_LP_ERR);
        return true;
    }
    return false;
}

bool put_back(LINE_STRUCT *line, const unsigned char *pkt, uint32_t len)
{
    // The packet is copied into the line's own receive buffer, so that it
    // survives whatever the caller does with the buffer it was received in;
    // it is handed out by the next receive before any driver request.
    if (len > sizeof(line->rcv_buf))
        return false;
    if (pkt != line->rcv_buf)
        std::memmove(line->rcv_buf, pkt, len);
    line->Saved_data_buf = line->rcv_buf;
    line->Saved_data_size = len;
    return true;
}

}  // namespace pyrn::pkt
