// Helpers of the SRTP suites: key sets, a pair of objects (sender and
// receiver) keyed alike, RTP and RTCP packets, and the events raised.
#ifndef SRTP_FIXTURE_H
#define SRTP_FIXTURE_H

#include <cstring>
#include <string>
#include <vector>

#include "srtp.h"

namespace srtp_test {

// Spaces are skipped only between byte pairs, so "81c9 0001" gives four bytes. A last digit
// without a partner is dropped, and text that is not hex makes std::stoul throw.
inline std::vector<uint8_t> hex(const std::string &s)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < s.size();) {
        if (s[i] == ' ') {
            i++;
            continue;
        }
        v.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return v;
}

// The master key and salt of RFC 3711 B.3, also libsrtp's test key.
inline const std::vector<uint8_t> &masterKey()
{
    static const auto k = hex("e1f97a0d3e018be0d64fa32c06de4139");
    return k;
}
inline const std::vector<uint8_t> &masterSalt()
{
    static const auto s = hex("0ec675ad498afeebb6960b3aabe6");
    return s;
}

// The defaults are the largest lifetimes SRTP allows, 2^48 packets and 2^31 - 1 reports, so a key
// runs out only in a test that lowers them. mkiLength counts bytes, and 0 means packets carry no
// MKI.
struct KeySpec {
    std::vector<uint8_t> key = masterKey();
    std::vector<uint8_t> salt = masterSalt();
    uint32_t mkiLength = 0;
    uint32_t mkiValue = 0;
    uint64_t lifetime = uint64_t(1) << 48;
    uint32_t srtcpLifetime = 0x7FFFFFFF;
};

inline void fillKey(SRTPKeyEntry &e, const KeySpec &k)
{
    memset(&e, 0, sizeof e);
    // The 64-bit lifetime is split into two words: the default 2^48 gives high 0x10000 and low 0.
    e.lifeTimeHigh = uint32_t(k.lifetime >> 32);
    e.lifeTimeLow = uint32_t(k.lifetime);
    e.srtcpLifeTime = k.srtcpLifetime;
    e.mkiLength = k.mkiLength;
    e.mkiValue = k.mkiValue;
    // Lengths are in bits and come from the vector, while the copies stop at 32 and 16 bytes. The
    // default 16-byte key gives 128 and the 14-byte salt 112; a 40-byte key would record 320 with
    // only 32 bytes copied.
    e.masterKeyLength = uint32_t(k.key.size() * 8);
    if (!k.key.empty())
        memcpy(e.masterKey, k.key.data(), k.key.size() < 32 ? k.key.size() : 32);
    e.masterSaltLength = uint32_t(k.salt.size() * 8);
    memcpy(e.masterSalt, k.salt.data(), k.salt.size() < 16 ? k.salt.size() : 16);
}

inline SRTPDirection direction(uint32_t suite, const std::vector<KeySpec> &keys, uint16_t window = 128)
{
    SRTPDirection d;
    memset(&d, 0, sizeof d);
    // numKeys keeps the full count even when the loop below stops at SRTP_KEY_SLOTS, so a test can
    // announce more keys than the record holds.
    d.numKeys = uint32_t(keys.size());
    d.mode = 1;
    for (size_t i = 0; i < keys.size() && i < SRTP_KEY_SLOTS; i++)
        fillKey(d.keys[i], keys[i]);
    d.cryptoSuite = suite;
    d.windowSizeHint = window;
    d.lifetimeThreshold = 10;
    return d;
}

inline SRTPProfile profile(const SRTPDirection &tx, const SRTPDirection &rx, uint8_t enable = 1)
{
    SRTPProfile p;
    memset(&p, 0, sizeof p);
    p.enable = enable;
    p.tx = tx;
    p.rx = rx;
    return p;
}

// Events an object raised, by code.
struct EventLog {
    std::vector<uint32_t> codes;
    // The cast holds because Pair passes the address of its EventLog as the resource of both
    // objects.
    static void post(void *resource, uint32_t code) { static_cast<EventLog *>(resource)->codes.push_back(code); }
    size_t count(uint32_t code) const
    {
        size_t n = 0;
        for (uint32_t c : codes)
            n += c == code;
        return n;
    }
};

// A sender and a receiver keyed with the same direction record.
struct Pair {
    SRTPCryptoContext *tx = nullptr, *rx = nullptr;
    // Shared by both objects, so a count does not tell which one raised the event. The objects
    // hold its address, and the destructor body destroys them before this member goes.
    EventLog events;
    explicit Pair(const SRTPDirection &d) : Pair(d, d) {}
    Pair(const SRTPDirection &send, const SRTPDirection &receive)
    {
        SRTPd_Init(&tx, &events, 0);
        SRTPd_Init(&rx, &events, 0);
        // One record with both directions goes to both objects, the sender through the Tx call and
        // the receiver through the Rx call.
        SRTPProfile p = profile(send, receive);
        SRTPd_Tx_Ioctl(tx, SRTP_PROFILE_CODE, &p);
        SRTPd_Rx_Ioctl(rx, SRTP_PROFILE_CODE, &p);
        tx->post = rx->post = EventLog::post;
        uint32_t on = 1;
        for (uint32_t code = 22; code <= 27; code++)
            SRTPd_Rx_Ioctl(rx, code, &on);
        SRTPd_Tx_Ioctl(tx, 28, &on);
    }
    ~Pair()
    {
        SRTPd_Destroy(tx);
        SRTPd_Destroy(rx);
    }
    // A copy would destroy the same two contexts twice and leave them posting to the first Pair's
    // log.
    Pair(const Pair &) = delete;
    Pair &operator=(const Pair &) = delete;
};

// An RTP packet of payload type 0 with payload bytes i * 7 + seq.
inline std::vector<uint8_t> rtp(uint16_t seq, uint32_t ssrc = 0xcafebabe, size_t payload = 160, uint32_t ts = 0)
{
    std::vector<uint8_t> p(12 + payload);
    p[0] = 0x80;
    p[1] = 0;
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    // A ts of 0 means "derive it", 160 per packet: seq 5 gives 800. A caller therefore cannot ask
    // for timestamp 0 with a nonzero seq.
    uint32_t t = ts ? ts : uint32_t(seq) * 160;
    for (int i = 0; i < 4; i++) {
        p[4 + i] = uint8_t(t >> (24 - 8 * i));
        p[8 + i] = uint8_t(ssrc >> (24 - 8 * i));
    }
    for (size_t i = 0; i < payload; i++)
        p[12 + i] = uint8_t(i * 7 + seq);
    return p;
}

// An RTCP receiver report without blocks, then an SDES of one CNAME.
inline std::vector<uint8_t> rtcp(uint32_t ssrc = 0xcafebabe)
{
    // The length fields 1 and 3 count 32-bit words after the first, so the parts are 8 and 16
    // bytes, 24 in all, with the SSRCs at offsets 4 and 12.
    std::vector<uint8_t> p = hex("81c90001 00000000 81ca0003 00000000 01046e616d65 0000");
    for (int i = 0; i < 4; i++) {
        p[4 + i] = uint8_t(ssrc >> (24 - 8 * i));
        p[12 + i] = uint8_t(ssrc >> (24 - 8 * i));
    }
    return p;
}

// Protects or checks a copy; empty when dropped.
inline std::vector<uint8_t> protect(SRTPCryptoContext *c, std::vector<uint8_t> p, bool rtcpPacket = false)
{
    uint32_t len = uint32_t(p.size());
    // Protection works in place and lengthens the packet, so the buffer needs room first: a
    // default 172-byte packet is offered with a capacity of 236.
    p.resize(p.size() + 64);
    if (rtcpPacket)
        srtcpFromRtcp(c, p.data(), &len, uint32_t(p.size()));
    else
        srtpFromRtp(c, p.data(), &len, uint32_t(p.size()));
    p.resize(len);
    return p;
}
// The packet is taken by value, so the caller's bytes stay protected and can be passed again to
// test a replay. No room is added because checking only takes bytes away.
inline std::vector<uint8_t> unprotect(SRTPCryptoContext *c, std::vector<uint8_t> p, bool rtcpPacket = false)
{
    uint32_t len = uint32_t(p.size());
    if (rtcpPacket)
        srtcpToRtcp(c, p.data(), &len);
    else
        srtpToRtp(c, p.data(), &len);
    p.resize(len);
    return p;
}

} // namespace srtp_test

#endif
