// RTCP packets (RFC 3550 section 6) for the parser's tests and the tshark
// comparison: each packet type, compound reports, and packets whose
// counts and lengths lie.
#ifndef PYRN_TESTS_RTCP_FIXTURES_H
#define PYRN_TESTS_RTCP_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

namespace pyrn::testing::rtcp {

using Bytes = std::vector<uint8_t>;

// Builds RTCP packets as byte vectors, sound ones and ones that lie, for the tests that include
// it. The builders lay out a body word by word, and packet() puts the header in front and works
// the length out from the final size. Because the length is formed there, with_length() and
// with_count() falsify a packet after it is built, while the three builders at the end put the lie
// inside the body.
constexpr uint32_t kSenderSsrc = 0x5EED1234;

inline void be32(Bytes &b, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}
// The header with the length filled from the packet's size.
inline Bytes packet(int count, uint8_t type, const Bytes &body)
{
    // Version 2 fills the top two bits and the count the low five, so count must stay within 0 to
    // 31; sr(2) starts with 0x82.
    Bytes p = {uint8_t(0x80 | count), type, 0, 0};
    p.insert(p.end(), body.begin(), body.end());
    while (p.size() % 4 != 0)
        p.push_back(0);
    // The length field holds 32-bit words minus one: sr(2) is 76 bytes, 19 words, so 18.
    const uint32_t words = uint32_t(p.size() / 4 - 1);
    p[2] = uint8_t(words >> 8);
    p[3] = uint8_t(words);
    return p;
}
inline void block(Bytes &b, uint32_t ssrc, uint32_t lost, uint32_t seq, uint32_t jitter, uint32_t lsr, uint32_t dlsr)
{
    for (uint32_t v : {ssrc, lost, seq, jitter, lsr, dlsr})
        be32(b, v);
}
inline Bytes sr(int blocks)
{
    Bytes b;
    for (uint32_t v : {kSenderSsrc, 0xE1234567u, 0x89ABCDEFu, 160u, 1000u, 160000u})
        be32(b, v);
    if (blocks > 0)
        block(b, 0x11111111, 0x0A000005, 0x00010000, 12, 0x45670000, 0x00010000);
    if (blocks > 1)
        block(b, 0x22222222, 0x00000000, 0x00020010, 77, 0x45680000, 0x00008000);
    return packet(blocks, 200, b);
}
inline Bytes rr(int blocks)
{
    Bytes b;
    be32(b, 0x44444444);
    if (blocks > 0)
        block(b, 0x55555555, 0x01000002, 0x00010203, 5, 0, 0);
    return packet(blocks, 201, b);
}
// Two chunks: the first's items end on a 32-bit boundary.
inline Bytes sdes()
{
    Bytes b;
    be32(b, kSenderSsrc);
    b.insert(b.end(), {1, 2, 'a', 'b'});
    // SSRC and item fill two words exactly, so the end marker needs a whole zero word of its own.
    b.insert(b.end(), {0, 0, 0, 0});
    be32(b, 0x33333333);
    const std::string cname = "host@example.org", tool = "pyrn";
    b.push_back(1);
    b.push_back(uint8_t(cname.size()));
    b.insert(b.end(), cname.begin(), cname.end());
    b.push_back(6);
    b.push_back(uint8_t(tool.size()));
    b.insert(b.end(), tool.begin(), tool.end());
    b.insert(b.end(), {0, 0, 0, 0});
    return packet(2, 202, b);
}
inline Bytes bye(int count, const std::string &reason)
{
    Bytes b;
    for (int i = 0; i < count; ++i)
        be32(b, kSenderSsrc + uint32_t(i));
    // An empty reason writes no length byte at all, unlike a length of zero.
    if (!reason.empty()) {
        b.push_back(uint8_t(reason.size()));
        b.insert(b.end(), reason.begin(), reason.end());
    }
    return packet(count, 203, b);
}
inline Bytes app(int data_bytes)
{
    Bytes b;
    be32(b, kSenderSsrc);
    b.insert(b.end(), {'P', 'Y', 'R', 'N'});
    for (int i = 0; i < data_bytes; ++i)
        b.push_back(uint8_t(0xA0 + i));
    return packet(0, 204, b);
}
inline Bytes cat(const std::vector<Bytes> &parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
inline Bytes compound() { return cat({sr(2), sdes(), bye(1, ""), bye(1, "hangs"), app(4), rr(1)}); }

inline Bytes with_length(Bytes p, uint16_t words)
{
    p[2] = uint8_t(words >> 8);
    p[3] = uint8_t(words);
    return p;
}
inline Bytes with_count(Bytes p, int count)
{
    p[0] = uint8_t((p[0] & 0xE0) | (count & 0x1F));
    return p;
}
inline Bytes sdes_item_past_end()
{
    Bytes b;
    be32(b, kSenderSsrc);
    // The item claims 40 bytes of text where 6 are left in the packet.
    b.insert(b.end(), {1, 40, 'a', 'b', 0, 0, 0, 0});
    return packet(1, 202, b);
}
inline Bytes sdes_without_end()
{
    Bytes b;
    be32(b, kSenderSsrc);
    // The item ends the packet on a word boundary, so packet() adds no zero that could pass for
    // the end marker.
    b.insert(b.end(), {1, 6, 'a', 'b', 'c', 'd', 'e', 'f'});
    return packet(1, 202, b);
}
inline Bytes bye_reason_past_end()
{
    Bytes b;
    be32(b, kSenderSsrc);
    b.insert(b.end(), {20, 'h', 'i', 0});
    return packet(1, 203, b);
}

}  // namespace pyrn::testing::rtcp

#endif
