// The RTCP parser: one packet of a received compound report (RFC 3550
// section 6) per call, decoded into the block's body, the position moved
// to the packet after it.
//
// Every read stays inside the packet (by its length field) and inside the
// report data: a count, a length or an SDES item that runs past either is
// refused with {2, 24} and leaves no position, so a hostile report can
// neither make the parser read beyond what the board sent nor loop.
#include <cstring>

#include "compat_call.h"
#include "tovk_debug.h"
#include "tovk_os.h"
#include "tovk_rtpevent.h"

namespace {

uint32_t be32(const unsigned char *p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

int refuse(args_rtp_event_control *args, uint32_t code, bool drop_position)
{
    tovk_res_set(&args->res, ZQ_STATUS_ERROR, code);
    if (drop_position)
        args->report_pos = nullptr;
    return -1;
}

void blocks(tovk_rtcp_block *out, const unsigned char *p, int n)
{
    for (int i = 0; i < n; ++i, p += 24)
        out[i] = {be32(p), be32(p + 4), be32(p + 8), be32(p + 12), be32(p + 16), be32(p + 20)};
}

// The SDES chunks of a packet of size bytes (header included): the bytes
// they take, or 0 when one runs past the packet.
size_t sdes(tovk_rtcp_body *body, const unsigned char *pkt, size_t size, int count)
{
    size_t p = 4;
    for (int c = 0; c < count; ++c) {
        if (p + 4 > size)
            return 0;
        tovk_rtcp_sdes_chunk &chunk = body->sdes[c];
        chunk.ssrc = be32(pkt + p);
        p += 4;
        for (;;) {
            if (p >= size)
                return 0;
            const uint8_t type = pkt[p];
            if (type == 0)
                break;
            if (p + 2 > size || p + 2 + pkt[p + 1] > size)
                return 0;
            const uint8_t len = pkt[p + 1];
            // Items past the kept slots are skipped, not counted: the
            // count never leads a reader beyond item[].
            if (chunk.items < TOVK_RTCP_SDES_ITEMS)
                chunk.item[chunk.items++] = {type, len, 0, pkt + p + 2};
            p += 2 + size_t(len);
        }
        // The null octet that ends the items, and the null octets up to
        // the next 32-bit boundary (four when the items end on one).
        p = (p + 4) & ~size_t(3);
        if (p > size)
            return 0;
    }
    return p;
}

}  // namespace

extern "C" {

int TovkIntRtcpReportParse(LINE_STRUCT *line, args_rtp_event_control *args)
{
    static const char *const name = "ZfkRtcpReportParse";
    _tovk_debug_func_entry(line, name, nullptr);
    std::memset(&args->body, 0, sizeof(args->body));
    const unsigned char *data = args->report;
    const int32_t held = args->report_len < 0 ? 0 : args->report_len > TOVK_RTCP_REPORT_MAX ? TOVK_RTCP_REPORT_MAX
                                                                                           : args->report_len;
    const unsigned char *end = data + held;
    const unsigned char *pos = args->report_pos;
    int r = -1;
    // A position that is not inside the block's own report data: nothing
    // left to parse.
    if (pos == nullptr || pos < data || pos >= end) {
        r = refuse(args, APIERR_INSUFF_BUFFER, false);
    } else if (end - pos < 4) {
        r = refuse(args, APIERR_DATA, true);
    } else {
        const uint32_t w0 = be32(pos);
        args->version = int32_t(w0 >> 30);
        args->padding = int32_t((w0 >> 29) & 1);
        args->count = int32_t((w0 >> 24) & 0x1F);
        args->length = int32_t(w0 & 0xFFFF);
        args->rtcp_type = int32_t((w0 >> 16) & 0xFF);
        const size_t size = (size_t(args->length) + 1) * 4;
        const int n = args->count;
        tovk_rtcp_body *b = &args->body;
        size_t used = 0;
        bool bad = size > size_t(end - pos);
        if (!bad) {
            switch (args->rtcp_type) {
            case TOVK_RTCP_SR:
                used = 4 * (7 + 6 * size_t(n));
                if (!(bad = used > size)) {
                    b->sr.ssrc = be32(pos + 4);
                    b->sr.ntp_high = be32(pos + 8);
                    b->sr.ntp_low = be32(pos + 12);
                    b->sr.rtp_timestamp = be32(pos + 16);
                    b->sr.packets = be32(pos + 20);
                    b->sr.octets = be32(pos + 24);
                    blocks(b->sr.block, pos + 28, n);
                }
                break;
            case TOVK_RTCP_RR:
                used = 4 * (2 + 6 * size_t(n));
                if (!(bad = used > size)) {
                    b->rr.ssrc = be32(pos + 4);
                    blocks(b->rr.block, pos + 8, n);
                }
                break;
            case TOVK_RTCP_SDES:
                used = sdes(b, pos, size, n);
                bad = used == 0;
                break;
            case TOVK_RTCP_BYE:
                used = 4 * (1 + size_t(n));
                if (!(bad = used > size)) {
                    for (int i = 0; i < n; ++i)
                        b->bye.ssrc[i] = be32(pos + 4 + 4 * i);
                    if (used < size) {
                        const size_t len = pos[used];
                        if (!(bad = used + 1 + len > size)) {
                            b->bye.reason_length = int16_t(len);
                            std::memcpy(b->bye.reason, pos + used + 1, len);
                            used = (used + 1 + len + 3) & ~size_t(3);
                        }
                    }
                }
                break;
            case TOVK_RTCP_APP:
                bad = size < 8 || size - 8 > TOVK_RTCP_APP_MAX;
                if (!bad) {
                    b->app.count = uint32_t(size - 8);
                    std::memcpy(b->app.data, pos + 8, size - 8);
                    used = size;
                }
                break;
            default:
                _tovk_debug(line, TOVK_DBG_ERROR, "Unknown RTCP packet type %d", args->rtcp_type);
                r = refuse(args, APIERR_DATA, false);
                _tovk_debug_func_exit(line, name, &args->res, "ret=%d", r);
                return r;
            }
        }
        if (bad) {
            r = refuse(args, APIERR_DATA, true);
        } else {
            const unsigned char *next = pos + used;
            args->report_pos = next < end ? const_cast<unsigned char *>(next) : nullptr;
            tovk_res_set(&args->res, ZQ_STATUS_OK, 0);
            r = 0;
        }
    }
    _tovk_debug_func_exit(line, name, &args->res, "ret=%d", r);
    return r;
}

}  // extern "C"
