// T.434 tag values: the attribute order table and the names of tags.
//
// The attributes of a binary file transfer message are context-specific
// tags of T.434's BFTdocument (clause 6), most of them the FTAM file
// attributes of ISO 8571-2; a few have a primitive and a constructed form
// (a string or a structure the application reads itself).
#include <cstdio>
#include <cstring>
#include <iterator>

#include "t434_tags.h"
#include "tovk_os.h"
#include "tovk_t434.h"

namespace pyrn::t434 {

// Two independent tables describe the tags. kOrder fixes the position, the form and the type byte
// of an attribute, and order_index turns a tag into its position there. kNames holds printable
// names, and TovkIntT434TagName reads it through lookup, deriving a name when the exact tag has no
// row. Both searches are linear and return the first match. A new attribute needs a row in each
// table, and inserting one in kOrder shifts the index of the rows behind it.
const Attribute kOrder[] = {
    {T434_PROTOCOL_VERSION, Form::version, 3},
    {T434_FILENAME, Form::sequence, 25},
    {T434_PERMITTED_ACTIONS, Form::string, 3},
    {0xA1, Form::raw, T434_TYPE_RAW_35},  // permitted actions, constructed
    {T434_CONTENTS_TYPE, Form::raw, T434_USER_DEFINED},
    {T434_STORAGE_ACCOUNT, Form::string, 25},
    {0xA3, Form::raw, T434_TYPE_RAW_57},
    {T434_DTIME_CREATION, Form::time, 24},
    {T434_DTIME_LAST_MODIFICATION, Form::time, 24},
    {T434_DTIME_LAST_READ_ACCESS, Form::time, 24},
    {T434_IDENTITY_OF_CREATOR, Form::string, 25},
    {0xA8, Form::raw, T434_TYPE_RAW_57},
    {T434_IDENTITY_OF_LAST_MODIFIER, Form::string, 25},
    {0xA9, Form::raw, T434_TYPE_RAW_57},
    {T434_IDENTITY_OF_LAST_READER, Form::string, 25},
    {0xAA, Form::raw, T434_TYPE_RAW_57},
    {T434_FILESIZE, Form::integer, 2},
    {T434_FUTURE_FILESIZE, Form::integer, 2},
    {T434_ACCESS_CONTROL, Form::raw, T434_USER_DEFINED},
    {T434_LEGAL_QUALIFICATIONS, Form::string, 25},
    {0xB0, Form::raw, T434_TYPE_RAW_57},
    {T434_PRIVATE_USE, Form::raw, T434_USER_DEFINED},
    {T434_STRUCTURE, Form::string, 6},
    {T434_APPLICATION_REFERENCE, Form::oid_or_seq, 25},
    {T434_MACHINE, Form::sequence, 25},
    {T434_OPERATING_SYSTEM, Form::string, 6},
    {T434_RECIPIENT, Form::sequence, 25},
    {T434_CHARACTER_SET, Form::string, 6},
    {T434_COMPRESSION, Form::oid_or_seq, 25},
    {T434_ENVIRONMENT, Form::sequence, 25},
    {T434_PATHNAME, Form::sequence, 25},
    {T434_STORE_AND_FORWARD, Form::raw, T434_USER_DEFINED},
    {T434_USER_VISIBLE_STRING, Form::sequence, 25},
    {T434_FILE_RETRIEVAL, Form::raw, T434_USER_DEFINED},
    {T434_DATA_FILE_CONTENT, Form::content, T434_USER_DEFINED},
};
// The header declares kOrder without a bound, so code that includes it cannot apply std::size and
// needs this count for its loops.
const size_t kOrderCount = std::size(kOrder);
// Adding or dropping a row stops the build until the number here is changed too. A duplicated tag
// that replaces another row still passes.
static_assert(std::size(kOrder) == 35, "the 35 attributes of the order table");

// The parameter is wider than the stored byte, so a tag above 0xFF matches no row and gives -1
// instead of being cut down to a valid tag.
int order_index(uint32_t tag)
{
    for (size_t i = 0; i < kOrderCount; ++i)
        if (kOrder[i].tag == tag)
            return int(i);
    // Index 0 is a real attribute, the protocol version, so callers must test for a negative
    // result and not for zero.
    return -1;
}

}  // namespace pyrn::t434

namespace {

// The names are string literals, so a pointer handed out from a row stays valid for the life of
// the program.
struct Name {
    uint8_t tag;
    const char *name;
};

// The constructed tags that kOrder writes as numbers, such as 0xA1, get no row here; their names
// are built from the other form's row.
constexpr Name kNames[] = {
    {0, "ASN1_EndOfContents"},
    {1, "ASN1_Boolean"},
    {2, "ASN1_Integer"},
    {3, "ASN1_BitString"},
    {4, "ASN1_OctetString"},
    {5, "ASN1_Null"},
    {6, "ASN1_ObjectIdentifier"},
    {7, "ASN1_ObjectDescriptor"},
    {8, "ASN1_External"},
    {9, "ASN1_Real"},
    {10, "ASN1_Enumerated"},
    {16, "ASN1_Sequence"},
    {17, "ASN1_Set"},
    {18, "ASN1_NumericString"},
    {19, "ASN1_PrintableString"},
    {20, "ASN1_TeletexString"},
    {21, "ASN1_VideotexString"},
    {22, "ASN1_IA5String"},
    {23, "ASN1_UTCTime"},
    {24, "ASN1_GeneralizedTime"},
    {25, "ASN1_GraphicString"},
    {26, "ASN1_VisibleString"},
    {27, "ASN1_GeneralString"},
    {T434_BINARY_MSG, "T434_binary_msg"},
    {T434_END_OF_SEQ, "ASN1_end_of_seq"},
    {T434_USER_DEFINED, "ASN1_user_defined"},
    {T434_PROTOCOL_VERSION, "T434_protocol_version"},
    {T434_FILENAME, "T434_filename"},
    {T434_PERMITTED_ACTIONS, "T434_permitted_actions"},
    {T434_CONTENTS_TYPE, "T434_contents_type"},
    {T434_STORAGE_ACCOUNT, "T434_storage_account"},
    {T434_DTIME_CREATION, "T434_dtime_creation"},
    {T434_DTIME_LAST_MODIFICATION, "T434_dtime_last_modification"},
    {T434_DTIME_LAST_READ_ACCESS, "T434_dtime_last_read_access"},
    {T434_IDENTITY_OF_CREATOR, "T434_identity_of_creator"},
    {T434_IDENTITY_OF_LAST_MODIFIER, "T434_identity_of_last_modifier"},
    {T434_IDENTITY_OF_LAST_READER, "T434_identity_of_last_reader"},
    {T434_FILESIZE, "T434_filesize"},
    {T434_FUTURE_FILESIZE, "T434_future_filesize"},
    {T434_ACCESS_CONTROL, "T434_access_control"},
    {T434_LEGAL_QUALIFICATIONS, "T434_legal_qualifications"},
    {T434_PRIVATE_USE, "T434_private_use"},
    {T434_STRUCTURE, "T434_structure"},
    {T434_APPLICATION_REFERENCE, "T434_application_reference"},
    {T434_MACHINE, "T434_machine"},
    {T434_OPERATING_SYSTEM, "T434_operating_system"},
    {T434_RECIPIENT, "T434_recipient"},
    {T434_CHARACTER_SET, "T434_character_set"},
    {T434_COMPRESSION, "T434_compression"},
    {T434_ENVIRONMENT, "T434_environment"},
    {T434_PATHNAME, "T434_pathname"},
    {T434_STORE_AND_FORWARD, "T434_store_and_forward"},
    {T434_USER_VISIBLE_STRING, "T434_user_visible_string"},
    {T434_FILE_RETRIEVAL, "T434_file_retrieval"},
    {T434_DATA_FILE_CONTENT, "T434_data_file_content"},
};

// Exact match only: null tells the caller to try the tag's other form.
const char *lookup(uint32_t tag)
{
    for (const Name &n : kNames)
        if (n.tag == tag)
            return n.name;
    return nullptr;
}

}  // namespace

extern "C" {

// A tag with its own row returns the literal and leaves the buffer untouched, so callers must use
// the returned pointer, not args->arg. A buffer passed in arg needs room for T434_TAG_NAME_MAX
// bytes. Without one, the text lasts until the same thread next builds a name that way.
const char *TovkIntT434TagName(args_t434 *args)
{
    // The caller's buffer, or one per thread when it gives none.
    thread_local char own[T434_TAG_NAME_MAX];
    if (args == nullptr)
        return nullptr;
    _tovk_debug_func_entry(nullptr, "ZfkT434TagName", "tag=0x%X,arg=0x%p", args->tag, args->arg);
    char *buf = args->arg != nullptr ? static_cast<char *>(args->arg) : own;
    const uint32_t tag = args->tag;
    const char *ret = lookup(tag);
    if (ret == nullptr) {
        // Flipping bit 0x20 switches between the primitive and constructed forms. If 0x22 has no
        // row, 0x02 is looked up and the result is "ASN1_Integer Constructed". The suffix comes
        // from the tag asked for, not from the row found.
        const char *flipped = tag <= 0xFF ? lookup(tag ^ pyrn::t434::kConstructed) : nullptr;
        if (flipped != nullptr)
            std::snprintf(buf, T434_TAG_NAME_MAX, "%s %s", flipped,
                          (tag & pyrn::t434::kConstructed) ? "Constructed" : "Primitive");
        else
            std::snprintf(buf, T434_TAG_NAME_MAX, "Unknown(0x%x)", tag);
        ret = buf;
    }
    _tovk_debug_func_exit(nullptr, "ZfkT434TagName", &args->res, "ret=%s", ret);
    return ret;
}

}  // extern "C"
