// T.434 parser: walks a binary file transfer message in an open file and
// hands every attribute to the application's function.
//
// The BER subset read (X.690 clause 8): single-byte tags (and the two-byte
// form of number 31, the file retrieval attribute), definite lengths of up
// to four length bytes and the indefinite form for constructed elements.
// The message is [APPLICATION 23] holding SEQUENCEs of attributes; older
// writers put the attributes straight into the message, each string,
// integer and time with its own universal tag ("compatibility mode").
//
// The file is outside input: every length is checked against the element
// that encloses it (and so against the file's size) before anything is
// allocated or read, and every element read advances the position, so a
// message cannot make the parser loop or allocate more than the file holds.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "t434_tags.h"
#include "tovk_debug.h"
#include "tovk_os.h"
#include "tovk_t434.h"

using namespace pyrn::t434;

namespace {

// The length passed for an element of indefinite length.
constexpr int32_t kIndefinite = INT32_MAX;
constexpr uint32_t kMaxVersionBytes = 20;
constexpr uint32_t kMaxTimeText = 50;

enum class Err { ok, format, io, user, unread, memory };

// One element: its tag, where its content starts and where it ends (for an
// indefinite element: the end of what encloses it).
struct Item {
    uint8_t tag = 0;
    bool indefinite = false;
    uint32_t len = 0;
    uint64_t content = 0;
    uint64_t end = 0;
};

struct Parser {
    args_t434 *args;
    FILE *fp;
    uint64_t file_end;
    bool compat;
    uint8_t prev_tag;    // the attribute before the current one
    uint32_t filesize;   // the last filesize attribute's value
};

Err format(const char *fmt, unsigned a = 0, unsigned b = 0)
{
    _tovk_debug(nullptr, DEBUG_ERR, fmt, a, b);
    return Err::format;
}

Err tell(Parser &p, uint64_t *pos)
{
    const long at = std::ftell(p.fp);
    if (at < 0) {
        _tovk_debug(nullptr, DEBUG_ERR, "Ftell error reading file.");
        return Err::io;
    }
    *pos = uint64_t(at);
    return Err::ok;
}

Err seek(Parser &p, uint64_t pos)
{
    if (pos > uint64_t(LONG_MAX) || std::fseek(p.fp, long(pos), SEEK_SET) != 0) {
        _tovk_debug(nullptr, DEBUG_ERR, "Fseek error reading file.");
        return Err::io;
    }
    return Err::ok;
}

Err call(Parser &p, uint32_t tag, uint32_t type, int32_t len, void *data)
{
    if (p.args->parse_func == nullptr || p.args->parse_func(tag, type, len, data, p.args->arg) == 0)
        return Err::ok;
    _tovk_debug(nullptr, DEBUG_MON, "User abort of Parse.");
    return Err::user;
}

Err read_tag(Parser &p, uint8_t *tag)
{
    const int b = std::fgetc(p.fp);
    if (b == EOF) {
        _tovk_debug(nullptr, DEBUG_ERR, "Error reading tag from file.");
        return Err::format;
    }
    if ((b & 0x1F) == 0x1F) {
        // High tag numbers: only [31] constructed, the file retrieval
        // attribute, in its one-byte continuation form.
        if (b == T434_FILE_RETRIEVAL && std::fgetc(p.fp) == 0x1F) {
            *tag = T434_FILE_RETRIEVAL;
            return Err::ok;
        }
        return format("Illegal tag value %02X read from file.", unsigned(b));
    }
    *tag = uint8_t(b);
    return Err::ok;
}

Err read_len(Parser &p, bool constructed, Item *it)
{
    const int b = std::fgetc(p.fp);
    if (b == EOF) {
        _tovk_debug(nullptr, DEBUG_ERR, "Error reading tag length from file.");
        return Err::format;
    }
    it->indefinite = false;
    if (b < 0x80) {
        it->len = uint32_t(b);
        return Err::ok;
    }
    const int n = b & 0x7F;
    if (n > 4)
        return format("Tag length contains too many bytes %d", unsigned(n));
    if (n == 0) {
        if (!constructed)
            return format("Primitive tag length uses indefinite form.");
        it->indefinite = true;
        it->len = 0;
        return Err::ok;
    }
    uint32_t len = 0;
    for (int i = 0; i < n; ++i) {
        const int c = std::fgetc(p.fp);
        if (c == EOF) {
            _tovk_debug(nullptr, DEBUG_ERR, "Error reading tag length from file.");
            return Err::format;
        }
        len = len << 8 | uint32_t(c);
    }
    it->len = len;
    return Err::ok;
}

// Reads an element's tag and length; a definite element must end within
// limit (the end of what encloses it).
Err open_item(Parser &p, uint64_t limit, Item *it)
{
    Err e;
    if ((e = read_tag(p, &it->tag)) != Err::ok || (e = read_len(p, (it->tag & kConstructed) != 0, it)) != Err::ok ||
        (e = tell(p, &it->content)) != Err::ok)
        return e;
    if (it->indefinite) {
        it->end = limit;
        return Err::ok;
    }
    it->end = it->content + it->len;
    if (it->end > limit)
        return format("Tag %02X length %u exceeds its enclosing element.", it->tag, it->len);
    return Err::ok;
}

// After a raw element handed to the application: a definite one is left
// at its end; an indefinite one must have been read by the application.
Err finish_raw(Parser &p, const Item &it, uint64_t limit)
{
    if (!it.indefinite)
        return seek(p, it.end);
    uint64_t pos;
    Err e = tell(p, &pos);
    if (e != Err::ok)
        return e;
    if (pos <= it.content || pos > limit) {
        _tovk_debug(nullptr, DEBUG_ERR, "Indefinite length object not parsed.");
        return Err::unread;
    }
    return Err::ok;
}

// The content of a definite element of len bytes, NUL-terminated.
Err read_text(Parser &p, uint32_t len, char **out)
{
    // len was checked against the file's size, so len + 1 cannot wrap.
    char *s = static_cast<char *>(_tovk_alloc_func(uint64_t(len) + 1, -1, TOVK_ALLOC_ASN1_STRING));
    if (s == nullptr) {
        _tovk_debug(nullptr, DEBUG_ERR, "Tag string memory allocation error.");
        return Err::memory;
    }
    if (len != 0 && std::fread(s, 1, len, p.fp) != len) {
        _tovk_debug(nullptr, DEBUG_ERR, "Error reading tag string from file.");
        _tovk_free_func(s, -1, TOVK_ALLOC_ASN1_STRING);
        return Err::format;
    }
    s[len] = '\0';
    *out = s;
    return Err::ok;
}

void free_text(char *s) { _tovk_free_func(s, -1, TOVK_ALLOC_ASN1_STRING); }

// In compatibility mode a value carries its own universal tag: the inner
// element, which must be one of the allowed tags.
Err inner_value(Parser &p, const Item &a, const uint8_t *allowed, size_t n, const char *wrong, Item *v)
{
    if (!p.compat) {
        *v = a;
        return Err::ok;
    }
    Err e = open_item(p, a.end, v);
    if (e != Err::ok)
        return e;
    for (size_t i = 0; i < n; ++i)
        if (v->tag == allowed[i])
            return Err::ok;
    return format(wrong, v->tag);
}

bool is_string_type(uint8_t t) { return t == 3 || t == 4 || t == 6 || t == 25; }

Err parse_string(Parser &p, const Item &a, uint8_t type, bool version)
{
    static const uint8_t kStrings[] = {3, 4, 6, 25};
    Item v;
    Err e = inner_value(p, a, kStrings, sizeof(kStrings), "Tag value %02X unknown.", &v);
    if (e != Err::ok)
        return e;
    if (v.indefinite)
        return format("Primitive tag length uses indefinite form.");
    if (p.compat)
        type = v.tag;
    if (version && v.len > kMaxVersionBytes) {
        _tovk_debug(nullptr, DEBUG_ERR, "Protocol-version length %ld too large", long(v.len));
        return Err::format;
    }
    char *s;
    if ((e = read_text(p, v.len, &s)) != Err::ok)
        return e;
    if (version && !p.compat) {
        // BIT STRING content: the unused-bits byte, then bit 0 as the MSB
        // of the next byte; the version is the last set bit, from 1.
        uint32_t found = 1;
        for (uint32_t i = v.len; i-- > 1;) {
            const uint8_t b = uint8_t(s[i]);
            if (b != 0) {
                const uint32_t low = uint32_t(__builtin_ctz(b));
                found = (i - 1) * 8 + (7 - low) + 1;
                break;
            }
        }
        p.args->t434_version = found;
    }
    e = call(p, a.tag, type, int32_t(v.len), s);
    free_text(s);
    return e;
}

Err parse_integer(Parser &p, const Item &a)
{
    static const uint8_t kInteger[] = {2};
    Item v;
    Err e = inner_value(p, a, kInteger, 1, "Integer in file of incorrect subtype.", &v);
    if (e != Err::ok)
        return e;
    if (v.indefinite || v.len > 4)
        return format("Integer in file contains too many bytes.");
    unsigned char b[4];
    if (v.len != 0 && std::fread(b, 1, v.len, p.fp) != v.len) {
        _tovk_debug(nullptr, DEBUG_ERR, "Error reading integer from file.");
        return Err::format;
    }
    uint32_t value = 0;
    for (uint32_t i = 0; i < v.len; ++i)
        value = value << 8 | b[i];
    if (a.tag == T434_FILESIZE)
        p.filesize = value;
    return call(p, a.tag, 2, int32_t(v.len), reinterpret_cast<void *>(uintptr_t(value)));
}

// Up to count numbers of width digits each from text; how many were read.
int read_numbers(const char *text, const int *widths, int count, int *out, const char **rest)
{
    int got = 0;
    const char *t = text;
    for (; got < count; ++got) {
        int v = 0;
        for (int d = 0; d < widths[got]; ++d) {
            if (t[d] < '0' || t[d] > '9') {
                *rest = t;
                return got;
            }
            v = v * 10 + (t[d] - '0');
        }
        out[got] = v;
        t += widths[got];
    }
    *rest = t;
    return got;
}

// GeneralizedTime as T.434 writers use it: YYYYMMDDhhmm (or YYMMDDhhmm),
// then nothing (no zone), "Z", or +hh[mm] / -hh[mm].
bool parse_time_text(const char *text, bool compat, t434_time *t)
{
    static const int kFour[] = {4, 2, 2, 2, 2};
    static const int kTwo[] = {2, 2, 2, 2, 2};
    int n[5] = {};
    const char *rest;
    int got = read_numbers(text, kFour, 5, n, &rest);
    bool two = compat || got == 4;
    if (!two && got == 5 && n[0] >= 1900 && n[0] <= 2099 &&
        (n[1] > 12 || n[2] < 1 || n[2] > 31 || n[3] > 24 || n[4] > 59))
        two = true;
    if (two)
        got = read_numbers(text, kTwo, 5, n, &rest);
    if (got < 5)
        return false;
    std::memset(t, 0, sizeof(*t));
    t->tm.tm_year = two ? n[0] : n[0] - 1900;
    t->tm.tm_mon = n[1] - 1;
    t->tm.tm_mday = n[2];
    t->tm.tm_hour = n[3];
    t->tm.tm_min = n[4];
    if (*rest == '\0') {
        t->zone = T434_NO_ZONE;
    } else if (std::strchr(rest, 'Z') != nullptr) {
        t->zone = 0;
    } else if (*rest == '+' || *rest == '-') {
        static const int kZone[] = {2, 2};
        int z[2] = {};
        const char *end;
        const int zn = read_numbers(rest + 1, kZone, 2, z, &end);
        if (zn == 0 || *end != '\0')
            return false;
        const int minutes = z[0] * 60 + (zn == 2 ? z[1] : 0);
        t->zone = *rest == '-' ? -minutes : minutes;
    } else {
        t->zone = 0;
    }
    return true;
}

Err parse_time(Parser &p, const Item &a)
{
    static const uint8_t kTime[] = {24};
    Item v;
    Err e = inner_value(p, a, kTime, 1, "Tag value %02X unknown.", &v);
    if (e != Err::ok)
        return e;
    if (v.indefinite || v.len >= kMaxTimeText) {
        _tovk_debug(nullptr, DEBUG_ERR, "Error reading time from file.");
        return Err::format;
    }
    char text[kMaxTimeText];
    if (v.len != 0 && std::fread(text, 1, v.len, p.fp) != v.len) {
        _tovk_debug(nullptr, DEBUG_ERR, "Error reading time from file.");
        return Err::format;
    }
    text[v.len] = '\0';
    t434_time t;
    if (!parse_time_text(text, p.compat, &t)) {
        _tovk_debug(nullptr, DEBUG_ERR, "Illegal time value '%s'", text);
        return Err::format;
    }
    return call(p, a.tag, 24, int32_t(sizeof(t)), &t);
}

int32_t raw_len(const Item &it) { return it.indefinite ? kIndefinite : int32_t(it.len > INT32_MAX - 1 ? INT32_MAX - 1 : it.len); }

// Raw content of the element it, reported under the attribute tag.
Err parse_raw(Parser &p, uint32_t tag, const Item &it, uint32_t type, uint64_t limit)
{
    Err e = call(p, tag, type, raw_len(it), p.fp);
    return e != Err::ok ? e : finish_raw(p, it, limit);
}

Err parse_sequence(Parser &p, const Item &a)
{
    bool last_oid = false;
    for (;;) {
        uint64_t pos;
        Err e = tell(p, &pos);
        if (e != Err::ok)
            return e;
        if (!a.indefinite && pos >= a.end)
            break;
        Item el;
        if ((e = open_item(p, a.end, &el)) != Err::ok)
            return e;
        if (el.tag == 0) {
            if (a.indefinite && el.len == 0)
                break;
            return format("Illegal EndOfContents tag %02X.", el.tag);
        }
        if (is_string_type(el.tag)) {
            char *s;
            if ((e = read_text(p, el.len, &s)) != Err::ok)
                return e;
            e = call(p, a.tag, el.tag, int32_t(el.len), s);
            free_text(s);
            last_oid = el.tag == 6;
        } else if (el.tag == (3 | kConstructed) || el.tag == (4 | kConstructed) || el.tag == (25 | kConstructed)) {
            e = parse_raw(p, a.tag, el, el.tag, a.end);
            last_oid = false;
        } else {
            return format("Tag value %02X unknown.", el.tag);
        }
        if (e != Err::ok)
            return e;
    }
    return last_oid ? Err::ok : call(p, a.tag, T434_END_OF_SEQ, 0, nullptr);
}

// The data file content: its structure (an EXTERNAL or a typed value that
// fills the attribute exactly) tells the type the application gets;
// anything else is handed over raw.
Err parse_content(Parser &p, const Item &a, uint64_t limit)
{
    bool raw = p.compat || p.args->raw_content || (p.prev_tag == T434_FILESIZE && !a.indefinite && a.len == p.filesize);
    uint32_t type = T434_USER_DEFINED;
    int32_t len = raw_len(a);
    Item shown = a;  // the element whose content the application reads
    if (!raw && !a.indefinite) {
        Item in;
        const Err e = open_item(p, a.end, &in);
        if (e != Err::ok || in.indefinite || in.end != a.end) {
            raw = true;
        } else if (in.tag == 0x28) {
            // EXTERNAL (X.690 8.18): skip the references up to the encoding
            // choice, a context-specific component.
            Item c;
            for (;;) {
                Err ce = open_item(p, in.end, &c);
                if (ce != Err::ok)
                    return ce;
                if ((c.tag & kClassMask) == kContextClass)
                    break;
                if (c.indefinite)
                    return format("Tag value %02X unknown.", c.tag);
                if ((ce = seek(p, c.end)) != Err::ok)
                    return ce;
            }
            const uint8_t cons = c.tag & kConstructed;
            switch (c.tag & 0x1F) {
            case 0: {  // single-ASN1-type: the value's own tag and length follow
                Item t;
                Err te = open_item(p, c.end, &t);
                if (te != Err::ok)
                    return te;
                type = t.tag;
                shown = t;
                break;
            }
            case 1:  // octet-aligned
                type = 4u | cons;
                shown = c;
                break;
            case 2:  // arbitrary (bit string)
                type = 3u | cons;
                shown = c;
                break;
            default:
                return format("Tag value %02X unknown.", c.tag);
            }
        } else {
            type = in.tag;
            shown = in;
        }
        if (raw) {
            const Err se = seek(p, a.content);
            if (se != Err::ok)
                return se;
            type = T434_USER_DEFINED;
            shown = a;
        }
    }
    len = raw_len(shown);
    if (p.args->tag_compat)
        type = T434_USER_DEFINED;
    Err e = call(p, T434_DATA_FILE_CONTENT, type, len, p.fp);
    if (e != Err::ok)
        return e;
    if (!a.indefinite)
        return seek(p, a.end);
    return finish_raw(p, shown, limit);
}

Err parse_attribute(Parser &p, Item a, uint64_t limit)
{
    int idx = order_index(a.tag);
    if (idx < 0) {
        const int flipped = order_index(a.tag ^ kConstructed);
        if (flipped >= 0) {
            if (!p.compat)
                _tovk_debug(nullptr, DEBUG_ERR, "Tag %02X has incorrect constructed bit. Treating as tag %02X.", a.tag,
                            kOrder[flipped].tag);
            a.tag = kOrder[flipped].tag;
            idx = flipped;
        }
    }
    Err e;
    if (idx < 0) {
        const uint8_t number = a.tag & 0x1F;
        if ((a.tag & kClassMask) != kContextClass || !(a.tag & kConstructed) ||
            !(number == 1 || number == 3 || number == 8 || number == 9 || number == 10 || number == 16 || number == 28))
            return format("Tag value %02X unknown.", a.tag);
        e = parse_raw(p, a.tag, a, number == 1 || number == 28 ? T434_TYPE_RAW_35 : T434_TYPE_RAW_57, limit);
    } else {
        const Attribute &at = kOrder[idx];
        switch (at.form) {
        case Form::version:
            e = parse_string(p, a, at.type, true);
            break;
        case Form::string:
            e = parse_string(p, a, at.type, false);
            break;
        case Form::time:
            e = parse_time(p, a);
            break;
        case Form::integer:
            e = parse_integer(p, a);
            break;
        case Form::sequence:
        case Form::oid_or_seq:
            e = parse_sequence(p, a);
            break;
        case Form::content:
            e = parse_content(p, a, limit);
            break;
        case Form::raw:
        default:
            e = parse_raw(p, a.tag, a, at.type, limit);
            break;
        }
        if (e == Err::ok && !a.indefinite && at.form != Form::raw && at.form != Form::content)
            e = seek(p, a.end);
    }
    p.prev_tag = a.tag;
    return e;
}

// Attributes until the end of a definite container or its end-of-contents.
Err parse_attributes(Parser &p, const Item &seq)
{
    for (;;) {
        uint64_t pos;
        Err e = tell(p, &pos);
        if (e != Err::ok)
            return e;
        if (!seq.indefinite && pos >= seq.end)
            return Err::ok;
        Item a;
        if ((e = open_item(p, seq.end, &a)) != Err::ok)
            return e;
        if (a.tag == 0) {
            if (seq.indefinite && a.len == 0)
                return Err::ok;
            return format("Illegal EndOfContents tag %02X.", a.tag);
        }
        if ((e = parse_attribute(p, a, seq.end)) != Err::ok)
            return e;
    }
}

Err parse(Parser &p)
{
    uint64_t start;
    Err e = tell(p, &start);
    if (e != Err::ok)
        return e;
    if (std::fseek(p.fp, 0, SEEK_END) != 0) {
        _tovk_debug(nullptr, DEBUG_ERR, "Fseek error reading file.");
        return Err::io;
    }
    if ((e = tell(p, &p.file_end)) != Err::ok || (e = seek(p, start)) != Err::ok)
        return e;
    Item msg;
    if ((e = read_tag(p, &msg.tag)) != Err::ok)
        return e;
    if (msg.tag != T434_BINARY_MSG)
        return format("Starting tag in file is %02X, must be %02X", msg.tag, T434_BINARY_MSG);
    if ((e = read_len(p, true, &msg)) != Err::ok || (e = tell(p, &msg.content)) != Err::ok)
        return e;
    msg.end = msg.indefinite ? p.file_end : msg.content + msg.len;
    if (msg.end > p.file_end)
        return format("Tag %02X length %u exceeds its enclosing element.", msg.tag, msg.len);
    for (bool first = true;; first = false) {
        uint64_t pos;
        if ((e = tell(p, &pos)) != Err::ok)
            return e;
        if (!msg.indefinite && pos >= msg.end)
            return Err::ok;
        Item it;
        if ((e = open_item(p, msg.end, &it)) != Err::ok)
            return e;
        if (it.tag == 0) {
            if (msg.indefinite && it.len == 0)
                return Err::ok;
            return format("Illegal EndOfContents tag %02X.", it.tag);
        }
        if (first && (it.tag & kClassMask) == kContextClass) {
            _tovk_debug(nullptr, DEBUG_MON, "T434 compatibility mode in use.");
            p.compat = true;
        }
        if (p.compat) {
            e = parse_attribute(p, it, msg.end);
        } else if (it.tag == T434_SEQUENCE) {
            e = parse_attributes(p, it);
            if (e == Err::ok)
                e = call(p, T434_BINARY_MSG, T434_END_OF_SEQ, 0, nullptr);
            if (e == Err::ok && !it.indefinite)
                e = seek(p, it.end);
        } else {
            e = format("Tag value %02X unknown.", it.tag);
        }
        if (e != Err::ok)
            return e;
    }
}

}  // namespace

extern "C" {

int TovkIntT434ParseFile(args_t434 *args)
{
    if (args == nullptr)
        return 1;
    _tovk_debug_func_entry(nullptr, "ZfkT434ParseFile", "fp=0x%p,parse_func=0x%p,arg=0x%p,raw_content=%d,tag_compat=%d",
                           static_cast<void *>(args->fp), reinterpret_cast<void *>(args->parse_func), args->arg,
                           args->raw_content, args->tag_compat);
    args->t434_version = 1;
    int ret = 1;
    if (args->fp == nullptr) {
        tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_BADPARAMETER);
    } else {
        Parser p{};
        p.args = args;
        p.fp = args->fp;
        switch (parse(p)) {
        case Err::ok:
            ret = 0;
            break;
        case Err::format:
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEFORMAT);
            break;
        case Err::io:
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_FILEIO);
            break;
        case Err::user:
            args->res.status = ZQ_STATUS_USER_TERMINATED;
            break;
        case Err::unread:
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_UNCLASSIFIED);
            break;
        case Err::memory:
            tovk_res_set(&args->res, ZQ_STATUS_ERROR, APIERR_MEMORY);
            break;
        }
    }
    _tovk_debug_func_exit(nullptr, "ZfkT434ParseFile", &args->res, "ret=%d,t434_version=%u", ret, args->t434_version);
    return ret;
}

}  // extern "C"
