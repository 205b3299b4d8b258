/*
 * Encodes host-control requests from the inside out, each tag or command prefixed with its own
 * length, and decodes answers without trusting those lengths. Parse walks the commands of a packet
 * and hands the rest of each to ReadTags, which calls itself for list tags. A fault clears the ok
 * flag and ends the walk, but what was read before it stays in the result, so look at ok first.
 */
#include "hostctrl_packets.h"

#include <cstring>

namespace varnel_test {

namespace {

// Bounded reader of the answers; a fault marks the packet not ok.
struct Reader {
    const uint8_t *p;
    const uint8_t *end;
    bool ok = true;

    uint32_t Byte()
    {
        if (p >= end) {
            ok = false;
            return 0;
        }
        return *p++;
    }
    // Low seven bits come first: 0x85 0x02 gives 5 + (2 << 7) = 261.
    uint32_t Ext()
    {
        uint32_t b0 = Byte();
        if (!(b0 & 0x80))
            return b0;
        uint32_t b1 = Byte();
        return (b0 & 0x7F) | ((b1 & 0x7F) << 7);
    }
};

std::vector<ReadTag> ReadTags(const uint8_t *p, const uint8_t *end, bool &ok)
{
    std::vector<ReadTag> tags;
    while (ok && p < end) {
        Reader r{p, end};
        uint32_t len = r.Ext();
        // Checked before next is formed, so a length that is too large never yields a pointer past
        // the end.
        if (!r.ok || len > static_cast<uint32_t>(end - r.p)) {
            ok = false;
            break;
        }
        const uint8_t *next = r.p + len;
        // Bounded by this tag alone, so a tag too short for id and type fails instead of borrowing
        // bytes from its neighbour.
        Reader t{r.p, next};
        ReadTag tag;
        tag.id = t.Ext();
        tag.type = t.Ext();
        if (!t.ok) {
            ok = false;
            break;
        }
        // Both low type bits set mark a list; a fault inside it clears the shared ok and ends this
        // loop too.
        if ((tag.type & 3) == 3)
            tag.items = ReadTags(t.p, next, ok);
        else
            tag.data.assign(t.p, next);
        tags.push_back(tag);
        p = next;
    }
    return tags;
}

}  // namespace

// Holds 14 bits, higher ones are dropped: 300 becomes 0xAC 0x02.
Bytes ExtByte(uint32_t v)
{
    if (v < 0x80)
        return {static_cast<uint8_t>(v)};
    return {static_cast<uint8_t>((v & 0x7F) | 0x80), static_cast<uint8_t>((v >> 7) & 0x7F)};
}

Bytes Cat(const std::vector<Bytes> &parts)
{
    Bytes out;
    for (const Bytes &b : parts)
        out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The length counts id, type and data but not itself: four data bytes with a small id and type
// give 6.
Bytes Tag(uint32_t id, uint32_t type, const Bytes &data)
{
    Bytes inner = Cat({ExtByte(id), ExtByte(type), data});
    return Cat({ExtByte(static_cast<uint32_t>(inner.size())), inner});
}

Bytes TagLong(uint32_t id, uint32_t v)
{
    return Tag(id, 2, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                       static_cast<uint8_t>(v >> 24)});
}

Bytes TagAddr(TOVKANOR_ADDRESS a, uint32_t type)
{
    return Tag(HOST_CTRL_SESSION_ADDRESS_PAR, type, {a.mm_bFacility, a.mm_bChannel, a.mm_bModule, a.mm_bMachine});
}

Bytes TagText(uint32_t id, const std::string &text, bool withNul)
{
    Bytes data(text.begin(), text.end());
    if (withNul)
        data.push_back(0);
    return Tag(id, 0x10, data);
}

Bytes Command(uint32_t verb, const Bytes &body)
{
    // Counts the verb but not the two length bytes.
    uint32_t len = static_cast<uint32_t>(body.size()) + 1;
    return Cat({{static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(verb)}, body});
}

Bytes Request(uint32_t code, const std::vector<Bytes> &tags)
{
    return Command(GDI_TOVK_VERB_REQUEST, Cat({ExtByte(code), Cat(tags)}));
}

// Little-endian; missing bytes count as zero and bytes after the fourth are ignored.
uint32_t ReadTag::U32() const
{
    uint32_t v = 0;
    for (size_t i = 0; i < data.size() && i < 4; i++)
        v |= static_cast<uint32_t>(data[i]) << (8 * i);
    return v;
}

const ReadTag *ReadCommand::Find(uint32_t id) const
{
    for (const ReadTag &t : tags)
        if (t.id == id)
            return &t;
    return nullptr;
}

std::map<uint32_t, uint32_t> ReadCommand::Status() const
{
    std::map<uint32_t, uint32_t> m;
    const ReadTag *l = Find(HOST_CTRL_STATUS_LIST_PAR);
    if (l)
        for (const ReadTag &t : l->items)
            m[t.id] = t.U32();
    return m;
}

ReadPacket Parse(const Bytes &b)
{
    ReadPacket out;
    out.raw = b;
    if (b.size() < 11)
        return out;
    uint32_t len = b[0] | (b[1] << 8);
    // The length field leaves out its own two bytes, so a bare 11-byte header carries 9.
    if (len + 2 != b.size())
        return out;
    out.flags = b[2];
    std::memcpy(&out.dest, &b[3], 4);
    std::memcpy(&out.reply, &b[7], 4);
    const uint8_t *p = b.data() + 11, *end = b.data() + b.size();
    bool ok = true;
    while (ok && p < end) {
        if (end - p < 3) {
            ok = false;
            break;
        }
        uint32_t clen = p[0] | (p[1] << 8);
        const uint8_t *cend = p + 2 + clen;
        if (clen < 1 || cend > end) {
            ok = false;
            break;
        }
        Reader r{p + 2, cend};
        ReadCommand c;
        c.verb = r.Byte();
        c.code = r.Ext();
        ok = r.ok;
        if (ok)
            c.tags = ReadTags(r.p, cend, ok);
        // Kept even when its tags were faulty.
        out.commands.push_back(c);
        p = cend;
    }
    out.ok = ok;
    return out;
}

}  // namespace varnel_test
