/*
 * Builds commands for the board and turns the packets it queues for the host into Event values.
 * PutCommand writes a header and verb, lets the caller add tags, then queues the packet. In the
 * other direction TakeEvent fetches a packet and ParseEvent flattens its nested tags into one
 * list.
 */
#include "vbhost_packets.h"

#include "vbtest_support.h"

namespace vbtest {

namespace {

// Low seven bits come first, and a set top bit adds a second byte: 0x85 0x01 gives 5 + 128 = 133.
int ext(const uint8_t *b, int *pos, int end)
{
    if (*pos >= end)
        return -1;
    int v = b[*pos] & 0x7F;
    if (b[(*pos)++] & 0x80) {
        if (*pos >= end)
            return -1;
        v |= (b[(*pos)++] & 0x7F) << 7;
    }
    return v;
}

bool parse_tags(const uint8_t *b, int from, int to, int depth, std::vector<Tag> *out)
{
    int p = from;
    while (p < to) {
        int len = ext(b, &p, to);
        if (len <= 0 || p + len > to)
            return false;
        int end = p + len, q = p;
        Tag t;
        t.id = ext(b, &q, end);
        t.type = ext(b, &q, end);
        t.depth = depth;
        if (t.id < 0 || t.type < 0)
            return false;
        // A list goes in ahead of its members, which follow one depth deeper.
        if ((t.type & 3) == 3) {
            out->push_back(t);
            if (!parse_tags(b, q, end, depth + 1, out))
                return false;
        } else {
            t.value.assign(b + q, b + end);
            out->push_back(t);
        }
        p = end;
    }
    return true;
}

} // namespace

uint32_t Tag::u() const
{
    // Little-endian over at most four bytes: 34 12 gives 0x1234, an empty value 0.
    uint32_t v = 0;
    for (size_t i = value.size() < 4 ? value.size() : 4; i > 0; i--)
        v = v << 8 | value[i - 1];
    return v;
}

const Tag *Event::find(int id, int nth) const
{
    for (const Tag &t : tags)
        if (t.id == id && nth-- == 0)
            return &t;
    return nullptr;
}

int PutCommand(PhAddr dest, PhAddr from, int verb, int spec, const std::function<void(uint8_t *)> &body)
{
    uint8_t *p = PH_AllocPacketAnon(0);
    if (!p)
        return -1;
    PB_FormHeader(p, 0, &dest, &from);
    PB_AddCmd(p, verb, spec);
    if (body)
        body(p);
    PB_FinishCmd(p, 0);
    int rc = PH_PutPacket(p);
    // Only a refused packet is still ours to free.
    if (rc != 0)
        PH_FreePacket(p);
    return rc;
}

bool ParseEvent(const uint8_t *b, int length, Event *e)
{
    *e = Event();
    if (length < 14)
        return false;
    e->dest = PhAddr{b[3], b[4], b[5], b[6]};
    e->reply = PhAddr{b[7], b[8], b[9], b[10]};
    // Counts from the verb at byte 13.
    int clen = b[11] | b[12] << 8;
    int end = 13 + clen;
    if (end > length)
        return false;
    e->verb = b[13];
    int q = 14;
    if (e->verb == 1 || e->verb == 2 || e->verb == 8 || e->verb == 10)
        e->spec = ext(b, &q, end);
    return parse_tags(b, q, end, 0, &e->tags);
}

bool TakeEvent(Event *out, int timeoutMs)
{
    uint8_t *got = nullptr;
    if (!WaitFor([&] { return (got = PH_FetchHostPacket()) != nullptr; }, timeoutMs))
        return false;
    bool ok = ParseEvent(got, PB_Length(got), out);
    // Handed back even when parsing failed; the tags hold copies.
    PH_Delivered(got);
    return ok;
}

// Events that don't match are consumed and lost, and timeoutMs applies to each wait, not the
// total.
bool TakeEventOf(int code, Event *out, int timeoutMs)
{
    for (int i = 0; i < 64; i++) {
        if (!TakeEvent(out, timeoutMs))
            return false;
        if (out->verb == 8 && out->spec == code)
            return true;
    }
    return false;
}

} // namespace vbtest
