/*
 * Plays the host's end of the packet exchange: builds one-command packets byte by byte, moves them
 * over a session of the tovk library, and picks received packets apart with that library's parser.
 * Send goes through HostPacket to SendBytes; the bytes Receive hands out feed FirstCommand,
 * EventOf, TagValue and TagCount, which share first_tags for the bounds check and the parse. The
 * line pointer set at attach gates both directions: once it is null, sending and receiving return
 * false. A transfer that reaches the library leaves its result in last_.
 */
#include "vbline.h"

#include <cstring>
#include <functional>

#include "tovk_res.h"

namespace vbtest {

namespace {

void put16(Bytes &b, size_t at, uint32_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}

// Walks the tags of [p, p + n) and the lists inside, calling f for each.
void walk(unsigned char *p, uint32_t n, uint32_t verb,
          const std::function<void(uint32_t id, uint32_t type, unsigned char *v, uint32_t len)> &f, int depth = 0)
{
    uint32_t tlen, id, type, vlen;
    unsigned char *val;
    while (_tovk_gettaggedvalues(&p, &n, &tlen, &id, &type, &vlen, &val, verb) == 1) {
        f(id, type, val, vlen);
        // A list is reported before its contents. Depths 0 to 4 are reported, which bounds the
        // recursion on deeply nested input.
        if ((type & 3) == 3 && depth < 4)
            walk(val, vlen, verb, f, depth + 1);
    }
}

bool first_tags(const Bytes &pkt, uint32_t *verb, uint32_t *spec, unsigned char **tags, uint32_t *tagsLen)
{
    if (pkt.size() < 13)
        return false;
    // The length field does not count its own two bytes: 05 00 there makes a command of 7 bytes,
    // so the packet must hold at least 18.
    uint32_t cmdLen = uint32_t(pkt[11] | pkt[12] << 8) + 2;
    if (11 + cmdLen > pkt.size())
        return false;
    uint32_t bits;
    // The tag pointer handed back points into pkt, so it is good only while pkt lives unchanged.
    return _tovk_parsecmd(const_cast<unsigned char *>(pkt.data()) + 11, cmdLen, verb, &bits, spec, tags,
                          tagsLen) == 0;
}

} // namespace

Bytes HostPacket(m_tovk_addr dest, m_tovk_addr reply, uint8_t verb, uint32_t spec, const std::vector<Tag> &tags)
{
    Bytes b(11 + 2);
    b[2] = 0x24;
    memcpy(&b[3], &dest, 4);
    memcpy(&b[7], &reply, 4);
    b.push_back(verb);
    if (verb == 1 || verb == 2 || verb == 8 || verb == 10) {
        // Low seven bits go first, with the top bit set when a second byte follows: 300 becomes AC
        // 02.
        if (spec < 128) {
            b.push_back(uint8_t(spec));
        } else {
            b.push_back(uint8_t(spec | 0x80));
            b.push_back(uint8_t(spec >> 7));
        }
    }
    for (const Tag &t : tags) {
        static const int sizes[4] = {1, 2, 4, 0};
        int n = verb == 6 ? 0 : sizes[t.type & 3];
        // The tag's length byte leaves itself out: a 16-bit value gives 1 + 1 + 2 = 4, five bytes
        // in all. Tags of verb 6 carry an id alone, length 1.
        b.push_back(uint8_t(1 + (verb == 6 ? 0 : 1) + n));
        b.push_back(uint8_t(t.id));
        if (verb != 6)
            b.push_back(t.type);
        for (int i = 0; i < n; i++)
            b.push_back(uint8_t(t.value >> (8 * i)));
    }
    // Both lengths can be filled in only now, and neither counts itself: an event with specifier 5
    // and no tags is 15 bytes, command length 2, packet length 13.
    put16(b, 11, uint32_t(b.size() - 13));
    put16(b, 0, uint32_t(b.size() - 2));
    return b;
}

HostLine::HostLine(m_tovk_addr dest, uint32_t mode, uint32_t bufSize) : dest_(dest)
{
    args_line_admin la;
    memset(&la, 0, sizeof la);
    la.unit = -1;
    la.dest_addr = dest;
    la.mode = mode;
    la.buf_size = bufSize;
    line_ = TovkSessionAttach(&la);
    status_ = la.res.status;
}

HostLine::~HostLine() { Detach(); }

m_tovk_addr HostLine::Addr() const
{
    m_tovk_addr a{};
    if (line_)
        a = line_->src_addr;
    return a;
}

void HostLine::Detach()
{
    if (!line_)
        return;
    args_line_admin la;
    memset(&la, 0, sizeof la);
    TovkSessionDetach(line_, &la);
    // Makes a second call do nothing, so the destructor may follow an explicit Detach.
    line_ = nullptr;
}

bool HostLine::Send(uint8_t verb, uint32_t spec, const std::vector<Tag> &tags)
{
    return SendBytes(HostPacket(dest_, Addr(), verb, spec, tags));
}

bool HostLine::SendBytes(const Bytes &pkt, uint32_t timeoutMs)
{
    if (!line_)
        return false;
    Bytes copy = pkt;
    args_packet a;
    memset(&a, 0, sizeof a);
    a.pkt_buf = copy.data();
    a.pkt_len = uint32_t(copy.size());
    a.timeout = timeoutMs;
    bool sent = TovkSendPkt(line_, &a) == TOVK_SEND_SENT;
    last_ = a.res;
    return sent;
}

bool HostLine::Receive(Bytes *out, uint32_t timeoutMs)
{
    if (!line_)
        return false;
    uint8_t buf[TOVK_RCV_BUF_SIZE];
    args_packet a;
    memset(&a, 0, sizeof a);
    a.pkt_buf = buf;
    a.pkt_len = sizeof buf;
    a.timeout = timeoutMs;
    bool taken = TovkReceivePkt(line_, &a) == TOVK_RCV_TAKEN && a.res.status == 0;
    last_ = a.res;
    if (!taken)
        return false;
    // pkt_len went in as the room in buf and is read back here as the length received.
    out->assign(buf, buf + a.pkt_len);
    return true;
}

bool FirstCommand(const Bytes &pkt, uint32_t *verb, uint32_t *spec)
{
    unsigned char *tags;
    uint32_t n;
    return first_tags(pkt, verb, spec, &tags, &n);
}

int EventOf(const Bytes &pkt)
{
    uint32_t verb, spec;
    if (!FirstCommand(pkt, &verb, &spec) || verb != 8)
        return -1;
    return int(spec);
}

bool TagValue(const Bytes &pkt, uint32_t want, uint32_t *value, std::string *text)
{
    uint32_t verb, spec, n;
    unsigned char *tags;
    if (!first_tags(pkt, &verb, &spec, &tags, &n))
        return false;
    bool found = false;
    walk(tags, n, verb, [&](uint32_t id, uint32_t type, unsigned char *v, uint32_t len) {
        // The walk cannot be stopped early, so matches after the first are passed over here.
        if (found || id != want)
            return;
        found = true;
        if (text)
            text->assign(reinterpret_cast<char *>(v), len);
        if (value) {
            static const uint32_t sizes[4] = {1, 2, 4, 0};
            // Size class 3 has no integer form and leaves *value at 0; the len bound keeps a short
            // value from being read past its end.
            uint32_t size = sizes[type & 3];
            *value = 0;
            for (uint32_t i = 0; i < size && i < len; i++)
                *value |= uint32_t(v[i]) << (8 * i);
        }
    });
    return found;
}

int TagCount(const Bytes &pkt, uint32_t want)
{
    uint32_t verb, spec, n;
    unsigned char *tags;
    if (!first_tags(pkt, &verb, &spec, &tags, &n))
        return 0;
    int count = 0;
    walk(tags, n, verb, [&](uint32_t id, uint32_t, unsigned char *, uint32_t) { count += id == want; });
    return count;
}

} // namespace vbtest
