// Board packet reader and packet input.
//
// Received packets come from outside the process: every length is checked
// against the bytes actually received before anything is read, integers of
// the ext-byte and ext-short codings are read only within their field and
// only up to the groups a 32-bit value needs, and a command, tag or value
// that runs past its container is a parse error (APIERR_PACKET_PARSE), never
// a read past the buffer.
#include <cstdio>
#include <cstring>

#include "async.h"
#include "compat_call.h"
#include "pktcodec.h"
#include "tovk_cc.h"

namespace pyrn::pkt {

// Decodes a value held in 7-bit groups, lowest group first, where bit 7 of a byte says that
// another follows. C8 01 gives 0x48 + (1 << 7) = 200, and FF FF FF FF 0F gives 0xFFFFFFFF. Padding
// such as 80 00 is accepted as 0. Cursor and value are written only on success, so a caller that
// gets false still stands at the start of the bad value.
bool read_ext_byte(const unsigned char **cur, const unsigned char *end, uint32_t *value)
{
    const unsigned char *p = *cur;
    uint32_t v = 0;
    for (int group = 0; group < TOVK_EXT_BYTE_MAX_GROUPS; ++group) {
        if (p >= end)
            return false;  // truncated
        const unsigned char b = *p++;
        // The fifth group holds bits 28 to 31 only.
        if (group == TOVK_EXT_BYTE_MAX_GROUPS - 1 && (b & 0xF0) != 0)
            return false;
        v |= uint32_t(b & 0x7F) << (7 * group);
        if ((b & 0x80) == 0) {
            *cur = p;
            *value = v;
            return true;
        }
    }
    return false;  // overlong
}

// The same scheme over 16-bit words: 15 value bits each, bit 15 for continuation. The words
// 0x8001, 0x0002 give 1 + (2 << 15) = 65537. As in read_ext_byte, nothing is written back unless
// the whole value was read.
bool read_ext_short(const unsigned char **cur, const unsigned char *end, uint32_t *value)
{
    const unsigned char *p = *cur;
    uint32_t v = 0;
    for (int group = 0; group < TOVK_EXT_SHORT_MAX_GROUPS; ++group) {
        // A word needs two bytes, so a single byte left before the end counts as truncation and is
        // not read.
        if (end - p < 2)
            return false;
        const uint32_t w = get_u16(p);
        p += 2;
        // The mask also covers bit 15, so a third word that asks for a fourth is refused here
        // together with one whose value would not fit in 32 bits.
        if (group == TOVK_EXT_SHORT_MAX_GROUPS - 1 && (w & 0xFFFC) != 0)
            return false;  // the third group holds bits 30 and 31 only
        v |= (w & 0x7FFF) << (15 * group);
        if ((w & 0x8000) == 0) {
            *cur = p;
            *value = v;
            return true;
        }
    }
    return false;
}

}  // namespace pyrn::pkt

using namespace pyrn::pkt;

namespace {

// Logs the failing item and records the parse error in the block. The -1 is a convenience for
// callers that return it; a caller with another failure value ignores it.
int parse_error(args_packet *args, const char *what)
{
    _tovk_parse_err(what);
    set_res(args, ZQ_STATUS_ERROR, APIERR_PACKET_PARSE);
    return -1;
}

// Reads the header at p (len bytes). Under packet version 0 the address
// bytes are taken one at a time while bit 7 is set, at most four, and the
// rest are zero. Returns the header's size, or 0 when it does not fit.
size_t read_header(const unsigned char *p, uint32_t len, uint32_t *length, uint32_t *flags,
                   m_tovk_addr *dest, m_tovk_addr *reply)
{
    // A packet of ten bytes or fewer is refused under either packet version, even where short
    // version 0 addresses would fit. This also guarantees that the length and flags fields can be
    // read further down.
    if (len <= 10)
        return 0;
    const unsigned char *end = p + len;
    const unsigned char *q = p + TOVK_PKT_OFF_DEST;
    uint8_t addr[2][4];
    for (auto &a : addr) {
        // A version 0 address may stop after its first byte, so the bytes it does not send have to
        // be zero beforehand.
        std::memset(a, 0, 4);
        if (_tovk_pkt_version != 0) {
            if (end - q < 4)
                return 0;
            std::memcpy(a, q, 4);
            q += 4;
        } else {
            // The fourth byte ends the address whatever its bit 7 says. For example 81 02 is
            // stored as 81 02 00 00 and takes two bytes, so the header's size depends on the
            // packet and must be taken from the return value.
            for (int i = 0; i < 4; ++i) {
                if (q >= end)
                    return 0;
                a[i] = *q++;
                if ((a[i] & TOVK_ADDR_MORE) == 0)
                    break;
            }
        }
    }
    *length = get_u16(p);
    *flags = p[TOVK_PKT_OFF_FLAGS];
    // The outputs are written only after both addresses have been read, so a refused header leaves
    // the caller's variables alone. All bounds come from len, the count of bytes received, and not
    // from the packet's own length field.
    std::memcpy(dest, addr[0], 4);
    std::memcpy(reply, addr[1], 4);
    return static_cast<size_t>(q - p);
}

}  // namespace

extern "C" {

// Only logs; the result block is not touched, so each caller has to report the failure itself. No
// line is at hand in the parsers, hence the nullptr.
void _tovk_parse_err(const char *text)
{
    _tovk_debug(nullptr, TOVK_DBG_ERROR, "Parse error on: %s", text);
}

// The caller must have enough readable bytes at the cursor for a value of the full group count,
// unless the value ends earlier. Callers that know where their data ends use the bounded form.
uint32_t _tovk_parseextbyte(unsigned char **cursor)
{
    // No end is known here: the value is read up to its group limit.
    uint32_t v = 0;
    const unsigned char *p = *cursor;
    const unsigned char *end = p + TOVK_EXT_BYTE_MAX_GROUPS;
    // A refused value yields 0 and the cursor skips the full group count, so a caller stepping
    // through a buffer still moves on. FF FF FF FF 1F, whose last group is too large, gives 0 and
    // moves five bytes.
    if (!read_ext_byte(&p, end, &v)) {
        *cursor += TOVK_EXT_BYTE_MAX_GROUPS;
        return 0;
    }
    *cursor = const_cast<unsigned char *>(p);
    return v;
}

// The 16-bit counterpart of _tovk_parseextbyte, with the same precondition on readable bytes and
// the same 0 and full skip for a refused value.
uint32_t _tovk_parseextshort(unsigned char **cursor)
{
    uint32_t v = 0;
    const unsigned char *p = *cursor;
    const unsigned char *end = p + 2 * TOVK_EXT_SHORT_MAX_GROUPS;
    if (!read_ext_short(&p, end, &v)) {
        *cursor += 2 * TOVK_EXT_SHORT_MAX_GROUPS;
        return 0;
    }
    *cursor = const_cast<unsigned char *>(p);
    return v;
}

// Returns 1 and moves the cursor, or returns 0 with both cursor and value unchanged. Unlike the
// unbounded form, it lets the caller tell a real 0 from a bad value.
int _tovk_parseextbyte_bounded(unsigned char **cursor, const unsigned char *end, uint32_t *value)
{
    const unsigned char *p = *cursor;
    if (!read_ext_byte(&p, end, value))
        return 0;
    *cursor = const_cast<unsigned char *>(p);
    return 1;
}

int _tovk_parseextshort_bounded(unsigned char **cursor, const unsigned char *end, uint32_t *value)
{
    const unsigned char *p = *cursor;
    if (!read_ext_short(&p, end, value))
        return 0;
    *cursor = const_cast<unsigned char *>(p);
    return 1;
}

// Reads an n-byte integer, lowest byte first. Bytes beyond the fourth are skipped but not stored,
// since they would not fit: 34 12 00 00 99 with n = 5 gives 0x1234 and moves five bytes. For n of
// zero or less the result is 0 and the cursor stays.
uint32_t _tovk_parsenbytes(unsigned char **cursor, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        if (i < 4)
            v |= uint32_t((*cursor)[i]) << (8 * i);
    }
    if (n > 0)
        *cursor += n;
    return v;
}

// On success the cursor moves to the first command; on failure it stays and 0 is returned. The
// distance is the size read_header found, because version 0 headers vary in length.
int _tovk_parsepktheader(unsigned char **cursor, uint32_t pkt_len, uint32_t *length,
                         uint32_t *flags, m_tovk_addr *dest, m_tovk_addr *reply)
{
    const size_t n = read_header(*cursor, pkt_len, length, flags, dest, reply);
    if (n == 0)
        return 0;
    *cursor += n;
    return 1;
}

// Steps through the commands of a packet, with cmd_pos and cmd_len as the iteration state. A null
// cmd_pos starts at the header; otherwise the step goes from the current command to the one after
// it. Returns 1 for a command, 0 at the exact end of the packet and -1 for a parse error. Flags,
// addresses and facility are set on the first step only, so the caller must keep them between
// calls.
int _tovk_getcmdfrompkt(unsigned char *pkt, uint32_t pkt_len, uint32_t *flags, m_tovk_addr *dest,
                        m_tovk_addr *reply, uint32_t *facility, unsigned char **cmd_pos,
                        uint32_t *cmd_len, uint32_t fac_from_dest)
{
    const unsigned char *end = pkt + pkt_len;
    unsigned char *next;
    if (*cmd_pos == nullptr) {
        uint32_t length;
        const size_t n = read_header(pkt, pkt_len, &length, flags, dest, reply);
        if (n == 0) {
            _tovk_parse_err("packet header");
            return -1;
        }
        const uint8_t *d = &dest->mm_bFacility;
        const uint8_t *r = &reply->mm_bFacility;
        // The flag selects the reply address as the source of the facility. Under version 0 the
        // reply address is used even without the flag unless fac_from_dest is set, and bit 7,
        // which there only marks a following address byte, is masked off.
        if (_tovk_pkt_version != 0)
            *facility = (*flags & TOVK_PKT_FLAG_REPLY_FAC) ? *r : *d;
        else
            *facility = ((*flags & TOVK_PKT_FLAG_REPLY_FAC) || !fac_from_dest ? *r : *d) &
                        TOVK_ADDR_7BIT_MASK;
        next = pkt + n;
    } else {
        // The position comes back from the caller, so it is checked again. The length is compared
        // with the bytes remaining, not added to the pointer first, so no pointer outside the
        // packet is ever formed.
        if (*cmd_pos < pkt || *cmd_pos > end ||
            *cmd_len > static_cast<size_t>(end - *cmd_pos)) {
            _tovk_parse_err("getting command from packet");
            return -1;
        }
        next = *cmd_pos + *cmd_len;
    }
    // Ending exactly at the packet's end is the normal finish. The position is left as it was, so
    // a further call from the last command gives 0 again.
    if (next == end)
        return 0;
    // A command must hold its length field and end within the packet; one
    // that claims more bytes than remain is refused here, before anybody
    // reads it.
    if (end - next < 2 || get_u16(next) + 2u > static_cast<size_t>(end - next)) {
        _tovk_parse_err("getting command from packet");
        return -1;
    }
    *cmd_pos = next;
    *cmd_len = get_u16(next) + 2;
    return 1;
}

// Splits one command into verb, verb-specific head and the remaining tag bytes. Returns 0 on
// success and 1 on error, and writes the outputs only on success. For a DATA command the tag
// outputs describe the data bytes instead.
int _tovk_parsecmd(unsigned char *cmd, uint32_t cmd_len, uint32_t *verb, uint32_t *data_bits,
                   uint32_t *specifier, unsigned char **tags, uint32_t *tags_len)
{
    // At least a length field and a verb are needed, and the field must agree exactly with the
    // length passed in; the size test comes first so that the field can be read at all.
    if (cmd_len < 3 || get_u16(cmd) != cmd_len - 2) {
        _tovk_parse_err("command");
        return 1;
    }
    const unsigned char *end = cmd + cmd_len;
    const unsigned char *p = cmd + TOVK_CMD_OFF_VERB;
    const uint32_t v = *p++;
    uint32_t bits = 0;
    uint32_t specv = 0;
    switch (v) {
    case TOVK_VERB_START:
    case TOVK_VERB_FINISH:
    case TOVK_VERB_EVENT:
    case TOVK_VERB_REQUEST:
        if (!read_ext_byte(&p, end, &specv)) {
            _tovk_parse_err("command");
            return 1;
        }
        break;
    case TOVK_VERB_DATA:
        // The data must hold the bits the command claims.
        if (end - p < 4 || (static_cast<size_t>(get_u16(p)) + 7) / 8 >
                               static_cast<size_t>(end - p - 4)) {
            _tovk_parse_err("command");
            return 1;
        }
        bits = get_u16(p);
        specv = get_u16(p + 2);
        p += 4;
        break;
    // Other verbs have no head of their own, so their tags start right after the verb byte and the
    // specifier is reported as 0.
    default:
        break;
    }
    *verb = v;
    *data_bits = bits;
    *specifier = specv;
    *tags = const_cast<unsigned char *>(p);
    *tags_len = static_cast<uint32_t>(end - p);
    return 0;
}

// Takes one tag off the front of the list and moves the cursor to the next. Returns 1 for a tag, 0
// when no bytes are left and -1 on a parse error, with all outputs untouched in the last two
// cases. Outside GET, the bytes 03 05 tt 2A, with tt a one-byte type, give length 3, id 5 and a
// one-byte value 2A, and use up four bytes.
int _tovk_gettaggedvalues(unsigned char **tag_cursor, uint32_t *bytes_left, uint32_t *tag_len,
                          uint32_t *tag_id, uint32_t *tag_type, uint32_t *value_len,
                          unsigned char **value_pos, uint32_t verb)
{
    if (*bytes_left == 0)
        return 0;
    const unsigned char *p = *tag_cursor;
    const unsigned char *end = p + *bytes_left;
    uint32_t len, id, type = 0;
    if (!read_ext_byte(&p, end, &len) || len > static_cast<size_t>(end - p)) {
        _tovk_parse_err("getting tagged values");
        return -1;
    }
    // From here on the tag's own end is the limit, not the list's, so an id or type that runs on
    // cannot take bytes from the following tag.
    const unsigned char *tag_end = p + len;
    if (!read_ext_byte(&p, tag_end, &id)) {
        _tovk_parse_err("getting tagged values");
        return -1;
    }
    // A GET names variables without giving values, so its tags hold no type or value. The same
    // bytes therefore read differently under another verb, and the verb passed in must be that of
    // the command the tags came from.
    if (verb == TOVK_VERB_GET) {
        *value_pos = nullptr;
        *value_len = 0;
    } else {
        if (!read_ext_byte(&p, tag_end, &type)) {
            _tovk_parse_err("getting tagged values");
            return -1;
        }
        *value_pos = const_cast<unsigned char *>(p);
        *value_len = static_cast<uint32_t>(tag_end - p);
    }
    *tag_len = len;
    *tag_id = id;
    *tag_type = type;
    *bytes_left -= static_cast<uint32_t>(tag_end - *tag_cursor);
    *tag_cursor = const_cast<unsigned char *>(tag_end);
    return 1;
}

// Reads a single integer from the front of a value and leaves the rest for another call, so a
// four-byte value of two-byte elements can be read in two calls. Returns 0 on success, 1 for a
// truncated or unreadable value and 2 for a plain list type, which is not an integer. Nothing is
// written unless it returns 0.
int _tovk_parsetaggedvalueint(unsigned char **value_cursor, uint32_t *value_len, uint32_t type,
                              uint32_t *taken, uint32_t *value)
{
    const unsigned char *p = *value_cursor;
    const unsigned char *end = p + *value_len;
    const uint32_t size_class = type & TOVK_TYPE_SIZE_MASK;
    uint32_t v = 0;
    uint32_t elem;
    if (type & TOVK_TYPE_EXT) {
        if (size_class == TOVK_TYPE_BYTE) {
            elem = 1;
            if (!read_ext_byte(&p, end, &v))
                return 1;
        } else if (size_class == TOVK_TYPE_SHORT) {
            elem = 2;
            if (!read_ext_short(&p, end, &v))
                return 1;
        } else {
            return 1;
        }
    } else {
        // The list class has no element size and must be turned away before it is used as an index
        // into the table.
        if (size_class == TOVK_TYPE_LIST)
            return 2;
        static const uint32_t sizes[3] = {1, 2, 4};
        elem = sizes[size_class];
        if (*value_len < elem)
            return 1;
        // The bytes are joined one by one, lowest first, so neither the alignment of the value nor
        // the byte order of the host matters.
        for (uint32_t i = 0; i < elem; ++i)
            v |= uint32_t(p[i]) << (8 * i);
        p += elem;
    }
    // Four-byte elements already fill the result and need no extension. The extension looks only
    // at the low 8 or 16 bits, whatever the ext coding delivered above them.
    if (type & TOVK_TYPE_SIGNED) {
        // Sign extension by element size; an ext-byte integer counts as one
        // byte, so C8 01 (200) reads as -56.
        if (elem == 1)
            v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v & 0xFF)));
        else if (elem == 2)
            v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v & 0xFFFF)));
    }
    const uint32_t used = static_cast<uint32_t>(p - *value_cursor);
    *value_cursor += used;
    *value_len -= used;
    *taken = used;
    *value = v;
    return 0;
}

// Block form of _tovk_parseextbyte: ext_ptr is both input and cursor, so repeated calls read
// consecutive values. Only a null pointer is reported as an error in the block.
uint32_t TovkIntParseExtByte(args_packet *args)
{
    if (args->ext_ptr == nullptr) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return 0;
    }
    // The block is packed: its fields are worked on through locals.
    unsigned char *cur = args->ext_ptr;
    const uint32_t v = _tovk_parseextbyte(&cur);
    args->ext_ptr = cur;
    return v;
}

uint32_t TovkIntParseExtShort(args_packet *args)
{
    if (args->ext_ptr == nullptr) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return 0;
    }
    unsigned char *cur = args->ext_ptr;
    const uint32_t v = _tovk_parseextshort(&cur);
    args->ext_ptr = cur;
    return v;
}

// ext_size gives the number of bytes to consume, not a limit on what may be read, and ext_ptr
// moves on by that number.
uint32_t TovkIntParseNbytes(args_packet *args)
{
    if (args->ext_ptr == nullptr) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return 0;
    }
    unsigned char *cur = args->ext_ptr;
    const uint32_t v = _tovk_parsenbytes(&cur, static_cast<int>(args->ext_size));
    args->ext_ptr = cur;
    return v;
}

// Returns 1 or 0, and moves pkt_buf past the header on success. Despite its name, hdr_len receives
// the packet's own length field, not the size of the header.
int TovkIntParsePktHeader(args_packet *args)
{
    if (args->pkt_buf == nullptr) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return 0;
    }
    unsigned char *cur = args->pkt_buf;
    uint32_t length, flags;
    m_tovk_addr dest, reply;
    if (!_tovk_parsepktheader(&cur, args->pkt_len, &length, &flags, &dest, &reply)) {
        parse_error(args, "packet header");
        return 0;
    }
    args->pkt_buf = cur;
    args->hdr_len = length;
    args->pkt_flags = flags;
    args->dest = dest;
    args->reply = reply;
    return 1;
}

int TovkIntGetCmdFromPkt(args_packet *args)
{
    if (args->pkt_buf == nullptr) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return -1;
    }
    // The locals start from the block's values because from the second command on the step below
    // leaves flags, addresses and facility alone; uninitialised locals would be copied back over
    // good values.
    uint32_t flags = args->pkt_flags, facility = args->facility, cmd_len = args->cmd_len;
    m_tovk_addr dest = args->dest, reply = args->reply;
    unsigned char *cmd = args->cmd_ptr;
    const int r = _tovk_getcmdfrompkt(args->pkt_buf, args->pkt_len, &flags, &dest, &reply,
                                      &facility, &cmd, &cmd_len, args->fac_from_dest);
    // On a parse error only the result changes. The block still describes the previous command,
    // and the caller has to stop, since a repeated call would meet the same bytes again.
    if (r < 0) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_PACKET_PARSE);
        return r;
    }
    args->pkt_flags = flags;
    args->dest = dest;
    args->reply = reply;
    args->facility = facility;
    args->cmd_ptr = cmd;
    args->cmd_len = cmd_len;
    return r;
}

// Fills in the tag fields that TovkIntGetTaggedValues then works through, so it must run first.
// Failure is -1 for a missing command and 1 for a malformed one; callers have to test for nonzero,
// not for a negative value.
int TovkIntParseCmd(args_packet *args)
{
    if (args->cmd_ptr == nullptr) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return -1;
    }
    uint32_t verb, bits, specv, tags_len;
    unsigned char *tags;
    if (_tovk_parsecmd(args->cmd_ptr, args->cmd_len, &verb, &bits, &specv, &tags, &tags_len) != 0) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_PACKET_PARSE);
        return 1;
    }
    args->verb = verb;
    args->data_bits = bits;
    args->specifier = specv;
    args->tag_ptr = tags;
    args->tags_left = tags_len;
    return 0;
}

int TovkIntGetTaggedValues(args_packet *args)
{
    // Checked before the pointer, so a block with no tags ends the caller's loop quietly instead
    // of raising a parameter error.
    if (args->tags_left == 0)
        return 0;
    if (args->tag_ptr == nullptr) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return -1;
    }
    unsigned char *cur = args->tag_ptr, *value;
    uint32_t left = args->tags_left, len, id, type, value_len;
    // tags_left is nonzero here, so the result is either 1, with every local filled in, or
    // negative. The verb from TovkIntParseCmd decides whether the tags are read with types and
    // values.
    const int r = _tovk_gettaggedvalues(&cur, &left, &len, &id, &type, &value_len, &value,
                                        args->verb);
    if (r < 0) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_PACKET_PARSE);
        return r;
    }
    args->tag_ptr = cur;
    args->tags_left = left;
    args->tag_len = len;
    args->tag_id = id;
    args->tag_type = type;
    args->tag_data_len = value_len;
    args->tag_data_ptr = value;
    return r;
}

// Moves tag_data_ptr past the integer, so a repeated call reads the next one. Callers that still
// need the start of the value work on a copy of the block, as TovkIntGetVar does. Since 0 is also
// a valid value, a failure shows only in the result status.
uint32_t TovkIntParseTaggedValueInt(args_packet *args)
{
    if (args->tag_data_ptr == nullptr) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return 0;
    }
    uint32_t v = 0, taken = 0, left = args->tag_data_len;
    unsigned char *cur = args->tag_data_ptr;
    const int r = _tovk_parsetaggedvalueint(&cur, &left, args->tag_type, &taken, &v);
    args->tag_data_ptr = cur;
    args->tag_data_len = left;
    // After a failed read the position is unchanged and int_size is 0.
    args->int_size = taken;
    if (r != 0) {
        _tovk_parse_err("integer tagged value");
        set_res(args, ZQ_STATUS_ERROR, APIERR_PACKET_PARSE);
        return 0;
    }
    return v;
}

// Public forms: the version check of the compatibility layer (the packet
// block has one layout for every API version), then the implementation.
#define PKT_CALL(name, fail, expr) \
    pyrn::compat::call(args_packet_compat_info, nullptr, args, name, fail, pyrn::compat::Exit::full, \
                       [&](args_packet *a) { return (expr); })
// Both macros expect the enclosing function's parameter to be called args, while the expression
// must use a, the block passed into the lambda. This form adds a dummy 0, because the lambda has
// to return a value.
#define PKT_CALL_VOID(name, stmt) \
    (void)pyrn::compat::call(args_packet_compat_info, nullptr, args, name, 0, pyrn::compat::Exit::full, \
                             [&](args_packet *a) { stmt; return 0; })

uint32_t TovkParseExtByte(args_packet *args) { return PKT_CALL("ZfkParseExtByte", 0u, TovkIntParseExtByte(a)); }
uint32_t TovkParseExtShort(args_packet *args) { return PKT_CALL("ZfkParseExtShort", 0u, TovkIntParseExtShort(a)); }
uint32_t TovkParseNbytes(args_packet *args) { return PKT_CALL("ZfkParseNbytes", 0u, TovkIntParseNbytes(a)); }
uint32_t TovkParseTaggedValueInt(args_packet *args)
{
    return PKT_CALL("ZfkParseTaggedValueInt", 0u, TovkIntParseTaggedValueInt(a));
}
int TovkParsePktHeader(args_packet *args) { return PKT_CALL("ZfkParsePktHeader", -1, TovkIntParsePktHeader(a)); }
int TovkGetCmdFromPkt(args_packet *args) { return PKT_CALL("ZfkGetCmdFromPkt", -1, TovkIntGetCmdFromPkt(a)); }
int TovkParseCmd(args_packet *args) { return PKT_CALL("ZfkParseCmd", -1, TovkIntParseCmd(a)); }
int TovkGetTaggedValues(args_packet *args) { return PKT_CALL("ZfkGetTaggedValues", -1, TovkIntGetTaggedValues(a)); }

}  // extern "C"

// ---------------------------------------------------------------------------
// Packet input: receive, receive and dispatch, one command at a time, wait
// for a given command, and the queue clears.
// ---------------------------------------------------------------------------

namespace {

// Marks the failure in both places: the result for this call, and the operation error bit in the
// line's Reset_status. It returns the receive code so that callers can fail in one statement.
int rcv_fail(LINE_STRUCT *line, args_packet *args, uint32_t code)
{
    set_res(args, ZQ_STATUS_ERROR, code);
    line->Reset_status |= TOVK_RS_OP_ERROR;
    return TOVK_RCV_NONE;
}

void dump_packet(LINE_STRUCT *line, const unsigned char *pkt, uint32_t len)
{
    _tovk_debug(line, TOVK_DBG_ERROR, "Parse error, packet bytes follow");
    // Each byte prints as three characters, so 16 bytes and the terminator fill the buffer
    // exactly. A 20-byte packet comes out as a row of 16 and a row of 4.
    char text[16 * 3 + 1];
    for (uint32_t i = 0; i < len; i += 16) {
        size_t n = 0;
        for (uint32_t j = i; j < len && j < i + 16; ++j)
            n += static_cast<size_t>(std::snprintf(text + n, sizeof(text) - n, "%02X ", pkt[j]));
        text[n] = '\0';
        _tovk_debug(line, TOVK_DBG_ERROR, "%s", text);
    }
}

// Hands out a packet put back by an earlier receive. A bulk receive wants
// the data of a DATA command without its 18-byte head; the head is read only
// when the packet holds all of it.
int take_put_back(LINE_STRUCT *line, args_packet *args)
{
    unsigned char *buf = line->Saved_data_buf;
    const uint32_t size = line->Saved_data_size;
    // The saved packet is detached first so that it is delivered once. The block then points at
    // the saved buffer itself; whatever buffer the caller supplied is not filled.
    line->Saved_data_buf = nullptr;
    line->Saved_data_size = 0;
    args->pkt_buf = buf;
    args->pkt_len = size;
    if (args->bulk) {
        // Within the head the verb is at offset 13, the bit count at 14 and the stream number at
        // 16. Any other packet is delivered whole, and bulk is cleared so that the caller knows to
        // parse it.
        if (size >= TOVK_BULK_HEAD_LEN && buf[13] == TOVK_VERB_DATA) {
            args->data_bits = get_u16(buf + 14);
            args->var_value = get_u16(buf + 16);
            args->pkt_buf = buf + TOVK_BULK_HEAD_LEN;
            args->pkt_len = size - TOVK_BULK_HEAD_LEN;
        } else {
            args->bulk = 0;
        }
    }
    return TOVK_RCV_TAKEN;
}

}  // namespace

extern "C" {

// Receives one packet without dispatching it. Packets kept from earlier come before anything new
// from the driver, which preserves their order. On TOVK_RCV_TAKEN pkt_buf and pkt_len describe
// what was received; otherwise the reason is in the result.
int TovkIntReceivePkt(LINE_STRUCT *line, args_packet *args)
{
    if (args->async_lp != nullptr)
        return pyrn::async::receive_pkt(line, args);
    if (async_refused(line, args, true))
        return TOVK_RCV_NONE;
    // A speech data callback is running on this line: nothing is received.
    if (line->in_speech_callback) {
        set_res(args, ZQ_STATUS_TIMEOUT, 0);
        return TOVK_RCV_NONE;
    }
    if (args->pkt_len != 0 && args->pkt_buf == nullptr)
        return rcv_fail(line, args, APIERR_BADPARAMETER);
    // take_put_back reads only the line's saved buffer, so take_held must have placed a packet
    // there when it returns true.
    if (line->Saved_data_buf != nullptr || take_held(line))
        return take_put_back(line, args);

    // The deadline is fixed once, before the loop, so a receive restarted after an interruption
    // gets only the time still left.
    const Deadline deadline = Deadline::resolve(line, args->timeout);
    // Without a caller's buffer the packet lands in the line's own, where the next receive that
    // also uses it overwrites the contents.
    if (args->pkt_buf == nullptr) {
        args->pkt_buf = line->rcv_buf;
        args->pkt_len = sizeof(line->rcv_buf);
    }
    const uint32_t buf_size = args->pkt_len;
    tovk_send_rcv rec;
    for (;;) {
        // The record carries both the request and the answer, so it is rebuilt for each attempt.
        // The capacity comes from buf_size because pkt_len is later replaced by the received
        // length.
        std::memset(&rec, 0, sizeof(rec));
        rec.hSession = line->session_handle;
        rec.msg = args->pkt_buf;
        rec.msg_len = buf_size;
        rec.timeout = deadline.left();
        rec.flags = args->bulk ? TOVK_MSG_FLAG_BULK : 0;
        if (_tovk_sysdep_ioctl(line, TOVK_MSG_RECEIVE, &rec) < 0) {
            ioctl_failed(line, args, "MSG_RECEIVE");
            return TOVK_RCV_NONE;
        }
        // An interrupted receive that already delivered bytes counts as a success; retrying it
        // would overwrite those bytes and lose the packet.
        if (rec.err == GDI_STS_OK || (rec.err == GDI_STS_INTR && rec.msg_len != 0)) {
            if (rec.msg_len > buf_size)  // never more than the buffer holds
                return rcv_fail(line, args, APIERR_INSUFF_BUFFER);
            args->pkt_len = rec.msg_len;
            // Bulk delivery has to be both requested and confirmed by the driver. Addresses, bit
            // count and stream then come from the record. Otherwise an ordinary packet arrived,
            // and clearing bulk tells the caller so.
            if (args->bulk && (rec.flags & TOVK_MSG_FLAG_BULK)) {
                args->dest = rec.bulk_dest_addr;
                args->reply = rec.bulk_src_addr;
                args->data_bits = rec.bulk_bits;
                args->var_value = rec.bulk_stream;
            } else {
                _tovk_debug_pkt(line, args->pkt_buf, args->pkt_len, 0);
                args->bulk = 0;
            }
            return TOVK_RCV_TAKEN;
        }
        switch (rec.err) {
        case GDI_STS_NODATA:
            timeout_outcome(line, args, deadline.from_config);
            return TOVK_RCV_NONE;
        case GDI_STS_INTR:
            // Interrupted with nothing received: the continue restarts the outer loop, and only a
            // passed deadline turns the interruption into a timeout.
            if (!deadline.expired())
                continue;
            timeout_outcome(line, args, deadline.from_config);
            return TOVK_RCV_NONE;
        case GDI_STS_SIZE:
            return rcv_fail(line, args, APIERR_INSUFF_BUFFER);
        case GDI_STS_OVERFLOW:
            overrun(line, args, rec.msg_len);
            return TOVK_RCV_NONE;
        default:
            _tovk_debug(line, TOVK_DBG_ERROR, "Receive error %s", _tovk_gdi_sts_name(rec.err));
            _tovk_set_res_gdi_sts_int(&args->res, rec.err);
            // The general driver error is narrowed to a receive error; more specific codes from
            // the status mapping are kept.
            if (args->res.code == APIERR_DRV_IOCTL_ERR)
                args->res.code = APIERR_PACKET_RECEIVE;
            line->Reset_status |= TOVK_RS_OP_ERROR;
            return TOVK_RCV_NONE;
        }
    }
}

// Receives one packet and dispatches its commands in order until the packet ends or the dispatcher
// returns nonzero. The return value follows the result status, so a packet whose commands failed
// is reported as TOVK_RCV_NONE although it was received.
int TovkIntRcvProcessPkt(LINE_STRUCT *line, args_packet *args)
{
    _tovk_debug_func_entry(line, "ZfkRcvProcessPkt",
                           "timeout=%u,no_hangup=%d,pkt_buf=0x%p,pkt_len=%u,ignore_data=%d",
                           args->timeout, static_cast<int>(args->no_hangup),
                           static_cast<void *>(args->pkt_buf), args->pkt_len,
                           static_cast<int>(args->ignore_data));
    int r;
    if (args->async_lp != nullptr) {
        r = pyrn::async::rcv_process_pkt(line, args);
    } else if (async_refused(line, args, false)) {
        r = TOVK_RCV_NONE;
    } else if ((r = TovkIntReceivePkt(line, args)) == TOVK_RCV_TAKEN) {
        // A null position makes the first step start at the packet header instead of continuing
        // from a command of an earlier packet.
        args->cmd_ptr = nullptr;
        while (TovkIntGetCmdFromPkt(args) == 1) {
            if (TovkIntProcessCmd(line, args) != 0)
                break;
        }
        if (args->res.status == ZQ_STATUS_ERROR && args->res.code == APIERR_DATA) {
            // DATA for somebody else's receive: keep the packet for the next one.
            if (put_back(line, args->pkt_buf, args->pkt_len)) {
                // The packet is not lost, so the caller sees a timeout with code 0, meaning that
                // nothing arrived for it, and not an error.
                set_res(args, ZQ_STATUS_TIMEOUT, 0);
            } else {
                set_res(args, ZQ_STATUS_ERROR, APIERR_INSUFF_BUFFER);
                line->Reset_status |= TOVK_RS_PKT_TOO_LONG;
            }
        } else if (args->res.status == ZQ_STATUS_ERROR && args->res.code == APIERR_PACKET_PARSE) {
            dump_packet(line, args->pkt_buf, args->pkt_len);
        }
        r = args->res.status == ZQ_STATUS_OK ? TOVK_RCV_TAKEN : TOVK_RCV_NONE;
    }
    _tovk_debug_func_exit(line, "ZfkRcvProcessPkt", &args->res, "ret=%d", r);
    return r;
}

// Delivers one command per call. cmd_ptr carries the position from call to call, and a new packet
// is received only when it is null. With raw_cmds set the command is handed back undispatched.
int TovkIntRcvCmds(LINE_STRUCT *line, args_packet *args)
{
    if (args->async_lp != nullptr)
        return pyrn::async::rcv_cmds(line, args);
    if (async_refused(line, args, true))
        return TOVK_RCV_NONE;
    // reply_fac serves here as a mark that the caller's buffer has been recorded.
    // TovkIntReceivePkt replaces pkt_buf and pkt_len, so each new receive must start from the
    // recorded pair, or the buffer would appear to shrink to the last packet's length. A fresh
    // block must have the mark at 0.
    if (!args->reply_fac) {
        args->saved_pkt_buf = args->pkt_buf;
        args->saved_pkt_len = args->pkt_len;
        args->reply_fac = 1;
    }
    for (;;) {
        if (args->cmd_ptr == nullptr) {
            args->pkt_buf = args->saved_pkt_buf;
            args->pkt_len = args->saved_pkt_len;
            const int r = TovkIntReceivePkt(line, args);
            if (r != TOVK_RCV_TAKEN)
                return r;
        }
        if (TovkIntGetCmdFromPkt(args) == 1) {
            if (args->raw_cmds)
                return TOVK_RCV_TAKEN;
            TovkIntProcessCmd(line, args);
            return args->res.status == ZQ_STATUS_OK ? TOVK_RCV_TAKEN : TOVK_RCV_NONE;
        }
        // Both the end of the packet and a malformed command lead here; the status tells them
        // apart. After a normal end the position is cleared so that the next pass receives a new
        // packet.
        if (args->res.status != ZQ_STATUS_OK)
            return TOVK_RCV_NONE;
        args->cmd_ptr = nullptr;
        // A caller that only polls gets a timeout once the current packet is used up, not another
        // receive.
        if (args->timeout == 0) {
            set_res(args, ZQ_STATUS_TIMEOUT, 0);
            return TOVK_RCV_NONE;
        }
    }
}

// Waits for a command with the given facility, verb and specifier while other traffic is still
// handled. Returns 1 when found, 0 on timeout and -1 on failure. On success the block describes
// the command with its tags ready to be read.
int TovkIntWaitCmd(LINE_STRUCT *line, args_packet *args)
{
    if (args->async_lp != nullptr)
        return pyrn::async::wait_cmd(line, args);
    if (async_refused(line, args, false))
        return -1;
    // Every command received overwrites these fields of the block, so the wanted values have to be
    // saved before the first receive.
    const uint32_t facility = args->facility;
    const uint32_t verb = args->verb;
    const uint32_t specifier = args->specifier;
    const uint32_t timeout = args->timeout;
    const uint32_t raw_cmds = args->raw_cmds;
    const Deadline deadline = Deadline::resolve(line, timeout);
    bool found = false;
    bool timed_out = false;
    // DATA for somebody else's receive, kept until this wait ends.
    HeldList held;

    // Commands are taken undispatched so that the awaited one can be
    // recognised; every other command goes to the dispatcher here.
    args->raw_cmds = 1;
    for (;;) {
        args->timeout = deadline.left();
        if (TovkIntRcvCmds(line, args) != TOVK_RCV_TAKEN) {
            timed_out = args->res.status == ZQ_STATUS_TIMEOUT;
            break;
        }
        if (args->facility == facility) {
            if (TovkIntParseCmd(args) != 0) {
                // This path leaves the function directly, so it must do the closing work itself:
                // restore the two borrowed fields and pass on the held packets.
                line->Reset_status |= TOVK_RS_PARSE_ERROR;
                args->raw_cmds = raw_cmds;
                args->timeout = timeout;
                commit_held(line, &held);
                return -1;
            }
            if (args->verb == verb && args->specifier == specifier) {
                found = true;
                set_res(args, ZQ_STATUS_OK, 0);
                break;
            }
            if (verb == TOVK_VERB_EVENT && specifier == 1 && args->verb == TOVK_VERB_EVENT &&
                args->specifier == 16) {
                // Loop current lost while the channel state change was
                // awaited: the call is gone (its cause kept for the line's
                // release wait).
                _tovk_keep_release_cause(line, args);
                set_res(args, ZQ_STATUS_ERROR_HANGUP, 3);
                line->line_state = 0;
                line->Disconnect = 3;
                break;
            }
        }
        // Parsing on a copy keeps the block as it was received for the dispatcher. With
        // ignore_data set the test is skipped and DATA is dispatched like any other command.
        args_packet c = *args;
        if (!args->ignore_data && TovkIntParseCmd(&c) == 0 && c.verb == TOVK_VERB_DATA) {
            // Not ours: keep the packet from here on for the next receive
            // and go on waiting with the next packet.
            (void)hold_rest_of_packet(line, &held, args);
            // The rest of this packet has been set aside, so a null position makes TovkIntRcvCmds
            // fetch a new one instead of stepping through the same commands again.
            args->cmd_ptr = nullptr;
        } else if (TovkIntProcessCmd(line, args) != 0) {
            break;
        }
        // Checked after every command that did not match, so a steady flow of other traffic cannot
        // stretch the wait past its deadline.
        if (deadline.expired()) {
            set_res(args, ZQ_STATUS_TIMEOUT, 0);
            timed_out = true;
            break;
        }
    }
    if (timed_out)
        timeout_outcome(line, args, deadline.from_config);
    args->raw_cmds = raw_cmds;

    // With no_flush set the rest of the packet is left to the caller, who must dispatch it. After
    // a failure or hangup it is not dispatched here.
    if ((found || timed_out) && !args->no_flush && args->cmd_ptr != nullptr) {
        // Dispatch the rest of the current packet on a copy of the block, so
        // that the found command stays current for the caller.
        args_packet rest = *args;
        rest.timeout = 0;
        rest.raw_cmds = 0;
        set_res(&rest, ZQ_STATUS_OK, 0);
        if (dispatch_rest(line, &rest, &held) != 0 &&
            !(rest.res.status == ZQ_STATUS_TIMEOUT && rest.res.code == 0))
            args->res = rest.res;  // a dispatch failure stands
    }
    // Held packets go back to the line only now. Had they been returned during the loop, the next
    // receive would have picked the same packet up again, since saved packets come first.
    commit_held(line, &held);
    args->timeout = timeout;
    if (args->res.status == ZQ_STATUS_OK)
        return 1;
    return args->res.status == ZQ_STATUS_TIMEOUT ? 0 : -1;
}

// Shared by the three clear calls, which differ only in request and address. clear_all is passed
// on from the block, and the driver's status becomes the result.
static void clear_io(LINE_STRUCT *line, args_packet *args, unsigned long request,
                     const char *name, m_tovk_addr addr)
{
    if (async_refused(line, args, false))
        return;
    tovk_clear_io rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.hSession = line->session_handle;
    rec.clear_addr = addr;
    rec.clear_all = static_cast<int32_t>(args->clear_all);
    if (_tovk_sysdep_ioctl(line, request, &rec) < 0) {
        ioctl_failed(line, args, name);
        return;
    }
    _tovk_set_res_gdi_sts_int(&args->res, rec.err);
}

void TovkIntClearInput(LINE_STRUCT *line, args_packet *args)
{
    clear_io(line, args, TOVK_CLEAR_INPUT, "CLEAR_INPUT", m_tovk_addr{0, 0, 0, 0});
}

void TovkIntClearOutputAddr(LINE_STRUCT *line, args_packet *args)
{
    clear_io(line, args, TOVK_CLEAR_OUTPUT, "CLEAR_OUTPUT", args->dest);
}

void TovkIntClearOutput(LINE_STRUCT *line, args_packet *args)
{
    // Starts from the line's own destination and replaces only the facility and, if use_alt_chan
    // is nonzero, the channel; that field is both the switch and the channel number. The address
    // is also stored in the block, so the caller can see what was cleared.
    m_tovk_addr d = line->dest_addr;
    d.mm_bFacility = static_cast<uint8_t>(args->facility);
    if (args->use_alt_chan)
        d.mm_bChannel = static_cast<uint8_t>(args->use_alt_chan);
    args->dest = d;
    clear_io(line, args, TOVK_CLEAR_OUTPUT, "CLEAR_OUTPUT", d);
}

// Asks the board for one variable: sends a GET, then waits for response events until one carries
// the requested tag id. The outcome is left in the block's tag fields and, for types other than
// lists, in var_value.
void TovkIntGetVar(LINE_STRUCT *line, args_packet *args)
{
    _tovk_debug_func_entry(line, "ZfkGetVar",
                           "facility=0x%X,tag_id=0x%X,pkt_buf=0x%p,pkt_len=%u,no_hangup=%d,"
                           "use_alt_chan=%u",
                           args->facility, args->tag_id, static_cast<void *>(args->pkt_buf),
                           args->pkt_len, static_cast<int>(args->no_hangup), args->use_alt_chan);
    if (args->async_lp != nullptr) {
        pyrn::async::get_var(line, args);
        _tovk_debug_func_exit(line, "ZfkGetVar", &args->res, "ret=%d", 0);
        return;
    }
    if (async_refused(line, args, false)) {
        _tovk_debug_func_exit(line, "ZfkGetVar", &args->res, "ret=%d", -1);
        return;
    }
    args_packet get;
    std::memset(&get, 0, sizeof(get));
    get.facility = args->facility;
    get.verb = TOVK_VERB_GET;
    get.use_alt_chan = args->use_alt_chan;
    get.no_hangup = args->no_hangup;
    get.tag_id = args->tag_id;
    if (!(form_send_cmd(line, &get, nullptr, true) & TOVK_SEND_SENT)) {
        args->res = get.res;
        _tovk_debug_func_exit(line, "ZfkGetVar", &args->res, "ret=%d", -1);
        return;
    }
    for (;;) {
        // A fresh block for each pass drops the position, saved buffer and parsed fields of the
        // previous answer. The timeout of 1000 therefore applies to each wait, not to the whole
        // call.
        args_packet w;
        std::memset(&w, 0, sizeof(w));
        w.facility = args->facility;
        w.verb = TOVK_VERB_EVENT;
        w.specifier = TOVK_COM_EVENT_GET_RSP;
        w.timeout = 1000;
        // Keeps the wait from dispatching the rest of the packet, which is done below once the
        // tags have been read.
        w.no_flush = 1;
        w.no_hangup = args->no_hangup;
        w.pkt_buf = args->pkt_buf;
        w.pkt_len = args->pkt_len;
        if (TovkIntWaitCmd(line, &w) != 1) {
            args->res = w.res;
            _tovk_debug_func_exit(line, "ZfkGetVar", &args->res, "ret=%d", -1);
            return;
        }
        bool found = false;
        int t;
        // A successful wait has already parsed the command, so the tag fields of w stand at its
        // first tag. The loop ends with t at 1 when the id was found, 0 when the tags ran out and
        // below 0 when they were malformed.
        while ((t = TovkIntGetTaggedValues(&w)) == 1) {
            if (w.tag_id != args->tag_id)
                continue;
            args->tag_len = w.tag_len;
            args->tag_type = w.tag_type;
            args->tag_data_len = w.tag_data_len;
            // This points into the received packet and is not a copy, so the caller must use the
            // value before that buffer is reused.
            args->tag_data_ptr = w.tag_data_ptr;
            if ((w.tag_type & TOVK_TYPE_SIZE_MASK) != TOVK_TYPE_LIST) {
                // Read on a copy: the value position handed out stays put.
                args_packet value = w;
                args->var_value = TovkIntParseTaggedValueInt(&value);
            }
            found = true;
            break;
        }
        if (t < 0) {
            args->res = w.res;  // the answer could not be read
            _tovk_debug_func_exit(line, "ZfkGetVar", &args->res, "ret=%d", -1);
            return;
        }
        // Dispatch the rest of the answer's packet; DATA in it is kept for
        // the next receive.
        w.timeout = 0;
        HeldList held;
        const int failed = dispatch_rest(line, &w, &held);
        commit_held(line, &held);
        // Running out of commands shows up as a timeout here and is not a failure of the request.
        if (failed && w.res.status != ZQ_STATUS_OK && w.res.status != ZQ_STATUS_TIMEOUT)
            args->res = w.res;
        // An answer without the requested id belongs to some other request, so the loop waits for
        // the next one.
        if (found)
            break;
    }
    _tovk_debug_func_exit(line, "ZfkGetVar", &args->res,
                          "tag_len=%u,tag_type=0x%X,tag_data_len=%u,tag_data_ptr=0x%p,"
                          "var_value=0x%X",
                          args->tag_len, args->tag_type, args->tag_data_len,
                          static_cast<void *>(args->tag_data_ptr), args->var_value);
}

// Public forms (PKT_CALL above).
int TovkReceivePkt(LINE_STRUCT *line, args_packet *args)
{
    return PKT_CALL("ZfkReceivePkt", TOVK_RCV_NONE, TovkIntReceivePkt(line, a));
}
int TovkRcvProcessPkt(LINE_STRUCT *line, args_packet *args)
{
    // No name is passed here or in TovkGetVar, the two calls whose implementations log their own
    // entry and exit.
    return PKT_CALL(nullptr, TOVK_RCV_NONE, TovkIntRcvProcessPkt(line, a));
}
int TovkRcvCmds(LINE_STRUCT *line, args_packet *args)
{
    return PKT_CALL("ZfkRcvCmds", TOVK_RCV_NONE, TovkIntRcvCmds(line, a));
}
int TovkWaitCmd(LINE_STRUCT *line, args_packet *args) { return PKT_CALL("ZfkWaitCmd", -1, TovkIntWaitCmd(line, a)); }
void TovkGetVar(LINE_STRUCT *line, args_packet *args) { PKT_CALL_VOID(nullptr, TovkIntGetVar(line, a)); }
void TovkClearInput(LINE_STRUCT *line, args_packet *args) { PKT_CALL_VOID("ZfkClearInput", TovkIntClearInput(line, a)); }
void TovkClearOutputAddr(LINE_STRUCT *line, args_packet *args)
{
    PKT_CALL_VOID("ZfkClearOutputAddr", TovkIntClearOutputAddr(line, a));
}
void TovkClearOutput(LINE_STRUCT *line, args_packet *args)
{
    PKT_CALL_VOID("ZfkClearOutput", TovkIntClearOutput(line, a));
}

}  // extern "C"
