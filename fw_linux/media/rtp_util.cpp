// Helpers of the RTP resource's parts: the RTP fixed header (RFC 3550 5.1)
// and the socket addresses of the RTP and RTCP halves.
#include <cstring>

#include "rtp_util.h"

extern "C" {

int rtpu_parseHeader(const uint8_t *p, uint32_t length, RtpHeader *h)
{
    if (!p || !h || length < 12 || (p[0] >> 6) != 2)
        return -1;
    h->version = 2;
    h->padding = (p[0] >> 5) & 1;
    h->extension = (p[0] >> 4) & 1;
    h->csrcCount = p[0] & 0x0F;
    h->marker = p[1] >> 7;
    h->payloadType = p[1] & 0x7F;
    h->seq = rtpu_rd16(p + 2);
    h->timestamp = rtpu_rd32(p + 4);
    h->ssrc = rtpu_rd32(p + 8);
    uint32_t n = 12 + 4u * h->csrcCount;
    if (n > length)
        return -1;
    if (h->extension) {
        if (n + 4 > length)
            return -1;
        n += 4 + 4u * rtpu_rd16(p + n + 2);
        if (n > length)
            return -1;
    }
    h->headerLength = n;
    return 0;
}

bool rtpu_sameLocal(const IPSockAddr &a, const IPSockAddr &b)
{
    if (a.family != b.family || a.port != b.port)
        return false;
    return a.family == 10 ? memcmp(a.ipv6, b.ipv6, 16) == 0 : a.ipv4 == b.ipv4;
}

} // extern "C"
