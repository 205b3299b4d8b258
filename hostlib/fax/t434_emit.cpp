// T.434 emitter: one SEQUENCE of attributes per call, appended inside the
// file's [APPLICATION 23] message.
//
// Every length is written in BER's long form with four length bytes
// (0x84 and the length, most significant byte first; X.690 8.1.3.5), so
// that a placeholder can be written before the content and filled in after
// it. An attribute for which nothing is written leaves no bytes: the writer
// goes back to where its tag began.
#include <cstdio>
#include <cstring>
#include <ctime>

#include <unistd.h>

#include "t434_tags.h"
#include "tovk_debug.h"
#include "tovk_os.h"
#include "tovk_t434.h"

using namespace pyrn::t434;

namespace {

constexpr int32_t kStringRoom = 512;
constexpr int32_t kIntegerRoom = 4;
constexpr int32_t kTimeRoom = int32_t(sizeof(t434_time));
constexpr int32_t kZoneMax = 99 * 60 + 59;  // the widest zone: 99 hours 59 minutes

enum class Status { ok, skipped, user_abort, io_error, format_error };

struct Emitter {
    args_t434 *args;
    FILE *fp;
    uint32_t version;
    long high_water;  // furthest position written
    unsigned char buf[kStringRoom];
};

Status io_error(const char *what)
{
    _tovk_debug(nullptr, DEBUG_ERR, "%s", what);
    return Status::io_error;
}

Status tell(Emitter &e, long *pos)
{
    *pos = std::ftell(e.fp);
    return *pos < 0 ? io_error("Ftell error writing file.") : Status::ok;
}

Status seek_to(Emitter &e, long pos)
{
    return std::fseek(e.fp, pos, SEEK_SET) != 0 ? io_error("Fseek error writing file.") : Status::ok;
}

Status put(Emitter &e, const void *data, size_t n)
{
    if (n != 0 && std::fwrite(data, 1, n, e.fp) != n)
        return io_error("Error writing file.");
    const long pos = std::ftell(e.fp);
    if (pos < 0)
        return io_error("Ftell error writing file.");
    if (pos > e.high_water)
        e.high_water = pos;
    return Status::ok;
}

void be32(unsigned char *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// A tag byte, or the two-byte form of number 31 (X.690 8.1.2.4).
Status put_tag(Emitter &e, uint8_t tag)
{
    if ((tag & 0x1F) == 0x1F) {
        const unsigned char two[2] = {tag, 0x1F};
        return put(e, two, 2);
    }
    return put(e, &tag, 1);
}

Status put_len(Emitter &e, uint32_t len)
{
    unsigned char b[5] = {0x84};
    be32(b + 1, len);
    return put(e, b, 5);
}

Status put_tlv(Emitter &e, uint8_t tag, const void *data, uint32_t len)
{
    Status s = put_tag(e, tag);
    if (s == Status::ok)
        s = put_len(e, len);
    if (s == Status::ok)
        s = put(e, data, len);
    return s;
}

// An open element: its tag's position and its length field's.
struct Open {
    long start;
    long len_field;
};

Status open_element(Emitter &e, uint8_t tag, Open *o)
{
    Status s = tell(e, &o->start);
    if (s == Status::ok)
        s = put_tag(e, tag);
    if (s == Status::ok)
        s = tell(e, &o->len_field);
    if (s == Status::ok)
        s = put_len(e, 0);
    return s;
}

// Fills in the length of an open element from the current position.
Status close_element(Emitter &e, const Open &o)
{
    long end;
    Status s = tell(e, &end);
    if (s != Status::ok)
        return s;
    const long len = end - o.len_field - 5;
    if (len < 0 || len > long(UINT32_MAX)) {
        _tovk_debug(nullptr, DEBUG_ERR, "Incorrect offset writing file.");
        return Status::io_error;
    }
    unsigned char b[4];
    be32(b, uint32_t(len));
    if ((s = seek_to(e, o.len_field + 1)) != Status::ok || (s = put(e, b, 4)) != Status::ok)
        return s;
    return seek_to(e, end);
}

// Drops an open element: back to where its tag began.
Status undo(Emitter &e, const Open &o)
{
    const Status s = seek_to(e, o.start);
    return s == Status::ok ? Status::skipped : s;
}

// Asks for a value; *len -1 is the application's stop.
void *ask(Emitter &e, uint8_t tag, uint32_t type, void *buffer, int32_t room, int32_t *len, Status *s)
{
    *len = room;
    void *p = e.args->emit_func(tag, type, buffer, len, e.args->arg);
    *s = *len == -1 ? Status::user_abort : Status::ok;
    return p;
}

Status emit_string(Emitter &e, const Attribute &a)
{
    int32_t len;
    Status s;
    void *p = ask(e, a.tag, a.type, e.buf, kStringRoom, &len, &s);
    if (s != Status::ok)
        return s;
    if (p == nullptr || len < 0)
        return Status::skipped;
    return put_tlv(e, a.tag, p, uint32_t(len));
}

// Raw content: the application writes it into the file itself.
Status emit_raw(Emitter &e, uint8_t tag, uint32_t type)
{
    Open o;
    Status s = open_element(e, tag, &o);
    if (s != Status::ok)
        return s;
    int32_t len;
    void *wrote = ask(e, tag, type, e.fp, 0, &len, &s);
    if (s != Status::ok)
        return s;
    // The application's writes count as ours for the trailing bytes.
    long pos;
    if ((s = tell(e, &pos)) != Status::ok)
        return s;
    if (pos > e.high_water)
        e.high_water = pos;
    return wrote != nullptr ? close_element(e, o) : undo(e, o);
}

Status emit_version(Emitter &e)
{
    // BIT STRING: the unused bits of the last byte, bit/8 zero bytes, and a
    // last byte with the version's bit set (bit 0 is the first byte's MSB).
    const uint32_t bit = e.version - 1;
    unsigned char v[2 + 64] = {};
    const uint32_t n = bit / 8 + 2;
    v[0] = uint8_t(7 - bit % 8);
    v[n - 1] = uint8_t(1u << (7 - bit % 8));
    return put_tlv(e, T434_PROTOCOL_VERSION, v, n);
}

Status emit_time(Emitter &e, const Attribute &a)
{
    int32_t len;
    Status s;
    void *p = ask(e, a.tag, a.type, e.buf, kTimeRoom, &len, &s);
    if (s != Status::ok)
        return s;
    if (p == nullptr)
        return Status::skipped;
    t434_time t;
    std::memcpy(&t, p, sizeof(t));
    // Only what the parser reads back as the same time is written: a
    // 4-digit year, the month from 0, and a zone of at most 99:59 either way.
    const int64_t year = int64_t(t.tm.tm_year) + 1900;
    const int32_t zone = t.zone;
    const bool zone_ok = zone == T434_NO_ZONE || (zone >= -kZoneMax && zone <= kZoneMax);
    if (year < 0 || year > 9999 || t.tm.tm_mon < 0 || t.tm.tm_mon > 11 || t.tm.tm_mday < 1 || t.tm.tm_mday > 31 ||
        t.tm.tm_hour < 0 || t.tm.tm_hour > 24 || t.tm.tm_min < 0 || t.tm.tm_min > 59 || !zone_ok) {
        _tovk_debug(nullptr, DEBUG_ERR, "Illegal time value for tag %02X", a.tag);
        return Status::format_error;
    }
    // The fields are in range here; the remainders only tell the compiler
    // how wide each one is.
    const unsigned mon = unsigned(t.tm.tm_mon + 1) % 100u, day = unsigned(t.tm.tm_mday) % 100u,
                   hour = unsigned(t.tm.tm_hour) % 100u, min = unsigned(t.tm.tm_min) % 100u;
    char zone_text[8] = "";
    if (zone == 0) {
        std::snprintf(zone_text, sizeof(zone_text), "Z");
    } else if (zone != T434_NO_ZONE) {
        const unsigned z = unsigned(zone < 0 ? -zone : zone);
        std::snprintf(zone_text, sizeof(zone_text), "%c%02u%02u", zone < 0 ? '-' : '+', z / 60 % 100u, z % 60);
    }
    // Formed once, bounded by its buffer: at most 4 + 8 + 5 characters.
    char text[24];
    const int n = e.args->emit_year2
                      ? std::snprintf(text, sizeof(text), "%02u%02u%02u%02u%02u%s", unsigned(year % 100), mon, day,
                                      hour, min, zone_text)
                      : std::snprintf(text, sizeof(text), "%04u%02u%02u%02u%02u%s", unsigned(year) % 10000u, mon,
                                      day, hour, min, zone_text);
    if (n < 0 || size_t(n) >= sizeof(text)) {
        _tovk_debug(nullptr, DEBUG_ERR, "Illegal time value for tag %02X", a.tag);
        return Status::format_error;
    }
    return put_tlv(e, a.tag, text, uint32_t(n));
}

Status emit_integer(Emitter &e, const Attribute &a)
{
    int32_t len;
    Status s;
    unsigned char room[kIntegerRoom];
    void *p = ask(e, a.tag, a.type, room, kIntegerRoom, &len, &s);
    if (s != Status::ok)
        return s;
    if (p == nullptr)
        return Status::skipped;
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    // The fewest bytes that hold the value unsigned (no sign byte).
    unsigned char b[4];
    be32(b, v);
    uint32_t skip = 0;
    while (skip < 3 && b[skip] == 0)
        ++skip;
    return put_tlv(e, a.tag, b + skip, 4 - skip);
}

// A sequence of strings: GraphicString elements, or constructed (0x39)
// elements written by the application, as it asks.
Status emit_sequence(Emitter &e, const Attribute &a)
{
    Open o;
    Status s = open_element(e, a.tag, &o);
    if (s != Status::ok)
        return s;
    bool raw = false, any = false;
    for (;;) {
        int32_t len;
        void *p;
        Open el{};
        if (raw) {
            if ((s = open_element(e, 0x39, &el)) != Status::ok)
                return s;
            p = ask(e, a.tag, T434_TYPE_RAW_57, e.fp, 0, &len, &s);
        } else {
            p = ask(e, a.tag, 25, e.buf, kStringRoom, &len, &s);
        }
        if (s != Status::ok)
            return s;
        const uint32_t word = uint32_t(len);
        const bool more = (word & T434_MORE) != 0;
        if (word & T434_SWITCH) {
            if (raw && (s = seek_to(e, el.start)) != Status::ok)
                return s;
            raw = !raw;
            continue;
        }
        if (raw) {
            long pos;
            if ((s = tell(e, &pos)) != Status::ok)
                return s;
            if (pos > e.high_water)
                e.high_water = pos;
            s = p != nullptr ? close_element(e, el) : undo(e, el);
        } else if (p != nullptr) {
            s = put_tlv(e, 0x19, p, word & ~(T434_MORE | T434_SWITCH));
        } else {
            s = Status::skipped;
        }
        if (s == Status::ok)
            any = true;
        else if (s != Status::skipped)
            return s;
        if (!more)
            break;
    }
    return any ? close_element(e, o) : undo(e, o);
}

// Version 2: a wrapped object identifier (tag, then 0x06 with its length).
Status emit_oid_or_seq(Emitter &e, const Attribute &a)
{
    if (e.version == 2) {
        int32_t len;
        Status s;
        void *p = ask(e, a.tag, 6, e.buf, kStringRoom, &len, &s);
        if (s != Status::ok)
            return s;
        if (p != nullptr && len >= 0) {
            if ((s = put_tag(e, a.tag)) != Status::ok || (s = put_len(e, uint32_t(len) + 6)) != Status::ok)
                return s;
            return put_tlv(e, 0x06, p, uint32_t(len));
        }
    }
    return emit_sequence(e, a);
}

// The data file content. Version 1 wraps it in an EXTERNAL naming the
// unstructured binary document type of ISO 8571 (1.0.8571.5.3) with the
// octet-aligned encoding; version 2 in an OCTET STRING.
Status emit_content(Emitter &e, const Attribute &a)
{
    if (e.args->raw_content)
        return emit_raw(e, a.tag, T434_USER_DEFINED);
    static const unsigned char kUnstructuredBinary[] = {0x28, 0xC2, 0x7B, 0x05, 0x03};
    Open outer, ext{}, inner;
    Status s = open_element(e, a.tag, &outer);
    if (s != Status::ok)
        return s;
    if (e.version == 1) {
        if ((s = open_element(e, 0x28, &ext)) != Status::ok ||
            (s = put_tlv(e, 0x06, kUnstructuredBinary, sizeof(kUnstructuredBinary))) != Status::ok ||
            (s = open_element(e, 0x81, &inner)) != Status::ok)
            return s;
    } else if ((s = open_element(e, 0x04, &inner)) != Status::ok) {
        return s;
    }
    int32_t len;
    void *wrote = ask(e, a.tag, 4, e.fp, 0, &len, &s);
    if (s != Status::ok)
        return s;
    long pos;
    if ((s = tell(e, &pos)) != Status::ok)
        return s;
    if (pos > e.high_water)
        e.high_water = pos;
    if (wrote == nullptr)
        return undo(e, outer);
    if ((s = close_element(e, inner)) != Status::ok || (e.version == 1 && (s = close_element(e, ext)) != Status::ok))
        return s;
    return close_element(e, outer);
}

Status emit_attributes(Emitter &e)
{
    bool primitive_written = false;
    for (size_t i = 0; i < kOrderCount; ++i) {
        const Attribute &a = kOrder[i];
        const bool constructed_form = i > 0 && a.form == Form::raw && kOrder[i - 1].form == Form::string &&
                                      (kOrder[i - 1].tag | kConstructed) == a.tag;
        if (constructed_form && primitive_written) {
            primitive_written = false;
            continue;  // the primitive form said it
        }
        Status s;
        switch (a.form) {
        case Form::version:
            s = emit_version(e);
            break;
        case Form::string:
            s = emit_string(e, a);
            break;
        case Form::raw:
            s = emit_raw(e, a.tag, a.type);
            break;
        case Form::time:
            s = emit_time(e, a);
            break;
        case Form::integer:
            s = emit_integer(e, a);
            break;
        case Form::sequence:
            s = emit_sequence(e, a);
            break;
        case Form::oid_or_seq:
            s = emit_oid_or_seq(e, a);
            break;
        case Form::content:
            s = emit_content(e, a);
            break;
        default:
            _tovk_debug(nullptr, DEBUG_ERR, "Emitting tag value %02X unknown.", a.tag);
            return Status::format_error;
        }
        if (s != Status::ok && s != Status::skipped)
            return s;
        primitive_written = a.form == Form::string && s == Status::ok;
    }
    return Status::ok;
}

Status emit(Emitter &e)
{
    long pos;
    Status s = tell(e, &pos);
    if (s != Status::ok)
        return s;
    e.high_water = pos;
    if (pos == 0) {
        const unsigned char head[6] = {T434_BINARY_MSG, 0x84, 0, 0, 0, 0};
        if ((s = put(e, head, sizeof(head))) != Status::ok)
            return s;
    }
    Open seq;
    if ((s = open_element(e, T434_SEQUENCE, &seq)) != Status::ok || (s = emit_attributes(e)) != Status::ok ||
        (s = close_element(e, seq)) != Status::ok)
        return s;
    // The message length (its four bytes after 0x77 0x84) covers every
    // SEQUENCE written so far.
    long end;
    if ((s = tell(e, &end)) != Status::ok)
        return s;
    unsigned char b[4];
    be32(b, uint32_t(end - 6));
    if ((s = seek_to(e, 2)) != Status::ok || (s = put(e, b, 4)) != Status::ok || (s = seek_to(e, end)) != Status::ok)
        return s;
    // Bytes of an element that was dropped at the very end lie past the
    // message: cut them off where the file is a plain file.
    if (e.high_water > end && std::fflush(e.fp) == 0) {
        const int fd = fileno(e.fp);
        if (fd >= 0 && ::lseek(fd, 0, SEEK_END) == e.high_water && ::ftruncate(fd, end) != 0)
            return io_error("Error writing file.");
    }
    return Status::ok;
}

}  // namespace

extern "C" {

int TovkIntT434EmitFile(args_t434 *args)
{
    if (args == nullptr)
        return 1;
    _tovk_debug_func_entry(nullptr, "ZfkT434EmitFile",
                           "fp=0x%p,emit_func=0x%p,arg=0x%p,t434_version=%u,raw_content=%d,emit_year2=%d",
                           static_cast<void *>(args->fp), reinterpret_cast<void *>(args->emit_func), args->arg,
                           args->t434_version, args->raw_content, args->emit_year2);
    int ret = 1;
    if (args->t434_version > 2 || args->fp == nullptr || args->emit_func == nullptr) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
    } else {
        Emitter e{};
        e.args = args;
        e.fp = args->fp;
        e.version = args->t434_version == 0 ? 2 : args->t434_version;
        switch (emit(e)) {
        case Status::ok:
        case Status::skipped:
            ret = 0;
            break;
        case Status::user_abort:
            _tovk_debug(nullptr, DEBUG_MON, "User abort of Emit.");
            args->res.status = ZQ_STATUS_USER_TERMINATED;
            break;
        case Status::io_error:
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEIO);
            break;
        case Status::format_error:
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
            break;
        }
    }
    _tovk_debug_func_exit(nullptr, "ZfkT434EmitFile", &args->res, "ret=%d", ret);
    return ret;
}

}  // extern "C"
