#include "ecc_packet.h"

#include <cstdarg>
#include <cstring>

#include "pktcodec.h"
#include "tovk_line.h"

bool ecc_send_formed(LINE_STRUCT *session, m_tovk_addr from, m_tovk_addr to, args_packet *pa, uint32_t timeout,
                     EccSendFlags flags, int *stage)
{
    if (stage != nullptr)
        *stage = 0;
    if (session == nullptr || pa->cmd_ptr == nullptr || pa->cmd_len == 0 ||
        pa->cmd_len > TOVK_PKT_MAX_SIZE - TOVK_PKT_HDR_LEN) {
        tovk_res_set(&pa->res, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
        if (stage != nullptr)
            *stage = -1;
        return false;
    }
    unsigned char pkt[TOVK_PKT_MAX_SIZE];
    pa->dest = to;
    pa->reply = from;
    pa->reply_fac = flags.reply_fac ? 1 : 0;
    pa->pkt_flags = flags.prio ? TOVK_PKT_FLAG_PRIO : 0;
    pa->pkt_buf = pkt;
    const int hdr = TovkIntFormPktHeader(pa);
    if (hdr < 0 || pa->res.status != ZQ_STATUS_OK) {
        pa->pkt_buf = nullptr;
        if (stage != nullptr)
            *stage = -1;
        return false;
    }
    std::memcpy(pkt + hdr, pa->cmd_ptr, pa->cmd_len);
    pa->pkt_len = static_cast<uint32_t>(hdr) + pa->cmd_len;
    pa->timeout = timeout;
    pa->incoming_flag = 0;
    (void)TovkIntSendPkt(session, pa);
    pa->pkt_buf = nullptr;
    const bool ok = pa->res.status == ZQ_STATUS_OK;
    if (!ok && stage != nullptr)
        *stage = -2;
    return ok;
}

int ecc_form_cmd(args_packet *pa, unsigned char *buf, size_t size, ...)
{
    pa->cmd_ptr = buf;
    va_list ap;
    va_start(ap, size);
    const int n = pyrn::pkt::form_cmd(pa, buf + size, &ap);
    va_end(ap);
    if (n >= 0)
        pa->cmd_len = static_cast<uint32_t>(n);
    return n;
}

m_tovk_addr ecc_session_addr(LINE_STRUCT *session)
{
    m_tovk_addr a{};
    if (session != nullptr) {
        const m_tovk_addr *p = TovkLineSrcAddrAccess(session);
        if (p != nullptr)
            a = *p;
    }
    return a;
}
