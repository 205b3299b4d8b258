/*
 * Builds call-control commands tag by tag and sends them as packets. An EccCmd holds the command
 * bytes and the packet block that describes them; each tag call appends to that buffer and returns
 * the object, so calls chain. The first failure sticks and later calls do nothing. The send helper
 * does not look at that flag, so a caller checks ok() before handing over pa().
 */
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
    // Keeps room for the header: with a header of at most TOVK_PKT_HDR_LEN bytes, the copy below
    // stays inside pkt.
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
    // pkt lives on this stack frame, so the block must not keep pointing at it.
    pa->pkt_buf = nullptr;
    const bool ok = pa->res.status == ZQ_STATUS_OK;
    if (!ok && stage != nullptr)
        *stage = -2;
    return ok;
}

// On failure cmd_len keeps its old value, while cmd_ptr already points at buf.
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

// A null session, or one without an address, gives the all-zero address.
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

EccCmd::EccCmd(uint32_t verb, uint32_t specifier)
{
    std::memset(&pa_, 0, sizeof(pa_));
    pa_.verb = verb;
    pa_.specifier = specifier;
    // The lone id 0 quadruple ends the list at once, so cmd_len is now the bare head, which List
    // later skips.
    ok_ = ecc_form_cmd(&pa_, buf_, sizeof(buf_), 0, 0, 0, static_cast<void *>(nullptr)) >= 0;
    head_ = pa_.cmd_len;
}

EccCmd &EccCmd::Int(uint32_t id, uint32_t type, uint32_t value)
{
    if (!ok_)
        return *this;
    pa_.tag_id = id;
    pa_.tag_type = type;
    pa_.tag_data_len = 0;
    // With length 0 the pointer field carries the number itself, not an address.
    pa_.tag_data_ptr = reinterpret_cast<unsigned char *>(uintptr_t(value));
    ok_ = pyrn::pkt::form_add_tag(&pa_, buf_ + sizeof(buf_)) >= 0;
    return *this;
}

EccCmd &EccCmd::Text(uint32_t id, const char *text, size_t max_chars)
{
    if (!ok_)
        return *this;
    const char *t = text != nullptr ? text : "";
    char copy[1400];
    // Longer text is cut, not refused: 60 characters with max_chars 50 send 50 plus the NUL,
    // length 51. Null goes out as a lone NUL, length 1.
    size_t n = strnlen(t, max_chars < sizeof(copy) - 1 ? max_chars : sizeof(copy) - 1);
    std::memcpy(copy, t, n);
    copy[n] = '\0';
    pa_.tag_id = id;
    pa_.tag_type = TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_CHAR);
    pa_.tag_data_len = static_cast<uint32_t>(n + 1);
    pa_.tag_data_ptr = reinterpret_cast<unsigned char *>(copy);
    ok_ = pyrn::pkt::form_add_tag(&pa_, buf_ + sizeof(buf_)) >= 0;
    return *this;
}

EccCmd &EccCmd::Bytes(uint32_t id, const void *data, size_t length)
{
    // A zero length would mean "one element by value" to the writer: an
    // empty byte string is left out (its length tag says it is empty).
    if (!ok_ || length == 0)
        return *this;
    pa_.tag_id = id;
    pa_.tag_type = TOVK_TYPE_BYTE | TOVK_TYPE_UNIT(TOVK_UNIT_CHAR);
    pa_.tag_data_len = static_cast<uint32_t>(length);
    pa_.tag_data_ptr = static_cast<unsigned char *>(const_cast<void *>(data));
    ok_ = pyrn::pkt::form_add_tag(&pa_, buf_ + sizeof(buf_)) >= 0;
    return *this;
}

EccCmd &EccCmd::List(uint32_t id, const EccCmd &inner)
{
    if (!ok_)
        return *this;
    // An inner command whose only tag was an empty Bytes still has cmd_len equal to head_, so it
    // fails the outer command too.
    if (!inner.ok_ || inner.pa_.verb != TOVK_VERB_SET || inner.pa_.cmd_len <= inner.head_) {
        ok_ = false;
        return *this;
    }
    pa_.tag_id = id;
    pa_.tag_type = TOVK_TYPE_LIST;
    pa_.tag_data_len = inner.pa_.cmd_len - inner.head_;
    pa_.tag_data_ptr = const_cast<unsigned char *>(inner.buf_ + inner.head_);
    ok_ = pyrn::pkt::form_add_tag(&pa_, buf_ + sizeof(buf_)) >= 0;
    return *this;
}
