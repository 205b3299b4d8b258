// The packet pretty-printer: one command of a board packet as one line of
// text naming its facility, verb and specifier and listing its tags with
// their names, types and values. The traces, the command dispatcher and the
// history dump print with it.
//
// Input may come from anywhere (a board, another process, a history
// buffer), so every read is bounded by the bytes the caller says are
// available, every write by the size of the output, and list nesting by a
// fixed depth; a command that does not fit ends visibly cut.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "pktcodec.h"
#include "tovk_debug.h"
#include "tovk_pkt.h"

namespace {

// Formats a command in two stages: _tovk_print_cmd_info parses the raw bytes, then
// _tovk_print_cmd_info_parsed prints the names and hands the tags to Printer, which calls itself
// for lists. The text goes through Out, which tracks the position and stops for good once the
// buffer is full. Two ends are kept apart throughout: where the command says its data stops, and
// avail_end, where the readable bytes stop. Missing or malformed input prints TRUNC, while a full
// buffer gets the cut mark; both set the caller's truncated flag.
constexpr int kMaxNesting = 16;  // lists deeper than this print as TRUNC
constexpr int kMaxElements = 30;

const char *const kSizeNames[4] = {"Byte ", "Short ", "Long ", "List "};
const char *const kUnitNames[8] = {"Unitless", "Char", "Boolean", "CBells", "MSec", "Hz", "Bytes", "cBm"};

// Bounded writer. Room for the cut mark is kept back, so a cut line always
// says so.
class Out {
public:
    Out(char *buf, size_t size) : buf_(buf), size_(size)
    {
        // sizeof counts the mark's NUL too. With a 4-character mark and an 80-byte buffer, limit_
        // is 75: text fills 0 to 74, the mark 75 to 78 and the NUL 79.
        const size_t mark = sizeof(TOVK_PP_CUT_MARK);
        limit_ = size_ > mark ? size_ - mark : 0;
        if (size_ > 0)
            buf_[0] = '\0';
    }
    void put(const char *fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (cut_ || size_ == 0)
            return;
        va_list ap;
        va_start(ap, fmt);
        const size_t room = limit_ - len_ + 1;  // a NUL fits at limit_
        const int n = std::vsnprintf(buf_ + len_, room, fmt, ap);
        va_end(ap);
        if (n < 0)
            return;
        // vsnprintf returns the length it wanted to write, so a value of room or more means the
        // text was shortened and now ends exactly at limit_.
        if (static_cast<size_t>(n) >= room) {
            len_ = limit_;
            cut_ = true;
            // Bounded by the real size, so a buffer smaller than the mark gets only the part of it
            // that fits.
            std::snprintf(buf_ + len_, size_ - len_, "%s", TOVK_PP_CUT_MARK);
            len_ += std::strlen(buf_ + len_);
            return;
        }
        len_ += static_cast<size_t>(n);
    }
    void ch(char c) { put("%c", c); }
    bool cut() const { return cut_; }
    char *end() const { return buf_ + len_; }

private:
    char *buf_;
    size_t size_;
    size_t limit_ = 0;
    size_t len_ = 0;
    bool cut_ = false;
};

// The values index kUnknown in name_of, so the order of both must stay the same.
enum class Kind { tag, mode, event, request };

const char *lookup(const tovk_fac_names *rec, Kind kind, uint32_t n)
{
    if (rec == nullptr)
        return nullptr;
    const char *const *names = nullptr;
    int count = 0;
    switch (kind) {
    case Kind::tag: names = rec->tag_names; count = rec->num_tags; break;
    case Kind::mode: names = rec->mode_names; count = rec->num_modes; break;
    case Kind::event: names = rec->event_names; count = rec->num_events; break;
    case Kind::request: names = rec->request_names; count = rec->num_requests; break;
    }
    // A number inside the table may still have a null name; callers take that like a number
    // outside it.
    if (names == nullptr || count <= 0 || n >= static_cast<uint32_t>(count))
        return nullptr;
    return names[n];
}

const tovk_fac_names *record_of(uint32_t facility)
{
    // num_facilities is a variable that can change at run time, so the fixed array size is checked
    // as well.
    if (facility >= static_cast<uint32_t>(num_facilities) || facility >= TOVK_NUM_FACILITY_SLOTS)
        return nullptr;
    return &facility_list[facility];
}

const char *name_of(uint32_t facility, Kind kind, uint32_t n)
{
    static const char *const kUnknown[] = {"UNKNOWN_TAG", "UNKNOWN_MODE", "UNKNOWN_EVENT", "UNKNOWN_REQUEST"};
    // The facility's own name wins, and the COMMON table is asked next: tag 120 prints as
    // RESULT_CODE unless the facility names it itself.
    if (const char *s = lookup(record_of(facility), kind, n))
        return s;
    if (const char *s = lookup(&com_fac, kind, n))
        return s;
    return kUnknown[static_cast<int>(kind)];
}

// Prints one command's tags. Once truncated is set, the nested calls return false one after
// another, so nothing follows the TRUNC line.
struct Printer {
    Out &out;
    uint32_t facility;
    uint32_t verb;
    const unsigned char *avail_end;
    bool truncated = false;

    void trunc()
    {
        truncated = true;
        out.put("\nTRUNC");
    }

    // Prints the tags in [p, end); returns false once truncated.
    bool tags(const unsigned char *p, const unsigned char *end, int level)
    {
        if (truncated)
            return false;
        if (avail_end < p) {
            trunc();
            return false;
        }
        while (p < end && !out.cut()) {
            // The outermost tags are level 0, so sixteen nested lists still print and the
            // seventeenth gives TRUNC. This also bounds the recursion for hostile nesting.
            if (level > kMaxNesting) {
                trunc();
                return false;
            }
            // Tag header: length, id and (but under GET) type, read only from
            // bytes that are there.
            const unsigned char *readable = end < avail_end ? end : avail_end;
            const unsigned char *q = p;
            uint32_t len, id, type = 0;
            // The length covers id, type and value: with one byte each for id and type, a length
            // of 3 leaves one value byte. Comparing it with the bytes left keeps tag_end within
            // end.
            if (!pyrn::pkt::read_ext_byte(&q, readable, &len) || len > static_cast<size_t>(end - q)) {
                trunc();
                return false;
            }
            const unsigned char *tag_end = q + len;
            // Id and type must lie inside both the tag and the readable bytes, so a short tag
            // cannot borrow them from its neighbour.
            const unsigned char *hdr_end = tag_end < readable ? tag_end : readable;
            if (!pyrn::pkt::read_ext_byte(&q, hdr_end, &id) ||
                (verb != TOVK_VERB_GET && !pyrn::pkt::read_ext_byte(&q, hdr_end, &type))) {
                trunc();
                return false;
            }
            out.put("\n    ");
            for (int i = 0; i < level; ++i)
                out.put("    ");
            out.put("(%02X) %s ", id, name_of(facility, Kind::tag, id));
            // Under GET a tag carries no type, so only its name prints and the step to tag_end
            // skips the rest.
            if (verb != TOVK_VERB_GET) {
                const uint32_t sc = type & TOVK_TYPE_SIZE_MASK;
                const uint32_t unit = (type & TOVK_TYPE_UNIT_MASK) >> TOVK_TYPE_UNIT_SHIFT;
                const bool unknown_unit = (type & TOVK_TYPE_UNIT_UNKNOWN) != 0;
                out.put("[%02X: %s%s%s%s] ", type, (type & TOVK_TYPE_EXT) ? "Ext " : "Fix ",
                        (type & TOVK_TYPE_SIGNED) ? "Sig " : "Uns ", kSizeNames[sc],
                        unknown_unit ? "Unknown" : kUnitNames[unit]);
                if (q > avail_end) {
                    trunc();
                    return false;
                }
                if (sc == TOVK_TYPE_LIST) {
                    out.put("LIST:");
                    // A nested list ends at its own tag's end, so its tags cannot run into those
                    // of the outer list.
                    if (!tags(q, tag_end, level + 1))
                        return false;
                } else if (!unknown_unit && unit == TOVK_UNIT_CHAR) {
                    const unsigned char *shown_end = tag_end < avail_end ? tag_end : avail_end;
                    // A string cut short by avail_end still shows the bytes that are there,
                    // followed by TRUNC. One closing NUL is dropped, but only when the whole value
                    // is present: "abc" with its NUL prints three characters.
                    size_t n = static_cast<size_t>(shown_end - q);
                    if (shown_end == tag_end && n > 0 && q[n - 1] == '\0')
                        --n;
                    out.ch('"');
                    for (size_t i = 0; i < n && !out.cut(); ++i) {
                        // Control bytes would break the line apart: shown as dots.
                        const unsigned char c = q[i];
                        out.ch(c < 0x20 || c == 0x7F ? '.' : static_cast<char>(c));
                    }
                    out.put("\" ");
                    if (shown_end != tag_end) {
                        trunc();
                        return false;
                    }
                } else {
                    // Numbers, unlike strings, are not shown in part: a value that runs past the
                    // readable bytes prints TRUNC at once.
                    if (tag_end > avail_end) {
                        trunc();
                        return false;
                    }
                    if (!values(q, static_cast<uint32_t>(tag_end - q), type & ~uint32_t(TOVK_TYPE_EXT)))
                        return false;
                }
            }
            p = tag_end;
            // More tags were announced, but the readable bytes end here. Reaching end itself is a
            // normal finish.
            if (p < end && p >= avail_end) {
                trunc();
                return false;
            }
        }
        return !truncated;
    }

    // Prints up to 30 elements in hexadecimal, then dots if bytes are left over; exactly 30 print
    // without dots. The type must not be a list, since kFmt and kMask have entries for the three
    // number sizes only.
    bool values(const unsigned char *v, uint32_t vlen, uint32_t type)
    {
        unsigned char *cur = const_cast<unsigned char *>(v);
        uint32_t left = vlen;
        static const char *const kFmt[3] = {"%02X", "%04X", "%08X"};
        const char *fmt = kFmt[type & TOVK_TYPE_SIZE_MASK];
        int shown = 0;
        while (left > 0 && !out.cut()) {
            if (shown == kMaxElements) {
                out.put("...");
                break;
            }
            uint32_t taken, value;
            if (_tovk_parsetaggedvalueint(&cur, &left, type, &taken, &value) != 0) {
                trunc();
                return false;
            }
            if (shown > 0)
                out.ch(' ');
            // Signed values print in their element's width.
            static const uint32_t kMask[3] = {0xFFu, 0xFFFFu, 0xFFFFFFFFu};
            // Without the mask a signed byte of -1, widened to FFFFFFFF, would print eight digits
            // instead of FF.
            out.put(fmt, value & kMask[type & TOVK_TYPE_SIZE_MASK]);
            ++shown;
        }
        out.ch(' ');
        return true;
    }
};

}  // namespace

extern "C" {

// Returns the end of the text, or null for a DATA command the caller did not ask for; the buffer
// then already holds the facility and verb. The truncated flag is only ever set, never cleared, so
// the caller must start it at 0.
char *_tovk_print_cmd_info_parsed(char *outbuf, size_t out_size, const unsigned char *avail_end, uint32_t facility,
                                  uint32_t verb, uint32_t data_bits, uint32_t specifier, const unsigned char *tags,
                                  uint32_t tags_len, int with_tags, int with_data, int unknown_len, int *truncated)
{
    Out out(outbuf, out_size);
    if (unknown_len)
        out.put("L? ");
    const tovk_fac_names *rec = record_of(facility);
    out.put("(%02X) %s ", facility, rec != nullptr && rec->name != nullptr ? rec->name : "UNKNOWN_FACIL");
    out.put("(%02X) %s ", verb, verb < static_cast<uint32_t>(num_verbs) ? verb_list[verb] : "UNKNOWN_VERB");
    Kind kind;
    switch (verb) {
    case TOVK_VERB_START:
    case TOVK_VERB_FINISH: kind = Kind::mode; break;
    case TOVK_VERB_EVENT: kind = Kind::event; break;
    case TOVK_VERB_REQUEST: kind = Kind::request; break;
    case TOVK_VERB_SET:
    case TOVK_VERB_LET:
    case TOVK_VERB_GET:
    case TOVK_VERB_RESTORE: kind = Kind::tag; break;
    case TOVK_VERB_DATA:
        if (!with_data)
            return nullptr;
        out.put("Strm %X, %X bits", specifier, data_bits);
        return out.end();
    default:
        // The remaining verbs, known or not, have no specifier or tags to print, so the line ends
        // after the verb.
        return out.end();
    }
    // SET, LET, GET and RESTORE skip this, as their tags themselves tell what is addressed.
    if (kind != Kind::tag)
        out.put("(%02X) %s ", specifier, name_of(facility, kind, specifier));
    if (with_tags) {
        Printer pr{out, facility, verb, avail_end};
        pr.tags(tags, tags + tags_len, 0);
        if (pr.truncated && truncated)
            *truncated = 1;
    }
    // A full buffer ends the tag loops without setting pr.truncated, so it is reported separately
    // here.
    if (out.cut() && truncated)
        *truncated = 1;
    return out.end();
}

char *_tovk_print_cmd_info(char *outbuf, size_t out_size, uint32_t facility, const unsigned char *cmd,
                           uint32_t cmd_len, uint32_t avail, int with_tags, int with_data, int with_len,
                           int *truncated)
{
    Out out(outbuf, out_size);
    if (with_len)
        out.put("L%X ", cmd_len);
    uint32_t verb, bits, specifier, tags_len;
    unsigned char *tags;
    // The command is parsed only within the bytes that are there.
    if (cmd == nullptr || cmd_len > avail ||
        _tovk_parsecmd(const_cast<unsigned char *>(cmd), cmd_len, &verb, &bits, &specifier, &tags, &tags_len) != 0) {
        if (truncated)
            *truncated = 1;
        out.put("\nTRUNC");
        return out.end();
    }
    char *here = out.end();
    const size_t used = static_cast<size_t>(here - outbuf);
    // The second stage continues at the terminating NUL with the space that is left, so both parts
    // form one string. It gets 0 for unknown_len, because the length prefix was dealt with above.
    char *end = _tovk_print_cmd_info_parsed(here, out_size - used, cmd + avail, facility, verb, bits, specifier, tags,
                                            tags_len, with_tags, with_data, 0, truncated);
    if (end == nullptr) {
        // The prefix and names already written are wiped, so a skipped DATA command leaves an
        // empty string.
        outbuf[0] = '\0';
        return nullptr;
    }
    return end;
}

}  // extern "C"
