// The T.434 attribute order table shared by the parser and the emitter.
// Internal to the library (and its tests).
#ifndef PYRN_FAX_T434_TAGS_H
#define PYRN_FAX_T434_TAGS_H

#include <cstddef>
#include <cstdint>

namespace pyrn::t434 {

// How an attribute is written and read.
enum class Form {
    version,     // bit string with bit (version - 1) set
    string,      // primitive string of a fixed type
    raw,         // content written and read by the application
    time,        // GeneralizedTime text
    integer,     // unsigned, fewest bytes
    sequence,    // sequence of strings
    oid_or_seq,  // version 2: a wrapped object identifier, else a sequence of strings
    content,     // the data file content
};

struct Attribute {
    uint8_t tag;
    Form form;
    uint8_t type;  // string or raw type passed to the functions
};

// The 35 attributes in the order the emitter writes them; each constructed
// form stands right after its primitive form.
extern const Attribute kOrder[];
extern const size_t kOrderCount;

// Index of a tag in kOrder, or -1.
int order_index(uint32_t tag);

constexpr uint8_t kConstructed = 0x20;
constexpr uint8_t kClassMask = 0xC0;
constexpr uint8_t kContextClass = 0x80;

}  // namespace pyrn::t434

#endif
