// The board's packet builder and reader. Both work in place in a slot and
// keep their positions in its control area. Extensible codings: 7 bits a
// byte, low group first, bit 7 announcing another byte; the reader takes at
// most two bytes (14 bits) and ignores bit 7 of the second.
#include <cstdlib>
#include <cstring>

#include "pkt.h"

namespace {

// Words lie low byte first and are read and written a byte at a time, since in a packet they may
// start at an odd address.
inline uint16_t get16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }
inline void put16(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Must agree with put_ext, since PB_AddTag reserves room by this count: 0 and 127 take one byte,
// 128 takes two.
int ext_size(uint32_t v)
{
    int n = 1;
    while (v >>= 7)
        n++;
    return n;
}

// The do loop gives 0 its one byte. 300 is written as AC 02: its low seven bits 2C with bit 7 set,
// then 300 >> 7 = 2.
int put_ext(uint8_t *p, uint32_t v)
{
    int n = 0;
    do {
        uint8_t b = v & 0x7F;
        v >>= 7;
        if (v)
            b |= 0x80;
        p[n++] = b;
    } while (v);
    return n;
}

// One or two bytes within [p, end): the value, or -1 when the bytes run out.
int get_ext(const uint8_t *buf, int *pos, int end)
{
    if (*pos >= end)
        return -1;
    uint32_t v = buf[*pos] & 0x7F;
    if (buf[(*pos)++] & 0x80) {
        if (*pos >= end)
            return -1;
        v |= uint32_t(buf[(*pos)++] & 0x7F) << 7;
    }
    return int(v);
}

// PB_AddCmd and PP_ParseCmd both ask here whether a number follows the verb byte, so the two sides
// agree on where the tags start.
bool has_spec(int verb) { return verb == 1 || verb == 2 || verb == 8 || verb == 10; }

// The low two bits of a type choose the element size. Type 3 is a list, which has no elements of
// its own, hence 0.
int elem_size(int type)
{
    static const int sizes[4] = {1, 2, 4, 0};
    return sizes[type & 3];
}

// Neither length counts its own two bytes. Callers move pos and cmdLen first; a call after each
// addition keeps both words right while the packet grows.
void sync_lengths(PacketSlot *s)
{
    put16(s->buf + s->cmdStart, s->cmdLen);
    put16(s->buf, uint32_t(s->pos - 2));
    s->pktLen = uint16_t(s->pos - 2);
}

// A null address counts as all zero. If either module or machine is zero, both are replaced by the
// default; the first two bytes stay as given.
void copy_addr(uint8_t *to, const PhAddr *a)
{
    PhAddr v = a ? *a : PhAddr{0, 0, 0, 0};
    if (!(v.module && v.machine)) {
        PhAddr d = PH_DefaultAddr();
        v.module = d.module;
        v.machine = d.machine;
    }
    memcpy(to, &v, 4);
}

// Sorts a table at its first use: the rows move up one and the first row
// becomes the header with the row count.
void sort_table(TPI_Entry *t)
{
    // Ids of real rows are not 0, so a 0 here means a table already sorted, or an empty one.
    if (t[0].id == 0)
        return;
    int n = 0;
    while (t[n].id != 0)
        n++;
    qsort(t, size_t(n), sizeof(TPI_Entry), [](const void *a, const void *b) {
        return int(static_cast<const TPI_Entry *>(a)->id) - int(static_cast<const TPI_Entry *>(b)->id);
    });
    // The last row lands on the end row, so the table needs no spare room, but it must be
    // writable. From here on the count in the header's type bounds the search.
    memmove(t + 1, t, size_t(n) * sizeof(TPI_Entry));
    t[0] = TPI_Entry{0, uint16_t(n), -1, nullptr, nullptr, 0};
}

uint32_t read_le(const uint8_t *p, int n)
{
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

// The row's type, not the packet's, marks a text. A text of 10 bytes for a field of width 8 stores
// 7 bytes and a closing zero. A shorter byte value that is no text leaves the rest of the field as
// it was, and of a numeric array just the first element is kept.
void store_value(uint8_t *field, const TPI_Entry *row, int cls, const uint8_t *val, int len)
{
    uint32_t w = row->width;
    if (cls == 0) {
        bool text = (row->type & 0x70) == 0x10;
        uint32_t room = text ? (w ? w - 1 : 0) : w;
        uint32_t n = uint32_t(len) < room ? uint32_t(len) : room;
        memcpy(field, val, n);
        if (text && w)
            field[n] = 0;
        return;
    }
    uint32_t v = read_le(val, cls == 1 ? 2 : 4);
    // The field's own width decides how much of the value it keeps.
    if (w >= 4)
        memcpy(field, &v, 4);
    else if (w >= 2) {
        uint16_t h = uint16_t(v);
        memcpy(field, &h, 2);
    } else if (w == 1)
        field[0] = uint8_t(v);
}

// Walks the tags in [from, to): a length, then the id, type and value it counts. Thus 04 7F 01 05
// 00 is id 127, type 1, value 5. Under verb 6 the type and value are not read, and the field's
// content goes to reply instead. The first nonzero hook result ends the walk; fields stored before
// it stay stored.
int parse_range(void *rec, uint8_t *pkt, TPI_Entry *table, int from, int to, int depth, uint8_t *reply)
{
    PacketSlot *s = PH_Slot(pkt);
    const uint8_t *b = pkt;
    int p = from;
    while (p < to) {
        int q = p;
        int tlen = get_ext(b, &q, to);
        // A zero length has no room for an id, and a tag may not reach past the list or command
        // around it.
        if (tlen <= 0 || q + tlen > to)
            return VB_MALFORMED;
        int tagEnd = q + tlen;
        s->tagPos = uint16_t(p);
        int id = get_ext(b, &q, tagEnd);
        if (id < 0)
            return VB_MALFORMED;
        const TPI_Entry *row = PP_FindTag(table, id);
        if (!row) {
            // An unknown id is skipped by its length, along with anything nested in it.
            p = tagEnd;
            continue;
        }
        // The pre hook runs before the value is located, so valPos and valLen do not describe this
        // tag yet.
        if (row->pre) {
            int r = row->pre(rec, pkt);
            if (r)
                return r;
        }
        if (s->verb != 6) {
            int type = get_ext(b, &q, tagEnd);
            if (type < 0 || q >= tagEnd)
                return VB_MALFORMED;
            s->valPos = uint16_t(q);
            s->valLen = uint16_t(tagEnd - q);
            int cls = type & 3;
            if (cls == 3) {
                // The limit bounds the recursion a packet can cause and matches the number of
                // lists PB_AddTag lets stand open.
                if (depth + 1 > PKT_MAX_LISTS)
                    return VB_MALFORMED;
                // Inner tags use the same table and record as the outer ones.
                int r = parse_range(rec, pkt, table, q, tagEnd, depth + 1, reply);
                if (r)
                    return r;
                // The inner tags moved these two; the list's post hook must see the list's own
                // value again.
                s->valPos = uint16_t(q);
                s->valLen = uint16_t(tagEnd - q);
            } else if (row->offset >= 0) {
                int len = tagEnd - q;
                // store_value reads a whole element without looking at the length, so a shorter
                // value has to stop here.
                if (len < elem_size(cls))
                    return VB_MALFORMED;
                store_value(static_cast<uint8_t *>(rec) + row->offset, row, cls, b + q, len);
            }
        } else if (row->offset >= 0) {
            int cls = row->type & 3;
            if (cls == 3)
                return VB_MALFORMED;
            // PP_ParseAllTags passes no reply; a get command parsed that way just runs the hooks.
            if (reply) {
                const uint8_t *f = static_cast<const uint8_t *>(rec) + row->offset;
                // The row's type, not its width, decides whether one, two or four bytes of the
                // field are read.
                uint32_t v = cls == 0 ? f[0] : cls == 1 ? get16(f) : read_le(f, 4);
                PB_AddTag(reply, row->id, row->type, 0, v);
            }
        }
        if (row->post) {
            int r = row->post(rec, pkt);
            if (r)
                return r;
        }
        p = tagEnd;
    }
    return 0;
}

} // namespace

extern "C" {

PhAddr PP_Dest(const uint8_t *pkt) { return PhAddr{pkt[3], pkt[4], pkt[5], pkt[6]}; }
PhAddr PP_Reply(const uint8_t *pkt) { return PhAddr{pkt[7], pkt[8], pkt[9], pkt[10]}; }

// Starts the packet afresh and resets the building state, so it comes before PB_AddCmd. Of flags
// just bit 0x40 is kept, by which PH_PutPacket picks the queue.
int PB_FormHeader(uint8_t *pkt, int flags, const PhAddr *dest, const PhAddr *reply)
{
    PacketSlot *s = PH_Slot(pkt);
    pkt[2] = uint8_t((flags & 0x40) | PH_AddrFlags());
    copy_addr(pkt + 3, dest);
    copy_addr(pkt + 7, reply);
    // PH_PutPacket takes a packet without this bit as one from the host.
    s->prio |= 0x40; // built on the board
    s->pos = PKT_HDR_LEN;
    s->cmdStart = 0;
    s->cmdLen = 0;
    s->nLists = 0;
    s->verb = 0;
    put16(pkt, 9);
    s->pktLen = 9;
    return 9;
}

// Returns the command's length without its own word, or 0 with nothing written when it does not
// fit or spec needs over 14 bits. Verb 8 with spec 127 takes 4 bytes and gives 2. Finish the
// previous command first, as its open lists are forgotten here.
int PB_AddCmd(uint8_t *pkt, int verb, int spec)
{
    PacketSlot *s = PH_Slot(pkt);
    int need = 3 + (verb == 3 ? 4 : has_spec(verb) ? (spec < 128 ? 1 : 2) : 0);
    if (s->pos + need > PKT_BUF_SIZE || spec < 0 || spec > 0x3FFF)
        return 0;
    s->cmdStart = s->pos;
    uint8_t *p = pkt + s->pos;
    p[2] = uint8_t(verb);
    if (verb == 3) {
        // The bit count stays 0 until PB_FinishCmd knows it.
        put16(p + 3, 0);
        put16(p + 5, uint32_t(spec));
    } else if (has_spec(verb)) {
        if (spec < 128)
            p[3] = uint8_t(spec);
        else {
            p[3] = uint8_t((spec & 0x7F) | 0x80);
            p[4] = uint8_t(spec >> 7);
        }
    }
    s->verb = uint8_t(verb);
    s->spec = uint16_t(spec);
    s->stream = uint16_t(verb == 3 ? spec : 0);
    s->nLists = 0;
    s->cmdLen = uint16_t(need - 2);
    s->pos = uint16_t(s->pos + need);
    sync_lengths(s);
    return s->cmdLen;
}

// With length 0, value is the number itself, of which the low bytes are sent; otherwise it is a
// pointer to length bytes. A list type just opens a list that later tags go into. Returns the
// bytes added, 0 when there is no room and -1 for bad arguments.
int PB_AddTag(uint8_t *pkt, int id, int type, int length, uintptr_t value)
{
    PacketSlot *s = PH_Slot(pkt);
    if (id < 0 || type < 0 || length < 0)
        return -1;
    int head = ext_size(uint32_t(id)) + ext_size(uint32_t(type));
    // Every open list may still widen by a byte when it closes.
    int spare = s->nLists;
    if ((type & 3) == 3) {
        if (s->nLists >= PKT_MAX_LISTS || s->pos + 1 + head + spare + 1 > PKT_BUF_SIZE)
            return 0;
        uint8_t *p = pkt + s->pos;
        // Remembers where the list's length byte is; PB_FinishList fills it in.
        s->lists[s->nLists++] = s->pos;
        int n = 1;
        n += put_ext(p + n, uint32_t(id));
        n += put_ext(p + n, uint32_t(type));
        s->pos = uint16_t(s->pos + n);
        s->cmdLen = uint16_t(s->cmdLen + n);
        sync_lengths(s);
        return n;
    }
    int e = elem_size(type);
    // A length is cut down to whole elements: 7 bytes of a four-byte type send 4. Lists have
    // returned above, so e is not zero here.
    int vlen = length == 0 ? e : length / e * e;
    int body = head + vlen;
    if (body > 0x3FFF)
        return -1;
    int lenBytes = body < 128 ? 1 : 2;
    int total = lenBytes + body;
    if (s->pos + total + spare > PKT_BUF_SIZE)
        return 0;
    uint8_t *p = pkt + s->pos;
    int n = 0;
    if (lenBytes == 1)
        p[n++] = uint8_t(body);
    else {
        p[n++] = uint8_t((body & 0x7F) | 0x80);
        p[n++] = uint8_t(body >> 7);
    }
    n += put_ext(p + n, uint32_t(id));
    n += put_ext(p + n, uint32_t(type));
    if (length == 0) {
        uint32_t v = uint32_t(value);
        for (int i = 0; i < e; i++)
            p[n++] = uint8_t(v >> (8 * i));
    } else {
        memmove(p + n, reinterpret_cast<const void *>(value), size_t(vlen));
        n += vlen;
    }
    s->pos = uint16_t(s->pos + n);
    s->cmdLen = uint16_t(s->cmdLen + n);
    sync_lengths(s);
    return n;
}

// Closes the innermost open list and returns the length of its contents, or 0 when none is open.
int PB_FinishList(uint8_t *pkt)
{
    PacketSlot *s = PH_Slot(pkt);
    if (s->nLists == 0)
        return 0;
    int at = s->lists[s->nLists - 1];
    int len = s->pos - (at + 1);
    if (len > 0x3FFF)
        return -1;
    s->nLists--;
    // The length needs a second byte, so the contents move up by one; PB_AddTag kept that room
    // free. For 200 bytes the length becomes C8 01. Outer lists start earlier and close later, so
    // their positions hold and their lengths include the extra byte.
    if (len > 127) {
        memmove(pkt + at + 2, pkt + at + 1, size_t(len));
        pkt[at] = uint8_t((len & 0x7F) | 0x80);
        pkt[at + 1] = uint8_t(len >> 7);
        s->pos++;
        s->cmdLen++;
        sync_lengths(s);
    } else {
        pkt[at] = uint8_t(len);
    }
    return len;
}

// For verb 3 the data must already lie behind the command's header; this adds its size, 15 bits
// counting as 2 bytes. Call it once per command, as another call would add the size again. For
// other verbs it closes the lists still open and ignores bits.
int PB_FinishCmd(uint8_t *pkt, int bits)
{
    PacketSlot *s = PH_Slot(pkt);
    if (s->verb == 3) {
        if (bits < 0 || bits > 32767)
            return -1;
        int bytes = (bits + 7) / 8;
        if (s->pos + bytes > PKT_BUF_SIZE)
            return -1;
        put16(pkt + s->cmdStart + 3, uint32_t(bits));
        s->pos = uint16_t(s->pos + bytes);
        s->cmdLen = uint16_t(s->cmdLen + bytes);
        sync_lengths(s);
        return s->cmdLen;
    }
    while (s->nLists > 0)
        if (PB_FinishList(pkt) < 0)
            return -1;
    return s->cmdLen;
}

// Sets the slot up for PP_ParseCmd and must come before it. An end that does not reach beyond the
// header is no error: the first PP_ParseCmd then finds nothing and returns 0.
int PP_ParseHdr(uint8_t *pkt)
{
    PacketSlot *s = PH_Slot(pkt);
    int len = get16(pkt);
    if (len < 7 || len > 1024)
        return VB_MALFORMED;
    // The slot holds 1024 bytes: a length word of 1023 or 1024 cannot be
    // all there, and its last commands fail as running past the end.
    int end = len + 2 > PKT_BUF_SIZE ? PKT_BUF_SIZE : len + 2;
    s->end = uint16_t(end);
    s->pktLen = uint16_t(len);
    s->flags = pkt[2] & 0x7F;
    // PP_ParseGetCmdNew charges its reply to this channel.
    s->destChan = pkt[4];
    s->pos = PKT_HDR_LEN;
    s->cmdStart = PKT_HDR_LEN;
    s->nLists = 0;
    return 0;
}

// Handles one command a call: VB_MORE asks for another call, 0 means the packet is done, and other
// values are errors or the handler's own codes.
int PP_ParseCmd(void *rec, uint8_t *pkt, const CPI_Entry *table)
{
    PacketSlot *s = PH_Slot(pkt);
    int p = s->pos;
    if (p >= s->end)
        return 0;
    if (p + 3 > s->end)
        return VB_MALFORMED;
    int clen = get16(pkt + p);
    int cmdEnd = p + 2 + clen;
    if (clen < 2 || cmdEnd > s->end)
        return VB_MALFORMED;
    int verb = pkt[p + 2];
    int q = p + 3;
    s->cmdStart = uint16_t(p);
    s->cmdLen = uint16_t(clen);
    s->verb = uint8_t(verb);
    s->spec = 0;
    s->stream = 0;
    if (verb == 3) {
        if (clen < 5)
            return VB_MALFORMED;
        int bits = get16(pkt + p + 3);
        // Here valLen counts bits; for tags it counts bytes.
        s->valLen = uint16_t(bits);
        s->stream = get16(pkt + p + 5);
        q = p + 7;
        if ((bits + 7) / 8 > cmdEnd - q)
            return VB_MALFORMED;
    } else if (has_spec(verb)) {
        int spec = get_ext(pkt, &q, cmdEnd);
        if (spec < 0)
            return VB_MALFORMED;
        s->spec = uint16_t(spec);
    }
    s->tagStart = uint16_t(q);
    s->nLists = 0;
    int r = 0;
    // The verb is the index, so a table needs rows 0 to 10. A command without a handler is
    // skipped.
    if (verb <= 10 && table && table[verb].handler) {
        r = table[verb].handler(rec, pkt);
        // A handler that kept the packet (or freed it) owns it now: nothing
        // of the slot is touched any more.
        if (r == VB_NOTNOW || r == VB_KEPT)
            return r;
    }
    // Moves on before a handler's code is returned, so the next call takes the following command.
    // After VB_NOTNOW pos has not moved and the same command comes again.
    s->pos = uint16_t(cmdEnd);
    if (r)
        return r;
    return cmdEnd < s->end ? VB_MORE : 0;
}

// Binary search over rows 1 to the count in the header row. The end row of an empty table must
// have type 0, because its type is read as that count.
const TPI_Entry *PP_FindTag(TPI_Entry *table, int id)
{
    if (!table)
        return nullptr;
    sort_table(table);
    int lo = 1, hi = table[0].type;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        if (table[mid].id == id)
            return &table[mid];
        if (table[mid].id < id)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return nullptr;
}

// Call it from a handler, while the slot still describes the command PP_ParseCmd found. Verb 3
// carries data and no tags.
int PP_ParseAllTags(void *rec, uint8_t *pkt, TPI_Entry *table)
{
    PacketSlot *s = PH_Slot(pkt);
    if (s->verb == 3)
        return 0;
    return parse_range(rec, pkt, table, s->tagStart, s->cmdStart + 2 + s->cmdLen, 0, nullptr);
}

// Builds the answer in the caller's packet, with the two addresses swapped. The reply is finished
// even when parsing fails, and sending or freeing it is left to the caller.
int PP_ParseGetCmdOld(void *rec, uint8_t *pkt, TPI_Entry *table, uint8_t *reply)
{
    PacketSlot *s = PH_Slot(pkt);
    PhAddr to = PP_Reply(pkt), from = PP_Dest(pkt);
    PB_FormHeader(reply, s->flags, &to, &from);
    PB_AddCmd(reply, 8, 124);
    int r = parse_range(rec, pkt, table, s->tagStart, s->cmdStart + 2 + s->cmdLen, 0, reply);
    PB_FinishCmd(reply, 0);
    return r;
}

int PP_ParseGetCmdNew(void *rec, uint8_t *pkt, TPI_Entry *table)
{
    PacketSlot *s = PH_Slot(pkt);
    PhAddr to = PP_Reply(pkt), from = PP_Dest(pkt);
    uint8_t *reply = PH_AllocPacketRequired(s->destChan, s->flags, &to, &from);
    // Without a reply packet no tag is parsed and no hook runs, yet the command counts as done.
    if (!reply)
        return 0;
    PB_AddCmd(reply, 8, 124);
    int r = parse_range(rec, pkt, table, s->tagStart, s->cmdStart + 2 + s->cmdLen, 0, reply);
    PB_FinishCmd(reply, 0);
    // A failed parse skips the queueing, so the unsent reply is freed here. If queueing fails the
    // reply is freed too, and the result is still 0. Once queued, the packet is no longer this
    // function's.
    if (r != 0 || PH_PutPacket(reply) != 0) {
        PH_FreePacket(reply);
        return r;
    }
    return 0;
}

} // extern "C"
