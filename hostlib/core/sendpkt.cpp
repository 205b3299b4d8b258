// Board packet writer: the ext-byte and ext-short integer codings, tags,
// commands and the packet header.
//
// A tag is written as a one-byte placeholder for its length, the ext-byte
// id, the ext-byte type (not under GET) and the value bytes. Its length is
// only known afterwards; a body of 128 bytes or more needs a two-byte length,
// so the body moves up by one byte before the length is filled in.
#include <cstring>

#include "async.h"
#include "compat_call.h"
#include "pktcodec.h"

namespace pyrn::pkt {

// Counts 7-bit groups, so the result runs from 1 byte (0 to 127) to 5 bytes (a full 32-bit value);
// 128 already takes 2. It must agree with put_ext_byte, because form_tag leaves exactly this much
// room before writing.
size_t ext_byte_size(uint32_t v)
{
    size_t n = 1;
    while (v >>= 7)
        ++n;
    return n;
}

// Each 16-bit unit carries 15 value bits: 0x7FFF takes 2 bytes, 0x8000 takes 4, and a full 32-bit
// value takes 6.
size_t ext_short_size(uint32_t v)
{
    size_t n = 2;
    while (v >>= 15)
        n += 2;
    return n;
}

// Writes the lowest 7 bits first and sets bit 7 on each byte that has another behind it. 300
// (0x12C) becomes 0xAC 0x02: low bits 0x2C plus the marker, then the remaining 2. There is no
// bounds check here, so the caller must have room for up to 5 bytes.
size_t put_ext_byte(unsigned char *p, uint32_t v)
{
    size_t n = 0;
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        if (v)
            b |= 0x80;
        p[n++] = b;
    } while (v);
    return n;
}

// The same scheme in 16-bit units, with bit 15 as the marker: 0x8001 becomes the units 0x8001 and
// 0x0001. It can write up to 6 bytes without a bounds check.
size_t put_ext_short(unsigned char *p, uint32_t v)
{
    size_t n = 0;
    do {
        uint32_t w = v & 0x7FFF;
        v >>= 15;
        if (v)
            w |= 0x8000;
        put_u16(p + n, w);
        n += 2;
    } while (v);
    return n;
}

namespace {

// Element size of a size class: 1, 2 or 4 bytes; 0 for a list.
size_t element_size(uint32_t type)
{
    // Indexed by the masked type, so the mask may leave no value above 3. Callers must test for
    // the 0 entry before dividing by it.
    static const size_t sizes[4] = {1, 2, 4, 0};
    return sizes[type & TOVK_TYPE_SIZE_MASK];
}

bool fits(const unsigned char *p, size_t n, const unsigned char *limit)
{
    // A null limit turns the check off. Otherwise the size is compared with the room left rather
    // than computing p + n, which could run past the end of the buffer.
    return limit == nullptr || (p <= limit && n <= static_cast<size_t>(limit - p));
}

// Returns -1 so that the form functions can report the error and leave in one statement.
int creation_error(args_packet *args, const char *text)
{
    if (text)
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "%s", text);
    set_res(args, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
    return -1;
}

int overflow(args_packet *args)
{
    return creation_error(args, "Packet buffer too small for the command");
}

}  // namespace

// Builds one tag at tag_ptr. All sizes are worked out before the first write, so a refused tag
// leaves the buffer untouched and the body goes straight to its final place behind a length field
// of known width. Example: a one-byte id, a one-byte type of element size 2 and the by-value
// 0x1234 give a body of 4 and the bytes 04, id, type, 34, 12, five in total.
int form_tag(args_packet *args, const unsigned char *limit)
{
    // With a data length of 0 the pointer field holds the value itself, so null is legal there and
    // simply means the value 0.
    if (args->tag_ptr == nullptr || (args->tag_data_len != 0 && args->tag_data_ptr == nullptr)) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return -1;
    }
    const bool get = args->verb == TOVK_VERB_GET;
    const size_t elem = element_size(args->tag_type);

    // Validate and size everything first; write only a tag that is sound.
    size_t value_len = 0;
    if (!get) {
        // A list has element size 0 and accepts any nonzero length; testing elem first also keeps
        // the modulo from dividing by zero.
        if (elem != 0 && args->tag_data_len % elem != 0)
            return creation_error(args, "TovkFormTag- Tag data size not multiple of base size.");
        // Length 0 means "one element by value", which has no meaning for a list because its size
        // would be unknown.
        if (args->tag_data_len == 0) {
            if (elem == 0)
                return creation_error(args,
                                      "TovkFormTag- Tag data size cannot be 0 for non-integer.");
            value_len = elem;
        } else {
            value_len = args->tag_data_len;
        }
    }
    // Under GET the body is the id alone; the type and data fields of args do not reach the
    // packet.
    const size_t body = ext_byte_size(args->tag_id) +
                        (get ? 0 : ext_byte_size(args->tag_type) + value_len);
    if (body > TOVK_TAG_MAX_LEN)
        return creation_error(args, "TovkFormTag- Tag too long");
    // The width of the length field depends on the body: 127 needs one byte, 128 needs two.
    const size_t len_bytes = ext_byte_size(static_cast<uint32_t>(body));
    const size_t total = len_bytes + body;
    if (!fits(args->tag_ptr, total, limit))
        return overflow(args);

    // Starts behind the space kept for the length, which is filled in last.
    unsigned char *p = args->tag_ptr + len_bytes;
    p += put_ext_byte(p, args->tag_id);
    if (!get) {
        p += put_ext_byte(p, args->tag_type);
        if (args->tag_data_len == 0) {
            // One element passed by value in the pointer field itself.
            uint32_t v = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(args->tag_data_ptr));
            // Emits the low byte first by shifting, so the result does not depend on the host's
            // byte order.
            for (size_t i = 0; i < elem; ++i)
                *p++ = static_cast<unsigned char>(v >> (8 * i));
        } else {
            std::memmove(p, args->tag_data_ptr, value_len);
            p += value_len;
        }
    }
    // Encodes the same body value that len_bytes was computed from, so it fills the reserved bytes
    // exactly.
    put_ext_byte(args->tag_ptr, static_cast<uint32_t>(body));
    args->tag_len = static_cast<uint32_t>(total);
    return static_cast<int>(total);
}

// Appends a tag at the end of the command and then updates the command's own length. cmd_ptr and
// cmd_len must describe a command already started by form_cmd. A 3-byte SET command that gains a
// 5-byte tag ends with cmd_len 8 and a length field of 6, since that field does not count its own
// two bytes. tag_ptr is overwritten and afterwards points into the command.
int form_add_tag(args_packet *args, const unsigned char *limit)
{
    if (args->cmd_ptr == nullptr) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return -1;
    }
    args->tag_ptr = args->cmd_ptr + args->cmd_len;
    const int len = form_tag(args, limit);
    if (len < 0)
        return -1;
    const uint32_t new_len = args->cmd_len + static_cast<uint32_t>(len);
    // On this failure cmd_len and the length field keep their old values, so the tag bytes already
    // written lie beyond the command's end and do not belong to it.
    if (new_len >= 0x8000)
        return creation_error(args, "TovkFormAddTag- Command too long");
    args->cmd_len = new_len;
    put_u16(args->cmd_ptr, new_len - 2);
    return static_cast<int>(new_len);
}

// Reads groups of id, type, length and value until an id of 0, and appends each with form_add_tag.
// The arguments are fetched as int, int, int and void *, so callers must pass exactly those types,
// and all four even under GET. The tag fields in args are overwritten by each group. If one tag
// fails, those before it stay in the command and stay counted.
int form_add_tags_v(args_packet *args, const unsigned char *limit)
{
    if (args->va_args == nullptr) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return -1;
    }
    // A reference, not a copy: reading advances the caller's list, so it cannot be walked a second
    // time without a fresh va_start or va_copy.
    va_list &ap = *args->va_args;
    for (;;) {
        const int id = va_arg(ap, int);
        // The terminator stands alone; reading a type or length after it would run past the
        // arguments.
        if (id == 0)
            return static_cast<int>(args->cmd_len);
        const int type = va_arg(ap, int);
        const int len = va_arg(ap, int);
        void *value = va_arg(ap, void *);
        args->tag_id = static_cast<uint32_t>(id);
        args->tag_type = static_cast<uint32_t>(type);
        args->tag_data_len = static_cast<uint32_t>(len);
        args->tag_data_ptr = static_cast<unsigned char *>(value);
        if (form_add_tag(args, limit) < 0)
            return -1;
        ++args->tag_count;
    }
}

// Writes the length field, the verb and what that verb carries, then appends the tags from the
// list, if there is one. A START with a specifier below 128 has 2 bytes after the length field, so
// cmd_len is 4 before any tag. For DATA, tag_ptr supplies the payload and the tag list is not
// read. Returns the final cmd_len, or -1 with the result set in args.
int form_cmd(args_packet *args, const unsigned char *limit, va_list *tags)
{
    const uint32_t verb = args->verb;
    if (args->cmd_ptr == nullptr || (verb == TOVK_VERB_DATA && args->tag_ptr == nullptr)) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return -1;
    }
    size_t after_len;  // bytes after the length field
    switch (verb) {
    case TOVK_VERB_START:
    case TOVK_VERB_FINISH:
    case TOVK_VERB_EVENT:
    case TOVK_VERB_REQUEST:
        after_len = 1 + ext_byte_size(args->specifier);
        break;
    case TOVK_VERB_SET:
    case TOVK_VERB_GET:
        // SET and GET carry no specifier: the verb byte is followed directly by the tags.
        after_len = 1;
        break;
    case TOVK_VERB_DATA:
        // The bit count travels as a u16; a larger count cannot be carried.
        if (args->data_bits > 0xFFFF) {
            _tovk_debug(nullptr, TOVK_DBG_ERROR, "TovkFormCmd- DATA bit count too large");
            set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
            return -1;
        }
        // The 5 is the verb plus two 16-bit fields, the bit count and the specifier. Bits round up
        // to whole bytes: 12 bits take 2, giving 7 here.
        after_len = 5 + (static_cast<size_t>(args->data_bits) + 7) / 8;
        break;
    default:
        _tovk_debug(nullptr, TOVK_DBG_ERROR, "TovkFormCmd- Bad command verb");
        set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return -1;
    }
    if (after_len > TOVK_CMD_MAX_LEN)
        return creation_error(args, "TovkFormCmd- Command too long");
    if (!fits(args->cmd_ptr, 2 + after_len, limit))
        return overflow(args);

    unsigned char *p = args->cmd_ptr + 2;
    *p++ = static_cast<unsigned char>(verb);
    if (verb == TOVK_VERB_DATA) {
        put_u16(p, args->data_bits);
        put_u16(p + 2, args->specifier);
        std::memmove(p + 4, args->tag_ptr, after_len - 5);
    } else if (after_len > 1) {
        put_ext_byte(p, args->specifier);
    }
    // Must be in place before tags are added, because form_add_tag appends at cmd_len and rewrites
    // this length field.
    put_u16(args->cmd_ptr, static_cast<uint32_t>(after_len));
    args->cmd_len = static_cast<uint32_t>(2 + after_len);
    if (verb == TOVK_VERB_DATA || tags == nullptr)
        return static_cast<int>(args->cmd_len);

    // form_add_tags_v takes its list from args and counts into args. Both fields are put back on
    // success and failure alike, so args does not keep a pointer to a list that ends with the
    // caller, and the caller's tag count stays as it was.
    const uint32_t tag_count = args->tag_count;
    va_list *saved = args->va_args;
    args->va_args = tags;
    const int r = form_add_tags_v(args, limit);
    args->va_args = saved;
    args->tag_count = tag_count;
    return r;
}

// Writes only the header, but its length field already covers the command, so cmd_len must be
// final before this call. A command of 8 bytes gives a length of 17. The function does not look at
// or copy the command bytes.
int form_pkt_header(args_packet *args, const unsigned char *limit)
{
    if (args->pkt_buf == nullptr) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return -1;
    }
    // cmd_len 0 gives a packet of the header alone (length field 9).
    const uint64_t length = uint64_t(TOVK_PKT_HDR_LEN) + args->cmd_len - 2;
    // The sum is made in 64 bits, so a huge cmd_len is caught here instead of wrapping to a small
    // length.
    if (length > 0xFFFF)
        return creation_error(args, "TovkFormPktHeader- Packet too long");
    if (!fits(args->pkt_buf, TOVK_PKT_HDR_LEN, limit))
        return overflow(args);

    unsigned char *p = args->pkt_buf;
    unsigned flags = args->pkt_flags & 0xFF;
    if (_tovk_pkt_version != 0)
        flags |= TOVK_PKT_FLAG_VER1;
    if (args->reply_fac)
        flags |= TOVK_PKT_FLAG_REPLY_FAC;
    p[TOVK_PKT_OFF_FLAGS] = static_cast<unsigned char>(flags);
    // The addresses are copied first and marked afterwards in the packet, so args->dest and
    // args->reply keep their unmarked form.
    std::memcpy(p + TOVK_PKT_OFF_DEST, &args->dest, 4);
    std::memcpy(p + TOVK_PKT_OFF_REPLY, &args->reply, 4);
    if (_tovk_pkt_version == 0) {
        // 7-bit form: bit 7 announces the next byte on bytes 0 to 2.
        for (int i = 0; i < 3; ++i) {
            p[TOVK_PKT_OFF_DEST + i] |= TOVK_ADDR_MORE;
            p[TOVK_PKT_OFF_REPLY + i] |= TOVK_ADDR_MORE;
        }
    }
    put_u16(p, static_cast<uint32_t>(length));
    // Counts the header alone; whoever places the command behind it must add cmd_len, as
    // TovkIntSendCmd does.
    args->pkt_len = TOVK_PKT_HDR_LEN;
    return TOVK_PKT_HDR_LEN;
}

}  // namespace pyrn::pkt

using namespace pyrn::pkt;

extern "C" {

// Encodes var_value at ext_ptr and reports the bytes used in ext_size. The buffer needs room for
// up to 5 bytes.
void TovkIntFormExtByte(args_packet *args)
{
    if (args->ext_ptr == nullptr) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return;
    }
    args->ext_size = static_cast<uint32_t>(put_ext_byte(args->ext_ptr, args->var_value));
}

// As TovkIntFormExtByte, but in 16-bit units: the buffer needs room for up to 6 bytes.
void TovkIntFormExtShort(args_packet *args)
{
    if (args->ext_ptr == nullptr) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return;
    }
    args->ext_size = static_cast<uint32_t>(put_ext_short(args->ext_ptr, args->var_value));
}

// Here ext_size is an input, the number of bytes to write, low byte first. The value 0x0102 with
// ext_size 6 gives 02 01 00 00 00 00; bytes past the fourth are set to zero directly, since
// shifting a 32-bit value by 32 or more is undefined.
void TovkIntFormNbytes(args_packet *args)
{
    if (args->ext_ptr == nullptr) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
        return;
    }
    for (uint32_t i = 0; i < args->ext_size; ++i)
        args->ext_ptr[i] = i < 4 ? static_cast<unsigned char>(args->var_value >> (8 * i)) : 0;
}

// Like the other form calls below, this passes no limit: the caller answers for the size of its
// buffer.
int TovkIntFormTag(args_packet *args) { return form_tag(args, nullptr); }

int TovkIntFormAddTag(args_packet *args) { return form_add_tag(args, nullptr); }

int TovkIntFormAddTagsV(args_packet *args) { return form_add_tags_v(args, nullptr); }

// Lends its own argument list to form_add_tags_v through va_args and restores the old pointer
// before va_end, as the field would otherwise refer to a finished list.
int TovkIntFormAddTags(args_packet *args, ...)
{
    va_list ap;
    va_start(ap, args);
    va_list *saved = args->va_args;
    args->va_args = &ap;
    const int r = form_add_tags_v(args, nullptr);
    args->va_args = saved;
    va_end(ap);
    return r;
}

// The list is handed over even when no tags are wanted, so for every verb but DATA the arguments
// must end with an id of 0.
int TovkIntFormCmd(args_packet *args, ...)
{
    va_list ap;
    va_start(ap, args);
    const int r = form_cmd(args, nullptr, &ap);
    va_end(ap);
    return r;
}

int TovkIntFormPktHeader(args_packet *args) { return form_pkt_header(args, nullptr); }

// Public forms: the version check of the compatibility layer (the packet
// block has one layout for every API version), then the implementation.
#define PKT_CALL(name, fail, expr) \
    pyrn::compat::call(args_packet_compat_info, nullptr, args, name, fail, pyrn::compat::Exit::full, \
                       [&](args_packet *a) { return (expr); })
// Both macros take args from the enclosing function, while the expression must work on a, the
// block that the compatibility layer passes in. The 0 returned here is a dummy, because the call
// expects a value.
#define PKT_CALL_VOID(name, stmt) \
    (void)pyrn::compat::call(args_packet_compat_info, nullptr, args, name, 0, pyrn::compat::Exit::full, \
                             [&](args_packet *a) { stmt; return 0; })

void TovkFormExtByte(args_packet *args) { PKT_CALL_VOID("ZfkFormExtByte", TovkIntFormExtByte(a)); }
void TovkFormExtShort(args_packet *args) { PKT_CALL_VOID("ZfkFormExtShort", TovkIntFormExtShort(a)); }
void TovkFormNbytes(args_packet *args) { PKT_CALL_VOID("ZfkFormNbytes", TovkIntFormNbytes(a)); }
int TovkFormTag(args_packet *args) { return PKT_CALL("ZfkFormTag", -1, TovkIntFormTag(a)); }
int TovkFormAddTag(args_packet *args) { return PKT_CALL("ZfkFormAddTag", -1, TovkIntFormAddTag(a)); }
int TovkFormAddTagsV(args_packet *args) { return PKT_CALL("ZfkFormAddTagsV", -1, TovkIntFormAddTagsV(a)); }
int TovkFormPktHeader(args_packet *args) { return PKT_CALL("ZfkFormPktHeader", -1, TovkIntFormPktHeader(a)); }

int TovkFormAddTags(args_packet *args, ...)
{
    va_list ap;
    va_start(ap, args);
    // PKT_CALL needs a single expression, so the save, call and restore steps are wrapped in a
    // lambda that is invoked on the spot. The swap is made on a, the block the implementation
    // reads.
    const int r = PKT_CALL("ZfkFormAddTags", -1, [&] {
        va_list *saved = a->va_args;
        a->va_args = &ap;
        const int n = form_add_tags_v(a, nullptr);
        a->va_args = saved;
        return n;
    }());
    va_end(ap);
    return r;
}

int TovkFormCmd(args_packet *args, ...)
{
    va_list ap;
    va_start(ap, args);
    const int r = PKT_CALL("ZfkFormCmd", -1, form_cmd(a, nullptr, &ap));
    va_end(ap);
    return r;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Packet send: one TOVK_MSG_SEND per attempt; sends that wait for a driver
// buffer may give up for, or receive and dispatch, packets arriving for the
// line meanwhile.
// ---------------------------------------------------------------------------

namespace {

// Larger than what can be sent: with the 1024-byte packet and the 11-byte header, a command of
// 1020 bytes can still be formed here but is then refused by TovkIntSendCmd, whose limit is 1013.
constexpr size_t kOwnCmdSize = TOVK_PKT_MAX_SIZE;
// The largest command that still fits a driver packet behind the header.
constexpr uint32_t kMaxSendCmd = TOVK_PKT_MAX_SIZE - TOVK_PKT_HDR_LEN;

// True for a packet whose header is all it holds.
bool header_only(const unsigned char *pkt, uint32_t len)
{
    // The parser advances cur past the header, so cur ends at pkt + len exactly when nothing
    // follows. A header that does not parse yields false and is not treated as empty.
    unsigned char *cur = const_cast<unsigned char *>(pkt);
    uint32_t length, flags;
    m_tovk_addr dest, reply;
    return _tovk_parsepktheader(&cur, len, &length, &flags, &dest, &reply) && cur == pkt + len;
}

// Records the error in both places, the call's result and the line's Reset_status, and returns the
// send functions' failure bit.
int bad_parameter(LINE_STRUCT *line, args_packet *args)
{
    set_res(args, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
    line->Reset_status |= TOVK_RS_OP_ERROR;
    return TOVK_SEND_FAILED;
}

// Destination of a command to the line's channel: the line's board address
// with the command's facility, and another channel when asked.
m_tovk_addr channel_dest(const LINE_STRUCT *line, const args_packet *args)
{
    m_tovk_addr d = line->dest_addr;
    d.mm_bFacility = static_cast<uint8_t>(args->facility);
    // 0 means "keep the line's own channel", so channel 0 cannot be asked for this way. The change
    // is made on a copy and the line's address stays as it is.
    if (args->use_alt_chan)
        d.mm_bChannel = static_cast<uint8_t>(args->use_alt_chan);
    return d;
}

}  // namespace

namespace pyrn::pkt {

// Forms a command and sends it. The tags come from the list, or, with one_tag, from the single tag
// described by the tag fields of args. Without a caller's cmd_ptr the command is built on this
// function's stack and bounded by limit; in a caller's buffer the writes are not bounded.
int form_send_cmd(LINE_STRUCT *line, args_packet *args, va_list *tags, bool one_tag)
{
    if (args->async_lp != nullptr)
        return pyrn::async::form_send_cmd(line, args, tags, one_tag);
    if (async_refused(line, args, false))
        return TOVK_SEND_FAILED;
    const uint32_t tag_count = args->tag_count;
    unsigned char own[kOwnCmdSize];
    const bool use_own = args->cmd_ptr == nullptr;
    const unsigned char *limit = nullptr;
    if (use_own) {
        args->cmd_ptr = own;
        limit = own + sizeof(own);
    }
    int r = form_cmd(args, limit, tags);
    if (r >= 0 && one_tag)
        r = form_add_tag(args, limit);
    args->tag_count = tag_count;
    if (r < 0) {
        line->Reset_status |= TOVK_RS_PARSE_ERROR;
        // own ends with this call. A pointer left behind would also make the next call take it for
        // a buffer of the caller.
        if (use_own)
            args->cmd_ptr = nullptr;
        return TOVK_SEND_FAILED;
    }
    r = TovkIntSendCmd(line, args);
    if (use_own)
        args->cmd_ptr = nullptr;
    return r;
}

}  // namespace pyrn::pkt

extern "C" {

// Makes one send request and repeats it only after an interruption that sent nothing. Returns a
// set of bits: SENT, FAILED, or HELD when the driver gave up the wait for an arriving packet. HELD
// without SENT or FAILED means the packet has not gone out and the caller must receive before
// trying again.
int TovkIntSendPkt(LINE_STRUCT *line, args_packet *args)
{
    if (args->async_lp != nullptr)
        return pyrn::async::send_pkt(line, args);
    if (async_refused(line, args, true))
        return TOVK_SEND_FAILED;
    // Only 0 and 1 are known at this level; modes 2 and 3 belong to TovkIntSendPktProcess, which
    // maps them to 1 before calling.
    if (args->incoming_flag > 1 || args->pkt_buf == nullptr)
        return bad_parameter(line, args);
    uint32_t flags = 0;
    // A bulk buffer is not read as a packet: the size limit, the header test and the priority flag
    // are skipped, and the addresses and bit count travel in the request record instead.
    if (args->bulk) {
        flags |= TOVK_MSG_FLAG_BULK;
    } else {
        // The driver carries at most 1024 bytes in one packet.
        if (args->pkt_len > TOVK_PKT_MAX_SIZE) {
            set_res(args, ZQ_STATUS_ERROR, APIERR_INSUFF_BUFFER);
            line->Reset_status |= TOVK_RS_OP_ERROR | TOVK_RS_PKT_TOO_LONG;
            return TOVK_SEND_FAILED;
        }
        if (header_only(args->pkt_buf, args->pkt_len)) {
            // A packet is a header and one or more commands; the driver
            // refuses one without a command, so it is not sent at all.
            _tovk_debug(line, TOVK_DBG_ERROR, "Packet without a command not sent");
            set_res(args, ZQ_STATUS_ERROR, APIERR_PACKET_CREATION);
            line->Reset_status |= TOVK_RS_OP_ERROR;
            return TOVK_SEND_FAILED;
        }
        _tovk_debug_pkt(line, args->pkt_buf, args->pkt_len, 1);
        // The length is tested first so that the flags byte is read only when it is part of the
        // packet.
        if (args->pkt_len > TOVK_PKT_OFF_FLAGS &&
            (args->pkt_buf[TOVK_PKT_OFF_FLAGS] & TOVK_PKT_FLAG_PRIO))
            flags |= TOVK_MSG_FLAG_PRIO;
    }
    if (args->incoming_flag == 1)
        flags |= TOVK_MSG_FLAG_GIVE_UP;
    if (args->dest_buf)
        flags |= TOVK_MSG_FLAG_DEST_BUF;

    // Fixed once before the loop, so a send repeated after interruptions gets only the time left,
    // not a new full time-out.
    const Deadline deadline = Deadline::resolve(line, args->timeout);
    int bits = 0;
    tovk_send_rcv rec;
    for (;;) {
        // The request is rebuilt on each pass because the driver returns its answer in the same
        // fields, among them flags and msg_len.
        std::memset(&rec, 0, sizeof(rec));
        rec.hSession = line->session_handle;
        rec.msg = args->pkt_buf;
        rec.msg_len = args->pkt_len;
        rec.timeout = deadline.left();
        rec.flags = flags;
        if (args->bulk) {
            rec.bulk_dest_addr = args->dest;
            rec.bulk_src_addr = args->reply;
            rec.bulk_bits = args->data_bits;
            rec.bulk_stream = args->var_value;
        }
        if (_tovk_sysdep_ioctl(line, TOVK_MSG_SEND, &rec) < 0) {
            ioctl_failed(line, args, "MSG_SEND");
            return TOVK_SEND_FAILED;
        }
        // GIVE_UP is a request on the way in and an answer on the way out: still set on return, it
        // says that the wait was given up.
        if (args->incoming_flag == 1 && (rec.flags & TOVK_MSG_FLAG_GIVE_UP))
            bits |= TOVK_SEND_HELD;
        // An interrupted call with a nonzero msg_len counts as sent; repeating it would send the
        // packet twice. The test relies on the driver clearing msg_len when nothing went out, as
        // it held pkt_len before the call.
        if (rec.err == GDI_STS_OK || (rec.err == GDI_STS_INTR && rec.msg_len != 0)) {
            bits |= TOVK_SEND_SENT;
            break;
        }
        // No driver buffer came free. If the wait was given up on request this is no error and
        // HELD alone is returned; otherwise the time ran out.
        if (rec.err == GDI_STS_RESOURCES) {
            if (!(bits & TOVK_SEND_HELD)) {
                bits |= TOVK_SEND_FAILED;
                timeout_outcome(line, args, deadline.from_config);
            }
            break;
        }
        if (rec.err == GDI_STS_INTR) {
            if (!deadline.expired())
                continue;
            bits |= TOVK_SEND_FAILED;
            timeout_outcome(line, args, deadline.from_config);
            break;
        }
        // Returns directly, so unlike the other outcomes of the driver call it leaves hdr_len
        // unchanged.
        if (rec.err == GDI_STS_OVERFLOW) {
            overrun(line, args, rec.msg_len);
            return TOVK_SEND_FAILED;
        }
        bits |= TOVK_SEND_FAILED;
        _tovk_debug(line, TOVK_DBG_ERROR, "Send error %s", _tovk_gdi_sts_name(rec.err));
        _tovk_set_res_gdi_sts_int(&args->res, rec.err);
        line->Reset_status |=
            rec.err == GDI_STS_ADDRESS_INVALID ? TOVK_RS_MODULE_GONE : TOVK_RS_OP_ERROR;
        break;
    }
    args->hdr_len = rec.msg_len;
    return bits;
}

// Sends a packet and deals with arrivals according to incoming_flag. 0 just waits; 1 returns HELD
// when a packet arrives; 2 receives and dispatches that packet, then tries the send again; 3
// dispatches it and returns with nothing sent, so the caller must repeat the call. Once a packet
// has been dispatched, the DISPATCHED bit is part of every later return.
int TovkIntSendPktProcess(LINE_STRUCT *line, args_packet *args)
{
    if (args->async_lp != nullptr)
        return pyrn::async::send_pkt_process(line, args);
    if (async_refused(line, args, false))
        return TOVK_SEND_FAILED;
    if (args->incoming_flag > 3)
        return bad_parameter(line, args);
    const uint32_t mode = args->incoming_flag;
    const uint32_t timeout = args->timeout;
    // A configured time-out (-1) is resolved by each send attempt itself.
    const bool own_deadline = timeout != 0xFFFFFFFFu;
    const Deadline deadline = Deadline::resolve(line, own_deadline ? timeout : 0);
    int dispatched = 0;
    for (;;) {
        // The send below accepts no mode above 1, so 2 and 3 are lowered to 1 for the attempt.
        // Both changed fields are restored straight after it, which leaves the caller's values
        // intact on every return.
        args->incoming_flag = mode < 1 ? mode : 1;
        args->timeout = own_deadline ? deadline.left() : timeout;
        int bits = TovkIntSendPkt(line, args);
        args->incoming_flag = mode;
        args->timeout = timeout;
        // Tested before HELD: when both SENT and HELD are set, the packet is out and the arrival
        // is left for the caller to receive.
        if (bits & (TOVK_SEND_SENT | TOVK_SEND_FAILED))
            return bits | dispatched;
        if (bits & TOVK_SEND_HELD) {
            if (mode <= 1)
                return bits | dispatched;
            bits &= ~TOVK_SEND_HELD;
            // A separate block, so that receiving does not disturb the fields of the packet still
            // to be sent. Its result is copied to args only when the receive fails.
            args_packet in;
            std::memset(&in, 0, sizeof(in));
            in.no_hangup = args->no_hangup;
            if (TovkIntRcvProcessPkt(line, &in) != TOVK_RCV_TAKEN) {
                args->res = in.res;
                line->Reset_status |= TOVK_RS_OP_ERROR;
                return TOVK_SEND_FAILED | dispatched;
            }
            dispatched = TOVK_SEND_DISPATCHED;
            if (mode == 3)
                return TOVK_SEND_DISPATCHED;
        }
        // Checked after an attempt, so even a time-out of 0 gets one try. With the configured
        // time-out this test is skipped and each new attempt runs on a time-out of its own.
        if (own_deadline && deadline.expired()) {
            set_res(args, ZQ_STATUS_TIMEOUT, 0);
            return bits | TOVK_SEND_FAILED | dispatched;
        }
    }
}

// Puts a header in front of a finished command and sends the two as one packet. The packet is
// built on the stack, so the command buffer needs no spare room before it. dest, reply and
// pkt_flags in args are overwritten and keep their new values afterwards; pkt_buf and pkt_len are
// restored.
int TovkIntSendCmd(LINE_STRUCT *line, args_packet *args)
{
    if (args->async_lp != nullptr)
        return pyrn::async::send_cmd(line, args);
    if (async_refused(line, args, false))
        return TOVK_SEND_FAILED;
    if (args->cmd_ptr == nullptr)
        return bad_parameter(line, args);
    // The whole packet, header included, must fit the driver's 1024 bytes.
    if (args->cmd_len > kMaxSendCmd) {
        set_res(args, ZQ_STATUS_ERROR, APIERR_INSUFF_BUFFER);
        line->Reset_status |= TOVK_RS_OP_ERROR;
        return TOVK_SEND_FAILED;
    }
    args->dest = channel_dest(line, args);
    args->reply = line->src_addr;
    args->pkt_flags = (args->prio || line->line_state == 9) ? TOVK_PKT_FLAG_PRIO : 0;

    unsigned char pkt[TOVK_PKT_HDR_LEN + kMaxSendCmd];
    unsigned char *const caller_buf = args->pkt_buf;
    const uint32_t caller_len = args->pkt_len;
    args->pkt_buf = pkt;
    if (form_pkt_header(args, pkt + sizeof(pkt)) < 0) {
        args->pkt_buf = caller_buf;
        args->pkt_len = caller_len;
        line->Reset_status |= TOVK_RS_PARSE_ERROR;
        return TOVK_SEND_FAILED;
    }
    std::memcpy(pkt + TOVK_PKT_HDR_LEN, args->cmd_ptr, args->cmd_len);
    // form_pkt_header left only the header length here. A command of 8 bytes makes a packet of 19,
    // whose length field says 17.
    args->pkt_len = TOVK_PKT_HDR_LEN + args->cmd_len;
    const int r = TovkIntSendPktProcess(line, args);
    // The packet lived on this call's stack: give the caller its buffer back.
    args->pkt_buf = caller_buf;
    args->pkt_len = caller_len;
    return r;
}

int TovkIntFormSendCmdV(LINE_STRUCT *line, args_packet *args, va_list *tags)
{
    return form_send_cmd(line, args, tags, false);
}

int TovkIntFormSendCmd(LINE_STRUCT *line, args_packet *args, ...)
{
    va_list ap;
    va_start(ap, args);
    const int r = form_send_cmd(line, args, &ap, false);
    va_end(ap);
    return r;
}

// Uses no argument list, so no terminating 0 is needed; the command holds just what its verb
// carries.
int TovkIntSendSimpleCmd(LINE_STRUCT *line, args_packet *args)
{
    return form_send_cmd(line, args, nullptr, false);
}

// Sends a SET with one tag taken from the tag fields of args. All paths meet at one return, so
// each entry line in the debug output is matched by an exit line with the result.
int TovkIntSetSingleVar(LINE_STRUCT *line, args_packet *args)
{
    _tovk_debug_func_entry(line, "ZfkSetSingleVar",
                           "facility=0x%X,tag_id=0x%X,tag_type=0x%X,tag_data_len=%u,"
                           "tag_data_ptr=0x%p,var_value=0x%X,prio=%d,incoming_flag=%d,"
                           "timeout=%u,no_hangup=%d,use_alt_chan=%u",
                           args->facility, args->tag_id, args->tag_type, args->tag_data_len,
                           static_cast<void *>(args->tag_data_ptr), args->var_value,
                           static_cast<int>(args->prio), static_cast<int>(args->incoming_flag),
                           args->timeout, static_cast<int>(args->no_hangup), args->use_alt_chan);
    int r;
    if (args->async_lp != nullptr) {
        r = pyrn::async::set_single_var(line, args);
    } else if (async_refused(line, args, false)) {
        r = TOVK_SEND_FAILED;
    } else {
        args->verb = TOVK_VERB_SET;
        args->specifier = 0;
        // Moves the value to where form_tag expects a by-value element. tag_data_ptr then holds a
        // number, not an address: var_value 5 leaves a pointer of value 5, which must not be
        // dereferenced after the call.
        if (args->tag_data_len == 0)
            args->tag_data_ptr =
                reinterpret_cast<unsigned char *>(static_cast<uintptr_t>(args->var_value));
        r = form_send_cmd(line, args, nullptr, true);
    }
    _tovk_debug_func_exit(line, "ZfkSetSingleVar", &args->res, "ret=%d", r);
    return r;
}

// Sends one SET with all tags of the list. It works in its own stack buffer whatever cmd_ptr held
// before, and cmd_ptr is null on return from this path.
int TovkIntSetVarsV(LINE_STRUCT *line, args_packet *args, va_list *tags)
{
    if (args->async_lp != nullptr)
        return pyrn::async::set_vars(line, args, tags);
    if (async_refused(line, args, false))
        return TOVK_SEND_FAILED;
    const uint32_t tag_count = args->tag_count;
    unsigned char own[kOwnCmdSize];
    args->cmd_ptr = own;
    args->verb = TOVK_VERB_SET;
    args->specifier = 0;
    args->tag_count = 0;
    const int formed = form_cmd(args, own + sizeof(own), tags);
    args->tag_count = tag_count;
    int r;
    if (formed < 0) {
        line->Reset_status |= TOVK_RS_PARSE_ERROR;
        r = TOVK_SEND_FAILED;
    } else if (args->cmd_len <= 3) {
        // The length field and the verb alone: the list held no tag
        // (form_cmd gives the tag count back as it was, so the formed
        // length is what tells).
        r = bad_parameter(line, args);
    } else {
        r = TovkIntSendCmd(line, args);
    }
    args->cmd_ptr = nullptr;
    return r;
}

int TovkIntSetVars(LINE_STRUCT *line, args_packet *args, ...)
{
    va_list ap;
    va_start(ap, args);
    const int r = TovkIntSetVarsV(line, args, &ap);
    va_end(ap);
    return r;
}

// Public forms (PKT_CALL above).
int TovkSendPkt(LINE_STRUCT *line, args_packet *args)
{
    return PKT_CALL("ZfkSendPkt", TOVK_SEND_FAILED, TovkIntSendPkt(line, a));
}
int TovkSendPktProcess(LINE_STRUCT *line, args_packet *args)
{
    return PKT_CALL("ZfkSendPktProcess", TOVK_SEND_FAILED, TovkIntSendPktProcess(line, a));
}
int TovkSendCmd(LINE_STRUCT *line, args_packet *args)
{
    return PKT_CALL("ZfkSendCmd", TOVK_SEND_FAILED, TovkIntSendCmd(line, a));
}
int TovkSendSimpleCmd(LINE_STRUCT *line, args_packet *args)
{
    return PKT_CALL("ZfkSendSimpleCmd", TOVK_SEND_FAILED, TovkIntSendSimpleCmd(line, a));
}
int TovkSetSingleVar(LINE_STRUCT *line, args_packet *args)
{
    // No name is passed here; TovkIntSetSingleVar writes the entry and exit lines itself.
    return PKT_CALL(nullptr, TOVK_SEND_FAILED, TovkIntSetSingleVar(line, a));
}

// The tag list ends with an id of 0. It stays open until PKT_CALL returns, because form_cmd reads
// the tags from it during that call.
int TovkFormSendCmd(LINE_STRUCT *line, args_packet *args, ...)
{
    va_list ap;
    va_start(ap, args);
    const int r = PKT_CALL("ZfkFormSendCmd", TOVK_SEND_FAILED, form_send_cmd(line, a, &ap, false));
    va_end(ap);
    return r;
}

// An empty list, just the terminating 0, is refused by TovkIntSetVarsV as a bad parameter rather
// than sent as a SET without tags.
int TovkSetVars(LINE_STRUCT *line, args_packet *args, ...)
{
    va_list ap;
    va_start(ap, args);
    const int r = PKT_CALL("ZfkSetVars", TOVK_SEND_FAILED, TovkIntSetVarsV(line, a, &ap));
    va_end(ap);
    return r;
}

}  // extern "C"
