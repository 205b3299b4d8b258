// srtpToRtp and srtcpToRtcp on arbitrary bytes. The first byte picks the
// receiver (suite 1 or 2, no MKI or a 4-byte one, unauthenticated or
// not); the rest is the packet, checked as SRTP and, from a copy, as
// SRTCP. The receivers keep their state from input to input, and a sender
// of the same keys protects the input when it passes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "srtp.h"

namespace {

const uint8_t kKey[16] = {0xe1, 0xf9, 0x7a, 0x0d, 0x3e, 0x01, 0x8b, 0xe0,
                          0xd6, 0x4f, 0xa3, 0x2c, 0x06, 0xde, 0x41, 0x39};
const uint8_t kSalt[14] = {0x0e, 0xc6, 0x75, 0xad, 0x49, 0x8a, 0xfe, 0xeb, 0xb6, 0x96, 0x0b, 0x3a, 0xab, 0xe6};

SRTPCryptoContext *make(uint32_t variant, bool send)
{
    SRTPCryptoContext *c = nullptr;
    if (SRTPd_Init(&c, nullptr, 0) != 0)
        return nullptr;
    static SRTPProfile p;
    memset(&p, 0, sizeof p);
    p.enable = 1;
    SRTPDirection &d = send ? p.tx : p.rx;
    d.numKeys = 1;
    d.mode = 1;
    d.cryptoSuite = (variant & 1) ? 2 : 1;
    d.windowSizeHint = (variant & 8) ? 300 : 0;
    d.srtpUnauthenticated = (variant & 4) ? 1 : 0;
    SRTPKeyEntry &k = d.keys[0];
    k.lifeTimeHigh = 1;
    k.srtcpLifeTime = 0x7FFFFFFF;
    k.mkiLength = (variant & 2) ? 4 : 0;
    k.mkiValue = 0x01020304;
    k.masterKeyLength = 128;
    memcpy(k.masterKey, kKey, 16);
    k.masterSaltLength = 112;
    memcpy(k.masterSalt, kSalt, 14);
    if (send)
        SRTPd_Tx_Ioctl(c, SRTP_PROFILE_CODE, &p);
    else
        SRTPd_Rx_Ioctl(c, SRTP_PROFILE_CODE, &p);
    return c;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static SRTPCryptoContext *rx[16], *tx[16];
    if (size < 1 || size > 1500)
        return 0;
    uint32_t v = data[0] & 15u;
    if (!rx[v]) {
        rx[v] = make(v, false);
        tx[v] = make(v, true);
    }
    if (!rx[v] || !tx[v])
        return 0;
    static uint8_t buffer[1600];
    uint32_t n = uint32_t(size - 1);
    memcpy(buffer, data + 1, n);
    uint32_t len = n;
    srtpToRtp(rx[v], buffer, &len);
    if (len > n)
        __builtin_trap();
    if (len) {
        uint32_t again = len;
        srtpFromRtp(tx[v], buffer, &again, sizeof buffer);
    }
    memcpy(buffer, data + 1, n);
    len = n;
    srtcpToRtcp(rx[v], buffer, &len);
    if (len > n)
        __builtin_trap();
    return 0;
}
